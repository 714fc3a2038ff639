// How much memory the machine and the process have.
#pragma once

#include <cstdint>

namespace Platform {

struct MemoryStatus {
    uint64_t totalPhysical;      // bytes of physical memory
    uint64_t availablePhysical;  // bytes that can be given out without swapping
    uint64_t totalVirtual;       // the process's address space (its limit, when one is set)
    uint64_t availableVirtual;   // what is left of it after the mappings the process has
};

// Fills the record; false (and zeros for what could not be read) when the
// system did not answer.
bool GetMemoryStatus(MemoryStatus* status);

}  // namespace Platform
