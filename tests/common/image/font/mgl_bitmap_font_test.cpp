/*
 * Builds bitmap font files in memory, loads them with the bitmap font loader and checks the face,
 * the metrics and the pixels it answers with. A face must be chosen with SetStyle, or a font made
 * with CreateInstance, before GetMetrics is asked for a glyph; a result of 0 means success and 1
 * failure. The Bits helper asks twice, for the size and then for the pixels. Glyph data is read
 * from the file's body page by page, so several tests place glyphs at chosen offsets. The last
 * test writes a file from a system font and reads it back.
 */
#include "common/image/font/mgl_bitmap_font.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "common/image/font/mgl_bitmap_font_writer.h"
#include "common/system/s_test_memory_file.h"
#include "font/bitmap_font_bytes.h"
#include "font/font_test_tables.h"

using namespace MirelGL;
using namespace BitmapFontTest;

namespace {

Face MakeFace(int32_t size, std::vector<Glyph> glyphs) {
    // Value initialisation keeps bpp at 8 and leaves countOverride at its default, so the record
    // states the real number of glyphs.
    Face f{};
    f.size = size;
    // In the order of the metrics field; size 16 gives ascent 12, descent 4 and height 16, the
    // numbers the tests expect.
    int32_t m[10] = {5, size * 3 / 4, size / 4, 1, 0, size, 0, 0, 0, 0};
    std::copy(std::begin(m), std::end(m), f.metrics);
    f.glyphs = std::move(glyphs);
    return f;
}

// The pixel at index i is seed + 13 * i modulo 256, so different seeds tell glyphs apart. The
// offset does not enter the pixels, and a glyph takes 20 + side * side bytes of the body.
Glyph Square(uint32_t code, uint32_t offset, int32_t side, uint8_t seed = 0) {
    Glyph g{code, offset, side, 1, 2, side, side, {}};
    for (int32_t i = 0; i < side * side; ++i) {
        g.bits.push_back(static_cast<uint8_t>(seed + i * 13));
    }
    return g;
}

// The loader is returned even when Load fails, so that tests can look at what a refused file
// leaves. The file is passed with new and is not deleted here.
std::unique_ptr<MGLBitmapFontLoader> Loaded(const ByteVector& bytes, int* pResult = nullptr) {
    auto p = std::make_unique<MGLBitmapFontLoader>();
    const int r = p->Load(new s_test::MemoryFile(bytes));
    if (pResult != nullptr) {
        *pResult = r;
    }
    return p;
}

MGLFontStyle Style(int32_t size) {
    MGLFontStyle s;
    s.nSize = size;
    s.strFace = u"Pixel";
    return s;
}

std::vector<uint8_t> Bits(MGLFontObject& font, uint32_t code, MGLGlyphMetrics& m, int* pResult) {
    *pResult = font.GetMetrics(nullptr, 0, &m, code);
    // The output has one byte per pixel. The clamp keeps a negative product from turning into a
    // huge size.
    std::vector<uint8_t> bits(static_cast<size_t>(std::max(0, m.widthGlyph * m.heightGlyph)));
    if (*pResult == 0) {
        *pResult = font.GetMetrics(bits.data(), static_cast<uint32_t>(bits.size()), &m, code);
    }
    return bits;
}

}  // namespace

TEST(MGLBitmapFontLoader, NearestFaceBySizeRatio) {
    struct Case {
        std::vector<int32_t> faces;
        int32_t style;
        int32_t picked;
    };
    // The larger size over the smaller decides, not the difference: for 20, 24 / 20 = 1.2 beats 20
    // / 16 = 1.25, though both are 4 away; 27 / 20 = 1.35 loses to 16.
    const Case cases[] = {
        {{16, 24}, 20, 24}, {{16, 27}, 20, 16},
        {{16, 24}, 16, 16}, {{0, -5, 12}, 100, 12},  // sizes of 0 or less are skipped
        {{24, 24}, 30, 24},
    };
    for (const Case& c : cases) {
        std::vector<Face> faces;
        for (int32_t s : c.faces) {
            faces.push_back(MakeFace(s, {}));
        }
        int r = 0;
        auto loader = Loaded(FontFile(faces), &r);
        ASSERT_EQ(r, 0);
        const MGLBitmapFontLoader::Face* p = loader->NearestFace(c.style);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->nSize, c.picked) << c.style;
    }
    auto none = Loaded(FontFile({MakeFace(0, {})}));
    MGLFontStyle s = Style(12);
    EXPECT_EQ(none->SetStyle(&s), 1);
}

