/*
 * Checks the extension operations behind prefixes E1 to E5, first by calling their function tables
 * directly and then through the interpreter. One list of hand-made cases drives the scalar and the
 * SSE2 tables and also proves that filled slots, mnemonics and cases coincide. Random operands
 * then compare the two forms with each other, and each form with itself when source and
 * destination share registers. The last tests load byte code into a runner and look at the
 * results, the instruction offset and the refusal of bad pairs and empty slots. Registers are
 * mostly compared as raw 64-bit integers, so a match means equal bits.
 */
#include "common/vm/vcs_extension.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/kernels/vsl_processor.h"
#include "common/vm/vcs_context.h"
#include "common/vm/vcs_instruction_decoder.h"
#include "support/vm_runner.h"

using namespace VCSMirel2Processor;

namespace {

// --- values ---

uint32_t FB(float f) {
    // Copies the bits through memcpy because reading a float through an integer pointer is
    // undefined in C++. The value is not converted: 1.0f gives 0x3F800000, not 1.
    uint32_t n;
    std::memcpy(&n, &f, 4);
    return n;
}
// Turns a double into its register image. Comparing images as integers is stricter than comparing
// doubles: a NaN equals itself if its payload matches, and -0.0 differs from 0.0.
uint64_t ExtensionBits(double f) {
    uint64_t n;
    std::memcpy(&n, &f, 8);
    return n;
}
double AsDouble(uint64_t n) {
    double f;
    std::memcpy(&f, &n, 8);
    return f;
}
// Two float lanes (lane 0 low).
uint64_t F2(float lo, float hi) {
    // The widening cast has to come before the shift, since shifting a 32-bit value by 32 is
    // undefined. F2(1, 2) gives 0x400000003F800000, with 1.0f in the low half.
    return uint64_t(FB(lo)) | uint64_t(FB(hi)) << 32;
}
uint64_t DW(uint32_t lo, uint32_t hi) {
    return uint64_t(lo) | uint64_t(hi) << 32;
}
// Lane 0 is the lowest 16 bits, so the arguments read in the reverse order of the hex digits: W(1,
// 2, 3, 4) is 0x0004000300020001. Each lane is widened first because a uint16_t would otherwise be
// shifted as an int.
uint64_t W(uint16_t w0, uint16_t w1, uint16_t w2, uint16_t w3) {
    return uint64_t(w0) | uint64_t(w1) << 16 | uint64_t(w2) << 32 | uint64_t(w3) << 48;
}
// Packs up to eight bytes, the first into the lowest lane; a ninth would shift by 64, which is
// undefined. Lanes left out are 0 and still take part in the operation. In the E2 58 case (less or
// equal) the four missing lanes compare 0 with 0, which is why the upper half of the expected
// value is all ones.
uint64_t B(std::initializer_list<uint8_t> bytes) {
    uint64_t n = 0;
    int i = 0;
    for (uint8_t b : bytes) {
        n |= uint64_t(b) << (8 * i++);
    }
    return n;
}

// Shows which operand wins in the E4 08 and E4 09 cases. For E4 08, a NaN in d with 1.0 in s
// expects 1.0, while 1.0 in d with a NaN in s expects the NaN: s is the result whenever the
// comparison is unordered.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
// Start value for destinations that an operation must overwrite completely. Bits that survive from
// it show up in the result as 5A bytes, which a start value of 0 would hide.
constexpr uint64_t kJunk = 0x5A5A5A5A5A5A5A5Aull;

// Pairs a table set with a printable name, so that one test body can loop over both forms and a
// failure tells which of them was running.
struct Form {
    const char* pszName;
    const EXTENSION_TABLES* pTables;
};
const Form kForms[] = {{"scalar", &extensionTablesScalar}, {"sse2", &extensionTablesSse2}};

// Runs one operation of a form on a context's registers; false for an empty
// slot.
bool RunOp(const EXTENSION_TABLES& t, Context& c, uint8_t prefix, uint8_t code, uint8_t d,
           uint8_t s, uint8_t imm) {
    // The operations get pointers into the register array, not values. A pair operation reaches
    // its high half through pd[1] or ps[1], so d and s must then be at most 254. This helper does
    // not check that, and callers pass low register numbers.
    uint64_t* pd = &c.regs[d];
    const uint64_t* ps = &c.regs[s];
    switch (prefix) {
        case 0xE1:
            // The null test comes first and short-circuits, so an empty slot is never called. The
            // comma operator drops whatever the call yields and makes the expression true, which
            // lets all five signatures share one return form.
            return t.e1[code] != nullptr && (t.e1[code](pd, ps), true);
        case 0xE2:
            return t.e2[code] != nullptr && (t.e2[code](pd, ps), true);
        case 0xE3:
            return t.e3[code] != nullptr && (t.e3[code](pd, ps, imm), true);
        case 0xE4:
            return t.e4[code] != nullptr && (t.e4[code](pd, ps), true);
        case 0xE5:
            // E5 operations also take the context because the immediate of code 00 names
            // registers: with imm 7 the mask is read from r6 and r7, which neither pd nor ps
            // points to.
            return t.e5[code] != nullptr && (t.e5[code](&c, pd, ps, imm), true);
        default:
            return false;
    }
}

// Looks at a slot without running it. The default branch stands for E5, so a prefix outside E1 to
// E5 would be answered from the E5 table; the loops in the tests stay within that range.
bool HasOp(const EXTENSION_TABLES& t, uint8_t prefix, uint8_t code) {
    switch (prefix) {
        case 0xE1:
            return t.e1[code] != nullptr;
        case 0xE2:
            return t.e2[code] != nullptr;
        case 0xE3:
            return t.e3[code] != nullptr;
        case 0xE4:
            return t.e4[code] != nullptr;
        default:
            return t.e5[code] != nullptr;
    }
}

// One operation on d = (r2, r3) and s = (r4, r5); the E5 mask pair is r6, r7.
struct Case {
    // RunOp passes imm on for E3 and E5 and ignores it for the other prefixes, whose rows hold 0
    // there. For a single-register operation r1 repeats d1, which turns the row into a check that
    // r3 was left alone.
    uint8_t prefix, code;
    uint64_t d0, d1, s0, s1;
    uint8_t imm;
    uint64_t r0, r1;  // expected r2, r3
};

// With kMask7 this forms the mask for E5 00. A set mask bit takes the source and a clear one keeps
// the destination. With 11 bytes in r2 and AA bytes in r4, this mask gives 0x11111111AAAAAAAA: the
// low half is moved and the high half stays.
constexpr uint64_t kMask6 = 0x00000000FFFFFFFFull;
constexpr uint64_t kMask7 = 0xFFFF0000FFFF0000ull;

// The processor-type word, restored at the end of a test.
class ProcessorTypeGuard {
public:
    // The saved word is put back in the destructor, so it is restored even when a failed ASSERT
    // returns early from the test. Without that, a later test in the same process could run with
    // the wrong form selected.
    ProcessorTypeGuard() : m_nSaved(vslEnabledProcessorType) {}
    ~ProcessorTypeGuard() { vslEnabledProcessorType = m_nSaved; }

private:
    uint32_t m_nSaved;
};

// Returns the cases by value, and both users walk the whole list. Expected values for log, sin,
// atan2 and the like come from the std functions and are compared bit for bit, so an operation
// that is off by one unit in the last place fails. A new operation needs at least one row here, or
// TablesMatchTheMnemonicsAndTheCases fails.
std::vector<Case> ExtensionCases() {
    const uint64_t q = ExtensionBits(1.0);  // an untouched high register
    // Columns are prefix, code, d0, d1, s0, s1, imm, r0, r1. Some rows worked out: E2 81 keeps the
    // high half of signed products, so 0x8000 times 0x7FFF is -32768 * 32767 = 0xC0008000 and the
    // lane expects 0xC000. A shift count wraps at the lane width: 17 on 16-bit lanes acts as 17 &
    // 15 = 1, and 33 on 32-bit lanes as 1. Conversions to integers round halves to even, so 2.5
    // gives 2 and 3.5 gives 4, and a NaN or too large value gives the lowest integer.
    return {
        // E1: double mathematics
        {0xE1, 0x00, kJunk, q, ExtensionBits(-2.5), 0, 0, ExtensionBits(2.5), q},
        {0xE1, 0x01, kJunk, q, ExtensionBits(8.0), 0, 0, ExtensionBits(std::log(8.0)), q},
        {0xE1, 0x01, kJunk, q, ExtensionBits(-1.0), 0, 0, ExtensionBits(std::log(-1.0)), q},
        {0xE1, 0x02, ExtensionBits(2.0), q, ExtensionBits(10.0), 0, 0, ExtensionBits(1024.0), q},
        {0xE1, 0x03, kJunk, q, ExtensionBits(2.0), 0, 0, ExtensionBits(std::sqrt(2.0)), q},
        {0xE1, 0x04, kJunk, q, ExtensionBits(0.5), 0, 0, ExtensionBits(std::sin(0.5)), q},
        {0xE1, 0x05, kJunk, q, ExtensionBits(0.5), 0, 0, ExtensionBits(std::cos(0.5)), q},
        {0xE1, 0x06, kJunk, q, ExtensionBits(0.5), 0, 0, ExtensionBits(std::tan(0.5)), q},
        {0xE1, 0x07, kJunk, q, ExtensionBits(0.5), 0, 0, ExtensionBits(std::asin(0.5)), q},
        {0xE1, 0x08, kJunk, q, ExtensionBits(0.5), 0, 0, ExtensionBits(std::acos(0.5)), q},
        {0xE1, 0x09, ExtensionBits(1.0), q, ExtensionBits(-1.0), 0, 0,
         ExtensionBits(std::atan2(1.0, -1.0)), q},
        {0xE1, 0x0A, kJunk, q, ExtensionBits(2.5), 0, 0, 2, q},
        {0xE1, 0x0A, kJunk, q, ExtensionBits(3.5), 0, 0, 4, q},
        {0xE1, 0x0A, kJunk, q, ExtensionBits(-2.5), 0, 0, uint64_t(-2), q},
        {0xE1, 0x0A, kJunk, q, ExtensionBits(1e300), 0, 0, 0x8000000000000000ull, q},
        {0xE1, 0x0A, kJunk, q, ExtensionBits(std::nan("")), 0, 0, 0x8000000000000000ull, q},
        {0xE1, 0x0B, kJunk, q, ExtensionBits(-1.5), 0, 0, uint64_t(-2), q},
        {0xE1, 0x0B, kJunk, q, ExtensionBits(1e19), 0, 0, 0x8000000000000000ull, q},
        // E2: saturating and wrapping sums and differences
        {0xE2, 0x00, B({0xFF, 0xF0, 0x80}), q, B({0x01, 0x01, 0x80}), 0, 0, B({0xFF, 0xF1, 0xFF}),
         q},
        {0xE2, 0x01, B({100, 0x9C, 1, 0x7F}), q, B({100, 0x9C, 2, 1}), 0, 0,
         B({0x7F, 0x80, 3, 0x7F}), q},
        {0xE2, 0x02, B({0xFF, 0xF0, 0x80}), q, B({0x01, 0x01, 0x80}), 0, 0, B({0x00, 0xF1, 0x00}),
         q},
        {0xE2, 0x03, W(0xFFFF, 0x8000, 1, 0), q, W(1, 0x8000, 2, 0), 0, 0, W(0xFFFF, 0xFFFF, 3, 0),
         q},
        {0xE2, 0x04, W(0x7FFF, 0x8000, 100, 0xFFFF), q, W(1, 0xFFFF, 0xFF9C, 0xFFFF), 0, 0,
         W(0x7FFF, 0x8000, 0, 0xFFFE), q},
        {0xE2, 0x05, W(0xFFFF, 0x8000, 1, 0), q, W(1, 0x8000, 2, 0), 0, 0, W(0, 0, 3, 0), q},
        {0xE2, 0x06, DW(0xFFFFFFFF, 5), q, DW(1, 7), 0, 0, DW(0, 12), q},
        {0xE2, 0x10, B({3, 10, 0, 0xFF}), q, B({5, 3, 0, 0}), 0, 0, B({0, 7, 0, 0xFF}), q},
        {0xE2, 0x11, B({0x9C, 100, 5}), q, B({100, 0x9C, 7}), 0, 0, B({0x80, 0x7F, 0xFE}), q},
        {0xE2, 0x12, B({3, 0}), q, B({5, 1}), 0, 0, B({0xFE, 0xFF}), q},
        {0xE2, 0x13, W(3, 0x8000, 0, 0), q, W(5, 1, 0, 0), 0, 0, W(0, 0x7FFF, 0, 0), q},
        {0xE2, 0x14, W(uint16_t(-30000), 30000, 5, 0), q, W(30000, uint16_t(-30000), 7, 0), 0, 0,
         W(0x8000, 0x7FFF, 0xFFFE, 0), q},
        {0xE2, 0x15, W(3, 0, 0, 0), q, W(5, 1, 0, 0), 0, 0, W(0xFFFE, 0xFFFF, 0, 0), q},
        {0xE2, 0x16, DW(3, 0), q, DW(5, 0xFFFFFFFF), 0, 0, DW(0xFFFFFFFE, 1), q},
        // E2: shifts by the low 32 bits of r[s], masked to the lane width
        {0xE2, 0x20, W(0x8000, 0xFFFF, 2, 1), q, 17, 0, 0, W(0x4000, 0x7FFF, 1, 0), q},
        {0xE2, 0x21, DW(0x80000000, 0xFFFFFFFF), q, 0x0000000100000021ull, 0, 0,
         DW(0x40000000, 0x7FFFFFFF), q},
        {0xE2, 0x28, W(0x8000, 0x7FFF, 0xFFFE, 4), q, 2, 0, 0, W(0xE000, 0x1FFF, 0xFFFF, 1), q},
        {0xE2, 0x29, DW(0x80000000, 16), q, 4, 0, 0, DW(0xF8000000, 1), q},
        {0xE2, 0x30, W(0x8001, 1, 0xFFFF, 0), q, 1, 0, 0, W(0x0002, 2, 0xFFFE, 0), q},
        {0xE2, 0x30, W(0x8001, 1, 0xFFFF, 0), q, 16, 0, 0, W(0x8001, 1, 0xFFFF, 0), q},
        {0xE2, 0x31, DW(0x80000001, 3), q, 31, 0, 0, DW(0x80000000, 0x80000000), q},
        // E2: signed comparisons
        {0xE2, 0x40, 0x0807060504030201ull, q, 0x0807060500030001ull, 0, 0, 0x00000000FF00FF00ull,
         q},
        {0xE2, 0x41, W(1, 2, 3, 4), q, W(1, 0, 3, 0), 0, 0, W(0, 0xFFFF, 0, 0xFFFF), q},
        {0xE2, 0x42, DW(1, 2), q, DW(1, 0), 0, 0, DW(0, 0xFFFFFFFF), q},
        {0xE2, 0x48, 0x0807060504030201ull, q, 0x0807060500030001ull, 0, 0, 0xFFFFFFFF00FF00FFull,
         q},
        {0xE2, 0x49, W(1, 2, 3, 4), q, W(1, 0, 3, 0), 0, 0, W(0xFFFF, 0, 0xFFFF, 0), q},
        {0xE2, 0x4A, DW(1, 2), q, DW(1, 0), 0, 0, DW(0xFFFFFFFF, 0), q},
        {0xE2, 0x50, B({0x80, 1, 5, 0x7F}), q, B({0x01, 1, 4, 0x80}), 0, 0, B({0xFF}), q},
        {0xE2, 0x51, W(0x8000, 1, 5, 0x7FFF), q, W(1, 1, 4, 0x8000), 0, 0, W(0xFFFF, 0, 0, 0), q},
        {0xE2, 0x52, DW(0x80000000, 5), q, DW(1, 4), 0, 0, DW(0xFFFFFFFF, 0), q},
        {0xE2, 0x58, B({0x80, 1, 5, 0x7F}), q, B({0x01, 1, 4, 0x80}), 0, 0, 0xFFFFFFFF0000FFFFull,
         q},
        {0xE2, 0x59, W(0x8000, 1, 5, 0x7FFF), q, W(1, 1, 4, 0x8000), 0, 0, W(0xFFFF, 0xFFFF, 0, 0),
         q},
        {0xE2, 0x5A, DW(0x80000000, 5), q, DW(1, 4), 0, 0, DW(0xFFFFFFFF, 0), q},
        {0xE2, 0x60, B({0x80, 1, 5, 0x7F}), q, B({0x01, 1, 4, 0x80}), 0, 0, 0x00000000FFFF0000ull,
         q},
        {0xE2, 0x61, W(0x8000, 1, 5, 0x7FFF), q, W(1, 1, 4, 0x8000), 0, 0, W(0, 0, 0xFFFF, 0xFFFF),
         q},
        {0xE2, 0x62, DW(0x80000000, 5), q, DW(1, 4), 0, 0, DW(0, 0xFFFFFFFF), q},
        {0xE2, 0x68, B({0x80, 1, 5, 0x7F}), q, B({0x01, 1, 4, 0x80}), 0, 0, 0xFFFFFFFFFFFFFF00ull,
         q},
        {0xE2, 0x69, W(0x8000, 1, 5, 0x7FFF), q, W(1, 1, 4, 0x8000), 0, 0,
         W(0, 0xFFFF, 0xFFFF, 0xFFFF), q},
        {0xE2, 0x6A, DW(0x80000000, 5), q, DW(1, 4), 0, 0, DW(0, 0xFFFFFFFF), q},
        // E2: multiplications
        {0xE2, 0x80, W(0x8000, 300, 0xFFFF, 2), q, W(2, 300, 0xFFFF, 3), 0, 0, W(0, 0x5F90, 1, 6),
         q},
        {0xE2, 0x81, W(0x8000, 0x8000, 0x7FFF, 0xFFFF), q, W(0x8000, 0x7FFF, 0x7FFF, 0xFFFF), 0, 0,
         W(0x4000, 0xC000, 0x3FFF, 0), q},
        {0xE2, 0x82, W(0xFFFF, 0x8000, 2, 0), q, W(0xFFFF, 2, 3, 0), 0, 0, W(0xFFFE, 1, 0, 0), q},
        {0xE2, 0x83, W(1, 2, 0x8000, 0x8000), q, W(3, 4, 0x8000, 0x8000), 0, 0, DW(11, 0x80000000),
         q},
        // E2: interleaving and packing
        {0xE2, 0x90, 0x8877665544332211ull, q, 0xFFEEDDCCBBAA9988ull, 0, 0, 0xBB44AA3399228811ull,
         q},
        {0xE2, 0x91, 0x8877665544332211ull, q, 0xFFEEDDCCBBAA9988ull, 0, 0, 0xBBAA443399882211ull,
         q},
        {0xE2, 0x92, 0x8877665544332211ull, q, 0xFFEEDDCCBBAA9988ull, 0, 0, 0xBBAA998844332211ull,
         q},
        {0xE2, 0xA0, W(300, uint16_t(-300), 5, uint16_t(-5)), q,
         W(127, uint16_t(-128), 128, uint16_t(-129)), 0, 0, 0x807F807FFB05807Full, q},
        {0xE2, 0xA1, W(300, uint16_t(-5), 255, 0), q, W(256, 1, uint16_t(-300), 128), 0, 0,
         0x800001FF00FF00FFull, q},
        {0xE2, 0xA2, DW(40000, uint32_t(-40000)), q, DW(5, uint32_t(-5)), 0, 0,
         W(0x7FFF, 0x8000, 5, 0xFFFB), q},
        // E3: shifts and shuffle of r[s] by an immediate
        {0xE3, 0x00, kJunk, q, W(0x8000, 0xFFFF, 2, 1), 0, 17, W(0x4000, 0x7FFF, 1, 0), q},
        {0xE3, 0x01, kJunk, q, DW(0x80000000, 0xFFFFFFFF), 0, 33, DW(0x40000000, 0x7FFFFFFF), q},
        {0xE3, 0x08, kJunk, q, W(0x8000, 0x7FFF, 0xFFFE, 4), 0, 2, W(0xE000, 0x1FFF, 0xFFFF, 1), q},
        {0xE3, 0x09, kJunk, q, DW(0x80000000, 16), 0, 4, DW(0xF8000000, 1), q},
        {0xE3, 0x10, kJunk, q, W(0x8001, 1, 0xFFFF, 0), 0, 16, W(0x8001, 1, 0xFFFF, 0), q},
        {0xE3, 0x10, kJunk, q, W(0x8001, 1, 0xFFFF, 0), 0, 1, W(0x0002, 2, 0xFFFE, 0), q},
        {0xE3, 0x11, kJunk, q, DW(0x80000001, 3), 0, 31, DW(0x80000000, 0x80000000), q},
        {0xE3, 0x20, kJunk, q, W(1, 2, 3, 4), 0, 0x1B, W(4, 3, 2, 1), q},
        {0xE3, 0x20, kJunk, q, W(1, 2, 3, 4), 0, 0xE4, W(1, 2, 3, 4), q},
        // E4: one float in lane 0; the high half of r[d] stays
        {0xE4, 0x00, F2(1.5f, 99), q, F2(2.25f, 7), 0, 0, F2(3.75f, 99), q},
        {0xE4, 0x01, F2(1.5f, 99), q, F2(2.25f, 7), 0, 0, F2(-0.75f, 99), q},
        {0xE4, 0x02, F2(1.5f, 99), q, F2(2.25f, 7), 0, 0, F2(3.375f, 99), q},
        {0xE4, 0x03, F2(3.0f, 99), q, F2(0.5f, 7), 0, 0, F2(6.0f, 99), q},
        {0xE4, 0x04, F2(0, 99), q, F2(2.0f, 7), 0, 0, F2(float(std::sqrt(2.0)), 99), q},
        {0xE4, 0x05, F2(0, 99), q, F2(4.0f, 7), 0, 0, F2(0.25f, 99), q},
        {0xE4, 0x06, F2(0, 99), q, F2(16.0f, 7), 0, 0, F2(0.25f, 99), q},
        {0xE4, 0x07, F2(0, 99), q, F2(-3.0f, 7), 0, 0, F2(3.0f, 99), q},
        {0xE4, 0x08, F2(kNaN, 99), q, F2(1.0f, 7), 0, 0, F2(1.0f, 99), q},
        {0xE4, 0x08, F2(2.0f, 99), q, F2(1.0f, 7), 0, 0, F2(2.0f, 99), q},
        {0xE4, 0x08, F2(1.0f, 99), q, F2(kNaN, 7), 0, 0, F2(kNaN, 99), q},
        {0xE4, 0x09, F2(kNaN, 99), q, F2(1.0f, 7), 0, 0, F2(1.0f, 99), q},
        {0xE4, 0x09, F2(2.0f, 99), q, F2(1.0f, 7), 0, 0, F2(1.0f, 99), q},
        // E4: four floats in a pair
        {0xE4, 0x10, F2(1, 2), F2(3, 4), F2(0.5f, 0.25f), F2(2, -1), 0, F2(1.5f, 2.25f), F2(5, 3)},
        {0xE4, 0x11, F2(1, 2), F2(3, 4), F2(0.5f, 0.25f), F2(2, -1), 0, F2(0.5f, 1.75f), F2(1, 5)},
        {0xE4, 0x12, F2(1, 2), F2(3, 4), F2(0.5f, 0.25f), F2(2, -1), 0, F2(0.5f, 0.5f), F2(6, -4)},
        {0xE4, 0x13, F2(1, 2), F2(3, 4), F2(0.5f, 0.25f), F2(2, -1), 0, F2(2, 8), F2(1.5f, -4)},
        {0xE4, 0x14, kJunk, kJunk, F2(4, 16), F2(0.25f, 1), 0, F2(2, 4), F2(0.5f, 1)},
        {0xE4, 0x15, kJunk, kJunk, F2(4, 0.5f), F2(-2, 1), 0, F2(0.25f, 2), F2(-0.5f, 1)},
        {0xE4, 0x16, kJunk, kJunk, F2(4, 16), F2(0.25f, 1), 0, F2(0.5f, 0.25f), F2(2, 1)},
        {0xE4, 0x17, kJunk, kJunk, F2(-1, 2), F2(-0.0f, -kInf), 0, F2(1, 2), F2(0, kInf)},
        {0xE4, 0x18, F2(1, kNaN), F2(3, -0.0f), F2(2, 5), F2(1, 0.0f), 0, F2(2, 5), F2(3, 0.0f)},
        {0xE4, 0x19, F2(1, kNaN), F2(3, -0.0f), F2(2, 5), F2(1, 0.0f), 0, F2(1, 5), F2(1, 0.0f)},
        {0xE4, 0x20, F2(1, kNaN), F2(3, 4), F2(1, kNaN), F2(2, 4), 0, DW(0, ~0u), DW(~0u, 0)},
        {0xE4, 0x21, F2(1, kNaN), F2(3, 4), F2(1, kNaN), F2(2, 4), 0, DW(~0u, 0), DW(0, ~0u)},
        {0xE4, 0x22, F2(1, kNaN), F2(3, 4), F2(2, 1), F2(3, 3), 0, DW(~0u, 0), DW(0, 0)},
        {0xE4, 0x23, F2(1, kNaN), F2(3, 4), F2(2, 1), F2(3, 3), 0, DW(~0u, 0), DW(~0u, 0)},
        {0xE4, 0x24, F2(1, kNaN), F2(3, 4), F2(2, 1), F2(3, 3), 0, DW(0, 0), DW(0, ~0u)},
        {0xE4, 0x25, F2(1, kNaN), F2(3, 4), F2(2, 1), F2(3, 3), 0, DW(0, 0), DW(~0u, ~0u)},
        {0xE4, 0x28, kJunk, kJunk, 0x0123456789ABCDEFull, 0xFEDCBA9876543210ull, 0,
         0x0123456789ABCDEFull, 0xFEDCBA9876543210ull},
        {0xE4, 0x29, 0xFF00FF00FF00FF00ull, 0xF0F0F0F0F0F0F0F0ull, 0x0FF00FF00FF00FF0ull,
         0x3C3C3C3C3C3C3C3Cull, 0, 0x0F000F000F000F00ull, 0x3030303030303030ull},
        {0xE4, 0x2A, 0xFF00FF00FF00FF00ull, 0xF0F0F0F0F0F0F0F0ull, 0x0FF00FF00FF00FF0ull,
         0x3C3C3C3C3C3C3C3Cull, 0, 0xFFF0FFF0FFF0FFF0ull, 0xFCFCFCFCFCFCFCFCull},
        {0xE4, 0x2B, 0xFF00FF00FF00FF00ull, 0xF0F0F0F0F0F0F0F0ull, 0x0FF00FF00FF00FF0ull,
         0x3C3C3C3C3C3C3C3Cull, 0, 0xF0F0F0F0F0F0F0F0ull, 0xCCCCCCCCCCCCCCCCull},
        // E4: conversions
        {0xE4, 0x30, kJunk, kJunk, F2(2.5f, -3.5f), 0, 0, DW(2, uint32_t(-4)), 0},
        {0xE4, 0x30, kJunk, kJunk, F2(2147483648.0f, kNaN), 0, 0, DW(0x80000000, 0x80000000), 0},
        {0xE4, 0x31, kJunk, kJunk, DW(uint32_t(-3), 16777217), 0, 0, F2(-3, 16777216.0f), 0},
        {0xE4, 0x32, kJunk, kJunk, ExtensionBits(1.5), ExtensionBits(1e40), 0, F2(1.5f, kInf), 0},
        {0xE4, 0x33, kJunk, kJunk, F2(1.5f, -0.25f), 0, 0, ExtensionBits(1.5),
         ExtensionBits(-0.25)},
        {0xE4, 0x34, kJunk, kJunk, F2(40000, -40000), F2(2.5f, kNaN), 0,
         W(32767, 0x8000, 2, 0x8000), 0},
        {0xE4, 0x35, kJunk, kJunk, W(1, 0xFFFF, 32767, 0x8000), 0, 0, F2(1, -1), F2(32767, -32768)},
        {0xE4, 0x36, kJunk, kJunk, F2(0.5f, 1.5f), F2(-2.5f, 3e9f), 0, DW(0, 2),
         DW(uint32_t(-2), 0x80000000)},
        {0xE4, 0x37, kJunk, kJunk, DW(1, uint32_t(-1)), DW(0x7FFFFFFF, 0x80000000), 0, F2(1, -1),
         F2(2147483648.0f, -2147483648.0f)},
        // E5: masked move (mask pair r6, r7 from imm8 7) and shuffle
        {0xE5, 0x00, 0x1111111111111111ull, 0x2222222222222222ull, 0xAAAAAAAAAAAAAAAAull,
         0xBBBBBBBBBBBBBBBBull, 7, 0x11111111AAAAAAAAull, 0xBBBB2222BBBB2222ull},
        {0xE5, 0x01, kJunk, kJunk, DW(1, 2), DW(3, 4), 0x1B, DW(4, 3), DW(2, 1)},
        {0xE5, 0x01, kJunk, kJunk, DW(1, 2), DW(3, 4), 0x00, DW(1, 1), DW(1, 1)},
    };
}

// Special values for the random comparison of the two forms.
uint32_t RandomHalf(std::mt19937_64& rng) {
    // Kept as bit patterns because a float literal cannot spell a particular NaN payload. The draw
    // below uses std::size, so an added entry is picked up without changing the modulus.
    static const uint32_t kSpecial[] = {
        0x00000000, 0x80000000, 0x3F800000, 0xBF800000, 0x7F800000, 0xFF800000, 0x7FC00000,
        0xFFC00000, 0x7F800001, 0xFFA12345, 0x7FC54321, 0x00000001, 0x807FFFFF, 0x7F7FFFFF,
        0x4F000000, 0xCF000000, 0x4F000001, 0x471C4000, 0xC71C4000, 0x40200000, 0x3F000000,
        0x3FC00000, 0x40600000, 0x00008000, 0x0000FFFF, 0x00007FFF, 0xFFFF8000, 0x7FFFFFFF,
    };
    // Four kinds of values with equal weight. Purely random bits alone would seldom hit special
    // values, equal lanes or numbers near a saturation limit.
    switch (rng() % 4) {
        case 0:
            return uint32_t(rng());
        case 1:
            return kSpecial[rng() % std::size(kSpecial)];
        case 2:
            // rng() % 601 is 0 to 600, and the cast to int32_t comes before the subtraction so
            // that the result is signed, -300 to 300. Negative numbers then become lanes such as
            // 0xFFFFFFFF for -1, and both ends lie beyond the signed byte range, so byte packing
            // has something to saturate.
            return uint32_t(int32_t(rng() % 601) - 300);  // small integers
        default: {
            // a float with a small exponent range, so that sums are exact or close
            float f = float(int32_t(rng() % 20001) - 10000) / float(1 << (rng() % 8));
            // The numerator is a whole number from -10000 to 10000 and the divisor a power of two
            // from 1 to 128, so the division is exact in a float; 5 / 8 gives 0.625, for example.
            return FB(f);
        }
    }
}

uint64_t RandomRegister(std::mt19937_64& rng) {
    static const double kDoubles[] = {0.0,
                                      -0.0,
                                      1.0,
                                      -1.5,
                                      2.5,
                                      3.5,
                                      -2.5,
                                      1e300,
                                      -1e300,
                                      9.2233720368547758e18,
                                      -9.2233720368547758e18,
                                      std::numeric_limits<double>::infinity(),
                                      std::numeric_limits<double>::quiet_NaN(),
                                      0.5,
                                      1e-310};
    // Cases 3 and 4 both reach the default branch, so two draws in five are pairs of 32-bit
    // halves. The same registers feed double, float and integer operations, which is why the
    // generator mixes kinds instead of asking which operation will run.
    switch (rng() % 5) {
        case 0:
            return rng();
        case 1:
            return ExtensionBits(kDoubles[rng() % std::size(kDoubles)]);
        case 2:
            // Steps of 1/1024 from -976.5625 to 976.5625. Dividing by a power of two is exact, so
            // these are moderate doubles with fractions, including exact halves such as 512 / 1024
            // for the rounding operations.
            return ExtensionBits(double(int64_t(rng() % 2000001) - 1000000) / 1024.0);
        default:
            return uint64_t(RandomHalf(rng)) | uint64_t(RandomHalf(rng)) << 32;
    }
}

// Loads the mask pair into r6 and r7 up front, so a case for the masked move needs only imm 7.
// Tests that overwrite these two registers lose the masks, as the random comparison does on
// purpose in each round.
std::unique_ptr<Context> NewContext() {
    auto p = std::make_unique<Context>();
    p->regs[6] = kMask6;
    p->regs[7] = kMask7;
    return p;
}

}  // namespace

