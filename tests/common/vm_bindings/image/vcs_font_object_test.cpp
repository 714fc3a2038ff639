/*
 * Drives the VM's font natives through an ImageRig, by name as VM code would reach them, and saves
 * and loads font objects directly. A native call yields a text, u"<null>" when nothing was raised,
 * while the engine's result code arrives separately in R0, so the tests look at both. Style, face
 * and metrics records live in VM memory and are passed as addresses, some of them deliberately
 * unmapped or too short. A stock face with fixed glyphs makes the drawn bytes and metrics
 * predictable. The last two tests run several VM threads against one font handle, each thread with
 * its own context.
 */
#include "common/vm_bindings/image/vcs_font_object.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/vm/vm_test_support.h"
#include "common/vm_bindings/image/image_bindings_test_support.h"

using namespace VCSMirel2;
using ImageBindingsTest::ImageRig;

namespace {

// A font of the tests in the process's font stock: every glyph is a 2 x 3
// box of coverage 0x7F with fixed metrics.
class StockTestFont : public MirelGL::MGLFontObject {
public:
    // The requested style is ignored, so glyphs and metrics are the same at any size. The caller
    // receives a separate object, not the one registered in the stock.
    MirelGL::MGLFontObject* CreateInstance(const MirelGL::MGLFontStyle*) override {
        return new StockTestFont();
    }
    int SetStyle(const MirelGL::MGLFontStyle*) override { return 0; }
    // Either output may be null and is then skipped, which lets a caller ask for metrics without a
    // glyph.
    int GetMetrics(uint8_t* pBuffer, uint32_t nBufferSize, MirelGL::MGLGlyphMetrics* pMetrics,
                   uint32_t nCode) override {
        // Only the advance depends on the character: it is the low four bits of the code, so 'A'
        // (0x41) gives 1. The ten values fill the 40 bytes that the metrics test allocates and
        // copies.
        if (pMetrics != nullptr) {
            *pMetrics = MirelGL::MGLGlyphMetrics{0, 12, 4, 0, int32_t(nCode & 0xF), 16, 1, 2, 2, 3};
        }
        if (pBuffer != nullptr) {
            // A glyph is 2 * 3 = 6 bytes. A smaller buffer gets just its own size, so a size of 5
            // leaves the sixth byte untouched.
            std::memset(pBuffer, 0x7F, std::min<uint32_t>(nBufferSize, 6));
        }
        return 0;
    }
};

// The function-local static runs its initializer once per process, so each test can call this
// first, in whatever order the tests run, without adding the face twice.
void FontTestRegisterStock() {
    static const bool s_bDone = [] {
        MirelGL::MGLFont::AddFontStock(u"VmStockFace", new StockTestFont());
        return true;
    }();
    (void)s_bDone;
}

// Copies a style record into VM memory and returns its address. pFace is stored unchecked, so
// callers can pass 0 or an unmapped address to try those cases.
uint64_t FontTestStyle(ImageRig& rig, uint32_t nStyles, int32_t nSize, uint64_t pFace) {
    const VMFontStyle style{nStyles, nSize, pFace};
    const uint64_t p = rig.Alloc(sizeof(style));
    std::memcpy(rig.Host(p, sizeof(style)), &style, sizeof(style));
    return p;
}

}  // namespace

TEST(VcsFontObject, EnumerateFontsFillsTheRecordWithNewStringRecords) {
    ImageRig rig;
    FontTestRegisterStock();
    SSystem::SStringArray want;
    MirelGL::MGLFont::EnumerateFonts(want);
    // With an empty font list the loop below would compare nothing and still pass.
    ASSERT_GT(want.GetLength(), 0u);
    // The record already holds a block: it is reused.
    const uint64_t pRecord = rig.Alloc(16);
    // Elements are 8 bytes wide, and four spare places leave no reason to replace the block; its
    // address is compared after the call.
    const uint64_t pBlock = rig.Vm().AllocateMemory((want.GetLength() + 4) * 8, 0);
    VMArrayRecord record{pBlock, 0, want.GetLength() + 4};
    std::memcpy(rig.Host(pRecord, 16), &record, 16);
    // A marker value: the native reports nothing through R0 and must leave it as it was.
    rig.R0() = 4321;
    ASSERT_EQ(rig.Call(u"MirelGL::Font::EnumerateFonts", {pRecord}), u"<null>");
    EXPECT_EQ(rig.R0(), 4321u);
    record = rig.Record(pRecord);
    EXPECT_EQ(record.m_pElements, pBlock);
    ASSERT_EQ(record.m_nLength, want.GetLength());
    std::set<uint64_t> entries;
    for (uint32_t i = 0; i < record.m_nLength; ++i) {
        uint64_t nEntry;
        std::memcpy(&nEntry, rig.Host(record.m_pElements + i * 8, 8), 8);
        entries.insert(nEntry);
        EXPECT_EQ(rig.RecordText(nEntry), std::u16string(want[i]->GetText()));
    }
    // Equal entries would collapse in the set, so matching sizes prove that each name got a string
    // record of its own.
    EXPECT_EQ(entries.size(), size_t(record.m_nLength));
    EXPECT_EQ(rig.Call(u"MirelGL::Font::EnumerateFonts", {0x5A00FFFF00000000ull}),
              u"invalid pointer for listFonts at Font::EnumerateFonts");
}

