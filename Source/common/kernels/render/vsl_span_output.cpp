// Output and edge stages of the SSE span pipeline: the depth test, the
// combination of the pixel-pair buffer with the colour target, the depth
// write, and the coverage blend of the two pixels just outside a span.
#include <emmintrin.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "common/kernels/render/vsl_render_engine.h"
#include "common/kernels/render/vsl_span_sse.h"

namespace VSLSpanSSE {

namespace {

enum OutputKind {
    kOpaque,               // depth test (signed patterns) and write
    kCopy,                 // no depth
    kAlphaTest,            // depth test and write, texel alpha 128 or more only
    kTexelBlend,           // texel-alpha blend, depth test and write
    kTexelBlendNoDepth,    // texel-alpha blend, no depth
    kTexelBlendTolerance,  // texel-alpha blend, test with a margin of 128 units, no write
    kConstantBlend,        // constant blend, float depth test and write
    kConstantBlendNoDepth,
    kConstantAlphaTest,   // constant blend with alpha test
    kConstantTexelBlend,  // constant and texel-alpha blend
};

constexpr bool IsBlending(OutputKind k) {
    return k != kOpaque && k != kCopy && k != kAlphaTest;
}

inline int32_t OutSat16(int32_t v) {
    return std::clamp(v, -32768, 32767);
}

inline uint8_t OutByte(int32_t v) {
    return uint8_t(std::clamp(v, 0, 255));
}

inline bool TexelAlphaHigh(const uint8_t* f) {
    return ((f[0] | f[1] | f[2]) & 0x80) == 0;
}

// Some B, G or R byte of (255 - F) + s (byte-saturated) is not 0.
inline bool Covers(const uint8_t* f, const uint8_t* s) {
    for (int ch = 0; ch < 3; ++ch)
        if (std::min(255, (255 - f[ch]) + s[ch]) != 0)
            return true;
    return false;
}

template <OutputKind K>
inline bool DepthPasses(uint32_t nStored, float fNew) {
    const uint32_t nNew = std::bit_cast<uint32_t>(fNew);
    switch (K) {
        case kOpaque:
        case kAlphaTest:
        case kTexelBlend:
            return int32_t(nStored) > int32_t(nNew);
        case kTexelBlendTolerance:
            return int32_t(nStored + 128u) > int32_t(nNew);
        case kConstantBlend:
        case kConstantAlphaTest:
        case kConstantTexelBlend:
            return fNew < std::bit_cast<float>(nStored);
        default:
            return true;
    }
}

constexpr bool TestsDepth(OutputKind k) {
    return k != kCopy && k != kTexelBlendNoDepth && k != kConstantBlendNoDepth;
}

constexpr bool TestsAlpha(OutputKind k) {
    return k == kAlphaTest || k == kConstantAlphaTest;
}

// Depth writes: everywhere the colour is written, only where the texel
// covers something, or nowhere.
enum DepthWrite { kWriteNone, kWriteWhereDrawn, kWriteWhereCovered };

constexpr DepthWrite WritesDepth(OutputKind k) {
    switch (k) {
        case kOpaque:
        case kAlphaTest:
        case kConstantBlend:
        case kConstantAlphaTest:
            return kWriteWhereDrawn;
        case kTexelBlend:
        case kConstantTexelBlend:
            return kWriteWhereCovered;
        default:
            return kWriteNone;
    }
}

struct StageConstants {
    int32_t t;   // T >> 1
    int32_t t2;  // (256 - T) >> 1
};

// One pixel: source s, factor f, depth z; destination d and stored depth.
template <OutputKind K>
inline void OutputPixel(const StageConstants& k, const uint8_t* s, const uint8_t* f, float z,
                        uint8_t* d, uint32_t* pStored) {
    if (TestsDepth(K) && !DepthPasses<K>(*pStored, z))
        return;
    if (TestsAlpha(K) && !TexelAlphaHigh(f))
        return;
    uint8_t out[4];
    switch (K) {
        case kOpaque:
        case kCopy:
        case kAlphaTest:
            std::memcpy(out, s, 4);
            break;
        case kTexelBlend:
        case kTexelBlendTolerance:
            for (int ch = 0; ch < 4; ++ch)
                out[ch] = OutByte(((d[ch] * f[ch]) >> 8) + s[ch]);
            break;
        case kTexelBlendNoDepth:
            for (int ch = 0; ch < 4; ++ch)
                out[ch] = OutByte(((d[ch] * (f[ch] + 1)) >> 8) + s[ch]);
            break;
        case kConstantBlend:
        case kConstantBlendNoDepth:
        case kConstantAlphaTest:
            for (int ch = 0; ch < 4; ++ch)
                out[ch] = OutByte(OutSat16(s[ch] + (((d[ch] - s[ch]) * k.t) >> 7)));
            break;
        case kConstantTexelBlend:
            for (int ch = 0; ch < 4; ++ch) {
                const int32_t kept = (d[ch] * (255 - f[ch])) >> 8;
                out[ch] = OutByte(OutSat16(d[ch] + (((s[ch] - kept) * k.t2) >> 7)));
            }
            break;
    }
    std::memcpy(d, out, 4);
    if (WritesDepth(K) == kWriteWhereDrawn ||
        (WritesDepth(K) == kWriteWhereCovered && Covers(f, s)))
        *pStored = std::bit_cast<uint32_t>(z);
}

// Two pixels of one pair record at once: compare masks select colour and
// depth, so rejected pixels cost no branch.
template <OutputKind K>
inline void OutputPair(const StageConstants& k, const VSLPixelPair& pair, uint8_t* d,
                       uint32_t* pStored, bool bStream) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i s8 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(pair.color));
    const __m128i f8 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(pair.factor));
    const __m128i d8 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(d));
    const __m128i z = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(pair.depth));
    __m128i Z = zero;
    __m128i pass = _mm_set1_epi32(-1);
    if constexpr (TestsDepth(K)) {
        Z = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(pStored));
        if constexpr (K == kConstantBlend || K == kConstantAlphaTest || K == kConstantTexelBlend)
            pass = _mm_castps_si128(_mm_cmplt_ps(_mm_castsi128_ps(z), _mm_castsi128_ps(Z)));
        else if constexpr (K == kTexelBlendTolerance)
            pass = _mm_cmpgt_epi32(_mm_add_epi32(Z, _mm_set1_epi32(128)), z);
        else
            pass = _mm_cmpgt_epi32(Z, z);
    }
    if constexpr (TestsAlpha(K)) {
        const __m128i high = _mm_and_si128(f8, _mm_set1_epi32(0x00808080));
        pass = _mm_and_si128(pass, _mm_cmpeq_epi32(high, zero));
    }
    __m128i out;
    if constexpr (K == kOpaque || K == kCopy || K == kAlphaTest) {
        out = s8;
    } else {
        const __m128i s16 = _mm_unpacklo_epi8(s8, zero);
        const __m128i f16 = _mm_unpacklo_epi8(f8, zero);
        const __m128i d16 = _mm_unpacklo_epi8(d8, zero);
        __m128i v;
        if constexpr (K == kTexelBlend || K == kTexelBlendTolerance) {
            v = _mm_add_epi16(_mm_srli_epi16(_mm_mullo_epi16(d16, f16), 8), s16);
        } else if constexpr (K == kTexelBlendNoDepth) {
            const __m128i f1 = _mm_add_epi16(f16, _mm_set1_epi16(1));
            v = _mm_add_epi16(_mm_srli_epi16(_mm_mullo_epi16(d16, f1), 8), s16);
        } else if constexpr (K == kConstantTexelBlend) {
            const __m128i inv = _mm_sub_epi16(_mm_set1_epi16(255), f16);
            const __m128i kept = _mm_srli_epi16(_mm_mullo_epi16(d16, inv), 8);
            const __m128i m =
                _mm_mullo_epi16(_mm_sub_epi16(s16, kept), _mm_set1_epi16(int16_t(k.t2)));
            v = _mm_adds_epi16(d16, _mm_srai_epi16(m, 7));
        } else {
            const __m128i m =
                _mm_mullo_epi16(_mm_sub_epi16(d16, s16), _mm_set1_epi16(int16_t(k.t)));
            v = _mm_adds_epi16(s16, _mm_srai_epi16(m, 7));
        }
        out = _mm_packus_epi16(v, v);
    }
    const __m128i color = _mm_or_si128(_mm_and_si128(pass, out), _mm_andnot_si128(pass, d8));
    if (bStream)
        _mm_stream_si64(reinterpret_cast<long long*>(d), _mm_cvtsi128_si64(color));
    else
        _mm_storel_epi64(reinterpret_cast<__m128i*>(d), color);
    if constexpr (WritesDepth(K) != kWriteNone) {
        __m128i write = pass;
        if constexpr (WritesDepth(K) == kWriteWhereCovered) {
            const __m128i cover = _mm_and_si128(
                _mm_adds_epu8(_mm_sub_epi8(_mm_set1_epi8(-1), f8), s8), _mm_set1_epi32(0x00FFFFFF));
            write = _mm_andnot_si128(_mm_cmpeq_epi32(cover, zero), pass);
        }
        const __m128i depth = _mm_or_si128(_mm_and_si128(write, z), _mm_andnot_si128(write, Z));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(pStored), depth);
    }
}

