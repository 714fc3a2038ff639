// Binding of natives and object constructors by name: the name form that the
// lookups use, and the built-in tables that the libraries above the VM fill
// with their natives and constructors at set-up.
//
// A built-in table is a list of blocks, each a constant array of rows sorted
// ascending by UTF-16 code units and searched by bisection; a block is kept,
// not copied, until it is withdrawn. Rows of earlier blocks win over later
// rows of the same name.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/system/s_string.h"
#include "common/vm/vcs_object.h"
#include "platform/core/qgx_export.h"

namespace VCSMirel2 {

// A native: takes the calling context and the host address of its 8-byte
// argument slots, leaves its result in r0 and returns null or an error text
// that stays valid after it returns.
using NativeFunction = const char16_t* (*)(Context* pContext, uint64_t* pArgs);
// An object constructor: a new, unregistered object (handle 0) or null.
using ObjectConstructor = Object* (*)(Context* pContext, uint32_t nClassIndex);

// The argument count of a native that did not declare one.
inline constexpr uint32_t NATIVE_ARGUMENTS_UNDECLARED = 0xFFFFFFFFu;

struct NATIVE_ENTRY {
    const char16_t* m_pwszName;
    NativeFunction m_pfnNative;
    // The slots the native reads (pArgs[0] .. pArgs[n - 1]); a native that
    // reads further (a format's arguments) declares its fixed slots and keeps
    // the rest inside the stack itself.
    uint32_t m_nArguments = NATIVE_ARGUMENTS_UNDECLARED;
};

struct CONSTRUCTOR_ENTRY {
    const char16_t* m_pwszName;
    ObjectConstructor m_pfnConstructor;
};

namespace NativeBinding {

// Export-name prefixes of natives and object constructors.
inline constexpr const char16_t* NATIVE_PREFIX = u"vcs_nakedcall_";
inline constexpr const char16_t* CONSTRUCTOR_PREFIX = u"vcs_new_object_";

// The name form of exports and built-in rows: every ':' becomes '_', a "::"
// pair a single '_' (so ":::" gives "__"). Appends to strOutput.
QGX_EXPORT void ConvertName(SSystem::SString& strOutput, const char16_t* pwszName);

// Compares code unit by code unit; a text that ends first is smaller.
QGX_EXPORT int CompareName(const char16_t* pwszA, const char16_t* pwszB);

// Bisection over rows 0 to nCount - 1 of a sorted table; null when missing.
template <typename Row>
const Row* SearchTable(const Row* pRows, uint32_t nCount, const char16_t* pwszKey) {
    int64_t lo = 0;
    int64_t hi = int64_t(nCount) - 1;
    while (lo <= hi) {
        int64_t mid = (lo + hi) / 2;
        int n = CompareName(pRows[mid].m_pwszName, pwszKey);
        if (n == 0) {
            return &pRows[mid];
        }
        if (n < 0) {
            lo = mid + 1;
        } else {
            hi = mid - 1;
        }
    }
    return nullptr;
}

// Adds a sorted block of rows (names without prefix) to the built-in native
// or constructor table; false when a block is not sorted or repeats a name
// (nothing is added then). Withdraw removes a block that was added.
QGX_EXPORT bool RegisterNatives(const NATIVE_ENTRY* pRows, uint32_t nCount);
QGX_EXPORT void WithdrawNatives(const NATIVE_ENTRY* pRows);
QGX_EXPORT bool RegisterConstructors(const CONSTRUCTOR_ENTRY* pRows, uint32_t nCount);
QGX_EXPORT void WithdrawConstructors(const CONSTRUCTOR_ENTRY* pRows);

// Restricted natives: a native whose converted name begins with a
// restricted prefix ("__nod_", the script runtime's natives, which take raw
// host addresses from their slots) is bound only for calls from a module
// built in this process (ExecutableModule::IsBuiltInProcess); a call from any
// other module ends as an unbound call. The name is taken as a module spells
// it and compared in its converted form, so "_:nod_x" is restricted too.
QGX_EXPORT bool IsRestrictedNativeName(const char16_t* pwszName);

// The VM's own rows, searched before every registered block: its thread
// natives and the constructors of its own object classes. Everything else
// in the built-in tables is registered by the libraries above the VM.
QGX_EXPORT const NATIVE_ENTRY* GetOwnNatives(uint32_t* pCount);
QGX_EXPORT const CONSTRUCTOR_ENTRY* GetOwnConstructors(uint32_t* pCount);

// The built-in tables searched for a converted name (without prefix).
QGX_EXPORT NativeFunction FindBuiltinNative(const char16_t* pwszName);
QGX_EXPORT ObjectConstructor FindBuiltinConstructor(const char16_t* pwszName);

// Argument extents. The VM calls a native only when every slot it may read
// lies inside the calling context's stack object: a declared native needs
// its declared slots there, else the context gets the read fault and the
// native is not called. An undeclared native is called with its slots when
// UNDECLARED_ARGUMENT_SLOTS of them lie inside the stack; nearer the top it
// gets a copy of the slots that are there, followed by zeros, and what it
// writes into those slots is copied back.
inline constexpr uint32_t UNDECLARED_ARGUMENT_SLOTS = 16;
// The declared argument count of a native (the VM's own rows, the system
// calls, registered rows that declare one), or NATIVE_ARGUMENTS_UNDECLARED.
QGX_EXPORT uint32_t FindNativeArguments(NativeFunction pfnNative);
// True when the slots from pArgs on that a native of nArguments may read lie
// inside the context's stack object, or when pArgs does not point into the
// stack at all (a host caller's own slots, which it vouches for).
QGX_EXPORT bool HasArgumentExtent(const Context* pContext, const uint64_t* pArgs,
                                  uint32_t nArguments);
// Calls a native with its argument extent checked as above: the read fault
// (and null) when a declared extent reaches past the stack's top.
QGX_EXPORT const char16_t* CallNative(Context* pContext, NativeFunction pfnNative,
                                      uint32_t nArguments, uint64_t* pArgs);

// The processor's system-call table, searched last with the name as the
// module spells it ("SSystem::AtomicAdd"). The system calls install their
// finder at set-up; null removes it. Returns the previous finder.
using SystemCallFinder = NativeFunction (*)(const char16_t* pwszName);
QGX_EXPORT SystemCallFinder SetSystemCallFinder(SystemCallFinder pfnFinder);
QGX_EXPORT NativeFunction FindSystemCall(const char16_t* pwszName);

// Inline variants: a native may have a second entry that the interpreter
// calls from inside its loop, without leaving it, when the native is bound
// by the VM's lock-free table (StandardVM). The variant runs while its thread
// counts as running VM code, so it must not take the stop-the-world lock or
// the VM's lock, run VM code, wait, add or free VM objects or memory, or move
// memory the VM may have translated (a buffer a pointer mapper shows). It
// either does the whole work of the native (null or an error text, as the
// native) or, before changing anything, returns INLINE_DECLINED: the call
// then leaves the loop and the native itself runs as usual. Variants are
// keyed by the native they stand for, so a native bound from elsewhere
// under the same name has none.
struct INLINE_NATIVE_ENTRY {
    NativeFunction m_pfnNative;
    NativeFunction m_pfnInline;
    // The slots the variant reads (pArgs[0] .. pArgs[n - 1]), for a native
    // that declares none: with that many slots inside the stack the variant
    // gets them as they are, where the native itself would get a copy of
    // UNDECLARED_ARGUMENT_SLOTS near the stack's top.
    uint32_t m_nSlots = NATIVE_ARGUMENTS_UNDECLARED;
};
QGX_EXPORT extern const char16_t INLINE_DECLINED[];
// A site call's answer (DIRECT_SITE_CALL with m_bKeepsRegisters): done as
// the variant's null, by a call that did not leave the caller alone.
QGX_EXPORT extern const char16_t SITE_CALL_NOT_KEPT[];
QGX_EXPORT bool RegisterInlineNatives(const INLINE_NATIVE_ENTRY* pRows, uint32_t nCount);
QGX_EXPORT void WithdrawInlineNatives(const INLINE_NATIVE_ENTRY* pRows);
// The inline variant of a native, or null.
QGX_EXPORT NativeFunction FindInlineNative(NativeFunction pfnNative);
// The row of a native's inline variant, or null.
QGX_EXPORT const INLINE_NATIVE_ENTRY* FindInlineNativeEntry(NativeFunction pfnNative);

// Natives that are safe to call without leaving the loop: an inline variant
// whose work may wait, take locks (the stop-the-world lock too), run VM
// code on its own context or add and free VM memory hands it to the native
// through CallOutsideVM, from where it stands in the loop (the interpreter's
// or native code's), instead of returning INLINE_DECLINED. The native runs
// with the thread counted outside the VM, as after an ordinary system call,
// so that a thread stopping the world never waits for it. Back in the count,
// the call raises FLAG_RUN_STATE_CHANGED, so that the loop leaves at the
// next instruction and its owner attaches the code again, when the world is
// being stopped, when the mapping generation moved, when the native left the
// context's code other than it found it, when code ran on the context
// meanwhile or its stack segment or translation records were written
// (running VM code of its own on the context: the context's attachEpoch
// moved), or when a translation may have gone stale (translationVolatile). Otherwise the loop goes
// on as after any inline variant. The native itself is the one the ordinary system call would run,
// with the same slots; its text is returned. A native that moves the instruction pointer or the
// stack pointer of its context (a jump, a thread switch) is never called this way.
QGX_EXPORT const char16_t* CallOutsideVM(Context* pContext, NativeFunction pfnNative,
                                         uint64_t* pArgs);
// CallOutsideVM's steps around work of a variant's own: the thread leaves
// the running count when the scope begins and comes back into it when the
// scope ends, where the scope raises the flag as CallOutsideVM raises it.
// The variant's tests that decide the way come before the scope; nothing of
// VM memory (the slots neither) is read or written after it ends.
// Both steps are made in line (a variant calls a native through it on every
// call; common/vm/vcs_outside_vm_scope.h defines them, and every user of the
// scope includes it); only the rare cases (a world being stopped, a flag to
// raise) call.
class QGX_EXPORT OutsideVMScope {
public:
    explicit OutsideVMScope(Context* pContext);
    ~OutsideVMScope();
    OutsideVMScope(const OutsideVMScope&) = delete;
    OutsideVMScope& operator=(const OutsideVMScope&) = delete;

private:
    static void SignalLeave();
    static void RaiseRunStateChanged(Context* pContext);

