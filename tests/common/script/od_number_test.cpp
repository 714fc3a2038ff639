/*
 * Pins down the arithmetic, comparison, conversion and storage rules of the script's Number,
 * Integer and Boolean values. Most tests walk a table: Make or a factory builds the operands in a
 * fresh context, an operator runs through a member pointer, and Describe turns the result into
 * text that shows its kind as well as its value. The kind matters because a Number holds either a
 * 32-bit integer or a real, while an Integer holds 64 bits reduced to a width. Later tests write
 * values as binary and XML bodies and read them back.
 */
#include "common/script/od_number.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

#include "common/script/od_context.h"
#include "common/system/s_xml_document.h"
#include "script_test_support.h"

using namespace Ondrel;
using ScriptTest::Held;
using ScriptTest::PendingMessage;
using ScriptTest::Text;

namespace {

// Operands by kind: 'n' integral Number, 'r' real Number, 'i' Integer of
// width 7, 'b' Boolean.
struct Operand {
    // An unlisted letter is not an error: Make treats it as 'i'.
    char kind;
    double value;
};

// Returns a new object that the caller must release. The value travels as a double, so an 'n'
// operand must fit 32 bits for the cast to be defined, and 'i' operands past 2^53 could lose low
// bits; tests at the 64-bit limits build their Integers directly.
ODObject* Make(ODContext& context, Operand operand) {
    switch (operand.kind) {
        case 'n':
            return context.NewNumberFromInt32(static_cast<int32_t>(operand.value));
        case 'r':
            return context.NewNumber(operand.value);
        case 'b':
            return context.NewBoolean(operand.value != 0);
        default:
            return context.NewInteger(static_cast<int64_t>(operand.value), ODInteger::widthS64);
    }
}

// Kind and text of a result: "Integer 3", "Number 3.5", "Boolean true",
// "null".
std::string Describe(ODObject* p) {
    if (p == nullptr) {
        return "null";
    }
    std::string kind = ScriptTest::Utf8(p->GetTypeName());
    if (p->m_idType == ODObject::typeNumber) {
        // An integral 2 and a real 2.0 are both of type Number, so the suffix is what lets a table
        // row tell them apart.
        kind += p->IsIntegral() ? "(int)" : "(real)";
        if (!p->IsIntegral()) {
            // The value itself (the text form is the string class's).
            double r;
            p->GetDouble(r);
            char sz[40];
            // Seventeen significant digits identify a double exactly, and %g drops trailing zeros,
            // so 3.5 still prints as "3.5".
            std::snprintf(sz, sizeof sz, "%.17g", r);
            // Infinity is spelled out here because snprintf has its own spelling for it, such as
            // "inf".
            return kind + " " + (std::isinf(r) ? (r > 0 ? "Infinity" : "-Infinity") : sz);
        }
    }
    return kind + " " + Text(p);
}

using BinaryOperator = ODObject* (ODObject::*)(ODContext*, ODObject*);

// Runs one operator in a context of its own, so an error from one table row cannot show up in the
// next. The context is declared first and therefore outlives the three Held values. A pending
// error is added after the result: an Integer divided by zero gives "null ! " and the message.
std::string Apply(BinaryOperator pfn, Operand left, Operand right) {
    ODContext context;
    Held l(context, Make(context, left));
    Held r(context, Make(context, right));
    Held result(context, (l.Get()->*pfn)(&context, r.Get()));
    std::string s = Describe(result.Get());
    if (context.GetException() != nullptr) {
        s += " ! " + PendingMessage(context);
    }
    return s;
}

}  // namespace