TEST(VcsFontObject, SetStyleRecordsTheStyleAndAnUnmappedFaceIsEmpty) {
    ImageRig rig;
    FontTestRegisterStock();
    const uint64_t hFont = rig.Add(vcs_new_object_MirelGL_Font(rig.Ctx(), 0));
    auto* pFont = rig.ObjectOf<FontObject>(hFont);
    ASSERT_NE(pFont, nullptr);
    EXPECT_FALSE(pFont->IsStyleSet());
    ASSERT_EQ(rig.Call(u"MirelGL::Font::SetStyle",
                       {hFont, FontTestStyle(rig, 2, 20, rig.Text(u"VmStockFace"))}),
              u"<null>");
    EXPECT_EQ(rig.R0(), 0u);
    EXPECT_TRUE(pFont->IsStyleSet());
    EXPECT_EQ(pFont->GetStyleValue(0), 2u);
    EXPECT_EQ(pFont->GetStyleValue(1), 20u);
    EXPECT_EQ(std::u16string(pFont->GetFaceName().GetText()), u"VmStockFace");
    // The cast succeeds only if the face name led to the stock entry and its CreateInstance made
    // the engine font.
    EXPECT_NE(dynamic_cast<StockTestFont*>(pFont->m_pFont), nullptr);

    // An unmapped face does not fail the call: the name becomes empty and the other style values
    // are still taken. Only an unmapped style record, tried further down, is an error.
    ASSERT_EQ(rig.Call(u"MirelGL::Font::SetStyle",
                       {hFont, FontTestStyle(rig, 1, 12, 0x5A00FFFF00000000ull)}),
              u"<null>");
    EXPECT_TRUE(pFont->GetFaceName().IsEmpty());
    EXPECT_EQ(pFont->GetStyleValue(0), 1u);
    // A face name that runs to the end of its memory is cut there.
    const uint64_t pFace = rig.ExactBlock(8);
    // The 8 bytes hold exactly four UTF-16 units, so the literal's terminator is left out and the
    // end of the block has to stop the read.
    std::memcpy(rig.Host(pFace, 8), u"Abcd", 8);
    ASSERT_EQ(rig.Call(u"MirelGL::Font::SetStyle", {hFont, FontTestStyle(rig, 0, 9, pFace)}),
              u"<null>");
    EXPECT_EQ(std::u16string(pFont->GetFaceName().GetText()), u"Abcd");

    EXPECT_EQ(rig.Call(u"MirelGL::Font::SetStyle", {hFont, 0x5A00FFFF00000000ull}),
              u"invalid pointer for style at Font::SetStyle");
    // The handle is valid but names an image, so the type check rejects it; the error concerns the
    // object, not the null style.
    EXPECT_EQ(rig.Call(u"MirelGL::Font::SetStyle", {rig.NewImage(), 0}),
              u"invalid this pointer at Font::SetStyle");
}

TEST(VcsFontObject, SavedFontsGetTheirStyleAgain) {
    FontTestRegisterStock();
    struct Case {
        bool bStyle;
        const char16_t* pwszFace;
    };
    // The third case has a style with an empty face, which shows that "style set" is saved on its
    // own and not inferred from the name.
    const Case cases[] = {{false, u""}, {true, u"VmStockFace"}, {true, u""}};
    for (const Case& c : cases) {
        FontObject saved;
        if (c.bStyle) {
            MirelGL::MGLFontStyle style;
            style.nStyles = 3;
            style.nSize = 24;
            style.strFace = c.pwszFace;
            saved.SetStyle(&style);
        }
        VmTest::MemoryFile file;
        ASSERT_EQ(saved.SaveState(file.Get(), nullptr, nullptr), 0);
        // Saving leaves the position behind the written data, so loading must start again from the
        // beginning.
        file.Rewind();
        FontObject loaded;
        ASSERT_EQ(loaded.LoadState(file.Get(), nullptr, nullptr), 0);
        EXPECT_EQ(loaded.IsStyleSet(), c.bStyle);
        EXPECT_EQ(loaded.m_pFont != nullptr, c.bStyle);
        EXPECT_EQ(loaded.GetStyleValue(0), c.bStyle ? 3u : 0u);
        EXPECT_EQ(loaded.GetStyleValue(1), c.bStyle ? 24u : 0u);
        EXPECT_EQ(std::u16string(loaded.GetFaceName().GetText()), c.pwszFace);
    }
    // A face length beyond the bytes left fails before anything is made.
    std::vector<uint8_t> bytes;
    // The last word claims a huge face length and no bytes follow it.
    for (uint32_t n : {1u, 0u, 16u, 0x3FFFFFFFu}) {
        VmTest::PutU32(bytes, n);
    }
    VmTest::MemoryFile file(bytes);
    FontObject font;
    EXPECT_EQ(font.LoadState(file.Get(), nullptr, nullptr), 1);
    EXPECT_FALSE(font.IsStyleSet());
}