// Every operation, in both forms, on hand-made operands.
TEST(VmExtension, EveryOperationInBothForms) {
    for (const Form& form : kForms) {
        for (const Case& c : ExtensionCases()) {
            // Adding a null const char* to a std::string is undefined, so this line relies on a
            // mnemonic for each case's prefix and code. The slot comparison in the next test
            // checks exactly that.
            SCOPED_TRACE(std::string(form.pszName) + " " +
                         mnemonicPrefixTable[c.prefix - 0xE0][c.code]);
            // A fresh context for each case, so nothing written by one operation can make the next
            // one pass.
            auto ctx = NewContext();
            ctx->regs[2] = c.d0;
            ctx->regs[3] = c.d1;
            ctx->regs[4] = c.s0;
            ctx->regs[5] = c.s1;
            // Destination r2 and source r4 leave room for r3 and r5 as high halves without
            // overlap. An ASSERT is used because an empty slot would leave r2 and r3 unchanged,
            // and the comparisons below would then only add noise.
            ASSERT_TRUE(RunOp(*form.pTables, *ctx, c.prefix, c.code, 2, 4, c.imm));
            // The failure text of EXPECT_EQ is decimal; the streamed hex value makes the lanes
            // readable.
            EXPECT_EQ(ctx->regs[2], c.r0) << std::hex << ctx->regs[2];
            EXPECT_EQ(ctx->regs[3], c.r1) << std::hex << ctx->regs[3];
            EXPECT_EQ(ctx->regs[4], c.s0);  // the source is never written
            EXPECT_EQ(ctx->regs[5], c.s1);
        }
    }
}

