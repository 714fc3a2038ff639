/*
 * Keeps the VM's object space and binds script calls to native code. A handle's top byte picks an
 * object list and the rest a slot in it; code, global, const and share segments come from module
 * lists, everything dynamic from three object heaps. Call and class indexes are bound by name on
 * first use under the VM's lock, and bound natives are then published in a paged table that later
 * calls read without locking. Small memory requests are cut from shared heap buffers and large
 * ones get an object of their own. Where both locks are needed, stop-the-world is taken first and
 * the VM's lock second.
 */
#include "common/vm/vcs_standard_vm.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>

#include "common/vm/vcs_context.h"
#include "common/vm/vcs_module.h"
#include "platform/core/program_export.h"
#include "platform/core/shared_library.h"

VSL_IMPLEMENT_DYNAMIC(VCSMirel2::StandardVM, "VCSMirel2::StandardVM", VCSMirel2::VirtualMachine)

namespace VCSMirel2 {

namespace {

// RAII for the stop-the-world lock and the VM's lock.
class StopTheWorld {
public:
    // Taken before VMLock wherever both are held, as in ReleaseObject, ReallocateMemory and
    // LoadHeapState. Code that holds the VM's lock must give it up before it makes one of these,
    // or two threads could wait for each other.
    explicit StopTheWorld(StandardVM* pVM) : m_pVM(pVM) { m_pVM->LockStopTheWorld(); }
    ~StopTheWorld() { m_pVM->UnlockStopTheWorld(); }
    StopTheWorld(const StopTheWorld&) = delete;
    StopTheWorld& operator=(const StopTheWorld&) = delete;

private:
    StandardVM* m_pVM;
};

// The lock has to be recursive: NewObject and SystemCall hold it while their finder reaches
// FindExport, which takes it again, and ReallocateMemory holds it across AddObject.
class VMLock {
public:
    explicit VMLock(VirtualMachine* pVM) : m_pVM(pVM) { m_pVM->Lock(); }
    ~VMLock() { Release(); }
    // Clearing m_pVM makes a second call do nothing, so an early Release followed by the
    // destructor unlocks once.
    void Release() {
        if (m_pVM != nullptr) {
            m_pVM->Unlock();
            m_pVM = nullptr;
        }
    }
    VMLock(const VMLock&) = delete;
    VMLock& operator=(const VMLock&) = delete;

private:
    VirtualMachine* m_pVM;
};

// Says whether m_pLists holds an ObjectHeap for this table id. AddObjectAt and ReleaseObject cast
// the list to ObjectHeap and rely on this test, because the module tables and the empty list are
// other types.
bool IsHeapTable(uint32_t nTable) {
    return nTable == VM_TABLE_HEAP || nTable == VM_TABLE_SHARED_HEAP ||
           nTable == VM_TABLE_THREAD_HEAP;
}

}  // namespace

// m_pLists has to be filled before the first GetObject, which indexes it without a test;
// ResetObjectSpace does that here as well as on later resets.
StandardVM::StandardVM() {
    m_pInlineTable = &m_inlineTable;
    ResetObjectSpace(nullptr);
    // What native code kept for another VM at this address is not this one's.
    NativeBinding::AdvanceBindingStamp();
}

// Hands out the numbers needed to walk the fast native table from raw memory: the page is the call
// index shifted right by m_nPageBits, the entry is its low bits times m_nEntrySize. If m_nPageBits
// were 8, call index 0x1234 would be entry 0x34 of page 0x12. A change to FAST_NATIVE changes this
// layout, so readers must take the offsets from here.
StandardVM::INLINE_TABLE_LAYOUT StandardVM::GetInlineTableLayout() {
    // Raw loads of the fields work only while an atomic has the size of the plain value it wraps.
    static_assert(sizeof(std::atomic<FAST_PAGE*>) == sizeof(void*) &&
                  sizeof(std::atomic<NativeFunction>) == sizeof(void*) &&
                  sizeof(std::atomic<uint32_t>) == 4 && sizeof(std::atomic<uint8_t>) == 1);
    INLINE_TABLE_LAYOUT layout{};
    layout.m_nPageBits = FAST_PAGE_BITS;
    layout.m_nPageCount = FAST_PAGE_COUNT;
    layout.m_nEntrySize = uint32_t(sizeof(FAST_NATIVE));
    layout.m_nStateOffset = uint32_t(offsetof(FAST_NATIVE, m_nState));
    layout.m_nInlineOffset = uint32_t(offsetof(FAST_NATIVE, m_pfnInline));
    layout.m_nSlotsOffset = uint32_t(offsetof(FAST_NATIVE, m_nInlineSlots));
    layout.m_nPlainState = FAST_PLAIN;
    layout.m_nRestrictedState = FAST_RESTRICTED;
    layout.m_nTrustSlots = TRUST_SLOTS;
    return layout;
}

// The heaps are emptied before the plugins are unloaded, since an object made by a plugin's
// constructor may have its destructor code in that library. Shutdown is called with its class name
// because a virtual call from a destructor would not reach a derived override anyway.
StandardVM::~StandardVM() {
    StandardVM::Shutdown();
    m_heapThread.Reset(this, nullptr);
    m_heapShared.Reset(this, nullptr);
    m_heapDefault.Reset(this, nullptr);
    for (uint32_t i = 0; i < m_plugins.GetLength(); ++i) {
        Platform::FreeSharedLibrary(m_plugins[i]);
    }
    // Fast pages live until here. ClearFastNatives empties their entries but keeps the pages,
    // because a lock-free reader may still hold a page pointer.
    for (std::atomic<FAST_PAGE*>& page : m_fastNatives) {
        delete page.exchange(nullptr);
    }
    NativeBinding::AdvanceBindingStamp();
}

// Deletes the objects in the three heaps, forgets the heap buffers and points the table ids at
// their lists again. Handles given out for heap objects before this call must not be used after
// it.
void StandardVM::ResetObjectSpace(Context* pContext) {
    VCSMirel2Processor::NoteMappingChange();
    m_heapDefault.Reset(this, pContext);
    m_heapShared.Reset(this, pContext);
    m_heapThread.Reset(this, pContext);
    // These lists hold handles of heap buffers that the resets above have just deleted. Left in
    // place, they could later match a new object that got the same slot.
    for (HEAP_BUFFER_LIST& list : m_heapBuffers) {
        list.m_handles.SetCount(0);
        list.m_hCurrent = 0;
    }
    // Table ids without a list of their own share the empty one, so GetObject needs no null test
    // on the list whatever the top byte of a handle is.
    for (ObjectList*& p : m_pLists) {
        p = &m_listEmpty;
    }
    m_pLists[VM_TABLE_CODE] = &m_listModules[0];
    m_pLists[VM_TABLE_GLOBAL] = &m_listModules[1];
    m_pLists[VM_TABLE_CONST] = &m_listModules[2];
    m_pLists[VM_TABLE_SHARE] = &m_listModules[3];
    m_pLists[VM_TABLE_HEAP] = &m_heapDefault;
    m_pLists[VM_TABLE_SHARED_HEAP] = &m_heapShared;
    m_pLists[VM_TABLE_THREAD_HEAP] = &m_heapThread;
    m_nDefaultKind = VM_HEAP_KIND_LOCAL;
}

// Splits the handle into table and slot: 0x07000003 is slot 3 of the default heap. It takes no
// lock itself, so callers that can run beside changes to the heaps lock around it.
Object* StandardVM::GetObject(uint32_t hObject) {
    return m_pLists[vcsHandleTable(hObject)]->GetAt(vcsHandleIndex(hObject));
}

// Gives 0 and leaves info untouched when the handle names no object; otherwise the handle is
// filled in and the object supplies the rest and the result. The caller does the locking, as
// ScriptHostVM::MapSegment does.
int StandardVM::GetMemoryInfo(BUFFER_INFO& info, uint32_t hObject) {
    Object* p = GetObject(hObject);
    if (p == nullptr) {
        return 0;
    }
    info.m_nHandle = hObject;
    return p->GetBufferInfo(info);
}

// The object describes its memory under the lock, and the address is then worked out from that
// copy for nOffset and nLength. The lock is free again on return, so the address lasts only while
// the caller keeps the object from being released or resized.
void* StandardVM::GetHostPointer(uint32_t nOffset, uint32_t hObject, uint32_t nLength) {
    BUFFER_INFO info;
    int nFound = 0;
    Lock();
    if (Object* p = StandardVM::GetObject(hObject)) {
        info.m_nHandle = hObject;
        nFound = p->GetBufferInfo(info);
    }
    Unlock();
    return nFound != 0 ? HostAddressIn(info, nOffset, nLength) : nullptr;
}

// Looks the name up without adding it. The index is the one NewObject takes; AddClassName differs
// in that it adds a name that is not there yet.
int32_t StandardVM::FindClassName(const char16_t* pwszName) {
    VMLock lock(this);
    return m_classNames.Find(pwszName);
}

int32_t StandardVM::AddClassName(const char16_t* pwszName) {
    VMLock lock(this);
    return m_classNames.FindOrAdd(pwszName);
}

namespace {

// Looks an index up in a binding cache, or binds it by name with the finder
// and stores the result (a null one too). Runs under the VM's lock.
template <typename Function, typename Finder>
Function BindIndex(SSystem::SArray<Function>& cache, const NameTable& names, uint32_t nIndex,
                   Finder finder) {
    // Only a non-null entry counts as bound. A name that found nothing is therefore searched again
    // on its next use, and a function registered or a plugin loaded in the meantime is found.
    if (nIndex < cache.GetLength() && cache[nIndex] != nullptr) {
        return cache[nIndex];
    }
    const SSystem::SString* pName = names.GetName(nIndex);
    if (pName == nullptr) {
        return nullptr;
    }
    Function pfn = finder(pName->GetText());
    // With three entries cached and index 5 wanted, the cache grows to six. Entries 3 and 4 must
    // come up null, as anything else would be taken for a bound function.
    if (cache.GetLength() <= nIndex) {
        cache.SetCount(nIndex + 1);
    }
    // Tested again because the cache may not have grown; the function found is still returned and
    // is merely looked up again next time.
    if (nIndex < cache.GetLength()) {
        cache[nIndex] = pfn;
    }
    return pfn;
}

// The unbound-call text of each thread: a text of its own per thread, so a
// failure on one thread never rewrites the text another thread is reading.
SSystem::SString& UnboundCallText() {
    // The pointer SystemCall returns into this text stays good until the next unbound call on the
    // same thread rewrites it.
    thread_local SSystem::SString s_str;
    return s_str;
}

}  // namespace

namespace {

// The caller check of the lock-free paths, here so that they inline it.
template <uint32_t N>
inline bool IsTrustedCaller(const std::atomic<uint32_t> (&trustedCode)[N],
                            const Context* pContext) {
    // A slot matches only when it holds the whole handle: code handle 0x01000002 is looked up in
    // slot 2 and must be found there as 0x01000002. A slot holding 0 matches no caller, since the
    // table byte must be VM_TABLE_CODE. Without a context there is no caller to check and the
    // answer is no.
    if (pContext == nullptr) {
        return false;
    }
    const uint32_t hCode = pContext->ipHandle;
    const uint32_t nIndex = hCode & 0xFFFFFFu;
    return (hCode >> 24) == VM_TABLE_CODE && nIndex < N &&
           trustedCode[nIndex].load(std::memory_order_acquire) == hCode;
}

}  // namespace

// Binding happens under the lock, but the constructor runs after it is released, so it may call
// back into the VM or take the stop-the-world lock. An unknown index or a class without a
// constructor gives null.
Object* StandardVM::NewObject(Context* pContext, uint32_t nClassIndex) {
    ObjectConstructor pfn;
    {
        VMLock lock(this);
        pfn =
            BindIndex(m_cacheClasses, m_classNames, nClassIndex,
                      [this](const char16_t* pwszName) { return FindNewObjectFunction(pwszName); });
    }
    return pfn != nullptr ? pfn(pContext, nClassIndex) : nullptr;
}

// Returns what the native returns, or a message when nothing is bound. The first call of an index
// takes the locked path, which fills the fast entry for later calls. An index beyond the fast
// pages, or a restricted native called by code that fails the lock-free check, takes the locked
// path each time.
const char16_t* StandardVM::SystemCall(Context* pContext, uint32_t nCallIndex, uint64_t* pArgs) {
    // A bound index is called without the lock: the entry was written once
    // the native was bound, and a restricted one also needs the caller's
    // module to be one built in this process.
    if ((nCallIndex >> FAST_PAGE_BITS) < FAST_PAGE_COUNT) {
        if (FAST_PAGE* pPage =
                m_fastNatives[nCallIndex >> FAST_PAGE_BITS].load(std::memory_order_acquire)) {
            FAST_NATIVE& entry = pPage->m_entries[nCallIndex & ((1u << FAST_PAGE_BITS) - 1)];
            // This acquire load pairs with the release store that ends StoreFastNative: once the
            // state reads as bound, the relaxed loads of the function and its argument count see
            // the values written before it.
            const uint8_t nState = entry.m_nState.load(std::memory_order_acquire);
            if (nState == FAST_PLAIN ||
                (nState == FAST_RESTRICTED && IsTrustedCaller(m_trustedCode, pContext))) {
                if (NativeFunction pfn = entry.m_pfn.load(std::memory_order_relaxed)) {
                    return NativeBinding::CallNative(
                        pContext, pfn, entry.m_nArguments.load(std::memory_order_relaxed), pArgs);
                }
            }
        }
    }
    NativeFunction pfn;
    uint32_t nArguments = NATIVE_ARGUMENTS_UNDECLARED;
    SSystem::SString strName;
    {
        VMLock lock(this);
        pfn = BindIndex(m_cacheNatives, m_nativeNames, nCallIndex,
                        [this](const char16_t* pwszName) { return FindNativeFunction(pwszName); });
        // A restricted native answers only code of a module built in this
        // process; for any other caller it is not bound.
        if (pfn != nullptr) {
            const SSystem::SString* pName = m_nativeNames.GetName(nCallIndex);
            const bool bRestricted =
                pName != nullptr && NativeBinding::IsRestrictedNativeName(pName->GetText());
            nArguments = NativeBinding::FindNativeArguments(pfn);
            // The entry is stored before the caller is checked, so one caller's refusal does not
            // decide for others. FAST_RESTRICTED makes the fast path repeat the check for each
            // call.
            StoreFastNative(nCallIndex, pfn, nArguments, bRestricted);
            // Only this call's copy of the function is dropped. The cache and the fast entry keep
            // the binding for callers that pass the check.
            if (bRestricted && !IsCallerTrusted(pContext)) {
                pfn = nullptr;
            }
        }
        // The name is copied while the lock is held, since the message is built after it is
        // released. An index without a name leaves the copy empty and the message reads "system
        // call empty vector ()"; a name Foo gives "system call empty vector (Foo)".
        if (pfn == nullptr) {
            if (const SSystem::SString* pName = m_nativeNames.GetName(nCallIndex)) {
                strName = *pName;
            }
        }
    }
    if (pfn != nullptr) {
        return NativeBinding::CallNative(pContext, pfn, nArguments, pArgs);
    }
    SSystem::SString& strText = UnboundCallText();
    strText = u"system call empty vector (";
    strText.AppendText(strName.GetText());
    strText.AppendText(u")");
    return strText.GetText();
}

// The shared lookup of the inline paths. It gives an entry only when the index is bound, the
// caller may use it and the native has an inline variant; null means the ordinary SystemCall has
// to do the work, including any first binding.
inline const StandardVM::FAST_NATIVE* StandardVM::FindInlineEntry(const Context* pContext,
                                                                  uint32_t nCallIndex) const {
    // Only what the lock-free table holds: a first call binds the usual way.
    if ((nCallIndex >> FAST_PAGE_BITS) >= FAST_PAGE_COUNT) {
        return nullptr;
    }
    const FAST_PAGE* pPage =
        m_fastNatives[nCallIndex >> FAST_PAGE_BITS].load(std::memory_order_acquire);
    if (pPage == nullptr) {
        return nullptr;
    }
    const FAST_NATIVE& entry = pPage->m_entries[nCallIndex & ((1u << FAST_PAGE_BITS) - 1)];
    const uint8_t nState = entry.m_nState.load(std::memory_order_acquire);
    if (!(nState == FAST_PLAIN ||
          (nState == FAST_RESTRICTED && IsTrustedCaller(m_trustedCode, pContext)))) {
        return nullptr;
    }
    return entry.m_pfnInline.load(std::memory_order_relaxed) != nullptr ? &entry : nullptr;
}

// Gives the variant together with the number of 8-byte slots that must be readable at its
// arguments, with the undeclared marker turned into a real count. *pnSlots is written only when a
// function is returned.
NativeFunction StandardVM::FindInlineVariant(const Context* pContext, uint32_t nCallIndex,
                                             uint32_t* pnSlots) const {
    const FAST_NATIVE* pEntry = FindInlineEntry(pContext, nCallIndex);
    if (pEntry == nullptr) {
        return nullptr;
    }
    const NativeFunction pfn = pEntry->m_pfnInline.load(std::memory_order_relaxed);
    const uint32_t nInlineSlots = pEntry->m_nInlineSlots.load(std::memory_order_relaxed);
    *pnSlots = nInlineSlots == NATIVE_ARGUMENTS_UNDECLARED
                   ? NativeBinding::UNDECLARED_ARGUMENT_SLOTS
                   : nInlineSlots;
    return pfn;
}

// False means the call was not carried out and the caller has to make the ordinary one; pwszResult
// is then untouched. True means the native ran, and pwszResult holds what it returned, possibly
// null.
bool StandardVM::CallInlineNative(Context* pContext, uint32_t nCallIndex, uint64_t* pArgs,
                                  const char16_t*& pwszResult) {
    const FAST_NATIVE* pEntry = FindInlineEntry(pContext, nCallIndex);
    if (pEntry == nullptr) {
        return false;
    }
    const NativeFunction pfn = pEntry->m_pfnInline.load(std::memory_order_relaxed);
    // Slots short of a declared extent: the ordinary call raises the fault.
    // Slots that lie in the context's stack with the extent above them (the
    // declared one, else the variant's, else that of an undeclared native)
    // are passed as they are; nearer the top, an undeclared native goes the
    // general way.
    const uint32_t nArguments = pEntry->m_nArguments.load(std::memory_order_relaxed);
    const uint32_t nInlineSlots = pEntry->m_nInlineSlots.load(std::memory_order_relaxed);
    const char16_t* m;
    const auto* pHost =
        pContext != nullptr ? static_cast<const uint8_t*>(pContext->stackSegment.m_pHost) : nullptr;
    const auto* pSlots = reinterpret_cast<const uint8_t*>(pArgs);
    const uint32_t nSlots = nInlineSlots == NATIVE_ARGUMENTS_UNDECLARED
                                ? NativeBinding::UNDECLARED_ARGUMENT_SLOTS
                                : nInlineSlots;
    // The order of the tests matters: the pointer is known to lie between the stack's base and its
    // end before the remaining bytes are computed, so the difference cannot be negative. With a
    // 4096-byte stack and slots at offset 4080, 16 bytes remain: two slots are passed directly,
    // three (24 bytes) go the other way. The 64-bit product keeps a large slot count from
    // wrapping.
    if (pHost != nullptr && pSlots >= pHost && pSlots <= pHost + pContext->stackSegment.m_nSize &&
        uint64_t(nSlots) * 8 <= uint64_t(pHost + pContext->stackSegment.m_nSize - pSlots)) {
        m = pfn(pContext, pArgs);
    } else {
        if (nArguments != NATIVE_ARGUMENTS_UNDECLARED &&
            !NativeBinding::HasArgumentExtent(pContext, pArgs, nArguments)) {
            return false;
        }
        m = NativeBinding::CallNative(pContext, pfn, nArguments, pArgs);
    }
    // INLINE_DECLINED is compared by address, not read as text. The variant has left the work
    // undone, and the ordinary native must do it.
    if (m == NativeBinding::INLINE_DECLINED) {
        return false;
    }
    pwszResult = m;
    return true;
}

// True when the call was made, false when the instruction has to go the ordinary way with ipOffset
// as it was. The native itself comes from the context's sysCallNumber.
bool StandardVM::CallInlineSystemCall(Context* pContext, uint32_t nReturnOffset) {
    // As VirtualMachine's (the slots, then CallInlineNative with ipOffset
    // at the return offset) without the steps between: the slots lie inside
    // the stack, so only their extent above is left to test.
    uint8_t* pSlots = pContext->FindInlineSlots();
    if (pSlots == nullptr) {
        return false;
    }
    const FAST_NATIVE* pEntry = FindInlineEntry(pContext, pContext->sysCallNumber);
    if (pEntry == nullptr) {
        return false;
    }
    const NativeFunction pfn = pEntry->m_pfnInline.load(std::memory_order_relaxed);
    const uint32_t nInlineSlots = pEntry->m_nInlineSlots.load(std::memory_order_relaxed);
    const uint32_t nSlots = nInlineSlots == NATIVE_ARGUMENTS_UNDECLARED
                                ? NativeBinding::UNDECLARED_ARGUMENT_SLOTS
                                : nInlineSlots;
    const uint64_t nAvailable =
        uint64_t(static_cast<const uint8_t*>(pContext->stackSegment.m_pHost) +
                 pContext->stackSegment.m_nSize - pSlots);
    auto* pArgs = reinterpret_cast<uint64_t*>(pSlots);
    // The native has to see the return offset as the current one, so ipOffset moves before the
    // call. The old value is kept because both ways of giving up after this point must put it
    // back, or the ordinary path would start from the wrong place.
    const uint32_t nSaved = pContext->ipOffset;
    pContext->ipOffset = nReturnOffset;
    const char16_t* m;
    if (uint64_t(nSlots) * 8 <= nAvailable) {
        m = pfn(pContext, pArgs);
    } else {
        const uint32_t nArguments = pEntry->m_nArguments.load(std::memory_order_relaxed);
        // Too little stack for a declared argument count: nothing has been called yet, so the
        // offset is restored and the ordinary call deals with it. An undeclared native is still
        // called, through CallNative.
        if (nArguments != NATIVE_ARGUMENTS_UNDECLARED) {
            pContext->ipOffset = nSaved;
            return false;
        }
        m = NativeBinding::CallNative(pContext, pfn, nArguments, pArgs);
    }
    if (m == NativeBinding::INLINE_DECLINED) {
        pContext->ipOffset = nSaved;
        return false;
    }
    // A non-null result is an error text and is recorded on the context. The call still counts as
    // made, so true is returned and the ordinary path does not run the native a second time.
    if (m != nullptr) {
        pContext->SetErrorMessage(m);
    }
    return true;
}

// Returns the variant for the caller to invoke itself, with its arguments in *ppSlots. On null,
// neither ipOffset nor *ppSlots has changed.
VirtualMachine::InlineVariant StandardVM::PrepareInlineSystemCall(Context* pContext,
                                                                  uint32_t nReturnOffset,
                                                                  uint64_t** ppSlots) {
    // CallInlineSystemCall's steps up to the call, where the slots are
    // passed as they are; every other case is left to it.
    uint8_t* pSlots = pContext->FindInlineSlots();
    if (pSlots == nullptr) {
        return nullptr;
    }
    const FAST_NATIVE* pEntry = FindInlineEntry(pContext, pContext->sysCallNumber);
    if (pEntry == nullptr) {
        return nullptr;
    }
    const NativeFunction pfn = pEntry->m_pfnInline.load(std::memory_order_relaxed);
    const uint32_t nInlineSlots = pEntry->m_nInlineSlots.load(std::memory_order_relaxed);
    const uint32_t nSlots = nInlineSlots == NATIVE_ARGUMENTS_UNDECLARED
                                ? NativeBinding::UNDECLARED_ARGUMENT_SLOTS
                                : nInlineSlots;
    const uint64_t nAvailable =
        uint64_t(static_cast<const uint8_t*>(pContext->stackSegment.m_pHost) +
                 pContext->stackSegment.m_nSize - pSlots);
    if (uint64_t(nSlots) * 8 > nAvailable) {
        return nullptr;
    }
    // Moved only after the last test that can fail. The old value is not kept here, so a caller
    // whose variant answers INLINE_DECLINED needs its own copy to go back to.
    pContext->ipOffset = nReturnOffset;
    *ppSlots = reinterpret_cast<uint64_t*>(pSlots);
    return pfn;
}

// Publishes a bound native to the lock-free readers. The check and creation of the page are
// separate steps, so writers must be kept apart; SystemCall calls this under the VM's lock. An
// index past the table is ignored and goes on being served from the locked cache.
void StandardVM::StoreFastNative(uint32_t nIndex, NativeFunction pfn, uint32_t nArguments,
                                 bool bRestricted) {
    if ((nIndex >> FAST_PAGE_BITS) >= FAST_PAGE_COUNT || pfn == nullptr) {
        return;
    }
    std::atomic<FAST_PAGE*>& page = m_fastNatives[nIndex >> FAST_PAGE_BITS];
    FAST_PAGE* pPage = page.load(std::memory_order_acquire);
    if (pPage == nullptr) {
        pPage = new FAST_PAGE();
        // The release store makes the page's constructed entries visible to a reader that gets the
        // pointer by its acquire load.
        page.store(pPage, std::memory_order_release);
    }
    FAST_NATIVE& entry = pPage->m_entries[nIndex & ((1u << FAST_PAGE_BITS) - 1)];
    if (entry.m_nState.load(std::memory_order_relaxed) != FAST_EMPTY) {
        // A bound entry written again: emptied and the stamp moved first, so
        // that nothing read while its fields change is kept.
        entry.m_nState.store(FAST_EMPTY, std::memory_order_release);
        NativeBinding::AdvanceBindingStamp();
    }
    entry.m_pfn.store(pfn, std::memory_order_relaxed);
    const NativeBinding::INLINE_NATIVE_ENTRY* pInline = NativeBinding::FindInlineNativeEntry(pfn);
    entry.m_pfnInline.store(pInline != nullptr ? pInline->m_pfnInline : nullptr,
                            std::memory_order_relaxed);
    entry.m_nArguments.store(nArguments, std::memory_order_relaxed);
    // A declared argument count wins over the variant's own slot count. For an undeclared native
    // with a variant the variant's count is used, which may itself be the undeclared marker, and
    // readers then put UNDECLARED_ARGUMENT_SLOTS in its place.
    entry.m_nInlineSlots.store(nArguments != NATIVE_ARGUMENTS_UNDECLARED || pInline == nullptr
                                   ? nArguments
                                   : pInline->m_nSlots,
                               std::memory_order_relaxed);
    // The element access the interpreter loop makes itself: one described
    // for the name, of the variant bound, on slots the variant is called
    // with in place.
    const NativeBinding::DIRECT_ELEMENT_ACCESS* pDirect = nullptr;
    if (pInline != nullptr) {
        const SSystem::SString* pName = m_nativeNames.GetName(nIndex);
        pDirect =
            pName != nullptr ? NativeBinding::FindDirectElementAccess(pName->GetText()) : nullptr;
        // A description is dropped unless it belongs to the variant just bound, its operation lies
        // in the range from DIRECT_GET_INTEGER to DIRECT_SET_REAL, and its exception register fits
        // in 8 bits. The call then goes through the variant instead.
        if (pDirect != nullptr && (pDirect->m_pfnInline != pInline->m_pfnInline ||
                                   pDirect->m_nOperation < NativeBinding::DIRECT_GET_INTEGER ||
                                   pDirect->m_nOperation > NativeBinding::DIRECT_SET_REAL ||
                                   pDirect->m_nExceptionRegister > 255)) {
            pDirect = nullptr;
        }
    }
    entry.m_pDirect.store(pDirect, std::memory_order_relaxed);
    if (pDirect != nullptr) {
        // A coarse filter with one bit for each remainder modulo 64: indexes 6 and 70 share bit 6.
        // A set bit means only that some index with that remainder got a direct access, so the
        // entry's m_pDirect still decides.
        m_nElementCallBits.fetch_or(uint64_t(1) << (nIndex & 63), std::memory_order_relaxed);
    }
    // Must come after the other fields, as readers load them relaxed once this state shows the
    // entry as bound. The stamp moves afterwards, so that native code which kept the earlier
    // binding looks again.
    entry.m_nState.store(bRestricted ? FAST_RESTRICTED : FAST_PLAIN, std::memory_order_release);
    NativeBinding::AdvanceBindingStamp();
}

// Marks the entries empty without deleting pages, since another thread may be reading one. The
// next call of an index then takes the locked path, which binds it again.
void StandardVM::ClearFastNatives() {
    for (std::atomic<FAST_PAGE*>& page : m_fastNatives) {
        if (FAST_PAGE* pPage = page.load(std::memory_order_acquire)) {
            for (FAST_NATIVE& entry : pPage->m_entries) {
                entry.m_nState.store(FAST_EMPTY, std::memory_order_release);
            }
        }
    }
    NativeBinding::AdvanceBindingStamp();
}

// Rebuilds the copy of m_modules that the lock-free caller check reads. It has to run after a
// module is added, removed or changes its built-in mark, because IsTrustedCaller never looks at
// the modules themselves.
void StandardVM::RefreshTrustedCode() {
    for (uint32_t i = 0; i < TRUST_SLOTS; ++i) {
        uint32_t hCode = 0;
        if (i < m_modules.GetLength() && m_modules[i] != nullptr) {
            const ExecutableModule* pModule = m_modules[i];
            const uint32_t hImage =
                pModule->GetCodeImage() != nullptr ? pModule->GetCodeImage()->GetHandle() : 0;
            // The image's handle must name the slot it stands in: module 2 needs 0x01000002. A
            // missing image, another handle or a module not built in this process leaves 0, which
            // matches no caller.
            if (hImage == (VM_TABLE_CODE << 24 | i) && pModule->IsBuiltInProcess()) {
                hCode = hImage;
            }
        }
        m_trustedCode[i].store(hCode, std::memory_order_release);
    }
    NativeBinding::AdvanceBindingStamp();
}

// Can refuse a caller that IsCallerTrusted accepts: a module at or past TRUST_SLOTS has no slot
// here. SystemCall settles such calls on its locked path.
bool StandardVM::IsCallerTrustedFast(const Context* pContext) const {
    return IsTrustedCaller(m_trustedCode, pContext);
}

// Answers from the module list itself, not from the copy in m_trustedCode, and so has no slot
// limit. It walks m_modules without locking; SystemCall holds the VM's lock around it.
bool StandardVM::IsCallerTrusted(Context* pContext) const {
    if (pContext == nullptr) {
        return false;
    }
    // The code segment the call came from: a module's code image.
    const uint32_t hCode = pContext->ipHandle;
    if ((hCode >> 24) != VM_TABLE_CODE) {
        return false;
    }
    const uint32_t nIndex = hCode & 0xFFFFFFu;
    if (nIndex >= m_modules.GetLength() || m_modules[nIndex] == nullptr) {
        return false;
    }
    // The stored handle is compared as well as the index, so a slot whose module has no code
    // image, or one registered under another handle, does not pass.
    const ExecutableModule* pModule = m_modules[nIndex];
    return pModule->GetCodeImage() != nullptr && pModule->GetCodeImage()->GetHandle() == hCode &&
           pModule->IsBuiltInProcess();
}

// The order sets the precedence: an export carrying the native prefix and the converted name comes
// first, then the built-in native of that converted name, then a system call under the name as the
// script wrote it. A registered export can thus replace a built-in native.
NativeFunction StandardVM::FindNativeFunction(const char16_t* pwszName) {
    if (pwszName == nullptr) {
        return nullptr;
    }
    SSystem::SString strConverted;
    NativeBinding::ConvertName(strConverted, pwszName);
    SSystem::SString strExport(NativeBinding::NATIVE_PREFIX);
    strExport.AppendText(strConverted.GetText());
    if (void* p = FindExport(strExport.GetText())) {
        return reinterpret_cast<NativeFunction>(p);
    }
    if (NativeFunction pfn = NativeBinding::FindBuiltinNative(strConverted.GetText())) {
        return pfn;
    }
    return NativeBinding::FindSystemCall(pwszName);
}

// Works as FindNativeFunction does, with the constructor prefix and without the last step, as
// there is no system call to fall back on for a class.
ObjectConstructor StandardVM::FindNewObjectFunction(const char16_t* pwszClassName) {
    if (pwszClassName == nullptr) {
        return nullptr;
    }
    SSystem::SString strConverted;
    NativeBinding::ConvertName(strConverted, pwszClassName);
    SSystem::SString strExport(NativeBinding::CONSTRUCTOR_PREFIX);
    strExport.AppendText(strConverted.GetText());
    if (void* p = FindExport(strExport.GetText())) {
        return reinterpret_cast<ObjectConstructor>(p);
    }
    return NativeBinding::FindBuiltinConstructor(strConverted.GetText());
}

// Searches the registered functions, then the program's own exports, then the plugins in load
// order; the first match wins. A registration therefore overrides a program export, and an earlier
// plugin hides the same name in a later one.
void* StandardVM::FindExport(const char16_t* pwszName) {
    if (pwszName == nullptr || pwszName[0] == 0) {
        return nullptr;
    }
    {
        VMLock lock(this);
        if (auto* pElement = m_mapRegistered.Find(pwszName)) {
            return pElement->m_value;
        }
    }
    SSystem::SString strName(pwszName);
    SSystem::SArray<uint8_t> narrow;
    const char* pszName = reinterpret_cast<const char*>(strName.ToAnsi(narrow));
    if (pszName == nullptr) {
        return nullptr;
    }
    if (void* p = Platform::FindProgramExport(pszName)) {
        return p;
    }
    VMLock lock(this);
    for (uint32_t i = 0; i < m_plugins.GetLength(); ++i) {
        if (void* p = Platform::FindLibraryExport(m_plugins[i], pszName)) {
            return p;
        }
    }
    return nullptr;
}

// A null function removes the registration. Indexes already bound keep the function they have
// until ClearBindings, since neither the caches nor the fast table are touched here.
void StandardVM::RegisterExport(const char16_t* pwszName, void* pfnFunction) {
    if (pwszName == nullptr) {
        return;
    }
    VMLock lock(this);
    if (pfnFunction != nullptr) {
        m_mapRegistered.SetAt(pwszName, pfnFunction);
    } else {
        int32_t i = m_mapRegistered.FindIndex(pwszName);
        if (i >= 0) {
            m_mapRegistered.RemoveAt(uint32_t(i));
        }
    }
}

// Gives 0, or 1 when the library cannot be loaded. The library stays loaded until the VM is
// destroyed, so functions bound from it remain callable that long.
int StandardVM::LoadPlugin(const char* pszPath) {
    void* hLibrary = Platform::LoadSharedLibrary(pszPath);
    if (hLibrary == nullptr) {
        return 1;
    }
    VMLock lock(this);
    m_plugins.AddElement(hLibrary);
    return 0;
}

// Both the caches and the fast table have to go: with the fast table left alone, SystemCall would
// keep calling the old functions without ever reaching the emptied cache. Later calls look their
// names up afresh.
void StandardVM::ClearBindings() {
    VMLock lock(this);
    m_cacheClasses.SetCount(0);
    m_cacheNatives.SetCount(0);
    ClearFastNatives();
}

// VM_HEAP_KIND_DEFAULT is first replaced by the VM's current default kind. Anything that is then
// neither shared nor thread goes to the default heap.
ObjectHeap* StandardVM::GetHeap(uint32_t nKind) {
    if (nKind == VM_HEAP_KIND_DEFAULT) {
        nKind = m_nDefaultKind;
    }
    switch (nKind) {
        case VM_HEAP_KIND_SHARED:
            return &m_heapShared;
        case VM_HEAP_KIND_THREAD:
            return &m_heapThread;
        default:
            return &m_heapDefault;
    }
}

// Returns a VM pointer to offset 0 of the object, or 0 when the object is null or the heap has no
// slot. On 0 the object still belongs to the caller, which is why AllocateSeparate deletes it.
uint64_t StandardVM::AddObject(Object* pObject, uint32_t nKind) {
    if (pObject == nullptr) {
        return 0;
    }
    VMLock lock(this);
    VCSMirel2Processor::NoteMappingChange();
    if (GetHeap(nKind)->AddEntry(pObject) == ObjectHeap::NO_SLOT) {
        return 0;
    }
    return vcsMakePointer(pObject->GetHandle(), 0);
}

// Meant for an object that should have a particular handle, but a slot held by another object
// leads to a new one. The pointer returned carries the handle actually given, so callers must use
// it and not assume hObject.
uint64_t StandardVM::AddObjectAt(uint32_t hObject, Object* pObject) {
    uint32_t nTable = vcsHandleTable(hObject);
    if (pObject == nullptr || !IsHeapTable(nTable)) {
        return 0;
    }
    VMLock lock(this);
    VCSMirel2Processor::NoteMappingChange();
    auto* pHeap = static_cast<ObjectHeap*>(m_pLists[nTable]);
    if (pHeap->PlaceEntry(vcsHandleIndex(hObject), pObject) == ObjectHeap::NO_SLOT) {
        return 0;
    }
    return vcsMakePointer(pObject->GetHandle(), 0);
}

namespace {

// One hook for the whole process, shared by its VMs; null means there is nothing to wait for.
std::atomic<StandardVM::ReleaseWait> g_pfnReleaseWait{nullptr};

}  // namespace

void StandardVM::SetReleaseWait(ReleaseWait pfnWait) {
    g_pfnReleaseWait.store(pfnWait);
}

// Handles outside the three heaps are ignored, so module segments cannot be released this way.
// Must not be entered with the VM's lock held, because it takes the stop-the-world lock first.
void StandardVM::ReleaseObject(uint64_t nPointer, Context* pContext) {
    uint32_t hObject = vcsPointerHandle(nPointer);
    uint32_t nTable = vcsHandleTable(hObject);
    if (!IsHeapTable(nTable)) {
        return;
    }
    Object* pObject;
    {
        // Emptying the slot under both locks makes the handle stop resolving before the object
        // goes away. Of two releases of the same handle, the second finds no object and does
        // nothing, so the object is deleted once.
        StopTheWorld world(this);
        VMLock lock(this);
        pObject = static_cast<ObjectHeap*>(m_pLists[nTable])->TakeEntry(vcsHandleIndex(hObject));
        VCSMirel2Processor::NoteMappingChange();
    }
    if (pObject != nullptr) {
        // Waiting, detaching and deleting run with both locks released by this function, so a slow
        // wait or a destructor that calls the VM does not hold up the contexts. The wait comes
        // first, while the object is still whole.
        if (ReleaseWait pfnWait = g_pfnReleaseWait.load()) {
            pfnWait(pObject);
        }
        pObject->DetachFromVM(this, pContext);
        delete pObject;
    }
}

// The processor's stop-the-world lock: no context runs an instruction while
// the VM changes its memory.
void StandardVM::LockStopTheWorld() {
    vcsAssertLock();
}

void StandardVM::UnlockStopTheWorld() {
    vcsAssertUnlock();
}

// The largest request that is served from a heap buffer; with no environment set it is 1024 bytes.
uint32_t StandardVM::GetMaxHeapBlock() {
    SSystem::SEnvironment* pEnvironment = GetEnvironment();
    return pEnvironment != nullptr ? pEnvironment->GetMaxHeapBlock() : 1024;
}

// Gives null for handle 0, an empty slot or an object of another type. The callers use that to
// recognise handles in a buffer list whose buffer has since been released.
HeapBufferObject* StandardVM::ResolveHeapBuffer(uint32_t hObject) {
    return hObject != 0 ? vslDynamicCast<HeapBufferObject>(GetObject(hObject)) : nullptr;
}

// The memory is obtained before the world is stopped, which keeps the stop down to the
// registration. An object that could not be registered is deleted here and the result is 0.
uint64_t StandardVM::AllocateSeparate(uint32_t nSize, uint32_t nKind) {
    auto* pObject = new BufferObject();
    if (pObject == nullptr) {
        return 0;
    }
    if (pObject->Allocate(nSize, 0) != 0) {
        delete pObject;
        return 0;
    }
    uint64_t nPointer;
    {
        StopTheWorld world(this);
        nPointer = AddObject(pObject, nKind);
    }
    if (nPointer == 0) {
        delete pObject;
    }
    return nPointer;
}

// Tries the list's current buffer, then the others in the list, and makes a new buffer when none
// has room. With a limit of 1024, a request of 1024 bytes is cut from a buffer and one of 1025
// gets its own object. Returns 0 when no memory or slot can be had.
uint64_t StandardVM::AllocateMemory(uint32_t nSize, uint32_t nKind) {
    if (nSize > GetMaxHeapBlock()) {
        return AllocateSeparate(nSize, nKind);
    }
    // Resolved once, so that the list searched, the heap that registers a new buffer and the list
    // it joins agree even if the default kind changes on the way.
    if (nKind == VM_HEAP_KIND_DEFAULT) {
        nKind = m_nDefaultKind;
    }
    {
        VMLock lock(this);
        HEAP_BUFFER_LIST& list = HeapBufferList(nKind);
        uint32_t nOffset;
        if (HeapBufferObject* p = ResolveHeapBuffer(list.m_hCurrent)) {
            if (p->AllocateBlock(nOffset, nSize)) {
                return vcsMakePointer(list.m_hCurrent, nOffset);
            }
        }
        // The current buffer was full or is gone. The scan makes the first buffer with room the
        // new current one, so following requests try it first.
        list.m_hCurrent = 0;
        for (uint32_t i = 0; i < list.m_handles.GetLength();) {
            uint32_t h = list.m_handles[i];
            HeapBufferObject* p = ResolveHeapBuffer(h);
            // FreeMemory releases a buffer without taking its handle out of the list, so dead
            // handles are dropped here. With three handles and the one at index 1 dead, the last
            // moves down to index 1 and the count becomes 2; i stays put so the moved handle is
            // tried too.
            if (p == nullptr) {
                uint32_t nRest = list.m_handles.GetLength() - i - 1;
                std::memmove(list.m_handles.GetData() + i, list.m_handles.GetData() + i + 1,
                             nRest * sizeof(uint32_t));
                list.m_handles.SetCount(list.m_handles.GetLength() - 1);
                continue;
            }
            if (p->AllocateBlock(nOffset, nSize)) {
                list.m_hCurrent = h;
                return vcsMakePointer(h, nOffset);
            }
            ++i;
        }
    }
    uint64_t nRegion = GetHeapSize();
    // Leaves at least 256 bytes beyond the request for block headers and rounding. For nSize 1000
    // and a heap size of 1024, 1024 is below 1256, so the region becomes 1512 rounded down to a
    // multiple of 256, which is 1280.
    if (nRegion < uint64_t(nSize) + 256) {
        nRegion = (uint64_t(nSize) + 512) & ~uint64_t(255);
    }
    // Regions above 2 GiB are refused, which also keeps the later narrowing to 32 bits from losing
    // anything.
    if (nRegion > 0x80000000u) {
        return 0;
    }
    auto* pBuffer = new HeapBufferObject();
    if (pBuffer == nullptr) {
        return 0;
    }
    if (pBuffer->Allocate(uint32_t(nRegion), 0) != 0) {
        delete pBuffer;
        return 0;
    }
    uint64_t nPointer;
    {
        // The VM's lock of the search above has been released by now, as the world has to be
        // stopped before that lock is taken. AddObject takes it again inside.
        StopTheWorld world(this);
        nPointer = AddObject(pBuffer, nKind);
    }
    if (nPointer == 0) {
        delete pBuffer;
        return 0;
    }
    uint32_t h = vcsPointerHandle(nPointer);
    VMLock lock(this);
    HEAP_BUFFER_LIST& list = HeapBufferList(nKind);
    list.m_handles.AddElement(h);
    uint32_t nOffset;
    if (!pBuffer->AllocateBlock(nOffset, nSize)) {
        return 0;
    }
    list.m_hCurrent = h;
    return vcsMakePointer(h, nOffset);
}

// Gives the block's new address, which may differ from the old one, or 0 on failure. A null
// pointer makes it a plain allocation of the default kind.
uint64_t StandardVM::ReallocateMemory(uint64_t nPointer, uint32_t nSize) {
    if (nPointer == 0) {
        return AllocateMemory(nSize, VM_HEAP_KIND_DEFAULT);
    }
    uint32_t hObject = vcsPointerHandle(nPointer);
    uint32_t nOffset = vcsPointerOffset(nPointer);
    // Memory moves only while no context runs.
    StopTheWorld world(this);
    VMLock lock(this);
    Object* pObject = GetObject(hObject);
    if (HeapBufferObject* pHeap = vslDynamicCast<HeapBufferObject>(pObject)) {
        uint32_t nOldSize = pHeap->GetBlockSize(nOffset);
        if (nOldSize == 0) {
            return 0;  // not a block of this heap buffer
        }
        // A size over the limit skips the buffer altogether. A smaller one that finds no room in
        // its region also ends up in a separate object below; no other heap buffer is tried.
        if (nSize <= GetMaxHeapBlock()) {
            uint32_t nNew = nOffset;
            if (pHeap->ReallocateBlock(nNew, nSize)) {
                return vcsMakePointer(hObject, nNew);
            }
        }
        auto* pSeparate = new BufferObject();
        if (pSeparate == nullptr) {
            return 0;
        }
        if (pSeparate->Allocate(nSize, 0) != 0) {
            delete pSeparate;
            return 0;
        }
        // Copies the smaller of the two sizes: growing from 104 to 2000 bytes copies 104, and the
        // rest of the new object is not filled here.
        std::memcpy(pSeparate->GetData(), pHeap->GetData() + nOffset, std::min(nSize, nOldSize));
        uint32_t nKind = vcsHandleTable(hObject) == VM_TABLE_SHARED_HEAP ? VM_HEAP_KIND_SHARED
                                                                         : VM_HEAP_KIND_LOCAL;
        uint64_t nResult = AddObject(pSeparate, nKind);
        if (nResult == 0) {
            delete pSeparate;
            return 0;  // the old block stays as it was
        }
        // Freed last, after the contents are copied and the new object has its handle, so that
        // each failure above leaves the caller's old pointer usable.
        pHeap->FreeBlock(nOffset);
        return nResult;
    }
    // Compares the exact class, so objects derived from BufferObject are not resized and give 0.
    // The object keeps its handle, and the caller gets the same pointer back.
    if (pObject != nullptr && pObject->GetRuntimeClass() == &BufferObject::m_RuntimeClass) {
        auto* pBuffer = static_cast<BufferObject*>(pObject);
        return pBuffer->Resize(nSize, 0) == 0 ? nPointer : 0;
    }
    return 0;
}

// A block goes back to its heap buffer; a pointer to any other heap object releases the whole
// object, whatever its offset. A handle that resolves to nothing is ignored.
void StandardVM::FreeMemory(uint64_t nPointer, Context* pContext) {
    uint32_t hObject = vcsPointerHandle(nPointer);
    bool bRelease = false;
    {
        VMLock lock(this);
        Object* pObject = GetObject(hObject);
        if (pObject == nullptr) {
            return;
        }
        HeapBufferObject* pHeap = vslDynamicCast<HeapBufferObject>(pObject);
        if (pHeap == nullptr) {
            bRelease = true;
        } else {
            pHeap->FreeBlock(vcsPointerOffset(nPointer));
            if (pHeap->IsEmpty()) {
                uint32_t nKind = vcsHandleTable(hObject) == VM_TABLE_SHARED_HEAP
                                     ? VM_HEAP_KIND_SHARED
                                     : VM_HEAP_KIND_LOCAL;
                HeapBufferObject* pCurrent = ResolveHeapBuffer(HeapBufferList(nKind).m_hCurrent);
                // An emptied buffer is released when its list has no current buffer or the current
                // one is empty too, which includes this buffer being current. While the current
                // buffer still holds blocks, the emptied one stays in the list for later requests.
                bRelease = pCurrent == nullptr || pCurrent->IsEmpty();
            }
            nPointer = vcsMakePointer(hObject, 0);
        }
    }
    // Done after the block that holds the VM's lock has ended, because ReleaseObject stops the
    // world before it locks the VM.
    if (bRelease) {
        ReleaseObject(nPointer, pContext);
    }
}

// Writes the default heap alone, not the shared or thread heap. A failed PrepareSave does not stop
// the writing, but its result is still returned, so a non-zero result can come with a record in
// the file.
int StandardVM::SaveHeapState(SSystem::SFileInterface* pFile, Context* pContext) {
    int nResult = m_heapDefault.PrepareSave(this, pContext);
    if (m_heapDefault.SaveAllFull(pFile, this, pContext) != 0) {
        nResult = 1;
    }
    return nResult;
}

// Replaces the default heap's objects with those in the file. When the record cannot be loaded, it
// returns 1 before the buffer list is touched, so the list still matches the heap.
int StandardVM::LoadHeapState(SSystem::SFileInterface* pFile, Context* pContext) {
    {
        StopTheWorld world(this);
        VMLock lock(this);
        if (m_heapDefault.LoadAllFull(pFile, this, pContext) != 0) {
            return 1;
        }
        // The default list's heap buffers are the loaded ones now.
        HEAP_BUFFER_LIST& list = HeapBufferList(VM_HEAP_KIND_LOCAL);
        // The old handles described the replaced objects, so the list is rebuilt from the slots
        // that now hold heap buffers. With no current buffer set, the next AllocateMemory scans
        // this list.
        list.m_handles.SetCount(0);
        list.m_hCurrent = 0;
        for (uint32_t i = 0; i < m_heapDefault.GetSlotCount(); ++i) {
            if (vslDynamicCast<HeapBufferObject>(m_heapDefault.GetAt(i)) != nullptr) {
                list.m_handles.AddElement(m_heapDefault.GetAt(i)->GetHandle());
            }
        }
    }
    // Runs once the locks are released. Relinking goes over the heap before resuming starts, so an
    // object that resumes can count on the relink pass being over; resuming is attempted even when
    // relinking reported a failure.
    int nResult = m_heapDefault.RelinkAfterLoad(this, pContext);
    if (m_heapDefault.ResumeAfterLoad(this, pContext) != 0) {
        nResult = 1;
    }
    return nResult;
}

}  // namespace VCSMirel2
