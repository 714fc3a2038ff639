/*
 * Pins down the life and layout of image records: creation, sharing, conversion, views, reference
 * counting, flipping, filling, pixel access, clipping and blitting. A created record has a 76-byte
 * header, 16-byte aligned rows and one spare row after its height, while a view has a 48-byte
 * header and cannot be referenced, released or filled. The count starts at 0 for the creator's own
 * hold, so a record goes away on the release that finds it at 0. Rows with a positive stride are
 * shown bottom-up, which is why the blit tests read record row 0 at the lowest shown line.
 */
#include "common/kernels/image/vsl_image.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "common/kernels/image/image_test_support.h"
#include "platform/gfx/memory_surface.h"

namespace {

using ImageTest::Image;
using ImageTest::ProcessorSets;
using ImageTest::ProcessorWord;

// Reads the counter stored 8 bytes ahead of the record. Only records made by the create functions
// have that prefix; a view on the stack does not. memcpy avoids reading through a wrongly typed
// pointer.
int32_t ReferenceCount(const VSLImageInfo* p) {
    int32_t n;
    std::memcpy(&n, reinterpret_cast<const uint8_t*>(p) - 8, 4);
    return n;
}

TEST(VSLImage, EmptySizesBecomeOnePixelWithGreyPalette) {
    // Zero and negative sizes are raised to 1 instead of being refused. One 8-bit pixel still
    // takes a 16-byte row, and the spare row doubles that to a size of 32.
    Image image(formatRGB, 0, -5, 8, 0);
    ASSERT_NE(image.get(), nullptr);
    EXPECT_EQ(image->m_nHeaderSize, 76u);
    EXPECT_EQ(image->m_nWidth, 1);
    EXPECT_EQ(image->m_nHeight, 1);
    EXPECT_EQ(image->m_nStride, 16);
    EXPECT_EQ(image->m_nSize, 32);
    ASSERT_EQ(image->m_nPaletteEntries, 256u);
    EXPECT_EQ(image->m_pPalette[0], 0u);
    EXPECT_EQ(image->m_pPalette[0x80], 0x808080u);
    EXPECT_EQ(image->m_pPalette[255], 0xFFFFFFu);
    EXPECT_EQ(ReferenceCount(image.get()), 0);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(image.get()) % 16, 0u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(image->m_pPixels) % 16, 0u);
    EXPECT_EQ(image->m_nReserved, 0u);
    EXPECT_EQ(image->m_pReleaseList, nullptr);
}

TEST(VSLImage, StridesPalettesAndMasks) {
    struct Case {
        uint32_t nFormat;
        int32_t nWidth;
        uint32_t nBits;
        int32_t nStride;
        uint32_t nEntries;
    } cases[] = {
        {formatRGB, 3, 24, 16, 0},
        {formatRGB, 100, 32, 400, 0},
        {formatRGB | formatFlagSideBySide, 100, 32, 800, 0},
        {formatRGB, 33, 1, 16, 2},
        {formatRGB, 129, 1, 32, 2},
        {formatRGB, 5, 4, 16, 16},
        {formatRGB, 17, 8, 32, 256},
        {formatRGB, 7, 16, 16, 0},
        {formatRGB, 7, 2, 16, 4},  // creation accepts any depth
    };
    for (const Case& c : cases) {
        Image image(c.nFormat, c.nWidth, 3, c.nBits);
        ASSERT_NE(image.get(), nullptr) << c.nWidth << "x" << c.nBits;
        EXPECT_EQ(image->m_nStride, c.nStride) << c.nWidth << "x" << c.nBits;
        // Four strides for a height of 3, because the size counts the spare row.
        EXPECT_EQ(image->m_nSize, c.nStride * 4);
        EXPECT_EQ(image->m_nPaletteEntries, c.nEntries);
        for (int32_t y = 0; y < 3; ++y) {
            EXPECT_EQ(image->m_ppRows[y], image->m_pPixels + y * c.nStride);
        }
    }
    Image four(formatRGB, 2, 2, 4);
    // The ramp repeats the index in the three channels without stretching it, so the last of 16
    // entries is a dark 0x0F0F0F and not white.
    EXPECT_EQ(four->m_pPalette[15], 0x0F0F0Fu);
    EXPECT_EQ(four->m_pPalette[1], 0x010101u);

    // The expected mask is the next power of two not below the size, less one, held between 1 and
    // 255: 3 gives 4 - 1 = 3, while 257 would give 511 and is held at 255.
    const std::pair<int32_t, uint32_t> masks[] = {{1, 1},     {2, 1},     {3, 3},
                                                  {255, 255}, {256, 255}, {257, 255}};
    for (const auto& [n, nMask] : masks) {
        Image image(formatRGB, n, n, 8);
        EXPECT_EQ(image->m_nWidthMask, nMask) << n;
        EXPECT_EQ(image->m_nHeightMask, nMask) << n;
    }
}

