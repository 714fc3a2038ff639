/*
 * Turns compressed sound packets into PCM samples by one of two routes, chosen by the stream's
 * transformation. The lossless route reads byte planes and integrates them with running sums. The
 * transform route reads side entries, then all coefficients, and RunSchedule walks both through
 * SubBlock, which dequantizes, rotates, overlaps neighbouring sub-blocks and applies an inverse
 * DCT before rounding to 16 bits. Initialize must succeed before Decode. Except with the gamma
 * coder, a key packet has to come first, because later packets continue with the entropy models it
 * prepared. The overlap links sub-blocks inside a packet only, since each transform packet starts
 * with an opening and ends with a closing.
 */
#include "common/media/movie/mgl_sound_decoder.h"

#include <emmintrin.h>
#include <immintrin.h>

#include <array>
#include <cmath>
#include <cstring>

#include "common/kernels/codec/vsl_codec_picture.h"
#include "common/kernels/vsl_transform.h"
#include "platform/core/cpu.h"

VSL_IMPLEMENT_DYNAMIC(Orvix::MGLSoundDecoder, "Orvix::MGLSoundDecoder", VSLObject)

namespace Orvix {

namespace {

// One row of 80 floats for each sub-block degree 0 to 12, holding 40 rotation pairs with the
// sine-like term first and the cosine-like term second.
constexpr float kRotationTable[13 * 80] = {
#include "common/media/movie/mgl_sound_rotation_table.inc"
};

// The kind of a sub-block within a run of equal sizes. An opening only fills the overlap, a middle
// outputs samples and refills it, and a closing outputs the last samples of the run. Opening and
// closing use half as many coefficients as a middle, so a run consumes exactly as many as it
// outputs.
enum { kOpening = 0, kMiddle = 1, kClosing = 2 };

// The smallest sub-block the weight curve supports.
constexpr uint32_t kMinSubBlockDegree = 6;

// The next n bits (1 to 32); false when the data ends first.
bool TakeBits(MGLDecodeBitStream* pBits, int n, uint32_t* pValue) {
    // Bits are gathered most significant first and may straddle fetched words. With 3 bits left
    // and n = 10, the first pass takes 3, the second fetches a word and appends 7 below them. On
    // failure *pValue is untouched, but the bits already taken stay consumed.
    uint32_t v = 0;
    while (n > 0) {
        if (pBits->m_nBitsLeft == 0 && pBits->FetchWord() != 0) {
            return false;
        }
        int m = n < pBits->m_nBitsLeft ? n : pBits->m_nBitsLeft;
        uint32_t nPart = pBits->GetBits(m);
        // A shift by 32 is undefined for a 32-bit value. m is 32 only when the whole request comes
        // from one word, so v holds nothing yet and can be replaced.
        v = m == 32 ? nPart : (v << m) | nPart;
        n -= m;
    }
    *pValue = v;
    return true;
}

// Reads one side entry in stream order: rotation, 32-bit weight, 16-bit scale. With nRotationBits
// = 0 the rotation stays 0, which selects the angle 0. The entry is written only when all fields
// were read.
bool TakeEntry(MGLDecodeBitStream* pBits, int nRotationBits, MGLSoundDecoder::SIDE_ENTRY* pEntry) {
    uint32_t nRotation = 0, nWeight = 0, nScale = 0;
    if ((nRotationBits != 0 && !TakeBits(pBits, nRotationBits, &nRotation)) ||
        !TakeBits(pBits, 32, &nWeight) || !TakeBits(pBits, 16, &nScale)) {
        return false;
    }
    *pEntry = MGLSoundDecoder::SIDE_ENTRY{nWeight, uint16_t(nScale), uint8_t(nRotation)};
    return true;
}

// A 16-bit value from its two byte planes: the low byte's top bit carries
// the sign, the high byte is stored complemented for negative values.
int32_t PlaneValue(uint8_t nHigh, uint8_t nLow) {
    // Small values of either sign have a zero high byte. High 0 and low 0xFE give 0xFFFFFF00 |
    // 0xFE = -2, while high 1 and low 5 give 261. The shift is done unsigned because the
    // complemented byte is a negative int.
    int32_t nMask = nLow >= 128 ? -1 : 0;
    return int32_t(uint32_t(nLow) | (uint32_t(int32_t(nHigh) ^ nMask) << 8));
}

// PlaneValue of each pair (pHigh[i], pLow[i]), sixteen at a time.
void SoundPlaneValues(const uint8_t* pHigh, const uint8_t* pLow, uint32_t nCount, int32_t* pOut) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i highByte = _mm_set1_epi16(int16_t(0xFF00));
    uint32_t i = 0;
    for (; i + 16 <= nCount; i += 16) {
        const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pLow + i));
        const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pHigh + i));
        const __m128i neg = _mm_cmpgt_epi8(zero, lo);  // the low byte's top bit
        // Each pass widens eight of the sixteen bytes. Pairing neg with itself turns the byte mask
        // into a 16-bit mask, which serves both to complement the high byte and, interleaved above
        // v, as the sign extension to 32 bits.
        for (int k = 0; k < 2; ++k) {
            // low | high << 8, the high byte complemented where negative;
            // the upper 16 bits all ones there.
            const __m128i w = k == 0 ? _mm_unpacklo_epi8(lo, hi) : _mm_unpackhi_epi8(lo, hi);
            const __m128i m = k == 0 ? _mm_unpacklo_epi8(neg, neg) : _mm_unpackhi_epi8(neg, neg);
            const __m128i v = _mm_xor_si128(w, _mm_and_si128(m, highByte));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(pOut + i + 8 * k),
                             _mm_unpacklo_epi16(v, m));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(pOut + i + 8 * k + 4),
                             _mm_unpackhi_epi16(v, m));
        }
    }
    // The last nCount % 16 values go through the scalar form, so the vector loads never reach past
    // either plane.
    for (; i < nCount; ++i) {
        pOut[i] = PlaneValue(pHigh[i], pLow[i]);
    }
}

// Replaces each neighbouring pair by its mean and half its difference, in place: (6, 2) becomes
// (4, 2). m must be even.
void Butterflies(float* x, uint32_t m) {
    for (uint32_t i = 0; i < m; i += 2) {
        const float a = x[i], b = x[i + 1];
        x[i] = (a + b) / 2.0f;
        x[i + 1] = (a - b) / 2.0f;
    }
}

// The levels 2^(-(h - 15) / 2) of the 32 values of a weight field.
struct SoundLevels {
    // Field value 15 is the neutral level 1, and two steps change the level by a factor of 2: h =
    // 13 gives 2 and h = 17 gives 0.5.
    float f[32];
    SoundLevels() {
        for (int32_t h = 0; h < 32; ++h) {
            f[h] = std::exp2(-float(h - 15) / 2.0f);
        }
    }
};

// The cosine and sine of the joint-stereo angles k pi / 8, k = 0 to 3.
struct SoundJointAngles {
    float fCos[4], fSin[4];
    SoundJointAngles() {
        const float kStep = 3.14159265358979f / 8.0f;
        for (uint32_t k = 0; k < 4; ++k) {
            fCos[k] = std::cos(float(k) * kStep);
            fSin[k] = std::sin(float(k) * kStep);
        }
    }
};

