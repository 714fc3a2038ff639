// The environment: its file, settings, macros, strings and texts, the file
// namespace (mounts, the plain file system, the save directory) and the
// requirement check.
#include "common/environment/s_environment.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "common/environment/environment_test_support.h"
#include "common/environment/s_environment_texts.h"
#include "common/environment/s_shell_dialogs.h"
#include "common/system/s_file.h"
#include "common/system/s_file_opener.h"
#include "platform/ui/message_box.h"
#include "support/temp_directory.h"

namespace {

using SSystem::SEnvironment;
using SSystem::SString;

// Passes the length along with the pointer, so the result does not depend on a terminator.
std::u16string Wide(const std::string& text) {
    SString str(text.c_str());
    return std::u16string(str.GetText(), str.GetLength());
}

// A null result from ToAnsi becomes an empty string, because constructing std::string from null is
// undefined.
std::string Narrow(const SString& str) {
    SSystem::SArray<uint8_t> bytes;
    const char* p = reinterpret_cast<const char*>(str.ToAnsi(bytes));
    return p != nullptr ? std::string(p) : std::string();
}

void WriteFile(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// A missing file also reads as "", so a comparison with nonempty text fails when nothing was
// written.
std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Reads the whole of a file that the environment opened, and deletes it.
std::string ReadAndCloseEnvironment(SSystem::SFileInterface* pFile) {
    // Tests compare with this marker to tell a refused open from an empty file.
    if (pFile == nullptr) {
        return "<null>";
    }
    std::string text;
    char buffer[256];
    for (;;) {
        uint32_t n = pFile->Read(buffer, sizeof(buffer));
        if (n == 0) {
            break;
        }
        text.append(buffer, n);
    }
    delete pFile;
    return text;
}

// An environment whose CURRENT macro names a temporary folder, so that the
// default save directory lands there.
class Environment : public testing::Test {
protected:
    void SetUp() override { env.SetMacro(u"CURRENT", Wide(temp.Path().string()).c_str()); }

    // Copies the text because the memory file takes a mutable pointer. The copy outlives the load,
    // and the parse result is handed back so that tests can check failures.
    int Load(const std::string& xml) {
        std::string bytes = xml;
        SSystem::SMemoryReferenceFile file(bytes.data(), uint32_t(bytes.size()));
        return env.LoadEnvironment(&file, nullptr);
    }
    std::u16string Path(const std::string& name) { return Wide(temp / name); }

    // Declared before env and so destroyed after it, which keeps the folder in place while the
    // environment still has mounts in it.
    qgx_test::TempDirectory temp;
    SEnvironment env;
};

TEST_F(Environment, RuntimeClassAndBases) {
    EXPECT_STREQ(env.GetClassName(), "SSystem::SEnvironment");
    EXPECT_TRUE(env.IsKindOf(&SEnvironment::m_RuntimeClass));
    EXPECT_TRUE(env.IsKindOf(&SSystem::SEnvironmentInterface::m_RuntimeClass));
    EXPECT_TRUE(env.IsKindOf(&VSLObject::m_RuntimeClass));
    EXPECT_TRUE(env.IsKindOf(&SSystem::SProgressiveUserInterface::m_RuntimeClass));
    // A cast across from one base to the other has to give the properly adjusted address, the same
    // one a direct upcast gives.
    EXPECT_EQ(vslDynamicCast<SSystem::SProgressiveUserInterface>(
                  static_cast<SSystem::SEnvironmentInterface*>(&env)),
              static_cast<SSystem::SProgressiveUserInterface*>(&env));
}

// Checks a newly built environment. The heap default of 65280 is not a multiple of 1024, which
// matters once a vm element is applied.
TEST_F(Environment, DefaultsAfterReset) {
    EXPECT_FALSE(env.IsEnabledMirel2JITCompiler());
    EXPECT_TRUE(env.IsEnabledMirel2JITBoundary());
    EXPECT_FALSE(env.CanOpenAllFileForWriting());
    EXPECT_EQ(env.GetJITProcessorFeatures(), ~uint64_t(0));
    EXPECT_EQ(env.GetMaxHeapBlock(), 8192u);
    EXPECT_EQ(env.GetHeapSize(), 65280u);
    EXPECT_EQ(env.GetInitStackSize(), 4096u);
    EXPECT_EQ(env.GetRequiredMemory(), 0u);
    EXPECT_EQ(env.GetSaveDirectory(), nullptr);
    EXPECT_EQ(env.GetArchiveCount(), 0u);
}

// Sizes pass through whole kilobytes when the element is applied: 65280 / 1024 is 63.75, cut to
// 63, and 63 * 1024 is 64512. The stack of 4096 is exactly 4 KB and stays. The missing
// jit_boundary attribute turns the default of true into false.
TEST_F(Environment, EmptyVMElementTurnsTheCompilerOnAndRoundsTheHeap) {
    env.EnableMirel2JITCompiler(false);
    EXPECT_EQ(Load("<script><vm/></script>"), 0);
    EXPECT_TRUE(env.IsEnabledMirel2JITCompiler());
    EXPECT_FALSE(env.IsEnabledMirel2JITBoundary());
    EXPECT_EQ(env.GetJITProcessorFeatures(), ~uint64_t(0));
    EXPECT_EQ(env.GetHeapSize(), 64512u);
    EXPECT_EQ(env.GetInitStackSize(), 4096u);
    EXPECT_EQ(env.GetMaxHeapBlock(), 8192u);
}

TEST_F(Environment, VMSizesAndProcessorWords) {
    // Each processor word brings the bits of the weaker ones: mmx is 0x02, sse adds 0x08, sse2
    // adds 0x10 and sse3 adds 0x20, giving 0x3A. Words are split at spaces and tabs, case is
    // ignored and unknown words add nothing. An empty attribute means no features, while a missing
    // one leaves all bits set.
    struct Case {
        const char* attributes;
        uint64_t features;
    } cases[] = {
        {"x86=\"SSE2 junk\"", 0x1A},
        {"x86=\"\"", 0},
        {"x86=\"486\"", 0},
        {"x86=\"mmx\"", 0x02},
        {"x86=\"mmx\tsse\"", 0x0A},
        {"x86=\"  sse3 \"", 0x3A},
        {"x86=\"Sse2 ALL\"", ~uint64_t(0)},
        {"jit_compiler=\"true\"", ~uint64_t(0)},
    };
    for (const Case& c : cases) {
        // Starts each case afresh, since the processor features of an earlier vm element would
        // otherwise be kept. CURRENT is set again so that the default save directory stays in the
        // temporary folder.
        env.Reset();
        env.SetMacro(u"CURRENT", Wide(temp.Path().string()).c_str());
        Load(std::string("<script><vm ") + c.attributes + "/></script>");
        EXPECT_TRUE(env.IsEnabledMirel2JITCompiler()) << c.attributes;
        EXPECT_EQ(env.GetJITProcessorFeatures(), c.features) << c.attributes;
    }
    env.Reset();
    env.SetMacro(u"CURRENT", Wide(temp.Path().string()).c_str());
    // With two vm elements the first x86 value stays, while the other settings come from the
    // second. Heap and stack are given in kilobytes, 128 * 1024 = 131072 and 16 * 1024 = 16384,
    // but max_heap_block is taken as it stands.
    Load(
        "<script><vm x86='sse2'/><vm jit_compiler='false' jit_boundary='true' x86='mmx' "
        "heap_size='128' init_stack_size='16' max_heap_block='100'/></script>");
    EXPECT_FALSE(env.IsEnabledMirel2JITCompiler());
    EXPECT_TRUE(env.IsEnabledMirel2JITBoundary());
    EXPECT_EQ(env.GetJITProcessorFeatures(), 0x1Au);  // kept from the first element
    EXPECT_EQ(env.GetHeapSize(), 131072u);
    EXPECT_EQ(env.GetInitStackSize(), 16384u);
    EXPECT_EQ(env.GetMaxHeapBlock(), 100u);
}

TEST_F(Environment, RequirementUpdateAndDisplayElements) {
    Load(
        "<nivolen><display caption='Game'/>"
        "<requirement memory='512' cpu_features='FLOAT simd128 mmx'/>"
        "<update version='102' url='$(HOST)/versions.xml' auto_check='true' must_update='1' "
        "cmd='$(HOST)/setup -u %(url) -v %(version) %(url)'/></nivolen>");
    EXPECT_EQ(env.GetRequiredMemory(), 512u);
    // FLOAT gives 16 and simd128 gives 64, whatever their case; mmx is no word of this list and
    // adds no bit.
    EXPECT_EQ(env.GetRequiredFeatures(), 16u | 64u);
    EXPECT_TRUE(env.HasUpdateSource());
    EXPECT_TRUE(env.IsAutoCheck());
    EXPECT_FALSE(env.IsMustUpdate());  // only "true" is true
    EXPECT_EQ(env.GetVersion(), 102);
    SString name;
    env.GetApplicationName(name);
    EXPECT_EQ(name, u"Game");
    // Macros unknown to the table stay; the URL goes into the command as written.
    EXPECT_EQ(env.GetVersionsURL(), u"$(HOST)/versions.xml");
    // Both uses of %(url) are replaced, and %(version) becomes the number 102. HOST has no value
    // yet, so its macro remains in the URL and the command.
    EXPECT_EQ(env.GetUpdateCommandLine(),
              u"$(HOST)/setup -u $(HOST)/versions.xml -v 102 $(HOST)/versions.xml");
    // Macros are expanded while loading, so the value has to be set before the next Load.
    env.SetMacro(u"HOST", u"https://example.invalid");
    Load("<script><update url='$(HOST)/v.xml' cmd='run %(url)'/><display/></script>");
    EXPECT_EQ(env.GetVersionsURL(), u"https://example.invalid/v.xml");
    EXPECT_EQ(env.GetUpdateCommandLine(), u"run https://example.invalid/v.xml");
    // A display element without a caption clears the name; it does not keep "Game".
    env.GetApplicationName(name);
    EXPECT_EQ(name, u"");
}

TEST_F(Environment, ScriptRootWinsOverNivolenAndOtherTagsAreIgnored) {
    // Both roots are present and nivolen comes first, yet the caption is taken from script.
    Load(
        "<?xml version='1.0'?><nivolen><display caption='N'/></nivolen>"
        "<script><display caption='S'/><unknown/>text</script>");
    SString name;
    env.GetApplicationName(name);
    EXPECT_EQ(name, u"S");
    // A document with neither root applies nothing, so the name from the previous load stays.
    Load("<other><display caption='X'/></other>");
    env.GetApplicationName(name);
    EXPECT_EQ(name, u"S");
}

TEST_F(Environment, ParseErrorsAreReturnedAfterApplyingWhatWasRead) {
    // The text breaks off inside the vm tag. The caller gets a nonzero result, but the display
    // element before the break has already taken effect.
    EXPECT_NE(Load("<script><display caption='Partial'/><vm"), 0);
    SString name;
    env.GetApplicationName(name);
    EXPECT_EQ(name, u"Partial");
}

TEST_F(Environment, MacroExpansion) {
    env.SetMacro(u"CURRENT", u"/games/q");
    // The value is stored as written, even though CURRENT is already defined; a$(LOOP)b therefore
    // gives a$(CURRENT)b.
    env.SetMacro(u"LOOP", u"$(CURRENT)");
    struct Case {
        const char16_t* text;
        const char16_t* expanded;
    } cases[] = {
        {u"$(CURRENT)\\save", u"/games/q\\save"},
        {u"$(CURRENT)/$(NONE)/$(CURRENT)", u"/games/q/$(NONE)//games/q"},
        {u"$(CURRENT", u"$(CURRENT"},
        {u"a$(LOOP)b", u"a$(CURRENT)b"},  // a value is never expanded again
        {u"$(current)", u"$(current)"},   // names compare exactly
        {u"", u""},
    };
    // Expansion replaces text only and does not join paths: a slash before a macro whose value
    // starts with one gives two. Unknown names and an unclosed "$(" are left alone.
    for (const Case& c : cases) {
        SString str(c.text);
        env.ExpandMacros(str);
        EXPECT_EQ(str, c.expanded) << Narrow(SString(c.text));
    }
}

TEST_F(Environment, DefaultMacrosNameTheLinuxFolders) {
    env.SetDefaultMacros();
    SString current;
    // The expected folders are asked from SFile, since they depend on the machine and the user
    // running the test.
    SSystem::SFile::GetDefaultDirectory(current, u"Current", nullptr);
    EXPECT_EQ(*env.GetMacro(u"CURRENT"), current);
    EXPECT_EQ(*env.GetMacro(u"SYSTEM"), u"/usr");
    // SYSDRV is defined but empty, which differs from an undefined macro, for which there would be
    // no string to dereference.
    EXPECT_EQ(*env.GetMacro(u"SYSDRV"), u"");
    SString data;
    SSystem::SFile::GetDefaultDirectory(data, u"AppData", nullptr);
    EXPECT_EQ(*env.GetMacro(u"APPDATA"), data);
    ASSERT_NE(env.GetMacro(u"DOCUMENTS"), nullptr);
}

TEST_F(Environment, EnvironmentStringsAndTexts) {
    env.SetMacro(u"HOME", u"/h");
    Load(
        "<script src='$(HOME)/main.mx'><online no_confirm='true'/>"
        "<text><ID_CONFIRM_DOWNLOAD>Get %(0) files ok?\\nsure (%(1)MB)</ID_CONFIRM_DOWNLOAD>"
        "</text></script>");
    SString value(u"untouched");
    // The path names elements from the root down and ends with the attribute. The value comes back
    // with its macros expanded.
    EXPECT_TRUE(env.GetEnvironmentString(value, u"script\\src"));
    EXPECT_EQ(value, u"/h/main.mx");
    EXPECT_TRUE(env.GetEnvironmentString(value, u"script\\online\\no_confirm"));
    EXPECT_EQ(value, u"true");
    // Given a known value again, to show that a failed lookup leaves the caller's string as it
    // was.
    value = u"untouched";
    EXPECT_FALSE(env.GetEnvironmentString(value, u"nivolen\\src"));
    EXPECT_EQ(value, u"untouched");

    // The target language is global to the process, so it is put back at the end for the tests
    // that follow.
    SSystem::LanguageType saved = SSystem::g_languageTarget;
    for (SSystem::LanguageType language : {SSystem::languageJapanese, SSystem::languageEnglish}) {
        SSystem::g_languageTarget = language;
        SString text;
        // The arguments fill %(0) and %(1) in order, here 3 and 12. The backslash and n in the XML
        // text become a line break.
        env.LoadText(text, u"ID_CONFIRM_DOWNLOAD", u"3", u"12");
        EXPECT_EQ(text, u"Get 3 files ok?\nsure (12MB)");  // the replacement, in both languages
    }
    SString text;
    SSystem::g_languageTarget = SSystem::languageEnglish;
    // The document does not replace this text, so the built-in one for the current language is
    // used.
    env.LoadText(text, u"ID_CONFIRM_INIT_COPY", u"4", u"7");
    EXPECT_EQ(text, u"Should copy 4 files (7MB)");
    env.LoadText(text, u"ID_CONFIRM_REQ_JIT_FEATURES");
    EXPECT_EQ(text,
              u"Not recommended processor features.\n(Will not be enough performance to "
              u"run)\nWill you launch?");
    SSystem::g_languageTarget = SSystem::languageJapanese;
    env.LoadText(text, u"ID_CONFIRM_REQ_MEMORY", u"2048");
    EXPECT_EQ(
        text,
        u"メモリの空き容量が不足しています。\n（推奨空きメモリサイズ：2048 MB）\n起動しますか？");
    SSystem::g_languageTarget = saved;
    // An identifier that neither the document nor the built-in texts have returns the fallback.
    EXPECT_EQ(env.GetText(text, u"ID_NONE", u"fallback"), u"fallback");
}

TEST_F(Environment, TheDefaultSaveDirectoryIsCurrentAndIsCreated) {
    // Neither run nor run/save exists yet, so the check below also shows that missing parent
    // folders are made.
    env.SetMacro(u"CURRENT", Path("run/save").c_str());
    Load("<script/>");
    auto* pSave = vslDynamicCast<SSystem::SOffsetFileOpener>(env.GetSaveDirectory());
    ASSERT_NE(pSave, nullptr);
    EXPECT_EQ(pSave->GetBaseDirectory(), Path("run/save").c_str());
    EXPECT_TRUE(std::filesystem::is_directory(temp / "run/save"));
    // Without a root nothing is applied, not even the default.
    SEnvironment other;
    std::string bytes = "<other/>";
    SSystem::SMemoryReferenceFile file(bytes.data(), uint32_t(bytes.size()));
    other.LoadEnvironment(&file, nullptr);
    EXPECT_EQ(other.GetSaveDirectory(), nullptr);
}

TEST_F(Environment, SaveDirectoryElementsChooseByPlatformAndVersion) {
    // The platform information is global, so the real values are kept and restored after the
    // simulated ones.
    const SSystem::PLATFORM_INFORMATION saved = SSystem::g_infoPlatform;
    SSystem::g_infoPlatform.m_nFamily = SSystem::PLATFORM_FAMILY_WINDOWS;
    SSystem::g_infoPlatform.m_nPlatform = SSystem::PLATFORM_WINDOWS_NT;
    // The major number is in the high 16 bits and the minor in the low ones, so this is 6.1. A
    // version attribute must match and is not a minimum: 5.1 and 10 are both refused. A major
    // number alone, 6, accepts any minor, and spaces around the parts are ignored.
    SSystem::g_infoPlatform.m_nVersion = 6u << 16 | 1u;
    struct Case {
        const char* attributes;
        bool applies;
    } cases[] = {
        {"", true},
        {"platform='1'", false},
        {"platform='2'", true},
        {"version='6'", true},
        {"version='6.1'", true},
        {"version=' 6 . 1'", true},
        {"version='6.0'", false},
        {"version='5.1'", false},
        {"version='10'", false},
        {"version=''", true},
    };
    for (const Case& c : cases) {
        env.Reset();
        // CURRENT is where the default save directory goes, so a skipped element can be told from
        // an applied one by the folder name.
        env.SetMacro(u"CURRENT", Path("current").c_str());
        Load(std::string("<script><save_dir path='") + (temp / "chosen") + "' " + c.attributes +
             " accept_other_dir='true'/></script>");
        auto* pSave = vslDynamicCast<SSystem::SOffsetFileOpener>(env.GetSaveDirectory());
        ASSERT_NE(pSave, nullptr);
        EXPECT_EQ(pSave->GetBaseDirectory(), Path(c.applies ? "chosen" : "current").c_str())
            << c.attributes;
        EXPECT_TRUE(env.CanOpenAllFileForWriting()) << c.attributes;  // set even when skipped
    }
    SSystem::g_infoPlatform.m_nFamily = 0;  // another family: always applies
    env.Reset();
    Load(std::string("<script><save_dir path='") + (temp / "other") + "' platform='1'/></script>");
    EXPECT_EQ(
        vslDynamicCast<SSystem::SOffsetFileOpener>(env.GetSaveDirectory())->GetBaseDirectory(),
        Path("other").c_str());
    SSystem::g_infoPlatform = saved;
}

// --- the file namespace ---

class EnvironmentFiles : public Environment {
protected:
    // Builds two folders with overlapping names and mounts them in order as one and two. The mixed
    // case in first/Data/Sub lets the tests show that lookups fold case even where the file system
    // does not. The save directory is kept apart from both.
    void SetUp() override {
        Environment::SetUp();
        WriteFile(temp.Path() / "first/same.txt", "first");
        WriteFile(temp.Path() / "first/Data/Sub/Mixed.TXT", "mixed");
        WriteFile(temp.Path() / "first/Data/a.png", "a1");
        WriteFile(temp.Path() / "second/same.txt", "second");
        WriteFile(temp.Path() / "second/only.txt", "only");
        WriteFile(temp.Path() / "second/data/a.png", "a2");
        WriteFile(temp.Path() / "second/data/b.png", "b2");
        ASSERT_EQ(Load("<script><save_dir path='" + (temp / "save") + "'/>" +
                       "<file id='one' path='" + (temp / "first") + "'/>" +
                       "<file id='two' path='" + (temp / "second") + "'/></script>"),
                  0);
        ASSERT_EQ(env.GetArchiveCount(), 2u);
    }
    std::string Read(const char16_t* path) {
        return ReadAndCloseEnvironment(env.OpenFile(path, SSystem::SFILE_OPEN_READ));
    }
};

TEST_F(EnvironmentFiles, MountsAnswerInOrder) {
    EXPECT_EQ(env.FindArchive(u"two"), 1);
    // Identifiers compare exactly, unlike file names inside the mounts.
    EXPECT_EQ(env.FindArchive(u"TWO"), -1);
    SString id;
    EXPECT_TRUE(env.GetArchiveID(id, 0));
    EXPECT_EQ(id, u"one");
    // Only indexes 0 and 1 exist; the first one past the end gives false here and null from
    // GetArchive.
    EXPECT_FALSE(env.GetArchiveID(id, 2));
    EXPECT_EQ(env.GetArchive(2), nullptr);

    EXPECT_EQ(Read(u"same.txt"), "first");
    EXPECT_EQ(Read(u"only.txt"), "only");
    env.EnableArchive(u"one", false);
    EXPECT_EQ(Read(u"same.txt"), "second");
    EXPECT_TRUE(env.IsExistingFile(u"data\\sub\\mixed.txt"));  // disabled mounts still answer
    SSystem::FILE_STATE state{};
    ASSERT_EQ(env.QueryFileState(u"data/Sub/Mixed.txt", state), 0);
    EXPECT_EQ(state.m_nSize, 5u);
    env.EnableArchive(u"one", true);
    EXPECT_EQ(env.RemoveArchive(u"one"), 0);
    // Once removed, the identifier is unknown, so a second removal reports -1.
    EXPECT_EQ(env.RemoveArchive(u"one"), -1);
    EXPECT_EQ(Read(u"same.txt"), "second");
}

TEST_F(EnvironmentFiles, NamesFoldCase) {
    EXPECT_EQ(Read(u"DATA\\SUB\\mixed.txt"), "mixed");
    EXPECT_EQ(Read(u"data/sub/MIXED.txt"), "mixed");
    // Folding must not turn a missing name into a match; the folder exists here but the file does
    // not.
    EXPECT_EQ(Read(u"data\\sub\\missing.txt"), "<null>");
}

TEST_F(EnvironmentFiles, ListingJoinsEveryMount) {
    SSystem::SStringArray names;
    EXPECT_EQ(env.ListFiles(names, u"data\\*.png"), 0);
    std::string listed;
    for (SString* p : names) {
        listed += Narrow(*p) + ";";
    }
    EXPECT_EQ(listed, "data\\a.png;data\\a.png;data\\b.png;");
    // The array is reused: the result holds no images from the first call, so ListFiles replaces
    // its contents. The pattern matches without regard to case but does not enter folders, so
    // Data/Sub/Mixed.TXT is absent.
    env.ListFiles(names, u"*.TXT");
    listed.clear();
    for (SString* p : names) {
        listed += Narrow(*p) + ";";
    }
    EXPECT_EQ(listed, "same.txt;only.txt;same.txt;");
}

TEST_F(EnvironmentFiles, WritesGoToTheSaveDirectory) {
    // SFILE_OPEN_CREATE_DIRS is needed because folders such as data or host/dir do not exist under
    // the save directory yet.
    const uint32_t kWrite =
        SSystem::SFILE_OPEN_CREATE | SSystem::SFILE_OPEN_WRITE | SSystem::SFILE_OPEN_CREATE_DIRS;
    struct Case {
        const char16_t* path;
        const char* landed;  // under the save directory
    } cases[] = {
        {u"C:\\data\\x.dat", "data/x.dat"}, {u"\\data\\y.dat", "data/y.dat"},
        {u"same.txt", "same.txt"},          {u"http://host/dir/z.dat", "host/dir/z.dat"},
        {u"./a/./b.dat", "a/b.dat"},
    };
    for (const Case& c : cases) {
        SSystem::SFileInterface* pFile = env.OpenFile(c.path, kWrite);
        ASSERT_NE(pFile, nullptr) << c.landed;
        EXPECT_EQ(pFile->Write("w", 1), 1u);
        // The file has to be closed before its contents are read back from disk.
        delete pFile;
        EXPECT_EQ(ReadFile(temp.Path() / "save" / c.landed), "w") << c.landed;
    }
    // A write never touches a mount, and a read of a relative path finds the
    // mount first, then the save directory.
    EXPECT_EQ(ReadFile(temp.Path() / "first/same.txt"), "first");
    EXPECT_EQ(Read(u"same.txt"), "first");
    EXPECT_EQ(Read(u"data\\x.dat"), "w");
    EXPECT_EQ(Read(u"C:\\data\\x.dat"), "w");
}

TEST_F(EnvironmentFiles, RedirectedWritesNeverLeaveTheSaveDirectory) {
    const uint32_t kWrite =
        SSystem::SFILE_OPEN_CREATE | SSystem::SFILE_OPEN_WRITE | SSystem::SFILE_OPEN_CREATE_DIRS;
    // The refusal must hold with the flag on as well, since accepting all files is for absolute
    // paths and not for climbing out of the save directory.
    for (bool bAcceptAll : {false, true}) {
        env.AcceptAllFileForWriting(bAcceptAll);
        // In a/../../escape.dat the first ".." only cancels a and the second one leaves the root,
        // so checking just the start of a path would not be enough.
        for (const char16_t* path : {u"..\\escape.dat", u"C:\\..\\escape.dat",
                                     u"a/../../escape.dat", u"http://../escape.dat"}) {
            SSystem::SFileInterface* pFile = env.OpenFile(path, kWrite);
            EXPECT_EQ(pFile, nullptr) << Narrow(SString(path));
            delete pFile;
        }
    }
    // One level above save is the temporary folder itself, where an escaped file would appear.
    EXPECT_FALSE(std::filesystem::exists(temp.Path() / "escape.dat"));
}

TEST_F(EnvironmentFiles, AcceptingWritesEverywhereOpensAbsolutePaths) {
    // SFILE_OPEN_CREATE_DIRS is left out, so the first open fails: the absolute path is redirected
    // below save, where its folders are missing.
    const uint32_t kWrite = SSystem::SFILE_OPEN_CREATE | SSystem::SFILE_OPEN_WRITE;
    const std::u16string outside = Path("outside.dat");
    EXPECT_EQ(env.OpenFile(outside.c_str(), kWrite), nullptr);  // would land in save/<path>
    env.AcceptAllFileForWriting(true);
    SSystem::SFileInterface* pFile = env.OpenFile(outside.c_str(), kWrite);
    ASSERT_NE(pFile, nullptr);
    delete pFile;
    EXPECT_TRUE(std::filesystem::exists(temp.Path() / "outside.dat"));
}

TEST_F(EnvironmentFiles, SaveDirectoryQueriesUseTheFileName) {
    WriteFile(temp.Path() / "save/b.txt", "saved");
    // No mount has this name, so the answer comes from the save directory, asked for the last part
    // of the path only. That is why a\b.txt is found although save has no folder a.
    EXPECT_TRUE(env.IsExistingFile(u"a\\b.txt"));  // asks the save directory for b.txt
    EXPECT_FALSE(env.IsExistingFile(u"b\\missing.txt"));
    // With writes accepted everywhere the shortening to the file name stops, so a\b.txt is no
    // longer found, while a query for plain b.txt still reaches the save directory.
    env.AcceptAllFileForWriting(true);
    EXPECT_FALSE(env.IsExistingFile(u"a\\b.txt"));
    SSystem::FILE_STATE state{};
    EXPECT_EQ(env.QueryFileState(u"b.txt", state), 0);
    EXPECT_EQ(state.m_nSize, 5u);
    // Without a save directory the saved file is out of reach, and a relative write is refused
    // instead of landing somewhere else.
    env.SetSaveDirectory(nullptr);
    EXPECT_FALSE(env.IsExistingFile(u"b.txt"));
    EXPECT_EQ(env.QueryFileState(u"b.txt", state), 1);
    EXPECT_EQ(env.OpenFile(u"b.txt", SSystem::SFILE_OPEN_CREATE | SSystem::SFILE_OPEN_WRITE),
              nullptr);
}

TEST_F(EnvironmentFiles, TheDefaultEnvironmentServesThePathFunctions) {
    // The default is global; a pointer left over from another test would make the checks below
    // meaningless.
    ASSERT_EQ(SSystem::SEnvironmentInterface::m_pDefault, nullptr);
    SSystem::SEnvironmentInterface::m_pDefault = &env;
    // The free function has no environment argument, so finding only.txt shows that it goes
    // through the default one and its mounts.
    EXPECT_EQ(ReadAndCloseEnvironment(SSystem::vslOpenFile(u"only.txt", SSystem::SFILE_OPEN_READ)),
              "only");
    {
        // A destroyed default environment clears the global.
        auto* pOther = new SEnvironment;
        SSystem::SEnvironmentInterface::m_pDefault = pOther;
        delete pOther;
        EXPECT_EQ(SSystem::SEnvironmentInterface::m_pDefault, nullptr);
    }
    SSystem::SEnvironmentInterface::m_pDefault = nullptr;
}

TEST_F(EnvironmentFiles, DirectoryElementsEnterTheirFilesAsPendingCopies) {
    // Drops the two mounts from SetUp and anything pending, so the single entry counted below
    // comes from this document.
    env.Reset();
    env.SetMacro(u"SRC", u"/media/disc");
    Load("<script><file id='d' path='" + (temp / "first") +
         "'><file path='$(SRC)/x/one.bin' display_name='One' crc='1A2b' size='77'/>"
         "<other/></file></script>");
    ASSERT_EQ(env.GetPendingEntries().GetLength(), 1u);
    const SEnvironment::UPDATE_ENTRY* pEntry = env.GetPendingEntries().GetAt(0);
    EXPECT_EQ(pEntry->m_bDownload, 0);
    EXPECT_EQ(pEntry->m_bArchive, 0);
    EXPECT_EQ(pEntry->m_strID, u"d");
    EXPECT_EQ(pEntry->m_strSource, u"/media/disc/x/one.bin");
    // The target is the mounted folder plus the last part of the source: x/one.bin becomes one.bin
    // directly under first.
    EXPECT_EQ(pEntry->m_strTarget, (Path("first") + u"\\one.bin").c_str());
    EXPECT_EQ(pEntry->m_strDisplayName, u"One");
    // The checksum is read as hexadecimal in either case, the size as decimal.
    EXPECT_EQ(pEntry->m_nCRC32, 0x1A2Bu);
    EXPECT_EQ(pEntry->m_nSize, 77u);
    EXPECT_TRUE(env.HasPendingFiles());
}

TEST_F(EnvironmentFiles, ArchivesToFetchAreNeverMountedWhileApplying) {
    env.Reset();
    env.SetMacro(u"CURRENT", Path("cur").c_str());
    // A download attribute or a nested file element makes an archive pending, so it is not
    // mounted. The third element repeats the identifier dl and is refused, which leaves two
    // entries in document order; index 1 is therefore the copy.
    Load(
        "<script><archive id='dl' path='a.orvix' download='https://h/info.xml'/>"
        "<archive id='cp' path='b.orvix' key='secret' display_name='B'>"
        "<file path='/src/b.orvix' crc='ff' size='9'/></archive>"
        "<archive id='dl' path='c.orvix' download='https://h/c.xml'/></script>");
    EXPECT_EQ(env.GetArchiveCount(), 0u);
    ASSERT_EQ(env.GetPendingEntries().GetLength(), 2u);  // a repeated identifier is refused
    const SEnvironment::UPDATE_ENTRY* pCopy = env.GetPendingEntries().GetAt(1);
    EXPECT_EQ(pCopy->m_bArchive, 1);
    EXPECT_EQ(pCopy->m_strKey, u"secret");
    EXPECT_EQ(pCopy->m_strSource, u"/src/b.orvix");
    EXPECT_EQ(pCopy->m_nCRC32, 0xFFu);
}

TEST(EnvironmentPaths, Kinds) {
    // A leading separator of either kind or a colon makes a path absolute, even in C:x. A URL
    // needs more than a colon: a:/b has a single slash, and in x\y:z// the two slashes do not
    // follow the colon.
    struct Case {
        const char16_t* path;
        bool absolute, url;
    } cases[] = {
        {u"a/b", false, false},     {u"/a", true, false},        {u"\\a", true, false},
        {u"C:x", true, false},      {u"http://h/x", true, true}, {u"a:/b", true, false},
        {u"x\\y:z//", true, false}, {u"", false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SSystem::vslIsAbsoluteEnvironmentPath(c.path), c.absolute);
        EXPECT_EQ(SSystem::vslIsURLEnvironmentPath(c.path), c.url);
    }
}

TEST(EnvironmentPaths, CreateDirectoryPathMakesEveryLevel) {
    qgx_test::TempDirectory temp;
    // Null is a failure and not an empty success; both kinds of separator work in the next call.
    EXPECT_EQ(SEnvironment::CreateDirectoryPath(nullptr), 1);
    EXPECT_EQ(SEnvironment::CreateDirectoryPath(Wide(temp / "a/b\\c").c_str()), 0);
    EXPECT_TRUE(std::filesystem::is_directory(temp.Path() / "a/b/c"));
    // A trailing separator creates the whole path once more, which then
    // exists: the last creation, and so the result, fails.
    EXPECT_EQ(SEnvironment::CreateDirectoryPath(Wide(temp / "a//d/").c_str()), 1);
    EXPECT_TRUE(std::filesystem::is_directory(temp.Path() / "a/d"));
    WriteFile(temp.Path() / "file", "x");
    // A regular file stands where a folder would be needed, so the level below it cannot be made.
    EXPECT_EQ(SEnvironment::CreateDirectoryPath(Wide(temp / "file/sub").c_str()), 1);
}

// --- requirements ---

class EnvironmentRequirements : public EnvironmentTestSupport::ScriptedService {
protected:
    // The base fixture is set up first and torn down last. The language is fixed to English
    // because the tests look for message wording, and the application name is the caption expected
    // in the transcript.
    void SetUp() override {
        ScriptedService::SetUp();
        m_saved = SSystem::g_languageTarget;
        SSystem::g_languageTarget = SSystem::languageEnglish;
        env.SetApplicationName(u"Quillmere");
    }
    void TearDown() override {
        SSystem::g_languageTarget = m_saved;
        ScriptedService::TearDown();
    }
    // Loads the given limits into env without a Reset, so a later call replaces the earlier
    // requirement while the application name from SetUp remains.
    void Require(uint32_t nMegabytes, const char* features) {
        std::string xml = "<script><requirement memory='" + std::to_string(nMegabytes) +
                          "' cpu_features='" + features + "'/><save_dir/></script>";
        SSystem::SMemoryReferenceFile file(xml.data(), uint32_t(xml.size()));
        env.LoadEnvironment(&file, nullptr);
        env.SetSaveDirectory(nullptr);
    }

    SEnvironment env;
    SSystem::LanguageType m_saved{};
};

TEST_F(EnvironmentRequirements, CodeFeatures) {
    // The 0x10 bit alone, the one sse2 adds, is enough for the full set 0x73. Without it, 0x0A
    // yields only 0x11, which is what the prompts below depend on.
    EXPECT_EQ(SEnvironment::GetCodeFeatures(0x10), 0x73u);
    EXPECT_EQ(SEnvironment::GetCodeFeatures(0x3A), 0x73u);
    EXPECT_EQ(SEnvironment::GetCodeFeatures(0x0A), 0x11u);
    SSystem::MEMORY_STATUS status{};
    // Physical memory is the small figure here, 3 MB, and it decides the result although the
    // virtual space is vast.
    status.m_nAvailablePhysical = 3u << 20;
    status.m_nAvailableVirtual = uint64_t(1) << 46;
    EXPECT_EQ(SEnvironment::GetAvailableMemory(status), 3u << 20);
}

TEST_F(EnvironmentRequirements, ShortMemoryAsksAndCancelEndsStartUp) {
    Require(2048, "");
    // The answer has to be queued before the check, which shows the dialog and waits for its
    // result inside the call.
    script.Answer(Platform::kIdCancel);
    // The requirement is in megabytes and the available amount in bytes, hence the shift by 20.
    // 1500 MB is below 2048, so the user is asked, and Cancel returns 1 to stop the launch.
    EXPECT_EQ(env.CheckRequirementsWith(uint64_t(1500) << 20, 0x10), 1);
    const std::string transcript = script.Transcript();
    EXPECT_NE(transcript.find("Not enough memory to launch.\n(recommends : 2048 MB)\nWill you "
                              "launch?\" \"Quillmere\""),
              std::string::npos)
        << transcript;
    script.Reset();
    script.Answer(Platform::kIdOk);
    EXPECT_EQ(env.CheckRequirementsWith(uint64_t(1500) << 20, 0x10), 0);
    // Clears the transcript and queues no answer, so the empty transcript at the end proves that
    // neither call asked. Exactly the required amount counts as enough.
    script.Reset();
    EXPECT_EQ(env.CheckRequirementsWith(uint64_t(2048) << 20, 0x10), 0);  // enough
    EXPECT_EQ(env.CheckRequirementsWith(0, 0x10), 0);                     // unknown: skipped
    EXPECT_EQ(script.Transcript(), "");
}

TEST_F(EnvironmentRequirements, NoRequirementNeverAsks) {
    Require(0, "saturation float simd64 simd128");
    // A single byte is available, but a requirement of 0 asks for nothing, and 0x10 covers all the
    // listed features.
    EXPECT_EQ(env.CheckRequirementsWith(1, 0x10), 0);
    EXPECT_EQ(script.Transcript(), "");
}

TEST_F(EnvironmentRequirements, ProcessorFeaturesWithoutSSE2) {
    struct Case {
        const char* features;
        bool asks;
    } cases[] = {
        {"float", false},        {"simd64", true}, {"saturation", true},
        {"simd128 float", true}, {"", false},
    };
    for (const Case& c : cases) {
        Require(0, c.features);
        script.Reset();
        // Cancel is queued even for cases that should not ask; a result of 0 then means that no
        // dialog took the answer.
        script.Answer(Platform::kIdCancel);
        // 0x0A has no sse2, so the code features are 0x11. That contains the 16 of float but not
        // the 64 of simd128, and one missing feature is enough: "simd128 float" asks too.
        EXPECT_EQ(env.CheckRequirementsWith(uint64_t(1) << 40, 0x0A), c.asks ? 1 : 0) << c.features;
        EXPECT_EQ(
            script.Transcript().find("Not recommended processor features.") != std::string::npos,
            c.asks)
            << c.features;
    }
    Require(0, "simd128");
    script.Reset();
    script.Answer(Platform::kIdOk);
    EXPECT_EQ(env.CheckRequirementsWith(0, 0), 0);  // OK launches
}

TEST_F(EnvironmentRequirements, WithSSE2NothingAsks) {
    Require(0, "saturation float simd64 simd128");
    // Available memory of 0 means unknown and skips that check, so the result rests on the
    // processor features alone.
    EXPECT_EQ(env.CheckRequirementsWith(0, 0x10), 0);
    EXPECT_EQ(script.Transcript(), "");
}

}  // namespace