TEST(ODNumber, MixedOperandTable) {
    struct Case {
        BinaryOperator pfn;
        Operand left, right;
        const char* pszExpected;
    };
    // Which rule applies depends on both kinds. Two integral Numbers divide as reals (7 / 2 =
    // 3.5), but two Integers truncate to 3. Dividing 1 by 0 is an error for Integers and Infinity
    // for Numbers. The remainder of two Numbers first rounds both sides, halves going to the even
    // neighbour: 7.5 and 2.5 become 8 and 2, remainder 0, and 1 with 0.25 becomes 1 and 0, which
    // is an error. With an Integer on the left and a real on the right the remainder stays real
    // and takes the left sign.
    const Case cases[] = {
        // 7 / 2 and -7 % 2
        {&ODObject::Divide, {'n', 7}, {'n', 2}, "Number(real) 3.5"},
        {&ODObject::Divide, {'i', 7}, {'i', 2}, "Integer 3"},
        {&ODObject::Modulo, {'n', -7}, {'n', 2}, "Integer -1"},
        {&ODObject::Modulo, {'i', -7}, {'i', 2}, "Integer -1"},
        // Booleans are -1 as integers, 0 or 1 as the left operand
        {&ODObject::Add, {'b', 1}, {'i', 1}, "Integer 2"},
        {&ODObject::Add, {'i', 1}, {'b', 1}, "Integer 0"},
        {&ODObject::Add, {'b', 1}, {'n', 1}, "Integer 2"},
        // integral with integral: Integer results of width 7
        {&ODObject::Multiply, {'n', 6}, {'n', 7}, "Integer 42"},
        {&ODObject::Multiply, {'n', 65536}, {'n', 65536}, "Integer 4294967296"},
        {&ODObject::Add, {'n', 2147483647}, {'n', 1}, "Integer 2147483648"},
        {&ODObject::Subtract, {'n', 5}, {'i', 7}, "Integer -2"},
        // a real side makes a real Number
        {&ODObject::Multiply, {'n', 3}, {'r', 0.5}, "Number(real) 1.5"},
        {&ODObject::Add, {'r', 0.5}, {'n', 1}, "Number(real) 1.5"},
        {&ODObject::Add, {'i', 1}, {'r', 0.5}, "Number(real) 1.5"},
        {&ODObject::Subtract, {'i', 1}, {'r', 0.5}, "Number(real) 0.5"},
        {&ODObject::Multiply, {'i', 3}, {'r', 0.5}, "Number(real) 1.5"},
        {&ODObject::Divide, {'i', 3}, {'r', 2}, "Number(real) 1.5"},
        {&ODObject::Modulo, {'i', 7}, {'r', 2.5}, "Number(real) 2"},
        {&ODObject::Modulo, {'i', -7}, {'r', 2.5}, "Number(real) -2"},
        // Number remainder goes through integers (2.5 rounds to 2)
        {&ODObject::Modulo, {'r', 7.5}, {'r', 2.5}, "Integer 0"},
        // comparisons
        {&ODObject::IsEqual, {'n', 2}, {'r', 2}, "Boolean true"},
        {&ODObject::IsLess, {'n', 2}, {'i', 3}, "Boolean true"},
        {&ODObject::IsGreater, {'i', 2}, {'r', 1.5}, "Boolean true"},
        {&ODObject::IsGreaterOrEqual, {'i', -1}, {'i', 0}, "Boolean false"},
        {&ODObject::IsLessOrEqual, {'r', 2}, {'n', 2}, "Boolean true"},
        {&ODObject::IsNotEqual, {'i', 4}, {'n', 4}, "Boolean false"},
        // bit operators through integers
        {&ODObject::BitAnd, {'n', 12}, {'i', 10}, "Integer 8"},
        {&ODObject::BitOr, {'r', 12.4}, {'n', 3}, "Integer 15"},
        {&ODObject::BitXor, {'i', 12}, {'r', 10}, "Integer 6"},
        // division by zero
        {&ODObject::Divide, {'i', 1}, {'i', 0}, "null ! 零除算エラー"},
        {&ODObject::Modulo, {'i', 1}, {'n', 0}, "null ! 零除算エラー"},
        {&ODObject::Modulo, {'n', 1}, {'n', 0}, "null ! 零除算エラー"},
        {&ODObject::Modulo, {'r', 1}, {'r', 0.25}, "null ! 零除算エラー"},
        {&ODObject::Divide, {'n', 1}, {'n', 0}, "Number(real) Infinity"},
        {&ODObject::Divide, {'i', 1}, {'r', 0}, "Number(real) Infinity"},
    };
    for (const Case& test : cases) {
        // The trailing output names the operands of a failing row, which the compared strings
        // alone would not show.
        EXPECT_EQ(Apply(test.pfn, test.left, test.right), test.pszExpected)
            << test.left.kind << test.left.value << " op " << test.right.kind << test.right.value;
    }
}

TEST(ODNumber, Shifts) {
    struct Case {
        BinaryOperator pfn;
        double left, right;
        const char* pszExpected;
    };
    // The count is taken modulo 256 and not modulo 64: 300 becomes 44, giving 2^44, and 257
    // becomes 1. A count from 64 to 255 pushes out every bit, which leaves 0, or -1 when a
    // negative value is shifted right with its sign. The unsigned shift fills with zeros, so -8 by
    // 60 keeps the top four one bits, 15.
    const Case cases[] = {
        {&ODObject::ShiftLeft, 1, 64, "Integer 0"},
        {&ODObject::ShiftLeft, 1, 300, "Integer 17592186044416"},
        {&ODObject::ShiftLeft, 1, 63, "Integer -9223372036854775808"},
        {&ODObject::ShiftLeft, 3, 256 + 1, "Integer 6"},
        {&ODObject::ShiftRight, -8, 70, "Integer -1"},
        {&ODObject::ShiftRight, 8, 70, "Integer 0"},
        {&ODObject::ShiftRight, -8, 1, "Integer -4"},
        {&ODObject::ShiftRightUnsigned, -8, 70, "Integer 0"},
        {&ODObject::ShiftRightUnsigned, -8, 60, "Integer 15"},
        {&ODObject::ShiftRight, -8, -1, "Integer -1"},  // count 255
    };
    for (const Case& test : cases) {
        // The left side is tried as an Integer and as an integral Number, and both must give the
        // same Integer result.
        for (char kind : {'i', 'n'}) {
            EXPECT_EQ(Apply(test.pfn, {kind, test.left}, {'i', test.right}), test.pszExpected)
                << kind << " " << test.left << " by " << test.right;
        }
    }
}

