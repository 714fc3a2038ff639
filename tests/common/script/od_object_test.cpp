/*
 * Checks the base behaviour of script objects: reference counts, pooling, default answers,
 * operator errors, class lookups and finalizers. Small subclasses of the object and context types
 * count deletions, assignments and calls, so a test can see what the base class did with a
 * reference. Class behaviour comes from the global table g_odClassServices; tests that change it
 * first construct a NoClassServices object and put the table back before they end. A pending error
 * stays in its context, so the table-driven tests build a new context for each case.
 */
#include "common/script/od_object.h"

#include <gtest/gtest.h>

#include <functional>

#include "common/script/od_context.h"
#include "common/script/od_number.h"
#include "script_test_support.h"

using namespace Ondrel;
using ScriptTest::Held;
using ScriptTest::PendingMessage;
using ScriptTest::Text;

namespace {

// A value that overrides nothing; it counts its deletions.
class PlainObject : public ODObject {
public:
    // Both arguments default to null, so a test can put an object on the stack without a counter
    // or a class. The counter is borrowed and must outlive the object.
    explicit PlainObject(int* pDeleted = nullptr, ODClass* pClass = nullptr)
        : ODObject(pClass, typeOther), m_pDeleted(pDeleted) {}
    ~PlainObject() override {
        if (m_pDeleted != nullptr) {
            ++*m_pDeleted;
        }
    }
    // Counts the call, then lets the base class answer, so the usual error for an undefined
    // assignment still appears. The count is what shows whether a compound operator got as far as
    // assigning.
    ODObject* Assign(ODContext* pContext, ODObject* pRight) override {
        ++m_nAssigned;
        return ODObject::Assign(pContext, pRight);
    }
    int* m_pDeleted;
    int m_nAssigned = 0;
};

// Stands for a reference: it answers its target to Dereference.
class Forwarder : public ODObject {
public:
    // The target is borrowed: no reference is taken here and none is given back, so it must
    // outlive the forwarder. A null target is allowed and makes Dereference answer null.
    explicit Forwarder(ODObject* pTarget) : ODObject(nullptr, typeOther), m_pTarget(pTarget) {}
    ODObject* Dereference() override { return m_pTarget; }
    ODObject* m_pTarget;
};

// A context whose function calls are recorded.
class RecordingContext : public ODContext {
public:
    // Stores the arguments of the latest call and returns a new Number 7, whose reference belongs
    // to the caller. The argument array and the match flag are not recorded, and the flag is left
    // as the caller set it.
    ODObject* CallFunction(ODObject* pFunction, ODObject* pThis, ODObject**, int32_t nArgCount,
                           int32_t nCastFlag, bool*) override {
        ++m_nCalls;
        m_pLastFunction = pFunction;
        m_pLastThis = pThis;
        // The count has to be read during the call, because a finalized object may be deleted by
        // the time the test looks. A null object is recorded as -1, which no live count can equal.
        m_nThisCountInCall = pThis != nullptr ? pThis->GetRefCount() : -1;
        m_nLastArgCount = nArgCount;
        m_nLastCastFlag = nCastFlag;
        // Plays a finalizer that stores its object somewhere: the extra reference taken here
        // outlasts the call, and the test has to release it later.
        if (m_bKeepThis) {
            ODObject::AddRef(pThis);
            m_pKept = pThis;
        }
        return NewNumberFromInt32(7);
    }
    int m_nCalls = 0;
    ODObject* m_pLastFunction = nullptr;
    ODObject* m_pLastThis = nullptr;
    int32_t m_nThisCountInCall = 0;
    int32_t m_nLastArgCount = -1;
    int32_t m_nLastCastFlag = -1;
    bool m_bKeepThis = false;
    ODObject* m_pKept = nullptr;
};

// Installs a method lookup for the test's duration: every class has one
// method, a Number standing for the function object.
class MethodLookup {
public:
    // Copies the whole table before changing one entry. The lambda must capture nothing to convert
    // to a plain function pointer, which is why the lookup count and the last name are static.
    // Each lookup returns a new Number, and its one reference goes to whoever asked.
    MethodLookup() : m_saved(g_odClassServices) {
        g_odClassServices.m_pfnFindMethod = [](ODClass*, const char16_t* pwszName) -> ODObject* {
            s_nLookups++;
            s_strLastName = ScriptTest::Utf8(pwszName);
            return new ODNumber(nullptr, 99);
        };
        // The static count survives from one test to the next, so it starts again here. The last
        // name is not cleared and means something only after a lookup.
        s_nLookups = 0;
    }
    // Tests declare NoClassServices before this object. Locals are destroyed in reverse order, so
    // this table copy goes back first and the outer guard acts last.
    ~MethodLookup() { g_odClassServices = m_saved; }
    static inline int s_nLookups = 0;
    static inline std::string s_strLastName;

private:
    ODClassServices m_saved;
};

// No class object lives at this address, so it may be compared and passed around but not
// dereferenced. Tests that use it set up the class services first.
ODClass* const kSomeClass = reinterpret_cast<ODClass*>(uintptr_t(0x1000));

}  // namespace