TEST(VSLImage, OversizedImagesAreRefused) {
    // A row whose bit count overflows 32 bits, and pixel memory beyond the
    // 32-bit size field.
    EXPECT_EQ(vslCreateImage(formatRGB, 0x7FFFFFFF, 1, 32, 0), nullptr);
    // The stride is 65536 * 4 = 262144 bytes, and 65537 rows of it exceed 2^34 bytes. In the next
    // case the height does the same with a stride of only 16.
    EXPECT_EQ(vslCreateImage(formatRGB, 65536, 65536, 32, 0), nullptr);
    EXPECT_EQ(vslCreateImage(formatRGB, 1, 0x7FFFFFFF, 8, 0), nullptr);
}

TEST(VSLImage, SpareRowFollowsThePixels) {
    Image image(formatRGB, 4, 2, 32);
    // The pixel memory holds height + 1 rows, all zero.
    for (int32_t i = 0; i < image->m_nSize; ++i) {
        ASSERT_EQ(image->m_pPixels[i], 0) << i;
    }
}

TEST(VSLImage, SurfaceBackedRecordPutsRowZeroAfterTheSpareRow) {
    // Five pixels take 20 bytes, rounded up to a stride of 32, so the surface is 8 pixels wide;
    // its height is 3 rows plus the spare one.
    Image image(formatRGB, 5, 3, 32, VSL_IMAGE_OPTION_SURFACE);
    ASSERT_NE(image.get(), nullptr);
    EXPECT_EQ(image->m_nOptions & 1, 1u);
    ASSERT_NE(vslGetImageDC(image.get()), nullptr);
    Platform::SurfaceBitmap* pBitmap = Platform::GetSurfaceBitmap(image->m_pSurface);
    ASSERT_EQ(pBitmap, image->m_pBitmap);
    const Platform::SurfaceBitmapHeader header = Platform::GetSurfaceBitmapHeader(pBitmap);
    EXPECT_EQ(header.nWidth, 8);  // stride 32 bytes
    EXPECT_EQ(header.nHeight, 4);
    EXPECT_EQ(image->m_pPixels,
              static_cast<uint8_t*>(Platform::GetSurfaceBitmapBits(pBitmap)) + image->m_nStride);
    // Bottom-up: record row 0 is the surface's second row from the bottom.
    vslSetPixel(image.get(), 2, 0, 0x00123456);
    EXPECT_EQ(Platform::GetSurfacePixel(image->m_pSurface, 2, 2), 0x123456u);

    Image plain(formatRGB, 5, 3, 32);
    EXPECT_EQ(vslGetImageDC(plain.get()), nullptr);
    // A depth the surface cannot hold falls back to heap memory.
    Image odd(formatRGB, 5, 3, 2, VSL_IMAGE_OPTION_SURFACE);
    ASSERT_NE(odd.get(), nullptr);
    EXPECT_EQ(odd->m_nOptions & 1, 0u);
    EXPECT_EQ(vslGetImageDC(odd.get()), nullptr);
}

TEST(VSLImage, SurfacePaletteIsTheGreyRamp) {
    Image image(formatRGB, 4, 2, 8, VSL_IMAGE_OPTION_SURFACE);
    ASSERT_NE(vslGetImageDC(image.get()), nullptr);
    // Record row 1 of 2 is the surface's top row (the spare row is at the bottom).
    vslSetPixel(image.get(), 1, 1, 0x40);
    EXPECT_EQ(Platform::GetSurfacePixel(image->m_pSurface, 1, 0), 0x404040u);
}

