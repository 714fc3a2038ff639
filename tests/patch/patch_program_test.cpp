// The patch program end to end: patch programs made with qgx-make-patch run
// against a game folder and a registry folder of the test's own, with the
// terminal backend (input from a pipe) and with the GTK backend on a virtual
// X server (keys typed with xdotool).
#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <vector>

#include "patch/patch_test_support.h"
#include "platform/io/child_process.h"
#include "platform/io/directory.h"
#include "platform/io/executable_section.h"
#include "support/temp_directory.h"
#include "support/virtual_display.h"

namespace {

using namespace PatchTestSupport;
using qgx_test::TempDirectory;

constexpr int kTimeoutMs = 60000;

const char kProgramApplied[] = "パッチを適用しました。";
const char kProgramFailed[] = "パッチ適用中にエラーが発生しました。";

// How often the text occurs in the other.
size_t Count(const std::string& text, const std::string& what) {
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++count;
    }
    return count;
}

class PatchProgram : public testing::Test {
public:
    void SetUp() override {
        m_game = m_dir.Path() / "game";
        m_source = m_dir.Path() / "source";
        m_registry = m_dir.Path() / "registry";
        m_program = m_dir.Path() / "quillmere-patch-1.02";
        WriteText(m_game / "Quillmere.bin", "game 1.01");
        WriteText(m_game / "manual.txt", "manual 1.01");
        WriteText(m_game / "data/voice/v001.ogg", "voice 1.01");
        WriteText(m_game / "uninst.log",
                  "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<setup>\r\n\t<directory path=\"" +
                      m_game.string() +
                      "\">\r\n\t\t<file path=\"Quillmere.bin\"/>\r\n\t\t<file "
                      "path=\"manual.txt\"/>\r\n\t</directory>\r\n</setup>\r\n");
        WriteText(m_source / "Quillmere.bin", std::string(200000, 'Q'));
        WriteText(m_source / "patch-notes.txt", "1.02: fixes");
        WriteText(m_source / "data/voice/v001.ogg", "voice 1.02");
        WriteText(m_source / "data/voice/v002.ogg", "voice two");
        RegisterGame();
    }

    void RegisterGame() {
        // The registry of the test's own, written through this process.
        const std::string saved =
            std::getenv("QGX_REGISTRY_DIR") ? std::getenv("QGX_REGISTRY_DIR") : "";
        setenv("QGX_REGISTRY_DIR", m_registry.c_str(), 1);
        PatchTestSupport::RegisterGame(m_game.string());
        if (saved.empty()) {
            unsetenv("QGX_REGISTRY_DIR");
        } else {
            setenv("QGX_REGISTRY_DIR", saved.c_str(), 1);
        }
    }

    std::string Version() {
        const std::string hive = ReadText(m_registry / "HKEY_LOCAL_MACHINE.reg");
        const std::string key = "\"DisplayVersion\"=\"";
        const size_t at = hive.find(key);
        if (at == std::string::npos) {
            return "<none>";
        }
        return hive.substr(at + key.size(), hive.find('"', at + key.size()) - at - key.size());
    }

    void MakePatchProgram() {
        std::string output;
        // --force: some tests make the program again from another source.
        ASSERT_EQ(RunProgram({QGX_MAKE_PATCH_TOOL, "--force", QGX_PATCH_PROGRAM, m_source.string(),
                              m_program.string()},
                             &output),
                  0)
            << output;
    }

    std::vector<std::string> Environment(const char* pszBackend) const {
        return {"QGX_REGISTRY_DIR=" + m_registry.string(),
                "XDG_STATE_HOME=" + (m_dir.Path() / "state").string(),
                std::string("QGX_DIALOG_BACKEND=") + pszBackend, "DISPLAY", "WAYLAND_DISPLAY"};
    }

    // Runs the program with the terminal backend, the input given; its exit
    // code, its output in *pOutput.
    int RunTerminal(const std::string& input, std::string* pOutput,
                    std::vector<std::string> prefix = {}) {
        Platform::ChildProcess child;
        prefix.push_back(m_program.string());
        if (!child.StartProgram(prefix, Environment("terminal"))) {
            return -1;
        }
        child.WriteInput(input);
        child.CloseInput();
        const int code = child.Wait(kTimeoutMs);
        if (code < 0) {
            child.Kill();
        }
        *pOutput = child.Output() + child.Errors();
        return code;
    }

