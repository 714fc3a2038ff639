// The instruction set: one routine per opcode, the typed memory access of
// the load and store instructions, and the interpreter loop.
//
// Every opcode's work is written once, as Body<opcode>. The routine table
// that contexts copy holds out-of-line instances of the bodies; the
// interpreter loop inlines the same bodies into a threaded dispatch (one
// indirect jump per instruction, from the end of each body) as long as the
// context's table is the static one.
#include <emmintrin.h>

#include <atomic>
#include <bit>
#include <climits>
#include <cmath>
#include <cstring>

#include "common/vm/vcs_context.h"
#include "common/vm/vcs_native_binding.h"
#include "common/vm/vcs_standard_vm.h"
#include "common/vm/vcs_virtual_machine.h"
#include "platform/core/debug_output.h"

namespace VCSMirel2Processor {

namespace {

#define VCS_INLINE inline __attribute__((always_inline))

// The instruction pointer as the bodies move it: a 64-bit copy of ipOffset,
// always below 2^32, so that the loop indexes the image with it directly.
// Straight-line steps stay below the image's size; jumps and calls wrap as
// the 32-bit offset does.
using Ip = uint64_t;

VCS_INLINE uint32_t LoadRelaxed(const uint32_t& n) {
    return std::atomic_ref<const uint32_t>(n).load(std::memory_order_relaxed);
}

VCS_INLINE void Raise(Context* c, uint32_t nBits) {
    std::atomic_ref<uint32_t>(c->flags).fetch_or(nBits, std::memory_order_relaxed);
}

// A general load or store that the translation did not hold: its flag, and
// the address, for a host that tells where the access went.
VCS_INLINE void RaiseAccessFault(Context* c, uint32_t nBits, uint32_t nOffset, uint32_t hObject) {
    c->faultOffset = nOffset;
    c->faultHandle = hObject;
    Raise(c, nBits);
}

// Context::CallInlineSystemCall, inlined where the loop and native code
// make the call.
VCS_INLINE bool InlineSystemCall(Context* c, uint32_t nReturnOffset) {
    VCSMirel2::VirtualMachine* pVM = c->vm;
    return pVM != nullptr && pVM->CallInlineSystemCall(c, nReturnOffset);
}

VCS_INLINE uint32_t U32(const uint8_t* p) {
    uint32_t n;
    std::memcpy(&n, p, 4);
    return n;
}
VCS_INLINE int64_t S32(const uint8_t* p) {
    return int32_t(U32(p));
}
VCS_INLINE uint64_t U64(const uint8_t* p) {
    uint64_t n;
    std::memcpy(&n, p, 8);
    return n;
}

// The low half of sp (the stack offset).
VCS_INLINE uint32_t StackLowOf(const Context* c) {
    uint32_t n;
    std::memcpy(&n, &c->regs[REG_SP], sizeof(n));
    return n;
}

template <typename T>
VCS_INLINE T HostField(const uint8_t* pObject, int32_t nOffset) {
    T n;
    std::memcpy(&n, pObject + nOffset, sizeof(T));
    return n;
}

// The element access that a system call of the index makes itself
// (StandardVM::FindElementAccess), found again and kept as the context's
// answer for the index.
__attribute__((noinline)) const VCSMirel2::NativeBinding::DIRECT_ELEMENT_ACCESS*
FindElementAccessAfresh(Context* c, uint32_t nCallIndex, uint64_t nStamp) {
    const VCSMirel2::VirtualMachine* pVM = c->vm;
    const VCSMirel2::NativeBinding::DIRECT_ELEMENT_ACCESS* d = nullptr;
    if (pVM != nullptr && pVM->m_pInlineTable != nullptr) {
        d = VCSMirel2::StandardVM::FindElementAccess(pVM->m_pInlineTable, c->ipHandle, nCallIndex);
    }
    Context::ElementCallAnswer& answer = c->elementCalls[nCallIndex & 15];
    answer.m_nStamp = nStamp;
    answer.m_pVm = pVM;
    answer.m_nKey = (uint64_t(c->ipHandle) << 32) | nCallIndex;
    answer.m_pAccess = d;
    return d;
}

// Whether a system call of the index from code the VM runs may be an
// element access that the loop makes itself: false, at the cost of one
// load and test, for every index whose bit no element native bound by the
// VM has set.
VCS_INLINE bool HasElementCallBit(const VCSMirel2::VirtualMachine* pVM, uint32_t nCallIndex) {
    return ((pVM->m_nElementCallBits.load(std::memory_order_relaxed) >> (nCallIndex & 63)) & 1) !=
           0;
}

// The same, or null: the context's answer for the index when the binding
// stamp, the VM and the code handle are still those it was found for.
VCS_INLINE const VCSMirel2::NativeBinding::DIRECT_ELEMENT_ACCESS* ElementAccessOf(
    Context* c, uint32_t nCallIndex) {
    const uint64_t nStamp =
        VCSMirel2::NativeBinding::g_nBindingStamp.load(std::memory_order_acquire);
    const Context::ElementCallAnswer& answer = c->elementCalls[nCallIndex & 15];
    if (answer.m_nStamp == nStamp &&
        answer.m_nKey == ((uint64_t(c->ipHandle) << 32) | nCallIndex) && answer.m_pVm == c->vm)
        [[likely]] {
        return static_cast<const VCSMirel2::NativeBinding::DIRECT_ELEMENT_ACCESS*>(
            answer.m_pAccess);
    }
    return FindElementAccessAfresh(c, nCallIndex, nStamp);
}

// The element access of a system call (see ElementAccessOf) made here in
// its common case as native code makes it (NativeBinding's
// DIRECT_ELEMENT_ACCESS) on the call's slots (the object, the index, a
// stored value): a script context, an array object, an index below its
// count and an item tagged as the operation takes. True when the access is
// made (r0 and the exception register written); false, with nothing done,
// for every other case, which the call takes the usual way.
template <uint32_t OPERATION>
VCS_INLINE bool DirectElement(Context* c, const VCSMirel2::NativeBinding::DIRECT_ELEMENT_ACCESS& d,
                              uint64_t nObject, uint64_t i, uint64_t nValue) {
    namespace NB = VCSMirel2::NativeBinding;
    const auto* pScript = static_cast<const uint8_t*>(c->scriptContext);
    const auto* pObject = reinterpret_cast<const uint8_t*>(uintptr_t(nObject));
    if (pScript == nullptr || pObject == nullptr ||
        HostField<int32_t>(pObject, d.m_nTypeOffset) != d.m_nTypeId) {
        return false;
    }
    if (i >= HostField<uint32_t>(pObject, d.m_nCountOffset)) {
        return false;
    }
    uint64_t* pItem = HostField<uint64_t*>(pObject, d.m_nItemsOffset) + i;
    const uint64_t nItem = *pItem;
    uint64_t nResult;
    if constexpr (OPERATION == NB::DIRECT_GET_INTEGER) {
        if (nItem != d.m_nIntegerTag) {
            return false;
        }
        nResult = HostField<uint64_t*>(pObject, d.m_nNumbersOffset)[i];
    } else if constexpr (OPERATION == NB::DIRECT_GET_REAL) {
        // The numbers are there once an item says so.
        if (nItem == d.m_nRealTag) {
            nResult = HostField<uint64_t*>(pObject, d.m_nNumbersOffset)[i];
        } else if (nItem == d.m_nIntegerTag) {
            nResult = std::bit_cast<uint64_t>(
                double(int64_t(HostField<uint64_t*>(pObject, d.m_nNumbersOffset)[i])));
        } else {
            return false;
        }
    } else if constexpr (OPERATION == NB::DIRECT_SET_INTEGER) {
        if (nItem != d.m_nIntegerTag) {
            return false;
        }
        // The value reduced to the array's width.
        const int32_t nWidth = HostField<int32_t>(pObject, d.m_nWidthOffset);
        const uint64_t n = nValue;
        if (nWidth == d.m_nWidth64) {
            nResult = n;
        } else if (nWidth == d.m_nWidth32) {
            nResult = uint64_t(int64_t(int32_t(n)));
        } else if (nWidth == d.m_nWidthS16) {
            nResult = uint64_t(int64_t(int16_t(n)));
        } else if (nWidth == d.m_nWidthS8) {
            nResult = uint64_t(int64_t(int8_t(n)));
        } else if (nWidth == d.m_nWidthU32) {
            nResult = uint32_t(n);
        } else if (nWidth == d.m_nWidthU16) {
            nResult = uint16_t(n);
        } else if (nWidth == d.m_nWidthU8) {
            nResult = uint8_t(n);
        } else {
            return false;
        }
        HostField<uint64_t*>(pObject, d.m_nNumbersOffset)[i] = nResult;
    } else {
        if (HostField<int32_t>(pObject, d.m_nWidthOffset) != d.m_nWidthReal ||
            (nItem != d.m_nRealTag && nItem != d.m_nIntegerTag)) {
            return false;
        }
        nResult = nValue;
        HostField<uint64_t*>(pObject, d.m_nNumbersOffset)[i] = nResult;
        *pItem = d.m_nRealTag;
    }
    c->regs[REG_ACC] = nResult;
    c->regs[d.m_nExceptionRegister & 255] =
        HostField<const void*>(pScript, d.m_nExceptionOffset) != nullptr ? ~uint64_t(0) : 0;
    return true;
}

template <uint32_t OPERATION>
constexpr uint32_t kElementSlots = OPERATION == VCSMirel2::NativeBinding::DIRECT_SET_INTEGER ||
                                           OPERATION == VCSMirel2::NativeBinding::DIRECT_SET_REAL
                                       ? 3
                                       : 2;

// The access on the slots at sp, which lie inside the stack.
template <uint32_t OPERATION>
VCS_INLINE bool DirectElementAtSp(Context* c,
                                  const VCSMirel2::NativeBinding::DIRECT_ELEMENT_ACCESS& d) {
    constexpr uint32_t kSlots = kElementSlots<OPERATION>;
    const auto* pStack = static_cast<const uint8_t*>(c->stackSegment.m_pHost);
    const uint32_t nOffset = StackLowOf(c) - c->stackSegment.m_nBase;
    if (pStack == nullptr || uint64_t(nOffset) + 8 * kSlots > c->stackSegment.m_nSize) {
        return false;
    }
    const uint8_t* pSlots = pStack + nOffset;
    return DirectElement<OPERATION>(c, d, U64(pSlots), U64(pSlots + 8),
                                    kSlots == 3 ? U64(pSlots + 16) : 0);
}

VCS_INLINE bool DirectElementCall(Context* c, uint32_t nCallIndex) {
    namespace NB = VCSMirel2::NativeBinding;
    const NB::DIRECT_ELEMENT_ACCESS* d = ElementAccessOf(c, nCallIndex);
    if (d == nullptr) {
        return false;
    }
    switch (d->m_nOperation) {
        case NB::DIRECT_GET_INTEGER:
            return DirectElementAtSp<NB::DIRECT_GET_INTEGER>(c, *d);
        case NB::DIRECT_GET_REAL:
            return DirectElementAtSp<NB::DIRECT_GET_REAL>(c, *d);
        case NB::DIRECT_SET_INTEGER:
            return DirectElementAtSp<NB::DIRECT_SET_INTEGER>(c, *d);
        case NB::DIRECT_SET_REAL:
            return DirectElementAtSp<NB::DIRECT_SET_REAL>(c, *d);
        default:
            return false;
    }
}

constexpr uint32_t kTypeBytes[8] = {8, 4, 2, 1, 4, 4, 2, 1};

// Reads one value of type t at a host address, extended to 64 bits.
VCS_INLINE uint64_t ReadTyped(uint32_t t, const uint8_t* p) {
    // The frame's usual slot first, without the table jump of the switch.
    if ((t & 7) == MEMORY_64) [[likely]] {
        return U64(p);
    }
    switch (t & 7) {
        case MEMORY_64:
            return U64(p);
        case MEMORY_INT32:
            return uint64_t(int64_t(int32_t(U32(p))));
        case MEMORY_INT16: {
            int16_t n;
            std::memcpy(&n, p, 2);
            return uint64_t(int64_t(n));
        }
        case MEMORY_INT8:
            return uint64_t(int64_t(int8_t(*p)));
        case MEMORY_FLOAT: {
            float f;
            std::memcpy(&f, p, 4);
            double d = f;
            uint64_t n;
            std::memcpy(&n, &d, 8);
            return n;
        }
        case MEMORY_UINT32:
            return U32(p);
        case MEMORY_UINT16: {
            uint16_t n;
            std::memcpy(&n, p, 2);
            return n;
        }
        default:
            return *p;
    }
}

// Writes the bytes of type t of a register value at a host address.
VCS_INLINE void WriteTyped(uint32_t t, uint8_t* p, uint64_t n) {
    if ((t & 7) == MEMORY_64) [[likely]] {
        std::memcpy(p, &n, 8);
        return;
    }
    switch (t & 7) {
        case MEMORY_64:
            std::memcpy(p, &n, 8);
            break;
        case MEMORY_INT32:
        case MEMORY_UINT32: {
            uint32_t v = uint32_t(n);
            std::memcpy(p, &v, 4);
            break;
        }
        case MEMORY_INT16:
        case MEMORY_UINT16: {
            uint16_t v = uint16_t(n);
            std::memcpy(p, &v, 2);
            break;
        }
        case MEMORY_FLOAT: {
            double d;
            std::memcpy(&d, &n, 8);
            float f = float(d);
            std::memcpy(p, &f, 4);
            break;
        }
        default:
            *p = uint8_t(n);
            break;
    }
}

// Host address of n bytes at a VM offset of a translation record, or null.
VCS_INLINE uint8_t* InRecord(const BUFFER_INFO& info, uint32_t nOffset, uint32_t n) {
    int32_t nDelta = int32_t(nOffset - info.m_nBase);
    if (nDelta < 0 || uint64_t(uint32_t(nDelta)) + n > info.m_nSize) {
        return nullptr;
    }
    return static_cast<uint8_t*>(info.m_pHost) + nDelta;
}

// Host address of a general access through one of the context's caches.
VCS_INLINE uint8_t* Translate(Context* c, BUFFER_INFO* pCache, uint32_t nOffset, uint32_t hObject,
                              uint32_t n) {
    BUFFER_INFO& entry = pCache[hObject & 3];
    if (entry.m_nHandle != hObject) [[unlikely]] {
        entry.m_nHandle = hObject;
        if (c->translate == nullptr || c->translate(c, entry, nOffset, hObject) == nullptr ||
            entry.m_pHost == nullptr) {
            // Remembered as translating nothing until the caches are cleared.
            entry.m_nHandle = hObject;
            entry.m_nSize = 0;
            return nullptr;
        }
    }
    return InRecord(entry, nOffset, n);
}

template <uint32_t T>
uint64_t TypedLoad(Context* c, uint32_t nOffset, uint32_t hObject) {
    const uint8_t* p = Translate(c, c->readCache, nOffset, hObject, kTypeBytes[T]);
    if (p == nullptr) {
        RaiseAccessFault(c, FLAG_READ_FAULT, nOffset, hObject);
        return 0;
    }
    return ReadTyped(T, p);
}

template <uint32_t T>
void TypedStore(Context* c, uint32_t nOffset, uint32_t hObject, uint64_t nValue) {
    uint8_t* p = Translate(c, c->writeCache, nOffset, hObject, kTypeBytes[T]);
    if (p == nullptr) {
        RaiseAccessFault(c, FLAG_WRITE_FAULT, nOffset, hObject);
        return;
    }
    WriteTyped(T, p, nValue);
}

template <uint32_t T>
uint64_t TypedRead(const void* p) {
    return ReadTyped(T, static_cast<const uint8_t*>(p));
}

template <uint32_t T>
void TypedWrite(void* p, uint64_t n) {
    WriteTyped(T, static_cast<uint8_t*>(p), n);
}

// A general load or store of type t. Direct: the standard routines, inline
// (the threaded loop runs only while the context uses them); otherwise
// through the context's own routine for the type.
// Host address of n bytes at a VM address when the cache entry of its
// handle already holds it, else null.
VCS_INLINE uint8_t* CacheHit(const BUFFER_INFO& entry, uint32_t nOffset, uint32_t hObject,
                             uint32_t n) {
    uint32_t nDelta = nOffset - entry.m_nBase;
    if (entry.m_nHandle == hObject && int32_t(nDelta) >= 0 && uint64_t(nDelta) + n <= entry.m_nSize)
        [[likely]] {
        return static_cast<uint8_t*>(entry.m_pHost) + nDelta;
    }
    return nullptr;
}

// The rest of a load or store when the cache did not hold the address:
// translate afresh, or fault.
template <uint32_t T>
__attribute__((noinline)) uint64_t LoadMiss(Context* c, uint32_t nOffset, uint32_t hObject) {
    const uint8_t* p = Translate(c, c->readCache, nOffset, hObject, kTypeBytes[T]);
    if (p == nullptr) {
        RaiseAccessFault(c, FLAG_READ_FAULT, nOffset, hObject);
        return 0;
    }
    return ReadTyped(T, p);
}

template <uint32_t T>
__attribute__((noinline)) void StoreMiss(Context* c, uint32_t nOffset, uint32_t hObject,
                                         uint64_t nValue) {
    uint8_t* p = Translate(c, c->writeCache, nOffset, hObject, kTypeBytes[T]);
    if (p == nullptr) {
        RaiseAccessFault(c, FLAG_WRITE_FAULT, nOffset, hObject);
        return;
    }
    WriteTyped(T, p, nValue);
}

template <uint32_t T>
VCS_INLINE uint64_t LoadDirect(Context* c, uint32_t nOffset, uint32_t hObject) {
    if (const uint8_t* p = CacheHit(c->readCache[hObject & 3], nOffset, hObject, kTypeBytes[T]))
        [[likely]] {
        return ReadTyped(T, p);
    }
    return LoadMiss<T>(c, nOffset, hObject);
}

template <uint32_t T>
VCS_INLINE void StoreDirect(Context* c, uint32_t nOffset, uint32_t hObject, uint64_t nValue) {
    if (uint8_t* p = CacheHit(c->writeCache[hObject & 3], nOffset, hObject, kTypeBytes[T]))
        [[likely]] {
        WriteTyped(T, p, nValue);
        return;
    }
    StoreMiss<T>(c, nOffset, hObject, nValue);
}

VCS_INLINE uint64_t LoadGeneral(Context* c, uint32_t t, uint64_t nAddress, bool bDirect) {
    uint32_t nOffset = uint32_t(nAddress);
    uint32_t hObject = uint32_t(nAddress >> 32);
    if (!bDirect) {
        return c->loaders[t](c, nOffset, hObject);
    }
    switch (t) {
        case 0:
            return LoadDirect<0>(c, nOffset, hObject);
        case 1:
            return LoadDirect<1>(c, nOffset, hObject);
        case 2:
            return LoadDirect<2>(c, nOffset, hObject);
        case 3:
            return LoadDirect<3>(c, nOffset, hObject);
        case 4:
            return LoadDirect<4>(c, nOffset, hObject);
        case 5:
            return LoadDirect<5>(c, nOffset, hObject);
        case 6:
            return LoadDirect<6>(c, nOffset, hObject);
        default:
            return LoadDirect<7>(c, nOffset, hObject);
    }
}

VCS_INLINE void StoreGeneral(Context* c, uint32_t t, uint64_t nAddress, uint64_t nValue,
                             bool bDirect) {
    uint32_t nOffset = uint32_t(nAddress);
    uint32_t hObject = uint32_t(nAddress >> 32);
    if (!bDirect) {
        c->storers[t](c, nOffset, hObject, nValue);
        return;
    }
    switch (t) {
        case 0:
            return StoreDirect<0>(c, nOffset, hObject, nValue);
        case 1:
        case 5:
            return StoreDirect<1>(c, nOffset, hObject, nValue);
        case 2:
        case 6:
            return StoreDirect<2>(c, nOffset, hObject, nValue);
        case 3:
        case 7:
            return StoreDirect<3>(c, nOffset, hObject, nValue);
        default:
            return StoreDirect<4>(c, nOffset, hObject, nValue);
    }
}

// Host address of n bytes of the stack object at a 32-bit frame address.
VCS_INLINE uint8_t* InFrame(Context* c, uint32_t nAddress, uint32_t n) {
    return InRecord(c->stackSegment, nAddress, n);
}

// The stack pointer's low word: the high word (the stack's handle) never
// changes here. It is read alone, which a store of the whole register
// forwards; it is written with the whole register, high word as it was, so
// that an instruction reading sp whole right after (a store through [sp]
// after add.sp, a move from sp) is forwarded from that store instead of
// waiting for a store of four bytes to reach the cache.
static_assert(std::endian::native == std::endian::little, "the low word comes first");
VCS_INLINE uint32_t StackLow(const Context* c) {
    uint32_t n;
    std::memcpy(&n, &c->regs[REG_SP], sizeof(n));
    return n;
}
VCS_INLINE void SetStackLow(Context* c, uint32_t n) {
    c->regs[REG_SP] = (c->regs[REG_SP] & 0xFFFFFFFF00000000ull) | n;
}

// Pushes a 64-bit value; false (FLAG_STACK_GROW raised, nothing changed)
// when the slot lies outside the stack object.
VCS_INLINE bool Push(Context* c, uint64_t nValue) {
    uint32_t nLow = StackLow(c);
    uint32_t nOff = nLow - 8 - c->stackSegment.m_nBase;
    if (uint64_t(nOff) + 8 > c->stackSegment.m_nSize) {
        Raise(c, FLAG_STACK_GROW);
        return false;
    }
    SetStackLow(c, nLow - 8);
    std::memcpy(static_cast<uint8_t*>(c->stackSegment.m_pHost) + nOff, &nValue, 8);
    return true;
}

// Moves to a code address (offset low, handle high); another handle raises
// FLAG_FAR_JUMP. In the threaded loop (bDirect), a far jump alone to code
// of a binding the owner kept binds it in place instead, as the loop's end
// would after the flag (the loop reads the new image from the context).
// What a far jump bound in place leaves in the threaded loop's instruction
// pointer: past every image, so that the next fetch reaches the loop's end
// of image, which takes the new image and the target in ipOffset.
constexpr uint32_t kFarBoundInPlace = 0xFFFFFFFF;

VCS_INLINE void JumpTo(Context* c, Ip& ip, uint64_t nAddress, bool bDirect) {
    ip = uint32_t(nAddress);
    uint32_t hCode = uint32_t(nAddress >> 32);
    if (hCode != c->ipHandle) {
        c->ipHandle = hCode;
        if (bDirect && (LoadRelaxed(c->flags) | LoadRelaxed(maskGlobalInterrupt)) == 0 &&
            c->rebindFarJump != nullptr) {
            c->ipOffset = ip;
            if (c->RebindKeptFarJump()) {
                ip = kFarBoundInPlace;
                return;
            }
        }
        Raise(c, FLAG_FAR_JUMP);
    }
}

VCS_INLINE double AsDouble(uint64_t n) {
    double d;
    std::memcpy(&d, &n, 8);
    return d;
}
VCS_INLINE uint64_t FromDouble(double d) {
    uint64_t n;
    std::memcpy(&n, &d, 8);
    return n;
}

constexpr uint64_t kTrue = ~uint64_t(0);

// ---------------------------------------------------------------------------
// The bodies. p points at the opcode byte; the caller has checked that the
// whole instruction lies inside the code image.

template <unsigned OP>
VCS_INLINE void Body(Context* c, const uint8_t*, Ip&, bool) {
    Raise(c, OP < 0x80 ? FLAG_OBJECT_MODE : FLAG_INVALID_INSTRUCTION);
}

#define VCS_BODY(n)                                                                          \
    template <>                                                                              \
    VCS_INLINE void Body<n>([[maybe_unused]] Context * c, [[maybe_unused]] const uint8_t* p, \
                            [[maybe_unused]] Ip& ip, [[maybe_unused]] bool bDirect)

// Bodies that change nothing but their own effect and, when they fail,
// only raise a flag of the context: each answers whether it went through,
// so that the threaded loop goes on without storing ipOffset before it or
// reading the flags after it (a failure leaves the loop at once, with ip
// where the body left it, as the flag check would).
constexpr bool IsChecked(unsigned op) {
    return (op >= 0x88 && op <= 0x8B) || op == 0x9A || (op >= 0xDC && op <= 0xDF);
}

template <unsigned OP>
VCS_INLINE bool Checked(Context* c, const uint8_t* p, Ip& ip);

#define VCS_CHECKED(n)                                                                          \
    template <>                                                                                 \
    VCS_INLINE bool Checked<n>(Context * c, const uint8_t* p, Ip& ip);                          \
    template <>                                                                                 \
    VCS_INLINE void Body<n>(Context * c, const uint8_t* p, Ip& ip, bool) {                      \
        Checked<n>(c, p, ip);                                                                   \
    }                                                                                           \
    template <>                                                                                 \
    VCS_INLINE bool Checked<n>([[maybe_unused]] Context * c, [[maybe_unused]] const uint8_t* p, \
                               [[maybe_unused]] Ip& ip)

// Loads and stores through general addresses: r[b] (+ index << s) (+ disp).
template <bool INDEX, bool DISP>
VCS_INLINE uint64_t GeneralAddress(const Context* c, const uint8_t* p) {
    uint32_t m = p[1];
    uint64_t nAddress = c->regs[(m >> 3) & 15];
    if constexpr (INDEX) {
        uint32_t x = p[2];
        uint32_t s = ((m >> 7) << 1) | (x >> 7);
        nAddress += c->regs[x & 0x7F] << s;
    }
    if constexpr (DISP) {
        nAddress += uint64_t(S32(p + (INDEX ? 4 : 3)));
    }
    return nAddress;
}

template <bool INDEX, bool DISP>
VCS_INLINE void LoadOp(Context* c, const uint8_t* p, Ip& ip, bool bDirect) {
    uint64_t nAddress = GeneralAddress<INDEX, DISP>(c, p);
    uint32_t d = p[INDEX ? 3 : 2];
    c->regs[d] = LoadGeneral(c, p[1] & 7, nAddress, bDirect);
    ip += 3 + (INDEX ? 1 : 0) + (DISP ? 4 : 0);
}

template <bool INDEX, bool DISP>
VCS_INLINE void StoreOp(Context* c, const uint8_t* p, Ip& ip, bool bDirect) {
    uint64_t nAddress = GeneralAddress<INDEX, DISP>(c, p);
    uint32_t v = p[INDEX ? 3 : 2];
    StoreGeneral(c, p[1] & 7, nAddress, c->regs[v], bDirect);
    ip += 3 + (INDEX ? 1 : 0) + (DISP ? 4 : 0);
}

// The threaded loop's quick way through a 64-bit general load or store whose
// address the cache holds: true when done; false leaves everything to the
// instruction's body (other types, misses, faults).
template <unsigned OP>
VCS_INLINE bool MemoryHit64(Context* c, const uint8_t* p, Ip& ip) {
    constexpr bool INDEX = (OP & 2) != 0;
    constexpr bool DISP = (OP & 1) != 0;
    if ((p[1] & 7) != MEMORY_64) {
        return false;
    }
    uint64_t nAddress = GeneralAddress<INDEX, DISP>(c, p);
    uint32_t nOffset = uint32_t(nAddress);
    uint32_t hObject = uint32_t(nAddress >> 32);
    uint32_t r = p[INDEX ? 3 : 2];
    if constexpr ((OP & 4) != 0) {
        uint8_t* pHost = CacheHit(c->writeCache[hObject & 3], nOffset, hObject, 8);
        if (pHost == nullptr) [[unlikely]] {
            return false;
        }
        std::memcpy(pHost, &c->regs[r], 8);
    } else {
        const uint8_t* pHost = CacheHit(c->readCache[hObject & 3], nOffset, hObject, 8);
        if (pHost == nullptr) [[unlikely]] {
            return false;
        }
        c->regs[r] = U64(pHost);
    }
    ip += 3 + (INDEX ? 1 : 0) + (DISP ? 4 : 0);
    return true;
}

VCS_BODY(0x80) {
    LoadOp<false, false>(c, p, ip, bDirect);
}
VCS_BODY(0x81) {
    LoadOp<false, true>(c, p, ip, bDirect);
}
VCS_BODY(0x82) {
    LoadOp<true, false>(c, p, ip, bDirect);
}
VCS_BODY(0x83) {
    LoadOp<true, true>(c, p, ip, bDirect);
}
VCS_BODY(0x84) {
    StoreOp<false, false>(c, p, ip, bDirect);
}
VCS_BODY(0x85) {
    StoreOp<false, true>(c, p, ip, bDirect);
}
VCS_BODY(0x86) {
    StoreOp<true, false>(c, p, ip, bDirect);
}
VCS_BODY(0x87) {
    StoreOp<true, true>(c, p, ip, bDirect);
}

// Frame loads and stores: low half of bp (+ low half of r[x] << s) + disp.
// The 64-bit slot, by far the most common, is tested first and moved with
// a constant length, then the 32-bit ones.
VCS_INLINE uint32_t FrameAddress(const Context* c, const uint8_t* p, bool bIndex) {
    if (!bIndex) {
        return uint32_t(c->regs[REG_BP]) + U32(p + 3);
    }
    return uint32_t(c->regs[REG_BP]) + (uint32_t(c->regs[p[2]]) << (p[1] >> 5)) + U32(p + 4);
}

template <bool INDEX>
VCS_INLINE bool FrameLoad(Context* c, const uint8_t* p, Ip& ip) {
    const uint32_t t = p[1] & 7;
    const uint32_t nAddress = FrameAddress(c, p, INDEX);
    const uint32_t d = p[INDEX ? 3 : 2];
    if (t == MEMORY_64) [[likely]] {
        const uint8_t* pHost = InFrame(c, nAddress, 8);
        if (pHost == nullptr) [[unlikely]] {
            Raise(c, FLAG_READ_FAULT);
            return false;
        }
        c->regs[d] = U64(pHost);
    } else if ((t & 3) == MEMORY_INT32) {
        // int32 and uint32, the next most common slots.
        const uint8_t* pHost = InFrame(c, nAddress, 4);
        if (pHost == nullptr) [[unlikely]] {
            Raise(c, FLAG_READ_FAULT);
            return false;
        }
        c->regs[d] = t == MEMORY_INT32 ? uint64_t(S32(pHost)) : uint64_t(U32(pHost));
    } else {
        const uint8_t* pHost = InFrame(c, nAddress, kTypeBytes[t]);
        if (pHost == nullptr) {
            Raise(c, FLAG_READ_FAULT);
            return false;
        }
        c->regs[d] = ReadTyped(t, pHost);
    }
    ip += INDEX ? 8 : 7;
    return true;
}

template <bool INDEX>
VCS_INLINE bool FrameStore(Context* c, const uint8_t* p, Ip& ip) {
    const uint32_t t = p[1] & 7;
    const uint32_t nAddress = FrameAddress(c, p, INDEX);
    const uint32_t v = p[INDEX ? 3 : 2];
    if (t == MEMORY_64) [[likely]] {
        uint8_t* pHost = InFrame(c, nAddress, 8);
        if (pHost == nullptr) [[unlikely]] {
            Raise(c, FLAG_WRITE_FAULT);
            return false;
        }
        std::memcpy(pHost, &c->regs[v], 8);
    } else if ((t & 3) == MEMORY_INT32) {
        uint8_t* pHost = InFrame(c, nAddress, 4);
        if (pHost == nullptr) [[unlikely]] {
            Raise(c, FLAG_WRITE_FAULT);
            return false;
        }
        const uint32_t nLow = uint32_t(c->regs[v]);
        std::memcpy(pHost, &nLow, 4);
    } else {
        uint8_t* pHost = InFrame(c, nAddress, kTypeBytes[t]);
        if (pHost == nullptr) {
            Raise(c, FLAG_WRITE_FAULT);
            return false;
        }
        WriteTyped(t, pHost, c->regs[v]);
    }
    ip += INDEX ? 8 : 7;
    return true;
}

VCS_CHECKED(0x88) {
    return FrameLoad<false>(c, p, ip);
}
VCS_CHECKED(0x89) {
    return FrameLoad<true>(c, p, ip);
}
VCS_CHECKED(0x8A) {
    return FrameStore<false>(c, p, ip);
}
VCS_CHECKED(0x8B) {
    return FrameStore<true>(c, p, ip);
}

// Moves, conversions, shifts and immediates.
VCS_BODY(0x90) {
    c->regs[p[1]] = c->regs[p[2]];
    ip += 3;
}
VCS_BODY(0x92) {
    // Rounds as the processor does (to nearest, ties to even); NaN and
    // values out of range give 0x8000000000000000.
    c->regs[p[1]] = uint64_t(_mm_cvtsd_si64(_mm_set_sd(AsDouble(c->regs[p[2]]))));
    ip += 3;
}
VCS_BODY(0x93) {
    c->regs[p[1]] = FromDouble(double(int64_t(c->regs[p[2]])));
    ip += 3;
}
VCS_BODY(0x94) {
    uint32_t n = p[3];
    c->regs[p[1]] = n >= 64 ? 0 : c->regs[p[2]] >> n;
    ip += 4;
}
VCS_BODY(0x95) {
    uint32_t n = p[3];
    c->regs[p[1]] = uint64_t(int64_t(c->regs[p[2]]) >> (n >= 64 ? 63 : n));
    ip += 4;
}
VCS_BODY(0x96) {
    uint32_t n = p[3];
    c->regs[p[1]] = n >= 64 ? 0 : c->regs[p[2]] << n;
    ip += 4;
}
VCS_BODY(0x97) {
    uint64_t k = c->regs[p[3]];
    c->regs[p[1]] = (c->regs[p[2]] & k) | (c->regs[p[1]] & ~k);
    ip += 4;
}
VCS_BODY(0x98) {
    c->regs[p[1]] = c->regs[p[2]] + uint64_t(S32(p + 3));
    ip += 7;
}
VCS_BODY(0x99) {
    c->regs[p[1]] = c->regs[p[2]] * uint64_t(S32(p + 3));
    ip += 7;
}
VCS_CHECKED(0x9A) {
    ip += 5;
    uint32_t nLow = StackLow(c) + U32(p + 1);
    SetStackLow(c, nLow);
    uint32_t nOff = nLow - c->stackSegment.m_nBase;
    uint32_t nBits = 0;
    if (nOff > c->stackSegment.m_nSize) {
        nBits |= FLAG_STACK_GROW;
    }
    if ((nOff & 7) != 0) {
        nBits |= FLAG_STACK_MISALIGNED;
    }
    if (nBits != 0) {
        Raise(c, nBits);
        return false;
    }
    return true;
}
VCS_BODY(0x9B) {
    c->regs[p[1]] = U64(p + 2);
    ip += 10;
}
VCS_BODY(0x9C) {
    c->regs[p[1]] = 0 - c->regs[p[1]];
    ip += 2;
}
VCS_BODY(0x9D) {
    c->regs[p[1]] = ~c->regs[p[1]];
    ip += 2;
}
VCS_BODY(0x9E) {
    c->regs[p[1]] ^= 0x8000000000000000ull;
    ip += 2;
}

// Two-operand integer operations: r[d] = r[d] op r[s].
#define VCS_BINARY(n, expr)          \
    VCS_BODY(n) {                    \
        uint64_t& a = c->regs[p[1]]; \
        uint64_t b = c->regs[p[2]];  \
        a = (expr);                  \
        ip += 3;                     \
    }

VCS_BINARY(0xA0, a + b)
VCS_BINARY(0xA1, a - b)
VCS_BINARY(0xA2, a* b)
VCS_BINARY(0xA5, a& b)
VCS_BINARY(0xA6, a | b)
VCS_BINARY(0xA7, a ^ b)
VCS_BINARY(0xA8, a >> (b & 63))
VCS_BINARY(0xA9, uint64_t(int64_t(a) >> (b & 63)))
VCS_BINARY(0xAA, a << (b & 63))
VCS_BINARY(0xAB, uint64_t(int64_t(int32_t(uint32_t(b)))))
VCS_BINARY(0xAC, uint64_t(int64_t(int16_t(uint16_t(b)))))
VCS_BINARY(0xAD, uint64_t(int64_t(int8_t(uint8_t(b)))))

// Signed division: a zero divisor and INT64_MIN / -1 raise
// FLAG_ZERO_DIVISION and change nothing.
VCS_INLINE bool SignedDivisionFails(int64_t a, int64_t b) {
    return b == 0 || (b == -1 && a == INT64_MIN);
}

VCS_BODY(0xA3) {
    int64_t a = int64_t(c->regs[p[1]]);
    int64_t b = int64_t(c->regs[p[2]]);
    if (SignedDivisionFails(a, b)) {
        Raise(c, FLAG_ZERO_DIVISION);
        return;
    }
    c->regs[p[1]] = uint64_t(a / b);
    ip += 3;
}
VCS_BODY(0xA4) {
    int64_t a = int64_t(c->regs[p[1]]);
    int64_t b = int64_t(c->regs[p[2]]);
    if (SignedDivisionFails(a, b)) {
        Raise(c, FLAG_ZERO_DIVISION);
        return;
    }
    c->regs[p[1]] = uint64_t(a % b);
    ip += 3;
}

// Double arithmetic: r[d] = r[d] op r[s] as the processor's scalar SSE2
// instruction computes it, whose first operand is r[d]: of two NaN operands
// the destination's comes out (quieted), else the one NaN. Addition and
// multiplication commute, so the C++ compiler may hand the processor either
// operand first; the NaN is therefore chosen here.
VCS_INLINE uint64_t CommutativeFloatResult(double r, uint64_t a, uint64_t b) {
    constexpr uint64_t kQuiet = uint64_t(1) << 51;
    if (std::isnan(AsDouble(a))) {
        return a | kQuiet;
    }
    if (std::isnan(AsDouble(b))) {
        return b | kQuiet;
    }
    return FromDouble(r);
}
VCS_BINARY(0xB0, CommutativeFloatResult(AsDouble(a) + AsDouble(b), a, b))
VCS_BINARY(0xB1, FromDouble(AsDouble(a) - AsDouble(b)))
VCS_BINARY(0xB2, CommutativeFloatResult(AsDouble(a) * AsDouble(b), a, b))
VCS_BINARY(0xB3, FromDouble(AsDouble(a) / AsDouble(b)))

// 32-bit multiply and divide.
VCS_BINARY(0xB8, uint64_t(uint32_t(a)) * uint32_t(b))
VCS_BINARY(0xB9, uint64_t(int64_t(int32_t(uint32_t(a))) * int64_t(int32_t(uint32_t(b)))))

VCS_BODY(0xBA) {
    uint64_t b = uint32_t(c->regs[p[2]]);
    if (b == 0) {
        Raise(c, FLAG_ZERO_DIVISION);
        return;
    }
    c->regs[p[1]] /= b;
    ip += 3;
}
VCS_BODY(0xBB) {
    int64_t a = int64_t(c->regs[p[1]]);
    int64_t b = int32_t(uint32_t(c->regs[p[2]]));
    if (SignedDivisionFails(a, b)) {
        Raise(c, FLAG_ZERO_DIVISION);
        return;
    }
    c->regs[p[1]] = uint64_t(a / b);
    ip += 3;
}
VCS_BODY(0xBC) {
    uint64_t b = uint32_t(c->regs[p[2]]);
    if (b == 0) {
        Raise(c, FLAG_ZERO_DIVISION);
        return;
    }
    c->regs[p[1]] %= b;
    ip += 3;
}
VCS_BODY(0xBD) {
    int64_t a = int64_t(c->regs[p[1]]);
    int64_t b = int32_t(uint32_t(c->regs[p[2]]));
    if (SignedDivisionFails(a, b)) {
        Raise(c, FLAG_ZERO_DIVISION);
        return;
    }
    c->regs[p[1]] = uint64_t(a % b);
    ip += 3;
}

// Comparisons: all ones when the relation holds, else 0.
VCS_BINARY(0xC0, a != b ? kTrue : 0)
VCS_BINARY(0xC1, a == b ? kTrue : 0)
VCS_BINARY(0xC2, int64_t(a) < int64_t(b) ? kTrue : 0)
VCS_BINARY(0xC3, int64_t(a) <= int64_t(b) ? kTrue : 0)
VCS_BINARY(0xC4, int64_t(a) > int64_t(b) ? kTrue : 0)
VCS_BINARY(0xC5, int64_t(a) >= int64_t(b) ? kTrue : 0)
VCS_BINARY(0xC6, a < b ? kTrue : 0)
VCS_BINARY(0xC7, a <= b ? kTrue : 0)
VCS_BINARY(0xC8, AsDouble(a) != AsDouble(b) ? kTrue : 0)
VCS_BINARY(0xC9, AsDouble(a) == AsDouble(b) ? kTrue : 0)
VCS_BINARY(0xCA, AsDouble(a) < AsDouble(b) ? kTrue : 0)
VCS_BINARY(0xCB, AsDouble(a) <= AsDouble(b) ? kTrue : 0)
VCS_BINARY(0xCC, AsDouble(a) > AsDouble(b) ? kTrue : 0)
VCS_BINARY(0xCD, AsDouble(a) >= AsDouble(b) ? kTrue : 0)

// Jumps, calls, system calls, return.
VCS_BODY(0xD0) {
    ip = uint32_t(ip + 5 + U32(p + 1));
}
VCS_BODY(0xD1) {
    JumpTo(c, ip, c->regs[p[1]], bDirect);
}
VCS_BODY(0xD2) {
    ip = uint32_t(ip + ((c->regs[p[1]] & 1) == 0 ? 6 + U32(p + 2) : 6));
}
VCS_BODY(0xD3) {
    ip = uint32_t(ip + ((c->regs[p[1]] & 1) != 0 ? 6 + U32(p + 2) : 6));
}
VCS_BODY(0xD4) {
    if (Push(c, (uint64_t(c->ipHandle) << 32) | uint32_t(ip + 5))) {
        ip = U32(p + 1);
    }
}
VCS_BODY(0xD5) {
    uint64_t nTarget = c->regs[p[1]];
    if (Push(c, (uint64_t(c->ipHandle) << 32) | uint32_t(ip + 2))) {
        JumpTo(c, ip, nTarget, bDirect);
    }
}
VCS_BODY(0xD6) {
    c->sysCallNumber = U32(p + 1);
    ip += 5;
    if (!InlineSystemCall(c, uint32_t(ip))) {
        Raise(c, FLAG_SYSTEM_CALL);
    }
}
VCS_BODY(0xD7) {
    c->sysCallNumber = uint32_t(c->regs[p[1]]);
    ip += 2;
    Raise(c, FLAG_SYSTEM_CALL);
}
VCS_BODY(0xD8) {
    uint32_t nLow = StackLow(c);
    uint32_t nOff = nLow - c->stackSegment.m_nBase;
    if (uint64_t(nOff) + 8 > c->stackSegment.m_nSize) {
        Raise(c, FLAG_READ_FAULT);
        return;
    }
    uint64_t nReturn = U64(static_cast<const uint8_t*>(c->stackSegment.m_pHost) + nOff);
    SetStackLow(c, nLow + 8);
    JumpTo(c, ip, nReturn, bDirect);
}

// Push and pop.
VCS_CHECKED(0xDC) {
    if (!Push(c, c->regs[p[1]])) {
        return false;
    }
    ip += 2;
    return true;
}
VCS_CHECKED(0xDD) {
    uint32_t nLow = StackLow(c);
    uint32_t nOff = nLow - c->stackSegment.m_nBase;
    if (uint64_t(nOff) + 8 > c->stackSegment.m_nSize) {
        Raise(c, FLAG_READ_FAULT);
        return false;
    }
    c->regs[p[1]] = U64(static_cast<const uint8_t*>(c->stackSegment.m_pHost) + nOff);
    SetStackLow(c, nLow + 8);
    ip += 2;
    return true;
}

// Whether n slots from a stack offset lie inside the stack object; with
// n = 0 the offset itself must.
VCS_INLINE bool SlotsInside(const Context* c, uint32_t nOff, uint32_t n) {
    return n == 0 ? nOff < c->stackSegment.m_nSize
                  : uint64_t(nOff) + 8 * uint64_t(n) <= c->stackSegment.m_nSize;
}

// Copies n 8-byte slots between the registers and the stack object. The
// counts around native calls are small: those are copied slot by slot with
// plain moves (a library copy of a few slots costs a string move and a
// store-forwarding stall on the slots read back at once); ranges of more
// than 16 use memcpy. The two areas never overlap.
VCS_INLINE void CopySlots(void* pTo, const void* pFrom, uint32_t n) {
    auto* pDst = static_cast<uint8_t*>(pTo);
    const auto* pSrc = static_cast<const uint8_t*>(pFrom);
    uint64_t v;
    switch (n) {
        case 4:
            std::memcpy(&v, pSrc + 24, 8);
            std::memcpy(pDst + 24, &v, 8);
            [[fallthrough]];
        case 3:
            std::memcpy(&v, pSrc + 16, 8);
            std::memcpy(pDst + 16, &v, 8);
            [[fallthrough]];
        case 2:
            std::memcpy(&v, pSrc + 8, 8);
            std::memcpy(pDst + 8, &v, 8);
            [[fallthrough]];
        case 1:
            std::memcpy(&v, pSrc, 8);
            std::memcpy(pDst, &v, 8);
            [[fallthrough]];
        case 0:
            return;
        default:
            break;
    }
    if (n > 16) {
        std::memcpy(pDst, pSrc, 8 * size_t(n));
        return;
    }
    // Up to 16 slots one by one: the library copy becomes a string move,
    // whose start-up costs more than the slots themselves.
    uint32_t i = 0;
    for (; i + 2 <= n; i += 2) {
        const __m128i a = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(pSrc + 8 * i));
        const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(pSrc + 8 * i + 8));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(pDst + 8 * i), a);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(pDst + 8 * i + 8), b);
    }
    if (i < n) {
        _mm_storel_epi64(reinterpret_cast<__m128i*>(pDst + 8 * i),
                         _mm_loadl_epi64(reinterpret_cast<const __m128i*>(pSrc + 8 * i)));
    }
}

