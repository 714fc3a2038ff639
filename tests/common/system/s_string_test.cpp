/*
 * Checks the UTF-16 string class SString, the free text functions beside it and the real reader of
 * SStringParser against fixed results. Most tests walk a table of cases, run one operation per row
 * and compare the text through U, while others watch GetBuffer and GetCapacity, because having no
 * buffer and having an empty text are different states here. Real numbers get a stronger check:
 * reading is compared with strtod, and SetReal with a slower formatter written out in this code.
 * The tests share no state, and their random values come from fixed seeds, so a failure repeats.
 */
#include "common/system/s_string.h"

#include "common/system/s_string_parser.h"
#include "common/system/s_heap_memory.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>
#include <cstring>
#include <string>

namespace {

using SSystem::SString;
using SSystem::STextPair;

// Passes the length explicitly, so a zero unit inside the string stays in the copy and a wrong
// length shows up as a wrong text.
std::u16string U(const SString& str) {
    return std::u16string(str.GetText(), str.GetLength());
}

// Assigning and reserving grow to exactly the length + 1; appending grows
// by half the capacity again at least, so a text built piece by piece is
// not recopied at every piece.
TEST(SStringTest, GrowthIsExactExceptWhenAppending) {
    SString str;
    EXPECT_EQ(str.GetBuffer(), nullptr);
    EXPECT_EQ(str.GetCapacity(), 0u);
    str.AssignText(u"abc");
    EXPECT_EQ(str.GetCapacity(), 4u);
    // Needs 5 units with the zero. The old capacity 4 plus its half gives 6, which is more, so 6
    // is taken.
    str.AppendChar(u'd');
    EXPECT_EQ(str.GetCapacity(), 6u);
    str.AppendText(u"efg");
    EXPECT_EQ(str.GetCapacity(), 9u);
    // The 40 new units make 47, so 48 are needed with the zero. Growing 9 by half would give only
    // 13, so here the need decides.
    str.AppendText(u"0123456789012345678901234567890123456789");
    EXPECT_EQ(str.GetCapacity(), 48u);
    EXPECT_EQ(U(str), u"abcdefg0123456789012345678901234567890123456789");
    // Capacity never shrinks.
    str.AssignText(u"x");
    EXPECT_EQ(str.GetCapacity(), 48u);
    EXPECT_EQ(str.GetBuffer()[1], 0);
    str.ReserveBuffer(60);
    EXPECT_EQ(str.GetCapacity(), 61u);
    EXPECT_EQ(U(str), u"x");
    // A string's first buffer is exact, whoever makes it.
    SString first;
    first.AppendText(u"abc");
    EXPECT_EQ(first.GetCapacity(), 4u);
    SString ansi;
    ansi.AppendAnsi("ab");
    ansi.AppendAnsi("cd");
    EXPECT_EQ(ansi.GetCapacity(), 5u);
    // Needs 6 units, but 5 plus its half, rounded down, gives 7. The append before it went from 3
    // to 5, because 3 + 1 = 4 was too small.
    ansi.AppendAnsi("e");
    EXPECT_EQ(ansi.GetCapacity(), 7u);
}

// Runs each way of appending 100000 times and counts how often the capacity changes. With growth
// by half, single units need about thirty changes, so the limit of 40 leaves some room, whereas
// exact growth would change the capacity at each append.
TEST(SStringTest, AppendingInALoopReallocatesLogarithmicallyOften) {
    struct Case {
        const char* name;
        void (*append)(SString&);
    };
    const Case cases[] = {
        {"AppendChar", [](SString& s) { s.AppendChar(u'a'); }},
        {"AppendText", [](SString& s) { s.AppendText(u"ab", 2); }},
        {"AppendAnsi", [](SString& s) { s.AppendAnsi("abc"); }},
        {"ReserveAppendBuffer",
         [](SString& s) {
             // The length has to be read before reserving, since it is the index of the new unit.
             // ReserveAppendBuffer returns the start of the buffer, not its end, and
             // SetBufferLength then makes the written unit part of the text.
             uint32_t n = s.GetLength();
             s.ReserveAppendBuffer(n + 1)[n] = u'z';
             s.SetBufferLength(static_cast<int>(n + 1));
         }},
    };
    for (const Case& c : cases) {
        SString str;
        int nChanges = 0;
        uint32_t nCapacity = 0;
        for (int i = 0; i < 100000; ++i) {
            c.append(str);
            if (str.GetCapacity() != nCapacity) {
                nCapacity = str.GetCapacity();
                ++nChanges;
            }
        }
        EXPECT_GT(str.GetLength(), 99999u) << c.name;
        EXPECT_LT(nChanges, 40) << c.name;
    }
}

TEST(SStringTest, AssignFromEmptyStrings) {
    SString target(u"hello");
    SString none;
    // Assigning from a string without a buffer also takes away the target's buffer, while
    // assigning from u"" leaves a buffer holding just the zero. Code that tests GetBuffer for null
    // depends on this difference.
    target.Assign(none);
    EXPECT_EQ(target.GetBuffer(), nullptr);
    EXPECT_EQ(target.GetCapacity(), 0u);

    SString empty(u"");
    ASSERT_NE(empty.GetBuffer(), nullptr);
    SString target2(u"hello");
    target2.Assign(empty);
    ASSERT_NE(target2.GetBuffer(), nullptr);
    EXPECT_EQ(target2.GetLength(), 0u);
    EXPECT_EQ(target2.GetBuffer()[0], 0);

    // A null text acts like a string without a buffer: the target ends with none, not with an
    // empty text.
    target2.AssignText(nullptr);
    EXPECT_EQ(target2.GetBuffer(), nullptr);
}

TEST(SStringTest, AssignPartFromOwnBuffer) {
    SString str(u"abcdefgh");
    // The source lies inside the buffer being written, so the units must be moved with the overlap
    // in mind. A count of -1 takes the rest of the text, and the capacity stays at 9 because the
    // result fits.
    str.AssignPart(str.GetBuffer() + 4, -1);
    EXPECT_EQ(U(str), u"efgh");
    EXPECT_EQ(str.GetCapacity(), 9u);
    // A count past the capacity is clipped to what remains.
    SString str2(u"abcdefgh");
    str2.AssignPart(str2.GetBuffer() + 6, 100);
    EXPECT_EQ(U(str2), u"gh");
    // AssignText and AppendText of the own buffer are safe too.
    SString str3(u"abc");
    str3.AssignText(str3.GetBuffer() + 1);
    EXPECT_EQ(U(str3), u"bc");
    SString str4(u"abc");
    // The text needs 7 units and the buffer holds 4, so it has to grow while the source pointer
    // still points into the old one. The source must therefore stay readable until it has been
    // copied.
    str4.AppendText(str4.GetBuffer());
    EXPECT_EQ(U(str4), u"abcabc");
    str4.Append(str4);
    EXPECT_EQ(U(str4), u"abcabcabcabc");
}

TEST(SStringTest, BufferWriting) {
    SString str;
    char16_t* p = str.ReserveBuffer(10);
    // The literal is nine units and its closing zero, so exactly the ten reserved units are
    // filled, with another zero at index 5.
    std::memcpy(p, u"hello\0xyz", 10 * sizeof(char16_t));
    // A length of -1 means up to the first zero, so the text ends after "hello" although more
    // units were written.
    str.SetBufferLength(-1);
    EXPECT_EQ(U(str), u"hello");
    // A length beyond the buffer is cut to the capacity less one, here 11 - 1 = 10, which keeps a
    // place for the closing zero.
    str.SetBufferLength(1000);
    EXPECT_EQ(str.GetLength(), 10u);
    str.Resize(3);
    EXPECT_EQ(U(str), u"hel");
    // Without a buffer nothing happens.
    SString none;
    none.SetBufferLength(5);
    EXPECT_EQ(none.GetBuffer(), nullptr);
}

TEST(SStringTest, RepeatAndReverse) {
    SString str(u"ab");
    // A negative count repeats the text that many times and reverses it: "ab" becomes "baba". A
    // count of 0 gives up the buffer altogether.
    str.Repeat(-2);
    EXPECT_EQ(U(str), u"baba");
    EXPECT_EQ(str.GetCapacity(), 5u);
    str.Repeat(0);
    EXPECT_EQ(str.GetBuffer(), nullptr);
    SString abc(u"abc");
    EXPECT_EQ(U(abc.Repeated(3)), u"abcabcabc");
    EXPECT_EQ(U(abc), u"abc");
    abc.Reverse();
    EXPECT_EQ(U(abc), u"cba");
}

TEST(SStringTest, AccessAndSearch) {
    SString str(u"hello world");
    EXPECT_EQ(str.GetAt(0), u'h');
    // An index equal to the length gives 0 instead of failing. GetAtFromEnd counts back from the
    // last unit, so there 11 lies before the first unit and gives 0 as well.
    EXPECT_EQ(str.GetAt(11), 0);
    EXPECT_EQ(str.GetAtFromEnd(0), u'd');
    EXPECT_EQ(str.GetAtFromEnd(11), 0);
    EXPECT_EQ(str.FindChar(u'o'), 4);
    EXPECT_EQ(str.FindChar(u'o', 5), 7);
    // A search may start at the length itself, where it finds nothing. The results of searches
    // that start later are still counted from the beginning of the string, as the 7 above shows.
    EXPECT_EQ(str.FindChar(u'o', 11), -1);
    EXPECT_EQ(str.Find(u"wor"), 6);
    EXPECT_EQ(str.Find(u"o", 5), 7);
    EXPECT_EQ(str.Find(u"xyz"), -1);
    // An empty or null text is reported as not found, unlike std::u16string::find, which finds an
    // empty text at the start position.
    EXPECT_EQ(str.Find(u""), -1);
    EXPECT_EQ(str.Find(nullptr), -1);
    EXPECT_EQ(U(str.Left(5)), u"hello");
    EXPECT_EQ(U(str.Left(50)), u"hello world");
    EXPECT_EQ(U(str.Middle(6)), u"world");
    EXPECT_EQ(U(str.Middle(6, 100)), u"world");
    EXPECT_EQ(U(str.Middle(6, 2)), u"wo");
    // A start at or after the end gives an empty result, and a count that is too large is cut to
    // what remains.
    EXPECT_EQ(str.Middle(11).GetLength(), 0u);
    EXPECT_EQ(str.Middle(50).GetLength(), 0u);
}

TEST(SStringTest, Comparison) {
    SString abc(u"abc");
    SString abcd(u"abcd");
    // When this string ends first the result is -1, but when two units differ it is their
    // difference. Callers should rely on the sign only.
    EXPECT_EQ(abc.CompareText(u"abcd"), -1);
    EXPECT_GT(abcd.CompareText(u"abc"), 0);
    EXPECT_EQ(abc.CompareText(u"abc"), 0);
    EXPECT_EQ(abc.CompareText(u"abd"), u'c' - u'd');
    // A null text sorts before a text that exists, and a string without a buffer equals a null
    // text.
    EXPECT_EQ(abc.CompareText(nullptr), 1);
    // A zero unit inside the string ends the comparison with the text there.
    EXPECT_GT(SString::FromPart(u"ab\0cd", 5).CompareText(u"ab"), 0);
    EXPECT_EQ(SString().CompareText(nullptr), 0);
    EXPECT_EQ(abc.Compare(abcd), -1);
    EXPECT_EQ(abcd.Compare(abc), 1);
    EXPECT_EQ(SString(u"a_").CompareNoCase(SString(u"A_")), 0);
    // Only ASCII letters lose their case in these comparisons, so an accented letter and its
    // capital stay different.
    EXPECT_NE(SString(u"\u00e9").CompareNoCase(SString(u"\u00c9")), 0);
    EXPECT_EQ(abc.CompareTextNoCase(u"ABC"), 0);
    EXPECT_EQ(abc.CompareTextNoCase(u"ABCD"), -1);
    // Units compare unsigned.
    EXPECT_GT(SString(u"\uffff").Compare(SString(u"a")), 0);
    EXPECT_EQ(abc.CompareAnsiText("abc"), 0);
    // The bytes are not decoded as UTF-8 here, unlike in the constructor and AppendAnsi: the unit
    // 0xE9 is not equal to the two bytes that encode it.
    EXPECT_NE(SString(u"\u00e9").CompareAnsiText("\xc3\xa9"), 0);
    // Only the prefix decides, so what follows it in the string does not count, and a null prefix
    // matches. A string that ends too early compares as if a zero stood there, which gives 0 - 'x'
    // below.
    EXPECT_EQ(abc.ComparePrefix(u"ab"), 0);
    EXPECT_EQ(abc.ComparePrefix(nullptr), 0);
    EXPECT_LT(abc.ComparePrefix(u"abcd"), 0);
    EXPECT_EQ(SString().ComparePrefix(u"x"), -static_cast<int>(u'x'));
}

TEST(SStringTest, FreeTextComparisons) {
    using SSystem::vslCompareText;
    using SSystem::vslCompareTextNoCase;
    using SSystem::vslCompareTextPrefixNoCase;
    EXPECT_EQ(vslCompareText(u"a", nullptr), 1);
    EXPECT_EQ(vslCompareText(nullptr, nullptr), 0);
    // Null equals an empty text but comes before a text with units in it.
    EXPECT_EQ(vslCompareText(nullptr, u"a"), -1);
    EXPECT_EQ(vslCompareText(nullptr, u""), 0);
    // The closing zero takes part as a unit, so the result is 0 - 'c' = -99, where
    // SString::CompareText gives -1 for a shorter string.
    EXPECT_EQ(vslCompareText(u"ab", u"abc"), -static_cast<int>(u'c'));
    EXPECT_EQ(vslCompareTextNoCase(u"hello", u"HELLO"), 0);
    EXPECT_NE(vslCompareTextNoCase(u"\uff41", u"\uff21"), 0);
    EXPECT_EQ(vslCompareTextPrefixNoCase(u"Hello", u"HE"), 0);
    EXPECT_EQ(vslCompareTextPrefixNoCase(nullptr, u"x"), -static_cast<int>(u'x'));
}

TEST(SStringTest, EditingInPlace) {
    SString str(u" \t a-b-c \r\n");
    // Spaces, tabs and line ends are taken from one side only, so the tail is still there until
    // TrimRight.
    str.TrimLeft();
    EXPECT_EQ(U(str), u"a-b-c \r\n");
    str.TrimRight();
    EXPECT_EQ(U(str), u"a-b-c");
    str.ReplaceChar(u'-', u'+');
    EXPECT_EQ(U(str), u"a+b+c");
    SString mixed(u"Ab\u00e9Z");
    // Upper and lower case apply to ASCII letters only, so the accented letter passes through both
    // calls unchanged.
    mixed.MakeUpper();
    EXPECT_EQ(U(mixed), u"AB\u00e9Z");
    mixed.MakeLower();
    EXPECT_EQ(U(mixed), u"ab\u00e9z");
}

// One path and the parts expected from it. The indexes count units from the start, and
// extensionIndex is the position after the last dot of the file name, or the length of the path
// when there is no such dot.
struct PathCase {
    const char16_t* path;
    int fileNameIndex;
    int extensionIndex;
    const char16_t* directory;
    const char16_t* title;
    const char16_t* drive;
};

// The dot must belong to the file name: in "a.b\c" the only dot is in the directory, so the
// extension index is the length, 5. With several dots the last one counts, so "b.c.d" has the
// title "b.c". The directory part keeps its closing slash, and the drive part runs through the
// colon, which makes it "http:" for a web address.
TEST(SStringTest, PathParts) {
    const PathCase cases[] = {
        {u"dir\\name.txt", 4, 9, u"dir\\", u"name", u""},
        {u"dir\\name", 4, 8, u"dir\\", u"name", u""},
        {u"a.b\\c", 4, 5, u"a.b\\", u"c", u""},
        {u"C:\\a\\b.c.d", 5, 9, u"C:\\a\\", u"b.c", u"C:"},
        {u"x/y/z.", 4, 6, u"x/y/", u"z", u""},
        {u"http://host/p.html", 12, 14, u"http://host/", u"p", u"http:"},
        {u"noext", 0, 5, u"", u"noext", u""},
        {u"dir\\", 4, 4, u"dir\\", u"", u""},
    };
    for (const PathCase& c : cases) {
        // A failure shows the length of the path, not its text.
        SCOPED_TRACE(std::u16string(c.path).size());
        SString path(c.path);
        EXPECT_EQ(path.FindFileNameIndex(), c.fileNameIndex);
        EXPECT_EQ(path.FindExtensionIndex(), c.extensionIndex);
        EXPECT_EQ(U(path.GetDirectoryPart()), c.directory);
        EXPECT_EQ(U(path.GetFileTitlePart()), c.title);
        EXPECT_EQ(U(path.GetDrivePart()), c.drive);
    }
    // A caller's separator counts besides the two slashes.
    EXPECT_EQ(SString(u"a|b").FindFileNameIndex(u'|'), 2);
}

TEST(SStringTest, CombinePath) {
    struct Case {
        const char16_t* base;
        const char16_t* relative;
        const char16_t* result;
    };
    const Case cases[] = {
        {u"C:\\a\\b", u"\\c", u"C:\\c"},
        {u"C:\\a\\b", u"c\\d", u"C:\\a\\b\\c\\d"},
        {u"C:\\a\\b\\", u"c", u"C:\\a\\b\\c"},
        {u"C:\\a", u"D:\\x", u"D:\\x"},
        {u"C:\\a", u"", u"C:\\a"},
        {u"", u"c", u"c"},
        {u"http://host/path", u"/c", u"http://c"},
        {u"a/b", u"c", u"a/b\\c"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(U(SString(c.base).CombinePath(c.relative)), c.result);
    }
    EXPECT_EQ(U(SString(u"a").CombinePath(nullptr)), u"a");
    // The separator is a backslash unless the caller gives one, even if the base uses forward
    // slashes, as the last case of the table shows.
    EXPECT_EQ(U(SString(u"a/b").CombinePath(u"c", u'/')), u"a/b/c");
    EXPECT_EQ(U(SString(u"C:\\dir").GetFindPattern()), u"C:\\dir\\*.*");
    // A closing slash of either kind is kept as it is, and no second separator is added.
    EXPECT_EQ(U(SString(u"C:\\dir/").GetFindPattern()), u"C:\\dir/*.*");
    EXPECT_EQ(U(SString().GetFindPattern()), u"*.*");
}

TEST(SStringTest, ReplaceByTable) {
    STextPair pairs[] = {{u"$(B)", u"bee"}, {u"$(A)", u"ay"}, {u"$(AB)", u"long"}};
    // Keys are ordered by their units: "$(A)" and "$(AB)" first differ at index 3, where ')'
    // (0x29) comes before 'B' (0x42).
    SSystem::vslSortTextPairs(pairs, 3);
    EXPECT_EQ(std::u16string(pairs[0].m_pszKey), u"$(A)");
    EXPECT_EQ(std::u16string(pairs[1].m_pszKey), u"$(AB)");
    EXPECT_EQ(std::u16string(pairs[2].m_pszKey), u"$(B)");
    SString str(u"x$(A)y$(B)$(C)$(AB)");
    // "$(C)" is not in the table, so it is copied as it stands, and "$(AB)" is found although
    // "$(A)" begins the same way.
    EXPECT_EQ(U(str.ReplaceByTable(pairs, 3)), u"xayybee$(C)long");
    // A key that runs past the end of the text does not match.
    EXPECT_EQ(U(SString(u"ab$(").ReplaceByTable(pairs, 3)), u"ab$(");
    EXPECT_EQ(U(SString(u"plain").ReplaceByTable(pairs, 0)), u"plain");
}

TEST(SStringTest, ReplaceByTableEmptyKeyAlwaysAdvances) {
    STextPair pairs[] = {{u"", u"-"}};
    // An empty key matches at each position. One unit is copied after each replacement, so the
    // scan ends, and nothing is added after the last unit.
    EXPECT_EQ(U(SString(u"abc").ReplaceByTable(pairs, 1)), u"-a-b-c");
    STextPair nullKey[] = {{nullptr, u"+"}, {u"b", u"B"}};
    SSystem::vslSortTextPairs(nullKey, 2);
    EXPECT_EQ(nullKey[0].m_pszKey, nullptr);
    SString result = SString(u"ab").ReplaceByTable(nullKey, 2);
    // Checks only that a table with a null key gets through and gives some text; the exact result
    // is left open.
    EXPECT_GT(result.GetLength(), 0u);
}

// The value and the error flag are separate results. When a stray unit stops the reading, the
// digits before it still count, so "12a" gives 12 with an error; without a single digit the value
// is INT64_MIN. Spaces are skipped even between digits, so "1 2" is 12.
TEST(SStringTest, ParseInteger) {
    struct Case {
        const char16_t* text;
        int radix;
        bool allowSign;
        int64_t value;
        bool error;
    };
    const Case cases[] = {
        {u" -12 ", 10, true, -12, false},   {u"12a", 10, true, 12, true},
        {u"", 10, true, INT64_MIN, true},   {u"1-2", 10, true, 1, true},
        {u"1 2", 10, true, 12, false},      {u"ff", 16, true, 255, false},
        {u"FF", 16, true, 255, false},      {u"-5", 10, false, INT64_MIN, true},
        {u"+7", 10, true, 7, false},        {u"101", 2, true, 5, false},
        {u"  ", 10, true, INT64_MIN, true}, {u"x", 10, true, INT64_MIN, true},
    };
    for (const Case& c : cases) {
        bool error = false;
        EXPECT_EQ(SString(c.text).ParseInteger(c.radix, c.allowSign, &error), c.value);
        EXPECT_EQ(error, c.error);
    }
}

// An exponent mark without digits is accepted and changes nothing, so "1e" is 1. A second point
// stops the reading with an error and keeps the value so far, and a text without digits gives 0
// with an error.
TEST(SStringTest, ParseReal) {
    struct Case {
        const char16_t* text;
        double value;
        bool error;
    };
    const Case cases[] = {
        {u"1.5e3", 1500.0, false}, {u"-.5", -0.5, false}, {u"1e", 1.0, false},
        {u"2.5E-1", 0.25, false},  {u"1.2.3", 1.2, true}, {u"", 0.0, true},
        {u" 3 ", 3.0, false},      {u"abc", 0.0, true},   {u"1e+2", 100.0, false},
    };
    for (const Case& c : cases) {
        bool error = false;
        EXPECT_DOUBLE_EQ(SString(c.text).ParseReal(&error), c.value);
        EXPECT_EQ(error, c.error);
    }
    // A huge exponent gives infinity, not an overflow.
    EXPECT_TRUE(std::isinf(SString(u"1e99999999999").ParseReal()));
}

// The real readers give the nearest double (ties to even) like the C
// library's strtod, for short and long digit strings, halfway cases,
// subnormals and both ends of the range.
TEST(SStringTest, RealReadersRoundLikeStrtod) {
    // Several entries sit on both sides of a rounding limit. 9007199254740993 is 2^53 + 1, halfway
    // between two doubles, and goes to the even 9007199254740992, while a tiny fraction after it
    // tips it up to ...994. The two values near 2.47e-324 lie just below and just above half the
    // smallest subnormal, so one becomes 0 and the other does not. 1.7976931348623158e308 still
    // rounds to the largest double, and ...159e308 to infinity.
    std::vector<std::string> texts = {
        "0.1",
        "0.3",
        "1.23456789",
        "3.14159265358979323846264338327950288",
        "2.2250738585072014e-308",
        "2.2250738585072011e-308",
        "4.9406564584124654e-324",
        "2.4703282292062327e-324",
        "2.4703282292062328e-324",
        "1e-400",
        "1.7976931348623157e308",
        "1.7976931348623158e308",
        "1.7976931348623159e308",
        "1e309",
        "9007199254740993",
        "9007199254740993.0000000001",
        "123456789012345678901234567890",
        "0.000001234e10",
        "-0.0",
        "-7.25e-3",
        "1.00000005e-3",
        "8.589973e9",
        "5e-324",
        "0.1e1",
        "100.e-2",
        "000000000000000000000000001.5",
        // the short form's edges: 15 and 16 digits, powers 22 and 23
        "123456789012345",
        "1234567890123456",
        "9.99999999999999e22",
        "1e22",
        "1e23",
        "1e-22",
        "5e-23",
        "0.000000000000000000000123456789",
        "1e0000000000000000000000000000000001",
        // beyond the kept digits: the halfway point of 1 and its successor,
        // just below it, and just above it far to the right
        "1.00000000000000011102230246251565404236316680908203125",
        "1.00000000000000011102230246251565404236316680908203124",
        "1.00000000000000011102230246251565404236316680908203125" + std::string(900, '0') + "1",
        "1." + std::string(1000, '9'),
        "0." + std::string(400, '0') + "1e400",
    };
    std::mt19937_64 rng(5);
    for (int i = 0; i < 300; ++i) {
        double r;
        // Random bits, rather than random values, spread the numbers over the whole exponent
        // range. Infinities and NaNs come up too and are skipped.
        const uint64_t bits = rng();
        std::memcpy(&r, &bits, sizeof(r));
        if (!std::isfinite(r)) {
            continue;
        }
        char text[64];
        // Writes 10 to 17 significant digits, so both short and long digit strings are read.
        std::snprintf(text, sizeof(text), "%.*g", 10 + static_cast<int>(rng() % 8), r);
        texts.push_back(text);
    }
    for (const std::string& t : texts) {
        // The expected value is read from the text and not taken from r, because fewer than 17
        // digits may name a neighbour of r.
        const double expected = std::strtod(t.c_str(), nullptr);
        const std::u16string u(t.begin(), t.end());
        // Starts as true, so the check below also proves that ParseReal clears the flag on
        // success.
        bool bError = true;
        const double parsed = SString(u.c_str()).ParseReal(&bError);
        EXPECT_FALSE(bError) << t;
        SSystem::SStringParser parser(u.c_str());
        const double read = parser.ReadReal(0);
        for (double got : {parsed, read}) {
            if (std::isnan(expected)) {
                EXPECT_TRUE(std::isnan(got)) << t;
            } else {
                EXPECT_EQ(got, expected) << t;
                // Needed besides the comparison above, because -0.0 equals 0.0.
                EXPECT_EQ(std::signbit(got), std::signbit(expected)) << t;
            }
        }
    }
}

// The width counts the sign too, so -5 in three places is "-05". Missing places are filled with
// zeros and surplus leading digits are cut: 12345 in three places is "345". A width of 0 writes as
// many digits as the value has, and a negative value is a minus and its magnitude in every radix
// shown.
TEST(SStringTest, SetInteger) {
    struct Case {
        int64_t value;
        int width;
        int radix;
        const char16_t* text;
    };
    const Case cases[] = {
        {-5, 3, 10, u"-05"},
        {12345, 3, 10, u"345"},
        {255, 0, 16, u"FF"},
        {0, 0, 10, u"0"},
        {INT64_MIN, 0, 10, u"-9223372036854775808"},
        {35, 0, 36, u"Z"},
        {5, 0, 2, u"101"},
        {42, 6, 10, u"000042"},
        {-1, 0, 2, u"-1"},
    };
    for (const Case& c : cases) {
        SString str;
        str.SetInteger(c.value, c.width, c.radix);
        EXPECT_EQ(U(str), c.text);
    }
    SString str;
    str.SetInteger(1);
    // Without a large width the buffer has a fixed size with room for 71 units, more than the 65
    // that a sign and 64 binary digits take. A width of 100 asks for its own length plus the zero.
    EXPECT_EQ(str.GetCapacity(), 72u);
    str.SetInteger(1, 100);
    EXPECT_EQ(str.GetCapacity(), 101u);
}

// As in SetInteger, the width both pads and cuts from the left, so 0xABCDEF in two places keeps
// only "EF". The width may exceed the 16 digits a 64-bit value can fill.
TEST(SStringTest, SetHex) {
    struct Case {
        uint64_t value;
        int width;
        const char16_t* text;
    };
    const Case cases[] = {
        {0, 0, u"0"},
        {0x1F, 4, u"001F"},
        {0xABCDEF, 2, u"EF"},
        {0xFFFFFFFFFFFFFFFFull, 0, u"FFFFFFFFFFFFFFFF"},
        {0x1, 18, u"000000000000000001"},
    };
    for (const Case& c : cases) {
        SString str;
        str.SetHex(c.value, c.width);
        EXPECT_EQ(U(str), c.text);
    }
    SString str;
    str.SetHex(1);
    EXPECT_EQ(str.GetCapacity(), 40u);
    str.SetHex(1, 40);
    EXPECT_EQ(str.GetCapacity(), 41u);
}

// With 0 digits the closing zeros of the fraction are dropped but the point stays, and the
// exponent form is used for a decimal exponent above 9 or below -4. With a digit count the number
// is written plainly; if the scaled value does not fit 64 bits, the text is "0.0" with the value's
// sign, as for 1e19 with 2 digits.
TEST(SStringTest, SetReal) {
    struct Case {
        double value;
        int digits;
        const char16_t* text;
    };
    const Case cases[] = {
        {1.0, 0, u"1."},          {0.5, 0, u"0.5"},
        {2.0, 3, u"2.000"},       {1.5e20, 0, u"1.5E+20"},
        {0.00001, 0, u"1.E-5"},   {1e19, 2, u"0.0"},
        {-2.25, 0, u"-2.25"},     {-1e19, 2, u"-0.0"},
        {0.0, 0, u"0."},          {123456789012.0, 0, u"1.23456789012E+11"},
        {3.14159, 2, u"3.14"},    {0.001, 0, u"0.001"},
        {1e9, 0, u"1000000000."}, {2.5, 20, u"2.50000000000000000000"},
    };
    for (const Case& c : cases) {
        SString str;
        str.SetReal(c.value, c.digits);
        EXPECT_EQ(U(str), c.text) << c.value;
    }
    SString nan;
    nan.SetReal(std::nan(""));
    EXPECT_EQ(U(nan), u"0.0");
    SString inf;
    inf.SetReal(-INFINITY);
    EXPECT_EQ(U(inf), u"-0.0");
    // Large values without an exponent: the fraction's rounding carries
    // into the integer part instead of writing a digit past 9, and a value
    // whose nine fraction digits would not fit 64 bits gets fewer of them
    // instead of "0.0".
    const Case large[] = {
        {6442450941.0, 0, u"6442450941."},
        {-6442450941.0, 0, u"-6442450941."},
        {9999999999.0, 0, u"9999999999."},
        {9999999999.5, 0, u"9999999999.5"},
        {9500000000.25, 0, u"9500000000.25"},
        {4294967296.0, 0, u"4294967296."},
        {1.9999999999, 0, u"2."},
    };
    for (const Case& c : large) {
        SString str;
        str.SetReal(c.value, c.digits);
        EXPECT_EQ(U(str), c.text) << c.value;
    }
    EXPECT_DOUBLE_EQ(SSystem::vslPowInteger(2.0, 10), 1024.0);
    EXPECT_DOUBLE_EQ(SSystem::vslPowInteger(2.0, -2), 0.25);
    EXPECT_DOUBLE_EQ(SSystem::vslPowInteger(3.0, 0), 1.0);
}

// The real formatter written the long way (a logarithm for every value,
// one division by a falling power of ten per fraction digit), against which
// SetReal must give the same units.
std::u16string SetRealByLongDivision(double rValue, int nDigits) {
    // Casting a double outside the int64_t range is undefined in C++, so such values become
    // INT64_MIN. The range test is negated so that NaN, which fails each comparison, ends up there
    // too.
    auto truncate = [](double r) -> int64_t {
        if (!(r > -9223372036854775808.0 && r < 9223372036854775808.0)) {
            return INT64_MIN;
        }
        return static_cast<int64_t>(r);
    };
    int nPadding = 0;
    // 10^18 is the largest power of ten that fits int64_t, so further digits cannot be computed
    // and are added as zeros: 20 digits are 18 computed and 2 padded.
    if (nDigits > 18) {
        nPadding = nDigits - 18;
        nDigits = 18;
    }
    std::u16string out;
    // -0.0 is not less than 0, so it gets no minus.
    if (rValue < 0) {
        out += u'-';
        rValue = -rValue;
    }
    const bool bGiven = nDigits > 0;
    int nUsed = nDigits;
    bool bExponent = false;
    int nExp = 0;
    if (!bGiven) {
        nUsed = 9;
        if (rValue != 0 && std::isfinite(rValue)) {
            const double e = std::floor(std::log10(rValue));
            // 1.5e20 has e = 20, so it is scaled to 1.5 and written with up to 12 fraction digits
            // and "E+20". 1e9 has e = 9 and stays plain.
            if (e > 9 || e < -4) {
                nExp = static_cast<int>(e);
                rValue *= SSystem::vslPowInteger(10.0, -nExp);
                nUsed = 12;
                bExponent = true;
            }
        }
    }
    int64_t s = 1;
    for (int i = 0; i < nUsed; ++i) {
        s *= 10;
    }
    if (!bGiven && std::isfinite(rValue)) {
        // Gives up fraction digits until the scaled value fits. 9999999999.5 times 10^9 is about
        // 10^19, above 2^63, so eight digits are used and the .5 survives.
        while (nUsed > 0 && rValue * static_cast<double>(s) + 0.5 >= 0x1p63) {
            --nUsed;
            s /= 10;
        }
    }
    // Only the INT64_MIN from truncate can make this negative, since the sign was removed earlier.
    // Even divided by the largest s, 10^18, it is still -9, so infinity, NaN and values too large
    // for the asked digits are caught before the cast of rWhole.
    if (truncate(rValue * static_cast<double>(s) + 0.5) / s < 0) {
        return out + u"0.0";
    }
    const double rWhole = std::floor(rValue);
    int64_t nInteger = static_cast<int64_t>(rWhole);
    int64_t f = truncate((rValue - rWhole) * static_cast<double>(s) + 0.5);
    // Rounding can fill the fraction completely. For 1.9999999999 with nine digits f becomes
    // 1000000000, equal to s, so 1 is carried into the integer part and the text is "2.".
    if (f >= s) {
        nInteger += f / s;
        f %= s;
    }
    std::u16string digits;
    // The test stands after the first digit is written, so 0 still gives "0".
    for (uint64_t v = static_cast<uint64_t>(nInteger);; v /= 10) {
        digits.insert(digits.begin(), static_cast<char16_t>(u'0' + v % 10));
        if (v < 10) {
            break;
        }
    }
    out += digits + u".";
    for (int k = 0; k < nUsed; ++k) {
        // Without a digit count the output stops once only zeros remain. For 0.5, f is 500000000:
        // the first pass writes 5 and leaves 0, and the second one ends the loop.
        if (!bGiven && f == 0) {
            break;
        }
        s /= 10;
        out += static_cast<char16_t>(u'0' + f / s);
        f %= s;
    }
    out.append(static_cast<size_t>(nPadding), u'0');
    if (bExponent) {
        out += nExp < 0 ? u"E-" : u"E+";
        const int e = nExp < 0 ? -nExp : nExp;
        for (char c : std::to_string(e)) {
            out += static_cast<char16_t>(c);
        }
    }
    return out;
}

TEST(SStringTest, SetRealMatchesLongDivision) {
    std::vector<double> values = {0.0,    -0.0,   1.0,      0.1,       0.5,         1e-4,
                                  1e10,   9.99e9, 1.001e-4, 123.456,   0.999999999, 9999999999.9999,
                                  1e-300, 1e300,  INFINITY, -INFINITY, std::nan("")};
    // the neighbours of the ends of the plain range, where the logarithm
    // decides
    for (double r : {1e-4, 1.001e-4, 9.99e9, 1e10}) {
        double lo = r;
        double hi = r;
        for (int k = 0; k < 64; ++k) {
            lo = std::nextafter(lo, 0.0);
            hi = std::nextafter(hi, INFINITY);
            values.push_back(lo);
            values.push_back(hi);
        }
    }
    std::mt19937_64 rng(20261216);
    std::uniform_real_distribution<double> mantissa(1.0, 10.0);
    std::uniform_int_distribution<int> exponent(-12, 22);
    // Each pass adds one value between about 1e-12 and 1e23, with alternating sign, and one number
    // of thousandths from -100 to 100. The remainder is cast to a signed type before 100000 is
    // subtracted, as an unsigned result would wrap around.
    for (int k = 0; k < 20000; ++k) {
        const double r = mantissa(rng) * std::pow(10.0, exponent(rng));
        values.push_back(k % 2 == 0 ? r : -r);
        // short decimals, as keys and speeds are written
        values.push_back(static_cast<double>(static_cast<int64_t>(rng() % 200001) - 100000) /
                         1000.0);
    }
    for (double r : values) {
        // 0 and -1 both mean that no digit count is given, 18 is the last count computed in full,
        // and 20 needs padding.
        for (int nDigits : {0, -1, 1, 3, 6, 9, 18, 20}) {
            SString str;
            str.SetReal(r, nDigits);
            // Stops at the first difference, because more than 300000 comparisons could otherwise
            // fail one after the other.
            ASSERT_EQ(U(str), SetRealByLongDivision(r, nDigits)) << r << " " << nDigits;
        }
    }
}

TEST(SStringTest, FormatAndFactories) {
    SString str;
    // A null format gives null back instead of a text.
    EXPECT_EQ(str.Format(nullptr), nullptr);
    str.Format(u"%d-%s", 7, u"x");
    EXPECT_EQ(U(str), u"7-x");
    EXPECT_EQ(U(SString::FromInteger(-42, 0, 10)), u"-42");
    EXPECT_EQ(U(SString::FromReal(0.5)), u"0.5");
}

TEST(SStringTest, AnsiConversion) {
    SString str("h\xc3\xa9llo \xe6\x97\xa5\xf0\x9f\x98\x80");
    // The narrow text is read as UTF-8. Its four-byte character becomes a surrogate pair, that is
    // two units of the string.
    EXPECT_EQ(U(str), u"h\u00e9llo \u65e5\U0001F600");
    SSystem::SArray<uint8_t> bytes;
    uint8_t* p = str.ToAnsi(bytes);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(p)), "h\xc3\xa9llo \xe6\x97\xa5\xf0\x9f\x98\x80");
    // The UTF-8 form takes 1 + 2 + 3 + 1 + 3 + 4 = 14 bytes. ToAnsi leaves the closing zero out of
    // the array's length but keeps room for it, while GetAnsiString below counts it and gives 15.
    EXPECT_EQ(bytes.GetLength(), 14u);
    EXPECT_GE(bytes.GetCapacity(), 15u);
    SSystem::SArray<uint8_t> whole = str.GetAnsiString();
    EXPECT_EQ(whole.GetLength(), 15u);
    EXPECT_EQ(whole[14], 0);
    // A string without a buffer also clears the array passed in, so bytes from the call before do
    // not remain.
    EXPECT_EQ(SString().ToAnsi(bytes), nullptr);
    EXPECT_EQ(bytes.GetData(), nullptr);
    EXPECT_EQ(SString().GetAnsiString().GetData(), nullptr);

