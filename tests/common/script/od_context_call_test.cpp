// Function invocation: methods by name, overload choice, native callbacks,
// const this-objects, token bodies with parameter binding and defaults, the
// return-class cast, the caller's control state around a call, bounded
// recursion and abort requests that survive a call.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/script/od_array.h"
#include "common/script/od_class.h"
#include "common/script/od_context.h"
#include "common/script/od_context_call_inline.h"
#include "common/script/od_function.h"
#include "common/script/od_number.h"
#include "common/script/od_reference.h"
#include "common/script/od_script.h"
#include "common/script/od_string.h"
#include "common/script/od_virtual_machine.h"
#include "script_test_support.h"

namespace {

using namespace Ondrel;
using ScriptTest::Held;
using ScriptTest::PendingMessage;
using ScriptTest::Text;

// What the recording native saw.
struct Seen {
    int nCalls = 0;
    ODObject* pThis = nullptr;
    int32_t nArgCount = -1;
    // Per argument of the last call: "0" no object, "n" an object holding
    // nothing, "v" a value.
    std::string strKinds;
};

ODObject* RecordingNative(ODContext* pContext, void* pUserData, ODObject* pThis, ODObject** ppArgs,
                          int32_t nArgCount) {
    auto* pSeen = static_cast<Seen*>(pUserData);
    ++pSeen->nCalls;
    pSeen->pThis = pThis;
    pSeen->nArgCount = nArgCount;
    pSeen->strKinds.clear();
    for (int32_t i = 0; i < nArgCount; ++i) {
        pSeen->strKinds += ppArgs[i] == nullptr                  ? "0"
                           : ppArgs[i]->Dereference() == nullptr ? "n"
                                                                 : "v";
    }
    return pContext->NewInteger(pSeen->nCalls, ODInteger::widthS64);
}

class CallTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_pVM = new ODVirtualMachine;
        m_pVM->Initialize(0);
        m_pContext = m_pVM->GetMainContext();
    }
    void TearDown() override {
        m_pContext->ClearException();
        for (ODObject* p : m_held) {
            m_pContext->ReleaseObject(p);
        }
        delete m_pVM;
    }

    ODClass* Builtin(int32_t i) { return m_pContext->GetBuiltinClass(i); }
    ODObject* Int(int64_t n) { return m_pContext->NewInteger(n, ODInteger::widthS64); }
    // Kept until the end of the test.
    template <class T>
    T* Keep(T* p) {
        m_held.push_back(p);
        return p;
    }
    // A function object with one native overload of the given arguments.
    ODFunctionObject* Native(Seen* pSeen, std::vector<ODClass*> classes, uint32_t nFlags = 0) {
        auto* pPrototype = new ODFunctionPrototype;
        for (size_t i = 0; i < classes.size(); ++i) {
            std::u16string name = u"a" + std::u16string(1, static_cast<char16_t>(u'0' + i));
            pPrototype->AddArgument(classes[i], name.c_str());
        }
        pPrototype->m_pfnNative = &RecordingNative;
        pPrototype->m_pUserData = pSeen;
        pPrototype->m_flags = nFlags;
        return Keep(new ODFunctionObject(pPrototype, Builtin(ODContext::classFunction)));
    }
    // A function object whose overload runs the tokens of a body text.
    ODFunctionObject* Body(const char16_t* pwszBody, ODFunctionPrototype** ppPrototype = nullptr) {
        auto* pScript = new ODScript;
        pScript->ParseText(m_pVM->GetParseContext(), pwszBody, nullptr);
        m_scripts.emplace_back(pScript);
        auto* pPrototype = new ODFunctionPrototype;
        ODCode* pFirst = pScript->GetCount() != 0 ? pScript->GetAt(0) : nullptr;
        pPrototype->m_pBody = pFirst != nullptr && pFirst->m_type == ODCode::codeParenthesis
                                  ? static_cast<ODParenthesis*>(pFirst)
                                  : pScript;
        if (ppPrototype != nullptr) {
            *ppPrototype = pPrototype;
        }
        return Keep(new ODFunctionObject(pPrototype, Builtin(ODContext::classFunction)));
    }

    ODVirtualMachine* m_pVM = nullptr;
    ODContext* m_pContext = nullptr;
    std::vector<ODObject*> m_held;
    std::vector<std::unique_ptr<ODScript>> m_scripts;
};

TEST_F(CallTest, NativeReceivesThisDereferenced) {
    ODContext& c = *m_pContext;
    Seen seen;
    ODFunctionObject* pFunction = Native(&seen, {});
    ODObject* pObject = Keep(Int(9));
    ODObject::AddRef(pObject);
    Held pointer(c, c.NewPointer(pObject, nullptr));
    Held result(c, c.CallFunction(pFunction, pointer.Get(), nullptr, 0, 1, nullptr));
    EXPECT_EQ(Text(result.Get()), "1");
    EXPECT_EQ(seen.pThis, pObject);
    EXPECT_EQ(seen.nArgCount, 0);
    // A native call adds no scope.
    EXPECT_EQ(c.GetScopeCount(), 0u);
}

// A native callback receives an object for every argument: one given as no
// object at all (as compiled code and a host may give null) arrives as an
// empty untyped pointer, the interpreter's null, made for the call only.
TEST_F(CallTest, NativeReceivesAnObjectForEveryArgument) {
    ODContext& c = *m_pContext;
    Seen seen;
    ODFunctionObject* pFunction = Native(&seen, {nullptr, nullptr, nullptr});
    Held value(c, Int(4));
    Held null(c, c.NewPointer(nullptr, nullptr));
    ODObject* args[] = {nullptr, value.Get(), null.Get()};
    Held result(c, c.CallFunction(pFunction, nullptr, args, 3, 1, nullptr));
    EXPECT_EQ(Text(result.Get()), "1");
    EXPECT_EQ(seen.strKinds, "nvn");
    // The caller's array is as it was.
    EXPECT_EQ(args[0], nullptr);
    Held second(c, c.CallPrototype(pFunction->GetPrototype(0), nullptr, args, 3, 0));
    EXPECT_EQ(seen.strKinds, "nvn");
    EXPECT_EQ(seen.nArgCount, 3);
}

TEST_F(CallTest, ConstThisObjects) {
    ODContext& c = *m_pContext;
    Seen plain;
    Seen constant;
    ODFunctionObject* pPlain = Native(&plain, {});
    ODFunctionObject* pConst = Native(&constant, {}, ODFunctionPrototype::flagConst);
    ODObject* pObject = Keep(Int(1));
    ODObject::AddRef(pObject);
    Held reference(c, c.NewReference(pObject));
    reference->m_attributes = ODObject::attrConst;
    EXPECT_EQ(c.CallFunction(pPlain, reference.Get(), nullptr, 0, 1, nullptr), nullptr);
    EXPECT_EQ(PendingMessage(c), "const ポインタから非 const な関数を呼び出しています");
    EXPECT_EQ(plain.nCalls, 0);
    c.ClearException();
    Held result(c, c.CallFunction(pConst, reference.Get(), nullptr, 0, 1, nullptr));
    EXPECT_EQ(constant.nCalls, 1);
    EXPECT_EQ(constant.pThis, pObject);
    EXPECT_EQ(PendingMessage(c), "");
}

