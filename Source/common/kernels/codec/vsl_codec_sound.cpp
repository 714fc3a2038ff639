// The PCM kernels. Sample and byte counts are products of 32-bit counts and
// are formed in 64 bits.
#include "common/kernels/codec/vsl_codec_sound.h"

#include <emmintrin.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/kernels/vsl_processor.h"

namespace {

bool Handled(const VSLPCMFormat* f) {
    return f && (f->nChannels == 1 || f->nChannels == 2) &&
           (f->wBitsPerSample == 8 || f->wBitsPerSample == 16);
}

uint64_t FrameBytes(const VSLPCMFormat* f) {
    return uint64_t(f->nChannels) * (f->wBitsPerSample / 8);
}

int16_t Saturate16(int32_t v) {
    return int16_t(std::clamp(v, -32768, 32767));
}

int16_t Load16(const uint8_t* p) {
    return int16_t(uint16_t(p[0] | (p[1] << 8)));
}

void Store16(uint8_t* p, int32_t v) {
    const uint16_t u = uint16_t(int16_t(v));
    p[0] = uint8_t(u);
    p[1] = uint8_t(u >> 8);
}

struct Stereo {
    int32_t l, r;
};

// Source frame i as 16-bit stereo.
Stereo ReadFrame(const VSLPCMFormat* f, const uint8_t* p, uint64_t i) {
    const uint8_t* s = p + i * FrameBytes(f);
    int32_t l, r;
    if (f->wBitsPerSample == 8) {
        l = (int32_t(s[0]) - 128) * 256;
        r = f->nChannels == 2 ? (int32_t(s[1]) - 128) * 256 : l;
    } else {
        l = Load16(s);
        r = f->nChannels == 2 ? Load16(s + 2) : l;
    }
    return {l, r};
}

void WriteFrame(const VSLPCMFormat* f, uint8_t* d, const Stereo& v) {
    if (f->nChannels == 1) {
        if (f->wBitsPerSample == 8)
            d[0] = uint8_t(((v.l + v.r) >> 9) + 128);
        else
            Store16(d, (v.l + v.r) >> 1);
    } else if (f->wBitsPerSample == 8) {
        d[0] = uint8_t((v.l >> 8) + 128);
        d[1] = uint8_t((v.r >> 8) + 128);
    } else {
        Store16(d, v.l);
        Store16(d + 2, v.r);
    }
}

// n when b is a times 2^n (n >= 1), else 0.
int PowerOfTwoRatio(uint32_t a, uint32_t b) {
    if (a == 0 || b <= a || b % a != 0)
        return 0;
    const uint32_t q = b / a;
    if (q & (q - 1))
        return 0;
    return __builtin_ctz(q);
}

// The rounding of a volume to four significant bits.
float RoundVolume(float v) {
    uint32_t n;
    std::memcpy(&n, &v, 4);
    if ((n & 0x7F800000u) == 0x7F800000u)  // infinities and NaN: leave as they are
        return v;
    n = (n + 0x80000u) & ~0xFFFFFu;
    float r;
    std::memcpy(&r, &n, 4);
    return r;
}

int32_t FactorOf(float rounded) {
    if (rounded == 0.0f || rounded != rounded)
        return 0;
    const float m = std::min(std::abs(rounded), 1.0f);
    const int32_t g = std::min<int32_t>(int32_t(m * 65536.0f), 0x10000);
    return rounded < 0 ? -g : g;
}

bool SoundUseMmx() {
    return (vslEnabledProcessorType & VSL_PROCESSOR_MMX) != 0;
}

// One 16-bit sample scaled by g as the MMX form does:
// 4 * ((s * (g >> 2)) >> 16) with saturating doublings.
int32_t ScaleMmx(int32_t s, int32_t g) {
    const int32_t v = (s * (g >> 2)) >> 16;
    return Saturate16(Saturate16(v * 2) * 2);
}

bool SoundUseSse2() {
    return (vslEnabledProcessorType & VSL_PROCESSOR_SSE2) != 0;
}

// The SSE2 form of the mixing: eight samples at a time, the same results as
// the scalar formulas it stands in for. A product x * c (x a 16-bit sample,
// c a factor of up to 2^16 in size) is one pmaddwd of (x, x) with the factor
// split into two 16-bit halves; +2^16, whose halves do not fit, is taken as
// 2 * 32767 plus 2 * x.
struct MaddFactor {
    __m128i pairs;    // (c1, c2) per 32-bit lane, c1 + c2 = c or 65534
    __m128i correct;  // all ones in lanes whose factor is +2^16
};

MaddFactor SplitFactors(int32_t c0, int32_t c1) {
    int16_t h[4];
    int32_t m[2];
    const int32_t c[2] = {c0, c1};
    for (int k = 0; k < 2; ++k) {
        const bool full = c[k] == 65536;
        const int32_t lo = full ? 32767 : c[k] >> 1;
        const int32_t hi = full ? 32767 : c[k] - (c[k] >> 1);
        h[2 * k] = int16_t(lo);
        h[2 * k + 1] = int16_t(hi);
        m[k] = full ? -1 : 0;
    }
    return {_mm_setr_epi16(h[0], h[1], h[2], h[3], h[0], h[1], h[2], h[3]),
            _mm_setr_epi32(m[0], m[1], m[0], m[1])};
}

// (x * c) >> shift for four 16-bit samples in the low halves of x16 (as
// (x, x) pairs), as 32-bit lanes.
inline __m128i ScaleLanes(__m128i xx, const MaddFactor& f, __m128i shift) {
    const __m128i x32 = _mm_srai_epi32(xx, 16);
    __m128i p = _mm_madd_epi16(xx, f.pairs);
    p = _mm_add_epi32(p, _mm_and_si128(_mm_add_epi32(x32, x32), f.correct));
    return _mm_sra_epi32(p, shift);
}

// Eight 16-bit samples x scaled by the factors (alternating per lane pair
// for stereo), added to the eight destination samples dv with saturation.
inline __m128i MixEight(__m128i dv, __m128i x, const MaddFactor& f, __m128i shift) {
    const __m128i lo = ScaleLanes(_mm_unpacklo_epi16(x, x), f, shift);
    const __m128i hi = ScaleLanes(_mm_unpackhi_epi16(x, x), f, shift);
    const __m128i dlo = _mm_srai_epi32(_mm_unpacklo_epi16(dv, dv), 16);
    const __m128i dhi = _mm_srai_epi32(_mm_unpackhi_epi16(dv, dv), 16);
    return _mm_packs_epi32(_mm_add_epi32(dlo, lo), _mm_add_epi32(dhi, hi));
}

// Mixes the leading whole groups of the block with SSE2; the count of
// samples done (the scalar loop finishes the rest).
uint64_t MixSse2(const VSLPCMFormat* f, uint8_t* d, const uint8_t* s, const int32_t* g,
                 uint64_t nSamples, bool mmx, bool whole) {
    const bool stereo = f->nChannels == 2;
    const int32_t g0 = g[0], g1 = stereo ? g[1] : g[0];
    if (f->wBitsPerSample == 8) {
        // d + ((g * (s - 128)) >> 16), clamped to 0..255; sixteen at a time.
        const MaddFactor fac = SplitFactors(g0, g1);
        const __m128i shift = _mm_cvtsi32_si128(16);
        const __m128i bias = _mm_set1_epi16(128);
        const __m128i zero = _mm_setzero_si128();
        uint64_t i = 0;
        for (; i + 16 <= nSamples; i += 16) {
            const __m128i sv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
            const __m128i dv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + i));
            const __m128i xlo = _mm_sub_epi16(_mm_unpacklo_epi8(sv, zero), bias);
            const __m128i xhi = _mm_sub_epi16(_mm_unpackhi_epi8(sv, zero), bias);
            const __m128i rlo = MixEight(_mm_unpacklo_epi8(dv, zero), xlo, fac, shift);
            const __m128i rhi = MixEight(_mm_unpackhi_epi8(dv, zero), xhi, fac, shift);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(d + i), _mm_packus_epi16(rlo, rhi));
        }
        return i;
    }
    uint64_t i = 0;
    auto load = [&](const uint8_t* p) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 2 * i));
    };
    auto store = [&](__m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 2 * i), v); };
    if (whole) {
        for (; i + 8 <= nSamples; i += 8)
            store(_mm_adds_epi16(load(d), load(s)));
        return i;
    }
    if (mmx) {
        // 4 * ((s * (g >> 2)) >> 16) with saturating doublings: pmulhw.
        const __m128i q =
            _mm_setr_epi16(int16_t(g0 >> 2), int16_t(g1 >> 2), int16_t(g0 >> 2), int16_t(g1 >> 2),
                           int16_t(g0 >> 2), int16_t(g1 >> 2), int16_t(g0 >> 2), int16_t(g1 >> 2));
        for (; i + 8 <= nSamples; i += 8) {
            __m128i a = _mm_mulhi_epi16(load(s), q);
            a = _mm_adds_epi16(a, a);
            a = _mm_adds_epi16(a, a);
            store(_mm_adds_epi16(load(d), a));
        }
        return i;
    }
    // Plain: mono ((g >> 1) * s) >> 15, stereo ((s >> 1) * g) >> 15.
    const MaddFactor fac = stereo ? SplitFactors(g0, g1) : SplitFactors(g0 >> 1, g0 >> 1);
    const __m128i shift = _mm_cvtsi32_si128(15);
    for (; i + 8 <= nSamples; i += 8) {
        __m128i x = load(s);
        if (stereo)
            x = _mm_srai_epi16(x, 1);
        store(MixEight(load(d), x, fac, shift));
    }
    return i;
}

