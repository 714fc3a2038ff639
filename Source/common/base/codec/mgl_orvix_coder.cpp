#include "common/base/codec/mgl_orvix_coder.h"

#include <cstring>
#include <new>

#include "common/system/s_allocator_hooks.h"

VSL_IMPLEMENT_DYNAMIC(Orvix::MGLOrvixEncodeContext, "Orvix::MGLOrvixEncodeContext",
                      Orvix::MGLAbstractEncodeContext)
VSL_IMPLEMENT_DYNAMIC(Orvix::MGLOrvixDecodeContext, "Orvix::MGLOrvixDecodeContext",
                      Orvix::MGLAbstractDecodeContext)

namespace Orvix {

namespace {

// The zero bytes coded after a zero byte in one run-length symbol.
constexpr uint32_t kMaxZeroRun = 255;
// Zero bits a decoder may supply past the end of its data before it fails.
constexpr uint32_t kPaddingLimit = 256;

MGLOrvixModelTable* AllocateModelTable() {
    return static_cast<MGLOrvixModelTable*>(vsl_stub_malloc(sizeof(MGLOrvixModelTable)));
}

void ResetModelTable(MGLOrvixModelTable* pTable) {
    for (int i = 0; i < MGLOrvixModelTable::MODEL_COUNT; ++i) {
        pTable->m_models[i].Initialize();
        pTable->m_pModels[i] = &pTable->m_models[i];
    }
}

// Division by a model's total through its reciprocal ceil(2^64 / d): for
// x = q * d + r, x times the reciprocal over 2^64 is q + (r + x * e / 2^64) / d
// with e = reciprocal * d - 2^64 below d, and x * e / 2^64 stays below 1 for
// every 32-bit x and d, so the high word is exactly q. A total of 1 (whose
// reciprocal needs 65 bits) divides as itself.
struct OrvixCoderDivisor {
    uint64_t m_nReciprocal;
    uint32_t m_nDivisor;

