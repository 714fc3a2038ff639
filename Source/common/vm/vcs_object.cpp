/*
 * Implements the VM's built-in host objects: a base with do-nothing defaults, growable byte
 * buffers, buffers with two companion blocks of the same capacity, and a reference that forwards
 * queries to its target. Saving writes 32-bit little-endian fields followed by raw bytes, and
 * loading reads them back in the same order. A reference is restored in two steps, since LoadState
 * keeps only a handle and RelinkAfterLoad turns it into a target through the VM. The allocation,
 * save and load calls return 0 for success and 1 for failure, while GetBufferInfo returns 1 when
 * it has filled in its argument.
 */
#include "common/vm/vcs_object.h"

#include <algorithm>
#include <cstring>

#include "common/system/s_allocator_hooks.h"
#include "common/vm/vcs_context.h"
#include "common/vm/vcs_virtual_machine.h"

// The parents listed here are what runtime type queries can see: a BufferObject answers both as an
// Object and as a Buffer. ReferenceObject is not in this list because its queries must also reach
// its target, so its record and cast methods are written by hand further down.
VSL_IMPLEMENT_DYNAMIC(VCSMirel2::Object, "VCSMirel2::Object", SSystem::SObject)
VSL_IMPLEMENT_DYNAMIC(VCSMirel2::Buffer, "VCSMirel2::Buffer", VSLObject)
VSL_IMPLEMENT_DYNAMIC(VCSMirel2::DualBuffer, "VCSMirel2::DualBuffer", VCSMirel2::Buffer)
VSL_IMPLEMENT_DYNAMIC(VCSMirel2::BufferObject, "VCSMirel2::BufferObject", VCSMirel2::Object,
                      VCSMirel2::Buffer)
VSL_IMPLEMENT_DYNAMIC(VCSMirel2::DualBufferObject, "VCSMirel2::DualBufferObject", VCSMirel2::Object,
                      VCSMirel2::DualBuffer)

namespace VCSMirel2 {

bool vcsReadU32(SSystem::SFileInterface* pFile, uint32_t& n) {
    uint8_t b[4];
    if (pFile->Read(b, 4) != 4) {
        return false;
    }
    // The bytes are joined by shifts, so the result does not depend on the host's byte order: 78
    // 56 34 12 reads as 0x12345678. Each byte is widened to unsigned first, because shifting a
    // promoted int left by 24 could run into the sign bit.
    n = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
    return true;
}

bool vcsWriteU32(SSystem::SFileInterface* pFile, uint32_t n) {
    uint8_t b[4] = {uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24)};
    return pFile->Write(b, 4) == 4;
}

bool vcsReadU64(SSystem::SFileInterface* pFile, uint64_t& n) {
    uint8_t bytes[8];
    if (pFile == nullptr || pFile->Read(bytes, 8) != 8) {
        return false;
    }
    // Cleared only after the full read succeeded, so a failed call leaves the caller's value
    // untouched.
    n = 0;
    for (int i = 0; i < 8; ++i) {
        n |= uint64_t(bytes[i]) << (8 * i);
    }
    return true;
}

bool vcsWriteU64(SSystem::SFileInterface* pFile, uint64_t n) {
    uint8_t bytes[8];
    for (int i = 0; i < 8; ++i) {
        bytes[i] = uint8_t(n >> (8 * i));
    }
    return pFile != nullptr && pFile->Write(bytes, 8) == 8;
}

// Gives an upper bound for sizes found in a record. Without a file or a seekable position the
// bound is unknown and the largest value is returned, so a comparison against it passes and the
// later read has to detect the shortage. A position past the end gives 0 instead of wrapping
// around.
uint64_t vcsRemainingBytes(SSystem::SFileInterface* pFile) {
    if (pFile == nullptr || !pFile->IsSeekable()) {
        return ~uint64_t(0);
    }
    uint64_t nLength = pFile->GetLength();
    uint64_t nPosition = pFile->GetPosition();
    return nLength > nPosition ? nLength - nPosition : 0;
}

// --- Object ---

Object::~Object() = default;

