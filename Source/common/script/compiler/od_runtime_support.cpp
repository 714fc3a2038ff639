// The runtime support of compiled script code: the pointer mapper, the
// registry of live script objects and the 73 natives that compiled code
// calls for every object operation.

#include "common/script/compiler/od_runtime_support.h"

#include "common/script/compiler/od_compiler_driver.h"
#include "common/script/compiler/od_native_slots.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <bit>
#include <cstring>
#include <mutex>
#include <cstdint>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "common/script/od_array.h"
#include "common/script/od_array_buffer.h"
#include "common/script/od_class.h"
#include "common/script/od_context.h"
#include "common/script/od_context_call_inline.h"
#include "common/script/od_function.h"
#include "common/script/od_generic_object.h"
#include "common/script/od_native_object.h"
#include "common/script/od_number.h"
#include "common/script/od_string.h"
#include "common/script/od_structure.h"
#include "common/script/od_reference.h"
#include "common/script/od_script.h"
#include "common/script/od_object.h"
#include "common/script/od_typed_pointer.h"
#include "common/script/library/od_core_classes.h"
#include "common/script/library/od_number_class.h"
#include "common/system/s_string.h"
#include "common/vm/vcs_outside_vm_scope.h"
#include "common/vm/vcs_virtual_machine.h"

VSL_IMPLEMENT_DYNAMIC(Ondrel::ODPointerMapper, "Ondrel::ODPointerMapper", VCSMirel2::Object)

using SSystem::SString;
using VCSMirel2::BUFFER_INFO;
using VCSMirel2Processor::Context;

namespace Ondrel {

const char16_t* const g_odNoScriptContext = u"no script context for a script runtime native";
const char16_t* const g_odInvalidScriptObject = u"invalid script object passed to a native";

// --- ODPointerMapper ---

std::atomic<int64_t> ODPointerMapper::s_nLive{0};

ODPointerMapper::ODPointerMapper(ODArrayBuffer* pBuffer, uint32_t nOffset, uint32_t nLength)
    : m_pBuffer(pBuffer), m_nOffset(nOffset), m_nLength(nLength) {
    s_nLive.fetch_add(1, std::memory_order_relaxed);
}

ODPointerMapper::~ODPointerMapper() {
    ODArrayBuffer* pBuffer = m_pBuffer;
    m_pBuffer = nullptr;
    ODObject::Release(pBuffer);
    s_nLive.fetch_sub(1, std::memory_order_relaxed);
}

int ODPointerMapper::GetBufferInfo(BUFFER_INFO& info) {
    if (m_pBuffer == nullptr || m_pBuffer->GetData() == nullptr) {
        return 0;
    }
    // The window is cut to the bytes the buffer holds now, so that no VM
    // access through the mapper can reach past them.
    const uint64_t nBufferLength = m_pBuffer->GetLength();
    if (m_nOffset > nBufferLength) {
        return 0;
    }
    const uint64_t nSize = std::min<uint64_t>(m_nLength, nBufferLength - m_nOffset);
    info.m_nBase = 0;
    info.m_nSize = uint32_t(nSize);
    info.m_pHost = m_pBuffer->GetData() + m_nOffset;
    return 1;
}

void* ODPointerMapper::GetSubBuffer(uint32_t) {
    return nullptr;
}

const char16_t* ODPointerMapper::GetVMClassName() const {
    return u"PointerMapper";
}

uint32_t ODPointerMapper::AddVMRef() {
    return std::atomic_ref<uint32_t>(m_nVMRefCount).fetch_add(1) + 1;
}

uint32_t ODPointerMapper::ReleaseVMRef() {
    return std::atomic_ref<uint32_t>(m_nVMRefCount).fetch_sub(1) - 1;
}

uint32_t ODPointerMapper::GetVMRefCount() const {
    return std::atomic_ref<const uint32_t>(m_nVMRefCount).load();
}

uint64_t ODPointerMapper::Register(VCSMirel2::VirtualMachine* pVM, ODPointerMapper* pMapper) {
    if (pMapper == nullptr) {
        return 0;
    }
    if (pVM == nullptr) {
        delete pMapper;
        return 0;
    }
    vcsAssertLock();
    const uint64_t nPointer = pVM->AddObject(pMapper, VCSMirel2::VM_HEAP_KIND_DEFAULT);
    vcsAssertUnlock();
    return nPointer;
}

ODPointerMapper* ODPointerMapper::Find(VCSMirel2::VirtualMachine* pVM, uint64_t nPointer) {
    const uint32_t hObject = VCSMirel2::vcsPointerHandle(nPointer);
    if (pVM == nullptr || hObject == 0) {
        return nullptr;
    }
    pVM->Lock();
    VCSMirel2::Object* pObject = pVM->GetObject(hObject);
    pVM->Unlock();
    return vslDynamicCast<ODPointerMapper>(pObject);
}

int64_t ODPointerMapper::GetLiveCount() {
    return s_nLive.load(std::memory_order_relaxed);
}

// --- the registry of live script objects ---

#ifdef NDEBUG
constinit std::atomic<bool> g_odLiveObjectRegistry{false};
#else
constinit std::atomic<bool> g_odLiveObjectRegistry{true};
#endif

namespace {

// Shards keyed by address, each with its own lock, so that threads making
// objects rarely wait for each other. A shard is an open-addressed table of
// addresses (linear probing, a tombstone for a removed entry): an entry
// costs no allocation of its own, and the table is rebuilt only when it
// fills up.
class LiveObjectRegistry {
public:
    static constexpr uint32_t kShards = 64;

    void Add(const void* p) {
        const uintptr_t n = reinterpret_cast<uintptr_t>(p);
        Shard& s = ShardOf(n);
        std::lock_guard<std::mutex> lock(s.m_mutex);
        s.Add(n);
    }
    void Remove(const void* p) {
        const uintptr_t n = reinterpret_cast<uintptr_t>(p);
        Shard& s = ShardOf(n);
        std::lock_guard<std::mutex> lock(s.m_mutex);
        s.Remove(n);
    }
    bool Contains(const void* p) {
        const uintptr_t n = reinterpret_cast<uintptr_t>(p);
        Shard& s = ShardOf(n);
        std::lock_guard<std::mutex> lock(s.m_mutex);
        return s.Contains(n);
    }

private:
    // Object addresses are aligned: 0 and 1 are never one.
    static constexpr uintptr_t kEmpty = 0;
    static constexpr uintptr_t kRemoved = 1;

    static uint64_t Hash(uintptr_t n) { return (uint64_t(n) >> 4) * 0x9E3779B97F4A7C15ull; }

    struct Shard {
        std::mutex m_mutex;
        std::vector<uintptr_t> m_entries;  // a power of two in length, or empty
        size_t m_nUsed = 0;                // entries plus tombstones
        size_t m_nCount = 0;               // entries

        size_t Mask() const { return m_entries.size() - 1; }
        // The index of n, or of the empty entry ending its probe.
        size_t Find(uintptr_t n) const {
            size_t i = size_t(Hash(n) >> 32) & Mask();
            while (m_entries[i] != n && m_entries[i] != kEmpty) {
                i = (i + 1) & Mask();
            }
            return i;
        }
        void Add(uintptr_t n) {
            if ((m_nUsed + 1) * 2 > m_entries.size()) {
                Rebuild();
            }
            size_t i = size_t(Hash(n) >> 32) & Mask();
            size_t nFree = SIZE_MAX;
            while (m_entries[i] != kEmpty) {
                if (m_entries[i] == n) {
                    return;
                }
                if (m_entries[i] == kRemoved && nFree == SIZE_MAX) {
                    nFree = i;
                }
                i = (i + 1) & Mask();
            }
            if (nFree == SIZE_MAX) {
                nFree = i;
                ++m_nUsed;
            }
            m_entries[nFree] = n;
            ++m_nCount;
        }
        void Remove(uintptr_t n) {
            if (m_nCount == 0) {
                return;
            }
            const size_t i = Find(n);
            if (m_entries[i] == n) {
                m_entries[i] = kRemoved;
                --m_nCount;
            }
        }
        bool Contains(uintptr_t n) const { return m_nCount != 0 && m_entries[Find(n)] == n; }
        // A table twice the entries' need (at least 64), without tombstones.
        void Rebuild() {
            size_t nSize = 64;
            while (nSize < (m_nCount + 1) * 4) {
                nSize *= 2;
            }
            std::vector<uintptr_t> old(nSize, kEmpty);
            old.swap(m_entries);
            m_nUsed = m_nCount;
            for (const uintptr_t n : old) {
                if (n != kEmpty && n != kRemoved) {
                    m_entries[Find(n)] = n;
                }
            }
        }
    };
    Shard& ShardOf(uintptr_t n) { return m_shards[Hash(n) >> 58]; }
    Shard m_shards[kShards];
};

// Made on first use and never destroyed: objects may go after static
// destruction has begun.
LiveObjectRegistry& Registry() {
    static LiveObjectRegistry* s_pRegistry = new LiveObjectRegistry();
    return *s_pRegistry;
}

// The element and member number natives, get_element_at and the natives
// of String building keep r1-r7 (the registers of compiled loops'
// variables) and the compiler's temporaries r16-r127 as the calling code
// left them, whatever script code their work runs, so that compiled code
// need not store and reload those variables around them. Their inline
// variants write r0 and r13 only.
class RuntimeCacheRegisterKeeper {
public:
    RuntimeCacheRegisterKeeper(Context* pContext, bool bKeep)
        : m_pContext(bKeep ? pContext : nullptr) {
        if (m_pContext != nullptr) {
            std::memcpy(m_cache, &m_pContext->regs[kCacheFirst], sizeof(m_cache));
            std::memcpy(m_temporaries, &m_pContext->regs[kTemporaryFirst], sizeof(m_temporaries));
        }
    }
    ~RuntimeCacheRegisterKeeper() {
        if (m_pContext != nullptr) {
            std::memcpy(&m_pContext->regs[kCacheFirst], m_cache, sizeof(m_cache));
            std::memcpy(&m_pContext->regs[kTemporaryFirst], m_temporaries, sizeof(m_temporaries));
        }
    }
    RuntimeCacheRegisterKeeper(const RuntimeCacheRegisterKeeper&) = delete;
    RuntimeCacheRegisterKeeper& operator=(const RuntimeCacheRegisterKeeper&) = delete;

private:
    static constexpr uint32_t kCacheFirst = 1;
    static constexpr uint32_t kCacheCount = 7;
    static constexpr uint32_t kTemporaryFirst = kODElementNativeKeptFirst;
    static constexpr uint32_t kTemporaryCount = kODElementNativeKeptEnd - kODElementNativeKeptFirst;
    Context* m_pContext;
    uint64_t m_cache[kCacheCount] = {};
    uint64_t m_temporaries[kTemporaryCount] = {};
};

}  // namespace

void odEnableLiveObjectRegistry() {
    g_odLiveObjectRegistry.store(true, std::memory_order_relaxed);
}

void odRegisterLiveObject(const ODObject* pObject) {
    Registry().Add(pObject);
}

void odUnregisterLiveObject(const ODObject* pObject) {
    Registry().Remove(pObject);
}

bool odIsLiveObject(const void* pObject) {
    return pObject != nullptr && g_odLiveObjectRegistry.load(std::memory_order_relaxed) &&
           Registry().Contains(pObject);
}

}  // namespace Ondrel

// --- the natives ---

using namespace Ondrel;

namespace {

using namespace Ondrel::NativeSlots;

#ifndef NDEBUG
#define OD_CHECK_SLOT(i)                    \
    do {                                    \
        if (!SlotIsLive(pArgs[(i)])) {      \
            return g_odInvalidScriptObject; \
        }                                   \
    } while (false)
#else
#define OD_CHECK_SLOT(i) \
    do {                 \
    } while (false)
#endif

#define OD_PROLOGUE                               \
    ODContext* pScript = ScriptContext(pContext); \
    if (pScript == nullptr) {                     \
        return g_odNoScriptContext;               \
    }

// The right operand of a binary operator native: a null slot becomes an
// empty untyped pointer; either way the caller holds one count.
inline ODObject* RightOperand(ODContext* pScript, uint64_t nSlot) {
    ODObject* p = Obj(nSlot);
    if (p == nullptr) {
        return pScript->NewPointer(nullptr, nullptr);
    }
    ODObject::AddRef(p);
    return p;
}

inline bool IsPointerObject(const ODObject* p) {
    return p != nullptr && (p->m_idType == ODObject::typeTypedPointer ||
                            p->m_idType == ODObject::typeStructuredPointer);
}

// The argument slots of a call native: n slots from pFirst. False when they
// would reach past the stack segment the slots lie in.
bool ArgumentSlotsFit(Context* pContext, const uint64_t* pFirst, uint64_t nCount) {
    const BUFFER_INFO& stack = pContext->stackSegment;
    // The slots' distance from the segment's start, unsigned: a place below
    // the start (or no segment, whose start is 0 and size 0) reads as one
    // far beyond the end.
    const uint64_t nBegin = uint64_t(reinterpret_cast<uintptr_t>(stack.m_pHost));
    const uint64_t nOffset = uint64_t(reinterpret_cast<uintptr_t>(pFirst)) - nBegin;
    const uint64_t nSize = stack.m_nSize;
    if (nOffset > nSize || nBegin == 0) [[unlikely]] {
        return nCount <= 0xFFFF;
    }
    return nCount <= (nSize - nOffset) / 8;
}

// Gathers n argument objects from consecutive slots: up to 15 in place,
// more in an allocated array.
class ArgumentList {
public:
    ArgumentList(const uint64_t* pSlots, uint32_t nCount) : m_nCount(nCount) {
        ODObject** p = m_inline;
        if (nCount > kInline) {
            m_heap.resize(nCount);
            p = m_heap.data();
        }
        for (uint32_t i = 0; i < nCount; ++i) {
            p[i] = Obj(pSlots[i]);
        }
        m_pArgs = p;
    }
    ODObject** Get() { return m_pArgs; }
    int32_t Count() const { return int32_t(m_nCount); }

private:
    static constexpr uint32_t kInline = 15;
    ODObject* m_inline[kInline];
    std::vector<ODObject*> m_heap;
    ODObject** m_pArgs = nullptr;
    uint32_t m_nCount;
};

// Around a call compiled code hands to the interpreter's call steps: a
// null among its arguments is the null value (see
// ODContext::m_bNullArguments). The call takes the note at its start; it is
// cleared here when the call was never made.
class NullArgumentsScope {
public:
    explicit NullArgumentsScope(ODContext* pScript) : m_pScript(pScript) {
        pScript->m_bNullArguments = true;
    }
    ~NullArgumentsScope() { m_pScript->m_bNullArguments = false; }
    NullArgumentsScope(const NullArgumentsScope&) = delete;
    NullArgumentsScope& operator=(const NullArgumentsScope&) = delete;

private:
    ODContext* m_pScript;
};

#ifndef NDEBUG
bool SlotsAreLive(const uint64_t* pSlots, uint32_t nCount) {
    for (uint32_t i = 0; i < nCount; ++i) {
        if (!SlotIsLive(pSlots[i])) {
            return false;
        }
    }
    return true;
}
#endif

using BinaryOperation = ODObject* (ODObject::*)(ODContext*, ODObject*);
using UnaryOperation = ODObject* (ODObject::*)(ODContext*);

template <BinaryOperation Op>
inline const char16_t* Binary(Context* pContext, uint64_t* pArgs) {
    OD_PROLOGUE
    const ExceptionRegisterOnReturn exceptionRegister(pContext, pScript);
    OD_CHECK_SLOT(0);
    OD_CHECK_SLOT(1);
    ODObject* pLeft = Obj(pArgs[0]);
    if (pLeft == nullptr) {
        SetResult(pContext, uint64_t(0));
        return nullptr;
    }
    ODObject* pRight = RightOperand(pScript, pArgs[1]);
    ODObject* pResult = (pLeft->*Op)(pScript, pRight);
    pScript->ReleaseObject(pRight);
    SetResult(pContext, pResult);
    return nullptr;
}

template <UnaryOperation Op>
inline const char16_t* Unary(Context* pContext, uint64_t* pArgs) {
    OD_PROLOGUE
    const ExceptionRegisterOnReturn exceptionRegister(pContext, pScript);
    OD_CHECK_SLOT(0);
    ODObject* p = Obj(pArgs[0]);
    SetResult(pContext, p != nullptr ? (p->*Op)(pScript) : nullptr);
    return nullptr;
}

template <BinaryOperation Op>
inline const char16_t* Assignment(Context* pContext, uint64_t* pArgs) {
    OD_PROLOGUE
    OD_CHECK_SLOT(0);
    OD_CHECK_SLOT(1);
    ODObject* pTarget = Obj(pArgs[0]);
    if (pTarget == nullptr) {
        pScript->ThrowError(u"null への代入です");
        SetResult(pContext, uint64_t(0));
        return nullptr;
    }
    if ((pTarget->m_attributes & ODObject::attrConst) != 0) {
        pScript->ThrowError(u"const オブジェクトへの代入です");
        SetResult(pContext, uint64_t(0));
        return nullptr;
    }
    ODObject* pRight = RightOperand(pScript, pArgs[1]);
    ODObject* pResult = (pTarget->*Op)(pScript, pRight);
    pScript->ReleaseObject(pRight);
    SetResult(pContext, pResult);
    return nullptr;
}

// A mapper over a window of a buffer (one count added), registered; its
// VM pointer, or 0.
uint64_t MapWindow(Context* pContext, ODArrayBuffer* pBuffer, uint64_t nOffset, uint64_t nLength) {
    if (pBuffer == nullptr || nOffset > 0xFFFFFFFFu || nLength > 0xFFFFFFFFu) {
        return 0;
    }
    ODObject::AddRef(pBuffer);
    auto* pMapper = new ODPointerMapper(pBuffer, uint32_t(nOffset), uint32_t(nLength));
    if (pMapper == nullptr) {
        ODObject::Release(pBuffer);
        return 0;
    }
    return ODPointerMapper::Register(pContext->vm, pMapper);
}

// NewInstance of a class with the arguments gathered into a new Array.
ODObject* NewInstanceWith(ODContext* pScript, ODObject* pClassSlot, const uint64_t* pSlots,
                          uint32_t nCount) {
    auto* pClass = pClassSlot != nullptr && pClassSlot->m_idType == ODObject::typeClass
                       ? static_cast<ODClass*>(pClassSlot)
                       : nullptr;
    if (pClass == nullptr) {
        return nullptr;
    }
    ODArray* pArray = pScript->NewArray(0x7FFFFFFF, nullptr);
    if (pArray == nullptr) {
        return nullptr;
    }
    for (uint32_t i = 0; i < nCount; ++i) {
        ODObject* pValue = Obj(pSlots[i]);
        if (pValue != nullptr) {
            ODObject::AddRef(pValue);
        } else {
            // Compiled code's null is the value the null constant gives, as
            // the interpreter's argument list holds it: an empty element
            // would read back as undefined.
            pValue = pScript->NewPointer(nullptr, nullptr);
        }
        pScript->ReleaseObject(pArray->SetElementAt(pScript, int64_t(i), pValue));
    }
    ODObject* pInstance = pClass->NewInstance(pScript, pArray);
    pScript->ReleaseObject(pArray);
    return pInstance;
}

// The slot count of a call native's argument list, checked against the
// stack; false (with an error text) when it cannot hold them.
const char16_t* const kArgumentSlotsBeyondStack = u"argument slots beyond the VM stack";

// The fault of a call native's n argument slots from pFirst: beyond the
// stack, or (in the test tree) a slot without a live object; null when
// they are sound.
const char16_t* ArgumentSlotsFault(Context* pContext, const uint64_t* pFirst, uint64_t n) {
    if (!ArgumentSlotsFit(pContext, pFirst, n)) {
        return kArgumentSlotsBeyondStack;
    }
#ifndef NDEBUG
    if (!SlotsAreLive(pFirst, uint32_t(n))) {
        return g_odInvalidScriptObject;
    }
#endif
    return nullptr;
}

}  // namespace

OD_RUNTIME_NATIVE(add_ref) {
    OD_PROLOGUE
    OD_CHECK_SLOT(0);
    (void)pScript;
    ODObject::AddRef(Obj(pArgs[0]));
    return nullptr;
}

OD_RUNTIME_NATIVE(release_ref) {
    OD_PROLOGUE
    const ExceptionRegisterOnReturn exceptionRegister(pContext, pScript);
    OD_CHECK_SLOT(0);
    pScript->ReleaseObject(Obj(pArgs[0]));
    return nullptr;
}

OD_RUNTIME_NATIVE(variable_result) {
    OD_PROLOGUE
    OD_CHECK_SLOT(0);
    // The pointer takes the value's count.
    SetResult(pContext, pScript->NewPointer(Obj(pArgs[0]), nullptr));
    return nullptr;
}

OD_RUNTIME_NATIVE(variable_cell) {
    OD_PROLOGUE
    // The variable the interpreter makes for a local of the class (0: an
    // untyped one): a pointer to nothing, counted.
    ODObject* pClassSlot = Obj(pArgs[0]);
    ODObject* pCell = pClassSlot != nullptr && pClassSlot->m_idType == ODObject::typeClass
                          ? static_cast<ODClass*>(pClassSlot)->NewDefaultValue(pScript)
                          : pScript->NewPointer(nullptr, nullptr);
    SetResult(pContext, pCell);
    return nullptr;
}

// The value past the chain of variables (pointers) that starts at p, not
// counted (the variable holds it). A pointer never becomes a link of its own
// chain; the bound only guards the walk.
static ODObject* VariableChainEnd(ODObject* p) {
    for (uint32_t n = 0; p != nullptr && p->m_idType == ODObject::typePointer && n < 4096; ++n) {
        p = static_cast<ODPointer*>(p)->GetTarget();
    }
    return p;
}

OD_RUNTIME_NATIVE(variable_target) {
    OD_PROLOGUE
    OD_CHECK_SLOT(0);
    (void)pScript;
    SetResult(pContext, VariableChainEnd(Obj(pArgs[0])));
    return nullptr;
}

OD_RUNTIME_NATIVE(element_reference) {
    OD_PROLOGUE
    // The place was read just before, so it lies in its mapper's window.
    ODPointerMapper* pMapper = ODPointerMapper::Find(pContext->vm, pArgs[0]);
    const uint64_t nAt = uint32_t(pArgs[0]);
    const uint64_t nType = pArgs[1];
    ODObject* pResult = nullptr;
    if (pMapper != nullptr && pMapper->m_pBuffer != nullptr && nType <= 8 &&
        nAt < pMapper->m_nLength) {
        ODObject::AddRef(pMapper->m_pBuffer);
        pResult = pScript->NewBufferReferenceNumber(pMapper->m_pBuffer, pMapper->m_nOffset + nAt,
                                                    int32_t(nType));
    } else {
        pScript->ThrowError(u"指標が範囲を超えています");
    }
    SetResult(pContext, pResult);
    return nullptr;
}

OD_RUNTIME_NATIVE(add_ptr_ref) {
    if (ODPointerMapper* pMapper = ODPointerMapper::Find(pContext->vm, pArgs[0])) {
        pMapper->AddVMRef();
    }
    return nullptr;
}

OD_RUNTIME_NATIVE(release_ptr_ref) {
    if (ODPointerMapper* pMapper = ODPointerMapper::Find(pContext->vm, pArgs[0])) {
        if (pMapper->ReleaseVMRef() == 0) {
            pContext->vm->ReleaseObject(
                VCSMirel2::vcsMakePointer(VCSMirel2::vcsPointerHandle(pArgs[0]), 0), pContext);
        }
    }
    return nullptr;
}

OD_RUNTIME_NATIVE(realize_pointer) {
    OD_PROLOGUE
    OD_CHECK_SLOT(0);
    (void)pScript;
    ODObject* p = Obj(pArgs[0]);
    uint64_t nResult = 0;
    if (IsPointerObject(p)) {
        auto* pPointer = static_cast<ODTypedArrayPointer*>(p);
        nResult = MapWindow(pContext, pPointer->GetBuffer(), pPointer->GetOffset(),
                            pPointer->GetLength());
    }
    SetResult(pContext, nResult);
    return nullptr;
}

OD_RUNTIME_NATIVE(realize_integer) {
    OD_PROLOGUE
    OD_CHECK_SLOT(0);
    ODObject* p = Obj(pArgs[0]);
    int64_t nValue = 0;
    if (p == nullptr || !p->GetInteger(nValue)) {
        pScript->ThrowError(u"整数へ変換できません");
        nValue = 0;
    }
    SetResult(pContext, uint64_t(nValue));
    return nullptr;
}

OD_RUNTIME_NATIVE(realize_real_number) {
    OD_PROLOGUE
    OD_CHECK_SLOT(0);
    ODObject* p = Obj(pArgs[0]);
    double rValue = 0.0;
    if (p == nullptr || !p->GetDouble(rValue)) {
        pScript->ThrowError(u"数値へ変換できません");
        rValue = 0.0;
    }
    SetResult(pContext, std::bit_cast<uint64_t>(rValue));
    return nullptr;
}

// The number a store into memory (an element of a typed pointer, a field
// of a structure) takes: realize_integer / realize_real_number with the
// text the interpreter raises when the value cannot be written there.
OD_RUNTIME_NATIVE(realize_stored_integer) {
    OD_PROLOGUE
    OD_CHECK_SLOT(0);
    ODObject* p = Obj(pArgs[0]);
    int64_t nValue = 0;
    if (p == nullptr || !p->GetInteger(nValue)) {
        pScript->ThrowError(ODReferenceNumber::kNotWritable);
        nValue = 0;
    }
    SetResult(pContext, uint64_t(nValue));
    return nullptr;
}

OD_RUNTIME_NATIVE(realize_stored_real_number) {
    OD_PROLOGUE
    OD_CHECK_SLOT(0);
    ODObject* p = Obj(pArgs[0]);
    double rValue = 0.0;
    if (p == nullptr || !p->GetDouble(rValue)) {
        pScript->ThrowError(ODReferenceNumber::kNotWritable);
        rValue = 0.0;
    }
    SetResult(pContext, std::bit_cast<uint64_t>(rValue));
    return nullptr;
}

OD_RUNTIME_NATIVE(bound_pointer) {
    ODPointerMapper* pMapper = ODPointerMapper::Find(pContext->vm, pArgs[0]);
    uint64_t nResult = 0;
    if (pMapper != nullptr) {
        // All in 64 bits: o + n cannot wrap past the window.
        const uint64_t o = uint32_t(pArgs[0]);
        uint64_t n = uint32_t(pArgs[1]);
        const uint64_t nWindow = pMapper->m_nLength;
        bool bInside = true;
        if (nWindow < o + n) {
            if (nWindow < o) {
                bInside = false;
            } else {
                n = nWindow - o;
            }
        }
        if (bInside) {
            nResult = MapWindow(pContext, pMapper->m_pBuffer, uint64_t(pMapper->m_nOffset) + o, n);
        }
    }
    SetResult(pContext, nResult);
    return nullptr;
}

OD_RUNTIME_NATIVE(pointer_move) {
    ODPointerMapper* pMapper = ODPointerMapper::Find(pContext->vm, pArgs[0]);
    const uint64_t a = uint32_t(pArgs[1]);
    // The script pointer's offset in its buffer and its window's length; a
    // place at or past the buffer's end is an empty window at offset 0, as
    // the script pointer's window rule makes it.
    uint64_t nOffset = 0;
    uint64_t nLength = 0;
    if (pMapper != nullptr && pMapper->m_pBuffer != nullptr) {
        const uint64_t o = uint32_t(pArgs[0]);
        const uint64_t nPlace = uint64_t(pMapper->m_nOffset) + o;
        if (nPlace < pMapper->m_pBuffer->GetLength()) {
            nOffset = nPlace;
            nLength = o < pMapper->m_nLength ? pMapper->m_nLength - o : 0;
        }
    }
    SetFlag(pContext, a <= (pArgs[2] == 0 ? nLength : nOffset));
    return nullptr;
}

OD_RUNTIME_NATIVE(create_pointer) {
    OD_PROLOGUE
    // NewArrayBuffer refuses a negative or too large size and a failed
    // allocation with a script exception.
    ODArrayBuffer* pBuffer = pScript->NewArrayBuffer(int64_t(pArgs[0]));
    uint64_t nResult = 0;
    if (pBuffer != nullptr) {
        nResult = MapWindow(pContext, pBuffer, 0, pBuffer->GetLength());
        if (nResult == 0) {
            pScript->ThrowError(u"バッファポインタの構築に失敗しました");
        }
        pScript->ReleaseObject(pBuffer);
    }
    SetResult(pContext, nResult);
    return nullptr;
}

OD_RUNTIME_NATIVE(new_Array) {
    OD_PROLOGUE
    OD_CHECK_SLOT(0);
    ODObject* pClassSlot = Obj(pArgs[0]);
    ODClass* pClass = pClassSlot != nullptr && pClassSlot->m_idType == ODObject::typeClass
                          ? static_cast<ODClass*>(pClassSlot)
                          : nullptr;
    SetResult(pContext, pScript->NewArray(uint32_t(pArgs[1]), pClass));
    return nullptr;
}

OD_RUNTIME_NATIVE(new_String) {
    OD_PROLOGUE
    const uint64_t nPointer = pArgs[0];
    const uint32_t nOffset = uint32_t(nPointer);
    const uint32_t hObject = uint32_t(nPointer >> 32);
    BUFFER_INFO info{};
    info.m_nHandle = hObject;
    const char16_t* pText = nullptr;
    uint64_t nUnits = 0;
    if (nPointer != 0 && pContext->translateLocked != nullptr &&
        pContext->translateLocked(pContext, info, nOffset, hObject) != 0 &&
        info.m_pHost != nullptr && nOffset >= info.m_nBase) {
        const uint64_t nAt = uint64_t(nOffset) - info.m_nBase;
        if (nAt < info.m_nSize && info.m_nSize - nAt >= 2) {
            pText =
                reinterpret_cast<const char16_t*>(static_cast<const uint8_t*>(info.m_pHost) + nAt);
            nUnits = (info.m_nSize - nAt) / 2;
        }
    }
    SString strText;
    if (pText != nullptr) {
        // The text ends at its terminator or at the end of the range,
        // whichever comes first.
        uint64_t n = 0;
        char16_t c;
        for (; n < nUnits; ++n) {
            std::memcpy(&c, pText + n, sizeof(c));
            if (c == 0) {
                break;
            }
        }
        std::vector<char16_t> units(n);
        if (n != 0) {
            std::memcpy(units.data(), pText, n * sizeof(char16_t));
        }
        strText = SString(units.data(), int(n));
    }
    SetResult(pContext, pScript->NewString(strText));
    return nullptr;
}

OD_RUNTIME_NATIVE(new_Object) {
    OD_PROLOGUE
    OD_CHECK_SLOT(0);
    const uint64_t n = pArgs[1];
    if (const char16_t* pwszFault = ArgumentSlotsFault(pContext, pArgs + 2, n)) {
        return pwszFault;
    }
    SetResult(pContext, NewInstanceWith(pScript, Obj(pArgs[0]), pArgs + 2, uint32_t(n)));
    return nullptr;
}

OD_RUNTIME_NATIVE(new_Pointer) {
    OD_PROLOGUE
    OD_CHECK_SLOT(0);
    const uint64_t n = pArgs[1];
    if (const char16_t* pwszFault = ArgumentSlotsFault(pContext, pArgs + 2, n)) {
        return pwszFault;
    }
    ODObject* pInstance = NewInstanceWith(pScript, Obj(pArgs[0]), pArgs + 2, uint32_t(n));
    uint64_t nResult = 0;
    if (IsPointerObject(pInstance)) {
        // The constructor's window (a byte pointer's or a buffer's part),
        // not the whole buffer.
        auto* pPointer = static_cast<ODTypedArrayPointer*>(pInstance);
        if (pPointer->GetBuffer() != nullptr) {
            nResult = MapWindow(pContext, pPointer->GetBuffer(), pPointer->GetOffset(),
                                pPointer->GetLength());
        }
    }
    if (nResult == 0) {
        pScript->ThrowError(u"バッファポインタの構築に失敗しました");
    }
    pScript->ReleaseObject(pInstance);
    SetResult(pContext, nResult);
    return nullptr;
}

