/*
 * Carries out the operations behind prefixes 0xE1 to 0xE5 on the 64-bit registers of a context:
 * double mathematics, packed integers, shifts and shuffles by an immediate, single floats, and
 * masked or shuffled moves of register pairs. ExecuteExtension takes the prefix and operand bytes,
 * gets one of two sets of tables from GetExtensionTables, and looks up a routine by sub-code. The
 * routine gets pointers straight into the register array. Destination and source may be the same
 * register or overlapping pairs, so a routine has to read what it needs before a write can change
 * it. Scalar and SSE2 lists use the same sub-codes, so an operation must be changed in both.
 */
#include "common/vm/vcs_extension.h"

#include <emmintrin.h>

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

#include "common/kernels/vsl_processor.h"
#include "common/vm/vcs_context.h"

namespace VCSMirel2Processor {

namespace {

// ===========================================================================
// Lanes and values

constexpr uint64_t kInt64Indefinite = 0x8000000000000000ull;
// The pattern that cvtps2dq itself gives for NaN and out-of-range input, so the scalar conversions
// end in the same bits as the SSE2 ones.
constexpr uint32_t kInt32Indefinite = 0x80000000u;

template <class T>
constexpr int kLanes = int(8 / sizeof(T));
template <class T>
constexpr int kLaneBits = int(8 * sizeof(T));

template <class T>
inline T Lane(uint64_t v, int i) {
    // The shift brings lane i to the bottom and the unsigned cast cuts off the lanes above it;
    // only then does the value take T's sign. Lane<int8_t>(0x80FF, 1) is 0x80, that is -128.
    return T(std::make_unsigned_t<T>(v >> (i * kLaneBits<T>)));
}

template <class T>
inline uint64_t Place(T x, int i) {
    // Going through the unsigned type keeps a negative lane from sign-extending over its upper
    // neighbours: Place<int8_t>(-1, 1) is 0xFF00, where a direct cast would fill everything above
    // bit 7 too.
    return uint64_t(std::make_unsigned_t<T>(x)) << (i * kLaneBits<T>);
}

inline float FloatOf(uint32_t n) {
    float f;
    std::memcpy(&f, &n, 4);
    return f;
}
inline uint32_t BitsOf(float f) {
    uint32_t n;
    std::memcpy(&n, &f, 4);
    return n;
}
inline double DoubleOf(uint64_t n) {
    double f;
    std::memcpy(&f, &n, 8);
    return f;
}
inline uint64_t BitsOf(double f) {
    uint64_t n;
    std::memcpy(&n, &f, 8);
    return n;
}

inline float FloatLane(uint64_t v, int i) {
    return FloatOf(uint32_t(v >> (32 * i)));
}
inline uint64_t PackFloats(float lo, float hi) {
    return uint64_t(BitsOf(lo)) | uint64_t(BitsOf(hi)) << 32;
}

// T's limits must fit in int32_t, which holds for the 8 and 16 bit lanes used here. With uint32_t
// the upper limit would turn into -1 and the clamp would break. For uint8_t, 300 gives 255 and -2
// gives 0.
template <class T>
inline T Saturate(int32_t n) {
    if (n < int32_t(std::numeric_limits<T>::min())) {
        return std::numeric_limits<T>::min();
    }
    if (n > int32_t(std::numeric_limits<T>::max())) {
        return std::numeric_limits<T>::max();
    }
    return T(n);
}

// Round to nearest, ties to even, whatever the rounding mode; values out of
// range and NaN give the integer indefinite.
inline uint64_t RoundToInt64(double x) {
    // Written as a negated range test so that NaN, for which both comparisons are false, also
    // takes this branch. The upper bound is strict because 2^63 itself does not fit in int64_t.
    if (!(x >= -9223372036854775808.0 && x < 9223372036854775808.0)) {
        return kInt64Indefinite;
    }
    double f = std::floor(x);
    double fraction = x - f;
    int64_t n = int64_t(f);
    // The floor is at or below x, so the only possible correction is one step up. 2.5 has floor 2,
    // which is even, and stays 2; 3.5 has floor 3, which is odd, and becomes 4; -2.5 has floor -3
    // and becomes -2.
    if (fraction > 0.5 || (fraction == 0.5 && (n & 1) != 0)) {
        n += 1;
    }
    return uint64_t(n);
}

// Adding and taking away 1.5 x 2^52 leaves a double below 2^51 in magnitude
// rounded to an integer in the current rounding mode (to nearest, ties to
// even, as the task set-up leaves it), without a branch.
inline uint32_t RoundToInt32(float x) {
    const double d = x;
    // Checking before the conversion keeps the cast below defined. The largest float under 2^31 is
    // 2147483520, already an integer, so rounding cannot push an accepted value out of range.
    if (!(d >= -2147483648.0 && d < 2147483648.0)) {
        return kInt32Indefinite;
    }
    constexpr double kMagic = 6755399441055744.0;
    // The sum lies between 2^52 and 2^53, where doubles are exactly 1 apart, so the addition
    // itself does the rounding: 2.5 leaves 2 and 3.5 leaves 4. The two steps must stay in this
    // order; a build that lets the compiler reassociate floating point could cancel them and turn
    // the result into truncation.
    return uint32_t(int32_t((d + kMagic) - kMagic));
}

// Takes the floor first and tests the range afterwards, so the cast only sees a whole number that
// fits. NaN fails the test and gives the indefinite value; -0.5 gives -1.
inline uint64_t FloorToInt64(double x) {
    double f = std::floor(x);
    if (!(f >= -9223372036854775808.0 && f < 9223372036854775808.0)) {
        return kInt64Indefinite;
    }
    return uint64_t(int64_t(f));
}

// The NaN rules of the SSE arithmetic: a NaN operand comes out quieted, the
// first one when both are NaN; a NaN made from numbers is the default NaN.
inline bool IsNaN(float f) {
    // With the sign bit removed, a pattern above that of infinity, 0x7F800000, has a full exponent
    // and a non-zero mantissa, which is what makes a NaN.
    return (BitsOf(f) & 0x7FFFFFFF) > 0x7F800000;
}
inline float Quiet(float f) {
    // Sets the top mantissa bit and leaves the sign and the rest of the payload alone: 0x7F800001
    // becomes 0x7FC00001.
    return FloatOf(BitsOf(f) | 0x00400000);
}

template <class Op>
inline float Arith(float a, float b, Op op) {
    // a is tested before b, which is what makes the first operand win when both are NaN. op then
    // runs on two numbers only, so a swap of its operands by the compiler cannot change which
    // payload comes out.
    if (IsNaN(a)) {
        return Quiet(a);
    }
    if (IsNaN(b)) {
        return Quiet(b);
    }
    return op(a, b);
}

inline float Add(float a, float b) {
    return Arith(a, b, [](float x, float y) { return x + y; });
}
inline float Sub(float a, float b) {
    return Arith(a, b, [](float x, float y) { return x - y; });
}
inline float Mul(float a, float b) {
    return Arith(a, b, [](float x, float y) { return x * y; });
}
inline float Div(float a, float b) {
    return Arith(a, b, [](float x, float y) { return x / y; });
}
// Square root computed in double and rounded to single.
inline float Sqrt(float a) {
    if (IsNaN(a)) {
        return Quiet(a);
    }
    return float(std::sqrt(double(a)));
}
// A full division, not an approximation; zero gives infinity with the sign of the zero.
inline float Rcp(float a) {
    return Div(1.0f, a);
}
// Rounds twice, once for the root and once for the quotient. The SSE2 routines take the same two
// steps, and merging them into one here could change the last bit of the result.
inline float Rsqrt(float a) {
    return Div(1.0f, Sqrt(a));
}
// Works on the bits, so a NaN only loses its sign and is not quieted as it would be by arithmetic.
inline float Abs(float a) {
    return FloatOf(BitsOf(a) & 0x7FFFFFFF);
}
// d when d > s, else s (a NaN in either gives s, unchanged).
inline float Max(float d, float s) {
    return d > s ? d : s;
}
// The same tie and NaN rule as Max, and that of minss: s comes out unless d is strictly smaller.
// Min(+0, -0) is therefore -0, and swapping the arguments would change the result.
inline float Min(float d, float s) {
    return s > d ? d : s;
}

// ===========================================================================
// Scalar form

// --- E1: double mathematics ---

template <double (*F)(double)>
void E1Unary(uint64_t* d, const uint64_t* s) {
    *d = BitsOf(F(DoubleOf(*s)));
}
// F gets the old destination first and the source second, so Pow raises d to the power s, and
// Atan2 takes d as y and s as x.
template <double (*F)(double, double)>
void E1Binary(uint64_t* d, const uint64_t* s) {
    *d = BitsOf(F(DoubleOf(*d), DoubleOf(*s)));
}

// The std functions are overloaded, so these wrappers with one fixed signature serve as the
// template arguments. Sqrt also has a float overload above; the function type that the template
// expects decides which one is used.
double Log(double x) {
    return std::log(x);
}
double Sqrt(double x) {
    return std::sqrt(x);
}
double Sin(double x) {
    return std::sin(x);
}
double Cos(double x) {
    return std::cos(x);
}
double Tan(double x) {
    return std::tan(x);
}
double Asin(double x) {
    return std::asin(x);
}
double Acos(double x) {
    return std::acos(x);
}
double Pow(double x, double y) {
    return std::pow(x, y);
}
double Atan2(double y, double x) {
    return std::atan2(y, x);
}

// Clears just bit 63, so NaN payloads and infinities keep their other bits. The constant is used
// here for its single sign bit, not as an integer.
void E1Abs(uint64_t* d, const uint64_t* s) {
    *d = *s & ~kInt64Indefinite;
}
// The register ends up holding a 64-bit integer and no longer a double: 2.5 leaves the integer 2.
void E1Round(uint64_t* d, const uint64_t* s) {
    *d = RoundToInt64(DoubleOf(*s));
}
void E1Floor(uint64_t* d, const uint64_t* s) {
    *d = FloorToInt64(DoubleOf(*s));
}

// --- E2: packed integers ---

template <class T, class Op>
void Packed(uint64_t* d, const uint64_t* s) {
    // Working on copies and writing the result once at the end lets d and s be the same register.
    const uint64_t a = *d, b = *s;
    uint64_t r = 0;
    for (int i = 0; i < kLanes<T>; ++i) {
        // Lanes reach the operation as T, so the signedness chosen in the tables decides how
        // saturation and comparison behave.
        r |= Place<T>(Op::Apply(Lane<T>(a, i), Lane<T>(b, i)), i);
    }
    *d = r;
}

// The sum is formed in 32 bits, where two 8 or 16 bit lanes cannot overflow, and clamped
// afterwards: 65535 + 65535 is 131070 and gives 65535 for uint16_t.
template <class T>
struct AddSat {
    static T Apply(T a, T b) { return Saturate<T>(int32_t(a) + int32_t(b)); }
};
// An unsigned lane stops at zero: 5 - 7 is -2 in 32 bits and gives 0.
template <class T>
struct SubSat {
    static T Apply(T a, T b) { return Saturate<T>(int32_t(a) - int32_t(b)); }
};
// The unsigned types make the wrap well defined: in 8 bits 200 + 100 is 300 and leaves 44. The
// same bits are right for signed lanes, so the tables need one wrapping entry per width.
template <class T>
struct AddWrap {
    static T Apply(T a, T b) { return T(std::make_unsigned_t<T>(a) + std::make_unsigned_t<T>(b)); }
};
template <class T>
struct SubWrap {
    static T Apply(T a, T b) { return T(std::make_unsigned_t<T>(a) - std::make_unsigned_t<T>(b)); }
};

// T(-1) sets every bit of the lane, so a comparison result can be used directly as a bit mask.
template <class T>
inline T Mask(bool b) {
    return b ? T(-1) : T(0);
}
template <class T>
struct CmpNe {
    static T Apply(T a, T b) { return Mask<T>(a != b); }
};
template <class T>
struct CmpEq {
    static T Apply(T a, T b) { return Mask<T>(a == b); }
};
template <class T>
struct CmpLt {
    static T Apply(T a, T b) { return Mask<T>(a < b); }
};
template <class T>
struct CmpLe {
    static T Apply(T a, T b) { return Mask<T>(a <= b); }
};
template <class T>
struct CmpGt {
    static T Apply(T a, T b) { return Mask<T>(a > b); }
};
template <class T>
struct CmpGe {
    static T Apply(T a, T b) { return Mask<T>(a >= b); }
};

// The operands are widened to uint32_t because uint16_t would promote to signed int, where 0xFFFF
// * 0xFFFF overflows. That product is 0xFFFE0001, so this keeps 0x0001. The low half is the same
// for signed and unsigned lanes.
struct MulLow {
    static uint16_t Apply(uint16_t a, uint16_t b) { return uint16_t(uint32_t(a) * b); }
};
// The sign matters for the upper half: 0xFFFF times 1 is -1 here and gives 0xFFFF, while
// MulHighUnsigned gives 0. The largest product, -32768 squared, is 2^30 and fits in int32_t.
struct MulHighSigned {
    static int16_t Apply(int16_t a, int16_t b) { return int16_t((int32_t(a) * b) >> 16); }
};
struct MulHighUnsigned {
    static uint16_t Apply(uint16_t a, uint16_t b) { return uint16_t((uint32_t(a) * b) >> 16); }
};

// Shifts: kind 0 logical right, 1 arithmetic right, 2 left; the count is
// masked to the lane width less one.
template <class T, int KIND>
inline uint64_t ShiftLanes(uint64_t v, uint32_t nCount) {
    using U = std::make_unsigned_t<T>;
    using S = std::make_signed_t<T>;
    // A count wraps at the lane width: 17 on 16 bit lanes shifts by 1, and 16 leaves the lanes as
    // they were.
    const uint32_t n = nCount & (kLaneBits<T> - 1);
    uint64_t r = 0;
    for (int i = 0; i < kLanes<T>; ++i) {
        U x = Lane<U>(v, i);
        if constexpr (KIND == 0) {
            x = U(x >> n);
        } else if constexpr (KIND == 1) {
            // The signed cast makes copies of the sign bit come in from the left: 0x8000 shifted
            // by 1 gives 0xC000, where the logical shift gives 0x4000.
            x = U(S(x) >> n);
        } else {
            // The cast back to U drops the bits that integer promotion would otherwise carry past
            // the lane.
            x = U(x << n);
        }
        r |= Place<U>(x, i);
    }
    return r;
}

template <class T, int KIND>
void ShiftByRegister(uint64_t* d, const uint64_t* s) {
    *d = ShiftLanes<T, KIND>(*d, uint32_t(*s));
}

void MulAddWords(uint64_t* d, const uint64_t* s) {
    const uint64_t a = *d, b = *s;
    uint64_t r = 0;
    for (int i = 0; i < 2; ++i) {
        // Summed in 64 bits because four lanes of -32768 give 2^30 + 2^30 = 2^31, one more than
        // int32_t can hold. Cut to 32 bits this is 0x80000000, the result pmaddwd gives as well.
        int64_t sum = int64_t(Lane<int16_t>(a, 2 * i)) * Lane<int16_t>(b, 2 * i) +
                      int64_t(Lane<int16_t>(a, 2 * i + 1)) * Lane<int16_t>(b, 2 * i + 1);
        r |= Place<uint32_t>(uint32_t(uint64_t(sum)), i);
    }
    *d = r;
}

// Interleaves the low lanes: d0, s0, d1, s1, ...
template <class T>
void UnpackLow(uint64_t* d, const uint64_t* s) {
    const uint64_t a = *d, b = *s;
    uint64_t r = 0;
    // Half the lane count is enough, since two source lanes are placed in each round; the upper
    // halves of d and s do not take part.
    for (int i = 0; i < kLanes<T> / 2; ++i) {
        r |= Place<T>(Lane<T>(a, i), 2 * i) | Place<T>(Lane<T>(b, i), 2 * i + 1);
    }
    *d = r;
}

// Packs the lanes of d, then of s, each clamped to the narrower type N.
template <class W, class N>
void PackSaturate(uint64_t* d, const uint64_t* s) {
    const uint64_t a = *d, b = *s;
    uint64_t r = 0;
    for (int i = 0; i < kLanes<W>; ++i) {
        // W is signed even when N is not, so the clamp works from both ends: a word of 300 gives
        // 127 as int8_t and 255 as uint8_t, and -5 gives 0 as uint8_t.
        r |= Place<N>(Saturate<N>(Lane<W>(a, i)), i);
        r |= Place<N>(Saturate<N>(Lane<W>(b, i)), i + kLanes<W>);
    }
    *d = r;
}

// --- E3: shifts and shuffle by an immediate ---

template <class T, int KIND>
void ShiftByImmediate(uint64_t* d, const uint64_t* s, uint8_t nImm) {
    *d = ShiftLanes<T, KIND>(*s, nImm);
}

void ShuffleWords(uint64_t* d, const uint64_t* s, uint8_t nImm) {
    const uint64_t v = *s;
    uint64_t r = 0;
    for (int i = 0; i < 4; ++i) {
        // Each destination word i is chosen by bits 2i and 2i+1 of the immediate. 0xE4 keeps the
        // order, 0x1B reverses the four words, and 0x00 repeats word 0.
        r |= Place<uint16_t>(Lane<uint16_t>(v, (nImm >> (2 * i)) & 3), i);
    }
    *d = r;
}

// --- E4: single floats ---

template <float (*F)(float, float)>
void FloatBinary(uint64_t* d, const uint64_t* s) {
    *d = (*d & 0xFFFFFFFF00000000ull) | BitsOf(F(FloatLane(*d, 0), FloatLane(*s, 0)));
}
// Takes its input from s alone. As in FloatBinary, the upper 32 bits of d are kept and only its
// float lane 0 is replaced.
template <float (*F)(float)>
void FloatUnary(uint64_t* d, const uint64_t* s) {
    *d = (*d & 0xFFFFFFFF00000000ull) | BitsOf(F(FloatLane(*s, 0)));
}

// Four float lanes of a pair: lanes 0, 1 in p[0], lanes 2, 3 in p[1].
struct Quad {
    float f[4];
};
inline Quad LoadQuad(const uint64_t* p) {
    const uint64_t lo = p[0], hi = p[1];
    return {{FloatLane(lo, 0), FloatLane(lo, 1), FloatLane(hi, 0), FloatLane(hi, 1)}};
}
inline void StoreQuad(uint64_t* p, const Quad& q) {
    p[0] = PackFloats(q.f[0], q.f[1]);
    p[1] = PackFloats(q.f[2], q.f[3]);
}

template <float (*F)(float, float)>
void VectorBinary(uint64_t* d, const uint64_t* s) {
    // Both quads are loaded in full before the store. With d at r5 and s at r4, d[0] is s[1], so
    // working register by register would read a lane that is already overwritten.
    Quad a = LoadQuad(d), b = LoadQuad(s);
    for (int i = 0; i < 4; ++i) {
        a.f[i] = F(a.f[i], b.f[i]);
    }
    StoreQuad(d, a);
}
template <float (*F)(float)>
void VectorUnary(uint64_t* d, const uint64_t* s) {
    Quad b = LoadQuad(s);
    for (float& f : b.f) {
        f = F(f);
    }
    StoreQuad(d, b);
}

// The result is a mask and not a float: a lane for which F holds becomes 0xFFFFFFFF and the others
// become zero, ready for the bitwise operations or the masked move.
template <bool (*F)(float, float)>
void VectorCompare(uint64_t* d, const uint64_t* s) {
    Quad a = LoadQuad(d), b = LoadQuad(s);
    uint64_t r[2] = {0, 0};
    for (int i = 0; i < 4; ++i) {
        if (F(a.f[i], b.f[i])) {
            // Lane i lies in register i / 2, in the upper half when i is odd: lane 3 fills bits 32
            // to 63 of r[1].
            r[i >> 1] |= uint64_t(0xFFFFFFFF) << (32 * (i & 1));
        }
    }
    d[0] = r[0];
    d[1] = r[1];
}
// Written as the negation of equality, so it holds when either side is NaN. The five comparisons
// after it are false in that case.
bool Ne(float a, float b) {
    return !(a == b);
}
bool Eq(float a, float b) {
    return a == b;
}
bool Lt(float a, float b) {
    return a < b;
}
bool Le(float a, float b) {
    return a <= b;
}
bool Gt(float a, float b) {
    return a > b;
}
bool Ge(float a, float b) {
    return a >= b;
}

// OP picks the operation: 0 copies s, 1 is and, 2 is or, and anything else is exclusive or.
template <int OP>
void VectorBits(uint64_t* d, const uint64_t* s) {
    // Both source words are read first because d[0] may be the same register as s[1].
    const uint64_t s0 = s[0], s1 = s[1];
    if constexpr (OP == 0) {
        d[0] = s0;
        d[1] = s1;
    } else if constexpr (OP == 1) {
        d[0] &= s0;
        d[1] &= s1;
    } else if constexpr (OP == 2) {
        d[0] |= s0;
        d[1] |= s1;
    } else {
        d[0] ^= s0;
        d[1] ^= s1;
    }
}

// Reads one register but writes two, the second with zero. NaN and out-of-range lanes become
// 0x80000000 through RoundToInt32.
void ConvertTwoFloatsToInts(uint64_t* d, const uint64_t* s) {
    const uint64_t v = *s;
    d[0] = uint64_t(RoundToInt32(FloatLane(v, 0))) | uint64_t(RoundToInt32(FloatLane(v, 1))) << 32;
    d[1] = 0;
}
// Integers beyond 2^24 in magnitude may not fit a float's mantissa and are then rounded: 16777217
// becomes 16777216 when rounding to nearest.
void ConvertTwoIntsToFloats(uint64_t* d, const uint64_t* s) {
    const uint64_t v = *s;
    d[0] = PackFloats(float(Lane<int32_t>(v, 0)), float(Lane<int32_t>(v, 1)));
    d[1] = 0;
}
void ConvertTwoDoublesToFloats(uint64_t* d, const uint64_t* s) {
    const double a = DoubleOf(s[0]), b = DoubleOf(s[1]);
    d[0] = PackFloats(float(a), float(b));
    d[1] = 0;
}
// The source register is copied first since it may be either half of the destination pair.
// Widening loses nothing for numbers.
void ConvertTwoFloatsToDoubles(uint64_t* d, const uint64_t* s) {
    const uint64_t v = *s;
    const double a = FloatLane(v, 0), b = FloatLane(v, 1);
    d[0] = BitsOf(a);
    d[1] = BitsOf(b);
}
void ConvertFloatsToWords(uint64_t* d, const uint64_t* s) {
    const Quad q = LoadQuad(s);
    uint64_t r = 0;
    for (int i = 0; i < 4; ++i) {
        // Rounds to 32 bits first and then clamps, so the two kinds of overflow differ: 40000.0
        // gives 32767, while 1e10 becomes 0x80000000 on the way, a negative number, and ends as
        // -32768. NaN also gives -32768.
        r |= Place<int16_t>(Saturate<int16_t>(int32_t(RoundToInt32(q.f[i]))), i);
    }
    d[0] = r;
    d[1] = 0;
}
void ConvertWordsToFloats(uint64_t* d, const uint64_t* s) {
    const uint64_t v = *s;
    Quad q;
    for (int i = 0; i < 4; ++i) {
        q.f[i] = float(Lane<int16_t>(v, i));
    }
    StoreQuad(d, q);
}
void ConvertFloatsToInts(uint64_t* d, const uint64_t* s) {
    const Quad q = LoadQuad(s);
    d[0] = uint64_t(RoundToInt32(q.f[0])) | uint64_t(RoundToInt32(q.f[1])) << 32;
    d[1] = uint64_t(RoundToInt32(q.f[2])) | uint64_t(RoundToInt32(q.f[3])) << 32;
}
void ConvertIntsToFloats(uint64_t* d, const uint64_t* s) {
    const uint64_t lo = s[0], hi = s[1];
    d[0] = PackFloats(float(Lane<int32_t>(lo, 0)), float(Lane<int32_t>(lo, 1)));
    d[1] = PackFloats(float(Lane<int32_t>(hi, 0)), float(Lane<int32_t>(hi, 1)));
}

// --- E5: masked move and shuffle of four floats ---

void MaskMove(Context* pContext, uint64_t* d, const uint64_t* s, uint8_t nImm) {
    // The immediate names the mask pair. Clearing its low bit keeps the pair even, so 7 means r6
    // and r7, and the highest pair is r254 and r255, inside the register array.
    const uint64_t* m = &pContext->regs[nImm & 0xFE];
    // Mask and source are both copied before the first write, as the destination may overlap
    // either of them. The choice is made per bit: a one takes s, a zero keeps d.
    const uint64_t m0 = m[0], m1 = m[1], s0 = s[0], s1 = s[1];
    d[0] = (s0 & m0) | (d[0] & ~m0);
    d[1] = (s1 & m1) | (d[1] & ~m1);
}

// All four lanes come from s, unlike shufps, which mixes two operands. The context is not used;
// the parameter is there to match the routine type of the 0xE5 table.
void ShuffleFloats(Context*, uint64_t* d, const uint64_t* s, uint8_t nImm) {
    const uint64_t v[2] = {s[0], s[1]};
    uint32_t lanes[4];
    for (int i = 0; i < 4; ++i) {
        int k = (nImm >> (2 * i)) & 3;
        // k / 2 picks the register of the pair and the low bit of k its half, so k = 3 reads the
        // upper half of v[1].
        lanes[i] = uint32_t(v[k >> 1] >> (32 * (k & 1)));
    }
    d[0] = uint64_t(lanes[0]) | uint64_t(lanes[1]) << 32;
    d[1] = uint64_t(lanes[2]) | uint64_t(lanes[3]) << 32;
}

// ===========================================================================
// SSE2 form

inline __m128i Load64(const uint64_t* p) {
    // Reads 8 bytes and zeroes the upper half of the vector, so a neighbouring register never
    // enters a 64-bit operation.
    return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
}
inline void Store64(uint64_t* p, __m128i v) {
    // Writes 8 bytes only. A full store here would overwrite the register after d.
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p), v);
}
inline __m128i Load128(const uint64_t* p) {
    // The unaligned load is needed because a pair may start at any register, odd ones included, so
    // a 16-byte boundary is not assured.
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
inline void Store128(uint64_t* p, __m128i v) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}
inline __m128 LoadPs(const uint64_t* p) {
    return _mm_castsi128_ps(Load128(p));
}
inline void StorePs(uint64_t* p, __m128 v) {
    Store128(p, _mm_castps_si128(v));
}
// Float lane 0 of a register, and its store that keeps the high half.
inline __m128 LoadSs(const uint64_t* p) {
    // The value moves as raw bits and lanes 1 to 3 are zero, so whole-vector steps on it, such as
    // the NaN selection, find nothing but zeros there.
    return _mm_castsi128_ps(_mm_cvtsi32_si128(int(uint32_t(*p))));
}
inline void StoreSs(uint64_t* p, __m128 v) {
    *p = (*p & 0xFFFFFFFF00000000ull) | uint32_t(_mm_cvtsi128_si32(_mm_castps_si128(v)));
}

