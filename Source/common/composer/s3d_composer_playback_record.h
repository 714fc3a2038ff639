// S3DComposerPlaybackRecord: an item's sequencers as one flat block for
// playback. For every row with a sequencer, in row order, it holds the
// sequencer, the row's type and, for the common kinds (vectors and reals
// read through a table baked from their keys or straight from the keys,
// rotations read from their keys, integers), a copy of the keys' frames and
// speeds and of their values, evaluated without reading the sequencer.
// Other kinds are marked for the sequencer's own evaluation. The record is
// valid while Sequencer::GetEditCount() stays the count it was built at and
// the item lists the same sequencers at the same rows; the values it gives
// are those the sequencers' own evaluations give, bit for bit.
#pragma once

#include <cstdint>
#include <memory>

#include "common/composer/s3d_composer_sequencer.h"

namespace MirelGL {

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
               const Sequencer* pSequencer, int32_t nType, double rTime) const;
    uint32_t GetCount() const { return m_nCount; }
    // Asks the processor for every line of the block.
    void Prefetch() const {
        const auto* p = reinterpret_cast<const char*>(m_pBlock.get());
        for (uint32_t i = 0; i < m_nBytes; i += 64) {
            __builtin_prefetch(p + i);
        }
    }
    // Forgets the record (the next Matches answers false).
    void Clear() {
        m_pBlock.reset();
        m_nCount = 0;
        m_nBytes = 0;
    }
    // The entries the sequencers evaluate themselves: their sequencer,
    // null for those the record evaluates (k below the count).
    const Sequencer* GenericSequencer(uint32_t k) const {
        const Entry& e = Entries()[k];
        return e.m_nKind == kindSequencer ? e.m_pSequencer : nullptr;
    }

    enum Kind : uint32_t {
        kindSequencer = 0,  // the sequencer's own evaluation
        kindVector = 1,
        kindReal = 2,
        kindRotation = 3,
        kindInteger = 4,
    };

private:
    struct Entry {
        Sequencer* m_pSequencer;
        uint32_t m_nRow;
        int32_t m_nType;
        uint32_t m_nKind;
        uint32_t m_nKeys;
        // offset of the key data in the block's doubles: per key its frame,
        // in speed, out speed and value components
        uint32_t m_nData;
        uint32_t m_nReserved;
    };
    const Entry* Entries() const { return reinterpret_cast<const Entry*>(m_pBlock.get()); }
    const double* Data() const {
        return reinterpret_cast<const double*>(m_pBlock.get()) +
               (sizeof(Entry) * m_nCount + sizeof(double) - 1) / sizeof(double);
    }

    std::unique_ptr<double[]> m_pBlock;
    uint64_t m_nEditCount = 0;
    uint32_t m_nCount = 0;
    uint32_t m_nBytes = 0;
};

}  // namespace MirelGL