// Every slot of every table is covered by a case above, and has a mnemonic.
TEST(VmExtension, TablesMatchTheMnemonicsAndTheCases) {
    // Built once outside the loops, since 5 * 256 slots each scan the whole list.
    const std::vector<Case> cases = ExtensionCases();
    for (int prefix = 0xE1; prefix <= 0xE5; ++prefix) {
        for (int code = 0; code < 256; ++code) {
            SCOPED_TRACE(std::to_string(prefix) + "/" + std::to_string(code));
            // The scalar table is the reference, and the SSE2 table, the mnemonics and the cases
            // are each compared with it. Equality works in both directions: a slot without a
            // mnemonic fails, and so does a mnemonic or case without a slot. Adding an operation
            // therefore means touching all four places together.
            bool bScalar = HasOp(extensionTablesScalar, uint8_t(prefix), uint8_t(code));
            EXPECT_EQ(HasOp(extensionTablesSse2, uint8_t(prefix), uint8_t(code)), bScalar);
            EXPECT_EQ(mnemonicPrefixTable[prefix - 0xE0][code] != nullptr, bScalar);
            bool bCase = false;
            for (const Case& c : cases) {
                bCase = bCase || (c.prefix == prefix && c.code == code);
            }
            EXPECT_EQ(bCase, bScalar);
        }
    }
}

