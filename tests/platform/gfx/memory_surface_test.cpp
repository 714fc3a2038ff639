#include "platform/gfx/memory_surface.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace {

using namespace Platform;

// A surface with a selected bitmap, both deleted at the end.
class Surface {
public:
    Surface(int32_t nWidth, int32_t nHeight, uint16_t nBits) {
        m_pSurface = CreateMemorySurface();
        m_pBitmap = CreateSurfaceBitmap(SurfaceBitmapHeader{nWidth, nHeight, nBits, 0}, &m_pBits);
        SelectSurfaceBitmap(m_pSurface, m_pBitmap);
    }
    ~Surface() {
        DeleteMemorySurface(m_pSurface);
        DeleteSurfaceBitmap(m_pBitmap);
    }
    MemorySurface* get() const { return m_pSurface; }
    uint8_t* Bits() const { return static_cast<uint8_t*>(m_pBits); }

private:
    MemorySurface* m_pSurface = nullptr;
    SurfaceBitmap* m_pBitmap = nullptr;
    void* m_pBits = nullptr;
};

TEST(MemorySurface, BitmapsAreZeroedAndPaddedToFourBytes) {
    void* pBits = nullptr;
    SurfaceBitmap* pBitmap = CreateSurfaceBitmap(SurfaceBitmapHeader{3, 2, 24, 0}, &pBits);
    ASSERT_NE(pBitmap, nullptr);
    const SurfaceBitmapHeader header = GetSurfaceBitmapHeader(pBitmap);
    EXPECT_EQ(header.nImageSize, 24u);  // 9 bytes a row padded to 12
    for (int i = 0; i < 24; ++i) {
        EXPECT_EQ(static_cast<uint8_t*>(pBits)[i], 0);
    }
    EXPECT_EQ(GetSurfaceBitmapBits(pBitmap), pBits);
    DeleteSurfaceBitmap(pBitmap);
    EXPECT_EQ(CreateSurfaceBitmap(SurfaceBitmapHeader{3, 2, 2, 0}, &pBits), nullptr);
    EXPECT_EQ(pBits, nullptr);
    EXPECT_EQ(CreateSurfaceBitmap(SurfaceBitmapHeader{0, 2, 32, 0}, &pBits), nullptr);
    EXPECT_EQ(CreateSurfaceBitmap(SurfaceBitmapHeader{3, 2, 32, 4}, &pBits), nullptr);
    EXPECT_EQ(CreateSurfaceBitmap(SurfaceBitmapHeader{1 << 20, 1 << 12, 32, 0}, &pBits), nullptr);
}

TEST(MemorySurface, RowOrderFollowsTheHeightsSign) {
    Surface bottomUp(2, 2, 32), topDown(2, -2, 32);
    const uint32_t v = 0x00ABCDEF;
    std::memcpy(bottomUp.Bits(), &v, 4);  // first memory row
    std::memcpy(topDown.Bits(), &v, 4);
    EXPECT_EQ(GetSurfacePixel(bottomUp.get(), 0, 1), v);
    EXPECT_EQ(GetSurfacePixel(topDown.get(), 0, 0), v);
    EXPECT_EQ(GetSurfacePixel(topDown.get(), 5, 0), 0u);
}

TEST(MemorySurface, CopiesConvertEveryDepth) {
    // 1, 4, 8 bits through the colour table; 16 bits as x1R5G5B5.
    Surface one(8, -1, 1), four(2, -1, 4), eight(1, -1, 8), sixteen(1, -1, 16);
    const uint32_t colors[2] = {0x000000, 0x00FF8000};
    EXPECT_EQ(SetSurfaceColorTable(one.get(), 0, 2, colors), 2u);
    EXPECT_EQ(SetSurfaceColorTable(four.get(), 0, 2, colors), 2u);
    EXPECT_EQ(SetSurfaceColorTable(eight.get(), 0, 2, colors), 2u);
    EXPECT_EQ(SetSurfaceColorTable(sixteen.get(), 0, 2, colors), 0u);
    one.Bits()[0] = 0x40;   // pixel 1
    four.Bits()[0] = 0x01;  // pixel 1
    eight.Bits()[0] = 0x01;
    sixteen.Bits()[0] = 0x1F;  // blue 31
    Surface target(4, -4, 32);
    ASSERT_TRUE(CopySurfaceArea(target.get(), 0, 0, 2, 1, one.get(), 0, 0));
    EXPECT_EQ(GetSurfacePixel(target.get(), 1, 0), 0xFF8000u);
    EXPECT_EQ(GetSurfacePixel(target.get(), 0, 0), 0u);
    ASSERT_TRUE(CopySurfaceArea(target.get(), 0, 1, 2, 1, four.get(), 0, 0));
    EXPECT_EQ(GetSurfacePixel(target.get(), 1, 1), 0xFF8000u);
    ASSERT_TRUE(CopySurfaceArea(target.get(), 0, 2, 1, 1, eight.get(), 0, 0));
    EXPECT_EQ(GetSurfacePixel(target.get(), 0, 2), 0xFF8000u);
    ASSERT_TRUE(CopySurfaceArea(target.get(), 0, 3, 1, 1, sixteen.get(), 0, 0));
    EXPECT_EQ(GetSurfacePixel(target.get(), 0, 3), 0x0000FFu);
    // A 24-bit target.
    Surface target24(2, 2, 24);
    ASSERT_TRUE(CopySurfaceArea(target24.get(), 1, 1, 1, 1, eight.get(), 0, 0));
    EXPECT_EQ(GetSurfacePixel(target24.get(), 1, 1), 0xFF8000u);
}