TEST(ODObject, AddRefAndReleaseOfNullDoNothing) {
    ODObject::AddRef(nullptr);
    ODObject::Release(nullptr);
    ODContext context;
    context.ReleaseObject(nullptr);
    EXPECT_EQ(context.GetPooledCount(ODObject::typeOther), 0);
}

// Follows the count through a whole life: 1 after construction, 2 after AddRef, 1 after the first
// Release with nothing deleted, and deletion when the second Release takes it to 0.
TEST(ODObject, ConstructionAndPlainRelease) {
    int nDeleted = 0;
    auto* p = new PlainObject(&nDeleted);
    EXPECT_EQ(p->GetRefCount(), 1);
    EXPECT_EQ(p->m_attributes, 0u);
    EXPECT_EQ(p->m_pDeclaration, nullptr);
    EXPECT_EQ(p->m_idType, ODObject::typeOther);
    EXPECT_STREQ(p->GetClassName(), "Ondrel::ODObject");
    ODObject::AddRef(p);
    EXPECT_EQ(p->GetRefCount(), 2);
    ODObject::Release(p);
    EXPECT_EQ(nDeleted, 0);
    ODObject::Release(p);
    EXPECT_EQ(nDeleted, 1);
}

TEST(ODObject, Defaults) {
    ScriptTest::NoClassServices noServices;
    ODContext context;
    PlainObject object;
    SSystem::SString str;
    EXPECT_FALSE(object.ToString(str));
    EXPECT_EQ(ScriptTest::Utf8(str), "<abstract object>");
    // Both variables start at 5 so that the zeros expected below can come only from the failed
    // conversions. A caller that ignores the false result therefore reads 0, not an old value.
    int64_t n = 5;
    double r = 5.0;
    EXPECT_FALSE(object.GetInteger(n));
    EXPECT_EQ(n, 0);
    EXPECT_FALSE(object.GetDouble(r));
    EXPECT_EQ(r, 0.0);
    EXPECT_TRUE(object.IsTrue());
    EXPECT_TRUE(object.IsObject());
    EXPECT_FALSE(object.IsIntegral());
    EXPECT_FALSE(object.IsNumber());
    EXPECT_FALSE(object.IsString());
    EXPECT_EQ(object.GetTypeName(), nullptr);
    EXPECT_EQ(object.InstanceOf(kSomeClass), nullptr);
    EXPECT_EQ(object.InstanceOfName(u"Object"), nullptr);
    EXPECT_EQ(object.Dereference(), &object);
    EXPECT_EQ(object.GetClass(), nullptr);
    EXPECT_EQ(object.Clone(&context), nullptr);
    EXPECT_EQ(object.Duplicate(&context), nullptr);
    EXPECT_EQ(object.CopyValue(&context), nullptr);
    EXPECT_EQ(object.GetElementAt(&context, 0), nullptr);
    EXPECT_EQ(object.GetElementNameAt(0), nullptr);
    EXPECT_EQ(object.GetElementCount(), 0);
    EXPECT_EQ(object.GetMaxLength(), 0);
    EXPECT_EQ(object.GetMember(&context, u"a"), nullptr);
    EXPECT_EQ(object.WriteBinary(&context, nullptr), -1);
    EXPECT_EQ(object.WriteXML(&context, nullptr), -1);
    EXPECT_EQ(object.ReadBinary(&context, nullptr), -1);
    EXPECT_EQ(object.ReadXML(&context, nullptr), -1);
    EXPECT_EQ(object.CopyFrom(&context, nullptr), 0);
    // None of the defaults above may raise an error: they report failure through null, false, 0 or
    // -1 alone. The operators and member changes tested further down do raise.
    EXPECT_EQ(context.GetException(), nullptr);
}

