// The extension operations of the Mirel2 processor: five tables of 256
// routines, reached through the prefixes E1-E5 by the sub-code byte that
// follows the prefix. E1 double mathematics, E2 packed integers in one
// register, E3 packed shifts and word shuffle by an immediate, E4 single
// floats (one, or four in a register pair), E5 masked move and shuffle of
// four floats. The interpreter and generated code call the same routines, so
// the entry numbers are part of the byte code and never move.
//
// Every table exists in two forms that give bit-equal results: portable
// scalar code, and SSE2 code. The processor-type word chooses between them.
#pragma once

#include <cstdint>

#include "platform/core/qgx_export.h"

namespace VCSMirel2Processor {

class Context;

// E1, E2 and E4: (address of r[d], address of r[s]). d and s may be the same
// register (or overlapping pairs): every routine reads its operands before
// it writes.
using ExtensionRoutine = void (*)(uint64_t* pDst, const uint64_t* pSrc);
// E3: (address of r[d], address of r[s], imm8).
using ExtensionImmRoutine = void (*)(uint64_t* pDst, const uint64_t* pSrc, uint8_t nImm);
// E5: (context, address of r[d], address of r[s], imm8); may read further
// registers of the context.
using ExtensionContextRoutine = void (*)(Context* pContext, uint64_t* pDst, const uint64_t* pSrc,
                                         uint8_t nImm);

// The five tables of one form; null entries are empty slots (an invalid
// instruction).
struct EXTENSION_TABLES {
    ExtensionRoutine e1[256];
    ExtensionRoutine e2[256];
    ExtensionImmRoutine e3[256];
    ExtensionRoutine e4[256];
    ExtensionContextRoutine e5[256];
};

QGX_EXPORT extern const EXTENSION_TABLES extensionTablesScalar;
QGX_EXPORT extern const EXTENSION_TABLES extensionTablesSse2;

// The tables of the form the processor-type word allows: SSE2 when
// vslEnabledProcessorType holds VSL_PROCESSOR_SSE2, scalar otherwise.
QGX_EXPORT const EXTENSION_TABLES& GetExtensionTables();

// Which operands of an operation are 128-bit register pairs (r[n], r[n + 1]).
enum : uint32_t {
    EXTENSION_PAIR_DESTINATION = 1,
    EXTENSION_PAIR_SOURCE = 2,
};
// The pair bits of sub-code nCode of prefix nPrefix (0xE1-0xE5); 0 for the
// operations on single registers and for empty slots.
QGX_EXPORT uint32_t GetExtensionPairs(uint8_t nPrefix, uint8_t nCode);

}  // namespace VCSMirel2Processor
