// VM objects: everything VM code can hold by handle, the memory buffers that
// VM objects expose to VM addresses, and the forwarding reference.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/system/s_file_interface.h"
#include "common/system/s_object.h"
#include "platform/core/qgx_export.h"

namespace VCSMirel2Processor {
class Context;
}  // namespace VCSMirel2Processor

namespace VCSMirel2 {

class VirtualMachine;
using Context = VCSMirel2Processor::Context;

// What an object tells address translation about its memory.
struct BUFFER_INFO {
    uint32_t m_nHandle;  // filled by the caller
    uint32_t m_nBase;    // VM offset of the first byte
    uint32_t m_nSize;    // addressable bytes
    void* m_pHost;       // host address of the first byte
};

// Bytes left to read in a seekable file (what a length read from it may
// claim at most); all ones when the file cannot tell.
QGX_EXPORT uint64_t vcsRemainingBytes(SSystem::SFileInterface* pFile);

// A 32-bit little-endian field of a saved state: false when the file gives or
// takes fewer than four bytes.
QGX_EXPORT bool vcsReadU32(SSystem::SFileInterface* pFile, uint32_t& n);
QGX_EXPORT bool vcsWriteU32(SSystem::SFileInterface* pFile, uint32_t n);
// The same for a 64-bit field (eight bytes).
QGX_EXPORT bool vcsReadU64(SSystem::SFileInterface* pFile, uint64_t& n);
QGX_EXPORT bool vcsWriteU64(SSystem::SFileInterface* pFile, uint64_t n);

// The base of every object that VM code holds by handle.
class QGX_EXPORT Object : public SSystem::SObject {
    VSL_DECLARE_DYNAMIC(Object)
public:
    Object() = default;
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;
    ~Object() override;

    // 0 while the object is in no table; else the table id in bits 31-24
    // and the index in bits 23-0.
    uint32_t GetHandle() const { return m_hObject; }
    void SetHandle(uint32_t hObject) { m_hObject = hObject; }

    // Non-zero when the object has VM-addressable memory (info filled).
    virtual int GetBufferInfo(BUFFER_INFO& info);
    // Host address of a companion buffer, or null.
    virtual void* GetSubBuffer(uint32_t nIndex);
    // The class name as VM code names it.
    virtual const char16_t* GetVMClassName() const = 0;
    // Called before the VM deletes the object or clears its heap.
    virtual void DetachFromVM(VirtualMachine* pVM, Context* pContext);
    // State protocol; each gives 0, or non-zero on failure.
    virtual int PrepareSave(VirtualMachine* pVM, Context* pContext);
    virtual int SaveState(SSystem::SFileInterface* pFile, VirtualMachine* pVM, Context* pContext);
    virtual int SaveFullState(SSystem::SFileInterface* pFile, VirtualMachine* pVM,
                              Context* pContext);
    virtual int LoadState(SSystem::SFileInterface* pFile, VirtualMachine* pVM, Context* pContext);
    virtual int LoadFullState(SSystem::SFileInterface* pFile, VirtualMachine* pVM,
                              Context* pContext);
    virtual int RelinkAfterLoad(VirtualMachine* pVM, Context* pContext);
    virtual int ResumeAfterLoad(VirtualMachine* pVM, Context* pContext);

protected:
    uint32_t m_hObject = 0;
};

// Owned bytes addressed from a VM base offset. All memory comes and goes
// through HostAlloc, HostRealloc and HostFree; capacities are multiples of 16.
class QGX_EXPORT Buffer : public VSLObject {
    VSL_DECLARE_DYNAMIC(Buffer)
public:
    Buffer() = default;
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    ~Buffer() override;

    // Frees the data, then allocates size bytes (not cleared). 0, or 1 when
    // the memory cannot be had (the data is then null).
    virtual int Allocate(uint32_t nSize, uint32_t nBase);
    // Keeps the data; grows it when the size passes the capacity. 0, or 1
    // when it cannot grow (the old data, size and base stay).
    virtual int Resize(uint32_t nSize, uint32_t nBase);
    // Changes the allocation; a request below the size is ignored.
    virtual int SetCapacity(uint32_t nBytes);
    // Releases the data; size and capacity become 0, the base stays.
    virtual void Free();
    // The state record: size, base, the bytes.
    virtual int Save(SSystem::SFileInterface* pFile);
    virtual int Load(SSystem::SFileInterface* pFile);
    virtual void* HostAlloc(size_t nBytes);
    virtual void* HostRealloc(void* pBlock, size_t nBytes);
    virtual void HostFree(void* pBlock);

    uint8_t* GetData() const { return m_pData; }
    uint32_t GetSize() const { return m_nSize; }
    uint32_t GetBase() const { return m_nBase; }
    uint32_t GetCapacity() const { return m_nCapacity; }

protected:
    // Rounds up to 16; false when the result does not fit 32 bits.
    static bool RoundCapacity(uint32_t nBytes, uint32_t& nCapacity);

    uint8_t* m_pData = nullptr;
    uint32_t m_nSize = 0;
    uint32_t m_nBase = 0;
    uint32_t m_nCapacity = 0;
};

// A buffer with two companion buffers of the main one's capacity.
class QGX_EXPORT DualBuffer : public Buffer {
    VSL_DECLARE_DYNAMIC(DualBuffer)
public:
    DualBuffer() = default;
    ~DualBuffer() override;