// Pushes and pops of a register range. One or two registers (the usual
// saves around a call) take paths of their own with the count known: one
// register always lies inside the register file, two unless the first is
// r255.
template <uint32_t N>
VCS_INLINE bool PushRange(Context* c, uint32_t r, uint32_t nLow, Ip& ip) {
    const uint32_t nOff = nLow - c->stackSegment.m_nBase - 8 * N;
    if (uint64_t(nOff) + 8 * N > c->stackSegment.m_nSize) [[unlikely]] {
        Raise(c, FLAG_STACK_GROW);
        return false;
    }
    SetStackLow(c, nLow - 8 * N);
    uint8_t* pTo = static_cast<uint8_t*>(c->stackSegment.m_pHost) + nOff;
    std::memcpy(pTo, &c->regs[r], 8);
    if constexpr (N == 2) {
        std::memcpy(pTo + 8, &c->regs[r + 1], 8);
    }
    ip += 3;
    return true;
}

template <uint32_t N>
VCS_INLINE bool PopRange(Context* c, uint32_t r, uint32_t nLow, Ip& ip) {
    const uint32_t nOff = nLow - c->stackSegment.m_nBase;
    if (uint64_t(nOff) + 8 * N > c->stackSegment.m_nSize) [[unlikely]] {
        Raise(c, FLAG_READ_FAULT);
        return false;
    }
    const uint8_t* pFrom = static_cast<const uint8_t*>(c->stackSegment.m_pHost) + nOff;
    c->regs[r] = U64(pFrom);
    if constexpr (N == 2) {
        c->regs[r + 1] = U64(pFrom + 8);
    }
    SetStackLow(c, nLow + 8 * N);
    ip += 3;
    return true;
}