    // Malformed bytes become U+FFFD; a lone surrogate goes out in three
    // bytes and comes back.
    SString bad(
        "a\xff"
        "b\xe6\x97");
    // The unfinished sequence of two bytes at the end gives one U+FFFD, not two. The literal is
    // split because "\xffb" would be read as a single escape.
    EXPECT_EQ(U(bad), u"a\ufffdb\ufffd");
    SString lone(u"\xd800x");
    lone.ToAnsi(bytes);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes.GetData())), "\xed\xa0\x80x");
    EXPECT_EQ(U(SString(reinterpret_cast<char*>(bytes.GetData()))), u"\xd800x");
    str.AppendAnsi("!");
    str.AppendAnsiChar('?');
    EXPECT_EQ(U(str.Left(2)), u"h\u00e9");
    EXPECT_EQ(str.GetAtFromEnd(0), u'?');
    EXPECT_EQ(U(SString(u"a").ConcatAnsi("\xc3\xa9")), u"a\u00e9");
}

TEST(SStringTest, HeapHeldStrings) {
    SString* p = new SString(u"held");
    EXPECT_EQ(U(*p), u"held");
    // Strings made with new are released through DeleteString here, not with a plain delete.
    SString::DeleteString(p);
}

TEST(SStringTest, DecodeCSVQuotes) {
    SString str(u"a\"\"b\"\"\"\"c\"");
    // Each pair of quotes becomes one, read from the left: the four in the middle give two, and
    // the single quote at the end stays.
    EXPECT_EQ(str.DecodeCSVQuotes(), 0);
    EXPECT_EQ(U(str), u"a\"b\"\"c\"");
}

