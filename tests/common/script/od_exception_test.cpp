#include "common/script/od_exception.h"

#include <gtest/gtest.h>

#include "common/script/od_context.h"
#include "script_test_support.h"

using namespace Ondrel;
using ScriptTest::Text;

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
        SSystem::SString str(u"old");
        EXPECT_TRUE(exception.ToString(str));
        EXPECT_EQ(ScriptTest::Utf8(str), test.pszText);
        EXPECT_EQ(exception.m_idType, ODObject::typeGenericObject);
        EXPECT_EQ(exception.GetRefCount(), 1);
        EXPECT_EQ(exception.m_attributes, 0u);
        EXPECT_EQ(ScriptTest::Utf8(exception.GetTypeName()), "Exception");
        EXPECT_STREQ(exception.GetClassName(), "Ondrel::ODException");
    }
}

TEST(ODException, InstanceOfNameFallsBackToTheClass) {
    ODClassServices saved = g_odClassServices;
    g_odClassServices.m_pfnIsDerivedFromName = [](ODClass*, const char16_t* pwszName) {
        return SSystem::vslCompareText(pwszName, u"IOException") == 0 ||
               SSystem::vslCompareText(pwszName, u"Exception") == 0;
    };
    ODException named(reinterpret_cast<ODClass*>(uintptr_t(0x10)), u"m", nullptr, 0);
    ODException classless(nullptr, u"m", nullptr, 0);
    EXPECT_EQ(named.InstanceOfName(u"Exception"), &named);
    EXPECT_EQ(named.InstanceOfName(u"IOException"), &named);
    EXPECT_EQ(named.InstanceOfName(u"Number"), nullptr);
    EXPECT_EQ(classless.InstanceOfName(u"Exception"), &classless);
    EXPECT_EQ(classless.InstanceOfName(u"IOException"), nullptr);
    g_odClassServices = saved;
}

TEST(ODException, ReleasedThroughAContextIsDeletedNotPooled) {
    ODContext context;
    ODException* p = context.NewDefaultException(u"gone");
    context.ReleaseObject(p);
    for (int32_t id = 0; id < ODObject::kPooledTypeCount; ++id) {
        EXPECT_EQ(context.GetPooledCount(id), 0);
    }
}