VCS_CHECKED(0xDE) {
    uint32_t r = p[1];
    uint32_t n = p[2];
    if (n == 1) [[likely]] {
        return PushRange<1>(c, r, StackLow(c), ip);
    }
    if (r + n > 256) [[unlikely]] {
        Raise(c, FLAG_INVALID_INSTRUCTION);
        return false;
    }
    if (n == 2) [[likely]] {
        return PushRange<2>(c, r, StackLow(c), ip);
    }
    uint32_t nLow = StackLow(c);
    uint32_t nOff = nLow - c->stackSegment.m_nBase - 8 * n;
    if (!SlotsInside(c, nOff, n)) [[unlikely]] {
        Raise(c, FLAG_STACK_GROW);
        return false;
    }
    SetStackLow(c, nLow - 8 * n);
    CopySlots(static_cast<uint8_t*>(c->stackSegment.m_pHost) + nOff, &c->regs[r], n);
    ip += 3;
    return true;
}
VCS_CHECKED(0xDF) {
    uint32_t r = p[1];
    uint32_t n = p[2];
    if (n == 1) [[likely]] {
        return PopRange<1>(c, r, StackLow(c), ip);
    }
    if (r + n > 256) [[unlikely]] {
        Raise(c, FLAG_INVALID_INSTRUCTION);
        return false;
    }
    if (n == 2) [[likely]] {
        return PopRange<2>(c, r, StackLow(c), ip);
    }
    uint32_t nLow = StackLow(c);
    uint32_t nOff = nLow - c->stackSegment.m_nBase;
    if (!SlotsInside(c, nOff, n)) [[unlikely]] {
        Raise(c, FLAG_READ_FAULT);
        return false;
    }
    CopySlots(&c->regs[r], static_cast<const uint8_t*>(c->stackSegment.m_pHost) + nOff, n);
    SetStackLow(c, nLow + 8 * n);
    ip += 3;
    return true;
}