TEST(VmExtension, AtanGivesThreeQuartersOfPi) {
    auto ctx = NewContext();
    for (const Form& form : kForms) {
        // Both operands are set again for each form because the operation writes its result over
        // r1. The destination is y and the source is x: atan2(1, -1) is 3/4 of pi, while swapped
        // operands would give -1/4 of pi, so the test also pins the operand order.
        ctx->regs[1] = ExtensionBits(1.0);
        ctx->regs[2] = ExtensionBits(-1.0);
        ASSERT_TRUE(RunOp(*form.pTables, *ctx, 0xE1, 0x09, 1, 2, 0));
        EXPECT_DOUBLE_EQ(AsDouble(ctx->regs[1]), 3 * std::acos(-1.0) / 4);
    }
}

// The scalar and the SSE2 form give the same bits, for random operands and
// special values (NaN payloads, infinities, out-of-range conversions), with
// separate, equal and overlapping registers.
TEST(VmExtension, FormsAreBitEqualOnRandomOperands) {
    // A fixed seed, so a failing round comes up again on the next run of the same build.
    std::mt19937_64 rng(20261213);
    auto a = NewContext();
    auto b = NewContext();
    // Pairs of d and s. For pair operations {3, 2} and {2, 3} overlap by one register: d = 3
    // writes r3 and r4 while s = 2 reads r2 and r3. A form that stores its low half before it has
    // read the whole source gives a different result there.
    const uint8_t kOperands[][2] = {{2, 4}, {4, 2}, {3, 3}, {3, 2}, {2, 3}};
    for (int prefix = 0xE1; prefix <= 0xE5; ++prefix) {
        for (int code = 0; code < 256; ++code) {
            if (!HasOp(extensionTablesScalar, uint8_t(prefix), uint8_t(code))) {
                continue;
            }
            SCOPED_TRACE(mnemonicPrefixTable[prefix - 0xE0][code]);
            for (int round = 0; round < 400; ++round) {
                for (int r = 0; r < 8; ++r) {
                    // One draw goes to both contexts, so they start each round equal, and any
                    // difference afterwards comes from the operation. All eight registers are
                    // renewed, r6 and r7 included, so masks are random here too.
                    a->regs[r] = b->regs[r] = RandomRegister(rng);
                }
                // Cycles through the five operand choices, which gives each of them 80 of the 400
                // rounds.
                const auto& ops = kOperands[round % std::size(kOperands)];
                uint8_t imm = uint8_t(rng());
                if (prefix == 0xE5 && code == 0) {
                    // Registers above r7 are not refilled by this test, so a larger number would
                    // read a mask that never changes. The mask may coincide with d or s, which
                    // makes both forms agree on that overlap as well.
                    imm &= 7;  // a mask pair among r0-r7
                }
                RunOp(extensionTablesScalar, *a, uint8_t(prefix), uint8_t(code), ops[0], ops[1],
                      imm);
                RunOp(extensionTablesSse2, *b, uint8_t(prefix), uint8_t(code), ops[0], ops[1], imm);
                // Compares all eight registers, not just the destination, so a stray write by one
                // form is noticed too.
                for (int r = 0; r < 8; ++r) {
                    ASSERT_EQ(a->regs[r], b->regs[r])
                        << "r" << r << " round " << round << " imm " << int(imm);
                }
            }
        }
    }
}

