/*
 * Checks terminal detection for the three standard streams by rerunning the test program as a
 * child whose streams are pipes. An environment variable selects the child's branch, which reports
 * through its output.
 */
#include "platform/io/terminal.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/io/child_process.h"
#include "platform/io/executable_section.h"

namespace {

using Platform::IsTerminal;
using Platform::StandardStream;

TEST(Terminal, AProgramOnPipesSeesNoTerminal) {
    // Without this early return the child would start a child of its own.
    if (std::getenv("QGX_TERMINAL_TEST_CHILD") != nullptr) {
        // The child: this test program again, its streams pipes.
        std::printf("streams:%d%d%d\n", int(IsTerminal(StandardStream::Input)),
                    int(IsTerminal(StandardStream::Output)),
                    int(IsTerminal(StandardStream::Error)));
        return;
    }
    Platform::ChildProcess child;
    // The filter must match this test's name, or the child never prints the line searched for
    // below.
    ASSERT_TRUE(child.StartProgram(
        {Platform::ProgramFilePath(), "--gtest_filter=Terminal.AProgramOnPipesSeesNoTerminal"},
        {"QGX_TERMINAL_TEST_CHILD=1"}));
    child.CloseInput();
    EXPECT_EQ(child.Wait(60000), 0);
    EXPECT_NE(child.Output().find("streams:000\n"), std::string::npos) << child.Output();
}

}  // namespace