TEST(ODNumber, UnconvertibleRightGivesNullWithoutError) {
    ODContext context;
    Held number(context, context.NewNumber(1.5));
    Held integer(context, context.NewInteger(3, ODInteger::widthS64));
    // A bare object with no numeric value, placed on the stack, so it must not be released through
    // the context.
    ODObject plain(nullptr, ODObject::typeOther);
    for (ODObject* pLeft : {number.Get(), integer.Get()}) {
        for (BinaryOperator pfn :
             {&ODObject::Multiply, &ODObject::Divide, &ODObject::Add, &ODObject::Subtract,
              &ODObject::ShiftLeft, &ODObject::BitAnd, &ODObject::IsEqual, &ODObject::IsLess}) {
            EXPECT_EQ((pLeft->*pfn)(&context, &plain), nullptr);
            // A null right operand is treated like one that cannot be converted: the result is
            // null, so there is nothing to release.
            EXPECT_EQ((pLeft->*pfn)(&context, nullptr), nullptr);
        }
    }
    // One check after the loops is enough, because an error raised by any of the calls would still
    // be pending here.
    EXPECT_EQ(context.GetException(), nullptr);
}

TEST(ODNumber, NumberRemainderByZeroReplacesAPendingError) {
    ODContext context;
    context.ThrowError(u"earlier");
    Held left(context, context.NewNumberFromInt32(5));
    Held zero(context, context.NewNumberFromInt32(0));
    // An error is already pending, yet the remainder of two Numbers puts its own in its place, so
    // the message read next is the newer one.
    EXPECT_EQ(left->Modulo(&context, zero.Get()), nullptr);
    EXPECT_EQ(PendingMessage(context), "零除算エラー");
    // The Integer's division keeps the first error.
    Held integer(context, context.NewInteger(5, ODInteger::widthS64));
    EXPECT_EQ(integer->Divide(&context, zero.Get()), nullptr);
    EXPECT_EQ(PendingMessage(context), "零除算エラー");
}

TEST(ODNumber, IntegerArithmeticWraps) {
    struct Case {
        BinaryOperator pfn;
        int64_t left, right, expected;
    };
    // Results are kept modulo 2^64: INT64_MAX * 2 is 2^64 - 2, which reads as -2. INT64_MIN / -1
    // would be 2^63, one more than the type holds, so it wraps back to INT64_MIN; in plain C++
    // that division is undefined and can trap. Division truncates toward zero (-7 / 2 = -3), and
    // the remainder takes the sign of the left side (7 % -2 = 1).
    const Case cases[] = {
        {&ODObject::Add, INT64_MAX, 1, INT64_MIN},
        {&ODObject::Subtract, INT64_MIN, 1, INT64_MAX},
        {&ODObject::Multiply, INT64_MAX, 2, -2},
        {&ODObject::Multiply, INT64_MIN, -1, INT64_MIN},
        {&ODObject::Divide, INT64_MIN, -1, INT64_MIN},
        {&ODObject::Modulo, INT64_MIN, -1, 0},
        {&ODObject::Modulo, 7, -1, 0},
        {&ODObject::Divide, -7, 2, -3},
        {&ODObject::Modulo, 7, -2, 1},
    };
    for (const Case& test : cases) {
        ODContext context;
        Held l(context, context.NewInteger(test.left, ODInteger::widthS64));
        Held r(context, context.NewInteger(test.right, ODInteger::widthS64));
        Held result(context, (l.Get()->*test.pfn)(&context, r.Get()));
        // This has to stop the test, since the next lines read through the pointer.
        ASSERT_NE(result.Get(), nullptr);
        int64_t n;
        result->GetInteger(n);
        EXPECT_EQ(n, test.expected) << test.left << " " << test.right;
    }
    ODContext context;
    Held minimum(context, context.NewInteger(INT64_MIN, ODInteger::widthS64));
    // The negation of INT64_MIN does not fit 64 bits either, so the value comes back unchanged.
    Held negated(context, minimum->UnaryMinus(&context));
    EXPECT_EQ(static_cast<ODInteger*>(negated.Get())->m_nValue, INT64_MIN);
}

TEST(ODInteger, WidthReduction) {
    struct Case {
        int64_t value;
        int32_t width;
        int64_t expected;
    };
    // Width 0 keeps one signed bit, so 1 becomes -1 and 2 becomes 0. Widths 1 to 6 are 8, 16 and
    // 32 bits, with the signed form before the unsigned one, and width 7 is the full signed 64
    // bits. For example, 300 in width 1 keeps 300 - 256 = 44, while 200 has its sign bit set and
    // reads as 200 - 256 = -56.
    const Case cases[] = {
        {0, 0, 0},
        {1, 0, -1},
        {2, 0, 0},
        {-1, 0, -1},
        {127, 1, 127},
        {128, 1, -128},
        {300, 1, 44},
        {200, 1, -56},
        {-1, 2, 255},
        {256, 2, 0},
        {32768, 3, -32768},
        {-1, 4, 65535},
        {0x80000000LL, 5, INT32_MIN},
        {-1, 6, 0xFFFFFFFFLL},
        {INT64_MIN, 7, INT64_MIN},
        {INT64_MIN, 6, 0},
        {INT64_MIN, 99, INT64_MIN},  // outside the table: as width 7
    };
    for (const Case& test : cases) {
        EXPECT_EQ(ODInteger::Reduce(test.value, test.width), test.expected)
            << test.value << " width " << test.width;
    }
}

