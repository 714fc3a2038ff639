// The script preprocessor and grouping: directives, bracket groups and
// their recovery, comments, automatic semicolons, statement markers,
// #import with its opener, and the entry points.
#include "common/script/od_script.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "common/system/s_byte_buffer.h"
#include "script_parse_support.h"
#include "script_test_support.h"
#include "support/temp_directory.h"

namespace {

using namespace Ondrel;
using ScriptTest::CollectingSink;
using ScriptTest::ParseMachine;
using ScriptTest::TokenText;
using ScriptTest::Utf8;

// Feeds short texts to the script parser and compares a printed form of the resulting token tree,
// and the collected messages, with expected strings. Parsed does the whole parse in its
// constructor, so a test sets up macros, options and the script opener first and afterwards just
// reads Tokens() and Messages(). Import tests put MemoryFiles behind a ScopedOpener, which must
// outlive the parse and be outlived by the files it points to. Tests that need two scripts on one
// context, file loading or error positions drive ODScript directly.
struct Parsed {
    explicit Parsed(const char16_t* pwszText, uint32_t nOptions = 0, bool bMark = false) {
        // Options and the marker flag have to be in place before ParseText, since the parse is
        // over when the constructor returns.
        context.SetOptions(nOptions);
        script.m_flagMarkStatements = bMark ? 1 : 0;
        script.ParseText(&context, pwszText, &sink);
    }
    std::string Tokens() { return TokenText(&script); }
    std::string Messages() {
        std::string all;
        // A bar follows each message, so no messages give an empty string and two give "a|b|"; the
        // expected strings check number and order as well as wording.
        for (const std::string& message : sink.m_messages) {
            all += message + "|";
        }
        return all;
    }
    ParseMachine machine;
    // Bound to the machine's context, so machine must stay declared above it: members are
    // initialised in declaration order.
    ODContext& context = machine.Context();
    CollectingSink sink;
    ODScript script;
};

// Macro values arrive as tokens: with N defined as 3, "N + 1" reads as lit:3 op:+ lit:1, and with
// N as 2 + 3 the test N == 5 holds. A condition that fails to evaluate, as with the empty X,
// counts as false after its messages. Junk behind #else or #endif is reported but the directive
// still takes effect, and an #if left open at the end of the text gives no message.
TEST(ODScriptPreprocessor, Directives) {
    struct Case {
        const char16_t* text;
        const char* tokens;
        const char* messages;
    } cases[] = {
        {u"#if 0\na\n#elif 1\nb\n#else\nc\n#endif\n", "b", ""},
        {u"#if 1\na\n#elif 1\nb\n#else\nc\n#endif\n", "a", ""},
        {u"#if 0\na\n#elseif 0\nb\n#else\nc\n#endif\nd", "c d", ""},
        {u"#if 0\n#if 1\nx\n#endif\ny\n#endif\nz", "z", ""},
        {u"#if 0\n#else\na\n#else\nb\n#endif", "a", ""},
        {u"#endif\nx", "x", "#endif に対応する #if がみつかりません|"},
        {u"#else\nx", "x", "#else に対応する #if がみつかりません|"},
        {u"#elif 1\nx", "x", "#elseif に対応する #if がみつかりません|"},
        {u"#define N 3\nN + 1", "lit:3 op:+ lit:1", ""},
        {u"#define N 2 + 3\n#if N == 5\nyes\n#endif", "yes", ""},
        {u"#define X\n#if X\na\n#endif\nb", "b",
         "数式の解釈中に文末に到達しました|未定義シンボル 'X'|"},
        {u"#define\nx", "x", "マクロ変数名が不正です|"},
        {u"#define 3 4\nx", "x", "マクロ変数名が不正です|"},
        {u"# if 1\na\n#  endif", "a", ""},
        {u"#pragma x\ny", "y", "不正なディレクティブです|"},
        {u"#importlib <x.lib>\ny", "y", ""},
        {u"#if 1\na\n#else junk\nb\n#endif junk\nc", "a c", "構文エラーです|構文エラーです|"},
        {u"#if 1 + \\\n 1 == 2\nyes\n#endif", "yes", ""},
        {u"a # b\n#if 0\nc\n#endif", "a # b", ""},
        {u"#if 0\n#define Q 1\n#endif\nQ", "Q", ""},
        {u"#if 1\nopen", "open", ""},
    };
    for (const Case& c : cases) {
        // A new machine per case keeps a #define from reaching later cases; N, for one, is defined
        // twice with different values.
        Parsed parsed(c.text);
        EXPECT_EQ(parsed.Tokens(), c.tokens) << Utf8(c.text);
        EXPECT_EQ(parsed.Messages(), c.messages) << Utf8(c.text);
    }
}

TEST(ODScriptPreprocessor, DefinedNamesStayDefinedForLaterTexts) {
    ParseMachine machine;
    ODContext& context = machine.Context();
    CollectingSink sink;
    ODScript first;
    first.ParseText(&context, u"#define LIMIT 10", &sink);
    // A separate script on the same context: the macro has to come from the context, as this
    // script's own text has no #define.
    ODScript second;
    second.ParseText(&context, u"LIMIT", &sink);
    EXPECT_EQ(TokenText(&second), "lit:10");
    EXPECT_TRUE(sink.m_messages.empty());
}

// A closer with no matching open bracket in the enclosing groups is reported and dropped, so in
// "f(a]" the round group stays open and gets a second message at the end of the text. A closer
// that matches an outer group closes the inner ones too: in "{ (a } b" the brace ends both groups
// with one message, and b lands outside them.
TEST(ODScriptGrouping, BracketsAndRecovery) {
    struct Case {
        const char16_t* text;
        const char* tokens;
        const char* messages;
    } cases[] = {
        {u"f(a]", "f (a)", "']' が '[' に対応していません|括弧が閉じられていまっせん|"},
        {u"a)b", "a b", "')' が '(' に対応していません|"},
        {u"{ (a ] }", "{(a)}", "']' が '[' に対応していません|'}' が '{' に対応していません|"},
        {u"{ (a } b", "{(a)} b", "'}' が '{' に対応していません|"},
        {u"[a, {b}]", "[a op:, {b}]", ""},
        {u"((x", "((x))", "括弧が閉じられていまっせん|"},
    };
    for (const Case& c : cases) {
        Parsed parsed(c.text);
        EXPECT_EQ(parsed.Tokens(), c.tokens) << Utf8(c.text);
        EXPECT_EQ(parsed.Messages(), c.messages) << Utf8(c.text);
    }
}

TEST(ODScriptGrouping, NestingIsCapped) {
    // Deeper than the cap: the too-deep group's tokens are dropped with one
    // message, and what follows its close is kept.
    std::u16string text(kODMaxGroupDepth + 50, u'(');
    text += u"x";
    text += std::u16string(kODMaxGroupDepth + 50, u')');
    text += u" tail";
    Parsed parsed(text.c_str());
    EXPECT_EQ(parsed.Messages(), "括弧の入れ子が深すぎます|");
    int32_t nDepth = 0;
    ODParenthesis* pGroup = &parsed.script;
    // Follows the first child downwards, counting groups below the script itself, until a group is
    // empty or starts with something other than a group.
    while (pGroup->GetCount() != 0 && pGroup->GetAt(0)->m_type == ODCode::codeParenthesis) {
        pGroup = static_cast<ODParenthesis*>(pGroup->GetAt(0));
        ++nDepth;
    }
    EXPECT_EQ(nDepth, kODMaxGroupDepth);
    // The x sat 50 levels below the cap and was dropped with its group, so the deepest group kept
    // has nothing in it.
    EXPECT_EQ(pGroup->GetCount(), 0u);
    // The nested groups count as one element and tail as the other, which shows that the surplus
    // closers were matched up and did not end outer groups early.
    ASSERT_EQ(parsed.script.GetCount(), 2u);
    EXPECT_EQ(TokenText(&parsed.script).substr(TokenText(&parsed.script).size() - 4), "tail");

    // Many unclosed brackets neither exhaust the stack nor keep growing.
    std::u16string flood(100000, u'{');
    Parsed flooded(flood.c_str());
    // One message for the depth and one for the missing closers, however many brackets are
    // involved.
    EXPECT_EQ(flooded.Messages(), "括弧の入れ子が深すぎます|括弧が閉じられていまっせん|");
}

TEST(ODScriptComments, AttachToTokens) {
    Parsed trailing(u"x = 1 // one\ny");
    ASSERT_EQ(trailing.script.GetCount(), 4u);
    // The tokens are x, =, 1 and y, so index 2 is the literal in front of the comment.
    ODCode* pOne = trailing.script.GetAt(2);
    ASSERT_NE(pOne->GetComment(), nullptr);
    // The blank after the slashes is gone while the line break belongs to the text; the block
    // comment further down keeps both of its blanks.
    EXPECT_EQ(Utf8(pOne->GetComment()->m_strText), "one\n");
    EXPECT_EQ(trailing.script.GetAt(3)->GetComment(), nullptr);

    // A comment on its own line goes to the next token that is no group.
    Parsed leading(u"// about f\n(f) /* block */ g");
    ASSERT_EQ(leading.script.GetCount(), 2u);
    ODCode* pF = static_cast<ODParenthesis*>(leading.script.GetAt(0))->GetAt(0);
    ASSERT_NE(pF->GetComment(), nullptr);
    EXPECT_EQ(Utf8(pF->GetComment()->m_strText), "about f\n");
    // The block comment follows code on its line: it goes to the last token
    // of the current group, here the group "(f)".
    ASSERT_NE(leading.script.GetAt(0)->GetComment(), nullptr);
    EXPECT_EQ(Utf8(leading.script.GetAt(0)->GetComment()->m_strText), " block ");
    EXPECT_EQ(leading.script.GetAt(1)->GetComment(), nullptr);
    // The script's list holds both comments, including the one attached to f inside the nested
    // group.
    EXPECT_EQ(leading.script.m_comments.GetLength(), 2u);

    Parsed unclosed(u"a b /* never closed");
    // The unclosed comment swallows the rest of the text, but the tokens before it survive.
    EXPECT_EQ(unclosed.Tokens(), "a b");
    EXPECT_EQ(unclosed.Messages(), "/* が */ で閉じられていません|");
}

// With the option set, a line break ends a statement where the next line starts with a name or a
// literal, but not after an operator such as +, and no semicolon is added at the end of the text.
// With marking on, "$" stands before a, b and the c inside the braces, but not before the group
// itself nor before the final 2, which has no semicolon.
TEST(ODScriptStatements, AutomaticSemicolonsAndMarkers) {
    struct Case {
        const char16_t* text;
        uint32_t options;
        bool mark;
        const char* tokens;
    } cases[] = {
        {u"a = b\nc = d", ODContext::optionLineBreakEndsStatement, false, "a op:= b op:; c op:= d"},
        {u"a = b +\nc", ODContext::optionLineBreakEndsStatement, false, "a op:= b op:+ c"},
        {u"a = b\nc = d", 0, false, "a op:= b c op:= d"},
        {u"a = 1\n\"s\"", ODContext::optionLineBreakEndsStatement, false,
         "a op:= lit:1 op:; lit:\"s\""},
        {u"a; b; { c; }", 0, true, "$ a op:; $ b op:; {$ c op:;}"},
        {u"x = 1; 2", 0, true, "$ x op:= lit:1 op:; lit:2"},
    };
    for (const Case& c : cases) {
        Parsed parsed(c.text, c.options, c.mark);
        EXPECT_EQ(parsed.Tokens(), c.tokens) << Utf8(c.text);
    }
}

// An opener over named in-memory files.
struct MemoryFiles {
    std::map<std::u16string, std::string> files;
    // Static so that it can serve as a plain function pointer; the file table comes in through
    // pUserData. Names must match exactly, and a null return makes the import report that the file
    // cannot be opened.
    static SSystem::SFileInterface* Open(void* pUserData, const char16_t* pwszName) {
        auto* pSelf = static_cast<MemoryFiles*>(pUserData);
        auto it = pSelf->files.find(pwszName);
        if (it == pSelf->files.end()) {
            return nullptr;
        }
        // Nothing here keeps the pointer, so releasing the buffer is up to the caller.
        auto* pBuffer = new SSystem::SByteBuffer;
        pBuffer->SetLength(static_cast<uint32_t>(it->second.size()));
        // An empty file skips the copy, because memcpy requires valid pointers even for zero
        // bytes.
        if (!it->second.empty()) {
            std::memcpy(pBuffer->GetBuffer(), it->second.data(), it->second.size());
        }
        return pBuffer;
    }
};

// Installs an opener for one test and restores the previous one.
class ScopedOpener {
public:
    explicit ScopedOpener(MemoryFiles& files) {
        // The opener is a static setting, not one of a single script. Both the old function and
        // its user data are saved, as one is of no use without the other. The address of files is
        // handed over, so files must be declared before this object.
        m_pfnOld = ODScript::SetScriptOpener(&MemoryFiles::Open, &files, &m_pOldUserData);
    }
    ~ScopedOpener() { ODScript::SetScriptOpener(m_pfnOld, m_pOldUserData); }

private:
    PFN_OD_OPEN_SCRIPT m_pfnOld;
    void* m_pOldUserData = nullptr;
};

TEST(ODScriptImport, InsertsFilesAndRefusesCycles) {
    MemoryFiles files;
    files.files[u"lib.od"] = "libfn(); // from lib\n";
    files.files[u"sjis.od"] = "s = \"\x82\xa0\";";  // Shift-JIS "あ"
    files.files[u"self.od"] = "#import \"self.od\"\nx";
    files.files[u"a.od"] = "#import <b.od>\na";
    files.files[u"b.od"] = "#import <a.od>\nb";
    // Leaves its #if open on purpose: the #endif that closes it stands in the importing text and
    // draws no message, so open conditions carry over from an imported file to its importer.
    files.files[u"cond.od"] = "#if 1\ninner\n";
    // Must come before the first Parsed, whose constructor already runs the imports.
    ScopedOpener opener(files);
    struct Case {
        const char16_t* text;
        const char* tokens;
        const char* messages;
    } cases[] = {
        {u"#import \"lib.od\"\nmain", "{script lib.od: libfn () op:;} main", ""},
        {u"#import <sjis.od>, Shift_JIS", "{script sjis.od: s op:= lit:\"あ\" op:;}", ""},
        {u"#import 'lib.od' , utf-8 extra", "", "構文エラーです|"},
        {u"#import lib.od", "", "構文エラーです|"},
        {u"#import <lib.od", "", "構文エラーです|"},
        {u"#import <none.od>\nx", "x", "'none.od' を開けません|"},
        {u"#import <self.od>", "{script self.od: x}", "'self.od' のインポートが循環しています|"},
        {u"#import <a.od>", "{script a.od: {script b.od: b} a}",
         "'a.od' のインポートが循環しています|"},
        {u"#import <cond.od>\n#endif\nafter", "{script cond.od: inner} after", ""},
        {u"{ #import <lib.od>\n}", "{{script lib.od: libfn () op:;}}", ""},
    };
    // A cycle is refused at the import that would close it, and the rest of each file is still
    // read: a.od brings in b.od, whose import of a.od fails, leaving b and then a. A malformed
    // #import line inserts nothing.
    for (const Case& c : cases) {
        Parsed parsed(c.text);
        EXPECT_EQ(parsed.Tokens(), c.tokens) << Utf8(c.text);
        EXPECT_EQ(parsed.Messages(), c.messages) << Utf8(c.text);
    }
    // The imported script keeps its own text, and the importer's comment
    // list holds its comments.
    Parsed parsed(u"#import \"lib.od\"\nmain");
    auto* pChild = vslDynamicCast<ODScript>(parsed.script.GetAt(0));
    // Stops the test before the null pointer would be used, should the first element not be a
    // script.
    ASSERT_NE(pChild, nullptr);
    EXPECT_EQ(pChild->m_pParent, &parsed.script);
    EXPECT_EQ(Utf8(pChild->m_strSource), "libfn(); // from lib\n");
    // The one comment is "from lib"; the importing text has none of its own.
    EXPECT_EQ(parsed.script.m_comments.GetLength(), 1u);
}

TEST(ODScriptImport, DepthIsCapped) {
    MemoryFiles files;
    for (int i = 0; i < kODMaxImportDepth + 5; ++i) {
        std::string name = "f" + std::to_string(i) + ".od";
        // Widening char by char is enough because these names are plain ASCII.
        std::u16string wide(name.begin(), name.end());
        // The last file names one that is not in the table. Without the cap the chain would end in
        // a message about a file that cannot be opened, so the single depth message shows that the
        // cap stopped it first.
        files.files[wide] = "#import <f" + std::to_string(i + 1) + ".od>\n";
    }
    ScopedOpener opener(files);
    Parsed parsed(u"#import <f0.od>");
    EXPECT_EQ(parsed.Messages(), "#import の入れ子が深すぎます|");
}

TEST(ODScriptImport, TotalCountIsCapped) {
    // Each file imports the next one twice: without a cap the copies would
    // double at every level.
    MemoryFiles files;
    // Uncapped, g0 would be read once, g1 twice and so on up to g12 at 4096 times, 8191 imports in
    // all.
    for (int i = 0; i < 12; ++i) {
        std::string next = "<g" + std::to_string(i + 1) + ".od>";
        std::string name = "g" + std::to_string(i) + ".od";
        files.files[std::u16string(name.begin(), name.end())] =
            "#import " + next + "\n#import " + next + "\nx\n";
    }
    files.files[u"g12.od"] = "leaf\n";
    ScopedOpener opener(files);
    Parsed parsed(u"#import <g0.od>");
    // Guards the access to the first message below.
    ASSERT_FALSE(parsed.sink.m_messages.empty());
    EXPECT_EQ(parsed.sink.m_messages[0], "#import が多すぎます");
    // The number of messages is left open; what matters is that the cap gives no other kind of
    // error.
    for (const std::string& message : parsed.sink.m_messages) {
        EXPECT_EQ(message, "#import が多すぎます");
    }
}

TEST(ODScriptImport, DefaultOpenerLooksPathsUp) {
    // Without an opener of the machine, #import goes through the default
    // file opener: either separator, and case folded where no exact name
    // exists.
    qgx_test::TempDirectory folder;
    std::filesystem::create_directory(folder.Path() / "sub");
    {
        // The inner block closes the stream, so the content is on disk before the import reads it.
        std::ofstream out(folder.Path() / "sub" / "lib.od", std::ios::binary);
        out << "fromdisk";
    }
    void* pOldUserData = nullptr;
    PFN_OD_OPEN_SCRIPT pfnOld = ODScript::SetScriptOpener(nullptr, nullptr, &pOldUserData);
    // Differs from the created sub/lib.od in both separator and letter case, so a file system that
    // tells case apart needs the folded lookup.
    std::string path = folder.Path().string() + "\\SUB\\Lib.od";
    std::string text = "#import \"" + path + "\"\nafter";
    SSystem::SString strText(text.c_str());
    Parsed parsed(strText.GetText());
    // The import was finished inside the constructor above, so the previous opener can go back
    // before the results are checked.
    ODScript::SetScriptOpener(pfnOld, pOldUserData);
    EXPECT_EQ(parsed.Messages(), "");
    // The imported script is named by the path as the directive wrote it, not by the name found on
    // disk.
    EXPECT_EQ(parsed.Tokens(), "{script " + path + ": fromdisk} after");
}

TEST(ODScriptEntryPoints, LoadFileParseTextAndParseString) {
    qgx_test::TempDirectory folder;
    std::filesystem::path path = folder.Path() / "main.od";
    {
        std::ofstream out(path, std::ios::binary);
        out << "// main\nvar x = 1;\n";
    }
    ParseMachine machine;
    ODContext& context = machine.Context();
    CollectingSink sink;
    ODScript script;
    SSystem::SString strPath(path.string().c_str());
    // Zero means success; the missing file below gives 1.
    EXPECT_EQ(script.LoadFile(&context, strPath.GetText(), &sink), 0);
    EXPECT_EQ(TokenText(&script), "kw:var x op:= lit:1 op:;");
    EXPECT_EQ(Utf8(script.m_strFileName), path.string());
    // The source text keeps the comment and line breaks that the token list leaves out.
    EXPECT_EQ(Utf8(script.m_strSource), "// main\nvar x = 1;\n");

    ODScript missing;
    SSystem::SString strMissing((folder.Path() / "none.od").string().c_str());
    EXPECT_EQ(missing.LoadFile(&context, strMissing.GetText(), &sink), 1);
    // Both loads share the sink, so a count of one also shows that the first load reported
    // nothing.
    ASSERT_EQ(sink.m_messages.size(), 1u);
    EXPECT_EQ(sink.m_messages[0], "ソースファイルを読み込めませんでした");

    const char16_t units[] = u"a b c d";
    ODScript part;
    // The length counts UTF-16 units: 3 covers "a b", and neither the tokens nor the stored source
    // go past it, although the array continues.
    EXPECT_EQ(part.ParseString(&context, units, 3, &sink), 0);
    EXPECT_EQ(TokenText(&part), "a b");
    EXPECT_EQ(Utf8(part.m_strSource), "a b");
}

TEST(ODScriptEntryPoints, ErrorsArePositionedInTheirScript) {
    // Takes the place of the collecting sink because it records a line number with each error.
    SSystem::SParserErrorLogger logger;
    ParseMachine machine;
    ODContext& context = machine.Context();
    ODScript script;
    script.ParseText(&context, u"a\nb \"open", &logger);
    ASSERT_EQ(logger.GetErrorCount(), 1u);
    // Lines count from 1, and the unclosed quote opens on the second one.
    EXPECT_EQ(logger.GetError(0)->m_nLine, 2u);
    EXPECT_EQ(Utf8(logger.GetError(0)->m_strMessage), "二重引用符が閉じられていません");
}

}  // namespace
