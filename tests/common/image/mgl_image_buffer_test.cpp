/*
 * Checks the reference-counted image buffer functions by creating records from small descriptions
 * and reading the record fields directly. Two counts matter throughout: nRefCount in a record, and
 * a count stored in front of the pixel block itself. When the allocation is larger than the
 * picture asked for, creation returns a view whose pParent is the larger root, so several tests
 * step through that pointer. Records kept in a Held are released in reverse order of declaration;
 * tests that look at counts along the way release by hand.
 */
#include "common/image/mgl_image_buffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "common/image/mgl_image_buffer_interface.h"
#include "common/image/mgl_pixel_functions.h"
#include "common/system/s_allocator_hooks.h"

namespace {

using namespace MirelGL;

// Initialises the whole description before filling in four fields, so pitchPixel and the rest
// start from the library's defaults. A test that wants another pixel pitch sets it on the result.
MGLImageBufferInfo Info(uint32_t nFormat, uint32_t nDepth, int32_t nWidth, int32_t nHeight) {
    MGLImageBufferInfo info;
    mglInitImageBufferInfo(&info);
    info.format = nFormat;
    info.depth = nDepth;
    info.width = nWidth;
    info.height = nHeight;
    return info;
}

// Releases a record at the end of the scope.
struct Held {
    // Owns one reference and may be null after a refused creation. Copying the struct adds no
    // reference, so one record belongs in one Held.
    MGLImageBuffer* p;
    ~Held() {
        if (p != nullptr) {
            mglReleaseImageBuffer(p);
        }
    }
};

// The count is a 32-bit integer eight bytes before the first pixel. The argument must be the start
// of a block, as a root's pImage is; the address of a view that begins further in would read pixel
// bytes instead. memcpy avoids any alignment demand.
int32_t BlockCount(const uint8_t* pPixels) {
    int32_t n;
    std::memcpy(&n, pPixels - 8, 4);
    return n;
}

// The offsets pin the layout as well as the size: colorClip is the seventh 4-byte word and
// reserved the tenth and last.
TEST(MGLImageBuffer, DescriptionIsTenWords) {
    EXPECT_EQ(sizeof(MGLImageBufferInfo), 40u);
    EXPECT_EQ(offsetof(MGLImageBufferInfo, colorClip), 24u);
    EXPECT_EQ(offsetof(MGLImageBufferInfo, reserved), 36u);
}

TEST(MGLImageBuffer, PlainRootDerivesPitches) {
    // Ten pixels of 4 bytes make rows of 40, already a multiple of 8, so nothing is padded and the
    // record is its own root.
    const MGLImageBufferInfo info = Info(formatARGB, 32, 10, 7);
    Held h{mglCreateImageBuffer(&info, 0)};
    ASSERT_NE(h.p, nullptr);
    EXPECT_EQ(h.p->pParent, nullptr);
    EXPECT_EQ(h.p->nRefCount, 1);
    EXPECT_EQ(h.p->nLayerCount, 1);
    EXPECT_EQ(h.p->pitchPixel, 4);
    EXPECT_EQ(h.p->pitchLine, 40);
    // The root record is the sole holder of a fresh block.
    EXPECT_EQ(BlockCount(h.p->pImage), 1);
    // New pixels must be zero over all 7 rows, 280 bytes.
    for (int32_t i = 0; i < 40 * 7; ++i) {
        ASSERT_EQ(h.p->pImage[i], 0);
    }
}

TEST(MGLImageBuffer, RowPitchRoundsToEightUnlessPacked) {
    struct Case {
        uint32_t depth;
        int32_t width;
        int32_t flags;
        int32_t pitchLine;
    } cases[] = {
        {24, 5, 0, 16}, {24, 5, 0x4, 15}, {1, 9, 0, 8},   {1, 9, 0x4, 2},
        {8, 3, 0x2, 4}, {16, 8, 0, 16},   {4, 3, 0x4, 2}, {8, 0, 0, 1},
    };
    // Five 24-bit pixels take 15 bytes, rounded to 16, or left at 15 with flag 0x4. Nine 1-bit
    // pixels need 2 bytes, rounded to 8. Width 0 counts as one pixel, and its row stays at 1 byte
    // without rounding.
    for (const Case& c : cases) {
        const MGLImageBufferInfo info = Info(formatGray, c.depth, c.width, 2);
        Held h{mglCreateImageBuffer(&info, c.flags)};
        ASSERT_NE(h.p, nullptr);
        // Some flags return a view of a larger allocation. The pitch under test is that of the
        // allocation, so it is read from the root.
        MGLImageBuffer* pRoot = h.p->pParent != nullptr ? h.p->pParent : h.p;
        EXPECT_EQ(pRoot->pitchLine, c.pitchLine) << c.depth << " " << c.width << " " << c.flags;
    }
}

TEST(MGLImageBuffer, PowerOfTwoRequestGivesViewOfLargerRoot) {
    // 100 rounds up to 128 and 60 to 64, which gives root rows of 128 * 4 = 512 bytes while the
    // view keeps the size asked for.
    const MGLImageBufferInfo info = Info(formatARGB, 32, 100, 60);
    Held h{mglCreateImageBuffer(&info, imageFlagPowerOf2)};
    ASSERT_NE(h.p, nullptr);
    EXPECT_EQ(h.p->width, 100);
    EXPECT_EQ(h.p->height, 60);
    MGLImageBuffer* pRoot = h.p->pParent;
    ASSERT_NE(pRoot, nullptr);
    EXPECT_EQ(pRoot->width, 128);
    EXPECT_EQ(pRoot->height, 64);
    EXPECT_EQ(pRoot->pitchLine, 512);
    // The view holds the only reference to the root, so releasing the view is enough to free both.
    EXPECT_EQ(pRoot->nRefCount, 1);
    EXPECT_EQ(h.p->pImage, pRoot->pImage);
    EXPECT_EQ(h.p->nFlags, uint64_t{imageFlagPowerOf2});
}

TEST(MGLImageBuffer, FlagsAreSignExtended) {
    const MGLImageBufferInfo info = Info(formatARGB, 32, 2, 2);
    // As an int32_t this value is negative, so widening it to the 64-bit nFlags fills the upper
    // half with ones. Going through uint32_t on the way would leave the upper half zero.
    Held h{mglCreateImageBuffer(&info, static_cast<int32_t>(0x80000000u))};
    ASSERT_NE(h.p, nullptr);
    EXPECT_EQ(h.p->nFlags, 0xFFFFFFFF80000000ull);
}

TEST(MGLImageBuffer, SideBySideHalves) {
    // The width describes one side. The root holds two sides of 64 pixels in each row, and the
    // returned view covers the one at the start of the row.
    const MGLImageBufferInfo info = Info(formatARGB | formatFlagSideBySide, 32, 64, 32);
    Held h{mglCreateImageBuffer(&info, 0)};
    ASSERT_NE(h.p, nullptr);
    MGLImageBuffer* pRoot = h.p->pParent;
    ASSERT_NE(pRoot, nullptr);
    EXPECT_EQ(pRoot->pitchLine, 128 * 4);
    EXPECT_EQ(h.p->width, 64);
    EXPECT_EQ(h.p->pImage, pRoot->pImage);
    // The left side is the second half of the row, 64 * 4 = 256 bytes in; the right side comes
    // first.
    Held left{mglCreateImageBufferView(pRoot, nullptr, stereoLeft)};
    ASSERT_NE(left.p, nullptr);
    EXPECT_EQ(left.p->width, 64);
    EXPECT_EQ(left.p->pImage, pRoot->pImage + 64 * 4);
    Held both{mglCreateImageBufferView(pRoot, nullptr, stereoBoth)};
    ASSERT_NE(both.p, nullptr);
    EXPECT_EQ(both.p->width, 128);
    EXPECT_EQ(both.p->pImage, pRoot->pImage);
    // The first view and the two made here each hold the root; creation leaves no extra reference
    // behind.
    EXPECT_EQ(pRoot->nRefCount, 3);
}

TEST(MGLImageBuffer, ZeroWideSideBySideKeepsBothSides) {
    // A zero width counts as one pixel per side, so the pair is 2 pixels wide, needs at least 8
    // bytes per row, and the left side starts 4 bytes in. Doubling before correcting the zero
    // would leave room for one side only.
    const MGLImageBufferInfo info = Info(formatARGB | formatFlagSideBySide, 32, 0, 3);
    Held h{mglCreateImageBuffer(&info, 0)};
    ASSERT_NE(h.p, nullptr);
    MGLImageBuffer* pRoot = h.p->pParent != nullptr ? h.p->pParent : h.p;
    EXPECT_GE(pRoot->pitchLine, 8);
    Held both{mglCreateImageBufferView(pRoot, nullptr, stereoBoth)};
    EXPECT_EQ(both.p->width, 2);
    Held left{mglCreateImageBufferView(pRoot, nullptr, stereoLeft)};
    EXPECT_EQ(left.p->pImage, pRoot->pImage + 4);
}

TEST(MGLImageBuffer, SubBytePixelsAreAddressedByBits) {
    MGLImageBufferInfo info = Info(formatGray, 1, 64, 2);
    // Below 8 bits the pixel pitch given here has no effect: it is stored as 1, and the 64 one-bit
    // pixels still take 8 bytes.
    info.pitchPixel = 4;
    Held h{mglCreateImageBuffer(&info, imageFlagPackedLine)};
    ASSERT_NE(h.p, nullptr);
    EXPECT_EQ(h.p->pitchPixel, 1);
    EXPECT_EQ(h.p->pitchLine, 8);
    // Row 1 starts at byte 8 and column 60 lies in byte 60 / 8 = 7 of it. The view address is that
    // byte; the remaining 4 bits cannot be expressed in it.
    const MGLRect r{60, 1, 4, 1};
    Held v{mglCreateImageBufferView(h.p, &r, 0)};
    EXPECT_EQ(v.p->pImage, h.p->pImage + 8 + 7);
}

// The second side of a side-by-side pair of 4-bit pixels starts half a row
// of bits in: with packed rows of 10 bytes, 5 bytes; a side-1 view of the
// last row filled whole stays inside the block.
TEST(MGLImageBuffer, SubBytePairsFindTheirSecondSideByBits) {
    const MGLImageBufferInfo info = Info(formatGray | formatFlagSideBySide, 4, 10, 3);
    // Held by hand because pView is released before the two side views, which then keep the root
    // alive until the scope ends.
    MGLImageBuffer* pView = mglCreateImageBuffer(&info, imageFlagPackedLine);
    ASSERT_NE(pView, nullptr);
    MGLImageBuffer* pRoot = pView->pParent;
    ASSERT_NE(pRoot, nullptr);
    EXPECT_EQ(pRoot->pitchLine, 10);
    Held right{mglCreateImageBufferView(pRoot, nullptr, stereoRight)};
    Held left{mglCreateImageBufferView(pRoot, nullptr, stereoLeft)};
    EXPECT_EQ(right.p->pImage, pRoot->pImage);
    EXPECT_EQ(left.p->pImage, pRoot->pImage + 5);
    const MGLRect lastRow{0, 2, 10, 1};
    // Asking for the left side of a view that is already the left side must not add the half-row
    // offset twice: 2 * 10 + 5 = 25.
    Held leftLast{mglCreateImageBufferView(left.p, &lastRow, stereoLeft)};
    EXPECT_EQ(leftLast.p->pImage, pRoot->pImage + 2 * 10 + 5);
    // All bits set, so both 4-bit pixels in a byte become 15 whichever half is written first.
    const uint32_t ones = 0xFF;
    ASSERT_EQ(mglFillImageBuffer(leftLast.p, &ones, nullptr), 0);
    for (int i = 0; i < 30; ++i) {
        EXPECT_EQ(pRoot->pImage[i], i >= 25 ? 0xFF : 0) << i;
    }
    mglReleaseImageBuffer(pView);
}

TEST(MGLImageBuffer, SideBySideWithPowerOfTwoIsRefused) {
    // The doubled width, 128, and the height, 32, are powers of two already, so it is the
    // combination of the two options that is refused and not the size.
    const MGLImageBufferInfo info = Info(formatARGB | formatFlagSideBySide, 32, 64, 32);
    EXPECT_EQ(mglCreateImageBuffer(&info, imageFlagPowerOf2), nullptr);
}

TEST(MGLImageBuffer, RefusedDescriptions) {
    struct Case {
        MGLImageBufferInfo info;
        int32_t flags;
    } cases[] = {
        {Info(formatARGB, 32, -1, 4), 0},
        {Info(formatARGB, 32, 4, -1), 0},
        {Info(formatARGB, 32, 32769, 1), 0},
        {Info(formatARGB, 32, 1, 32769), 0},
        // 32,768 x 32,768 x 4 bytes is 4 GiB: past the 2 GiB a block can hold.
        {Info(formatARGB, 32, 32768, 32768), 0},
        // A pixel pitch whose rows would wrap a 32-bit product.
        {[] {
             // One row would be 32768 * 65536 = 2^31 bytes and two rows 2^32, which is 0 in 32
             // bits. The size check has to work in a wider type to see it.
             MGLImageBufferInfo i = Info(formatARGB, 32, 32768, 2);
             i.pitchPixel = 0x10000;
             return i;
         }(),
         0},
    };
    // 32768 is the largest side accepted, so the cases with 32769 sit one past the limit.
    for (const Case& c : cases) {
        EXPECT_EQ(mglCreateImageBuffer(&c.info, c.flags), nullptr)
            << c.info.width << " x " << c.info.height;
    }
    // A big description without system memory is fine.
    const MGLImageBufferInfo big = Info(formatARGB, 32, 32768, 32768);
    Held h{mglCreateImageBuffer(&big, imageFlagNoBuffer)};
    ASSERT_NE(h.p, nullptr);
    EXPECT_EQ(h.p->pImage, nullptr);
}

TEST(MGLImageBuffer, PixelPitchWiderThanDepthStillFitsRows) {
    MGLImageBufferInfo info = Info(formatRGB, 24, 10, 2);
    // By depth alone a row is 30 bytes, rounded to 32, but ten pixels spaced 4 bytes apart reach
    // 40. The row must follow the wider of the two.
    info.pitchPixel = 4;
    Held h{mglCreateImageBuffer(&info, 0)};
    ASSERT_NE(h.p, nullptr);
    EXPECT_GE(h.p->pitchLine, 40);
}

TEST(MGLImageBuffer, DefaultFormatBecomesArgb32) {
    // The depth of 8 given with the default format is replaced along with the format.
    const MGLImageBufferInfo info = Info(formatDefaultRGBA, 8, 4, 4);
    Held h{mglCreateImageBuffer(&info, imageFlagPixelAlign4)};
    ASSERT_NE(h.p, nullptr);
    EXPECT_EQ(h.p->format, uint32_t{formatARGB});
    EXPECT_EQ(h.p->depth, 32u);
    // The alignment request is dropped from the stored flags, since the pixels are 32 bits wide
    // already.
    EXPECT_EQ(h.p->nFlags & imageFlagPixelAlign4, 0u);
    // With a format that is kept, the same flag widens the pixel from 8 to 32 bits.
    const MGLImageBufferInfo gray = Info(formatGray, 8, 4, 4);
    Held g{mglCreateImageBuffer(&gray, imageFlagPixelAlign4)};
    EXPECT_EQ(g.p->depth, 32u);
}

TEST(MGLImageBuffer, ZeroSidesStoredAsOne) {
    const MGLImageBufferInfo info = Info(formatARGB, 32, 0, 0);
    Held h{mglCreateImageBuffer(&info, 0)};
    ASSERT_NE(h.p, nullptr);
    EXPECT_EQ(h.p->width, 1);
    EXPECT_EQ(h.p->height, 1);
    // One 4-byte pixel, not rounded to 8, and no larger root behind it.
    EXPECT_EQ(h.p->pitchLine, 4);
    EXPECT_EQ(h.p->pParent, nullptr);
}

TEST(MGLImageBuffer, PaletteIsGreyRamp) {
    const MGLImageBufferInfo info = Info(formatGray | formatFlagPalette, 8, 3, 3);
    Held h{mglCreateImageBuffer(&info, 0)};
    ASSERT_NE(h.p, nullptr);
    ASSERT_NE(h.p->pPalette, nullptr);
    for (uint32_t i = 0; i < 256; ++i) {
        // The index fills all four bytes, alpha included: entry 200 is 0xC8C8C8C8 and entry 0 is
        // fully transparent.
        ASSERT_EQ(h.p->pPalette[i], i | (i << 8) | (i << 16) | (i << 24));
    }
}

TEST(MGLImageBuffer, ViewOfViewIsRebuiltOnRoot) {
    const MGLImageBufferInfo info = Info(formatARGB, 32, 40, 30);
    MGLImageBuffer* pRoot = mglCreateImageBuffer(&info, 0);
    const MGLRect r1{5, 6, 20, 10};
    MGLImageBuffer* pView = mglCreateImageBufferView(pRoot, &r1, 0);
    const MGLRect r2{3, 2, 100, 100};
    // Offsets add up to 5 + 3 = 8 and 6 + 2 = 8, and the size is cut to what the first view has
    // left: 20 - 3 = 17 by 10 - 2 = 8. Without that cut the second view would reach pixels outside
    // the first.
    MGLImageBuffer* pView2 = mglCreateImageBufferView(pView, &r2, 0);
    EXPECT_EQ(pView2->pParent, pRoot);
    EXPECT_EQ(pView2->rectClip.x, 8);
    EXPECT_EQ(pView2->rectClip.y, 8);
    EXPECT_EQ(pView2->width, 17);
    EXPECT_EQ(pView2->height, 8);
    // Rows of the root are 40 * 4 = 160 bytes, so the address is 1312 bytes past its start.
    EXPECT_EQ(pView2->pImage, pRoot->pImage + 8 * 160 + 8 * 4);
    // A rectangle outside the first view gives an empty view of the root.
    const MGLRect far{30, 30, 5, 5};
    MGLImageBuffer* pEmpty = mglCreateImageBufferView(pView, &far, 0);
    EXPECT_EQ(pEmpty->pParent, pRoot);
    EXPECT_EQ(pEmpty->width, 0);
    EXPECT_EQ(pEmpty->height, 0);
    // The creator and three views; an empty view holds the root like any other and must be
    // released too.
    EXPECT_EQ(pRoot->nRefCount, 4);
    // Releasing the root while views remain only lowers its count.
    EXPECT_EQ(mglReleaseImageBuffer(pRoot), 0);
    EXPECT_EQ(pRoot->nRefCount, 3);
    mglReleaseImageBuffer(pEmpty);
    mglReleaseImageBuffer(pView2);
    mglReleaseImageBuffer(pView);  // frees the root too (checked by the sanitizer)
}

// Counts deletions of interfaces of the chain.
class CountingInterface : public MGLImageBufferInterface {
public:
    // The counter is borrowed and has to outlive the interface, whose destructor writes to it.
    explicit CountingInterface(int* pCount) : m_pCount(pCount) {}
    ~CountingInterface() override { ++*m_pCount; }
    int* m_pCount;
};

TEST(MGLImageBuffer, ReleaseDeletesInterfaceChain) {
    int nDeleted = 0;
    const MGLImageBufferInfo info = Info(formatARGB, 32, 4, 4);
    MGLImageBuffer* p = mglCreateImageBuffer(&info, 0);
    // Once stored in pInterface the chain belongs to the record, so the test never deletes these
    // objects itself.
    auto* pFirst = new CountingInterface(&nDeleted);
    pFirst->m_pNext = new CountingInterface(&nDeleted);
    p->pInterface = pFirst;
    mglAddRefImageBuffer(p);
    // Lowers the count from 2 to 1; the chain must survive until the last release below.
    mglReleaseImageBuffer(p);
    EXPECT_EQ(nDeleted, 0);
    mglReleaseImageBuffer(p);
    EXPECT_EQ(nDeleted, 2);
    // Both counting functions accept null and answer 3 without touching anything.
    EXPECT_EQ(mglReleaseImageBuffer(nullptr), 3);
    EXPECT_EQ(mglAddRefImageBuffer(nullptr), 3);
}

TEST(MGLImageBuffer, IntersectRect) {
    // Edges are inclusive on all four sides, so this is 10 by 10, and the common part with b has 5
    // columns and 2 rows.
    MGLBoundRect a{0, 0, 9, 9};
    const MGLBoundRect b{5, 3, 20, 4};
    EXPECT_TRUE(mglIntersectRect(&a, &b));
    EXPECT_EQ(a.left, 5);
    EXPECT_EQ(a.top, 3);
    EXPECT_EQ(a.right, 9);
    EXPECT_EQ(a.bottom, 4);
    // This rectangle ends in column 3 and the other begins in column 4, so they touch without
    // sharing a pixel. A miss is stored as 0, 0, -1, -1, which has width right - left + 1 = 0.
    MGLBoundRect c{0, 0, 3, 3};
    const MGLBoundRect d{4, 0, 8, 3};
    EXPECT_FALSE(mglIntersectRect(&c, &d));
    EXPECT_EQ(c.left, 0);
    EXPECT_EQ(c.top, 0);
    EXPECT_EQ(c.right, -1);
    EXPECT_EQ(c.bottom, -1);
}

TEST(MGLImageBuffer, SetViewClipsAndMisses) {
    const MGLImageBufferInfo info = Info(formatARGB, 32, 10, 10);
    Held h{mglCreateImageBuffer(&info, 0)};
    MGLImageBuffer v;
    mglInitEmptyImageBuffer(&v);
    // Columns -2 to 2 keep 0 to 2 and rows 8 to 12 keep 8 and 9, leaving 3 by 2. The negative
    // start moves to 0 instead of moving the address back.
    const MGLRect r{-2, 8, 5, 5};
    ASSERT_TRUE(mglSetImageBufferView(&v, h.p, &r));
    EXPECT_EQ(v.width, 3);
    EXPECT_EQ(v.height, 2);
    EXPECT_EQ(v.pImage, h.p->pImage + 8 * 40);
    // Setting a view in a caller's own record takes no hold on the source, so v is never released
    // and must not be used after h is gone.
    EXPECT_EQ(v.pParent, nullptr);
    // Column 10 is the first one past the right edge.
    const MGLRect miss{10, 0, 3, 3};
    EXPECT_FALSE(mglSetImageBufferView(&v, h.p, &miss));
    EXPECT_EQ(v.width, 0);
    EXPECT_EQ(v.height, 0);
    // Extreme rectangles do not overflow.
    const MGLRect huge{INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX};
    // Position plus size wraps to -2 in 32 bits, which must not pass for a rectangle that ends
    // inside.
    EXPECT_FALSE(mglSetImageBufferView(&v, h.p, &huge));
}

TEST(MGLImageBuffer, ClipPairTable) {
    const MGLImageBufferInfo di = Info(formatARGB, 32, 10, 8);
    const MGLImageBufferInfo si = Info(formatARGB, 32, 6, 6);
    Held dst{mglCreateImageBuffer(&di, 0)};
    Held src{mglCreateImageBuffer(&si, 0)};
    struct Case {
        // Destination point that receives the first source pixel, or the corner of rect when one
        // is given. With (1, 1) and a rect at (2, 2), source pixel (2, 2) lands on (1, 1).
        int32_t x, y;
        bool bRect;
        MGLRect rect;
        // 0 when something is left to copy, 1 when source and destination do not meet.
        int result;
        MGLRect dstRect, srcRect;
    } cases[] = {
        {0, 0, false, {}, 0, {0, 0, 6, 6}, {0, 0, 6, 6}},
        {-2, -1, false, {}, 0, {0, 0, 4, 5}, {2, 1, 4, 5}},
        {7, 5, false, {}, 0, {7, 5, 3, 3}, {0, 0, 3, 3}},
        {10, 0, false, {}, 1, {}, {}},
        {-6, 0, false, {}, 1, {}, {}},
        {1, 1, true, {2, 2, 10, 1}, 0, {1, 1, 4, 1}, {2, 2, 4, 1}},
        {0, 0, true, {6, 0, 1, 1}, 1, {}, {}},
        {INT32_MIN, INT32_MIN, false, {}, 1, {}, {}},
    };
    for (const Case& c : cases) {
        MGLImageBuffer dv, sv;
        const int r =
            mglClipImageBufferPair(&dv, &sv, dst.p, src.p, c.x, c.y, c.bRect ? &c.rect : nullptr);
        ASSERT_EQ(r, c.result) << c.x << "," << c.y;
        // A negative position moves the source start instead: 6 by 6 at (-2, -1) leaves 4 by 5
        // from source pixel (2, 1). Both views must end up the same size.
        if (r == 0) {
            EXPECT_EQ(dv.rectClip.x, c.dstRect.x);
            EXPECT_EQ(dv.rectClip.y, c.dstRect.y);
            EXPECT_EQ(dv.width, c.dstRect.width);
            EXPECT_EQ(dv.height, c.dstRect.height);
            EXPECT_EQ(sv.rectClip.x, c.srcRect.x);
            EXPECT_EQ(sv.rectClip.y, c.srcRect.y);
            EXPECT_EQ(sv.width, c.srcRect.width);
            EXPECT_EQ(sv.height, c.srcRect.height);
        }
    }
}

TEST(MGLImageBuffer, RebindMovesToRootAndKeepsCount) {
    const MGLImageBufferInfo info = Info(formatARGB, 32, 16, 16);
    MGLImageBuffer* pRoot = mglCreateImageBuffer(&info, 0);
    const MGLRect r{4, 4, 8, 8};
    MGLImageBuffer* pView = mglCreateImageBufferView(pRoot, &r, 0);
    // The record starts with its own pixels and palette in another format, so rebinding has to
    // replace the whole description, not just the address.
    const MGLImageBufferInfo other = Info(formatGray | formatFlagPalette, 8, 3, 3);
    MGLImageBuffer* pRecord = mglCreateImageBuffer(&other, 0);
    mglAddRefImageBuffer(pRecord);
    const MGLRect r2{1, 2, 3, 3};
    EXPECT_EQ(mglRebindImageBufferView(pRecord, pView, &r2), 0);
    // Both existing holders still own the record; only what it describes has changed.
    EXPECT_EQ(pRecord->nRefCount, 2);
    EXPECT_EQ(pRecord->pParent, pRoot);
    // 4 + 1 and 4 + 2, counted in the root even though the call named the inner view.
    EXPECT_EQ(pRecord->rectClip.x, 5);
    EXPECT_EQ(pRecord->rectClip.y, 6);
    EXPECT_EQ(pRecord->format, uint32_t{formatARGB});
    EXPECT_EQ(pRecord->pImage, pRoot->pImage + 6 * 64 + 5 * 4);
    // The creator, pView and the rebound record.
    EXPECT_EQ(pRoot->nRefCount, 3);
    // A record cannot become a view of itself.
    EXPECT_EQ(mglRebindImageBufferView(pRoot, pView, nullptr), 3);
    // Two releases match the two references; the second one gives up the hold on the root.
    mglReleaseImageBuffer(pRecord);
    mglReleaseImageBuffer(pRecord);
    mglReleaseImageBuffer(pView);
    EXPECT_EQ(pRoot->nRefCount, 1);
    mglReleaseImageBuffer(pRoot);
}

TEST(MGLImageBuffer, LockRootTakesBlockReference) {
    const MGLImageBufferInfo info = Info(formatARGB, 32, 10, 10);
    // 10 is not a power of two, so there are two records, each with its own hold on the one pixel
    // block.
    Held h{mglCreateImageBuffer(&info, imageFlagPowerOf2)};
    uint8_t* p = mglLockRootImageMemory(h.p);
    ASSERT_EQ(p, h.p->pParent->pImage);
    // The root, its view and the lock.
    EXPECT_EQ(BlockCount(p), 3);
    // The result is the count that remains, here the root and its view.
    EXPECT_EQ(mglReleaseImageMemory(p), 2);
    // A block without any record starts at one, so a single release brings it to 0.
    uint8_t* q = mglAllocImageMemory(16);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(mglReleaseImageMemory(q), 0);
    // 2^31 bytes is refused outright.
    EXPECT_EQ(mglAllocImageMemory(size_t{1} << 31), nullptr);
}

TEST(MGLImageBuffer, CopyRecordKeepsReservedAndZeroesCount) {
    const MGLImageBufferInfo info = Info(formatARGB, 32, 4, 4);
    Held h{mglCreateImageBuffer(&info, 0)};
    MGLImageBuffer copy;
    mglInitEmptyImageBuffer(&copy);
    // A marker that shows the copy leaves this field of the target alone.
    copy.reserved = 77;
    EXPECT_EQ(mglCopyImageBufferRecord(&copy, h.p), &copy);
    EXPECT_EQ(copy.reserved, 77u);
    // The copy shares the pixels without holding them, so it is not released and is good only
    // while h lives.
    EXPECT_EQ(copy.nRefCount, 0);
    EXPECT_EQ(copy.pImage, h.p->pImage);
    MGLImageBufferInfo back;
    mglCopyImageBufferInfo(&back, h.p);
    EXPECT_EQ(back.pitchLine, 16);
}

TEST(MGLImageBuffer, FlagTranslations) {
    const struct {
        uint32_t buffer;
        uint64_t image;
    } pairs[] = {{0x1, 0x20},     {0x2, 0x10},      {0x20, 0x100},
                 {0x80, 0x200},   {0x200, 0x8000},  {0x400, 0x800},
                 {0x1000, 0x400}, {0x800, 0x10000}, {0x800 | 0x35000000, 0x10000 | 0x35000000}};
    // The same bit means different things in the two sets, 0x200 for example, so flags must go
    // through the translation. The bits of 0x35000000 pass unchanged in both directions.
    for (const auto& p : pairs) {
        EXPECT_EQ(mglBufferFlagsToImageFlags(p.buffer), p.image) << p.buffer;
        EXPECT_EQ(mglImageFlagsToBufferFlags(p.image), p.buffer) << p.buffer;
    }
    // Shape bits are the callers' business; the high word is not looked at.
    EXPECT_EQ(mglBufferFlagsToImageFlags(0x8 | 0x10 | 0x40 | 0x100), 0u);
    EXPECT_EQ(mglImageFlagsToBufferFlags(0x100000000ull | 0x1 | 0x2 | 0x4 | 0x8), 0u);
}

// Lets the first n allocations through and fails the rest; puts the hook
// back at the end of the scope.
class FailingAllocator {
public:
    // The hook is a bare function pointer with no room for an object, hence the static state. Only
    // one instance may be alive at a time, as a second would overwrite the count and the saved
    // function.
    explicit FailingAllocator(int nAllowed) : m_pfnSaved(vsl_stub_malloc) {
        s_nAllowed = nAllowed;
        s_pfnReal = m_pfnSaved;
        vsl_stub_malloc = &Allocate;
    }
    ~FailingAllocator() { vsl_stub_malloc = m_pfnSaved; }
    FailingAllocator(const FailingAllocator&) = delete;
    FailingAllocator& operator=(const FailingAllocator&) = delete;

private:
    // The count drops on every call, so after the allowed ones each further request fails, not
    // just one.
    static void* Allocate(size_t n) { return s_nAllowed-- > 0 ? s_pfnReal(n) : nullptr; }
    static inline int s_nAllowed = 0;
    static inline void* (*s_pfnReal)(size_t) = nullptr;
    void* (*m_pfnSaved)(size_t);
};

TEST(MGLImageBuffer, FailedAllocationGivesNull) {
    // Record, palette, pixel block, then the view of a larger root.
    const MGLImageBufferInfo info = Info(formatGray | formatFlagPalette, 8, 5, 5);
    // Creation needs four allocations because 5 rounds up to 8 and so also needs a view. Each pass
    // fails a different one, and what was already obtained has to be given back.
    for (int nAllowed = 0; nAllowed < 4; ++nAllowed) {
        FailingAllocator failing(nAllowed);
        EXPECT_EQ(mglCreateImageBuffer(&info, imageFlagPowerOf2), nullptr) << nAllowed;
    }
    Held h{mglCreateImageBuffer(&info, imageFlagPowerOf2)};
    ASSERT_NE(h.p, nullptr);
    // Declared after h, so the real allocator is back in place before h is released.
    FailingAllocator failing(0);
    EXPECT_EQ(mglCreateImageBufferView(h.p, nullptr, 0), nullptr);
}

TEST(MGLImageBuffer, NextPowerOf2) {
    // Zero stays zero and exact powers are kept; 4097 is the first value to move up to 8192.
    const uint32_t cases[][2] = {{0, 0},     {1, 1},       {2, 2},      {3, 4},
                                 {100, 128}, {4096, 4096}, {4097, 8192}};
    for (const auto& c : cases) {
        EXPECT_EQ(mglNextPowerOf2(c[0]), c[1]) << c[0];
    }
}

}  // namespace