TEST(ODInteger, ReduceMatchesTheWidthTableRule) {
    // v' = (v AND mask) OR -(v AND sign) over the table, for values around
    // every width's edges and widths outside the table.
    std::vector<int64_t> values = {0, 1, -1, INT64_MIN, INT64_MAX, 0x123456789ABCDEF0LL};
    for (int nBit = 0; nBit < 64; ++nBit) {
        uint64_t nEdge = uint64_t(1) << nBit;
        // For bit 7 this gives 128, 127, 129, -128 and -129, the values on both sides of a sign or
        // size limit. The arithmetic is unsigned, so it stays defined at bit 63.
        for (uint64_t v : {nEdge, nEdge - 1, nEdge + 1, 0 - nEdge, ~nEdge}) {
            values.push_back(static_cast<int64_t>(v));
        }
    }
    for (int32_t nWidth : {-5, -1, 0, 1, 2, 3, 4, 5, 6, 7, 8, 99}) {
        // A width outside the table, negative or too large, falls back to the 64-bit entry;
        // without the range test the index would read outside the array.
        const ODInteger::WidthInfo& info =
            ODInteger::s_widths[nWidth >= 0 && nWidth < ODInteger::kWidthCount
                                    ? nWidth
                                    : static_cast<int32_t>(ODInteger::widthS64)];
        for (int64_t nValue : values) {
            uint64_t v = static_cast<uint64_t>(nValue);
            // When the sign bit is set, 0 minus that bit gives ones from there upwards, which
            // extends the sign. With 200 in width 1, bit 7 is set, so 0 - 128 fills bits 7 to 63,
            // and the low bits 0x48 complete the pattern of -56. With the sign bit clear the
            // second part is 0 and the masked bits stand alone.
            auto nExpected = static_cast<int64_t>((v & info.m_nMask) | (0 - (v & info.m_nSign)));
            // Stops at the first mismatch, so a broken rule does not print a message for hundreds
            // of values.
            ASSERT_EQ(ODInteger::Reduce(nValue, nWidth), nExpected)
                << nValue << " width " << nWidth;
        }
    }
}

TEST(ODInteger, IncrementsWrapByWidth) {
    struct Case {
        int32_t width;
        int64_t value;
        bool bIncrement;
        int64_t expected;
    };
    // The step is taken first and the result is then reduced: 127 + 1 = 128 becomes -128 in width
    // 1, and 0 - 1 becomes 255 in width 2. In the one-bit width 0, counting up alternates between
    // 0 and -1.
    const Case cases[] = {
        {1, 127, true, -128},     {2, 255, true, 0},
        {0, -1, true, 0},         {0, 0, true, -1},
        {1, -128, false, 127},    {2, 0, false, 255},
        {6, 0xFFFFFFFF, true, 0}, {7, INT64_MAX, true, INT64_MIN},
    };
    for (const Case& test : cases) {
        ODContext context;
        auto* p = static_cast<ODInteger*>(context.NewInteger(test.value, test.width));
        ODObject* pResult = test.bIncrement ? p->Increment(&context) : p->Decrement(&context);
        // The operator changes the object in place and returns the same pointer with a count
        // added. That makes two counts, one for p and one for pResult, and both must be released.
        EXPECT_EQ(pResult, p);
        EXPECT_EQ(p->m_nValue, test.expected) << test.width << " " << test.value;
        EXPECT_EQ(p->GetRefCount(), 2);
        context.ReleaseObject(pResult);
        context.ReleaseObject(p);
    }
}

TEST(ODInteger, UnaryOperatorsKeepTheWidth) {
    ODContext context;
    Held byte(context, context.NewInteger(-128, ODInteger::widthS8));
    // Negating -128 gives 128, which reduces to -128 again at 8 bits.
    Held minus(context, byte->UnaryMinus(&context));
    Held inverted(context, byte->BitNot(&context));
    Held copy(context, byte->Duplicate(&context));
    EXPECT_EQ(static_cast<ODInteger*>(minus.Get())->m_nValue, -128);
    EXPECT_EQ(static_cast<ODInteger*>(inverted.Get())->m_nValue, 127);
    EXPECT_EQ(static_cast<ODInteger*>(copy.Get())->m_width, ODInteger::widthS8);
    // Binary results are width 7.
    Held one(context, context.NewInteger(1, ODInteger::widthS8));
    // The result -129 does not fit 8 bits, which shows that binary operators do not carry over the
    // width of their operands.
    Held sum(context, byte->Subtract(&context, one.Get()));
    EXPECT_EQ(static_cast<ODInteger*>(sum.Get())->m_nValue, -129);
    EXPECT_EQ(static_cast<ODInteger*>(sum.Get())->m_width, ODInteger::widthS64);
}