TEST(MGLBitmapFontLoader, EqualSizesGiveTheFilesGlyphs) {
    const Glyph a = Square('A', 0, 5, 7);
    auto loader = Loaded(FontFile({MakeFace(16, {a, Square(0x3042, 100, 3)})}));
    MGLFontStyle s = Style(16);
    std::unique_ptr<MGLFontObject> font(loader->CreateInstance(&s));
    MGLGlyphMetrics m{};
    int r = 1;
    const std::vector<uint8_t> bits = Bits(*font, 'A', m, &r);
    ASSERT_EQ(r, 0);
    EXPECT_EQ(bits, a.bits);
    EXPECT_EQ(m.reserved, 5);
    EXPECT_EQ(m.ascent, 12);
    EXPECT_EQ(m.descent, 4);
    EXPECT_EQ(m.externalLeading, 1);
    EXPECT_EQ(m.height, 16);
    EXPECT_EQ(m.advance, 5);
    EXPECT_EQ(m.xGlyph, 1);
    EXPECT_EQ(m.yGlyph, 2);
    // A code's low 16 bits index the table; missing codes fail.
    EXPECT_EQ(font->GetMetrics(nullptr, 0, &m, 0x10000 + 'A'), 0);
    EXPECT_EQ(font->GetMetrics(nullptr, 0, &m, 'B'), 1);
    EXPECT_EQ(font->GetMetrics(nullptr, 0, &m, 0xFFFF), 1);
}

TEST(MGLBitmapFontLoader, GlyphHeadersMustLieInOnePage) {
    // Pages are 65536 bytes and a glyph header 20. The header of a ends exactly at the page end,
    // 65516 + 20 = 65536, and its bitmap starts in the next page; b has only 16 bytes left in its
    // page; c ends on the edge as a does, in a later page.
    ByteVector file =
        FontFile({MakeFace(16, {Square('a', 65516, 2), Square('b', 2 * 65536 + 65520, 2),
                                Square('c', 3 * 65536 + 65516, 2)})});
    auto loader = Loaded(file);
    MGLFontStyle s = Style(16);
    ASSERT_EQ(loader->SetStyle(&s), 0);
    MGLGlyphMetrics m{};
    int r = 1;
    EXPECT_EQ(Bits(*loader, 'a', m, &r), Square('a', 0, 2).bits);  // crosses into page 1
    EXPECT_EQ(r, 0);
    EXPECT_EQ(loader->GetMetrics(nullptr, 0, &m, 'b'), 1);
    EXPECT_EQ(loader->GetMetrics(nullptr, 0, &m, 'c'), 0);
}

TEST(MGLBitmapFontLoader, TheLeastRecentlyUsedPageIsRefilled) {
    // Each glyph starts a page of its own, so a page fill can be told from a cached read by the
    // counter.
    auto loader = Loaded(FontFile(
        {MakeFace(16, {Square('a', 0, 2), Square('b', 65536, 2), Square('c', 131072, 2)})}));
    loader->SetCacheLimit(2);
    MGLFontStyle s = Style(16);
    ASSERT_EQ(loader->SetStyle(&s), 0);
    MGLGlyphMetrics m{};
    std::vector<uint8_t> bits(4);
    for (uint32_t code : {'a', 'b', 'a'}) {
        ASSERT_EQ(loader->GetMetrics(bits.data(), 4, &m, code), 0);
    }
    EXPECT_EQ(loader->GetPageFillCount(), 2u);
    ASSERT_EQ(loader->GetMetrics(bits.data(), 4, &m, 'c'), 0);  // replaces b's page
    EXPECT_EQ(loader->GetCachedPageCount(), 2u);
    EXPECT_EQ(loader->GetPageFillCount(), 3u);
    ASSERT_EQ(loader->GetMetrics(bits.data(), 4, &m, 'a'), 0);  // still cached
    EXPECT_EQ(loader->GetPageFillCount(), 3u);
    ASSERT_EQ(loader->GetMetrics(bits.data(), 4, &m, 'b'), 0);  // read again
    EXPECT_EQ(loader->GetPageFillCount(), 4u);
    EXPECT_EQ(bits, Square('b', 0, 2).bits);
}

