/*
 * Checks the narrow EString and the 16-bit EWideString through their public calls: text, length,
 * capacity, buffer ownership, comparison, number formatting, searching and UTF-8 conversion. The
 * tests share no mutable state, so they can run in any order; many walk a table of cases and use
 * SCOPED_TRACE to tell which row failed. Two ideas run through them. A string without a buffer
 * differs from an empty string that has one, and a text of length n that needs a new buffer
 * usually gets capacity n + n/2 + 1 in integer division, while copies and number formatting follow
 * figures of their own.
 */
#include "common/base/vsl_string.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace {

// Builds the result from pointer and length rather than from the terminator, so zeros inside the
// string take part in a comparison and a wrong stored length shows up as a mismatch.
std::string Text(const EString& s) {
    return std::string(s.GetText(), s.GetLength());
}
std::u16string Text(const EWideString& s) {
    return std::u16string(s.GetText(), s.GetLength());
}

// Reduces a comparison result to -1, 0 or 1, so table rows can state the order alone; the exact
// differences that some calls return are checked separately.
int Sign(int v) {
    return (v > 0) - (v < 0);
}

}  // namespace

TEST(EStringTest, IdentifiesItselfWithVSLObjectAsBase) {
    EString s("x");
    EWideString w(u"x");
    EXPECT_STREQ(s.GetClassName(), "EString");
    EXPECT_STREQ(w.GetClassName(), "EWideString");
    EXPECT_EQ(s.GetRuntimeClass(), &EString::m_RuntimeClass);
    EXPECT_EQ(EString::m_RuntimeClass.m_pBaseClass, &VSLObject::m_RuntimeClass);
    EXPECT_EQ(EWideString::m_RuntimeClass.m_pBaseClass, &VSLObject::m_RuntimeClass);
    EXPECT_TRUE(s.IsKindOf(&VSLObject::m_RuntimeClass));
    EXPECT_FALSE(s.IsKindOf(&EWideString::m_RuntimeClass));
    // The cast goes by the object's runtime class, not by the pointer's static type. Both casts
    // start from a VSLObject pointer to the same wide string: the matching class gives back the
    // same address, the sibling class gives null.
    EXPECT_EQ(vslDynamicCast<EWideString>(static_cast<VSLObject*>(&w)), &w);
    EXPECT_EQ(vslDynamicCast<EString>(static_cast<VSLObject*>(&w)), nullptr);
}

TEST(EStringTest, ConstructionSetsBufferAndCapacity) {
    struct Case {
        const char* name;
        EString str;
        bool hasBuffer;
        uint32_t length;
        uint32_t capacity;
    };
    // Capacities follow n + n/2 + 1: "abcd" gives 4 + 2 + 1 = 7, and "" gives 1 with a real
    // buffer. A null text or an explicit length of 0 allocates nothing. Length -1 measures up to
    // the terminator, while a positive length takes zeros as ordinary characters.
    const Case cases[] = {
        {"default", EString(), false, 0, 0},
        {"null text", EString(static_cast<const char*>(nullptr)), false, 0, 0},
        {"empty text", EString(""), true, 0, 1},
        {"text", EString("abcd"), true, 4, 7},
        {"buffer of length 0", EString("abc", 0), false, 0, 0},
        {"buffer of length 2", EString("abc", 2), true, 2, 4},
        {"buffer, zero-terminated", EString("abcdef", -1), true, 6, 10},
        {"buffer with zeros", EString("a\0b", 3), true, 3, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.str.HasBuffer(), c.hasBuffer);
        EXPECT_EQ(c.str.GetLength(), c.length);
        EXPECT_EQ(c.str.GetCapacity(), c.capacity);
        // Holds for the rows without a buffer too: GetText() must then still point to a readable
        // terminator, so callers can use it without a null check.
        EXPECT_EQ(c.str.GetText()[c.length], '\0');
    }
    EXPECT_EQ(Text(EString("a\0b", 3)), std::string("a\0b", 3));
}

TEST(EStringTest, CopyTakesExactLength) {
    EString a("hello");
    // "hello" starts with capacity 5 + 2 + 1 = 8, so the sixth character fits without growing. The
    // source then has capacity 8 and length 6, which lets the test tell a copy sized by length (6)
    // from one that takes over the source's capacity.
    a.AppendChar('!');
    EString b(a);
    EXPECT_EQ(Text(b), "hello!");
    EXPECT_EQ(b.GetCapacity(), 6u);
    EXPECT_NE(b.GetText(), a.GetText());

    EString none;
    EString copyOfNone(none);
    EXPECT_FALSE(copyOfNone.HasBuffer());
}

