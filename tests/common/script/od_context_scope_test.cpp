// The execution context: errors, the scope stack and this-restoration,
// closure scopes, name lookup with access checks, class paths, source
// positions of errors, texts evaluated from the host, abortable waits, the
// call-stack dump and the text helpers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/script/od_array.h"
#include "common/script/od_class.h"
#include "common/script/od_code_stream.h"
#include "common/script/od_exception.h"
#include "common/script/od_context.h"
#include "common/script/od_function.h"
#include "common/script/od_number.h"
#include "common/script/od_script.h"
#include "common/script/od_string.h"
#include "common/script/od_virtual_machine.h"
#include "common/system/s_parser_error.h"
#include "common/system/s_stopwatch.h"
#include "common/system/s_synchronism.h"
#include "script_parse_support.h"
#include "script_test_support.h"

namespace {

using namespace Ondrel;
using ScriptTest::Held;
using ScriptTest::PendingMessage;
using ScriptTest::Text;
using ScriptTest::Utf8;

// A machine with its built-in classes; tests run in its main context.
class ContextTest : public ::testing::Test {
protected:
    // The main context is fetched only after Initialize. It is borrowed from the machine, so the
    // fixture never deletes it itself.
    void SetUp() override {
        m_pVM = new ODVirtualMachine;
        m_pVM->Initialize(0);
        m_pContext = m_pVM->GetMainContext();
    }
    void TearDown() override { delete m_pVM; }

    // The new object carries a reference that the test must pass on, to a scope entry or
    // DefineMember for instance, or give back with ReleaseObject.
    ODObject* Int(int64_t n) { return m_pContext->NewInteger(n, ODInteger::widthS64); }
    ODNamespace* Scope() { return m_pContext->NewLocalScope(); }

