// The standard VM's object space: the table of 256 object lists through
// which handles resolve, the three object heaps, the heap-buffer lists of
// VM memory, registration, translation and the heap state. The rest of the
// standard VM (modules, threads, system calls) builds on it.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/system/s_array.h"
#include "common/system/s_sort_array.h"
#include "common/vm/vcs_name_table.h"
#include "common/vm/vcs_native_binding.h"
#include "common/vm/vcs_object_heap.h"
#include "common/vm/vcs_virtual_machine.h"
#include "platform/core/qgx_export.h"

namespace VCSMirel2 {

// What the VM needs of its own threads (main, host-call and pooled): the VM
// thread object implements it; the thread lives in the VM's thread heap.
class QGX_EXPORT VMThread {
public:
    virtual ~VMThread() = default;
    // The thread as a VM object, and its processor context.
    virtual Object* GetThreadObject() = 0;
    virtual Context* GetThreadContext() = 0;
    // Registers the thread in the VM's thread heap and sets its context up.
    virtual void AttachToVM(VirtualMachine* pVM) = 0;
    // Runs the function at (offset, code handle) with argument slots to its
    // end; null, or the error text of an unhandled exception.
    virtual const char16_t* RunFunction(uint32_t nOffset, uint32_t hCode, const uint64_t* pArgs,
                                        uint32_t nCount) = 0;
    // Stops the thread and detaches it from its VM.
    virtual void AbortThread() = 0;
};

// Takes unhandled exceptions before the VM reports them.
class QGX_EXPORT ExceptionHandler {
public:
    virtual ~ExceptionHandler() = default;
    // True when the handler dealt with the exception.
    virtual bool HandleException(VirtualMachine* pVM, Context* pContext,
                                 const char16_t* pwszMessage) = 0;
};

class QGX_EXPORT StandardVM : public VirtualMachine {
    VSL_DECLARE_DYNAMIC(StandardVM)
public:
    using ObjectConstructor = VCSMirel2::ObjectConstructor;
    using ObjectList = SSystem::SPointerArray<Object>;

    StandardVM();
    ~StandardVM() override;

    // --- resolution (the caller holds the VM's lock) ---
    Object* GetObject(uint32_t hObject) override;
    int GetMemoryInfo(BUFFER_INFO& info, uint32_t hObject) override;
    // Host address of length bytes at a VM address, or null: the handle's
    // list entry under the VM's lock, then the whole extent checked against
    // the object's memory.
    void* GetHostPointer(uint32_t nOffset, uint32_t hObject, uint32_t nLength) override;
    using VirtualMachine::GetHostPointer;
    // The list of a table id (the always-empty list for ids without one).
    ObjectList* GetList(uint32_t nTableId) const { return m_pLists[nTableId & 0xFF]; }

