/*
 * Collects physical memory figures from sysinfo and /proc/meminfo, and address space figures from
 * the resource limit and /proc/self/statm. GetMemoryStatus carries on when a source fails, so the
 * record can be partly filled even when it returns false.
 */
#include "platform/core/memory_status.h"

#include <sys/resource.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace Platform {

namespace {

// The user half of the x86-64 address space (47 bits).
constexpr uint64_t kUserAddressSpace = uint64_t{1} << 47;

// "MemAvailable" of /proc/meminfo in bytes, or 0 when it is not there.
uint64_t ReadMemAvailable() {
    FILE* file = std::fopen("/proc/meminfo", "re");
    if (file == nullptr) {
        return 0;
    }
    uint64_t bytes = 0;
    char line[256];
    while (std::fgets(line, sizeof(line), file) != nullptr) {
        unsigned long long kib = 0;
        // Lines with another label fail to match and leave the loop running. The value is in KiB,
        // so 2048 becomes 2,097,152 bytes.
        if (std::sscanf(line, "MemAvailable: %llu kB", &kib) == 1) {
            bytes = static_cast<uint64_t>(kib) * 1024;
            break;
        }
    }
    std::fclose(file);
    return bytes;
}

// Size of every mapping of the process in bytes, or 0 when unknown.
uint64_t ReadMappedBytes() {
    FILE* file = std::fopen("/proc/self/statm", "re");
    if (file == nullptr) {
        return 0;
    }
    unsigned long long pages = 0;
    // The first field of statm is the total mapped size in pages, so one number is enough.
    const int fields = std::fscanf(file, "%llu", &pages);
    std::fclose(file);
    const long pageSize = sysconf(_SC_PAGESIZE);
    return fields == 1 && pageSize > 0 ? static_cast<uint64_t>(pages) * pageSize : 0;
}

}  // namespace

bool GetMemoryStatus(MemoryStatus* status) {
    std::memset(status, 0, sizeof(*status));
    bool complete = true;
    struct sysinfo info {};
    if (sysinfo(&info) == 0) {
        // sysinfo counts in blocks of mem_unit bytes; a unit of 0 is taken as single bytes.
        const uint64_t unit = info.mem_unit != 0 ? info.mem_unit : 1;
        status->totalPhysical = static_cast<uint64_t>(info.totalram) * unit;
        status->availablePhysical = ReadMemAvailable();
        // Without MemAvailable, free plus buffer memory stands in; it leaves out reclaimable page
        // cache and so tends to be lower.
        if (status->availablePhysical == 0) {
            status->availablePhysical =
                (static_cast<uint64_t>(info.freeram) + info.bufferram) * unit;
        }
    } else {
        complete = false;
    }
    status->totalVirtual = kUserAddressSpace;
    struct rlimit limit {};
    if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        limit.rlim_cur < kUserAddressSpace) {
        status->totalVirtual = limit.rlim_cur;
    }
    const uint64_t mapped = ReadMappedBytes();
    if (mapped == 0) {
        complete = false;
    }
    // The comparison keeps the unsigned subtraction from wrapping when the mappings already reach
    // or exceed the limit.
    status->availableVirtual = mapped < status->totalVirtual ? status->totalVirtual - mapped : 0;
    return complete;
}

}  // namespace Platform
