// Usage patterns: compiling, matching with captures and messages, finding
// and replacing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/base/text/vsl_stream_wide_string.h"
#include "common/base/vsl_result.h"

namespace {

using EUsage = EStreamWideString::EUsage;
using Captures = EObjArray<EWideString>;

// The length is passed along with the pointer, so the copy holds exactly GetLength() units instead
// of stopping at the first zero unit.
std::u16string UsageText(const EWideString& w) {
    return std::u16string(w.GetText(), w.GetLength());
}

// Writes a null entry as "<null>", so in a failed comparison it can be told from a capture that
// exists but is empty.
std::vector<std::u16string> List(const Captures& captures) {
    std::vector<std::u16string> out;
    for (uint32_t i = 0; i < captures.GetCount(); ++i) {
        out.push_back(captures.GetAt(i) != nullptr ? UsageText(*captures.GetAt(i)) : u"<null>");
    }
    return out;
}

// Outcome of one match in plain standard types. The message stays empty both on success and when
// the failure carries no text.
struct MatchResult {
    bool bOk;
    std::string message;
    std::vector<std::u16string> captures;
    uint32_t nCursor;
};

MatchResult Match(const char16_t* pszText, const char16_t* pszPattern, uint32_t nStart = 0) {
    EStreamWideString text(pszText);
    // The cursor is set before matching, so nCursor counts from the start of the text and not from
    // nStart.
    text.SetPosition(nStart);
    EStreamWideString pattern(pszPattern);
    EString message;
    Captures captures;
    // The return value has three meanings: 0 is success, kUsageFailed is a failure without text,
    // and other values are the address of a message.
    const intptr_t r = text.MatchUsage(pattern, message, &captures);
    MatchResult result;
    result.bOk = r == 0;
    // kUsageFailed must be ruled out before the cast, because it is a marker and not an address
    // that can be read.
    if (r != 0 && r != EStreamWideString::kUsageFailed) {
        // Copied into a std::string here, while the local message string is still alive.
        result.message = reinterpret_cast<const char*>(r);
        EXPECT_EQ(result.message, std::string(message.GetText())) << "the message string holds it";
    }
    result.captures = List(captures);
    result.nCursor = text.GetPosition();
    return result;
}

// Returns the replaced text and fails the running test if ReplaceUsage reports an error. In the
// calls below mode 0 tries the pattern at each character and mode 4 at the start of each token.
std::u16string Replace(const char16_t* pszText, const char16_t* pszPattern,
                       const char16_t* pszReplacement, int nMode) {
    EStreamWideString text(pszText);
    EStreamWideString pattern(pszPattern);
    EWideString result;
    EXPECT_EQ(text.ReplaceUsage(result, pattern, pszReplacement, nMode), nullptr);
    return UsageText(result);
}

// The kinds of the root's children.
std::vector<int> Kinds(const char16_t* pszPattern, std::string* pMessage = nullptr) {
    // The scanner needs no text of its own, because ParseUsage reads the pattern it is given and
    // puts the compiled elements under root.
    EStreamWideString scanner;
    EStreamWideString pattern(pszPattern);
    EUsage root(EUsage::kSequence, nullptr);
    EString message;
    std::vector<int> kinds;
    if (scanner.ParseUsage(&root, pattern, message) != 0) {
        if (pMessage != nullptr) {
            *pMessage = message.GetText();
        }
        // A lone -1 marks a pattern that did not compile. An empty pattern compiles and gives an
        // empty list, so the two cases stay apart.
        kinds.push_back(-1);
        return kinds;
    }
    for (uint32_t i = 0; i < root.GetCount(); ++i) {
        kinds.push_back(root.GetAt(i)->m_nKind);
    }
    return kinds;
}

TEST(Usage, CompilesTokensSpacesAndSymbols) {
    EXPECT_EQ(Kinds(u"a=b"), (std::vector<int>{0, 0, 0}));
    // Each blank becomes an element of its own (kind 2), which is why five kinds come out of three
    // tokens.
    EXPECT_EQ(Kinds(u"a = b"), (std::vector<int>{0, 2, 0, 2, 0}));
    EXPECT_EQ(Kinds(u"%c)%n%s%t%x"), (std::vector<int>{3, 7, 5, 4, 6}));
    // The parentheses of a capture are separate siblings (11 and 12) around their content, and the
    // repeat (10) follows them. The optional group (13) and the alternatives (14) are single
    // elements at this level, so y, a and b do not show up in the list.
    EXPECT_EQ(Kinds(u"(x)*[y]{a|b}<a-z>&lit&\\q"),
              (std::vector<int>{11, 0, 12, 10, 13, 14, 9, 1, 1}));
    // A backslash before a character makes a literal (kind 1), but as the last character it
    // becomes kind 8, which demands that the text ends there.
    EXPECT_EQ(Kinds(u"x\\"), (std::vector<int>{0, 8}));
    EXPECT_EQ(Kinds(u""), std::vector<int>{});
}

// Checks each bad pattern twice: compiled alone it gives the bare message, and through MatchUsage
// the same message with a prefix.
TEST(Usage, CompileErrors) {
    struct Case {
        const char16_t* pszPattern;
        const char* pszMessage;
    };
    // The last row puts the inner parenthesis of a capture inside an optional group, so the ban on
    // nested captures must also hold within groups.
    const Case cases[] = {
        {u"%4G", "%## による文字コードの書式が不正です。"},
        {u"%q", "%q は定義されていないトークンタイプの指定です。"},
        {u"(a(b))", "() 括弧が二重に定義されています。"},
        {u"a)", "')' 括弧に対応する '(' 括弧がありません。"},
        {u"[(a(b)]", "() 括弧が二重に定義されています。"},
    };
    for (const Case& c : cases) {
        std::string message;
        EXPECT_EQ(Kinds(c.pszPattern, &message), std::vector<int>{-1});
        EXPECT_EQ(message, c.pszMessage);
        const MatchResult r = Match(u"text", c.pszPattern);
        EXPECT_FALSE(r.bOk);
        EXPECT_EQ(r.message, std::string("書式構文のエラー：") + c.pszMessage);
    }
    EStreamWideString text(u"abc");
    EStreamWideString pattern(u"a)");
    EWideString result(u"untouched");
    // ReplaceUsage reports only the general text, without the detail that MatchUsage appends.
    EXPECT_STREQ(text.ReplaceUsage(result, pattern, u"x", 0), "書式構文のエラー");
    // A new pattern object is used, so the result does not depend on where the previous call left
    // the old one. FindUsage has no message and answers -1, as it does when nothing is found.
    EStreamWideString again(u"a)");
    EXPECT_EQ(text.FindUsage(again, 0), -1);
}

// %41 is code 0x41, 'A', and %7E is 0x7E, '~'. The two codes stay two elements and are not joined
// into one literal "A~".
TEST(Usage, HexCodeIsOneLiteralCharacter) {
    EStreamWideString scanner;
    EStreamWideString pattern(u"%41%7E");
    EUsage root(EUsage::kSequence, nullptr);
    EString message;
    ASSERT_EQ(scanner.ParseUsage(&root, pattern, message), 0);
    ASSERT_EQ(root.GetCount(), 2u);
    EXPECT_EQ(UsageText(root.GetAt(0)->m_wstrLiteral), u"A");
    EXPECT_EQ(root.GetAt(0)->m_nKind, EUsage::kLiteral);
    // The second digit must be upper case.
    std::string m;
    EXPECT_EQ(Kinds(u"%7e", &m), std::vector<int>{-1});
    EXPECT_TRUE(Match(u"A~", u"%41%7E").bOk);
}

// A blank in the pattern permits blanks in the text but does not demand them: "a = b" accepts
// "a=b". Without it blanks are refused, so "a=b" rejects "a = b".
TEST(Usage, SpacesInThePatternDecideOnSpacesInTheText) {
    EXPECT_TRUE(Match(u"a=b", u"a=b").bOk);
    EXPECT_FALSE(Match(u"a = b", u"a=b").bOk);
    EXPECT_TRUE(Match(u"a=b", u"a = b").bOk);
    EXPECT_TRUE(Match(u"a = b", u"a = b").bOk);
}

TEST(Usage, MatchMessages) {
    struct Case {
        const char16_t* pszText;
        const char16_t* pszPattern;
        const char* pszMessage;  // null: success
    };
    // Rows worth knowing: %n accepts text made only of blanks, but not a sign followed by a
    // letter. A '+' after '&' ignores case, so "ab" matches the start of "ABc". A '!' ignores case
    // too but compares a whole token, so "ab" fails on "abc". A '-' at the start of a class
    // negates it, while an escaped '-' is an ordinary member. %s passes over tokens until the
    // element after it fits, and fails when the text runs out first.
    const Case cases[] = {
        {u"- 12", u"%n", nullptr},
        {u"   ", u"%n", nullptr},
        {u"x", u"%n", "10進数字列ではありません。"},
        {u"+ x", u"%n", "10進数字列ではありません。"},
        {u"abc", u"abd", "abc が abd と一致しません。"},
        {u"abc", u"&ab&", nullptr},
        {u"ABc", u"&+ab&", nullptr},
        {u"AB c", u"&!ab&", nullptr},
        {u"abc", u"&!ab&", "abc が ab と一致しません。"},
        {u"xy", u"&xyz&", "xy が xyz と一致しません。"},
        {u"a (b) c", u"%c)", nullptr},
        {u"a (b c", u"%c)", ") 記号が見つかりません。"},
        {u"a  ", u"a\\", nullptr},
        {u"a b", u"a\\", "末尾に不正な文字を発見しました。"},
        {u"123", u"<0-9>", nullptr},
        {u"x", u"<0-9>", "文字コードが適合しません。"},
        {u"x", u"<-0-9>", nullptr},
        {u"", u"<0-9>", "文字コードが適合しません。"},
        {u"\x3042", u"<\x3042\x3044>", nullptr},
        {u"%", u"<%>", nullptr},
        {u"A", u"<%41>", nullptr},
        {u"-", u"<a\\->", nullptr},
        {u"a b c d", u"a %s d", nullptr},
        {u"a b c", u"a %s d", "適合する書式が見つかりません。"},
    };
    for (const Case& c : cases) {
        const MatchResult r = Match(c.pszText, c.pszPattern);
        if (c.pszMessage == nullptr) {
            // The difference of the two pointers is the row index, which tells the rows apart when
            // one fails.
            EXPECT_TRUE(r.bOk) << "case " << (&c - cases) << ": " << r.message;
        } else {
            EXPECT_FALSE(r.bOk) << "case " << (&c - cases);
            EXPECT_EQ(r.message, c.pszMessage) << "case " << (&c - cases);
            EXPECT_EQ(r.nCursor, 0u) << "a failed match leaves the cursor";
        }
    }
}

// Without a message string the matcher cannot name the two differing texts, so it returns a fixed
// sentence instead of "abc が abd と一致しません。".
TEST(Usage, MessagesWithoutAMessageString) {
    EStreamWideString text(u"abc");
    EStreamWideString pattern(u"abd");
    EUsage root(EUsage::kSequence, nullptr);
    EString message;
    ASSERT_EQ(text.ParseUsage(&root, pattern, message), 0);
    const intptr_t r = text.MatchElement(root.GetAt(0), nullptr, nullptr);
    EXPECT_STREQ(reinterpret_cast<const char*>(r), "文字列が一致しません。");
    // Both sides are char pointers, so EXPECT_EQ compares addresses: the same text must come back,
    // not an equal copy.
    EXPECT_EQ(vslGetResultText(r), reinterpret_cast<const char*>(r)) << "a result text";
    // An opening capture with nothing after it cannot be matched as a single element. The failure
    // has no text, which is the case the Match helper filters out before its cast.
    EUsage open(EUsage::kCaptureOpen, nullptr);
    EXPECT_EQ(text.MatchElement(&open, nullptr, nullptr), EStreamWideString::kUsageFailed);
}

TEST(Usage, CaptureOfAClassRun) {
    // The class matches one character and the repeat extends it, with the capture spanning the
    // whole run. "key = " takes 6 characters and "abc_1" takes 5, so the cursor ends at 11, on the
    // blank.
    const MatchResult r = Match(u"key = abc_1 rest", u"key = (<A-Za-z0-9_>*)");
    ASSERT_TRUE(r.bOk) << r.message;
    EXPECT_EQ(r.captures, std::vector<std::u16string>{u"abc_1"});
    EXPECT_EQ(r.nCursor, 11u);
}

// Capture numbers follow the pattern and not the path taken through it. Parts that are skipped
// still add an empty string, so a replacement text can rely on fixed numbers.
TEST(Usage, OptionalGroupsAndAlternativesKeepCaptureSlots) {
    MatchResult r = Match(u"y", u"[(x)]");
    ASSERT_TRUE(r.bOk);
    EXPECT_EQ(r.captures, std::vector<std::u16string>{u""});

    // The first alternative fails on "b" but keeps slot 0 as an empty string, so the second one
    // still lands in slot 1.
    r = Match(u"b", u"{(a)|(b)}");
    ASSERT_TRUE(r.bOk);
    EXPECT_EQ(r.captures, (std::vector<std::u16string>{u"", u"b"}));

    // Slots of alternatives after the matching one are filled in as well.
    r = Match(u"a", u"{(a)|(b)}");
    ASSERT_TRUE(r.bOk);
    EXPECT_EQ(r.captures, (std::vector<std::u16string>{u"a", u""}));

    r = Match(u"c", u"{(a)|(b)}");
    EXPECT_FALSE(r.bOk);
    // When no alternative fits, the message comes from the last one tried, and no captures are
    // left behind.
    EXPECT_EQ(r.message, "c が b と一致しません。");
    EXPECT_TRUE(r.captures.empty());

    r = Match(u"k=1;", u"(k)=[(%n)];");
    ASSERT_TRUE(r.bOk) << r.message;
    EXPECT_EQ(r.captures, (std::vector<std::u16string>{u"k", u"1"}));
}

TEST(Usage, RepeatAndSkips) {
    // The comma stops the repeat after the first x. That still counts as a match, because the
    // pattern need not reach the end of the text.
    MatchResult r = Match(u"x,x,x;", u"x*");
    EXPECT_TRUE(r.bOk);
    // The '&' literals are compared by character. Plain tokens would not do here, since "axxxb" is
    // one token.
    r = Match(u"axxxb", u"&a&[&x&]*&b&");
    ASSERT_TRUE(r.bOk) << r.message;
    EXPECT_EQ(r.nCursor, 5u);
    r = Match(u"f(a, b) tail", u"f%c)");
    ASSERT_TRUE(r.bOk);
    // Index 6 is the ')' itself, so %c) stops in front of the symbol it looks for.
    EXPECT_EQ(r.nCursor, 6u);
    r = Match(u"one two three", u"%t %t");
    ASSERT_TRUE(r.bOk);
    EXPECT_EQ(r.nCursor, 7u);
    r = Match(u"a b = c", u"a %x = (%t)");
    ASSERT_TRUE(r.bOk) << r.message;
    EXPECT_EQ(r.captures, std::vector<std::u16string>{u"c"});
}

TEST(Usage, RepeatOfAnElementThatPassesNothingEnds) {
    // An alternatives group as an element matches without moving.
    const MatchResult r = Match(u"axxb", u"&a&{&x&|&y&}*");
    ASSERT_TRUE(r.bOk) << r.message;
    // The group takes one x after the a. The repeat then tries it again, sees that the cursor did
    // not move and ends, leaving the second x unread.
    EXPECT_EQ(r.nCursor, 2u);
    // An empty group passes over nothing either, so its repeat must end at once and let b match.
    EXPECT_TRUE(Match(u"ab", u"&a&[]*&b&").bOk);
}

TEST(Usage, ExpandCaptures) {
    Captures captures;
    captures.Add(new EWideString(u"p"));
    captures.Add(new EWideString(u"q"));
    // A null entry in slot 2 must expand to nothing, which the "%2%." row checks.
    captures.Add(nullptr);
    struct Case {
        const char16_t* pszText;
        const char16_t* pszResult;
    };
    // "%N%" inserts capture N, counted from 0, and "%%" gives one percent sign. An index that is
    // out of range, negative or not a number inserts nothing. A percent sign without a partner
    // stays, as in "100%". In "a%%b%0%" the pair is used up first, which leaves "%0%" intact and
    // gives "a%bp".
    const Case cases[] = {
        {u"<%1%>", u"<q>"}, {u"%%", u"%"},         {u"%9%", u""},   {u"%0%%1%", u"pq"},
        {u"100%", u"100%"}, {u"plain", u"plain"},  {u"%2%.", u"."}, {u"%x%", u""},
        {u"%-1%", u""},     {u"a%%b%0%", u"a%bp"},
    };
    EStreamWideString scanner;
    for (const Case& c : cases) {
        EWideString text(c.pszText);
        // The text is expanded in place, so each row needs a fresh string.
        scanner.ExpandCaptures(text, &captures);
        EXPECT_EQ(UsageText(text), c.pszResult) << "case " << (&c - cases);
    }
}

TEST(Usage, ReplaceByCharacterAndByToken) {
    EXPECT_EQ(Replace(u"a1b22", u"(<0-9>*)", u"[%0%]", 0), u"a[1]b[22]");
    // "a1b22" is a single token. Stepping by token tries only its start, where there is no digit,
    // so nothing is replaced.
    EXPECT_EQ(Replace(u"a1b22", u"(<0-9>*)", u"[%0%]", 4), u"a1b22");
    // The captures are swapped in each match, and the ", " between the two matches is copied
    // unchanged.
    EXPECT_EQ(Replace(u"x = 1, y = 22", u"(<a-z>) = (%t)", u"%1%:%0%", 4), u"1:x, 22:y");
    EXPECT_EQ(Replace(u"no digits", u"<0-9>", u"#", 0), u"no digits");
    // From the cursor on.
    EStreamWideString text(u"1a2");
    text.SetPosition(1);
    EStreamWideString pattern(u"<0-9>");
    EWideString result;
    EXPECT_EQ(text.ReplaceUsage(result, pattern, u"#", 0), nullptr);
    // The result begins at the cursor: the leading "1" is neither replaced nor copied. The source
    // text keeps its cursor.
    EXPECT_EQ(UsageText(result), u"a#");
    EXPECT_EQ(text.GetPosition(), 1u);
}

// Each round must replace something or copy text onward, or the loop would not end. In "ayb" the
// optional x matches nothing in front of y, so "-" is inserted and y is then copied. In "abc" the
// token gives one "<%>" and the empty match at the end gives another.
TEST(Usage, ReplaceAlwaysMovesOn) {
    // The first element is found but the whole does not match there.
    EXPECT_EQ(Replace(u"ab ab", u"%s", u"#", 0), u"ab ab");
    // A match that passes over nothing.
    EXPECT_EQ(Replace(u"ayb", u"{[&x&]|&y&}", u"-", 0), u"a-yb");
    // A token, then nothing at the end.
    EXPECT_EQ(Replace(u"abc", u"%t", u"<%%>", 0), u"<%><%>");
}

TEST(Usage, SearchesThatComeBackToARepeatEnd) {
    // Searching climbs out of the repeated element and reaches its repeat
    // again; each must end.
    struct Case {
        const char16_t* pszText;
        const char16_t* pszPattern;
        int nFound;
    };
    // The third row finds position 2 although the text has no y. A found position therefore says
    // where a match may begin, not that the whole pattern fits there.
    const Case cases[] = {
        {u"b y", u"{(a)|[]}*\\", -1},
        {u"a y", u"[x]*y", 2},
        {u"a x", u"[x]*y", 2},
        {u"a b", u"{[x]|[z]}*", -1},
    };
    for (const Case& c : cases) {
        EStreamWideString text(c.pszText);
        EStreamWideString find(c.pszPattern);
        EXPECT_EQ(text.FindUsage(find, 0), c.nFound) << "case " << (&c - cases);
        EStreamWideString replace(c.pszPattern);
        EWideString result;
        // Only the lack of an error is checked, because the point is that the call returns at all.
        // The result of MatchUsage below is ignored for the same reason.
        EXPECT_EQ(text.ReplaceUsage(result, replace, u"-", 0), nullptr);
        EStreamWideString match(c.pszPattern);
        EString message;
        text.MatchUsage(match, message, nullptr);
    }
}

TEST(Usage, Find) {
    struct Case {
        const char16_t* pszText;
        const char16_t* pszPattern;
        int nMode;
        int nFound;
    };
    const Case cases[] = {
        {u"abc 123", u"<0-9>", 0, 4},   {u"abc 123", u"123", 0, 4},
        {u"abc x123", u"123", 0, -1},    // tokens are compared whole
        {u"abc x123", u"&123&", 0, 5},   // literals step by character
        {u"abc x123", u"&123&", 4, -1},  // ... unless the mode steps by token
        {u"a b c", u" (c)", 0, 4},       // spaces and captures are passed over
        {u"a b c", u"[x]c", 0, 4},       // an optional group that is nowhere
        {u"a b c", u"{x|b|c}", 0, 2},    // the nearest alternative
        {u"a b c", u"d", 0, -1},
    };
    for (const Case& c : cases) {
        EStreamWideString text(c.pszText);
        EStreamWideString pattern(c.pszPattern);
        EXPECT_EQ(text.FindUsage(pattern, c.nMode), c.nFound) << "case " << (&c - cases);
        // FindUsage returns the position and leaves the cursor where it was.
        EXPECT_EQ(text.GetPosition(), 0u);
    }
}

// Counts a, b and d. The count goes down into optional groups and alternatives whether or not they
// would match, which agrees with the fixed capture slots.
TEST(Usage, CountCaptures) {
    EStreamWideString scanner;
    EStreamWideString pattern(u"(a)[(b)c{(d)|e}]");
    EUsage root(EUsage::kSequence, nullptr);
    EString message;
    ASSERT_EQ(scanner.ParseUsage(&root, pattern, message), 0);
    EXPECT_EQ(root.CountCaptures(), 3);
}

TEST(Usage, UnclosedPartsRunToTheEnd) {
    EXPECT_TRUE(Match(u"abc", u"&abc").bOk);
    EXPECT_TRUE(Match(u"abc", u"[abc").bOk);
    EXPECT_TRUE(Match(u"b", u"{a|b").bOk);
    EXPECT_TRUE(Match(u"b", u"<abc").bOk);
}

TEST(Usage, DeeplyNestedPatternsAreRefused) {
    // The groups are left open, which is allowed elsewhere, so the error can only come from the
    // depth. The limit lies somewhere between the 50 levels accepted below and these 500.
    std::u16string deep(500, u'[');
    deep += u"x";
    std::string message;
    EXPECT_EQ(Kinds(deep.c_str(), &message), std::vector<int>{-1});
    EXPECT_EQ(message, "書式の入れ子が深すぎます。");
    std::u16string fine(50, u'[');
    fine += u"x" + std::u16string(50, u']');
    EXPECT_TRUE(Match(u"x", fine.c_str()).bOk);
}

}  // namespace