OD_RUNTIME_NATIVE(new_pointer) {
    OD_PROLOGUE
    OD_CHECK_SLOT(0);
    ODObject* pClassSlot = Obj(pArgs[0]);
    ODObject* pValue = pClassSlot != nullptr && pClassSlot->m_idType == ODObject::typeClass
                           ? static_cast<ODClass*>(pClassSlot)->NewDefaultValue(pScript)
                           : nullptr;
    if (!IsPointerObject(pValue)) {
        pScript->ThrowError(u"ポインタオブジェクトの構築に失敗しました");
        pScript->ReleaseObject(pValue);
        SetResult(pContext, uint64_t(0));
        return nullptr;
    }
    auto* pPointer = static_cast<ODTypedArrayPointer*>(pValue);
    if (ODPointerMapper* pMapper = ODPointerMapper::Find(pContext->vm, pArgs[1])) {
        const uint64_t nLow = uint32_t(pArgs[1]);
        const uint64_t nLength = pMapper->m_nLength > nLow ? pMapper->m_nLength - nLow : 0;
        ODObject::AddRef(pMapper->m_pBuffer);
        pPointer->SetWindow(pScript, pMapper->m_pBuffer, pPointer->GetElementType(),
                            pPointer->GetElementSize(),
                            int64_t(uint64_t(pMapper->m_nOffset) + nLow), int64_t(nLength));
    }
    SetResult(pContext, pValue);
    return nullptr;
}

OD_RUNTIME_NATIVE(new_integer) {
    OD_PROLOGUE
    SetResult(pContext, pScript->NewInteger(int64_t(pArgs[0]), 7));
    return nullptr;
}

OD_RUNTIME_NATIVE(new_integer_as) {
    OD_PROLOGUE
    const ExceptionRegisterOnReturn exceptionRegister(pContext, pScript);
    OD_CHECK_SLOT(0);
    ODObject* pClassSlot = Obj(pArgs[0]);
    ODClass* pClass = pClassSlot != nullptr && pClassSlot->m_idType == ODObject::typeClass
                          ? static_cast<ODClass*>(pClassSlot)
                          : nullptr;
    ODObject* pValue = pScript->NewInteger(int64_t(pArgs[1]), 7);
    ODObject* pResult =
        pClass != nullptr ? pClass->CastInstance(pScript, pValue, ODClass::castExplicit) : nullptr;
    if (pResult == nullptr) {
        SString strMessage(pValue->GetTypeName());
        strMessage.AppendText(u" から ");
        strMessage.AppendText(pClass != nullptr ? pClass->GetName().GetText() : u"");
        strMessage.AppendText(u" へキャストできません");
        pScript->ThrowError(strMessage.GetText());
    }
    pScript->ReleaseObject(pValue);
    SetResult(pContext, pResult);
    return nullptr;
}

OD_RUNTIME_NATIVE(new_real_number) {
    OD_PROLOGUE
    SetResult(pContext, pScript->NewNumber(std::bit_cast<double>(pArgs[0])));
    return nullptr;
}

OD_RUNTIME_NATIVE(cast_object) {
    OD_PROLOGUE
    const ExceptionRegisterOnReturn exceptionRegister(pContext, pScript);
    OD_CHECK_SLOT(0);
    OD_CHECK_SLOT(1);
    ODObject* pObject = Obj(pArgs[1]);
    ODObject* pClassSlot = Obj(pArgs[0]);
    if (pObject == nullptr && pArgs[2] == uint64_t(ODClass::castExplicit)) {
        // An explicit cast of no value (an undefined variable) casts the
        // null the interpreter's variable holds: its class decides, and a
        // class that takes no null raises the interpreter's text.
        ODObject* pNull = pScript->NewPointer(nullptr, nullptr);
        ODClass* pClass = pClassSlot != nullptr && pClassSlot->m_idType == ODObject::typeClass
                              ? static_cast<ODClass*>(pClassSlot)
                              : nullptr;
        ODObject* pResult = pClass != nullptr
                                ? pClass->CastInstance(pScript, pNull, ODClass::castExplicit)
                                : nullptr;
        if (pResult == nullptr && pClass != nullptr) {
            SString strMessage(pNull->GetTypeName());
            strMessage.AppendText(u" から ");
            strMessage.AppendText(pClass->GetName().GetText());
            strMessage.AppendText(u" へキャストできません");
            pScript->ThrowError(strMessage.GetText());
        }
        pScript->ReleaseObject(pNull);
        SetResult(pContext, pResult);
        return nullptr;
    }
    if (pObject == nullptr) {
        SetResult(pContext, uint64_t(0));
        return nullptr;
    }
    ODClass* pClass = pClassSlot != nullptr && pClassSlot->m_idType == ODObject::typeClass
                          ? static_cast<ODClass*>(pClassSlot)
                          : nullptr;
    if (pClass != nullptr && pArgs[2] == kCastAssign) {
        // Into a variable of the class, as the interpreter's variable takes
        // a value: an instance of the class, else null for a value that is
        // no object, else an error.
        ODObject* pInstance = pObject->InstanceOf(pClass);
        if (pInstance == nullptr && pObject->Dereference() != nullptr) {
            SString strMessage(pClass->GetName().GetText());
            strMessage.AppendText(u" へ型変換できません");
            pScript->ThrowError(strMessage.GetText());
        }
        ODObject::AddRef(pInstance);
        SetResult(pContext, pInstance);
        return nullptr;
    }
    ODObject* pResult =
        pClass != nullptr ? pClass->CastInstance(pScript, pObject, int32_t(pArgs[2])) : nullptr;
    if (pResult == nullptr) {
        SString strMessage(pObject->GetTypeName());
        strMessage.AppendText(u" から ");
        strMessage.AppendText(pClass != nullptr ? pClass->GetName().GetText() : u"");
        strMessage.AppendText(u" へキャストできません");
        pScript->ThrowError(strMessage.GetText());
    }
    SetResult(pContext, pResult);
    return nullptr;
}

OD_RUNTIME_NATIVE(clone_object) {
    OD_PROLOGUE
    OD_CHECK_SLOT(0);
    ODObject* p = Obj(pArgs[0]);
    SetResult(pContext, p != nullptr ? p->Duplicate(pScript) : nullptr);
    return nullptr;
}

namespace {
// Defined with the method code places below.
ODFunctionPrototype* PlacedNativeMethod(ODContext* pScript, ODClass* pClass,
                                        const char16_t* pwszName, uint64_t nOverload);
}  // namespace

namespace {
void CallVirtualWith(Context* pContext, ODContext* pScript, const uint64_t* pArgs,
                     ODFunctionPrototype* pPlaced = nullptr);
const char16_t* CallBoxingWith(Context* pContext, ODContext* pScript, uint64_t* pArgs,
                               ODFunctionPrototype* pPlaced);
}  // namespace

OD_RUNTIME_NATIVE(call_function_virtual) {
    OD_PROLOGUE
    OD_CHECK_SLOT(2);
    const uint64_t n = pArgs[3];
    if (const char16_t* pwszFault = ArgumentSlotsFault(pContext, pArgs + 4, n)) {
        return pwszFault;
    }
    CallVirtualWith(pContext, pScript, pArgs);
    return nullptr;
}

OD_RUNTIME_NATIVE(call_function_virtual_boxing) {
    OD_PROLOGUE
    const ExceptionRegisterOnReturn exceptionRegister(pContext, pScript);
    return CallBoxingWith(pContext, pScript, pArgs, nullptr);
}

namespace {

// The kind of a boxing call's argument that is a real's bits, boxed as
// new_real_number boxes it (kinds 0 and 1 are an object and an integer, 3
// a String literal's kept String (kODBoxedLiteralString), any other an
// Integer class's address, which is never 2 or 3).
constexpr uint64_t kBoxedReal = 2;

// The new String of a kept literal's text that a callee which does not
// borrow its Strings receives: what new_String made of the literal.
ODObject* NewLiteralStringCopy(ODContext* pScript, ODObject* pKept) {
    SString strTemp;
    const SString* pText = pKept != nullptr ? ODString::GetTextOf(pKept, strTemp) : nullptr;
    if (pText != nullptr && pText->GetLength() != 0 && pText->GetLength() <= uint32_t(INT32_MAX)) {
        return pScript->NewStringOfUnits(pText->GetText(), int32_t(pText->GetLength()));
    }
    return pScript->NewString(SString());
}

// The call's place (slots 5 + 2n and 6 + 2n: the group and the position),
// set before anything of the call runs, as set_currrent_position sets it.
inline void SetBoxingCallPosition(ODContext* pScript, const uint64_t* pArgs, uint64_t n) {
    pScript->m_currentGroup =
        reinterpret_cast<ODParenthesis*>(static_cast<uintptr_t>(pArgs[5 + 2 * n]));
    pScript->m_currentPosition = int32_t(uint32_t(pArgs[6 + 2 * n]));
}

// call_function_virtual_boxing's work; pPlaced (or null) is the native
// method PlacedNativeMethod gives for the call's this, name and overload,
// when the caller has looked it up already.
const char16_t* CallBoxingWith(Context* pContext, ODContext* pScript, uint64_t* pArgs,
                               ODFunctionPrototype* pPlaced) {
    constexpr uint64_t kMaxBoxed = 8;
    const uint64_t n = pArgs[3];
    if (n > kMaxBoxed || !ArgumentSlotsFit(pContext, pArgs + 4, 2 * n + 3)) {
        return kArgumentSlotsBeyondStack;
    }
    SetBoxingCallPosition(pScript, pArgs, n);
    OD_CHECK_SLOT(2);
    for (uint64_t i = 0; i < n; ++i) {
        if (pArgs[5 + n + i] == 0) {
            OD_CHECK_SLOT(5 + i);
        }
    }
    // The call's slots as call_function_virtual takes them, the numbers
    // boxed as new_integer and new_integer_as box them.
    uint64_t slots[4 + kMaxBoxed];
    slots[0] = pArgs[0];
    slots[1] = pArgs[1];
    slots[2] = pArgs[2];
    slots[3] = n;
    const uint64_t* pKinds = pArgs + 5 + n;
    // A String literal's kept String goes itself to the native found already
    // when that native borrows its Strings; anything else gets a new String.
    const bool bBorrowed = pPlaced != nullptr && pArgs[2] != 0 && pPlaced->BorrowsStrings();
    bool bBoxed = true;
    for (uint64_t i = 0; i < n; ++i) {
        const uint64_t nValue = pArgs[5 + i];
        const uint64_t nKind = pKinds[i];
        ODObject* pBox = nullptr;
        if (nKind == 0) {
            slots[4 + i] = nValue;
            continue;
        }
        if (nKind == kODBoxedLiteralString) {
            // The kept String itself (the call takes no count of it), or a
            // new String of its text, released after the call.
            ODObject* pLiteral = !bBoxed     ? nullptr
                                 : bBorrowed ? Obj(nValue)
                                             : NewLiteralStringCopy(pScript, Obj(nValue));
            slots[4 + i] = uint64_t(reinterpret_cast<uintptr_t>(pLiteral));
            continue;
        }
        if (bBoxed && nKind == kBoxedReal) {
            // The Number new_real_number makes.
            pBox = pScript->NewNumber(std::bit_cast<double>(nValue));
        } else if (bBoxed) {
            ODObject* pClassObject = nKind != 1 ? Obj(nKind) : nullptr;
            if (pClassObject != nullptr &&
                pClassObject->GetRuntimeClass() == &ODIntegerClass::m_RuntimeClass &&
                (pScript->GetOptions() & ODContext::optionIntegersAsNumbers) == 0) {
                // The explicit cast's Integer of the class's width, made at
                // once (as InlineNewIntegerAs makes it).
                auto* pIntegerClass = static_cast<ODIntegerClass*>(pClassObject);
                pBox = pScript->NewInteger(int64_t(nValue), pIntegerClass->m_width);
                if (pBox != nullptr) {
                    pBox->m_pClass = pIntegerClass;
                }
                slots[4 + i] = uint64_t(reinterpret_cast<uintptr_t>(pBox));
                continue;
            }
            pBox = pScript->NewInteger(int64_t(nValue), 7);
            if (nKind != 1) {
                ODObject* pClassSlot = Obj(nKind);
                ODClass* pClass =
                    pClassSlot != nullptr && pClassSlot->m_idType == ODObject::typeClass
                        ? static_cast<ODClass*>(pClassSlot)
                        : nullptr;
                ODObject* pCast = pClass != nullptr
                                      ? pClass->CastInstance(pScript, pBox, ODClass::castExplicit)
                                      : nullptr;
                if (pCast == nullptr) {
                    SString strMessage(pBox->GetTypeName());
                    strMessage.AppendText(u" から ");
                    strMessage.AppendText(pClass != nullptr ? pClass->GetName().GetText() : u"");
                    strMessage.AppendText(u" へキャストできません");
                    pScript->ThrowError(strMessage.GetText());
                    bBoxed = false;
                }
                pScript->ReleaseObject(pBox);
                pBox = pCast;
            }
        }
        slots[4 + i] = uint64_t(reinterpret_cast<uintptr_t>(pBox));
    }
    if (!bBoxed) {
        SetResult(pContext, uint64_t(0));
    } else if (pArgs[2] == 0) {
        // No this: the prototype found at compile time (call_function_proto).
        auto* pPrototype = reinterpret_cast<ODFunctionPrototype*>(static_cast<uintptr_t>(pArgs[4]));
        ArgumentList args(slots + 4, uint32_t(n));
        const NullArgumentsScope nulls(pScript);
        SetResult(pContext,
                  pScript->CallPrototype(pPrototype, nullptr, args.Get(), args.Count(), 0));
    } else if (pPlaced != nullptr) {
        // The native method found already for this (not null), the name and
        // the overload: CallVirtualWith's call of it, made here.
        ODObject* args[kMaxBoxed];
        for (uint64_t i = 0; i < n; ++i) {
            args[i] = Obj(slots[4 + i]);
        }
        SetResult(pContext, pScript->CallPrototype(pPlaced, Obj(slots[2]), args, int32_t(n), 0));
    } else {
        CallVirtualWith(pContext, pScript, slots, pPlaced);
    }
    for (uint64_t i = 0; i < n; ++i) {
        if (pKinds[i] != 0 && !(bBorrowed && pKinds[i] == kODBoxedLiteralString)) {
            pScript->ReleaseObject(Obj(slots[4 + i]));
        }
    }
    return nullptr;
}

// The positions odNoteMissingMethodPosition notes: by script, group, call
// position and name, the position of the name and of the call's
// parenthesis. The script comes first, so that the notes of a script that
// is freed are one range of the table.
using MissingMethodKey = std::tuple<const void*, const void*, int32_t, const char16_t*>;
std::mutex g_missingMethodLock;
std::map<MissingMethodKey, std::pair<int32_t, int32_t>> g_missingMethodPositions;

// The key of a call noted at that position of the group.
MissingMethodKey MissingMethodKeyOf(const void* pGroup, int32_t iCallPosition,
                                    const char16_t* pwszName) {
    auto* pParenthesis = static_cast<ODParenthesis*>(const_cast<void*>(pGroup));
    const void* pScript = ODScript::FindScript(pParenthesis);
    return MissingMethodKey(pScript, pGroup, iCallPosition, pwszName);
}

// Raises the error at the noted position (the current one without it).
void RaiseAt(ODContext* pScript, int32_t iPosition, const char16_t* pwszMessage) {
    const int32_t iCallPosition = pScript->m_currentPosition;
    if (iPosition >= 0) {
        pScript->m_currentPosition = iPosition;
    }
    pScript->ThrowError(pwszMessage);
    pScript->m_currentPosition = iCallPosition;
}

// A method call whose this has no method of that name (a class derived
// before its base gained it), as the interpreter makes it when it looks the
// name up: the member missing raises at the place the name was read; a
// function held by a member of that name is called with this, a class
// constructed, with the n arguments from pSlots; a member holding nothing,
// or anything else, raises at the call's parenthesis. The counted result,
// or null.
// The positions noted for the call at the context's current position:
// that of the name, and that of the call's parenthesis (-1: the call's own).
std::pair<int32_t, int32_t> MissingMethodPositions(ODContext* pScript, const char16_t* pwszName) {
    const MissingMethodKey key =
        MissingMethodKeyOf(pScript->m_currentGroup, pScript->m_currentPosition, pwszName);
    const std::lock_guard<std::mutex> lock(g_missingMethodLock);
    auto found = g_missingMethodPositions.find(key);
    return found != g_missingMethodPositions.end() ? found->second
                                                   : std::pair<int32_t, int32_t>(-1, -1);
}

// The member of that name the interpreter reads for such a call, counted,
// with the call's noted positions; missing, it raises at the name's
// position and gives null.
ODObject* MissingMethodMember(ODContext* pScript, ODObject* pThis, const char16_t* pwszName,
                              std::pair<int32_t, int32_t>& positions) {
    positions = MissingMethodPositions(pScript, pwszName);
    ODObject* pMember = pThis->GetMember(pScript, pwszName);
    if (pMember == nullptr && pScript->GetException() == nullptr) {
        SString strMessage(pwszName);
        strMessage.AppendText(u" メンバが見つかりません");
        RaiseAt(pScript, positions.first, strMessage.GetText());
    }
    return pMember;
}

ODObject* CallMissingMethod(ODContext* pScript, ODObject* pThis, const char16_t* pwszName,
                            const uint64_t* pSlots, uint32_t n) {
    std::pair<int32_t, int32_t> positions;
    ODObject* pMember = MissingMethodMember(pScript, pThis, pwszName, positions);
    if (pMember == nullptr) {
        return nullptr;
    }
    ODObject* pTarget = pMember->Dereference();
    ODObject* pResult = nullptr;
    if (pTarget == nullptr) {
        RaiseAt(pScript, positions.second, u"null を関数として呼び出そうとしています");
    } else if (pTarget->m_idType == ODObject::typeFunction) {
        ODObject::AddRef(pTarget);
        ArgumentList args(pSlots, n);
        const NullArgumentsScope nulls(pScript);
        pResult = pScript->CallFunction(pTarget, pThis, args.Get(), args.Count(), 1, nullptr);
        pScript->ReleaseObject(pTarget);
    } else if (pTarget->m_idType == ODObject::typeClass) {
        ODObject::AddRef(pTarget);
        pResult = NewInstanceWith(pScript, pTarget, pSlots, n);
        pScript->ReleaseObject(pTarget);
    } else {
        RaiseAt(pScript, positions.second, u"関数ではないオブジェクトの関数の呼び出しです");
    }
    pScript->ReleaseObject(pMember);
    return pResult;
}

// call_function_virtual's call, its slots checked: 0 the name, 1 the
// overload index, 2 this, 3 n, 4 the n arguments. pPlaced (or null) is the
// native method PlacedNativeMethod gives for them, looked up already.
void CallVirtualWith(Context* pContext, ODContext* pScript, const uint64_t* pArgs,
                     ODFunctionPrototype* pPlaced) {
    const uint64_t n = pArgs[3];
    ODObject* pThis = Obj(pArgs[2]);
    const char16_t* pwszName = Text(pArgs[0]);
    if (pThis != nullptr && pwszName != nullptr && pArgs[1] != ~uint64_t(0)) {
        // The overload at that index, remembered for this's class and the
        // name: a native method is called at once (see
        // PlacedNativeMethod).
        if (ODFunctionPrototype* pNative =
                pPlaced != nullptr
                    ? pPlaced
                    : PlacedNativeMethod(pScript, pThis->GetClass(), pwszName, pArgs[1])) {
            ArgumentList args(pArgs + 4, uint32_t(n));
            SetResult(pContext,
                      pScript->CallPrototype(pNative, pThis, args.Get(), args.Count(), 0));
            return;
        }
    }
    ODObject* pResult = nullptr;
    bool bCalled = false;
    if (pThis != nullptr && pwszName != nullptr) {
        ODObject* pMethod = ODObject::FindClassMethod(pThis->GetClass(), pwszName);
        auto* pFunction = pMethod != nullptr && pMethod->m_idType == ODObject::typeFunction
                              ? vslDynamicCast<ODFunctionObject>(pMethod)
                              : nullptr;
        if (pFunction != nullptr &&
            (pArgs[1] == ~uint64_t(0) || pArgs[1] >= pFunction->GetPrototypeCount())) {
            // No index, or one the method of this's class does not have (a
            // class derived before its base gained that overload): the
            // overload the arguments' values select, as the interpreter
            // selects it.
            ArgumentList args(pArgs + 4, uint32_t(n));
            const NullArgumentsScope nulls(pScript);
            pResult = pScript->CallFunction(pFunction, pThis, args.Get(), args.Count(), 1, nullptr);
            bCalled = true;
        } else if (pFunction != nullptr && pArgs[1] < pFunction->GetPrototypeCount()) {
            ArgumentList args(pArgs + 4, uint32_t(n));
            const NullArgumentsScope nulls(pScript);
            pResult = pScript->CallPrototype(pFunction->GetPrototype(uint32_t(pArgs[1])), pThis,
                                             args.Get(), args.Count(), 1);
            bCalled = true;
        } else if (pMethod == nullptr) {
            pResult = CallMissingMethod(pScript, pThis, pwszName, pArgs + 4, uint32_t(n));
            bCalled = true;
        }
        pScript->ReleaseObject(pMethod);
    }
    if (!bCalled) {
        pScript->ThrowError(u"関数が見つかりません");
    }
    SetResult(pContext, pResult);
}

}  // namespace

void Ondrel::odNoteMissingMethodPosition(const void* pGroup, int32_t iCallPosition,
                                         const char16_t* pwszName, int32_t iNamePosition,
                                         int32_t iGroupPosition) {
    const MissingMethodKey key = MissingMethodKeyOf(pGroup, iCallPosition, pwszName);
    const std::lock_guard<std::mutex> lock(g_missingMethodLock);
    if (iNamePosition < 0 && iGroupPosition < 0) {
        g_missingMethodPositions.erase(key);
    } else {
        g_missingMethodPositions[key] = {iNamePosition, iGroupPosition};
    }
}

void Ondrel::odForgetMissingMethodPositions(const ODScript* pScript) {
    if (pScript == nullptr) {
        return;
    }
    const std::lock_guard<std::mutex> lock(g_missingMethodLock);
    auto it = g_missingMethodPositions.lower_bound(
        MissingMethodKey(pScript, nullptr, std::numeric_limits<int32_t>::min(), nullptr));
    while (it != g_missingMethodPositions.end() && std::get<0>(it->first) == pScript) {
        it = g_missingMethodPositions.erase(it);
    }
}

size_t Ondrel::odMissingMethodPositionCount(const ODScript* pScript) {
    const std::lock_guard<std::mutex> lock(g_missingMethodLock);
    size_t n = 0;
    for (const auto& entry : g_missingMethodPositions) {
        n += std::get<0>(entry.first) == pScript ? 1 : 0;
    }
    return n;
}

// The test a method call makes before its arguments when this's class may
// lack the method (see ODClass::m_flagMethodsAfterDerived). Slots: 0 the
// method's name (an interned text), 1 this. When this's class has no method
// of that name, the member of that name is read as the interpreter reads it
// before the arguments: missing, holding null or a value that is neither a
// function nor a class, the call's error is raised now; a function or a
// class is called later, by the call itself (CallMissingMethod).
OD_RUNTIME_NATIVE(check_member_call) {
    OD_PROLOGUE
    OD_CHECK_SLOT(1);
    const char16_t* pwszName = Text(pArgs[0]);
    ODObject* pThis = Obj(pArgs[1]);
    SetResult(pContext, uint64_t(0));
    if (pThis == nullptr || pwszName == nullptr) {
        return nullptr;
    }
    ODObject* pMethod = ODObject::FindClassMethod(pThis->GetClass(), pwszName);
    if (pMethod != nullptr) {
        pScript->ReleaseObject(pMethod);
        return nullptr;
    }
    std::pair<int32_t, int32_t> positions;
    ODObject* pMember = MissingMethodMember(pScript, pThis, pwszName, positions);
    if (pMember == nullptr) {
        return nullptr;
    }
    ODObject* pTarget = pMember->Dereference();
    if (pTarget == nullptr) {
        RaiseAt(pScript, positions.second, u"null を関数として呼び出そうとしています");
    } else if (pTarget->m_idType != ODObject::typeFunction &&
               pTarget->m_idType != ODObject::typeClass) {
        RaiseAt(pScript, positions.second, u"関数ではないオブジェクトの関数の呼び出しです");
    }
    pScript->ReleaseObject(pMember);
    return nullptr;
}

OD_RUNTIME_NATIVE(call_function_obj) {
    OD_PROLOGUE
    OD_CHECK_SLOT(0);
    OD_CHECK_SLOT(1);
    const uint64_t n = pArgs[2];
    if (const char16_t* pwszFault = ArgumentSlotsFault(pContext, pArgs + 3, n)) {
        return pwszFault;
    }
    ODObject* pFunction = Obj(pArgs[0]);
    ODObject* pResult = nullptr;
    if (pFunction != nullptr && pFunction->m_idType == ODObject::typeFunction) {
        ArgumentList args(pArgs + 3, uint32_t(n));
        const NullArgumentsScope nulls(pScript);
        pResult =
            pScript->CallFunction(pFunction, Obj(pArgs[1]), args.Get(), args.Count(), 1, nullptr);
    } else {
        pScript->ThrowError(u"関数ではありません");
    }
    SetResult(pContext, pResult);
    return nullptr;
}

OD_RUNTIME_NATIVE(call_function_proto) {
    OD_PROLOGUE
    OD_CHECK_SLOT(1);
    const uint64_t n = pArgs[2];
    if (const char16_t* pwszFault = ArgumentSlotsFault(pContext, pArgs + 3, n)) {
        return pwszFault;
    }
    auto* pPrototype = reinterpret_cast<ODFunctionPrototype*>(static_cast<uintptr_t>(pArgs[0]));
    ArgumentList args(pArgs + 3, uint32_t(n));
    const NullArgumentsScope nulls(pScript);
    SetResult(pContext,
              pScript->CallPrototype(pPrototype, Obj(pArgs[1]), args.Get(), args.Count(), 0));
    return nullptr;
}