// Hints, extension prefixes, interrupt request, nop, native entry.
VCS_BODY(0xE0) {
    ip += 3;
}

template <uint8_t PREFIX>
VCS_INLINE void ExtensionOp(Context* c, const uint8_t* p, Ip& ip) {
    if (ExecuteExtension(PREFIX, *c, p + 1) != 0) {
        Raise(c, FLAG_INVALID_INSTRUCTION);
        return;
    }
    ip += (PREFIX == 0xE3 || PREFIX == 0xE5) ? 5 : 4;
}

VCS_BODY(0xE1) {
    ExtensionOp<0xE1>(c, p, ip);
}
VCS_BODY(0xE2) {
    ExtensionOp<0xE2>(c, p, ip);
}
VCS_BODY(0xE3) {
    ExtensionOp<0xE3>(c, p, ip);
}
VCS_BODY(0xE4) {
    ExtensionOp<0xE4>(c, p, ip);
}
VCS_BODY(0xE5) {
    ExtensionOp<0xE5>(c, p, ip);
}

VCS_BODY(0xFD) {
    Raise(c, FLAG_INTERRUPT_REQUEST);
}
VCS_BODY(0xFE) {
    ip += 1;
}
// The native entry: the 32-bit value at the same offset of the native-entry
// table is the offset of a compiled routine from the module's native code
// region. Without a table or region, with an entry that would reach past
// the table, with an empty entry (0), or where the image's original byte
// was an FF itself (not a patch: the entry word there is part of another
// entry) the byte is an invalid instruction.
VCS_BODY(0xFF) {
    uint32_t nOffset = ip;
    if (c->nativeImage == nullptr || c->nativeBase == nullptr || c->codeSize < 4 ||
        nOffset > c->codeSize - 4 ||
        (c->nativeOrigin != nullptr && c->nativeOrigin[nOffset] == 0xFF)) {
        Raise(c, FLAG_INVALID_INSTRUCTION);
        return;
    }
    uint32_t nEntry = U32(c->nativeImage + nOffset);
    if (nEntry == 0) {
        Raise(c, FLAG_INVALID_INSTRUCTION);
        return;
    }
    auto pfnRoutine = reinterpret_cast<Context::InstructionRoutine>(
        reinterpret_cast<uintptr_t>(c->nativeBase + nEntry));
    pfnRoutine(c);
    ip = c->ipOffset;  // where the routine left it
}

