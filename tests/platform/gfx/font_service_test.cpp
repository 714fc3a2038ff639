// The font service's shared caches: fontconfig answers kept per request, face
// files loaded once and shared between fonts (each with its own size), the
// bounds of both caches, fonts opened, drawn and closed on many threads, and
// bold and italic synthesised on a face without them.
#include "platform/gfx/font_service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using Platform::FontFace;
using Platform::FontGlyph;
using Platform::FontRequest;
using Platform::FontServiceCounts;
using Platform::FontServiceLimits;

const char kServiceCjkFace[] = "Noto Sans CJK JP";
const char kServiceLatinFace[] = "DejaVu Sans";
const char kServiceMonoFace[] = "DejaVu Sans Mono";
// The extra-light face, alone in its family: no bold and no italic file.
const char kServiceLightFace[] = "DejaVu Sans Light";
// Kana, kanji, Latin and a space: outlines of both kinds of face.
const uint32_t kServiceCodes[] = {0x3042, 0x732B, 0x6F22, u'A', u'g', u'%', u' '};

FontRequest ServiceRequest(const char* pszFamily, int32_t nSize, bool bBold = false,
                           bool bItalic = false) {
    FontRequest r;
    r.family = pszFamily;
    r.size = nSize;
    r.bold = bBold;
    r.italic = bItalic;
    return r;
}

// A font that closes itself.
struct ServiceFont {
    Platform::FontTextMetrics metrics{};
    FontFace* pFace = nullptr;
    explicit ServiceFont(const FontRequest& r) : pFace(Platform::OpenFont(r, &metrics)) {}
    ~ServiceFont() { Platform::CloseFont(pFace); }
    ServiceFont(const ServiceFont&) = delete;
    ServiceFont& operator=(const ServiceFont&) = delete;
};

void OpenAndCloseFont(const FontRequest& r) {
    ServiceFont f(r);
    EXPECT_NE(f.pFace, nullptr) << r.family;
}

// Every glyph of kServiceCodes, grey then mono, with its placement and
// levels in one record for comparing.
std::vector<FontGlyph> ServiceGlyphs(FontFace* pFace) {
    std::vector<FontGlyph> glyphs;
    for (bool bMono : {false, true}) {
        for (uint32_t code : kServiceCodes) {
            const FontGlyph* pGlyph = nullptr;
            if (Platform::GetFontGlyph(pFace, code, bMono, &pGlyph)) {
                glyphs.push_back(*pGlyph);
            } else {
                glyphs.push_back(FontGlyph{-1, 0, 0, 0, 0, {}});
            }
        }
    }
    return glyphs;
}

bool SameServiceGlyphs(const std::vector<FontGlyph>& a, const std::vector<FontGlyph>& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].advance != b[i].advance || a[i].originX != b[i].originX ||
            a[i].originY != b[i].originY || a[i].width != b[i].width ||
            a[i].height != b[i].height || a[i].levels != b[i].levels) {
            return false;
        }
    }
    return true;
}

// The ink of a grey glyph: its levels summed.
uint64_t ServiceGlyphInk(const FontGlyph& g) {
    uint64_t ink = 0;
    for (uint8_t level : g.levels) {
        ink += level;
    }
    return ink;
}

// How far right the ink of the glyph's top quarter lies from that of its
// bottom quarter, in pixels: about 0 for an upright vertical stroke and
// clearly positive for a slanted one.
double ServiceGlyphLean(const FontGlyph& g) {
    const uint32_t quarter = std::max<uint32_t>(1, g.height / 4);
    auto centroid = [&](uint32_t y0, uint32_t y1) {
        double sum = 0, weighted = 0;
        for (uint32_t y = y0; y < y1; ++y) {
            for (uint32_t x = 0; x < g.width; ++x) {
                const double level = g.levels[static_cast<size_t>(y) * g.width + x];
                sum += level;
                weighted += level * (x + 0.5);
            }
        }
        return sum > 0 ? weighted / sum : 0.0;
    };
    return centroid(0, quarter) - centroid(g.height - quarter, g.height);
}

// A copy of the grey glyph of the code (width 0 when the font has none).
FontGlyph ServiceGlyphOf(FontFace* pFace, uint32_t nCode) {
    const FontGlyph* pGlyph = nullptr;
    if (pFace == nullptr || !Platform::GetFontGlyph(pFace, nCode, false, &pGlyph)) {
        return FontGlyph{0, 0, 0, 0, 0, {}};
    }
    return *pGlyph;
}

