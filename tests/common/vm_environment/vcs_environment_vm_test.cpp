// The environment VM: its class and its script-host base.
#include <gtest/gtest.h>

#include "common/vm_environment/vcs_environment_vm.h"

using namespace VCSMirel2;

TEST(VmEnvironmentVM, ClassNameAndKind) {
    EnvironmentVM vm;
    EXPECT_EQ(std::u16string(vm.GetVMClassName()), u"VCSMirel2::EnvironmentVM");
    // The three checks climb the runtime class chain, from the class itself to its bases
    // ScriptHostVM and StandardVM.
    EXPECT_TRUE(vm.IsKindOf(&EnvironmentVM::m_RuntimeClass));
    EXPECT_TRUE(vm.IsKindOf(&ScriptHostVM::m_RuntimeClass));
    EXPECT_TRUE(vm.IsKindOf(&StandardVM::m_RuntimeClass));
}

TEST(VmEnvironmentVM, IsAScriptHost) {
    EnvironmentVM vm;
    ScriptHostVM* pHost = &vm;
    // Attaching a null thread returns 1 and adds nothing, so the count stays at 0.
    EXPECT_EQ(pHost->AttachScriptThread(nullptr), 1);
    EXPECT_EQ(pHost->GetScriptThreadCount(), 0u);
}