TEST(VcsFontObject, GetMetricsWithANullBufferFillsOnlyTheMetrics) {
    ImageRig rig;
    FontTestRegisterStock();
    const uint64_t hFont = rig.Add(new FontObject());
    const uint64_t pMetrics = rig.Alloc(40);
    // No font object yet: 1.
    ASSERT_EQ(rig.Call(u"MirelGL::Font::GetMetrics", {hFont, 0, 0, pMetrics, 'A'}), u"<null>");
    // The object exists but has had no style, so the missing engine font is reported as a result
    // code, not as an error text.
    EXPECT_EQ(rig.R0(), 1u);
    rig.Call(u"MirelGL::Font::SetStyle",
             {hFont, FontTestStyle(rig, 0, 16, rig.Text(u"VmStockFace"))});
    // The size of 64 has no effect while the buffer is null.
    ASSERT_EQ(rig.Call(u"MirelGL::Font::GetMetrics", {hFont, 0, 64, pMetrics, 'A'}), u"<null>");
    EXPECT_EQ(rig.R0(), 0u);
    MirelGL::MGLGlyphMetrics metrics;
    std::memcpy(&metrics, rig.Host(pMetrics, 40), 40);
    EXPECT_EQ(metrics.ascent, 12);
    EXPECT_EQ(metrics.advance, 1);
    // With a buffer: the glyph too, never past the byte count.
    const uint64_t pBuffer = rig.ExactBlock(8);
    ASSERT_EQ(rig.Call(u"MirelGL::Font::GetMetrics", {hFont, pBuffer, 5, pMetrics, 'B'}),
              u"<null>");
    const auto* p = static_cast<const uint8_t*>(rig.Host(pBuffer, 8));
    EXPECT_EQ(p[4], 0x7F);
    EXPECT_EQ(p[5], 0);
    // A buffer that does not map is none; the metrics record must map.
    ASSERT_EQ(rig.Call(u"MirelGL::Font::GetMetrics", {hFont, pBuffer, 9, pMetrics, 'C'}),
              u"<null>");
    // Nine bytes do not fit the 8-byte block, so the call succeeds without drawing. Had the glyph
    // been drawn, its sixth byte would now be 0x7F.
    EXPECT_EQ(p[5], 0);
    // Here the 8-byte block stands in as the metrics record, which needs 40 bytes, so it does not
    // map.
    EXPECT_EQ(rig.Call(u"MirelGL::Font::GetMetrics", {hFont, 0, 0, pBuffer, 'C'}),
              u"invalid pointer for metrics at Font::GetMetrics");
    EXPECT_EQ(rig.Call(u"MirelGL::Font::GetMetrics", {0, 0, 0, pMetrics, 'C'}),
              u"invalid this pointer at Font::GetMetrics");
}

namespace {

// A VM thread's context on the rig's VM.
struct FontTestThreadContext {
    explicit FontTestThreadContext(ImageRig& rig) {
        c.vm = &rig.Vm();
        std::atomic_ref<uint32_t>(c.runState).store(VCSMirel2Processor::RUN_RUNNING);
    }
    Context c;
};

}  // namespace

