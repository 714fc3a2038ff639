// The script machine's start: the built-in class table, the class registry,
// the global namespace and the two contexts.
#include "common/script/od_virtual_machine.h"

#include <gtest/gtest.h>

#include <string>

#include "common/script/od_context.h"
#include "common/script/od_number.h"

namespace {

using namespace Ondrel;

std::u16string NameOf(ODClass* pClass) {
    return pClass != nullptr ? std::u16string(pClass->GetName().GetText()) : u"(null)";
}

TEST(ODVirtualMachine, BuiltinClassTableInItsOrder) {
    auto* pVM = new ODVirtualMachine;
    pVM->Initialize(0);
    static const char16_t* const kNames[ODVirtualMachine::kBuiltinClassCount] = {
        u"Class",         u"var",          u"Function",     u"boolean",        u"Integer",
        u"Number",        u"String",       u"Array",        u"ArrayBuffer",    u"Exception",
        u"Object",        u"HashMap",      u"Structure",    u"boolean",        u"byte",
        u"short",         u"char",         u"int",          u"long",           u"float",
        u"double",        u"Uint8Pointer", u"Int8Pointer",  u"Uint16Pointer",  u"Int16Pointer",
        u"Uint32Pointer", u"Int32Pointer", u"Int64Pointer", u"Float32Pointer", u"Float64Pointer"};
    for (int32_t i = 0; i < ODVirtualMachine::kBuiltinClassCount; ++i) {
        EXPECT_EQ(NameOf(pVM->GetBuiltinClass(i)), kNames[i]) << i;
        // Each context copies the table.
        EXPECT_EQ(pVM->GetMainContext()->GetBuiltinClass(i), pVM->GetBuiltinClass(i));
        EXPECT_EQ(pVM->GetParseContext()->GetBuiltinClass(i), pVM->GetBuiltinClass(i));
    }
    EXPECT_EQ(pVM->GetBuiltinClass(13), pVM->GetBuiltinClass(3));
    // 29 distinct names.
    EXPECT_EQ(pVM->GetClassCount(), 29u);
    EXPECT_EQ(pVM->FindClass(u"int"), pVM->GetBuiltinClass(17));
    EXPECT_EQ(pVM->FindClass(u"System"), nullptr);
    // "Class" derives from "Object"; every class is initialised.
    EXPECT_TRUE(pVM->GetBuiltinClass(0)->IsDerivedFrom(pVM->GetBuiltinClass(10)));
    for (int32_t i = 0; i < ODVirtualMachine::kBuiltinClassCount; ++i) {
        EXPECT_EQ(pVM->GetBuiltinClass(i)->m_flagInitialized, 1) << i;
    }
    // The parse context holds one definition namespace in a frame entry.
    ASSERT_EQ(pVM->GetParseContext()->GetScopeCount(), 1u);
    EXPECT_EQ(pVM->GetParseContext()->m_scopes[0].m_flagFunctionFrame, 1);
    delete pVM;
}

TEST(ODVirtualMachine, GlobalNamesAreDefinedOnce) {
    auto* pVM = new ODVirtualMachine;
    pVM->Initialize(0);
    ODContext* pContext = pVM->GetMainContext();
    pContext->ReleaseObject(pVM->DefineMember(pContext, u"x", pContext->NewInteger(1, 7)));
    EXPECT_EQ(pVM->DefineMember(pContext, u"x", pContext->NewInteger(2, 7)), nullptr);
    ASSERT_NE(pContext->GetException(), nullptr);
    SSystem::SString strMessage;
    pContext->GetException()->ToString(strMessage);
    EXPECT_EQ(std::u16string(strMessage.GetText()), u"x は二重定義です");
    pContext->ClearException();
    ODObject* pValue = pVM->GetMember(pContext, u"x");
    int64_t n = 0;
    ASSERT_NE(pValue, nullptr);
    EXPECT_TRUE(pValue->GetInteger(n));
    EXPECT_EQ(n, 1);
    pContext->ReleaseObject(pValue);
    // SetMember replaces.
    pContext->ReleaseObject(pVM->SetMember(pContext, u"x", pContext->NewInteger(3, 7)));
    pValue = pVM->GetMember(pContext, u"x");
    EXPECT_TRUE(pValue->GetInteger(n));
    EXPECT_EQ(n, 3);
    pContext->ReleaseObject(pValue);
    delete pVM;
}

TEST(ODVirtualMachine, ExceptionClassesAreMadeOnce) {
    auto* pVM = new ODVirtualMachine;
    pVM->Initialize(0);
    ODClass* pClass = pVM->GetExceptionClass(u"IOException");
    ASSERT_NE(pClass, nullptr);
    EXPECT_EQ(pVM->GetExceptionClass(u"IOException"), pClass);
    EXPECT_TRUE(pClass->IsDerivedFrom(pVM->GetBuiltinClass(9)));
    EXPECT_EQ(pVM->GetClassCount(), 30u);
    // Errors of a named class use it.
    ODContext* pContext = pVM->GetMainContext();
    pContext->ThrowError(u"gone", u"IOException");
    ASSERT_NE(pContext->GetException(), nullptr);
    EXPECT_EQ(pContext->GetException()->GetClass(), pClass);
    pContext->ClearException();
    delete pVM;
}

}  // namespace
