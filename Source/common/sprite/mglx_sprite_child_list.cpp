/*
 * Keeps a vector of ID keys and child pointers parallel to the inherited reference list, so that a
 * lookup compares integers before it touches a child. An insert lets the list go first and then
 * reads the new entry back through EntryOf, while a removal drops the key first. FindByID uses the
 * vector while the two lengths agree and otherwise walks the list. An ID changed on a listed child
 * is seen by the vector only after UpdateKey.
 */
#include "common/sprite/mglx_sprite_child_list.h"

#include <string>

#include "common/sprite/mglx_sprite.h"

namespace MirelGL {

uint64_t MGLSpriteChildList::KeyOf(const char16_t* pwsz, uint32_t nLength) {
    uint32_t nHash = kHashStart;
    uint64_t nPacked = 0;
    for (uint32_t i = 0; i < nLength; ++i) {
        nHash = HashStep(nHash, pwsz[i]);
        // PackStep ignores units past the third, so one pass serves both key forms and MakeKey
        // picks by length: "AB" gives 0x0002000000420041, the length above the two units.
        nPacked = PackStep(nPacked, i, pwsz[i]);
    }
    return MakeKey(nHash, nPacked, nLength);
}

MGLSpriteChildList::Keyed MGLSpriteChildList::EntryOf(uint32_t i) const {
    MGLSprite* pChild = Get<MGLSprite>(i);
    if (pChild == nullptr) {
        // The null pointer, not the key, marks an entry without a sprite: a hashed key could in
        // principle have these same bits, so FindByID tests both.
        return Keyed{~uint64_t{0}, nullptr};
    }
    const SSystem::SString& strID = pChild->GetID();
    return Keyed{KeyOf(strID.GetText(), strID.GetLength()), pChild};
}

MGLSprite* MGLSpriteChildList::FindByID(const char16_t* pwsz, uint32_t nLength,
                                        uint64_t nKey) const {
    const uint32_t n = GetLength();
    // The lengths differ between the two steps of a removal, when the key is gone but the entry
    // may still be listed.
    if (m_keyed.size() == n) {
        const bool bExact = IsExactKey(nKey);
        for (const Keyed& keyed : m_keyed) {
            if (keyed.nKey != nKey || keyed.pChild == nullptr) {
                continue;
            }
            if (bExact) {
                return keyed.pChild;
            }
            const SSystem::SString& strID = keyed.pChild->GetID();
            if (strID.GetLength() == nLength &&
                std::char_traits<char16_t>::compare(strID.GetText(), pwsz, nLength) == 0) {
                return keyed.pChild;
            }
        }
        return nullptr;
    }
    // The array always follows the entries; should it not, the entries
    // themselves answer.
    for (uint32_t i = 0; i < n; ++i) {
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
    for (Keyed& keyed : m_keyed) {
        // Cleared entries hold null, so without the second test a null argument would match them
        // and be dereferenced below.
        if (keyed.pChild == pChild && pChild != nullptr) {
            const SSystem::SString& strID = pChild->GetID();
            keyed.nKey = KeyOf(strID.GetText(), strID.GetLength());
        }
    }
}

void MGLSpriteChildList::ForgetDying(const MGLSprite* pChild) {
    LetGoOfDying(pChild);
    for (Keyed& keyed : m_keyed) {
        if (keyed.pChild == pChild) {
            keyed = Keyed{~uint64_t{0}, nullptr};
        }
    }
}

int32_t MGLSpriteChildList::InsertShared(uint32_t i, SSystem::SObject* pObject) {
    const int32_t k = MGLReferenceList::InsertShared(i, pObject);
    // A negative k means nothing was inserted. The returned index is used rather than i, since
    // that is where the entry now stands.
    if (k >= 0) {
        m_keyed.insert(m_keyed.begin() + k, EntryOf(static_cast<uint32_t>(k)));
    }
    return k;
}

int32_t MGLSpriteChildList::InsertOwned(uint32_t i, VSLObject* pObject) {
    const int32_t k = MGLReferenceList::InsertOwned(i, pObject);
    if (k >= 0) {
        m_keyed.insert(m_keyed.begin() + k, EntryOf(static_cast<uint32_t>(k)));
    }
    return k;
}

void MGLSpriteChildList::Clear(uint32_t i) {
    if (i < m_keyed.size()) {
        m_keyed[i] = Keyed{~uint64_t{0}, nullptr};
    }
    MGLReferenceList::Clear(i);
}

VSLObject* MGLSpriteChildList::Take(uint32_t i) {
    if (i < m_keyed.size() && i < GetLength()) {
        m_keyed.erase(m_keyed.begin() + i);
    }
    return MGLReferenceList::Take(i);
}

void MGLSpriteChildList::RemoveAt(uint32_t i) {
    // The array entry goes first: the entry's owned object dies inside
    // RemoveAt and may look at the list.
    if (i < m_keyed.size() && i < GetLength()) {
        m_keyed.erase(m_keyed.begin() + i);
    }
    MGLReferenceList::RemoveAt(i);
}

void MGLSpriteChildList::RemoveEmpty() {
    MGLReferenceList::RemoveEmpty();
    // Removal shifts the later entries by differing amounts, so the keys are rebuilt instead of
    // erased one by one.
    m_keyed.resize(GetLength());
    for (uint32_t i = 0; i < GetLength(); ++i) {
        m_keyed[i] = EntryOf(i);
    }
}

void MGLSpriteChildList::RemoveAll() {
    while (GetLength() != 0) {
        // Taking the last entry shifts no others, and each round brings the vector and the list
        // back in step before the next child goes.
        RemoveAt(GetLength() - 1);
    }
    m_keyed.clear();
}

}  // namespace MirelGL
