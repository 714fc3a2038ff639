// S3DComposerPlaybackRecord: an item's sequencers as one flat block for
// playback. For every row with a sequencer, in row order, it holds the
// sequencer, the row's type and, for the common kinds (vectors and reals
// read through a table baked from their keys or straight from the keys,
// rotations read from their keys, integers), a packed copy of the keys'
// frames (32-bit, as the keys hold them) and speeds (floats, as the keys
// hold them; one pair when every key has the same) and of their values,
// evaluated without reading the sequencer.
// Commands played back (keys rising strictly) hold their keys' frames and
// the span of times of the last read that ends at the same key: a frame
// that passes no key since the last one fired answers the empty text from
// them and the sequencer's last fired key alone; one that fires keys, and
// positioning, are left to the sequencer.
// Vectors and reals also keep the two table entries of the last frame they
// were read at, so that playback moving on by a frame computes one entry,
// and the key pair that entry came from with its frames, ease terms and
// values, so that the entries of the frames it holds read no key;
// rotations keep the matrix of the last whole frame they were read at;
// integers over keys that never fall, the span of times the last read's key
// holds for.
// These memos, the only part that playback writes, lie together after the
// entries, before the keys.
// Other kinds are marked for the sequencer's own evaluation. The record is
// valid while Sequencer::GetEditCount() stays the count it was built at and
// the item lists the same sequencers at the same rows; the values it gives
// are those the sequencers' own evaluations give, bit for bit.
#pragma once

#include <cstdint>
#include <memory>

#include "common/composer/s3d_composer_sequencer.h"
#include "common/system/s_array.h"

namespace MirelGL {

// The sequencer list of an item or a controller: a pointer array that
// counts every access able to change it (a writable element or the
// writable storage, a change of length or of storage), so that playback
// can tell the list is the one its record was built from without reading
// it. Reads through a const list do not count.
class S3DComposerSequencerList : private SSystem::SPointerArray<S3DSceneComposer::Sequencer> {
    using Sequencer = S3DSceneComposer::Sequencer;
    using Base = SSystem::SPointerArray<Sequencer>;

public:
    S3DComposerSequencerList() = default;
    // (not copied: the list's owner holds its sequencers)
    S3DComposerSequencerList(const S3DComposerSequencerList&) = delete;
    S3DComposerSequencerList& operator=(const S3DComposerSequencerList&) = delete;

    using Base::GetAt;
    using Base::GetCapacity;
    using Base::GetLength;

    Sequencer* const* GetData() const { return Base::GetData(); }
    Sequencer* const& operator[](uint32_t i) const { return Base::operator[](i); }
    Sequencer* const* begin() const { return Base::begin(); }
    Sequencer* const* end() const { return Base::end(); }

    Sequencer** GetData() {
        ++m_nChanges;
        return Base::GetData();
    }
    Sequencer*& operator[](uint32_t i) {
        ++m_nChanges;
        return Base::operator[](i);
    }
    Sequencer** begin() {
        ++m_nChanges;
        return Base::begin();
    }
    Sequencer** end() {
        ++m_nChanges;
        return Base::end();
    }
    uint32_t Add(Sequencer* p) {
        ++m_nChanges;
        return Base::Add(p);
    }
    Sequencer* InsertAt(uint32_t i, Sequencer* p) {
        ++m_nChanges;
        return Base::InsertAt(i, p);
    }
    void RemoveAt(uint32_t i) {
        ++m_nChanges;
        Base::RemoveAt(i);
    }
    void SetCount(uint32_t n) {
        ++m_nChanges;
        Base::SetCount(n);
    }
    void Reserve(uint32_t n) {
        ++m_nChanges;
        Base::Reserve(n);
    }
    void FreeStorage() {
        ++m_nChanges;
        Base::FreeStorage();
    }
    // The count of accesses that could have changed the list.
    uint64_t GetChangeCount() const { return m_nChanges; }

private:
    uint64_t m_nChanges = 0;
};

class QGX_EXPORT S3DComposerPlaybackRecord {
public:
    using Sequencer = S3DSceneComposer::Sequencer;

