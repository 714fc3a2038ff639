// A context shell ready to run byte code: a VM over the standard object
// space whose system calls are a table of test natives, a stack object and a
// data object in its heap, and code images in the VM's code table.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/vm/vcs_context_shell.h"
#include "common/vm/vcs_native_binding.h"
#include "common/vm/vcs_object.h"
#include "support/vm_runner.h"

namespace VmTest {

using Native = const char16_t* (*)(VCSMirel2::Context* pContext, uint64_t* pArgs);

// System call n is natives[n]; unhandled exceptions are recorded.
class ShellVM : public RunnerVM {
public:
    const char16_t* SystemCall(VCSMirel2::Context* pContext, uint32_t nIndex,
                               uint64_t* pArgs) override {
        if (nIndex < m_natives.size() && m_natives[nIndex] != nullptr) {
            return m_natives[nIndex](pContext, pArgs);
        }
        return u"system call empty vector ()";
    }
    // Inline variant n stands for natives[n] inside the interpreter's loop
    // (NativeBinding::INLINE_DECLINED leaves the call to it).
    bool CallInlineNative(VCSMirel2::Context* pContext, uint32_t nIndex, uint64_t* pArgs,
                          const char16_t*& pwszResult) override {
        if (nIndex >= m_inline.size() || m_inline[nIndex] == nullptr) {
            return false;
        }
        const char16_t* m = m_inline[nIndex](pContext, pArgs);
        if (m == VCSMirel2::NativeBinding::INLINE_DECLINED) {
            return false;
        }
        pwszResult = m;
        return true;
    }
    // The context's inline calls go through the CallInlineNative above.
    bool CallInlineSystemCall(VCSMirel2::Context* pContext, uint32_t nReturnOffset) override {
        return VCSMirel2::VirtualMachine::CallInlineSystemCall(pContext, nReturnOffset);
    }
    InlineVariant PrepareInlineSystemCall(VCSMirel2::Context* pContext, uint32_t nReturnOffset,
                                          uint64_t** ppSlots) override {
        return VCSMirel2::VirtualMachine::PrepareInlineSystemCall(pContext, nReturnOffset, ppSlots);
    }
    // Counts the interrupt requests handed over (then as the base class).
    uint32_t OnInterruptRequest(VCSMirel2::Context* pContext, uint32_t nFlags) override {
        ++m_nInterrupts;
        return RunnerVM::OnInterruptRequest(pContext, nFlags);
    }
    int m_nInterrupts = 0;
    void ReportUnhandledException(VCSMirel2::Context*, const char16_t* pwszMessage) override {
        m_reports.emplace_back(pwszMessage);
    }

    uint64_t GetFunctionAddress(const char16_t* pwszName, const char16_t* pwszSecond) override {
        m_strFunction = pwszName != nullptr ? pwszName : u"(null)";
        m_strFunction += u"|";
        m_strFunction += pwszSecond != nullptr ? pwszSecond : u"(null)";
        return 0x1234;
    }

    std::vector<Native> m_natives;
    std::vector<Native> m_inline;
    std::u16string m_strFunction;
    std::vector<std::u16string> m_reports;
};

// A shell whose stack never grows: a growth request is a stack overflow.
class TestShell : public VCSMirel2Processor::ContextShell {
public:
    uint32_t OnStackGrow(uint32_t nFlags) override {
        ++m_nGrowRequests;
        ClearFlags(VCSMirel2Processor::FLAG_STACK_GROW);
        RaiseFlags(VCSMirel2Processor::FLAG_STACK_OVERFLOW);
        return (nFlags & ~uint32_t(VCSMirel2Processor::FLAG_STACK_GROW)) |
               VCSMirel2Processor::FLAG_STACK_OVERFLOW;
    }
    int m_nGrowRequests = 0;
    // Counts the bindings between passes; before binding number
    // m_nRaiseAtAttach (from 1) raises m_nRaiseBits, as another thread may
    // at that moment.
    int AttachCode() override {
        if (++m_nAttachCalls == m_nRaiseAtAttach) {
            RaiseFlags(m_nRaiseBits);
        }
        return ContextShell::AttachCode();
    }
    int m_nAttachCalls = 0;
    int m_nRaiseAtAttach = 0;
    uint32_t m_nRaiseBits = 0;
    // After a system call was served and its flags read, raises
    // m_nRaiseAfterSystemCall once, as another thread may at that moment.
    uint32_t OnSystemCall(uint32_t nFlags) override {
        const uint32_t f = ContextShell::OnSystemCall(nFlags);
        RaiseFlags(m_nRaiseAfterSystemCall);
        m_nRaiseAfterSystemCall = 0;
        return f;
    }
    uint32_t m_nRaiseAfterSystemCall = 0;
};

class ShellRig {
public:
    static constexpr uint32_t kCode = 0x01000000;
    static constexpr uint32_t kOtherCode = 0x01000001;

    explicit ShellRig(uint32_t nStackSize = 0x1000, uint32_t nDataSize = 0x1000) {
        m_nStackSize = nStackSize;
        m_nStack = AddBuffer(nStackSize, &m_pStack);
        m_nData = AddBuffer(nDataSize, &m_pData);
        for (auto& p : m_code) {
            p = new VCSMirel2::BufferObject();
            m_vm.GetList(1)->Add(p);
        }
        m_pShell = std::make_unique<TestShell>();
        m_pShell->Initialize(nStackSize, uint32_t(m_nStack >> 32));
        m_pShell->vm = &m_vm;
        m_pShell->owner = m_pShell.get();
    }
    ~ShellRig() {
        m_pShell.reset();
        m_vm.GetList(1)->SetCount(0);
        for (auto* p : m_code) {
            delete p;
        }
    }
    ShellRig(const ShellRig&) = delete;
    ShellRig& operator=(const ShellRig&) = delete;

    // Copies code into the image of handle kCode (or kOtherCode).
    void Load(const std::vector<uint8_t>& code, uint32_t hCode = kCode) {
        VCSMirel2::BufferObject* p = m_code[hCode & 1];
        p->Allocate(uint32_t(code.size()), 0);
        std::memcpy(p->GetData(), code.data(), code.size());
    }

    TestShell& Shell() { return *m_pShell; }
    ShellVM& VM() { return m_vm; }
    uint64_t& Reg(uint32_t r) { return m_pShell->regs[r]; }
    uint64_t StackPointer() const { return m_nStack; }
    uint64_t DataPointer() const { return m_nData; }
    uint8_t* StackHost() const { return m_pStack; }
    uint8_t* DataHost() const { return m_pData; }
    uint32_t StackSize() const { return m_nStackSize; }
    // The stack pointer's low half.
    uint32_t Sp() const { return uint32_t(m_pShell->regs[VCSMirel2Processor::REG_SP]); }

private:
    uint64_t AddBuffer(uint32_t nSize, uint8_t** ppHost) {
        auto* p = new VCSMirel2::BufferObject();
        p->Allocate(nSize, 0);
        std::memset(p->GetData(), 0, nSize);
        *ppHost = p->GetData();
        return m_vm.AddObject(p, 0);
    }

    ShellVM m_vm;
    std::unique_ptr<TestShell> m_pShell;
    VCSMirel2::BufferObject* m_code[2] = {};
    uint64_t m_nStack = 0;
    uint64_t m_nData = 0;
    uint8_t* m_pStack = nullptr;
    uint8_t* m_pData = nullptr;
    uint32_t m_nStackSize = 0;
};

}  // namespace VmTest