// d and s the same register (or pair) give what distinct copies give.
TEST(VmExtension, SameRegisterForDestinationAndSource) {
    std::mt19937_64 rng(7);
    for (const Form& form : kForms) {
        auto same = NewContext();
        auto apart = NewContext();
        for (int prefix = 0xE1; prefix <= 0xE5; ++prefix) {
            for (int code = 0; code < 256; ++code) {
                if (!HasOp(*form.pTables, uint8_t(prefix), uint8_t(code))) {
                    continue;
                }
                SCOPED_TRACE(std::string(form.pszName) + " " +
                             mnemonicPrefixTable[prefix - 0xE0][code]);
                for (int round = 0; round < 20; ++round) {
                    uint64_t x = RandomRegister(rng), y = RandomRegister(rng);
                    same->regs[2] = x;
                    same->regs[3] = y;
                    // The second context holds copies of the pair in r4 and r5, so its source
                    // cannot be changed by writes to r2 and r3. Its result is the reference for
                    // the run in which d and s are both r2.
                    apart->regs[2] = apart->regs[4] = x;
                    apart->regs[3] = apart->regs[5] = y;
                    // Runs from 0x1B to 0x2E, and the calls below clear bits 0 and 3, so the first
                    // immediate used is 0x12. For the masked move this keeps the mask registers
                    // well above r2 to r5, the ones that are set differently in the two contexts.
                    const uint8_t imm = uint8_t(0x1B + round);
                    RunOp(*form.pTables, *same, uint8_t(prefix), uint8_t(code), 2, 2, imm & 0xF6);
                    RunOp(*form.pTables, *apart, uint8_t(prefix), uint8_t(code), 2, 4, imm & 0xF6);
                    // Only the destination pair is compared. r4 and r5 hold the copies in one
                    // context and were never set in the other, so they would differ by
                    // construction.
                    ASSERT_EQ(same->regs[2], apart->regs[2]);
                    ASSERT_EQ(same->regs[3], apart->regs[3]);
                }
            }
        }
    }
}

