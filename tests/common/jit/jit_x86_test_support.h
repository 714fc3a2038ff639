// A small bench for the x86-64 assemblers: code is generated into a real
// code region (main and cold buffers), finalized, and run on a real VM
// processor context whose memory segments are test arrays.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/jit/jit_code_buffer.h"
#include "common/jit/jit_x86_generic.h"
#include "common/vm/vcs_context.h"
#include "x86_disassembler.h"

namespace JitTest {

using VCSMirel2JIT::CodePos;
using VMContext = VCSMirel2Processor::Context;

// Segments handed out by the test's translation routine.
struct TestSegment {
    uint32_t hObject;
    uint32_t nBase;
    std::vector<uint8_t> bytes;
};

class X86Bench : public ::testing::Test {
protected:
    static constexpr uint32_t STACK_HANDLE = 0x03000001;
    static constexpr uint32_t STACK_BASE = 0x100;
    static constexpr uint32_t STACK_SIZE = 256;

    X86Bench() {
        VCSMirel2JIT::CodeRegion* pRegion = new VCSMirel2JIT::CodeRegion(size_t(4) << 20);
        m_pMain = std::make_unique<VCSMirel2JIT::X86CodeBuffer>(pRegion);
        m_pCold = std::make_unique<VCSMirel2JIT::X86CodeBuffer>(pRegion);
        pRegion->Release();
        m_asm.SetCodeBuffers(m_pMain.get(), m_pCold.get());
        m_context.translate = &Translate;
        m_stack.assign(STACK_SIZE, 0);
        m_context.stackSegment.m_nHandle = STACK_HANDLE;
        m_context.stackSegment.m_nBase = STACK_BASE;
        m_context.stackSegment.m_nSize = STACK_SIZE;
        m_context.stackSegment.m_pHost = m_stack.data();
        m_context.regs[8] = (uint64_t(STACK_HANDLE) << 32) | (STACK_BASE + STACK_SIZE);
        m_context.ipHandle = 0x01000000;
        s_pBench = this;
    }
    ~X86Bench() override { s_pBench = nullptr; }

    // Starts a stub: the entry prologue.
    CodePos Begin() {
        CodePos p = m_asm.GetPosition();
        m_asm.EmitEntry();
        return p;
    }
    // A cold exit raising flags at a VM address; its start.
    CodePos ColdExit(uint32_t nFlags, int64_t nAddress) {
        VCSMirel2JIT::CodeBuffer* pOwn = m_asm.GetCodeBuffer();
        m_asm.SetCodeBuffers(m_pCold.get(), nullptr);
        CodePos p = m_asm.GetPosition();
        m_asm.EmitRaiseFlags(nFlags);
        m_asm.EmitExit(nAddress);
        m_asm.SetCodeBuffers(pOwn, m_pCold.get());
        return p;
    }
    // Finalizes both buffers and runs the stub.
    void Run(CodePos pStub) {
        if (!m_pMain->IsFinalized()) {
            ASSERT_TRUE(m_pMain->Finalize());
            ASSERT_TRUE(m_pCold->Finalize());
        }
        reinterpret_cast<void (*)(VMContext*)>(pStub)(&m_context);
    }
    // The text of the main code written since p.
    std::string TextSince(CodePos p) { return DisassembleText(p, size_t(m_asm.GetPosition() - p)); }
    static size_t Count(const std::string& s, const std::string& what) {
        size_t n = 0;
        for (size_t i = s.find(what); i != std::string::npos; i = s.find(what, i + 1)) {
            ++n;
        }
        return n;
    }

    // A segment of the given size at handle h (base offset nBase).
    TestSegment& AddSegment(uint32_t h, uint32_t nSize, uint32_t nBase = 0) {
        m_segments.push_back(std::make_unique<TestSegment>(TestSegment{h, nBase, {}}));
        m_segments.back()->bytes.assign(nSize, 0);
        return *m_segments.back();
    }
    static uint64_t Address(uint32_t h, uint32_t nOffset) { return (uint64_t(h) << 32) | nOffset; }

    static VCSMirel2::BUFFER_INFO* Translate(VMContext*, VCSMirel2::BUFFER_INFO& info, uint32_t,
                                             uint32_t hObject) {
        ++s_pBench->m_nTranslations;
        for (auto& p : s_pBench->m_segments) {
            if (p->hObject == hObject) {
                info.m_nHandle = hObject;
                info.m_nBase = p->nBase;
                info.m_nSize = uint32_t(p->bytes.size());
                info.m_pHost = p->bytes.data();
                return &info;
            }
        }
        info.m_nSize = 0;
        return nullptr;
    }

    VCSMirel2JIT::X86GenericAssembler m_asm;
    std::unique_ptr<VCSMirel2JIT::X86CodeBuffer> m_pMain;
    std::unique_ptr<VCSMirel2JIT::X86CodeBuffer> m_pCold;
    VMContext m_context;
    std::vector<uint8_t> m_stack;
    std::vector<std::unique_ptr<TestSegment>> m_segments;
    int m_nTranslations = 0;
    static inline X86Bench* s_pBench = nullptr;
};

}  // namespace JitTest
