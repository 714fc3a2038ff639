/*
 * Carries out the system calls that VM code reaches by name. A handler receives the calling
 * context and its 64-bit argument slots, puts a result, if it has one, in regs[REG_ACC], and
 * returns null or an error text. VM addresses are turned into host addresses by Translate or
 * vcsReadText, which check them against the bounds of their memory object before anything is read
 * or written. Names are resolved by bisection over entrySysCall, so its rows must stay in byte
 * order. Two process-wide hooks, the lock wait and the message-box window resolver, can be swapped
 * while VM code runs and are loaded anew when used.
 */
#include "common/vm/vcs_system_call.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <vector>

#include "common/system/s_array.h"
#include "common/system/s_date_time.h"
#include "common/system/s_string.h"
#include "common/system/s_synchronism.h"
#include "common/system/s_system_info.h"
#include "common/system/s_tick_count.h"
#include "common/vm/vcs_object.h"
#include "common/vm/vcs_virtual_machine.h"
#include "platform/core/clock.h"
#include "platform/thread/thread.h"

namespace VCSMirel2Processor {

// Both texts are string literals with static storage, so a handler can return the pointer and the
// caller can still read it after the handler has ended.
const char16_t* const g_pwszObjectCreationFailed = u"object の生成に失敗しました";
const char16_t* const g_pwszUnhandledThrow = u"処理されない例外がスローされました";

namespace {

using VCSMirel2::vcsPointerHandle;
using VCSMirel2::vcsPointerOffset;

// Widening from an unsigned 32-bit value keeps the timeout non-negative, so no slice length can
// turn into a negative wait.
uint32_t DefaultLockWait(uint32_t nMilliseconds) {
    return SSystem::g_mutexGlobal->Wait(int64_t(nMilliseconds));
}

// The lock wait is not null at any time, because SetSystemLockWait replaces null with the default;
// SysLockSystem therefore calls it untested. The window resolver below may be null and has to be
// tested before use.
std::atomic<SystemLockWait> g_pfnLockWait{&DefaultLockWait};
std::atomic<MessageBoxWindowResolver> g_pfnMessageBoxWindow{nullptr};

// --- VM memory through the context's locked translation ---

// Host address of length bytes at a VM address, or null; pAvailable gets
// the bytes of the object from there on.
void* Translate(Context* c, uint64_t nPointer, uint64_t nLength, uint64_t* pAvailable = nullptr) {
    // Limiting the length to 32 bits keeps the 64-bit sum of d and nLength further down from
    // wrapping.
    if (c->translateLocked == nullptr || nLength > 0xFFFFFFFFull) {
        return nullptr;
    }
    BUFFER_INFO info{};
    uint32_t nOffset = vcsPointerOffset(nPointer);
    if (c->translateLocked(c, info, nOffset, vcsPointerHandle(nPointer)) == 0 ||
        info.m_pHost == nullptr) {
        return nullptr;
    }
    // An address below the object's base wraps here: offset 0x1000 with base 0x2000 gives
    // 0xFFFFF000, which is negative as int32_t and is refused. A zero length at the exact end of
    // the object passes, since d then equals the size.
    uint32_t d = nOffset - info.m_nBase;
    if (int32_t(d) < 0 || uint64_t(d) + nLength > info.m_nSize) {
        return nullptr;
    }
    // Written on success alone, so a caller that reads it after a failure sees its own initial
    // value.
    if (pAvailable != nullptr) {
        *pAvailable = info.m_nSize - d;
    }
    return static_cast<uint8_t*>(info.m_pHost) + d;
}

// The argument slots from pArgs on that a formatter may read: those inside
// the stack object, then zeros, at least one per unit of the format (no
// conversion takes more slots than it has units).
std::vector<uint64_t> FormatSlots(const uint64_t* pArgs, uint64_t nAvailableBytes,
                                  uint32_t nFormatUnits) {
    // A format of 5 units gets 6 slots, all zero at first. With 16 bytes available two slots are
    // copied and four stay zero, so a conversion that has no argument reads 0 and not memory
    // beyond the stack.
    std::vector<uint64_t> slots(size_t(nFormatUnits) + 1, 0);
    // The division drops a partial slot at the end: 20 bytes give 2 slots.
    uint64_t nCopy = nAvailableBytes / 8;
    // This clamp is what bounds the copy when the caller passes a huge byte count because the size
    // of its argument area is not known.
    if (nCopy > slots.size()) {
        nCopy = slots.size();
    }
    if (nCopy != 0) {
        std::memcpy(slots.data(), pArgs, size_t(nCopy) * 8);
    }
    return slots;
}

// Bytes of the stack object from a host address in it on (all the slots a
// caller that passed another address vouches for).
uint64_t StackBytesFrom(const Context* c, const void* p) {
    const auto* pHost = static_cast<const uint8_t*>(c->stackSegment.m_pHost);
    const auto* q = static_cast<const uint8_t*>(p);
    // The end address itself is accepted and yields 0 bytes, which means no arguments are left.
    // That differs from the all-ones result below, which means the address is not in the stack
    // object.
    if (pHost != nullptr && q >= pHost && q <= pHost + c->stackSegment.m_nSize) {
        return uint64_t(pHost + c->stackSegment.m_nSize - q);
    }
    return ~uint64_t(0);
}

// Formats the format text at VM address nFormat with the slots; false when
// the format does not translate.
bool FormatInto(Context* c, SSystem::SString& strResult, uint64_t nFormat, const uint64_t* pSlots,
                uint64_t nAvailableBytes) {
    SSystem::SString strFormat;
    // An unreadable format is the one cause of a false result, and strResult is untouched then.
    if (!vcsReadText(c, nFormat, strFormat)) {
        return false;
    }
    // The vector has to live until FormatWith returns, because the supplier is given a pointer to
    // its data and not the vector itself.
    std::vector<uint64_t> slots = FormatSlots(pSlots, nAvailableBytes, strFormat.GetLength());
    VCSMirel2::VirtualMachine::SFormatVarArg supplier(c->vm, slots.data());
    strResult.FormatWith(strFormat.GetText(), supplier);
    return true;
}

// The copy-out of the formatting calls.
void CopyOut(Context* c, uint64_t nBuffer, uint64_t nCount, const SSystem::SString& strResult) {
    // Lengths and nCount are UTF-16 units, and n includes the NUL. For a text of 5 units and room
    // for 10, n is 6, 12 bytes are copied and acc is 5. With room for 4, the first 4 units are
    // copied without a NUL and acc becomes 4.
    uint64_t L = strResult.GetLength();
    // Stored before the buffer is translated, so a call whose buffer address does not translate
    // still reports the length of the text.
    c->regs[REG_ACC] = L;
    uint64_t n = L + 1 < nCount ? L + 1 : nCount;
    void* p = Translate(c, nBuffer, n * 2);
    if (p == nullptr) {
        return;
    }
    if (n != 0) {
        std::memcpy(p, strResult.GetText(), size_t(n) * 2);
    }
    if (nCount < L + 1) {
        c->regs[REG_ACC] = nCount;
    }
}

// Copies the bit pattern without converting the value: the slot 0x3FF0000000000000 is 1.0. Going
// through memcpy avoids the aliasing rules that a pointer cast would break. FromDouble is the
// reverse.
double AsDouble(uint64_t n) {
    double d;
    std::memcpy(&d, &n, 8);
    return d;
}
uint64_t FromDouble(double d) {
    uint64_t n;
    std::memcpy(&n, &d, 8);
    return n;
}

// A double as a signed 64-bit integer; NaN and values outside the range give
// the integer-indefinite value, as the processor's conversion does.
int64_t ToInt64(double d) {
    // Written as a negated range test so that NaN, for which both comparisons are false, is caught
    // too. The upper bound is exclusive because 2^63 does not fit in int64_t, and casting such a
    // value is undefined in C++.
    if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) {
        return INT64_MIN;
    }
    return int64_t(d);
}

// --- memory and objects ---

const char16_t* SysMemmove(Context* c, uint64_t* a) {
    // Both ranges are checked in full before a byte moves, so a bad source leaves the destination
    // unchanged and gives 0. Even a zero-length move needs two addresses that translate. On
    // success acc is the destination's VM address, as with the C function.
    void* pDst = Translate(c, a[0], a[2]);
    void* pSrc = pDst != nullptr ? Translate(c, a[1], a[2]) : nullptr;
    if (pDst == nullptr || pSrc == nullptr) {
        c->regs[REG_ACC] = 0;
        return nullptr;
    }
    if (a[2] != 0) {
        std::memmove(pDst, pSrc, size_t(a[2]));
    }
    c->regs[REG_ACC] = a[0];
    return nullptr;
}

const char16_t* SysMemset(Context* c, uint64_t* a) {
    void* pDst = Translate(c, a[0], a[2]);
    if (pDst == nullptr) {
        c->regs[REG_ACC] = 0;
        return nullptr;
    }
    if (a[2] != 0) {
        // The low byte of the second slot is the fill value: 0x1234 fills with 0x34.
        std::memset(pDst, int(a[1] & 0xFF), size_t(a[2]));
    }
    c->regs[REG_ACC] = a[0];
    return nullptr;
}

// Without a VM the result is 0, the same value that SysFree ignores as a pointer.
const char16_t* SysMalloc(Context* c, uint64_t* a) {
    c->regs[REG_ACC] = c->vm != nullptr ? c->vm->AllocateMemory(uint32_t(a[0]), 0) : 0;
    return nullptr;
}

const char16_t* SysSharedMalloc(Context* c, uint64_t* a) {
    c->regs[REG_ACC] = c->vm != nullptr
                           ? c->vm->AllocateMemory(uint32_t(a[0]), VCSMirel2::VM_HEAP_KIND_SHARED)
                           : 0;
    return nullptr;
}

const char16_t* SysRealloc(Context* c, uint64_t* a) {
    c->regs[REG_ACC] = c->vm != nullptr ? c->vm->ReallocateMemory(a[0], uint32_t(a[1])) : 0;
    return nullptr;
}

const char16_t* SysFree(Context* c, uint64_t* a) {
    // A zero pointer is accepted and does nothing, as with C's free. Acc is not written by this
    // call.
    if (a[0] != 0 && c->vm != nullptr) {
        c->vm->FreeMemory(a[0], c);
    }
    return nullptr;
}

const char16_t* NewObjectOfKind(Context* c, uint64_t* a, uint32_t nKind) {
    // The object is created before the lock is taken, so just its registration in the VM runs
    // under vcsAssertLock. When creation fails, acc keeps its earlier value and the error text is
    // returned.
    VCSMirel2::Object* pObject = c->vm != nullptr ? c->vm->NewObject(c, uint32_t(a[0])) : nullptr;
    if (pObject == nullptr) {
        return g_pwszObjectCreationFailed;
    }
    vcsAssertLock();
    c->regs[REG_ACC] = c->vm->AddObject(pObject, nKind);
    vcsAssertUnlock();
    return nullptr;
}

const char16_t* SysObjectNew(Context* c, uint64_t* a) {
    return NewObjectOfKind(c, a, VCSMirel2::VM_HEAP_KIND_DEFAULT);
}

const char16_t* SysObjectSharedNew(Context* c, uint64_t* a) {
    return NewObjectOfKind(c, a, VCSMirel2::VM_HEAP_KIND_SHARED);
}

const char16_t* SysObjectDelete(Context* c, uint64_t* a) {
    if (c->vm == nullptr) {
        return nullptr;
    }
    // The VM lock covers the handle lookup and is given up before ReleaseObject is entered. A
    // handle that finds no object is ignored without an error.
    c->vm->Lock();
    VCSMirel2::Object* pObject = c->vm->GetObject(vcsPointerHandle(a[0]));
    c->vm->Unlock();
    if (pObject != nullptr) {
        c->vm->ReleaseObject(a[0], c);
    }
    return nullptr;
}

// --- formatted text ---

const char16_t* SysSprintf(Context* c, uint64_t* a) {
    SSystem::SString strResult;
    // Slots 0 to 2 are the buffer, its size in units and the format; the format's own arguments
    // start at slot 3.
    uint64_t nAvailable = StackBytesFrom(c, a + 3);
    // Arguments that lie outside the stack object have no known size, so the format's length
    // becomes the limit: a format of 5 units leads FormatSlots to read 6 slots.
    if (nAvailable == ~uint64_t(0)) {
        nAvailable = ~uint64_t(0) - 7;
    }
    if (!FormatInto(c, strResult, a[2], a + 3, nAvailable)) {
        c->regs[REG_ACC] = ~uint64_t(0);
        return nullptr;
    }
    CopyOut(c, a[0], a[1], strResult);
    return nullptr;
}

const char16_t* SysVsprintf(Context* c, uint64_t* a) {
    uint64_t nAvailable = 0;
    // Slot 3 holds the VM address of the argument list. One whole slot must be readable there,
    // even for a format without conversions, or the call fails with all ones in acc. nAvailable
    // then limits the copy to the object that holds the list.
    auto* pList = static_cast<const uint64_t*>(Translate(c, a[3], 8, &nAvailable));
    SSystem::SString strResult;
    if (pList == nullptr || !FormatInto(c, strResult, a[2], pList, nAvailable)) {
        c->regs[REG_ACC] = ~uint64_t(0);
        return nullptr;
    }
    CopyOut(c, a[0], a[1], strResult);
    return nullptr;
}

const char16_t* SysTrace(Context* c, uint64_t* a) {
    SSystem::SString strResult;
    uint64_t nAvailable = StackBytesFrom(c, a + 1);
    if (nAvailable == ~uint64_t(0)) {
        nAvailable = ~uint64_t(0) - 7;
    }
    if (!FormatInto(c, strResult, a[0], a + 1, nAvailable)) {
        c->regs[REG_ACC] = ~uint64_t(0);
        return nullptr;
    }
    SSystem::SArray<uint8_t> bytes;
    strResult.ToAnsi(bytes);
    // The text is passed as an argument of a fixed "%s" format, so percent signs that VM code
    // produced are printed and not taken as conversions.
    vslDebugPrintf(
        "%s", bytes.GetData() != nullptr ? reinterpret_cast<const char*>(bytes.GetData()) : "");
    return nullptr;
}

// --- exceptions ---

const char16_t* SysThrowException(Context* c, uint64_t* a) {
    // The four values go into consecutive registers from REG_EXCEPTION on. This happens before the
    // frame is looked up, so they are in place both for the code jumped to and for the unhandled
    // case below.
    for (int i = 0; i < 4; ++i) {
        c->regs[REG_EXCEPTION + i] = a[i];
    }
    uint64_t nXp = c->regs[REG_XP];
    // XP points to the current exception frame, whose first 8 bytes are the target code's offset
    // and then its handle. A frame that translates turns the throw into a jump, and null is
    // returned because the call itself did not fail.
    if (const auto* pFrame = static_cast<const uint8_t*>(Translate(c, nXp, 8))) {
        uint32_t nOffset;
        uint32_t hCode;
        std::memcpy(&nOffset, pFrame, 4);
        std::memcpy(&hCode, pFrame + 4, 4);
        c->ipOffset = nOffset;
        // A target in the same code object just needs a new offset; a change of handle must be
        // announced with FLAG_FAR_JUMP.
        if (hCode != c->ipHandle) {
            c->ipHandle = hCode;
            c->RaiseFlags(FLAG_FAR_JUMP);
        }
        return nullptr;
    }
    // Reached when XP leads to no readable frame. If the low half of the first value is
    // 0x80000000, it is sign-extended to 0xFFFFFFFF80000000 and the second value is taken as the
    // address of a message text. Any other value ends in the fixed text.
    uint64_t& r144 = c->regs[REG_EXCEPTION];
    if (uint32_t(r144) == 0x80000000u) {
        r144 |= 0xFFFFFFFF00000000ull;
        SSystem::SString strText;
        if (vcsReadText(c, c->regs[REG_EXCEPTION + 1], strText)) {
            // strText is destroyed on return, so the message is handed to the context and the
            // context's pointer is returned.
            c->SetErrorMessage(strText.GetText());
            return c->errorMessage;
        }
    }
    return g_pwszUnhandledThrow;
}

// --- mathematics ---

template <double (*F)(double)>
const char16_t* SysMath(Context* c, uint64_t* a) {
    // F is a template argument, so every function gets its own handler with the plain
    // SystemCallHandler signature that the table needs. A domain error such as log(-1) yields a
    // NaN in acc and no error text.
    c->regs[REG_ACC] = FromDouble(F(AsDouble(a[0])));
    return nullptr;
}

// The std functions are overloaded for several types; this wrapper and those after it give SysMath
// one function of double to name as its template argument.
double Log(double x) {
    return std::log(x);
}
double Log10(double x) {
    return std::log10(x);
}
double Sqrt(double x) {
    return std::sqrt(x);
}
double Sin(double x) {
    return std::sin(x);
}
double Cos(double x) {
    return std::cos(x);
}
double Tan(double x) {
    return std::tan(x);
}
double Asin(double x) {
    return std::asin(x);
}
double Acos(double x) {
    return std::acos(x);
}
double Atan(double x) {
    return std::atan(x);
}

const char16_t* SysFabs(Context* c, uint64_t* a) {
    // Clearing the sign bit is enough and needs no conversion: -2.0 is 0xC000000000000000 and
    // becomes 0x4000000000000000.
    c->regs[REG_ACC] = a[0] & 0x7FFFFFFFFFFFFFFFull;
    return nullptr;
}

const char16_t* SysPow(Context* c, uint64_t* a) {
    c->regs[REG_ACC] = FromDouble(std::pow(AsDouble(a[0]), AsDouble(a[1])));
    return nullptr;
}

const char16_t* SysAtan2(Context* c, uint64_t* a) {
    // The argument order is that of C: slot 0 is y and slot 1 is x.
    c->regs[REG_ACC] = FromDouble(std::atan2(AsDouble(a[0]), AsDouble(a[1])));
    return nullptr;
}

const char16_t* SysRound(Context* c, uint64_t* a) {
    // Ties to even: the rounding mode of the processor's default set-up.
    c->regs[REG_ACC] = uint64_t(ToInt64(std::nearbyint(AsDouble(a[0]))));
    return nullptr;
}

const char16_t* SysFloor(Context* c, uint64_t* a) {
    c->regs[REG_ACC] = uint64_t(ToInt64(std::floor(AsDouble(a[0]))));
    return nullptr;
}

// --- atomic operations ---

template <uint64_t (*F)(uint64_t, uint64_t), bool kOld>
const char16_t* SysAtomic(Context* c, uint64_t* a) {
    // Both locks are taken before the address is translated and released in reverse order. The
    // read, the operation and the write are one step for everyone who holds mutexGlobalAtomic, but
    // not for code that writes the same memory without it.
    vcsAssertLock();
    mutexGlobalAtomic->Lock();
    void* p = Translate(c, a[0], 8);
    if (p != nullptr) {
        uint64_t nOld;
        std::memcpy(&nOld, p, 8);
        uint64_t nNew = F(nOld, a[1]);
        std::memcpy(p, &nNew, 8);
        // With 5 in memory and 3 as operand, AtomicAdd stores 8 and returns 8, while AtomicXchg
        // stores 3 and returns the old 5.
        c->regs[REG_ACC] = kOld ? nOld : nNew;
    } else {
        c->regs[REG_ACC] = 0;
    }
    mutexGlobalAtomic->Unlock();
    vcsAssertUnlock();
    return nullptr;
}

uint64_t OpXchg(uint64_t, uint64_t b) {
    return b;
}
// Unsigned arithmetic wraps modulo 2^64, so negative operands work as well: adding
// 0xFFFFFFFFFFFFFFFF to 5 gives 4.
uint64_t OpAdd(uint64_t a, uint64_t b) {
    return a + b;
}
uint64_t OpSub(uint64_t a, uint64_t b) {
    return a - b;
}
uint64_t OpOr(uint64_t a, uint64_t b) {
    return a | b;
}
uint64_t OpAnd(uint64_t a, uint64_t b) {
    return a & b;
}
uint64_t OpXor(uint64_t a, uint64_t b) {
    return a ^ b;
}

// --- locks ---

const char16_t* SysLockSystem(Context* c, uint64_t* a) {
    // This value is what the caller gets when its context is not in RUN_RUNNING at entry and no
    // wait is made.
    uint32_t r = 2;
    const bool bInfinite = a[0] == ~uint64_t(0);
    int64_t nLeft = int64_t(a[0]);
    while (std::atomic_ref<uint32_t>(c->runState).load(std::memory_order_seq_cst) == RUN_RUNNING) {
        SystemLockWait pfnWait = g_pfnLockWait.load();
        if (bInfinite) {
            // An endless wait is still cut into slices, so that a change of the run state is
            // noticed between them.
            r = pfnWait(30);
            if (r == 0) {
                break;
            }
            continue;
        }
        // A timeout of 25 is waited as 10, 10 and 5 and then ends with 4. A timeout of 0 still
        // makes one attempt with an empty slice, so it serves as a try-lock.
        uint32_t nSlice = nLeft < 10 ? uint32_t(nLeft < 0 ? 0 : nLeft) : 10;
        r = pfnWait(nSlice);
        if (r == 0) {
            break;
        }
        // The budget counts slice lengths and not the time that really passed; a wait that returns
        // early uses up its whole slice.
        nLeft -= nSlice;
        if (nLeft <= 0) {
            r = 4;
            break;
        }
    }
    c->regs[REG_ACC] = uint64_t(int64_t(int32_t(r)));
    return nullptr;
}

const char16_t* SysUnlockSystem(Context* c, uint64_t*) {
    SSystem::g_mutexGlobal->Release();
    c->regs[REG_ACC] = 0;
    return nullptr;
}

const char16_t* SysUnlockAllSystem(Context* c, uint64_t*) {
    c->regs[REG_ACC] = SSystem::g_mutexGlobal->ReleaseAll();
    return nullptr;
}

const char16_t* SysQuickLock(Context*, uint64_t*) {
    // Unlike SysLockSystem, this has no timeout and does not look at the run state while it waits.
    mutexQuickLock->Lock();
    return nullptr;
}

const char16_t* SysQuickUnlock(Context*, uint64_t*) {
    // Leaving a lock this thread does not hold would break it for its owner.
    if (mutexQuickLock->IsLockedByCurrentThread()) {
        mutexQuickLock->Unlock();
    }
    return nullptr;
}

// --- time and sleeping ---

const char16_t* SysSleepFrame(Context* c, uint64_t* a) {
    c->SleepFrames(int64_t(a[0]));
    return nullptr;
}

const char16_t* SysCurrentMilliSec(Context* c, uint64_t*) {
    c->regs[REG_ACC] = vslGetTickCount64();
    return nullptr;
}

const char16_t* SysGetPerformanceCounter(Context* c, uint64_t*) {
    uint64_t n = 0;
    // If the counter cannot be read, the millisecond count stands in, so the call still returns a
    // time value.
    if (!Platform::QueryPerformanceCounter(&n)) {
        n = Platform::GetMillisecondCount();
    }
    c->regs[REG_ACC] = n;
    return nullptr;
}

const char16_t* SysGetPerformanceFrequency(Context* c, uint64_t*) {
    c->regs[REG_ACC] = Platform::GetPerformanceFrequency();
    return nullptr;
}

const char16_t* SysSleepMilliSec(Context* c, uint64_t* a) {
    // A running thread sleeps in slices, so that one told to stop (or being
    // aborted) leaves the sleep within a slice.
    auto State = [c] {
        return std::atomic_ref<uint32_t>(c->runState).load(std::memory_order_seq_cst);
    };
    // A context that is not running at entry is not watched and sleeps its full time; without this
    // test it would leave the loop at once.
    const bool bWatch = State() == RUN_RUNNING;
    uint32_t nLeft = uint32_t(a[0]);
    while (nLeft != 0) {
        if (bWatch && State() != RUN_RUNNING) {
            break;
        }
        // 25 ms are slept as 10, 10 and 5; a time of 0 does not enter the loop.
        uint32_t nSlice = nLeft < 10 ? nLeft : 10;
        Platform::Sleep(nSlice);
        nLeft -= nSlice;
    }
    return nullptr;
}

const char16_t* SysCurrentLocalDate(Context* c, uint64_t* a) {
    void* p = Translate(c, a[0], sizeof(SSystem::DATE_TIME));
    if (p == nullptr) {
        return u"invalid pointer (SSystem::CurrentLocalDate)";
    }
    // The date is filled in a local object and then copied, so the VM address needs no particular
    // alignment.
    SSystem::DATE_TIME date{};
    date.LoadLocalTime();
    std::memcpy(p, &date, sizeof(date));
    return nullptr;
}

const char16_t* SysDifferenceInLocalTime(Context* c, uint64_t* a) {
    // The limit keeps the byte length a[1] * 2 from wrapping. A name buffer that does not
    // translate is passed as null with size 0, and the bias is still returned.
    auto* pName =
        a[1] <= 0x7FFFFFFF ? static_cast<char16_t*>(Translate(c, a[0], a[1] * 2)) : nullptr;
    int32_t nBias = vslGetTimeZone(pName, pName != nullptr ? uint32_t(a[1]) : 0);
    c->regs[REG_ACC] = uint64_t(int64_t(nBias));
    return nullptr;
}

// --- platform ---

const char16_t* SysGetMemoryStatus(Context* c, uint64_t* a) {
    void* p = Translate(c, a[0], sizeof(SSystem::MEMORY_STATUS));
    if (p == nullptr) {
        return u"invalid pointer (SSystem::GetMemoryStatus)";
    }
    SSystem::MEMORY_STATUS status{};
    vslGetMemoryStatus(status);
    std::memcpy(p, &status, sizeof(status));
    return nullptr;
}

const char16_t* SysGetPlatformInformation(Context* c, uint64_t* a) {
    void* p = Translate(c, a[0], sizeof(SSystem::PLATFORM_INFORMATION));
    if (p == nullptr) {
        return u"invalid pointer (SSystem::GetPlatformInformation)";
    }
    SSystem::PLATFORM_INFORMATION info{};
    SSystem::GetPlatformInformation(info);
    // The structure is handled as eight 32-bit words, and these 32 bytes are all that reach VM
    // memory. Word 0 is cleared whatever the platform reported.
    uint32_t words[8];
    std::memcpy(words, &info, sizeof(words));
    words[0] = 0;
    SSystem::SEnvironment* pEnvironment = c->vm != nullptr ? c->vm->GetEnvironment() : nullptr;
    // Word 4 keeps the platform's value unless the environment enables the JIT compiler. It is
    // then 0x73 when bit 0x10 of the CPU features is set, and 0x11 otherwise.
    if (pEnvironment != nullptr && pEnvironment->IsEnabledMirel2JITCompiler()) {
        words[4] = 1;
        words[4] |= (vslGetCpuFeatures() & 0x10) != 0 ? 0x73 : 0x11;
    }
    std::memcpy(p, words, sizeof(words));
    return nullptr;
}

const char16_t* SysGetCPUFamily(Context* c, uint64_t*) {
    c->regs[REG_ACC] = 0;
    return nullptr;
}

const char16_t* SysGetCPUFeatures(Context* c, uint64_t*) {
    c->regs[REG_ACC] = vslGetCpuFeatures();
    return nullptr;
}

const char16_t* SysGetLogicalProcessorCount(Context* c, uint64_t*) {
    c->regs[REG_ACC] = vslGetLogicalProcessorCount();
    return nullptr;
}

const char16_t* SysGetModuleExportFunction(Context* c, uint64_t* a) {
    // Cleared first, so that the early return and a failed lookup of the name both leave 0 instead
    // of a stale value.
    c->regs[REG_ACC] = 0;
    SSystem::SString strName;
    if (c->vm == nullptr || !vcsReadText(c, a[0], strName)) {
        return nullptr;
    }
    SSystem::SString strSecond;
    // The second name is optional: a zero or unreadable address is passed on as null and does not
    // fail the call.
    bool bSecond = a[1] != 0 && vcsReadText(c, a[1], strSecond);
    c->regs[REG_ACC] =
        c->vm->GetFunctionAddress(strName.GetText(), bSecond ? strSecond.GetText() : nullptr);
    return nullptr;
}

// Accepts the call and leaves acc as it was. Two rows of the table share it, SSystem::Assert and
// SSystem::SetMemoryAllocationMode.
const char16_t* SysNothing(Context*, uint64_t*) {
    return nullptr;
}

const char16_t* SysMessageBox(Context* c, uint64_t* a) {
    SSystem::SString strText;
    SSystem::SString strCaption;
    bool bText = vcsReadText(c, a[0], strText);
    bool bCaption = vcsReadText(c, a[1], strCaption);
    // The window of d's handle, cast by the window library's resolver.
    MirelGL::MGLAbstractWindow* pWindow = nullptr;
    MessageBoxWindowResolver pfnResolver = g_pfnMessageBoxWindow.load();
    if (pfnResolver != nullptr && c->vm != nullptr && a[3] != 0) {
        // The lock is held over the lookup and the resolver, so an installed resolver runs with
        // the VM locked. It is released before the box is shown.
        c->vm->Lock();
        pWindow = pfnResolver(c->vm->GetObject(vcsPointerHandle(a[3])));
        c->vm->Unlock();
    }
    int32_t n =
        vslMessageBox(bText ? strText.GetText() : nullptr,
                      bCaption ? strCaption.GetText() : nullptr, int32_t(uint32_t(a[2])), pWindow);
    c->regs[REG_ACC] = uint64_t(int64_t(n));
    return nullptr;
}

}  // namespace

