// The native-call frame shared by every family of VM natives: the record of
// returned texts and arrays, the volatile wrapper base, the rules for VM
// memory (VMMemoryScope, the bounce buffer) and for wrappers that keep other
// VM objects (KeptObject), and one helper for each step of a native call.
//
// A native of this library looks like this:
//
//     const char16_t* vcs_nakedcall_SSystem_File_GetLength(Context* c, uint64_t* a) {
//         auto* pFile = vcsResolveObject<SSystem::SFileInterface>(c, a[0]);
//         if (pFile == nullptr) {
//             return u"invalid this pointer at File::GetLength";
//         }
//         vcsSetResultU64(c, pFile->GetLength());
//         return nullptr;
//     }
//
// VM memory. Natives run outside the interpreter loop, so another VM thread
// may take the stop-the-world lock and move or free VM memory at any moment.
// A native therefore uses a host address of VM memory only inside a
// VMMemoryScope: the scope counts the calling thread as running VM code and
// waits, as the interpreter loop does, while the world is stopped. Inside a
// scope a native never waits, never takes the stop-the-world lock, never
// allocates, frees or moves VM memory or objects, and never runs VM code.
// Records pass to engine operations as host copies (vcsCopyFromVM before the
// call, vcsCopyToVM after it, each in a scope of its own that maps the
// pointer again). Engine work that may wait (files, pipes, sockets, HTTP)
// moves its bytes through the calling thread's 64 KiB bounce buffer.
//
// Kept objects. A wrapper or engine object that keeps another VM object after
// a call (a decoder's stream, a material's texture) holds it through a
// KeptObject. The kept wrapper's DetachFromVM, which the VM calls before it
// deletes the wrapper, calls KeptObject::NotifyKeepers, so that every keeper
// forgets it first.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/system/s_file_interface.h"
#include "common/system/s_object.h"
#include "common/system/s_string.h"
#include "common/vm/vcs_context.h"
#include "common/vm/vcs_object.h"
#include "common/vm/vcs_virtual_machine.h"
#include "platform/core/qgx_export.h"

namespace VCSMirel2 {

// The 16-byte record in VM memory through which strings and arrays of
// variable size are passed to and returned from natives. For a string the
// elements are UTF-16 units followed by a NUL; length counts the units
// without the NUL and capacity is length + 1. For a list of strings the
// elements are 8-byte VM pointers to string records (0 for an empty entry).
struct VMArrayRecord {
    uint64_t m_pElements;  // VM pointer to the elements (0 = none)
    uint32_t m_nLength;    // elements in use
    uint32_t m_nCapacity;  // elements the block holds
};
static_assert(sizeof(VMArrayRecord) == 16, "a VM array record is 16 bytes");
static_assert(offsetof(VMArrayRecord, m_nLength) == 8 && offsetof(VMArrayRecord, m_nCapacity) == 12,
              "VM array record layout");

// ---------------------------------------------------------------------------
// VM memory

// How a VM pointer argument mapped.
enum VMMapStatus : int {
    VM_MAP_NULL = 0,     // the null pointer: the engine gets null and skips it
    VM_MAP_OK = 1,       // mapped for the whole extent
    VM_MAP_FAILED = -1,  // a non-null pointer that fails the range check
};

// Counts the calling thread as running VM code for its lifetime (see the
// rules above). Scopes nest; only the outermost one counts. A thread that
// holds the stop-the-world lock is admitted at once. While the world is
// stopped the scope waits in 10 ms steps; when the context stops running
// meanwhile (a VM thread being stopped) the scope is not admitted and every
// Map fails.
class QGX_EXPORT VMMemoryScope {
public:
    explicit VMMemoryScope(Context* pContext);
    ~VMMemoryScope();
    VMMemoryScope(const VMMemoryScope&) = delete;
    VMMemoryScope& operator=(const VMMemoryScope&) = delete;

    bool IsAdmitted() const { return m_bAdmitted; }

