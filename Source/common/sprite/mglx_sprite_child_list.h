// The children of a sprite: a reference list that also keeps, entry by
// entry, the child sprite and a key of its ID. Finding a child by ID then
// reads one contiguous array instead of following every entry through its
// reference and holder to the object and its ID text. An ID of up to three
// UTF-16 units is its own key (a matching key is the same ID); a longer one
// has its length and a hash, and a match is confirmed against the child's
// ID. The array is kept in step with every change of the list, with the
// children's SetID, and with a child that dies while still listed (its
// pointer is dropped from the array, as its reference reads null).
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

    // The key of an ID: the units themselves for an ID of up to three
    // units, else FNV-1a over its units (from kHashStart, one HashStep a
    // unit) beside the length, so that a path walk can make a step's key
    // while it looks for the step's end (MakeKey with the first three
    // units packed by PackStep).
    static constexpr uint32_t kHashStart = 2166136261u;
    static constexpr uint32_t kExactUnits = 3;
    static uint32_t HashStep(uint32_t nHash, char16_t c) {
        return (nHash ^ static_cast<uint32_t>(c)) * 16777619u;
    }
    static uint64_t PackStep(uint64_t nPacked, uint32_t iUnit, char16_t c) {
        return iUnit < kExactUnits ? nPacked | (uint64_t{c} << (16 * iUnit)) : nPacked;
    }
    static uint64_t MakeKey(uint32_t nHash, uint64_t nPacked, uint32_t nLength) {
        if (nLength <= kExactUnits) {
            return (uint64_t{nLength} << 48) | nPacked;
        }
        return kHashedKey | (uint64_t{nLength & 0x7FFFFFFFu} << 32) | nHash;
    }
    static bool IsExactKey(uint64_t nKey) { return (nKey & kHashedKey) == 0; }
    static uint64_t KeyOf(const char16_t* pwsz, uint32_t nLength);

    // The first child in the list's order whose ID is the nLength
    // characters at pwsz (nKey their KeyOf), or null.
    MGLSprite* FindByID(const char16_t* pwsz, uint32_t nLength, uint64_t nKey) const;
    // Takes the child's present ID into its entry's key (after SetID).
    void UpdateKey(const MGLSprite* pChild);
    // Drops a dying child's pointer from the array (the child could not
    // take itself out of the list); its entry stays, as the reference list
    // keeps it; an owned entry lets go of the child.
    void ForgetDying(const MGLSprite* pChild);

    // The list's changes, with the array kept in step (these hide the
    // reference list's own, which know nothing of it).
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
    static constexpr uint64_t kHashedKey = uint64_t{1} << 63;

    struct Keyed {
        uint64_t nKey;
        MGLSprite* pChild;  // null: the entry is empty or not a sprite
    };
    // Entry i's present sprite and the key of its ID.
    Keyed EntryOf(uint32_t i) const;

    std::vector<Keyed> m_keyed;
};

}  // namespace MirelGL
