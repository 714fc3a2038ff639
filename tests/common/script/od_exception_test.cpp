/*
 * Checks how a script exception object behaves when it is built directly, asked for its class by
 * name, copied, written out and released. The exceptions are made either on the stack, with a null
 * or made-up class pointer, or by a context, which then also releases them. Two tests use a guard
 * object for the class services. One of these also replaces an entry of the global service table
 * and has to put the table back before it ends. Objects returned by member calls belong to the
 * test, which gives them back to the context.
 */
#include "common/script/od_exception.h"

#include <gtest/gtest.h>

#include "common/script/od_context.h"
#include "common/script/od_generic_object.h"
#include "common/script/od_number.h"
#include "common/system/s_byte_buffer.h"
#include "od_member_test_support.h"
#include "script_test_support.h"

using namespace Ondrel;
using ScriptTest::Text;

// A null message has to act like an empty one: both give a text of "" and still count as success.
TEST(ODException, MessageAndType) {
    struct Case {
        const char16_t* pwszMessage;
        const char* pszText;
    };
    const Case cases[] = {
        {u"", ""},
        {nullptr, ""},
        {u"零除算エラー", "零除算エラー"},
    };
    for (const Case& test : cases) {
        ODException exception(nullptr, test.pwszMessage, nullptr, 0);
        // The string starts with old text, so the two cases that expect "" pass only if ToString
        // overwrites what was there.
        SSystem::SString str(u"old");
        EXPECT_TRUE(exception.ToString(str));
        EXPECT_EQ(ScriptTest::Utf8(str), test.pszText);
        EXPECT_EQ(exception.m_idType, ODObject::typeGenericObject);
        EXPECT_EQ(exception.GetElementCount(), 0);
        EXPECT_EQ(exception.GetRefCount(), 1);
        EXPECT_EQ(exception.m_attributes, 0u);
        EXPECT_EQ(ScriptTest::Utf8(exception.GetTypeName()), "Exception");
        EXPECT_STREQ(exception.GetClassName(), "Ondrel::ODException");
    }
}

TEST(ODException, InstanceOfNameFallsBackToTheClass) {
    ScriptTest::NoClassServices noServices;
    // The whole table is copied before one entry is replaced and is written back at the end. The
    // checks in between are all EXPECT, which carries on after a failure; an ASSERT here could
    // return with the stub still installed.
    ODClassServices saved = g_odClassServices;
    g_odClassServices.m_pfnIsDerivedFromName = [](ODClass*, const char16_t* pwszName) {
        return SSystem::vslCompareText(pwszName, u"IOException") == 0 ||
               SSystem::vslCompareText(pwszName, u"Exception") == 0;
    };
    // The address is just a non-null mark and points at no class. The stub above leaves its class
    // argument unread, so the answer depends on the name alone.
    ODException named(reinterpret_cast<ODClass*>(uintptr_t(0x10)), u"m", nullptr, 0);
    ODException classless(nullptr, u"m", nullptr, 0);
    EXPECT_EQ(named.InstanceOfName(u"Exception"), &named);
    EXPECT_EQ(named.InstanceOfName(u"IOException"), &named);
    EXPECT_EQ(named.InstanceOfName(u"Number"), nullptr);
    EXPECT_EQ(classless.InstanceOfName(u"Exception"), &classless);
    // The stub would accept IOException, so a null result shows that an exception without a class
    // is not matched through it. "Exception" still matches on the line before.
    EXPECT_EQ(classless.InstanceOfName(u"IOException"), nullptr);
    g_odClassServices = saved;
}

TEST(ODException, ReleasedThroughAContextIsDeletedNotPooled) {
    ODContext context;
    ODException* p = context.NewDefaultException(u"gone");
    context.ReleaseObject(p);
    // Each pooled type id is checked, so the exception may not land in the pool of some other type
    // either.
    for (int32_t id = 0; id < ODObject::kPooledTypeCount; ++id) {
        EXPECT_EQ(context.GetPooledCount(id), 0);
    }
}