TEST(ODNumber, EqualsAndIsEqual) {
    ODContext context;
    Held integral(context, context.NewNumberFromInt32(2));
    Held real(context, context.NewNumber(2.0));
    Held integer(context, context.NewInteger(2, ODInteger::widthS64));
    Held nan(context, context.NewNumber(std::nan("")));
    // Equals is stricter than the script's == operator: two Numbers with the same value differ if
    // one is integral and the other real. IsEqual below compares the values and gives true.
    // Against an Integer, Equals looks at the value too, so both forms of 2 match it.
    EXPECT_FALSE(integral->Equals(real.Get()));
    EXPECT_FALSE(real->Equals(integral.Get()));
    Held same(context, integral->IsEqual(&context, real.Get()));
    EXPECT_TRUE(same->IsTrue());
    EXPECT_TRUE(integral->Equals(integer.Get()));
    EXPECT_TRUE(real->Equals(integer.Get()));
    EXPECT_TRUE(integer->Equals(integral.Get()));
    EXPECT_TRUE(integer->Equals(real.Get()));
    EXPECT_FALSE(integer->Equals(nullptr));
    EXPECT_FALSE(integral->Equals(nullptr));
    // Even compared with itself a NaN is unequal, so there must be no shortcut for identical
    // pointers.
    EXPECT_FALSE(nan->Equals(nan.Get()));
    Held nanEqual(context, nan->IsEqual(&context, nan.Get()));
    Held nanNotEqual(context, nan->IsNotEqual(&context, nan.Get()));
    Held nanLess(context, nan->IsLess(&context, integral.Get()));
    EXPECT_FALSE(nanEqual->IsTrue());
    EXPECT_TRUE(nanNotEqual->IsTrue());
    EXPECT_FALSE(nanLess->IsTrue());
    // A NaN counts as true in a condition, although it is neither equal to itself nor less than 2.
    EXPECT_TRUE(nan->IsTrue());
}

TEST(ODNumber, IncrementAndConversions) {
    ODContext context;
    ODNumber* pReal = context.NewNumber(2.5);
    // Increment goes through an integer: 2.5 rounds to the even 2, one is added, and the object
    // turns from a real into an integral 3.
    ODObject* pResult = pReal->Increment(&context);
    EXPECT_TRUE(pReal->IsIntegral());
    EXPECT_EQ(Text(pReal), "3");
    context.ReleaseObject(pResult);
    pReal->SetInt32(INT32_MAX);
    // Increment stays within 32 bits and wraps, unlike Add, which answers 2147483647 + 1 with a
    // 64-bit Integer.
    context.ReleaseObject(pReal->Increment(&context));
    EXPECT_EQ(pReal->m_nValue, INT32_MIN);
    context.ReleaseObject(pReal);

    Held five(context, context.NewNumberFromInt32(5));
    // Copying an integral Number, by Duplicate or by Clone, gives a real one with the same value.
    Held copy(context, five->Duplicate(&context));
    EXPECT_FALSE(copy->IsIntegral());
    EXPECT_EQ(Describe(copy.Get()), "Number(real) 5");
    Held clone(context, five->Clone(&context));
    EXPECT_FALSE(clone->IsIntegral());

    ODNumber* pTarget = context.NewNumber(1.5);
    Held big(context, context.NewInteger(4294967296LL, ODInteger::widthS64));
    // An integer past 32 bits keeps its whole value as a real (its low 32
    // bits would be 0); one within them is held as an integer.
    context.ReleaseObject(pTarget->Assign(&context, big.Get()));
    EXPECT_FALSE(pTarget->IsIntegral());
    EXPECT_EQ(pTarget->m_dValue, 4294967296.0);
    Held wide(context, context.NewInteger(-9223372036854775807LL, ODInteger::widthS64));
    context.ReleaseObject(pTarget->Assign(&context, wide.Get()));
    // A double has 53 bits of precision, so both the stored value and the literal round to -2^63
    // and compare equal.
    EXPECT_EQ(pTarget->m_dValue, -9223372036854775807.0);
    Held minimum(context, context.NewInteger(INT32_MIN, ODInteger::widthS64));
    context.ReleaseObject(pTarget->Assign(&context, minimum.Get()));
    // INT32_MIN is the edge case: 32 bits could hold it, yet it is kept as a real.
    EXPECT_FALSE(pTarget->IsIntegral());
    EXPECT_EQ(pTarget->m_dValue, double(INT32_MIN));
    Held seven(context, context.NewInteger(-7, ODInteger::widthS64));
    context.ReleaseObject(pTarget->Assign(&context, seven.Get()));
    // The target was a real until now; assigning a small Integer switches it back to the integral
    // form.
    EXPECT_TRUE(pTarget->IsIntegral());
    EXPECT_EQ(pTarget->m_nValue, -7);
    Held half(context, context.NewNumber(0.5));
    context.ReleaseObject(pTarget->Assign(&context, half.Get()));
    EXPECT_EQ(Describe(pTarget), "Number(real) 0.5");
    ODObject plain(nullptr, ODObject::typeOther);
    // A failed assignment returns null and leaves an error pending, so there is no returned count
    // to release here.
    EXPECT_EQ(pTarget->Assign(&context, &plain), nullptr);
    EXPECT_EQ(PendingMessage(context), "数値へ変換できません");
    context.ReleaseObject(pTarget);
}