// Built on first use and shared by all decoders. Code 0 has cosine 1 and sine 0, so it leaves the
// channels as they are.
const SoundJointAngles& JointAngles() {
    static const SoundJointAngles s_angles;
    return s_angles;
}

// True when every pair of the degree's rotation table is (1, 0): the
// rotation stage then changes no value (at most the sign of a zero, which
// no later step can turn into a different sample).
bool SoundRotationIsIdentity(uint32_t nDegree) {
    // The table is scanned once and the answer kept per degree, because SubBlock asks for each
    // sub-block. nDegree must be at most 12, as it indexes the array unchecked.
    static const auto s_identity = [] {
        std::array<bool, 13> a{};
        for (uint32_t d = 0; d < 13; ++d) {
            a[d] = true;
            for (uint32_t i = 0; i < 80; i += 2) {
                // The even index holds q and the odd index p of mglLappedRotation, so an identity
                // pair is stored as 0, 1.
                if (kRotationTable[80 * d + i] != 0.0f || kRotationTable[80 * d + i + 1] != 1.0f) {
                    a[d] = false;
                }
            }
        }
        return a;
    }();
    return s_identity[nDegree];
}

// Eight 32-bit integers times eight factors, as two vectors of four pairs.
inline void SoundScaleEight(const float* t, const int32_t* q, __m128& lo, __m128& hi) {
    lo = _mm_mul_ps(_mm_loadu_ps(t),
                    _mm_cvtepi32_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q))));
    hi = _mm_mul_ps(_mm_loadu_ps(t + 4),
                    _mm_cvtepi32_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 4))));
}

// The even and the odd entries of eight floats.
inline __m128 SoundEvens(__m128 lo, __m128 hi) {
    // From lo = 0 1 2 3 and hi = 4 5 6 7 this takes 0 2 4 6, and SoundOdds takes 1 3 5 7.
    // Interleaving the two results low and high restores the original order.
    return _mm_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0));
}
inline __m128 SoundOdds(__m128 lo, __m128 hi) {
    return _mm_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 1, 3, 1));
}

// Four coefficients with the factors of the odd positions of eight.
inline __m128 SoundScaleOdd(const float* t, const int32_t* q) {
    // Opening and closing sub-blocks carry coefficients for the odd positions only, so q[0] to
    // q[3] meet the factors t[1], t[3], t[5] and t[7].
    const __m128 f = SoundOdds(_mm_loadu_ps(t), _mm_loadu_ps(t + 4));
    return _mm_mul_ps(f, _mm_cvtepi32_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q))));
}

// The joint-stereo rotation L' = L cos - R sin, R' = R cos + L sin.
inline void SoundRotatePair(__m128& l, __m128& r, __m128 c, __m128 s) {
    // Both results are formed from the old l and r before either is overwritten.
    const __m128 nl = _mm_sub_ps(_mm_mul_ps(l, c), _mm_mul_ps(r, s));
    const __m128 nr = _mm_add_ps(_mm_mul_ps(r, c), _mm_mul_ps(l, s));
    l = nl;
    r = nr;
}

// Enables AVX2 for the marked functions alone, so the rest still runs on processors without it.
// Marked code may be entered only after SoundHasAvx2 returned true.
#define QGX_SOUND_AVX2 __attribute__((target("avx2")))

// The fused pass of MGLSoundDecoder::FusedSubBlock sixteen values at a time:
// each 128-bit half does what the four-wide form does to its own values, in
// the same order, so the results are the same bits. The evens and odds of
// sixteen values come in the order 0 2 8 10 | 4 6 12 14 (and 1 3 9 11 |
// 5 7 13 15), which the interleaving stores undo.
struct SoundWideArgs {
    // Arguments of one fused sub-block. The second entries of q, P and y are used only when
    // nChannels is 2. m must be a multiple of 16, which the minimum degree of 6 ensures, since the
    // loops have no tail.
    int nKind;
    uint32_t m, nChannels;
    const float* t;
    const int32_t* q[2];
    float* P[2];
    float* y[2];
    float fEvenCos, fEvenSin, fOddCos, fOddSin;
};

// The 256-bit shuffle works inside each 128-bit half, which is where the order 0 2 8 10 | 4 6 12
// 14 comes from.
QGX_SOUND_AVX2 inline __m256 SoundWideEvens(__m256 lo, __m256 hi) {
    return _mm256_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0));
}
QGX_SOUND_AVX2 inline __m256 SoundWideOdds(__m256 lo, __m256 hi) {
    return _mm256_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 1, 3, 1));
}
QGX_SOUND_AVX2 inline __m256 SoundWideScale(const float* t, const int32_t* q) {
    return _mm256_mul_ps(
        _mm256_loadu_ps(t),
        _mm256_cvtepi32_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(q))));
}
QGX_SOUND_AVX2 inline void SoundWideRotate(__m256& l, __m256& r, __m256 c, __m256 s) {
    const __m256 nl = _mm256_sub_ps(_mm256_mul_ps(l, c), _mm256_mul_ps(r, s));
    const __m256 nr = _mm256_add_ps(_mm256_mul_ps(r, c), _mm256_mul_ps(l, s));
    l = nl;
    r = nr;
}

