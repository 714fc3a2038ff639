// Compiled against interpreted: each script of the table defines functions
// and calls f(); it runs once on a machine that interprets and once on a
// machine that compiles its functions to VM code (run on a Mirel2 VM
// environment). The result's text, the exception's message and the line
// of the error must be the same. Each table runs twice: with the compiled
// modules on the VM's interpreter and compiled further to native code. A
// function the compiler leaves to the interpreter agrees trivially, so the
// table also says which functions the compiler must take.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/script/compiler/od_compiler_driver.h"
#include "common/script/compiler/od_runtime_support.h"
#include "common/script/od_class.h"
#include "common/script/od_context.h"
#include "common/script/od_generic_object.h"
#include "common/script/od_function.h"
#include "common/script/od_virtual_machine.h"
#include "common/system/s_string.h"
#include "common/vm/vcs_context.h"
#include "common/vm/vcs_script_host_vm.h"
#include "common/vm/vcs_thread.h"
#include "compiler_test_support.h"
#include "common/script/scope_test_support.h"
#include "common/script/script_test_support.h"

namespace {

struct Case {
    const char16_t* pwszScript;  // defines f (and maybe more), called as f()
    bool bCompiled;              // the compiler must take f (false: either way)
    // Where compiled code gives something else by its own rules, what it
    // gives (null: the same as the interpreter).
    const char* pszCompiledDiffers = nullptr;
    // A class whose constructor the compiler must take (null: none).
    const char16_t* pwszConstructorOf = nullptr;
    // The error's column must agree too, not only its line (false: only the
    // line, where compiled code meets the error elsewhere).
    bool bColumn = true;
};

// What a script gave: f's result, the pending message and the error line.
struct Outcome {
    std::string strResult;
    std::string strError;
    int32_t nLine = 0;
    int32_t nColumn = 0;
    bool bCompiled = false;
    bool bConstructorCompiled = false;
    bool bNative = false;  // f's module holds native code entered at f

    std::string Describe(bool bColumn = false) const {
        std::string s = strResult;
        if (!strError.empty()) {
            s += " | error: " + strError + " @ line " + std::to_string(nLine);
            if (bColumn) {
                s += ":" + std::to_string(nColumn);
            }
        }
        return s;
    }
};

class DifferentialTest : public ScriptTest::CompiledMachineTest {
protected:
    // Runs pwszFirst (which declares class P, function g and the globals a
    // and s), adds the integer members a, b and z to P's prototype, then
    // runs pwszSecond: interpreted, then with functions compiled (g must
    // compile). Both runs must agree; gives s's text, "|" and the errors.
    std::string RunWithMembersAddedBetween(const char16_t* pwszFirst, const char16_t* pwszSecond) {
        std::string results[2];
        for (int i = 0; i < 2; ++i) {
            Restart();
            CompileFunctions(i == 1);
            std::string strText = Run(pwszFirst);
            auto* pClass = vslDynamicCast<Ondrel::ODClass>(Defined(u"P"));
            EXPECT_NE(pClass, nullptr);
            auto* pPrototype = pClass != nullptr
                                   ? vslDynamicCast<Ondrel::ODGenericObject>(pClass->m_pPrototype)
                                   : nullptr;
            EXPECT_NE(pPrototype, nullptr);
            if (pPrototype == nullptr) {
                return "";
            }
            for (const char16_t* pwszName : {u"a", u"b", u"z"}) {
                m_pContext->ReleaseObject(
                    pPrototype->DefineMember(m_pContext, pwszName, m_pContext->NewInteger(5, 7)));
            }
            strText += Run(pwszSecond);
            m_pContext->ClearException();
            results[i] = ScriptTest::Text(Defined(u"s")) + "|" + strText;
            if (i == 1) {
                EXPECT_TRUE(IsCompiled(Prototype(u"g")));
            }
            // The scope outlives the class: the instances go first.
            EXPECT_EQ(Run(u"a = null; b = null;"), "");
            m_pVM->SetCompileFunctions(false);
        }
        EXPECT_EQ(results[1], results[0]);
        return results[0];
    }

    // Calls f() into r: r's text, then "!" with the error and its line and
    // column when it raised one (the error cleared), then ";".
    std::string CallF() {
        const std::string strError = Run(u"r = f();");
        std::string strStep = ScriptTest::Text(Defined(u"r"));
        if (!strError.empty()) {
            strStep += "!" + strError + "@" + std::to_string(ErrorLine()) + ":" +
                       std::to_string(ErrorColumn());
            m_pContext->ClearException();
        }
        return strStep + ";";
    }

    std::string CallAcrossReplacements(Ondrel::ODClass* pB, const char16_t* pwszSecond,
                                       const char16_t* pwszSecondArgs);

    // Runs the text while another thread, once the machine's thread is made
    // and has run a while, requests an interrupt; the message left pending.
    std::string RunInterrupted(const char16_t* pwszText) {
        Ondrel::ODContext* pContext = m_pContext;
        // The request is raised again until the run ends, so that these
        // tests never wait on the fate of one request (RunInterruptedOnce
        // checks that one is enough).
        std::atomic<bool> bDone{false};
        std::thread raiser([pContext, &bDone] {
            VCSMirel2::ThreadObject* pThread = nullptr;
            while (pThread == nullptr && !bDone.load()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                pThread = std::atomic_ref<VCSMirel2::ThreadObject*>(pContext->m_vmThread)
                              .load(std::memory_order_acquire);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            // The thread is read again each time: a run may take a thread of
            // its own in place of the one seen first.
            while (pThread != nullptr && !bDone.load()) {
                pThread->RaiseFlags(VCSMirel2Processor::FLAG_INTERRUPT_REQUEST);
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                pThread = std::atomic_ref<VCSMirel2::ThreadObject*>(pContext->m_vmThread)
                              .load(std::memory_order_acquire);
            }
        });
        std::string strError = Run(pwszText);
        bDone.store(true);
        raiser.join();
        // A request raised as the run ended is not left for the next run.
        if (VCSMirel2::ThreadObject* pThread = pContext->m_vmThread) {
            pThread->ClearFlags(VCSMirel2Processor::FLAG_INTERRUPT_REQUEST);
        }
        return strError;
    }
    // Runs the text with a single interrupt request, raised once the
    // context has its VM thread and the run has gone a while (without
    // bRaise, the text's natives raise it themselves): that request alone
    // must stop the run. A request that is lost fails the test after a long
    // wait, and more requests then end the run. The message left pending.
    std::string RunInterruptedOnce(const char16_t* pwszText, bool bRaise = true) {
        Ondrel::ODContext* pContext = m_pContext;
        std::atomic<bool> bDone{false};
        std::atomic<bool> bRaised{!bRaise};
        std::thread raiser([pContext, &bDone, &bRaised, bRaise] {
            VCSMirel2::ThreadObject* pThread = nullptr;
            while (pThread == nullptr && !bDone.load()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                pThread = std::atomic_ref<VCSMirel2::ThreadObject*>(pContext->m_vmThread)
                              .load(std::memory_order_acquire);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            if (pThread == nullptr || bDone.load()) {
                return;
            }
            if (bRaise) {
                pThread->RaiseFlags(VCSMirel2Processor::FLAG_INTERRUPT_REQUEST);
                bRaised.store(true);
            }
            // A lost request would leave the run going for ever: after a
            // long wait the test fails and ends the run with more requests.
            for (int i = 0; i < 500 && !bDone.load(); ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            if (!bDone.load()) {
                VCSMirel2::ThreadObject* pNow =
                    std::atomic_ref<VCSMirel2::ThreadObject*>(pContext->m_vmThread)
                        .load(std::memory_order_acquire);
                ADD_FAILURE() << "the interrupt request was lost (flag word "
                              << (pNow != nullptr ? pNow->GetFlags() : 0u) << ")";
                while (!bDone.load()) {
                    if (pNow != nullptr) {
                        pNow->RaiseFlags(VCSMirel2Processor::FLAG_INTERRUPT_REQUEST);
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                }
            }
        });
        std::string strError = Run(pwszText);
        bDone.store(true);
        raiser.join();
        EXPECT_TRUE(bRaised.load());
        return strError;
    }
    // Whether every overload the class's constructor declares itself (not
    // those it inherits) was compiled.
    bool IsConstructorCompiled(const char16_t* pwszClass) {
        auto* pClass = vslDynamicCast<Ondrel::ODClass>(Defined(pwszClass));
        Ondrel::ODFunctionObject* pConstructor =
            pClass != nullptr ? pClass->m_pConstructor : nullptr;
        if (pConstructor == nullptr) {
            return false;
        }
        uint32_t nOwn = 0;
        for (uint32_t i = 0; i < pConstructor->GetPrototypeCount(); ++i) {
            Ondrel::ODFunctionPrototype* pPrototype = pConstructor->GetPrototype(i);
            if (pPrototype->m_pClass != pClass) {
                continue;
            }
            ++nOwn;
            if (!IsCompiled(pPrototype)) {
                return false;
            }
        }
        return nOwn > 0;
    }

    Outcome RunOnce(const char16_t* pwszScript, bool bCompile,
                    const char16_t* pwszConstructorOf = nullptr) {
        Restart();
        if (bCompile) {
            CompileFunctions(true);
        }
        Outcome outcome;
        std::string strDefine = Run(pwszScript);
        if (!strDefine.empty()) {
            outcome.strError = "definition: " + strDefine;
            m_pContext->ClearException();
            return outcome;
        }
        outcome.bCompiled = IsCompiled(Prototype(u"f"));
        outcome.bNative = IsNative(Prototype(u"f"));
        outcome.bConstructorCompiled =
            pwszConstructorOf != nullptr && IsConstructorCompiled(pwszConstructorOf);
        // Two calls: a compiled function must leave nothing behind that
        // changes the second.
        Run(u"var r = null;");
        for (int i = 0; i < 2; ++i) {
            outcome.strError = Run(u"r = f();");
            if (!outcome.strError.empty()) {
                outcome.nLine = ErrorLine();
                outcome.nColumn = ErrorColumn();
                m_pContext->ClearException();
                break;
            }
        }
        outcome.strResult = ScriptTest::Text(Defined(u"r"));
        m_pVM->SetCompileFunctions(false);
        return outcome;
    }

    void Check(const Case* pCases, size_t nCount) {
        for (size_t i = 0; i < nCount; ++i) {
            const Case& c = pCases[i];
            const Outcome interpreted = RunOnce(c.pwszScript, false);
            const Outcome compiled = RunOnce(c.pwszScript, true, c.pwszConstructorOf);
            const std::string strText = ScriptTest::Utf8(c.pwszScript);
            if (c.pszCompiledDiffers != nullptr) {
                EXPECT_EQ(compiled.Describe(c.bColumn), c.pszCompiledDiffers) << strText;
                EXPECT_NE(interpreted.Describe(c.bColumn), c.pszCompiledDiffers) << strText;
            } else {
                EXPECT_EQ(compiled.Describe(c.bColumn), interpreted.Describe(c.bColumn)) << strText;
            }
            if (c.bCompiled) {
                EXPECT_TRUE(compiled.bCompiled) << strText;
                // With native code on, the native code compiler takes every
                // function the script compiler takes.
                EXPECT_EQ(compiled.bNative, Native()) << strText;
            }
            if (c.pwszConstructorOf != nullptr) {
                EXPECT_TRUE(compiled.bConstructorCompiled) << strText;
            }
        }
    }
};

#define CHECK_CASES(cases) Check(cases, sizeof(cases) / sizeof((cases)[0]))

// The interpreter's statement tables, as function bodies with locals.
TEST_P(DifferentialTest, Statements) {
    static const Case kCases[] = {
        // for
        {u"function f() { int n = 0; for (;;) { n += 1; if (n == 3) break; } return n; }", true},
        {u"function f() { String s = \"\"; for (int n = 0; n < 3; n += 1) s += n; return s; }",
         true},
        {u"function f() { String s = \"\"; for (int n = 0; n < 4; n += 1) { if (n == 1) "
         u"continue; s += n; } return s; }",
         true},
        {u"function f() { String s = \"\"; int n; for (n = 0; n < 4; n += 1) { if (n == 2) "
         u"break; s += n; } s += n; return s; }",
         true},
        {u"function f() { int s = 0; for (int i = 0; i < 10; i += 1) for (int j = 0; j < i; "
         u"j += 1) s += j; return s; }",
         true},
        // while and do-while
        {u"function f() { String s = \"\"; int n = 0; while (n < 3) { n += 1; s += n; } return "
         u"s; }",
         true},
        {u"function f() { String s = \"\"; while (false) s += \"x\"; return s; }", true},
        {u"function f() { String s = \"\"; int n = 0; while (true) { n += 1; if (n > 2) break; "
         u"if (n == 1) continue; s += n; } return s; }",
         true},
        {u"function f() { String s = \"\"; int n = 0; do { s += \"d\"; n += 1; } while (n < 2); "
         u"return s; }",
         true},
        {u"function f() { String s = \"\"; do s += \"d\"; while (false); return s; }", true},
        {u"function f() { String s = \"\"; int n = 0; do { n += 1; if (n < 3) continue; s += "
         u"n; } while (n < 5); return s; }",
         true},
        {u"function f() { String s = \"\"; int n; for (n = 0; n < 2; n += 1) { while (true) "
         u"break; s += n; } return s; }",
         true},
        {u"function f() { int n = 0; while (true) { Object a = \"x\"; if (n > 5) { Object b = "
         u"a; break; } n += 1; } return n; }",
         true},
        // if
        {u"function f() { if (1 < 2) return \"t\"; else return \"f\"; }", true},
        {u"function f() { if (1 > 2) return \"t\"; return \"next\"; }", true},
        {u"function f() { int n = 0; if (n == 1) return \"a\"; else if (n == 0) return \"b\"; "
         u"else return \"c\"; }",
         true},
        {u"function f() { String s = \"\"; if (null) s += \"t\"; else { s += \"e\"; s += \"!\"; "
         u"} return s; }",
         true},
        {u"function f() { if (true) { if (false) return \"a\"; else return \"b\"; } else return "
         u"\"c\"; }",
         true},
        // switch
        {u"function f() { String s = \"\"; switch (2) { case 1: s += \"a\"; case 2: s += \"b\"; "
         u"case 3: s += \"c\"; } return s; }",
         true},
        {u"function f() { String s = \"\"; switch (2) { case 1: s += \"a\"; case 2: s += \"b\"; "
         u"break; case 3: s += \"c\"; } return s; }",
         true},
        {u"function f() { String s = \"\"; switch (9) { case 1: s += \"a\"; case 2: s += \"b\"; "
         u"} return s; }",
         true},
        {u"function f() { String s = \"\"; switch (9) { default: s += \"x\"; case 1: s += \"a\"; "
         u"default: s += \"y\"; } return s; }",
         true},
        {u"function f() { String s = \"\"; switch (1) { default: s += \"x\"; case 1: s += \"a\"; "
         u"} return s; }",
         true},
        {u"function f() { String s = \"\"; switch (\"k\") { case \"j\": s += \"j\"; case \"k\": "
         u"s += \"k\"; } return s; }",
         true},
        // The selector is evaluated once, however many labels it meets.
        {u"function f() { int i = 0; switch (i++) { case 5: case 6: case 0: i += 10; } return "
         u"i; }",
         true},
        // A continue inside a switch is the enclosing loop's: the compiler
        // leaves that to the interpreter.
        {u"function f() { int n = 0; int k = 0; while (n < 3) { n += 1; switch (n) { case 2: "
         u"continue; } k += n; } return k; }",
         false},
        // A variable before a label: the interpreter's rule, not compiled.
        {u"function f() { switch (1) { int x = 2; case 1: return x; } return 0; }", false},
        // return
        {u"function f() { return; }", true},
        {u"function f() { return 5; }", true},
        {u"function f() { Object o = \"text\"; return o; }", true},
        // The declared return class converts as the interpreter's call
        // does: a real does not become an int (the compiler raises, and the
        // function is left to the interpreter, which raises when it runs).
        {u"int f() { return 2.75; }", true},
        {u"int f() { return 7; }", true},
        {u"double f() { int i = 3; return i; }", true},
        {u"function f() { while (true) { Object a = \"r\"; return a; } }", true},
        // Refusals: the interpreter runs these.
        {u"function f() { try { throw \"x\"; } catch (e) { return e; } }", false},
        {u"function f() { throw \"stop\"; }", false},
        {u"function f() { Object o = \"a\"; synchronized (o) { return 1; } }", false},
        // Errors at run time keep their message and line.
        {u"function f()\n{\n  int n = 0;\n  Object o = null;\n  return o.x;\n}\n", false},
        // A method called on a null String runs the declared class's method,
        // which reports that this is no String, as the interpreter does.
        {u"function f()\n{\n  int n = 0;\n  String s = null;\n  while (n < 3)\n    n += "
         u"s.length();\n  return n;\n}\n",
         true},
        // An exception raised by a called function leaves the loops (and
        // their objects) of the compiled caller.
        {u"function g() { throw \"stop\"; }\nfunction f()\n{\n  int n = 0;\n  for (;;)\n  {\n"
         u"    Object a = \"x\";\n    n += 1;\n    if (n == 3)\n      g();\n  }\n}\n",
         true},
        {u"function f()\n{\n  int n = 0;\n  while (n < 3)\n  {\n    n += 1;\n    if (n == 2)\n"
         u"      return 10 / (n - 2);\n  }\n}\n",
         true},
        {u"function f()\n{\n  String s = \"\";\n  for (int i = 0; i < 3; i += 1)\n  {\n"
         u"    switch (i)\n    {\n      case 0: s += \"a\"; break;\n      case 1: s += \"b\";\n"
         u"      default: s += \"c\";\n    }\n  }\n  return s;\n}\n",
         true},
        // Modifiers and typed definitions.
        {u"function f() { const int k = 3; int a = k + 1; return a; }", true},
        {u"function f() { double d = 1.5; float g = 2; long l = 3; return d + g + l; }", true},
        {u"function f() { byte b = 300; short s = 70000; char c = 65; return b + s + c; }", true},
        {u"function f() { static int x = 1; return x; }", false},
        {u"function f() { break; }", false},
        {u"function f() { continue; }", false},
        {u"function f() { int x; else x = 1; }", false},
    };
    CHECK_CASES(kCases);
}

// A statement whose group ends right after its header (a "}" there, or a
// text cut short): a loop runs an empty body, a branch that is taken raises
// the error of an expression that ends before it starts, at the if (or the
// else), and a branch that is not taken raises nothing.
TEST_P(DifferentialTest, StatementsWithoutABody) {
    static const Case kCases[] = {
        {u"function f() { int n = 0; if (true) { while (n++ < 3) } return n; }", true},
        {u"function f() { int n = 0; if (true) { for (; n < 5; n += 1) } return n; }", true},
        {u"function f() { int n = 0; if (true) { for (int i = 0; i < 3; i++) } return n; }", true},
        {u"function f() { int n = 0; if (true) { do } return n; }", false},
        {u"function f()\n{\n  int k = 0;\n  if (k < 2)\n}\n", false},
        {u"function f()\n{\n  int k = 3;\n  if (k < 2)\n}\n", false},
        {u"function f()\n{\n  int k = 3;\n  if (k < 2)\n    k = 1;\n  else\n}\n", false},
        {u"function f()\n{\n  int k = 0;\n  if (k < 2)\n    k = 1;\n  else\n}\n", false},
        {u"function f() { int n = 0; if (true) { if (n == 0) } return n; }", false},
        {u"function f() { int n = 1; if (true) { if (n == 0) } return n; }", false},
        {u"function f() { int n = 0; if (n == 1) { if (n == 0) } return n; }", false},
        {u"function f() { int n = 0; if (true) { switch (n) } return n; }", false},
        {u"function f() { int n = 2; if (n == 1) n = 5; else if (n == 2) }", false},
        {u"function f() { int n = 3; if (n == 1) n = 5; else if (n == 2) }", false},
        // An empty statement is a statement.
        {u"function f() { int n = 0; if (n == 0) ; else ; return n; }", true},
    };
    CHECK_CASES(kCases);
}

// Loops whose counters and sums stay in cache registers for the whole
// loop: every way out (the condition, break, return, an exception, a call
// that runs compiled code with loops of its own) must see their latest
// values.
TEST_P(DifferentialTest, LoopsKeepingVariablesInRegisters) {
    static const Case kCases[] = {
        {u"function f() { long s = 0; int i; for (i = 1; i <= 10; i += 1) s += i; return s * "
         u"100 + i; }",
         true},
        // The step and condition run again at the end of the body; continue
        // still goes through the step.
        {u"function f() { long s = 0; for (int i = 0; i < 10; i++) { if (i % 3 == 0) continue; "
         u"s += i; } return s; }",
         true},
        {u"function f() { double d = 0; int n = 0; while (d < 10) { d += 1.5; n++; } return d + "
         u"n; }",
         true},
        {u"function f() { int n = 0; long s = 0; do { s += n * n; n += 2; } while (n != 10); "
         u"return s + n; }",
         true},
        // Nested loops, break and continue of each, a switch's break.
        {u"function f() { long s = 0; for (int i = 0; i < 6; i += 1) { for (int j = 0; j < 6; "
         u"j += 1) { if (j == 2) continue; if (j > i) break; s += i * 10 + j; } switch (i) { "
         u"case 3: s += 1000; break; default: s -= 1; } } return s; }",
         true},
        // Breaks out of the inner loop, leaving the outer loop's variables.
        {u"function f() { int i = 0; int j = 0; long s = 0; while (i < 5) { j = 0; while (true) "
         u"{ j += 1; if (j >= i) break; } s = s * 3 + j; i += 1; } return s + i * 1000 + j; }",
         true},
        // A return from inside the loop, and a return of a loop variable.
        {u"function f() { int k = 0; for (int i = 0; i < 100; i += 1) { k += i; if (k > 50) "
         u"return k * 1000 + i; } return -1; }",
         true},
        // Calls inside the loop: compiled callees use the same registers.
        {u"function h(n) { long t = 0; for (int j = 0; j < n; j += 1) t += j; return t; }\n"
         u"function f() { long s = 0; int i = 0; for (; i < 8; i += 1) s += h(i) + i; return s "
         u"* 10 + i; }\n",
         true},
        {u"function h(n) { int a = 1; int b = 2; int c = 3; int d = 4; int e = 5; int g = 6; "
         u"int k = 7; return a + b + c + d + e + g + k + n; }\n"
         u"function f() { long s = 0; int i = 0; int m = 3; while (i < 5) { s += h(i) * m; i "
         u"+= 1; m -= 1; } return s * 100 + i * 10 + m; }\n",
         true},
        // An object variable of the body is released each round (a native
        // that may run script code) while the counters stay in registers.
        {u"function f() { String s = \"\"; int n = 0; for (int i = 0; i < 4; i += 1) { Object "
         u"o = \"x\"; s += o; n += i; } return s + n; }",
         true},
        // More locals than cache registers.
        {u"function f() { int a = 1; int b = 2; int c = 3; int d = 4; int e = 5; int g = 6; "
         u"int h = 7; int k = 8; for (int i = 0; i < 4; i += 1) { a += b; b += c; c += d; d += "
         u"e; e += g; g += h; h += k; k += i; } return a + b * 3 + c * 5 + d * 7 + e * 11 + g "
         u"* 13 + h * 17 + k * 19; }",
         true},
        // Counters next to the end of their range: the step wraps where the
        // condition lets the largest value through.
        {u"function f() { long n = 0; int last = 0; for (int i = 2147483640; i <= 2147483647; "
         u"i += 1) { n += 1; last = i; if (n > 20) break; } return n * 10000000000 + last; }",
         true},
        {u"function f() { long n = 0; for (int i = 2147483640; i < 2147483647; i++) n += i; "
         u"return n; }",
         true},
        {u"function f() { long n = 0; for (byte b = 120; b >= -128; b -= 3) { n += b; if (n < "
         u"-2000) break; } return n; }",
         true},
        // Narrow kinds wrap as they are written.
        {u"function f() { byte b = 0; short h = 0; char c = 0; for (int i = 0; i < 300; i += "
         u"1) { b += 1; h -= 300; c += 7; } return b * 1000000 + h + c; }",
         true},
        {u"function f() { double d = 0; long n = 0; for (int i = 0; i < 10; i += 1) { d += 0.1; "
         u"n -= i; } return d + n; }",
         true},
        // Comparisons the other way round, with constants on either side.
        {u"function f() { long s = 0; for (int i = 10; 0 < i; i -= 1) { if (i >= 5) s += 1; if "
         u"(5 > i) s += 10; if (i == 7) s += 100; if (i != 7) s += 1000; if (i <= 3) s += "
         u"10000; } return s; }",
         true},
        {u"function f() { double x = 0.5; long n = 0; while (x < 100) { if (x > 10.5) n += 1; x "
         u"*= 1.5; } return n * 1000 + x; }",
         true},
        // An exception inside the loop: its line is the interpreter's.
        {u"function f()\n{\n  int n = 10;\n  long s = 0;\n  for (int i = 0; i < 20; i += 1)\n"
         u"  {\n    s += i;\n    n -= 1;\n    s += 100 / n;\n  }\n  return s;\n}\n",
         true},
        {u"function g(k) { if (k == 3) throw \"three\"; return k; }\n"
         u"function f()\n{\n  long s = 0;\n  for (int i = 0; i < 5; i += 1)\n    s += g(i);\n"
         u"  return s;\n}\n",
         true},
        {u"function f()\n{\n  int n = 0;\n  for (int i = 0; i < 5; i += 1)\n    n += i;\n"
         u"  for (int j = 0; j < 5; j += 1)\n    n = n * 2 / (3 - j);\n  return n;\n}\n",
         true},
        // A condition with a division by zero inside.
        {u"function f()\n{\n  int z = 3;\n  long s = 0;\n  for (int i = 0; i < 10 / z; i += 1)\n"
         u"  {\n    s += i;\n    z -= 1;\n  }\n  return s;\n}\n",
         true},
    };
    CHECK_CASES(kCases);
}

// Expressions, operators and conversions.
TEST_P(DifferentialTest, Expressions) {
    static const Case kCases[] = {
        {u"function f() { return 1 + 2 * 3 - 4 / 2; }", true},
        {u"function f() { int a = 7; int b = 3; return a % b + a / b; }", true},
        // An int operand with a real one: the left operand's class decides
        // with the real's state (an Integer divided by an integral Number
        // is an integer quotient, by a real one a real).
        {u"function f() { int a = 7; double b = 2; return a / b; }", true},
        {u"function f() { int a = 7; double b = 2.0; return a / b; }", true},
        {u"function f() { int a = 5; a += 3; a -= 1; a *= 2; a /= 7; return a; }", true},
        {u"function f() { int a = 6; return (a & 3) | (a ^ 1) << 2; }", true},
        {u"function f() { int a = -17; return a >> 2; }", true},
        {u"function f() { int a = -17; return a >>> 28; }", true},
        {u"function f() { int a = 3; return a++ + ++a; }", true},
        {u"function f() { int a = 3; return a-- - --a; }", true},
        {u"function f() { int a = 3; return a < 4 && a > 2; }", true},
        {u"function f() { int a = 3; return a > 4 || a == 3; }", true},
        {u"function f() { int a = 3; return !(a != 3); }", true},
        {u"function f() { int a = 3; return a > 2 ? \"big\" : \"small\"; }", true},
        // ?: with an int branch and a real branch has the real class.
        {u"function f() { int a = 3; return a > 2 ? 1 : 2.5; }", true, "1."},
        {u"function f() { double d = 2.5; return (int) d; }", true},
        {u"function f() { double d = -2.5; int i = d; return i; }", true},
        {u"function f() { int i = 2147483647; i += 1; return i; }", true},
        {u"function f() { long l = 9223372036854775807; l += 1; return l; }", true},
        {u"function f() { byte b = 127; b += 1; return b; }", true},
        {u"function f() { String s = \"a\"; s = s + 1 + 2.5; return s; }", true},
        {u"function f() { String s = \"ab\"; return s == \"ab\"; }", true},
        {u"function f() { Object o = null; return o == null; }", true},
        {u"function f() { int a = 1; int b = 0; return a / b; }", true},
        {u"function f() { int a = 1; int b = 0; return a % b; }", true},
        {u"function f() { double a = 1; double b = 0; return a / b; }", true},
        {u"function f() { return Math.sqrt(2.0); }", false},
        {u"function f() { double x = -3.5; return Math.max(x, -4.0); }", false},
        // Forms the native code compiler must take as the VM does: real
        // comparisons, conversions and casts, the inline Math forms, 64-bit
        // wrap-around, and faults at a line inside a loop.
        {u"function f() { double x = 0.5; int n = 0; while (x < 100.0) { x = x * 3.0 + 0.25; n "
         u"+= 1; } return n + (x == x) + (x != 1.0); }",
         true},
        {u"function f() { double d = 300.75; byte b = (byte) d; char c = (char) 65.9; short s = "
         u"(short) -40000.5; return b + \"/\" + c + \"/\" + s + \"/\" + (boolean) d; }",
         true},
        {u"function f() { double s = 0; for (int i = 1; i < 20; i += 1) s += Math.sqrt(i) + "
         u"Math.max(-i, -3.5) + Math.min(i, 2.5) + Math.abs(-i); return s; }",
         false},
        {u"function f() { long a = 1; for (int i = 0; i < 70; i += 1) a = a * 3 + i; return a; }",
         true},
        {u"function f()\n{\n  int s = 0;\n  for (int i = 5; i > -5; i -= 1)\n  {\n"
         u"    s += 100 % i;\n  }\n  return s;\n}\n",
         true},
        // Neither adds the array's length property.
        {u"function f() { int[] a = new int[4]; a[2] = 7; return a[2] + a.length; }", false},
    };
    CHECK_CASES(kCases);
}

// A double local that may hold an integral Number holds the Number itself;
// a real stored into it, or a step by a real (+=, -=, *=, /=), changes that
// Number in place: its integral value read as a real, the result real. A
// step by an integer, or by a constant cast from one, keeps the Number's own
// rules (an integral sum stays integral), and a var given the local sees
// every later step.
TEST_P(DifferentialTest, BoxedRealLocalStepsByRealsInPlace) {
    static const Case kCases[] = {
        {u"function f() { double s = 0; for (int i = 0; i < 10; i += 1) s += i * 0.5; "
         u"return s; }",
         true},
        {u"function f() { double s = 0; for (int i = 0; i < 0; i += 1) s += i * 0.5; "
         u"return s; }",
         true},
        {u"function f() { double s = 3; s += 0.5; s -= 0.5; return s + \"|\" + (s == 3); }", true},
        {u"function f() { double s = 7; double h = 2.0; s /= h; String a = \"\" + s; s *= h; "
         u"return a + \"|\" + s; }",
         true},
        {u"function f() { double s = -4; s *= 0.25; return s; }", true},
        {u"function f() { double s = 1; s += 2; String a = \"\" + s; s += 0.5; s += 1; "
         u"return a + \"|\" + s; }",
         true},
        {u"function f() { double s = 2; s = 1.5; String a = \"\" + s; s = 4; return a + \"|\" "
         u"+ s; }",
         true},
        {u"function f() { double s = 0; s += (double) 3; return s; }", true},
        {u"function f() { double s = 0; s = (double) 3; return s; }", true},
        {u"function f() { double s = 5; var t = s; s += 1.5; s -= 0.5; return t; }", false},
        {u"function f() { double s = 0; double d = 0.0 / 0.0; s += d; return s + \"|\" + (s == s);"
         u" }",
         true},
        {u"function f() { double s = 2147483647; s += 1.0; s += 1; return s; }", true},
        {u"function f() { float s = 1; s += 0.1; return s; }", true},
        {u"function f() { Number s = 6; s /= 4.0; return s; }", true},
        {u"function f() { double s = 1; double r = (s += 0.5) * 2.0; return r + \"|\" + s; }",
         true},
        // Right sides whose own Number may be integral: an element of a
        // double array, a double member, a typed pointer's double.
        {u"function f() { double[] a = new double[2]; a[0] = 3; a[1] = 0.5; double s = 0; "
         u"s += a[0]; String t = \"\" + s; s += a[1]; return t + \"|\" + s; }",
         true},
        {u"class P { double d = 3; }\n"
         u"function f() { P o = new P(); double s = 0; s += o.d; String t = \"\" + s; o.d = 0.25; "
         u"s += o.d; return t + \"|\" + s; }",
         true},
        {u"function f() { Float64Pointer p = new Float64Pointer(1); p[0] = 3; double s = 0; "
         u"s += p[0]; return s; }",
         true},
    };
    CHECK_CASES(kCases);
}

// An integer operation's result is 64-bit wide whatever its operands'
// widths; whatever stores it into a narrower place (a local in a register or
// in its frame slot, a member, an element, a compound assignment, a step)
// keeps the place's own width, as the interpreter's variables do.
TEST_P(DifferentialTest, NarrowPlacesKeepTheirWidth) {
    static const Case kCases[] = {
        {u"function f() { int a = 65536; int b = a * a; return b; }", true},
        {u"function f() { int a = 65536; int b = a * a; return b == 0; }", true},
        {u"function f() { byte a = 127; byte b = a * a; return b; }", true},
        {u"function f() { short a = 300; short b = a * a; return b; }", true},
        {u"function f() { char a = 65535; char b = a + a; return b; }", true},
        {u"function f() { long a = 4294967296; long b = a * a; return b; }", true},
        {u"int f() { int a = 2147483647; int b = a + a; return b; }", true},
        {u"function f() { int a = 65536; int b = 0; b = a * a; return b; }", true},
        {u"function f() { char a = 1; char b = a - 2; return b; }", true},
        {u"function f() { byte a = -128; byte b = a / -1; return b; }", true},
        {u"function f() { int a = 3; int b = a << 31; return b; }", true},
        {u"function f() { char a = 65535; int b = a * a; return b; }", true},
        // More locals than cache registers: the later ones live in their
        // frame slots.
        {u"function f() { int p = 1; int q = 2; int r = 3; int s = 4; int t = 5; int u = 6; "
         u"int v = 7; int w = 8; int a = 65536; int b = a * a; short c = a + 300 * 300; "
         u"return b + \",\" + c + \",\" + (p + q + r + s + t + u + v + w); }",
         true},
        // Members, elements and typed-pointer elements.
        {u"class P { int x; byte y; }\n"
         u"function f() { P p = new P(); int a = 65536; byte c = 127; p.x = a * a; "
         u"p.y = c * c; return p.x + \",\" + p.y; }",
         true},
        {u"struct S { short h; char c; }\n"
         u"function f() { S s = new S(); short a = 300; char c = 65535; s.h = a * a; "
         u"s.c = c + c; long r = s.h; return r * 100000 + s.c; }",
         true},
        {u"function f() { byte[] e = new byte[1]; byte a = 127; e[0] = a * a; return e[0]; }",
         true},
        {u"function f() { Uint16Pointer p = new Uint16Pointer(1); char c = 65535; p[0] = c + c; "
         u"return p[0]; }",
         true},
        // Compound assignments, steps, negation and complement.
        {u"function f() { int a = 65536; a *= a; return a; }", true},
        {u"function f() { byte b = 100; b += b; short h = 300; h *= h; char c = 0; c -= 1; "
         u"return b + \",\" + h + \",\" + c; }",
         true},
        {u"function f() { int a = 2147483647; a++; char c = 0; c--; byte b = 127; ++b; "
         u"return a + \",\" + c + \",\" + b; }",
         true},
        {u"function f() { int a = -2147483647 - 1; int b = -a; return b + \",\" + -a; }", true},
        {u"function f() { char c = 5; byte b = -128; return -c + \",\" + -b; }", true},
        {u"function f() { char c = 255; byte q = 3; int x = ~q; return ~c + \",\" + x; }", true},
        // An operation's result is 64-bit wide, and so are its negation and
        // complement; so is an element read through a pointer.
        {u"function f() { char a = 256; char b = 63; return -(a | b) + \",\" + ~(a & b) + \",\" + "
         u"-(a % b) + \",\" + -(a >> 1); }",
         true},
        {u"function f() { Uint8Pointer p = new Uint8Pointer(1); p[0] = 200; return -p[0] + \",\" + "
         u"~p[0]; }",
         true},
        {u"function f() { int a = 300; return -(byte)a + \",\" + ~(char)a + \",\" + -(char)a; }",
         true},
        // The same inside loops, where counters stay in registers.
        {u"function f() { int s = 0; for (int i = 0; i < 3; i++) { int b = i * 1500000000; "
         u"s = s + b; } return s; }",
         true},
        {u"function f() { short s = 1; for (int i = 0; i < 5; i++) s = s * 300; return s; }", true},
    };
    CHECK_CASES(kCases);
}

// A narrow value leaves a function without a return class, and goes into an
// argument, with its own class: its complement and negation keep its width.
TEST_P(DifferentialTest, NarrowValuesKeepTheirClassAsObjects) {
    static const Case kCases[] = {
        {u"function g() { char c = 0; return c; }\nfunction f() { return ~g(); }", true},
        {u"function g() { char c = 65535; return c; }\n"
         u"function f() { return ~g() + \",\" + -g() + \",\" + (g() + 1); }",
         true},
        {u"function g() { short h = -1; byte b = -128; int i = -2147483647 - 1; "
         u"return ~h + \",\" + -b + \",\" + -i; }\n"
         u"function s() { short h = -1; return h; }\nfunction b() { byte x = -128; return x; }\n"
         u"function i() { int x = -2147483647 - 1; return x; }\n"
         u"function f() { return g() + \"|\" + ~s() + \",\" + -b() + \",\" + -i(); }",
         true},
        {u"function h(x) { return ~x; }\nfunction f() { char c = 0; return h(c) + \",\" + "
         u"h((byte) 255) + \",\" + h(c + 0); }",
         true},
        {u"function g() { int a = 1; return (char) a; }\nfunction f() { return ~g(); }", true},
        // Parameters: one of a number class takes the value as its class
        // does, others the object as it is.
        {u"function g(Object x) { return ~x; }\nfunction h(int x) { return ~x; }\n"
         u"function k(short x, y) { return -x + \",\" + -y; }\n"
         u"function f() { char c = 0; short s = -32768; return g(c) + \",\" + h(c) + \",\" + "
         u"k(s, s); }",
         true},
    };
    CHECK_CASES(kCases);
}

// A real taken as an integer by a remainder, a bit operation or a shift is
// rounded to the nearest (ties to even) and cut to its low 32 bits, as a
// Number's integer is: in an expression and in a compound assignment, on
// either side.
TEST_P(DifferentialTest, RealsInIntegerOperationsTakeTheirLow32Bits) {
    static const Case kCases[] = {
        {u"function f() { double a = 3.5; double b = 5000000000.25; double c = -2.5; "
         u"return (a & 7) + \",\" + (b & 0xFFFFFFFFFF) + \",\" + (c | 0) + \",\" + (b << 1) + "
         u"\",\" + (b >> 1) + \",\" + (b >>> 1) + \",\" + (b ^ 1) + \",\" + (b % 1000000); }",
         true},
        {u"function f() { long m = 0xFFFFFFFFFF; double b = 5000000000.5; double k = 33.5; "
         u"return (m & b) + \",\" + (m | b) + \",\" + (m ^ b) + \",\" + (1 << k) + \",\" + "
         u"(m >> k); }",
         true},
        {u"function f() { double w = 5000000000.5; w |= 0; double v = -5000000000.0; v &= -1; "
         u"double x = 5000000000.0; x %= 1000000007; double y = 6000000000.0; y >>= 1; "
         u"return (long) w + \",\" + (long) v + \",\" + (long) x + \",\" + (long) y; }",
         true},
        {u"function f() { long L = 0xFFFFFFFFFF; double b = 5000000000.5; L &= b; long M = 1; "
         u"M <<= 33.5; float g = 1e10; long N = 0xFFFFFFFFFF; N ^= g; "
         u"return L + \",\" + M + \",\" + N; }",
         true},
        {u"function f() { double h = 1e30; double n = -1e300; return (h | 0) + \",\" + (n & -1); }",
         true},
        {u"function f() { long m = 0xFFFFFFFFFF; return (5000000000.5 | 0) + \",\" + "
         u"(1e10 & -1) + \",\" + (6e9 >> 1) + \",\" + (m & 5e9); }",
         true},
    };
    CHECK_CASES(kCases);
}

// A boolean variable given a real takes the real's truth: any value but
// zero (a NaN too) is true, not only those whose integer is not zero; given
// an object, the object's truth.
TEST_P(DifferentialTest, BooleansTakeARealsTruth) {
    static const Case kCases[] = {
        {u"function f() { int d = 0; boolean a = (double) ~d / (double) 0xFFFF; boolean b = 0.5; "
         u"double z = 0.25; boolean c = z; double n = 0; boolean e = n; boolean g = -0.0; "
         u"return a + \",\" + b + \",\" + c + \",\" + e + \",\" + g; }",
         true},
        {u"function f() { double z = 0; boolean q = z / z; boolean r = true; r = 0.125; "
         u"boolean s = true; s = z; return q + \",\" + r + \",\" + s; }",
         true},
        // An object's truth: null, an empty text and a real below one too.
        {u"function g(k) { return k; }\n"
         u"function f() { var v; boolean a = v; boolean b = g(\"abc\"); boolean c = g(\"\"); "
         u"boolean e = g(0.5); boolean h = true; h = g(null); boolean k = true; k = g(\"x\"); "
         u"var w = 0.25; boolean m = w; return a + \",\" + b + \",\" + c + \",\" + e + \",\" + h + "
         u"\",\" + k + \",\" + m; }",
         true},
        {u"function g(int d, boolean b) { return b; }\nfunction h(k) { return k; }\n"
         u"function f() { var v; return g(0, \"abc\") + \",\" + g(0, h(\"\")) + \",\" + "
         u"g(0, h(null)) + \",\" + g(0, 0.5) + \",\" + g(0, v) + \",\" + g(0, 2); }",
         true},
        {u"function f() { var v; int n = 0; for (int i = 0; i < 2; i += 1) { boolean g = v; "
         u"if (!g) n += 1; v = i + 1; } return n; }",
         true},
    };
    CHECK_CASES(kCases);
}

// The interpreter's double, float and Number values keep an integral state
// (ODNumber::m_flagIntegral: an integer from -(2^31 - 1) to 2^31 - 1
// assigned, a step, or the Integer of a remainder, bit operation or shift
// makes it integral; arithmetic on two integral values gives an Integer, a
// division a real), which their text shows ("-1" against "-1."), products
// of large values show (64-bit wrap against a rounded real) and integer
// classes check. Compiled code keeps such locals as Numbers of their own
// (boxed), and real registers only for values that are real for certain.
TEST_P(DifferentialTest, IntegralStateOfRealsAgrees) {
    static const Case kCases[] = {
        {u"function f() { double v = -1.5; v >>>= (double) -149; return \"t \" + v; }", true},
        {u"function f() { double v = -1; v >>= 2; return \"t \" + v; }", true},
        {u"function f() { double v = 3; v = v * (double) 2; return \"t \" + v; }", true},
        // A real state on both sides.
        {u"function f() { double v = 2.5; v += (double) 1; return \"t \" + v; }", true},
        {u"function f() { double v = 7; v /= 2; return \"t \" + v; }", true},
        // Integral products wrap as 64-bit integers; a step makes a real
        // integral; a real assigned makes it real again.
        {u"function f() { double a = 2147483647; double b = a * a * a; return b + \",\" + "
         u"(a * a); }",
         true},
        {u"function f() { double e = 2.5; e++; double g = e; g = g + 0.5; return e + \",\" + g; }",
         true},
        {u"function f() { double s = 0; for (int i = 0; i < 4; i++) { s += i; } return s; }", true},
        {u"function f() { double s = 0; for (int i = 0; i < 4; i++) { s += 0.5; } return s; }",
         true},
        {u"function f() { float x = 3; float y = x / 2; Number n = 5; n *= 2; return x + \",\" + "
         u"y + \",\" + n; }",
         true},
        // Casts: an integer cast to a real class is integral when a 32-bit
        // Number holds it.
        {u"function f() { long L = 5; long M = 4294967296; return (double) L * (double) 3 + \",\" "
         u"+ (double) M + \",\" + (float) 7 / 2; }",
         true},
        // Parameters take the argument's state; an integer return class
        // takes an integral value and refuses a real one.
        {u"function g(double x) { return x * 3; }\n"
         u"function f() { return g(2) + \",\" + g(2.5) + \",\" + g((double) 4); }",
         true},
        {u"function int g(double x) { return x; }\nfunction f() { return g(3); }", true},
        // Real arguments run the version with register parameters, others
        // the boxed one; calls go between the two.
        {u"function h(double x, int n) { if (n == 0) return x; return h(x / 2, n - 1) + \",\" + "
         u"h(x * 2, n - 1); }\n"
         u"function f() { return h(3, 2) + \";\" + h(2.5, 2) + \";\" + h(1e300, 1); }",
         true},
        {u"function g(float a, double b, Number c) { a = a + b; return a + \",\" + b * c; }\n"
         u"function f() { return g(1, 2, 3) + \";\" + g(1.5, 2, 3) + \";\" + g(1.5, 2.5, 3.5); }",
         true},
        {u"function int g(double x) { return x; }\nfunction f() { return g(3.5); }", true},
        {u"function long g() { double d = 2.5; return d * 2; }\nfunction f() { return g(); }",
         true},
        // A boxed local is the interpreter's Number itself: its own == and
        // switch, and returned as it is (not as a variable).
        {u"function f() { var v; double d = 2; return d != v; }", true},
        {u"function g(int k) { double d = k; return d; }\n"
         u"function f() { var v; return (g(2) == 2) + \",\" + (g(2) == v); }",
         true},
        {u"function f() { double d = 2; switch (d) { case 2: return \"two\"; } return \"none\"; }",
         true},
        // A var holding the local's value sees its later assignments, as
        // the interpreter's variable holds the same Number.
        {u"function f() { double d = 2; var w = d; d = 3.5; return w + \",\" + d; }", true},
        // Elements of a double array and members keep their state.
        {u"function f() { double[] a = new double[2]; a[0] = 5; a[1] = 2.5; int n = 3; "
         u"return a[0] * n + \",\" + a[1] * n + \",\" + n / a[0]; }",
         true},
        {u"class P { double y; P() { y = 6; } }\n"
         u"function f() { P p = new P(); double d = 0.5; d = p.y; long k = 1; k += p.y; "
         u"return d + \",\" + k + \",\" + p.y / 4; }",
         true},
    };
    CHECK_CASES(kCases);
}

// A step of a real (++ or --) makes it integral: its value rounded to the
// nearest integer (ties to even), plus or minus one. Both ways give the same
// values, which are these.
TEST_P(DifferentialTest, StepsMakeRealsIntegral) {
    static const struct {
        const char16_t* pwszScript;
        const char* pszResult;
    } kSteps[] = {
        {u"function f() { double d = 0.5; d++; d++; d++; return d; }", "3"},
        {u"function f() { double d = 1.5; d--; return d; }", "1"},
        {u"function f() { double d = 2.5; var a = d++; var b = ++d; return a + \",\" + b + "
         u"\",\" + d; }",
         "2.5,4,4"},
        {u"function f() { double d = -0.5; --d; double e = d + 0.25; return d + \",\" + e; }",
         "-1,-0.75"},
        {u"function f() { float x = 3.75; x++; Number n = 0.5; n--; return x + \",\" + n; }",
         "5,-1"},
        {u"function f() { double d = 0.5; for (int i = 0; i < 3; i++) { d++; } return d; }", "3"},
    };
    for (const auto& c : kSteps) {
        const std::string strText = ScriptTest::Utf8(c.pwszScript);
        const Outcome interpreted = RunOnce(c.pwszScript, false);
        const Outcome compiled = RunOnce(c.pwszScript, true);
        EXPECT_EQ(interpreted.Describe(true), c.pszResult) << strText;
        EXPECT_EQ(compiled.Describe(true), c.pszResult) << strText;
        EXPECT_TRUE(compiled.bCompiled) << strText;
    }
}

TEST_P(DifferentialTest, FloatLocalsHoldDoubles) {
    static const Case kCases[] = {
        {u"function g(int d) { return d; }\n"
         u"function f() { float b = 0.1; g(1); float e = 0.1; e += 0.2; g(2); "
         u"return b + \",\" + e; }",
         true},
        {u"function f() { float p = 0.1; float q = 0.2; float r = 0.3; float s = 0.4; "
         u"float t = 0.5; float u = 0.6; float v = 0.7; float w = 0.8; float x = 0.9; "
         u"double y = 1.1; return (p + q + r + s + t + u + v + w + x + y) * 3; }",
         true},
        {u"function g(float x) { return x * 3; }\n"
         u"function f() { double d = 0.1; float c = (float) d; return g(0.1) + \",\" + c + "
         u"\",\" + (float) 0.7; }",
         true},
        {u"function f() { float s = 0; for (int i = 0; i < 10; i++) { s += 0.1; } return s; }",
         true},
    };
    CHECK_CASES(kCases);
}

// Shift counts are the low 8 bits of the right operand; from 64 on a left
// or logical right shift gives 0, an arithmetic right shift the sign.
TEST_P(DifferentialTest, ShiftCounts) {
    static const Case kCases[] = {
        {u"function f() { long s = 1; long n = 64; return s << n; }", true},
        {u"function f() { long m = -8; int n = 64; return m >> n; }", true},
        {u"function f() { long m = -8; int n = 70; return m >>> n; }", true},
        {u"function f() { long s = 1; int n = 300; return s << n; }", true},
        {u"function f() { long m = -8; int n = -1; return (m << n) + \",\" + (m >> n) + \",\" + "
         u"(m >>> n) + \",\" + (m >>> 256) + \",\" + (m << 63); }",
         true},
        {u"function f() { long s = 1; long m = -8; return (s << 64) + \",\" + (m >> 64) + \",\" + "
         u"(m >>> 70) + \",\" + (m >> 63) + \",\" + (m >>> 63); }",
         true},
        {u"function f() { long s = 1; s <<= 64; long m = -8; m >>= 100; long u = -8; u >>>= 65; "
         u"return s + \",\" + m + \",\" + u; }",
         true},
        {u"function f() { long s = 1; long n = 64; s <<= n; long m = -8; m >>= n; return s + "
         u"\",\" + m; }",
         true},
        {u"function f() { long s = 0; for (int i = 60; i < 70; i++) { long b = 1; s += b << i; "
         u"} return s; }",
         true},
        {u"function f() { int a = -1; int n = 40; int b = a << n; return b + \",\" + (a >>> n); }",
         true},
    };
    CHECK_CASES(kCases);
}

// A Number variable holds an integral value or a real one and takes the low
// 32 bits of an integer: such functions are left to the interpreter.
TEST_P(DifferentialTest, NumberVariables) {
    static const Case kCases[] = {
        {u"function f() { Number n = 5; return n; }", false},
        {u"function f() { Number n = 4294967296; return n; }", false},
        {u"function f() { Number n = 2.5; n = 3; return n + \",\" + (n * 2); }", false},
        {u"function f() { Number n = 7; return n / 2 + \",\" + n + \"x\"; }", false},
        {u"function g(Number n) { return n; }\nfunction f() { return g(5) + \",\" + g(2.5); }",
         false},
    };
    CHECK_CASES(kCases);
}

// A var given a typed local holds that local's own object in the
// interpreter, and the typed local is changed in place (Assign, a step, a
// compound assignment), so each sees the other's later changes. Compiled
// code boxes such a local (its slot holds an object of its class, changed
// in place as the interpreter's is) and gives the var that object.
TEST_P(DifferentialTest, TypedLocalsGivenToAVarShareTheirObject) {
    static const Case kCases[] = {
        {u"function f() { int e = 2; var v = e; e++; return v; }", true},
        {u"function f() { int k = 2; var p = k; p++; return k; }", true},
        {u"function f() { long l = 3; var w; w = l; l *= 2; return w; }", true},
        {u"function f() { double x = 1.5; var y = x; x += 1; return y; }", true},
        {u"function f() { boolean b = true; var bb = b; b = false; return bb; }", true},
        {u"function f() { float r = 0.5; var v = r; r *= 3; return v + \",\" + r; }", true},
        {u"function f() { char c = 65; var v = c; c++; return v + \",\" + c; }", true},
        {u"function f() { short s = 7; var v = s; s -= 9; return v; }", true},
        {u"function f() { Integer i = 4; var v = i; i++; return v; }", true},
        // Narrow widths wrap in place, for the var too.
        {u"function f() { byte b = 127; var v = b; b++; return v + \",\" + b; }", true},
        {u"function f() { byte b = 127; var v = b; v++; return v + \",\" + b; }", true},
        {u"function f() { short s = 32767; var v = s; s += 2; return v; }", true},
        {u"function f() { int n = 2147483647; var v = n; n = n + 1; return v; }", true},
        // A parenthesised read, an Object local, chained assignments.
        {u"function f() { int e = 2; var v = (e); e += 5; return v; }", true},
        {u"function f() { int e = 2; Object o = e; e = 9; return o; }", true},
        {u"function f() { int e = 2; Object o; o = e; e--; return o; }", true},
        {u"function f() { int e = 1; var v; var w; v = w = e; e++; return v + \",\" + w; }", true},
        // A conditional's branch that is a bare read hands on that object.
        {u"function f() { int d = 1; int g = 2; var q = d ? g : g; g++; return q; }", true},
        {u"function f() { int d = 0; int g = 2; int h = 7; var q = d ? g : h; h--; g++; "
         u"return q + \",\" + g + \",\" + h; }",
         true},
        {u"function f() { int d = 1; byte b = 5; long L = 6; var q = d ? b : L; b++; return q; }",
         true},
        {u"function f() { int d = 0; byte b = 5; long L = 6; var q = d ? b : L; L++; return q; }",
         true},
        {u"function f() { int d = 1; int e = 0; int g = 2; int h = 3; "
         u"var q = d ? (e ? g : h) : g; h++; return q; }",
         true},
        {u"function f() { var q; int g = 2; q = g > 1 ? g : 0; g = 5; return q; }", true},
        {u"function f() { int d = 1; int g = 2; var q = (d ? g : 4) + 1; g++; return q; }", true},
        {u"function f() { int d = 0; int g = 2; var q = d ? g : g + 1; g++; return q; }", true},
        // An untyped element or member given it shares it too.
        {u"function f() { int k = 2; Array a = new Array(); a[0] = k; k++; return a[0]; }", true},
        {u"function f() { int k = 2; var a = new Array(); a[1] = k; a[1]++; return k; }", true},
        {u"class P { var x; int y; }\nfunction f() { int k = 2; P p = new P(); p.x = k; p.y = k; "
         u"k++; return p.x + \",\" + p.y; }",
         true},
        // A prefix step, an assignment and a compound assignment give the
        // local's own object; a postfix step a copy.
        {u"function f() { int e = 2; var v = ++e; e++; return v; }", true},
        {u"function f() { int e = 2; var v = (e = 5); e++; return v; }", true},
        {u"function f() { int e = 2; var v = (e += 3); e++; return v; }", true},
        {u"function f() { int e = 2; var v = e++; e++; return v + \",\" + e; }", true},
        {u"function f() { int e = 2; var v = ++e + 1; e++; return v; }", true},
        // A cast and an operator make new objects.
        {u"function f() { int h = 2; var z = (int) h; h++; return z + \",\" + h; }", true},
        {u"function f() { int e = 2; var v = e + 0; e++; return v; }", true},
        {u"function f() { int e = 2; var v = -e; e++; return v; }", true},
        // The boxed local keeps working as a number.
        {u"function f() { int e = 5; var v = e; int s = 0; s = e * 3 + e % 2; e <<= 2; "
         u"return s + \",\" + e + \",\" + v + \",\" + (e > 4) + \",\" + (e == v); }",
         true},
        {u"function f() { long e = 5; var v = e; int[] a = new int[30]; a[e] = 4; "
         u"return a[e] + a[5] + \",\" + (e / 2) + \",\" + (e / 2.0); }",
         true},
        {u"function f() { int e = 2; var v = e; e = \"x\"; return v; }", true, nullptr, nullptr,
         true},
        {u"function f() { int e = 2; var v = e; e = 2.75; return v; }", true},
        {u"function f() { boolean b = false; var v = b; b = 3; return v + \",\" + !b; }", true},
        // A boxed local as a loop's counter.
        {u"function f() { var keep; for (int i = 0; i < 3; i++) { if (i == 1) keep = i; } "
         u"return keep; }",
         true},
        {u"function f() { String s = \"\"; int n = 0; var w = n; while (n < 5) { n += 2; "
         u"s += w; } return s + \",\" + n; }",
         true},
        {u"function f() { String s = \"\"; for (byte i = 120; i > 0; i += 3) { var v = i; "
         u"s += v + \" \"; } return s; }",
         true},
        // A var given a local, then given another value, leaves it alone.
        {u"function f() { int e = 2; var v = e; v = 8; e++; return v + \",\" + e; }", true},
        // A Number local is boxed anyway.
        {u"function f() { Number n = 4; var z = n; n += 1; return z; }", false},
        // A const local given to a var stays with the interpreter.
        {u"function f() { const int e = 2; var v = e; return v; }", false},
    };
    CHECK_CASES(kCases);
}

// A var given the bare name of a var, Object, String or class local is
// bound, in the interpreter, to that variable itself (a variable of those
// classes is a pointer, and the var's Assign takes the object it is given):
// it follows the other variable's later assignments. Compiled code holds
// such a local as the interpreter's variable (found by compiling, as boxed
// locals are) and gives the var that variable.
TEST_P(DifferentialTest, VariablesGivenToAVarFollowTheirAssignments) {
    static const Case kCases[] = {
        {u"function f() { var a = 1; var b = a; a = 2; return b; }", true},
        {u"function f() { var a = 1; var b; b = a; a = 5; return b; }", true},
        {u"function f() { Object o = \"x\"; var c = o; o = \"y\"; return c; }", true},
        {u"function f() { String s = \"a\"; var v = s; s += \"b\"; return v; }", true},
        {u"function f() { String s = \"a\"; var v = s; s = s + 1; return v + \",\" + s; }", true},
        // Chains, the var given another value, the var's own assignments.
        {u"function f() { var a = 1; var b = a; var c = b; a = 3; return c; }", true},
        {u"function f() { var a = 1; var b = a; var c = b; b = 4; a = 3; return a + \",\" + b + "
         u"\",\" + c; }",
         true},
        {u"function f() { var a = 1; var b = a; b = 7; a = 3; return a + \",\" + b; }", true},
        {u"function f() { var a = 1; var b = a; a = b; a = 6; return a + \",\" + b; }", true},
        {u"function f() { var a = 1; var b = a; b += 2; a = 9; return a + \",\" + b; }", true},
        {u"function f() { var a = 1; var b = a; a += 2; return a + \",\" + b; }", true},
        {u"function f() { var a = 1; var b = a; b++; a++; return a + \",\" + b; }", true},
        {u"function f() { var a = 1; var v; var w; v = w = a; a = 8; return v + \",\" + w; }",
         true},
        {u"function f() { var a = 1; var v = (a); a = 2; return v; }", true},
        {u"function f() { var a = 1; var v = (a = 4); a = 5; return v; }", true},
        // An Object local takes the value, not the variable.
        {u"function f() { var a = 1; Object o = a; a = 2; return o; }", true},
        {u"function f() { var a = 1; Object o; o = a; a = 2; return o; }", true},
        {u"function f() { var a = 1; Object o = a; var v = o; o = 3; a = 2; return v; }", true},
        // A class local, null, a typed value given to a String variable.
        {u"class P { var x; }\nfunction f() { P p = new P(); p.x = 1; var v = p; p = new P(); "
         u"p.x = 2; P w = v; return w.x; }",
         true},
        {u"function f() { var a; var b = a; a = 2; return b; }", true},
        {u"function f() { var a = 1; var b = a; a = null; return b == null; }", true},
        {u"function f() { String s = \"a\"; var v = s; s = 5; return v + 1; }", true},
        {u"function f() { var a = 1; var b = a; a = 2; return b == 2; }", true},
        {u"function f() { var a = 2; var b = a; a = 3; switch (b) { case 3: return \"t\"; } "
         u"return \"f\"; }",
         true},
        // Conditionals hand on the variable of a bare name.
        {u"function f() { int d = 1; var a = 1; var b = 2; var q = d ? a : b; a = 5; return q; }",
         true},
        {u"function f() { int d = 0; var a = 1; var b = 2; var q; q = d ? a : b; b = 6; "
         u"a = 5; return q; }",
         true},
        {u"function f() { int d = 1; var a = 1; Object q = d ? a : 0; a = 5; return q; }", true},
        // Elements and members take the variable.
        {u"function f() { var a = 1; Array r = new Array(); r[0] = a; a = 2; return r[0]; }", true},
        {u"function f() { var a = 1; var r = new Array(); r[0] = 5; r[0] = a; a = 2; "
         u"return r[0]; }",
         true},
        {u"class P { var x; }\nfunction f() { var a = 1; P p = new P(); p.x = a; a = 2; "
         u"return p.x; }",
         true},
        // Loops, and a variable declared again each time round.
        {u"function f() { var keep; String s = \"\"; for (int i = 0; i < 3; i++) { var a = i; "
         u"if (i == 0) keep = a; a = i * 10; s += keep; } return s; }",
         true},
        {u"function f() { var a = 0; var b = a; String s = \"\"; while (a < 3) { a = a + 1; "
         u"s += b; } return s; }",
         true},
        // Returned, and given to and returned by other functions.
        {u"function g() { var a = 1; var b = a; a = 2; return b; }\nfunction f() { return g(); }",
         true},
        {u"function g(p) { var b = p; p = 2; return b; }\nfunction f() { return g(1); }", true},
        {u"function g(String p) { var b = p; p += \"z\"; return b; }\n"
         u"function f() { return g(\"y\"); }",
         true},
        {u"function g(p) { p++; return p; }\nfunction f() { var a = 1; var b = a; g(a); "
         u"a = 9; return g(b) + \",\" + a + \",\" + b; }",
         true},
        // A variable passed to an untyped parameter is that parameter's
        // target: what the callee hands back or keeps follows it.
        {u"function k(p) { return p; }\nfunction f() { var a = 1; var r = k(a); a = 5; "
         u"return r; }",
         true},
        {u"function k(p) { var q = p; return q; }\nfunction f() { var a = 1; var r; r = k(a); "
         u"a = 5; return r; }",
         true},
        {u"function k(p) { return p; }\nfunction f() { String a = \"s\"; var r = k(a); "
         u"a = \"t\"; return r; }",
         true},
        {u"function k(String p) { return p; }\nfunction f() { String a = \"s\"; var r = k(a); "
         u"a = \"t\"; return r; }",
         true},
        {u"function k(Object p) { return p; }\nfunction f() { var a = 1; var r = k(a); a = 5; "
         u"return r; }",
         true},
        {u"function k(r, p) { r[0] = p; return 0; }\nfunction f() { var a = 1; "
         u"var r = new Array(); k(r, a); a = 5; return r[0]; }",
         true},
        {u"function k(p) { p++; return 0; }\nfunction f() { var a = 1; k(a); k(a); return a; }",
         true},
        {u"function k(p) { return p; }\nfunction f() { var a = 0; var keep; String s = \"\"; "
         u"for (int i = 1; i < 4; i++) { keep = k(a); a = i * 2; s += keep; } return s; }",
         true},
        {u"function k(p, n) { if (n == 0) return p; return k(p, n - 1); }\n"
         u"function f() { var a = 1; var r = k(a, 50); a = 2; return r + \",\" + k(a, 20); }",
         true},
        // A method whose overload the arguments' values choose: a derived
        // class's untyped parameter takes the variable.
        {u"class A { function m(int a, int p) { return p; } }\n"
         u"class B extends A { function m(a, p) { return p; } }\n"
         u"function f() { var a = 1; A o = new B(); var r = o.m(o, a); a = 5; return r; }",
         true},
        {u"class A { function m(int a, String p) { return 0; } }\n"
         u"function make() { return new B(); }\n"
         u"function f() { String a = \"s\"; A o = make(); var r = new Array(); o.m(r, a); "
         u"a = \"t\"; return r[0]; }\n"
         u"class B extends A { function m(r, p) { r[0] = p; return 0; } }",
         true},
        {u"class A { function m(int a, int p) { return 0; } }\n"
         u"class B extends A { function m(a, p) { p++; return 0; } }\n"
         u"function f() { var a = 1; A o = new B(); o.m(o, a); o.m(o, a); return a; }",
         true},
        // The value a String variable refuses.
        {u"class P { }\nfunction f() { var a = new P(); String s = \"a\"; var v = s; s = a; "
         u"return v; }",
         true, nullptr, nullptr, true},
    };
    CHECK_CASES(kCases);
}

// A typed local passed to an untyped, var or Object parameter is that
// local's own object in the interpreter's callee, whose step changes the
// caller's local too: compiled code boxes such a local (a callee not known
// when compiling is taken as such a one), and a boxed local is passed as it
// is.
TEST_P(DifferentialTest, TypedLocalsPassedToAnUntypedParameterShareTheirObject) {
    static const Case kCases[] = {
        {u"function g(p) { p++; return 0; }\nfunction f() { int e = 2; g(e); return e; }", true},
        {u"function g(p) { p++; return 0; }\n"
         u"function f() { int e = 2; var v = e; g(e); return e + \",\" + v; }",
         true},
        {u"function g(p) { p += 5; p--; return p; }\n"
         u"function f() { byte e = 126; int r = g(e); return e + \",\" + r; }",
         true},
        {u"function g(Object p) { p++; return 0; }\nfunction f() { long e = 2; g(e); return e; }",
         true},
        {u"function g(int p) { p++; return p; }\nfunction f() { int e = 2; int r = g(e); "
         u"return e + \",\" + r; }",
         true},
        {u"function g(p) { p = 7; return 0; }\nfunction f() { int e = 2; g(e); return e; }", true},
        {u"function g(a, p) { p++; return a; }\nfunction f() { double d = 1.5; int e = 2; "
         u"g(d, e); g(e, d); return d + \",\" + e; }",
         true},
        {u"class C { function m(p) { p++; return 0; } }\n"
         u"function f() { int e = 2; C c = new C(); c.m(e); return e; }",
         true},
        {u"class C { var k; function C(p) { p++; k = p; } }\n"
         u"function f() { int e = 2; C c = new C(e); return e + \",\" + c.k; }",
         true},
        // A callee not known when compiling (a var holding a function is
        // not called by compiled code yet).
        {u"function g(p) { p++; return 0; }\nfunction f() { var h = g; int e = 2; h(e); "
         u"return e; }",
         false},
        // A method called by name is the one of the object's class. A
        // method of another signature there is an overload that the
        // declared class's comes before.
        {u"class A { function m(int p) { return 0; } }\n"
         u"class B extends A { function m(p) { p++; return 0; } }\n"
         u"function f() { int e = 2; A o = new B(); o.m(e); return e; }",
         true},
        // When the arguments' values choose the overload, the one chosen
        // may be a derived class's (one declared later too) that takes the
        // local itself.
        {u"class A { function m(int a, int p) { return 0; } }\n"
         u"class B extends A { function m(a, p) { p++; return 0; } }\n"
         u"function f() { int e = 2; A o = new B(); var v = o; o.m(v, e); o.m(1, e); "
         u"return e; }",
         true},
        {u"class A { function m(int a, long p) { return 0; } }\n"
         u"function make() { return new B(); }\n"
         u"function f() { long e = 2; double d = 0.5; A o = make(); var v = o; o.m(v, e); "
         u"o.m(v, d); return e + \",\" + d; }\n"
         u"class B extends A { function m(a, Object p) { p++; return 0; } }",
         true},
    };
    CHECK_CASES(kCases);
}

// Typed parameters given to a var share their object the same way.
TEST_P(DifferentialTest, TypedParametersGivenToAVarShareTheirObject) {
    static const Case kCases[] = {
        {u"function g(int p) { var v = p; p++; return v; }\nfunction f() { return g(2); }", true},
        {u"function g(byte p) { var v = p; p += 1; return v + \",\" + p; }\n"
         u"function f() { return g(127) + \";\" + g(300); }",
         true},
        {u"function g(boolean p) { var v = p; p = false; return v; }\n"
         u"function f() { return g(true) + \",\" + g(0); }",
         true},
        {u"function g(double x) { var v = x; x += 1; return v; }\n"
         u"function f() { return g(1.5) + \",\" + g(2); }",
         true},
        {u"function g(long a, int b) { var v = b; a++; b += a; return v + \",\" + a; }\n"
         u"function f() { return g(1, 2); }",
         true},
        {u"function g(int n) { var last; for (; n < 4; n++) last = n; return last; }\n"
         u"function f() { return g(1); }",
         true},
    };
    CHECK_CASES(kCases);
    for (const Case& c : kCases) {
        Restart();
        CompileFunctions(true);
        ASSERT_EQ(Run(c.pwszScript), "") << ScriptTest::Utf8(c.pwszScript);
        EXPECT_TRUE(IsCompiled(Prototype(u"g"))) << ScriptTest::Utf8(c.pwszScript);
        m_pVM->SetCompileFunctions(false);
    }
}

// Errors of operators are reported where the interpreter reports them: at
// the end of the right operand.
TEST_P(DifferentialTest, ErrorColumns) {
    static const Case kCases[] = {
        {u"function f()\n{\n  int n = 1;\n  int b = 0;\n  return n / b;\n}\n", true, nullptr,
         nullptr, true},
        {u"function f()\n{\n  int x = 1;\n  int b = 0;\n  x += 5 % b;\n  return x;\n}\n", true,
         nullptr, nullptr, true},
        {u"function f()\n{\n  long x = 1;\n  long b = 0;\n  x   %=   b  ;\n  return x;\n}\n", true,
         nullptr, nullptr, true},
        {u"function f()\n{\n  int x = 1;\n  int b = 0;\n  return x + (x / (b));\n}\n", true,
         nullptr, nullptr, true},
        {u"function f()\n{\n  String s = \"a\";\n  return s - 1;\n}\n", true, nullptr, nullptr,
         true},
    };
    CHECK_CASES(kCases);
}

// Native methods of the built-in classes called from compiled code (the
// runtime's call of a native overload): results, arguments given as null
// and as numbers to convert, and the errors of the call and of the native
// with their line and column.
TEST_P(DifferentialTest, NativeMethodsCalledFromCompiledCode) {
    static const Case kCases[] = {
        {u"function f()\n{\n  String s = \"abcabc\";\n  int n = 0;\n"
         u"  for (int i = 0; i < 6; i++) { n = n * 10 + s.indexOf(\"c\", i) + 1; }\n"
         u"  return n + \",\" + s.length() + \",\" + s.substring(2, 4) + s.charAt(5);\n}\n",
         true},
        {u"function f()\n{\n  String s = \"abc\";\n  String t = null;\n"
         u"  return s.compareTo(t) + \",\" + s.indexOf(t);\n}\n",
         true},
        {u"function f()\n{\n  String s = \"abcdef\";\n  double b = 1.0;\n"
         u"  return s.substring(b + 1, 5) + s.charAt(3.0);\n}\n",
         true},
        {u"function f()\n{\n  String s = null;\n  int n = 1;\n  n = n + s.length();\n"
         u"  return n;\n}\n",
         true},
        {u"function f()\n{\n  String s = \"ab\";\n  int n = 0;\n"
         u"  for (int i = 0; i < 3; i++) {\n    n += s.charCodeAt(i);\n  }\n  return n;\n}\n",
         true},
        {u"function f()\n{\n  String s = \"ab\";\n  return s.substring(\"x\", 1);\n}\n", true},
    };
    CHECK_CASES(kCases);
}

// A null argument chooses among overloads, and is bound, as the
// interpreter's null constant: overloads of script methods and constructors
// (an untyped parameter holds null, not undefined), a base class's
// constructor through super, and native overloads.
TEST_P(DifferentialTest, NullArgumentsOfOverloadsAndConstructors) {
    static const Case kCases[] = {
        {u"class C {\n  String g(String s) { return \"S\"; }\n  String g(int n) { return \"I\"; "
         u"}\n  String h(int n) { return \"I\"; }\n  String h(String s) { return \"S\"; }\n"
         u"  String k(Object o) { return \"O\"; }\n  String k(String a, String b) { return "
         u"\"SS\"; }\n  String m(int a) { return \"i\"; }\n  String m(a) { return \"u:\" + (a "
         u"== null); }\n}\nfunction f()\n{\n  C c = new C();\n  Object o = null;\n  var v;\n"
         u"  return c.g(null) + c.h(null) + c.k(null) + c.k(null, null) + c.m(null) + c.g(o) + "
         u"c.h(o) + c.m(o) + c.h(v) + c.m(v);\n}\n",
         true},
        {u"class C {\n  String h(int n) { return \"I\"; }\n}\nfunction f()\n{\n  C c = new "
         u"C();\n  return c.h(null);\n}\n",
         true},
        {u"class C { String w; C(a) { w = \"u:\" + (a == null) + \":\" + a; } }\n"
         u"function f() { Object o = null; var v; return new C(null).w + new C(o).w + new "
         u"C(v).w; }",
         true, nullptr, u"C"},
        {u"class D { String w; D(String s) { w = \"S:\" + (s == null); } D(int n) { w = \"I\"; "
         u"} }\nfunction f() { return new D(null).w; }",
         true, nullptr, u"D"},
        {u"class E { String w; E(Object o) { w = \"O\"; } E(String a, String b) { w = \"SS\" + "
         u"(a == b); } }\nfunction f() { return new E(null).w + new E(null, null).w; }",
         true, nullptr, u"E"},
        {u"class K { String w; K(int n) { w = \"I\"; } }\nfunction f()\n{\n  return new "
         u"K(null).w;\n}\n",
         true},
        {u"class B { String w; B(a) { w = \"u:\" + (a == null) + \":\" + a; } B(int a, b) { w = "
         u"\"ib\"; } }\nclass D extends B { D() { super(null); } D(x) { super(x); } }\n"
         u"function f() { return new D().w + new D(null).w; }",
         true},
        {u"function f()\n{\n  String s = \"abcdef\";\n  return s.substring(null);\n}\n", true},
        {u"function f()\n{\n  String s = \"abcdef\";\n  return s.substring(1, null);\n}\n", true},
        {u"function f() { String s = \"abc\"; return s.compareTo(null) + \",\" + "
         u"new String(null).length(); }",
         true},
    };
    CHECK_CASES(kCases);
}

// Native calls inside loops whose frame and registers native code keeps
// across the position natives, the exception tests and the release of a
// comparison's Boolean: results, and the errors a native raises on a later
// round with their line and column.
TEST_P(DifferentialTest, NativeCallsInLoopsKeepTheFrame) {
    static const Case kCases[] = {
        {u"function f()\n{\n  String s = \"abc\";\n  int n = 0;\n"
         u"  for (int i = 0; i < 7; i++) {\n    String t = s.substring(0, i % 3);\n"
         u"    if (t != null) { n = n * 3 + t.length(); }\n"
         u"    n += s.charCodeAt(i % 3);\n  }\n  return n;\n}\n",
         true},
        {u"function g(i)\n{\n  if (i == 3) { return \"x\"; }\n  return 0;\n}\n"
         u"function f()\n{\n  String s = \"abcd\";\n  int n = 0;\n"
         u"  for (int i = 0; i < 6; i++) {\n    n += s.indexOf(\"c\", i);\n"
         u"    String t = s.substring(g(i), 1);\n    n = n + t.length();\n  }\n  return n;\n}\n",
         true},
        {u"function f()\n{\n  String s = \"ab\";\n  String u = null;\n  int n = 0;\n"
         u"  for (int i = 0; i < 4; i++) {\n    if (s != null) { n++; }\n"
         u"    if (i == 2) { n = n + u.length(); }\n  }\n  return n;\n}\n",
         true},
        {u"function f()\n{\n  String s = \"abc\";\n  int n = 0;\n  int k = 0;\n"
         u"  while (k < 5) {\n    k++;  n += s.charCodeAt(k % 3);  n = n + s.substring(k, 1);\n"
         u"  }\n  return n;\n}\n",
         true},
    };
    CHECK_CASES(kCases);
}

// == and != of objects with null, in conditions and as values: a script
// class's instance compares by identity, others through their own operator.
TEST_P(DifferentialTest, ObjectsComparedWithNull) {
    static const Case kCases[] = {
        {u"class A { int v; }\nfunction f()\n{\n  A a = new A();\n  A b = null;\n  int n = 0;\n"
         u"  for (int i = 0; i < 5; i++) {\n    if (a != null) { n++; }\n"
         u"    if (a == null) { n += 10; }\n    if (b != null) { n += 100; }\n"
         u"    if (null != a) { n += 1000; }\n    if (b == null) { n += 10000; }\n  }\n"
         u"  return n;\n}\n",
         true},
        {u"class A { int v; }\nfunction f()\n{\n  A a = new A();\n  A b = null;\n"
         u"  return (a != null) + \",\" + (b == null) + \",\" + (a == b) + \",\" + (a != a);\n}\n",
         true},
        {u"function f()\n{\n  String s = \"x\";\n  String t = null;\n  int n = 0;\n"
         u"  for (int i = 0; i < 3; i++) {\n    if (s != null) { n++; }\n"
         u"    if (t == null) { n += 10; }\n    if (s.substring(0, i) != null) { n += 100; }\n"
         u"  }\n  return n;\n}\n",
         true},
        {u"class A { int v; }\nA g(int i)\n{\n  if (i % 2 == 0) { return new A(); }\n"
         u"  return null;\n}\nfunction f()\n{\n  int n = 0;\n"
         u"  for (int i = 0; i < 6; i++) {\n    if (g(i) != null) { n += i; }\n"
         u"    if (g(i) == null) { n += 100; }\n  }\n  return n;\n}\n",
         true},
        // Structures and typed pointers: a window over no buffer equals null.
        {u"struct S { int x; }\nfunction f()\n{\n  S v = new S();\n  S w = null;\n"
         u"  Float32Pointer p = new Float32Pointer(1);\n  int n = 0;\n"
         u"  for (int i = 0; i < 3; i++) {\n    if (v != null) { n++; }\n"
         u"    if (v == null) { n += 10; }\n    if (w != null) { n += 100; }\n"
         u"    if (p != null) { n += 1000; }\n    if (null == w) { n += 10000; }\n  }\n"
         u"  return n + \",\" + (v != null) + (p == null) + (w == null);\n}\n",
         true},
    };
    CHECK_CASES(kCases);
}

// == and != of operands compared by identity or by their window (class
// instances, records, typed pointers, null) in loops whose counters and sums
// stay in registers across the comparisons, mixed with operands of other
// kinds (texts, numbers, arrays), which take the general call; finalizers
// run at the releases around them, and an error after them keeps its line
// and column.
TEST_P(DifferentialTest, EqualityTruthsKeepTheLoopsRegisters) {
    static const Case kCases[] = {
        {u"class A { int v; }\nstruct S { int x; }\nfunction f()\n{\n  A a = new A();\n"
         u"  A b = a;\n  A c = null;\n  S s = new S();\n  S w = null;\n"
         u"  Float32Pointer p = new Float32Pointer(2);\n  int n = 0;\n  int m = 1;\n"
         u"  int q = 3;\n  for (int i = 0; i < 7; i++) {\n    if (a != null) { n += i; }\n"
         u"    m = m * 3 % 1000;\n    if (a == b) { q = q * 2 % 997 + i; }\n"
         u"    if (c != null) { n += 1000; }\n    if (s != null) { m += i; }\n"
         u"    if (p == null) { n -= 1; }\n    if (a != c) { q += m; }\n"
         u"    if (null == c) { n += m; }\n    if (w == null) { n += q % 7; }\n"
         u"    if (a == new A()) { n += 100000; }\n  }\n"
         u"  return n + \",\" + m + \",\" + q;\n}\n",
         true},
        {u"function f()\n{\n  var a = new Object[4];\n  a[0] = \"s\";\n  a[1] = 3;\n"
         u"  a[3] = new Object[1];\n  String t = \"x\";\n  int n = 0;\n  int k = 5;\n"
         u"  for (int i = 0; i < 8; i++) {\n    var v = a[i % 4];\n"
         u"    if (v != null) { n += k; }\n    k = k * 7 % 101;\n"
         u"    if (v == null) { n += 1000; }\n    if (t != null) { n += i; }\n"
         u"    if (v == t) { n += 100000; }\n    if (v == 3) { n += 10000000; }\n  }\n"
         u"  return n + \",\" + k;\n}\n",
         true},
        {u"class A { int v; }\nfunction f()\n{\n  A a = new A();\n  A b = null;\n"
         u"  int n = 0;\n  for (int i = 0; i < 4; i++) {\n"
         u"    if (a != null) { n += a.v + i; }\n"
         u"    if (b == null && i == 2) { n += b.v; }\n  }\n  return n;\n}\n",
         true},
        {u"var log = \"\";\n"
         u"class K { String n; K(String x) { n = x; } void finalize() { log += \"~\" + n; } }\n"
         u"function f()\n{\n  K keep = new K(\"a\");\n  int n = 0;\n"
         u"  for (int i = 0; i < 4; i++) {\n    K t = new K(\"t\" + i);\n"
         u"    if (t != null) { n += i; }\n    if (t == keep) { n += 100; }\n"
         u"    if (keep != t) { n += 10; }\n    t = null;\n    log += i;\n  }\n"
         u"  keep = null;\n  return log + \",\" + n;\n}\n",
         true},
    };
    CHECK_CASES(kCases);
}

// Records made and dropped call after call: a record returned and tested
// against null at once, records kept while others come and go (each its
// own object with its own values), and a record whose bytes another window
// still shows when it is dropped.
TEST_P(DifferentialTest, RecordsMadeAndDroppedInLoops) {
    static const Case kCases[] = {
        {u"struct S { int x; int y; }\nS g(int i)\n{\n  if (i % 3 == 2) { return null; }\n"
         u"  S s = new S();\n  s.x = i;\n  s.y = i * 2;\n  return s;\n}\nfunction f()\n{\n"
         u"  int n = 0;\n  S kept = null;\n  for (int i = 0; i < 6; i++) {\n"
         u"    if (g(i) != null) { n += 1; }\n    if (g(i) == null) { n += 100; }\n"
         u"    if (null != g(i)) { n += 10000; }\n    if (i == 4) { kept = g(i); }\n  }\n"
         u"  S a = g(3);\n  S b = g(3);\n  a.x = 7;\n"
         u"  return n + \",\" + kept.x + kept.y + \",\" + (a == b) + (a === b) + (a !== b) + "
         u"\",\" + a.x + b.x;\n}\n",
         true},
        {u"struct S { int x; }\nfunction f()\n{\n  var held = new Object[3];\n  int n = 0;\n"
         u"  for (int i = 0; i < 9; i++) {\n    S s = new S();\n    s.x = i;\n"
         u"    if (i % 4 == 1) { held[i / 4] = s; }\n    n += s.x;\n  }\n"
         u"  S a = held[0];\n  S b = held[1];\n  S c = held[2];\n"
         u"  return n + \",\" + a.x + b.x + c.x;\n}\n",
         false},
        {u"struct In { int a; } struct Out { In inner; int k; }\nfunction f()\n{\n"
         u"  Out o = new Out();\n  o.inner.a = 5;\n  In q = o.inner;\n  o = null;\n"
         u"  Out p = new Out();\n  p.inner.a = 3;\n  p.k = 4;\n"
         u"  return q.a + \",\" + p.inner.a + p.k + \",\" + (q != null) + (p == null);\n}\n",
         true},
        // A record that holds none, tested against null.
        {u"struct S { int x; }\nS g()\n{\n  return null;\n}\nfunction f()\n{\n  S s = g();\n"
         u"  int n = 0;\n  if (s == null) { n += 1; }\n  if (g() != null) { n += 10; }\n"
         u"  return n + \",\" + (s != null) + (g() == null);\n}\n",
         true},
    };
    CHECK_CASES(kCases);
}

// == and != of values that are no locals (elements, calls, sums): numbers,
// texts, objects and null on either side, as conditions and as values, and
// the errors of the values compared with their line and column.
TEST_P(DifferentialTest, EqualityOfValues) {
    static const Case kCases[] = {
        {u"function f()\n{\n  var a = new Object[4];\n  a[0] = 1;\n  a[1] = \"1\";\n  a[3] = 1.5;\n"
         u"  int n = 0;\n  for (int i = 0; i < 4; i++) {\n    if (a[i] == 1) { n += 1; }\n"
         u"    if (a[i] != null) { n += 10; }\n    if (a[i] == \"1\") { n += 100; }\n"
         u"    if (null == a[i]) { n += 1000; }\n    if (a[i] != 1.5) { n += 10000; }\n  }\n"
         u"  return n;\n}\n",
         true},
        {u"function g(int i)\n{\n  if (i == 0) { return null; }\n  if (i == 1) { return 7; }\n"
         u"  return \"7\";\n}\nfunction f()\n{\n"
         u"  return (g(0) == null) + \",\" + (g(1) == 7) + \",\" + (g(2) != 7) + \",\" + "
         u"(g(1) + 1 == 8) + \",\" + (null != g(2));\n}\n",
         true},
        {u"class A { int v; }\nfunction f()\n{\n  A x = new A();\n  var a = new Object[2];\n"
         u"  a[0] = x;\n  a[1] = x;\n  int n = 0;\n  if (a[0] == a[1]) { n += 1; }\n"
         u"  if (a[0] != new A()) { n += 10; }\n  var b = a[0] == x;\n  return n + \",\" + b;\n}\n",
         true},
        {u"function f()\n{\n  var a = new Object[2];\n  int n = 0;\n"
         u"  for (int i = 0; i < 3; i++) {\n    if (a[i] == null) { n++; }\n  }\n  return n;\n}\n",
         true},
    };
    CHECK_CASES(kCases);
}

// A value the declared return class does not take is reported at the call,
// where the interpreter converts it, not at the callee's return.
TEST_P(DifferentialTest, FailingReturnCastsAtTheCall) {
    static const Case kCases[] = {
        {u"int f() { return 2.75; }", true, nullptr, nullptr, true},
        {u"int g()\n{\n  int a = 65536;\n  return a * a;\n}\nfunction f()\n{\n  long s = 1;\n"
         u"  return s + g();\n}\n",
         true, nullptr, nullptr, true},
        {u"int g(long n)\n{\n  if (n == 0)\n    return 4294967296;\n  return g(n - 1);\n}\n"
         u"function f()\n{\n  return g(3);\n}\n",
         true, nullptr, nullptr, true},
        {u"class A { int v(long k) { return k; } }\n"
         u"function f()\n{\n  A a = new A();\n  long s = a.v(3);\n  return s + "
         u"a.v(5000000000);\n}\n",
         true, nullptr, nullptr, true},
        {u"String g(k) { return k; }\nfunction f()\n{\n  String s = g(\"a\");\n"
         u"  return s + g(3);\n}\n",
         true, nullptr, nullptr, true},
        // Values the class takes: converted as the interpreter converts them.
        {u"int g(long k) { return k; }\ndouble h(int k) { return k; }\n"
         u"function f() { return g(7) + \",\" + h(3) + \",\" + g(-2147483647 - 1); }",
         true},
        // An interpreted caller converts what compiled code gave.
        {u"int g()\n{\n  int a = 65536;\n  return a * a;\n}\n"
         u"function f()\n{\n  try { throw 1; } catch (e) { }\n  return g();\n}\n",
         false, nullptr, nullptr, true},
    };
    CHECK_CASES(kCases);
}

// A typed pointer moved out of its window gives nothing, and the operator
// reports that, whether the count is a constant or a variable, in a
// compound assignment too; a move to the window's end is a pointer.
TEST_P(DifferentialTest, PointerMovedPastItsWindow) {
    static const Case kCases[] = {
        {u"function f()\n{\n  Int32Pointer p = new Int32Pointer(1);\n  Int32Pointer q = p + 2;\n"
         u"  return q == null;\n}\n",
         true, nullptr, nullptr, true},
        {u"function f() { Int32Pointer p = new Int32Pointer(1); Int32Pointer q = p + 1; "
         u"return q == null; }",
         true},
        {u"function f()\n{\n  Int32Pointer p = new Int32Pointer(4);\n  int n = 5;\n"
         u"  Int32Pointer q = p + n;\n  return 1;\n}\n",
         true, nullptr, nullptr, true},
        {u"function f()\n{\n  Int32Pointer p = new Int32Pointer(4);\n  p += 5;\n  return 2;\n}\n",
         true, nullptr, nullptr, true},
        {u"function f()\n{\n  Int32Pointer p = new Int32Pointer(4);\n  Int32Pointer q = p + 2;\n"
         u"  Int32Pointer r = q - 3;\n  return 3;\n}\n",
         true, nullptr, nullptr, true},
        {u"function f() { Int32Pointer p = new Int32Pointer(4); p[3] = 9; Int32Pointer q = p + 2; "
         u"Int32Pointer r = q - 2; return r[3]; }",
         true},
        {u"function f()\n{\n  Int32Pointer p = new Int32Pointer(4);\n  int n = -1;\n"
         u"  Int32Pointer q = p + 3;\n  Int32Pointer r = q + n;\n  return 4;\n}\n",
         true, nullptr, nullptr, true},
        // At the buffer's end the window is empty at offset 0: no step back.
        {u"function f()\n{\n  Int32Pointer p = new Int32Pointer(4);\n  int n = 1;\n  p += 4;\n"
         u"  p -= n;\n  return 5;\n}\n",
         true, nullptr, nullptr, true},
        {u"function f() { Int32Pointer p = null; Int32Pointer q = p + 0; return 6; }", true},
        {u"function f()\n{\n  Int32Pointer p = null;\n  Int32Pointer q = p + 1;\n  return 7;\n}\n",
         true, nullptr, nullptr, true},
        {u"function f() { Int32Pointer p = new Int32Pointer(4); return (p + 1 + 1 + 1 + 1 + 1) "
         u"== null; }",
         true},
        {u"function f() { Uint8Pointer b = new Uint8Pointer(16); long s = 0; for (int i = 0; "
         u"i <= 16; i += 4) { Uint8Pointer q = b + i; s += i; } return s; }",
         true},
        {u"function f() { Uint8Pointer b = new Uint8Pointer(16); long s = 0; for (int i = 0; "
         u"i <= 20; i += 4) { Uint8Pointer q = b + i; s += i; } return s; }",
         true},
    };
    CHECK_CASES(kCases);
}

// A boolean on the left of a sum, product, quotient or comparison counts
// as its stored value (1 for true); as an integer elsewhere (the right side,
// the bit operators, shifts) it is -1. Its negation and complement are
// integers.
TEST_P(DifferentialTest, BooleanOperands) {
    static const Case kCases[] = {
        {u"function f() { boolean t = true; boolean u = true; return (t + 1) + \",\" + (1 + t) + "
         u"\",\" + (t + u) + \",\" + (t * 3) + \",\" + (t - 5) + \",\" + (t / 2) + \",\" + "
         u"(t + 0.5); }",
         true},
        {u"function f() { boolean t = true; boolean u = true; return (t == u) + \",\" + (t == 1) "
         u"+ \",\" + (1 == t) + \",\" + (t < 2) + \",\" + (t > 0) + \",\" + (t != 1); }",
         true},
        {u"function f() { boolean t = true; return (-t) + \",\" + (~t) + \",\" + (t & 1) + \",\" "
         u"+ (t >> 0) + \",\" + (t % 2); }",
         true},
        {u"function f() { boolean t = false; return (t + 1) + \",\" + (1 + t) + \",\" + (t == 0) "
         u"+ \",\" + (-t) + \",\" + (~t); }",
         true},
        {u"function f() { boolean t = true; int n = 0; for (int i = 0; i < 3; i++) { if (t == 1) "
         u"n += 1; } return n; }",
         true},
        // A boolean assigned a sum keeps the truth of it; a stepped one
        // becomes a number: the interpreter runs these.
        {u"function f() { boolean t = true; t += 1; boolean u = true; u -= 1; return t + \",\" + "
         u"u; }",
         false},
        {u"function f() { boolean t = true; t++; return t; }", false},
        // Identity of numbers is identity of the interpreter's objects.
        {u"function f() { int a = 3; int b = 3; return (a === b) + \",\" + (a !== b) + \",\" + "
         u"(a === 3); }",
         false},
    };
    CHECK_CASES(kCases);
}

// Elements of number arrays read as numbers on the right of an operator
// whose left side is a number; every other use keeps the object shape.
TEST_P(DifferentialTest, NumberElements) {
    static const Case kCases[] = {
        {u"function f() { int[] a = new int[4]; a[1] = 5; long s = 2; s += a[1]; "
         u"s = s * a[1]; return s; }",
         true},
        {u"function f() { double[] d = new double[3]; d[0] = 1.5; double x = 2; "
         u"x = x * d[0] - d[0]; return x; }",
         true},
        // Mixed kinds: a real element into an integer and back.
        {u"function f() { double[] d = new double[1]; d[0] = 2.75; long s = 1; s += d[0]; "
         u"int[] a = new int[1]; a[0] = 3; double x = 0.5; x += a[0]; return s + x; }",
         true},
        // A byte element holds the narrowed value.
        {u"function f() { byte[] b = new byte[2]; b[0] = 300; b[1] = -1; long s = 0; "
         u"s += b[0]; s = s * 1000 + b[1]; return s; }",
         true},
        {u"function f() { int[] a = new int[3]; a[0] = 1; a[1] = 2; a[2] = 3; long s = 0; "
         u"for (int i = 0; i < 3; i++) { if (0 < a[i] && 2 != a[i]) s += a[i]; } "
         u"return s; }",
         true},
        // Out of range, negative and null: the same error at the same line.
        {u"function f() { int[] a = new int[2]; long s = 0;\n s += a[5];\n return s; }", true},
        {u"function f() { int[] a = new int[2]; long s = 0; int i = -1;\n s = s + a[i]; "
         u"return s; }",
         true},
        // A null array: the element access raises, at the same place.
        {u"function f() { int[] a = null; long s = 1;\n\n s = s + a[0]; return s; }", true, nullptr,
         nullptr, true},
        // Not the end of the term, a real index, an element assigned or
        // stepped: the object shape.
        {u"function f() { int[] a = new int[2]; a[1] = 4; long s = 1; s += a[1] * 2; "
         u"s += a[0] = 6; s += a[1]++; return s * 100 + a[0] + a[1]; }",
         true},
        // (A real index: the object shape's conversion error, as before.)
        {u"function f() { int[] a = new int[2]; a[1] = 4; long s = 1; s += a[1.0]; return s; }",
         true, "null | error: 整数へ変換できません @ line 1", nullptr, false},
        {u"function f() { long[] a = new long[2]; a[0] = 9223372036854775807; long s = 0; "
         u"s = s + a[0]; return s; }",
         true},
    };
    CHECK_CASES(kCases);
}

// Elements of number arrays on the left of a number operator whose rest is
// plain, read as numbers; a rest that may change the element keeps the
// object shape, which sees the change as the interpreter does.
TEST_P(DifferentialTest, NumberElementsOnTheLeft) {
    static const Case kCases[] = {
        {u"function f() { int[] a = new int[6]; for (int i = 0; i < 6; i++) a[i] = i * 3; "
         u"for (int i = 1; i < 6; i++) a[i] = a[i] + a[i - 1] % 7; long s = 0; "
         u"for (int i = 0; i < 6; i++) s = s * 100 + a[i]; return s; }",
         true},
        {u"function f() { byte[] b = new byte[2]; b[0] = 200; b[1] = 7; "
         u"return (b[0] + 1) + \",\" + (b[1] << 60) + \",\" + (b[0] >> 1) + \",\" + "
         u"(b[1] / 2) + \",\" + (b[1] % 0.5); }",
         true},
        {u"function f() { double[] d = new double[2]; d[0] = 2.5; d[1] = -0.5; "
         u"return (d[0] * 2) + \",\" + (d[1] < 0) + \",\" + (d[0] / 0) + \",\" + "
         u"(d[0] % 2); }",
         true},
        {u"function f() { long[] a = new long[2]; a[0] = 9223372036854775807; "
         u"return (a[0] + 1) + \",\" + (a[0] == 9223372036854775807) + \",\" + "
         u"(a[1] != 0 ? 1 : 2); }",
         true},
        // A quicksort's partition loops.
        {u"function f() { int[] a = new int[7]; a[0] = 5; a[1] = 1; a[2] = 9; a[3] = 3; "
         u"a[4] = 7; a[5] = 2; a[6] = 8; int lo = 0; int hi = 6; int p = a[3]; int i = lo; "
         u"int j = hi; while (i <= j) { while (a[i] < p) i += 1; while (a[j] > p) j -= 1; "
         u"if (i <= j) { int t = a[i]; a[i] = a[j]; a[j] = t; i += 1; j -= 1; } } "
         u"return i * 10 + j; }",
         true},
        // Errors of the left element: the same text at the same line.
        {u"function f() { int[] a = new int[2]; long s = 0;\n s = a[5] + 1;\n return s; }", true},
        {u"function f() { int[] a = new int[2]; int i = -1;\n return a[i] < 3; }", true},
        // A null array: the element access raises, at the same place.
        {u"function f() { int[] a = null;\n\n return a[0] * 2; }", true, nullptr, nullptr, true},
        {u"function f() { int[] a = new int[2]; int[] b = null;\n return a[0] + b[0]; }", true,
         nullptr, nullptr, true},
        // The rest changes the element or runs code: the object shape, as
        // the interpreter.
        {u"int[] g = new int[2];\n"
         u"function h() { g[0] = 7; return 1; }\n"
         u"function f() { g[0] = 1; return g[0] + h(); }",
         false},
        {u"function f() { int[] a = new int[2]; a[0] = 1; return a[0] + (a[0] = 5); }", true},
        {u"function f() { int[] a = new int[2]; a[0] = 1; int i = 0; "
         u"return a[0] * 10 + a[i++]; }",
         true},
    };
    CHECK_CASES(kCases);
}

// Numbers that compiled code stores into arrays of integers and reals are
// held unboxed until something asks for the element as an object: that object
// is then made and kept in its place, so a var holding it, an untyped
// parameter given it, the array's text, its natives and its copies see
// what the interpreter's element objects show.
TEST_P(DifferentialTest, NumberElementsHeldAsNumbers) {
    static const Case kCases[] = {
        // A var takes the element object; later number stores reach it.
        {u"function f() { int[] a = new int[3]; for (int i = 0; i < 3; i++) a[i] = i * 10; "
         u"var v = a[1]; a[1] = 7; long s = 0; s += a[1]; return v + \",\" + s; }",
         true},
        {u"function f() { int[] a = new int[3]; a[2] = 5; var v = a[2]; v = 9; long s = 0; "
         u"s += a[2]; return s + \",\" + v + \",\" + a; }",
         true},
        // Elements read as numbers before they were made, then the text.
        {u"function f() { int[] a = new int[5]; long s = 0; s += a[3]; a[1] = 4; "
         u"return \"\" + a + a.length + s; }",
         true},
        // Widths: byte and char wrap, long keeps 64 bits, a real is cut.
        {u"function f() { byte[] b = new byte[3]; for (int i = 0; i < 3; i++) b[i] = 100 * i; "
         u"char[] c = new char[2]; c[0] = 65; c[1] = -1; long s = 0; s += c[1]; "
         u"long[] l = new long[2]; l[0] = 9223372036854775807; l[1] = l[0] - 1; "
         u"int[] a = new int[1]; a[0] = 2.75; double d = 0.5; d += a[0]; "
         u"return b + \",\" + c + \",\" + s + \",\" + l + \",\" + d + \",\" + a; }",
         true},
        // The natives take and search elements held as numbers.
        {u"function f() { int[] a = new int[4]; for (int i = 0; i < 4; i++) a[i] = i * i; "
         u"var x = a.pop(); var y = a.shift(); a.push(7); "
         u"return x + \",\" + y + \",\" + a + \",\" + a.indexOf(4) + \",\" + a.length; }",
         true},
        // An untyped parameter given the element, then stepped in place.
        {u"function g(x) { x++; return x; }\n"
         u"function f() { int[] a = new int[2]; a[0] = 3; var r = g(a[0]); long s = 0; "
         u"s += a[0]; return r + \",\" + s; }",
         false},
        // A copy and a second name of the array.
        {u"function f() { int[] a = new int[2]; a[0] = 1; a[1] = 2; int[] b = a; b[0] = 8; "
         u"int[] c = a.clone(); c[1] = 5; long s = 0; s += a[0]; s += a[1]; "
         u"return s + \",\" + a + \",\" + c; }",
         false},
        // Number classes: integral and real Numbers, the default 0.0, big
        // integers held as reals, the integer of a real.
        {u"function f() { double[] d = new double[4]; d[0] = 3; d[1] = 2.5; "
         u"d[2] = 4294967297; long s = 0; s += d[1]; s += d[2]; double x = 0; x += d[3]; "
         u"var v = d[0]; d[0] = 0.25; return d + \",\" + s + \",\" + x + \",\" + v; }",
         true},
        {u"function f() { float[] g = new float[3]; for (int i = 0; i < 3; i++) g[i] = i / 2.0; "
         u"double s = 0; for (int i = 0; i < 3; i++) s += g[i]; var y = g.pop(); "
         u"return s + \",\" + y + \",\" + g + \",\" + g.indexOf(0.5); }",
         true},
        // An index past the end raises as before, after a number store.
        {u"function f() { int[] a = new int[2]; a[0] = 1;\n a[2] = 4;\n return a; }", true},
    };
    CHECK_CASES(kCases);
}

// Loops whose other locals change between element reads: native code keeps
// them in its registers across each read, whether the read is made at the
// call site, by the element native's variant (an element made as an object,
// a real read from an integer array) or by the native itself, and when the
// read raises (an index past the end, a null array) after some rounds.
TEST_P(DifferentialTest, LocalsKeptAcrossElementReads) {
    static const Case kCases[] = {
        {u"function f() { int[] a = new int[50]; for (int i = 0; i < 50; i++) a[i] = i * 7; "
         u"long s = 0; long c = 3; for (int i = 0; i < 50; i++) { c = c * 3 + 1; "
         u"s += a[i] + c % 7; c = c % 100000; } return s + \",\" + c; }",
         true},
        {u"function f() { int[] a = new int[20]; for (int i = 0; i < 20; i++) a[i] = i; "
         u"var v = a[4]; var w = a[11]; long s = 0; long c = 1; "
         u"for (int i = 0; i < 20; i++) { c = c + i; s += a[i] * 2 + c; } "
         u"return s + \",\" + c + \",\" + v + w; }",
         true},
        {u"function f() { double[] d = new double[8]; for (int i = 0; i < 8; i++) d[i] = i / 4.0; "
         u"double s = 0; long c = 5; for (int i = 0; i < 8; i++) { c = c * 2; s += d[i] + c; "
         u"} return s + \",\" + c; }",
         true},
        {u"function f() { int[] a = new int[10]; long s = 0; long c = 0;\n"
         u"for (int i = 0; i < 11; i++) { c = c + 2; s += a[i] + c; }\n return s; }",
         true},
        {u"function f() { int[] a = null; long s = 0; long c = 0;\n"
         u"for (int i = 0; i < 3; i++) { c = c + 2; s += a[i] + c; }\n return s; }",
         true},
    };
    CHECK_CASES(kCases);
}

// Numbers assigned to elements of number arrays: stored as numbers, the
// element's reference checked before the right side runs; the assignment's
// value is the element's after the store.
TEST_P(DifferentialTest, NumbersAssignedToElements) {
    static const Case kCases[] = {
        {u"function f() { byte[] b = new byte[3]; b[0] = 300; b[1] = -129; long big = "
         u"4294967297; int[] a = new int[2]; a[0] = big; a[1] = -2147483649; long[] l = new "
         u"long[1]; l[0] = 9223372036854775807; return b[0] + \",\" + b[1] + \",\" + a[0] + "
         u"\",\" + a[1] + \",\" + l[0]; }",
         true},
        {u"function f() { double[] d = new double[2]; d[0] = 2.5; d[1] = d[0] * 3; "
         u"int[] a = new int[2]; a[0] = 2.75; a[1] = d[1]; double[] e = new double[1]; "
         u"e[0] = 7; return d[1] + \",\" + a[0] + \",\" + a[1] + \",\" + e[0]; }",
         true},
        // The assignment's value, chained and used.
        {u"function f() { byte[] b = new byte[2]; long s = (b[0] = 300) + 1; "
         u"b[1] = b[0] = 7; return s + \",\" + b[0] + \",\" + b[1]; }",
         true},
        // The right side steps the index or replaces the array: the element
        // referred to before it runs is assigned.
        {u"function f() { int[] a = new int[3]; int i = 0; a[i] = i++; a[i] = i += 1; "
         u"int[] b = new int[2]; b[0] = 9; a[0] = (a = b)[0] + 1; "
         u"return a[0] + \",\" + b[0] + \",\" + i; }",
         true},
        // Not a number: the object's move, as before.
        {u"function f() { var v = \"12\"; int[] a = new int[1];\n a[0] = v; return a[0]; }", false},
        // An element out of range: raised before the right side prints.
        {u"function g() { print(\"right\"); return 1; }\n"
         u"function f() { int[] a = new int[2];\n a[2] = g(); return 0; }",
         false},
        {u"function f() { int[] a = new int[2]; int i = -1;\n a[i] = 1; return 0; }", true},
        // A null array: the element access raises, at the same place.
        {u"function f() { int[] a = null;\n a[0] = 1; return 0; }", true, nullptr, nullptr, true},
        {u"function f() { int[] a = new int[2]; int[] b = new int[1];\n a[0] = b[3]; "
         u"return 0; }",
         true},
        // The loops of a quicksort and of an array's fill and passes.
        {u"function f() { int n = 50; int[] a = new int[n]; long seed = 42; "
         u"for (int i = 0; i < n; i += 1) { seed = seed * 16807 % 2147483647; a[i] = seed; } "
         u"for (int p = 0; p < 3; p += 1) { for (int i = 1; i < n; i += 1) "
         u"a[i] = a[i] + a[i - 1] % 7; } int i = 0; int j = n - 1; int q = a[25]; "
         u"while (i <= j) { while (a[i] < q) i += 1; while (a[j] > q) j -= 1; "
         u"if (i <= j) { int t = a[i]; a[i] = a[j]; a[j] = t; i += 1; j -= 1; } } "
         u"long s = 0; for (int k = 0; k < n; k += 1) s = (s * 31 + a[k]) % 1000000007; "
         u"return s + \",\" + i + \",\" + j; }",
         true},
    };
    CHECK_CASES(kCases);
}

// A store goes to the element its left side referred to before the right
// side ran, even when the right side rebinds the place the array came
// from and so drops the array's last other reference: the store keeps
// the array until it is done. Locals, members, globals and cells, arrays
// of numbers and of objects, plain and compound assignments.
TEST_P(DifferentialTest, ElementStoreKeepsItsArray) {
    static const Case kCases[] = {
        {u"function f() { double[] d = new double[2]; double[] e = new double[2]; e[0] = 1.5; "
         u"d[0] = (d = e)[0] + 0.25; return d[0] + \",\" + e[0]; }",
         true},
        {u"function f() { long[] a = new long[2]; long[] b = new long[2]; b[1] = 3; int i = 1; "
         u"a[i] = (a = b)[i] * 2 + a[i]; return a[1] + \",\" + b[1]; }",
         true},
        // Rebound in brackets, and only read.
        {u"function f() { int[] a = new int[2]; int[] b = new int[2]; b[0] = 8; "
         u"a[0] = ((a) = b)[0] + 1; return a[0] + \",\" + b[0]; }",
         true},
        {u"function f() { int[] a = new int[3]; int[] b = a; a[1] = 2; int i = 1; "
         u"a[i] = a[i] * 3 + (a == b ? a[i - 1] : 9) + b[i]; return a[1] + \",\" + b[1]; }",
         true},
        {u"function k(int[] x) { return x[0]; }\n"
         u"function f() { int[] a = new int[2]; int[] b = new int[2]; b[0] = 6; "
         u"a[0] = k(a = b) + 1; return a[0] + \",\" + b[0]; }",
         true},
        {u"function f() { int[] a = new int[2]; int[] b = new int[2]; b[0] = 2; "
         u"a[0] += (a = b)[0] + 5; return a[0] + \",\" + b[0]; }",
         true},
        {u"function f() { String[] s = new String[2]; String[] t = new String[2]; t[0] = \"x\"; "
         u"s[0] = (s = t)[0] + \"y\"; return s[0] + \",\" + t[0]; }",
         true},
        {u"function f() { var a = new int[2]; var b = new int[2]; b[0] = 4; "
         u"a[0] = (a = b)[0] + 1; return a[0] + \",\" + b[0]; }",
         true},
        // A var holds the local itself (a cell).
        {u"function f() { int[] a = new int[2]; var v = a; int[] b = new int[2]; b[0] = 4; "
         u"a[0] = (a = b)[0] + 1; return v[0] + \",\" + a[0]; }",
         true},
        // A function the right side calls rebinds a global or a member.
        {u"int[] g = new int[2];\n"
         u"function h() { g = new int[2]; return 5; }\n"
         u"function f() { g[0] = h() + 1; return g[0]; }",
         true},
        {u"function f() { int[][] x = new int[2][]; x[0] = new int[2]; int[] y = new int[2]; "
         u"y[1] = 3; x[0][1] = (x[0] = y)[1] + 1; return x[0][1] + \",\" + y[1]; }",
         true},
        {u"function f() { int[][] x = new int[2][]; x[0] = new int[2]; int[] y = new int[2]; "
         u"y[1] = 3; int[][] z = x; x[0][1] = (x = null) == null ? 5 : 6; return z[0][1]; }",
         true},
        {u"int[] g = new int[2];\n"
         u"function f() { int[] b = new int[2]; b[0] = 7; g[0] = (g = b)[0] + 1; "
         u"return g[0] + \",\" + b[0]; }",
         true},
        {u"class A { int[] m; A() { m = new int[2]; } int h() { m = new int[3]; return 4; }\n"
         u"  int s() { m[1] = h() + 1; return m[1]; } }\n"
         u"function f() { A a = new A(); return a.s(); }",
         true},
        // A member of an object the right side replaces.
        {u"class P { int x; double y; }\n"
         u"function f() { P p = new P(); P q = new P(); q.x = 3; q.y = 0.5; "
         u"p.x = (p = q).x + 1; P r = new P(); r.y = 2; p = r; "
         u"p.y = (p = q).y + 1; return p.x + \",\" + p.y + \",\" + r.y; }",
         true},
    };
    CHECK_CASES(kCases);
}

// An element of a typed pointer or a field of a structure, read or
// assigned with a right side that rebinds the pointer local it was found
// through, and with that the last count of its memory: the interpreter
// reads or stores the place found before the right side ran, so its
// memory stays mapped until then.
TEST_P(DifferentialTest, PlaceInMemoryKeptAcrossTheRightSide) {
    static const Case kCases[] = {
        {u"function f() { Int32Pointer p = new Int32Pointer(4); Int32Pointer q = "
         u"new Int32Pointer(4); q[1] = 5; p[1] = (p = q)[1] + 1; return p[1] * 100 + q[1]; }",
         true},
        {u"function f() { Int32Pointer p = new Int32Pointer(4); p[1] = (p = null) == null ? 3 : 4; "
         u"return 1; }",
         true},
        {u"function f() { Float64Pointer p = new Float64Pointer(4); int k = 2; "
         u"p[k] = (p = new Float64Pointer(4))[k] + 7.5; return p[2]; }",
         true},
        {u"function f() { Int32Pointer p = new Int32Pointer(4); p[3] = 2; int k = 3; "
         u"p[k] += (p = null) == null ? 3 : 4; return 1; }",
         true},
        // Read on the left of an operator.
        {u"function f() { Int32Pointer p = new Int32Pointer(4); p[0] = 6; "
         u"return p[0] + ((p = null) == null ? 10 : 20); }",
         true},
        {u"struct S { int x; double y; }\n"
         u"function f() { S s = new S(); S t = new S(); t.x = 4; t.y = 0.5; "
         u"s.x = (s = t).x + 1; s.y = (s = new S()).y + 2; "
         u"return s.x * 1000 + t.x * 100 + t.y * 10 + s.y; }",
         true},
        // Only read, stepped elsewhere, or rebound after the place is used.
        {u"function f() { Int32Pointer p = new Int32Pointer(4); Int32Pointer q = p; int i = 1; "
         u"p[i] = p[i] + q[i - 1] + 3; p[i + 1] = p[i] * 2; p[0] = 1; p = null; "
         u"return q[1] * 100 + q[2]; }",
         true},
    };
    CHECK_CASES(kCases);
}

// Element reads and writes repeated in loops, whose common case (an array
// of numbers, an index inside it, the element held as a number) the VM's
// loop makes itself at the call: every width with values that do not fit
// it, the assignment's value, reals and integers across the two kinds of
// array, elements made as objects between the rounds, and the errors of
// an index that leaves the array or an array that becomes null after some
// rounds, at the same line and column.
TEST_P(DifferentialTest, ElementAccessesRepeatedInLoops) {
    static const Case kCases[] = {
        {u"function f() { byte[] b = new byte[4]; short[] h = new short[4]; "
         u"char[] c = new char[4]; int[] a = new int[4]; long[] l = new long[4]; long s = 0; "
         u"for (int i = 0; i < 4; i++) { b[i] = 1; h[i] = 1; c[i] = 1; a[i] = 1; l[i] = 1; } "
         u"for (int i = 0; i < 4; i++) { long v = 40000 * i - 70000 + i * 4294967296; "
         u"s = s * 3 + (b[i] = v); s = s * 3 + (h[i] = v); s = s * 3 + (c[i] = v); "
         u"s = s * 3 + (a[i] = v); s = s * 3 + (l[i] = v); } "
         u"for (int i = 0; i < 4; i++) s = s * 7 + b[i] + h[i] + c[i] + a[i] + l[i]; "
         u"return s + \",\" + b + \",\" + h + \",\" + c + \",\" + a + \",\" + l; }",
         true},
        // Reals into integer arrays (the low 32 bits of the nearest
        // integer), integers into arrays of reals, both read either way.
        {u"function f() { int[] a = new int[5]; double[] d = new double[5]; "
         u"float[] g = new float[5]; double x = 0; long s = 0; "
         u"for (int i = 0; i < 5; i++) { a[i] = i * 1.75 - 3.5; d[i] = i * 2147483647; "
         u"g[i] = i / 3.0; } "
         u"for (int i = 0; i < 5; i++) { d[i] = d[i] + 0.5; x += a[i]; x = x * 2 + d[i]; "
         u"s += d[i]; s = s * 5 + a[i]; x += g[i]; } "
         u"return s + \",\" + x + \",\" + a + \",\" + d + \",\" + g; }",
         true},
        // An element taken as an object by a var between the rounds: later
        // reads and writes reach that object.
        {u"function f() { int[] a = new int[6]; var v = null; long s = 0; "
         u"for (int i = 0; i < 6; i++) { a[i] = i * 11; if (i == 2) v = a[1]; } "
         u"for (int p = 0; p < 3; p++) { for (int i = 0; i < 6; i++) { a[i] = a[i] + 1; "
         u"s += a[i]; } } return s + \",\" + v + \",\" + a; }",
         true},
        // Narrow elements read as reals.
        {u"function f() { char[] c = new char[3]; short[] h = new short[3]; double x = 0.5; "
         u"for (int i = 0; i < 3; i++) { c[i] = -i; h[i] = 40000 * i; x = x * 3 + c[i]; "
         u"x = x / 2 + h[i]; } return x; }",
         true},
        // An index past the end or below 0 after some rounds.
        {u"function f() { int[] a = new int[5]; long s = 0;\n"
         u"for (int i = 0; i < 8; i++) {\n  a[i] = i;\n  s += a[i]; }\n return s; }",
         true},
        {u"function f() { int[] a = new int[5]; long s = 0; for (int i = 0; i < 5; i++) "
         u"a[i] = i;\n for (int i = 4; i > -3; i--) {\n  s = s * 2 + a[i]; }\n return s; }",
         true},
        {u"function f() { double[] d = new double[3]; double s = 0;\n"
         u"for (int i = 0; i < 6; i++) { s += i;\n d[i] = s; }\n return s; }",
         true},
        {u"function f() { int[] a = new int[3]; long s = 0; long i = 0;\n"
         u"for (int k = 0; k < 3; k++) { a[k] = k; s += a[i]; i += 4294967296; }\n return s; }",
         true},
        // The array becomes null after some rounds.
        {u"function f() { int[] a = new int[4]; long s = 0;\n"
         u"for (int i = 0; i < 4; i++) { a[i] = i; if (i == 2) a = null;\n  s += a[i]; }\n"
         u" return s; }",
         true},
        {u"function f() { double[] d = new double[4]; double s = 0;\n"
         u"for (int i = 0; i < 4; i++) { if (i == 3) d = null;\n  d[i] = i / 2.0; s += d[i]; }\n"
         u" return s; }",
         true},
    };
    CHECK_CASES(kCases);
}

// Native calls and element accesses in functions that call each other
// (the same sites met by deeper and shallower calls, the stack grown by
// recursion between two of them), with errors on a later pass.
TEST_P(DifferentialTest, NativeAndElementSitesAcrossCallsAndRecursion) {
    static const Case kCases[] = {
        {u"function g(int[] a, int i)\n{\n  return a[i] + a[i + 1];\n}\n"
         u"function f()\n{\n  int[] a = new int[6];\n  String s = \"abcdef\";\n  long n = 0;\n"
         u"  for (int i = 0; i < 7; i++) {\n    a[i % 6] = s.charCodeAt(i % 6);\n"
         u"    n = n * 3 + g(a, i);\n  }\n  return n;\n}\n",
         true},
        {u"function r(int[] a, int d)\n{\n  if (d == 0) { return a[0]; }\n"
         u"  a[d % 4] = d;\n  String t = \"x\" + d;\n"
         u"  return r(a, d - 1) + t.length() + a[d % 4];\n}\n"
         u"function f()\n{\n  int[] a = new int[4];\n  long n = r(a, 300);\n"
         u"  return n + \",\" + a;\n}\n",
         true},
        // The error deep in the recursion, after many passes through the
        // same sites.
        {u"function r(int[] a, int d)\n{\n  String t = \"ab\";\n  a[d % 4] = t.charCodeAt(d % 2);\n"
         u"  if (d == 0) { return a[d - 1]; }\n  return r(a, d - 1) + a[(d + 1) % 4];\n}\n"
         u"function f()\n{\n  int[] a = new int[4];\n  return r(a, 200);\n}\n",
         true},
        {u"function r(int d)\n{\n  String t = \"abc\";\n  if (d == 0) { return t.substring(5, 1); "
         u"}\n"
         u"  return r(d - 1) + t.charAt(d % 3);\n}\n"
         u"function f()\n{\n  return r(150);\n}\n",
         true},
    };
    CHECK_CASES(kCases);
}

// Members on the right of an assignment to a number, read as numbers the
// way that assignment realizes them.
TEST_P(DifferentialTest, NumberMembers) {
    static const Case kCases[] = {
        {u"class P { long x; double y; byte b; var v; var w; "
         u"P() { x = 3; y = 2.5; b = 300; v = \"12\"; w = 4; } }\n"
         u"function f() { P p = new P(); long s = 1; s += p.x; s += p.y; s = s * 10 + p.b; "
         u"double d = 0.5; d += p.x; d = d + p.y; d -= p.w; int m = 7; m %= p.x; "
         u"long k = 0; k = p.y; return s + d + m + k; }",
         true},
        // Integer-only compound assignments to a real give an Integer,
        // which makes the local's Number integral.
        {u"class P { double y; P() { y = 7.75; } }\n"
         u"function f() { P p = new P(); double d = 30.5; d %= p.y; double e = 1; "
         u"e <<= p.y; return d + e; }",
         true},
        // A member whose value is not a number, a null object, a chained
        // member: the same result or error at the same line.
        {u"class P { var v; P() { v = \"abc\"; } }\n"
         u"function f() { P p = new P(); long s = 0;\n s += p.v; return s; }",
         true},
        {u"class P { long x; }\n"
         u"function f() { P p = null; long s = 0;\n\n s += p.x; return s; }",
         true},
        {u"class P { long x; P() { x = 5; } }\n"
         u"function f() { P p = new P(); long s = 2; s *= p.x; s += p.x * 2; s = p.x; "
         u"p = null; long t = 1;\n t -= p.x; return s; }",
         true},
    };
    CHECK_CASES(kCases);
}

// A real argument for a parameter of an integer class: the interpreter
// refuses the call unless the value is integral (a double local given an
// integer holds one); so does compiled code, which keeps that state. A real
// literal is refused by both.
TEST_P(DifferentialTest, RealArgumentsForIntegerParametersAreRefused) {
    static const Case kCases[] = {
        {u"function g(int d, int x) { return x; }\n"
         u"function f() { double r = 2.5; return g(1, r); }",
         true},
        {u"function g(int d, int x) { return x; }\n"
         u"function f() { double r = 2.5; r = r * 2; return g(1, r) + g(1, (double) 3); }",
         true},
        {u"function g(int x) { return x; }\nfunction f() { double r = 5; return g(r); }", true},
        {u"function g(double x, int k) { return x * k; }\nfunction h(x) { return x; }\n"
         u"function f() { double r = 2.5; return g(r, 2) + \",\" + h(r); }",
         true},
        // A real literal is a real Number: refused by an integer class at
        // the call, as the interpreter refuses it; an integer or a cast of
        // one passes.
        {u"function g(int d, byte x) { return x; }\n"
         u"function f()\n{\n  int d = 1;\n  return g(d, 1.5);\n}\n",
         true, nullptr, nullptr, true},
        {u"function g(int d, long x) { return x; }\n"
         u"function f()\n{\n  int d = 1;\n  return g(d, 4.0) + 1;\n}\n",
         true, nullptr, nullptr, true},
        {u"function g(int d, int x) { return x; }\n"
         u"function f() { int d = 1; return g(d, 4) + g(d, (double) 4) + g(d, (int) 4.5) + "
         u"g(d, -3); }",
         true},
        {u"function g(int d, double x, float y) { return x + y; }\n"
         u"function f() { int d = 1; return g(d, 1.5, 2.25); }",
         true},
    };
    CHECK_CASES(kCases);
}

// Calls of compiled functions from compiled code (made in the VM, without
// the call natives, where the target is compiled code) against the
// interpreter's calls: recursion, defaults, argument counts, methods and
// overrides, both directions between compiled and interpreted functions,
// errors deep in callees and runaway recursion.
TEST_P(DifferentialTest, Calls) {
    static const Case kCases[] = {
        // recursion, with a number parameter and with objects
        {u"function fact(int n) { if (n < 2) return 1; return n * fact(n - 1); }\n"
         u"function f() { return fact(10); }\n",
         true},
        {u"function g(s, n) { if (n == 0) return s; return g(s + \"a\" + n, n - 1); }\n"
         u"function f() { return g(\"\", 5); }\n",
         true},
        {u"function g(int n) { return n * 2; }\nfunction h(int n) { return g(n) + g(n + 1); }\n"
         u"function f() { return h(3) + h(4) * 100; }\n",
         true},
        // defaults: made for each call, a typed default duplicated
        {u"function g(a, b = 5) { return a + b; }\nfunction f() { return g(1) + g(1, 2) * 10; }\n",
         true},
        {u"function g(a, String b = \"x\") { b += a; return b; }\n"
         u"function f() { return g(\"1\") + g(\"2\") + g(\"3\", \"y\"); }\n",
         true},
        {u"function g(a, b = \"x\") { b += a; return b; }\n"
         u"function f() { return g(\"1\") + g(\"2\"); }\n",
         true},
        // too few and too many arguments: the caller stays interpreted
        {u"function g(a, b) { return a; }\nfunction f() { return g(1); }\n", false},
        {u"function g(a) { return a; }\nfunction f() { return g(1, 2); }\n", false},
        // methods, overrides and this
        {u"class A { int v() { return 1; } int w() { return v() * 10; } }\n"
         u"class B extends A { int v() { return 2; } }\n"
         u"function f() { A a = new B(); A b = new A(); return a.v() + b.v() * 10 + a.w() * 100 "
         u"+ b.w() * 10000; }\n",
         true},
        {u"class A { int v() { return 1; } }\nclass B extends A { int v(int k = 3) { return k; } "
         u"}\nfunction f() { A a = new B(); return a.v() * 10 + new A().v(); }\n",
         false},
        {u"class C { int k(int a, int b = 4) { return a * b; } }\n"
         u"function f() { C c = new C(); return c.k(2) + c.k(2, 3); }\n",
         true},
        {u"class C { long n = 0; long add(long k) { n = n + k; return n; } long twice(long k) { "
         u"add(k); return add(k); } }\n"
         u"function f() { C c = new C(); c.twice(3); return c.twice(4); }\n",
         true},
        {u"class C { String name() { return \"c\"; } }\n"
         u"function f() { C c = null; return c.name(); }\n",
         true},
        // a synchronized method keeps the call native (and its monitor)
        {u"class S { long n = 0; synchronized long v(long k) { n = n + k; return n; } }\n"
         u"function f() { S s = new S(); s.v(1); return s.v(2); }\n",
         true},
        // compiled and interpreted functions calling each other
        {u"function g(x) { return x * 2; }\n"
         u"function h(x) { Object o = \"a\"; synchronized (o) { return g(x) + 1; } }\n"
         u"function f() { return h(3) + g(h(1)); }\n",
         true},
        {u"function h(x) { Object o = \"a\"; synchronized (o) { return x - 1; } }\n"
         u"function g(n) { if (n == 0) return 0; return g(h(n)) + n; }\n"
         u"function f() { return g(10); }\n",
         true},
        // an error raised by a native deep in compiled callees
        {u"function g(n) {\n  if (n == 0)\n    return \"a\" - 1;\n  return g(n - 1);\n}\n"
         u"function f() {\n  return g(5);\n}\n",
         true},
        {u"function g(n, o) {\n  if (n == 0) {\n    Object x = o;\n    return x.length();\n  }\n"
         u"  return g(n - 1, o);\n}\nfunction f() {\n  return g(4, null);\n}\n",
         false},
        // recursion without end
        {u"function g(n) { return g(n + 1); }\nfunction f() { return g(0); }\n", true, nullptr,
         nullptr, true},
        {u"function g(n) { Object o = \"x\" + n; return 1 + g(n + 1); }\n"
         u"function f() { return g(0); }\n",
         true, nullptr, nullptr, true},
    };
    CHECK_CASES(kCases);
}

// Method calls in loops go back and forth between the code of separately
// compiled functions many times in one run: between two of them, around
// three or more (more than the code bound at once), with an error raised
// deep in a chain of methods, a method that fails after some rounds, and
// finalizers of objects the methods made and dropped.
TEST_P(DifferentialTest, MethodCallsInLoopsBetweenFunctions) {
    static const Case kCases[] = {
        {u"class C { long n = 0; long add(long k) { n = n + k; return n; } }\n"
         u"function f() { C c = new C(); for (int i = 0; i < 300; i += 1) c.add(i % 5); "
         u"return c.n; }\n",
         true},
        {u"class A { long v(long k) { return k + 1; } }\n"
         u"class B { long v(long k) { return k * 2; } }\n"
         u"class D { long v(long k) { return k - 3; } }\n"
         u"function f() { A a = new A(); B b = new B(); D d = new D(); long s = 1;\n"
         u"  for (int i = 0; i < 200; i += 1) s = d.v(b.v(a.v(s))) % 1000003;\n"
         u"  return s; }\n",
         true},
        {u"class A { long v(long k) { return k + 1; } }\n"
         u"class B extends A { long v(long k) { return k + 2; } }\n"
         u"function f() { A x = new A(); A y = new B(); long s = 0;\n"
         u"  for (int i = 0; i < 100; i += 1) { A o = i % 3 == 0 ? y : x; s = o.v(s); }\n"
         u"  return s; }\n",
         true},
        {u"class C { long n = 0; long step(long k) { if (k == 77) return \"a\" - k; n += k; "
         u"return n; } }\n"
         u"function f() {\n  C c = new C();\n  for (int i = 0; i < 100; i += 1)\n"
         u"    c.step(i);\n  return c.n;\n}\n",
         true},
        {u"class C { long deep(long k) { if (k == 0) return \"x\" * 2; return deep(k - 1) + 1; } "
         u"}\n"
         u"class E { C c = new C(); long go(long k) { return c.deep(k); } }\n"
         u"function f() {\n  E e = new E();\n  long s = 0;\n"
         u"  for (int i = 5; i >= 0; i -= 1)\n    s += e.go(i);\n  return s;\n}\n",
         true},
        {u"String log = \"\";\n"
         u"class T { String m; T(String s) { m = s; } void finalize() { log += m; } }\n"
         u"class M { long make(long k) { T t = new T(\"\" + k); return k; } }\n"
         u"function f() { M m = new M(); long s = 0;\n"
         u"  for (int i = 0; i < 6; i += 1) s += m.make(i);\n  return log + s; }\n",
         true},
        {u"class N { long v = 0; N next = null; long sum() { if (next == null) return v; "
         u"return v + next.sum(); } }\n"
         u"function f() { N head = null;\n"
         u"  for (int i = 1; i <= 40; i += 1) { N n = new N(); n.v = i; n.next = head; head = n; "
         u"}\n"
         u"  long s = 0; for (int i = 0; i < 20; i += 1) s += head.sum();\n  return s; }\n",
         true},
    };
    CHECK_CASES(kCases);
}

// Virtual calls whose object changes class from call to call: many classes
// and overloads at one call site and one name, classes implementing a
// class, classes declared in a function (made and destroyed at every call
// of it, so that a later one may take an earlier one's place), and
// classes alternating down a recursion.
TEST_P(DifferentialTest, MethodCallsFollowTheClassOfEachObject) {
    static const Case kCases[] = {
        {u"class Base { long v(long k) { return 0; } long w(long a, long b) { return a - b; }\n"
         u"  long w(long a) { return a; } }\n"
         u"class C1 extends Base { long v(long k) { return k + 1; } }\n"
         u"class C2 extends Base { long v(long k) { return k * 2; } long w(long a) { return a * "
         u"5; } }\n"
         u"class C3 extends Base { long v(long k) { return k - 3; } long w(long a, long b) { "
         u"return a * b; } }\n"
         u"class C4 extends C1 { long v(long k) { return k + 40; } }\n"
         u"class C5 extends C2 { }\n"
         u"class C6 extends Base { long v(long k) { return 6 * k + 1; } }\n"
         u"function f() {\n"
         u"  Base[] a = new Base[7]; a[0] = new Base(); a[1] = new C1(); a[2] = new C2();\n"
         u"  a[3] = new C3(); a[4] = new C4(); a[5] = new C5(); a[6] = new C6();\n"
         u"  long s = 0;\n"
         u"  for (int i = 0; i < 50; i += 1) { Base o = a[i * 5 % 7];\n"
         u"    s = (s * 3 + o.v(i) + o.w(i) + o.w(i, 2)) % 1000003; }\n"
         u"  return s; }\n",
         true},
        {u"class I { abstract long u(long k); }\n"
         u"class J implements I { long u(long k) { return k + 100; } }\n"
         u"class K implements I { long u(long k) { return k * 200; } }\n"
         u"function h(I x, long k) { return x.u(k); }\n"
         u"function f() { I p = new J(); I q = new K(); long s = 0;\n"
         u"  for (int i = 0; i < 12; i += 1) s = s * 7 % 100003 + h(i % 3 == 0 ? p : q, i);\n"
         u"  return s; }\n",
         true},
        {u"class Base { long v(long k) { return 0; } }\n"
         u"function call(Base o, long k) { return o.v(k); }\n"
         u"function mkA() { class LA extends Base { long v(long k) { return k + 1; } } return new "
         u"LA(); }\n"
         u"function mkB() { class LB extends Base { long v(long k) { return k * 3; } } return new "
         u"LB(); }\n"
         u"function f() { long s = 0;\n"
         u"  for (int i = 0; i < 20; i += 1) { Base o = i % 3 == 0 ? mkA() : mkB();\n"
         u"    s = s * 7 % 100003 + call(o, i); }\n"
         u"  return s; }\n",
         true},
        {u"class N { long v = 1; N next = null;\n"
         u"  long sum(long d) { N x = next; if (x == null) return v; return v * d + x.sum(d + 1); "
         u"} }\n"
         u"class M extends N {\n"
         u"  long sum(long d) { N x = next; if (x == null) return -v; return x.sum(d) - v; } }\n"
         u"function f() { N head = null;\n"
         u"  for (int i = 1; i <= 30; i += 1) { N n = null; if (i % 4 == 0) n = new M(); else n = "
         u"new N();\n"
         u"    n.v = i; n.next = head; head = n; }\n"
         u"  long s = 0; for (int i = 0; i < 5; i += 1) s += head.sum(i);\n  return s; }\n",
         true},
    };
    CHECK_CASES(kCases);
}

// Method calls whose code is entered from the caller's code without leaving
// it (a call and its return between two modules the context has bound):
// a recursion of a method without end ends with the interpreter's error;
// mutual recursion between the methods of two classes; an exception thrown
// in the callee and caught in the caller; an error of the callee at its own
// line and column under two callers; typed parameters of each number class
// given other numbers (narrowed, widened, a real refused) and their results.
TEST_P(DifferentialTest, MethodCallsEnterEachOthersCode) {
    static const Case kCases[] = {
        {u"class R { long down(long k) { return down(k + 1); } }\n"
         u"function f() { R r = new R(); return r.down(0); }\n",
         true, nullptr, nullptr, true},
        {u"class N { N o = null; void link(N x) { o = x; }\n"
         u"  long p(long k) { if (k <= 0) return 1; return o.q(k - 1) + 1; }\n"
         u"  long q(long k) { if (k <= 0) return 2; return o.p(k - 1) * 2 % 1000003; } }\n"
         u"function f() { N a = new N(); N b = new N(); a.link(b); b.link(a); long s = 0;\n"
         u"  for (int i = 0; i < 30; i += 1) s = (s * 7 + a.p(i * 37 % 500)) % 1000003;\n"
         u"  return s; }\n",
         true},
        {u"class C { long bad(long k) { if (k % 7 == 3) throw \"e\" + k; return k * 2; } }\n"
         u"function g(C c, long i) { try { return c.bad(i); } catch (e) { return -100; } }\n"
         u"function f() { C c = new C(); long s = 0;\n"
         u"  for (int i = 0; i < 20; i += 1) s = s * 3 % 1000003 + g(c, i);\n"
         u"  return s; }\n",
         false},
        {u"class C {\n  long n = 0;\n  long step(long k) {\n    n += k;\n"
         u"    if (n > 40) return n / (k - k);\n    return n;\n  }\n}\n"
         u"class D { C c = new C(); long go(long k) { return c.step(k) + 1; } }\n"
         u"function f() { D d = new D(); long s = 0;\n"
         u"  for (int i = 0; i < 30; i += 1) s += d.go(i);\n  return s; }\n",
         true},
        {u"class T { byte b(byte x) { return x; } short h(short x) { return x; }\n"
         u"  char c(char x) { return x; } int i(int x) { return x + 1; }\n"
         u"  long l(long x) { return x * 3; } float g(float x) { return x / 2; }\n"
         u"  double d(double x) { return x * 1.5; } }\n"
         u"function f() { T t = new T(); String s = \"\"; long w = 300; int k = -70000;\n"
         u"  for (int i = 0; i < 3; i += 1) {\n"
         u"    s = s + t.b(w + i) + \",\" + t.h(k * (i + 1)) + \",\" + t.c(65 + i) + \",\" +\n"
         u"      t.i(2147483647 - i) + \",\" + t.l(k) + \",\" + t.g(i + 0.5) + \",\" + "
         u"t.d(i) + \";\"; }\n"
         u"  return s; }\n",
         true},
        {u"class T { long l(long x) { return x; } }\n"
         u"function f() { T t = new T(); double r = 2.5; return t.l(r); }\n",
         true},
    };
    CHECK_CASES(kCases);
}

// Methods whose raw entry a function calls run from a copy of their code in
// the function's own module while the runtime answers the code compiled
// against: an error of the method at its own line and column (once from
// each of two sites sharing the copy); a class declared after the function
// that overrides the method, met in the middle of the loop; a method that
// calls itself until the stack runs out; a method with a loop of its own
// and locals; methods of two classes called from one loop; a synchronized
// method; an override calling the method it overrides through super (an
// error in it at its column); a method whose number comes back as an
// object.
TEST_P(DifferentialTest, MethodsCalledFromACopyInTheCallersCode) {
    static const Case kCases[] = {
        {u"class C {\n  long n = 0;\n  long add(long k) {\n    n = n + k;\n"
         u"    if (n > 200) return n / (k - k);\n    return n;\n  }\n}\n"
         u"function f() { C c = new C(); long s = 0;\n"
         u"  for (int i = 0; i < 300; i += 1) s += c.add(i % 5);\n  return s; }\n",
         true},
        {u"class C {\n  long n = 0;\n  long add(long k) {\n    n = n + k;\n"
         u"    if (n > 40) return \"x\" * k;\n    return n;\n  }\n}\n"
         u"function f() { C c = new C(); long s = 0;\n"
         u"  for (int i = 0; i < 10; i += 1) { s += c.add(i);\n    s += c.add(1); }\n"
         u"  return s; }\n",
         true},
        {u"class C { long n = 0; long add(long k) { n = n + k; return n; } }\n"
         u"function mk() { return new D(); }\n"
         u"function f() { C c = new C(); long s = 0;\n"
         u"  for (int i = 0; i < 60; i += 1) { if (i == 30) c = mk(); s = s * 3 % 100003 + "
         u"c.add(i % 5); }\n"
         u"  return s + \",\" + c.n; }\n"
         u"class D extends C { long add(long k) { n = n - k; return n * 2; } }\n",
         true},
        {u"class R { long down(long k) { return down(k + 1) + 1; } }\n"
         u"function f() { R r = new R(); long s = 0; for (int i = 0; i < 3; i += 1) s += "
         u"r.down(i); "
         u"return s; }\n",
         true, nullptr, nullptr, true},
        {u"class P { long m = 3;\n  long sum(long k) { long t = 0; for (long j = 0; j < k; j += 1) "
         u"t "
         u"+= j * m; return t; } }\n"
         u"function f() { P p = new P(); long s = 0; for (int i = 0; i < 40; i += 1) s += p.sum(i "
         u"% "
         u"9); return s; }\n",
         true},
        {u"class A { long v(long k) { return k + 1; } }\n"
         u"class B { long w = 5; long v(long k) { w = w * 3 % 101; return k * w; } }\n"
         u"function f() { A a = new A(); B b = new B(); long s = 1;\n"
         u"  for (int i = 0; i < 50; i += 1) s = (b.v(a.v(s)) + a.v(i)) % 1000003;\n"
         u"  return s; }\n",
         true},
        {u"class S { long n = 0; synchronized long v(long k) { n = n + k; return n; } }\n"
         u"function f() { S x = new S(); long s = 0; for (int i = 0; i < 20; i += 1) s += x.v(i); "
         u"return s + \",\" + x.n; }\n",
         true},
        {u"class B { long n = 1; long v(long k) { n = n * 3 % 1009 + k; return n; } }\n"
         u"class D extends B { long v(long k) { if (k == 7) return super.v(k) / (k - k); "
         u"return super.v(k) + super.v(1); } }\n"
         u"function f() { B d = new D(); long s = 0;\n"
         u"  for (int i = 0; i < 9; i += 1) s += d.v(i);\n  return s; }\n",
         true},
        {u"class O { long n = 0; Object v(long k) { n += k; return n; } }\n"
         u"function f() { O o = new O(); String s = \"\";\n"
         u"  for (int i = 0; i < 5; i += 1) s += o.v(i) + \";\";\n  return s; }\n",
         true},
    };
    CHECK_CASES(kCases);
}

// Raw method calls whose caller holds counted values across the call (a
// text built around the call's number), near and far: the caller's words
// above the arguments go after the call with them. A function calling the
// methods of nine classes calls the last ones in their own modules; an
// error inside the called method, with the text held, keeps its line and
// column.
TEST_P(DifferentialTest, RawMethodCallsWithValuesHeldAcrossTheCall) {
    static const Case kCases[] = {
        {u"class C { long n = 0; long add(long k) { n = n + k; return n; } }\n"
         u"function f() { C c = new C(); String s = \"\";\n"
         u"  for (int i = 0; i < 12; i += 1) s = s + \",\" + c.add(i % 5);\n"
         u"  return s + \"/\" + c.n; }\n",
         true},
        {u"class C {\n  long n = 0;\n  long add(long k) {\n    n = n + k;\n"
         u"    if (n > 30) return n % (k - k);\n    return n;\n  }\n}\n"
         u"function f() { C c = new C(); String s = \"\";\n"
         u"  for (int i = 0; i < 40; i += 1)\n    s = s + \";\" + c.add(i % 7);\n"
         u"  return s; }\n",
         true},
        {u"class A0 { long v(long k) { return k * 2 + 0; } }\n"
         u"class A1 { long v(long k) { return k * 3 + 1; } }\n"
         u"class A2 { long v(long k) { return k * 4 + 2; } }\n"
         u"class A3 { long v(long k) { return k * 5 + 3; } }\n"
         u"class A4 { long v(long k) { return k * 6 + 4; } }\n"
         u"class A5 { long v(long k) { return k * 7 + 5; } }\n"
         u"class A6 { long v(long k) { return k * 8 + 6; } }\n"
         u"class A7 { long v(long k) { return k * 9 + 7; } }\n"
         u"class A8 { long v(long k) { return k * 10 + 8; } }\n"
         u"function f() { long s = 1; String t = \"\";\n"
         u"  A0 a0 = new A0(); A1 a1 = new A1(); A2 a2 = new A2(); A3 a3 = new A3();\n"
         u"  A4 a4 = new A4(); A5 a5 = new A5(); A6 a6 = new A6(); A7 a7 = new A7();\n"
         u"  A8 a8 = new A8();\n"
         u"  for (int i = 0; i < 20; i += 1) {\n"
         u"    s = (a0.v(s) + a1.v(i) + a2.v(s) + a3.v(i) + a4.v(s)) % 100003;\n"
         u"    s = (s + a5.v(i) + a6.v(s) + a7.v(i) + a8.v(s)) % 100003;\n"
         u"    t = t + \"|\" + a8.v(i) + \":\" + a0.v(i); }\n"
         u"  return s + t; }\n",
         true},
        {u"class A0 { long v(long k) { return k * 2 + 0; } }\n"
         u"class A1 { long v(long k) { return k * 3 + 1; } }\n"
         u"class A2 { long v(long k) { return k * 4 + 2; } }\n"
         u"class A3 { long v(long k) { return k * 5 + 3; } }\n"
         u"class A4 { long v(long k) { return k * 6 + 4; } }\n"
         u"class A5 { long v(long k) { return k * 7 + 5; } }\n"
         u"class A6 { long v(long k) { return k * 8 + 6; } }\n"
         u"class A7 { long v(long k) { return k * 9 + 7; } }\n"
         u"class A8 { long v(long k) { if (k > 50) return k / (k - k); return k * 10 + 8; } }\n"
         u"function f() { long s = 1; String t = \"\";\n"
         u"  A0 a0 = new A0(); A1 a1 = new A1(); A2 a2 = new A2(); A3 a3 = new A3();\n"
         u"  A4 a4 = new A4(); A5 a5 = new A5(); A6 a6 = new A6(); A7 a7 = new A7();\n"
         u"  A8 a8 = new A8();\n"
         u"  for (int i = 0; i < 20; i += 1) {\n"
         u"    s = (a0.v(s) + a1.v(i) + a2.v(s) + a3.v(i) + a4.v(i)) % 1003;\n"
         u"    s = (s + a5.v(i) + a6.v(i) + a7.v(i)) % 1003;\n"
         u"    t = t + \"|\" + a8.v(i * 4) + \":\" + a0.v(i); }\n"
         u"  return s + t; }\n",
         true},
    };
    CHECK_CASES(kCases);
}

// Method calls in loops whose site meets several classes or methods: one
// site alternating between two overrides (each class found again after the
// other), three classes in turn past the times a site is filled, a base
// method reached through super from an override called in a loop, two
// methods of one object with different argument counts, a loop variable
// kept in a register across each call.
TEST_P(DifferentialTest, MethodSitesMeetingSeveralClasses) {
    static const Case kCases[] = {
        {u"class B { long v(long k) { return k + 1; } }\n"
         u"class X extends B { long v(long k) { return k * 3; } }\n"
         u"class Y extends B { long v(long k) { return k - 7; } }\n"
         u"function f() { B x = new X(); B y = new Y(); long s = 0;\n"
         u"  for (int i = 0; i < 40; i += 1) { B b = i % 2 == 0 ? x : y;\n"
         u"    s = s * 7 % 100003 + b.v(i); }\n  return s; }\n",
         true},
        {u"class B { long v(long k) { return k + 1; } }\n"
         u"class X extends B { long v(long k) { return k * 3; } }\n"
         u"class Y extends B { long v(long k) { return k - 7; } }\n"
         u"function f() { B[] bs = new B[3]; bs[0] = new B(); bs[1] = new X(); bs[2] = new Y();\n"
         u"  long s = 0;\n"
         u"  for (int i = 0; i < 90; i += 1) s = (s * 5 + bs[i % 3].v(i)) % 100003;\n"
         u"  return s; }\n",
         false},
        {u"class B { long n = 1; long v(long k) { n = n + k; return n; } }\n"
         u"class D extends B { long v(long k) { return super.v(k) * 2; } }\n"
         u"function f() { D d = new D(); long s = 0;\n"
         u"  for (int i = 0; i < 30; i += 1) s = (s + d.v(i % 4)) % 100003;\n"
         u"  return s + \",\" + d.n; }\n",
         true},
        {u"class O { long n = 0;\n  long a(long k) { n = n + k; return n; }\n"
         u"  long b(long k, long m) { n = n * m % 1009 + k; return n; } }\n"
         u"function f() { O o = new O(); long s = 0;\n"
         u"  for (long i = 0; i < 50; i += 1) s = (s + o.a(i) + o.b(i, 3)) % 100003;\n"
         u"  return s + \",\" + o.n; }\n",
         true},
    };
    CHECK_CASES(kCases);
}

// A loop calling a method from a copy of its code stops on an interrupt
// raised from another thread, and runs again afterwards.
TEST_P(DifferentialTest, MethodCopiesStopOnAnInterruptFromAnotherThread) {
    Restart();
    CompileFunctions(true);
    ASSERT_EQ(Run(u"class C { long n = 0; long add(long k) { n = n + k; return n % 1000; } }\n"
                  u"function f(long m) { C c = new C(); long s = 0;\n"
                  u"  for (long i = 0; i < m; i += 1) s = (s + c.add(i % 5)) % 1000003;\n"
                  u"  return s; }\n"),
              "");
    EXPECT_TRUE(IsCompiled(Prototype(u"f")));
    EXPECT_EQ(IsNative(Prototype(u"f")), Native());
    const std::string strError = RunInterrupted(u"f(4000000000000);");
    EXPECT_NE(strError, "");
    m_pContext->ClearException();
    EXPECT_EQ(Run(u"var r = f(10);"), "");
    EXPECT_EQ(ScriptTest::Text(Defined(u"r")), "90");
    m_pVM->SetCompileFunctions(false);
}

// A native for the test below: 1000 more than its argument.
Ondrel::ODObject* DifferentialNativeV(Ondrel::ODContext* pContext, void*, Ondrel::ODObject*,
                                      Ondrel::ODObject** ppArgs, int32_t nArgCount) {
    int64_t n = 0;
    if (nArgCount > 0 && ppArgs[0] != nullptr) {
        ppArgs[0]->GetInteger(n);
    }
    return pContext->NewInteger(n + 1000, Ondrel::ODInteger::widthS64);
}

// Methods changed by the host between two calls of the same function: a
// whole method replaced by another class's (the old method kept alive, as
// a script value may keep it), then its overload replaced by a native of
// the same signature (the script body deleted); each call gives what the
// interpreter gives after the same changes.
TEST_P(DifferentialTest, MethodChangedBetweenCalls) {
    const char16_t* pwszScript =
        u"class B { long v(long k) { return k + 1; } }\n"
        u"class D extends B { long v(long k) { return k * 2; } }\n"
        u"class E { long v(long k) { return k - 7; } }\n"
        u"function f() { B x = new D(); B y = new B(); long s = 0;\n"
        u"  for (int i = 0; i < 4; i += 1) s = s * 10 + x.v(i) + y.v(i);\n"
        u"  return s; }\n";
    auto run = [&](bool bCompile) {
        Restart();
        if (bCompile) {
            CompileFunctions(true);
        }
        std::string strSteps;
        EXPECT_EQ(Run(pwszScript), "");
        if (bCompile) {
            EXPECT_TRUE(IsCompiled(Prototype(u"f")));
        }
        auto* pD = vslDynamicCast<Ondrel::ODClass>(Defined(u"D"));
        auto* pE = vslDynamicCast<Ondrel::ODClass>(Defined(u"E"));
        if (pD == nullptr || pE == nullptr) {
            ADD_FAILURE() << "classes missing";
            return strSteps;
        }
        Run(u"var r = null;");
        auto call = [&] {
            const std::string strError = Run(u"r = f();");
            strSteps += ScriptTest::Text(Defined(u"r")) + (strError.empty() ? "" : "!" + strError);
            strSteps += ";";
        };
        call();
        call();
        Ondrel::ODFunctionObject* pOld = pD->FindMethod(u"v");
        Ondrel::ODFunctionObject* pOther = pE->FindMethod(u"v");
        pD->AddMethod(m_pContext, u"v", new Ondrel::ODFunctionObject(m_pContext, *pOther));
        m_pContext->ReleaseObject(pOther);
        call();
        EXPECT_NE(pD->DefineNativeMethod(m_pContext, nullptr, u"v", u"long", u"long k", nullptr,
                                         &DifferentialNativeV, nullptr, 0),
                  nullptr);
        call();
        m_pContext->ReleaseObject(pOld);
        m_pVM->SetCompileFunctions(false);
        return strSteps;
    };
    const std::string strInterpreted = run(false);
    EXPECT_EQ(strInterpreted, "1480;1480;-6420;1112357;");
    EXPECT_EQ(run(true), strInterpreted);
}

// Inherited methods changed by the host between calls: the base's method
// replaced by a native after two classes derived from it (over two levels)
// were made keeps theirs, and a derived class's own change reaches neither
// its base nor a class derived from it earlier; the change made before the
// first call or between calls, each call giving what the interpreter gives.
Ondrel::ODObject* DifferentialNativeW(Ondrel::ODContext* pContext, void*, Ondrel::ODObject*,
                                      Ondrel::ODObject** ppArgs, int32_t nArgCount);

TEST_P(DifferentialTest, InheritedMethodChangedBetweenCalls) {
    const char16_t* pwszScript =
        u"class B { long v(long k) { return k + 1; } }\n"
        u"class D extends B { }\n"
        u"class C extends D { }\n"
        u"function f() { B x = new D(); B y = new B(); B z = new C(); long s = 0;\n"
        u"  for (int i = 0; i < 4; i += 1) s = s * 10 + x.v(i) + y.v(i) + z.v(i);\n"
        u"  return s; }\n";
    auto run = [&](bool bCompile, bool bCallFirst) {
        Restart();
        if (bCompile) {
            CompileFunctions(true);
        }
        std::string strSteps;
        EXPECT_EQ(Run(pwszScript), "");
        if (bCompile) {
            EXPECT_TRUE(IsCompiled(Prototype(u"f")));
        }
        auto* pB = vslDynamicCast<Ondrel::ODClass>(Defined(u"B"));
        auto* pD = vslDynamicCast<Ondrel::ODClass>(Defined(u"D"));
        if (pB == nullptr || pD == nullptr) {
            ADD_FAILURE() << "classes missing";
            return strSteps;
        }
        Run(u"var r = null;");
        auto call = [&] {
            const std::string strError = Run(u"r = f();");
            strSteps += ScriptTest::Text(Defined(u"r")) + (strError.empty() ? "" : "!" + strError);
            strSteps += ";";
        };
        if (bCallFirst) {
            call();
            call();
        }
        EXPECT_NE(pB->DefineNativeMethod(m_pContext, nullptr, u"v", u"long", u"long k", nullptr,
                                         &DifferentialNativeV, nullptr, 0),
                  nullptr);
        call();
        EXPECT_NE(pD->DefineNativeMethod(m_pContext, nullptr, u"v", u"long", u"long k", nullptr,
                                         &DifferentialNativeW, nullptr, 0),
                  nullptr);
        call();
        m_pVM->SetCompileFunctions(false);
        return strSteps;
    };
    for (const bool bCallFirst : {true, false}) {
        const std::string strInterpreted = run(false, bCallFirst);
        EXPECT_EQ(strInterpreted, bCallFirst ? "3702;3702;1113591;3334480;" : "1113591;3334480;");
        EXPECT_EQ(run(true, bCallFirst), strInterpreted);
    }
}

// The native that replaces DifferentialNativeV below: 2000 more than its
// argument, and an error for 4.
Ondrel::ODObject* DifferentialNativeW(Ondrel::ODContext* pContext, void*, Ondrel::ODObject*,
                                      Ondrel::ODObject** ppArgs, int32_t nArgCount) {
    int64_t n = 0;
    if (nArgCount > 0 && ppArgs[0] != nullptr) {
        ppArgs[0]->GetInteger(n);
    }
    if (n == 4) {
        pContext->ThrowError(u"w: refused 4");
        return nullptr;
    }
    return pContext->NewInteger(n + 2000, Ondrel::ODInteger::widthS64);
}

// Releases of objects that another holder keeps (an element, a member, a
// local, a method's returned member): nothing runs, and the finalizer runs
// at the release of the last reference, in the interpreter's order, whether
// that release is a temporary's, a local's or an assignment's; an error
// after such releases keeps its line and column.
TEST_P(DifferentialTest, ReleasesOfObjectsOthersHold) {
    static const Case kCases[] = {
        {u"var log = \"\";\n"
         u"class K { String n; K(String x) { n = x; } void finalize() { log += \"~\" + n; } }\n"
         u"class H { K k; K[] ks; K get() { return k; } }\n"
         u"function f()\n{\n  H h = new H();\n  h.ks = new K[3];\n"
         u"  for (int i = 0; i < 3; i++) h.ks[i] = new K(\"k\" + i);\n"
         u"  h.k = new K(\"m\");\n"
         u"  for (int i = 0; i < 6; i++) {\n    K a = h.ks[i % 3];\n    log += a.n;\n"
         u"    K b = h.k;\n    log += b.n;\n    h.get();\n  }\n"
         u"  h.ks[1] = null;\n  log += \"|\";\n  h.k = new K(\"z\");\n  log += \"|\";\n"
         u"  h = null;\n  return log;\n}\n",
         true},
        {u"var log = \"\";\n"
         u"class K { String n; K(String x) { n = x; } void finalize() { log += \"~\" + n; } }\n"
         u"function f()\n{\n  K keep = new K(\"a\");\n"
         u"  for (int i = 0; i < 3; i++) {\n    new K(\"t\" + i);\n    K c = keep;\n"
         u"    log += i;\n  }\n  keep = null;\n  log += \"!\";\n  return log;\n}\n",
         true},
        {u"var log = \"\";\n"
         u"class K { String n; K(String x) { n = x; } void finalize() { log += \"~\" + n; } }\n"
         u"class H { K[] ks; }\n"
         u"function f()\n{\n  H h = new H();\n  h.ks = new K[2];\n  h.ks[0] = new K(\"p\");\n"
         u"  for (int i = 0; i < 4; i++) {\n    K a = h.ks[i];\n    log += a.n;\n  }\n"
         u"  return log;\n}\n",
         true},
    };
    CHECK_CASES(kCases);
}

// One call site of a native method that meets several receivers: the
// base class's instances (the native), a subclass's that inherit it (another
// class at the same site, more often than a site remembers a class), a
// subclass's that override it with a script method, and null (the error with
// its line and column); then, between calls, the base's native replaced by
// another (an error for 4 inside the loop) and a script method added to the
// subclass that inherited the native. Each call gives what the interpreter
// gives after the same changes.
TEST_P(DifferentialTest, NativeMethodSiteMeetsOtherReceivers) {
    const char16_t* pwszClasses =
        u"class C extends B { }\n"
        u"class D extends B { long v(long k) { return k * 2; } }\n"
        u"class E { long v(long k) { return k - 7; } }\n";
    const char16_t* pwszFunctions =
        u"function f() { B b = new B(); B c = new C(); B d = new D(); long s = 0;\n"
        u"  for (int i = 0; i < 200; i += 1) {\n"
        u"    B x = b;\n"
        u"    if (i % 3 == 1) x = c;\n"
        u"    if (i % 7 == 5) x = d;\n"
        u"    s = (s * 7 + x.v(i)) % 1000003;\n"
        u"  }\n"
        u"  return s; }\n"
        u"function g() { B x = new C(); long s = x.v(1);\n"
        u"  x = null;\n"
        u"  return s + x.v(2); }\n"
        u"function h() { B x = new B(); long s = 0;\n"
        u"  for (int i = 0; i < 6; i += 1)\n"
        u"    s = s * 10 + x.v(i) % 10;\n"
        u"  return s; }\n";
    auto run = [&](bool bCompile) {
        Restart();
        if (bCompile) {
            CompileFunctions(true);
        }
        std::string strSteps;
        EXPECT_EQ(Run(u"class B { long n = 1; }\nvar r = null;"), "");
        auto* pB = vslDynamicCast<Ondrel::ODClass>(Defined(u"B"));
        if (pB == nullptr) {
            ADD_FAILURE() << "class missing";
            return strSteps;
        }
        EXPECT_NE(pB->DefineNativeMethod(m_pContext, nullptr, u"v", u"long", u"long k", nullptr,
                                         &DifferentialNativeV, nullptr, 0),
                  nullptr);
        EXPECT_EQ(Run(pwszClasses), "");
        EXPECT_EQ(Run(pwszFunctions), "");
        auto call = [&](const char16_t* pwszCall) {
            Run(u"r = null;");
            const std::string strError = Run(pwszCall);
            strSteps += ScriptTest::Text(Defined(u"r"));
            if (!strError.empty()) {
                strSteps += "!" + strError + "@" + std::to_string(ErrorLine()) + ":" +
                            std::to_string(ErrorColumn());
                m_pContext->ClearException();
            }
            strSteps += ";";
        };
        for (const char16_t* pwszCall : {u"r = f();", u"r = g();", u"r = h();", u"r = f();"}) {
            call(pwszCall);
        }
        if (bCompile) {
            for (const char16_t* pwszName : {u"f", u"g", u"h"}) {
                EXPECT_TRUE(IsCompiled(Prototype(pwszName))) << ScriptTest::Utf8(pwszName);
            }
        }
        // The base's native replaced: the method stamp moves.
        EXPECT_NE(pB->DefineNativeMethod(m_pContext, nullptr, u"v", u"long", u"long k", nullptr,
                                         &DifferentialNativeW, nullptr, 0),
                  nullptr);
        for (const char16_t* pwszCall : {u"r = h();", u"r = f();", u"r = g();"}) {
            call(pwszCall);
        }
        // A script method added to the subclass that inherited the native.
        auto* pC = vslDynamicCast<Ondrel::ODClass>(Defined(u"C"));
        auto* pE = vslDynamicCast<Ondrel::ODClass>(Defined(u"E"));
        if (pC == nullptr || pE == nullptr) {
            ADD_FAILURE() << "classes missing";
            return strSteps;
        }
        Ondrel::ODFunctionObject* pOther = pE->FindMethod(u"v");
        pC->AddMethod(m_pContext, u"v", new Ondrel::ODFunctionObject(m_pContext, *pOther));
        m_pContext->ReleaseObject(pOther);
        for (const char16_t* pwszCall : {u"r = g();", u"r = f();", u"r = h();"}) {
            call(pwszCall);
        }
        m_pVM->SetCompileFunctions(false);
        return strSteps;
    };
    const std::string strInterpreted = run(false);
    EXPECT_EQ(strInterpreted,
              "937457;2003;12345;937457;"
              "null!w: refused 4@14:408;286392;3003;"
              "1996;659325;null!w: refused 4@14:408;");
    EXPECT_EQ(run(true), strInterpreted);
}

// A native method that compiled functions were made against, redefined by
// the host with another native of the same signature (the old overload
// goes, nothing else keeps it): calls on an object and on a null this,
// with the number argument boxed or not, give what the interpreter gives,
// errors with their line and column; the compiled functions are compiled
// again against the new method, and the old overload stays as long as
// their old code may reach it.
TEST_P(DifferentialTest, NativeMethodRedefinedAfterCompiling) {
    const char16_t* pwszFunctions =
        u"function f() { D x = new D(); long s = 0;\n"
        u"  for (int i = 0; i < 3; i += 1) s = s * 10000 + x.v(i);\n"
        u"  return s; }\n"
        u"function g() { D x = null; long k = 4;\n"
        u"  return x.v(k); }\n"
        u"function h() { D x = null;\n"
        u"  var t = 0;\n"
        u"  for (int i = 0; i < 2; i += 1)\n"
        u"    t = t * 10000 + x.v(i + 1);\n"
        u"  return t + x.v(); }\n";
    auto run = [&](bool bCompile) {
        Restart();
        if (bCompile) {
            CompileFunctions(true);
        }
        std::string strSteps;
        EXPECT_EQ(Run(u"class D { long n = 1; }\nvar r = null;"), "");
        auto* pD = vslDynamicCast<Ondrel::ODClass>(Defined(u"D"));
        if (pD == nullptr) {
            ADD_FAILURE() << "class missing";
            return strSteps;
        }
        auto define = [&](Ondrel::PFN_OD_NATIVE pfnNative) {
            EXPECT_NE(pD->DefineNativeMethod(m_pContext, nullptr, u"v", u"long", u"long k = 9",
                                             nullptr, pfnNative, nullptr, 0),
                      nullptr);
        };
        define(&DifferentialNativeV);
        EXPECT_EQ(Run(pwszFunctions), "");
        auto call = [&](const char16_t* pwszCall) {
            Run(u"r = null;");
            const std::string strError = Run(pwszCall);
            strSteps += ScriptTest::Text(Defined(u"r"));
            if (!strError.empty()) {
                strSteps += "!" + strError + "@" + std::to_string(ErrorLine()) + ":" +
                            std::to_string(ErrorColumn());
                m_pContext->ClearException();
            }
            strSteps += ";";
        };
        for (const char16_t* pwszCall : {u"r = f();", u"r = g();", u"r = h();"}) {
            call(pwszCall);
        }
        if (bCompile) {
            for (const char16_t* pwszName : {u"f", u"g", u"h"}) {
                EXPECT_TRUE(IsCompiled(Prototype(pwszName))) << ScriptTest::Utf8(pwszName);
            }
        }
        define(&DifferentialNativeW);
        EXPECT_EQ(Ondrel::odRetiredPrototypeCount(m_pVM), bCompile ? 1u : 0u);
        for (const char16_t* pwszCall : {u"r = g();", u"r = h();", u"r = f();", u"r = g();"}) {
            call(pwszCall);
        }
        if (bCompile) {
            for (const char16_t* pwszName : {u"f", u"g", u"h"}) {
                EXPECT_TRUE(IsCompiled(Prototype(pwszName))) << ScriptTest::Utf8(pwszName);
            }
        }
        // Once more: the new overload goes too, the first comes back.
        define(&DifferentialNativeV);
        for (const char16_t* pwszCall : {u"r = h();", u"r = g();", u"r = f();"}) {
            call(pwszCall);
        }
        // The whole method replaced by another class's, the old one kept
        // alive (as a script value may keep it).
        EXPECT_EQ(Run(u"class E { }"), "");
        auto* pE = vslDynamicCast<Ondrel::ODClass>(Defined(u"E"));
        if (pE == nullptr) {
            ADD_FAILURE() << "class missing";
            return strSteps;
        }
        EXPECT_NE(pE->DefineNativeMethod(m_pContext, nullptr, u"v", u"long", u"long k = 9", nullptr,
                                         &DifferentialNativeW, nullptr, 0),
                  nullptr);
        Ondrel::ODFunctionObject* pOld = pD->FindMethod(u"v");
        Ondrel::ODFunctionObject* pOther = pE->FindMethod(u"v");
        pD->AddMethod(m_pContext, u"v", new Ondrel::ODFunctionObject(m_pContext, *pOther));
        m_pContext->ReleaseObject(pOther);
        for (const char16_t* pwszCall : {u"r = h();", u"r = g();", u"r = f();"}) {
            call(pwszCall);
        }
        m_pContext->ReleaseObject(pOld);
        for (const char16_t* pwszCall : {u"r = g();", u"r = f();"}) {
            call(pwszCall);
        }
        m_pVM->SetCompileFunctions(false);
        return strSteps;
    };
    const std::string strInterpreted = run(false);
    EXPECT_EQ(
        strInterpreted,
        "100010011002;1004;10012002;"
        "null!w: refused 4@5:165;20014002;200020012002;null!w: refused 4@5:165;"
        "10012002;1004;100010011002;"
        "20014002;null!w: refused 4@5:165;200020012002;null!w: refused 4@5:165;200020012002;");
    EXPECT_EQ(run(true), strInterpreted);
}

// Division, remainder, bit operators and shifts of values held as objects
// (untyped locals and parameters, members, variables given to a var), in
// loops and with the cases the runtime leaves to the object's operator: a
// divisor of 0 (the error and its line), reals, texts, null.
TEST_P(DifferentialTest, IntegerOperatorsOfObjects) {
    static const Case kCases[] = {
        {u"function g(a, b) { return a % b * 1000 + a / b * 10 + (a & b) + (a | b) * 3 + (a ^ b) "
         u"+ (a << 3) + (a >> 2) + (a >>> 60); }\n"
         u"function f() { var s = 0; for (int i = -20; i < 20; i += 3) s += g(i * 7919, 5) + "
         u"g(-i, 3); return s; }\n",
         true},
        {u"class P { long x = 1; }\n"
         u"function f() { P p = new P(); var s = 0; for (int i = 1; i < 60; i += 1) { p.x = p.x * "
         u"3 + i; s += p.x % 1000 + (p.x >> 5) + (p.x / 7); } return s; }\n",
         true},
        {u"function f() { var m = -9223372036854775807 - 1; var d = -1; return (m / d) + \",\" + "
         u"(m % d); }\n",
         true},
        {u"function f() { var a = 7.5; var b = 2; var c = \"x\"; return (a % b) + \",\" + (a / b) "
         u"+ "
         u"\",\" + (b / 4) + \",\" + (b % 0.75); }\n",
         true},
        {u"function g(a, b) {\n  return a / b;\n}\n"
         u"function f() {\n  var s = 0;\n  for (int i = 3; i >= 0; i -= 1)\n    s += g(12, i);\n"
         u"  return s;\n}\n",
         true},
        {u"function g(a, b) {\n  return a % b;\n}\n"
         u"function f() {\n  var v = 5;\n  var w = v;\n  var z = 0;\n  return g(w, 2) + g(v, "
         u"z);\n}\n",
         true},
        {u"function f() { var a = null; var b = 3; return a % b; }\n", true},
        {u"function f() { var a = 12; var b = null; return a / b; }\n", true},
    };
    CHECK_CASES(kCases);
}

// Structures and typed pointers: nested records and arrays inside
// records are windows bounded to their bytes, elements of structure
// pointers are windows on one record, computed indices are scaled by the
// element size and checked as the interpreter checks them.
TEST_P(DifferentialTest, StructuresAndPointers) {
    static const Case kCases[] = {
        // A float field or element cast to a real is read as a float: read
        // as a double it took eight bytes of a four-byte place.
        {u"struct S { float a[1]; byte b; }\n"
         u"function f() { S v = new S(); v.a[0] = 1.5; return (double) v.a[0] + (Number) v.a[0]; "
         u"}\n",
         true},
        {u"struct S { float x; }\n"
         u"function f() { S v = new S(); v.x = 2.5; Float32Pointer p = new Float32Pointer(1); "
         u"p[0] = 0.25; return (double) v.x + (double) p[0]; }\n",
         true},
        {u"struct In { int a; int b; } struct Out { long k; In inner; double d; }\n"
         u"function f() { Out o = new Out(); o.inner.a = 3; o.inner.b = 4; o.k = 5; o.d = 0.5;\n"
         u"  return o.inner.a * 100 + o.inner.b * 10 + o.k + o.d; }\n",
         true},
        {u"struct S { int n; int arr[4]; }\n"
         u"function f() { S s = new S(); for (int i = 0; i < 4; i += 1) s.arr[i] = i * i;\n"
         u"  s.n = 2; return s.arr[3] + s.arr[s.n] * 100; }\n",
         true},
        {u"struct P { int x; double y; }\n"
         u"function f() { P ps = new P(3); for (int i = 0; i < 3; i += 1) { ps[i].x = i + 1; "
         u"ps[i].y = i * 0.5; }\n  return ps[0].x * 100 + ps[1].x * 10 + ps[2].x + ps[2].y; }\n",
         true},
        {u"struct P { int x; int y; }\n"
         u"function f() { P ps = new P(2); ps[1].y = 7; return ps[1].y + ps[0].y; }\n",
         true},
        // A nested record kept in a variable is the same bytes.
        {u"struct In { int a; } struct Out { int k; In inner; }\n"
         u"function f() { Out o = new Out(); In q = o.inner; q.a = 9; return o.inner.a; }\n",
         true},
        // An explicit cast of an undefined local: the null it holds is cast.
        {u"function f()\n{\n  var u;\n  return (long) u;\n}\n", true},
        {u"function f()\n{\n  var u;\n  double x = (double) u;\n  return x;\n}\n", true},
        {u"function f()\n{\n  var u;\n  return (String) u;\n}\n", true},
        {u"function f()\n{\n  var u;\n  return (boolean) u;\n}\n", true},
        // A compound assignment to an object local without a value: the
        // error names the compound operator.
        {u"function f()\n{\n  var u;\n  u %= 2;\n  return u;\n}\n", true},
        {u"function f()\n{\n  var u;\n  u <<= 2;\n  return u;\n}\n", true},
        // A value without a number stored into memory: the interpreter's
        // text for a value it cannot write there.
        {u"struct S { char a; }\nfunction f()\n{\n  S s = new S();\n  var u;\n  s.a = u;\n"
         u"  return s.a;\n}\n",
         true},
        {u"function f()\n{\n  Float64Pointer p = new Float64Pointer(2);\n  var o = new Object();\n"
         u"  p[1] = o;\n  return p[1];\n}\n",
         true},
        {u"function f() { Int32Pointer p = new Int32Pointer(8); for (int i = 0; i < 8; i += 1) "
         u"p[i] = i * 3;\n  long s = 0; for (int i = 0; i < 8; i += 1) s += p[i]; return s; }\n",
         true},
        {u"function f() { Float64Pointer p = new Float64Pointer(3); int i = 2; p[i] = 1.25; "
         u"return p[i] + p[0]; }\n",
         true},
        {u"function f() { Uint16Pointer p = new Uint16Pointer(3); int i = 1; p[i] = 70000; "
         u"return p[i]; }\n",
         true},
        // A record past the pointer's window, and a member of a null
        // structure pointer: the interpreter's errors where it raises them.
        {u"struct Pt { int x; void set(int a) { x = a; } }\n"
         u"function f()\n{\n  Pt q = new Pt(0);\n  q[2].set(6);\n  return 1;\n}\n",
         true},
        {u"struct In { int a; } struct Out { int k; In inner; }\n"
         u"function f()\n{\n  Out o = null;\n  In i = o.inner;\n  return 1;\n}\n",
         true},
        // Out of range: an index no window holds (negative, or beyond
        // 2^31 bytes) raises the interpreter's text at the element's line.
        {u"function f()\n{\n  Int32Pointer p = new Int32Pointer(4);\n  int i = -1;\n"
         u"  return p[i];\n}\n",
         true},
        {u"function f()\n{\n  Int32Pointer p = new Int32Pointer(4);\n  int i = 1 << 30;\n"
         u"  return p[i];\n}\n",
         true},
    };
    CHECK_CASES(kCases);
}

// An index inside that limit but past the pointer's window, and a member
// of a null structure pointer: the VM's access to the window stops with a
// memory fault, at the interpreter's line, with no result. Its text is the
// VM's, or the interpreter's "指標が範囲を超えています" where faults of
// compiled code are reported as that (a nested window of the record at the
// window's end: the short-pointer text); the interpreter's own text may name
// the case more closely ("指標が範囲外です" for the index just past the
// end, the structure pointer's text for a null record).
TEST_P(DifferentialTest, AccessPastAWindowStopsAtTheSameLine) {
    static const char16_t* const kScripts[] = {
        u"function f()\n{\n  Int32Pointer p = new Int32Pointer(4);\n  int i = 4;\n"
        u"  return p[i];\n}\n",
        u"function f()\n{\n  Int32Pointer p = new Int32Pointer(4);\n  int i = 5;\n"
        u"  p[i] = 1;\n  return 0;\n}\n",
        u"function f()\n{\n  Int32Pointer p = new Int32Pointer(4);\n  return p[4];\n}\n",
        u"struct P { int x; }\n"
        u"function f()\n{\n  P ps = new P(2);\n  int i = 2;\n  return ps[i].x;\n}\n",
        u"struct In { int a; } struct Out { int k; In inner; }\n"
        u"function f()\n{\n  Out o = null;\n  return o.inner.a;\n}\n",
        // The record just past the end: a window of no bytes, whose nested
        // array does not exist.
        u"struct In { int a; short b[3]; } struct Out { long k; In list[1]; }\n"
        u"function f()\n{\n  Out o = new Out();\n  int i = 1;\n  o.list[i].b[2] = 7;\n"
        u"  return 1;\n}\n",
    };
    for (const char16_t* pwszScript : kScripts) {
        const std::string strText = ScriptTest::Utf8(pwszScript);
        const Outcome interpreted = RunOnce(pwszScript, false);
        const Outcome compiled = RunOnce(pwszScript, true);
        EXPECT_TRUE(compiled.bCompiled) << strText;
        EXPECT_FALSE(interpreted.strError.empty()) << strText;
        EXPECT_EQ(compiled.strResult, interpreted.strResult) << strText;
        EXPECT_EQ(compiled.nLine, interpreted.nLine) << strText;
        const std::string& e = compiled.strError;
        EXPECT_TRUE(e == interpreted.strError || e == "メモリ読み込み例外が発生しました" ||
                    e == "メモリ書き出し例外が発生しました" || e == "指標が範囲を超えています" ||
                    e == "不正な構造体ポインタのメンバ参照です")
            << strText << ": " << e;
    }
}

// new of typed pointers and structures by every constructor, structures
// with initial values, and methods of structures.
TEST_P(DifferentialTest, PointerConstructorsAndStructureMethods) {
    static const Case kCases[] = {
        {u"struct Pt { long x = 5; int y = -2; }\n"
         u"function f() { Pt p = new Pt(); Pt q = new Pt(2); return p.x + p.y + q[1].x; }\n",
         true},
        {u"function f() { Uint8Pointer b = new Uint8Pointer(16); b[4] = 1; b[5] = 2;\n"
         u"  Int16Pointer h = new Int16Pointer(b + 4); return h[0]; }\n",
         true},
        {u"function f() { Uint8Pointer b = new Uint8Pointer(8); b[1] = 7;\n"
         u"  Int32Pointer w = new Int32Pointer(b); w[1] = 3; return b[4] * 10 + w[0]; }\n",
         true},
        // A misaligned window: the interpreter's alignment error.
        {u"function f()\n{\n  Uint8Pointer b = new Uint8Pointer(8);\n"
         u"  Int32Pointer w = new Int32Pointer(b + 1);\n  return 1;\n}\n",
         true},
        {u"function f() { Int32Pointer p = new Int32Pointer(2.5); p[1] = 4; return p[1]; }\n",
         true},
        {u"struct D { double x; }\n"
         u"function f() { Uint8Pointer b = new Uint8Pointer(24); D d = new D(b + 8); d.x = 2.5; "
         u"Float64Pointer g = new Float64Pointer(b); return g[1]; }\n",
         true},
        {u"struct D { double x; }\n"
         u"function f()\n{\n  Uint8Pointer b = new Uint8Pointer(24);\n  D d = new D(b + 4);\n"
         u"  return 1;\n}\n",
         true},
        {u"function f() { ArrayBuffer a = new ArrayBuffer(16); Int32Pointer p = new "
         u"Int32Pointer(a, 4, 8); p[1] = 6; Int32Pointer q = new Int32Pointer(a); return q[2]; }\n",
         true},
        {u"struct Pt { int x; int y; int sum() { return x + y; } void set(int a) { x = a; "
         u"y = a * 2; } }\n"
         u"function f() { Pt p = new Pt(); p.set(4); return p.sum(); }\n",
         true},
        {u"struct Pt { int x; int y; }\n"
         u"function f() { Pt p = new Pt(); Pt q = new Pt(); p.x = 1; q.x = 1; "
         u"return p.equals(q); }\n",
         false},
        // A method declared by a base structure gets the base record.
        {u"struct A { int a; int twice() { return a * 2; } }\n"
         u"struct B { long pad; } struct C extends B, A { int c; }\n"
         u"function f() { C c = new C(); c.a = 21; return c.twice(); }\n",
         true},
        {u"struct Pt { int x; int get() { return x; } }\n"
         u"function f() { Pt ps = new Pt(3); ps[2].x = 8; return ps[2].get() + ps[0].get(); }\n",
         true},
    };
    CHECK_CASES(kCases);
}

// Assignment to a member of pointer type (a typed pointer, an array, a
// nested structure) or to an element of a structure pointer: the
// interpreter binds the window made for the expression and leaves the
// record's bytes; the expression's value is the source's window.
TEST_P(DifferentialTest, AssignmentToPointerMembers) {
    static const Case kCases[] = {
        {u"struct S { int k; Int32Pointer p; }\n"
         u"function f() { S s = new S(); Int32Pointer q = new Int32Pointer(2); q[0] = 5; "
         u"s.p = q; return s.k; }\n",
         true},
        {u"struct S { int k; Int32Pointer p; }\n"
         u"function f() { S s = new S(); Int32Pointer q = new Int32Pointer(2); q[1] = 5; "
         u"return (s.p = q)[1]; }\n",
         true},
        {u"struct S { int k; Int32Pointer p; }\n"
         u"function f() { S s = new S(); Int32Pointer q = new Int32Pointer(4); q[3] = 6; "
         u"return (s.p = q + 2)[1]; }\n",
         true},
        {u"struct S { int k; Int32Pointer p; }\n"
         u"function f() { S s = new S(); s.k = 3; s.p = null; return s.k; }\n",
         true},
        {u"struct S { int k; int a[2]; }\n"
         u"function f() { S s = new S(); Int32Pointer q = new Int32Pointer(2); q[1] = 3; "
         u"s.a = q; return s.a[1]; }\n",
         true},
        {u"struct In { int a; } struct S { int k; In i; }\n"
         u"function f() { S s = new S(); In t = new In(); t.a = 4; s.i = t; "
         u"return s.i.a * 10 + (s.i = t).a; }\n",
         true},
        {u"struct S { int k; }\n"
         u"function f() { S s = new S(2); S t = new S(); t.k = 9; return (s[1] = t).k + s[1].k; "
         u"}\n",
         true},
        // Converted when the code runs: left to the interpreter.
        {u"struct S { int k; Int32Pointer p; }\n"
         u"function f()\n{\n  S s = new S();\n  Float64Pointer q = new Float64Pointer(2);\n"
         u"  s.p = q;\n  return 1;\n}\n",
         false},
    };
    CHECK_CASES(kCases);
}

// The benchmark programs, with smaller counts.
TEST_P(DifferentialTest, Programs) {
    static const Case kCases[] = {
        {u"function fib(n) { if (n < 2) return n; return fib(n - 1) + fib(n - 2); }\n"
         u"function f() { return fib(15); }\n",
         true},
        {u"function f() {\n  long s = 0;\n  for (int i = 1; i <= 1000; i += 1) s += i;\n"
         u"  return s;\n}\n",
         true},
        {u"function f() {\n  int n = 100;\n  int[] a = new int[n];\n"
         u"  for (int i = 0; i < n; i += 1) a[i] = i;\n"
         u"  for (int p = 0; p < 5; p += 1) {\n"
         u"    for (int i = 1; i < n; i += 1) a[i] = a[i] + a[i - 1] % 7;\n  }\n"
         u"  long s = 0;\n  for (int i = 0; i < n; i += 1) s += a[i];\n  return s;\n}\n",
         false},
        {u"class Point { long x = 0; long y = 0; }\n"
         u"function f() {\n  Point o = new Point();\n"
         u"  for (int i = 0; i < 100; i += 1) { o.x = o.x + i; o.y = o.y + o.x % 3; }\n"
         u"  return o.x + o.y;\n}\n",
         true},
        {u"class Counter {\n  long n = 0;\n  long add(long k) { n = n + k; return n; }\n}\n"
         u"function f() {\n  Counter c = new Counter();\n"
         u"  for (int i = 0; i < 100; i += 1) c.add(i % 5);\n  return c.n;\n}\n",
         true},
        {u"function f() {\n  String s = \"\";\n"
         u"  for (int i = 0; i < 30; i += 1) s = s + \"ab\" + i % 10;\n  return s;\n}\n",
         true},
    };
    CHECK_CASES(kCases);
}

// The forms the compiler once left to the interpreter: super, undefined,
// object members assigned, overloads chosen by the values, continue in a
// switch and a definition before a case label.
TEST_P(DifferentialTest, Forms) {
    static const Case kCases[] = {
        // super(...): the base class's constructor on this, its overload
        // chosen by the values.
        {u"class A { long v = 1; A(long k) { v = k; } }\n"
         u"class B extends A { long w = 0; B(long k) { super(k * 2); w = v + 1; } }\n"
         u"function f() { B b = new B(3); return b.v * 10 + b.w; }",
         true, nullptr, u"B"},
        {u"class A { String s = \"\"; A() { s += \"a0\"; } A(String t) { s += t; } }\n"
         u"class B extends A { B(t) { super(t); s += \"b\"; } B() { super(); } }\n"
         u"function f() { B b = new B(\"x\"); B c = new B(); return b.s + c.s; }",
         true, nullptr, u"B"},
        {u"class A { long v = 0; A(long k) { v = k; } }\n"
         u"class B extends A { B() { super(); } }\n"
         u"function f() { B b = new B(); return b.v; }",
         true, nullptr, u"B"},
        {u"class A { }\n"
         u"class B extends A { B() { super(1); } }\n"
         u"function f() { B b = new B(); return 1; }",
         true},
        {u"class A { long v = 0; A(long k) { v = 10 / k; } }\n"
         u"class B extends A { B(long k)\n {\n super(k);\n v += 1;\n }\n }\n"
         u"function f() { B b = new B(0); return b.v; }",
         true, nullptr, u"B"},
        {u"class A { int get() { return 2; } }\n"
         u"class B extends A { int get() { return super.get() + 1; } }\n"
         u"function f() { B b = new B(); return b.get(); }",
         true},
        // undefined as a value.
        {u"function f() { return undefined; }", true},
        {u"function f() { return undefined == null; }", true},
        {u"function f() { Object o = undefined; return o == null; }", true},
        {u"function f() { Object o = undefined; return o; }", true},
        {u"function f() { var u = undefined; return u; }", true},
        // A var local holds the value itself, not a reference that
        // follows it: undefined compares as no value of its own.
        {u"function f() { var u = undefined; return u == null; }", true},
        {u"function f() { var u = undefined; return u != null; }", true},
        {u"function f() { var u = undefined; return null == u; }", true},
        {u"function f() { var u = undefined; var w = undefined; return u == w; }", true},
        {u"function f() { var u = undefined; Object o = null; return u == o; }", true},
        {u"function f() { var u = undefined; return u == 1; }", true},
        {u"function f() { var u = undefined; return u + 1; }", true},
        {u"function f() { var u = undefined; return u < 1; }", true},
        {u"function f() { var u = undefined; return -u; }", true},
        {u"function f() { var u = undefined; return u ? 1 : 2; }", true},
        {u"function f() { var u = undefined; return u; }", true},
        {u"function f() { var u = undefined; return \"\" + u; }", true},
        {u"function f() { var u = undefined; u = 3; return u == 3; }", true},
        {u"function f() { Object o = undefined; return o != null; }", true},
        {u"function f() { return undefined != null; }", true},
        // A local compares the value it holds as the interpreter's variable
        // does; any other value by its own ==.
        {u"function f() { var n = 1; return n == \"a\"; }", true},
        {u"function f() { var n = 1; return n != 1.0; }", true},
        {u"function f() { var d = 2.5; var e = 2.5; return d == e; }", true},
        {u"function f() { String s = \"ab\"; return (s == \"ab\") + \",\" + (s != \"a\"); }", true},
        {u"function f() { var u = undefined; switch (u) { case null: return 1; default: "
         u"return 2; } return 3; }",
         true},
        {u"function f() { var n = 1; switch (n) { case \"a\": return 1; case 1: return 2; } "
         u"return 3; }",
         true},
        {u"function f() { switch (undefined) { case null: return 1; default: return 2; } "
         u"return 3; }",
         true},
        // Object members assigned (the member's own assignment runs).
        {u"class P { Object o = null; String s = \"\"; }\n"
         u"function f() { P p = new P(); p.o = \"x\"; p.s = \"y\"; p.o = p.s + p.o; "
         u"return p.o; }",
         true},
        {u"class P { String s = \"a\"; P(t) { this.s = t; s = s + t; } }\n"
         u"function f() { P p = new P(\"q\"); return p.s; }",
         true, nullptr, u"P"},
        {u"class P { Object o = null; }\n"
         u"function f() { P p = new P(); for (int i = 0; i < 3; i += 1) p.o = \"v\" + i; "
         u"return p.o; }",
         true},
        {u"class P { Object o = null; }\n"
         u"function f() { P p = null; p.o = \"v\"; return 1; }",
         true},
        // Overloads chosen by the values.
        {u"function g(int a) { return a + 1; }\n"
         u"function f() { var x = 2; return g(x); }",
         true},
        {u"function g(int a) { return a + 1; }\n"
         u"function f() { var x = \"t\"; return g(x); }",
         true},
        {u"class A { String m(int a) { return \"i\"; } String m(String a) { return \"s\"; } }\n"
         u"function f() { A a = new A(); var x = \"t\"; var y = 4; return a.m(x) + a.m(y); }",
         true},
        {u"class A { String m(int a) { return \"i\"; } String m(String a) { return \"s\"; } }\n"
         u"class B extends A { String m(int a) { return \"I\"; } String m(String a) { return "
         u"\"S\"; } }\n"
         u"function f() { A a = new B(); var x = \"t\"; return a.m(x) + a.m(1); }",
         true},
        {u"class A { String m(int a) { return \"i\"; } String m(String a) { return \"s\"; } }\n"
         u"function f() { A a = null; var x = \"t\"; return a.m(x); }",
         true},
        // continue inside a switch continues the loop around it.
        {u"function f() { int n = 0; int k = 0; while (n < 3) { n += 1; switch (n) { case 2: "
         u"continue; } k += n; } return k; }",
         true},
        {u"function f() { String s = \"\"; for (int i = 0; i < 4; i += 1) { switch (i % 2) "
         u"{ case 0: if (true) { Object o = \"e\"; s += o; continue; } default: s += \"o\"; } "
         u"s += i; } return s; }",
         true},
        {u"function f() { int n = 0; do { n += 1; switch (n) { case 1: continue; default: "
         u"break; } n += 10; } while (n < 5); return n; }",
         true},
        {u"function f() { switch (1) { case 1: continue; } return 0; }", false},
        // A definition a label passes over: a plain number compiles while
        // no use of it follows the label; the interpreter runs the rest.
        {u"function f() { switch (1) { int x = 2; case 1: return x; } return 0; }", false},
        {u"function f() { switch (1) { case 1: int x = 2; case 2: return x; } return 0; }", false},
        {u"var x = 5; function f() { switch (1) { case 1: int x = 2; case 2: return x; } "
         u"return 0; }",
         false},
        {u"function f() { switch (2) { case 1: int x = 2; case 2: int x = 3; return x; } "
         u"return 0; }",
         false},
        {u"function f() { String s = \"\"; for (int i = 0; i < 3; i += 1) { switch (i) { "
         u"case 0: int x = 2; s += x; break; case 1: double y = 0.5; s += y; default: s += "
         u"\"d\"; } } return s; }",
         true},
        // Objects and pointers a label passes over: null on the jump to the
        // label, released once at the block's end, on break, continue,
        // return and an error.
        {u"function f() { switch (2) { case 1: Object o = \"x\"; case 2: return 1; } return 0; }",
         true},
        {u"function f() { String s = \"\"; for (int i = 0; i < 4; i += 1) { switch (i) { "
         u"case 0: Object o = \"a\" + i; s += o; case 1: String t = \"b\" + i; s += t; "
         u"break; case 2: int[] a = new int[3]; a[1] = i; s += a[1]; default: s += \"d\"; } } "
         u"return s; }",
         true},
        {u"function f() { String s = \"\"; for (int i = 0; i < 5; i += 1) { switch (i % 3) { "
         u"default: var v = \"v\" + i; s += v; case 1: Object w = \"w\"; if (i > 2) { "
         u"Object in = \"i\"; s += in; continue; } s += w; case 2: String x = \"x\"; "
         u"s += x; } s += \".\"; } return s; }",
         true},
        {u"function f() { String s = \"s\"; switch (3) { case 1: Object o = \"x\"; "
         u"case 2: int[] p = new int[2]; case 3: String q = s + \"q\"; return q; } "
         u"return 0; }",
         true},
        {u"function f() { for (int i = 0; i < 3; i += 1) { switch (i) { case 0: "
         u"String a = \"a\"; case 1: Object b = \"b\"; default: switch (i) { case 1: "
         u"Object c = \"c\"; case 2: String d = \"d\"; break; } } } return 7; }",
         true},
        {u"class P { Object o = null; }\n"
         u"function f() { switch (2) { case 1: Object o = \"x\"; case 2: String t = \"t\";\n"
         u" P p = null;\n p.o = t; } return 0; }",
         true},
        {u"function f() { Object k = \"k\"; switch (k) { case \"j\": Object o = 1; "
         u"case \"k\": String t = \"t\"; return k + t; } return 0; }",
         true},
        // A use of a passed name after the label, or its definition again,
        // is left to the interpreter.
        {u"function f() { switch (2) { case 1: Object o = \"x\"; case 2: return o; } "
         u"return 0; }",
         false},
        {u"function f() { switch (2) { case 1: Object o = \"x\"; case 2: Object o = \"y\"; "
         u"return o; } return 0; }",
         false},
        // Conversions as the interpreter's variables take them.
        {u"function f() { double d = 5000000000.5; long l = d; return l; }", true},
        {u"function f() { double d = 5000000000.5; return (long) d; }", true},
        {u"function f() { double d = -2.5; long l = 0; l = d; return l; }", true},
        // A compound assignment of a real into an integer computes in
        // reals, and the variable takes the result's integer.
        {u"function f() { double d = -5000000000.5; long l = 1; l += d; return l; }", true},
        {u"function f() { int a = 5; a += 2.5; int b = 7; b /= 2.0; byte c = 100; c *= 1.5; "
         u"return a + \",\" + b + \",\" + c; }",
         true},
        // An integer remainder by a real is an integer.
        {u"function f() { double d = 5000000000.5; long l = 3; return l % d; }", true, "3"},
        {u"function f() { int i = \"abc\"; return i; }", true},
        {u"function f() { String s = \"x\"; int i = s; return i; }", true},
        {u"function f() { Object o = \"x\"; int i = o; return i; }", true},
        {u"function f() { var o = \"x\"; double d = o; return d; }", true},
        // A value assigned into a variable of a class must be an instance.
        {u"function f() { var o = 3; String s = o; return s; }", true},
        {u"class P { } function f() { var o = \"x\"; P p = o; return p; }", true},
        {u"class P { long x = 1; }\n class Q { long x = 7; }\n"
         u"function f() { var q = new Q(); P p = q; return p.x; }",
         true},
        {u"class P { long x = 1; }\n function f() { P p = new P(); var o = \"s\"; p = o; "
         u"return 1; }",
         true},
        {u"class P { long x = 1; }\n class Q extends P { long y = 2; }\n"
         u"function f() { P p = new Q(); p.x = 5; return p.x; }",
         true},
        {u"class P { long x = 1; }\n function f() { P p = new P(); p = undefined; "
         u"return p == null; }",
         true},
        // INT64_MIN / -1 wraps; its remainder is 0.
        {u"function f() { long a = -9223372036854775807 - 1; long b = -1; return a / b; }", true},
        {u"function f() { long a = -9223372036854775807 - 1; long b = -1; return a % b; }", true},
        {u"function f() { long a = -9223372036854775807 - 1; a /= -1; long c = 7; c %= -1; "
         u"return a + c; }",
         true},
        {u"function f() { long a = 7; long b = -1; return a / b * 10 + a % b; }", true},
        {u"function f() { int a = -2147483647 - 1; int b = -1; return a / b; }", true},
        // ~ of a real takes its low 32 bits.
        {u"function f() { double d = 3.7; return ~d; }", true},
        {u"function f() { double d = 5000000000.5; return ~d; }", true},
        {u"function f() { double d = -5000000000.5; return ~d; }", true},
        // An access outside a pointer's window.
        {u"function f() { Int32Pointer p = new Int32Pointer(2); p[5] = 1; return 1; }", true},
        {u"function f() { Int32Pointer p = new Int32Pointer(2); return p[7]; }", true},
        // var b = a: both name the same object.
        {u"function f() { var a = \"s\"; var b = a; b += \"t\"; return a + b; }", true},
        {u"function f() { var a = 1; var b = a; b += 1; return a * 10 + b; }", true},
    };
    CHECK_CASES(kCases);
}

// A function that returns an object local (var, a class, an untyped
// parameter) gives the caller that variable, which compares through Equals:
// a Boolean held in it equals no number, whether == or != or a switch's
// label compares it, and whoever calls the function. A value computed in the
// return compares by its own ==.
TEST_P(DifferentialTest, ReturnedObjectLocalsCompareAsVariables) {
    static const Case kCases[] = {
        {u"function k(int d) { var v = d <= 128; return v; }\n"
         u"function f() { String s = \"\"; for (int d = 0; d < 400; d += 200) { switch (k(d)) "
         u"{ case 0: s += \"0\"; break; case -1: s += \"-1\"; break; case 1: s += \"1\"; "
         u"break; default: s += \"d\"; } } return s; }",
         true},
        {u"function k(int d) { var v = d <= 128; return v; }\n"
         u"function f() { return (k(1) == 1) + \",\" + (k(1) == -1) + \",\" + (k(1) == true) + "
         u"\",\" + (k(1) != 1) + \",\" + (k(1) + 1) + \",\" + (k(1) < 2) + \",\" + (1 == k(1)); }",
         true},
        {u"function a1(d) { return d; }\n"
         u"function a2(int d) { Object o = d <= 1; return o; }\n"
         u"function a3(int d) { var v = d <= 1; return (v); }\n"
         u"function a4(int d) { var v = d <= 1; var w = v; return w; }\n"
         u"function a5(int d) { var v = 2.5; return v; }\n"
         u"function a6(int d) { var v = d <= 1; return v == true; }\n"
         u"function f() { return (a1(1 <= 1) == 1) + \",\" + (a2(1) == 1) + \",\" + "
         u"(a3(1) == 1) + \",\" + (a4(1) == 1) + \",\" + (a4(1) == true) + \",\" + "
         u"(a5(1) == 2.5) + \",\" + a6(1) + \",\" + (a2(1) == null) + \",\" + a1(7); }",
         true},
        {u"function k() { var v; return v; }\n"
         u"function f() { return (k() == null) + \",\" + (k() != null) + \",\" + k(); }",
         true},
        // Computed in the return: the value's own ==.
        {u"function k(int d) { var v = d <= 1; return v && true; }\n"
         u"function g(int d) { return d <= 1; }\n"
         u"function f() { return (k(1) == 1) + \",\" + (g(1) == 1) + \",\" + (g(5) == 0); }",
         true},
        // The caller runs interpreted (a try), the callee compiled.
        {u"function k(int d) { var v = d <= 128; return v; }\n"
         u"function f() { try { throw 1; } catch (e) { } String s = \"\"; switch (k(1)) { "
         u"case 1: s += \"1\"; break; default: s += \"d\"; } return s + (k(1) == 1); }",
         false},
    };
    CHECK_CASES(kCases);
}

// An element of a typed pointer or a field of a structure, taken as an
// object (into a var local, as an untyped argument, as the left side of an
// operator on objects), is the interpreter's reference to that place in the
// buffer: a later write there shows through it.
TEST_P(DifferentialTest, PlacesTakenAsObjectsReadTheBuffer) {
    static const Case kCases[] = {
        {u"function f() { Uint32Pointer p = new Uint32Pointer(2); var v = p[0]; int i = 1; "
         u"var w = p[i]; p[0] = 128; p[1] = 7; return (long) v * 1000 + (long) w; }",
         true},
        {u"struct S { int a; short b[2]; double c; }\n"
         u"function f() { S s = new S(); var m = s.a; var e = s.b[1]; var c = s.c; s.a = 5; "
         u"s.b[1] = -6; s.c = 0.25; return (long) m * 100 + (long) e + (double) c; }",
         true},
        {u"function g(x) { return x; }\n"
         u"function f() { Float64Pointer q = new Float64Pointer(1); var r = g(q[0]); q[0] = 2.5; "
         u"return (double) r; }",
         true},
        {u"function f() { Uint32Pointer p = new Uint32Pointer(1); p[0] = 128; var t = p[0] + "
         u"\",\"; return t; }",
         true},
        {u"function f() { Int8Pointer p = new Int8Pointer(1); p[0] = -5; var v = p[0]; "
         u"return (v == -5) + \",\" + (-v) + \",\" + (v + 1) + \",\" + (v * 2); }",
         true},
        // Taken as a number, the value is read once.
        {u"function f() { Int32Pointer p = new Int32Pointer(1); p[0] = 3; long n = p[0]; "
         u"short x = p[0]; p[0] = 9; return n + x + p[0]; }",
         true},
    };
    CHECK_CASES(kCases);
}

// An element or a field outside its window, assigned a value whose
// expression calls a function or raises: the interpreter raises for the
// place before the right side runs.
TEST_P(DifferentialTest, PlaceOutsideTheWindowRaisesBeforeTheRightSide) {
    static const Case kCases[] = {
        {u"var n = 0;\nfunction g() { n += 1; return 5; }\n"
         u"function h()\n{\n  Int16Pointer p = new Int16Pointer(6);\n  int i = 7;\n"
         u"  p[i] = g() + 1;\n  return 0;\n}\n"
         u"function f() { try { h(); } catch (e) { } return n; }",
         false},
        {u"var n = 0;\nfunction g() { n += 1; return 5; }\n"
         u"function h(int d)\n{\n  Int16Pointer p = new Int16Pointer(6);\n"
         u"  p[6] = (d ? (double) g() : (double) 1);\n  return 0;\n}\n"
         u"function f() { try { h(1); } catch (e) { } return n; }",
         false},
        {u"var n = 0;\nfunction g() { n += 1; return 5; }\n"
         u"function f()\n{\n  Int16Pointer p = new Int16Pointer(6);\n  int i = 9;\n"
         u"  p[i] = g();\n  return n;\n}\n",
         true, nullptr, nullptr, true},
        {u"function f()\n{\n  Int16Pointer p = new Int16Pointer(6);\n  var v;\n  int i = 7;\n"
         u"  p[i] = (long) v + 1;\n  return 0;\n}\n",
         true, nullptr, nullptr, true},
        {u"function f()\n{\n  Int16Pointer p = new Int16Pointer(6);\n"
         u"  Int16Pointer q = new Int16Pointer(2);\n  int i = 7;\n  p[i] = q[i];\n  return 0;\n}\n",
         true, nullptr, nullptr, true},
        // Inside the window: stored after the call.
        {u"function f() { Int16Pointer p = new Int16Pointer(6); int i = 2; p[i] = 7 + (long) 1; "
         u"long s = 0; for (int k = 0; k < 6; k += 1) s = s * 10 + p[k]; return s; }",
         true},
    };
    CHECK_CASES(kCases);
}

// Objects held by switch block variables that labels pass over are
// released once, whichever label the switch takes and however the block
// is left.
TEST_P(DifferentialTest, PassedSwitchVariablesReleaseOnce) {
    CompileFunctions(true);
    ASSERT_EQ(Run(u"class P { long v = 1; }\n"
                  u"var g = new P();\n"
                  u"function f(k) { long n = 0; for (int i = 0; i < 4; i += 1) {\n"
                  u" switch ((i + k) % 4) { case 0: Object a = g; n += 1;\n"
                  u" case 1: P b = g; if (k == 2) return n; n += 2;\n"
                  u" case 2: Object c = g; if (k == 3) continue; break;\n"
                  u" default: var d = g; n += 8; } } return n; }\n"),
              "");
    ASSERT_TRUE(IsCompiled(Prototype(u"f")));
    Ondrel::ODObject* pGlobal = Defined(u"g");
    ASSERT_NE(pGlobal, nullptr);
    Ondrel::ODObject* pObject = pGlobal->Dereference();
    ASSERT_NE(pObject, nullptr);
    const int32_t nBefore = pObject->GetRefCount();
    for (const char16_t* pwszCall : {u"f(0);", u"f(1);", u"f(2);", u"f(3);", u"f(0);"}) {
        EXPECT_EQ(Run(pwszCall), "") << ScriptTest::Utf8(pwszCall);
        EXPECT_EQ(pObject->GetRefCount(), nBefore) << ScriptTest::Utf8(pwszCall);
    }
    // The instance goes before its class does.
    EXPECT_EQ(Run(u"g = null;"), "");
    m_pVM->SetCompileFunctions(false);
}

// Parameters declared with a class (an array class, a script class, String)
// take their arguments as the interpreter's parameters do: the same object
// (an array sorted in place), null, or the same error for a value of
// another class. g, which has them, must be compiled.
TEST_P(DifferentialTest, ParametersOfAClass) {
    const Case cases[] = {
        {u"function g(int[] a, int lo, int hi) { if (lo >= hi) return; int p = a[(lo + hi) / "
         u"2]; int i = lo; int j = hi; while (i <= j) { while (a[i] < p) i += 1; while (a[j] > "
         u"p) j -= 1; if (i <= j) { int t = a[i]; a[i] = a[j]; a[j] = t; i += 1; j -= 1; } } "
         u"g(a, lo, j); g(a, i, hi); }\n"
         u"function f() { int n = 200; int[] a = new int[n]; long seed = 42; for (int i = 0; i < "
         u"n; i += 1) { seed = seed * 16807 % 2147483647; a[i] = seed % 1000; } g(a, 0, n - 1); "
         u"String s = \"\"; for (int i = 0; i < n; i += 25) s += a[i] + \",\"; return s; }\n",
         true},
        {u"function g(int[] a) { a[0] = 5; a = new int[1]; a[0] = 9; return a[0]; }\n"
         u"function f() { int[] b = new int[2]; b[0] = 7; int k = g(b); return k * 100 + b[0]; "
         u"}\n",
         true},
        {u"function g(int[] a) { return a == null; }\nfunction f() { return g(null); }\n", true},
        {u"function g(int[] a) { return 1; }\nfunction f()\n{\n  return g(\"text\");\n}\n", true},
        {u"function g(int[] a) { return 1; }\nfunction f() { return g(3); }\n", true},
        {u"class P { int x = 4; }\nfunction g(P p, int k) { return p.x + k; }\n"
         u"function f() { return g(new P(), 2); }\n",
         true},
        // The refusal is reported where the interpreter's is: at the last
        // token it evaluated, the class name after new.
        {u"class P { int x = 4; }\nclass Q { int x = 5; }\nfunction g(P p) { return p.x; }\n"
         u"function f() { return g(new Q()); }\n",
         true},
        {u"class P { int x = 4; }\nclass R extends P { int y = 1; }\n"
         u"function g(P p) { return p.x; }\nfunction f() { return g(new R()); }\n",
         true},
        {u"class P { int x = 4; }\nclass Q { int x = 5; }\nfunction g(P p) { return p.x; }\n"
         u"function f() { var q = new Q(); return g(q); }\n",
         true},
        {u"class P { int x = 4; }\nfunction g(P p)\n{\n  return p.x;\n}\n"
         u"function f() { return g(null); }\n",
         true},
        {u"function g(String s) { return s + \"!\"; }\nfunction f() { return g(\"a\"); }\n", true},
        {u"function g(String s) { return s; }\nfunction f() { return g(5); }\n", true},
        {u"function g(String s, n) { return s + n; }\nfunction f() { return g(null, 1); }\n", true},
    };
    CHECK_CASES(cases);
    for (const Case& c : cases) {
        Restart();
        CompileFunctions(true);
        ASSERT_EQ(Run(c.pwszScript), "") << ScriptTest::Utf8(c.pwszScript);
        EXPECT_TRUE(IsCompiled(Prototype(u"g"))) << ScriptTest::Utf8(c.pwszScript);
        m_pVM->SetCompileFunctions(false);
    }
}

// An error after a conditional or a logical operator is placed where the
// interpreter's position was left: at the last token it read, which is the
// end of the branch taken, or the operator whose left side decided (the
// part passed over is not read). Compiled code stores that position on
// each path.
TEST_P(DifferentialTest, ErrorColumnsAfterBranches) {
    static const Case kCases[] = {
        {u"function f()\n{\n  int c = 1;\n  int b = 0;\n  return 7 / (c ? b : b);\n}\n", true,
         nullptr, nullptr, true},
        {u"function f()\n{\n  int c = 0;\n  int b = 0;\n  return 7 / (c ? b : b);\n}\n", true,
         nullptr, nullptr, true},
        {u"function f()\n{\n  int c = 1;\n  String s = \"a\";\n  return s - (c ? 1 : 2);\n}\n",
         true, nullptr, nullptr, true},
        {u"function f()\n{\n  int c = 0;\n  String s = \"a\";\n  return s - (c ? 1 : 2);\n}\n",
         true, nullptr, nullptr, true},
        {u"function f()\n{\n  int c = 0;\n  String s = \"a\";\n  return s - (c && 1);\n}\n", true,
         nullptr, nullptr, true},
        {u"function f()\n{\n  int c = 1;\n  String s = \"a\";\n  return s - (c && 1);\n}\n", true,
         nullptr, nullptr, true},
        {u"function f()\n{\n  int c = 1;\n  String s = \"a\";\n  return s - (c || 1);\n}\n", true,
         nullptr, nullptr, true},
        {u"function f()\n{\n  int c = 0;\n  String s = \"a\";\n  return s - (c || 1);\n}\n", true,
         nullptr, nullptr, true},
        {u"function f()\n{\n  int c = 1;\n  String s = \"a\";\n  return s - c ? 1 : 2;\n}\n", true,
         nullptr, nullptr, true},
        {u"function f()\n{\n  int c = 1;\n  String s = \"a\";\n  return (c ? s : s) - 1;\n}\n",
         true, nullptr, nullptr, true},
        {u"function f()\n{\n  int c = 1;\n  String s = \"a\";\n  return s - (c ? (long) 1 : (long) "
         u"2) + 5;\n}\n",
         true, nullptr, nullptr, true},
        {u"function f()\n{\n  int c = 1;\n  String s = \"a\";\n  long t = s - (c ? 1 : 2);\n  "
         u"return t;\n}\n",
         true, nullptr, nullptr, true},
        {u"function f()\n{\n  int c = 1;\n  String s = \"a\";\n  return s - (c ? 1 : 2) * 3;\n}\n",
         true, nullptr, nullptr, true},
        {u"function f()\n{\n  int c = 1;\n  String s = \"a\";\n  return s - (c ? 1 + 1 : 2 + "
         u"2);\n}\n",
         true, nullptr, nullptr, true},
        {u"function f()\n{\n  int c = 1;\n  int b = 0;\n  return 7 % (c ? b : b);\n}\n", true,
         nullptr, nullptr, true},
        {u"function f()\n{\n  int c = 1;\n  int b = 0;\n  long x = 3;\n  x /= (c ? b : b);\n  "
         u"return x;\n}\n",
         true, nullptr, nullptr, true},
        {u"function f()\n{\n  int c = 1;\n  int b = 0;\n  return 7 / (c ? b : b) + 1;\n}\n", true,
         nullptr, nullptr, true},
        {u"function f()\n{\n  int c = 1;\n  int b = 0;\n  return 7 / (c > 0 && b == 0 ? b : "
         u"b);\n}\n",
         true, nullptr, nullptr, true},
        {u"function f()\n{\n  int c = 1;\n  int b = 0;\n  return 7 / (b == 0 || c ? b : b);\n}\n",
         true, nullptr, nullptr, true},
        {u"function f()\n{\n  int c = 1;\n  int b = 0;\n  return 7 / ((c ? 1 : 0) ? b : b);\n}\n",
         true, nullptr, nullptr, true},
        {u"function f()\n{\n  int c = 1;\n  int b = 0;\n  return 7 / (c ? (b ? b : b) : b);\n}\n",
         true, nullptr, nullptr, true},
        {u"function f()\n{\n  int c = 1;\n  int b = 0;\n  return (c ? 7 : 8) / b;\n}\n", true,
         nullptr, nullptr, true},
        // A window's end met through an index that ended in a conditional
        // (a fault of the access, placed through the code-to-source map);
        // a cast, a return class, an if's condition, a compound assignment.
        {u"function f()\n{\n  Int32Pointer p = new Int32Pointer(2);\n  int c = 1;\n  return p[c ? "
         u"2 : 0];\n}\n",
         true, nullptr, nullptr, true},
        {u"function f()\n{\n  Int32Pointer p = new Int32Pointer(2);\n  int c = 1;\n  return p[c ? "
         u"5 : 0] + 1;\n}\n",
         true, nullptr, nullptr, true},
        {u"function f()\n{\n  Int32Pointer p = new Int32Pointer(2);\n  int c = 1;\n  p[c ? 2 : 0] "
         u"= 4;\n  return 0;\n}\n",
         true, nullptr, nullptr, true},
        {u"function f()\n{\n  int[] a = new int[2];\n  int c = 1;\n  return a[c ? 7 : 0];\n}\n",
         true, nullptr, nullptr, true},
        {u"function f()\n{\n  int c = 1;\n  int b = 0;\n  return (byte) (c ? 300 : b);\n}\n", true,
         nullptr, nullptr, true},
        {u"int g(int c)\n{\n  return c ? 2.5 : 1;\n}\nfunction f()\n{\n  return g(1);\n}\n", true,
         nullptr, nullptr, true},
        {u"function f()\n{\n  int c = 1;\n  String s = \"a\";\n  if (s - (c && 1)) return 1;\n  "
         u"return 0;\n}\n",
         true, nullptr, nullptr, true},
        {u"function f()\n{\n  int c = 1;\n  int b = 0;\n  long x = 7;\n  x %= c ? b : 1;\n  return "
         u"x;\n}\n",
         true, nullptr, nullptr, true},
        // The path changes from one pass of a loop to the next.
        {u"function f()\n{\n  long s = 0;\n  int b = 0;\n  for (int i = 0; i < 2; i += 1)\n"
         u"    s += 7 / (i ? b : s + 1);\n  return s;\n}\n",
         true, nullptr, nullptr, true},
        // A call in the branch taken, a conditional among a call's arguments.
        {u"function g(long x) { return x; }\nfunction f()\n{\n  int c = 1;\n  int b = 0;\n"
         u"  return 7 / (c ? (long) g(b) : (long) b);\n}\n",
         true, nullptr, nullptr, true},
        {u"function g(long x, long y) { return x / y; }\nfunction f()\n{\n  int c = 1;\n"
         u"  int b = 0;\n  String s = \"a\";\n  return s - g(c ? 3 : b, 1);\n}\n",
         true, nullptr, nullptr, true},
    };
    CHECK_CASES(kCases);
}

// The element just past a typed pointer's last one passes the evaluator's
// check and is refused by the pointer ("指標が範囲外です"); one further, or a
// negative one, by the evaluator ("指標が範囲を超えています"). Compiled code
// meets both as a fault of the VM's access and tells them apart by where
// the access went: the same text on both sides, read or written, constant
// or computed index, a pointer or an array of a structure.
TEST_P(DifferentialTest, ElementsAtAndPastTheWindowsEnd) {
    static const Case kCases[] = {
        {u"function f()\n{\n  Int32Pointer p = new Int32Pointer(2);\n  return p[2];\n}\n", true,
         nullptr, nullptr, true},
        {u"function f()\n{\n  Int32Pointer p = new Int32Pointer(2);\n  p[2] = 1;\n  return 0;\n}\n",
         true, nullptr, nullptr, true},
        {u"function f()\n{\n  Int32Pointer p = new Int32Pointer(2);\n  return p[3];\n}\n", true,
         nullptr, nullptr, true},
        {u"function f()\n{\n  Int16Pointer p = new Int16Pointer(5);\n  int i = 5;\n"
         u"  return p[i] + 1;\n}\n",
         true, nullptr, nullptr, true},
        {u"function f()\n{\n  Uint8Pointer p = new Uint8Pointer(3);\n  int i = 4;\n  p[i] = 9;\n"
         u"  return 0;\n}\n",
         true, nullptr, nullptr, true},
        {u"function f()\n{\n  Float64Pointer p = new Float64Pointer(1);\n  long i = 1;\n"
         u"  double d = 2;\n  d += p[i];\n  return d;\n}\n",
         true, nullptr, nullptr, true},
        {u"function f()\n{\n  Int64Pointer p = new Int64Pointer(1);\n  return p[-1];\n}\n", true,
         nullptr, nullptr, true},
        {u"struct S { int a[3]; short b; }\nfunction f()\n{\n  S v = new S();\n"
         u"  return v.a[3];\n}\n",
         true, nullptr, nullptr, true},
        {u"struct S { int a[3]; short b; }\nfunction f()\n{\n  S v = new S();\n  int i = 3;\n"
         u"  v.a[i] = 1;\n  return v.b;\n}\n",
         true, nullptr, nullptr, true},
        {u"struct S { int a[3]; short b; }\nfunction f()\n{\n  S v = new S();\n"
         u"  return v.a[4];\n}\n",
         true, nullptr, nullptr, true},
        // Caught, the texts are the exception's.
        {u"function g(int i) { Int32Pointer p = new Int32Pointer(2); return p[i]; }\n"
         u"function f() { String s = \"\"; for (int i = 1; i < 4; i += 1) { try { s += g(i); } "
         u"catch (e) { s += \",\" + e; } } return s; }",
         false},
    };
    CHECK_CASES(kCases);
}

// An element just past (or beyond) a window on the left of a binary
// operator is read after the right side was compiled, whose own elements
// add places to the code-to-source map: its fault is still reported where
// its index ended, as the interpreter reports it. Both operand orders, a
// structure's member array, a computed index, compound assignments.
TEST_P(DifferentialTest, ElementPastTheWindowOnTheLeftOfAnOperator) {
    static const Case kCases[] = {
        {u"function f()\n{\n  Uint16Pointer v0 = new Uint16Pointer(4);\n"
         u"  Uint16Pointer v1 = new Uint16Pointer(3);\n  short v2 = v1[3] | v0[3];\n"
         u"  return v2;\n}\n",
         true},
        {u"function f()\n{\n  Uint16Pointer v0 = new Uint16Pointer(4);\n"
         u"  Uint16Pointer v1 = new Uint16Pointer(3);\n  short v2 = v0[3] | v1[3];\n"
         u"  return v2;\n}\n",
         true},
        {u"function f()\n{\n  Int32Pointer p = new Int32Pointer(2);\n  return p[3] + p[1];\n}\n",
         true},
        {u"function f()\n{\n  Int32Pointer p = new Int32Pointer(2);\n  int i = 2;\n"
         u"  return p[i] * p[i - 1] + 1;\n}\n",
         true},
        {u"function f()\n{\n  Int64Pointer p = new Int64Pointer(2);\n  return p[2] < p[0];\n}\n",
         true},
        {u"function f()\n{\n  Float64Pointer p = new Float64Pointer(2);\n"
         u"  return p[2] - p[1];\n}\n",
         true},
        {u"struct S { short b[3]; int c; }\nfunction f()\n{\n  S v4 = new S();\n"
         u"  return v4.b[3] & v4.b[2];\n}\n",
         true},
        {u"struct S { short b[3]; int c; }\nfunction f()\n{\n  S v4 = new S();\n"
         u"  return v4.b[4] ^ v4.b[2];\n}\n",
         true},
        {u"function f()\n{\n  Int32Pointer p = new Int32Pointer(2);\n"
         u"  Int32Pointer q = new Int32Pointer(2);\n  p[2] += q[1];\n  return 0;\n}\n",
         true},
        {u"function f()\n{\n  Int32Pointer p = new Int32Pointer(2);\n"
         u"  Int32Pointer q = new Int32Pointer(2);\n  long x = 1;\n  x += p[2] + q[1];\n"
         u"  return x;\n}\n",
         true},
        {u"function f()\n{\n  Int32Pointer p = new Int32Pointer(2);\n  int c = 1;\n"
         u"  return p[2] + (c ? p[0] : p[1]);\n}\n",
         true},
        {u"function f()\n{\n  Int32Pointer p = new Int32Pointer(2);\n  int c = 1;\n"
         u"  return p[c ? 2 : 0] + p[1];\n}\n",
         true},
        {u"function f()\n{\n  Int32Pointer p = new Int32Pointer(2);\n"
         u"  return p[2] + p[0] + p[1];\n}\n",
         true},
        {u"function f()\n{\n  Int32Pointer p = new Int32Pointer(2);\n  int b = 0;\n"
         u"  return p[2] + 7 / b;\n}\n",
         true},
        // The element's value is the one before the right side runs.
        {u"function g(Int32Pointer p) { p[0] = 5; return 1; }\nfunction f()\n{\n"
         u"  Int32Pointer p = new Int32Pointer(2);\n  return p[0] + g(p);\n}\n",
         true},
        {u"function g(Int32Pointer p) { p[0] = 5; return 1; }\nfunction f()\n{\n"
         u"  Int32Pointer p = new Int32Pointer(2);\n  long x = p[0];\n  x += p[0] * 10 + g(p);\n"
         u"  return x;\n}\n",
         true},
        // A right side that cannot raise: the element is read by the operator.
        {u"function f()\n{\n  Int32Pointer p = new Int32Pointer(2);\n  int b = 3;\n"
         u"  return p[2] * -b + 1 < b;\n}\n",
         true},
        {u"function g(long a, long b) { return a + b; }\nfunction f()\n{\n"
         u"  Int32Pointer p = new Int32Pointer(2);\n  int b = 0;\n  return g(p[2], 7 / b);\n}\n",
         true},
        {u"function g(long a, long b) { return a + b; }\nfunction f()\n{\n"
         u"  Int32Pointer p = new Int32Pointer(2);\n  return g(p[2], p[1]);\n}\n",
         true},
        {u"function f()\n{\n  Int32Pointer p = new Int32Pointer(2);\n"
         u"  if (p[2] == p[1]) return 1;\n  return 0;\n}\n",
         true},
        {u"function f()\n{\n  Int32Pointer p = new Int32Pointer(2);\n  long s = 0;\n"
         u"  for (int i = 0; i < 3; i += 1) s += p[i] * p[1];\n  return s;\n}\n",
         true},
        {u"function f()\n{\n  Int32Pointer p = new Int32Pointer(2);\n"
         u"  Int32Pointer q = new Int32Pointer(2);\n  p[2] = q[1] + q[0];\n  return 0;\n}\n",
         true},
        {u"function f()\n{\n  Int32Pointer p = new Int32Pointer(2);\n"
         u"  return (p[2] + p[1]) * p[0];\n}\n",
         true},
        {u"function f()\n{\n  Int32Pointer p = new Int32Pointer(2);\n"
         u"  return p[1] + p[2] * p[0];\n}\n",
         true},
        {u"function f()\n{\n  Int32Pointer p = new Int32Pointer(2);\n"
         u"  return p[2] << p[1];\n}\n",
         true},
        {u"function f()\n{\n  Int32Pointer p = new Int32Pointer(2);\n  String s = \"a\";\n"
         u"  return p[2] + s[0];\n}\n",
         true},
    };
    CHECK_CASES(kCases);
}

// An element of a variable holding nothing, read or assigned, raises
// "null への要素参照です" at the same place on both sides (the interpreter
// once stored into a temporary and went on, and read a null that the
// operator then refused).
TEST_P(DifferentialTest, ElementsOfNull) {
    static const Case kCases[] = {
        {u"function f()\n{\n  var a = null;\n  a[0] = 5;\n  return 1;\n}\n", true, nullptr, nullptr,
         true},
        {u"function f()\n{\n  var a = null;\n  return a[0] * 2;\n}\n", true, nullptr, nullptr,
         true},
        {u"function f()\n{\n  var a;\n  long n = 3;\n  a[n - 1] = n;\n  return a;\n}\n", true,
         nullptr, nullptr, true},
        {u"function f()\n{\n  int[] a = null;\n  int i = 1;\n  return 2 + a[i];\n}\n", true,
         nullptr, nullptr, true},
        {u"function f()\n{\n  var a = null;\n  a[\"k\"] = 1;\n  return 1;\n}\n", true, nullptr,
         nullptr, true},
        // A null index is reported first, as before.
        {u"function f()\n{\n  var a = null;\n  var i = null;\n  return a[i];\n}\n", true, nullptr,
         nullptr, true},
        // A caught error: the store did not happen.
        {u"function f() { var a = null; try { a[0] = 5; } catch (e) { return \"caught \" + e; } "
         u"return a; }",
         false},
        // An index variable holding nothing, or null, is a null index: read and stored.
        {u"function f()\n{\n  var v;\n  byte[] b = new byte[2];\n  var x = b[v];\n  return x;\n}\n",
         true, nullptr, nullptr, true},
        {u"function f()\n{\n  var v = null;\n  int[] b = new int[2];\n  b[v] = 1;\n  return "
         u"b;\n}\n",
         true, nullptr, nullptr, true},
        {u"function f()\n{\n  var v;\n  var o = new Object();\n  return o[v];\n}\n", true, nullptr,
         nullptr, true},
    };
    CHECK_CASES(kCases);
}

// A function returning its untyped parameter returns the variable (a
// pointer); the caller's operators, casts and releases take such a
// variable in place when it holds a plain number, and the runtime's full
// way for everything else: a String, null, an object with a finalizer, ==.
TEST_P(DifferentialTest, ReturnedVariablesTakenInPlace) {
    static const Case kCases[] = {
        {u"function g(n) { return n; }\nfunction f() { return g(3) + g(4) * g(2) - g(1); }\n",
         true},
        {u"function g(n) { return n; }\n"
         u"function f() { if (g(2) < g(3) && g(4) >= g(4)) return g(2.5) + 1; return 0; }\n",
         true},
        {u"function g(n) { return n; }\nfunction f() { return g(\"a\") + g(1) + g(\"b\"); }\n",
         true},
        {u"function g(n) { return n; }\nfunction f()\n{\n  return g(null) + 1;\n}\n", true},
        {u"function g(n) { return n; }\nfunction f()\n{\n  return 1 - g(null);\n}\n", true},
        {u"function g(n) { return n; }\n"
         u"function f() { var a = g(5); var b = a; a = 7; return b + a; }\n",
         true},
        {u"function g(n) { return n; }\n"
         u"function f() { return \"\" + (g(2) == g(2)) + (g(2) != 2) + (g(null) == null); }\n",
         true},
        // The last count of an object, through the variable: the runtime's
        // full release.
        {u"class K { int v; K(int x) { v = x; } }\n"
         u"function g(n) { return n; }\n"
         u"function f() { g(new K(1)); K k = g(new K(3)); K j = g(new K(2)); return k.v + j.v; }\n",
         true},
        // Into a variable of a class: the instance, or the cast's error.
        {u"class P { int x = 4; }\nfunction g(n) { return n; }\n"
         u"function f() { P p = g(new P()); return p.x; }\n",
         true},
        // (Compiled code reports this one at the start of the definition,
        // the interpreter at the call: only the line is compared.)
        {u"class P { int x = 4; }\nclass Q { }\nfunction g(n) { return n; }\n"
         u"function f()\n{\n  P p = g(new Q());\n  return 1;\n}\n",
         true, nullptr, nullptr, false},
        {u"function g(n) { return n; }\n"
         u"function f() { int[] a = g(new int[3]); a[1] = 2; String s = g(\"t\"); return s + a[1]; "
         u"}\n",
         true},
        {u"function g(n) { return n; }\n"
         u"function f() { long s = 0; for (int i = 0; i < 300; i++) s += g(i) % 7; return s; }\n",
         true},
    };
    CHECK_CASES(kCases);
}

// The number natives of elements and members leave the exception state in
// a register that compiled code tests instead of asking for it: errors they
// raise stop the function at the same place, and a caught one lets it go on.
TEST_P(DifferentialTest, NumberElementErrorsStopAtTheirPlace) {
    static const Case kCases[] = {
        {u"function f()\n{\n  int[] a = new int[3];\n  long s = 0;\n"
         u"  for (int i = 0; i < 5; i++) s += a[i];\n  return s;\n}\n",
         true},
        {u"function f()\n{\n  int[] a = new int[3];\n"
         u"  for (int i = 0; i < 5; i++) a[i] = i * 2;\n  return a[2];\n}\n",
         true},
        {u"function f()\n{\n  int[] a = new int[4];\n"
         u"  for (int i = 3; i >= 0; i -= 1) a[i] = a[i] + a[i - 1] % 7;\n  return a[3];\n}\n",
         true},
        {u"function f()\n{\n  double[] d = new double[2];\n  double s = 0.5;\n"
         u"  for (int i = 0; i < 3; i++) { d[i] = s; s = s + d[i]; }\n  return s;\n}\n",
         true},
        {u"function f() { int[] a = new int[2]; long n = 0; "
         u"for (int i = 0; i < 4; i++) { try { a[i] = i; n += a[i]; } catch (e) { n += 100; } } "
         u"return n; }\n",
         false},
        {u"class P { long x = 2; var y = \"t\"; }\n"
         u"function f()\n{\n  P p = new P();\n  long s = 1;\n  s = s + p.x;\n  s = s + p.y;\n"
         u"  return s;\n}\n",
         false},
        {u"class P { long x = 2; }\n"
         u"function f() { P p = new P(); long s = 0; for (int i = 0; i < 9; i++) s = s + p.x; "
         u"return s; }\n",
         true},
    };
    CHECK_CASES(kCases);
}

// A function that returns a member of its local object leaves the object
// to the member owner of the expression, which lets it go (finalizing it) at
// the next expression. Finalizers that make and drop numbers and Strings,
// and read members of their own object, run once per object; each object
// goes back to one pool once, so the machine's restart between the runs
// finds every pool sound. (When the last call's object goes differs between
// compiled code and the interpreter, so no result reads a log that object
// may still write.)
TEST_P(DifferentialTest, FinalizersOfObjectsWhoseMemberIsReturned) {
    static const Case kCases[] = {
        {u"class K { int v; void finalize() { 1; } }\n"
         u"function g() { var k = new K(); return k.v; }\n"
         u"function f() { g(); return g(); }\n",
         false},
        {u"var log = \"\";\n"
         u"class K { int v; K(int x) { v = x; } void finalize() { log += \"k\" + v + \";\"; } }\n"
         u"function g(int x) { var k = new K(x); return k.v; }\n"
         u"function f() { long s = 0; for (int i = 0; i < 3; i++) s += g(i); return s; }\n",
         false},
        {u"var log = \"\";\n"
         u"class K { var v; K(x) { v = x; } void finalize() { log += \"[\" + v + \"]\"; } }\n"
         u"function g(x) { var k = new K(x); return k.v; }\n"
         u"function p(a, b) { return \"\" + a + b; }\n"
         u"function f() { String t = p(g(\"a\"), g(\"b\")); return t; }\n",
         false},
        {u"var keep = null;\n"
         u"class K { int v; K(int x) { v = x; } void finalize() { 2.5 * v; \"x\" + v; } }\n"
         u"function g(int x) { var k = new K(x); keep = k.v; return k.v + 1; }\n"
         u"function f() { int[] a = new int[2]; a[0] = g(4); a[1] = g(5); "
         u"return a[0] + a[1] + keep; }\n",
         false},
        {u"var log = \"\";\n"
         u"class K { int v; String s; K(int x) { v = x; s = \"s\" + x; }\n"
         u"  void finalize() { var t = this.s + \"!\"; log += t; this.v; } }\n"
         u"function g(n) { return n; }\n"
         u"function h(int x) { K k = new K(x); return g(k.s) + k.v; }\n"
         u"function f() { String r = \"\"; for (int i = 0; i < 4; i++) r += h(i); "
         u"return r + \" \" + log; }\n",
         false},
        {u"var log = \"\";\n"
         u"class K { int v; K(int x) { v = x; } void finalize() { log += \"F\"; this.v; } }\n"
         u"function g(int x) { var k = new K(x); return k.v; }\n"
         u"function f() { g(1); g(2); return g(3); }\n",
         false},
    };
    CHECK_CASES(kCases);
}

// A + on the result of the previous + of the same expression appends to
// that String in place: whatever the first left side was (a variable, a
// member, an element, an argument, a returned value, a String two variables
// share), it keeps its text, and numbers mixed in convert as before.
TEST_P(DifferentialTest, StringsBuiltByPlusInOneExpression) {
    static const Case kCases[] = {
        {u"function f() { String s = \"\"; for (int i = 0; i < 30; i += 1) "
         u"s = s + \"ab\" + i % 10; return s; }",
         true},
        // A variable on the left, and a String two variables share.
        {u"function f() { String s = \"x\"; var t = s; s = s + \"a\" + \"b\"; "
         u"return s + \"|\" + t; }",
         true},
        {u"function f() { String s = \"x\"; String t = s; String u = s + \"a\" + \"b\" + "
         u"\"c\"; return s + \"|\" + t + \"|\" + u; }",
         true},
        {u"function f() { var v = \"x\"; var w = v; var u = v + \"a\" + \"b\"; "
         u"return u + \"|\" + v + \"|\" + w; }",
         true},
        {u"function f() { String s = \"x\"; for (int i = 0; i < 3; i += 1) { String t = s; "
         u"s = s + i + \"-\"; s = t + s + \"/\" + t; } return s; }",
         true},
        // A member, an element.
        {u"class P { String n = \"m\"; }\n"
         u"function f() { P p = new P(); String u = p.n + \"a\" + \"b\"; var v = p.n; "
         u"String w = p.n + p.n + p.n; return u + \"|\" + p.n + \"|\" + v + \"|\" + w; }",
         true},
        {u"function f() { String[] a = new String[2]; a[0] = \"e\"; a[1] = a[0] + \"1\" + "
         u"\"2\"; String u = a[0] + \"a\" + \"b\"; return u + \"|\" + a[0] + \"|\" + a[1]; "
         u"}",
         true},
        {u"function f() { var a = new Array(); a.push(\"e\"); var u = a[0] + \"a\" + \"b\"; "
         u"return u + \"|\" + a[0]; }",
         false},
        // An argument, a returned value.
        {u"function g(String x) { String u = x + \"a\" + \"b\"; return u + \"|\" + x; }\n"
         u"function f() { String s = \"p\"; return g(s) + \"|\" + s; }",
         true},
        {u"function g(x) { var u = x + \"a\" + \"b\"; return u + \"|\" + x; }\n"
         u"function f() { var s = \"p\"; return g(s) + \"|\" + s + g(\"c\") + g(s + 1); }",
         true},
        {u"function g(x) { var u = x + \"a\" + \"b\"; return u + \"|\" + x; }\n"
         u"function f() { String s = \"p\"; return g(s) + \"|\" + s; }",
         true},
        {u"function f(x) { var u = x + \"a\" + \"b\"; return u + \"|\" + x; }", true},
        {u"function h(String x) { return x; }\nfunction k() { String x = \"r\"; return x; }\n"
         u"function f() { String s = \"q\"; String u = h(s) + \"a\" + \"b\"; "
         u"String w = k() + \"a\" + \"b\" + k(); return u + \"|\" + s + \"|\" + w; }",
         true},
        // The left side of an assignment, an assignment's value, a group.
        {u"function f() { String s = \"a\"; String t = (s = s + \"x\") + \"y\" + \"z\"; "
         u"String u = (s += \"w\") + \"v\" + \"u\"; String g = (s + \"1\") + \"2\" + "
         u"\"3\"; return s + \"|\" + t + \"|\" + u + \"|\" + g; }",
         true},
        {u"function f() { String s = \"a\"; String t = s; String u = ((s + \"x\") != null ? s "
         u": t) + \"b\" + \"c\"; return s + \"|\" + t + \"|\" + u; }",
         true},
        // Numbers mixed in.
        {u"function f() { String s = \"n\"; var u = 1 + 2 + s + 3 + 4; var v = s + 1 + 2; "
         u"var w = 1.5 + s + 2.5 + 7 * 2; long big = 9223372036854775807; var x = s + big + "
         u"-1 + 0.25; return u + \"|\" + v + \"|\" + w + \"|\" + x + \"|\" + s; }",
         true},
        {u"function f() { int i = 4; double d = 0.5; String s = \"k\"; "
         u"return s + i + d + (i + d) + i * 2 + s; }",
         true},
        // Script code runs for the right side between the two operators.
        {u"var g_s = \"g\";\nfunction g() { g_s = g_s + \"!\"; return g_s; }\n"
         u"function f() { String s = g_s + \"a\" + g() + \"b\" + g(); return s + \"|\" + "
         u"g_s; }",
         true},
        {u"class Q { String toString() { return \"Q\"; } }\n"
         u"function f() { String s = \"s\"; Q q = new Q(); String u = s + \"a\" + q + \"b\"; "
         u"return u + \"|\" + s; }",
         true},
        // An error on the right side after an in-place append.
        {u"function f()\n{\n  String s = \"s\";\n  Object o = null;\n"
         u"  String u = s + \"a\" + \"b\" + o.x;\n  return u;\n}\n",
         false},
    };
    CHECK_CASES(kCases);
}

// s = s + t on a String local appends to the local's String in place when
// the local alone holds it (compiled code; the interpreter writes every sum
// assigned to a String into it): other holders, the String on both sides,
// script code run for the right side, const targets, elements and errors
// give what they gave.
TEST_P(DifferentialTest, StringsAssignedTheirOwnSum) {
    static const Case kCases[] = {
        {u"function f() { String s = \"\"; for (int i = 0; i < 40; i += 1) s = s + i % 10; "
         u"return s; }",
         true},
        {u"function f() { String s = \"a\"; String t = \"bc\"; for (int i = 0; i < 5; i += 1) "
         u"{ s = s + t; t = t + i; } return s + \"|\" + t; }",
         true},
        {u"function f() { String s = \"ab\"; s = s + s; s = \"<\" + s; s = s + 1.5; "
         u"s = s + (s + \"!\"); return s; }",
         true},
        // Other holders of the String.
        {u"function f() { String s = \"x\"; var t = s; s = s + \"a\"; t = t + \"b\"; "
         u"return s + \"|\" + t; }",
         true},
        {u"function f() { String s = \"x\"; String t = s; s = s + \"a\"; return s + \"|\" + t; }",
         true},
        {u"var g_k = null;\nfunction f() { String s = \"x\"; g_k = s; s = s + \"a\"; "
         u"return s + \"|\" + g_k; }",
         true},
        {u"function g(String x) { x = x + \"!\"; return x; }\n"
         u"function f() { String s = \"p\"; String u = g(s); s = s + \"q\"; "
         u"return s + \"|\" + u + \"|\" + g(u); }",
         true},
        {u"function f() { String[] a = new String[3]; a[0] = \"x\"; a[1] = \"y\"; a[2] = \"\"; "
         u"for (int i = 0; i < 3; i += 1) { a[2] = a[0] + a[1]; a[0] = a[0] + a[2]; "
         u"a[1] = a[1] + i; } String s = a[1]; s = s + \"z\"; "
         u"return a[0] + \"|\" + a[1] + \"|\" + a[2] + \"|\" + s; }",
         true},
        // The value of the assignment, and sums that go on past it.
        {u"function f() { String s = \"a\"; String t = (s = s + \"b\") + \"c\"; "
         u"String u = s = s + \"d\"; s = s + \"e\" + \"f\"; return s + \"|\" + t + \"|\" + u; }",
         true},
        {u"function f() { String s = \"a\"; bool b = (s = s + \"b\") == \"ab\"; s = s + 1 + 2; "
         u"s = s + 1 * 2; return s + \"|\" + b; }",
         false},
        // Script code run for the right side.
        {u"class Q { String toString() { return \"Q\"; } }\n"
         u"function f() { String s = \"s\"; Q q = new Q(); s = s + q; s = s + q; return s; }",
         true},
        {u"var g_s = \"g\";\nfunction g() { g_s = g_s + \"!\"; return g_s; }\n"
         u"function f() { g_s = g_s + g(); String s = \"s\"; s = s + g(); "
         u"return s + \"|\" + g_s; }",
         true},
        // Errors: the right side's, and null on the right.
        {u"function f()\n{\n  String s = \"s\";\n  Object o = null;\n"
         u"  s = s + \"a\";\n  s = s + o.x;\n  return s;\n}\n",
         false},
        {u"function f()\n{\n  String s = \"s\";\n  Object o = null;\n"
         u"  s = s + o;\n  return s;\n}\n",
         false},
    };
    CHECK_CASES(kCases);
}

// Counts released by the operator's or the cast's own native, and locals
// taking the count of a value made for them: Strings shared by two locals,
// by a local and elements, passed to functions and held by a var keep
// their texts; objects with finalizers are released in the same order;
// errors in the middle of a sum or a cast stop at the same place.
TEST_P(DifferentialTest, CountsReleasedWithTheirOperator) {
    static const Case kCases[] = {
        {u"function f() { String[] a = new String[3]; String s = \"x\"; a[0] = s; "
         u"s = s + \"y\"; a[1] = a[0] + s; String u = a[1]; u = u + \"!\"; String t = u; "
         u"u = u + \"?\"; a[2] = a[1]; a[2] = a[2] + a[2]; "
         u"return s + \"|\" + t + \"|\" + u + \"|\" + a[0] + \"|\" + a[1] + \"|\" + a[2]; }",
         true},
        {u"function g(String x) { String y = x + \"!\"; x = x + \"?\"; return y + x; }\n"
         u"function f() { String s = \"p\"; String[] a = new String[2]; a[0] = s; "
         u"String u = g(a[0]); s = s + u; a[1] = g(s) + a[0]; String w = g(a[1]); "
         u"return s + \"|\" + u + \"|\" + w + \"|\" + a[0] + \"|\" + a[1]; }",
         true},
        {u"function f() { String[] a = new String[2]; a[0] = \"v\"; var v = a[0]; "
         u"a[0] = a[0] + \"q\"; a[1] = a[0] + v; v = v + a[1]; String t = a[1]; "
         u"for (int i = 0; i < 4; i += 1) { a[1] = a[i % 2] + a[(i + 1) % 2]; String u = a[1]; "
         u"t = t + u; } return v + \"|\" + a[0] + \"|\" + a[1] + \"|\" + t; }",
         true},
        {u"function f() { Object[] a = new Object[2]; a[0] = 1; a[1] = 2.5; Object o = a[0] + "
         u"a[1]; "
         u"a[0] = a[1] + a[1]; Object p = a[0]; p = p + o; return p + \"|\" + a[0] + \"|\" + o; }",
         true},
        // Finalizers run in the same order.
        {u"var log = \"\";\n"
         u"class K { int v; K(int x) { v = x; } void finalize() { log += \"k\" + v + \";\"; } }\n"
         u"function f() { K[] a = new K[2]; a[0] = new K(1); a[1] = new K(2); K k = a[0]; "
         u"a[0] = a[1]; k = new K(3); a[1] = k; k = a[0]; a[0] = null; a[1] = null; "
         u"k = null; return log; }",
         true},
        // A cast that fails leaves the local its old value (released at the
        // end, after the others), one that passes releases it at once.
        {u"var log = \"\";\n"
         u"class K { int v; K(int x) { v = x; } void finalize() { log += \"k\" + v + \";\"; } }\n"
         u"class L { int w; }\n"
         u"function g()\n{\n  K m = new K(2);\n  K k = new K(1);\n  k = new K(3);\n"
         u"  Object[] a = new Object[1];\n  a[0] = new L();\n  m = a[0];\n  return 0;\n}\n"
         u"function f() { try { g(); } catch (e) { log += \"!\"; } return log; }",
         false},
        {u"var log = \"\";\n"
         u"class K { int v; K(int x) { v = x; } void finalize() { log += \"k\" + v + \";\"; } }\n"
         u"function f() { K k = new K(1); Object o = new K(2); k = o; o = null; k = null; "
         u"return log; }",
         true},
        // Assignment statements into elements, whose values nobody reads,
        // and one whose value is kept.
        {u"var log = \"\";\n"
         u"class K { int v; K(int x) { v = x; } void finalize() { log += \"k\" + v + \";\"; } }\n"
         u"function f() { K[] a = new K[2]; a[0] = new K(1); a[1] = a[0]; a[0] = new K(2); "
         u"var v = (a[1] = new K(3)); a[0] = null; a[1] = null; log += \"|\"; v = null; "
         u"Object[] o = new Object[1]; o[0] = 5; o[0] = o[0] + 1; o[0] = \"t\"; "
         u"return log + o[0]; }",
         true},
        // Errors in the middle of a sum, a store or a cast.
        {u"function f()\n{\n  String[] a = new String[2];\n  a[0] = \"a\"; a[1] = \"b\";\n"
         u"  String s = \"s\";\n  s = s + a[0] + a[5] + \"w\";\n  return s;\n}\n",
         true},
        {u"function f()\n{\n  String[] a = new String[2];\n  a[0] = \"a\";\n"
         u"  a[1] = a[0] + a[0];\n  a[3] = a[0] + a[1];\n  return a[1];\n}\n",
         true},
        {u"class K { int v; }\n"
         u"function f()\n{\n  Object[] a = new Object[1];\n  a[0] = new K();\n"
         u"  String s = \"s\";\n  String t = a[0];\n  return s + t;\n}\n",
         true},
        {u"function f()\n{\n  String[] a = new String[1];\n  String s = \"s\";\n"
         u"  s = s + a[0];\n  String t = a[0] + s;\n  return t;\n}\n",
         true},
    };
    CHECK_CASES(kCases);
}

// A String the code made, moved into an element that takes it as it is, or
// cast into a String local that the sum appended to in place: the place
// takes the code's own count. Identities, later changes of the texts, other
// holders, old values of other kinds, untyped and Object elements and
// errors at their places agree.
TEST_P(DifferentialTest, StringsMovedAndCastKeepTheirIdentities) {
    static const Case kCases[] = {
        {u"function f() { String[] w = new String[4]; w[0] = \"ab\"; w[1] = \"cd\"; "
         u"w[2] = \"ef\"; w[3] = \"\"; String s = \"\"; String r = \"\"; "
         u"for (int i = 0; i < 6; i += 1) { w[3] = w[i % 3] + w[(i + 1) % 3]; String t = w[3]; "
         u"r = r + (t === w[3]) + (t === w[i % 3]); s = s + t; } "
         u"return s + \"|\" + r + \"|\" + w[3] + \"|\" + s.length(); }",
         true},
        // The stored String kept by a local too, then replaced and appended to.
        {u"function f() { String[] a = new String[2]; a[0] = \"x\"; a[1] = \"y\"; "
         u"a[0] = a[0] + a[1]; String u = a[0]; a[0] = a[1] + \"z\"; u = u + \"!\"; "
         u"String v = a[0]; a[1] = v; v = v + \"?\"; "
         u"return u + \"|\" + v + \"|\" + a[0] + \"|\" + a[1] + \"|\" + (a[0] === a[1]) + "
         u"(u === a[0]); }",
         true},
        // Every element read into a local in turn, up to the last one: set
        // ones between unset ones, an element whose next one is unset, the
        // last one unset, and a String replaced while the loop runs.
        {u"function f() { String[] a = new String[6]; a[0] = \"a\"; a[1] = \"b\"; a[3] = \"d\"; "
         u"a[4] = \"e\"; String s = \"\"; "
         u"for (int k = 0; k < 2; k += 1) { for (int i = 0; i < 6; i += 1) { String t = a[i]; "
         u"s = s + (t == null) + t + \",\"; if (i == 3) { a[4] = t + \"!\"; } } } "
         u"return s; }",
         true},
        // A local's String stored (the code holds no count of its own).
        {u"function f() { String[] a = new String[2]; String s = \"p\"; a[0] = s; a[1] = s; "
         u"s = s + \"q\"; return s + \"|\" + a[0] + \"|\" + a[1] + \"|\" + "
         u"(a[0] === a[1]) + (s === a[0]); }",
         true},
        // Untyped and Object elements holding numbers, nulls and Strings.
        {u"function f() { var[] a = new var[3]; a[0] = 5; a[1] = 2.5; "
         u"a[0] = a[0] + \"s\"; a[1] = \"t\" + a[1]; a[2] = a[0] + a[1]; "
         u"return a[0] + \"|\" + a[1] + \"|\" + a[2]; }",
         false},
        {u"function f() { Object[] o = new Object[3]; o[0] = 7; o[1] = 1.5; "
         u"o[0] = o[0] + \"k\"; o[1] = \"m\" + o[1]; o[2] = o[0] + o[1]; Object p = o[2]; "
         u"return o[0] + \"|\" + o[1] + \"|\" + o[2] + \"|\" + (p === o[2]); }",
         true},
        // s = s + t with other holders of s's String before and after.
        {u"function f() { String s = \"a\"; String t = \"b\"; String k = s; s = s + t; "
         u"String m = s; s = s + t; s = s + s; "
         u"return s + \"|\" + k + \"|\" + m + \"|\" + (k === s) + (m === s); }",
         true},
        // An element store whose right side fails, and one past the end.
        {u"function f()\n{\n  String[] a = new String[2];\n  a[0] = \"a\";\n"
         u"  Object o = null;\n  a[1] = a[0] + a[0];\n  a[1] = a[0] + o.x;\n  return a[1];\n}\n",
         false},
        {u"function f()\n{\n  String[] a = new String[2];\n  a[0] = \"a\";\n"
         u"  a[1] = a[0] + a[0];\n  a[2] = a[0] + a[1];\n  return a[1];\n}\n",
         true},
        // A literal is a new String each time it is met, of any length.
        {u"function f() { String[] k = new String[4]; String r = \"\"; "
         u"for (int i = 0; i < 4; i += 1) { k[i] = \"lit\"; if (i > 1) k[i] = \"\"; } "
         u"String w = \"a longer literal text of more than a few units\"; "
         u"String v = \"a longer literal text of more than a few units\"; "
         u"return (k[0] === k[1]) + \",\" + (k[0] == k[1]) + \",\" + (k[2] === k[3]) + "
         u"\",\" + k[1] + k[2] + \",\" + (w === v) + (w == v) + w.length(); }",
         true},
    };
    CHECK_CASES(kCases);
}

// Sums of two Strings read from elements and variables, and Strings cast
// from elements into String locals: texts, identities, later changes of
// other holders, operands of other kinds (numbers, null, objects with a
// text of their own) and errors at their places agree.
TEST_P(DifferentialTest, StringSumsOfElementsAndElementCasts) {
    static const Case kCases[] = {
        {u"function f() { String[] w = new String[3]; w[0] = \"ab\"; w[1] = \"\"; "
         u"w[2] = w[0] + w[1]; String a = w[2]; w[2] = w[0] + w[0]; String b = w[2]; "
         u"w[1] = w[2] + w[1]; String c = w[1]; a = a + \"!\"; "
         u"return a + \"|\" + b + \"|\" + c + \"|\" + w[0] + w[1] + w[2] + \"|\" + "
         u"(b === w[2]) + (c === w[1]) + (a === w[2]) + c.length(); }",
         true},
        // The cast String kept by a local while its element is replaced and
        // the local appended to; an element holding a local's String.
        {u"function f() { String[] w = new String[2]; w[0] = \"p\"; w[1] = \"q\"; "
         u"String t = w[0]; w[0] = w[0] + w[1]; String u = t; t = t + \"x\"; "
         u"String s = \"s\"; w[1] = s; s = s + w[0]; String v = w[1]; "
         u"return t + \"|\" + u + \"|\" + w[0] + \"|\" + s + \"|\" + v + \"|\" + "
         u"(v === w[1]) + (u === t); }",
         true},
        // A String kept by a function's local and by a global, then the
        // caller's local appended to.
        {u"var g_k = null;\nString keep(String p) { g_k = p; return p; }\n"
         u"function f() { String[] w = new String[2]; w[0] = \"m\"; w[1] = \"n\"; "
         u"String s = w[0] + w[1]; String r = keep(s); s = s + \"o\"; String t = w[1]; "
         u"keep(t); t = t + w[0]; return s + \"|\" + r + \"|\" + g_k + \"|\" + t + \"|\" + "
         u"w[1] + (g_k === w[1]); }",
         true},
        // Object and untyped elements holding Strings and numbers, cast into
        // String and Object locals.
        {u"function f() { Object[] o = new Object[3]; o[0] = \"a\"; o[1] = \"b\"; o[2] = 4; "
         u"String s = o[0]; Object p = o[1]; var[] v = new var[2]; v[0] = \"c\"; v[1] = 2.5; "
         u"String t = v[0]; String n = o[2]; String m = v[1]; o[0] = o[0] + o[1]; "
         u"v[0] = v[0] + v[1]; v[1] = v[1] + v[0]; "
         u"return s + p + t + n + m + \"|\" + o[0] + \"|\" + v[0] + \"|\" + v[1] + \"|\" + "
         u"(s === o[0]) + (p === o[1]) + (t === v[0]); }",
         false},
        // Numbers and null beside String elements; a const String.
        {u"function f() { String[] w = new String[3]; w[0] = \"z\"; int[] k = new int[1]; "
         u"k[0] = 7; double[] d = new double[1]; d[0] = 0.5; w[1] = w[0] + k[0]; "
         u"w[2] = w[0] + d[0]; const String c = \"c\"; String e = c + w[0]; "
         u"String g = w[0] + c; String h = w[1]; h = h + w[2]; "
         u"return w[1] + \"|\" + w[2] + \"|\" + e + g + \"|\" + h + \"|\" + (w[2] + null); }",
         false},
        // An element read past the end, and of a null array, in a sum and in
        // a cast.
        {u"function f()\n{\n  String[] w = new String[2];\n  w[0] = \"a\";\n"
         u"  w[1] = w[0] + w[0];\n  String t = w[1];\n  t = w[0] + w[3];\n  return t;\n}\n",
         true},
        {u"function f()\n{\n  String[] w = new String[2];\n  w[0] = \"a\";\n"
         u"  String t = w[0];\n  String u = w[2];\n  return t + u;\n}\n",
         true},
        {u"function f()\n{\n  String[] w = null;\n  String t = \"t\";\n"
         u"  t = t + \"u\";\n  String u = w[0];\n  return u;\n}\n",
         true},
        // Strings built in a loop by sums of elements, kept in an array.
        {u"function f() { String[] w = new String[4]; w[0] = \"ab\"; w[1] = \"cd\"; "
         u"w[2] = \"ef\"; w[3] = \"\"; String[] keep = new String[5]; String s = \"\"; "
         u"for (int i = 0; i < 10; i += 1) { w[3] = w[i % 3] + w[(i + 1) % 3]; "
         u"String t = w[3]; if (i % 2 == 0) keep[i / 2] = t; s = s + t; } "
         u"return s + \"|\" + keep[0] + keep[1] + keep[2] + keep[3] + keep[4] + \"|\" + "
         u"(keep[4] === w[3]) + s.length(); }",
         true},
    };
    CHECK_CASES(kCases);
}

// A sum of two elements stored into an element, each array a local and each
// index a computation that cannot fail (w[3] = w[i % 3] + w[(i + 1) % 3];):
// texts, identities of the stored Strings and of other holders of the old
// ones, the same element on both sides, different arrays, null elements,
// Object and untyped elements holding numbers, and the errors of the target
// (before the right side's), of the left and of the right element, each at
// its line and column.
TEST_P(DifferentialTest, ElementSumsStoredIntoElements) {
    static const Case kCases[] = {
        {u"function f() { String[] w = new String[4]; w[0] = \"ab\"; w[1] = \"cd\"; "
         u"w[2] = \"ef\"; w[3] = \"\"; String s = \"\"; String r = \"\"; "
         u"for (int i = 0; i < 9; i += 1) { String old = w[3]; "
         u"w[3] = w[i % 3] + w[(i + 1) % 3]; String t = w[3]; "
         u"r = r + (t === w[3]) + (old === w[3]) + old; s = s + t; } "
         u"return s + \"|\" + r + \"|\" + w[3] + s.length(); }",
         true},
        // Targets and operands moving through one array; the same element
        // on both sides and as the target; a local keeping the old String.
        {u"function f() { String[] w = new String[4]; w[0] = \"a\"; w[1] = \"b\"; "
         u"w[2] = \"c\"; w[3] = \"d\"; String r = \"\"; "
         u"for (int i = 0; i < 7; i += 1) { String k = w[i % 4]; "
         u"w[(i + 3) % 4] = w[i % 4] + w[(i * 2 + 1) % 4]; w[i % 4] = w[i % 4] + w[i % 4]; "
         u"r = r + k + (k === w[i % 4]) + \",\"; } "
         u"return r + \"|\" + w[0] + \"|\" + w[1] + \"|\" + w[2] + \"|\" + w[3]; }",
         true},
        // Three arrays, indexes of other integer classes, / and shifts, and
        // a String stored in two arrays at once.
        {u"function f() { String[] a = new String[3]; String[] b = new String[2]; "
         u"String[] c = new String[2]; a[0] = \"x\"; a[1] = \"yy\"; a[2] = \"\"; b[0] = \"p\"; "
         u"b[1] = \"q\"; byte n = 5; long m = 3; String r = \"\"; "
         u"for (short i = 0; i < 6; i += 1) { c[(i >> 1) & 1] = a[(n + i) % 3] + b[i / 4]; "
         u"b[(m * i) % 2] = c[0] + a[i % 3]; a[1] = b[0] + b[0]; "
         u"r = r + c[0] + c[1] + \",\"; } "
         u"return r + \"|\" + a[1] + (a[1] === b[0]) + (c[0] === b[0]) + b[1]; }",
         true},
        // Null elements on either side, a null old value, numbers in an
        // Object array, an untyped array holding numbers, Strings and null.
        {u"function f() { String[] w = new String[3]; w[0] = \"a\"; "
         u"w[2] = w[0] + w[1]; String s = w[2]; w[2] = w[1] + w[0]; w[1] = w[1] + w[1]; "
         u"return s + \"|\" + w[2] + \"|\" + w[1] + (s === w[2]); }",
         true},
        {u"function f() { Object[] o = new Object[4]; o[0] = 5; o[1] = \"k\"; o[2] = 2.5; "
         u"o[3] = 7; Object p = o[3]; o[3] = o[1] + o[1]; Object q = o[3]; "
         u"o[0] = o[0] + o[1]; o[2] = o[2] + o[0]; o[1] = o[0] + o[3]; "
         u"return o[0] + \"|\" + o[1] + \"|\" + o[2] + \"|\" + o[3] + \"|\" + p + "
         u"(q === o[3]); }",
         false},
        {u"function f() { var[] v = new var[4]; v[0] = 1; v[1] = \"s\"; v[2] = null; "
         u"v[3] = 4; v[3] = v[1] + v[1]; v[0] = v[0] + v[1]; v[2] = v[1] + v[3]; "
         u"v[1] = v[3] + v[0]; return v[0] + \"|\" + v[1] + \"|\" + v[2] + \"|\" + v[3]; }",
         false},
        // The target's old String taken by another element, a local, a
        // global and a member on some rounds: each keeps its text while the
        // target is given the next sum.
        {u"function f() { String[] w = new String[4]; w[0] = \"a\"; w[1] = \"b\"; "
         u"w[2] = \"c\"; w[3] = \"d\"; String k = \"\"; String r = \"\"; "
         u"for (int i = 0; i < 9; i += 1) { if (i % 3 == 1) w[2] = w[3]; "
         u"if (i % 4 == 2) k = w[3]; w[3] = w[i % 2] + w[(i + 1) % 3]; "
         u"r = r + w[2] + \":\" + k + \":\" + w[3] + \",\"; } "
         u"return r + (w[2] === w[3]) + (k === w[2]); }",
         true},
        {u"var g_k = null;\nclass H { String s; }\n"
         u"function f() { String[] w = new String[4]; w[0] = \"a\"; w[1] = \"b\"; "
         u"w[2] = \"c\"; w[3] = \"d\"; H h = new H(); String r = \"\"; "
         u"for (int i = 0; i < 8; i += 1) { if (i % 4 == 1) g_k = w[3]; "
         u"if (i % 4 == 2) h.s = w[3]; w[3] = w[i % 2] + w[(i + 1) % 3]; "
         u"r = r + g_k + \":\" + h.s + \":\" + w[3] + \",\"; } "
         u"return r + (g_k === w[3]) + (h.s === w[3]); }",
         false},
        // The target's errors, before the right side's.
        {u"function f()\n{\n  String[] w = new String[2];\n  w[0] = \"a\";\n  w[1] = \"b\";\n"
         u"  w[1] = w[0] + w[1];\n  w[2] = w[0] + w[1];\n  return w[1];\n}\n",
         true},
        {u"function f()\n{\n  String[] w = new String[2];\n  w[0] = \"a\";\n  w[1] = \"b\";\n"
         u"  w[5] = w[0] + w[7];\n  return w[1];\n}\n",
         true},
        {u"function f()\n{\n  String[] w = new String[2];\n  String[] v = null;\n"
         u"  w[0] = \"a\";\n  v[0] = w[0] + w[0];\n  return w[0];\n}\n",
         true},
        {u"function f()\n{\n  String[] w = new String[2];\n  w[0] = \"a\";\n  int k = -1;\n"
         u"  w[k + 1] = w[0] + w[0];\n  w[k] = w[0] + w[1];\n  return w[0];\n}\n",
         true},
        // The left element's, then the right one's.
        {u"function f()\n{\n  String[] w = new String[2];\n  w[0] = \"a\";\n  w[1] = \"b\";\n"
         u"  w[0] = w[1] + w[0];\n  w[1] = w[4] + w[0];\n  return w[1];\n}\n",
         true},
        {u"function f()\n{\n  String[] w = new String[2];\n  String[] v = null;\n"
         u"  w[0] = \"a\";\n  w[1] = v[0] + w[0];\n  return w[1];\n}\n",
         true},
        {u"function f()\n{\n  String[] w = new String[3];\n  w[0] = \"a\";\n  w[1] = \"b\";\n"
         u"  String s = \"\";\n  for (int i = 0; i < 5; i += 1) {\n"
         u"    w[i % 2] = w[1] + w[(i * 2) % 5];\n    s = s + w[0];\n  }\n  return s;\n}\n",
         true},
        // A wrapped sum of an index: a negative index, the error at its
        // element.
        {u"function f()\n{\n  String[] w = new String[3];\n  w[0] = \"a\";\n"
         u"  long big = 9223372036854775807;\n  w[1] = w[0] + w[0];\n"
         u"  w[2] = w[1] + w[(big + 2) % 3];\n  return w[2];\n}\n",
         true},
    };
    CHECK_CASES(kCases);
}

// Locals defined from an element of an array of their class, read and cast
// in one step: texts, identities, the local's old value on later rounds,
// null elements, elements of other kinds in Object and class arrays, and
// the element's errors (past the end, a negative index, a null array) with
// their lines and columns, before any later part of the definition.
TEST_P(DifferentialTest, LocalsDefinedFromElementsOfTheirClass) {
    static const Case kCases[] = {
        {u"function f() { String[] w = new String[3]; w[0] = \"ab\"; w[2] = \"c\"; "
         u"String a = w[0], b = w[1], c = w[2]; String d = w[0]; w[0] = w[0] + c; "
         u"return a + \"|\" + b + \"|\" + c + \"|\" + d + \"|\" + w[0] + \"|\" + "
         u"(a === d) + (c === w[2]) + (b == null) + (a === w[0]); }",
         true},
        // A local defined again each round from an element replaced each
        // round, kept by an array on some rounds; the same element twice.
        {u"function f() { String[] w = new String[4]; w[0] = \"ab\"; w[1] = \"cd\"; "
         u"w[2] = \"ef\"; w[3] = \"\"; String[] keep = new String[4]; String s = \"\"; "
         u"for (int i = 0; i < 8; i += 1) { w[3] = w[i % 3] + w[(i + 1) % 3]; "
         u"String t = w[3]; String u = w[3]; if (i % 2 == 1) keep[i / 2] = t; "
         u"s = s + t + (t === u); } "
         u"return s + \"|\" + keep[0] + keep[1] + keep[2] + keep[3] + \"|\" + "
         u"(keep[3] === w[3]) + s.length(); }",
         true},
        // Object and class arrays: elements of every kind, null among them.
        {u"class P { var v; }\n"
         u"function f() { Object[] o = new Object[4]; o[0] = \"a\"; o[1] = 3; "
         u"o[2] = new P(); Object x = o[0]; Object y = o[1]; Object z = o[2]; Object n = o[3]; "
         u"P[] ps = new P[2]; ps[0] = new P(); ps[0].v = 5; P p = ps[0]; P q = ps[1]; "
         u"long k = 1; String[] w = new String[2]; w[1] = \"w\"; String m = w[k]; "
         u"return \"\" + x + y + (z === o[2]) + (n == null) + p.v + (p === ps[0]) + "
         u"(q == null) + m; }",
         false},
        // A String local defined from an element of an untyped array, and an
        // element of a String[] held by an untyped local.
        {u"function f() { var[] v = new var[2]; v[0] = \"x\"; v[1] = 2; String s = v[0]; "
         u"var a = new String[2]; a[1] = \"y\"; String t = a[1]; String u = v[1]; "
         u"return s + t + u; }",
         false},
        // The element's errors at its place.
        {u"function f()\n{\n  String[] w = new String[2];\n  w[0] = \"a\";\n"
         u"  String t = w[0];\n  String u = w[2];\n  return t + u;\n}\n",
         true},
        {u"function f()\n{\n  String[] w = new String[2];\n  int i = -1;\n"
         u"  String t = \"t\";\n  for (int k = 0; k < 3; k += 1) {\n    t = t + k;\n"
         u"    String u = w[i + k];\n  }\n  return t;\n}\n",
         true},
        {u"function f()\n{\n  String[] w = null;\n  String t = \"t\";\n"
         u"  String u = w[0];\n  return u + t;\n}\n",
         true},
        {u"function f()\n{\n  String[] w = new String[1];\n  w[0] = \"a\";\n"
         u"  String t = w[0], u = w[1], v = w[0];\n  return t + u + v;\n}\n",
         true},
        // Assigned rather than defined: the old String released, other
        // holders of it unchanged; an assignment's value read; the element
        // an assignment's target itself.
        {u"function f() { String[] w = new String[3]; w[0] = \"a\"; w[1] = \"b\"; "
         u"String t = \"t\"; String k = t; String s = \"\"; "
         u"for (int i = 0; i < 6; i += 1) { t = w[i % 3]; s = s + t + (t === w[i % 3]); "
         u"t = w[(i + 1) % 3]; } String u = \"\"; String r = (u = w[1]); t = w[2] = \"c\"; "
         u"return s + \"|\" + k + t + u + r + (r === w[1]) + (t === w[2]); }",
         true},
        {u"function f()\n{\n  String[] w = new String[2];\n  w[0] = \"a\";\n"
         u"  String t = \"t\";\n  int i = 0;\n  while (true) {\n    t = w[i];\n"
         u"    i += 1;\n  }\n  return t;\n}\n",
         true},
        {u"var g_w = null;\nfunction f()\n{\n  String t = \"t\";\n  String[] w = g_w;\n"
         u"  t = t + \"u\";\n  t = w[0];\n  return t;\n}\n",
         false},
        // The error after a local defined again: the local keeps its String.
        {u"var g_t = null;\nfunction g(String[] w, int i) { String t = w[i]; g_t = t; "
         u"return t; }\n"
         u"function f()\n{\n  String[] w = new String[2];\n  w[0] = \"a\";\n"
         u"  w[1] = \"b\";\n  String r = g(w, 0) + g(w, 1);\n  try { g(w, 2); } "
         u"catch (e) { r = r + \"!\"; }\n  return r + g_t + g(w, 3);\n}\n",
         false},
    };
    CHECK_CASES(kCases);
}

// s = s + t whose operands hold no counts: the local's String, appended to
// in place, stays the local's without a cast; every other sum (other
// holders, the String on both sides, a null local, script code run for the
// right side, an error) is cast into the local as before. Identities and
// texts agree, in loops too.
TEST_P(DifferentialTest, StringsKeptByTheirLocalAfterAnAppend) {
    static const Case kCases[] = {
        {u"function f() { String s = \"\"; String t = \"ab\"; var n = 7; var x = 2.5; "
         u"for (int i = 0; i < 12; i += 1) { s = s + t; s = s + n; s = s + x; } "
         u"String k = s; s = s + t; return s + \"|\" + s.length() + \"|\" + k + \"|\" + "
         u"(k === s); }",
         true},
        {u"function f() { String s = \"\"; String t = \"ab\"; String r = \"\"; "
         u"for (int i = 0; i < 8; i += 1) { String k = s; s = s + t; s = s + \"c\"; "
         u"r = r + (k === s) + \",\"; } return s + \"|\" + r; }",
         true},
        // Right sides that hold counts of their own: literals, elements,
        // numbers made objects, sums.
        {u"function f() { String s = \"\"; String[] w = new String[3]; w[0] = \"x\"; "
         u"w[1] = \"yz\"; w[2] = \"\"; String r = \"\"; "
         u"for (int i = 0; i < 9; i += 1) { s = s + \"<\"; s = s + w[i % 3]; s = s + i; "
         u"s = s + i * 2.5; s = s + (w[0] + i); if (i == 4) { String k = s; s = s + \"|\"; "
         u"r = k + (k === s); } } return s + \"#\" + r + \"#\" + s.length(); }",
         true},
        {u"function f()\n{\n  String s = \"s\";\n  String[] w = new String[2];\n"
         u"  w[0] = \"a\";\n  s = s + w[0];\n  s = s + w[5];\n  return s;\n}\n",
         true},
        // Other holders: a local, an element, a var and a global.
        {u"var g_s = null;\nfunction f() { String s = \"a\"; String t = \"b\"; "
         u"String[] w = new String[1]; var v = null; String r = \"\"; "
         u"for (int i = 0; i < 4; i += 1) { if (i == 1) w[0] = s; if (i == 2) v = s; "
         u"if (i == 3) g_s = s; s = s + t; r = r + s + \",\"; } "
         u"return r + \"|\" + w[0] + \"|\" + v + \"|\" + g_s + \"|\" + (w[0] === s); }",
         true},
        // The String on both sides, a null local, the assignment's value read.
        {u"function f() { String s = \"x\"; s = s + s; String t = null; String n = null; "
         u"n = n + \"q\"; String u = (s = s + \"!\"); t = s; s = s + \"?\"; "
         u"return s + \"|\" + n + \"|\" + u + \"|\" + t + \"|\" + (u === t); }",
         true},
        // Script code run for the right side, which takes the String.
        {u"var g_k = null;\nclass Q { String toString() { return \"Q\"; } }\n"
         u"function f() { String s = \"s\"; Q q = new Q(); s = s + q; g_k = s; s = s + q; "
         u"return s + \"|\" + g_k; }",
         true},
        // An error on the right side, after appends in place.
        {u"function f()\n{\n  String s = \"s\";\n  String t = \"t\";\n  Object o = null;\n"
         u"  s = s + t;\n  s = s + o.x;\n  return s;\n}\n",
         false},
        {u"function f()\n{\n  String s = null;\n  String t = null;\n  s = s + t;\n"
         u"  s = s + t;\n  return s;\n}\n",
         true},
    };
    CHECK_CASES(kCases);
}

// A number stored into an existing element of an int, long, byte or double
// array (or a number member) goes straight into the element object, with
// the element's width, wrapping and conversions as the assignment has them.
TEST_P(DifferentialTest, NumbersStoredIntoElementsInPlace) {
    static const Case kCases[] = {
        {u"function f() { byte[] b = new byte[2]; int[] a = new int[2]; long[] l = new "
         u"long[2]; double[] d = new double[2]; String r = \"\"; for (int k = 0; k < 3; k += "
         u"1) { long v = 100 + k * 100; b[0] = v; b[1] = -v; a[0] = v * 10000000; a[1] = -v * "
         u"30000000; l[0] = v * 100000000000000000; l[1] = -v; d[0] = v * 21474836; d[1] = -v; "
         u"r = r + b[0] + \",\" + b[1] + \",\" + a[0] + \",\" + a[1] + \",\" + l[0] + \",\" + "
         u"l[1] + \",\" + d[0] + \",\" + d[1] + \";\"; } return r; }",
         true},
        // Reals into integer elements, integers into real ones.
        {u"function f() { int[] a = new int[3]; byte[] b = new byte[1]; long[] l = new "
         u"long[1]; double[] d = new double[2]; String r = \"\"; double x = 2.5; "
         u"for (int k = 0; k < 3; k += 1) { a[0] = x; a[1] = -x; a[2] = x * 1000000000.0; "
         u"b[0] = x * 100; l[0] = x * 4000000000.0; d[0] = k - 2147483648; d[1] = k + "
         u"2147483646; r = r + a[0] + \",\" + a[1] + \",\" + a[2] + \",\" + b[0] + \",\" + "
         u"l[0] + \",\" + d[0] + \",\" + d[1] + \";\"; x = x + 1; } return r; }",
         true},
        // Stored values read as numbers and as objects.
        {u"function f() { int[] a = new int[2]; a[0] = 1; a[1] = 2; "
         u"for (int i = 0; i < 4; i += 1) a[i % 2] = a[i % 2] * 65536 + 3; Object o = a[0]; "
         u"var v = a[1]; return a[0] + \",\" + a[1] + \",\" + o + \",\" + v + \",\" + "
         u"(a[0] instanceof Integer); }",
         true},
        // A value taken from an element before the store.
        {u"function f() { int[] a = new int[1]; a[0] = 5; var v = a[0]; Object o = a[0]; "
         u"int n = a[0]; a[0] = 9; a[0] = 11; return v + \",\" + o + \",\" + n + \",\" + a[0]; }",
         true},
        {u"function f() { double[] d = new double[1]; d[0] = 0.5; var v = d[0]; d[0] = 7; "
         u"d[0] = 8; return v + \",\" + d[0]; }",
         true},
        // Members declared long, byte and double.
        {u"class P { long x; byte b; double d; }\n"
         u"function f() { P p = new P(); String r = \"\"; for (int k = 0; k < 3; k += 1) { "
         u"p.x = k * 3000000000; p.b = k * 200; p.d = k - 2147483649; r = r + p.x + \",\" + "
         u"p.b + \",\" + p.d + \";\"; } return r; }",
         true},
        // Out of range, negative, past the end after a store in place.
        {u"function f()\n{\n  int[] a = new int[2];\n  a[0] = 1;\n  a[0] = 2;\n"
         u"  int i = -1;\n  a[i] = 3;\n  return a[0];\n}\n",
         true},
        {u"function f()\n{\n  int[] a = new int[2];\n  for (int i = 0; i < 3; i += 1)\n"
         u"  {\n    a[i % 2] = i;\n    a[i] = a[i % 2] + 1;\n  }\n  return a[0];\n}\n",
         true},
    };
    CHECK_CASES(kCases);
}

// A function whose parameters are all integers calls itself through a second
// entry that takes the numbers as they are; every other call (a boolean, a
// real or an object argument, a missing argument, a method, a parameter a
// var takes) keeps the boxed path. Widths, errors raised deep in the
// recursion, failing return casts and runaway recursion agree with the
// interpreter.
TEST_P(DifferentialTest, SelfCallsPassNumbersAsTheyAre) {
    static const Case kCases[] = {
        {u"int fib(int n) { if (n < 2) return n; return fib(n - 1) + fib(n - 2); }\n"
         u"function f() { return fib(15); }\n",
         true},
        // each parameter keeps its width and sign
        {u"function g(byte b, long l, int i) { if (l <= 0) return b + \",\" + l + \",\" + i; "
         u"return g(b + 200, l - 3000000000, i * 3000); }\n"
         u"function f() { return g(1, 9000000000, 7); }\n",
         true},
        {u"function g(char c, short s, int n) { if (n == 0) return c + \",\" + s; "
         u"return g(c - 1, s + 30000, n - 1); }\nfunction f() { return g(3, 1, 4); }\n",
         true},
        {u"long g(long n, int k) { if (k == 0) return n; return g(n * 3 + 1, k - 1); }\n"
         u"function f() { return g(-5, 45); }\n",
         true},
        {u"int g(int n) { n = n * 2; if (n > 100) return n; return g(n) + 1; }\n"
         u"function f() { return g(3); }\n",
         true},
        // arguments the raw entry does not take
        {u"int g(int n) { if (n > 3) return n; return g(n == 2) + g(n + 2); }\n"
         u"function f() { return g(0); }\n",
         false},
        {u"int g(int n) { if (n > 2) return n; return g(n + 0.5); }\nfunction f() { return g(0); "
         u"}\n",
         false},
        {u"int g(int n) { if (n > 2) return n; Object o = n + 1; return g(o); }\n"
         u"function f() { return g(0); }\n",
         false},
        {u"int g(int n) { if (n > 2) return n; var o = \"1\"; return g(o); }\n"
         u"function f() { return g(0); }\n",
         false},
        {u"int g(int n, int k = 2) { if (n > 6) return n + k; return g(n + k) + g(n + 3, 1); }\n"
         u"function f() { return g(0); }\n",
         false},
        {u"int g(int n) { if (n > 6) return n; return g(n + 1, 5); }\nfunction f() { return g(0); "
         u"}\n",
         false},
        {u"int g(int n) { var v = n; n++; if (n > 3) return v; return g(n); }\n"
         u"function f() { return g(0); }\n",
         false},
        {u"class M { static int s(int n) { if (n < 2) return n; return s(n - 1) + s(n - 2); } "
         u"int m(int n) { if (n < 2) return n; return m(n - 1) + m(n - 2); } }\n"
         u"function f() { return M.s(10) + new M().m(9) * 1000; }\n",
         false},
        // the function given again
        {u"int g(int n) { return n; }\nint g(int n) { if (n < 1) return 0; return g(n - 1) + 2; }\n"
         u"function f() { return g(4); }\n",
         false},
        // errors raised deep in the recursion, caught or not
        {u"int g(int n) {\n  if (n == 0)\n    throw \"stop\";\n  return g(n - 1) + 1;\n}\n"
         u"function f() {\n  return g(5);\n}\n",
         true},
        {u"int g(int n) {\n  if (n == 0)\n    return \"a\" - 1;\n  return g(n - 1);\n}\n"
         u"function f() {\n  return g(5);\n}\n",
         true},
        {u"int g(int n) { if (n == 0) throw \"stop\" + n; return g(n - 1) + 1; }\n"
         u"function f() { try { return g(4); } catch (e) { return \"c:\" + e; } }\n",
         false},
        // the declared return class refuses the value at the call
        {u"int g(int n) {\n  if (n > 3)\n    return n * 1000000000;\n  return g(n + 1);\n}\n"
         u"function f() {\n  return g(0);\n}\n",
         true},
        // recursion without end
        {u"int g(int n) { return g(n + 1); }\nfunction f() { return g(0); }\n", true, nullptr,
         nullptr, true},
        {u"int g(int n, int k) { Object o = \"x\" + n; return k + g(n + 1, k); }\n"
         u"function f() { return g(0, 1); }\n",
         true, nullptr, nullptr, true},
    };
    CHECK_CASES(kCases);
}

// The test for a pending exception after an object operator, a cast or a
// release reads the state the native left in its register; after a join of
// paths, after a call of compiled code and after any other native it asks
// the runtime. Errors stop at the same place either way, also one a
// finalizer raises while a release runs.
TEST_P(DifferentialTest, ExceptionTestsAfterOperatorsCastsAndReleases) {
    static const Case kCases[] = {
        {u"function f()\n{\n  var a = \"s\";\n  var b = 2;\n  var c = (b > 1 ? b - 1 : a - 1);\n"
         u"  return c + (a - 1);\n}\n",
         true},
        {u"function f()\n{\n  var a = 1;\n  var k = 0;\n  for (int i = 0; i < 3; i++)\n  {\n"
         u"    a = a + i;\n    if (i == 2)\n      k = a - \"x\";\n  }\n  return k;\n}\n",
         true},
        {u"function f()\n{\n  var o = \"x\";\n  int v = 1;\n  v = o;\n  return v;\n}\n", true},
        {u"function f()\n{\n  var o = 3;\n  var r = 0;\n  if (r == 0)\n    o = null;\n"
         u"  return (o - 1) + \"|\" + (r - 1);\n}\n",
         true},
        {u"function g(x) { return x * 2; }\n"
         u"function f()\n{\n  var a = 4;\n  var b = g(a) - 1;\n  return g(b) + \"|\" + (\"t\" * "
         u"a);\n}\n",
         true},
        {u"int g(int n) { return n * 1000000000; }\n"
         u"function f()\n{\n  var s = 0;\n  for (int i = 1; i < 4; i++)\n    s = s + g(i);\n"
         u"  return s;\n}\n",
         true},
        // a finalizer that raises while a release runs
        {u"var log = \"\";\n"
         u"class K { int v; K(int x) { v = x; } void finalize() { log += \"f\" + v; "
         u"throw \"fin\" + v; } }\n"
         u"function g(int x) { var k = new K(x); return k.v + 1; }\n"
         u"function f() { var s = g(1) + g(2); return s + log; }\n",
         false},
        {u"var log = \"\";\n"
         u"class K { int v; K(int x) { v = x; } void finalize() { log += \"f\" + v; "
         u"var z = \"q\" - v; } }\n"
         u"function g(int x) { K k = new K(x); var t = k; t = null; return x; }\n"
         u"function f() { var s = g(1) - g(2); return s + log; }\n",
         false},
    };
    CHECK_CASES(kCases);
}

// A store whose right side starts by reading the element it stores into
// (a[i] = a[i] + ...) takes that read's value from the store's own first
// read of the element; every other shape reads it again. The values, the
// errors and their places stay the interpreter's: the element past the end,
// a negative index, a null array, the index or the array changed by the
// right side, the element shared with a var, other arrays, other indices
// and element classes, and elements read in loops whose counters stay in
// registers across the element natives.
TEST_P(DifferentialTest, ElementReadAgainByItsStore) {
    static const Case kCases[] = {
        {u"function f() { int[] a = new int[6]; for (int i = 0; i < 6; i += 1) a[i] = i; "
         u"for (int p = 0; p < 3; p += 1) { for (int i = 1; i < 6; i += 1) a[i] = a[i] + "
         u"a[i - 1] % 7; } long s = 0; for (int i = 0; i < 6; i += 1) s += a[i]; return s; }",
         true},
        // Past the end, negative, null: the store's place.
        {u"function f()\n{\n  int[] a = new int[3];\n  long s = 0;\n"
         u"  for (int i = 0; i < 5; i += 1)\n    a[i] = a[i] + i;\n  return a[2];\n}\n",
         true},
        {u"function f()\n{\n  int[] a = new int[3];\n  int i = -1;\n  a[i] = a[i] + 1;\n"
         u"  return a[0];\n}\n",
         true},
        {u"function f()\n{\n  int[] a = null;\n  int i = 0;\n  a[i] = a[i] * 2;\n"
         u"  return 1;\n}\n",
         true},
        // The right side changes the index or the array after its first read.
        {u"function f() { int[] a = new int[3]; a[0] = 5; a[1] = 7; int i = 0; "
         u"a[i] = a[i] + (i = 1) + a[i]; return a[0] + \",\" + a[1] + \",\" + i; }",
         true},
        {u"function f() { int[] a = new int[3]; int[] b = new int[3]; a[1] = 4; b[1] = 40; "
         u"int i = 1; a[i] = a[i] + (a = b)[i]; return a[1] + \",\" + b[1]; }",
         false},
        {u"function f() { int[] a = new int[3]; int i = 1; a[i] = 2; "
         u"a[i] = a[i] + (a[i] = 10) + a[i]; return a[1]; }",
         true},
        // Another array, another index, the element alone, an element class
        // of another width, reals.
        {u"function f() { int[] a = new int[3]; int[] b = new int[3]; b[1] = 9; int i = 1; "
         u"int j = 2; a[2] = 3; a[i] = b[i] + 1; a[j] = a[i] + a[j]; a[i] = a[i]; "
         u"return a[1] + \",\" + a[2]; }",
         true},
        {u"function f() { byte[] b = new byte[2]; long[] l = new long[2]; int i = 1; "
         u"String r = \"\"; for (int k = 0; k < 4; k += 1) { b[i] = b[i] + 100; "
         u"l[i] = l[i] * 3000000 + 7; r = r + b[i] + \",\" + l[i] + \";\"; } return r; }",
         true},
        {u"function f() { double[] d = new double[2]; int i = 0; d[i] = 0.25; "
         u"for (int k = 0; k < 3; k += 1) d[i] = d[i] + d[i] * 0.5; return d[0]; }",
         true},
        // The element shared with a var before the stores.
        {u"function f() { int[] a = new int[2]; int i = 1; a[i] = 3; var v = a[i]; "
         u"for (int k = 0; k < 3; k += 1) a[i] = a[i] * 10 + k; return v + \",\" + a[1]; }",
         true},
        // Reads and stores inside loops with counters in registers, elements
        // made on first read, and an array given a new array inside the loop.
        {u"function f() { int[] a = new int[4]; long s = 0; int n = 4; "
         u"for (int i = 0; i < n; i += 1) { s += a[i]; a[i] = a[i] + i + n; s += a[i]; "
         u"if (i == 1) a = new int[4]; } return s + \",\" + a[3]; }",
         true},
        {u"function f() { int[] a = new int[3]; var o = \"x\"; int i = 0; "
         u"a[i] = a[i] + o; return a[0]; }",
         false},
    };
    CHECK_CASES(kCases);
}

// A return statement's null is a value the declared class converts at the
// call, as the interpreter's expression gives it (int, double and boolean
// refuse it; String, a class and var take it); a return without a value
// and the end of the body give no value, which no class converts. Each
// form in a function the host calls, in a function and a method that
// compiled code calls, and through a recursion that hands the callee's
// value on.
TEST_P(DifferentialTest, TypedReturnsOfNull) {
    static const char16_t* const kTypes[] = {u"int",    u"double", u"boolean",
                                             u"String", u"A",      u"var"};
    // @ is the function's own name (a recursion); whether the compiler must
    // take the body.
    static const struct {
        const char16_t* pwszBody;
        bool bCompiled;
    } kBodies[] = {
        {u"return null;", true},
        {u"return h();", true},
        {u"return;", true},
        {u"", true},
        {u"if (k > 0)\n    return @(k - 1);", true},
        {u"if (k > 0)\n    return @(k - 1);\n  return;", true},
        {u"var v = null;\n  return v;", true},
        {u"Object o = null;\n  return o;", true},
        {u"A a = null;\n  if (k > 5)\n    a = new A();\n  return a;", true},
        {u"var v = 1;\n  if (k > 1)\n    v = null;\n  return v;", true},
        {u"String[] s = new String[3];\n  return s[k];", false},
        {u"A a = new A();\n  return k > 1 ? null : a;", false},
        // constants: a String, a number, an object
        {u"return \"s\";", true},
        {u"return 7;", true},
        {u"return String;", true},
    };
    static const char16_t kPrelude[] = u"class A { int m; }\nvoid h() { }\n";
    std::vector<std::u16string> scripts;
    std::vector<bool> compiled;
    for (const char16_t* pwszType : kTypes) {
        for (const auto& form : kBodies) {
            auto body = [&](const char16_t* pwszName) {
                std::u16string text(form.pwszBody);
                for (size_t i = text.find(u'@'); i != std::u16string::npos; i = text.find(u'@')) {
                    text.replace(i, 1, pwszName);
                }
                return text;
            };
            const std::u16string type(pwszType);
            // the host calls it
            scripts.push_back(std::u16string(kPrelude) + type + u" f(int k = 2)\n{\n  " +
                              body(u"f") + u"\n}\n");
            compiled.push_back(form.bCompiled);
            // compiled code calls a function
            scripts.push_back(std::u16string(kPrelude) + type + u" g(int k)\n{\n  " + body(u"g") +
                              u"\n}\nfunction f()\n{\n  var r = g(2);\n  return "
                              u"\"<\" + r + \">\";\n}\n");
            compiled.push_back(true);
            // compiled code calls a method
            scripts.push_back(std::u16string(kPrelude) + u"class B\n{\n  " + type +
                              u" m(int k)\n  {\n  " + body(u"m") +
                              u"\n  }\n}\nfunction f()\n{\n  B b = new B();\n  var r = "
                              u"b.m(2);\n  return \"<\" + r + \">\";\n}\n");
            compiled.push_back(true);
        }
    }
    std::vector<Case> cases;
    for (size_t i = 0; i < scripts.size(); ++i) {
        cases.push_back(Case{scripts[i].c_str(), compiled[i]});
    }
    Check(cases.data(), cases.size());
}

// Where a return statement's null is refused, the callee's objects are gone
// before the error at the call (their finalizers run first), in the order
// the interpreter releases them, and an interpreted caller catches it.
TEST_P(DifferentialTest, RefusedNullReturnsReleaseTheCalleeFirst) {
    static const Case kCases[] = {
        {u"var log = \"\";\n"
         u"class K { String n; K(String x) { n = x; } void finalize() { log += n; } }\n"
         u"int g(int k)\n{\n  K a = new K(\"a\");\n  var b = new K(\"b\");\n"
         u"  if (k > 0)\n    return g(k - 1);\n}\n"
         u"function m()\n{\n  K c = new K(\"c\");\n  return 1 + g(2);\n}\n"
         u"function f()\n{\n  try { return m(); } catch (e) { return log + \"|\" + e; }\n}\n",
         false},
        {u"var log = \"\";\n"
         u"class K { String n; K(String x) { n = x; } void finalize() { log += n; } }\n"
         u"class B { boolean t(int k) { K a = new K(\"t\" + k); return k > 0 ? t(k - 1) : "
         u"null; } }\n"
         u"function m()\n{\n  K c = new K(\"c\");\n  B b = new B();\n  return b.t(1);\n}\n"
         u"function f()\n{\n  try { return m(); } catch (e) { return log + \"|\" + e; }\n}\n",
         false},
        // uncaught: the error stops at the call in the compiled caller
        {u"int g(int n) { if (n > 0) return g(n - 1); }\nfunction f()\n{\n  var s = 5;\n"
         u"  return s + g(3);\n}\n",
         true},
        {u"int g(int n) { if (n > 0) return g(n - 1); }\nfunction f()\n{\n  return g(0);\n}\n",
         true},
        // from inside a loop that keeps its variables in registers
        {u"double g(int n)\n{\n  long s = 0;\n  for (int i = 0; i < n; i++)\n  {\n    s += i;\n"
         u"    if (s > 5)\n      return null;\n  }\n  return s;\n}\n"
         u"function f()\n{\n  double a = g(3);\n  return a + g(9);\n}\n",
         true},
        {u"String g(int n)\n{\n  long s = 0;\n  for (int i = 0; i < n; i++)\n  {\n    s += i;\n"
         u"    if (s > 5)\n      return null;\n  }\n  return \"\" + s;\n}\n"
         u"function f()\n{\n  return g(3) + g(9);\n}\n",
         true},
    };
    CHECK_CASES(kCases);
}

// A function whose object parameters come first and whose other parameters
// are integers calls itself with the numbers as they are and the objects as
// any call gives them; other orders and arguments keep the boxed call.
TEST_P(DifferentialTest, SelfCallsWithLeadingObjectParameters) {
    static const Case kCases[] = {
        {u"function qsort(int[] a, int lo, int hi) {\n  if (lo >= hi) return;\n"
         u"  int p = a[(lo + hi) / 2];\n  int i = lo;\n  int j = hi;\n  while (i <= j) {\n"
         u"    while (a[i] < p) i += 1;\n    while (a[j] > p) j -= 1;\n"
         u"    if (i <= j) { int t = a[i]; a[i] = a[j]; a[j] = t; i += 1; j -= 1; }\n  }\n"
         u"  qsort(a, lo, j);\n  qsort(a, i, hi);\n}\n"
         u"function f() {\n  int n = 300;\n  int[] a = new int[n];\n  long seed = 42;\n"
         u"  for (int i = 0; i < n; i += 1) { seed = seed * 16807 % 2147483647; a[i] = seed % "
         u"1000; }\n  qsort(a, 0, n - 1);\n  String s = \"\";\n"
         u"  for (int i = 0; i < n; i += 37) s += a[i] + \",\";\n  return s;\n}\n",
         false},
        {u"function g(int[] a, int lo, int hi) { if (lo >= hi) return a[lo]; a[lo] += hi; "
         u"return g(a, lo + 1, hi); }\n"
         u"function f() { int[] a = new int[5]; return g(a, 0, 4) + \",\" + a[0] + a[3]; }\n",
         true},
        // an untyped object, an object of a class, a String
        {u"function g(a, int n) { if (n == 0) return a; return g(a + n, n - 1); }\n"
         u"function f() { return g(\"s\", 4) + g(1, 3); }\n",
         true},
        {u"class P { int v; }\n"
         u"function g(P p, long n) { if (n == 0) return p.v; p.v += n; return g(p, n - 1); }\n"
         u"function f() { P p = new P(); return g(p, 5) + \",\" + g(null, 0 - 0); }\n",
         false},
        {u"class P { int v; }\n"
         u"function g(P p, long n) { if (n == 0) return p.v; p.v += n; return g(p, n - 1); }\n"
         u"function f() { P p = new P(); return g(p, 5); }\n",
         true},
        {u"function g(String s, Object o, short k) { if (k <= 0) return s + o; "
         u"return g(s + k, o, k - 1); }\nfunction f() { return g(\"x\", 7, 3); }\n",
         true},
        // the leading argument is refused by its class, deep in the recursion
        {u"function g(int[] a, int n)\n{\n  if (n == 0)\n    return a.length;\n"
         u"  return g(n > 2 ? a : \"x\", n - 1);\n}\nfunction f()\n{\n  return g(new int[2], "
         u"4);\n}\n",
         true},
        {u"class P { int v; }\nclass Q { int w; }\n"
         u"function g(P p, int n) { if (n == 0) return p; return g(n > 2 ? p : new Q(), n - 1); "
         u"}\nfunction f() { var r = g(new P(), 4); return r == null; }\n",
         true},
        // objects handed down are released in the interpreter's order
        {u"var log = \"\";\n"
         u"class K { int n; K(int x) { n = x; } void finalize() { log += n; } }\n"
         u"function g(K k, int n) { if (n == 0) return k.n; return g(new K(n), n - 1) + k.n; }\n"
         u"function f() { var s = g(new K(9), 4); return s + \"|\" + log; }\n",
         true},
        // fallbacks: an object after an integer, a real or an object for an
        // integer, a missing argument
        {u"function g(int n, int[] a) { if (n == 0) return a[0]; a[0] += n; return g(n - 1, a); "
         u"}\nfunction f() { return g(4, new int[1]); }\n",
         true},
        {u"function g(int[] a, int n) { if (n <= 0) return a[0] + n; a[0] += 1; "
         u"return g(a, n - 1.5); }\nfunction f() { return g(new int[1], 4); }\n",
         false},
        {u"function g(int[] a, int n) { if (n <= 0) return a[0] + n; a[0] += 1; Object o = n - 1; "
         u"return g(a, o); }\nfunction f() { return g(new int[1], 4); }\n",
         false},
        {u"function g(int[] a, int n = 0) { if (n <= 0) return a[0] + n; a[0] += 1; "
         u"return g(a); }\nfunction f() { return g(new int[1], 4); }\n",
         false},
        {u"function g(int[] a, boolean b, int n) { if (n <= 0) return a[0] + \",\" + b; a[0] += 1; "
         u"return g(a, !b, n - 1); }\nfunction f() { return g(new int[1], true, 3); }\n",
         true},
    };
    CHECK_CASES(kCases);
}

// A function of integer parameters with a declared integer result takes
// its own calls' results as numbers: values its class keeps, values it
// refuses, objects, nulls and errors come back as the boxed call gives them.
TEST_P(DifferentialTest, SelfCallsTakeIntegerResultsAsNumbers) {
    static const Case kCases[] = {
        {u"int fib(int n) { if (n < 2) return n; return fib(n - 1) + fib(n - 2); }\n"
         u"function f() { return fib(16); }\n",
         true},
        {u"long g(int n) { if (n == 0) return 1; return g(n - 1) * 1000 + n; }\n"
         u"function f() { return g(9) + \",\" + g(0); }\n",
         true},
        // the sum leaves the class's range: refused at the call
        {u"int g(long n) { if (n > 3000000000) return n; return g(n * 2); }\n"
         u"function f() { return g(5); }\n",
         true},
        {u"int g(int n) { if (n <= 0) return 2147483647; return g(n - 1) + 1; }\n"
         u"function f() { return g(2); }\n",
         true},
        {u"byte g(int n) { if (n <= 0) return 300 - n; return g(n - 1); }\n"
         u"function f() { return g(3); }\n",
         true},
        {u"byte g(int n) { if (n <= 0) return 0 - 128; return g(n - 1) + 1; }\n"
         u"function f() { return g(3); }\n",
         true},
        {u"char g(int n) { if (n == 0) return 0 - 1; return g(n - 1); }\n"
         u"function f() { return g(2); }\n",
         true},
        {u"char g(int n) { if (n == 0) return 65535; return g(n - 1) - 1; }\n"
         u"function f() { return g(2); }\n",
         true},
        {u"short g(int n) { if (n == 0) return 40000; return g(n - 1); }\n"
         u"function f() { return g(2); }\n",
         true},
        // values that are no integer: a real, null, a var, a String
        {u"int g(int n) { if (n == 0) return 2.5; return g(n - 1) + 1; }\n"
         u"function f() { return g(2); }\n",
         true},
        {u"int g(int n) { if (n == 0) return 4.0; return g(n - 1) + 1; }\n"
         u"function f() { return g(2); }\n",
         true},
        {u"int g(int n) { if (n == 0) return null; return g(n - 1) + 1; }\n"
         u"function f() { return g(2); }\n",
         true},
        {u"int g(int n) { if (n == 0) return; return g(n - 1); }\n"
         u"function f() { var r = g(2); return r == null; }\n",
         true},
        {u"int g(int n) { var v = n * 3 + 1; if (n < 2) return v; return g(n - 1) + g(n - 2); }\n"
         u"function f() { return g(6); }\n",
         true},
        {u"int g(int n) { if (n == 0) return \"7\"; return g(n - 1); }\n"
         u"function f() { return g(1); }\n",
         true},
        {u"boolean g(int n) { if (n == 0) return true; return g(n - 1); }\n"
         u"function f() { return g(3); }\n",
         true},
        // the result kept by a var, used by a String, compared
        {u"int g(int n) { if (n == 0) return 7; return g(n - 1) + 1; }\n"
         u"function f() { var r = g(3); var s = r + 2147483647; return r + \",\" + s + (g(1) == "
         u"8) + (g(2) < g(1)); }\n",
         true},
        // calls inside loops that keep their counters in registers
        {u"int g(int n) { int s = 0; for (int i = 0; i < n; i++) s += g(i); return s + 1; }\n"
         u"function f() { return g(7); }\n",
         true},
        {u"long g(int n) { long s = 0; int i = 0; while (i < n) { s = s * 3 + g(i); i += 1; } "
         u"return s - n; }\nfunction f() { return g(6); }\n",
         true},
        // leading object parameters
        {u"int g(int[] a, int n) { if (n == 0) return a[0]; a[0] += n; return g(a, n - 1) + n; }\n"
         u"function f() { int[] a = new int[1]; return g(a, 5) + \",\" + a[0]; }\n",
         true},
        {u"class P { int v; }\n"
         u"long g(P p, int n) { if (n == 0) return p.v; p.v += n; return g(p, n - 1) * 2; }\n"
         u"function f() { P p = new P(); return g(p, 4) + \",\" + g(null, 1); }\n",
         false},
        // objects released at the return, their finalizers in order, and an
        // error a finalizer raises
        {u"var log = \"\";\n"
         u"class K { int n; K(int x) { n = x; } void finalize() { log += n; } }\n"
         u"int g(int n) { K k = new K(n); if (n == 0) return 5; return g(n - 1) + k.n; }\n"
         u"function f() { var s = g(4); return s + \"|\" + log; }\n",
         true},
        {u"var log = \"\";\n"
         u"class K { int n; K(int x) { n = x; } void finalize() { log += n; if (n == 1) throw "
         u"\"fin\"; } }\n"
         u"int g(int n) { K k = new K(n); if (n == 0) return 5; return g(n - 1) + k.n; }\n"
         u"function f() { var s = 0; try { s = g(3); } catch (e) { return log + \"|\" + e; } "
         u"return s + \"|\" + log; }\n",
         false},
        // an error deep in the recursion
        {u"int g(int[] a, int n) { if (n == 0) return a[5]; return g(a, n - 1) + 1; }\n"
         u"function f() { return g(new int[2], 3); }\n",
         true},
        {u"int g(int n) { if (n == 0) return 10 / n; return g(n - 1) + 1; }\n"
         u"function f() { return g(3); }\n",
         true},
    };
    CHECK_CASES(kCases);
}

// Calls of a function's own raw entry return into their own resume points
// and re-enter the function's entry, whose frame is checked once a block
// over all the frame bytes the function uses: results of deep and wide
// recursions, frames of several sizes, errors raised at every depth (caught
// by the caller or not), a recursion without end at several frame sizes
// (the VM's stack fills at the callee's entry), and raw calls made between
// calls of other compiled functions.
TEST_P(DifferentialTest, SelfCallsReturnToTheirOwnResumePoints) {
    static const Case kCases[] = {
        {u"int fib(int n) { if (n < 2) return n; return fib(n - 1) + fib(n - 2); }\n"
         u"function f() { return fib(18) + \",\" + fib(1) + \",\" + fib(0); }\n",
         true},
        {u"long g(int n) { if (n == 0) return 0; return g(n - 1) + n; }\n"
         u"function f() { return g(2000); }\n",
         true},
        // locals below the frame, a wide frame, arguments read after the calls
        {u"long g(int n, int k) { long a = n * 2; long b = k + 1; int c = n - k; long d = a * b;\n"
         u"  if (n < 2) return a + b + c + d;\n"
         u"  long x = g(n - 1, k + 1); long y = g(n - 2, k);\n"
         u"  return x - y + a + b + c + d + n + k; }\n"
         u"function f() { return g(15, 3); }\n",
         true},
        {u"int g(int n) { int[] a = new int[4]; a[n % 4] = n;\n"
         u"  if (n < 3) return a[n % 4]; return g(n - 1) + g(n - 3) + a[n % 4]; }\n"
         u"function f() { return g(16); }\n",
         true},
        // the raw calls between calls of another compiled function
        {u"int h(int n) { return n * 3; }\n"
         u"int g(int n) { if (n < 2) return h(n); return g(n - 1) + h(g(n - 2)); }\n"
         u"function f() { return g(12); }\n",
         true},
        // errors raised at a depth, on the way down and on the way back
        {u"int g(int n, int k) {\n  if (n == k)\n    throw \"at \" + n;\n"
         u"  if (n == 0)\n    return 1;\n  return g(n - 1, k) + 1;\n}\n"
         u"function f() {\n  return g(30, 7);\n}\n",
         true},
        {u"int g(int n) {\n  if (n == 0)\n    return 0;\n  int r = g(n - 1);\n"
         u"  if (r == 11)\n    return \"x\" - r;\n  return r + 1;\n}\n"
         u"function f() {\n  return g(40);\n}\n",
         true},
        {u"int g(int n) { if (n == 0) throw \"deep\"; return g(n - 1) + 1; }\n"
         u"function f() { String s = \"\"; for (int i = 0; i < 3; i++) {\n"
         u"  try { s += g(50 + i); } catch (e) { s += e + i; } }\n  return s; }\n",
         false},
        {u"int g(int n) { if (n < 2) return 10 / (n - 1); return g(n - 1) + g(n - 2); }\n"
         u"function f() { return g(9); }\n",
         true},
        // recursion without end, with frames of several sizes
        {u"int g(int n) { return g(n + 1) + 1; }\nfunction f() { return g(0); }\n", true, nullptr,
         nullptr, true},
        {u"long g(int n) { long a = n; long b = a * 2; long c = b + a; long d = c * c; "
         u"return g(n + 1) + a + b + c + d; }\nfunction f() { return g(0); }\n",
         true, nullptr, nullptr, true},
        {u"int g(int n, int k) { if (k < 0) return 0; return g(n + 1, k) + g(n + 2, k); }\n"
         u"function f() { return g(0, 1); }\n",
         true, nullptr, nullptr, true},
    };
    CHECK_CASES(kCases);
}

// A recursion that runs long stops on an interrupt raised from another
// thread: the raw calls and the entry they jump to test the request.
TEST_P(DifferentialTest, RawSelfCallsStopOnAnInterruptFromAnotherThread) {
    Restart();
    CompileFunctions(true);
    ASSERT_EQ(Run(u"int fib(int n) { if (n < 2) return n; return fib(n - 1) + fib(n - 2); }\n"
                  u"function f() { return fib(90); }\n"),
              "");
    EXPECT_TRUE(IsCompiled(Prototype(u"fib")));
    EXPECT_EQ(IsNative(Prototype(u"fib")), Native());
    const std::string strError = RunInterrupted(u"f();");
    EXPECT_NE(strError, "");
    m_pContext->ClearException();
    // The machine runs the function again afterwards.
    EXPECT_EQ(Run(u"var r = fib(20);"), "");
    EXPECT_EQ(ScriptTest::Text(Defined(u"r")), "6765");
    m_pVM->SetCompileFunctions(false);
}

// A call of the function's own code sets up the callee's frame in line
// (the return address, the pushed registers, bp and the frame's room in one
// check) and runs on past the callee's set-up: recursions typed and not,
// with several parameters and frame sizes, calls nested in arguments and in
// loops, errors raised at a depth, and recursions without end whose VM
// stack runs out at the call's check with arguments of several sizes.
TEST_P(DifferentialTest, SelfCallsSetUpTheCalleesFrameInLine) {
    static const Case kCases[] = {
        {u"function fib(n) { if (n < 2) return n; return fib(n - 1) + fib(n - 2); }\n"
         u"function f() { return fib(17) + \",\" + fib(1) + \",\" + fib(0); }\n",
         true},
        {u"long g(int a, long b, int c, int d) { if (a == 0) return b + c + d;\n"
         u"  long x = g(a - 1, b * 2, c + a, d - 1); return x + a * b - c + d; }\n"
         u"function f() { return g(20, 1, 3, 7); }\n",
         true},
        {u"int g(int n) { if (n < 2) return 1; return g(g(n - 1) % n) + g(n - 2); }\n"
         u"function f() { return g(20); }\n",
         true},
        {u"int g(int n) { int s = 0; for (int i = 0; i < n; i++) s += g(i) + 1; return s; }\n"
         u"function f() { return g(11); }\n",
         true},
        {u"function g(n, s) { if (n == 0) return s; return g(n - 1, s + n); }\n"
         u"function f() { return g(300, \"\"); }\n",
         true},
        {u"int g(int n) {\n  if (n == 5)\n    return \"x\" * n;\n  return g(n + 1) + 1;\n}\n"
         u"function f() {\n  return g(0);\n}\n",
         true},
        // recursions without end, arguments of several sizes before the call
        {u"function g(n) { return g(n + 1) + 1; }\nfunction f() { return g(0); }\n", true, nullptr,
         nullptr, true},
        {u"long g(int a, int b, int c, int d, int e) { return g(a + 1, b, c, d, e) + 1; }\n"
         u"function f() { return g(0, 1, 2, 3, 4); }\n",
         true, nullptr, nullptr, true},
        {u"int g(int n) { long a = n; long b = a * 3; int[] c = new int[2]; "
         u"return g(n + 1) + a + b + c[0]; }\nfunction f() { return g(0); }\n",
         true, nullptr, nullptr, true},
    };
    CHECK_CASES(kCases);
}

// Recursions that run long stop on an interrupt raised from another thread
// with the callee's frame set up in line: not typed, and typed with several
// parameters.
TEST_P(DifferentialTest, InLineFrameSetUpsStopOnAnInterruptFromAnotherThread) {
    static const struct {
        const char16_t* pwszScript;
        const char16_t* pwszAgain;
        const char* pszAgain;
    } kCases[] = {
        {u"function fib(n) { if (n < 2) return n; return fib(n - 1) + fib(n - 2); }\n"
         u"function f() { return fib(90); }\n",
         u"var r = fib(20);", "6765"},
        {u"long g(int n, long a, int b) { if (n < 2) return a + b; "
         u"return g(n - 1, a + 1, b) + g(n - 2, a, b + 1); }\n"
         u"function f() { return g(90, 0, 0); }\n",
         u"var r = g(10, 1, 2);", "867"},
    };
    for (const auto& c : kCases) {
        Restart();
        CompileFunctions(true);
        ASSERT_EQ(Run(c.pwszScript), "");
        const std::string strError = RunInterrupted(u"f();");
        EXPECT_NE(strError, "") << ScriptTest::Utf8(c.pwszScript);
        m_pContext->ClearException();
        // The machine runs the function again afterwards.
        EXPECT_EQ(Run(c.pwszAgain), "");
        EXPECT_EQ(ScriptTest::Text(Defined(u"r")), c.pszAgain) << ScriptTest::Utf8(c.pwszScript);
        m_pVM->SetCompileFunctions(false);
    }
}

// An object operator with an integer literal on the right (+, -, <, <=, >,
// >=) makes and drops the literal inside one native: numbers of every
// class, variables holding them, Strings, Booleans, null, objects without
// the operator, results past the range of long and int, literals past int,
// narrow literals, compare results kept as values, and a finalizer's order.
TEST_P(DifferentialTest, IntegerLiteralOperators) {
    static const Case kCases[] = {
        {u"function f() { var n = 5; return (n - 1) + \",\" + (n + 2) + \",\" + (n < 6) + \",\" + "
         u"(n <= 5) + \",\" + (n > 5) + \",\" + (n >= 6); }",
         true},
        {u"function f() { Object o = 7; var b = o < 8; return (o - 3) + \",\" + b + \",\" + (o > "
         u"0 - 1); }",
         true},
        {u"function f() { var x = 2.5; return (x - 1) + \",\" + (x + 1) + \",\" + (x < 3) + \",\" "
         u"+ (x >= 2) + \",\" + (x > 2) + \",\" + (x <= 2); }",
         true},
        {u"function f() { var s = \"ab\"; return s + 1; }", true},
        {u"function f() { var n = 1; return \"a\" + n + 1; }", true},
        {u"function f() { var s = \"ab\"; return s - 1; }", true},
        {u"function f() { var s = \"ab\"; return s < 1; }", true},
        {u"function f() { var n = null; return n - 1; }", true},
        {u"function f() { var n = null; return n < 1; }", true},
        {u"function f() { var n; return n + 1; }", true},
        {u"function f() { var b = true; return b + 1; }", true},
        {u"function f() { var b = true; return b > 0; }", true},
        {u"function f() { var n = 9223372036854775807; return (n + 1) + \",\" + (n - 1); }", true},
        {u"function f() { var n = 0 - 9223372036854775807; return (n - 2) + \",\" + (n < 0); }",
         true},
        {u"function f() { var n = 2147483647; return (n + 1) + \",\" + (n - 4294967296); }", true},
        {u"function f() { var n = 1; return (n + 5000000000) + \",\" + (n < 5000000000) + \",\" + "
         u"(n >= 5000000000); }",
         true},
        {u"function f() { var n = 1; return (n + 'a') + \",\" + (n < 'a'); }", true},
        {u"function f() { int i = 200; var n = (byte) i; return (n + 1) + \",\" + (n - 300) + "
         u"\",\" + (n < 1); }",
         true},
        {u"function f() { char c = 'x'; var n = c; return (n + 1) + \",\" + (n - 1) + \",\" + (n "
         u"> 100); }",
         true},
        {u"function f() { var n = 10; return n - 1 - 2 + 3 < 11; }", true},
        {u"function f() { var s = 0; for (var i = 0; i < 10; i = i + 1) s = s + i; return s; }",
         false},
        {u"function f() { var s = 0; var i = 0; while (i < 10) { s = s + i; i = i + 1; } return "
         u"s; }",
         true},
        {u"function f() { var s = \"\"; var i = 5; while (i > 0) { s += i; i = i - 2; } return s; "
         u"}",
         true},
        {u"function g(n) { if (n < 2) return n; return g(n - 1) + g(n - 2); }\n"
         u"function f() { return g(12); }\n",
         true},
        {u"function f() { var a = new int[3]; a[1] = 4; var e = a[1]; return (e - 1) + \",\" + (e "
         u"< 5); }",
         true},
        {u"class P { int v; }\n"
         u"function f() { var p = new P(); return p - 1; }\n",
         true},
        {u"class P { int v; }\n"
         u"function f() { var p = new P(); return p < 1; }\n",
         true},
        {u"var log = \"\";\n"
         u"class K { int n; K(int x) { n = x; } void finalize() { log += n; } }\n"
         u"function g(k) { return 2; }\n"
         u"function f() { var r = g(new K(1)) + 1; var q = g(new K(2)) - 1; var c = g(new K(3)) < "
         u"4; return r + \",\" + q + \",\" + c + \"|\" + log; }\n",
         true},
    };
    CHECK_CASES(kCases);
}

// A number local declared with an element as its value takes it as an
// assignment would (the element read as a number): the same value, errors,
// lines and columns for every element class, the declared class's width and
// kind, and arrays of objects, nested arrays and untyped arrays.
TEST_P(DifferentialTest, ElementsGivenToDeclaredNumberLocals) {
    static const Case kCases[] = {
        {u"function f() { int[] a = new int[3]; a[1] = 7; int i = 1; int t = a[i]; "
         u"long u = a[i] * 2, w = a[0]; return t + \",\" + u + \",\" + w; }",
         true},
        // Widths and kinds: narrowed, widened, reals and integers mixed.
        {u"function f() { long[] l = new long[2]; l[0] = 4294967301; int t = l[0]; "
         u"byte b = l[0]; short s = l[0]; return t + \",\" + b + \",\" + s; }",
         true},
        {u"function f() { double[] d = new double[2]; d[0] = 2.75; d[1] = -2.5; int t = d[0]; "
         u"long u = d[1]; double x = d[0]; float y = d[1]; return t + \",\" + u + \",\" + x + "
         u"\",\" + y; }",
         true},
        {u"function f() { int[] a = new int[2]; a[0] = 3; double x = a[0]; double y = a[0] / 2; "
         u"int z = a[0] / 2.0; return x + \",\" + y + \",\" + z; }",
         true},
        {u"function f() { byte[] b = new byte[2]; b[0] = 200; char[] c = new char[1]; "
         u"long t = b[0]; int u = b[0] + 1; return t + \",\" + u; }",
         true},
        {u"function f() { int[] a = new int[2]; a[1] = 2; boolean b = a[1]; boolean c = a[0]; "
         u"return b + \",\" + c; }",
         true},
        // Out of range, negative, a null array and a null index: the
        // declaration's error at the same place.
        {u"function f()\n{\n  int[] a = new int[2];\n  int t = a[2];\n  return t;\n}\n", true},
        {u"function f()\n{\n  int[] a = new int[2];\n  int i = -1;\n  long t = a[i];\n  return "
         u"t;\n}\n",
         true},
        {u"function f()\n{\n  int[] a = null;\n  int i = 0;\n  int t = a[i];\n  return t;\n}\n",
         true},
        {u"function f()\n{\n  var v;\n  int[] a = new int[2];\n  int t = a[v];\n  return t;\n}\n",
         true},
        {u"function f()\n{\n  double[] d = null;\n  double x = 1, y = d[0];\n  return x;\n}\n",
         true},
        // Arrays of objects and untyped arrays: the element's own value.
        {u"function f() { Object[] o = new Object[2]; o[0] = 5; o[1] = 2.5; int t = o[0]; "
         u"double x = o[1]; int u = o[1]; return t + \",\" + x + \",\" + u; }",
         true},
        {u"function f() { var a = new int[2]; a[0] = 9; int t = a[0]; var b = new double[1]; "
         u"b[0] = 1.5; int u = b[0]; return t + \",\" + u; }",
         true},
        {u"function f()\n{\n  Object[] o = new Object[2];\n  o[0] = \"x\";\n  int t = o[0];\n"
         u"  return t;\n}\n",
         true},
        // Nested arrays.
        {u"function f() { int[][] m = new int[2][]; m[1] = new int[3]; m[1][2] = 6; "
         u"int t = m[1][2]; long u = m[1][0] + m[1][2]; return t + \",\" + u; }",
         true},
        {u"function f()\n{\n  int[][] m = new int[2][];\n  int t = m[0][1];\n  return t;\n}\n",
         true},
        // The element class changes where the array variable does.
        {u"function f() { var a = new int[2]; a[0] = 3; int t = a[0]; a = new double[2]; "
         u"a[0] = 1.75; int u = a[0]; double x = a[0]; return t + \",\" + u + \",\" + x; }",
         true},
        // A value after the element, and the swap of a quicksort.
        {u"function f() { int[] a = new int[3]; a[0] = 4; a[1] = 9; int i = 0; int j = 1; "
         u"int t = a[i]; a[i] = a[j]; a[j] = t; int s = a[0] + 1; return a[0] + \",\" + a[1] + "
         u"\",\" + s; }",
         true},
    };
    CHECK_CASES(kCases);
}

// A store of a number local or literal into an element of numbers leaves
// the element's errors to the store itself: the same text at the same line
// and column as when the element is read first, for every index, array and
// element class.
TEST_P(DifferentialTest, QuietStoresIntoNumberElements) {
    static const Case kCases[] = {
        {u"function f() { int[] a = new int[4]; for (int i = 0; i < 4; i += 1) a[i] = i; "
         u"int t = 9; a[1] = t; a[2] = -3; return a[0] + \",\" + a[1] + \",\" + a[2] + \",\" + "
         u"a[3]; }",
         true},
        {u"function f()\n{\n  int[] a = new int[3];\n  for (int i = 0; i < 5; i += 1)\n"
         u"    a[i] = i;\n  return a[2];\n}\n",
         true},
        {u"function f()\n{\n  int[] a = new int[3];\n  int i = -1;\n  int t = 5;\n  a[i] = t;\n"
         u"  return a[0];\n}\n",
         true},
        {u"function f()\n{\n  int[] a = null;\n  int i = 0;\n  a[i] = i;\n  return 1;\n}\n", true},
        {u"function f()\n{\n  var v;\n  int[] a = new int[2];\n  int t = 1;\n  a[v] = t;\n"
         u"  return 1;\n}\n",
         true},
        {u"function f()\n{\n  double[] d = new double[2];\n  long i = 2;\n  d[i] = 0.5;\n"
         u"  return 1;\n}\n",
         true},
        // Kinds and widths: the element's own.
        {u"function f() { byte[] b = new byte[2]; int t = 300; b[0] = t; b[1] = -129; "
         u"double[] d = new double[2]; d[0] = t; d[1] = 7; long[] l = new long[1]; "
         u"long u = 9223372036854775807; l[0] = u; return b[0] + \",\" + b[1] + \",\" + d[0] + "
         u"\",\" + d[1] + \",\" + l[0]; }",
         true},
        {u"function f() { int[] a = new int[2]; double x = 2.75; a[0] = x; a[1] = -2.5; "
         u"return a[0] + \",\" + a[1]; }",
         true},
        // A boolean or character local: the element's object takes it.
        {u"function f()\n{\n  int[] a = new int[2];\n  boolean b = true;\n  a[5] = b;\n"
         u"  return 1;\n}\n",
         true},
        {u"function f()\n{\n  var v;\n  int[] a = new int[2];\n  char c = 'x';\n  a[v] = c;\n"
         u"  return 1;\n}\n",
         true},
        {u"function f() { int[] a = new int[2]; boolean b = true; char c = 'A'; a[0] = b; "
         u"a[1] = c; return a[0] + \",\" + a[1]; }",
         false},
        // The store's value is the element's number.
        {u"function f() { int[] a = new int[2]; long t = 4294967297; long s = (a[0] = t) + 1; "
         u"return s + \",\" + a[0]; }",
         true},
        // In a loop whose counters stay in registers, with an expression's
        // temporaries live around the element natives.
        {u"function f() { int[] a = new int[8]; long s = 0; int n = 8; "
         u"for (int i = 0; i < n; i += 1) { a[i] = i; s = (s * 3 + a[i]) * (n - a[i]) + "
         u"(s % 5 + a[i]) * (i + a[n - 1 - i]); } return s; }",
         true},
    };
    CHECK_CASES(kCases);
}

// An element of an array of arrays not given an array holds nothing: an
// element of it is an element of null, read, stored or taken as a number,
// and a variable holding nothing used as an index is a null index.
TEST_P(DifferentialTest, ElementsOfArraysNotGiven) {
    static const Case kCases[] = {
        {u"function f()\n{\n  int[][] m = new int[2][];\n  int t = 0;\n  t = m[0][1];\n"
         u"  return t;\n}\n",
         true},
        {u"function f()\n{\n  int[][] m = new int[2][];\n  m[1][0] = 5;\n  return 1;\n}\n", true},
        {u"function f()\n{\n  int[][] m = new int[2][];\n  var x = m[1][0];\n  return x;\n}\n",
         true},
        {u"function f()\n{\n  int[][] m = new int[2][];\n  long s = 1;\n  s += m[0][0];\n"
         u"  return s;\n}\n",
         true},
        {u"function f()\n{\n  String[][] m = new String[2][];\n  return m[0][0];\n}\n", true},
        {u"function f()\n{\n  int[][] m = new int[2][];\n  m[0] = new int[2];\n  var v;\n"
         u"  return m[0][v];\n}\n",
         true},
        // Given an array, the elements are there.
        {u"function f() { int[][] m = new int[2][]; m[0] = new int[2]; m[0][1] = 3; "
         u"long s = m[0][1] + m[0][0]; m[0][0] = m[0][1] * 2; return s + \",\" + m[0][0]; }",
         true},
    };
    CHECK_CASES(kCases);
}

// A constant divisor other than 0 and -1 needs no test; 0, -1 and every
// divisor only the running code knows keep theirs.
TEST_P(DifferentialTest, ConstantDivisors) {
    static const Case kCases[] = {
        {u"function f() { long s = 0; for (int i = -9; i < 10; i += 1) s = s * 7 + i % 7 + i / 3 "
         u"+ i % -2 + i / -5; return s; }",
         true},
        {u"function f() { long m = -9223372036854775807 - 1; return (m / -1) + \",\" + (m % -1) + "
         u"\",\" + (m / 2) + \",\" + (m % 3); }",
         true},
        {u"function f() { int m = -2147483647 - 1; byte b = -128; return (m / -1) + \",\" + "
         u"(m % 7) + \",\" + (b / -1) + \",\" + (b % 5); }",
         true},
        {u"function f()\n{\n  long x = 5;\n  return x % 0;\n}\n", true},
        {u"function f()\n{\n  int x = 5;\n  return x / 0;\n}\n", true},
        {u"function f() { long x = 100; x %= 7; long y = -100; y /= 3; int z = 17; z %= -4; "
         u"return x + \",\" + y + \",\" + z; }",
         true},
        {u"function f()\n{\n  long x = 5;\n  x %= 0;\n  return x;\n}\n", true},
        {u"function f() { double d = 7.5; long x = 9; return (d % 2) + \",\" + (x % 4294967296) + "
         u"\",\" + (x / 4294967296); }",
         true},
    };
    CHECK_CASES(kCases);
}

// Untyped functions that call themselves and read their parameters as
// numbers run a speculated version (Integers in registers) while every
// argument is a plain Integer, the general one otherwise: reals, Strings,
// null, booleans, typed locals of other widths, Integers a typed local
// shares (a parameter returned as it is stays that local's variable), and
// errors raised inside the speculated version at their own columns.
TEST_P(DifferentialTest, UntypedRecursionSpeculates) {
    static const Case kCases[] = {
        {u"function fib(n) { if (n < 2) return n; return fib(n - 1) + fib(n - 2); }\n"
         u"function f() { return fib(15) + \",\" + fib(1) + \",\" + fib(-3); }",
         true},
        {u"function fib(n) { if (n < 2) return n; return fib(n - 1) + fib(n - 2); }\n"
         u"function f() { return fib(6.5) + \",\" + fib(6.0) + \",\" + fib(true) + \",\" + "
         u"fib(false); }",
         true},
        {u"function fib(n) { if (n < 2) return n; return fib(n - 1) + fib(n - 2); }\n"
         u"function f() { int i = 9; byte b = 5; long l = 7; return fib(i) + \",\" + fib(b) + "
         u"\",\" + fib(l); }",
         true},
        {u"function fib(n) { if (n < 2) return n; return fib(n - 1) + fib(n - 2); }\n"
         u"function f() { return fib(\"7\"); }",
         true},
        {u"function fib(n) { if (n < 2) return n; return fib(n - 1) + fib(n - 2); }\n"
         u"function f() { return fib(null); }",
         true},
        // Wrapping products, and a second parameter turning real or
        // String half way.
        {u"function acc(n, a) { if (n == 0) return a; return acc(n - 1, a * 1000003 + n); }\n"
         u"function f() { return acc(40, 1) + \",\" + acc(3, 0.5) + \",\" + acc(2, \"s\"); }",
         true},
        {u"function g(n, m) { if (n <= 0) return m; return g(n - 1, m + n) - 1; }\n"
         u"function f() { var s = \"\"; for (var x = 0; x < 4; x++) s += g(x, x * 2) + \",\" + "
         u"g(x, x / 2.0) + \";\"; return s; }",
         false},
        // The parameter returned as it is: the general form's variable.
        {u"function k(n) { if (n < 1) return n; return k(n - 1); }\n"
         u"function f() { Integer e = 0; var v = k(e); e++; return e + \",\" + v; }",
         true},
        {u"function k(n, m) { if (n < 1) return m; return k(n - 1, m); }\n"
         u"function f() { Integer e = 3; var v = k(2, e); var w = k(0, e); e++; "
         u"return e + \",\" + v + \",\" + w; }",
         true},
        // Errors inside the speculated version.
        {u"function g(n)\n{\n  if (n < missing) return 1;\n  return g(n - 1);\n}\n"
         u"function f() { return g(3); }",
         true},
        {u"function g(n)\n{\n  if (n < 1) return 0;\n  return g(n - 1) * 2 + nothing();\n}\n"
         u"function f() { return g(3); }",
         true},
        // Untyped locals defined with integers, assigned and stepped: held
        // as Integers too; a real or no value leaves the version out.
        {u"function lr(n) { var x = n * 3; if (n < 1) return x; x = lr(n - 1) + x; x++; "
         u"return x; }\n"
         u"function f() { return lr(6) + \",\" + lr(2.5) + \",\" + lr(true) + \",\" + lr(0); }",
         true},
        {u"function g(n) { var s = 1; if (n < 1) return s; s = s + 0.5; return g(n - 1) * s; }\n"
         u"function f() { return g(3); }",
         true},
        {u"function g(n) { var z; if (n < 1) return 0; return g(n - 1) + 1; }\n"
         u"function f() { return g(3); }",
         true},
        // A local returned as it is: the general form's variable.
        {u"function g(n) { var z = n - 0; if (n < 1) return z; return g(n - 1); }\n"
         u"function f() { var q = g(0); var w = g(2); q++; return (q == 1) + \",\" + w; }",
         true},
        {u"function g(n)\n{\n  var t = n + 1;\n  if (n < 1) return t * nothing;\n  return g(n - "
         u"1);\n}\n"
         u"function f() { return g(2); }",
         true},
        // Values of every class from an interpreted caller.
        {u"function w(n) { if (n < 1) return 0; return 1 + w(n - 1) * 1; }\n"
         u"function f() { var a = [3, 4.5, \"2\", null]; var s = \"\"; for (var i = 0; i < 4; i++) "
         u"{ try { s += w(a[i]) + \",\"; } catch (e) { s += \"E,\"; } } return s; }",
         false},
    };
    CHECK_CASES(kCases);
}

// Members of integer classes read as numbers where only their value is
// used and assigned into their Integer in place: the same values, wrapping
// to each member's width, identities, errors and their positions, in
// derived classes and through this.
TEST_P(DifferentialTest, IntegerMembersAssignedInPlace) {
    static const Case kCases[] = {
        {u"class Point { long x = 0; long y = 0; }\n"
         u"function f() { Point o = new Point(); for (int i = 0; i < 50; i += 1) { "
         u"o.x = o.x + i; o.y = o.y + o.x % 3; } return o.x + \",\" + o.y; }",
         true},
        // Each width wraps as its Integer's Assign reduces.
        {u"class P { int a; byte b; char c; short s; long l; }\n"
         u"function f() { P p = new P(); long k = 2147483647; p.a = p.a + k + 2; "
         u"p.b = p.b + 200; p.c = p.c - 1; p.s = p.s * 7 + 40000; "
         u"p.l = p.l + 9223372036854775807; p.l = p.l + 1; p.a = p.a << 31; "
         u"return p.a + \",\" + p.b + \",\" + p.c + \",\" + p.s + \",\" + p.l; }",
         true},
        // A var holding the member's Integer sees the writes, and stays
        // the same object.
        {u"class P { long x = 1; }\n"
         u"function f() { P p = new P(); var v = p.x; var w = p.x; p.x = p.x * 10 + 2; "
         u"p.x = 3 + p.x; return v + \",\" + (v === w) + \",\" + (v === p.x) + \",\" + p; }",
         true},
        // Members of a derived class, a base class's member through a
        // derived instance, and a method's own members by name.
        {u"class A { long n = 4; long add(long k) { n = n + k; n = n * 2 - k; return n; } }\n"
         u"class B extends A { long m = 1; long both() { m = m + n; return m; } }\n"
         u"function f() { A a = new B(); a.n = a.n + 3; B b = new B(); b.add(5); "
         u"b.m = b.m + b.n % 4; for (int i = 0; i < 5; i++) a.add(i % 3); "
         u"return a.n + \",\" + b.n + \",\" + b.m + \",\" + b.both(); }",
         true},
        // Reals, Strings, values read further and a right side that calls:
        // the object forms, as before.
        {u"class P { long x = 5; double d = 0.5; var v = 7; }\n"
         u"function g(P p) { p.x = 100; return 1; }\n"
         u"function f() { P p = new P(); p.x = p.x + 0.75; p.x = p.d * 9; p.d = p.d + p.x; "
         u"p.v = p.v + p.x; long t = (p.x = p.x + 1); p.x = p.x + g(p); "
         u"return p.x + \",\" + p.d + \",\" + p.v + \",\" + t; }",
         true},
        // Errors at their places: a null object, a division by zero on the
        // right, a String assigned, a const member.
        {u"class P { long x; }\n"
         u"function f() { P p = null; long s = 1;\n\n p.x = p.x + s; return 0; }",
         true},
        {u"class P { long x = 3; }\n"
         u"function f() { P p = new P(); long z = 0;\n p.x = p.x + 1;\n p.x = p.x / z; return 0; "
         u"}",
         true},
        {u"class P { long x = 3; }\n"
         u"function f() { P p = new P(); String s = \"a\";\n p.x = p.x + s; return p.x; }",
         true},
        // A right side that starts with the target's member and fails
        // later, an assignment whose value is read, and one in a step.
        {u"class P { long x = 3; }\n"
         u"function f() { P p = new P(); int[] a = new int[2]; int k = 2;\n p.x = p.x + a[k]; "
         u"return p.x; }",
         true},
        {u"class P { long x = 3; long y = 4; }\n"
         u"function f() { P p = new P(); p.x = p.y = p.y + 1; long s = 0; "
         u"for (int i = 0; i < 3; i += 1, p.x = p.x + i) s = s + p.x; "
         u"return p.x + \",\" + p.y + \",\" + s; }",
         true},
        {u"class P { const long x = 3; }\n"
         u"function f() { P p = new P();\n p.x = p.x + 1; return p.x; }",
         false},
        // A derived class that declares the member again with a real (the
        // compiler leaves f to the interpreter).
        {u"class A { long x = 1; }\nclass B extends A { double x = 0.5; }\n"
         u"function f() { A a = new B(); a.x = a.x + 2; long t = a.x * 3; return a.x + \",\" + t; "
         u"}",
         false},
        {u"class A { long x = 1; }\nclass B extends A { double x = 0.5; }\n"
         u"function f() { A a = new B(); long t = a.x + 1; a.x = a.x + 1; return a.x + \",\" + t; "
         u"}",
         false},
    };
    CHECK_CASES(kCases);
}

// Member reads and writes of number members whose object sits in a
// temporary of its own right below the next free one (pushed from there
// with the name and the value above it) or elsewhere (copied first): a
// local read fresh, a local read twice in one expression, an object from
// a call, a chained member, members beside live temporaries, and the
// errors of a null object at their line and column in each form.
TEST_P(DifferentialTest, NumberMembersFromAnyRegister) {
    static const Case kCases[] = {
        {u"class P { long x = 2; long y = 3; }\n"
         u"P g(P p) { return p; }\n"
         u"function f() { P o = new P(); P q = new P(); long s = 0; int[] a = new int[4];\n"
         u"for (int i = 0; i < 4; i += 1) { a[i] = i; o.x = o.x + o.y * a[i]; "
         u"q.y = q.y + o.x % 5; g(o).x = g(q).x - 1; s += o.x + (o.y + q.y) * a[i]; }\n"
         u"o.y = a[1] + (o.x + a[2]) * (q.x + o.y); return s + \",\" + o.x + \",\" + o.y + "
         u"\",\" + q.y; }",
         true},
        // The same members read with more temporaries live.
        {u"class P { long x = 7; double d = 1.5; }\n"
         u"function f() { P o = new P(); long t = 0; for (int i = 0; i < 3; i += 1) "
         u"t = t + (i + (i * (o.x + (i - (o.x * (i + o.x)))))) + (o.x = o.x + i); "
         u"o.d = o.d + o.x; return t + \",\" + o.x + \",\" + o.d; }",
         true},
        // A null object read, written, through a call.
        {u"class P { long x = 2; }\n"
         u"function f() { P o = new P(); P q = null; long s = 1;\n  s = s + o.x * q.x; return s; }",
         true},
        {u"class P { long x = 2; }\n"
         u"function f() { P o = new P(); P q = null; long s = 1;\n  q.x = s + o.x; return s; }",
         true},
        {u"class P { long x = 2; }\n"
         u"P g() { return null; }\n"
         u"function f() { P o = new P(); long s = o.x;\n  s = s * 3 + g().x; return s; }",
         true},
        {u"class P { long x = 2; }\n"
         u"function f() { P o = null; long s = 5;\n for (int i = 0; i < 2; i += 1) "
         u"{ s = s + i;\n    o.x = o.x + s; } return s; }",
         true},
    };
    CHECK_CASES(kCases);
}

// Element reads that native code makes from the registers (no pushes, no
// call): several in one block, after calls that end it, of boxed elements
// (the variant), of reals and integers into reals, and their errors at the
// same line and column inside loops.
TEST_P(DifferentialTest, ElementReadsFromRegisters) {
    static const Case kCases[] = {
        {u"function f() { int[] a = new int[8]; double[] d = new double[8]; "
         u"for (int i = 0; i < 8; i++) { a[i] = i * i; d[i] = i / 4.0; } long s = 0; double x = 0; "
         u"for (int k = 0; k < 3; k++) for (int i = 1; i < 8; i++) { s += a[i]; s = s + a[i - 1]; "
         u"x += d[i]; x = x + a[i]; x += d[i - 1]; } return s + \",\" + x; }",
         true},
        // Boxed elements (a var took them) read through the variant, then
        // a store reaching the boxed object.
        {u"function f() { long[] a = new long[4]; for (int i = 0; i < 4; i++) a[i] = i + 10; "
         u"var v = a[1]; var w = a[3]; long s = 0; for (int k = 0; k < 5; k++) "
         u"for (int i = 0; i < 4; i++) s += a[i]; a[1] = 100; s += a[1]; return s + \",\" + v + "
         u"\",\" + w; }",
         true},
        // A call between two reads of one block, an element not made yet.
        {u"function g(int[] a) { a[0] = a[0] + 1; return 1; }\n"
         u"function f() { int[] a = new int[3]; long s = 0; for (int i = 0; i < 4; i++) { "
         u"s += a[0]; s += g(a); s += a[0]; s += a[2]; } return s; }",
         true},
        // Errors in loops: out of range, negative, null, at line and column.
        {u"function f() { int[] a = new int[4]; long s = 0;\n for (int i = 0; i < 9; i++) {\n"
         u"  s += a[i];\n }\n return s; }",
         true},
        {u"function f() { double[] d = new double[2]; double x = 0; int i = 1;\n"
         u"while (true) {\n x += d[i];\n i -= 1; }\n return x; }",
         true},
        {u"function f() { int[] a = new int[2]; int[] b = null; long s = 0;\n"
         u"for (int i = 0; i < 3; i++) { s += a[i % 2];\n  s = s + b[i]; }\n return s; }",
         true, nullptr, nullptr, true},
        // Integer elements read as reals, reals read as integers.
        {u"function f() { int[] a = new int[2]; a[0] = 7; a[1] = -3; double x = 0.25; "
         u"long s = 0; double[] d = new double[2]; d[0] = 2.75; d[1] = -1.5; "
         u"for (int i = 0; i < 2; i++) { x += a[i]; x = x * a[i]; s += d[i]; s = s - d[i]; } "
         u"return x + \",\" + s; }",
         true},
    };
    CHECK_CASES(kCases);
}

// Element stores that native code makes from the registers: every width,
// reals, boxed elements (the variant, the object a var holds sees the
// store), elements not made yet, and errors at the same line and column.
TEST_P(DifferentialTest, ElementStoresFromRegisters) {
    static const Case kCases[] = {
        {u"function f() { byte[] b = new byte[4]; short[] h = new short[4]; char[] c = new "
         u"char[4]; "
         u"int[] a = new int[4]; long[] l = new long[4]; long s = 0; "
         u"for (int i = 0; i < 4; i++) { long v = 40000 * i - 70000 + i * 9000000000; b[i] = v; "
         u"h[i] = v; c[i] = v; a[i] = v; l[i] = v; } "
         u"for (int i = 0; i < 4; i++) { s = s * 7 + b[i]; s = s * 7 + h[i]; s = s * 7 + c[i]; "
         u"s = s * 7 + a[i]; s = s * 7 + l[i]; } return s; }",
         true},
        {u"function f() { double[] d = new double[3]; float[] g = new float[3]; int n = 0; "
         u"for (int i = 0; i < 3; i++) { double x = i / 3.0; d[i] = x; g[i] = x; d[i] = n; "
         u"n += 2; } return d[0] + \",\" + d[2] + \",\" + g[1] + \",\" + g[2]; }",
         true},
        // A var holds the element object: the stores reach it.
        {u"function f() { int[] a = new int[3]; a[1] = 4; var v = a[1]; "
         u"for (int i = 0; i < 3; i++) a[i] = i * 11; double[] d = new double[2]; d[0] = 1.5; "
         u"var w = d[0]; for (int i = 0; i < 2; i++) d[i] = i + 0.25; "
         u"return v + \",\" + w + \",\" + a + \",\" + d; }",
         true},
        // Out of range, negative and null stores in loops.
        {u"function f() { int[] a = new int[3];\n for (int i = 0; i < 5; i++)\n   a[i] = i;\n "
         u"return a; }",
         true},
        {u"function f() { double[] d = new double[2]; int i = 1;\n"
         u"while (true) {\n d[i] = i * 0.5;\n i -= 1; }\n return d; }",
         true},
        {u"function f() { long[] a = null; long s = 0;\n for (int i = 0; i < 2; i++) {\n  a[i] = "
         u"s; "
         u"}\n return s; }",
         true, nullptr, nullptr, true},
    };
    CHECK_CASES(kCases);
}

// Element reads and stores whose array local is read into its temporary
// before the index (the two, and a stored number, then pushed at once):
// indices from locals, literals, parameters and expressions, an index that
// assigns the array local itself, the element a store just read, reals,
// and the errors of a null array and of indices out of range at their line
// and column.
TEST_P(DifferentialTest, ElementsWithTheirArrayReadFirst) {
    static const Case kCases[] = {
        {u"function g(int[] a, int k) { a[k] = a[k] * 3 + a[0]; return a[k + 1] + a[k]; }\n"
         u"function f() { int[] a = new int[6]; long[] l = new long[6]; double[] d = new "
         u"double[6]; long s = 0;\n"
         u"for (int i = 0; i < 6; i += 1) { a[i] = i * 5 - 7; l[i] = a[i] * 1000000000000; "
         u"d[i] = a[i] / 4.0; }\n"
         u"for (int i = 1; i < 5; i += 1) { a[i] = a[i] + a[i - 1] % 7; l[2] = l[i] + a[3]; "
         u"d[i] = d[i] + a[i + 1]; s += a[i] + l[i] + g(a, i); }\n"
         u"return s + \",\" + a + \",\" + l + \",\" + d; }",
         true},
        // The index assigns the array local: the array read is the one
        // the index left, as the interpreter reads it.
        {u"function f() { int[] a = new int[3]; int[] b = new int[3]; b[1] = 9; long s = 0;\n"
         u"for (int i = 0; i < 3; i += 1) { a[i] = i + 1; s = s * 10 + a[(a = b) == null ? 0 : i]; "
         u"a = new int[3]; a[i % 3] = s % 7; }\n return s + \",\" + a + \",\" + b; }",
         true},
        {u"function f() { int[] a = new int[4]; long s = 0;\n"
         u"for (int i = 0; i < 6; i += 1) {\n  s += i;\n    a[i] = s; }\n return s; }",
         true},
        {u"function f() { int[] a = new int[4]; long s = 0;\n"
         u"for (int i = 3; i > -3; i -= 1) {\n  s = s +\n    a[i]; }\n return s; }",
         true},
        {u"function f() { long[] a = null; long s = 2;\n  s = s * a[1]; return s; }", true},
        {u"function f() { double[] a = new double[2]; int k = 2;\n  a[k] = a[k - 1] + 0.5; "
         u"return a; }",
         true},
    };
    CHECK_CASES(kCases);
}

// Object elements read through the element natives with the array and the
// index not kept across the call when nothing needs them after it: String
// and class elements beside live temporaries, arrays from calls and
// members, object indices, elements whose class makes them with script
// code, and the errors of a null array and of indices out of range.
TEST_P(DifferentialTest, ObjectElementsReadWithoutSavingTheirArray) {
    static const Case kCases[] = {
        {u"class C { int n = 3; C() { n = n * 2; } }\n"
         u"String[] h() { String[] v = new String[2]; v[0] = \"x\"; v[1] = \"yz\"; return v; }\n"
         u"function f() { String[] w = new String[4]; w[0] = \"ab\"; w[1] = \"cd\"; "
         u"w[2] = \"ef\"; w[3] = \"\"; C[] c = new C[3]; int n = 0; String s = \"\";\n"
         u"for (int i = 0; i < 6; i += 1) { w[3] = w[i % 3] + w[(i + 1) % 3]; String t = w[3]; "
         u"s = s + t + h()[i % 2] + w[(int)(i / 2.0)]; n += c[i % 3].n + t.length(); }\n"
         u"return n + \",\" + s + \",\" + w[3]; }",
         true},
        {u"function f() { String[] w = new String[2]; w[0] = \"a\"; String s = \"\";\n"
         u"for (int i = 0; i < 4; i += 1) {\n  s = s +\n   w[i]; }\n return s; }",
         true},
        {u"function f() { String[] w = null; String s = \"q\";\n  s = s + w[0]; return s; }", true},
        // A class whose constructor runs a loop of its own, an element of
        // its array not made yet (null) read while the caller's loop
        // variables and temporaries wait in registers: the error at its
        // place.
        {u"class C { long n = 1; C() { long t = 0; for (int j = 0; j < 5; j += 1) { long u = j * "
         u"7; "
         u"t = t + u % 4; n = n + t; } } }\n"
         u"function f() { C[] c = new C[8]; long s = 3; long k = 2;\n"
         u"for (int i = 0; i < 8; i += 1) { k = k * 3 % 11; s = s + (k * 5 + (i + 1) * "
         u"(c[i].n + k * (s % 13))); }\n return s + \",\" + k + \",\" + c[7].n; }",
         true, nullptr, u"C"},
    };
    CHECK_CASES(kCases);
}

// Strings built in loops whose variables and temporaries wait in registers
// across the sums, moves and casts of String building (natives that put
// those registers back themselves): objects and numbers joined, a String
// element joined in place, and an error in such a loop at its line and
// column.
TEST_P(DifferentialTest, StringBuildingKeepsLoopRegisters) {
    static const Case kCases[] = {
        {u"class Q { long n = 0; String toString() { long t = 0; "
         u"for (int j = 0; j < 4; j += 1) { long u = j * 3; t = t + u % 5; } n += 1; "
         u"return \"q\" + t + n; } }\n"
         u"function f() { Q q = new Q(); String[] w = new String[4]; w[0] = \"ab\"; "
         u"w[1] = \"c\"; w[2] = \"de\"; w[3] = \"\"; long k = 5; int n = 0; String s = \"\";\n"
         u"for (int i = 0; i < 12; i += 1) { k = k * 7 % 13; w[3] = w[i % 3] + q; "
         u"String t = w[3]; s = s + t + k; n += t.length() + (int)(k % 4) * s.length() % 9; "
         u"if (s.length() > 60) s = \"\"; }\n"
         u"return n + \",\" + k + \",\" + s + \",\" + w[3]; }",
         true},
        {u"function f() { String[] w = new String[3]; w[0] = \"a\"; w[1] = \"bc\"; "
         u"String s = \"\"; long k = 3;\n"
         u"for (int i = 0; i < 5; i += 1) {\n  k = k + i;\n   s = s + w[i] + k;\n"
         u"   w[i % 3] = w[(i + 1) % 3] + s.length(); }\n return s + k; }",
         true},
    };
    CHECK_CASES(kCases);
}

// An endless loop of element reads stops when another thread raises an
// interrupt request on the context running it: the call ends with the
// machine's error, in VM code and in native code.
TEST_P(DifferentialTest, ElementReadLoopStopsOnAnInterruptFromAnotherThread) {
    Restart();
    CompileFunctions(true);
    ASSERT_EQ(Run(u"function f() { int[] a = new int[16]; for (int i = 0; i < 16; i++) a[i] = i;\n"
                  u"  long s = 0; int i = 0;\n"
                  u"  while (true) { s += a[i]; s = s - a[15 - i]; i = (i + 1) % 16; }\n"
                  u"  return s; }"),
              "");
    EXPECT_EQ(IsNative(Prototype(u"f")), Native());
    const std::string strError = RunInterrupted(u"f();");
    EXPECT_NE(strError, "");
    m_pContext->ClearException();
    m_pVM->SetCompileFunctions(false);
}

// == and != with null and between objects, for each kind of operand the
// comparison answers in place (a script class's instance, a structure with
// and without a buffer, a typed pointer, null on either side) and for those
// it leaves to the operator (a String, a number, an undefined variable); a
// structure returned by a call and compared, cast to its own class or kept;
// a returned instance with a finalizer, released after the comparison.
TEST_P(DifferentialTest, NullComparisonsAndReturnedStructures) {
    static const Case kCases[] = {
        {u"class A { int k = 1; }\n"
         u"function f() { A a = new A(); A n = null; A b = new A(); String s = \"\";\n"
         u"  for (int i = 0; i < 3; i += 1) { s += (a != null) + \",\" + (a == null) + \",\" +\n"
         u"    (null != a) + \",\" + (null == a) + \",\" + (n == null) + \",\" + (null == n) +\n"
         u"    \",\" + (a == b) + \",\" + (a == a) + \",\" + (a != b) + \";\"; }\n"
         u"  return s; }\n",
         true},
        {u"struct S { int x; int y; }\n"
         u"function f() { S v = new S(); S w; Int32Pointer p = new Int32Pointer(2); String s = "
         u"\"\";\n"
         u"  for (int i = 0; i < 3; i += 1) { s += (v != null) + \",\" + (w == null) + \",\" +\n"
         u"    (p != null) + \",\" + (null == v) + \",\" + (v == v) + \",\" + (p == p) + \";\"; }\n"
         u"  return s; }\n",
         true},
        {u"function f() { String t = \"a\"; var u; Object o = 3; String s = \"\";\n"
         u"  for (int i = 0; i < 2; i += 1) { s += (t != null) + \",\" + (u == null) + \",\" +\n"
         u"    (o != null) + \",\" + (t == \"a\") + \";\"; }\n"
         u"  return s; }\n",
         true},
        {u"struct S { int x; int y; }\n"
         u"class M { S make(int k) { S s = new S(); s.x = k; s.y = k * 2; return s; }\n"
         u"  S none() { S s; return s; } }\n"
         u"function f() { M m = new M(); int n = 0; String s = \"\";\n"
         u"  for (int i = 0; i < 4; i += 1) { if (m.make(i) != null) { n += 1; }\n"
         u"    S t = m.make(i); n += t.x + t.y; s += (m.none() == null) + \",\"; }\n"
         u"  return s + n; }\n",
         true},
        {u"var log = \"\";\n"
         u"class F { int v; F(int k) { v = k; } void finalize() { log += \"f\" + v + \";\"; } }\n"
         u"class M { F make(int k) { return new F(k); } }\n"
         u"function f() { M m = new M(); log = \"\";\n"
         u"  for (int i = 0; i < 3; i += 1) { if (m.make(i) != null) { log += \"n\"; } }\n"
         u"  return log; }\n",
         true},
        // Structures and typed pointers given by calls in turn, compared with
        // null: the answer of each kind after the other kind was compared.
        {u"struct S { int x; int y; }\n"
         u"class M { S rec(int k) { S s = new S(); s.x = k; return s; } S none() { S s; return s; "
         u"}\n"
         u"  Int32Pointer ptr(int k) { Int32Pointer p = new Int32Pointer(k); return p; } }\n"
         u"function f() { M m = new M(); String s = \"\";\n"
         u"  for (int i = 0; i < 3; i += 1) { s += (m.ptr(i) != null) + \",\" +\n"
         u"    (m.rec(i) != null) + \",\" + (m.none() != null) + \",\" + (m.ptr(i) == null) +\n"
         u"    \",\" + (m.rec(i) == null) + \";\"; }\n"
         u"  return s; }\n",
         true},
        // Typed pointers and instances given by calls, compared with null on
        // the right: a pointer without a buffer equals null, one over an
        // empty buffer does not; an instance never does.
        {u"class M { Int32Pointer make(int k) { Int32Pointer p = new Int32Pointer(k); return p; }\n"
         u"  Int32Pointer none() { Int32Pointer p; return p; } }\n"
         u"function f() { M m = new M(); String s = \"\";\n"
         u"  for (int i = 0; i < 3; i += 1) { s += (m.make(i) != null) + \",\" +\n"
         u"    (m.make(i) == null) + \",\" + (m.none() != null) + \",\" + (m.none() == null) +\n"
         u"    \";\"; }\n"
         u"  return s; }\n",
         true},
        {u"class A { int k = 1; }\n"
         u"class M { A make(int k) { if (k == 1) return null; return new A(); } }\n"
         u"function f() { M m = new M(); String s = \"\";\n"
         u"  for (int i = 0; i < 3; i += 1) { s += (m.make(i) != null) + \",\" +\n"
         u"    (m.make(i) == null) + \";\"; }\n"
         u"  return s; }\n",
         true},
    };
    CHECK_CASES(kCases);
}

// Values of narrow integer locals (byte, short, char, int) boxed as
// arguments, each to an untyped, int, long and double parameter of a script
// method, to native methods (String's) and to a method with overloads; the
// arithmetic the callee does with them keeps the width it was given.
TEST_P(DifferentialTest, NarrowArgumentsBoxed) {
    static const Case kCases[] = {
        {u"class M { var any(v) { return v * 100000 + \":\" + (v - 3); }\n"
         u"  long asInt(int v) { return v * 1000000; } long asLong(long v) { return v << 40; }\n"
         u"  double asDouble(double v) { return v / 4; }\n"
         u"  String pick(int v) { return \"i\" + v; } String pick(String v) { return \"s\" + v; } "
         u"}\n"
         u"function f() { M m = new M(); byte b = -2; short h = 300; char c = 'A'; int i = 70000;\n"
         u"  String s = \"\";\n"
         u"  for (int k = 0; k < 3; k += 1) {\n"
         u"    s += m.any(b) + \",\" + m.any(h) + \",\" + m.any(i) + \";\";\n"
         u"    s += m.asInt(b) + \",\" + m.asInt(h) + \",\" + m.asInt(i) + \";\";\n"
         u"    s += m.asLong(b) + \",\" + m.asLong(h) + \",\" + m.asLong(i) + \";\";\n"
         u"    s += m.asDouble(b) + \",\" + m.asDouble(h) + \",\" + m.asDouble(i) + \";\";\n"
         u"    s += m.pick(b) + m.pick(h) + m.pick(i) + \";\"; b += 1; h += 1; i += 1; }\n"
         u"  return s; }\n",
         true},
        {u"function f() { String t = \"abcdefgh\"; byte b = 1; short h = 3; int i = 5;\n"
         u"  String s = \"\";\n"
         u"  for (int k = 0; k < 2; k += 1) { s += t.substring(b, h) + t.charAt(i) +\n"
         u"    t.substring(h) + t.indexOf(\"f\", b) + \";\"; b += 1; }\n"
         u"  return s; }\n",
         true},
        // A native method given a narrow value it cannot take: the same error.
        {u"function f() { String t = \"abc\"; short h = 9;\n  return t.substring(h, 1); }\n", true},
        // A null this with number arguments: the interpreter's error.
        {u"function f() { String t = null; int i = 1;\n  return t.substring(i, 2); }\n", true},
        // The native method of a bound class and a script override of it
        // at the same call site, with an int, a short and a long argument.
        {u"class H extends HashMap { String keyAt(int i) { return \"h\" + i * 1000000; } }\n"
         u"function keys(HashMap m) { String s = \"\"; short k = 1; long l = 0;\n"
         u"  for (int i = 0; i < 2; i += 1) { s += m.keyAt(i) + m.keyAt(k) + m.keyAt(l) + \";\"; "
         u"}\n"
         u"  return s; }\n"
         u"function f() { HashMap a = new HashMap(); a.p = 1; a.q = 2; H b = new H(); b.r = 3;\n"
         u"  return keys(a) + \"|\" + keys(b); }\n",
         false},
    };
    CHECK_CASES(kCases);
}

// Methods whose 64-bit integer parameters take the caller's numbers at the
// callee's raw entry when the runtime answers the code compiled against:
// values across the whole range, several parameters, a site that also
// meets an override (boxed), narrower or other arguments (boxed), an
// exception thrown or an error raised in the callee, caught or not, and a
// recursion without end between two classes.
TEST_P(DifferentialTest, MethodsTakeNumbersAtTheirRawEntry) {
    static const Case kCases[] = {
        {u"class T { long a(long x, long y) { return x * 3 - y; } }\n"
         u"function f() { T t = new T(); long s = 0;\n"
         u"  for (long i = -5; i < 5; i += 1) s = s * 7 + t.a(i * 3000000000, -i);\n"
         u"  return s + t.a(9223372036854775807, 1) + \",\" + t.a(-9223372036854775807 - 1, 0); "
         u"}\n",
         true},
        {u"class B { long v(long k) { return k + 1; } }\n"
         u"class D extends B { long v(long k) { return k * 2; } }\n"
         u"function f() { B b = new B(); B d = new D(); long s = 0;\n"
         u"  for (long i = 0; i < 12; i += 1) { B x = i % 3 == 0 ? d : b; s = s * 5 + x.v(i); }\n"
         u"  return s; }\n",
         true},
        {u"class T { long l(long x) { return x; } long i(int x) { return x; } }\n"
         u"function f() { T t = new T(); byte b = 200; char c = 66; int n = -3; long w = "
         u"5000000000;\n"
         u"  return t.l(b) + \",\" + t.l(c) + \",\" + t.l(n) + \",\" + t.i(w) + \",\" + t.l(w + w) "
         u"+ "
         u"\",\" + t.i(n * 2); }\n",
         true},
        {u"class T { long l(long x) { return x; } }\n"
         u"function f() { T t = new T(); return t.l(true); }\n",
         true},
        // Narrow values for parameters of their own kind or 64-bit ones,
        // at a site that also meets an override (boxed with their class).
        {u"class B { int v(int k) { return k * 3; } short s(short k) { return k - 1; }\n"
         u"  byte b(byte k) { return k; } long w(long k) { return k; } }\n"
         u"class D extends B { int v(int k) { return k + 1000000; } byte b(byte k) { return k + 1; "
         u"} }\n"
         u"function f() { B p = new B(); B q = new D(); String s = \"\"; int n = 2147483000; "
         u"short h = -32768; byte c = 255;\n"
         u"  for (int i = 0; i < 4; i += 1) { B x = i % 2 == 0 ? p : q;\n"
         u"    s = s + x.v(n) + \",\" + x.s(h) + \",\" + x.b(c) + \",\" + x.w(h) + \",\" + "
         u"x.w(c) + \",\" + x.v(i) + \";\";\n"
         u"    n += 300; h += 7; c -= 100; }\n  return s; }\n",
         true},
        {u"class C {\n  long d(long k) {\n    return 100 / (k - 3);\n  }\n}\n"
         u"function f() { C c = new C(); long s = 0;\n"
         u"  for (long i = 0; i < 6; i += 1) s += c.d(i);\n  return s; }\n",
         true},
        {u"class C { long t(long k) { if (k % 4 == 1) throw \"t\" + k; return k; } }\n"
         u"function f() { C c = new C(); String s = \"\";\n"
         u"  for (long i = 0; i < 7; i += 1) { try { s += c.t(i * 5) + \";\"; } catch (e) { s += e "
         u"+ \"!\"; } }\n  return s; }\n",
         false},
        {u"class A { B b = null; long r(long k) { return b.s(k + 1); } }\n"
         u"class B { A a = null; long s(long k) { return a.r(k + 1) + 1; } }\n"
         u"function f() { A a = new A(); B b = new B(); a.b = b; b.a = a; return b.s(0); }\n",
         false, nullptr, nullptr, true},
    };
    CHECK_CASES(kCases);
}

// Methods of an integer return class called at their raw entry give the
// caller the number itself: a member returned (the member's Integer, of
// the built-in class or of another), a computed value, narrow return
// classes given values they do not keep, members holding a real, a String
// or null (the caller's cast decides, errors at the call), the value kept
// as an object and changed afterwards, a site that also meets an override,
// and errors and exceptions raised in the callee.
TEST_P(DifferentialTest, MethodsGiveNumbersFromTheirRawEntry) {
    static const Case kCases[] = {
        {u"class C { long n = 0; long add(long k) { n = n + k; return n; } }\n"
         u"function f() { C c = new C(); long s = 0;\n"
         u"  for (int i = 0; i < 20; i += 1) s = s * 3 + c.add(i % 5);\n"
         u"  return s + \",\" + c.n + \",\" + c.add(9223372036854775800); }\n",
         true},
        {u"class C { long n = 5; long get(long k) { return n; } long put(long k) { n = k; return "
         u"n; } }\n"
         u"function f() { C c = new C(); var x = c.get(1); x += 1; var y = c.get(2); y++;\n"
         u"  long z = c.put(7); z += 1; var w = c.put(8);\n"
         u"  return c.n + \",\" + x + \",\" + y + \",\" + z + \",\" + w + \",\" + (c.get(0) == "
         u"c.n); "
         u"}\n",
         true},
        {u"class C { var v = 1; int i(long k) { v = k; return v; } short h(long k) { v = k; return "
         u"v; }\n"
         u"  byte b(long k) { v = k; return v; } long l(long k) { v = k; return v; } }\n"
         u"function g(C c, long x) { return c.i(x) + \"/\" + c.h(x) + \"/\" + c.b(x) + \"/\" + "
         u"c.l(x) + \";\"; }\n"
         u"function f() { C c = new C();\n"
         u"  return g(c, 0) + g(c, 127) + g(c, 128) + g(c, 255) + g(c, 256) + g(c, -129) + "
         u"g(c, 32767) + g(c, 32768) + g(c, 2147483647) + g(c, 2147483648) + g(c, -2147483649) + "
         u"g(c, 9223372036854775807); }\n",
         true},
        {u"class C { var v = 2.75; long g(long k) { return v; } }\n"
         u"function f() { C c = new C(); long s = c.g(1); c.v = 3; s = s * 10 + c.g(2); c.v = "
         u"\"7\";\n"
         u"  return s + \",\" + c.g(3); }\n",
         false},
        {u"class C { var v = 1; long g(long k) {\n    return v;\n  } }\n"
         u"function f() { C c = new C(); long s = c.g(1);\n  c.v = null;\n"
         u"  s += c.g(2);\n  return s; }\n",
         false},
        {u"class C { var v = 1; long g(long k) {\n    return v;\n  } }\n"
         u"function f() { C c = new C(); long s = c.g(1);\n  c.v = \"x\";\n"
         u"  s += c.g(2);\n  return s; }\n",
         false},
        {u"class B { long n = 1; long v(long k) { n = n + k; return n; } }\n"
         u"class D extends B { long v(long k) { n = n * 2 + k; return n; } }\n"
         u"function f() { B b = new B(); B d = new D(); long s = 0;\n"
         u"  for (long i = 0; i < 12; i += 1) { B x = i % 3 == 0 ? d : b; s = s * 5 + x.v(i); }\n"
         u"  return s + \",\" + b.n + \",\" + d.n; }\n",
         true},
        {u"class C { long n = 0;\n  long d(long k) {\n    n = 100 / (k - 3);\n    return n;\n  "
         u"}\n}\n"
         u"function f() { C c = new C(); long s = 0;\n"
         u"  for (long i = 0; i < 6; i += 1) s += c.d(i);\n  return s; }\n",
         true},
        // A parameter named as the member, members of narrow classes given
        // values they do not keep, and a member read through this.
        {u"class C { long n = 3; int m = 4; byte b = 5;\n"
         u"  long p(long n) { return n; } int q(long k) { m = k; return m; }\n"
         u"  byte r(long k) { b = k; return b; } short s(long k) { n = k; return n; }\n"
         u"  long t(long k) { return this.n; } }\n"
         u"function f() { C c = new C(); String s = \"\";\n"
         u"  for (long i = 0; i < 4; i += 1) { long x = i * 1431655765 * 7;\n"
         u"    s = s + c.p(x) + \",\" + c.q(x) + \",\" + c.r(x) + \",\" + c.s(x) + \",\" + c.t(x) "
         u"+ "
         u"\";\"; }\n"
         u"  return s + c.n + \",\" + c.m + \",\" + c.b; }\n",
         true},
        {u"class C { long n = 0; long t(long k) { n = k; if (k % 4 == 1) throw \"t\" + k; return "
         u"n; } }\n"
         u"function f() { C c = new C(); String s = \"\";\n"
         u"  for (long i = 0; i < 7; i += 1) { try { s += c.t(i * 5) + \";\"; } catch (e) { s += e "
         u"+ \"!\"; } }\n  return s; }\n",
         false},
    };
    CHECK_CASES(kCases);
}

// Calls going back and forth between the compiled functions of three and
// more modules, so that each transfer binds code kept for one of the two
// last modules or binds it anew: results, the errors raised in a callee
// after many calls and the exhaustion of the stack through two functions,
// with their line and column, and a method whose class changes on the way.
TEST_P(DifferentialTest, CallsBetweenManyCompiledModules) {
    static const Case kCases[] = {
        {u"class C { long n = 0; long add(long k) { n = n + k; return n; } }\n"
         u"function f() { C c = new C();\n"
         u"  for (int i = 0; i < 300; i += 1) c.add(i % 5);\n  return c.n; }\n",
         true},
        {u"function g(long x) { return x * 2; }\nfunction h(long x) { return g(x) + 1; }\n"
         u"function k(long x) { return h(x) - g(x); }\n"
         u"function f() { long s = 0;\n"
         u"  for (long i = 0; i < 200; i += 1) { s = (s + g(i) + h(i) + k(i)) % 100003; }\n"
         u"  return s; }\n",
         true},
        {u"class A { long v(long k) { return k + 1; } }\n"
         u"class B { long w(long k) { return k * 3; } }\n"
         u"class C { long x(long k) { return k - 2; } }\n"
         u"function f() { A a = new A(); B b = new B(); C c = new C(); long s = 0;\n"
         u"  for (long i = 0; i < 100; i += 1) {\n"
         u"    s += a.v(i); s += b.w(i); s += c.x(i); s += a.v(b.w(c.x(i))); }\n"
         u"  return s; }\n",
         true},
        // an error in a callee after many calls, at its line and column
        {u"function g(long x) { return x + 1; }\n"
         u"function h(long x) {\n  if (x == 77)\n    return 10 / (x - 77);\n  return g(x);\n}\n"
         u"function f() { long s = 0;\n"
         u"  for (long i = 0; i < 100; i += 1) {\n    s += h(i) + g(i); }\n  return s; }\n",
         true},
        {u"class C { long n = 0; long add(long k) {\n    n = n + 100 / (k - 3);\n    return n; } "
         u"}\n"
         u"function g(long x) { return x % 7; }\n"
         u"function f() { C c = new C(); long s = 0;\n"
         u"  for (long i = 0; i < 50; i += 1) { s += c.add(g(i)); }\n  return s; }\n",
         true},
        // the stack runs out in a function entered from another module
        // (one recursive call site: where two functions call each other,
        // which of them meets the limit varies from run to run)
        {u"function g(long n) {\n  return g(n + 1) + 1;\n}\n"
         u"function h(long n) { return g(n) + 1; }\n"
         u"function f() { return h(0); }\n",
         true},
        // the object's class changes between calls of one site
        {u"class B { long v(long k) { return k * 2; } }\n"
         u"class D extends B { long v(long k) { return super.v(k) + 1; } }\n"
         u"class E extends B { long v(long k) { return k - 1; } }\n"
         u"function f() { B[] o = new B[3]; o[0] = new B(); o[1] = new D(); o[2] = new E();\n"
         u"  long s = 0;\n"
         u"  for (long i = 0; i < 90; i += 1) { s = (s * 3 + o[i % 3].v(i)) % 1000003; }\n"
         u"  return s; }\n",
         true},
    };
    CHECK_CASES(kCases);
}

// Calls and returns between modules whose targets change from one transfer
// to the next: several call sites of one caller (each return lands at
// another point of it), more callee modules than the context keeps
// bindings for, an instance of a subclass taking over a site halfway, and
// errors raised in a callee entered many times before, at their line and
// column.
TEST_P(DifferentialTest, FarTransfersToChangingPointsOfTheirTargets) {
    static const Case kCases[] = {
        {u"class C { long n = 0; long add(long k) { n = n + k; return n; }\n"
         u"  long sub(long k) { n = n - k; return n; } }\n"
         u"function f() { C c = new C(); long s = 0;\n"
         u"  for (long i = 0; i < 200; i += 1) {\n"
         u"    s += c.add(i % 7);\n    if (i % 3 == 0) s -= c.sub(2);\n"
         u"    s = (s + c.add(1) * 2) % 1000003; }\n"
         u"  return s * 1000 + c.n; }\n",
         true},
        {u"function g(long x) { return x + 1; }\nfunction h(long x) { return x * 2; }\n"
         u"function k(long x) { return x - 3; }\nfunction m(long x) { return x % 11; }\n"
         u"function f() { long s = 0;\n"
         u"  for (long i = 0; i < 150; i += 1) {\n"
         u"    s = (s + g(i) + h(m(i)) + k(g(i)) + m(h(i))) % 1000003; }\n"
         u"  return s; }\n",
         true},
        {u"class B { long v(long k) { return k + 1; } }\n"
         u"class D extends B { long v(long k) { return super.v(k) * 3; } }\n"
         u"function f() { B x = new B(); B y = new D(); long s = 0;\n"
         u"  for (long i = 0; i < 120; i += 1) {\n"
         u"    B o = i < 60 ? x : y;\n    s = (s * 7 + o.v(i)) % 1000003; }\n"
         u"  return s; }\n",
         true},
        // the error after 100 calls of the callee
        {u"class C { long n = 0; long add(long k) {\n    n = n + 1000 / (k - 100);\n"
         u"    return n; } }\n"
         u"function f() { C c = new C(); long s = 0;\n"
         u"  for (long i = 0; i < 150; i += 1) {\n    s += c.add(i); }\n  return s; }\n",
         true},
        {u"function g(long x) {\n  if (x == 90)\n    return 5 % (x - 90);\n  return x;\n}\n"
         u"function f() { long s = 0;\n"
         u"  for (long i = 0; i < 150; i += 1) {\n    s += g(i);\n    s -= g(i + 1); }\n"
         u"  return s; }\n",
         true},
    };
    CHECK_CASES(kCases);
}

// Member reads and writes of one object in a row (each after the first
// may take the record the one before found): the same member read,
// written and returned; two objects of one class and two members taking
// turns; a member whose value stops being a plain integer halfway, through
// a write of the method itself or through a call between two accesses;
// the object register holding another object at the next access; and an
// error at the write's width, at its line and column.
TEST_P(DifferentialTest, MemberAccessesInARowOfOneObject) {
    static const Case kCases[] = {
        {u"class C { long n = 0; long add(long k) { n = n + k; return n; } }\n"
         u"function f() { C c = new C(); long s = 0;\n"
         u"  for (long i = 0; i < 300; i += 1) s = (s + c.add(i % 5)) % 1000003;\n"
         u"  return s * 1000 + c.n; }\n",
         true},
        {u"class C { long a = 1; long b = 2;\n"
         u"  long mix(C o, long k) { a = a + o.b; b = b + k; o.a = o.a + a; return a + b + o.a; "
         u"} }\n"
         u"function f() { C x = new C(); C y = new C(); long s = 0;\n"
         u"  for (long i = 0; i < 200; i += 1) {\n"
         u"    s = (s + x.mix(i % 2 == 0 ? y : x, i)) % 1000003; }\n"
         u"  return s * 1000 + x.a % 1000; }\n",
         true},
        // two members taking turns, the second read again after a write of
        // the first
        {u"class P { long x = 0; long y = 0; }\n"
         u"function f() { P o = new P(); P q = new P();\n"
         u"  for (int i = 0; i < 300; i += 1) { o.x = o.x + i; o.y = o.y + o.x % 3;\n"
         u"    q.y = q.y + o.y; q.x = o.y - q.y + q.x; }\n"
         u"  return o.x + o.y * 7 + q.x * 11 + q.y; }\n",
         true},
        // the value becomes a real after some rounds (the write's own way)
        {u"class C { var n = 0; long step(long k) { n = n + k; if (k == 50) n = n + 0.5; "
         u"return n * 2; } }\n"
         u"function f() { C c = new C(); var s = 0;\n"
         u"  for (long i = 0; i < 100; i += 1) s = s + c.step(i);\n"
         u"  return s; }\n",
         true},
        // a call between two accesses changes what the first found
        {u"class C { var n = 0; void spoil(long k) { if (k > 40) n = \"s\" + k; }\n"
         u"  var step(long k) { var a = n; spoil(k); var b = n; n = k; return \"\" + a + b + n; "
         u"} }\n"
         u"function f() { C c = new C(); var s = \"\";\n"
         u"  for (long i = 38; i < 46; i += 1) s = s + c.step(i) + \",\";\n"
         u"  return s; }\n",
         true},
        {u"class C { long n = 0; C other = null;\n"
         u"  long step(long k) { C o = this; long a = o.n; if (k % 3 == 0 && other != null) o = "
         u"other; o.n = a + k; return o.n; } }\n"
         u"function f() { C x = new C(); C y = new C(); x.other = y; long s = 0;\n"
         u"  for (long i = 0; i < 90; i += 1) s = (s * 3 + x.step(i)) % 1000003;\n"
         u"  return s * 100 + y.n; }\n",
         true},
        // the write outside the member's width
        {u"class C { byte n = 0;\n  long add(long k) {\n    long m = n;\n"
         u"    n = m + k;\n    return n; } }\n"
         u"function f() { C c = new C(); long s = 0;\n"
         u"  for (long i = 0; i < 40; i += 1) s += c.add(i);\n  return s; }\n",
         true},
        {u"class C { int n = 2147483600;\n  long add(long k) {\n    n = n + k;\n"
         u"    return n; } }\n"
         u"function f() { C c = new C(); long s = 0;\n"
         u"  for (long i = 0; i < 40; i += 1) s += c.add(i);\n  return s; }\n",
         true},
    };
    CHECK_CASES(kCases);
}

// One raw method call site given each answer of its question in turn: the
// code compiled against (its raw entry), another compiled method (an
// override, boxed), no code (a synchronized override, which the runtime
// calls), and a null object; results discarded, used and returned, errors
// raised in each callee and at the site with their line and column.
TEST_P(DifferentialTest, RawMethodSitesTakeEveryAnswer) {
    static const Case kCases[] = {
        {u"class B { long n = 0; long v(long k) { n = n + k; return n; } }\n"
         u"class D extends B { long v(long k) { n = n * 2 + k; return n; } }\n"
         u"class S extends B { synchronized long v(long k) { n = n - k; return n; } }\n"
         u"function f() { B[] o = new B[3]; o[0] = new B(); o[1] = new D(); o[2] = new S();\n"
         u"  long s = 0;\n"
         u"  for (long i = 0; i < 12; i += 1) { B x = o[i % 3]; x.v(i); s = s * 3 + x.v(1) % 97; "
         u"}\n"
         u"  return s + \",\" + o[0].n + \",\" + o[1].n + \",\" + o[2].n; }\n",
         true},
        {u"class B { long v(long k) {\n    return 10 / (k - 4);\n  } }\n"
         u"class D extends B { long v(long k) { return k; } }\n"
         u"function f() { B b = new B(); B d = new D(); long s = 0;\n"
         u"  for (long i = 0; i < 8; i += 1) { s += d.v(i);\n    s += b.v(i); }\n"
         u"  return s; }\n",
         true},
        {u"class B { long v(long k) { return k; } }\n"
         u"class S extends B { synchronized long v(long k) {\n    return 10 / (k - 5);\n  } }\n"
         u"function f() { B b = new B(); B t = new S(); long s = 0;\n"
         u"  for (long i = 0; i < 8; i += 1) { s += b.v(i);\n    s += t.v(i); }\n"
         u"  return s; }\n",
         true},
        {u"class B { long v(long k) { return k * 2; } }\n"
         u"class D extends B { long v(long k) { return k + 1; } }\n"
         u"function f() { B[] o = new B[3]; o[0] = new B(); o[1] = new D();\n"
         u"  long s = 0;\n"
         u"  for (long i = 0; i < 6; i += 1) {\n    s = s * 2 + o[i % 3].v(i); }\n"
         u"  return s; }\n",
         true},
        {u"class B { long v(long k) { return k * 2; } }\n"
         u"class D extends B { long v(long k) { return k + 1; } }\n"
         u"function f() { B[] o = new B[3]; o[0] = new B(); o[1] = new D();\n"
         u"  long s = 0;\n"
         u"  for (long i = 0; i < 6; i += 1) {\n    o[i % 3].v(i); s += i; }\n"
         u"  return s; }\n",
         true},
        // The base class's method called directly (super), at its raw entry.
        {u"class B { long n = 1; long v(long k) {\n    n = n * 3 + 10 / (k - 6);\n    return n; } "
         u"}\n"
         u"class D extends B { long v(long k) { return super.v(k) + super.v(k + 1) % 7; } }\n"
         u"function f() { D d = new D(); long s = 0;\n"
         u"  for (long i = 0; i < 8; i += 1) s = s * 3 + d.v(i) % 101;\n"
         u"  return s; }\n",
         true},
    };
    CHECK_CASES(kCases);
}

// Members of this read and written in a method run without this (called
// through a null object of its class): the first member met on the way
// raises the interpreter's error, with its line and column, whether it is
// the first of a statement, follows a branch that did not test this, lies
// in a loop or is the keyword this itself; with an object, the values.
TEST_P(DifferentialTest, MembersOfAMissingThisRaiseWhereTheyAreMet) {
    static const Case kCases[] = {
        {u"class C { long n = 4; long m = 6;\n"
         u"  long v(long k) {\n    long a = k;\n    n = n + k * m;\n    return n + m;\n  }\n"
         u"  long w(long k) {\n    if (k > 0) {\n      n = k;\n    }\n    m = m + 1;\n    return m "
         u"* n;\n  }\n"
         u"  long x(long k) {\n    long s = 0;\n    for (long i = 0; i < k; i += 1) {\n"
         u"      if (i == 2) s = s + m;\n      s = s + i;\n    }\n    return s + n;\n  }\n"
         u"  long y(long k) {\n    var t = null;\n    if (k > 1) t = n;\n    t = this;\n    return "
         u"k;\n  }\n"
         u"}\n"
         u"function f() {\n  C c = new C(); return c.v(3) + \",\" + c.w(0) + \",\" + c.w(5) + "
         u"\",\" + c.x(4) + \",\" + c.y(2);\n}\n",
         true},
        {u"class C { long n = 4; long m = 6;\n"
         u"  long v(long k) {\n    long a = k;\n    n = n + k * m;\n    return n + m;\n  }\n"
         u"  long w(long k) {\n    if (k > 0) {\n      n = k;\n    }\n    m = m + 1;\n    return m "
         u"* n;\n  }\n"
         u"  long x(long k) {\n    long s = 0;\n    for (long i = 0; i < k; i += 1) {\n"
         u"      if (i == 2) s = s + m;\n      s = s + i;\n    }\n    return s + n;\n  }\n"
         u"  long y(long k) {\n    var t = null;\n    if (k > 1) t = n;\n    t = this;\n    return "
         u"k;\n  }\n"
         u"}\n"
         u"function f() {\n  C c = null; return c.v(3);\n}\n",
         true},
        {u"class C { long n = 4; long m = 6;\n"
         u"  long v(long k) {\n    long a = k;\n    n = n + k * m;\n    return n + m;\n  }\n"
         u"  long w(long k) {\n    if (k > 0) {\n      n = k;\n    }\n    m = m + 1;\n    return m "
         u"* n;\n  }\n"
         u"  long x(long k) {\n    long s = 0;\n    for (long i = 0; i < k; i += 1) {\n"
         u"      if (i == 2) s = s + m;\n      s = s + i;\n    }\n    return s + n;\n  }\n"
         u"  long y(long k) {\n    var t = null;\n    if (k > 1) t = n;\n    t = this;\n    return "
         u"k;\n  }\n"
         u"}\n"
         u"function f() {\n  C c = null; return c.w(0);\n}\n",
         true},
        {u"class C { long n = 4; long m = 6;\n"
         u"  long v(long k) {\n    long a = k;\n    n = n + k * m;\n    return n + m;\n  }\n"
         u"  long w(long k) {\n    if (k > 0) {\n      n = k;\n    }\n    m = m + 1;\n    return m "
         u"* n;\n  }\n"
         u"  long x(long k) {\n    long s = 0;\n    for (long i = 0; i < k; i += 1) {\n"
         u"      if (i == 2) s = s + m;\n      s = s + i;\n    }\n    return s + n;\n  }\n"
         u"  long y(long k) {\n    var t = null;\n    if (k > 1) t = n;\n    t = this;\n    return "
         u"k;\n  }\n"
         u"}\n"
         u"function f() {\n  C c = null; return c.w(2);\n}\n",
         true},
        {u"class C { long n = 4; long m = 6;\n"
         u"  long v(long k) {\n    long a = k;\n    n = n + k * m;\n    return n + m;\n  }\n"
         u"  long w(long k) {\n    if (k > 0) {\n      n = k;\n    }\n    m = m + 1;\n    return m "
         u"* n;\n  }\n"
         u"  long x(long k) {\n    long s = 0;\n    for (long i = 0; i < k; i += 1) {\n"
         u"      if (i == 2) s = s + m;\n      s = s + i;\n    }\n    return s + n;\n  }\n"
         u"  long y(long k) {\n    var t = null;\n    if (k > 1) t = n;\n    t = this;\n    return "
         u"k;\n  }\n"
         u"}\n"
         u"function f() {\n  C c = null; return c.x(2);\n}\n",
         true},
        {u"class C { long n = 4; long m = 6;\n"
         u"  long v(long k) {\n    long a = k;\n    n = n + k * m;\n    return n + m;\n  }\n"
         u"  long w(long k) {\n    if (k > 0) {\n      n = k;\n    }\n    m = m + 1;\n    return m "
         u"* n;\n  }\n"
         u"  long x(long k) {\n    long s = 0;\n    for (long i = 0; i < k; i += 1) {\n"
         u"      if (i == 2) s = s + m;\n      s = s + i;\n    }\n    return s + n;\n  }\n"
         u"  long y(long k) {\n    var t = null;\n    if (k > 1) t = n;\n    t = this;\n    return "
         u"k;\n  }\n"
         u"}\n"
         u"function f() {\n  C c = null; return c.x(5);\n}\n",
         true},
        {u"class C { long n = 4; long m = 6;\n"
         u"  long v(long k) {\n    long a = k;\n    n = n + k * m;\n    return n + m;\n  }\n"
         u"  long w(long k) {\n    if (k > 0) {\n      n = k;\n    }\n    m = m + 1;\n    return m "
         u"* n;\n  }\n"
         u"  long x(long k) {\n    long s = 0;\n    for (long i = 0; i < k; i += 1) {\n"
         u"      if (i == 2) s = s + m;\n      s = s + i;\n    }\n    return s + n;\n  }\n"
         u"  long y(long k) {\n    var t = null;\n    if (k > 1) t = n;\n    t = this;\n    return "
         u"k;\n  }\n"
         u"}\n"
         u"function f() {\n  C c = null; return c.y(1);\n}\n",
         true},
        {u"class C { long n = 4; long m = 6;\n"
         u"  long v(long k) {\n    long a = k;\n    n = n + k * m;\n    return n + m;\n  }\n"
         u"  long w(long k) {\n    if (k > 0) {\n      n = k;\n    }\n    m = m + 1;\n    return m "
         u"* n;\n  }\n"
         u"  long x(long k) {\n    long s = 0;\n    for (long i = 0; i < k; i += 1) {\n"
         u"      if (i == 2) s = s + m;\n      s = s + i;\n    }\n    return s + n;\n  }\n"
         u"  long y(long k) {\n    var t = null;\n    if (k > 1) t = n;\n    t = this;\n    return "
         u"k;\n  }\n"
         u"}\n"
         u"function f() {\n  C c = null; return c.y(2);\n}\n",
         true},
    };
    CHECK_CASES(kCases);
}

// The raw entry a compiled method publishes for callers in other modules:
// 64-bit and narrower integer parameters have one, a method with a real or
// object parameter none; a method replaced at run time by one of another
// signature, then by a native, is called as the interpreter calls it.
TEST_P(DifferentialTest, RawEntryPublishedAndMethodReplaced) {
    const char16_t* pwszScript =
        u"class B { long v(long k, long m) { return k * m + 1; } double w(double x) { return x; }\n"
        u"  long n(int k) { return k; } }\n"
        u"class E { long v(k, m) { return k - m; } }\n"
        u"function f() { B x = new B(); String s = \"\";\n"
        u"  for (long i = 0; i < 3; i += 1) s = s + x.v(i, 3000000000) + \",\";\n"
        u"  return s; }\n";
    auto run = [&](bool bCompile) {
        Restart();
        if (bCompile) {
            CompileFunctions(true);
        }
        std::string strSteps;
        EXPECT_EQ(Run(pwszScript), "");
        auto* pB = vslDynamicCast<Ondrel::ODClass>(Defined(u"B"));
        auto* pE = vslDynamicCast<Ondrel::ODClass>(Defined(u"E"));
        if (pB == nullptr || pE == nullptr) {
            ADD_FAILURE() << "classes missing";
            return strSteps;
        }
        if (bCompile) {
            EXPECT_TRUE(IsCompiled(Prototype(u"f")));
            for (const char16_t* pwszName : {u"v", u"w", u"n"}) {
                Ondrel::ODFunctionObject* pMethod = pB->FindMethod(pwszName);
                if (pMethod == nullptr) {
                    ADD_FAILURE() << "method missing";
                    continue;
                }
                Ondrel::ODFunctionPrototype* pPrototype = pMethod->GetPrototype(0);
                EXPECT_TRUE(IsCompiled(pPrototype));
                bool bRawResult = false;
                const bool bRaw =
                    Ondrel::ODCompilerDriver::RawEntryOffset(
                        m_pContext->GetVirtualMachine(), pPrototype->m_vmCode, &bRawResult) != 0;
                EXPECT_EQ(bRaw, pwszName[0] != u'w') << ScriptTest::Utf8(pwszName);
                // Both with a raw entry return long: their calls there take
                // the number.
                EXPECT_EQ(bRawResult, bRaw) << ScriptTest::Utf8(pwszName);
                m_pContext->ReleaseObject(pMethod);
            }
        }
        Run(u"var r = null;");
        auto call = [&] {
            const std::string strError = Run(u"r = f();");
            strSteps += ScriptTest::Text(Defined(u"r")) + (strError.empty() ? "" : "!" + strError);
            strSteps += ";";
            m_pContext->ClearException();
        };
        call();
        Ondrel::ODFunctionObject* pOld = pB->FindMethod(u"v");
        Ondrel::ODFunctionObject* pOther = pE->FindMethod(u"v");
        pB->AddMethod(m_pContext, u"v", new Ondrel::ODFunctionObject(m_pContext, *pOther));
        m_pContext->ReleaseObject(pOther);
        call();
        EXPECT_NE(pB->DefineNativeMethod(m_pContext, nullptr, u"v", u"long", u"long k, long m",
                                         nullptr, &DifferentialNativeV, nullptr, 0),
                  nullptr);
        call();
        m_pContext->ReleaseObject(pOld);
        m_pVM->SetCompileFunctions(false);
        return strSteps;
    };
    const std::string strInterpreted = run(false);
    EXPECT_EQ(run(true), strInterpreted);
}

// Method call sites that meet instances of several classes in turn: an
// override and a class that inherits the method, taking turns one call
// each, in runs, and back to the first class after the others; a site that
// meets another class on every call, long enough to be left to the
// runtime; an error raised in the callee once the site met another class
// (its line and column); a call on null after the site had answered; and a
// site in a function called with new instances of two classes in turn.
TEST_P(DifferentialTest, MethodSitesFollowTheClassesTheyMeet) {
    static const Case kCases[] = {
        {u"class B { long n = 1; long v(long k) { n = n + k; return n; } }\n"
         u"class D extends B { long v(long k) { n = n * 2 + k; return n; } }\n"
         u"class F extends B { long w = 3; }\n"
         u"function f() { B[] o = new B[3]; o[0] = new B(); o[1] = new D(); o[2] = new F();\n"
         u"  long s = 0; String t = \"\";\n"
         u"  for (long i = 0; i < 18; i += 1) { B x = o[i % 3]; s = s * 3 + x.v(i) % 1000; }\n"
         u"  for (long i = 0; i < 18; i += 1) { B x = o[i / 6]; s = s * 3 + x.v(i) % 1000; }\n"
         u"  for (long i = 0; i < 8; i += 1) { B x = o[i < 4 ? 1 : 0]; t += x.v(i) + \",\"; }\n"
         u"  return s + \";\" + t + o[0].n + \",\" + o[1].n + \",\" + o[2].n; }\n",
         true},
        // A site that meets another class on every call, long enough to be
        // left to the runtime, then one class only.
        {u"class B { long v(long k) { return k + 1; } }\n"
         u"class D extends B { long v(long k) { return k * 3; } }\n"
         u"function f() { B b = new B(); B d = new D(); long s = 0;\n"
         u"  for (long i = 0; i < 400; i += 1) { B x = i % 2 == 0 ? b : d; s = (s * 7 + x.v(i)) "
         u"% 1000003; }\n"
         u"  for (long i = 0; i < 50; i += 1) s = (s * 7 + b.v(i)) % 1000003;\n"
         u"  return s; }\n",
         true},
        {u"class B { long v(long k) { return k + 1; } }\n"
         u"class D extends B { long v(long k) {\n    return 12 / (k - 5);\n  } }\n"
         u"function f() { B b = new B(); B d = new D(); long s = 0;\n"
         u"  for (long i = 0; i < 9; i += 1) { B x = i % 2 == 0 ? b : d; s = s * 2 + x.v(i); }\n"
         u"  return s; }\n",
         true},
        {u"class B { long v(long k) { return k + 1; } }\n"
         u"function f() { B b = new B(); long s = 0;\n"
         u"  for (long i = 0; i < 6; i += 1) { s += b.v(i);\n    if (i == 3) b = null; }\n"
         u"  return s; }\n",
         true},
        {u"class B { long v(long k) { return k + 1; } }\n"
         u"class D extends B { long v(long k) { return k * 7; } }\n"
         u"function g(B x, long k) { return x.v(k); }\n"
         u"function f() { long s = 0;\n"
         u"  for (long i = 0; i < 6; i += 1) s = s * 4 + g(new B(), i) + g(new D(), i);\n"
         u"  return s; }\n",
         true},
    };
    CHECK_CASES(kCases);
}

namespace {

// The classes and the changes of the native below: the first call gives B
// the method v of E, the second a native v; the methods replaced stay held
// until the test releases them (a script value may keep one).
struct MidLoopChanges {
    Ondrel::ODClass* pB = nullptr;
    Ondrel::ODClass* pE = nullptr;
    int32_t nCalls = 0;
    std::vector<Ondrel::ODFunctionObject*> replaced;
};
MidLoopChanges g_midLoop;

Ondrel::ODObject* DifferentialNativeChange(Ondrel::ODContext* pContext, void*, Ondrel::ODObject*,
                                           Ondrel::ODObject**, int32_t) {
    MidLoopChanges& m = g_midLoop;
    if (m.pB == nullptr || m.pE == nullptr) {
        return nullptr;
    }
    m.replaced.push_back(m.pB->FindMethod(u"v"));
    if (m.nCalls++ == 0) {
        Ondrel::ODFunctionObject* pOther = m.pE->FindMethod(u"v");
        m.pB->AddMethod(pContext, u"v", new Ondrel::ODFunctionObject(pContext, *pOther));
        pContext->ReleaseObject(pOther);
    } else {
        m.pB->DefineNativeMethod(pContext, nullptr, u"v", u"long", u"long k", nullptr,
                                 &DifferentialNativeV, nullptr, 0);
    }
    return nullptr;
}

}  // namespace

// A method replaced while a compiled loop calls it: the loop's call site,
// which has answered with the first method's code, calls the method of
// another class given in its place, then a native one, as the interpreter
// does; an instance of a class derived before the change keeps the method
// it took over.
TEST_P(DifferentialTest, MethodReplacedWhileALoopCallsIt) {
    const char16_t* pwszClasses =
        u"class B { long v(long k) { return k * 2 + 1; } void change() {} }\n"
        u"class G extends B { }\n"
        u"class E { long v(long k) { return k - 100; } }\n";
    const char16_t* pwszFunction =
        u"function f() { B x = new B(); B y = new G(); String s = \"\";\n"
        u"  for (long i = 0; i < 12; i += 1) { s += x.v(i) + \"/\" + y.v(i) + \",\";\n"
        u"    if (i == 3 || i == 7) x.change(); }\n"
        u"  return s; }\n";
    auto run = [&](bool bCompile) {
        Restart();
        if (bCompile) {
            CompileFunctions(true);
        }
        std::string strSteps;
        EXPECT_EQ(Run(pwszClasses), "");
        g_midLoop = MidLoopChanges();
        g_midLoop.pB = vslDynamicCast<Ondrel::ODClass>(Defined(u"B"));
        g_midLoop.pE = vslDynamicCast<Ondrel::ODClass>(Defined(u"E"));
        if (g_midLoop.pB == nullptr || g_midLoop.pE == nullptr) {
            ADD_FAILURE() << "classes missing";
            return strSteps;
        }
        EXPECT_NE(g_midLoop.pB->DefineNativeMethod(m_pContext, nullptr, u"change", nullptr, u"",
                                                   nullptr, &DifferentialNativeChange, nullptr, 0),
                  nullptr);
        EXPECT_EQ(Run(pwszFunction), "");
        if (bCompile) {
            EXPECT_TRUE(IsCompiled(Prototype(u"f")));
        }
        Run(u"var r = null;");
        const std::string strError = Run(u"r = f();");
        strSteps += ScriptTest::Text(Defined(u"r")) + (strError.empty() ? "" : "!" + strError);
        EXPECT_EQ(g_midLoop.nCalls, 2);
        for (Ondrel::ODFunctionObject* pOld : g_midLoop.replaced) {
            m_pContext->ReleaseObject(pOld);
        }
        g_midLoop = MidLoopChanges();
        m_pVM->SetCompileFunctions(false);
        return strSteps;
    };
    const std::string strInterpreted = run(false);
    EXPECT_EQ(strInterpreted,
              "1/1,3/3,5/5,7/7,-96/9,-95/11,-94/13,-93/15,1008/17,1009/19,1010/21,1011/23,");
    EXPECT_EQ(run(true), strInterpreted);
}

// Integer members of a compiled function's sites while instances of
// several classes take turns there (the member at other places in each)
// and while the class is defined again with members added between runs:
// each run reads and writes the instance's own members, as the
// interpreter does.
TEST_P(DifferentialTest, IntegerMemberSitesFollowClassesAndTheirChanges) {
    static const Case kCases[] = {
        {u"class A { long x = 1; long y = 2; }\n"
         u"class B extends A { long a = 3; long b = 4; }\n"
         u"class C extends A { long c = 5; long d = 6; long e = 7; }\n"
         u"class D extends A { long w = 8; }\n"
         u"function f() { A[] o = new A[4]; o[0] = new A(); o[1] = new B(); o[2] = new C(); "
         u"o[3] = new D(); String s = \"\"; for (int i = 0; i < 12; i++) { A p = o[i % 4]; "
         u"p.x = p.x + i; p.y = p.y + p.x % 3; } "
         u"for (int k = 0; k < 4; k++) s += o[k].x + \":\" + o[k].y + \",\"; return s; }",
         true},
    };
    CHECK_CASES(kCases);
    // Members added to the class (its prototype) between runs of g.
    const std::string strResult = RunWithMembersAddedBetween(
        u"class P { long x = 1; long y = 2; }\n"
        u"function g(P o, long i) { o.x = o.x + i; o.y = o.y + o.x % 3; "
        u"return o.x * 100 + o.y; }\n"
        u"var a = new P(); var s = g(a, 1) + \",\" + g(a, 2);",
        u"var b = new P(); s += \",\" + g(b, 2) + \",\" + g(a, 3) + \",\" + g(b, 4) + \",\" "
        u"+ b.a + \",\" + b.z;");
    EXPECT_EQ(strResult, "204,405,302,706,703,5,5|") << strResult;
}

// Object members read at a compiled function's sites while instances of
// several classes take turns there (the member at other places in each, a
// subclass's own member of the same name, one whose member is null, then
// one without the member, at its line and column), and while the class is
// defined again with members added between runs: each read gives the
// instance's own member, as the interpreter does.
TEST_P(DifferentialTest, ObjectMemberSitesFollowClassesAndTheirChanges) {
    static const Case kCases[] = {
        {u"class A { String s = \"a\"; String[] w = new String[2];\n"
         u"  String at(int i) { w[i % 2] = \"\" + i; String t = s; String u = w[1 - i % 2];\n"
         u"    return t + \":\" + u; } }\n"
         u"class B extends A { long k = 3; String t = \"b\"; }\n"
         u"class C extends A { String v = \"c\"; }\n"
         u"function f() { A[] o = new A[4]; o[0] = new A(); o[1] = new B(); o[2] = new C(); "
         u"o[3] = new A(); A n = o[3]; n.s = null; String r = \"\";\n"
         u"  for (int i = 0; i < 12; i += 1) { A p = o[i % 4]; r = r + p.at(i) + \",\"; }\n"
         u"  return r; }",
         true},
        // A subclass's own member of the same name: the compiler leaves f
        // to the interpreter; the method's reads still meet both.
        {u"class A { String s = \"a\"; String[] w = new String[2];\n"
         u"  String at(int i) { w[i % 2] = \"\" + i; String t = s; String u = w[1 - i % 2];\n"
         u"    return t + \":\" + u; } }\n"
         u"class B extends A { long k = 3; String t = \"b\"; }\n"
         u"class C extends A { String s = \"c\"; }\n"
         u"function f() { A[] o = new A[4]; o[0] = new A(); o[1] = new B(); o[2] = new C(); "
         u"o[3] = new A(); A n = o[3]; n.s = null; String r = \"\";\n"
         u"  for (int i = 0; i < 12; i += 1) { A p = o[i % 4]; r = r + p.at(i) + \",\"; }\n"
         u"  return r; }",
         false},
        {u"class A { String s = \"a\"; }\nclass D { long q = 1; }\n"
         u"function g(var p) {\n  String t = p.s;\n  return t; }\n"
         u"function f() {\n  String r = g(new A()) + g(new A());\n  return r +  g(new D()); }",
         false},
    };
    CHECK_CASES(kCases);
    // Members added to the class (its prototype) between runs of g.
    const std::string strResult = RunWithMembersAddedBetween(
        u"class P { String x = \"x\"; String[] y = new String[2]; }\n"
        u"function g(P o, long i) { String t = o.x; o.y[i % 2] = t + i; String u = "
        u"o.y[i % 2]; return t + u; }\n"
        u"var a = new P(); var s = g(a, 1) + \",\" + g(a, 2);",
        u"var b = new P(); b.x = \"bx\"; s += \",\" + g(b, 2) + \",\" + g(a, 3) + \",\" + "
        u"g(b, 4) + \",\" + b.a + \",\" + b.z;");
    EXPECT_EQ(strResult, "xx1,xx2,bxbx2,xx3,bxbx4,5,5|") << strResult;
}

// Object members read in loops, where native code reads them itself behind
// each site's place: the value is the member's own object (== holds, a
// change through it is seen), counted while a local holds it (its finalizer
// runs only at the last release, after the member is replaced), members of
// every kind (an array, a String, a bound value, null) and instances of
// classes whose tables place the member elsewhere at one site, and a null
// instance met after the site was filled, with the error's line and column.
TEST_P(DifferentialTest, ObjectMembersReadInLoops) {
    static const Case kCases[] = {
        {u"var log = \"\";\n"
         u"class K { int n; K(int x) { n = x; } void finalize() { log += \"~\" + n; } }\n"
         u"class H { K k = new K(1); String[] w = new String[3];\n"
         u"  String run() { String r = \"\";\n"
         u"    for (int i = 0; i < 6; i += 1) {\n"
         u"      K a = k;\n      w[i % 3] = \"\" + i;\n      String[] v = w;\n"
         u"      r += a.n + v[i % 3] + (a == k) + \",\";\n"
         u"      if (i == 2) { k = new K(2); log += \"|\"; }\n      a.n += 10;\n    }\n"
         u"    return r; } }\n"
         u"function f() { H h = new H(); String r = h.run(); h = null; return r + log; }\n",
         true},
        {u"class A { String s = \"a\"; long x = 1; String[] w = null;\n"
         u"  String get(int i) { String t = s; String[] u = w; return t + (u == null); } }\n"
         u"class B extends A { long y = 2; }\n"
         u"class C { long z = 0; String s = \"c\"; }\n"
         u"function f() { A[] o = new A[3]; o[0] = new A(); o[1] = new B(); o[2] = new A();\n"
         u"  o[2].w = new String[1]; String r = \"\";\n"
         u"  for (int i = 0; i < 9; i += 1) { r += o[i % 3].get(i) + \",\"; }\n"
         u"  return r; }\n",
         true},
        {u"class A { String s = \"a\"; }\n"
         u"function f()\n{\n  A[] o = new A[3];\n  o[0] = new A();\n  o[1] = new A();\n"
         u"  String r = \"\";\n  for (int i = 0; i < 3; i += 1) {\n    A p = o[i];\n"
         u"    String t = p.s;\n    r += t;\n  }\n  return r;\n}\n",
         true},
    };
    CHECK_CASES(kCases);
}

// A store into an element that an array does not hold (a text index, or a
// real index whose text names no member): both sides raise after the right
// side has run, at the same place, and nothing is stored.
TEST_P(DifferentialTest, StoresIntoElementsThatAreNotThere) {
    static const Case kCases[] = {
        {u"function f() { int[] a = new int[4]; double[] b = new double[4];\n"
         u"  for (int i = 0; i < 2; i += 1) { a[b[i]] = 7; } return a[0]; }\n",
         true},
        {u"function f() { int[] a = new int[4]; float[] b = new float[4];\n"
         u"  var k = b[1]; a[k] = 7; return a[0]; }\n",
         true},
        {u"function f() { int[] a = new int[4]; double[] b = new double[4]; b[1] = 1;\n"
         u"  int i = 1; a[b[i]] = 7; return a[1]; }\n",
         true},
        {u"var log = \"\";\n"
         u"function q() { log += \"q\"; return 1; }\n"
         u"function f() { int[] a = new int[4]; log = \"\";\n"
         u"  try { a[\"x\"] = q(); } catch (e) { log += \"!\"; }\n"
         u"  try { a[\"x\"] += q(); } catch (e) { log += \"!\"; }\n"
         u"  return log; }\n",
         false},
        {u"function f() { var[] a = new var[2]; a[\"x\"] = a[\"y\"] = 3; return 1; }\n", false},
    };
    CHECK_CASES(kCases);
}

// Integer members read and written in loops, where native code makes the
// accesses itself behind each site's place: every width wrapping as the
// Integer's Assign does, instances of a class and of derived classes whose
// tables place the member elsewhere taking turns at one site, a var
// holding the member's Integer seeing the writes, and a null instance met
// after the site was filled, on a read and on a store, with the error's
// line and column.
TEST_P(DifferentialTest, IntegerMembersInLoopsMadeInline) {
    static const Case kCases[] = {
        {u"class P { int a; byte b; char c; short h; long l; }\n"
         u"function f() { P p = new P(); String t = \"\"; for (int i = 0; i < 40; i++) { "
         u"p.a = p.a + 123456789 * i; p.b = p.b + 37; p.c = p.c - 1000; p.h = p.h * 3 + 9999; "
         u"p.l = p.l * 31 + 9223372036854775807; if (i % 9 == 0) t += p.a + \":\" + p.b + \":\" + "
         u"p.c + \":\" + p.h + \":\" + p.l + \";\"; } return t; }",
         true},
        {u"class A { long x = 1; long y = 2; }\n"
         u"class B extends A { long a = 3; long b = 4; long c = 5; }\n"
         u"class Z extends A { long zz = 6; }\n"
         u"function g(A p, long i) { p.x = p.x + i; p.y = p.y + p.x % 7; return p.x - p.y; }\n"
         u"function f() { A a = new A(); B b = new B(); Z z = new Z(); A[] o = new A[3]; "
         u"o[0] = a; o[1] = b; o[2] = z; long s = 0; "
         u"for (int i = 0; i < 30; i++) { s = s * 3 + g(o[i % 3], i); "
         u"s = s % 1000000007; b.b = b.b + b.x; z.zz = z.zz + a.y; } "
         u"return s + \",\" + a.x + \",\" + b.y + \",\" + b.b + \",\" + z.x + \",\" + z.zz; }",
         true},
        {u"class P { long x = 1; }\n"
         u"function f() { P p = new P(); var v = p.x; long s = 0; for (int i = 0; i < 20; i++) { "
         u"p.x = p.x * 2 + i; s = s + v; } return s + \",\" + v + \",\" + (v === p.x); }",
         true},
        // A null instance after the site was filled: the read's error.
        {u"class P { long x = 1; }\n"
         u"function f() { P[] a = new P[4]; a[0] = new P(); a[1] = new P(); a[2] = a[0]; "
         u"long s = 0;\n for (int i = 0; i < 4; i++) { P p = a[i];\n"
         u"   s = s + p.x;\n   p.x = p.x + i; }\n return s; }",
         true},
        // And the store's: a right side that does not read the member first.
        {u"class P { long x = 1; long y = 2; }\n"
         u"function f() { P[] a = new P[3]; a[0] = new P(); a[1] = new P(); long s = 0;\n"
         u" for (int i = 0; i < 3; i++) { P p = a[i % 3];\n   p.y = p.x + i;\n"
         u"   s = s + p.y; }\n return s; }",
         true},
    };
    CHECK_CASES(kCases);
}

// For the test below: the instance's table changed by the host in the
// middle of a loop (a member made before the others and taken out again,
// one taken out of the middle and made again) and the class's prototype
// given a member, so the sites meet tables of other layouts and instances
// made from the changed prototype.
Ondrel::ODObject* DifferentialNativeReshape(Ondrel::ODContext* pContext, void*,
                                            Ondrel::ODObject* pThis, Ondrel::ODObject** ppArgs,
                                            int32_t nArgCount) {
    int64_t k = 0;
    if (nArgCount > 0 && ppArgs[0] != nullptr) {
        ppArgs[0]->GetInteger(k);
    }
    auto* pObject = vslDynamicCast<Ondrel::ODGenericObject>(pThis);
    if (pObject == nullptr) {
        return pContext->NewInteger(-1, Ondrel::ODInteger::widthS64);
    }
    // Each name made when it is not there, else taken out.
    auto toggle = [&](Ondrel::ODGenericObject* pTable, const char16_t* pwszName) {
        if (pTable->m_members.FindIndex(pwszName) < 0) {
            pContext->ReleaseObject(pTable->DefineMember(
                pContext, pwszName, pContext->NewInteger(k, Ondrel::ODInteger::widthS64)));
        } else {
            pContext->ReleaseObject(pTable->RemoveMember(pContext, pwszName));
        }
    };
    switch (k % 4) {
        case 0:
        case 1:
            toggle(pObject, u"a");
            break;
        case 2:
            toggle(pObject, u"m");
            break;
        default:
            if (auto* pPrototype =
                    pObject->m_pClass != nullptr
                        ? vslDynamicCast<Ondrel::ODGenericObject>(pObject->m_pClass->m_pPrototype)
                        : nullptr) {
                toggle(pPrototype, u"b");
            }
            break;
    }
    return pContext->NewInteger(k, Ondrel::ODInteger::widthS64);
}

// The table of the instance a compiled loop reads and writes changes in
// the middle of the loop, and new instances come from a prototype that
// changes too: each access finds the member where the table has it now.
TEST_P(DifferentialTest, IntegerMemberSitesWhileTablesChangeInTheLoop) {
    const char16_t* pwszScript =
        u"class P { long m = 5; long x = 2; long y = 3; long reshape(long k) { return k; } }\n"
        u"function f() { P p = new P(); P q = new P(); long s = 0;\n"
        u"  for (int i = 0; i < 23; i += 1) { p.x = p.x + i; p.y = p.y + p.x % 5;\n"
        u"    q.x = q.x + p.y; p.reshape(i); q.reshape(i + 2);\n"
        u"    if (i % 4 == 3) q = new P();\n"
        u"    s = (s * 3 + p.x + p.y + q.x) % 1000000007; }\n"
        u"  return s + \",\" + p.x + \",\" + p.y + \",\" + q.x + \",\" + q.y; }\n";
    auto run = [&](bool bCompile) {
        Restart();
        if (bCompile) {
            CompileFunctions(true);
        }
        std::string strSteps = Run(pwszScript);
        auto* pClass = vslDynamicCast<Ondrel::ODClass>(Defined(u"P"));
        if (pClass == nullptr) {
            ADD_FAILURE() << "class missing";
            return strSteps;
        }
        EXPECT_NE(pClass->DefineNativeMethod(m_pContext, nullptr, u"reshape", u"long", u"long k",
                                             nullptr, &DifferentialNativeReshape, nullptr, 0),
                  nullptr);
        if (bCompile) {
            EXPECT_TRUE(IsCompiled(Prototype(u"f")));
            EXPECT_EQ(IsNative(Prototype(u"f")), Native());
        }
        Run(u"var r = null;");
        for (int i = 0; i < 2; ++i) {
            const std::string strError = Run(u"r = f();");
            strSteps += ScriptTest::Text(Defined(u"r")) + (strError.empty() ? "" : "!" + strError);
            strSteps += ";";
            m_pContext->ClearException();
        }
        m_pVM->SetCompileFunctions(false);
        return strSteps;
    };
    const std::string strInterpreted = run(false);
    EXPECT_EQ(strInterpreted.find('!'), std::string::npos) << strInterpreted;
    EXPECT_EQ(run(true), strInterpreted);
}

// Methods that return an integer member of this as their number (the
// member read at the return, in native code behind the site's place):
// members of each integer width returned as their own class, as a wider one
// and cut to a narrower one, instances of derived classes whose tables
// place the member elsewhere taking turns at one site, an override that
// returns something else, and a null instance met after the site was
// filled, with the error's line and column.
TEST_P(DifferentialTest, IntegerMembersReturnedByMethods) {
    static const Case kCases[] = {
        {u"class P { long n = 3; int w = 5; byte b = 7; short h = -2;\n"
         u"  long get(long k) { return n; } int wid(long k) { return w; }\n"
         u"  long nar(long k) { return b; } short sh(long k) { return h; }\n"
         u"  long bare() { return n; } }\n"
         u"function f() { P p = new P(); long s = 0; String t = \"\";\n"
         u"  for (int i = 0; i < 30; i++) { p.n = p.n * 3 + 1000000007 * i; p.w = p.w * 5 + i;\n"
         u"    p.b = p.b + 50; p.h = p.h * 7 + 1;\n"
         u"    s = (s * 7 + p.get(i) + p.wid(i) + p.nar(i) + p.sh(i) + p.bare()) % 1000000007;\n"
         u"    if (i % 10 == 0) t += p.get(i) + \":\" + p.wid(i) + \":\" + p.sh(i) + \";\"; }\n"
         u"  return t + s; }\n",
         true},
        // A long member returned as an int: the cast's error.
        {u"class Q { long n = 3; int cut(long k) { return n; } }\n"
         u"function f() { Q q = new Q(); long s = 0;\n"
         u"  for (int i = 0; i < 30; i++) { q.n = q.n * 5 + i;\n"
         u"    s = s + q.cut(i); }\n  return s; }\n",
         true},
        {u"class A { long x = 1; long get(long k) { x = x + k; return x; } }\n"
         u"class B extends A { long a = 2; long b = 3; }\n"
         u"class C extends A { long c = 4; long get(long k) { c = c * 2 + k; return c; } }\n"
         u"class D extends B { int d = 9; }\n"
         u"function f() { A[] o = new A[4]; o[0] = new A(); o[1] = new B(); o[2] = new C();\n"
         u"  o[3] = new D(); long s = 0;\n"
         u"  for (int i = 0; i < 40; i++) s = (s * 5 + o[i % 4].get(i)) % 1000000007;\n"
         u"  return s + \",\" + o[0].x + \",\" + o[3].x; }\n",
         true},
        // The member's Integer held by a var keeps what the method returned.
        {u"class P { long n = 1; long get(long k) { n = n + k; return n; } }\n"
         u"function f() { P p = new P(); var v = p.n; long s = 0;\n"
         u"  for (int i = 0; i < 20; i++) s = s + p.get(i) - v;\n"
         u"  return s + \",\" + v + \",\" + (v === p.n); }\n",
         true},
        // Run without this (called through a null object), after the
        // return's site was filled: the member's error where it is met.
        {u"class P { long n = 1;\n  long get(long k) {\n    return n;\n  }\n"
         u"  long add(long k) {\n    n = n + k;\n    return n;\n  }\n}\n"
         u"function f() { P[] a = new P[4]; a[0] = new P(); a[1] = a[0]; long s = 0;\n"
         u"  for (int i = 0; i < 4; i++)\n    s = s + a[i].get(i);\n  return s; }\n",
         true},
        {u"class P { long n = 1;\n  long get(long k) {\n    return n;\n  }\n"
         u"  long add(long k) {\n    n = n + k;\n    return n;\n  }\n}\n"
         u"function f() { P[] a = new P[4]; a[0] = new P(); a[1] = a[0]; long s = 0;\n"
         u"  for (int i = 0; i < 4; i++)\n    s = s + a[i].add(i);\n  return s; }\n",
         true},
        // A null instance after the site was filled.
        {u"class P { long n = 1; long get(long k) { n = n + k; return n; } }\n"
         u"function f() { P[] a = new P[3]; a[0] = new P(); a[1] = a[0]; long s = 0;\n"
         u"  for (int i = 0; i < 3; i++)\n    s = s + a[i].get(i);\n  return s; }\n",
         true},
    };
    CHECK_CASES(kCases);
}

// For the test below: the member n of this replaced by the host (an
// Integer of the built-in class at full width and at a byte's, a String
// near the end, a real number last) or given a neighbour, by k.
Ondrel::ODObject* DifferentialNativeReplaceN(Ondrel::ODContext* pContext, void*,
                                             Ondrel::ODObject* pThis, Ondrel::ODObject** ppArgs,
                                             int32_t nArgCount) {
    int64_t k = 0;
    if (nArgCount > 0 && ppArgs[0] != nullptr) {
        ppArgs[0]->GetInteger(k);
    }
    auto* pObject = vslDynamicCast<Ondrel::ODGenericObject>(pThis);
    if (pObject == nullptr) {
        return pContext->NewInteger(-1, Ondrel::ODInteger::widthS64);
    }
    Ondrel::ODObject* pValue = nullptr;
    if (k == 19) {
        pValue = pContext->NewString(SSystem::SString(u"17"));
    } else if (k == 21) {
        pValue = pContext->NewNumber(double(k) + 0.5);
    } else if (k % 4 == 0) {
        pValue = pContext->NewInteger(k * 1000, Ondrel::ODInteger::widthS64);
    } else if (k % 4 == 1) {
        pValue = pContext->NewInteger(k, Ondrel::ODInteger::widthS8);
    } else if (k % 4 == 2) {
        if (pObject->m_members.FindIndex(u"a") < 0) {
            pContext->ReleaseObject(pObject->DefineMember(
                pContext, u"a", pContext->NewInteger(k, Ondrel::ODInteger::widthS64)));
        } else {
            pContext->ReleaseObject(pObject->RemoveMember(pContext, u"a"));
        }
    }
    if (pValue == nullptr) {
        return pContext->NewInteger(k, Ondrel::ODInteger::widthS64);
    }
    pContext->ReleaseObject(pObject->RemoveMember(pContext, u"n"));
    pContext->ReleaseObject(pObject->DefineMember(pContext, u"n", pValue));
    return pContext->NewInteger(k, Ondrel::ODInteger::widthS64);
}

// The member a method returns replaced at run time by values of other
// classes, and its table given other layouts, between the calls of a
// compiled loop: each return reads what the member holds now and converts
// it as the interpreter does.
TEST_P(DifferentialTest, IntegerMembersReturnedWhileReplaced) {
    const char16_t* pwszScript =
        u"class P { long m = 5; long n = 2; long get(long k) { return n; }\n"
        u"  long replace(long k) { return k; } }\n"
        u"String t = \"\";\n"
        u"function f() { P p = new P(); t = \"\";\n"
        u"  for (int i = 0; i < 23; i += 1) { t += p.get(i) + \",\"; p.replace(i);\n"
        u"    t += p.get(i) + \",\" + p.get(i) + \";\"; }\n"
        u"  return t; }\n";
    auto run = [&](bool bCompile) {
        Restart();
        if (bCompile) {
            CompileFunctions(true);
        }
        std::string strSteps = Run(pwszScript);
        auto* pClass = vslDynamicCast<Ondrel::ODClass>(Defined(u"P"));
        if (pClass == nullptr) {
            ADD_FAILURE() << "class missing";
            return strSteps;
        }
        EXPECT_NE(pClass->DefineNativeMethod(m_pContext, nullptr, u"replace", u"long", u"long k",
                                             nullptr, &DifferentialNativeReplaceN, nullptr, 0),
                  nullptr);
        if (bCompile) {
            EXPECT_TRUE(IsCompiled(Prototype(u"f")));
            EXPECT_EQ(IsNative(Prototype(u"f")), Native());
        }
        Run(u"var r = null;");
        for (int i = 0; i < 2; ++i) {
            const std::string strError = Run(u"r = f();");
            strSteps += ScriptTest::Text(Defined(u"r")) + "/" + ScriptTest::Text(Defined(u"t")) +
                        (strError.empty() ? "" : "!" + strError);
            strSteps += "@" + std::to_string(ErrorLine()) + ":" + std::to_string(ErrorColumn());
            strSteps += ";";
            m_pContext->ClearException();
        }
        m_pVM->SetCompileFunctions(false);
        return strSteps;
    };
    const std::string strInterpreted = run(false);
    EXPECT_NE(strInterpreted.find("16000,16000;16000,17,17;"), std::string::npos) << strInterpreted;
    EXPECT_EQ(run(true), strInterpreted);
}

// Natives of the test below, defined on a script class N.
int64_t DifferentialArgInteger(Ondrel::ODObject** ppArgs, int32_t nArgCount, int32_t i) {
    int64_t n = 0;
    if (i < nArgCount && ppArgs[i] != nullptr) {
        ppArgs[i]->GetInteger(n);
    }
    return n;
}

// add(long a, long b): a * 1000 + b.
Ondrel::ODObject* DifferentialNativeAdd(Ondrel::ODContext* pContext, void*, Ondrel::ODObject*,
                                        Ondrel::ODObject** ppArgs, int32_t nArgCount) {
    return pContext->NewInteger(DifferentialArgInteger(ppArgs, nArgCount, 0) * 1000 +
                                    DifferentialArgInteger(ppArgs, nArgCount, 1),
                                Ondrel::ODInteger::widthS64);
}

// tag(String s): "<" s ">".
Ondrel::ODObject* DifferentialNativeTag(Ondrel::ODContext* pContext, void*, Ondrel::ODObject*,
                                        Ondrel::ODObject** ppArgs, int32_t nArgCount) {
    SSystem::SString strText(u"<");
    SSystem::SString strArgument;
    if (nArgCount > 0 && ppArgs[0] != nullptr && ppArgs[0]->ToString(strArgument)) {
        strText.AppendText(strArgument.GetText());
    }
    strText.AppendText(u">");
    return pContext->NewString(strText);
}

// join(String a, String b): "(a|b)", b's text or "-" for null; a null a
// raises an error.
Ondrel::ODObject* DifferentialNativeJoin(Ondrel::ODContext* pContext, void*, Ondrel::ODObject*,
                                         Ondrel::ODObject** ppArgs, int32_t nArgCount) {
    if (nArgCount < 2 || ppArgs[0] == nullptr || ppArgs[0]->Dereference() == nullptr) {
        pContext->ThrowError(u"the native refused a null");
        return nullptr;
    }
    SSystem::SString strText(u"(");
    SSystem::SString strPart;
    if (ppArgs[0]->ToString(strPart)) {
        strText.AppendText(strPart.GetText());
    }
    strText.AppendText(u"|");
    if (ppArgs[1] != nullptr && ppArgs[1]->Dereference() != nullptr &&
        ppArgs[1]->ToString(strPart)) {
        strText.AppendText(strPart.GetText());
    } else {
        strText.AppendText(u"-");
    }
    strText.AppendText(u")");
    return pContext->NewString(strText);
}

// fail(long k): k, except for 3, where it raises an error.
Ondrel::ODObject* DifferentialNativeFail(Ondrel::ODContext* pContext, void*, Ondrel::ODObject*,
                                         Ondrel::ODObject** ppArgs, int32_t nArgCount) {
    const int64_t k = DifferentialArgInteger(ppArgs, nArgCount, 0);
    if (k == 3) {
        pContext->ThrowError(u"the native refused 3");
        return nullptr;
    }
    return pContext->NewInteger(k, Ondrel::ODInteger::widthS64);
}

// back(long k): this.cb(k) + 1, the script method run from the native.
Ondrel::ODObject* DifferentialNativeBack(Ondrel::ODContext* pContext, void*,
                                         Ondrel::ODObject* pThis, Ondrel::ODObject** ppArgs,
                                         int32_t nArgCount) {
    Ondrel::ODObject* pArgument = pContext->NewInteger(DifferentialArgInteger(ppArgs, nArgCount, 0),
                                                       Ondrel::ODInteger::widthS64);
    Ondrel::ODObject* pResult = pContext->CallMethod(pThis, u"cb", &pArgument, 1, 0, nullptr);
    pContext->ReleaseObject(pArgument);
    int64_t n = 0;
    if (pResult == nullptr || pResult->Dereference() == nullptr ||
        !pResult->Dereference()->GetInteger(n)) {
        pContext->ReleaseObject(pResult);
        return nullptr;
    }
    pContext->ReleaseObject(pResult);
    return pContext->NewInteger(n + 1, Ondrel::ODInteger::widthS64);
}

// world(long k): k + 1, after the stop-the-world lock was taken and given
// back here (the VM's memory may have moved).
Ondrel::ODObject* DifferentialNativeWorld(Ondrel::ODContext* pContext, void*, Ondrel::ODObject*,
                                          Ondrel::ODObject** ppArgs, int32_t nArgCount) {
    vcsAssertLock();
    vcsAssertUnlock();
    return pContext->NewInteger(DifferentialArgInteger(ppArgs, nArgCount, 0) + 1,
                                Ondrel::ODInteger::widthS64);
}

// seven(): 7.
Ondrel::ODObject* DifferentialNativeSeven(Ondrel::ODContext* pContext, void*, Ondrel::ODObject*,
                                          Ondrel::ODObject**, int32_t) {
    return pContext->NewInteger(7, Ondrel::ODInteger::widthS64);
}

// waitWorld(long k): k + 2, after another thread took and gave back the
// stop-the-world lock while this one waited for it: 0 when it did not
// within 20 seconds (the calling thread counted as running VM code).
Ondrel::ODObject* DifferentialNativeWaitWorld(Ondrel::ODContext* pContext, void*, Ondrel::ODObject*,
                                              Ondrel::ODObject** ppArgs, int32_t nArgCount) {
    auto pDone = std::make_shared<std::atomic<bool>>(false);
    std::thread holder([pDone] {
        vcsAssertLock();
        vcsAssertUnlock();
        pDone->store(true);
    });
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!pDone->load() && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!pDone->load()) {
        holder.detach();
        return pContext->NewInteger(0, Ondrel::ODInteger::widthS64);
    }
    holder.join();
    return pContext->NewInteger(DifferentialArgInteger(ppArgs, nArgCount, 0) + 2,
                                Ondrel::ODInteger::widthS64);
}

// Native methods of a class (a script class with natives defined on it by
// the host, found at compile time) called from compiled code: numbers boxed
// and objects passed, through a typed local, an array element and an
// untyped value; an error a native raises (its line and column); a native
// that runs a compiled script method of its own this, one whose script
// method raises; natives that take the stop-the-world lock, or wait while
// another thread takes it; script overrides of natives (without arguments,
// with objects, one that raises) met at the same sites; a null this. Each
// gives what the interpreter gives.
TEST_P(DifferentialTest, NativeMethodsOfClasses) {
    struct NativeRow {
        const char16_t* pwszName;
        const char16_t* pwszArguments;
        Ondrel::PFN_OD_NATIVE pfn;
    };
    static const NativeRow kNatives[] = {
        {u"add", u"long a, long b", &DifferentialNativeAdd},
        {u"tag", u"String s", &DifferentialNativeTag},
        {u"fail", u"long k", &DifferentialNativeFail},
        {u"back", u"long k", &DifferentialNativeBack},
        {u"world", u"long k", &DifferentialNativeWorld},
        {u"waitWorld", u"long k", &DifferentialNativeWaitWorld},
        {u"seven", u"", &DifferentialNativeSeven},
    };
    static const char16_t* const kClass =
        u"class N { long m = 4;\n"
        u"  long cb(long k) { if (k == 13) throw \"cb refused \" + k; return k * 7 + m; } }\n"
        u"class M extends N {\n"
        u"  String tag(String s) { if (s == \"3\") throw \"M refused \" + s; return \"[\" + s + "
        u"\"]\"; }\n"
        u"  long seven() { return m * 2; } }\n";
    // Each with whether the compiler must take f.
    static const struct {
        const char16_t* pwszScript;
        bool bCompiled;
    } kScripts[] = {
        {u"function f() { N n = new N(); long s = 0; String t = \"\";\n"
         u"  for (int i = 0; i < 40; i += 1) { s = (s * 3 + n.add(i, s % 7)) % 1000003;\n"
         u"    t = n.tag(t.length() + \":\" + i % 3); }\n"
         u"  return s + \",\" + t; }\n",
         true},
        {u"function mk() { N[] a = new N[3]; for (int i = 0; i < 3; i += 1) a[i] = new N();\n"
         u"  return a; }\n"
         u"function f() { N[] a = mk(); long s = 0; short h = 300; byte b = -2;\n"
         u"  for (int i = 0; i < 9; i += 1) s += a[i % 3].add(i, h) + a[1].add(b, h);\n"
         u"  return s + \",\" + a[2].tag(\"\") + a[0].tag(\"\" + s); }\n",
         true},
        {u"function f() { var v = new N(); long s = 0; byte b = -2;\n"
         u"  for (int i = 0; i < 9; i += 1) s += v.add(b, i);\n"
         u"  return s + \",\" + v.tag(\"v\") + v.tag(\"\" + s); }\n",
         false},
        {u"function f() {\n  N n = new N(); long s = 0;\n  for (int i = 0; i < 6; i += 1)\n"
         u"    s = s * 10 + n.fail(i);\n  return s; }\n",
         true},
        {u"function f() { N n = new N(); long s = 0;\n"
         u"  for (int i = 0; i < 12; i += 1) { n.m = i; s = s * 3 + n.back(i) + n.add(i, 1); }\n"
         u"  return s; }\n",
         true},
        {u"function f() {\n  N n = new N(); long s = 0;\n  for (int i = 10; i < 16; i += 1)\n"
         u"    s += n.back(i);\n  return s; }\n",
         true},
        {u"function f() { N n = new N(); long s = 0; String t = \"\";\n"
         u"  for (int i = 0; i < 20; i += 1) { s += n.world(i) * n.add(i, 2); t += n.tag(\"\" + "
         u"i); }\n"
         u"  return s + t; }\n",
         true},
        {u"function f() { N n = new N(); long s = 0;\n"
         u"  for (int i = 0; i < 3; i += 1) s = s * 100 + n.waitWorld(i) + n.add(i, i);\n"
         u"  return s; }\n",
         true},
        {u"function f() { N a = new N(); N b = new M(); long s = 0; String t = \"\";\n"
         u"  for (int i = 0; i < 6; i += 1) { N x = i % 2 == 0 ? a : b; b.m = i;\n"
         u"    s = s * 10 + x.seven(); t += x.tag(\"\" + i % 3); }\n"
         u"  return s + t; }\n",
         true},
        {u"function f() {\n  N b = new M(); String t = \"\";\n  for (int i = 0; i < 5; i += 1)\n"
         u"    t += b.tag(\"\" + i);\n  return t; }\n",
         true},
        {u"function f() {\n  N n = new N(); long s = n.add(1, 2);\n  n = null;\n"
         u"  return s + n.add(3, 4); }\n",
         true},
        // Objects only: the arguments passed on as they are, null among them.
        {u"function f() { N n = new N(); String t = \"\";\n"
         u"  for (int i = 0; i < 8; i += 1) { String p = i % 3 == 0 ? null : \"\" + i;\n"
         u"    t = n.join(t, p); if (i == 5) t = n.join(n.tag(t), n.join(\"a\", null)); }\n"
         u"  return t + n.seven(); }\n",
         true},
        {u"function f() {\n  N n = new N(); String t = \"x\";\n"
         u"  for (int i = 0; i < 4; i += 1)\n"
         u"    t = n.join(i == 2 ? null : t, \"\" + i);\n  return t; }\n",
         false},
        {u"function f() {\n  N n = new N(); String t = \"x\";\n"
         u"  for (int i = 0; i < 4; i += 1) {\n    String p = t; if (i == 2) p = null;\n"
         u"    t = n.join(p, \"\" + i); }\n  return t; }\n",
         true},
        // Receivers of several kinds met in turn at the same sites: a plain
        // instance, a subclass's overriding the natives, then null (the
        // error at its own line and column).
        {u"function f() {\n  N[] a = new N[2]; a[0] = new N(); a[1] = new M();\n"
         u"  String t = \"\";\n  for (int i = 0; i < 7; i += 1) {\n    N x = a[i % 2];\n"
         u"    t += x.tag(\"\" + i % 3) + x.seven() + x.join(t.length() + \"\", \"-\");\n  }\n"
         u"  N y = a[1]; a[1] = null; y = a[1];\n  return t +   y.tag(\"z\"); }\n",
         true},
        {u"function f() {\n  N n = new N(); N k = new M(); String t = \"\";\n"
         u"  for (int i = 0; i < 5; i += 1) {\n    N x = i == 3 ? k : n;\n"
         u"    t += x.tag(\"\" + i) + \"/\" + x.add(i, 1);\n  }\n  return t; }\n",
         true},
    };
    auto run = [&](const char16_t* pwszScript, bool bCompile, bool bCompiled) {
        Restart();
        if (bCompile) {
            CompileFunctions(true);
        }
        std::string strSteps = Run(kClass);
        auto* pClass = vslDynamicCast<Ondrel::ODClass>(Defined(u"N"));
        if (pClass == nullptr) {
            ADD_FAILURE() << "class missing";
            return strSteps;
        }
        for (const NativeRow& row : kNatives) {
            EXPECT_NE(pClass->DefineNativeMethod(m_pContext, nullptr, row.pwszName, u"long",
                                                 row.pwszArguments, nullptr, row.pfn, nullptr, 0),
                      nullptr);
        }
        // tag gives a String: its return class is that.
        EXPECT_NE(pClass->DefineNativeMethod(m_pContext, nullptr, u"tag", u"String", u"String s",
                                             nullptr, &DifferentialNativeTag, nullptr, 0),
                  nullptr);
        EXPECT_NE(pClass->DefineNativeMethod(m_pContext, nullptr, u"join", u"String",
                                             u"String a, String b", nullptr,
                                             &DifferentialNativeJoin, nullptr, 0),
                  nullptr);
        strSteps += Run(pwszScript);
        if (bCompiled) {
            EXPECT_TRUE(IsCompiled(Prototype(u"f"))) << ScriptTest::Utf8(pwszScript);
            EXPECT_EQ(IsNative(Prototype(u"f")), Native());
        }
        Run(u"var r = null;");
        for (int i = 0; i < 2; ++i) {
            strSteps += CallF();
        }
        m_pVM->SetCompileFunctions(false);
        return strSteps;
    };
    for (const auto& script : kScripts) {
        const std::string strInterpreted = run(script.pwszScript, false, false);
        EXPECT_EQ(run(script.pwszScript, true, script.bCompiled), strInterpreted)
            << ScriptTest::Utf8(script.pwszScript);
    }
}

// The this slot of a function or method (the object as received) and the
// returns around it: recursion through a method, this handed back, and
// this assigned, which the interpreter reports where the assignment is.
TEST_P(DifferentialTest, ThisSlotsAndReturns) {
    static const Case kCases[] = {
        {u"class A { long k = 2; long m(long n) { if (n < 2) return n * k; "
         u"return m(n - 1) + m(n - 2); } }\n"
         u"function f() { A a = new A(); return a.m(12); }",
         true},
        {u"function g() { return this; }\n"
         u"function f() { return g() == null; }",
         true},
        {u"function g(int n) {\n  int k = n + 1;\n  var t = this;\n  return k; }\n"
         u"function f() { return g(2); }",
         true},
        {u"class A { long x = 4; long m() { return this.x + 1; } }\n"
         u"function f() { A a = new A(); return a.m(); }",
         true},
        {u"class A { long x = 4; var me() { return this; } }\n"
         u"function f() { A a = new A(); var b = a.me(); b.x = 9; return a.x + b.me().x; }",
         false},
        {u"function g() {\n  this = 3;\n  return 1; }\n"
         u"function f() { return g(); }",
         false},
        {u"class A { long x = 1;\n  long g() { long y = x;\n    this = 3; return y; } }\n"
         u"function f() { A a = new A(); return a.g(); }",
         false},
        {u"class A { long x = 1; long g(long n) { if (n < 1) return x; x = x + n; "
         u"return g(n - 1); } }\n"
         u"function f() { A a = new A(); return a.g(5) + \",\" + a.x; }",
         true},
    };
    CHECK_CASES(kCases);
}

// Functions calling themselves through the raw entry: returns of the
// parameter before any join, of sums after the calls, of a number beyond
// the declared class, with a local to release, with two arguments, and
// errors in the base case and in an argument, at their lines and columns.
TEST_P(DifferentialTest, RawSelfCallsAndTheirReturns) {
    static const Case kCases[] = {
        {u"int g(int n) {\n  if (n < 1) return 10 / n;\n  return g(n - 1) + 1; }\n"
         u"function f() { return g(3); }",
         true},
        {u"int g(int n) { if (n < 2) return n; int a = g(n - 1); int b = g(n - 2); "
         u"return a + b; }\n"
         u"function f() { return g(12); }",
         true},
        {u"int g(int n) { String s = \"x\" + n; if (n < 2) return s.length(); "
         u"return g(n - 1) + g(n - 2) + s.length(); }\n"
         u"function f() { return g(8); }",
         true},
        {u"int g(int n) { if (n < 1) return 2147483647; return g(n - 1) + n; }\n"
         u"function f() { return g(3); }",
         true},
        {u"int g(int n) {\n  if (n < 1) return 0;\n  int[] a = new int[2];\n"
         u"  return g(n - 1) + g(a[n]); }\n"
         u"function f() { return g(3); }",
         true},
        {u"long g(long a, long b) { if (a < 1) return b; return g(a - 1, b * 2 + a); }\n"
         u"function f() { return g(10, 1) + \",\" + g(0, 5); }",
         true},
        {u"int g(int n, int k) { if (n < 1) return k; return g(n - 1, k + n) + g(n - 1, 0); }\n"
         u"function f() { return g(6, 1); }",
         true},
        {u"int g(int n) { if (n < 1) return 1; int k = n * 3; "
         u"return k + g(n - 1) * (k - g(n - 2)) + n; }\n"
         u"function f() { return g(7); }",
         true},
        {u"int g(int n) { short s = 300; byte b = 200; if (n < 1) return s; if (n < 2) return b; "
         u"return g(n - 1) + g(n - 2) + s; }\n"
         u"function f() { return g(6); }",
         true},
        {u"int g(int n) { long b = 3000000000; if (n < 1) return b; return g(n - 1); }\n"
         u"function f() { return g(2); }",
         true},
        {u"short g(int n) { int k = 40000; if (n < 1) return k; return g(n - 1); }\n"
         u"function f() { return g(2); }",
         true},
        {u"int g(int a, int b) { if (a < 1) return b; int c = a - 1; "
         u"return g(c, c) + c * 10 + g(c + 0, (c + 0) * 2); }\n"
         u"function f() { return g(5, 2); }",
         true},
    };
    CHECK_CASES(kCases);
}

// Elements of number arrays read and stored by the number natives: the
// values, and the errors of a read, of a store with a quiet right side and
// with one that calls, of a null array and of a real array, at their lines
// and columns.
TEST_P(DifferentialTest, NumberElementsReadAndStored) {
    static const Case kCases[] = {
        {u"function f() { int[] a = new int[5]; for (int i = 0; i < 5; i++) a[i] = i * i;\n"
         u"  long s = 0; for (int i = 1; i < 5; i++) { a[i] = a[i] + a[i - 1] % 3; s += a[i]; }\n"
         u"  return s + \",\" + a[4]; }",
         true},
        {u"function f() { int[] a = new int[3]; int i = 1;\n  long s = a[i] +\n    a[i + 2];\n"
         u"  return s; }",
         true},
        {u"function f() { int[] a = new int[3]; int i = 3;\n  a[i] = 7;\n  return a[0]; }", true},
        {u"function g() { return 4; }\n"
         u"function f() { int[] a = new int[3]; int i = -1;\n  a[i] = g();\n  return a[0]; }",
         true},
        {u"function f() { int[] a = null; int i = 0;\n  return 1 + a[i]; }", true},
        {u"function f() { int[] a = new int[4]; for (int i = 0; i < 4; i++) a[i] = i + 1;\n"
         u"  int i = 0; long s = a[i] + a[i = 2] * 10 + a[i] * 100;\n"
         u"  int[] b = a; long t = 0; for (int k = 0; k < 4; k++) t += b[k] * a[3 - k];\n"
         u"  return s + \",\" + t + \",\" + i; }",
         true},
        {u"function f() { int[] a = new int[3]; long s = 0;\n"
         u"  for (int i = 0; i < 5; i++) s += a[i];\n  return s; }",
         true},

        {u"function f() { double[] a = new double[3]; a[1] = 2.5; int i = 1;\n"
         u"  double d = a[i] * 2.0 + a[i - 1];\n  a[i + 1] = d;\n  return a[2] + \",\" + a[i + 5]; "
         u"}",
         true},
    };
    CHECK_CASES(kCases);
}

// Element stores in loops, made by native code from the registers the
// array, the index and the number are pushed from: every width, with
// numbers that do not fit it, the index or another element as the number,
// a right side that calls, arrays of reals given integers, and the store's
// errors met after the site has stored (an index past the end, a negative
// one, a null array) at their lines and columns.
TEST_P(DifferentialTest, NumberElementStoresInLoops) {
    static const Case kCases[] = {
        {u"function f() { byte[] b = new byte[6]; char[] c = new char[6]; short[] h = new "
         u"short[6]; int[] n = new int[6]; long[] l = new long[6]; String t = \"\";\n"
         u"  for (int i = 0; i < 6; i++) { long v = 9223372036854775807 - i * 1234567891;\n"
         u"    b[i] = v; c[i] = v; h[i] = v; n[i] = v; l[i] = v; }\n"
         u"  for (int i = 0; i < 6; i++) t += b[i] + \":\" + c[i] + \":\" + h[i] + \":\" + n[i] + "
         u"\":\" + l[i] + \";\";\n  return t; }",
         true},
        {u"function f() { int[] a = new int[8]; for (int i = 0; i < 8; i++) a[i] = i;\n"
         u"  for (int p = 0; p < 3; p++) for (int i = 1; i < 8; i++) a[i] = a[i - 1] * 3 + "
         u"a[i];\n  long s = 0; for (int i = 0; i < 8; i++) { a[7 - i] = a[i]; s = s * 7 + "
         u"a[7 - i]; }\n  return s + \",\" + a[0] + \",\" + a[7]; }",
         true},
        {u"function g(int k) { return k * k - 5; }\n"
         u"function f() { long[] a = new long[5]; long s = 0;\n"
         u"  for (int i = 0; i < 5; i++) { a[i] = g(i); s += a[i]; }\n  return s + \",\" + "
         u"a[4]; }",
         true},
        {u"function f() { double[] d = new double[4]; float[] e = new float[4]; long s = 0;\n"
         u"  for (int i = 0; i < 4; i++) { d[i] = i * 3; e[i] = d[i] / 2.0; d[i] = d[i] + "
         u"e[i]; }\n  return d[3] + \",\" + e[3] + \",\" + d[1]; }",
         true},
        {u"function f() { int[] a = new int[4]; int[] b = new int[4]; long s = 0;\n"
         u"  for (int i = 0; i < 8; i++) { int[] c = i % 2 == 0 ? a : b; c[i / 2] = i + 1; }\n"
         u"  for (int i = 0; i < 4; i++) s = s * 10 + a[i] * b[i];\n  return s; }",
         true},
        // The errors, after the same site has stored.
        {u"function f() { int[] a = new int[3]; long s = 0;\n"
         u"  for (int i = 0; i < 5; i++) {\n    a[i] = i + 1;\n    s += a[i]; }\n  return s; }",
         true},
        {u"function g(int k) { return k + 10; }\n"
         u"function f() { long[] a = new long[4]; long s = 0;\n"
         u"  for (int i = 3; i > -3; i--) {\n    a[i] = g(i);\n    s += a[i]; }\n  return s; }",
         true},
        {u"function f() { int[] a = new int[4]; long s = 0;\n"
         u"  for (int i = 0; i < 4; i++) {\n    if (i == 2) a = null;\n    a[i] = s;\n"
         u"    s += i; }\n  return s; }",
         true},
        {u"function f() { double[] a = new double[2]; double x = 0.5;\n"
         u"  for (int i = 0; i < 3; i++) {\n    x = x * 3.0;\n    a[i] = x; }\n  return a[1]; "
         u"}",
         true},
    };
    CHECK_CASES(kCases);
}

// Values handed from one register to another through the stack in the
// general forms (the truth of an object, integer members read and written,
// a member of a null object at its line and column).
TEST_P(DifferentialTest, ValuesHandedOnThroughTheStack) {
    static const Case kCases[] = {
        {u"function f() { var o = \"x\"; int n = 0; if (o) n++; Object p = null; "
         u"if (p) n += 10; var q = 0; if (q) n += 100; return n; }",
         true},
        {u"class P { long x = 1; long y = 2; }\n"
         u"function f() { P o = new P(); for (int i = 0; i < 7; i++) { o.x = o.x + i; "
         u"o.y = o.y + o.x % 3; } return o.x + \",\" + o.y; }",
         true},
        {u"class P { long x = 1; }\n"
         u"function f() { P o = new P(); long s = o.x;\n  o = null;\n  return s + o.x; }",
         true},
    };
    CHECK_CASES(kCases);
}

// kinds(...): one letter per argument as the native receives it: "0" for
// no object at all, "n" for an object that holds nothing (null), "v" for a
// value; a native that dereferences its argument without a test works with
// the second and faults on the first.
Ondrel::ODObject* DifferentialNativeKinds(Ondrel::ODContext* pContext, void*, Ondrel::ODObject*,
                                          Ondrel::ODObject** ppArgs, int32_t nArgCount) {
    SSystem::SString strText(u"");
    for (int32_t i = 0; i < nArgCount; ++i) {
        Ondrel::ODObject* p = ppArgs[i];
        strText.AppendText(p == nullptr ? u"0" : p->Dereference() == nullptr ? u"n" : u"v");
    }
    return pContext->NewString(strText);
}

// Calls f() twice, then twice after each replacement of B's methods v and
// the second one by those of S, R and U, and twice after natives of B
// declared String and long take their places (the second with the
// arguments given); each call's value and error with its line and column.
std::string DifferentialTest::CallAcrossReplacements(Ondrel::ODClass* pB,
                                                     const char16_t* pwszSecond,
                                                     const char16_t* pwszSecondArgs) {
    std::string strSteps;
    Run(u"var r = null;");
    std::vector<Ondrel::ODFunctionObject*> replaced;
    strSteps += CallF();
    strSteps += CallF();
    for (const char16_t* pwszClass : {u"S", u"R", u"U"}) {
        auto* pOther = vslDynamicCast<Ondrel::ODClass>(Defined(pwszClass));
        for (const char16_t* pwszName : {u"v", pwszSecond}) {
            Ondrel::ODFunctionObject* pMethod =
                pOther != nullptr ? pOther->FindMethod(pwszName) : nullptr;
            if (pMethod == nullptr) {
                ADD_FAILURE() << "method missing";
                continue;
            }
            replaced.push_back(pB->FindMethod(pwszName));
            pB->AddMethod(m_pContext, pwszName, new Ondrel::ODFunctionObject(m_pContext, *pMethod));
            m_pContext->ReleaseObject(pMethod);
        }
        strSteps += CallF();
        strSteps += CallF();
    }
    for (const char16_t* pwszReturn : {u"String", u"long"}) {
        replaced.push_back(pB->FindMethod(u"v"));
        replaced.push_back(pB->FindMethod(pwszSecond));
        EXPECT_NE(pB->DefineNativeMethod(m_pContext, nullptr, u"v", pwszReturn, u"long k", nullptr,
                                         &DifferentialNativeKinds, nullptr, 0),
                  nullptr);
        EXPECT_NE(
            pB->DefineNativeMethod(m_pContext, nullptr, pwszSecond, pwszReturn, pwszSecondArgs,
                                   nullptr, &DifferentialNativeKinds, nullptr, 0),
            nullptr);
        strSteps += CallF();
        strSteps += CallF();
    }
    for (Ondrel::ODFunctionObject* pOld : replaced) {
        m_pContext->ReleaseObject(pOld);
    }
    return strSteps;
}

// Null given to the natives of a class from compiled code: the literal, a
// null typed and untyped local, element, member and function result, beside
// numbers the call boxes, through a typed local, an untyped value and the
// class itself (a static native); the native receives an object that holds
// nothing, as the interpreter gives it.
TEST_P(DifferentialTest, NullArgumentsOfNatives) {
    static const char16_t* const kClass =
        u"class N { Object m = null; }\n"
        u"function none() { return null; }\n"
        u"function nothing() { }\n";
    static const struct {
        const char16_t* pwszScript;
        bool bCompiled;
    } kScripts[] = {
        {u"function f() { N n = new N(); return n.kinds(null, 1) + n.kinds(2, null, null); }",
         true},
        {u"function f() { N n = new N(); String s = null; Object o = null; N[] a = new N[2];\n"
         u"  return n.kindS(s) + n.kinds(o, a[1], n.m, none(), s); }",
         true},
        {u"function f() { N n = new N(); String t = \"\";\n"
         u"  for (int i = 0; i < 4; i += 1) t += n.kindL(i, null) + n.kindL(i, n) + \",\";\n"
         u"  return t + n.kindL(7, null); }",
         true},
        {u"function f() { N n = new N(); return n.kinds(nothing(), nothing(), 1); }", true},
        {u"function f() { N n = new N(); String s = null; short h = 3;\n"
         u"  return n.kindL(h, s) + n.kindS(null); }",
         true},
        {u"function f() { var v = new N(); return v.kinds(null, 3) + v.kindS(null); }", false},
        {u"function f() { return N.skinds(null, 4) + N.skinds(); }", true},
    };
    auto run = [&](const char16_t* pwszScript, bool bCompile, bool bCompiled) {
        Restart();
        if (bCompile) {
            CompileFunctions(true);
        }
        std::string strSteps = Run(kClass);
        auto* pClass = vslDynamicCast<Ondrel::ODClass>(Defined(u"N"));
        if (pClass == nullptr) {
            ADD_FAILURE() << "class missing";
            return strSteps;
        }
        static const struct {
            const char16_t* pwszName;
            const char16_t* pwszArguments;
        } kNatives[] = {
            {u"kinds", u"..."},
            {u"kindS", u"String s"},
            {u"kindL", u"long k, Object o"},
        };
        for (const auto& row : kNatives) {
            EXPECT_NE(pClass->DefineNativeMethod(m_pContext, nullptr, row.pwszName, u"String",
                                                 row.pwszArguments, nullptr,
                                                 &DifferentialNativeKinds, nullptr, 0),
                      nullptr);
        }
        EXPECT_NE(
            pClass->DefineNativeStaticFunction(m_pContext, nullptr, u"skinds", u"String", u"...",
                                               nullptr, &DifferentialNativeKinds, nullptr),
            nullptr);
        strSteps += Run(pwszScript);
        if (bCompiled) {
            EXPECT_TRUE(IsCompiled(Prototype(u"f"))) << ScriptTest::Utf8(pwszScript);
            EXPECT_EQ(IsNative(Prototype(u"f")), Native());
        }
        Run(u"var r = null;");
        for (int i = 0; i < 2; ++i) {
            strSteps += CallF();
        }
        m_pVM->SetCompileFunctions(false);
        return strSteps;
    };
    for (const auto& script : kScripts) {
        const std::string strInterpreted = run(script.pwszScript, false, false);
        EXPECT_EQ(strInterpreted.find('0'), std::string::npos) << strInterpreted;
        EXPECT_EQ(run(script.pwszScript, true, script.bCompiled), strInterpreted)
            << ScriptTest::Utf8(script.pwszScript);
    }
}

// Methods replaced by the host with ones that declare another return
// class (a String, a double, none, a native declared String, and a native
// declared long that gives a String): the value each call gives is the one
// the method found there gives, converted by that method's own return class
// (a native's as it is), as the interpreter gives it; the compiled caller
// does not convert it to the class of the method it was compiled against.
TEST_P(DifferentialTest, MethodReplacedByOneOfAnotherReturnClass) {
    static const char16_t* const kClasses =
        u"class B { String v(long k) { return \"b\" + k; } long w() { return 7; } }\n"
        u"class D extends B { }\n"
        u"class S { long v(long k) { return k * 10; } String w() { return \"sw\"; } }\n"
        u"class R { double v(long k) { return k + 0.5; } double w() { return 0.5; } }\n"
        u"class U { var v(long k) { return \"u\" + k; } var w() { return \"uw\"; } }\n";
    static const char16_t* const kFunctions[] = {
        u"function f() { B x = new B(); D y = new D(); String t = \"\";\n"
        u"  for (long i = 0; i < 3; i += 1) t += x.v(i) + \"/\" + y.v(i) + \",\";\n"
        u"  return t; }\n",
        u"function f() { B x = new B(); var t = x.v(4); return t; }\n",
        u"function f() { B x = new B();\n  String n = x.v(2);\n  return n; }\n",
        u"function f() { B x = new B(); var t = x.w(); return t + \",\" + x.w(); }\n",
        // Later operations on the value: a member call, sums, a comparison,
        // a conversion into a local, an element, each as the value found
        // there takes it (errors at their line and column).
        u"function f() { B x = new B(); long s = 0;\n"
        u"  for (long i = 0; i < 3; i += 1)\n    s += x.v(i).length();\n  return s; }\n",
        u"function f() { B x = new B();\n  String t = x.v(3) + 1;\n  return t + (x.v(2) == "
        u"\"b2\"); "
        u"}\n",
        u"function f() { B x = new B();\n  var t = x.w() + 1;\n  long k = x.w() * 2;\n"
        u"  return t + \",\" + k; }\n",
        u"function f() { B x = new B();\n  String t = x.v(1).substring(1) + x.w();\n"
        u"  return t; }\n",
        u"function f() { B x = new B(); int[] a = new int[9];\n  a[x.w()] = 5;\n"
        u"  return a[7] + x.w() % 3; }\n",
    };
    for (const char16_t* pwszFunction : kFunctions) {
        auto run = [&](bool bCompile) {
            Restart();
            if (bCompile) {
                CompileFunctions(true);
            }
            std::string strSteps;
            EXPECT_EQ(Run(kClasses), "");
            EXPECT_EQ(Run(pwszFunction), "");
            if (bCompile) {
                EXPECT_TRUE(IsCompiled(Prototype(u"f")));
            }
            auto* pB = vslDynamicCast<Ondrel::ODClass>(Defined(u"B"));
            if (pB == nullptr) {
                ADD_FAILURE() << "class missing";
                return strSteps;
            }
            strSteps += CallAcrossReplacements(pB, u"w", u"");
            m_pVM->SetCompileFunctions(false);
            return strSteps;
        };
        const std::string strInterpreted = run(false);
        EXPECT_EQ(run(true), strInterpreted) << ScriptTest::Utf8(pwszFunction);
    }
}

// Methods of an integer return class that compiled callers call at their
// raw entry, replaced by the host with ones of another return class (a
// String, a double, none, a native declared String, and a native declared
// long that gives a String): each call gives the value the method found
// there gives, as the interpreter gives it, kept as it is, added to, and
// assigned into a local of the class compiled against (errors at their line
// and column), also when the caller is itself called at its code's address
// by another compiled function.
TEST_P(DifferentialTest, RawEntryMethodReplacedByOneOfAnotherReturnClass) {
    static const char16_t* const kClasses =
        u"class B { long v(long k) { return k * 10; } int n(int k) { return k + 1; } }\n"
        u"class S { String v(long k) { return \"s\" + k; } String n(int k) { return \"sn\"; } }\n"
        u"class R { double v(long k) { return k + 0.5; } double n(int k) { return 0.5; } }\n"
        u"class U { var v(long k) { return \"u\" + k; } var n(int k) { return k * 3; } }\n";
    static const char16_t* const kFunctions[] = {
        u"function f() { B x = new B(); String t = \"\";\n"
        u"  for (long i = 0; i < 3; i += 1) t += x.v(i) + \"/\" + x.n(i) + \",\";\n"
        u"  return t; }\n",
        u"function f() { B x = new B(); var t = x.v(4); return t + \",\" + x.n(2); }\n",
        u"function f() { B x = new B();\n  var t = x.v(2) + 1;\n  return t + \",\" + (x.n(1) + 1); "
        u"}\n",
        u"function f() { B x = new B();\n  long z = x.v(3);\n  int m = x.n(3);\n"
        u"  return z + \",\" + m; }\n",
        u"function f() { B x = new B(); long s = 0;\n  for (long i = 0; i < 4; i += 1)\n"
        u"    s += x.v(i) * 2;\n  return s; }\n",
        u"function g(long k) { B x = new B(); var t = x.v(k);\n  return t + \",\" + x.n(1); }\n"
        u"function f() { return g(3) + \"/\" + g(4); }\n",
    };
    for (const char16_t* pwszFunction : kFunctions) {
        auto run = [&](bool bCompile) {
            Restart();
            if (bCompile) {
                CompileFunctions(true);
            }
            std::string strSteps;
            EXPECT_EQ(Run(kClasses), "");
            EXPECT_EQ(Run(pwszFunction), "");
            auto* pB = vslDynamicCast<Ondrel::ODClass>(Defined(u"B"));
            if (pB == nullptr) {
                ADD_FAILURE() << "class missing";
                return strSteps;
            }
            if (bCompile) {
                EXPECT_TRUE(IsCompiled(Prototype(u"f")));
                // Both methods have a raw entry, which gives the number.
                for (const char16_t* pwszName : {u"v", u"n"}) {
                    Ondrel::ODFunctionObject* pMethod = pB->FindMethod(pwszName);
                    if (pMethod == nullptr) {
                        ADD_FAILURE() << "method missing";
                        continue;
                    }
                    bool bRawResult = false;
                    EXPECT_NE(Ondrel::ODCompilerDriver::RawEntryOffset(
                                  m_pContext->GetVirtualMachine(),
                                  pMethod->GetPrototype(0)->m_vmCode, &bRawResult),
                              0u);
                    EXPECT_TRUE(bRawResult);
                    m_pContext->ReleaseObject(pMethod);
                }
            }
            strSteps += CallAcrossReplacements(pB, u"n", u"int k");
            m_pVM->SetCompileFunctions(false);
            return strSteps;
        };
        const std::string strInterpreted = run(false);
        EXPECT_EQ(run(true), strInterpreted) << ScriptTest::Utf8(pwszFunction);
    }
}

// Classes derived, after a caller was compiled, from the class it was
// compiled for, whose method of that name declares another return class (a
// String, a double, none) or the same one, or is a native declared long
// that gives a String, with an instance of theirs reaching a call at the
// raw entry, in the caller and in a method it inherits through a class
// derived before, the class declared after the caller and before it: each
// call gives what the interpreter gives (errors at their line and column).
TEST_P(DifferentialTest, RawEntryMethodOverriddenByALaterClass) {
    static const char16_t* const kClasses =
        u"class B { long v(long k) { return k * 10; }\n"
        u"  long m(long k) { return v(k) + 1; } }\n"
        u"class D extends B { }\n"
        u"var pick = null;\n";
    static const char16_t* const kFunction =
        u"function f() { B x = new B();\n  if (pick != null) x = pick;\n"
        u"  var t = x.v(2);\n  long z = x.v(3) + 1;\n  return t + \",\" + z + \",\" + x.m(4); }\n";
    static const struct {
        const char16_t* pwszLater;
        bool bNative;
    } kLater[] = {
        {u"class X extends D { String v(long k) { return \"x\" + k; } }\n", false},
        {u"class X extends D { double v(long k) { return k + 0.5; } }\n", false},
        {u"class X extends D { var v(long k) { return \"u\" + k; } }\n", false},
        {u"class X extends D { long v(long k) { return k + 1; } }\n", false},
        {u"class X extends D { }\n", true},
    };
    // The derived class declared after f, then before it.
    for (const bool bBefore : {false, true}) {
        for (const auto& later : kLater) {
            auto run = [&](bool bCompile) {
                Restart();
                if (bCompile) {
                    CompileFunctions(true);
                }
                std::string strSteps = Run(kClasses);
                if (bBefore && !later.bNative) {
                    strSteps += Run(later.pwszLater);
                }
                strSteps += Run(kFunction);
                if (bCompile) {
                    EXPECT_TRUE(IsCompiled(Prototype(u"f")));
                }
                Run(u"var r = null;");
                strSteps += CallF();
                if (!bBefore || later.bNative) {
                    strSteps += Run(later.pwszLater);
                }
                if (later.bNative) {
                    auto* pX = vslDynamicCast<Ondrel::ODClass>(Defined(u"X"));
                    if (pX == nullptr) {
                        ADD_FAILURE() << "class missing";
                        return strSteps;
                    }
                    EXPECT_NE(pX->DefineNativeMethod(m_pContext, nullptr, u"v", u"long", u"long k",
                                                     nullptr, &DifferentialNativeKinds, nullptr, 0),
                              nullptr);
                }
                strSteps += Run(u"pick = new X();");
                strSteps += CallF();
                strSteps += CallF();
                m_pVM->SetCompileFunctions(false);
                return strSteps;
            };
            const std::string strInterpreted = run(false);
            EXPECT_EQ(run(true), strInterpreted) << ScriptTest::Utf8(later.pwszLater) << bBefore;
        }
    }
}

// Natives of a class whose value is not of the return class they declare
// (a String from natives declared long and int, a 64-bit Integer from one
// declared int): the interpreter takes a native's value as it is, and so
// does compiled code, through a typed local, an untyped one and a sum.
Ondrel::ODObject* DifferentialNativeWide(Ondrel::ODContext* pContext, void*, Ondrel::ODObject*,
                                         Ondrel::ODObject**, int32_t) {
    return pContext->NewInteger(int64_t(1) << 40, Ondrel::ODInteger::widthS64);
}

TEST_P(DifferentialTest, NativeValuesOfAnotherClassThanDeclared) {
    static const char16_t* const kScripts[] = {
        u"function f() { N n = new N(); var t = n.textL(1); return t + \",\" + n.textI(2); }",
        u"function f() { N n = new N(); var t = n.wide(); return t + \",\" + (n.wide() + 1); }",
        u"function f() { N n = new N(); String s = \"\" + n.textL(1) + n.wide(); return s; }",
        u"function f() { N n = new N(); int x = n.wide(); long y = n.textL(1); "
        u"return x + \",\" + y; }",
        u"function f() { N n = new N(); long s = 0;\n"
        u"  for (int i = 0; i < 3; i += 1) s += n.wide() / 1024 + i;\n  return s; }",
    };
    auto run = [&](const char16_t* pwszScript, bool bCompile) {
        Restart();
        if (bCompile) {
            CompileFunctions(true);
        }
        std::string strSteps = Run(u"class N { }\n");
        auto* pClass = vslDynamicCast<Ondrel::ODClass>(Defined(u"N"));
        if (pClass == nullptr) {
            ADD_FAILURE() << "class missing";
            return strSteps;
        }
        EXPECT_NE(pClass->DefineNativeMethod(m_pContext, nullptr, u"textL", u"long", u"long k",
                                             nullptr, &DifferentialNativeKinds, nullptr, 0),
                  nullptr);
        EXPECT_NE(pClass->DefineNativeMethod(m_pContext, nullptr, u"textI", u"int", u"long k",
                                             nullptr, &DifferentialNativeKinds, nullptr, 0),
                  nullptr);
        EXPECT_NE(pClass->DefineNativeMethod(m_pContext, nullptr, u"wide", u"int", u"", nullptr,
                                             &DifferentialNativeWide, nullptr, 0),
                  nullptr);
        strSteps += Run(pwszScript);
        if (bCompile) {
            EXPECT_TRUE(IsCompiled(Prototype(u"f"))) << ScriptTest::Utf8(pwszScript);
        }
        Run(u"var r = null;");
        for (int i = 0; i < 2; ++i) {
            strSteps += CallF();
        }
        m_pVM->SetCompileFunctions(false);
        return strSteps;
    };
    for (const char16_t* pwszScript : kScripts) {
        const std::string strInterpreted = run(pwszScript, false);
        EXPECT_EQ(run(pwszScript, true), strInterpreted) << ScriptTest::Utf8(pwszScript);
    }
}

// Natives defined on a class after a class derived from it (and one
// derived from that) was declared, and a class derived after them: calls on
// instances of each, through a local of the base class, of the derived class
// and an untyped one, in a loop where the classes take turns, and calls of
// an overload added to a method the derived class took over. Each call
// gives what the interpreter gives, its errors at the same line and column.
TEST_P(DifferentialTest, NativesDefinedAfterADerivedClass) {
    static const char16_t* const kClasses =
        u"class N { long m = 4; long v(long k) { return k + m; }\n"
        u"  String t(long k) {\n    return join(\"t\", \"\" + k); } }\n"
        u"class Q { String s = \"\"; Q(a, b) { s = \"Q\" + a + b; } }\n"
        u"class M extends N { long own() { return m * 3; } var pair = 5;\n"
        u"  var fn = function(a, b) { return \"F\" + a + b + this.m; };\n"
        u"  var cls = Q; var none = null; }\n"
        u"class L extends M { }\n"
        u"var hits = 0;\nfunction hit() { hits += 1; return \"h\" + hits; }\n";
    static const char16_t* const kLater = u"class K extends N { }\n";
    static const struct {
        const char16_t* pwszScript;
        bool bCompiled;
    } kScripts[] = {
        {u"function f() {\n  N b = new M(); String t = \"x\";\n  t = b.join(t, \"1\");\n"
         u"  return t; }\n",
         true},
        {u"function f() {\n  M b = new M(); long s = b.own();\n  s += b.add(1, 2);\n"
         u"  return s; }\n",
         false},
        {u"function f() {\n  var b = new L();\n  return b.join(\"a\", \"b\"); }\n", false},
        {u"function f() {\n  L b = new L(); long s = b.own();\n  return s + b.add(3, 4); }\n",
         false},
        {u"function f() { N[] o = new N[4]; o[0] = new N(); o[1] = new K(); o[2] = new M();\n"
         u"  o[3] = new L(); long s = 0; String t = \"\";\n"
         u"  for (int i = 0; i < 8; i += 1) { N x = o[i % 4];\n"
         u"    s = s * 3 + x.add(i, 1) % 1000; t = x.join(t, \"\" + i); }\n"
         u"  return s + \",\" + t; }\n",
         true},
        {u"function f() { N a = new N(); N c = new K(); long s = 0;\n"
         u"  for (int i = 0; i < 4; i += 1) s = s * 10 + a.add(i, 2) + c.add(i, 3);\n"
         u"  return s + \",\" + c.join(\"k\", null); }\n",
         true},
        // An overload of v of two arguments added to N after M took v over.
        {u"function f() {\n  N a = new N(); N b = new M(); long s = a.v(1, 2);\n"
         u"  s += b.v(5);\n  s += b.v(1,\n    2);\n  return s; }\n",
         true},
        {u"function f() {\n  N a = new N(); N b = new K();\n  return a.v(3, 4) + b.v(3, 4) + "
         u"b.v(2); }\n",
         true},
        // A member of M named as a native N gained later.
        {u"function f() {\n  N a = new N(); N b = new M();\n  String s = a.pair(\"p\", \"q\");\n"
         u"  return s + b.pair(\"r\", null); }\n",
         true},
        // Members of M named as natives N gained later that hold a function
        // (called with this), a class (constructed), null and a number;
        // the arguments are evaluated only when the member is called.
        {u"function f() {\n  N a = new N(); N b = new M();\n  String s = a.fn(\"p\", \"q\");\n"
         u"  return s + b.fn(\"r\", 1) + b.fn(hit(), hits); }\n",
         true},
        {u"function show(o) { return o.s; }\n"
         u"function f() {\n  N b = new M(); var t = b.cls(\"c\", hit());\n"
         u"  return show(t) + \",\" + hits; }\n",
         true},
        {u"function show(o) { return o.s; }\n"
         u"function f() {\n  N b = new L(); var t = b.cls(\"2\", \"3\");\n"
         u"  return show(t) + show(b.cls(\"x\", null)); }\n",
         true},
        {u"function f() {\n  N a = new N(); N b = new M();\n  return a.none(\"p\", \"q\") +\n"
         u"    b.none(\"r\", null); }\n",
         true},
        {u"function p(N b) {\n  return b.pair(hit(), \"q\"); }\n"
         u"function q(N b) {\n  String s = \"s\";\n  return s + b.none(\"r\",\n    hit()); }\n"
         u"function f() { N b = new M();\n  try { p(b); } catch (e) { }\n"
         u"  try { q(b); } catch (e) { }\n  return hits; }\n",
         false},
        // A method of N that calls the native by its bare name, on this.
        {u"function f() {\n  N a = new N(); N b = new M();\n  String s = a.t(1);\n"
         u"  return s + b.t(2); }\n",
         true},
    };
    auto run = [&](const char16_t* pwszScript, bool bCompile, bool bCompiled) {
        Restart();
        if (bCompile) {
            CompileFunctions(true);
        }
        std::string strSteps = Run(kClasses);
        auto* pClass = vslDynamicCast<Ondrel::ODClass>(Defined(u"N"));
        if (pClass == nullptr) {
            ADD_FAILURE() << "class missing";
            return strSteps;
        }
        EXPECT_NE(
            pClass->DefineNativeMethod(m_pContext, nullptr, u"add", u"long", u"long a, long b",
                                       nullptr, &DifferentialNativeAdd, nullptr, 0),
            nullptr);
        EXPECT_NE(pClass->DefineNativeMethod(m_pContext, nullptr, u"join", u"String",
                                             u"String a, String b", nullptr,
                                             &DifferentialNativeJoin, nullptr, 0),
                  nullptr);
        EXPECT_NE(pClass->DefineNativeMethod(m_pContext, nullptr, u"v", u"long", u"long a, long b",
                                             nullptr, &DifferentialNativeAdd, nullptr, 0),
                  nullptr);
        for (const char16_t* pwszName : {u"pair", u"fn", u"cls", u"none"}) {
            EXPECT_NE(pClass->DefineNativeMethod(m_pContext, nullptr, pwszName, u"String",
                                                 u"String a, String b", nullptr,
                                                 &DifferentialNativeJoin, nullptr, 0),
                      nullptr);
        }
        strSteps += Run(kLater);
        strSteps += Run(pwszScript);
        if (bCompiled) {
            EXPECT_TRUE(IsCompiled(Prototype(u"f"))) << ScriptTest::Utf8(pwszScript);
            EXPECT_EQ(IsNative(Prototype(u"f")), Native());
        }
        Run(u"var r = null;");
        for (int i = 0; i < 2; ++i) {
            strSteps += CallF();
        }
        m_pVM->SetCompileFunctions(false);
        return strSteps;
    };
    for (const auto& script : kScripts) {
        const std::string strInterpreted = run(script.pwszScript, false, false);
        EXPECT_EQ(run(script.pwszScript, true, script.bCompiled), strInterpreted)
            << ScriptTest::Utf8(script.pwszScript);
    }
}

// The positions compiled method calls note (where the runtime reports a
// method that this's class lacks) go with the script whose groups they
// name: none is left once the script is freed.
TEST_P(DifferentialTest, NotedCallPositionsGoWithTheirScript) {
    Restart();
    CompileFunctions(true);
    Run(u"var r = null;");
    Ondrel::ODScript* pScript = Parse(
        u"class N { long v(long k) { return k; } }\n"
        u"function f() { N n = new N();\n  return n.v(1) + n.v(2); }\n");
    Ondrel::ODCodeStream stream(pScript);
    m_pContext->ExecuteStatements(stream, nullptr);
    EXPECT_EQ(ScriptTest::PendingMessage(*m_pContext), "");
    EXPECT_TRUE(IsCompiled(Prototype(u"f")));
    EXPECT_EQ(CallF(), "3;");
    const Ondrel::ODScript* pFreed = pScript;
    EXPECT_GT(Ondrel::odMissingMethodPositionCount(pFreed), 0u);
    Restart();
    EXPECT_EQ(Ondrel::odMissingMethodPositionCount(pFreed), 0u);
}

// A recursion without end stops with the interpreter's error at the line
// and column of the call that found no room, in a body that spans several
// lines: the call on the second or third line, typed functions and not, a
// method, a call nested in another call's argument, and frames of several
// sizes (the room runs out in the callee's entry or at the call itself).
TEST_P(DifferentialTest, RunawayRecursionsStopAtTheCall) {
    static const Case kCases[] = {
        {u"int g(int n) { long a = n; long b = a * 3; int[] c = new int[2];\n"
         u"  return g(n + 1) + a + b + c[0]; }\nfunction f() { return g(0); }\n",
         true},
        {u"function g(n) {\n  var a = n;\n  return g(n + 1) + 1;\n}\n"
         u"function f() {\n  return g(0);\n}\n",
         true},
        {u"function g(n) {\n  return 1 +\n    g(n + 1);\n}\nfunction f() { return g(0); }\n", true},
        {u"long g(int n) {\n  long a = n; long b = a * 2; long c = b + a; long d = c * c;\n"
         u"  long x = g(n + 1); return x + a + b + c + d; }\nfunction f() { return g(0); }\n",
         true},
        {u"long g(int a, int b, int c, int d, int e) {\n  int s = a + b;\n"
         u"  return g(a + 1, b, c, d, e) + s; }\nfunction f() { return g(0, 1, 2, 3, 4); }\n",
         true},
        {u"int h(int a, int b) { return a + b; }\n"
         u"int g(int n) {\n  int k = n * 2;\n  return h(k,\n    g(n + 1)); }\n"
         u"function f() { return g(0); }\n",
         true},
        {u"function h(a, b) { return a + b; }\n"
         u"function g(n) {\n  return h(n, g(n + 1));\n}\nfunction f() { return g(0); }\n",
         true},
        {u"class R {\n  long down(long k) {\n    long j = k * 2;\n    return down(k + 1) + j;\n"
         u"  }\n}\nfunction f() { R r = new R(); return r.down(0); }\n",
         true},
        {u"class R {\n  long down(long k) {\n    R o = this;\n    return o.down(k + 1);\n"
         u"  }\n}\nfunction f() { R r = new R(); return r.down(0); }\n",
         true},
        {u"int g(int n) {\n  int s = 0;\n  for (int i = 0; i < 2; i++)\n    s += g(n + i);\n"
         u"  return s; }\nfunction f() { return g(0); }\n",
         true},
        // defaults made for the call, the call in a condition and in a choice
        {u"function g(a, b = 5) {\n  var s = a + b;\n  return g(s) + 1;\n}\n"
         u"function f() { return g(0); }\n",
         true},
        {u"int g(int n) {\n  if (n > 3 &&\n      g(n + 1) > 0)\n    return 1;\n"
         u"  return g(n + 1); }\nfunction f() { return g(0); }\n",
         true},
        {u"int g(int n) {\n  int k = n > 0 ? n : 1;\n  return k > 0 ?\n    g(n + 1) : 0; }\n"
         u"function f() { return g(0); }\n",
         true},
        {u"long g(long n) {\n  long s = n;\n  while (g(n + 1) > 0)\n    s++;\n  return s; }\n"
         u"function f() { return g(0); }\n",
         true},
    };
    CHECK_CASES(kCases);
}

// The numbers entries' calls (compiled code takes them for plain numbers).
std::atomic<int> g_numbersEntryCalls{0};

// put's text of this's values: "(x,y)"; a value beyond 1000 raises.
Ondrel::ODObject* DifferentialPutText(Ondrel::ODContext* pContext, const double* pValues,
                                      int32_t nCount) {
    SSystem::SString strText(u"(");
    for (int32_t i = 0; i < nCount; ++i) {
        if (pValues[i] > 1000.0) {
            pContext->ThrowError(u"put: too far");
            return nullptr;
        }
        SSystem::SString strValue;
        strValue.SetReal(pValues[i]);
        strText.AppendText(i > 0 ? u"," : u"");
        strText.AppendText(strValue.GetText());
    }
    strText.AppendText(u")");
    return pContext->NewString(strText);
}

// put(double x, double y) and pick(double a, double b): the values as
// GetDouble gives them (0 for anything else), then DifferentialPutText.
Ondrel::ODObject* DifferentialNativePut(Ondrel::ODContext* pContext, void*, Ondrel::ODObject*,
                                        Ondrel::ODObject** ppArgs, int32_t nArgCount) {
    double values[8] = {};
    for (int32_t i = 0; i < nArgCount && i < 8; ++i) {
        Ondrel::ODObject* pArg = ppArgs[i] != nullptr ? ppArgs[i]->Dereference() : nullptr;
        if (pArg == nullptr || !pArg->GetDouble(values[i])) {
            values[i] = 0.0;
        }
    }
    return DifferentialPutText(pContext, values, nArgCount < 8 ? nArgCount : 8);
}

Ondrel::ODObject* DifferentialNumbersPut(Ondrel::ODContext* pContext, void*, Ondrel::ODObject*,
                                         const double* pValues, int32_t nCount) {
    g_numbersEntryCalls.fetch_add(1);
    return DifferentialPutText(pContext, pValues, nCount);
}

// put's replacement: "r" and the sum of the values.
Ondrel::ODObject* DifferentialNativePutOther(Ondrel::ODContext* pContext, void*, Ondrel::ODObject*,
                                             Ondrel::ODObject** ppArgs, int32_t nArgCount) {
    double rSum = 0.0;
    for (int32_t i = 0; i < nArgCount; ++i) {
        double r = 0.0;
        Ondrel::ODObject* pArg = ppArgs[i] != nullptr ? ppArgs[i]->Dereference() : nullptr;
        if (pArg != nullptr && pArg->GetDouble(r)) {
            rSum += r;
        }
    }
    SSystem::SString strText(u"r");
    SSystem::SString strValue;
    strValue.SetReal(rSum);
    strText.AppendText(strValue.GetText());
    return pContext->NewString(strText);
}

// pick(String s, double b): "s".
Ondrel::ODObject* DifferentialNativePickText(Ondrel::ODContext* pContext, void*, Ondrel::ODObject*,
                                             Ondrel::ODObject**, int32_t) {
    return pContext->NewString(SSystem::SString(u"s"));
}

// Native methods of numbers with numbers entries, called with numbers of
// every kind the compiled call passes (integers of each width, reals of
// both widths, infinite and negative zero,
// variables holding either), with other objects and null among them, on a
// null this, with an error raised by the method; overloads chosen by their
// argument classes; and the method's callback replaced between two runs
// (the prototype's field, then the method redefined), after which its
// entry is no longer taken. Each script runs f() twice before, then once
// after the field is replaced and once after the method is redefined.
TEST_P(DifferentialTest, NumbersEntriesOfNativeMethods) {
    static const char16_t* const kClass = u"class N { long k = 1; }\n";
    static const struct {
        const char16_t* pwszScript;
        bool bCompiled;
        bool bEntry;  // compiled code takes the numbers entry
        // The method is redefined for the third run (false: a compiled call
        // on a null this calls the prototype it was compiled against, which
        // the redefinition deletes).
        bool bRedefine = true;
    } kScripts[] = {
        {u"function f() { N n = new N(); String t = \"\";\n"
         u"  for (int i = 0; i < 4; i += 1) t += n.put(i, i * 3 - 5);\n  return t; }\n",
         true, true},
        {u"function f() { N n = new N(); long a = 9007199254740993; short b = -3;\n"
         u"  byte c = 100; char d = 65; long e = -9007199254740993;\n"
         u"  return n.put(a, b) + n.put(c, d) + n.put(e, 2147483647); }\n",
         true, true},
        {u"function f() { N n = new N(); double d = 0.25; String t = \"\";\n"
         u"  for (int i = 0; i < 3; i += 1) t += n.put(d * i, -d);\n"
         u"  return t + n.put(1.5, 7); }\n",
         true, true},
        {u"function f() { N n = new N(); float g = 0.1; double z = -0.0; double b = 1e300;\n"
         u"  String t = \"\";\n"
         u"  for (int i = 0; i < 2; i += 1) t += n.put(g * i, z) + n.put(b * b, -b * b);\n"
         u"  return t + n.put(g, 1.0 / 3); }\n",
         true, true},
        {u"function f() { N n = new N(); var a = 3; var b = 2.5;\n"
         u"  return n.put(a, b) + n.put(b, a); }\n",
         false, false},
        // Errors: raised by the method, a null this, an argument of no
        // number class, null.
        {u"function f() { N n = new N(); String t = \"\";\n"
         u"  for (int i = 0; i < 3; i += 1)\n    t += n.put(i, 998 + i);\n  return t; }\n",
         true, true},
        {u"function f() { N n = null;\n  String t = \"a\";\n  return t + n.put(1, 2); }\n", true,
         false, false},
        {u"function f() { N n = new N(); var s = \"a\";\n  return n.put(1, 2) +\n"
         u"    n.put(s, 1); }\n",
         false, false},
        {u"function f() { N n = new N();\n  return n.put(null, 2) + n.put(3, null); }\n", false,
         false},
        {u"function f() { N n = new N(); boolean b = true;\n  return n.put(b, 2); }\n", false,
         false},
        // This of other kinds: a const local (the error at its line and
        // column), elements and members holding the object, a second local
        // sharing it.
        {u"function f() { const N n = new N();\n  String t = \"c\";\n  return t + n.put(1, 2); }\n",
         false, false},
        {u"function f() { N[] a = new N[2]; a[1] = new N(); String t = \"\";\n"
         u"  for (int i = 0; i < 3; i += 1) t += a[1].put(i, 2) + a[0].put(1, i);\n  return t; }\n",
         false, false},
        {u"class M { N m; }\n"
         u"function f() { M h = new M(); h.m = new N(); N k = h.m; String t = \"\";\n"
         u"  for (int i = 0; i < 2; i += 1) t += h.m.put(i, 1) + k.put(2, i);\n  return t; }\n",
         false, false},
        // Overloads by argument class (chosen at each call, so the calls
        // take the callbacks).
        {u"function f() { N n = new N(); String t = n.pick(\"x\", 1);\n"
         u"  for (int i = 0; i < 2; i += 1) t += n.pick(i, 0.5) + n.pick(\"y\", i);\n"
         u"  return t; }\n",
         true, false},
    };
    auto run = [&](const char16_t* pwszScript, bool bCompile, bool bCompiled, bool bEntry,
                   bool bRedefine) {
        Restart();
        if (bCompile) {
            CompileFunctions(true);
        }
        std::string strSteps = Run(kClass);
        auto* pClass = vslDynamicCast<Ondrel::ODClass>(Defined(u"N"));
        if (pClass == nullptr) {
            ADD_FAILURE() << "class missing";
            return strSteps;
        }
        Ondrel::ODFunctionPrototype* pPut = pClass->DefineNativeMethod(
            m_pContext, nullptr, u"put", u"String", u"double x, double y", nullptr,
            &DifferentialNativePut, nullptr, 0);
        EXPECT_NE(pClass->DefineNativeMethod(m_pContext, nullptr, u"pick", u"String",
                                             u"String s, double b", nullptr,
                                             &DifferentialNativePickText, nullptr, 0),
                  nullptr);
        Ondrel::ODFunctionPrototype* pPick = pClass->DefineNativeMethod(
            m_pContext, nullptr, u"pick", u"String", u"double a, double b", nullptr,
            &DifferentialNativePut, nullptr, 0);
        if (pPut == nullptr || pPick == nullptr) {
            ADD_FAILURE() << "natives missing";
            return strSteps;
        }
        pPut->SetNumbersEntry(&DifferentialNumbersPut);
        pPick->SetNumbersEntry(&DifferentialNumbersPut);
        strSteps += Run(pwszScript);
        if (bCompiled) {
            EXPECT_TRUE(IsCompiled(Prototype(u"f"))) << ScriptTest::Utf8(pwszScript);
            EXPECT_EQ(IsNative(Prototype(u"f")), Native());
        }
        Run(u"var r = null;");
        // A call site binds its in-place call at its first run: the second
        // run calls in place.
        g_numbersEntryCalls.store(0);
        for (int i = 0; i < 2; ++i) {
            strSteps += CallF();
        }
        if (bCompile && bEntry) {
            EXPECT_GT(g_numbersEntryCalls.load(), 0) << ScriptTest::Utf8(pwszScript);
        }
        // The callback replaced in the prototype: its entry goes with the
        // callback it was given for.
        pPut->m_pfnNative = &DifferentialNativePutOther;
        EXPECT_EQ(pPut->GetNumbersEntry(), nullptr);
        g_numbersEntryCalls.store(0);
        strSteps += CallF();
        if (!bRedefine) {
            m_pVM->SetCompileFunctions(false);
            return strSteps;
        }
        // The method redefined: the new overload has no entry.
        pPut = pClass->DefineNativeMethod(m_pContext, nullptr, u"put", u"String",
                                          u"double x, double y", nullptr, &DifferentialNativePut,
                                          nullptr, 0);
        EXPECT_NE(pPut, nullptr);
        strSteps += CallF();
        EXPECT_EQ(g_numbersEntryCalls.load(), 0) << ScriptTest::Utf8(pwszScript);
        m_pVM->SetCompileFunctions(false);
        return strSteps;
    };
    for (const auto& script : kScripts) {
        const std::string strInterpreted =
            run(script.pwszScript, false, false, false, script.bRedefine);
        EXPECT_EQ(run(script.pwszScript, true, script.bCompiled, script.bEntry, script.bRedefine),
                  strInterpreted)
            << ScriptTest::Utf8(script.pwszScript);
    }
}

// back(x): this's script method inner(x), called from the native (script
// code run inside the native's call), its value returned.
Ondrel::ODObject* DifferentialNativeRunsInner(Ondrel::ODContext* pContext, void*,
                                              Ondrel::ODObject* pThis, Ondrel::ODObject** ppArgs,
                                              int32_t nArgCount) {
    return pContext->CallMethod(pThis, u"inner", ppArgs, nArgCount, 0, nullptr);
}

// A native method that runs script code (the class's own method) inside its
// call, in a loop and beside other calls: values, the order of the side
// effects on the instance, an error raised by the inner script code (its
// line and column), and the loop going on in compiled code after each call.
TEST_P(DifferentialTest, NativeMethodsThatRunScriptCode) {
    static const char16_t* const kClass =
        u"class N { long k = 1;\n"
        u"  String inner(int i) { k = k * 2 + i;\n"
        u"    if (i == 7) { int[] a = new int[1]; return \"\" + a[i]; }\n"
        u"    return \"i\" + i + \"k\" + k; } }\n";
    static const char16_t* const kScripts[] = {
        u"function f() { N n = new N(); String t = \"\";\n"
        u"  for (int i = 0; i < 5; i += 1) t += n.back(i) + \",\" + n.k + \";\";\n"
        u"  return t; }\n",
        u"function f() { N n = new N(); N m = new N(); String t = \"\"; long s = 0;\n"
        u"  for (int i = 0; i < 4; i += 1) { t += n.back(i) + m.back(i + 1); s += n.k; }\n"
        u"  return t + s; }\n",
        u"function f() { N n = new N(); String t = \"a\";\n"
        u"  for (int i = 5; i < 9; i += 1)\n"
        u"    t += n.back(i);\n"
        u"  return t; }\n",
    };
    auto run = [&](const char16_t* pwszScript, bool bCompile) {
        Restart();
        if (bCompile) {
            CompileFunctions(true);
        }
        std::string strSteps = Run(kClass);
        auto* pClass = vslDynamicCast<Ondrel::ODClass>(Defined(u"N"));
        if (pClass == nullptr) {
            ADD_FAILURE() << "class missing";
            return strSteps;
        }
        EXPECT_NE(pClass->DefineNativeMethod(m_pContext, nullptr, u"back", u"String", u"int i",
                                             nullptr, &DifferentialNativeRunsInner, nullptr, 0),
                  nullptr);
        strSteps += Run(pwszScript);
        if (bCompile) {
            EXPECT_TRUE(IsCompiled(Prototype(u"f"))) << ScriptTest::Utf8(pwszScript);
            EXPECT_EQ(IsNative(Prototype(u"f")), Native());
        }
        Run(u"var r = null;");
        for (int i = 0; i < 3; ++i) {
            strSteps += CallF();
        }
        m_pVM->SetCompileFunctions(false);
        return strSteps;
    };
    for (const char16_t* pwszScript : kScripts) {
        const std::string strInterpreted = run(pwszScript, false);
        EXPECT_EQ(run(pwszScript, true), strInterpreted) << ScriptTest::Utf8(pwszScript);
    }
}

// A loop of calls through a numbers entry stops at an interrupt request,
// and the machine runs the function again afterwards.
TEST_P(DifferentialTest, NumbersEntryLoopStopsAtAnInterrupt) {
    Restart();
    CompileFunctions(true);
    ASSERT_EQ(Run(u"class N { long k = 1; }\n"), "");
    auto* pClass = vslDynamicCast<Ondrel::ODClass>(Defined(u"N"));
    ASSERT_NE(pClass, nullptr);
    Ondrel::ODFunctionPrototype* pPut =
        pClass->DefineNativeMethod(m_pContext, nullptr, u"put", u"String", u"double x, double y",
                                   nullptr, &DifferentialNativePut, nullptr, 0);
    ASSERT_NE(pPut, nullptr);
    pPut->SetNumbersEntry(&DifferentialNumbersPut);
    ASSERT_EQ(
        Run(u"function f() { N n = new N(); long s = 0;\n"
            u"  while (true) { for (int i = 0; i < 100; i += 1) s += n.put(i, 1).length(); }\n"
            u"  return s; }\n"
            u"function g() { N n = new N(); return n.put(1, 2); }\n"),
        "");
    EXPECT_EQ(IsNative(Prototype(u"f")), Native());
    g_numbersEntryCalls.store(0);
    const std::string strError = RunInterrupted(u"f();");
    EXPECT_NE(strError, "");
    m_pContext->ClearException();
    EXPECT_GT(g_numbersEntryCalls.load(), 0);
    EXPECT_EQ(Run(u"var r = g();"), "");
    EXPECT_EQ(ScriptTest::Text(Defined(u"r")), "(1.,2.)");
    m_pVM->SetCompileFunctions(false);
}

// The same loop with a single request: the request is never lost, however
// the run and the numbers entry's calls fall against it.
TEST_P(DifferentialTest, NumbersEntryLoopStopsAtASingleInterrupt) {
    Restart();
    CompileFunctions(true);
    ASSERT_EQ(Run(u"class N { long k = 1; }\n"), "");
    auto* pClass = vslDynamicCast<Ondrel::ODClass>(Defined(u"N"));
    ASSERT_NE(pClass, nullptr);
    Ondrel::ODFunctionPrototype* pPut =
        pClass->DefineNativeMethod(m_pContext, nullptr, u"put", u"String", u"double x, double y",
                                   nullptr, &DifferentialNativePut, nullptr, 0);
    ASSERT_NE(pPut, nullptr);
    pPut->SetNumbersEntry(&DifferentialNumbersPut);
    ASSERT_EQ(
        Run(u"function f() { N n = new N(); long s = 0;\n"
            u"  while (true) { for (int i = 0; i < 100; i += 1) s += n.put(i, 1).length(); }\n"
            u"  return s; }\n"
            u"function g() { N n = new N(); return n.put(1, 2); }\n"),
        "");
    EXPECT_EQ(IsNative(Prototype(u"f")), Native());
    g_numbersEntryCalls.store(0);
    const std::string strError = RunInterruptedOnce(u"f();");
    EXPECT_NE(strError, "");
    m_pContext->ClearException();
    EXPECT_GT(g_numbersEntryCalls.load(), 0);
    EXPECT_EQ(Run(u"var r = g();"), "");
    EXPECT_EQ(ScriptTest::Text(Defined(u"r")), "(1.,2.)");
    m_pVM->SetCompileFunctions(false);
}

// put's variant that, at its 50th call, raises an interrupt request on its
// own thread, as another thread would while the native runs; then as put.
Ondrel::ODObject* DifferentialNumbersPutRaising(Ondrel::ODContext* pContext, void* pUserData,
                                                Ondrel::ODObject* pThis, const double* pValues,
                                                int32_t nCount) {
    if (g_numbersEntryCalls.load() == 49 && pContext->m_vmThread != nullptr) {
        pContext->m_vmThread->RaiseFlags(VCSMirel2Processor::FLAG_INTERRUPT_REQUEST);
    }
    return DifferentialNumbersPut(pContext, pUserData, pThis, pValues, nCount);
}
Ondrel::ODObject* DifferentialNativePutRaising(Ondrel::ODContext* pContext, void* pUserData,
                                               Ondrel::ODObject* pThis, Ondrel::ODObject** ppArgs,
                                               int32_t nArgCount) {
    if (g_numbersEntryCalls.fetch_add(1) == 49 && pContext->m_vmThread != nullptr) {
        pContext->m_vmThread->RaiseFlags(VCSMirel2Processor::FLAG_INTERRUPT_REQUEST);
    }
    return DifferentialNativePut(pContext, pUserData, pThis, ppArgs, nArgCount);
}

// A request raised while a native of the loop runs (through its numbers
// entry or with boxed arguments) stops the loop at the check after the call.
TEST_P(DifferentialTest, RequestRaisedDuringANativeStopsTheLoop) {
    struct Case {
        const char16_t* pwszLoop;  // the body of f's endless loop
        bool bEntry;               // whether put has its numbers entry
    };
    static constexpr Case kCases[] = {
        {u"s += n.put(i, 1).length();", true},
        {u"s += n.put(i, 1).length();", false},
        {u"String t = n.put(i, 1); s += t.length();", true},
        {u"if (n.put(i, 1).length() > 0) s += 1;", false},
    };
    for (const Case& c : kCases) {
        Restart();
        CompileFunctions(true);
        ASSERT_EQ(Run(u"class N { long k = 1; }\n"), "");
        auto* pClass = vslDynamicCast<Ondrel::ODClass>(Defined(u"N"));
        ASSERT_NE(pClass, nullptr);
        Ondrel::ODFunctionPrototype* pPut = pClass->DefineNativeMethod(
            m_pContext, nullptr, u"put", u"String", u"double x, double y", nullptr,
            &DifferentialNativePutRaising, nullptr, 0);
        ASSERT_NE(pPut, nullptr);
        if (c.bEntry) {
            pPut->SetNumbersEntry(&DifferentialNumbersPutRaising);
        }
        const std::u16string text =
            std::u16string(
                u"function f() { N n = new N(); long s = 0;\n"
                u"  while (true) { for (int i = 0; i < 100; i += 1) {\n    ") +
            c.pwszLoop + u"\n  } }\n  return s; }\n";
        ASSERT_EQ(Run(text.c_str()), "");
        // (Interpreted, the loop would not stop.)
        ASSERT_TRUE(IsCompiled(Prototype(u"f"))) << ScriptTest::Utf8(c.pwszLoop);
        EXPECT_EQ(IsNative(Prototype(u"f")), Native()) << ScriptTest::Utf8(c.pwszLoop);
        g_numbersEntryCalls.store(0);
        const std::string strError = RunInterruptedOnce(u"f();", false);
        EXPECT_NE(strError, "") << ScriptTest::Utf8(c.pwszLoop);
        m_pContext->ClearException();
        EXPECT_GE(g_numbersEntryCalls.load(), 50) << ScriptTest::Utf8(c.pwszLoop);
        m_pVM->SetCompileFunctions(false);
    }
}

// The String arguments the borrowing natives below received, in order (not
// counted: compared by address only), and the String the keeping native
// holds (counted).
std::vector<const Ondrel::ODObject*> g_borrowedArguments;
Ondrel::ODObject* g_keptArgument = nullptr;

// The text of argument i (through a variable), false without one.
bool DifferentialArgumentText(Ondrel::ODObject** ppArgs, int32_t nArgCount, int32_t i,
                              SSystem::SString& strText) {
    Ondrel::ODObject* pArg =
        i < nArgCount && ppArgs[i] != nullptr ? ppArgs[i]->Dereference() : nullptr;
    return pArg != nullptr && pArg->ToString(strText);
}

// len(String s), which borrows its String: the text's length; "bad" and a
// missing text raise.
Ondrel::ODObject* DifferentialBorrowLength(Ondrel::ODContext* pContext, void*, Ondrel::ODObject*,
                                           Ondrel::ODObject** ppArgs, int32_t nArgCount) {
    g_borrowedArguments.push_back(nArgCount > 0 ? ppArgs[0] : nullptr);
    SSystem::SString strText;
    if (!DifferentialArgumentText(ppArgs, nArgCount, 0, strText)) {
        pContext->ThrowError(u"len: no text");
        return nullptr;
    }
    if (strText == SSystem::SString(u"bad")) {
        pContext->ThrowError(u"len: bad text");
        return nullptr;
    }
    return pContext->NewInteger(int64_t(strText.GetLength()), 7);
}

// two(String s, String t), which borrows its Strings: a new String "s/t".
Ondrel::ODObject* DifferentialBorrowTwo(Ondrel::ODContext* pContext, void*, Ondrel::ODObject*,
                                        Ondrel::ODObject** ppArgs, int32_t nArgCount) {
    g_borrowedArguments.push_back(nArgCount > 0 ? ppArgs[0] : nullptr);
    SSystem::SString strLeft, strRight;
    DifferentialArgumentText(ppArgs, nArgCount, 0, strLeft);
    DifferentialArgumentText(ppArgs, nArgCount, 1, strRight);
    strLeft.AppendText(u"/");
    strLeft.AppendText(strRight.GetText() != nullptr ? strRight.GetText() : u"");
    return pContext->NewString(strLeft);
}

// keep(String s) and len's replacement: holds the argument itself (one
// count), gives its length.
Ondrel::ODObject* DifferentialKeepLength(Ondrel::ODContext* pContext, void*, Ondrel::ODObject*,
                                         Ondrel::ODObject** ppArgs, int32_t nArgCount) {
    Ondrel::ODObject* pArg = nArgCount > 0 ? ppArgs[0] : nullptr;
    Ondrel::ODObject::AddRef(pArg);
    Ondrel::ODObject* pOld = g_keptArgument;
    g_keptArgument = pArg;
    pContext->ReleaseObject(pOld);
    SSystem::SString strText;
    DifferentialArgumentText(ppArgs, nArgCount, 0, strText);
    return pContext->NewInteger(int64_t(strText.GetLength()), 7);
}

// last(): the String keep holds (or null).
Ondrel::ODObject* DifferentialLastKept(Ondrel::ODContext*, void*, Ondrel::ODObject*,
                                       Ondrel::ODObject**, int32_t) {
    Ondrel::ODObject::AddRef(g_keptArgument);
    return g_keptArgument;
}

// String literals passed to native methods that borrow their Strings (len,
// two) and to one that keeps them (keep, last gives what it kept): in
// loops, with errors raised by the method, on a null this and in a later
// argument, identities compared, a script class overriding the borrowing
// method with one that keeps its argument; then len's callback replaced by
// the keeping one (the mark goes with the callback it was given for) and
// the method redefined with it. Each script runs f() twice before, then
// once after each change; compiled code that passed the String kept for a
// literal to a callee that keeps it would show the same String twice.
TEST_P(DifferentialTest, StringLiteralsOfBorrowingNatives) {
    static const char16_t* const kClass = u"class N { long k = 1; }\n";
    static const struct {
        const char16_t* pwszScript;
        bool bCompiled;
        bool bKept;  // compiled code passes the String kept for "abc" to len
        bool bRedefine = true;
    } kScripts[] = {
        {u"function f() { N n = new N(); long s = 0;\n"
         u"  for (int i = 0; i < 5; i += 1) s += n.len(\"abc\") + n.two(\"x\", \"yz\").length();\n"
         u"  return s; }\n",
         true, true},
        {u"function f() { N n = new N(); String t = \"\";\n"
         u"  for (int i = 0; i < 3; i += 1) t += n.two(\"\", \"\u65e5\u672c\") + n.len(\"\") + "
         u"n.len(\"abc\");\n"
         u"  return t + n.two(\"tab\\there\", \"q\\\"\"); }\n",
         true, true},
        // Errors: raised by the method, a null this, a later argument.
        {u"function f() { N n = new N(); long s = n.len(\"abc\");\n"
         u"  for (int i = 0; i < 2; i += 1) s += n.len(\"ok\");\n"
         u"  return s +   n.len(\"bad\"); }\n",
         true, true},
        {u"function f() { N n = null;\n  String t = \"a\";\n  return t +   n.len(\"abc\"); }\n",
         true, false, false},
        {u"function f() { N n = new N(); int[] a = new int[2];\n"
         u"  String t = n.two(\"abc\", \"d\");\n"
         u"  return t + n.two(\"abc\",   \"\" + a[5]); }\n",
         true, false},
        // Identities: a method that keeps its argument gives a new String
        // each time.
        {u"function f() { N n = new N(); var a = n.keep(\"x\"); var b = n.keep(\"x\");\n"
         u"  String u = n.last(); n.keep(\"x\");\n"
         u"  return \"\" + (a === b) + (a == b) + (u === n.last()) + n.len(\"abc\") + a; }\n",
         true, true},
        {u"function f() { N n = new N(); n.len(\"abc\"); var a = n.last(); n.len(\"abc\");\n"
         u"  var b = n.last();\n  return \"\" + (a === b) + (a == null) + a; }\n",
         true, true},
        {u"function f() { N n = new N(); return n.two(\"p\", n.keep(\"q\") + \"\") + "
         u"(n.last() === n.last()); }\n",
         true, false},
        // A script class overriding len with a method that keeps its
        // argument: called through a variable of the native's class.
        {u"class M extends N { String held; long len(String s) { held = s; return 7; } }\n"
         u"function f() { M m = new M(); N n = m; long s = n.len(\"abc\"); var a = m.held;\n"
         u"  s += n.len(\"abc\");\n  return \"\" + s + (a === m.held) + a + n.two(\"abc\", a); }\n",
         true, false},
    };
    auto run = [&](const char16_t* pwszScript, bool bCompile, bool bCompiled, bool bKept,
                   bool bRedefine) {
        Restart();
        if (bCompile) {
            CompileFunctions(true);
        }
        std::string strSteps = Run(kClass);
        auto* pClass = vslDynamicCast<Ondrel::ODClass>(Defined(u"N"));
        if (pClass == nullptr) {
            ADD_FAILURE() << "class missing";
            return strSteps;
        }
        Ondrel::ODFunctionPrototype* pLen =
            pClass->DefineNativeMethod(m_pContext, nullptr, u"len", u"long", u"String s", nullptr,
                                       &DifferentialBorrowLength, nullptr, 0);
        Ondrel::ODFunctionPrototype* pTwo = pClass->DefineNativeMethod(
            m_pContext, nullptr, u"two", u"String", u"String s, String t", nullptr,
            &DifferentialBorrowTwo, nullptr, 0);
        EXPECT_NE(pClass->DefineNativeMethod(m_pContext, nullptr, u"keep", u"long", u"String s",
                                             nullptr, &DifferentialKeepLength, nullptr, 0),
                  nullptr);
        EXPECT_NE(pClass->DefineNativeMethod(m_pContext, nullptr, u"last", u"String", u"", nullptr,
                                             &DifferentialLastKept, nullptr, 0),
                  nullptr);
        if (pLen == nullptr || pTwo == nullptr) {
            ADD_FAILURE() << "natives missing";
            return strSteps;
        }
        pLen->SetBorrowsStrings(true);
        pTwo->SetBorrowsStrings(true);
        strSteps += Run(pwszScript);
        if (bCompiled) {
            EXPECT_TRUE(IsCompiled(Prototype(u"f"))) << ScriptTest::Utf8(pwszScript);
            EXPECT_EQ(IsNative(Prototype(u"f")), Native());
        }
        Run(u"var r = null;");
        // A call site binds its in-place call at its first run: the second
        // run calls in place.
        g_borrowedArguments.clear();
        for (int i = 0; i < 2; ++i) {
            strSteps += CallF();
        }
        if (bCompile && bKept) {
            // The kept String went to len itself; it stays with the machine.
            EXPECT_GT(Ondrel::odKeptLiteralCount(m_pVM), 0u);
            const Ondrel::ODObject* pKept = Ondrel::odKeptLiteralString(m_pContext, u"abc", 3);
            EXPECT_NE(std::find(g_borrowedArguments.begin(), g_borrowedArguments.end(), pKept),
                      g_borrowedArguments.end())
                << ScriptTest::Utf8(pwszScript);
        }
        // The callback replaced in the prototype by one that keeps its
        // argument: the mark goes with the callback it was given for.
        pLen->m_pfnNative = &DifferentialKeepLength;
        EXPECT_FALSE(pLen->BorrowsStrings());
        strSteps += CallF();
        if (bRedefine) {
            // The method redefined with a callback that keeps it: not marked.
            pLen = pClass->DefineNativeMethod(m_pContext, nullptr, u"len", u"long", u"String s",
                                              nullptr, &DifferentialKeepLength, nullptr, 0);
            EXPECT_NE(pLen, nullptr);
            EXPECT_FALSE(pLen != nullptr && pLen->BorrowsStrings());
            strSteps += CallF();
        }
        m_pVM->SetCompileFunctions(false);
        Ondrel::ODObject* pKept = g_keptArgument;
        g_keptArgument = nullptr;
        m_pContext->ReleaseObject(pKept);
        return strSteps;
    };
    for (const auto& script : kScripts) {
        const std::string strInterpreted =
            run(script.pwszScript, false, false, false, script.bRedefine);
        EXPECT_EQ(run(script.pwszScript, true, script.bCompiled, script.bKept, script.bRedefine),
                  strInterpreted)
            << ScriptTest::Utf8(script.pwszScript);
    }
}

// Methods a class inherits over several levels, called from compiled code
// on instances of each level: the nearest method, super through the levels,
// an inherited private method used by an inherited public one, method
// values compared, and an error inside an inherited method at its line and
// column.
TEST_P(DifferentialTest, InheritedMethodsOverSeveralLevels) {
    static const Case kCases[] = {
        {u"class A { long v(long k) { return k + 1; } long w(long k) { return v(k) * 2; } }\n"
         u"class B extends A { }\n"
         u"class C extends B { long v(long k) { return k + 10; } }\n"
         u"class D extends C { }\n"
         u"function f() { A[] o = new A[4]; o[0] = new A(); o[1] = new B(); o[2] = new C();\n"
         u"  o[3] = new D(); long s = 0;\n"
         u"  for (int i = 0; i < 12; i += 1) { A x = o[i % 4]; s = s * 3 % 100003 + x.w(i); }\n"
         u"  return s; }\n",
         true},
        {u"class A { String t() { return \"A\"; } }\n"
         u"class B extends A { String t() { return \"B\" + super.t(); } }\n"
         u"class C extends B { }\n"
         u"class D extends C { String t() { return \"D\" + super.t(); } }\n"
         u"function f() { D d = new D(); C c = new C(); return d.t() + c.t(); }\n",
         false},
        {u"class A { private long p(long k) { return k * 7; } long q(long k) { return p(k); } }\n"
         u"class B extends A { }\n"
         u"class C extends B { }\n"
         u"function f() { C c = new C(); B b = new B(); return c.q(3) + b.q(2); }\n",
         false},
        {u"class A { long v(long k) { return k; } }\n"
         u"class B extends A { }\n"
         u"class C extends B { }\n"
         u"function f() { var a = new A(); var b = new B(); var c = new C();\n"
         u"  return \"\" + (a.v === new A().v) + (b.v === c.v) + (c.v === new C().v) +\n"
         u"    (a.v === b.v); }\n",
         false},
        {u"class A {\n  long v(long k) {\n    long z = 0;\n    return k / z;\n  }\n}\n"
         u"class B extends A { }\n"
         u"class C extends B { }\n"
         u"function f() { C c = new C(); return c.v(4); }\n",
         false},
    };
    CHECK_CASES(kCases);
}

// Functions that give no value (every return bare) calling themselves: the
// calls take null without its cast, and a leading parameter of a class
// that the body never assigns, passed back to itself, is taken without its
// cast; the values, the errors at their lines and columns, the objects'
// lives (finalizers in order) and runaway recursions agree with the
// interpreter, as do the cases that keep the casts: a parameter assigned
// in the body, another value in its place, a value of another class, a
// subclass, null, untyped parameters and a result that is used.
TEST_P(DifferentialTest, SelfCallsOfFunctionsThatGiveNoValue) {
    static const Case kCases[] = {
        {u"function qsort(int[] a, int lo, int hi) {\n  if (lo >= hi) return;\n"
         u"  int p = a[(lo + hi) / 2];\n  int i = lo;\n  int j = hi;\n  while (i <= j) {\n"
         u"    while (a[i] < p) i += 1;\n    while (a[j] > p) j -= 1;\n"
         u"    if (i <= j) { int t = a[i]; a[i] = a[j]; a[j] = t; i += 1; j -= 1; }\n  }\n"
         u"  qsort(a, lo, j);\n  qsort(a, i, hi);\n}\n"
         u"function f() {\n  int n = 500;\n  int[] a = new int[n];\n  long seed = 42;\n"
         u"  for (int i = 0; i < n; i += 1) { seed = seed * 16807 % 2147483647; a[i] = seed % "
         u"1000; }\n  qsort(a, 0, n - 1);\n  long s = 0;\n"
         u"  for (int i = 0; i < n; i += 1) { if (i > 0 && a[i - 1] > a[i]) return -1; "
         u"s = (s * 31 + a[i]) % 1000000007; }\n  return s;\n}\n",
         true},
        // the end of the body reached, no return at all
        {u"function g(int[] a, int n) { if (n > 0) { a[0] += n; g(a, n - 1); } }\n"
         u"function f() { int[] a = new int[1]; g(a, 6); return a[0]; }\n",
         true},
        // errors deep in the recursion: an element beyond the array, a throw,
        // caught or not
        {u"function g(int[] a, int n) {\n  if (n == 0) {\n    a[5] = 1;\n    return;\n  }\n"
         u"  g(a, n - 1);\n}\nfunction f() {\n  int[] a = new int[2];\n  g(a, 3);\n"
         u"  return a[0];\n}\n",
         true},
        {u"function g(int[] a, int n) {\n  if (n == 0)\n    throw \"stop\" + a.length;\n"
         u"  g(a, n - 1);\n  a[0] += 1;\n}\n"
         u"function f() { int[] a = new int[2]; try { g(a, 4); } catch (e) { return e + \",\" + "
         u"a[0]; } return \"none\"; }\n",
         false},
        {u"function g(int[] a, int n) {\n  if (n == 0) return;\n  g(a, n - 1);\n"
         u"  a[0] += 10 / (n - 2);\n}\nfunction f() { int[] a = new int[1]; g(a, 4); return "
         u"a[0]; }\n",
         true},
        // the result used: null of the declared class, kept, compared, printed
        {u"var log = \"\";\n"
         u"function g(int[] a, int n) { if (n == 0) return; var r = g(a, n - 1); "
         u"log += (r == null) + \",\"; Object o = g(a, 0); log += o; }\n"
         u"function f() { g(new int[1], 2); return log; }\n",
         true},
        {u"var log = \"\";\n"
         u"int g(int n) { if (n == 0) return; var r = g(n - 1); log += (r == null); }\n"
         u"function f() { var r = g(3); return log + (r == null); }\n",
         true},
        {u"String g(String s, int n) { if (n == 0) return; g(s, n - 1); }\n"
         u"function f() { var r = g(\"x\", 2); return r == null; }\n",
         true},
        {u"int g(int n) {\n  if (n == 0) return;\n  int k = g(n - 1);\n}\n"
         u"function f() { return g(2); }\n",
         true},
        // a parameter of a class: its own value, a subclass's instance, null
        {u"class P { int v; }\nclass Q extends P { int w; }\n"
         u"function g(P p, int n) { if (n == 0) return; if (p != null) p.v += n; g(p, n - 1); }\n"
         u"function f() { P p = new P(); Q q = new Q(); g(p, 4); g(q, 3); g(null, 2); "
         u"return p.v + \",\" + q.v; }\n",
         true},
        // another value in its place: the cast stays, and refuses a value
        // of another class at the callee's entry
        {u"class P { int v; }\n"
         u"function g(P p, P q, int n) { if (n == 0) return; p.v += n; g(q, p, n - 1); }\n"
         u"function f() { P a = new P(); P b = new P(); g(a, b, 5); return a.v + \",\" + b.v; }\n",
         true},
        {u"class P { int v; }\nclass Q { int w; }\n"
         u"function g(P p, Object o, int n)\n{\n  if (n == 0)\n    return;\n"
         u"  g(o, p, n - 1);\n}\n"
         u"function f()\n{\n  g(new P(), new Q(), 3);\n  return 1;\n}\n",
         true},
        // the parameter assigned in the body keeps its cast
        {u"class P { int v; }\nclass Q extends P { }\nclass R { }\n"
         u"function g(P p, int n) { if (n == 0) return; if (n == 2) p = new Q(); p.v += n; "
         u"g(p, n - 1); }\n"
         u"function f() { P p = new P(); g(p, 3); return p.v; }\n",
         true},
        {u"class P { int v; }\nclass R { }\n"
         u"function g(P p, int n)\n{\n  if (n == 0)\n    return;\n  if (n == 1)\n"
         u"    p = new R();\n  g(p, n - 1);\n}\nfunction f() { g(new P(), 3); return 1; }\n",
         true},
        {u"function g(int[] a, int n) { if (n == 0) return; a[0] += n; a = new int[1]; "
         u"a[0] = 7; g(a, n - 1); }\n"
         u"function f() { int[] a = new int[1]; g(a, 3); return a[0]; }\n",
         true},
        {u"function g(int[] a, int n) { if (n == 0) return; a[0]++; g(a, n - 1); }\n"
         u"function f() { int[] a = new int[1]; g(a, 3); return a[0]; }\n",
         true},
        // untyped and var parameters
        {u"var log = \"\";\n"
         u"function g(a, int n) { if (n == 0) { log += a; return; } g(a, n - 1); }\n"
         u"function f() { g(\"s\", 3); g(5, 1); g(null, 0); return log; }\n",
         true},
        {u"var log = \"\";\n"
         u"function g(var a, int n) { if (n == 0) { log += a; return; } g(a + n, n - 1); }\n"
         u"function f() { g(1, 3); return log; }\n",
         false},
        // the objects handed down live as long as the interpreter keeps them
        {u"var log = \"\";\n"
         u"class K { int n; K(int x) { n = x; } void finalize() { log += \"~\" + n; } }\n"
         u"function g(K k, int n) { if (n == 0) return; g(k, n - 1); log += k.n + n; }\n"
         u"function f() { g(new K(9), 3); log += \"|\"; K k = new K(4); g(k, 2); k = null; "
         u"return log; }\n",
         true},
        {u"var log = \"\";\n"
         u"class K { int n; K(int x) { n = x; } void finalize() { log += \"~\" + n; } }\n"
         u"function g(K k, int n) {\n  if (n == 0)\n    throw \"x\";\n  g(k, n - 1);\n}\n"
         u"function f() { try { g(new K(5), 3); } catch (e) { log += e; } return log; }\n",
         false},
        // errors raised in compiled code deep in the recursion, with the
        // parameter passed back as it is: the objects go as the
        // interpreter lets them go
        {u"class P { int v = 5; }\n"
         u"function g(P p, int n) {\n  if (n == 0) {\n    p.v = p.v / n;\n    return;\n  }\n"
         u"  g(p, n - 1);\n}\nfunction f() { P p = new P(); g(p, 3); return p.v; }\n",
         true},
        {u"var log = \"\";\n"
         u"class K { int n; K(int x) { n = x; } void finalize() { log += \"~\" + n; } }\n"
         u"function g(K k, int n) {\n  if (n == 0 && k.n == 6)\n    k.n = k.n / n;\n  else if (n > "
         u"0)\n"
         u"    g(k, n - 1);\n  log += n;\n}\n"
         u"function f() { try { g(new K(6), 3); } catch (e) { log += \"!\"; } g(new K(7), 2); "
         u"return log; }\n",
         false},
        // a runaway recursion stops at the call
        {u"function g(int[] a, int n) {\n  a[0] = n;\n  g(a, n + 1);\n}\n"
         u"function f() { int[] a = new int[1]; g(a, 0); return 1; }\n",
         true},
        {u"class P { int v; }\n"
         u"function g(P p, int n) {\n  if (n < 0) return;\n  g(p, n + 1);\n}\n"
         u"function f() { g(new P(), 0); return 1; }\n",
         true},
        // the function replaced while it runs, by one that gives a value:
        // by an assignment, by a definition in its body, between two runs
        {u"var log = \"\";\nfunction h(int[] a, int n) { log += \"h\"; return 7; }\n"
         u"function g(int[] a, int n) { if (n == 0) return; if (n == 2) g = h; "
         u"var r = g(a, n - 1); log += r; }\n"
         u"function f() { g(new int[1], 3); return log; }\n",
         false},
        {u"var log = \"\";\n"
         u"function g(int[] a, int n) { if (n == 0) return; if (n == 2) { function g(int[] a, "
         u"int n) { log += \"h\"; return 7; } } var r = g(a, n - 1); log += r; }\n"
         u"function f() { g(new int[1], 3); return log; }\n",
         false},
        {u"var log = \"\";\n"
         u"function g(int[] a, int n) { if (n == 0) return; var r = g(a, n - 1); log += r; }\n"
         u"function f() { g(new int[1], 3); g = function(int[] a, int n) { return 5; }; "
         u"log += g(new int[1], 2); return log; }\n",
         false},
        // a method calling itself
        {u"class M { void s(int[] a, int n) { if (n == 0) return; a[0] += n; s(a, n - 1); } }\n"
         u"function f() { int[] a = new int[1]; new M().s(a, 4); return a[0]; }\n",
         true},
    };
    CHECK_CASES(kCases);
}

// A class-typed local given a value of another class: the cast's error
// at the interpreter's line and column, whatever the right side is.
TEST_P(DifferentialTest, AssignmentsOfAnotherClassToClassLocals) {
    static const Case kCases[] = {
        {u"class P { int v; }\nclass R { }\n"
         u"function f()\n{\n  P p = new P();\n  p = new R();\n  return 1;\n}\n",
         true},
        {u"class P { int v; }\nclass R { }\n"
         u"function f()\n{\n  P p = new P();\n  int k = 2;\n    p =  new R(k);\n  return 1;\n}\n",
         true},
        {u"class P { int v; }\nclass R { }\nfunction g(n) { return new R(); }\n"
         u"function f()\n{\n  P p = null;\n  p = g(3);\n  return 1;\n}\n",
         true},
        {u"class P { int v; }\nclass R { }\n"
         u"function f()\n{\n  Object o = new R();\n  P p = new P();\n  p = o;\n  return 1;\n}\n",
         true},
        {u"class P { int v; }\nclass R { }\n"
         u"function f()\n{\n  P p = new P();\n  p = \"text\";\n  return 1;\n}\n",
         true},
        {u"class P { int v; }\nclass Q extends P { }\nclass R { }\n"
         u"function f()\n{\n  P p = new Q();\n  for (int i = 0; i < 3; i += 1)\n"
         u"    if (i == 2) p = new R();\n  return p.v;\n}\n",
         true},
        {u"class P { int v; }\nclass R { }\n"
         u"function f()\n{\n  P p = new P();\n  try { p = new R(); } catch (e) { return e; }\n"
         u"  return 1;\n}\n",
         false},
    };
    CHECK_CASES(kCases);
}

// A compiled caller passes a typed local that holds null to a callee the
// compiler left to the interpreter: the callee gets null, as it does from
// the interpreter.
TEST_P(DifferentialTest, NullLocalsPassedToInterpretedCallees) {
    static const Case kCases[] = {
        {u"class Q0 { int v; }\n"
         u"function qw(Q0 v, int a, int b) { if (a < b) throw \"low\"; return (v == null) + \",\" "
         u"+ a; }\n"
         u"function f() { Q0 v = null; return qw(v, 2, 1); }\n",
         true},
        {u"class Q0 { int v; }\n"
         u"function qw(Q0 v, int a, int b)\n{\n  if (a < b)\n    throw \"low\";\n"
         u"  return v.v + a;\n}\n"
         u"function f()\n{\n  Q0 v = null;\n  return qw(v, 2, 1);\n}\n",
         true},
        {u"function qw(String s, int[] a, int n) { if (n < 0) throw \"neg\"; return (s == null) "
         u"+ \",\" + (a == null) + \",\" + n; }\n"
         u"function f() { String s = null; int[] a = null; return qw(s, a, 3); }\n",
         true},
        {u"class Q0 { }\n"
         u"function qw(v, int n) { if (n < 0) throw \"neg\"; return v == null; }\n"
         u"function f() { Q0 v = null; Object o = null; return qw(v, 1) + \",\" + qw(o, 2); }\n",
         true},
        {u"class Q0 { }\n"
         u"function qw(Q0 v, int n) { if (n < 0) throw \"neg\"; return v == null; }\n"
         u"function f() { Q0 v = null; try { qw(v, -1); } catch (e) { return e + qw(v, 0); } "
         u"return 0; }\n",
         false},
        // the null constant, an Object local, a call that gives nothing
        {u"class Q0 { }\nfunction v() { }\n"
         u"function qw(Q0 v, int n) { if (n < 0) throw \"neg\"; return v == null; }\n"
         u"function f() { Object o = null; return qw(null, 1) + \",\" + qw(o, 2) + \",\" + "
         u"qw(v(), 3); }\n",
         true},
        // through a variable holding the function, and an element or member
        // that holds null
        {u"class Q0 { }\nclass H { Q0 m; }\n"
         u"function qw(Q0 v, int n) { if (n < 0) throw \"neg\"; return v == null; }\n"
         u"function f() { var h = qw; Q0 v = null; Q0[] a = new Q0[1]; return h(v, 1) + \",\" "
         u"+ qw(a[0], 2) + \",\" + qw(new H().m, 3); }\n",
         false},
        // a constructor left to the interpreter
        {u"class Q0 { }\n"
         u"class C { var r; C(Q0 v, int n) { if (n < 0) throw \"neg\"; r = v == null; } }\n"
         u"function f() { Q0 v = null; return new C(v, 1).r; }\n",
         false},
        // a method left to the interpreter
        {u"class Q0 { }\n"
         u"class M { function m(Q0 v, int n) { if (n < 0) throw \"neg\"; return v == null; } }\n"
         u"function f() { Q0 v = null; M m = new M(); return m.m(v, 1); }\n",
         true},
    };
    CHECK_CASES(kCases);
}

// An error raised in compiled code whose way out releases an object with a
// finalizer: the error keeps its own line and column.
TEST_P(DifferentialTest, ErrorsKeepTheirPositionAcrossFinalizers) {
    static const Case kCases[] = {
        {u"var log = \"\";\n"
         u"class K {\n  int n;\n  K(int x) { n = x; }\n  void finalize()\n  {\n"
         u"    log += \"~\" + n;\n  }\n}\n"
         u"function f()\n{\n  K k = new K(1);\n  int z = 0;\n  return   10 / z;\n}\n",
         true},
        {u"var log = \"\";\n"
         u"class K {\n  int n;\n  K(int x) { n = x; }\n  void finalize()\n  {\n"
         u"    log += \"~\" + n;\n  }\n}\n"
         u"function g(int z)\n{\n  K k = new K(2);\n  return  k.n % z;\n}\n"
         u"function f()\n{\n  K k = new K(1);\n  return g(0);\n}\n",
         true},
        {u"var log = \"\";\n"
         u"class K {\n  int n;\n  K(int x) { n = x; }\n  void finalize()\n  {\n"
         u"    log += \"~\" + n;\n  }\n}\n"
         u"function f()\n{\n  K k = new K(1);\n  int[] a = new int[1];\n  a[3] = 1;\n"
         u"  return 0;\n}\n",
         true},
        // the finalizer raising an error of its own
        {u"class K {\n  void finalize()\n  {\n    int z = 0;\n    int w = 1 / z;\n  }\n}\n"
         u"function f()\n{\n  K k = new K();\n  int z = 0;\n  return 2 / z;\n}\n",
         true},
        // caught: the finalizer runs as the interpreter runs it while the
        // error is pending, and the value goes on
        {u"var log = \"\";\n"
         u"class K { void finalize() { log += \"~\"; log += \"-\"; } }\n"
         u"function g(int z) { K k = new K(); return 1 / z; }\n"
         u"function f() { try { g(0); } catch (e) { log += \"!\"; } K k = new K(); k = null; "
         u"return log; }\n",
         false},
        {u"var log = \"\";\n"
         u"class K { int n; K(int x) { n = x; } void finalize() { log += \"~\" + n; } }\n"
         u"function g(K k, int z) { K j = new K(z + 1); return k.n / z; }\n"
         u"function f() { try { g(new K(5), 0); } catch (e) { log += \"!\"; } g(new K(6), 1); "
         u"return log; }\n",
         false},
        // errors a native raises: a member of null, a cast refused
        {u"var log = \"\";\n"
         u"class K {\n  int n;\n  K(int x) { n = x; }\n  void finalize()\n  {\n"
         u"    log += \"~\" + n;\n  }\n}\nclass P { int v; }\n"
         u"function f()\n{\n  K k = new K(1);\n  P p = null;\n  return  p.v;\n}\n",
         true},
        {u"var log = \"\";\n"
         u"class K {\n  int n;\n  K(int x) { n = x; }\n  void finalize()\n  {\n"
         u"    log += \"~\" + n;\n  }\n}\nclass P { int v; }\n"
         u"function f()\n{\n  K k = new K(1);\n  P p = new P();\n  p =  new K(2);\n"
         u"  return 0;\n}\n",
         true},
    };
    CHECK_CASES(kCases);
}

// A typed local defined or assigned from an element of an array whose class
// the compiler does not know (a member read by name, an untyped local):
// values, identities, casts and their errors with their places.
TEST_P(DifferentialTest, LocalsCastFromElementsOfArraysOfUnknownClass) {
    static const Case kCases[] = {
        // A String[] member read in a loop, as the sprite calls read paths.
        {u"class B {\n  String[] paths;\n  B() { paths = new String[3]; paths[0] = \"a\"; "
         u"paths[1] = \"b\"; paths[2] = \"c\"; }\n"
         u"  String run() {\n    String s = \"\";\n"
         u"    for (int i = 0; i < 12; i += 2) {\n      String p = paths[(i / 2) % 3];\n"
         u"      s = s + p + (p === paths[(i / 2) % 3]);\n    }\n    return s;\n  }\n}\n"
         u"function f() { B b = new B(); return b.run() + b.run(); }\n",
         false},
        // Assigned rather than defined; an element replaced between rounds.
        {u"class B {\n  String[] w = new String[2];\n"
         u"  String run() {\n    String t = \"t\"; String k = t; String s = \"\";\n"
         u"    for (int i = 0; i < 5; i += 1) {\n      w[i % 2] = \"x\" + i;\n"
         u"      t = w[(i + 1) % 2];\n      s = s + t + (t === w[(i + 1) % 2]);\n    }\n"
         u"    return s + k;\n  }\n}\n"
         u"function f() { return new B().run(); }\n",
         false},
        // Elements of other classes cast into the local as an assignment
        // casts them: numbers, null, a script object refused.
        {u"class P { int v = 1; }\nclass K { int n = 2; }\n"
         u"class B {\n  var[] items = new var[4];\n"
         u"  B() { items[0] = 7; items[1] = \"s\"; items[3] = new P(); }\n"
         u"  String text(int i) {\n    String t = items[i];\n    return t;\n  }\n"
         u"  int number(int i) {\n    int n = items[i];\n    return n;\n  }\n"
         u"  P object(int i) {\n    P p = items[i];\n    return p;\n  }\n}\n"
         u"function f() { B b = new B(); return \"\" + b.text(0) + b.text(1) + "
         u"(b.text(2) == null) + b.number(0) + b.object(3).v + (b.object(2) == null); }\n",
         false},
        {u"class P { int v = 1; }\nclass K { int n = 2; }\n"
         u"class B {\n  var[] items = new var[2];\n  B() { items[1] = new K(); }\n"
         u"  int object(int i)\n  {\n    P p = null;\n    p = items[i];\n    return 0;\n  }\n}\n"
         u"function f()\n{\n  B b = new B();\n  b.object(0);\n  return b.object(1);\n}\n",
         false},
        {u"class P { int v = 1; }\nclass K { int n = 2; }\n"
         u"class B {\n  var[] items = new var[2];\n  B() { items[1] = new K(); }\n"
         u"  int object(int i)\n  {\n    P p  =  items[i];\n    return 0;\n  }\n}\n"
         u"function f()\n{\n  B b = new B();\n  b.object(0);\n  return b.object(1);\n}\n",
         false},
        // The element's own errors: past the end, a negative index, a null
        // array, a member that is no array.
        {u"class B {\n  String[] w = new String[2];\n"
         u"  String at(int i)\n  {\n    String t = \"t\";\n    t =  w[i];\n    return t;\n"
         u"  }\n}\n"
         u"function f()\n{\n  B b = new B();\n  b.at(1);\n  return b.at(2);\n}\n",
         false},
        {u"class B {\n  String[] w = new String[2];\n"
         u"  String at(int i)\n  {\n    String t = w[i - 1];\n    return t;\n  }\n}\n"
         u"function f()\n{\n  B b = new B();\n  b.at(1);\n  return b.at(0);\n}\n",
         false},
        {u"class B {\n  String[] w = null;\n"
         u"  String at(int i)\n  {\n    String t =   w[i];\n    return t;\n  }\n}\n"
         u"function f()\n{\n  return new B().at(0);\n}\n",
         false},
        {u"class B {\n  var w = 5;\n"
         u"  String at(int i)\n  {\n    String t = w[i];\n    return t;\n  }\n}\n"
         u"function f()\n{\n  return new B().at(0);\n}\n",
         false},
        // Untyped locals holding arrays, in a function the compiler takes.
        {u"class P { int v = 3; }\n"
         u"function f() { var a = new String[2]; a[1] = \"y\"; var o = new var[2]; "
         u"o[0] = new P(); String t = a[1]; String u = a[0]; P p = o[0]; int i = 1; "
         u"t = a[i]; return t + (u == null) + p.v + (t === a[1]); }\n",
         false},
        {u"class P { int v = 3; }\nclass K { int n = 2; }\n"
         u"function f()\n{\n  var o = new var[2];\n  o[1] = new K();\n  P p = o[0];\n"
         u"  p = o[1];\n  return 0;\n}\n",
         false},
        {u"function f()\n{\n  var a = new String[2];\n  int i = 3;\n  String t = a[0];\n"
         u"  t = a[i];\n  return t;\n}\n",
         true},
        {u"function f() { var a = new String[3]; a[0] = \"p\"; a[2] = \"q\"; String s = \"\"; "
         u"for (int i = 0; i < 6; i += 1) { String t = a[i % 3]; s = s + t + (t === a[i % 3]); } "
         u"return s; }\n",
         true},
    };
    CHECK_CASES(kCases);
}

// Native methods called from compiled code (the call's exception state
// read where the call left it): results used right after the call, errors
// raised by the native, by a null this and by an argument, caught and not,
// with their places.
TEST_P(DifferentialTest, NativeMethodCallsAndTheirErrors) {
    static const Case kCases[] = {
        {u"function f() { String t = \"abcdef\"; String s = \"\"; "
         u"for (int i = 0; i < 4; i += 1) { s = s + t.substring(i, i + 2) + t.indexOf(\"d\") + "
         u"(t.substring(i) != null); } return s; }\n",
         true},
        {u"function f()\n{\n  String t = \"abc\";\n  String u = null;\n"
         u"  String s = t.substring(1);\n  return s + u.substring(1);\n}\n",
         true},
        {u"function f()\n{\n  String t = \"abc\";\n  String s = \"\";\n"
         u"  for (int i = 0; i < 3; i += 1) {\n    try {\n      s = s + t.substring(i);\n"
         u"      String u = null;\n      if (i == 1) s = s + u.length();\n    } catch (e) {\n"
         u"      s = s + \"!\";\n    }\n  }\n  return s;\n}\n",
         false},
        {u"function f()\n{\n  String t = \"abc\";\n  var k = new int[2];\n"
         u"  String s =  t.substring(k);\n  return s;\n}\n",
         false},
        // Calls on the paths of a condition: each call's own place.
        {u"function f()\n{\n  String t = \"abc\";\n  String u = null;\n  String s = \"\";\n"
         u"  for (int i = 0; i < 3; i += 1) {\n    s = s + (i < 2 ? t.substring(i) :\n"
         u"      u.substring(1));\n  }\n  return s;\n}\n",
         true},
        {u"function f()\n{\n  String t = \"abc\";\n  String u = null;\n"
         u"  boolean b = t.length() > 2 &&\n    t.substring(1) != null &&\n"
         u"    u.substring(2) != null;\n  return b;\n}\n",
         true},
    };
    CHECK_CASES(kCases);
}

QGX_COMPILED_ON_VM_AND_NATIVE(DifferentialTest);

}  // namespace
