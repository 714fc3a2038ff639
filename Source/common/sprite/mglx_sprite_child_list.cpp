#include "common/sprite/mglx_sprite_child_list.h"

#include <string>

#include "common/sprite/mglx_sprite.h"

namespace MirelGL {

namespace {

// A key no ID has: the length part is beyond any string's length.
constexpr uint64_t kChildListNoKey = ~uint64_t{0};

}  // namespace

uint64_t MGLSpriteChildList::KeyOf(const char16_t* pwsz, uint32_t nLength) {
    uint32_t nHash = kHashStart;
    for (uint32_t i = 0; i < nLength; ++i) {
        nHash = HashStep(nHash, pwsz[i]);
    }
    return MakeKey(nHash, nLength);
}

uint64_t MGLSpriteChildList::EntryKey(uint32_t i) const {
    const MGLSprite* pChild = Get<MGLSprite>(i);
    if (pChild == nullptr) {
        return kChildListNoKey;
    }
    const SSystem::SString& strID = pChild->GetID();
    return KeyOf(strID.GetText(), strID.GetLength());
}

MGLSprite* MGLSpriteChildList::FindByID(const char16_t* pwsz, uint32_t nLength,
                                        uint64_t nKey) const {
    const uint32_t n = GetLength();
    // The keys always follow the entries; should they not, the entries
    // themselves answer.
    const bool bKeyed = m_keys.size() == n;
    const uint64_t* pKeys = m_keys.data();
    for (uint32_t i = 0; i < n; ++i) {
        if (bKeyed && pKeys[i] != nKey) {
            continue;
        }
        MGLSprite* pChild = Get<MGLSprite>(i);
        if (pChild == nullptr) {
            continue;
        }
        const SSystem::SString& strID = pChild->GetID();
        if (strID.GetLength() == nLength &&
            (nLength == 0 ||
             std::char_traits<char16_t>::compare(strID.GetText(), pwsz, nLength) == 0)) {
            return pChild;
        }
    }
    return nullptr;
}

void MGLSpriteChildList::UpdateKey(const MGLSprite* pChild) {
    const int32_t i = Find(pChild);
    if (i >= 0 && static_cast<size_t>(i) < m_keys.size()) {
        m_keys[static_cast<size_t>(i)] = EntryKey(static_cast<uint32_t>(i));
    }
}

int32_t MGLSpriteChildList::InsertShared(uint32_t i, SSystem::SObject* pObject) {
    const int32_t k = MGLReferenceList::InsertShared(i, pObject);
    if (k >= 0) {
        m_keys.insert(m_keys.begin() + k, EntryKey(static_cast<uint32_t>(k)));
    }
    return k;
}

int32_t MGLSpriteChildList::InsertOwned(uint32_t i, VSLObject* pObject) {
    const int32_t k = MGLReferenceList::InsertOwned(i, pObject);
    if (k >= 0) {
        m_keys.insert(m_keys.begin() + k, EntryKey(static_cast<uint32_t>(k)));
    }
    return k;
}

void MGLSpriteChildList::Clear(uint32_t i) {
    if (i < m_keys.size()) {
        m_keys[i] = kChildListNoKey;
    }
    MGLReferenceList::Clear(i);
}

VSLObject* MGLSpriteChildList::Take(uint32_t i) {
    if (i < m_keys.size() && i < GetLength()) {
        m_keys.erase(m_keys.begin() + i);
    }
    return MGLReferenceList::Take(i);
}

void MGLSpriteChildList::RemoveAt(uint32_t i) {
    // The key goes first: the entry's owned object dies inside RemoveAt
    // and may look at the list.
    if (i < m_keys.size() && i < GetLength()) {
        m_keys.erase(m_keys.begin() + i);
    }
    MGLReferenceList::RemoveAt(i);
}

void MGLSpriteChildList::RemoveEmpty() {
    MGLReferenceList::RemoveEmpty();
    m_keys.resize(GetLength());
    for (uint32_t i = 0; i < GetLength(); ++i) {
        m_keys[i] = EntryKey(i);
    }
}

void MGLSpriteChildList::RemoveAll() {
    while (GetLength() != 0) {
        RemoveAt(GetLength() - 1);
    }
    m_keys.clear();
}

}  // namespace MirelGL
