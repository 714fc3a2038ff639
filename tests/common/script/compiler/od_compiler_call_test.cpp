// Calls from compiled code to compiled script functions: made with the VM's
// own call instruction (no call native, no nested run) where the target is
// compiled code, through the call natives otherwise; the references of
// arguments, defaults and this come back to where they were, after a normal
// return, an exception and a recursion without end.
#include <gtest/gtest.h>

#include <string>

#include "common/script/od_context.h"
#include "common/script/od_function.h"
#include "common/script/od_native_object.h"
#include "common/script/compiler/od_module_maker.h"
#include "common/script/od_object.h"
#include "common/script/od_virtual_machine.h"
#include "common/system/s_string.h"
#include "compiler_test_support.h"
#include "common/script/script_test_support.h"

namespace {

using Ondrel::ODContext;
using Ondrel::ODObject;

class CompiledCallTest : public ScriptTest::CompiledMachineTest {
protected:
    // The names of the natives the compiled function imports.
    std::string Natives(const char16_t* pwszName) {
        Ondrel::ODFunctionPrototype* p = Prototype(pwszName);
        if (!IsCompiled(p)) {
            return "not compiled";
        }
        for (uint32_t m = 0; m < m_pVM->m_modules.GetLength(); ++m) {
            auto* pMaker = dynamic_cast<Ondrel::ExecutableModuleMaker*>(m_pVM->m_modules[m]);
            if (pMaker != nullptr &&
                0x01000000u + uint32_t(pMaker->GetModuleIndex()) == uint32_t(p->m_vmCode >> 32)) {
                std::string s;
                for (uint32_t i = 0; i < pMaker->GetNativeNameCount(); ++i) {
                    s += ScriptTest::Utf8(*pMaker->GetNativeName(i)) + " ";
                }
                return s;
            }
        }
        return "no module";
    }
    int32_t Count(const char16_t* pwszName) {
        ODObject* p = Defined(pwszName);
        return p != nullptr ? p->GetRefCount() : -1;
    }
};

// A call of a compiled function without an object is the VM's call: the
// caller imports no call native, for itself or another function.
TEST_P(CompiledCallTest, DirectCallsImportNoCallNative) {
    CompileFunctions(true);
    ASSERT_EQ(Run(u"function fib(n) { if (n < 2) return n; return fib(n - 1) + fib(n - 2); }\n"
                  u"function run() { return fib(20); }\n"),
              "");
    for (const char16_t* pwszName : {u"fib", u"run"}) {
        const std::string strNatives = Natives(pwszName);
        EXPECT_EQ(strNatives.find("__nod_call_function"), std::string::npos) << strNatives;
    }
    ASSERT_EQ(Run(u"var r = run();"), "");
    EXPECT_EQ(ScriptTest::Text(Defined(u"r")), "6765");
}

// A method call asks the runtime for the target's code and keeps the
// virtual call native for targets it cannot call itself.
TEST_P(CompiledCallTest, MethodCallsAskForTheCode) {
    CompileFunctions(true);
    ASSERT_EQ(Run(u"class C { long n = 0; long add(long k) { n = n + k; return n; } }\n"
                  u"function run() { C c = new C(); for (int i = 0; i < 10; i += 1) c.add(i); "
                  u"return c.n; }\n"),
              "");
    const std::string strNatives = Natives(u"run");
    EXPECT_NE(strNatives.find("__nod_get_function_code"), std::string::npos) << strNatives;
    EXPECT_NE(strNatives.find("__nod_call_function_virtual"), std::string::npos) << strNatives;
    ASSERT_EQ(Run(u"var r = run();"), "");
    EXPECT_EQ(ScriptTest::Text(Defined(u"r")), "45");
}

// The counts of an argument, of this and of the defaults made per call are
// back where they were after returns, after an exception raised deep in the
// callees and after a recursion without end.
TEST_P(CompiledCallTest, ReferenceCountsComeBack) {
    CompileFunctions(true);
    ASSERT_EQ(Run(u"class T { int k = 1; int depth(n, d = \"x\") { if (n == 0) return k; "
                  u"return depth(n - 1) + 1; } }\n"
                  u"function pass(o, n, d = \"x\") { if (n == 0) return o; return pass(o, n - 1); "
                  u"}\n"
                  u"function fail(o, n) { if (n == 0) return \"a\" - o; return fail(o, n - 1); }\n"
                  u"function endless(o, n) { Object held = o; return endless(o, n + 1); }\n"
                  u"var t = new T(); var o = new T();\n"),
              "");
    ASSERT_TRUE(IsCompiled(Prototype(u"pass")));
    ASSERT_TRUE(IsCompiled(Prototype(u"endless")));
    const int32_t nT = Count(u"t");
    const int32_t nO = Count(u"o");

    EXPECT_EQ(Run(u"var r1 = t.depth(20);"), "");
    EXPECT_EQ(ScriptTest::Text(Defined(u"r1")), "21");
    EXPECT_EQ(Run(u"pass(o, 30);"), "");
    EXPECT_EQ(Count(u"t"), nT);
    EXPECT_EQ(Count(u"o"), nO);

    EXPECT_NE(Run(u"fail(o, 10);"), "");
    m_pContext->ClearException();
    EXPECT_EQ(Count(u"o"), nO);

    EXPECT_EQ(Run(u"endless(o, 0);"), ScriptTest::Utf8(ODContext::kCallTooDeep));
    m_pContext->ClearException();
    EXPECT_EQ(Count(u"o"), nO);

    // The machine is sound afterwards.
    EXPECT_EQ(Run(u"var r2 = t.depth(3);"), "");
    EXPECT_EQ(ScriptTest::Text(Defined(u"r2")), "4");
    EXPECT_EQ(Count(u"t"), nT);
    // The instances go before their class.
    EXPECT_EQ(Run(u"t = null; o = null;"), "");
}

// A recursion without end through an interpreted function between
// compiled ones ends with the interpreter's error, too.
TEST_P(CompiledCallTest, RunawayRecursionThroughTheInterpreter) {
    CompileFunctions(true);
    ASSERT_EQ(Run(u"function h(n) { Object o = \"a\"; synchronized (o) { return g(n); } }\n"
                  u"function g(n) { return h(n + 1); }\n"),
              "");
    EXPECT_TRUE(IsCompiled(Prototype(u"g")));
    EXPECT_FALSE(IsCompiled(Prototype(u"h")));
    EXPECT_EQ(Run(u"g(0);"), ScriptTest::Utf8(ODContext::kCallTooDeep));
    m_pContext->ClearException();
}

// A method call whose target is a native method (remembered for this's
// class, the name and the overload) calls that native; at the same call
// site an instance of a derived class reaches its own override, one of a
// class declared after the site ran included, and a null this raises the
// interpreter's error. The counts of this and the arguments come back.
TEST_P(CompiledCallTest, NativeMethodsAndOverridesAtOneSite) {
    CompileFunctions(true);
    ASSERT_EQ(
        Run(u"class A { int k = 1; }\n"
            u"class B extends A { String toString() { return \"B\"; }\n"
            u"  boolean equals(Object o) { return o == null; } }\n"
            u"function show(o, p) { A a = o; return a.toString().length() + \"/\" +\n"
            u"  (a.equals(p) ? \"=\" : \"!\") + (a.equals(null) ? \"=\" : \"!\"); }\n"
            u"function run(x, y, n) { String s = \"\";\n"
            u"  for (int i = 0; i < n; i += 1) { s = s + show(i % 2 == 0 ? x : y, x) + \";\"; }\n"
            u"  return s; }\n"
            u"function each(x, y) { A[] v = new A[2]; v[0] = x; v[1] = y; String s = \"\";\n"
            u"  for (int i = 0; i < 4; i += 1) { s = s + v[i % 2].toString().length() +\n"
            u"    (v[i % 2].equals(x) ? \"=\" : \"!\"); }\n"
            u"  return s; }\n"
            u"var a = new A(); var b = new B();\n"),
        "");
    ASSERT_TRUE(IsCompiled(Prototype(u"show")));
    const std::string strNatives = Natives(u"show");
    EXPECT_NE(strNatives.find("__nod_call_function_virtual"), std::string::npos) << strNatives;
    const int32_t nA = Count(u"a");
    const int32_t nB = Count(u"b");
    // A's toString and equals are the natives; B's are its own.
    ASSERT_EQ(Run(u"var t = new A().toString().length(); var r1 = run(a, b, 4);"), "");
    const std::string strLength = ScriptTest::Text(Defined(u"t"));
    const std::string strA = strLength + "/=!;";
    EXPECT_EQ(ScriptTest::Text(Defined(u"r1")), strA + "1/!=;" + strA + "1/!=;");
    // The same through the elements of an object array.
    ASSERT_TRUE(IsCompiled(Prototype(u"each")));
    ASSERT_EQ(Run(u"var e1 = each(a, b); var e2 = each(b, a);"), "");
    EXPECT_EQ(ScriptTest::Text(Defined(u"e1")), strLength + "=1!" + strLength + "=1!");
    EXPECT_EQ(ScriptTest::Text(Defined(u"e2")), "1!" + strLength + "!1!" + strLength + "!");
    ASSERT_EQ(Run(u"var r2 = run(b, a, 3);"), "");
    EXPECT_EQ(ScriptTest::Text(Defined(u"r2")), "1/!=;" + strLength + "/!!;1/!=;");
    EXPECT_EQ(Count(u"a"), nA);
    EXPECT_EQ(Count(u"b"), nB);
    // A class declared now overrides one of the natives at the same site.
    ASSERT_EQ(Run(u"class C extends A { String toString() { return \"CC\"; } }\n"
                  u"var r3 = run(new C(), a, 2);"),
              "");
    EXPECT_EQ(ScriptTest::Text(Defined(u"r3")), "2/=!;" + strLength + "/!!;");
    // Bound objects (script objects over an engine object, here none) of
    // both classes at the same site: A's natives, B's compiled overrides.
    for (const char16_t* pwszClass : {u"A", u"B"}) {
        auto* pClass = vslDynamicCast<Ondrel::ODClass>(Defined(pwszClass));
        ASSERT_NE(pClass, nullptr);
        const std::u16string strName = std::u16string(u"n") + pwszClass;
        m_pContext->ReleaseObject(m_pScope->m_members.Define(
            m_pContext, strName.c_str(), new Ondrel::ODNativeObject(nullptr, pClass)));
    }
    ASSERT_EQ(Run(u"var l = nA.toString().length(); var r4 = run(nA, nB, 3);"), "");
    const std::string strBound = ScriptTest::Text(Defined(u"l"));
    // An object holding nothing equals null, also for B's "o == null".
    EXPECT_EQ(ScriptTest::Text(Defined(u"r4")), strBound + "/==;1/==;" + strBound + "/==;");
    // A null this: the method of the declared class, as the interpreter
    // calls it ("null" is Object's text of it).
    ASSERT_EQ(Run(u"var r5 = show(null, a);"), "");
    EXPECT_EQ(ScriptTest::Text(Defined(u"r5")), "4/!=");
    EXPECT_EQ(Count(u"a"), nA);
    // The instances go before their classes.
    EXPECT_EQ(Run(u"a = null; b = null;"), "");
    for (const char16_t* pwszName : {u"nA", u"nB"}) {
        m_pContext->ReleaseObject(m_pScope->m_members.Define(m_pContext, pwszName, nullptr));
    }
}

// Elements read by a number index from an array held by a typed member (a
// variable holding the array): the elements themselves, an index past the
// end and a member holding no array raise the interpreter's errors.
TEST_P(CompiledCallTest, ElementsThroughAMemberArray) {
    CompileFunctions(true);
    ASSERT_EQ(
        Run(u"class P { String[] names; int[] counts;\n"
            u"  void fill() { names = new String[3]; names[0] = \"a\"; names[1] = \"bb\";\n"
            u"    names[2] = \"ccc\"; }\n"
            u"  String join(int n) { String s = \"\";\n"
            u"    for (int i = 0; i < n; i += 1) { String t = names[(i * 2) % 3]; s = s + t; }\n"
            u"    return s; } }\n"
            u"var p = new P(); p.fill();\n"),
        "");
    auto* pClass = vslDynamicCast<Ondrel::ODClass>(Defined(u"P"));
    ASSERT_NE(pClass, nullptr);
    ODObject* pJoin = Ondrel::ODObject::FindClassMethod(pClass, u"join");
    auto* pFunction = vslDynamicCast<Ondrel::ODFunctionObject>(pJoin);
    ASSERT_NE(pFunction, nullptr);
    EXPECT_TRUE(IsCompiled(pFunction->GetPrototype(0)));
    m_pContext->ReleaseObject(pJoin);
    ASSERT_EQ(Run(u"var r1 = p.join(5);"), "");
    EXPECT_EQ(ScriptTest::Text(Defined(u"r1")), "acccbbaccc");
    EXPECT_EQ(Run(u"p.names = new String[1]; p.join(2);"), "指標が範囲を超えています");
    m_pContext->ClearException();
    EXPECT_EQ(Run(u"p.names = null; p.join(1);"), "null への要素参照です");
    m_pContext->ClearException();
    EXPECT_EQ(Run(u"p = null;"), "");
}

// A method call whose overload found at compile time is a native method
// passes its integer arguments as numbers, boxed by the call native: the
// native's results, a null this's error with the call's line, and the
// counts of this and of the object arguments come back.
TEST_P(CompiledCallTest, NumberArgumentsBoxedByTheCall) {
    CompileFunctions(true);
    ASSERT_EQ(
        Run(u"function cut(String t, int n) { String s = \"\";\n"
            u"  for (int i = 0; i < n; i += 1) { short k = i; byte b = 1;\n"
            u"    s += t.substring(i, i + 2) + t.substring(k) + t.indexOf(\"c\", b) + \";\"; }\n"
            u"  return s; }\n"
            u"function fail(String t) { short k = 1; String u = null;\n  return u.substring(k, 2); "
            u"}\n"
            u"var t = \"abcdef\";\n"),
        "");
    ASSERT_TRUE(IsCompiled(Prototype(u"cut")));
    const std::string strNatives = Natives(u"cut");
    EXPECT_NE(strNatives.find("__nod_call_function_virtual_boxing"), std::string::npos)
        << strNatives;
    const int32_t nT = Count(u"t");
    ASSERT_EQ(Run(u"var r = cut(t, 3);"), "");
    EXPECT_EQ(ScriptTest::Text(Defined(u"r")), "ababcdef2;bcbcdef2;cdcdef2;");
    EXPECT_EQ(Count(u"t"), nT);
    EXPECT_NE(Run(u"fail(t);"), "");
    EXPECT_EQ(ErrorLine(), 6);
    m_pContext->ClearException();
    EXPECT_EQ(Count(u"t"), nT);
}

QGX_COMPILED_ON_VM_AND_NATIVE(CompiledCallTest);

}  // namespace
