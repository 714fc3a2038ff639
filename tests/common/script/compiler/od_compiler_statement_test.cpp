// The compiler's keyword statements, checked as the exact bytes written:
// loops with their exit, back, break and continue jumps, if and else,
// switch, return, modifiers and typed definitions, and the statements the
// compiler refuses or rejects.
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "common/script/od_code_stream.h"
#include "common/script/compiler/od_compiler.h"
#include "common/script/od_context.h"
#include "common/script/compiler/od_module_maker.h"
#include "common/script/od_script.h"
#include "common/system/s_byte_buffer.h"
#include "compiler_test_support.h"
#include "common/script/scope_test_support.h"
#include "common/script/script_parse_support.h"

namespace {

using Ondrel::ExecutableModuleMaker;
using Ondrel::ODClass;
using Ondrel::ODCodeStream;
using Ondrel::ODCompiler;
using Ondrel::ODContext;

using ScriptTest::Bytes;
using ScriptTest::Code;
using ScriptTest::Hex;

class CompilerStatementTest : public ScriptTest::CompilerMachineTest {
protected:
    // Compiles the text as a body's statements in a fresh compiler.
    void Compile(const char16_t* pwszText) {
        NewCompiler();
        Ondrel::ODScript* pScript = Parse(pwszText);
        C().SetGroup(pScript);
        ODCodeStream stream(pScript);
        C().OpenScope();
        C().CompileStatements(stream);
    }
};

// ------------------------------------------------------------------ loops

TEST_F(CompilerStatementTest, ForWithoutConditionHasNoExitJump) {
    Compile(u"for (;;) { continue; break; }");
    ASSERT_FALSE(C().IsRefused());
    EXPECT_EQ(FirstMessage(), "");
    Code expected;
    expected.jump(5);    // 0: over the step, to the body
    expected.jump(-10);  // 5: the (empty) step jumps back to the condition
    expected.jump(-10);  // 10: continue goes to the step
    expected.jump(5);    // 15: break goes past the back jump
    expected.jump(-20);  // 20: the end of the body goes to the step
    EXPECT_EQ(Hex(CodeFrom(0)), Hex(expected.bytes()));
}

// A counted loop keeps its counter and its sum in r1 and r2 from the head
// to the exit: a round is the body, the step and the condition (read where
// the cache holds the counter, the constant as an immediate) and one jump
// back into the body; both are written back once, at the exit.
TEST_F(CompilerStatementTest, CountedLoopKeepsItsVariablesInRegisters) {
    Compile(u"long s; for (int i = 1; i <= 1000; i += 1) s += i;");
    ASSERT_FALSE(C().IsRefused());
    EXPECT_EQ(FirstMessage(), "");
    // The step needs no narrowing to int: the condition lets only values
    // up to 1000 reach it.
    Code round;
    round.op({0xA0, 0x02, 0x01});                                   // s += i
    round.op({0x98, 0x01, 0x01}).i32(1);                            // i += 1
    round.op({0x98, 0x10, 0xF0}).i32(1000).op({0xC5, 0x10, 0x01});  // 1000 >= i
    const auto nRound = int32_t(round.bytes().size());
    round.op({0xD3, 0x10}).i32(-(nRound + 6));
    round.store(0x01, 1, -16).store(0x02, 0, -8);  // the exit
    const std::string code = Hex(CodeFrom(0));
    const std::string tail = Hex(round.bytes());
    ASSERT_GE(code.size(), tail.size());
    EXPECT_EQ(code.substr(code.size() - tail.size()), tail) << code;
    // The head loads both once, before the condition.
    Code head;
    head.load(0x01, 1, -16).load(0x02, 0, -8);
    head.op({0x98, 0x10, 0xF0}).i32(1000).op({0xC5, 0x10, 0x01});
    EXPECT_NE(code.find(Hex(head.bytes())), std::string::npos) << code;
    EXPECT_EQ(C().GetResidentLoopDepth(), 0u);
    EXPECT_EQ(C().GetCacheEntry(0).m_bResident, 0);
}

// A step the condition does not bound keeps its narrowing: "i <= 2^31 - 1"
// lets the largest int through, whose increment wraps.
TEST_F(CompilerStatementTest, UnboundedStepKeepsItsNarrowing) {
    const struct {
        const char16_t* pwszLoop;
        bool bNarrowed;
    } cases[] = {
        {u"long s; for (int i = 0; i < 2147483647; i += 1) s += i;", false},
        {u"long s; for (int i = 0; i <= 2147483647; i += 1) s += i;", true},
        {u"long s; for (int i = 0; i < 100; i++) s += i;", false},
        {u"long s; for (int i = 0; i < 100; i += 2) { s += i; i -= 1; }", true},
        {u"long s; for (short i = 0; i < 32767; i += 1) s += i;", false},
        {u"long s; for (short i = 0; i < 32767; i += 2) s += i;", true},
        {u"long s; for (int i = 100; i > 0; i -= 1) s += i;", false},
        {u"long s; for (int i = 100; i >= 0; i--) s += i;", false},
        {u"long s; for (short i = 100; i > 0; i -= 40000) s += i;", true},
        {u"long s; for (int i = 0; i < 100; i -= 1) s += i;", true},
    };
    for (const auto& c : cases) {
        Compile(c.pwszLoop);
        ASSERT_FALSE(C().IsRefused());
        EXPECT_EQ(FirstMessage(), "");
        const std::string code = Hex(CodeFrom(0));
        const bool bNarrowed = code.find("AB 01 01") != std::string::npos ||
                               code.find("AC 01 01") != std::string::npos;
        EXPECT_EQ(bNarrowed, c.bNarrowed) << ScriptTest::Utf8(c.pwszLoop) << "\n" << code;
    }
}

// Nested loops: the inner loop adds its own residents beside the outer
// loop's and drops only its own at its exit; a native inside the loop
// (the release of the body's object) has the residents written before it
// and loaded again after it.
TEST_F(CompilerStatementTest, NestedLoopsAndNativesKeepResidentsAgreeing) {
    Compile(
        u"long s; for (int i = 0; i < 3; i += 1) { for (int j = 0; j < i; j += 1) { "
        u"Object o; s += j; } s += i; }");
    ASSERT_FALSE(C().IsRefused());
    EXPECT_EQ(FirstMessage(), "");
    const std::string code = Hex(CodeFrom(0));
    // Around "__nod_release_ref": the residents the inner loop writes
    // stored (s in r2, j in r3; i in r1 was written back at the inner
    // loop's head, which only reads it), all three loaded again after.
    Code around;
    around.store(0x02, 0, -8).store(0x03, 1, -24);
    around.call(0).adjust(8);
    around.load(0x01, 1, -16).load(0x02, 0, -8).load(0x03, 1, -24);
    EXPECT_NE(code.find(Hex(around.bytes())), std::string::npos) << code;
    EXPECT_EQ(C().GetResidentLoopDepth(), 0u);
}

TEST_F(CompilerStatementTest, LoopBodyVariablesAreReleasedEachRound) {
    // An object variable of the body: initialised at the top of the body,
    // released at its end (and by the break, before its jump).
    Compile(u"for (;;) { Object a; break; }");
    ASSERT_FALSE(C().IsRefused());
    const Bytes code = CodeFrom(0);
    // Two releases (break, end of body) each call "__nod_release_ref" and
    // unlink the record with 0x80 0x70 0x0E.
    int nUnlinks = 0;
    for (size_t i = 0; i + 2 < code.size(); ++i) {
        if (code[i] == 0x80 && code[i + 1] == 0x70 && code[i + 2] == 0x0E) {
            ++nUnlinks;
        }
    }
    EXPECT_EQ(nUnlinks, 2);
    EXPECT_EQ(C().GetScopeCount(), 1u);
}

TEST_F(CompilerStatementTest, WhileLoopShapes) {
    // b = 0, settled; T: the condition (b, not cached at the loop's head,
    // loaded straight into a temporary), 0xD2 to the exit, the body, 0xD0
    // back to T.
    Code head;
    head.op({0x90, 0x07, 0xF0}).store(0x07, 3, -8);
    head.load(0x10, 3, -8);
    Compile(u"boolean b; while (b) { }");
    ASSERT_FALSE(C().IsRefused());
    Code empty = head;
    empty.op({0xD2, 0x10}).i32(5).jump(-18);
    EXPECT_EQ(Hex(CodeFrom(0)), Hex(empty.bytes()));
    // continue goes back to the condition, break past the back jump.
    Compile(u"boolean b; while (b) { continue; break; }");
    ASSERT_FALSE(C().IsRefused());
    Code jumps = head;
    jumps.op({0xD2, 0x10}).i32(15).jump(-18).jump(5).jump(-28);
    EXPECT_EQ(Hex(CodeFrom(0)), Hex(jumps.bytes()));
}

TEST_F(CompilerStatementTest, BreakInAnIfInsideALoopReleasesBothScopes) {
    Compile(u"boolean b; for (;;) { Object a; if (b) { Object c; break; } }");
    ASSERT_FALSE(C().IsRefused());
    EXPECT_EQ(FirstMessage(), "");
    // The release of an object variable: its value loaded and tested, the
    // slot cleared, "__nod_release_ref" called, the record unlinked.
    const auto release = [](int32_t nValue) {
        Code c;
        c.op({0x88, 0x00, 0x00}).i32(nValue).op({0x90, 0x10, 0x00, 0xC1, 0x10, 0xF0});
        c.op({0xD3, 0x10}).i32(19).store(0xF0, 0, nValue);
        c.op({0xDC, 0x00, 0xD6}).i32(0).op({0x9A}).i32(8).op({0x80, 0x70, 0x0E});
        return c.bytes();
    };
    // c (in the if block) then a (in the loop body), then the jump out.
    Bytes expected = release(-48);
    const Bytes a = release(-16);
    expected.insert(expected.end(), a.begin(), a.end());
    expected.push_back(0xD0);
    const std::string code = Hex(CodeFrom(0));
    const size_t nAt = code.find(Hex(expected));
    ASSERT_NE(nAt, std::string::npos) << code;
    // The break's jump ends where the loop's back jump ends: the exit.
    const Bytes all = CodeFrom(0);
    const size_t nJumpEnd = nAt / 3 + expected.size() + 4;
    int32_t nRelative = 0;
    std::memcpy(&nRelative, &all[nJumpEnd - 4], 4);
    EXPECT_EQ(nJumpEnd + size_t(nRelative), all.size());
}

TEST_F(CompilerStatementTest, SwitchShapesAndMessages) {
    // The selector is evaluated once, before the block, into a hidden local;
    // with no matching case and no default the dispatch ends at the exit.
    Compile(u"int i; switch (i) { case 1: i = 2; }");
    ASSERT_FALSE(C().IsRefused());
    EXPECT_EQ(FirstMessage(), "");
    const Bytes code = CodeFrom(0);
    ASSERT_GE(code.size(), 6u);
    EXPECT_EQ(code[code.size() - 6], 0xD3);  // the last label's jump-if-true
    // The selector (i, in r7) is read once: r16 = r7 appears once before
    // the jump to the dispatch.
    const std::string text = Hex(code);
    const size_t nJump = text.find("D0");
    EXPECT_NE(text.find("90 10 07"), std::string::npos);
    EXPECT_LT(text.find("90 10 07"), nJump);
    struct Case {
        const char16_t* pwszText;
        const char* pszMessage;
    } const cases[] = {
        // Variables a label passes over are kept under a hidden name
        // (objects and pointers made null on the jump to the label).
        {u"int i; switch (i) { Object x; case 1: }", ""},
        {u"int i; switch (i) { case 1: Object x; default: }", ""},
        {u"int i; switch (i) { case 1: Object x = \"a\"; case 2: String y; default: }", ""},
        {u"int i; switch (i) { int x; case 1: }", ""},
        {u"int i; switch (i) { case 1: double x = 2; default: x = 3; }", ""},
        // With no loop around the switch; inside a loop, continue goes on
        // to that loop, as the interpreter's does.
        {u"int i; switch (i) { case 1: continue; }", "switch 文ブロックで continue 文は無効です"},
        {u"int i; for (;;) { switch (i) { case 1: continue; } }", ""},
    };
    for (const Case& c : cases) {
        Compile(c.pwszText);
        EXPECT_EQ(FirstMessage(), c.pszMessage);
    }
}

// --------------------------------------------------------- break, continue

TEST_F(CompilerStatementTest, BreakAndContinueOutsideALoop) {
    struct Case {
        const char16_t* pwszText;
        const char* pszMessage;
    } const cases[] = {
        {u"break;", "break 文に対応する反復文がありません"},
        {u"continue;", "continue 文に対応する反復文がありません"},
        {u"else;", "予約語が無効です"},
        {u"catch;", "予約語が無効です"},
        {u"extends;", "予約語が無効です"},
        {u"implements;", "予約語が無効です"},
        {u"for;", "for 文の構文エラーです"},
        {u"while;", "while 文の構文エラーです"},
        {u"do ; x;", "do ～ while 文の構文エラーです"},
        {u"do ; while;", "do ～ while 文の反復条件がありません"},
        {u"do ; while (x)", "do ～ while 文末のセミコロンがありません"},
        {u"if;", "if 文の条件式がありません"},
        {u"switch;", "switch 文評価式がありません"},
        {u"switch (x) ;", "switch 文ブロックがありません"},
        {u"static;", "アクセス修飾子が無効です"},
        {u"static int x;", "static は不正な修飾です"},
        {u"void x;", "void 変数は定義できません"},
        {u"const void x;", "void 変数は定義できません"},
    };
    for (const Case& c : cases) {
        // The first error wins; what follows it may still refuse.
        Compile(c.pwszText);
        EXPECT_EQ(FirstMessage(), c.pszMessage);
    }
}

// --------------------------------------------------------------- refusals

TEST_F(CompilerStatementTest, RefusedStatements) {
    const char16_t* const texts[] = {
        u"try { } catch (e) { }", u"throw x;",         u"synchronized (x) { }", u"with (x) { }",
        u"import \"a\";",         u"class A { }",      u"struct S { int a; }",  u"function g() { }",
        u"extern int x;",         u"for (k in o) { }",
    };
    for (const char16_t* pwszText : texts) {
        Compile(pwszText);
        EXPECT_TRUE(C().IsRefused()) << ScriptTest::Utf8(pwszText);
        EXPECT_EQ(FirstMessage(), "") << ScriptTest::Utf8(pwszText);
        EXPECT_EQ(m_pMaker->GetCodePosition(), 0u) << ScriptTest::Utf8(pwszText);
    }
}

TEST_F(CompilerStatementTest, DeepNestingRefusesInsteadOfRunningTheStackOut) {
    // Deeply nested statements leave the function to the interpreter.
    std::u16string text = u"boolean b; ";
    for (int i = 0; i < 400; ++i) {
        text += u"if (b) ";
    }
    text += u";";
    Compile(text.c_str());
    EXPECT_TRUE(C().IsRefused());
    EXPECT_EQ(FirstMessage(), "");
    // A hundred levels compile.
    text = u"boolean b; ";
    for (int i = 0; i < 100; ++i) {
        text += u"while (b) ";
    }
    text += u"break;";
    Compile(text.c_str());
    EXPECT_FALSE(C().IsRefused());
    EXPECT_EQ(FirstMessage(), "");
}

// ------------------------------------------------ modifiers and definitions

TEST_F(CompilerStatementTest, ModifiersAndTypedDefinitions) {
    struct Case {
        const char16_t* pwszText;
        const char16_t* pwszName;
        int32_t nKind;
        uint32_t nModifiers;
        int32_t nSlot;
    } const cases[] = {
        {u"int x;", u"x", 4, 0, 8},
        {u"double x;", u"x", 8, 0, 8},
        {u"byte x;", u"x", 0, 0, 8},
        {u"var x;", u"x", -1, 0, 32},
        {u"const int x;", u"x", 4, 0x400, 8},
        {u"private const long x;", u"x", 6, 0x402, 8},
        {u"protected Object x;", u"x", -1, 0x1, 32},
        {u"private public var x;", u"x", -1, 0, 32},
        {u"abstract native char x;", u"x", 3, 0xA00, 8},
        {u"int[] x;", u"x", -1, 0, 32},
    };
    for (const Case& c : cases) {
        Compile(c.pwszText);
        ASSERT_FALSE(C().IsRefused()) << ScriptTest::Utf8(c.pwszText);
        EXPECT_EQ(FirstMessage(), "") << ScriptTest::Utf8(c.pwszText);
        const ODCompiler::Variable* v = C().FindLocal(c.pwszName);
        ASSERT_NE(v, nullptr) << ScriptTest::Utf8(c.pwszText);
        EXPECT_EQ(v->m_nKind, c.nKind) << ScriptTest::Utf8(c.pwszText);
        EXPECT_EQ(v->m_nModifiers, c.nModifiers) << ScriptTest::Utf8(c.pwszText);
        EXPECT_EQ(v->m_nSlotSize, c.nSlot) << ScriptTest::Utf8(c.pwszText);
    }
    // An int without initialiser is 0 in its cache register.
    Compile(u"int x;");
    EXPECT_EQ(Hex(CodeFrom(0)), Hex(Code().op({0x90, 0x07, 0xF0}).bytes()));
}

// ------------------------------------------------------------------ return

TEST_F(CompilerStatementTest, ReturnWithoutValueGivesZero) {
    Compile(u"return;");
    ASSERT_FALSE(C().IsRefused());
    EXPECT_EQ(Hex(CodeFrom(0)), Hex(Code().op({0x90, 0x00, 0xF0}).retUnsaved().bytes()));
    // At the end of the body the ";" may be missing.
    Compile(u"return");
    ASSERT_FALSE(C().IsRefused());
    EXPECT_EQ(Hex(CodeFrom(0)), Hex(Code().op({0x90, 0x00, 0xF0}).retUnsaved().bytes()));
}

}  // namespace