    int Resize(uint32_t nSize, uint32_t nBase) override;
    int SetCapacity(uint32_t nBytes) override;
    void Free() override;
    // The buffer record, a flag word (bit 0 first companion, bit 1 second),
    // then the companions present.
    int Save(SSystem::SFileInterface* pFile) override;
    int Load(SSystem::SFileInterface* pFile) override;
    // Allocates the missing companions when there is main data and the first
    // one is missing; 1 when an allocation fails.
    virtual int AllocateCompanions();

    uint8_t* GetCompanion(uint32_t nIndex) const {
        return nIndex < 2 ? m_pCompanion[nIndex] : nullptr;
    }

private:
    // Reallocates both existing companions to the capacity; on failure both
    // are released (they never stay smaller than the main data).
    int ResizeCompanions();
    void FreeCompanions();

    uint8_t* m_pCompanion[2] = {nullptr, nullptr};
};

// A VM object whose memory is its buffer.
class QGX_EXPORT BufferObject : public Object, public Buffer {
    VSL_DECLARE_DYNAMIC(BufferObject)
public:
    using Object::operator new;
    using Object::operator delete;

    BufferObject() = default;
    ~BufferObject() override;

    int GetBufferInfo(BUFFER_INFO& info) override;
    const char16_t* GetVMClassName() const override;
    int SaveState(SSystem::SFileInterface* pFile, VirtualMachine* pVM, Context* pContext) override;
    int SaveFullState(SSystem::SFileInterface* pFile, VirtualMachine* pVM,
                      Context* pContext) override;
    int LoadState(SSystem::SFileInterface* pFile, VirtualMachine* pVM, Context* pContext) override;
    int LoadFullState(SSystem::SFileInterface* pFile, VirtualMachine* pVM,
                      Context* pContext) override;
};

class QGX_EXPORT DualBufferObject : public Object, public DualBuffer {
    VSL_DECLARE_DYNAMIC(DualBufferObject)
public:
    using Object::operator new;
    using Object::operator delete;

    DualBufferObject() = default;
    ~DualBufferObject() override;

    int GetBufferInfo(BUFFER_INFO& info) override;
    // Companion 0 or 1, else null.
    void* GetSubBuffer(uint32_t nIndex) override;
    const char16_t* GetVMClassName() const override;
    int SaveState(SSystem::SFileInterface* pFile, VirtualMachine* pVM, Context* pContext) override;
    int SaveFullState(SSystem::SFileInterface* pFile, VirtualMachine* pVM,
                      Context* pContext) override;
    int LoadState(SSystem::SFileInterface* pFile, VirtualMachine* pVM, Context* pContext) override;
    int LoadFullState(SSystem::SFileInterface* pFile, VirtualMachine* pVM,
                      Context* pContext) override;
};

// A VM object that refers to another VM object; kind tests, casts and memory
// fall through to the target.
class QGX_EXPORT ReferenceObject : public Object, public SSystem::SSyncReference {
    VSL_DECLARE_DYNAMIC(ReferenceObject)
public:
    using Object::operator new;
    using Object::operator delete;

    ReferenceObject() = default;
    ~ReferenceObject() override;

    int GetBufferInfo(BUFFER_INFO& info) override;
    void* GetSubBuffer(uint32_t nIndex) override;
    const char16_t* GetVMClassName() const override;
    int PrepareSave(VirtualMachine* pVM, Context* pContext) override;
    // The target's handle (0 without a target); 1 for an unregistered target.
    int SaveState(SSystem::SFileInterface* pFile, VirtualMachine* pVM, Context* pContext) override;
    int SaveFullState(SSystem::SFileInterface* pFile, VirtualMachine* pVM,
                      Context* pContext) override;
    int LoadState(SSystem::SFileInterface* pFile, VirtualMachine* pVM, Context* pContext) override;
    int LoadFullState(SSystem::SFileInterface* pFile, VirtualMachine* pVM,
                      Context* pContext) override;
    // Attaches to the object of the saved handle when it exists.
    int RelinkAfterLoad(VirtualMachine* pVM, Context* pContext) override;

    uint32_t GetSavedTargetHandle() const { return m_hSavedTarget; }
    // The target seen as a VM object, or null.
    Object* GetTargetObject() const;

private:
    // The target when there is one and it is not this object.
    SSystem::SObject* ForwardTarget() const;

    uint32_t m_hSavedTarget = 0;
};

}  // namespace VCSMirel2

// Object constructors that the VM calls by class name.
QGX_EXPORT_C VCSMirel2::Object* vcs_new_object_SSystem_Buffer(VCSMirel2Processor::Context* pContext,
                                                              uint32_t nClassIndex);
QGX_EXPORT_C VCSMirel2::Object* vcs_new_object_SSystem_DualBuffer(
    VCSMirel2Processor::Context* pContext, uint32_t nClassIndex);
QGX_EXPORT_C VCSMirel2::Object* vcs_new_object_SSystem_Reference(
    VCSMirel2Processor::Context* pContext, uint32_t nClassIndex);