    // --- class names, natives and object constructors, bound by name ---
    int32_t FindClassName(const char16_t* pwszName) override;
    int32_t AddClassName(const char16_t* pwszName) override;
    NameTable& GetClassNames() { return m_classNames; }
    NameTable& GetNativeNames() { return m_nativeNames; }
    // The object of the class at the index of the class-name table, made by
    // the constructor bound to the name (on first use); null without one.
    // The caller registers it.
    Object* NewObject(Context* pContext, uint32_t nClassIndex) override;
    // Binds the index of the system-call-name table on first use and calls
    // the native; without one, "system call empty vector (" + name + ")".
    // That text is the calling thread's own and stays valid until the same
    // thread's next unbound call.
    const char16_t* SystemCall(Context* pContext, uint32_t nCallIndex, uint64_t* pArgs) override;
    bool CallInlineNative(Context* pContext, uint32_t nCallIndex, uint64_t* pArgs,
                          const char16_t*& pwszResult) override;
    // CallInlineNative's answer for the context's slots in one step.
    bool CallInlineSystemCall(Context* pContext, uint32_t nReturnOffset) override;
    // What native code reads to find an inline variant without a call (see
    // VirtualMachine::m_pInlineTable): the page pointers of the bound
    // natives and the trusted code handles. The layout of an entry comes
    // from GetInlineTableLayout.
    struct INLINE_TABLE {
        const void* m_pPages;    // FAST_PAGE_COUNT pointers to pages (or null)
        const void* m_pTrusted;  // TRUST_SLOTS 32-bit code handles
    };
    struct INLINE_TABLE_LAYOUT {
        uint32_t m_nPageBits;
        uint32_t m_nPageCount;
        uint32_t m_nEntrySize;
        uint32_t m_nStateOffset;   // a byte: FAST_PLAIN or FAST_RESTRICTED, else unbound
        uint32_t m_nInlineOffset;  // the variant's address (null: none)
        uint32_t m_nSlotsOffset;   // 32 bits: its slots, or NATIVE_ARGUMENTS_UNDECLARED
        uint32_t m_nPlainState;
        uint32_t m_nRestrictedState;
        uint32_t m_nTrustSlots;
    };
    static INLINE_TABLE_LAYOUT GetInlineTableLayout();
    // The inline variant that a call of the index from the context runs in
    // place now (bound in the lock-free table, a restricted native only for
    // trusted code) and the slots it needs inside the stack, or null. Read
    // the binding stamp first to keep the answer (see
    // NativeBinding::CurrentBindingStamp).
    NativeFunction FindInlineVariant(const Context* pContext, uint32_t nCallIndex,
                                     uint32_t* pnSlots) const;
    InlineVariant PrepareInlineSystemCall(Context* pContext, uint32_t nReturnOffset,
                                          uint64_t** ppSlots) override;
    // The element access that a call of the index from code of the handle
    // hCode makes in its common case, for the interpreter loop to make it
    // itself: the description (an element operation of NativeBinding's
    // DIRECT_ELEMENT_ACCESS) of the inline variant that FindInlineVariant
    // answers now for a context running that code, read from the table
    // pInlineTable points at (a VM's m_pInlineTable, not null), or null.
    static const NativeBinding::DIRECT_ELEMENT_ACCESS* FindElementAccess(const void* pInlineTable,
                                                                         uint32_t hCode,
                                                                         uint32_t nCallIndex);
    // The export "vcs_nakedcall_" + converted name, the built-in native
    // table, then the processor's system calls by the name as given.
    virtual NativeFunction FindNativeFunction(const char16_t* pwszName);
    // The export "vcs_new_object_" + converted name, then the built-in
    // constructor table.
    virtual ObjectConstructor FindNewObjectFunction(const char16_t* pwszClassName);
    // A full export name: the VM's registered natives, the program's own
    // exports, then the loaded plug-ins in load order.
    virtual void* FindExport(const char16_t* pwszName);
    // Adds an entry to the registered natives (full export name); a null
    // function removes it.
    void RegisterExport(const char16_t* pwszName, void* pfnFunction);
    // Loads a plug-in library whose exports FindExport searches; 0, or 1
    // when it cannot be loaded. Plug-ins stay loaded until the VM is
    // destroyed.
    int LoadPlugin(const char* pszPath);
    // Empties both binding caches (every index binds again on first use).
    void ClearBindings();
    // True when the context runs code of an attached module built in this
    // process (ExecutableModule::IsBuiltInProcess); the caller holds the
    // VM's lock. Restricted natives are bound only for such callers.
    bool IsCallerTrusted(Context* pContext) const;
    // True while an attached module answers IsBuiltInProcess: the state
    // save and load refuse to run then (such modules are never saved or
    // loaded, nor is state that may point into them).
    bool HasModuleBuiltInProcess();

