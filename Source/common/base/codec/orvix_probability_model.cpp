/*
 * Sets a frequency model to its uniform start and keeps its counts bounded: IncreaseEntry raises
 * one count at a time and calls HalveCounts once the total reaches 8192.
 */
#include "common/base/codec/orvix_probability_model.h"

namespace {

// The fresh state of Initialize, field by field.
void OrvixFreshFields(OrvixProbabilityModel& m) {
    m.m_nTotal = OrvixProbabilityModel::ENTRY_LIMIT;
    m.m_nEntryCount = OrvixProbabilityModel::ENTRY_LIMIT;
    m.m_nReserved1[0] = m.m_nReserved1[1] = 0;
    for (uint32_t i = 0; i < 256; ++i) {
        m.m_entries[i].m_nCount = 1;
        m.m_entries[i].m_nSymbol = int16_t(i);
    }
    m.m_entries[256].m_nCount = 1;
    m.m_entries[256].m_nSymbol = OrvixProbabilityModel::ESCAPE;
    // Zero counts add nothing to the sums when LocateTarget loads these words along with entry
    // 256.
    m.m_nReserved2[0] = m.m_nReserved2[1] = m.m_nReserved2[2] = 0;
    for (OrvixChildSlot& slot : m.m_children) {
        slot.m_nCount = 0;
        slot.m_nChild = -1;
    }
}

// The fresh state, built once: a reset copies it (the order-1 decoders reset
// 260 models for every key packet).
struct OrvixFreshModel {
    OrvixProbabilityModel m_model;
    OrvixFreshModel() { OrvixFreshFields(m_model); }
};

}  // namespace

void OrvixProbabilityModel::Initialize() {
    static const OrvixFreshModel s_fresh;
    // Overwrites the child slots too, so links to child models are dropped.
    std::memcpy(this, &s_fresh.m_model, sizeof(OrvixProbabilityModel));
}

uint32_t OrvixProbabilityModel::IncreaseSymbol(uint32_t nIndex) {
    return IncreaseEntry(nIndex);
}

void OrvixProbabilityModel::HalveCounts() {
    uint32_t nTotal = 0;
    for (uint32_t i = 0; i < m_nEntryCount; ++i) {
        // Rounding up keeps a count of 1 at 1, so no entry loses its span; 5 becomes 3.
        m_entries[i].m_nCount = uint16_t((m_entries[i].m_nCount + 1) >> 1);
        nTotal += m_entries[i].m_nCount;
    }
    m_nTotal = nTotal;
    for (OrvixChildSlot& slot : m_children) {
        // Rounds down, unlike the entries: a single hit fades to 0, while m_nChild stays.
        slot.m_nCount = uint16_t(slot.m_nCount >> 1);
    }
}