TEST(ODObject, InstanceTestsAskTheClassServices) {
    ScriptTest::NoClassServices noServices;
    // The copy is taken after noServices was constructed, so the assignment at the end of the test
    // brings back the state that object had set up, not the one before it.
    ODClassServices saved = g_odClassServices;
    g_odClassServices.m_pfnGetName = [](ODClass*) -> const char16_t* { return u"Thing"; };
    g_odClassServices.m_pfnIsDerivedFrom = [](ODClass*, ODClass* pBase) {
        return pBase == reinterpret_cast<ODClass*>(uintptr_t(0x2000));
    };
    g_odClassServices.m_pfnIsDerivedFromName = [](ODClass*, const char16_t* pwszName) {
        return SSystem::vslCompareText(pwszName, u"Base") == 0;
    };
    PlainObject object(nullptr, kSomeClass);
    EXPECT_EQ(ScriptTest::Utf8(object.GetTypeName()), "Thing");
    // The callback accepts only 0x2000 as a base, yet the object's own class 0x1000 matches too,
    // so equal classes must count as a match without the callback's consent. 0x3000 is neither and
    // gives null.
    EXPECT_EQ(object.InstanceOf(kSomeClass), &object);
    EXPECT_EQ(object.InstanceOf(reinterpret_cast<ODClass*>(uintptr_t(0x2000))), &object);
    EXPECT_EQ(object.InstanceOf(reinterpret_cast<ODClass*>(uintptr_t(0x3000))), nullptr);
    EXPECT_EQ(object.InstanceOfName(u"Base"), &object);
    EXPECT_EQ(object.InstanceOfName(u"Other"), nullptr);
    g_odClassServices = saved;
}