// Handles all three kinds and must keep the operation order of FusedSubBlock's four-wide loops, or
// the two paths could round differently.
QGX_SOUND_AVX2 void SoundFusedWide(const SoundWideArgs& w) {
    const __m256 evenCos = _mm256_set1_ps(w.fEvenCos), evenSin = _mm256_set1_ps(w.fEvenSin);
    const __m256 oddCos = _mm256_set1_ps(w.fOddCos), oddSin = _mm256_set1_ps(w.fOddSin);
    const __m256 half = _mm256_set1_ps(0.5f);
    const bool bPair = w.nChannels == 2;
    if (w.nKind == kMiddle) {
        for (uint32_t i = 0; i < w.m; i += 16) {
            __m256 a[2], b[2];
            for (uint32_t k = 0; k < w.nChannels; ++k) {
                const __m256 lo = SoundWideScale(w.t + i, w.q[k] + i);
                const __m256 hi = SoundWideScale(w.t + i + 8, w.q[k] + i + 8);
                a[k] = SoundWideEvens(lo, hi);
                b[k] = SoundWideOdds(lo, hi);
            }
            // Rotation has to come after scaling and before the butterflies. In a middle sub-block
            // the even and odd positions may use different angles.
            if (bPair) {
                SoundWideRotate(a[0], a[1], evenCos, evenSin);
                SoundWideRotate(b[0], b[1], oddCos, oddSin);
            }
            for (uint32_t k = 0; k < w.nChannels; ++k) {
                const __m256 sum = _mm256_mul_ps(_mm256_add_ps(a[k], b[k]), half);
                const __m256 e = _mm256_mul_ps(_mm256_sub_ps(a[k], b[k]), half);
                float* pP = w.P[k] + i;
                // The old overlap is read here, before the stores to pP below replace it. Only its
                // even entries, the means of the previous sub-block, enter the output.
                const __m256 o = SoundWideEvens(_mm256_loadu_ps(pP), _mm256_loadu_ps(pP + 8));
                const __m256 y0 = _mm256_add_ps(e, o), y1 = _mm256_sub_ps(o, e);
                // The low interleave of 0 2 8 10 | 4 6 12 14 with 1 3 9 11 | 5 7 13 15 gives 0 to
                // 7, and the high one gives 8 to 15, so plain stores land in natural order.
                _mm256_storeu_ps(w.y[k] + i, _mm256_unpacklo_ps(y0, y1));
                _mm256_storeu_ps(w.y[k] + i + 8, _mm256_unpackhi_ps(y0, y1));
                _mm256_storeu_ps(pP, _mm256_unpacklo_ps(sum, e));
                _mm256_storeu_ps(pP + 8, _mm256_unpackhi_ps(sum, e));
            }
        }
        return;
    }
    const __m256 zero = _mm256_setzero_ps(), sign = _mm256_set1_ps(-0.0f);
    for (uint32_t i = 0; i < w.m; i += 16) {
        __m256 v[2];
        const __m256 f = SoundWideOdds(_mm256_loadu_ps(w.t + i), _mm256_loadu_ps(w.t + i + 8));
        for (uint32_t k = 0; k < w.nChannels; ++k) {
            // Coefficients 0 1 4 5 | 2 3 6 7 for the odd positions 1 3 9 11 | 5 7 13 15.
            const __m256i c = _mm256_permute4x64_epi64(
                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w.q[k] + i / 2)),
                _MM_SHUFFLE(3, 1, 2, 0));
            v[k] = _mm256_mul_ps(f, _mm256_cvtepi32_ps(c));
        }
        if (bPair) {
            SoundWideRotate(v[0], v[1], oddCos, oddSin);
        }
        for (uint32_t k = 0; k < w.nChannels; ++k) {
            float* pP = w.P[k] + i;
            // An opening has no earlier half to combine with, so it writes only the overlap and
            // leaves y alone.
            if (w.nKind == kOpening) {
                _mm256_storeu_ps(pP, _mm256_unpacklo_ps(v[k], zero));
                _mm256_storeu_ps(pP + 8, _mm256_unpackhi_ps(v[k], zero));
                continue;
            }
            const __m256 e = _mm256_xor_ps(v[k], sign);  // exactly -v
            // A closing reads the overlap but does not store a new one. The next sub-block of the
            // channel is an opening, which overwrites it.
            const __m256 o = SoundWideEvens(_mm256_loadu_ps(pP), _mm256_loadu_ps(pP + 8));
            const __m256 y0 = _mm256_add_ps(e, o), y1 = _mm256_sub_ps(o, e);
            _mm256_storeu_ps(w.y[k] + i, _mm256_unpacklo_ps(y0, y1));
            _mm256_storeu_ps(w.y[k] + i + 8, _mm256_unpackhi_ps(y0, y1));
        }
    }
}

// The processor is asked once and the answer reused for every later sub-block.
bool SoundHasAvx2() {
    static const bool s_bAvx2 = Platform::GetVectorExtensions().bAvx2;
    return s_bAvx2;
}

}  // namespace

// ------------------------------------------------------------------ helpers

void mglRoundFloatToInt16(const float* pValues, uint32_t nCount, int16_t* pDest, int32_t nStride) {
    vslFloatToInt16(pDest, nStride, pValues, nCount);
}

// Packs 64 values per call. For nCount = 100, one full block is packed directly and the other 36
// go through the tail buffers.
void mglSaturateInt16ToInt8(const int16_t* pValues, uint32_t nCount, int8_t* pDest) {
    uint32_t i = 0;
    for (; i + 64 <= nCount; i += 64) {
        vslPackSigned(pValues + i, reinterpret_cast<uint8_t*>(pDest + i));
    }
    if (i < nCount) {
        // The packer works on 64 values at a time, so the rest is padded with zeros in local
        // buffers. This keeps it from reading past pValues or writing past pDest + nCount.
        int16_t tail[64] = {};
        uint8_t packed[64];
        std::memcpy(tail, pValues + i, (nCount - i) * sizeof(int16_t));
        vslPackSigned(tail, packed);
        std::memcpy(pDest + i, packed, nCount - i);
    }
}

int32_t mglFastIDCT(float* pDest, float* pSource, float* pWork, uint32_t nDegree) {
    return vslInverseDCT(pDest, pSource, 1, pWork, int32_t(nDegree));
}

int32_t mglFastDCT(float* pDest, float* pSource, float* pWork, uint32_t nDegree) {
    return vslForwardDCT(pDest, 1, pSource, pWork, int32_t(nDegree));
}

// Returns the 80 floats of a degree, or null above 12, the last row of the table.
const float* mglSoundRotationTable(uint32_t nDegree) {
    return nDegree <= 12 ? kRotationTable + 80 * nDegree : nullptr;
}

// Applies a tree of plane rotations in place, from the widest spacing to the narrowest. The
// rotations share elements and do not commute, so their order must stay. All touched indices are a
// multiple of an even g minus 1, hence odd, and the even positions keep their values. Below 16
// values nothing is done.
void mglLappedRotation(float* x, const float* T, uint32_t nDegree) {
    const uint32_t m = 1u << nDegree;
    if (m < 16) {
        return;
    }
    // A rotation of (a, b) with (p, q): a' = p a + q b, b' = p b - q a.
    auto rotate = [&](uint32_t ia, uint32_t ib, float p, float q) {
        const float a = x[ia], b = x[ib];
        x[ia] = p * a + q * b;
        x[ib] = p * b - q * a;
    };
    // g is the spacing of the top chain, k the number of its nodes and c the offset of its pairs
    // in T. For m = 256 the loop runs once and leaves g = 128, k = 2, c = 28.
    uint32_t g = 16, k = m / 16, c = 14;
    if (m >= 144) {
        uint32_t e;
        do {
            e = k;
            g *= 8;
            c += 14;
            k = e / 8;
        } while (e >= 72);
    }
    // The top chain joins the last elements of neighbouring groups of g, from the end backwards.
    // For m = 256 it is the single rotation of 127 and 255.
    for (int32_t i = int32_t(k) - 2; i >= 0; --i) {
        rotate(g * uint32_t(i + 1) - 1, g * uint32_t(i + 2) - 1, T[c + 2 * uint32_t(i) + 1],
               T[c + 2 * uint32_t(i)]);
    }
    // Each level splits a group into eight and uses the 14 floats below c. For m = 256 the first
    // pass has g = 16 and two groups, with nodes 15, 31 to 127 in the first. The second has g = 2
    // and sixteen groups, with nodes 1, 3 to 15. Then k = 128 exceeds m / 16 and the loop ends.
    while (m / 16 >= k && g >= 8) {
        g /= 8;
        for (uint32_t s = 0; s + 8 * g <= m && s / (8 * g) < k; s += 8 * g) {
            uint32_t P[8];
            for (uint32_t t = 0; t < 8; ++t) {
                P[t] = s + (t + 1) * g - 1;
            }
            for (uint32_t t = 1; t <= 7; ++t) {
                rotate(P[7 - t], P[8 - t], T[c - 2 * t + 1], T[c - 2 * t]);
            }
        }
        c -= 14;
        k *= 8;
    }
}

