/*
 * Checks where debug text goes by installing a sink that appends to a string and comparing the
 * result. CaptureScope installs that sink and puts back the previous one with its context, so one
 * test's sink does not leak into the next. The last test installs a null sink instead, which
 * selects the default one, and captures stderr while the environment variable changes.
 */
#include "platform/core/debug_output.h"

#include <gtest/gtest.h>

#include <string>

#include "support/scoped_environment.h"

namespace {
// The context must be the std::string given at installation, and it has to live as long as the
// sink is installed.
void Capture(void* context, const char* text) {
    *static_cast<std::string*>(context) += text;
}

struct CaptureScope {
    std::string text;
    Platform::DebugOutputSink previous;
    void* previousContext = nullptr;
    CaptureScope() { previous = Platform::SetDebugOutputSink(&Capture, &text, &previousContext); }
    ~CaptureScope() { Platform::SetDebugOutputSink(previous, previousContext); }
};
}  // namespace

TEST(DebugOutput, GoesToTheInstalledSink) {
    CaptureScope capture;
    Platform::DebugOutput("hello\n");
    Platform::DebugOutputFormat("%s %d\n", "n", 42);
    EXPECT_EQ(capture.text, "hello\nn 42\n");
}

TEST(DebugOutput, CutsMessagesAt4095Bytes) {
    CaptureScope capture;
    std::string longText(10000, 'x');
    Platform::DebugOutput(longText.c_str());
    EXPECT_EQ(capture.text.size(), 4095u);
    capture.text.clear();
    Platform::DebugOutputFormat("%s", longText.c_str());
    EXPECT_EQ(capture.text.size(), 4095u);
}

TEST(DebugOutput, NullTextIsIgnored) {
    CaptureScope capture;
    Platform::DebugOutput(nullptr);
    EXPECT_TRUE(capture.text.empty());
}

// Traces reach an installed sink; the default stderr sink shows them only
// with QGX_DEBUG_TRACE=1, and shows every other text.
TEST(DebugOutput, TracesReachStderrOnlyWhenAskedFor) {
    {
        // This capture ends with the block, so the sink saved below is the one from before the
        // test.
        CaptureScope capture;
        Platform::DebugTrace("trace\n");
        EXPECT_EQ(capture.text, "trace\n");
    }
    void* previousContext = nullptr;
    Platform::DebugOutputSink previous =
        Platform::SetDebugOutputSink(nullptr, nullptr, &previousContext);
    struct Case {
        const char* value;  // QGX_DEBUG_TRACE, null for unset
        const char* shown;
    } cases[] = {{nullptr, "text\n"}, {"0", "text\n"}, {"1", "trace\ntext\n"}};
    for (const Case& c : cases) {
        // The variable changes in each round without the sink being installed again, so the
        // setting cannot be cached from the first trace.
        qgx_test::ScopedEnvironmentVariable variable("QGX_DEBUG_TRACE", c.value);
        testing::internal::CaptureStderr();
        Platform::DebugTrace("trace\n");
        Platform::DebugOutput("text\n");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.shown)
            << (c.value != nullptr ? c.value : "unset");
    }
    Platform::SetDebugOutputSink(previous, previousContext);
}