TEST(EStringTest, MoveTakesTheBuffer) {
    EString a("moved text");
    const char* p = a.GetText();
    EString b(static_cast<EString&&>(a));
    // The same address proves that the buffer changed hands instead of being copied; the source
    // must let go of it, or both strings would own one allocation.
    EXPECT_EQ(b.GetText(), p);
    EXPECT_FALSE(a.HasBuffer());
    EString c("x");
    c = static_cast<EString&&>(b);
    EXPECT_EQ(Text(c), "moved text");
}

TEST(EStringTest, AppendCharGrowsByHalfAgainPlusOne) {
    EString s;
    // Growth happens when the new length reaches the capacity, not when it passes it. The first
    // character gives 1 + 0 + 1 = 2, the second reaches 2 and gives 2 + 1 + 1 = 4, the fourth
    // gives 7, the seventh 11 and the eleventh 17.
    const uint32_t expected[] = {2, 4, 4, 7, 7, 7, 11, 11, 11, 11, 17};
    const char* pPrevious = nullptr;
    uint32_t nPreviousCapacity = 0;
    for (uint32_t i = 0; i < sizeof(expected) / sizeof(expected[0]); ++i) {
        s.AppendChar(static_cast<char>('a' + i));
        EXPECT_EQ(s.GetCapacity(), expected[i]) << "after " << i + 1 << " characters";
        // An unchanged capacity must also mean an unchanged address. The first pass skips this
        // check, as the previous capacity starts at 0.
        if (s.GetCapacity() == nPreviousCapacity) {
            EXPECT_EQ(s.GetText(), pPrevious) << "reallocated without growing";
        }
        pPrevious = s.GetText();
        nPreviousCapacity = s.GetCapacity();
    }
    EXPECT_EQ(Text(s), "abcdefghijk");
}

TEST(EStringTest, AppendGrowsOnlyWhenTheLengthReachesTheCapacity) {
    EString s("ab");  // capacity 4
    s.Append("c");
    EXPECT_EQ(s.GetCapacity(), 4u);
    s.Append("d");  // length 4 reaches the capacity
    EXPECT_EQ(s.GetCapacity(), 7u);
    // The new capacity is worked out from the final length in one step: 10 + 5 + 1 = 16, not by
    // repeated growth from 7.
    s.Append(EString("efghij"));
    EXPECT_EQ(Text(s), "abcdefghij");
    EXPECT_EQ(s.GetCapacity(), 16u);
    s.Append(static_cast<const char*>(nullptr));
    s.Append("");
    EXPECT_EQ(Text(s), "abcdefghij");
}

TEST(EStringTest, AppendOfItsOwnTextSurvivesTheReallocation) {
    EString s("abc");
    // Length 6 passes the capacity of 5, so the buffer is replaced while the source text still
    // lies in the old one; the characters must be read before that memory is released.
    s.Append(s);
    EXPECT_EQ(Text(s), "abcabc");
    // Length 8 fits the capacity of 10, so here the text is extended in place. The source "bc"
    // ends at the very terminator that the first appended character overwrites, so its length has
    // to be known before copying starts.
    s.Append(s.GetText() + 4);
    EXPECT_EQ(Text(s), "abcabcbc");
}

TEST(EStringTest, AssignResizesToTheGrowthFigure) {
    EString s("a much longer text than the next one");
    // Assign also shrinks: the large buffer is given up for one of capacity 4 + 2 + 1 = 7.
    s.Assign("abcd");
    EXPECT_EQ(Text(s), "abcd");
    EXPECT_EQ(s.GetCapacity(), 7u);

    const char* p = s.GetText();
    s.Assign(p);  // its own text: nothing happens
    EXPECT_EQ(s.GetText(), p);
    EXPECT_EQ(s.GetCapacity(), 7u);

    // Unlike the exact start of the buffer, an inner pointer is a real assignment. The capacity
    // drops from 7 to 4, so "cd" must be saved before the old buffer goes.
    s.Assign(s.GetText() + 2);  // a text inside its own buffer
    EXPECT_EQ(Text(s), "cd");
    EXPECT_EQ(s.GetCapacity(), 4u);

    s.Assign(nullptr);
    EXPECT_FALSE(s.HasBuffer());
    EXPECT_EQ(s.GetLength(), 0u);
}