MessageBoxWindowResolver SetMessageBoxWindowResolver(MessageBoxWindowResolver pfn) {
    return g_pfnMessageBoxWindow.exchange(pfn);
}

SystemLockWait SetSystemLockWait(SystemLockWait pfnWait) {
    return g_pfnLockWait.exchange(pfnWait != nullptr ? pfnWait : &DefaultLockWait);
}

// The third column is the number of argument slots each call reads; the
// formatting calls read their format's arguments only as far as the stack
// object reaches.
const SYSCALL_ENTRY entrySysCall[] = {
    {"SSystem::Assert", &SysNothing, 0},
    {"SSystem::AtomicAdd", &SysAtomic<&OpAdd, false>, 2},
    {"SSystem::AtomicAnd", &SysAtomic<&OpAnd, false>, 2},
    {"SSystem::AtomicOr", &SysAtomic<&OpOr, false>, 2},
    {"SSystem::AtomicSub", &SysAtomic<&OpSub, false>, 2},
    {"SSystem::AtomicXchg", &SysAtomic<&OpXchg, true>, 2},
    {"SSystem::AtomicXor", &SysAtomic<&OpXor, false>, 2},
    {"SSystem::CurrentLocalDate", &SysCurrentLocalDate, 1},
    {"SSystem::CurrentMilliSec", &SysCurrentMilliSec, 0},
    {"SSystem::DifferenceInLocalTime", &SysDifferenceInLocalTime, 2},
    {"SSystem::GetCPUFamily", &SysGetCPUFamily, 0},
    {"SSystem::GetCPUFeatures", &SysGetCPUFeatures, 0},
    {"SSystem::GetLogicalProcessorCount", &SysGetLogicalProcessorCount, 0},
    {"SSystem::GetMemoryStatus", &SysGetMemoryStatus, 1},
    {"SSystem::GetModuleExportFunction", &SysGetModuleExportFunction, 2},
    {"SSystem::GetPerformanceCounter", &SysGetPerformanceCounter, 0},
    {"SSystem::GetPerformanceFrequency", &SysGetPerformanceFrequency, 0},
    {"SSystem::GetPlatformInformation", &SysGetPlatformInformation, 1},
    {"SSystem::LockSystem", &SysLockSystem, 1},
    {"SSystem::MessageBox", &SysMessageBox, 4},
    {"SSystem::QuickLock", &SysQuickLock, 0},
    {"SSystem::QuickUnlock", &SysQuickUnlock, 0},
    {"SSystem::SetMemoryAllocationMode", &SysNothing, 0},
    {"SSystem::SleepFrame", &SysSleepFrame, 1},
    {"SSystem::SleepMilliSec", &SysSleepMilliSec, 1},
    {"SSystem::Trace", &SysTrace, 1},
    {"SSystem::UnlockAllSystem", &SysUnlockAllSystem, 0},
    {"SSystem::UnlockSystem", &SysUnlockSystem, 0},
    {"acos", &SysMath<&Acos>, 1},
    {"asin", &SysMath<&Asin>, 1},
    {"atan", &SysMath<&Atan>, 1},
    {"atan2", &SysAtan2, 2},
    {"cos", &SysMath<&Cos>, 1},
    {"fabs", &SysFabs, 1},
    {"floor", &SysFloor, 1},
    {"free", &SysFree, 1},
    {"log", &SysMath<&Log>, 1},
    {"log10", &SysMath<&Log10>, 1},
    {"malloc", &SysMalloc, 1},
    {"memmove", &SysMemmove, 3},
    {"memset", &SysMemset, 3},
    {"object_delete", &SysObjectDelete, 1},
    {"object_new", &SysObjectNew, 1},
    {"object_shared_new", &SysObjectSharedNew, 1},
    {"pow", &SysPow, 2},
    {"realloc", &SysRealloc, 2},
    {"round", &SysRound, 1},
    {"shared_malloc", &SysSharedMalloc, 1},
    {"sin", &SysMath<&Sin>, 1},
    {"sprintf_s", &SysSprintf, 3},
    {"sqrt", &SysMath<&Sqrt>, 1},
    {"tan", &SysMath<&Tan>, 1},
    {"throw_exception", &SysThrowException, 4},
    {"vsprintf_s", &SysVsprintf, 4},
};

