/*
 * Links references to their target through a doubly linked chain whose head sits in the target, so
 * a dying target can empty its references and the last one to detach triggers ReleaseObject.
 * LinkTarget, UnlinkTarget and ClearChainFromHere do the bare list work; SetTarget, Detach and
 * DetachAll wrap it, with locking in the synchronised class. Smart objects use the release call to
 * delete themselves and what they hold. Notification servers keep a separate client list, and each
 * client points back at its server through a plain reference. Changes to client lists happen under
 * g_csmutexGlobal, which is often taken again by the thread that holds it, so it must allow
 * re-entry.
 */
#include "common/system/s_object.h"

#include <atomic>

VSL_IMPLEMENT_DYNAMIC(SSystem::SObject, "SSystem::SObject", VSLObject)
VSL_IMPLEMENT_DYNAMIC(SSystem::SDependentNotification, "SSystem::SDependentNotification",
                      SSystem::SObject)
VSL_IMPLEMENT_DYNAMIC(SSystem::SDependentNotificationServer,
                      "SSystem::SDependentNotificationServer", SSystem::SDependentNotification)

// References and smart objects answer type queries for their own classes
// and pass the others on, so their records are written out here.
VSLRuntimeClass SSystem::SReference::m_RuntimeClass = {"SSystem::SReference",
                                                       &SSystem::SObject::m_RuntimeClass, nullptr};
VSLRuntimeClass SSystem::SSyncReference::m_RuntimeClass = {
    "SSystem::SSyncReference", &SSystem::SReference::m_RuntimeClass, nullptr};
VSLRuntimeClass SSystem::SSmartObject::m_RuntimeClass = {
    "SSystem::SSmartObject", &SSystem::SObject::m_RuntimeClass, nullptr};

