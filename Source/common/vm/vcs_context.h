// The processor of the Mirel2 VM: one context per VM thread (registers,
// instruction pointer, interrupt flags, translation caches and the routine
// tables the interpreter dispatches through), the interpreter loop, and the
// processor-wide stop-the-world lock.
//
// The context is a plain record whose layout generated code addresses
// directly: every field's offset is fixed below with a static_assert, and
// code generators take offsets from offsetof, never from numbers.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/system/s_synchronism.h"
#include "common/vm/vcs_object.h"
#include "platform/core/qgx_export.h"

namespace VCSMirel2 {
class VirtualMachine;
class ExecutableModule;
}  // namespace VCSMirel2

namespace VCSMirel2Processor {

using VCSMirel2::BUFFER_INFO;

class ContextShell;

// Bits of the context's flag word (and of maskGlobalInterrupt).
enum : uint32_t {
    FLAG_STACK_GROW = 0x1,             // push or call below the stack object
    FLAG_FAR_JUMP = 0x2,               // ipHandle changed
    FLAG_OBJECT_MODE = 0x4,            // opcode 00-7F
    FLAG_SYSTEM_CALL = 0x8,            // sysCallNumber requested
    FLAG_READ_FAULT = 0x100,           // memory read fault
    FLAG_WRITE_FAULT = 0x200,          // memory write fault
    FLAG_STACK_OVERFLOW = 0x400,       // the stack cannot grow
    FLAG_INVALID_INSTRUCTION = 0x800,  // undefined opcode, empty extension slot
    FLAG_ZERO_DIVISION = 0x1000,       // zero divisor, INT64_MIN / -1
    FLAG_STACK_MISALIGNED = 0x2000,    // sp not a multiple of 8 after add.sp
    FLAG_ERROR_MESSAGE = 0x10000,      // errorMessage holds the text
    FLAG_STOP_THE_WORLD = 0x10000000,  // only in maskGlobalInterrupt
    FLAG_RUN_STATE_CHANGED = 0x20000000,
    FLAG_INTERRUPT_REQUEST = 0x40000000,
};

// Registers with names.
enum : uint32_t {
    REG_ACC = 0,
    REG_SP = 8,
    REG_BP = 9,
    REG_TP = 10,
    REG_XP = 13,
    REG_YP = 14,
    REG_ZP = 15,
    REG_EXCEPTION = 144,  // r144-r147: the values of a raised exception
    REG_ZERO = 240,
    REG_ONE = 241,
    REG_FILL = 242,
    REG_FFFFFFFF = 243,
    REG_FFFF = 244,
    REG_FF = 245,
    REG_DOUBLE_ONE = 249,
    REG_PI = 250,
};

// Memory type codes of the load and store instructions.
enum : uint32_t {
    MEMORY_64 = 0,
    MEMORY_INT32 = 1,
    MEMORY_INT16 = 2,
    MEMORY_INT8 = 3,
    MEMORY_FLOAT = 4,
    MEMORY_UINT32 = 5,
    MEMORY_UINT16 = 6,
    MEMORY_UINT8 = 7,
};

// Run states.
enum : uint32_t {
    RUN_FINISHED = 0,
    RUN_RUNNING = 1,
    RUN_SUSPENDED = 2,
    RUN_SLEEPING = 3,
};

class QGX_EXPORT Context {
public:
    // An instruction routine; also the form of a native entry (opcode FF):
    // it takes the context, does its work, moves ipOffset and sets flags.
    using InstructionRoutine = void (*)(Context* pContext);
    // Typed general-memory access by VM address (offset, handle): a load
    // gives the extended value (0 and FLAG_READ_FAULT on a fault), a store
    // writes the type's bytes (nothing and FLAG_WRITE_FAULT on a fault).
    using LoadRoutine = uint64_t (*)(Context* pContext, uint32_t nOffset, uint32_t hObject);
    using StoreRoutine = void (*)(Context* pContext, uint32_t nOffset, uint32_t hObject,
                                  uint64_t nValue);
    // Fills the record for the handle as a whole. translate gives the
    // record's address, or null (size 0) on failure; translateLocked gives
    // non-zero on success.
    using TranslateRoutine = BUFFER_INFO* (*)(Context* pContext, BUFFER_INFO& info,
                                              uint32_t nOffset, uint32_t hObject);
    using TranslateLockedRoutine = int (*)(Context* pContext, BUFFER_INFO& info, uint32_t nOffset,
                                           uint32_t hObject);
    // Plain typed reads and writes at a host address (frame instructions).
    using ReadRoutine = uint64_t (*)(const void* pHost);
    using WriteRoutine = void (*)(void* pHost, uint64_t nValue);

