// The order-1 arithmetic decoder written as plainly as its rules read: every
// scaling through a division, the entry found by a walk over the counts, an
// increased entry walked forward one place at a time and the code bits taken
// one at a time. The tests and the fuzz target hold the library's decoder to
// it, value for value and model for model.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "common/base/codec/mgl_bit_stream.h"
#include "common/base/codec/orvix_probability_model.h"

namespace orvix_reference {

// IncreaseSymbol: the entry gains 1 and moves past every predecessor whose
// count is now smaller; the counts are halved when the total reaches 8192.
inline uint32_t IncreaseSymbol(OrvixProbabilityModel& m, uint32_t nIndex) {
    OrvixProbabilityEntry entry = m.m_entries[nIndex];
    ++entry.m_nCount;
    uint32_t j = nIndex;
    while (j > 0 && m.m_entries[j - 1].m_nCount < entry.m_nCount) {
        m.m_entries[j] = m.m_entries[j - 1];
        --j;
    }
    m.m_entries[j] = entry;
    if (++m.m_nTotal >= OrvixProbabilityModel::TOTAL_LIMIT) {
        uint32_t nTotal = 0;
        for (uint32_t i = 0; i < m.m_nEntryCount; ++i) {
            m.m_entries[i].m_nCount = uint16_t((m.m_entries[i].m_nCount + 1) >> 1);
            nTotal += m.m_entries[i].m_nCount;
        }
        m.m_nTotal = nTotal;
        for (OrvixChildSlot& slot : m.m_children) {
            slot.m_nCount = uint16_t(slot.m_nCount >> 1);
        }
    }
    return j;
}

// The decoder state that a decoding step reads and changes.
struct State {
    uint32_t nCode = 0;
    uint32_t nRange = 0xFFFF;
    uint32_t nPadding = 0;
};

// DecodeSymbolIndex: the entry's index, or -1; the model is not changed.
inline int32_t DecodeSymbolIndex(State& s, Orvix::MGLDecodeBitStream& bits,
                                 const OrvixProbabilityModel& m) {
    const uint32_t nTotal = m.m_nTotal;
    uint32_t nRange = s.nRange;
    if (nRange == 0 || nTotal == 0) {
        return -1;
    }
    const uint32_t t = ((s.nCode * nTotal) / nRange) & 0xFFFF;
    uint32_t nCumulative = 0;
    int32_t i = -1;
    for (uint32_t k = 0; k < m.m_nEntryCount; ++k) {
        const uint32_t c = m.m_entries[k].m_nCount;
        if (nCumulative + c > t) {
            i = int32_t(k);
            break;
        }
        nCumulative += c;
    }
    if (i < 0) {
        return -1;
    }
    const uint32_t nCount = m.m_entries[i].m_nCount;
    s.nCode -= ((nCumulative & 0xFFFF) * nRange + nTotal - 1) / nTotal;
    nRange = (nCount * nRange) / nTotal;
    if (nRange == 0) {
        return -1;
    }
    uint32_t nCode = s.nCode;
    while (nRange < 0x8000) {
        int32_t nBit = bits.GetBit();
        if (nBit == 1) {
            // Past the end of the data: a zero bit, at most 255 of them.
            if (++s.nPadding >= 256) {
                s.nCode = nCode;
                s.nRange = nRange;
                return -1;
            }
            nBit = 0;
        }
        nCode = (nCode << 1) | uint32_t(nBit & 1);
        nRange <<= 1;
    }
    s.nCode = nCode & 0xFFFF;
    s.nRange = nRange;
    return i;
}

// The order-1 decoder over bytes (bWords false) or 16-bit values.
class Order1Decoder {
public:
    explicit Order1Decoder(Orvix::MGLDecodeBitStream& bits) : m_bits(bits), m_models(260) {
        for (OrvixProbabilityModel& m : m_models) {
            m.Initialize();
        }
        m_state.nCode = bits.GetBits(32);
    }

    // Decoded values (int16 each); fewer than asked on failure.
    uint32_t Read(int16_t* pOut, uint32_t nCount, bool bWords) {
        uint32_t nDone = 0;
        while (nDone < nCount) {
            if (m_nZeroRun != 0) {
                --m_nZeroRun;
                pOut[nDone++] = 0;
                continue;
            }
            int32_t nSymbol;
            if (!Entry(m_nCurrent, &nSymbol)) {
                break;
            }
            if (bWords && nSymbol < 0) {
                int32_t nHigh, nLow;
                if (!Entry(kHigh, &nHigh) || nHigh < 0 || !Entry(kLow, &nLow) || nLow < 0) {
                    break;
                }
                pOut[nDone++] = int16_t(uint16_t((nHigh << 8) | nLow));
                m_nCurrent = 256;
                continue;
            }
            pOut[nDone++] = bWords ? int16_t(int8_t(nSymbol)) : int16_t(nSymbol & 0xFF);
            if (nSymbol == 0) {
                int32_t nRun;
                if (!Entry(kRun, &nRun) || nRun < 0) {
                    break;
                }
                m_nZeroRun = uint32_t(nRun);
            }
            m_nCurrent = uint32_t(nSymbol) & 0xFF;
        }
        return nDone;
    }

    const OrvixProbabilityModel& Model(uint32_t n) const { return m_models[n]; }
    // For tests that start from model states made by hand.
    OrvixProbabilityModel& MutableModel(uint32_t n) { return m_models[n]; }
    const State& CoderState() const { return m_state; }

    // The order-1 table's models, then the literal's low and high byte
    // models and the zero-run model.
    enum : uint32_t { kLow = 257, kHigh = 258, kRun = 259 };

private:
    bool Entry(uint32_t nModel, int32_t* pSymbol) {
        OrvixProbabilityModel& m = m_models[nModel];
        const int32_t i = DecodeSymbolIndex(m_state, m_bits, m);
        if (i < 0) {
            return false;
        }
        *pSymbol = m.m_entries[i].m_nSymbol;
        IncreaseSymbol(m, uint32_t(i));
        return true;
    }

    Orvix::MGLDecodeBitStream& m_bits;
    std::vector<OrvixProbabilityModel> m_models;
    State m_state;
    uint32_t m_nZeroRun = 0;
    uint32_t m_nCurrent = 0;
};

}  // namespace orvix_reference
