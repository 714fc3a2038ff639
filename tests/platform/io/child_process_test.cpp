/*
 * Runs real child processes, both forked functions and programs found on PATH, and checks their
 * input, output, exit code and ending. A test starts a child, may write to its input, waits with a
 * limit in milliseconds and then reads the collected output. Wait gives -1 both when the time runs
 * out and when nothing was started, and 128 plus the signal number when a signal ended the child.
 */
#include "platform/io/child_process.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

namespace {

TEST(ChildProcess, AForkedFunctionReadsInputAndGivesItsExitCode) {
    Platform::ChildProcess child;
    ASSERT_TRUE(child.StartFunction([] {
        std::string line, all;
        while (std::getline(std::cin, line)) {
            all += "<" + line + ">";
        }
        std::cout << all << std::flush;
        std::cerr << "done" << std::flush;
        return 7;
    }));
    // The child cannot have ended yet, since it reads until its input is closed.
    EXPECT_TRUE(child.Running());
    EXPECT_TRUE(child.WriteInput("一\ntwo\n"));
    // Closing the input ends the getline loop in the child; left open, the wait below would run
    // into its limit.
    child.CloseInput();
    EXPECT_EQ(child.Wait(10000), 7);
    EXPECT_FALSE(child.Running());
    EXPECT_EQ(child.Output(), "<一><two>");
    EXPECT_EQ(child.Errors(), "done");
}

// An entry NAME=value sets a variable for the child and a bare name removes it, so PATH is missing
// there.
TEST(ChildProcess, EnvironmentChangesReachOnlyTheChild) {
    Platform::ChildProcess child;
    ASSERT_TRUE(child.StartFunction(
        [] {
            const char* set = std::getenv("QGX_CHILD_TEST_SET");
            const char* removed = std::getenv("PATH");
            std::printf("%s|%s", set != nullptr ? set : "(none)",
                        removed != nullptr ? "PATH" : "-");
            std::fflush(stdout);
            return 0;
        },
        {"QGX_CHILD_TEST_SET=値", "PATH"}));
    EXPECT_EQ(child.Wait(10000), 0);
    EXPECT_EQ(child.Output(), "値|-");
    EXPECT_EQ(std::getenv("QGX_CHILD_TEST_SET"), nullptr);
}

TEST(ChildProcess, ProgramsRunFromPathWithTheirOutput) {
    if (Platform::FindProgram("sh").empty()) {
        GTEST_SKIP() << "no sh";
    }
    Platform::ChildProcess child;
    ASSERT_TRUE(
        child.StartProgram({"sh", "-c", "read a; echo \"got $a $QGX_X\"; exit 3"}, {"QGX_X=x"}));
    child.WriteInput("line\n");
    EXPECT_TRUE(child.WaitForOutput("got line x", 10000));
    EXPECT_EQ(child.Wait(10000), 3);
    EXPECT_EQ(child.Output(), "got line x\n");

    Platform::ChildProcess missing;
    // A missing program is reported by the start call itself, not by an exit code.
    EXPECT_FALSE(missing.StartProgram({"qgx-no-such-program-here"}));
    EXPECT_EQ(missing.Wait(10), -1);
}

TEST(ChildProcess, TimeoutsAndKill) {
    Platform::ChildProcess child;
    ASSERT_TRUE(child.StartFunction([] {
        std::string line;
        std::getline(std::cin, line);  // waits until input ends
        return 0;
    }));
    EXPECT_EQ(child.Wait(50), -1);
    EXPECT_TRUE(child.Running());
    EXPECT_FALSE(child.WaitForOutput("never", 50));
    child.Kill();
    // Kill returns with the child already gone, so no wait is needed in between.
    EXPECT_FALSE(child.Running());
    EXPECT_EQ(child.Wait(10), 128 + 9);  // ended by SIGKILL
}

TEST(ChildProcess, StopAsksFirstAndKillsWhenIgnored) {
    if (Platform::FindProgram("sh").empty()) {
        GTEST_SKIP() << "no sh";
    }
    Platform::ChildProcess polite;
    ASSERT_TRUE(polite.StartProgram({"sh", "-c",
                                     "trap 'echo bye; exit 5' TERM; echo ready; "
                                     "while :; do sleep 0.01; done"}));
    // The trap must be in place before Stop sends TERM, or the default action would end the shell.
    // The word is printed after the trap is set, so seeing it is proof.
    ASSERT_TRUE(polite.WaitForOutput("ready\n", 10000));
    EXPECT_EQ(polite.Stop(10000), 5);
    EXPECT_EQ(polite.Output(), "ready\nbye\n");

    Platform::ChildProcess stubborn;
    ASSERT_TRUE(stubborn.StartProgram({"sh", "-c",
                                       "trap '' TERM; echo ready; "
                                       "while :; do sleep 0.01; done"}));
    ASSERT_TRUE(stubborn.WaitForOutput("ready\n", 10000));
    // TERM is ignored here, so the child is killed once the 100 ms are over: 128 + 9 = 137.
    EXPECT_EQ(stubborn.Stop(100), 128 + 9);
}

TEST(ChildProcess, FindProgramLooksInPath) {
    std::string sh = Platform::FindProgram("sh");
    ASSERT_FALSE(sh.empty());
    EXPECT_EQ(sh.back(), 'h');
    EXPECT_EQ(Platform::FindProgram(sh), sh);  // a path is checked as it is
    EXPECT_EQ(Platform::FindProgram("qgx-no-such-program-here"), "");
    EXPECT_EQ(Platform::FindProgram(""), "");
}

TEST(RunProgram, GivesTheExitCodeAndTheProcessorTimeSpent) {
    struct Case {
        std::vector<std::string> arguments;
        int code;
        bool busy;  // spends a measurable processor time
    };
    const Case cases[] = {
        {{"sh", "-c", "exit 3"}, 3, false},
        {{"sh", "-c", "read x; echo \"$x\"; echo oops >&2; exit 0"}, 0, false},  // input is empty
        {{"sh", "-c", "kill -9 $$"}, 128 + 9, false},
        {{"sh", "-c", "i=0; while [ $i -lt 100000 ]; do i=$((i+1)); done"}, 0, true},
        {{"qgx-no-such-program-here"}, -1, false},
        {{}, -1, false},
    };
    for (const Case& c : cases) {
        // The last case has no arguments, and back() on an empty vector is undefined.
        SCOPED_TRACE(c.arguments.empty() ? std::string("(none)") : c.arguments.back());
        // Starting at -1 shows that the time is written in each case, even when no program could
        // be started.
        double seconds = -1;
        EXPECT_EQ(Platform::RunProgram(c.arguments, &seconds), c.code);
        EXPECT_GE(seconds, 0.0);
        EXPECT_LT(seconds, 30.0);
        if (c.busy) {
            EXPECT_GT(seconds, 0.0);
        }
    }
    EXPECT_EQ(Platform::RunProgram({"true"}), 0);
}

}  // namespace