// --- E1 ---

void Sse2Abs(uint64_t* d, const uint64_t* s) {
    // The arguments run from the highest lane to the lowest: lane 1 loses its top bit, which is
    // bit 63 of the double, and lane 0 passes unchanged.
    Store64(d, _mm_and_si128(Load64(s), _mm_set_epi32(0, 0, 0x7FFFFFFF, -1)));
}
void Sse2Sqrt(uint64_t* d, const uint64_t* s) {
    __m128d v = _mm_castsi128_pd(Load64(s));
    Store64(d, _mm_castpd_si128(_mm_sqrt_sd(v, v)));
}
// Rounds by the current mode, whereas RoundToInt64 is fixed to nearest with ties to even, so the
// two agree only while that mode is set. NaN and out-of-range values give 0x8000000000000000 in
// both.
void Sse2Round(uint64_t* d, const uint64_t* s) {
    *d = uint64_t(_mm_cvtsd_si64(_mm_castsi128_pd(Load64(s))));
}

// --- E2 ---

template <__m128i (*F)(__m128i, __m128i)>
void Sse2Packed(uint64_t* d, const uint64_t* s) {
    Store64(d, F(Load64(d), Load64(s)));
}
// SSE2 compares integers only for equality and for signed greater-than, so the other four
// comparisons are derived. Inverting the result turns equal into not equal, and d > s into d <= s.
template <__m128i (*F)(__m128i, __m128i)>
void Sse2PackedNot(uint64_t* d, const uint64_t* s) {
    Store64(d, _mm_xor_si128(F(Load64(d), Load64(s)), _mm_set1_epi32(-1)));
}
// Exchanges the operands, so that greater-than computes s > d, which is d < s.
template <__m128i (*F)(__m128i, __m128i)>
void Sse2PackedSwapped(uint64_t* d, const uint64_t* s) {
    Store64(d, F(Load64(s), Load64(d)));
}
// Exchange and inversion together: not (s > d) is d >= s.
template <__m128i (*F)(__m128i, __m128i)>
void Sse2PackedSwappedNot(uint64_t* d, const uint64_t* s) {
    Store64(d, _mm_xor_si128(F(Load64(s), Load64(d)), _mm_set1_epi32(-1)));
}