#undef VCS_BINARY
#undef VCS_CHECKED
#undef VCS_BODY

// ---------------------------------------------------------------------------
// Tables.

template <unsigned OP>
void Routine(Context* c) {
    Ip ip = c->ipOffset;
    Body<OP>(c, c->codeImage + ip, ip, false);
    c->ipOffset = uint32_t(ip);
}

constexpr uint8_t InstructionLength(unsigned op) {
    switch (op) {
        case 0x80:
        case 0x84:
        case 0x90:
        case 0x92:
        case 0x93:
        case 0xE0:
            return 3;
        case 0x81:
        case 0x85:
        case 0x88:
        case 0x8A:
        case 0x98:
        case 0x99:
            return 7;
        case 0x82:
        case 0x86:
        case 0x94:
        case 0x95:
        case 0x96:
        case 0x97:
        case 0xE1:
        case 0xE2:
        case 0xE4:
            return 4;
        case 0x83:
        case 0x87:
        case 0x89:
        case 0x8B:
            return 8;
        case 0x9A:
        case 0xD0:
        case 0xD4:
        case 0xD6:
        case 0xE3:
        case 0xE5:
            return 5;
        case 0x9B:
            return 10;
        case 0x9C:
        case 0x9D:
        case 0x9E:
        case 0xD1:
        case 0xD5:
        case 0xD7:
        case 0xDC:
        case 0xDD:
            return 2;
        case 0xD2:
        case 0xD3:
            return 6;
        case 0xDE:
        case 0xDF:
            return 3;
        default:
            break;
    }
    if ((op >= 0xA0 && op <= 0xAD) || (op >= 0xB0 && op <= 0xB3) || (op >= 0xB8 && op <= 0xBD) ||
        (op >= 0xC0 && op <= 0xCD)) {
        return 3;
    }
    return 1;
}

