/*
 * Holds the process-wide tables that turn a name into a native or an object constructor, and makes
 * the calls to natives with their slots and running state looked after. Libraries hand in constant
 * blocks, which are kept by pointer under a mutex and so must stay in memory until withdrawn. A
 * name lookup tries the VM's own rows, then the registered blocks from the oldest on; system calls
 * are asked for separately through FindSystemCall. The function address found this way is in turn
 * the key for the argument count and the inline variant. Descriptions of direct element accesses
 * live in a fixed table with its own lock, and the binding stamp tells native code when what it
 * remembers has gone out of date.
 */
#include "common/vm/vcs_native_binding.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <atomic>
#include <mutex>
#include <vector>

#include "common/vm/vcs_context.h"
#include "common/vm/vcs_outside_vm_scope.h"
#include "common/vm/vcs_object_heap.h"
#include "common/vm/vcs_system_call.h"
#include "common/vm/vcs_thread.h"

namespace VCSMirel2::NativeBinding {

namespace {

// The VM's own constructors, always present before every registered block.
const CONSTRUCTOR_ENTRY s_vmConstructors[] = {
    {u"SSystem_Buffer", &vcs_new_object_SSystem_Buffer},
    {u"SSystem_DualBuffer", &vcs_new_object_SSystem_DualBuffer},
    {u"SSystem_HeapBuffer", &vcs_new_object_SSystem_HeapBuffer},
    {u"SSystem_Reference", &vcs_new_object_SSystem_Reference},
    {u"SSystem_Thread", &vcs_new_object_SSystem_Thread},
};

// The VM's own natives (its threads), searched before every registered block.
const NATIVE_ENTRY s_vmNatives[] = {
    {u"SSystem_Thread_BeginFrameThread", &vcs_nakedcall_SSystem_Thread_BeginFrameThread, 3},
    {u"SSystem_Thread_BeginThread", &vcs_nakedcall_SSystem_Thread_BeginThread, 2},
    {u"SSystem_Thread_ContinueFrameThread", &vcs_nakedcall_SSystem_Thread_ContinueFrameThread, 1},
    {u"SSystem_Thread_GetCurrentThread", &vcs_nakedcall_SSystem_Thread_GetCurrentThread, 0},
    {u"SSystem_Thread_GetCurrentThreadProc", &vcs_nakedcall_SSystem_Thread_GetCurrentThreadProc, 0},
    {u"SSystem_Thread_GetLocalStorageAs", &vcs_nakedcall_SSystem_Thread_GetLocalStorageAs, 1},
    {u"SSystem_Thread_IsRunning", &vcs_nakedcall_SSystem_Thread_IsRunning, 1},
    {u"SSystem_Thread_SetLocalStorageAs", &vcs_nakedcall_SSystem_Thread_SetLocalStorageAs, 2},
    {u"SSystem_Thread_ThrowException", &vcs_nakedcall_SSystem_Thread_ThrowException, 2},
    {u"SSystem_Thread_Wait", &vcs_nakedcall_SSystem_Thread_Wait, 2},
};

// One registered array. Its address is also its identity: Withdraw compares m_pRows, so a caller
// must pass the same pointer it registered.
template <typename Row>
struct Block {
    const Row* m_pRows;
    uint32_t m_nCount;
};

// Blocks in the order they were registered, guarded by one mutex. The order is part of the result,
// since Find and FindIf both stop at the first match.
template <typename Row>
class BuiltinTable {
public:
    bool Register(const Row* pRows, uint32_t nCount) {
        if (pRows == nullptr) {
            return false;
        }
        // Each name must be strictly greater than the one before, which the bisection in
        // SearchTable needs and which also rules out a repeated name. The whole block is checked
        // before anything is added, so a refused block leaves the table as it was. An empty block
        // passes and simply never matches.
        for (uint32_t i = 0; i < nCount; ++i) {
            if (pRows[i].m_pwszName == nullptr ||
                (i > 0 && CompareName(pRows[i - 1].m_pwszName, pRows[i].m_pwszName) >= 0)) {
                return false;
            }
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        m_blocks.push_back({pRows, nCount});
        return true;
    }
    void Withdraw(const Row* pRows) {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Removes every entry with this address, so a block registered twice is gone after one
        // call; an unknown address changes nothing.
        m_blocks.erase(std::remove_if(m_blocks.begin(), m_blocks.end(),
                                      [pRows](const Block<Row>& b) { return b.m_pRows == pRows; }),
                       m_blocks.end());
    }
    const Row* Find(const char16_t* pwszName) {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const Block<Row>& block : m_blocks) {
            // The row is returned by address into the registrant's array and is used after the
            // lock is released, so withdrawing a block does not by itself permit freeing it while
            // a lookup's result is in use.
            if (const Row* p = SearchTable(block.m_pRows, block.m_nCount, pwszName)) {
                return p;
            }
        }
        return nullptr;
    }
    // The first row of a block, in block order, for which pred holds.
    template <typename Pred>
    const Row* FindIf(Pred pred) {
        // The predicate runs with the mutex held. It must not call back into this table, since
        // std::mutex cannot be locked again by the thread that holds it.
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const Block<Row>& block : m_blocks) {
            for (uint32_t i = 0; i < block.m_nCount; ++i) {
                if (pred(block.m_pRows[i])) {
                    return &block.m_pRows[i];
                }
            }
        }
        return nullptr;
    }

private:
    std::mutex m_mutex;
    std::vector<Block<Row>> m_blocks;
};

// Process-wide and never destroyed, so that natives may be looked up while
// static objects of other libraries are destroyed.
BuiltinTable<NATIVE_ENTRY>& Natives() {
    static auto* s_p = new BuiltinTable<NATIVE_ENTRY>();
    return *s_p;
}

// Built on first use and kept for the life of the process like Natives(), with a mutex of its own,
// so lookups in the two tables do not hold each other up.
BuiltinTable<CONSTRUCTOR_ENTRY>& Constructors() {
    static auto* s_p = new BuiltinTable<CONSTRUCTOR_ENTRY>();
    return *s_p;
}

// The inline variants, block by block; searched only when a native is bound.
class InlineTable {
public:
    bool Register(const INLINE_NATIVE_ENTRY* pRows, uint32_t nCount) {
        if (pRows == nullptr) {
            return false;
        }
        // Rows are keyed by function address and scanned one by one, so no order is asked for;
        // both functions must be present because a found row is taken as a usable variant.
        for (uint32_t i = 0; i < nCount; ++i) {
            if (pRows[i].m_pfnNative == nullptr || pRows[i].m_pfnInline == nullptr) {
                return false;
            }
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        m_blocks.push_back({pRows, nCount});
        return true;
    }
    void Withdraw(const INLINE_NATIVE_ENTRY* pRows) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_blocks.erase(std::remove_if(m_blocks.begin(), m_blocks.end(),
                                      [pRows](const Block<INLINE_NATIVE_ENTRY>& b) {
                                          return b.m_pRows == pRows;
                                      }),
                       m_blocks.end());
    }
    const INLINE_NATIVE_ENTRY* Find(NativeFunction pfnNative) {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const Block<INLINE_NATIVE_ENTRY>& block : m_blocks) {
            for (uint32_t i = 0; i < block.m_nCount; ++i) {
                // When several rows name the same native, the one registered first answers.
                if (block.m_pRows[i].m_pfnNative == pfnNative) {
                    return &block.m_pRows[i];
                }
            }
        }
        return nullptr;
    }

private:
    std::mutex m_mutex;
    std::vector<Block<INLINE_NATIVE_ENTRY>> m_blocks;
};

