/*
 * Keeps named script objects in an array of records sorted by name, finds them by binary search,
 * and copies, prints, saves and loads whole tables. Records come from NewRecord and go back
 * through DeleteRecord, which keeps a few per thread for reuse; a record's value carries a
 * reference count that must be released or handed on before the record is dropped. Methods ending
 * in Locked take the global lock around each access to the records, while the plain ones rely on
 * the caller to keep other threads out. Changes to the record list call Touch, and copies that
 * match their source record for record take over its layout number. A second lock guards the step
 * in which a value shared between tables becomes a table's own.
 */
#include "common/script/od_member_array.h"

#include <mutex>
#include <new>
#include <string>
#include <string_view>

#include "common/base/vsl_heap.h"
#include "common/script/od_context.h"
#include "common/script/od_object_record.h"
#include "common/script/od_reference.h"
#include "common/system/s_file_interface.h"
#include "common/system/s_synchronism.h"
#include "common/system/s_text_encoding.h"
#include "common/system/s_xml_document.h"

namespace Ondrel {

using SSystem::SCriticalSectionLock;
using SSystem::SString;
using SSystem::SXMLDocument;

namespace {

// A null text counts as length zero, so callers that pair this with an empty literal treat a null
// name as the empty name.
uint32_t TextLength(const char16_t* pwsz) {
    return pwsz != nullptr ? static_cast<uint32_t>(std::char_traits<char16_t>::length(pwsz)) : 0;
}

// SString::Compare order of a stored name and a text of known length: units
// as unsigned values up to the shorter length, then the shorter first.
int CompareName(const SString& strName, const char16_t* pName, uint32_t nLength) {
    // The table must stay sorted by exactly this order, since FindInsertIndex halves the range on
    // its sign. For example, "ab" against "abc" gives -1 by length, while "b" against "abc" is
    // positive at the first unit.
    uint32_t nOwn = strName.GetLength();
    const char16_t* pOwn = strName.GetBuffer();
    uint32_t n = nOwn < nLength ? nOwn : nLength;
    for (uint32_t i = 0; i < n; ++i) {
        if (pOwn[i] != pName[i]) {
            // Both units are widened to int first, so the difference stays within plus or minus
            // 65535 and cannot wrap.
            return static_cast<int>(pOwn[i]) - static_cast<int>(pName[i]);
        }
    }
    return nOwn < nLength ? -1 : (nOwn > nLength ? 1 : 0);
}

void ReleaseThrough(ODContext* pContext, ODObject* pObject) {
    ODObjectRef::ReleaseThrough(pContext, pObject);
}

// Adds the count that goes out with a returned object. In the locked methods it must run before
// the lock is left, or another thread could release the last count in between.
ODObject* CountedMember(ODObject* pObject) {
    ODObject::AddRef(pObject);
    return pObject;
}

// The value that a stored member object stands for: a Pointer's target, or
// the object itself.
ODObject* StoredValue(ODObject* pStored) {
    if (auto* pPointer = vslDynamicCast<ODPointer>(pStored)) {
        // The target is returned uncounted and may be null; the caller counts it while it still
        // holds the lock, as SetLocked can rebind the Pointer afterwards.
        return pPointer->m_target;
    }
    return pStored;
}

// Bytes left in a stream when it can tell (a seekable file), else the most
// a count could ever promise.
uint64_t BytesLeft(SSystem::SInputStream* pStream) {
    auto* pFile = vslDynamicCast<SSystem::SFileInterface>(pStream);
    // A stream without a known end yields the largest value, so the limit ReadBinary derives from
    // it lies above any 32-bit count and never applies.
    if (pFile == nullptr || !pFile->IsSeekable()) {
        return UINT64_MAX;
    }
    uint64_t nLength = pFile->GetLength();
    uint64_t nPosition = pFile->GetPosition();
    // A position at or past the end gives zero instead of wrapping to a huge unsigned number.
    return nLength > nPosition ? nLength - nPosition : 0;
}

// A short write counts as failure, and zero bytes succeed without touching the stream.
bool WriteAll(SSystem::SOutputStream* pStream, const void* pData, uint32_t nBytes) {
    return nBytes == 0 || pStream->Write(pData, nBytes) == nBytes;
}

// A member's text in a listing: the value's text, a String's escaped
// between double quotes.
void AppendMemberText(SString& strText, const SString& strName, ODObject* pValue) {
    SString strValue;
    pValue->ToString(strValue);
    strText.Append(strName);
    strText.AppendChar(u':');
    if (pValue->IsString()) {
        SString strEscaped;
        SSystem::vslEscapeText(strEscaped, strValue.GetText());
        strText.AppendChar(u'"');
        strText.Append(strEscaped);
        strText.AppendChar(u'"');
    } else {
        strText.Append(strValue);
    }
    // The comma follows every member, the last one too, so a listing ends in ",}".
    strText.AppendChar(u',');
}

}  // namespace

ODMemberArray::~ODMemberArray() {
    // The values are released before the array's storage goes, because ReleaseAll reads the
    // records out of that array.
    ReleaseAll();
    m_records.FreeStorage();
}

namespace {

// Records dropped on this thread, kept with their name buffers for the next
// definitions: local scopes define and drop records at every call and every
// pass of a loop. Plain storage, so that it outlives the closer below; once
// the closer has gone at the thread's end, records are freed directly.
struct RecordCache {
    // Bounds what one thread holds back: at most 64 records, and only those whose names have 32
    // units or fewer, so long name buffers are not kept alive.
    static constexpr uint32_t kSize = 64;
    static constexpr uint32_t kMaxNameLength = 32;
    ODMember* m_records[kSize];
    uint32_t m_nCount;
    bool m_bClosed;
};
thread_local RecordCache t_recordCache = {};

// Undoes the two steps of NewRecord: the object was built by placement new in heap memory, so its
// destructor is called by hand before the block is freed.
void DestroyRecord(ODMember* pRecord) {
    pRecord->~ODMember();
    vslHeapFree(nullptr, pRecord, 0);
}

struct RecordCacheCloser {
    ~RecordCacheCloser() {
        // Closed before draining, so a record dropped from here on is refused by KeepRecord and
        // freed directly instead of entering a cache that nobody would empty again.
        t_recordCache.m_bClosed = true;
        while (t_recordCache.m_nCount != 0) {
            DestroyRecord(t_recordCache.m_records[--t_recordCache.m_nCount]);
        }
    }
};
thread_local RecordCacheCloser t_recordCacheCloser;

// Returns true when the cache has taken the record over. On false the record still belongs to the
// caller, which must destroy it.
bool KeepRecord(ODMember* pRecord) {
    RecordCache& cache = t_recordCache;
    if (cache.m_bClosed || cache.m_nCount == RecordCache::kSize ||
        pRecord->m_strName.GetLength() > RecordCache::kMaxNameLength) {
        return false;
    }
    // Registers the closer of this thread.
    static_cast<void>(&t_recordCacheCloser);
    // The record goes in with its name and mark as they are; NewRecord overwrites them on reuse.
    cache.m_records[cache.m_nCount++] = pRecord;
    return true;
}

}  // namespace

// Turns true when NewRecord first names a record null, true, false or undefined, and nothing here
// turns it back, even if that record is later removed.
std::atomic<bool> ODMemberArray::s_bConstantNameMade{false};

bool ODMemberArray::IsConstantName(const char16_t* pName, uint32_t nLength) {
    // By length and first unit first: most names are none of the four.
    const std::u16string_view name(pName, nLength);
    switch (nLength) {
        case 4:
            return (pName[0] == u'n' && name == u"null") || (pName[0] == u't' && name == u"true");
        case 5:
            return pName[0] == u'f' && name == u"false";
        case 9:
            return pName[0] == u'u' && name == u"undefined";
        default:
            return false;
    }
}

// Makes a record that takes over the caller's count on pValue, or returns null when memory runs
// out, in which case the count stays with the caller. Passing bNameSeen as true skips the
// constant-name test and is right only for a name copied from an existing record, which went
// through the test when it was first made.
ODMember* ODMemberArray::NewRecord(const char16_t* pName, uint32_t nLength, ODObject* pValue,
                                   bool bNameSeen) {
    // Every record is made here, so the flag sees every name a table gets.
    if (!bNameSeen && nLength >= 4 && nLength <= 9 &&
        !s_bConstantNameMade.load(std::memory_order_relaxed) && IsConstantName(pName, nLength)) {
        s_bConstantNameMade.store(true, std::memory_order_release);
    }
    RecordCache& cache = t_recordCache;
    if (cache.m_nCount != 0) {
        // The last record dropped is reused first. All of its fields are set again, since it still
        // carries the state of its former use; a leftover mark would make an owned value look
        // shared.
        ODMember* pRecord = cache.m_records[--cache.m_nCount];
        pRecord->m_strName.AssignPart(pName, static_cast<int>(nLength));
        pRecord->m_pValue = pValue;
        pRecord->m_nSharedMark = 0;
        return pRecord;
    }
    void* p = vslHeapAllocate(nullptr, sizeof(ODMember), 0);
    if (p == nullptr) {
        return nullptr;
    }
    auto* pRecord = new (p) ODMember();
    pRecord->m_strName.AssignPart(pName, static_cast<int>(nLength));
    pRecord->m_pValue = pValue;
    return pRecord;
}

// The caller must have taken the value out already. A kept record has its value field overwritten
// without a release on reuse, so a count left there would be lost.
void ODMemberArray::DeleteRecord(ODMember* pRecord) {
    if (pRecord != nullptr && !KeepRecord(pRecord)) {
        DestroyRecord(pRecord);
    }
}

// ------------------------------------------------------------------ lookup

int32_t ODMemberArray::FindInsertIndex(const char16_t* pName, uint32_t nLength) const {
    int32_t lo = 0;
    // Signed on purpose: hi is -1 for an empty table and also when the name sorts before the first
    // record, and either must end the loop.
    int32_t hi = static_cast<int32_t>(m_records.GetLength()) - 1;
    while (lo <= hi) {
        int32_t mid = lo + (hi - lo) / 2;
        int nOrder = CompareName(m_records[static_cast<uint32_t>(mid)]->m_strName, pName, nLength);
        if (nOrder < 0) {
            lo = mid + 1;
        } else if (nOrder > 0) {
            hi = mid - 1;
        } else {
            return mid;
        }
    }
    return lo;
}

int32_t ODMemberArray::FindIndex(const char16_t* pName, uint32_t nLength) const {
    int32_t i = FindInsertIndex(pName, nLength);
    // The search alone does not tell a match from a free place, so the name is compared once more.
    // The bound is tested first, because a name past the last record gives an index equal to the
    // length.
    if (static_cast<uint32_t>(i) < m_records.GetLength() &&
        CompareName(m_records[static_cast<uint32_t>(i)]->m_strName, pName, nLength) == 0) {
        return i;
    }
    return -1;
}

int32_t ODMemberArray::FindIndex(const char16_t* pwszName) const {
    return FindIndex(pwszName != nullptr ? pwszName : u"", TextLength(pwszName));
}

ODObject* ODMemberArray::Find(const char16_t* pwszName) const {
    int32_t i = FindIndex(pwszName);
    // The caller receives a count of its own and must release it. Null can mean that the name is
    // absent or that the member's value is null.
    return i >= 0 ? CountedMember(m_records[static_cast<uint32_t>(i)]->m_pValue) : nullptr;
}

// ------------------------------------------------------------ unlocked use

int32_t ODMemberArray::Insert(const char16_t* pName, uint32_t nLength, ODObject* pValue) {
    return InsertAt(FindInsertIndex(pName, nLength), pName, nLength, pValue);
}

// The index must come from FindInsertIndex for the same name with no change in between, or the
// order breaks. On success the table owns the count on pValue; on -1 the table is unchanged in
// content and the caller still owns it.
int32_t ODMemberArray::InsertAt(int32_t i, const char16_t* pName, uint32_t nLength,
                                ODObject* pValue) {
    ODMember* pRecord = NewRecord(pName, nLength, pValue);
    if (pRecord == nullptr) {
        return -1;
    }
    uint32_t nOld = m_records.GetLength();
    Touch();
    m_records.InsertAt(static_cast<uint32_t>(i), pRecord);
    // Whether the array took the record is judged by its length. If it did not, the value is
    // detached first, so that only the record is dropped.
    if (m_records.GetLength() != nOld + 1) {
        pRecord->m_pValue = nullptr;
        DeleteRecord(pRecord);
        return -1;
    }
    return i;
}

ODObject* ODMemberArray::Define(ODContext* pContext, const SString& strName, ODObject* pValue) {
    return Define(pContext, strName.GetText() != nullptr ? strName.GetText() : u"",
                  strName.GetLength(), pValue);
}

// Takes over the caller's count on pValue whatever happens: it is stored, or released when no
// record could be made. The returned pointer carries a second count, which the caller must release
// even if it has no use for the result.
ODObject* ODMemberArray::Define(ODContext* pContext, const char16_t* pName, uint32_t nLength,
                                ODObject* pValue) {
    int32_t i = FindIndex(pName, nLength);
    if (i >= 0) {
        ODMember* pRecord = m_records[static_cast<uint32_t>(i)];
        ODObject* pOld = pRecord->m_pValue;
        pRecord->m_pValue = pValue;
        // Cleared after the value is set and with release order, so a thread that reads zero with
        // acquire in OwnValueAt also sees the new value.
        std::atomic_ref<uint32_t>(pRecord->m_nSharedMark).store(0, std::memory_order_release);
        Touch();
        // The old value goes last, when the record already holds the new one, since a release can
        // reach back into this table.
        ReleaseThrough(pContext, pOld);
    } else if (Insert(pName, nLength, pValue) < 0) {
        ReleaseThrough(pContext, pValue);
        return nullptr;
    }
    return CountedMember(pValue);
}

ODObject* ODMemberArray::Define(ODContext* pContext, const char16_t* pwszName, ODObject* pValue) {
    return Define(pContext, pwszName != nullptr ? pwszName : u"", TextLength(pwszName), pValue);
}

// Drops records without releasing their values, so the caller must have taken those first, as
// RemoveLocked does.
void ODMemberArray::RemoveAt(uint32_t i, uint32_t nCount) {
    uint32_t n = m_records.GetLength();
    if (i >= n) {
        return;
    }
    // Compared against n - i, because i + nCount could overflow. With 5 records, i = 3 and nCount
    // = 10, the count becomes 2.
    if (nCount > n - i) {
        nCount = n - i;
    }
    Touch();
    for (uint32_t k = 0; k < nCount; ++k) {
        // The index stays at i, as each removal moves the next record into that place.
        ODMember* pRecord = m_records[i];
        pRecord->m_pValue = nullptr;
        DeleteRecord(pRecord);
        m_records.RemoveAt(i);
    }
}

void ODMemberArray::ReleaseAll() {
    ReleaseAllToPools(nullptr);
}

// Releases every value through the given context, which is null when called from ReleaseAll, and
// leaves the table empty but usable.
void ODMemberArray::ReleaseAllToPools(ODContext* pContext) {
    // The records go first, so that a release that reaches back into this
    // table finds it empty.
    const uint32_t nCount = m_records.GetLength();
    if (nCount == 0) {
        return;
    }
    Touch();
    // Small tables (local scopes) keep the list on the stack.
    constexpr uint32_t kInline = 8;
    if (nCount <= kInline) {
        ODMember* inlineRecords[kInline];
        for (uint32_t i = 0; i < nCount; ++i) {
            inlineRecords[i] = m_records[i];
        }
        m_records.SetCount(0);
        for (uint32_t i = 0; i < nCount; ++i) {
            ODMember* pRecord = inlineRecords[i];
            ODObject* pValue = pRecord->m_pValue;
            // The value is taken out before the record is dropped: once DeleteRecord returns, the
            // record may be freed or waiting for reuse.
            pRecord->m_pValue = nullptr;
            DeleteRecord(pRecord);
            ReleaseThrough(pContext, pValue);
        }
        return;
    }
    // Larger tables copy the list to a temporary array and then follow the same order: empty the
    // table, drop the record, release the value.
    SSystem::SPointerArray<ODMember> records;
    records.Assign(m_records);
    m_records.SetCount(0);
    for (ODMember* pRecord : records) {
        ODObject* pValue = pRecord->m_pValue;
        pRecord->m_pValue = nullptr;
        DeleteRecord(pRecord);
        ReleaseThrough(pContext, pValue);
    }
    records.FreeStorage();
}

namespace {
// The parts of the records' array, read through a class that derives from
// it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
struct ODMemberRecordsProbe : SSystem::SPointerArray<ODMember> {
    static size_t Data() { return offsetof(ODMemberRecordsProbe, m_pData); }
    static size_t Length() { return offsetof(ODMemberRecordsProbe, m_nLength); }
};
}  // namespace

// Gives the byte offsets of the layout number, the record pointer and the count, for code that
// reads a table directly from memory. Such code depends on the fields' widths, hence the check
// that the atomic is a plain lock-free 8 bytes.
ODMemberArray::FieldLayout ODMemberArray::GetFieldLayout() {
    static_assert(sizeof(std::atomic<uint64_t>) == 8 && std::atomic<uint64_t>::is_always_lock_free);
    FieldLayout layout{};
    layout.m_nLayout = int32_t(offsetof(ODMemberArray, m_nLayout));
    layout.m_nRecords = int32_t(offsetof(ODMemberArray, m_records) + ODMemberRecordsProbe::Data());
    layout.m_nCount = int32_t(offsetof(ODMemberArray, m_records) + ODMemberRecordsProbe::Length());
    return layout;
}
#pragma GCC diagnostic pop

// Draws a number from one process-wide counter, so two tables have the same one only when a copy
// took it over. Counting starts at 1, which leaves zero unissued. Relaxed order is enough, as only
// the number's uniqueness matters here.
uint64_t ODMemberArray::NewLayout() const {
    static std::atomic<uint64_t> s_nNextLayout{1};
    const uint64_t n = s_nNextLayout.fetch_add(1, std::memory_order_relaxed);
    m_nLayout.store(n, std::memory_order_relaxed);
    return n;
}

// Replaces the content with a Clone or a Duplicate of each value, kept in the source's order.
// Appending is enough, since the source is already sorted. The source must not change from another
// thread during the loop. Copying a table onto itself must stop early, as the release below would
// empty the source.
void ODMemberArray::CopyFrom(ODContext* pContext, const ODMemberArray& source, bool bClone) {
    if (&source == this) {
        return;
    }
    ReleaseAll();
    uint32_t n = source.GetCount();
    // The copy shares the source's layout when every record came across
    // and the source's records did not change meanwhile (a copied value's
    // Clone cannot reach them, but the test costs nothing).
    const uint64_t nSourceLayout = source.GetLayout();
    for (uint32_t i = 0; i < n; ++i) {
        const ODMember* pSource = source.m_records[i];
        ODObject* pCopy = nullptr;
        if (pSource->m_pValue != nullptr) {
            pCopy = bClone ? pSource->m_pValue->Clone(pContext)
                           : pSource->m_pValue->Duplicate(pContext);
            if (pCopy != nullptr) {
                // Attributes are carried over by hand, so the copy has the source value's
                // attributes whatever Clone or Duplicate does with them.
                pCopy->m_attributes = pSource->m_pValue->m_attributes;
            }
        }
        ODMember* pRecord =
            NewRecord(pSource->m_strName.GetText(), pSource->m_strName.GetLength(), pCopy, true);
        if (pRecord == nullptr) {
            ReleaseThrough(pContext, pCopy);
            // A member whose record cannot be made is left out. The rest stay sorted, and the
            // shorter length then keeps the layout number from being shared.
            continue;
        }
        Touch();
        m_records.Add(pRecord);
    }
    if (m_records.GetLength() == n && source.GetCount() == n &&
        source.m_nLayout.load(std::memory_order_relaxed) == nSourceLayout) {
        // Must follow the last Touch of the loop. The values are different objects, so an equal
        // number speaks for the names and their positions, not for the values.
        m_nLayout.store(nSourceLayout, std::memory_order_relaxed);
    }
}

void ODMemberArray::CopyCloned(ODContext* pContext, const ODMemberArray& source) {
    CopyFrom(pContext, source, true);
}

namespace {

// Guards the change of a shared record into an owned one.
std::mutex g_sharedRecordLock;

}  // namespace

// Works like CopyFrom, but a value that is marked as shared, or for which pfnShare returns a
// nonzero mark, is not cloned: the copy refers to the same object with a count of its own and
// remembers the mark. OwnValueAt later turns such a record into an owned one.
void ODMemberArray::CopyShared(ODContext* pContext, const ODMemberArray& source,
                               PFN_SHARE_VALUE pfnShare) {
    if (&source == this) {
        return;
    }
    ReleaseAll();
    const uint32_t n = source.GetCount();
    // As CopyFrom: the copy shares the source's layout when every record
    // came across.
    const uint64_t nSourceLayout = source.GetLayout();
    for (uint32_t i = 0; i < n; ++i) {
        const ODMember* pSource = source.m_records[i];
        ODObject* pValue = pSource->m_pValue;
        uint32_t nMark = 0;
        if (pValue != nullptr) {
            // Value and mark are read under the lock, because OwnValueAt changes the two together;
            // read apart, a new value could be paired with an old mark.
            std::unique_lock<std::mutex> lock(g_sharedRecordLock);
            nMark = std::atomic_ref<const uint32_t>(pSource->m_nSharedMark)
                        .load(std::memory_order_acquire);
            pValue = pSource->m_pValue;
            lock.unlock();
            // Only an unmarked value is put to pfnShare. A mark already present is passed on, so a
            // copy of a copy shares the same object. Without a callback, unmarked values are
            // cloned.
            if (nMark == 0 && pfnShare != nullptr) {
                nMark = pfnShare(pValue);
            }
        }
        ODObject* pCopy = nullptr;
        if (nMark != 0) {
            ODObject::AddRef(pValue);
            pCopy = pValue;
        } else if (pValue != nullptr) {
            pCopy = pValue->Clone(pContext);
            if (pCopy != nullptr) {
                pCopy->m_attributes = pValue->m_attributes;
            }
        }
        ODMember* pRecord =
            NewRecord(pSource->m_strName.GetText(), pSource->m_strName.GetLength(), pCopy, true);
        if (pRecord == nullptr) {
            ReleaseThrough(pContext, pCopy);
            continue;
        }
        // Set before the record joins the table, so a plain store is enough here.
        pRecord->m_nSharedMark = pCopy != nullptr ? nMark : 0;
        Touch();
        m_records.Add(pRecord);
    }
    if (m_records.GetLength() == n && source.GetCount() == n &&
        source.m_nLayout.load(std::memory_order_relaxed) == nSourceLayout) {
        m_nLayout.store(nSourceLayout, std::memory_order_relaxed);
    }
}

bool ODMemberArray::IsSharedAt(uint32_t i) const {
    const ODMember* pRecord = m_records.GetAt(i);
    return pRecord != nullptr && std::atomic_ref<const uint32_t>(pRecord->m_nSharedMark)
                                         .load(std::memory_order_acquire) != 0;
}

// Returns the value at i after replacing a shared one by the copy that pfnOwn makes. The pointer
// is not counted: it belongs to the record. If pfnOwn is null or returns null, the shared value
// stays in place with its mark and is what the caller gets.
ODObject* ODMemberArray::OwnValueAt(uint32_t i, PFN_OWN_VALUE pfnOwn, void* pData) {
    ODMember* pRecord = m_records.GetAt(i);
    if (pRecord == nullptr) {
        return nullptr;
    }
    std::atomic_ref<uint32_t> mark(pRecord->m_nSharedMark);
    // The usual case takes no lock. The acquire pairs with the release store of zero, so the value
    // read next is the one stored before it.
    if (mark.load(std::memory_order_acquire) == 0) {
        return pRecord->m_pValue;
    }
    // The copy is made outside the lock (it may take others); the first
    // thread to finish puts its copy in place, the others drop theirs.
    ODObject* pShared;
    uint32_t nMark;
    {
        std::lock_guard<std::mutex> lock(g_sharedRecordLock);
        nMark = mark.load(std::memory_order_relaxed);
        if (nMark == 0) {
            return pRecord->m_pValue;
        }
        pShared = pRecord->m_pValue;
        // This count keeps the shared object alive while it is copied outside the lock. It also
        // keeps its address from being reused, so the pointer comparison below really means the
        // same object.
        ODObject::AddRef(pShared);
    }
    ODObject* pCopy = pfnOwn != nullptr ? pfnOwn(pShared, nMark, pData) : nullptr;
    ODObject* pDropped = pCopy;
    ODObject* pValue;
    {
        std::lock_guard<std::mutex> lock(g_sharedRecordLock);
        // The record may have changed while the copy was made. Suppose two threads both saw mark
        // 7: the first finds it unchanged, stores its copy and clears the mark; the second finds
        // 0, keeps the record as it is, releases its own copy and returns the first one's.
        if (pCopy != nullptr && mark.load(std::memory_order_relaxed) == nMark &&
            pRecord->m_pValue == pShared) {
            pRecord->m_pValue = pCopy;
            mark.store(0, std::memory_order_release);
            Touch();
            pDropped = pShared;  // the record's count
        }
        pValue = pRecord->m_pValue;
    }
    ODObject::Release(pDropped);
    // Gives back the count taken for the copying. The thread that swapped has by now released the
    // shared object twice, once for the record and once for itself.
    ODObject::Release(pShared);
    return pValue;
}

void ODMemberArray::CopyDuplicated(ODContext* pContext, const ODMemberArray& source) {
    CopyFrom(pContext, source, false);
}

// -------------------------------------------------------------- locked use

void ODMemberArray::AbandonAll() {
    if (m_records.GetLength() == 0) {
        return;
    }
    // Made once and never freed: what it holds is the process's until exit.
    static SSystem::SPointerArray<SSystem::SPointerArray<ODMember>>* const s_pAbandoned =
        new SSystem::SPointerArray<SSystem::SPointerArray<ODMember>>;
    auto* pKept = new SSystem::SPointerArray<ODMember>;
    pKept->Assign(m_records);
    {
        // Protects the process-wide list only; this table's own records are read before and
        // cleared after without the lock.
        SCriticalSectionLock lock(SSystem::g_csmutexGlobal);
        s_pAbandoned->Add(pKept);
    }
    Touch();
    m_records.FreeStorage();
}

// The list is moved out under the lock and the values are released after it, so whatever a release
// sets off does not run while the global lock is held.
void ODMemberArray::ReleaseAllLocked() {
    SSystem::SPointerArray<ODMember> records;
    {
        SCriticalSectionLock lock(SSystem::g_csmutexGlobal);
        records.Assign(m_records);
        if (m_records.GetLength() != 0) {
            Touch();
        }
        m_records.SetCount(0);
    }
    for (ODMember* pRecord : records) {
        ODObject* pValue = pRecord->m_pValue;
        pRecord->m_pValue = nullptr;
        DeleteRecord(pRecord);
        ODObject::Release(pValue);
    }
    records.FreeStorage();
}

ODObject* ODMemberArray::GetAtLocked(uint32_t i) const {
    SCriticalSectionLock lock(SSystem::g_csmutexGlobal);
    // An index past the end gives a null record, so callers can walk the table by index without
    // holding the lock across calls.
    ODMember* pRecord = m_records.GetAt(i);
    return pRecord != nullptr ? CountedMember(pRecord->m_pValue) : nullptr;
}

ODObject* ODMemberArray::FindLocked(const char16_t* pwszName) const {
    SCriticalSectionLock lock(SSystem::g_csmutexGlobal);
    return Find(pwszName);
}

// Unlike FindLocked, hands out the target when the member is a Pointer. The target is read and
// counted under the same lock that SetLocked holds to rebind it.
ODObject* ODMemberArray::FindValueLocked(const char16_t* pwszName) const {
    SCriticalSectionLock lock(SSystem::g_csmutexGlobal);
    int32_t i = FindIndex(pwszName);
    return i >= 0 ? CountedMember(StoredValue(m_records[static_cast<uint32_t>(i)]->m_pValue))
                  : nullptr;
}

ODObject* ODMemberArray::GetValueAtLocked(uint32_t i) const {
    SCriticalSectionLock lock(SSystem::g_csmutexGlobal);
    ODMember* pRecord = m_records.GetAt(i);
    return pRecord != nullptr ? CountedMember(StoredValue(pRecord->m_pValue)) : nullptr;
}

bool ODMemberArray::GetNameAtLocked(uint32_t i, SString& strName) const {
    SCriticalSectionLock lock(SSystem::g_csmutexGlobal);
    ODMember* pRecord = m_records.GetAt(i);
    if (pRecord == nullptr) {
        return false;
    }
    strName.Assign(pRecord->m_strName);
    return true;
}

// The count can be out of date as soon as it is returned, so an index based on it still needs the
// null check of the methods that read by index.
uint32_t ODMemberArray::GetCountLocked() const {
    SCriticalSectionLock lock(SSystem::g_csmutexGlobal);
    return m_records.GetLength();
}

bool ODMemberArray::ContainsLocked(const char16_t* pwszName) const {
    SCriticalSectionLock lock(SSystem::g_csmutexGlobal);
    return FindIndex(pwszName) >= 0;
}

// Binds a name to a value by way of a Pointer object and returns that Pointer, counted, not the
// value. Without a context no Pointer can be made, so the value is released and null returned.
ODObject* ODMemberArray::SetLocked(ODContext* pContext, const char16_t* pwszName,
                                   ODObject* pValue) {
    if (pContext == nullptr) {
        ODObject::Release(pValue);
        return nullptr;
    }
    const char16_t* pName = pwszName != nullptr ? pwszName : u"";
    uint32_t nLength = TextLength(pwszName);
    // Whatever is displaced is collected here and released after the lock is left, since a release
    // can run further code.
    ODObject* pTakenOut = nullptr;
    ODObject* pResult = nullptr;
    {
        SCriticalSectionLock lock(SSystem::g_csmutexGlobal);
        int32_t i = FindIndex(pName, nLength);
        ODMember* pRecord = i >= 0 ? m_records[static_cast<uint32_t>(i)] : nullptr;
        auto* pPointer =
            pRecord != nullptr ? vslDynamicCast<ODPointer>(pRecord->m_pValue) : nullptr;
        // A Pointer that only this table holds is rebound in place. One that
        // somebody else still holds keeps its target, which that holder may
        // be using on another thread: it is replaced by a new Pointer.
        // The acquire pairs with the release of the last other holder, so its
        // uses of the target are over before the target changes.
        if (pPointer != nullptr && pPointer->m_nRefCount.load(std::memory_order_acquire) == 1) {
            pTakenOut = pPointer->DetachTarget();
            pPointer->m_target = pValue;
            pResult = CountedMember(pPointer);
        } else {
            ODPointer* pNew = pContext->NewPointer(pValue, nullptr);
            if (pNew == nullptr) {
                return nullptr;
            }
            if (pRecord != nullptr) {
                pTakenOut = pRecord->m_pValue;
                pRecord->m_pValue = pNew;
                std::atomic_ref<uint32_t>(pRecord->m_nSharedMark)
                    .store(0, std::memory_order_release);
                Touch();
            } else if (Insert(pName, nLength, pNew) < 0) {
                // The new Pointer found no place, so it is released below in place of an old
                // value, and the result becomes null.
                pTakenOut = pNew;
                pNew = nullptr;
            }
            pResult = CountedMember(pNew);
        }
    }
    ReleaseThrough(pContext, pTakenOut);
    return pResult;
}

// The record's count passes to the caller, so there is no AddRef here and the caller must release
// the result.
ODObject* ODMemberArray::RemoveLocked(const char16_t* pwszName) {
    SCriticalSectionLock lock(SSystem::g_csmutexGlobal);
    int32_t i = FindIndex(pwszName);
    if (i < 0) {
        return nullptr;
    }
    ODObject* pValue = m_records[static_cast<uint32_t>(i)]->m_pValue;
    RemoveAt(static_cast<uint32_t>(i));
    return pValue;
}

// Takes the lock anew for each member so that Clone and Duplicate run without it. The source can
// change between two members, so the loop ends at the first index without a record and not at a
// count read beforehand.
void ODMemberArray::CopyFromLocked(ODContext* pContext, const ODMemberArray& source, bool bClone) {
    if (&source == this) {
        return;
    }
    ReleaseAllLocked();
    for (uint32_t i = 0;; ++i) {
        SString strName;
        ODObject* pSource;
        {
            SCriticalSectionLock lock(SSystem::g_csmutexGlobal);
            ODMember* pRecord = source.m_records.GetAt(i);
            if (pRecord == nullptr) {
                break;
            }
            strName.Assign(pRecord->m_strName);
            // The extra count keeps the source value alive once the lock is left, even if another
            // thread removes the member during the copying.
            pSource = CountedMember(pRecord->m_pValue);
        }
        ODObject* pCopy = nullptr;
        if (pSource != nullptr) {
            pCopy = bClone ? pSource->Clone(pContext) : pSource->Duplicate(pContext);
        }
        ReleaseThrough(pContext, pSource);
        // Held to the end of this pass, covering the append to this table.
        SCriticalSectionLock lock(SSystem::g_csmutexGlobal);
        ODMember* pRecord = NewRecord(strName.GetText(), strName.GetLength(), pCopy, true);
        if (pRecord == nullptr) {
            ODObject::Release(pCopy);
            continue;
        }
        Touch();
        m_records.Add(pRecord);
    }
}

void ODMemberArray::CopyClonedLocked(ODContext* pContext, const ODMemberArray& source) {
    CopyFromLocked(pContext, source, true);
}

void ODMemberArray::CopyDuplicatedLocked(ODContext* pContext, const ODMemberArray& source) {
    CopyFromLocked(pContext, source, false);
}

// ---------------------------------------------------------- text and dumps

bool ODMemberArray::ToText(SString& strText, bool bLocked) const {
    ODNestingLevel level;
    if (!level.IsEntered()) {
        return false;
    }
    strText.AssignText(u"{");
    for (uint32_t i = 0;; ++i) {
        SString strName;
        ODObject* pValue;
        if (bLocked) {
            SCriticalSectionLock lock(SSystem::g_csmutexGlobal);
            ODMember* pRecord = m_records.GetAt(i);
            if (pRecord == nullptr) {
                break;
            }
            strName.Assign(pRecord->m_strName);
            // The Pointer of a dynamic member is read here too: its target
            // may be rebound by another thread once the lock is left.
            pValue = pRecord->m_pValue;
            if (auto* pPointer = vslDynamicCast<ODPointer>(pValue)) {
                if (pPointer->m_target == nullptr) {
                    continue;
                }
                pValue = pPointer->m_target;
            }
            // Counted under the lock, as the text is built after it is left and may run the
            // value's own code.
            pValue = CountedMember(pValue);
        } else {
            ODMember* pRecord = m_records.GetAt(i);
            if (pRecord == nullptr) {
                break;
            }
            strName.Assign(pRecord->m_strName);
            pValue = CountedMember(pRecord->m_pValue);
        }
        if (pValue == nullptr) {
            continue;
        }
        AppendMemberText(strText, strName, pValue);
        ODObject::Release(pValue);
        // Tested after every member, because a value's text may nest further tables; once the cap
        // was hit, the remaining members are not worth printing.
        if (level.HasOverflowed()) {
            return false;
        }
    }
    strText.AppendChar(u'}');
    return !level.HasOverflowed();
}

// Writes one line per member with name, type and value. Nested values get an indent one tab
// longer, while nDepth is passed on unchanged; the depth is limited by the guard.
void ODMemberArray::Dump(SSystem::SOutputStream* pStream, int32_t nDepth,
                         const char16_t* pwszIndent, bool bLocked) {
    if (pStream == nullptr) {
        return;
    }
    ODNestingGuard guard;
    if (!guard.IsEntered()) {
        return;
    }
    SString strIndent(pwszIndent != nullptr ? pwszIndent : u"");
    SString strNested(strIndent);
    strNested.AppendChar(u'\t');
    for (uint32_t i = 0;; ++i) {
        SString strName;
        ODObject* pValue = nullptr;
        {
            // The lock is taken only for a shared table.
            SSystem::SCriticalSection* pLock = bLocked ? SSystem::g_csmutexGlobal.Get() : nullptr;
            if (pLock != nullptr) {
                pLock->Lock();
            }
            ODMember* pRecord = m_records.GetAt(i);
            if (pRecord != nullptr) {
                strName.Assign(pRecord->m_strName);
                pValue = CountedMember(pRecord->m_pValue);
            }
            if (pLock != nullptr) {
                pLock->Unlock();
            }
            // Tested only after Unlock, because leaving the loop earlier would keep the manually
            // taken lock held.
            if (pRecord == nullptr) {
                break;
            }
        }
        SString strLine(u"\r\n");
        strLine.Append(strIndent);
        strLine.Append(strName);
        strLine.AppendText(u" = ");
        if (pValue != nullptr) {
            const char16_t* pwszType = pValue->GetTypeName();
            if (pwszType != nullptr) {
                strLine.AppendText(pwszType);
            }
            strLine.AppendText(u" : ");
            // The line's beginning must reach the stream before the value's Dump, which writes its
            // own text straight after it.
            pStream->WriteText(strLine.GetText(), strLine.GetLength(), 1);
            pValue->Dump(pStream, nDepth, strNested.GetText());
            ODObject::Release(pValue);
        } else {
            strLine.AppendText(u" : null");
            pStream->WriteText(strLine.GetText(), strLine.GetLength(), 1);
        }
    }
}

// ------------------------------------------------------------------ bodies

int32_t ODMemberArray::WriteBinary(ODContext* pContext, SSystem::SOutputStream* pStream) {
    if (pStream == nullptr) {
        return 1;
    }
    // An empty table nests nothing: it is written even past the cap, as the
    // reader makes one there.
    ODNestingGuard guard;
    uint32_t n = m_records.GetLength();
    if (!guard.IsEntered() && n != 0) {
        return 1;
    }
    auto* pFile = vslDynamicCast<SSystem::SFileInterface>(pStream);
    // The count is stored low byte first, whatever the machine's byte order: 258 becomes 2, 1, 0,
    // 0.
    uint8_t abCount[4] = {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8),
                          static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 24)};
    if (!WriteAll(pStream, abCount, 4)) {
        return 1;
    }
    for (uint32_t i = 0; i < n; ++i) {
        const ODMember* pRecord = m_records[i];
        if (pStream->WriteString(pRecord->m_strName) != 0) {
            return 1;
        }
        // Values are records, which need a file to frame them.
        if (pFile == nullptr || odWriteObject(pRecord->m_pValue, pContext, pFile) != 0) {
            return 1;
        }
    }
    return 0;
}