    // Host address of nBytes at a VM pointer: VM_MAP_NULL (*ppHost null) for
    // the null pointer, VM_MAP_OK when the whole extent lies inside the
    // memory object of the pointer's handle, else VM_MAP_FAILED. The extent
    // is a 64-bit byte count, never a 32-bit product.
    VMMapStatus Map(uint64_t nPointer, uint64_t nBytes, void** ppHost) const;
    // The same, with the bytes of the object available from the pointer on
    // (at least nBytes) in *pnAvailable.
    VMMapStatus MapAvailable(uint64_t nPointer, uint64_t nBytes, void** ppHost,
                             uint64_t* pnAvailable) const;

    // True when the calling thread is inside an admitted scope.
    static bool IsInside();

private:
    Context* m_pContext;
    bool m_bAdmitted = false;
    bool m_bCounted = false;
};

// Checks that nBytes at a VM pointer map (a scope of its own).
QGX_EXPORT VMMapStatus vcsCheckPointer(Context* c, uint64_t nPointer, uint64_t nBytes);
// Copies nBytes from VM memory into a host buffer, or from a host buffer into
// VM memory, in a scope of their own that maps the pointer. The null pointer
// copies nothing and gives VM_MAP_NULL; a failing pointer copies nothing.
QGX_EXPORT VMMapStatus vcsCopyFromVM(Context* c, uint64_t nPointer, void* pDest, uint64_t nBytes);
QGX_EXPORT VMMapStatus vcsCopyToVM(Context* c, uint64_t nPointer, const void* pSource,
                                   uint64_t nBytes);

// The calling thread's bounce buffer for engine work that may wait: 64 KiB,
// made once per thread and reused. Null only when it cannot be made.
inline constexpr uint32_t VM_BOUNCE_BUFFER_SIZE = 0x10000;
QGX_EXPORT uint8_t* vcsBounceBuffer();

// Reads nBytes from a stream into VM memory through the bounce buffer: each
// piece is read outside any scope, then copied in a scope that maps the
// destination again. Stops after a short piece (the stream had no more for
// now) or when the destination no longer maps. The bytes delivered.
QGX_EXPORT uint64_t vcsReadStreamToVM(Context* c, SSystem::SInputStream* pStream, uint64_t nPointer,
                                      uint64_t nBytes);
// Writes nBytes of VM memory to a stream the same way; the bytes written.
QGX_EXPORT uint64_t vcsWriteStreamFromVM(Context* c, SSystem::SOutputStream* pStream,
                                         uint64_t nPointer, uint64_t nBytes);

// The stop-the-world lock for a scope (vcsAssertLock / vcsAssertUnlock). A
// thread that holds it may map VM memory without a VMMemoryScope's wait.
class QGX_EXPORT WorldLock {
public:
    WorldLock();
    ~WorldLock();
    WorldLock(const WorldLock&) = delete;
    WorldLock& operator=(const WorldLock&) = delete;
};

// ---------------------------------------------------------------------------
// Slots and results

// A 32-bit integer slot: the low half.
inline int32_t vcsSlotInt(uint64_t nSlot) {
    return int32_t(uint32_t(nSlot));
}
// A count or byte-size slot: the low half taken unsigned and widened, so a
// negative count is a huge size that fails every range check.
inline uint64_t vcsSlotCount(uint64_t nSlot) {
    return uint64_t(uint32_t(nSlot));
}
// A boolean slot: true when any of the 64 bits is set.
inline bool vcsSlotBool(uint64_t nSlot) {
    return nSlot != 0;
}
// The handle of an object-reference slot: the high half.
inline uint32_t vcsSlotHandle(uint64_t nSlot) {
    return uint32_t(nSlot >> 32);
}

// Results in r0.
inline void vcsSetResultInt(Context* c, int32_t n) {
    c->regs[VCSMirel2Processor::REG_ACC] = uint64_t(int64_t(n));
}
inline void vcsSetResultU64(Context* c, uint64_t n) {
    c->regs[VCSMirel2Processor::REG_ACC] = n;
}
inline void vcsSetResultBool(Context* c, bool b) {
    c->regs[VCSMirel2Processor::REG_ACC] = b ? ~uint64_t(0) : 0;
}
// An object reference: the handle in the high half, 0 in the low half; 0 for
// no object.
inline uint64_t vcsObjectReference(const Object* p) {
    return p != nullptr ? uint64_t(p->GetHandle()) << 32 : 0;
}
inline void vcsSetResultReference(Context* c, const Object* p) {
    c->regs[VCSMirel2Processor::REG_ACC] = vcsObjectReference(p);
}

// ---------------------------------------------------------------------------
// Objects

// The object of a reference slot cast to a class: the handle from the high
// half, looked up and cast under the VM's lock (held for nothing else). Null
// for handle 0, a handle that does not resolve, or another class.
QGX_EXPORT void* vcsResolveObjectAs(Context* c, uint64_t nSlot, const VSLRuntimeClass* pClass);
template <class T>
T* vcsResolveObject(Context* c, uint64_t nSlot) {
    return static_cast<T*>(vcsResolveObjectAs(c, nSlot, &T::m_RuntimeClass));
}

// A VM object held for the length of a native call: the object of a
// reference slot, looked up under the VM's lock and registered as in use by
// the call while it is still in its VM table. StandardVM::ReleaseObject takes
// an object out of its table under the same lock and then waits, before the
// object's DetachFromVM, until no call holds it, so the object (and what a
// cast of it gives) stays alive until the holder leaves. The releasing
// thread's own holds do not count (a native that releases what it holds
// does not wait for itself), and while it waits the releasing thread lets
// go of SSystem::g_csmutexGlobal and SSystem::g_mutexGlobal, which a held
// call may need. A call that may block for long on the object must not
// hold it through the wait: the release would wait as long.
class QGX_EXPORT HeldObject {
public:
    // Null (nothing held) for handle 0 or a handle that does not resolve.
    HeldObject(Context* c, uint64_t nSlot);
    ~HeldObject() { Leave(); }
    HeldObject(const HeldObject&) = delete;
    HeldObject& operator=(const HeldObject&) = delete;