InlineTable& InlineNatives() {
    static auto* s_p = new InlineTable();
    return *s_p;
}

// The processor's own table until a finder of another is installed.
std::atomic<SystemCallFinder> s_pfnSystemCallFinder{&vcsFindSystemCall};

}  // namespace

// Text is appended, so what strOutput already holds stays in front, and a null name adds nothing.
// "A::B:C" appends "A_B_C".
void ConvertName(SSystem::SString& strOutput, const char16_t* pwszName) {
    if (pwszName == nullptr) {
        return;
    }
    for (const char16_t* p = pwszName; *p != 0; ++p) {
        if (*p == u':') {
            if (p[1] == u':') {
                ++p;  // a "::" pair is one '_'
            }
            strOutput.AppendChar(u'_');
        } else {
            strOutput.AppendChar(*p);
        }
    }
}

bool IsRestrictedNativeName(const char16_t* pwszName) {
    if (pwszName == nullptr) {
        return false;
    }
    // The converted form, unit by unit, against the prefix.
    static constexpr char16_t kPrefix[] = u"__nod_";
    // Walks the name and the prefix together without building the converted text. ":::nod_x" reads
    // as "__nod_x" and is restricted; "::nod_x" reads as "_nod_x" and fails at the second unit. A
    // name that ends inside the prefix is not restricted.
    const char16_t* p = pwszName;
    for (const char16_t* q = kPrefix; *q != 0; ++q) {
        char16_t wch = *p;
        if (wch == 0) {
            return false;
        }
        if (wch == u':') {
            p += p[1] == u':' ? 2 : 1;
            wch = u'_';
        } else {
            ++p;
        }
        if (wch != *q) {
            return false;
        }
    }
    return true;
}

