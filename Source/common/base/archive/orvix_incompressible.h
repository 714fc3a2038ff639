// A quick look at the start of a file that tells whether the archive's
// order-N code can make it smaller. The archive tool asks it before coding an
// entry, so that data which would not shrink (compressed or enciphered files,
// random bytes) is stored plain without running the coder over all of it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/core/qgx_export.h"

// The bytes of a file's start that the estimate looks at, and the fewest it
// needs: below that the coder itself is tried (and its result compared).
constexpr size_t ORVIX_INCOMPRESSIBLE_SAMPLE = 0x10000;
constexpr size_t ORVIX_INCOMPRESSIBLE_MIN_SAMPLE = 0x1000;

// True when the sample looks like data the order-N code cannot shrink: byte
// frequencies nearly uniform (above 7.9 bits of entropy per byte), no sign
// that a byte depends on the high bits of the byte before (a G-test of
// independence), and almost no 8-byte string that occurs twice (fewer than
// one position in 64 repeats an earlier one). False for samples shorter than
// ORVIX_INCOMPRESSIBLE_MIN_SAMPLE. Only the first ORVIX_INCOMPRESSIBLE_SAMPLE
// bytes are read.
QGX_EXPORT bool OrvixLooksIncompressible(const void* pBytes, size_t nBytes);