void Mix(const VSLPCMFormat* f, uint8_t* d, const uint8_t* s, const int32_t* g, uint64_t nFrames) {
    if (g[0] == 0 && g[1] == 0)
        return;
    const bool mmx = SoundUseMmx();
    const bool whole16 = f->nChannels == 2 && g[0] >= 65520 && g[1] >= 65520;
    if (SoundUseSse2()) {
        const uint64_t nSamples = nFrames * f->nChannels;
        const uint64_t done = MixSse2(f, d, s, g, nSamples, mmx, whole16);
        const uint64_t nDoneFrames = done / f->nChannels;
        const uint64_t nBytes = nDoneFrames * FrameBytes(f);
        d += nBytes;
        s += nBytes;
        nFrames -= nDoneFrames;
    }
    if (f->wBitsPerSample == 8) {
        const uint64_t n = nFrames * f->nChannels;
        for (uint64_t i = 0; i < n; ++i) {
            const int32_t gc = g[f->nChannels == 2 ? i & 1 : 0];
            d[i] = uint8_t(std::clamp(d[i] + ((gc * (int32_t(s[i]) - 128)) >> 16), 0, 255));
        }
        return;
    }
    if (f->nChannels == 1) {
        for (uint64_t i = 0; i < nFrames; ++i) {
            const int32_t v = Load16(s + 2 * i);
            const int32_t add = mmx ? ScaleMmx(v, g[0]) : ((g[0] >> 1) * v) >> 15;
            Store16(d + 2 * i, Saturate16(Load16(d + 2 * i) + add));
        }
        return;
    }
    const bool whole = g[0] >= 65520 && g[1] >= 65520;
    for (uint64_t i = 0; i < nFrames * 2; ++i) {
        const int32_t v = Load16(s + 2 * i);
        const int32_t gc = g[i & 1];
        const int32_t add = whole ? v : mmx ? ScaleMmx(v, gc) : ((v >> 1) * gc) >> 15;
        Store16(d + 2 * i, Saturate16(Load16(d + 2 * i) + add));
    }
}