// Fills t with the m factors that turn integer coefficients into amplitudes. The weight packs six
// 5-bit levels and a 2-bit field. The levels form a curve over frequency, the curve is inverted,
// and the result is scaled by nScale. A larger level therefore means a smaller factor.
void mglSoundDequantizationFactors(float* t, uint32_t nDegree, uint32_t nWeight, uint16_t nScale) {
    const uint32_t m = 1u << nDegree;
    if (nScale == 0) {
        // 1 / scale would be infinite and meet a zero factor: the sub-block
        // is silent.
        std::memset(t, 0, m * sizeof(float));
        return;
    }
    static const SoundLevels s_levels;
    float L[7];
    for (int j = 0; j < 6; ++j) {
        // Field j sits at bits 5j to 5j + 4, so the six levels use bits 0 to 29 and leave bits 30
        // and 31 for the step-16 factor below.
        L[j] = s_levels.f[(nWeight >> (5 * j)) & 31];
    }
    L[6] = 1.0f;
    // Corner positions of the curve. For m = 256 they are 2, 6, 12, 24, 48, 96 and 192. For m = 64
    // the first is 0, so the flat start is empty.
    const uint32_t b[7] = {m / 128,    3 * m / 128, 3 * m / 64, 3 * m / 32,
                           3 * m / 16, 3 * m / 8,   3 * m / 4};
    for (uint32_t i = 0; i < b[0]; ++i) {
        t[i] = L[0];
    }
    for (int j = 1; j <= 6; ++j) {
        // The curve runs linearly from L[j - 1] at the start of the span towards L[j], which is
        // reached at the start of the next one. The vector and scalar loops multiply before
        // dividing, in the same order, so a value does not depend on which loop made it.
        const uint32_t nSpan = b[j] - b[j - 1];
        const float fStart = L[j - 1], fRise = L[j] - L[j - 1], fSpan = float(nSpan);
        uint32_t i = 0;
        const __m128 rise = _mm_set1_ps(fRise), span = _mm_set1_ps(fSpan);
        const __m128 start = _mm_set1_ps(fStart);
        for (; i + 4 <= nSpan; i += 4) {
            const __m128 k = _mm_cvtepi32_ps(
                _mm_add_epi32(_mm_set1_epi32(int32_t(i)), _mm_setr_epi32(0, 1, 2, 3)));
            _mm_storeu_ps(t + b[j - 1] + i,
                          _mm_add_ps(start, _mm_div_ps(_mm_mul_ps(rise, k), span)));
        }
        for (; i < nSpan; ++i) {
            t[b[j - 1] + i] = fStart + fRise * float(i) / fSpan;
        }
    }
    for (uint32_t i = b[6]; i < m; ++i) {
        t[i] = 1.0f;
    }
    // The top two bits give 1, 1.5, 2 or 2.5, applied to positions 15, 31, 47 and so on.
    const float fSixteenth = float((nWeight >> 30) + 2) / 2.0f;
    for (uint32_t i = 15; i < m; i += 16) {
        t[i] *= fSixteenth;
    }
    const float a = float(nScale);
    // The last position gets the scale itself, replacing its curve value. After the inversion
    // below the scale cancels and the factor is about r, whatever nScale is.
    t[m - 1] = a;
    // The size normalization of the transform: 1/8 for m = 128 and 1/16 for m = 512.
    const float r = std::sqrt(2.0f / float(m));
    // (1 / t) r a, in that order; m is a multiple of 4.
    const __m128 one = _mm_set1_ps(1.0f), vr = _mm_set1_ps(r), va = _mm_set1_ps(a);
    for (uint32_t i = 0; i < m; i += 4) {
        const __m128 v = _mm_div_ps(one, _mm_loadu_ps(t + i));
        _mm_storeu_ps(t + i, _mm_mul_ps(_mm_mul_ps(v, vr), va));
    }
}

// ------------------------------------------------------------------ decoder

MGLSoundDecoder::MGLSoundDecoder() : m_gamma(nullptr), m_huffman(nullptr), m_orvix(nullptr) {}

MGLSoundDecoder::~MGLSoundDecoder() {
    // The qualified name calls this class's own Reset without virtual dispatch.
    MGLSoundDecoder::Reset();
}

// Returns the decoder to its state before Initialize, with memory released: swapping with an empty
// vector frees the capacity, which clear() would keep.
void MGLSoundDecoder::Reset() {
    for (int c = 0; c < 2; ++c) {
        std::vector<int32_t>().swap(m_coefficients[c]);
        std::vector<uint8_t>().swap(m_codes[c]);
        std::vector<SIDE_ENTRY>().swap(m_side[c]);
        std::vector<float>().swap(m_output[c]);
        std::vector<float>().swap(m_overlap[c]);
        std::vector<float>().swap(m_block[c]);
        std::vector<float>().swap(m_lapped[c]);
    }
    std::vector<int16_t>().swap(m_raw);
    std::vector<float>().swap(m_work);
    for (FACTORS& f : m_factors) {
        std::vector<float>().swap(f.values);
        f.bValid = false;
    }
    std::vector<uint8_t>().swap(m_lossless);
    std::vector<int32_t>().swap(m_planeValues);
    // Must fall to zero together with the freed buffers. Otherwise DecodeTransform would take
    // m_coefficients and m_output for large enough and write into empty vectors.
    m_nAllocated = 0;
    m_bReady = false;
    m_bModelsPrepared = false;
}

// Returns 0 on success and 1 for an unsupported combination. Reset comes first, so after a failure
// m_bReady is false and Decode refuses packets.
int MGLSoundDecoder::Initialize(const MGL_SOUND_INFO& info) {
    Reset();
    m_info = info;
    const int32_t a = info.m_nArchitecture;
    const bool bChannels = info.m_nChannels == 1 || info.m_nChannels == 2;
    if (info.m_nTransformation == MGL_SOUND_TRANSFORM ||
        info.m_nTransformation == MGL_SOUND_TRANSFORM_JOINT) {
        if ((a != MGL_SOUND_ARITHMETIC && a != MGL_SOUND_HUFFMAN_PLANES && a != MGL_SOUND_GAMMA &&
             a != MGL_SOUND_HUFFMAN) ||
            !bChannels || info.m_nBitsPerSample != 16 || info.m_nSubbandDegree < 8 ||
            info.m_nSubbandDegree > 12 || info.m_nLappedDegree != 1) {
            return 1;
        }
        // The per-channel work buffers have the size of a whole block, 256 to 4096 values. Smaller
        // sub-blocks use only the front of them.
        const size_t n = size_t(1) << info.m_nSubbandDegree;
        for (uint32_t c = 0; c < info.m_nChannels; ++c) {
            m_overlap[c].assign(n, 0.0f);
            m_block[c].assign(n, 0.0f);
            m_lapped[c].assign(n, 0.0f);
        }
        m_work.assign(n, 0.0f);
        // One factor buffer for each size a block can split into. Factors writes into these
        // without resizing, so they have to exist here.
        for (uint32_t d = kMinSubBlockDegree; d <= info.m_nSubbandDegree; ++d) {
            m_factors[d].values.assign(size_t(1) << d, 0.0f);
        }
        m_bReady = true;
        return 0;
    }
    if (info.m_nTransformation == MGL_SOUND_LOSSLESS) {
        if (a != MGL_SOUND_HUFFMAN_PLANES || !bChannels ||
            (info.m_nBitsPerSample != 8 && info.m_nBitsPerSample != 16)) {
            return 1;
        }
        m_bReady = true;
        return 0;
    }
    return 1;
}

