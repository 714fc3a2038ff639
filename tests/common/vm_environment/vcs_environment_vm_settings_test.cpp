// The environment file's elements that the VM reads: the dispatch of the
// root's and the dynamic root's children, the font remap and bitmap fonts
// with their cache sizes, and the primary sound format; numbers that are no
// numbers, negative or too large keep the defaults.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/media/audio/audio_test_support.h"
#include "common/media/audio/mgl_sound_mixer.h"
#include "common/image/font/bitmap_font_bytes.h"
#include "common/image/font/mgl_bitmap_font.h"
#include "common/image/font/mgl_font.h"
#include "common/vm_environment/env_vm_fixture.h"

using namespace VCSMirel2;

namespace {

using EnvVmTest::EnvironmentVMTest;

// Records which reader each element reached.
class RecordingVM : public EnvironmentVM {
public:
    // Recording replaces the base readers here, so these elements have no effect beyond an entry
    // in m_calls; only "fonts" is also handed on to the base class.
    void ReadModuleElement(SSystem::SXMLDocument& e) override { Note("module", e); }
    void ReadFontsElement(SSystem::SXMLDocument& e) override { Note("fonts", e); }
    void ReadFontFilterElement(SSystem::SXMLDocument& e) override { Note("filter", e); }
    void ReadFontFileElement(SSystem::SXMLDocument& e) override { Note("file", e); }
    // Returning 0 without calling the base reader reports success, and the recording test needs no
    // audio set up.
    intptr_t ReadSoundElement(SSystem::SXMLDocument& e) override {
        Note("sound", e);
        return 0;
    }
    void ReadOpenGLElement(SSystem::SXMLDocument& e) override { Note("opengl", e); }

    std::vector<std::string> m_calls;

private:
    // Appends the reader's word and the element's "n" attribute as one string, so <fonts n='2'> is
    // recorded as "fonts2". An element without "n" would leave just the word.
    void Note(const char* pszWhat, SSystem::SXMLDocument& e) {
        SSystem::SArray<uint8_t> bytes;
        const uint8_t* p = e.GetAttribute(u"n", u"").ToAnsi(bytes);
        // The entry is pushed before the base reader runs below, which puts "fonts2" ahead of the
        // "filter2a" and "file2b" that its children add.
        m_calls.push_back(std::string(pszWhat) + (p != nullptr ? (const char*)p : ""));
        if (std::string(pszWhat) == "fonts") {
            // The base reader is what walks the children of "fonts"; without this call the filter
            // and file overrides would not be reached. The qualified name avoids calling the
            // override again.
            EnvironmentVM::ReadFontsElement(e);
        }
    }
};

// A bitmap font file of one face with one glyph.
std::vector<uint8_t> FontBytes() {
    // The empty braces initialize the whole face, so the metrics not assigned below hold no
    // leftover values.
    BitmapFontTest::Face face{};
    face.size = 16;
    face.metrics[1] = 12;
    face.metrics[4] = 8;
    face.metrics[5] = 16;
    face.glyphs.push_back({'A', 0, 8, 0, 0, 2, 2, {1, 2, 3, 4}});
    return BitmapFontTest::FontFile({face});
}

// Removes a face from the font stock and the remap table.
void ForgetFont(const char16_t* pwszFace) {
    // The stock and the remap table are static and outlive a test's VM, so entries have to be
    // taken out by hand. Either pointer may be null, and a negative index means that the face is
    // not there; both are checked before RemoveAt gets an unsigned index.
    if (MirelGL::MGLFont::m_pFontStock != nullptr) {
        const int32_t i = MirelGL::MGLFont::m_pFontStock->FindIndex(pwszFace);
        if (i >= 0) {
            MirelGL::MGLFont::m_pFontStock->RemoveAt(uint32_t(i));
        }
    }
    if (MirelGL::MGLFont::m_pFontRemap != nullptr) {
        const int32_t i = MirelGL::MGLFont::m_pFontRemap->FindIndex(pwszFace);
        if (i >= 0) {
            MirelGL::MGLFont::m_pFontRemap->RemoveAt(uint32_t(i));
        }
    }
}

}  // namespace

