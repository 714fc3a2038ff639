// "StringParser": its constants, the natives by purpose (cursor and mark,
// tokens, terms and expressions, lines, numbers, number lists, CSV lines,
// files), reading an attached String that changes, copies and assignment,
// the object operations, the this-checks, and the string-parsing group with
// the usage matcher reading real parsers.
#include "common/script/library/od_string_parser_class.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/script/od_class.h"
#include "common/script/od_code_stream.h"
#include "common/script/od_context.h"
#include "common/script/od_function.h"
#include "common/script/od_native_object.h"
#include "common/script/od_number.h"
#include "common/script/od_object.h"
#include "common/script/od_script.h"
#include "common/script/od_string.h"
#include "common/script/library/od_usage_matcher_class.h"
#include "common/script/od_virtual_machine.h"
#include "common/system/s_byte_buffer.h"
#include "common/system/s_parser_error.h"
#include "common/system/s_string.h"
#include "common/script/script_test_support.h"
#include "string_parsing_test_support.h"
#include "support/temp_directory.h"

namespace {

using namespace Ondrel;
using ScriptTest::Held;
using ScriptTest::PendingMessage;
using ScriptTest::Text;
using ScriptTest::Utf8;
using SSystem::SString;

// A machine with the string-parsing group (flag 0x02); out is the String
// the statements append to.
class StringParserClassTest : public ScriptTest::StringParsingMachineTest {
protected:
    // The base fixture gets the function that adds the string-parsing classes. FindClass then
    // looks up the class in the ready machine, so a failed registration shows up as a null
    // m_pClass.
    StringParserClassTest() : StringParsingMachineTest(&odAddStringParsingClasses, nullptr) {
        m_pClass = m_machine.FindClass(u"StringParser");
    }

    // A new parser object over the text.
    ODStringParser* NewParser(const char16_t* pwszText) {
        // The new object carries one reference that the caller owns. The tests pass the result
        // straight to Held, which drops that reference at the end of the scope.
        auto* pParser = new ODStringParser(m_pClass);
        pParser->SetText(m_pContext, SString(pwszText));
        return pParser;
    }