// Reads what WriteBinary wrote. A failure up to and including the count leaves the table as it
// was; a later one leaves the members read so far.
int32_t ODMemberArray::ReadBinary(ODContext* pContext, SSystem::SInputStream* pStream) {
    if (pStream == nullptr) {
        return 1;
    }
    ODNestingGuard guard;
    if (!guard.IsEntered()) {
        return 1;
    }
    uint8_t abCount[4];
    if (pStream->Read(abCount, 4) != 4) {
        return 1;
    }
    // Each byte is widened to unsigned before the shift, as a high byte of 128 or more shifted by
    // 24 would not fit a signed int.
    uint32_t nCount = static_cast<uint32_t>(abCount[0]) | static_cast<uint32_t>(abCount[1]) << 8 |
                      static_cast<uint32_t>(abCount[2]) << 16 |
                      static_cast<uint32_t>(abCount[3]) << 24;
    ReleaseAll();
    auto* pFile = vslDynamicCast<SSystem::SFileInterface>(pStream);
    // Each member takes at least its name length and its record length: a
    // count beyond what the bytes left can hold is cut to that and fails.
    uint64_t nMost = BytesLeft(pStream) / 8;
    for (uint32_t i = 0; i < nCount; ++i) {
        if (i >= nMost || pFile == nullptr) {
            return 1;
        }
        SString strName;
        if (pStream->ReadString(strName) != 0) {
            return 1;
        }
        ODObject* pValue = odReadObject(pContext, pFile);
        // Define searches for each name, so the stream need not be sorted and a repeated name
        // replaces the earlier member. The count it returns is not needed and is released at once.
        ReleaseThrough(pContext, Define(pContext, strName, pValue));
    }
    return 0;
}