    // The static tables every context copies at initialisation.
    static const InstructionRoutine s_mainHandlers[256];
    static const LoadRoutine s_mainLoaders[8];
    static const StoreRoutine s_mainStorers[8];
    static const ReadRoutine s_frameReaders[8];
    static const WriteRoutine s_frameWriters[8];
    // Length in bytes of each opcode's instruction (1 for those that only
    // raise a flag).
    static const uint8_t s_instructionLength[256];

    // --- the record (field order and offsets are fixed) ---
    alignas(16) uint64_t regs[256];
    InstructionRoutine handlers[256];
    LoadRoutine loaders[8];
    StoreRoutine storers[8];
    BUFFER_INFO stackSegment;
    BUFFER_INFO readCache[4];          // entry i for handles with (h & 3) == i
    BUFFER_INFO writeCache[4];         // the same for stores
    uint32_t translationValid;         // bit i: translationTable[i] is valid
    BUFFER_INFO translationTable[32];  // entry (h ^ (h >> 21)) & 31
    uint32_t ipOffset;
    uint32_t ipHandle;
    uint32_t flags;  // atomic OR and AND from other threads
    uint32_t sysCallNumber;
    uint32_t runState;
    char16_t* errorMessage;
    int64_t sleepFrames;
    const uint8_t* codeImage;    // byte 0 of the current code image
    const uint8_t* nativeImage;  // its native-entry table (32-bit offsets), or null
    TranslateRoutine translate;
    TranslateLockedRoutine translateLocked;
    VCSMirel2::VirtualMachine* vm;
    ContextShell* owner;
    // The native code compiler's own translation records, four of them,
    // chosen by the compiler (the interpreter never reads them).
    BUFFER_INFO compilerCache[4];
    // Bytes of the current code image: no opcode or operand is read at or
    // past this offset.
    uint32_t codeSize;
    // Base of the current module's native code region: a native entry is
    // nativeBase + the 32-bit value at nativeImage + ipOffset.
    const uint8_t* nativeBase;
    // The image as it was before the compiler patched it (or null): an FF
    // is a native entry only where the original byte was not FF, so that
    // code jumping into the middle of an entry-table word never calls
    // through it.
    const uint8_t* nativeOrigin;
    // The script context (an Ondrel ODContext) attached while compiled
    // script code runs on this context; null otherwise. The VM never reads
    // it; the script runtime's natives do.
    void* scriptContext;
    // Non-zero once a translation since the last ClearCaches came from an
    // object whose memory can change without NoteMappingChange (any object
    // but the VM's own buffers): such translations are dropped after every
    // system call.
    uint32_t translationVolatile;
    // The VM address (offset, handle) of the last general load or store
    // that faulted (FLAG_READ_FAULT or FLAG_WRITE_FAULT from a translation
    // that did not hold the access); a host reading the fault tells an
    // access just at an object's end from one past it. Frame and stack
    // faults leave it alone.
    uint32_t faultOffset;
    uint32_t faultHandle;
    // Moves on by one whenever code starts running on this context (each
    // pass of the loop, ExecuteCoreWith) and whenever the stack translation
    // or the compiler's translation records are written outside a pass
    // (Initialize, ClearCaches, AttachStack, the shell's AttachCode): both
    // records are as someone found them while it reads the same (see
    // NativeBinding::OutsideVMScope). Only the thread running the context
    // writes it.
    uint32_t attachEpoch;
    // Called by the interpreter loop when a pass would end with nothing but
    // FLAG_FAR_JUMP raised and no global request pending: true when the
    // routine bound the new code handle as the owner's AttachCode would
    // bind it and cleared the flag, so that the loop goes on with
    // codeImage, codeSize and ipOffset as they are now; false (nothing
    // changed) ends the pass as usual. Null: every far jump ends the pass.
    // A shell sets it to keep calls between the code of two modules it has
    // bound before inside one pass.
    bool (*rebindFarJump)(Context* pContext);
    // The code the owner bound before, for a far jump to take again without
    // asking it (what rebindFarJump would bind): an entry holds for its
    // code handle while the mapping generation is its own and equals
    // farGeneration, the vm is its own, the default translation runs
    // without volatile entries, the stack object is the one translated and
    // the thread runs. A generation of 0 never holds.
    struct FAR_BINDING {
        uint64_t generation;
        const VCSMirel2::VirtualMachine* vm;
        const uint8_t* codeImage;
        const uint8_t* nativeImage;
        const uint8_t* nativeBase;
        const uint8_t* nativeOrigin;
        uint32_t codeSize;
        uint32_t handle;
        // The native entry (past its stub's saves) that native code taking
        // this binding last found at entryOffset through the checks of the
        // 0xFF instruction, or null. Only native code fills it; it holds as
        // long as the binding does, and whoever writes the binding empties
        // it (the images of one binding change only with the generation).
        const uint8_t* entryTarget;
        uint32_t entryOffset;
        uint32_t entryReserved;
    };
    FAR_BINDING farBindings[2];
    // The mapping generation the owner's attachment (its stack translation
    // included) holds for, or 0.
    uint64_t farGeneration;
    // The interpreter loop's answers to which element access a system call
    // of an index makes itself (StandardVM::FindElementAccess), one per
    // index & 15, each kept while the binding stamp, the VM and the code
    // handle are those it was found for. Zeros: none (the stamp never reads
    // 0).
    struct ElementCallAnswer {
        uint64_t m_nStamp;
        const void* m_pVm;
        uint64_t m_nKey;        // code handle << 32 | call index
        const void* m_pAccess;  // the description, or null: the usual way
    };
    ElementCallAnswer elementCalls[16];
    // Native code's key of what its call sites found of this context: a
    // call site's record that holds this key was checked against the
    // bindings, the VM and the D6 routine this context has now, so the site
    // skips those tests. 0: none yet (no record holds 0). Whatever changes
    // the VM or a routine of the handlers table sets it to 0
    // (SetInstructionRoutine, Initialize, the thread's attachment), and a
    // change of the bindings (NativeBinding::AdvanceBindingStamp) sets every
    // context's to 0; native code takes a fresh key from a process-wide
    // count when it finds 0.
    uint64_t nativeSiteKey;