    Object* Get() const { return m_pObject; }
    // The held object cast to a class (null: none, or not of the class).
    template <class T>
    T* As() const {
        return m_pObject != nullptr ? vslDynamicCast<T>(m_pObject) : nullptr;
    }
    // Ends the hold early; the object may be gone from here on.
    void Leave();

    // The calls that hold an object on threads other than the calling one
    // (for tests).
    static uint32_t CountOtherHolds(const Object* pObject);

private:
    Object* m_pObject = nullptr;
};

// Registers a new object in the VM's default heap under the stop-the-world
// lock (AddObject (object, 0)) and leaves its reference in r0. A null object,
// or one the heap cannot take (it is then deleted), leaves 0. Returns the
// reference.
QGX_EXPORT uint64_t vcsRegisterNewObject(Context* c, Object* pObject);
// The same, with the object made by make() inside the lock.
template <class Make>
uint64_t vcsCreateAndRegister(Context* c, Make make) {
    WorldLock world;
    return vcsRegisterNewObject(c, make());
}

// ---------------------------------------------------------------------------
// Texts and arrays

// An input text: a VM pointer to NUL-terminated UTF-16 text, checked for its
// first nCheck bytes (2, or 0 for the start only) and read up to its NUL but
// never past the end of its memory object. The null pointer gives an empty
// text (VM_MAP_NULL).
QGX_EXPORT VMMapStatus vcsReadInputText(Context* c, uint64_t nPointer, SSystem::SString& strText,
                                        uint32_t nCheck = 2);

// Gives a VMArrayRecord (a host copy) a block of nCount * nElementSize bytes:
// the record's block is reallocated when it has one, else a block is
// allocated in the VM's default heap; length and capacity become nCount. The
// new block's VM pointer (also stored in the record), or 0 when the VM gave
// none (the record is then unchanged). Never call it inside a VMMemoryScope:
// allocation may stop the world. Map the block in a scope to fill it.
QGX_EXPORT uint64_t vcsAllocateNativeArray(VMArrayRecord& record, uint64_t nCount,
                                           uint64_t nElementSize, VirtualMachine* pVM);

// Returns a text through the string record at nRecord: the record is read
// again (the engine may have waited meanwhile), its block reused or moved to
// hold length + 1 units, then written back with length = capacity =
// length + 1; when the block maps the text and its NUL are copied and the
// length becomes the text length. VM_MAP_FAILED when the record no longer
// maps (nothing is written then).
QGX_EXPORT VMMapStatus vcsReturnText(Context* c, uint64_t nRecord, const char16_t* pwszText,
                                     uint32_t nLength);
// Returns a list of texts through the string-list record at nRecord: one
// 8-byte element per entry, each a new string record holding the text (0
// for a null entry).
QGX_EXPORT VMMapStatus vcsReturnTextList(Context* c, uint64_t nRecord,
                                         const SSystem::SStringArray& texts);

// ---------------------------------------------------------------------------
// Wrappers

// A reference by which a wrapper or engine object keeps another VM object.
// The kept object's DetachFromVM calls NotifyKeepers: every keeper is emptied
// and its release callback runs (under SSystem::g_csmutexGlobal; it should
// only forget what it held). A keeper that is destroyed first simply lets go.
class QGX_EXPORT KeptObject : public SSystem::SSyncReference {
    VSL_DECLARE_DYNAMIC(KeptObject)
public:
    using ReleaseCallback = void (*)(KeptObject* pKeeper, Object* pKept, void* pUser);