    explicit OrvixCoderDivisor(uint32_t d)
        : m_nReciprocal(d >= 2 ? ~uint64_t(0) / d + 1 : 0), m_nDivisor(d) {}
    uint32_t Divide(uint32_t x) const {
        if (m_nDivisor < 2) {
            return x;
        }
        return uint32_t((static_cast<unsigned __int128>(x) * m_nReciprocal) >> 64);
    }
};

// Division by a model's total below 8192 of a value below 2^29 as one
// multiplication from a table: with l = ceil(log2 d) and
// m = ceil(2^(29 + l) / d), m d = 2^(29 + l) + e with e < d <= 2^l, so
// x m / 2^(29 + l) = x / d + x e / (d 2^(29 + l)) exceeds x / d by less
// than 1 / d and keeps its integer part; m is below 2^31.
constexpr uint32_t kOrvixQuotientBits = 29;

struct OrvixReciprocalTable {
    uint32_t m_nMultiplier[OrvixProbabilityModel::TOTAL_LIMIT];
    constexpr OrvixReciprocalTable() : m_nMultiplier{} {
        for (uint32_t d = 1; d < OrvixProbabilityModel::TOTAL_LIMIT; ++d) {
            const uint32_t l = OrvixCeilLog2(d);
            m_nMultiplier[d] = uint32_t(((uint64_t(1) << (kOrvixQuotientBits + l)) + d - 1) / d);
        }
    }
    static constexpr uint32_t OrvixCeilLog2(uint32_t d) {
        uint32_t l = 0;
        while ((uint32_t(1) << l) < d) {
            ++l;
        }
        return l;
    }
};

constexpr OrvixReciprocalTable kOrvixReciprocals;

// x / d for x below 2^29 and d from 1 to 8191.
struct OrvixTableDivisor {
    uint64_t m_nMultiplier;
    uint32_t m_nShift;
    explicit OrvixTableDivisor(uint32_t d)
        : m_nMultiplier(kOrvixReciprocals.m_nMultiplier[d]),
          m_nShift(kOrvixQuotientBits + (d > 1 ? 32 - uint32_t(__builtin_clz(d - 1)) : 0)) {}
    uint32_t Divide(uint32_t x) const { return uint32_t((x * m_nMultiplier) >> m_nShift); }
};

bool PrepareModel(OrvixProbabilityModel*& pModel) {
    if (pModel == nullptr) {
        pModel = new (std::nothrow) OrvixProbabilityModel;
        if (pModel == nullptr) {
            return false;
        }
    }
    pModel->Initialize();
    return true;
}

}  // namespace

// ---------------------------------------------------------------- encoder

MGLOrvixEncodeContext::MGLOrvixEncodeContext(MGLEncodeBitStream* pBitStream)
    : m_pBitStream(pBitStream),
      m_nLow(0),
      m_nRange(0xFFFF),
      m_nHigh(0),
      m_nPending(-1),
      m_pModelTable(nullptr),
      m_pFirstModel(nullptr),
      m_pSecondModel(nullptr),
      m_pThirdModel(nullptr),
      m_pCurrentModel(nullptr) {}

MGLOrvixEncodeContext::~MGLOrvixEncodeContext() {
    if (m_pModelTable != nullptr) {
        vsl_stub_free(m_pModelTable);
    }
    delete m_pFirstModel;
    delete m_pSecondModel;
    delete m_pThirdModel;
}

void MGLOrvixEncodeContext::ResetInterval() {
    m_nLow = 0;
    m_nRange = 0xFFFF;
    m_nHigh = 0;
    m_nPending = -1;
}

bool MGLOrvixEncodeContext::PrepareExtraModels() {
    return PrepareModel(m_pFirstModel) && PrepareModel(m_pSecondModel) &&
           PrepareModel(m_pThirdModel);
}

int MGLOrvixEncodeContext::PrepareToEncode(void*) {
    m_pCurrentModel = nullptr;
    if (m_pModelTable == nullptr) {
        m_pModelTable = AllocateModelTable();
    }
    if (m_pModelTable == nullptr || !PrepareExtraModels()) {
        return 1;
    }
    ResetModelTable(m_pModelTable);
    m_pCurrentModel = m_pModelTable->m_pModels[0];
    ResetInterval();
    return 0;
}

void MGLOrvixEncodeContext::PutHeldBits(uint32_t nBit, int32_t nCount) {
    uint32_t nValue = nBit != 0 ? 0xFFFFFFFFu : 0;
    while (nCount > 0) {
        int32_t n = nCount < 16 ? nCount : 16;
        m_pBitStream->PutBits(nValue, n);
        nCount -= n;
    }
}

void MGLOrvixEncodeContext::EncodeSymbol(OrvixProbabilityModel* pModel, uint32_t nIndex,
                                         uint32_t nCumulative) {
    uint32_t nTotal = pModel->m_nTotal;
    uint32_t nCount = pModel->m_entries[nIndex].m_nCount;
    uint32_t nRange = m_nRange;
    m_nLow += ((nCumulative & 0xFFFF) * nRange + nTotal - 1) / nTotal;
    m_nRange = (nCount * nRange) / nTotal;
    if ((m_nLow & 0x10000) != 0) {
        ++m_nHigh;
        if ((m_nHigh & 0x10000) != 0) {
            // The carry runs into the held bits: 0 1...1 becomes 1 0...0, of
            // which the last 0 stays held.
            m_pBitStream->PutBits(0x80000000u, 1);
            --m_nPending;
            if (m_nPending >= 0) {
                PutHeldBits(0, m_nPending);
                m_nPending = 0;
            }
            m_nHigh &= 0xFFFF;
        }
        m_nLow &= 0xFFFF;
    }
    while (m_nRange < 0x8000) {
        m_nLow <<= 1;
        m_nRange <<= 1;
        m_nHigh = (m_nHigh << 1) | ((m_nLow >> 16) & 1);
        m_nLow &= 0xFFFF;
        if ((m_nHigh & 0x10000) != 0) {
            ++m_nPending;
        } else {
            if (m_nPending >= 0) {
                m_pBitStream->PutBits(0, 1);
                PutHeldBits(1, m_nPending);
            }
            m_nPending = 0;
        }
        m_nHigh &= 0xFFFF;
    }
    pModel->IncreaseSymbol(nIndex);
}

void MGLOrvixEncodeContext::EncodeValue(OrvixProbabilityModel* pModel, int32_t nSymbol) {
    uint32_t nCumulative = 0;
    int32_t nIndex = pModel->FindSymbol(nSymbol, &nCumulative);
    if (nIndex >= 0) {
        EncodeSymbol(pModel, uint32_t(nIndex), nCumulative);
    }
}

uint32_t MGLOrvixEncodeContext::Write(const void* pBytes, uint32_t nCount) {
    if (nCount == 0 || m_pModelTable == nullptr || m_pCurrentModel == nullptr) {
        return 0;
    }
    const uint8_t* p = static_cast<const uint8_t*>(pBytes);
    for (uint32_t i = 0; i < nCount; ++i) {
        uint8_t b = p[i];
        EncodeValue(m_pCurrentModel, b);
        if (b == 0) {
            uint32_t nRun = 0;
            while (nRun < kMaxZeroRun && i + 1 < nCount && p[i + 1] == 0) {
                ++nRun;
                ++i;
            }
            EncodeValue(m_pThirdModel, int32_t(nRun));
        }
        m_pCurrentModel = m_pModelTable->m_pModels[b];
    }
    return nCount;
}

uint32_t MGLOrvixEncodeContext::WriteWords(const int16_t* pValues, uint32_t nCount) {
    if (nCount == 0 || m_pModelTable == nullptr || m_pCurrentModel == nullptr) {
        return 0;
    }
    for (uint32_t i = 0; i < nCount; ++i) {
        int32_t v = pValues[i];
        if (v >= -128 && v <= 127) {
            uint8_t b = uint8_t(v);
            EncodeValue(m_pCurrentModel, b);
            if (b == 0) {
                uint32_t nRun = 0;
                while (nRun < kMaxZeroRun && i + 1 < nCount && pValues[i + 1] == 0) {
                    ++nRun;
                    ++i;
                }
                EncodeValue(m_pThirdModel, int32_t(nRun));
            }
            m_pCurrentModel = m_pModelTable->m_pModels[b];
        } else {
            uint16_t u = uint16_t(v);
            EncodeValue(m_pCurrentModel, OrvixProbabilityModel::ESCAPE);
            EncodeValue(m_pSecondModel, u >> 8);
            EncodeValue(m_pFirstModel, u & 0xFF);
            m_pCurrentModel = m_pModelTable->m_pModels[256];
        }
    }
    return nCount;
}

void MGLOrvixEncodeContext::FlushCode() {
    if (m_nPending >= 0) {
        m_pBitStream->PutBits(0, 1);
        PutHeldBits(1, m_nPending);
        m_nPending = 0;
    }
    m_pBitStream->PutBits(m_nHigh << 16, 16);
    m_pBitStream->PutBits(m_nLow << 16, 16);
}

void MGLOrvixEncodeContext::RestartCode() {
    ResetInterval();
}

int MGLOrvixEncodeContext::Flush() {
    FlushCode();
    return m_pBitStream->Flush();
}

// ---------------------------------------------------------------- decoder

MGLOrvixDecodeContext::MGLOrvixDecodeContext(MGLDecodeBitStream* pBitStream)
    : m_pBitStream(pBitStream),
      m_nCode(0),
      m_nRange(0xFFFF),
      m_nZeroRun(0),
      m_nPadding(0),
      m_pModelTable(nullptr),
      m_pFirstModel(nullptr),
      m_pSecondModel(nullptr),
      m_pThirdModel(nullptr),
      m_pCurrentModel(nullptr) {}

MGLOrvixDecodeContext::~MGLOrvixDecodeContext() {
    if (m_pModelTable != nullptr) {
        vsl_stub_free(m_pModelTable);
    }
    delete m_pFirstModel;
    delete m_pSecondModel;
    delete m_pThirdModel;
}

bool MGLOrvixDecodeContext::PrepareExtraModels() {
    return PrepareModel(m_pFirstModel) && PrepareModel(m_pSecondModel) &&
           PrepareModel(m_pThirdModel);
}

int MGLOrvixDecodeContext::PrepareToDecode() {
    m_pCurrentModel = nullptr;
    if (m_pModelTable == nullptr) {
        m_pModelTable = AllocateModelTable();
    }
    if (m_pModelTable == nullptr || !PrepareExtraModels()) {
        return 1;
    }
    ResetModelTable(m_pModelTable);
    m_pCurrentModel = m_pModelTable->m_pModels[0];
    m_nCode = m_pBitStream->GetBits(32);
    m_nRange = 0xFFFF;
    m_nZeroRun = 0;
    m_nPadding = 0;
    return 0;
}

int MGLOrvixDecodeContext::RestartCode() {
    if (m_pModelTable == nullptr || m_pCurrentModel == nullptr) {
        return 1;
    }
    m_nCode = m_pBitStream->GetBits(32);
    m_nRange = 0xFFFF;
    m_nZeroRun = 0;
    m_nPadding = 0;
    return 0;
}

int32_t MGLOrvixDecodeContext::DecodeSymbolIndex(OrvixProbabilityModel* pModel) {
    return DecodeIndex(pModel);
}

// Code and range shift together until the range's top bit is bit 15: as
// many bits at a time as the current word holds, and past the end of the
// data one zero bit at a time, counted as padding. False at the padding
// limit, with code and range as they stood.
inline bool MGLOrvixDecodeContext::RefillHeld(uint32_t& nCode, uint32_t& nRange) {
    int32_t nShift = __builtin_clz(nRange) - 16;
    MGLDecodeBitStream& bits = *m_pBitStream;
    while (nShift > 0) {
        if (bits.m_nBitsLeft == 0 && bits.FetchWord() != 0) {
            if (++m_nPadding >= kPaddingLimit) {
                return false;
            }
            nCode <<= 1;
            nRange <<= 1;
            --nShift;
            continue;
        }
        const int32_t m = nShift < bits.m_nBitsLeft ? nShift : bits.m_nBitsLeft;
        nCode = (nCode << m) | (bits.m_nCurrentWord >> (32 - m));
        bits.m_nCurrentWord = m < 32 ? bits.m_nCurrentWord << m : 0;
        bits.m_nBitsLeft -= m;
        nRange <<= m;
        nShift -= m;
    }
    return true;
}

inline int32_t MGLOrvixDecodeContext::DecodeIndex(OrvixProbabilityModel* pModel) {
    uint32_t nTotal = pModel->m_nTotal;
    uint32_t nRange = m_nRange;
    if (nRange == 0 || nTotal == 0) {
        return -1;
    }
    uint32_t t = ((m_nCode * nTotal) / nRange) & 0xFFFF;
    // The two divisions by the total after the search become multiplications:
    // the reciprocal's division depends on the total alone, so it overlaps
    // the division above and the search instead of following them.
    const OrvixCoderDivisor total(nTotal);
    uint32_t nCumulative = 0;
    uint32_t nCount = 0;
    const int32_t i = pModel->LocateTarget(t, &nCumulative, &nCount);
    if (i < 0) {
        return -1;
    }
    m_nCode -= total.Divide((nCumulative & 0xFFFF) * nRange + nTotal - 1);
    nRange = total.Divide(nCount * nRange);
    if (nRange == 0) {
        return -1;
    }
    uint32_t nCode = m_nCode;
    if (nRange < 0x8000) {
        if (!RefillHeld(nCode, nRange)) {
            m_nCode = nCode;
            m_nRange = nRange;
            return -1;
        }
    }
    m_nCode = nCode & 0xFFFF;
    m_nRange = nRange;
    return i;
}

int32_t MGLOrvixDecodeContext::DecodeSymbol(OrvixProbabilityModel* pModel) {
    int32_t nIndex = DecodeSymbolIndex(pModel);
    if (nIndex < 0) {
        return -1;
    }
    int32_t nSymbol = pModel->m_entries[nIndex].m_nSymbol;
    pModel->IncreaseSymbol(uint32_t(nIndex));
    return nSymbol;
}

bool MGLOrvixDecodeContext::DecodeEntry(OrvixProbabilityModel* pModel, int32_t* pSymbol) {
    int32_t nIndex = DecodeIndex(pModel);
    if (nIndex < 0) {
        return false;
    }
    *pSymbol = pModel->m_entries[nIndex].m_nSymbol;
    pModel->IncreaseEntry(uint32_t(nIndex));
    return true;
}

__attribute__((always_inline)) inline bool MGLOrvixDecodeContext::DecodeEntryHeld(
    OrvixProbabilityModel* pModel, int32_t* pSymbol, uint32_t& nCode, uint32_t& nRange) {
    const uint32_t nTotal = pModel->m_nTotal;
    if (nCode >= nRange || nRange < 0x8000 || nTotal - 1 >= OrvixProbabilityModel::TOTAL_LIMIT - 1)
        [[unlikely]] {
        m_nCode = nCode;
        m_nRange = nRange;
        const bool bDecoded = DecodeEntry(pModel, pSymbol);
        nCode = m_nCode;
        nRange = m_nRange;
        return bDecoded;
    }
    // With range at least 0x8000, code below it and the total below 8192,
    // t = code x total / range is below the total and sums x range stay
    // below 2^29; a running sum S exceeds t exactly when S x range exceeds
    // code x total.
    const OrvixTableDivisor divisor(nTotal);
    const uint64_t nReciprocal = divisor.m_nMultiplier;
    const uint32_t nReciprocalShift = divisor.m_nShift;
    auto divide = [ nReciprocal, nReciprocalShift ](uint32_t x) __attribute__((always_inline)) {
        return uint32_t((x * nReciprocal) >> nReciprocalShift);
    };
    const __m128i target = _mm_set1_epi32(int32_t(nCode * nTotal));
    const __m128i range = _mm_set1_epi16(int16_t(uint16_t(nRange)));
    const __m128i countMask = _mm_set1_epi32(0xFFFF);
    uint32_t* pWords = reinterpret_cast<uint32_t*>(pModel->m_entries);
    const uint32_t nEntries = pModel->m_nEntryCount;
    // The coding step and the model's increase once entry nIndex is found;
    // nBelow and nThrough: the sums before and through it times the range.
    // nMoveTo: where the entry's increase moves it when known (a count of
    // 1 passing the entries of count 1 that follow the last larger count),
    // otherwise -1.
    auto finish = [&](uint32_t nIndex, uint32_t nBelow, uint32_t nThrough, int32_t nMoveTo = -1)
                      __attribute__((always_inline))
                          ->bool {
        uint32_t nNewCode = nCode - divide(nBelow + nTotal - 1);
        uint32_t nNewRange = divide(nThrough - nBelow);
        // The range is 4 to 0xFFFF: shifted until its top bit is bit 15,
        // by 0 without a branch when it already is.
        const int32_t nShift = __builtin_clz(nNewRange) - 16;
        MGLDecodeBitStream& bits = *m_pBitStream;
        if (bits.m_nBitsLeft >= nShift) [[likely]] {
            nNewCode =
                (nNewCode << nShift) | uint32_t((uint64_t(bits.m_nCurrentWord) << nShift) >> 32);
            bits.m_nCurrentWord <<= nShift;
            bits.m_nBitsLeft -= nShift;
            nNewRange <<= nShift;
        } else if (bits.m_nBytesLeft >= 4) {
            // The word runs out and the next one is in the buffer: the bits
            // left, then the rest from the next word, as FetchWord loads it.
            const uint32_t nLeft = uint32_t(bits.m_nBitsLeft);
            const uint8_t* p = bits.m_pReadPointer;
            const uint32_t nNext =
                (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
            bits.m_pReadPointer = p + 4;
            bits.m_nBytesLeft -= 4;
            const uint64_t nStream =
                (uint64_t(bits.m_nCurrentWord & ~(0xFFFFFFFFu >> nLeft)) << 32) |
                (uint64_t(nNext) << (32 - nLeft));
            nNewCode = (nNewCode << nShift) | uint32_t(nStream >> (64 - nShift));
            bits.m_nCurrentWord = nNext << (uint32_t(nShift) - nLeft);
            bits.m_nBitsLeft = 32 - (nShift - int32_t(nLeft));
            nNewRange <<= nShift;
        } else if (!RefillHeld(nNewCode, nNewRange)) {
            nCode = nNewCode;
            nRange = nNewRange;
            return false;
        }
        nCode = nNewCode & 0xFFFF;
        nRange = nNewRange;
        const uint32_t nWord = pWords[nIndex];
        *pSymbol = int16_t(nWord >> 16);
        if (nIndex == 0 || (pWords[nIndex - 1] & 0xFFFF) > (nWord & 0xFFFF)) {
            // The entry stays in place: its group of four gains 1 in its lane.
            static constexpr uint32_t kLaneOne[4][4] = {
                {1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}};
            __m128i* pGroup = reinterpret_cast<__m128i*>(pWords + (nIndex & ~3u));
            _mm_storeu_si128(pGroup, _mm_add_epi32(_mm_loadu_si128(pGroup),
                                                   _mm_loadu_si128(reinterpret_cast<const __m128i*>(
                                                       kLaneOne[nIndex & 3]))));
            if (++pModel->m_nTotal >= OrvixProbabilityModel::TOTAL_LIMIT) {
                pModel->HalveCounts();
            }
        } else if (nMoveTo >= 0) {
            // IncreaseEntry's move, with its stretch already known.
            const uint32_t j = uint32_t(nMoveTo);
            std::memmove(pWords + j + 1, pWords + j, (nIndex - j) * sizeof(uint32_t));
            pWords[j] = (nWord & 0xFFFF0000u) | ((nWord + 1) & 0xFFFFu);
            if (++pModel->m_nTotal >= OrvixProbabilityModel::TOTAL_LIMIT) {
                pModel->HalveCounts();
            }
        } else {
            pModel->IncreaseEntry(nIndex);
        }
        return true;
    };
    // The counts of entries k to k + 3. As in LocateTarget: words 256 to 259
    // are the last entry and the reserved words, 260 and on are never read.
    auto counts = [&](uint32_t k) __attribute__((always_inline)) {
        return k < OrvixProbabilityModel::ENTRY_LIMIT + 3
                   ? _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(pWords + k)),
                                   countMask)
                   : _mm_setzero_si128();
    };
    // Running sums of eight counts (each below 8192) as 16-bit lanes.
    auto runningSums = [](__m128i a, __m128i b) __attribute__((always_inline)) {
        __m128i c = _mm_packs_epi32(a, b);
        c = _mm_add_epi16(c, _mm_slli_si128(c, 2));
        c = _mm_add_epi16(c, _mm_slli_si128(c, 4));
        return _mm_add_epi16(c, _mm_slli_si128(c, 8));
    };
    auto lastLane = [](__m128i v) __attribute__((always_inline)) {
        const __m128i h = _mm_shufflehi_epi16(v, _MM_SHUFFLE(3, 3, 3, 3));
        return _mm_unpackhi_epi64(h, h);
    };
    // Entries 0 to 2, where about half of the entries are found, one
    // product each. Taken as branches, a well-guessed one lets the next
    // entry's model and interval go ahead before the comparison settles,
    // where the comparisons of eight entries below are one long chain.
    uint32_t nSumBefore = 0;
#pragma GCC unroll 3
    for (uint32_t k = 0; k < 3; ++k) {
        const uint32_t nSumThrough = nSumBefore + (pWords[k] & 0xFFFF);
        if (nSumThrough * nRange > nCode * nTotal && nEntries > k) {
            return finish(k, nSumBefore * nRange, nSumThrough * nRange);
        }
        nSumBefore = nSumThrough;
    }
    // Entries 0 to 7, where most entries are found: compared through the
    // products, without a division.
    const __m128i sums = runningSums(counts(0), counts(4));
    {
        const __m128i lo = _mm_mullo_epi16(sums, range);
        const __m128i hi = _mm_mulhi_epu16(sums, range);
        const __m128i p0 = _mm_unpacklo_epi16(lo, hi);
        const __m128i p1 = _mm_unpackhi_epi16(lo, hi);
        const int nAbove = _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpgt_epi32(p0, target))) |
                           (_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpgt_epi32(p1, target))) << 4);
        if (nAbove != 0) {
            const uint32_t nLane = uint32_t(__builtin_ctz(uint32_t(nAbove)));
            if (nLane >= nEntries) [[unlikely]] {
                return false;
            }
            // [0]: 0; [1 + k]: the sum through entry k times the range.
            alignas(16) uint32_t nProducts[12];
            nProducts[0] = 0;
            _mm_storeu_si128(reinterpret_cast<__m128i*>(nProducts + 1), p0);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(nProducts + 5), p1);
            return finish(nLane, nProducts[nLane], nProducts[nLane + 1]);
        }
    }
    // Further on, sixteen entries a step against t itself (below 8192, as
    // are the sums that decide): one division, then plain 16-bit compares.
    const uint32_t nTarget = nCode * nTotal / nRange;
    // The models stay in order of falling count and every count is at least
    // 1 (a count only grows or becomes (count + 1) >> 1), and the counts sum
    // to the total: the entries that count 1 are the last ones, and an entry
    // among them is found from t directly. Entries met for the first time
    // in a context are found there.
    constexpr uint32_t kLast = OrvixProbabilityModel::ENTRY_LIMIT - 1;
    if (nEntries == OrvixProbabilityModel::ENTRY_LIMIT && (pWords[kLast] & 0xFFFF) == 1) {
        // The first entry from 8 on that counts 1 (entry 256 at the latest),
        // among the n places from lo on, halved without a branch.
        uint32_t lo = 8;
#pragma GCC unroll 8
        for (uint32_t n = kLast - 8 + 1; n > 1;) {
            const uint32_t nHalf = n >> 1;
            lo += nHalf & (0u - uint32_t((pWords[lo + nHalf - 1] & 0xFFFF) > 1));
            n -= nHalf;
        }
        const uint32_t nBeforeTail = nTotal - (OrvixProbabilityModel::ENTRY_LIMIT - lo);
        if (nTarget >= nBeforeTail) {
            const uint32_t nIndex = lo + (nTarget - nBeforeTail);
            if (nIndex >= nEntries) [[unlikely]] {
                return false;
            }
            const int32_t nMoveTo = (pWords[lo - 1] & 0xFFFF) > 1 ? int32_t(lo) : -1;
            return finish(nIndex, nTarget * nRange, (nTarget + 1) * nRange, nMoveTo);
        }
    }
    const __m128i t = _mm_set1_epi16(int16_t(uint16_t(nTarget)));
    __m128i base = lastLane(sums);
    for (uint32_t i = 8; i < nEntries; i += 16) {
        const __m128i s0 = _mm_add_epi16(runningSums(counts(i), counts(i + 4)), base);
        const __m128i s1 = _mm_add_epi16(runningSums(counts(i + 8), counts(i + 12)), lastLane(s0));
        const int nAbove =
            _mm_movemask_epi8(_mm_packs_epi16(_mm_cmpgt_epi16(s0, t), _mm_cmpgt_epi16(s1, t)));
        if (nAbove != 0) {
            const uint32_t nLane = uint32_t(__builtin_ctz(uint32_t(nAbove)));
            const uint32_t nIndex = i + nLane;
            if (nIndex >= nEntries) [[unlikely]] {
                return false;
            }
            alignas(16) uint16_t nSums[16];
            _mm_store_si128(reinterpret_cast<__m128i*>(nSums), s0);
            _mm_store_si128(reinterpret_cast<__m128i*>(nSums + 8), s1);
            const uint32_t nThrough = nSums[nLane];
            const uint32_t nBelow = nThrough - (pWords[nIndex] & 0xFFFF);
            return finish(nIndex, nBelow * nRange, nThrough * nRange);
        }
        base = lastLane(s1);
    }
    return false;
}