// clang-format off
#define VCS_HEX16(X, h) \
    X(h##0) X(h##1) X(h##2) X(h##3) X(h##4) X(h##5) X(h##6) X(h##7) \
    X(h##8) X(h##9) X(h##A) X(h##B) X(h##C) X(h##D) X(h##E) X(h##F)
#define VCS_ALL_OPCODES(X) \
    VCS_HEX16(X, 0x0) VCS_HEX16(X, 0x1) VCS_HEX16(X, 0x2) VCS_HEX16(X, 0x3) \
    VCS_HEX16(X, 0x4) VCS_HEX16(X, 0x5) VCS_HEX16(X, 0x6) VCS_HEX16(X, 0x7) \
    VCS_HEX16(X, 0x8) VCS_HEX16(X, 0x9) VCS_HEX16(X, 0xA) VCS_HEX16(X, 0xB) \
    VCS_HEX16(X, 0xC) VCS_HEX16(X, 0xD) VCS_HEX16(X, 0xE) VCS_HEX16(X, 0xF)
// clang-format on

// How the loop goes on after each opcode. Plain bodies never raise a flag,
// call out or throw: after them the loop fetches the next opcode at once,
// and before them ipOffset need not be stored. After the other bodies it
// looks at the context's flags (they may have raised one); after jumps,
// calls and returns also at the processor-wide mask and so at every flag
// other threads raise: every loop passes through one of them, so a stop of
// the world is seen within a few instructions.
constexpr bool IsPlain(unsigned op) {
    return op == 0x90 || op == 0x92 || op == 0x93 || (op >= 0x94 && op <= 0x99) ||
           (op >= 0x9B && op <= 0x9E) || (op >= 0xA0 && op <= 0xA2) || (op >= 0xA5 && op <= 0xAD) ||
           (op >= 0xB0 && op <= 0xB3) || op == 0xB8 || op == 0xB9 || (op >= 0xC0 && op <= 0xCD) ||
           op == 0xE0 || op == 0xFE;
}
// Near jumps change nothing but the instruction pointer: they need ipOffset
// stored no more than plain bodies do.
constexpr bool IsNearJump(unsigned op) {
    return op >= 0xD0 && op <= 0xD3 && op != 0xD1;
}
constexpr bool IsTransfer(unsigned op) {
    return (op >= 0xD0 && op <= 0xD5) || op == 0xD8 || op == 0xFF;
}

// The longest instruction: below the image's size minus this, an opcode
// and all its operands lie inside the image without looking at its length.
constexpr uint32_t kLongestInstruction = 10;

// The loop over the bodies themselves: each body ends in its own copy of
// the dispatch, so the processor predicts each opcode's successor apart.
__attribute__((noinline)) uint32_t RunThreadedPass(Context* c) {
#define VCS_LABEL(n) &&op_##n,
    static const void* const s_labels[256] = {VCS_ALL_OPCODES(VCS_LABEL)};
#undef VCS_LABEL
    // The table's address stays in a register instead of being formed again
    // at every dispatch.
    const void* const* pLabels = s_labels;
    asm("" : "+r"(pLabels));
    const uint8_t* pCode = c->codeImage;
    Ip nSize = c->codeSize;
    Ip nSafe = nSize > kLongestInstruction ? nSize - kLongestInstruction : 0;
    Ip ip = c->ipOffset;
    uint32_t op;

    // Bodies move a local copy of ipOffset; it is stored before every body
    // that may call out, fault or throw, and when the loop ends.
#define VCS_FETCH()                   \
    do {                              \
        if (ip >= nSafe) [[unlikely]] \
            goto near_end;            \
        op = pCode[ip];               \
        goto* pLabels[op];            \
    } while (0)
#define VCS_DISPATCH()                                                       \
    do {                                                                     \
        if ((LoadRelaxed(c->flags) | LoadRelaxed(maskGlobalInterrupt)) != 0) \
            goto done;                                                       \
        VCS_FETCH();                                                         \
    } while (0)

#define VCS_DISPATCH_OWN()              \
    do {                                \
        if (LoadRelaxed(c->flags) != 0) \
            goto done;                  \
        VCS_FETCH();                    \
    } while (0)

    VCS_DISPATCH();

#define VCS_CASE(n)                                                                       \
    op_##n : if constexpr (n >= 0x80 && n <= 0x87) {                                      \
        if (MemoryHit64 < (n >= 0x80 && n <= 0x87) ? n : 0x80 > (c, pCode + ip, ip)) {    \
            VCS_FETCH();                                                                  \
        }                                                                                 \
    }                                                                                     \
    if constexpr (IsChecked(n)) {                                                         \
        if (Checked<n>(c, pCode + ip, ip)) [[likely]] {                                   \
            VCS_FETCH();                                                                  \
        }                                                                                 \
        goto done;                                                                        \
    }                                                                                     \
    if constexpr (n == 0xD6) {                                                            \
        /* The body's system call with the VM read once: an index whose bit */            \
        /* is clear pays one load and test for the element access. */                     \
        const uint32_t nCallIndex = U32(pCode + ip + 1);                                  \
        VCSMirel2::VirtualMachine* const pVM = c->vm;                                     \
        if (pVM != nullptr) [[likely]] {                                                  \
            if (HasElementCallBit(pVM, nCallIndex) && DirectElementCall(c, nCallIndex)) { \
                c->sysCallNumber = nCallIndex;                                            \
                ip += 5;                                                                  \
                /* The stack adjustment that follows the call, without a dispatch. */     \
                if (ip + 5 <= nSize && pCode[ip] == 0x9A) {                               \
                    if (Checked<0x9A>(c, pCode + ip, ip)) [[likely]] {                    \
                        VCS_FETCH();                                                      \
                    }                                                                     \
                    goto done;                                                            \
                }                                                                         \
                VCS_FETCH();                                                              \
            }                                                                             \
            c->ipOffset = uint32_t(ip);                                                   \
            c->sysCallNumber = nCallIndex;                                                \
            ip += 5;                                                                      \
            if (!pVM->CallInlineSystemCall(c, uint32_t(ip))) {                            \
                Raise(c, FLAG_SYSTEM_CALL);                                               \
            }                                                                             \
            VCS_DISPATCH_OWN();                                                           \
        }                                                                                 \
    }                                                                                     \
    if constexpr (!IsPlain(n) && !IsChecked(n) && !IsNearJump(n)) {                       \
        c->ipOffset = uint32_t(ip);                                                       \
    }                                                                                     \
    Body<n>(c, pCode + ip, ip, true);                                                     \
    if constexpr (n == 0xFF) {                                                            \
        pCode = c->codeImage;                                                             \
        nSize = c->codeSize;                                                              \
        nSafe = nSize > kLongestInstruction ? nSize - kLongestInstruction : 0;            \
    }                                                                                     \
    if constexpr (IsPlain(n)) {                                                           \
        VCS_FETCH();                                                                      \
    } else if constexpr (IsTransfer(n)) {                                                 \
        VCS_DISPATCH();                                                                   \
    } else {                                                                              \
        VCS_DISPATCH_OWN();                                                               \
    }
    VCS_ALL_OPCODES(VCS_CASE)
#undef VCS_CASE

near_end:
    // The last instructions of the image: the whole instruction must fit.
    if (ip < nSize) {
        op = pCode[ip];
        if (nSize - ip >= Context::s_instructionLength[op]) {
            goto* pLabels[op];
        }
    }
    // A far jump bound in place (JumpTo): the new image, at the target (the
    // flags were read after the jump).
    if (ip == kFarBoundInPlace && c->codeImage != pCode) {
        pCode = c->codeImage;
        nSize = c->codeSize;
        nSafe = nSize > kLongestInstruction ? nSize - kLongestInstruction : 0;
        ip = c->ipOffset;
        VCS_FETCH();
    }
    c->ipOffset = uint32_t(ip);
    Raise(c, FLAG_INVALID_INSTRUCTION);
    return LoadRelaxed(c->flags) | LoadRelaxed(maskGlobalInterrupt);
done:
    // (A far jump bound in place left its target in ipOffset.)
    if (ip != kFarBoundInPlace || c->codeImage == pCode) {
        c->ipOffset = uint32_t(ip);
    }
    {
        const uint32_t nFlags = LoadRelaxed(c->flags) | LoadRelaxed(maskGlobalInterrupt);
        // A far jump alone, to code the context's owner binds again at once
        // (a kept binding of its own first): the pass goes on there
        // (RunThreaded's loop without leaving).
        if (nFlags == FLAG_FAR_JUMP && c->rebindFarJump != nullptr &&
            (c->RebindKeptFarJump() || c->rebindFarJump(c))) {
            pCode = c->codeImage;
            nSize = c->codeSize;
            nSafe = nSize > kLongestInstruction ? nSize - kLongestInstruction : 0;
            ip = c->ipOffset;
            VCS_DISPATCH();
        }
        return nFlags;
    }
}
#undef VCS_DISPATCH_OWN
#undef VCS_DISPATCH
#undef VCS_FETCH

// The threaded loop; it goes on by itself after a far jump alone (no other
// flag, no global request) to code the context's owner binds again at once.
uint32_t RunThreaded(Context* c) {
    return RunThreadedPass(c);
}

// The loop through the context's own routine table.
uint32_t RunTable(Context* c) {
    for (;;) {
        uint32_t nFlags = LoadRelaxed(c->flags) | LoadRelaxed(maskGlobalInterrupt);
        if (nFlags != 0) {
            return nFlags;
        }
        uint32_t ip = c->ipOffset;
        uint32_t nSize = c->codeSize;
        if (ip >= nSize || nSize - ip < Context::s_instructionLength[c->codeImage[ip]]) {
            Raise(c, FLAG_INVALID_INSTRUCTION);
            continue;
        }
        c->handlers[c->codeImage[ip]](c);
    }
}

}  // namespace

