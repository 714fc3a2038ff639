/*
 * Drives a text parser that keeps one cursor and one mark over UTF-16 text, either its own copy or
 * a borrowed buffer. Most checks read a piece, then compare both the result and where the cursor
 * stopped, so calls within a test depend on the ones before them. The pieces grow from single
 * units to tokens, quoted strings, nested expressions, numbers, arrays and CSV records. Loading is
 * tested with an in-memory stream and a replaceable file opener, whose previous value each test
 * that changes it puts back.
 */
#include "common/system/s_string_parser.h"

#include "common/system/s_file_interface.h"
#include "common/system/s_text_encoding.h"

#include <gtest/gtest.h>

#include "support/temp_directory.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace {

using SSystem::SString;
using SSystem::SStringParser;

std::u16string ParserU(const SString& str) {
    return std::u16string(str.GetText(), str.GetLength());
}

TEST(SStringParserTest, Identity) {
    SStringParser parser;
    EXPECT_STREQ(parser.GetClassName(), "SSystem::SStringParser");
    EXPECT_TRUE(parser.IsKindOf(&VSLObject::m_RuntimeClass));
    EXPECT_TRUE(parser.IsKindOf(&SStringParser::m_RuntimeClass));
    SStringParser* p = new SStringParser(u"x");
    VSLObject* pObject = p;
    EXPECT_EQ(vslDynamicCast<SStringParser>(pObject), p);
    // Deleting through the base pointer relies on VSLObject having a virtual destructor.
    delete pObject;
}

TEST(SStringParserTest, TextAndCursor) {
    SStringParser parser(u"hello");
    EXPECT_EQ(parser.GetTextLength(), 5u);
    EXPECT_EQ(parser.PeekChar(), u'h');
    EXPECT_EQ(parser.NextChar(), u'h');
    EXPECT_EQ(parser.GetIndex(), 1u);
    // A seek past the end is clamped to the length, 5. Reading there gives 0 and does not move the
    // cursor.
    EXPECT_EQ(parser.SeekIndex(100), 5u);
    EXPECT_EQ(parser.NextChar(), 0);
    EXPECT_EQ(parser.GetIndex(), 5u);
    parser.SeekIndex(0);
    // The search leaves the cursor at the start of the match, not after it. A failed, empty or
    // null search leaves it where it was.
    EXPECT_TRUE(parser.SeekText(u"ll"));
    EXPECT_EQ(parser.GetIndex(), 2u);
    EXPECT_FALSE(parser.SeekText(u"llox"));
    EXPECT_FALSE(parser.SeekText(u""));
    EXPECT_FALSE(parser.SeekText(nullptr));
    EXPECT_EQ(parser.GetIndex(), 2u);

    SString borrowed(u"abc def");
    SStringParser other;
    // Attaching borrows the buffer without copying it, as the equal pointers below show, so the
    // string must outlive the parser's use of it.
    other.AttachText(borrowed);
    EXPECT_EQ(other.GetTextBuffer(), borrowed.GetBuffer());
    EXPECT_EQ(ParserU(other.GetString()), u"abc");

    SStringParser range;
    // Range bounds count from the start of the other text, not from its cursor, and the end is
    // exclusive: 1 to 3 of "abc def" gives "bc". An end of -1 means the end of the text, and
    // bounds beyond it give an empty range.
    range.AttachRange(other, 4, -1);
    EXPECT_EQ(ParserU(range.GetTextPart(0)), u"def");
    range.AttachRange(other, 1, 3);
    EXPECT_EQ(ParserU(range.GetTextPart(0)), u"bc");
    range.AttachRange(other, 50, 60);
    EXPECT_EQ(range.GetTextLength(), 0u);
    // A length of -1 makes the parser measure the text up to its terminator, while a length of 2
    // takes just that many units.
    range.AttachBuffer(u"xyz", -1);
    EXPECT_EQ(range.GetTextLength(), 3u);
    range.AttachBuffer(u"xyz", 2);
    EXPECT_EQ(ParserU(range.GetTextPart(0, -1)), u"xy");
    range.Release();
    EXPECT_EQ(range.GetTextBuffer(), nullptr);
    EXPECT_EQ(range.NextChar(), 0);

    // CopyState takes its own copy of the other's text.
    SStringParser copy;
    other.SeekIndex(4);
    copy.CopyState(other);
    EXPECT_NE(copy.GetTextBuffer(), other.GetTextBuffer());
    EXPECT_EQ(copy.GetIndex(), 4u);
    EXPECT_EQ(copy.GetMark(), 0u);
    EXPECT_EQ(ParserU(copy.GetString()), u"def");
}

