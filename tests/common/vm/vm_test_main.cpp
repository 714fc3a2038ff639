#include <gtest/gtest.h>

#include "platform/core/debug_output.h"

int main(int argc, char** argv) {
    // Tests capture the debug output when they look at it; otherwise it is quiet.
    Platform::SetDebugOutputSink(&Platform::DebugOutputSilent, nullptr);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
