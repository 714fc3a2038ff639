// The ownership model of the system layer: objects that know every reference
// pointing at them, the references themselves (plain and synchronised), the
// typed smart reference, the self-deleting holder of any engine object, and
// the dependent-notification client list.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/base/vsl_object.h"
#include "common/system/s_synchronism.h"
#include "platform/core/qgx_export.h"

namespace SSystem {

class SReference;

// Root of every system-layer object that references may point at. It keeps
// the chain of its references, newest first.
class SObject : public VSLObject {
    VSL_DECLARE_DYNAMIC(SObject)
public:
    SObject() = default;
    // A copy is a new object: no reference points at it yet.
    SObject(const SObject&) : VSLObject() {}
    SObject& operator=(const SObject&) { return *this; }
    // Empties every reference still pointing here, without a release call.
    ~SObject() override;

    // Runs when the last reference detaches. Does nothing here; objects that
    // are shared by their references delete themselves in it.
    virtual void ReleaseObject();

    // Head of the chain of references whose target this is (null: none).
    SReference* GetFirstReference() const;

private:
    friend class SReference;
    SReference* m_pFirstRef = nullptr;
};

// A reference to an SObject. Not thread-safe: for objects used by one thread.
class SReference : public SObject {
    VSL_DECLARE_DYNAMIC(SReference)
public:
    SReference() = default;
    explicit SReference(SObject* pObject) { SReference::SetTarget(pObject); }
    // A copy points at the same target.
    SReference(const SReference& other) : SObject() { SReference::SetTarget(other.GetTarget()); }
    SReference& operator=(const SReference& other) {
        SetTarget(other.GetTarget());
        return *this;
    }
    // Detaches first, which may release the target.
    ~SReference() override;

    // Points the reference at pObject (null: empties it); detaches from the
    // old target first. The reference becomes the head of the new chain.
    virtual void SetTarget(SObject* pObject);
    // Lets go of the target; when that empties the target's chain, the
    // target's ReleaseObject runs.
    virtual void Detach();
    // Empties this reference and every one after it in its chain, without
    // release calls.
    virtual void DetachAll();

    // The target is written with release stores (under g_csmutexGlobal for
    // synchronised references) and read with an acquire load, so a thread
    // may read it without the lock: it sees the target before or after a
    // change, never a torn value.
    SObject* GetTarget() const { return m_pTarget.load(std::memory_order_acquire); }
    SReference* GetPrevious() const { return m_pPrev; }
    SReference* GetNext() const { return m_pNext; }

protected:
    // The list work, with no lock. Unlink returns the target to release (the
    // old target when this was its only reference), else null.
    void LinkTarget(SObject* pObject);
    SObject* UnlinkTarget();
    void ClearChainFromHere();

private:
    std::atomic<SObject*> m_pTarget{nullptr};
    SReference* m_pPrev = nullptr;
    SReference* m_pNext = nullptr;
};

// A reference whose chain changes happen under g_csmutexGlobal. The release
// call runs after the lock is left (unless the caller itself holds it).
class SSyncReference : public SReference {
    VSL_DECLARE_DYNAMIC(SSyncReference)
public:
    SSyncReference() = default;
    explicit SSyncReference(SObject* pObject) { SSyncReference::SetTarget(pObject); }
    SSyncReference(const SSyncReference& other);
    SSyncReference& operator=(const SSyncReference& other);
    ~SSyncReference() override;

    void SetTarget(SObject* pObject) override;
    void Detach() override;
    void DetachAll() override;
};

// A synchronised reference with typed access to its target.
template <class T>
class SSmartReference : public SSyncReference {
public:
    SSmartReference() = default;
    // Attaches to the SObject that p is (nothing when it is not one).
    explicit SSmartReference(T* p) : SSyncReference(ToObject(p)) {}
    SSmartReference(const SSmartReference& other) : SSyncReference(other) {}
    SSmartReference& operator=(const SSmartReference& other) {
        SSyncReference::operator=(other);
        return *this;
    }
    SSmartReference& operator=(T* p) {
        SetObject(p);
        return *this;
    }
    // Points at the SObject that p is.
    void SetObject(T* p) { SetTarget(ToObject(p)); }