// The code address of a script call that compiled code can make itself,
// with the VM's call instruction, or 0 when the call takes one of the call
// natives above. Slots: 0 the address of the function's name text (0 for a
// call of the prototype found at compile time), 1 the prototype's index,
// 2 that prototype, 3 the number of given arguments, 4 this. With a
// method name and a this, the method is the one of this's class, as
// "__nod_call_function_virtual" finds it; it is taken only when it is that
// prototype or declares exactly the given arguments (the code made the
// defaults of the prototype it knew). Only compiled code without a native,
// synchronized, structure or const-this case of the invocation qualifies;
// then slot 4 receives this dereferenced (the callee's this) and slot 0
// the address.
namespace {

// The notes of odNoteCallReturnClass: one per place, chosen by the
// prototype's address, each with a sequence number that is odd while the
// note is written (notes are written under g_callReturnClassLock).
struct CallReturnClassNote {
    std::atomic<uint64_t> m_nSequence{0};
    std::atomic<const void*> m_pPrototype{nullptr};
    std::atomic<const void*> m_pReturnClass{nullptr};
};
constexpr uint32_t kCallReturnClassNotes = 4096;
CallReturnClassNote g_callReturnClassNotes[kCallReturnClassNotes];
std::mutex g_callReturnClassLock;

inline CallReturnClassNote& CallReturnClassNoteOf(const void* pPrototype) {
    const uintptr_t n = reinterpret_cast<uintptr_t>(pPrototype);
    return g_callReturnClassNotes[((n >> 4) ^ (n >> 16)) & (kCallReturnClassNotes - 1)];
}

// The noted return class of the prototype compiled against in *ppClass;
// false when its note is not there (overwritten, or being written).
bool NotedCallReturnClass(const ODFunctionPrototype* pPrototype, const void** ppClass) {
    const CallReturnClassNote& note = CallReturnClassNoteOf(pPrototype);
    const uint64_t nBefore = note.m_nSequence.load(std::memory_order_acquire);
    if ((nBefore & 1) != 0) {
        return false;
    }
    const void* pNoted = note.m_pPrototype.load(std::memory_order_relaxed);
    const void* pClass = note.m_pReturnClass.load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
    if (note.m_nSequence.load(std::memory_order_relaxed) != nBefore || pNoted != pPrototype) {
        return false;
    }
    *ppClass = pClass;
    return true;
}

// Whether a call compiled against pPrototype takes the code of pFound,
// another overload the call's method holds now: one that takes as many
// arguments (the code made the defaults of the prototype it knew) and
// declares the return class noted for pPrototype (the calling code
// converts the value by that class, as the interpreter converts it by the
// class of the overload it runs). Any other goes through the runtime's
// call. pPrototype is only compared, never read.
inline bool IsOtherOverloadTaken(const ODFunctionPrototype* pFound,
                                 const ODFunctionPrototype* pPrototype, uint64_t nArguments) {
    const void* pReturnClass = nullptr;
    return pFound != nullptr && pFound->GetArgumentCount() == nArguments &&
           NotedCallReturnClass(pPrototype, &pReturnClass) &&
           static_cast<const void*>(pFound->m_pReturnClass) == pReturnClass;
}

// The prototype a virtual call finds in the method named as the call's:
// overload pArgs[1] when it is the one compiled against or takes as many
// arguments (pArgs[3]), else null.
ODFunctionPrototype* FoundOverload(ODObject* pMethod, ODFunctionPrototype* pPrototype,
                                   const uint64_t* pArgs) {
    auto* pFunction = pMethod != nullptr && pMethod->m_idType == ODObject::typeFunction
                          ? vslDynamicCast<ODFunctionObject>(pMethod)
                          : nullptr;
    ODFunctionPrototype* pFound = pFunction != nullptr && pArgs[1] < pFunction->GetPrototypeCount()
                                      ? pFunction->GetPrototype(uint32_t(pArgs[1]))
                                      : nullptr;
    if (pFound != pPrototype && !IsOtherOverloadTaken(pFound, pPrototype, pArgs[3])) {
        pFound = nullptr;
    }
    return pFound;
}

// What a method call on an instance of a script class found, per thread:
// the prototype that the class's method of that name holds at that
// overload, for the class, name and overload index, while the method stamp
// is the one it was found at (any change of a method table, a method's
// overloads, a base class or interface, the class services, and the end of
// a class, changes the stamp). Beside it the answer of the structure test
// of that prototype's declaring class, taken while the declaring class and
// the context's structure class are the ones tested and the nesting depth
// leaves room for every level of the test (so that it is the test's answer
// at any such depth). The prototype's own fields (code, native, flags,
// arguments) are read afresh at each call. Names are told apart by their
// address: compiled code passes the compiler's interned texts, kept for the
// life of the process with one address per text (only modules made in this
// process may call the runtime natives).
struct MethodCodePlace {
    uint64_t m_nStamp = 0;  // 0: empty
    const ODClass* m_pClass = nullptr;
    const char16_t* m_pwszName = nullptr;
    uint64_t m_nOverload = 0;
    ODFunctionPrototype* m_pFound = nullptr;
    const ODClass* m_pDeclaring = nullptr;
    const ODClass* m_pStructure = nullptr;
    // The deepest nesting depth at which the answer holds (below any depth:
    // no answer).
    int32_t m_nDepthLimit = -1;
    bool m_bStructure = false;
};
constexpr uint32_t kMethodCodePlaces = 64;
thread_local MethodCodePlace t_methodCodePlaces[kMethodCodePlaces];

inline MethodCodePlace& MethodCodePlaceOf(const ODClass* pClass, const char16_t* pwszName) {
    const uintptr_t nKey =
        (reinterpret_cast<uintptr_t>(pwszName) >> 3) ^ (reinterpret_cast<uintptr_t>(pClass) >> 6);
    return t_methodCodePlaces[nKey & (kMethodCodePlaces - 1)];
}

// The nesting levels ODClass::IsDerivedFrom may enter from this class: one,
// and one more per level of interfaces on the base chain. More than nBudget
// once it passes nBudget.
int32_t MethodCodeTestLevels(const ODClass* pClass, int32_t nBudget) {
    int32_t nLevels = 1;
    for (const ODClass* p = pClass; p != nullptr; p = p->m_pBaseClass) {
        for (const ODClass* pInterface : p->m_interfaces) {
            if (nBudget <= 1) {
                return nBudget + 1;
            }
            nLevels = std::max(nLevels, 1 + MethodCodeTestLevels(pInterface, nBudget - 1));
            if (nLevels > nBudget) {
                return nLevels;
            }
        }
    }
    return nLevels;
}

// Whether the class declaring the prototype derives from the context's
// structure class (its code then runs through the runtime).
bool IsDeclaredInStructure(ODContext* pScript, const ODFunctionPrototype* pPrototype) {
    ODClass* pDeclaring = pPrototype->m_pClass;
    ODClass* pStructure = pScript->GetBuiltinClass(ODContext::classStructure);
    return pDeclaring != nullptr && pStructure != nullptr && pDeclaring->IsDerivedFrom(pStructure);
}

// The lookup behind a method code place: ODClass::PeekMethod, then the
// overload at that index, and the structure test of what it found when the
// nesting depth leaves room for all of it. False (the place left empty)
// when the class services are stand-ins.
__attribute__((noinline)) bool FillMethodCodePlace(MethodCodePlace& place, ODContext* pScript,
                                                   ODClass* pClass, const char16_t* pwszName,
                                                   uint64_t nOverload, uint64_t nStamp) {
    place.m_nStamp = 0;
    if (!ODClass::AreServicesInstalled()) {
        return false;
    }
    const int32_t i = pClass->m_methods.FindIndex(pwszName);
    ODObject* pMethod = i >= 0 ? pClass->GetOwnMethodAt(uint32_t(i)) : nullptr;
    auto* pFunction = pMethod != nullptr && pMethod->m_idType == ODObject::typeFunction
                          ? vslDynamicCast<ODFunctionObject>(pMethod)
                          : nullptr;
    ODFunctionPrototype* pFound = pFunction != nullptr && nOverload < pFunction->GetPrototypeCount()
                                      ? pFunction->GetPrototype(uint32_t(nOverload))
                                      : nullptr;
    place.m_pClass = pClass;
    place.m_pwszName = pwszName;
    place.m_nOverload = nOverload;
    place.m_pFound = pFound;
    place.m_pDeclaring = nullptr;
    place.m_pStructure = nullptr;
    place.m_nDepthLimit = -1;
    place.m_bStructure = false;
    if (pFound != nullptr) {
        ODClass* pDeclaring = pFound->m_pClass;
        ODClass* pStructure = pScript->GetBuiltinClass(ODContext::classStructure);
        const int32_t nRoom = kODMaxNesting - t_nODNestingDepth;
        const int32_t nLevels = pDeclaring != nullptr && pStructure != nullptr
                                    ? MethodCodeTestLevels(pDeclaring, std::max(nRoom, 0))
                                    : 0;
        if (nLevels <= nRoom) {
            place.m_pDeclaring = pDeclaring;
            place.m_pStructure = pStructure;
            place.m_nDepthLimit = kODMaxNesting - nLevels;
            place.m_bStructure = IsDeclaredInStructure(pScript, pFound);
        }
    }
    place.m_nStamp = nStamp;
    return true;
}

// The code address of the prototype (0: call through the runtime), with
// this's target and the address in the slots.
const char16_t* FinishFunctionCode(Context* pContext, ODContext* pScript, uint64_t* pArgs,
                                   ODObject* pThis, ODFunctionPrototype* pPrototype) {
    uint64_t nCode = 0;
    if (pPrototype != nullptr && pPrototype->m_pfnNative == nullptr &&
        pPrototype->m_vmCode != ODFunctionPrototype::kNoVMCode &&
        (pPrototype->m_flags & ODFunctionPrototype::flagSynchronized) == 0) {
        const bool bStructure = IsDeclaredInStructure(pScript, pPrototype);
        const bool bConstThis = pThis != nullptr &&
                                (pThis->m_attributes & ODObject::attrConst) != 0 &&
                                (pPrototype->m_flags & ODFunctionPrototype::flagConst) == 0;
        if (!bStructure && !bConstThis) {
            nCode = pPrototype->m_vmCode;
            ODObject* pTarget = pThis != nullptr ? pThis->Dereference() : nullptr;
            pArgs[4] = uint64_t(reinterpret_cast<uintptr_t>(pTarget));
            pArgs[0] = nCode;
        }
    }
    SetResult(pContext, nCode);
    return nullptr;
}

// The native overload nOverload of the method named pwszName (an interned
// text) of pClass, through the method code place of that lookup (filled
// when it does not hold it), when it is called just as the virtual-call
// native calls it from the method it finds: not synchronized, and not
// declared in a structure class (the structure answer taken at this
// nesting depth), so that CallPrototype converts nothing (cast flag 0 does
// what 1 does). Null otherwise. The call needs no counted hold on the
// method: a native callback runs no code before the prototype's fields are
// read, and nothing of the prototype is used after it (as in
// ODContext::CallPeekedMethod).
// (PlacedNativeMethod's body, inlined where a call site's variant looks the
// method up at every call.)
__attribute__((always_inline)) inline ODFunctionPrototype* PlacedNativeMethodHere(
    ODContext* pScript, ODClass* pClass, const char16_t* pwszName, uint64_t nOverload) {
    if (pClass == nullptr) {
        return nullptr;
    }
    const uint64_t nStamp = odMethodStamp();
    MethodCodePlace& place = MethodCodePlaceOf(pClass, pwszName);
    if ((place.m_nStamp != nStamp || place.m_pClass != pClass || place.m_pwszName != pwszName ||
         place.m_nOverload != nOverload) &&
        !FillMethodCodePlace(place, pScript, pClass, pwszName, nOverload, nStamp)) {
        return nullptr;
    }
    ODFunctionPrototype* pFound = place.m_pFound;
    if (pFound == nullptr || pFound->m_pfnNative == nullptr ||
        (pFound->m_flags & ODFunctionPrototype::flagSynchronized) != 0 ||
        pFound->m_pClass != place.m_pDeclaring ||
        pScript->GetBuiltinClass(ODContext::classStructure) != place.m_pStructure ||
        t_nODNestingDepth > place.m_nDepthLimit || place.m_bStructure) {
        return nullptr;
    }
    return pFound;
}

ODFunctionPrototype* PlacedNativeMethod(ODContext* pScript, ODClass* pClass,
                                        const char16_t* pwszName, uint64_t nOverload) {
    return PlacedNativeMethodHere(pScript, pClass, pwszName, nOverload);
}

// Whether the object is a plain class instance or a bound class's instance
// (ODNativeObject itself): both are their own target and answer GetClass()
// with their class, and neither runs code to say so.
// The virtual tables of exactly ODGenericObject and ODNativeObject, each
// taken from the first object whose runtime class the virtual call
// confirmed: an object with that table is of that very class, so the test
// that every virtual call of a method makes needs no virtual call itself.
// (Relaxed: any table read is one a test confirmed.)
std::atomic<const void*> g_pGenericObjectTable{nullptr};
std::atomic<const void*> g_pNativeObjectTable{nullptr};

// A plain class instance (exactly ODGenericObject), its table tested first.
inline bool IsGenericInstance(const ODObject* p) {
    return odIsExactClass(p, &ODGenericObject::m_RuntimeClass, g_pGenericObjectTable);
}

inline bool IsOwnTargetInstance(const ODObject* pThis) {
    return odIsExactClassOfTwo(pThis, &ODGenericObject::m_RuntimeClass, g_pGenericObjectTable,
                               &ODNativeObject::m_RuntimeClass, g_pNativeObjectTable);
}

// Whether the overload a place found is one FinishFunctionCode gives the
// code of (before its structure and const-this tests): the prototype
// compiled against or one taking as many arguments (FoundOverload), with
// VM code, no native and not synchronized.
inline bool IsMethodCode(const ODFunctionPrototype* pFound, const ODFunctionPrototype* pPrototype,
                         uint64_t nArguments) {
    return pFound != nullptr &&
           (pFound == pPrototype || IsOtherOverloadTaken(pFound, pPrototype, nArguments)) &&
           pFound->m_pfnNative == nullptr && pFound->m_vmCode != ODFunctionPrototype::kNoVMCode &&
           (pFound->m_flags & ODFunctionPrototype::flagSynchronized) == 0;
}

// InlineGetFunctionCode when its place does not answer: the place filled
// when it does not hold this lookup, then FoundOverload and
// FinishFunctionCode on what it holds.
__attribute__((noinline)) const char16_t* MethodCodeAfresh(Context* pContext, ODContext* pScript,
                                                           uint64_t* pArgs, ODObject* pThis,
                                                           ODClass* pClass,
                                                           const char16_t* pwszName) {
    if (pClass == nullptr) {
        return VCSMirel2::NativeBinding::INLINE_DECLINED;
    }
    const uint64_t nStamp = odMethodStamp();
    MethodCodePlace& place = MethodCodePlaceOf(pClass, pwszName);
    if ((place.m_nStamp != nStamp || place.m_pClass != pClass || place.m_pwszName != pwszName ||
         place.m_nOverload != pArgs[1]) &&
        !FillMethodCodePlace(place, pScript, pClass, pwszName, pArgs[1], nStamp)) {
        return VCSMirel2::NativeBinding::INLINE_DECLINED;
    }
    auto* pPrototype = reinterpret_cast<ODFunctionPrototype*>(static_cast<uintptr_t>(pArgs[2]));
    ODFunctionPrototype* pFound = place.m_pFound;
    if (pFound != pPrototype && !IsOtherOverloadTaken(pFound, pPrototype, pArgs[3])) {
        pFound = nullptr;
    }
    if (pFound != nullptr && pFound->m_pClass == place.m_pDeclaring &&
        pScript->GetBuiltinClass(ODContext::classStructure) == place.m_pStructure &&
        t_nODNestingDepth <= place.m_nDepthLimit && place.m_bStructure) {
        // Declared in a structure class: through the runtime.
        SetResult(pContext, uint64_t(0));
        return nullptr;
    }
    return FinishFunctionCode(pContext, pScript, pArgs, pThis, pFound);
}

}  // namespace

