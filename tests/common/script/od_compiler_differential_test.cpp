// Compiled against interpreted: each script of the table defines functions
// and calls f(); it runs once on a machine that interprets and once on a
// machine that compiles its functions to VM code (run on a Mirel2 VM
// environment). The result's text, the exception's message and the line
// of the error must be the same. Each table runs twice: with the compiled
// modules on the VM's interpreter and compiled further to native code. A
// function the compiler leaves to the interpreter agrees trivially, so the
// table also says which functions the compiler must take.
#include <gtest/gtest.h>

#include <string>

#include "common/script/od_context.h"
#include "common/script/od_function.h"
#include "common/script/od_virtual_machine.h"
#include "common/system/s_string.h"
#include "common/vm/vcs_environment_vm.h"
#include "compiler_test_support.h"
#include "scope_test_support.h"
#include "script_test_support.h"

namespace {

struct Case {
    const char16_t* pwszScript;  // defines f (and maybe more), called as f()
    bool bCompiled;              // the compiler must take f (false: either way)
    // Where compiled code gives something else by its own rules, what it
    // gives (null: the same as the interpreter).
    const char* pszCompiledDiffers = nullptr;
};

// What a script gave: f's result, the pending message and the error line.
struct Outcome {
    std::string strResult;
    std::string strError;
    int32_t nLine = 0;
    bool bCompiled = false;
    bool bNative = false;  // f's module holds native code entered at f

    std::string Describe() const {
        std::string s = strResult;
        if (!strError.empty()) {
            s += " | error: " + strError + " @ line " + std::to_string(nLine);
        }
        return s;
    }
};

class DifferentialTest : public ScriptTest::CompiledMachineTest {
protected:
    Outcome RunOnce(const char16_t* pwszScript, bool bCompile) {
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
        // Two calls: a compiled function must leave nothing behind that
        // changes the second.
        Run(u"var r = null;");
        for (int i = 0; i < 2; ++i) {
            outcome.strError = Run(u"r = f();");
            if (!outcome.strError.empty()) {
                outcome.nLine = ErrorLine();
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
            const Outcome compiled = RunOnce(c.pwszScript, true);
            const std::string strText = ScriptTest::Utf8(c.pwszScript);
            if (c.pszCompiledDiffers != nullptr) {
                EXPECT_EQ(compiled.Describe(), c.pszCompiledDiffers) << strText;
                EXPECT_NE(interpreted.Describe(), c.pszCompiledDiffers) << strText;
            } else {
                EXPECT_EQ(compiled.Describe(), interpreted.Describe()) << strText;
            }
            if (c.bCompiled) {
                EXPECT_TRUE(compiled.bCompiled) << strText;
                // With native code on, the native code compiler takes every
                // function the script compiler takes.
                EXPECT_EQ(compiled.bNative, Native()) << strText;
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
        // An int operand with a real one computes in reals (the
        // interpreter keeps the left operand's class).
        {u"function f() { int a = 7; double b = 2; return a / b; }", true, "3.5"},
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
        {u"function g(n) { return g(n + 1); }\nfunction f() { return g(0); }\n", true},
        {u"function g(n) { Object o = \"x\" + n; return 1 + g(n + 1); }\n"
         u"function f() { return g(0); }\n",
         true},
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

QGX_COMPILED_ON_VM_AND_NATIVE(DifferentialTest);

}  // namespace