    // --- operations ---
    Context();
    ~Context();
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    // A fresh context whose sp is (stack handle, stack offset).
    void Initialize(uint32_t nStackOffset, uint32_t hStack);
    // All registers 0, then the constant registers.
    void InitRegisters();
    // Forgets every cached translation.
    void ClearCaches();
    // Sets the routine of one opcode in the handlers table; native code
    // sees the change at its next call site. Write the table through this
    // (or set nativeSiteKey to 0 after writing it) once code has run.
    void SetInstructionRoutine(uint8_t nOpcode, InstructionRoutine pfnRoutine);
    // Takes this context's native-site key back (nativeSiteKey).
    void ForgetNativeSiteKey();
    // Takes every context's key back: the bindings changed.
    static void ForgetNativeSiteKeys();
    // Host address of length bytes at a VM address through translateLocked,
    // or null.
    void* GetHostPointer(uint32_t nOffset, uint32_t hObject, uint32_t nLength);
    // The interpreter loop; returns the flags that stopped it.
    uint32_t ExecuteCore();
    // Binds ipHandle's code from farBindings when an entry holds (see
    // there) and clears FLAG_FAR_JUMP: true; false with nothing changed.
    bool RebindKeptFarJump();
    // Whether handlers, loaders and storers are the static tables.
    bool HasStandardTables() const;
    // The interpreter loop with HasStandardTables already answered: true
    // runs the loop that inlines the standard routines.
    uint32_t ExecuteCoreWith(bool bStandardTables);
    // The system call numbered sysCallNumber, made from inside the loop when
    // the VM binds a native with an inline variant for it (see
    // VirtualMachine::CallInlineNative): the slots are found and checked as
    // the shell's OnSystemCall finds them, ipOffset is nReturnOffset while
    // the variant runs, and an error text it returns is set as the error
    // message. False, with nothing done, when the call must leave the loop
    // as usual (FLAG_SYSTEM_CALL). Native code reaches it the same way.
    // FLAG_SYSTEM_CALL is not raised for a call made here: on the ordinary
    // way the shell clears it before the native runs, so no code sees it
    // either way. A call is made here only where the ordinary way would give
    // the same: the slots the native declares inside the stack, the stack
    // pointer on the slot grid, no global request pending (a stopped world
    // is waited for before a system call), and a VM whose inline variant
    // does all of the native's work without leaving VM state to be re-read
    // between passes. A shell that must see every system call in its
    // OnSystemCall installs a D6 routine of its own (non-standard tables
    // never call this).
    bool CallInlineSystemCall(uint32_t nReturnOffset);
    // The slots of an inline system call at sp, or null when the call must
    // take the ordinary way: no VM or stack, a global request pending, sp
    // outside the stack or off the slot grid. Native code stores only sp's
    // low word, which is read alone (a wider load just after the store
    // would wait for it to retire).
    uint8_t* FindInlineSlots();
    // Native code's D6 at nPacked's low word, its call index in the high
    // word (read from the instruction when the code was compiled): what the
    // standard routine does, without reading the instruction again. A
    // context with a D6 routine of its own runs that routine instead. The
    // signature is that of the routines native code calls with the context.
    static void NativeSystemCall(Context* pContext, uint64_t*, const uint64_t*, int64_t nPacked);
    // The same call in three steps, so that native code calls the inline
    // variant itself, from a call site of its own (one shared indirect call
    // predicts badly when every native passes through it):
    // NativePrepareInlineCall gives the variant and its slots, with
    // sysCallNumber and ipOffset (the return offset) set as the inline call
    // sets them, or a null variant with nothing done, when the call takes
    // NativeSystemCall's way. Native code then calls the variant on
    // (pContext, slots), and NativeFinishInlineCall with its text when that
    // is not null: a declined call raises FLAG_SYSTEM_CALL (the IP already
    // on the next instruction), an error text becomes the error message.
    struct InlineCallTarget {
        const char16_t* (*m_pfn)(Context*, uint64_t*);
        uint64_t* m_pSlots;
    };
    static InlineCallTarget NativePrepareInlineCall(Context* pContext, int64_t nPacked);
    static void NativeFinishInlineCall(Context* pContext, const char16_t* pwszResult);
    // Stores a run state under g_csmutexGlobal and raises
    // FLAG_RUN_STATE_CHANGED; returns the previous state.
    uint32_t SetRunState(uint32_t nState);
    // Run state 3 for count frames (negative: without end).
    void SleepFrames(int64_t nCount);
    // Keeps a copy of the text and raises FLAG_ERROR_MESSAGE; null frees the
    // copy and clears the bit.
    void SetErrorMessage(const char16_t* pwszText);
    // The instruction pointer and all registers to the debug output.
    void DumpRegisters();

