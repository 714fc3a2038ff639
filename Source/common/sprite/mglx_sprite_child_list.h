// The children of a sprite: a reference list that also keeps, entry by
// entry, a small key of the child's ID (its length and a hash of its
// characters). Finding a child by ID then reads one contiguous array and
// looks at a child itself only where the key matches, instead of following
// every entry to its object and its ID text. The key array is kept in step
// with every change of the list and with the children's SetID; a key that
// matches is always confirmed against the entry's live object and its ID,
// so a child that is gone (a shared entry reading null) is never returned.
#pragma once

#include <cstdint>
#include <vector>

#include "common/sprite/mglx_ref_list.h"
#include "platform/core/qgx_export.h"

namespace MirelGL {

class MGLSprite;

class QGX_EXPORT MGLSpriteChildList : public MGLReferenceList {
public:
    MGLSpriteChildList() = default;
    // Entries leave from the end one at a time (owned children die), keys
    // first, as RemoveAll does.
    ~MGLSpriteChildList() { RemoveAll(); }

    // The key of an ID of nLength characters: FNV-1a over its UTF-16 units
    // (from kHashStart, one HashStep a unit) beside the length, so that a
    // path walk can hash a step while it looks for the step's end.
    static constexpr uint32_t kHashStart = 2166136261u;
    static uint32_t HashStep(uint32_t nHash, char16_t c) {
        return (nHash ^ static_cast<uint32_t>(c)) * 16777619u;
    }
    static uint64_t MakeKey(uint32_t nHash, uint32_t nLength) {
        return (uint64_t{nHash} << 32) | nLength;
    }
    static uint64_t KeyOf(const char16_t* pwsz, uint32_t nLength);

    // The first child in the list's order whose ID is the nLength
    // characters at pwsz (nKey their KeyOf), or null.
    MGLSprite* FindByID(const char16_t* pwsz, uint32_t nLength, uint64_t nKey) const;
    // Takes the child's present ID into its entry's key (after SetID).
    void UpdateKey(const MGLSprite* pChild);

    // The list's changes, with the keys kept in step (these hide the
    // reference list's own, which know nothing of keys).
    int32_t InsertShared(uint32_t i, SSystem::SObject* pObject);
    int32_t InsertOwned(uint32_t i, VSLObject* pObject);
    int32_t AddShared(SSystem::SObject* pObject) { return InsertShared(GetLength(), pObject); }
    int32_t AddOwned(VSLObject* pObject) { return InsertOwned(GetLength(), pObject); }
    void Clear(uint32_t i);
    VSLObject* Take(uint32_t i);
    void RemoveAt(uint32_t i);
    void RemoveEmpty();
    void RemoveAll();

private:
    // The key of entry i's present object (a key nothing matches when the
    // entry is empty or not a sprite).
    uint64_t EntryKey(uint32_t i) const;

    std::vector<uint64_t> m_keys;
};

}  // namespace MirelGL