TEST(ODNumber, RealToIntegerNeverOverflows) {
    struct Case {
        double value;
        int64_t expected64;      // the VM's conversion
        int64_t expectedNumber;  // a real Number's GetInteger: low 32 bits
    };
    const double kInf = std::numeric_limits<double>::infinity();
    // Halves round to the even neighbour. A NaN, an infinity or a value outside the 64-bit range
    // gives INT64_MIN, whose low 32 bits are 0, hence the 0 in the last column. For 3e9 the low 32
    // bits read as signed are 3000000000 - 4294967296 = -1294967296.
    const Case cases[] = {
        {2.5, 2, 2},
        {3.5, 4, 4},
        {-2.5, -2, -2},
        {3e9, 3000000000LL, -1294967296LL},
        {std::nan(""), INT64_MIN, 0},
        {kInf, INT64_MIN, 0},
        {-kInf, INT64_MIN, 0},
        {1e300, INT64_MIN, 0},
        {0x1p63, INT64_MIN, 0},
        {-0x1p63, INT64_MIN, 0},
        {0x1p62, int64_t(1) << 62, 0},
    };
    for (const Case& test : cases) {
        EXPECT_EQ(odRealToInteger(test.value), test.expected64) << test.value;
        ODNumber number(nullptr, test.value);
        int64_t n;
        // The conversion reports success even for a NaN, so callers cannot tell from the return
        // value that the number was out of range.
        EXPECT_TRUE(number.GetInteger(n));
        EXPECT_EQ(n, test.expectedNumber) << test.value;
    }
    // Increment and bit-not of a NaN go through the same rule.
    ODContext context;
    ODNumber* pNan = context.NewNumber(std::nan(""));
    // The NaN converts to INT64_MIN, its low 32 bits are 0, and adding one gives 1.
    context.ReleaseObject(pNan->Increment(&context));
    EXPECT_EQ(Text(pNan), "1");
    // The object holds 1 by now, and inverting the bits of 1 gives -2.
    Held inverted(context, pNan->BitNot(&context));
    EXPECT_EQ(Text(inverted.Get()), "-2");
    context.ReleaseObject(pNan);
}

TEST(ODNumber, TypeAnswers) {
    ODContext context;
    Held number(context, context.NewNumber(1.0));
    Held integer(context, context.NewInteger(1, ODInteger::widthS64));
    Held boolean(context, context.NewBoolean(true));
    EXPECT_EQ(ScriptTest::Utf8(number->GetTypeName()), "Number");
    EXPECT_EQ(ScriptTest::Utf8(integer->GetTypeName()), "Integer");
    EXPECT_EQ(ScriptTest::Utf8(boolean->GetTypeName()), "Boolean");
    // InstanceOfName answers with the object itself or null. A Boolean also passes as a Number,
    // but an Integer and a Number do not pass as each other, and IsNumber below follows the same
    // division.
    EXPECT_EQ(number->InstanceOfName(u"Number"), number.Get());
    EXPECT_EQ(number->InstanceOfName(u"Integer"), nullptr);
    EXPECT_EQ(integer->InstanceOfName(u"Integer"), integer.Get());
    EXPECT_EQ(integer->InstanceOfName(u"Number"), nullptr);
    EXPECT_EQ(boolean->InstanceOfName(u"Boolean"), boolean.Get());
    EXPECT_EQ(boolean->InstanceOfName(u"Number"), boolean.Get());
    EXPECT_EQ(boolean->InstanceOfName(u"Integer"), nullptr);
    EXPECT_TRUE(number->IsNumber());
    EXPECT_FALSE(integer->IsNumber());
    EXPECT_TRUE(boolean->IsNumber());
    // The value is whole, but a Number made from a double is stored as a real, and IsIntegral asks
    // about the storage.
    EXPECT_FALSE(number->IsIntegral());
    EXPECT_TRUE(integer->IsIntegral());
    EXPECT_TRUE(boolean->IsIntegral());
    for (ODObject* p : {number.Get(), integer.Get(), boolean.Get()}) {
        EXPECT_FALSE(p->IsObject());
        EXPECT_FALSE(p->IsString());
    }
    // The class name carries the namespace and the ODxxx form, unlike the short type name that
    // scripts see.
    EXPECT_STREQ(boolean->GetClassName(), "Ondrel::ODBoolean");
    EXPECT_STREQ(integer->GetClassName(), "Ondrel::ODInteger");
    EXPECT_STREQ(number->GetClassName(), "Ondrel::ODNumber");
}