    // The game holds the patch's files, each copied file of the game's own
    // folder is logged once, and the version is recorded.
    void ExpectPatched() {
        for (const auto& entry : fs::recursive_directory_iterator(m_source)) {
            if (entry.is_regular_file()) {
                const fs::path relative = fs::relative(entry.path(), m_source);
                EXPECT_EQ(ReadText(m_game / relative), ReadText(entry.path())) << relative;
            }
        }
        EXPECT_EQ(ReadText(m_game / "manual.txt"), "manual 1.01");
        const std::string log = ReadText(m_game / "uninst.log");
        EXPECT_EQ(Count(log, "<file path=\"Quillmere.bin\"/>"), 1u) << log;
        EXPECT_EQ(Count(log, "<file path=\"patch-notes.txt\"/>"), 1u) << log;
        EXPECT_EQ(Count(log, "<file path=\"manual.txt\"/>"), 1u) << log;
        EXPECT_EQ(Count(log, "<file "), 3u) << log;
        EXPECT_EQ(Version(), "1.02");
        EXPECT_TRUE(Leftovers(m_game).empty());
    }

    TempDirectory m_dir;
    fs::path m_game, m_source, m_registry, m_program;
};

TEST_F(PatchProgram, TheMadeProgramCarriesItsArchiveOutsideItsLoadedImage) {
    MakePatchProgram();
    uint64_t offset = 0, size = 0;
    ASSERT_EQ(Platform::FindExecutableSection(m_program.c_str(), ".qgx.rsrc", &offset, &size), 0u);
    EXPECT_GT(size, 200000u);
    // The section is not loaded with the program: its flags have no A.
    std::string output;
    ASSERT_EQ(RunProgram({"readelf", "-SW", m_program.string()}, &output), 0);
    const size_t line = output.find(".qgx.rsrc");
    ASSERT_NE(line, std::string::npos);
    const std::string text = output.substr(line, output.find('\n', line) - line);
    EXPECT_EQ(text.find(" A"), std::string::npos) << text;
    EXPECT_TRUE(fs::status(m_program).permissions() == fs::status(QGX_PATCH_PROGRAM).permissions());

    // Made again from the made program and an archive: the section is
    // replaced, not added twice.
    const fs::path archive = m_dir.Path() / "patch.orvix";
    MakeArchive(m_source, archive);
    const fs::path again = m_dir.Path() / "again";
    ASSERT_EQ(
        RunProgram({QGX_MAKE_PATCH_TOOL, m_program.string(), archive.string(), again.string()},
                   &output),
        0)
        << output;
    ASSERT_EQ(RunProgram({"readelf", "-SW", again.string()}, &output), 0);
    EXPECT_EQ(Count(output, ".qgx.rsrc"), 1u);

    // The program is never written in place; bad sources are refused.
    const auto before = ReadText(m_program);
    EXPECT_EQ(
        RunProgram({QGX_MAKE_PATCH_TOOL, m_program.string(), archive.string(), m_program.string()},
                   &output),
        1);
    EXPECT_EQ(RunProgram({QGX_MAKE_PATCH_TOOL, m_program.string(), (m_game / "manual.txt").string(),
                          (m_dir.Path() / "bad").string()},
                         &output),
              1);
    EXPECT_NE(output.find("is not an archive"), std::string::npos) << output;
    EXPECT_EQ(RunProgram({QGX_MAKE_PATCH_TOOL}, &output), 2);
    EXPECT_EQ(ReadText(m_program), before);
    EXPECT_FALSE(fs::exists(m_dir.Path() / "bad"));
}

TEST_F(PatchProgram, TerminalRunPatchesTheGame) {
    MakePatchProgram();
    std::string output;
    // Enter presses the start button, then answers the message.
    ASSERT_EQ(RunTerminal("\n\n", &output), 0) << output;
    EXPECT_NE(output.find("=== Quillmere ==="), std::string::npos) << output;
    EXPECT_NE(
        output.find("*** quillmere-patch-1.02 ***\n(information) " + std::string(kProgramApplied)),
        std::string::npos)
        << output;
    ExpectPatched();
}

