#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/sprite/mglx_sprite.h"
#include "common/sprite/mglx_sprite_action.h"
#include "common/sprite/mglx_sprite_buffer.h"
#include "common/system/s_test_memory_file.h"
#include "mglx_sprite_test_support.h"
#include "support/captured_debug_output.h"

using MirelGL::MGLObject;
using MirelGL::MGLSprite;
using MirelGL::MGLSpriteFilter;
using s_test::MemoryFile;

namespace {

void Put32(std::vector<uint8_t>& v, uint32_t n) {
    for (int i = 0; i < 4; ++i) {
        v.push_back(static_cast<uint8_t>(n >> (8 * i)));
    }
}
void PutReal(std::vector<uint8_t>& v, double d) {
    uint64_t n;
    std::memcpy(&n, &d, 8);
    Put32(v, static_cast<uint32_t>(n));
    Put32(v, static_cast<uint32_t>(n >> 32));
}
// The 88-byte layout of a default parameter record.
void PutDefaultParameters(std::vector<uint8_t>& v) {
    const MGLSprite::Parameter param;
    Put32(v, param.nFlags);
    Put32(v, 0);
    for (int i = 0; i < 6; ++i) {
        PutReal(v, 0.0);  // vDst, vCenter, zAngle
    }
    PutReal(v, 90.0);
    for (int i = 0; i < 6; ++i) {
        Put32(v, 0);  // transparency, filters, colour, vertex count, pointer place
    }
}

MGLSprite* RoundTrip(MGLSprite& sprite) {
    MemoryFile file;
    EXPECT_EQ(MGLObject::WriteObject(&sprite, &file), 0);
    file.m_nPos = 0;
    return vslDynamicCast<MGLSprite>(MGLObject::ReadObject(&file));
}

}  // namespace

TEST(SpriteRecord, BareSpriteWritesTheFixedSequence) {
    MGLSprite sprite;
    MemoryFile file;
    ASSERT_EQ(sprite.Save(&file), 0);
    std::vector<uint8_t> expected;
    PutDefaultParameters(expected);
    Put32(expected, 0);  // UI flags
    Put32(expected, 0);
    for (int i = 0; i < 4; ++i) {
        Put32(expected, 0);  // clickable rectangle
    }
    Put32(expected, 1);  // visible
    Put32(expected, 0);  // priority
    Put32(expected, 0);  // ID
    Put32(expected, 0);  // filters, timers, actions
    Put32(expected, 0);
    Put32(expected, 0);
    Put32(expected, 0xFFFFFFFFu);  // drawer index
    Put32(expected, 0);            // no drawer
    PutDefaultParameters(expected);
    Put32(expected, 0);  // imager
    Put32(expected, 0);  // buffer
    Put32(expected, 0);  // perspective
    Put32(expected, 0);  // children
    EXPECT_EQ(file.m_bytes, expected);
}

TEST(SpriteRecord, ParametersComeBackButTheZoom) {
    MGLSprite sprite;
    MGLSprite::Parameter param = sprite.GetParameter();
    param.vDst = {1.5, -2.0, 30.0};
    param.vCenter = {4.0, 5.0};
    param.vZoom = {2.0, 2.0};
    param.zAngle = 33.0;
    param.nTransparency = 40;
    param.paramFilter = -5;
    param.paramFilter2 = 6;
    param.rgbColorParam = 0x123456;
    param.nSpriteFlags = MGLSprite::flagZScale;
    sprite.SetParameter(param);
    sprite.SetID(SSystem::SString(u"item"));
    sprite.ModifyUIFlags(0, 0x100000020ull);
    sprite.ChangePriority(3);
    sprite.SetPerspectiveParallax(3, 4, 5);
    // An image set directly is not stored.
    sprite_test::TestImage image(4, 4);
    sprite.SetImage(&image);
    MGLSprite* pLoaded = RoundTrip(sprite);
    ASSERT_NE(pLoaded, nullptr);
    const MGLSprite::Parameter& got = pLoaded->GetParameter();
    EXPECT_EQ(got.vZoom.x, 1.0);
    EXPECT_EQ(got.vZoom.y, 1.0);
    EXPECT_EQ(got.vDst.y, -2.0);
    EXPECT_EQ(got.vDst.z, 30.0);
    EXPECT_EQ(got.vCenter.y, 5.0);
    EXPECT_EQ(got.zAngle, 33.0);
    EXPECT_EQ(got.nTransparency, 40);
    EXPECT_EQ(got.paramFilter, -5);
    EXPECT_EQ(got.paramFilter2, 6);
    EXPECT_EQ(got.rgbColorParam, 0x123456u);
    EXPECT_EQ(got.nSpriteFlags, MGLSprite::flagZScale);
    EXPECT_EQ(pLoaded->GetID(), SSystem::SString(u"item"));
    EXPECT_EQ(pLoaded->GetUIFlags(), 0x100000020ull);
    EXPECT_EQ(pLoaded->GetPriority(), 3);
    ASSERT_NE(pLoaded->GetPerspective(), nullptr);
    EXPECT_EQ(pLoaded->GetPerspective()->cParallax, 5.0f);
    EXPECT_EQ(pLoaded->GetImage(), nullptr);
    delete pLoaded;
}