    ODVirtualMachine* m_pVM = nullptr;
    ODContext* m_pContext = nullptr;
};

// --- errors ---

TEST_F(ContextTest, TheFirstErrorWins) {
    ODContext& c = *m_pContext;
    c.m_currentPosition = 5;
    c.ThrowError(u"first");
    // Moving the position to 9 before the second throw shows that a losing error changes neither
    // the message nor the recorded position, which stays 5.
    c.m_currentPosition = 9;
    c.ThrowError(u"second");
    EXPECT_EQ(PendingMessage(c), "first");
    EXPECT_EQ(c.m_errorPosition, 5);
    // SetException replaces it and takes the current position.
    c.SetException(c.NewDefaultException(u"third"));
    EXPECT_EQ(PendingMessage(c), "third");
    EXPECT_EQ(c.m_errorPosition, 9);
    // Clearing drops the exception and also sets the recorded position back to 0, so a later error
    // does not inherit 9.
    c.ClearException();
    EXPECT_EQ(c.GetException(), nullptr);
    EXPECT_EQ(c.m_errorPosition, 0);
}

// --- scope stack ---

TEST_F(ContextTest, PopScopeOnAnEmptyStackIsHarmless) {
    // A context of its own starts with an empty stack. The count is unsigned, so an unguarded pop
    // would wrap it to a huge value instead of leaving 0.
    ODContext context(m_pVM, nullptr);
    context.PopScope();
    context.PopScope();
    EXPECT_EQ(context.GetScopeCount(), 0u);
    EXPECT_EQ(context.m_this, nullptr);
}

TEST_F(ContextTest, ThisIsRestoredButNeverAcrossAFrame) {
    ODContext& c = *m_pContext;
    ODObject* pOuterThis = Int(1);
    ODObject* pInnerThis = Int(2);
    ODObject* pCalleeThis = Int(3);
    // Each entry owns the reference passed in; PushScope takes another for
    // the current this-object.
    c.PushScope(pOuterThis, Scope(), 0, 1, nullptr);
    // The fourth argument is 0 here, which makes this entry a block inside the frame that the
    // entry below opened with 1. Popping it may therefore bring back that frame's this-object.
    c.PushScope(pInnerThis, Scope(), 0, 0, nullptr);
    EXPECT_EQ(c.m_this, pInnerThis);
    c.PopScope();
    EXPECT_EQ(c.m_this, pOuterThis);

    // A frame without a this-object stops the restoration.
    c.PushScope(nullptr, Scope(), 0, 1, nullptr);
    EXPECT_EQ(c.m_this, pOuterThis);  // pushing without one keeps it
    c.PushScope(pCalleeThis, Scope(), 0, 0, nullptr);
    EXPECT_EQ(c.m_this, pCalleeThis);
    // The restoration looks down from the new top entry. That entry opens a frame and has no
    // this-object, so the result is null, although pushing the same entry had left pOuterThis in
    // place.
    c.PopScope();
    EXPECT_EQ(c.m_this, nullptr);
    // Leaving the frame brings the caller's back.
    c.PopScope();
    EXPECT_EQ(c.m_this, pOuterThis);
    c.PopScope();
    EXPECT_EQ(c.m_this, nullptr);
    EXPECT_EQ(c.GetScopeCount(), 0u);
}

// Each new capacity is the old one plus half of it plus 7, rounded down to a multiple of 8. From
// 8, 8 + 4 + 7 = 19 gives 16; from 16, 31 gives 24; from 96, 151 gives 144, which holds all 100
// entries.
TEST_F(ContextTest, ScopeArrayGrowsByHalfPlusSevenInEights) {
    ODContext& c = *m_pContext;
    std::vector<uint32_t> capacities;
    for (int i = 0; i < 100; ++i) {
        c.PushScope(nullptr, Scope(), 0, 0, nullptr);
        uint32_t n = c.m_scopes.GetCapacity();
        // Only changes are recorded, so the list shows the growth steps and not one value per
        // push.
        if (capacities.empty() || capacities.back() != n) {
            capacities.push_back(n);
        }
    }
    EXPECT_EQ(capacities, (std::vector<uint32_t>{8, 16, 24, 40, 64, 96, 144}));
    while (c.GetScopeCount() != 0) {
        c.PopScope();
    }
}

TEST_F(ContextTest, CaptureScope) {
    ODContext& c = *m_pContext;
    EXPECT_EQ(c.CaptureScope(), nullptr);
    // One frame entry without a this-object: its own scope.
    ODNamespace* pFrame = Scope();
    c.PushScope(nullptr, pFrame, 0, 1, nullptr);
    // For a lone frame entry the namespace itself comes back, without a wrapping node, but with a
    // reference of its own that the caller must release. The stack entry keeps its reference, so
    // pFrame stays valid for the checks further down.
    ODNamespace* pCaptured = c.CaptureScope();
    EXPECT_EQ(pCaptured, pFrame);
    c.ReleaseObject(pCaptured);
    // A block with a this-object above it: a chain up to the frame,
    // bottom first: frame scope, then this, then the block scope.
    ODNamespace* pBlock = Scope();
    ODObject* pThis = Int(4);
    c.PushScope(pThis, pBlock, 2, 0, nullptr);
    // Now wrapping nodes are built, each holding its target in m_pObject. The returned node is the
    // innermost one, and m_pOuter leads outwards: block, this-object, frame, null. The level 2
    // given to PushScope is carried over as the access of the block's node.
    pCaptured = c.CaptureScope();
    ASSERT_NE(pCaptured, nullptr);
    EXPECT_EQ(pCaptured->m_pObject, pBlock);
    EXPECT_EQ(pCaptured->m_access, 2);
    ASSERT_NE(pCaptured->m_pOuter, nullptr);
    EXPECT_EQ(pCaptured->m_pOuter->m_pObject, pThis);
    ASSERT_NE(pCaptured->m_pOuter->m_pOuter, nullptr);
    EXPECT_EQ(pCaptured->m_pOuter->m_pOuter->m_pObject, pFrame);
    EXPECT_EQ(pCaptured->m_pOuter->m_pOuter->m_pOuter, nullptr);
    c.ReleaseObject(pCaptured);
    c.PopScope();
    c.PopScope();
}

// --- names ---

// A class "K" with a public and a private method, and an instance of it
// with a public and a private member.
class LookupTest : public ContextTest {
protected:
    // The base SetUp runs first because everything below needs its context.
    void SetUp() override {
        ContextTest::SetUp();
        ODContext& c = *m_pContext;
        m_pClass = new ODClass(c.GetBuiltinClass(ODContext::classClass), u"K");
        m_pClass->Initialize(&c);
        for (const char16_t* pwszName : {u"pubMethod", u"privMethod"}) {
            auto* pFunction = new ODFunctionObject(new ODFunctionPrototype,
                                                   c.GetBuiltinClass(ODContext::classFunction));
            // The second letter tells the names apart: "privMethod" has r there and "pubMethod"
            // has u.
            if (pwszName[1] == u'r') {
                pFunction->m_attributes = ODObject::attrPrivate;
            }
            m_pClass->AddMethod(&c, pwszName, pFunction);
        }
        m_pObject = new ODGenericObject(m_pClass);
        // DefineMember returns a reference that is not needed here, so it is given back at once;
        // the object keeps the member.
        c.ReleaseObject(m_pObject->DefineMember(&c, u"pub", Int(1)));
        ODObject* pPrivate = Int(2);
        // The private mark sits on the value object itself, not on the name, so it is set before
        // the value is stored.
        pPrivate->m_attributes = ODObject::attrPrivate;
        c.ReleaseObject(m_pObject->DefineMember(&c, u"priv", pPrivate));
    }
    // The order matters: scope entries may still hold the instance, so they are popped first, then
    // the instance is released, then its class. The base TearDown comes last because it deletes
    // the machine, and with it the context used for the releases.
    void TearDown() override {
        while (m_pContext->GetScopeCount() != 0) {
            m_pContext->PopScope();
        }
        m_pContext->ClearException();
        // The context holds a reference to the owner of the last method found. The field is
        // emptied before the release, so it never points to an object that is already gone.
        ODObject* pOwner = m_pContext->m_memberOwner;
        m_pContext->m_memberOwner = nullptr;
        m_pContext->ReleaseObject(pOwner);
        m_pContext->ReleaseObject(m_pObject);
        m_pClass->BreakReferences();
        ODObject::Release(m_pClass);
        ContextTest::TearDown();
    }

