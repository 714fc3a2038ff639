// The usage matcher: the documented examples, compile errors and the repeat
// guard.
#include "common/system/s_usage_matcher.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/system/s_string_parser.h"

namespace s_usage_matcher_test {

using namespace SSystem;

std::u16string U(const SString& s) {
    return std::u16string(s.GetText(), s.GetLength());
}

// What one match leaves behind. The code starts at -1 so that a result never filled in differs
// from both success (0) and failure (1).
struct Result {
    int code = -1;
    std::vector<std::u16string> parameters;
    std::u16string error;
    uint32_t cursor = 0;
};

// Compiles the usage and matches it from the start of the text in one call. Both steps report to
// the same logger, so the error can come from either; only the first message is kept.
Result Match(const char16_t* pUsage, const char16_t* pText) {
    SUsageMatcher matcher;
    SParserErrorLogger log;
    SStringParser parser(pText);
    SObjectArray<SString> parameters;
    Result r;
    r.code = matcher.SetUsageAndMatch(parser, pUsage, &parameters, &log);
    for (uint32_t i = 0; i < parameters.GetLength(); ++i) {
        r.parameters.push_back(U(*parameters[i]));
    }
    if (log.GetErrorCount() != 0) {
        r.error = U(log.GetError(0)->m_strMessage);
    }
    r.cursor = parser.GetIndex();
    return r;
}

TEST(SUsageMatcherTest, DocumentedExamples) {
    // The parameters are compared only for cases that match, the error only for cases that fail.
    // Parameters keep their place in the usage: "remove x" against "{add (%t)|remove (%t)}" gives
    // an empty first entry for the alternative not taken, then "x".
    struct Case {
        const char16_t* usage;
        const char16_t* text;
        int code;
        std::vector<std::u16string> parameters;
        std::u16string error;
    } cases[] = {
        {u"set (%t) = (%n)\\", u"set  width = -12", 0, {u"width", u"-12"}, u""},
        {u"set (%t) = (%n)\\", u"set width = x", 1, {}, u"10進数文字列ではありません"},
        {u"open [&-r&] (%s)\\", u"open -r file.txt", 0, {u"file.txt"}, u""},
        {u"open [&-r&] (%s)\\", u"open file.txt", 0, {u"file.txt"}, u""},
        {u"{add (%t)|remove (%t)}\\", u"remove x", 0, {u"", u"x"}, u""},
        {u"{add (%t)|remove (%t)}\\", u"add y", 0, {u"y", u""}, u""},
        {u"<-0-9>", u"5", 1, {}, u"文字コードが適合しません"},
        {u"&+end&", u"END", 0, {}, u""},
        {u"end", u"endless", 1, {}, u"endless が end と一致しません"},
        {u"&end&", u"endless", 0, {}, u""},
        {u"&!END&", u"end", 0, {}, u""},
        {u"a\\", u"a b", 1, {}, u"末尾に不正な文字を発見しました"},
        {u"(%c;);", u"abc;", 0, {u"abc"}, u""},
        {u"%c;", u"abc", 1, {}, u"; 記号が見つかりません"},
        {u"%41%62", u"Ab", 0, {}, u""},
        {u"(%x)\\", u"f(a, \"b c\")", 0, {u"f(a, \"b c\")"}, u""},
    };
    for (const Case& c : cases) {
        Result r = Match(c.usage, c.text);
        // Narrows each unit to a char, which is enough for these ASCII usages; the label only
        // names the case in a failure message.
        std::string label(c.usage, c.usage + std::char_traits<char16_t>::length(c.usage));
        EXPECT_EQ(r.code != 0, c.code != 0) << label;
        if (c.code == 0) {
            EXPECT_EQ(r.parameters, c.parameters) << label;
        } else {
            // The parser starts at 0, so this shows that a failed match puts the cursor back even
            // when part of the text had matched, as with "set width = x".
            EXPECT_EQ(r.cursor, 0u) << label;
            EXPECT_EQ(r.error, c.error) << label;
        }
    }
}

TEST(SUsageMatcherTest, CharacterSetLeavesTheCursorAfterTheRun) {
    Result r = Match(u"<a-z>*", u"abc1");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.cursor, 3u);
    Result one = Match(u"<a-z>", u"abc1");
    EXPECT_EQ(one.cursor, 1u);
    // In the set, \> is a literal '>' and %41 is 'A', so "A>A" is taken and '!' stops the run at
    // 3.
    Result escaped = Match(u"<\\>%41>*", u"A>A!");
    EXPECT_EQ(escaped.cursor, 3u);
    Result wide = Match(u"<日本>*", u"日本語");
    EXPECT_EQ(wide.cursor, 2u);
}

TEST(SUsageMatcherTest, CompileErrors) {
    struct Case {
        const char16_t* usage;
        std::u16string error;
    } cases[] = {
        {u"%q", u"%q は定義されていないトークンタイプの指定です"},
        {u"(a(b))", u"() 括弧が二重に定義されています"},
        {u")", u"')' 括弧に対応する '(' 括弧がありません"},
        {u"%4z", u"%## による文字コードの書式が不正です"},
        {u"[a (b (c))]", u"() 括弧が二重に定義されています"},
    };
    for (const Case& c : cases) {
        SUsageMatcher matcher;
        SParserErrorLogger log;
        EXPECT_EQ(matcher.SetUsage(c.usage, &log), 1);
        // An assertion, because the next line dereferences the first error.
        ASSERT_EQ(log.GetErrorCount(), 1u);
        EXPECT_EQ(U(log.GetError(0)->m_strMessage), c.error);
        // A usage that failed to compile still counts as set.
        EXPECT_TRUE(matcher.HasUsage());
    }
}

TEST(SUsageMatcherTest, FindAndNoUsage) {
    SUsageMatcher matcher;
    SStringParser parser(u"a b key = 1");
    EXPECT_EQ(matcher.Match(parser, nullptr, nullptr), 1);
    EXPECT_EQ(matcher.Find(parser, SUsageMatcher::utWildCardToken), -1);
    // Find returns the index where the usage matches: "key" starts at 4 in "a b key = 1". The
    // parser's own cursor stays at 0, as checked next.
    EXPECT_EQ(matcher.SetUsageAndFind(parser, u"key =", SUsageMatcher::utWildCardToken, nullptr),
              4);
    EXPECT_EQ(parser.GetIndex(), 0u);
    // Searches again with the usage compiled by the call above.
    EXPECT_EQ(matcher.Find(parser, SUsageMatcher::utWildCardUsage), 4);
    EXPECT_EQ(matcher.SetUsageAndFind(parser, u"zzz", SUsageMatcher::utWildCardToken, nullptr), -1);
    matcher.Clear();
    EXPECT_FALSE(matcher.HasUsage());
}

TEST(SUsageMatcherTest, RepeatsAndTheEmptyRepeatGuard) {
    // Each pass of the repeated group appends its own capture, so one pair of parentheses yields
    // three parameters here.
    Result r = Match(u"{(<0-9>)}* x", u"123 x");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.parameters, (std::vector<std::u16string>{u"1", u"2", u"3"}));
    // An optional group that matches nothing, repeated, ends at once.
    Result empty = Match(u"[&a&]* b", u"b");
    EXPECT_EQ(empty.code, 0);
    // The repeat consumed nothing, so the cursor has moved only past the "b".
    EXPECT_EQ(empty.cursor, 1u);
}

}  // namespace s_usage_matcher_test
