// The compiler's identifiers, members, elements, calls, inline Math calls
// and new: the instruction sequences they write (found in the function's
// code as exact bytes), their messages and refusals, and compiled functions
// run on a Mirel2 VM environment against the interpreter on the same
// script.
#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "common/script/compiler/od_compiler.h"
#include "common/script/compiler/od_compiler_driver.h"
#include "common/script/od_context.h"
#include "common/script/od_function.h"
#include "common/script/compiler/od_module_maker.h"
#include "common/script/compiler/od_runtime_support.h"
#include "common/script/library/od_system_classes.h"
#include "common/script/od_virtual_machine.h"
#include "common/system/s_byte_buffer.h"
#include "common/vm/vcs_script_host_vm.h"
#include "common/script/script_parse_support.h"
#include "compiler_test_support.h"
#include "common/script/scope_test_support.h"
#include "common/script/script_test_support.h"

namespace {

using Ondrel::ODCompiler;
using Ondrel::ODFunctionPrototype;
using Ondrel::ODVirtualMachine;

using ScriptTest::Bytes;
using ScriptTest::Code;
using ScriptTest::Hex;

bool Contains(const Bytes& code, const Bytes& part) {
    return std::search(code.begin(), code.end(), part.begin(), part.end()) != code.end();
}

// What compiling one function gave.
struct Compiled {
    bool bRefused = true;
    std::string strMessage;
    Bytes code;
    std::vector<std::string> natives;

    int32_t Native(const char* pszName) const {
        for (size_t i = 0; i < natives.size(); ++i) {
            if (natives[i] == pszName) {
                return int32_t(i);
            }
        }
        return -1;
    }
};

// A machine with the system classes (Math among them) whose functions are
// defined interpreted; Compile then runs the compiler over one of them, and
// RunBoth runs a script compiled and interpreted.
class CompilerSymbolTest : public ScriptTest::CompiledMachineTest {
protected:
    void SetUp() override {
        m_pfnOld = Ondrel::odRegisterSystemClasses();
        m_pVM = new ODVirtualMachine;
        m_pVM->Initialize(ODVirtualMachine::groupFlagSystem);
        m_pContext = m_pVM->GetMainContext();
        m_pScope = m_pContext->NewLocalScope();
        Ondrel::ODObject::AddRef(m_pScope);
        m_pContext->PushScope(nullptr, m_pScope, 2, 1, nullptr);
    }
    void TearDown() override {
        CompiledMachineTest::TearDown();
        ODVirtualMachine::RegisterClassGroup(ODVirtualMachine::groupSystem, m_pfnOld);
    }

    // Defines the script's functions and compiles f with a compiler of its
    // own; the message the compiler raised stays readable.
    Compiled Compile(const char16_t* pwszScript, uint8_t nOptions = 0) {
        Compiled result;
        Restart();
        if (!Run(pwszScript).empty()) {
            result.strMessage = "definition: " + Pending();
            m_pContext->ClearException();
            return result;
        }
        ODFunctionPrototype* p = Prototype(u"f");
        if (p == nullptr) {
            result.strMessage = "no f";
            return result;
        }
        Ondrel::ExecutableModuleMaker maker;
        ScriptTest::CollectingSink sink;
        {
            ODCompiler compiler(m_pContext, &maker);
            compiler.SetTracer(&sink);
            compiler.SetOptions(nOptions);
            result.bRefused =
                !Ondrel::ODCompilerDriver::EmitFunction(compiler, p) || compiler.IsRefused();
        }
        if (!sink.m_messages.empty()) {
            result.strMessage = sink.m_messages.front();
        } else if (m_pContext->GetException() != nullptr) {
            result.strMessage = Pending();
        }
        m_pContext->ClearException();
        auto& file = maker.GetCodeFile();
        result.code.assign(file.GetBuffer(), file.GetBuffer() + file.GetLength());
        for (uint32_t i = 0; i < maker.GetNativeNameCount(); ++i) {
            result.natives.push_back(ScriptTest::Utf8(*maker.GetNativeName(i)));
        }
        return result;
    }

    // f's result text and the pending message, compiled or interpreted.
    struct Outcome {
        std::string strText;
        bool bCompiled = false;
    };
    Outcome RunOnce(const char16_t* pwszScript, bool bCompile) {
        Restart();
        if (bCompile) {
            CompileFunctions(true);
        }
        Outcome outcome;
        std::string strError = Run(pwszScript);
        if (strError.empty()) {
            outcome.bCompiled = IsCompiled(Prototype(u"f"));
            strError = Run(u"var r; r = f(); r = f();");
        }
        outcome.strText = strError.empty() ? ScriptTest::Text(Defined(u"r")) : "error: " + strError;
        m_pContext->ClearException();
        m_pVM->SetCompileFunctions(false);
        m_pVM->SetMirelVM(nullptr);
        return outcome;
    }

