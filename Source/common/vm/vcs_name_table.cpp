/*
 * Keeps names in the order they were added, plus a second list of their positions in sorted name
 * order, so that a name is found by bisection while its position stays put. Add files each new
 * position in that order at once; Append only marks the order stale, and the next Add or FindOrAdd
 * sorts it anew. Find does not test that mark, so after Append a caller runs RebuildIndex before
 * relying on it.
 */
#include "common/vm/vcs_name_table.h"

#include <algorithm>
#include <cstring>

namespace VCSMirel2 {

namespace {

// Puts a new name at the end of the list: its position, or -1 (the name
// deleted) when it cannot be stored.
int32_t StoreName(SSystem::SObjectArray<SSystem::SString>& names, SSystem::SString* p) {
    if (p == nullptr) {
        return -1;
    }
    uint32_t nPosition = names.Add(p);
    // A length other than one past the returned position means the list did not take the object,
    // so it is still owned here.
    if (names.GetLength() != nPosition + 1) {
        delete p;
        return -1;
    }
    return int32_t(nPosition);
}

}  // namespace

NameTable::~NameTable() = default;

// Among duplicates it stops at the first equal name the bisection meets: three equal names at
// index 0 to 2 give 1.
uint32_t NameTable::Search(const char16_t* pwszName, bool& bFound) const {
    uint32_t lo = 0;
    uint32_t hi = m_index.GetLength();
    bFound = false;
    while (lo < hi) {
        uint32_t mid = lo + (hi - lo) / 2;
        const SSystem::SString* p = m_names.GetAt(m_index[mid]);
        int nOrder = p != nullptr ? p->CompareText(pwszName) : -1;
        if (nOrder < 0) {
            lo = mid + 1;
        } else if (nOrder > 0) {
            hi = mid;
        } else {
            bFound = true;
            return mid;
        }
    }
    return lo;
}

int32_t NameTable::Find(const char16_t* pwszName) const {
    bool bFound;
    uint32_t i = Search(pwszName != nullptr ? pwszName : u"", bFound);
    return bFound ? int32_t(m_index[i]) : -1;
}

void NameTable::RebuildIndex() {
    uint32_t n = m_names.GetLength();
    m_index.SetCount(n);
    if (m_index.GetLength() != n) {
        m_index.SetCount(0);
        return;
    }
    for (uint32_t i = 0; i < n; ++i) {
        m_index[i] = i;
    }
    std::stable_sort(m_index.begin(), m_index.end(), [this](uint32_t a, uint32_t b) {
        return m_names.GetAt(a)->Compare(*m_names.GetAt(b)) < 0;
    });
    m_bIndexStale = false;
}

int32_t NameTable::Add(const char16_t* pwszName) {
    // Rebuilt before the name is stored, else the rebuild would already list the new position and
    // the insertion below would list it twice.
    if (m_bIndexStale) {
        RebuildIndex();
    }
    const char16_t* pText = pwszName != nullptr ? pwszName : u"";
    int32_t nStored = StoreName(m_names, new SSystem::SString(pText));
    if (nStored < 0) {
        return -1;
    }
    uint32_t nPosition = uint32_t(nStored);
    bool bFound;
    uint32_t i = Search(pText, bFound);
    // Equal names: the new position goes after the ones already there.
    while (i < m_index.GetLength() && m_names.GetAt(m_index[i])->CompareText(pText) == 0) {
        ++i;
    }
    uint32_t nOld = m_index.GetLength();
    m_index.SetCount(nOld + 1);
    if (m_index.GetLength() == nOld + 1) {
        // Index {2, 0} with i = 1 and new position 3 moves one 4-byte entry and becomes {2, 3, 0}.
        std::memmove(m_index.GetData() + i + 1, m_index.GetData() + i, (nOld - i) * 4);
        m_index[i] = nPosition;
    } else {
        m_bIndexStale = true;
    }
    return int32_t(nPosition);
}

int32_t NameTable::FindOrAdd(const char16_t* pwszName) {
    // Find would miss a name that was only appended, and Add would then store it a second time.
    if (m_bIndexStale) {
        RebuildIndex();
    }
    int32_t i = Find(pwszName);
    return i >= 0 ? i : Add(pwszName);
}

int32_t NameTable::Append(const char16_t* pwszName, int nLength) {
    int32_t nStored =
        StoreName(m_names, new SSystem::SString(pwszName != nullptr ? pwszName : u"", nLength));
    if (nStored >= 0) {
        m_bIndexStale = true;
    }
    return nStored;
}

void NameTable::RemoveAll() {
    m_names.RemoveAll();
    m_index.SetCount(0);
    m_bIndexStale = false;
}

}  // namespace VCSMirel2