    // The target as a T (null when empty or not a T).
    T* Get() const { return vslDynamicCast<T>(GetTarget()); }
    T* operator->() const { return Get(); }
    operator T*() const { return Get(); }

private:
    static SObject* ToObject(T* p) { return vslDynamicCast<SObject>(p); }
};

// Makes any engine object shared: the smart object owns it, and deletes
// itself and the held object when its last reference detaches. Type queries
// go on to the held object, so a checked cast of the smart object (or of a
// reference to it) yields the held object.
class SSmartObject : public SObject {
    VSL_DECLARE_DYNAMIC(SSmartObject)
public:
    explicit SSmartObject(VSLObject* pObject = nullptr)
        : m_pObject(pObject), m_pHeldObject(vslDynamicCast<SObject>(pObject)) {}
    SSmartObject(const SSmartObject&) = delete;
    SSmartObject& operator=(const SSmartObject&) = delete;
    ~SSmartObject() override;

    void ReleaseObject() override;

    // Read with an acquire load, so a reader without the lock sees the held
    // object or null after TakeObject, never a torn value.
    VSLObject* GetObject() const { return m_pObject.load(std::memory_order_acquire); }
    // The held object as an SObject (null when it is none or nothing is
    // held), cast once when it was given: no kind walk per call.
    SObject* GetHeldSObject() const { return m_pHeldObject.load(std::memory_order_acquire); }
    // Gives the held object to the caller: the smart object holds nothing
    // and no longer deletes it.
    VSLObject* TakeObject() {
        m_pHeldObject.store(nullptr, std::memory_order_release);
        return m_pObject.exchange(nullptr, std::memory_order_acq_rel);
    }

private:
    std::atomic<VSLObject*> m_pObject;
    std::atomic<SObject*> m_pHeldObject;
};

// A client of a notification server. Servers are clients too, so they chain.
class SDependentNotification : public SObject {
    VSL_DECLARE_DYNAMIC(SDependentNotification)
public:
    SDependentNotification() = default;
    SDependentNotification(const SDependentNotification&) = delete;
    SDependentNotification& operator=(const SDependentNotification&) = delete;
    // Leaves its server's client list.
    ~SDependentNotification() override;

    // Notification handlers; they do nothing by default.
    virtual void OnNotifyValue(SDependentNotification* pServer, uint32_t nParam);
    virtual void OnNotify(SDependentNotification* pServer);
    virtual void OnRelease(SDependentNotification* pServer);

    // The server this client belongs to, or null.
    SDependentNotification* GetServer() const;
    SDependentNotification* GetPreviousClient() const { return m_pPrevClient; }
    SDependentNotification* GetNextClient() const { return m_pNextClient; }

private:
    friend class SDependentNotificationServer;
    SReference m_refServer;
    SDependentNotification* m_pPrevClient = nullptr;
    SDependentNotification* m_pNextClient = nullptr;
};

// A client list. Each notification goes to every client with the lock left
// during the client's handler; a handler may detach clients or delete itself.
class SDependentNotificationServer : public SDependentNotification {
    VSL_DECLARE_DYNAMIC(SDependentNotificationServer)
public:
    SDependentNotificationServer() = default;
    ~SDependentNotificationServer() override;

    // Calls every client's handler with (this server, ...).
    void OnNotifyValue(SDependentNotification* pServer, uint32_t nParam) override;
    void OnNotify(SDependentNotification* pServer) override;
    // Calls every client's OnRelease and takes it off the list.
    void OnRelease(SDependentNotification* pServer) override;

    // Links a client at the end of the list (or at its head), leaving any
    // server it had before. Under g_csmutexGlobal.
    void AddClient(SDependentNotification* pClient, bool bAtHead = false);
    // Takes a client off the list when this is its server.
    void RemoveClient(SDependentNotification* pClient);

    SDependentNotification* GetFirstClient() const { return m_pFirstClient; }
    // Number of clients (walks the list under the lock).
    uint32_t GetClientCount() const;

private:
    void UnlinkClient(SDependentNotification* pClient);
    template <class Call>
    void NotifyEach(Call call);

    SDependentNotification* m_pFirstClient = nullptr;
};

// The default notification server of the library, made on first use.
QGX_EXPORT extern const SProcessGlobal<SDependentNotificationServer> g_dnsLibServ;

}  // namespace SSystem