    // Null when the class was not registered, so tests that dereference it assert on it first.
    // NewParser hands it to the object, which makes it the class of the script value.
    ODClass* m_pClass = nullptr;
};

TEST_F(StringParserClassTest, GroupAddsBothClasses) {
    ASSERT_NE(m_pClass, nullptr);
    EXPECT_NE(m_machine.FindClass(u"UsageMatcher"), nullptr);
    // A second machine built with flag 0x01 alone must not know the parser, which shows that the
    // classes come from the group flag and not from the machine itself.
    ODVirtualMachine other;
    other.Initialize(0x01);
    EXPECT_EQ(other.FindClass(u"StringParser"), nullptr);
    // The usage matcher's registration installs the same group.
    auto pfnMine = odRegisterUsageMatcherClasses();
    EXPECT_EQ(ODVirtualMachine::GetClassGroup(ODVirtualMachine::groupStringParsing),
              &odAddStringParsingClasses);
    // The group table belongs to the ODVirtualMachine class and not to one machine, so a
    // registration outlives this test. The function that was registered before came back in
    // pfnMine and is put in place again here, so that later machines are built as before.
    ODVirtualMachine::RegisterClassGroup(ODVirtualMachine::groupStringParsing, pfnMine);
}

TEST_F(StringParserClassTest, ConstantsAreConst) {
    // The control constants are single bits and can be combined in one flags argument. The number
    // styles are a base plus 256: 264 is 256 + 8 and 272 is 256 + 16, so masking with
    // numberRadixMask (255) gives back 8 or 16. The real flag, 512, lies outside that mask.
    // numberDefault and numberInteger share the value 0.
    RunCases({
        {u"out += StringParser.tokenInvalid + \",\" + StringParser.tokenNormal + \",\" + "
         u"StringParser.tokenPunctuation + \",\" + StringParser.tokenSpecialMark;",
         "-1,0,1,2"},
        {u"out += StringParser.ctrlNoEscInQuote + \",\" + StringParser.ctrlNoEscInDQuote + "
         u"\",\" + StringParser.ctrlNoRadixPostfix + \",\" + StringParser.ctrlCStyleNumber + "
         u"\",\" + StringParser.ctrlEscCSVInDQuote;",
         "1,2,4,8,16"},
        {u"out += StringParser.numberInvalid + \",\" + StringParser.numberDefault + \",\" + "
         u"StringParser.numberInteger + \",\" + StringParser.numberRadix2 + \",\" + "
         u"StringParser.numberRadix8 + \",\" + StringParser.numberRadix10 + \",\" + "
         u"StringParser.numberRadix16;",
         "-1,0,0,2,8,10,16"},
        {u"out += StringParser.numberStyleOct + \",\" + StringParser.numberStyleHex + \",\" + "
         u"StringParser.numberRadixMask + \",\" + StringParser.numberFlagReal;",
         "264,272,255,512"},
    });
    // The assignment has to raise an error, and the run after it has to read 0 again. Checking
    // just the error would miss a write that took effect before the error was raised.
    EXPECT_NE(Run(u"StringParser.tokenNormal = 5;").find("|error: "), std::string::npos);
    EXPECT_EQ(Run(u"out += StringParser.tokenNormal;"), "0");
}

TEST_F(StringParserClassTest, EmptyParser) {
    // k[0] starts at 9 so that the -1 proves getToken writes the kind even when there is no token.
    // nextInteger gives 0 on empty text, the same as for a real zero, so a caller tells the two
    // apart with isNextNumber, which gives -1 here.
    RunCases({
        {u"StringParser p = new StringParser(\"\"); int[] k = new int[1]; k[0] = 9;"
         u"out += \"[\" + p.getToken(k) + \"]\" + k[0];",
         "[]-1"},
        {u"StringParser p = new StringParser(\"\"); out += p.currentCharacter() + \",\" + "
         u"p.isIndexOverflow() + \",\" + p.passSpace() + \",\" + p.nextInteger() + \",\" + "
         u"p.isNextNumber() + \",\" + p.getLength() + \",\" + p.passToken();",
         "0,true,false,0,-1,0,-1"},
    });
}

// Token kinds as seen here: 0 for words and numbers, 1 for operators, 2 for brackets, -1 for none.
// getToken skips leading spaces, while passToken stops after them. In the loop over "  if(x+=1) "
// the operator += is one token, and the space after the last bracket keeps isIndexOverflow false
// for one more round, which gives the closing empty token of kind -1.
TEST_F(StringParserClassTest, TokensAndTerms) {
    // In these cases the get forms step over the ending character and the pass forms stop on it:
    // getExpression(";") leaves "rest" to be read next, while passExpression(")") on "x y) z"
    // stays at index 3, on the bracket. The array element receives the unit that ended the text,
    // 59 for ';', or 0 when the text ran out. getStringTerm strips the outer quotes but keeps the
    // backslash of an escaped quote. With ctrlEscCSVInDQuote a doubled quote is content, so the
    // scan of ab""c"d stops at 5.
    RunCases({
        {u"StringParser p = new StringParser(\"a=b\"); out += p.passToken() + \",\" + "
         u"p.passToken() + \",\" + p.passToken() + \",\" + p.passToken();",
         "0,1,0,-1"},
        // A space is consumed alone with kind -1 by passToken.
        {u"StringParser p = new StringParser(\" x\"); out += p.passToken() + \",\" + "
         u"p.getIndex();",
         "-1,1"},
        {u"StringParser p = new StringParser(\"  if(x+=1) \"); int[] k = new int[1];"
         u"while (!p.isIndexOverflow()) { String t = p.getToken(k); out += t + \":\" + k[0] + "
         u"\" \"; }",
         "if:0 (:2 x:0 +=:1 1:0 ):2 :-1 "},
        // A quoted bracket does not close the group.
        {u"StringParser p = new StringParser(\"(x, \\\")\\\") z\"); out += p.getExpressionTerm() "
         u"+ \"|\" + p.getExpressionTerm();",
         "(x, \")\")|z"},
        {u"StringParser p = new StringParser(\"f(a, [b; c]) ; rest\"); char[] c = new char[1];"
         u"out += p.getExpression(\";\", 0, c) + \"|\" + c[0] + \"|\" + p.getString();",
         "f(a, [b; c]) |59|rest"},
        {u"StringParser p = new StringParser(\"a b\"); char[] c = new char[1]; c[0] = 1;"
         u"out += p.getExpression(\";\", 0, c) + \"|\" + c[0];",
         "a b|0"},
        {u"StringParser p = new StringParser(\"x y) z\"); p.passExpression(\")\"); "
         u"out += p.getIndex(); p.passExpressionTerm(); out += \",\" + p.getIndex();",
         "3,4"},
        {u"StringParser p = new StringParser(\"  'a\\\\'b' \\\"c d\\\" e\"); "
         u"out += p.getStringTerm() + \"|\" + p.getStringTerm() + \"|\" + p.getStringTerm();",
         "a\\'b|c d|e"},
        // Without escapes in single quotes, the backslash ends nothing.
        {u"StringParser p = new StringParser(\"'a\\\\'b'\"); out += "
         u"p.getStringTerm(StringParser.ctrlNoEscInQuote);",
         "a\\"},
        {u"StringParser p = new StringParser(\"ab]cd\"); char[] c = new char[1];"
         u"out += p.getEnclosedString(']', 0, c) + \"|\" + c[0] + \"|\" + p.getIndex();"
         u"out += \"|\" + p.getEnclosedString(']', 0, c) + \"|\" + c[0];",
         "ab|93|3|cd|0"},
        {u"StringParser p = new StringParser(\"ab\\\"\\\"c\\\"d\"); "
         u"p.passEnclosedString('\"', StringParser.ctrlEscCSVInDQuote); out += p.getIndex();",
         "5"},
        {u"StringParser p = new StringParser(\"  abc def\"); p.passSpace(); p.passString(); "
         u"out += p.getIndex() + \"|\" + p.getString() + \"|\" + p.getString() + \"|\";",
         "5|def||"},
    });
}

// seekIndex clamps instead of failing: on ten characters both -1 and 11 end at 10. seekString
// leaves the cursor on the start of the match, so the search from 0 finds "one" at 0 and the
// search from 1 finds the one at 8. A failed search and an empty search text both give false and
// do not move the cursor.
TEST_F(StringParserClassTest, CursorAndMark) {
    // subStringFromMark also moves the mark up to the cursor: with mark 2 and cursor 5 it gives
    // "234", and a second call gives nothing. A mark behind the cursor's right side, 6 against 2,
    // gives an empty text. releaseMark sets the mark to the current cursor, which is why
    // seekToMark returns to 8. The second argument of subString is a count, cut at the end of the
    // text, while subStringFrom runs from its index up to the cursor: 1 to 4 gives "123".
    RunCases({
        {u"StringParser p = new StringParser(\"0123456789\"); out += p.seekIndex(-1) + \",\" + "
         u"p.seekIndex(3) + \",\" + p.seekIndex(11) + \",\" + p.getIndex();",
         "10,3,10,10"},
        {u"StringParser p = new StringParser(\"0123456789\"); p.seekIndex(2); p.markIndex(); "
         u"p.seekIndex(5); out += p.subStringFromMark() + \"|\" + p.subStringFromMark() + \"|\";"
         u"p.seekIndex(7); p.seekToMark(); out += p.getIndex();",
         "234||5"},
        {u"StringParser p = new StringParser(\"0123456789\"); p.seekIndex(6); p.markIndex(); "
         u"p.seekIndex(2); out += \"[\" + p.subStringFromMark() + \"]\"; p.seekIndex(8); "
         u"p.releaseMark(); p.seekIndex(0); p.seekToMark(); out += p.getIndex();",
         "[]8"},
        {u"StringParser p = new StringParser(\"0123456789\"); p.seekIndex(4); "
         u"out += p.subString(2) + \"|\" + p.subString(2, 3) + \"|\" + p.subString(10) + \"|\" + "
         u"p.subString(8, 99) + \"|\" + p.subStringFrom(1) + \"|\" + p.subStringFrom(4) + \"|\" "
         u"+ p.subString(-1);",
         "23456789|234||89|123||"},
        {u"StringParser p = new StringParser(\"abc\"); p.seekIndex(1); out += p.offsetAt(1) + "
         u"\",\" + p.offsetAt(-1) + \",\" + p.offsetAt(-2) + \",\" + p.offsetAt(2) + \",\" + "
         u"p.getCharacter() + \",\" + p.getCharacter() + \",\" + p.getCharacter() + \",\" + "
         u"p.getIndex();",
         "99,97,0,0,98,99,0,3"},
        {u"StringParser p = new StringParser(\"one two one\"); out += p.seekString(\"one\") + "
         u"\",\" + p.getIndex(); p.seekIndex(1); out += \",\" + p.seekString(\"one\") + \",\" + "
         u"p.getIndex() + \",\" + p.seekString(\"xyz\") + \",\" + p.seekString(\"\") + \",\" + "
         u"p.getIndex();",
         "true,0,true,8,false,false,8"},
    });
}

TEST_F(StringParserClassTest, Lines) {
    // The line end is reported as a number: 13 for a lone CR, 10 for a lone LF, and for the pair
    // both units packed as 13 * 65536 + 10 = 851978. The value is 0 when the text ends without a
    // line end. getLine keeps the line end in its result, so "ab" comes back with length 4.
    // getLineNumberOf counts from 1 and stores the index where the line starts; -1 stands for the
    // end of the text, hence 2:4 again.
    RunCases({
        {u"StringParser p = new StringParser(\"ab\\r\\ncd\"); int[] c = new int[1]; "
         u"String a = p.getLine(c); out += a.length() + \":\" + c[0]; String b = p.getLine(c); "
         u"out += \"|\" + b + \":\" + c[0];",
         "4:851978|cd:0"},
        {u"StringParser p = new StringParser(\"a\\rb\\nc\\r\\nd\"); out += p.seekToNextLine() + "
         u"\",\" + p.seekToNextLine() + \",\" + p.seekToNextLine() + \",\" + p.seekToNextLine();",
         "13,10,851978,0"},
        {u"StringParser p = new StringParser(\"ab\\r\\ncd\"); int[] s = new int[1]; "
         u"out += p.getLineNumberOf(5, s) + \":\" + s[0] + \",\" + p.getLineNumberOf(1) + \",\" + "
         u"p.getLineNumberOf(-1, s) + \":\" + s[0];",
         "2:4,1,2:4"},
    });
}

TEST_F(StringParserClassTest, ComingTexts) {
    // These calls skip spaces before they compare, and they differ in what a miss leaves behind.
    // hasToComeChar and hasToComeString stay behind the spaces, at index 2, while hasToComeToken
    // goes back to where it began, at 0. A token has to match as a whole, so "nam" does not match
    // "name". On a hit hasToComeChar returns the matched unit, 61 for '=', and the cursor moves
    // past it. An empty search string does not match.
    RunCases({
        {u"StringParser p = new StringParser(\"  = x\"); out += p.hasToComeChar(\"+-\") + \",\" + "
         u"p.getIndex() + \",\" + p.hasToComeChar(\"+=\") + \",\" + p.getIndex();",
         "0,2,61,3"},
        {u"StringParser p = new StringParser(\"  BEGIN end\"); out += p.hasToComeString(\"begin\")"
         u" + \",\" + p.getIndex() + \",\" + p.hasToComeNoCaseString(\"begin\") + \",\" + "
         u"p.hasToComeString(\"end\") + \",\" + p.hasToComeString(\"\");",
         "false,2,true,true,false"},
        {u"StringParser p = new StringParser(\" name= 1\"); out += p.hasToComeToken(\"nam\") + "
         u"\",\" + p.getIndex() + \",\" + p.hasToComeToken(\"name\") + \",\" + p.getIndex() + "
         u"\",\" + p.hasToComeToken(\"=\");",
         "false,0,true,5,true"},
    });
}

// The classes are not those of the C library: '~' is punctuation but '?' is not, '_' is not
// punctuation either, and unit 0 is. Token splitting depends on such answers, so these edge units
// are pinned here.
TEST_F(StringParserClassTest, Characters) {
    RunCases({
        {u"out += StringParser.isCharacterSpace(' ') + \",\" + "
         u"StringParser.isCharacterSpace('a');",
         "true,false"},
        {u"out += StringParser.isPunctuation('?') + \",\" + StringParser.isPunctuation('~') + "
         u"\",\" + StringParser.isPunctuation('_') + \",\" + StringParser.isPunctuation(0);",
         "false,true,false,true"},
        {u"out += StringParser.isSpecialMark('(') + \",\" + StringParser.isSpecialMark('=');",
         "true,false"},
    });
    // Called without an argument, the natives see unit 0.
    struct Row {
        const char16_t* pwszName;
        const char* pszExpected;
    };
    const Row rows[] = {
        {u"isCharacterSpace", "true"},
        {u"isPunctuation", "true"},
        {u"isSpecialMark", "false"},
    };
    for (const Row& row : rows) {
        Held member(*m_pContext, m_pClass->GetMember(m_pContext, row.pwszName));
        auto* pFunction = vslDynamicCast<ODFunctionObject>(member.Get());
        ASSERT_NE(pFunction, nullptr) << Utf8(row.pwszName);
        ODFunctionPrototype* p = pFunction->GetPrototype(0);
        // The native is called directly with no object, no arguments and a count of 0. It must
        // look at the count before it reads the argument array, which is null here.
        Held result(*m_pContext, p->m_pfnNative(m_pContext, p->m_pUserData, nullptr, nullptr, 0));
        EXPECT_EQ(Text(result.Get()), row.pszExpected) << Utf8(row.pwszName);
    }
}

TEST_F(StringParserClassTest, Numbers) {
    struct Row {
        const char16_t* pwszText;
        int nFlags;
        int nExpected;
    };
    // Each row gives the text, the control flags and the expected kind. With flag 8 a prefix
    // counts: "0x1F" gives 256 + 16 and "017" gives 256 + 8, but "019" stays 0 because 9 is no
    // octal digit. Without flags a postfix letter sets the base, so "1Fh" gives 16, and flag 4
    // turns that off, which gives 0. "- 12" shows that a space may follow the sign, and "x1" is no
    // number.
    const Row rows[] = {
        {u"0x1F", 8, 272}, {u"017", 8, 264}, {u"019", 8, 0},   {u"1.5", 8, 512},
        {u"1Fh", 0, 16},   {u"1Fh", 4, 0},   {u"- 12", 0, 0},  {u"x1", 0, -1},
        {u"101b", 0, 2},   {u"17o", 0, 8},   {u"1e5", 8, 512}, {u"  9", 0, 0},
    };
    for (const Row& row : rows) {
        std::u16string text = u"StringParser p = new StringParser(\"";
        text += row.pwszText;
        // The flags are written into the script as one decimal digit, which holds for 0 to 9. The
        // index printed afterwards is expected to be 0 in all rows, because isNextNumber looks
        // ahead without moving the cursor, even over leading spaces.
        text += u"\"); out += p.isNextNumber(" + std::u16string(1, u'0' + row.nFlags % 10) +
                u") + \",\" + p.getIndex();";
        // A flag of 16 would be written as 6 and quietly test something else, so a row with two
        // digits is reported as a failure.
        if (row.nFlags >= 10) {
            ADD_FAILURE();
        }
        EXPECT_EQ(Run(text.c_str()), std::to_string(row.nExpected) + ",0") << Utf8(row.pwszText);
    }
    // The postfix letter is consumed together with its number: after "17o" is read as octal 15,
    // the next call finds the 3. In base 16 the fraction counts in sixteenths, so "1.8h" is 1 +
    // 8/16 = 1.5. Real numbers print with a trailing point when they are whole, as in "150.".
    RunCases({
        {u"StringParser p = new StringParser(\"0x1F -12 17o 3\"); "
         u"out += p.nextInteger(StringParser.numberStyleHex) + \",\" + p.nextInteger() + \",\" + "
         u"p.nextInteger(8) + \",\" + p.nextInteger(StringParser.numberRadix16);",
         "31,-12,15,3"},
        {u"StringParser p = new StringParser(\"1.5e2 -0.25 1.8h\"); out += p.nextRealNumber() + "
         u"\",\" + p.nextRealNumber() + \",\" + p.nextRealNumber(16);",
         "150.,-0.25,1.5"},
    });
}

// With a separator given, a number counts when the separator follows it or when it is the last one
// asked for. That is why "ff;1A ; 7 g" yields three numbers when three are wanted but two when
// four are wanted. Elements beyond the count are not written: a[1] keeps its 7 in the first case,
// although the cursor has already moved past the 2 to index 4.
TEST_F(StringParserClassTest, NumberLists) {
    // A count of zero or less returns 0 and leaves the cursor alone. A null array raises
    // NullPointerException, which a script can catch, and by then the cursor stands at 3, behind
    // "1 2". The last three cases check that the message names the method that was called.
    RunCases({
        // The number before a missing separator is consumed but not counted.
        {u"StringParser p = new StringParser(\"1,2 3\"); long[] a = new long[3]; a[1] = 7;"
         u"out += p.parseIntegerArray(a, 3, 0, \",\") + \"|\" + a[0] + \",\" + a[1] + \"|\" + "
         u"p.getIndex();",
         "1|1,7|4"},
        {u"StringParser p = new StringParser(\"1 2 3 x\"); long[] a = new long[3];"
         u"out += p.parseIntegerArray(a, 3) + \"|\" + a[0] + a[1] + a[2];",
         "3|123"},
        {u"StringParser p = new StringParser(\"0x10, 010, 9\"); long[] a = new long[3];"
         u"out += p.parseIntegerArray(a, 3, StringParser.ctrlCStyleNumber, \",\") + \"|\" + "
         u"a[0] + \",\" + a[1] + \",\" + a[2];",
         "3|16,8,9"},
        {u"StringParser p = new StringParser(\"ff;1A ; 7 g\"); long[] a = new long[4];"
         u"out += p.parseHexIntegerArray(a, 3, \";\") + \"|\" + a[0] + \",\" + a[1] + \",\" + "
         u"a[2];",
         "3|255,26,7"},
        // Asking for one more wants a separator after the third.
        {u"StringParser p = new StringParser(\"ff;1A ; 7 g\"); long[] a = new long[4];"
         u"out += p.parseHexIntegerArray(a, 4, \";\") + \"|\" + a[2];",
         "2|0"},
        {u"StringParser p = new StringParser(\"1.5 -2 3e1\"); double[] a = new double[3];"
         u"out += p.parseNumberArray(a, 3) + \"|\" + a[0] + \",\" + a[1] + \",\" + a[2];",
         "3|1.5,-2.,30."},
        {u"StringParser p = new StringParser(\"1 2\"); long[] a = new long[2];"
         u"out += p.parseIntegerArray(a, 0) + \",\" + p.parseIntegerArray(a, -5) + \",\" + "
         u"p.getIndex();",
         "0,0,0"},
        // A count from the script far above the text reserves only what
        // the text can hold.
        {u"StringParser p = new StringParser(\"4 5 6\"); long[] a = new long[3];"
         u"out += p.parseIntegerArray(a, 2000000000) + \"|\" + a[2];",
         "3|6"},
        // The missing array is found after the text was read.
        {u"StringParser p = new StringParser(\"1 2\"); try { p.parseIntegerArray(null, 2); } "
         u"catch (NullPointerException e) { out += \"npe|\" + p.getIndex(); }",
         "npe|3"},
        {u"StringParser p = new StringParser(\"1\"); p.parseIntegerArray(null, 2);",
         "|error: StringParser.parseIntegerArray 関数の引数が null です"},
        {u"StringParser p = new StringParser(\"1\"); p.parseHexIntegerArray(null, 2);",
         "|error: StringParser.parseHexIntegerArray 関数の引数が null です"},
        {u"StringParser p = new StringParser(\"1\"); p.parseNumberArray(null, 2);",
         "|error: StringParser.parseNumberArray 関数の引数が null です"},
    });
}

TEST_F(StringParserClassTest, CommaSeparatedValues) {
    // The result is 0 for a well-formed line and 1 for a quote left open or for text after a
    // closing quote; the open field is still stored. Inside quotes a comma is content and a
    // doubled quote stands for one, so the second field reads b,"c". An empty field between commas
    // is an empty String, while elements past the last field stay null. The line end is consumed
    // too, so the next read starts on "next".
    RunCases({
        {u"StringParser p = new StringParser(\"a,\\\"b,\\\"\\\"c\\\"\\\"\\\",,d\\r\\nnext\");"
         u"String[] f = new String[5]; out += p.parseCommaSeparatedValues(f) + \"|\" + f[0] + "
         u"\"|\" + f[1] + \"|\" + f[2].length() + \"|\" + f[3] + \"|\" + f[4] + \"|\" + "
         u"p.getString();",
         "0|a|b,\"c\"|0|d|null|next"},
        // A line that ends after a comma has no empty last field.
        {u"StringParser p = new StringParser(\"x,\"); String[] f = new String[2];"
         u"out += p.parseCommaSeparatedValues(f) + \"|\" + f[0] + \"|\" + f[1];",
         "0|x|null"},
        {u"StringParser p = new StringParser(\"\\\"open\"); String[] f = new String[1];"
         u"out += p.parseCommaSeparatedValues(f) + \"|\" + f[0];",
         "1|open"},
        {u"StringParser p = new StringParser(\"\\\"a\\\"b\"); String[] f = new String[1];"
         u"out += p.parseCommaSeparatedValues(f);",
         "1"},
        {u"StringParser p = new StringParser(\"a\"); p.parseCommaSeparatedValues(null);",
         "|error: StringParser.parseCommaSeparatedValues 関数の引数が null です"},
    });
}

TEST_F(StringParserClassTest, AttachedStringIsReadAsItIsNow) {
    // The cursor is an index and survives a change of the String: it stands at 3 after "abc", and
    // in the new text the next word read from there is "defghij". Constructing a parser from
    // another takes the text and the cursor but not the link to the String, so q still reads "two"
    // after s became "zzz". releaseString leaves an empty parser and does not touch the String.
    RunCases({
        {u"String s = \"abc def\"; StringParser p = new StringParser(\"x\"); p.attachString(s);"
         u"out += p.getString() + \",\" + p.getIndex(); s.setString(\"abcdefghij klm\");"
         u"out += \"|\" + p.getString() + \",\" + p.getIndex();",
         "abc,3|defghij,10"},
        // A shorter text pulls the cursor and the mark back to its end.
        {u"String s = \"0123456789\"; StringParser p = new StringParser(\"\"); p.attachString(s);"
         u"p.seekIndex(8); p.markIndex(); p.seekIndex(9); s.setString(\"ab\");"
         u"out += p.getIndex() + \",\" + p.isIndexOverflow(); p.seekToMark(); out += \",\" + "
         u"p.getIndex() + \",\" + p.getLength() + \",\" + p;",
         "2,true,2,2,ab"},
        // A copy of a parser that reads a String copies the text.
        {u"String s = \"one two\"; StringParser p = new StringParser(\"\"); p.attachString(s);"
         u"p.seekIndex(4); StringParser q = new StringParser(p); s.setString(\"zzz\");"
         u"out += \"\" + q + \",\" + q.getIndex() + \",\" + q.getString();",
         "one two,4,two"},
        {u"String s = \"a b\"; StringParser p = new StringParser(\"\"); p.attachString(s);"
         u"p.releaseString(); out += p.getLength() + \",\" + p.getIndex() + \",\" + s;",
         "0,0,a b"},
        {u"StringParser p = new StringParser(\"\"); p.attachString(null);",
         "|error: StringParser.attachString 関数の引数が null です"},
        {u"StringParser p = new StringParser(\"x\"); StringParser q = new StringParser(p); "
         u"out += q;",
         "x"},
    });
}

TEST_F(StringParserClassTest, ConstructorFromMissingParserRaises) {
    ASSERT_NE(m_pClass, nullptr);
    ODFunctionObject* pConstructor = m_pClass->m_pConstructor;
    ASSERT_NE(pConstructor, nullptr);
    // Prototype 1 is the constructor that takes another parser. It is called directly with a
    // String as its argument, and an argument of the wrong type is reported in the same way as a
    // null one.
    ODFunctionPrototype* pFromParser = pConstructor->GetPrototype(1);
    ASSERT_NE(pFromParser, nullptr);
    // The object under construction must be a real parser. Otherwise the check of this would raise
    // first and the check of the argument would not be reached.
    Held parser(*m_pContext, NewParser(u"x"));
    Held notParser(*m_pContext, m_pContext->NewString(SString(u"x")));
    ODObject* args[] = {notParser.Get()};
    Held result(*m_pContext, pFromParser->m_pfnNative(m_pContext, pFromParser->m_pUserData,
                                                      parser.Get(), args, 1));
    EXPECT_EQ(PendingMessage(*m_pContext), "StringParser 構築関数の引数が null です");
    EXPECT_EQ(Utf8(m_pContext->GetException()->m_pClass->GetName()), "NullPointerException");
    m_pContext->ClearException();
}

TEST_F(StringParserClassTest, DuplicateAndAssign) {
    ASSERT_NE(m_pClass, nullptr);
    // Duplicating an owned text copies it with the cursor; the mark is 0.
    Held owned(*m_pContext, NewParser(u"hello world"));
    auto* pOwned = static_cast<ODStringParser*>(owned.Get());
    pOwned->m_parser.SeekIndex(6);
    // Cursor and mark are both put at 6, so the copy's cursor of 6 and mark of 0 show that one is
    // carried over and the other is not.
    pOwned->m_parser.MarkIndex();
    Held copy(*m_pContext, pOwned->Duplicate(m_pContext));
    auto* pCopy = vslDynamicCast<ODStringParser>(copy.Get());
    ASSERT_NE(pCopy, nullptr);
    EXPECT_EQ(pCopy->m_pClass, m_pClass);
    EXPECT_EQ(Text(pCopy), "hello world");
    EXPECT_EQ(pCopy->m_parser.GetIndex(), 6u);
    EXPECT_EQ(pCopy->m_parser.GetMark(), 0u);
    EXPECT_EQ(pCopy->GetAttached(), nullptr);

    // Assigning a String attaches it; the duplicate reads the same String.
    Held text(*m_pContext, m_pContext->NewString(SString(u"abc")));
    // The counts below are compared with this value and not with a fixed number, because the
    // test's own holder has a reference as well.
    const int32_t nCount = text->GetRefCount();
    // Assign returns the parser itself with a reference for the caller, which Held takes over. The
    // parser adds one reference to the String it now reads, and its cursor goes from 6 back to 0.
    Held same(*m_pContext, pOwned->Assign(m_pContext, text.Get()));
    EXPECT_EQ(same.Get(), owned.Get());
    EXPECT_EQ(pOwned->GetAttached(), text.Get());
    EXPECT_EQ(text->GetRefCount(), nCount + 1);
    EXPECT_EQ(pOwned->m_parser.GetIndex(), 0u);
    pOwned->m_parser.SeekIndex(2);
    {
        // Unlike the copy constructor used from a script, Duplicate keeps the link to the String,
        // so the second parser takes its own reference to it. The inner block ends the copy's
        // life, and the count must then fall by one.
        Held attachedCopy(*m_pContext, pOwned->Duplicate(m_pContext));
        auto* pAttachedCopy = static_cast<ODStringParser*>(attachedCopy.Get());
        EXPECT_EQ(pAttachedCopy->GetAttached(), text.Get());
        EXPECT_EQ(text->GetRefCount(), nCount + 2);
        EXPECT_EQ(pAttachedCopy->GetParser().GetIndex(), 2u);
    }
    EXPECT_EQ(text->GetRefCount(), nCount + 1);

    // Any other value's text becomes the owned text; the String is let go.
    Held number(*m_pContext, m_pContext->NewInteger(42, ODInteger::widthS64));
    // The integer is converted to the text "42", which the parser then owns. The reference to the
    // String has to be given up at this point, or the String would live as long as the parser.
    Held again(*m_pContext, pOwned->Assign(m_pContext, number.Get()));
    EXPECT_EQ(pOwned->GetAttached(), nullptr);
    EXPECT_EQ(text->GetRefCount(), nCount);
    EXPECT_EQ(Text(pOwned), "42");
    // A value without text raises.
    Held none(*m_pContext, pOwned->Assign(m_pContext, nullptr));
    EXPECT_EQ(none.Get(), nullptr);
    EXPECT_EQ(PendingMessage(*m_pContext), "文字列へ変換できません");
    m_pContext->ClearException();
}

TEST_F(StringParserClassTest, ObjectOperations) {
    ASSERT_NE(m_pClass, nullptr);
    // The text contains a double quote so that the dump check below shows the text written between
    // quotes as it stands, without escaping.
    Held parser(*m_pContext, NewParser(u"a\"b"));
    auto* pParser = static_cast<ODStringParser*>(parser.Get());
    EXPECT_EQ(Utf8(pParser->GetTypeName()), "StringParser");
    // InstanceOfName returns the object itself when the name matches its class and null when it
    // does not. A parser is no String by name, although Equals compares it with a String by text.
    EXPECT_EQ(pParser->InstanceOfName(u"StringParser"), pParser);
    EXPECT_EQ(pParser->InstanceOfName(u"String"), nullptr);
    EXPECT_STREQ(pParser->GetRuntimeClass()->m_pszClassName, "Ondrel::ODStringParser");
    EXPECT_EQ(pParser->m_idType, ODObject::typeOther);
    EXPECT_TRUE(pParser->IsTrue());
    Held equal(*m_pContext, m_pContext->NewString(SString(u"a\"b")));
    Held other(*m_pContext, m_pContext->NewString(SString(u"a\"c")));
    EXPECT_TRUE(pParser->Equals(equal.Get()));
    EXPECT_FALSE(pParser->Equals(other.Get()));
    EXPECT_FALSE(pParser->Equals(nullptr));

    pParser->m_parser.SeekIndex(2);
    SSystem::SSmartBuffer out;
    pParser->Dump(&out, 0, u"");
    std::string bytes(static_cast<size_t>(out.GetLength()), '\0');
    // Writing the dump left the buffer's position at its end, so it has to go back to the start
    // before the bytes can be read.
    out.Seek(0, SSystem::SFILE_SEEK_BEGIN);
    out.Read(bytes.data(), static_cast<uint32_t>(bytes.size()));
    EXPECT_EQ(bytes, "\"a\"b\", index=2");

    Held text(*m_pContext, m_pContext->NewString(SString(u"xyz")));
    pParser->AttachString(m_pContext, static_cast<ODString*>(text.Get()));
    // Reset lets go of the attached String, whose count returns to 1, the test's own reference.
    // What remains is an empty parser, which counts as false and equals an empty String.
    pParser->Reset(m_pContext);
    EXPECT_EQ(pParser->GetAttached(), nullptr);
    EXPECT_EQ(pParser->m_parser.GetTextLength(), 0u);
    EXPECT_FALSE(pParser->IsTrue());
    EXPECT_EQ(Text(pParser), "");
    EXPECT_EQ(text->GetRefCount(), 1);
    Held empty(*m_pContext, m_pContext->NewString(SString(u"")));
    EXPECT_TRUE(pParser->Equals(empty.Get()));
}

TEST_F(StringParserClassTest, TextFiles) {
    qgx_test::TempDirectory folder;
    const std::filesystem::path path = folder.Path() / "lines.txt";
    {
        // Binary mode keeps the line feed as one byte on every platform, which the length check
        // relies on.
        std::ofstream file(path, std::ios::binary);
        file << "\xEF\xBB\xBF"
             << "first 1\nsecond";
    }
    const std::string quoted = "\"" + path.string() + "\"";
    const std::u16string script =
        u"StringParser p = new StringParser(\"old\"); out += p.loadTextFile(" +
        std::u16string(SString(quoted.c_str()).GetText()) +
        u"); out += \"|\" + p.getString() + \"|\" + p.getLine() + \"|\" + p.getLength();";
    const std::string result = Run(script.c_str());
    // The length is 14: "first 1" has 7 characters, the line feed 1 and "second" 6. The three
    // bytes of the byte order mark are therefore not part of the text. getString stops before the
    // space, so getLine returns the rest of the line with its line feed.
    EXPECT_EQ(result, "true|first| 1\n|14") << result;
    // A file that cannot be opened gives false instead of an exception, and the parser keeps the
    // text it had.
    RunCases({
        {u"StringParser p = new StringParser(\"old\"); out += p.loadTextFile(\"/no/such/file\") + "
         u"\"|\" + p;",
         "false|old"},
    });
}

// Stand-ins for the bound stream classes of the file group: plain classes
// whose instances are native objects over an engine file.
void AddStreamsAndStringParsing(ODVirtualMachine* pVM, ODClass* pClassClass) {
    pVM->RegisterClass(new ODClass(pClassClass, u"InputStream"));
    pVM->RegisterClass(new ODClass(pClassClass, u"RandomAccessFile"));
    odAddStringParsingClasses(pVM, pClassClass);
}

TEST(StringParserStreams, ReadTextFileReadsTheEngineFile) {
    // The class group and the parser access are set outside any machine. Both old values are kept
    // and put back at the end, and the group has to be replaced before Initialize, which builds
    // the classes from it.
    ODVirtualMachine::PFN_OD_CLASS_GROUP pfnOld = ODVirtualMachine::RegisterClassGroup(
        ODVirtualMachine::groupStringParsing, &AddStreamsAndStringParsing);
    PFN_OD_STRING_PARSER_ACCESS pfnOldAccess = odSetStringParserAccess(nullptr);
    {
        // The engine files outlive the machine whose objects refer to them.
        SSystem::SSmartBuffer file;
        const char bytes[] = "\xEF\xBB\xBFword 12";
        // One byte less than the array size leaves out the terminating zero, which would otherwise
        // become part of the text.
        file.Write(bytes, sizeof(bytes) - 1);
        file.Seek(0, SSystem::SFILE_SEEK_BEGIN);
        SSystem::SSmartBuffer utf16;
        // "ab" in UTF-16 with the low byte first and no byte order mark. Nothing in the bytes
        // names the encoding, so the script passes String.encodingUTF16.
        const uint8_t units[] = {'a', 0, 'b', 0};
        utf16.Write(units, sizeof(units));
        // Both buffers are rewound after writing, because reading begins at the current position
        // of the file.
        utf16.Seek(0, SSystem::SFILE_SEEK_BEGIN);
        ODVirtualMachine machine;
        machine.Initialize(0x02);
        ODContext* pContext = machine.GetMainContext();
        pContext->ReleaseObject(machine.SetMember(
            pContext, u"is", new ODNativeObject(&file, machine.FindClass(u"InputStream"))));
        pContext->ReleaseObject(machine.SetMember(
            pContext, u"raf", new ODNativeObject(&utf16, machine.FindClass(u"RandomAccessFile"))));
        struct Case {
            const char16_t* pwszText;
            const char* pszExpected;
        };
        const Case cases[] = {
            {u"p.readTextFile(is) + \"|\" + "
             u"p.getString() + \"|\" + p.nextInteger()",
             "true|word|12"},
            {u"p.readTextFile(raf, String.encodingUTF16) + \"|\" + p", "true|ab"},
            {u"p.readTextFile(null)", "error: StringParser.readTextFile の引数が null です"},
        };
        auto* pParser = new ODStringParser(machine.FindClass(u"StringParser"));
        // SetMember takes over the reference the object was created with. The extra one keeps
        // pParser valid for the direct SetText calls in the loop and is released after it.
        ODObject::AddRef(pParser);
        pContext->ReleaseObject(machine.SetMember(pContext, u"p", pParser));
        for (const Case& c : cases) {
            // Each case starts from the text "old", so a read that did nothing cannot pass on the
            // text left by the case before.
            pParser->SetText(pContext, SString(u"old"));
            Held result(*pContext, pContext->EvaluateText(c.pwszText, nullptr, nullptr));
            std::string text = Text(result.Get());
            if (pContext->GetException() != nullptr) {
                text = "error: " + PendingMessage(*pContext);
                // A null file raises a plain Exception here, not the NullPointerException that the
                // missing arrays raise.
                EXPECT_EQ(Utf8(pContext->GetException()->m_pClass->GetName()), "Exception");
                pContext->ClearException();
            }
            EXPECT_EQ(text, c.pszExpected) << Utf8(c.pwszText);
        }
        pContext->ReleaseObject(pParser);
    }
    // The block above has already destroyed the machine and the buffers, so no live machine
    // depends on the test's registration when the old one returns.
    ODVirtualMachine::RegisterClassGroup(ODVirtualMachine::groupStringParsing, pfnOld);
    odSetStringParserAccess(pfnOldAccess);
}

TEST_F(StringParserClassTest, ThisChecks) {
    ASSERT_NE(m_pClass, nullptr);
    const char16_t* const names[] = {
        u"attachString",
        u"releaseString",
        u"loadTextFile",
        u"getLength",
        u"getIndex",
        u"seekIndex",
        u"isIndexOverflow",
        u"seekString",
        u"markIndex",
        u"seekToMark",
        u"releaseMark",
        u"subString",
        u"subStringFromMark",
        u"subStringFrom",
        u"getLineNumberOf",
        u"currentCharacter",
        u"offsetAt",
        u"passSpace",
        u"seekToNextLine",
        u"passString",
        u"passEnclosedString",
        u"passToken",
        u"passExpressionTerm",
        u"passExpression",
        u"getCharacter",
        u"getLine",
        u"getString",
        u"getEnclosedString",
        u"getToken",
        u"getStringTerm",
        u"getExpressionTerm",
        u"getExpression",
        u"hasToComeChar",
        u"hasToComeString",
        u"hasToComeNoCaseString",
        u"hasToComeToken",
        u"isNextNumber",
        u"nextInteger",
        u"nextRealNumber",
        u"parseIntegerArray",
        u"parseHexIntegerArray",
        u"parseNumberArray",
        u"parseCommaSeparatedValues",
    };
    Held notParser(*m_pContext, m_pContext->NewString(SString(u"x")));
    // Each native is called with a String as this and with no arguments. The check of this
    // therefore has to come before any argument is read, and the message has to carry the method's
    // own name.
    for (const char16_t* pwszName : names) {
        ODObject* pMember = m_pClass->m_methods.Find(pwszName);
        auto* pFunction = vslDynamicCast<ODFunctionObject>(pMember);
        ASSERT_NE(pFunction, nullptr) << Utf8(pwszName);
        ODFunctionPrototype* p = pFunction->GetPrototype(0);
        Held result(*m_pContext,
                    p->m_pfnNative(m_pContext, p->m_pUserData, notParser.Get(), nullptr, 0));
        EXPECT_EQ(result.Get(), nullptr);
        EXPECT_EQ(PendingMessage(*m_pContext),
                  "StringParser." + Utf8(pwszName) + " 関数の this が StringParser ではありません");
        // The exception must be cleared in each round. A pending one is not replaced, as the end
        // of this test shows, so the next method would otherwise report the message of this one.
        m_pContext->ClearException();
        // Find hands out a reference that the caller has to release, unlike the members above that
        // are put in a Held.
        ODObject::Release(pMember);
    }
    ASSERT_NE(m_pClass->m_pConstructor, nullptr);
    // Both constructors, the one from text and the one from a parser, share one message, which has
    // no method name in it.
    for (uint32_t i = 0; i < 2; ++i) {
        ODFunctionPrototype* p = m_pClass->m_pConstructor->GetPrototype(i);
        ASSERT_NE(p, nullptr);
        Held result(*m_pContext,
                    p->m_pfnNative(m_pContext, p->m_pUserData, notParser.Get(), nullptr, 0));
        EXPECT_EQ(PendingMessage(*m_pContext),
                  "StringParser 構築関数の this が StringParser ではありません");
        m_pContext->ClearException();
    }
    // A pending exception is not replaced.
    m_pContext->ThrowError(u"first");
    ODObject* pMember = m_pClass->m_methods.Find(u"getIndex");
    auto* pFunction = vslDynamicCast<ODFunctionObject>(pMember);
    ASSERT_NE(pFunction, nullptr);
    ODFunctionPrototype* p = pFunction->GetPrototype(0);
    Held result(*m_pContext, p->m_pfnNative(m_pContext, nullptr, notParser.Get(), nullptr, 0));
    EXPECT_EQ(PendingMessage(*m_pContext), "first");
    m_pContext->ClearException();
    ODObject::Release(pMember);
}

TEST_F(StringParserClassTest, ConstMethodsAndStaticFunctions) {
    ASSERT_NE(m_pClass, nullptr);
    struct Row {
        const char16_t* pwszName;
        bool bConst;
    };
    const Row rows[] = {{u"getLength", true},  {u"getIndex", true},  {u"isIndexOverflow", true},
                        {u"seekIndex", false}, {u"getToken", false}, {u"subString", false}};
    for (const Row& row : rows) {
        ODObject* pMember = m_pClass->m_methods.Find(row.pwszName);
        auto* pFunction = vslDynamicCast<ODFunctionObject>(pMember);
        ASSERT_NE(pFunction, nullptr);
        // m_flags is a set of bits, so the const bit is masked out before it is compared.
        // getLength, getIndex and isIndexOverflow carry it; methods that move the cursor, such as
        // seekIndex and getToken, do not, and neither does subString.
        EXPECT_EQ((pFunction->GetPrototype(0)->m_flags & ODFunctionPrototype::flagConst) != 0,
                  row.bConst)
            << Utf8(row.pwszName);
        ODObject::Release(pMember);
    }
    // The character tests are static functions of the class.
    for (const char16_t* pwszName : {u"isCharacterSpace", u"isPunctuation", u"isSpecialMark"}) {
        // The method table holds what is called on a parser object, so a static function must be
        // absent there and still be found as a member of the class itself.
        EXPECT_EQ(m_pClass->m_methods.Find(pwszName), nullptr) << Utf8(pwszName);
        Held member(*m_pContext, m_pClass->GetMember(m_pContext, pwszName));
        EXPECT_NE(vslDynamicCast<ODFunctionObject>(member.Get()), nullptr) << Utf8(pwszName);
    }
}

TEST_F(StringParserClassTest, UsageMatcherReadsParsers) {
    // parseNext reads from the parser's cursor and moves it: "a (%t)" takes "a b", stores "b" and
    // stops at 3. find starts at the cursor too but leaves it in place, and its result is an index
    // into the whole text: from 2 in "a b c d" it reports 4, and the cursor is still 2.
    RunCases({
        {u"UsageMatcher m = new UsageMatcher(\"a (%t)\"); StringParser p = new StringParser(\"a b "
         u"c\"); String[] r = new String[1]; out += m.parseNext(p, r); out += \"|\" + r[0] + \"|\" "
         u"+ p.getIndex();",
         "null|b|3"},
        {u"UsageMatcher m = new UsageMatcher(\"c\"); StringParser p = new StringParser(\"a b c "
         u"d\"); p.seekIndex(2); out += m.find(p) + \"|\" + p.getIndex();",
         "4|2"},
        // A parser reading a String that changed is matched on the new text.
        {u"UsageMatcher m = new UsageMatcher(\"z\"); String s = \"a\"; StringParser p = new "
         u"StringParser(\"\"); p.attachString(s); s.setString(\"x y z\"); out += m.find(p);",
         "4"},
    });
}

}  // namespace