// Neither pointer may be null. The terminator takes part in the comparison as 0, the smallest
// unit: "ab" against "abc" differs at the third unit, 0 against 'c', and gives -1.
int CompareName(const char16_t* pwszA, const char16_t* pwszB) {
    for (;; ++pwszA, ++pwszB) {
        if (*pwszA != *pwszB) {
            return *pwszA < *pwszB ? -1 : 1;
        }
        if (*pwszA == 0) {
            return 0;
        }
    }
}

// Looks the function up by address, so the name order of the tables is no help and each one is
// scanned in turn. The VM's own rows come first, then the system calls, then the registered
// blocks.
uint32_t FindNativeArguments(NativeFunction pfnNative) {
    if (pfnNative == nullptr) {
        return NATIVE_ARGUMENTS_UNDECLARED;
    }
    for (const NATIVE_ENTRY& row : s_vmNatives) {
        if (row.m_pfnNative == pfnNative) {
            return row.m_nArguments;
        }
    }
    for (uint32_t i = 0; i < VCSMirel2Processor::countSysCall; ++i) {
        if (VCSMirel2Processor::entrySysCall[i].handler == pfnNative) {
            return VCSMirel2Processor::entrySysCall[i].arguments;
        }
    }
    // A native may stand in several blocks; the first that declares wins.
    const NATIVE_ENTRY* pRow = Natives().FindIf([pfnNative](const NATIVE_ENTRY& row) {
        return row.m_pfnNative == pfnNative && row.m_nArguments != NATIVE_ARGUMENTS_UNDECLARED;
    });
    return pRow != nullptr ? pRow->m_nArguments : NATIVE_ARGUMENTS_UNDECLARED;
}

bool HasArgumentExtent(const Context* pContext, const uint64_t* pArgs, uint32_t nArguments) {
    if (pContext == nullptr) {
        return true;
    }
    const auto* pHost = static_cast<const uint8_t*>(pContext->stackSegment.m_pHost);
    const auto* p = reinterpret_cast<const uint8_t*>(pArgs);
    // The end address itself still counts as inside: a pArgs exactly at the top has 0 bytes
    // available, which is enough only for a native that declares 0 slots.
    if (pHost == nullptr || p < pHost || p > pHost + pContext->stackSegment.m_nSize) {
        return true;
    }
    const uint64_t nAvailable = uint64_t(pHost + pContext->stackSegment.m_nSize - p);
    const uint32_t nSlots =
        nArguments == NATIVE_ARGUMENTS_UNDECLARED ? UNDECLARED_ARGUMENT_SLOTS : nArguments;
    // The product is taken in 64 bits so that a large count cannot wrap. With 16 bytes left, 2
    // declared slots fit, 3 do not, and an undeclared native, which needs 16 * 8 = 128 bytes, does
    // not either.
    return uint64_t(nSlots) * 8 <= nAvailable;
}