TEST(SStringParserTest, SetTextOwnsACopy) {
    SString borrowed(u"abc def");
    SStringParser parser;
    parser.AttachText(borrowed);
    parser.SeekIndex(4);
    parser.MarkIndex();
    // Replacing borrowed text must also reset the cursor and mark, which were both 4 and would
    // refer to the old text.
    parser.SetText(SString(u"xy z"));
    EXPECT_NE(parser.GetTextBuffer(), borrowed.GetBuffer());
    EXPECT_EQ(parser.GetIndex(), 0u);
    EXPECT_EQ(parser.GetMark(), 0u);
    EXPECT_EQ(ParserU(parser.GetTextPart(0)), u"xy z");
    parser.SetText(SString());
    EXPECT_EQ(parser.GetTextLength(), 0u);
    EXPECT_EQ(parser.NextChar(), 0);
}

TEST(SStringParserTest, MarksAndParts) {
    SStringParser parser(u"abcdef");
    parser.SeekIndex(2);
    parser.MarkIndex();
    parser.SeekIndex(5);
    // Takes units 2 up to but not including 5, then moves the mark to the cursor, so repeated
    // calls give consecutive pieces.
    EXPECT_EQ(ParserU(parser.SubStringFromMark()), u"cde");
    EXPECT_EQ(parser.GetMark(), 5u);
    EXPECT_EQ(ParserU(parser.SubStringFrom(1)), u"bcde");
    EXPECT_EQ(parser.SubStringFrom(5).GetLength(), 0u);
    parser.SeekIndex(1);
    parser.SeekToMark();
    EXPECT_EQ(parser.GetIndex(), 5u);
    // An end beyond the text is clamped, so 4 to 10 of six units gives the last two.
    EXPECT_EQ(ParserU(parser.GetTextPart(4, 10)), u"ef");
    EXPECT_EQ(parser.GetTextPart(6).GetLength(), 0u);
}

TEST(SStringParserTest, LineNumbers) {
    // The CRLF counts as one break, so the lines start at offsets 0, 3 and 5.
    SStringParser parser(u"a\r\nb\nc");
    uint32_t start = 99;
    EXPECT_EQ(parser.GetLineNumberOf(5, &start), 3u);
    EXPECT_EQ(start, 5u);
    EXPECT_EQ(parser.GetLineNumberOf(0, &start), 1u);
    EXPECT_EQ(start, 0u);
    // A CR whose LF lies at the bound counts alone.
    EXPECT_EQ(parser.GetLineNumberOf(2, &start), 2u);
    EXPECT_EQ(start, 2u);
    EXPECT_EQ(parser.GetLineNumberOf(100, &start), 3u);

    SString line;
    // The position goes in as an offset in the text and comes back as a column counted from 1.
    // Offset 4 lies on the line that starts at 3, which gives 4 - 3 + 1 = 2.
    uint32_t position = 4;
    EXPECT_EQ(parser.GetLineOf(line, position), 2u);
    EXPECT_EQ(ParserU(line), u"b\n");
    EXPECT_EQ(position, 2u);
    position = 6;
    EXPECT_EQ(parser.GetLineOf(line, position), 3u);
    EXPECT_EQ(ParserU(line), u"c");
    EXPECT_EQ(position, 2u);
}

TEST(SStringParserTest, LinesAndWords) {
    SStringParser parser(u"one two\r\nthree\rfour\nfive");
    uint32_t code = 0;
    // A line keeps its break, so the pieces joined together give back the text. The code names the
    // break found, and 0 means that the text ended without one.
    EXPECT_EQ(ParserU(parser.GetLine(&code)), u"one two\r\n");
    EXPECT_EQ(code, SStringParser::lineBreakCRLF);
    EXPECT_EQ(ParserU(parser.GetLine(&code)), u"three\r");
    EXPECT_EQ(code, SStringParser::lineBreakCR);
    EXPECT_EQ(ParserU(parser.GetLine(&code)), u"four\n");
    EXPECT_EQ(code, SStringParser::lineBreakLF);
    EXPECT_EQ(ParserU(parser.GetLine(&code)), u"five");
    EXPECT_EQ(code, 0u);

    SStringParser words(u"  alpha\tbeta  ");
    SString word;
    EXPECT_TRUE(words.ReadWord(word));
    EXPECT_EQ(ParserU(word), u"alpha");
    EXPECT_TRUE(words.ReadWord(word));
    EXPECT_EQ(ParserU(word), u"beta");
    // A failed read empties the word rather than leaving "beta" in it.
    EXPECT_FALSE(words.ReadWord(word));
    EXPECT_EQ(word.GetLength(), 0u);
    EXPECT_FALSE(words.PassSpace());
}