TEST(EStringTest, AssignStringRules) {
    EString target("something");
    const char* p = target.GetText();
    target.AssignString(EString());
    EXPECT_EQ(target.GetText(), p) << "an empty source keeps the buffer";
    EXPECT_EQ(target.GetLength(), 0u);
    // Still the figure for "something": 9 + 4 + 1 = 14. Assigning an empty string resets the
    // length alone, whereas Assign with null drops the buffer.
    EXPECT_EQ(target.GetCapacity(), 14u);

    EString fresh;
    fresh.AssignString(EString());
    // With no buffer to keep, an empty source makes the target allocate one of capacity 1, so a
    // string without a buffer does not stay that way after AssignString.
    EXPECT_TRUE(fresh.HasBuffer());
    EXPECT_EQ(fresh.GetCapacity(), 1u);

    target.AssignString(EString("xyz"));
    EXPECT_EQ(Text(target), "xyz");
    EXPECT_EQ(target.GetCapacity(), 4u);

    target.AssignString(target);
    EXPECT_EQ(Text(target), "xyz");

    EString copy;
    copy = target;
    EXPECT_EQ(Text(copy), "xyz");
}

TEST(EStringTest, BorrowedTextIsCopiedOnFirstChange) {
    static const char kText[] = "borrowed";
    EString s;
    s.AttachText(kText, 8);
    // AttachText stores the caller's pointer without copying, so the text must outlive the string
    // or its first change; a static array meets that here.
    EXPECT_EQ(s.GetText(), kText);
    EXPECT_FALSE(s.OwnsBuffer());
    EXPECT_EQ(s.Compare("borrowed"), 0);

    s.AppendChar('!');
    EXPECT_NE(s.GetText(), kText);
    EXPECT_TRUE(s.OwnsBuffer());
    EXPECT_EQ(Text(s), "borrowed!");
    EXPECT_STREQ(kText, "borrowed");

    EString t;
    t.AttachText(kText, 8);
    // Even shortening counts as a change: the terminator has to be written at index 3, which would
    // otherwise land in the constant array.
    t.SetLength(3);
    EXPECT_EQ(Text(t), "bor");
    EXPECT_NE(t.GetText(), kText);
    EXPECT_STREQ(kText, "borrowed");

    EString u;
    u.AttachText(kText, 8);
    u.SetCapacity(4);  // copies what fits
    EXPECT_EQ(Text(u), "borr");
}

TEST(EStringTest, SetLengthWithinAndBeyondTheCapacity) {
    EString s;
    char* p = s.GetBuffer(10);
    // ASSERT leaves the test at once, so the loop below cannot write through a null pointer.
    ASSERT_NE(p, nullptr);
    EXPECT_GE(s.GetCapacity(), 10u);
    for (int i = 0; i < 10; ++i) {
        p[i] = static_cast<char>('0' + i);
    }
    // Writing through the pointer from GetBuffer does not update the stored length; SetLength must
    // follow to commit the characters and place the terminator.
    s.SetLength(10);
    EXPECT_EQ(Text(s), "0123456789");
    s.SetLength(4);
    EXPECT_EQ(Text(s), "0123");

    // Beyond the capacity the buffer grows; the room beyond the old buffer
    // (capacity 4, so 5 characters) reads as zeros.
    EString t("ab");
    t.SetLength(40);
    ASSERT_EQ(t.GetLength(), 40u);
    EXPECT_GE(t.GetCapacity(), 40u);
    EXPECT_EQ(t.GetText()[0], 'a');
    EXPECT_EQ(t.GetText()[1], 'b');
    // Index 40 is the terminator, so the range includes it. Indexes 2 to 4 lie in the old buffer
    // and are left unchecked, as their content is not promised here.
    for (uint32_t i = 5; i <= 40; ++i) {
        EXPECT_EQ(t.GetText()[i], '\0') << i;
    }

    EString none;
    none.SetLength(0);
    // SetLength(0) allocates a buffer where there was none, in contrast to SetLength(-1), which
    // leaves such a string as it is.
    EXPECT_TRUE(none.HasBuffer());
    EXPECT_EQ(none.GetLength(), 0u);
}