// Wrappers: the intrinsics are not functions whose address can be taken.
#define QGX_SSE2_BINARY(name, intrinsic)        \
    inline __m128i name(__m128i a, __m128i b) { \
        return intrinsic(a, b);                 \
    }
QGX_SSE2_BINARY(AddsEpu8, _mm_adds_epu8)
QGX_SSE2_BINARY(AddsEpi8, _mm_adds_epi8)
QGX_SSE2_BINARY(AddEpi8, _mm_add_epi8)
QGX_SSE2_BINARY(AddsEpu16, _mm_adds_epu16)
QGX_SSE2_BINARY(AddsEpi16, _mm_adds_epi16)
QGX_SSE2_BINARY(AddEpi16, _mm_add_epi16)
QGX_SSE2_BINARY(AddEpi32, _mm_add_epi32)
QGX_SSE2_BINARY(SubsEpu8, _mm_subs_epu8)
QGX_SSE2_BINARY(SubsEpi8, _mm_subs_epi8)
QGX_SSE2_BINARY(SubEpi8, _mm_sub_epi8)
QGX_SSE2_BINARY(SubsEpu16, _mm_subs_epu16)
QGX_SSE2_BINARY(SubsEpi16, _mm_subs_epi16)
QGX_SSE2_BINARY(SubEpi16, _mm_sub_epi16)
QGX_SSE2_BINARY(SubEpi32, _mm_sub_epi32)
QGX_SSE2_BINARY(SrlEpi16, _mm_srl_epi16)
QGX_SSE2_BINARY(SrlEpi32, _mm_srl_epi32)
QGX_SSE2_BINARY(SraEpi16, _mm_sra_epi16)
QGX_SSE2_BINARY(SraEpi32, _mm_sra_epi32)
QGX_SSE2_BINARY(SllEpi16, _mm_sll_epi16)
QGX_SSE2_BINARY(SllEpi32, _mm_sll_epi32)
QGX_SSE2_BINARY(CmpeqEpi8, _mm_cmpeq_epi8)
QGX_SSE2_BINARY(CmpeqEpi16, _mm_cmpeq_epi16)
QGX_SSE2_BINARY(CmpeqEpi32, _mm_cmpeq_epi32)
QGX_SSE2_BINARY(CmpgtEpi8, _mm_cmpgt_epi8)
QGX_SSE2_BINARY(CmpgtEpi16, _mm_cmpgt_epi16)
QGX_SSE2_BINARY(CmpgtEpi32, _mm_cmpgt_epi32)
QGX_SSE2_BINARY(MulloEpi16, _mm_mullo_epi16)
QGX_SSE2_BINARY(MulhiEpi16, _mm_mulhi_epi16)
QGX_SSE2_BINARY(MulhiEpu16, _mm_mulhi_epu16)
QGX_SSE2_BINARY(MaddEpi16, _mm_madd_epi16)
QGX_SSE2_BINARY(UnpackloEpi8, _mm_unpacklo_epi8)
QGX_SSE2_BINARY(UnpackloEpi16, _mm_unpacklo_epi16)
QGX_SSE2_BINARY(UnpackloEpi32, _mm_unpacklo_epi32)
#undef QGX_SSE2_BINARY