TEST(VSLImage, Image32SharesA32BitSource) {
    Image source(formatRGB, 10, 8, 32);
    ImageTest::FillPattern(source.get(), 7);
    // Rectangles hold inclusive corners: columns 2 to 5 are 4 pixels and rows 3 to 5 are 3.
    const VSLIntRect region{2, 3, 5, 5};  // 4 x 3
    // Locals are destroyed in reverse order, so this record goes before the source whose pixels it
    // points into.
    Image shared(vslCreateImage32(source.get(), &region, 0));
    ASSERT_NE(shared.get(), nullptr);
    EXPECT_EQ(shared->m_nHeaderSize, 76u);
    EXPECT_EQ(shared->m_nWidth, 4);
    EXPECT_EQ(shared->m_nHeight, 3);
    EXPECT_EQ(shared->m_nOptions, 0u);
    // No pixels are copied: the pointer is source row 3 plus two 4-byte pixels. Writing through
    // the shared record therefore changes the source.
    EXPECT_EQ(shared->m_pPixels, vslImageRow(source.get(), 3) + 8);
    EXPECT_EQ(shared->m_ppRows[2], vslImageRow(source.get(), 5) + 8);
    EXPECT_EQ(vslGetPixel(shared.get(), 1, 1), vslGetPixel(source.get(), 3, 4));

    // A region wholly outside yields a record of size 0 by 0, not a null pointer, so callers have
    // to check the size too. Only corners in reverse order, such as 5 to 3, give null.
    const VSLIntRect outside{20, 20, 25, 25};
    Image empty(vslCreateImage32(source.get(), &outside, 0));
    ASSERT_NE(empty.get(), nullptr);
    EXPECT_EQ(empty->m_nWidth, 0);
    EXPECT_EQ(empty->m_nHeight, 0);

    const VSLIntRect negative{5, 5, 3, 6};
    EXPECT_EQ(vslCreateImage32(source.get(), &negative, 0), nullptr);
}

TEST(VSLImage, Image32ConvertsOtherDepths) {
    Image source(formatRGB | formatFlagPalette, 10, 8, 8);
    vslSetPixel(source.get(), 2, 3, 0x22);
    const VSLIntRect region{2, 3, 5, 5};
    Image converted(vslCreateImage32(source.get(), &region, 0));
    ASSERT_NE(converted.get(), nullptr);
    EXPECT_EQ(converted->m_nFormat, uint32_t{formatRGB});
    EXPECT_EQ(converted->m_nBitsPerPixel, 32u);
    EXPECT_EQ(converted->m_nWidth, 4);
    EXPECT_EQ(converted->m_nHeight, 3);
    // Index 0x22 goes through the grey ramp of the new source. Only the colour bits are compared,
    // which leaves the top byte open.
    EXPECT_EQ(vslGetPixel(converted.get(), 0, 0) & 0xFFFFFF, 0x222222u);

    // With the clipping flag on the source the result is ARGB, so that keyed pixels can be told
    // apart by their alpha.
    source->m_nFormat |= formatFlagClipping;
    Image keyed(vslCreateImage32(source.get(), &region, 0));
    ASSERT_NE(keyed.get(), nullptr);
    EXPECT_EQ(keyed->m_nFormat, uint32_t{formatARGB});

    // A model the conversion does not serve (the default model with RGB)
    // gives no record rather than an unconverted one.
    source->m_nFormat = formatDefaultRGBA;
    EXPECT_EQ(vslCreateImage32(source.get(), &region, 0), nullptr);
    source->m_nFormat = formatRGB | formatFlagPalette;

    // Sharing at any depth with option 0x10.
    Image shared(vslCreateImage32(source.get(), &region, VSL_IMAGE_OPTION_SHARE));
    ASSERT_NE(shared.get(), nullptr);
    EXPECT_EQ(shared->m_nBitsPerPixel, 8u);
    // At 8 bits per pixel the two-column offset is 2 bytes, against 8 for the 32-bit source.
    EXPECT_EQ(shared->m_pPixels, vslImageRow(source.get(), 3) + 2);
}

TEST(VSLImage, DuplicateCopiesPixelsPaletteAndFlip) {
    Image source(formatRGB | formatFlagPalette, 6, 4, 8);
    ImageTest::FillPattern(source.get(), 3);
    source->m_pPalette[7] = 0x00ABCDEF;
    // Flipping before the copy checks that the duplicate takes over the negative stride. Pixel
    // lists are read in row order, so they also show that the rows did not change places.
    vslFlipImage(source.get());
    Image copy(vslDuplicateImage(source.get(), 0));
    ASSERT_NE(copy.get(), nullptr);
    EXPECT_LT(copy->m_nStride, 0);
    EXPECT_EQ(copy->m_pPalette[7], 0x00ABCDEFu);
    EXPECT_EQ(ImageTest::Pixels(copy.get()), ImageTest::Pixels(source.get()));
}