TEST(EStringTest, SetLengthNegativeMeasuresTheBuffer) {
    EString s;
    char* p = s.GetBuffer(8);
    ASSERT_NE(p, nullptr);
    const uint32_t nCapacity = s.GetCapacity();
    p[0] = 'h';
    p[1] = 'i';
    p[2] = '\0';
    s.SetLength(-1);
    EXPECT_EQ(Text(s), "hi");

    // No zero within the capacity: the last character gives way to one.
    for (uint32_t i = 0; i <= nCapacity; ++i) {
        p[i] = 'x';
    }
    s.SetLength(-1);
    EXPECT_EQ(s.GetLength(), nCapacity - 1);
    EXPECT_EQ(s.GetText()[nCapacity - 1], '\0');

    EString none;
    none.SetLength(-1);
    EXPECT_FALSE(none.HasBuffer());
}

TEST(EStringTest, SetCapacityBelowTheLengthCutsTheText) {
    EString s("abcdefgh");
    s.SetCapacity(3);
    EXPECT_EQ(Text(s), "abc");
    EXPECT_EQ(s.GetCapacity(), 3u);
    s.SetCapacity(0);
    // A requested capacity of 0 is raised to 1, so one character of the text survives.
    EXPECT_EQ(s.GetCapacity(), 1u);
    EXPECT_EQ(Text(s), "a");
}

TEST(EStringTest, HeapFailureLeavesAnEmptyStringThatStillWorks) {
    EString s("some text");
    // One above the limit makes the allocation fail. The old text is lost as well: the string
    // falls back to the state without a buffer, with length and capacity 0, and later appends
    // start afresh.
    s.SetCapacity(EString::kMaxCapacity + 1);
    EXPECT_FALSE(s.HasBuffer());
    EXPECT_EQ(s.GetLength(), 0u);
    EXPECT_EQ(s.GetCapacity(), 0u);
    EXPECT_STREQ(s.GetText(), "");

    s.SetLength(static_cast<int>(EString::kMaxCapacity) + 1);
    EXPECT_FALSE(s.HasBuffer());
    EXPECT_EQ(s.GetLength(), 0u);

    s.AppendChar('a');
    s.Append("bc");
    EXPECT_EQ(Text(s), "abc");

    EWideString w(u"wide");
    w.SetCapacity(EWideString::kMaxCapacity + 1);
    EXPECT_FALSE(w.HasBuffer());
    w.AppendChar(u'z');
    EXPECT_EQ(Text(w), u"z");
}

TEST(EStringTest, CompareIsOrdinalOverSignedBytes) {
    struct Case {
        const char* str;
        const char* text;
        int sign;
    };
    // Bytes compare as signed char: "\x82" is -126 and so sorts below 'a' (97). A null text counts
    // as empty.
    const Case cases[] = {
        {"abc", "abd", -1}, {"abc", "ab", 1},  {"", "", 0},       {"", nullptr, 0},  {"", "a", -1},
        {"a", nullptr, 1},  {"ab", "abc", -1}, {"abc", "abc", 0}, {"\x82", "a", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.str) + " vs " + (c.text ? c.text : "null"));
        EXPECT_EQ(Sign(EString(c.str).Compare(c.text)), c.sign);
    }
    // The result is the difference of the first unequal characters, with the shorter side read as
    // zero: 'c' - 0 here, and 0 - 'a' in the next check.
    EXPECT_EQ(EString("abc").Compare("ab"), 'c');
    EXPECT_EQ(EString("").Compare("a"), -'a');
    EXPECT_EQ(EString().Compare(""), 0);

    // A zero inside the string ends the text there; nothing past the text's
    // terminator is read.
    EString withZero("a\0b", 3);
    // Characters after the inner zero still count on the string's side: index 1 matches the text's
    // terminator, then 'b' at index 2 is set against zero. When those remaining characters are
    // zeros as well, the two are equal.
    EXPECT_EQ(withZero.Compare("a"), 'b');
    EXPECT_EQ(EString("a\0\0", 3).Compare("a"), 0);
}

TEST(EStringTest, WideCompareUsesUnsignedUnits) {
    // 0x8000 would be negative as a signed 16-bit value and sort below 'a'; as an unsigned unit it
    // is 32768 and sorts above.
    EXPECT_GT(EWideString(u"\x8000").Compare(u"a"), 0);
    EXPECT_LT(EWideString(u"abc").Compare(u"abd"), 0);
    EXPECT_EQ(EWideString(u"abc").Compare(u"ab"), u'c');
    EXPECT_EQ(EWideString(u"abc").Compare(u"abc"), 0);
}