TEST_F(CallTest, OverloadChoice) {
    ODContext& c = *m_pContext;
    Seen onInt;
    Seen onString;
    ODFunctionObject* pFunction = Native(&onInt, {Builtin(17)});
    auto* pSecond = new ODFunctionPrototype;
    pSecond->AddArgument(Builtin(ODContext::classString), u"s");
    pSecond->m_pfnNative = &RecordingNative;
    pSecond->m_pUserData = &onString;
    pFunction->AddPrototype(pSecond, false);
    ODObject* pInt = Keep(Int(3));
    ODObject* pText = Keep(c.NewString(SSystem::SString(u"x")));
    ODObject* pArray = Keep(c.NewArray(4, nullptr));

    struct Case {
        ODObject* pArgument;
        bool bWithFlag;
        int nInt;
        int nString;
        bool bMatched;
        const char* pszError;
    };
    const Case kCases[] = {
        {pInt, true, 1, 0, true, ""},
        {pText, true, 1, 1, true, ""},
        {pArray, true, 1, 1, false, ""},
        {pArray, false, 1, 1, false, "関数の呼び出しで引数がプロトタイプに一致しません"},
    };
    for (const Case& k : kCases) {
        bool bMatched = !k.bMatched;
        ODObject* args[] = {k.pArgument};
        c.ReleaseObject(
            c.CallFunction(pFunction, nullptr, args, 1, 1, k.bWithFlag ? &bMatched : nullptr));
        EXPECT_EQ(onInt.nCalls, k.nInt);
        EXPECT_EQ(onString.nCalls, k.nString);
        if (k.bWithFlag) {
            EXPECT_EQ(bMatched, k.bMatched);
        }
        EXPECT_EQ(PendingMessage(c), k.pszError);
        c.ClearException();
    }
}

TEST_F(CallTest, MethodsByName) {
    ODContext& c = *m_pContext;
    auto* pClass = new ODClass(Builtin(ODContext::classClass), u"K");
    pClass->Initialize(&c);
    Seen seen;
    ODFunctionObject* pMethod = Native(&seen, {});
    ODObject::AddRef(pMethod);
    pClass->AddMethod(&c, u"m", pMethod);
    auto* pObject = new ODGenericObject(pClass);
    ODObject::AddRef(pObject);
    auto* pPointer = c.NewPointer(pObject, nullptr);
    {
        Held pointer(c, pPointer);

        Held result(c, c.CallMethod(pointer.Get(), u"m", nullptr, 0, 1, nullptr));
        EXPECT_EQ(seen.pThis, pObject);
        bool bFound = false;
        c.ReleaseObject(c.CallMethod(pObject, u"m", nullptr, 0, 1, &bFound));
        EXPECT_TRUE(bFound);
        EXPECT_EQ(seen.nCalls, 2);

        EXPECT_EQ(c.CallMethod(pObject, u"nope", nullptr, 0, 1, &bFound), nullptr);
        EXPECT_FALSE(bFound);
        EXPECT_EQ(PendingMessage(c), "");
        EXPECT_EQ(c.CallMethod(pObject, u"nope", nullptr, 0, 1, nullptr), nullptr);
        EXPECT_EQ(PendingMessage(c), "nope メソッドが見つかりません");
        c.ClearException();
        Held null(c, c.NewPointer(nullptr, nullptr));
        EXPECT_EQ(c.CallMethod(null.Get(), u"m", nullptr, 0, 1, nullptr), nullptr);
        EXPECT_EQ(PendingMessage(c), "null への不正なメソッド呼び出しです");
        c.ClearException();
        Held direct(c, c.CallClassMethod(pObject, pClass, u"m", nullptr, 0, 1, nullptr));
        EXPECT_EQ(seen.nCalls, 3);
    }
    c.ReleaseObject(pObject);
    pClass->BreakReferences();
    ODObject::Release(pClass);
}

// A native method that replaces the method of its own name while it runs:
// the class then drops the function object being called.
struct SelfReplacing {
    ODClass* pClass = nullptr;
    int nCalls = 0;
};

ODObject* ReplacingNative(ODContext* pContext, void* pUserData, ODObject*, ODObject**, int32_t) {
    auto* pState = static_cast<SelfReplacing*>(pUserData);
    ++pState->nCalls;
    auto* pReplacement = new ODFunctionPrototype;
    pReplacement->m_pfnNative = &odEmptyNative;
    pState->pClass->AddMethod(
        pContext, u"m",
        new ODFunctionObject(pReplacement, pContext->GetBuiltinClass(ODContext::classFunction)));
    return pContext->NewInteger(pState->nCalls, ODInteger::widthS64);
}

TEST_F(CallTest, AMethodCalledByNameMayReplaceItself) {
    ODContext& c = *m_pContext;
    // Plain and synchronized overloads, with and without the structure cast
    // flag: the call survives its own method's release and gives its value.
    const struct {
        uint32_t nFlags;
        int32_t nCastFlag;
    } kCases[] = {{0, 0},
                  {0, 1},
                  {ODFunctionPrototype::flagSynchronized, 0},
                  {ODFunctionPrototype::flagSynchronized, 1}};
    for (const auto& k : kCases) {
        auto* pClass = new ODClass(Builtin(ODContext::classClass), u"R");
        pClass->Initialize(&c);
        SelfReplacing state{pClass, 0};
        auto* pPrototype = new ODFunctionPrototype;
        pPrototype->m_pfnNative = &ReplacingNative;
        pPrototype->m_pUserData = &state;
        pPrototype->m_flags = k.nFlags;
        // The class holds the only reference.
        pClass->AddMethod(&c, u"m",
                          new ODFunctionObject(pPrototype, Builtin(ODContext::classFunction)));
        auto* pObject = new ODGenericObject(pClass);
        {
            Held result(c, c.CallMethod(pObject, u"m", nullptr, 0, k.nCastFlag, nullptr));
            int64_t nValue = 0;
            ASSERT_NE(result.Get(), nullptr);
            EXPECT_TRUE(result.Get()->GetInteger(nValue));
            EXPECT_EQ(nValue, 1);
            EXPECT_EQ(PendingMessage(c), "");
            // The replacement answers the next call.
            bool bFound = false;
            c.ReleaseObject(c.CallMethod(pObject, u"m", nullptr, 0, k.nCastFlag, &bFound));
            EXPECT_TRUE(bFound);
            EXPECT_EQ(state.nCalls, 1);
        }
        c.ReleaseObject(pObject);
        pClass->BreakReferences();
        ODObject::Release(pClass);
    }
}