TEST(SpriteRecord, DrawerThatIsAFilterIsStoredByIndex) {
    MGLSprite sprite;
    auto* pFirst = new MGLSpriteFilter();
    auto* pSecond = new MGLSpriteFilter();
    sprite.AddFilter(pFirst);
    sprite.AddFilter(pSecond);
    sprite.SetDrawer(pSecond, true);
    MemoryFile file;
    ASSERT_EQ(sprite.Save(&file), 0);
    // The index follows the two filter records and the empty timer and
    // action lists, and no drawer record follows it.
    MemoryFile filterFile;
    ASSERT_EQ(MGLObject::WriteObject(pFirst, &filterFile), 0);
    const size_t nIndexAt = 88 + 8 + 16 + 4 + 4 + 4 + 4 + 2 * filterFile.m_bytes.size() + 4 + 4;
    ASSERT_LE(nIndexAt + 4 + 88, file.m_bytes.size());
    uint32_t nIndex = 0;
    std::memcpy(&nIndex, &file.m_bytes[nIndexAt], 4);
    EXPECT_EQ(nIndex, 1u);
    EXPECT_EQ(file.m_bytes.size(), nIndexAt + 4 + 88 + 4 + 4 + 4 + 4);
    file.m_nPos = 0;
    MGLSprite loaded;
    ASSERT_EQ(loaded.Load(&file), 0);
    ASSERT_NE(loaded.GetDrawer(), nullptr);
    EXPECT_NE(vslDynamicCast<MGLSpriteFilter>(loaded.GetDrawer()), nullptr);
    EXPECT_EQ(loaded.GetDrawer(), loaded.GetFilter(1));
    EXPECT_FALSE(loaded.IsFilterOwned(1));  // the sprite owns it as its drawer
    delete pFirst;                          // the first filter's entry was shared in the source
}

TEST(SpriteRecord, LoadedTreeHasParentsAndIsDirty) {
    MGLSprite root;
    auto* pChild = new MGLSprite();
    pChild->SetID(SSystem::SString(u"c"));
    auto* pGrandChild = new MGLSprite();
    pGrandChild->SetID(SSystem::SString(u"g"));
    pChild->AttachChild(pGrandChild);
    root.AttachChild(pChild);
    auto* pAction = new MirelGL::MGLSpriteAction();
    pAction->SetMoveTo(pChild, 10.0, 0.0);
    pAction->m_msecDuration = 100;
    pChild->AddAction(pAction);
    root.ClearDirty();
    MGLSprite* pLoaded = RoundTrip(root);
    ASSERT_NE(pLoaded, nullptr);
    MGLSprite* pC = pLoaded->FindItemByPath(u"c");
    ASSERT_NE(pC, nullptr);
    MGLSprite* pG = pLoaded->FindItemByPath(u"c\\g");
    ASSERT_NE(pG, nullptr);
    EXPECT_EQ(pC->GetParent(), pLoaded);
    EXPECT_EQ(pG->GetParent(), pC);
    EXPECT_EQ(pLoaded->GetDirty(), 2);
    EXPECT_EQ(pC->GetDirty(), 2);
    EXPECT_EQ(pG->GetDirty(), 2);
    EXPECT_EQ(pC->GetActionCount(), 1u);
    delete pLoaded;
}