// The shifts by register take their count from the low 32 bits of r[s],
// masked to the lane width less one.
template <__m128i (*F)(__m128i, __m128i), uint32_t MASK>
void Sse2ShiftByRegister(uint64_t* d, const uint64_t* s) {
    // The mask has to be applied by hand: the packed shift instructions do not wrap the count, and
    // 16 or more on 16 bit lanes would clear them or fill them with the sign. With MASK 15 a count
    // of 17 shifts by 1, as in ShiftLanes.
    Store64(d, F(Load64(d), _mm_cvtsi32_si128(int(uint32_t(*s) & MASK))));
}

// d's lanes and s's lanes side by side, then packed with saturation.
inline __m128i PackSsEpi16(__m128i a, __m128i b) {
    // The two low halves are joined first because the pack instruction takes eight words from each
    // operand. Packing a and b directly would put the results of b in the upper half, which
    // Store64 drops.
    __m128i x = _mm_unpacklo_epi64(a, b);
    return _mm_packs_epi16(x, x);
}
inline __m128i PackUsEpi16(__m128i a, __m128i b) {
    __m128i x = _mm_unpacklo_epi64(a, b);
    return _mm_packus_epi16(x, x);
}
inline __m128i PackSsEpi32(__m128i a, __m128i b) {
    __m128i x = _mm_unpacklo_epi64(a, b);
    return _mm_packs_epi32(x, x);
}