template <OutputKind K>
void OutputStage(VSLRenderEngine* e) {
    const VSLSpanWalkerState& w = e->sseSpan.walker;
    // A span covers the columns x with left <= x < right: the rasteriser
    // ends the right side 1/65536 short, so the column of a left end that
    // lies exactly on it is this span's, and the neighbour that shares the
    // edge stops before it. Blending members take no column whose left end
    // lies past its start, so that no pixel is blended twice; opaque members
    // allow 1/256.
    int32_t x;
    if (IsBlending(K))
        x = w.fl > 0 ? w.xl + 1 : w.xl;
    else
        x = w.fl > 256 ? w.xl + 1 : w.xl;
    if (uint32_t(x) > uint32_t(w.xr))
        return;
    const auto* pairs = reinterpret_cast<const VSLPixelPair*>(e->pPixelPairs);
    uint8_t* line = w.pColorLine;
    auto* depth = reinterpret_cast<uint32_t*>(w.pDepthLine);
    const StageConstants k{int32_t(e->spanSetUp.nTransparency) >> 1,
                           (256 - int32_t(e->spanSetUp.nTransparency)) >> 1};
    const bool bStream = K == kCopy && (w.xr - x + 1) >= 64;
    auto single = [&](int32_t xx) {
        const int32_t i = xx - w.xs;
        const VSLPixelPair& pair = pairs[i >> 1];
        OutputPixel<K>(k, pair.color[i & 1], pair.factor[i & 1], pair.depth[i & 1],
                       line + size_t(xx) * 4, depth + xx);
    };
    if ((x - w.xs) & 1)
        single(x++);
    for (; x < w.xr; x += 2)
        OutputPair<K>(k, pairs[(x - w.xs) >> 1], line + size_t(x) * 4, depth + x, bStream);
    if (x == w.xr)
        single(x);
}