const uint32_t countSysCall = sizeof(entrySysCall) / sizeof(entrySysCall[0]);
// Adding or removing a row means changing this number as well. The sort order of the rows is not
// checked here.
static_assert(sizeof(entrySysCall) / sizeof(entrySysCall[0]) == 54, "54 system calls");

}  // namespace VCSMirel2Processor

VCSMirel2Processor::SystemCallHandler vcsFindSystemCall(const char16_t* pwszName) {
    using namespace VCSMirel2Processor;
    if (pwszName == nullptr || countSysCall == 0) {
        return nullptr;
    }
    // Signed bounds let hi become -1 when the name sorts before the first row. "free" is found
    // through rows 26, 40, 33, 36, 34 and 35. Capitals sort before small letters, so the SSystem
    // rows come first.
    int64_t lo = 0;
    int64_t hi = int64_t(countSysCall) - 1;
    while (lo <= hi) {
        int64_t mid = (lo + hi) / 2;
        const char* pszRow = entrySysCall[mid].name;
        // Narrow bytes as signed values, UTF-16 units as unsigned, until they
        // differ or the row's name ends.
        int nCompare = 0;
        for (size_t i = 0;; ++i) {
            int nRow = int(static_cast<signed char>(pszRow[i]));
            int nWanted = int(pwszName[i]);
            // A row that is a prefix of the wanted name compares lower, because its ending 0 is
            // less than the next unit: "log" against "log10" sends the search upward.
            if (nRow != nWanted) {
                nCompare = nRow < nWanted ? -1 : 1;
                break;
            }
            if (nRow == 0) {
                break;
            }
        }
        if (nCompare > 0) {
            hi = mid - 1;
        } else if (nCompare < 0) {
            lo = mid + 1;
        } else {
            return entrySysCall[mid].handler;
        }
    }
    return nullptr;
}

