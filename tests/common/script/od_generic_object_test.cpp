/*
 * Exercises the script objects that keep named members in a sorted table: ODGenericObject, where
 * assigning changes the stored value itself, and ODDynamicObject, whose SetMember stores a value
 * behind a Pointer. The tests fill an object through the fixture, then compare its text, the
 * message pending in the context, or the identity and count of the stored objects. Put writes
 * straight into the member table, while Set goes through the object's own SetMember and so meets
 * its assignment rules, member policy and value class. One context serves a whole test, so a test
 * that provokes an error clears it before the next check.
 */
#include "common/script/od_generic_object.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "common/script/od_context.h"
#include "common/script/od_nesting.h"
#include "common/script/od_number.h"
#include "common/script/od_reference.h"
#include "common/system/s_byte_buffer.h"
#include "common/system/s_synchronism.h"
#include "common/system/s_xml_document.h"
#include "od_member_test_support.h"
#include "script_test_support.h"

using namespace Ondrel;
using ScriptTest::FakeClass;
using ScriptTest::FakeClassServices;
using ScriptTest::FakeString;
using ScriptTest::PendingMessage;
using ScriptTest::Text;
using SSystem::SSmartBuffer;
using SSystem::SString;

namespace {

class GenericObjectTest : public ::testing::Test {
protected:
    // Bypasses SetMember and whatever the object would refuse. Define hands back a count besides
    // the one the table keeps, and null for a null value, so ReleaseObject is given null here too.
    void Put(ODMemberArray& table, const char16_t* pwszName, ODObject* pValue) {
        m_context.ReleaseObject(table.Define(&m_context, pwszName, pValue));
    }
    void Set(ODObject* pObject, const char16_t* pwszName, ODObject* pValue) {
        m_context.ReleaseObject(pObject->SetMember(&m_context, pwszName, pValue));
    }
    // The value of a dynamic member (through its Pointer), as text.
    std::string MemberText(ODObject* pObject, const char16_t* pwszName) {
        ODObject* pMember = pObject->GetMember(&m_context, pwszName);
        // "(none)" covers both a null result, as for a missing member under a closed policy, and a
        // reference that leads to nothing, such as a placeholder or a member set to null. The text
        // is taken before the release, which may end the object it comes from.
        std::string text = pMember != nullptr && pMember->Dereference() != nullptr
                               ? Text(pMember->Dereference())
                               : "(none)";
        m_context.ReleaseObject(pMember);
        return text;
    }