TEST(ODObject, UndefinedOperatorsRaiseTheirMessages) {
    struct Case {
        const char* pszMessage;
        std::function<ODObject*(ODObject&, ODContext&, ODObject*)> call;
    };
    // The calls share one signature so that unary and binary operators fit in one table; the unary
    // ones ignore the right operand. An operator added to the base class needs a row with its
    // exact message.
    const Case cases[] = {
        {"未定義の前置 + 演算子です",
         [](ODObject& o, ODContext& c, ODObject*) { return o.UnaryPlus(&c); }},
        {"未定義の前置 - 演算子です",
         [](ODObject& o, ODContext& c, ODObject*) { return o.UnaryMinus(&c); }},
        {"未定義の前置 ~ 演算子です",
         [](ODObject& o, ODContext& c, ODObject*) { return o.BitNot(&c); }},
        {"未定義のインクリメント演算子です",
         [](ODObject& o, ODContext& c, ODObject*) { return o.Increment(&c); }},
        {"未定義のデクリメント演算子です",
         [](ODObject& o, ODContext& c, ODObject*) { return o.Decrement(&c); }},
        {"未定義の * 演算子です",
         [](ODObject& o, ODContext& c, ODObject* r) { return o.Multiply(&c, r); }},
        {"未定義の / 演算子です",
         [](ODObject& o, ODContext& c, ODObject* r) { return o.Divide(&c, r); }},
        {"未定義の % 演算子です",
         [](ODObject& o, ODContext& c, ODObject* r) { return o.Modulo(&c, r); }},
        {"未定義の + 演算子です",
         [](ODObject& o, ODContext& c, ODObject* r) { return o.Add(&c, r); }},
        {"未定義の - 演算子です",
         [](ODObject& o, ODContext& c, ODObject* r) { return o.Subtract(&c, r); }},
        {"未定義の << 演算子です",
         [](ODObject& o, ODContext& c, ODObject* r) { return o.ShiftLeft(&c, r); }},
        {"未定義の >> 演算子です",
         [](ODObject& o, ODContext& c, ODObject* r) { return o.ShiftRight(&c, r); }},
        {"未定義の >>> 演算子です",
         [](ODObject& o, ODContext& c, ODObject* r) { return o.ShiftRightUnsigned(&c, r); }},
        {"未定義の & 演算子です",
         [](ODObject& o, ODContext& c, ODObject* r) { return o.BitAnd(&c, r); }},
        {"未定義の | 演算子です",
         [](ODObject& o, ODContext& c, ODObject* r) { return o.BitOr(&c, r); }},
        {"未定義の ^ 演算子です",
         [](ODObject& o, ODContext& c, ODObject* r) { return o.BitXor(&c, r); }},
        {"未定義の >= 演算子です",
         [](ODObject& o, ODContext& c, ODObject* r) { return o.IsGreaterOrEqual(&c, r); }},
        {"未定義の > 演算子です",
         [](ODObject& o, ODContext& c, ODObject* r) { return o.IsGreater(&c, r); }},
        {"未定義の <= 演算子です",
         [](ODObject& o, ODContext& c, ODObject* r) { return o.IsLessOrEqual(&c, r); }},
        {"未定義の < 演算子です",
         [](ODObject& o, ODContext& c, ODObject* r) { return o.IsLess(&c, r); }},
        {"未定義の代入演算子です",
         [](ODObject& o, ODContext& c, ODObject* r) { return o.Assign(&c, r); }},
        {"メンバの削除は禁止されています",
         [](ODObject& o, ODContext& c, ODObject*) { return o.RemoveMember(&c, u"a"); }},
    };
    for (const Case& test : cases) {
        // A context keeps the first error it is given, so one shared by all cases would report the
        // first row's message for every later row.
        ODContext context;
        PlainObject object;
        ODNumber right(nullptr, 1);
        EXPECT_EQ(test.call(object, context, &right), nullptr) << test.pszMessage;
        EXPECT_EQ(PendingMessage(context), test.pszMessage);
    }
}

// The value handed to a member change belongs to the callee even when the change is refused. It
// must be released exactly once there, and a caller that released it again would free it twice.
// Setting an element is refused without a message, hence the empty text in the last row.
TEST(ODObject, MemberChangesReleaseTheValueAndRaise) {
    struct Case {
        const char* pszMessage;
        std::function<ODObject*(ODObject&, ODContext&, ODObject*)> call;
    };
    const Case cases[] = {
        {"メンバの変更は禁止されています",
         [](ODObject& o, ODContext& c, ODObject* v) { return o.SetMember(&c, u"a", v); }},
        {"メンバの作成は禁止されています",
         [](ODObject& o, ODContext& c, ODObject* v) { return o.DefineMember(&c, u"a", v); }},
        {"", [](ODObject& o, ODContext& c, ODObject* v) { return o.SetElementAt(&c, 3, v); }},
    };
    for (const Case& test : cases) {
        ODContext context;
        PlainObject object;
        int nDeleted = 0;
        EXPECT_EQ(test.call(object, context, new PlainObject(&nDeleted)), nullptr);
        EXPECT_EQ(nDeleted, 1) << test.pszMessage;
        EXPECT_EQ(PendingMessage(context), test.pszMessage);
    }
}

TEST(ODObject, FirstErrorWins) {
    ODContext context;
    PlainObject object;
    // The two errors are raised at positions 12 and 40. Both the message and the position must
    // stay those of the first, so the later BitNot may change neither.
    context.m_currentPosition = 12;
    object.UnaryPlus(&context);
    context.m_currentPosition = 40;
    object.BitNot(&context);
    EXPECT_EQ(PendingMessage(context), "未定義の前置 + 演算子です");
    EXPECT_EQ(context.m_errorPosition, 12);
}

