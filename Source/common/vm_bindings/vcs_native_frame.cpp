/*
 * Moves data between host code and VM memory, and keeps VM objects alive while natives use them. A
 * memory scope joins the running count that a world-lock holder waits on, so addresses mapped
 * inside it stay valid until it ends. The copy, stream and text helpers build on such short
 * scopes, and do their blocking or allocating between them. Object holds are counted in one
 * registry under a mutex, and a release waits there until other threads have left. Keepers are a
 * separate path: a detaching object empties every reference that keeps it.
 */
#include "common/vm_bindings/vcs_native_frame.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "common/system/s_synchronism.h"
#include "common/vm/vcs_standard_vm.h"
#include "common/vm/vcs_system_call.h"

// The class records serve the run-time casts below; NotifyKeepers relies on this one to tell
// keepers from other references to the same object.
VSL_IMPLEMENT_DYNAMIC(VCSMirel2::KeptObject, "VCSMirel2::KeptObject", SSystem::SSyncReference)
VSL_IMPLEMENT_DYNAMIC(VCSMirel2::VCSVolatileObject, "VCSMirel2::VCSVolatileObject",
                      VCSMirel2::Object)

namespace VCSMirel2 {

namespace {

using VCSMirel2Processor::countRuningContext;
using VCSMirel2Processor::FLAG_STOP_THE_WORLD;
using VCSMirel2Processor::maskGlobalInterrupt;
using VCSMirel2Processor::RUN_RUNNING;

// Depth of the calling thread's admitted memory scopes.
thread_local uint32_t t_nFrameScopeDepth = 0;

// The sequentially consistent load pairs with the fetch_add in the VMMemoryScope constructor. With
// a weaker order, a thread could miss the flag while the holder misses its count.
uint32_t FrameWorldMask() {
    return std::atomic_ref<uint32_t>(maskGlobalInterrupt).load(std::memory_order_seq_cst);
}

// A null context counts as running, so a scope without a context waits until the world is released
// instead of giving up.
bool FrameContextRunning(Context* c) {
    return c == nullptr ||
           std::atomic_ref<uint32_t>(c->runState).load(std::memory_order_relaxed) == RUN_RUNNING;
}

// Leaves the running count the way the interpreter loop leaves it: a holder
// waiting for the count hears of it.
void FrameLeaveRunning() {
    // The count drops before the flag is read. A holder that raised the flag earlier is signalled
    // here, and one that raises it later already finds the lower count.
    std::atomic_ref<uint32_t>(countRuningContext).fetch_sub(1, std::memory_order_seq_cst);
    if ((FrameWorldMask() & FLAG_STOP_THE_WORLD) != 0) {
        VCSMirel2Processor::signalLeave->SetSignal();
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// VMMemoryScope

VMMemoryScope::VMMemoryScope(Context* pContext) : m_pContext(pContext) {
    // Waiting here would deadlock: the outer scope is still counted, and a holder that has raised
    // the flag waits for that count to fall.
    if (t_nFrameScopeDepth != 0) {
        m_bAdmitted = true;  // nested: the outer scope counts
        ++t_nFrameScopeDepth;
        return;
    }
    // This thread would otherwise wait for a flag it raised itself. m_bCounted stays false, so the
    // destructor lowers the depth but leaves the running count alone.
    if (vcsHoldsWorldLock()) {
        m_bAdmitted = true;  // nobody moves memory but this thread
        ++t_nFrameScopeDepth;
        return;
    }
    std::atomic_ref<uint32_t> running(countRuningContext);
    for (;;) {
        // The interpreter's admission: count first, then look at the flag,
        // so that a holder either sees the count or is seen here.
        running.fetch_add(1, std::memory_order_seq_cst);
        if ((FrameWorldMask() & FLAG_STOP_THE_WORLD) == 0) {
            m_bAdmitted = true;
            m_bCounted = true;
            ++t_nFrameScopeDepth;
            return;
        }
        // The count is taken back before waiting, since the holder cannot go on while this thread
        // is counted. The outer loop then competes for admission again, because another holder may
        // have stopped the world in between.
        FrameLeaveRunning();
        while ((FrameWorldMask() & FLAG_STOP_THE_WORLD) != 0) {
            if (!FrameContextRunning(m_pContext)) {
                // Both flags are still false here, so the destructor undoes nothing and
                // MapAvailable refuses each request.
                return;  // the thread is being stopped: no memory for it
            }
            VCSMirel2Processor::signalUnlocked->Wait(10);
        }
    }
}

VMMemoryScope::~VMMemoryScope() {
    if (!m_bAdmitted) {
        return;
    }
    --t_nFrameScopeDepth;
    // Just the scope that raised the running count lowers it; nested scopes and those under the
    // world lock change the depth alone.
    if (m_bCounted) {
        FrameLeaveRunning();
    }
}

bool VMMemoryScope::IsInside() {
    return t_nFrameScopeDepth != 0;
}

VMMapStatus VMMemoryScope::MapAvailable(uint64_t nPointer, uint64_t nBytes, void** ppHost,
                                        uint64_t* pnAvailable) const {
    *ppHost = nullptr;
    if (pnAvailable != nullptr) {
        *pnAvailable = 0;
    }
    if (nPointer == 0) {
        return VM_MAP_NULL;
    }
    Context* c = m_pContext;
    // The size limit keeps the 64-bit sum in the range check below from overflowing. A scope with
    // a null context may be admitted, but it maps nothing.
    if (!m_bAdmitted || c == nullptr || c->vm == nullptr || nBytes > 0xFFFFFFFFull) {
        return VM_MAP_FAILED;
    }
    BUFFER_INFO info{};
    const uint32_t nOffset = vcsPointerOffset(nPointer);
    const uint32_t hObject = vcsPointerHandle(nPointer);
    int nFound;
    // The context's own translation is used when it has one; otherwise the VM's table is searched
    // under the VM's lock, which is dropped before the result is used.
    if (c->translateLocked != nullptr) {
        nFound = c->translateLocked(c, info, nOffset, hObject);
    } else {
        VirtualMachine* pVM = c->vm;
        pVM->Lock();
        nFound = pVM->GetMemoryInfo(info, hObject);
        pVM->Unlock();
    }
    if (nFound == 0 || info.m_pHost == nullptr) {
        return VM_MAP_FAILED;
    }
    // The subtraction wraps for a pointer below the base, and the sign test catches that. With
    // base 0x100 and size 0x80, offset 0x140 gives d = 0x40, so 0x40 bytes fit and 0x41 fail;
    // offset 0xF0 gives 0xFFFFFFF0, which is negative as int32_t. A request for 0 bytes exactly at
    // the end still maps.
    const uint32_t d = nOffset - info.m_nBase;
    if (int32_t(d) < 0 || uint64_t(d) + nBytes > info.m_nSize) {
        return VM_MAP_FAILED;
    }
    *ppHost = static_cast<uint8_t*>(info.m_pHost) + d;
    if (pnAvailable != nullptr) {
        *pnAvailable = info.m_nSize - d;
    }
    return VM_MAP_OK;
}

VMMapStatus VMMemoryScope::Map(uint64_t nPointer, uint64_t nBytes, void** ppHost) const {
    return MapAvailable(nPointer, nBytes, ppHost, nullptr);
}

// The answer holds for the moment of the check, because the scope ends on return. Code that
// touches the memory later has to map the pointer again.
VMMapStatus vcsCheckPointer(Context* c, uint64_t nPointer, uint64_t nBytes) {
    if (nPointer == 0) {
        return VM_MAP_NULL;
    }
    VMMemoryScope scope(c);
    void* p;
    return scope.Map(nPointer, nBytes, &p);
}

// Null is answered before a scope is opened, so it costs no wait. A size of 0 still checks the
// pointer but copies nothing, and pDest is left untouched unless the result is VM_MAP_OK.
VMMapStatus vcsCopyFromVM(Context* c, uint64_t nPointer, void* pDest, uint64_t nBytes) {
    if (nPointer == 0) {
        return VM_MAP_NULL;
    }
    VMMemoryScope scope(c);
    void* p;
    VMMapStatus n = scope.Map(nPointer, nBytes, &p);
    if (n == VM_MAP_OK && nBytes != 0) {
        std::memcpy(pDest, p, size_t(nBytes));
    }
    return n;
}

VMMapStatus vcsCopyToVM(Context* c, uint64_t nPointer, const void* pSource, uint64_t nBytes) {
    if (nPointer == 0) {
        return VM_MAP_NULL;
    }
    VMMemoryScope scope(c);
    void* p;
    VMMapStatus n = scope.Map(nPointer, nBytes, &p);
    if (n == VM_MAP_OK && nBytes != 0) {
        std::memcpy(p, pSource, size_t(nBytes));
    }
    return n;
}

// ---------------------------------------------------------------------------
// The bounce buffer

uint8_t* vcsBounceBuffer() {
    // One buffer per thread needs no lock, but the next stream helper on the same thread
    // overwrites its contents. A failed allocation leaves the pointer empty, so the next call
    // tries again.
    thread_local std::unique_ptr<uint8_t[]> t_buffer;
    if (!t_buffer) {
        t_buffer.reset(new (std::nothrow) uint8_t[VM_BOUNCE_BUFFER_SIZE]);
    }
    return t_buffer.get();
}

// Splits the transfer so that blocking reads and VM copies alternate. For 0x18000 bytes the pieces
// are 0x10000 and 0x8000; if the first read gives 0x9000, those bytes are copied and the loop ends
// with 0x9000.
uint64_t vcsReadStreamToVM(Context* c, SSystem::SInputStream* pStream, uint64_t nPointer,
                           uint64_t nBytes) {
    uint8_t* pBounce = vcsBounceBuffer();
    if (pBounce == nullptr || pStream == nullptr) {
        return 0;
    }
    uint64_t nDone = 0;
    while (nDone < nBytes) {
        const uint32_t nPiece = nBytes - nDone > VM_BOUNCE_BUFFER_SIZE ? VM_BOUNCE_BUFFER_SIZE
                                                                       : uint32_t(nBytes - nDone);
        // The stream may block here for any time; no VM memory is held.
        const uint32_t nRead = pStream->Read(pBounce, nPiece);
        if (nRead == 0) {
            break;
        }
        // The clamp keeps a stream that reports more than it was asked for from driving the copy
        // past the bounce buffer.
        const uint32_t nCopy = nRead < nPiece ? nRead : nPiece;
        if (vcsCopyToVM(c, nPointer + nDone, pBounce, nCopy) != VM_MAP_OK) {
            break;  // the VM freed or shrank the buffer meanwhile
        }
        // The total advances after the copy succeeded, so it counts bytes that reached VM memory,
        // not bytes taken from the stream.
        nDone += nCopy;
        if (nCopy < nPiece) {
            break;
        }
    }
    return nDone;
}

uint64_t vcsWriteStreamFromVM(Context* c, SSystem::SOutputStream* pStream, uint64_t nPointer,
                              uint64_t nBytes) {
    uint8_t* pBounce = vcsBounceBuffer();
    if (pBounce == nullptr || pStream == nullptr) {
        return 0;
    }
    uint64_t nDone = 0;
    while (nDone < nBytes) {
        const uint32_t nPiece = nBytes - nDone > VM_BOUNCE_BUFFER_SIZE ? VM_BOUNCE_BUFFER_SIZE
                                                                       : uint32_t(nBytes - nDone);
        // The copy's scope has closed before Write is called, so a slow stream does not hold up a
        // thread that wants to stop the world.
        if (vcsCopyFromVM(c, nPointer + nDone, pBounce, nPiece) != VM_MAP_OK) {
            break;
        }
        const uint32_t nWritten = pStream->Write(pBounce, nPiece);
        nDone += nWritten < nPiece ? nWritten : nPiece;
        if (nWritten < nPiece) {
            break;
        }
    }
    return nDone;
}

// ---------------------------------------------------------------------------
// The world lock

WorldLock::WorldLock() {
    vcsAssertLock();
}

WorldLock::~WorldLock() {
    vcsAssertUnlock();
}

// ---------------------------------------------------------------------------
// Objects

void* vcsResolveObjectAs(Context* c, uint64_t nSlot, const VSLRuntimeClass* pClass) {
    // The VM's lock covers the lookup and the cast but is released before the return, so nothing
    // here keeps the object alive afterwards. Callers that need that use HeldObject.
    const uint32_t hObject = vcsSlotHandle(nSlot);
    if (hObject == 0 || c == nullptr || c->vm == nullptr) {
        return nullptr;
    }
    VirtualMachine* pVM = c->vm;
    void* pFound = nullptr;
    pVM->Lock();
    try {
        if (Object* pObject = pVM->GetObject(hObject)) {
            pFound = pObject->DynamicCast(pClass);
        }
    } catch (...) {
        // Swallowing the exception ensures that the Unlock below is reached; the caller sees the
        // same null as for an unknown handle.
        pFound = nullptr;
    }
    pVM->Unlock();
    return pFound;
}

namespace {

// The native calls in progress on each object, and the objects the calls of
// this thread hold (one entry a hold).
struct CallRegistry {
    std::mutex mutex;
    std::condition_variable idle;
    // Total holds per object over all threads, guarded by the mutex. An entry is erased when its
    // count reaches 0, so a later object at the same address starts afresh.
    std::unordered_map<const Object*, uint32_t> calls;
};

CallRegistry& Calls() {
    // Never destroyed: threads may leave calls while the process ends.
    static CallRegistry* pRegistry = new CallRegistry;
    return *pRegistry;
}

// Being per thread, this list is read and changed without the registry's mutex. An object held
// twice appears twice.
thread_local std::vector<const Object*> t_held;

uint32_t OwnHolds(const Object* pObject) {
    return uint32_t(std::count(t_held.begin(), t_held.end(), pObject));
}

// Calls of other threads holding the object; under the registry's mutex.
uint32_t OtherHoldsLocked(CallRegistry& registry, const Object* pObject, uint32_t nOwn) {
    // With 3 holds registered and 1 of them the caller's, the result is 2; an object without an
    // entry gives 0.
    const auto it = registry.calls.find(pObject);
    return it != registry.calls.end() && it->second > nOwn ? it->second - nOwn : 0;
}

// Runs as the StandardVM release hook. The first check lets an object nobody else holds pass
// without giving up any lock. The own count can be taken once, because this thread adds no holds
// while it waits.
void WaitForObjectCalls(Object* pObject) {
    CallRegistry& registry = Calls();
    const uint32_t nOwn = OwnHolds(pObject);
    {
        std::lock_guard<std::mutex> lock(registry.mutex);
        if (OtherHoldsLocked(registry, pObject, nOwn) == 0) {
            return;
        }
    }
    // A held call may wait for the keepers' lock or the global lock, which a
    // releasing thread may hold (VM code run by window events).
    KeepersLockGap gap;
    const uint32_t nLevels = SSystem::g_mutexGlobal->ReleaseAll();
    {
        std::unique_lock<std::mutex> lock(registry.mutex);
        // All objects share one condition variable, so a wake-up may concern another object; the
        // predicate looks at the count again each time.
        registry.idle.wait(lock, [&] { return OtherHoldsLocked(registry, pObject, nOwn) == 0; });
    }
    // The global mutex is retaken here, before the gap's destructor retakes g_csmutexGlobal at the
    // end of the function. The reverse order could deadlock with a thread that holds the global
    // mutex and waits for the other lock.
    if (nLevels != 0) {
        SSystem::g_mutexGlobal->Reacquire(nLevels);
    }
}

}  // namespace

HeldObject::HeldObject(Context* c, uint64_t nSlot) {
    const uint32_t hObject = vcsSlotHandle(nSlot);
    if (hObject == 0 || c == nullptr || c->vm == nullptr) {
        return;
    }
    static std::once_flag s_installed;
    // The hook is installed before the first hold is registered, so no hold can exist that a
    // release would not wait for.
    std::call_once(s_installed, [] { StandardVM::SetReleaseWait(&WaitForObjectCalls); });
    CallRegistry& registry = Calls();
    VirtualMachine* pVM = c->vm;
    pVM->Lock();
    Object* pObject = nullptr;
    try {
        pObject = pVM->GetObject(hObject);
    } catch (...) {
        pObject = nullptr;
    }
    if (pObject != nullptr) {
        // Registered before the VM's lock goes: a release takes the object
        // out of its table under that lock, and then finds this hold.
        {
            std::lock_guard<std::mutex> lock(registry.mutex);
            ++registry.calls[pObject];
        }
        t_held.push_back(pObject);
        m_pObject = pObject;
    }
    pVM->Unlock();
}

// Clearing the member first makes a second call harmless, such as the destructor's after an early
// Leave. Call it on the thread that made the hold, since the entry is looked up in that thread's
// own list.
void HeldObject::Leave() {
    if (m_pObject == nullptr) {
        return;
    }
    const Object* pObject = m_pObject;
    m_pObject = nullptr;
    const auto it = std::find(t_held.rbegin(), t_held.rend(), pObject);
    if (it != t_held.rend()) {
        // Converts the reverse iterator to the forward one for the same element. For a list A, B,
        // A this erases the last A.
        t_held.erase(std::next(it).base());
    }
    CallRegistry& registry = Calls();
    {
        std::lock_guard<std::mutex> lock(registry.mutex);
        const auto entry = registry.calls.find(pObject);
        if (entry != registry.calls.end() && --entry->second == 0) {
            registry.calls.erase(entry);
        }
    }
    // Every waiter is woken because waiters for different objects share the variable; waking just
    // one could pick a thread whose object is still held.
    registry.idle.notify_all();
}

uint32_t HeldObject::CountOtherHolds(const Object* pObject) {
    CallRegistry& registry = Calls();
    const uint32_t nOwn = OwnHolds(pObject);
    std::lock_guard<std::mutex> lock(registry.mutex);
    return OtherHoldsLocked(registry, pObject, nOwn);
}

uint64_t vcsRegisterNewObject(Context* c, Object* pObject) {
    // Clearing r0 first means that each failing exit leaves a null reference there.
    c->regs[VCSMirel2Processor::REG_ACC] = 0;
    if (pObject == nullptr) {
        return 0;
    }
    // vcsCreateAndRegister already holds this lock when it calls here, so the world lock has to
    // nest.
    WorldLock world;
    const uint64_t nReference = c->vm != nullptr ? c->vm->AddObject(pObject, 0) : 0;
    if (nReference == 0) {
        // Ownership passes to this function with the call: an object the heap did not take is
        // deleted here, and the caller must not use it again.
        delete pObject;
        return 0;
    }
    c->regs[VCSMirel2Processor::REG_ACC] = nReference;
    return nReference;
}

// ---------------------------------------------------------------------------
// Texts and arrays

VMMapStatus vcsReadInputText(Context* c, uint64_t nPointer, SSystem::SString& strText,
                             uint32_t nCheck) {
    strText.AssignText(u"");
    if (nPointer == 0) {
        return VM_MAP_NULL;
    }
    // The VM's own reader (bounded by the memory object), inside a scope.
    VMMemoryScope scope(c);
    // A scope that was not admitted counts as a failure, and the text is emptied again so that a
    // partial read does not reach the caller.
    if (!scope.IsAdmitted() || !vcsReadText(c, nPointer, strText, nCheck)) {
        strText.AssignText(u"");
        return VM_MAP_FAILED;
    }
    return VM_MAP_OK;
}

uint64_t vcsAllocateNativeArray(VMArrayRecord& record, uint64_t nCount, uint64_t nElementSize,
                                VirtualMachine* pVM) {
    // Dividing avoids an overflowing product. For 8-byte elements the highest count is 0x1FFFFFFF,
    // giving 0xFFFFFFF8 bytes; 0x20000000 would wrap to 0 in 32 bits. The test for size 0 guards
    // the division.
    if (pVM == nullptr || (nElementSize != 0 && nCount > 0xFFFFFFFFull / nElementSize) ||
        nCount > 0xFFFFFFFFull) {
        return 0;
    }
    const uint32_t nBytes = uint32_t(nCount * nElementSize);
    const uint64_t nBlock = record.m_pElements != 0
                                ? pVM->ReallocateMemory(record.m_pElements, nBytes)
                                : pVM->AllocateMemory(nBytes, 0);
    if (nBlock == 0) {
        return 0;
    }
    record.m_pElements = nBlock;
    record.m_nLength = uint32_t(nCount);
    record.m_nCapacity = uint32_t(nCount);
    return nBlock;
}

namespace {

// Fills the string record at nRecord with a text (steps 3 and 4 of a text
// return); the record is read again here, after whatever waited before.
VMMapStatus FrameStoreText(Context* c, uint64_t nRecord, const char16_t* pwszText,
                           uint32_t nLength) {
    // The record is copied out in a scope of its own, because the allocation that follows must run
    // outside any scope. Record and block are then mapped together in one later scope, where
    // neither can move.
    VMArrayRecord record{};
    VMMapStatus n = vcsCopyFromVM(c, nRecord, &record, sizeof(record));
    if (n != VM_MAP_OK) {
        return n;
    }
    // For a text of 3 units this is 4, so the block takes 8 bytes, the NUL lands at byte 6, and
    // the record ends with length 3 and capacity 4.
    const uint64_t nUnits = uint64_t(nLength) + 1;
    const uint64_t nBlock = vcsAllocateNativeArray(record, nUnits, 2, c->vm);
    if (nBlock == 0) {
        return VM_MAP_OK;  // no memory: the record stays as it was
    }
    VMMemoryScope scope(c);
    void* pRecord;
    if (scope.Map(nRecord, sizeof(record), &pRecord) != VM_MAP_OK) {
        return VM_MAP_FAILED;
    }
    void* pBlock;
    if (scope.Map(nBlock, nUnits * 2, &pBlock) == VM_MAP_OK) {
        record.m_nLength = nLength;
        if (nLength != 0) {
            std::memcpy(pBlock, pwszText, size_t(nLength) * 2);
        }
        std::memset(static_cast<uint8_t*>(pBlock) + size_t(nLength) * 2, 0, 2);
    }
    // The record is written even if the block did not map, because reallocation may have moved the
    // block and left the old pointer stale.
    std::memcpy(pRecord, &record, sizeof(record));
    return VM_MAP_OK;
}

}  // namespace

VMMapStatus vcsReturnText(Context* c, uint64_t nRecord, const char16_t* pwszText,
                          uint32_t nLength) {
    if (nRecord == 0) {
        return VM_MAP_NULL;
    }
    // A null text is stored as an empty one, and its length is forced to 0 so that nLength cannot
    // cause a read past the literal.
    return FrameStoreText(c, nRecord, pwszText != nullptr ? pwszText : u"",
                          pwszText != nullptr ? nLength : 0);
}

VMMapStatus vcsReturnTextList(Context* c, uint64_t nRecord, const SSystem::SStringArray& texts) {
    if (nRecord == 0) {
        return VM_MAP_NULL;
    }
    VMArrayRecord record{};
    VMMapStatus n = vcsCopyFromVM(c, nRecord, &record, sizeof(record));
    if (n != VM_MAP_OK) {
        return n;
    }
    const uint32_t nCount = texts.GetLength();
    // For an empty list a result of 0 is no failure, since a request for 0 bytes may yield no
    // block.
    if (vcsAllocateNativeArray(record, nCount, 8, c->vm) == 0 && nCount != 0) {
        return VM_MAP_OK;  // no memory: the record stays as it was
    }
    if (nCount == 0) {
        // An empty list: length and capacity 0, the block (if any) kept.
        record.m_nLength = 0;
        record.m_nCapacity = 0;
    }
    if (vcsCopyToVM(c, nRecord, &record, sizeof(record)) != VM_MAP_OK) {
        return VM_MAP_FAILED;
    }
    for (uint32_t i = 0; i < nCount; ++i) {
        const SSystem::SString* pText = texts[i];
        uint64_t nEntry = 0;
        if (pText != nullptr) {
            // A failed allocation leaves nEntry at 0, so that text becomes a null entry and the
            // list goes on.
            nEntry = c->vm->AllocateMemory(sizeof(VMArrayRecord), 0);
            if (nEntry != 0) {
                const VMArrayRecord empty{};
                // FrameStoreText reads this record back. Zeroing it first makes the null element
                // pointer select a fresh allocation instead of a reallocation of whatever the
                // memory held.
                vcsCopyToVM(c, nEntry, &empty, sizeof(empty));
                FrameStoreText(c, nEntry, pText->GetText(), pText->GetLength());
            }
        }
        // Entries are 8 bytes apart, so entry 3 goes to offset 24. When the block no longer maps,
        // the loop stops, but the result stays VM_MAP_OK because the list record was written.
        if (vcsCopyToVM(c, record.m_pElements + uint64_t(i) * 8, &nEntry, 8) != VM_MAP_OK) {
            break;
        }
    }
    return VM_MAP_OK;
}

// ---------------------------------------------------------------------------
// KeptObject

KeptObject::~KeptObject() = default;

void KeptObject::Keep(Object* pObject) {
    SetTarget(pObject);
}

Object* KeptObject::GetKept() const {
    // The lock keeps NotifyKeepers from clearing the target between the read and the cast. It ends
    // with the return and does not keep the object alive.
    SSystem::SCriticalSectionLock lock(SSystem::g_csmutexGlobal);
    return vslDynamicCast<Object>(GetTarget());
}

void KeptObject::NotifyKeepers(Object* pKept) {
    if (pKept == nullptr) {
        return;
    }
    SSystem::SCriticalSectionLock lock(SSystem::g_csmutexGlobal);
    // The search restarts at the first reference after each keeper, because clearing a target
    // changes the list and a callback may open a KeepersLockGap in which other threads change it
    // too.
    for (;;) {
        KeptObject* pKeeper = nullptr;
        for (SSystem::SReference* p = pKept->GetFirstReference(); p != nullptr; p = p->GetNext()) {
            if ((pKeeper = vslDynamicCast<KeptObject>(p)) != nullptr) {
                break;
            }
        }
        if (pKeeper == nullptr) {
            return;
        }
        // The keeper is emptied before its callback, so GetKept is already null there. This also
        // moves the loop forward: a keeper still pointing at the object would be found again.
        pKeeper->SetTarget(nullptr);
        if (pKeeper->m_pfnRelease != nullptr) {
            pKeeper->m_pfnRelease(pKeeper, pKept, pKeeper->m_pUser);
        }
    }
}

KeepersLockGap::KeepersLockGap() {
    SSystem::SCriticalSection& cs = *SSystem::g_csmutexGlobal;
    // A thread that does not own the section gets depth 0, which makes both loops do nothing.
    // Otherwise each nested level is undone, since one remaining level would still shut other
    // threads out.
    m_nDepth = cs.IsLockedByCurrentThread() ? cs.GetLockCount() : 0;
    for (int32_t i = 0; i < m_nDepth; ++i) {
        cs.Unlock();
    }
}

KeepersLockGap::~KeepersLockGap() {
    SSystem::SCriticalSection& cs = *SSystem::g_csmutexGlobal;
    for (int32_t i = 0; i < m_nDepth; ++i) {
        cs.Lock();
    }
}

// ---------------------------------------------------------------------------
// VCSVolatileObject

VCSVolatileObject::~VCSVolatileObject() = default;

void VCSVolatileObject::DetachFromVM(VirtualMachine* pVM, Context* pContext) {
    // Keepers are told before the base class detaches, so their callbacks still receive a whole
    // object.
    KeptObject::NotifyKeepers(this);
    Object::DetachFromVM(pVM, pContext);
}

int VCSVolatileObject::SaveState(SSystem::SFileInterface* pFile, VirtualMachine*, Context*) {
    // State methods return 0 for success and 1 for failure, the reverse of the bool that the write
    // helper gives.
    return vcsWriteU64(pFile, m_nInterface) ? 0 : 1;
}

int VCSVolatileObject::LoadState(SSystem::SFileInterface* pFile, VirtualMachine*, Context*) {
    // Reading into a local keeps the present interface when the file ends early or fails.
    uint64_t n;
    if (!vcsReadU64(pFile, n)) {
        return 1;
    }
    m_nInterface = n;
    return 0;
}

int VCSVolatileObject::ResumeAfterLoad(VirtualMachine* pVM, Context*) {
    if (m_nInterface == 0) {
        return 0;
    }
    // With a VM of another class the call is skipped and the load still counts as successful.
    if (auto* pStandard = vslDynamicCast<StandardVM>(pVM)) {
        // The interface pointer is passed twice: as the object whose virtual function runs, and as
        // the single argument slot that function receives.
        const uint64_t slots[1] = {m_nInterface};
        pStandard->CallVirtual(m_nInterface, 0, slots, 1);
    }
    return 0;
}

}  // namespace VCSMirel2