// A text built by appends into megabytes, its buffer a large block of the
// system layer's heap that grows with its pages, moved or taken from the
// freed large blocks: every unit stays, and a second text of the same size
// reads the same.
TEST(SStringTest, LargeTextsBuiltByAppendsKeepEveryUnit) {
    // The heap is set up before the first large buffer is asked for.
    SSystem::InitializeHeapMemory();
    auto build = [] {
        SString str;
        char16_t piece[997];
        for (uint32_t i = 0; str.GetLength() < (3u << 20); ++i) {
            for (uint32_t k = 0; k < 997; ++k) {
                // i * 997 + k is the unit's position in the whole text, so each unit can be
                // checked from its index alone. 997 is not a multiple of 26, so neighbouring
                // pieces differ and a lost or swapped one shows.
                piece[k] = static_cast<char16_t>(u'a' + (i * 997 + k) % 26);
            }
            str.AppendText(piece, 997);
        }
        return str;
    };
    // The first round's string is destroyed before the second is built, so the second can receive
    // blocks that were just freed.
    for (int round = 0; round < 2; ++round) {
        const SString str = build();
        bool bSame = true;
        for (uint32_t i = 0; i < str.GetLength(); ++i) {
            // Gathers the result in one flag, so that damaged text gives one failure and not
            // millions.
            bSame = bSame && str.GetText()[i] == static_cast<char16_t>(u'a' + i % 26);
        }
        EXPECT_TRUE(bSame) << round;
        EXPECT_EQ(str.GetText()[str.GetLength()], 0);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(str.GetText()) % 16, 0u);
    }
}

}  // namespace