    // Makes a code image the current one: its handle, bytes and size, its
    // native-entry table and its module's native code region (both may be
    // null). ipOffset is left as it is.
    void AttachCodeImage(uint32_t hCode, const uint8_t* pImage, uint32_t nSize,
                         const uint8_t* pNativeImage, const uint8_t* pNativeBase,
                         const uint8_t* pNativeOrigin = nullptr);
    // Makes a module's code image the current one (handle 0x01000000 plus
    // the module's index), with its native-entry table and native code
    // region when the module has been compiled. False when the module has
    // no index or no code.
    bool AttachModuleCode(const VCSMirel2::ExecutableModule& module);
    // Fills stackSegment for the object sp points into (translateLocked);
    // false when it does not translate (stackSegment then has size 0).
    bool AttachStack();
    // attachEpoch's step: the stack translation or the compiler's records
    // are (or may be) written from here on.
    void NoteAttachChange() { ++attachEpoch; }

    // Atomic changes of the flag word.
    void RaiseFlags(uint32_t nBits);
    void ClearFlags(uint32_t nBits);
    uint32_t GetFlags() const;

    // The default translation callbacks.
    static BUFFER_INFO* DefaultTranslate(Context* pContext, BUFFER_INFO& info, uint32_t nOffset,
                                         uint32_t hObject);
    static int DefaultTranslateLocked(Context* pContext, BUFFER_INFO& info, uint32_t nOffset,
                                      uint32_t hObject);
};

// Layout that generated code relies on.
static_assert(sizeof(BUFFER_INFO) == 24, "a translation record is 24 bytes on 64 bits");
static_assert(offsetof(BUFFER_INFO, m_nHandle) == 0 && offsetof(BUFFER_INFO, m_nBase) == 4 &&
                  offsetof(BUFFER_INFO, m_nSize) == 8 && offsetof(BUFFER_INFO, m_pHost) == 16,
              "translation record layout");
static_assert(alignof(Context) == 16, "the register file is 16-byte aligned");
static_assert(offsetof(Context, regs) == 0, "register r at 8 r");
static_assert(offsetof(Context, handlers) == 0x800);
static_assert(offsetof(Context, loaders) == 0x1000);
static_assert(offsetof(Context, storers) == 0x1040);
static_assert(offsetof(Context, stackSegment) == 0x1080);
static_assert(offsetof(Context, readCache) == 0x1098);
static_assert(offsetof(Context, writeCache) == 0x10F8);
static_assert(offsetof(Context, translationValid) == 0x1158);
static_assert(offsetof(Context, translationTable) == 0x1160);
static_assert(offsetof(Context, ipOffset) == 0x1460);
static_assert(offsetof(Context, ipHandle) == 0x1464);
static_assert(offsetof(Context, flags) == 0x1468);
static_assert(offsetof(Context, sysCallNumber) == 0x146C);
static_assert(offsetof(Context, runState) == 0x1470);
static_assert(offsetof(Context, errorMessage) == 0x1478);
static_assert(offsetof(Context, sleepFrames) == 0x1480);
static_assert(offsetof(Context, codeImage) == 0x1488);
static_assert(offsetof(Context, nativeImage) == 0x1490);
static_assert(offsetof(Context, translate) == 0x1498);
static_assert(offsetof(Context, translateLocked) == 0x14A0);
static_assert(offsetof(Context, vm) == 0x14A8);
static_assert(offsetof(Context, owner) == 0x14B0);
static_assert(offsetof(Context, compilerCache) == 0x14B8);
static_assert(offsetof(Context, codeSize) == 0x1518);
static_assert(offsetof(Context, nativeBase) == 0x1520);
static_assert(offsetof(Context, nativeOrigin) == 0x1528);
static_assert(offsetof(Context, scriptContext) == 0x1530);
static_assert(offsetof(Context, translationVolatile) == 0x1538);
static_assert(offsetof(Context, faultOffset) == 0x153C);
static_assert(offsetof(Context, faultHandle) == 0x1540);
static_assert(offsetof(Context, attachEpoch) == 0x1544);
static_assert(offsetof(Context, rebindFarJump) == 0x1548);
static_assert(offsetof(Context, farBindings) == 0x1550);
static_assert(sizeof(Context::FAR_BINDING) == 0x48);
static_assert(offsetof(Context, farGeneration) == 0x15E0);
static_assert(offsetof(Context, elementCalls) == 0x15E8);
static_assert(offsetof(Context, nativeSiteKey) == 0x17E8);
static_assert(sizeof(Context) == 0x17F0);

// The extension operations behind the prefixes E1-E5. pOperands points at
// the bytes after the prefix: sub-code c, registers d and s, and for E3 and
// E5 an imm8 (the caller has checked that they lie inside the code image).
// Returns 0 when the operation ran (the caller then moves ipOffset past the
// instruction: 4 bytes for E1, E2, E4, 5 for E3, E5), non-zero when the slot
// is empty or the operands are refused (a 128-bit operand whose pair would
// reach past r255): the caller raises FLAG_INVALID_INSTRUCTION and leaves
// ipOffset on the prefix. An operation may raise flags of its own.
QGX_EXPORT int ExecuteExtension(uint8_t nPrefix, Context& context, const uint8_t* pOperands);

// Processor-wide state.
QGX_EXPORT extern uint32_t maskGlobalInterrupt;
QGX_EXPORT extern uint32_t countRuningContext;
QGX_EXPORT extern uint32_t countAssertLocked;
// Set when the last holder releases the stop-the-world lock.
QGX_EXPORT extern const SSystem::SProcessGlobal<SSystem::SSignalEvent> signalUnlocked;
// Set by each context that stops for the lock.
QGX_EXPORT extern const SSystem::SProcessGlobal<SSystem::SSignalEvent> signalLeave;
// The locks of the quick-lock and the atomic system calls.
QGX_EXPORT extern const SSystem::SProcessGlobal<SSystem::SCriticalSection> mutexQuickLock;
QGX_EXPORT extern const SSystem::SProcessGlobal<SSystem::SCriticalSection> mutexGlobalAtomic;

// The mapping generation: it changes whenever a VM address may come to
// resolve to other host memory (objects added or taken out, buffers
// allocated, resized or freed, modules attached or detached, native code
// replaced, every take and release of the stop-the-world lock). A context
// keeps its translations across a system call only while it is unchanged.
QGX_EXPORT void NoteMappingChange();
QGX_EXPORT uint64_t GetMappingGeneration();
// The counter behind both, for the library's own reads in place.
extern std::atomic<uint64_t> g_nMappingGeneration;

inline uint8_t* Context::FindInlineSlots() {
    if (vm == nullptr || stackSegment.m_pHost == nullptr ||
        std::atomic_ref<uint32_t>(maskGlobalInterrupt).load(std::memory_order_relaxed) != 0) {
        return nullptr;
    }
    uint32_t nStackPointer;
    std::memcpy(&nStackPointer, &regs[REG_SP], sizeof(nStackPointer));
    const uint32_t nOffset = nStackPointer - stackSegment.m_nBase;
    if (nOffset > stackSegment.m_nSize) {
        return nullptr;
    }
    uint8_t* pSlots = static_cast<uint8_t*>(stackSegment.m_pHost) + nOffset;
    if ((reinterpret_cast<uintptr_t>(pSlots) & (alignof(uint64_t) - 1)) != 0) {
        return nullptr;
    }
    return pSlots;
}

inline bool Context::RebindKeptFarJump() {
    const uint64_t nGeneration = g_nMappingGeneration.load(std::memory_order_seq_cst);
    if (nGeneration != farGeneration) {
        return false;
    }
    const uint32_t nHandle =
        std::atomic_ref<const uint32_t>(ipHandle).load(std::memory_order_relaxed);
    const FAR_BINDING* pKept = &farBindings[0];
    if (pKept->handle != nHandle) {
        pKept = &farBindings[1];
        if (pKept->handle != nHandle) {
            return false;
        }
    }
    uint32_t nStackHandle;
    std::memcpy(&nStackHandle, reinterpret_cast<const uint8_t*>(&regs[REG_SP]) + 4, 4);
    if (pKept->generation != nGeneration || pKept->vm != vm || translate != &DefaultTranslate ||
        translationVolatile != 0 || stackSegment.m_pHost == nullptr ||
        stackSegment.m_nHandle != nStackHandle ||
        std::atomic_ref<const uint32_t>(runState).load(std::memory_order_seq_cst) != RUN_RUNNING) {
        return false;
    }
    codeImage = pKept->codeImage;
    codeSize = pKept->codeSize;
    nativeImage = pKept->nativeImage;
    nativeBase = pKept->nativeBase;
    nativeOrigin = pKept->nativeOrigin;
    if ((std::atomic_ref<const uint32_t>(flags).load(std::memory_order_acquire) & FLAG_FAR_JUMP) !=
        0) {
        ClearFlags(FLAG_FAR_JUMP);
    }
    return true;
}

}  // namespace VCSMirel2Processor

// The stop-the-world lock: every context leaves its interpreter loop and no
// instruction runs until the last holder releases it. Holders are counted,
// not excluded from each other.
QGX_EXPORT void vcsAssertLock();
QGX_EXPORT void vcsAssertUnlock();
// True while the calling thread holds the stop-the-world lock (it may then
// read and write VM memory without waiting for anyone).
QGX_EXPORT bool vcsHoldsWorldLock();