    void (*m_pfnOld)(ODVirtualMachine*, Ondrel::ODClass*) = nullptr;
};

// ------------------------------------------------------------ shapes

TEST_P(CompilerSymbolTest, MathSqrtOfADoubleLocalIsOneInstruction) {
    const Compiled c = Compile(u"function f(double x) { return Math.sqrt(x); }");
    ASSERT_FALSE(c.bRefused) << c.strMessage;
    // x is loaded into the first temporary, which takes the result.
    EXPECT_TRUE(Contains(c.code, Code().op({0xE1, 0x03, 0x10, 0x10}).bytes())) << Hex(c.code);
    EXPECT_EQ(c.Native("__nod_call_function_proto"), -1);
}

TEST_P(CompilerSymbolTest, MathOfConstantsFoldsToAConstant) {
    const Compiled c = Compile(u"function f() { return Math.sqrt(2.0) + Math.max(-3, -4.5); }");
    ASSERT_FALSE(c.bRefused) << c.strMessage;
    EXPECT_FALSE(Contains(c.code, Code().op({0xE1, 0x03}).bytes())) << Hex(c.code);
    EXPECT_EQ(c.Native("__nod_call_function_proto"), -1);
}

TEST_P(CompilerSymbolTest, MathAtanIsAtan2WithOne) {
    const Compiled c = Compile(u"function f(double x) { return Math.atan(x); }");
    ASSERT_FALSE(c.bRefused) << c.strMessage;
    EXPECT_TRUE(Contains(c.code, Code().op({0xE1, 0x09, 0x10, 0xF9}).bytes())) << Hex(c.code);
}

TEST_P(CompilerSymbolTest, MathFloorStaysInTheCode) {
    const Compiled c = Compile(u"function f(double x) { return Math.floor(x) + 1.5; }");
    ASSERT_FALSE(c.bRefused) << c.strMessage;
    // Rounded through a 64-bit integer and back, the range kept by a mask:
    // no call of the class's native and no boxed result for the add.
    EXPECT_TRUE(Contains(c.code, Code().op({0x92}).bytes())) << Hex(c.code);
    EXPECT_TRUE(Contains(c.code, Code().op({0x97}).bytes())) << Hex(c.code);
    EXPECT_EQ(c.Native("__nod_call_function_proto"), -1);
    EXPECT_EQ(c.Native("__nod_operator_add"), -1);
}

TEST_P(CompilerSymbolTest, MathLog10IsOneCallOfTheDouble) {
    const Compiled c = Compile(u"function f(double x) { return Math.log10(x) * 2.0; }");
    ASSERT_FALSE(c.bRefused) << c.strMessage;
    EXPECT_GE(c.Native("__nod_math_log10"), 0);
    EXPECT_EQ(c.Native("__nod_call_function_proto"), -1);
    EXPECT_EQ(c.Native("__nod_operator_mul"), -1);
}

TEST_P(CompilerSymbolTest, MathMaxAndMinSelectWithACompareMask) {
    struct Case {
        const char16_t* pwszScript;
        int nCompare;
    } const cases[] = {
        {u"function f(double a, double b) { return Math.max(a, b); }", 0xCC},
        {u"function f(double a, double b) { return Math.min(a, b); }", 0xCA},
    };
    for (const Case& k : cases) {
        const Compiled c = Compile(k.pwszScript);
        ASSERT_FALSE(c.bRefused) << c.strMessage;
        // r0 = a; r0 = a > b (or a < b); b = r0 ? a : b; a = b.
        const Bytes shape = Code()
                                .op({0x90, 0x00, 0x10})
                                .op({k.nCompare, 0x00, 0x11})
                                .op({0x97, 0x11, 0x10, 0x00})
                                .op({0x90, 0x10, 0x11})
                                .bytes();
        EXPECT_TRUE(Contains(c.code, shape)) << Hex(c.code);
    }
}

TEST_P(CompilerSymbolTest, ArgumentsInConsecutiveTemporariesArePushedAsOneRange) {
    const Compiled c = Compile(
        u"function g(a, b, c) { return a; }\n"
        u"function f() { Object x; return g(x, x, x); }");
    ASSERT_FALSE(c.bRefused) << c.strMessage;
    // DE 10 03, then r0 = 3 pushed as the count.
    const Bytes push = Code().op({0xDE, 0x10, 0x03}).bytes();
    EXPECT_TRUE(Contains(c.code, push)) << Hex(c.code);
    const int32_t n = c.Native("__nod_call_function_proto");
    ASSERT_GE(n, 0);
    EXPECT_TRUE(Contains(c.code, Code().call(n).adjust(8 * 3 + 24).bytes())) << Hex(c.code);
}

// An element on the left of an arithmetic, bit or comparison operator is
// read as a number when nothing up to the end of the expression can change
// it or run code: only literals, locals, elements of array locals and
// operators without assignment follow.
TEST_P(CompilerSymbolTest, NumberElementOnTheLeftOfAPlainOperationIsReadAsANumber) {
    struct Row {
        const char16_t* pwszScript;
        bool bNumber;  // read as a number, or the object shape
    };
    static const Row kRows[] = {
        {u"function f() { int[] a = new int[3]; int i = 1; return a[i] + a[i - 1] % 7; }", true},
        {u"function f() { int[] a = new int[3]; int i = 0; int p = 2; "
         u"while (a[i] < p) i += 1; return i; }",
         true},

        {u"function f() { long[] a = new long[2]; return a[0] > 1 ? 1 : 2; }", true},
        {u"function f() { int[] a = new int[2]; return a[0] == 0 && a[1] != 1; }", true},
        // A call, an assignment, a step, a member or a call through an
        // element in the rest; identity; characters and floats; an element
        // that is not the operator's operand.
        {u"function g() { return 1; }\n"
         u"function f() { int[] a = new int[2]; return a[0] + g(); }",
         false},
        {u"function f() { int[] a = new int[2]; long s = 0; return a[0] + (s = 2); }", false},
        {u"function f() { int[] a = new int[2]; long s = 0; return a[0] + s++; }", false},
        {u"function f() { int[] a = new int[2]; String t = \"ab\"; return a[0] + t.length; }",
         false},
        {u"function f() { int[] a = new int[2]; return a[0] === 0; }", false},
        {u"function f() { char[] c = new char[2]; return c[0] + 1; }", false},
        {u"function f() { float[] x = new float[2]; return x[0] * 2; }", false},
        // A real element on the left: the interpreter's element may hold an
        // integral Number, whose product with an integer is an Integer.
        {u"function f() { double[] d = new double[2]; return d[1] * 2.0 - (d[0] + 1.0); }", false},
        {u"function f() { int[] a = new int[2]; return -a[0] * 2; }", false},
        // A remainder, bit operation or shift with a real in the rest.
        {u"function f() { byte[] b = new byte[2]; return b[1] % 0.5; }", false},
        {u"function f() { int[] a = new int[2]; double d = 2.0; return a[0] << d; }", false},
        {u"function f() { int[] a = new int[2]; double[] d = new double[1]; return a[0] & d[0]; }",
         false},
        {u"function f() { int[] a = new int[2]; a[0] += 1; return a[0]++; }", false},
    };
    for (const Row& row : kRows) {
        const Compiled c = Compile(row.pwszScript);
        const std::string strScript = ScriptTest::Utf8(row.pwszScript);
        ASSERT_FALSE(c.bRefused) << strScript << ": " << c.strMessage;
        const bool bNumber = c.Native("__nod_get_element_integer") >= 0 ||
                             c.Native("__nod_get_element_real_number") >= 0;
        EXPECT_EQ(bNumber, row.bNumber) << strScript;
        EXPECT_EQ(c.Native("__nod_get_element_as") < 0 && c.Native("__nod_get_element_at") < 0,
                  row.bNumber)
            << strScript;
    }
}

// A return of a number through the raw entry after the function's own
// raw calls knows that no exception is pending: the releases before it
// (each one that runs) leave the exception register as they answer. So
// does the return of the parameter before any join: the boxed entry's
// conversion of the argument tested, and the raw entry's calls come from
// the body. Only that conversion and the boxed paths of the two calls'
// results ask the runtime.
TEST_P(CompilerSymbolTest, RawReturnsAfterRawCallsAskNothing) {
    const Compiled c =
        Compile(u"int f(int n) { if (n < 2) return n; return f(n - 1) + f(n - 2); }");
    ASSERT_FALSE(c.bRefused) << c.strMessage;
    const int32_t n = c.Native("__nod_is_exception");
    ASSERT_GE(n, 0);
    const std::vector<uint8_t> call = Code().call(n).bytes();
    size_t nSites = 0;
    for (auto it = c.code.begin();
         (it = std::search(it, c.code.end(), call.begin(), call.end())) != c.code.end(); ++it) {
        ++nSites;
    }
    EXPECT_EQ(nSites, 3u) << Hex(c.code);
}

// An element read as an object with an integer index (a local, a sum, a
// constant) passes the number (__nod_get_element_at): no index object is
// made. A char, boolean, real or String index stays an object.
TEST_P(CompilerSymbolTest, ObjectElementsTakeAnIntegerIndexAsItsNumber) {
    struct Row {
        const char16_t* pwszScript;
        bool bNumber;
    };
    static const Row kRows[] = {
        {u"function f() { String[] a = new String[4]; int i = 1; return a[i % 3]; }", true},
        {u"function f() { String[] a = new String[4]; long i = 1; String t = a[i]; return t; }",
         true},
        {u"function f() { String[] a = new String[4]; return a[3]; }", true},
        {u"function f() { var a = new String[2]; a[1] = \"x\"; return a[0]; }", true},
        {u"function f() { String[] a = new String[4]; return a[1.0]; }", false},
        {u"function f() { String[] a = new String[4]; char c = 1; return a[c]; }", false},
        {u"function f() { var a = new String[2]; return a[\"1\"]; }", false},
        {u"function f() { var a = new String[2]; return a[true]; }", false},
    };
    for (const Row& row : kRows) {
        const Compiled c = Compile(row.pwszScript);
        const std::string strScript = ScriptTest::Utf8(row.pwszScript);
        ASSERT_FALSE(c.bRefused) << strScript << ": " << c.strMessage;
        // (A local of the element class defined from the element reads it
        // in the cast's call.)
        const bool bRaw =
            c.Native("__nod_get_element_at") >= 0 || c.Native("__nod_cast_element_assign") >= 0;
        EXPECT_EQ(bRaw, row.bNumber) << strScript;
        EXPECT_EQ(c.Native("__nod_get_element_as") >= 0, !row.bNumber) << strScript;
        if (row.bNumber) {
            EXPECT_EQ(c.Native("__nod_new_integer"), -1) << strScript;
        }
    }
}

// A String local defined or assigned from an element of a String[] alone,
// at an integer index, reads and casts it in one call; other classes, indices and
// values read the element and cast it as before.
TEST_P(CompilerSymbolTest, LocalDefinedFromAnElementOfItsClassIsOneCall) {
    struct Row {
        const char16_t* pwszScript;
        bool bOneCall;
    };
    static const Row kRows[] = {
        {u"function f() { String[] a = new String[4]; int i = 1; String t = a[i % 3]; "
         u"return t; }",
         true},
        {u"function f() { String[] a = new String[4]; String t = a[0], u = a[1]; return t + u; }",
         true},
        {u"function f() { String[] a = new String[4]; String t = \"\"; t = a[1]; return t; }",
         true},
        {u"function f() { String[] a = new String[4]; String t = \"\"; t = a[1] + t; "
         u"return t; }",
         false},
        {u"function f() { String[] a = new String[4]; String t = \"\"; t = a[1] = t; "
         u"return t; }",
         false},
        {u"function f() { String[] a = new String[4]; Object t = a[2]; return t; }", false},
        {u"function f() { Object[] a = new Object[4]; String t = a[2]; return t; }", false},
        {u"function f() { String[] a = new String[4]; String t = a[1] + \"\"; return t; }", false},
        {u"function f() { String[] a = new String[4]; char c = 1; String t = a[c]; return t; }",
         false},
        {u"function f() { var a = new String[4]; String t = a[1]; return t; }", false},
    };
    for (const Row& row : kRows) {
        const Compiled c = Compile(row.pwszScript);
        const std::string strScript = ScriptTest::Utf8(row.pwszScript);
        ASSERT_FALSE(c.bRefused) << strScript << ": " << c.strMessage;
        EXPECT_EQ(c.Native("__nod_cast_element_assign") >= 0, row.bOneCall) << strScript;
        if (row.bOneCall) {
            EXPECT_EQ(c.Native("__nod_get_element_at"), -1) << strScript;
        }
    }
}

// A plain assignment of a number to an element of an array of numbers reads
// the element as a number first (the errors of its reference before the
// right side) and stores the number; other right sides, other element
// classes and compound assignments move into the element object.
TEST_P(CompilerSymbolTest, NumberAssignedToAnElementIsStoredAsANumber) {
    struct Row {
        const char16_t* pwszScript;
        const char* pszNative;  // the number store, or null: the object shape
    };
    static const Row kRows[] = {
        {u"function f() { int[] a = new int[3]; int i = 1; a[i] = a[i] + a[i - 1] % 7; "
         u"return 0; }",
         "__nod_set_element_integer"},
        {u"function f() { byte[] b = new byte[2]; b[0] = 300; return b[0]; }",
         "__nod_set_element_integer"},
        {u"function f() { double[] d = new double[2]; d[1] = 2.5 * d[0]; return 0; }",
         "__nod_set_element_real_number"},
        {u"function f() { int[] a = new int[2]; a[0] = 2.5; return 0; }", nullptr},
        {u"function f() { double[] d = new double[2]; d[0] = 2; return 0; }", nullptr},
        {u"function f() { var v = 3; int[] a = new int[2]; a[0] = v; return 0; }", nullptr},
        {u"function f() { char[] c = new char[2]; c[0] = 65; return 0; }", nullptr},
        {u"function f() { int[] a = new int[2]; a[0] += 1; return 0; }", nullptr},
    };
    for (const Row& row : kRows) {
        const Compiled c = Compile(row.pwszScript);
        const std::string strScript = ScriptTest::Utf8(row.pwszScript);
        ASSERT_FALSE(c.bRefused) << strScript << ": " << c.strMessage;
        const bool bStore = c.Native("__nod_set_element_integer") >= 0 ||
                            c.Native("__nod_set_element_real_number") >= 0;
        if (row.pszNative == nullptr) {
            EXPECT_FALSE(bStore) << strScript;
            // The element object's assignment (with the releases after it,
            // or its compound form).
            EXPECT_TRUE(c.Native("__nod_operator_move") >= 0 ||
                        c.Native("__nod_operator_move_release") >= 0 ||
                        c.Native("__nod_operator_move_discard") >= 0 ||
                        c.Native("__nod_operator_move_add") >= 0)
                << strScript;
            continue;
        }
        const int32_t n = c.Native(row.pszNative);
        ASSERT_GE(n, 0) << strScript;
        // Array, index and value pushed as one range, three slots.
        EXPECT_TRUE(Contains(c.code, Code().call(n).adjust(8 * 3).bytes()))
            << strScript << ": " << Hex(c.code);
        EXPECT_EQ(c.Native("__nod_operator_move"), -1) << strScript;
    }
}

TEST_P(CompilerSymbolTest, NumberElementOnTheRightOfANumberIsReadAsANumber) {
    struct Row {
        const char16_t* pwszScript;
        const char* pszNative;  // the number read, or null: the object shape
    };
    static const Row kRows[] = {
        {u"function f() { int[] a = new int[2]; long s = 0; int i = 1; s += a[i]; return s; }",
         "__nod_get_element_integer"},
        {u"function f() { double[] a = new double[2]; double x = 1.0; x = x * a[1]; return x; }",
         "__nod_get_element_real_number"},
        {u"function f() { byte[] a = new byte[2]; return 1 < a[0]; }", "__nod_get_element_integer"},
        // The left operand of a number operator with a plain rest.
        {u"function f() { int[] a = new int[2]; long s = 0; s += a[1] * 2; return s; }",
         "__nod_get_element_integer"},
        // The value that defines a number local.
        {u"function f() { int[] a = new int[2]; long s = a[1]; return s; }",
         "__nod_get_element_integer"},
        {u"function f() { long[] a = new long[2]; int t = 1, u = a[t]; return u; }",
         "__nod_get_element_integer"},
        // A real index, an array of objects.
        {u"function f() { int[] a = new int[2]; long s = 0; s += a[1.0]; return s; }", nullptr},
        {u"function f() { String[] a = new String[2]; String s = \"\"; s += a[1]; return s; }",
         nullptr},
    };
    for (const Row& row : kRows) {
        const Compiled c = Compile(row.pwszScript);
        const std::string strScript = ScriptTest::Utf8(row.pwszScript);
        ASSERT_FALSE(c.bRefused) << strScript << ": " << c.strMessage;
        if (row.pszNative == nullptr) {
            EXPECT_TRUE(c.Native("__nod_get_element_as") >= 0 ||
                        c.Native("__nod_get_element_at") >= 0)
                << strScript;
            EXPECT_EQ(c.Native("__nod_get_element_integer"), -1) << strScript;
            continue;
        }
        // Array and index pushed as one range, the number native called
        // with two slots; no index object and no element object.
        const int32_t n = c.Native(row.pszNative);
        ASSERT_GE(n, 0) << strScript;
        EXPECT_TRUE(Contains(c.code, Code().call(n).adjust(8 * 2).bytes()))
            << strScript << ": " << Hex(c.code);
        EXPECT_EQ(c.Native("__nod_get_element_as"), -1) << strScript;
        EXPECT_EQ(c.Native("__nod_get_element_at"), -1) << strScript;
        EXPECT_EQ(c.Native("__nod_realize_integer"), -1) << strScript;
        EXPECT_EQ(c.Native("__nod_realize_real_number"), -1) << strScript;
    }
}

TEST_P(CompilerSymbolTest, MemberOnTheRightOfAnAssignmentToANumberIsReadAsANumber) {
    const char16_t* const pwszClass = u"class P { long x; double y; }\n";
    std::u16string strScript(pwszClass);
    strScript += u"function f() { P p = new P(); long s = 0; s += p.x; s = p.y; return s; }";
    Compiled c = Compile(strScript.c_str());
    ASSERT_FALSE(c.bRefused) << c.strMessage;
    const int32_t n = c.Native("__nod_get_member_integer");
    ASSERT_GE(n, 0);
    EXPECT_TRUE(Contains(c.code, Code().call(n).adjust(8 * 2).bytes())) << Hex(c.code);
    EXPECT_EQ(c.Native("__nod_get_member_as"), -1);
    EXPECT_EQ(c.Native("__nod_realize_integer"), -1);
    EXPECT_EQ(c.Native("__nod_get_member_real_number"), -1);
    // A real destination reads the real number; a member of an integer
    // class that a number operator only realizes is read as a number too;
    // any other use keeps the object shape.
    strScript = pwszClass;
    strScript += u"function f() { P p = new P(); double d = 0.0; d += p.x; return d; }";
    c = Compile(strScript.c_str());
    ASSERT_FALSE(c.bRefused) << c.strMessage;
    EXPECT_GE(c.Native("__nod_get_member_real_number"), 0);
    strScript = pwszClass;
    strScript += u"function f() { P p = new P(); long s = 0; s = s + p.x; return p.y; }";
    c = Compile(strScript.c_str());
    ASSERT_FALSE(c.bRefused) << c.strMessage;
    EXPECT_GE(c.Native("__nod_get_member_as"), 0);
    EXPECT_GE(c.Native("__nod_get_member_integer"), 0);
    strScript = pwszClass;
    strScript += u"function f() { P p = new P(); long s = 0; s = s + p.y; return p.x; }";
    c = Compile(strScript.c_str());
    ASSERT_FALSE(c.bRefused) << c.strMessage;
    EXPECT_GE(c.Native("__nod_get_member_as"), 0);
    EXPECT_EQ(c.Native("__nod_get_member_integer"), -1);
    EXPECT_EQ(c.Native("__nod_get_member_real_number"), -1);
}

// = to a member of an integer class: the members on its right read as
// numbers, the sum stored into the member's Integer by one native, no
// Integer made. A right side that starts by reading the same member (and
// can change nothing) leaves the target to the store by name, whose read
// reports the target's errors; any other finds the target as an object
// first (its errors come before the right side's).
TEST_P(CompilerSymbolTest, IntegerMemberAssignedFromNumbersInPlace) {
    struct Row {
        const char16_t* pwszScript;
        const char* pszStore;
        bool bTargetRead;  // get_member_as for the target
    };
    const Row rows[] = {
        {u"class P { long x; long y; }\n"
         u"function f() { P o = new P(); for (int i = 0; i < 3; i += 1) { o.x = o.x + i; "
         u"o.y = o.y + o.x % 3; } return o; }",
         "__nod_set_member_integer", false},
        {u"class P { int a; byte b; }\n"
         u"function f() { P o = new P(); long k = 5; o.a = k * 3 - o.b; o.b = o.a << 2; return o; "
         u"}",
         "__nod_assign_integer_discard", true},
    };
    for (const Row& row : rows) {
        const Compiled c = Compile(row.pwszScript);
        ASSERT_FALSE(c.bRefused) << c.strMessage;
        const int32_t n = c.Native(row.pszStore);
        std::string strNatives;
        for (const std::string& strName : c.natives) {
            strNatives += strName + " ";
        }
        ASSERT_GE(n, 0) << strNatives;
        EXPECT_TRUE(Contains(c.code, Code().call(n).adjust(8 * 3).bytes())) << Hex(c.code);
        EXPECT_GE(c.Native("__nod_get_member_integer"), 0);
        EXPECT_EQ(c.Native("__nod_get_member_as") >= 0, row.bTargetRead) << strNatives;
        EXPECT_EQ(c.Native("__nod_new_integer"), -1) << strNatives;
        EXPECT_EQ(c.Native("__nod_operator_add"), -1);
        EXPECT_EQ(c.Native("__nod_operator_add_release"), -1);
        EXPECT_EQ(c.Native("__nod_operator_move_discard"), -1);
    }
    // A right side that may change the member (a call) reads it as an
    // object; so does a double member, and a value used further.
    const char16_t* const pwszObjects[] = {
        u"class P { long x; }\nfunction g(P p) { p.x = 9; return 1; }\n"
        u"function f() { P o = new P(); o.x = o.x + g(o); return 0; }",
        u"class P { double x; }\nfunction f() { P o = new P(); o.x = o.x + 1; return 0; }",
        u"class P { long x; }\nfunction f() { P o = new P(); long t = (o.x = o.x + 1); return t; "
        u"}",
    };
    for (const char16_t* pwszScript : pwszObjects) {
        const Compiled c = Compile(pwszScript);
        ASSERT_FALSE(c.bRefused) << c.strMessage;
        EXPECT_EQ(c.Native("__nod_assign_integer_discard"), -1) << ScriptTest::Utf8(pwszScript);
    }
}

TEST_P(CompilerSymbolTest, MethodOfAnOrdinaryClassIsCalledByName) {
    const Compiled c = Compile(
        u"class A { int v; A() { v = 1; } int get(int k) { return v + k; } }\n"
        u"function f() { A a = new A(); return a.get(2); }");
    ASSERT_FALSE(c.bRefused) << c.strMessage;
    const int32_t n = c.Native("__nod_call_function_virtual");
    ASSERT_GE(n, 0);
    EXPECT_TRUE(Contains(c.code, Code().call(n).adjust(8 * 1 + 32).bytes())) << Hex(c.code);
    // A null this calls the declared class's method directly, as the
    // interpreter does.
    const int32_t d = c.Native("__nod_call_function_proto");
    ASSERT_GE(d, 0);
    EXPECT_TRUE(Contains(c.code, Code().call(d).adjust(8 * 1 + 24).bytes())) << Hex(c.code);
}

TEST_P(CompilerSymbolTest, OverloadOnlyTheValuesDecideIsChosenWhenTheCodeRuns) {
    // A function: through the function object, which chooses by the values.
    Compiled c = Compile(
        u"function g(int a) { return a; }\n"
        u"function f() { var x = 1; return g(x); }");
    ASSERT_FALSE(c.bRefused) << c.strMessage;
    EXPECT_EQ(c.Native("__nod_call_function_proto"), -1);
    int32_t n = c.Native("__nod_call_function_obj");
    ASSERT_GE(n, 0);
    EXPECT_TRUE(Contains(c.code, Code().call(n).adjust(8 * 1 + 24).bytes())) << Hex(c.code);
    // A method: by name with the overload index all ones (r242 pushed),
    // or through the function object when this is null.
    c = Compile(
        u"class A { int m(int a) { return 1; } int m(String a) { return 2; } }\n"
        u"function f() { A a = new A(); var x = 1; return a.m(x); }");
    ASSERT_FALSE(c.bRefused) << c.strMessage;
    n = c.Native("__nod_call_function_virtual");
    ASSERT_GE(n, 0);
    EXPECT_TRUE(Contains(c.code, Code().op({0x90, 0x00, 0xF2, 0xDC, 0x00}).bytes())) << Hex(c.code);
    EXPECT_TRUE(Contains(c.code, Code().call(n).adjust(8 * 1 + 32).bytes())) << Hex(c.code);
    EXPECT_GE(c.Native("__nod_call_function_obj"), 0);
}

TEST_P(CompilerSymbolTest, SuperConstructorCallsTheBaseConstructorOnThis) {
    Compile(
        u"class A { long v; A(long k) { v = k; } }\n"
        u"class B extends A { B() { super(4); } }\n"
        u"function f() { return 1; }");
    auto* pClass = vslDynamicCast<Ondrel::ODClass>(Defined(u"B"));
    ASSERT_NE(pClass, nullptr);
    ASSERT_NE(pClass->m_pConstructor, nullptr);
    // B's own constructor (the base class's are listed too).
    ODFunctionPrototype* p = nullptr;
    for (uint32_t i = 0; i < pClass->m_pConstructor->GetPrototypeCount(); ++i) {
        if (pClass->m_pConstructor->GetPrototype(i)->m_pClass == pClass) {
            p = pClass->m_pConstructor->GetPrototype(i);
        }
    }
    ASSERT_NE(p, nullptr);
    Ondrel::ExecutableModuleMaker maker;
    ScriptTest::CollectingSink sink;
    bool bRefused = true;
    {
        ODCompiler compiler(m_pContext, &maker);
        compiler.SetTracer(&sink);
        bRefused = !Ondrel::ODCompilerDriver::EmitFunction(compiler, p) || compiler.IsRefused();
    }
    EXPECT_FALSE(bRefused);
    EXPECT_TRUE(sink.m_messages.empty());
    bool bCalled = false;
    for (uint32_t i = 0; i < maker.GetNativeNameCount(); ++i) {
        bCalled = bCalled || ScriptTest::Utf8(*maker.GetNativeName(i)) == "__nod_call_function_obj";
    }
    EXPECT_TRUE(bCalled);
}

TEST_P(CompilerSymbolTest, NewWithTwoArgumentsPopsThirtyTwoBytes) {
    const Compiled c = Compile(
        u"class P { var a; var b; P(x, y) { a = x; b = y; } }\n"
        u"function f() { Object o = new P(1, 2); return o; }");
    ASSERT_FALSE(c.bRefused) << c.strMessage;
    const int32_t n = c.Native("__nod_new_Object");
    ASSERT_GE(n, 0);
    EXPECT_TRUE(Contains(c.code, Code().call(n).adjust(32).bytes())) << Hex(c.code);
}

TEST_P(CompilerSymbolTest, PointerElementAtAConstantIndexIsADisplacement) {
    const Compiled c =
        Compile(u"function f() { Int32Pointer p = new Int32Pointer(8); int v = p[3]; return v; }");
    ASSERT_FALSE(c.bRefused) << c.strMessage;
    // One load of an int32 (memory type 1) at displacement 3 * 4 from the
    // pointer, with nothing computed for the index.
    EXPECT_TRUE(Contains(c.code, Code().op({0x89, 0x01}).bytes()) ||
                Contains(c.code, Code().op({0x88, 0x01}).bytes()))
        << Hex(c.code);
    EXPECT_TRUE(Contains(c.code, Code().i32(12).bytes())) << Hex(c.code);
    EXPECT_EQ(c.Native("__nod_create_pointer"), 0);
    // A negated constant is computed, and checked when the code runs; a
    // constant that is no integer is an error.
    EXPECT_FALSE(
        Compile(u"function f() { Int32Pointer p = new Int32Pointer(8); return p[-1]; }").bRefused);
    const Compiled bad =
        Compile(u"function f() { Int32Pointer p = new Int32Pointer(8); return p[1.5]; }");
    EXPECT_TRUE(bad.bRefused);
    EXPECT_EQ(bad.strMessage, "ポインタの不正な添え字です");
}

TEST_P(CompilerSymbolTest, MessagesAndRefusals) {
    struct Case {
        const char16_t* pwszScript;
        const char* pszMessage;
    } const cases[] = {
        {u"function f() { return nowhere; }", "自明でないシンボル 'nowhere'"},
        {u"function f() { var o; return o.x; }", "抽象オブジェクトのメンバ参照です"},
        {u"function f() { Object o; return o::x; }", ":: 演算子の左辺がクラスではありません"},
        {u"class A { } function f() { A a; return a.nothing; }", "nothing メンバが見つかりません"},
        {u"function f() { int n = 1; return n(2); }", "関数ではないオブジェクトの関数呼び出しです"},
        {u"function g(int a) { } function f() { return g(1, 2); }",
         "g 関数の呼び出しで引数がプロトタイプに一致しません"},
        {u"class A { private int p; } function f() { A a; return a.p; }",
         "p は保護されたメンバです"},
    };
    for (const Case& k : cases) {
        const Compiled c = Compile(k.pwszScript);
        EXPECT_TRUE(c.bRefused) << ScriptTest::Utf8(k.pwszScript);
        EXPECT_EQ(c.strMessage, k.pszMessage) << ScriptTest::Utf8(k.pwszScript);
    }
}

// ------------------------------------------------- run against the interpreter

TEST_P(CompilerSymbolTest, CompiledCodeAgreesWithTheInterpreter) {
    struct Case {
        const char16_t* pwszScript;
        bool bCompiled;
    } const cases[] = {
        {u"function int fib(int n) { if (n < 2) return n; return fib(n - 1) + fib(n - 2); }\n"
         u"function f() { return fib(15); }",
         true},
        {u"function f() { double x = 2.25; return Math.sqrt(x) + Math.sqrt(2.0); }", true},
        {u"function f() { double a = -3.5; double b = -4.25; return Math.max(a, b) * 10 + "
         u"Math.min(a, b); }",
         true},
        {u"function f() { double a = -0.0; double b = 0.0; return 1 / Math.max(a, b); }", true},
        {u"function f() { double x = 2.5; return Math.round(x) + Math.rint(3.5) + "
         u"Math.floor(x) + Math.log10(1000.0) + Math.abs(-x) + Math.pow(x, 2.0); }",
         true},
        {u"function f() { int n = 3; return Math.sqrt(n); }", true},
        // floor for every kind of double: halves and quarters of both signs,
        // -0 and +0 (told apart by 1 / y), the last values below 2^52 with a
        // fraction, values past the 64-bit integers, infinities and NaN;
        // the argument keeps its own value, an int argument is its real.
        {u"function f() {\n"
         u"  double[] v = new double[24];\n"
         u"  v[0] = 2.5; v[1] = -2.5; v[2] = 0.25; v[3] = -0.25; v[4] = 0.0; v[5] = -0.0;\n"
         u"  v[6] = 3.0; v[7] = -3.0; v[8] = 0.49999999999999994;\n"
         u"  v[9] = -0.49999999999999994; v[10] = 4503599627370495.5;\n"
         u"  v[11] = -4503599627370495.5; v[12] = 4503599627370496.0;\n"
         u"  v[13] = -4503599627370497.0; v[14] = 9.3e18; v[15] = -9.3e18; v[16] = 1e300;\n"
         u"  v[17] = -1e300; v[18] = 1.0 / 0.0; v[19] = -1.0 / 0.0; v[20] = 0.0 / 0.0;\n"
         u"  v[21] = 2147483647.5; v[22] = -2147483648.5; v[23] = 5e-324;\n"
         u"  String s = \"\";\n"
         u"  for (int i = 0; i < 24; i += 1) {\n"
         u"    double x = v[i];\n"
         u"    double y = Math.floor(x);\n"
         u"    s = s + y + \"/\" + (y - x) + \"/\" + (1.0 / y) + \"/\" + x + \";\";\n"
         u"  }\n"
         u"  return s;\n"
         u"}\n",
         true},
        {u"function f() { int n = -7; double s = 0.0; for (int i = -20; i < 20; i += 1) "
         u"s += Math.floor(i * 0.3) + Math.floor(n); return s; }",
         true},
        {u"function f() { double x = -2.75; double y = Math.floor(x) * 2.0; return x + \"/\" + "
         u"y + \"/\" + Math.floor(7) + \"/\" + Math.floor(-x); }",
         true},
        {u"function f() { double s = 0; for (int i = 0; i < 50; i += 1) s += Math.floor(i * 0.7); "
         u"return s; }",
         true},
        // log10 of powers of ten, of values between them, of 0, negatives,
        // infinity, NaN and the smallest double; the argument keeps its value.
        {u"function f() { double[] v = new double[9]; v[0] = 1000.0; v[1] = 2.0; v[2] = 0.0; "
         u"v[3] = -1.0; v[4] = 1.0 / 0.0; v[5] = 0.0 / 0.0; v[6] = 5e-324; v[7] = 1e-300; "
         u"v[8] = 0.001; String s = \"\"; for (int i = 0; i < 9; i += 1) { double x = v[i]; "
         u"s = s + Math.log10(x) + \"/\" + x + \";\"; } int n = 100; return s + Math.log10(n); }",
         true},
        {u"function g(a, b) { return a + b; } function f() { return g(2, 40); }", true},
        // A var holding a function is no function class: left to the
        // interpreter.
        {u"function g(a) { return a * 2; } function f() { var h = g; return h(21); }", false},
        {u"class A { int v; A(int k) { v = k; } int add(int k) { v += k; return v; } }\n"
         u"function f() { A a = new A(40); a.add(1); return a.add(1); }",
         true},
        {u"class A { int v; A() { v = 5; } }\n"
         u"function f() { A a = new A(); return a.v; }",
         true},
        {u"class A { static int made = 7; }\n function f() { return A.made; }", true},
        {u"function f() { var a = new int[3]; a[1] = 4; return a[1] + a[0]; }", true},
        {u"function f() { int[] a = new int[4]; a[1] = 3; long s = 2; s += a[1]; return s; }",
         true},
        {u"function f() { var a = [1, 2, 3]; return a[5]; }", false},
        {u"function f() { Int32Pointer p = new Int32Pointer(8); p[3] = 5; p[0] = -2; "
         u"return p[3] * 10 + p[0]; }",
         true},
        {u"function f() { Float64Pointer p = new Float64Pointer(2); p[1] = 2.5; return p[1]; }",
         true},
        {u"function f() { int n = -1; Int32Pointer p = new Int32Pointer(n); return 1; }", true},
        {u"function f() { Uint8Pointer p = new Uint8Pointer(4); p[2] = 300; return p[2]; }", true},
        {u"class A { int v; A() { v = 2; } int get() { return v; } }\n"
         u"class B extends A { B() { v = 3; } int get() { return super.get() * 10; } }\n"
         u"function f() { B b = new B(); return b.get(); }",
         true},
        {u"struct Pt { long x; int y; double z; }\n"
         u"function f() { Pt p = new Pt(); p.x = 3; p.y = -7; p.z = 0.5; "
         u"return p.x * 100 + p.y + p.z; }",
         true},
        {u"struct Pt { long x; int y; }\n"
         u"function f() { Pt p = new Pt(3); p.y = 4; return p.y + p.x; }",
         true},
        {u"struct Pt { long x = 5; int y; }\n function f() { Pt p = new Pt(); return p.x; }", true},
        {u"class B { int get() { return 1; } }\n"
         u"function f() { B b = null; return b.get(); }",
         true},
        {u"class B { int v; int get() { return v; } }\n"
         u"function f() { B b = null; return b.get(); }",
         true},
        {u"function f() { return true; }", true},
        {u"function f() { return null; }", true},
        {u"function f() { return undefined; }", true},
        // The overload is chosen by the values when the code runs.
        {u"function g(int x) { return x + 1; } function f() { return g(null); }", true},
    };
    for (const auto& k : cases) {
        const Outcome interpreted = RunOnce(k.pwszScript, false);
        const Outcome compiled = RunOnce(k.pwszScript, true);
        EXPECT_EQ(compiled.strText, interpreted.strText) << ScriptTest::Utf8(k.pwszScript);
        EXPECT_EQ(compiled.bCompiled, k.bCompiled) << ScriptTest::Utf8(k.pwszScript);
    }
}

QGX_COMPILED_ON_VM_AND_NATIVE(CompilerSymbolTest);

}  // namespace

