// Address space for generated machine code: a range is reserved with no
// access, parts of it are committed read-write, written, and then made
// read-execute. No page is ever writable and executable at once.
#pragma once

#include <cstddef>

namespace Platform {

// Reserves size bytes of address space (rounded up to pages) that nothing
// may touch yet; null when the system refuses.
void* CodeReserve(size_t size);
// Gives back a whole reservation (address and size as reserved).
void CodeRelease(void* address, size_t size);
// Makes pages inside a reservation readable and writable, zero-filled.
// address is page-aligned; false when the system refuses.
bool CodeCommit(void* address, size_t size);
// Makes committed pages inaccessible again and drops their contents.
void CodeDecommit(void* address, size_t size);
// Makes committed pages readable and executable (no longer writable).
bool CodeProtectExecute(void* address, size_t size);
// The system's page size.
size_t CodePageSize();

// Test hook: while the counter is positive, CodeCommit fails and lowers it.
void SetCodeCommitFailures(int count);

}  // namespace Platform
