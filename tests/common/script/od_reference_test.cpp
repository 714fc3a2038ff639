/*
 * Exercises the script engine's indirection objects through one shared context: plain references,
 * rebindable pointers, and the placeholders that stand for an element or member not yet created. A
 * plain reference passes an assignment on to its target, a pointer swaps its target, and a
 * placeholder passes the value to its container. The tests also track counts: creating a reference
 * or pointer takes over one count of the target, and operation results are given back to the
 * context. Pooling, dumping, and the binary and XML forms are checked on the same objects.
 */
#include "common/script/od_reference.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/script/od_context.h"
#include "common/script/od_generic_object.h"
#include "common/script/od_nesting.h"
#include "common/script/od_number.h"
#include "common/system/s_byte_buffer.h"
#include "common/system/s_xml_document.h"
#include "od_member_test_support.h"
#include "script_test_support.h"

using namespace Ondrel;
using ScriptTest::FakeClass;
using ScriptTest::FakeClassServices;
using ScriptTest::Held;
using ScriptTest::PendingMessage;
using ScriptTest::Text;
using SSystem::SString;

namespace {

class ReferenceTest : public ::testing::Test {
protected:
    // Consumes the result: the truth value must be read before the release, since the object may
    // go back to a pool there. A null result reads as false, so callers can pass an operation's
    // return value straight in.
    bool IsTrueResult(ODObject* pResult) {
        bool b = pResult != nullptr && pResult->IsTrue();
        m_context.ReleaseObject(pResult);
        return b;
    }