TEST(VSLImage, Views) {
    Image source(formatRGB, 10, 6, 32);
    VSLImageInfo view{};
    // An area is x, y, width and height, unlike the corner rectangles above. Columns -2 to 2 are
    // cut to 0 to 2, which leaves a width of 3 starting at column 0.
    const VSLIntArea left{-2, 1, 5, 2};
    ASSERT_EQ(vslGetImageView(&view, source.get(), &left), 0);
    EXPECT_EQ(view.m_nHeaderSize, 48u);
    EXPECT_EQ(view.m_nWidth, 3);
    EXPECT_EQ(view.m_nHeight, 2);
    EXPECT_EQ(view.m_pPixels, vslImageRow(source.get(), 1));
    EXPECT_EQ(view.m_nSize, 2 * source->m_nStride);
    // Column 10 is one past the last, so nothing remains and the call returns 1, where
    // vslCreateImage32 hands out an empty record.
    const VSLIntArea right{10, 0, 4, 4};
    EXPECT_EQ(vslGetImageView(&view, source.get(), &right), 1);
    EXPECT_EQ(vslGetImageView(&view, nullptr, &left), 1);
    // Views can be neither referenced, released nor filled.
    ASSERT_EQ(vslGetImageView(&view, source.get(), &left), 0);
    EXPECT_EQ(vslAddRefImage(&view), 1);
    EXPECT_EQ(vslReleaseImage(&view), 1);
    EXPECT_EQ(vslFillImage(&view, 0), 1);

    // Depths below 8 truncate the column offset to whole bytes.
    Image bits(formatRGB, 32, 2, 1);
    // 13 / 8 is 1, so the view starts at byte 1 and its column 0 is source column 8, not 13.
    const VSLIntArea at13{13, 0, 4, 1};
    ASSERT_EQ(vslGetImageView(&view, bits.get(), &at13), 0);
    EXPECT_EQ(view.m_pPixels, bits->m_pPixels + 1);
}

TEST(VSLImage, SecondSideView) {
    Image image(formatRGB | formatFlagSideBySide, 10, 2, 32);
    VSLImageInfo view{};
    ASSERT_EQ(vslGetSecondSideView(image.get(), &view), 0);
    EXPECT_EQ(view.m_nHeaderSize, 48u);
    EXPECT_EQ(view.m_nWidth, 10);
    // The second half follows the first directly: 10 pixels of 4 bytes are 40, not rounded up to
    // 48.
    EXPECT_EQ(view.m_pPixels, image->m_pPixels + 40);
    Image single(formatRGB, 10, 2, 32);
    EXPECT_EQ(vslGetSecondSideView(single.get(), &view), 1);
    EXPECT_EQ(vslGetSecondSideView(nullptr, &view), 1);
}

// Extends the list node with a counter so that the callback can report without global state. The
// counter and the node must outlive the last release of the image they are attached to.
struct ReleaseNode : VSLImageReleaseNode {
    int* pCalls;
};

// Casts the node back to the type it was created as, so this callback may only be set on a
// ReleaseNode.
void CountRelease(VSLImageInfo*, VSLImageReleaseNode* pNode) {
    ++*static_cast<ReleaseNode*>(pNode)->pCalls;
}

TEST(VSLImage, ReferencesAndReleaseNotifications) {
    VSLImageInfo* pImage = vslCreateImage(formatRGB, 4, 4, 32, 0);
    ASSERT_NE(pImage, nullptr);
    int nFirst = 0, nSecond = 0;
    ReleaseNode second{};
    second.m_pfnRelease = CountRelease;
    second.pCalls = &nSecond;
    ReleaseNode first{};
    first.m_pfnRelease = CountRelease;
    first.pCalls = &nFirst;
    // Two linked nodes show that the last release walks the whole list. The order of the calls is
    // not checked.
    first.m_pNext = &second;
    pImage->m_pReleaseList = &first;
    EXPECT_EQ(vslAddRefImage(pImage), 0);
    EXPECT_EQ(vslAddRefImage(pImage), 0);
    // Two added references make the count 2, and three releases are needed: two bring it to 0
    // without a notification, and the third destroys the record.
    EXPECT_EQ(ReferenceCount(pImage), 2);
    EXPECT_EQ(vslReleaseImage(pImage), 0);
    EXPECT_EQ(vslReleaseImage(pImage), 0);
    EXPECT_EQ(nFirst + nSecond, 0);
    EXPECT_EQ(vslReleaseImage(pImage), 0);
    EXPECT_EQ(nFirst, 1);
    EXPECT_EQ(nSecond, 1);

    EXPECT_EQ(vslAddRefImage(nullptr), 1);
    EXPECT_EQ(vslReleaseImage(nullptr), 1);
    alignas(16) uint8_t buffer[sizeof(VSLImageInfo) + 16] = {};
    // An address 8 past a 16-byte boundary. The header size is set to the valid 76, so the
    // alignment alone is the reason for refusal.
    auto* pMisaligned = reinterpret_cast<VSLImageInfo*>(buffer + 8);
    pMisaligned->m_nHeaderSize = 76;
    EXPECT_EQ(vslAddRefImage(pMisaligned), 1);
}

