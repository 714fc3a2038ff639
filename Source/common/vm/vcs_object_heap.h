// Object heaps that give registered VM objects their handles and save and
// load them, and the heap buffers from which small VM memory blocks are cut.
#pragma once

#include <cstdint>

#include "common/system/s_array.h"
#include "common/system/s_synchronism.h"
#include "common/vm/vcs_object.h"
#include "platform/core/qgx_export.h"

namespace VCSMirel2 {

// Table ids of the handle's top byte.
enum : uint32_t {
    VM_TABLE_CODE = 1,
    VM_TABLE_GLOBAL = 4,
    VM_TABLE_CONST = 5,
    VM_TABLE_SHARE = 6,
    VM_TABLE_HEAP = 7,         // the default object heap
    VM_TABLE_SHARED_HEAP = 8,  // the shared object heap
    VM_TABLE_THREAD_HEAP = 9,  // the thread heap
};

// Slots of registered objects; an object's handle is the heap id in the
// top byte and its slot index below.
class QGX_EXPORT ObjectHeap : public Object, public SSystem::SObjectArray<Object> {
    VSL_DECLARE_DYNAMIC(ObjectHeap)
public:
    using Object::operator new;
    using Object::operator delete;

    static constexpr uint32_t NO_SLOT = 0xFFFFFFFFu;
    static constexpr uint32_t MAX_SLOTS = 0x1000000u;
    static constexpr uint32_t FREE_SLOT_RECORD = 0xFFFFFFFFu;

    explicit ObjectHeap(uint32_t nHeapId);
    ~ObjectHeap() override;

    uint32_t GetHeapId() const { return m_nHeapId; }
    uint32_t GetLiveCount() const { return m_nLive; }
    uint32_t GetNextFreeHint() const { return m_nHint; }
    uint32_t GetSlotCount() const { return GetLength(); }

    // Stores the object in a free slot (growing the table when it is three
    // quarters full) and sets its handle; the slot index, or NO_SLOT when the
    // table cannot hold more.
    uint32_t AddEntry(Object* pObject);
    // Stores the object at the index (another object there: a new slot).
    uint32_t PlaceEntry(uint32_t nIndex, Object* pObject);
    // Empties the slot; the object it held (now the caller's), or null.
    Object* TakeEntry(uint32_t nIndex);
    // DetachFromVM on every object, then deletes them and the slots.
    void Reset(VirtualMachine* pVM, Context* pContext);

    const char16_t* GetVMClassName() const override;
    int PrepareSave(VirtualMachine* pVM, Context* pContext) override;
    int RelinkAfterLoad(VirtualMachine* pVM, Context* pContext) override;
    int ResumeAfterLoad(VirtualMachine* pVM, Context* pContext) override;
    virtual int SaveAll(SSystem::SFileInterface* pFile, VirtualMachine* pVM, Context* pContext);
    virtual int SaveAllFull(SSystem::SFileInterface* pFile, VirtualMachine* pVM, Context* pContext);
    // Reads a heap record. Every object is created and loaded before the
    // heap changes; a short or inconsistent record, or an object that cannot
    // be created or loaded, gives 1 and leaves the heap as it was.
    virtual int LoadAll(SSystem::SFileInterface* pFile, VirtualMachine* pVM, Context* pContext);
    virtual int LoadAllFull(SSystem::SFileInterface* pFile, VirtualMachine* pVM, Context* pContext);

private:
    int SaveRecord(SSystem::SFileInterface* pFile, VirtualMachine* pVM, Context* pContext,
                   bool bFull);
    int LoadRecord(SSystem::SFileInterface* pFile, VirtualMachine* pVM, Context* pContext,
                   bool bFull);

