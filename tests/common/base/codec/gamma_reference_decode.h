// The gamma run decoder written as plainly as its rules read: every bit
// through the reader's GetBit. The tests and the fuzz target hold the
// library's decoder to it, value for value and bit for bit.
#pragma once

#include <cstdint>
#include <cstring>

#include "common/base/codec/mgl_bit_stream.h"

namespace gamma_reference {

// A gamma value bit by bit; 0 at the end of the data or beyond 32 bits.
inline uint32_t GammaCode(Orvix::MGLDecodeBitStream& bits) {
    int32_t nBit = bits.GetBit();
    if (nBit != -1) {
        return nBit == 0 ? 1 : 0;
    }
    uint32_t d = 2, g = 0;
    for (;;) {
        const int32_t nData = bits.GetBit();
        if (nData == 1) {
            return 0;
        }
        g = (g << 1) | uint32_t(nData & 1);
        const int32_t nMore = bits.GetBit();
        if (nMore == 1) {
            return 0;
        }
        if (nMore == 0) {
            return d + g;
        }
        if (d == 0x80000000u) {
            return 0;
        }
        d <<= 1;
    }
}

// Alternating runs of zeros and of signed non-zero values.
class Runs {
public:
    explicit Runs(Orvix::MGLDecodeBitStream& bits) : m_bits(bits) {
        m_nKind = bits.GetBit() == 0 ? 0 : 1;
    }

    // Values stored as T with magnitudes of kMask bits; fewer than asked
    // when the data ends or a magnitude has none of those bits.
    template <class T, uint32_t kMask>
    uint32_t Read(T* pOut, uint32_t nCount) {
        if (nCount == 0) {
            return 0;
        }
        if (m_nLength == 0 && (m_nLength = GammaCode(m_bits)) == 0) {
            return 0;
        }
        uint32_t nDone = 0;
        for (;;) {
            const uint32_t m = nCount - nDone < m_nLength ? nCount - nDone : m_nLength;
            m_nLength -= m;
            for (uint32_t i = 0; i < m; ++i) {
                if (m_nKind == 0) {
                    pOut[nDone++] = 0;
                    continue;
                }
                const int32_t nSign = m_bits.GetBit();
                if (nSign == 1) {
                    return nDone;
                }
                const uint32_t nMagnitude = GammaCode(m_bits);
                if ((nMagnitude & kMask) == 0) {
                    return nDone;
                }
                pOut[nDone++] = T(nSign != 0 ? 0u - nMagnitude : nMagnitude);
            }
            if (nDone == nCount) {
                if (m_nLength == 0) {
                    m_nKind ^= 1;
                }
                return nDone;
            }
            m_nKind ^= 1;
            if ((m_nLength = GammaCode(m_bits)) == 0) {
                return nDone;
            }
        }
    }

private:
    Orvix::MGLDecodeBitStream& m_bits;
    int32_t m_nKind;
    uint32_t m_nLength = 0;
};

}  // namespace gamma_reference