TEST_F(PatchProgram, TerminalRunsThatFailChangeNothing) {
    struct Case {
        const char* what;
        std::function<void(PatchProgram&)> prepare;
        const char* message;
        int exitCode;
        std::string cause;  // on the standard error: step, file and reason
    };
    const Case cases[] = {
        {"a read-only file",
         [](PatchProgram& t) { fs::permissions(t.m_game / "Quillmere.bin", fs::perms(0444)); },
         kProgramFailed, 1,
         "checking: " + (m_game / "Quillmere.bin").string() + ": the file is read-only"},
        {"a sub-folder the game lacks",
         [](PatchProgram& t) { fs::remove_all(t.m_game / "data/voice"); }, kProgramFailed, 1,
         "opening the folder: " + (m_game / "data/voice").string() + ": No such file or directory"},
        {"a game without data/", [](PatchProgram& t) { fs::remove_all(t.m_game / "data"); },
         kProgramFailed, 1,
         "entering the folder: " + (m_game / "data").string() + ": No such file or directory"},
        // The dialog stays open; the end of input leaves it.
        {"no game", [](PatchProgram& t) { fs::remove_all(t.m_registry); },
         "Quillmereはインストールされていません。", 2, ""},
    };
    MakePatchProgram();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(m_registry);
        RegisterGame();
        c.prepare(*this);
        const auto before = Snapshot(m_game);
        const std::string registryBefore = fs::exists(m_registry / "HKEY_LOCAL_MACHINE.reg")
                                               ? ReadText(m_registry / "HKEY_LOCAL_MACHINE.reg")
                                               : "";
        std::string output;
        // After the message, the end of input ends a dialog still open.
        EXPECT_EQ(RunTerminal("\n\n", &output), c.exitCode) << output;
        EXPECT_NE(output.find(std::string("(error) ") + c.message), std::string::npos) << output;
        if (!c.cause.empty()) {
            EXPECT_NE(output.find("quillmere-patch-1.02: " + c.cause), std::string::npos) << output;
        }
        EXPECT_EQ(Snapshot(m_game), before);
        if (!registryBefore.empty()) {
            EXPECT_EQ(ReadText(m_registry / "HKEY_LOCAL_MACHINE.reg"), registryBefore);
        }
        fs::permissions(m_game / "Quillmere.bin", fs::perms(0644));
    }

    // Quit before start touches nothing.
    fs::remove_all(m_registry);
    RegisterGame();
    const auto before = Snapshot(m_game);
    std::string output;
    EXPECT_EQ(RunTerminal("2\n", &output), 2) << output;
    EXPECT_EQ(output.find("***"), std::string::npos) << output;
    EXPECT_EQ(Snapshot(m_game), before);
    EXPECT_EQ(Version(), "<none>");
}