// Source frame i of a known format as 16-bit stereo (ReadFrame without the
// format tests).
template <int Bits, int Ch>
inline Stereo ReadFrameOf(const uint8_t* p, uint64_t i) {
    const uint8_t* s = p + i * uint64_t(Ch * Bits / 8);
    if constexpr (Bits == 8) {
        const int32_t l = (int32_t(s[0]) - 128) * 256;
        return {l, Ch == 2 ? (int32_t(s[1]) - 128) * 256 : l};
    } else {
        const int32_t l = Load16(s);
        return {l, Ch == 2 ? int32_t(Load16(s + 2)) : l};
    }
}

template <int Bits, int Ch>
inline void WriteFrameOf(uint8_t* d, const Stereo& v) {
    if constexpr (Ch == 1 && Bits == 8) {
        d[0] = uint8_t(((v.l + v.r) >> 9) + 128);
    } else if constexpr (Ch == 1) {
        Store16(d, (v.l + v.r) >> 1);
    } else if constexpr (Bits == 8) {
        d[0] = uint8_t((v.l >> 8) + 128);
        d[1] = uint8_t((v.r >> 8) + 128);
    } else {
        Store16(d, v.l);
        Store16(d + 2, v.r);
    }
}

// The interpolation of any other ratio straight from the source to the
// destination, without the work buffers: the same 16.16 position, the same
// 12-bit interpolation and the same repetition of the last source frame as
// the general path. For sources and destinations that do not overlap and
// positions that fit 64 bits.
template <int SBits, int SCh, int DBits, int DCh>
void InterpolateDirect(uint8_t* d, const uint8_t* s, uint64_t nWork, uint64_t nNeeded,
                       uint64_t nDstFrames) {
    const uint64_t inc = (nNeeded << 16) / nDstFrames;
    const uint64_t last = nWork - 1, lastPos = nNeeded - 1;
    uint64_t pos = 0;
    for (uint64_t j = 0; j < nDstFrames; ++j, pos += inc) {
        const uint64_t i = std::min(pos >> 16, lastPos);
        const uint32_t frac = uint32_t(pos & 0xFFFF);
        const Stereo a = ReadFrameOf<SBits, SCh>(s, std::min(i, last));
        Stereo v = a;
        if (frac != 0) {
            const Stereo b = ReadFrameOf<SBits, SCh>(s, std::min(i + 1, last));
            const int32_t fr = int32_t(frac >> 4);
            v = {a.l + ((fr * (b.l - a.l)) >> 12), a.r + ((fr * (b.r - a.r)) >> 12)};
        }
        WriteFrameOf<DBits, DCh>(d + j * uint64_t(DCh * DBits / 8), v);
    }
}

