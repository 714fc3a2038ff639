// Statement execution: loops and their control states, conditionals,
// switch with fall-through and defaults, try/catch/throw, return, with,
// synchronized, import, this-statements, statement markers, rejected
// keywords, the scope discipline on every path and the bound on nesting.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/script/od_class.h"
#include "common/script/od_code.h"
#include "common/script/od_code_stream.h"
#include "common/script/od_context.h"
#include "common/script/od_function.h"
#include "common/script/od_generic_object.h"
#include "common/script/od_nesting.h"
#include "common/script/od_number.h"
#include "common/script/od_script.h"
#include "common/script/od_virtual_machine.h"
#include "common/system/s_parser_error.h"
#include "scope_test_support.h"
#include "script_test_support.h"

namespace {

using namespace Ondrel;
using ScriptTest::Held;
using ScriptTest::PendingMessage;
using ScriptTest::Text;

// A machine with the built-in classes whose main context has one function
// frame of local variables: out (a String the statements append to), n (an
// Integer) and o (an object with the members a = 1 and b = 2).
class StatementTest : public ScriptTest::LocalFrameTest {
protected:
    StatementTest() {
        ODContext& c = *m_pContext;
        c.DefineVariable(u"out", c.NewString(SSystem::SString(u"")));
        c.DefineVariable(u"n", c.NewInteger(0, ODInteger::widthS64));
        auto* pObject = new ODGenericObject(c.GetBuiltinClass(ODContext::classObject));
        c.ReleaseObject(pObject->DefineMember(&c, u"a", c.NewInteger(1, ODInteger::widthS64)));
        c.ReleaseObject(pObject->DefineMember(&c, u"b", c.NewInteger(2, ODInteger::widthS64)));
        c.DefineVariable(u"o", pObject);
    }
    // Resets out and n, runs the text's statements and gives out's text,
    // then "|error: " and the pending message (cleared) and "|control N"
    // for a control state left set (cleared). The scope stack must be as
    // deep afterwards as before.
    std::string Run(const char16_t* pwszText) {
        ODContext& c = *m_pContext;
        ODCodeStream reset(Parse(u"out = \"\"; n = 0;"));
        c.ExecuteStatements(reset, nullptr);
        const uint32_t nScopes = c.GetScopeCount();
        ODCodeStream stream(Parse(pwszText));
        c.ExecuteStatements(stream, nullptr);
        EXPECT_EQ(c.GetScopeCount(), nScopes) << ScriptTest::Utf8(pwszText);
        std::string result = Variable(u"out");
        if (c.GetException() != nullptr) {
            result += "|error: " + PendingMessage(c);
            c.ClearException();
        }
        if (c.m_control != ODContext::controlNone) {
            result += "|control " + std::to_string(c.m_control);
            c.m_control = ODContext::controlNone;
        }
        return result;
    }

    // A function object whose overload runs the tokens of a body text.
    ODFunctionObject* Body(const char16_t* pwszBody) {
        ODScript* pScript = Parse(pwszBody);
        auto* pPrototype = new ODFunctionPrototype;
        pPrototype->m_pBody = pScript;
        auto* pFunction =
            new ODFunctionObject(pPrototype, m_pContext->GetBuiltinClass(ODContext::classFunction));
        m_functions.push_back(pFunction);
        return pFunction;
    }

    void TearDown() override {
        for (ODObject* p : m_functions) {
            m_pContext->ReleaseObject(p);
        }
    }