// --- E3 ---

template <__m128i (*F)(__m128i, __m128i), uint32_t MASK>
void Sse2ShiftByImmediate(uint64_t* d, const uint64_t* s, uint8_t nImm) {
    // Unlike the shift by register, this shifts s and only writes d, so the source keeps its value
    // when the two differ.
    Store64(d, F(Load64(s), _mm_cvtsi32_si128(int(nImm & MASK))));
}

// --- E4 ---

// The compiler may swap the operands of a commutative intrinsic, which
// changes the NaN that comes out when both are NaN; the arithmetic therefore
// picks the NaN itself, as the scalar form does: a NaN in d wins over one in
// s, and comes out quieted.
inline __m128 Select(__m128 mask, __m128 a, __m128 b) {
    // Expects each mask lane to be all ones or all zeros, as the compare intrinsics give it: ones
    // take a, zeros take b.
    return _mm_or_ps(_mm_and_ps(mask, a), _mm_andnot_ps(mask, b));
}
inline __m128 PropagateNaN(__m128 a, __m128 b, __m128 r) {
    const __m128 quiet = _mm_castsi128_ps(_mm_set1_epi32(0x00400000));
    // The NaN of b is put in first and that of a second, so a overrides b where both are NaN.
    // Exchanging these two steps would reverse the priority. Lanes without a NaN operand keep r,
    // including a NaN that the operation itself made.
    r = Select(_mm_cmpunord_ps(b, b), _mm_or_ps(b, quiet), r);
    return Select(_mm_cmpunord_ps(a, a), _mm_or_ps(a, quiet), r);
}

// Wraps an arithmetic intrinsic so that the NaN selection is applied to its result with the
// original operand order.
#define QGX_SSE2_ARITH(name, intrinsic)             \
    inline __m128 name(__m128 a, __m128 b) {        \
        return PropagateNaN(a, b, intrinsic(a, b)); \
    }
QGX_SSE2_ARITH(AddSs, _mm_add_ss)
QGX_SSE2_ARITH(SubSs, _mm_sub_ss)
QGX_SSE2_ARITH(MulSs, _mm_mul_ss)
QGX_SSE2_ARITH(DivSs, _mm_div_ss)
QGX_SSE2_ARITH(AddPs, _mm_add_ps)
QGX_SSE2_ARITH(SubPs, _mm_sub_ps)
QGX_SSE2_ARITH(MulPs, _mm_mul_ps)
QGX_SSE2_ARITH(DivPs, _mm_div_ps)
#undef QGX_SSE2_ARITH

#define QGX_SSE2_FLOAT(name, intrinsic)      \
    inline __m128 name(__m128 a, __m128 b) { \
        return intrinsic(a, b);              \
    }
QGX_SSE2_FLOAT(MaxSs, _mm_max_ss)
QGX_SSE2_FLOAT(MinSs, _mm_min_ss)
QGX_SSE2_FLOAT(MaxPs, _mm_max_ps)
QGX_SSE2_FLOAT(MinPs, _mm_min_ps)
QGX_SSE2_FLOAT(CmpneqPs, _mm_cmpneq_ps)
QGX_SSE2_FLOAT(CmpeqPs, _mm_cmpeq_ps)
QGX_SSE2_FLOAT(CmpltPs, _mm_cmplt_ps)
QGX_SSE2_FLOAT(CmplePs, _mm_cmple_ps)
QGX_SSE2_FLOAT(CmpgtPs, _mm_cmpgt_ps)
QGX_SSE2_FLOAT(CmpgePs, _mm_cmpge_ps)
#undef QGX_SSE2_FLOAT

template <__m128 (*F)(__m128, __m128)>
void Sse2FloatBinary(uint64_t* d, const uint64_t* s) {
    // StoreSs keeps only lane 0. Max and min come here without PropagateNaN: maxss and minss
    // return their second operand on a tie or a NaN, which is the rule the scalar Max and Min
    // follow.
    StoreSs(d, F(LoadSs(d), LoadSs(s)));
}
void Sse2FloatSqrt(uint64_t* d, const uint64_t* s) {
    // A single operand leaves no choice between NaNs, so the instruction's own quieting is enough.
    StoreSs(d, _mm_sqrt_ss(LoadSs(s)));
}
void Sse2FloatRcp(uint64_t* d, const uint64_t* s) {
    // Uses a real division because rcpss is only an approximation, whose bits would differ from
    // the scalar result and may differ between processors.
    StoreSs(d, DivSs(_mm_set_ss(1.0f), LoadSs(s)));
}
void Sse2FloatRsqrt(uint64_t* d, const uint64_t* s) {
    // The root is rounded to single before the division, in the same two steps as the scalar
    // Rsqrt. rsqrtss would be faster but is approximate.
    StoreSs(d, DivSs(_mm_set_ss(1.0f), _mm_sqrt_ss(LoadSs(s))));
}
void Sse2FloatAbs(uint64_t* d, const uint64_t* s) {
    StoreSs(d, _mm_and_ps(LoadSs(s), _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF))));
}

template <__m128 (*F)(__m128, __m128)>
void Sse2VectorBinary(uint64_t* d, const uint64_t* s) {
    StorePs(d, F(LoadPs(d), LoadPs(s)));
}
void Sse2VectorSqrt(uint64_t* d, const uint64_t* s) {
    StorePs(d, _mm_sqrt_ps(LoadPs(s)));
}
void Sse2VectorRcp(uint64_t* d, const uint64_t* s) {
    StorePs(d, DivPs(_mm_set1_ps(1.0f), LoadPs(s)));
}
void Sse2VectorRsqrt(uint64_t* d, const uint64_t* s) {
    StorePs(d, DivPs(_mm_set1_ps(1.0f), _mm_sqrt_ps(LoadPs(s))));
}
void Sse2VectorAbs(uint64_t* d, const uint64_t* s) {
    StorePs(d, _mm_and_ps(LoadPs(s), _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF))));
}
template <int OP>
void Sse2VectorBits(uint64_t* d, const uint64_t* s) {
    // Loading s whole before any store covers overlapping pairs, as the two copies in VectorBits
    // do.
    __m128i b = Load128(s);
    if constexpr (OP == 0) {
        Store128(d, b);
    } else if constexpr (OP == 1) {
        Store128(d, _mm_and_si128(Load128(d), b));
    } else if constexpr (OP == 2) {
        Store128(d, _mm_or_si128(Load128(d), b));
    } else {
        Store128(d, _mm_xor_si128(Load128(d), b));
    }
}