TEST(SpriteRecord, DamagedBodiesStayInStep) {
    // A body whose drawer index names no filter gives no drawer; huge
    // counts end with the stream; an entry of an unknown class is passed
    // over so that the next entry is read.
    MGLSprite sprite;
    auto* pFilter = new MGLSpriteFilter();
    sprite.AddFilter(pFilter);
    MemoryFile file;
    ASSERT_EQ(sprite.Save(&file), 0);
    std::vector<uint8_t> bytes = file.m_bytes;
    // the drawer index follows the filter record, the timer and action counts
    const size_t nFixed = 88 + 8 + 16 + 4 + 4 + 4;
    const size_t nFilterCount = nFixed;
    // Replace the single filter record by an unknown class record of a
    // 6-byte body, then the real filter record: the count becomes 2.
    MemoryFile filterFile;
    MGLObject::WriteObject(pFilter, &filterFile);
    std::vector<uint8_t> unknown;
    const char* name = "MirelGL::NoSuchFilter";
    Put32(unknown, static_cast<uint32_t>(std::strlen(name)));
    for (const char* p = name; *p != 0; ++p) {
        unknown.push_back(static_cast<uint8_t>(*p));
        unknown.push_back(0);
    }
    Put32(unknown, 6);
    unknown.insert(unknown.end(), 6, 0xAB);
    std::vector<uint8_t> damaged(bytes.begin(), bytes.begin() + nFilterCount);
    Put32(damaged, 2);
    damaged.insert(damaged.end(), unknown.begin(), unknown.end());
    damaged.insert(damaged.end(), filterFile.m_bytes.begin(), filterFile.m_bytes.end());
    const size_t nAfterFilters = nFilterCount + 4 + filterFile.m_bytes.size();
    damaged.insert(damaged.end(), bytes.begin() + nAfterFilters, bytes.begin() + nAfterFilters + 8);
    Put32(damaged, 7);  // a drawer index past the filters
    // (no drawer record follows an index)
    damaged.insert(damaged.end(), bytes.begin() + nAfterFilters + 16, bytes.end());
    MemoryFile damagedFile(damaged);
    MGLSprite loaded;
    EXPECT_EQ(loaded.Load(&damagedFile), 0);
    EXPECT_EQ(loaded.GetFilterCount(), 2u);
    EXPECT_EQ(loaded.GetFilter(0), nullptr);
    EXPECT_NE(loaded.GetFilter(1), nullptr);
    EXPECT_EQ(loaded.GetDrawer(), nullptr);
    EXPECT_EQ(damagedFile.m_nPos, damaged.size());

    // A vertex count beyond the stream and a child count beyond it.
    std::vector<uint8_t> huge(bytes.begin(), bytes.begin() + 88);
    huge[80] = 0xFF;
    huge[81] = 0xFF;
    huge[82] = 0xFF;
    huge[83] = 0x7F;
    huge.insert(huge.end(), 16, 0);
    MemoryFile hugeFile(huge);
    MGLSprite cut;
    EXPECT_EQ(cut.Load(&hugeFile), 1);  // the buffer flag is missing
    EXPECT_LE(cut.GetParameter().countVertex, 2);
    delete pFilter;
}

// A sprite tree within the nesting limit reads whole; a deeper one does not
// read at all (the debug output says why) rather than come back cut short.
TEST(SpriteRecord, TreesDeeperThanTheNestingLimitDoNotRead) {
    for (int nLevels : {100, 300}) {
        SCOPED_TRACE(nLevels);
        MGLSprite root;
        MGLSprite* pLeaf = &root;
        for (int i = 0; i < nLevels; ++i) {
            auto* pChild = new MGLSprite();
            pLeaf->AttachChild(pChild);
            pLeaf = pChild;
        }
        QgxTest::CapturedDebugOutput debug;
        MGLSprite* pLoaded = RoundTrip(root);
        if (nLevels == 300) {
            EXPECT_EQ(pLoaded, nullptr);
            EXPECT_NE(debug.Text().find("nested deeper than 256 levels"), std::string::npos)
                << debug.Text();
            continue;
        }
        ASSERT_NE(pLoaded, nullptr);
        int nDepth = 0;
        for (MGLSprite* p = pLoaded; p->GetChildCount() != 0; p = p->GetChild(0)) {
            ++nDepth;
        }
        EXPECT_EQ(nDepth, nLevels);
        EXPECT_EQ(debug.Text(), "");
        delete pLoaded;
    }
}