    // A fixture member is destroyed after the locals of the test body, so each Held can still
    // release into this context.
    ODContext m_context;
};

// Every operation of a reference without a target gives null, 0 or false,
// and raises nothing.
TEST_F(ReferenceTest, ReferenceWithoutTargetIsUndefined) {
    Held reference(m_context, m_context.NewReference(nullptr));
    ODObject* r = reference.Get();
    Held right(m_context, m_context.NewNumberFromInt32(2));
    ODObject* x = right.Get();
    ODContext* c = &m_context;
    EXPECT_EQ(Text(r), "undefined");
    EXPECT_FALSE(r->IsTrue());
    EXPECT_EQ(r->Dereference(), nullptr);
    EXPECT_EQ(r->GetTypeName(), nullptr);
    // Starts at 5 so that the 0 checked below proves that the failing call writes its output.
    int64_t n = 5;
    EXPECT_FALSE(r->GetInteger(n));
    EXPECT_EQ(n, 0);

    // The calls are wrapped in lambdas so that one loop can run them all and report the failing
    // index. Assign is among them: a plain reference without a target is not bound by an
    // assignment, it gives null like the rest.
    const std::vector<std::function<ODObject*()>> operations = {
        [&] { return r->UnaryPlus(c); },
        [&] { return r->UnaryMinus(c); },
        [&] { return r->BitNot(c); },
        [&] { return r->Increment(c); },
        [&] { return r->Decrement(c); },
        [&] { return r->Multiply(c, x); },
        [&] { return r->Divide(c, x); },
        [&] { return r->Modulo(c, x); },
        [&] { return r->Add(c, x); },
        [&] { return r->Subtract(c, x); },
        [&] { return r->ShiftLeft(c, x); },
        [&] { return r->ShiftRight(c, x); },
        [&] { return r->ShiftRightUnsigned(c, x); },
        [&] { return r->BitAnd(c, x); },
        [&] { return r->BitOr(c, x); },
        [&] { return r->BitXor(c, x); },
        [&] { return r->IsEqual(c, x); },
        [&] { return r->IsNotEqual(c, x); },
        [&] { return r->IsGreaterOrEqual(c, x); },
        [&] { return r->IsGreater(c, x); },
        [&] { return r->IsLessOrEqual(c, x); },
        [&] { return r->IsLess(c, x); },
        [&] { return r->Assign(c, x); },
        [&] { return r->AddAssign(c, x); },
        [&] { return r->Clone(c); },
        [&] { return r->Duplicate(c); },
        [&] { return r->GetElementAt(c, 0); },
        [&] { return r->GetMember(c, u"m"); },
    };
    for (size_t i = 0; i < operations.size(); ++i) {
        EXPECT_EQ(operations[i](), nullptr) << "operation " << i;
    }
    EXPECT_EQ(PendingMessage(m_context), "");
}

TEST_F(ReferenceTest, ReferenceForwardsToItsTarget) {
    ODNumber* pTarget = m_context.NewNumberFromInt32(3);
    // Two owners follow, the Held and the reference, and neither adds a count itself. Without this
    // extra count the number would be released twice.
    ODObject::AddRef(pTarget);
    Held target(m_context, pTarget);
    Held reference(m_context, m_context.NewReference(pTarget));
    EXPECT_EQ(reference->Dereference(), pTarget);
    EXPECT_EQ(ScriptTest::Utf8(reference->GetTypeName()), "Number");
    EXPECT_TRUE(reference->IsNumber());
    // The number is also the right operand, so the forwarded sum is 3 + 3 = 6, held in a separate
    // result object.
    Held sum(m_context, reference->Add(&m_context, pTarget));
    EXPECT_EQ(Text(sum.Get()), "6");
    // Assigning through a reference changes the target itself.
    Held seven(m_context, m_context.NewNumberFromInt32(7));
    // The returned object carries a count of its own, which is given back at once because only the
    // effect on the target matters.
    m_context.ReleaseObject(reference->Assign(&m_context, seven.Get()));
    EXPECT_EQ(Text(pTarget), "7");
    // Equals looks through the reference: it matches its target and itself, while null does not
    // match as long as there is a target.
    EXPECT_TRUE(reference->Equals(pTarget));
    EXPECT_TRUE(reference->Equals(reference.Get()));
    EXPECT_FALSE(reference->Equals(nullptr));
}

TEST_F(ReferenceTest, DumpShowsTheTargetIdentity) {
    ODNumber* pTarget = m_context.NewNumberFromInt32(4);
    // The reference takes the number's only count, so pTarget stays valid just as long as this
    // Held does.
    Held reference(m_context, m_context.NewReference(pTarget));
    SString strIdentity;
    ODObject::FormatIdentity(strIdentity, pTarget);
    // The expected text is built from this identity, so its fixed width is checked before it is
    // used.
    ASSERT_EQ(strIdentity.GetLength(), 16u);
    struct Case {
        int32_t depth;
        std::string expected;
    };
    const std::string head = "--> Number (#" + ScriptTest::Utf8(strIdentity) + ") : ";
    // Depth limits how far the dump goes into the target: 0 stops after the type and identity, 1
    // adds the value, here 4.
    const Case cases[] = {{0, head}, {1, head + "4"}};
    for (const Case& c : cases) {
        ScriptTest::VectorOutput out;
        reference->Dump(&out, c.depth, u"");
        EXPECT_EQ(std::string(out.m_bytes.begin(), out.m_bytes.end()), c.expected);
    }
    // Without a target there is no type or identity to print, so the dump is the same short text
    // even at depth 1.
    Held empty(m_context, m_context.NewReference(nullptr));
    ScriptTest::VectorOutput out;
    empty->Dump(&out, 1, u"");
    EXPECT_EQ(std::string(out.m_bytes.begin(), out.m_bytes.end()), "--> null");
}

// An empty pointer is a real null value, unlike an empty plain reference: its text is "null" and
// comparing it with null gives a true result object instead of no result.
TEST_F(ReferenceTest, PointerWithoutTargetIsNull) {
    Held pointer(m_context, m_context.NewPointer(nullptr, nullptr));
    EXPECT_EQ(Text(pointer.Get()), "null");
    EXPECT_TRUE(IsTrueResult(pointer->IsEqual(&m_context, nullptr)));
    EXPECT_FALSE(IsTrueResult(pointer->IsNotEqual(&m_context, nullptr)));
    // Zero is a value, so an empty pointer must not compare equal to it even though both could
    // count as false.
    Held other(m_context, m_context.NewNumberFromInt32(0));
    EXPECT_FALSE(IsTrueResult(pointer->IsEqual(&m_context, other.Get())));
    EXPECT_EQ(PendingMessage(m_context), "");
}

TEST_F(ReferenceTest, PointerAssignmentRebinds) {
    ODNumber* pFirst = m_context.NewNumberFromInt32(1);
    ODObject::AddRef(pFirst);
    Held first(m_context, pFirst);
    Held pointer(m_context, m_context.NewPointer(pFirst, nullptr));
    Held second(m_context, m_context.NewNumberFromInt32(2));
    ODObject* pResult = pointer->Assign(&m_context, second.Get());
    // Assign returns the pointer itself, not the new target, with a count for the caller that is
    // released next.
    EXPECT_EQ(pResult, pointer.Get());
    m_context.ReleaseObject(pResult);
    // The pointer holds its own count of the second number, next to the one in the Held.
    EXPECT_EQ(pointer->Dereference(), second.Get());
    EXPECT_EQ(Text(pFirst), "1");  // the old target is unchanged
    EXPECT_TRUE(IsTrueResult(pointer->IsEqual(&m_context, second.Get())));

    // Clone shares the target, so both pointers lead to the same number. Duplicate copies the
    // target as well, so its address must differ from that of the second number.
    Held clone(m_context, pointer->Clone(&m_context));
    EXPECT_EQ(clone->Dereference(), second.Get());
    Held duplicate(m_context, pointer->Duplicate(&m_context));
    ASSERT_NE(duplicate->Dereference(), nullptr);
    EXPECT_NE(duplicate->Dereference(), second.Get());
}

TEST_F(ReferenceTest, DeclaredClassDecidesWhatAPointerAccepts) {
    // Locals are destroyed in reverse order, so the pointer and the objects go before the classes
    // they refer to, and the classes go before the services.
    FakeClassServices services;
    const FakeClass a{u"A", nullptr};
    const FakeClass b{u"B", &a};
    const FakeClass other{u"Other", nullptr};
    auto* pPointer = m_context.NewPointer(nullptr, a.Get());
    Held pointer(m_context, pPointer);
    Held derived(m_context, new ODGenericObject(b.Get()));
    Held unrelated(m_context, new ODGenericObject(other.Get()));

    // The class of the object is B, whose base is A, so a pointer declared for A accepts it.
    m_context.ReleaseObject(pointer->Assign(&m_context, derived.Get()));
    EXPECT_EQ(pointer->Dereference(), derived.Get());
    EXPECT_EQ(PendingMessage(m_context), "");

    // Through a reference, the referenced object is stored.
    Held viaReference(m_context, m_context.NewReference(derived.Get()));
    // The reference above took over a count of the object without adding one. The count is
    // supplied here, so that the two Helds can each release their own.
    ODObject::AddRef(derived.Get());
    m_context.ReleaseObject(pointer->Assign(&m_context, viaReference.Get()));
    // Compares the stored field itself, because a link to viaReference left in between would not
    // be the referenced object.
    EXPECT_EQ(pPointer->m_target, derived.Get());

    // A refused assignment returns null, leaves an exception naming the declared class, and keeps
    // the old target.
    EXPECT_EQ(pointer->Assign(&m_context, unrelated.Get()), nullptr);
    EXPECT_EQ(PendingMessage(m_context), "A へ型変換できません");
    EXPECT_EQ(pointer->Dereference(), derived.Get());
    m_context.ClearException();

    Held nullPointer(m_context, m_context.NewPointer(nullptr, nullptr));
    // Null passes the class check whatever the declared class is. The pointer keeps that class
    // while empty, and GetClass answers with it.
    m_context.ReleaseObject(pointer->Assign(&m_context, nullPointer.Get()));
    EXPECT_EQ(pointer->Dereference(), nullptr);
    EXPECT_EQ(pointer->GetClass(), a.Get());
}

// A pointer never becomes a link of its own chain; before this, "a = a"
// made every forwarded operation recurse without end.
TEST_F(ReferenceTest, PointerNeverTargetsItself) {
    auto* pA = m_context.NewPointer(m_context.NewNumberFromInt32(5), nullptr);
    Held a(m_context, pA);
    m_context.ReleaseObject(pA->Assign(&m_context, pA));
    EXPECT_NE(pA->m_target, pA);
    EXPECT_EQ(Text(pA), "5");

    // Through a chain: b -> a -> 5, then a = b binds a to 5.
    auto* pB = m_context.NewPointer(nullptr, nullptr);
    Held b(m_context, pB);
    m_context.ReleaseObject(pB->Assign(&m_context, pA));
    // A pointer is stored as a link, not resolved to its number, which is what makes the chain in
    // this test possible.
    EXPECT_EQ(pB->m_target, pA);
    // Storing b here would close the circle a -> b -> a. Since a takes the end of the chain
    // instead, b -> a -> 5 still holds and both texts stay 5.
    m_context.ReleaseObject(pA->Assign(&m_context, pB));
    EXPECT_NE(pA->m_target, pB);
    EXPECT_EQ(Text(pA), "5");
    EXPECT_EQ(Text(pB), "5");

    // An empty pointer assigned to itself stays empty.
    auto* pC = m_context.NewPointer(nullptr, nullptr);
    Held c(m_context, pC);
    m_context.ReleaseObject(pC->Assign(&m_context, pC));
    EXPECT_EQ(pC->m_target, nullptr);
    EXPECT_EQ(Text(pC), "null");
}

TEST_F(ReferenceTest, ConstReferenceHandsOutConstMembers) {
    auto* pObject = new ODGenericObject(nullptr);
    ODNumber* pMember = m_context.NewNumberFromInt32(1);
    // Set on the member so that the check further down can tell merged attributes from the
    // reference's own const alone.
    pMember->m_attributes = ODObject::attrProtected;
    // The count returned by Define is given back. From here pMember is a bare pointer that relies
    // on the object's member table to keep it alive.
    m_context.ReleaseObject(pObject->m_members.Define(&m_context, u"m", pMember));
    Held reference(m_context, m_context.NewReference(pObject));
    Held plain(m_context, reference->GetMember(&m_context, u"m"));
    // Without the const attribute the member itself comes back, with no wrapper around it.
    EXPECT_EQ(plain.Get(), pMember);

    reference->m_attributes = ODObject::attrConst;
    // The same lookup now gives a new reference around the member. It carries the const of the
    // outer reference together with the member's own protected attribute, while its target is
    // still the original member.
    Held member(m_context, reference->GetMember(&m_context, u"m"));
    ASSERT_NE(member.Get(), nullptr);
    EXPECT_EQ(member->m_idType, ODObject::typeReference);
    EXPECT_EQ(member->m_attributes, ODObject::attrConst | ODObject::attrProtected);
    EXPECT_EQ(member->Dereference(), pMember);
    // A missing member gives null under const too, not a wrapper around nothing.
    EXPECT_EQ(reference->GetMember(&m_context, u"missing"), nullptr);
}

// A fake container that records what its element assignment stored.
class ElementContainer : public ODObject {
public:
    ElementContainer() : ODObject(nullptr, typeOther) {}
    ~ElementContainer() override { ODObject::Release(m_pStored); }
    ODObject* SetElementAt(ODContext*, int64_t nIndex, ODObject* pValue) override {
        // On the first store the old value is still null, so this releases nothing then.
        ODObject::Release(m_pStored);
        m_pStored = pValue;
        m_nIndex = nIndex;
        ODObject::AddRef(pValue);
        return pValue;
    }
    ODObject* m_pStored = nullptr;
    // Starts at -1, so that the 3 expected later can only come from a call to SetElementAt.
    int64_t m_nIndex = -1;
};

TEST_F(ReferenceTest, PlaceholdersEqualNullAndCreateOnAssignment) {
    auto* pContainer = new ElementContainer();
    // The placeholder remembers the container and index 3. No element exists yet, and none is made
    // until something is assigned.
    Held element(m_context, new ODReferenceElement(pContainer, 3));
    Held member(m_context, new ODReferenceMember(new ODDynamicObject(nullptr), u"m"));
    Held number(m_context, m_context.NewNumberFromInt32(1));
    for (ODObject* p : {element.Get(), member.Get()}) {
        EXPECT_EQ(Text(p), "undefined");
        EXPECT_FALSE(p->IsTrue());
        EXPECT_EQ(p->Dereference(), nullptr);
        // A placeholder answers comparisons like null does, with a true or false object, whereas a
        // plain reference without a target gives no result.
        EXPECT_TRUE(IsTrueResult(p->IsEqual(&m_context, nullptr)));
        EXPECT_FALSE(IsTrueResult(p->IsEqual(&m_context, number.Get())));
        EXPECT_TRUE(IsTrueResult(p->IsNotEqual(&m_context, number.Get())));
        // Cloning keeps the kind of placeholder, so the copy still knows that it stands for an
        // element or a member. CopyValue gives null, as there is no value to copy.
        Held copy(m_context, p->Clone(&m_context));
        EXPECT_EQ(copy->GetRuntimeClass(), p->GetRuntimeClass());
        EXPECT_EQ(p->CopyValue(&m_context), nullptr);
    }
    // The assignment goes through SetElementAt with the remembered index, and the result is the
    // stored number, not the placeholder.
    ODObject* pStored = element->Assign(&m_context, number.Get());
    EXPECT_EQ(pStored, number.Get());
    m_context.ReleaseObject(pStored);
    EXPECT_EQ(pContainer->m_pStored, number.Get());
    EXPECT_EQ(pContainer->m_nIndex, 3);

    m_context.ReleaseObject(member->Assign(&m_context, number.Get()));
    auto* pMemberPlaceholder = static_cast<ODReferenceMember*>(member.Get());
    // Reads the member back from the container, which shows that the assignment added "m" to the
    // object and not merely to the placeholder.
    Held value(
        m_context,
        static_cast<ODDynamicObject*>(pMemberPlaceholder->m_container)->GetMemberValue(u"m"));
    EXPECT_EQ(value.Get(), number.Get());

    struct Case {
        ODObject* placeholder;
        std::string message;
    };
    // Placeholders without a container have nowhere to store a value. They are held here because
    // the cases below keep only raw pointers.
    Held lostElement(m_context, new ODReferenceElement(nullptr, 0));
    Held lostMember(m_context, new ODReferenceMember(nullptr, u"x"));
    const Case cases[] = {
        {lostElement.Get(), "null 要素への代入を実行しようとしています"},
        {lostMember.Get(), "null メンバへの代入を実行しようとしています"},
    };
    for (const Case& c : cases) {
        // Cleared before each case, so that a message left by the previous one cannot satisfy the
        // check.
        m_context.ClearException();
        EXPECT_EQ(c.placeholder->Assign(&m_context, number.Get()), nullptr);
        EXPECT_EQ(PendingMessage(m_context), c.message);
    }
    m_context.ClearException();
}

TEST_F(ReferenceTest, PooledReferencesComeBackEmpty) {
    ODObject* pTarget = m_context.NewNumberFromInt32(1);
    ODReference* pReference = m_context.NewReference(pTarget);
    m_context.ReleaseObject(pReference);
    EXPECT_EQ(m_context.GetPooledCount(ODObject::typeReference), 1);
    ODContext::Pool::Unpoison(pReference);  // looked at while it waits in the pool
    // The target is dropped on the way into the pool, not on reuse, so a waiting reference keeps
    // no other object alive.
    EXPECT_EQ(pReference->m_target, nullptr);
    ODReference* pAgain = m_context.NewReference(nullptr);
    // The same memory comes back, so the checks on its count and target concern a truly reused
    // object.
    EXPECT_EQ(pAgain, pReference);
    EXPECT_EQ(pAgain->GetRefCount(), 1);
    m_context.ReleaseObject(pAgain);

    FakeClassServices services;
    const FakeClass a{u"A", nullptr};
    ODPointer* pPointer = m_context.NewPointer(nullptr, a.Get());
    m_context.ReleaseObject(pPointer);
    // Reuses the pointer that was declared for A, this time without a class. The old class must be
    // gone, or the new pointer would refuse objects it should accept.
    ODPointer* pPointerAgain = m_context.NewPointer(nullptr, nullptr);
    EXPECT_EQ(pPointerAgain, pPointer);
    EXPECT_EQ(pPointerAgain->m_declaredClass, nullptr);
    m_context.ReleaseObject(pPointerAgain);
}

TEST_F(ReferenceTest, BodiesRoundTrip) {
    FakeClassServices services;
    Held reference(m_context, m_context.NewReference(m_context.NewNumberFromInt32(6)));
    SSystem::SSmartBuffer file;
    ASSERT_EQ(reference->WriteBinary(&m_context, &file), 0);
    // The target as a nested record: length 6, tag 0, integral, 6.
    EXPECT_EQ(ScriptTest::FileBytes(file), (std::vector<uint8_t>{6, 0, 0, 0, 0, 1, 6, 0, 0, 0}));
    // Writing left the position at the end, so the file is rewound before it is read.
    file.Seek(0, SSystem::SFILE_SEEK_BEGIN);
    // Starts without a target, so the 6 read back must come from an object that ReadBinary
    // created.
    Held read(m_context, m_context.NewReference(nullptr));
    ASSERT_EQ(read->ReadBinary(&m_context, &file), 0);
    EXPECT_EQ(Text(read.Get()), "6");

    const FakeClass a{u"A", nullptr};
    Held pointer(m_context, m_context.NewPointer(m_context.NewNumberFromInt32(2), a.Get()));
    SSystem::SXMLDocument element;
    // The pointer fills the given element itself: the declared class becomes an attribute and the
    // target a child element.
    ASSERT_EQ(pointer->WriteXML(&m_context, &element), 0);
    EXPECT_EQ(ScriptTest::Utf8(element.GetTag()), "Pointer");
    EXPECT_EQ(ScriptTest::Utf8(element.GetAttribute(u"type")), "A");
    // Stops the test here if the target was not written, because the next check uses the first
    // child.
    ASSERT_EQ(element.GetChildCount(), 1u);
    EXPECT_EQ(ScriptTest::Utf8(element.GetChildAt(0)->GetTag()), "Number");
    Held back(m_context, m_context.NewPointer(nullptr, nullptr));
    ASSERT_EQ(back->ReadXML(&m_context, &element), 0);
    EXPECT_EQ(Text(back.Get()), "2");
    // No class registry resolves "A" yet.
    EXPECT_EQ(static_cast<ODPointer*>(back.Get())->m_declaredClass, nullptr);

    // CopyFrom makes the target a duplicate of the source.
    Held source(m_context, m_context.NewNumberFromInt32(9));
    EXPECT_EQ(read->CopyFrom(&m_context, source.Get()), 0);
    // The addresses must differ, so a later change of the source cannot show through the
    // reference.
    EXPECT_NE(read->Dereference(), source.Get());
    double rValue = 0;
    EXPECT_TRUE(read->GetDouble(rValue));
    EXPECT_EQ(rValue, 9.0);
}

}  // namespace