    ODClass* m_pClass = nullptr;
    ODObject* m_pObject = nullptr;
};

// Level 0 sees public members only, while level 2 sees private ones too. A refused name gives null
// and an error, but a missing name gives null without one, so callers must check the exception to
// tell the two apart.
TEST_F(LookupTest, AccessThroughTheScopeObject) {
    struct Case {
        int32_t nLevel;
        const char16_t* pwszName;
        bool bFound;
        const char* pszError;
    };
    static const Case kCases[] = {
        {0, u"pub", true, ""},
        {0, u"priv", false, "priv はプライベートなメンバ参照です"},
        {2, u"priv", true, ""},
        {0, u"pubMethod", true, ""},
        {0, u"privMethod", false, "privMethod はプライベートなメソッド参照です"},
        {2, u"privMethod", true, ""},
        {2, u"missing", false, ""},
    };
    ODContext& c = *m_pContext;
    for (const Case& k : kCases) {
        // PushScope takes over one reference and PopScope drops it. Without this extra one the
        // first pass through the loop would use up the fixture's reference to the object.
        ODObject::AddRef(m_pObject);
        c.PushScope(nullptr, m_pObject, k.nLevel, 1, nullptr);
        ODObject* pValue = c.LookupName(k.pwszName);
        EXPECT_EQ(pValue != nullptr, k.bFound) << Utf8(k.pwszName) << " " << k.nLevel;
        EXPECT_EQ(PendingMessage(c), k.pszError) << Utf8(k.pwszName);
        if (pValue != nullptr && pValue->m_idType == ODObject::typeFunction) {
            // A method found records its owner.
            EXPECT_EQ(c.m_memberOwner, m_pObject);
        }
        // The value may be null here, as in the refused and missing cases.
        c.ReleaseObject(pValue);
        // A pending error would win over the next one, so each case starts with none.
        c.ClearException();
        c.PopScope();
    }
}

TEST_F(LookupTest, ThroughTheThisObjectWithoutChecksAndNotPastAFrame) {
    ODContext& c = *m_pContext;
    // A global below the frame is not seen from inside it.
    ODNamespace* pOuter = Scope();
    c.ReleaseObject(pOuter->DefineMember(&c, u"outer", Int(5)));
    c.PushScope(nullptr, pOuter, 0, 1, nullptr);
    ODObject::AddRef(m_pObject);
    // The object is now the this-object, at level 0. The same private names that were refused
    // through the scope object at this level are found without an error.
    c.PushScope(m_pObject, Scope(), 0, 1, nullptr);
    Held priv(c, c.LookupName(u"priv"));
    EXPECT_NE(priv.Get(), nullptr);
    Held method(c, c.LookupName(u"privMethod"));
    EXPECT_NE(method.Get(), nullptr);
    EXPECT_EQ(c.m_memberOwner, m_pObject);
    // The search ends at the entry that opens the current frame, so the name counts as missing,
    // which raises no error.
    EXPECT_EQ(c.LookupName(u"outer"), nullptr);
    EXPECT_EQ(PendingMessage(c), "");
    c.PopScope();
    // With the inner frame gone, the outer one is searched and gives 5. That frame is left for
    // TearDown, which pops until the stack is empty.
    Held outer(c, c.LookupName(u"outer"));
    EXPECT_EQ(Text(outer.Get()), "5");
}

// The top entry is a block inside the bottom entry's frame, yet the variable goes into the block
// and not into the frame's own scope.
TEST_F(ContextTest, DefineVariableGoesToTheTopScope) {
    ODContext& c = *m_pContext;
    ODNamespace* pBottom = Scope();
    ODNamespace* pTop = Scope();
    c.PushScope(nullptr, pBottom, 0, 1, nullptr);
    c.PushScope(nullptr, pTop, 0, 0, nullptr);
    c.DefineVariable(u"v", Int(3));
    Held inTop(c, pTop->GetMember(&c, u"v"));
    EXPECT_EQ(Text(inTop.Get()), "3");
    EXPECT_EQ(pBottom->GetMember(&c, u"v"), nullptr);
    Held found(c, c.LookupName(u"v"));
    EXPECT_EQ(Text(found.Get()), "3");
    c.PopScope();
    c.PopScope();
    // With both entries popped no namespace is left, so the definition raises an error instead of
    // creating a scope.
    c.DefineVariable(u"v", Int(3));
    EXPECT_EQ(PendingMessage(c), "名前空間が存在しない為、変数を作成できません");
    c.ClearException();
}

TEST_F(ContextTest, FindClassPaths) {
    ODContext& c = *m_pContext;
    ODClass* pClassClass = c.GetBuiltinClass(ODContext::classClass);
    auto* pOuter = new ODClass(pClassClass, u"Outer");
    pOuter->Initialize(&c);
    auto* pInner = new ODClass(pClassClass, u"Inner");
    pInner->m_pOuterClass = pOuter;
    pInner->Initialize(&c);
    c.ReleaseObject(pOuter->DefineMember(&c, u"Inner", pInner));
    c.ReleaseObject(pOuter->DefineMember(&c, u"value", Int(7)));
    // Making Outer a member of the machine is what lets a path start with its name; Inner is then
    // reached as a member of Outer.
    c.ReleaseObject(m_pVM->DefineMember(&c, u"Outer", pOuter));
    struct Case {
        const char16_t* pwszPath;
        ODClass* pExpected;
    };
    // Both "::" and "." separate names, and blanks around them are ignored. A single ":", a blank
    // alone, a trailing separator or a member that is no class, such as the Integer in value,
    // gives null. The table is not static because it holds classes made for this run.
    const Case kCases[] = {
        {u"Outer", pOuter},
        {u"Outer::Inner", pInner},
        {u"Outer.Inner", pInner},
        {u" Outer :: Inner ", pInner},
        {u"Outer.value", nullptr},
        {u"Outer.Missing", nullptr},
        {u"Outer.", nullptr},
        {u"Outer:Inner", nullptr},
        {u"Outer Inner", nullptr},
        {u"Nope.Inner", nullptr},
        {u"", nullptr},
        {u"int", c.GetBuiltinClass(17)},
        {u"String", c.GetBuiltinClass(ODContext::classString)},
    };
    for (const Case& k : kCases) {
        // The class comes back as a borrowed pointer, so nothing is released. No failing path
        // raises an error either, as the check after the loop confirms.
        EXPECT_EQ(c.FindClass(k.pwszPath), k.pExpected) << Utf8(k.pwszPath);
    }
    EXPECT_EQ(PendingMessage(c), "");
}

// --- source positions ---

TEST_F(ContextTest, ErrorAndCurrentSource) {
    // Positions index the raw text: a is 0, CR 1, LF 2, the first b 3, and the end is 19. Blanks
    // at the end of a line are cut from its text but those at the start stay, so position 12 gives
    // "  dd".
    ODContext& c = *m_pContext;
    auto* pScript = new ODScript;
    pScript->m_strFileName.AssignText(u"main.od");
    // Lines: "a" CRLF, "bb" CR, "ccc  " LF, "  dd \t" LF, "" (end)
    pScript->ParseText(&c, u"a\r\nbb\rccc  \n  dd \t\n", nullptr);
    struct Case {
        int32_t nPosition;
        int32_t nLine;
        const char* pszLine;
        int32_t nClipped;
    };
    // The LF of a CRLF pair is past the pair's break.
    static const Case kCases[] = {
        {0, 1, "a", 0},  {1, 1, "a", 1},    {2, 2, "bb", 2},     {3, 2, "bb", 3},
        {5, 2, "bb", 5}, {6, 3, "ccc", 6},  {12, 4, "  dd", 12}, {18, 4, "  dd", 18},
        {19, 5, "", 19}, {1000, 5, "", 19}, {-4, 1, "a", 0},
    };
    SSystem::SString strFile;
    SSystem::SString strLine;
    // Starting from -1 makes sure that the values checked below were really written by the call.
    int32_t iPosition = -1;
    int32_t nLine = -1;
    for (const Case& k : kCases) {
        c.m_currentGroup = pScript;
        c.m_currentPosition = k.nPosition;
        ASSERT_EQ(c.GetCurrentSource(strFile, strLine, iPosition, nLine), 0);
        EXPECT_EQ(Utf8(strFile), "main.od");
        EXPECT_EQ(nLine, k.nLine) << k.nPosition;
        EXPECT_EQ(Utf8(strLine), k.pszLine) << k.nPosition;
        // The position comes back limited to the text: 1000 becomes 19 and -4 becomes 0.
        EXPECT_EQ(iPosition, k.nClipped) << k.nPosition;
        // Throwing records the current group and position as the place of the error, so both
        // queries must name the same line.
        c.ThrowError(u"e");
        ASSERT_EQ(c.GetErrorSource(strFile, strLine, iPosition, nLine), 0);
        EXPECT_EQ(nLine, k.nLine) << k.nPosition;
        c.ClearException();
    }
    // Outside any script: nothing found.
    c.m_currentGroup = nullptr;
    // The result is 1 when no script is found, and the line number and text are reset rather than
    // left from the last case.
    EXPECT_EQ(c.GetCurrentSource(strFile, strLine, iPosition, nLine), 1);
    EXPECT_EQ(nLine, 0);
    EXPECT_EQ(Utf8(strLine), "");
    c.m_currentPosition = 0;
    // The script goes only after the context has let go of it, since the main context lives on.
    delete pScript;
}

// A context whose evaluator raises an error at the second token of the text
// and otherwise gives the first token's literal.
class ProbeContext : public ODContext {
public:
    using ODContext::ODContext;
    ODObject* Evaluate(ODCodeStream& stream, int32_t) override {
        ODCode* pFirst = stream.NextToken(0);
        ODCode* pSecond = stream.NextToken(0);
        // NextToken gives null at the end of the text, so a text with one token raises no error.
        if (pSecond != nullptr) {
            // The position is set first because ThrowError stores the one that is current when it
            // is called.
            m_currentPosition = pSecond->m_iSource;
            ThrowError(u"probe");
            return nullptr;
        }
        if (pFirst != nullptr && pFirst->m_type == ODCode::codeLiteral) {
            // The caller gets a duplicate that it can release, while the token keeps its own
            // value.
            return static_cast<ODCodeLiteral*>(pFirst)->m_pValue->Duplicate(this);
        }
        return nullptr;
    }
};

TEST_F(ContextTest, EvaluateTextReportsInsideTheText) {
    ProbeContext c(m_pVM, nullptr);
    ScriptTest::CollectingSink sink;
    EXPECT_EQ(c.EvaluateText(u"1 +\n  oops", nullptr, &sink), nullptr);
    ASSERT_EQ(sink.m_messages.size(), 1u);
    EXPECT_EQ(sink.m_messages[0], "probe");
    // In "1 +" the second token is the plus sign at index 2. The error is raised there, so "oops"
    // on the next line is never reached.
    EXPECT_EQ(sink.m_positions[0], 2u);
    EXPECT_EQ(c.GetException(), nullptr);
    EXPECT_EQ(c.GetScopeCount(), 0u);

    // Without a tracer the exception stays pending, and its place in the
    // text can still be read.
    EXPECT_EQ(c.EvaluateText(u"7\n  x y", nullptr, nullptr), nullptr);
    EXPECT_EQ(PendingMessage(c), "probe");
    SSystem::SString strFile;
    SSystem::SString strLine;
    int32_t iPosition = 0;
    int32_t nLine = 0;
    ASSERT_EQ(c.GetErrorSource(strFile, strLine, iPosition, nLine), 0);
    EXPECT_EQ(nLine, 2);
    EXPECT_EQ(Utf8(strLine), "  x y");
    ScriptTest::CollectingSink later;
    // The source is read before this call, because reporting clears the exception and also the
    // current group.
    c.ReportException(&later);
    ASSERT_EQ(later.m_positions.size(), 1u);
    EXPECT_EQ(later.m_positions[0], 4u);
    EXPECT_EQ(c.m_currentGroup, nullptr);

    // A single literal evaluates normally again, so the failed texts leave nothing behind that
    // blocks the context.
    Held value(c, c.EvaluateText(u"42", nullptr, nullptr));
    EXPECT_EQ(Text(value.Get()), "42");
}

// --- waits ---

// Sets the abort request of a context after a delay, and notes when.
class Aborter {
public:
    // The thread uses both the context and this object by reference, so the context must outlive
    // the Aborter. The tests declare the context first, which gives that order.
    Aborter(ODContext& context, int nDelayMs)
        : m_thread([&context, nDelayMs, this] {
              std::this_thread::sleep_for(std::chrono::milliseconds(nDelayMs));
              // The time is noted before the request is made, so a measured delay covers the whole
              // reaction and cannot come out negative.
              m_at = std::chrono::steady_clock::now();
              context.RequestAbort();
          }) {}
    // Destroying a std::thread that is still joinable ends the program, so the destructor has to
    // join.
    ~Aborter() { Join(); }
    void Join() {
        // The check lets Join run twice, first from At and again from the destructor.
        if (m_thread.joinable()) {
            m_thread.join();
        }
    }
    std::chrono::steady_clock::time_point At() {
        // Joining before the read makes sure the thread has finished writing the time, so the two
        // do not race.
        Join();
        return m_at;
    }

private:
    // Members are initialised in the order of their declaration. The time must come before the
    // thread, which may write to it as soon as it starts.
    std::chrono::steady_clock::time_point m_at;
    std::thread m_thread;
};

int64_t MsSince(std::chrono::steady_clock::time_point at) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 at)
        .count();
}