TEST(MGLBitmapFontLoader, ReferenceFontsOutliveTheirLoader) {
    // Declared first, so it is destroyed last, after the fonts that may use the global tables.
    FontTest::Tables tables;
    auto loader = Loaded(FontFile({MakeFace(16, {Square('a', 0, 2)})}));
    MGLFontStyle s = Style(16);
    std::unique_ptr<MGLFontObject> font(loader->CreateInstance(&s));
    MGLGlyphMetrics m{};
    EXPECT_EQ(font->GetMetrics(nullptr, 0, &m, 'a'), 0);
    loader.reset();
    // The font must notice that its loader is gone and fail instead of reaching into it;
    // CreateInstance still works and gives an MGLFont.
    EXPECT_EQ(font->SetStyle(&s), 1);
    EXPECT_EQ(font->GetMetrics(nullptr, 0, &m, 'a'), 1);
    std::unique_ptr<MGLFontObject> proxy(font->CreateInstance(&s));
    EXPECT_NE(vslDynamicCast<MGLFont>(proxy.get()), nullptr);
}

TEST(MGLBitmapFontLoader, ScalingDoublesTheMetricsAndTheBox) {
    Glyph g = Square('a', 0, 4);
    g.bits.assign(16, 255);
    auto loader = Loaded(FontFile({MakeFace(16, {g})}));
    MGLFontStyle s = Style(32);
    std::unique_ptr<MGLFontObject> font(loader->CreateInstance(&s));
    MGLGlyphMetrics m{};
    int r = 1;
    const std::vector<uint8_t> bits = Bits(*font, 'a', m, &r);
    ASSERT_EQ(r, 0);
    EXPECT_EQ(m.ascent, 24);
    EXPECT_EQ(m.descent, 8);
    EXPECT_EQ(m.height, 32);
    EXPECT_EQ(m.advance, 8);
    EXPECT_EQ(m.xGlyph, 2);
    EXPECT_EQ(m.yGlyph, 4);
    EXPECT_EQ(m.widthGlyph, 8);
    EXPECT_EQ(m.heightGlyph, 8);
    // Inside the box the full coverage stays full (the last column and row
    // mix with the zeros outside the glyph).
    EXPECT_EQ(bits[0], 255);
    EXPECT_EQ(bits[3 * 8 + 3], 255);
    // 255 * 128 >> 8 = 127, then 127 * 128 >> 8 = 63: the last pixel lies halfway past the glyph
    // in both directions.
    EXPECT_EQ(bits[7 * 8 + 7], 63);  // (255 * 128 >> 8) twice
    // A buffer smaller than the scaled box fails.
    std::vector<uint8_t> small(10);
    EXPECT_EQ(font->GetMetrics(small.data(), 10, &m, 'a'), 1);
}

TEST(MGLBitmapFontLoader, BrokenFilesAreRefused) {
    struct Case {
        const char* name;
        ByteVector bytes;
        int load;
    };
    Face huge = MakeFace(16, {Square('a', 0, 2)});
    // At 8 bytes an entry this count needs 2^33 bytes, which is 0 in 32 bits: a size check done in
    // 32 bits would let it through.
    huge.countOverride = 0x40000000;
    // The first code is above 16 bits and is dropped, not cut down to 0xFFFF. The two glyphs
    // overlap in the body, which does not matter, as no glyph is read here.
    Face bigCode = MakeFace(16, {Square(0x7FFFFFFF, 0, 2), Square('a', 8, 2)});
    ByteVector truncated = FontFile({MakeFace(16, {Square('a', 0, 2)})});
    truncated.resize(64 + 16 + 30);
    const Case cases[] = {
        {"no glyph record", FontFile({MakeFace(16, {})}, 0, false), 1},
        {"entry count past the record", FontFile({huge}), 1},
        {"truncated face record", truncated, 1},
        {"not a chunk file", ByteVector(100, 7), 1},
        {"large codes ignored", FontFile({bigCode}), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int r = -1;
        auto loader = Loaded(c.bytes, &r);
        EXPECT_EQ(r, c.load);
    }
    auto loader = Loaded(FontFile({bigCode}));
    const MGLBitmapFontLoader::Face* p = loader->NearestFace(16);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->codeTable.size(), 1u);  // 'a' alone: the table holds the codes present
}

