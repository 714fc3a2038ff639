// What a derived class's methods are: each derived class has function
// objects of its own, copies of its base's methods as they were when the
// class was derived, owned by it. A method changed, replaced or added later
// on the base or the derived class changes only that class; calls, super,
// private access, identities that scripts compare and the text of the
// declarations follow, through several levels of inheritance.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "common/script/od_class.h"
#include "common/script/od_context.h"
#include "common/script/od_function.h"
#include "common/script/od_number.h"
#include "common/script/od_virtual_machine.h"
#include "common/system/s_string.h"
#include "script_parse_support.h"
#include "script_test_support.h"

namespace {

using namespace Ondrel;
using ScriptTest::CollectingSink;
using ScriptTest::ParseMachine;
using ScriptTest::PendingMessage;
using ScriptTest::Text;
using ScriptTest::Utf8;

// This native and the next differ in address and result, so a prototype's m_pfnNative shows which
// of them it was given.
ODObject* MarkNative(ODContext* pContext, void*, ODObject*, ODObject**, int32_t) {
    return pContext->NewInteger(1, ODInteger::widthS64);
}
ODObject* OtherNative(ODContext* pContext, void*, ODObject*, ODObject**, int32_t) {
    return pContext->NewInteger(2, ODInteger::widthS64);
}

// Gives each test a parse machine with its context, and keeps the test's classes until the end.
// The pointers that NewClass returns are borrowed from m_classes.
class MethodSharingTest : public testing::Test {
protected:
    // Classes refer to their bases and methods refer to their owner classes, so the links of all
    // classes are cut first and the counts released in a second pass. The body runs before the
    // members are destroyed, so the context is still alive here.
    ~MethodSharingTest() override {
        context.ClearException();
        for (ODClass* pClass : m_classes) {
            pClass->BreakReferences();
        }
        for (ODClass* pClass : m_classes) {
            ODObject::Release(pClass);
        }
    }
    // The base is set before Initialize, and the class takes the base's methods as they stand at
    // this point. Tests therefore depend on whether they change the base before or after calling
    // this.
    ODClass* NewClass(const char16_t* pwszName, ODClass* pBase = nullptr) {
        auto* pClass = new ODClass(context.GetBuiltinClass(ODContext::classClass), pwszName);
        m_classes.push_back(pClass);
        if (pBase != nullptr) {
            pClass->SetBaseClass(&context, pBase);
        }
        pClass->Initialize(&context);
        return pClass;
    }
    // Builds one overload from the text of its argument list. The new prototype passes to the
    // method or function object it is given to, so the tests do not release it.
    ODFunctionPrototype* Prototype(const char16_t* pwszArguments,
                                   PFN_OD_NATIVE pfnNative = &MarkNative) {
        auto* pPrototype = new ODFunctionPrototype;
        CollectingSink sink;
        EXPECT_EQ(pPrototype->ParseArgumentText(&context, pwszArguments, &sink), 0);
        pPrototype->m_pfnNative = pfnNative;
        return pPrototype;
    }
    // The method's argument texts, "|" between overloads ("-" for none).
    std::string Overloads(ODClass* pClass, const char16_t* pwszName) {
        // FindMethod returns a counted reference, which is released once the text is built. A
        // method without arguments gives an empty text, so "-" keeps a missing method apart from
        // it.
        ODFunctionObject* pMethod = pClass->FindMethod(pwszName);
        if (pMethod == nullptr) {
            return "-";
        }
        std::string text;
        for (uint32_t i = 0; i < pMethod->GetPrototypeCount(); ++i) {
            SSystem::SString strArguments;
            pMethod->GetPrototype(i)->GetArgumentText(strArguments);
            text += (i != 0 ? "|" : "") + Utf8(strArguments);
        }
        ODObject::Release(pMethod);
        return text;
    }
    // The method found (borrowed: the class holds it).
    ODFunctionObject* Method(ODClass* pClass, const char16_t* pwszName) {
        // The count is given back at once, so the pointer is good just as long as the class keeps
        // this method. Fetch it again after the method has been replaced.
        ODFunctionObject* pMethod = pClass->FindMethod(pwszName);
        ODObject::Release(pMethod);
        return pMethod;
    }