TEST(VmExtension, PairOperands) {
    // The result is a set of bits telling which operands take two registers. Codes that work on
    // one register report 0, and so do empty slots such as E4 1A and E5 02.
    EXPECT_EQ(GetExtensionPairs(0xE1, 0x03), 0u);
    EXPECT_EQ(GetExtensionPairs(0xE2, 0x81), 0u);
    EXPECT_EQ(GetExtensionPairs(0xE3, 0x20), 0u);
    EXPECT_EQ(GetExtensionPairs(0xE4, 0x00), 0u);
    EXPECT_EQ(GetExtensionPairs(0xE4, 0x10), EXTENSION_PAIR_DESTINATION | EXTENSION_PAIR_SOURCE);
    EXPECT_EQ(GetExtensionPairs(0xE4, 0x2B), EXTENSION_PAIR_DESTINATION | EXTENSION_PAIR_SOURCE);
    EXPECT_EQ(GetExtensionPairs(0xE4, 0x1A), 0u);
    // Conversions can be lopsided. Two floats fit in one register, so E4 30 reads a single source,
    // yet it writes a pair: the two integers go to the low register and 0 to the high one.
    EXPECT_EQ(GetExtensionPairs(0xE4, 0x30), uint32_t(EXTENSION_PAIR_DESTINATION));
    EXPECT_EQ(GetExtensionPairs(0xE4, 0x32), EXTENSION_PAIR_DESTINATION | EXTENSION_PAIR_SOURCE);
    EXPECT_EQ(GetExtensionPairs(0xE4, 0x35), uint32_t(EXTENSION_PAIR_DESTINATION));
    EXPECT_EQ(GetExtensionPairs(0xE5, 0x01), EXTENSION_PAIR_DESTINATION | EXTENSION_PAIR_SOURCE);
    EXPECT_EQ(GetExtensionPairs(0xE5, 0x02), 0u);
}