void Ondrel::odNoteCallReturnClass(const ODFunctionPrototype* pPrototype,
                                   const ODClass* pReturnClass) {
    if (pPrototype == nullptr) {
        return;
    }
    CallReturnClassNote& note = CallReturnClassNoteOf(pPrototype);
    const std::lock_guard<std::mutex> lock(g_callReturnClassLock);
    if (note.m_pPrototype.load(std::memory_order_relaxed) == pPrototype &&
        note.m_pReturnClass.load(std::memory_order_relaxed) == pReturnClass) {
        return;
    }
    const uint64_t n = note.m_nSequence.load(std::memory_order_relaxed);
    note.m_nSequence.store(n + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    note.m_pPrototype.store(pPrototype, std::memory_order_relaxed);
    note.m_pReturnClass.store(pReturnClass, std::memory_order_relaxed);
    note.m_nSequence.store(n + 2, std::memory_order_release);
}

namespace {

// The notes of odNoteRawResultCall and odNoteCodeCall. g_bCallNotes tells
// whether any were made, so that a prototype that goes takes no lock then.
struct RawResultCall {
    ODFunctionPrototype* m_pCaller;
    const ODClass* m_pThisClass;
    uint32_t m_nOverload;
    const ODClass* m_pReturnClass;
};
std::mutex g_callNotesLock;
std::atomic<bool> g_bCallNotes{false};
std::multimap<std::u16string, RawResultCall> g_rawResultCalls;
// By callee: the functions that call its code at its address.
std::multimap<const ODFunctionPrototype*, ODFunctionPrototype*> g_codeCalls;
// Every prototype the notes name, with the machine whose code it runs.
std::unordered_map<const ODFunctionPrototype*, const void*> g_notedPrototypes;
// The prototypes whose code was dropped, to compile again (see
// odCompileDroppedCode), with their machines.
std::vector<std::pair<ODFunctionPrototype*, const void*>> g_droppedCode;
std::atomic<bool> g_bDroppedCode{false};
// The methods, by class and name, that a class derived from that class
// overrides with a native or with an overload of another return class: a
// call compiled for the class takes no raw entry's number from them.
std::set<std::pair<const ODClass*, std::u16string>> g_overriddenMethods;

// The notes of odNotePrototypeHeld: by prototype, the compiled functions
// whose code holds its address, with their machine; and the prototypes
// kept for that code after their function let them go (odRetirePrototype),
// with their machine. g_bHeldNotes tells whether any note was made.
struct PrototypeHolder {
    ODFunctionPrototype* m_pHolder;
    const void* m_pMachine;
};
std::atomic<bool> g_bHeldNotes{false};
std::unordered_multimap<const ODFunctionPrototype*, PrototypeHolder> g_heldPrototypes;
std::vector<std::pair<const void*, ODFunctionPrototype*>> g_retiredPrototypes;

// Notes the bases of pClass whose method of that name pClass's method
// overrides with a native or another return class (under g_callNotesLock).
void NoteOverriddenMethods(ODClass* pClass, const char16_t* pwszName) {
    // The overloads are only read: an inherited method that a class still
    // shares with its base is not made its own here (which would copy
    // under the lock).
    // A shared record stands for a clone of its own: its overloads are
    // other objects than any other class's.
    bool bShared = false;
    const ODFunctionObject* pMethod = pClass->ViewMethod(pwszName, &bShared);
    if (pMethod == nullptr) {
        return;
    }
    for (ODClass* pBase = pClass->m_pBaseClass; pBase != nullptr; pBase = pBase->m_pBaseClass) {
        bool bBaseShared = false;
        const ODFunctionObject* pBaseMethod = pBase->ViewMethod(pwszName, &bBaseShared);
        if (pBaseMethod == nullptr) {
            continue;
        }
        const uint32_t n = std::min(pMethod->GetPrototypeCount(), pBaseMethod->GetPrototypeCount());
        for (uint32_t i = 0; i < n; ++i) {
            const ODFunctionPrototype* pOwn = pMethod->GetPrototype(i);
            const ODFunctionPrototype* pBaseOwn = pBaseMethod->GetPrototype(i);
            const bool bOther = pOwn != pBaseOwn || bShared || bBaseShared;
            if (bOther && (pOwn->m_pfnNative != nullptr ||
                           pOwn->m_pReturnClass != pBaseOwn->m_pReturnClass)) {
                g_overriddenMethods.emplace(pBase, pwszName);
                break;
            }
        }
    }
}

// Whether a call compiled for the note stays right with the class's method
// of that name as it is: the overload at the note's index is no native and
// declares the note's return class. A method without overloads yet (one
// being declared) changes nothing.
bool IsRawResultCallKept(const RawResultCall& call, ODClass* pClass, const char16_t* pwszName) {
    const ODFunctionObject* pMethod = pClass->ViewMethod(pwszName);
    if (pMethod == nullptr) {
        return true;
    }
    bool bKept = pMethod->GetPrototypeCount() == 0;
    if (!bKept && call.m_nOverload < pMethod->GetPrototypeCount()) {
        const ODFunctionPrototype* pFound = pMethod->GetPrototype(call.m_nOverload);
        bKept = pFound->m_pfnNative == nullptr && pFound->m_pReturnClass == call.m_pReturnClass;
    }
    return bKept;
}

// Drops the code of the prototype and of those that call it at its
// address (under g_callNotesLock).
void DropCompiledCode(ODFunctionPrototype* pPrototype) {
    std::vector<ODFunctionPrototype*> pending{pPrototype};
    while (!pending.empty()) {
        ODFunctionPrototype* p = pending.back();
        pending.pop_back();
        std::atomic_ref<uint64_t> code(p->m_vmCode);
        if (code.load(std::memory_order_relaxed) == ODFunctionPrototype::kNoVMCode) {
            continue;
        }
        code.store(ODFunctionPrototype::kNoVMCode, std::memory_order_release);
        const auto noted = g_notedPrototypes.find(p);
        g_droppedCode.emplace_back(p, noted != g_notedPrototypes.end() ? noted->second : nullptr);
        g_bDroppedCode.store(true, std::memory_order_release);
        const auto range = g_codeCalls.equal_range(p);
        for (auto it = range.first; it != range.second; ++it) {
            pending.push_back(it->second);
        }
    }
}

}  // namespace

bool Ondrel::odIsMethodOverridden(const ODClass* pClass, const char16_t* pwszName) {
    if (pClass == nullptr || pwszName == nullptr) {
        return false;
    }
    const std::lock_guard<std::mutex> lock(g_callNotesLock);
    for (const ODClass* p = pClass; p != nullptr; p = p->m_pBaseClass) {
        if (g_overriddenMethods.count({p, std::u16string(pwszName)}) != 0) {
            return true;
        }
    }
    return false;
}

void Ondrel::odNoteRawResultCall(ODFunctionPrototype* pCaller, const void* pMachine,
                                 const ODClass* pThisClass, const char16_t* pwszName,
                                 uint32_t nOverload, const ODClass* pReturnClass) {
    if (pCaller == nullptr || pThisClass == nullptr || pwszName == nullptr) {
        return;
    }
    const std::lock_guard<std::mutex> lock(g_callNotesLock);
    const auto range = g_rawResultCalls.equal_range(std::u16string(pwszName));
    for (auto it = range.first; it != range.second; ++it) {
        const RawResultCall& call = it->second;
        if (call.m_pCaller == pCaller && call.m_pThisClass == pThisClass &&
            call.m_nOverload == nOverload && call.m_pReturnClass == pReturnClass) {
            return;
        }
    }
    g_rawResultCalls.emplace(std::u16string(pwszName),
                             RawResultCall{pCaller, pThisClass, nOverload, pReturnClass});
    g_notedPrototypes[pCaller] = pMachine;
    g_bCallNotes.store(true, std::memory_order_release);
}

void Ondrel::odNoteCodeCall(ODFunctionPrototype* pCaller, const void* pMachine,
                            const ODFunctionPrototype* pCallee) {
    if (pCaller == nullptr || pCallee == nullptr || pCaller == pCallee) {
        return;
    }
    const std::lock_guard<std::mutex> lock(g_callNotesLock);
    const auto range = g_codeCalls.equal_range(pCallee);
    for (auto it = range.first; it != range.second; ++it) {
        if (it->second == pCaller) {
            return;
        }
    }
    g_codeCalls.emplace(pCallee, pCaller);
    g_notedPrototypes[pCaller] = pMachine;
    g_notedPrototypes.emplace(pCallee, pMachine);
    g_bCallNotes.store(true, std::memory_order_release);
}

void Ondrel::odNoteCodeShared(const ODFunctionPrototype* pFrom, ODFunctionPrototype* pTo) {
    if (pFrom == nullptr || pTo == nullptr || !g_bCallNotes.load(std::memory_order_acquire)) {
        return;
    }
    const std::lock_guard<std::mutex> lock(g_callNotesLock);
    const auto noted = g_notedPrototypes.find(pFrom);
    if (noted == g_notedPrototypes.end()) {
        return;
    }
    const void* pMachine = noted->second;
    std::vector<std::pair<std::u16string, RawResultCall>> calls;
    for (const auto& entry : g_rawResultCalls) {
        if (entry.second.m_pCaller == pFrom) {
            calls.push_back(entry);
            calls.back().second.m_pCaller = pTo;
        }
    }
    g_rawResultCalls.insert(calls.begin(), calls.end());
    std::vector<const ODFunctionPrototype*> callees;
    for (const auto& entry : g_codeCalls) {
        if (entry.second == pFrom) {
            callees.push_back(entry.first);
        }
    }
    for (const ODFunctionPrototype* pCallee : callees) {
        g_codeCalls.emplace(pCallee, pTo);
    }
    std::vector<std::pair<const ODFunctionPrototype*, PrototypeHolder>> held;
    for (const auto& entry : g_heldPrototypes) {
        if (entry.second.m_pHolder == pFrom) {
            held.emplace_back(entry.first, PrototypeHolder{pTo, entry.second.m_pMachine});
        }
    }
    g_heldPrototypes.insert(held.begin(), held.end());
    g_notedPrototypes[pTo] = pMachine;
}

void Ondrel::odNoteMethodChanged(ODClass* pClass, const char16_t* pwszName) {
    if (pClass == nullptr || pwszName == nullptr) {
        return;
    }
    const std::lock_guard<std::mutex> lock(g_callNotesLock);
    if (pClass->m_pBaseClass != nullptr) {
        NoteOverriddenMethods(pClass, pwszName);
    }
    if (!g_bCallNotes.load(std::memory_order_acquire)) {
        return;
    }
    const auto range = g_rawResultCalls.equal_range(std::u16string(pwszName));
    for (auto it = range.first; it != range.second; ++it) {
        const RawResultCall& call = it->second;
        const bool bConcerned =
            pClass == call.m_pThisClass || pClass->IsDerivedFrom(call.m_pThisClass);
        if (bConcerned && !IsRawResultCallKept(call, pClass, pwszName)) {
            DropCompiledCode(call.m_pCaller);
        }
    }
}

void Ondrel::odCompileDroppedCode(ODContext* pContext) {
    static thread_local bool t_bCompiling = false;
    if (pContext == nullptr || t_bCompiling || !g_bDroppedCode.load(std::memory_order_acquire)) {
        return;
    }
    const void* pMachine = pContext->GetVirtualMachine();
    std::vector<ODFunctionPrototype*> prototypes;
    {
        const std::lock_guard<std::mutex> lock(g_callNotesLock);
        std::erase_if(g_droppedCode, [&](const auto& dropped) {
            if (dropped.second != pMachine) {
                return false;
            }
            prototypes.push_back(dropped.first);
            return true;
        });
        g_bDroppedCode.store(!g_droppedCode.empty(), std::memory_order_release);
    }
    t_bCompiling = true;
    for (ODFunctionPrototype* pPrototype : prototypes) {
        odCompileDeclaredPrototype(pContext, pPrototype);
    }
    t_bCompiling = false;
}

void Ondrel::odNotePrototypeHeld(ODFunctionPrototype* pHolder, const void* pMachine,
                                 const ODFunctionPrototype* pHeld) {
    if (pHolder == nullptr || pHeld == nullptr || pHolder == pHeld) {
        return;
    }
    const std::lock_guard<std::mutex> lock(g_callNotesLock);
    const auto range = g_heldPrototypes.equal_range(pHeld);
    for (auto it = range.first; it != range.second; ++it) {
        if (it->second.m_pHolder == pHolder) {
            return;
        }
    }
    g_heldPrototypes.emplace(pHeld, PrototypeHolder{pHolder, pMachine});
    // The holder's code, once dropped, is compiled again on its machine.
    g_notedPrototypes[pHolder] = pMachine;
    g_bCallNotes.store(true, std::memory_order_release);
    g_bHeldNotes.store(true, std::memory_order_release);
}

namespace {

// The functions whose code holds the prototype lose it (the notes' lock
// held): they are compiled again against the methods as they are now; a
// call of one that is running keeps its code, and the prototype, to its
// end. False when no code holds it; pMachine, the machine of its notes.
bool DropHoldersLocked(const ODFunctionPrototype* pPrototype, const void*& pMachine) {
    const auto range = g_heldPrototypes.equal_range(pPrototype);
    if (range.first == range.second) {
        return false;
    }
    pMachine = range.first->second.m_pMachine;
    std::vector<ODFunctionPrototype*> holders;
    for (auto it = range.first; it != range.second; ++it) {
        holders.push_back(it->second.m_pHolder);
    }
    g_heldPrototypes.erase(range.first, range.second);
    for (ODFunctionPrototype* pHolder : holders) {
        if (pHolder != nullptr) {
            DropCompiledCode(pHolder);
        }
    }
    return true;
}

}  // namespace

bool Ondrel::odRetirePrototype(ODFunctionPrototype* pPrototype) {
    if (pPrototype == nullptr || !g_bHeldNotes.load(std::memory_order_acquire)) {
        return false;
    }
    const std::lock_guard<std::mutex> lock(g_callNotesLock);
    const void* pMachine = nullptr;
    if (!DropHoldersLocked(pPrototype, pMachine)) {
        return false;
    }
    // Its own code is not compiled again: nothing finds it any more.
    std::erase_if(g_droppedCode,
                  [pPrototype](const auto& dropped) { return dropped.first == pPrototype; });
    // Its function may go before it.
    pPrototype->m_pFunction = nullptr;
    g_retiredPrototypes.emplace_back(pMachine, pPrototype);
    return true;
}

void Ondrel::odDropPrototypeHolders(const ODFunctionPrototype* pPrototype) {
    if (pPrototype == nullptr || !g_bHeldNotes.load(std::memory_order_acquire)) {
        return;
    }
    const std::lock_guard<std::mutex> lock(g_callNotesLock);
    const void* pMachine = nullptr;
    if (!DropHoldersLocked(pPrototype, pMachine)) {
        return;
    }
    // A call of a holder that is running keeps its code to its end: the
    // prototype is still kept if its function lets it go (no holder left
    // to drop then).
    g_heldPrototypes.emplace(pPrototype, PrototypeHolder{nullptr, pMachine});
}

void Ondrel::odFreeRetiredPrototypes(const void* pMachine) {
    if (!g_bHeldNotes.load(std::memory_order_acquire)) {
        return;
    }
    std::vector<ODFunctionPrototype*> retired;
    {
        const std::lock_guard<std::mutex> lock(g_callNotesLock);
        // No code of the machine runs any more: what its functions held
        // goes as their functions let it go.
        std::erase_if(g_heldPrototypes,
                      [pMachine](const auto& held) { return held.second.m_pMachine == pMachine; });
        std::erase_if(g_retiredPrototypes, [&](const auto& kept) {
            if (kept.first != pMachine) {
                return false;
            }
            retired.push_back(kept.second);
            return true;
        });
    }
    for (ODFunctionPrototype* pPrototype : retired) {
        delete pPrototype;
    }
}

size_t Ondrel::odRetiredPrototypeCount(const void* pMachine) {
    const std::lock_guard<std::mutex> lock(g_callNotesLock);
    return size_t(std::count_if(g_retiredPrototypes.begin(), g_retiredPrototypes.end(),
                                [pMachine](const auto& kept) { return kept.first == pMachine; }));
}

namespace {
// The Strings kept for compiled call sites (odKeptLiteralString): by
// machine and text, each with the count the table holds.
std::mutex g_keptLiteralsLock;
std::map<std::pair<const void*, std::u16string>, ODObject*> g_keptLiterals;
}  // namespace

ODObject* Ondrel::odKeptLiteralString(ODContext* pContext, const char16_t* pText,
                                      uint32_t nLength) {
    const void* pMachine = pContext != nullptr ? pContext->GetVirtualMachine() : nullptr;
    if (pMachine == nullptr || (pText == nullptr && nLength != 0)) {
        return nullptr;
    }
    std::u16string text(pText != nullptr ? pText : u"", nLength);
    const std::lock_guard<std::mutex> lock(g_keptLiteralsLock);
    auto key = std::make_pair(pMachine, std::move(text));
    auto found = g_keptLiterals.find(key);
    if (found != g_keptLiterals.end()) {
        return found->second;
    }
    ODObject* pString = pContext->NewString(SString(key.second.data(), int(nLength)));
    if (pString == nullptr) {
        return nullptr;
    }
    g_keptLiterals.emplace(std::move(key), pString);
    return pString;
}

void Ondrel::odFreeKeptLiterals(const void* pMachine) {
    std::vector<ODObject*> freed;
    {
        const std::lock_guard<std::mutex> lock(g_keptLiteralsLock);
        auto it = g_keptLiterals.lower_bound(std::make_pair(pMachine, std::u16string()));
        while (it != g_keptLiterals.end() && it->first.first == pMachine) {
            freed.push_back(it->second);
            it = g_keptLiterals.erase(it);
        }
    }
    for (ODObject* pString : freed) {
        ODObject::Release(pString);
    }
}

size_t Ondrel::odKeptLiteralCount(const void* pMachine) {
    const std::lock_guard<std::mutex> lock(g_keptLiteralsLock);
    size_t n = 0;
    for (auto it = g_keptLiterals.lower_bound(std::make_pair(pMachine, std::u16string()));
         it != g_keptLiterals.end() && it->first.first == pMachine; ++it) {
        ++n;
    }
    return n;
}

void Ondrel::odForgetPrototypeCalls(const ODFunctionPrototype* pPrototype) {
    // (A note of odNotePrototypeHeld sets g_bCallNotes too.)
    if (!g_bCallNotes.load(std::memory_order_acquire)) {
        return;
    }
    const std::lock_guard<std::mutex> lock(g_callNotesLock);
    const bool bHeldNotes = g_bHeldNotes.load(std::memory_order_acquire);
    if (bHeldNotes) {
        g_heldPrototypes.erase(pPrototype);
    }
    // Every holder is a noted prototype.
    if (g_notedPrototypes.erase(pPrototype) == 0) {
        return;
    }
    if (bHeldNotes) {
        std::erase_if(g_heldPrototypes, [pPrototype](const auto& held) {
            return held.second.m_pHolder == pPrototype;
        });
    }
    std::erase_if(g_droppedCode,
                  [pPrototype](const auto& dropped) { return dropped.first == pPrototype; });
    for (auto it = g_rawResultCalls.begin(); it != g_rawResultCalls.end();) {
        it = it->second.m_pCaller == pPrototype ? g_rawResultCalls.erase(it) : std::next(it);
    }
    g_codeCalls.erase(pPrototype);
    for (auto it = g_codeCalls.begin(); it != g_codeCalls.end();) {
        it = it->second == pPrototype ? g_codeCalls.erase(it) : std::next(it);
    }
}

OD_RUNTIME_NATIVE(get_function_code) {
    OD_PROLOGUE
    OD_CHECK_SLOT(4);
    ODObject* pThis = Obj(pArgs[4]);
    auto* pPrototype = reinterpret_cast<ODFunctionPrototype*>(static_cast<uintptr_t>(pArgs[2]));
    const char16_t* pwszName = Text(pArgs[0]);
    if (pwszName != nullptr && pThis != nullptr) {
        ODObject* pMethod = ODObject::FindClassMethod(pThis->GetClass(), pwszName);
        pPrototype = FoundOverload(pMethod, pPrototype, pArgs);
        // The method stays in its class, which this holds.
        pScript->ReleaseObject(pMethod);
    }
    return FinishFunctionCode(pContext, pScript, pArgs, pThis, pPrototype);
}

OD_RUNTIME_NATIVE(set_currrent_position) {
    OD_PROLOGUE
    pScript->m_currentGroup = reinterpret_cast<ODParenthesis*>(static_cast<uintptr_t>(pArgs[0]));
    pScript->m_currentPosition = int32_t(uint32_t(pArgs[1]));
    return nullptr;
}

OD_RUNTIME_NATIVE(set_exception_position) {
    OD_PROLOGUE
    pScript->m_errorGroup = reinterpret_cast<ODParenthesis*>(static_cast<uintptr_t>(pArgs[0]));
    pScript->m_errorPosition = int32_t(uint32_t(pArgs[1]));
    return nullptr;
}

OD_RUNTIME_NATIVE(is_exception) {
    (void)pArgs;
    OD_PROLOGUE
    SetFlag(pContext, pScript->GetException() != nullptr);
    return nullptr;
}

OD_RUNTIME_NATIVE(throw_exception) {
    OD_PROLOGUE
    const char16_t* pwszMessage = Text(pArgs[0]);
    pScript->ThrowError(pwszMessage != nullptr ? pwszMessage : u"", Text(pArgs[1]));
    return nullptr;
}

OD_RUNTIME_NATIVE(get_member_as) {
    OD_PROLOGUE
    const ExceptionRegisterOnReturn exceptionRegister(pContext, pScript);
    OD_CHECK_SLOT(0);
    ODObject* pObject = Obj(pArgs[0]);
    const char16_t* pwszName = Text(pArgs[1]);
    if (pwszName == nullptr) {
        pwszName = u"";
    }
    ODObject* pResult = pObject != nullptr ? pObject->GetMember(pScript, pwszName) : nullptr;
    if (pResult == nullptr) {
        SString strMessage(pwszName);
        strMessage.AppendText(u" メンバが見つかりません");
        pScript->ThrowError(strMessage.GetText());
    }
    SetResult(pContext, pResult);
    return nullptr;
}

OD_RUNTIME_NATIVE(get_element_as) {
    OD_PROLOGUE
    OD_CHECK_SLOT(0);
    OD_CHECK_SLOT(1);
    ODObject* pObject = Obj(pArgs[0]);
    ODObject* pIndex = Obj(pArgs[1]);
    ODObject* pResult = nullptr;
    // A variable holding nothing is null here too, as the interpreter takes
    // it (an element of an array of arrays not given one is such a one).
    if (pIndex == nullptr || pIndex->Dereference() == nullptr) {
        pScript->ThrowError(u"要素の参照で指標が null です");
    } else if (pObject == nullptr || pObject->Dereference() == nullptr) {
        pScript->ThrowError(u"null への要素参照です");
    } else if (pIndex->IsIntegral()) {
        int64_t i = 0;
        pIndex->GetInteger(i);
        if (uint64_t(i) > 0x7FFFFFFFu || uint64_t(i) > uint32_t(pObject->GetMaxLength())) {
            pScript->ThrowError(u"指標が範囲を超えています");
        } else {
            pResult = pObject->GetElementAt(pScript, i);
        }
    } else {
        SString strText;
        if (pIndex->ToString(strText)) {
            pResult = pObject->GetMember(pScript, strText.GetText());
        } else {
            pScript->ThrowError(u"要素の参照で指標型が不正です");
        }
    }
    SetResult(pContext, pResult);
    return nullptr;
}

OD_RUNTIME_NATIVE(operator_boolean) {
    OD_PROLOGUE
    OD_CHECK_SLOT(0);
    (void)pScript;
    ODObject* p = Obj(pArgs[0]);
    SetFlag(pContext, p != nullptr && p->IsTrue());
    return nullptr;
}

OD_RUNTIME_NATIVE(operator_logical_not) {
    OD_PROLOGUE
    OD_CHECK_SLOT(0);
    (void)pScript;
    ODObject* p = Obj(pArgs[0]);
    SetFlag(pContext, p == nullptr || !p->IsTrue());
    return nullptr;
}

OD_RUNTIME_NATIVE(operator_plus) {
    return Unary<&ODObject::UnaryPlus>(pContext, pArgs);
}
OD_RUNTIME_NATIVE(operator_negate) {
    return Unary<&ODObject::UnaryMinus>(pContext, pArgs);
}
OD_RUNTIME_NATIVE(operator_bit_not) {
    return Unary<&ODObject::BitNot>(pContext, pArgs);
}
OD_RUNTIME_NATIVE(operator_increment) {
    return Unary<&ODObject::Increment>(pContext, pArgs);
}
OD_RUNTIME_NATIVE(operator_decrement) {
    return Unary<&ODObject::Decrement>(pContext, pArgs);
}

OD_RUNTIME_NATIVE(operator_add) {
    return Binary<&ODObject::Add>(pContext, pArgs);
}
// The left operand is a result the calling code made itself and drops
// after the call: a plain String appends the right operand in place when
// nothing else holds it (ODString::MarkOwnResult); anything else adds as
// operator_add does.
OD_RUNTIME_NATIVE(operator_add_own) {
    OD_PROLOGUE
    OD_CHECK_SLOT(0);
    (void)pScript;
    ODObject* pLeft = Obj(pArgs[0]);
    if (pLeft == nullptr || pLeft->m_idType != ODObject::typeString) {
        return Binary<&ODObject::Add>(pContext, pArgs);
    }
    ODString::MarkOwnResult(pLeft);
    const char16_t* m = Binary<&ODObject::Add>(pContext, pArgs);
    ODString::MarkOwnResult(nullptr);
    return m;
}
// The left operand is the value of the String local that the assignment
// ending the expression stores the result into (s = s + t): a plain,
// non-const String that only that local holds takes the right operand's
// text in place (growing by half again) and is the result, which the local
// then holds again; anything else adds as operator_add does.
OD_RUNTIME_NATIVE(operator_add_target) {
    OD_PROLOGUE
    OD_CHECK_SLOT(0);
    (void)pScript;
    ODObject* pLeft = Obj(pArgs[0]);
    if (pLeft == nullptr || pLeft->m_idType != ODObject::typeString ||
        (pLeft->m_attributes & ODObject::attrConst) != 0) {
        return Binary<&ODObject::Add>(pContext, pArgs);
    }
    ODString::MarkOwnResult(pLeft);
    const char16_t* m = Binary<&ODObject::Add>(pContext, pArgs);
    ODString::MarkOwnResult(nullptr);
    return m;
}
// After a sum made for the local's own String (pArgs[0]): when the String
// itself came back, the local's count is the one left, so the result's is
// given back.
inline void ReleaseKeptTarget(Context* pContext, ODContext* pScript, const uint64_t* pArgs) {
    const uint64_t nResult = pContext->regs[VCSMirel2Processor::REG_ACC];
    if (nResult != 0 && nResult == pArgs[0] && pScript->GetException() == nullptr) {
        pScript->ReleaseObject(Obj(nResult));
    }
}
OD_RUNTIME_NATIVE(operator_add_target_keep) {
    OD_PROLOGUE
    const RuntimeCacheRegisterKeeper keeper(pContext, true);
    const char16_t* m = vcs_nakedcall___nod_operator_add_target(pContext, pArgs);
    if (m != nullptr) {
        return m;
    }
    ReleaseKeptTarget(pContext, pScript, pArgs);
    return nullptr;
}
OD_RUNTIME_NATIVE(operator_sub) {
    return Binary<&ODObject::Subtract>(pContext, pArgs);
}
OD_RUNTIME_NATIVE(operator_mul) {
    return Binary<&ODObject::Multiply>(pContext, pArgs);
}
OD_RUNTIME_NATIVE(operator_div) {
    return Binary<&ODObject::Divide>(pContext, pArgs);
}
OD_RUNTIME_NATIVE(operator_mod) {
    return Binary<&ODObject::Modulo>(pContext, pArgs);
}
OD_RUNTIME_NATIVE(operator_bit_and) {
    return Binary<&ODObject::BitAnd>(pContext, pArgs);
}
OD_RUNTIME_NATIVE(operator_bit_or) {
    return Binary<&ODObject::BitOr>(pContext, pArgs);
}
OD_RUNTIME_NATIVE(operator_bit_xor) {
    return Binary<&ODObject::BitXor>(pContext, pArgs);
}
OD_RUNTIME_NATIVE(operator_shift_left) {
    return Binary<&ODObject::ShiftLeft>(pContext, pArgs);
}
OD_RUNTIME_NATIVE(operator_shift_right_arithmetic) {
    return Binary<&ODObject::ShiftRight>(pContext, pArgs);
}
OD_RUNTIME_NATIVE(operator_shift_right) {
    return Binary<&ODObject::ShiftRightUnsigned>(pContext, pArgs);
}
OD_RUNTIME_NATIVE(operator_less_equal) {
    return Binary<&ODObject::IsLessOrEqual>(pContext, pArgs);
}
OD_RUNTIME_NATIVE(operator_less_than) {
    return Binary<&ODObject::IsLess>(pContext, pArgs);
}
OD_RUNTIME_NATIVE(operator_grater_equal) {
    return Binary<&ODObject::IsGreaterOrEqual>(pContext, pArgs);
}
OD_RUNTIME_NATIVE(operator_grater_than) {
    return Binary<&ODObject::IsGreater>(pContext, pArgs);
}

OD_RUNTIME_NATIVE(operator_equal) {
    OD_PROLOGUE
    const ExceptionRegisterOnReturn exceptionRegister(pContext, pScript);
    OD_CHECK_SLOT(0);
    OD_CHECK_SLOT(1);
    if (Obj(pArgs[0]) != nullptr) {
        return Binary<&ODObject::IsEqual>(pContext, pArgs);
    }
    ODObject* pRight = Obj(pArgs[1]);
    SetResult(pContext, pScript->NewBoolean(pRight == nullptr || pRight->Dereference() == nullptr));
    return nullptr;
}

OD_RUNTIME_NATIVE(operator_not_equal) {
    OD_PROLOGUE
    const ExceptionRegisterOnReturn exceptionRegister(pContext, pScript);
    OD_CHECK_SLOT(0);
    OD_CHECK_SLOT(1);
    if (Obj(pArgs[0]) != nullptr) {
        return Binary<&ODObject::IsNotEqual>(pContext, pArgs);
    }
    ODObject* pRight = Obj(pArgs[1]);
    SetResult(pContext, pScript->NewBoolean(pRight != nullptr && pRight->Dereference() != nullptr));
    return nullptr;
}

// == and != with an object local on the left: the interpreter's local is a
// variable that compares the value it holds through Equals (null when it
// holds none), so a reference to nothing held in it equals null and another
// reference to nothing, and a number held in it is equal to no text.
namespace {

const char16_t* VariableCompare(Context* pContext, uint64_t* pArgs, bool bEqual) {
    OD_PROLOGUE
    OD_CHECK_SLOT(0);
    OD_CHECK_SLOT(1);
    ODObject* pLeft = Obj(pArgs[0]);
    ODObject* pRight = Obj(pArgs[1]);
    const bool bSame = pLeft != nullptr ? pLeft->Equals(pRight)
                                        : (pRight == nullptr || pRight->Dereference() == nullptr);
    SetResult(pContext, pScript->NewBoolean(bSame == bEqual));
    return nullptr;
}

}  // namespace

OD_RUNTIME_NATIVE(operator_variable_equal) {
    return VariableCompare(pContext, pArgs, true);
}
OD_RUNTIME_NATIVE(operator_variable_not_equal) {
    return VariableCompare(pContext, pArgs, false);
}

namespace {

const char16_t* PointerCompare(Context* pContext, uint64_t* pArgs, bool bEqual) {
    OD_PROLOGUE
    OD_CHECK_SLOT(0);
    OD_CHECK_SLOT(1);
    ODObject* pLeft = Obj(pArgs[0]);
    ODObject* pRight = Obj(pArgs[1]);
    ODObject* a = pLeft != nullptr ? pLeft->Dereference() : nullptr;
    ODObject* b = pRight != nullptr ? pRight->Dereference() : nullptr;
    SetResult(pContext, pScript->NewBoolean((a == b) == bEqual));
    return nullptr;
}

const char16_t* PointerObjectCompare(Context* pContext, uint64_t* pArgs, bool bEqual) {
    OD_PROLOGUE
    OD_CHECK_SLOT(0);
    OD_CHECK_SLOT(1);
    (void)pScript;
    ODObject* pPointer = Obj(pArgs[0]);
    ODObject* pOther = Obj(pArgs[1]);
    const bool bSame = IsPointerObject(pPointer) ? pPointer->Equals(pOther) : pOther == nullptr;
    SetFlag(pContext, bSame == bEqual);
    return nullptr;
}

}  // namespace

OD_RUNTIME_NATIVE(operator_pointer_equal) {
    return PointerCompare(pContext, pArgs, true);
}
OD_RUNTIME_NATIVE(operator_pointer_not_equal) {
    return PointerCompare(pContext, pArgs, false);
}

OD_RUNTIME_NATIVE(operator_logical_and) {
    OD_PROLOGUE
    OD_CHECK_SLOT(0);
    OD_CHECK_SLOT(1);
    ODObject* a = Obj(pArgs[0]);
    ODObject* b = Obj(pArgs[1]);
    SetResult(pContext,
              pScript->NewBoolean(a != nullptr && b != nullptr && a->IsTrue() && b->IsTrue()));
    return nullptr;
}

OD_RUNTIME_NATIVE(operator_logical_or) {
    OD_PROLOGUE
    OD_CHECK_SLOT(0);
    OD_CHECK_SLOT(1);
    ODObject* a = Obj(pArgs[0]);
    ODObject* b = Obj(pArgs[1]);
    SetResult(pContext,
              pScript->NewBoolean((a != nullptr && a->IsTrue()) || (b != nullptr && b->IsTrue())));
    return nullptr;
}

OD_RUNTIME_NATIVE(operator_move) {
    return Assignment<&ODObject::Assign>(pContext, pArgs);
}
OD_RUNTIME_NATIVE(operator_move_mul) {
    return Assignment<&ODObject::MultiplyAssign>(pContext, pArgs);
}
OD_RUNTIME_NATIVE(operator_move_div) {
    return Assignment<&ODObject::DivideAssign>(pContext, pArgs);
}
OD_RUNTIME_NATIVE(operator_move_mod) {
    return Assignment<&ODObject::ModuloAssign>(pContext, pArgs);
}
OD_RUNTIME_NATIVE(operator_move_add) {
    return Assignment<&ODObject::AddAssign>(pContext, pArgs);
}
OD_RUNTIME_NATIVE(operator_move_sub) {
    return Assignment<&ODObject::SubtractAssign>(pContext, pArgs);
}
OD_RUNTIME_NATIVE(operator_move_shift_left) {
    return Assignment<&ODObject::ShiftLeftAssign>(pContext, pArgs);
}
OD_RUNTIME_NATIVE(operator_move_shift_left_arithmetic) {
    // The name says left; the operation is >>= (arithmetic right shift).
    return Assignment<&ODObject::ShiftRightAssign>(pContext, pArgs);
}
OD_RUNTIME_NATIVE(operator_move_shift_right) {
    return Assignment<&ODObject::ShiftRightUnsignedAssign>(pContext, pArgs);
}
OD_RUNTIME_NATIVE(operator_move_bit_and) {
    return Assignment<&ODObject::BitAndAssign>(pContext, pArgs);
}
OD_RUNTIME_NATIVE(operator_move_bit_or) {
    return Assignment<&ODObject::BitOrAssign>(pContext, pArgs);
}
OD_RUNTIME_NATIVE(operator_move_bit_xor) {
    return Assignment<&ODObject::BitXorAssign>(pContext, pArgs);
}

namespace {

// number_real_step's work on the Number a boxed real local holds: false
// when the slot holds no plain Number.
bool StepNumberByReal(uint64_t nBox, uint64_t nBits, uint64_t nStep) {
    ODObject* pBox = Obj(nBox);
    if (pBox == nullptr || pBox->m_idType != ODObject::typeNumber || !pBox->m_bPlainReset ||
        nStep > 4) {
        return false;
    }
    auto* pNumber = static_cast<ODNumber*>(pBox);
    const double b = std::bit_cast<double>(nBits);
    // With a real right operand a Number's operators compute on its real
    // (an integral Number's integer converted), and its Assign of the real
    // result clears the integral flag.
    const double a = pNumber->RealValue();
    double r = b;
    switch (nStep) {
        case 1:
            r = a + b;
            break;
        case 2:
            r = a - b;
            break;
        case 3:
            r = a * b;
            break;
        case 4:
            r = a / b;
            break;
        default:
            break;
    }
    pNumber->SetReal(r);
    return true;
}

}  // namespace

OD_RUNTIME_NATIVE(math_log10) {
    SetResult(pContext, std::bit_cast<uint64_t>(std::log10(std::bit_cast<double>(pArgs[0]))));
    return nullptr;
}

OD_RUNTIME_NATIVE(number_real_step) {
    OD_PROLOGUE
    OD_CHECK_SLOT(0);
    if (!StepNumberByReal(pArgs[0], pArgs[1], pArgs[2])) {
        return g_odInvalidScriptObject;
    }
    return nullptr;
}

OD_RUNTIME_NATIVE(operator_instance_of) {
    OD_PROLOGUE
    OD_CHECK_SLOT(0);
    OD_CHECK_SLOT(1);
    ODObject* pObject = Obj(pArgs[0]);
    ODObject* pType = Obj(pArgs[1]);
    ODObject* t = pType != nullptr ? pType->Dereference() : nullptr;
    if (t == nullptr || t->m_idType != ODObject::typeClass) {
        pScript->ThrowError(u"instanceof の右辺が型指定ではありません");
        SetFlag(pContext, false);
        return nullptr;
    }
    SetFlag(pContext,
            pObject != nullptr && pObject->InstanceOf(static_cast<ODClass*>(t)) != nullptr);
    return nullptr;
}

OD_RUNTIME_NATIVE(ptr_operator_equal) {
    return PointerObjectCompare(pContext, pArgs, true);
}
OD_RUNTIME_NATIVE(ptr_operator_not_equal) {
    return PointerObjectCompare(pContext, pArgs, false);
}

// --- the number natives ---

namespace {

inline uint64_t SlotOf(const void* p) {
    return uint64_t(reinterpret_cast<uintptr_t>(p));
}

// r0 = the number of the object as realize_integer or realize_real_number
// reads it (raising as they do).
template <bool REAL>
const char16_t* RealizeNumber(Context* pContext, ODObject* p) {
    uint64_t slots[1] = {SlotOf(p)};
    return REAL ? vcs_nakedcall___nod_realize_real_number(pContext, slots)
                : vcs_nakedcall___nod_realize_integer(pContext, slots);
}

// The counted element (slot 1 a raw integer index) or member (slot 1 a
// name) of the object as get_element_as or get_member_as give it; null with
// the error pending, or with the native's text in *ppwszFault.
template <bool ELEMENT>
ODObject* TakeSlot(Context* pContext, ODContext* pScript, uint64_t* pArgs,
                   const char16_t** ppwszFault) {
    const char16_t* m;
    if constexpr (ELEMENT) {
        ODObject* pIndex = pScript->NewInteger(int64_t(pArgs[1]), 7);
        uint64_t slots[2] = {pArgs[0], SlotOf(pIndex)};
        m = vcs_nakedcall___nod_get_element_as(pContext, slots);
        pScript->ReleaseObject(pIndex);
    } else {
        uint64_t slots[2] = {pArgs[0], pArgs[1]};
        m = vcs_nakedcall___nod_get_member_as(pContext, slots);
    }
    ODObject* p = m == nullptr ? Obj(pContext->regs[VCSMirel2Processor::REG_ACC]) : nullptr;
    if (m != nullptr || pScript->GetException() != nullptr) {
        pScript->ReleaseObject(p);
        *ppwszFault = m;
        return nullptr;
    }
    return p;
}

// What __nod_is_exception would answer now, in the number natives' own
// register.
inline void SetExceptionRegister(Context* pContext, const ODContext* pScript) {
    pContext->regs[kNumberNativeExceptionRegister] =
        pScript->GetException() != nullptr ? ~uint64_t(0) : 0;
}

template <bool ELEMENT, bool REAL>
const char16_t* GetNumberOf(Context* pContext, ODContext* pScript, uint64_t* pArgs) {
    const char16_t* m = nullptr;
    ODObject* p = TakeSlot<ELEMENT>(pContext, pScript, pArgs, &m);
    if (p == nullptr) {
        SetResult(pContext, uint64_t(0));
        return m;
    }
    m = RealizeNumber<REAL>(pContext, p);
    pScript->ReleaseObject(p);
    return m;
}

template <bool ELEMENT, bool REAL>
const char16_t* SetNumberOf(Context* pContext, ODContext* pScript, uint64_t* pArgs) {
    const char16_t* m = nullptr;
    ODObject* p = TakeSlot<ELEMENT>(pContext, pScript, pArgs, &m);
    if (p == nullptr) {
        SetResult(pContext, uint64_t(0));
        return m;
    }
    ODObject* pValue =
        REAL ? static_cast<ODObject*>(pScript->NewNumber(std::bit_cast<double>(pArgs[2])))
             : pScript->NewInteger(int64_t(pArgs[2]), 7);
    uint64_t slots[2] = {SlotOf(p), SlotOf(pValue)};
    m = vcs_nakedcall___nod_operator_move(pContext, slots);
    pScript->ReleaseObject(pValue);
    ODObject* pResult = m == nullptr ? Obj(pContext->regs[VCSMirel2Processor::REG_ACC]) : nullptr;
    SetResult(pContext, uint64_t(0));
    if (m == nullptr && pResult != nullptr && pScript->GetException() == nullptr) {
        m = RealizeNumber<REAL>(pContext, pResult);
    }
    pScript->ReleaseObject(pResult);
    pScript->ReleaseObject(p);
    return m;
}

// A number read or store of an element or member (OP), with the element
// natives' cache registers kept and the exception register set.
template <bool ELEMENT, const char16_t* (*OP)(Context*, ODContext*, uint64_t*)>
const char16_t* NumberAccess(Context* pContext, uint64_t* pArgs) {
    OD_PROLOGUE
    const char16_t* m = nullptr;
    {
        RuntimeCacheRegisterKeeper keeper(pContext, true);
        m = OP(pContext, pScript, pArgs);
    }
    SetExceptionRegister(pContext, pScript);
    return m;
}

template <bool ELEMENT, bool REAL>
const char16_t* GetNumber(Context* pContext, uint64_t* pArgs) {
    return NumberAccess<ELEMENT, GetNumberOf<ELEMENT, REAL>>(pContext, pArgs);
}

template <bool ELEMENT, bool REAL>
const char16_t* SetNumber(Context* pContext, uint64_t* pArgs) {
    return NumberAccess<ELEMENT, SetNumberOf<ELEMENT, REAL>>(pContext, pArgs);
}

}  // namespace

OD_RUNTIME_NATIVE(get_element_integer) {
    return GetNumber<true, false>(pContext, pArgs);
}
OD_RUNTIME_NATIVE(get_element_real_number) {
    return GetNumber<true, true>(pContext, pArgs);
}
OD_RUNTIME_NATIVE(set_element_integer) {
    return SetNumber<true, false>(pContext, pArgs);
}
OD_RUNTIME_NATIVE(set_element_real_number) {
    return SetNumber<true, true>(pContext, pArgs);
}
OD_RUNTIME_NATIVE(get_member_integer) {
    return GetNumber<false, false>(pContext, pArgs);
}
OD_RUNTIME_NATIVE(get_member_real_number) {
    return GetNumber<false, true>(pContext, pArgs);
}
OD_RUNTIME_NATIVE(set_member_integer) {
    return SetNumber<false, false>(pContext, pArgs);
}
OD_RUNTIME_NATIVE(set_member_real_number) {
    return SetNumber<false, true>(pContext, pArgs);
}

// --- inline variants ---
//
// The interpreter calls these from inside its loop (NativeBinding's inline
// variants): they take the common cases of the natives above whose work
// provably stays with built-in script objects (numbers, Strings, Arrays and
// plain class instances: no script code, no VM lock, no VM memory moved) and
// decline every other case before changing anything, errors included, so
// that the native itself raises them as before.

namespace {

using VCSMirel2::NativeBinding::INLINE_DECLINED;

#define OD_INLINE_PROLOGUE                        \
    ODContext* pScript = ScriptContext(pContext); \
    if (pScript == nullptr) {                     \
        return INLINE_DECLINED;                   \
    }

#ifndef NDEBUG
#define OD_INLINE_CHECK_SLOT(i)        \
    do {                               \
        if (!SlotIsLive(pArgs[(i)])) { \
            return INLINE_DECLINED;    \
        }                              \
    } while (false)
#else
#define OD_INLINE_CHECK_SLOT(i) \
    do {                        \
    } while (false)
#endif

// An Integer or Number of the built-in classes: their conversions, operators
// and assignment run no script code and raise nothing for each other.
inline bool IsPlainNumber(const ODObject* p) {
    return p != nullptr && p->m_bPlainReset &&
           (p->m_idType == ODObject::typeInteger || p->m_idType == ODObject::typeNumber);
}

// An Array, found by its type id without a virtual call: the id belongs to
// ODArray alone (its objects go to and come from the context's pool of that
// id), and no class derives from it.
inline ODArray* AsArray(ODObject* p) {
    return p != nullptr && p->m_idType == ODObject::typeArray ? static_cast<ODArray*>(p) : nullptr;
}

inline const void* VirtualTableOf(const ODObject* p) {
    const void* pTable = nullptr;
    std::memcpy(&pTable, static_cast<const void*>(p), sizeof(pTable));
    return pTable;
}

// The virtual tables of exactly ODString, ODPointer and ODReference, each
// taken from the first object whose runtime class the virtual call
// confirmed: an object with that table is of that very class, so the
// natives' frequent class tests of Strings and variables make no virtual
// call. (Relaxed: any table read is one a test confirmed.)
std::atomic<const void*> g_pPlainStringTable{nullptr};
std::atomic<const void*> g_pPlainPointerTable{nullptr};
std::atomic<const void*> g_pPlainReferenceTable{nullptr};

// An object of the type id whose class is exactly pType, the virtual table
// confirmed last kept in table.
inline bool IsPlainOf(ODObject* p, int32_t idType, const VSLRuntimeClass* pType,
                      std::atomic<const void*>& table) {
    return p != nullptr && p->m_idType == idType && odIsExactClass(p, pType, table);
}

inline bool IsPlainString(ODObject* p) {
    return IsPlainOf(p, ODObject::typeString, &ODString::m_RuntimeClass, g_pPlainStringTable);
}

// A variable of exactly ODPointer (type id and class).
inline bool IsPlainPointer(ODObject* p) {
    return IsPlainOf(p, ODObject::typePointer, &ODPointer::m_RuntimeClass, g_pPlainPointerTable);
}

// The target of an untyped variable of the built-in kinds (a pointer or a
// reference of exactly those classes), or the object itself for anything
// else. Such a variable passes every operator but == and !=, the
// conversions and InstanceOf on to its target unchanged: whatever holds of
// the target holds of the variable. What a function returns for an object
// local is one (variable_result).
inline ODObject* VariableTarget(ODObject* p) {
    if (p != nullptr &&
        (p->m_idType == ODObject::typePointer || p->m_idType == ODObject::typeReference)) {
        const void* pTable = VirtualTableOf(p);
        if (pTable == g_pPlainPointerTable.load(std::memory_order_relaxed) ||
            pTable == g_pPlainReferenceTable.load(std::memory_order_relaxed)) {
            return static_cast<ODReference*>(p)->GetTarget();
        }
        const VSLRuntimeClass* pType = p->GetRuntimeClass();
        if (pType == &ODPointer::m_RuntimeClass) {
            g_pPlainPointerTable.store(pTable, std::memory_order_relaxed);
            return static_cast<ODReference*>(p)->GetTarget();
        }
        if (pType == &ODReference::m_RuntimeClass) {
            g_pPlainReferenceTable.store(pTable, std::memory_order_relaxed);
            return static_cast<ODReference*>(p)->GetTarget();
        }
    }
    return p;
}

// A variable of the built-in kinds whose release cannot run script code:
// its target is null, a plain number or a plain String, released to the
// context's pools.
inline bool IsPlainVariable(ODObject* p) {
    ODObject* pTarget = VariableTarget(p);
    return pTarget != p && (pTarget == nullptr || IsPlainNumber(pTarget) || IsPlainString(pTarget));
}

// Where a member name was last found, per thread: compiled code passes the
// same interned text for a name at every access, and the instances of a
// class keep their members at the same places. A remembered place is taken
// only when the record there has exactly that name (names are unique in a
// table), so the answer is always FindIndex's, whatever changed since.
struct RuntimeMemberPlace {
    const char16_t* m_pwszName = nullptr;
    uint32_t m_nIndex = 0;
};
constexpr uint32_t kRuntimeMemberPlaces = 64;
thread_local RuntimeMemberPlace t_runtimeMemberPlaces[kRuntimeMemberPlaces];

// The place of a name text among kRuntimeMemberPlaces: the high bits of
// the address times a large odd constant, so that every bit of the address
// counts. (The texts' low address bits are those of the allocator's
// alignment, the same for all: a few low bits alone would send the names
// of one class to one or two places, where each access puts out the
// other's.)
inline uint32_t RuntimeNamePlace(const char16_t* pwszName) {
    static_assert(std::has_single_bit(kRuntimeMemberPlaces));
    constexpr int kShift = 64 - std::countr_zero(kRuntimeMemberPlaces);
    return uint32_t((uint64_t(reinterpret_cast<uintptr_t>(pwszName)) * 0x9E3779B97F4A7C15ull) >>
                    kShift);
}

inline bool RuntimeMemberNameIs(const SString& strName, const char16_t* pwszName) {
    const uint32_t n = strName.GetLength();
    const char16_t* pOwn = strName.GetText();
    for (uint32_t i = 0; i < n; ++i) {
        if (pwszName[i] != pOwn[i] || pwszName[i] == 0) {
            return false;
        }
    }
    return pwszName[n] == 0;
}

// FindRuntimeMember's search when the remembered place does not hold the
// name: FindIndex, remembered when found.
__attribute__((noinline)) int32_t FindRuntimeMemberAfresh(const ODMemberArray& members,
                                                          const char16_t* pwszName,
                                                          RuntimeMemberPlace& place) {
    const int32_t i = members.FindIndex(pwszName);
    if (i >= 0) {
        place.m_pwszName = pwszName;
        place.m_nIndex = uint32_t(i);
    }
    return i;
}

// ODMemberArray::FindIndex through the places remembered (the remembered
// place tested where the natives call it).
inline __attribute__((always_inline)) int32_t FindRuntimeMember(const ODMemberArray& members,
                                                                const char16_t* pwszName) {
    RuntimeMemberPlace& place = t_runtimeMemberPlaces[RuntimeNamePlace(pwszName)];
    if (place.m_pwszName == pwszName && place.m_nIndex < members.GetCount() &&
        RuntimeMemberNameIs(members.GetAt(place.m_nIndex)->m_strName, pwszName)) {
        return int32_t(place.m_nIndex);
    }
    return FindRuntimeMemberAfresh(members, pwszName, place);
}

// variable_result: the pointer the interpreter returns for an object local.
const char16_t* InlineVariableResult(Context* pContext, uint64_t* pArgs) {
    OD_INLINE_PROLOGUE
    OD_INLINE_CHECK_SLOT(0);
    SetResult(pContext, pScript->NewPointer(Obj(pArgs[0]), nullptr));
    return nullptr;
}

// variable_target: the value past a cell local's chain of variables.
const char16_t* InlineVariableTarget(Context* pContext, uint64_t* pArgs) {
    OD_INLINE_PROLOGUE
    OD_INLINE_CHECK_SLOT(0);
    (void)pScript;
    SetResult(pContext, VariableChainEnd(Obj(pArgs[0])));
    return nullptr;
}

const char16_t* InlineAddRef(Context* pContext, uint64_t* pArgs) {
    OD_INLINE_PROLOGUE
    OD_INLINE_CHECK_SLOT(0);
    (void)pScript;
    // ODObject::AddRef, without its call.
    if (ODObject* p = Obj(pArgs[0])) {
        p->m_nRefCount.fetch_add(1, std::memory_order_relaxed);
    }
    return nullptr;
}

// A typed or structured pointer (exactly those classes, pooled: their own
// release resets them without a finalizer) whose buffer is an ArrayBuffer
// of its own memory with a class this thread knows has no finalizer: its
// release, the last one included, runs no script code (a structure a native
// method returns, such as a Rect, is released this way every call).
inline bool IsPointerReleasedWithoutScript(ODObject* p) {
    const VSLRuntimeClass* pType = p->GetRuntimeClass();
    if (pType != &ODStructuredPointer::m_RuntimeClass &&
        pType != &ODTypedArrayPointer::m_RuntimeClass) {
        return false;
    }
    ODArrayBuffer* pBuffer = static_cast<ODTypedArrayPointer*>(p)->GetBuffer();
    return pBuffer == nullptr ||
           (pBuffer->GetRuntimeClass() == &ODArrayBuffer::m_RuntimeClass &&
            pBuffer->m_idType == ODObject::typeOther && !pBuffer->HasMemoryOwner() &&
            ODObject::IsKnownWithoutFinalizer(pBuffer->m_pClass));
}

// The last count of a number or String goes to the context's pool; the last
// count of anything else may run a finalizer and is left to the native.
const char16_t* InlineReleaseRef(Context* pContext, uint64_t* pArgs) {
    OD_INLINE_PROLOGUE
    const ExceptionRegisterOnReturn exceptionRegister(pContext, pScript);
    OD_INLINE_CHECK_SLOT(0);
    ODObject* p = Obj(pArgs[0]);
    if (p == nullptr) {
        return nullptr;
    }
    if (p->m_bPlainReset) {
        pScript->ReleaseObject(p);
        return nullptr;
    }
    // (A record a native returned, at its last release: pooled with its
    // buffer at once.)
    if (p->m_idType == ODObject::typeStructuredPointer && pScript->ReleaseKeptRecord(p)) {
        return nullptr;
    }
    if (IsPlainString(p) || IsPlainVariable(p) || IsPointerReleasedWithoutScript(p)) {
        pScript->ReleaseObject(p);
        return nullptr;
    }
    int32_t nCount = p->m_nRefCount.load(std::memory_order_relaxed);
    while (nCount > 1) {
        if (p->m_nRefCount.compare_exchange_weak(nCount, nCount - 1, std::memory_order_acq_rel,
                                                 std::memory_order_relaxed)) {
            return nullptr;
        }
    }
    return INLINE_DECLINED;
}

const char16_t* InlineRealizeInteger(Context* pContext, uint64_t* pArgs) {
    OD_INLINE_PROLOGUE
    OD_INLINE_CHECK_SLOT(0);
    (void)pScript;
    ODObject* p = Obj(pArgs[0]);
    int64_t nValue = 0;
    if (!IsPlainNumber(p) || !p->GetInteger(nValue)) {
        return INLINE_DECLINED;
    }
    SetResult(pContext, uint64_t(nValue));
    return nullptr;
}

// The number a raw return takes from an object result (slot 0) for the
// declared integer class (slot 1): a plain Integer of that class or of the
// built-in 64-bit Integer class gives its number in r0 and 0 in the number
// natives' exception register (the caller's cast to the declared class
// keeps that number when the class holds it, which the compiled return
// tests); anything else gives 1 there (the object is returned as it is).
// Raises nothing.
const char16_t* IntegerOfReturnClass(ODContext* pScript, Context* pContext, ODObject* p,
                                     ODObject* pClass) {
    // (a plain Integer is an ODInteger, whose number GetInteger gives)
    const bool bNumber =
        p != nullptr && pClass != nullptr && IsPlainNumber(p) &&
        p->m_idType == ODObject::typeInteger &&
        (p->m_pClass == pClass || p->m_pClass == pScript->GetBuiltinClass(ODContext::classInteger));
    SetResult(pContext, uint64_t(bNumber ? static_cast<ODInteger*>(p)->m_nValue : 0));
    pContext->regs[kNumberNativeExceptionRegister] = bNumber ? 0 : 1;
    return nullptr;
}

const char16_t* InlineIntegerOfReturnClass(Context* pContext, uint64_t* pArgs) {
    OD_INLINE_PROLOGUE
    OD_INLINE_CHECK_SLOT(0);
    OD_INLINE_CHECK_SLOT(1);
    return IntegerOfReturnClass(pScript, pContext, Obj(pArgs[0]), Obj(pArgs[1]));
}

// The speculated version's test (see ODCompiler::SetSpeculatedClass): a
// plain Integer of the built-in class at full width, which a boxed Integer
// of the same value cannot be told from.
bool IsSpeculatedInteger(ODContext* pScript, ODObject* pArg) {
    ODObject* p = VariableTarget(pArg);
    return p != nullptr && (pScript->GetOptions() & ODContext::optionIntegersAsNumbers) == 0 &&
           p->m_idType == ODObject::typeInteger &&
           p->GetRuntimeClass() == &ODInteger::m_RuntimeClass &&
           p->m_pClass == pScript->GetBuiltinClass(ODContext::classInteger) &&
           static_cast<ODInteger*>(p)->m_width == ODInteger::widthS64;
}

const char16_t* InlineSpeculateInteger(Context* pContext, uint64_t* pArgs) {
    OD_INLINE_PROLOGUE
    OD_INLINE_CHECK_SLOT(0);
    SetResult(pContext, uint64_t(IsSpeculatedInteger(pScript, Obj(pArgs[0])) ? 1 : 0));
    return nullptr;
}

const char16_t* InlineRealizeRealNumber(Context* pContext, uint64_t* pArgs) {
    OD_INLINE_PROLOGUE
    OD_INLINE_CHECK_SLOT(0);
    (void)pScript;
    ODObject* p = Obj(pArgs[0]);
    double rValue = 0.0;
    if (!IsPlainNumber(p) || !p->GetDouble(rValue)) {
        return INLINE_DECLINED;
    }
    SetResult(pContext, std::bit_cast<uint64_t>(rValue));
    return nullptr;
}

const char16_t* InlineNewInteger(Context* pContext, uint64_t* pArgs) {
    OD_INLINE_PROLOGUE
    SetResult(pContext, pScript->NewInteger(int64_t(pArgs[0]), 7));
    return nullptr;
}

// new_integer_as for an integer class of exactly ODIntegerClass while
// integers are Integers: CastInstance's explicit cast of the value's Integer
// is the Integer of the class's width with the class.
const char16_t* InlineNewIntegerAs(Context* pContext, uint64_t* pArgs) {
    OD_INLINE_PROLOGUE
    const ExceptionRegisterOnReturn exceptionRegister(pContext, pScript);
    OD_INLINE_CHECK_SLOT(0);
    ODObject* pClassSlot = Obj(pArgs[0]);
    if (pClassSlot == nullptr || pClassSlot->m_idType != ODObject::typeClass ||
        pClassSlot->GetRuntimeClass() != &ODIntegerClass::m_RuntimeClass ||
        (pScript->GetOptions() & ODContext::optionIntegersAsNumbers) != 0) {
        return INLINE_DECLINED;
    }
    auto* pClass = static_cast<ODIntegerClass*>(pClassSlot);
    ODObject* pResult = pScript->NewInteger(int64_t(pArgs[1]), pClass->m_width);
    if (pResult != nullptr) {
        pResult->m_pClass = pClass;
    }
    SetResult(pContext, pResult);
    return nullptr;
}

const char16_t* InlineNewRealNumber(Context* pContext, uint64_t* pArgs) {
    OD_INLINE_PROLOGUE
    SetResult(pContext, pScript->NewNumber(std::bit_cast<double>(pArgs[0])));
    return nullptr;
}

// The text of a constant: translated through the thread's own translation
// (what VM loads use while the thread runs), not the locked one.
const char16_t* InlineNewString(Context* pContext, uint64_t* pArgs) {
    OD_INLINE_PROLOGUE
    const uint64_t nPointer = pArgs[0];
    const uint32_t nOffset = uint32_t(nPointer);
    const uint32_t hObject = uint32_t(nPointer >> 32);
    BUFFER_INFO info{};
    info.m_nHandle = hObject;
    if (nPointer == 0 || pContext->translate == nullptr ||
        pContext->translate(pContext, info, nOffset, hObject) == nullptr ||
        info.m_pHost == nullptr || nOffset < info.m_nBase) {
        return INLINE_DECLINED;
    }
    const uint64_t nAt = uint64_t(nOffset) - info.m_nBase;
    if (nAt >= info.m_nSize || info.m_nSize - nAt < 2) {
        return INLINE_DECLINED;
    }
    const auto* pText =
        reinterpret_cast<const char16_t*>(static_cast<const uint8_t*>(info.m_pHost) + nAt);
    const uint64_t nUnits = (info.m_nSize - nAt) / 2;
    uint64_t n = 0;
    char16_t c;
    for (; n < nUnits; ++n) {
        std::memcpy(&c, pText + n, sizeof(c));
        if (c == 0) {
            break;
        }
    }
    if (n != 0 && n <= uint64_t(INT32_MAX) &&
        (reinterpret_cast<uintptr_t>(pText) & (alignof(char16_t) - 1)) == 0) {
        // The units copied once, into the String itself.
        SetResult(pContext, pScript->NewStringOfUnits(pText, int32_t(n)));
        return nullptr;
    }
    SString strText;
    if (n != 0) {
        if ((reinterpret_cast<uintptr_t>(pText) & (alignof(char16_t) - 1)) == 0) {
            strText = SString(pText, int(n));
        } else {
            std::vector<char16_t> units(n);
            std::memcpy(units.data(), pText, n * sizeof(char16_t));
            strText = SString(units.data(), int(n));
        }
    }
    SetResult(pContext, pScript->NewString(strText));
    return nullptr;
}

const char16_t* InlineIsException(Context* pContext, uint64_t*) {
    OD_INLINE_PROLOGUE
    SetFlag(pContext, pScript->GetException() != nullptr);
    return nullptr;
}

const char16_t* InlineSetCurrentPosition(Context* pContext, uint64_t* pArgs) {
    OD_INLINE_PROLOGUE
    pScript->m_currentGroup = reinterpret_cast<ODParenthesis*>(static_cast<uintptr_t>(pArgs[0]));
    pScript->m_currentPosition = int32_t(uint32_t(pArgs[1]));
    return nullptr;
}

const char16_t* InlineSetExceptionPosition(Context* pContext, uint64_t* pArgs) {
    OD_INLINE_PROLOGUE
    pScript->m_errorGroup = reinterpret_cast<ODParenthesis*>(static_cast<uintptr_t>(pArgs[0]));
    pScript->m_errorPosition = int32_t(uint32_t(pArgs[1]));
    return nullptr;
}

// An element of an Array at an Integer index that holds an object.
const char16_t* InlineGetElementAs(Context* pContext, uint64_t* pArgs) {
    OD_INLINE_PROLOGUE
    OD_INLINE_CHECK_SLOT(0);
    OD_INLINE_CHECK_SLOT(1);
    (void)pScript;
    ODObject* pObject = Obj(pArgs[0]);
    ODObject* pIndex = Obj(pArgs[1]);
    int64_t i = 0;
    ODArray* pArray = AsArray(pObject);
    if (pArray == nullptr || !IsPlainNumber(pIndex) || !pIndex->IsIntegral() ||
        !pIndex->GetInteger(i)) {
        return INLINE_DECLINED;
    }
    if (uint64_t(i) > 0x7FFFFFFFu || uint64_t(i) > pArray->GetMaxLengthValue()) {
        return INLINE_DECLINED;
    }
    ODObject* pItem = pArray->GetItem(pScript, uint32_t(i));
    if (pItem == nullptr) {
        return INLINE_DECLINED;
    }
    ODObject::AddRef(pItem);
    SetResult(pContext, pItem);
    return nullptr;
}

// The code of a method called on an instance of a script class (the method
// found without a count: the class holds it, and this holds the class), or
// of a prototype called with this directly. Other objects, and classes
// whose services are stand-ins, are the native's.
// InlineGetElementAs of the Integer a raw index makes. An array held by a
// plain variable (a typed member or local read as an object) answers
// through it as it does itself (VariableTarget).
const char16_t* InlineGetElementAt(Context* pContext, uint64_t* pArgs) {
    OD_INLINE_PROLOGUE
    const ExceptionRegisterOnReturn exceptionRegister(pContext, pScript);
    OD_INLINE_CHECK_SLOT(0);
    ODArray* pArray = AsArray(VariableTarget(Obj(pArgs[0])));
    const auto i = int64_t(pArgs[1]);
    if (pArray == nullptr || (pScript->GetOptions() & ODContext::optionIntegersAsNumbers) != 0 ||
        uint64_t(i) > 0x7FFFFFFFu || uint64_t(i) > pArray->GetMaxLengthValue()) {
        return INLINE_DECLINED;
    }
    ODObject* pItem = pArray->GetItem(pScript, uint32_t(i));
    if (pItem == nullptr) {
        return INLINE_DECLINED;
    }
    ODObject::AddRef(pItem);
    SetResult(pContext, pItem);
    return nullptr;
}

const char16_t* InlineGetFunctionCode(Context* pContext, uint64_t* pArgs) {
    OD_INLINE_PROLOGUE
    OD_INLINE_CHECK_SLOT(4);
    ODObject* pThis = Obj(pArgs[4]);
    auto* pPrototype = reinterpret_cast<ODFunctionPrototype*>(static_cast<uintptr_t>(pArgs[2]));
    const char16_t* pwszName = Text(pArgs[0]);
    if (pwszName != nullptr && pThis != nullptr) {
        // The class services are tested where the place is filled: any
        // change of them changes the method stamp. A plain pointer (an
        // element of an object array, a typed variable) answers GetClass()
        // with its target's class.
        ODObject* pTarget = pThis;
        if (pThis->m_idType == ODObject::typePointer &&
            pThis->GetRuntimeClass() == &ODPointer::m_RuntimeClass) {
            pTarget = static_cast<ODPointer*>(pThis)->GetTarget();
        }
        if (pTarget == nullptr || !IsOwnTargetInstance(pTarget)) {
            return INLINE_DECLINED;
        }
        // GetClass() of a plain or bound instance, which is its own target.
        ODClass* pClass = pTarget->m_pClass;
        MethodCodePlace& place = MethodCodePlaceOf(pClass, pwszName);
        const uint64_t nStamp = odMethodStamp();
        bool bHeld = place.m_nStamp == nStamp && place.m_pClass == pClass &&
                     place.m_pwszName == pwszName && place.m_nOverload == pArgs[1] &&
                     pClass != nullptr;
        if (!bHeld && pTarget != pThis && pClass != nullptr) {
            // MethodCodeAfresh's lookup, for the answer below.
            bHeld = FillMethodCodePlace(place, pScript, pClass, pwszName, pArgs[1], nStamp);
        }
        ODFunctionPrototype* pFound = place.m_pFound;
        if (bHeld && !IsMethodCode(pFound, pPrototype, pArgs[3])) {
            // FoundOverload and FinishFunctionCode on what the place holds:
            // no overload that qualifies, or one without compiled code (a
            // native method): the call goes through the runtime.
            SetResult(pContext, uint64_t(0));
            return nullptr;
        }
        if (pTarget != pThis) {
            // The code and the dereferenced this are the native's to give.
            return INLINE_DECLINED;
        }
        if (bHeld &&
            // FoundOverload and FinishFunctionCode on what the place holds,
            // for a compiled overload with a structure answer at this depth.
            pFound->m_pClass == place.m_pDeclaring &&
            pScript->GetBuiltinClass(ODContext::classStructure) == place.m_pStructure &&
            t_nODNestingDepth <= place.m_nDepthLimit) {
            uint64_t nCode = 0;
            if (!place.m_bStructure && ((pThis->m_attributes & ODObject::attrConst) == 0 ||
                                        (pFound->m_flags & ODFunctionPrototype::flagConst) != 0)) {
                nCode = pFound->m_vmCode;
                // this is its own target.
                pArgs[4] = uint64_t(reinterpret_cast<uintptr_t>(pThis));
                pArgs[0] = nCode;
            }
            SetResult(pContext, nCode);
            return nullptr;
        }
        return MethodCodeAfresh(pContext, pScript, pArgs, pThis, pClass, pwszName);
    }
    return FinishFunctionCode(pContext, pScript, pArgs, pThis, pPrototype);
}

// A value cast into a variable of its class (a typed local or parameter)
// when it is an instance of that class or of one derived from it: the
// instance itself with one count more. Only built-in objects (plain class
// instances, Arrays, numbers and Strings), whose class test runs no script
// code; a failed test and null are left to the native. Of the other rules
// only a number cast to a number class that takes it.
// A structure class (the bound ones, such as Rect, derive from it and keep
// its CastInstance).
inline bool IsStructureClass(ODClass* pClass) {
    return pClass->IsKindOf(&ODStructuredPointerClass::m_RuntimeClass);
}

// A structured pointer (exactly that class, its own target) holding a buffer
// and made for the structure class itself: CastInstance gives it back.
inline bool IsOwnStructureCast(ODClass* pClass, ODObject* pObject) {
    if (pObject == nullptr || pObject->GetRuntimeClass() != &ODStructuredPointer::m_RuntimeClass) {
        return false;
    }
    auto* pPointer = static_cast<ODStructuredPointer*>(pObject);
    return pPointer->GetBuffer() != nullptr && pPointer->GetStructure() == pClass;
}

const char16_t* InlineCastObject(Context* pContext, uint64_t* pArgs) {
    OD_INLINE_PROLOGUE
    const ExceptionRegisterOnReturn exceptionRegister(pContext, pScript);
    OD_INLINE_CHECK_SLOT(0);
    OD_INLINE_CHECK_SLOT(1);
    ODObject* pClassSlot = Obj(pArgs[0]);
    ODObject* pObject = Obj(pArgs[1]);
    if (pObject == nullptr && pArgs[2] != uint64_t(ODClass::castExplicit)) {
        // No value (a function's result of nothing) stays none, whatever the
        // class, as the native answers.
        SetResult(pContext, uint64_t(0));
        return nullptr;
    }
    if (pObject == nullptr || pClassSlot == nullptr ||
        pClassSlot->m_idType != ODObject::typeClass) {
        return INLINE_DECLINED;
    }
    auto* pClass = static_cast<ODClass*>(pClassSlot);
    if (pArgs[2] != kCastAssign && IsStructureClass(pClass)) {
        // A structure with a buffer cast to its own structure class (a
        // native method's Rect given back as Rect) is itself, as
        // ODStructuredPointerClass::CastInstance answers.
        if (!IsOwnStructureCast(pClass, pObject)) {
            return INLINE_DECLINED;
        }
        ODObject::AddRef(pObject);
        SetResult(pContext, pObject);
        return nullptr;
    }
    if (pArgs[2] != kCastAssign &&
        pClass->GetRuntimeClass() == &ODAbstractPointerClass::m_RuntimeClass) {
        // var takes every value as it is (a function's untyped result).
        ODObject* pResult = pClass->CastInstance(pScript, pObject, int32_t(pArgs[2]));
        if (pResult == nullptr) {
            return INLINE_DECLINED;
        }
        SetResult(pContext, pResult);
        return nullptr;
    }
    if (pArgs[2] != kCastAssign) {
        const auto* pClassType = pClass->GetRuntimeClass();
        // An array (or a variable holding one) given to an array class of
        // its own element class (an argument for an int[] parameter) is the
        // array itself, as ODGenericArrayClass::CastInstance answers.
        if (pClassType == &ODArrayClass::m_RuntimeClass ||
            pClassType == &ODGenericArrayClass::m_RuntimeClass) {
            ODArray* pArray = AsArray(VariableTarget(pObject));
            ODClass* pElementClass = static_cast<ODGenericArrayClass*>(pClass)->GetElementClass();
            if (pArray == nullptr ||
                (pElementClass != nullptr && pArray->GetElementClass() != pElementClass)) {
                return INLINE_DECLINED;
            }
            ODObject::AddRef(pArray);
            SetResult(pContext, pArray);
            return nullptr;
        }
        // A number made a number of a number class (a return value, an
        // argument): the class makes the new value and raises nothing.
        if ((pClassType != &ODIntegerClass::m_RuntimeClass &&
             pClassType != &ODNumberClass::m_RuntimeClass) ||
            !IsPlainNumber(pObject)) {
            return INLINE_DECLINED;
        }
        ODObject* pResult = pClass->CastInstance(pScript, pObject, int32_t(pArgs[2]));
        if (pResult == nullptr) {
            return INLINE_DECLINED;
        }
        SetResult(pContext, pResult);
        return nullptr;
    }
    // A variable of the built-in kinds asks its target.
    ODObject* pValue = VariableTarget(pObject);
    if (pValue == nullptr) {
        return INLINE_DECLINED;
    }
    const auto* pType = pValue->GetRuntimeClass();
    if (pType != &ODGenericObject::m_RuntimeClass && pType != &ODArray::m_RuntimeClass &&
        !IsPlainNumber(pValue) && !IsPlainString(pValue)) {
        return INLINE_DECLINED;
    }
    ODObject* pInstance = pObject->InstanceOf(pClass);
    if (pInstance == nullptr) {
        return INLINE_DECLINED;
    }
    ODObject::AddRef(pInstance);
    SetResult(pContext, pInstance);
    return nullptr;
}

// A String given to a variable of the built-in kinds that is not const,
// declared for no class or for the String's own class, and whose old
// target's release runs no script code (null, a plain number or String):
// ODPointer::Assign rebinds it without a conversion or an error.
inline bool IsPlainStringMove(ODObject* pTarget, ODObject* pValue) {
    if (!IsPlainString(pValue) || !IsPlainPointer(pTarget) ||
        (pTarget->m_attributes & ODObject::attrConst) != 0) {
        return false;
    }
    auto* pVariable = static_cast<ODPointer*>(pTarget);
    ODObject* pOld = pVariable->GetTarget();
    return (pVariable->m_declaredClass == nullptr ||
            pVariable->m_declaredClass == pValue->m_pClass) &&
           (pOld == nullptr || IsPlainNumber(pOld) || IsPlainString(pOld));
}

// Assignment of a number to a number that is not const, and of a String to
// a variable that takes it as it is (IsPlainStringMove).
// number_real_step without leaving native code: the step itself, or the
// full native for a slot that holds no plain Number.
const char16_t* InlineNumberRealStep(Context* pContext, uint64_t* pArgs) {
    OD_INLINE_PROLOGUE(void) pScript;
    OD_INLINE_CHECK_SLOT(0);
    return StepNumberByReal(pArgs[0], pArgs[1], pArgs[2]) ? nullptr : INLINE_DECLINED;
}

// math_log10 without leaving native code.
const char16_t* InlineMathLog10(Context* pContext, uint64_t* pArgs) {
    SetResult(pContext, std::bit_cast<uint64_t>(std::log10(std::bit_cast<double>(pArgs[0]))));
    return nullptr;
}

const char16_t* InlineOperatorMove(Context* pContext, uint64_t* pArgs) {
    OD_INLINE_PROLOGUE
    OD_INLINE_CHECK_SLOT(0);
    OD_INLINE_CHECK_SLOT(1);
    ODObject* pTarget = Obj(pArgs[0]);
    ODObject* pValue = Obj(pArgs[1]);
    if (IsPlainStringMove(pTarget, pValue)) {
        // As the native: the value counted around the assignment.
        ODObject::AddRef(pValue);
        ODObject* pResult = pTarget->Assign(pScript, pValue);
        pScript->ReleaseObject(pValue);
        SetResult(pContext, pResult);
        return nullptr;
    }
    if (!IsPlainNumber(pTarget) || !IsPlainNumber(pValue) ||
        (pTarget->m_attributes & ODObject::attrConst) != 0) {
        return INLINE_DECLINED;
    }
    // The conversion Assign makes must succeed, or it would raise.
    int64_t nValue = 0;
    double rValue = 0.0;
    const bool bConverts =
        pTarget->m_idType == ODObject::typeInteger
            ? pValue->GetInteger(nValue)
            : (pValue->IsIntegral() && pValue->GetInteger(nValue)) || pValue->GetDouble(rValue);
    if (!bConverts) {
        return INLINE_DECLINED;
    }
    SetResult(pContext, pTarget->Assign(pScript, pValue));
    return nullptr;
}

// Operators of two numbers that cannot fail, and the concatenation of a
// String with a String or a number (OWN: a left String that the calling
// code made itself, appended to in place when nothing else holds it).
template <BinaryOperation Op, bool STRINGS, bool OWN = false>
const char16_t* InlineBinary(Context* pContext, uint64_t* pArgs) {
    OD_INLINE_PROLOGUE
    const ExceptionRegisterOnReturn exceptionRegister(pContext, pScript);
    OD_INLINE_CHECK_SLOT(0);
    OD_INLINE_CHECK_SLOT(1);
    ODObject* pLeft = Obj(pArgs[0]);
    ODObject* pRight = Obj(pArgs[1]);
    // A variable holding a number passes the operator on (none of the rows
    // below is == or !=, which a pointer answers itself).
    // So does a variable holding a String (an element of a String[], a
    // String local): the String adds, reading the right operand's text.
    ODObject* pLeftValue = VariableTarget(pLeft);
    ODObject* pRightValue = VariableTarget(pRight);
    const bool bNumbers = IsPlainNumber(pLeftValue) && IsPlainNumber(pRightValue);
    const bool bLeftText = STRINGS && IsPlainString(pLeftValue);
    const bool bText = bLeftText && (IsPlainString(pRightValue) || IsPlainNumber(pRightValue));
    if (!bNumbers && !bText) {
        return INLINE_DECLINED;
    }
    if constexpr (STRINGS) {
        // Two plain Strings, neither the code's own left String nor one
        // that an assignment waits for: ODString::Add makes a new String
        // of both texts; it is made here without the calls in between.
        if (bLeftText && IsPlainString(pRightValue) && !(OWN && pLeftValue == pLeft) &&
            !ODString::HasAssignTarget()) {
            SetResult(pContext, ODString::NewConcatenation(
                                    pScript, static_cast<ODString*>(pLeftValue)->m_strValue,
                                    static_cast<ODString*>(pRightValue)->m_strValue));
            return nullptr;
        }
    }
    if constexpr (OWN) {
        if (bText && IsPlainString(pLeft) && (pLeft->m_attributes & ODObject::attrConst) == 0) {
            ODString::MarkOwnResult(pLeft);
            ODObject* pResult = (pLeft->*Op)(pScript, pRight);
            ODString::MarkOwnResult(nullptr);
            SetResult(pContext, pResult);
            return nullptr;
        }
    }
    SetResult(pContext, (pLeft->*Op)(pScript, pRight));
    return nullptr;
}

// operator_add_target_keep's variant. A plain, non-const String that the
// local alone holds, and a plain String or number (or a variable of the
// built-in kinds holding one) on the right: the right operand's text is
// appended in place, as ODString::Add does for its own result, and the
// String is the result without a count of its own. Anything else is
// operator_add_target's variant, its result the left String itself giving
// back the count that variant took.
const char16_t* InlineOperatorAddTargetKeep(Context* pContext, uint64_t* pArgs) {
    OD_INLINE_PROLOGUE
    OD_INLINE_CHECK_SLOT(0);
    OD_INLINE_CHECK_SLOT(1);
    ODObject* pLeft = Obj(pArgs[0]);
    ODObject* pRight = Obj(pArgs[1]);
    ODObject* pRightValue = VariableTarget(pRight);
    if (IsPlainString(pLeft) && (pLeft->m_attributes & ODObject::attrConst) == 0 &&
        pLeft->GetRefCount() == 1 && (IsPlainString(pRightValue) || IsPlainNumber(pRightValue)) &&
        pScript->GetException() == nullptr && !ODString::HasAssignTarget()) {
        auto* pString = static_cast<ODString*>(pLeft);
        const auto append = [&](const SString& strText) {
            const bool bAppended = pString->AppendInPlace(pScript, strText);
            SetResult(pContext, bAppended ? pLeft : nullptr);
            SetExceptionRegister(pContext, pScript);
        };
        if (IsPlainString(pRightValue)) {
            // A plain String's text is its own (what GetTextOf finds
            // through the variables of the built-in kinds).
            if (pRightValue != pLeft) {
                append(static_cast<ODString*>(pRightValue)->m_strValue);
                return nullptr;
            }
        } else {
            SString strTemp;
            const SString* pText = ODString::GetTextOf(pRight, strTemp);
            if (pText != nullptr && pText != &pString->m_strValue) {
                append(*pText);
                return nullptr;
            }
        }
    }
    const char16_t* m = InlineBinary<&ODObject::Add, true, true>(pContext, pArgs);
    if (m != nullptr) {
        return m;
    }
    ReleaseKeptTarget(pContext, pScript, pArgs);
    return nullptr;
}

inline bool IsPlainInteger(const ODObject* p) {
    return p != nullptr && p->m_bPlainReset && p->m_idType == ODObject::typeInteger;
}

// Division, remainder, bit operators and shifts of two Integers (or
// variables of the built-in kinds holding them): ODInteger's own operators,
// which raise nothing unless a divisor is 0 (DIVISOR: that case is the
// native's). Every other operand is the native's.
template <BinaryOperation Op, bool DIVISOR>
const char16_t* InlineIntegerBinary(Context* pContext, uint64_t* pArgs) {
    OD_INLINE_PROLOGUE
    const ExceptionRegisterOnReturn exceptionRegister(pContext, pScript);
    OD_INLINE_CHECK_SLOT(0);
    OD_INLINE_CHECK_SLOT(1);
    ODObject* pLeft = Obj(pArgs[0]);
    ODObject* pRight = Obj(pArgs[1]);
    ODObject* pRightValue = VariableTarget(pRight);
    if (!IsPlainInteger(VariableTarget(pLeft)) || !IsPlainInteger(pRightValue) ||
        (DIVISOR && static_cast<ODInteger*>(pRightValue)->m_nValue == 0)) {
        return INLINE_DECLINED;
    }
    SetResult(pContext, (pLeft->*Op)(pScript, pRight));
    return nullptr;
}

const char16_t* InlineOperatorBoolean(Context* pContext, uint64_t* pArgs) {
    OD_INLINE_PROLOGUE
    OD_INLINE_CHECK_SLOT(0);
    (void)pScript;
    ODObject* p = Obj(pArgs[0]);
    if (p != nullptr && !p->m_bPlainReset) {
        return INLINE_DECLINED;
    }
    SetFlag(pContext, p != nullptr && p->IsTrue());
    return nullptr;
}

const char16_t* InlineOperatorLogicalNot(Context* pContext, uint64_t* pArgs) {
    OD_INLINE_PROLOGUE
    OD_INLINE_CHECK_SLOT(0);
    (void)pScript;
    ODObject* p = Obj(pArgs[0]);
    if (p != nullptr && !p->m_bPlainReset) {
        return INLINE_DECLINED;
    }
    SetFlag(pContext, p == nullptr || !p->IsTrue());
    return nullptr;
}

// --- member places by layout ---
//
// Where a member of a plain class instance (exactly an ODGenericObject) was
// last found, per thread and per name text (compiled code passes one
// interned text for a name at every access): the last two table layouts
// (ODMemberArray::GetLayout) seen with the name and the name's index in
// each. Every table of a layout has the same names in the same order, so
// the index holds whatever instance has it, and a table whose records
// changed has a layout of its own; a class redefined at run time makes new
// tables, hence new layouts. The instance's kind is told by its virtual
// table, compared with the one the class test last passed on this thread.
// A hit then costs neither the name's search or comparison nor a virtual
// call; every miss takes the search by name and remembers what it found.
struct RuntimeLayoutPlace {
    const char16_t* m_pwszName = nullptr;
    uint64_t m_layouts[2] = {};
    uint32_t m_indexes[2] = {};
};
struct RuntimeLayoutPlaces {
    const void* m_pPlainInstanceTable = nullptr;
    RuntimeLayoutPlace m_places[kRuntimeMemberPlaces];
};
thread_local RuntimeLayoutPlaces t_runtimeLayoutPlaces;

inline RuntimeLayoutPlace& RuntimeLayoutPlaceOf(const char16_t* pwszName) {
    return t_runtimeLayoutPlaces.m_places[RuntimeNamePlace(pwszName)];
}

// The member by name, remembered for its layout; null when the object is
// no plain class instance or has no such member.
__attribute__((noinline)) ODObject* PlainInstanceMemberAfresh(ODObject* pObject,
                                                              const char16_t* pwszName) {
    if (pwszName == nullptr || !IsGenericInstance(pObject)) {
        return nullptr;
    }
    t_runtimeLayoutPlaces.m_pPlainInstanceTable = VirtualTableOf(pObject);
    const ODMemberArray& members = static_cast<ODGenericObject*>(pObject)->m_members;
    const int32_t i = FindRuntimeMember(members, pwszName);
    if (i < 0) {
        return nullptr;
    }
    RuntimeLayoutPlace& place = RuntimeLayoutPlaceOf(pwszName);
    if (place.m_pwszName != pwszName) {
        place = RuntimeLayoutPlace{};
        place.m_pwszName = pwszName;
    }
    place.m_layouts[1] = place.m_layouts[0];
    place.m_indexes[1] = place.m_indexes[0];
    place.m_layouts[0] = members.GetLayout();
    place.m_indexes[0] = uint32_t(i);
    return members.GetAt(uint32_t(i))->m_pValue;
}

// The value of the named member of a plain class instance (not null) when
// the places remember its layout; null when they do not (the search by
// name may still find it).
inline __attribute__((always_inline)) ODObject* RememberedInstanceMember(ODObject* pObject,
                                                                         const char16_t* pwszName) {
    RuntimeLayoutPlaces& places = t_runtimeLayoutPlaces;
    const RuntimeLayoutPlace& place = places.m_places[RuntimeNamePlace(pwszName)];
    if (place.m_pwszName != pwszName || VirtualTableOf(pObject) != places.m_pPlainInstanceTable) {
        return nullptr;
    }
    // A table without a layout given yet is left to the search, which
    // gives it one (an empty place, the only one a null name can match,
    // holds no layout).
    const ODMemberArray& members = static_cast<ODGenericObject*>(pObject)->m_members;
    const uint64_t nLayout = members.PeekLayout();
    uint32_t i = 0;
    if (nLayout == 0) {
        return nullptr;
    }
    if (nLayout == place.m_layouts[0]) {
        i = place.m_indexes[0];
    } else if (nLayout == place.m_layouts[1]) {
        i = place.m_indexes[1];
    } else {
        return nullptr;
    }
    const ODMember* pRecord = members.GetAt(i);
    return pRecord != nullptr ? pRecord->m_pValue : nullptr;
}

// The value of the named member of a plain class instance (not null), or
// null: what the class test and FindIndex give.
inline __attribute__((always_inline)) ODObject* PlainInstanceMember(ODObject* pObject,
                                                                    const char16_t* pwszName) {
    if (ODObject* p = RememberedInstanceMember(pObject, pwszName)) {
        return p;
    }
    return PlainInstanceMemberAfresh(pObject, pwszName);
}

const char16_t* GetMemberReturnInteger(ODContext* pScript, Context* pContext,
                                       const uint64_t* pArgs) {
    ODObject* pThis = Obj(pArgs[0]);
    ODObject* pMember = pThis != nullptr ? PlainInstanceMember(pThis, Text(pArgs[1])) : nullptr;
    return IntegerOfReturnClass(pScript, pContext, pMember, Obj(pArgs[2]));
}

const char16_t* InlineGetMemberReturnInteger(Context* pContext, uint64_t* pArgs) {
    OD_INLINE_PROLOGUE
    OD_INLINE_CHECK_SLOT(0);
    OD_INLINE_CHECK_SLOT(2);
    return GetMemberReturnInteger(pScript, pContext, pArgs);
}

// A member of a plain class instance that exists (PlainInstanceMember: the
// place remembered for the instance's layout, else the search by name).
const char16_t* InlineGetMemberAs(Context* pContext, uint64_t* pArgs) {
    OD_INLINE_PROLOGUE
    const ExceptionRegisterOnReturn exceptionRegister(pContext, pScript);
    OD_INLINE_CHECK_SLOT(0);
    ODObject* pObject = Obj(pArgs[0]);
    const char16_t* pwszName = Text(pArgs[1]);
    ODObject* pResult = pObject != nullptr && pwszName != nullptr
                            ? PlainInstanceMember(pObject, pwszName)
                            : nullptr;
    if (pResult == nullptr) {
        return INLINE_DECLINED;
    }
    ODObject::AddRef(pResult);
    SetResult(pContext, pResult);
    return nullptr;
}

// The number held by an element of an Array or a member of a plain class
// instance, uncounted; null for every case the natives decide otherwise.
// An element not made yet is made as the element natives' first read
// makes it, when the array's element class is one of the built-in number
// classes (whose default value is a plain number, made without script
// code).
template <bool ELEMENT>
inline __attribute__((always_inline)) ODObject* PlainNumberSlot(ODContext* pScript,
                                                                uint64_t* pArgs) {
    ODObject* pObject = Obj(pArgs[0]);
    if (pObject == nullptr) {
        return nullptr;
    }
    ODObject* p = nullptr;
    if constexpr (ELEMENT) {
        const uint64_t i = pArgs[1];
        ODArray* pArray = AsArray(pObject);
        if (pArray == nullptr || i > 0x7FFFFFFFu || i > pArray->GetMaxLengthValue()) {
            return nullptr;
        }
        p = pArray->GetItem(pScript, uint32_t(i));
        if (p == nullptr) [[unlikely]] {
            ODClass* pElementClass = pArray->GetElementClass();
            const VSLRuntimeClass* pKind =
                pElementClass != nullptr ? pElementClass->GetRuntimeClass() : nullptr;
            if (pKind != &ODIntegerClass::m_RuntimeClass &&
                pKind != &ODNumberClass::m_RuntimeClass) {
                return nullptr;
            }
            p = pArray->MakeTypedItem(pScript, uint32_t(i));
        }
    } else {
        p = PlainInstanceMember(pObject, Text(pArgs[1]));
    }
    return IsPlainNumber(p) ? p : nullptr;
}

// The number of a plain number (IsPlainNumber: an ODInteger or an ODNumber
// of exactly that class): what its GetInteger or GetDouble gives, without
// the virtual call (an Integer's are its value).
template <bool REAL>
inline bool ReadNumber(ODObject* p, uint64_t& nValue) {
    if (p->m_idType == ODObject::typeInteger) {
        const int64_t n = static_cast<ODInteger*>(p)->m_nValue;
        nValue = REAL ? std::bit_cast<uint64_t>(static_cast<double>(n)) : uint64_t(n);
        return true;
    }
    auto* pNumber = static_cast<ODNumber*>(p);
    if constexpr (REAL) {
        double r = 0.0;
        if (!pNumber->ODNumber::GetDouble(r)) {
            return false;
        }
        nValue = std::bit_cast<uint64_t>(r);
    } else {
        int64_t n = 0;
        if (!pNumber->ODNumber::GetInteger(n)) {
            return false;
        }
        nValue = uint64_t(n);
    }
    return true;
}

// The unboxed number of an element of an array of integers or numbers
// (ODArray::UnboxedSlot: made unboxed when not made yet), or null: the
// element is an object, the array is of another element class, the index
// lies beyond it, or the context makes every integer a Number (whose
// integer elements are Numbers). pItem: the element's marker.
inline __attribute__((always_inline)) int64_t* UnboxedElement(ODContext* pScript, uint64_t* pArgs,
                                                              ODObject*& pItem) {
    ODArray* pArray = AsArray(Obj(pArgs[0]));
    const uint64_t i = pArgs[1];
    if (pArray == nullptr || i > 0x7FFFFFFFu) {
        return nullptr;
    }
    if (i < pArray->GetLength()) {
        pItem = pArray->m_items[uint32_t(i)];
        if (ODArray::IsUnboxedItem(pItem)) [[likely]] {
            return &pArray->m_numbers[uint32_t(i)];
        }
        if (pItem != nullptr) {
            return nullptr;
        }
    }
    if ((pScript->GetOptions() & ODContext::optionIntegersAsNumbers) != 0) {
        return nullptr;
    }
    int64_t* pNumber = pArray->UnboxedSlot(uint32_t(i));
    if (pNumber != nullptr) {
        pItem = pArray->m_items[uint32_t(i)];
    }
    return pNumber;
}

// The low 32 bits of a real's nearest integer: a real Number's GetInteger.
inline int64_t RealNumberInteger(double r) {
    return int64_t(int32_t(uint32_t(uint64_t(odRealToInteger(r)))));
}

// An unboxed element's number as the element natives give it: the bits of
// a double (REAL) or an integer, converted from the element's own kind.
template <bool REAL>
inline uint64_t UnboxedNumberBits(const ODObject* pItem, int64_t n) {
    if (ODArray::IsUnboxedReal(pItem)) {
        return REAL ? uint64_t(n) : uint64_t(RealNumberInteger(std::bit_cast<double>(n)));
    }
    return REAL ? std::bit_cast<uint64_t>(static_cast<double>(n)) : uint64_t(n);
}

template <bool ELEMENT, bool REAL>
const char16_t* InlineGetNumber(Context* pContext, uint64_t* pArgs) {
    OD_INLINE_PROLOGUE
    OD_INLINE_CHECK_SLOT(0);
    if constexpr (ELEMENT) {
        ODObject* pItem = nullptr;
        if (const int64_t* pNumber = UnboxedElement(pScript, pArgs, pItem)) {
            // An Integer's or a Number's GetInteger / GetDouble.
            const int64_t n = *pNumber;
            SetResult(pContext, UnboxedNumberBits<REAL>(pItem, n));
            SetExceptionRegister(pContext, pScript);
            return nullptr;
        }
    }
    ODObject* p = PlainNumberSlot<ELEMENT>(pScript, pArgs);
    uint64_t nValue = 0;
    if (p == nullptr || !ReadNumber<REAL>(p, nValue)) {
        return INLINE_DECLINED;
    }
    SetResult(pContext, nValue);
    SetExceptionRegister(pContext, pScript);
    return nullptr;
}

// get_element_integer and get_element_real_number on an element held
// unboxed inside the array's length (the common case of compiled loops
// over number arrays): its number, read as InlineGetNumber reads it, with
// nothing else on the way (no call, so no registers saved); every other
// case is InlineGetNumber's.
template <bool REAL>
const char16_t* InlineGetElementNumber(Context* pContext, uint64_t* pArgs) {
    OD_INLINE_CHECK_SLOT(0);
    ODContext* pScript = ScriptContext(pContext);
    ODArray* pArray = AsArray(Obj(pArgs[0]));
    const uint64_t i = pArgs[1];
    if (pScript == nullptr || pArray == nullptr || i > 0x7FFFFFFFu || i >= pArray->GetLength())
        [[unlikely]] {
        return InlineGetNumber<true, REAL>(pContext, pArgs);
    }
    ODObject* pItem = pArray->m_items[uint32_t(i)];
    if (!ODArray::IsUnboxedItem(pItem)) [[unlikely]] {
        return InlineGetNumber<true, REAL>(pContext, pArgs);
    }
    const int64_t n = pArray->m_numbers[uint32_t(i)];
    SetResult(pContext, UnboxedNumberBits<REAL>(pItem, n));
    SetExceptionRegister(pContext, pScript);
    return nullptr;
}

// The assignment of a number made from the value, as operator_move makes
// it (a new Integer of the integer, or a new real Number of the real,
// assigned into the element or member object in place), stored straight
// into that object with Assign's conversions: an Integer keeps its width
// (the value reduced to it; a real's integer is its low 32 bits of the
// nearest integer), a Number holds an integer of -2147483647 to 2147483647
// as one and any other number as a real. r0 is the number read back as the
// slot's kind reads it. A const place, and a context that makes every
// integer a Number, are left to the native.
template <bool ELEMENT, bool REAL>
const char16_t* InlineSetNumber(Context* pContext, uint64_t* pArgs) {
    OD_INLINE_PROLOGUE
    OD_INLINE_CHECK_SLOT(0);
    if constexpr (ELEMENT) {
        // An element held unboxed, or not made yet, takes the number as
        // the Integer element would (an unboxed one is never const).
        ODObject* pItem = nullptr;
        if (int64_t* pNumber = UnboxedElement(pScript, pArgs, pItem)) {
            ODArray* pArray = AsArray(Obj(pArgs[0]));
            const int32_t nWidth = pArray->UnboxedWidth();
            if (nWidth == ODArray::kUnboxedNumbers) {
                // A Number's SetReal, or SetInt32 of an integer it holds as
                // one; r0 as the Number reads back.
                ODObject*& rItem = pArray->m_items[uint32_t(pArgs[1])];
                double r = 0.0;
                bool bReal = REAL;
                if constexpr (REAL) {
                    r = std::bit_cast<double>(pArgs[2]);
                } else {
                    const auto nValue = int64_t(pArgs[2]);
                    if (nValue >= -2147483647 && nValue <= 2147483647) {
                        *pNumber = nValue;
                    } else {
                        bReal = true;
                        r = double(nValue);
                    }
                }
                uint64_t nResult = 0;
                if (bReal) {
                    *pNumber = std::bit_cast<int64_t>(r);
                    rItem = reinterpret_cast<ODObject*>(ODArray::kUnboxedRealTag);
                    nResult = REAL ? uint64_t(*pNumber) : uint64_t(RealNumberInteger(r));
                } else {
                    rItem = reinterpret_cast<ODObject*>(ODArray::kUnboxedItemTag);
                    nResult = REAL ? std::bit_cast<uint64_t>(double(*pNumber)) : uint64_t(*pNumber);
                }
                SetResult(pContext, nResult);
                SetExceptionRegister(pContext, pScript);
                return nullptr;
            }
            int64_t n = 0;
            if constexpr (REAL) {
                const int64_t nWhole = odRealToInteger(std::bit_cast<double>(pArgs[2]));
                n = int64_t(int32_t(uint32_t(uint64_t(nWhole))));
            } else {
                n = int64_t(pArgs[2]);
            }
            *pNumber = ODInteger::Reduce(n, nWidth);
            SetResult(pContext,
                      REAL ? std::bit_cast<uint64_t>(double(*pNumber)) : uint64_t(*pNumber));
            SetExceptionRegister(pContext, pScript);
            return nullptr;
        }
    }
    ODObject* p = PlainNumberSlot<ELEMENT>(pScript, pArgs);
    if (p == nullptr || (p->m_attributes & ODObject::attrConst) != 0 ||
        (pScript->GetOptions() & ODContext::optionIntegersAsNumbers) != 0) {
        return INLINE_DECLINED;
    }
    uint64_t nResult = 0;
    if (p->m_idType == ODObject::typeInteger) {
        auto* pInteger = static_cast<ODInteger*>(p);
        int64_t n = 0;
        if constexpr (REAL) {
            // ODNumber::GetInteger of a real: the low 32 bits of its
            // nearest integer.
            const int64_t nWhole = odRealToInteger(std::bit_cast<double>(pArgs[2]));
            n = int64_t(int32_t(uint32_t(uint64_t(nWhole))));
        } else {
            n = int64_t(pArgs[2]);
        }
        pInteger->m_nValue = ODInteger::Reduce(n, pInteger->m_width);
        nResult = REAL ? std::bit_cast<uint64_t>(double(pInteger->m_nValue))
                       : uint64_t(pInteger->m_nValue);
    } else {
        auto* pNumber = static_cast<ODNumber*>(p);
        if constexpr (REAL) {
            pNumber->SetReal(std::bit_cast<double>(pArgs[2]));
        } else {
            const auto n = int64_t(pArgs[2]);
            if (n >= -2147483647 && n <= 2147483647) {
                pNumber->SetInt32(int32_t(n));
            } else {
                pNumber->SetReal(double(n));
            }
        }
        if constexpr (REAL) {
            nResult = std::bit_cast<uint64_t>(pNumber->RealValue());
        } else {
            int64_t n = 0;
            pNumber->ODNumber::GetInteger(n);
            nResult = uint64_t(n);
        }
    }
    SetResult(pContext, nResult);
    SetExceptionRegister(pContext, pScript);
    return nullptr;
}

// get_member_integer and set_member_integer on an Integer member whose
// place the layout places remember (the common case of compiled code's
// o.x = o.x + i): the member's Integer read, or written in place reduced to
// its width, with nothing else on the way; every other case is the general
// variant's, before anything changed.
__attribute__((noinline)) const char16_t* InlineGetMemberIntegerSlow(Context* pContext,
                                                                     uint64_t* pArgs) {
    return InlineGetNumber<false, false>(pContext, pArgs);
}

__attribute__((noinline)) const char16_t* InlineSetMemberIntegerSlow(Context* pContext,
                                                                     uint64_t* pArgs) {
    return InlineSetNumber<false, false>(pContext, pArgs);
}

inline __attribute__((always_inline)) ODInteger* RememberedIntegerMember(ODContext* pScript,
                                                                         uint64_t* pArgs) {
    ODObject* pObject = Obj(pArgs[0]);
    if (pScript == nullptr || pObject == nullptr) {
        return nullptr;
    }
    ODObject* p = RememberedInstanceMember(pObject, Text(pArgs[1]));
    if (p == nullptr || !p->m_bPlainReset || p->m_idType != ODObject::typeInteger) {
        return nullptr;
    }
    return static_cast<ODInteger*>(p);
}

const char16_t* InlineGetMemberInteger(Context* pContext, uint64_t* pArgs) {
    OD_INLINE_CHECK_SLOT(0);
    ODContext* pScript = ScriptContext(pContext);
    ODInteger* pInteger = RememberedIntegerMember(pScript, pArgs);
    if (pInteger == nullptr) [[unlikely]] {
        return InlineGetMemberIntegerSlow(pContext, pArgs);
    }
    SetResult(pContext, uint64_t(pInteger->m_nValue));
    SetExceptionRegister(pContext, pScript);
    return nullptr;
}

const char16_t* InlineSetMemberInteger(Context* pContext, uint64_t* pArgs) {
    OD_INLINE_CHECK_SLOT(0);
    ODContext* pScript = ScriptContext(pContext);
    ODInteger* pInteger = RememberedIntegerMember(pScript, pArgs);
    if (pInteger == nullptr || (pInteger->m_attributes & ODObject::attrConst) != 0 ||
        (pScript->GetOptions() & ODContext::optionIntegersAsNumbers) != 0) [[unlikely]] {
        return InlineSetMemberIntegerSlow(pContext, pArgs);
    }
    pInteger->m_nValue = ODInteger::Reduce(int64_t(pArgs[2]), pInteger->m_width);
    SetResult(pContext, uint64_t(pInteger->m_nValue));
    SetExceptionRegister(pContext, pScript);
    return nullptr;
}

// The releases compiled code made right after an operator, taken into its
// call (the *_release natives): slots FIRST to END hold what the code held
// (0: nothing). The variant runs when each of them is released without
// script code (null, a plain number or String, a variable of the built-in
// kinds holding null, a plain number or a plain String), which the
// operator's variant cannot change: it declines before anything runs
// otherwise, as the operator's variant declines.
inline bool ReleasesRunNoScript(const uint64_t* pArgs, uint32_t nFirst, uint32_t nEnd) {
    for (uint32_t i = nFirst; i < nEnd; ++i) {
        ODObject* p = Obj(pArgs[i]);
        if (p != nullptr && !p->m_bPlainReset && !IsPlainString(p) && !IsPlainVariable(p)) {
            return false;
        }
    }
    return true;
}

template <VCSMirel2::NativeFunction INNER, uint32_t FIRST, uint32_t END>
const char16_t* InlineThenRelease(Context* pContext, uint64_t* pArgs) {
    OD_INLINE_PROLOGUE
#ifndef NDEBUG
    for (uint32_t i = FIRST; i < END; ++i) {
        OD_INLINE_CHECK_SLOT(i);
    }
#endif
    if (!ReleasesRunNoScript(pArgs, FIRST, END)) {
        return INLINE_DECLINED;
    }
    const char16_t* m = INNER(pContext, pArgs);
    if (m != nullptr) {
        return m;
    }
    const uint64_t nResult = pContext->regs[VCSMirel2Processor::REG_ACC];
    for (uint32_t i = FIRST; i < END; ++i) {
        if (ODObject* p = Obj(pArgs[i])) {
            pScript->ReleaseObject(p);
        }
    }
    SetResult(pContext, nResult);
    SetExceptionRegister(pContext, pScript);
    return nullptr;
}

// operator_add_release's variant. Two plain Strings (or variables of the
// built-in kinds holding them) and held counts whose releases run no script
// code: the new String of both texts, then the releases, as the operator's
// variant and the releases after it give them; anything else goes that way.
const char16_t* InlineOperatorAddRelease(Context* pContext, uint64_t* pArgs) {
    OD_INLINE_PROLOGUE
#ifndef NDEBUG
    for (uint32_t i = 0; i < 4; ++i) {
        OD_INLINE_CHECK_SLOT(i);
    }
#endif
    ODObject* pLeftValue = VariableTarget(Obj(pArgs[0]));
    ODObject* pRightValue = VariableTarget(Obj(pArgs[1]));
    if (IsPlainString(pLeftValue) && IsPlainString(pRightValue) && !ODString::HasAssignTarget() &&
        ReleasesRunNoScript(pArgs, 2, 4)) {
        ODObject* pResult =
            ODString::NewConcatenation(pScript, static_cast<ODString*>(pLeftValue)->m_strValue,
                                       static_cast<ODString*>(pRightValue)->m_strValue);
        for (uint32_t i = 2; i < 4; ++i) {
            if (ODObject* p = Obj(pArgs[i])) {
                pScript->ReleaseObject(p);
            }
        }
        SetResult(pContext, pResult);
        SetExceptionRegister(pContext, pScript);
        return nullptr;
    }
    return InlineThenRelease<&InlineBinary<&ODObject::Add, true>, 2, 4>(pContext, pArgs);
}

// operator_move_discard's variant: operator_move_release's, the result
// released too. The target must be a plain number or a variable of the
// built-in kinds (the result is the target, counted), whose release runs no
// script code.
const char16_t* InlineOperatorMoveDiscard(Context* pContext, uint64_t* pArgs) {
    OD_INLINE_PROLOGUE
    ODObject* pTarget = Obj(pArgs[0]);
    if (pTarget == nullptr || (!pTarget->m_bPlainReset && !IsPlainVariable(pTarget))) {
        return INLINE_DECLINED;
    }
    OD_INLINE_CHECK_SLOT(1);
    OD_INLINE_CHECK_SLOT(2);
    OD_INLINE_CHECK_SLOT(3);
    ODObject* pValue = Obj(pArgs[1]);
    if (pArgs[3] == pArgs[1] && IsPlainStringMove(pTarget, pValue) &&
        ReleasesRunNoScript(pArgs, 2, 3)) {
        // A String the code holds, moved into a variable that takes it as
        // it is (ODPointer::Assign binds the String itself, releasing the
        // old target): the variable takes the code's count of the String.
        // The counts the move and the assignment's result took, and their
        // releases, cancel out; the held target's is released as before.
        static_cast<ODPointer*>(pTarget)->SetTarget(pScript, pValue);
        if (ODObject* pHeld = Obj(pArgs[2])) {
            pScript->ReleaseObject(pHeld);
        }
        SetResult(pContext, pArgs[0]);
        SetExceptionRegister(pContext, pScript);
        return nullptr;
    }
    const char16_t* m = InlineThenRelease<&InlineOperatorMove, 2, 4>(pContext, pArgs);
    if (m != nullptr) {
        return m;
    }
    const uint64_t nResult = pContext->regs[VCSMirel2Processor::REG_ACC];
    if (ODObject* p = Obj(nResult)) {
        pScript->ReleaseObject(p);
    }
    SetExceptionRegister(pContext, pScript);
    return nullptr;
}

// The element variable of an array (slot) at a raw index (slot i + 1) as
// get_element_at would read it, when the array is there (itself or held by
// a variable of the built-in kinds), the index is inside its length and the
// item is made already (not an unboxed number): else null, nothing done.
inline ODObject* MadeElement(const uint64_t* pArgs, uint32_t i) {
    ODObject* pObject = Obj(pArgs[i]);
    ODArray* pArray = AsArray(pObject);
    if (pArray == nullptr) {
        pArray = AsArray(VariableTarget(pObject));
    }
    const uint64_t n = pArgs[i + 1];
    if (pArray == nullptr || n > 0x7FFFFFFFu || n >= pArray->GetLength()) {
        return nullptr;
    }
    ODObject* pItem = pArray->m_items[uint32_t(n)];
    return ODArray::IsUnboxedItem(pItem) ? nullptr : pItem;
}

// IsPlainString and VariableTarget in line for the case they answer most
// often, an object whose virtual table is the one they last confirmed;
// anything else asks them.
inline __attribute__((always_inline)) bool IsPlainStringAtOnce(ODObject* p) {
    if (p != nullptr && p->m_idType == ODObject::typeString &&
        VirtualTableOf(p) == g_pPlainStringTable.load(std::memory_order_relaxed)) {
        return true;
    }
    return IsPlainString(p);
}
inline __attribute__((always_inline)) ODObject* VariableTargetAtOnce(ODObject* p) {
    if (p != nullptr && p->m_idType == ODObject::typePointer &&
        VirtualTableOf(p) == g_pPlainPointerTable.load(std::memory_order_relaxed)) {
        return static_cast<ODReference*>(p)->GetTarget();
    }
    return VariableTarget(p);
}

// element_sum_store's work (target array, index, left array, index, right
// array, index: w[3] = w[i % 3] + w[(i + 1) % 3];): r0 = 1 when it stored,
// 0 when it did nothing at all. It stores when the three element reads
// would give made items, the two operands plain Strings (or variables of
// the built-in kinds holding them) and the target a variable that takes a
// String as it is (IsPlainStringMove): then the new String of both texts
// becomes the target's, as get_element_at three times, operator_add_release
// and operator_move_discard give it, with no count taken on the elements.
// None of that raises or runs script code; anything else is left to the
// code that follows, which makes those calls one by one.
const char16_t* InlineElementSumStore(Context* pContext, uint64_t* pArgs) {
    OD_INLINE_PROLOGUE
    OD_INLINE_CHECK_SLOT(0);
    OD_INLINE_CHECK_SLOT(2);
    OD_INLINE_CHECK_SLOT(4);
    SetResult(pContext, uint64_t(0));
    if ((pScript->GetOptions() & ODContext::optionIntegersAsNumbers) != 0 ||
        pScript->GetException() != nullptr || ODString::HasAssignTarget()) {
        return nullptr;
    }
    ODObject* pTarget = MadeElement(pArgs, 0);
    ODObject* pLeft = MadeElement(pArgs, 2);
    ODObject* pRight = MadeElement(pArgs, 4);
    if (pTarget == nullptr || pLeft == nullptr || pRight == nullptr) {
        return nullptr;
    }
    ODObject* pLeftValue = VariableTargetAtOnce(pLeft);
    ODObject* pRightValue = VariableTargetAtOnce(pRight);
    if (!IsPlainStringAtOnce(pLeftValue) || !IsPlainStringAtOnce(pRightValue) ||
        !IsPlainPointer(pTarget) || (pTarget->m_attributes & ODObject::attrConst) != 0) {
        return nullptr;
    }
    // IsPlainStringMove's old value: its release runs no script code.
    ODObject* pOld = static_cast<ODPointer*>(pTarget)->GetTarget();
    const bool bOldString = IsPlainStringAtOnce(pOld);
    if (pOld != nullptr && !bOldString && !IsPlainNumber(pOld)) {
        return nullptr;
    }
    const SString& strLeft = static_cast<ODString*>(pLeftValue)->m_strValue;
    const SString& strRight = static_cast<ODString*>(pRightValue)->m_strValue;
    if (uint64_t(strLeft.GetLength()) + uint64_t(strRight.GetLength()) > kODMaxStringLength) {
        return nullptr;
    }
    ODClass* pDeclared = static_cast<ODPointer*>(pTarget)->m_declaredClass;
    ODClass* pStringClass = pScript->GetBuiltinClass(ODContext::classString);
    if (bOldString && pOld != pLeftValue && pOld != pRightValue && pOld->GetRefCount() == 1 &&
        (pOld->m_attributes & ODObject::attrConst) == 0 && pOld->m_pClass == pStringClass &&
        (pDeclared == nullptr || pDeclared == pStringClass) &&
        static_cast<ODString*>(pOld)->SetConcatenation(strLeft, strRight)) {
        // The old String, which the target alone holds, takes the sum's
        // text: what the new String bound in its place would be, with no
        // String let go and made again.
        SetResult(pContext, uint64_t(1));
        SetExceptionRegister(pContext, pScript);
        return nullptr;
    }
    ODObject* pSum = ODString::NewConcatenation(pScript, strLeft, strRight);
    if (pSum == nullptr) {
        // No memory for it: the calls one by one raise that where the sum
        // stands.
        pScript->ClearException();
        return nullptr;
    }
    if (pDeclared != nullptr && pDeclared != pSum->m_pClass) {
        // (IsPlainStringMove's last test: a variable of another class.)
        pScript->ReleaseObject(pSum);
        return nullptr;
    }
    // ODPointer::Assign's binding of the String itself, the variable taking
    // the sum's count (operator_move_discard's variant).
    static_cast<ODPointer*>(pTarget)->SetTarget(pScript, pSum);
    SetResult(pContext, uint64_t(1));
    SetExceptionRegister(pContext, pScript);
    return nullptr;
}

// An operand of == and != whose comparison and Dereference run no script
// code and raise nothing: null, a script class's or a bound class's
// instance (ODObject's identity), a typed or structured pointer (its
// window's), each exactly that class.
inline bool ComparesWithoutScript(const ODObject* p) {
    if (p == nullptr) {
        return true;
    }
    const VSLRuntimeClass* pType = p->GetRuntimeClass();
    return pType == &ODGenericObject::m_RuntimeClass || pType == &ODNativeObject::m_RuntimeClass ||
           pType == &ODStructuredPointer::m_RuntimeClass ||
           pType == &ODTypedArrayPointer::m_RuntimeClass;
}

// A script class's or a bound class's instance, which compares through
// ODObject's own IsEqual and IsNotEqual (its identity).
inline bool IsIdentityCompared(const ODObject* p) {
    const VSLRuntimeClass* pType = p->GetRuntimeClass();
    return pType == &ODGenericObject::m_RuntimeClass || pType == &ODNativeObject::m_RuntimeClass;
}

// operator_equal's and operator_not_equal's variant for such operands (a
// call's result compared with null): what the native answers, in place.
template <bool EQUAL>
const char16_t* InlineObjectCompare(Context* pContext, uint64_t* pArgs) {
    OD_INLINE_PROLOGUE
    OD_INLINE_CHECK_SLOT(0);
    OD_INLINE_CHECK_SLOT(1);
    ODObject* pLeft = Obj(pArgs[0]);
    ODObject* pRight = Obj(pArgs[1]);
    if (!ComparesWithoutScript(pLeft) || !ComparesWithoutScript(pRight)) {
        return INLINE_DECLINED;
    }
    const ExceptionRegisterOnReturn exceptionRegister(pContext, pScript);
    if (pLeft == nullptr) {
        const bool bNull = pRight == nullptr || pRight->Dereference() == nullptr;
        SetResult(pContext, pScript->NewBoolean(bNull == EQUAL));
        return nullptr;
    }
    if (pRight == nullptr) {
        // The right operand would be an empty pointer, which dereferences
        // to nothing: ODObject's own comparison finds it never equal, a
        // typed or structured pointer's Equals takes it as null, as it
        // takes no object at all.
        const bool bEqual = !IsIdentityCompared(pLeft) && pLeft->Equals(nullptr);
        SetResult(pContext, pScript->NewBoolean(bEqual == EQUAL));
        return nullptr;
    }
    ODObject* pRightOperand = RightOperand(pScript, pArgs[1]);
    ODObject* pResult =
        EQUAL ? pLeft->IsEqual(pScript, pRightOperand) : pLeft->IsNotEqual(pScript, pRightOperand);
    pScript->ReleaseObject(pRightOperand);
    SetResult(pContext, pResult);
    return nullptr;
}

// cast_object_release's variant: InlineThenRelease's, and also a call's
// structure cast to its own class and released (slot 3 the cast value): the
// cast gives the value itself with one count more, so its release only
// takes that count back and runs nothing.
const char16_t* InlineCastObjectRelease(Context* pContext, uint64_t* pArgs) {
    OD_INLINE_PROLOGUE
    OD_INLINE_CHECK_SLOT(0);
    OD_INLINE_CHECK_SLOT(1);
    OD_INLINE_CHECK_SLOT(3);
    ODObject* pObject = Obj(pArgs[1]);
    ODObject* pClassSlot = Obj(pArgs[0]);
    if (pObject == nullptr || Obj(pArgs[3]) != pObject || pArgs[2] == kCastAssign ||
        pClassSlot == nullptr || pClassSlot->m_idType != ODObject::typeClass ||
        !IsStructureClass(static_cast<ODClass*>(pClassSlot)) ||
        !IsOwnStructureCast(static_cast<ODClass*>(pClassSlot), pObject)) {
        return InlineThenRelease<&InlineCastObject, 3, 4>(pContext, pArgs);
    }
    // The cast's count and the release's cancel out.
    SetResult(pContext, pObject);
    SetExceptionRegister(pContext, pScript);
    return nullptr;
}

// cast_object_assign's variant: the cast, the value's count, then the
// local's old value when no exception is pending.
const char16_t* InlineCastObjectAssign(Context* pContext, uint64_t* pArgs) {
    OD_INLINE_PROLOGUE
    OD_INLINE_CHECK_SLOT(3);
    OD_INLINE_CHECK_SLOT(4);
    if (!ReleasesRunNoScript(pArgs, 3, 5)) {
        return INLINE_DECLINED;
    }
    OD_INLINE_CHECK_SLOT(0);
    OD_INLINE_CHECK_SLOT(1);
    ODObject* pObject = Obj(pArgs[1]);
    ODObject* pClassSlot = Obj(pArgs[0]);
    if (pArgs[3] == pArgs[1] && pArgs[2] == kCastAssign && IsPlainString(pObject) &&
        pClassSlot != nullptr && pClassSlot->m_idType == ODObject::typeClass &&
        pObject->InstanceOf(static_cast<ODClass*>(pClassSlot)) == pObject) {
        // A String the code holds, cast into a local of its class: the cast
        // gives the String itself with one count more, which the release
        // of the held count takes back; the local takes the held count.
        // (s = s + t appended in place: the local's old value is this
        // String, released as before.)
        if (ODObject* p = Obj(pArgs[4]); p != nullptr && pScript->GetException() == nullptr) {
            pScript->ReleaseObject(p);
        }
        SetResult(pContext, pObject);
        SetExceptionRegister(pContext, pScript);
        return nullptr;
    }
    if (pArgs[2] == kCastAssign && pClassSlot != nullptr &&
        pClassSlot->m_idType == ODObject::typeClass) {
        // A variable of the built-in kinds holding a plain String of the
        // class (String t = w[3];): the cast gives that String with a count
        // of its own (InlineCastObject's last case, whose InstanceOf answers
        // the String itself for its own class); then the releases.
        ODObject* pValue = VariableTarget(pObject);
        if (pValue != pObject && IsPlainString(pValue) &&
            pValue->m_pClass == static_cast<ODClass*>(pClassSlot)) {
            ODObject::AddRef(pValue);
            if (ODObject* p = Obj(pArgs[3])) {
                pScript->ReleaseObject(p);
            }
            if (ODObject* p = Obj(pArgs[4]); p != nullptr && pScript->GetException() == nullptr) {
                pScript->ReleaseObject(p);
            }
            SetResult(pContext, pValue);
            SetExceptionRegister(pContext, pScript);
            return nullptr;
        }
    }
    const char16_t* m = InlineCastObject(pContext, pArgs);
    if (m != nullptr) {
        return m;
    }
    const uint64_t nResult = pContext->regs[VCSMirel2Processor::REG_ACC];
    if (ODObject* p = Obj(pArgs[3])) {
        pScript->ReleaseObject(p);
    }
    if (ODObject* p = Obj(pArgs[4]); p != nullptr && pScript->GetException() == nullptr) {
        pScript->ReleaseObject(p);
    }
    SetResult(pContext, nResult);
    SetExceptionRegister(pContext, pScript);
    return nullptr;
}

// The value of an argument object when it is a plain number or a plain
// variable holding one (what the native's Dereference gives): GetDouble's.
inline bool ObjectAsNumber(uint64_t nSlot, double& rValue) {
    ODObject* pObject = VariableTarget(Obj(nSlot));
    return IsPlainNumber(pObject) && pObject->GetDouble(rValue);
}

// The values of a call's n argument objects when each is a plain number
// (ObjectAsNumber); the slots are checked already.
bool ArgumentObjectsAsNumbers(const uint64_t* pSlots, uint64_t n, double* pValues) {
    constexpr uint64_t kMaxDirect = 8;
    if (n > kMaxDirect) {
        return false;
    }
    for (uint64_t i = 0; i < n; ++i) {
        if (!ObjectAsNumber(pSlots[i], pValues[i])) {
            return false;
        }
    }
    return true;
}

// The variants of call_function_virtual and call_function_virtual_boxing
// for a method whose overload is a native one (CallVirtualWith's first
// way): the call is made from where the loop stands, with the thread
// outside the VM while the method runs (OutsideVMScope), as the ordinary
// system call runs it. The tests that choose the way change nothing; every
// other call (no this, a this that is not its own target or a plain
// pointer to one, the overload chosen by the arguments' values, a script
// method, slots past the stack) goes the ordinary way. *ppTarget receives
// what this's Dereference() gives now, when that is known without running
// code (else null).
__attribute__((always_inline)) inline ODFunctionPrototype* InlineNativeMethodOf(
    ODContext* pScript, const uint64_t* pArgs, ODObject** ppTarget) {
    *ppTarget = nullptr;
    ODObject* pThis = Obj(pArgs[2]);
    const char16_t* pwszName = Text(pArgs[0]);
    if (pThis == nullptr || pwszName == nullptr || pArgs[1] == ~uint64_t(0)) {
        return nullptr;
    }
    // GetClass() of a plain or bound instance, or of a plain pointer to one
    // (its target's), read without running code.
    ODObject* pTarget = pThis;
    bool bPointer = false;
    if (pThis->m_idType == ODObject::typePointer &&
        pThis->GetRuntimeClass() == &ODPointer::m_RuntimeClass) {
        pTarget = static_cast<ODPointer*>(pThis)->GetTarget();
        bPointer = true;
    }
    if (pTarget == nullptr || !IsOwnTargetInstance(pTarget)) {
        return nullptr;
    }
    ODFunctionPrototype* pFound =
        PlacedNativeMethodHere(pScript, pTarget->m_pClass, pwszName, pArgs[1]);
    // An instance is its own target; a plain pointer gives its target's
    // (the instance's own) while its nesting guard can be entered.
    if (!bPointer || t_nODNestingDepth < kODMaxNesting) {
        *ppTarget = pTarget;
    }
    return pFound;
}

// cast_element_assign's variant: an element of an array read at a raw
// index (get_element_at) that is a variable of the built-in kinds holding a
// plain String of the class, cast into a local of that class. The cast gives
// the String with a count of its own, as cast_object_assign's variant does;
// the element's count that get_element_at took and the cast released is
// never taken. Then the local's old value. Anything else is the native's.
// (Its class tests taken in line: flattened.)
__attribute__((flatten)) const char16_t* InlineCastElementAssign(Context* pContext,
                                                                 uint64_t* pArgs) {
    OD_INLINE_PROLOGUE
    OD_INLINE_CHECK_SLOT(3);
    if (!ReleasesRunNoScript(pArgs, 3, 4)) {
        return INLINE_DECLINED;
    }
    OD_INLINE_CHECK_SLOT(0);
    OD_INLINE_CHECK_SLOT(2);
    ODArray* pArray = AsArray(VariableTarget(Obj(pArgs[0])));
    const auto i = int64_t(pArgs[1]);
    ODObject* pClassSlot = Obj(pArgs[2]);
    if (pArray == nullptr || (pScript->GetOptions() & ODContext::optionIntegersAsNumbers) != 0 ||
        uint64_t(i) > 0x7FFFFFFFu || uint64_t(i) > pArray->GetMaxLengthValue() ||
        pClassSlot == nullptr || pClassSlot->m_idType != ODObject::typeClass ||
        pScript->GetException() != nullptr) {
        return INLINE_DECLINED;
    }
    ODObject* pItem = pArray->GetItem(pScript, uint32_t(i));
    ODObject* pValue = pItem != nullptr ? VariableTarget(pItem) : nullptr;
    if (pValue == nullptr || pValue == pItem || !IsPlainString(pValue) ||
        pValue->m_pClass != static_cast<ODClass*>(pClassSlot)) {
        return INLINE_DECLINED;
    }
    ODObject::AddRef(pValue);
    if (ODObject* p = Obj(pArgs[3])) {
        pScript->ReleaseObject(p);
    }
    SetResult(pContext, pValue);
    SetExceptionRegister(pContext, pScript);
    return nullptr;
}

const char16_t* InlineCallFunctionVirtual(Context* pContext, uint64_t* pArgs) {
    OD_INLINE_PROLOGUE
    OD_INLINE_CHECK_SLOT(2);
    ODObject* pTarget = nullptr;
    ODFunctionPrototype* pNative = InlineNativeMethodOf(pScript, pArgs, &pTarget);
    const uint64_t n = pArgs[3];
    if (pNative == nullptr || ArgumentSlotsFault(pContext, pArgs + 4, n) != nullptr) {
        return INLINE_DECLINED;
    }
    ODObject* pThis = Obj(pArgs[2]);
    ODObject* pResult = nullptr;
    double values[8];
    if (pNative->GetNumbersEntry() != nullptr && ArgumentObjectsAsNumbers(pArgs + 4, n, values)) {
        // Plain numbers only, to a native with a numbers entry: their values.
        const VCSMirel2::NativeBinding::OutsideVMScope outside(pContext);
        if (pScript->CallNumbersEntryHere(pNative, pThis, values, int32_t(n), pResult, pTarget)) {
            SetResult(pContext, pResult);
            return nullptr;
        }
    }
    ArgumentList args(pArgs + 4, uint32_t(n));
    {
        const VCSMirel2::NativeBinding::OutsideVMScope outside(pContext);
        if (!pScript->CallNativeHere(pNative, pThis, args.Get(), args.Count(), pResult, pTarget)) {
            pResult = pScript->CallPrototype(pNative, pThis, args.Get(), args.Count(), 0);
        }
    }
    SetResult(pContext, pResult);
    return nullptr;
}

// A boxing call's n arguments (slots 5 on, their kinds after them) into
// ppObjects when each is an object already, or a String literal's kept
// String when pNative borrows its Strings (asked only when there is such a
// literal), and (in the test tree) live: CallBoxingWith would then pass
// them on as they are. The caller has checked n and that the slots with the
// kinds and the position lie inside the stack.
__attribute__((always_inline)) inline bool BoxingArgumentObjects(const uint64_t* pArgs, uint64_t n,
                                                                 const ODFunctionPrototype* pNative,
                                                                 ODObject** ppObjects) {
    const uint64_t* pKinds = pArgs + 5 + n;
    for (uint64_t i = 0; i < n; ++i) {
        // (A String literal's kept String, to a native that borrows it, is
        // passed as it is.)
        if (pKinds[i] != 0 && (pKinds[i] != kODBoxedLiteralString || !pNative->BorrowsStrings())) {
            return false;
        }
        ppObjects[i] = Obj(pArgs[5 + i]);
    }
#ifndef NDEBUG
    if (!SlotsAreLive(pArgs + 5, uint32_t(n))) {
        return false;
    }
#endif
    return true;
}

// The values of a boxing call's n arguments when each is a number that
// CallBoxingWith would pass as a plain number: an integer to box as
// new_integer boxes it (kind 1) or as new_integer_as boxes it in a narrow
// Integer class (kind: the class), a real (kBoxedReal), or an Integer or
// Number object of the
// built-in classes or a plain variable holding one (kind 0); GetDouble's
// value of what the native would receive. False for anything else (a box made through a cast,
// another object, null, slots past the stack or, in the test tree, dead).
// The caller has checked n and the slots, as for BoxingArgumentObjects.
bool BoxingArgumentsAsNumbers(ODContext* pScript, const uint64_t* pArgs, uint64_t n,
                              double* pValues) {
    const uint64_t* pKinds = pArgs + 5 + n;
    for (uint64_t i = 0; i < n; ++i) {
        const uint64_t nValue = pArgs[5 + i];
        const uint64_t nKind = pKinds[i];
        if (nKind == 1) {
            // new_integer's Integer (or, with integers as numbers, its
            // Number) of this value gives this double.
            pValues[i] = static_cast<double>(static_cast<int64_t>(nValue));
            continue;
        }
        if (nKind == kBoxedReal) {
            pValues[i] = std::bit_cast<double>(nValue);
            continue;
        }
        if (nKind == kODBoxedLiteralString) {
            return false;  // a String
        }
        if (nKind != 0) {
            // The Integer of the class's width CallBoxingWith makes at once.
            ODObject* pClassObject = Obj(nKind);
            if (pClassObject->GetRuntimeClass() != &ODIntegerClass::m_RuntimeClass ||
                (pScript->GetOptions() & ODContext::optionIntegersAsNumbers) != 0) {
                return false;
            }
            pValues[i] = static_cast<double>(ODInteger::Reduce(
                static_cast<int64_t>(nValue), static_cast<ODIntegerClass*>(pClassObject)->m_width));
            continue;
        }
#ifndef NDEBUG
        if (!SlotIsLive(nValue)) {
            return false;
        }
#endif
        if (!ObjectAsNumber(nValue, pValues[i])) {
            return false;
        }
    }
    return true;
}

// The call of a native method that call_function_virtual_boxing's variant
// makes once the method is found (pTarget: what InlineNativeMethodOf left).
__attribute__((always_inline)) inline const char16_t* CallNativeMethodBoxing(
    Context* pContext, ODContext* pScript, uint64_t* pArgs, ODFunctionPrototype* pNative,
    ODObject* pTarget) {
    // What is_exception would answer, left in its register as the native
    // leaves it (after the scope below has ended).
    const ExceptionRegisterOnReturn exceptionRegister(pContext, pScript);
    const VCSMirel2::NativeBinding::OutsideVMScope outside(pContext);
    const uint64_t n = pArgs[3];
    if (pNative->GetNumbersEntry() != nullptr) {
        // Numbers only, to a native with a numbers entry: no box made,
        // read or released.
        double values[8];
        ODObject* pResult = nullptr;
        if (BoxingArgumentsAsNumbers(pScript, pArgs, n, values) &&
            pScript->CallNumbersEntryHere(pNative, Obj(pArgs[2]), values, int32_t(n), pResult,
                                          pTarget)) {
            SetResult(pContext, pResult);
            return nullptr;
        }
    }
    ODObject* args[8];
    if (BoxingArgumentObjects(pArgs, n, pNative, args)) {
        // Nothing to box or release: the call CallBoxingWith and
        // CallVirtualWith make, without their copies of the slots.
        ODObject* pThis = Obj(pArgs[2]);
        ODObject* pResult = nullptr;
        if (!pScript->CallNativeHere(pNative, pThis, args, int32_t(n), pResult, pTarget)) {
            pResult = pScript->CallPrototype(pNative, pThis, args, int32_t(n), 0);
        }
        SetResult(pContext, pResult);
        return nullptr;
    }
    return CallBoxingWith(pContext, pScript, pArgs, pNative);
}

const char16_t* InlineCallFunctionVirtualBoxing(Context* pContext, uint64_t* pArgs) {
    OD_INLINE_PROLOGUE
    if (pArgs[3] > 8 || !ArgumentSlotsFit(pContext, pArgs + 4, 2 * pArgs[3] + 3)) {
        return INLINE_DECLINED;
    }
    SetBoxingCallPosition(pScript, pArgs, pArgs[3]);
    OD_INLINE_CHECK_SLOT(2);
    ODObject* pTarget = nullptr;
    ODFunctionPrototype* pNative = InlineNativeMethodOf(pScript, pArgs, &pTarget);
    if (pNative == nullptr) {
        return INLINE_DECLINED;
    }
    return CallNativeMethodBoxing(pContext, pScript, pArgs, pNative, pTarget);
}

// One virtual-call site's native method (in data native code owns, zeros
// until NoteNativeMethodSite fills it): what the method code place said for
// this's virtual table and class, the name and overload, the method stamp
// and the context's structure class, at nesting depths up to the limit. A
// writer makes the sequence word odd (one compare-and-swap: a site another
// thread is filling is left alone), stores the fields and makes it even
// again; a reader that finds it even, not 0, and unchanged after its reads
// read one filling's fields. A site is filled kMethodSiteFills times at
// most: one that keeps meeting other classes asks the place every call.
struct NativeMethodSiteCell {
    uint64_t m_nSequence;
    const void* m_pTable;  // this's virtual table (a plain or bound instance's)
    const ODClass* m_pClass;
    uint64_t m_nName;
    uint64_t m_nOverload;
    uint64_t m_nStamp;
    const ODClass* m_pStructure;
    const ODClass* m_pDeclaring;
    ODFunctionPrototype* m_pFound;
    int64_t m_nDepthLimit;
};

template <typename T>
inline T SiteField(T& rField) {
    return std::atomic_ref<T>(rField).load(std::memory_order_relaxed);
}

template <typename T, typename V>
inline void StoreSiteField(T& rField, V value) {
    std::atomic_ref<T>(rField).store(value, std::memory_order_relaxed);
}

// A site's filling: its sequence word made odd by one compare-and-swap
// (false, and nothing to do, when another thread is filling the site or it
// has been filled as often as a site may be), then even again once the
// fields are stored.
inline bool BeginSiteFill(uint64_t& rSequence, uint64_t& nSequence) {
    std::atomic_ref<uint64_t> sequence(rSequence);
    nSequence = sequence.load(std::memory_order_relaxed);
    return (nSequence & 1) == 0 && nSequence < 2 * VCSMirel2::NativeBinding::kMethodSiteFills &&
           sequence.compare_exchange_strong(nSequence, nSequence + 1, std::memory_order_acquire);
}

inline void EndSiteFill(uint64_t& rSequence, uint64_t nSequence) {
    std::atomic_ref<uint64_t>(rSequence).store(nSequence + 2, std::memory_order_release);
}

// The site's native method for this call when the site holds this's table
// and class, the call's name and overload, the method stamp, the context's
// structure class and a depth limit the nesting depth is within, and the
// method is called as PlacedNativeMethodHere requires; null otherwise.
// *ppTarget receives this (its own target) on a hit.
__attribute__((always_inline)) inline ODFunctionPrototype* NativeMethodOfSite(
    ODContext* pScript, const uint64_t* pArgs, NativeMethodSiteCell& cell, ODObject** ppTarget) {
    std::atomic_ref<uint64_t> sequence(cell.m_nSequence);
    const uint64_t nSequence = sequence.load(std::memory_order_acquire);
    ODObject* pThis = Obj(pArgs[2]);
    if ((nSequence & 1) != 0 || nSequence == 0 || pThis == nullptr ||
        VirtualTableOf(pThis) != SiteField(cell.m_pTable) ||
        pThis->m_pClass != SiteField(cell.m_pClass) || pArgs[0] != SiteField(cell.m_nName) ||
        pArgs[1] != SiteField(cell.m_nOverload) || odMethodStamp() != SiteField(cell.m_nStamp) ||
        pScript->GetBuiltinClass(ODContext::classStructure) != SiteField(cell.m_pStructure) ||
        t_nODNestingDepth > SiteField(cell.m_nDepthLimit)) {
        return nullptr;
    }
    ODFunctionPrototype* pFound = SiteField(cell.m_pFound);
    const ODClass* pDeclaring = SiteField(cell.m_pDeclaring);
    std::atomic_thread_fence(std::memory_order_acquire);
    if (sequence.load(std::memory_order_relaxed) != nSequence || pFound == nullptr ||
        pFound->m_pfnNative == nullptr ||
        (pFound->m_flags & ODFunctionPrototype::flagSynchronized) != 0 ||
        pFound->m_pClass != pDeclaring) {
        return nullptr;
    }
    *ppTarget = pThis;
    return pFound;
}

// The site takes what the method code place of this call holds, when
// PlacedNativeMethodHere has just found pNative there for this (a plain or
// bound instance, its own target).
__attribute__((noinline)) void NoteNativeMethodSite(ODContext* pScript, const uint64_t* pArgs,
                                                    const ODFunctionPrototype* pNative,
                                                    NativeMethodSiteCell& cell) {
    ODObject* pThis = Obj(pArgs[2]);
    const char16_t* pwszName = Text(pArgs[0]);
    if (pThis == nullptr || pwszName == nullptr || pThis->m_pClass == nullptr) {
        return;
    }
    const void* pTable = VirtualTableOf(pThis);
    if (pTable != g_pGenericObjectTable.load(std::memory_order_relaxed) &&
        pTable != g_pNativeObjectTable.load(std::memory_order_relaxed)) {
        return;
    }
    ODClass* pClass = pThis->m_pClass;
    const MethodCodePlace& place = MethodCodePlaceOf(pClass, pwszName);
    const uint64_t nStamp = odMethodStamp();
    if (place.m_nStamp != nStamp || place.m_pClass != pClass || place.m_pwszName != pwszName ||
        place.m_nOverload != pArgs[1] || place.m_pFound != pNative || place.m_bStructure ||
        place.m_pStructure != pScript->GetBuiltinClass(ODContext::classStructure) ||
        place.m_nDepthLimit < 0) {
        return;
    }
    uint64_t nSequence = 0;
    if (!BeginSiteFill(cell.m_nSequence, nSequence)) {
        return;
    }
    const auto store = [](auto& rField, auto value) { StoreSiteField(rField, value); };
    store(cell.m_pTable, pTable);
    store(cell.m_pClass, static_cast<const ODClass*>(pClass));
    store(cell.m_nName, pArgs[0]);
    store(cell.m_nOverload, pArgs[1]);
    store(cell.m_nStamp, nStamp);
    store(cell.m_pStructure, place.m_pStructure);
    store(cell.m_pDeclaring, place.m_pDeclaring);
    store(cell.m_pFound, place.m_pFound);
    store(cell.m_nDepthLimit, int64_t(place.m_nDepthLimit));
    EndSiteFill(cell.m_nSequence, nSequence);
}

// A site call's answer when the call did not leave the frame alone: done
// (null) is told apart from the kept calls' null.
inline const char16_t* SiteCallNotKept(const char16_t* pwszAnswer) {
    return pwszAnswer != nullptr ? pwszAnswer : VCSMirel2::NativeBinding::SITE_CALL_NOT_KEPT;
}

// call_function_virtual_boxing's variant with the call site's cell (native
// code's): the method the site holds for this call, else the variant's own
// search, whose answer the site then takes. Done, it answers null only for
// a call of a method the cell held that leaves its caller alone
// (ODFunctionPrototype::KeepsCaller, asked before the call: a callee that
// may run script code may also free its prototype; the boxes of number and
// literal arguments run no script code either), SITE_CALL_NOT_KEPT for
// every other call.
const char16_t* InlineCallFunctionVirtualBoxingAt(Context* pContext, uint64_t* pArgs,
                                                  void* pCellBytes) {
    OD_INLINE_PROLOGUE
    if (pArgs[3] > 8 || !ArgumentSlotsFit(pContext, pArgs + 4, 2 * pArgs[3] + 3)) {
        return INLINE_DECLINED;
    }
    SetBoxingCallPosition(pScript, pArgs, pArgs[3]);
    OD_INLINE_CHECK_SLOT(2);
    auto& cell = *static_cast<NativeMethodSiteCell*>(pCellBytes);
    ODObject* pTarget = nullptr;
    ODFunctionPrototype* pNative = NativeMethodOfSite(pScript, pArgs, cell, &pTarget);
    bool bKept = false;
    if (pNative == nullptr) {
        pNative = InlineNativeMethodOf(pScript, pArgs, &pTarget);
        if (pNative == nullptr) {
            return INLINE_DECLINED;
        }
        NoteNativeMethodSite(pScript, pArgs, pNative, cell);
    } else {
        bKept = pNative->KeepsCaller();
    }
    const char16_t* pwszAnswer = CallNativeMethodBoxing(pContext, pScript, pArgs, pNative, pTarget);
    return bKept ? pwszAnswer : SiteCallNotKept(pwszAnswer);
}

// Each row with the slots its variant reads (none for the function code:
// its overload search reads the call's arguments, as many as there are).
#define OD_INLINE_ROW(name, fn, slots) \
    { &vcs_nakedcall___nod_##name, fn, slots }

const VCSMirel2::NativeBinding::INLINE_NATIVE_ENTRY g_inlineNatives[] = {
    OD_INLINE_ROW(add_ref, &InlineAddRef, 1),
    OD_INLINE_ROW(variable_target, &InlineVariableTarget, 1),
    OD_INLINE_ROW(variable_result, &InlineVariableResult, 1),
    OD_INLINE_ROW(release_ref, &InlineReleaseRef, 1),
    OD_INLINE_ROW(realize_integer, &InlineRealizeInteger, 1),
    OD_INLINE_ROW(integer_of_return_class, &InlineIntegerOfReturnClass, 2),
    OD_INLINE_ROW(get_member_return_integer, &InlineGetMemberReturnInteger, 3),
    OD_INLINE_ROW(realize_real_number, &InlineRealizeRealNumber, 1),
    OD_INLINE_ROW(speculate_integer, &InlineSpeculateInteger, 1),
    OD_INLINE_ROW(new_integer, &InlineNewInteger, 1),
    OD_INLINE_ROW(new_real_number, &InlineNewRealNumber, 1),
    OD_INLINE_ROW(new_integer_as, &InlineNewIntegerAs, 2),
    OD_INLINE_ROW(new_String, &InlineNewString, 1),
    OD_INLINE_ROW(is_exception, &InlineIsException, 0),
    OD_INLINE_ROW(set_currrent_position, &InlineSetCurrentPosition, 2),
    OD_INLINE_ROW(set_exception_position, &InlineSetExceptionPosition, 2),
    OD_INLINE_ROW(get_member_as, &InlineGetMemberAs, 2),
    OD_INLINE_ROW(get_element_as, &InlineGetElementAs, 2),
    OD_INLINE_ROW(get_element_at, &InlineGetElementAt, 2),
    OD_INLINE_ROW(operator_move, &InlineOperatorMove, 2),
    OD_INLINE_ROW(number_real_step, &InlineNumberRealStep, 3),
    OD_INLINE_ROW(math_log10, &InlineMathLog10, 1),
    OD_INLINE_ROW(cast_object, &InlineCastObject, 3),
    OD_INLINE_ROW(get_function_code, &InlineGetFunctionCode,
                  VCSMirel2::NATIVE_ARGUMENTS_UNDECLARED),
    OD_INLINE_ROW(call_function_virtual, &InlineCallFunctionVirtual,
                  VCSMirel2::NATIVE_ARGUMENTS_UNDECLARED),
    OD_INLINE_ROW(call_function_virtual_boxing, &InlineCallFunctionVirtualBoxing,
                  VCSMirel2::NATIVE_ARGUMENTS_UNDECLARED),
    OD_INLINE_ROW(operator_add, (&InlineBinary<&ODObject::Add, true>), 2),
    OD_INLINE_ROW(operator_add_own, (&InlineBinary<&ODObject::Add, true, true>), 2),
    OD_INLINE_ROW(operator_add_target, (&InlineBinary<&ODObject::Add, true, true>), 2),
    OD_INLINE_ROW(operator_add_target_keep, &InlineOperatorAddTargetKeep, 2),
    OD_INLINE_ROW(operator_add_release, &InlineOperatorAddRelease, 4),
    OD_INLINE_ROW(operator_add_own_release,
                  (&InlineThenRelease<&InlineBinary<&ODObject::Add, true, true>, 2, 4>), 4),
    OD_INLINE_ROW(operator_add_target_release,
                  (&InlineThenRelease<&InlineBinary<&ODObject::Add, true, true>, 2, 4>), 4),
    OD_INLINE_ROW(operator_add_target_keep_release,
                  (&InlineThenRelease<&InlineOperatorAddTargetKeep, 2, 4>), 4),
    OD_INLINE_ROW(operator_move_release, (&InlineThenRelease<&InlineOperatorMove, 2, 4>), 4),
    OD_INLINE_ROW(cast_object_release, &InlineCastObjectRelease, 4),
    OD_INLINE_ROW(operator_equal, &InlineObjectCompare<true>, 2),
    OD_INLINE_ROW(operator_not_equal, &InlineObjectCompare<false>, 2),
    OD_INLINE_ROW(cast_object_assign, &InlineCastObjectAssign, 5),
    OD_INLINE_ROW(cast_element_assign, &InlineCastElementAssign, 4),
    OD_INLINE_ROW(operator_move_discard, &InlineOperatorMoveDiscard, 4),
    OD_INLINE_ROW(element_sum_store, &InlineElementSumStore, 6),
    OD_INLINE_ROW(operator_sub, (&InlineBinary<&ODObject::Subtract, false>), 2),
    OD_INLINE_ROW(operator_mul, (&InlineBinary<&ODObject::Multiply, false>), 2),
    OD_INLINE_ROW(operator_less_equal, (&InlineBinary<&ODObject::IsLessOrEqual, false>), 2),
    OD_INLINE_ROW(operator_less_than, (&InlineBinary<&ODObject::IsLess, false>), 2),
    OD_INLINE_ROW(operator_grater_equal, (&InlineBinary<&ODObject::IsGreaterOrEqual, false>), 2),
    OD_INLINE_ROW(operator_grater_than, (&InlineBinary<&ODObject::IsGreater, false>), 2),
    OD_INLINE_ROW(operator_div, (&InlineIntegerBinary<&ODObject::Divide, true>), 2),
    OD_INLINE_ROW(operator_mod, (&InlineIntegerBinary<&ODObject::Modulo, true>), 2),
    OD_INLINE_ROW(operator_bit_and, (&InlineIntegerBinary<&ODObject::BitAnd, false>), 2),
    OD_INLINE_ROW(operator_bit_or, (&InlineIntegerBinary<&ODObject::BitOr, false>), 2),
    OD_INLINE_ROW(operator_bit_xor, (&InlineIntegerBinary<&ODObject::BitXor, false>), 2),
    OD_INLINE_ROW(operator_shift_left, (&InlineIntegerBinary<&ODObject::ShiftLeft, false>), 2),
    OD_INLINE_ROW(operator_shift_right_arithmetic,
                  (&InlineIntegerBinary<&ODObject::ShiftRight, false>), 2),
    OD_INLINE_ROW(operator_shift_right,
                  (&InlineIntegerBinary<&ODObject::ShiftRightUnsigned, false>), 2),
    OD_INLINE_ROW(operator_boolean, &InlineOperatorBoolean, 1),
    OD_INLINE_ROW(operator_logical_not, &InlineOperatorLogicalNot, 1),
    OD_INLINE_ROW(get_element_integer, &InlineGetElementNumber<false>, 2),
    OD_INLINE_ROW(get_element_real_number, &InlineGetElementNumber<true>, 2),
    OD_INLINE_ROW(set_element_integer, (&InlineSetNumber<true, false>), 3),
    OD_INLINE_ROW(set_element_real_number, (&InlineSetNumber<true, true>), 3),
    OD_INLINE_ROW(get_member_integer, &InlineGetMemberInteger, 2),
    OD_INLINE_ROW(get_member_real_number, (&InlineGetNumber<false, true>), 2),
    OD_INLINE_ROW(set_member_integer, &InlineSetMemberInteger, 3),
    OD_INLINE_ROW(set_member_real_number, (&InlineSetNumber<false, true>), 3),
};

#undef OD_INLINE_ROW

}  // namespace

// Like the number natives, it leaves r1-r7 and r16-r127 as it found them,
// whatever script code the element's making runs: compiled code keeps its
// loop variables and temporaries in them across the call.
OD_RUNTIME_NATIVE(get_element_at) {
    OD_PROLOGUE
    const ExceptionRegisterOnReturn exceptionRegister(pContext, pScript);
    OD_CHECK_SLOT(0);
    const RuntimeCacheRegisterKeeper keeper(pContext, true);
    ODObject* pIndex = pScript->NewInteger(int64_t(pArgs[1]), 7);
    uint64_t slots[2] = {pArgs[0], SlotOf(pIndex)};
    const char16_t* m = vcs_nakedcall___nod_get_element_as(pContext, slots);
    pScript->ReleaseObject(pIndex);
    return m;
}

namespace {

// An operator native on the first slots, then release_ref on slots FIRST
// to END (0: nothing), r0 kept: what the code that called them one by one
// did. An error text ends it before the releases.
template <VCSMirel2::NativeFunction OPERATOR, uint32_t FIRST, uint32_t END>
const char16_t* ThenRelease(Context* pContext, uint64_t* pArgs) {
    OD_PROLOGUE
    const ExceptionRegisterOnReturn exceptionRegister(pContext, pScript);
    const char16_t* m = OPERATOR(pContext, pArgs);
    if (m != nullptr) {
        return m;
    }
    const uint64_t nResult = pContext->regs[VCSMirel2Processor::REG_ACC];
    for (uint32_t i = FIRST; i < END; ++i) {
        uint64_t slot[1] = {pArgs[i]};
        m = vcs_nakedcall___nod_release_ref(pContext, slot);
        if (m != nullptr) {
            return m;
        }
    }
    SetResult(pContext, nResult);
    return nullptr;
}

}  // namespace

OD_RUNTIME_NATIVE(operator_add_release) {
    const RuntimeCacheRegisterKeeper keeper(pContext, true);
    return ThenRelease<&vcs_nakedcall___nod_operator_add, 2, 4>(pContext, pArgs);
}
OD_RUNTIME_NATIVE(operator_add_own_release) {
    const RuntimeCacheRegisterKeeper keeper(pContext, true);
    return ThenRelease<&vcs_nakedcall___nod_operator_add_own, 2, 4>(pContext, pArgs);
}
OD_RUNTIME_NATIVE(operator_add_target_release) {
    const RuntimeCacheRegisterKeeper keeper(pContext, true);
    return ThenRelease<&vcs_nakedcall___nod_operator_add_target, 2, 4>(pContext, pArgs);
}
OD_RUNTIME_NATIVE(operator_add_target_keep_release) {
    const RuntimeCacheRegisterKeeper keeper(pContext, true);
    return ThenRelease<&vcs_nakedcall___nod_operator_add_target_keep, 2, 4>(pContext, pArgs);
}
OD_RUNTIME_NATIVE(operator_move_release) {
    return ThenRelease<&vcs_nakedcall___nod_operator_move, 2, 4>(pContext, pArgs);
}
OD_RUNTIME_NATIVE(cast_object_release) {
    return ThenRelease<&vcs_nakedcall___nod_cast_object, 3, 4>(pContext, pArgs);
}
OD_RUNTIME_NATIVE(operator_move_discard) {
    OD_PROLOGUE
    const ExceptionRegisterOnReturn exceptionRegister(pContext, pScript);
    const RuntimeCacheRegisterKeeper keeper(pContext, true);
    const char16_t* m = ThenRelease<&vcs_nakedcall___nod_operator_move, 2, 4>(pContext, pArgs);
    if (m != nullptr) {
        return m;
    }
    const uint64_t nResult = pContext->regs[VCSMirel2Processor::REG_ACC];
    uint64_t slot[1] = {nResult};
    m = vcs_nakedcall___nod_release_ref(pContext, slot);
    SetResult(pContext, nResult);
    return m;
}
OD_RUNTIME_NATIVE(cast_object_assign) {
    OD_PROLOGUE
    const ExceptionRegisterOnReturn exceptionRegister(pContext, pScript);
    const RuntimeCacheRegisterKeeper keeper(pContext, true);
    const char16_t* m = ThenRelease<&vcs_nakedcall___nod_cast_object, 3, 4>(pContext, pArgs);
    if (m != nullptr || pArgs[4] == 0 || pScript->GetException() != nullptr) {
        return m;
    }
    const uint64_t nResult = pContext->regs[VCSMirel2Processor::REG_ACC];
    uint64_t slot[1] = {pArgs[4]};
    m = vcs_nakedcall___nod_release_ref(pContext, slot);
    SetResult(pContext, nResult);
    return m;
}
// get_element_at on the first two slots, then, when it raised nothing,
// cast_object_assign of the element into a local of the class (slot 2)
// whose old value is slot 3: the calls the code made one after the other,
// with the element's count held between them.
OD_RUNTIME_NATIVE(cast_element_assign) {
    OD_PROLOGUE
    const ExceptionRegisterOnReturn exceptionRegister(pContext, pScript);
    const RuntimeCacheRegisterKeeper keeper(pContext, true);
    uint64_t element[2] = {pArgs[0], pArgs[1]};
    const char16_t* m = vcs_nakedcall___nod_get_element_at(pContext, element);
    if (m != nullptr || pScript->GetException() != nullptr) {
        return m;
    }
    const uint64_t nElement = pContext->regs[VCSMirel2Processor::REG_ACC];
    uint64_t cast[5] = {pArgs[2], nElement, kCastAssign, nElement, pArgs[3]};
    return vcs_nakedcall___nod_cast_object_assign(pContext, cast);
}

// InlineElementSumStore's answer (it never declines).
OD_RUNTIME_NATIVE(element_sum_store) {
    if (ScriptContext(pContext) == nullptr) {
        return g_odNoScriptContext;
    }
    return InlineElementSumStore(pContext, pArgs);
}

OD_RUNTIME_NATIVE(integer_of_return_class) {
    OD_PROLOGUE
    OD_CHECK_SLOT(0);
    OD_CHECK_SLOT(1);
    return IntegerOfReturnClass(pScript, pContext, Obj(pArgs[0]), Obj(pArgs[1]));
}

// integer_of_return_class of the named member (slot 1, an interned name) of
// this (slot 0, a plain class instance) for the declared class (slot 2), as
// the instance holds it (no count taken); 1 in the exception register when
// this is no plain instance holding such a member.
OD_RUNTIME_NATIVE(get_member_return_integer) {
    OD_PROLOGUE
    OD_CHECK_SLOT(0);
    OD_CHECK_SLOT(2);
    return GetMemberReturnInteger(pScript, pContext, pArgs);
}

OD_RUNTIME_NATIVE(speculate_integer) {
    OD_PROLOGUE
    OD_CHECK_SLOT(0);
    SetResult(pContext, uint64_t(IsSpeculatedInteger(pScript, Obj(pArgs[0])) ? 1 : 0));
    return nullptr;
}

// --- the table ---

namespace {

#define OD_ROW(name) \
    { u"__nod_" #name, &vcs_nakedcall___nod_##name }

VCSMirel2::NATIVE_ENTRY g_natives[] = {
    OD_ROW(add_ref),
    OD_ROW(release_ref),
    OD_ROW(add_ptr_ref),
    OD_ROW(release_ptr_ref),
    OD_ROW(realize_pointer),
    OD_ROW(realize_integer),
    OD_ROW(integer_of_return_class),
    OD_ROW(get_member_return_integer),
    OD_ROW(realize_real_number),
    OD_ROW(realize_stored_integer),
    OD_ROW(realize_stored_real_number),
    OD_ROW(speculate_integer),
    OD_ROW(bound_pointer),
    OD_ROW(create_pointer),
    OD_ROW(new_Array),
    OD_ROW(new_String),
    OD_ROW(new_Object),
    OD_ROW(new_Pointer),
    OD_ROW(new_pointer),
    OD_ROW(new_integer),
    OD_ROW(new_real_number),
    OD_ROW(cast_object),
    OD_ROW(clone_object),
    OD_ROW(call_function_virtual),
    OD_ROW(call_function_obj),
    OD_ROW(call_function_proto),
    OD_ROW(get_function_code),
    OD_ROW(set_currrent_position),
    OD_ROW(set_exception_position),
    OD_ROW(is_exception),
    OD_ROW(throw_exception),
    OD_ROW(get_member_as),
    OD_ROW(get_element_as),
    OD_ROW(get_element_at),
    OD_ROW(operator_boolean),
    OD_ROW(operator_logical_not),
    OD_ROW(operator_plus),
    OD_ROW(operator_negate),
    OD_ROW(operator_bit_not),
    OD_ROW(operator_increment),
    OD_ROW(operator_decrement),
    OD_ROW(operator_add),
    OD_ROW(operator_sub),
    OD_ROW(operator_mul),
    OD_ROW(operator_div),
    OD_ROW(operator_mod),
    OD_ROW(operator_bit_and),
    OD_ROW(operator_bit_or),
    OD_ROW(operator_bit_xor),
    OD_ROW(operator_shift_left),
    OD_ROW(operator_shift_right_arithmetic),
    OD_ROW(operator_shift_right),
    OD_ROW(operator_less_equal),
    OD_ROW(operator_less_than),
    OD_ROW(operator_grater_equal),
    OD_ROW(operator_grater_than),
    OD_ROW(operator_equal),
    OD_ROW(operator_not_equal),
    OD_ROW(operator_variable_equal),
    OD_ROW(operator_variable_not_equal),
    OD_ROW(operator_pointer_equal),
    OD_ROW(operator_pointer_not_equal),
    OD_ROW(operator_logical_and),
    OD_ROW(operator_logical_or),
    OD_ROW(operator_move),
    OD_ROW(operator_move_mul),
    OD_ROW(operator_move_div),
    OD_ROW(operator_move_mod),
    OD_ROW(operator_move_add),
    OD_ROW(operator_move_sub),
    OD_ROW(operator_move_shift_left),
    OD_ROW(operator_move_shift_left_arithmetic),
    OD_ROW(operator_move_shift_right),
    OD_ROW(operator_move_bit_and),
    OD_ROW(operator_move_bit_or),
    OD_ROW(operator_move_bit_xor),
    OD_ROW(operator_instance_of),
    OD_ROW(ptr_operator_equal),
    OD_ROW(ptr_operator_not_equal),
};

// The number natives, sorted by name.
const VCSMirel2::NATIVE_ENTRY g_numberNatives[] = {
    OD_ROW(get_element_integer), OD_ROW(get_element_real_number),
    OD_ROW(get_member_integer),  OD_ROW(get_member_real_number),
    OD_ROW(set_element_integer), OD_ROW(set_element_real_number),
    OD_ROW(set_member_integer),  OD_ROW(set_member_real_number),
};

const VCSMirel2::NATIVE_ENTRY g_pointerNatives[] = {
    OD_ROW(pointer_move),
};

const VCSMirel2::NATIVE_ENTRY g_stringNatives[] = {
    OD_ROW(operator_add_own),
    OD_ROW(operator_add_target),
    OD_ROW(operator_add_target_keep),
};

// Sorted by name.
const VCSMirel2::NATIVE_ENTRY g_releasingNatives[] = {
    OD_ROW(cast_element_assign),
    OD_ROW(cast_object_assign),
    OD_ROW(cast_object_release),
    OD_ROW(element_sum_store),
    OD_ROW(operator_add_own_release),
    OD_ROW(operator_add_release),
    OD_ROW(operator_add_target_keep_release),
    OD_ROW(operator_add_target_release),
    OD_ROW(operator_move_discard),
    OD_ROW(operator_move_release),
};

// Sorted by name.
const VCSMirel2::NATIVE_ENTRY g_variableNatives[] = {
    OD_ROW(element_reference),
    OD_ROW(variable_cell),
    OD_ROW(variable_result),
    OD_ROW(variable_target),
};

// Argument boxing in one step, sorted by name.
const VCSMirel2::NATIVE_ENTRY g_boxingNatives[] = {
    OD_ROW(call_function_virtual_boxing),
    OD_ROW(new_integer_as),
};

#undef OD_ROW

constexpr uint32_t kNativeCount = sizeof(g_natives) / sizeof(g_natives[0]);
static_assert(kNativeCount == 79, "the runtime support has 79 natives");

std::once_flag g_sortOnce;
std::once_flag g_registerOnce;
bool g_bRegistered = false;

}  // namespace

namespace Ondrel {

const VCSMirel2::NATIVE_ENTRY* odGetRuntimeSupportNatives(uint32_t* pCount) {
    std::call_once(g_sortOnce, [] {
        std::sort(std::begin(g_natives), std::end(g_natives),
                  [](const VCSMirel2::NATIVE_ENTRY& a, const VCSMirel2::NATIVE_ENTRY& b) {
                      return VCSMirel2::NativeBinding::CompareName(a.m_pwszName, b.m_pwszName) < 0;
                  });
    });
    if (pCount != nullptr) {
        *pCount = kNativeCount;
    }
    return g_natives;
}

const VCSMirel2::NATIVE_ENTRY* odGetRuntimeNumberNatives(uint32_t* pCount) {
    if (pCount != nullptr) {
        *pCount = uint32_t(std::size(g_numberNatives));
    }
    return g_numberNatives;
}

const VCSMirel2::NATIVE_ENTRY* odGetRuntimePointerNatives(uint32_t* pCount) {
    if (pCount != nullptr) {
        *pCount = uint32_t(std::size(g_pointerNatives));
    }
    return g_pointerNatives;
}

namespace {

// The integer member natives' common case for native code: an Integer
// member of a plain class instance at the place the call site remembers for
// the instance's layout (see the member places by layout above), read, or
// written in place reduced to its width; everything else calls the inline
// variant, after NoteMemberSite had the site remember the instance's place.
VCSMirel2::NativeBinding::DIRECT_ELEMENT_ACCESS g_directMemberAccess[4] = {};

// ODInteger::Reduce's mask and sign of each width code.
constexpr uint64_t kMemberWidthMasks[2 * ODInteger::kWidthCount] = {
    ODInteger::s_widths[0].m_nMask, ODInteger::s_widths[0].m_nSign, ODInteger::s_widths[1].m_nMask,
    ODInteger::s_widths[1].m_nSign, ODInteger::s_widths[2].m_nMask, ODInteger::s_widths[2].m_nSign,
    ODInteger::s_widths[3].m_nMask, ODInteger::s_widths[3].m_nSign, ODInteger::s_widths[4].m_nMask,
    ODInteger::s_widths[4].m_nSign, ODInteger::s_widths[5].m_nMask, ODInteger::s_widths[5].m_nSign,
    ODInteger::s_widths[6].m_nMask, ODInteger::s_widths[6].m_nSign, ODInteger::s_widths[7].m_nMask,
    ODInteger::s_widths[7].m_nSign,
};
static_assert(ODInteger::kWidthCount == 8);

// The site remembers the member's index in the layout of the instance's
// table (given one here when it has none) and the instance's virtual table,
// when the object is a plain class instance that has the member. The first
// name a site is filled for stays its name (one compare-and-swap), so that
// threads filling a site at once never pair one name with another's place.
void NoteMemberSite(const void* pObjectBytes, const char16_t* pwszName,
                    VCSMirel2::NativeBinding::DIRECT_MEMBER_SITE* pSite) {
    auto* pObject = static_cast<ODObject*>(const_cast<void*>(pObjectBytes));
    if (pObject == nullptr || pwszName == nullptr || !IsGenericInstance(pObject)) {
        return;
    }
    std::atomic_ref<const char16_t*> name(pSite->m_pwszName);
    const char16_t* pExpected = nullptr;
    if (!name.compare_exchange_strong(pExpected, pwszName, std::memory_order_relaxed) &&
        pExpected != pwszName) {
        return;
    }
    const ODMemberArray& members = static_cast<ODGenericObject*>(pObject)->m_members;
    const int32_t i = FindRuntimeMember(members, pwszName);
    if (i < 0 || i > 0xFFFF) {
        return;
    }
    const uint64_t nLayout = members.GetLayout();
    if (nLayout >= (uint64_t(1) << 48)) {
        return;
    }
    std::atomic_ref<uint64_t>(pSite->m_nPlace)
        .store((nLayout << 16) | uint64_t(i), std::memory_order_relaxed);
    std::atomic_ref<const void*>(pSite->m_pTable)
        .store(VirtualTableOf(pObject), std::memory_order_release);
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
void RegisterDirectMemberNatives() {
    namespace NB = VCSMirel2::NativeBinding;
    const ODMemberArray::FieldLayout members = ODMemberArray::GetFieldLayout();
    const auto nMembers = int32_t(offsetof(ODGenericObject, m_members));
    struct Row {
        const char16_t* m_pwszName;
        VCSMirel2::NativeFunction m_pfnInline;
        uint32_t m_nOperation;
    };
    const Row rows[] = {
        {u"__nod_get_member_integer", &InlineGetMemberInteger, NB::DIRECT_GET_MEMBER_INTEGER},
        {u"__nod_set_member_integer", &InlineSetMemberInteger, NB::DIRECT_SET_MEMBER_INTEGER},
        {u"__nod_get_member_return_integer", &InlineGetMemberReturnInteger,
         NB::DIRECT_GET_MEMBER_RETURN_INTEGER},
        // Any object: InlineGetMemberAs's value, counted.
        {u"__nod_get_member_as", &InlineGetMemberAs, NB::DIRECT_GET_MEMBER_OBJECT},
    };
    static_assert(std::size(rows) == std::size(g_directMemberAccess));
    for (size_t i = 0; i < std::size(rows); ++i) {
        NB::DIRECT_ELEMENT_ACCESS& d = g_directMemberAccess[i];
        d.m_pfnInline = rows[i].m_pfnInline;
        d.m_nOperation = rows[i].m_nOperation;
        d.m_nExceptionRegister = kNumberNativeExceptionRegister;
        d.m_nExceptionOffset = ODContext::GetExceptionFieldOffset();
        d.m_nLayoutOffset = nMembers + members.m_nLayout;
        d.m_nRecordsOffset = nMembers + members.m_nRecords;
        d.m_nCountOffset = nMembers + members.m_nCount;
        d.m_nRecordValueOffset = int32_t(offsetof(ODMember, m_pValue));
        d.m_nPlainOffset = int32_t(offsetof(ODObject, m_bPlainReset));
        d.m_nValueTypeOffset = int32_t(offsetof(ODObject, m_idType));
        d.m_nValueTypeId = ODObject::typeInteger;
        d.m_nAttributesOffset = int32_t(offsetof(ODObject, m_attributes));
        d.m_nConstMask = ODObject::attrConst;
        d.m_nValueOffset = int32_t(offsetof(ODInteger, m_nValue));
        d.m_nValueWidthOffset = int32_t(offsetof(ODInteger, m_width));
        d.m_nWidthCount = ODInteger::kWidthCount;
        d.m_pWidthMasks = kMemberWidthMasks;
        d.m_nOptionsOffset = ODContext::GetOptionsFieldOffset();
        d.m_nOptionsMask = ODContext::optionIntegersAsNumbers;
        d.m_pfnNoteMemberSite = &NoteMemberSite;
        // A raw return's Integer: of the declared class or the built-in one
        // (IntegerOfReturnClass).
        d.m_nClassOffset = int32_t(offsetof(ODObject, m_pClass));
        d.m_nIntegerClassOffset = ODContext::GetBuiltinClassFieldOffset(ODContext::classInteger);
        d.m_nObjectCountOffset = int32_t(offsetof(ODObject, m_nRefCount));
        // The variants write r0 and r13 only (see RuntimeCacheRegisterKeeper).
        d.m_bKeepsRegisters = true;
        NB::RegisterDirectElementAccess(rows[i].m_pwszName, &d);
    }
}
#pragma GCC diagnostic pop

// The method code native's common case for native code: a call site that
// keeps meeting instances of one class (a plain class instance, or a bound
// class's, which is its own target) answers with the code InlineGetFunctionCode
// would give while the method stamp, the context's structure class and
// this's const bit say the same; everything else calls the inline variant,
// after NoteMethodSite had the site remember what the method code place of
// this call holds.
VCSMirel2::NativeBinding::DIRECT_ELEMENT_ACCESS g_directMethodAccess = {};

// The site takes the call's answer when the place of its class and name
// holds this lookup (the variant fills it on its first call) and found a
// compiled overload that is not declared in a structure class: the code
// InlineGetFunctionCode gives for this and every instance of the class
// until the stamp moves. A structure answer that held at the depth it was
// found holds at any deeper one (a deeper test can only find less), so the
// site does not keep the depth. A site another thread is filling is left
// as it is, and so is one filled as often as a site may be.
void NoteMethodSite(void* pScriptBytes, const uint64_t* pArgs,
                    VCSMirel2::NativeBinding::DIRECT_METHOD_SITE* pSite) {
    auto* pScript = static_cast<ODContext*>(pScriptBytes);
    const char16_t* pwszName = Text(pArgs[0]);
    ODObject* pThis = Obj(pArgs[4]);
    if (pScript == nullptr || pwszName == nullptr || pThis == nullptr ||
        !IsOwnTargetInstance(pThis) || pThis->m_pClass == nullptr) {
        return;
    }
    ODClass* pClass = pThis->m_pClass;
    const MethodCodePlace& place = MethodCodePlaceOf(pClass, pwszName);
    const uint64_t nStamp = odMethodStamp();
    auto* pPrototype = reinterpret_cast<ODFunctionPrototype*>(static_cast<uintptr_t>(pArgs[2]));
    ODFunctionPrototype* pFound = place.m_pFound;
    if (place.m_nStamp != nStamp || place.m_pClass != pClass || place.m_pwszName != pwszName ||
        place.m_nOverload != pArgs[1] || !IsMethodCode(pFound, pPrototype, pArgs[3]) ||
        pFound->m_pClass != place.m_pDeclaring ||
        pScript->GetBuiltinClass(ODContext::classStructure) != place.m_pStructure ||
        t_nODNestingDepth > place.m_nDepthLimit || place.m_bStructure) {
        return;
    }
    uint64_t nSequence = 0;
    if (!BeginSiteFill(pSite->m_nSequence, nSequence)) {
        return;
    }
    const auto store = [](auto& rField, auto value) { StoreSiteField(rField, value); };
    store(pSite->m_pTable, static_cast<const void*>(VirtualTableOf(pThis)));
    store(pSite->m_pClass, static_cast<const void*>(pClass));
    for (uint32_t i = 0; i < 4; ++i) {
        store(pSite->m_nSlots[i], pArgs[i]);
    }
    store(pSite->m_nStamp, nStamp);
    store(pSite->m_pStructure, static_cast<const void*>(place.m_pStructure));
    store(pSite->m_pFound, static_cast<const void*>(pFound));
    store(pSite->m_nConstMask,
          uint64_t((pFound->m_flags & ODFunctionPrototype::flagConst) != 0 ? 0
                                                                           : ODObject::attrConst));
    EndSiteFill(pSite->m_nSequence, nSequence);
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
void RegisterDirectMethodNative() {
    namespace NB = VCSMirel2::NativeBinding;
    static_assert(sizeof(g_odMethodStamp) == sizeof(uint64_t) &&
                  std::atomic<uint64_t>::is_always_lock_free);
    NB::DIRECT_ELEMENT_ACCESS& d = g_directMethodAccess;
    d.m_pfnInline = &InlineGetFunctionCode;
    d.m_nOperation = NB::DIRECT_METHOD_CODE;
    d.m_nExceptionRegister = kNumberNativeExceptionRegister;
    d.m_nExceptionOffset = ODContext::GetExceptionFieldOffset();
    d.m_nAttributesOffset = int32_t(offsetof(ODObject, m_attributes));
    d.m_nClassOffset = int32_t(offsetof(ODObject, m_pClass));
    d.m_nStructureOffset = ODContext::GetBuiltinClassFieldOffset(ODContext::classStructure);
    d.m_nCodeOffset = int32_t(offsetof(ODFunctionPrototype, m_vmCode));
    d.m_nNoCode = ODFunctionPrototype::kNoVMCode;
    d.m_pMethodStamp = &g_odMethodStamp;
    d.m_pfnNoteMethodSite = &NoteMethodSite;
    // The variant writes its slots as well as r0.
    d.m_bKeepsRegisters = false;
    NB::RegisterDirectElementAccess(u"__nod_get_function_code", &d);
}
#pragma GCC diagnostic pop

// Natives whose variants run no script code, read no VM register, write r0
// at most and leave the stack as it is: the position natives and the
// exception test, the in-place step of a boxed real local and log10. Native
// code calls them in line and keeps what it knows of the frame and the stack
// across them.
VCSMirel2::NativeBinding::DIRECT_ELEMENT_ACCESS g_keptCallAccess[5] = {};

void RegisterKeptCallNatives() {
    namespace NB = VCSMirel2::NativeBinding;
    struct Row {
        const char16_t* m_pwszName;
        VCSMirel2::NativeFunction m_pfnInline;
    };
    const Row rows[] = {
        {u"__nod_is_exception", &InlineIsException},
        {u"__nod_set_currrent_position", &InlineSetCurrentPosition},
        {u"__nod_set_exception_position", &InlineSetExceptionPosition},
        {u"__nod_number_real_step", &InlineNumberRealStep},
        {u"__nod_math_log10", &InlineMathLog10},
    };
    static_assert(std::size(rows) == std::size(g_keptCallAccess));
    for (size_t i = 0; i < std::size(rows); ++i) {
        NB::DIRECT_ELEMENT_ACCESS& d = g_keptCallAccess[i];
        d.m_pfnInline = rows[i].m_pfnInline;
        d.m_nOperation = NB::DIRECT_KEPT_CALL;
        d.m_nExceptionRegister = VCSMirel2Processor::REG_ACC;
        d.m_bKeepsRegisters = true;
        NB::RegisterDirectElementAccess(rows[i].m_pwszName, &d);
    }
}

// The release native's common case for native code: null, or an object
// whose count stays above 0 (ReleaseObject's own decrement: another holder
// remains, so nothing is reset, pooled or finalized); the last reference and
// everything else calls the inline variant, whose release runs no script
// code either, so that native code keeps its registers and frame across the
// call.
VCSMirel2::NativeBinding::DIRECT_ELEMENT_ACCESS g_directReleaseAccess = {};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
void RegisterDirectReleaseNative() {
    namespace NB = VCSMirel2::NativeBinding;
    static_assert(sizeof(std::atomic<int32_t>) == sizeof(int32_t) &&
                  std::atomic<int32_t>::is_always_lock_free);
    NB::DIRECT_ELEMENT_ACCESS& d = g_directReleaseAccess;
    d.m_pfnInline = &InlineReleaseRef;
    d.m_nOperation = NB::DIRECT_RELEASE_SHARED;
    d.m_nExceptionRegister = kNumberNativeExceptionRegister;
    d.m_nExceptionOffset = ODContext::GetExceptionFieldOffset();
    d.m_nCountOffset = int32_t(offsetof(ODObject, m_nRefCount));
    // The variant writes r13 only: it runs no script code (a last release
    // that might is left to the native).
    d.m_bKeepsRegisters = true;
    NB::RegisterDirectElementAccess(u"__nod_release_ref", &d);
}
#pragma GCC diagnostic pop

// The virtual call of a native method from native code: each call site
// has a cell of its own (NativeMethodSiteCell) that answers the method
// without the place's search while the class, the method stamp and the
// rest hold (InlineCallFunctionVirtualBoxingAt); the interpreter's loop
// calls the variant as before.
VCSMirel2::NativeBinding::DIRECT_ELEMENT_ACCESS g_directSiteCallAccess = {};

void RegisterDirectSiteCallNative() {
    namespace NB = VCSMirel2::NativeBinding;
    NB::DIRECT_ELEMENT_ACCESS& d = g_directSiteCallAccess;
    d.m_pfnInline = &InlineCallFunctionVirtualBoxing;
    d.m_nOperation = NB::DIRECT_SITE_CALL;
    d.m_nExceptionRegister = kNumberNativeExceptionRegister;
    d.m_pfnSiteCall = &InlineCallFunctionVirtualBoxingAt;
    d.m_nSiteCellBytes = uint32_t(sizeof(NativeMethodSiteCell));
    // A native method runs anything; the site call tells the calls of those
    // that leave the caller alone (SITE_CALL_NOT_KEPT for the others).
    d.m_bKeepsRegisters = true;
    NB::RegisterDirectElementAccess(u"__nod_call_function_virtual_boxing", &d);
}

// The element number natives' common case for native code: an element held
// unboxed (see ODArray::IsUnboxedItem) read as its number, or written where
// the element class keeps the number as given (int and long, or the reals
// of a number class); everything else calls the inline variant.
VCSMirel2::NativeBinding::DIRECT_ELEMENT_ACCESS g_directElementAccess[4] = {};

void RegisterDirectElementNatives() {
    namespace NB = VCSMirel2::NativeBinding;
    const ODArray::FieldLayout layout = ODArray::GetFieldLayout();
    struct Row {
        const char16_t* m_pwszName;
        VCSMirel2::NativeFunction m_pfnInline;
        uint32_t m_nOperation;
    };
    const Row rows[] = {
        {u"__nod_get_element_integer", &InlineGetElementNumber<false>, NB::DIRECT_GET_INTEGER},
        {u"__nod_get_element_real_number", &InlineGetElementNumber<true>, NB::DIRECT_GET_REAL},
        {u"__nod_set_element_integer", &InlineSetNumber<true, false>, NB::DIRECT_SET_INTEGER},
        {u"__nod_set_element_real_number", &InlineSetNumber<true, true>, NB::DIRECT_SET_REAL},
    };
    static_assert(std::size(rows) == std::size(g_directElementAccess));
    for (size_t i = 0; i < std::size(rows); ++i) {
        NB::DIRECT_ELEMENT_ACCESS& d = g_directElementAccess[i];
        d.m_pfnInline = rows[i].m_pfnInline;
        d.m_nOperation = rows[i].m_nOperation;
        d.m_nExceptionRegister = kNumberNativeExceptionRegister;
        d.m_nTypeOffset = layout.m_nType;
        d.m_nTypeId = ODObject::typeArray;
        d.m_nItemsOffset = layout.m_nItems;
        d.m_nCountOffset = layout.m_nCount;
        d.m_nNumbersOffset = layout.m_nNumbers;
        d.m_nWidthOffset = layout.m_nHeldWidth;
        d.m_nWidth32 = ODInteger::widthS32;
        d.m_nWidth64 = ODInteger::widthS64;
        d.m_nWidthS8 = ODInteger::widthS8;
        d.m_nWidthU8 = ODInteger::widthU8;
        d.m_nWidthS16 = ODInteger::widthS16;
        d.m_nWidthU16 = ODInteger::widthU16;
        d.m_nWidthU32 = ODInteger::widthU32;
        d.m_nWidthReal = ODArray::kUnboxedNumbers;
        d.m_nIntegerTag = ODArray::kUnboxedItemTag;
        d.m_nRealTag = ODArray::kUnboxedRealTag;
        d.m_nExceptionOffset = ODContext::GetExceptionFieldOffset();
        // The variants write r0 and r13 only (see RuntimeCacheRegisterKeeper).
        d.m_bKeepsRegisters = true;
        NB::RegisterDirectElementAccess(rows[i].m_pwszName, &d);
    }
}

}  // namespace

// --- members of integer classes assigned in place ---
//
// assign_integer_discard (target, integer, held target): target = the
// integer, the result not read, as operator_move_discard does it with a new
// Integer of the integer (width 64) and the held target released; r0 the
// assignment's result (released), the exception register set. Compiled code
// calls it for a member of an integer class (the target its Integer).

namespace {

// The common case: a plain Integer target that is not const, in a context
// whose integers are Integers (Assign of an Integer of the value reduces
// it to the target's width), the held count dropped without running code.
const char16_t* InlineAssignIntegerDiscard(Context* pContext, uint64_t* pArgs) {
    OD_INLINE_PROLOGUE
    OD_INLINE_CHECK_SLOT(0);
    OD_INLINE_CHECK_SLOT(2);
    ODObject* pTarget = Obj(pArgs[0]);
    if (!IsPlainNumber(pTarget) || pTarget->m_idType != ODObject::typeInteger ||
        (pTarget->m_attributes & ODObject::attrConst) != 0 ||
        (pScript->GetOptions() & ODContext::optionIntegersAsNumbers) != 0 ||
        !ReleasesRunNoScript(pArgs, 2, 3)) {
        return INLINE_DECLINED;
    }
    auto* pInteger = static_cast<ODInteger*>(pTarget);
    pInteger->m_nValue = ODInteger::Reduce(int64_t(pArgs[1]), pInteger->m_width);
    if (ODObject* pHeld = Obj(pArgs[2])) {
        pScript->ReleaseObject(pHeld);
    }
    SetResult(pContext, pArgs[0]);
    SetExceptionRegister(pContext, pScript);
    return nullptr;
}

}  // namespace

OD_RUNTIME_NATIVE(assign_integer_discard) {
    OD_PROLOGUE
    OD_CHECK_SLOT(0);
    OD_CHECK_SLOT(2);
    ODObject* pValue = pScript->NewInteger(int64_t(pArgs[1]), 7);
    uint64_t slots[4] = {pArgs[0], SlotOf(pValue), pArgs[2], SlotOf(pValue)};
    return vcs_nakedcall___nod_operator_move_discard(pContext, slots);
}

namespace {

const VCSMirel2::NATIVE_ENTRY g_memberNatives[] = {
    {u"__nod_assign_integer_discard", &vcs_nakedcall___nod_assign_integer_discard},
    {u"__nod_check_member_call", &vcs_nakedcall___nod_check_member_call},
};

// The in-place step of a boxed real local's Number and the Math function
// with no VM instruction, sorted by name.
const VCSMirel2::NATIVE_ENTRY g_stepNatives[] = {
    {u"__nod_math_log10", &vcs_nakedcall___nod_math_log10},
    {u"__nod_number_real_step", &vcs_nakedcall___nod_number_real_step},
};

const VCSMirel2::NativeBinding::INLINE_NATIVE_ENTRY g_memberInlineNatives[] = {
    {&vcs_nakedcall___nod_assign_integer_discard, &InlineAssignIntegerDiscard, 3},
};

}  // namespace

bool odRegisterRuntimeSupportNatives() {
    std::call_once(g_registerOnce, [] {
        uint32_t nCount = 0;
        const VCSMirel2::NATIVE_ENTRY* pRows = odGetRuntimeSupportNatives(&nCount);
        g_bRegistered = VCSMirel2::NativeBinding::RegisterNatives(pRows, nCount) &&
                        VCSMirel2::NativeBinding::RegisterNatives(
                            g_numberNatives, uint32_t(std::size(g_numberNatives))) &&
                        VCSMirel2::NativeBinding::RegisterNatives(
                            g_pointerNatives, uint32_t(std::size(g_pointerNatives))) &&
                        VCSMirel2::NativeBinding::RegisterNatives(
                            g_stringNatives, uint32_t(std::size(g_stringNatives))) &&
                        VCSMirel2::NativeBinding::RegisterNatives(
                            g_variableNatives, uint32_t(std::size(g_variableNatives))) &&
                        VCSMirel2::NativeBinding::RegisterNatives(
                            g_boxingNatives, uint32_t(std::size(g_boxingNatives))) &&
                        VCSMirel2::NativeBinding::RegisterNatives(
                            g_releasingNatives, uint32_t(std::size(g_releasingNatives))) &&
                        VCSMirel2::NativeBinding::RegisterInlineNatives(
                            g_inlineNatives, uint32_t(std::size(g_inlineNatives))) &&
                        VCSMirel2::NativeBinding::RegisterNatives(
                            g_memberNatives, uint32_t(std::size(g_memberNatives))) &&
                        VCSMirel2::NativeBinding::RegisterNatives(
                            g_stepNatives, uint32_t(std::size(g_stepNatives))) &&
                        VCSMirel2::NativeBinding::RegisterInlineNatives(
                            g_memberInlineNatives, uint32_t(std::size(g_memberInlineNatives)));
        if (g_bRegistered) {
            RegisterDirectElementNatives();
            RegisterDirectMemberNatives();
            RegisterDirectMethodNative();
            RegisterKeptCallNatives();
            RegisterDirectReleaseNative();
            RegisterDirectSiteCallNative();
        }
    });
    return g_bRegistered;
}

bool odSetsExceptionRegister(const char16_t* pwszName) {
    static const char16_t* const kNames[] = {
        u"__nod_operator_add",
        u"__nod_operator_add_own",
        u"__nod_operator_add_target",
        u"__nod_operator_add_target_keep",
        u"__nod_operator_sub",
        u"__nod_operator_mul",
        u"__nod_operator_div",
        u"__nod_operator_mod",
        u"__nod_operator_bit_and",
        u"__nod_operator_bit_or",
        u"__nod_operator_bit_xor",
        u"__nod_operator_shift_left",
        u"__nod_operator_shift_right_arithmetic",
        u"__nod_operator_shift_right",
        u"__nod_operator_less_equal",
        u"__nod_operator_less_than",
        u"__nod_operator_grater_equal",
        u"__nod_operator_grater_than",
        u"__nod_operator_equal",
        u"__nod_operator_not_equal",
        u"__nod_operator_equal_truth",
        u"__nod_operator_not_equal_truth",
        u"__nod_operator_plus",
        u"__nod_operator_negate",
        u"__nod_operator_bit_not",
        u"__nod_operator_increment",
        u"__nod_operator_decrement",
        u"__nod_cast_object",
        u"__nod_release_ref",
        u"__nod_get_member_as",
        u"__nod_get_element_at",
        u"__nod_operator_add_release",
        u"__nod_operator_add_own_release",
        u"__nod_operator_add_target_release",
        u"__nod_operator_add_target_keep_release",
        u"__nod_operator_move_release",
        u"__nod_cast_object_release",
        u"__nod_cast_object_assign",
        u"__nod_cast_element_assign",
        u"__nod_call_function_virtual_boxing",
        u"__nod_operator_move_discard",
        u"__nod_assign_integer_discard",
        u"__nod_new_integer_as",
    };
    if (pwszName == nullptr) {
        return false;
    }
    const std::u16string_view name(pwszName);
    for (const char16_t* p : kNames) {
        if (name == p) {
            return true;
        }
    }
    return false;
}

}  // namespace Ondrel
