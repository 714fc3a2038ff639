#include "common/vm/vcs_standard_vm.h"

#include <algorithm>
#include <cstring>

VSL_IMPLEMENT_DYNAMIC(VCSMirel2::StandardVM, "VCSMirel2::StandardVM", VCSMirel2::VirtualMachine)

namespace VCSMirel2 {

namespace {

// RAII for the stop-the-world lock and the VM's lock.
class StopTheWorld {
public:
    explicit StopTheWorld(StandardVM* pVM) : m_pVM(pVM) { m_pVM->LockStopTheWorld(); }
    ~StopTheWorld() { m_pVM->UnlockStopTheWorld(); }
    StopTheWorld(const StopTheWorld&) = delete;
    StopTheWorld& operator=(const StopTheWorld&) = delete;

private:
    StandardVM* m_pVM;
};

class VMLock {
public:
    explicit VMLock(VirtualMachine* pVM) : m_pVM(pVM) { m_pVM->Lock(); }
    ~VMLock() { Release(); }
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

bool IsHeapTable(uint32_t nTable) {
    return nTable == VM_TABLE_HEAP || nTable == VM_TABLE_SHARED_HEAP ||
           nTable == VM_TABLE_THREAD_HEAP;
}

}  // namespace

StandardVM::StandardVM() {
    ResetObjectSpace(nullptr);
}

StandardVM::~StandardVM() {
    m_heapThread.Reset(this, nullptr);
    m_heapShared.Reset(this, nullptr);
    m_heapDefault.Reset(this, nullptr);
}

void StandardVM::ResetObjectSpace(Context* pContext) {
    m_heapDefault.Reset(this, pContext);
    m_heapShared.Reset(this, pContext);
    m_heapThread.Reset(this, pContext);
    for (HEAP_BUFFER_LIST& list : m_heapBuffers) {
        list.m_handles.SetCount(0);
        list.m_hCurrent = 0;
    }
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

Object* StandardVM::GetObject(uint32_t hObject) {
    return m_pLists[vcsHandleTable(hObject)]->GetAt(vcsHandleIndex(hObject));
}

int StandardVM::GetMemoryInfo(BUFFER_INFO& info, uint32_t hObject) {
    Object* p = GetObject(hObject);
    if (p == nullptr) {
        return 0;
    }
    info.m_nHandle = hObject;
    return p->GetBufferInfo(info);
}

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

int32_t StandardVM::FindClassName(const char16_t* pwszName) {
    VMLock lock(this);
    return m_classNames.Find(pwszName);
}

int32_t StandardVM::AddClassName(const char16_t* pwszName) {
    VMLock lock(this);
    return m_classNames.FindOrAdd(pwszName);
}

void StandardVM::RegisterObjectConstructor(const char16_t* pwszClassName,
                                           ObjectConstructor pfnConstructor) {
    VMLock lock(this);
    m_mapConstructors.SetAt(pwszClassName, pfnConstructor);
}

Object* StandardVM::NewObject(Context* pContext, uint32_t nClassIndex) {
    ObjectConstructor pfn = nullptr;
    {
        VMLock lock(this);
        const SSystem::SString* pName = m_classNames.GetName(nClassIndex);
        if (pName == nullptr) {
            return nullptr;
        }
        auto* pElement = m_mapConstructors.Find(pName->GetText());
        if (pElement == nullptr) {
            return nullptr;
        }
        pfn = pElement->m_value;
    }
    return pfn != nullptr ? pfn(pContext, nClassIndex) : nullptr;
}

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

uint64_t StandardVM::AddObject(Object* pObject, uint32_t nKind) {
    if (pObject == nullptr) {
        return 0;
    }
    VMLock lock(this);
    if (GetHeap(nKind)->AddEntry(pObject) == ObjectHeap::NO_SLOT) {
        return 0;
    }
    return vcsMakePointer(pObject->GetHandle(), 0);
}

uint64_t StandardVM::AddObjectAt(uint32_t hObject, Object* pObject) {
    uint32_t nTable = vcsHandleTable(hObject);
    if (pObject == nullptr || !IsHeapTable(nTable)) {
        return 0;
    }
    VMLock lock(this);
    auto* pHeap = static_cast<ObjectHeap*>(m_pLists[nTable]);
    if (pHeap->PlaceEntry(vcsHandleIndex(hObject), pObject) == ObjectHeap::NO_SLOT) {
        return 0;
    }
    return vcsMakePointer(pObject->GetHandle(), 0);
}

void StandardVM::ReleaseObject(uint64_t nPointer, Context* pContext) {
    uint32_t hObject = vcsPointerHandle(nPointer);
    uint32_t nTable = vcsHandleTable(hObject);
    if (!IsHeapTable(nTable)) {
        return;
    }
    Object* pObject;
    {
        StopTheWorld world(this);
        VMLock lock(this);
        pObject = static_cast<ObjectHeap*>(m_pLists[nTable])->TakeEntry(vcsHandleIndex(hObject));
    }
    if (pObject != nullptr) {
        pObject->DetachFromVM(this, pContext);
        delete pObject;
    }
}

uint32_t StandardVM::GetMaxHeapBlock() {
    SSystem::SEnvironment* pEnvironment = GetEnvironment();
    return pEnvironment != nullptr ? pEnvironment->GetMaxHeapBlock() : 1024;
}

HeapBufferObject* StandardVM::ResolveHeapBuffer(uint32_t hObject) {
    return hObject != 0 ? vslDynamicCast<HeapBufferObject>(GetObject(hObject)) : nullptr;
}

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

uint64_t StandardVM::AllocateMemory(uint32_t nSize, uint32_t nKind) {
    if (nSize > GetMaxHeapBlock()) {
        return AllocateSeparate(nSize, nKind);
    }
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
        list.m_hCurrent = 0;
        for (uint32_t i = 0; i < list.m_handles.GetLength();) {
            uint32_t h = list.m_handles[i];
            HeapBufferObject* p = ResolveHeapBuffer(h);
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
    if (nRegion < uint64_t(nSize) + 256) {
        nRegion = (uint64_t(nSize) + 512) & ~uint64_t(255);
    }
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
        std::memcpy(pSeparate->GetData(), pHeap->GetData() + nOffset, std::min(nSize, nOldSize));
        uint32_t nKind = vcsHandleTable(hObject) == VM_TABLE_SHARED_HEAP ? VM_HEAP_KIND_SHARED
                                                                         : VM_HEAP_KIND_LOCAL;
        uint64_t nResult = AddObject(pSeparate, nKind);
        if (nResult == 0) {
            delete pSeparate;
            return 0;  // the old block stays as it was
        }
        pHeap->FreeBlock(nOffset);
        return nResult;
    }
    if (pObject != nullptr && pObject->GetRuntimeClass() == &BufferObject::m_RuntimeClass) {
        auto* pBuffer = static_cast<BufferObject*>(pObject);
        return pBuffer->Resize(nSize, 0) == 0 ? nPointer : 0;
    }
    return 0;
}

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
                bRelease = pCurrent == nullptr || pCurrent->IsEmpty();
            }
            nPointer = vcsMakePointer(hObject, 0);
        }
    }
    if (bRelease) {
        ReleaseObject(nPointer, pContext);
    }
}

