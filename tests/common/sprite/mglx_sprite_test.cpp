#include "common/sprite/mglx_sprite.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "common/system/s_synchronism.h"
#include "mglx_sprite_test_support.h"

using MirelGL::MGLBoundRect;
using MirelGL::MGLSprite;
using sprite_test::RecordingSprite;
using sprite_test::SameRect;
using sprite_test::TestImage;

namespace {

MGLSprite* NewSprite(int32_t nPriority, const char16_t* pwszID = u"") {
    auto* p = new MGLSprite();
    p->ChangePriority(nPriority);
    p->SetID(SSystem::SString(pwszID));
    return p;
}

std::vector<int32_t> Priorities(const MGLSprite& parent) {
    std::vector<int32_t> v;
    for (uint32_t i = 0; i < parent.GetChildCount(); ++i) {
        v.push_back(parent.GetChild(i)->GetPriority());
    }
    return v;
}

int32_t IndexOf(const MGLSprite& parent, const MGLSprite* p) {
    for (uint32_t i = 0; i < parent.GetChildCount(); ++i) {
        if (parent.GetChild(i) == p) {
            return static_cast<int32_t>(i);
        }
    }
    return -1;
}

}  // namespace

TEST(SpriteTree, AddingToTheSameParentChangesNothing) {
    RecordingSprite parent;
    MGLSprite child;
    parent.AddChild(&child);
    parent.m_invalidated.clear();
    parent.AddChild(&child);
    parent.AttachChild(&child);
    EXPECT_EQ(parent.GetChildCount(), 1u);
    EXPECT_TRUE(parent.m_invalidated.empty());
    // Adding to another parent moves it.
    MGLSprite other;
    other.AddChild(&child);
    EXPECT_EQ(parent.GetChildCount(), 0u);
    EXPECT_EQ(child.GetParent(), &other);
    other.RemoveChild(&child);
}

