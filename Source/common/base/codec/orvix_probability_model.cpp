#include "common/base/codec/orvix_probability_model.h"

#include <cstring>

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
    // The entry as one word (count in the low half), written back in one
    // store so that the next search's wide loads can take it from the store.
    uint32_t nWord;
    std::memcpy(&nWord, &m_entries[nIndex], sizeof(nWord));
    nWord = (nWord & 0xFFFF0000u) | ((nWord + 1) & 0xFFFFu);
    const uint32_t nCount = nWord & 0xFFFFu;
    // The entry moves forward past the stretch of entries just before it
    // whose counts are now smaller: that stretch is found four entries at a
    // time from its end and then moved up by one in a single copy.
    uint32_t j = nIndex;
    if (j > 0 && m_entries[j - 1].m_nCount < nCount) {
        --j;
        const __m128i countMask = _mm_set1_epi32(0xFFFF);
        const __m128i count = _mm_set1_epi32(int32_t(nCount));
        const uint32_t* pWords = reinterpret_cast<const uint32_t*>(m_entries);
        bool bFound = false;
        while (j >= 4) {
            // Entries j-4 to j-1: a lane's bit is set where the count is not smaller.
            const __m128i words = _mm_and_si128(
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(pWords + j - 4)), countMask);
            const int nStop =
                _mm_movemask_ps(_mm_castsi128_ps(_mm_cmplt_epi32(words, count))) ^ 0xF;
            if (nStop != 0) {
                j = j - 4 + uint32_t(32 - __builtin_clz(uint32_t(nStop)));
                bFound = true;
                break;
            }
            j -= 4;
        }
        if (!bFound) {
            while (j > 0 && m_entries[j - 1].m_nCount < nCount) {
                --j;
            }
        }
        std::memmove(&m_entries[j + 1], &m_entries[j],
                     (nIndex - j) * sizeof(OrvixProbabilityEntry));
    }
    std::memcpy(&m_entries[j], &nWord, sizeof(nWord));
    if (++m_nTotal >= TOTAL_LIMIT) {
        HalveCounts();
    }
    return j;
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