int MGLSoundDecoder::Decode(MGLDecodeBitStream* pBits, const MGL_SOUND_PACKET& packet,
                            void* pOutput) {
    // A null output is accepted for an empty packet only.
    if (!m_bReady || pBits == nullptr || (pOutput == nullptr && packet.m_nSamples != 0)) {
        return 1;
    }
    if (m_info.m_nTransformation == MGL_SOUND_LOSSLESS) {
        return DecodeLossless(pBits, packet, pOutput);
    }
    return DecodeTransform(pBits, packet, static_cast<int16_t*>(pOutput));
}

// Decodes residual bytes and integrates them: one running sum for 8-bit samples, two for 16-bit
// samples. The sums start from zero in each packet, while the Huffman models carry over until the
// next key packet.
int MGLSoundDecoder::DecodeLossless(MGLDecodeBitStream* pBits, const MGL_SOUND_PACKET& packet,
                                    void* pOutput) {
    const uint32_t s = packet.m_nSamples, c = m_info.m_nChannels;
    // Checked before the byte count is multiplied out and the buffer is sized from it.
    if (s > kPacketSampleLimit) {
        return 1;
    }
    m_huffman.m_pBitStream = pBits;
    if ((packet.m_nFlags & MGL_SOUND_PACKET_KEY) != 0) {
        if (m_huffman.PrepareToDecode(1) != 0) {
            return 1;
        }
        m_bModelsPrepared = true;
    } else if (!m_bModelsPrepared) {
        // Without an earlier key packet there are no models to continue with.
        return 1;
    }
    const uint32_t nBytesPerSample = m_info.m_nBitsPerSample / 8;
    const uint32_t nTotal = nBytesPerSample * c * s;
    m_lossless.resize(nTotal);
    if (nTotal != 0 && m_huffman.Read(m_lossless.data(), nTotal) != nTotal) {
        return 1;
    }
    if (nBytesPerSample == 1) {
        uint8_t* pOut = static_cast<uint8_t*>(pOutput);
        for (uint32_t ch = 0; ch < c; ++ch) {
            const uint8_t* p = m_lossless.data() + size_t(ch) * s;
            // The sum wraps modulo 256, so deltas 250 and 10 give the samples 250 and 4. Each
            // channel's bytes lie together in the buffer, and the output is interleaved.
            uint8_t nSum = 0;
            for (uint32_t i = 0; i < s; ++i) {
                nSum = uint8_t(nSum + p[i]);
                pOut[size_t(i) * c + ch] = nSum;
            }
        }
        return 0;
    }
    int16_t* pOut = static_cast<int16_t*>(pOutput);
    for (uint32_t ch = 0; ch < c; ++ch) {
        // A channel's high bytes come first, then its low bytes. For s = 100, channel 1 has them
        // at 200 and 300.
        const uint8_t* pHigh = m_lossless.data() + size_t(ch) * 2 * s;
        const uint8_t* pLow = pHigh + s;
        // d1 is the running difference and d2 the sample. Values 5, 1, -2 give d1 = 5, 6, 4 and
        // samples 5, 11, 15. Unsigned 16-bit arithmetic makes overflow wrap.
        uint16_t d1 = 0, d2 = 0;
        for (uint32_t i = 0; i < s; ++i) {
            d1 = uint16_t(d1 + uint16_t(PlaneValue(pHigh[i], pLow[i])));
            d2 = uint16_t(d2 + d1);
            pOut[size_t(i) * c + ch] = int16_t(d2);
        }
    }
    return 0;
}

// Reads the split codes and one side entry per sub-block, in exactly the order RunSchedule
// consumes them. Joint stereo has a single group shared by both channels. Otherwise the groups
// alternate block by block in the stream but are stored in separate lists.
int MGLSoundDecoder::ReadSideInformation(MGLDecodeBitStream* pBits, uint32_t nBlocks) {
    const uint32_t D = m_info.m_nSubbandDegree;
    const bool bJoint =
        m_info.m_nTransformation == MGL_SOUND_TRANSFORM_JOINT && m_info.m_nChannels == 2;
    const uint32_t nGroups = bJoint ? 1 : m_info.m_nChannels;
    for (uint32_t g = 0; g < 2; ++g) {
        m_codes[g].clear();
        m_side[g].clear();
        m_nSideCursor[g] = 0;
    }
    int32_t nPrevious[2] = {-1, -1};
    SIDE_ENTRY entry{};
    for (uint32_t b = 0; b < nBlocks; ++b) {
        for (uint32_t g = 0; g < nGroups; ++g) {
            uint32_t k = 0;
            // Code k splits the block into 2^k sub-blocks of degree D - k. With D = 8, k = 3 would
            // give degree 5 and is refused. D is at least 8, so the subtraction cannot wrap.
            if (!TakeBits(pBits, 2, &k) || D - k < kMinSubBlockDegree) {
                return 1;
            }
            m_codes[g].push_back(uint8_t(k));
            const bool bChanged = b == 0 || int32_t(k) != nPrevious[g];
            // A new split ends the running series of sub-blocks, so the entry of its closing comes
            // before the entries of the new block. The first block has no series to end.
            if (b != 0 && bChanged) {
                if (!TakeEntry(pBits, bJoint ? 2 : 0, &entry)) {
                    return 1;
                }
                m_side[g].push_back(entry);
            }
            for (uint32_t i = 0; i < (1u << k); ++i) {
                // An opening has coefficients at odd positions only and needs one 2-bit angle
                // code. A middle has one for the even and one for the odd positions, hence 4 bits.
                const int nRotationBits = !bJoint ? 0 : (i == 0 && bChanged) ? 2 : 4;
                if (!TakeEntry(pBits, nRotationBits, &entry)) {
                    return 1;
                }
                m_side[g].push_back(entry);
            }
            nPrevious[g] = int32_t(k);
        }
    }
    // The entry of the packet's final closing, one per group. With codes 0 then 1, a group holds
    // five: opening, closing, opening, middle, closing.
    for (uint32_t g = 0; g < nGroups; ++g) {
        if (!TakeEntry(pBits, bJoint ? 2 : 0, &entry)) {
            return 1;
        }
        m_side[g].push_back(entry);
    }
    return 0;
}