TEST(ODObject, CompoundAssignmentWithoutOperatorNeverReachesAssign) {
    ODContext context;
    PlainObject object;
    ODNumber right(nullptr, 2);
    // Multiplying fails and returns null, and the compound operator must stop there. Had it gone
    // on, Assign would have been called with a null right side and the counter would read 1.
    EXPECT_EQ(object.MultiplyAssign(&context, &right), nullptr);
    EXPECT_EQ(PendingMessage(context), "未定義の * 演算子です");
    EXPECT_EQ(object.m_nAssigned, 0);
}

TEST(ODObject, CompoundAssignmentsGoThroughAssign) {
    struct Case {
        int64_t nLeft, nRight, nExpected;
        ODObject* (ODObject::*pfn)(ODContext*, ODObject*);
    };
    // The signed rows pin down rounding and shifting: 7 / 2 is cut to 3, -7 % 2 keeps the sign of
    // the left side and gives -1, -16 >> 2 copies the sign bit and gives -4. For -1 >>> 60 only
    // the top four of 64 one bits remain, which is 15.
    const Case cases[] = {
        {6, 7, 42, &ODObject::MultiplyAssign},
        {7, 2, 3, &ODObject::DivideAssign},
        {-7, 2, -1, &ODObject::ModuloAssign},
        {5, 3, 8, &ODObject::AddAssign},
        {5, 3, 2, &ODObject::SubtractAssign},
        {1, 4, 16, &ODObject::ShiftLeftAssign},
        {-16, 2, -4, &ODObject::ShiftRightAssign},
        {-1, 60, 15, &ODObject::ShiftRightUnsignedAssign},
        {12, 10, 8, &ODObject::BitAndAssign},
        {12, 10, 14, &ODObject::BitOrAssign},
        {12, 10, 6, &ODObject::BitXorAssign},
    };
    for (const Case& test : cases) {
        ODContext context;
        // The left side lives on the heap because the operator returns this same object with one
        // more reference. It has to be counted and released like any script value, while the right
        // side is only read and can stay on the stack.
        auto* pLeft = new ODInteger(nullptr, test.nLeft, ODInteger::widthS64);
        ODInteger right(nullptr, test.nRight, ODInteger::widthS64);
        ODObject* pResult = (pLeft->*test.pfn)(&context, &right);
        EXPECT_EQ(pResult, pLeft);
        EXPECT_EQ(pLeft->m_nValue, test.nExpected);
        EXPECT_EQ(pLeft->GetRefCount(), 2);
        // The intermediate result went back to the pool.
        EXPECT_EQ(context.GetPooledCount(ODObject::typeInteger), 1);
        // Two references are open, one from new and one from the returned result, which matches
        // the count of 2 checked above. Each gets its own release although both pointers are
        // equal.
        context.ReleaseObject(pResult);
        context.ReleaseObject(pLeft);
    }
}

TEST(ODObject, EqualityAgainstItselfAndNull) {
    ODContext context;
    PlainObject object;
    Forwarder toObject(&object);
    PlainObject other;
    // The right side is a different object that dereferences to the left one, so equality has to
    // follow the reference before comparing addresses. IsEqual returns a Boolean that must be
    // released, and Held does that through the context.
    Held same(context, object.IsEqual(&context, &toObject));
    Held withNull(context, object.IsEqual(&context, nullptr));
    Held withOther(context, object.IsEqual(&context, &other));
    Held notSame(context, object.IsNotEqual(&context, &toObject));
    Held notNull(context, object.IsNotEqual(&context, nullptr));
    EXPECT_TRUE(same->IsTrue());
    EXPECT_FALSE(withNull->IsTrue());
    EXPECT_FALSE(withOther->IsTrue());
    EXPECT_FALSE(notSame->IsTrue());
    EXPECT_TRUE(notNull->IsTrue());
    // Equals follows the same rule as IsEqual but returns a plain bool, so it needs no context and
    // leaves nothing to release.
    EXPECT_TRUE(object.Equals(&toObject));
    EXPECT_TRUE(object.Equals(&object));
    EXPECT_FALSE(object.Equals(nullptr));
    EXPECT_FALSE(object.Equals(&other));
}