TEST(EStringTest, CompareNoCaseFoldsAsciiOnly) {
    struct Case {
        const char* str;
        const char* text;
        int sign;
    };
    const Case cases[] = {
        {"File.TXT", "file.txt", 0},
        {"abc", "abc\x82", -1},
        {"abc\x82", "abc", 1},
        {"abc", "ABD", -1},
        {"\xE4", "\xC4", 1},  // bytes above 0x7F are not folded
        {"", nullptr, 0},
        {"a", nullptr, 1},
        {"", "", 0},
        {"", "a", -1},
    };
    for (const Case& c : cases) {
        // The null check is needed because adding a null char pointer to a std::string is
        // undefined.
        SCOPED_TRACE(std::string(c.str) + " vs " + (c.text ? c.text : "null"));
        EXPECT_EQ(Sign(EString(c.str).CompareNoCase(c.text)), c.sign);
    }
    // Bytes are unsigned here, unlike in Compare: the missing character reads as 0 and 0x82 as
    // 130, which gives -130.
    EXPECT_EQ(EString("abc").CompareNoCase("abc\x82"), -0x82);
    // Shows that folding goes to upper case: '[' (0x5B) minus 'A' (0x41) is 26, whereas folding to
    // lower case would give 0x5B - 0x61 = -6 and reverse the order.
    EXPECT_EQ(EString("[").CompareNoCase("a"), '[' - 'A');

    // A string without a buffer is equal only to a null text: even the
    // empty text is above it, while an empty string with a buffer equals it.
    EString none;
    EXPECT_EQ(none.CompareNoCase(nullptr), 0);
    EXPECT_EQ(none.CompareNoCase("x"), -1);
    EXPECT_EQ(none.CompareNoCase(""), -1);
    EString emptied("abc");
    emptied.SetLength(0);
    EXPECT_EQ(emptied.CompareNoCase(""), 0);
}

TEST(EStringTest, CompareWideNoCase) {
    EXPECT_EQ(vslCompareWideNoCase(nullptr, nullptr), 0);
    EXPECT_EQ(vslCompareWideNoCase(u"a", nullptr), 1);
    EXPECT_EQ(vslCompareWideNoCase(nullptr, u"a"), -1);
    // A null pointer ranks as an empty text on either side, unlike a bufferless EString in
    // CompareNoCase, which sorts below "".
    EXPECT_EQ(vslCompareWideNoCase(u"", nullptr), 0);
    EXPECT_EQ(vslCompareWideNoCase(nullptr, u""), 0);
    EXPECT_EQ(vslCompareWideNoCase(u"Hello", u"hELLO"), 0);
    EXPECT_LT(vslCompareWideNoCase(u"abc", u"abcd"), 0);
    EXPECT_GT(vslCompareWideNoCase(u"abcd", u"ABC"), 0);
    EXPECT_NE(vslCompareWideNoCase(u"\xFF41", u"\xFF21"), 0);  // full-width letters are not folded
    EXPECT_EQ(vslCompareWideNoCase(u"b", u"a"), 1);
}

TEST(EStringTest, ToIntegerParsesWithSignsSpacesAndErrors) {
    struct Case {
        const char16_t* text;
        int radix;
        bool sign;
        int32_t value;
        int error;
    };
    // Spaces, tabs and line ends are skipped even between digits. A character that is no digit,
    // such as 'x', ends the scan without an error once a digit was read, but a digit too large for
    // the radix ('9' in base 8, 'A' in base 10) sets the error and keeps the value so far. With no
    // digits read, the result is INT32_MIN and error 1. "-FFFFFFFF" wraps in 32 bits: 0xFFFFFFFF
    // is -1, and negated it gives 1.
    const Case cases[] = {
        {u"  -12", 10, true, -12, 0},
        {u"1 2", 10, true, 12, 0},
        {u"12x", 10, true, 12, 0},
        {u"x", 10, true, INT32_MIN, 1},
        {u"19", 8, true, 1, 1},
        {u"", 10, true, INT32_MIN, 1},
        {u"+7", 10, true, 7, 0},
        {u"-7", 10, false, INT32_MIN, 1},  // no sign allowed: the sign ends the scan
        {u"7-", 10, true, 7, 0},
        {u"--7", 10, true, INT32_MIN, 1},
        {u"ff", 16, true, 255, 0},
        {u"-FFFFFFFF", 16, true, 1, 0},
        {u"2147483647", 10, true, INT32_MAX, 0},
        {u"-2147483648", 10, true, INT32_MIN, 0},
        {u"1A", 10, true, 1, 1},
        {u"\t12\n", 10, true, 12, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text, c.text + std::char_traits<char16_t>::length(c.text)));
        // Starts at a value that is neither 0 nor 1, so a call that failed to write the error
        // would be noticed on success too.
        int nError = -1;
        EXPECT_EQ(EWideString(c.text).ToInteger(c.radix, c.sign, &nError), c.value);
        EXPECT_EQ(nError, c.error);
    }
    EXPECT_EQ(EWideString(u"42").ToInteger(10, true), 42);
    // Radix 0 gives INT32_MIN, which "-2147483648" also yields as a valid value; the error output
    // is what tells the two apart.
    EXPECT_EQ(EWideString(u"42").ToInteger(0, true), INT32_MIN);
}