TEST(ODBoolean, Values) {
    ODContext context;
    Held yes(context, context.NewBoolean(true));
    Held no(context, context.NewBoolean(false));
    int64_t n;
    double r;
    EXPECT_TRUE(yes->GetInteger(n));
    // A true Boolean converts to -1, with all bits set, and not to 1; code that expects 1 from
    // these conversions would get the wrong sign.
    EXPECT_EQ(n, -1);
    EXPECT_TRUE(yes->GetDouble(r));
    EXPECT_EQ(r, -1.0);
    EXPECT_EQ(Text(yes.Get()), "true");
    EXPECT_EQ(Text(no.Get()), "false");
    Held other(context, context.NewBoolean(true));
    Held one(context, context.NewNumberFromInt32(1));
    EXPECT_TRUE(yes->Equals(other.Get()));
    EXPECT_FALSE(yes->Equals(no.Get()));
    // Equals between a Boolean and a Number is false even for true and 1.
    EXPECT_FALSE(yes->Equals(one.Get()));
    Held copy(context, yes->Duplicate(&context));
    EXPECT_EQ(copy->m_idType, ODObject::typeBoolean);
    EXPECT_TRUE(copy->IsTrue());
    Held plus(context, no->UnaryPlus(&context));
    EXPECT_EQ(Describe(plus.Get()), "Boolean false");
    ODBoolean* pTarget = context.NewBoolean(false);
    Held seven(context, context.NewInteger(7, ODInteger::widthS64));
    // Any non-zero value counts as true, so the 7 itself is lost.
    context.ReleaseObject(pTarget->Assign(&context, seven.Get()));
    EXPECT_EQ(Text(pTarget), "true");
    // Null is accepted here and means false, while the Number and Integer tests show a failed
    // assignment for an object with no value.
    context.ReleaseObject(pTarget->Assign(&context, nullptr));
    EXPECT_EQ(Text(pTarget), "false");
    context.ReleaseObject(pTarget);
}

TEST(ODInteger, AssignAndConversions) {
    ODContext context;
    auto* pByte = static_cast<ODInteger*>(context.NewInteger(0, ODInteger::widthS8));
    Held big(context, context.NewNumberFromInt32(300));
    context.ReleaseObject(pByte->Assign(&context, big.Get()));
    // Assigning keeps the target's 8-bit width and reduces the value: 300 - 256 = 44.
    EXPECT_EQ(pByte->m_nValue, 44);
    Held real(context, context.NewNumber(-2.5));
    context.ReleaseObject(pByte->Assign(&context, real.Get()));
    EXPECT_EQ(pByte->m_nValue, -2);
    ODObject plain(nullptr, ODObject::typeOther);
    EXPECT_EQ(pByte->Assign(&context, &plain), nullptr);
    EXPECT_EQ(PendingMessage(context), "整数へ変換できません");
    double r;
    EXPECT_TRUE(pByte->GetDouble(r));
    // The failed assignment above left the earlier -2 in place.
    EXPECT_EQ(r, -2.0);
    EXPECT_TRUE(pByte->IsTrue());
    context.ReleaseObject(pByte);
}

// --- record bodies ---

TEST(ODNumber, BinaryBodies) {
    struct Case {
        // A factory and not a finished object, because each row needs two values made in a context
        // that exists for that row alone.
        std::function<ODObject*(ODContext&)> make;
        std::vector<uint8_t> bytes;
        const char* pszDescribed;
    };
    // All fields are little-endian. A Number starts with a flag byte: 1 is followed by a 32-bit
    // integer, 0 by an 8-byte double, so 1.5 ends in F8 3F. A Boolean uses the integral layout and
    // stores true as 1, not as the -1 it converts to. An Integer has no flag: its 8-byte value is
    // followed by the width in 4 bytes, here 3.
    const Case cases[] = {
        {[](ODContext& c) { return c.NewNumberFromInt32(-2); },
         {1, 0xFE, 0xFF, 0xFF, 0xFF},
         "Number(int) -2"},
        {[](ODContext& c) { return c.NewNumber(1.5); },
         {0, 0, 0, 0, 0, 0, 0, 0xF8, 0x3F},
         "Number(real) 1.5"},
        {[](ODContext& c) { return c.NewBoolean(true); }, {1, 1, 0, 0, 0}, "Boolean true"},
        {[](ODContext& c) { return c.NewInteger(-2, ODInteger::widthS16); },
         {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 3, 0, 0, 0},
         "Integer -2"},
    };
    for (const Case& test : cases) {
        ODContext context;
        Held value(context, test.make(context));
        ScriptTest::VectorOutput output;
        // These body functions return 0 for success and 1 for failure, the reverse of a boolean
        // result.
        EXPECT_EQ(value->WriteBinary(&context, &output), 0);
        EXPECT_EQ(output.m_bytes, test.bytes) << test.pszDescribed;
        // Read back into a value of the same kind holding something else.
        Held fresh(context, test.make(context));
        ScriptTest::VectorInput input(test.bytes);
        EXPECT_EQ(fresh->ReadBinary(&context, &input), 0);
        EXPECT_EQ(Describe(fresh.Get()), test.pszDescribed);
        // Nothing may be left over, or whatever follows this body in a record would be read from
        // the wrong place.
        EXPECT_EQ(input.Left(), 0u);
        // Every shorter body fails.
        for (size_t n = 0; n < test.bytes.size(); ++n) {
            // Each prefix is tried from empty to one byte short, so the cut falls inside every
            // field as well as between them.
            ScriptTest::VectorInput shortInput(test.bytes.data(), n);
            EXPECT_EQ(fresh->ReadBinary(&context, &shortInput), 1) << n;
        }
        // And every short write is reported.
        for (size_t n = 0; n < test.bytes.size(); ++n) {
            // The argument limits how many bytes the output takes, so the write breaks off after n
            // of them.
            ScriptTest::VectorOutput shortOutput(n);
            EXPECT_EQ(value->WriteBinary(&context, &shortOutput), 1) << n;
        }
    }
}