// Drawing into 16-bit targets keeps the top five bits of each channel; into
// palette targets (8, 4 and 1 bits) the index of the nearest colour of the
// target's table.
TEST(MemorySurface, DrawsIntoSixteenBitAndPaletteTargets) {
    Surface source(4, -1, 32);
    const uint32_t colours[4] = {0x00FF8040, 0x00000000, 0x00F8F8F8, 0x00123456};
    std::memcpy(source.Bits(), colours, sizeof colours);

    Surface sixteen(4, -1, 16);
    ASSERT_TRUE(CopySurfaceArea(sixteen.get(), 0, 0, 4, 1, source.get(), 0, 0));
    const uint8_t* p = sixteen.Bits();
    auto word = [&](int x) { return uint32_t(p[2 * x] | (p[2 * x + 1] << 8)); };
    EXPECT_EQ(word(0), (31u << 10) | (16u << 5) | 8u);  // FF 80 40
    EXPECT_EQ(word(1), 0u);
    EXPECT_EQ(word(2), 0x7FFFu);                       // F8 in every channel
    EXPECT_EQ(word(3), (2u << 10) | (6u << 5) | 10u);  // 12 34 56
    // Read back: the five bits widened.
    EXPECT_EQ(GetSurfacePixel(sixteen.get(), 0, 0), 0xFF8442u);
    EXPECT_EQ(GetSurfacePixel(sixteen.get(), 2, 0), 0xFFFFFFu);

    Surface eight(4, 1, 8);  // bottom-up: the one row either way
    const uint32_t table[4] = {0x000000, 0xFF8040, 0xFFFFFF, 0x103050};
    ASSERT_EQ(SetSurfaceColorTable(eight.get(), 0, 4, table), 4u);
    ASSERT_TRUE(CopySurfaceArea(eight.get(), 0, 0, 4, 1, source.get(), 0, 0));
    EXPECT_EQ(eight.Bits()[0], 1);  // exact
    EXPECT_EQ(eight.Bits()[1], 0);  // black, the first of the two blacks
    EXPECT_EQ(eight.Bits()[2], 2);  // nearest: white
    EXPECT_EQ(eight.Bits()[3], 3);  // nearest: 103050
    EXPECT_EQ(GetSurfacePixel(eight.get(), 0, 0), 0xFF8040u);

    // 4 and 1 bits keep the neighbours' bits.
    Surface four(3, -1, 4), one(10, -1, 1);
    ASSERT_EQ(SetSurfaceColorTable(four.get(), 0, 4, table), 4u);
    ASSERT_EQ(SetSurfaceColorTable(one.get(), 0, 2, table + 1), 2u);  // FF8040, FFFFFF
    four.Bits()[1] = 0x0F;
    ASSERT_TRUE(CopySurfaceArea(four.get(), 0, 0, 2, 1, source.get(), 2, 0));
    EXPECT_EQ(four.Bits()[0], 0x23);
    EXPECT_EQ(four.Bits()[1], 0x0F);
    one.Bits()[1] = 0xFF;
    ASSERT_TRUE(CopySurfaceArea(one.get(), 6, 0, 3, 1, source.get(), 0, 0));
    EXPECT_EQ(one.Bits()[0], 0x00);  // pixel 6 FF8040 is entry 0; pixel 7 black too
    EXPECT_EQ(one.Bits()[1], 0xFF);  // pixel 8: F8F8F8 is entry 1

    // A palette source of the same depth and table keeps its indices, even
    // where the table holds a colour twice.
    Surface twins(2, -1, 8), copy(2, -1, 8);
    const uint32_t twice[3] = {0x000000, 0x00AA00, 0x00AA00};
    ASSERT_EQ(SetSurfaceColorTable(twins.get(), 0, 3, twice), 3u);
    ASSERT_EQ(SetSurfaceColorTable(copy.get(), 0, 3, twice), 3u);
    twins.Bits()[0] = 2;
    twins.Bits()[1] = 1;
    ASSERT_TRUE(CopySurfaceArea(copy.get(), 0, 0, 2, 1, twins.get(), 0, 0));
    EXPECT_EQ(copy.Bits()[0], 2);
    EXPECT_EQ(copy.Bits()[1], 1);
    // With another table the colours are matched again (the first AA00).
    Surface other(2, -1, 8);
    ASSERT_EQ(SetSurfaceColorTable(other.get(), 0, 3, twice), 3u);
    const uint32_t changed = 0x010101;
    ASSERT_EQ(SetSurfaceColorTable(other.get(), 0, 1, &changed), 1u);
    ASSERT_TRUE(CopySurfaceArea(other.get(), 0, 0, 2, 1, twins.get(), 0, 0));
    EXPECT_EQ(other.Bits()[0], 1);
    EXPECT_EQ(other.Bits()[1], 1);
}

