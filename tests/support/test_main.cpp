// The main function of every test program.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>

#include "platform/core/debug_output.h"

namespace {

// CTest runs each test program in shards, told by GTEST_TOTAL_SHARDS and
// GTEST_SHARD_INDEX. GoogleTest has chosen this shard's cases before any
// environment is set up; from then on the variables only mislead a test that
// runs its own program again for one case, which would then look for that case
// in its own shard. So they go before the first case runs.
class ShardVariablesRemoved : public testing::Environment {
public:
    void SetUp() override {
        unsetenv("GTEST_TOTAL_SHARDS");
        unsetenv("GTEST_SHARD_INDEX");
        unsetenv("GTEST_SHARD_STATUS_FILE");
    }
};

}  // namespace

// The processor set is chosen when the libraries are loaded (the detected
// one). Test programs start on the plain set instead, as a program did before
// library set-up: the expected pictures and sounds of many tests were made on
// it, and a test that wants another set chooses it (support/processor_word.h)
// or sets the library up. Weak, so that a test program without the kernels
// links too.
extern "C" __attribute__((weak)) void qgxDisableProcessorType(uint32_t nMask);

// The leak check at exit stops every thread and scans its thread-local blocks.
// This toolchain's sanitizer runtime sometimes records a bogus range for a
// block of dynamic thread-local storage (a module loaded at run time) and its
// tracer then faults while scanning it, failing a program whose tests all
// passed. Without interception of __tls_get_addr those blocks are not
// recorded; the heap, the stacks and the static thread-local storage are still
// scanned. ASAN_OPTIONS set outside still overrides this.
extern "C" __attribute__((visibility("default"))) const char* __asan_default_options() {
    return "intercept_tls_get_addr=0";
}

int main(int argc, char** argv) {
    // Tests capture the debug output when they look at it; otherwise it is quiet.
    Platform::SetDebugOutputSink(&Platform::DebugOutputSilent, nullptr);
    if (qgxDisableProcessorType != nullptr) {
        qgxDisableProcessorType(0xFFFFFFFFu);
    }
    testing::InitGoogleTest(&argc, argv);
    testing::AddGlobalTestEnvironment(new ShardVariablesRemoved);
    return RUN_ALL_TESTS();
}