TEST_F(ContextTest, SleepEndsSoonAfterAnAbortRequest) {
    ODContext context(m_pVM, nullptr);
    EXPECT_EQ(context.Sleep(30), ODContext::waitDone);
    // The request comes after about 40 ms, in the middle of a sleep of 1000 ms, so ending below
    // 900 ms shows that the sleep was cut short.
    Aborter aborter(context, 40);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(context.Sleep(1000), ODContext::waitAborted);
    auto end = std::chrono::steady_clock::now();
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count(), 900);
    // About one slice after the request (generous for loaded machines).
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(end - aborter.At()).count(),
              200);
    // The request stays set: the next sleep ends at once.
    EXPECT_EQ(context.Sleep(1000), ODContext::waitAborted);
}

TEST_F(ContextTest, WaitForResults) {
    ODContext context(m_pVM, nullptr);
    SSystem::SSignalEvent event;
    ASSERT_EQ(event.Create(false), 0);
    // Short timeouts are one wait.
    EXPECT_EQ(context.WaitFor(&event, 20), ODContext::waitTimeout);
    // Longer ones are sliced and end with a timeout.
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(context.WaitFor(&event, 150), ODContext::waitTimeout);
    // The bound is a little below the requested 150 ms to allow for timers that fire slightly
    // early.
    EXPECT_GE(MsSince(start), 140);
    event.SetSignal();
    EXPECT_EQ(context.WaitFor(&event, 1000), 0u);
    // A timeout of -1 waits without limit. The signal is still set after the successful wait
    // before it, which is why it has to be reset by hand before the next step.
    EXPECT_EQ(context.WaitFor(&event, -1), 0u);
    event.ResetSignal();
    {
        Aborter aborter(context, 30);
        // The event is not signalled and the wait has no limit, so only the abort request can end
        // it.
        EXPECT_EQ(context.WaitFor(&event, -1), ODContext::waitAborted);
        EXPECT_LT(MsSince(aborter.At()), 200);
    }
    // Nothing here clears the abort request made in the block above, yet the result is a failure
    // and not an abort: a null object is turned down first.
    EXPECT_EQ(context.WaitFor(nullptr, 10), SSystem::SWAIT_FAILED);
}