TEST(ODObject, GetClassIsTheTargetsClass) {
    ScriptTest::NoClassServices noServices;
    PlainObject target(nullptr, kSomeClass);
    Forwarder forwarder(&target);
    Forwarder toNothing(nullptr);
    // With no target to ask, GetClass falls back to the forwarder's own class. Giving it a
    // different address, 0x4000, tells this fallback apart from the target's class.
    toNothing.m_pClass = reinterpret_cast<ODClass*>(uintptr_t(0x4000));
    EXPECT_EQ(forwarder.GetClass(), kSomeClass);
    EXPECT_EQ(toNothing.GetClass(), reinterpret_cast<ODClass*>(uintptr_t(0x4000)));
}

TEST(ODObject, DumpWritesTheTextAsUtf8) {
    ScriptTest::VectorOutput output;
    ODNumber number(nullptr, -12);
    number.Dump(&output, 3, u"\t");
    PlainObject object;
    object.Dump(&output, 3, u"\t");  // its text fails: nothing written
    EXPECT_EQ(std::string(output.m_bytes.begin(), output.m_bytes.end()), "-12");
}

TEST(ODObject, IdentitiesHaveSixteenHexDigits) {
    SSystem::SString str;
    // 0x7f12ab has six digits, so ten zeros are put in front to make sixteen, and letters come out
    // in upper case. The width is the same for every pointer value.
    ODObject::FormatIdentity(str, reinterpret_cast<void*>(uintptr_t(0x7f12ab)));
    EXPECT_EQ(ScriptTest::Utf8(str), "00000000007F12AB");
}

TEST(ODObject, GetMethodBindsTheClassMethod) {
    ScriptTest::NoClassServices noServices;
    RecordingContext context;
    ODBoundMethod method;
    PlainObject classless;
    // A method is found only if the object has a class and a lookup is installed. The two calls
    // that return null each lack one of these, and neither may raise a failure through the method
    // passed in.
    EXPECT_EQ(classless.GetMethod(&context, u"run", &method), nullptr);
    PlainObject object(nullptr, kSomeClass);
    EXPECT_EQ(object.GetMethod(&context, u"run", &method), nullptr);  // no lookup installed
    MethodLookup lookup;
    // On success the caller's own ODBoundMethod is filled and its address returned. ASSERT ends
    // the test here on failure, since the lines below would otherwise call through an unset
    // function pointer.
    ASSERT_EQ(object.GetMethod(&context, u"run", &method), &method);
    EXPECT_EQ(MethodLookup::s_strLastName, "run");
    ASSERT_NE(method.m_pFunction, nullptr);
    ODObject* args[1] = {nullptr};
    Held result(context, method.m_pfnInvoke(&context, method.m_pFunction, &object, args, 1));
    EXPECT_EQ(context.m_nCalls, 1);
    EXPECT_EQ(context.m_pLastFunction, method.m_pFunction);
    EXPECT_EQ(context.m_pLastThis, &object);
    EXPECT_EQ(context.m_nLastArgCount, 1);
    EXPECT_EQ(context.m_nLastCastFlag, 0);
    EXPECT_EQ(Text(result.Get()), "7");
    // The function found by the lookup was handed over with its reference, and ODBoundMethod
    // leaves the release to the caller.
    context.ReleaseObject(method.m_pFunction);
}

TEST(ODObject, FinalizerRunsOnceWithTheObjectAsThis) {
    ScriptTest::NoClassServices noServices;
    MethodLookup lookup;
    RecordingContext context;
    int nDeleted = 0;
    auto* pObject = new PlainObject(&nDeleted, kSomeClass);
    // A const object must still be finalized, so the attribute is set before the only reference is
    // released.
    pObject->m_attributes = ODObject::attrConst;
    context.ReleaseObject(pObject);
    EXPECT_EQ(MethodLookup::s_strLastName, "finalize");
    EXPECT_EQ(context.m_nCalls, 1);
    // The object is already deleted at this point; only its address is compared, and it must not
    // be dereferenced.
    EXPECT_EQ(context.m_pLastThis, pObject);
    // The object is held by one reference while its finalizer runs. With a count of 0, an AddRef
    // and Release pair inside the finalizer would reach 0 again and start a second deletion.
    EXPECT_EQ(context.m_nThisCountInCall, 1);
    EXPECT_EQ(context.m_nLastArgCount, 0);
    EXPECT_EQ(nDeleted, 1);
}