// "module", "fonts", "sound" and "opengl" of the root and of the dynamic
// root reach their readers in document order; other tags are ignored.
TEST_F(EnvironmentVMTest, ElementsOfBothRootsReachTheirReaders) {
    // Written before InitializeFrom runs, because the script names this file in its dynamic_env
    // attribute.
    EnvVmTest::WriteText(temp / "dyn.xml",
                         "<nivolen><opengl n='7'/><module n='8'/><unknown n='9'/><sound "
                         "n='10'/><fonts n='11'/></nivolen>");
    RecordingVM vm;
    ASSERT_EQ(
        InitializeFrom(vm, "<script dynamic_env='dyn.xml'><save_dir path='" + temp.Path().string() +
                               "'/><module n='1'/><fonts n='2'><filter n='2a'/><file "
                               "n='2b'/><other n='2c'/></fonts><sound n='3'/><opengl "
                               "n='4'/><other n='5'/><display caption='c' n='6'/></script>"),
        0);
    // The root's elements all come before those of the dynamic root, hence "opengl4" followed by
    // "opengl7". The numbers 2c, 5, 6 and 9 are absent because their tags have no reader here.
    EXPECT_EQ(vm.m_calls,
              (std::vector<std::string>{"module1", "fonts2", "filter2a", "file2b", "sound3",
                                        "opengl4", "opengl7", "module8", "sound10", "fonts11"}));
}

// The remap table gets "in" -> "out" when both are there.
TEST_F(EnvironmentVMTest, FontFilterRemapsFaces) {
    EnvironmentVM vm;
    ASSERT_EQ(InitializeFrom(vm,
                             "<script><fonts><filter in='EnvTestFace' out='EnvTestOther'/>"
                             "<filter in='EnvTestHalf'/><filter out='EnvTestNone'/>"
                             "</fonts></script>"),
              0);
    EXPECT_EQ(MirelGL::MGLFont::RemapFaceName(u"EnvTestFace"), u"EnvTestOther");
    // A filter with only "in" adds no entry, and a face without an entry comes back under its own
    // name.
    EXPECT_EQ(MirelGL::MGLFont::RemapFaceName(u"EnvTestHalf"), u"EnvTestHalf");
    // Only the complete filter made an entry that needs removing; left in the static table, it
    // would still be seen by later tests.
    ForgetFont(u"EnvTestFace");
}

