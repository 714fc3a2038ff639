// The patch builder, run as a user runs it: what it refuses, what it says,
// and that the archive tool reads the programs it makes.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/io/child_process.h"
#include "support/temp_directory.h"

namespace fs = std::filesystem;

namespace {

using Args = std::vector<std::string>;

// What one finished run left behind: the exit code and the two output streams, kept apart because
// the tests check which stream a message went to.
struct ToolRun {
    int m_nExit;
    std::string m_strOut;
    std::string m_strErr;
};

// Runs a program without a password in its environment.
ToolRun RunProgram(const char* pszProgram, const Args& arguments,
                   const Args& environment = {"QGX_ARCHIVE_PASSWORD"}) {
    Args argv = {pszProgram};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    Platform::ChildProcess child;
    // The -1 stays if the program cannot be started, so such a run matches none of the exit codes
    // 0, 1 and 2 that the tests expect.
    ToolRun run{-1, "", ""};
    if (!child.StartProgram(argv, environment)) {
        // ADD_FAILURE is used because the ASSERT macros return without a value and cannot stand in
        // a function that returns a ToolRun.
        ADD_FAILURE() << "cannot start " << pszProgram;
        return run;
    }
    // With its input closed, a program that reads from it meets the end at once instead of waiting
    // for text that never comes.
    child.CloseInput();
    run.m_nExit = child.Wait(300000);
    run.m_strOut = child.Output();
    run.m_strErr = child.Errors();
    return run;
}

// Passes no environment, so the builder runs without a password even when the archive it is given
// was made with one.
ToolRun MakePatch(const Args& arguments) {
    return RunProgram(QGX_MAKE_PATCH_TOOL, arguments);
}

std::string ReadPatchText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces the whole content, and does not create folders: the parent must exist already. Binary
// mode keeps the bytes as given, which the damaged archive below depends on.
void WritePatchText(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// googletest makes a new fixture for each test, so every test has its own temporary folder and an
// untouched source folder.
class QgxMakePatchTool : public testing::Test {
protected:
    void SetUp() override {
        m_source = m_temp.Path() / "source";
        fs::create_directories(m_source / "data");
        WritePatchText(m_source / "readme.txt", "Quillmere 1.02\n");
        // With the 15 bytes of readme.txt this makes 5015 bytes in 2 files, the numbers the
        // builder's report is checked for.
        WritePatchText(m_source / "data" / "table.bin", std::string(5000, 'q'));
    }
    // An archive of the source folder made with the encoding (replacing one
    // made before).
    std::string Archive(const char* pszEncoding, const Args& environment) {
        // The file is named after the encoding alone, so "cipher32" gives cipher32.orvix with or
        // without a password.
        std::string archive = (m_temp.Path() / (std::string(pszEncoding) + ".orvix")).string();
        ToolRun create =
            RunProgram(QGX_ARCHIVE_TOOL,
                       {"create", "-q", "--force", "-e", pszEncoding, archive, m_source.string()},
                       environment);
        // An EXPECT, since the function returns a string; after a failure the name is still
        // returned and the caller goes on with it.
        EXPECT_EQ(create.m_nExit, 0) << create.m_strErr;
        return archive;
    }

    qgx_test::TempDirectory m_temp;
    fs::path m_source;
};

// The made program goes through list, verify and extract in turn, and then serves as the PROGRAM
// of a second build.
TEST_F(QgxMakePatchTool, SaysWhatItMadeAndTheArchiveToolReadsIt) {
    fs::path output = m_temp.Path() / "quillmere-patch-1.02";
    ToolRun make = MakePatch({QGX_PATCH_PROGRAM, m_source.string(), output.string()});
    ASSERT_EQ(make.m_nExit, 0) << make.m_strErr;
    EXPECT_NE(make.m_strOut.find("made " + output.string()), std::string::npos) << make.m_strOut;
    EXPECT_NE(make.m_strOut.find("2 files (5015 bytes)"), std::string::npos) << make.m_strOut;
    // The archive tool reads the archive in the program's section.
    ToolRun list = RunProgram(QGX_ARCHIVE_TOOL, {"list", output.string()});
    ASSERT_EQ(list.m_nExit, 0) << list.m_strErr;
    // The leading spaces and the line end are part of the search, so the entry must stand at the
    // end of its line under exactly this name.
    EXPECT_NE(list.m_strOut.find("  data/table.bin\n"), std::string::npos) << list.m_strOut;
    EXPECT_EQ(RunProgram(QGX_ARCHIVE_TOOL, {"verify", "-q", output.string()}).m_nExit, 0);
    fs::path copy = m_temp.Path() / "copy";
    ASSERT_EQ(
        RunProgram(QGX_ARCHIVE_TOOL, {"extract", "-q", output.string(), copy.string()}).m_nExit, 0);
    EXPECT_EQ(ReadPatchText(copy / "readme.txt"), "Quillmere 1.02\n");
    // A patch program made before is a PROGRAM too: its archive is replaced.
    WritePatchText(m_source / "readme.txt", "Quillmere 1.03\n");
    fs::path next = m_temp.Path() / "next";
    // The first build's output is the PROGRAM here. Finding 1.03 afterwards shows that the archive
    // tool reads the new archive and not the one the program carried before.
    ASSERT_EQ(MakePatch({output.string(), m_source.string(), next.string()}).m_nExit, 0);
    ASSERT_EQ(RunProgram(QGX_ARCHIVE_TOOL, {"extract", "-q", next.string(), (copy / "n").string()})
                  .m_nExit,
              0);
    EXPECT_EQ(ReadPatchText(copy / "n" / "readme.txt"), "Quillmere 1.03\n");
}

TEST_F(QgxMakePatchTool, RefusesAnArchiveWhoseEntriesItsProgramCannotRead) {
    const Args withPassword = {"QGX_ARCHIVE_PASSWORD=secret"};
    // Each case gives an encoding, the environment the archive is made in, and whether the builder
    // should accept it. The same cipher32 is refused with a password and accepted without, so the
    // password decides and not the encoding.
    const struct {
        const char* pszEncoding;
        Args environment;
        bool bReadable;
    } cases[] = {
        {"cipher32", withPassword, false},
        {"order-n-cipher32", withPassword, false},
        {"bit-shuffle", withPassword, false},
        {"order-n-shuffle", withPassword, false},
        // Without a password the patch program reads them.
        {"cipher32", {"QGX_ARCHIVE_PASSWORD"}, true},
        {"order-n", {"QGX_ARCHIVE_PASSWORD"}, true},
    };
    for (const auto& c : cases) {
        std::string archive = Archive(c.pszEncoding, c.environment);
        fs::path output = m_temp.Path() / "patch";
        // An output that exists is refused without --force, so one left by an earlier case would
        // fail the next for the wrong reason. It would also spoil the check that a refusal leaves
        // no file.
        fs::remove(output);
        ToolRun make = MakePatch({QGX_PATCH_PROGRAM, archive, output.string()});
        if (c.bReadable) {
            EXPECT_EQ(make.m_nExit, 0) << c.pszEncoding << ": " << make.m_strErr;
            continue;
        }
        EXPECT_EQ(make.m_nExit, 1) << c.pszEncoding;
        EXPECT_NE(make.m_strErr.find("could not read"), std::string::npos) << make.m_strErr;
        EXPECT_NE(make.m_strErr.find("password"), std::string::npos) << make.m_strErr;
        EXPECT_NE(make.m_strErr.find(c.pszEncoding), std::string::npos) << make.m_strErr;
        EXPECT_FALSE(fs::exists(output)) << c.pszEncoding;
    }
    // A damaged entry: refused with its reason (enciphered, so that even the
    // small last entry keeps its check word).
    std::string archive = Archive("bit-shuffle", {"QGX_ARCHIVE_PASSWORD"});
    std::string bytes = ReadPatchText(archive);
    // Flips a single bit three bytes before the end. The archive keeps its length, so the size
    // does not give the damage away.
    bytes[bytes.size() - 3] ^= 0x40;
    WritePatchText(archive, bytes);
    ToolRun damaged = MakePatch({QGX_PATCH_PROGRAM, archive, (m_temp.Path() / "d").string()});
    EXPECT_EQ(damaged.m_nExit, 1);
    EXPECT_NE(damaged.m_strErr.find("fails its check"), std::string::npos) << damaged.m_strErr;
    EXPECT_FALSE(fs::exists(m_temp.Path() / "d"));
}

// Two of the candidates are real executables and one is a shell script, so being able to run is
// not enough to be accepted.
TEST_F(QgxMakePatchTool, RefusesAProgramThatIsNotAPatchProgram) {
    WritePatchText(m_temp.Path() / "text", "#!/bin/sh\necho hi\n");
    for (const std::string& program :
         {std::string(QGX_ARCHIVE_TOOL), std::string(QGX_MAKE_PATCH_TOOL),
          (m_temp.Path() / "text").string()}) {
        fs::path output = m_temp.Path() / "patch";
        ToolRun make = MakePatch({program, m_source.string(), output.string()});
        EXPECT_EQ(make.m_nExit, 1) << program;
        EXPECT_NE(make.m_strErr.find("is not a patch program"), std::string::npos) << make.m_strErr;
        // All three rounds use the same output name, so a file left by one refusal would also get
        // in the way of the next.
        EXPECT_FALSE(fs::exists(output));
    }
}

TEST_F(QgxMakePatchTool, RefusesAnOutputThatExistsUnlessForced) {
    fs::path output = m_temp.Path() / "patch";
    WritePatchText(output, "someone's file");
    ToolRun make = MakePatch({QGX_PATCH_PROGRAM, m_source.string(), output.string()});
    EXPECT_EQ(make.m_nExit, 1);
    EXPECT_NE(make.m_strErr.find("exists"), std::string::npos) << make.m_strErr;
    // The refusal must come before the output is opened for writing, or the old text would be lost
    // already.
    EXPECT_EQ(ReadPatchText(output), "someone's file");
    ToolRun forced = MakePatch({"--force", QGX_PATCH_PROGRAM, m_source.string(), output.string()});
    EXPECT_EQ(forced.m_nExit, 0) << forced.m_strErr;
    // Exit code 0 alone would not show that the old text was replaced; verify has to find a whole
    // archive in the file.
    EXPECT_EQ(RunProgram(QGX_ARCHIVE_TOOL, {"verify", "-q", output.string()}).m_nExit, 0);
}

TEST_F(QgxMakePatchTool, UsageErrorsNameWhatIsWrongInOneLine) {
    const struct {
        Args arguments;
        const char* pszNamed;
    } cases[] = {
        {{}, "missing PROGRAM, SOURCE and OUTPUT"},
        {{"a", "b"}, "missing OUTPUT"},
        {{"a", "b", "c", "d"}, "'d'"},
        {{"--frobnicate", "a", "b", "c"}, "'--frobnicate'"},
    };
    for (const auto& c : cases) {
        ToolRun run = MakePatch(c.arguments);
        // Usage errors exit with 2, while a build that is refused or fails exits with 1.
        EXPECT_EQ(run.m_nExit, 2) << c.pszNamed;
        EXPECT_NE(run.m_strErr.find(c.pszNamed), std::string::npos) << run.m_strErr;
        // Exactly one line end means the message is complete and no usage text follows it.
        EXPECT_EQ(std::count(run.m_strErr.begin(), run.m_strErr.end(), '\n'), 1) << run.m_strErr;
    }
    ToolRun help = MakePatch({"--help"});
    EXPECT_EQ(help.m_nExit, 0);
    // Help that was asked for is a success and goes to standard output, starting with the usage
    // line.
    EXPECT_EQ(help.m_strOut.rfind("usage: qgx-make-patch [--force] [-q] PROGRAM SOURCE OUTPUT", 0),
              0u);
}

// The folder OUTPUT goes into is looked at first: a missing one, or a file,
// fails at once with the system's reason, and nothing is left.
TEST_F(QgxMakePatchTool, AnOutputFolderThatIsNoFolderFailsFirst) {
    WritePatchText(m_temp.Path() / "file", "a file");
    const struct {
        fs::path folder;
        const char* pszReason;
    } cases[] = {{m_temp.Path() / "missing", "No such file or directory"},
                 {m_temp.Path() / "file", "Not a directory"}};
    for (const auto& c : cases) {
        const fs::path output = c.folder / "patch";
        ToolRun make = MakePatch({QGX_PATCH_PROGRAM, m_source.string(), output.string()});
        EXPECT_EQ(make.m_nExit, 1);
        // The whole of stderr is compared, so a progress line before the message would fail the
        // test. That is how it shows that the folder is looked at before any packing starts.
        EXPECT_EQ(make.m_strErr, "qgx-make-patch: cannot write " + output.string() +
                                     ": the folder " + c.folder.string() + ": " + c.pszReason +
                                     "\n");
    }
    // The builder must not create the missing folder to make room for its output.
    EXPECT_FALSE(fs::exists(m_temp.Path() / "missing"));
    EXPECT_EQ(ReadPatchText(m_temp.Path() / "file"), "a file");
}

// Progress on stderr as qgx-archive shows it: each step's last state as a
// plain line here (stderr is a pipe); -q shows none.
TEST_F(QgxMakePatchTool, ShowsProgressUnlessQuiet) {
    ToolRun make =
        MakePatch({QGX_PATCH_PROGRAM, m_source.string(), (m_temp.Path() / "patch").string()});
    ASSERT_EQ(make.m_nExit, 0) << make.m_strErr;
    // A carriage return would redraw a line on a terminal; in a pipe it must not appear.
    EXPECT_EQ(make.m_strErr.find('\r'), std::string::npos) << make.m_strErr;
    // The 5015 bytes are about 0.005 MiB and round to 0.0, so both sizes read 0.0 even at 100%.
    // The last text stops before its numbers, because they depend on the size of the patch
    // program.
    for (const char* pszStep :
         {"qgx-make-patch: packing the folder: 0.0/0.0 MiB (100%)\n",
          "qgx-make-patch: checking the archive: 2/2 files, 0.0/0.0 MiB (100%)\n",
          "qgx-make-patch: writing the patch program: "}) {
        EXPECT_NE(make.m_strErr.find(pszStep), std::string::npos) << make.m_strErr;
    }
    ToolRun quiet =
        MakePatch({"-q", QGX_PATCH_PROGRAM, m_source.string(), (m_temp.Path() / "quiet").string()});
    ASSERT_EQ(quiet.m_nExit, 0) << quiet.m_strErr;
    // With -q a successful run leaves stderr completely empty, not just free of progress lines.
    EXPECT_EQ(quiet.m_strErr, "");
}

}  // namespace