// A copy is a plain generic object of the same class: the members are copied,
// the message is not. Without members its text is "{}".
TEST(ODException, CopiesAreGenericObjectsWithTheMembers) {
    ScriptTest::NoClassServices noServices;
    ODContext context;
    const ODClass* pClass = reinterpret_cast<ODClass*>(uintptr_t(0x20));
    struct Case {
        const char* pszName;
        bool bMember;
        bool bClone;
        const char* pszText;
    };
    const Case cases[] = {
        {"duplicate", false, false, "{}"},
        {"clone", false, true, "{}"},
        // A Number's copy is its real form (the integral 7 copies as 7.0).
        {"duplicate with a member", true, false, "{code:7.,}"},
        {"clone with a member", true, true, "{code:7.,}"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.pszName);
        ODException exception(const_cast<ODClass*>(pClass), u"failed", nullptr, 3);
        if (test.bMember) {
            // DefineMember hands back an object that the caller owns, so it is released at once;
            // the member itself stays in the exception.
            context.ReleaseObject(
                exception.DefineMember(&context, u"code", context.NewNumberFromInt32(7)));
        }
        ScriptTest::Held copy(
            context, test.bClone ? exception.Clone(&context) : exception.Duplicate(&context));
        ASSERT_NE(copy.Get(), nullptr);
        // The first cast must fail and the second succeed: together they pin the copy's C++ type,
        // which m_idType cannot do, as exceptions carry typeGenericObject too.
        EXPECT_EQ(vslDynamicCast<ODException>(copy.Get()), nullptr);
        ASSERT_NE(vslDynamicCast<ODGenericObject>(copy.Get()), nullptr);
        EXPECT_EQ(copy->m_idType, ODObject::typeGenericObject);
        EXPECT_EQ(copy->m_pClass, pClass);
        EXPECT_EQ(copy->GetRefCount(), 1);
        EXPECT_EQ(Text(copy.Get()), test.pszText);
        EXPECT_EQ(Text(&exception), "failed");
        if (test.bMember) {
            // The copy's member is a value of its own.
            ODObject* pOriginal = exception.GetMember(&context, u"code");
            ODObject* pCopied = copy->GetMember(&context, u"code");
            EXPECT_NE(pOriginal, pCopied);
            // Both objects are held until after the comparison. One released earlier could be
            // reused for the second call and make the addresses match by chance.
            context.ReleaseObject(pOriginal);
            context.ReleaseObject(pCopied);
        }
        EXPECT_EQ(ScriptTest::PendingMessage(context), "");
    }
}

// An exception carries members like any instance: they are its element list
// and its record body, and releasing it through a context pools them.
TEST(ODException, MembersAreTheGenericObjects) {
    ODContext context;
    ODException* pException = context.NewDefaultException(u"boom");
    ASSERT_NE(pException, nullptr);
    context.ReleaseObject(pException->DefineMember(&context, u"n", context.NewNumberFromInt32(1)));
    EXPECT_EQ(pException->GetElementCount(), 1);
    EXPECT_EQ(ScriptTest::Utf8(pException->GetElementNameAt(0)), "n");
    EXPECT_EQ(Text(pException), "boom");

    // The body holds only the members: count, name, then the value's record.
    SSystem::SSmartBuffer file;
    ASSERT_EQ(pException->WriteBinary(&context, &file), 0);
    std::vector<uint8_t> bytes = ScriptTest::FileBytes(file);
    // Ten bytes are a four-byte count, a four-byte name length and one two-byte character. The
    // check is an ASSERT because the lines below index into the vector.
    ASSERT_GE(bytes.size(), 10u);
    EXPECT_EQ(bytes[0], 1);
    EXPECT_EQ(bytes[4], 1);
    EXPECT_EQ(bytes[8], 'n');

    ODException empty(nullptr, u"", nullptr, 0);
    SSystem::SSmartBuffer emptyFile;
    ASSERT_EQ(empty.WriteBinary(&context, &emptyFile), 0);
    // With no members just the four-byte count is left.
    EXPECT_EQ(ScriptTest::FileBytes(emptyFile).size(), 4u);

    // The pool is still empty here because the exception holds its Number. The count of 1 after
    // the release therefore comes from the member.
    EXPECT_EQ(context.GetPooledCount(ODObject::typeNumber), 0);
    context.ReleaseObject(pException);
    EXPECT_EQ(context.GetPooledCount(ODObject::typeNumber), 1);
}