// Conversions; the pair's high register is written last, after every read.
void Sse2ConvertTwoFloatsToInts(uint64_t* d, const uint64_t* s) {
    __m128i r = _mm_cvtps_epi32(_mm_castsi128_ps(Load64(s)));
    // Keeps the low two results and zeroes the upper half, so the second register of the
    // destination pair is cleared.
    Store128(d, _mm_move_epi64(r));
}
void Sse2ConvertTwoIntsToFloats(uint64_t* d, const uint64_t* s) {
    __m128 r = _mm_cvtepi32_ps(Load64(s));
    Store128(d, _mm_move_epi64(_mm_castps_si128(r)));
}
void Sse2ConvertTwoDoublesToFloats(uint64_t* d, const uint64_t* s) {
    __m128 r = _mm_cvtpd_ps(_mm_castsi128_pd(Load128(s)));
    Store128(d, _mm_move_epi64(_mm_castps_si128(r)));
}
void Sse2ConvertTwoFloatsToDoubles(uint64_t* d, const uint64_t* s) {
    Store128(d, _mm_castpd_si128(_mm_cvtps_pd(_mm_castsi128_ps(Load64(s)))));
}
void Sse2ConvertFloatsToWords(uint64_t* d, const uint64_t* s) {
    __m128i n = _mm_cvtps_epi32(LoadPs(s));
    // Packing n with itself leaves the four words in the low half, and the copy above them is
    // cleared. A lane that was out of range is already 0x80000000 here and saturates to -32768.
    Store128(d, _mm_move_epi64(_mm_packs_epi32(n, n)));
}
void Sse2ConvertWordsToFloats(uint64_t* d, const uint64_t* s) {
    __m128i w = Load64(s);
    // Doubling each word puts it in the upper half of a 32-bit lane, and the arithmetic shift
    // brings it down with its sign: 0xFFFE becomes 0xFFFEFFFE and then 0xFFFFFFFE, that is -2.
    __m128i n = _mm_srai_epi32(_mm_unpacklo_epi16(w, w), 16);
    StorePs(d, _mm_cvtepi32_ps(n));
}
void Sse2ConvertFloatsToInts(uint64_t* d, const uint64_t* s) {
    Store128(d, _mm_cvtps_epi32(LoadPs(s)));
}
void Sse2ConvertIntsToFloats(uint64_t* d, const uint64_t* s) {
    StorePs(d, _mm_cvtepi32_ps(Load128(s)));
}

// --- E5 ---

void Sse2MaskMove(Context* pContext, uint64_t* d, const uint64_t* s, uint8_t nImm) {
    __m128i m = Load128(&pContext->regs[nImm & 0xFE]);
    __m128i a = Load128(d), b = Load128(s);
    // The andnot intrinsic inverts its first argument, so m must come first; with the order
    // reversed it would invert the destination instead of the mask.
    Store128(d, _mm_or_si128(_mm_and_si128(b, m), _mm_andnot_si128(m, a)));
}

// ===========================================================================
// Tables

template <class R>
struct Entry {
    // The sub-code, used directly as the index into a 256-slot table.
    uint8_t nCode;
    R pRoutine;
};

template <class R, size_t N>
constexpr void Fill(R (&table)[256], const Entry<R> (&list)[N]) {
    for (const Entry<R>& e : list) {
        // A sub-code listed twice would silently keep the later routine. Slots that no list names
        // are left as they were.
        table[e.nCode] = e.pRoutine;
    }
}

// One form's five tables from its lists.
template <size_t N1, size_t N2, size_t N3, size_t N4, size_t N5>
constexpr EXTENSION_TABLES MakeTables(const Entry<ExtensionRoutine> (&e1)[N1],
                                      const Entry<ExtensionRoutine> (&e2)[N2],
                                      const Entry<ExtensionImmRoutine> (&e3)[N3],
                                      const Entry<ExtensionRoutine> (&e4)[N4],
                                      const Entry<ExtensionContextRoutine> (&e5)[N5]) {
    // The empty braces set every slot to null, and ExecuteExtension relies on that to recognise an
    // unused sub-code.
    EXTENSION_TABLES tables{};
    Fill(tables.e1, e1);
    Fill(tables.e2, e2);
    Fill(tables.e3, e3);
    Fill(tables.e4, e4);
    Fill(tables.e5, e5);
    return tables;
}

using R2 = Entry<ExtensionRoutine>;
using R3 = Entry<ExtensionImmRoutine>;
using R5 = Entry<ExtensionContextRoutine>;

// Log, Sin and the other unary entries read only the source, while Pow and Atan2 also use the old
// destination. A sub-code added here needs an entry in kSse2E1 too, or it would work on one kind
// of processor only.
constexpr R2 kScalarE1[] = {
    {0x00, &E1Abs},           {0x01, &E1Unary<Log>},  {0x02, &E1Binary<Pow>},
    {0x03, &E1Unary<Sqrt>},   {0x04, &E1Unary<Sin>},  {0x05, &E1Unary<Cos>},
    {0x06, &E1Unary<Tan>},    {0x07, &E1Unary<Asin>}, {0x08, &E1Unary<Acos>},
    {0x09, &E1Binary<Atan2>}, {0x0A, &E1Round},       {0x0B, &E1Floor},
};

// The signed or unsigned lane type is part of the operation. Saturating entries come in both
// kinds, the comparisons are signed, and the wrapping ones need no second version.
constexpr R2 kScalarE2[] = {
    {0x00, &Packed<uint8_t, AddSat<uint8_t>>},
    {0x01, &Packed<int8_t, AddSat<int8_t>>},
    {0x02, &Packed<uint8_t, AddWrap<uint8_t>>},
    {0x03, &Packed<uint16_t, AddSat<uint16_t>>},
    {0x04, &Packed<int16_t, AddSat<int16_t>>},
    {0x05, &Packed<uint16_t, AddWrap<uint16_t>>},
    {0x06, &Packed<uint32_t, AddWrap<uint32_t>>},
    {0x10, &Packed<uint8_t, SubSat<uint8_t>>},
    {0x11, &Packed<int8_t, SubSat<int8_t>>},
    {0x12, &Packed<uint8_t, SubWrap<uint8_t>>},
    {0x13, &Packed<uint16_t, SubSat<uint16_t>>},
    {0x14, &Packed<int16_t, SubSat<int16_t>>},
    {0x15, &Packed<uint16_t, SubWrap<uint16_t>>},
    {0x16, &Packed<uint32_t, SubWrap<uint32_t>>},
    {0x20, &ShiftByRegister<uint16_t, 0>},
    {0x21, &ShiftByRegister<uint32_t, 0>},
    {0x28, &ShiftByRegister<uint16_t, 1>},
    {0x29, &ShiftByRegister<uint32_t, 1>},
    {0x30, &ShiftByRegister<uint16_t, 2>},
    {0x31, &ShiftByRegister<uint32_t, 2>},
    {0x40, &Packed<int8_t, CmpNe<int8_t>>},
    {0x41, &Packed<int16_t, CmpNe<int16_t>>},
    {0x42, &Packed<int32_t, CmpNe<int32_t>>},
    {0x48, &Packed<int8_t, CmpEq<int8_t>>},
    {0x49, &Packed<int16_t, CmpEq<int16_t>>},
    {0x4A, &Packed<int32_t, CmpEq<int32_t>>},
    {0x50, &Packed<int8_t, CmpLt<int8_t>>},
    {0x51, &Packed<int16_t, CmpLt<int16_t>>},
    {0x52, &Packed<int32_t, CmpLt<int32_t>>},
    {0x58, &Packed<int8_t, CmpLe<int8_t>>},
    {0x59, &Packed<int16_t, CmpLe<int16_t>>},
    {0x5A, &Packed<int32_t, CmpLe<int32_t>>},
    {0x60, &Packed<int8_t, CmpGt<int8_t>>},
    {0x61, &Packed<int16_t, CmpGt<int16_t>>},
    {0x62, &Packed<int32_t, CmpGt<int32_t>>},
    {0x68, &Packed<int8_t, CmpGe<int8_t>>},
    {0x69, &Packed<int16_t, CmpGe<int16_t>>},
    {0x6A, &Packed<int32_t, CmpGe<int32_t>>},
    {0x80, &Packed<uint16_t, MulLow>},
    {0x81, &Packed<int16_t, MulHighSigned>},
    {0x82, &Packed<uint16_t, MulHighUnsigned>},
    {0x83, &MulAddWords},
    {0x90, &UnpackLow<uint8_t>},
    {0x91, &UnpackLow<uint16_t>},
    {0x92, &UnpackLow<uint32_t>},
    {0xA0, &PackSaturate<int16_t, int8_t>},
    {0xA1, &PackSaturate<int16_t, uint8_t>},
    {0xA2, &PackSaturate<int32_t, int16_t>},
};

