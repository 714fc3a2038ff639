// The steps of NativeBinding::OutsideVMScope, in line: every file that
// makes a scope includes this header.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/vm/vcs_context.h"
#include "common/vm/vcs_native_binding.h"

namespace VCSMirel2 {

namespace NativeBinding {

// The scope keeps what code running on the context has attached across the
// call: the code image and its native tables, the context's attachment
// epoch (which moves whenever code runs on the context or its stack segment
// or the compiler's translation records are written) and the mapping
// generation they hold for.
__attribute__((always_inline)) inline OutsideVMScope::OutsideVMScope(Context* pContext)
    : m_pContext(pContext),
      m_nGeneration(VCSMirel2Processor::g_nMappingGeneration.load(std::memory_order_seq_cst)),
      m_pImage(pContext->codeImage),
      m_pNativeImage(pContext->nativeImage),
      m_pNativeBase(pContext->nativeBase),
      m_pNativeOrigin(pContext->nativeOrigin),
      m_nSize(pContext->codeSize),
      m_hCode(pContext->ipHandle),
      m_nAttachEpoch(pContext->attachEpoch) {
    // Left the way the interpreter loop leaves the count: a holder waiting
    // for it to reach 0 hears of it.
    std::atomic_ref<uint32_t>(VCSMirel2Processor::countRuningContext)
        .fetch_sub(1, std::memory_order_seq_cst);
    if ((std::atomic_ref<uint32_t>(VCSMirel2Processor::maskGlobalInterrupt)
             .load(std::memory_order_seq_cst) &
         VCSMirel2Processor::FLAG_STOP_THE_WORLD) != 0) {
        SignalLeave();
    }
}

__attribute__((always_inline)) inline OutsideVMScope::~OutsideVMScope() {
    // Counted again first, then the flag looked at (the loop's admission):
    // a stopped world, or anything the code attached no longer as it was,
    // ends the pass at the next instruction, before VM memory is touched.
    // Also when the work throws: the loop's own leaving then finds the count
    // it expects.
    std::atomic_ref<uint32_t>(VCSMirel2Processor::countRuningContext)
        .fetch_add(1, std::memory_order_seq_cst);
    const Context* c = m_pContext;
    const bool bKept =
        (std::atomic_ref<uint32_t>(VCSMirel2Processor::maskGlobalInterrupt)
             .load(std::memory_order_seq_cst) &
         VCSMirel2Processor::FLAG_STOP_THE_WORLD) == 0 &&
        m_nGeneration == VCSMirel2Processor::g_nMappingGeneration.load(std::memory_order_seq_cst) &&
        c->translationVolatile == 0 && m_pImage == c->codeImage &&
        m_pNativeImage == c->nativeImage && m_pNativeBase == c->nativeBase &&
        m_pNativeOrigin == c->nativeOrigin && m_nSize == c->codeSize && m_hCode == c->ipHandle &&
        m_nAttachEpoch == c->attachEpoch;
    if (!bKept) {
        RaiseRunStateChanged(m_pContext);
    }
}

}  // namespace NativeBinding

}  // namespace VCSMirel2