// Restores the default bounds and frees what the test left idle.
class FontService : public ::testing::Test {
protected:
    void SetUp() override {
        m_previous = Platform::SetFontServiceLimits(Platform::kFontServiceDefaultLimits);
        Platform::ReleaseUnusedFonts();
        m_nOpenBefore = Platform::GetFontServiceCounts().filesOpen;
    }
    // Face files with open fonts beyond those open before the test.
    uint32_t FilesOpened() const {
        return Platform::GetFontServiceCounts().filesOpen - m_nOpenBefore;
    }
    void TearDown() override {
        Platform::SetFontServiceLimits(m_previous);
        Platform::ReleaseUnusedFonts();
    }
    FontServiceLimits m_previous{};
    uint32_t m_nOpenBefore = 0;
};

TEST_F(FontService, SameRequestSharesTheFaceFileAndTheAnswer) {
    const FontServiceCounts before = Platform::GetFontServiceCounts();
    ServiceFont a(ServiceRequest(kServiceCjkFace, 16));
    ServiceFont b(ServiceRequest(kServiceCjkFace, 16));
    ASSERT_NE(a.pFace, nullptr);
    ASSERT_NE(b.pFace, nullptr);
    EXPECT_NE(a.pFace, b.pFace);  // two fonts, each with its own glyph cache
    EXPECT_TRUE(Platform::FontsShareFaceFile(a.pFace, b.pFace));
    const FontServiceCounts after = Platform::GetFontServiceCounts();
    EXPECT_EQ(after.matchesRun - before.matchesRun, 1u);
    EXPECT_EQ(after.matchHits - before.matchHits, 1u);
    EXPECT_EQ(after.filesLoaded - before.filesLoaded, 1u);
    EXPECT_EQ(after.fileShares - before.fileShares, 1u);
    EXPECT_EQ(Platform::FontFamilyName(b.pFace), kServiceCjkFace);
    EXPECT_EQ(a.metrics.height, b.metrics.height);
    EXPECT_EQ(a.metrics.ascent, b.metrics.ascent);
    EXPECT_TRUE(SameServiceGlyphs(ServiceGlyphs(a.pFace), ServiceGlyphs(b.pFace)));
    EXPECT_EQ(Platform::GetFontCacheCounts(b.pFace).renders,
              Platform::GetFontCacheCounts(a.pFace).renders);
}

TEST_F(FontService, SizesOnASharedFileStayApart) {
    // The glyphs of a 16-pixel font alone on its file...
    std::vector<FontGlyph> alone16;
    Platform::FontTextMetrics m16{};
    {
        ServiceFont f(ServiceRequest(kServiceCjkFace, 16));
        ASSERT_NE(f.pFace, nullptr);
        alone16 = ServiceGlyphs(f.pFace);
        m16 = f.metrics;
    }
    Platform::ReleaseUnusedFonts();
    // ...are those of one sharing the file with larger and em-sized fonts
    // that render in between, and of one opened after the others closed.
    auto* pBig = new ServiceFont(ServiceRequest(kServiceCjkFace, 40));
    ServiceFont em(ServiceRequest(kServiceCjkFace, -16));
    ServiceFont f16(ServiceRequest(kServiceCjkFace, 16));
    ASSERT_NE(pBig->pFace, nullptr);
    ASSERT_TRUE(Platform::FontsShareFaceFile(pBig->pFace, f16.pFace));
    ASSERT_TRUE(Platform::FontsShareFaceFile(em.pFace, f16.pFace));
    const std::vector<FontGlyph> big = ServiceGlyphs(pBig->pFace);
    const std::vector<FontGlyph> shared16 = ServiceGlyphs(f16.pFace);
    const std::vector<FontGlyph> emGlyphs = ServiceGlyphs(em.pFace);
    EXPECT_TRUE(SameServiceGlyphs(alone16, shared16));
    EXPECT_FALSE(SameServiceGlyphs(big, shared16));
    EXPECT_FALSE(SameServiceGlyphs(emGlyphs, shared16));  // an em of 16 is a larger cell
    EXPECT_GT(pBig->metrics.height, f16.metrics.height);
    EXPECT_EQ(f16.metrics.height, m16.height);
    EXPECT_EQ(f16.metrics.externalLeading, m16.externalLeading);
    delete pBig;
    ServiceFont later(ServiceRequest(kServiceCjkFace, 16));
    EXPECT_TRUE(Platform::FontsShareFaceFile(later.pFace, f16.pFace));
    EXPECT_TRUE(SameServiceGlyphs(alone16, ServiceGlyphs(later.pFace)));
    Platform::ClearFontCache(f16.pFace);  // rendered again after the others
    EXPECT_TRUE(SameServiceGlyphs(alone16, ServiceGlyphs(f16.pFace)));
}