#define VCS_ROUTINE(n) &Routine<n>,
const Context::InstructionRoutine Context::s_mainHandlers[256] = {VCS_ALL_OPCODES(VCS_ROUTINE)};
#undef VCS_ROUTINE

#define VCS_LENGTH(n) InstructionLength(n),
const uint8_t Context::s_instructionLength[256] = {VCS_ALL_OPCODES(VCS_LENGTH)};
#undef VCS_LENGTH

const Context::LoadRoutine Context::s_mainLoaders[8] = {&TypedLoad<0>, &TypedLoad<1>, &TypedLoad<2>,
                                                        &TypedLoad<3>, &TypedLoad<4>, &TypedLoad<5>,
                                                        &TypedLoad<6>, &TypedLoad<7>};
// Store types 5-7 write what 1-3 write.
const Context::StoreRoutine Context::s_mainStorers[8] = {
    &TypedStore<0>, &TypedStore<1>, &TypedStore<2>, &TypedStore<3>,
    &TypedStore<4>, &TypedStore<1>, &TypedStore<2>, &TypedStore<3>};
const Context::ReadRoutine Context::s_frameReaders[8] = {
    &TypedRead<0>, &TypedRead<1>, &TypedRead<2>, &TypedRead<3>,
    &TypedRead<4>, &TypedRead<5>, &TypedRead<6>, &TypedRead<7>};