TEST(VmExtension, ProcessorTypeChoosesTheForm) {
    ProcessorTypeGuard guard;
    // The tables are compared by address, so the test proves which set was chosen and not merely
    // that the contents match. Bits for MMX and SSE without SSE2 still select the scalar set, and
    // the SSE2 bit is enough by itself.
    vslEnabledProcessorType = 0;
    EXPECT_EQ(&GetExtensionTables(), &extensionTablesScalar);
    vslEnabledProcessorType = VSL_PROCESSOR_MMX | VSL_PROCESSOR_SSE;
    EXPECT_EQ(&GetExtensionTables(), &extensionTablesScalar);
    vslEnabledProcessorType = VSL_PROCESSOR_SSE2;
    EXPECT_EQ(&GetExtensionTables(), &extensionTablesSse2);
}

// Through the interpreter, in both forms: the operations run and move past
// their instruction (the FD that follows stops the loop).
TEST(VmExtension, InterpreterRunsTheOperations) {
    ProcessorTypeGuard guard;
    for (uint32_t type : {0u, uint32_t(VSL_PROCESSOR_SSE2)}) {
        vslEnabledProcessorType = type;
        SCOPED_TRACE(type);
        VmTest::VmRunner v;
        // The four instructions take 4 + 4 + 5 + 4 = 17 bytes, so the FD byte sits at offset 17.
        // The run must stop there, which fails if a handler advances by a wrong length.
        v.Load({0xE2, 0x81, 1, 2,        // pmul.hsw r1,r2
                0xE2, 0x82, 3, 3,        // pmul.husw r3,r3
                0xE5, 0x01, 4, 4, 0x1B,  // vshuf.32 r4,r4,27
                0xE4, 0x34, 6, 16,       // vcvt.f2w r6,r16
                0xFD});
        v.Reg(1) = W(0x8000, 0, 0, 0);
        v.Reg(2) = W(0x8000, 0, 0, 0);
        v.Reg(3) = W(0xFFFF, 0, 0, 0);
        // The shuffle has r4 and r5 as both source and destination. 0x1B is 00 01 10 11 in binary,
        // and the lowest two bits choose lane 0, so the lanes 1, 2, 3, 4 come out as 4, 3, 2, 1.
        v.Reg(4) = DW(1, 2);
        v.Reg(5) = DW(3, 4);
        // The conversion writes a pair but fills only r6 with words. Junk in r7 makes the expected
        // 0 a real check that the high register was cleared.
        v.Reg(7) = kJunk;
        v.Reg(16) = F2(40000, -40000);
        v.Reg(17) = F2(2.5f, 0);
        EXPECT_EQ(v.Run(), uint32_t(FLAG_INTERRUPT_REQUEST));
        EXPECT_EQ(v.Context().ipOffset, 17u);
        EXPECT_EQ(v.Reg(1), W(0x4000, 0, 0, 0));
        EXPECT_EQ(v.Reg(3), W(0xFFFE, 0, 0, 0));
        EXPECT_EQ(v.Reg(4), DW(4, 3));
        EXPECT_EQ(v.Reg(5), DW(2, 1));
        EXPECT_EQ(v.Reg(6), W(32767, 0x8000, 2, 0));
        EXPECT_EQ(v.Reg(7), 0u);
    }
}

