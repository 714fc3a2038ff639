// The library's classes at a machine's start-up: entered by name, their
// members defined on first need, the same whatever order they are needed in.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/script/od_context.h"
#include "common/script/od_thread.h"
#include "common/script/od_virtual_machine.h"
#include "common/script_classes/od_script_class_library.h"
#include "common/system/s_string.h"

namespace {

using namespace Ondrel;

// The classes of the machine's table, by name: those whose members wait,
// or those defined.
std::vector<std::u16string> TableNames(ODVirtualMachine& vm, bool bWaiting) {
    std::vector<std::u16string> names;
    for (uint32_t i = 0; i < vm.m_classTable.GetCount(); ++i) {
        ODObject* pValue = vm.m_classTable.GetAt(i)->m_pValue;
        if (pValue == nullptr || pValue->m_idType != ODObject::typeClass) {
            continue;
        }
        auto* pClass = static_cast<ODClass*>(pValue);
        if ((pClass->m_deferredState.load() != 0) == bWaiting) {
            names.emplace_back(pClass->GetName().GetText());
        }
    }
    return names;
}

bool Has(const std::vector<std::u16string>& names, const char16_t* pwszName) {
    return std::find(names.begin(), names.end(), pwszName) != names.end();
}

TEST(ODLibraryStartUp, AnEmptyScriptDefinesOnlyWhatTheMainThreadNeeds) {
    odRegisterScriptClassLibrary();
    ODVirtualMachine vm;
    vm.Initialize(0x7F);
    // The global namespace is empty when the groups are set up (their
    // deferred definitions look past it).
    EXPECT_EQ(vm.m_members.GetCount(), 0u);
    ASSERT_NE(vm.RunScript(vm.GetMainContext(), u"", u"empty"), nullptr);
    const std::vector<std::u16string> waiting = TableNames(vm, true);
    EXPECT_EQ(vm.GetWaitingClassCount(), waiting.size());
    for (const char16_t* pwszName : {u"System",
                                     u"Console",
                                     u"Math",
                                     u"Date",
                                     u"File",
                                     u"InputStream",
                                     u"OutputStream",
                                     u"RandomAccessFile",
                                     u"SmartBufferFile",
                                     u"PelFileArchiver",
                                     u"HttpInputStream",
                                     u"UsageMatcher",
                                     u"StringParser",
                                     u"CRC32Context",
                                     u"MD5DigestContext",
                                     u"Randomizer",
                                     u"Encrypt32OutputStream",
                                     u"Decrypt32InputStream",
                                     u"EncryptRSA96OutputStream",
                                     u"DecryptRSA96InputStream"}) {
        EXPECT_TRUE(Has(waiting, pwszName)) << SSystem::SString(pwszName).GetLength();
    }
    // The main thread object is a Thread: its class is defined, with its
    // base.
    const std::vector<std::u16string> defined = TableNames(vm, false);
    EXPECT_TRUE(Has(defined, u"Thread"));
    EXPECT_TRUE(Has(defined, u"Runnable"));
    ASSERT_NE(vm.GetMainThread(), nullptr);
    EXPECT_EQ(vm.GetMainThread()->GetClass(), vm.FindClass(u"Thread"));

    // A cipher stream first: its base is defined first, the rest waits.
    ODClass* pDecrypt = vm.FindClass(u"Decrypt32InputStream");
    ASSERT_NE(pDecrypt, nullptr);
    EXPECT_TRUE(pDecrypt->IsDerivedFrom(vm.FindClass(u"InputStream")));
    EXPECT_NE(pDecrypt->PeekMethod(u"read"), nullptr);
    EXPECT_LT(vm.GetWaitingClassCount(), waiting.size());
    EXPECT_GT(vm.GetWaitingClassCount(), 0u);
}

// Every class's declaration text (its members, methods and their order)
// is the same whether the classes are first needed in their registration
// order or in the reverse one.
TEST(ODLibraryStartUp, DeclarationsDoNotDependOnTheOrderOfFirstUse) {
    odRegisterScriptClassLibrary();
    ODVirtualMachine forward;
    forward.Initialize(0x7F);
    ODVirtualMachine backward;
    backward.Initialize(0x7F);
    std::vector<std::u16string> names = TableNames(forward, true);
    ASSERT_GT(names.size(), 10u);
    std::vector<std::u16string> reversed(names.rbegin(), names.rend());
    for (const std::u16string& name : names) {
        ASSERT_NE(forward.FindClass(name.c_str()), nullptr);
    }
    for (const std::u16string& name : reversed) {
        ASSERT_NE(backward.FindClass(name.c_str()), nullptr);
    }
    EXPECT_EQ(forward.GetWaitingClassCount(), 0u);
    EXPECT_EQ(backward.GetWaitingClassCount(), 0u);
    for (const std::u16string& name : names) {
        SSystem::SString strForward;
        SSystem::SString strBackward;
        forward.FindClass(name.c_str())->WriteDeclaration(forward.GetMainContext(), strForward);
        backward.FindClass(name.c_str())->WriteDeclaration(backward.GetMainContext(), strBackward);
        EXPECT_TRUE(strForward == strBackward) << SSystem::SString(name.c_str()).GetLength();
        EXPECT_GT(strForward.GetLength(), 0u);
    }
}

}  // namespace
