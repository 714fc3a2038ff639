// The name-sorted member table behind every script object with named
// members: records of {name, counted value}, ordered by UTF-16 units as
// SString::Compare orders them, with unlocked operations for objects used by
// one thread and locked ones (under SSystem::g_csmutexGlobal) for dynamic
// objects shared between threads; and the table's dump and body formats.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/script/od_nesting.h"
#include "common/script/od_object.h"
#include "common/system/s_array.h"
#include "common/system/s_string.h"
#include "platform/core/qgx_export.h"

namespace SSystem {
class SInputStream;
class SOutputStream;
class SXMLDocument;
}  // namespace SSystem

namespace Ondrel {

class ODContext;

// Set when a recursive value operation of the current outermost call went
// past the nesting cap; levels above it then fail as well, so the caller
// never gets a silently cut text or copy.
inline thread_local bool t_bODNestingOverflow = false;

// One level of a recursive value operation that must fail as a whole when
// any level below it hit the nesting cap.
class ODNestingLevel {
public:
    ODNestingLevel() : m_bOuter(t_nODNestingDepth == 1) {
        if (m_bOuter) {
            t_bODNestingOverflow = false;
        }
        if (!m_guard.IsEntered()) {
            t_bODNestingOverflow = true;
        }
    }
    ~ODNestingLevel() {
        if (m_bOuter) {
            t_bODNestingOverflow = false;
        }
    }
    ODNestingLevel(const ODNestingLevel&) = delete;
    ODNestingLevel& operator=(const ODNestingLevel&) = delete;

    bool IsEntered() const { return m_guard.IsEntered(); }
    // True when this level or one below it went past the cap.
    bool HasOverflowed() const { return t_bODNestingOverflow; }

private:
    ODNestingGuard m_guard;  // entered first: the depth counts this level
    bool m_bOuter;
};

// One member: its name and its value, of which the record owns one count.
struct ODMember {
    SSystem::SString m_strName;
    ODObject* m_pValue = nullptr;
    // 0: the value is this table's own. Otherwise the value is shared with
    // the table the record was copied from (CopyShared), and the record
    // stands for the copy that the value's state of that mark would give;
    // OwnValueAt makes that copy when the record is first used. Read and
    // cleared through std::atomic_ref.
    uint32_t m_nSharedMark = 0;
};

class QGX_EXPORT ODMemberArray {
public:
    ODMemberArray() = default;
    ODMemberArray(const ODMemberArray&) = delete;
    ODMemberArray& operator=(const ODMemberArray&) = delete;
    // Releases what is left with a plain release and frees the records.
    ~ODMemberArray();

    uint32_t GetCount() const { return m_records.GetLength(); }
    // A number that changes whenever a record is added or removed or a
    // record's value is replaced, so that a lookup remembered elsewhere can
    // tell that the table is still as it was. Readable from any thread.
    uint32_t GetVersion() const { return m_nVersion.load(std::memory_order_acquire); }
    ODMember* GetAt(uint32_t i) const { return m_records.GetAt(i); }
    // A number naming the table's sequence of record names: never 0, given
    // afresh from a process-wide count when first asked after the records
    // changed (a value replaced counts as a change), and handed on to a
    // CopyCloned or CopyDuplicated copy of the whole table. Tables with the
    // same number have the same names in the same order, so an index found
    // by name in one holds in every other; the instances of a class cloned
    // from its prototype share it. For unlocked use.
    uint64_t GetLayout() const {
        const uint64_t n = m_nLayout.load(std::memory_order_relaxed);
        return n != 0 ? n : NewLayout();
    }
    // The layout given since the last change, or 0 when none was.
    uint64_t PeekLayout() const { return m_nLayout.load(std::memory_order_relaxed); }
    // Where native code finds, from the table's start, the layout word (64
    // bits, what PeekLayout reads), the pointer to the record pointers and
    // their 32-bit count.
    struct FieldLayout {
        int32_t m_nLayout;
        int32_t m_nRecords;
        int32_t m_nCount;
    };
    static FieldLayout GetFieldLayout();

    // Whether a record named "null", "true", "false" or "undefined" has ever
    // been made in any table of the process (set for good by the first one),
    // so that while it is not, no table holds such a name.
    static bool HasMadeConstantName() {
        return s_bConstantNameMade.load(std::memory_order_acquire);
    }
    // Whether the name is one of those four.
    static bool IsConstantName(const char16_t* pName, uint32_t nLength);