// --- dump and texts ---

TEST_F(ContextTest, DumpCallStack) {
    ODContext& c = *m_pContext;
    auto* pClass = new ODClass(c.GetBuiltinClass(ODContext::classClass), u"K");
    auto* pPrototype = new ODFunctionPrototype;
    pPrototype->AddArgument(c.GetBuiltinClass(17), u"a");
    auto* pFunction = new ODFunctionObject(pPrototype, c.GetBuiltinClass(ODContext::classFunction));
    // The prototype was given no name or class of its own. Adding it as a method is what lets the
    // dump print it as K.f.
    pClass->AddMethod(&c, u"f", pFunction);
    ODObject* pThis = Int(5);
    c.PushScope(nullptr, Scope(), 0, 1, pPrototype);
    // This entry has a this-object but no scope, so the dump also has to cope with a null scope.
    c.PushScope(pThis, nullptr, 0, 0, nullptr);
    ScriptTest::VectorOutput out;
    c.DumpCallStack(&out);
    std::string text(out.m_bytes.begin(), out.m_bytes.end());
    SSystem::SString strIdentity;
    // The identity differs from run to run, so the expected text is built from the same object.
    ODObject::FormatIdentity(strIdentity, pThis);
    EXPECT_EQ(strIdentity.GetLength(), 16u);
    // Searching backwards from position 0 can match only at the start, so this checks the prefix
    // of the dump.
    EXPECT_EQ(text.rfind("function K.f(int a)\r\nwith ", 0), 0u) << text;
    EXPECT_NE(text.find("\r\nthis #" + Utf8(strIdentity) + ": 5\r\n"), std::string::npos) << text;
    // The frame entry points to the prototype of the class's method, so the entries are popped
    // before the class is released.
    c.PopScope();
    c.PopScope();
    pClass->BreakReferences();
    ODObject::Release(pClass);
}