    // --- registration ---
    uint64_t AddObject(Object* pObject, uint32_t nKind) override;
    uint64_t AddObjectAt(uint32_t hObject, Object* pObject);
    void ReleaseObject(uint64_t nPointer, Context* pContext) override;
    // What ReleaseObject calls once the object has left its table and before
    // its DetachFromVM: the native frame installs a wait for the native
    // calls that still use the object (none: nothing is called).
    using ReleaseWait = void (*)(Object* pObject);
    static void SetReleaseWait(ReleaseWait pfnWait);
    // The heap of a kind (0: the default kind).
    ObjectHeap* GetHeap(uint32_t nKind);
    uint32_t GetDefaultKind() const { return m_nDefaultKind; }

    // --- VM memory ---
    // "max_heap_block" of the environment, else 1024.
    virtual uint32_t GetMaxHeapBlock();
    uint64_t AllocateMemory(uint32_t nSize, uint32_t nKind) override;
    uint64_t ReallocateMemory(uint64_t nPointer, uint32_t nSize) override;
    void FreeMemory(uint64_t nPointer, Context* pContext) override;

    // --- the stop-the-world lock, taken before the VM's lock ---
    virtual void LockStopTheWorld();
    virtual void UnlockStopTheWorld();

    // Empties the heaps (DetachFromVM on every object) and the heap-buffer
    // lists, and sets the table of lists up again.
    void ResetObjectSpace(Context* pContext);
    // The default heap's state: PrepareSave then its record.
    int SaveHeapState(SSystem::SFileInterface* pFile, Context* pContext);
    // Loads the default heap's record, then relinks and resumes its objects.
    // A failed load leaves the heap as it was.
    int LoadHeapState(SSystem::SFileInterface* pFile, Context* pContext);

    // --- life cycle ---
    // Reset, then the main and the host-call threads exist.
    virtual void Initialize();
    // Aborts the threads of the default and shared heaps, forgets the VM's
    // threads, empties the heaps and the module table.
    virtual void Shutdown();
    // Empties the object space and forgets the main and host-call threads.
    virtual void Reset();
    void DetachFromVM(VirtualMachine* pVM, Context* pContext) override;
    virtual void SetEnvironment(SSystem::SEnvironment* pEnvironment) {
        m_pEnvironment = pEnvironment;
    }
    SSystem::SEnvironment* GetEnvironment() override;
    // The module in slot 0's header values when set, else the environment's.
    uint32_t GetInitialStackSize() override;
    uint32_t GetHeapSize() override;

    // A null or empty path, "<stdout>" or "<stdin>" opens that standard
    // stream as a plain file. Any other path: unless the flags ask for
    // writing (4), the attached modules' own file openers are asked in
    // module order under the VM's lock and the first file wins; otherwise
    // the base way.
    SSystem::SFileInterface* OpenFile(const char16_t* pwszPath, uint32_t nFlags) override;
    // True as soon as an attached module's own file opener knows the path
    // (asked under the VM's lock, answered after it is left); otherwise the
    // base way.
    bool IsExistingFile(const char16_t* pwszPath) override;

    // --- modules ---
    // Places (a negative index takes the first free slot), links and runs
    // the module's initialisers on the thread; null or the first error text.
    virtual const char16_t* AttachModuleOn(VMThread* pThread, ExecutableModule* pModule,
                                           int32_t nIndex);
    // The same on the host-call thread; without one it only places and links.
    virtual const char16_t* AttachModule(ExecutableModule* pModule, int32_t nIndex);
    // Runs the module's finalisers on the thread, then detaches it.
    virtual const char16_t* ReleaseModuleOn(VMThread* pThread, ExecutableModule* pModule);
    virtual const char16_t* ReleaseModule(ExecutableModule* pModule);
    // Removes an attached module from the table; others are left alone.
    void DetachModule(ExecutableModule* pModule);
    ExecutableModule* GetModule(uint32_t nIndex) const;
    uint32_t GetModuleCount() const { return m_modules.GetLength(); }
    // ((0x01000000 | module index) << 32) | code offset of the first module's
    // function of that name; 0 when none has it.
    uint64_t GetFunctionAddress(const char16_t* pwszName, const char16_t* pwszSecond) override;
    struct SYMBOL_AT {
        ExecutableModule* m_pModule = nullptr;
        const void* m_pFunction = nullptr;  // the module's function record
        const char16_t* m_pwszName = nullptr;
    };
    // The function whose code holds the offset in the code image of that
    // handle; 0 when found, 1 otherwise.
    virtual int FindSymbolAt(SYMBOL_AT& result, uint32_t nOffset, uint32_t hCode);

