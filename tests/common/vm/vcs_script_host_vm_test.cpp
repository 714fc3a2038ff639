// The script host's threads: a thread object registered in the
// thread heap with a fresh context and a stack, taken back and deleted; and
// segments mapped under the VM's lock.
#include <gtest/gtest.h>

#include <cstring>

#include "common/vm/vcs_context.h"
#include "common/vm/vcs_script_host_vm.h"
#include "common/vm/vcs_object.h"
#include "common/vm/vcs_thread.h"
#include "common/vm/vcs_virtual_machine.h"

using namespace VCSMirel2;
using VCSMirel2Processor::REG_SP;

TEST(VmScriptHostVM, ClassNameAndKind) {
    ScriptHostVM vm;
    EXPECT_EQ(std::u16string(vm.GetVMClassName()), u"VCSMirel2::ScriptHostVM");
    EXPECT_TRUE(vm.IsKindOf(&StandardVM::m_RuntimeClass));
    EXPECT_TRUE(vm.IsKindOf(&ScriptHostVM::m_RuntimeClass));
}

TEST(VmScriptHostVM, ScriptThreadsAreRegisteredAndTakenBack) {
    ScriptHostVM vm;
    auto* pThread = new ThreadObject();
    vcsAssertLock();
    EXPECT_EQ(vm.AttachScriptThread(pThread), 0);
    vcsAssertUnlock();
    const uint32_t hThread = pThread->GetHandle();
    ASSERT_NE(hThread, 0u);
    EXPECT_EQ(vcsHandleTable(hThread), uint32_t(VM_TABLE_THREAD_HEAP));
    EXPECT_EQ(vm.GetObject(hThread), pThread);
    EXPECT_EQ(pThread->vm, &vm);
    EXPECT_EQ(pThread->regs[REG_SP], vcsMakePointer(hThread, VM_STACK_TOP));
    EXPECT_EQ(vm.GetScriptThreadCount(), 1u);
    EXPECT_EQ(vm.AttachScriptThread(nullptr), 1);

    // The thread runs a function on its stack: the stack grows below the
    // top on demand.
    const uint64_t args[2] = {1, 2};
    EXPECT_EQ(pThread->PushValues(args, 2), nullptr);
    BUFFER_INFO info{};
    ASSERT_NE(vm.MapSegment(info, pThread->regs[REG_SP]), 0);
    EXPECT_GT(info.m_nSize, 0u);
    EXPECT_EQ(info.m_nBase + info.m_nSize, VM_STACK_TOP);

    vm.DetachScriptThread(pThread);
    EXPECT_EQ(vm.GetObject(hThread), nullptr);
    EXPECT_EQ(vm.GetScriptThreadCount(), 0u);
    // A thread never attached is only deleted.
    vm.DetachScriptThread(new ThreadObject());
    vm.DetachScriptThread(nullptr);
}

TEST(VmScriptHostVM, MapSegmentFillsTheRecordOrNothing) {
    ScriptHostVM vm;
    auto* pBuffer = new BufferObject();
    ASSERT_EQ(pBuffer->Allocate(64, 0), 0);
    const uint64_t p = vm.AddObject(pBuffer, 0);
    BUFFER_INFO info{};
    ASSERT_NE(vm.MapSegment(info, p + 10), 0);
    EXPECT_EQ(info.m_nHandle, vcsPointerHandle(p));
    EXPECT_EQ(info.m_nBase, 0u);
    EXPECT_EQ(info.m_nSize, 64u);
    EXPECT_EQ(info.m_pHost, pBuffer->GetData());
    EXPECT_EQ(vm.MapSegment(info, 0x0712345600000000ull), 0);
    EXPECT_EQ(info.m_nSize, 0u);
    EXPECT_EQ(info.m_pHost, nullptr);
    EXPECT_EQ(vm.MapSegment(info, 0), 0);
    vm.ReleaseObject(p, nullptr);
}
