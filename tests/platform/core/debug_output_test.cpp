#include "platform/core/debug_output.h"

#include <gtest/gtest.h>

#include <string>

namespace {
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