TEST(SStringParserTest, Tokens) {
    SStringParser parser(u"  foo_bar+=(x)");
    // The second value is the token kind: 0 for a word, 1 for an operator, 2 for a bracket and -1
    // at the end of the text. An underscore belongs to the word.
    const std::pair<std::u16string, int> expected[] = {{u"foo_bar", 0}, {u"+=", 1}, {u"(", 2},
                                                       {u"x", 0},       {u")", 2},  {u"", -1}};
    for (const auto& e : expected) {
        SString token;
        EXPECT_EQ(parser.ReadToken(token), e.second);
        EXPECT_EQ(ParserU(token), e.first);
    }
    SStringParser mixed(u"a<=b 1.5 \u65e5\u672c?@");
    std::vector<std::u16string> tokens;
    for (;;) {
        int kind = 0;
        SString token = mixed.GetToken(&kind);
        if (kind == -1) {
            break;
        }
        tokens.push_back(ParserU(token));
    }
    // Unlike += above, <= comes out as two tokens, and 1.5 as three, since tokens do not form
    // numbers. The run that begins with non-ASCII letters takes in the punctuation after it.
    const std::vector<std::u16string> want = {u"a", u"<", u"=", u"b",
                                              u"1", u".", u"5", u"\u65e5\u672c?@"};
    EXPECT_EQ(tokens, want);

    SStringParser accept(u"  if (x)");
    EXPECT_FALSE(accept.AcceptToken(u"else"));
    // A failed AcceptToken also gives back the spaces it passed, so another alternative can be
    // tried from the same place.
    EXPECT_EQ(accept.GetIndex(), 0u);
    EXPECT_TRUE(accept.AcceptToken(u"if"));
    // The result tells which unit of the set matched, or 0 if none did.
    EXPECT_EQ(accept.AcceptChar(u"[("), u'(');
    EXPECT_EQ(accept.AcceptChar(u")"), 0);
    EXPECT_TRUE(accept.HasToComeString(u"x"));
    // Only one bracket is left, so the longer text fails, and the bracket must still be there for
    // the next call.
    EXPECT_FALSE(accept.HasToComeString(u"))"));
    EXPECT_TRUE(accept.HasToComeNoCaseString(u")"));
    // Empty texts never match, so loops over them end.
    SStringParser empty(u"  x");
    EXPECT_FALSE(empty.HasToComeString(u""));
    EXPECT_FALSE(empty.HasToComeNoCaseString(nullptr));
    EXPECT_FALSE(empty.AcceptToken(u""));
    empty.SeekIndex(3);
    EXPECT_FALSE(empty.AcceptToken(u""));
    SStringParser words(u" BEGIN end");
    EXPECT_TRUE(words.HasToComeNoCaseString(u"begin"));
    EXPECT_FALSE(words.HasToComeString(u"END"));
    // The failed match has already passed the space at offset 6 and does not return to it, unlike
    // a failed AcceptToken.
    EXPECT_EQ(words.GetIndex(), 7u);
}