TEST_F(FontService, DifferentFacesAndStylesDoNotShare) {
    ServiceFont latin(ServiceRequest(kServiceLatinFace, 16));
    ServiceFont bold(ServiceRequest(kServiceLatinFace, 16, true));
    ServiceFont mono(ServiceRequest(kServiceMonoFace, 16));
    ServiceFont cjk(ServiceRequest(kServiceCjkFace, 16));
    ServiceFont oblique(ServiceRequest(kServiceLatinFace, 16, false, true));
    ASSERT_NE(latin.pFace, nullptr);
    ASSERT_NE(bold.pFace, nullptr);
    ASSERT_NE(mono.pFace, nullptr);
    ASSERT_NE(oblique.pFace, nullptr);
    EXPECT_FALSE(Platform::FontsShareFaceFile(latin.pFace, bold.pFace));
    EXPECT_FALSE(Platform::FontsShareFaceFile(latin.pFace, mono.pFace));
    EXPECT_FALSE(Platform::FontsShareFaceFile(latin.pFace, cjk.pFace));
    EXPECT_TRUE(Platform::FontHasRealBold(bold.pFace));
    EXPECT_FALSE(Platform::FontHasRealBold(latin.pFace));
    EXPECT_FALSE(Platform::FontsShareFaceFile(latin.pFace, oblique.pFace));
    EXPECT_TRUE(Platform::FontHasRealItalic(oblique.pFace));
    EXPECT_FALSE(SameServiceGlyphs(ServiceGlyphs(latin.pFace), ServiceGlyphs(bold.pFace)));
    EXPECT_FALSE(SameServiceGlyphs(ServiceGlyphs(latin.pFace), ServiceGlyphs(oblique.pFace)));
    // A second font of a style already open shares its file and its glyphs.
    ServiceFont upright(ServiceRequest(kServiceLatinFace, 16));
    EXPECT_TRUE(Platform::FontsShareFaceFile(latin.pFace, upright.pFace));
    EXPECT_TRUE(SameServiceGlyphs(ServiceGlyphs(latin.pFace), ServiceGlyphs(upright.pFace)));
    EXPECT_EQ(FilesOpened(), 5u);
}

TEST_F(FontService, IdleFilesAndAnswersAreBounded) {
    Platform::SetFontServiceLimits({1, 2});
    const FontServiceCounts c0 = Platform::GetFontServiceCounts();
    EXPECT_EQ(c0.filesIdle, 0u);
    EXPECT_EQ(c0.matchesKept, 0u);
    OpenAndCloseFont(ServiceRequest(kServiceLatinFace, 16));
    const FontServiceCounts c1 = Platform::GetFontServiceCounts();
    EXPECT_EQ(c1.filesIdle, 1u);  // kept for the next font of that file
    OpenAndCloseFont(ServiceRequest(kServiceLatinFace, 20));
    const FontServiceCounts c2 = Platform::GetFontServiceCounts();
    EXPECT_EQ(c2.filesLoaded, c1.filesLoaded);
    EXPECT_EQ(c2.matchesRun, c1.matchesRun);
    // A second idle file pushes the first out; a third answer the oldest.
    OpenAndCloseFont(ServiceRequest(kServiceMonoFace, 16));
    OpenAndCloseFont(ServiceRequest(kServiceLatinFace, 16, true));
    const FontServiceCounts c3 = Platform::GetFontServiceCounts();
    EXPECT_EQ(c3.filesIdle, 1u);
    EXPECT_EQ(c3.matchesKept, 2u);
    EXPECT_EQ(c3.filesLoaded - c2.filesLoaded, 2u);
    OpenAndCloseFont(ServiceRequest(kServiceLatinFace, 16));
    const FontServiceCounts c4 = Platform::GetFontServiceCounts();
    EXPECT_EQ(c4.matchesRun - c3.matchesRun, 1u);
    EXPECT_EQ(c4.filesLoaded - c3.filesLoaded, 1u);
    // A file with open fonts outlives every bound; none kept idle frees the
    // file when its last font closes.
    Platform::SetFontServiceLimits({0, 0});
    EXPECT_EQ(Platform::GetFontServiceCounts().filesIdle, 0u);
    EXPECT_EQ(Platform::GetFontServiceCounts().matchesKept, 0u);
    {
        ServiceFont a(ServiceRequest(kServiceCjkFace, 16));
        ServiceFont b(ServiceRequest(kServiceCjkFace, 24));
        EXPECT_TRUE(Platform::FontsShareFaceFile(a.pFace, b.pFace));
        Platform::ReleaseUnusedFonts();
        EXPECT_EQ(FilesOpened(), 1u);
        const FontGlyph* pGlyph = nullptr;
        EXPECT_TRUE(Platform::GetFontGlyph(b.pFace, 0x3042, false, &pGlyph));
    }
    EXPECT_EQ(FilesOpened(), 0u);
    EXPECT_EQ(Platform::GetFontServiceCounts().filesIdle, 0u);
}

