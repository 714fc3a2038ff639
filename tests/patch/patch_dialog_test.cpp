// The patch dialog with the scripted dialog backend: its texts, the about
// box, the registry lookup, the patch data, and the copy with its failures.
#include "patch/patch_dlg.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include <functional>
#include <string>
#include <vector>

#include "common/base/text/vsl_install_log.h"
#include "patch/patch_app.h"
#include "patch/patch_test_support.h"
#include "platform/ui/dialog_script.h"
#include "platform/ui/dialog_service.h"
#include "support/temp_directory.h"

namespace {

using namespace PatchTestSupport;
using qgx_test::ScopedRegistryDirectory;
using qgx_test::TempDirectory;

const std::string kCaption = "\"" + Platform::ProgramBaseName() + "\"";
const std::string kNotInstalled =
    "message \"Quillmereはインストールされていません。\" " + kCaption + " 0x10 -> 1\n";
const std::string kNoPatchData =
    "message \"パッチデータが見つかりません。\" " + kCaption + " 0x10 -> 1\n";
const std::string kFailed =
    "message \"パッチ適用中にエラーが発生しました。\" " + kCaption + " 0x10 -> 1\n";
const std::string kApplied = "message \"パッチを適用しました。\" " + kCaption + " 0x40 -> 1\n";

bool Has(const std::string& transcript, const std::string& line) {
    return transcript.find(line) != std::string::npos;
}

class PatchDialog : public testing::Test {
public:
    void SetUp() override {
        Platform::StartDialogService(Platform::DialogBackendKind::Scripted);
        Platform::DialogScript::Get().Reset();
        m_game = m_dir.Path() / "Quillmere";
        m_source = m_dir.Path() / "source";
        m_program = m_dir.Path() / "quillmere-patch";
        fs::create_directories(m_game);
        fs::create_directories(m_source);
        // Failures are logged in the state folder: the test's own.
        const char* pszState = std::getenv("XDG_STATE_HOME");
        m_bHadState = pszState != nullptr;
        m_savedState = pszState != nullptr ? pszState : "";
        setenv("XDG_STATE_HOME", m_stateDir.Path().c_str(), 1);
    }
    void TearDown() override {
        Platform::DialogScript::Get().Reset();
        Platform::StopDialogService();
        if (m_bHadState) {
            setenv("XDG_STATE_HOME", m_savedState.c_str(), 1);
        } else {
            unsetenv("XDG_STATE_HOME");
        }
    }
    bool m_bHadState = false;
    std::string m_savedState;
    TempDirectory m_stateDir;  // apart from m_dir, whose snapshots the tests compare

    // A game installed in m_game: files, a sub-folder and its log.
    void InstallGame() {
        WriteText(m_game / "Game.exe", "game 1.01");
        WriteText(m_game / "readme.txt", "read me 1.01");
        WriteText(m_game / "data/a.bin", "a 1.01");
        WriteText(m_game / "data/maps/one.map", "map 1.01");
        WriteText(m_game / "uninst.log", Log({"Game.exe", "readme.txt"}));
        RegisterGame(m_game.string());
    }

    // An install log listing the files of m_game, as the log writer lays it
    // out (long lines are broken before an attribute).
    std::string Log(const std::vector<std::string>& files) const { return LogOf(m_game, files); }
    static std::string LogOf(const fs::path& folder, const std::vector<std::string>& files) {
        std::string text = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<setup>\r\n";
        text += "\t<directory path=\"" + folder.string() + "\">\r\n";
        for (const std::string& file : files) {
            text += "\t\t<file path=\"" + file + "\"/>\r\n";
        }
        text += "\t</directory>\r\n</setup>\r\n";
        EMemoryFile in;
        EXPECT_EQ(in.Create(uint32_t(text.size())), 0);
        in.Write(text.data(), uint32_t(text.size()));
        in.Seek(0, VSL_FILE_BEGIN);
        EInstallLog log;
        EXPECT_EQ(log.Load(&in), 0);
        EMemoryFile out;
        EXPECT_EQ(out.Create(uint32_t(text.size())), 0);
        log.Save(&out);
        return std::string(reinterpret_cast<const char*>(out.GetBuffer()), out.GetLength());
    }