TEST(SStringParserTest, EnclosedStrings) {
    // The escaped quote does not end the string, and the backslash stays in the result because
    // escapes are not decoded. The closing quote is consumed. Without an opening quote, the next
    // call reads a plain word instead.
    SStringParser parser(u"'it\\'s' rest");
    SString term;
    EXPECT_EQ(parser.ReadStringTerm(term), 1);
    EXPECT_EQ(ParserU(term), u"it\\'s");
    EXPECT_EQ(ParserU(parser.GetTextPart(parser.GetIndex())), u" rest");
    EXPECT_EQ(parser.ReadStringTerm(term), 1);
    EXPECT_EQ(ParserU(term), u"rest");
    EXPECT_EQ(parser.ReadStringTerm(term), 0);

    struct Case {
        const char16_t* text;
        char16_t closer;
        uint32_t flags;
        const char16_t* content;
        char16_t closed;
    };
    // Escapes remain undecoded in the content. A backslash protects the closer only when that
    // closer is a quote and no flag turns this off, so it has no effect before a bracket. In CSV
    // mode a doubled quote is content. The last field is the closer found, or 0 when the text
    // ended first.
    const Case cases[] = {
        {u"ab\\\"c\"d", u'"', 0, u"ab\\\"c", u'"'},
        {u"ab\\\"c\"d", u'"', SStringParser::ctrlNoEscInDQuote, u"ab\\", u'"'},
        {u"a\"\"b\"c", u'"', SStringParser::ctrlEscCSVInDQuote, u"a\"\"b", u'"'},
        {u"a\\'b'", u'\'', SStringParser::ctrlNoEscInQuote, u"a\\", u'\''},
        {u"a\\)b)", u')', 0, u"a\\", u')'},
        {u"unclosed", u'"', 0, u"unclosed", 0},
        {u"ends\\", u'"', 0, u"ends\\", 0},
    };
    for (const Case& c : cases) {
        SStringParser p(c.text);
        // Starts at a value no case expects, so a 0 afterwards proves that the call wrote it.
        char16_t closed = 1;
        SString content = p.GetEnclosedString(c.closer, c.flags, &closed);
        EXPECT_EQ(ParserU(content), c.content);
        EXPECT_EQ(closed, c.closed);
    }
}

TEST(SStringParserTest, Expressions) {
    // The round bracket after b stands inside square brackets, so it closes nothing. The term ends
    // at the bracket that matches the first one.
    SStringParser parser(u"(a, [b)], c) d");
    parser.PassExpressionTerm();
    EXPECT_EQ(ParserU(parser.GetTextPart(parser.GetIndex())), u" d");

    SStringParser args(u" f(1, \"x,)\"), 'y' ; rest");
    char16_t closed = 0;
    // A separator counts only outside brackets and quotes, so both commas within the call are
    // content. The separator that ends the expression is consumed and reported. Leading space is
    // dropped but space before the separator stays, as the next result shows.
    EXPECT_EQ(ParserU(args.GetExpression(u",;", 0, &closed)), u"f(1, \"x,)\")");
    EXPECT_EQ(closed, u',');
    EXPECT_EQ(ParserU(args.GetExpression(u",;", 0, &closed)), u"'y' ");
    EXPECT_EQ(closed, u';');
    EXPECT_EQ(ParserU(args.GetExpressionTerm()), u"rest");
    SString term;
    EXPECT_FALSE(args.ReadExpressionTerm(term));

    // Unclosed brackets end with the text.
    SStringParser open(u"((a");
    EXPECT_EQ(ParserU(open.GetExpression(u")")), u"((a");
}

TEST(SStringParserTest, DeepNestingDoesNotExhaustTheStack) {
    // At this depth a call per bracket level could overflow the stack, so nesting must be tracked
    // without recursion. The term is 200000 + 1 + 200000 units long, and the tail stays unread.
    std::u16string text(200000, u'(');
    text += u"x";
    text += std::u16string(200000, u')');
    text += u" tail";
    SStringParser parser(text.c_str());
    parser.PassExpressionTerm();
    EXPECT_EQ(parser.GetIndex(), 400001u);
    std::u16string unclosed(300000, u'[');
    SStringParser open(unclosed.c_str());
    // No semicolon occurs and no bracket closes, so the scan can stop only at the end of the text.
    open.PassExpression(u";");
    EXPECT_TRUE(open.IsEnd());
}

TEST(SStringParserTest, CheckNumber) {
    struct Case {
        const char16_t* text;
        uint32_t flags;
        int code;
    };
    const uint32_t c = SStringParser::ctrlCStyleNumber;
    // The codes add up: a postfix gives its radix, a C prefix adds 256 to it, and a fraction adds
    // 512. So 0FFh gives 16, 0x1F gives 256 + 16 = 272 and 1.5h gives 512 + 16 = 528. Plain
    // decimal is 0 and no number is -1. In C style a leading 0 means octal unless a digit such as
    // 9 rules it out, and an exponent makes a real.
    const Case cases[] = {
        {u"0x1F", c, 272},  {u"017", c, 264},
        {u"019", c, 0},     {u"1.5", c, 512},
        {u"1e3", c, 512},   {u"0FFh", 0, 16},
        {u"17o", 0, 8},     {u"1.5", 0, 512},
        {u"1.5h", 0, 528},  {u"x", 0, -1},
        {u"101b", 0, 2},    {u"12t", 0, 10},
        {u" - 7", 0, 0},    {u"+", 0, -1},
        {u"", 0, -1},       {u"0FFh", SStringParser::ctrlNoRadixPostfix, 0},
        {u"1.2.3", 0, 512}, {u"42", 0, 0},
        {u"0", c, 264},     {u"1E5", 0, 0},
    };
    for (const Case& k : cases) {
        SStringParser parser(k.text);
        EXPECT_EQ(parser.CheckNumber(k.flags), k.code)
            << std::string(k.text, k.text + std::u16string(k.text).size());
        // The check only looks ahead, even past a sign and spaces, so the number can then be read
        // from the same place.
        EXPECT_EQ(parser.GetIndex(), 0u);
    }
}

