// A stand-in VM thread for the standard VM's tests: it lives in the thread
// heap like a real one and records the functions it is asked to run instead
// of interpreting them (r0 gets the offset plus one; the offset 0xBAD fails).
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "common/vm/vcs_context.h"
#include "common/vm/vcs_standard_vm.h"

namespace VmTest {

class StubThread : public VCSMirel2::BufferObject, public VCSMirel2::VMThread {
public:
    static constexpr uint32_t kFailingOffset = 0xBAD;

    const char16_t* GetVMClassName() const override { return u"SSystem::Thread"; }
    VCSMirel2::Object* GetThreadObject() override { return this; }
    VCSMirel2::Context* GetThreadContext() override { return m_context.get(); }
    void AttachToVM(VCSMirel2::VirtualMachine* pVM) override {
        if (GetHandle() == 0) {
            pVM->AddObject(this, VCSMirel2::VM_HEAP_KIND_THREAD);
        }
        m_context->Initialize(0x1000000, GetHandle());
        m_context->vm = pVM;
    }
    const char16_t* RunFunction(uint32_t nOffset, uint32_t hCode, const uint64_t* pArgs,
                                uint32_t nCount) override {
        m_calls.emplace_back(hCode, nOffset);
        m_args.assign(pArgs, pArgs + nCount);
        if (nOffset == kFailingOffset) {
            return u"stub failure";
        }
        m_context->regs[0] = nOffset + 1;
        return nullptr;
    }
    void AbortThread() override { ++m_nAborts; }

    int PrepareSave(VCSMirel2::VirtualMachine*, VCSMirel2::Context*) override {
        ++m_nPrepared;
        return 0;
    }
    int SaveState(SSystem::SFileInterface* pFile, VCSMirel2::VirtualMachine*,
                  VCSMirel2::Context*) override {
        return pFile->Write(&m_nMark, 4) == 4 ? 0 : 1;
    }
    int LoadState(SSystem::SFileInterface* pFile, VCSMirel2::VirtualMachine*,
                  VCSMirel2::Context*) override {
        return pFile->Read(&m_nMark, 4) == 4 ? 0 : 1;
    }

    std::vector<std::pair<uint32_t, uint32_t>> m_calls;  // (handle, offset)
    std::vector<uint64_t> m_args;
    int m_nAborts = 0;
    int m_nPrepared = 0;
    uint32_t m_nMark = 0;
    // Held apart: the object's own allocation is not 16-byte aligned.
    std::unique_ptr<VCSMirel2Processor::Context> m_context =
        std::make_unique<VCSMirel2Processor::Context>();
};

// The test VM whose threads are stand-ins.
class ThreadedTestVM : public TestVM {
public:
    VCSMirel2::VMThread* CreateThread() override { return new StubThread(); }
    StubThread* Main() { return static_cast<StubThread*>(GetMainThread()); }
};

}  // namespace VmTest