TEST(EStringTest, SetRealWritesFixedNotation) {
    struct Case {
        double value;
        const char* text;
    };
    // Up to nine decimals are written, trailing zeros are dropped and the point stays, so 2.0
    // becomes "2.". 0.9999999999 rounds up at the ninth decimal and carries into "1.". NaN,
    // infinities and magnitudes such as 1e20 come out as "0.0", with a minus sign kept for the
    // negative ones.
    const Case cases[] = {
        {0.1, "0.1"},
        {-3.0, "-3."},
        {1e20, "0.0"},
        {2.0, "2."},
        {1.5, "1.5"},
        {0.0, "0."},
        {123.456, "123.456"},
        {1e-10, "0."},
        {0.000000001, "0.000000001"},
        {0.9999999999, "1."},
        {-0.25, "-0.25"},
        {5000000001.0, "5000000001."},
        {9e9, "9000000000."},
        {std::numeric_limits<double>::quiet_NaN(), "0.0"},
        {std::numeric_limits<double>::infinity(), "0.0"},
        {-std::numeric_limits<double>::infinity(), "-0.0"},
        {-1e300, "-0.0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // A new string for each row matters: the length on entry sets the number of decimals, so
        // reusing one would change the later results.
        EString s;
        s.SetReal(c.value);
        EXPECT_EQ(Text(s), c.text);
        EXPECT_EQ(s.GetCapacity(), 32u);
    }
}

// The number of decimals is nine less the string's length on entry.
TEST(EStringTest, SetRealTakesItsDecimalsFromTheLengthOnEntry) {
    struct Case {
        const char* entry;
        double value;
        const char* text;
    };
    // "abc" leaves 9 - 3 = 6 decimals and "abcdefgh" leaves one. From nine characters on there are
    // none, and the count does not go below zero. Ties round away from zero: 2.25 gives "2.3" and
    // 2.5 gives "3.".
    const Case cases[] = {
        {"", 0.123456789, "0.123456789"},
        {"abc", 0.123456789, "0.123457"},  // six decimals, rounded
        {"abcdefgh", 2.25, "2.3"},         // one decimal
        {"abcdefgh", 0.04, "0."},          // below the last decimal
        {"abcdefghi", 2.5, "3."},          // none: rounded to the integer
        {"abcdefghijkl", 1.4, "1."},       // longer still: none
        {"abcdefghi", 1e15, "1000000000000000."},
        {"abc", -1.0625, "-1.0625"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.entry) + " " + c.text);
        EString s(c.entry);
        s.SetReal(c.value);
        EXPECT_EQ(Text(s), c.text);
    }
    // Again on the result: its length now counts.
    EString s;
    s.SetReal(0.5);  // "0.5", three characters
    s.SetReal(0.1234567);
    EXPECT_EQ(Text(s), "0.123457");
}