TEST_F(PatchProgram, AnswersHelpAndVersionAndRefusesUnknownArguments) {
    MakePatchProgram();
    const auto before = Snapshot(m_game);
    struct Case {
        std::vector<std::string> arguments;
        int exitCode;
        const char* says;
    };
    const Case cases[] = {
        {{"--help"}, 0, "Usage: quillmere-patch-1.02 [--help | --version]"},
        // The version the patch installs first, as the about box says it;
        // then the program's own version resource.
        {{"--version"}, 0, "Quillmere version 1.02\nPatch 1, 0, 0, 1\nFileDescription: "},
        {{"--version"}, 0, "FileDescription: Patch 1.03\nFileVersion: 1, 0, 0, 1\n"},
        {{"--frobnicate"}, 2, "unknown argument '--frobnicate' (try --help)"},
        {{"extra"}, 2, "unknown argument 'extra'"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> arguments = {m_program.string()};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        std::string output;
        EXPECT_EQ(RunProgram(arguments, &output), c.exitCode) << c.arguments[0];
        EXPECT_NE(output.find(c.says), std::string::npos) << output;
    }
    EXPECT_EQ(Snapshot(m_game), before);
    EXPECT_EQ(Version(), "<none>");
}

TEST_F(PatchProgram, AFailureSaysItsCauseOnStandardErrorAndInTheLog) {
    MakePatchProgram();
    fs::permissions(m_game / "Quillmere.bin", fs::perms(0444));
    std::string output;
    EXPECT_EQ(RunTerminal("\n\n", &output), 1) << output;
    // The dialog's message as it was, and the cause beside it.
    EXPECT_NE(output.find(std::string("(error) ") + kProgramFailed), std::string::npos) << output;
    const std::string cause = "quillmere-patch-1.02: checking: " + m_game.string() +
                              "/Quillmere.bin: the file is read-only";
    EXPECT_NE(output.find(cause), std::string::npos) << output;
    const std::string log = ReadText(m_dir.Path() / "state/qgx/quillmere-patch.log");
    EXPECT_NE(log.find(cause), std::string::npos) << log;
    fs::permissions(m_game / "Quillmere.bin", fs::perms(0644));
}

// A named pipe where a file or the log is expected is refused at once.
TEST_F(PatchProgram, NamedPipesAreRefusedWithoutWaiting) {
    MakePatchProgram();
    // The game's files but the pipe (reading that would wait here).
    const auto files = [this] {
        std::vector<std::string> entries;
        for (const auto& entry : fs::recursive_directory_iterator(m_game)) {
            if (entry.is_regular_file()) {
                entries.push_back(entry.path().string() + "=" + ReadText(entry.path()));
            } else {
                entries.push_back(entry.path().string());
            }
        }
        std::sort(entries.begin(), entries.end());
        return entries;
    };
    for (const char* name : {"Quillmere.bin", "uninst.log"}) {
        SCOPED_TRACE(name);
        const fs::path path = m_game / name;
        const std::string kept = ReadText(path);
        fs::remove(path);
        std::string output;
        ASSERT_EQ(RunProgram({"mkfifo", path.string()}, &output), 0);
        const auto before = files();
        EXPECT_EQ(RunTerminal("\n\n", &output), 1) << output;
        EXPECT_NE(output.find(std::string("(error) ") + kProgramFailed), std::string::npos)
            << output;
        EXPECT_NE(output.find(path.string()), std::string::npos) << output;
        EXPECT_TRUE(fs::is_fifo(path));
        EXPECT_EQ(files(), before);
        EXPECT_EQ(Version(), "<none>");
        fs::remove(path);
        WriteText(path, kept);
    }
}

TEST_F(PatchProgram, OnePatchAtATimePerGameFolder) {
    MakePatchProgram();
    // Another patch program holds the folder.
    Platform::DirectoryHandle held = nullptr;
    ASSERT_EQ(Platform::OpenDirectory(m_game.c_str(), &held), 0u);
    ASSERT_EQ(Platform::TryLockDirectory(held), 0u);
    const auto before = Snapshot(m_game);
    std::string output;
    EXPECT_EQ(RunTerminal("\n\n", &output), 1) << output;
    EXPECT_NE(output.find("another patch program is patching this folder"), std::string::npos)
        << output;
    EXPECT_EQ(Snapshot(m_game), before);
    EXPECT_EQ(Version(), "<none>");
    Platform::CloseDirectory(held);
    EXPECT_EQ(RunTerminal("\n\n", &output), 0) << output;
    ExpectPatched();
}

// Killed at every step of a patch (each journal line, rename and removal),
// the game is old or new as a whole once the next run has started, and the
// run after that patches it, leaving nothing behind.
TEST_F(PatchProgram, KilledAtAnyStepTheNextRunFinishesOrUndoes) {
    MakePatchProgram();
    const fs::path original = m_dir.Path() / "original";
    fs::copy(m_game, original, fs::copy_options::recursive);
    const auto old = Snapshot(original);
    for (int step = 1;; ++step) {
        SCOPED_TRACE("killed at step " + std::to_string(step));
        fs::remove_all(m_game);
        fs::copy(original, m_game, fs::copy_options::recursive);
        fs::remove_all(m_registry);
        RegisterGame();
        std::string output;
        const int code =
            RunTerminal("\n\n", &output, {"env", "QGX_PATCH_KILL_AT=" + std::to_string(step)});
        if (code == 0) {
            ExpectPatched();
            // Past the last step: journal lines, renames and removals of
            // five files.
            EXPECT_GT(step, 15);
            break;
        }
        ASSERT_EQ(code, 128 + 9) << output;
        // A run that is left at once recovers first, and says so on the
        // standard error and in its log.
        EXPECT_EQ(RunTerminal("2\n", &output), 2) << output;
        EXPECT_NE(output.find(" a patch that was interrupted "), std::string::npos) << output;
        const std::string log = ReadText(m_dir.Path() / "state/qgx/quillmere-patch.log");
        EXPECT_NE(log.find(" a patch that was interrupted "), std::string::npos) << log;
        fs::remove(m_dir.Path() / "state/qgx/quillmere-patch.log");
        EXPECT_TRUE(Leftovers(m_game).empty());
        const auto now = Snapshot(m_game);
        if (now != old) {
            // Only a patch that had got to its end is finished, and its
            // version recorded.
            ExpectPatched();
        } else {
            EXPECT_EQ(Version(), "<none>");
        }
        EXPECT_EQ(RunTerminal("\n\n", &output), 0) << output;
        ExpectPatched();
        ASSERT_LT(step, 200);
    }
}

// A player who may not write to the game's folder: the folder belongs to
// another user. As root the program runs as "nobody".
TEST_F(PatchProgram, AFolderTheUserCannotWriteToChangesNothing) {
    MakePatchProgram();
    std::string id;
    ASSERT_EQ(RunProgram({"id", "-u"}, &id), 0);
    std::vector<std::string> prefix;
    if (id == "0\n") {
        if (Platform::FindProgram("setpriv").empty()) {
            GTEST_SKIP() << "setpriv is not installed";
        }
        prefix = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
        // Others may read everything and enter every folder, but write nothing.
        for (const auto& entry : fs::recursive_directory_iterator(m_dir.Path())) {
            fs::permissions(entry.path(),
                            entry.is_directory()
                                ? fs::perms(0755)
                                : fs::perms(0644) | (entry.path() == m_program ? fs::perms(0111)
                                                                               : fs::perms::none));
        }
        fs::permissions(m_dir.Path(), fs::perms(0755));
    } else {
        fs::permissions(m_game, fs::perms(0555));
        fs::permissions(m_game / "Quillmere.bin", fs::perms(0444));
    }
    const auto before = Snapshot(m_game);
    const std::string registryBefore = ReadText(m_registry / "HKEY_LOCAL_MACHINE.reg");
    std::string output;
    EXPECT_EQ(RunTerminal("\n\n", &output, prefix), 1) << output;
    EXPECT_NE(output.find(std::string("(error) ") + kProgramFailed), std::string::npos) << output;
    EXPECT_EQ(Snapshot(m_game), before);
    EXPECT_EQ(ReadText(m_registry / "HKEY_LOCAL_MACHINE.reg"), registryBefore);
    fs::permissions(m_game, fs::perms(0755));
}

// The GTK backend on a virtual X server of the test's own.
class PatchProgramGtk : public PatchProgram {
public:
    void SetUp() override {
        PatchProgram::SetUp();
        if (!qgx_test::VirtualDisplay::Available()) {
            GTEST_SKIP() << "Xvfb or xdotool is not installed";
        }
        std::string why;
        ASSERT_TRUE(m_display.Start(&why)) << why;
    }
    void TearDown() override { m_display.Stop(); }

    void Type(const std::string& title, const std::string& key) { m_display.Type(title, key); }

    // Runs the program on the display: Return on the dialog presses start,
    // Return on the message box closes it. Its exit code.
    int RunGtk(std::string* pOutput) {
        Platform::ChildProcess child;
        std::vector<std::string> environment = Environment("gtk");
        environment.push_back(m_display.Variable());
        environment.push_back("NO_AT_BRIDGE=1");
        if (!child.StartProgram({m_program.string()}, environment)) {
            return -1;
        }
        Type("Quillmere", "Return");
        Type(m_program.filename().string(), "Return");
        const int code = child.Wait(kTimeoutMs);
        if (code < 0) {
            child.Kill();
        }
        *pOutput = child.Output() + child.Errors();
        return code;
    }

    qgx_test::VirtualDisplay m_display;
};

TEST_F(PatchProgramGtk, PatchesTheGameAndFailsWithoutChanges) {
    // A read-only file first: the patch fails and nothing changes.
    fs::permissions(m_game / "manual.txt", fs::perms(0444));
    WriteText(m_source / "manual.txt", "manual 1.02");
    MakePatchProgram();
    const auto before = Snapshot(m_game);
    std::string output;
    EXPECT_EQ(RunGtk(&output), 1) << output;
    EXPECT_EQ(Snapshot(m_game), before);
    EXPECT_EQ(Version(), "<none>");

    // Then the patch without that file goes in.
    fs::remove(m_source / "manual.txt");
    MakePatchProgram();
    EXPECT_EQ(RunGtk(&output), 0) << output;
    ExpectPatched();
}

}  // namespace