TEST(SpriteTree, PriorityInsertion) {
    struct Case {
        const char* name;
        std::vector<int32_t> existing;
        int32_t nNew;
        int32_t nPosition;
    };
    const Case cases[] = {
        // the search meets the middle one of the equal children first
        {"three of 0, a fourth of 0", {0, 0, 0}, 0, 1},
        {"5 between 3 and 7", {3, 7}, 5, 1},
        {"above every other", {3, 7}, 9, 2},
        {"below every other", {3, 7}, 1, 0},
        {"into an empty list", {}, 4, 0},
        {"before the first of higher priority", {1, 2, 2, 2, 8}, 3, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MGLSprite parent;
        for (int32_t n : c.existing) {
            parent.AttachChild(NewSprite(n));
        }
        MGLSprite* pNew = NewSprite(c.nNew);
        parent.AttachChild(pNew);
        EXPECT_EQ(IndexOf(parent, pNew), c.nPosition);
        std::vector<int32_t> sorted = Priorities(parent);
        EXPECT_TRUE(std::is_sorted(sorted.begin(), sorted.end()));
    }
}

TEST(SpriteTree, RemoveChildHandsBackAnOwnedChild) {
    MGLSprite parent;
    MGLSprite* pOwned = NewSprite(0);
    parent.AttachChild(pOwned);
    EXPECT_TRUE(parent.IsChildOwned(0));
    EXPECT_EQ(parent.RemoveChild(pOwned), pOwned);
    EXPECT_EQ(pOwned->GetParent(), nullptr);
    EXPECT_EQ(parent.GetChildCount(), 0u);
    pOwned->SetPosition(1, 2);  // still alive
    EXPECT_EQ(parent.RemoveChild(pOwned), nullptr);
    delete pOwned;
}

TEST(SpriteTree, OwnedChildrenDieWithTheirParent) {
    struct Probe : MGLSprite {
        int* m_pDied;
        explicit Probe(int* p) : m_pDied(p) {}
        ~Probe() override { ++*m_pDied; }
    };
    int nDied = 0;
    MGLSprite shared;
    {
        MGLSprite parent;
        parent.AttachChild(new Probe(&nDied));
        parent.AttachChild(new Probe(&nDied));
        parent.AddChild(&shared);
        parent.RemoveAllChildren();
        EXPECT_EQ(nDied, 2);
        EXPECT_EQ(shared.GetParent(), nullptr);
        parent.AttachChild(new Probe(&nDied));
        parent.AddChild(&shared);
    }
    EXPECT_EQ(nDied, 3);
    EXPECT_EQ(shared.GetParent(), nullptr);
    // Deleting an owned child itself takes it out of its parent.
    MGLSprite parent;
    Probe* pProbe = new Probe(&nDied);
    parent.AttachChild(pProbe);
    delete pProbe;
    EXPECT_EQ(nDied, 4);
    EXPECT_EQ(parent.GetChildCount(), 0u);
}

TEST(SpriteTree, AttachingAChildOfAnotherParentAttachesACopy) {
    MGLSprite first, second;
    MGLSprite child;
    child.SetID(SSystem::SString(u"c"));
    child.SetPosition(3, 4);
    first.AddChild(&child);
    second.AttachChild(&child);
    EXPECT_EQ(child.GetParent(), &first);
    ASSERT_EQ(second.GetChildCount(), 1u);
    MGLSprite* pCopy = second.GetChild(0);
    EXPECT_NE(pCopy, &child);
    EXPECT_EQ(pCopy->GetID(), SSystem::SString(u"c"));
    EXPECT_EQ(pCopy->GetParameter().vDst.x, 3);
    EXPECT_EQ(pCopy->GetDirty(), 2);
    first.RemoveChild(&child);
}

TEST(SpriteTree, LoopsAreRefused) {
    MGLSprite a, b, c;
    a.AddChild(&b);
    b.AddChild(&c);
    a.AddChild(&a);
    c.AddChild(&a);
    c.AttachChild(&a);
    EXPECT_EQ(a.GetParent(), nullptr);
    EXPECT_EQ(c.GetChildCount(), 0u);
    b.RemoveChild(&c);
    a.RemoveChild(&b);
}

TEST(SpriteTree, FindItemByPath) {
    MGLSprite root;
    MGLSprite* a = NewSprite(0, u"a");
    MGLSprite* b = NewSprite(0, u"b");
    MGLSprite* ab = NewSprite(0, u"ab");
    root.AttachChild(ab);
    root.AttachChild(a);
    a->AttachChild(b);
    struct Case {
        const char16_t* path;
        MGLSprite* found;
    };
    const Case cases[] = {
        {u"a\\b", b},       {u"a\\", a},     {u"", &root},    {nullptr, &root}, {u"ab", ab},
        {u"a\\c", nullptr}, {u"x", nullptr}, {u"A", nullptr}, {u"b", nullptr},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(root.FindItemByPath(c.path), c.found);
    }
}

TEST(SpriteTree, ChangePriorityKeepsTheEntryKind) {
    MGLSprite parent, shared;
    MGLSprite* pOwned = NewSprite(5);
    parent.AttachChild(pOwned);
    parent.AddChild(&shared);
    EXPECT_EQ(IndexOf(parent, &shared), 0);
    shared.ChangePriority(9);
    EXPECT_EQ(IndexOf(parent, &shared), 1);
    EXPECT_FALSE(parent.IsChildOwned(1));
    pOwned->ChangePriority(10);
    EXPECT_EQ(IndexOf(parent, pOwned), 1);
    EXPECT_TRUE(parent.IsChildOwned(1));
    parent.RemoveChild(&shared);
}

TEST(SpriteTree, RegulateCenterKeepsTheImageInPlace) {
    TestImage image(100, 50);
    MGLSprite sprite;
    sprite.SetImage(&image);
    sprite.SetPosition(10, 20);
    MGLBoundRect before, after;
    ASSERT_TRUE(sprite.GetBounds(&before));
    ASSERT_TRUE(sprite.RegulateCenter(MGLSprite::regRight | MGLSprite::regBottom, 0, 0));
    EXPECT_EQ(sprite.GetParameter().vCenter.x, 99);
    EXPECT_EQ(sprite.GetParameter().vCenter.y, 49);
    ASSERT_TRUE(sprite.GetBounds(&after));
    EXPECT_TRUE(SameRect(before, after));
    // Turned and zoomed, the image still stays where it was.
    sprite.SetZoom(2, 3);
    MGLSprite::Parameter p = sprite.GetParameter();
    p.zAngle = 30;
    sprite.SetParameter(p);
    ASSERT_TRUE(sprite.GetBounds(&before));
    ASSERT_TRUE(sprite.RegulateCenter(MGLSprite::regCenter | MGLSprite::regVCenter, 1, 2));
    EXPECT_EQ(sprite.GetParameter().vCenter.x, 51);
    EXPECT_EQ(sprite.GetParameter().vCenter.y, 27);
    ASSERT_TRUE(sprite.GetBounds(&after));
    EXPECT_TRUE(SameRect(before, after));
}

TEST(SpriteTree, DestroyingWhileTheLockIsHeldElsewhereLeavesAnEmptyEntry) {
    SSystem::SMutex lock;
    ASSERT_EQ(lock.Create(), 0);
    MGLSprite parent;
    auto* pChild = new MGLSprite();
    parent.AddChild(pChild);
    pChild->SetLockObject(&lock);
    std::atomic<bool> bHeld{false};
    std::atomic<bool> bRelease{false};
    std::thread holder([&] {
        lock.Wait(-1);
        bHeld = true;
        while (!bRelease) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        lock.Release();
    });
    while (!bHeld) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const auto start = std::chrono::steady_clock::now();
    delete pChild;
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(90));
    bRelease = true;
    holder.join();
    ASSERT_EQ(parent.GetChildCount(), 1u);
    EXPECT_EQ(parent.GetChild(0), nullptr);
    parent.PrepareFrame();
    EXPECT_EQ(parent.GetChildCount(), 0u);
}