TEST(SStringParserTest, ReadNumbers) {
    // The postfix is consumed with the digits, so the cursor stops at the space after the h.
    SStringParser hex(u"ffh next");
    EXPECT_EQ(hex.ReadInteger(16), 255);
    EXPECT_EQ(hex.PeekChar(), u' ');
    SStringParser neg(u"-  42");
    EXPECT_EQ(neg.ReadInteger(10), -42);
    SStringParser real(u"2.5e2");
    EXPECT_DOUBLE_EQ(real.ReadReal(0), 250.0);
    SStringParser chex(u"0x1F+");
    EXPECT_EQ(chex.ReadInteger(272), 31);
    EXPECT_EQ(chex.PeekChar(), u'+');
    SStringParser bin(u"101b");
    EXPECT_EQ(bin.ReadInteger(2), 5);
    EXPECT_TRUE(bin.IsEnd());
    SStringParser bad(u"zz");
    // Text that is no number reads as 0, yet the cursor moves by one unit, which lets a reading
    // loop make progress.
    EXPECT_EQ(bad.ReadInteger(10), 0);
    EXPECT_EQ(bad.GetIndex(), 1u);
    // The fraction is read in the given radix too: 8 / 16 = 0.5.
    SStringParser half(u"0.8h");
    EXPECT_DOUBLE_EQ(half.ReadReal(528), 0.5);
    EXPECT_TRUE(half.IsEnd());
    SStringParser negReal(u"-x");
    // The sign applies although no digits follow, giving negative zero. It compares equal to 0.0,
    // so only the sign bit shows it.
    EXPECT_TRUE(std::signbit(negReal.ReadReal(0)));

    SStringParser next(u" 0x10 017 3.25 junk");
    int code = 0;
    // Each call checks the number, reports the code and reads by it. The C style flag makes 017
    // octal, so it gives 8 + 7 = 15.
    EXPECT_EQ(next.NextIntegerOf(&code, SStringParser::ctrlCStyleNumber), 16);
    EXPECT_EQ(code, 272);
    EXPECT_EQ(next.NextIntegerOf(&code, SStringParser::ctrlCStyleNumber), 15);
    EXPECT_EQ(code, 264);
    EXPECT_DOUBLE_EQ(next.NextRealNumberOf(&code, 0), 3.25);
    EXPECT_EQ(code, 512);
    EXPECT_EQ(next.NextIntegerOf(&code, 0), 0);
    EXPECT_EQ(code, -1);
    // A number whose first digit is not a digit of its radix still moves the
    // cursor, so that a loop of checks and reads ends.
    SStringParser stuck(u"2b 9o");
    // The postfix b selects radix 2, in which the digit 2 is not valid. The value is 0 and only
    // that digit is passed.
    EXPECT_EQ(stuck.NextIntegerOf(&code, 0), 0);
    EXPECT_EQ(code, 2);
    EXPECT_EQ(stuck.GetIndex(), 1u);
    stuck.SeekIndex(3);
    EXPECT_DOUBLE_EQ(stuck.NextRealNumberOf(&code, 0), 0.0);
    EXPECT_EQ(code, 8);
    EXPECT_EQ(stuck.GetIndex(), 4u);
    SStringParser loop(u"2b2b2b 7");
    int loops = 0;
    // The count ends the test with a failure instead of a hang if a read ever stops moving the
    // cursor.
    while (loop.CheckNumber(0) != -1 && loops < 10) {
        loop.NextIntegerOf(&code, 0);
        ++loops;
    }
    EXPECT_LT(loops, 10);
    SStringParser wrap(u"99999999999999999999");
    // Overflow wraps modulo 2^64: the value less five times 2^64 leaves the expected number.
    EXPECT_EQ(wrap.ReadInteger(10), static_cast<int64_t>(7766279631452241919ULL));
    SStringParser bigExp(u"1e999999999999");
    EXPECT_TRUE(std::isinf(bigExp.ReadReal(0)));
}

