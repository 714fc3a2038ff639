// The driver's report of each function a machine compiles at its
// declaration: native code or VM code, or why it stays interpreted and
// where the compiler stopped.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "common/script/compiler/od_compiler_driver.h"
#include "common/script/od_context.h"
#include "common/script/od_function.h"
#include "common/script/od_virtual_machine.h"
#include "common/system/s_string.h"
#include "compiler_test_support.h"
#include "common/script/script_test_support.h"

namespace {

class CompileReportTest : public ScriptTest::CompiledMachineTest {
protected:
    // What the report said of each function, by name.
    std::map<std::string, std::string> m_reports;

    static void Collect(void* pData, Ondrel::ODContext*, Ondrel::ODFunctionPrototype* pPrototype,
                        int32_t nResult, const Ondrel::ODCompileReport& report) {
        auto* pThis = static_cast<CompileReportTest*>(pData);
        const std::string strName = pPrototype->m_pFunction != nullptr
                                        ? ScriptTest::Utf8(pPrototype->m_pFunction->m_strName)
                                        : std::string();
        std::string strText;
        if (nResult == Ondrel::ODCompilerDriver::resultCompiled) {
            strText = report.m_bNative ? "native" : "vm";
            if (report.m_bSpeculated) {
                strText += ", speculated";
            }
        } else {
            strText = "line " + std::to_string(report.m_nLine) + ": " +
                      ScriptTest::Utf8(report.m_strReason);
        }
        pThis->m_reports[strName] = strText;
    }
};

TEST_P(CompileReportTest, EachFunctionSaysHowItRuns) {
    CompileFunctions(true);
    m_pVM->SetCompileReport(&Collect, this);
    const std::string strError =
        Run(u"function sum(int n) { int s = 0; for (int i = 0; i < n; i++) s += i; return s; }\n"
            u"function fib(int n) { if (n < 2) return n; return fib(n - 1) + fib(n - 2); }\n"
            u"function guarded(int n) {\n"
            u"  try { return 10 / n; }\n"
            u"  catch (e) { return -1; }\n"
            u"}\n"
            u"function thrower(int n)\n{\n  if (n > 1)\n    throw \"big\";\n  return n;\n}\n"
            u"function sorted(int[] a) { return a; }\n"
            u"function walk(m) { var s = 0; for (k in m) s += 1; return s; }\n"
            u"function peek(Int32Pointer p) { return p[0]; }\n");
    m_pVM->SetCompileReport(nullptr, nullptr);
    ASSERT_EQ(strError, "");
    const char* pszCompiled = Native() ? "native" : "vm";
    EXPECT_EQ(m_reports["sum"], pszCompiled);
    // A function calling itself is compiled.
    EXPECT_EQ(m_reports["fib"], pszCompiled);
    EXPECT_EQ(m_reports["guarded"], "line 4: try statement");
    EXPECT_EQ(m_reports["thrower"], "line 10: throw statement");
    // A parameter declared with an object class is bound as a local of the
    // class; a typed pointer parameter stays with the interpreter.
    EXPECT_EQ(m_reports["sorted"], pszCompiled);
    EXPECT_EQ(m_reports["walk"], "line 14: for-in loop");
    EXPECT_EQ(m_reports["peek"], "line 15: a pointer parameter");
    EXPECT_EQ(m_reports.size(), 7u);
    // What the report says agrees with the prototypes.
    EXPECT_TRUE(IsCompiled(Prototype(u"sum")));
    EXPECT_EQ(IsNative(Prototype(u"sum")), Native());
    EXPECT_FALSE(IsCompiled(Prototype(u"guarded")));
}

// An untyped function that calls itself and only reads its parameters as
// numbers gets a speculated version; one that writes a parameter, passes
// one on as it is, returns another value, has a typed parameter or divides
// one does not.
TEST_P(CompileReportTest, UntypedRecursionSpeculates) {
    CompileFunctions(true);
    m_pVM->SetCompileReport(&Collect, this);
    const std::string strError = Run(
        u"function fib(n) { if (n < 2) return n; return fib(n - 1) + fib(n - 2); }\n"
        u"function acc(n, a) { if (n == 0) return a; return acc(n - 1, a * 3 + n); }\n"
        u"function step(n) { if (n < 1) return 0; n = n - 1; return step(n); }\n"
        u"function keep(x) { return 0; }\n"
        u"function pass(n) { if (n < 1) return 0; keep(n); return pass(n - 1); }\n"
        u"function text(n) { if (n < 1) return \"x\"; return text(n - 1); }\n"
        u"function mixed(n, int k) { if (n < 1) return k; return mixed(n - 1, k); }\n"
        u"function other(n) { if (n < 1) return 0; return fib(n - 1); }\n"
        u"function half(n) { if (n < 1) return 0; return half(n / 2); }\n"
        u"function local(n) { var t = n - 1; if (n < 1) return t; t++; return local(t - 1) + t; }\n"
        u"function real(n) { var t = 0.5; if (n < 1) return 0; return real(n - 1); }\n");
    m_pVM->SetCompileReport(nullptr, nullptr);
    ASSERT_EQ(strError, "");
    const std::string strCompiled = Native() ? "native" : "vm";
    EXPECT_EQ(m_reports["fib"], strCompiled + ", speculated");
    EXPECT_EQ(m_reports["acc"], strCompiled + ", speculated");
    // A var local that takes integers only is held as an Integer too; one
    // given a real is not, while the parameters still are.
    EXPECT_EQ(m_reports["local"], strCompiled + ", speculated");
    EXPECT_EQ(m_reports["real"], strCompiled + ", speculated");
    for (const char* pszName : {"keep", "step", "pass", "text", "mixed", "other", "half"}) {
        EXPECT_EQ(m_reports[pszName], strCompiled) << pszName;
    }
}

TEST_P(CompileReportTest, AnErrorRaisedWhileCompilingIsTheReason) {
    CompileFunctions(true);
    m_pVM->SetCompileReport(&Collect, this);
    // The compiler's own message for a conditional whose branches disagree.
    Run(u"function f(int n)\n{\n  return n ? \"a\" : 1;\n}\n");
    m_pVM->SetCompileReport(nullptr, nullptr);
    EXPECT_EQ(m_reports["f"], "line 3: error: ? : 演算子で各項の評価型が一致しません");
}

TEST(CompileReport, WithoutAMachineNothingIsCompiled) {
    Ondrel::ODCompileReport report;
    EXPECT_EQ(Ondrel::ODCompilerDriver::CompilePrototype(nullptr, nullptr, 0, &report),
              Ondrel::ODCompilerDriver::resultUnavailable);
    EXPECT_EQ(ScriptTest::Utf8(report.m_strReason), "nothing to compile");
}

QGX_COMPILED_ON_VM_AND_NATIVE(CompileReportTest);

}  // namespace