TEST_F(CallTest, AMethodByNameWithoutAFittingOverload) {
    ODContext& c = *m_pContext;
    auto* pClass = new ODClass(Builtin(ODContext::classClass), u"K");
    pClass->Initialize(&c);
    Seen seen;
    ODFunctionObject* pMethod = Native(&seen, {Builtin(ODContext::classString)});
    ODObject::AddRef(pMethod);
    pClass->AddMethod(&c, u"m", pMethod);
    auto* pObject = new ODGenericObject(pClass);
    ODObject* pArray = Keep(c.NewArray(4, nullptr));
    ODObject* args[] = {pArray};
    for (int32_t nCastFlag : {0, 1}) {
        bool bFound = false;
        EXPECT_EQ(c.CallMethod(pObject, u"m", args, 1, nCastFlag, &bFound), nullptr);
        EXPECT_TRUE(bFound);
        EXPECT_EQ(seen.nCalls, 0);
        EXPECT_EQ(PendingMessage(c), "関数の呼び出しで引数がプロトタイプに一致しません");
        c.ClearException();
    }
    c.ReleaseObject(pObject);
    pClass->BreakReferences();
    ODObject::Release(pClass);
}

// Looks at the bound parameters when a body is entered, and can leave a
// control state or a return value behind as a statement would.
class Listener : public ODContext::DebugListener {
public:
    void OnStatement(ODContext*, ODScript*, int32_t) override {}
    void OnFunctionEnter(ODContext* pContext, ODFunctionPrototype*) override {
        ++m_nEntered;
        m_scopeCount = pContext->GetScopeCount();
        m_pThis = pContext->m_this;
        m_nThisAttributes = m_pThis != nullptr ? m_pThis->m_attributes : 0;
        for (const char16_t* pwszName : m_names) {
            ODObject* pValue = pContext->LookupName(pwszName);
            m_values.push_back(pValue != nullptr ? pValue->Dereference() : nullptr);
            m_texts.push_back(Text(pValue));
            pContext->ReleaseObject(pValue);
        }
        if (m_pReturn != nullptr) {
            ODObject::AddRef(m_pReturn);
            pContext->m_returnValue = m_pReturn;
        }
        if (m_nControl != 0) {
            pContext->m_control = m_nControl;
        }
    }
    void OnFunctionLeave(ODContext*, ODScript*, int32_t) override { ++m_nLeft; }

    std::vector<const char16_t*> m_names;
    std::vector<ODObject*> m_values;
    std::vector<std::string> m_texts;
    ODObject* m_pReturn = nullptr;
    int32_t m_nControl = 0;
    int m_nEntered = 0;
    int m_nLeft = 0;
    uint32_t m_scopeCount = 0;
    ODObject* m_pThis = nullptr;
    uint32_t m_nThisAttributes = 0;
};

class ListenedCall : public CallTest {
protected:
    void SetUp() override {
        CallTest::SetUp();
        m_pContext->SetDebugListener(&m_listener);
    }
    void TearDown() override {
        m_pContext->SetDebugListener(nullptr);
        CallTest::TearDown();
    }
    Listener m_listener;
};

TEST_F(ListenedCall, MissingArgumentsTakeTheirDefaults) {
    ODContext& c = *m_pContext;
    ODFunctionPrototype* pPrototype = nullptr;
    ODFunctionObject* pFunction = Body(u"{ }", &pPrototype);
    ODClass* pObjectClass = Builtin(ODContext::classObject);
    auto* pUntypedDefault = new ODGenericObject(pObjectClass);
    auto* pTypedDefault = new ODGenericObject(pObjectClass);
    pPrototype->AddArgument(Builtin(17), u"n");
    pPrototype->AddArgument(nullptr, u"shared");
    pPrototype->SetDefault(1, pUntypedDefault);
    pPrototype->AddArgument(pObjectClass, u"copied");
    pPrototype->SetDefault(2, pTypedDefault);
    pPrototype->AddArgument(nullptr, u"none");
    pPrototype->SetDefault(3, c.NewPointer(nullptr, nullptr));
    m_listener.m_names = {u"n", u"shared", u"copied", u"none"};

    ODObject* args[] = {Keep(Int(41))};
    Held result(c, c.CallFunction(pFunction, nullptr, args, 1, 1, nullptr));
    EXPECT_EQ(PendingMessage(c), "");
    ASSERT_EQ(m_listener.m_values.size(), 4u);
    EXPECT_EQ(m_listener.m_texts[0], "41");
    // A typed parameter is a variable of its own class, not the argument.
    EXPECT_NE(m_listener.m_values[0], args[0]);
    EXPECT_EQ(m_listener.m_values[1], pUntypedDefault);
    EXPECT_NE(m_listener.m_values[2], nullptr);
    EXPECT_NE(m_listener.m_values[2], pTypedDefault);
    EXPECT_EQ(m_listener.m_values[3], nullptr);
    // Two scopes were pushed for the body and both are gone.
    EXPECT_EQ(m_listener.m_scopeCount, 2u);
    EXPECT_EQ(c.GetScopeCount(), 0u);
    EXPECT_EQ(m_listener.m_nLeft, 1);
    EXPECT_EQ(result.Get(), nullptr);
}

TEST_F(ListenedCall, BindingErrors) {
    ODContext& c = *m_pContext;
    struct Case {
        bool bTyped;
        bool bNullArgument;
        int32_t nGiven;
        const char* pszError;
    };
    static const Case kCases[] = {
        {true, false, 0, "関数の引数が不足しています"},
        {true, true, 1, "関数呼び出しで引数がありません"},
        {false, true, 1, ""},
    };
    for (const Case& k : kCases) {
        ODFunctionPrototype* pPrototype = nullptr;
        Body(u"{ }", &pPrototype);
        pPrototype->AddArgument(k.bTyped ? Builtin(17) : nullptr, u"a");
        ODObject* args[] = {nullptr};
        c.ReleaseObject(c.CallPrototype(pPrototype, nullptr, args, k.nGiven, 1));
        EXPECT_EQ(PendingMessage(c), k.pszError);
        EXPECT_EQ(c.GetScopeCount(), 0u);
        c.ClearException();
    }
}

TEST_F(ListenedCall, ThisOfATokenBody) {
    ODContext& c = *m_pContext;
    ODFunctionPrototype* pPrototype = nullptr;
    Body(u"{ }", &pPrototype);
    ODObject* pObject = Keep(Int(3));
    c.ReleaseObject(c.CallPrototype(pPrototype, pObject, nullptr, 0, 1));
    EXPECT_EQ(m_listener.m_pThis, pObject);
    // A const method sees it through a const reference.
    pPrototype->m_flags |= ODFunctionPrototype::flagConst;
    c.ReleaseObject(c.CallPrototype(pPrototype, pObject, nullptr, 0, 1));
    ASSERT_NE(m_listener.m_pThis, nullptr);
    EXPECT_NE(m_listener.m_pThis, pObject);
    EXPECT_EQ(m_listener.m_nThisAttributes & ODObject::attrConst, ODObject::attrConst);
    EXPECT_EQ(c.m_this, nullptr);
}

