/*
 * Builds and edits an XML tree in memory, where a node carries a type, a tag, a text, attributes
 * and children. Short strings, attribute records and some nodes are placed in a reference-counted
 * arena, and larger or surplus strings go to the heap. Attributes stay sorted by name, so setters
 * find a place with a binary search and shift the pointer table, while typed getters parse the
 * text once and keep the number beside it under a flag. Records given back go to a list in the
 * node and are taken again before the arena is asked. Whatever points into an arena must be gone
 * or reset before the node's hold on it is released. Free functions at the end map words to values
 * and key names to codes.
 */
#include "common/system/s_xml_document.h"

#include <algorithm>
#include <cstring>

#include "common/system/s_allocator_hooks.h"
#include "common/system/s_string_parser.h"
#include "platform/core/address_sanitizer.h"

VSL_IMPLEMENT_DYNAMIC(SSystem::SXMLDocument, "SSystem::SXMLDocument", SSystem::SObject,
                      SSystem::SParserErrorTracer)

namespace SSystem {

namespace {

// As SString::CompareText (the sign), for the lookups of attribute names.
inline int XmlCompareName(const SString& str, const char16_t* pText) {
    // The name is bounded by its length and the text by its zero unit. The text is not read past
    // that zero, because a differing unit or a shared zero returns first. With the name "ab" and
    // the text "abc" the loop ends at 2, pText[2] is 'c', and the result is -1.
    const char16_t* p = str.GetBuffer();
    const uint32_t n = str.GetLength();
    for (uint32_t i = 0; i < n; ++i) {
        if (p[i] != pText[i]) {
            return p[i] < pText[i] ? -1 : 1;
        }
        if (pText[i] == 0) {
            return 1;  // the text ends at a zero unit inside the name
        }
    }
    return pText[n] != 0 ? -1 : 0;
}

// A whole number of at most fifteen digits, with or without a leading '-'
// and a trailing '.' (the writer's form of whole reals), as r: exactly what
// the number reader makes of it. False for any other text (and for "-0").
inline bool XmlWholeReal(const SString& str, double& r) {
    const char16_t* p = str.GetBuffer();
    uint32_t n = str.GetLength();
    uint32_t i = 0;
    if (n != 0 && p[0] == u'-') {
        i = 1;
    }
    // Dropping the point here lets "12." and "12" take the same path. A lone "-", "." or "-."
    // leaves no digits and fails the next test.
    if (n != 0 && p[n - 1] == u'.') {
        --n;
    }
    // Fifteen digits stay below 2^53, so the integer converts to a double without rounding. Longer
    // texts are left to the general reader.
    if (i >= n || n - i > 15) {
        return false;
    }
    int64_t v = 0;
    for (uint32_t k = i; k < n; ++k) {
        const char16_t c = p[k];
        if (c < u'0' || c > u'9') {
            return false;
        }
        v = v * 10 + (c - u'0');
    }
    // The general reader decides what a negative zero becomes, so "-0" and "-0." are turned away
    // here.
    if (i != 0 && v == 0) {
        return false;
    }
    r = i != 0 ? -static_cast<double>(v) : static_cast<double>(v);
    return true;
}

// A decimal integer of at most eighteen digits, with or without a leading
// '-', as n: exactly what the integer reader makes of it. False for any
// other text.
inline bool XmlPlainInteger(const SString& str, int64_t& n) {
    // Eighteen digits give at most 999999999999999999, which is below the int64_t limit, so
    // neither the multiplication by ten nor the negation can overflow. Unlike the real form, "-0"
    // is accepted and gives plain 0, since an integer has no signed zero.
    const char16_t* p = str.GetBuffer();
    const uint32_t nLength = str.GetLength();
    const uint32_t i = nLength != 0 && p[0] == u'-' ? 1 : 0;
    if (i >= nLength || nLength - i > 18) {
        return false;
    }
    int64_t v = 0;
    for (uint32_t k = i; k < nLength; ++k) {
        const char16_t c = p[k];
        if (c < u'0' || c > u'9') {
            return false;
        }
        v = v * 10 + (c - u'0');
    }
    n = i != 0 ? -v : v;
    return true;
}

// The first block of the arena of a node made on its own (tag and a few
// attributes).
constexpr size_t kXmlNodeArenaBytes = 480;

// Room for the first block of a node's arena, after the node in the same
// block of the heap.
constexpr size_t kXmlInlineArenaBytes = 640;
// The node that operator new has just made room for, on this thread; its
// constructor takes the room.
thread_local void* t_pXmlFreshNode = nullptr;

}  // namespace

// A heap node gets 640 bytes more than its size, and the address is left in t_pXmlFreshNode for
// the constructor that runs next. Being noexcept, it may return null, and the new expression then
// yields null without running a constructor.
void* SXMLDocument::operator new(size_t nSize) noexcept {
    // From the allocator hooks, as the strings of the tree (their thread
    // caches take and give back a block without a lock).
    if (nSize != sizeof(SXMLDocument)) {
        // Another size means a derived class, whose members would lie where the arena is expected.
        // Such an object gets no extra room and sets no mark.
        return vsl_stub_malloc(nSize);
    }
    void* p = vsl_stub_malloc(nSize + kXmlInlineArenaBytes);
    t_pXmlFreshNode = p;
    return p;
}

void SXMLDocument::operator delete(void* pBlock) {
    if (pBlock != nullptr) {
        vsl_stub_free(pBlock);
    }
}

// Tells a node with extra room behind it from one on the stack, in an arena or inside another
// object: only the address that operator new noted matches. The others start without an arena.
void SXMLDocument::TakeInlineRoom() {
    if (t_pXmlFreshNode != this) {
        return;
    }
    // The mark is cleared on use, so an object built later at the same address cannot mistake
    // other memory for its own arena room.
    t_pXmlFreshNode = nullptr;
    m_arena.m_p = SXMLArena::CreateIn(reinterpret_cast<uint8_t*>(this) + sizeof(SXMLDocument),
                                      kXmlInlineArenaBytes);
}

SXMLDocument::SXMLDocument() {
    TakeInlineRoom();
}

// The room is taken before any text is set, so the copied strings can land in this node's own
// arena. The error tracer base starts fresh instead of being copied.
SXMLDocument::SXMLDocument(const SXMLDocument& other)
    : SObject(), SParserErrorTracer(), m_nNodeType(other.m_nNodeType) {
    TakeInlineRoom();
    SetNodeText(m_strTag, other.m_strTag.GetText(), other.m_strTag.GetLength(), true);
    const SString& strText = other.GetText();
    SetNodeText(m_strText, strText.GetText(), strText.GetLength(), false);
    CopyAttributes(other);
    m_children.AssignDocuments(other.m_children);
}

SXMLDocument::~SXMLDocument() {
    for (uint32_t i = 0; i < m_attributes.m_nLength; ++i) {
        ATTRIBUTE_RECORD* p = m_attributes.m_ppData[i];
        // A record whose strings both point into the arena holds nothing
        // else: its room goes with the arena.
        if (!p->m_strName.IsBorrowed() || !p->m_value->m_strText.IsBorrowed()) {
            p->~ATTRIBUTE_RECORD();
        }
    }
    // The records are destroyed or abandoned to the arena by now, so the count is cleared to keep
    // anything later from walking them.
    m_attributes.m_nLength = 0;
}

// A destroying delete receives the node before its destructor has run, which is what lets it read
// m_bInArena and choose how the memory goes back. A heap node and the arena room behind it are one
// block and are freed together.
void SXMLDocument::operator delete(SXMLDocument* pNode, std::destroying_delete_t) {
    if (!pNode->m_bInArena) {
        pNode->~SXMLDocument();
        operator delete(static_cast<void*>(pNode));
        return;
    }
    // The node's memory is the arena's: the node's own hold is kept until
    // the node is gone (nothing of the node reads the arena on the way).
    SXMLArena* pArena = pNode->m_arena.m_p;
    // The hold is moved out of the node so that it is given back once, by the Release at the end.
    // That call comes last because it may end the arena, and with it the memory that the
    // destructor and Retire still work on.
    pNode->m_arena.m_p = nullptr;
    pNode->~SXMLDocument();
    SXMLArena::Retire(pNode, sizeof(SXMLDocument));
    pArena->Release();
}

// Does nothing: a node ends through delete, not through this call.
void SXMLDocument::ReleaseObject() {}

const char16_t* SXMLDocument::GetName() const {
    return u"xml parser";
}

SXMLArena* SXMLDocument::MakeArena() {
    // The old pointer is overwritten without a Release, so this is for a node that has no arena
    // yet. 480 bytes are asked for as the first block.
    m_arena.m_p = SXMLArena::Create(kXmlNodeArenaBytes, false);
    return m_arena.m_p;
}

void SXMLDocument::SetArena(SXMLArena* pArena) {
    // A node that lives in an arena keeps it for life, since its hold is what keeps its own memory
    // there.
    if (m_arena.m_p == pArena || m_bInArena) {
        return;
    }
    // The new arena is held before the old one is let go. Strings and records are not moved
    // across, so nothing in the node may still depend on the old arena alone.
    if (pArena != nullptr) {
        pArena->AddRef();
    }
    SXMLArena* pOld = m_arena.m_p;
    m_arena.m_p = pArena;
    if (pOld != nullptr) {
        pOld->Release();
    }
}

// Without an arena, or when it has no room, the node comes from the heap and then does not hold
// pArena. A caller that wants to put more of the node into pArena must compare m_arena first, as
// AppendElement does.
SXMLDocument* SXMLDocument::NewInArena(SXMLArena* pArena) {
    void* p = pArena != nullptr ? pArena->Allocate(sizeof(SXMLDocument)) : nullptr;
    if (p == nullptr) {
        return new SXMLDocument;
    }
    auto* pNode = new (p) SXMLDocument;
    pNode->m_bInArena = true;
    pNode->m_arena.m_p = pArena;
    // The node's own hold, which the destroying delete gives back.
    pArena->AddRef();
    return pNode;
}

// The single way by which most strings of a node are set. It tries, in order, clearing, writing
// over the present units, a copy in the arena, and a string with its own buffer. The units are
// copied in each case, so the source may belong to another node.
void SXMLDocument::SetNodeText(SXMLText& str, const char16_t* p, uint32_t n, bool bName) {
    if (n == 0) {
        str.Clear();
        return;
    }
    // Names are left out because interned units can be shared: writing over one name would change
    // the others that borrow it.
    if (!bName && str.Overwrite(p, n)) {
        return;
    }
    if (n <= kArenaTextUnits) {
        SXMLArena* pArena = GetArena();
        // Once too much of the arena is abandoned text, new text goes to the heap, which keeps
        // repeated changes to one node from growing the arena without end.
        if (pArena != nullptr && !pArena->WasteExceeded()) {
            char16_t* q = bName ? pArena->InternName(p, n) : pArena->CopyText(p, n);
            if (q != nullptr) {
                if (str.IsBorrowed()) {
                    // Replaced units are not reclaimed, only counted. A borrowed text of 7 units
                    // has a capacity of 8 with its zero and adds 16 bytes of waste.
                    pArena->AddWaste(static_cast<size_t>(str.GetCapacity()) * sizeof(char16_t));
                }
                str.Borrow(q, n, n + 1);
                return;
            }
        }
    }
    str.AssignOwned(p, n);
}

void SXMLDocument::SetReadName(SXMLText& str, const char16_t* p, uint32_t n) {
    // A name of a read: interned in the read's arena (which never has a
    // buffer of its own to replace here).
    SXMLArena* pArena = m_arena.m_p;
    // The short way holds only for a string that has no buffer yet, so there is no waste to count.
    // m_arena is read as it stands, without asking GetArena, and any other case goes through
    // SetNodeText.
    if (n != 0 && n <= kArenaTextUnits && pArena != nullptr && !str.IsBorrowed() &&
        str.GetBuffer() == nullptr && !pArena->WasteExceeded()) {
        if (char16_t* q = pArena->InternName(p, n)) {
            str.Borrow(q, n, n + 1);
            return;
        }
    }
    SetNodeText(str, p, n, true);
}

void SXMLDocument::SetTag(const char16_t* pwszTag) {
    SetNodeText(m_strTag, pwszTag, vslTextLength(pwszTag), true);
}

void SXMLDocument::SetText(const char16_t* pwszText) {
    DropTextBytes();
    SetNodeText(m_strText, pwszText, vslTextLength(pwszText), false);
}

// Strings, records and children are dropped first and the arena last, because the first three may
// still point into it.
void SXMLDocument::RemoveAll() {
    m_nNodeType = nodeDocument;
    m_strTag.Clear();
    DropTextBytes();
    m_strText.Clear();
    ClearAttributes();
    m_children.RemoveAll();
    // A node placed in an arena keeps its hold even when emptied, as its own memory lies there.
    if (!m_bInArena && m_arena.m_p != nullptr) {
        // Nothing of this node points into the arena any more.
        SXMLArena* pOld = m_arena.m_p;
        m_arena.m_p = nullptr;
        // The pointer table and the list of free records lie in the arena too. Left set, they
        // would dangle after the Release and the next attribute would be written into freed
        // memory.
        m_attributes.m_ppData = nullptr;
        m_attributes.m_nCapacity = 0;
        m_attributes.m_pFree = nullptr;
        pOld->Release();
    }
}

void SXMLDocument::Assign(const SXMLDocument& other) {
    // Without this test the node would drop its own text while reading from it.
    if (this == &other) {
        return;
    }
    m_nNodeType = other.m_nNodeType;
    SetNodeText(m_strTag, other.m_strTag.GetText(), other.m_strTag.GetLength(), true);
    const SString& strText = other.GetText();
    DropTextBytes();
    SetNodeText(m_strText, strText.GetText(), strText.GetLength(), false);
    CopyAttributes(other);
    m_children.AssignDocuments(other.m_children);
}

// ---------------------------------------------------------------------------
// attribute records

int32_t SXMLDocument::AttributeMap::Search(const char16_t* pwszName, bool& bFound) const {
    // Needs the records in ascending order. When nothing matches, the result is the index where
    // the name belongs. For a, c, e and the name "d": mid 1 is below, so lo is 2; mid 2 is above,
    // so hi is 1; the loop ends and gives 2.
    int32_t lo = 0;
    int32_t hi = static_cast<int32_t>(m_nLength) - 1;
    bFound = false;
    const char16_t wchFirst = pwszName[0];
    while (hi >= lo) {
        int32_t mid = (lo + hi) / 2;
        // most names differ in their first unit
        const SString& strName = m_ppData[mid]->m_strName;
        // An empty name counts as a first unit of zero, so it sorts before the others and p[0] is
        // not read from an empty string.
        const char16_t wch = strName.GetLength() != 0 ? strName.GetBuffer()[0] : char16_t(0);
        int nOrder;
        if (wch != wchFirst) {
            nOrder = wch < wchFirst ? -1 : 1;
        } else {
            nOrder = XmlCompareName(strName, pwszName);
        }
        if (nOrder < 0) {
            lo = mid + 1;
        } else if (nOrder > 0) {
            hi = mid - 1;
        } else {
            bFound = true;
            return mid;
        }
    }
    return lo;
}

SXMLDocument::ATTRIBUTE_RECORD* SXMLDocument::NewRecord() {
    // Records given back earlier are used before the arena is asked, so removing and adding
    // attributes does not keep taking new room. Null means that neither source had a record.
    void* p = m_attributes.m_pFree;
    if (p != nullptr) {
        // The link to the next free record is in the first bytes, which FreeRecord leaves
        // readable. It must be taken before the constructor writes over it.
        m_attributes.m_pFree = *static_cast<ATTRIBUTE_RECORD**>(p);
        Platform::UnpoisonMemory(p, sizeof(ATTRIBUTE_RECORD));
    } else {
        SXMLArena* pArena = GetArena();
        p = pArena != nullptr ? pArena->Allocate(sizeof(ATTRIBUTE_RECORD)) : nullptr;
        if (p == nullptr) {
            return nullptr;
        }
    }
    return new (p) ATTRIBUTE_RECORD;
}

// The destructor runs first, because the link is then written over the dead record. The room stays
// with this node, and the record freed last is reused first.
void SXMLDocument::FreeRecord(ATTRIBUTE_RECORD* pRecord) {
    pRecord->~ATTRIBUTE_RECORD();
    void* p = pRecord;
    *static_cast<ATTRIBUTE_RECORD**>(p) = m_attributes.m_pFree;
    m_attributes.m_pFree = static_cast<ATTRIBUTE_RECORD*>(p);
    // With AddressSanitizer a removed record is poisoned past its link until
    // it is taken again: a value read through a stale pointer is reported.
    Platform::PoisonMemory(static_cast<char*>(p) + sizeof(void*),
                           sizeof(ATTRIBUTE_RECORD) - sizeof(void*));
}

// Puts the record at the end without regard to order: callers either shift it into place, sort
// afterwards, or append from a sorted source. On false the map is unchanged and the record still
// belongs to the caller.
bool SXMLDocument::AppendRecord(ATTRIBUTE_RECORD* pRecord) {
    AttributeMap& map = m_attributes;
    if (map.m_nLength == map.m_nCapacity) {
        SXMLArena* pArena = GetArena();
        // The table grows 0, 4, 8, 16 and so on. Doubling a count of 2^31 would wrap to 0, and the
        // test that the new capacity is larger turns that into a failure.
        uint32_t nCapacity = map.m_nCapacity < 4 ? 4 : map.m_nCapacity * 2;
        void* p = pArena != nullptr && nCapacity > map.m_nCapacity
                      ? pArena->Allocate(sizeof(ATTRIBUTE_RECORD*) * nCapacity)
                      : nullptr;
        if (p == nullptr) {
            return false;
        }
        auto** ppNew = static_cast<ATTRIBUTE_RECORD**>(p);
        for (uint32_t k = 0; k < map.m_nLength; ++k) {
            ppNew[k] = map.m_ppData[k];
        }
        pArena->AddWaste(sizeof(ATTRIBUTE_RECORD*) * map.m_nCapacity);
        map.m_ppData = ppNew;
        map.m_nCapacity = nCapacity;
    }
    map.m_ppData[map.m_nLength++] = pRecord;
    return true;
}

// Takes over n records in one step, leaving them unsorted behind the present ones for SortRecords.
// If the table cannot be allocated they are freed, so the caller must not use them afterwards in
// either case.
void SXMLDocument::AdoptRecords(ATTRIBUTE_RECORD* const* ppRecords, uint32_t n) {
    AttributeMap& map = m_attributes;
    SXMLArena* pArena = GetArena();
    const uint32_t nTotal = map.m_nLength + n;
    void* p = pArena != nullptr ? pArena->Allocate(sizeof(ATTRIBUTE_RECORD*) * nTotal) : nullptr;
    if (p == nullptr) {
        for (uint32_t k = 0; k < n; ++k) {
            FreeRecord(ppRecords[k]);
        }
        return;
    }
    auto** ppNew = static_cast<ATTRIBUTE_RECORD**>(p);
    for (uint32_t k = 0; k < map.m_nLength; ++k) {
        ppNew[k] = map.m_ppData[k];
    }
    for (uint32_t k = 0; k < n; ++k) {
        ppNew[map.m_nLength + k] = ppRecords[k];
    }
    pArena->AddWaste(sizeof(ATTRIBUTE_RECORD*) * map.m_nCapacity);
    map.m_ppData = ppNew;
    map.m_nLength = nTotal;
    // The table fits exactly: 3 records and 2 adopted give a capacity of 5, so the next append
    // allocates one of 10.
    map.m_nCapacity = nTotal;
}

void SXMLDocument::InsertRecord(uint32_t i, ATTRIBUTE_RECORD* pRecord) {
    // A failed append frees the record and leaves the count as it was, which is how callers learn
    // of it.
    if (!AppendRecord(pRecord)) {
        FreeRecord(pRecord);
        return;
    }
    ATTRIBUTE_RECORD** pp = m_attributes.m_ppData;
    // The append has made room at the end. Inserting b at 1 into a, c, d gives a, c, d, b; then d
    // and c move up by one and b is written at 1.
    for (uint32_t k = m_attributes.m_nLength - 1; k > i; --k) {
        pp[k] = pp[k - 1];
    }
    pp[i] = pRecord;
}

// The first nFirst records must already be sorted and free of duplicates; those behind them may be
// in any order and may repeat names.
void SXMLDocument::SortRecords(uint32_t nFirst) {
    AttributeMap& map = m_attributes;
    const uint32_t n = map.m_nLength;
    if (nFirst >= n) {
        return;
    }
    ATTRIBUTE_RECORD** pp = map.m_ppData;
    auto before = [](const ATTRIBUTE_RECORD* pA, const ATTRIBUTE_RECORD* pB) {
        return XmlCompareName(pA->m_strName, pB->m_strName.GetText()) < 0;
    };
    // Names that came in strictly ascending order after the ones before
    // them are in place already.
    bool bOrdered = true;
    // Starting at nFirst also compares the last old name with the first new one. Equal neighbours
    // count as out of order, so duplicates go on to the merge.
    for (uint32_t k = nFirst != 0 ? nFirst : 1; k < n; ++k) {
        if (!before(pp[k - 1], pp[k])) {
            bOrdered = false;
            break;
        }
    }
    if (bOrdered) {
        return;
    }
    // Both steps are stable, so equal names stay in the order they were appended, which the
    // removal below relies on. With a, c sorted and c', b appended, the sort gives b, c', the
    // merge gives a, b, c, c', and c is freed.
    std::stable_sort(pp + nFirst, pp + n, before);
    std::inplace_merge(pp, pp + nFirst, pp + n, before);
    // Of equal names the one appended last stays.
    uint32_t nKept = 0;
    for (uint32_t i = 0; i < n; ++i) {
        if (i + 1 < n && XmlCompareName(pp[i]->m_strName, pp[i + 1]->m_strName.GetText()) == 0) {
            FreeRecord(pp[i]);
            continue;
        }
        pp[nKept++] = pp[i];
    }
    map.m_nLength = nKept;
}

// The pointer table and its capacity are kept, and the records go to the free list, so filling the
// node again can reuse both.
void SXMLDocument::ClearAttributes() {
    for (uint32_t i = 0; i < m_attributes.m_nLength; ++i) {
        FreeRecord(m_attributes.m_ppData[i]);
    }
    m_attributes.m_nLength = 0;
}

void SXMLDocument::CopyAttributes(const SXMLDocument& other) {
    if (this == &other) {
        return;
    }
    ClearAttributes();
    // The source is sorted, so appending in its order keeps this map sorted without a search. If
    // room runs out the copy ends early and holds the leading attributes.
    for (const ATTRIBUTE_RECORD* pSource : other.m_attributes) {
        ATTRIBUTE_RECORD* p = NewRecord();
        if (p == nullptr) {
            break;
        }
        SetNodeText(p->m_strName, pSource->m_strName.GetText(), pSource->m_strName.GetLength(),
                    true);
        const ATTRIBUTE_VALUE& from = *pSource->m_value;
        ATTRIBUTE_VALUE& to = *p->m_value;
        SetNodeText(to.m_strText, from.m_strText.GetText(), from.m_strText.GetLength(), false);
        // The parsed numbers go along with the flags that vouch for them, so the copy need not
        // parse again.
        to.m_nFlags = from.m_nFlags;
        to.m_nInteger = from.m_nInteger;
        to.m_nHex = from.m_nHex;
        to.m_rReal = from.m_rReal;
        if (!AppendRecord(p)) {
            FreeRecord(p);
            break;
        }
    }
}

// ---------------------------------------------------------------------------
// attributes

SXMLDocument::ATTRIBUTE_VALUE* SXMLDocument::FindValue(const char16_t* pwszName) const {
    return pwszName != nullptr ? m_attributes.Lookup(pwszName) : nullptr;
}

// The string belongs to the record, so the pointer must not be used after the attribute is
// removed.
const SString* SXMLDocument::FindAttribute(const char16_t* pwszName) const {
    ATTRIBUTE_VALUE* p = FindValue(pwszName);
    return p != nullptr ? &p->m_strText : nullptr;
}

SString SXMLDocument::GetAttribute(const char16_t* pwszName, const char16_t* pwszDefault) const {
    const SString* p = FindAttribute(pwszName);
    // An attribute that is present but empty gives an empty string; the default is for a missing
    // one.
    if (p != nullptr) {
        return *p;
    }
    return pwszDefault != nullptr ? SString(pwszDefault) : SString();
}

// Not const, because the first successful parse is stored in the value and later calls return it.
// A failed parse is not remembered and is tried again on the next call.
int64_t SXMLDocument::GetAttributeInteger(const char16_t* pwszName, int64_t nDefault) {
    ATTRIBUTE_VALUE* p = FindValue(pwszName);
    if (p == nullptr) {
        return nDefault;
    }
    if ((p->m_nFlags & ATTRIBUTE_VALUE::flagInteger) == 0) {
        bool bError = true;
        int64_t n = 0;
        if (XmlPlainInteger(p->m_strText, n)) {
            bError = false;
        } else {
            // An empty text skips the parser and leaves bError true, so the default is returned
            // instead of 0.
            n = p->m_strText.IsEmpty() ? 0 : p->m_strText.ParseInteger(10, true, &bError);
        }
        if (bError) {
            return nDefault;
        }
        p->m_nInteger = n;
        p->m_nFlags |= ATTRIBUTE_VALUE::flagInteger;
    }
    return p->m_nInteger;
}

// Has its own flag and field beside the decimal ones, since the same text means two numbers: "10"
// is 16 here and 10 in GetAttributeInteger.
uint64_t SXMLDocument::GetAttributeHex(const char16_t* pwszName, uint64_t nDefault) {
    ATTRIBUTE_VALUE* p = FindValue(pwszName);
    if (p == nullptr) {
        return nDefault;
    }
    if ((p->m_nFlags & ATTRIBUTE_VALUE::flagHex) == 0) {
        bool bError = true;
        int64_t n = p->m_strText.IsEmpty() ? 0 : p->m_strText.ParseInteger(16, false, &bError);
        if (bError) {
            return nDefault;
        }
        p->m_nHex = static_cast<uint64_t>(n);
        p->m_nFlags |= ATTRIBUTE_VALUE::flagHex;
    }
    return p->m_nHex;
}

int64_t SXMLDocument::GetAttributeNumber(const char16_t* pwszName, int64_t nDefault) const {
    const SString* p = FindAttribute(pwszName);
    if (p == nullptr) {
        return nDefault;
    }
    // Reads C-style number forms through the parser, with the kind found by CheckNumber passed on
    // to ReadInteger. Nothing is stored in the value, so the method can be const but parses on
    // each call.
    SStringParser parser;
    parser.AttachBuffer(p->GetText(), static_cast<int>(p->GetLength()));
    int nCode = parser.CheckNumber(SStringParser::ctrlCStyleNumber);
    if (nCode == SStringParser::numberInvalid) {
        return nDefault;
    }
    return parser.ReadInteger(nCode);
}

double SXMLDocument::GetAttributeReal(const char16_t* pwszName, double rDefault) {
    ATTRIBUTE_VALUE* p = FindValue(pwszName);
    if (p == nullptr) {
        return rDefault;
    }
    if ((p->m_nFlags & ATTRIBUTE_VALUE::flagReal) == 0) {
        bool bError = true;
        double r = 0.0;
        // Whole numbers in the form FormatRealUnits writes, such as "250.", are read here without
        // the general parser.
        if (XmlWholeReal(p->m_strText, r)) {
            bError = false;
        } else {
            r = p->m_strText.IsEmpty() ? 0.0 : p->m_strText.ParseReal(&bError);
        }
        if (bError) {
            return rDefault;
        }
        p->m_rReal = r;
        p->m_nFlags |= ATTRIBUTE_VALUE::flagReal;
    }
    return p->m_rReal;
}

int64_t SXMLDocument::GetAttributeEnum(const char16_t* pwszName, const NamedValue* pTable,
                                       int64_t nDefault) const {
    const SString* p = FindAttribute(pwszName);
    if (p == nullptr) {
        return nDefault;
    }
    // A word that is not in the table gives the default too, so a caller cannot tell it from a
    // missing attribute.
    return vslLookupEnumValue(pTable, p->GetText(), nDefault);
}

// Ors together the values of the words found. With A as 1 and C as 4, "A|C" gives 5. Unknown words
// are skipped, and a missing attribute gives 0.
uint64_t SXMLDocument::GetAttributeFlags(const char16_t* pwszName, const NamedValue* pTable) const {
    const SString* p = FindAttribute(pwszName);
    if (p == nullptr || pTable == nullptr) {
        return 0;
    }
    SStringParser parser;
    parser.AttachBuffer(p->GetText(), static_cast<int>(p->GetLength()));
    uint64_t nFlags = 0;
    SString strToken;
    while (!parser.IsEnd()) {
        if (parser.ReadToken(strToken) == SStringParser::tokenInvalid) {
            break;
        }
        // The index tells a known word whose value is 0 from an unknown one, which the returned
        // value alone cannot do.
        int32_t nIndex = -1;
        int64_t nValue = vslLookupEnumValue(pTable, strToken.GetText(), 0, &nIndex);
        if (nIndex >= 0) {
            nFlags |= static_cast<uint64_t>(nValue);
        }
        parser.AcceptChar(u",|");
    }
    return nFlags;
}

int32_t SXMLDocument::PlaceName(const char16_t* pwszName, bool& bFound) const {
    // Names written in ascending order (the usual way an element is made)
    // go after the last one: one comparison instead of a search.
    const uint32_t n = m_attributes.m_nLength;
    // The last name must be strictly below the new one. An equal name falls through to the search,
    // which reports it as found.
    if (n != 0 && XmlCompareName(m_attributes.m_ppData[n - 1]->m_strName, pwszName) < 0) {
        bFound = false;
        return static_cast<int32_t>(n);
    }
    return m_attributes.Search(pwszName, bFound);
}

// Finds or creates the value without touching its text or flags, which are left to the caller.
// Null means a null name or no room.
SXMLDocument::ATTRIBUTE_VALUE* SXMLDocument::StoreValue(const char16_t* pwszName) {
    if (pwszName == nullptr) {
        return nullptr;
    }
    bool bFound;
    int32_t i = PlaceName(pwszName, bFound);
    if (bFound) {
        return m_attributes.m_ppData[i]->m_value;
    }
    ATTRIBUTE_RECORD* p = NewRecord();
    if (p == nullptr) {
        return nullptr;
    }
    SetNodeText(p->m_strName, pwszName, vslTextLength(pwszName), true);
    const uint32_t nOld = m_attributes.m_nLength;
    InsertRecord(static_cast<uint32_t>(i), p);
    // On failure InsertRecord has already freed the record, so the unchanged count is the sign to
    // go by and p must not be read.
    return m_attributes.m_nLength != nOld ? p->m_value : nullptr;
}

// Stores the text but not the flags: the caller must set m_nFlags afterwards, or a number parsed
// from the former text would still be taken as current.
SXMLDocument::ATTRIBUTE_VALUE* SXMLDocument::StoreValueText(const char16_t* pwszName,
                                                            const char16_t* pText, uint32_t nText) {
    if (pwszName == nullptr) {
        return nullptr;
    }
    bool bFound;
    const int32_t i = PlaceName(pwszName, bFound);
    // A free record is preferred to new room, so the single block is used only when the list is
    // empty.
    if (!bFound && m_attributes.m_pFree == nullptr && nText <= kArenaTextUnits) {
        // A new name: its record, name and value in one block of the arena.
        uint32_t nName = 0;
        // Counting stops one past the limit, so a very long name is not walked to its end just to
        // be turned down.
        while (pwszName[nName] != 0 && nName <= kArenaTextUnits) {
            ++nName;
        }
        SXMLArena* pArena = GetArena();
        if (nName <= kArenaTextUnits && pArena != nullptr && !pArena->WasteExceeded()) {
            // Sizes are rounded up to 8 so that the name and value start aligned. The name "id"
            // needs (2 + 1) * 2 = 6 bytes and takes 8; the value "42" needs 6 and, being last, is
            // not rounded.
            const size_t nRecord = (sizeof(ATTRIBUTE_RECORD) + 7) & ~size_t(7);
            const size_t nNameBytes =
                ((static_cast<size_t>(nName) + 1) * sizeof(char16_t) + 7) & ~size_t(7);
            auto* pRoom = static_cast<uint8_t*>(pArena->Allocate(
                nRecord + nNameBytes + (static_cast<size_t>(nText) + 1) * sizeof(char16_t)));
            if (pRoom != nullptr) {
                auto* pRecord = new (pRoom) ATTRIBUTE_RECORD;
                auto* pName = reinterpret_cast<char16_t*>(pRoom + nRecord);
                auto* pValue = reinterpret_cast<char16_t*>(pRoom + nRecord + nNameBytes);
                std::memcpy(pName, pwszName, static_cast<size_t>(nName) * sizeof(char16_t));
                pName[nName] = 0;
                if (nText != 0) {
                    std::memcpy(pValue, pText, static_cast<size_t>(nText) * sizeof(char16_t));
                }
                pValue[nText] = 0;
                pRecord->m_strName.Borrow(pName, nName, nName + 1);
                // An empty value stays as the constructor left it instead of borrowing a buffer
                // that holds only the zero.
                if (nText != 0) {
                    pRecord->m_value->m_strText.Borrow(pValue, nText, nText + 1);
                }
                const uint32_t nOld = m_attributes.m_nLength;
                InsertRecord(static_cast<uint32_t>(i), pRecord);
                return m_attributes.m_nLength != nOld ? pRecord->m_value : nullptr;
            }
        }
    }
    // Reached for a name that exists, a free record, a long name or value, or an arena that is
    // full or too wasted. SetNodeText then picks the storage for each string.
    ATTRIBUTE_VALUE* p = nullptr;
    if (bFound) {
        p = m_attributes.m_ppData[i]->m_value;
    } else {
        ATTRIBUTE_RECORD* pRecord = NewRecord();
        if (pRecord == nullptr) {
            return nullptr;
        }
        SetNodeText(pRecord->m_strName, pwszName, vslTextLength(pwszName), true);
        const uint32_t nOld = m_attributes.m_nLength;
        InsertRecord(static_cast<uint32_t>(i), pRecord);
        if (m_attributes.m_nLength == nOld) {
            return nullptr;
        }
        p = pRecord->m_value;
    }
    SetValueText(*p, pText, nText);
    return p;
}

void SXMLDocument::SetValueText(ATTRIBUTE_VALUE& value, const char16_t* p, uint32_t n) {
    SetNodeText(value.m_strText, p, n, false);
}

void SXMLDocument::SetAttribute(const char16_t* pwszName, const char16_t* pwszText) {
    ATTRIBUTE_VALUE* p = StoreValueText(pwszName, pwszText, vslTextLength(pwszText));
    if (p != nullptr) {
        // Plain assignment, not an or: the flags of numbers parsed from the old text must go.
        p->m_nFlags = ATTRIBUTE_VALUE::flagText;
    }
}

void SXMLDocument::SetAttributeInteger(const char16_t* pwszName, int64_t nValue) {
    // The longest decimal, -9223372036854775808, takes 20 units, well within the room.
    char16_t units[80];
    const uint32_t n = SString::FormatIntegerUnits(units, nValue, 0, 10);
    ATTRIBUTE_VALUE* p = StoreValueText(pwszName, units, n);
    if (p != nullptr) {
        // Text and number are stored together, so reading the integer back needs no parse. The hex
        // and real flags are dropped, as they described the old text.
        p->m_nFlags = ATTRIBUTE_VALUE::flagText | ATTRIBUTE_VALUE::flagInteger;
        p->m_nInteger = nValue;
    }
}

void SXMLDocument::SetAttributeHex(const char16_t* pwszName, uint64_t nValue) {
    char16_t units[80];
    const uint32_t n = SString::FormatHexUnits(units, nValue, 0);
    ATTRIBUTE_VALUE* p = StoreValueText(pwszName, units, n);
    if (p != nullptr) {
        p->m_nFlags = ATTRIBUTE_VALUE::flagText | ATTRIBUTE_VALUE::flagHex;
        p->m_nHex = nValue;
    }
}

// Returns the count of units and writes no closing zero. The range is tested before the cast,
// because converting a double outside int32_t is undefined; a NaN fails these comparisons and goes
// to the general form.
uint32_t SXMLDocument::FormatRealUnits(char16_t* pOut, double rValue) {
    // A whole number of fewer than ten digits: its digits and the point, as
    // SString::SetReal writes it (an exact integer leaves no fraction digit;
    // a negative zero is written as zero).
    if (rValue > -1e9 && rValue < 1e9 &&
        rValue == static_cast<double>(static_cast<int32_t>(rValue))) {
        const int32_t nWhole = static_cast<int32_t>(rValue);
        uint32_t n = 0;
        uint32_t v = static_cast<uint32_t>(nWhole);
        if (nWhole < 0) {
            pOut[n++] = u'-';
            // Unsigned subtraction gives the magnitude. For -42 v is 2^32 - 42 and becomes 42; the
            // digits come out as 2, 4 and are written in reverse, giving "-42.".
            v = 0U - v;
        }
        char16_t digits[10];
        uint32_t nCount = 0;
        do {
            digits[nCount++] = static_cast<char16_t>(u'0' + v % 10);
            v /= 10;
        } while (v != 0);
        while (nCount > 0) {
            pOut[n++] = digits[--nCount];
        }
        pOut[n++] = u'.';
        return n;
    }
    // The formatting room of the thread, kept from call to call.
    static thread_local SString t_strReal;
    SString& str = t_strReal;
    str.SetReal(rValue, 0);
    // The output buffer holds kRealUnits, so a longer text is cut to that.
    const uint32_t n = str.GetLength() < kRealUnits ? str.GetLength() : kRealUnits;
    std::memcpy(pOut, str.GetText(), static_cast<size_t>(n) * sizeof(char16_t));
    return n;
}

void SXMLDocument::SetAttributeReal(const char16_t* pwszName, double rValue) {
    char16_t units[kRealUnits];
    const uint32_t n = FormatRealUnits(units, rValue);
    ATTRIBUTE_VALUE* p = StoreValueText(pwszName, units, n);
    if (p != nullptr) {
        p->m_nFlags = ATTRIBUTE_VALUE::flagText | ATTRIBUTE_VALUE::flagReal;
        // The number itself is kept, so reading it back does not depend on how many digits the
        // text has.
        p->m_rReal = rValue;
    }
}

// A value with no word in the table removes the attribute and returns 1, so a stale word does not
// stay behind; 0 means it was stored.
int SXMLDocument::SetAttributeEnum(const char16_t* pwszName, const NamedValue* pTable,
                                   int64_t nValue) {
    const char16_t* pwszWord = vslLookupEnumName(pTable, nValue);
    if (pwszWord == nullptr) {
        RemoveAttribute(pwszName);
        return 1;
    }
    SetAttribute(pwszName, pwszWord);
    return 0;
}

int SXMLDocument::SetAttributeFlags(const char16_t* pwszName, const NamedValue* pTable,
                                    uint64_t nValue) {
    // The words are put together on the stack; a text too long for it goes
    // into a string instead.
    char16_t units[256];
    uint32_t nUnits = 0;
    SString str;
    bool bLong = false;
    auto append = [&](const char16_t* pText, uint32_t n) {
        // On the first overflow the units gathered so far move into the string, and later words
        // are appended there. The test comes before the copy, so the stack buffer is not overrun.
        if (!bLong && nUnits + n > sizeof(units) / sizeof(units[0])) {
            bLong = true;
            str.AssignText(units, static_cast<int>(nUnits));
        }
        if (bLong) {
            str.AppendText(pText, static_cast<int>(n));
        } else {
            std::memcpy(units + nUnits, pText, static_cast<size_t>(n) * sizeof(char16_t));
            nUnits += n;
        }
    };
    // Holds the bits not yet named. An entry matches only if its bits are all still there, and
    // they are then taken out, so table order counts: for the value 3, ALL = 3 ahead of A = 1
    // gives "ALL", while A and B = 2 ahead of it give "A B".
    uint64_t nRest = nValue;
    for (const NamedValue* p = pTable; p != nullptr && p->m_pwszName != nullptr; ++p) {
        uint64_t nBits = static_cast<uint64_t>(p->m_nValue);
        if (nBits == 0) {
            // The loop ends as soon as the rest reaches 0, so a rest of 0 here means the value was
            // 0 from the start. Only then is the word for zero written.
            if (nRest == 0) {
                bLong = false;
                nUnits = 0;
                append(p->m_pwszName, vslTextLength(p->m_pwszName));
                break;
            }
            continue;
        }
        if ((nRest & nBits) == nBits) {
            if (bLong ? !str.IsEmpty() : nUnits != 0) {
                append(u" ", 1);
            }
            append(p->m_pwszName, vslTextLength(p->m_pwszName));
            nRest &= ~nBits;
            if (nRest == 0) {
                break;
            }
        }
    }
    ATTRIBUTE_VALUE* p = bLong ? StoreValueText(pwszName, str.GetText(), str.GetLength())
                               : StoreValueText(pwszName, units, nUnits);
    if (p != nullptr) {
        p->m_nFlags = ATTRIBUTE_VALUE::flagText;
    }
    // Returns 1 if some bits had no word; the words that were found are stored all the same. For 9
    // with only A = 1 in the table the text is "A" and the result 1.
    return nRest != 0 ? 1 : 0;
}

void SXMLDocument::RemoveAttribute(const char16_t* pwszName) {
    if (pwszName == nullptr) {
        return;
    }
    int32_t i = m_attributes.FindIndex(pwszName);
    if (i >= 0) {
        ATTRIBUTE_RECORD** pp = m_attributes.m_ppData;
        ATTRIBUTE_RECORD* pRecord = pp[i];
        // The later pointers move down by one, which keeps the order the binary search needs.
        for (uint32_t k = static_cast<uint32_t>(i) + 1; k < m_attributes.m_nLength; ++k) {
            pp[k - 1] = pp[k];
        }
        --m_attributes.m_nLength;
        FreeRecord(pRecord);
    }
}

// ---------------------------------------------------------------------------
// children

int32_t SXMLDocument::FindChild(int32_t nType, const char16_t* pwszTag, uint32_t nStart) const {
    const char16_t* pwszWanted = pwszTag != nullptr ? pwszTag : u"";
    uint32_t n = m_children.GetLength();
    for (uint32_t i = nStart; i < n; ++i) {
        const SXMLDocument* p = m_children[i];
        if (p != nullptr && p->m_nNodeType == nType && p->m_strTag.CompareText(pwszWanted) == 0) {
            return static_cast<int32_t>(i);
        }
    }
    return -1;
}

SXMLDocument* SXMLDocument::GetChildElement(const char16_t* pwszTag) const {
    int32_t i = FindChild(nodeElement, pwszTag, 0);
    return i >= 0 ? m_children[static_cast<uint32_t>(i)] : nullptr;
}

// Gives the first text or CDATA child and does not join later ones: in "a<b/>c" the result is "a".
const SString* SXMLDocument::FindTextContent() const {
    for (const SXMLDocument* p : m_children) {
        if (p != nullptr && (p->m_nNodeType == nodeText || p->m_nNodeType == nodeCDATA)) {
            return &p->GetText();
        }
    }
    return nullptr;
}

const SXMLDocument* SXMLDocument::FindTextNode() const {
    for (const SXMLDocument* p : m_children) {
        if (p != nullptr && (p->m_nNodeType == nodeText || p->m_nNodeType == nodeCDATA)) {
            return p;
        }
    }
    return nullptr;
}

// Null stands both for a missing child and for a child that has no text of its own.
const SString* SXMLDocument::GetChildText(const char16_t* pwszTag) const {
    const SXMLDocument* pChild = GetChildElement(pwszTag);
    return pChild != nullptr ? pChild->FindTextContent() : nullptr;
}

SXMLDocument* SXMLDocument::AppendChild(SXMLDocument* pChild) {
    if (pChild != nullptr) {
        m_children.Add(pChild);
    }
    return pChild;
}

// Places the child in this node's arena when that arena can be shared; otherwise the child comes
// from the heap with its own room.
SXMLDocument* SXMLDocument::AppendElement(const char16_t* pwszTag) {
    // An arena placed in this node's own room goes with this node: no other
    // node may hold it.
    SXMLArena* pArena = GetArena();
    const bool bShared = pArena != nullptr && !pArena->IsInline();
    SXMLDocument* p = bShared ? NewInArena(pArena) : new SXMLDocument;
    if (p == nullptr) {
        return nullptr;
    }
    p->m_nNodeType = nodeElement;
    uint32_t n = 0;
    // Counting stops one past the limit; a longer tag is left to SetTag, which measures it itself.
    while (pwszTag != nullptr && pwszTag[n] != 0 && n <= kArenaTextUnits) {
        ++n;
    }
    // the tag copied straight into the shared arena
    char16_t* q = bShared && p->m_arena.m_p == pArena && n != 0 && n <= kArenaTextUnits &&
                          !pArena->WasteExceeded()
                      ? pArena->CopyText(pwszTag, n)
                      : nullptr;
    // The tag is borrowed only if the child holds this arena. If NewInArena fell back to the heap,
    // it does not, and borrowed units could vanish under it.
    if (q != nullptr) {
        p->m_strTag.Borrow(q, n, n + 1);
    } else {
        p->SetTag(pwszTag);
    }
    return AppendChild(p);
}

// Returns the first child element with this tag, or appends a heap node that does not share this
// node's arena.
SXMLDocument* SXMLDocument::GetOrCreateElement(const char16_t* pwszTag) {
    SXMLDocument* p = GetChildElement(pwszTag);
    if (p == nullptr) {
        p = new SXMLDocument;
        p->m_nNodeType = nodeElement;
        p->SetTag(pwszTag);
        AppendChild(p);
    }
    return p;
}

SXMLDocument* SXMLDocument::AppendText(const char16_t* pwszText) {
    auto* p = new SXMLDocument;
    p->m_nNodeType = nodeText;
    p->SetText(pwszText);
    return AppendChild(p);
}

SXMLDocument* SXMLDocument::AppendText(SString&& strText) {
    auto* p = new SXMLDocument;
    p->m_nNodeType = nodeText;
    // A named parameter is an lvalue, so the cast is needed to pass it on as an rvalue. This
    // string skips SetNodeText and the arena.
    p->m_strText.Take(static_cast<SString&&>(strText));
    return AppendChild(p);
}

// Backslashes split the path. Each part but the last names a child element to step into; the last
// names an attribute or, failing that, a child element. For window\size\width it goes through
// window and size, then looks for width.
const SString* SXMLDocument::FindPathText(const char16_t* pwszPath) const {
    if (pwszPath == nullptr) {
        return nullptr;
    }
    const SXMLDocument* pNode = this;
    const char16_t* pSegment = pwszPath;
    SString strSegment;
    for (;;) {
        const char16_t* pEnd = pSegment;
        while (*pEnd != 0 && *pEnd != u'\\') {
            ++pEnd;
        }
        // The lookups need a closing zero, which a part in the middle of the path lacks, so it is
        // copied out first.
        strSegment.AssignText(pSegment, static_cast<int>(pEnd - pSegment));
        if (*pEnd == 0) {
            break;
        }
        pNode = pNode->GetChildElement(strSegment.GetText());
        if (pNode == nullptr) {
            return nullptr;
        }
        pSegment = pEnd + 1;
    }
    const SString* pAttribute = pNode->FindAttribute(strSegment.GetText());
    if (pAttribute != nullptr) {
        return pAttribute;
    }
    const SXMLDocument* pChild = pNode->GetChildElement(strSegment.GetText());
    // Stricter than GetChildText: the element must have exactly one child, and that child must be
    // text or CDATA.
    if (pChild != nullptr && pChild->m_children.GetLength() == 1) {
        const SXMLDocument* pText = pChild->m_children[0];
        if (pText != nullptr &&
            (pText->m_nNodeType == nodeText || pText->m_nNodeType == nodeCDATA)) {
            return &pText->GetText();
        }
    }
    return nullptr;
}

SString SXMLDocument::GetPathText(const char16_t* pwszPath, const char16_t* pwszDefault) const {
    const SString* p = FindPathText(pwszPath);
    if (p != nullptr) {
        return *p;
    }
    return pwszDefault != nullptr ? SString(pwszDefault) : SString();
}

// ---------------------------------------------------------------------------
// tables

int64_t vslLookupEnumValue(const NamedValue* pTable, const char16_t* pwszName, int64_t nDefault,
                           int32_t* pIndex) {
    // Set before the other tests, so a null table, a null name and an unknown word all report -1.
    if (pIndex != nullptr) {
        *pIndex = -1;
    }
    if (pTable == nullptr || pwszName == nullptr) {
        return nDefault;
    }
    // An entry with a null name ends the table, so a table without one would be read past its end.
    // The first match wins.
    for (int32_t i = 0; pTable[i].m_pwszName != nullptr; ++i) {
        if (vslCompareText(pTable[i].m_pwszName, pwszName) == 0) {
            if (pIndex != nullptr) {
                *pIndex = i;
            }
            return pTable[i].m_nValue;
        }
    }
    return nDefault;
}

const char16_t* vslLookupEnumName(const NamedValue* pTable, int64_t nValue) {
    if (pTable == nullptr) {
        return nullptr;
    }
    // If several entries share a value, the first one's name is used for writing, while each of
    // the names can still be read.
    for (const NamedValue* p = pTable; p->m_pwszName != nullptr; ++p) {
        if (p->m_nValue == nValue) {
            return p->m_pwszName;
        }
    }
    return nullptr;
}

namespace {

// Two names may share a code, as LClick and LButton do, because lookups go only from name to code.
struct KeyName {
    const char16_t* m_pwszName;
    uint32_t m_nCode;
};

// Names other than the letters and digits, which map to their ASCII codes.
constexpr KeyName kKeyNames[] = {
    {u"LClick", 0x01},
    {u"LButton", 0x01},
    {u"RClick", 0x02},
    {u"RButton", 0x02},
    {u"MClick", 0x04},
    {u"MButton", 0x04},
    {u"BackSpace", 0x08},
    {u"Tab", 0x09},
    {u"Return", 0x0D},
    {u"Shift", 0x10},
    {u"Control", 0x11},
    {u"Menu", 0x12},
    {u"Pause", 0x13},
    {u"Capital", 0x14},
    {u"Escape", 0x1B},
    {u"Space", 0x20},
    {u"PageUp", 0x21},
    {u"PageDown", 0x22},
    {u"End", 0x23},
    {u"Home", 0x24},
    {u"Left", 0x25},
    {u"Up", 0x26},
    {u"Right", 0x27},
    {u"Down", 0x28},
    {u"Insert", 0x2D},
    {u"Delete", 0x2E},
    {u"Help", 0x2F},
    {u"NumPad0", 0x60},
    {u"NumPad1", 0x61},
    {u"NumPad2", 0x62},
    {u"NumPad3", 0x63},
    {u"NumPad4", 0x64},
    {u"NumPad5", 0x65},
    {u"NumPad6", 0x66},
    {u"NumPad7", 0x67},
    {u"NumPad8", 0x68},
    {u"NumPad9", 0x69},
    {u"NumPadMultiply", 0x6A},
    {u"NumPadAdd", 0x6B},
    {u"NumPadSeparator", 0x6C},
    {u"NumPadSubtract", 0x6D},
    {u"NumPadDecimal", 0x6E},
    {u"NumPadDivide", 0x6F},
    {u"Function1", 0x70},
    {u"Function2", 0x71},
    {u"Function3", 0x72},
    {u"Function4", 0x73},
    {u"Function5", 0x74},
    {u"Function6", 0x75},
    {u"Function7", 0x76},
    {u"Function8", 0x77},
    {u"Function9", 0x78},
    {u"Function10", 0x79},
    {u"Function11", 0x7A},
    {u"Function12", 0x7B},
    {u"NumLock", 0x90},
    {u"Scroll", 0x91},
    {u"Play", 0xFA},
};
// 58 rows and 36 letters and digits make 94. Adding or removing a row stops the build until this
// number is changed as well.
static_assert(sizeof(kKeyNames) / sizeof(kKeyNames[0]) + 36 == 94, "94 key names");

bool EqualUpper(const char16_t* pA, const char16_t* pB) {
    for (;; ++pA, ++pB) {
        // The zero is tested after the comparison, so both texts must end together: "Tab" and
        // "Tabs" differ at the fourth unit, zero against S.
        if (vslToUpperAscii(*pA) != vslToUpperAscii(*pB)) {
            return false;
        }
        if (*pA == 0) {
            return true;
        }
    }
}

}  // namespace

uint32_t vslLookupKeyCode(const char16_t* pwszName) {
    if (pwszName == nullptr) {
        return 0;
    }
    // A single letter or digit is its own code in upper case, so "a" gives 65. Other single units
    // go on to the table, which has no one-unit names, and end as 0.
    if (pwszName[0] != 0 && pwszName[1] == 0) {
        char16_t wch = vslToUpperAscii(pwszName[0]);
        if ((wch >= u'A' && wch <= u'Z') || (wch >= u'0' && wch <= u'9')) {
            return wch;
        }
    }
    for (const KeyName& key : kKeyNames) {
        if (EqualUpper(key.m_pwszName, pwszName)) {
            return key.m_nCode;
        }
    }
    // No row has the code 0, so 0 always means an unknown or null name.
    return 0;
}

}  // namespace SSystem