// The defaults describe an object with no memory to expose and no state to store: 0 here means no
// buffer, while 0 from the save and load methods means success.
int Object::GetBufferInfo(BUFFER_INFO&) {
    return 0;
}
void* Object::GetSubBuffer(uint32_t) {
    return nullptr;
}
void Object::DetachFromVM(VirtualMachine*, Context*) {}
int Object::PrepareSave(VirtualMachine*, Context*) {
    return 0;
}
int Object::SaveState(SSystem::SFileInterface*, VirtualMachine*, Context*) {
    return 0;
}
// Falls back to the ordinary form, so a type whose full record is no different needs to supply
// only SaveState. LoadFullState pairs with LoadState in the same way, which keeps both directions
// in one format.
int Object::SaveFullState(SSystem::SFileInterface* pFile, VirtualMachine* pVM, Context* pContext) {
    return SaveState(pFile, pVM, pContext);
}
int Object::LoadState(SSystem::SFileInterface*, VirtualMachine*, Context*) {
    return 0;
}
int Object::LoadFullState(SSystem::SFileInterface* pFile, VirtualMachine* pVM, Context* pContext) {
    return LoadState(pFile, pVM, pContext);
}
int Object::RelinkAfterLoad(VirtualMachine*, Context*) {
    return 0;
}
int Object::ResumeAfterLoad(VirtualMachine*, Context*) {
    return 0;
}

// --- Buffer ---

Buffer::~Buffer() {
    if (m_pData != nullptr) {
        vsl_stub_free(m_pData);
        m_pData = nullptr;
    }
    m_nSize = 0;
    m_nCapacity = 0;
}

// Rounds up to a multiple of 16 in 64 bits, so the addition cannot wrap: 20 gives 32, and
// 0xFFFFFFF0 stays as it is. From 0xFFFFFFF1 on, the result would be 0x100000000, which does not
// fit, and nCapacity is left unset.
bool Buffer::RoundCapacity(uint32_t nBytes, uint32_t& nCapacity) {
    uint64_t n = (uint64_t(nBytes) + 15) & ~uint64_t(15);
    if (n > 0xFFFFFFFFu) {
        return false;
    }
    nCapacity = uint32_t(n);
    return true;
}

// Replaces the contents instead of preserving them. The old block is released first, so after a
// failure the buffer is empty with size and capacity 0. The new bytes are not cleared here.
int Buffer::Allocate(uint32_t nSize, uint32_t nBase) {
    VCSMirel2Processor::NoteMappingChange();
    Free();
    uint32_t nCapacity;
    if (!RoundCapacity(nSize, nCapacity)) {
        return 1;
    }
    m_pData = static_cast<uint8_t*>(HostAlloc(nCapacity));
    // A null block is an error only if bytes were asked for; a size of 0 may validly end with no
    // block.
    if (m_pData == nullptr && nCapacity != 0) {
        return 1;
    }
    m_nSize = nSize;
    m_nBase = nBase;
    m_nCapacity = nCapacity;
    return 0;
}

// Keeps the existing bytes. A size within the capacity changes only the two fields and leaves the
// block where it is; with capacity 32, going from 20 to 30 bytes moves nothing. Shrinking never
// gives memory back, which is left to SetCapacity.
int Buffer::Resize(uint32_t nSize, uint32_t nBase) {
    VCSMirel2Processor::NoteMappingChange();
    if (nSize <= m_nCapacity) {
        m_nSize = nSize;
        m_nBase = nBase;
        return 0;
    }
    uint32_t nCapacity;
    if (!RoundCapacity(nSize, nCapacity)) {
        return 1;
    }
    auto* p = static_cast<uint8_t*>(HostRealloc(m_pData, nCapacity));
    if (p == nullptr) {
        return 1;  // the old block, size and base stay
    }
    m_pData = p;
    m_nCapacity = nCapacity;
    m_nSize = nSize;
    m_nBase = nBase;
    return 0;
}

// Changes the reserve without touching size or base, and may shrink it. A request below the
// current size is ignored and still counts as success, so live bytes are never cut off. With size
// 20 and capacity 64, a request for 24 reduces the capacity to 32.
int Buffer::SetCapacity(uint32_t nBytes) {
    VCSMirel2Processor::NoteMappingChange();
    if (nBytes < m_nSize) {
        return 0;
    }
    uint32_t nCapacity;
    if (!RoundCapacity(nBytes, nCapacity)) {
        return 1;
    }
    if (nCapacity == m_nCapacity) {
        return 0;
    }
    auto* p = static_cast<uint8_t*>(HostRealloc(m_pData, nCapacity));
    // Reallocating to 0 bytes may return null, which is the expected result for an empty buffer.
    // Any other null leaves the fields describing the old block.
    if (p == nullptr && nCapacity != 0) {
        return 1;
    }
    m_pData = p;
    m_nCapacity = nCapacity;
    return 0;
}