// A pair operand whose high register would be past r255 is refused as an
// invalid instruction, before anything is written; single-register operands
// may be r255.
TEST(VmExtension, PairsPastTheLastRegisterAreInvalid) {
    // code is a single instruction without a terminator, and bRuns tells whether it should be
    // accepted.
    struct Refusal {
        std::vector<uint8_t> code;
        bool bRuns;
    };
    const Refusal cases[] = {
        {{0xE4, 0x10, 255, 4}, false},     // vadd.32: destination pair
        {{0xE4, 0x10, 4, 255}, false},     // source pair
        {{0xE4, 0x14, 4, 255}, false},     // vsqrt.32 reads a pair
        {{0xE4, 0x00, 255, 255}, true},    // fadd.32: single registers
        {{0xE4, 0x30, 4, 255}, true},      // dcvt.f2i reads one register
        {{0xE4, 0x30, 255, 4}, false},     // and writes a pair
        {{0xE4, 0x32, 4, 255}, false},     // dcvt.d2f reads two doubles
        {{0xE5, 0x01, 255, 4, 0}, false},  // vshuf.32
        {{0xE5, 0x00, 4, 255, 0xFF}, false},
        {{0xE5, 0x00, 4, 6, 0xFF}, true},  // mask pair r254, r255
        {{0xE2, 0x00, 255, 255}, true},
        {{0xE3, 0x20, 255, 255, 0x1B}, true},
        {{0xE1, 0x00, 255, 255}, true},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(int(c.code[1]));
        VmTest::VmRunner v;
        std::vector<uint8_t> code = c.code;
        // An accepted instruction needs a stopping byte after it. It is added to a copy, so
        // c.code.size() remains the length of the instruction itself and doubles as the expected
        // offset.
        code.push_back(0xFD);
        v.Load(code);
        v.Reg(255) = F2(1, 2);
        v.Reg(4) = F2(3, 4);
        v.Reg(5) = F2(5, 6);
        // Snapshot of all 256 registers before the run. The refused cases compare the whole array
        // with it, because a partial write, such as only the low half of a pair, must not happen
        // before the refusal.
        uint64_t before[256];
        std::memcpy(before, v.Context().regs, sizeof(before));
        uint32_t flags = v.Run();
        if (c.bRuns) {
            EXPECT_EQ(flags, uint32_t(FLAG_INTERRUPT_REQUEST));
            EXPECT_EQ(v.Context().ipOffset, uint32_t(c.code.size()));
        } else {
            // A refused instruction leaves ipOffset at its own first byte, here 0, rather than
            // past it.
            EXPECT_EQ(flags, uint32_t(FLAG_INVALID_INSTRUCTION));
            EXPECT_EQ(v.Context().ipOffset, 0u);
            EXPECT_EQ(std::memcmp(before, v.Context().regs, sizeof(before)), 0);
        }
    }
}

TEST(VmExtension, EmptySlotsAreInvalid) {
    // Each sequence has its full set of operand bytes, so the refusal is due to the operation code
    // and not to a short instruction. The codes are gaps within the tables, such as E4 1A, or the
    // first code past the last operation, such as E1 0C.
    for (const std::vector<uint8_t>& code :
         std::vector<std::vector<uint8_t>>{{0xE1, 0x0C, 1, 2},
                                           {0xE2, 0x07, 1, 2},
                                           {0xE3, 0x02, 1, 2, 3},
                                           {0xE4, 0x1A, 2, 4},
                                           {0xE4, 0x38, 2, 4},
                                           {0xE5, 0x02, 2, 4, 6}}) {
        VmTest::VmRunner v;
        v.Load(code);
        EXPECT_EQ(v.Run(), uint32_t(FLAG_INVALID_INSTRUCTION));
        EXPECT_EQ(v.Context().ipOffset, 0u);
    }
}