// The shifts fix lane width and kind at compile time; only the count, or the word order for 0x20,
// comes from the immediate byte.
constexpr R3 kScalarE3[] = {
    {0x00, &ShiftByImmediate<uint16_t, 0>},
    {0x01, &ShiftByImmediate<uint32_t, 0>},
    {0x08, &ShiftByImmediate<uint16_t, 1>},
    {0x09, &ShiftByImmediate<uint32_t, 1>},
    {0x10, &ShiftByImmediate<uint16_t, 2>},
    {0x11, &ShiftByImmediate<uint32_t, 2>},
    {0x20, &ShuffleWords},
};

// Codes 0x00 to 0x09 work on float lane 0 of one register, and the same code plus 0x10 does the
// operation on the four lanes of a pair. From 0x10 on the operands involve pairs, so a change here
// must be matched in MakeE4Pairs.
constexpr R2 kScalarE4[] = {
    {0x00, &FloatBinary<Add>},
    {0x01, &FloatBinary<Sub>},
    {0x02, &FloatBinary<Mul>},
    {0x03, &FloatBinary<Div>},
    {0x04, &FloatUnary<Sqrt>},
    {0x05, &FloatUnary<Rcp>},
    {0x06, &FloatUnary<Rsqrt>},
    {0x07, &FloatUnary<Abs>},
    {0x08, &FloatBinary<Max>},
    {0x09, &FloatBinary<Min>},
    {0x10, &VectorBinary<Add>},
    {0x11, &VectorBinary<Sub>},
    {0x12, &VectorBinary<Mul>},
    {0x13, &VectorBinary<Div>},
    {0x14, &VectorUnary<Sqrt>},
    {0x15, &VectorUnary<Rcp>},
    {0x16, &VectorUnary<Rsqrt>},
    {0x17, &VectorUnary<Abs>},
    {0x18, &VectorBinary<Max>},
    {0x19, &VectorBinary<Min>},
    {0x20, &VectorCompare<Ne>},
    {0x21, &VectorCompare<Eq>},
    {0x22, &VectorCompare<Lt>},
    {0x23, &VectorCompare<Le>},
    {0x24, &VectorCompare<Gt>},
    {0x25, &VectorCompare<Ge>},
    {0x28, &VectorBits<0>},
    {0x29, &VectorBits<1>},
    {0x2A, &VectorBits<2>},
    {0x2B, &VectorBits<3>},
    {0x30, &ConvertTwoFloatsToInts},
    {0x31, &ConvertTwoIntsToFloats},
    {0x32, &ConvertTwoDoublesToFloats},
    {0x33, &ConvertTwoFloatsToDoubles},
    {0x34, &ConvertFloatsToWords},
    {0x35, &ConvertWordsToFloats},
    {0x36, &ConvertFloatsToInts},
    {0x37, &ConvertIntsToFloats},
};

// Both routines use pairs for d and s. ExecuteExtension and GetExtensionPairs assume this for the
// whole prefix, so a routine on single registers would not fit here without changing them.
constexpr R5 kScalarE5[] = {
    {0x00, &MaskMove},
    {0x01, &ShuffleFloats},
};

// SSE2 has no double mathematics beyond the square root and no shuffle by a
// variable immediate: those slots share the scalar routines.
constexpr R2 kSse2E1[] = {
    {0x00, &Sse2Abs},         {0x01, &E1Unary<Log>},  {0x02, &E1Binary<Pow>},
    {0x03, &Sse2Sqrt},        {0x04, &E1Unary<Sin>},  {0x05, &E1Unary<Cos>},
    {0x06, &E1Unary<Tan>},    {0x07, &E1Unary<Asin>}, {0x08, &E1Unary<Acos>},
    {0x09, &E1Binary<Atan2>}, {0x0A, &Sse2Round},     {0x0B, &E1Floor},
};

// The codes match kScalarE2 one for one. The rows from 0x50 to 0x6A all rest on signed
// greater-than: swapped for less, inverted for less or equal, and both for greater or equal.
constexpr R2 kSse2E2[] = {
    {0x00, &Sse2Packed<AddsEpu8>},
    {0x01, &Sse2Packed<AddsEpi8>},
    {0x02, &Sse2Packed<AddEpi8>},
    {0x03, &Sse2Packed<AddsEpu16>},
    {0x04, &Sse2Packed<AddsEpi16>},
    {0x05, &Sse2Packed<AddEpi16>},
    {0x06, &Sse2Packed<AddEpi32>},
    {0x10, &Sse2Packed<SubsEpu8>},
    {0x11, &Sse2Packed<SubsEpi8>},
    {0x12, &Sse2Packed<SubEpi8>},
    {0x13, &Sse2Packed<SubsEpu16>},
    {0x14, &Sse2Packed<SubsEpi16>},
    {0x15, &Sse2Packed<SubEpi16>},
    {0x16, &Sse2Packed<SubEpi32>},
    {0x20, &Sse2ShiftByRegister<SrlEpi16, 15>},
    {0x21, &Sse2ShiftByRegister<SrlEpi32, 31>},
    {0x28, &Sse2ShiftByRegister<SraEpi16, 15>},
    {0x29, &Sse2ShiftByRegister<SraEpi32, 31>},
    {0x30, &Sse2ShiftByRegister<SllEpi16, 15>},
    {0x31, &Sse2ShiftByRegister<SllEpi32, 31>},
    {0x40, &Sse2PackedNot<CmpeqEpi8>},
    {0x41, &Sse2PackedNot<CmpeqEpi16>},
    {0x42, &Sse2PackedNot<CmpeqEpi32>},
    {0x48, &Sse2Packed<CmpeqEpi8>},
    {0x49, &Sse2Packed<CmpeqEpi16>},
    {0x4A, &Sse2Packed<CmpeqEpi32>},
    {0x50, &Sse2PackedSwapped<CmpgtEpi8>},
    {0x51, &Sse2PackedSwapped<CmpgtEpi16>},
    {0x52, &Sse2PackedSwapped<CmpgtEpi32>},
    {0x58, &Sse2PackedNot<CmpgtEpi8>},
    {0x59, &Sse2PackedNot<CmpgtEpi16>},
    {0x5A, &Sse2PackedNot<CmpgtEpi32>},
    {0x60, &Sse2Packed<CmpgtEpi8>},
    {0x61, &Sse2Packed<CmpgtEpi16>},
    {0x62, &Sse2Packed<CmpgtEpi32>},
    {0x68, &Sse2PackedSwappedNot<CmpgtEpi8>},
    {0x69, &Sse2PackedSwappedNot<CmpgtEpi16>},
    {0x6A, &Sse2PackedSwappedNot<CmpgtEpi32>},
    {0x80, &Sse2Packed<MulloEpi16>},
    {0x81, &Sse2Packed<MulhiEpi16>},
    {0x82, &Sse2Packed<MulhiEpu16>},
    {0x83, &Sse2Packed<MaddEpi16>},
    {0x90, &Sse2Packed<UnpackloEpi8>},
    {0x91, &Sse2Packed<UnpackloEpi16>},
    {0x92, &Sse2Packed<UnpackloEpi32>},
    {0xA0, &Sse2Packed<PackSsEpi16>},
    {0xA1, &Sse2Packed<PackUsEpi16>},
    {0xA2, &Sse2Packed<PackSsEpi32>},
};

// The second template argument is the lane width less one and must go with the intrinsic: 15 for
// the 16 bit shifts, 31 for the 32 bit ones.
constexpr R3 kSse2E3[] = {
    {0x00, &Sse2ShiftByImmediate<SrlEpi16, 15>},
    {0x01, &Sse2ShiftByImmediate<SrlEpi32, 31>},
    {0x08, &Sse2ShiftByImmediate<SraEpi16, 15>},
    {0x09, &Sse2ShiftByImmediate<SraEpi32, 31>},
    {0x10, &Sse2ShiftByImmediate<SllEpi16, 15>},
    {0x11, &Sse2ShiftByImmediate<SllEpi32, 31>},
    {0x20, &ShuffleWords},
};