    // --- threads and host calls ---
    VMThread* GetMainThread();
    // Takes g_mutexGlobal (kept until UnlockHostThread) and returns the
    // host-call thread, made on first use.
    VMThread* LockHostThread();
    void UnlockHostThread(VMThread* pThread);
    VMThread* TakePooledThread();
    void ReturnPooledThread(VMThread* pThread);
    // Runs a VM function to its end on the host-call thread (the pooled
    // forms on a pooled thread, without the global mutex); r0, or 0 after an
    // unhandled exception, which is reported.
    uint64_t CallFunction(uint64_t nFunction, const uint64_t* pArgs, uint32_t nCount);
    uint64_t CallFunctionPooled(uint64_t nFunction, const uint64_t* pArgs, uint32_t nCount);
    // Calls entry nIndex of the object's virtual table. An object or table
    // entry that does not translate gives 0, a debug line and an error text
    // in *ppError ("invalid object to call virtual" or "invalid index to
    // call virtual"); *ppError is null otherwise.
    uint64_t CallVirtual(uint64_t nObject, uint32_t nIndex, const uint64_t* pArgs, uint32_t nCount,
                         const char16_t** ppError = nullptr);
    uint64_t CallVirtualPooled(uint64_t nObject, uint32_t nIndex, const uint64_t* pArgs,
                               uint32_t nCount, const char16_t** ppError = nullptr);
    // 0 when the waitable was signalled, 2 when the context stopped running,
    // 4 after the time-out (all ones: no limit).
    int WaitWhileRunning(Context* pContext, SSystem::SSynchronismInterface* pWaitable,
                         uint64_t nTimeout) override;
    void SetExceptionHandler(ExceptionHandler* pHandler) { m_pExceptionHandler = pHandler; }
    ExceptionHandler* GetExceptionHandler() const { return m_pExceptionHandler; }
    // Reports an exception that no frame caught (debug output and a message
    // box), unless the exception handler takes it.
    void ReportUnhandledException(Context* pContext, const char16_t* pwszMessage) override;
    // The exception text of an interrupt request (opcode FD) that nothing
    // takes.
    static constexpr const char16_t* UNHANDLED_INTERRUPT_MESSAGE =
        u"処理されない割り込み要求例外が発生しました";
    // Nothing in the standard VM takes an interrupt request (a debugger
    // would); left to itself the instruction would run again for ever. So
    // the request becomes an exception with its text, raised into VM code
    // and reported like any other fault. Without a context only the bit
    // goes.
    uint32_t OnInterruptRequest(Context* pContext, uint32_t nFlags) override;

    // --- state ---
    int PrepareSave(VirtualMachine* pVM, Context* pContext) override;
    int SaveState(SSystem::SFileInterface* pFile, VirtualMachine* pVM, Context* pContext) override;
    int SaveFullState(SSystem::SFileInterface* pFile, VirtualMachine* pVM,
                      Context* pContext) override;
    // The default heap emptied, then the VM record read: the main thread's
    // record (the thread belongs to this VM again at once), the name tables
    // and the default heap. The first failure is returned.
    int LoadState(SSystem::SFileInterface* pFile, VirtualMachine* pVM, Context* pContext) override;
    int LoadFullState(SSystem::SFileInterface* pFile, VirtualMachine* pVM,
                      Context* pContext) override;
    int RelinkAfterLoad(VirtualMachine* pVM, Context* pContext) override;
    int ResumeAfterLoad(VirtualMachine* pVM, Context* pContext) override;