    // The patch's files in m_source.
    void WritePatch() {
        WriteText(m_source / "Game.exe", "game 1.02");
        WriteText(m_source / "new.txt", "new in 1.02");
        WriteText(m_source / "empty.bin", "");
        WriteText(m_source / "data/a.bin", std::string(65537, 'a'));
        WriteText(m_source / "data/maps/one.map", std::string(65536, 'm'));
        WriteText(m_source / "data/maps/two.map", "map two");
    }

    // The program file carrying an archive of m_source.
    void MakeProgram(const char* pszEncoding = "stored") {
        const fs::path archive = m_dir.Path() / "patch.orvix";
        MakeArchive(m_source, archive, pszEncoding);
        MakeProgramFile(m_program, ResourceImage(archive));
    }

    // Runs the dialog: the start button, then OK for each message box.
    // Returns the transcript; *pFailure receives the cause of a failure.
    std::string Start(int nResult = Platform::kIdOk, std::string* pFailure = nullptr) {
        auto& script = Platform::DialogScript::Get();
        script.Press(1);
        script.Answer(Platform::kIdOk);
        CPatchDlg dialog;
        dialog.SetProgramFile(m_program.c_str());
        EXPECT_EQ(dialog.DoModal(), nResult);
        if (pFailure != nullptr) {
            *pFailure = dialog.GetFailure();
        }
        return script.Transcript();
    }