// Every face with the largest code keeps a table of the codes it has, not of
// every code up to it; the faces of a file are counted, and a file with more
// than the limit is refused cleanly.
TEST(MGLBitmapFontLoader, FaceTablesHoldTheCodesPresentAndFacesAreCounted) {
    auto many = [](uint32_t nFaces) {
        std::vector<Face> faces;
        for (uint32_t i = 0; i < nFaces; ++i) {
            // The faces share one glyph at offset 0, so the body stays at 24 bytes however many
            // faces there are.
            faces.push_back(MakeFace(static_cast<int32_t>(i + 1), {Square(0xFFFF, 0, 2)}));
        }
        return FontFile(faces);
    };
    int r = -1;
    auto loader = Loaded(many(kBitmapFontMaxFaces), &r);
    ASSERT_EQ(r, 0);
    ASSERT_EQ(loader->GetFaceCount(), kBitmapFontMaxFaces);
    for (int32_t size : {1, 512, int32_t(kBitmapFontMaxFaces)}) {
        const MGLBitmapFontLoader::Face* p = loader->NearestFace(size);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->nSize, size);
        EXPECT_EQ(p->codeTable.size(), 1u);
        MGLFontStyle s = Style(size);
        ASSERT_EQ(loader->SetStyle(&s), 0);
        MGLGlyphMetrics m{};
        EXPECT_EQ(loader->GetMetrics(nullptr, 0, &m, 0xFFFF), 0);
        EXPECT_EQ(loader->GetMetrics(nullptr, 0, &m, 0x1FFFF), 0);  // low 16 bits
        EXPECT_EQ(loader->GetMetrics(nullptr, 0, &m, 0xFFFE), 1);
    }
    auto refused = Loaded(many(kBitmapFontMaxFaces + 1), &r);
    EXPECT_EQ(r, 1);
    // A refused file leaves no faces, not the ones read before the limit was passed.
    EXPECT_EQ(refused->GetFaceCount(), 0u);
    MGLFontStyle s = Style(16);
    EXPECT_EQ(refused->SetStyle(&s), 1);
}

// Codes are looked up in the sorted table: of two entries with one code the
// later wins, codes between the ones present fail.
TEST(MGLBitmapFontLoader, LaterEntriesOfACodeWin) {
    // The file's order is z, b, z. The two z glyphs differ in size and seed, so the bits below
    // show which entry was kept.
    auto loader = Loaded(FontFile(
        {MakeFace(16, {Square('z', 0, 2, 1), Square('b', 100, 2, 2), Square('z', 200, 3, 3)})}));
    const MGLBitmapFontLoader::Face* p = loader->NearestFace(16);
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(p->codeTable.size(), 2u);
    EXPECT_EQ(p->codeTable[0].nCode, 'b');
    EXPECT_EQ(p->codeTable[1].nCode, 'z');
    MGLFontStyle s = Style(16);
    ASSERT_EQ(loader->SetStyle(&s), 0);
    MGLGlyphMetrics m{};
    int r = 1;
    EXPECT_EQ(Bits(*loader, 'z', m, &r), Square('z', 0, 3, 3).bits);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(Bits(*loader, 'b', m, &r), Square('b', 0, 2, 2).bits);
    EXPECT_EQ(loader->GetMetrics(nullptr, 0, &m, 'c'), 1);
    EXPECT_EQ(loader->GetMetrics(nullptr, 0, &m, 'a'), 1);
}

// A style of size 0 takes the first face (every ratio is 1) and its glyphs
// unscaled: the scale's inverse would divide by the style size.
TEST(MGLBitmapFontLoader, StyleSizeZeroGivesTheFacesGlyphsUnscaled) {
    const Glyph a = Square('A', 0, 5, 7);
    // The first A is 5 x 5 and the second 4 x 4, so the width shows which face was taken.
    auto loader = Loaded(FontFile({MakeFace(16, {a}), MakeFace(24, {Square('A', 64, 4)})}));
    MGLFontStyle s = Style(0);
    std::unique_ptr<MGLFontObject> font(loader->CreateInstance(&s));
    ASSERT_EQ(font->SetStyle(&s), 0);
    MGLGlyphMetrics m{};
    int r = 1;
    EXPECT_EQ(Bits(*font, 'A', m, &r), a.bits);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(m.widthGlyph, 5);
    EXPECT_EQ(m.ascent, 12);  // the face's own metrics
}