// A placeholder without a value reads nothing past the array: %d gives 0, %s gives (null) and %c
// gives no text. Values are converted to what the placeholder needs, so 2.5 under %d becomes 2 and
// 65 under %c becomes A, while %% uses up no value.
TEST_F(ContextTest, FormatTextTakesNoMoreValuesThanGiven) {
    ODContext& c = *m_pContext;
    ODObject* pName = c.NewString(SSystem::SString(u"abc"));
    ODObject* pFive = Int(5);
    ODObject* pHalf = c.NewNumber(2.5);
    ODObject* pLetter = Int(65);
    struct Case {
        const char16_t* pwszFormat;
        std::vector<ODObject*> args;
        const char* pszExpected;
    };
    const Case kCases[] = {
        {u"%s=%d", {pName, pFive}, "abc=5"},
        {u"%d-%d-%s", {pFive}, "5-0-(null)"},
        {u"%s", {}, "(null)"},
        {u"%.2f|%d", {pHalf, pHalf}, "2.50|2"},
        {u"%c%c", {pLetter}, "A"},
        {u"100%%", {}, "100%"},
    };
    for (const Case& k : kCases) {
        SSystem::SString strText;
        c.FormatText(strText, k.pwszFormat, const_cast<ODObject**>(k.args.data()),
                     static_cast<int32_t>(k.args.size()));
        EXPECT_EQ(Utf8(strText), k.pszExpected) << Utf8(k.pwszFormat);
    }
    // FormatText only borrows its arguments. Several rows share the same objects, so they are
    // released once, after the last row.
    for (ODObject* p : {pName, pFive, pHalf, pLetter}) {
        c.ReleaseObject(p);
    }
}

