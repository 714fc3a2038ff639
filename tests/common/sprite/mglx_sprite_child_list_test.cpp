// Finding sprites by ID path over the children list's keys: separators,
// missing levels, duplicate IDs (the first child in the list's order),
// renamed, moved and removed children, IDs whose keys collide, and a
// random run of tree changes checked against a plain walk of the children.
#include "common/sprite/mglx_sprite_child_list.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/sprite/mglx_sprite.h"
#include "common/system/s_test_memory_file.h"

using MirelGL::MGLSprite;
using MirelGL::MGLSpriteChildList;

namespace {

MGLSprite* ChildListNewChild(MGLSprite& parent, const char16_t* pwszID, int32_t nPriority = 0) {
    auto* p = new MGLSprite();
    p->ChangePriority(nPriority);
    p->SetID(SSystem::SString(pwszID));
    parent.AttachChild(p);
    return p;
}

// The answer of a plain walk: each step the first child whose ID is the
// step's text.
MGLSprite* ChildListWalkByID(MGLSprite* pSprite, const std::u16string& path) {
    size_t nStart = 0;
    while (pSprite != nullptr && nStart < path.size()) {
        size_t nEnd = path.find(u'\\', nStart);
        if (nEnd == std::u16string::npos) {
            nEnd = path.size();
        }
        const std::u16string step = path.substr(nStart, nEnd - nStart);
        MGLSprite* pFound = nullptr;
        for (uint32_t i = 0; i < pSprite->GetChildCount() && pFound == nullptr; ++i) {
            MGLSprite* pChild = pSprite->GetChild(i);
            if (pChild != nullptr && std::u16string(pChild->GetID().GetText()) == step) {
                pFound = pChild;
            }
        }
        pSprite = pFound;
        nStart = nEnd + 1;
    }
    return pSprite;
}

}  // namespace

TEST(SpriteChildList, PathsWithSeparatorsMissingLevelsAndEmptyIDs) {
    MGLSprite root;
    MGLSprite* a = ChildListNewChild(root, u"a");
    MGLSprite* ab = ChildListNewChild(*a, u"b");
    MGLSprite* unnamed = ChildListNewChild(root, u"");
    MGLSprite* unnamedB = ChildListNewChild(*unnamed, u"b");
    MGLSprite* longID = ChildListNewChild(*ab, u"a long identifier \u00e9\u4e2d");
    MGLSprite* high = ChildListNewChild(root, u"\uffff\u8000z");
    MGLSprite* high2 = ChildListNewChild(root, u"\uffff\u8000");
    struct Case {
        const char16_t* path;
        MGLSprite* found;
    };
    const Case cases[] = {
        {u"a", a},
        {u"a\\b", ab},
        {u"a\\b\\", ab},  // a trailing separator ends the walk
        {u"a\\", a},
        {u"\\b", unnamedB},  // a leading separator is a step with the ID ""
        {u"\\", unnamed},
        {u"a\\\\b", nullptr},  // a has no child with the ID ""
        {u"a\\b\\a long identifier \u00e9\u4e2d", longID},
        {u"a\\b\\a long identifier \u00e9", nullptr},
        {u"a\\c\\b", nullptr},  // a missing level in the middle
        {u"a\\b\\c", nullptr},  // below a leaf
        {u"b", nullptr},
        {u"ab", nullptr},
        {u"A", nullptr},
        {u"\uffff\u8000z", high},
        {u"\uffff\u8000", high2},
        {u"\uffff", nullptr},
        {u"\uffff\u8000zz", nullptr},
        {u"", &root},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(root.FindItemByPath(c.path), c.found) << std::u16string(c.path).size();
    }
    EXPECT_EQ(root.FindItemByPath(nullptr), &root);
}

TEST(SpriteChildList, DuplicateIDsGiveTheFirstChildInTheListsOrder) {
    MGLSprite root;
    // Children are ordered by priority: the later attached one with the
    // lower priority comes first.
    MGLSprite* pLate = ChildListNewChild(root, u"x", 5);
    MGLSprite* pEarly = ChildListNewChild(root, u"x", 1);
    ChildListNewChild(*pLate, u"only-in-late");
    EXPECT_EQ(root.FindItemByPath(u"x"), pEarly);
    // The first match is taken: a path through the second one fails.
    EXPECT_EQ(root.FindItemByPath(u"x\\only-in-late"), nullptr);
    pEarly->ChangePriority(9);  // now behind pLate
    EXPECT_EQ(root.FindItemByPath(u"x"), pLate);
    EXPECT_NE(root.FindItemByPath(u"x\\only-in-late"), nullptr);
    delete root.RemoveChild(pLate);
    EXPECT_EQ(root.FindItemByPath(u"x"), pEarly);
    delete root.RemoveChild(pEarly);
    EXPECT_EQ(root.FindItemByPath(u"x"), nullptr);
}