namespace {

// ------------------------------------------------- structures and typed pointers

// A nested structure at offset 16: the address 16 bytes on and the size 4
// go to "__nod_bound_pointer" as one pushed pair, and the member is read
// through the window it gives; with the unbounded option the member is the
// int32 at displacement 16 of the pointer itself, with no call.
TEST_P(CompilerSymbolTest, NestedStructureIsAWindowBoundedToItsBytes) {
    static const char16_t kScript[] =
        u"struct In { int a; } struct Out { long k; double d; In inner; }\n"
        u"function f() { Out o = new Out(); return o.inner.a; }";
    const Compiled bounded = Compile(kScript);
    ASSERT_FALSE(bounded.bRefused) << bounded.strMessage;
    const int32_t n = bounded.Native("__nod_bound_pointer");
    ASSERT_GE(n, 0);
    EXPECT_TRUE(Contains(bounded.code, Code()
                                           .op({0x98, 0x11, 0x10})
                                           .i32(16)
                                           .op({0x98, 0x12, 0xF0})
                                           .i32(4)
                                           .op({0xDE, 0x10, 0x01, 0xDE, 0x11, 0x02})
                                           .call(n)
                                           .adjust(16)
                                           .bytes()))
        << Hex(bounded.code);
    const Compiled plain = Compile(kScript, ODCompiler::optionUnboundedStructures);
    ASSERT_FALSE(plain.bRefused) << plain.strMessage;
    EXPECT_EQ(plain.Native("__nod_bound_pointer"), -1);
    EXPECT_TRUE(Contains(plain.code, Code().op({0x83, 0x79, 0x10, 0x10}).i32(16).bytes()))
        << Hex(plain.code);
}

// p[i] of an Int32Pointer: the index checked against the largest window
// (0x1FFFFFFF elements), shifted left by 2, added to the address and read
// at displacement 0 (the address kept for the reference to the place that
// the function returns). A structure element of 8 bytes: shifted by 3, added
// to the address in the scratch pair, bounded to 8 bytes; its short member
// is read at displacement 4 of that window.
TEST_P(CompilerSymbolTest, ComputedIndexIsScaledAndAdded) {
    const Compiled c =
        Compile(u"function f() { Int32Pointer p = new Int32Pointer(8); int i = 3; return p[i]; }");
    ASSERT_FALSE(c.bRefused) << c.strMessage;
    EXPECT_TRUE(Contains(c.code, Code()
                                     .op({0x98, 0x12, 0xF0})
                                     .i32(0x1FFFFFFF)
                                     .op({0x90, 0x00, 0x10, 0xC6, 0x00, 0x12})
                                     .bytes()))
        << Hex(c.code);
    EXPECT_TRUE(Contains(c.code, Code()
                                     .op({0x96, 0x10, 0x10, 0x02})
                                     .op({0xA0, 0x11, 0x10})
                                     .op({0x90, 0x12, 0x11})
                                     .op({0x82, 0x79, 0x11, 0x11})
                                     .bytes()))
        << Hex(c.code);
    EXPECT_GE(c.Native("__nod_throw_exception"), 0);
    EXPECT_EQ(c.Native("__nod_bound_pointer"), -1);

    const Compiled s = Compile(
        u"struct P { int x; short y; }\n"
        u"function f() { P p = new P(4); int i = 3; return p[i].y; }");
    ASSERT_FALSE(s.bRefused) << s.strMessage;
    const int32_t n = s.Native("__nod_bound_pointer");
    ASSERT_GE(n, 0);
    EXPECT_TRUE(Contains(s.code, Code().op({0x96, 0x10, 0x10, 0x03}).bytes())) << Hex(s.code);
    EXPECT_TRUE(Contains(s.code, Code()
                                     .op({0x98, 0x12, 0x11})
                                     .i32(0)
                                     .op({0xA0, 0x12, 0x10})
                                     .op({0x98, 0x13, 0xF0})
                                     .i32(8)
                                     .op({0xDE, 0x10, 0x02, 0xDE, 0x12, 0x02})
                                     .call(n)
                                     .adjust(16)
                                     .bytes()))
        << Hex(s.code);
    EXPECT_TRUE(Contains(s.code, Code().op({0x83, 0x7A, 0x11, 0x11}).i32(4).bytes()))
        << Hex(s.code);
}

}  // namespace

