/*
 * Compares the reported memory figures with those the kernel gives through /proc/meminfo and
 * getrlimit, and checks that a large allocation lowers the available address space.
 */
#include "platform/core/memory_status.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/sysinfo.h>

#include <fstream>
#include <string>

namespace {

// A field of /proc/meminfo in bytes.
uint64_t MemInfoBytes(const std::string& field) {
    std::ifstream in("/proc/meminfo");
    std::string name;
    uint64_t kib = 0;
    std::string unit;
    // Reading the rest of the line drops the unit, if there is one, so the next round starts at a
    // field name. The result is 0 when the file cannot be read or the field is not found.
    while (in >> name >> kib) {
        std::getline(in, unit);
        if (name == field + ":") {
            return kib * 1024;
        }
    }
    return 0;
}

TEST(MemoryStatusTest, PhysicalMemoryMatchesTheKernel) {
    Platform::MemoryStatus status{};
    ASSERT_TRUE(Platform::GetMemoryStatus(&status));
    // sysinfo and /proc/meminfo round differently (pages versus KiB).
    const uint64_t total = MemInfoBytes("MemTotal");
    // The two totals may differ by up to 1 MiB.
    EXPECT_NEAR(static_cast<double>(status.totalPhysical), static_cast<double>(total), 1 << 20);
    EXPECT_GT(status.availablePhysical, 0u);
    EXPECT_LE(status.availablePhysical, status.totalPhysical);
}

TEST(MemoryStatusTest, VirtualSpaceIsTheUserHalfLessTheMappings) {
    Platform::MemoryStatus status{};
    ASSERT_TRUE(Platform::GetMemoryStatus(&status));
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_AS, &limit), 0);
    // Without an address-space limit the total is 2^47 bytes, or 128 TiB; otherwise it is the soft
    // limit.
    const uint64_t expected =
        limit.rlim_cur == RLIM_INFINITY ? uint64_t{1} << 47 : uint64_t{limit.rlim_cur};
    EXPECT_EQ(status.totalVirtual, expected);
    EXPECT_GT(status.availableVirtual, 0u);
    EXPECT_LT(status.availableVirtual, status.totalVirtual);
}

TEST(MemoryStatusTest, AMappingLowersTheAvailableVirtualSpace) {
    Platform::MemoryStatus before{};
    Platform::GetMemoryStatus(&before);
    constexpr size_t kBytes = size_t{1} << 28;  // reserved, never touched
    auto* block = new (std::nothrow) char[kBytes];
    ASSERT_NE(block, nullptr);
    Platform::MemoryStatus during{};
    Platform::GetMemoryStatus(&during);
    delete[] block;
    // Asking for only half of the 256 MiB block, 128 MiB, tolerates other mappings going away
    // between the two readings.
    EXPECT_GE(before.availableVirtual - during.availableVirtual, kBytes / 2);
}

}  // namespace