template <class T>
uint32_t MGLOrvixDecodeContext::ReadOrder1(T* pOut, uint32_t nCount) {
    if (nCount == 0 || m_pModelTable == nullptr || m_pCurrentModel == nullptr) {
        return 0;
    }
    // Code and range stay in registers between the entries.
    uint32_t nCode = m_nCode, nRange = m_nRange;
    uint32_t nDone = 0;
    while (nDone < nCount) {
        if (m_nZeroRun != 0) {
            uint32_t nTake = nCount - nDone;
            if (nTake > m_nZeroRun) {
                nTake = m_nZeroRun;
            }
            std::memset(pOut + nDone, 0, nTake * sizeof(T));
            nDone += nTake;
            m_nZeroRun -= nTake;
            continue;
        }
        int32_t nSymbol;
        if (!DecodeEntryHeld(m_pCurrentModel, &nSymbol, nCode, nRange)) {
            break;
        }
        if constexpr (sizeof(T) == 2) {
            if (nSymbol < 0) {
                // The escape announces a literal value: high byte, then low byte.
                int32_t nHigh, nLow;
                if (!DecodeEntryHeld(m_pSecondModel, &nHigh, nCode, nRange) || nHigh < 0 ||
                    !DecodeEntryHeld(m_pFirstModel, &nLow, nCode, nRange) || nLow < 0) {
                    break;
                }
                pOut[nDone++] = T(uint16_t((nHigh << 8) | nLow));
                m_pCurrentModel = m_pModelTable->m_pModels[256];
                continue;
            }
            pOut[nDone++] = T(int8_t(nSymbol));
        } else {
            pOut[nDone++] = T(nSymbol);
        }
        if (nSymbol == 0) {
            int32_t nRun;
            if (!DecodeEntryHeld(m_pThirdModel, &nRun, nCode, nRange)) {
                break;
            }
            if (nRun < 0) {
                // No run is coded as the escape: the data is damaged.
                break;
            }
            m_nZeroRun = uint32_t(nRun);
        }
        m_pCurrentModel = m_pModelTable->m_pModels[nSymbol & 0xFF];
    }
    m_nCode = nCode;
    m_nRange = nRange;
    return nDone;
}

uint32_t MGLOrvixDecodeContext::Read(void* pBuffer, uint32_t nCount) {
    return ReadOrder1(static_cast<uint8_t*>(pBuffer), nCount);
}

uint32_t MGLOrvixDecodeContext::ReadWords(int16_t* pBuffer, uint32_t nCount) {
    return ReadOrder1(pBuffer, nCount);
}

}  // namespace Orvix