TEST(SpriteChildList, RenamedChildrenAreFoundByTheirNewID) {
    MGLSprite root;
    MGLSprite* a = ChildListNewChild(root, u"a", 1);
    MGLSprite* b = ChildListNewChild(root, u"b", 2);  // after a
    a->SetID(SSystem::SString(u"renamed"));
    EXPECT_EQ(root.FindItemByPath(u"a"), nullptr);
    EXPECT_EQ(root.FindItemByPath(u"renamed"), a);
    // Renamed to the ID of a later sibling: the first in order wins.
    a->SetID(SSystem::SString(u"b"));
    EXPECT_EQ(root.FindItemByPath(u"b"), a);
    a->SetID(SSystem::SString());
    EXPECT_EQ(root.FindItemByPath(u"b"), b);
    EXPECT_EQ(root.FindItemByPath(u"\\"), a);
    // A detached child keeps its ID; renaming it does not touch the list.
    root.RemoveChild(b);
    b->SetID(SSystem::SString(u"c"));
    EXPECT_EQ(root.FindItemByPath(u"c"), nullptr);
    root.AttachChild(b);
    EXPECT_EQ(root.FindItemByPath(u"c"), b);
    // An ID read from a record into an attached child.
    MGLSprite source;
    source.SetID(SSystem::SString(u"loaded"));
    s_test::MemoryFile file;
    ASSERT_EQ(source.Save(&file), 0);
    file.m_nPos = 0;
    ASSERT_EQ(b->Load(&file), 0);
    EXPECT_EQ(root.FindItemByPath(u"loaded"), b);
    EXPECT_EQ(root.FindItemByPath(u"c"), nullptr);
}

TEST(SpriteChildList, SharedChildrenAndMovesBetweenParents) {
    MGLSprite root;
    MGLSprite other;
    MGLSprite* a = ChildListNewChild(root, u"a");
    {
        MGLSprite shared;
        shared.SetID(SSystem::SString(u"s"));
        a->AddChild(&shared);
        EXPECT_EQ(root.FindItemByPath(u"a\\s"), &shared);
        other.AddChild(&shared);  // moves it
        EXPECT_EQ(root.FindItemByPath(u"a\\s"), nullptr);
        EXPECT_EQ(other.FindItemByPath(u"s"), &shared);
    }
    // The shared child is gone.
    EXPECT_EQ(other.FindItemByPath(u"s"), nullptr);
    EXPECT_EQ(other.GetChildCount(), 0u);
}

TEST(SpriteChildList, AChildDyingWhileTheTreeIsLockedElsewhereIsNotFound) {
    MGLSprite root;
    auto* pShared = new MGLSprite();
    pShared->SetID(SSystem::SString(u"s"));
    root.AddChild(pShared);
    // Another thread holds the tree's lock past the dying child's wait, so
    // the child cannot take itself out of the list.
    std::atomic<int> nState{0};
    std::thread holder([&] {
        root.Lock(-1);
        nState = 1;
        while (nState.load() != 2) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        root.Unlock();
    });
    while (nState.load() != 1) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    delete pShared;
    EXPECT_EQ(root.FindItemByPath(u"s"), nullptr);
    nState = 2;
    holder.join();
    EXPECT_EQ(root.FindItemByPath(u"s"), nullptr);
    EXPECT_EQ(root.GetChild(0), nullptr);
}

TEST(SpriteChildList, KeysThatCollideAreToldApartByTheID) {
    // Two IDs of the same length whose hashes are equal.
    ASSERT_EQ(MGLSpriteChildList::KeyOf(u"bvUvQC", 6), MGLSpriteChildList::KeyOf(u"MG5zTp", 6));
    MGLSprite root;
    MGLSprite* p1 = ChildListNewChild(root, u"bvUvQC");
    MGLSprite* p2 = ChildListNewChild(root, u"MG5zTp");
    EXPECT_EQ(root.FindItemByPath(u"bvUvQC"), p1);
    EXPECT_EQ(root.FindItemByPath(u"MG5zTp"), p2);
    p1->SetID(SSystem::SString(u"other"));
    EXPECT_EQ(root.FindItemByPath(u"bvUvQC"), nullptr);
    EXPECT_EQ(root.FindItemByPath(u"MG5zTp"), p2);
}

TEST(SpriteChildList, RandomTreeChangesAgreeWithAPlainWalk) {
    const char16_t* const ids[] = {u"a", u"b", u"", u"cc"};
    MGLSprite root;
    std::vector<MGLSprite*> nodes{&root};
    std::mt19937 random(20261216);
    auto pick = [&](size_t n) { return static_cast<size_t>(random() % n); };
    std::vector<std::u16string> paths{u""};
    for (const char16_t* p : ids) {
        for (const char16_t* q : ids) {
            paths.push_back(std::u16string(p));
            paths.push_back(std::u16string(p) + u"\\" + q);
            for (const char16_t* r : ids) {
                paths.push_back(std::u16string(p) + u"\\" + q + u"\\" + r);
            }
        }
    }
    for (int nStep = 0; nStep < 600; ++nStep) {
        MGLSprite* pNode = nodes[pick(nodes.size())];
        switch (pick(5)) {
            case 0:
            case 1:
                nodes.push_back(
                    ChildListNewChild(*pNode, ids[pick(4)], static_cast<int32_t>(pick(3))));
                break;
            case 2:
                pNode->SetID(SSystem::SString(ids[pick(4)]));
                break;
            case 3:
                pNode->ChangePriority(static_cast<int32_t>(pick(3)));
                break;
            default:
                if (pNode != &root && pNode->GetChildCount() == 0) {
                    delete pNode->GetParent()->RemoveChild(pNode);
                    nodes.erase(std::find(nodes.begin(), nodes.end(), pNode));
                }
                break;
        }
        for (const std::u16string& path : paths) {
            ASSERT_EQ(root.FindItemByPath(path.c_str()), ChildListWalkByID(&root, path))
                << "step " << nStep << " path length " << path.size();
        }
    }
}
