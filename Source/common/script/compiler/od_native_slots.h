// The runtime natives' view of a VM call: the script context behind the VM
// context, argument slots read as objects or texts, and the result and
// exception registers written back. Shared by the natives of compiled code.
#pragma once

#include <cstdint>

#include "common/script/compiler/od_runtime_support.h"
#include "common/script/od_context.h"
#include "common/vm/vcs_context.h"

namespace Ondrel::NativeSlots {

using VCSMirel2Processor::Context;

inline ODContext* ScriptContext(Context* pContext) {
    return pContext != nullptr ? static_cast<ODContext*>(pContext->scriptContext) : nullptr;
}

inline ODObject* Obj(uint64_t nSlot) {
    return reinterpret_cast<ODObject*>(static_cast<uintptr_t>(nSlot));
}

inline const char16_t* Text(uint64_t nSlot) {
    return reinterpret_cast<const char16_t*>(static_cast<uintptr_t>(nSlot));
}

inline void SetResult(Context* pContext, const void* pObject) {
    pContext->regs[VCSMirel2Processor::REG_ACC] = uint64_t(reinterpret_cast<uintptr_t>(pObject));
}

inline void SetResult(Context* pContext, uint64_t nValue) {
    pContext->regs[VCSMirel2Processor::REG_ACC] = nValue;
}

inline void SetFlag(Context* pContext, bool bValue) {
    pContext->regs[VCSMirel2Processor::REG_ACC] = bValue ? ~uint64_t(0) : 0;
}

// What __nod_is_exception would answer now, into the exception register (see
// odSetsExceptionRegister).
inline void SetExceptionRegister(Context* pContext, const ODContext* pScript) {
    pContext->regs[kNumberNativeExceptionRegister] =
        pScript->GetException() != nullptr ? ~uint64_t(0) : 0;
}

// Leaves, on every return of the native that holds it, what
// __nod_is_exception would answer then in the exception register.
class ExceptionRegisterOnReturn {
public:
    ExceptionRegisterOnReturn(Context* pContext, const ODContext* pScript)
        : m_pContext(pContext), m_pScript(pScript) {}
    ~ExceptionRegisterOnReturn() { SetExceptionRegister(m_pContext, m_pScript); }
    ExceptionRegisterOnReturn(const ExceptionRegisterOnReturn&) = delete;
    ExceptionRegisterOnReturn& operator=(const ExceptionRegisterOnReturn&) = delete;

private:
    Context* m_pContext;
    const ODContext* m_pScript;
};

// In the test tree every object slot a native reads must hold null or a
// live script object; elsewhere the slots are trusted.
#ifndef NDEBUG
inline bool SlotIsLive(uint64_t nSlot) {
    return nSlot == 0 || odIsLiveObject(Obj(nSlot));
}
#endif

}  // namespace Ondrel::NativeSlots
