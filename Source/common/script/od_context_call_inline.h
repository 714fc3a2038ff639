// The short way of a native call (ODContext::CallNativeShortly) and the
// numbers entry's call built on it, for the callers that make such calls at
// every step of a loop and take them in line; ODContext::CallNumbersEntry is
// the same call out of line.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/script/od_context.h"
#include "common/script/od_function.h"
#include "common/script/od_nesting.h"
#include "platform/thread/thread.h"

namespace Ondrel {

namespace CallDetail {

inline constexpr const char16_t* kConstThisCall =
    u"const ポインタから非 const な関数を呼び出しています";

// The frame address at or below which a call on this thread has no more
// than ODContext::kCallStackMargin of its stack left (1: the thread's stack
// end is unknown, every frame has room; 0: not read yet on this thread).
inline thread_local uintptr_t t_nCallStackFloor = 0;

// HasStackRoomForCall's answer for a frame at nHere, the first time on this
// thread: the floor is kept for the calls that follow.
__attribute__((noinline)) inline bool ReadCallStackFloor(uintptr_t nHere, size_t nMargin) {
    const size_t nLeft = Platform::CurrentThreadStackLeft();
    if (nLeft == SIZE_MAX) {
        t_nCallStackFloor = 1;
        return true;
    }
    // The stack's lowest usable address as seen from this frame (the
    // callee's frame lies a little below, so the floor errs on the safe
    // side by that much).
    if (nLeft > 0 && nLeft <= nHere && nHere - nLeft <= UINTPTR_MAX - nMargin) {
        t_nCallStackFloor = nHere - nLeft + nMargin;
    }
    return nLeft > nMargin;
}

// As HasStackRoomForCall, without asking the platform at every call.
__attribute__((always_inline)) inline bool HasCallStackRoomHere(size_t nMargin) {
    const auto nHere = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    const uintptr_t nFloor = t_nCallStackFloor;
    if (nFloor == 0) [[unlikely]] {
        return ReadCallStackFloor(nHere, nMargin);
    }
    return nHere > nFloor;
}

}  // namespace CallDetail

template <class CALL>
__attribute__((always_inline)) inline ODObject* ODContext::CallNativeShortly(
    ODFunctionPrototype* pPrototype, ODObject* pThis, ODObject* pTarget, CALL&& call) {
    if (!CallDetail::HasCallStackRoomHere(kCallStackMargin)) {
        ThrowError(kCallTooDeep);
        return nullptr;
    }
    const ODCallDepthScope depths;
    bool bConstThis = false;
    if (pThis != nullptr) {
        bConstThis = (pThis->m_attributes & ODObject::attrConst) != 0;
        pThis = pTarget != nullptr ? pTarget : pThis->Dereference();
    }
    ODObject* pResult = nullptr;
    if (bConstThis && (pPrototype->m_flags & ODFunctionPrototype::flagConst) == 0) {
        ThrowError(CallDetail::kConstThisCall);
    } else {
        pResult = call(pThis);
    }
    // An abort request made during the call survives it; any other state
    // the call left goes back to the caller's (none).
    const int32_t nNow = std::atomic_ref<int32_t>(m_control).load(std::memory_order_acquire);
    if (nNow != controlNone && nNow != controlAbort) {
        int32_t nExpected = nNow;
        std::atomic_ref<int32_t>(m_control).compare_exchange_strong(nExpected, controlNone,
                                                                    std::memory_order_acq_rel);
    }
    return pResult;
}

inline bool ODContext::CallNumbersEntryHere(ODFunctionPrototype* pPrototype, ODObject* pThis,
                                            const double* pValues, int32_t nCount,
                                            ODObject*& pResult, ODObject* pTarget) {
    PFN_OD_NUMBERS_NATIVE pfnNumbers =
        pPrototype != nullptr ? pPrototype->GetNumbersEntry() : nullptr;
    if (pfnNumbers == nullptr ||
        (pPrototype->m_flags & ODFunctionPrototype::flagSynchronized) != 0 ||
        std::atomic_ref<int32_t>(m_control).load(std::memory_order_acquire) != controlNone) {
        return false;
    }
    // CallPrototype's way for a native callback with no state to put aside.
    pResult = CallNativeShortly(
        pPrototype, pThis, pTarget, [&](ODObject * pDereferenced) __attribute__((always_inline)) {
            return pfnNumbers(this, pPrototype->m_pUserData, pDereferenced, pValues,
                              nCount < 0 ? 0 : nCount);
        });
    return true;
}

__attribute__((always_inline)) inline bool ODContext::CallNativeHere(
    ODFunctionPrototype* pPrototype, ODObject* pThis, ODObject** ppArgs, int32_t nCount,
    ODObject*& pResult, ODObject* pTarget) {
    PFN_OD_NATIVE pfnNative = pPrototype != nullptr ? pPrototype->m_pfnNative : nullptr;
    if (pfnNative == nullptr || nCount < 0 || (nCount != 0 && ppArgs == nullptr) ||
        (pPrototype->m_flags & ODFunctionPrototype::flagSynchronized) != 0 ||
        std::atomic_ref<int32_t>(m_control).load(std::memory_order_acquire) != controlNone) {
        return false;
    }
    // (CallPrototype gives an argument that is no object an empty pointer
    // of its own for the call.)
    for (int32_t i = 0; i < nCount; ++i) {
        if (ppArgs[i] == nullptr) {
            return false;
        }
    }
    pResult = CallNativeShortly(
        pPrototype, pThis, pTarget, [&](ODObject * pDereferenced) __attribute__((always_inline)) {
            return pfnNative(this, pPrototype->m_pUserData, pDereferenced, ppArgs, nCount);
        });
    return true;
}

}  // namespace Ondrel