TEST_F(ListenedCall, ReturnClassCast) {
    ODContext& c = *m_pContext;
    ODFunctionPrototype* pPrototype = nullptr;
    Body(u"{ }", &pPrototype);
    pPrototype->m_pReturnClass = Builtin(17);
    // A value the class takes is converted.
    m_listener.m_pReturn = Keep(Int(5));
    m_listener.m_nControl = ODContext::controlReturn;
    Held converted(c, c.CallPrototype(pPrototype, nullptr, nullptr, 0, 1));
    EXPECT_EQ(PendingMessage(c), "");
    ASSERT_NE(converted.Get(), nullptr);
    EXPECT_NE(converted.Get(), m_listener.m_pReturn);
    EXPECT_EQ(converted->GetClass(), Builtin(17));
    EXPECT_EQ(Text(converted.Get()), "5");
    // One it does not take is reported and still returned.
    m_listener.m_pReturn = Keep(c.NewString(SSystem::SString(u"abc")));
    Held kept(c, c.CallPrototype(pPrototype, nullptr, nullptr, 0, 1));
    EXPECT_EQ(PendingMessage(c), "String から int へキャストできません");
    EXPECT_EQ(kept.Get(), m_listener.m_pReturn);
    EXPECT_EQ(c.m_control, ODContext::controlNone);
}

TEST_F(ListenedCall, BreakOrContinueLeftInABody) {
    ODContext& c = *m_pContext;
    ODFunctionPrototype* pPrototype = nullptr;
    Body(u"{ }", &pPrototype);
    struct Case {
        int32_t nControl;
        const char* pszError;
    };
    static const Case kCases[] = {
        {ODContext::controlBreak, "break 文が反復文の内側にありません"},
        {ODContext::controlContinue, "continue 文が反復文の内側にありません"},
    };
    for (const Case& k : kCases) {
        m_listener.m_nControl = k.nControl;
        EXPECT_EQ(c.CallPrototype(pPrototype, nullptr, nullptr, 0, 1), nullptr);
        EXPECT_EQ(PendingMessage(c), k.pszError);
        EXPECT_EQ(c.m_control, ODContext::controlNone);
        c.ClearException();
    }
}

TEST_F(CallTest, AFunctionWithoutBodyIsPureVirtual) {
    ODContext& c = *m_pContext;
    ODFunctionPrototype prototype;
    EXPECT_EQ(c.CallPrototype(&prototype, nullptr, nullptr, 0, 1), nullptr);
    EXPECT_EQ(PendingMessage(c), "純粋仮想関数を呼び出しています");
    EXPECT_EQ(c.GetScopeCount(), 0u);
}

TEST_F(CallTest, ACallKeepsTheCallersPendingReturn) {
    ODContext& c = *m_pContext;
    Seen seen;
    ODFunctionObject* pNative = Native(&seen, {});
    ODFunctionObject* pReturning = Body(u"{ return; }");
    for (ODFunctionObject* pFunction : {pNative, pReturning}) {
        ODObject* pPending = Int(77);
        c.m_returnValue = pPending;
        c.m_control = ODContext::controlReturn;
        c.ReleaseObject(c.CallFunction(pFunction, nullptr, nullptr, 0, 1, nullptr));
        EXPECT_EQ(c.m_control, ODContext::controlReturn);
        EXPECT_EQ(c.m_returnValue, pPending);
        ODObject* pValue = c.m_returnValue;
        c.m_returnValue = nullptr;
        c.m_control = ODContext::controlNone;
        c.ReleaseObject(pValue);
    }
    EXPECT_EQ(PendingMessage(c), "");
}

// A native that asks for the abort of its own context, as another thread
// stopping the script would.
ODObject* AbortingNative(ODContext* pContext, void*, ODObject*, ODObject**, int32_t) {
    pContext->RequestAbort();
    return nullptr;
}

TEST_F(CallTest, AnAbortRequestSurvivesTheReturnOfACall) {
    ODContext& c = *m_pContext;
    auto* pPrototype = new ODFunctionPrototype;
    pPrototype->m_pfnNative = &AbortingNative;
    ODFunctionObject* pFunction =
        Keep(new ODFunctionObject(pPrototype, Builtin(ODContext::classFunction)));
    for (int32_t nCaller : {ODContext::controlNone, ODContext::controlReturn}) {
        c.m_control = nCaller;
        c.ReleaseObject(c.CallFunction(pFunction, nullptr, nullptr, 0, 1, nullptr));
        EXPECT_EQ(c.GetControl(), ODContext::controlAbort) << nCaller;
        EXPECT_EQ(c.Sleep(1000), ODContext::waitAborted);
    }
    c.m_control = ODContext::controlNone;
}

// A native that leaves its context in a pending return, as a body's
// return statement would.
ODObject* ReturnLeavingNative(ODContext* pContext, void*, ODObject*, ODObject**, int32_t) {
    pContext->m_control = ODContext::controlReturn;
    return pContext->NewInteger(5, ODInteger::widthS64);
}