// A "0x" prefix without digits after it reads 0 and leaves the cursor after
// the prefix: at the end of the text, never past it, and before a unit that
// is no hexadecimal digit.
TEST(SStringParserTest, HexPrefixWithoutDigits) {
    struct Case {
        const char16_t* text;
        bool real;
        uint32_t index;
    };
    // The index counts leading spaces as well as the prefix, so two spaces and 0X give 4. A real
    // also takes the point after the prefix, which gives 3.
    const Case cases[] = {
        {u"0x", false, 2},  {u"0x", true, 2},  {u"  0X", false, 4},
        {u"0xg", false, 2}, {u"0x.", true, 3},
    };
    for (const Case& k : cases) {
        SStringParser parser(k.text);
        if (k.real) {
            EXPECT_EQ(parser.ReadReal(SStringParser::numberStyleHex), 0.0);
        } else {
            EXPECT_EQ(parser.ReadInteger(SStringParser::numberStyleHex), 0);
        }
        EXPECT_EQ(parser.GetIndex(), k.index)
            << std::string(k.text, k.text + std::u16string(k.text).size());
        EXPECT_LE(parser.GetIndex(), parser.GetTextLength());
    }
    // The array reading that found it: a hexadecimal prefix at the end, read
    // as 0, with no separator after it.
    int64_t integers[4] = {};
    SStringParser tail(u" 0x");
    EXPECT_EQ(tail.ReadIntegerArray(integers, 3, SStringParser::ctrlCStyleNumber, u",;"), 0);
    EXPECT_EQ(tail.GetIndex(), 3u);
}

TEST(SStringParserTest, Arrays) {
    double reals[4] = {};
    SStringParser parser(u"1,2,3");
    // The text ends before the array is full, so the last value is stored in reals[2] but not
    // counted. With room for exactly three values, the next parser returns 3.
    EXPECT_EQ(parser.ReadRealArray(reals, 4, 0, u","), 2);
    EXPECT_EQ(reals[2], 3.0);
    SStringParser parser3(u"1,2,3");
    EXPECT_EQ(parser3.ReadRealArray(reals, 3, 0, u","), 3);
    int64_t integers[3] = {};
    SStringParser ints(u"10 0x20 030");
    // Without a separator set, white space alone divides the values. The C style flag makes 0x20
    // read as 32 and 030 as 24.
    EXPECT_EQ(ints.ReadIntegerArray(integers, 3, SStringParser::ctrlCStyleNumber), 3);
    EXPECT_EQ(integers[0], 10);
    EXPECT_EQ(integers[1], 32);
    EXPECT_EQ(integers[2], 24);
    SStringParser hexes(u"ff, a0 ,7 ;x");
    // Digits are hexadecimal without prefix or postfix, and spaces on either side of a comma are
    // passed.
    EXPECT_EQ(hexes.ReadHexArray(integers, 3, u","), 3);
    EXPECT_EQ(integers[0], 255);
    EXPECT_EQ(integers[1], 160);
    EXPECT_EQ(integers[2], 7);
    SStringParser stop(u"1 x");
    EXPECT_EQ(stop.ReadIntegerArray(integers, 3), 1);
}

// Copies the array into plain vectors, so a whole record can be compared at once.
std::vector<std::u16string> Fields(const SSystem::SStringArray& strings) {
    std::vector<std::u16string> fields;
    for (uint32_t i = 0; i < strings.GetLength(); ++i) {
        fields.push_back(ParserU(*strings.GetAt(i)));
    }
    return fields;
}

