// A processor context ready to run byte code, for the tests, the fuzz
// targets and the benchmarks: a VM over the standard object space, a stack
// object and a data object registered in it, and a code image in host memory
// attached as the current one.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "common/vm/vcs_context.h"
#include "common/vm/vcs_object.h"
#include "common/vm/vcs_standard_vm.h"

namespace VmTest {

// The standard VM's object space with the remaining operations stubbed.
class RunnerVM : public VCSMirel2::StandardVM {
public:
    const char16_t* GetVMClassName() const override { return u"RunnerVM"; }
    const char16_t* SystemCall(VCSMirel2::Context*, uint32_t, uint64_t*) override {
        return nullptr;
    }
    int WaitWhileRunning(VCSMirel2::Context*, SSystem::SSynchronismInterface*, uint64_t) override {
        return 0;
    }
    void ReportUnhandledException(VCSMirel2::Context*, const char16_t*) override {}
    uint64_t GetFunctionAddress(const char16_t*, const char16_t*) override { return 0; }
};

class VmRunner {
public:
    static constexpr uint32_t kCodeHandle = 0x01000000;

    explicit VmRunner(uint32_t nStackSize = 0x10000, uint32_t nDataSize = 0x10000) {
        m_nStackSize = nStackSize;
        m_nStack = AddBuffer(nStackSize, &m_pStack);
        m_nData = AddBuffer(nDataSize, &m_pData);
        m_pContext = new VCSMirel2Processor::Context();
        Reset();
    }
    ~VmRunner() { delete m_pContext; }
    VmRunner(const VmRunner&) = delete;
    VmRunner& operator=(const VmRunner&) = delete;

    // A fresh context: sp at the top of the stack object, bp 256 bytes
    // below it, the caches empty, the code attached again.
    void Reset() {
        VCSMirel2Processor::Context& c = *m_pContext;
        c.Initialize(m_nStackSize, uint32_t(m_nStack >> 32));
        c.vm = &m_vm;
        c.AttachStack();
        c.regs[VCSMirel2Processor::REG_BP] = m_nStack + m_nStackSize - 256;
        Attach();
    }

    // Copies code in as the current code image.
    void Load(const std::vector<uint8_t>& code) {
        m_code = code;
        Attach();
    }
    // A native-entry table as large as the code image, and the base of the
    // region its entries are offsets into.
    void EnableNative(const uint8_t* pBase) {
        m_native.assign(m_code.size(), 0);
        m_pNativeBase = pBase;
        Attach();
    }
    // The 32-bit entry at a code offset.
    void SetNativeEntry(uint32_t nOffset, uint32_t nEntry) {
        std::memcpy(&m_native[nOffset], &nEntry, 4);
    }

    // Runs from an offset; the flags that stopped the loop.
    uint32_t Run(uint32_t nOffset = 0) {
        m_pContext->ipOffset = nOffset;
        return m_pContext->ExecuteCore();
    }

    VCSMirel2Processor::Context& Context() { return *m_pContext; }
    uint64_t& Reg(uint32_t r) { return m_pContext->regs[r]; }
    RunnerVM& VM() { return m_vm; }
    // VM pointers to byte 0 of the stack and data objects, and their host
    // memory.
    uint64_t StackPointer() const { return m_nStack; }
    uint64_t DataPointer() const { return m_nData; }
    uint8_t* StackHost() const { return m_pStack; }
    uint8_t* DataHost() const { return m_pData; }
    uint32_t StackSize() const { return m_nStackSize; }

private:
    uint64_t AddBuffer(uint32_t nSize, uint8_t** ppHost) {
        auto* p = new VCSMirel2::BufferObject();
        p->Allocate(nSize, 0);
        VCSMirel2::BUFFER_INFO info{};
        p->GetBufferInfo(info);
        *ppHost = static_cast<uint8_t*>(info.m_pHost);
        // Cases read what they did not write as zero, whatever an earlier
        // runner's buffers left in this memory.
        if (*ppHost != nullptr) {
            std::memset(*ppHost, 0, nSize);
        }
        return m_vm.AddObject(p, 0);
    }
    void Attach() {
        m_pContext->AttachCodeImage(kCodeHandle, m_code.empty() ? nullptr : m_code.data(),
                                    uint32_t(m_code.size()),
                                    m_native.empty() ? nullptr : m_native.data(), m_pNativeBase);
    }

    RunnerVM m_vm;
    VCSMirel2Processor::Context* m_pContext = nullptr;
    uint64_t m_nStack = 0;
    uint64_t m_nData = 0;
    uint8_t* m_pStack = nullptr;
    uint8_t* m_pData = nullptr;
    uint32_t m_nStackSize = 0;
    std::vector<uint8_t> m_code;
    std::vector<uint8_t> m_native;
    const uint8_t* m_pNativeBase = nullptr;
};

}  // namespace VmTest