    // Heap-buffer handles of a kind's list, in creation order.
    const SSystem::SArray<uint32_t>& GetHeapBufferHandles(uint32_t nKind) const {
        return HeapBufferList(nKind).m_handles;
    }

protected:
    // A new thread of this VM, not yet attached: the constructor bound to
    // the class "SSystem::Thread"; null without one.
    virtual VMThread* CreateThread();
    // A new thread attached to this VM, or null.
    VMThread* NewAttachedThread();
    void PlaceModule(ExecutableModule* pModule, int32_t nIndex);
    int SaveVM(SSystem::SFileInterface* pFile, Context* pContext, bool bFull);
    // After the main thread's record is loaded: the thread belongs to this
    // VM again (its context's VM and owner set, OnThreadAttached). 0, or the
    // thread's resume result.
    int ReattachMainThread(VMThread* pMain, Context* pContext);
    int LoadVM(SSystem::SFileInterface* pFile, Context* pContext, bool bFull);
    uint64_t CallVirtualWith(uint64_t nObject, uint32_t nIndex, const uint64_t* pArgs,
                             uint32_t nCount, const char16_t** ppError, bool bPooled);
    // The report's steps after the handler (debug output, text, dialog).
    void WriteExceptionReport(Context* pContext, const char16_t* pwszMessage);
    // An interrupt request that still stands in the flags, with nothing
    // left to take it: the bit leaves the context's flag word and the
    // flags, and the exception text takes its place. Flags without the bit,
    // or without a context, come back as they are.
    uint32_t RaiseUnhandledInterrupt(Context* pContext, uint32_t nFlags);

    struct HEAP_BUFFER_LIST {
        SSystem::SArray<uint32_t> m_handles;
        uint32_t m_hCurrent = 0;
    };

    HEAP_BUFFER_LIST& HeapBufferList(uint32_t nKind) {
        return m_heapBuffers[nKind == VM_HEAP_KIND_SHARED ? 1 : 0];
    }
    const HEAP_BUFFER_LIST& HeapBufferList(uint32_t nKind) const {
        return m_heapBuffers[nKind == VM_HEAP_KIND_SHARED ? 1 : 0];
    }
    HeapBufferObject* ResolveHeapBuffer(uint32_t hObject);
    // A new object of its own for a block; its VM pointer or 0.
    uint64_t AllocateSeparate(uint32_t nSize, uint32_t nKind);

    ObjectList* m_pLists[256];
    ObjectList m_listEmpty;
    ObjectList m_listModules[4];  // code, global, constant, shared images
    ObjectHeap m_heapDefault{VM_TABLE_HEAP};
    ObjectHeap m_heapShared{VM_TABLE_SHARED_HEAP};
    ObjectHeap m_heapThread{VM_TABLE_THREAD_HEAP};
    HEAP_BUFFER_LIST m_heapBuffers[2];
    uint32_t m_nDefaultKind = VM_HEAP_KIND_LOCAL;
    NameTable m_classNames;
    NameTable m_nativeNames;
    SSystem::SArray<ObjectConstructor> m_cacheClasses;
    SSystem::SArray<NativeFunction> m_cacheNatives;
    SSystem::SStrSortArray<void*> m_mapRegistered;
    SSystem::SArray<void*> m_plugins;
    SSystem::SArray<ExecutableModule*> m_modules;
    SSystem::SEnvironment* m_pEnvironment = nullptr;
    VMThread* m_pHostThread = nullptr;
    VMThread* m_pMainThread = nullptr;
    SSystem::SArray<VMThread*> m_pool;
    ExceptionHandler* m_pExceptionHandler = nullptr;