    // Belongs to the fixture, so it outlives the objects that a test body puts on the stack.
    ODContext m_context;
};

TEST_F(GenericObjectTest, ToStringListsMembersWithValues) {
    ODGenericObject empty(nullptr);
    SString strText;
    EXPECT_TRUE(empty.ToString(strText));
    EXPECT_EQ(ScriptTest::Utf8(strText), "{}");

    ODGenericObject object(nullptr);
    Put(object.m_members, u"a", m_context.NewNumberFromInt32(1));
    // A null member stays in the table but is left out of the text, so only a and s appear below.
    Put(object.m_members, u"b", nullptr);
    Put(object.m_members, u"s", new FakeString(u"x\ny"));
    EXPECT_EQ(Text(&object), "{a:1,s:\"x\\ny\",}");

    ODDynamicObject dynamic(nullptr);
    // s is set before n, yet the text lists n first because it follows the table's order. The
    // values print as themselves although each sits behind a Pointer.
    Set(&dynamic, u"s", new FakeString(u"t"));
    Set(&dynamic, u"n", m_context.NewNumber(0.25));
    EXPECT_EQ(Text(&dynamic), "{n:0.25,s:\"t\",}");
}

// SetMember on a generic object needs an existing member with a value to assign into. It neither
// adds a name nor swaps the stored object, so pointers to the value stay good across a Set.
TEST_F(GenericObjectTest, GenericMembersAssignIntoTheirValues) {
    ODGenericObject object(nullptr);
    Put(object.m_members, u"x", m_context.NewNumberFromInt32(1));
    // Borrowed from the table without a count; it stays valid because assignment keeps this object
    // in place until RemoveMember hands it out.
    ODObject* pBefore = object.m_members.GetAt(0)->m_pValue;

    Set(&object, u"x", m_context.NewNumberFromInt32(5));
    EXPECT_EQ(object.m_members.GetAt(0)->m_pValue, pBefore);  // assigned into
    EXPECT_EQ(Text(pBefore), "5");
    EXPECT_EQ(PendingMessage(m_context), "");

    struct Case {
        const char16_t* name;
        bool nullValue;
        std::string message;
    };
    const Case cases[] = {
        {u"x", true, "null を代入しようとしています"},
        {u"y", false, "y は未定義のメンバです"},
    };
    for (const Case& c : cases) {
        // Clears what the previous row left, so the message read below can only come from this
        // Set.
        m_context.ClearException();
        Set(&object, c.name, c.nullValue ? nullptr : m_context.NewNumberFromInt32(2));
        EXPECT_EQ(PendingMessage(m_context), c.message);
    }
    // Neither refused assignment touched the value that x got before the loop.
    EXPECT_EQ(Text(pBefore), "5");
    m_context.ClearException();

    // Defining an existing member fails; a new one is added.
    m_context.ReleaseObject(object.DefineMember(&m_context, u"x", m_context.NewNumberFromInt32(3)));
    // DefineMember refuses a name that is taken, whereas Define on the table itself would replace
    // the value.
    EXPECT_EQ(PendingMessage(m_context), "x は二重定義です");
    m_context.ClearException();
    ODObject* pDefined = object.DefineMember(&m_context, u"y", m_context.NewNumberFromInt32(4));
    ASSERT_NE(pDefined, nullptr);
    m_context.ReleaseObject(pDefined);
    EXPECT_EQ(Text(&object), "{x:5,y:4,}");

    // The table's count passes to the caller, who must release it. A second removal finds no such
    // name and gives null.
    ODObject* pRemoved = object.RemoveMember(&m_context, u"x");
    EXPECT_EQ(pRemoved, pBefore);
    m_context.ReleaseObject(pRemoved);
    EXPECT_EQ(object.RemoveMember(&m_context, u"x"), nullptr);
}

// Indexes follow the sorted names, not the order of insertion: b goes in first but ends up at
// index 1, behind a.
TEST_F(GenericObjectTest, ElementsAreMembersByIndex) {
    ODGenericObject object(nullptr);
    Put(object.m_members, u"b", m_context.NewNumberFromInt32(2));
    Put(object.m_members, u"a", nullptr);
    EXPECT_EQ(object.GetElementCount(), 2);
    EXPECT_EQ(ScriptTest::Utf8(object.GetElementNameAt(0)), "a");
    EXPECT_EQ(object.GetElementNameAt(2), nullptr);
    // Null here is the value of a; for -1 below it means out of range. Only the name or the
    // element count tells the two apart.
    EXPECT_EQ(object.GetElementAt(&m_context, 0), nullptr);
    EXPECT_EQ(object.GetElementAt(&m_context, -1), nullptr);
    ScriptTest::Held element(m_context, object.GetElementAt(&m_context, 1));
    EXPECT_EQ(Text(element.Get()), "2");
}

// Copies in both directions between the two object types. CopyFrom returns 0 on success and 1 for
// a null source.
TEST_F(GenericObjectTest, CloneAndCopyFrom) {
    ODGenericObject object(nullptr);
    Put(object.m_members, u"a", m_context.NewNumberFromInt32(1));
    ScriptTest::Held clone(m_context, object.Clone(&m_context));
    ASSERT_NE(clone.Get(), nullptr);
    EXPECT_EQ(clone->m_idType, ODObject::typeGenericObject);
    EXPECT_EQ(clone->GetElementCount(), 1);
    EXPECT_EQ(ScriptTest::Utf8(clone->GetElementNameAt(0)), "a");

    ODDynamicObject dynamic(nullptr);
    EXPECT_EQ(dynamic.CopyFrom(&m_context, nullptr), 1);
    EXPECT_EQ(dynamic.CopyFrom(&m_context, &object), 0);
    ScriptTest::Held copied(m_context, dynamic.GetMemberValue(u"a"));
    ASSERT_NE(copied.Get(), nullptr);
    // The copy owns a number of its own, so the two objects do not share the value behind a.
    EXPECT_NE(copied.Get(), object.m_members.GetAt(0)->m_pValue);
    double rValue = 0;
    EXPECT_TRUE(copied->GetDouble(rValue));
    EXPECT_EQ(rValue, 1.0);
    ODGenericObject back(nullptr);
    EXPECT_EQ(back.CopyFrom(&m_context, &dynamic), 0);
    // Copying back from the dynamic object carries over its single member.
    EXPECT_EQ(back.GetElementCount(), 1);
}

// SetMember has two ways to store a new value: rebind the existing Pointer when the table alone
// holds it, or put a new Pointer in its place when someone else holds it too.
TEST_F(GenericObjectTest, DynamicMembersAreHeldThroughPointers) {
    ODDynamicObject object(nullptr);
    ODObject* pStored = object.SetMember(&m_context, u"v", m_context.NewNumberFromInt32(1));
    ASSERT_NE(pStored, nullptr);
    EXPECT_EQ(pStored->m_idType, ODObject::typePointer);
    // Must come before the next Set: with this count still held, the Pointer would pass for shared
    // and would not be rebound in place.
    m_context.ReleaseObject(pStored);
    ODObject* pPointer = object.m_members.GetAt(0)->m_pValue;
    Set(&object, u"v", m_context.NewNumberFromInt32(2));
    // Only the table held the Pointer: it was rebound in place.
    EXPECT_EQ(object.m_members.GetAt(0)->m_pValue, pPointer);
    EXPECT_EQ(MemberText(&object, u"v"), "2");

    // A Pointer that somebody else holds keeps its target.
    ODObject* pHeld = object.GetMember(&m_context, u"v");
    // pHeld adds a count to the Pointer, so the table gets another one for 3 while the held one
    // still leads to 2.
    Set(&object, u"v", m_context.NewNumberFromInt32(3));
    EXPECT_EQ(Text(pHeld), "2");
    EXPECT_EQ(MemberText(&object, u"v"), "3");
    m_context.ReleaseObject(pHeld);

    // GetMemberValue gives the value behind the Pointer, where GetMember gives the reference.
    ScriptTest::Held value(m_context, object.GetMemberValue(u"v"));
    EXPECT_EQ(Text(value.Get()), "3");
}

// With the default policy, reading an unknown name gives a reference that remembers the object and
// the name. Nothing can be read through it until Assign creates the member.
TEST_F(GenericObjectTest, MissingDynamicMemberGivesAPlaceholderThatDefinesIt) {
    ODDynamicObject object(nullptr);
    ODObject* pPlaceholder = object.GetMember(&m_context, u"fresh");
    ASSERT_NE(pPlaceholder, nullptr);
    ASSERT_NE(vslDynamicCast<ODReferenceMember>(pPlaceholder), nullptr);
    EXPECT_EQ(pPlaceholder->Dereference(), nullptr);
    EXPECT_EQ(Text(pPlaceholder), "undefined");
    ScriptTest::Held value(m_context, m_context.NewNumberFromInt32(8));
    m_context.ReleaseObject(pPlaceholder->Assign(&m_context, value.Get()));
    m_context.ReleaseObject(pPlaceholder);
    EXPECT_EQ(MemberText(&object, u"fresh"), "8");
    // Whatever count the placeholder took on its owner is given back by now. The object lives on
    // the stack, so no reference to it may remain when the test ends.
    EXPECT_EQ(object.GetRefCount(), 1);
}

// The policy decides between adding and changing. Open allows both, the fixed set only changes,
// read-only neither, and a value outside the named ones, such as 7, is refused like read-only.
TEST_F(GenericObjectTest, MemberPolicies) {
    struct Case {
        int32_t policy;
        const char16_t* name;
        std::string message;
        std::string after;
    };
    const Case cases[] = {
        {ODDynamicObject::policyOpen, u"new", "", "9"},
        {ODDynamicObject::policyOpen, u"old", "", "9"},
        {ODDynamicObject::policyFixedSet, u"new", "メンバの追加は禁止されています", "(none)"},
        {ODDynamicObject::policyFixedSet, u"old", "", "9"},
        {ODDynamicObject::policyReadOnly, u"old", "メンバの変更は禁止されています", "1"},
        {7, u"new", "メンバの変更は禁止されています", "(none)"},
    };
    for (const Case& c : cases) {
        ODDynamicObject object(nullptr);
        // Has to run before the policy is set, since a closed policy would refuse to add old.
        Set(&object, u"old", m_context.NewNumberFromInt32(1));
        object.m_memberPolicy = c.policy;
        m_context.ClearException();
        Set(&object, c.name, m_context.NewNumberFromInt32(9));
        EXPECT_EQ(PendingMessage(m_context), c.message) << c.policy;
        // Reading stays possible under every policy: a refused change leaves old at 1, and a
        // refused addition leaves no member, hence "(none)".
        EXPECT_EQ(MemberText(&object, c.name), c.after) << c.policy;
    }
    m_context.ClearException();
    // A missing member under a closed policy is no placeholder.
    ODDynamicObject closed(nullptr);
    closed.m_memberPolicy = ODDynamicObject::policyFixedSet;
    EXPECT_EQ(closed.GetMember(&m_context, u"x"), nullptr);
}

TEST_F(GenericObjectTest, ValueClassRefusesWhatDoesNotConvertButAcceptsNull) {
    FakeClassServices services;
    const FakeClass base{u"Base", nullptr};
    const FakeClass derived{u"Derived", &base};
    const FakeClass other{u"Other", nullptr};
    ODDynamicObject map(nullptr);
    map.m_pValueClass = base.Get();

    // The base walk goes from Derived to Base and finds the value class, so the object is stored;
    // it has no members and prints as "{}".
    Set(&map, u"ok", new ODGenericObject(derived.Get()));
    EXPECT_EQ(PendingMessage(m_context), "");
    EXPECT_EQ(MemberText(&map, u"ok"), "{}");

    Set(&map, u"bad", new ODGenericObject(other.Get()));
    EXPECT_EQ(PendingMessage(m_context), "Base へ型変換できません");
    // Other has no base, so the walk ends without a match. The check comes before the name is
    // added, and the refused member leaves no entry.
    EXPECT_EQ(map.m_members.FindIndex(u"bad"), -1);
    m_context.ClearException();

    Set(&map, u"none", nullptr);
    EXPECT_EQ(PendingMessage(m_context), "");
    // Looks for the entry itself, because MemberText would give "(none)" both for a null member
    // and for a missing one.
    EXPECT_GE(map.m_members.FindIndex(u"none"), 0);
}

// A dynamic object read from a record holds its values directly; setting
// such a member later stores a Pointer.
TEST_F(GenericObjectTest, RecordReadValuesAreStoredDirectly) {
    ODDynamicObject source(nullptr);
    Set(&source, u"a", m_context.NewNumberFromInt32(4));
    SSmartBuffer file;
    ASSERT_EQ(source.WriteBinary(&m_context, &file), 0);
    // Writing leaves the position behind the last byte, and ReadBinary starts at the current
    // position.
    file.Seek(0, SSystem::SFILE_SEEK_BEGIN);
    ODDynamicObject object(nullptr);
    ASSERT_EQ(object.ReadBinary(&m_context, &file), 0);
    ODObject* pDirect = object.m_members.GetAt(0)->m_pValue;
    ASSERT_NE(pDirect, nullptr);
    EXPECT_EQ(pDirect->m_idType, ODObject::typePointer);  // it was a Pointer when written

    // Define on the table adds no Pointer, so n starts as a bare number. The Set below cannot
    // rebind anything and puts a Pointer there instead.
    ODDynamicObject plain(nullptr);
    m_context.ReleaseObject(
        plain.m_members.Define(&m_context, u"n", m_context.NewNumberFromInt32(1)));
    Set(&plain, u"n", m_context.NewNumberFromInt32(2));
    EXPECT_EQ(plain.m_members.GetAt(0)->m_pValue->m_idType, ODObject::typePointer);
    EXPECT_EQ(MemberText(&plain, u"n"), "2");
}

// Another thread changes the table only under the global lock, and so does
// RemoveMember: while the lock is held elsewhere it waits.
TEST_F(GenericObjectTest, DynamicRemoveMemberTakesTheGlobalLock) {
    ODDynamicObject object(nullptr);
    Set(&object, u"a", m_context.NewNumberFromInt32(1));
    // Read while the thread may be running, so it is atomic. pRemoved is plain because it is read
    // only after the join.
    std::atomic<bool> bDone{false};
    ODObject* pRemoved = nullptr;
    // Taken before the thread starts; otherwise the removal could finish before the lock is held.
    SSystem::g_csmutexGlobal->Lock();
    std::thread remover([&] {
        // Passes no context, so the second thread does not use the fixture's.
        pRemoved = object.RemoveMember(nullptr, u"a");
        bDone = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Must not end the test on failure: the lock would stay held and the running thread would be
    // destroyed unjoined, which terminates the process.
    EXPECT_FALSE(bDone.load());
    // Must precede the join, which would otherwise wait for a thread that waits for this lock.
    SSystem::g_csmutexGlobal->Unlock();
    remover.join();
    EXPECT_TRUE(bDone.load());
    ASSERT_NE(pRemoved, nullptr);
    EXPECT_EQ(object.GetElementCount(), 0);
    m_context.ReleaseObject(pRemoved);
}

// An object that reaches itself through its members: the recursive
// operations stop at the nesting cap and fail.
TEST_F(GenericObjectTest, SelfReachingObjectsStopAtTheNestingCap) {
    auto* pObject = new ODDynamicObject(nullptr);
    // The member takes over the count passed to Set, so the object needs one more for the test
    // itself.
    ODObject::AddRef(pObject);
    Set(pObject, u"self", pObject);
    Set(pObject, u"n", m_context.NewNumberFromInt32(1));

    SString strText;
    EXPECT_FALSE(pObject->ToString(strText));
    // A clone shares the member Pointers' targets: it does not recurse.
    ScriptTest::Held clone(m_context, pObject->Clone(&m_context));
    EXPECT_NE(clone.Get(), nullptr);
    EXPECT_EQ(PendingMessage(m_context), "");
    // Duplicate follows the targets, unlike Clone, so it runs round the cycle until the cap and
    // gives null with the message set.
    EXPECT_EQ(pObject->Duplicate(&m_context), nullptr);
    EXPECT_EQ(PendingMessage(m_context), ScriptTest::Utf8(kODNestingTooDeep));
    m_context.ClearException();
    SSmartBuffer file;
    EXPECT_NE(pObject->WriteBinary(&m_context, &file), 0);
    SSystem::SXMLDocument element;
    EXPECT_NE(pObject->WriteXML(&m_context, &element), 0);
    ScriptTest::VectorOutput out;
    pObject->Dump(&out, -1, u"");  // ends
    EXPECT_FALSE(out.m_bytes.empty());
    // Each failed operation must leave as many levels as it entered; a leftover would bring the
    // cap nearer for whatever runs next.
    EXPECT_EQ(t_nODNestingDepth, 0);

    // A generic object that holds itself: its clone recurses through it.
    auto* pGeneric = new ODGenericObject(nullptr);
    ODObject::AddRef(pGeneric);
    Put(pGeneric->m_members, u"self", pGeneric);
    EXPECT_EQ(pGeneric->Clone(&m_context), nullptr);
    EXPECT_EQ(PendingMessage(m_context), ScriptTest::Utf8(kODNestingTooDeep));
    m_context.ClearException();
    EXPECT_FALSE(pGeneric->ToString(strText));
    // Takes the object out of its own table and drops that count; until then the cycle would keep
    // it alive after the test let go.
    m_context.ReleaseObject(pGeneric->RemoveMember(&m_context, u"self"));
    m_context.ReleaseObject(pGeneric);

    // A text below the cap still works afterwards.
    ODDynamicObject plain(nullptr);
    EXPECT_EQ(Text(&plain), "{}");

    // Break the cycle.
    m_context.ReleaseObject(pObject->RemoveMember(&m_context, u"self"));
    // Gives up the test's own count. The clone above shares pObject as a target and may hold it
    // until the scope ends.
    m_context.ReleaseObject(pObject);
}

}  // namespace