// A native overload called with cast flag 0 (as compiled code calls one)
// does what one called with cast flag 1 does: the this-object dereferenced,
// every argument an object, the const check, an abort request that
// survives the call, any other state the native leaves taken back, and the
// caller's pending return kept.
TEST_F(CallTest, ANativeCalledWithEitherCastFlagIsCalledAlike) {
    ODContext& c = *m_pContext;
    Seen plainSeen;
    Seen constSeen;
    ODFunctionObject* pPlain = Native(&plainSeen, {nullptr, nullptr});
    ODFunctionObject* pConst = Native(&constSeen, {}, ODFunctionPrototype::flagConst);
    auto* pAborting = new ODFunctionPrototype;
    pAborting->m_pfnNative = &AbortingNative;
    Keep(new ODFunctionObject(pAborting, Builtin(ODContext::classFunction)));
    auto* pReturning = new ODFunctionPrototype;
    pReturning->m_pfnNative = &ReturnLeavingNative;
    Keep(new ODFunctionObject(pReturning, Builtin(ODContext::classFunction)));
    ODObject* pObject = Keep(Int(3));
    ODObject::AddRef(pObject);
    Held constReference(c, c.NewReference(pObject));
    constReference->m_attributes = ODObject::attrConst;
    ODObject::AddRef(pObject);
    Held pointer(c, c.NewPointer(pObject, nullptr));
    Held value(c, Int(4));
    ODObject* args[] = {nullptr, value.Get()};
    struct Row {
        const char* pszName;
        ODFunctionPrototype* pPrototype;
        ODObject* pThis;
        int32_t nCallerControl;
        std::string strResult;   // the result's text; empty: null
        std::string strMessage;  // the pending message
        int32_t nControlAfter;
    };
    const Row rows[] = {
        {"through a pointer, a null argument", pPlain->GetPrototype(0), pointer.Get(),
         ODContext::controlNone, "", "", ODContext::controlNone},
        {"a non-const overload through a const this", pPlain->GetPrototype(0), constReference.Get(),
         ODContext::controlNone, "", "const ポインタから非 const な関数を呼び出しています",
         ODContext::controlNone},
        {"a const overload through a const this", pConst->GetPrototype(0), constReference.Get(),
         ODContext::controlNone, "", "", ODContext::controlNone},
        {"an abort requested by the native", pAborting, nullptr, ODContext::controlNone, "", "",
         ODContext::controlAbort},
        {"a return state left by the native", pReturning, nullptr, ODContext::controlNone, "5", "",
         ODContext::controlNone},
        {"the caller's pending return", pReturning, nullptr, ODContext::controlReturn, "5", "",
         ODContext::controlReturn},
    };
    for (const Row& row : rows) {
        for (int32_t nCastFlag : {1, 0}) {
            SCOPED_TRACE(std::string(row.pszName) + " / cast flag " + std::to_string(nCastFlag));
            plainSeen = Seen{};
            constSeen = Seen{};
            c.m_control = row.nCallerControl;
            Held result(c, c.CallPrototype(row.pPrototype, row.pThis, args, 2, nCastFlag));
            const bool bPlain = row.pPrototype == pPlain->GetPrototype(0);
            if (bPlain && row.strMessage.empty()) {
                EXPECT_EQ(Text(result.Get()), "1");
                EXPECT_EQ(plainSeen.pThis, pObject);
                EXPECT_EQ(plainSeen.strKinds, "nv");
            } else if (bPlain) {
                EXPECT_EQ(plainSeen.nCalls, 0);
            } else if (row.pPrototype == pConst->GetPrototype(0)) {
                EXPECT_EQ(constSeen.pThis, pObject);
            } else {
                EXPECT_EQ(result.Get() != nullptr ? Text(result.Get()) : "", row.strResult);
            }
            EXPECT_EQ(PendingMessage(c), row.strMessage);
            EXPECT_EQ(c.GetControl(), row.nControlAfter);
            c.ClearException();
            c.m_control = ODContext::controlNone;
        }
    }
    EXPECT_EQ(args[0], nullptr);
}

TEST_F(CallTest, ANativeOfAStructureClassSeesThisAsThatStructureWithTheCastFlag) {
    ODContext& c = *m_pContext;
    m_pVM->RunScript(&c, u"struct S { int x; } class K { }", u"classes.od");
    ASSERT_EQ(PendingMessage(c), "");
    ODClass* pS = c.FindClass(u"S");
    ODClass* pK = c.FindClass(u"K");
    ASSERT_NE(pS, nullptr);
    ASSERT_NE(pK, nullptr);
    Seen seen;
    ODFunctionPrototype* pPrototype = Native(&seen, {})->GetPrototype(0);
    ODObject* pNumber = Keep(Int(3));
    struct Row {
        ODClass* pDeclaring;
        int32_t nCastFlag;
        int nCalls;              // calls the native saw
        std::string strMessage;  // the pending message
    };
    const Row rows[] = {
        // Declared in a structure class: with the flag, this becomes that
        // structure first (a number cannot); without it, as it is.
        {pS, 1, 0, "S へ変換できません"},
        {pS, 0, 1, ""},
        // Declared in another class, or in "Structure" itself: as it is.
        {pK, 1, 1, ""},
        {Builtin(ODContext::classStructure), 1, 1, ""},
        {nullptr, 1, 1, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(&row - rows));
        seen = Seen{};
        pPrototype->m_pClass = row.pDeclaring;
        Held result(c, c.CallPrototype(pPrototype, pNumber, nullptr, 0, row.nCastFlag));
        EXPECT_EQ(seen.nCalls, row.nCalls);
        if (row.nCalls != 0) {
            EXPECT_EQ(seen.pThis, pNumber);
        }
        EXPECT_EQ(PendingMessage(c), row.strMessage);
        c.ClearException();
    }
    pPrototype->m_pClass = nullptr;
}

// Calls its own function object again, without end.
ODObject* RecursingNative(ODContext* pContext, void* pUserData, ODObject*, ODObject**, int32_t) {
    auto* pDepth = static_cast<int*>(pUserData);
    ++*pDepth;
    ODObject* pSelf = pContext->LookupName(u"self");
    ODObject* pResult = pContext->CallFunction(pSelf, nullptr, nullptr, 0, 1, nullptr);
    pContext->ReleaseObject(pSelf);
    return pResult;
}

// What the numbers entry saw.
struct SeenNumbers {
    int nCalls = 0;
    ODObject* pThis = nullptr;
    std::vector<double> values;
};

ODObject* RecordingNumbers(ODContext* pContext, void* pUserData, ODObject* pThis,
                           const double* pValues, int32_t nCount) {
    auto* pSeen = static_cast<SeenNumbers*>(pUserData);
    ++pSeen->nCalls;
    pSeen->pThis = pThis;
    pSeen->values.assign(pValues, pValues + nCount);
    return pContext->NewInteger(100 + pSeen->nCalls, ODInteger::widthS64);
}

ODObject* OtherNative(ODContext* pContext, void*, ODObject*, ODObject**, int32_t) {
    return pContext->NewInteger(-1, ODInteger::widthS64);
}