    explicit KeptObject(ReleaseCallback pfnRelease = nullptr, void* pUser = nullptr)
        : m_pfnRelease(pfnRelease), m_pUser(pUser) {}
    ~KeptObject() override;
    KeptObject(const KeptObject&) = delete;
    KeptObject& operator=(const KeptObject&) = delete;

    // Keeps an object (null lets go of the current one).
    void Keep(Object* pObject);
    // The kept object, or null once it was released.
    Object* GetKept() const;

    // Tells every keeper of an object that it goes away; called by the
    // object's DetachFromVM.
    static void NotifyKeepers(Object* pKept);

private:
    ReleaseCallback m_pfnRelease;
    void* m_pUser;
};

// Leaves SSystem::g_csmutexGlobal (every level the calling thread holds) for
// its lifetime and takes it again after. A release callback that must call
// the engine (which may take SSystem::g_mutexGlobal, and threads holding that
// may wait for g_csmutexGlobal) makes the call inside one.
class QGX_EXPORT KeepersLockGap {
public:
    KeepersLockGap();
    ~KeepersLockGap();
    KeepersLockGap(const KeepersLockGap&) = delete;
    KeepersLockGap& operator=(const KeepersLockGap&) = delete;

private:
    int32_t m_nDepth;
};

// The base of wrappers whose engine object VM code rebuilds after a state
// load: an attached VM interface object (0 when none) and the VM class name
// that GetVMClassName returns.
class QGX_EXPORT VCSVolatileObject : public Object {
    VSL_DECLARE_DYNAMIC(VCSVolatileObject)
public:
    explicit VCSVolatileObject(const char16_t* pwszVMClassName = u"SSystem::VolatileObject")
        : m_pwszVMClassName(pwszVMClassName) {}
    ~VCSVolatileObject() override;

    uint64_t GetVolatileInterface() const { return m_nInterface; }
    void AttachVolatileInterface(uint64_t nInterface) { m_nInterface = nInterface; }

    const char16_t* GetVMClassName() const override { return m_pwszVMClassName; }
    // Tells the keepers of this wrapper (KeptObject) before the VM deletes it.
    void DetachFromVM(VirtualMachine* pVM, Context* pContext) override;
    // The 8-byte interface pointer.
    int SaveState(SSystem::SFileInterface* pFile, VirtualMachine* pVM, Context* pContext) override;
    int LoadState(SSystem::SFileInterface* pFile, VirtualMachine* pVM, Context* pContext) override;
    // Without an interface nothing; else virtual function 0 of the interface
    // object through StandardVM::CallVirtual with the interface pointer as
    // its only slot (its result is ignored). Always 0.
    int ResumeAfterLoad(VirtualMachine* pVM, Context* pContext) override;

protected:
    uint64_t m_nInterface = 0;
    const char16_t* m_pwszVMClassName;
};

}  // namespace VCSMirel2