    Context* m_pContext;
    uint64_t m_nGeneration;
    const uint8_t* m_pImage;
    const uint8_t* m_pNativeImage;
    const uint8_t* m_pNativeBase;
    const uint8_t* m_pNativeOrigin;
    uint32_t m_nSize;
    uint32_t m_hCode;
    uint32_t m_nAttachEpoch;
};

// Element accesses that native code makes itself. A native whose inline
// variant reads or writes an element of a host array of 64-bit numbers may
// describe that array's layout; the native code compiler then emits the
// common case at the call site (the variant found for the site must be the
// one described, checked each call) and calls the variant for every other
// case, which therefore decides everything the description does not cover.
// The object is slot 0, the index slot 1 (64 bits, unsigned), a stored value
// slot 2. The fast case: the object is not null and its 32-bit type word is
// m_nTypeId, the index lies below its 32-bit item count, the item (64 bits)
// is one of the tags the operation takes; then the number of the same index
// is read or written, r0 receives the number (as the variant leaves it) and
// the exception register what the script context's exception word says
// (all ones when it is not null). A context without a script context, and
// every other case, calls the variant.
enum DirectElementOperation : uint32_t {
    // r0 = the number of an item tagged m_nIntegerTag.
    DIRECT_GET_INTEGER = 1,
    // r0 = the number of an item tagged m_nRealTag (double bits), or the
    // double of the number of one tagged m_nIntegerTag.
    DIRECT_GET_REAL = 2,
    // An item tagged m_nIntegerTag of an object whose 32-bit width word is
    // one of the widths below takes the value reduced to that width
    // (m_nWidth64: as it is; m_nWidth32, m_nWidthS16, m_nWidthS8:
    // sign-extended from 32, 16 or 8 bits; m_nWidthU32, m_nWidthU16,
    // m_nWidthU8: zero-extended).
    DIRECT_SET_INTEGER = 3,
    // An item tagged either way of an object whose width word is
    // m_nWidthReal takes the double's bits and becomes m_nRealTag.
    DIRECT_SET_REAL = 4,
    // Members instead of elements: slot 1 holds the member's name (one
    // text per name, compared by address) instead of an index. The fast
    // case: the object is not null, the call site's DIRECT_MEMBER_SITE
    // holds its name and its virtual table, and the object's 64-bit layout
    // word (m_nLayoutOffset) is the site's; then the record at the site's
    // index (m_nRecordsOffset: pointer to the record pointers) holds a
    // value (m_nRecordValueOffset) that is not null, whose byte at
    // m_nPlainOffset is not 0 and whose type word (m_nValueTypeOffset) is
    // m_nValueTypeId. Every other case calls the variant, after
    // m_pfnNoteMemberSite(object, name, site) had the site hold what the
    // object says, when it can.
    // r0 = the value's 64-bit integer (m_nValueOffset).
    DIRECT_GET_MEMBER_INTEGER = 5,
    // And the value's attribute word has no bit of m_nConstMask, the
    // script context's options word (m_nOptionsOffset) no bit of
    // m_nOptionsMask: the value's integer takes slot 2 reduced to its width
    // code (m_nValueWidthOffset: below m_nWidthCount, else the variant), as
    // (v & mask) | -(v & sign) with the mask and the sign at
    // m_pWidthMasks[2 * code] and [2 * code + 1]; r0 = what it holds then.
    DIRECT_SET_MEMBER_INTEGER = 6,
    // The code of a method call (five slots: the name, the overload, the
    // prototype, the argument count, this), answered from the call site's
    // DIRECT_METHOD_SITE: the slots lie inside the stack, the site's
    // sequence word is even and the same after the reads, slots 0 to 3 are
    // the site's, this (slot 4) is not null and has the site's virtual
    // table and class pointer (m_nClassOffset), the method stamp
    // (m_pMethodStamp, 64 bits) is the site's, the script context's word at
    // m_nStructureOffset is the site's structure class, this's attribute
    // word has no bit of the site's mask, and the 64-bit code of the site's
    // prototype (m_nCodeOffset) is not m_nNoCode. Then slot 0 and r0
    // receive that code; nothing else is written (not the exception
    // register). Every other case calls the variant, after
    // m_pfnNoteMethodSite(script context, slots, site) had the site hold
    // what the runtime says of the call, when it can.
    DIRECT_METHOD_CODE = 7,
    // A member read for a method's raw integer return (three slots: the
    // object, the name, the declared class): the fast case of
    // DIRECT_GET_MEMBER_INTEGER, whose value's class pointer
    // (m_nClassOffset) is moreover slot 2 or the script context's word at
    // m_nIntegerClassOffset (the built-in 64-bit Integer class). Then r0 =
    // the value's integer and the exception register 0 (this native raises
    // nothing; every other case calls the variant, which tells the caller
    // to return the object instead).
    DIRECT_GET_MEMBER_RETURN_INTEGER = 8,
    // No access of its own: the description only says that the variant
    // m_pfnInline keeps registers (m_bKeepsRegisters, with the register it
    // writes besides r0 in m_nExceptionRegister). Native code calls that
    // variant in line and keeps the frame and the stack room it knows
    // across the call; a site whose variant is another goes the general way.
    DIRECT_KEPT_CALL = 9,
    // A release of one reference (one slot: the object). The fast case:
    // the object is null, or its 32-bit reference count (m_nCountOffset)
    // is above 1 and a compare-and-swap takes it one lower (another holder
    // stays, so nothing is reset, pooled or finalized); then the exception
    // register takes what the script context's exception word says (all
    // ones when it is not null) and r0 is left as it was. Every other case
    // (the last reference, a swap that lost) calls the variant.
    DIRECT_RELEASE_SHARED = 10,
    // No access of its own: native code gives each call site a cell of
    // m_nSiteCellBytes bytes (zeros at first, read and written only by
    // m_pfnSiteCall) and, while the site's variant is the one described,
    // calls m_pfnSiteCall(context, slots, cell) in its place, which answers
    // as the variant would. With m_bKeepsRegisters, the site call tells the
    // calls that left the caller alone (no VM register read, r0 and the
    // exception register written, the stack pointer, the frame register,
    // the stack segment and the code's attachments as they were: a callee
    // that says so, found in the cell) by returning null, and every other
    // answer that the variant would give as null by returning
    // SITE_CALL_NOT_KEPT; native code keeps what it holds of the frame
    // across the former and binds it again after the latter.
    DIRECT_SITE_CALL = 11,
    // An object member read (two slots: the object, the name): the fast
    // case of DIRECT_GET_MEMBER_INTEGER up to the record's value, which is
    // not null (of any kind); then its 32-bit reference count
    // (m_nObjectCountOffset) takes one more (an atomic add), r0 = the value
    // and the exception register as the script context's exception word
    // says.
    DIRECT_GET_MEMBER_OBJECT = 12,
};
// One method call site's answer (in data native code owns): zeros until
// m_pfnNoteMethodSite fills it. A writer makes the sequence word odd (one
// compare-and-swap: a site another thread is filling is left alone),
// stores the fields, and makes it even again; a reader that finds it even
// and unchanged after its reads read one filling's fields. A site is filled
// kMethodSiteFills times at most (the sequence word then stays at twice
// that): one that keeps meeting other classes is left to the variant.
constexpr uint64_t kMethodSiteFills = 64;
struct DIRECT_METHOD_SITE {
    uint64_t m_nSequence;
    const void* m_pTable;      // this's virtual table
    const void* m_pClass;      // this's class
    uint64_t m_nSlots[4];      // the name, the overload, the prototype, the count
    uint64_t m_nStamp;         // the method stamp
    const void* m_pStructure;  // the context's structure class
    const void* m_pFound;      // the prototype whose code answers
    uint64_t m_nConstMask;     // this's attribute bits that send the call elsewhere
};
// One member access site's place (in data native code owns): zeros until
// the description's m_pfnNoteMemberSite fills it. The name is set once (a
// site that meets another name keeps the first); the table is set last and
// the place is one word, so a reader that finds the table set finds a
// place of that table.
struct DIRECT_MEMBER_SITE {
    const void* m_pTable;        // the virtual table of the objects (null: none yet)
    const char16_t* m_pwszName;  // the name's text
    uint64_t m_nPlace;           // layout << 16 | the record's index
};
struct DIRECT_ELEMENT_ACCESS {
    NativeFunction m_pfnInline;  // the variant this describes
    uint32_t m_nOperation;       // a DirectElementOperation
    uint32_t m_nExceptionRegister;
    int32_t m_nTypeOffset;  // the object's 32-bit type word
    int32_t m_nTypeId;
    int32_t m_nItemsOffset;    // pointer to the 64-bit items
    int32_t m_nCountOffset;    // their 32-bit count
    int32_t m_nNumbersOffset;  // pointer to the 64-bit numbers, one per item
    int32_t m_nWidthOffset;    // the object's 32-bit width word
    int32_t m_nWidth32;
    int32_t m_nWidth64;
    int32_t m_nWidthReal;
    // Further integer widths (INT32_MIN: none).
    int32_t m_nWidthS8 = INT32_MIN;
    int32_t m_nWidthU8 = INT32_MIN;
    int32_t m_nWidthS16 = INT32_MIN;
    int32_t m_nWidthU16 = INT32_MIN;
    int32_t m_nWidthU32 = INT32_MIN;
    uint64_t m_nIntegerTag;
    uint64_t m_nRealTag;
    int32_t m_nExceptionOffset;  // the pointer in the script context
    // The variant reads no VM register, writes only r0 and the exception
    // register, and leaves the stack pointer, the frame register and the
    // stack segment as they are: native code then keeps what it holds of
    // the other registers and of the frame across the call site.
    bool m_bKeepsRegisters = false;
    // Members (DIRECT_GET_MEMBER_INTEGER, DIRECT_SET_MEMBER_INTEGER).
    int32_t m_nLayoutOffset = 0;
    int32_t m_nRecordsOffset = 0;
    int32_t m_nRecordValueOffset = 0;
    int32_t m_nPlainOffset = 0;
    int32_t m_nValueTypeOffset = 0;
    int32_t m_nValueTypeId = 0;
    int32_t m_nAttributesOffset = 0;
    uint32_t m_nConstMask = 0;
    int32_t m_nValueOffset = 0;
    int32_t m_nValueWidthOffset = 0;
    uint32_t m_nWidthCount = 0;
    const uint64_t* m_pWidthMasks = nullptr;
    int32_t m_nOptionsOffset = 0;
    uint32_t m_nOptionsMask = 0;
    void (*m_pfnNoteMemberSite)(const void* pObject, const char16_t* pwszName,
                                DIRECT_MEMBER_SITE* pSite) = nullptr;
    // Method calls (DIRECT_METHOD_CODE).
    int32_t m_nClassOffset = 0;
    int32_t m_nStructureOffset = 0;
    // Raw integer returns (DIRECT_GET_MEMBER_RETURN_INTEGER).
    int32_t m_nIntegerClassOffset = 0;
    int32_t m_nCodeOffset = 0;
    uint64_t m_nNoCode = 0;
    const void* m_pMethodStamp = nullptr;
    void (*m_pfnNoteMethodSite)(void* pScript, const uint64_t* pSlots,
                                DIRECT_METHOD_SITE* pSite) = nullptr;
    // Call sites with a cell of their own (DIRECT_SITE_CALL).
    const char16_t* (*m_pfnSiteCall)(Context* pContext, uint64_t* pSlots, void* pCell) = nullptr;
    uint32_t m_nSiteCellBytes = 0;
    // Object member reads (DIRECT_GET_MEMBER_OBJECT).
    int32_t m_nObjectCountOffset = 0;
};
// Registers the description of the native named pwszName as modules name it
// (the record must outlive its registration); at most 16 names. False when
// the table is full.
QGX_EXPORT bool RegisterDirectElementAccess(const char16_t* pwszName,
                                            const DIRECT_ELEMENT_ACCESS* pAccess);
QGX_EXPORT void WithdrawDirectElementAccess(const DIRECT_ELEMENT_ACCESS* pAccess);
// The description registered for the name, or null.
QGX_EXPORT const DIRECT_ELEMENT_ACCESS* FindDirectElementAccess(const char16_t* pwszName);

// The binding stamp: a process-wide count that moves after every change of
// what a lock-free inline call may run: a VM's table of bound natives (an
// index bound, every binding cleared), its list of trusted code, a VM made
// or destroyed. Native code keeps what it found for a call site together
// with the stamp it read before looking, and uses it only while the stamp is
// unchanged (one compare instead of the table's tests). It never reads 0.
QGX_EXPORT uint64_t CurrentBindingStamp();
// Moves the stamp on; called after the change is stored.
QGX_EXPORT void AdvanceBindingStamp();
// Where native code reads the stamp (64 bits).
QGX_EXPORT const void* GetBindingStampAddress();
// The counter behind the stamp, for the library's own reads in place.
extern std::atomic<uint64_t> g_nBindingStamp;

}  // namespace NativeBinding

}  // namespace VCSMirel2
