// Calls in progress on a wrapper, so that releasing the wrapper never frees
// it under a native of another VM thread.
//
// A native enters a wrapper's call gate while it resolves the wrapper's
// handle, under the VM's lock and only while the wrapper is still in its VM
// table (StandardVM::ReleaseObject takes it out of the table under the same
// lock, then calls DetachFromVM, then deletes it). The wrapper's DetachFromVM
// closes the gate and waits until every call has left. A call that may
// block for long (a load from a slow source) leaves the gate before it
// blocks and enters again with TryEnter afterwards, which fails once the
// gate is closed: the release then returns at once and the call ends
// without touching the wrapper.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "common/vm/vcs_context.h"
#include "common/vm/vcs_object.h"
#include "common/vm/vcs_virtual_machine.h"

namespace VCSMirel2 {

class ObjectCallGate {
public:
    ObjectCallGate() = default;
    ObjectCallGate(const ObjectCallGate&) = delete;
    ObjectCallGate& operator=(const ObjectCallGate&) = delete;

    // Enters when the gate is open; false once it was closed.
    bool TryEnter() {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_bClosed) {
            return false;
        }
        ++m_nCalls;
        return true;
    }
    void Leave() {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (--m_nCalls == 0) {
            m_idle.notify_all();
        }
    }
    // Closes the gate and waits until no call is inside.
    void CloseAndWait() {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_bClosed = true;
        m_idle.wait(lock, [this] { return m_nCalls == 0; });
    }
    bool IsClosed() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_bClosed;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_idle;
    uint32_t m_nCalls = 0;
    bool m_bClosed = false;
};

// A wrapper of class W held for the length of a native call: the object of
// a reference slot, looked up under the VM's lock, cast to W (a cast that
// forwards, as a reference object's does, is taken only when the W it gives
// is itself in a VM table) and entered into W's gate (W::CallGate() gives a
// std::shared_ptr<ObjectCallGate>). Null when the slot names no such live
// wrapper.
template <class W>
class ObjectCall {
public:
    ObjectCall(Context* c, uint64_t nSlot) {
        const uint32_t hObject = uint32_t(nSlot >> 32);
        if (hObject == 0 || c == nullptr || c->vm == nullptr) {
            return;
        }
        VirtualMachine* pVM = c->vm;
        pVM->Lock();
        try {
            Object* pObject = pVM->GetObject(hObject);
            W* p = pObject != nullptr ? vslDynamicCast<W>(pObject) : nullptr;
            m_bFound = p != nullptr;
            if (p != nullptr && static_cast<Object*>(p) != pObject &&
                pVM->GetObject(p->GetHandle()) != static_cast<Object*>(p)) {
                p = nullptr;  // reached through another object, and on its way out
            }
            if (p != nullptr) {
                std::shared_ptr<ObjectCallGate> gate = p->CallGate();
                if (gate->TryEnter()) {
                    m_p = p;
                    m_gate = std::move(gate);
                }
            }
        } catch (...) {
            m_p = nullptr;
        }
        pVM->Unlock();
    }
    ~ObjectCall() { Leave(); }
    ObjectCall(const ObjectCall&) = delete;
    ObjectCall& operator=(const ObjectCall&) = delete;

    W* Get() const { return m_p; }
    W* operator->() const { return m_p; }
    explicit operator bool() const { return m_p != nullptr; }
    // True when the slot named a W, even one that could not be held (being
    // released): such a slot names no object for the call.
    bool Found() const { return m_bFound; }
    // The gate, which outlives the wrapper for whoever keeps it.
    const std::shared_ptr<ObjectCallGate>& Gate() const { return m_gate; }

    // Leaves the gate; the wrapper may be gone from here on.
    void Leave() {
        if (m_p != nullptr) {
            m_p = nullptr;
            m_gate->Leave();
        }
    }

private:
    W* m_p = nullptr;
    bool m_bFound = false;
    std::shared_ptr<ObjectCallGate> m_gate;
};

}  // namespace VCSMirel2