void Buffer::Free() {
    VCSMirel2Processor::NoteMappingChange();
    if (m_pData != nullptr) {
        HostFree(m_pData);
        m_pData = nullptr;
    }
    m_nSize = 0;
    m_nCapacity = 0;
}

// Record layout: size, base, then exactly m_nSize bytes. The capacity is not stored; loading
// derives it again from the size.
int Buffer::Save(SSystem::SFileInterface* pFile) {
    if (!vcsWriteU32(pFile, m_nSize) || !vcsWriteU32(pFile, m_nBase)) {
        return 1;
    }
    if (m_nSize != 0 && pFile->Write(m_pData, m_nSize) != m_nSize) {
        return 1;
    }
    return 0;
}

int Buffer::Load(SSystem::SFileInterface* pFile) {
    VCSMirel2Processor::NoteMappingChange();
    uint32_t nSize;
    uint32_t nBase;
    if (!vcsReadU32(pFile, nSize) || !vcsReadU32(pFile, nBase)) {
        return 1;
    }
    if (nSize == 0) {
        return 0;
    }
    // A size beyond the bytes present is a damaged record, not an allocation.
    if (nSize > vcsRemainingBytes(pFile)) {
        return 1;
    }
    if (Allocate(nSize, nBase) != 0) {
        return 1;
    }
    // A short read fails here, with the new block already in place and only partly filled, so
    // callers must not use the contents after a failure.
    return pFile->Read(m_pData, nSize) == nSize ? 0 : 1;
}

void* Buffer::HostAlloc(size_t nBytes) {
    VCSMirel2Processor::NoteMappingChange();
    return vsl_stub_malloc(nBytes);
}
void* Buffer::HostRealloc(void* pBlock, size_t nBytes) {
    VCSMirel2Processor::NoteMappingChange();
    return vsl_stub_relloc(pBlock, nBytes);
}
void Buffer::HostFree(void* pBlock) {
    VCSMirel2Processor::NoteMappingChange();
    vsl_stub_free(pBlock);
}

// --- DualBuffer ---

DualBuffer::~DualBuffer() {
    for (uint8_t*& p : m_pCompanion) {
        if (p != nullptr) {
            vsl_stub_free(p);
            p = nullptr;
        }
    }
}

void DualBuffer::FreeCompanions() {
    for (uint8_t*& p : m_pCompanion) {
        if (p != nullptr) {
            HostFree(p);
            p = nullptr;
        }
    }
}

// Brings the companions that exist to the main block's capacity, so it must run after m_nCapacity
// has been updated. Absent ones stay absent.
int DualBuffer::ResizeCompanions() {
    for (uint8_t*& p : m_pCompanion) {
        if (p == nullptr) {
            continue;
        }
        auto* pNew = static_cast<uint8_t*>(HostRealloc(p, m_nCapacity));
        if (pNew == nullptr && m_nCapacity != 0) {
            // One companion may already have the new capacity while the other does not. Dropping
            // both avoids a mix of lengths; p still holds the old block at this point, so that is
            // freed too.
            FreeCompanions();
            return 1;
        }
        p = pNew;
    }
    return 0;
}

int DualBuffer::Resize(uint32_t nSize, uint32_t nBase) {
    VCSMirel2Processor::NoteMappingChange();
    uint32_t nOldCapacity = m_nCapacity;
    if (Buffer::Resize(nSize, nBase) != 0) {
        return 1;
    }
    // Companions follow the capacity, not the size, so a resize within the capacity leaves them
    // alone. If they fail to grow, the call returns 1 although the main block already has its new
    // size and base.
    return m_nCapacity != nOldCapacity ? ResizeCompanions() : 0;
}

int DualBuffer::SetCapacity(uint32_t nBytes) {
    VCSMirel2Processor::NoteMappingChange();
    uint32_t nOldCapacity = m_nCapacity;
    if (Buffer::SetCapacity(nBytes) != 0) {
        return 1;
    }
    return m_nCapacity != nOldCapacity ? ResizeCompanions() : 0;
}