TEST_F(ContextTest, GetMemberText) {
    ODContext& c = *m_pContext;
    auto* pObject = new ODGenericObject(c.GetBuiltinClass(ODContext::classObject));
    c.ReleaseObject(pObject->DefineMember(&c, u"n", Int(12)));
    // The old text is there to show that a missing member or a null object empties the string
    // instead of leaving it as it was.
    SSystem::SString strText(u"old");
    c.GetMemberText(strText, pObject, u"n");
    EXPECT_EQ(Utf8(strText), "12");
    c.GetMemberText(strText, pObject, u"missing");
    EXPECT_EQ(Utf8(strText), "");
    // The step before has already emptied the string, so it is filled again; otherwise the null
    // case would pass without doing anything.
    strText.AssignText(u"old");
    c.GetMemberText(strText, nullptr, u"n");
    EXPECT_EQ(Utf8(strText), "");
    c.ReleaseObject(pObject);
}

}  // namespace

namespace {

// The cursor counts tokens, and a pair of brackets is one token, so "double[][] m" stops at 3,
// before m. When no type is read the cursor goes back to 0, even for "Object.missing", whose first
// name is a class. A length in the brackets raises an error but still gives the class int[] and
// moves the cursor past it.
TEST_F(ContextTest, ParseTypes) {
    ODContext& c = *m_pContext;
    struct Case {
        const char16_t* pwszText;
        const char* pszClass;  // "" for none
        int32_t nPosition;     // cursor afterwards
        const char* pszError;
    };
    static const Case kCases[] = {
        {u"int", "int", 1, ""},
        {u"boolean x", "boolean", 1, ""},
        {u"String s", "String", 1, ""},
        {u"int[]", "int[]", 2, ""},
        {u"double[][] m", "double[][]", 3, ""},
        {u"int[3]", "int[]", 2, "配列型の記述に配列長が含まれています"},
        {u"nothing", "", 0, ""},
        {u"( int )", "", 0, ""},
        {u"Object.missing", "", 0, ""},
    };
    for (const Case& k : kCases) {
        ODScript script;
        // The script is tokenised with the machine's parse context, while the main context reads
        // the type and so receives the error.
        script.ParseText(m_pVM->GetParseContext(), k.pwszText, nullptr);
        ODCodeStream stream(&script);
        ODClass* pClass = c.ParseType(stream);
        EXPECT_EQ(pClass != nullptr ? Utf8(pClass->GetName()) : std::string(), k.pszClass)
            << Utf8(k.pwszText);
        EXPECT_EQ(stream.GetPosition(), k.nPosition) << Utf8(k.pwszText);
        EXPECT_EQ(PendingMessage(c), k.pszError) << Utf8(k.pwszText);
        c.ClearException();
    }
    // Array classes are made once; the element class of int[][] is int[].
    auto* pTwo =
        vslDynamicCast<ODGenericArrayClass>(m_pVM->GetArrayClass(c.GetBuiltinClass(17), 2));
    ASSERT_NE(pTwo, nullptr);
    EXPECT_EQ(Utf8(pTwo->GetName()), "int[][]");
    // The element class is the very object found under the name "int[]", so array classes can be
    // looked up by name like others.
    EXPECT_EQ(pTwo->GetElementClass(), m_pVM->FindClass(u"int[]"));
    // Comparing pointers shows that a second request returns the existing class and does not build
    // an equal one.
    EXPECT_EQ(m_pVM->GetArrayClass(c.GetBuiltinClass(17), 2), pTwo);
    EXPECT_TRUE(pTwo->IsDerivedFrom(c.GetBuiltinClass(ODContext::classArray)));
    // Arrays made with an element class have its array class.
    Held array(c, c.NewArray(4, c.GetBuiltinClass(17)));
    EXPECT_EQ(array->GetClass(), m_pVM->FindClass(u"int[]"));
}

}  // namespace