// Unlike CallOutsideVM, this calls pfnNative without a null test, so the caller must have resolved
// it. Past the first test pContext is known not to be null, because HasArgumentExtent answers true
// for a null context.
const char16_t* CallNative(Context* pContext, NativeFunction pfnNative, uint32_t nArguments,
                           uint64_t* pArgs) {
    if (HasArgumentExtent(pContext, pArgs, nArguments)) {
        return pfnNative(pContext, pArgs);
    }
    if (nArguments != NATIVE_ARGUMENTS_UNDECLARED) {
        pContext->RaiseFlags(VCSMirel2Processor::FLAG_READ_FAULT);
        return nullptr;
    }
    // An undeclared native near the stack's top: the slots that are there,
    // then zeros, and back what it wrote.
    const auto* pTop = static_cast<const uint8_t*>(pContext->stackSegment.m_pHost) +
                       pContext->stackSegment.m_nSize;
    // Less than the 128 bytes of the local array, since the extent test failed for 16 slots. With
    // 40 bytes left, 5 slots are copied and the other 11 read as zero.
    const size_t nBytes = size_t(pTop - reinterpret_cast<const uint8_t*>(pArgs));
    uint64_t slots[UNDECLARED_ARGUMENT_SLOTS] = {};
    std::memcpy(slots, pArgs, nBytes);
    const char16_t* m = pfnNative(pContext, slots);
    // Only the bytes that lie inside the stack go back; writes to the padding slots are dropped.
    // This happens even when the native returned an error text.
    std::memcpy(pArgs, slots, nBytes);
    return m;
}

bool RegisterNatives(const NATIVE_ENTRY* pRows, uint32_t nCount) {
    return Natives().Register(pRows, nCount);
}

void WithdrawNatives(const NATIVE_ENTRY* pRows) {
    Natives().Withdraw(pRows);
}

bool RegisterConstructors(const CONSTRUCTOR_ENTRY* pRows, uint32_t nCount) {
    return Constructors().Register(pRows, nCount);
}

void WithdrawConstructors(const CONSTRUCTOR_ENTRY* pRows) {
    Constructors().Withdraw(pRows);
}

// The count may be left out by passing null. The array is static, so nothing is handed over to the
// caller.
const NATIVE_ENTRY* GetOwnNatives(uint32_t* pCount) {
    if (pCount != nullptr) {
        *pCount = uint32_t(std::size(s_vmNatives));
    }
    return s_vmNatives;
}

const CONSTRUCTOR_ENTRY* GetOwnConstructors(uint32_t* pCount) {
    if (pCount != nullptr) {
        *pCount = uint32_t(std::size(s_vmConstructors));
    }
    return s_vmConstructors;
}

NativeFunction FindBuiltinNative(const char16_t* pwszName) {
    if (pwszName == nullptr) {
        return nullptr;
    }
    // These rows do not pass through Register, so nothing checks their order: s_vmNatives must be
    // kept ascending by hand for the bisection. "BeginFrameThread" stands before "BeginThread"
    // because 'F' is below 'T'.
    constexpr uint32_t nOwn = sizeof(s_vmNatives) / sizeof(s_vmNatives[0]);
    const NATIVE_ENTRY* p = SearchTable(s_vmNatives, nOwn, pwszName);
    if (p == nullptr) {
        p = Natives().Find(pwszName);
    }
    return p != nullptr ? p->m_pfnNative : nullptr;
}

