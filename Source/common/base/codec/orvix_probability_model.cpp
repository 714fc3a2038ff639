#include "common/base/codec/orvix_probability_model.h"

void OrvixProbabilityModel::Initialize() {
    m_nTotal = ENTRY_LIMIT;
    m_nEntryCount = ENTRY_LIMIT;
    m_nReserved1[0] = m_nReserved1[1] = 0;
    for (uint32_t i = 0; i < 256; ++i) {
        m_entries[i].m_nCount = 1;
        m_entries[i].m_nSymbol = int16_t(i);
    }
    m_entries[256].m_nCount = 1;
    m_entries[256].m_nSymbol = ESCAPE;
    m_nReserved2[0] = m_nReserved2[1] = m_nReserved2[2] = 0;
    for (OrvixChildSlot& slot : m_children) {
        slot.m_nCount = 0;
        slot.m_nChild = -1;
    }
}

uint32_t OrvixProbabilityModel::IncreaseSymbol(uint32_t nIndex) {
    return IncreaseEntry(nIndex);
}

void OrvixProbabilityModel::HalveCounts() {
    uint32_t nTotal = 0;
    for (uint32_t i = 0; i < m_nEntryCount; ++i) {
        m_entries[i].m_nCount = uint16_t((m_entries[i].m_nCount + 1) >> 1);
        nTotal += m_entries[i].m_nCount;
    }
    m_nTotal = nTotal;
    for (OrvixChildSlot& slot : m_children) {
        slot.m_nCount = uint16_t(slot.m_nCount >> 1);
    }
}