// Reads all coefficients of the packet with the stream's entropy coder and sorts them by channel
// into m_coefficients, each channel in block order. Returns 1 on a short read or when the models
// are not ready.
int MGLSoundDecoder::ReadCoefficients(MGLDecodeBitStream* pBits, bool bKey, uint32_t nBlocks) {
    const uint32_t c = m_info.m_nChannels;
    const uint32_t n = 1u << m_info.m_nSubbandDegree;
    const bool bJoint = m_info.m_nTransformation == MGL_SOUND_TRANSFORM_JOINT && c == 2;
    const uint32_t N = c * nBlocks * n;
    // A unit is one block of one channel, or of both channels in joint stereo. Without joint
    // stereo, unit u belongs to channel u % c and block u / c.
    const uint32_t nUnitSize = bJoint ? 2 * n : n;
    const uint32_t nUnits = N / nUnitSize;
    const int32_t a = m_info.m_nArchitecture;
    // Where the values of unit u go: n values each for a channel (joint
    // stereo: the left channel's n, then the right channel's n).
    auto destination = [&](uint32_t u, uint32_t nHalf) {
        return bJoint ? m_coefficients[nHalf].data() + size_t(u) * n
                      : m_coefficients[u % c].data() + size_t(u / c) * n;
    };
    const uint32_t nHalves = bJoint ? 2 : 1;
    if (a == MGL_SOUND_GAMMA || a == MGL_SOUND_ARITHMETIC) {
        m_raw.resize(N);
        uint32_t nGot;
        // The gamma coder is prepared anew for each packet, so it needs no key packet. The
        // arithmetic coder keeps its models between key packets and only restarts its code.
        if (a == MGL_SOUND_GAMMA) {
            m_gamma.m_pBitStream = pBits;
            m_gamma.PrepareToDecode();
            nGot = m_gamma.ReadWords(m_raw.data(), N);
        } else {
            m_orvix.m_pBitStream = pBits;
            if (bKey) {
                if (m_orvix.PrepareToDecode() != 0) {
                    return 1;
                }
                m_bModelsPrepared = true;
            } else if (!m_bModelsPrepared || m_orvix.RestartCode() != 0) {
                return 1;
            }
            nGot = m_orvix.ReadWords(m_raw.data(), N);
        }
        if (nGot != N) {
            return 1;
        }
        // Widened eight at a time (n is a multiple of 8).
        for (uint32_t u = 0; u < nUnits; ++u) {
            for (uint32_t h = 0; h < nHalves; ++h) {
                const int16_t* pFrom = m_raw.data() + size_t(u) * nUnitSize + size_t(h) * n;
                int32_t* pTo = destination(u, h);
                for (uint32_t j = 0; j < n; j += 8) {
                    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pFrom + j));
                    // Doubling each 16-bit value puts it in the upper half of a 32-bit lane, and
                    // the arithmetic shift brings it down with its sign.
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(pTo + j),
                                     _mm_srai_epi32(_mm_unpacklo_epi16(v, v), 16));
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(pTo + j + 4),
                                     _mm_srai_epi32(_mm_unpackhi_epi16(v, v), 16));
                }
            }
        }
        return 0;
    }
    // Both Huffman architectures arrive here and share one layout.
    m_huffman.m_pBitStream = pBits;
    if (bKey) {
        if (m_huffman.PrepareToDecode(1) != 0) {
            return 1;
        }
        m_bModelsPrepared = true;
    } else if (!m_bModelsPrepared) {
        return 1;
    }
    m_raw.resize(N);  // 2N bytes: the high plane, then the low plane
    uint8_t* pPlanes = reinterpret_cast<uint8_t*>(m_raw.data());
    if (m_huffman.Read(pPlanes, 2 * N) != 2 * N) {
        return 1;
    }
    // Frequency-major: position j of every unit, in unit order. The values
    // are formed sixteen at a time in plane order, then moved to their units.
    std::vector<int32_t>& stage = m_planeValues;
    stage.resize(N);
    SoundPlaneValues(pPlanes, pPlanes + N, N, stage.data());
    for (uint32_t h = 0; h < nHalves; ++h) {
        // Value j of unit u lies at j * nUnits + u within its half. With 3 units, position 2 of
        // unit 1 is at index 7. In joint stereo the right channel's rows follow all of the left
        // channel's.
        const int32_t* pRows = stage.data() + size_t(h) * n * nUnits;
        for (uint32_t u = 0; u < nUnits; ++u) {
            const int32_t* pFrom = pRows + u;
            int32_t* pTo = destination(u, h);
            const size_t s = nUnits;
            for (uint32_t j = 0; j < n; j += 4, pFrom += 4 * s) {
                _mm_storeu_si128(reinterpret_cast<__m128i*>(pTo + j),
                                 _mm_setr_epi32(pFrom[0], pFrom[s], pFrom[2 * s], pFrom[3 * s]));
            }
        }
    }
    return 0;
}

// Remembers the last factors of each degree, so sub-blocks that repeat weight and scale skip the
// computation. The returned pointer keeps its contents only until a call with the same degree and
// other parameters.
const float* MGLSoundDecoder::Factors(uint32_t d, uint32_t nWeight, uint16_t nScale) {
    FACTORS& f = m_factors[d];
    if (!f.bValid || f.nWeight != nWeight || f.nScale != nScale) {
        mglSoundDequantizationFactors(f.values.data(), d, nWeight, nScale);
        f.nWeight = nWeight;
        f.nScale = nScale;
        f.bValid = true;
    }
    return f.values.data();
}

// Decodes one sub-block of one channel, or of a joint pair, and advances its coefficient cursor.
// Both stage functions leave their result in m_lapped and m_overlap, so the inverse DCT below does
// not depend on which one ran.
void MGLSoundDecoder::SubBlock(int nKind, uint32_t d, uint32_t ch0, uint32_t nChannels,
                               const SIDE_ENTRY& entry, uint32_t nRemaining[2],
                               uint32_t nPosition[2]) {
    const uint32_t m = 1u << d;
    const float* t = Factors(d, entry.nWeight, entry.nScale);
    // The fused form leaves out the rotation stage, so it is usable only where the degree's table
    // is the identity. m_bStageByStage forces the long form.
    if (m_bStageByStage || !SoundRotationIsIdentity(d)) {
        StagedSubBlock(nKind, d, ch0, nChannels, entry, t);
    } else {
        FusedSubBlock(nKind, d, ch0, nChannels, entry, t);
    }
    if (nKind == kOpening) {
        // An opening has only stored its half in the overlap, so there are no samples to transform
        // yet.
        return;
    }
    for (uint32_t c = ch0; c < ch0 + nChannels; ++c) {
        mglFastIDCT(m_output[c].data() + nPosition[c], m_lapped[c].data(), m_work.data(), d);
        const uint32_t nOut = nRemaining[c] < m ? nRemaining[c] : m;
        nRemaining[c] -= nOut;
        // The position moves by the full size even past the requested sample count. m_output is
        // rounded up to whole blocks and has room for that.
        nPosition[c] += m;
    }
}