namespace {

// A method of a structure is called directly (no dispatch by name), with
// the pointer made a structure object for this.
TEST_P(CompilerSymbolTest, StructureMethodIsCalledDirectly) {
    const Compiled c = Compile(
        u"struct Pt { int x; int get() { return x; } }\n"
        u"function f() { Pt p = new Pt(); return p.get(); }");
    ASSERT_FALSE(c.bRefused) << c.strMessage;
    EXPECT_GE(c.Native("__nod_call_function_proto"), 0);
    EXPECT_EQ(c.Native("__nod_call_function_virtual"), -1);
    EXPECT_GE(c.Native("__nod_new_pointer"), 0);
}

}  // namespace

namespace {

// Every window a compiled function makes (members, elements, assignments
// to members, structure methods' this) goes with the function's return or
// with the expression that used it.
TEST_P(CompilerSymbolTest, WindowsOfACompiledFunctionGoWithIt) {
    Restart();
    CompileFunctions(true);
    ASSERT_EQ(Run(u"struct In { int a; short b[3]; }\n"
                  u"struct Out { long k; In inner; In list[2]; int get() { return inner.a; } }\n"
                  u"function f() {\n"
                  u"  Out o = new Out(2);\n"
                  u"  long s = 0;\n"
                  u"  for (int i = 0; i < 2; i += 1) {\n"
                  u"    o[i].inner.a = i + 1; o[i].list[i].b[2] = 7; o[i].inner.b[i] = 3;\n"
                  u"    In t = o[i].list[1]; t.a = 4; o[i].inner = t;\n"
                  u"    s += o[i].get() + o[i].list[1].a + o[i].inner.b[i];\n"
                  u"  }\n"
                  u"  return s;\n"
                  u"}\n"),
              "");
    ASSERT_TRUE(IsCompiled(Prototype(u"f")));
    const int64_t nMappers = Ondrel::ODPointerMapper::GetLiveCount();
    ASSERT_EQ(Run(u"var r = f(); r = f();"), "");
    EXPECT_EQ(ScriptTest::Text(Defined(u"r")), "17");
    EXPECT_EQ(Ondrel::ODPointerMapper::GetLiveCount(), nMappers);
    m_pVM->SetCompileFunctions(false);
    m_pVM->SetMirelVM(nullptr);
}

}  // namespace
