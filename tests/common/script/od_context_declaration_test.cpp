// Run-time declarations: modifiers, variables (local, static, instance),
// functions and methods with their overloads, constructors, the function
// statement and class statements with forward declarations, paths,
// derivation and double definitions. Texts run statement by statement in
// a scope of their own, which the tests then inspect.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/script/od_class.h"
#include "common/script/od_code.h"
#include "common/script/od_code_stream.h"
#include "common/script/od_context.h"
#include "common/script/od_function.h"
#include "common/script/od_number.h"
#include "common/script/od_script.h"
#include "common/script/od_structure.h"
#include "common/script/od_virtual_machine.h"
#include "scope_test_support.h"
#include "script_test_support.h"

namespace {

using namespace Ondrel;
using ScriptTest::Held;
using ScriptTest::PendingMessage;
using ScriptTest::Text;
using ScriptTest::Utf8;

// Runs short declaration texts on a script machine and checks the objects they leave in the scope.
// A text goes through Run, whose result is the raised message or "" when nothing was raised; the
// names it declared are then looked up with Defined or DefinedClass and their flags, values and
// links compared. A raised exception stays pending on the context, so a text that follows a
// failing one goes through RunAgain or a Restart. References from GetMember and FindMethod are
// released by the caller, objects passed to Keep live until the test ends, and pointers from
// Defined are used without a release.
class DeclarationTest : public ScriptTest::ScopedMachineTest {
protected:
    // A text and the message it raises ("": any message).
    struct MessageCase {
        const char16_t* pwszText;
        const char* pszMessage;
    };
    // Runs each text on a fresh machine and checks its message.
    template <size_t N>
    void ExpectMessages(const MessageCase (&cases)[N]) {
        // N is deduced from the table itself, so a row added to a table is run without a count to
        // keep in step.
        for (const MessageCase& test : cases) {
            SCOPED_TRACE(Utf8(test.pwszText));
            // Rows reuse the same names, such as A and f. On a shared machine the second `class A
            // { ... }` would raise the double definition message instead of the one its row
            // expects.
            Restart();
            std::string message = Run(test.pwszText);
            if (test.pszMessage[0] != 0) {
                EXPECT_EQ(message, test.pszMessage);
            } else {
                // Only a failure is asked for here; the wording is left open, so these rows go on
                // passing when the message text changes.
                EXPECT_NE(message, "");
            }
        }
    }
    // Runs again, after clearing a pending exception.
    std::string RunAgain(const char16_t* pwszText) {
        // Without this the message of the earlier failure would still be pending and could be
        // taken for one raised by the new text.
        m_pContext->ClearException();
        return Run(pwszText);
    }
    // Gives null for a name that is not defined as well as for one bound to something other than a
    // class, so one null check in a test covers both. The type tag is compared before the cast
    // because static_cast itself checks nothing.
    ODClass* DefinedClass(const char16_t* pwszName) {
        ODObject* pValue = Defined(pwszName);
        return pValue != nullptr && pValue->m_idType == ODObject::typeClass
                   ? static_cast<ODClass*>(pValue)
                   : nullptr;
    }
    // A new instance of the class, kept until the end of the test.
    ODObject* Instance(ODClass* pClass) { return Keep(pClass->NewInstance(m_pContext, nullptr)); }
    // The text of the object's member (null member: "(none)").
    std::string MemberText(ODObject* pObject, const char16_t* pwszName) {
        // GetMember hands over a reference, which has to be given back on the path that found a
        // member. A null result holds none, so the early return releases nothing.
        ODObject* pValue = pObject->GetMember(m_pContext, pwszName);
        if (pValue == nullptr) {
            return "(none)";
        }
        // The text is copied into a std::string before the release, so the result does not depend
        // on the member staying alive.
        std::string text = Text(pValue->Dereference());
        m_pContext->ReleaseObject(pValue);
        return text;
    }
};

// --- variables ---

TEST_F(DeclarationTest, VariableListsDeclareInOrder) {
    // b can only become 2 if a already exists and holds 1 when b's initial value is evaluated, so
    // the list must be carried out item by item. An int without an initial value reads as 0.
    EXPECT_EQ(Run(u"int a = 1, b = a + 1, c; var d;"), "");
    EXPECT_EQ(Text(Defined(u"a")), "1");
    EXPECT_EQ(Text(Defined(u"b")), "2");
    ASSERT_NE(Defined(u"c"), nullptr);
    EXPECT_EQ(Text(Defined(u"c")), "0");
    EXPECT_NE(Defined(u"d"), nullptr);
    // The declaring token is the variable's name.
    ODCode* pDeclaration = Defined(u"b")->m_pDeclaration;
    ASSERT_NE(pDeclaration, nullptr);
    // The token type guards the cast below; m_strName belongs to ODCodeSymbol and must not be read
    // through a token of another type.
    ASSERT_EQ(pDeclaration->m_type, ODCode::codeSymbol);
    EXPECT_EQ(Utf8(static_cast<ODCodeSymbol*>(pDeclaration)->m_strName), "b");
}

TEST_F(DeclarationTest, VariableErrors) {
    struct Case {
        const char16_t* pwszText;
        const char* pszMessage;
        const char16_t* pwszKept;   // defined before the error, or null
        const char16_t* pwszLater;  // not defined after it, or null
    };
    // Each variable is defined as it is reached, so an error leaves the earlier ones behind. In
    // `int a = 1, b c = 2;` b exists before the missing ',' is noticed, and c is not reached. In
    // `int a, b = 2, c = a.x.y, d;` the failing initial value of c leaves a and b in place. An
    // error also ends the whole text: after the refused `static int s = 3;` the statement `int t;`
    // does not run.
    const Case cases[] = {
        {u"int a = 1, b c = 2;", "変数の初期値と次の変数が ',' で区切られていません", u"b", u"c"},
        {u"int a = 1, ;", "変数定義で、',' の後に変数名がありません", u"a", nullptr},
        {u"int a, b = 2, c = a.x.y, d;", "", u"b", nullptr},
        {u"void v;", "void 変数は定義できません", nullptr, u"v"},
        {u"static int s = 3; int t;", "static は不正な修飾です", u"s", u"t"},
        {u"int dup; int dup;", "dup は二重定義です", u"dup", nullptr},
        {u"public public x;", "アクセス修飾子が無効です", nullptr, u"x"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(Utf8(test.pwszText));
        Restart();
        std::string message = Run(test.pwszText);
        if (test.pszMessage[0] != 0) {
            EXPECT_EQ(message, test.pszMessage);
        } else {
            EXPECT_NE(message, "");
        }
        if (test.pwszKept != nullptr) {
            EXPECT_NE(Defined(test.pwszKept), nullptr);
        }
        if (test.pwszLater != nullptr) {
            EXPECT_EQ(Defined(test.pwszLater), nullptr);
        }
    }
}

TEST_F(DeclarationTest, StaticOutsideAClassKeepsItsValue) {
    EXPECT_EQ(Run(u"static int s = 3;"), "static は不正な修飾です");
    ASSERT_NE(Defined(u"s"), nullptr);
    // The error ends the declaration before its initial value.
    EXPECT_EQ(Text(Defined(u"s")), "0");
    // The variable carries the modifier's flag although the modifier is refused: definition comes
    // first, then the error.
    EXPECT_EQ(Defined(u"s")->m_attributes, static_cast<uint32_t>(ODObject::attrStatic));
}

TEST_F(DeclarationTest, ModifierFlags) {
    struct Case {
        const char16_t* pwszText;
        uint32_t nFlags;
    };
    // The flags add up: `protected const extern` gives 0x1 + 0x400 + 0x2000 = 0x2401. Access is a
    // choice rather than a sum, so in `private public` the later word replaces 0x2 with 0x0,
    // whereas `public public x;` is an error in VariableErrors. The values are written as numbers,
    // so renumbering the attribute constants would fail this test.
    const Case cases[] = {
        {u"public int a;", 0x0},
        {u"protected int a;", 0x1},
        {u"private int a;", 0x2},
        {u"private public int a;", 0x0},
        {u"const int a = 4;", 0x400},
        {u"extern int a;", 0x2000},
        {u"protected const extern int a;", 0x2401},
        {u"const String a;", 0x400},
        {u"const var a;", 0x400},
        {u"const int[] a;", 0x400},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(Utf8(test.pwszText));
        Restart();
        EXPECT_EQ(Run(test.pwszText), "");
        ASSERT_NE(Defined(u"a"), nullptr);
        EXPECT_EQ(Defined(u"a")->m_attributes, test.nFlags);
    }
}

TEST_F(DeclarationTest, ConstVariableTakesItsInitialValue) {
    // The initial value has to reach the variable even though it is const; only the separate
    // assignment afterwards is refused.
    EXPECT_EQ(Run(u"const int k = 7;"), "");
    EXPECT_EQ(Text(Defined(u"k")), "7");
    EXPECT_EQ(Run(u"k = 8;"), "const オブジェクトへの代入です");
}

// --- functions ---

TEST_F(DeclarationTest, FunctionsAtTopLevel) {
    // The last statement calls a function declared earlier in the same text: twice(4) + 3 is 8 + 3
    // = 11.
    EXPECT_EQ(Run(u"int twice(int n) { return n * 2; }\n"
                  u"function add(a, b) { return a + b; }\n"
                  u"function void nothing() { }\n"
                  u"int r = twice(4) + 3;"),
              "");
    EXPECT_EQ(Text(Defined(u"r")), "11");
    ODObject* pTwice = Defined(u"twice");
    ASSERT_NE(pTwice, nullptr);
    ASSERT_EQ(pTwice->m_idType, ODObject::typeFunction);
    auto* pFunction = static_cast<ODFunctionObject*>(pTwice);
    // A function declared with a type is marked const without the word being written. The function
    // statement does not do this: add has no attributes at all.
    EXPECT_EQ(pFunction->m_attributes, static_cast<uint32_t>(ODObject::attrConst));
    EXPECT_EQ(pFunction->GetPrototype(0)->m_pReturnClass,
              m_pContext->GetBuiltinClass(keywordInt - 18));
    // The function statement gives "var" and a "prototype" object; "void"
    // gives no return class.
    auto* pAdd = static_cast<ODFunctionObject*>(Defined(u"add"));
    EXPECT_EQ(pAdd->GetPrototype(0)->m_pReturnClass,
              m_pContext->GetBuiltinClass(ODContext::classVar));
    EXPECT_EQ(pAdd->m_attributes, 0u);
    // The object is fetched only to see that it exists, yet the reference still has to be
    // released.
    ODObject* pPrototypeObject = pAdd->GetMember(m_pContext, u"prototype");
    EXPECT_NE(pPrototypeObject, nullptr);
    m_pContext->ReleaseObject(pPrototypeObject);
    EXPECT_EQ(static_cast<ODFunctionObject*>(Defined(u"nothing"))->GetPrototype(0)->m_pReturnClass,
              nullptr);
}

TEST_F(DeclarationTest, FunctionFlagsMoveToThePrototype) {
    EXPECT_EQ(Run(u"const synchronized int f() { return 1; }"), "");
    auto* pFunction = static_cast<ODFunctionObject*>(Defined(u"f"));
    ASSERT_NE(pFunction, nullptr);
    // The written modifiers land on the overload's prototype, since another overload of the same
    // name may have different ones. The attrConst on the function object below is no trace of
    // them: twice in FunctionsAtTopLevel has it too, without any modifier.
    EXPECT_EQ(pFunction->GetPrototype(0)->m_flags,
              ODFunctionPrototype::flagSynchronized | ODFunctionPrototype::flagConst);
    EXPECT_EQ(pFunction->m_attributes, static_cast<uint32_t>(ODObject::attrConst));
}

TEST_F(DeclarationTest, FunctionErrors) {
    // A name counts as the function's name only with an argument list after it, so `function int
    // f;` gives the same message as `function int ;`. Once the list is there, as in `function f(a)
    // ;`, the missing body is what is reported.
    const MessageCase cases[] = {
        {u"int f(int a);", "関数の実装がありません"},
        {u"int f(int a b) { }", ""},
        {u"function 5", "関数の評価型が不正です"},
        {u"function int ;", "関数名がありません"},
        {u"function int f;", "関数名がありません"},
        {u"function f(a) ;", "関数の実装がありません"},
        {u"function void g(void x) { }", ""},
    };
    ExpectMessages(cases);
}

// --- classes ---

TEST_F(DeclarationTest, ClassWithoutExtendsDerivesFromObject) {
    EXPECT_EQ(Run(u"class A { }"), "");
    ODClass* pA = DefinedClass(u"A");
    ASSERT_NE(pA, nullptr);
    // The flag is 1 once a class has its body, even an empty one; after a mere `class B;` it is 0.
    EXPECT_EQ(pA->m_flagInitialized, 1);
    EXPECT_EQ(pA->m_pBaseClass, m_pContext->GetBuiltinClass(ODContext::classObject));
    ASSERT_NE(pA->m_pPrototype, nullptr);
    EXPECT_EQ(pA->m_pPrototype->m_idType, ODObject::typeGenericObject);
    EXPECT_EQ(pA->m_pClass, m_pContext->GetBuiltinClass(ODContext::classClass));
}

// Instances left in the test's scope are finalized at teardown while their
// class still answers for its methods (the finalizer runs and finds them).
TEST_F(DeclarationTest, InstancesLeftInTheScopeFinalizeBeforeTheirClassesGo) {
    // The second round's Restart replaces a machine whose scope still holds kept and other, so
    // their end is passed once inside the test and once at its teardown. finalize uses the member
    // v, the method twice and the scope variable log, so all three must still be reachable when it
    // runs.
    for (int nRound = 0; nRound < 2; ++nRound) {
        SCOPED_TRACE(nRound);
        Restart();
        EXPECT_EQ(Run(u"var log = \"\";\n"
                      u"class F { int v = 3; int twice() { return v * 2; }\n"
                      u"  void finalize() { log += twice(); } }\n"
                      u"var kept = new F(); var other = new F();"),
                  "");
    }
}

TEST_F(DeclarationTest, StaticAndInstanceMembers) {
    EXPECT_EQ(Run(u"class A { static int s = 5; int x = 1; private String t; }"), "");
    ODClass* pA = DefinedClass(u"A");
    ASSERT_NE(pA, nullptr);
    // Static members live on the class object and instance variables on the prototype object,
    // which holds their initial values. Looking for x on the class or for s on an instance
    // therefore finds nothing.
    EXPECT_EQ(MemberText(pA, u"s"), "5");
    EXPECT_EQ(MemberText(pA, u"x"), "(none)");
    EXPECT_EQ(MemberText(pA->m_pPrototype, u"x"), "1");
    // Every instance has its own x.
    ODObject* pFirst = Instance(pA);
    ODObject* pSecond = Instance(pA);
    ASSERT_NE(pFirst, nullptr);
    ASSERT_NE(pSecond, nullptr);
    ODObject* pX1 = pFirst->GetMember(m_pContext, u"x");
    ODObject* pX2 = pSecond->GetMember(m_pContext, u"x");
    ASSERT_NE(pX1, nullptr);
    ASSERT_NE(pX2, nullptr);
    // Both references are still held at this point, so the two addresses belong to objects that
    // are alive at the same time and their difference means something.
    EXPECT_NE(pX1, pX2);
    m_pContext->ReleaseObject(pX1);
    m_pContext->ReleaseObject(pX2);
    EXPECT_EQ(MemberText(pFirst, u"s"), "(none)");
    ODObject* pT = pA->m_pPrototype->GetMember(m_pContext, u"t");
    ASSERT_NE(pT, nullptr);
    EXPECT_EQ(pT->GetAccess(), static_cast<uint32_t>(ODObject::attrPrivate));
    m_pContext->ReleaseObject(pT);
}

TEST_F(DeclarationTest, OverloadsAddAndTheSameSignatureReplaces) {
    EXPECT_EQ(Run(u"class A {\n"
                  u"  int f(int a) { return 1; }\n"
                  u"  int f(String s) { return 2; }\n"
                  u"  int f(int b) { return 3; }\n"
                  u"  static int g() { return 4; }\n"
                  u"  static int g(int a) { return 5; }\n"
                  u"}"),
              "");
    ODClass* pA = DefinedClass(u"A");
    ASSERT_NE(pA, nullptr);
    ODFunctionObject* pF = pA->FindMethod(u"f");
    ASSERT_NE(pF, nullptr);
    // Three declarations leave two overloads. An overload is identified by its argument types, not
    // by their names: f(int b) has the signature of f(int a) and takes its place at index 0, which
    // the argument name "b" shows.
    EXPECT_EQ(pF->GetPrototypeCount(), 2u);
    EXPECT_EQ(Utf8(*pF->GetPrototype(0)->m_argNames[0]), "b");
    EXPECT_EQ(pF->GetPrototype(0)->m_pClass, pA);
    EXPECT_EQ(pF->m_attributes, static_cast<uint32_t>(ODObject::attrConst));
    EXPECT_EQ(pF->m_pOwnerClass, pA);
    m_pContext->ReleaseObject(pF);

    ODObject* pInstance = Instance(pA);
    ODObject* pArg = Keep(m_pContext->NewInteger(9, ODInteger::widthS64));
    // The Integer 9 selects the int overload, and 3 rather than 1 shows that the replacing body is
    // the one that runs.
    Held result(*m_pContext, m_pContext->CallMethod(pInstance, u"f", &pArg, 1, 0, nullptr));
    EXPECT_EQ(Text(result.Get()), "3");

    // A static function is a member of the class object with both overloads.
    ODObject* pG = pA->GetMember(m_pContext, u"g");
    ASSERT_NE(pG, nullptr);
    ASSERT_EQ(pG->m_idType, ODObject::typeFunction);
    EXPECT_EQ(static_cast<ODFunctionObject*>(pG)->GetPrototypeCount(), 2u);
    EXPECT_EQ(pG->m_attributes, static_cast<uint32_t>(ODObject::attrStatic | ODObject::attrConst));
    m_pContext->ReleaseObject(pG);
    // FindMethod looks among instance methods, so a static function is reached through GetMember
    // on the class instead.
    EXPECT_EQ(pA->FindMethod(u"g"), nullptr);
    // With one argument the call must pass over g(), which would give 4, and choose g(int a),
    // which gives 5.
    EXPECT_EQ(Run(u"int r = A.g(1);"), "");
    EXPECT_EQ(Text(Defined(u"r")), "5");
}

TEST_F(DeclarationTest, AStaticFunctionOfADerivedClassLeavesTheBaseAlone) {
    EXPECT_EQ(Run(u"class A { static int g() { return 1; } }\n"
                  u"class B extends A { static int g(int a) { return 2; } }"),
              "");
    ODClass* pA = DefinedClass(u"A");
    ODClass* pB = DefinedClass(u"B");
    ASSERT_NE(pA, nullptr);
    ASSERT_NE(pB, nullptr);
    ODObject* pAG = pA->GetMember(m_pContext, u"g");
    ODObject* pBG = pB->GetMember(m_pContext, u"g");
    ASSERT_NE(pAG, nullptr);
    ASSERT_NE(pBG, nullptr);
    EXPECT_NE(pAG, pBG);
    // Had B's declaration added its overload to the function found through its base, both names
    // would lead to one object with two overloads. B gets a function of its own holding just g(int
    // a), unlike a constructor, which does take over the base's overloads.
    EXPECT_EQ(static_cast<ODFunctionObject*>(pAG)->GetPrototypeCount(), 1u);
    EXPECT_EQ(static_cast<ODFunctionObject*>(pBG)->GetPrototypeCount(), 1u);
    m_pContext->ReleaseObject(pAG);
    m_pContext->ReleaseObject(pBG);
}

TEST_F(DeclarationTest, StaticFunctionNameTakenByAVariable) {
    // The name already belongs to a static variable, so there is no function to add an overload to
    // and the declaration is refused.
    EXPECT_EQ(Run(u"class A { static int g; static int g() { return 1; } }"),
              "関数名が重複しています");
}

TEST_F(DeclarationTest, AbstractAndNativeMethodsNeedNoBody) {
    EXPECT_EQ(Run(u"class A { abstract void f(); native int g(int a); void h() { } }"), "");
    ODClass* pA = DefinedClass(u"A");
    ASSERT_NE(pA, nullptr);
    ODObject* pInstance = Instance(pA);
    for (const char16_t* pwszName : {u"f", u"g"}) {
        SCOPED_TRACE(Utf8(pwszName));
        ODObject* pArg = m_pContext->NewInteger(1, ODInteger::widthS64);
        // An argument object is made in both rounds, but only g declares a parameter; f is called
        // with a count of 0 and the array is then ignored.
        const int32_t nArgs = pwszName[0] == u'g' ? 1 : 0;
        ODObject* pResult = m_pContext->CallMethod(pInstance, pwszName, &pArg, nArgs, 0, nullptr);
        m_pContext->ReleaseObject(pResult);
        m_pContext->ReleaseObject(pArg);
        EXPECT_EQ(PendingMessage(*m_pContext), "純粋仮想関数を呼び出しています");
        // Cleared in each round so that the message checked for g, and the empty one checked for h
        // after the loop, come from their own calls.
        m_pContext->ClearException();
    }
    ODFunctionObject* pF = pA->FindMethod(u"f");
    ASSERT_NE(pF, nullptr);
    EXPECT_EQ(pF->m_attributes,
              static_cast<uint32_t>(ODObject::attrAbstract | ODObject::attrConst));
    m_pContext->ReleaseObject(pF);
    // An empty body still counts as a body: h runs without an exception, where f and g raise one.
    Held none(*m_pContext, m_pContext->CallMethod(pInstance, u"h", nullptr, 0, 0, nullptr));
    EXPECT_EQ(PendingMessage(*m_pContext), "");
}

TEST_F(DeclarationTest, ConstructorIsInit) {
    EXPECT_EQ(Run(u"class P {\n"
                  u"  int x;\n"
                  u"  P(int v) { x = v * 10; }\n"
                  u"  P(String s) { x = 1; }\n"
                  u"}"),
              "");
    ODClass* pP = DefinedClass(u"P");
    ASSERT_NE(pP, nullptr);
    ODFunctionObject* pInit = pP->FindMethod(u"<init>");
    ASSERT_NE(pInit, nullptr);
    // Both constructors are overloads of one function object, stored under the name "<init>" and
    // also reachable through m_pConstructor.
    EXPECT_EQ(pInit, pP->m_pConstructor);
    EXPECT_EQ(pInit->GetPrototypeCount(), 2u);
    EXPECT_EQ(Utf8(pInit->m_strName), "<init>");
    m_pContext->ReleaseObject(pInit);
    // Running it as the constructor of an instance.
    ODObject* pInstance = Instance(pP);
    ODObject* pArg = Keep(m_pContext->NewInteger(4, ODInteger::widthS64));
    Held result(*m_pContext,
                m_pContext->CallFunction(pP->m_pConstructor, pInstance, &pArg, 1, 0, nullptr));
    EXPECT_EQ(PendingMessage(*m_pContext), "");
    // 4 * 10 = 40 shows that the int overload ran on this very instance; the String overload would
    // have left 1.
    EXPECT_EQ(MemberText(pInstance, u"x"), "40");
}

TEST_F(DeclarationTest, ConstructorErrors) {
    const MessageCase cases[] = {
        // A class name followed by "(" outside its body.
        {u"class A { } A(int a) { }", "定義名が記述されていません"},
        // Another class's name inside a body.
        {u"class A { } class B { A() { } }", "定義名が記述されていません"},
        {u"class A { A(int a) }", "関数の実装がありません"},
        {u"class A { A(int a b) { } }", ""},
        {u"class A { int 5; }", "定義名が記述されていません"},
    };
    ExpectMessages(cases);
}

TEST_F(DeclarationTest, DoubleDefinitionAndForwardDeclarations) {
    const char16_t* pwszClass = u"class A { int x; }";
    EXPECT_EQ(Run(pwszClass), "");
    EXPECT_EQ(Run(pwszClass), "A クラスが二重定義されています");
    // A repeated forward declaration of a defined class is accepted.
    EXPECT_EQ(RunAgain(u"class A;"), "");

    EXPECT_EQ(Run(u"class B;"), "");
    ODClass* pB = DefinedClass(u"B");
    ASSERT_NE(pB, nullptr);
    EXPECT_EQ(pB->m_flagInitialized, 0);
    EXPECT_EQ(Run(u"class B; class B extends A { int y; }"), "");
    // The definition fills in the class object made by the forward declaration instead of making a
    // new one, so pointers taken before the body was known, like pB, remain right.
    EXPECT_EQ(DefinedClass(u"B"), pB);
    EXPECT_EQ(pB->m_flagInitialized, 1);
    EXPECT_EQ(pB->m_pBaseClass, DefinedClass(u"A"));
    // The base's members come with it.
    EXPECT_EQ(MemberText(pB->m_pPrototype, u"x"), "0");
    EXPECT_EQ(MemberText(pB->m_pPrototype, u"y"), "0");
}

TEST_F(DeclarationTest, NestedClassesByPath) {
    // Inner and Deep are created by path while Outer has no body yet, with "." and "::" both
    // accepted as separators. The nested bodies then complete them without a double definition
    // error.
    EXPECT_EQ(Run(u"class Outer; class Outer.Inner; class Outer::Inner.Deep;\n"
                  u"class Outer { class Inner { class Deep { int d; } } static int k; }"),
              "");
    ODClass* pOuter = DefinedClass(u"Outer");
    ASSERT_NE(pOuter, nullptr);
    ODObject* pInner = pOuter->GetMember(m_pContext, u"Inner");
    ASSERT_NE(pInner, nullptr);
    ASSERT_EQ(pInner->m_idType, ODObject::typeClass);
    EXPECT_EQ(static_cast<ODClass*>(pInner)->m_pOuterClass, pOuter);
    EXPECT_EQ(static_cast<ODClass*>(pInner)->m_flagInitialized, 1);
    ODObject* pDeep = pInner->GetMember(m_pContext, u"Deep");
    ASSERT_NE(pDeep, nullptr);
    EXPECT_EQ(static_cast<ODClass*>(pDeep)->m_flagInitialized, 1);
    EXPECT_EQ(Utf8(static_cast<ODClass*>(pDeep)->GetFullName()), "Outer.Inner.Deep");
    m_pContext->ReleaseObject(pDeep);
    m_pContext->ReleaseObject(pInner);
    // Only the one class statement defines Outer.
    EXPECT_EQ(Defined(u"Inner"), nullptr);
}

TEST_F(DeclarationTest, ClassStatementErrors) {
    // A path only serves to declare: `class A.B { }` fails at the missing ';'. A path also cannot
    // lead through a class that already has its body, which is why `class A.m;` reports A as
    // doubly defined and says nothing about m. A base class, by contrast, must have its body
    // before another class can extend it.
    const MessageCase cases[] = {
        {u"class ;", "クラス名が指定されていません"},
        {u"class 5 { }", "クラス名が指定されていません"},
        {u"int v; class v { }", "v はクラスではありません"},
        {u"class A; class A.;", "クラス名が指定されていません"},
        {u"class A; class A { static int m; } class A.m;", "A クラスが二重定義されています"},
        {u"class A; class A.B { }", "クラス宣言の文末に ';' がありません"},
        {u"class A extends ;", "派生元クラスの指定が不正です"},
        {u"class A extends Structure { }", "クラスが構造体から派生しています"},
        {u"class A implements { }", "実装インターフェースの指定が不正です"},
        {u"class A implements Structure { }", "クラスが構造体から派生しています"},
        {u"class A", "クラス実装がありません"},
        {u"class A int", "クラス実装がありません"},
        {u"class B; class A extends B { }", "派生元クラスが未定義です"},
        {u"class Object { }", "Object クラスが二重定義されています"},
    };
    ExpectMessages(cases);
}

TEST_F(DeclarationTest, ImplementsAddsInterfaces) {
    EXPECT_EQ(Run(u"class I { abstract int f(); }\n"
                  u"class J { abstract int g(int a); }\n"
                  u"class C implements I, J { int f() { return 7; } }"),
              "");
    ODClass* pC = DefinedClass(u"C");
    ASSERT_NE(pC, nullptr);
    ASSERT_EQ(pC->m_interfaces.GetLength(), 2u);
    EXPECT_EQ(pC->m_interfaces[0], DefinedClass(u"I"));
    EXPECT_EQ(pC->m_interfaces[1], DefinedClass(u"J"));
    // The class's own f replaced the interface's overload of that signature.
    ODFunctionObject* pF = pC->FindMethod(u"f");
    ASSERT_NE(pF, nullptr);
    EXPECT_EQ(pF->GetPrototypeCount(), 1u);
    // A body tells the two cases apart. f has the class's own one, while g, which C does not
    // implement, keeps the interface's overload with none.
    EXPECT_NE(pF->GetPrototype(0)->m_pBody, nullptr);
    m_pContext->ReleaseObject(pF);
    ODFunctionObject* pG = pC->FindMethod(u"g");
    ASSERT_NE(pG, nullptr);
    EXPECT_EQ(pG->GetPrototype(0)->m_pBody, nullptr);
    m_pContext->ReleaseObject(pG);
    // An interface with member variables is refused by the class model.
    EXPECT_EQ(Run(u"class K { int v; } class D implements K { }"),
              "実装インターフェースにメンバ変数が含まれています");
}

TEST_F(DeclarationTest, DerivedClassesInheritAndExtendTheConstructor) {
    EXPECT_EQ(Run(u"class A { int x; A(int v) { x = v; } }\n"
                  u"class B extends A { B(String s) { x = 2; } }"),
              "");
    ODClass* pA = DefinedClass(u"A");
    ODClass* pB = DefinedClass(u"B");
    ASSERT_NE(pA, nullptr);
    ASSERT_NE(pB, nullptr);
    ASSERT_NE(pB->m_pConstructor, nullptr);
    EXPECT_NE(pB->m_pConstructor, pA->m_pConstructor);
    // B(String s) joins the inherited A(int v), making two. B's constructor is a separate function
    // object, as adding to A's would have changed the base as well.
    EXPECT_EQ(pB->m_pConstructor->GetPrototypeCount(), 2u);
    // The base's constructor keeps its one overload.
    EXPECT_EQ(pA->m_pConstructor->GetPrototypeCount(), 1u);
}

TEST_F(DeclarationTest, PathToAMemberThatIsNoClass) {
    // A stays without a body on purpose: once it is defined, a path through it is refused before
    // its member is looked at. That is also why n is added from C++ and not by a class body.
    EXPECT_EQ(Run(u"class A; class A.B;"), "");
    ODClass* pA = DefinedClass(u"A");
    ASSERT_NE(pA, nullptr);
    Held value(*m_pContext, m_pContext->NewInteger(1, ODInteger::widthS64));
    // DefineMember takes over one reference to the value while Held gives back another at the end
    // of the test, so a second one is needed. The reference DefineMember returns is released at
    // once.
    ODObject::AddRef(value.Get());
    m_pContext->ReleaseObject(pA->DefineMember(m_pContext, u"n", value.Get()));
    EXPECT_EQ(Run(u"class A.n;"), "n はクラス名ではありません");
}

TEST_F(DeclarationTest, AFailedClassStaysUndefinedAndCanBeDefinedLater) {
    EXPECT_EQ(Run(u"class A extends Missing { }"), "派生元クラスの指定が不正です");
    // The class object is made before its base is looked up, so the name stays bound to a class
    // without a body. The later definition completes that same object, as the check through the
    // old pointer shows.
    ODClass* pA = DefinedClass(u"A");
    ASSERT_NE(pA, nullptr);
    EXPECT_EQ(pA->m_flagInitialized, 0);
    EXPECT_EQ(RunAgain(u"class A { int x; }"), "");
    EXPECT_EQ(pA->m_flagInitialized, 1);
    // A body that fails halfway keeps what it declared before.
    EXPECT_EQ(Run(u"class C { int a; int b = 1, c d; int e; }"),
              "変数の初期値と次の変数が ',' で区切られていません");
    ODClass* pC = DefinedClass(u"C");
    ASSERT_NE(pC, nullptr);
    EXPECT_EQ(MemberText(pC->m_pPrototype, u"a"), "0");
    EXPECT_EQ(MemberText(pC->m_pPrototype, u"b"), "1");
    EXPECT_EQ(MemberText(pC->m_pPrototype, u"c"), "0");
    EXPECT_EQ(MemberText(pC->m_pPrototype, u"e"), "(none)");
}

TEST_F(DeclarationTest, ModifiersBeforeClassAreDropped) {
    EXPECT_EQ(Run(u"public static abstract class A { int x; }"), "");
    ODClass* pA = DefinedClass(u"A");
    ASSERT_NE(pA, nullptr);
    // Modifiers written before the word class leave no attribute on it. native stands after that
    // word and is kept, in a flag of its own.
    EXPECT_EQ(pA->m_attributes, 0u);
    EXPECT_EQ(pA->m_flagInitialized, 1);
    EXPECT_EQ(Run(u"class native N { }"), "");
    ASSERT_NE(DefinedClass(u"N"), nullptr);
    EXPECT_EQ(DefinedClass(u"N")->m_flagNative, 1);
}

TEST_F(DeclarationTest, FunctionStatementInsideAClass) {
    EXPECT_EQ(Run(u"class A { function m(a) { return a; } }"), "");
    ODClass* pA = DefinedClass(u"A");
    ASSERT_NE(pA, nullptr);
    ODFunctionObject* pM = pA->FindMethod(u"m");
    ASSERT_NE(pM, nullptr);
    ODObject* pPrototypeObject = pM->GetMember(m_pContext, u"prototype");
    EXPECT_NE(pPrototypeObject, nullptr);
    m_pContext->ReleaseObject(pPrototypeObject);
    // A method made by the function statement is found like any other but is not tied to the
    // class: its prototype names no class, where an ordinary method such as f in the overload test
    // names A.
    EXPECT_EQ(pM->GetPrototype(0)->m_pClass, nullptr);
    m_pContext->ReleaseObject(pM);
}

TEST_F(DeclarationTest, StructureStatements) {
    struct Case {
        const char16_t* pwszText;
        const char* pszMessage;
    };
    // Here "" means that the text must succeed, the opposite of its meaning in MessageCase, so
    // this table cannot be passed to ExpectMessages. As with classes, a forward declaration may be
    // repeated even after the body, while a second body is refused; this holds for the built-in
    // Structure too.
    const Case cases[] = {
        {u"struct ;", "構造体名が指定されていません"},
        {u"struct S { int a; }", ""},
        {u"struct S;", ""},
        {u"struct S; struct S { int a; } struct S;", ""},
        {u"struct S { int a; } struct S { }", "S 構造体が二重定義されています"},
        {u"struct S extends Object { }", "派生元構造体が不正です"},
        {u"struct S extends Structure, ;", "派生元構造体が不正です"},
        {u"struct S extends Structure { }", ""},
        {u"struct S { } struct T extends S, S { }", "実装インターフェースが循環しています"},
        {u"struct S { } struct T extends S, Object { }", "派生元構造体が不正です"},
        {u"struct S extends Structure", "構造体実装がありません"},
        {u"class A { } struct A { }", "A は構造体ではありません"},
        {u"int v; struct v { }", "v は構造体ではありません"},
        {u"struct Structure { }", "Structure 構造体が二重定義されています"},
        {u"struct Structure;", ""},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(Utf8(test.pwszText));
        Restart();
        EXPECT_EQ(Run(test.pwszText), test.pszMessage);
    }
}

TEST_F(DeclarationTest, StructureMembersAreLaidOutByTheirStructure) {
    struct Case {
        const char16_t* pwszText;
        const char* pszMessage;
        size_t nMembers;
    };
    const Case cases[] = {
        {u"a;", "", 1},
        {u"a = 3;", "", 1},
        {u"a[4];", "", 1},
        {u"a, b = 2, c[2];", "", 3},
        {u"a b;", "変数の初期値と次の変数が ',' で区切られていません", 1},
        {u"a, 3;", "変数定義で、',' の後に変数名がありません", 1},
        {u"a[-1];", "構造体メンバの配列長が不正です", 0},
        {u"a[2 * 2][2];", "構造体メンバに多次元配列は使用できません", 0},
        {u"a[4] = 1;", "構造体メンバの初期値が記述されています", 0},
        {u"a[null];", "構造体メンバの配列長が不正です", 0},
        {u"a[missing];", "未定義シンボル 'missing'", 0},
        {u"a[];", "構造体メンバの配列長が不正です", 0},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(Utf8(test.pwszText));
        // The machine is kept for all rows and only the structure is new, so the exception of the
        // row before has to be cleared.
        m_pContext->ClearException();
        auto* pStructure =
            new ODStructuredPointerClass(m_pContext->GetBuiltinClass(ODContext::classClass), u"S");
        pStructure->Initialize(m_pContext);
        // The fixture's list takes the structure, which is still read after the declaration has
        // run.
        m_held.push_back(pStructure);
        ODScript* pScript = Parse(test.pwszText);
        ODCodeStream stream(pScript);
        // The type is passed as an argument and not written in the text, so each text starts at
        // the first name, as if `int` had just been read.
        m_pContext->ExecuteDeclaration(stream, 0, m_pContext->GetBuiltinClass(keywordInt - 18),
                                       ODContext::declareVariables | ODContext::declareFunctions,
                                       pStructure, nullptr);
        EXPECT_EQ(PendingMessage(*m_pContext), test.pszMessage);
        // An array counts as one member, so `a, b = 2, c[2];` gives 3. In `a b;` the member a is
        // already laid out when the error is raised, but a bad length or an initial value on an
        // array stops the member itself from being added.
        EXPECT_EQ(pStructure->GetMembers().size(), test.nMembers);
        // The members go to the structure passed in; none of them may turn up as a variable in the
        // scope.
        EXPECT_EQ(Defined(u"a"), nullptr);
    }
}

TEST_F(DeclarationTest, DeclarationModes) {
    // Variables only: a name followed by "(" is no function.
    const char16_t* pwszText = u"f(a)";
    ODScript* pScript = Parse(pwszText);
    ODCodeStream stream(pScript);
    m_pContext->ExecuteDeclaration(stream, 0, m_pContext->GetBuiltinClass(ODContext::classInteger),
                                   ODContext::declareVariables, nullptr, nullptr);
    EXPECT_EQ(PendingMessage(*m_pContext), "変数の初期値と次の変数が ',' で区切られていません");
    // f is defined as a variable before the "(" is met, and the "(" is then reported as a missing
    // ','.
    EXPECT_NE(Defined(u"f"), nullptr);
    m_pContext->ClearException();
    // Functions only: a variable is refused.
    ODCodeStream again(pScript);
    // A second stream over the same script starts again at its first token. This time f(a) is read
    // as the head of a function, and the text ends where the body should follow.
    m_pContext->ExecuteDeclaration(again, 0, m_pContext->GetBuiltinClass(ODContext::classInteger),
                                   ODContext::declareFunctions, nullptr, nullptr);
    EXPECT_EQ(PendingMessage(*m_pContext), "関数の実装がありません");
}

}  // namespace