    std::vector<ODObject*> m_functions;
};

// Sets the abort request of the calling context.
ODObject* RequestAbortNative(ODContext* pContext, void*, ODObject*, ODObject**, int32_t) {
    pContext->RequestAbort();
    return nullptr;
}

struct Case {
    const char16_t* pwszText;
    const char* pszExpected;
};

#define EXPECT_CASES(cases)                                                        \
    for (const Case& c : cases) {                                                  \
        EXPECT_EQ(Run(c.pwszText), c.pszExpected) << ScriptTest::Utf8(c.pwszText); \
    }

TEST_F(StatementTest, SwitchFallsThroughAndTakesTheLaterDefault) {
    static constexpr Case kCases[] = {
        // A matching case without break runs to the end of the block.
        {u"switch (2) { case 1: out += \"a\"; case 2: out += \"b\"; case 3: out += \"c\"; }", "bc"},
        // A break stops it and leaves control state 0.
        {u"switch (2) { case 1: out += \"a\"; case 2: out += \"b\"; break; case 3: out += \"c\"; }",
         "b"},
        // No match and no default: nothing runs.
        {u"switch (9) { case 1: out += \"a\"; case 2: out += \"b\"; }", ""},
        // Of two defaults the later one is used.
        {u"switch (9) { default: out += \"x\"; case 1: out += \"a\"; default: out += \"y\"; }",
         "y"},
        // A matching case wins over a default before it.
        {u"switch (1) { default: out += \"x\"; case 1: out += \"a\"; }", "a"},
        // Strings compare by value.
        {u"switch (\"k\") { case \"j\": out += \"j\"; case \"k\": out += \"k\"; }", "k"},
        // Statements after the switch run after a break inside it.
        {u"switch (1) { case 1: break; } out += \"after\";", "after"},
        // A continue inside a switch is left for the enclosing loop.
        {u"switch (1) { case 1: continue; }", "|control 4"},
        // Errors.
        {u"switch 1;", "|error: switch 文評価式がありません"},
        {u"switch (1) out;", "|error: switch 文ブロックがありません"},
        {u"switch (1) { case 1 out += \"x\"; }", "|error: 数式の解釈中に文末に到達しました"},
    };
    EXPECT_CASES(kCases);
}

TEST_F(StatementTest, LoopsAndTheirControlStates) {
    static constexpr Case kCases[] = {
        // for-in visits the member names, as Strings, in member order.
        {u"for (k in o) out += k;", "ab"},
        {u"for (k in o) { if (k == \"a\") continue; out += k; }", "b"},
        {u"for (k in o) { out += k; break; } out += \"!\";", "a!"},
        {u"for (1 in o) {}", "|error: for in 文の反復変数名が不正です"},
        // An empty for header loops until break.
        {u"for (;;) { n += 1; if (n == 3) break; } out += n;", "3"},
        {u"for (n = 0; n < 3; n += 1) out += n;", "012"},
        {u"for (n = 0; n < 4; n += 1) { if (n == 1) continue; out += n; }", "023"},
        {u"for (n = 0; n < 4; n += 1) { if (n == 2) break; out += n; } out += n;", "012"},
        {u"for n;", "|error: for 文の構文エラーです"},
        // while and do-while.
        {u"while (n < 3) { n += 1; out += n; }", "123"},
        {u"while (false) out += \"x\";", ""},
        {u"while (true) { n += 1; if (n > 2) break; if (n == 1) continue; out += n; }", "2"},
        {u"while n;", "|error: while 文の構文エラーです"},
        {u"do { out += \"d\"; n += 1; } while (n < 2);", "dd"},
        {u"do out += \"d\"; while (false);", "d"},
        {u"do { n += 1; if (n < 3) continue; out += n; } while (n < 5);", "345"},
        {u"do { out += \"x\"; } n;", "|error: do ～ while 文の構文エラーです"},
        {u"do { out += \"x\"; } while;", "|error: do ～ while 文の反復条件がありません"},
        {u"do { out += \"x\"; } while (false)", "|error: do ～ while 文末のセミコロンがありません"},
        // A break ends only the innermost loop.
        {u"for (n = 0; n < 2; n += 1) { while (true) break; out += n; }", "01"},
        // A break or continue outside a loop is left set for the function.
        {u"break; out += \"x\";", "|control 3"},
        {u"continue;", "|control 4"},
        // A return ends the loop and stays set.
        {u"while (true) { out += \"r\"; return 1; }", "r|control 2"},
        // An exception ends the loop.
        {u"while (true) { out += \"t\"; throw \"stop\"; }", "t|error: stop"},
    };
    EXPECT_CASES(kCases);
}

TEST_F(StatementTest, AnAbortRequestEndsLoopsAndStaysSet) {
    ODContext& c = *m_pContext;
    auto* pPrototype = new ODFunctionPrototype;
    pPrototype->m_pfnNative = &RequestAbortNative;
    c.DefineVariable(u"stop",
                     new ODFunctionObject(pPrototype, c.GetBuiltinClass(ODContext::classFunction)));
    static constexpr Case kCases[] = {
        {u"while (true) { out += \"w\"; stop(); out += \"x\"; } out += \"y\";", "w|control 1"},
        {u"for (;;) { for (k in o) { out += k; stop(); } } out += \"y\";", "a|control 1"},
        {u"do { out += \"d\"; stop(); continue; } while (true);", "d|control 1"},
        {u"switch (1) { case 1: out += \"c\"; stop(); break; } out += \"y\";", "c|control 1"},
    };
    EXPECT_CASES(kCases);
}

TEST_F(StatementTest, Conditionals) {
    static constexpr Case kCases[] = {
        {u"if (1 < 2) out += \"t\"; else out += \"f\";", "t"},
        {u"if (1 > 2) out += \"t\"; else out += \"f\";", "f"},
        {u"if (1 > 2) out += \"t\"; out += \"next\";", "next"},
        {u"if (n == 1) out += \"a\"; else if (n == 0) out += \"b\"; else out += \"c\";", "b"},
        {u"if (null) out += \"t\"; else { out += \"e\"; out += \"!\"; }", "e!"},
        {u"if (true) { if (false) out += \"a\"; else out += \"b\"; } else out += \"c\";", "b"},
        {u"if out;", "|error: if 文の条件式がありません"},
        // else and catch cannot start a statement.
        {u"else out += \"x\";", "|error: 予約語が無効です"},
        {u"catch (e) { out += \"x\"; }", "|error: 予約語が無効です"},
        {u"extends;", "|error: 予約語が無効です"},
        // An assignment without ";" at the end of a group runs.
        {u"if (true) { out += \"z\" }", "z"},
        {u";;", ""},
    };
    EXPECT_CASES(kCases);
}

TEST_F(StatementTest, TryCatchAndThrow) {
    static constexpr Case kCases[] = {
        // A named clause without type binds the thrown value.
        {u"try { throw 5; } catch (e) { out += e; }", "5"},
        {u"try throw 5; catch (e) out += e;", "5"},
        // An error in the middle of a single protected statement.
        {u"try out += nope + 1; catch (e) out += \"c\";", "c"},
        {u"try if (1) out += nope + 1; catch (e) out += \"c\";", "c"},
        // A typed clause that matches.
        {u"try { throw 5; } catch (Integer i) { out += i; }", "5"},
        {u"try { throw 5; } catch (Integer) { out += \"i\"; }", "i"},
        // A typed clause that does not match passes to the next one.
        {u"try { throw 5; } catch (HashMap h) { out += \"h\"; } catch (e) { out += \"e\"; }", "e"},
        // Clauses after the one that ran are skipped.
        {u"try { throw 5; } catch (e) { out += \"1\"; } catch (f) { out += \"2\"; } out += \"3\";",
         "13"},
        // Without an exception the clauses are skipped.
        {u"try { out += \"t\"; } catch (e) { out += \"c\"; } out += \"!\";", "t!"},
        // A clause that matches nothing leaves the exception pending.
        {u"try { throw 5; } catch (HashMap h) { out += \"h\"; } out += \"x\";", "|error: 5"},
        // An exception raised in a clause replaces nothing: it is pending.
        {u"try { throw 5; } catch (e) { throw \"again\"; }", "|error: again"},
        // Errors raised by statements are caught as exceptions.
        {u"try { if x; } catch (e) { out += \"caught\"; }", "caught"},
        {u"try synchronized (null) { out += \"x\"; } catch (e) { out += \"c\"; }", "c"},
        // A break inside try reaches the loop.
        {u"for (;;) { try { break; } catch (e) { out += \"c\"; } } out += \"after\";", "after"},
        // A malformed clause: the held exception is pending again.
        {u"try { throw 5; } catch e;", "|error: 5"},
        {u"throw \"boom\"; out += \"x\";", "|error: boom"},
    };
    EXPECT_CASES(kCases);
}

TEST_F(StatementTest, UncaughtExceptionKeepsItsFirstPosition) {
    ODContext& c = *m_pContext;
    const char16_t* pwszText = u"try {\n  throw 5;\n} catch (HashMap h) { n = 1; }";
    ODScript* pScript = Parse(pwszText);
    ODCodeStream stream(pScript);
    c.ExecuteStatements(stream, nullptr);
    ASSERT_NE(c.GetException(), nullptr);
    EXPECT_EQ(Text(c.GetException()), "5");
    ASSERT_NE(c.GetException()->GetClass(), nullptr);
    EXPECT_EQ(ScriptTest::Utf8(c.GetException()->GetClass()->GetName()), "Integer");
    const std::u16string text(pwszText);
    // The place the throw statement recorded, not the try statement's.
    EXPECT_GE(c.m_errorPosition, static_cast<int32_t>(text.find(u"throw")));
    EXPECT_LE(c.m_errorPosition, static_cast<int32_t>(text.find(u";")));
    c.ClearException();
    EXPECT_EQ(Variable(u"n"), "0");
}

TEST_F(StatementTest, WithSynchronizedImportAndReturn) {
    static constexpr Case kCases[] = {
        {u"with (o) out += a + b;", "3"},
        {u"with (o) { a = 7; } out += o.a;", "7"},
        {u"with o;", "|error: with 文が不正です"},
        {u"synchronized (o) { out += \"s\"; }", "s"},
        {u"synchronized (null) { out += \"s\"; }",
         "|error: synchronized 文に null が指定されています"},
        {u"synchronized (o) { break; } out += \"x\";", "|control 3"},
        {u"import \"no/such/script\";", "|error: no/such/script を読み込めませんでした"},
        {u"return; out += \"x\";", "|control 2"},
        {u"return out += \"v\"; out += \"x\";", "v|control 2"},
        {u"return x y;", "|error: 未定義シンボル 'x'"},
    };
    EXPECT_CASES(kCases);
}

TEST_F(StatementTest, FunctionBodies) {
    ODContext& c = *m_pContext;
    // A return inside loops ends them and the function with the value.
    Held result(c, c.CallFunction(Body(u"for (;;) { while (true) { return 7; } } return 1;"),
                                  nullptr, nullptr, 0, 1, nullptr));
    EXPECT_EQ(PendingMessage(c), "");
    EXPECT_EQ(Text(result.Get()), "7");
    EXPECT_EQ(c.m_control, ODContext::controlNone);

    // A break at the top of a function body is an error there.
    Held broken(c, c.CallFunction(Body(u"break;"), nullptr, nullptr, 0, 1, nullptr));
    EXPECT_EQ(PendingMessage(c), "break 文が反復文の内側にありません");
    c.ClearException();
    EXPECT_EQ(c.m_control, ODContext::controlNone);

    // A this-statement runs as an expression on the this-object.
    ODObject* pObject = c.LookupName(u"o");
    Held assigned(
        c, c.CallFunction(Body(u"this.a = 5; return this.a;"), pObject, nullptr, 0, 1, nullptr));
    c.ReleaseObject(pObject);
    EXPECT_EQ(PendingMessage(c), "");
    EXPECT_EQ(Text(assigned.Get()), "5");
    EXPECT_EQ(Run(u"out += o.a;"), "5");
    EXPECT_EQ(c.GetScopeCount(), 1u);
}

// Counts the statements the markers report.
class MarkerListener : public ODContext::DebugListener {
public:
    void OnStatement(ODContext*, ODScript* pScript, int32_t iSource) override {
        m_scripts.push_back(pScript);
        m_positions.push_back(iSource);
    }
    void OnFunctionEnter(ODContext*, ODFunctionPrototype*) override {}
    void OnFunctionLeave(ODContext*, ODScript*, int32_t) override {}
    std::vector<ODScript*> m_scripts;
    std::vector<int32_t> m_positions;
};

TEST_F(StatementTest, StatementMarkersReachTheListener) {
    ODContext& c = *m_pContext;
    const char16_t* pwszText = u"n = 1;\nn = 2;";
    ODScript* pScript = Parse(pwszText, true);
    MarkerListener listener;
    c.SetDebugListener(&listener);
    ODCodeStream stream(pScript);
    c.ExecuteStatements(stream, nullptr);
    c.SetDebugListener(nullptr);
    EXPECT_EQ(PendingMessage(c), "");
    EXPECT_EQ(Variable(u"n"), "2");
    ASSERT_EQ(listener.m_positions.size(), 2u);
    EXPECT_EQ(listener.m_positions[0], 0);
    EXPECT_EQ(listener.m_positions[1], 7);
    EXPECT_EQ(listener.m_scripts[0], pScript);

    // Without a listener the markers do nothing.
    ODCodeStream again(pScript);
    c.ExecuteStatements(again, nullptr);
    EXPECT_EQ(PendingMessage(c), "");
}

TEST_F(StatementTest, ScopesPushedByStatementsAreVisibleOnlyInside) {
    // A variable defined in a loop body's scope is gone after the loop.
    EXPECT_EQ(Run(u"for (k in o) {} out += k;"), "|error: 未定義シンボル 'k'");
    EXPECT_EQ(Run(u"try { throw 1; } catch (e) {} out += e;"), "|error: 未定義シンボル 'e'");
    EXPECT_EQ(Run(u"with (o) {} out += a;"), "|error: 未定義シンボル 'a'");
}

TEST_F(StatementTest, DeepNestingRaisesAnErrorInsteadOfRunningTheStackOut) {
    constexpr int kDepth = 20000;
    const std::string kTooDeep[] = {"文の入れ子が深すぎます", "数式の入れ子が深すぎます"};
    auto isTooDeep = [&](const std::string& result) {
        return result == "|error: " + kTooDeep[0] || result == "|error: " + kTooDeep[1];
    };
    // Nested if statements without groups.
    std::u16string text;
    for (int i = 0; i < kDepth; ++i) {
        text += u"if (1) ";
    }
    text += u"out += \"x\";";
    std::string result = Run(text.c_str());
    EXPECT_TRUE(isTooDeep(result)) << result;

    // A long else-if chain.
    text.clear();
    for (int i = 0; i < kDepth; ++i) {
        text += u"if (0) n = 1; else ";
    }
    text += u"out += \"z\";";
    result = Run(text.c_str());
    EXPECT_TRUE(isTooDeep(result)) << result;

    // Blocks as deep as the source allows run.
    text.clear();
    for (int i = 0; i < 200; ++i) {
        text += u"if (1) { ";
    }
    text += u"out += \"b\";";
    for (int i = 0; i < 200; ++i) {
        text += u"} ";
    }
    EXPECT_EQ(Run(text.c_str()), "b");

    // Skipping a deep statement never recurses without bound.
    text = u"if (false) ";
    for (int i = 0; i < kDepth; ++i) {
        text += u"while (1) ";
    }
    text += u"n = 1; out += \"skipped\";";
    EXPECT_EQ(Run(text.c_str()), "skipped");
}

TEST_F(StatementTest, StatementNestingStopsAtOneDepthInEveryBuild) {
    // n if statements around a statement nest n + 1 levels; the limit is a
    // count, the same in every build.
    auto nested = [](int nIfs) {
        std::u16string text;
        for (int i = 0; i < nIfs; ++i) {
            text += u"if (1) ";
        }
        return text + u"out += \"x\";";
    };
    EXPECT_EQ(Run(nested(Ondrel::kODMaxStatementDepth - 1).c_str()), "x");
    EXPECT_EQ(Run(nested(Ondrel::kODMaxStatementDepth).c_str()), "|error: 文の入れ子が深すぎます");
}

}  // namespace