TEST_F(FontService, ThreadsOpenDrawAndCloseAtOnce) {
    // The glyphs each thread must see, made on this thread first.
    const FontRequest requests[] = {
        ServiceRequest(kServiceCjkFace, 16), ServiceRequest(kServiceCjkFace, 24),
        ServiceRequest(kServiceCjkFace, 16, true), ServiceRequest(kServiceLatinFace, 13),
        ServiceRequest(kServiceLatinFace, 13, false, true)};
    std::vector<std::vector<FontGlyph>> expected;
    for (const FontRequest& r : requests) {
        ServiceFont f(r);
        ASSERT_NE(f.pFace, nullptr);
        expected.push_back(ServiceGlyphs(f.pFace));
    }
    // A small idle bound, so that files are also freed and loaded again
    // while other threads draw.
    Platform::SetFontServiceLimits({1, 3});
    constexpr int kThreads = 8, kRounds = 6;
    std::vector<int> mismatches(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                const size_t k = static_cast<size_t>(t + round) % std::size(requests);
                ServiceFont f(requests[k]);
                ServiceFont g(requests[(k + 1) % std::size(requests)]);
                if (f.pFace == nullptr || g.pFace == nullptr ||
                    !SameServiceGlyphs(ServiceGlyphs(f.pFace), expected[k])) {
                    ++mismatches[t];
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(mismatches[t], 0) << "thread " << t;
    }
    EXPECT_EQ(FilesOpened(), 0u);
}

// A face without an italic or bold file: fontconfig answers with the upright
// or regular face and marks it oblique or bold for the renderer to apply, and
// the service must see that the face itself is neither and synthesise. The
// CJK face has a real bold (used as is) but no italic; the light DejaVu face
// has neither.
TEST_F(FontService, FaceWithoutItalicOrBoldIsSynthesised) {
    struct Case {
        const char* pszFamily;
        uint32_t nCode;  // a glyph of vertical strokes
        bool bRealBold;  // the family has a bold file
    };
    const Case cases[] = {{kServiceCjkFace, 0x5DDD, true},
                          {kServiceCjkFace, u'l', true},
                          {kServiceLightFace, u'l', false},
                          {kServiceLightFace, u'I', false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.pszFamily) + " " + std::to_string(c.nCode));
        ServiceFont upright(ServiceRequest(c.pszFamily, 48));
        ServiceFont italic(ServiceRequest(c.pszFamily, 48, false, true));
        ServiceFont bold(ServiceRequest(c.pszFamily, 48, true));
        ServiceFont both(ServiceRequest(c.pszFamily, 48, true, true));
        ASSERT_NE(upright.pFace, nullptr);
        ASSERT_NE(italic.pFace, nullptr);
        ASSERT_NE(bold.pFace, nullptr);
        ASSERT_NE(both.pFace, nullptr);
        ASSERT_EQ(Platform::FontFamilyName(italic.pFace), Platform::FontFamilyName(upright.pFace));
        EXPECT_TRUE(Platform::FontsShareFaceFile(upright.pFace, italic.pFace));
        EXPECT_TRUE(Platform::FontsShareFaceFile(bold.pFace, both.pFace));
        EXPECT_EQ(Platform::FontsShareFaceFile(upright.pFace, bold.pFace), !c.bRealBold);
        EXPECT_FALSE(Platform::FontHasRealItalic(italic.pFace));
        EXPECT_FALSE(Platform::FontHasRealItalic(both.pFace));
        EXPECT_EQ(Platform::FontHasRealBold(bold.pFace), c.bRealBold);
        EXPECT_EQ(Platform::FontHasRealBold(both.pFace), c.bRealBold);
        EXPECT_FALSE(Platform::FontHasRealBold(upright.pFace));
        const FontGlyph u = ServiceGlyphOf(upright.pFace, c.nCode);
        const FontGlyph i = ServiceGlyphOf(italic.pFace, c.nCode);
        const FontGlyph b = ServiceGlyphOf(bold.pFace, c.nCode);
        const FontGlyph bi = ServiceGlyphOf(both.pFace, c.nCode);
        ASSERT_GT(u.height, 20u);
        // Slanted: the top of the strokes lies pixels right of the bottom.
        const double lean = ServiceGlyphLean(u);
        EXPECT_GT(ServiceGlyphLean(i) - lean, 3.0);
        EXPECT_GT(ServiceGlyphLean(bi) - ServiceGlyphLean(b), 3.0);
        EXPECT_LT(std::fabs(ServiceGlyphLean(b) - lean), 1.5);
        // Bold, real or emboldened, adds at least a tenth more ink; slanting
        // keeps it.
        EXPECT_GT(ServiceGlyphInk(b) * 10, ServiceGlyphInk(u) * 11);
        EXPECT_GT(ServiceGlyphInk(bi) * 10, ServiceGlyphInk(u) * 11);
        EXPECT_LT(ServiceGlyphInk(i) * 10, ServiceGlyphInk(u) * 11);
        // The kept answer and the shared file give the same synthesis again,
        // and an upright font opened after the others on that file stays
        // upright.
        ServiceFont italic2(ServiceRequest(c.pszFamily, 48, false, true));
        ServiceFont upright2(ServiceRequest(c.pszFamily, 48));
        EXPECT_TRUE(SameServiceGlyphs(ServiceGlyphs(italic.pFace), ServiceGlyphs(italic2.pFace)));
        EXPECT_TRUE(SameServiceGlyphs(ServiceGlyphs(upright.pFace), ServiceGlyphs(upright2.pFace)));
        EXPECT_EQ(FilesOpened(), c.bRealBold ? 2u : 1u);
    }
}