// The vector comparisons need no routine of their own, because the compare intrinsics already
// return full-lane masks and pass through Sse2VectorBinary.
constexpr R2 kSse2E4[] = {
    {0x00, &Sse2FloatBinary<AddSs>},
    {0x01, &Sse2FloatBinary<SubSs>},
    {0x02, &Sse2FloatBinary<MulSs>},
    {0x03, &Sse2FloatBinary<DivSs>},
    {0x04, &Sse2FloatSqrt},
    {0x05, &Sse2FloatRcp},
    {0x06, &Sse2FloatRsqrt},
    {0x07, &Sse2FloatAbs},
    {0x08, &Sse2FloatBinary<MaxSs>},
    {0x09, &Sse2FloatBinary<MinSs>},
    {0x10, &Sse2VectorBinary<AddPs>},
    {0x11, &Sse2VectorBinary<SubPs>},
    {0x12, &Sse2VectorBinary<MulPs>},
    {0x13, &Sse2VectorBinary<DivPs>},
    {0x14, &Sse2VectorSqrt},
    {0x15, &Sse2VectorRcp},
    {0x16, &Sse2VectorRsqrt},
    {0x17, &Sse2VectorAbs},
    {0x18, &Sse2VectorBinary<MaxPs>},
    {0x19, &Sse2VectorBinary<MinPs>},
    {0x20, &Sse2VectorBinary<CmpneqPs>},
    {0x21, &Sse2VectorBinary<CmpeqPs>},
    {0x22, &Sse2VectorBinary<CmpltPs>},
    {0x23, &Sse2VectorBinary<CmplePs>},
    {0x24, &Sse2VectorBinary<CmpgtPs>},
    {0x25, &Sse2VectorBinary<CmpgePs>},
    {0x28, &Sse2VectorBits<0>},
    {0x29, &Sse2VectorBits<1>},
    {0x2A, &Sse2VectorBits<2>},
    {0x2B, &Sse2VectorBits<3>},
    {0x30, &Sse2ConvertTwoFloatsToInts},
    {0x31, &Sse2ConvertTwoIntsToFloats},
    {0x32, &Sse2ConvertTwoDoublesToFloats},
    {0x33, &Sse2ConvertTwoFloatsToDoubles},
    {0x34, &Sse2ConvertFloatsToWords},
    {0x35, &Sse2ConvertWordsToFloats},
    {0x36, &Sse2ConvertFloatsToInts},
    {0x37, &Sse2ConvertIntsToFloats},
};

// The shuffle is the scalar routine, since the shuffle intrinsics need a constant pattern and this
// one arrives as an operand.
constexpr R5 kSse2E5[] = {
    {0x00, &Sse2MaskMove},
    {0x01, &ShuffleFloats},
};

// Pair bits of the E4 sub-codes (E5 uses pairs for both operands).
constexpr uint32_t kBoth = EXTENSION_PAIR_DESTINATION | EXTENSION_PAIR_SOURCE;
constexpr uint32_t kDest = EXTENSION_PAIR_DESTINATION;

// Must be kept in step with the two E4 lists. A new pair operation above 0x37, for example, would
// get 0 by default, and ExecuteExtension would then let it start at r255 and reach past the last
// register.
constexpr std::array<uint8_t, 256> MakeE4Pairs() {
    std::array<uint8_t, 256> pairs{};
    // Marks the whole vector range first and then takes out the unused codes. Filling one of those
    // gaps in the lists means removing it from the second loop as well.
    for (int c = 0x10; c <= 0x2B; ++c) {
        pairs[c] = kBoth;
    }
    for (int c : {0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x1F, 0x26, 0x27}) {
        pairs[c] = 0;  // empty slots
    }
    pairs[0x30] = kDest;  // dcvt.f2i: reads one register, writes a pair
    pairs[0x31] = kDest;  // dcvt.i2f
    pairs[0x32] = kBoth;  // dcvt.d2f: reads two doubles
    pairs[0x33] = kDest;  // dcvt.f2d
    pairs[0x34] = kBoth;  // vcvt.f2w: reads four floats, clears r[d + 1]
    pairs[0x35] = kDest;  // vcvt.w2f
    pairs[0x36] = kBoth;
    pairs[0x37] = kBoth;
    return pairs;
}
constexpr std::array<uint8_t, 256> kE4Pairs = MakeE4Pairs();

}  // namespace

// constinit makes the build fail if the tables cannot be computed at compile time, so they are
// complete before any dynamic initialiser runs.
constinit const EXTENSION_TABLES extensionTablesScalar =
    MakeTables(kScalarE1, kScalarE2, kScalarE3, kScalarE4, kScalarE5);
constinit const EXTENSION_TABLES extensionTablesSse2 =
    MakeTables(kSse2E1, kSse2E2, kSse2E3, kSse2E4, kSse2E5);

// The processor flags are read on every call and nothing is cached, so a change to them takes
// effect from the next operation.
const EXTENSION_TABLES& GetExtensionTables() {
    return (vslEnabledProcessorType & VSL_PROCESSOR_SSE2) != 0 ? extensionTablesSse2
                                                               : extensionTablesScalar;
}

// Zero has several meanings: both operands are single registers, the slot is empty, or the prefix
// is a different one. A caller cannot use it to tell whether an operation exists.
uint32_t GetExtensionPairs(uint8_t nPrefix, uint8_t nCode) {
    if (nPrefix == 0xE4) {
        return kE4Pairs[nCode];
    }
    // Looking at the scalar table is enough whatever the processor, because both E5 lists fill the
    // same sub-codes.
    if (nPrefix == 0xE5 && extensionTablesScalar.e5[nCode] != nullptr) {
        return kBoth;
    }
    return 0;
}

// The entry of the interpreter's E1-E5 routines: the operation of the
// sub-code, or non-zero for an empty slot and for a pair operand whose high
// register would be past r255.
int ExecuteExtension(uint8_t nPrefix, Context& context, const uint8_t* pOperands) {
    // The operand bytes are the sub-code, the destination register, the source register and, for
    // 0xE3 and 0xE5 alone, an immediate. The fourth byte is not read for the other prefixes.
    const uint8_t nCode = pOperands[0];
    uint64_t* pDst = &context.regs[pOperands[1]];
    const uint64_t* pSrc = &context.regs[pOperands[2]];
    const EXTENSION_TABLES& tables = GetExtensionTables();
    switch (nPrefix) {
        case 0xE1:
            if (ExtensionRoutine p = tables.e1[nCode]) {
                p(pDst, pSrc);
                return 0;
            }
            return 1;
        case 0xE2:
            if (ExtensionRoutine p = tables.e2[nCode]) {
                p(pDst, pSrc);
                return 0;
            }
            return 1;
        case 0xE3:
            if (ExtensionImmRoutine p = tables.e3[nCode]) {
                p(pDst, pSrc, pOperands[3]);
                return 0;
            }
            return 1;
        case 0xE4:
            if (ExtensionRoutine p = tables.e4[nCode]) {
                const uint32_t nPairs = kE4Pairs[nCode];
                // A pair takes the named register and the next one, so r254 is the last that can
                // start one; odd starts are accepted. The test comes before the call, so a refused
                // operation changes no register.
                if (((nPairs & EXTENSION_PAIR_DESTINATION) != 0 && pOperands[1] == 255) ||
                    ((nPairs & EXTENSION_PAIR_SOURCE) != 0 && pOperands[2] == 255)) {
                    return 1;
                }
                p(pDst, pSrc);
                return 0;
            }
            return 1;
        case 0xE5:
            if (ExtensionContextRoutine p = tables.e5[nCode]) {
                // Both operands are pairs for this prefix, so no lookup is needed. The mask pair
                // of the masked move needs no test here, as the routine rounds its number down to
                // an even one.
                if (pOperands[1] == 255 || pOperands[2] == 255) {
                    return 1;
                }
                p(&context, pDst, pSrc, pOperands[3]);
                return 0;
            }
            return 1;
        default:
            return 1;
    }
}

}  // namespace VCSMirel2Processor