ObjectConstructor FindBuiltinConstructor(const char16_t* pwszName) {
    if (pwszName == nullptr) {
        return nullptr;
    }
    // The same hand-kept order holds for s_vmConstructors; being searched first, its rows cannot
    // be replaced by a registered block.
    constexpr uint32_t nOwn = sizeof(s_vmConstructors) / sizeof(s_vmConstructors[0]);
    const CONSTRUCTOR_ENTRY* p = SearchTable(s_vmConstructors, nOwn, pwszName);
    if (p == nullptr) {
        p = Constructors().Find(pwszName);
    }
    return p != nullptr ? p->m_pfnConstructor : nullptr;
}

// The swap is one atomic step, so the caller gets exactly the finder it displaced and can put it
// back later.
SystemCallFinder SetSystemCallFinder(SystemCallFinder pfnFinder) {
    return s_pfnSystemCallFinder.exchange(pfnFinder);
}

NativeFunction FindSystemCall(const char16_t* pwszName) {
    // Loaded once into a local, so that a finder removed by another thread between the test and
    // the call cannot turn the call into one through null.
    SystemCallFinder pfn = s_pfnSystemCallFinder.load();
    return pfn != nullptr && pwszName != nullptr ? pfn(pwszName) : nullptr;
}

// Both markers are defined once and exported, so a caller can tell them from a native's error text
// by address.
const char16_t INLINE_DECLINED[] = u"(inline call declined)";
const char16_t SITE_CALL_NOT_KEPT[] = u"(site call answered, frame not kept)";

bool RegisterInlineNatives(const INLINE_NATIVE_ENTRY* pRows, uint32_t nCount) {
    return InlineNatives().Register(pRows, nCount);
}

void WithdrawInlineNatives(const INLINE_NATIVE_ENTRY* pRows) {
    InlineNatives().Withdraw(pRows);
}

NativeFunction FindInlineNative(NativeFunction pfnNative) {
    const INLINE_NATIVE_ENTRY* pRow = FindInlineNativeEntry(pfnNative);
    return pRow != nullptr ? pRow->m_pfnInline : nullptr;
}

// A null native is answered here without taking the table's lock, and FindInlineNative relies on
// that for its own null case.
const INLINE_NATIVE_ENTRY* FindInlineNativeEntry(NativeFunction pfnNative) {
    return pfnNative != nullptr ? InlineNatives().Find(pfnNative) : nullptr;
}

void OutsideVMScope::SignalLeave() {
    VCSMirel2Processor::signalLeave->SetSignal();
}

void OutsideVMScope::RaiseRunStateChanged(Context* pContext) {
    pContext->RaiseFlags(VCSMirel2Processor::FLAG_RUN_STATE_CHANGED);
}

const char16_t* CallOutsideVM(Context* pContext, NativeFunction pfnNative, uint64_t* pArgs) {
    if (pfnNative == nullptr) {
        return nullptr;
    }
    // Without a context there is no running count to leave, so the native is called directly.
    if (pContext == nullptr) {
        return pfnNative(pContext, pArgs);
    }
    // Must be a named object: it lives until the return, so the native runs inside the scope, and
    // the scope's end, with any flag it raises, comes after the native has finished but before the
    // caller sees the text.
    const OutsideVMScope outside(pContext);
    return pfnNative(pContext, pArgs);
}

namespace {

// A row is free when m_pAccess is null. Both pointers are kept as given, so the name text, like
// the record, must outlive the row.
struct DirectElementRow {
    const char16_t* m_pwszName = nullptr;
    const DIRECT_ELEMENT_ACCESS* m_pAccess = nullptr;
};
constexpr uint32_t kDirectElementRows = 32;

// Allocated and never deleted, so it can still be locked while static objects are being destroyed.
std::mutex& DirectElementMutex() {
    static auto* s_pMutex = new std::mutex();
    return *s_pMutex;
}

DirectElementRow* DirectElementTable() {
    static DirectElementRow s_rows[kDirectElementRows];
    return s_rows;
}

// Stops at the first difference or at the end of a. The final comparison is true only when both
// texts ended together: "ab" and "abc" stop at 0 against 'c'.
bool SameNativeName(const char16_t* a, const char16_t* b) {
    while (*a != 0 && *a == *b) {
        ++a;
        ++b;
    }
    return *a == *b;
}

}  // namespace