// A family with real bold, oblique and bold oblique files uses each as it is.
TEST_F(FontService, FaceWithRealStylesIsUsedAsIs) {
    struct Case {
        bool bBold, bItalic;
    };
    const Case cases[] = {{false, false}, {true, false}, {false, true}, {true, true}};
    std::vector<FontFace*> faces;
    std::vector<std::unique_ptr<ServiceFont>> fonts;
    for (const Case& c : cases) {
        fonts.push_back(std::make_unique<ServiceFont>(
            ServiceRequest(kServiceLatinFace, 48, c.bBold, c.bItalic)));
        FontFace* pFace = fonts.back()->pFace;
        ASSERT_NE(pFace, nullptr);
        EXPECT_EQ(Platform::FontFamilyName(pFace), kServiceLatinFace);
        EXPECT_EQ(Platform::FontHasRealBold(pFace), c.bBold) << c.bBold << c.bItalic;
        EXPECT_EQ(Platform::FontHasRealItalic(pFace), c.bItalic) << c.bBold << c.bItalic;
        for (FontFace* pOther : faces) {
            EXPECT_FALSE(Platform::FontsShareFaceFile(pFace, pOther)) << c.bBold << c.bItalic;
        }
        faces.push_back(pFace);
    }
    // The oblique file's own slant, and the bold file's own weight.
    const FontGlyph regular = ServiceGlyphOf(faces[0], u'l');
    EXPECT_LT(std::fabs(ServiceGlyphLean(regular)), 1.0);
    EXPECT_GT(ServiceGlyphLean(ServiceGlyphOf(faces[2], u'l')), 3.0);
    EXPECT_GT(ServiceGlyphInk(ServiceGlyphOf(faces[1], u'l')), ServiceGlyphInk(regular));
    EXPECT_EQ(FilesOpened(), 4u);
}

}  // namespace