using InterpolateFn = void (*)(uint8_t*, const uint8_t*, uint64_t, uint64_t, uint64_t);

template <int SBits, int SCh>
InterpolateFn InterpolateTo(const VSLPCMFormat* dst) {
    if (dst->wBitsPerSample == 8)
        return dst->nChannels == 1 ? &InterpolateDirect<SBits, SCh, 8, 1>
                                   : &InterpolateDirect<SBits, SCh, 8, 2>;
    return dst->nChannels == 1 ? &InterpolateDirect<SBits, SCh, 16, 1>
                               : &InterpolateDirect<SBits, SCh, 16, 2>;
}

InterpolateFn InterpolateFor(const VSLPCMFormat* src, const VSLPCMFormat* dst) {
    if (src->wBitsPerSample == 8)
        return src->nChannels == 1 ? InterpolateTo<8, 1>(dst) : InterpolateTo<8, 2>(dst);
    return src->nChannels == 1 ? InterpolateTo<16, 1>(dst) : InterpolateTo<16, 2>(dst);
}

}  // namespace

extern "C" {

int32_t vslVolumeFactor(float fVolume) {
    return FactorOf(RoundVolume(fVolume));
}

uint64_t vslConvertSampleCount(const VSLPCMFormat* pDstFormat, const VSLPCMFormat* pSrcFormat,
                               uint32_t nCount, int32_t bRoundDown, int64_t* pRemainder) {
    if (pRemainder)
        *pRemainder = 0;
    if (!pDstFormat || !pSrcFormat || pSrcFormat->nSamplesPerSec == 0)
        return 0;
    const uint64_t x = uint64_t(nCount) * pDstFormat->nSamplesPerSec;
    const uint64_t rate = pSrcFormat->nSamplesPerSec;
    uint64_t result;
    int64_t remainder;
    if (bRoundDown) {
        result = x / rate;
        remainder = int64_t(x % rate);
    } else {
        result = (x + rate - 1) / rate;
        remainder = int64_t(x % rate) - 1;
    }
    if (result == 0 && nCount != 0)
        result = 1;
    if (pRemainder)
        *pRemainder = remainder;
    return result;
}

int32_t vslConvertPCM(const VSLPCMFormat* pDstFormat, void* pDst, const VSLPCMFormat* pSrcFormat,
                      const void* pSrc, uint32_t nSrcFrames, uint32_t nDstFrames) {
    if (!Handled(pDstFormat) || !Handled(pSrcFormat) || !pDst || !pSrc)
        return 3;
    const uint32_t dstRate = pDstFormat->nSamplesPerSec, srcRate = pSrcFormat->nSamplesPerSec;
    if (nDstFrames == 0)
        return 0;
    auto* d = static_cast<uint8_t*>(pDst);
    const auto* s = static_cast<const uint8_t*>(pSrc);
    if (pDstFormat->nChannels == pSrcFormat->nChannels &&
        pDstFormat->wBitsPerSample == pSrcFormat->wBitsPerSample && dstRate == srcRate) {
        const uint64_t n = std::min(nSrcFrames, nDstFrames);
        std::memmove(d, s, n * FrameBytes(pSrcFormat));
        // Frames the source lacks repeat its last one.
        for (uint64_t i = n; n > 0 && i < nDstFrames; ++i)
            std::memcpy(d + i * FrameBytes(pDstFormat), s + (n - 1) * FrameBytes(pSrcFormat),
                        FrameBytes(pDstFormat));
        if (n == 0)
            return vslFillSilence(pDstFormat, pDst, nDstFrames);
        return 0;
    }
    if (dstRate == 0 || srcRate == 0)
        return 3;
    if (nSrcFrames == 0)
        return vslFillSilence(pDstFormat, pDst, nDstFrames);
    // The source as 16-bit stereo, with one extra frame repeating the last.
    // Frames past the source's end all repeat its last frame, so the work
    // buffer holds no more than the source has and later indices read its
    // last entry.
    const uint64_t nNeeded = (uint64_t(nDstFrames) * srcRate + dstRate - 1) / dstRate;
    const uint64_t nWork = std::min<uint64_t>(nNeeded, nSrcFrames);
    if (dstRate != srcRate && !PowerOfTwoRatio(dstRate, srcRate) &&
        !PowerOfTwoRatio(srcRate, dstRate) && nNeeded < (uint64_t(1) << 46)) {
        const uint8_t* dEnd = d + uint64_t(nDstFrames) * FrameBytes(pDstFormat);
        const uint8_t* sEnd = s + nWork * FrameBytes(pSrcFormat);
        if (dEnd <= s || sEnd <= d) {
            InterpolateFor(pSrcFormat, pDstFormat)(d, s, nWork, nNeeded, nDstFrames);
            return 0;
        }
    }
    std::vector<Stereo> frames(nWork);
    for (uint64_t i = 0; i < nWork; ++i)
        frames[i] = ReadFrame(pSrcFormat, s, i);
    struct Work {
        const std::vector<Stereo>& v;
        const Stereo& operator[](uint64_t i) const {
            return v[std::min<uint64_t>(i, v.size() - 1)];
        }
    } work{frames};

    std::vector<Stereo> out;
    if (dstRate != srcRate) {
        out.resize(nDstFrames);
        if (const int n = PowerOfTwoRatio(dstRate, srcRate)) {
            // Lower destination rate: each run of 2^n source frames averaged.
            const uint64_t run = uint64_t(1) << n;
            for (uint64_t j = 0; j < nDstFrames; ++j) {
                int64_t l = 0, r = 0;
                for (uint64_t k = 0; k < run; ++k) {
                    const Stereo& f = work[std::min(j * run + k, nNeeded)];
                    l += f.l;
                    r += f.r;
                }
                out[j] = {int32_t(l >> n), int32_t(r >> n)};
            }
        } else if (const int m = PowerOfTwoRatio(srcRate, dstRate)) {
            // Higher destination rate: each source frame, then 2^m - 1 frames
            // stepping towards the next one.
            const uint64_t run = uint64_t(1) << m;
            auto step = [m](int32_t diff) {
                int32_t st = diff >> m;
                if (diff < 0)
                    st += (diff >> (m - 1)) & 1;
                return st;
            };
            uint64_t j = 0;
            for (uint64_t i = 0; i < nNeeded && j < nDstFrames; ++i) {
                Stereo v = work[i];
                const int32_t sl = step(work[i + 1].l - v.l), sr = step(work[i + 1].r - v.r);
                out[j++] = v;
                for (uint64_t k = 1; k < run && j < nDstFrames; ++k) {
                    v = {Saturate16(v.l + sl), Saturate16(v.r + sr)};
                    out[j++] = v;
                }
            }
            for (; j < nDstFrames; ++j)
                out[j] = work[nNeeded - 1];
        } else {
            // Any other ratio: a 16.16 position and 12-bit interpolation.
            using U128 = unsigned __int128;
            const U128 inc = (U128(nNeeded) << 16) / nDstFrames;
            U128 pos = 0;
            for (uint64_t j = 0; j < nDstFrames; ++j, pos += inc) {
                const uint64_t i = uint64_t(std::min<U128>(pos >> 16, nNeeded - 1));
                const uint32_t frac = uint32_t(pos & 0xFFFF);
                const Stereo& a = work[i];
                const Stereo& b = work[i + 1];
                if (frac == 0) {
                    out[j] = a;
                } else {
                    const int32_t fr = int32_t(frac >> 4);
                    out[j] = {a.l + ((fr * (b.l - a.l)) >> 12), a.r + ((fr * (b.r - a.r)) >> 12)};
                }
            }
        }
    }
    const uint64_t nOut = FrameBytes(pDstFormat);
    for (uint64_t j = 0; j < nDstFrames; ++j)
        WriteFrame(pDstFormat, d + j * nOut, dstRate != srcRate ? out[j] : work[j]);
    return 0;
}

int32_t vslMixPCM(const VSLPCMFormat* pFormat, void* pDst, const void* pSrc, const float* pVolumes,
                  uint32_t nFrames) {
    if (!Handled(pFormat) || !pDst || !pSrc || !pVolumes)
        return 3;
    const int32_t g[2] = {vslVolumeFactor(pVolumes[0]),
                          vslVolumeFactor(pFormat->nChannels == 2 ? pVolumes[1] : 0.0f)};
    Mix(pFormat, static_cast<uint8_t*>(pDst), static_cast<const uint8_t*>(pSrc), g, nFrames);
    return 0;
}

int32_t vslRemixPCM(const VSLPCMFormat* pFormat, void* pDst, const void* pSrc,
                    const float* pVolumesA, const float* pVolumesB, uint32_t nFrames) {
    if (!Handled(pFormat) || !pDst || !pSrc || !pVolumesA || !pVolumesB)
        return 3;
    const int nCh = pFormat->nChannels;
    float a[2] = {0, 0}, b[2] = {0, 0}, diff[2] = {0, 0};
    bool equal = true, exact = true;
    for (int c = 0; c < nCh; ++c) {
        a[c] = RoundVolume(pVolumesA[c]);
        b[c] = RoundVolume(pVolumesB[c]);
        equal &= a[c] == b[c];
        diff[c] = a[c] - b[c];
        exact &= RoundVolume(diff[c]) == diff[c];
    }
    if (equal)
        return 0;
    auto* d = static_cast<uint8_t*>(pDst);
    const auto* s = static_cast<const uint8_t*>(pSrc);
    if (exact) {
        const int32_t g[2] = {FactorOf(diff[0]), FactorOf(diff[1])};
        Mix(pFormat, d, s, g, nFrames);
    } else {
        const int32_t gb[2] = {FactorOf(-b[0]), FactorOf(-b[1])};
        const int32_t ga[2] = {FactorOf(a[0]), FactorOf(a[1])};
        Mix(pFormat, d, s, gb, nFrames);
        Mix(pFormat, d, s, ga, nFrames);
    }
    return 0;
}

int32_t vslFillSilence(const VSLPCMFormat* pFormat, void* pDst, uint32_t nFrames) {
    if (!Handled(pFormat) || !pDst)
        return 3;
    const uint64_t n = uint64_t(nFrames) * FrameBytes(pFormat);
    std::memset(pDst, pFormat->wBitsPerSample == 8 ? 0x80 : 0, n);
    return 0;
}

}  // extern "C"