// A numbers entry belongs to the callback it was given with, and
// CallNumbersEntry runs it as CallPrototype runs the callback: this
// dereferenced, the const check, the caller's state; a call it cannot make
// as CallPrototype would (no entry, a synchronized overload, a state to put
// aside) is left to the caller untouched.
TEST_F(CallTest, NumbersEntries) {
    ODContext& c = *m_pContext;
    SeenNumbers seen;
    auto* pPrototype = new ODFunctionPrototype;
    Keep(new ODFunctionObject(pPrototype, Builtin(ODContext::classFunction)));
    pPrototype->m_pUserData = &seen;
    const double values[] = {1.5, -3.0};
    ODObject* pResult = nullptr;

    // None without a callback, and none given.
    pPrototype->SetNumbersEntry(&RecordingNumbers);
    EXPECT_EQ(pPrototype->GetNumbersEntry(), nullptr);
    pPrototype->m_pfnNative = &RecordingNative;
    EXPECT_EQ(pPrototype->GetNumbersEntry(), nullptr);
    EXPECT_FALSE(c.CallNumbersEntry(pPrototype, nullptr, values, 2, pResult));
    pPrototype->SetNumbersEntry(&RecordingNumbers);
    EXPECT_EQ(pPrototype->GetNumbersEntry(), &RecordingNumbers);
    // A copy keeps it.
    {
        const ODFunctionPrototype copy(*pPrototype);
        EXPECT_EQ(copy.GetNumbersEntry(), &RecordingNumbers);
    }

    // This dereferenced, the values as given.
    ODObject* pObject = Keep(Int(9));
    ODObject::AddRef(pObject);
    Held pointer(c, c.NewPointer(pObject, nullptr));
    ASSERT_TRUE(c.CallNumbersEntry(pPrototype, pointer.Get(), values, 2, pResult));
    Held result(c, pResult);
    EXPECT_EQ(Text(result.Get()), "101");
    EXPECT_EQ(seen.pThis, pObject);
    EXPECT_EQ(seen.values, std::vector<double>({1.5, -3.0}));
    EXPECT_EQ(c.GetScopeCount(), 0u);

    // A non-const overload through a const reference: the error, no call.
    Held reference(c, c.NewReference(pObject));
    ODObject::AddRef(pObject);
    reference->m_attributes = ODObject::attrConst;
    ASSERT_TRUE(c.CallNumbersEntry(pPrototype, reference.Get(), values, 1, pResult));
    EXPECT_EQ(pResult, nullptr);
    EXPECT_EQ(PendingMessage(c), "const ポインタから非 const な関数を呼び出しています");
    EXPECT_EQ(seen.nCalls, 1);
    c.ClearException();
    pPrototype->m_flags = ODFunctionPrototype::flagConst;
    ASSERT_TRUE(c.CallNumbersEntry(pPrototype, reference.Get(), values, 1, pResult));
    c.ReleaseObject(pResult);
    EXPECT_EQ(seen.nCalls, 2);
    EXPECT_EQ(seen.values, std::vector<double>({1.5}));

    // Left to CallPrototype: a synchronized overload, a pending return.
    pPrototype->m_flags = ODFunctionPrototype::flagSynchronized;
    EXPECT_FALSE(c.CallNumbersEntry(pPrototype, pointer.Get(), values, 2, pResult));
    pPrototype->m_flags = 0;
    c.m_control = ODContext::controlReturn;
    EXPECT_FALSE(c.CallNumbersEntry(pPrototype, pointer.Get(), values, 2, pResult));
    EXPECT_EQ(c.m_control, ODContext::controlReturn);
    c.m_control = ODContext::controlNone;
    EXPECT_EQ(seen.nCalls, 2);

    // A callback replaced in place takes its entry out; a new entry given
    // with it belongs to it.
    pPrototype->m_pfnNative = &OtherNative;
    EXPECT_EQ(pPrototype->GetNumbersEntry(), nullptr);
    EXPECT_FALSE(c.CallNumbersEntry(pPrototype, pointer.Get(), values, 2, pResult));
    pPrototype->SetNumbersEntry(&RecordingNumbers);
    EXPECT_EQ(pPrototype->GetNumbersEntry(), &RecordingNumbers);
    pPrototype->SetNumbersEntry(nullptr);
    EXPECT_EQ(pPrototype->GetNumbersEntry(), nullptr);
    EXPECT_EQ(PendingMessage(c), "");
}

// An abort request made inside a numbers entry survives the call; any other
// state the entry leaves is taken back.
ODObject* AbortingNumbers(ODContext* pContext, void*, ODObject*, const double*, int32_t) {
    pContext->RequestAbort();
    return nullptr;
}

ODObject* ReturnLeavingNumbers(ODContext* pContext, void*, ODObject*, const double*, int32_t) {
    pContext->m_control = ODContext::controlReturn;
    return nullptr;
}

// A caller that knows this's dereferenced object passes it on: the entry
// receives it as given, the const test still reads this itself, and a call
// without this ignores it.
TEST_F(CallTest, NumbersEntryWithAKnownTarget) {
    ODContext& c = *m_pContext;
    SeenNumbers seen;
    auto* pPrototype = new ODFunctionPrototype;
    Keep(new ODFunctionObject(pPrototype, Builtin(ODContext::classFunction)));
    pPrototype->m_pUserData = &seen;
    pPrototype->m_pfnNative = &RecordingNative;
    pPrototype->SetNumbersEntry(&RecordingNumbers);
    const double values[] = {4.0};
    ODObject* pResult = nullptr;
    ODObject* pObject = Keep(Int(5));
    ODObject::AddRef(pObject);
    Held pointer(c, c.NewPointer(pObject, nullptr));

    struct Row {
        ODObject* pThis;
        ODObject* pTarget;
        uint32_t nFlags;
        ODObject* pSeen;     // the this the entry receives
        const char* pError;  // the pending error ("": none, no call then)
    };
    ODObject::AddRef(pObject);
    Held constant(c, c.NewReference(pObject));
    constant->m_attributes = ODObject::attrConst;
    const Row rows[] = {
        {pointer.Get(), pObject, 0, pObject, ""},
        {pointer.Get(), nullptr, 0, pObject, ""},
        {pObject, pObject, 0, pObject, ""},
        {nullptr, pObject, 0, nullptr, ""},
        {constant.Get(), pObject, 0, nullptr,
         "const ポインタから非 const な関数を呼び出しています"},
        {constant.Get(), pObject, ODFunctionPrototype::flagConst, pObject, ""},
    };
    for (const Row& row : rows) {
        pPrototype->m_flags = row.nFlags;
        const int nBefore = seen.nCalls;
        seen.pThis = reinterpret_cast<ODObject*>(uintptr_t(1));
        ASSERT_TRUE(c.CallNumbersEntry(pPrototype, row.pThis, values, 1, pResult, row.pTarget));
        c.ReleaseObject(pResult);
        EXPECT_EQ(PendingMessage(c), row.pError);
        if (std::string(row.pError).empty()) {
            EXPECT_EQ(seen.nCalls, nBefore + 1);
            EXPECT_EQ(seen.pThis, row.pSeen);
        } else {
            EXPECT_EQ(seen.nCalls, nBefore);
        }
        c.ClearException();
    }
    EXPECT_EQ(c.GetControl(), ODContext::controlNone);
}