namespace SSystem {

namespace {

// The head of a chain is read without the lock by the destructor of its
// object (to skip the lock when nothing points there), so it is accessed
// atomically; every change still happens under the lock for synchronised
// references.
SReference* LoadHead(SReference* const& head) {
    // atomic_ref needs a non-const object, hence the cast; the head is only read here. The acquire
    // load pairs with the release store in StoreHead.
    return std::atomic_ref<SReference*>(const_cast<SReference*&>(head))
        .load(std::memory_order_acquire);
}
void StoreHead(SReference*& head, SReference* p) {
    std::atomic_ref<SReference*>(head).store(p, std::memory_order_release);
}

}  // namespace

// ---------------------------------------------------------------- SObject

SObject::~SObject() {
    // The first test is only a shortcut. Another thread may detach the last reference before the
    // lock is taken, so the head is loaded again inside it.
    if (LoadHead(m_pFirstRef) != nullptr) {
        SCriticalSectionLock lock(g_csmutexGlobal);
        if (SReference* pHead = LoadHead(m_pFirstRef)) {
            // DetachAll is virtual, so the head's own class decides how the chain is cleared. No
            // ReleaseObject call follows, since the object is already being destroyed.
            pHead->DetachAll();
        }
    }
}

void SObject::ReleaseObject() {}

SReference* SObject::GetFirstReference() const {
    // This is a snapshot taken without the lock; a synchronised reference on another thread may
    // change the chain right after it.
    return LoadHead(m_pFirstRef);
}

// ------------------------------------------------------------- SReference

const VSLRuntimeClass* SReference::GetRuntimeClass() const {
    return &m_RuntimeClass;
}
const char* SReference::GetClassName() const {
    return m_RuntimeClass.m_pszClassName;
}

// Own classes are tried first, then the question goes to the target. A reference that targets
// itself answers false here, because asking the target would recurse without end.
bool SReference::IsKindOf(const VSLRuntimeClass* pClass) const {
    if (pClass == &m_RuntimeClass || SObject::IsKindOf(pClass)) {
        return true;
    }
    SObject* pTarget = GetTarget();
    if (pTarget == nullptr || pTarget == this) {
        return false;
    }
    return pTarget->IsKindOf(pClass);
}

// The result may point at another object: when neither this class nor its bases match, the target
// is cast instead. A class that both could answer for yields the reference, not the target.
void* SReference::DynamicCast(const VSLRuntimeClass* pClass) {
    if (pClass == &m_RuntimeClass) {
        return this;
    }
    if (void* p = SObject::DynamicCast(pClass)) {
        return p;
    }
    SObject* pTarget = GetTarget();
    if (pTarget == nullptr || pTarget == this) {
        return nullptr;
    }
    return pTarget->DynamicCast(pClass);
}

// For a synchronised reference the derived destructor has already detached under the lock, so the
// target is null by now and the unlocked list work is skipped.
SReference::~SReference() {
    if (GetTarget() != nullptr) {
        SReference::Detach();
    }
}

// Needs a non-null object and a reference that is in no chain, since m_pPrev is not reset and
// m_pNext is set only when a head exists. With a chain B, A, linking C gives C, B, A.
void SReference::LinkTarget(SObject* pObject) {
    SReference* pHead = LoadHead(pObject->m_pFirstRef);
    if (pHead != nullptr) {
        pHead->m_pPrev = this;
        m_pNext = pHead;
    }
    // The target is stored before the head, so a thread that loads the new head finds its target
    // already set.
    m_pTarget.store(pObject, std::memory_order_release);
    StoreHead(pObject->m_pFirstRef, this);
}

// Returns the old target only when this was its sole reference, and leaves the ReleaseObject call
// to the caller, which can then choose to make it outside the lock.
SObject* SReference::UnlinkTarget() {
    SObject* pTarget = GetTarget();
    if (pTarget == nullptr) {
        return nullptr;
    }
    bool bOnly = false;
    if (m_pPrev != nullptr) {
        m_pPrev->m_pNext = m_pNext;
        if (m_pNext != nullptr) {
            m_pNext->m_pPrev = m_pPrev;
        }
    } else {
        // No previous reference means this one is the head, so the next one takes its place; a
        // null next leaves the target with an empty chain.
        StoreHead(pTarget->m_pFirstRef, m_pNext);
        if (m_pNext != nullptr) {
            m_pNext->m_pPrev = nullptr;
        } else {
            bOnly = true;
        }
    }
    m_pPrev = nullptr;
    m_pNext = nullptr;
    m_pTarget.store(nullptr, std::memory_order_release);
    return bOnly ? pTarget : nullptr;
}

// In a chain C, B, A, a call on B leaves C as the head with no next, and empties B and A. A call
// on C empties all three and clears the target's head as well.
void SReference::ClearChainFromHere() {
    SReference* p = this;
    while (p != nullptr) {
        // The next pointer is read first because the links of p are cleared below. Later
        // references still have a non-null m_pPrev at this point, so neither branch applies to
        // them.
        SReference* pNext = p->m_pNext;
        SObject* pTarget = p->GetTarget();
        if (p->m_pPrev == nullptr && pTarget != nullptr) {
            // The head leaves: the object no longer has a chain.
            StoreHead(pTarget->m_pFirstRef, nullptr);
        } else if (p == this && p->m_pPrev != nullptr) {
            // Cut the chain before this reference.
            p->m_pPrev->m_pNext = nullptr;
        }
        p->m_pTarget.store(nullptr, std::memory_order_release);
        p->m_pPrev = nullptr;
        p->m_pNext = nullptr;
        p = pNext;
    }
}

// Setting the present target again must change nothing: detaching first could release the object
// when this is its only reference.
void SReference::SetTarget(SObject* pObject) {
    SObject* pTarget = GetTarget();
    if (pObject == pTarget) {
        return;
    }
    if (pTarget != nullptr) {
        Detach();
    }
    if (pObject != nullptr) {
        LinkTarget(pObject);
    }
}

// The release comes after the unlinking, so an object that deletes itself in ReleaseObject has an
// empty chain and its destructor finds nothing to detach.
void SReference::Detach() {
    if (SObject* pReleased = UnlinkTarget()) {
        pReleased->ReleaseObject();
    }
}

void SReference::DetachAll() {
    ClearChainFromHere();
}

// --------------------------------------------------------- SSyncReference

const VSLRuntimeClass* SSyncReference::GetRuntimeClass() const {
    return &m_RuntimeClass;
}
const char* SSyncReference::GetClassName() const {
    return m_RuntimeClass.m_pszClassName;
}

bool SSyncReference::IsKindOf(const VSLRuntimeClass* pClass) const {
    return pClass == &m_RuntimeClass || SReference::IsKindOf(pClass);
}

void* SSyncReference::DynamicCast(const VSLRuntimeClass* pClass) {
    return pClass == &m_RuntimeClass ? this : SReference::DynamicCast(pClass);
}

// The base is default-constructed on purpose: the copy constructor of SReference would link into
// the chain without the lock. Holding the lock over both reads of the other target keeps a
// synchronised change from falling between them.
SSyncReference::SSyncReference(const SSyncReference& other) : SReference() {
    SCriticalSectionLock lock(g_csmutexGlobal);
    if (other.GetTarget() != nullptr) {
        LinkTarget(other.GetTarget());
    }
}

SSyncReference& SSyncReference::operator=(const SSyncReference& other) {
    if (this != &other) {
        // Taken before the other target is read, so that reading it and linking to it form one
        // step. A release of the old target therefore also runs inside this lock.
        SCriticalSectionLock lock(g_csmutexGlobal);
        SSyncReference::SetTarget(other.GetTarget());
    }
    return *this;
}

// Detaching has to happen here, while the locked version still applies; the base destructor would
// do the list work without the lock.
SSyncReference::~SSyncReference() {
    if (GetTarget() != nullptr) {
        SSyncReference::Detach();
    }
}

void SSyncReference::SetTarget(SObject* pObject) {
    SCriticalSectionLock lock(g_csmutexGlobal);
    if (pObject == GetTarget()) {
        return;
    }
    if (GetTarget() != nullptr) {
        // The lock is held, so a release of the old target runs inside it.
        Detach();
    }
    if (pObject != nullptr) {
        LinkTarget(pObject);
    }
}

// The inner scope ends the lock before ReleaseObject, so the target's destructor does not run
// under this function's own hold on it.
void SSyncReference::Detach() {
    SObject* pReleased;
    {
        SCriticalSectionLock lock(g_csmutexGlobal);
        pReleased = UnlinkTarget();
    }
    if (pReleased != nullptr) {
        pReleased->ReleaseObject();
    }
}

void SSyncReference::DetachAll() {
    SCriticalSectionLock lock(g_csmutexGlobal);
    ClearChainFromHere();
}

// ----------------------------------------------------------- SSmartObject

const VSLRuntimeClass* SSmartObject::GetRuntimeClass() const {
    return &m_RuntimeClass;
}
const char* SSmartObject::GetClassName() const {
    return m_RuntimeClass.m_pszClassName;
}

// Works as in SReference, with the held object in place of the target. After TakeObject nothing is
// held and only the own classes match.
bool SSmartObject::IsKindOf(const VSLRuntimeClass* pClass) const {
    if (pClass == &m_RuntimeClass || SObject::IsKindOf(pClass)) {
        return true;
    }
    VSLObject* pHeld = GetObject();
    if (pHeld == nullptr || pHeld == static_cast<const VSLObject*>(this)) {
        return false;
    }
    return pHeld->IsKindOf(pClass);
}

void* SSmartObject::DynamicCast(const VSLRuntimeClass* pClass) {
    if (pClass == &m_RuntimeClass) {
        return this;
    }
    if (void* p = SObject::DynamicCast(pClass)) {
        return p;
    }
    VSLObject* pHeld = GetObject();
    if (pHeld == nullptr || pHeld == static_cast<VSLObject*>(this)) {
        return nullptr;
    }
    return pHeld->DynamicCast(pClass);
}

// TakeObject clears both held pointers before the delete, so a type query on this object during
// the held object's destruction no longer reaches it. Deleting null does nothing.
SSmartObject::~SSmartObject() {
    delete TakeObject();
}

// Called through the last reference to detach, so a smart object that references point at must
// have been created with new and must not be used after that detach.
void SSmartObject::ReleaseObject() {
    delete this;
}

// -------------------------------------------------- SDependentNotification

SDependentNotification::~SDependentNotification() {
    SCriticalSectionLock lock(g_csmutexGlobal);
    if (auto* pServer = vslDynamicCast<SDependentNotificationServer>(m_refServer.GetTarget())) {
        pServer->RemoveClient(this);
    } else {
        // Reached when there is no server or the target no longer casts to one. If the server's
        // destructor has run, it already cut these links and nothing is left to join.
        if (m_pPrevClient != nullptr) {
            m_pPrevClient->m_pNextClient = m_pNextClient;
        }
        if (m_pNextClient != nullptr) {
            m_pNextClient->m_pPrevClient = m_pPrevClient;
        }
        m_pPrevClient = nullptr;
        m_pNextClient = nullptr;
    }
    // The server reference is a plain one; its chain is shared with other
    // threads' synchronised references, so it lets go inside the lock.
    m_refServer.Detach();
}

void SDependentNotification::OnNotifyValue(SDependentNotification*, uint32_t) {}
void SDependentNotification::OnNotify(SDependentNotification*) {}
void SDependentNotification::OnRelease(SDependentNotification*) {}

// The lock keeps the server from emptying this reference during the cast. The returned pointer is
// a plain one and does not keep the server alive.
SDependentNotification* SDependentNotification::GetServer() const {
    SCriticalSectionLock lock(g_csmutexGlobal);
    return vslDynamicCast<SDependentNotification>(m_refServer.GetTarget());
}

// -------------------------------------------- SDependentNotificationServer

SDependentNotificationServer::~SDependentNotificationServer() {
    // Clients still listed keep their server reference until the SObject
    // part empties it; their links into this list are cut here.
    SCriticalSectionLock lock(g_csmutexGlobal);
    SDependentNotification* p = m_pFirstClient;
    while (p != nullptr) {
        // Saved first, because the client's own link is cleared before the step to the next one.
        SDependentNotification* pNext = p->m_pNextClient;
        p->m_pPrevClient = nullptr;
        p->m_pNextClient = nullptr;
        p = pNext;
    }
    m_pFirstClient = nullptr;
}

// The caller holds the lock and has checked that the client belongs here. In a list A, B, C,
// taking out B joins A and C; a client with null links that is not the head passes through
// unchanged.
void SDependentNotificationServer::UnlinkClient(SDependentNotification* pClient) {
    if (m_pFirstClient == pClient) {
        m_pFirstClient = pClient->m_pNextClient;
    }
    if (pClient->m_pPrevClient != nullptr) {
        pClient->m_pPrevClient->m_pNextClient = pClient->m_pNextClient;
    }
    if (pClient->m_pNextClient != nullptr) {
        pClient->m_pNextClient->m_pPrevClient = pClient->m_pPrevClient;
    }
    pClient->m_pPrevClient = nullptr;
    pClient->m_pNextClient = nullptr;
}

void SDependentNotificationServer::RemoveClient(SDependentNotification* pClient) {
    if (pClient == nullptr) {
        return;
    }
    SCriticalSectionLock lock(g_csmutexGlobal);
    // A client of another server has links into that server's list, and unlinking it from here
    // would leave that server's head pointer out of step.
    if (pClient->m_refServer.GetTarget() != static_cast<SObject*>(this)) {
        return;
    }
    // Only the list links change. The client's server reference stays set until AddClient points
    // it elsewhere, the client is destroyed or the server goes away.
    UnlinkClient(pClient);
}

// Adding a client that is already listed moves it: with A, B, C, adding A gives B, C, A, and
// adding C at the head gives C, A, B.
void SDependentNotificationServer::AddClient(SDependentNotification* pClient, bool bAtHead) {
    if (pClient == nullptr || pClient == this) {
        return;
    }
    SCriticalSectionLock lock(g_csmutexGlobal);
    if (SObject* pOld = pClient->m_refServer.GetTarget()) {
        if (pOld == static_cast<SObject*>(this)) {
            UnlinkClient(pClient);
        } else if (auto* pOldServer = vslDynamicCast<SDependentNotificationServer>(pOld)) {
            pOldServer->RemoveClient(pClient);
        }
    }
    // Must follow the removal from the old list, since RemoveClient compares this reference with
    // the old server. The reference is a plain one, so the lock held here is what guards the
    // chain.
    pClient->m_refServer.SetTarget(this);
    // An empty list takes the head path too, so the walk below can rely on a first client. The
    // client's own links are null by now, and only the ones that differ are written.
    if (bAtHead || m_pFirstClient == nullptr) {
        pClient->m_pNextClient = m_pFirstClient;
        if (m_pFirstClient != nullptr) {
            m_pFirstClient->m_pPrevClient = pClient;
        }
        m_pFirstClient = pClient;
        return;
    }
    SDependentNotification* pLast = m_pFirstClient;
    while (pLast->m_pNextClient != nullptr) {
        pLast = pLast->m_pNextClient;
    }
    pLast->m_pNextClient = pClient;
    pClient->m_pPrevClient = pLast;
}

uint32_t SDependentNotificationServer::GetClientCount() const {
    SCriticalSectionLock lock(g_csmutexGlobal);
    uint32_t n = 0;
    for (SDependentNotification* p = m_pFirstClient; p != nullptr; p = p->m_pNextClient) {
        ++n;
    }
    return n;
}

// Runs call on one client at a time with the lock left, so a handler can use the list or delete
// its own client; pClient is not touched after the call.
template <class Call>
void SDependentNotificationServer::NotifyEach(Call call) {
    SCriticalSection* pcs = g_csmutexGlobal;
    pcs->Lock();
    SDependentNotification* pClient = m_pFirstClient;
    while (pClient != nullptr) {
        SObject* pNextObject = pClient->m_pNextClient;
        // Holds the next client across the unlocked call. If the handler destroys that client, its
        // destructor empties refNext and the walk ends instead of following a dead pointer.
        SSmartReference<SDependentNotification> refNext;
        refNext.SetTarget(pNextObject);
        pcs->Unlock();
        call(pClient);
        pcs->Lock();
        pClient = refNext.Get();
    }
    pcs->Unlock();
}

// The incoming server is ignored and clients are given this one. When server S has server T as a
// client, and T has client C, a call on S reaches T with S and then C with T.
void SDependentNotificationServer::OnNotifyValue(SDependentNotification*, uint32_t nParam) {
    NotifyEach([this, nParam](SDependentNotification* p) { p->OnNotifyValue(this, nParam); });
}

void SDependentNotificationServer::OnNotify(SDependentNotification*) {
    NotifyEach([this](SDependentNotification* p) { p->OnNotify(this); });
}

void SDependentNotificationServer::OnRelease(SDependentNotification*) {
    SCriticalSection* pcs = g_csmutexGlobal;
    pcs->Lock();
    SDependentNotification* pClient = m_pFirstClient;
    while (pClient != nullptr) {
        // refClient shows whether the client survived its handler, and refNext, set before the
        // call, lets the walk go on if it did not.
        SSmartReference<SDependentNotification> refClient;
        SSmartReference<SDependentNotification> refNext;
        refClient.SetTarget(pClient);
        refNext.SetTarget(pClient->m_pNextClient);
        pcs->Unlock();
        pClient->OnRelease(this);
        pcs->Lock();
        if (SDependentNotification* pStill = refClient.Get()) {
            // The handler may have changed the list: go on from the present
            // next client.
            refNext.SetTarget(pStill->m_pNextClient);
            // Comes after the next client has been read, because unlinking clears m_pNextClient.
            RemoveClient(pStill);
        }
        pClient = refNext.Get();
    }
    pcs->Unlock();
}

namespace {
// The function-local static is built on the first call, and the language makes that construction
// happen once even when several threads arrive together.
SDependentNotificationServer* DefaultServer() {
    static SDependentNotificationServer s_server;
    return &s_server;
}
}  // namespace

// constinit makes the compiler reject any run-time initialisation of this global, so initialisers
// in other source files can use it whatever order they run in.
constinit const SProcessGlobal<SDependentNotificationServer> g_dnsLibServ(&DefaultServer);

}  // namespace SSystem