    // Builds the record for the rows pRows[0 .. nCount) of the list (every
    // one with a sequencer) and their types.
    void Build(const uint32_t* pRows, const int32_t* pTypes, uint32_t nCount,
               Sequencer* const* pList);
    // True when the record was built at the current edit count for these
    // rows and the list still holds the same sequencers there.
    bool Matches(const uint32_t* pRows, uint32_t nCount, Sequencer* const* pList) const {
        if (m_nCount != nCount || m_nEditCount != Sequencer::GetEditCount() ||
            m_pBlock == nullptr) {
            return false;
        }
        const Entry* pEntries = Entries();
        for (uint32_t k = 0; k < nCount; ++k) {
            if (pEntries[k].m_nRow != pRows[k] || pEntries[k].m_pSequencer != pList[pRows[k]]) {
                return false;
            }
        }
        return true;
    }
    // Still valid for entries not yet applied: no sequencer changed.
    bool IsCurrent() const { return m_nEditCount == Sequencer::GetEditCount(); }
    // Evaluates entry k at the time and hands the value to the target's
    // setter for the row, when the entry is one the record evaluates and
    // it still describes the row, sequencer and type given; false (nothing
    // done) otherwise.
    bool Apply(uint32_t k, uint32_t nRow, S3DSceneComposer::Parameter& target,
               const Sequencer* pSequencer, int32_t nType, double rTime, int32_t nMode) {
        if (k >= m_nCount) {
            return false;
        }
        const Entry& e = Entries()[k];
        if (e.m_nKind == kindSequencer || e.m_nRow != nRow || e.m_pSequencer != pSequencer ||
            e.m_nType != nType) {
            return false;
        }
        return Evaluate(e, target, rTime, nMode);
    }
    // Evaluates entry k (below the count) at the time and hands the value
    // to the target's setter for its row, when the entry is one the record
    // evaluates and still holds the sequencer given; false (nothing done)
    // otherwise.
    bool Play(uint32_t k, const Sequencer* pSequencer, S3DSceneComposer::Parameter& target,
              double rTime, int32_t nMode) {
        const Entry& e = Entries()[k];
        if (e.m_nKind == kindSequencer || e.m_pSequencer != pSequencer) {
            return false;
        }
        return Evaluate(e, target, rTime, nMode);
    }
    // Plays the entries from k (below nCount, the count) in order, each
    // evaluated and handed to the target's setter for its row, until one
    // the record leaves to its sequencer (bDeclined set, that entry not
    // applied), or until after a setter the list counts a change beside
    // nChanges, a sequencer changed or the record's count is no longer
    // nCount; answers the entry to go on from (the declined one, else the
    // one after the last played).
    uint32_t PlayRun(uint32_t k, uint32_t nCount, S3DSceneComposer::Parameter& target, double rTime,
                     int32_t nMode, const S3DComposerSequencerList& list, uint64_t nChanges,
                     bool& bDeclined);
    // Writes the rows of the entries to pRows (room for the count) and
    // answers the count.
    uint32_t GetRows(uint32_t* pRows) const {
        const Entry* pEntries = Entries();
        for (uint32_t k = 0; k < m_nCount; ++k) {
            pRows[k] = pEntries[k].m_nRow;
        }
        return m_nCount;
    }
    // The sequencer of entry k (below the count).
    Sequencer* SequencerAt(uint32_t k) const { return Entries()[k].m_pSequencer; }
    // The type entry k (below the count) was built for.
    int32_t TypeAt(uint32_t k) const { return Entries()[k].m_nType; }
    uint32_t GetCount() const { return m_nCount; }
    // Asks the processor for every line of the block.
    void Prefetch() const {
        const auto* p = reinterpret_cast<const char*>(m_pBlock.get());
        const uint32_t nBytes = m_nBytes;
        // four lines a step: asking for lines past the block is harmless
        for (uint32_t i = 0; i < nBytes; i += 256) {
            __builtin_prefetch(p + i);
            __builtin_prefetch(p + i + 64);
            __builtin_prefetch(p + i + 128);
            __builtin_prefetch(p + i + 192);
        }
    }
    // Forgets the record (the next Matches answers false).
    void Clear() {
        m_pBlock.reset();
        m_nCount = 0;
        m_nBytes = 0;
        m_nGeneric = 0;
        m_nCommands = 0;
    }
    // One bit per entry below 64 that the sequencer evaluates itself.
    uint64_t GetGenericMask() const { return m_nGeneric; }
    // One bit per entry below 64 whose evaluation reads the sequencer's
    // object: those it evaluates itself and the commands.
    uint64_t GetObjectMask() const { return m_nGeneric | m_nCommands; }
    enum Kind : uint32_t {
        kindSequencer = 0,  // the sequencer's own evaluation
        kindVector = 1,
        kindReal = 2,
        kindRotation = 3,
        kindInteger = 4,
        kindCommand = 5,  // commands: the frames; frames firing nothing
    };

private:
    struct Entry {
        Sequencer* m_pSequencer;
        uint32_t m_nRow;
        int32_t m_nType;
        uint16_t m_nKind;
        // flagSharedSpeeds: one (in, out) speed pair for all the keys;
        // flagRisingKeys: keys that never fall (integers)
        uint8_t m_nFlags;
        uint8_t m_nReserved;
        uint32_t m_nKeys;
        // offsets in the block's doubles after the entries: the memo of the
        // last read and the keys. The memo: for vectors and reals the frame
        // of the last read (NaN before any), the two table entries read
        // there and the key pair the upper one came from (the frames it
        // holds, the keyed range, its lower frame and span, its ease terms
        // and its two values);
        // for rotations the frame of the last read and its matrix (3 by 3);
        // for integers the span of times of the last read that lie strictly
        // between the same two keys (NaN before any) and the key they give;
        // for commands the span of times of the last read (NaN before any) and
        // the key it ends at. The keys: their value components (doubles,
        // integers as 32-bit integers), their frames (32-bit integers) and
        // their in and out speeds (float pairs), for rotations then the
        // slerp's terms of every key pair (the dot product, its arc and the
        // arc's sine); for commands the frames.
        uint32_t m_nMemo;
        uint32_t m_nData;
    };
    static constexpr uint8_t flagSharedSpeeds = 1;
    // flagRisingKeys: no key pair falls (integers)
    static constexpr uint8_t flagRisingKeys = 2;
    // A command entry in playback when it fires nothing; false (nothing
    // done) otherwise.
    bool PlayCommand(const Entry& e, S3DSceneComposer::Parameter& target, double rTime,
                     int32_t nMode);
    // Each kind's evaluation in a routine of its own, so that the frame
    // pays for the set-up of its kind only; false (nothing done) for what
    // the sequencer has to evaluate itself.
    bool Evaluate(const Entry& e, S3DSceneComposer::Parameter& target, double rTime,
                  int32_t nMode) {
        switch (e.m_nKind) {
            case kindVector:
                PlayVector(e, target, rTime);
                return true;
            case kindReal:
                PlayReal(e, target, rTime);
                return true;
            case kindRotation:
                PlayRotation(e, target, rTime);
                return true;
            case kindInteger:
                PlayInteger(e, target, rTime);
                return true;
            case kindCommand:
                return PlayCommand(e, target, rTime, nMode);
            default:
                return false;
        }
    }
    void PlayVector(const Entry& e, S3DSceneComposer::Parameter& target, double rTime);
    void PlayReal(const Entry& e, S3DSceneComposer::Parameter& target, double rTime);
    void PlayRotation(const Entry& e, S3DSceneComposer::Parameter& target, double rTime);
    void PlayInteger(const Entry& e, S3DSceneComposer::Parameter& target, double rTime);
    const Entry* Entries() const { return reinterpret_cast<const Entry*>(m_pBlock.get()); }
    double* Data() const {
        return m_pBlock.get() + (sizeof(Entry) * m_nCount + sizeof(double) - 1) / sizeof(double);
    }

    std::unique_ptr<double[]> m_pBlock;
    uint64_t m_nEditCount = 0;
    uint32_t m_nCount = 0;
    uint32_t m_nBytes = 0;
    uint64_t m_nGeneric = 0;
    uint64_t m_nCommands = 0;
};

}  // namespace MirelGL