// A native overload called in line (CallNativeHere) runs its callback as
// CallPrototype does: this dereferenced (or the target the caller knows),
// the arguments as given, the const check; a call CallPrototype would make
// otherwise (no callback, a synchronized overload, a state to put aside, an
// argument that is no object) is left to the caller untouched.
TEST_F(CallTest, NativeCallsInLine) {
    ODContext& c = *m_pContext;
    Seen seen;
    auto* pPrototype = new ODFunctionPrototype;
    Keep(new ODFunctionObject(pPrototype, Builtin(ODContext::classFunction)));
    pPrototype->m_pUserData = &seen;
    ODObject* pObject = Keep(Int(5));
    ODObject::AddRef(pObject);
    Held pointer(c, c.NewPointer(pObject, nullptr));
    ODObject::AddRef(pObject);
    Held constant(c, c.NewReference(pObject));
    constant->m_attributes = ODObject::attrConst;
    Held first(c, Int(1));
    Held empty(c, c.NewPointer(nullptr, nullptr));
    ODObject* args[] = {first.Get(), empty.Get()};
    ODObject* withNull[] = {first.Get(), nullptr};
    ODObject* pResult = nullptr;

    // No callback: CallPrototype's.
    EXPECT_FALSE(c.CallNativeHere(pPrototype, pointer.Get(), args, 2, pResult, nullptr));
    pPrototype->m_pfnNative = &RecordingNative;

    struct Row {
        ODObject* pThis;
        ODObject* pTarget;
        uint32_t nFlags;
        ODObject** ppArgs;
        int32_t nCount;
        bool bTaken;         // made here
        ODObject* pSeen;     // the this the callback receives
        const char* pKinds;  // the arguments it receives
        const char* pError;  // the pending error ("": none; no call with one)
    };
    const Row rows[] = {
        {pointer.Get(), nullptr, 0, args, 2, true, pObject, "vn", ""},
        {pointer.Get(), pObject, 0, args, 2, true, pObject, "vn", ""},
        {pObject, pObject, 0, args, 1, true, pObject, "v", ""},
        {nullptr, nullptr, 0, args, 0, true, nullptr, "", ""},
        {nullptr, nullptr, 0, nullptr, 0, true, nullptr, "", ""},
        {constant.Get(), pObject, 0, args, 2, true, nullptr, "",
         "const ポインタから非 const な関数を呼び出しています"},
        {constant.Get(), nullptr, ODFunctionPrototype::flagConst, args, 2, true, pObject, "vn", ""},
        {pointer.Get(), pObject, ODFunctionPrototype::flagSynchronized, args, 2, false, nullptr, "",
         ""},
        {pointer.Get(), pObject, 0, withNull, 2, false, nullptr, "", ""},
        {pointer.Get(), pObject, 0, nullptr, 1, false, nullptr, "", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(&row - rows);
        pPrototype->m_flags = row.nFlags;
        const int nBefore = seen.nCalls;
        seen.pThis = reinterpret_cast<ODObject*>(uintptr_t(1));
        pResult = reinterpret_cast<ODObject*>(uintptr_t(2));
        ASSERT_EQ(
            c.CallNativeHere(pPrototype, row.pThis, row.ppArgs, row.nCount, pResult, row.pTarget),
            row.bTaken);
        if (!row.bTaken) {
            EXPECT_EQ(pResult, reinterpret_cast<ODObject*>(uintptr_t(2)));
            EXPECT_EQ(seen.nCalls, nBefore);
            continue;
        }
        EXPECT_EQ(PendingMessage(c), row.pError);
        if (std::string(row.pError).empty()) {
            EXPECT_EQ(Text(pResult), std::to_string(nBefore + 1));
            EXPECT_EQ(seen.nCalls, nBefore + 1);
            EXPECT_EQ(seen.pThis, row.pSeen);
            EXPECT_EQ(seen.strKinds, row.pKinds);
            c.ReleaseObject(pResult);
        } else {
            EXPECT_EQ(pResult, nullptr);
            EXPECT_EQ(seen.nCalls, nBefore);
        }
        c.ClearException();
        EXPECT_EQ(c.GetScopeCount(), 0u);
    }
    pPrototype->m_flags = 0;

    // A state to put aside: left to CallPrototype, the state as it was.
    c.m_control = ODContext::controlReturn;
    EXPECT_FALSE(c.CallNativeHere(pPrototype, pointer.Get(), args, 2, pResult, pObject));
    EXPECT_EQ(c.m_control, ODContext::controlReturn);
    c.m_control = ODContext::controlNone;

    // A state the callback leaves is taken back, as after CallPrototype.
    pPrototype->m_pfnNative = &ReturnLeavingNative;
    ASSERT_TRUE(c.CallNativeHere(pPrototype, pointer.Get(), args, 2, pResult, pObject));
    EXPECT_EQ(Text(pResult), "5");
    c.ReleaseObject(pResult);
    EXPECT_EQ(c.GetControl(), ODContext::controlNone);
}

// What a numbers entry meets on a thread whose stack leaves less than the
// call margin: the error at the first call on the thread and at every later
// one, no call; on a thread with room, a recursion through entries ends with
// the same error before the stack does, and the thread is sound afterwards.
struct StackRun {
    ODVirtualMachine* pVM = nullptr;
    ODFunctionPrototype* pPrototype = nullptr;
    std::vector<std::string> messages;
    int nCalls = 0;
};

ODObject* RecursingNumbers(ODContext* pContext, void* pUserData, ODObject*, const double*,
                           int32_t) {
    auto* pRun = static_cast<StackRun*>(pUserData);
    ++pRun->nCalls;
    const double value = 1.0;
    ODObject* pResult = nullptr;
    if (pRun->nCalls < 1000000) {
        pContext->CallNumbersEntry(pRun->pPrototype, nullptr, &value, 1, pResult);
    }
    return pResult;
}

void* RunStackCalls(void* pArgument) {
    auto* pRun = static_cast<StackRun*>(pArgument);
    ODContext context(pRun->pVM, nullptr);
    ODObject::AddRef(pRun->pVM);
    const double value = 1.0;
    for (int i = 0; i < 2; ++i) {
        ODObject* pResult = nullptr;
        context.CallNumbersEntry(pRun->pPrototype, nullptr, &value, 1, pResult);
        context.ReleaseObject(pResult);
        pRun->messages.push_back(PendingMessage(context));
        context.ClearException();
    }
    return nullptr;
}

TEST_F(CallTest, NumbersEntriesStopAtTheStackMargin) {
    auto* pPrototype = new ODFunctionPrototype;
    Keep(new ODFunctionObject(pPrototype, Builtin(ODContext::classFunction)));
    pPrototype->m_pfnNative = &OtherNative;
    pPrototype->SetNumbersEntry(&RecursingNumbers);
    const std::string strTooDeep = "関数呼び出しの入れ子が深すぎます";
    for (const size_t nStack : {size_t(256) * 1024, size_t(8) * 1024 * 1024}) {
        SCOPED_TRACE(nStack);
        StackRun run;
        run.pVM = m_pVM;
        run.pPrototype = pPrototype;
        pPrototype->m_pUserData = &run;
        pthread_attr_t attributes;
        ASSERT_EQ(pthread_attr_init(&attributes), 0);
        ASSERT_EQ(pthread_attr_setstacksize(&attributes, nStack), 0);
        pthread_t thread;
        ASSERT_EQ(pthread_create(&thread, &attributes, &RunStackCalls, &run), 0);
        pthread_attr_destroy(&attributes);
        pthread_join(thread, nullptr);
        ASSERT_EQ(run.messages.size(), 2u);
        EXPECT_EQ(run.messages[0], strTooDeep);
        EXPECT_EQ(run.messages[1], strTooDeep);
        if (nStack < ODContext::kCallStackMargin) {
            EXPECT_EQ(run.nCalls, 0);
        } else {
            // Each of the two recursions went deep, and both equally deep.
            EXPECT_GT(run.nCalls, 200);
            EXPECT_EQ(run.nCalls % 2, 0);
        }
    }
}

TEST_F(CallTest, StateLeftByANumbersEntry) {
    ODContext& c = *m_pContext;
    auto* pPrototype = new ODFunctionPrototype;
    Keep(new ODFunctionObject(pPrototype, Builtin(ODContext::classFunction)));
    pPrototype->m_pfnNative = &OtherNative;
    const double value = 2.0;
    ODObject* pResult = nullptr;
    pPrototype->SetNumbersEntry(&ReturnLeavingNumbers);
    ASSERT_TRUE(c.CallNumbersEntry(pPrototype, nullptr, &value, 1, pResult));
    EXPECT_EQ(c.GetControl(), ODContext::controlNone);
    pPrototype->SetNumbersEntry(&AbortingNumbers);
    ASSERT_TRUE(c.CallNumbersEntry(pPrototype, nullptr, &value, 1, pResult));
    EXPECT_EQ(c.GetControl(), ODContext::controlAbort);
    c.m_control = ODContext::controlNone;
}

TEST_F(CallTest, RecursionEndsWithAnExceptionBeforeTheStackDoes) {
    ODContext& c = *m_pContext;
    int nDepth = 0;
    auto* pPrototype = new ODFunctionPrototype;
    pPrototype->m_pfnNative = &RecursingNative;
    pPrototype->m_pUserData = &nDepth;
    auto* pFunction = new ODFunctionObject(pPrototype, Builtin(ODContext::classFunction));
    c.ReleaseObject(m_pVM->DefineMember(&c, u"self", pFunction));
    // On a thread of its own, whose stack is the default one.
    std::thread runner([&] {
        ODContext context(m_pVM, nullptr);
        ODObject::AddRef(m_pVM);
        context.PushScope(nullptr, m_pVM, 0, 1, nullptr);
        EXPECT_EQ(context.CallFunction(pFunction, nullptr, nullptr, 0, 1, nullptr), nullptr);
        EXPECT_EQ(PendingMessage(context), "関数呼び出しの入れ子が深すぎます");
        context.PopScope();
        context.ClearException();
    });
    runner.join();
    EXPECT_GT(nDepth, 100);
}

// Abort requests from another thread while a script thread waits, sleeps
// or calls functions in a loop.
ODObject* SleepingNative(ODContext* pContext, void*, ODObject*, ODObject**, int32_t) {
    return pContext->NewInteger(pContext->Sleep(5), ODInteger::widthS64);
}

TEST_F(CallTest, AbortFromAnotherThreadStopsNestedCalls) {
    auto* pPrototype = new ODFunctionPrototype;
    pPrototype->m_pfnNative = &SleepingNative;
    ODFunctionObject* pFunction =
        Keep(new ODFunctionObject(pPrototype, Builtin(ODContext::classFunction)));
    ODContext context(m_pVM, nullptr);
    std::atomic<bool> bStarted{false};
    std::thread stopper([&] {
        while (!bStarted.load()) {
            std::this_thread::yield();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        context.RequestAbort();
    });
    int nCalls = 0;
    bStarted.store(true);
    // A loop of calls, as a script thread's statement loop runs them: it
    // ends once the request is seen after a call.
    while (context.GetControl() == ODContext::controlNone && nCalls < 100000) {
        context.ReleaseObject(context.CallFunction(pFunction, nullptr, nullptr, 0, 1, nullptr));
        ++nCalls;
    }
    stopper.join();
    EXPECT_EQ(context.GetControl(), ODContext::controlAbort);
    EXPECT_LT(nCalls, 100000);
}

}  // namespace

// Bodies that compute with the evaluator: parameters, returns, and the
// recursion bound of a function that calls itself.
class EvaluatedBodies : public CallTest {
protected:
    // Defines a global function with one overload of the given body and
    // untyped parameters; like a function declared at the top level of a
    // script, its closure scope is the global namespace.
    void Define(const char16_t* pwszName, const char16_t* pwszBody,
                std::vector<const char16_t*> parameters) {
        ODFunctionPrototype* pPrototype = nullptr;
        ODFunctionObject* pFunction = Body(pwszBody, &pPrototype);
        for (const char16_t* pwszParameter : parameters) {
            pPrototype->AddArgument(nullptr, pwszParameter);
        }
        ODObject::AddRef(m_pVM);
        pPrototype->SetScope(m_pVM);
        pFunction->m_strName.AssignText(pwszName);
        ODObject::AddRef(pFunction);
        m_pContext->ReleaseObject(m_pVM->DefineMember(m_pContext, pwszName, pFunction));
    }
    std::string Evaluate(const char16_t* pwszText) {
        ODObject* pValue = m_pContext->EvaluateText(pwszText, nullptr, nullptr);
        std::string text = m_pContext->GetException() != nullptr
                               ? "error: " + PendingMessage(*m_pContext)
                               : Text(pValue);
        m_pContext->ReleaseObject(pValue);
        m_pContext->ClearException();
        return text;
    }
};

TEST_F(EvaluatedBodies, ParametersAndReturns) {
    Define(u"add", u"{ return a + b; }", {u"a", u"b"});
    Define(u"twice", u"{ return add(x, x); }", {u"x"});
    Define(u"nothing", u"{ return; }", {});
    Define(u"empty", u"{ }", {});
    struct Case {
        const char16_t* pwszText;
        const char* pszExpected;
    };
    static const Case kCases[] = {
        {u"add(2, 3)", "5"},
        {u"twice(21)", "42"},
        {u"twice(add(1, 2)) * 2", "12"},
        {u"nothing()", "null"},
        {u"empty()", "null"},
        {u"add(1)", "error: 関数の呼び出しで引数がプロトタイプに一致しません"},
    };
    for (const Case& k : kCases) {
        EXPECT_EQ(Evaluate(k.pwszText), k.pszExpected) << ScriptTest::Utf8(k.pwszText);
        EXPECT_EQ(m_pContext->GetScopeCount(), 0u);
        EXPECT_EQ(m_pContext->m_control, ODContext::controlNone);
    }
}

TEST_F(EvaluatedBodies, ACalleesReturnLeavesTheCallersPendingReturn) {
    ODContext& c = *m_pContext;
    Define(u"five", u"{ return 5; }", {});
    ODObject* pPending = Int(77);
    c.m_returnValue = pPending;
    c.m_control = ODContext::controlReturn;
    Held five(c, c.EvaluateText(u"five()", nullptr, nullptr));
    EXPECT_EQ(Text(five.Get()), "5");
    EXPECT_EQ(c.m_control, ODContext::controlReturn);
    EXPECT_EQ(c.m_returnValue, pPending);
    c.m_returnValue = nullptr;
    c.m_control = ODContext::controlNone;
    c.ReleaseObject(pPending);
}

TEST_F(EvaluatedBodies, EndlessRecursionEndsWithAnException) {
    Define(u"f", u"{ return f(); }", {});
    Define(u"g", u"{ return 1 + g() * 2; }", {});
    for (const char16_t* pwszText : {u"f()", u"g()"}) {
        EXPECT_EQ(Evaluate(pwszText), "error: 関数呼び出しの入れ子が深すぎます");
        EXPECT_EQ(m_pContext->GetScopeCount(), 0u);
        EXPECT_EQ(m_pContext->m_this, nullptr);
    }
    // The context is usable afterwards.
    EXPECT_EQ(Evaluate(u"1 + 2"), "3");
}