TEST(SStringParserTest, CommaSeparatedValues) {
    // The quoted field keeps its comma and turns each doubled quote into one, and the empty field
    // between two commas is kept. The line break ends the record and is consumed, so the next call
    // starts on the next line.
    SStringParser parser(u"a,\"b,\"\"c\"\"\",,d\r\nnext,line");
    SSystem::SStringArray fields;
    EXPECT_EQ(parser.ParseCommaSeparatedValues(fields), 0);
    EXPECT_EQ(Fields(fields), (std::vector<std::u16string>{u"a", u"b,\"c\"", u"", u"d"}));
    EXPECT_EQ(ParserU(parser.GetTextPart(parser.GetIndex())), u"next,line");
    EXPECT_EQ(parser.ParseCommaSeparatedValues(fields), 0);
    EXPECT_EQ(Fields(fields), (std::vector<std::u16string>{u"next", u"line"}));
    // At the end of the text the array is emptied and the result is still 0, so a loop over
    // records has to test for the end or for an empty array.
    EXPECT_EQ(parser.ParseCommaSeparatedValues(fields), 0);
    EXPECT_EQ(fields.GetLength(), 0u);

    struct Case {
        const char16_t* text;
        int irregular;
        std::vector<std::u16string> raw;
    };
    // This reader leaves the quotes in place. A comma at the very end adds no empty field, and a
    // lone line break gives no fields at all. The result is 1 when a quote is never closed or when
    // text follows a closing quote; that text is dropped, as "tail" shows.
    const Case cases[] = {
        {u"a,b,", 0, {u"a", u"b"}},
        {u",a", 0, {u"", u"a"}},
        {u"x,\"q\"", 0, {u"x", u"\"q\""}},
        {u"\"open", 1, {u"\"open"}},
        {u"\"q\"tail,z", 1, {u"\"q\"", u"z"}},
        {u"\n", 0, {}},
        {u"a,,b\r", 0, {u"a", u"", u"b"}},
    };
    for (const Case& c : cases) {
        SStringParser p(c.text);
        SSystem::SStringArray raw;
        EXPECT_EQ(p.ReadCSVFields(raw), c.irregular);
        EXPECT_EQ(Fields(raw), c.raw);
    }
    SStringParser open(u"\"ab");
    // The opening quote is removed even though its partner is missing, and the 1 still reports the
    // irregular record.
    EXPECT_EQ(open.ParseCommaSeparatedValues(fields), 1);
    EXPECT_EQ(Fields(fields), (std::vector<std::u16string>{u"ab"}));
    SStringParser lone(u"\"");
    EXPECT_EQ(lone.ParseCommaSeparatedValues(fields), 1);
    EXPECT_EQ(Fields(fields), (std::vector<std::u16string>{u""}));
}

// A file over bytes in memory that gives at most a few bytes per read.
class ChunkFile : public SSystem::SFileInterface {
public:
    explicit ChunkFile(std::string bytes) : m_bytes(std::move(bytes)) {}
    uint32_t Read(void* p, uint32_t n) override {
        // The smallest of the request, 5 and the bytes left. Short reads force a loader to keep
        // reading until it gets 0 at the end. The subtraction is unsigned, so the position must
        // not exceed the size.
        uint32_t k = static_cast<uint32_t>(std::min<size_t>({n, 5, m_bytes.size() - m_nPos}));
        std::memcpy(p, m_bytes.data() + m_nPos, k);
        m_nPos += k;
        return k;
    }
    uint32_t Write(const void*, uint32_t) override { return 0; }
    SSystem::SFileInterface* Duplicate() override { return nullptr; }
    bool IsSeekable() override { return true; }
    uint64_t GetLength() override { return m_bytes.size(); }
    // Takes the offset from the start whatever origin is passed, which is enough for going back to
    // 0.
    uint64_t Seek(int64_t nOffset, int32_t) override {
        return m_nPos = static_cast<size_t>(nOffset);
    }
    uint64_t GetPosition() override { return m_nPos; }
    int SetEndOfFile() override { return 1; }

private:
    std::string m_bytes;
    size_t m_nPos = 0;
};

// The opener is installed as a plain function pointer and can hold no state, so the test passes
// the bytes in and reads the path back through these globals.
std::string g_fileBytes;
std::u16string g_openedPath;

SSystem::SFileInterface* OpenTestFile(const char16_t* path, uint32_t mode) {
    g_openedPath = path;
    EXPECT_EQ(mode, SSystem::SFILE_OPEN_READ | SSystem::SFILE_OPEN_SHARE_READ);
    // One name plays the part of a file that cannot be opened.
    if (std::u16string(path) == u"missing.txt") {
        return nullptr;
    }
    return new ChunkFile(g_fileBytes);
}