void MGLSoundDecoder::StagedSubBlock(int nKind, uint32_t d, uint32_t ch0, uint32_t nChannels,
                                     const SIDE_ENTRY& entry, const float* t) {
    const uint32_t m = 1u << d;
    float* x[2] = {};
    for (uint32_t c = ch0; c < ch0 + nChannels; ++c) {
        // An opening is built directly in the overlap buffer, where its result must end up.
        float* p = nKind == kOpening ? m_overlap[c].data() : m_block[c].data();
        x[c - ch0] = p;
        const int32_t* q = m_coefficients[c].data() + m_nCoefficientCursor[c];
        if (nKind == kMiddle) {
            for (uint32_t i = 0; i < m; ++i) {
                p[i] = t[i] * float(q[i]);
            }
            m_nCoefficientCursor[c] += m;
        } else {
            // Half-length sub-blocks have m / 2 coefficients at the odd positions. The even
            // positions are zero here and are filled from their odd neighbours after the rotation
            // stage.
            for (uint32_t i = 0; i < m / 2; ++i) {
                p[2 * i] = 0.0f;
                p[2 * i + 1] = t[2 * i + 1] * float(q[i]);
            }
            m_nCoefficientCursor[c] += m / 2;
        }
    }
    if (nChannels == 2) {
        // Joint stereo: the pair rotated by the code's angles.
        const SoundJointAngles& angles = JointAngles();
        uint32_t nCode[2];
        // The high two bits are the even positions' code and the low two the odd positions' code.
        // Opening and closing have one code, and their zero even positions stay zero under it.
        if (nKind == kMiddle) {
            nCode[0] = (entry.nRotation >> 2) & 3;
            nCode[1] = entry.nRotation & 3;
        } else {
            nCode[0] = nCode[1] = entry.nRotation & 3;
        }
        const float fCos[2] = {angles.fCos[nCode[0]], angles.fCos[nCode[1]]};
        const float fSin[2] = {angles.fSin[nCode[0]], angles.fSin[nCode[1]]};
        float* L = x[0];
        float* R = x[1];
        for (uint32_t i = 0; i < m; ++i) {
            const float l = L[i], r = R[i];
            L[i] = l * fCos[i & 1] - r * fSin[i & 1];
            R[i] = r * fCos[i & 1] + l * fSin[i & 1];
        }
    }
    const float* pTable = mglSoundRotationTable(d);
    for (uint32_t c = ch0; c < ch0 + nChannels; ++c) {
        float* p = x[c - ch0];
        mglLappedRotation(p, pTable, d);
        if (nKind == kOpening) {
            // With both members equal to v, the butterfly leaves (v, 0), so the overlap holds v as
            // the mean for the next sub-block.
            for (uint32_t i = 0; i < m; i += 2) {
                p[i] = p[i + 1];
            }
            Butterflies(p, m);
            continue;
        }
        if (nKind == kClosing) {
            // With the pair (-v, v) the mean is 0 and the half difference is -v, so the closing
            // adds no new mean and only completes the stored one.
            for (uint32_t i = 0; i < m; i += 2) {
                p[i] = -p[i + 1];
            }
        }
        Butterflies(p, m);
        float* P = m_overlap[c].data();
        float* y = m_lapped[c].data();
        // Combines this sub-block's half differences with the previous sub-block's means. For a =
        // 6, b = 2 and P[i] = 1 the butterfly gives (4, 2), the output pair is (3, -1), and the
        // overlap then becomes (4, 2).
        for (uint32_t i = 0; i < m; i += 2) {
            y[i] = p[i + 1] + P[i];
            y[i + 1] = P[i] - p[i + 1];
        }
        // Has to follow the loop above, which still needs the previous sub-block's overlap.
        std::memcpy(P, p, m * sizeof(float));
    }
}

// The stages of StagedSubBlock with an identity rotation stage, on four
// pairs (a, b) at a time:
// - middle: s = (a + b) / 2 and e = (a - b) / 2; the lapped pair is
//   (e + P, P - e) and the overlap keeps (s, e);
// - opening (a = b = v, the odd coefficient copied): the overlap keeps (v, 0);
// - closing (a = -v, b = v): e = -v, the lapped pair is (-v + P, P - -v).
// Halving is exact, so (a + b) / 2 is (a + b) * 0.5 bit for bit.
void MGLSoundDecoder::FusedSubBlock(int nKind, uint32_t d, uint32_t ch0, uint32_t nChannels,
                                    const SIDE_ENTRY& entry, const float* t) {
    const uint32_t m = 1u << d;
    const bool bPair = nChannels == 2;
    const SoundJointAngles& angles = JointAngles();
    // One code serves both position sets unless the sub-block is a middle, whose even positions
    // take the upper two bits. For a single channel the angles go unused.
    uint32_t nEvenCode = entry.nRotation & 3, nOddCode = entry.nRotation & 3;
    if (nKind == kMiddle) {
        nEvenCode = (entry.nRotation >> 2) & 3;
    }
    const __m128 evenCos = _mm_set1_ps(angles.fCos[nEvenCode]);
    const __m128 evenSin = _mm_set1_ps(angles.fSin[nEvenCode]);
    const __m128 oddCos = _mm_set1_ps(angles.fCos[nOddCode]);
    const __m128 oddSin = _mm_set1_ps(angles.fSin[nOddCode]);
    const __m128 half = _mm_set1_ps(0.5f);
    const int32_t* q[2] = {};
    float* P[2] = {};
    float* y[2] = {};
    for (uint32_t k = 0; k < nChannels; ++k) {
        q[k] = m_coefficients[ch0 + k].data() + m_nCoefficientCursor[ch0 + k];
        P[k] = m_overlap[ch0 + k].data();
        y[k] = m_lapped[ch0 + k].data();
        // Advanced before the work starts, which is harmless because q already holds the old
        // position. Both the wide and the four-wide path rely on this one update.
        m_nCoefficientCursor[ch0 + k] += nKind == kMiddle ? m : m / 2;
    }
    // m_bWide lets a caller's setting hold the decoder to the four-wide loops. The processor check
    // has to stay in front of the AVX2 call.
    if (m_bWide && SoundHasAvx2()) {
        SoundFusedWide(SoundWideArgs{nKind,
                                     m,
                                     nChannels,
                                     t,
                                     {q[0], q[1]},
                                     {P[0], P[1]},
                                     {y[0], y[1]},
                                     angles.fCos[nEvenCode],
                                     angles.fSin[nEvenCode],
                                     angles.fCos[nOddCode],
                                     angles.fSin[nOddCode]});
        return;
    }
    if (nKind == kMiddle) {
        for (uint32_t i = 0; i < m; i += 8) {
            __m128 a[2], b[2];
            for (uint32_t k = 0; k < nChannels; ++k) {
                __m128 lo, hi;
                SoundScaleEight(t + i, q[k] + i, lo, hi);
                a[k] = SoundEvens(lo, hi);
                b[k] = SoundOdds(lo, hi);
            }
            if (bPair) {
                SoundRotatePair(a[0], a[1], evenCos, evenSin);
                SoundRotatePair(b[0], b[1], oddCos, oddSin);
            }
            for (uint32_t k = 0; k < nChannels; ++k) {
                const __m128 sum = _mm_mul_ps(_mm_add_ps(a[k], b[k]), half);
                const __m128 e = _mm_mul_ps(_mm_sub_ps(a[k], b[k]), half);
                float* pP = P[k] + i;
                // Loaded before the stores to pP, as input and output share the overlap buffer.
                const __m128 o = SoundEvens(_mm_loadu_ps(pP), _mm_loadu_ps(pP + 4));
                const __m128 y0 = _mm_add_ps(e, o), y1 = _mm_sub_ps(o, e);
                _mm_storeu_ps(y[k] + i, _mm_unpacklo_ps(y0, y1));
                _mm_storeu_ps(y[k] + i + 4, _mm_unpackhi_ps(y0, y1));
                _mm_storeu_ps(pP, _mm_unpacklo_ps(sum, e));
                _mm_storeu_ps(pP + 4, _mm_unpackhi_ps(sum, e));
            }
        }
        return;
    }
    // Opening and closing: m / 2 coefficients at the odd positions.
    const __m128 zero = _mm_setzero_ps(), sign = _mm_set1_ps(-0.0f);
    for (uint32_t i = 0; i < m; i += 8) {
        __m128 v[2];
        for (uint32_t k = 0; k < nChannels; ++k) {
            // Eight positions consume four coefficients, hence i / 2.
            v[k] = SoundScaleOdd(t + i, q[k] + i / 2);
        }
        if (bPair) {
            SoundRotatePair(v[0], v[1], oddCos, oddSin);
        }
        for (uint32_t k = 0; k < nChannels; ++k) {
            float* pP = P[k] + i;
            if (nKind == kOpening) {
                _mm_storeu_ps(pP, _mm_unpacklo_ps(v[k], zero));
                _mm_storeu_ps(pP + 4, _mm_unpackhi_ps(v[k], zero));
                continue;
            }
            // Flipping the sign bit also turns 0 into -0, as the negation in StagedSubBlock does;
            // subtracting from zero would not.
            const __m128 e = _mm_xor_ps(v[k], sign);  // exactly -v
            const __m128 o = SoundEvens(_mm_loadu_ps(pP), _mm_loadu_ps(pP + 4));
            const __m128 y0 = _mm_add_ps(e, o), y1 = _mm_sub_ps(o, e);
            _mm_storeu_ps(y[k] + i, _mm_unpacklo_ps(y0, y1));
            _mm_storeu_ps(y[k] + i + 4, _mm_unpackhi_ps(y0, y1));
        }
    }
}