TEST(ODInteger, BinaryBodyKeepsTheStoredWidthAndValue) {
    ODContext context;
    Held value(context, context.NewInteger(0, ODInteger::widthS8));
    // The first two bytes are 0x012C = 300, and the last four give width 1, a value that an 8-bit
    // Integer would not normally hold.
    const std::vector<uint8_t> bytes = {0x2C, 1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0};
    ScriptTest::VectorInput input(bytes);
    ASSERT_EQ(value->ReadBinary(&context, &input), 0);
    auto* pInteger = static_cast<ODInteger*>(value.Get());
    EXPECT_EQ(pInteger->m_nValue, 300);  // not reduced on reading
    EXPECT_EQ(pInteger->m_width, 1);
    context.ReleaseObject(pInteger->Increment(&context));
    // The next operation brings the value back into range: 300 + 1 = 301, and 301 - 256 = 45.
    EXPECT_EQ(pInteger->m_nValue, 45);
}

TEST(ODNumber, XmlBodies) {
    struct Case {
        std::function<ODObject*(ODContext&)> make;
        std::vector<std::pair<std::u16string, std::u16string>> attributes;
        const char* pszDescribed;
    };
    // The type attribute names the stored form of a Number, which in turn is the name of the
    // attribute with the value. For an Integer, type is the width number and the value is
    // upper-case hexadecimal without leading zeros, so -1 at 64 bits is sixteen F digits.
    const Case cases[] = {
        {[](ODContext& c) { return c.NewNumberFromInt32(-17); },
         {{u"type", u"int32"}, {u"int32", u"-17"}},
         "Number(int) -17"},
        {[](ODContext& c) { return c.NewNumber(0.125); },
         {{u"type", u"double"}, {u"double", u"0.125"}},
         "Number(real) 0.125"},
        {[](ODContext& c) { return c.NewBoolean(true); }, {{u"boolean", u"true"}}, "Boolean true"},
        {[](ODContext& c) { return c.NewBoolean(false); },
         {{u"boolean", u"false"}},
         "Boolean false"},
        {[](ODContext& c) { return c.NewInteger(-1, ODInteger::widthS64); },
         {{u"int64", u"FFFFFFFFFFFFFFFF"}, {u"type", u"7"}},
         "Integer -1"},
        {[](ODContext& c) { return c.NewInteger(255, ODInteger::widthU8); },
         {{u"int64", u"FF"}, {u"type", u"2"}},
         "Integer 255"},
    };
    for (const Case& test : cases) {
        ODContext context;
        Held value(context, test.make(context));
        SSystem::SXMLDocument element;
        EXPECT_EQ(value->WriteXML(&context, &element), 0);
        for (const auto& [name, text] : test.attributes) {
            EXPECT_EQ(ScriptTest::Utf8(element.GetAttribute(name.c_str())),
                      ScriptTest::Utf8(text.c_str()))
                << test.pszDescribed;
        }
        Held fresh(context, test.make(context));
        if (fresh->m_idType == ODObject::typeBoolean) {
            // Index 8 is the first letter after "Boolean ", so a row expecting false starts from
            // true and the other way round. Each branch here gives the fresh object a different
            // value, so that ReadXML must really overwrite it.
            static_cast<ODBoolean*>(fresh.Get())->SetInt32(test.pszDescribed[8] == 'f' ? 1 : 0);
        } else if (fresh->m_idType == ODObject::typeNumber) {
            // Storing a real also changes the kind, so the int32 row checks that reading restores
            // the integral form.
            static_cast<ODNumber*>(fresh.Get())->SetReal(99.0);
        } else {
            static_cast<ODInteger*>(fresh.Get())->SetValue(5, ODInteger::widthS64);
        }
        EXPECT_EQ(fresh->ReadXML(&context, &element), 0);
        EXPECT_EQ(Describe(fresh.Get()), test.pszDescribed);
    }
    // Missing attributes read as a real 0.
    ODContext context;
    Held number(context, context.NewNumberFromInt32(3));
    SSystem::SXMLDocument empty;
    // An element without attributes still counts as a successful read; the earlier integral 3 is
    // replaced, so callers cannot detect missing data from the return value.
    EXPECT_EQ(number->ReadXML(&context, &empty), 0);
    EXPECT_EQ(Describe(number.Get()), "Number(real) 0");
}

TEST(ODNumber, Texts) {
    struct Case {
        Operand operand;
        const char* pszText;
    };
    // A real with a whole value keeps its decimal point, "2.", which sets it apart from an
    // integral 2 in text form.
    const Case cases[] = {
        {{'n', -2147483647}, "-2147483647"},
        {{'r', 3.5}, "3.5"},
        {{'r', 2}, "2."},
        {{'i', -9}, "-9"},
        {{'b', 1}, "true"},
        {{'b', 0}, "false"},
    };
    for (const Case& test : cases) {
        ODContext context;
        Held value(context, Make(context, test.operand));
        EXPECT_EQ(Text(value.Get()), test.pszText);
        ScriptTest::VectorOutput output;
        value->Dump(&output, 0, u"");
        // Dump writes plain bytes with no terminator or line break, and for these kinds they match
        // the text form exactly.
        EXPECT_EQ(std::string(output.m_bytes.begin(), output.m_bytes.end()), test.pszText);
    }
}