// Two VM threads set styles on one font (each style replaces the engine
// font) while a third draws glyphs through it: every call finds a whole
// font, and the font ends with one of the styles.
TEST(VcsFontObject, ThreadsSettingStylesAndDrawingShareOneFont) {
    ImageRig rig;
    FontTestRegisterStock();
    const uint64_t hFont = rig.Add(new FontObject());
    // The records are written before the threads start and only read afterwards. The last one has
    // a null face, which is why an empty name is among the accepted final names.
    const uint64_t styles[] = {
        FontTestStyle(rig, 0, 14, rig.Text(u"Default")),
        FontTestStyle(rig, MirelGL::styleBold, 20, rig.Text(u"FixedDefault")),
        FontTestStyle(rig, 0, 12, rig.Text(u"VmStockFace")),
        FontTestStyle(rig, MirelGL::styleItalic, 9, 0),
    };
    constexpr int kRounds = 60;
    std::atomic<int> nFailures{0};
    std::atomic<bool> bStop{false};
    // The two setters start one style apart, so in equal rounds they ask for different styles.
    // With 60 rounds the first ends on index 59 % 4 = 3 and the second on 60 % 4 = 0.
    auto setter = [&](int nFirst) {
        FontTestThreadContext t(rig);
        for (int i = 0; i < kRounds; ++i) {
            if (rig.CallOn(&t.c, u"MirelGL::Font::SetStyle", {hFont, styles[(nFirst + i) % 4]}) !=
                u"<null>") {
                ++nFailures;
            }
        }
    };
    std::thread drawer([&] {
        FontTestThreadContext t(rig);
        const uint64_t pBuffer = rig.Alloc(4096);
        const uint64_t pMetrics = rig.Alloc(sizeof(MirelGL::MGLGlyphMetrics));
        // Cycles through the codes 'A' to 'Z' until told to stop.
        for (uint32_t nCode = 0x41; !bStop; nCode = nCode == 0x5A ? 0x41 : nCode + 1) {
            if (rig.CallOn(&t.c, u"MirelGL::Font::GetMetrics",
                           {hFont, pBuffer, 4096, pMetrics, nCode}) != u"<null>") {
                ++nFailures;
            }
        }
    });
    std::thread first(setter, 0);
    std::thread second(setter, 1);
    first.join();
    second.join();
    // Set only after both setters have finished, so that drawing overlaps all their work, and
    // before joining the drawer, whose loop has no other end.
    bStop = true;
    drawer.join();
    EXPECT_EQ(nFailures, 0);
    FontObject* pFont = rig.ObjectOf<FontObject>(hFont);
    ASSERT_NE(pFont, nullptr);
    EXPECT_TRUE(pFont->IsStyleSet());
    const std::set<std::u16string> faces{u"Default", u"FixedDefault", u"VmStockFace", u""};
    EXPECT_EQ(faces.count(std::u16string(pFont->GetFaceName().GetText())), 1u);
    // A nonzero marker, so the 0 expected below must come from this call.
    rig.R0() = 77;
    ASSERT_EQ(rig.Call(u"MirelGL::Font::GetMetrics",
                       {hFont, 0, 0, rig.Alloc(sizeof(MirelGL::MGLGlyphMetrics)), 0x41}),
              u"<null>");
    EXPECT_EQ(rig.R0(), 0u);
}

// A font released while other VM threads set styles and draw through it:
// the release waits for the calls inside, later calls find no font.
TEST(VcsFontObject, ReleasingAFontInUseWaitsForItsCalls) {
    ImageRig rig;
    FontTestRegisterStock();
    const uint64_t hFont = rig.Add(new FontObject());
    const uint64_t pStyle = FontTestStyle(rig, 0, 16, rig.Text(u"Default"));
    const uint64_t pMetrics = rig.Alloc(sizeof(MirelGL::MGLGlyphMetrics));
    ASSERT_EQ(rig.Call(u"MirelGL::Font::SetStyle", {hFont, pStyle}), u"<null>");
    std::atomic<int> nCalls{0};
    std::atomic<int> nBadTexts{0};
    // Calls in a loop until one returns an error text. The "invalid this pointer" text is the
    // expected end; a different one is counted as bad, and the thread stops either way.
    auto worker = [&](bool bSetStyle) {
        FontTestThreadContext t(rig);
        for (;;) {
            const std::u16string text =
                bSetStyle
                    ? rig.CallOn(&t.c, u"MirelGL::Font::SetStyle", {hFont, pStyle})
                    : rig.CallOn(&t.c, u"MirelGL::Font::GetMetrics", {hFont, 0, 0, pMetrics, 0x42});
            ++nCalls;
            if (text == u"<null>") {
                continue;
            }
            if (text != (bSetStyle ? u"invalid this pointer at Font::SetStyle"
                                   : u"invalid this pointer at Font::GetMetrics")) {
                ++nBadTexts;
            }
            return;
        }
    };
    std::thread setter(worker, true);
    std::thread drawer(worker, false);
    // Waits for 20 calls from both workers together, so the release happens while they are
    // looping.
    while (nCalls < 20) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    rig.Vm().ReleaseObject(hFont, rig.Ctx());
    // The joins return only because calls after the release fail; a handle that still worked would
    // keep the workers looping.
    setter.join();
    drawer.join();
    EXPECT_EQ(nBadTexts, 0);
}