TEST(SpriteTree, LockDepthAndFullRelease) {
    SSystem::SMutex lock;
    ASSERT_EQ(lock.Create(), 0);
    MGLSprite sprite;
    sprite.SetLockObject(&lock);
    EXPECT_EQ(sprite.GetLockDepth(), 0u);
    ASSERT_EQ(sprite.Lock(-1), 0u);
    ASSERT_EQ(sprite.LockAtSource(MirelGL::kSpriteSourceFile, __LINE__, -1), 0u);
    EXPECT_EQ(sprite.GetLockDepth(), 2u);
    uint32_t nOther = 99;
    std::thread([&] { nOther = sprite.Lock(10); }).join();
    EXPECT_EQ(nOther, SSystem::SWAIT_TIMEOUT);
    EXPECT_EQ(sprite.ReleaseLockAll(), 2u);
    EXPECT_EQ(sprite.GetLockDepth(), 0u);
    std::thread([&] {
        nOther = sprite.Lock(1000);
        sprite.Unlock();
    }).join();
    EXPECT_EQ(nOther, 0u);
    sprite.RestoreLock(2);
    EXPECT_EQ(sprite.GetLockDepth(), 2u);
    sprite.Unlock();
    sprite.Unlock();
    EXPECT_EQ(sprite.GetLockDepth(), 0u);
    // By default the tree's lock is the process-wide mutex.
    MGLSprite plain;
    EXPECT_EQ(plain.GetLockObject(), static_cast<SSystem::SMutex*>(SSystem::g_mutexGlobal));
}

TEST(SpriteNode, ParameterVerticesLiveInTheSprite) {
    MirelGL::MGLVector2D points[3] = {{0, 0}, {10, 0}, {0, 10}};
    MGLSprite::Parameter p;
    p.pVertices = points;
    p.countVertex = 3;
    MGLSprite sprite;
    sprite.SetParameter(p);
    points[1].x = 99;
    ASSERT_NE(sprite.GetParameter().pVertices, points);
    ASSERT_EQ(sprite.GetParameter().countVertex, 3);
    EXPECT_EQ(sprite.GetParameter().pVertices[1].x, 10);
    // Setting the sprite's own record again keeps its points.
    sprite.SetParameter(sprite.GetParameter());
    EXPECT_EQ(sprite.GetParameter().pVertices[1].x, 10);
    // A copy has its own storage.
    MGLSprite* pCopy = vslDynamicCast<MGLSprite>(sprite.Duplicate());
    ASSERT_NE(pCopy, nullptr);
    EXPECT_NE(pCopy->GetParameter().pVertices, sprite.GetParameter().pVertices);
    EXPECT_EQ(pCopy->GetParameter().pVertices[2].y, 10);
    delete pCopy;
}

