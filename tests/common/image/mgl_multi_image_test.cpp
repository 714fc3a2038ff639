/*
 * Exercises a class that holds a set of frames together with a duration, an optional sequence
 * table and a selected frame and side. A typical test builds frames from a MultiInfo record with
 * CreateBuffer or AddFrame, runs one operation and reads the frames back. Much of the checking is
 * about ownership: several frames may be views of one root buffer, reached through pParent or
 * mglImageBufferRoot, and the root's reference count shows how many hold it. Repacking or
 * converting may replace the frame records, so the tests fetch them again with GetFrameBuffer
 * afterwards.
 */
#include "common/image/mgl_multi_image.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "image_buffer_test_support.h"

namespace {

using namespace MirelGL;

// Starts from the library's defaults and overrides only format, depth, width and height, so the
// pitch fields keep what mglInitImageBufferInfo left in them. A test that describes its own memory
// sets the pitches afterwards.
MGLImageBufferInfo MultiInfo(uint32_t nFormat, uint32_t nDepth, int32_t nWidth, int32_t nHeight) {
    MGLImageBufferInfo info;
    mglInitImageBufferInfo(&info);
    info.format = nFormat;
    info.depth = nDepth;
    info.width = nWidth;
    info.height = nHeight;
    return info;
}

TEST(MGLMultiImage, NewImageSelectsNothing) {
    MGLMultiImage image;
    int32_t side = 0;
    EXPECT_EQ(image.GetSelectedFrame(&side), -1);
    EXPECT_EQ(side, -1);
    EXPECT_EQ(image.GetImageBuffer(), nullptr);
    EXPECT_STREQ(image.GetClassName(), "MirelGL::MGLMultiImage");
    EXPECT_TRUE(image.IsKindOf(&MGLSmartImage::m_RuntimeClass));
}

TEST(MGLMultiImage, FrameFromTime) {
    MGLMultiImage image;
    const MGLImageBufferInfo info = MultiInfo(formatARGB, 32, 2, 2);
    // Ten frames over 1000 ms last 100 ms each: t * 10 / 1000 is 0 for 99, 1 for 100 and 9 for
    // 999. Times past the end stay on the last frame instead of starting over.
    image.CreateBuffer(&info, 0, 10, 1000);
    struct Case {
        uint64_t t;
        int32_t frame;
    } cases[] = {{0, 0}, {99, 0}, {100, 1}, {999, 9}, {5000, 9}, {~uint64_t{0}, 9}};
    for (const Case& c : cases) {
        EXPECT_EQ(image.FrameFromMilliSec(c.t), c.frame) << c.t;
    }
    // With a sequence table the time picks an entry and the entry picks the frame. Over 400 ms,
    // 150 * 4 / 400 = 1 gives entry 1, frame 1; 399 * 4 / 400 = 3 gives entry 3, frame 2.
    const int32_t sequence[] = {0, 1, 1, 2};
    image.SetSequenceTable(sequence, 4);
    image.SetAnimationDuration(400);
    EXPECT_EQ(image.FrameFromMilliSec(150), 1);
    EXPECT_EQ(image.FrameFromMilliSec(399), 2);
    EXPECT_EQ(image.GetSequenceLength(), 4u);
    int32_t copy[8] = {};
    // Returns the number of entries written: the table's length when the room is larger, the room
    // when that is smaller.
    EXPECT_EQ(image.GetSequenceTable(copy, 8), 4u);
    EXPECT_EQ(copy[3], 2);
    EXPECT_EQ(image.GetSequenceTable(copy, 2), 2u);
    image.SetAnimationDuration(0);
    EXPECT_EQ(image.FrameFromMilliSec(12345), 0);
    // A negative duration is sign-extended: a very long animation.
    image.SetAnimationDuration(-1);
    // The duration is now 2^64 - 1. At t = 2^64 - 2 the quotient t * 4 / (2^64 - 1) lies just
    // under 4, which means entry 3, frame 2; a product cut to 64 bits would give entry 0.
    EXPECT_EQ(image.GetTotalTime(), ~uint64_t{0});
    // The product of the length and the time does not wrap.
    EXPECT_EQ(image.FrameFromMilliSec(~uint64_t{0} - 1), 2);
    EXPECT_EQ(image.FrameFromMilliSec(~uint64_t{0} / 2), 1);
}

TEST(MGLMultiImage, CubeMapOfOneFrame) {
    MGLMultiImage image;
    const MGLImageBufferInfo info = MultiInfo(formatARGB, 32, 64, 64);
    // One frame in a cube yields six, one per face, stacked in a single root of 6 * 64 = 384 rows.
    ASSERT_EQ(image.CreateBuffer(&info, bufferCubeMap, 1, 0), 0);
    ASSERT_EQ(image.GetFrameCount(), 6u);
    MGLImageBuffer* pRoot = image.GetFrameBuffer(0)->pParent;
    ASSERT_NE(pRoot, nullptr);
    EXPECT_EQ(pRoot->width, 64);
    EXPECT_EQ(pRoot->height, 384);
    EXPECT_EQ(pRoot->nLayerCount, 6);
    EXPECT_EQ(pRoot->nLayerWidth, 64);
    EXPECT_EQ(pRoot->nLayerHeight, 64);
    EXPECT_NE(pRoot->nFlags & imageFlagCubeFace, 0u);
    // The six views hold the root; the creation reference is gone.
    EXPECT_EQ(pRoot->nRefCount, 6);
    for (uint32_t i = 0; i < 6; ++i) {
        MGLImageBuffer* p = image.GetFrameBuffer(i);
        EXPECT_EQ(p->pParent, pRoot);
        EXPECT_EQ(p->rectClip.y, static_cast<int32_t>(64 * i));
        // The face index sits in three bits from bit 12 of the flags, enough for 0 to 5.
        EXPECT_EQ((p->nFlags >> 12) & 7, i);
        EXPECT_EQ(p->height, 64);
    }
    EXPECT_EQ(image.GetImageBuffer(), image.GetFrameBuffer(0));
}

TEST(MGLMultiImage, StackedRootsStayWithinTheSideLimit) {
    MGLMultiImage image;
    // 8 layers of 4,096 rows fit exactly; 9 do not.
    const MGLImageBufferInfo info = MultiInfo(formatGray, 8, 4, 4096);
    EXPECT_EQ(image.CreateBuffer(&info, bufferVolume, 8, 0), 0);
    EXPECT_EQ(image.GetFrameCount(), 8u);
    EXPECT_EQ(image.GetFrameBuffer(7)->rectClip.y, 7 * 4096);
    EXPECT_NE(image.GetFrameBuffer(0)->nFlags & imageFlagVolume, 0u);
    EXPECT_EQ(image.CreateBuffer(&info, bufferVolume, 9, 0), 1);
    // A refused creation does not keep the old contents: the eight frames made above are gone.
    EXPECT_EQ(image.GetFrameCount(), 0u);
    // A height whose product with the layers wraps 32 bits is refused.
    const MGLImageBufferInfo tall = MultiInfo(formatGray, 8, 1, 0x20000000);
    // 8 * 0x20000000 is 2^32, whose low 32 bits are 0, so a 32-bit product would slip under the
    // limit.
    EXPECT_EQ(image.CreateBuffer(&tall, bufferCubeMap, 8, 0), 1);
    // One pixel wide and 32768 rows high: a single face reaches the limit alone, and six need
    // 196608 rows.
    const MGLImageBufferInfo wide = MultiInfo(formatGray, 8, 1, 32768);
    EXPECT_EQ(image.CreateBuffer(&wide, bufferCubeMap, 1, 0), 1);
}

TEST(MGLMultiImage, SelectSideOfSideBySideFrame) {
    MGLMultiImage image;
    // With the side-by-side flag the width of 8 is that of one side. A row of the root holds side
    // 0 in its first 8 pixels and side 1 in the next 8.
    const MGLImageBufferInfo info = MultiInfo(formatARGB | formatFlagSideBySide, 32, 8, 4);
    image.CreateBuffer(&info, 0, 3, 0);
    MGLImageBuffer* pFrame = image.GetFrameBuffer(2);
    MGLImageBuffer* pRoot = mglImageBufferRoot(pFrame);
    ASSERT_EQ(image.SelectFrame(2, 1), 0);
    int32_t side = 0;
    EXPECT_EQ(image.GetSelectedFrame(&side), 2);
    EXPECT_EQ(side, 1);
    // Side 1 is served by a separate view, not by the frame's own record; its pixels start 8 * 4 =
    // 32 bytes into the root. Side 0 below needs no such view.
    EXPECT_NE(image.GetImageBuffer(), pFrame);
    EXPECT_EQ(image.GetImageBuffer()->pImage, pRoot->pImage + 8 * 4);
    EXPECT_EQ(image.GetImageBuffer()->width, 8);
    ASSERT_EQ(image.SelectFrame(1, 0), 0);
    EXPECT_EQ(image.GetImageBuffer(), image.GetFrameBuffer(1));
    // Out of range: no current buffer, not an error.
    EXPECT_EQ(image.SelectFrame(9, 0), 0);
    EXPECT_EQ(image.GetImageBuffer(), nullptr);
    MGLImageBufferInfo out;
    EXPECT_EQ(image.GetImageInfo(&out), 1);
}

TEST(MGLMultiImage, CopyConstructorSharesOrViewsFrames) {
    MGLMultiImage image;
    const MGLImageBufferInfo info = MultiInfo(formatARGB, 32, 10, 10);
    image.CreateBuffer(&info, 0, 3, 300);
    const int32_t sequence[] = {2, 1, 0};
    image.SetSequenceTable(sequence, 3);
    image.SelectFrame(1, 0);
    // A null rectangle with frame -1 shares the frame records, so frame 0 is then held by two
    // images and its count is 2. The sequence, duration and selection are taken over too.
    MGLMultiImage same(image, nullptr, -1);
    EXPECT_EQ(same.GetFrameBuffer(0), image.GetFrameBuffer(0));
    EXPECT_EQ(image.GetFrameBuffer(0)->nRefCount, 2);
    EXPECT_EQ(same.GetSequenceLength(), 3u);
    EXPECT_EQ(same.GetTotalTime(), 300u);
    EXPECT_EQ(same.GetSelectedFrame(nullptr), 1);
    const MGLRect r{2, 3, 4, 5};
    // With a rectangle and frame -1 the result has frames again, but they are new 4 x 5 views
    // whose parents are the original frames. The caller owns the returned object and deletes it.
    MGLImageObject* pRef = image.NewReference(&r, -1, 0);
    ASSERT_NE(pRef, nullptr);
    auto* pCopy = vslDynamicCast<MGLMultiImage>(pRef);
    ASSERT_NE(pCopy, nullptr);
    EXPECT_NE(pCopy->GetFrameBuffer(2), image.GetFrameBuffer(2));
    EXPECT_EQ(pCopy->GetFrameBuffer(2)->pParent, image.GetFrameBuffer(2));
    EXPECT_EQ(pCopy->GetImageSize().width, 4);
    delete pRef;
    // A frame index instead of -1 gives a single image cut from that frame, so its frame count is
    // 0 while its size is the rectangle's.
    MGLImageObject* pOne = image.NewReference(&r, 2, 0);
    ASSERT_NE(pOne, nullptr);
    EXPECT_EQ(pOne->GetFrameCount(), 0u);
    EXPECT_EQ(pOne->GetImageSize().height, 5);
    delete pOne;
    EXPECT_EQ(image.NewReference(&r, 3, 0), nullptr);
}

TEST(MGLMultiImage, ReadFrameConvertsWhenCopyingFails) {
    MGLMultiImage image;
    // A 24-bit frame is not copied straight into a 32-bit record, so the read has to convert. The
    // bytes 10 20 30 become red, green and blue of an ARGB word, and the absent alpha is filled
    // with FF: 0xFF102030.
    const MGLImageBufferInfo info = MultiInfo(formatBGR, 24, 2, 1);
    image.CreateBuffer(&info, 0, 1, 0);
    uint8_t* p = image.GetFrameBuffer(0)->pImage;
    p[0] = 0x10;  // R
    p[1] = 0x20;  // G
    p[2] = 0x30;  // B
    uint32_t out[2] = {};
    MGLImageBufferInfo outInfo = MultiInfo(formatARGB, 32, 2, 1);
    outInfo.pitchPixel = 4;
    outInfo.pitchLine = 8;
    EXPECT_EQ(image.ReadFrameBuffer(&outInfo, out, 0, 0), 0);
    EXPECT_EQ(out[0], 0xFF102030u);
    // Only frame 0 exists. Here -1 is out of range just like 1 and does not stand for the selected
    // frame.
    EXPECT_EQ(image.ReadFrameBuffer(&outInfo, out, 1, 0), 1);
    EXPECT_EQ(image.ReadFrameBuffer(&outInfo, out, -1, 0), 1);
}

TEST(MGLMultiImage, AtlasPackingChoosesItsSize) {
    MGLMultiImage image;
    const MGLImageBufferInfo info = MultiInfo(formatARGB, 32, 30, 20);
    image.CreateBuffer(&info, 0, 100, 0);
    for (uint32_t i = 0; i < 100; ++i) {
        // Marks each frame with its index, so a frame that is swapped or lost in packing shows up
        // in the check below.
        ImageBufferTest::Set(image.GetFrameBuffer(i), 0, 0, 0xFF000000 | i);
    }
    // Zero limits leave the size to the packer. A frame takes 30 + 1 columns, as neighbours share
    // a border column, and 20 + 2 rows. Eight fit in 256 columns (1 + 8 * 31 = 249), which makes
    // 13 rows of frames and 13 * 22 = 286 pixel rows, rounded up to 512.
    ASSERT_EQ(image.NormalizeFormat(0, 0, normalizeAtlas, 0, 0), 0);
    MGLImageBuffer* pAtlas = mglImageBufferRoot(image.GetFrameBuffer(0));
    EXPECT_EQ(pAtlas->width, 256);
    EXPECT_EQ(pAtlas->height, 512);
    EXPECT_EQ(pAtlas->nRefCount, 100);
    EXPECT_EQ(image.GetFrameBuffer(0)->rectClip.x, 1);
    EXPECT_EQ(image.GetFrameBuffer(0)->rectClip.y, 1);
    EXPECT_EQ(image.GetFrameBuffer(1)->rectClip.x, 32);
    EXPECT_EQ(image.GetFrameBuffer(8)->rectClip.x, 1);
    EXPECT_EQ(image.GetFrameBuffer(8)->rectClip.y, 23);
    for (uint32_t i = 0; i < 100; ++i) {
        ASSERT_EQ(mglImageBufferRoot(image.GetFrameBuffer(i)), pAtlas);
        EXPECT_EQ(ImageBufferTest::Get(image.GetFrameBuffer(i), 0, 0), 0xFF000000 | i);
        EXPECT_EQ(image.GetFrameBuffer(i)->width, 30);
    }
    // Frames with alpha keep a transparent border.
    EXPECT_EQ(ImageBufferTest::Get(pAtlas, 0, 0), 0u);
    // One root for all: an animation reference of every frame.
    std::vector<MGLRect> rects(100);
    MGLImageObject* pAnim = image.NewAnimationReference(rects.data(), 100);
    ASSERT_NE(pAnim, nullptr);
    EXPECT_EQ(rects[1].x, 32);
    EXPECT_EQ(pAnim->GetImageBuffer(), pAtlas);
    delete pAnim;
}

TEST(MGLMultiImage, AtlasOfSubBytePixelsStaysInsideItsRows) {
    // Two bits a pixel: sixteen 13 x 6 frames fill a 64 x 32 atlas of
    // 16-byte rows to its last row, where a border copied a byte a pixel
    // would run past the atlas.
    MGLMultiImage image;
    const MGLImageBufferInfo info = MultiInfo(formatRGB, 2, 13, 6);
    image.CreateBuffer(&info, 0, 16, 0);
    ASSERT_EQ(image.NormalizeFormat(0, 0, normalizeAtlas, 0, 0), 0);
    for (uint32_t i = 0; i < 16; ++i) {
        ASSERT_NE(image.GetFrameBuffer(i), nullptr);
        EXPECT_EQ(image.GetFrameBuffer(i)->width, 13);
    }
    // A frame takes 14 columns and 8 rows with its borders. Four fit in 64 columns (1 + 4 * 14 =
    // 57, a fifth would need 71), and four rows of frames take 32 rows, with none to spare.
    EXPECT_EQ(mglImageBufferRoot(image.GetFrameBuffer(15))->height, 32);
}

TEST(MGLMultiImage, AtlasBordersReplicateEdgesOfOpaqueFrames) {
    MGLMultiImage image;
    const MGLImageBufferInfo info = MultiInfo(formatRGB, 32, 3, 2);
    image.CreateBuffer(&info, 0, 2, 0);
    for (uint32_t f = 0; f < 2; ++f) {
        for (int y = 0; y < 2; ++y) {
            for (int x = 0; x < 3; ++x) {
                // The value names its own origin: 0x212 is the second frame, row 1, column 2.
                ImageBufferTest::Set(image.GetFrameBuffer(f), x, y, (f + 1) * 0x100 + y * 0x10 + x);
            }
        }
    }
    ASSERT_EQ(image.NormalizeFormat(0, 0, normalizeAtlas, 64, 64), 0);
    MGLImageBuffer* pAtlas = mglImageBufferRoot(image.GetFrameBuffer(0));
    // Frame 0 at (1, 1): corners, rows and columns copied outwards.
    EXPECT_EQ(ImageBufferTest::Get(pAtlas, 0, 0), 0x100u);
    // (2, 0) lies above the frame's pixel (1, 0), (0, 2) left of its row 1 and (1, 3) below that
    // row.
    EXPECT_EQ(ImageBufferTest::Get(pAtlas, 2, 0), 0x101u);
    EXPECT_EQ(ImageBufferTest::Get(pAtlas, 0, 2), 0x110u);
    EXPECT_EQ(ImageBufferTest::Get(pAtlas, 1, 3), 0x110u);
    EXPECT_EQ(ImageBufferTest::Get(pAtlas, 0, 3), 0x110u);
    // The shared column between the frames is frame 1's left border.
    EXPECT_EQ(image.GetFrameBuffer(1)->rectClip.x, 5);
    EXPECT_EQ(ImageBufferTest::Get(pAtlas, 4, 1), 0x200u);
    EXPECT_EQ(ImageBufferTest::Get(pAtlas, 8, 2), 0x212u);
    // The limits of 64 are upper bounds, not the size to make. Two frames need 1 + 2 * 4 = 9
    // columns, rounded up to 16, and 2 + 2 = 4 rows.
    EXPECT_EQ(pAtlas->width, 16);
    EXPECT_EQ(pAtlas->height, 4);
}

TEST(MGLMultiImage, ZeroWidthLimitPutsOneFramePerRow) {
    MGLMultiImage image;
    const MGLImageBufferInfo info = MultiInfo(formatARGB, 32, 4, 4);
    image.CreateBuffer(&info, 0, 5, 0);
    // A zero width beside a height of 256 does not mean a free choice, as it does when both are 0:
    // it admits no second frame in a row.
    ASSERT_EQ(image.NormalizeFormat(0, 0, normalizeAtlas, 0, 256), 0);
    std::set<int32_t> rows;
    for (uint32_t i = 0; i < 5; ++i) {
        EXPECT_EQ(image.GetFrameBuffer(i)->rectClip.x, 1);
        rows.insert(image.GetFrameBuffer(i)->rectClip.y);
    }
    EXPECT_EQ(rows.size(), 5u);
}

TEST(MGLMultiImage, AtlasRowsDoNotOverlapWithMixedHeights) {
    MGLMultiImage image;
    // A tall frame, then a short one in the same row, then one that wraps.
    for (int32_t h : {20, 4, 4}) {
        const MGLImageBufferInfo info = MultiInfo(formatARGB, 32, 10, h);
        image.AddFrame(mglCreateImageBuffer(&info, 0));
    }
    // Two frames take 1 + 2 * 11 = 23 columns and three would take 34, so the third opens a new
    // row.
    ASSERT_EQ(image.NormalizeFormat(0, 0, normalizeAtlas, 32, 64), 0);
    const MGLRect a = image.GetFrameBuffer(0)->rectClip;
    const MGLRect c = image.GetFrameBuffer(2)->rectClip;
    EXPECT_EQ(image.GetFrameBuffer(1)->rectClip.y, 1);
    EXPECT_EQ(c.x, 1);
    // The new row must clear the tallest frame above it. Stepping by the last frame's 4 rows would
    // put it inside frame 0.
    EXPECT_GE(c.y, a.y + a.height + 1);
}

TEST(MGLMultiImage, AtlasLimitsPastTheSideLimitAreCapped) {
    MGLMultiImage image;
    const MGLImageBufferInfo info = MultiInfo(formatARGB, 32, 20000, 10);
    image.CreateBuffer(&info, 0, 2, 0);
    ImageBufferTest::Set(image.GetFrameBuffer(1), 19999, 9, 0xFF445566);
    // Two frames of 20000 columns cannot stand side by side in 32768, so the second goes below at
    // y = 1 + 10 + 2 = 13.
    ASSERT_EQ(image.NormalizeFormat(0, 0, normalizeAtlas, 0xFFFFFFFF, 0xFFFFFFFF), 0);
    MGLImageBuffer* pAtlas = mglImageBufferRoot(image.GetFrameBuffer(0));
    EXPECT_EQ(mglImageBufferRoot(image.GetFrameBuffer(1)), pAtlas);
    EXPECT_EQ(pAtlas->width, 32768);
    EXPECT_EQ(image.GetFrameBuffer(1)->rectClip.x, 1);
    EXPECT_EQ(image.GetFrameBuffer(1)->rectClip.y, 13);
    EXPECT_EQ(ImageBufferTest::Get(image.GetFrameBuffer(1), 19999, 9), 0xFF445566u);
}

TEST(MGLMultiImage, LargeFramesAreConvertedNotPacked) {
    MGLMultiImage image;
    const MGLImageBufferInfo big = MultiInfo(formatARGB, 32, 60, 10);
    const MGLImageBufferInfo small = MultiInfo(formatARGB, 32, 10, 10);
    image.AddFrame(mglCreateImageBuffer(&small, 0));
    image.AddFrame(mglCreateImageBuffer(&big, 0));
    image.AddFrame(mglCreateImageBuffer(&small, 0));
    // The 60 x 10 frame would fit into 64 x 64 even with borders, yet it is not packed. It still
    // gets the 8-bit format and keeps its place between the two packed frames.
    ASSERT_EQ(image.NormalizeFormat(formatGray, 8, normalizeAtlas, 64, 64), 0);
    EXPECT_EQ(image.GetFrameBuffer(1)->pParent, nullptr);
    EXPECT_EQ(image.GetFrameBuffer(1)->depth, 8u);
    EXPECT_EQ(mglImageBufferRoot(image.GetFrameBuffer(0)),
              mglImageBufferRoot(image.GetFrameBuffer(2)));
    EXPECT_EQ(image.GetFrameBuffer(2)->depth, 8u);
}

TEST(MGLMultiImage, NormalizeFormatWithoutAtlasCutsEveryFrame) {
    MGLMultiImage image;
    const MGLImageBufferInfo info = MultiInfo(formatARGB, 32, 100, 80);
    image.CreateBuffer(&info, 0, 2, 0);
    image.SelectFrame(1, 0);
    // The 100 x 80 frames come out 64 wide, and their view starts at row 80 - 64 = 16, so the cut
    // falls on the top rows.
    ASSERT_EQ(image.NormalizeFormat(0, 0, 0x6, 64, 64), 0);
    for (uint32_t i = 0; i < 2; ++i) {
        EXPECT_EQ(image.GetFrameBuffer(i)->width, 64);
        EXPECT_EQ(image.GetFrameBuffer(i)->rectClip.y, 16);
    }
    // Frame 1 was selected before the call; the current buffer has to follow to the frame's new
    // record.
    EXPECT_EQ(image.GetImageBuffer(), image.GetFrameBuffer(1));
}

TEST(MGLMultiImage, NormalizeToTextureBuildsACubeFromFrames) {
    MGLMultiImage image;
    const MGLImageBufferInfo info = MultiInfo(formatARGB, 32, 16, 16);
    image.CreateBuffer(&info, 0, 2, 0);
    ImageBufferTest::Set(image.GetFrameBuffer(1), 3, 3, 0xFF112233);
    ASSERT_EQ(image.NormalizeToTexture(bufferCubeMap), 0);
    ASSERT_EQ(image.GetFrameCount(), 6u);
    MGLImageBuffer* pRoot = mglImageBufferRoot(image.GetFrameBuffer(0));
    EXPECT_EQ(pRoot->nLayerCount, 6);
    EXPECT_EQ(pRoot->height, 128);  // 96 rounded to a power of two
    for (uint32_t i = 0; i < 6; ++i) {
        EXPECT_EQ(mglImageBufferRoot(image.GetFrameBuffer(i)), pRoot);
        EXPECT_EQ((image.GetFrameBuffer(i)->nFlags >> 12) & 7, i);
    }
    EXPECT_EQ(ImageBufferTest::Get(image.GetFrameBuffer(1), 3, 3), 0xFF112233u);
    // Asking again changes nothing: a frame is a cube face already.
    ASSERT_EQ(image.NormalizeToTexture(bufferCubeMap), 0);
    EXPECT_EQ(mglImageBufferRoot(image.GetFrameBuffer(0)), pRoot);
    EXPECT_EQ(image.GetImageBuffer(), image.GetFrameBuffer(0));
    // Denormalising drops the cube faces' marks.
    EXPECT_EQ(image.DenormalizeForTexture(bufferCubeMap), 0);
    EXPECT_EQ(image.GetFrameBuffer(0)->nFlags & imageFlagCubeFace, 0u);
}

TEST(MGLMultiImage, NormalizeRootFramesForTextures) {
    MGLMultiImage image;
    const MGLImageBufferInfo info = MultiInfo(formatBGR, 24, 30, 10);
    image.CreateBuffer(&info, 0, 2, 0);
    // 30 x 10 is not a power of two either way, so each frame becomes a view into a 32 x 16 parent
    // and keeps its own 30 columns.
    ASSERT_EQ(image.NormalizeToMipmapTexture(0), 0);
    for (uint32_t i = 0; i < 2; ++i) {
        MGLImageBuffer* p = image.GetFrameBuffer(i);
        ASSERT_NE(p->pParent, nullptr);
        EXPECT_EQ(p->pParent->width, 32);
        EXPECT_EQ(p->pParent->height, 16);
        EXPECT_NE(p->nFlags & imageFlagMipmap, 0u);
    }
    MGLRect rect{};
    EXPECT_EQ(image.GetBufferPosition(&rect, 1), 0);
    EXPECT_EQ(rect.width, 30);
    EXPECT_EQ(image.GetBufferPosition(&rect, 5), 1);
}

TEST(MGLMultiImage, SourceImageOfAFrameRoot) {
    MGLMultiImage image;
    const MGLImageBufferInfo info = MultiInfo(formatARGB, 32, 4, 4);
    image.CreateBuffer(&info, 0, 2, 0);
    MGLRect rect{};
    EXPECT_EQ(image.GetBufferSourceImage(&rect, 0), &image);  // the current buffer
    // Frame 1 is not the current buffer, so it gets an image object of its own. The second request
    // returns the same object, and the test does not delete it, unlike the results of
    // NewReference.
    MGLImageObject* pOther = image.GetBufferSourceImage(&rect, 1);
    ASSERT_NE(pOther, nullptr);
    EXPECT_NE(pOther, &image);
    EXPECT_EQ(pOther->GetImageBuffer(), image.GetFrameBuffer(1));
    EXPECT_EQ(image.GetBufferSourceImage(&rect, 1), pOther);
    image.ReleaseBuffer();
    EXPECT_EQ(image.GetFrameCount(), 0u);
    EXPECT_EQ(image.GetTotalTime(), 0u);
}

TEST(MGLMultiImage, AnimationReferenceNeedsOneRoot) {
    MGLMultiImage image;
    const MGLImageBufferInfo info = MultiInfo(formatARGB, 32, 4, 4);
    image.CreateBuffer(&info, 0, 2, 0);
    MGLRect rects[2];
    EXPECT_EQ(image.NewAnimationReference(rects, 2), nullptr);  // two roots
    EXPECT_EQ(image.NewAnimationReference(rects, 3), nullptr);  // more than the frames
    // A count of 0 is not an error: the result is an image without a buffer, still owned by the
    // caller.
    MGLImageObject* pEmpty = image.NewAnimationReference(rects, 0);
    ASSERT_NE(pEmpty, nullptr);
    EXPECT_EQ(pEmpty->GetImageBuffer(), nullptr);
    delete pEmpty;
}

}  // namespace