bool vcsReadText(VCSMirel2Processor::Context* c, uint64_t nPointer, SSystem::SString& strText,
                 uint32_t nCheck) {
    using namespace VCSMirel2Processor;
    if (c == nullptr || c->translateLocked == nullptr) {
        return false;
    }
    VCSMirel2::BUFFER_INFO info{};
    const uint32_t nOffset = VCSMirel2::vcsPointerOffset(nPointer);
    if (c->translateLocked(c, info, nOffset, VCSMirel2::vcsPointerHandle(nPointer)) == 0 ||
        info.m_pHost == nullptr) {
        return false;
    }
    const uint32_t d = nOffset - info.m_nBase;
    // With the default nCheck of 2 an address at the exact end of the object fails; with 0 it
    // passes and reads as an empty text. strText is not changed on failure.
    if (int32_t(d) < 0 || uint64_t(d) + nCheck > info.m_nSize) {
        return false;
    }
    // Up to the NUL, never past the object's end; VM code may pass an odd
    // address, so the units are read byte-wise.
    const uint8_t* p = static_cast<uint8_t*>(info.m_pHost) + d;
    // An odd last byte is ignored, so 7 remaining bytes give 3 units. The cap keeps the index 2 *
    // n + 1 within 32 bits and the length within the int that SetBufferLength takes.
    const uint32_t nUnits =
        (info.m_nSize - d) / 2 < 0x7FFFFFFF ? (info.m_nSize - d) / 2 : 0x7FFFFFFF;
    uint32_t n = 0;
    while (n < nUnits && (p[2 * n] | p[2 * n + 1]) != 0) {
        ++n;
    }
    char16_t* pOut = strText.ReserveBuffer(n);
    // The address was good, so a missing buffer gives an empty text and still counts as success.
    if (pOut == nullptr) {
        strText.AssignText(u"");
        return true;
    }
    if (n != 0) {
        std::memcpy(pOut, p, size_t(n) * 2);
    }
    strText.SetBufferLength(int(n));
    return true;
}