TEST(EStringTest, SetHexAndSetInteger) {
    EString s;
    s.SetHex(0x1234ABCDu);
    EXPECT_EQ(Text(s), "1234ABCD");
    // Only the low 32 bits are written, in eight upper-case digits padded with zeros; the high
    // half of the value is dropped.
    s.SetHex(0xFFFFFFFF00000001ull);
    EXPECT_EQ(Text(s), "00000001");
    EXPECT_EQ(s.GetCapacity(), 32u);

    struct Case {
        int64_t value;
        const char16_t* text;
    };
    const Case cases[] = {
        {0, u"0"},
        {9, u"9"},
        {10, u"10"},
        {-1, u"-1"},
        {1234567890123, u"1234567890123"},
        {INT64_MAX, u"9223372036854775807"},
        {INT64_MIN, u"-9223372036854775808"},
    };
    for (const Case& c : cases) {
        EWideString w;
        w.SetInteger(c.value);
        EXPECT_EQ(Text(w), c.text);
        EXPECT_EQ(w.GetCapacity(), 32u);
        EXPECT_EQ(Text(EWideString::ConstructFromInteger(c.value)), c.text);
    }
}

TEST(EStringTest, WideConstructorsFromValues) {
    EWideString ch = EWideString::ConstructFromChar(u'あ');
    EXPECT_EQ(Text(ch), u"あ");
    // Single characters use a fixed capacity of 15, not the 1 + 0 + 1 = 2 of the growth rule.
    // AssignChar does the same and replaces the larger buffer of a longer text.
    EXPECT_EQ(ch.GetCapacity(), 15u);
    EXPECT_EQ(Text(EWideString::ConstructFromHex(0xDEADBEEFCAFEull)), u"BEEFCAFE");
    EXPECT_EQ(Text(EWideString::ConstructFromReal(-2.5)), u"-2.5");

    EWideString w(u"long text");
    w.AssignChar(u'x');
    EXPECT_EQ(Text(w), u"x");
    EXPECT_EQ(w.GetCapacity(), 15u);
}

TEST(EStringTest, MiddleAndLeftClipToTheText) {
    const EString s("abcdef");
    struct Case {
        int start;
        int count;
        const char* text;
    };
    // A negative count means up to the end, and a count that is too large is cut at the end: start
    // 4 with count 10 gives "ef". A start that is negative or past the text gives an empty result
    // and is not moved into range.
    const Case cases[] = {
        {0, -1, "abcdef"}, {2, -1, "cdef"}, {2, 3, "cde"}, {4, 10, "ef"}, {6, -1, ""},
        {7, 2, ""},        {-1, 2, ""},     {3, 0, ""},    {5, 1, "f"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.start) + "," + std::to_string(c.count));
        EXPECT_EQ(Text(s.Middle(c.start, c.count)), c.text);
    }
    EXPECT_FALSE(s.Middle(6).HasBuffer());
    EXPECT_FALSE(EString().Middle(0).HasBuffer());

    EXPECT_EQ(Text(s.Left(3)), "abc");
    EXPECT_EQ(Text(s.Left(30)), "abcdef");
    EXPECT_EQ(Text(s.Left(0)), "");
    // In Left a negative count gives an empty string, while in Middle it means the rest of the
    // text.
    EXPECT_EQ(Text(s.Left(-2)), "");
    EXPECT_EQ(Text(EWideString(u"wide").Middle(1, 2)), u"id");
}

TEST(EStringTest, ConcatenateBothWays) {
    const EString a("left");
    EXPECT_EQ(Text(a.Concatenate(EString("+right"))), "left+right");
    EXPECT_EQ(Text(a.Concatenate("!")), "left!");
    EXPECT_EQ(Text(a.Concatenate(static_cast<const char*>(nullptr))), "left");
    EXPECT_EQ(Text(EString::ConcatenateText("pre-", a)), "pre-left");
    EXPECT_EQ(Text(EWideString::ConcatenateText(u"x", EWideString(u"y"))), u"xy");
    EXPECT_FALSE(EString().Concatenate(EString()).HasBuffer());
}

TEST(EStringTest, FindGetAtAndFindChar) {
    const EString decl("<?xml version=\"1.0\"?><a/>");
    EXPECT_EQ(decl.Find("?>"), 19);
    EXPECT_EQ(EString("no end").Find("?>"), -1);
    EXPECT_EQ(EString().Find("?>"), -1);
    // A match cut off by the end of the string does not count, so the search must not take the
    // terminator for part of the text.
    EXPECT_EQ(EString("?").Find("?>"), -1);

    const EString s("abc");
    EXPECT_EQ(s.GetAt(0), 'a');
    EXPECT_EQ(s.GetAt(2), 'c');
    // The index equal to the length, like a negative one, gives a zero character instead of
    // reading outside the text.
    EXPECT_EQ(s.GetAt(3), '\0');
    EXPECT_EQ(s.GetAt(-1), '\0');
    EXPECT_EQ(EString().GetAt(0), '\0');

    const EWideString w(u"a,b,c");
    EXPECT_EQ(w.FindChar(u','), 1);
    EXPECT_EQ(w.FindChar(u',', 2), 3);
    EXPECT_EQ(w.FindChar(u',', 4), -1);
    // Starting at the length (5) or at a negative index finds nothing; a negative start is not
    // treated as 0.
    EXPECT_EQ(w.FindChar(u',', 5), -1);
    EXPECT_EQ(w.FindChar(u',', -1), -1);
}