void DualBuffer::Free() {
    VCSMirel2Processor::NoteMappingChange();
    FreeCompanions();
    Buffer::Free();
}

// Creates the companions on demand. Without a main block, or once the first companion exists, it
// does nothing and reports success, so repeated calls do not clear existing entries.
int DualBuffer::AllocateCompanions() {
    if (m_pData == nullptr || m_pCompanion[0] != nullptr) {
        return 0;
    }
    for (uint8_t*& p : m_pCompanion) {
        if (p == nullptr) {
            p = static_cast<uint8_t*>(HostAlloc(m_nCapacity));
            if (p == nullptr && m_nCapacity != 0) {
                return 1;
            }
            // Empty: in a code image's native-entry table a zero entry is
            // no entry.
            if (p != nullptr) {
                std::memset(p, 0, m_nCapacity);
            }
        }
    }
    return 0;
}

// Appends to the Buffer record a flag word, with bit 0 for the first companion and bit 1 for the
// second, and then the bytes of each one present. With 32 bytes of data and both companions, that
// makes 8 + 32 + 4 + 64 = 108 bytes.
int DualBuffer::Save(SSystem::SFileInterface* pFile) {
    if (Buffer::Save(pFile) != 0) {
        return 1;
    }
    uint32_t nFlags =
        (m_pCompanion[0] != nullptr ? 1u : 0u) | (m_pCompanion[1] != nullptr ? 2u : 0u);
    if (!vcsWriteU32(pFile, nFlags)) {
        return 1;
    }
    for (uint8_t* p : m_pCompanion) {
        if (p != nullptr && m_nSize != 0 && pFile->Write(p, m_nSize) != m_nSize) {
            return 1;
        }
    }
    return 0;
}

int DualBuffer::Load(SSystem::SFileInterface* pFile) {
    VCSMirel2Processor::NoteMappingChange();
    if (Buffer::Load(pFile) != 0) {
        return 1;
    }
    uint32_t nFlags;
    if (!vcsReadU32(pFile, nFlags)) {
        return 1;
    }
    if ((nFlags & 1) == 0) {
        return 0;
    }
    // Must come after the main data is loaded, since the companions take their capacity from it.
    // They start zeroed, so newly created ones hold zeros wherever the record supplies no bytes.
    if (AllocateCompanions() != 0) {
        return 1;
    }
    // The companions hold as many bytes as the main data.
    uint32_t nCount = (nFlags & 2) != 0 ? 2 : 1;
    for (uint32_t i = 0; i < nCount; ++i) {
        if (m_nSize == 0) {
            continue;
        }
        if (m_pCompanion[i] == nullptr || pFile->Read(m_pCompanion[i], m_nSize) != m_nSize) {
            return 1;
        }
    }
    return 0;
}

// --- BufferObject, DualBufferObject ---

BufferObject::~BufferObject() = default;

int BufferObject::GetBufferInfo(BUFFER_INFO& info) {
    info.m_nBase = m_nBase;
    info.m_nSize = m_nSize;
    info.m_pHost = m_pData;
    return 1;
}
// This is the name the VM knows the type by, separate from the C++ runtime class name. The
// creation function at the end of the file carries the same name with underscores.
const char16_t* BufferObject::GetVMClassName() const {
    return u"SSystem::Buffer";
}
int BufferObject::SaveState(SSystem::SFileInterface* pFile, VirtualMachine*, Context*) {
    return Save(pFile);
}
int BufferObject::SaveFullState(SSystem::SFileInterface* pFile, VirtualMachine*, Context*) {
    return Save(pFile);
}
int BufferObject::LoadState(SSystem::SFileInterface* pFile, VirtualMachine*, Context*) {
    return Load(pFile);
}
int BufferObject::LoadFullState(SSystem::SFileInterface* pFile, VirtualMachine*, Context*) {
    return Load(pFile);
}

DualBufferObject::~DualBufferObject() = default;