// Writes one member element per record, with the name in its id attribute and the value in a child
// element. On failure the elements already appended stay in the document.
int32_t ODMemberArray::WriteXML(ODContext* pContext, SXMLDocument* pElement) {
    if (pElement == nullptr) {
        return 1;
    }
    ODNestingGuard guard;
    uint32_t n = m_records.GetLength();
    if (!guard.IsEntered() && n != 0) {
        return 1;
    }
    // Written for information: ReadXML goes by the child elements and does not read this
    // attribute.
    pElement->SetAttributeInteger(u"count", n);
    for (uint32_t i = 0; i < n; ++i) {
        const ODMember* pRecord = m_records[i];
        SXMLDocument* pMember = odAppendElement(pElement);
        SXMLDocument* pValue = pMember != nullptr ? odAppendElement(pMember) : nullptr;
        if (pValue == nullptr) {
            return 1;
        }
        pMember->SetTag(u"member");
        pMember->SetAttribute(u"id", pRecord->m_strName.GetText());
        if (odWriteObjectXML(pRecord->m_pValue, pContext, pValue) != 0) {
            return 1;
        }
    }
    return 0;
}

// Rebuilds the table from the member elements, which may come in any order, since Define puts each
// one in its sorted place.
int32_t ODMemberArray::ReadXML(ODContext* pContext, SXMLDocument* pElement) {
    if (pElement == nullptr) {
        return 1;
    }
    ODNestingGuard guard;
    if (!guard.IsEntered()) {
        return 1;
    }
    ReleaseAll();
    uint32_t n = pElement->GetChildCount();
    for (uint32_t i = 0; i < n; ++i) {
        SXMLDocument* pMember = pElement->GetChildAt(i);
        // Text nodes, comments and elements with other tags are passed over without an error.
        if (pMember == nullptr || pMember->GetNodeType() != SXMLDocument::nodeElement ||
            pMember->GetTag() != u"member") {
            continue;
        }
        // A member without an id is stored under the empty name, so several of them end up as one,
        // the last read.
        SString strName = pMember->GetAttribute(u"id", u"");
        SXMLDocument* pChild = odFirstChildElement(pMember);
        ODObject* pValue = pChild != nullptr ? odReadObjectXML(pContext, pChild) : nullptr;
        // A repeated name replaces the member read before: names stay unique.
        ReleaseThrough(pContext, Define(pContext, strName, pValue));
    }
    return 0;
}

}  // namespace Ondrel
