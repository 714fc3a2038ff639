// Starting programs and opening documents the desktop's way.
#include "platform/ui/desktop.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/io/child_process.h"
#include "support/temp_directory.h"

namespace {

// Comparing whole vectors checks the number of arguments as well as their text. For the row that
// reads "end\\" y, the two backslashes before the quote become one, the quote then closes the
// argument, and y is split off at the blank.
TEST(Desktop, CommandLinesSplitLikeTheProductsHomeSystem) {
    struct Case {
        const char* line;
        std::vector<std::string> arguments;
    } cases[] = {
        {"", {}},
        {"  a  b\tc ", {"a", "b", "c"}},
        {"\"with blanks\" x", {"with blanks", "x"}},
        {"a\"b c\"d", {"ab cd"}},
        {"\\\"quoted\\\"", {"\"quoted\""}},
        {"C:\\path\\ x", {"C:\\path\\", "x"}},  // backslashes before no quote stay
        {"\"end\\\\\" y", {"end\\", "y"}},      // an even run before a quote halves
        {"\"a \"\"b\"\" c\"", {"a \"b\" c"}},   // "" inside quotes is a quote
        {"\"unterminated text", {"unterminated text"}},
        {"-update \"日本語 フォルダ\"", {"-update", "日本語 フォルダ"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Platform::SplitCommandLine(c.line), c.arguments) << c.line;
    }
}

// One result object goes through all the calls, so each call must overwrite what the last one
// left. After the first, exitCodeValid is true, and the start without waiting has to turn it back
// to false.
TEST(Desktop, WaitsForTheExitCodeWhenAsked) {
    Platform::DesktopOpenResult result;
    ASSERT_TRUE(Platform::StartDesktopProgram({"sh", "-c", "exit 7"}, "",
                                              Platform::kDesktopWaitExit, &result));
    EXPECT_TRUE(result.started);
    EXPECT_TRUE(result.exitCodeValid);
    EXPECT_EQ(result.exitCode, 7);

    // Without waiting: started, no exit code (the child is reaped behind).
    ASSERT_TRUE(Platform::StartDesktopProgram({"true"}, "", 0, &result));
    EXPECT_TRUE(result.started);
    EXPECT_FALSE(result.exitCodeValid);

    // The result still says started from the call before, so a failed start has to clear it and
    // not just return false.
    EXPECT_FALSE(Platform::StartDesktopProgram({"qgx-no-such-program-here"}, "", 0, &result));
    EXPECT_FALSE(result.started);
    // An empty list names no program, so there is nothing to start.
    EXPECT_FALSE(Platform::StartDesktopProgram({}, "", 0, &result));
}

TEST(Desktop, RunsInTheWorkingDirectoryAndDetaches) {
    qgx_test::TempDirectory folder;
    Platform::DesktopOpenResult result;
    // The shell writes both files by relative name, so they land in the folder only if it is the
    // working directory. Field 6 of a stat file is the session id; cut prints the shell's own
    // first, then its parent's. Waiting for the exit ensures both files are complete before they
    // are read.
    ASSERT_TRUE(Platform::StartDesktopProgram(
        {"sh", "-c", "pwd > here.txt; cut -d' ' -f6 /proc/$$/stat /proc/$PPID/stat > sid.txt"},
        folder.Path().string(), Platform::kDesktopWaitExit | Platform::kDesktopDetach, &result));
    EXPECT_EQ(result.exitCode, 0);
    std::ifstream here(folder / "here.txt");
    std::string line;
    std::getline(here, line);
    // The folder's path may lead through a symbolic link, so it is resolved before it is compared
    // with what pwd printed.
    EXPECT_EQ(line, std::filesystem::canonical(folder.Path()).string());
    std::ifstream sids(folder / "sid.txt");
    std::string own, parent;
    sids >> own >> parent;
    // If sid.txt is missing or empty, both strings stay empty and equal, so the check fails then
    // too.
    EXPECT_NE(own, parent);  // a session of its own
}

TEST(Desktop, DocumentsGoToXdgOpenAndOptionLikeTextsAreRefused) {
    qgx_test::TempDirectory folder;
    // A stand-in opener that records its arguments.
    std::string opener = folder / "xdg-open";
    {
        // The inner block closes the stream before the script is run: its text must be flushed,
        // and Linux refuses to execute a file still open for writing.
        std::ofstream script(opener);
        // Each argument is printed on a line of its own in brackets, so an address split at its
        // blank would show up as two lines.
        script << "#!/bin/sh\nfor a in \"$@\"; do echo \"[$a]\"; done > \"" << (folder / "args.txt")
               << "\"\nexit 3\n";
    }
    std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
    Platform::ChildProcess child;
    ASSERT_TRUE(child.StartFunction(
        [] {
            Platform::DesktopOpenResult result;
            if (Platform::OpenDesktopDocument("-e rm -rf", "", Platform::kDesktopWaitExit,
                                              &result) ||
                Platform::OpenDesktopDocument("", "", 0, &result) || result.started) {
                return 10;
            }
            if (!Platform::OpenDesktopDocument("https://example.invalid/a b?c=1&d", "",
                                               Platform::kDesktopWaitExit, &result)) {
                return 11;
            }
            return result.exitCodeValid ? result.exitCode : 12;
        },
        {"PATH=" + folder.Path().string() + ":/usr/bin:/bin"}));
    EXPECT_EQ(child.Wait(20000), 3) << child.Errors();
    std::ifstream args(folder / "args.txt");
    std::stringstream text;
    text << args.rdbuf();
    EXPECT_EQ(text.str(), "[https://example.invalid/a b?c=1&d]\n");  // one argument, no shell
}

}  // namespace