int DualBufferObject::GetBufferInfo(BUFFER_INFO& info) {
    info.m_nBase = m_nBase;
    info.m_nSize = m_nSize;
    info.m_pHost = m_pData;
    return 1;
}
void* DualBufferObject::GetSubBuffer(uint32_t nIndex) {
    return GetCompanion(nIndex);
}
const char16_t* DualBufferObject::GetVMClassName() const {
    return u"SSystem::DualBuffer";
}
int DualBufferObject::SaveState(SSystem::SFileInterface* pFile, VirtualMachine*, Context*) {
    return Save(pFile);
}
int DualBufferObject::SaveFullState(SSystem::SFileInterface* pFile, VirtualMachine*, Context*) {
    return Save(pFile);
}
int DualBufferObject::LoadState(SSystem::SFileInterface* pFile, VirtualMachine*, Context*) {
    return Load(pFile);
}
int DualBufferObject::LoadFullState(SSystem::SFileInterface* pFile, VirtualMachine*, Context*) {
    return Load(pFile);
}

// --- ReferenceObject ---

namespace {

// References may form a ring (a saved state can link two to each other);
// every operation that follows targets stops after this many references.
constexpr int kMaxForwarding = 64;
// The depth is kept per thread and shared by all forwarding operations, so nested calls of
// different kinds count together and threads do not affect one another.
thread_local int t_nForwarding = 0;

// Counts one level for as long as it is in scope, including on early returns. Each forwarding
// method creates it before testing TooDeep: levels 1 to 64 proceed and level 65 gives up, which
// ends a ring of two references after 64 hops.
class ForwardingGuard {
public:
    ForwardingGuard() { ++t_nForwarding; }
    ~ForwardingGuard() { --t_nForwarding; }
    ForwardingGuard(const ForwardingGuard&) = delete;
    ForwardingGuard& operator=(const ForwardingGuard&) = delete;
    bool TooDeep() const { return t_nForwarding > kMaxForwarding; }
};

}  // namespace

VSLRuntimeClass ReferenceObject::m_RuntimeClass = {"VCSMirel2::ReferenceObject",
                                                   &Object::m_RuntimeClass, nullptr};
const VSLRuntimeClass* ReferenceObject::GetRuntimeClass() const {
    return &m_RuntimeClass;
}
const char* ReferenceObject::GetClassName() const {
    return m_RuntimeClass.m_pszClassName;
}

// Returns the target, or null if there is none or the reference points at itself. The object
// contains two SObject bases, one through Object and one through SSyncReference, with different
// addresses, so a self-reference has to be checked against both.
SSystem::SObject* ReferenceObject::ForwardTarget() const {
    SSystem::SObject* pTarget = GetTarget();
    if (pTarget == nullptr ||
        pTarget == static_cast<const SSystem::SObject*>(static_cast<const Object*>(this)) ||
        pTarget == static_cast<const SSystem::SObject*>(
                       static_cast<const SSystem::SSyncReference*>(this))) {
        return nullptr;
    }
    return pTarget;
}

// A reference counts as its own types and also as whatever its target is. Its own types are tested
// first, so those questions are answered without following any link.
bool ReferenceObject::IsKindOf(const VSLRuntimeClass* pClass) const {
    ForwardingGuard guard;
    if (guard.TooDeep()) {
        return false;
    }
    // The reference part's own records; its forwarding is done below, once.
    if (VSLRuntime::KindList<ReferenceObject, Object>::IsKindOf(this, pClass) ||
        pClass == &SSystem::SSyncReference::m_RuntimeClass ||
        pClass == &SSystem::SReference::m_RuntimeClass) {
        return true;
    }
    SSystem::SObject* pTarget = ForwardTarget();
    return pTarget != nullptr && pTarget->IsKindOf(pClass);
}

// Must agree with IsKindOf: own types first, then the target. A pointer obtained through
// forwarding therefore belongs to the target, not to this reference.
void* ReferenceObject::DynamicCast(const VSLRuntimeClass* pClass) {
    ForwardingGuard guard;
    if (guard.TooDeep()) {
        return nullptr;
    }
    if (void* p = VSLRuntime::KindList<ReferenceObject, Object>::DynamicCast(this, pClass)) {
        return p;
    }
    if (pClass == &SSystem::SSyncReference::m_RuntimeClass) {
        return static_cast<SSystem::SSyncReference*>(this);
    }
    if (pClass == &SSystem::SReference::m_RuntimeClass) {
        return static_cast<SSystem::SReference*>(this);
    }
    SSystem::SObject* pTarget = ForwardTarget();
    return pTarget != nullptr ? pTarget->DynamicCast(pClass) : nullptr;
}

ReferenceObject::~ReferenceObject() = default;