TEST(MemorySurface, StretchAndClip) {
    Surface source(2, -2, 32), target(6, -6, 32);
    const uint32_t px[4] = {1, 2, 3, 4};
    std::memcpy(source.Bits(), px, 8);
    std::memcpy(source.Bits() + 8, px + 2, 8);
    ASSERT_TRUE(StretchSurfaceArea(target.get(), 1, 1, 4, 4, source.get(), 0, 0, 2, 2));
    EXPECT_EQ(GetSurfacePixel(target.get(), 1, 1), 1u);
    EXPECT_EQ(GetSurfacePixel(target.get(), 2, 2), 1u);
    EXPECT_EQ(GetSurfacePixel(target.get(), 3, 2), 2u);
    EXPECT_EQ(GetSurfacePixel(target.get(), 4, 4), 4u);
    EXPECT_EQ(GetSurfacePixel(target.get(), 5, 5), 0u);
    // Partly outside both: the rest is drawn.
    ASSERT_TRUE(CopySurfaceArea(target.get(), 5, 5, 3, 3, source.get(), -1, -1));
    EXPECT_EQ(GetSurfacePixel(target.get(), 5, 5), 0u);  // source (-1, -1) is outside
    ASSERT_TRUE(CopySurfaceArea(target.get(), -1, -1, 2, 2, source.get(), 0, 0));
    EXPECT_EQ(GetSurfacePixel(target.get(), 0, 0), 4u);
    EXPECT_FALSE(CopySurfaceArea(target.get(), 0, 0, 0, 1, source.get(), 0, 0));
    MemorySurface* pBare = CreateMemorySurface();
    EXPECT_FALSE(CopySurfaceArea(target.get(), 0, 0, 1, 1, pBare, 0, 0));
    EXPECT_EQ(GetSurfaceBitmap(pBare), nullptr);
    DeleteMemorySurface(pBare);
}

TEST(MemorySurface, StretchBitsCountsBottomUpRowsFromTheBottom) {
    // A bottom-up 1 x 3 picture: memory rows 0, 1, 2 are shown rows 2, 1, 0.
    const uint32_t bits[3] = {0x10, 0x20, 0x30};
    const SurfaceBitmapHeader header{1, 3, 32, 0};
    Surface target(1, -3, 32);
    // Source y 0 with height 1 is the bottom row (memory row 0).
    EXPECT_EQ(StretchBitsToSurface(target.get(), 0, 0, 1, 1, 0, 0, 1, 1, bits, header, nullptr, 0),
              1);
    EXPECT_EQ(GetSurfacePixel(target.get(), 0, 0), 0x10u);
    EXPECT_EQ(StretchBitsToSurface(target.get(), 0, 0, 1, 3, 0, 0, 1, 3, bits, header, nullptr, 0),
              3);
    EXPECT_EQ(GetSurfacePixel(target.get(), 0, 0), 0x30u);
    EXPECT_EQ(GetSurfacePixel(target.get(), 0, 2), 0x10u);
    const SurfaceBitmapHeader bad{1, 3, 3, 0};
    EXPECT_EQ(StretchBitsToSurface(target.get(), 0, 0, 1, 1, 0, 0, 1, 1, bits, bad, nullptr, 0),
              kSurfaceError);
}

}  // namespace