namespace {

// A root that still has views keeps the pixels and the palette they point
// into when it is rebound to another buffer: the views hold the block, not
// only the root record.
TEST(MGLImageBuffer, RebindingARootKeepsItsViewsPixels) {
    const MGLImageBufferInfo info = Info(formatGray | formatFlagPalette, 8, 8, 8);
    MGLImageBuffer* pRoot = mglCreateImageBuffer(&info, 0);
    const MGLRect r{2, 2, 4, 4};
    MGLImageBuffer* pView = mglCreateImageBufferView(pRoot, &r, 0);
    // The view starts at row 2, column 2 of 8-byte rows, which is byte 18 of the block.
    pView->pImage[0] = 77;
    const MGLImageBufferInfo other = Info(formatARGB, 32, 4, 4);
    MGLImageBuffer* pOther = mglCreateImageBuffer(&other, 0);
    ASSERT_EQ(mglRebindImageBufferView(pRoot, pOther, nullptr), 0);
    // The view still reads and writes its old pixels and palette.
    EXPECT_EQ(pView->pImage[0], 77);
    pView->pImage[1] = 5;
    // The palette came from the root too, so it must outlive the root's move to another buffer.
    EXPECT_EQ(pView->pPalette[200], 200u * 0x01010101u);
    // A lock of the view holds the block its pixels live in.
    uint8_t* pLocked = mglLockRootImageMemory(pView);
    ASSERT_NE(pLocked, nullptr);
    // The lock taken just before must keep the block readable once the view is gone.
    mglReleaseImageBuffer(pView);
    EXPECT_EQ(pLocked[2 * 8 + 2], 77);
    mglReleaseImageMemory(pLocked);
    // This record is now a view of pOther, so its release gives back that reference and pOther
    // goes last.
    mglReleaseImageBuffer(pRoot);
    mglReleaseImageBuffer(pOther);
}

}  // namespace