bool RegisterDirectElementAccess(const char16_t* pwszName, const DIRECT_ELEMENT_ACCESS* pAccess) {
    if (pwszName == nullptr || pAccess == nullptr) {
        return false;
    }
    std::lock_guard<std::mutex> lock(DirectElementMutex());
    DirectElementRow* pRows = DirectElementTable();
    DirectElementRow* pFree = nullptr;
    for (uint32_t i = 0; i < kDirectElementRows; ++i) {
        if (pRows[i].m_pAccess == nullptr) {
            // Remembers the first free row but goes on scanning, because the name may stand in a
            // later row. If row 0 is free and the name is in row 5, taking row 0 at once would
            // leave two rows for one name.
            pFree = pFree != nullptr ? pFree : &pRows[i];
        } else if (SameNativeName(pRows[i].m_pwszName, pwszName)) {
            // A second registration of a name replaces its description. The row keeps the name
            // pointer of the first one, so that text must stay valid for as long as the row is in
            // use.
            pRows[i].m_pAccess = pAccess;
            return true;
        }
    }
    if (pFree == nullptr) {
        return false;
    }
    pFree->m_pwszName = pwszName;
    pFree->m_pAccess = pAccess;
    return true;
}

void WithdrawDirectElementAccess(const DIRECT_ELEMENT_ACCESS* pAccess) {
    std::lock_guard<std::mutex> lock(DirectElementMutex());
    DirectElementRow* pRows = DirectElementTable();
    for (uint32_t i = 0; i < kDirectElementRows; ++i) {
        // Goes through the whole table, since one record may be registered under several names. A
        // null argument matches only free rows and changes nothing.
        if (pRows[i].m_pAccess == pAccess) {
            pRows[i] = DirectElementRow();
        }
    }
}

const DIRECT_ELEMENT_ACCESS* FindDirectElementAccess(const char16_t* pwszName) {
    if (pwszName == nullptr) {
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(DirectElementMutex());
    const DirectElementRow* pRows = DirectElementTable();
    for (uint32_t i = 0; i < kDirectElementRows; ++i) {
        // The access is tested first because a free row has a null name, which SameNativeName
        // would read through.
        if (pRows[i].m_pAccess != nullptr && SameNativeName(pRows[i].m_pwszName, pwszName)) {
            return pRows[i].m_pAccess;
        }
    }
    return nullptr;
}

// Starts at 1, so a zero-filled record never equals the current stamp.
std::atomic<uint64_t> g_nBindingStamp{1};
// Native code loads the 8 bytes at this address itself, which works only if the atomic is nothing
// but the plain 64-bit value with no lock beside it.
static_assert(sizeof(std::atomic<uint64_t>) == 8 && std::atomic<uint64_t>::is_always_lock_free);

// The acquire load pairs with the increment in AdvanceBindingStamp: a thread that reads the new
// stamp also sees the change stored before it. Read it before looking a binding up, so that a
// change during the lookup leaves the kept stamp out of date.
uint64_t CurrentBindingStamp() {
    return g_nBindingStamp.load(std::memory_order_acquire);
}

void AdvanceBindingStamp() {
    // Sequentially consistent: a reader that sees the new stamp also sees the
    // change stored before it.
    g_nBindingStamp.fetch_add(1, std::memory_order_seq_cst);
    // Native call sites test the stamp only when a context's key is not
    // their cell's: every key taken back after the new stamp.
    VCSMirel2Processor::Context::ForgetNativeSiteKeys();
}

// The counter is a namespace-scope object, so this address stays the same for as long as the
// library is loaded and can be written into generated code.
const void* GetBindingStampAddress() {
    return &g_nBindingStamp;
}

}  // namespace VCSMirel2::NativeBinding