TEST(VSLImage, ConcurrentReferencesDestroyOnce) {
    VSLImageInfo* pImage = vslCreateImage(formatRGB, 4, 4, 32, 0);
    int nCalls = 0;
    ReleaseNode node{};
    node.m_pfnRelease = CountRelease;
    node.pCalls = &nCalls;
    pImage->m_pReleaseList = &node;
    constexpr int kThreads = 4, kRounds = 1000;
    // Takes 4000 references up front, exactly as many as the threads give back, so the creator's
    // hold is still there after the joins.
    for (int i = 0; i < kThreads * kRounds; ++i) {
        vslAddRefImage(pImage);
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([pImage] {
            for (int i = 0; i < kRounds; ++i) {
                vslReleaseImage(pImage);
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    // A plain int is enough, because it is read only after the threads have been joined. A lost
    // decrement would leave the count above 0, and the release below would then not notify.
    EXPECT_EQ(nCalls, 0);
    vslReleaseImage(pImage);
    EXPECT_EQ(nCalls, 1);
}

TEST(VSLImage, FlipTwiceRestores) {
    Image image(formatRGB, 5, 4, 32);
    ImageTest::FillPattern(image.get(), 9);
    const uint8_t* pPixels = image->m_pPixels;
    const std::vector<uint32_t> before = ImageTest::Pixels(image.get());
    vslFlipImage(image.get());
    EXPECT_EQ(image->m_nStride, -32);
    // The size changes sign with the stride: 32 * (4 + 1) = 160 becomes -160. Code that uses
    // either as a byte count has to allow for that.
    EXPECT_EQ(image->m_nSize, -160);
    EXPECT_EQ(image->m_ppRows[0], pPixels + 3 * 32);
    // Row 0 is now the former row 3, whose first pixel has index 3*5 = 15 in the row-by-row list.
    EXPECT_EQ(vslGetPixel(image.get(), 0, 0), before[15]);
    vslFlipImage(image.get());
    EXPECT_EQ(image->m_pPixels, pPixels);
    EXPECT_EQ(image->m_nStride, 32);
    EXPECT_EQ(image->m_nSize, 160);
    EXPECT_EQ(image->m_ppRows[3], pPixels + 96);
    EXPECT_EQ(ImageTest::Pixels(image.get()), before);
}

TEST(VSLImage, FillEveryDepthOnEveryProcessorSet) {
    struct Case {
        uint32_t nBits;
        int32_t nWidth;
        uint32_t nValue, nExpected;
    } cases[] = {
        {8, 5, 0x12345678, 0x78},         {16, 3, 0x12345678, 0x5678},
        {24, 7, 0x12345678, 0x345678},    {32, 5, 0x12345678, 0x12345678},
        {32, 64, 0xCAFEBABE, 0xCAFEBABE},
    };
    for (const auto& set : ProcessorSets()) {
        ProcessorWord word(set.nWord);
        for (const Case& c : cases) {
            Image image(formatRGB, c.nWidth, 3, c.nBits);
            ASSERT_EQ(vslFillImage(image.get(), c.nValue), 0);
            for (uint32_t v : ImageTest::Pixels(image.get())) {
                ASSERT_EQ(v, c.nExpected) << set.pName << " " << c.nBits;
            }
            // The spare row stays as it was.
            EXPECT_EQ(vslImageRow(image.get(), 3)[0], 0) << set.pName << " " << c.nBits;
        }
        Image four(formatRGB, 4, 4, 4);
        // A fill needs at least 8 bits per pixel; a 4-bit record is refused although its pixels
        // can be set one by one.
        EXPECT_EQ(vslFillImage(four.get(), 1), 1);
    }
}

TEST(VSLImage, FillOfASharedRegionLeavesItsNeighbours) {
    struct Case {
        int32_t nSourceWidth;
        uint32_t nBits;
        VSLIntRect region;
        uint32_t nOptions;
        int nPixels;
    } cases[] = {
        {16, 32, {4, 1, 7, 2}, 0, 8},  // 16-byte aligned, 4 pixels of 16
        {8, 32, {0, 0, 4, 2}, 0, 15},  // 5 of 8: the padded row would be the stride
        {32, 8, {3, 1, 7, 1}, VSL_IMAGE_OPTION_SHARE, 5},
        {32, 16, {0, 0, 2, 0}, VSL_IMAGE_OPTION_SHARE, 3},
    };
    for (const auto& set : ProcessorSets()) {
        ProcessorWord word(set.nWord);
        for (const Case& c : cases) {
            // A new source is all zero, so the non-zero pixels counted below are exactly those the
            // fill has touched, inside the region or beyond it.
            Image source(formatRGB, c.nSourceWidth, 4, c.nBits);
            Image shared(vslCreateImage32(source.get(), &c.region, c.nOptions));
            ASSERT_NE(shared.get(), nullptr);
            ASSERT_EQ(vslFillImage(shared.get(), 0xFFFFFFFF), 0);
            int nSet = 0;
            for (uint32_t v : ImageTest::Pixels(source.get())) {
                nSet += v != 0;
            }
            EXPECT_EQ(nSet, c.nPixels) << set.pName << " " << c.nBits << " " << c.nSourceWidth;
        }
    }
}

TEST(VSLImage, PixelAccessAtEveryDepth) {
    Image one(formatRGB, 16, 2, 1);
    EXPECT_EQ(vslSetPixel(one.get(), 0, 0, 1), 0);
    // The leftmost pixel sits in the highest bit: column 0 sets 0x80 and column 9 sets bit 6 of
    // byte 1, which is 0x40. Of the value 3 only the lowest bit is kept.
    EXPECT_EQ(one->m_pPixels[0], 0x80);
    EXPECT_EQ(vslSetPixel(one.get(), 9, 0, 3), 0);
    EXPECT_EQ(one->m_pPixels[1], 0x40);
    EXPECT_EQ(vslGetPixel(one.get(), 9, 0), 1u);
    EXPECT_EQ(vslSetPixel(one.get(), 0, 0, 0), 0);
    EXPECT_EQ(one->m_pPixels[0], 0);

    Image four(formatRGB, 4, 2, 4);
    vslSetPixel(four.get(), 0, 0, 0xA);
    vslSetPixel(four.get(), 1, 0, 0x5);
    // The left pixel takes the high half of the byte, so 0xA followed by 0x5 reads 0xA5.
    EXPECT_EQ(four->m_pPixels[0], 0xA5);
    EXPECT_EQ(vslGetPixel(four.get(), 1, 0), 5u);

    Image sixteen(formatRGB, 2, 2, 16);
    vslSetPixel(sixteen.get(), 1, 1, 0x12345);
    EXPECT_EQ(vslGetPixel(sixteen.get(), 1, 1), 0x2345u);
    Image twentyFour(formatRGB, 2, 2, 24);
    vslSetPixel(twentyFour.get(), 1, 0, 0xFF123456);
    // Pixel 1 starts at byte 3 with the low byte first; the top byte 0xFF has no place at 24 bits
    // and is dropped.
    EXPECT_EQ(twentyFour->m_pPixels[3], 0x56);
    EXPECT_EQ(twentyFour->m_pPixels[5], 0x12);
    EXPECT_EQ(vslGetPixel(twentyFour.get(), 1, 0), 0x123456u);

    Image image(formatRGB, 3, 3, 32);
    // Reading outside gives 0, which is also a valid pixel value, so only the return code of
    // vslSetPixel tells an outside position apart.
    EXPECT_EQ(vslGetPixel(image.get(), -1, 0), 0u);
    EXPECT_EQ(vslSetPixel(image.get(), 3, 0, 1), 1);
    EXPECT_EQ(vslSetPixel(image.get(), 0, -1, 1), 1);
    // A 2-bit record can be created, but pixel access does not serve that depth.
    Image two(formatRGB, 3, 3, 2);
    EXPECT_EQ(vslSetPixel(two.get(), 0, 0, 1), 1);
    EXPECT_EQ(vslGetPixel(two.get(), 0, 0), 0u);
}

TEST(VSLImage, ClipBlitRect) {
    VSLIntArea result{};
    const VSLIntSize size{100, 50};
    // Whole source without clip.
    ASSERT_NE(vslClipBlitRect(&result, nullptr, nullptr, nullptr, &size), nullptr);
    EXPECT_EQ(result.w, 100);
    EXPECT_EQ(result.h, 50);
    // With neither a source rectangle nor a size there is nothing to measure, and the result is
    // null.
    EXPECT_EQ(vslClipBlitRect(&result, nullptr, nullptr, nullptr, nullptr), nullptr);
    // A source rectangle limited by the size and moved in from negative edges.
    const VSLIntRect source{-5, 10, 119, 59};
    ASSERT_NE(vslClipBlitRect(&result, nullptr, &source, nullptr, &size), nullptr);
    EXPECT_EQ(result.x, 0);
    EXPECT_EQ(result.y, 10);
    EXPECT_EQ(result.w, 100);
    EXPECT_EQ(result.h, 40);
    // Against a clip: the destination point at (-3, 45), the clip (0, 0)-(89, 59).
    const VSLIntRect clip{0, 0, 89, 59};
    const VSLIntPoint dest{-3, 45};
    ASSERT_NE(vslClipBlitRect(&result, &clip, nullptr, &dest, &size), nullptr);
    EXPECT_EQ(result.x, 3);
    EXPECT_EQ(result.y, 0);
    EXPECT_EQ(result.w, 90);  // last column 96 -> 89: width 93, then 3 off the left
    // Rows 45 to 94 of the destination end at the clip's last row 59, which leaves 15.
    EXPECT_EQ(result.h, 15);
    // The destination point is only read; the 3 columns cut on the left show up in result.x alone.
    EXPECT_EQ(dest.x, -3);
    const VSLIntPoint away{200, 0};
    EXPECT_EQ(vslClipBlitRect(&result, &clip, nullptr, &away, &size), nullptr);
}

// A 32-bit drawing surface with its own bitmap, whose pixels the blit tests read back. It owns
// both handles, and the tests use one local object for each target.
class SurfaceTarget {
public:
    SurfaceTarget(int32_t nWidth, int32_t nHeight) {
        m_pSurface = Platform::CreateMemorySurface();
        // The height goes in negated, whereas the surface behind an image record reports a
        // positive height for its bottom-up rows.
        Platform::SurfaceBitmapHeader header{nWidth, -nHeight, 32, 0};
        void* pBits = nullptr;
        m_pBitmap = Platform::CreateSurfaceBitmap(header, &pBits);
        Platform::SelectSurfaceBitmap(m_pSurface, m_pBitmap);
    }
    ~SurfaceTarget() {
        // The surface goes first, because the bitmap is still selected into it.
        Platform::DeleteMemorySurface(m_pSurface);
        Platform::DeleteSurfaceBitmap(m_pBitmap);
    }
    Platform::MemorySurface* get() const { return m_pSurface; }
    uint32_t Pixel(int32_t x, int32_t y) const {
        return Platform::GetSurfacePixel(m_pSurface, x, y);
    }

private:
    Platform::MemorySurface* m_pSurface;
    Platform::SurfaceBitmap* m_pBitmap;
};

TEST(VSLImage, BlitShowsPositiveStridesBottomUp) {
    for (uint32_t nOptions : {0u, uint32_t{VSL_IMAGE_OPTION_SURFACE}}) {
        Image image(formatRGB, 3, 2, 32, nOptions);
        vslSetPixel(image.get(), 0, 0, 0x111111);
        vslSetPixel(image.get(), 2, 1, 0x222222);
        SurfaceTarget target(8, 8);
        ASSERT_EQ(vslBlitImage(target.get(), image.get(), 1, 1, nullptr, nullptr), 0);
        // Row 0 at the bottom.
        EXPECT_EQ(target.Pixel(1, 2), 0x111111u) << nOptions;
        EXPECT_EQ(target.Pixel(3, 1), 0x222222u) << nOptions;
        // A flipped record shows row 0 at the top.
        vslFlipImage(image.get());
        if (nOptions == 0) {
            SurfaceTarget flipped(8, 8);
            ASSERT_EQ(vslBlitImage(flipped.get(), image.get(), 0, 0, nullptr, nullptr), 0);
            // Flipping renumbers the rows and also reverses the direction they are shown in, so
            // the picture stays the same: 0x111111 is now in row 1 and still appears on the lower
            // line.
            EXPECT_EQ(flipped.Pixel(0, 1), 0x111111u);
            EXPECT_EQ(flipped.Pixel(2, 0), 0x222222u);
        }
    }
}

TEST(VSLImage, BlitStretchesASurfaceBackedRecord) {
    Image image(formatRGB, 2, 2, 32, VSL_IMAGE_OPTION_SURFACE);
    ASSERT_NE(vslGetImageDC(image.get()), nullptr);
    vslSetPixel(image.get(), 0, 1, 0x0000AA);  // shown top left
    SurfaceTarget target(8, 8);
    const VSLIntSize same{2, 2};
    ASSERT_EQ(vslBlitImage(target.get(), image.get(), 0, 0, &same, nullptr), 0);
    EXPECT_EQ(target.Pixel(0, 0), 0x0000AAu);
    EXPECT_EQ(target.Pixel(1, 1), 0u);
    const VSLIntSize twice{4, 4};
    ASSERT_EQ(vslBlitImage(target.get(), image.get(), 4, 4, &twice, nullptr), 0);
    EXPECT_EQ(target.Pixel(5, 5), 0x0000AAu);
    EXPECT_EQ(target.Pixel(6, 5), 0u);
    EXPECT_EQ(vslBlitImage(nullptr, image.get(), 0, 0, nullptr, nullptr), 1);
}

// The device context of a surface-backed record of every depth is a drawing
// target: 16 bits keep the top five bits of each channel, 8 bits take the
// nearest entry of the record's table (the grey ramp of a new record), or
// the source's index when the source has the same depth and table. Both
// records show row 0 at the bottom.
TEST(VSLImage, BlitDrawsIntoSixteenAndEightBitRecords) {
    Image source(formatRGB, 3, 2, 32);
    vslSetPixel(source.get(), 0, 0, 0xFF0000);
    vslSetPixel(source.get(), 1, 0, 0x00FF00);
    vslSetPixel(source.get(), 2, 1, 0x808080);
    struct Case {
        uint32_t nBits;
        uint32_t red, green, grey;
    };
    // At 16 bits 0x80 becomes 128 >> 3 = 16. At 8 bits the grey nearest to a pure primary is 255 /
    // 3 = 85, where the sum of squared channel differences is smallest.
    const Case cases[] = {{16, 31u << 10, 31u << 5, (16u << 10) | (16u << 5) | 16u},
                          {8, 85, 85, 128},
                          {24, 0xFF0000, 0x00FF00, 0x808080}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.nBits);
        Image target(formatRGB, 4, 4, c.nBits, VSL_IMAGE_OPTION_SURFACE);
        ASSERT_NE(vslGetImageDC(target.get()), nullptr);
        ASSERT_EQ(vslBlitImage(vslGetImageDC(target.get()), source.get(), 1, 1, nullptr, nullptr),
                  0);
        // Shown rows 1 and 2 hold the source's rows 1 and 0; shown row s is
        // the target's row 3 - s (its spare row is shown below its row 0).
        EXPECT_EQ(vslGetPixel(target.get(), 1, 1), c.red);
        EXPECT_EQ(vslGetPixel(target.get(), 2, 1), c.green);
        // The source pixel in column 2, row 1 is drawn in column 1 + 2 = 3 on shown row 1, which
        // is target row 3 - 1 = 2.
        EXPECT_EQ(vslGetPixel(target.get(), 3, 2), c.grey);
        EXPECT_EQ(vslGetPixel(target.get(), 0, 0), 0u);
        EXPECT_EQ(vslGetPixel(target.get(), 3, 1), 0u);
        EXPECT_EQ(vslGetPixel(target.get(), 1, 3), 0u);
    }
    // 8 bits to 8 bits through two device contexts: the indices themselves.
    Image from(formatRGB, 2, 2, 8, VSL_IMAGE_OPTION_SURFACE),
        to(formatRGB, 2, 2, 8, VSL_IMAGE_OPTION_SURFACE);
    // The two records have equal tables, so indices have to pass unchanged. Two different values
    // in different rows also reveal swapped rows or columns.
    vslSetPixel(from.get(), 1, 0, 200);
    vslSetPixel(from.get(), 0, 1, 7);
    ASSERT_EQ(vslBlitImage(vslGetImageDC(to.get()), from.get(), 0, 0, nullptr, nullptr), 0);
    EXPECT_EQ(vslGetPixel(to.get(), 1, 0), 200u);
    EXPECT_EQ(vslGetPixel(to.get(), 0, 1), 7u);
    EXPECT_EQ(vslGetPixel(to.get(), 0, 0), 0u);
}

TEST(VSLImage, BlitStretchesAndTakesSourceRectangles) {
    Image image(formatRGB, 4, 4, 8);
    image->m_pPalette[9] = 0x0000FF;
    // Source rectangles count rows as shown: record row 2 of 4 is shown as row 1.
    vslSetPixel(image.get(), 1, 2, 9);
    SurfaceTarget target(16, 16);
    const VSLIntRect source{1, 1, 1, 1};
    const VSLIntSize size{3, 2};
    ASSERT_EQ(vslBlitImage(target.get(), image.get(), 5, 6, &size, &source), 0);
    for (int y = 6; y < 8; ++y) {
        for (int x = 5; x < 8; ++x) {
            EXPECT_EQ(target.Pixel(x, y), 0x0000FFu) << x << "," << y;
        }
    }
    EXPECT_EQ(target.Pixel(8, 6), 0u);
    // Corners 2 to 1 give a width of 0. The blit returns 0 for it, so an empty source counts as
    // done and not as a failure.
    const VSLIntRect empty{2, 2, 1, 1};
    EXPECT_EQ(vslBlitImage(target.get(), image.get(), 0, 0, nullptr, &empty), 0);
    // A target without a bitmap fails.
    Platform::MemorySurface* pBare = Platform::CreateMemorySurface();
    EXPECT_EQ(vslBlitImage(pBare, image.get(), 0, 0, nullptr, nullptr), 1);
    Platform::DeleteMemorySurface(pBare);
}

}  // namespace