TEST(SpriteNode, DuplicateCopiesTheTreeAndTheDrawerFilter) {
    MGLSprite root;
    root.SetID(SSystem::SString(u"root"));
    root.ModifyUIFlags(0, MGLSprite::uiTabStop);
    root.SetPerspectiveParallax(3, 4, 5);
    auto* pFilter = new MirelGL::MGLSpriteFilter();
    root.AddFilter(pFilter);
    root.SetDrawer(pFilter, true);  // the drawer is the sprite's filter
    root.AttachChild(NewSprite(1, u"x"));
    root.AttachChild(NewSprite(2, u"y"));
    MirelGL::MGLSpriteTimer timer;
    root.AddTimer(&timer);

    MGLSprite* pCopy = vslDynamicCast<MGLSprite>(root.Duplicate());
    ASSERT_NE(pCopy, nullptr);
    EXPECT_EQ(pCopy->GetID(), SSystem::SString(u"root"));
    EXPECT_EQ(pCopy->GetUIFlags(), uint64_t{MGLSprite::uiTabStop});
    ASSERT_NE(pCopy->GetPerspective(), nullptr);
    EXPECT_EQ(pCopy->GetPerspective()->cParallax, 5.0f);
    EXPECT_NE(pCopy->FindItemByPath(u"y"), nullptr);
    EXPECT_NE(pCopy->FindItemByPath(u"y"), root.FindItemByPath(u"y"));
    ASSERT_NE(pCopy->GetDrawer(), nullptr);
    EXPECT_NE(pCopy->GetDrawer(), pFilter);
    EXPECT_NE(vslDynamicCast<MirelGL::MGLSpriteFilter>(pCopy->GetDrawer()), nullptr);
    // A timer is not copied: its entry stays, empty.
    EXPECT_EQ(pCopy->GetTimerCount(), 1u);
    delete pCopy;
}

TEST(SpriteNode, ByPathOperations) {
    MGLSprite root;
    MGLSprite* a = NewSprite(0, u"a");
    root.AttachChild(a);
    EXPECT_TRUE(root.IsSpriteVisible(u"a"));
    root.SetSpriteVisible(u"a", false);
    EXPECT_FALSE(a->IsVisible());
    root.SetSpriteTransparency(u"a", 128);
    EXPECT_EQ(root.GetSpriteTransparency(u"a"), 128);
    root.SetSpriteEnable(u"a", false);
    EXPECT_FALSE(root.IsSpriteEnabled(u"a"));
    root.ChangeSpritePriority(u"a", 4);
    EXPECT_EQ(root.GetSpritePriority(u"a"), 4);
    // Paths that lead nowhere do nothing and answer nothing.
    root.SetSpriteVisible(u"missing", false);
    EXPECT_FALSE(root.IsSpriteVisible(u"missing"));
    EXPECT_EQ(root.GetSpritePriority(u"missing"), 0);
    MGLBoundRect r;
    EXPECT_FALSE(root.GetSpriteRectangle(u"missing", &r));
    EXPECT_TRUE(root.GetSpriteText(u"a").IsEmpty());
}

TEST(SpriteNode, PerspectiveRecordDefaults) {
    MGLSprite sprite;
    EXPECT_EQ(sprite.GetPerspective(), nullptr);
    sprite.SetPerspectiveScreen(1, 2, 3, 4, 5);
    const MGLSprite::Perspective* p = sprite.GetPerspective();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->zScreen, 3.0f);
    EXPECT_EQ(p->aParallax, 10.0f);
    EXPECT_EQ(p->bParallax, 1.0f);
    EXPECT_EQ(p->cParallax, 0.0f);
    EXPECT_EQ(p->vTarget.z, 512.0);
    // Only the camera invalidates.
    EXPECT_EQ(sprite.GetDirty(), 0);
    sprite.SetPerspectiveCamera({0, 0, 0}, {0, 0, 100});
    EXPECT_EQ(sprite.GetDirty(), 2);
}

TEST(SpriteTree, OperationsTakeTheLockOnlyWhenNotHeld) {
    struct Counting : MGLSprite {
        int m_nLocks = 0;
        uint32_t LockAtSource(const char* pszFile, int32_t nLine, int64_t nTimeout) override {
            ++m_nLocks;
            EXPECT_STREQ(pszFile, "Source/common/sprite/mglx_sprite");
            return MGLSprite::LockAtSource(pszFile, nLine, nTimeout);
        }
    };
    SSystem::SMutex lock;
    ASSERT_EQ(lock.Create(), 0);
    Counting sprite;
    sprite.SetLockObject(&lock);
    sprite.SetPosition(1, 1);
    EXPECT_GT(sprite.m_nLocks, 0);
    EXPECT_EQ(sprite.GetLockDepth(), 0u);
    sprite.m_nLocks = 0;
    ASSERT_EQ(sprite.Lock(-1), 0u);
    sprite.SetPosition(2, 2);
    sprite.SetPerspectiveParallax(1, 2, 3);
    EXPECT_EQ(sprite.m_nLocks, 0);
    EXPECT_EQ(sprite.GetLockDepth(), 1u);
    sprite.Unlock();
}