// Bitmap fonts: registered under their name with the cache in 64 KB units
// (kilobytes / 64, at least 2); a file that does not open or load is
// reported and skipped; a "file" without "name" or "path" is ignored
// silently.
TEST_F(EnvironmentVMTest, BitmapFontFilesAndTheirCache) {
    const std::string font = temp / "face.fnt";
    EnvVmTest::WriteFile(font, FontBytes());
    const std::string junk = temp / "junk.fnt";
    EnvVmTest::WriteText(junk, "no font in here");
    struct Case {
        const char* pszName;
        std::string attributes;
        // Without cache_kb the result is 64 units, which is 4096 KB / 64.
        int32_t nUnits;  // cache units of the registered font; -1 none registered
        std::string debug;
    };
    // 100 / 64 gives 1 and is raised to 2, while 4294967295 / 64 gives 67108863 without
    // overflowing. 4294967296 no longer fits 32 bits and falls back to 64 units, as does "12x",
    // which is rejected whole and not read as 12.
    const Case cases[] = {
        {"default cache", "path='" + font + "'", 64, ""},
        {"100 KB", "path='" + font + "' cache_kb='100'", 2, ""},
        {"0 KB", "path='" + font + "' cache_kb='0'", 2, ""},
        {"1 MB", "path='" + font + "' cache_kb='1024'", 16, ""},
        {"128000 KB", "path='" + font + "' cache_kb='128000'", 2000, ""},
        {"largest", "path='" + font + "' cache_kb='4294967295'", 67108863, ""},
        {"negative keeps the default", "path='" + font + "' cache_kb='-128'", 64, ""},
        {"no number keeps the default", "path='" + font + "' cache_kb='12x'", 64, ""},
        {"empty keeps the default", "path='" + font + "' cache_kb=''", 64, ""},
        {"overflow keeps the default", "path='" + font + "' cache_kb='4294967296'", 64, ""},
        {"missing file", "path='" + (temp / "missing.fnt") + "'", -1,
         "failed to open bitmap font '" + (temp / "missing.fnt") + "'\n"},
        {"not a font", "path='" + junk + "'", -1, "failed to load bitmap font '" + junk + "'\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        // Drops the messages of the previous case, so the searches below see only this one's.
        debug.Clear();
        {
            // The VM is gone before the stock is examined: a registered font has to outlive the VM
            // that read it. The expected 0 also holds for the missing and the unreadable file, so
            // a bad font does not fail the initialization.
            EnvironmentVM vm;
            ASSERT_EQ(InitializeFrom(vm, "<script><fonts><file name='EnvTestBitmap' " +
                                             c.attributes + "/></fonts></script>"),
                      0);
        }
        // A stock that was never created counts as "not registered", the same as a failed lookup.
        MirelGL::MGLFontObject* pFont =
            MirelGL::MGLFont::m_pFontStock != nullptr
                ? MirelGL::MGLFont::m_pFontStock->Lookup(u"EnvTestBitmap")
                : nullptr;
        if (c.nUnits < 0) {
            EXPECT_EQ(pFont, nullptr);
        } else {
            auto* pLoader = vslDynamicCast<MirelGL::MGLBitmapFontLoader>(pFont);
            ASSERT_NE(pLoader, nullptr);
            EXPECT_EQ(pLoader->GetCacheLimit(), uint32_t(c.nUnits));
            EXPECT_EQ(pLoader->GetFaceCount(), 1u);
        }
        if (c.debug.empty()) {
            // Both failure messages contain "bitmap font", so this search rules out either one
            // while allowing unrelated debug output.
            EXPECT_EQ(debug.Text().find("bitmap font"), std::string::npos) << debug.Text();
        } else {
            EXPECT_NE(debug.Text().find(c.debug), std::string::npos) << debug.Text();
        }
        // The cases share one face name. Without the removal, "missing file" would find the font
        // registered by the case before it.
        ForgetFont(u"EnvTestBitmap");
    }
    // Without a name or a path: nothing, and no message.
    debug.Clear();
    EnvironmentVM vm;
    ASSERT_EQ(InitializeFrom(vm, "<script><fonts><file path='" + font +
                                     "'/><file name='EnvTestNoPath'/></fonts></script>"),
              0);
    EXPECT_EQ(debug.Text().find("bitmap font"), std::string::npos) << debug.Text();
    EXPECT_TRUE(MirelGL::MGLFont::m_pFontStock == nullptr ||
                MirelGL::MGLFont::m_pFontStock->Lookup(u"EnvTestNoPath") == nullptr);
}

// The fallback is 9, a value that none of the valid texts yields, so a 9 in the table means that
// the attribute was rejected or absent.
TEST(VmEnvironmentVMNumbers, DecimalAttributes) {
    struct Case {
        const char* pszText;  // null: no attribute
        uint32_t nMaximum;
        uint32_t nExpected;
    };
    // The maximum is inclusive and nothing is clamped: 65535 is accepted, 65536 gives the
    // fallback. A plus sign and surrounding blanks are allowed, but inner blanks and a hexadecimal
    // prefix are not. The 23-digit text exceeds even 64 bits and must not wrap round into range.
    const Case cases[] = {
        {nullptr, 0xFFFF, 9},
        {"", 0xFFFF, 9},
        {"0", 0xFFFF, 0},
        {"65535", 0xFFFF, 65535},
        {"65536", 0xFFFF, 9},
        {"-1", 0xFFFF, 9},
        {"+12", 0xFFFF, 12},
        {" 34 ", 0xFFFF, 34},
        {"1 2", 0xFFFF, 9},
        {"0x10", 0xFFFF, 9},
        {"4294967295", 0xFFFFFFFFu, 0xFFFFFFFFu},
        {"4294967296", 0xFFFFFFFFu, 9},
        {"99999999999999999999999", 0xFFFFFFFFu, 9},
    };
    for (const Case& c : cases) {
        SSystem::SXMLDocument element;
        // Keeps a missing attribute apart from an empty one; both end in the fallback.
        if (c.pszText != nullptr) {
            element.SetAttribute(u"v", SSystem::SString(c.pszText));
        }
        EXPECT_EQ(EnvironmentVM::ReadDecimalAttribute(element, u"v", 9, c.nMaximum), c.nExpected)
            << (c.pszText != nullptr ? c.pszText : "(none)");
    }
    // Units are rounded down and then raised to at least 2: 191 / 64 gives 2, and 192 is the first
    // size to reach 3.
    EXPECT_EQ(EnvironmentVM::FontCacheUnits(100), 2u);
    EXPECT_EQ(EnvironmentVM::FontCacheUnits(4096), 64u);
    EXPECT_EQ(EnvironmentVM::FontCacheUnits(191), 2u);
    EXPECT_EQ(EnvironmentVM::FontCacheUnits(192), 3u);
}

// "sound" sets the primary format (44,100 / 2 / 16 by default); the sound
// layer's result comes back.
TEST(VmEnvironmentVMSound, SetsThePrimaryFormat) {
    struct Case {
        const char* pszName;
        std::string attributes;
        uint32_t nRate;
        uint16_t nChannels;
        uint16_t nBits;
    };
    const Case cases[] = {
        {"defaults", "", 44100, 2, 16},
        {"given", "frequency='22050' channels='1' bits_per_sample='8'", 22050, 1, 8},
        {"negative rate", "frequency='-8000'", 44100, 2, 16},
        {"channels past 16 bits", "channels='65538'", 44100, 2, 16},
        {"no numbers", "frequency='fast' channels='two' bits_per_sample=''", 44100, 2, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        // Made afresh for each case and declared before the VM, so it is in place when the format
        // is set and is destroyed after the VM.
        qgx_test::ManualAudio audio;
        SSystem::SXMLDocument element;
        std::string text = "<sound " + c.attributes + "/>";
        // The file is given a pointer to the characters of text, which therefore is a named
        // variable that outlives it.
        SSystem::SMemoryReferenceFile file(text.data(), uint32_t(text.size()));
        ASSERT_EQ(element.Read(&file, nullptr), 0);
        // Read leaves the parsed tag as a child of element, so the reader must be given that child
        // and not element itself.
        SSystem::SXMLDocument* pSound = element.GetChildElement(u"sound");
        ASSERT_NE(pSound, nullptr);
        EnvironmentVM vm;
        // The reader is called directly, on a VM that has not been initialized from a script.
        EXPECT_EQ(vm.ReadSoundElement(*pSound), 0);
        // Stops the test here if no mixer exists, since the next line dereferences it.
        ASSERT_NE(MirelGL::MGLSoundMixer::Get(), nullptr);
        const VSLPCMFormat& format = MirelGL::MGLSoundMixer::Get()->GetFormat();
        EXPECT_EQ(format.nSamplesPerSec, c.nRate);
        EXPECT_EQ(format.nChannels, c.nChannels);
        EXPECT_EQ(format.wBitsPerSample, c.nBits);
    }
}