TEST(MGLBitmapFontLoader, GlyphsOutsideTheBodyFail) {
    Glyph wide = Square('w', 0, 2);
    wide.w = 100000;  // beyond the side limit
    Glyph past = Square('p', 40, 2);
    past.h = 500;  // its bitmap runs past the body's end
    Glyph ok = Square('o', 200, 2);
    // The body ends at 200 + 20 + 4 = 224, while the bitmap of p would run from 60 to 60 + 2 * 500
    // = 1060. The file still loads: a glyph is checked when it is asked for, and a bad one does
    // not spoil the others.
    auto loader = Loaded(FontFile({MakeFace(16, {wide, past, ok})}));
    MGLFontStyle s = Style(16);
    ASSERT_EQ(loader->SetStyle(&s), 0);
    MGLGlyphMetrics m{};
    EXPECT_EQ(loader->GetMetrics(nullptr, 0, &m, 'w'), 1);
    EXPECT_EQ(loader->GetMetrics(nullptr, 0, &m, 'p'), 1);
    EXPECT_EQ(loader->GetMetrics(nullptr, 0, &m, 'o'), 0);
}

TEST(MGLBitmapFontLoader, RegisteredInTheStockItServesTheProxy) {
    FontTest::Tables tables;
    auto loader = Loaded(FontFile({MakeFace(16, {Square('a', 0, 3, 9)})}));
    MGLFont::AddFontStock(u"Pixel", loader.release());
    MGLFontStyle s = Style(16);
    MGLFont font;
    ASSERT_EQ(font.SetStyle(&s), 0);
    // The proxy answers for the class of the font behind it, so this shows that SetStyle found the
    // loader's reference font.
    EXPECT_TRUE(font.IsKindOf(&MGLBitmapFontLoader::MGLReferenceFont::m_RuntimeClass));
    MGLGlyphMetrics m{};
    int r = 1;
    EXPECT_EQ(Bits(font, 'a', m, &r), Square('a', 0, 3, 9).bits);
}

TEST(MGLBitmapFontLoader, AShortPageReadFailsTheGlyph) {
    ByteVector file = FontFile({MakeFace(16, {Square('a', 0, 2), Square('z', 1000, 2)})});
    // The body is 1000 + 20 + 4 = 1024 bytes and loses 10, so it ends at 1014, inside the header
    // of z; a lies before the cut.
    file.resize(file.size() - 10);  // the body's declared length stays
    int r = -1;
    auto loader = Loaded(file, &r);
    ASSERT_EQ(r, 0);
    MGLFontStyle s = Style(16);
    ASSERT_EQ(loader->SetStyle(&s), 0);
    MGLGlyphMetrics m{};
    std::vector<uint8_t> bits(4);
    EXPECT_EQ(loader->GetMetrics(bits.data(), 4, &m, 'a'), 0);
    EXPECT_EQ(loader->GetMetrics(bits.data(), 4, &m, 'z'), 1);
}

// The writer's file read back: at the written size the loader gives the
// system font's own glyphs, bit for bit, with its metrics.
TEST(MGLBitmapFontWriter, WrittenFacesReadBackAsTheSystemFontDrewThem) {
    FontTest::Tables tables;
    // The writer deletes the file: its bytes are copied out as it goes.
    struct Capture : s_test::MemoryFile {
        std::vector<uint8_t>* pOut;
        explicit Capture(std::vector<uint8_t>* p) : pOut(p) {}
        // Runs when the writer deletes the file, while the base class still holds its bytes; the
        // vector must outlive the file.
        ~Capture() override { *pOut = m_bytes; }
    };
    std::vector<uint8_t> bytes;
    ASSERT_EQ(mglWriteBitmapFont(new Capture(&bytes), u"DejaVu Sans", {16, 24},
                                 {{0x20, 0x7E}, {0x3042, 0x3042}}, 0),
              0);
    int r = -1;
    auto loader = Loaded(bytes, &r);
    ASSERT_EQ(r, 0);
    EXPECT_EQ(loader->GetFaceCount(), 2u);
    for (int32_t size : {16, 24}) {
        MGLFontStyle style;
        style.nSize = size;
        style.strFace = u"DejaVu Sans";
        MGLFont system;
        ASSERT_EQ(system.SetStyle(&style), 0);
        std::unique_ptr<MGLFontObject> bitmap(loader->CreateInstance(&style));
        for (uint32_t code : {'A', 'g', '~', ' '}) {
            MGLGlyphMetrics a{}, b{};
            int ra = 1, rb = 1;
            EXPECT_EQ(Bits(system, code, a, &ra), Bits(*bitmap, code, b, &rb)) << code;
            EXPECT_EQ(ra, 0);
            EXPECT_EQ(rb, 0);
            // Compares the whole structure, so a field added to it is covered; both start zeroed,
            // so unset bytes agree.
            EXPECT_EQ(std::memcmp(&a, &b, sizeof(a)), 0) << code;
        }
    }
}