TEST(SStringParserTest, LoadStreamAndFile) {
    SStringParser parser;
    ChunkFile bom("\xef\xbb\xbfhello");
    bom.Seek(0, 0);
    // An encoding of -1 leaves the choice to detection. The three mark bytes select UTF-8 and do
    // not become part of the text.
    EXPECT_EQ(parser.LoadStream(&bom, -1), 0);
    EXPECT_EQ(ParserU(parser.GetTextPart(0)), u"hello");
    EXPECT_EQ(parser.GetIndex(), 0u);

    std::string big(100000, 'x');
    // The last byte differs from the rest, so the check below shows that the final short read
    // landed in the right place.
    big[99999] = 'y';
    ChunkFile bigFile(big);
    parser.LoadStream(&bigFile, SSystem::encodingUTF8);
    EXPECT_EQ(parser.GetTextLength(), 100000u);
    EXPECT_EQ(parser.GetTextBuffer()[99999], u'y');

    // The explicit length is needed because the bytes contain zeros, at which a plain literal
    // would end. FF FE marks little-endian UTF-16.
    ChunkFile utf16(
        std::string("\xff\xfe"
                    "a\0b\0",
                    6));
    parser.LoadStream(&utf16, -1);
    EXPECT_EQ(ParserU(parser.GetTextPart(0)), u"ab");

    // Shift-JIS bytes are detected as Shift-JIS.
    ChunkFile shiftJIS("\x8c\xe1\x94\x79\x82\xcd\x94\x4c\x82\xc5\x82\xa0\x82\xe9");
    parser.LoadStream(&shiftJIS, -1);
    EXPECT_EQ(ParserU(parser.GetTextPart(0)), u"\u543e\u8f29\u306f\u732b\u3067\u3042\u308b");

    ChunkFile empty("");
    parser.LoadStream(&empty, -1);
    EXPECT_EQ(parser.GetTextLength(), 0u);
    // An empty stream still leaves a buffer, unlike Release, after which the pointer is null.
    EXPECT_NE(parser.GetTextBuffer(), nullptr);

    // The opener is shared by the whole process, so the previous one is kept and put back at the
    // end.
    SSystem::PFN_SFILE_DEFAULT_OPEN previous = SSystem::SetDefaultFileOpen(&OpenTestFile);
    g_fileBytes = "line one\nline two";
    EXPECT_EQ(parser.LoadFile(u"dir/text.txt"), 0);
    EXPECT_EQ(std::u16string(parser.GetFileName()), u"dir/text.txt");
    EXPECT_EQ(ParserU(parser.GetLine()), u"line one\n");
    EXPECT_EQ(parser.LoadFile(u"missing.txt"), 1);
    // A failed load keeps the name of the file loaded before.
    EXPECT_EQ(std::u16string(parser.GetFileName()), u"dir/text.txt");
    EXPECT_EQ(parser.LoadFile(nullptr), 1);
    SSystem::SetDefaultFileOpen(previous);
}

TEST(SStringParserTest, LoadFileWithoutAnInstalledOpener) {
    qgx_test::TempDirectory dir;
    {
        // The inner block closes the stream, so the bytes are written out before the parser opens
        // the file.
        std::ofstream out(dir / "plain.txt", std::ios::binary);
        out << "first\nsecond";
    }
    // With no opener installed, LoadFile must still reach the real file system by itself.
    SSystem::PFN_SFILE_DEFAULT_OPEN previous = SSystem::SetDefaultFileOpen(nullptr);
    SSystem::SString path((dir / "plain.txt").c_str());
    SStringParser parser;
    EXPECT_EQ(parser.LoadFile(path.GetData()), 0);
    EXPECT_EQ(ParserU(parser.GetLine()), u"first\n");
    SSystem::SString missing((dir / "missing.txt").c_str());
    EXPECT_EQ(parser.LoadFile(missing.GetData()), 1);
    SSystem::SetDefaultFileOpen(previous);
}

}  // namespace

TEST(SStringParserTest, SkipToChar) {
    // The slashes lie at offsets 6 and 14, with a line break between them that the search crosses.
    SSystem::SStringParser parser(u"1 2 3 /\r\n4 5 6/");
    EXPECT_TRUE(parser.SkipToChar(u'/'));
    EXPECT_EQ(parser.GetIndex(), 6u);
    EXPECT_TRUE(parser.SkipToChar(u'/'));  // already on one: stays
    EXPECT_EQ(parser.GetIndex(), 6u);
    // Steps off the slash, since a search that starts on a match would stay there.
    parser.NextChar();
    EXPECT_TRUE(parser.SkipToChar(u'/'));
    EXPECT_EQ(parser.GetIndex(), 14u);
    parser.NextChar();
    EXPECT_FALSE(parser.SkipToChar(u'/'));  // none left: the end
    EXPECT_TRUE(parser.IsEnd());
    SSystem::SStringParser empty;
    // A parser that was never given text reports no match.
    EXPECT_FALSE(empty.SkipToChar(u'x'));
}