// Walks the blocks of one group and issues openings, middles and closings. Entries are taken by
// cursor, so the conditions here must mirror ReadSideInformation. nBlocks must be at least 1,
// since the final closing uses the last block's code, and DecodeTransform returns early for empty
// packets.
void MGLSoundDecoder::RunSchedule(uint32_t ch0, uint32_t nChannels, uint32_t nBlocks,
                                  uint32_t nSamples) {
    const uint32_t D = m_info.m_nSubbandDegree;
    const std::vector<uint8_t>& codes = m_codes[ch0];
    const std::vector<SIDE_ENTRY>& side = m_side[ch0];
    uint32_t& nCursor = m_nSideCursor[ch0];
    uint32_t nRemaining[2] = {nSamples, nSamples};
    uint32_t nPosition[2] = {0, 0};
    int32_t nPrevious = -1;
    for (uint32_t b = 0; b < nBlocks; ++b) {
        const uint32_t k = codes[b];
        const bool bChanged = b == 0 || int32_t(k) != nPrevious;
        if (b != 0 && bChanged) {
            // The closing still has the size of the previous series. It must run before the
            // opening below, which overwrites the overlap it needs.
            SubBlock(kClosing, D - uint32_t(nPrevious), ch0, nChannels, side[nCursor++], nRemaining,
                     nPosition);
        }
        // Output lags by one sub-block. For blocks of 256 with codes 0 then 1, the opening gives
        // nothing, the closing 256, the next opening nothing, then the middle and last closing 128
        // each: 512 in all.
        for (uint32_t i = 0; i < (1u << k); ++i) {
            SubBlock(i == 0 && bChanged ? kOpening : kMiddle, D - k, ch0, nChannels,
                     side[nCursor++], nRemaining, nPosition);
        }
        nPrevious = int32_t(k);
    }
    SubBlock(kClosing, D - uint32_t(nPrevious), ch0, nChannels, side[nCursor++], nRemaining,
             nPosition);
}

// Decodes a transform packet in stream order: a zero bit, side information, another zero bit, then
// coefficients. A set bit at either place is refused. An empty packet succeeds without reading the
// stream.
int MGLSoundDecoder::DecodeTransform(MGLDecodeBitStream* pBits, const MGL_SOUND_PACKET& packet,
                                     int16_t* pOutput) {
    const uint32_t s = packet.m_nSamples, c = m_info.m_nChannels;
    const uint32_t D = m_info.m_nSubbandDegree;
    if (s == 0) {
        return 0;
    }
    // Rounds up to whole blocks: 1000 samples with D = 8 need 4 blocks, or 1024 values. The 64-bit
    // arithmetic keeps the rounding from wrapping before the limit is tested.
    const uint64_t nBlocks = (uint64_t(s) + (uint64_t(1) << D) - 1) >> D;
    const uint64_t nPerChannel = nBlocks << D;
    if (nPerChannel > kPacketSampleLimit) {
        return 1;
    }
    // The buffers only grow, so a run of equal packets allocates once.
    if (nPerChannel > m_nAllocated) {
        for (uint32_t ch = 0; ch < c; ++ch) {
            m_coefficients[ch].resize(nPerChannel);
            m_output[ch].resize(nPerChannel);
        }
        m_nAllocated = uint32_t(nPerChannel);
    }
    if (pBits->GetBit() != 0) {
        return 1;
    }
    if (ReadSideInformation(pBits, uint32_t(nBlocks)) != 0 || pBits->GetBit() != 0) {
        return 1;
    }
    if (ReadCoefficients(pBits, (packet.m_nFlags & MGL_SOUND_PACKET_KEY) != 0, uint32_t(nBlocks)) !=
        0) {
        return 1;
    }
    const bool bJoint = m_info.m_nTransformation == MGL_SOUND_TRANSFORM_JOINT && c == 2;
    // The coefficients were just refilled from the front. RunSchedule advances these cursors
    // through SubBlock and does not reset them.
    m_nCoefficientCursor[0] = m_nCoefficientCursor[1] = 0;
    if (bJoint) {
        RunSchedule(0, 2, uint32_t(nBlocks), s);
    } else {
        for (uint32_t ch = 0; ch < c; ++ch) {
            RunSchedule(ch, 1, uint32_t(nBlocks), s);
        }
    }
    // Only s samples per channel are converted, so the padding of the last block stays in
    // m_output. Two channels are written interleaved.
    if (c == 2) {
        vslFloatPairToInt16(pOutput, m_output[0].data(), m_output[1].data(), s);
    } else {
        mglRoundFloatToInt16(m_output[0].data(), s, pOutput, 1);
    }
    return 0;
}

}  // namespace Orvix