TEST(ODObject, FinalizerThatKeepsTheObjectLeavesItAlive) {
    ScriptTest::NoClassServices noServices;
    MethodLookup lookup;
    RecordingContext context;
    context.m_bKeepThis = true;
    int nDeleted = 0;
    auto* pObject = new PlainObject(&nDeleted, kSomeClass);
    context.ReleaseObject(pObject);
    // Kept by the finalizer: alive with the one reference it took.
    EXPECT_EQ(nDeleted, 0);
    ASSERT_EQ(context.m_pKept, pObject);
    EXPECT_EQ(pObject->GetRefCount(), 1);
    // The second release finalizes again, and with the flag still set the object would be kept
    // once more and never deleted.
    context.m_bKeepThis = false;
    context.ReleaseObject(pObject);  // finalized again, then deleted
    EXPECT_EQ(nDeleted, 1);
    EXPECT_EQ(context.m_nCalls, 2);
}

TEST(ODObject, ObjectRefReleasesThroughItsContext) {
    ODContext context;
    {
        ODObjectRef ref(context.NewNumber(1.0), &context);
        // The reference takes over the new value without adding to its count and releases the old
        // one through the context. That puts the first Number into the pool, so the count is 1
        // here and 2 after the scope ends.
        ref.SetObject(context.NewNumber(2.0));
        EXPECT_EQ(context.GetPooledCount(ODObject::typeNumber), 1);
        EXPECT_EQ(Text(ref.GetObject()), "2.");
    }
    EXPECT_EQ(context.GetPooledCount(ODObject::typeNumber), 2);
    int nDeleted = 0;
    { ODObjectRef plain(new PlainObject(&nDeleted), nullptr); }
    // Without a context there is no pool to return to, so the reference falls back to a plain
    // release and the object is deleted.
    EXPECT_EQ(nDeleted, 1);
}

TEST(ODObject, ObjectRefArrayRemovesRanges) {
    ODContext context;
    int nDeleted = 0;
    ODObjectRefArray array;
    PlainObject* objects[5];
    for (auto& p : objects) {
        p = new PlainObject(&nDeleted);
        array.Add(p, &context);
    }
    // Removing two entries from index 1 deletes objects 1 and 2 and moves 3 and 4 down to indexes
    // 1 and 2. The stored contexts have to move along with their objects, and an index past the
    // end answers null.
    array.RemoveAt(1, 2);
    EXPECT_EQ(nDeleted, 2);
    ASSERT_EQ(array.GetCount(), 3u);
    EXPECT_EQ(array.GetAt(0), objects[0]);
    EXPECT_EQ(array.GetAt(1), objects[3]);
    EXPECT_EQ(array.GetAt(2), objects[4]);
    EXPECT_EQ(array.GetContextAt(2), &context);
    EXPECT_EQ(array.GetAt(3), nullptr);
    array.RemoveAt(2, 100);  // clipped to the end
    EXPECT_EQ(nDeleted, 3);
    array.RemoveAll();
    EXPECT_EQ(nDeleted, 5);
    EXPECT_EQ(array.GetCount(), 0u);
}

TEST(ODObject, NestingCapStopsAtItsDepth) {
    // Each level keeps its guard alive while it calls the next. With a cap of 3, levels 0, 1 and 2
    // would enter and level 3 would be refused and return 3, so the result equals the cap.
    std::function<int(int)> descend = [&](int nLevel) -> int {
        ODNestingGuard guard;
        if (!guard.IsEntered()) {
            return nLevel;
        }
        return descend(nLevel + 1);
    };
    EXPECT_EQ(descend(0), kODMaxNesting);
    // A refused guard must not lower the depth when it is destroyed, or the count would end below
    // 0 here.
    EXPECT_EQ(t_nODNestingDepth, 0);
    ODNestingGuard again;
    EXPECT_TRUE(again.IsEntered());
}