    // --- unlocked ---
    // Index of the member with exactly that name, or -1.
    int32_t FindIndex(const char16_t* pwszName) const;
    int32_t FindIndex(const char16_t* pName, uint32_t nLength) const;
    // Index of the member with that name, or where the name belongs.
    int32_t FindInsertIndex(const char16_t* pName, uint32_t nLength) const;
    // Counted value of the member, or null.
    ODObject* Find(const char16_t* pwszName) const;
    // Inserts {name, value} or replaces the value of the member of that name
    // (the old value released through the context); the table takes the
    // caller's count and the value is returned with one more (null stays
    // null). Without memory the value is released and null returned.
    ODObject* Define(ODContext* pContext, const char16_t* pwszName, ODObject* pValue);
    ODObject* Define(ODContext* pContext, const SSystem::SString& strName, ODObject* pValue);
    ODObject* Define(ODContext* pContext, const char16_t* pName, uint32_t nLength,
                     ODObject* pValue);
    // A new record at the name's sorted place, taking the caller's count of
    // the value. Returns the index, or -1 without memory (the value is then
    // the caller's again).
    int32_t Insert(const char16_t* pName, uint32_t nLength, ODObject* pValue);
    // The same at an index that FindInsertIndex gave for the name, with no
    // change to the table since.
    int32_t InsertAt(int32_t i, const char16_t* pName, uint32_t nLength, ODObject* pValue);
    // Deletes the records without releasing their values (the caller has
    // taken them) and closes the gap.
    void RemoveAt(uint32_t i, uint32_t nCount = 1);
    // Releases every value with a plain release and removes all records.
    void ReleaseAll();
    // Releases every value through the context and removes all records.
    void ReleaseAllToPools(ODContext* pContext);
    // Removes all records without releasing their values: records and values
    // stay, reachable, in a list kept until the process ends. Only for a
    // process about to end whose values' release nobody can observe.
    void AbandonAll();
    // ReleaseAll, then a record per source record in source order holding
    // the source value's Clone (or Duplicate) with its attribute word.
    void CopyCloned(ODContext* pContext, const ODMemberArray& source);
    void CopyDuplicated(ODContext* pContext, const ODMemberArray& source);
    // How a table copy shares a value instead of cloning it: a mark (not 0)
    // for the value's present state when it may be shared, 0 when it must be
    // cloned now.
    using PFN_SHARE_VALUE = uint32_t (*)(ODObject* pValue);
    // How a shared value becomes a record's own: a new counted copy of the
    // value as it was at the mark (pData passed through), or null.
    using PFN_OWN_VALUE = ODObject* (*)(ODObject* pShared, uint32_t nMark, void* pData);
    // CopyCloned, except that a value that pfnShare marks (or that the
    // source record itself shares) is shared by the new record with its
    // mark: the clone is made later, by OwnValueAt, when it is used.
    void CopyShared(ODContext* pContext, const ODMemberArray& source, PFN_SHARE_VALUE pfnShare);
    // Whether record i still shares its value.
    bool IsSharedAt(uint32_t i) const;
    // The value of record i, made the record's own first (pfnOwn's copy in
    // place of the shared value) when the record still shares it. Safe
    // against other threads doing the same for the same record; null when
    // there is no record i.
    ODObject* OwnValueAt(uint32_t i, PFN_OWN_VALUE pfnOwn, void* pData);

    // --- locked: the table is touched under SSystem::g_csmutexGlobal only,
    // and no value operation runs while it is held ---
    void ReleaseAllLocked();
    ODObject* GetAtLocked(uint32_t i) const;
    ODObject* FindLocked(const char16_t* pwszName) const;
    // The member's value as a dynamic object keeps it: the target of the
    // member's Pointer (the stored object itself when it is no Pointer),
    // counted; null when absent.
    ODObject* FindValueLocked(const char16_t* pwszName) const;
    ODObject* GetValueAtLocked(uint32_t i) const;
    // The name of the record at i, copied under the lock; false when absent.
    bool GetNameAtLocked(uint32_t i, SSystem::SString& strName) const;
    uint32_t GetCountLocked() const;
    // True when a member of that name exists.
    bool ContainsLocked(const char16_t* pwszName) const;
    // Stores the value as the target of the member's Pointer; returns that
    // Pointer with one more count, or null without memory.
    ODObject* SetLocked(ODContext* pContext, const char16_t* pwszName, ODObject* pValue);
    // Takes the named record out under the lock; returns its value with the
    // table's count, or null when absent.
    ODObject* RemoveLocked(const char16_t* pwszName);
    void CopyClonedLocked(ODContext* pContext, const ODMemberArray& source);
    void CopyDuplicatedLocked(ODContext* pContext, const ODMemberArray& source);

    // --- text and bodies ---
    // With bLocked each record is read under the lock and dumped outside it.
    void Dump(SSystem::SOutputStream* pStream, int32_t nDepth, const char16_t* pwszIndent,
              bool bLocked = false);
    // 0 on success; 1 on a short write, a failed value record or too deep a
    // nesting.
    int32_t WriteBinary(ODContext* pContext, SSystem::SOutputStream* pStream);
    int32_t WriteXML(ODContext* pContext, SSystem::SXMLDocument* pElement);
    // 0 on success; 1 on a short read (the table keeps what was read).
    int32_t ReadBinary(ODContext* pContext, SSystem::SInputStream* pStream);
    int32_t ReadXML(ODContext* pContext, SSystem::SXMLDocument* pElement);

    // "{name:text,...}" of the members that have a value (a String value
    // escaped between double quotes). With bLocked each value is read under
    // the lock and converted outside it. False only past the nesting cap.
    bool ToText(SSystem::SString& strText, bool bLocked) const;

private:
    void CopyFrom(ODContext* pContext, const ODMemberArray& source, bool bClone);
    void CopyFromLocked(ODContext* pContext, const ODMemberArray& source, bool bClone);
    // bNameSeen: the name is another record's (a copy's), which was seen
    // by the constant-name test when that record was made.
    static ODMember* NewRecord(const char16_t* pName, uint32_t nLength, ODObject* pValue,
                               bool bNameSeen = false);
    static void DeleteRecord(ODMember* pRecord);

    // Changes only by the thread that changes the records (under the lock
    // for locked use), so the load and store need no read-modify-write.
    void Touch() {
        m_nVersion.store(m_nVersion.load(std::memory_order_relaxed) + 1, std::memory_order_release);
        m_nLayout.store(0, std::memory_order_relaxed);
    }
    uint64_t NewLayout() const;

    SSystem::SPointerArray<ODMember> m_records;
    std::atomic<uint32_t> m_nVersion{0};
    mutable std::atomic<uint64_t> m_nLayout{0};  // 0: none given since the last change

    static std::atomic<bool> s_bConstantNameMade;
};

}  // namespace Ondrel