    // --- the lock-free side of the system-call binding ---
    // Bound natives by call index, read without the VM's lock. Entries are
    // written under the lock once a native is bound and emptied with the
    // binding cache; pages live as long as the VM. Indexes past the pages
    // take the locked path.
    static constexpr uint32_t FAST_PAGE_BITS = 8;
    static constexpr uint32_t FAST_PAGE_COUNT = 256;
    enum : uint8_t { FAST_EMPTY = 0, FAST_PLAIN = 1, FAST_RESTRICTED = 2 };
    struct FAST_NATIVE {
        std::atomic<NativeFunction> m_pfn{nullptr};
        // The native's inline variant (NativeBinding::FindInlineNative), or
        // null; written before the state, like m_pfn.
        std::atomic<NativeFunction> m_pfnInline{nullptr};
        // The native's declared argument count
        // (NativeBinding::FindNativeArguments); written before the state.
        std::atomic<uint32_t> m_nArguments{NATIVE_ARGUMENTS_UNDECLARED};
        // The slots the inline variant is called with in place: the
        // declared count, else the variant's own, else
        // NATIVE_ARGUMENTS_UNDECLARED; written before the state.
        std::atomic<uint32_t> m_nInlineSlots{NATIVE_ARGUMENTS_UNDECLARED};
        std::atomic<uint8_t> m_nState{FAST_EMPTY};
        // The description of the inline variant's element access
        // (NativeBinding::FindDirectElementAccess of the bound name, an
        // element operation describing m_pfnInline), or null; written
        // before the state.
        std::atomic<const NativeBinding::DIRECT_ELEMENT_ACCESS*> m_pDirect{nullptr};
    };
    struct FAST_PAGE {
        FAST_NATIVE m_entries[1u << FAST_PAGE_BITS];
    };
    // The bound entry of the index when its inline variant may answer the
    // caller (a restricted native only code of a module built in this
    // process), else null.
    const FAST_NATIVE* FindInlineEntry(const Context* pContext, uint32_t nCallIndex) const;
    // Code handles of attached modules built in this process, by module
    // index (0 for any other slot); rewritten under the VM's lock whenever
    // the module table changes.
    static constexpr uint32_t TRUST_SLOTS = 256;
    // The caller holds the VM's lock.
    void StoreFastNative(uint32_t nIndex, NativeFunction pfn, uint32_t nArguments,
                         bool bRestricted);
    void ClearFastNatives();
    void RefreshTrustedCode();
    bool IsCallerTrustedFast(const Context* pContext) const;

    std::atomic<FAST_PAGE*> m_fastNatives[FAST_PAGE_COUNT] = {};
    std::atomic<uint32_t> m_trustedCode[TRUST_SLOTS] = {};
    INLINE_TABLE m_inlineTable = {m_fastNatives, m_trustedCode};
};

inline const NativeBinding::DIRECT_ELEMENT_ACCESS* StandardVM::FindElementAccess(
    const void* pInlineTable, uint32_t hCode, uint32_t nCallIndex) {
    // FindInlineEntry's tests on the table alone.
    if ((nCallIndex >> FAST_PAGE_BITS) >= FAST_PAGE_COUNT) {
        return nullptr;
    }
    const auto* pTable = static_cast<const INLINE_TABLE*>(pInlineTable);
    const auto* pPages = static_cast<const std::atomic<FAST_PAGE*>*>(pTable->m_pPages);
    const FAST_PAGE* pPage = pPages[nCallIndex >> FAST_PAGE_BITS].load(std::memory_order_acquire);
    if (pPage == nullptr) {
        return nullptr;
    }
    const FAST_NATIVE& entry = pPage->m_entries[nCallIndex & ((1u << FAST_PAGE_BITS) - 1)];
    const uint8_t nState = entry.m_nState.load(std::memory_order_acquire);
    if (nState != FAST_PLAIN) {
        if (nState != FAST_RESTRICTED) {
            return nullptr;
        }
        const uint32_t nIndex = hCode & 0xFFFFFFu;
        const auto* pTrusted = static_cast<const std::atomic<uint32_t>*>(pTable->m_pTrusted);
        if ((hCode >> 24) != VM_TABLE_CODE || nIndex >= TRUST_SLOTS ||
            pTrusted[nIndex].load(std::memory_order_acquire) != hCode) {
            return nullptr;
        }
    }
    return entry.m_pDirect.load(std::memory_order_relaxed);
}

}  // namespace VCSMirel2