const Context::WriteRoutine Context::s_frameWriters[8] = {
    &TypedWrite<0>, &TypedWrite<1>, &TypedWrite<2>, &TypedWrite<3>,
    &TypedWrite<4>, &TypedWrite<1>, &TypedWrite<2>, &TypedWrite<3>};

bool Context::CallInlineSystemCall(uint32_t nReturnOffset) {
    return InlineSystemCall(this, nReturnOffset);
}

void Context::NativeSystemCall(Context* c, uint64_t*, const uint64_t*, int64_t nPacked) {
    const uint32_t nAddress = uint32_t(uint64_t(nPacked));
    if (c->handlers[0xD6] != &Routine<0xD6>) {
        c->ipOffset = nAddress;
        c->handlers[0xD6](c);
        return;
    }
    c->sysCallNumber = uint32_t(uint64_t(nPacked) >> 32);
    const uint32_t nNext = nAddress + 5;
    if (!InlineSystemCall(c, nNext)) {
        Raise(c, FLAG_SYSTEM_CALL);
    }
    c->ipOffset = nNext;
}

Context::InlineCallTarget Context::NativePrepareInlineCall(Context* c, int64_t nPacked) {
    const uint32_t nAddress = uint32_t(uint64_t(nPacked));
    VCSMirel2::VirtualMachine* pVM = c->vm;
    if (c->handlers[0xD6] != &Routine<0xD6> || pVM == nullptr) {
        return {nullptr, nullptr};
    }
    c->sysCallNumber = uint32_t(uint64_t(nPacked) >> 32);
    uint64_t* pSlots = nullptr;
    const VCSMirel2::VirtualMachine::InlineVariant pfn =
        pVM->PrepareInlineSystemCall(c, nAddress + 5, &pSlots);
    return {pfn, pfn != nullptr ? pSlots : nullptr};
}

void Context::NativeFinishInlineCall(Context* c, const char16_t* pwszResult) {
    // As CallInlineSystemCall and NativeSystemCall after the variant: a
    // declined call leaves the loop as a system call from the next
    // instruction.
    if (pwszResult == VCSMirel2::NativeBinding::INLINE_DECLINED) {
        Raise(c, FLAG_SYSTEM_CALL);
    } else if (pwszResult != nullptr) {
        c->SetErrorMessage(pwszResult);
    }
}

bool Context::HasStandardTables() const {
    return std::memcmp(handlers, s_mainHandlers, sizeof(handlers)) == 0 &&
           std::memcmp(loaders, s_mainLoaders, sizeof(loaders)) == 0 &&
           std::memcmp(storers, s_mainStorers, sizeof(storers)) == 0;
}

uint32_t Context::ExecuteCore() {
    return ExecuteCoreWith(HasStandardTables());
}

uint32_t Context::ExecuteCoreWith(bool bStandardTables) {
    std::atomic_ref<uint32_t> running(countRuningContext);
    running.fetch_add(1, std::memory_order_seq_cst);
    // The admission: the loop's checks of the global mask are relaxed, so the
    // pass reads it once with acquire and decides by that reading. A pass
    // admitted while the world is stopped ends before its first instruction
    // (as the loop's first check would end it), and a pass admitted after
    // the world was given back comes after what its holder did in VM memory,
    // even when a later relaxed check is the first to see the flag cleared.
    const uint32_t nMask =
        std::atomic_ref<uint32_t>(maskGlobalInterrupt).load(std::memory_order_acquire);
    uint32_t nResult;
    if ((nMask & FLAG_STOP_THE_WORLD) != 0) {
        nResult = GetFlags() | nMask;
    } else {
        // Code that runs may write the stack and compiler translations.
        NoteAttachChange();
        try {
            // The threaded loop inlines the standard routines and the standard
            // typed memory access; a context with routines of its own runs
            // through its tables.
            if (bStandardTables) {
                nResult = RunThreaded(this);
            } else {
                nResult = RunTable(this);
            }
        } catch (...) {
            Platform::DebugOutput("exception in Context::ExecuteCore\n");
            RaiseFlags(FLAG_INVALID_INSTRUCTION);
            nResult = GetFlags();
        }
    }
    running.fetch_sub(1, std::memory_order_seq_cst);
    if ((LoadRelaxed(maskGlobalInterrupt) & FLAG_STOP_THE_WORLD) != 0) {
        signalLeave->SetSignal();  // a holder waits for the count to reach 0
    }
    return nResult;
}

}  // namespace VCSMirel2Processor