// Blend of a destination pixel towards a colour with weight w (0..127).
void BlendPixel(uint8_t* d, const uint8_t* c, int32_t w) {
    for (int ch = 0; ch < 4; ++ch) {
        const int32_t v = OutSat16(OutSat16(d[ch] * 128) + OutSat16((c[ch] - d[ch]) * w));
        d[ch] = OutByte(v >> 7);
    }
}

}  // namespace

void EdgeStage(VSLRenderEngine* e) {
    _mm_sfence();
    const VSLSpanWalkerState& w = e->sseSpan.walker;
    const VSLIntRect& clip = e->engine2D.state.clip;
    auto* pairs = reinterpret_cast<VSLPixelPair*>(e->pPixelPairs);
    const auto* depth = reinterpret_cast<const uint32_t*>(w.pDepthLine);
    uint8_t* line = w.pColorLine;
    auto pixel = [&](int32_t x) -> VSLPixelPair& { return pairs[(x - w.xs) >> 1]; };
    auto half = [&](int32_t x) { return (x - w.xs) & 1; };
    auto spanDepth = [&](int32_t x) { return std::bit_cast<uint32_t>(pixel(x).depth[half(x)]); };
    auto spanColor = [&](int32_t x) { return pixel(x).color[half(x)]; };
    const int32_t wl = int32_t((65535u - w.fl) >> 9);
    const int32_t wr = int32_t(w.fr >> 9);
    if (w.xl + 1 <= w.xr) {
        if (w.xl >= clip.left && depth[w.xl + 1] == spanDepth(w.xl + 1))
            BlendPixel(line + size_t(w.xl) * 4, spanColor(w.xl + 1), wl);
        if (w.xr < clip.right && depth[w.xr] == spanDepth(w.xr))
            BlendPixel(line + size_t(w.xr + 1) * 4, spanColor(w.xr), wr);
        return;
    }
    // A span of one pixel: both depths of the first pair become their
    // maximum.
    VSLPixelPair& first = pairs[0];
    const uint32_t m =
        std::max(std::bit_cast<uint32_t>(first.depth[0]), std::bit_cast<uint32_t>(first.depth[1]));
    first.depth[0] = first.depth[1] = std::bit_cast<float>(m);
    if (w.xl > clip.left && depth[w.xl] > spanDepth(w.xl))
        BlendPixel(line + size_t(w.xl) * 4, spanColor(w.xl), wl);
    if (w.xr < clip.right && depth[w.xr + 1] > spanDepth(w.xr))
        BlendPixel(line + size_t(w.xr + 1) * 4, spanColor(w.xr), wr);
}

const VSLOutputStageEntry kOutputStages[24] = {
    {OutputStage<kOpaque>, 1},
    {OutputStage<kOpaque>, 1},
    {OutputStage<kTexelBlend>, 1},
    {OutputStage<kAlphaTest>, 1},
    {OutputStage<kConstantBlend>, 1},
    {OutputStage<kConstantBlend>, 1},
    {OutputStage<kConstantTexelBlend>, 1},
    {OutputStage<kConstantAlphaTest>, 1},
    {OutputStage<kCopy>, 2},
    {OutputStage<kCopy>, 2},
    {OutputStage<kTexelBlendNoDepth>, 2},
    {OutputStage<kAlphaTest>, 4},
    {OutputStage<kConstantBlendNoDepth>, 2},
    {OutputStage<kConstantBlendNoDepth>, 2},
    {OutputStage<kConstantTexelBlend>, 4},
    {OutputStage<kConstantAlphaTest>, 4},
    {OutputStage<kOpaque>, 3},
    {OutputStage<kOpaque>, 3},
    {OutputStage<kTexelBlendTolerance>, 1},
    {OutputStage<kAlphaTest>, 3},
    {OutputStage<kConstantBlend>, 3},
    {OutputStage<kConstantBlend>, 3},
    {OutputStage<kConstantTexelBlend>, 3},
    {OutputStage<kConstantAlphaTest>, 3},
};

}  // namespace VSLSpanSSE