int StandardVM::SaveHeapState(SSystem::SFileInterface* pFile, Context* pContext) {
    int nResult = m_heapDefault.PrepareSave(this, pContext);
    if (m_heapDefault.SaveAllFull(pFile, this, pContext) != 0) {
        nResult = 1;
    }
    return nResult;
}

int StandardVM::LoadHeapState(SSystem::SFileInterface* pFile, Context* pContext) {
    {
        StopTheWorld world(this);
        VMLock lock(this);
        if (m_heapDefault.LoadAllFull(pFile, this, pContext) != 0) {
            return 1;
        }
        // The default list's heap buffers are the loaded ones now.
        HEAP_BUFFER_LIST& list = HeapBufferList(VM_HEAP_KIND_LOCAL);
        list.m_handles.SetCount(0);
        list.m_hCurrent = 0;
        for (uint32_t i = 0; i < m_heapDefault.GetSlotCount(); ++i) {
            if (vslDynamicCast<HeapBufferObject>(m_heapDefault.GetAt(i)) != nullptr) {
                list.m_handles.AddElement(m_heapDefault.GetAt(i)->GetHandle());
            }
        }
    }
    int nResult = m_heapDefault.RelinkAfterLoad(this, pContext);
    if (m_heapDefault.ResumeAfterLoad(this, pContext) != 0) {
        nResult = 1;
    }
    return nResult;
}

}  // namespace VCSMirel2
