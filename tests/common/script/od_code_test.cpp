// Source tokens: the keyword and operator tables, the token reader and the
// number, string and character literals.
#include "common/script/od_code.h"

#include <gtest/gtest.h>

#include <string>

#include "common/script/od_number.h"
#include "common/script/od_script.h"
#include "common/script/od_string.h"
#include "platform/core/address_sanitizer.h"
#include "script_parse_support.h"
#include "script_test_support.h"

namespace {

using namespace Ondrel;
using ScriptTest::CollectingSink;
using ScriptTest::ParseMachine;
using ScriptTest::TokenText;

// A text parsed with the stand-in context.
struct Parsed {
    // The options are set before the parse because they decide the class of the literals while the
    // text is read; setting them afterwards would not change the tree.
    explicit Parsed(const char16_t* pwszText, uint32_t nOptions = 0) {
        context.SetOptions(nOptions);
        script.ParseText(&context, pwszText, &sink);
    }
    std::string Tokens() { return TokenText(&script); }
    // Gives null both when there is no token at i and when the token isn't a literal. No reference
    // is taken, so the value is to be used only while this Parsed lives.
    ODObject* LiteralAt(uint32_t i) {
        ODCode* pCode = script.GetAt(i);
        return pCode != nullptr && pCode->m_type == ODCode::codeLiteral
                   ? static_cast<ODCodeLiteral*>(pCode)->m_pValue
                   : nullptr;
    }
    // The machine is declared first because the context reference below is initialized from it.
    // Members are destroyed in reverse order, so the script goes before the machine whose context
    // parsed it.
    ParseMachine machine;
    ODContext& context = machine.Context();
    CollectingSink sink;
    ODScript script;
};

// Keywords and operators are numbered separately, each from 0, and -1 means not found. The whole
// text must match, in the same case: "Int" is no keyword, and "+-" is no operator although it
// starts with one.
TEST(ODCodeTables, KeywordAndOperatorIds) {
    struct Case {
        const char16_t* text;
        int32_t keyword;
        int32_t op;
    } cases[] = {
        {u"import", 0, -1}, {u"extern", 41, -1}, {u"int", 35, -1},        {u"void", 30, -1},
        {u"Int", -1, -1},   {u"+", -1, 0},       {u"->", -1, 46},         {u"<", -1, 17},
        {u".*", -1, 39},    {u">>>=", -1, 34},   {u"instanceof", -1, 40}, {u"new", -1, 41},
        {u"?", -1, 42},     {u";", -1, 45},      {u"+-", -1, -1},         {u"", -1, -1},
    };
    for (const Case& c : cases) {
        uint32_t n = SSystem::vslTextLength(c.text);
        EXPECT_EQ(odFindKeyword(c.text, n), c.keyword) << n;
        EXPECT_EQ(odFindOperator(c.text, n), c.op) << n;
    }
    // One table of 89 texts: the operators follow the keywords.
    EXPECT_EQ(std::u16string(g_odTokenTexts[42]), u"+");
    // The index is 42 plus the operator's id, so "->" with id 46 is at 88, the last of the table.
    EXPECT_EQ(std::u16string(g_odTokenTexts[88]), u"->");
}

// Samples operators with different forms. Add has a binary precedence of 13 and a prefix one of
// 15, while increment has no binary one but 15 as prefix and 16 as postfix.
TEST(ODCodeTables, OperatorProperties) {
    struct Case {
        int32_t id;
        ODOperatorProperty property;
    } cases[] = {
        {operatorAdd, {0x03, 13, 15, 0}},      {operatorIncrement, {0x06, 0, 15, 16}},
        {operatorLogicalAnd, {0x09, 6, 0, 0}}, {operatorAssign, {0x11, 3, 0, 0}},
        {operatorScope, {0x09, 19, 0, 0}},     {operatorMemberPointer, {0x01, 17, 0, 0}},
        {operatorComma, {0x01, 1, 0, 0}},      {operatorSemicolon, {0x04, 0, 0, 0}},
        {operatorArrow, {0x01, 0, 0, 0}},      {operatorBitOr, {0x01, 10, 0, 0}},
    };
    for (const Case& c : cases) {
        const ODOperatorProperty& p = g_odOperatorProperties[c.id];
        EXPECT_EQ(p.m_flags, c.property.m_flags) << c.id;
        EXPECT_EQ(p.m_binaryPrecedence, c.property.m_binaryPrecedence) << c.id;
        EXPECT_EQ(p.m_prefixPrecedence, c.property.m_prefixPrecedence) << c.id;
        EXPECT_EQ(p.m_postfixPrecedence, c.property.m_postfixPrecedence) << c.id;
    }
}

// The longest operator wins: ">>>=1" takes four characters and ">>>1" three. In this table kind 0
// is a word, 1 an operator that isn't one of the single characters <, >, ( and ;, which give 2,
// and -1 means nothing was read. A '?' inside a word belongs to it, so "a?b c" reads three
// characters.
TEST(ODSourceParser, ReadOperatorKindsAndLengths) {
    struct Case {
        const char16_t* text;
        int kind;
        uint32_t length;
    } cases[] = {
        {u"", -1, 0},
        {u" x", -1, 1},
        {u"<<=b", 1, 3},
        {u"<<b", 1, 2},
        {u"<=b", 1, 2},
        {u"< b", 2, 1},
        {u">>>=1", 1, 4},
        {u">>>1", 1, 3},
        {u">>=1", 1, 3},
        {u">>1", 1, 2},
        {u">=1", 1, 2},
        {u"> 1", 2, 1},
        {u".*q", 1, 2},
        {u".q", 1, 1},
        {u"->b", 1, 2},
        {u"-b", 1, 1},
        {u"+=1", 1, 2},
        {u"!==x", 1, 3},
        {u"+(", 1, 1},
        {u"(a", 2, 1},
        {u";;", 2, 1},
        {u"a+b", 0, 1},
        {u"a?b c", 0, 3},
        {u"@x_1 y", 0, 4},
        {u"\u3042\u3044.", 0, 2},
        {u"<", 2, 1},
        {u"-", 1, 1},
    };
    for (const Case& c : cases) {
        ODSourceParser parser(c.text);
        EXPECT_EQ(parser.ReadOperator(), c.kind) << ScriptTest::Utf8(c.text);
        // The index is checked after the read, as it tells how much was consumed. A leading space
        // is skipped even though the result is -1, hence length 1 for " x".
        EXPECT_EQ(parser.GetIndex(), c.length) << ScriptTest::Utf8(c.text);
    }
}

// In the expected text, op:, kw: and lit: mark operators, keywords and literals, and a bare token
// is a word. Spaces matter: "a?b" stays one word while "a ? b : c" is split, and "+-" stays a
// single unknown token instead of becoming two operators.
TEST(ODCodeTokens, OperatorsAndWords) {
    struct Case {
        const char16_t* text;
        const char* tokens;
    } cases[] = {
        {u"a<<=b", "a op:<<= b"},
        {u"x>>>y", "x op:>>> y"},
        {u"x >>>= 2", "x op:>>>= lit:2"},
        {u"a < b", "a op:< b"},
        {u"a->b", "a op:-> b"},
        {u"p.*q", "p op:.* q"},
        {u"a?b", "a?b"},
        {u"a ? b : c", "a op:? b op:: c"},
        {u"+-", "+-"},
        {u"x = -1;", "x op:= op:- lit:1 op:;"},
        {u"10f", "lit:10 f"},
        {u"if (a) return;", "kw:if (a) kw:return op:;"},
        {u"a # b", "a # b"},
        {u"...", "..."},
        {u"f(a, b[1]) { }", "f (a op:, b [lit:1]) {}"},
    };
    for (const Case& c : cases) {
        Parsed parsed(c.text);
        EXPECT_EQ(parsed.Tokens(), c.tokens) << ScriptTest::Utf8(c.text);
        // Odd tokens such as "..." and "#" are kept in the tree without a message at this stage.
        EXPECT_TRUE(parsed.sink.m_messages.empty()) << ScriptTest::Utf8(c.text);
    }
    Parsed less(u"a < b");
    ASSERT_EQ(less.script.GetCount(), 3u);
    EXPECT_EQ(static_cast<ODCodeOperator*>(less.script.GetAt(1))->m_idOperator, 17);
    // An operator's position is its first character, here index 2, unlike a literal's, which is
    // the end of its text.
    EXPECT_EQ(less.script.GetAt(1)->m_iSource, 2);
}

// A leading 0 means octal, so 012 is 1 * 8 + 2 = 10 and 0777 is 448 + 56 + 7 = 511, yet 08 is
// accepted and gives 8. An exponent sign without digits, as in 1e, still makes the value a Number.
TEST(ODCodeTokens, NumberLiterals) {
    struct Case {
        const char16_t* text;
        int32_t type;
        double value;
    } cases[] = {
        {u"1.5e3", ODObject::typeNumber, 1500.0}, {u"012", ODObject::typeInteger, 10.0},
        {u"08", ODObject::typeInteger, 8.0},      {u"0x1F", ODObject::typeInteger, 31.0},
        {u"1e", ODObject::typeNumber, 1.0},       {u"0", ODObject::typeInteger, 0.0},
        {u"2.5", ODObject::typeNumber, 2.5},      {u"1e-2", ODObject::typeNumber, 0.01},
        {u"0XfF", ODObject::typeInteger, 255.0},  {u"0777", ODObject::typeInteger, 511.0},
    };
    for (const Case& c : cases) {
        Parsed parsed(c.text);
        ODObject* pValue = parsed.LiteralAt(0);
        ASSERT_NE(pValue, nullptr) << ScriptTest::Utf8(c.text);
        EXPECT_EQ(pValue->m_idType, c.type) << ScriptTest::Utf8(c.text);
        double rValue = 0;
        EXPECT_TRUE(pValue->GetDouble(rValue));
        EXPECT_DOUBLE_EQ(rValue, c.value) << ScriptTest::Utf8(c.text);
        // Literal positions are just after the literal.
        EXPECT_EQ(parsed.script.GetAt(0)->m_iSource,
                  static_cast<int32_t>(SSystem::vslTextLength(c.text)));
    }
    // Integers wrap modulo 2^64, and the parse context's option bit 0 makes
    // them Numbers.
    Parsed wrapped(u"18446744073709551617");
    int64_t nValue = 0;
    EXPECT_TRUE(wrapped.LiteralAt(0)->GetInteger(nValue));
    // The text is 2^64 + 1, so 1 is left after wrapping.
    EXPECT_EQ(nValue, 1);
    // Without the option the same digit would give an Integer, as the table above shows for whole
    // numbers.
    Parsed asNumber(u"7", ODContext::optionIntegersAsNumbers);
    EXPECT_EQ(asNumber.LiteralAt(0)->m_idType, ODObject::typeNumber);
}

// A hex escape takes up all four digits of \x41BC and gives one character, and \101 is octal for
// 65, 'A'. An unknown escape such as \q keeps its backslash, and \x without digits gives a
// character of value 0.
TEST(ODCodeTokens, StringEscapes) {
    struct Case {
        const char16_t* text;
        std::u16string value;
    } cases[] = {
        {u"\"\\x41\"", u"A"},
        {u"\"\\101\"", u"A"},
        {u"\"\\x41BC\"", u"\x41BC"},
        {u"\"\\q\"", u"\\q"},
        {u"\"a\\tb\\n\"", u"a\tb\n"},
        {u"\"\\\"\\\\\\'\\?\"", u"\"\\'?"},
        {u"\"\\a\\b\\v\\f\\r\"", u"\a\b\v\f\r"},
        {u"\"\\x\"", std::u16string(1, u'\0')},
        {u"\"\"", u""},
    };
    for (const Case& c : cases) {
        Parsed parsed(c.text);
        auto* pString = vslDynamicCast<ODString>(parsed.LiteralAt(0));
        ASSERT_NE(pString, nullptr) << ScriptTest::Utf8(c.text);
        const SSystem::SString& str = pString->GetValue();
        // The length is passed explicitly because the "\x" case holds a single zero character; a
        // conversion that stops at the terminator would see it as empty.
        EXPECT_EQ(std::u16string(str.GetText(), str.GetLength()), c.value)
            << ScriptTest::Utf8(c.text);
        EXPECT_TRUE(parsed.sink.m_messages.empty());
    }
}

// Characters are packed 16 bits each, the first one highest: 'ab' is 0x61 shifted left by 16 plus
// 0x62. With five characters the first is pushed out of the 64 bits, so 'abcde' keeps only b, c, d
// and e.
TEST(ODCodeTokens, CharacterLiterals) {
    struct Case {
        const char16_t* text;
        int64_t value;
    } cases[] = {
        {u"'A'", 65},
        {u"'ab'", 0x00610062},
        {u"''", 0},
        {u"'\\n'", 10},
        {u"'abcde'", 0x0062006300640065},
        {u"'\\x41BC'", 0x41BC},
    };
    for (const Case& c : cases) {
        Parsed parsed(c.text);
        ODObject* pValue = parsed.LiteralAt(0);
        ASSERT_NE(pValue, nullptr);
        EXPECT_EQ(pValue->m_idType, ODObject::typeInteger);
        // Starts at -1 so that the expected 0 of the empty literal can't come from a variable that
        // was left untouched.
        int64_t nValue = -1;
        EXPECT_TRUE(pValue->GetInteger(nValue));
        EXPECT_EQ(nValue, c.value) << ScriptTest::Utf8(c.text);
    }
}

TEST(ODCodeTokens, UnterminatedQuotes) {
    Parsed string(u"x = \"abc");
    ASSERT_EQ(string.sink.m_messages.size(), 1u);
    EXPECT_EQ(string.sink.m_messages[0], "二重引用符が閉じられていません");
    // The text up to the end still becomes a literal, so the token list is complete despite the
    // message.
    EXPECT_EQ(string.Tokens(), "x op:= lit:\"abc\"");

    Parsed character(u"'ab");
    ASSERT_EQ(character.sink.m_messages.size(), 1u);
    EXPECT_EQ(character.sink.m_messages[0], "引用符が閉じられていません");
    // 6357090 is 0x00610062, the same value as for the closed literal 'ab'.
    EXPECT_EQ(character.Tokens(), "lit:6357090");

    // A backslash at the very end does not run past the text.
    Parsed trailing(u"\"a\\");
    ASSERT_EQ(trailing.sink.m_messages.size(), 1u);
}

TEST(ODCodeArena, SlabsOfDeletedScriptsServeTheNextParse) {
    // The cache is shared by all arenas of the process, so slabs left by earlier tests are
    // released before anything is measured.
    ODCodeArena::ReleaseCachedSlabs();
    EXPECT_EQ(ODCodeArena::GetCachedSlabBytes(), 0u);
    std::u16string text;
    for (int i = 0; i < 400; ++i) {
        text += u"function f(a, b) { var x = a * 2 + \"s\"; if (x < b) return [x, 1.5]; }\n";
    }
    std::string first;
    {
        // The inner block makes the script go away before the cache is measured: its slabs are
        // returned on deletion, not at the end of the parse.
        Parsed parsed(text.c_str());
        first = parsed.Tokens();
        EXPECT_TRUE(parsed.sink.m_messages.empty());
    }
    size_t nKept = ODCodeArena::GetCachedSlabBytes();
    EXPECT_GT(nKept, 0u);
    EXPECT_LE(nKept, ODCodeArena::kMaxCachedSlabBytes);
    {
        // The same tree on reused memory, and the slabs come back.
        Parsed parsed(text.c_str());
        // While the second tree lives, the cache holds less than before, which shows that the
        // parse took its slabs from there.
        EXPECT_LT(ODCodeArena::GetCachedSlabBytes(), nKept);
        EXPECT_EQ(parsed.Tokens(), first);
    }
    // Exactly the former amount comes back, so the second parse neither lost a cached slab nor
    // left additional ones behind.
    EXPECT_EQ(ODCodeArena::GetCachedSlabBytes(), nKept);
    ODCodeArena::ReleaseCachedSlabs();
    EXPECT_EQ(ODCodeArena::GetCachedSlabBytes(), 0u);
}

// With AddressSanitizer an arena's blocks are fenced: a read past a block,
// into bytes not handed out yet, or into a slab kept after its script went,
// is reported.
TEST(ODCodeArenaDeathTest, ReadsOutsideHandedOutBlocksAreReported) {
    // Without the sanitizer the reads below would not be reported, and EXPECT_DEATH would fail for
    // want of a crash.
    if (!Platform::kAddressSanitizer) {
        GTEST_SKIP() << "needs AddressSanitizer";
    }
    // In this style the child process starts the test program anew instead of going on from a
    // plain fork, which matters when other threads are running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* pszName;
        int nCase;
    };
    for (const Case& c :
         {Case{"past a block", 0}, Case{"not handed out", 1}, Case{"kept slab", 2}}) {
        // The statement runs in a child process, so its arena and cache changes don't reach this
        // one. The block has 12 bytes: p[11] is its last, p[12] is just past it and p[64] lies in
        // space not handed out. The volatile pointer keeps the discarded reads from being
        // optimized away.
        EXPECT_DEATH(
            {
                ODCodeArena::ReleaseCachedSlabs();
                auto* pArena = new ODCodeArena;
                auto* p = static_cast<volatile uint8_t*>(pArena->Allocate(12));
                p[11] = 1;
                if (c.nCase == 0) {
                    (void)p[12];
                } else if (c.nCase == 1) {
                    (void)p[64];
                } else {
                    // Deleting the arena puts its slab into the cache instead of freeing it, so
                    // the read is expected to be reported as poisoned memory and not as freed heap
                    // memory.
                    delete pArena;
                    (void)p[0];
                }
            },
            "use-after-poison")
            << c.pszName;
    }
}

TEST(ODCodeTokens, DeletingADeepTreeUsesNoRecursion) {
    // Groups built by hand far deeper than any parse makes.
    auto* pRoot = new ODParenthesis(nullptr, ODParenthesis::bracketRoot, 0);
    ODParenthesis* pGroup = pRoot;
    for (int i = 0; i < 50000; ++i) {
        auto* pChild = new ODParenthesis(pGroup, ODParenthesis::bracketParenthesis, i);
        // Appending hands the node to its group, so deleting the root has to free the whole chain.
        // Each level holds the next group and a symbol beside it.
        pGroup->Append(pChild);
        pGroup->Append(new ODCodeSymbol(u"x", 1, i));
        pGroup = pChild;
    }
    // There is nothing to compare: the test passes when the deletion returns. A destructor that
    // called itself for each level would need 50000 nested calls and could run out of stack.
    delete pRoot;
}

}  // namespace