TEST(EStringTest, GetDirectoryPart) {
    struct Case {
        const char* path;
        const char* dir;
    };
    // The result runs up to and including the last separator, whichever of the two kinds comes
    // last; without a separator it is empty.
    const Case cases[] = {
        {"C:\\games\\data\\file.txt", "C:\\games\\data\\"},
        {"a/b/c", "a/b/"},
        {"mixed\\and/slash", "mixed\\and/"},
        {"file.txt", ""},
        {"", ""},
        {"\\", "\\"},
        // Narrow text is UTF-8: no byte of a multi-byte character is a
        // separator.
        {"表示\\ソフト\\名前.txt", "表示\\ソフト\\"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(Text(EString(c.path).GetDirectoryPart()), c.dir);
    }
}

TEST(EStringTest, AnsiConversionIsUTF8) {
    EWideString w("日本語 text");
    EXPECT_EQ(Text(w), u"日本語 text");
    // Capacity is based on the converted length, not on the source bytes: three characters, a
    // space and "text" make 8 units, though the UTF-8 text has 14 bytes.
    EXPECT_EQ(w.GetCapacity(), 8u + 4u + 1u);

    // The length argument counts units of the source, here bytes; each of these characters takes
    // three in UTF-8, so a length that falls inside one would split it.
    EWideString part("日本語", 3);  // the first character's bytes only
    EXPECT_EQ(Text(part), u"日");

    EString n(u"日本語 text");
    EXPECT_EQ(Text(n), "日本語 text");

    // Characters beyond the 16-bit range travel as four-byte sequences.
    EString emoji(u"\xD83D\xDE00");
    EXPECT_EQ(Text(emoji), "\xF0\x9F\x98\x80");
    EXPECT_EQ(Text(EWideString("\xF0\x9F\x98\x80")), u"\xD83D\xDE00");

    EWideString assigned;
    assigned.AssignAnsi(nullptr);
    // Assigning null through AssignAnsi or AssignWide leaves an empty string with a buffer of
    // capacity 1, whereas the constructors given null allocate nothing.
    EXPECT_TRUE(assigned.HasBuffer());
    EXPECT_EQ(assigned.GetCapacity(), 1u);
    assigned.AssignAnsi("ｱｲｳ");
    EXPECT_EQ(Text(assigned), u"ｱｲｳ");
    EXPECT_EQ(assigned.GetCapacity(), 3u + 1u + 1u);

    EString narrow("old");
    narrow.AssignWide(u"ä");
    EXPECT_EQ(Text(narrow), "\xC3\xA4");
    // One wide character becomes two bytes, and the growth figure counts bytes: 2 + 1 + 1 = 4.
    EXPECT_EQ(narrow.GetCapacity(), 4u);
    narrow.AssignWide(nullptr);
    EXPECT_EQ(Text(narrow), "");
    EXPECT_EQ(narrow.GetCapacity(), 1u);

    EXPECT_FALSE(EWideString(static_cast<const char*>(nullptr)).HasBuffer());
    EXPECT_FALSE(EString(static_cast<const char16_t*>(nullptr)).HasBuffer());
    EXPECT_EQ(Text(EWideString::ConstructFromAnsi("abc", -1)), u"abc");
    EXPECT_EQ(Text(EString::ConstructFromWide(u"abc", 2)), "ab");
}

TEST(EStringTest, StringsLiveOnTheGlobalHeap) {
    auto* s = new EString("on the heap");
    ASSERT_NE(s, nullptr);
    s->Append(" and grown");
    EXPECT_EQ(Text(*s), "on the heap and grown");
    // The implicit conversion to VSLObject keeps ownership with this one allocation; the string
    // must not be used or deleted through s after the delete below.
    VSLObject* o = s;
    delete o;  // through the root's virtual destructor
}