    TempDirectory m_dir;
    ScopedRegistryDirectory m_registry;
    fs::path m_game, m_source, m_program;
};

TEST_F(PatchDialog, ShowsItsTextsAndTheAboutBox) {
    auto& script = Platform::DialogScript::Get();
    script.ChooseSystemCommand(16);
    script.Press(Platform::kIdOk);  // the about box's OK
    script.Cancel();                // the patch dialog's quit
    CPatchDlg dialog;
    EXPECT_EQ(dialog.DoModal(), Platform::kIdCancel);
    EXPECT_EQ(script.Transcript(),
              "show 102 \"Quillmere\" depth 1: button 1* \"開始\" | button 2 \"終了\" | "
              "text 1001 \"開始ボタンを押すと「Quillmere」修正プログラムを適用します。\" | "
              "group 1000 \"Quillmere - 修正プログラム 1.02\" ; menu - 16 "
              "\"Quillmereパッチのバージョン\" ; icon 128\n"
              "system 102 16\n"
              "show 100 \"Quillmereパッチのバージョン\" depth 2: icon 128 | "
              "text 1002 \"Quillmere version 1.02\" | "
              "text 1003 \"Copyright (C) 2003 Quillmere Works\" | button 1* \"OK\" ; icon 128\n"
              "press 100 1\n"
              "end 100 -> 1\n"
              "cancel 102\n"
              "end 102 -> 2\n");
    // Minimised or dragged, the dialog shows the program's icon.
    EXPECT_EQ(dialog.OnQueryDragIcon(), 128);
    // The icon holds the four sizes.
    auto icon = Platform::FindIcon(128);
    ASSERT_NE(icon, nullptr);
    ASSERT_EQ(icon->images.size(), 4u);
    EXPECT_EQ(icon->images[3].width, 256);
    EXPECT_EQ(icon->images[3].pixels.size(), 256u * 256u);
    // Nothing touched the registry.
    EXPECT_FALSE(fs::exists(m_registry.Path()));
}

TEST_F(PatchDialog, NotInstalledKeepsTheDialogOpen) {
    enum class Setup { NoKey, NoValue, EmptyValue };
    for (Setup setup : {Setup::NoKey, Setup::NoValue, Setup::EmptyValue}) {
        SCOPED_TRACE(int(setup));
        fs::remove_all(m_registry.Path());
        if (setup == Setup::NoValue) {
            RegisterGame("", false);
        } else if (setup == Setup::EmptyValue) {
            RegisterGame("");
        }
        auto& script = Platform::DialogScript::Get();
        script.Reset();
        script.Press(1);
        script.Answer(Platform::kIdOk);
        script.Press(1);  // a second press looks again
        script.Answer(Platform::kIdOk);
        script.Cancel();
        CPatchDlg dialog;
        EXPECT_EQ(dialog.DoModal(), Platform::kIdCancel);
        const std::string transcript = script.Transcript();
        EXPECT_TRUE(Has(transcript, "press 102 1\n" + kNotInstalled + "press 102 1\n" +
                                        kNotInstalled + "cancel 102\nend 102 -> 2\n"))
            << transcript;
        EXPECT_EQ(RegistryValue(PatchTexts::kDisplayVersion), "<none>");
    }
}

TEST_F(PatchDialog, WithoutPatchDataNothingIsWritten) {
    InstallGame();
    WritePatch();
    const fs::path archive = m_dir.Path() / "patch.orvix";
    MakeArchive(m_source, archive);
    const auto before = Snapshot(m_game);
    struct Case {
        const char* what;
        std::string file;  // empty: no file
        const char* reason;
    };
    const Case cases[] = {
        {"no program file", "", "No such file or directory"},
        {"no resource section", qgx_test::MakeElf({{".text", "code"}}),
         "the program carries no section .qgx.rsrc (it was not made by qgx-make-patch)"},
        {"not a program", "plain text", "Not an executable file"},
        {"section without an image", qgx_test::MakeElf({{PatchTexts::kResourceSection, "junk"}}),
         "the resource image in the section .qgx.rsrc: "},
        {"another resource name",
         qgx_test::MakeElf({{PatchTexts::kResourceSection, ResourceImage(archive, "IDR_OTHER")}}),
         "the resource IDR_ARCHIVE of type RT_RCDATA: "},
        {"a resource that is no archive",
         qgx_test::MakeElf({{PatchTexts::kResourceSection, ResourceImage(m_game / "Game.exe")}}),
         "the archive IDR_ARCHIVE is damaged"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(m_program);
        if (!c.file.empty()) {
            WriteText(m_program, c.file);
        }
        Platform::DialogScript::Get().Reset();
        std::string failure;
        const std::string transcript = Start(Platform::kIdOk, &failure);
        EXPECT_TRUE(Has(transcript, "press 102 1\n" + kNoPatchData + "end 102 -> 1\n"))
            << transcript;
        // The cause: the step, the program file and why.
        EXPECT_EQ(
            failure.rfind("reading the patch data: " + m_program.string() + ": " + c.reason, 0), 0u)
            << failure;
        EXPECT_EQ(Snapshot(m_game), before);
        EXPECT_EQ(RegistryValue(PatchTexts::kDisplayVersion), "<none>");
    }
}

TEST_F(PatchDialog, AppliesThePatch) {
    InstallGame();
    WritePatch();
    MakeProgram();
    const std::string transcript = Start();
    EXPECT_TRUE(Has(transcript, "press 102 1\n" + kApplied + "end 102 -> 1\n")) << transcript;

    // Every file of the patch is in place, the others are untouched.
    for (const auto& entry : fs::recursive_directory_iterator(m_source)) {
        if (entry.is_regular_file()) {
            const fs::path relative = fs::relative(entry.path(), m_source);
            EXPECT_EQ(ReadText(m_game / relative), ReadText(entry.path())) << relative;
        }
    }
    EXPECT_EQ(ReadText(m_game / "readme.txt"), "read me 1.01");
    // The log lists each file of the game's folder once; files of
    // sub-folders without a log of their own are not logged.
    EXPECT_EQ(ReadText(m_game / "uninst.log"),
              Log({"Game.exe", "readme.txt", "empty.bin", "new.txt"}));
    EXPECT_EQ(RegistryValue(PatchTexts::kDisplayVersion), "1.02");
    EXPECT_EQ(RegistryValue(PatchTexts::kInstallLocation), m_game.string());
    EXPECT_TRUE(Leftovers(m_game).empty());
}

TEST_F(PatchDialog, EachFolderWithALogRecordsItsFiles) {
    InstallGame();
    // The location ends in a separator; data/ has a log of its own.
    RegisterGame(m_game.string() + "/");
    WriteText(m_game / "data/uninst.log", LogOf(m_game / "data", {}));
    WritePatch();
    MakeProgram("order-n");
    EXPECT_TRUE(Has(Start(), kApplied));
    EXPECT_EQ(ReadText(m_game / "data/a.bin"), std::string(65537, 'a'));
    EXPECT_EQ(ReadText(m_game / "data/uninst.log"), LogOf(m_game / "data", {"a.bin"}));
    EXPECT_EQ(ReadText(m_game / "uninst.log"),
              Log({"Game.exe", "readme.txt", "empty.bin", "new.txt"}));
}

TEST_F(PatchDialog, LogsThatCannotBeReadAreLeftAlone) {
    InstallGame();
    WritePatch();
    MakeProgram();
    const std::string malformed =
        "<?xml version=\"1.0\"?>\r\n<setup><directory path=\"x\"></setup>";
    WriteText(m_game / "uninst.log", malformed);
    EXPECT_TRUE(Has(Start(), kApplied));
    EXPECT_EQ(ReadText(m_game / "uninst.log"), malformed);
    EXPECT_EQ(ReadText(m_game / "Game.exe"), "game 1.02");

    // A log that cannot be opened at all: the copy goes on without it.
    fs::remove(m_game / "uninst.log");
    fs::create_directory(m_game / "uninst.log");
    WriteText(m_game / "Game.exe", "game 1.01");
    Platform::DialogScript::Get().Reset();
    EXPECT_TRUE(Has(Start(), kApplied));
    EXPECT_EQ(ReadText(m_game / "Game.exe"), "game 1.02");
    EXPECT_TRUE(fs::is_directory(m_game / "uninst.log"));
    EXPECT_TRUE(Leftovers(m_game).empty());
}

// Every failure leaves the game as it was: its files, its log and the
// registry.
TEST_F(PatchDialog, FailuresChangeNothing) {
    struct Case {
        const char* what;
        std::function<void(PatchDialog&)> prepare;  // after the game and the patch are made
        const char* encoding;
    };
    const Case cases[] = {
        {"a sub-folder the game lacks",
         [](PatchDialog& t) { WriteText(t.m_source / "extra/x.bin", "x"); }, "stored"},
        {"a read-only file",
         [](PatchDialog& t) {
             fs::permissions(t.m_game / "readme.txt", fs::perms(0444));
             WriteText(t.m_source / "readme.txt", "read me 1.02");
         },
         "stored"},
        {"a file where the patch has a folder",
         [](PatchDialog& t) {
             WriteText(t.m_game / "extra", "a file");
             WriteText(t.m_source / "extra/x.bin", "x");
         },
         "stored"},
        {"a folder where the patch has a file",
         [](PatchDialog& t) { fs::create_directories(t.m_game / "new.txt"); }, "stored"},
        {"the log itself in the patch",
         [](PatchDialog& t) { WriteText(t.m_source / "uninst.log", "<setup/>"); }, "stored"},
        {"a sub-folder that leads elsewhere",
         [](PatchDialog& t) {
             fs::rename(t.m_game / "data", t.m_dir.Path() / "elsewhere");
             fs::create_directory_symlink(t.m_dir.Path() / "elsewhere", t.m_game / "data");
         },
         "stored"},
        {"a version that cannot be recorded",
         [](PatchDialog& t) {
             fs::permissions(t.m_registry.HivePath("HKEY_LOCAL_MACHINE"), fs::perms(0444));
         },
         "stored"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(m_game);
        fs::remove_all(m_source);
        fs::remove_all(m_dir.Path() / "elsewhere");
        fs::remove_all(m_registry.Path());
        InstallGame();
        WritePatch();
        c.prepare(*this);
        MakeProgram(c.encoding);
        const auto before = Snapshot(m_game);
        const auto beforeElsewhere = fs::exists(m_dir.Path() / "elsewhere")
                                         ? Snapshot(m_dir.Path() / "elsewhere")
                                         : std::vector<std::string>();
        Platform::DialogScript::Get().Reset();
        const std::string transcript = Start();
        EXPECT_TRUE(Has(transcript, "press 102 1\n" + kFailed + "end 102 -> 1\n")) << transcript;
        EXPECT_EQ(Snapshot(m_game), before);
        if (fs::exists(m_dir.Path() / "elsewhere")) {
            EXPECT_EQ(Snapshot(m_dir.Path() / "elsewhere"), beforeElsewhere);
        }
        EXPECT_EQ(RegistryValue(PatchTexts::kDisplayVersion), "<none>");
        fs::permissions(m_registry.HivePath("HKEY_LOCAL_MACHINE"), fs::perms(0644));
    }
}

TEST_F(PatchDialog, EntriesThatFailTheirCheckFailThePatch) {
    InstallGame();
    WriteText(m_source / "Game.exe", std::string(5000, 'g'));
    const fs::path archive = m_dir.Path() / "patch.orvix";
    MakeArchive(m_source, archive, "order-n");
    // The archive's last bytes are the check word of its only entry.
    std::string bytes = ReadText(archive);
    bytes.back() = char(bytes.back() ^ 0x5A);
    WriteText(archive, bytes);
    MakeProgramFile(m_program, ResourceImage(archive));
    const auto before = Snapshot(m_game);
    EXPECT_TRUE(Has(Start(), kFailed));
    EXPECT_EQ(Snapshot(m_game), before);
    EXPECT_EQ(RegistryValue(PatchTexts::kDisplayVersion), "<none>");
}

// A folder of the game that the patch needs and that is not there: the
// cause names the step, the folder and the system's reason.
TEST_F(PatchDialog, AMissingFolderIsNamedWithTheSystemsReason) {
    struct Case {
        const char* what;
        std::function<void(PatchDialog&)> prepare;
        std::string failure;
    };
    const Case cases[] = {
        {"no data/, the patch's data/ holding only folders",
         [](PatchDialog& t) {
             fs::remove_all(t.m_game / "data");
             fs::remove(t.m_source / "data/a.bin");
         },
         "entering the folder: " + (m_game / "data").string() + ": No such file or directory"},
        {"no data/maps/", [](PatchDialog& t) { fs::remove_all(t.m_game / "data/maps"); },
         "opening the folder: " + (m_game / "data/maps").string() + ": No such file or directory"},
        {"a file named data",
         [](PatchDialog& t) {
             fs::remove_all(t.m_game / "data");
             WriteText(t.m_game / "data", "a file");
         },
         "entering the folder: " + (m_game / "data").string() + ": Not a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(m_game);
        fs::remove_all(m_source);
        fs::remove_all(m_registry.Path());
        InstallGame();
        WritePatch();
        c.prepare(*this);
        MakeProgram();
        const auto before = Snapshot(m_game);
        Platform::DialogScript::Get().Reset();
        std::string failure;
        EXPECT_TRUE(Has(Start(Platform::kIdOk, &failure), kFailed));
        EXPECT_EQ(failure, c.failure);
        EXPECT_EQ(Snapshot(m_game), before);
    }
}

// An entry that order-n did not shrink keeps a check (cipher32 without a
// password): the patch reads it, and a flipped byte in it fails the patch.
TEST_F(PatchDialog, AnEntryThatFellBackFromItsCodeKeepsItsCheck) {
    InstallGame();
    std::string random(200000, '\0');
    uint32_t nState = 12345;
    for (char& ch : random) {
        nState = nState * 1103515245u + 12345u;
        ch = char(nState >> 24);
    }
    WriteText(m_source / "Game.exe", random);
    const fs::path archive = m_dir.Path() / "patch.orvix";
    MakeArchive(m_source, archive, "order-n");
    std::string list;
    ASSERT_EQ(RunProgram({QGX_ARCHIVE_TOOL, "list", archive.string()}, &list), 0);
    ASSERT_NE(list.find("cipher32 (fell back)"), std::string::npos) << list;
    std::string bytes = ReadText(archive);
    bytes[bytes.size() / 2] = char(bytes[bytes.size() / 2] ^ 0x01);  // inside the entry
    WriteText(m_dir.Path() / "damaged.orvix", bytes);
    MakeProgramFile(m_program, ResourceImage(m_dir.Path() / "damaged.orvix"));
    const auto before = Snapshot(m_game);
    EXPECT_TRUE(Has(Start(), kFailed));
    EXPECT_EQ(Snapshot(m_game), before);
    EXPECT_EQ(RegistryValue(PatchTexts::kDisplayVersion), "<none>");

    // Undamaged, it goes in.
    Platform::DialogScript::Get().Reset();
    MakeProgramFile(m_program, ResourceImage(archive));
    EXPECT_TRUE(Has(Start(), kApplied));
    EXPECT_EQ(ReadText(m_game / "Game.exe"), random);
}

// The archive reader refuses such names: at the root the archive does not
// open, in a sub-folder that folder cannot be entered.
TEST_F(PatchDialog, NamesThatAreNoSingleComponentChangeNothing) {
    for (const char* folder : {"", "data"}) {
        for (const char* name : {"..", "a/b", "a\\b", "c:d"}) {
            SCOPED_TRACE(std::string(folder) + " " + name);
            fs::remove_all(m_game);
            fs::remove_all(m_source);
            InstallGame();
            // The archive tool writes only proper names: a name of the same
            // length is changed in the archive afterwards.
            const std::string stand(std::string(name).size(), 'q');
            WriteText(m_source / folder / stand, "outside");
            WriteText(m_source / "Game.exe", "game 1.02");
            const fs::path archive = m_dir.Path() / "patch.orvix";
            MakeArchive(m_source, archive);
            PatchBytes(archive, stand + '\0', std::string(name) + '\0');
            MakeProgramFile(m_program, ResourceImage(archive));
            const auto before = Snapshot(m_dir.Path());
            Platform::DialogScript::Get().Reset();
            const std::string transcript = Start();
            EXPECT_TRUE(Has(transcript, std::string(folder).empty() ? kNoPatchData : kFailed))
                << transcript;
            EXPECT_EQ(Snapshot(m_dir.Path()), before);
        }
    }
}

// The application runs the dialog between the library's set-up and closing;
// this test program carries no patch data.
TEST_F(PatchDialog, TheApplicationRunsTheDialog) {
    InstallGame();
    auto& script = Platform::DialogScript::Get();
    script.Press(1);
    script.Answer(Platform::kIdOk);
    CPatchApp app;
    char arg0[] = "quillmere-patch";
    char* argv[] = {arg0, nullptr};
    // A patch that failed: exit status 1, its cause in the log.
    EXPECT_EQ(app.Execute(1, argv, Platform::DialogBackendKind::Scripted), 1);
    EXPECT_NE(
        ReadText(m_stateDir.Path() / "qgx/quillmere-patch.log").find("reading the patch data"),
        std::string::npos);
    EXPECT_TRUE(Has(script.Transcript(), kNoPatchData + "end 102 -> 1\n")) << script.Transcript();
}

}  // namespace