    uint32_t m_nLive = 0;
    uint32_t m_nHint = 0;
    uint32_t m_nHeapId;
};

// A buffer whose bytes are a block heap: 8-byte block headers (word 0: bit
// 31 free, 30 last, 29 first, 28 mark, bits 27-0 the payload in 8-byte
// units; word 1: the payload units of the block before), free blocks linked
// through signed byte distances in their first 8 payload bytes. The region
// is VM memory, so every step checks that what it reads lies inside it.
class QGX_EXPORT HeapBuffer : public Buffer {
    VSL_DECLARE_DYNAMIC(HeapBuffer)
public:
    static constexpr uint32_t NO_BLOCK = 0xFFFFFFFFu;

    HeapBuffer() = default;
    ~HeapBuffer() override;

    // The size rounded up to 8 and at least 32 becomes the region, one free
    // block covering it. 0, or 1 when the memory cannot be had.
    int Allocate(uint32_t nSize, uint32_t nBase) override;
    // The buffer record, then the free-list head's offset (all ones for
    // none) and 0. Load checks the region's block structure and fails on
    // a damaged one.
    int Save(SSystem::SFileInterface* pFile) override;
    int Load(SSystem::SFileInterface* pFile) override;

    // First fit; the offset of the block's payload.
    virtual bool AllocateBlock(uint32_t& nOffset, uint32_t nSize);
    // In place when the block and its free neighbour allow it, else moved
    // within the region; false (offset unchanged) when there is no room or
    // the offset is not an allocated block.
    virtual bool ReallocateBlock(uint32_t& nOffset, uint32_t nSize);
    virtual void FreeBlock(uint32_t nOffset);
    // The payload bytes of the allocated block at the offset, else 0.
    virtual uint32_t GetBlockSize(uint32_t nOffset);
    virtual bool IsEmpty();

    uint32_t GetRegionSize() const { return m_nRegionSize; }
    // Offset of the first free block's payload, or NO_BLOCK.
    uint32_t GetFreeListHead() const { return m_nFreeHead; }
    // Walks the blocks and the free list; false when they are inconsistent.
    bool Verify();

protected:
    SSystem::SCriticalSection m_csLock;

private:
    bool ReadHeader(uint32_t nHeader, uint32_t& w0, uint32_t& w1) const;
    void WriteHeader(uint32_t nHeader, uint32_t w0, uint32_t w1);
    void SetBackUnits(uint32_t nHeader, uint32_t nUnits);
    bool ReadLinks(uint32_t nPayload, int32_t& nPrev, int32_t& nNext) const;
    void WriteLinks(uint32_t nPayload, int32_t nPrev, int32_t nNext);
    void PushFree(uint32_t nPayload);
    bool UnlinkFree(uint32_t nPayload);
    // The header of an allocated block at the payload offset whose links to
    // its neighbours agree; false otherwise.
    bool IsAllocatedBlock(uint32_t nPayload, uint32_t& w0, uint32_t& w1) const;
    bool FirstFit(uint32_t nSize, uint32_t& nOffset);
    void FreeLocked(uint32_t nPayload);

    uint32_t m_nRegionSize = 0;
    uint32_t m_nFreeHead = NO_BLOCK;
};

class QGX_EXPORT HeapBufferObject : public Object, public HeapBuffer {
    VSL_DECLARE_DYNAMIC(HeapBufferObject)
public:
    using Object::operator new;
    using Object::operator delete;

    HeapBufferObject() = default;
    ~HeapBufferObject() override;

    int GetBufferInfo(BUFFER_INFO& info) override;
    const char16_t* GetVMClassName() const override;
    int SaveState(SSystem::SFileInterface* pFile, VirtualMachine* pVM, Context* pContext) override;
    int SaveFullState(SSystem::SFileInterface* pFile, VirtualMachine* pVM,
                      Context* pContext) override;
    int LoadState(SSystem::SFileInterface* pFile, VirtualMachine* pVM, Context* pContext) override;
    int LoadFullState(SSystem::SFileInterface* pFile, VirtualMachine* pVM,
                      Context* pContext) override;
};

}  // namespace VCSMirel2

QGX_EXPORT_C VCSMirel2::Object* vcs_new_object_SSystem_HeapBuffer(
    VCSMirel2Processor::Context* pContext, uint32_t nClassIndex);
