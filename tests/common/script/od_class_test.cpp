// Namespaces (scope lookup with access levels) and classes (names,
// derivation, bases, interfaces, methods, instances, conversions and the
// declaration texts).
#include "common/script/od_class.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "common/script/od_array.h"
#include "common/script/od_function.h"
#include "common/script/od_number.h"
#include "common/script/od_reference.h"
#include "common/script/od_string.h"
#include "script_parse_support.h"
#include "script_test_support.h"

namespace {

using namespace Ondrel;
using ScriptTest::CollectingSink;
using ScriptTest::Held;
using ScriptTest::ParseMachine;
using ScriptTest::PendingMessage;
using ScriptTest::Utf8;

// Classes made for one test; their links are cut and they are released
// when it ends.
class ClassTest : public testing::Test {
protected:
    // The fixture keeps one reference to each listed class, so every pointer stays valid through
    // the first loop. The two loops must not be merged: classes here point at one another as
    // bases, members and interfaces, and all those links are cut before the first class is let go.
    // The context is still alive, since members are destroyed after this body has run.
    ~ClassTest() override {
        context.ClearException();
        for (ODClass* pClass : m_classes) {
            pClass->BreakReferences();
        }
        for (ODClass* pClass : m_classes) {
            ODObject::Release(pClass);
        }
    }
    // Returns a borrowed pointer; the reference from the creation stays in m_classes until the
    // destructor releases it. Pass false for bInitialize when the test is to set a base class
    // itself, because Initialize gives a class without a base the builtin Object, and a second
    // base is then refused.
    ODClass* NewClass(const char16_t* pwszName, bool bInitialize = true) {
        auto* pClass = new ODClass(context.GetBuiltinClass(ODContext::classClass), pwszName);
        m_classes.push_back(pClass);
        if (bInitialize) {
            pClass->Initialize(&context);
        }
        return pClass;
    }
    ODObject* Integer(int64_t n) { return context.NewInteger(n, ODInteger::widthS64); }
    // Parses the text that would stand between a function's parentheses; "" gives a prototype
    // without arguments. The caller owns the result and hands it on, normally to AddMethodOverload
    // or AddPrototype. A parse error fails the test but does not stop it, so the pointer comes
    // back in either case.
    ODFunctionPrototype* Prototype(const char16_t* pwszArguments) {
        auto* pPrototype = new ODFunctionPrototype;
        CollectingSink sink;
        EXPECT_EQ(pPrototype->ParseArgumentText(&context, pwszArguments, &sink), 0);
        return pPrototype;
    }

