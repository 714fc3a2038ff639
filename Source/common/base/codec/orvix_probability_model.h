// The adaptive frequency model that the arithmetic coders share: 257 entries
// (the 256 byte values and the escape) kept in order of falling count, and the
// child slots through which the order-N coder hangs its context tree.
#pragma once

#include <emmintrin.h>

#include <cstdint>
#include <cstring>

#include "platform/core/qgx_export.h"

struct OrvixProbabilityEntry {
    uint16_t m_nCount;
    int16_t m_nSymbol;  // -1: the escape
};

struct OrvixChildSlot {
    uint16_t m_nCount;  // hits that ask for a child model
    int16_t m_nChild;   // pool index of the child model, -1 for none
};

struct OrvixProbabilityModel {
    enum : uint32_t {
        ENTRY_LIMIT = 257,
        CHILD_SLOTS = 128,
        TOTAL_LIMIT = 8192,  // reaching this halves every count
    };
    enum : int16_t { ESCAPE = -1 };

    uint32_t m_nTotal;  // sum of the counts of all entries
    uint32_t m_nEntryCount;
    uint32_t m_nReserved1[2];
    OrvixProbabilityEntry m_entries[ENTRY_LIMIT];
    uint32_t m_nReserved2[3];
    OrvixChildSlot m_children[CHILD_SLOTS];

    // Total 257; entries 0 to 255 count 1 with the symbol of their index, entry
    // 256 the escape with count 1; every child slot {0, -1}.
    QGX_EXPORT void Initialize();
    // Adds 1 to the entry's count and moves it forward past every entry whose
    // count is now smaller; halves the counts when the total reaches the limit.
    // Returns the entry's new index.
    QGX_EXPORT uint32_t IncreaseSymbol(uint32_t nIndex);
    // Every count becomes (count + 1) >> 1, the total is summed anew and the
    // child hit counts are halved; the order is kept.
    QGX_EXPORT void HalveCounts();

    // Tuned kernels of the processor kernels, with the results of the
    // operations above. ResetCounts: the fresh state of Initialize, with the
    // reserved word after the last entry set to (1, -1) as well; it takes a
    // streaming path when the processor-type word has the SSE bit.
    QGX_EXPORT void ResetCounts();
    // IncreaseSymbol; returns the entry's new index minus one.
    QGX_EXPORT int32_t IncrementSymbol(uint32_t nIndex);

    // IncreaseSymbol, in a form that the decoders inline.
    uint32_t IncreaseEntry(uint32_t nIndex) {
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
    // The index of the entry of a symbol (-1 the escape), or -1 when absent;
    // the counts of the entries before it in *pCumulative.
    int32_t FindSymbol(int32_t nSymbol, uint32_t* pCumulative) const {
        uint32_t nSum = 0;
        for (uint32_t i = 0; i < m_nEntryCount; ++i) {
            if (m_entries[i].m_nSymbol == nSymbol) {
                *pCumulative = nSum;
                return int32_t(i);
            }
            nSum += m_entries[i].m_nCount;
        }
        return -1;
    }
    // The entry whose span of counts holds t, as the decoders look it up: the
    // index i where the counts of entries 0 to i-1 sum to at most t and with
    // entry i's count to more than t; their sum in *pCumulative and the
    // entry's count in *pCount. -1 when all entries together do not exceed t.
    // Eight entries at a time, their sums formed apart from the running
    // total: the words after the last entry (up to the reserved ones) are
    // read but never chosen.
    int32_t LocateTarget(uint32_t t, uint32_t* pCumulative, uint32_t* pCount) const {
        const __m128i countMask = _mm_set1_epi32(0xFFFF);
        const __m128i target = _mm_set1_epi32(int32_t(t));
        const uint32_t* pWords = reinterpret_cast<const uint32_t*>(m_entries);
        __m128i base = _mm_setzero_si128();
        const uint32_t nEntries = m_nEntryCount;
        for (uint32_t i = 0; i < nEntries; i += 8) {
            // Entries 256 to 259 of a full model are the last entry and the
            // three reserved words; 260 and on are never read.
            __m128i a = _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(pWords + i)),
                                      countMask);
            __m128i b = i + 4 < ENTRY_LIMIT + 3
                            ? _mm_and_si128(
                                  _mm_loadu_si128(reinterpret_cast<const __m128i*>(pWords + i + 4)),
                                  countMask)
                            : _mm_setzero_si128();
            a = _mm_add_epi32(a, _mm_slli_si128(a, 4));
            b = _mm_add_epi32(b, _mm_slli_si128(b, 4));
            a = _mm_add_epi32(a, _mm_slli_si128(a, 8));
            b = _mm_add_epi32(b, _mm_slli_si128(b, 8));
            b = _mm_add_epi32(b, _mm_shuffle_epi32(a, _MM_SHUFFLE(3, 3, 3, 3)));
            const __m128i sumA = _mm_add_epi32(a, base);
            const __m128i sumB = _mm_add_epi32(b, base);
            const int nAbove =
                _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpgt_epi32(sumA, target))) |
                (_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpgt_epi32(sumB, target))) << 4);
            if (nAbove != 0) {
                const uint32_t nLane = uint32_t(__builtin_ctz(uint32_t(nAbove)));
                if (i + nLane >= nEntries) {
                    return -1;
                }
                alignas(16) uint32_t nSums[8];
                _mm_store_si128(reinterpret_cast<__m128i*>(nSums), sumA);
                _mm_store_si128(reinterpret_cast<__m128i*>(nSums + 4), sumB);
                *pCount = m_entries[i + nLane].m_nCount;
                *pCumulative = nSums[nLane] - *pCount;
                return int32_t(i + nLane);
            }
            base = _mm_add_epi32(base, _mm_shuffle_epi32(b, _MM_SHUFFLE(3, 3, 3, 3)));
        }
        return -1;
    }
    // The number of doublings that take a count to at least the total: the
    // price in bits that the order-N encoder compares.
    uint32_t CostOf(uint32_t nIndex) const {
        uint32_t c = m_entries[nIndex].m_nCount;
        uint32_t n = 0;
        while (c < m_nTotal) {
            c <<= 1;
            ++n;
        }
        return n;
    }
};

static_assert(sizeof(OrvixProbabilityEntry) == 4);
static_assert(sizeof(OrvixChildSlot) == 4);
static_assert(sizeof(OrvixProbabilityModel) == 1568);