    ParseMachine machine;
    // Refers into machine, which therefore has to be declared first.
    ODContext& context = machine.Context();
    std::vector<ODClass*> m_classes;
};

// Three levels are needed: C's copy must differ from that of its direct base B and also from that
// of A, where the method was declared.
TEST_F(MethodSharingTest, EachClassHasItsOwnMethodObjectsOwnedByIt) {
    ODClass* pA = NewClass(u"A");
    pA->AddMethodOverload(&context, u"run", Prototype(u"int a"), false);
    ODClass* pB = NewClass(u"B", pA);
    ODClass* pC = NewClass(u"C", pB);
    ODFunctionObject* pRunA = Method(pA, u"run");
    ODFunctionObject* pRunB = Method(pB, u"run");
    ODFunctionObject* pRunC = Method(pC, u"run");
    ASSERT_NE(pRunA, nullptr);
    ASSERT_NE(pRunB, nullptr);
    ASSERT_NE(pRunC, nullptr);
    EXPECT_NE(pRunA, pRunB);
    EXPECT_NE(pRunB, pRunC);
    EXPECT_NE(pRunA, pRunC);
    EXPECT_EQ(pRunA->m_pOwnerClass, pA);
    EXPECT_EQ(pRunB->m_pOwnerClass, pB);
    EXPECT_EQ(pRunC->m_pOwnerClass, pC);
    // The same object each time it is asked for, by any lookup.
    EXPECT_EQ(Method(pC, u"run"), pRunC);
    // PeekMethod takes no count, so its result is compared without a release.
    EXPECT_EQ(pC->PeekMethod(u"run"), pRunC);
    // Every prototype belongs to its own function object and keeps the
    // declaring class and the native.
    for (ODFunctionObject* pRun : {pRunA, pRunB, pRunC}) {
        ASSERT_EQ(pRun->GetPrototypeCount(), 1u);
        EXPECT_EQ(pRun->GetPrototype(0)->m_pFunction, pRun);
        EXPECT_EQ(pRun->GetPrototype(0)->m_pfnNative, &MarkNative);
        EXPECT_EQ(pRun->m_strName.CompareText(u"run"), 0);
    }
    // The prototypes have to be copied along with the function object, because m_pFunction can
    // name just one function as the owner.
    EXPECT_NE(pRunB->GetPrototype(0), pRunA->GetPrototype(0));
    EXPECT_NE(pRunC->GetPrototype(0), pRunB->GetPrototype(0));
}

// Changes of one class after another derived from it, in both orders and
// over three levels: (which class changes, how) -> the overloads each class
// then has.
struct ChangeCase {
    // Becomes the test's name through the generator given to INSTANTIATE_TEST_SUITE_P.
    const char* name;
    int changed;  // 0: A, 1: B, 2: C
    int how;      // 0: overload added, 1: overload replaced, 2: method replaced, 3: new method
    // The overloads of run expected in A, B and C after the change, in the form that Overloads
    // returns.
    const char* a;
    const char* b;
    const char* c;
};

// Example: when B gains an overload after C was derived from it, B has "int a|String s" while A
// above it and C below it still have "int a".
const ChangeCase kChangeCases[] = {
    {"overload_added_to_the_base", 0, 0, "int a|String s", "int a", "int a"},
    {"overload_added_to_the_middle", 1, 0, "int a", "int a|String s", "int a"},
    {"overload_added_to_the_last", 2, 0, "int a", "int a", "int a|String s"},
    {"overload_replaced_in_the_base", 0, 1, "int b", "int a", "int a"},
    {"overload_replaced_in_the_middle", 1, 1, "int a", "int b", "int a"},
    {"method_replaced_in_the_base", 0, 2, "double x", "int a", "int a"},
    {"method_replaced_in_the_middle", 1, 2, "int a", "double x", "int a"},
    {"method_replaced_in_the_last", 2, 2, "int a", "int a", "double x"},
    {"new_method_in_the_base", 0, 3, "int a", "int a", "int a"},
};

class MethodChangeTable : public MethodSharingTest,
                          public testing::WithParamInterface<ChangeCase> {};

// All three classes exist before the change is made, so whatever reaches another class would have
// come through shared objects and not through inheritance.
TEST_P(MethodChangeTable, OnlyTheChangedClassSeesTheChange) {
    const ChangeCase& c = GetParam();
    ODClass* pA = NewClass(u"A");
    pA->AddMethodOverload(&context, u"run", Prototype(u"int a"), false);
    ODClass* pB = NewClass(u"B", pA);
    ODClass* pC = NewClass(u"C", pB);
    ODClass* pChanged = c.changed == 0 ? pA : (c.changed == 1 ? pB : pC);
    // AddMethodOverload is expected to give 1 for an overload placed behind the existing one and 0
    // for one that replaces the first.
    if (c.how == 0) {
        EXPECT_EQ(pChanged->AddMethodOverload(&context, u"run", Prototype(u"String s"), false), 1);
    } else if (c.how == 1) {
        // The same signature (an Integer argument), another native.
        EXPECT_EQ(
            pChanged->AddMethodOverload(&context, u"run", Prototype(u"int b", &OtherNative), true),
            0);
    } else if (c.how == 2) {
        // Replacing the whole method drops its old overloads, so "double x" stands alone and "int
        // a" is gone. The new function object passes to the class.
        auto* pFunction = new ODFunctionObject(Prototype(u"double x", &OtherNative),
                                               context.GetBuiltinClass(ODContext::classFunction));
        pChanged->AddMethod(&context, u"run", pFunction);
    } else {
        // The name is new, so run must stay the same in all three classes. Its empty argument list
        // gives an empty text in A and "-" in the other two.
        pChanged->AddMethodOverload(&context, u"walk", Prototype(u""), false);
    }
    EXPECT_EQ(Overloads(pA, u"run"), c.a);
    EXPECT_EQ(Overloads(pB, u"run"), c.b);
    EXPECT_EQ(Overloads(pC, u"run"), c.c);
    // A method added to a class after others derived from it is only its.
    EXPECT_EQ(Overloads(pA, u"walk"), c.how == 3 ? "" : "-");
    EXPECT_EQ(Overloads(pB, u"walk"), "-");
    EXPECT_EQ(Overloads(pC, u"walk"), "-");
    // Every class's method is still its own.
    EXPECT_EQ(Method(pA, u"run")->m_pOwnerClass, pA);
    EXPECT_EQ(Method(pB, u"run")->m_pOwnerClass, pB);
    EXPECT_EQ(Method(pC, u"run")->m_pOwnerClass, pC);
}

INSTANTIATE_TEST_SUITE_P(Changes, MethodChangeTable, testing::ValuesIn(kChangeCases),
                         [](const testing::TestParamInfo<ChangeCase>& info) {
                             // GoogleTest needs these names to be unique and made of letters,
                             // digits and underscores, which new table entries must keep to.
                             return std::string(info.param.name);
                         });

// B is derived when A has one overload and C when it has two. The third overload comes too late
// for C, and D, derived last of all, copies C and not A, so it has two as well.
TEST_F(MethodSharingTest, AClassDerivedAfterAChangeGetsTheChangedMethod) {
    ODClass* pA = NewClass(u"A");
    pA->AddMethodOverload(&context, u"run", Prototype(u"int a"), false);
    ODClass* pB = NewClass(u"B", pA);
    pA->AddMethodOverload(&context, u"run", Prototype(u"String s"), false);
    ODClass* pC = NewClass(u"C", pA);
    pA->AddMethodOverload(&context, u"run", Prototype(u"int a, int b"), false);
    ODClass* pD = NewClass(u"D", pC);
    EXPECT_EQ(Overloads(pB, u"run"), "int a");
    EXPECT_EQ(Overloads(pC, u"run"), "int a|String s");
    EXPECT_EQ(Overloads(pD, u"run"), "int a|String s");
    EXPECT_EQ(Overloads(pA, u"run"), "int a|String s|int a, int b");
}

// Two methods separate the cases: walk gets its member before B is derived, run gets one
// afterwards. DefineMember and GetMemberValue both return counted objects, so each result is
// released.
TEST_F(MethodSharingTest, MembersOfAMethodObjectStayWithTheObject) {
    ODClass* pA = NewClass(u"A");
    pA->AddMethodOverload(&context, u"run", Prototype(u""), false);
    pA->AddMethodOverload(&context, u"walk", Prototype(u""), false);
    // A member the base's method had before derivation is copied.
    ODFunctionObject* pWalk = Method(pA, u"walk");
    context.ReleaseObject(
        pWalk->DefineMember(&context, u"tag", context.NewInteger(7, ODInteger::widthS64)));
    ODClass* pB = NewClass(u"B", pA);
    // One given after derivation is the base's only.
    ODFunctionObject* pRun = Method(pA, u"run");
    context.ReleaseObject(
        pRun->DefineMember(&context, u"tag", context.NewInteger(5, ODInteger::widthS64)));
    // B's run was copied before the tag was set, so no value is found, while B's walk has the 7
    // that was there at derivation.
    ODObject* pTag = Method(pB, u"run")->GetMemberValue(u"tag");
    EXPECT_EQ(pTag, nullptr);
    context.ReleaseObject(pTag);
    pTag = Method(pB, u"walk")->GetMemberValue(u"tag");
    EXPECT_EQ(Text(pTag), "7");
    context.ReleaseObject(pTag);
    // And the reverse: the derived class's method's members are its own.
    context.ReleaseObject(
        Method(pB, u"walk")
            ->DefineMember(&context, u"tag", context.NewInteger(9, ODInteger::widthS64)));
    context.ReleaseObject(
        Method(pB, u"run")
            ->DefineMember(&context, u"tag", context.NewInteger(4, ODInteger::widthS64)));
    // B's methods now hold 9 and 4, and A's must still read 7 and 5.
    pTag = pWalk->GetMemberValue(u"tag");
    EXPECT_EQ(Text(pTag), "7");
    context.ReleaseObject(pTag);
    pTag = pRun->GetMemberValue(u"tag");
    EXPECT_EQ(Text(pTag), "5");
    context.ReleaseObject(pTag);
}

// ReleasePrototypeScopes drops the scopes of one function object's prototypes. The copy in B must
// keep its scope alive by a count of its own.
TEST_F(MethodSharingTest, ScopesCutInTheBaseStayInACopyMadeBefore) {
    ODClass* pA = NewClass(u"A");
    ODFunctionPrototype* pPrototype = Prototype(u"");
    // The scope is set before the method is added, so it is in place when B copies the method.
    pPrototype->SetScope(new ODNamespace(nullptr, 0, nullptr, nullptr));
    pA->AddMethodOverload(&context, u"run", pPrototype, false);
    ODClass* pB = NewClass(u"B", pA);
    Method(pA, u"run")->ReleasePrototypeScopes();
    EXPECT_EQ(Method(pA, u"run")->GetPrototype(0)->m_pScope, nullptr);
    EXPECT_NE(Method(pB, u"run")->GetPrototype(0)->m_pScope, nullptr);
}

// The names <init> and finalize also fill the slots m_pConstructor and m_pFinalizer. Each slot
// must point to the same object that a lookup by name finds; otherwise a change made through one
// would be missed by the other.
TEST_F(MethodSharingTest, ConstructorAndFinalizerSlotsHoldTheClassesOwnMethods) {
    ODClass* pA = NewClass(u"A");
    pA->AddMethodOverload(&context, u"<init>", Prototype(u"int a"), false);
    pA->AddMethodOverload(&context, u"finalize", Prototype(u""), false);
    ODClass* pB = NewClass(u"B", pA);
    ASSERT_NE(pB->m_pConstructor, nullptr);
    ASSERT_NE(pB->m_pFinalizer, nullptr);
    EXPECT_EQ(pB->m_pConstructor, Method(pB, u"<init>"));
    EXPECT_EQ(pB->m_pFinalizer, Method(pB, u"finalize"));
    EXPECT_NE(pB->m_pConstructor, pA->m_pConstructor);
    EXPECT_EQ(pB->m_pConstructor->m_pOwnerClass, pB);
}

// Four threads look up the same inherited method. They must all get one object owned by B, neither
// a copy for each thread nor the object of A.
TEST_F(MethodSharingTest, ThreadsAskingForAnInheritedMethodAtOnceGetOneObject) {
    ODClass* pA = NewClass(u"A");
    pA->AddMethodOverload(&context, u"run", Prototype(u"int a"), false);
    for (int round = 0; round < 20; ++round) {
        // Each round needs a new class, since the first lookup in a class is the one where threads
        // could still get different objects. The classes stay in m_classes until the test ends.
        ODClass* pB = NewClass(u"B", pA);
        std::atomic<int> ready{0};
        std::vector<ODFunctionObject*> found(4, nullptr);
        std::vector<std::thread> threads;
        for (size_t i = 0; i < found.size(); ++i) {
            // The index is captured by value because the loop goes on changing it. Each thread
            // writes its own slot of a vector already at full size, so no lock is needed.
            threads.emplace_back([&, i] {
                ready.fetch_add(1);
                // Each thread spins until all four have arrived, so that the lookups start as
                // close together as possible.
                while (ready.load() < static_cast<int>(found.size())) {
                }
                found[i] = pB->FindMethod(u"run");
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
        for (ODFunctionObject* pFound : found) {
            EXPECT_EQ(pFound, found[0]);
            ASSERT_NE(pFound, nullptr);
            EXPECT_EQ(pFound->m_pOwnerClass, pB);
            // FindMethod gave each thread a count, so four are released although the object is the
            // same. B's own count keeps the object for the comparison after the loop.
            ODObject::Release(pFound);
        }
        EXPECT_NE(found[0], Method(pA, u"run"));
    }
}

TEST_F(MethodSharingTest, DeclarationTextsListTheInheritedMethods) {
    ODClass* pA = NewClass(u"A");
    pA->AddMethodOverload(&context, u"run", Prototype(u"int a"), false);
    ODClass* pB = NewClass(u"B", pA);
    SSystem::SString strA;
    SSystem::SString strB;
    pA->WriteMethodDeclarations(&context, strA);
    pB->WriteMethodDeclarations(&context, strB);
    // Two empty texts would also be equal, so this first makes sure that the inherited method is
    // listed at all.
    EXPECT_NE(Utf8(strB).find("run("), std::string::npos) << Utf8(strB);
    EXPECT_EQ(Utf8(strA), Utf8(strB));
}

// Scripts: calls through base and derived classes, super, private access and
// its errors, method values compared, over several levels.
struct SharingScript {
    // Names the test; the script text is run as one file, main.od.
    const char* name;
    const char* script;
    const char* result;   // the text of the global "result"
    const char* message;  // the pending exception's message
    int32_t line;         // its line (0: none)
};

// In the first script g is inherited, but its call of f goes to the object's own class: A gives
// "gA", B and C both give "gB", and C's f gives "B", hence "gAgBgBB". In the constructor script 4
// is doubled by A's constructor, which C inherits through B. In the finalizer script dropping b
// adds "A"; dropping c adds "C" and then, through super, "A".
const SharingScript kScripts[] = {
    {"calls_reach_the_nearest_method",
     "class A { String f() { return \"A\"; } String g() { return \"g\" + f(); } }\n"
     "class B extends A { String f() { return \"B\"; } }\n"
     "class C extends B { }\n"
     "var result = new A().g() + new B().g() + new C().g() + new C().f();\n",
     "gAgBgBB", "", 0},
    {"super_through_three_levels",
     "class A { String f() { return \"A\"; } }\n"
     "class B extends A { String f() { return \"B\" + super.f(); } }\n"
     "class C extends B { String f() { return \"C\" + super.f(); } }\n"
     "class D extends C { }\n"
     "var result = new D().f() + \",\" + new B().f();\n",
     "CBA,BA", "", 0},
    {"inherited_constructor_runs_for_the_derived_class",
     "class A { int n; A(int k) { n = k * 2; } }\n"
     "class B extends A { }\n"
     "class C extends B { }\n"
     "var result = new C(4).n;\n",
     "8", "", 0},
    {"private_method_used_by_an_inherited_method",
     "class A { private int p() { return 3; } int q() { return p(); } }\n"
     "class B extends A { }\n"
     "class C extends B { }\n"
     "var result = new C().q();\n",
     "3", "", 0},
    {"private_method_called_from_outside",
     "class A { private int p() { return 3; } }\n"
     "class B extends A { }\n"
     "var result = 1;\n"
     "result = new B().p();\n",
     "1", "p は保護されたメンバです", 4},
    {"method_values_compared",
     "class A { int f() { return 1; } }\n"
     "class B extends A { }\n"
     "class C extends B { }\n"
     "var a = new A(); var b = new B(); var c = new C();\n"
     "var result = \"\" + (a.f === new A().f) + (b.f === new B().f) + (a.f === b.f) +\n"
     "    (b.f === c.f) + (c.f === c.f);\n",
     "truetruefalsefalsetrue", "", 0},
    {"inherited_finalizer_runs_for_the_derived_instance",
     "var result = \"\";\n"
     "class A { void finalize() { result = result + \"A\"; } }\n"
     "class B extends A { }\n"
     "class C extends B { void finalize() { result = result + \"C\"; super.finalize(); } }\n"
     "var b = new B(); b = null;\n"
     "var c = new C(); c = null;\n",
     "ACA", "", 0},
    {"error_inside_an_inherited_method_keeps_its_line",
     "class A {\n  int f() {\n    return null * 2;\n  }\n}\n"
     "class B extends A { }\n"
     "var result = 1;\n"
     "result = new B().f();\n",
     "1", "* 演算子は評価されませんでした", 3},
};

// Does not use the class fixture: each script gets a virtual machine of its own, so its classes
// and globals cannot meet those of another script.
class SharingScriptTable : public testing::TestWithParam<SharingScript> {};

TEST_P(SharingScriptTable, RunsAsDeclared) {
    const SharingScript& c = GetParam();
    ODVirtualMachine vm;
    vm.Initialize(0);
    ODContext* pContext = vm.GetMainContext();
    SSystem::SString strText(c.script);
    vm.RunScript(pContext, strText.GetText(), u"main.od");
    // The machine's error list must be empty even for scripts that end in an exception; that one
    // is found pending in the context instead.
    EXPECT_EQ(vm.GetErrors().GetLength(), 0u);
    EXPECT_EQ(PendingMessage(*pContext), c.message);
    // The source position has to be read while the exception is still pending, so this comes
    // before ClearException.
    if (c.line != 0) {
        SSystem::SString strFile;
        SSystem::SString strLine;
        int32_t iPosition = -1;
        int32_t nLine = 0;
        pContext->GetErrorSource(strFile, strLine, iPosition, nLine);
        EXPECT_EQ(nLine, c.line);
    }
    pContext->ClearException();
    // Find returns a counted object, released below. When the last statement of a script raises,
    // its assignment does not happen, so result still has the 1 it was given earlier.
    ODObject* pResult = vm.m_members.Find(u"result");
    EXPECT_EQ(Text(pResult), c.result);
    pContext->ReleaseObject(pResult);
}

INSTANTIATE_TEST_SUITE_P(Scripts, SharingScriptTable, testing::ValuesIn(kScripts),
                         [](const testing::TestParamInfo<SharingScript>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
