#include "platform/core/cpu.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>

namespace {

// The feature flags the kernel lists for the first processor; it leaves out
// the register sets whose state it does not save.
std::set<std::string> KernelCpuFlags() {
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("flags", 0) == 0) {
            std::istringstream words(line.substr(line.find(':') + 1));
            return {std::istream_iterator<std::string>(words),
                    std::istream_iterator<std::string>()};
        }
    }
    return {};
}

}  // namespace

TEST(Cpu, SavedStateComponentsAgreeWithTheKernelsFlags) {
    const uint64_t nSaved = Platform::OsSavedStateComponents();
    const bool bOsXsave = (Platform::CpuId(1).ecx & (1u << 27)) != 0;
    if (!bOsXsave) {
        EXPECT_EQ(nSaved, 0u);
        return;
    }
    EXPECT_EQ(nSaved & 0x03, 0x03u);  // x87 and SSE are always saved
    std::set<std::string> flags = KernelCpuFlags();
    if (flags.empty()) {
        GTEST_SKIP() << "no /proc/cpuinfo";
    }
    EXPECT_EQ(flags.count("avx") != 0,
              (nSaved & 0x06) == 0x06 && (Platform::CpuId(1).ecx & (1u << 28)) != 0);
    if (flags.count("avx512f") != 0) {
        EXPECT_EQ(nSaved & 0xE6, 0xE6u);
    }
}

TEST(Cpu, VectorExtensionsAgreeWithTheKernelsFlags) {
    const Platform::VectorExtensions& v = Platform::GetVectorExtensions();
    EXPECT_EQ(&v, &Platform::GetVectorExtensions());  // read once
    EXPECT_TRUE(!v.bAvx512bw || v.bAvx512f);
    EXPECT_TRUE(!v.bAvx512f || v.bAvx2);
    std::set<std::string> flags = KernelCpuFlags();
    if (flags.empty()) {
        GTEST_SKIP() << "no /proc/cpuinfo";
    }
    // The kernel lists a flag only when it also saves the registers.
    EXPECT_EQ(v.bSsse3, flags.count("ssse3") != 0);
    EXPECT_EQ(v.bAvx2, flags.count("avx2") != 0);
    EXPECT_EQ(v.bAvx512f, flags.count("avx512f") != 0);
    EXPECT_EQ(v.bAvx512bw, flags.count("avx512f") != 0 && flags.count("avx512bw") != 0);
}
