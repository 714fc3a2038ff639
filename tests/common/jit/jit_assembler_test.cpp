/*
 * Checks the arithmetic routines by calling them through g_routineTable and comparing whole 64-bit
 * results. Run2 and RunImm cast a table entry to its function type and pass operands by address;
 * doubles travel as bit patterns, made by D and read back by F. The tests cover the table itself,
 * then two-operand, NaN, immediate, conversion and mask cases.
 */
#include "common/jit/jit_assembler.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

namespace VCSMirel2JIT {
namespace {

uint64_t D(double d) {
    return std::bit_cast<uint64_t>(d);
}
double F(uint64_t n) {
    return std::bit_cast<double>(n);
}

// The routine reads its first operand from d and leaves the result there. Both parameters are
// local copies, so callers see only the returned value. The table holds const void pointers, hence
// the const_cast before the function cast.
uint64_t Run2(uint32_t k, uint64_t d, uint64_t s) {
    reinterpret_cast<Routine2>(const_cast<void*>(g_routineTable[k]))(&d, &s);
    return d;
}
uint64_t RunImm(uint32_t k, uint64_t s, int64_t v) {
    // A junk start value, so a routine that doesn't write d, or mixes its old value into the
    // result, fails the comparison.
    uint64_t d = 0xDEAD;
    reinterpret_cast<RoutineImm>(const_cast<void*>(g_routineTable[k]))(&d, &s, v);
    return d;
}

TEST(ArithmeticRoutineTest, TableHasFiftyDistinctEntries) {
    for (uint32_t i = 0; i < ROUTINE_COUNT; ++i) {
        ASSERT_NE(g_routineTable[i], nullptr) << i;
        // Comparing only with earlier entries visits each pair once.
        for (uint32_t j = 0; j < i; ++j) {
            EXPECT_NE(g_routineTable[i], g_routineTable[j]) << i << " " << j;
        }
    }
    // Distinct entries could still be in the wrong order, so two known slots are tied to their
    // functions.
    EXPECT_EQ(g_routineTable[ROUTINE_FLOAT_TO_INT],
              reinterpret_cast<const void*>(&RoutineFloatToInt));
    EXPECT_EQ(g_routineTable[ROUTINE_FLOAT_COMPARE_GE],
              reinterpret_cast<const void*>(&RoutineFloatCompareGe));
}

struct BinaryCase {
    uint32_t k;
    uint64_t d, s, want;
};

TEST(ArithmeticRoutineTest, TwoOperandRoutines) {
    // All ones: -1 as a signed operand, and also the result of a comparison that holds.
    const uint64_t m1 = ~uint64_t(0);
    const uint64_t kMin = uint64_t(1) << 63;
    // Signed division truncates toward zero, so -7 / 2 gives -3 with remainder -1. Shift counts
    // are taken modulo 64: 68 shifts by 4. The wide routines use only the low 32 bits of s, so
    // 0x500000003 divides as 3; the wide multiplications cut d to 32 bits too, while the divisions
    // keep all of it. The signed and BELOW comparisons differ on all ones: less than 0 for the
    // first, the largest value for the second.
    const BinaryCase cases[] = {
        {ROUTINE_MOVE, 1, 2, 2},
        {ROUTINE_NEG, 0, 5, uint64_t(-5)},
        {ROUTINE_NOT, 0, 0, m1},
        {ROUTINE_FLOAT_NEG, 0, D(1.5), D(-1.5)},
        {ROUTINE_ADD, m1, 2, 1},
        {ROUTINE_SUB, 0, 1, m1},
        {ROUTINE_MUL, uint64_t(1) << 40, uint64_t(1) << 30, 0},
        {ROUTINE_DIV, uint64_t(-7), 2, uint64_t(-3)},
        {ROUTINE_MOD, uint64_t(-7), 2, uint64_t(-1)},
        {ROUTINE_DIV, uint64_t(1) << 40, 1, uint64_t(1) << 40},
        {ROUTINE_DIV, kMin, m1, kMin},  // never reached: d unchanged
        {ROUTINE_AND, 0xF0F0, 0xFF00, 0xF000},
        {ROUTINE_OR, 0xF0F0, 0xFF00, 0xFFF0},
        {ROUTINE_XOR, 0xF0F0, 0xFF00, 0x0FF0},
        {ROUTINE_SHR, kMin, 65, kMin >> 1},
        {ROUTINE_SAR, kMin, 63, m1},
        {ROUTINE_SHL, 1, 64 + 4, 16},
        {ROUTINE_SIGN_EXTEND32, 0, 0x80000000u, 0xFFFFFFFF80000000ull},
        {ROUTINE_SIGN_EXTEND16, 0, 0x12348000u, 0xFFFFFFFFFFFF8000ull},
        {ROUTINE_SIGN_EXTEND8, 0, 0x7F, 0x7F},
        {ROUTINE_FLOAT_ADD, D(1.5), D(2.25), D(3.75)},
        {ROUTINE_FLOAT_SUB, D(1.5), D(2.25), D(-0.75)},
        {ROUTINE_FLOAT_MUL, D(1.5), D(2.0), D(3.0)},
        {ROUTINE_FLOAT_DIV, D(1.0), D(4.0), D(0.25)},
        {ROUTINE_MUL_WIDE, 0x1FFFFFFFFull, 0xFFFFFFFFull, 0xFFFFFFFE00000001ull},
        {ROUTINE_IMUL_WIDE, 0xFFFFFFFFull, 0xFFFFFFFFull, 1},
        {ROUTINE_DIV_WIDE, uint64_t(1) << 40, 0x100000001ull, uint64_t(1) << 40},
        {ROUTINE_IDIV_WIDE, uint64_t(-7), 0xABCD0000FFFFFFFEull, 3},
        {ROUTINE_MOD_WIDE, 7, 0x500000003ull, 1},
        {ROUTINE_IMOD_WIDE, uint64_t(-7), 0xFFFFFFFEull, uint64_t(-1)},
        {ROUTINE_COMPARE_NE, 1, 2, m1},
        {ROUTINE_COMPARE_EQ, 1, 2, 0},
        {ROUTINE_COMPARE_LT, m1, 0, m1},
        {ROUTINE_COMPARE_LE, 0, 0, m1},
        {ROUTINE_COMPARE_GT, m1, 0, 0},
        {ROUTINE_COMPARE_GE, 0, m1, m1},
        {ROUTINE_COMPARE_BELOW, m1, 0, 0},
        {ROUTINE_COMPARE_BELOW_EQ, 0, m1, m1},
        {ROUTINE_FLOAT_COMPARE_LT, D(-1.0), D(0.0), m1},
        {ROUTINE_FLOAT_COMPARE_EQ, D(0.0), D(-0.0), m1},
    };
    for (const BinaryCase& c : cases) {
        EXPECT_EQ(Run2(c.k, c.d, c.s), c.want) << "routine " << c.k;
    }
}

TEST(ArithmeticRoutineTest, FloatComparisonsWithNaN) {
    const uint64_t nan = D(std::numeric_limits<double>::quiet_NaN());
    // Relies on the float comparisons having consecutive numbers from NE to GE. With NaN on either
    // side or both, only NE holds.
    for (uint32_t k = ROUTINE_FLOAT_COMPARE_NE; k <= ROUTINE_FLOAT_COMPARE_GE; ++k) {
        uint64_t want = k == ROUTINE_FLOAT_COMPARE_NE ? ~uint64_t(0) : 0;
        EXPECT_EQ(Run2(k, nan, D(1.0)), want) << k;
        EXPECT_EQ(Run2(k, D(1.0), nan), want) << k;
        EXPECT_EQ(Run2(k, nan, nan), want) << k;
    }
}

TEST(ArithmeticRoutineTest, ImmediateRoutines) {
    const uint64_t kMin = uint64_t(1) << 63;
    EXPECT_EQ(RunImm(ROUTINE_SHL_IMM, 1, 65), 2u);  // shifts by 65 & 63
    EXPECT_EQ(RunImm(ROUTINE_SHR_IMM, kMin, 63), 1u);
    // The sign bit moves from bit 63 to bit 30 and all bits above it are filled with ones.
    EXPECT_EQ(RunImm(ROUTINE_SAR_IMM, kMin, 33), 0xFFFFFFFFC0000000ull);
    EXPECT_EQ(RunImm(ROUTINE_ADD_IMM, 0x100000000ull, -1), 0xFFFFFFFFull);
    // The immediate counts as a signed 32-bit value, so 0xFFFFFFFF adds -1.
    EXPECT_EQ(RunImm(ROUTINE_ADD_IMM, 0, int64_t(0xFFFFFFFF)), ~uint64_t(0));
    EXPECT_EQ(RunImm(ROUTINE_MUL_IMM, 3, -2), uint64_t(-6));
}

TEST(ArithmeticRoutineTest, ConversionsFollowTheInterpreter) {
    EXPECT_EQ(Run2(ROUTINE_FLOAT_TO_INT, 0, D(2.5)), 2u);  // to nearest even
    EXPECT_EQ(Run2(ROUTINE_FLOAT_TO_INT, 0, D(-3.5)), uint64_t(-4));
    // NaN and values out of range both give the lowest signed 64-bit integer.
    EXPECT_EQ(Run2(ROUTINE_FLOAT_TO_INT, 0, D(std::nan(""))), uint64_t(1) << 63);
    EXPECT_EQ(Run2(ROUTINE_FLOAT_TO_INT, 0, D(1e300)), uint64_t(1) << 63);
    EXPECT_EQ(F(Run2(ROUTINE_INT_TO_FLOAT, 0, uint64_t(-3))), -3.0);
}

TEST(ArithmeticRoutineTest, MaskMove) {
    // Bytes where m is FF come from s and the others keep d, so 22 and 11 alternate.
    uint64_t d = 0x1111111111111111ull, s = 0x2222222222222222ull, m = 0xFF00FF00FF00FF00ull;
    RoutineMaskMove(&d, &s, &m);
    EXPECT_EQ(d, 0x2211221122112211ull);
}

}  // namespace
}  // namespace VCSMirel2JIT