// Yields the immediate target as an Object. If that target is itself a reference, the cast stops
// at it because it is an Object too; longer chains are walked by the methods that call this one.
Object* ReferenceObject::GetTargetObject() const {
    return vslDynamicCast<Object>(ForwardTarget());
}

int ReferenceObject::GetBufferInfo(BUFFER_INFO& info) {
    ForwardingGuard guard;
    if (guard.TooDeep()) {
        return 0;
    }
    Object* pTarget = GetTargetObject();
    return pTarget != nullptr ? pTarget->GetBufferInfo(info) : 0;
}

void* ReferenceObject::GetSubBuffer(uint32_t nIndex) {
    ForwardingGuard guard;
    if (guard.TooDeep()) {
        return nullptr;
    }
    Object* pTarget = GetTargetObject();
    return pTarget != nullptr ? pTarget->GetSubBuffer(nIndex) : nullptr;
}

const char16_t* ReferenceObject::GetVMClassName() const {
    return u"SSystem::Reference";
}

int ReferenceObject::PrepareSave(VirtualMachine* pVM, Context* pContext) {
    ForwardingGuard guard;
    if (guard.TooDeep()) {
        return 0;  // a ring: each of its references is prepared by its heap
    }
    Object* pTarget = GetTargetObject();
    if (pTarget == nullptr) {
        return 0;
    }
    // Registers the target's name with the VM before the target prepares itself, so a chain of
    // references adds the name of each link it passes.
    pVM->AddClassName(pTarget->GetVMClassName());
    return pTarget->PrepareSave(pVM, pContext);
}

int ReferenceObject::SaveState(SSystem::SFileInterface* pFile, VirtualMachine*, Context*) {
    uint32_t hTarget = 0;
    if (SSystem::SObject* pTarget = ForwardTarget()) {
        Object* pObject = vslDynamicCast<Object>(pTarget);
        hTarget = pObject != nullptr ? pObject->GetHandle() : 0;
        // Handle 0 in the record means no target. A target that has no handle, or is not an
        // Object, must fail the save, or it would come back as an empty reference.
        if (hTarget == 0) {
            return 1;
        }
    }
    return vcsWriteU32(pFile, hTarget) ? 0 : 1;
}

int ReferenceObject::SaveFullState(SSystem::SFileInterface* pFile, VirtualMachine* pVM,
                                   Context* pContext) {
    // The qualified call fixes the format to this class's single handle, whatever a derived class
    // does with SaveState.
    return ReferenceObject::SaveState(pFile, pVM, pContext);
}

int ReferenceObject::LoadState(SSystem::SFileInterface* pFile, VirtualMachine*, Context*) {
    // Cleared before reading, so a failed load cannot leave an earlier handle for RelinkAfterLoad
    // to resolve.
    m_hSavedTarget = 0;
    uint32_t h;
    if (!vcsReadU32(pFile, h)) {
        return 1;  // a short record is a failure like every other
    }
    m_hSavedTarget = h;
    return 0;
}

int ReferenceObject::LoadFullState(SSystem::SFileInterface* pFile, VirtualMachine* pVM,
                                   Context* pContext) {
    return ReferenceObject::LoadState(pFile, pVM, pContext);
}

// Runs after the objects have been loaded, because the target may come later in the saved state
// than the reference. A handle the VM cannot resolve leaves the current target as it is and is not
// reported as an error.
int ReferenceObject::RelinkAfterLoad(VirtualMachine* pVM, Context*) {
    if (m_hSavedTarget != 0) {
        if (Object* pTarget = pVM->GetObject(m_hSavedTarget)) {
            SetTarget(pTarget);
        }
    }
    return 0;
}

}  // namespace VCSMirel2

// Creation functions for the built-in VM classes. Neither argument is used, and the new object
// gets its contents later, through a load or its own methods.
VCSMirel2::Object* vcs_new_object_SSystem_Buffer(VCSMirel2Processor::Context*, uint32_t) {
    return new VCSMirel2::BufferObject();
}

VCSMirel2::Object* vcs_new_object_SSystem_DualBuffer(VCSMirel2Processor::Context*, uint32_t) {
    return new VCSMirel2::DualBufferObject();
}

VCSMirel2::Object* vcs_new_object_SSystem_Reference(VCSMirel2Processor::Context*, uint32_t) {
    return new VCSMirel2::ReferenceObject();
}
