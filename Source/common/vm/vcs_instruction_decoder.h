// The instruction decoder of the Mirel2 processor: one table-driven routine
// per opcode tells an instruction's length, class, the registers it reads and
// writes, whether it pushes or pops and, on request, its text form. The native
// code compiler walks code with it (no text); listings and diagnostics ask for
// the text. Decoding executes nothing and checks no operand.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "platform/core/qgx_export.h"

namespace VCSMirel2Processor {

// Bits of INSTRUCTION_INFO::m_nFlags.
enum : uint32_t {
    INSTRUCTION_PUSH = 0x10,     // set by the decoder for DC and DE
    INSTRUCTION_POP = 0x20,      // set by the decoder for DD and DF
    INSTRUCTION_TEXT = 0x10000,  // set by the caller to request the text form; cleared on return
};

// Classes of instruction (INSTRUCTION_INFO::m_nKind).
enum : uint32_t {
    INSTRUCTION_LOAD = 0,
    INSTRUCTION_STORE = 1,
    INSTRUCTION_MOVE_IMM64 = 2,
    INSTRUCTION_MOVE = 3,
    INSTRUCTION_CONVERT = 4,
    INSTRUCTION_IMMEDIATE = 5,
    INSTRUCTION_THREE_REGISTER = 6,
    INSTRUCTION_TWO_OPERAND = 7,
    INSTRUCTION_UNARY = 8,
    INSTRUCTION_CONTROL = 9,
    INSTRUCTION_OTHER = 10,
    INSTRUCTION_INVALID = 11,
};

// What one decode routine reports about one instruction.
struct INSTRUCTION_INFO {
    uint32_t m_nFlags;   // INSTRUCTION_* bits; the decoder sets only PUSH/POP, clears TEXT
    uint32_t m_nKind;    // INSTRUCTION_LOAD .. INSTRUCTION_INVALID
    uint32_t m_nLength;  // bytes of the instruction
    int32_t m_nSource1;  // registers read, in operand order, or -1
    int32_t m_nSource2;
    int32_t m_nSource3;
    int32_t m_nDestination;  // register written, or -1
    uint32_t m_nReserved;    // cleared when text is requested
    char m_szMnemonic[32];   // zero-terminated, at most 31 characters
    char m_szOperands[64];   // zero-terminated, at most 63 characters
};
static_assert(sizeof(INSTRUCTION_INFO) == 128);

// A decode routine: (record, first byte of the instruction). It reads the
// instruction's bytes (at most 10) without checking them.
using DecodeRoutine = void (*)(INSTRUCTION_INFO& info, const uint8_t* pCode);

using MnemonicTable = std::array<const char*, 256>;

// The decode table, indexed by opcode.
QGX_EXPORT extern const std::array<DecodeRoutine, 256> decodeTable;
// Mnemonics by opcode: null for undefined opcodes, empty for E0-E5.
QGX_EXPORT extern const MnemonicTable mnemonicTable;
// Mnemonics of the hint codes of E0 and of the sub-codes of E1-E5
// (mnemonicPrefixTable[prefix - 0xE0][code]); null where nothing is defined.
QGX_EXPORT extern const std::array<MnemonicTable, 6> mnemonicPrefixTable;
// Names of the memory types 0-7 ("64", "int32", ...).
QGX_EXPORT extern const std::array<const char*, 8> memoryTypeNames;

// Decodes the instruction at pCode through the decode table (the caller sets
// info.m_nFlags first).
inline void DecodeInstruction(INSTRUCTION_INFO& info, const uint8_t* pCode) {
    decodeTable[pCode[0]](info, pCode);
}

// Decodes the instruction at the start of nSize bytes that may end before the
// instruction does: missing bytes read as 0. Returns false when the
// instruction's length exceeds nSize (the record still describes it). A
// listing of untrusted code walks with this form; nSize 0 gives false with an
// invalid one-byte instruction.
QGX_EXPORT bool DecodeInstructionBounded(INSTRUCTION_INFO& info, const uint8_t* pCode,
                                         size_t nSize);

// The name of register n in the text form ("acc", "sp", "#pi", "r17", ...).
// pBuffer receives it (at least 16 bytes); returns pBuffer.
QGX_EXPORT const char* GetRegisterName(uint32_t n, char* pBuffer);

}  // namespace VCSMirel2Processor
