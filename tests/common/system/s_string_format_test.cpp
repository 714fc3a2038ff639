/*
 * Formats arguments into UTF-16 strings and compares the text with fixed results, with snprintf,
 * or with another route through the formatter. Arguments travel three ways: directly through
 * Format, as a va_list through FormatArgs, or boxed in a list that FormatWith reads in order. The
 * directive language departs from C in places, which the first test pins down, so the snprintf
 * comparison leaves out or maps those cases.
 */
#include "common/system/s_string_format.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>

#include "common/system/s_string_parser.h"

namespace s_string_format_test {

using SSystem::SString;
using SSystem::SStringFormatArgList;
using SSystem::SStringParser;
using SSystem::vslTextLength;

// Copies by length, not up to a terminator, so a zero unit inside the text still takes part in the
// comparison.
std::u16string FormatUnits(const SString& str) {
    return std::u16string(str.GetText(), str.GetLength());
}

// Going through unsigned char keeps a byte above 0x7F from being sign-extended into a unit such as
// 0xFFE9.
std::u16string Widen(const char* p) {
    std::u16string s;
    for (; *p != 0; ++p) {
        s.push_back(static_cast<unsigned char>(*p));
    }
    return s;
}

// The list comes by reference and is not rewound here, so pass one that has not been read from
// yet.
std::u16string FormatWith(const char16_t* format, SStringFormatArgList& args) {
    SString out;
    out.FormatWith(format, args);
    return FormatUnits(out);
}

TEST(SStringFormatTest, Directives) {
    SString s;
    s.Format(u"%d items", 5);
    EXPECT_EQ(FormatUnits(s), u"5 items");
    s.Format(u"%5d|", 42);
    EXPECT_EQ(FormatUnits(s), u"   42|");
    // The sign counts towards the width: one unit for the minus and four digits make 5.
    s.Format(u"%05d", -42);
    EXPECT_EQ(FormatUnits(s), u"-0042");
    // A zero-padded width is also a limit. Of 12345 only the lowest three digits remain.
    s.Format(u"%03d", 12345);
    EXPECT_EQ(FormatUnits(s), u"345");
    s.Format(u"%x %X", 255, 255);
    EXPECT_EQ(FormatUnits(s), u"FF FF");
    s.Format(u"%04x", 255);
    EXPECT_EQ(FormatUnits(s), u"00FF");
    s.Format(u"%o %i", 8, 8);
    EXPECT_EQ(FormatUnits(s), u"10 10");
    s.Format(u"%.3f", 2.5);
    EXPECT_EQ(FormatUnits(s), u"2.500");
    s.Format(u"%f", 2.5);
    EXPECT_EQ(FormatUnits(s), u"2.5");
    s.Format(u"%8.2f|", 1.0);
    EXPECT_EQ(FormatUnits(s), u"    1.00|");
    // A real without a precision keeps its point even with no digits after it. The letter e does
    // not force an exponent: 1e20 gets one, 0.5 in the next case does not.
    s.Format(u"%e", 1e20);
    EXPECT_EQ(FormatUnits(s), u"1.E+20");
    s.Format(u"%g %E %G", 0.5, 0.5, 0.5);
    EXPECT_EQ(FormatUnits(s), u"0.5 0.5 0.5");
    s.Format(u"%s and %c", u"text", u'x');
    EXPECT_EQ(FormatUnits(s), u"text and x");
    s.Format(u"100%%");
    EXPECT_EQ(FormatUnits(s), u"100%");
    // An unknown letter straight after the percent sign vanishes with it, but after a width, as in
    // %5q, the letter itself is written.
    s.Format(u"a%qb");
    EXPECT_EQ(FormatUnits(s), u"ab");
    s.Format(u"%5q");
    EXPECT_EQ(FormatUnits(s), u"q");
    s.Format(u"end%");
    EXPECT_EQ(FormatUnits(s), u"end");
    s.Format(u"%lld|%ld", 1LL << 40, -(1LL << 40));
    EXPECT_EQ(FormatUnits(s), u"1099511627776|-1099511627776");
    // The int is widened with its sign to 64 bits before it is written, so -1 gives sixteen F
    // digits.
    s.Format(u"%x", -1);
    EXPECT_EQ(FormatUnits(s), u"FFFFFFFFFFFFFFFF");
    // A width has no effect on text or on a single character.
    s.Format(u"%5s|%5c|", u"ab", u'c');
    EXPECT_EQ(FormatUnits(s), u"ab|c|");
    s.Format(u"%s", static_cast<const char16_t*>(nullptr));
    EXPECT_EQ(FormatUnits(s), u"");
}

TEST(SStringFormatTest, OwnTextAsFormat) {
    SString s(u"[%d]");
    // The format lies in the buffer of the string being written, so it must be read before that
    // buffer is replaced.
    s.Format(s.GetText(), 12);
    EXPECT_EQ(FormatUnits(s), u"[12]");
}

TEST(SStringFormatTest, MissingArguments) {
    SStringFormatArgList args;
    args.AddInteger(1);
    // A missing integer reads as 0, a text as empty, a character as a zero unit and a real as 0.
    // The zero unit is appended separately because a literal converted from a pointer would end
    // there.
    EXPECT_EQ(FormatWith(u"%d %d [%s] %c|%f", args), std::u16string(u"1 0 [] ") + u'\0' + u"|0.");
}

TEST(SStringFormatTest, SupplierConversions) {
    SStringFormatArgList args;
    args.AddString(u"12abc");
    args.AddReal(2.5);
    args.AddReal(3.5);
    args.AddReal(-2.7);
    args.AddInteger(0x10041);
    args.AddString(u"");
    args.AddString(nullptr);
    // Getters convert whatever type is stored. Text gives its leading number, and a real read as
    // an integer rounds ties to even: 2.5 gives 2 and 3.5 gives 4. GetChar instead cuts the
    // fraction, so -2.7 gives -2.
    EXPECT_EQ(args.GetInteger(), 12);
    EXPECT_EQ(args.GetInteger(), 2);
    EXPECT_EQ(args.GetInteger(), 4);
    EXPECT_EQ(args.GetChar(), static_cast<char16_t>(-2));
    // Only the low 16 bits remain: 0x10041 becomes 0x41, the letter A.
    EXPECT_EQ(args.GetChar(), u'A');
    EXPECT_EQ(args.GetChar(), 0);
    SString str;
    EXPECT_EQ(std::u16string(args.GetString(str)), u"");
    // Past the end: zero and null, and the index keeps moving.
    EXPECT_EQ(args.GetInteger(), 0);
    EXPECT_EQ(args.GetReal(), 0.0);
    EXPECT_EQ(args.GetString(str), nullptr);

    args.Rewind();
    EXPECT_DOUBLE_EQ(args.GetReal(), 12.0);
    EXPECT_EQ(std::u16string(args.GetString(str)), u"2.5");
    // Four reads step over the first four arguments, so the fifth, 0x10041, is read as text with
    // its full value of 65601.
    args.Rewind();
    args.GetInteger();
    args.GetInteger();
    args.GetInteger();
    args.GetInteger();
    EXPECT_EQ(std::u16string(args.GetString(str)), u"65601");

    EXPECT_TRUE(args.IsKindOf(&SStringFormatArgList::m_RuntimeClass));
    EXPECT_TRUE(args.IsKindOf(&SSystem::SStringFormatSupplier::m_RuntimeClass));
    // The runtime class chain of the list includes the supplier but not VSLObject.
    EXPECT_FALSE(args.IsKindOf(&VSLObject::m_RuntimeClass));
    EXPECT_STREQ(args.GetClassName(), "SStringFormatArgList");
    EXPECT_EQ(args.DynamicCast(&SSystem::SStringFormatSupplier::m_RuntimeClass),
              static_cast<SSystem::SStringFormatSupplier*>(&args));
}

TEST(SStringFormatTest, ParserFormatUsesWholeText) {
    SStringParser parser(u"[%d/%s]");
    parser.SeekIndex(3);
    SStringFormatArgList args;
    args.AddInteger(3);
    args.AddString(u"z");
    SString out;
    EXPECT_EQ(std::u16string(parser.Format(out, args)), u"[3/z]");
}

TEST(SStringFormatTest, HugeWidthIsBounded) {
    SString s;
    s.Format(u"%999999999999d|", 1);
    // The width is capped at 0xFFFF, and the bar adds one unit. The precision below has the same
    // cap, with "1." adding two.
    EXPECT_EQ(s.GetLength(), 0xFFFFu + 1);
    s.Format(u"%.999999999f", 1.0);
    EXPECT_EQ(s.GetLength(), 0xFFFFu + 2);
}

// Where the directive language agrees with the C library's, the text must be
// the same as glibc's snprintf.
TEST(SStringFormatTest, AgreesWithSnprintf) {
    const long long integers[] = {
        0, 1, -1, 7, 42, -42, 255, 4096, 123456789, -987654321, 9223372036854775807LL};
    // Our directive and the C library's for the same text.
    const char* integerFormats[][2] = {{"%d", "%lld"},     {"%5d", "%5lld"},   {"%12d", "%12lld"},
                                       {"%lld", "%lld"},   {"%03d", "%03lld"}, {"%08d", "%08lld"},
                                       {"%20d", "%20lld"}, {"%-d", "%lld"},    {"%+0ld", "%0lld"}};
    for (long long v : integers) {
        for (const auto& f : integerFormats) {
            char expected[64];
            std::snprintf(expected, sizeof expected, f[1], v);
            // A zero-padded number agrees only while it fits the width.
            std::string zero = f[0];
            // With %03d, 4096 would be cut to 096 here while C writes all four digits, so such
            // pairs are skipped. The test reads one width digit, enough for the zero-padded
            // formats listed.
            if (zero.size() > 2 && zero[1] == '0' &&
                std::string(expected).size() > static_cast<size_t>(zero[2] - '0')) {
                continue;
            }
            SStringFormatArgList args;
            args.AddInteger(v);
            EXPECT_EQ(FormatWith(Widen(f[0]).c_str(), args), Widen(expected)) << f[0] << " " << v;
        }
    }
    const unsigned long long unsignedValues[] = {0, 1, 8, 255, 0xDEADBEEF, 0x123456789ABCull};
    const char* unsignedFormats[] = {"%X", "%o", "%6X", "%08X", "%10o"};
    for (unsigned long long v : unsignedValues) {
        for (const char* f : unsignedFormats) {
            // Puts the length before the conversion letter, turning %08X into %08llX, so that
            // snprintf reads all 64 bits.
            std::string cf = std::string(f).insert(std::string(f).size() - 1, "ll");
            char expected[64];
            std::snprintf(expected, sizeof expected, cf.c_str(), v);
            if (f[1] == '0' && std::string(expected).size() > 8) {
                continue;
            }
            SStringFormatArgList args;
            args.AddInteger(static_cast<int64_t>(v));
            EXPECT_EQ(FormatWith(Widen(f).c_str(), args), Widen(expected)) << f << " " << v;
        }
    }
    // Reals with a precision: the same digits as %f (values whose scaled
    // form fits 64 bits and rounds away from ties).
    const double reals[] = {0.0, 1.0, 2.5, -3.3, 3.14159265, 1234.5678, 0.001, -0.126, 99.996};
    const char* realFormats[] = {"%.1f", "%.2f", "%.3f", "%10.4f", "%.6e", "%8.2g"};
    for (double v : reals) {
        for (const char* f : realFormats) {
            std::string cf = std::string(f);
            // With a precision, e and g also write plain fixed digits here, so the reference for
            // each format is %f with the same width and precision.
            cf.back() = 'f';
            char expected[64];
            std::snprintf(expected, sizeof expected, cf.c_str(), v);
            SStringFormatArgList args;
            args.AddReal(v);
            EXPECT_EQ(FormatWith(Widen(f).c_str(), args), Widen(expected)) << f << " " << v;
        }
    }
    const char* texts[] = {"", "a", "hello world", "tab\there"};
    for (const char* t : texts) {
        char expected[64];
        std::snprintf(expected, sizeof expected, "<%s>", t);
        SStringFormatArgList args;
        args.AddString(Widen(t).c_str());
        EXPECT_EQ(FormatWith(u"<%s>", args), Widen(expected));
    }
}

// The boxed list, filled from a C argument list: what Format gives must be
// the same, whichever way it reads its arguments.
std::u16string Boxed(const char16_t* format, ...) {
    va_list args;
    va_start(args, format);
    SStringFormatArgList list;
    // The format tells the loader which type to fetch for each argument, so it must be the one the
    // arguments were passed for.
    list.LoadVarArgs(format, args);
    va_end(args);
    return FormatWith(format, list);
}

std::u16string ThroughFormatArgs(const char16_t* format, ...) {
    va_list args;
    va_start(args, format);
    SString out;
    out.FormatArgs(format, args);
    va_end(args);
    return FormatUnits(out);
}

// Sends the same arguments down all three routes. They pass through C variadic calls, so each must
// have the type its directive reads.
template <typename... Args>
void ExpectSameAsBoxed(const char16_t* format, Args... args) {
    SString direct;
    direct.Format(format, args...);
    const std::u16string expected = Boxed(format, args...);
    EXPECT_EQ(FormatUnits(direct), expected) << std::string(format, format + vslTextLength(format));
    EXPECT_EQ(ThroughFormatArgs(format, args...), expected);
}

TEST(SStringFormatTest, DirectArgumentsMatchBoxedList) {
    ExpectSameAsBoxed(u"%d", 0);
    ExpectSameAsBoxed(u"%d|%i|%o", INT32_MIN, -8, 8);
    // INT64_MIN has no positive counterpart in 64 bits, so negating it to write the digits would
    // overflow.
    ExpectSameAsBoxed(u"%lld|%05lld|%1lld", INT64_MIN, INT64_MIN, INT64_MIN);
    ExpectSameAsBoxed(u"%lld|%20lld|%019lld", INT64_MAX, INT64_MAX, INT64_MAX);
    ExpectSameAsBoxed(u"%071d|%072d|%71d|%72d", -5, -5, 5, 5);
    ExpectSameAsBoxed(u"%070x|%071X|%072x|%lx", 0xABC, 0xABC, 0xABC, -1LL);
    ExpectSameAsBoxed(u"%s=%d (%c) %.3f %8.2f", u"name", 99, u'z', 0.125, -3.5);
    ExpectSameAsBoxed(u"%s|%S|%5s", static_cast<const char16_t*>(nullptr), u"", u"x");
    ExpectSameAsBoxed(u"%%d %q %d%", 7);
    // More directives than the formatter keeps on its stack.
    ExpectSameAsBoxed(
        u"%d %d %d %d %d %d %d %d %d %d %d %d %d %d %d %d %d %d %d %d "
        u"%d %d %d %d %d %d %d %d %d %d %d %d %d %d %d %d %d %d %d %d",
        1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25,
        26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40);
}

TEST(SStringFormatTest, OwnTextAsArgument) {
    // A text argument inside the string being formatted is read before the
    // string is overwritten.
    SString s(u"abc");
    s.Format(u"%s-%s", s.GetText(), s.GetText());
    EXPECT_EQ(FormatUnits(s), u"abc-abc");
    // The string now holds "abc-abc", so offset 4 points at the second "abc" inside the buffer
    // about to be rewritten.
    s.Format(u"%d:%s", 5, s.GetText() + 4);
    EXPECT_EQ(FormatUnits(s), u"5:abc");
}

}  // namespace s_string_format_test