    // Must stay declared before context, which is bound to the machine's own context during
    // construction in declaration order.
    ParseMachine machine;
    ODContext& context = machine.Context();
    // One counted reference per entry, in order of creation.
    std::vector<ODClass*> m_classes;
};

TEST_F(ClassTest, FullNamesAndDerivation) {
    ODClass* pA = NewClass(u"A");
    ODClass* pB = NewClass(u"B");
    ODClass* pC = NewClass(u"C");
    // Defining a class as a member makes the holder its enclosing class.
    ODObject::AddRef(pB);
    // DefineMember takes over the reference added above, while the fixture still releases its own
    // at the end. Whatever it hands back goes to ReleaseObject.
    context.ReleaseObject(pA->DefineMember(&context, u"B", pB));
    ODObject::AddRef(pC);
    context.ReleaseObject(pB->DefineMember(&context, u"C", pC));
    // The full name joins the names of the enclosing classes with dots, so C inside B inside A
    // gives "A.B.C". A has no encloser and keeps its plain name, and GetTypeName leaves the
    // enclosers out.
    EXPECT_EQ(Utf8(pC->GetFullName()), "A.B.C");
    EXPECT_EQ(Utf8(pA->GetFullName()), "A");
    EXPECT_EQ(Utf8(pC->GetTypeName()), "C");

    ODClass* pObject = context.GetBuiltinClass(ODContext::classObject);
    // No base was set by hand, so this one comes from Initialize. Object is the root and has no
    // base of its own.
    EXPECT_EQ(pA->m_pBaseClass, pObject);
    EXPECT_EQ(pObject->m_pBaseClass, nullptr);
    EXPECT_TRUE(pA->IsDerivedFrom(pObject));
    EXPECT_TRUE(pA->IsDerivedFromName(u"Object"));
    // Enclosing is not deriving: A holds B as a member, yet neither that nor the name "A.B" makes
    // B a base of A.
    EXPECT_FALSE(pA->IsDerivedFrom(pB));
    // A class is itself an object, made here with the builtin class for classes, so asking it for
    // an instance of "Class" yields the class itself.
    EXPECT_EQ(pA->InstanceOfName(u"Class"), pA);
}

TEST_F(ClassTest, BaseClassErrors) {
    ODClass* pBase = NewClass(u"Base");
    // Left uninitialized so that SetBaseClass meets a class without a base.
    ODClass* pDerived = NewClass(u"Derived", false);
    pDerived->SetBaseClass(&context, pBase);
    EXPECT_EQ(PendingMessage(context), "");
    // Initialize keeps a base that is already set; it does not put Object in its place.
    pDerived->Initialize(&context);
    EXPECT_EQ(pDerived->m_pBaseClass, pBase);
    // The first case gives a second base to a class that has one (multiple derivation is refused).
    // The second names a base that was never initialized (the base is undefined).
    struct Case {
        ODClass* pClass;
        ODClass* pBase;
        const char* message;
    } cases[] = {
        {pDerived, pBase, "クラスの多重派生は出来ません"},
        {NewClass(u"Fresh", false), NewClass(u"Undefined", false), "派生元クラスが未定義です"},
    };
    for (const Case& c : cases) {
        c.pClass->SetBaseClass(&context, c.pBase);
        EXPECT_EQ(PendingMessage(context), c.message);
        // Without this, the next case could read the message left by this one.
        context.ClearException();
    }
    ODClass* pLoose = NewClass(u"Loose", false);
    // A class that already has a base is refused as multiple derivation, as the first case above
    // shows. The base is therefore taken away by hand, so that the call below can reach the check
    // for a cycle.
    pBase->m_pBaseClass = nullptr;  // as if Base had no base yet
    ODObject* pObject = context.GetBuiltinClass(ODContext::classObject);
    ODObject::Release(pObject);  // the reference Base held
    ODObject::AddRef(pLoose);
    // Set by hand so that Loose counts as initialized without Initialize having run.
    pLoose->m_flagInitialized = 1;
    // Derived already has Base as its base, so this would close the loop Base, Derived, Base.
    pBase->SetBaseClass(&context, pDerived);
    EXPECT_EQ(PendingMessage(context), "派生元クラスが循環しています");
    context.ClearException();
    // The shortest cycle: a class named as its own interface.
    pLoose->AddInterface(&context, pLoose);
    EXPECT_EQ(PendingMessage(context), "実装インターフェースが循環しています");
    ODObject::Release(pLoose);
}

TEST_F(ClassTest, InheritedPrototypeAndMethods) {
    ODClass* pBase = NewClass(u"Base");
    // The template object whose members instances start with. Assigning it to m_pPrototype below
    // gives its reference to the class.
    auto* pTemplate = new ODGenericObject(pBase);
    ODObject* pSecret = Integer(1);
    pSecret->m_attributes = ODObject::attrPrivate;
    context.ReleaseObject(pTemplate->m_members.Define(&context, u"secret", pSecret));
    context.ReleaseObject(pTemplate->m_members.Define(&context, u"open", Integer(2)));
    pBase->m_pPrototype = pTemplate;
    pBase->AddMethodOverload(&context, u"<init>", Prototype(u"a"), false);
    pBase->AddMethodOverload(&context, u"run", Prototype(u""), false);

    ODClass* pDerived = NewClass(u"Derived", false);
    // Base has its template and methods before this line. No Initialize follows for Derived, so
    // what is checked from here on, the copied template, the methods and the constructor, comes
    // from SetBaseClass alone.
    pDerived->SetBaseClass(&context, pBase);
    auto* pCopy = vslDynamicCast<ODGenericObject>(pDerived->m_pPrototype);
    ASSERT_NE(pCopy, nullptr);
    EXPECT_NE(pCopy, pTemplate);
    EXPECT_EQ(pCopy->m_pClass, pDerived);
    Held secret(context, pCopy->m_members.Find(u"secret"));
    // A private member turns into "inherited private" in the derived copy. The base's own object
    // is still plain private afterwards, which shows that the copy has a separate member object
    // and not a shared one.
    EXPECT_EQ(secret.Get()->GetAccess(), static_cast<uint32_t>(ODObject::attrInheritedPrivate));
    EXPECT_EQ(pSecret->GetAccess(), static_cast<uint32_t>(ODObject::attrPrivate));

    // Methods are copies owned by the derived class; "<init>" is found again.
    ODFunctionObject* pRun = pDerived->FindMethod(u"run");
    ASSERT_NE(pRun, nullptr);
    EXPECT_EQ(pRun->m_pOwnerClass, pDerived);
    ODFunctionObject* pBaseRun = pBase->FindMethod(u"run");
    EXPECT_NE(pRun, pBaseRun);
    // FindMethod returns a counted reference, so both results have to be released; PeekMethod,
    // used further down, does not ask for this.
    ODObject::Release(pRun);
    ODObject::Release(pBaseRun);
    ASSERT_NE(pDerived->m_pConstructor, nullptr);
    // The constructor is copied like the other methods; sharing the object would leave it with
    // Base as its owner.
    EXPECT_NE(pDerived->m_pConstructor, pBase->m_pConstructor);

    // A scope of access 2 over an instance does not see the inherited
    // private member; it sees the public one.
    ODObject* pInstance = pDerived->NewInstance(&context, nullptr);
    ASSERT_NE(pInstance, nullptr);
    ODNamespace scope(pInstance, 2, nullptr, nullptr);
    EXPECT_EQ(scope.GetMember(&context, u"secret"), nullptr);
    Held open(context, scope.GetMember(&context, u"open"));
    EXPECT_NE(open.Get(), nullptr);
    context.ReleaseObject(pInstance);
}

TEST_F(ClassTest, Interfaces) {
    ODClass* pRunnable = NewClass(u"Runnable");
    pRunnable->AddMethodOverload(&context, u"run", Prototype(u"int n"), false);
    pRunnable->AddMethodOverload(&context, u"stop", Prototype(u""), false);
    ODClass* pTask = NewClass(u"Task");
    ODFunctionPrototype* pOwnRun = Prototype(u"int count");
    // "int count" and "int n" have the same argument types, and the parameter name does not tell
    // overloads apart. Because this one is in place before AddInterface, the interface's "run" is
    // not added beside it and the count below stays 1.
    pTask->AddMethodOverload(&context, u"run", pOwnRun, false);
    pTask->AddInterface(&context, pRunnable);
    EXPECT_EQ(PendingMessage(context), "");
    ODFunctionObject* pRun = pTask->FindMethod(u"run");
    ASSERT_NE(pRun, nullptr);
    EXPECT_EQ(pRun->GetPrototypeCount(), 1u);
    EXPECT_EQ(pRun->GetPrototype(0), pOwnRun);  // the class's own overload is kept
    ODObject::Release(pRun);
    // Task defines no "stop" itself, so this one was brought in by the interface.
    ODFunctionObject* pStop = pTask->FindMethod(u"stop");
    EXPECT_NE(pStop, nullptr);
    ODObject::Release(pStop);
    // Interfaces count as bases here, both by pointer and by name.
    EXPECT_TRUE(pTask->IsDerivedFrom(pRunnable));
    EXPECT_TRUE(pTask->IsDerivedFromName(u"Runnable"));

    ODClass* pWithData = NewClass(u"WithData");
    auto* pTemplate = new ODGenericObject(pWithData);
    // A member in the template is instance data, which an interface may not have.
    context.ReleaseObject(pTemplate->m_members.Define(&context, u"x", Integer(0)));
    pWithData->m_pPrototype = pTemplate;
    pTask->AddInterface(&context, pWithData);
    EXPECT_EQ(PendingMessage(context), "実装インターフェースにメンバ変数が含まれています");
    // The message does not keep the interface out: Runnable and WithData are both on the list.
    EXPECT_EQ(pTask->m_interfaces.GetLength(), 2u);
}

// A native constructor that builds and returns an object of its own.
ODObject* ReturnOwnObject(ODContext*, void* pUserData, ODObject*, ODObject**, int32_t) {
    // The class to instantiate travels in the user data. The object passed as "this" is ignored,
    // so the caller receives a different one.
    return new ODGenericObject(static_cast<ODClass*>(pUserData));
}
ODObject* ReturnNothing(ODContext*, void*, ODObject*, ODObject**, int32_t) {
    return nullptr;
}

TEST_F(ClassTest, NewInstance) {
    ODClass* pPlain = NewClass(u"Plain");
    ScriptTest::Held arguments(context, context.NewArray(kODArrayDefaultMaxLength, nullptr));
    ODArray* pArguments = static_cast<ODArray*>(arguments.Get());
    // A single element is enough: it is ignored without a constructor, refused by an empty
    // argument list and accepted by "...".
    context.ReleaseObject(pArguments->SetElementAt(&context, 0, Integer(1)));
    // Without a constructor, arguments are ignored.
    Held plain(context, pPlain->NewInstance(&context, pArguments));
    ASSERT_NE(plain.Get(), nullptr);
    EXPECT_EQ(plain.Get()->m_idType, ODObject::typeDynamicObject);
    EXPECT_EQ(plain.Get()->m_pClass, pPlain);
    EXPECT_EQ(PendingMessage(context), "");

    ODClass* pNative = NewClass(u"Native");
    ODFunctionPrototype* pConstructor = Prototype(u"");
    pConstructor->m_pfnNative = &ReturnOwnObject;
    pConstructor->m_pUserData = pNative;
    pNative->AddMethodOverload(&context, u"<init>", pConstructor, false);
    ASSERT_NE(pNative->m_pConstructor, nullptr);
    Held made(context, pNative->NewInstance(&context, nullptr));
    ASSERT_NE(made.Get(), nullptr);
    // The type id tells the two sources apart: the native builds a generic object, while
    // NewInstance makes a dynamic one by itself, as with Plain above.
    EXPECT_EQ(made.Get()->m_idType, ODObject::typeGenericObject);
    // Arguments no overload accepts.
    Held refused(context, pNative->NewInstance(&context, pArguments));
    // A mismatch still yields an object along with the pending message, so a caller has to look at
    // the exception and cannot rely on a null result.
    EXPECT_NE(refused.Get(), nullptr);
    EXPECT_EQ(PendingMessage(context), "構築関数の呼び出しで引数がプロトタイプに一致しません");
    context.ClearException();

    ODClass* pVoid = NewClass(u"Void");
    // "..." takes any arguments, so the one-element array reaches the native this time.
    ODFunctionPrototype* pVoidConstructor = Prototype(u"...");
    pVoidConstructor->m_pfnNative = &ReturnNothing;
    pVoid->AddMethodOverload(&context, u"<init>", pVoidConstructor, false);
    Held copy(context, pVoid->NewInstance(&context, pArguments));
    ASSERT_NE(copy.Get(), nullptr);
    // The native returned null, so the result is the dynamic object that NewInstance made itself.
    EXPECT_EQ(copy.Get()->m_idType, ODObject::typeDynamicObject);
}

// A native finalizer that counts its calls and the objects it saw.
struct FinalizerCalls {
    int m_nCalls = 0;
    // Kept for comparing addresses; the object is gone by the time the test looks at it, so it
    // must not be dereferenced.
    ODObject* m_pLastThis = nullptr;
};
ODObject* CountFinalizerCall(ODContext*, void* pUserData, ODObject* pThis, ODObject**, int32_t) {
    auto* pCalls = static_cast<FinalizerCalls*>(pUserData);
    ++pCalls->m_nCalls;
    pCalls->m_pLastThis = pThis;
    return nullptr;
}

// Releases remember per class that it has no finalizer; whatever changes
// the class's methods afterwards (a finalizer added, replaced, the methods
// dropped) is seen by the next release, and another class is not taken for
// the remembered one.
TEST_F(ClassTest, ReleasesSeeAFinalizerAddedAfterTheClassWasFoundWithoutOne) {
    ODClass* pClass = NewClass(u"LaterFinalized");
    ODClass* pOther = NewClass(u"NeverFinalized");
    FinalizerCalls calls;
    // ASSERT macros need a function returning void, and a failure here leaves the lambda alone,
    // not the test. The type id check makes sure that the instance is not of a pooled type.
    auto releaseInstanceOf = [&](ODClass* pOf) {
        ODObject* pInstance = pOf->NewInstance(&context, nullptr);
        ASSERT_NE(pInstance, nullptr);
        ASSERT_GE(pInstance->m_idType, ODObject::kPooledTypeCount);
        context.ReleaseObject(pInstance);
    };
    // The two classes alternate, so each release follows one of the other class, and the repeats
    // come after both have been found without a finalizer.
    for (int i = 0; i < 3; ++i) {
        releaseInstanceOf(pClass);
        releaseInstanceOf(pOther);
    }
    EXPECT_EQ(calls.m_nCalls, 0);

    ODFunctionPrototype* pFinalizer = Prototype(u"");
    pFinalizer->m_pfnNative = &CountFinalizerCall;
    pFinalizer->m_pUserData = &calls;
    // It replaces the do-nothing one the class took from the root class.
    ASSERT_EQ(pClass->AddMethodOverload(&context, u"finalize", pFinalizer, true), 0);
    for (int i = 1; i <= 2; ++i) {
        // The finalizer keeps nothing: the object goes after its call.
        ODObject* pReleased = nullptr;
        {
            ODObject* pInstance = pClass->NewInstance(&context, nullptr);
            ASSERT_NE(pInstance, nullptr);
            // Only the address is kept, for the comparison after the object has been released.
            pReleased = pInstance;
            context.ReleaseObject(pInstance);
        }
        EXPECT_EQ(calls.m_nCalls, i);
        EXPECT_EQ(calls.m_pLastThis, pReleased);
        // The class without a real finalizer is released in between, and the count has to stay at
        // i: neither class may be taken for the other.
        releaseInstanceOf(pOther);
        EXPECT_EQ(calls.m_nCalls, i);
    }

    // Replaced by the empty native: the root class's do-nothing finalizer,
    // not called.
    ODFunctionPrototype* pEmpty = Prototype(u"");
    pEmpty->m_pfnNative = &odEmptyNative;
    ASSERT_EQ(pClass->AddMethodOverload(&context, u"finalize", pEmpty, true), 0);
    // The last releases of this class did call a finalizer, so the change has to be noticed in
    // this direction too. The count stays at the 2 from the loop.
    releaseInstanceOf(pClass);
    releaseInstanceOf(pClass);
    EXPECT_EQ(calls.m_nCalls, 2);

    // And a real one again.
    ODFunctionPrototype* pAgain = Prototype(u"");
    pAgain->m_pfnNative = &CountFinalizerCall;
    pAgain->m_pUserData = &calls;
    ASSERT_EQ(pClass->AddMethodOverload(&context, u"finalize", pAgain, true), 0);
    releaseInstanceOf(pClass);
    EXPECT_EQ(calls.m_nCalls, 3);

    // The methods dropped: no finalizer any more.
    pClass->BreakReferences();
    // Instances can still be made after the links are cut; with the method table empty, their
    // release finds nothing to call and the count stays at 3.
    releaseInstanceOf(pClass);
    EXPECT_EQ(calls.m_nCalls, 3);
}

TEST_F(ClassTest, InstancesAndCasts) {
    ODClass* pBase = NewClass(u"Base");
    ODClass* pDerived = NewClass(u"Derived", false);
    pDerived->SetBaseClass(&context, pBase);
    pDerived->Initialize(&context);
    ODClass* pOther = NewClass(u"Other");
    Held instance(context, new ODGenericObject(pDerived));
    // Null passes as an instance of any class, even for an implicit cast. The null pointer object
    // without a declared class below is treated the same way.
    EXPECT_TRUE(pBase->IsInstance(nullptr, ODClass::castImplicit));
    EXPECT_TRUE(pBase->IsInstance(instance.Get(), ODClass::castImplicit));
    // Even an explicit cast does not join two classes when neither derives from the other.
    EXPECT_FALSE(pOther->IsInstance(instance.Get(), ODClass::castExplicit));
    Held nullPointer(context, context.NewPointer(nullptr, nullptr));
    EXPECT_TRUE(pOther->IsInstance(nullPointer.Get(), ODClass::castImplicit));

    Held cast(context, pBase->CastInstance(&context, instance.Get(), ODClass::castImplicit));
    // A cast to a base class returns the same object, not a converted copy.
    EXPECT_EQ(cast.Get(), instance.Get());
    EXPECT_EQ(pOther->CastInstance(&context, instance.Get(), ODClass::castExplicit), nullptr);
    // Casting null gives a pointer object and not a bare null: its target is null, but it
    // remembers the class it was cast to. NewDefaultValue below yields the same kind of value.
    Held typedNull(context, pOther->CastInstance(&context, nullptr, ODClass::castImplicit));
    auto* pPointer = vslDynamicCast<ODPointer>(typedNull.Get());
    ASSERT_NE(pPointer, nullptr);
    EXPECT_EQ(pPointer->m_target, nullptr);
    EXPECT_EQ(pPointer->m_declaredClass, pOther);
    Held defaultValue(context, pOther->NewDefaultValue(&context));
    pPointer = vslDynamicCast<ODPointer>(defaultValue.Get());
    ASSERT_NE(pPointer, nullptr);
    EXPECT_EQ(pPointer->m_declaredClass, pOther);
}

TEST_F(ClassTest, DeclarationText) {
    ODClass* pPoint = NewClass(u"Point");
    ODObject* pCount = Integer(3);
    // The expected text lists this member as "public static": the inherited private level gets no
    // word of its own in a declaration.
    pCount->m_attributes = ODObject::attrInheritedPrivate;
    context.ReleaseObject(pPoint->DefineMember(&context, u"count", pCount));
    auto* pTemplate = new ODGenericObject(pPoint);
    ODObject* pX = Integer(0);
    pX->m_attributes = ODObject::attrProtected | ODObject::attrConst;
    context.ReleaseObject(pTemplate->m_members.Define(&context, u"x", pX));
    // The tab in the string must come out as the two characters \t, so that the written text is a
    // valid literal again.
    ODObject* pName = context.NewPointer(context.NewString(SSystem::SString(u"a\tb")),
                                         context.GetBuiltinClass(ODContext::classString));
    context.ReleaseObject(pTemplate->m_members.Define(&context, u"name", pName));
    // A null target has no type of its own, so the "Point" in the expected text comes from the
    // class declared here.
    ODObject* pNone = context.NewPointer(nullptr, pPoint);
    pNone->m_attributes = ODObject::attrPrivate;
    context.ReleaseObject(pTemplate->m_members.Define(&context, u"next", pNone));
    pPoint->m_pPrototype = pTemplate;
    ODFunctionPrototype* pMove = Prototype(u"int dx, int dy = 1");
    // A prototype without a return class is written as "void", as "reset" shows.
    pMove->m_pReturnClass = context.GetBuiltinClass(ODContext::classInteger);
    pMove->m_flags |= ODFunctionPrototype::flagConst;
    pPoint->AddMethodOverload(&context, u"move", pMove, false);
    pPoint->AddMethodOverload(&context, u"reset", Prototype(u""), false);
    // Each overload gets a line of its own, one after the other. The untyped argument is written
    // as its bare name.
    pPoint->AddMethodOverload(&context, u"reset", Prototype(u"a"), false);

    SSystem::SString str;
    pPoint->WriteDeclaration(&context, str);
    // The methods inherited from Object are written too.
    EXPECT_EQ(Utf8(str),
              "class Point\textends Object\r\n{\r\n"
              "\tpublic static Integer count = 3 ;\r\n"
              "\tpublic String name = \"a\\tb\" ;\r\n"
              "\tprivate Point next = null ;\r\n"
              "\tprotected const Integer x = 0 ;\r\n"
              "\tpublic const boolean equals( Object obj ) ;\r\n"
              "\tpublic void finalize(  ) ;\r\n"
              "\tpublic const Class getClass(  ) ;\r\n"
              "\tpublic const Integer move( int dx, int dy = 1 ) ;\r\n"
              "\tpublic void notify(  ) ;\r\n"
              "\tpublic void notifyAll(  ) ;\r\n"
              "\tpublic void reset(  ) ;\r\n\tpublic void reset( a ) ;\r\n"
              "\tpublic const String toString(  ) ;\r\n"
              "\tpublic void wait(  ) ;\r\n"
              "\tpublic void wait( long timeout ) ;\r\n"
              "\r\n}");

    // A nested class's declaration is indented line by line.
    ODClass* pInner = NewClass(u"Inner");
    ODObject::AddRef(pInner);
    context.ReleaseObject(pPoint->DefineMember(&context, u"Inner", pInner));
    SSystem::SString strStatic;
    pPoint->WriteStaticMemberDeclarations(&context, strStatic);
    // The indent goes on the blank line before the closing brace too, hence the lone tab in
    // "\t\r\n\t}". Inner precedes count although it was defined later.
    EXPECT_EQ(Utf8(strStatic),
              "\tclass Inner\textends Object\r\n\t{\r\n"
              "\t\tpublic const boolean equals( Object obj ) ;\r\n"
              "\t\tpublic void finalize(  ) ;\r\n"
              "\t\tpublic const Class getClass(  ) ;\r\n"
              "\t\tpublic void notify(  ) ;\r\n"
              "\t\tpublic void notifyAll(  ) ;\r\n"
              "\t\tpublic const String toString(  ) ;\r\n"
              "\t\tpublic void wait(  ) ;\r\n"
              "\t\tpublic void wait( long timeout ) ;\r\n"
              "\t\r\n\t} ;\r\n"
              "\tpublic static Integer count = 3 ;\r\n");
    EXPECT_EQ(Utf8(pInner->GetFullName()), "Point.Inner");
}

TEST_F(ClassTest, NamespaceLookupAndDump) {
    ODClass* pClass = NewClass(u"Holder");
    auto* pObject = new ODGenericObject(pClass);
    ODObject* pHidden = Integer(1);
    pHidden->m_attributes = ODObject::attrProtected;
    context.ReleaseObject(pObject->m_members.Define(&context, u"hidden", pHidden));
    auto* pOuter = new ODNamespace(nullptr, 0, nullptr, nullptr);
    context.ReleaseObject(pOuter->m_members.Define(&context, u"far", Integer(9)));
    // Access level 0 over the object. The scope takes over the test's reference to pOuter, which
    // is why one is added before SetScope below.
    ODNamespace scope(pObject, 0, pOuter, nullptr);
    context.ReleaseObject(scope.m_members.Define(&context, u"own", Integer(5)));
    Held own(context, scope.GetMember(&context, u"own"));
    EXPECT_NE(own.Get(), nullptr);
    // Protected members are out of reach at level 0; the same name is found once SetScope raises
    // the level to 1.
    EXPECT_EQ(scope.GetMember(&context, u"hidden"), nullptr);
    // Neither the scope nor its object has "far", so the lookup goes on to the outer namespace.
    Held far(context, scope.GetMember(&context, u"far"));
    EXPECT_NE(far.Get(), nullptr);
    EXPECT_EQ(scope.GetMember(&context, u"missing"), nullptr);
    ODObject::AddRef(pObject);
    // Keeps pOuter alive past SetScope so that its count can be read: 1 from creation plus 1 here,
    // less the one the scope gives up, leaves 1.
    ODObject::AddRef(pOuter);
    scope.SetScope(pObject, 1, nullptr);
    EXPECT_EQ(pOuter->GetRefCount(), 1);  // the scope's reference went
    ODObject::Release(pOuter);
    Held hidden(context, scope.GetMember(&context, u"hidden"));
    EXPECT_NE(hidden.Get(), nullptr);
    ODObject::Release(pObject);
    ODObject::Release(pObject);

    ScriptTest::VectorOutput out;
    scope.Dump(&out, 0, u"");
    std::string text(out.m_bytes.begin(), out.m_bytes.end());
    // rfind with position 0 can match at the very start alone, so this tests for a prefix.
    EXPECT_EQ(text.rfind("\r\nwith", 0), 0u) << text;
    EXPECT_NE(text.find("own"), std::string::npos);

    scope.Reset(&context);
    EXPECT_EQ(scope.m_pObject, nullptr);
    EXPECT_EQ(scope.m_members.GetCount(), 0u);
}

TEST_F(ClassTest, AddMethodAndBreakReferences) {
    ODClass* pClass = NewClass(u"Worker");
    auto* pFunction = new ODFunctionObject(context.GetBuiltinClass(ODContext::classFunction));
    ODFunctionPrototype* pPrototype = Prototype(u"");
    auto* pScope = new ODNamespace(nullptr, 0, nullptr, nullptr);
    // The prototype takes over the creation's reference; the one added next belongs to the test.
    // That makes the 2 checked below.
    pPrototype->SetScope(pScope);
    ODObject::AddRef(pScope);
    pFunction->AddPrototype(pPrototype, false);
    // The name "finalize" is what makes this the class's finalizer. AddMethod also gives the
    // function its name and its owner class.
    pClass->AddMethod(&context, u"finalize", pFunction);
    EXPECT_EQ(pClass->m_pFinalizer, pFunction);
    EXPECT_EQ(Utf8(pFunction->m_strName), "finalize");
    EXPECT_EQ(pFunction->m_pOwnerClass, pClass);
    EXPECT_EQ(pScope->GetRefCount(), 2);
    // A replacing overload of "<init>" updates the constructor.
    EXPECT_EQ(pClass->AddMethodOverload(&context, u"<init>", Prototype(u"a"), true), 0);
    // "a" and "b" are both a single untyped argument, so the second replaces the first and one
    // prototype remains.
    EXPECT_EQ(pClass->AddMethodOverload(&context, u"<init>", Prototype(u"b"), true), 0);
    ASSERT_NE(pClass->m_pConstructor, nullptr);
    EXPECT_EQ(pClass->m_pConstructor->GetPrototypeCount(), 1u);
    pClass->BreakReferences();
    // Cutting the class's links drops the method, its prototype and with it the scope's reference,
    // leaving the test's own.
    EXPECT_EQ(pScope->GetRefCount(), 1);
    EXPECT_EQ(pClass->m_pFinalizer, nullptr);
    EXPECT_EQ(pClass->m_pConstructor, nullptr);
    EXPECT_EQ(pClass->m_methods.GetCount(), 0u);
    ODObject::Release(pScope);
}

// A lookup first tries where the same text's address last found a name:
// one buffer reused for other names (a prefix, a longer name, a missing
// one) and records that move when the table changes still find exactly the
// method of that name.
TEST_F(ClassTest, MethodLookupsTriedAtTheRememberedPlaceStillMatchTheName) {
    ODClass* pClass = NewClass(u"Hinted");
    // The names are prefixes of one another on purpose, so a comparison that stops too early would
    // accept the wrong record.
    for (const char16_t* pwszName : {u"go", u"goal", u"run", u"set", u"setX"}) {
        ASSERT_EQ(pClass->AddMethodOverload(&context, pwszName, Prototype(u""), false), 0);
    }
    // One buffer for all lookups keeps the text's address the same while the name in it changes.
    char16_t buffer[16] = {};
    auto lookUp = [&](const std::u16string& name, bool bPeek) -> std::string {
        std::copy(name.begin(), name.end(), buffer);
        // A shorter name leaves the old tail behind: after "goal", writing "go" still has "al" in
        // the buffer, and this terminator is what cuts it off.
        buffer[name.size()] = 0;
        ODFunctionObject* pFound = bPeek ? pClass->PeekMethod(buffer) : pClass->FindMethod(buffer);
        // The name is copied out before the release, since the reference from FindMethod is given
        // back right after.
        std::string found = pFound != nullptr ? Utf8(pFound->m_strName) : "(none)";
        if (!bPeek) {
            ODObject::Release(pFound);
        }
        return found;
    };
    // The order matters: each lookup starts from what the one before it left. "go" after "goal"
    // tries a longer name's place, "gox" follows a miss, and "setXY" extends a name that does
    // exist.
    const struct {
        const char16_t* m_pwszName;
        const char* m_pszFound;
    } cases[] = {{u"go", "go"},      {u"goal", "goal"}, {u"go", "go"},    {u"g", "(none)"},
                 {u"gox", "(none)"}, {u"setX", "setX"}, {u"set", "set"},  {u"setXY", "(none)"},
                 {u"run", "run"},    {u"", "(none)"},   {u"goal", "goal"}};
    for (bool bPeek : {false, true}) {
        for (const auto& c : cases) {
            EXPECT_EQ(lookUp(c.m_pwszName, bPeek), c.m_pszFound)
                << Utf8(SSystem::SString(c.m_pwszName));
        }
    }
    // Records inserted before the remembered ones move them.
    ASSERT_EQ(pClass->AddMethodOverload(&context, u"a", Prototype(u""), false), 0);
    ASSERT_EQ(pClass->AddMethodOverload(&context, u"b", Prototype(u""), false), 0);
    for (const auto& c : cases) {
        EXPECT_EQ(lookUp(c.m_pwszName, false), c.m_pszFound)
            << Utf8(SSystem::SString(c.m_pwszName));
    }
    // An emptied table finds nothing, whatever was remembered.
    pClass->BreakReferences();
    EXPECT_EQ(lookUp(u"goal", false), "(none)");
    EXPECT_EQ(lookUp(u"goal", true), "(none)");
}

// Every change of what a method call finds moves the method stamp, which
// lookups remembered by compiled code's calls hold: a class made, set up,
// reset or destroyed, a method table's entry added or replaced, a base class
// or interface set, a method's overloads added, replaced or deleted. Work
// that changes none of these leaves it.
TEST_F(ClassTest, EveryChangeOfWhatAMethodCallFindsMovesTheMethodStamp) {
    ODClass* pBase = NewClass(u"StampBase");
    pBase->AddMethodOverload(&context, u"run", Prototype(u"int n"), false);
    ODClass* pInterface = NewClass(u"StampInterface");
    pInterface->AddMethodOverload(&context, u"stop", Prototype(u""), false);
    // Filled in by the first step and used by the later ones. The steps capture it by reference
    // and depend on running in the order of the table.
    ODClass* pClass = nullptr;
    ODFunctionObject* pLoose = nullptr;
    struct Step {
        const char* m_pszName;
        std::function<void()> m_do;
        // Whether the step has to change the stamp; false means that it must leave the stamp
        // alone.
        bool m_bMoves;
    };
    const Step steps[] = {
        // No lookup names a new class: one gone from its address moved it.
        {"class made", [&] { pClass = NewClass(u"Stamped", false); }, false},
        {"base class set", [&] { pClass->SetBaseClass(&context, pBase); }, true},
        {"interface added", [&] { pClass->AddInterface(&context, pInterface); }, true},
        {"class set up", [&] { pClass->Initialize(&context); }, true},
        {"overload of a new method",
         [&] { pClass->AddMethodOverload(&context, u"go", Prototype(u""), false); }, true},
        {"overload added",
         [&] { pClass->AddMethodOverload(&context, u"go", Prototype(u"int a"), false); }, true},
        {"overload replaced",
         [&] { pClass->AddMethodOverload(&context, u"go", Prototype(u"int b"), true); }, true},
        {"overload added to the method itself",
         [&] {
             ODFunctionObject* pGo = pClass->FindMethod(u"go");
             // Adds the overload through the function object, bypassing the class, and the stamp
             // has to move all the same.
             pGo->AddPrototype(Prototype(u"int a, int b"), false);
             ODObject::Release(pGo);
         },
         true},
        {"method replaced",
         [&] {
             auto* pFunction =
                 new ODFunctionObject(context.GetBuiltinClass(ODContext::classFunction));
             pFunction->AddPrototype(Prototype(u""), false);
             pClass->AddMethod(&context, u"run", pFunction);
         },
         true},
        {"a method's overloads reset",
         [&] {
             ODFunctionObject* pRun = pClass->FindMethod(u"run");
             // The function stays in the class's table and loses its overloads, so a call through
             // that entry finds something else than before.
             pRun->Reset(&context);
             ODObject::Release(pRun);
         },
         true},
        {"a native method defined",
         [&] {
             EXPECT_NE(pClass->DefineNativeMethod(&context, nullptr, u"size", u"int", u"", nullptr,
                                                  &ReturnNothing, nullptr, 0),
                       nullptr);
         },
         true},
        {"lookups",
         [&] {
             ODFunctionObject* pGo = pClass->FindMethod(u"go");
             EXPECT_NE(pGo, nullptr);
             ODObject::Release(pGo);
             EXPECT_NE(pClass->PeekMethod(u"go"), nullptr);
             EXPECT_TRUE(pClass->IsDerivedFrom(pBase));
         },
         false},
        {"a function of no class made with an overload",
         [&] {
             // Not entered in any class's table, so no method call can find it. It stays in pLoose
             // for the next step to delete.
             pLoose = new ODFunctionObject(context.GetBuiltinClass(ODContext::classFunction));
             pLoose->AddPrototype(Prototype(u""), false);
         },
         false},
        {"that function deleted", [&] { ODObject::Release(pLoose); }, false},
        {"an instance made", [&] { context.ReleaseObject(pClass->NewInstance(&context, nullptr)); },
         false},
        {"class reset", [&] { pClass->Reset(&context); }, true},
        {"references cut", [&] { pBase->BreakReferences(); }, true},
        {"class destroyed",
         [&] {
             auto* pGone = new ODClass(context.GetBuiltinClass(ODContext::classClass), u"Gone");
             // Read after the class was made, so that the check below concerns its destruction
             // alone; the loop's own comparison spans both.
             const uint64_t nMade = odMethodStamp();
             ODObject::Release(pGone);
             EXPECT_NE(odMethodStamp(), nMade);
         },
         true},
    };
    for (const Step& step : steps) {
        const uint64_t nBefore = odMethodStamp();
        step.m_do();
        // Compares for change, not for a step of one, since a single action may move the stamp
        // several times.
        EXPECT_EQ(odMethodStamp() != nBefore, step.m_bMoves) << step.m_pszName;
        EXPECT_EQ(PendingMessage(context), "") << step.m_pszName;
    }
}

}  // namespace
