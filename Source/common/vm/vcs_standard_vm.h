// The standard VM's object space: the table of 256 object lists through
// which handles resolve, the three object heaps, the heap-buffer lists of
// VM memory, registration, translation and the heap state. The rest of the
// standard VM (modules, threads, system calls) builds on it.
#pragma once

#include <cstdint>

#include "common/system/s_array.h"
#include "common/system/s_sort_array.h"
#include "common/vm/vcs_name_table.h"
#include "common/vm/vcs_object_heap.h"
#include "common/vm/vcs_virtual_machine.h"
#include "platform/core/qgx_export.h"

namespace VCSMirel2 {

class QGX_EXPORT StandardVM : public VirtualMachine {
    VSL_DECLARE_DYNAMIC(StandardVM)
public:
    // An object constructor as the VM calls it.
    using ObjectConstructor = Object* (*)(Context* pContext, uint32_t nClassIndex);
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

    // --- class names and object constructors ---
    int32_t FindClassName(const char16_t* pwszName) override;
    int32_t AddClassName(const char16_t* pwszName) override;
    NameTable& GetClassNames() { return m_classNames; }
    NameTable& GetNativeNames() { return m_nativeNames; }
    // Makes objects of a VM class name constructible by NewObject.
    void RegisterObjectConstructor(const char16_t* pwszClassName, ObjectConstructor pfnConstructor);
    // The object of the class at the index of the class-name table, made by
    // its registered constructor; null without one.
    Object* NewObject(Context* pContext, uint32_t nClassIndex) override;

    // --- registration ---
    uint64_t AddObject(Object* pObject, uint32_t nKind) override;
    uint64_t AddObjectAt(uint32_t hObject, Object* pObject);
    void ReleaseObject(uint64_t nPointer, Context* pContext) override;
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

    // Heap-buffer handles of a kind's list, in creation order.
    const SSystem::SArray<uint32_t>& GetHeapBufferHandles(uint32_t nKind) const {
        return HeapBufferList(nKind).m_handles;
    }

protected:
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
    SSystem::SStrSortArray<ObjectConstructor> m_mapConstructors;
};

}  // namespace VCSMirel2
