// Output and edge stages of the SSE span pipeline: the depth test, the
// combination of the pixel-pair buffer with the colour target, the depth
// write, and the coverage blend of the two pixels just outside a span.
#include <emmintrin.h>

#include <algorithm>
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

inline int32_t Sat16(int32_t v) {
    return std::clamp(v, -32768, 32767);
}

inline uint8_t Byte(int32_t v) {
    return uint8_t(std::clamp(v, 0, 255));
}

inline uint32_t Load32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

inline float BitsToFloat(uint32_t v) {
    float f;
    std::memcpy(&f, &v, 4);
    return f;
}

inline uint32_t FloatBits(float f) {
    uint32_t v;
    std::memcpy(&v, &f, 4);
    return v;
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
    const uint32_t nNew = FloatBits(fNew);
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
            return fNew < BitsToFloat(nStored);
        default:
            return true;
    }
}

template <OutputKind K>
void OutputStage(VSLRenderEngine* e) {
    const VSLSpanWalkerState& w = e->sseSpan.walker;
    const VSLIntRect& clip = e->engine2D.state.clip;
    int32_t start;
    if (IsBlending(K))
        start = (w.fl > 0 || w.xl > clip.left) ? w.xl + 1 : w.xl;
    else
        start = w.fl > 256 ? w.xl + 1 : w.xl;
    if (uint32_t(start) > uint32_t(w.xr))
        return;
    const auto* pairs = reinterpret_cast<const VSLPixelPair*>(e->pPixelPairs);
    uint8_t* colorLine = w.pColorLine;
    auto* depth = reinterpret_cast<uint32_t*>(w.pDepthLine);
    const int32_t t = int32_t(e->spanSetUp.nTransparency) >> 1;
    const int32_t t2 = (256 - int32_t(e->spanSetUp.nTransparency)) >> 1;
    const bool bStream = K == kCopy && (w.xr - start + 1) >= 64;
    for (int32_t x = start; x <= w.xr; ++x) {
        const int32_t k = x - w.xs;
        const VSLPixelPair& pair = pairs[k >> 1];
        const int p = k & 1;
        const uint8_t* s = pair.color[p];
        const uint8_t* f = pair.factor[p];
        const float z = pair.depth[p];
        uint8_t* d = colorLine + size_t(x) * 4;
        constexpr bool bDepth = K != kCopy && K != kTexelBlendNoDepth && K != kConstantBlendNoDepth;
        bool bPass = true;
        if (bDepth)
            bPass = DepthPasses<K>(depth[x], z);
        if ((K == kAlphaTest || K == kConstantAlphaTest) && !TexelAlphaHigh(f))
            bPass = false;
        if (!bPass)
            continue;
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
                    out[ch] = Byte(((d[ch] * f[ch]) >> 8) + s[ch]);
                break;
            case kTexelBlendNoDepth:
                for (int ch = 0; ch < 4; ++ch)
                    out[ch] = Byte(((d[ch] * (f[ch] + 1)) >> 8) + s[ch]);
                break;
            case kConstantBlend:
            case kConstantBlendNoDepth:
            case kConstantAlphaTest:
                for (int ch = 0; ch < 4; ++ch)
                    out[ch] = Byte(Sat16(s[ch] + (((d[ch] - s[ch]) * t) >> 7)));
                break;
            case kConstantTexelBlend:
                for (int ch = 0; ch < 4; ++ch) {
                    const int32_t kept = (d[ch] * (255 - f[ch])) >> 8;
                    out[ch] = Byte(Sat16(d[ch] + (((s[ch] - kept) * t2) >> 7)));
                }
                break;
        }
        if (bStream) {
            _mm_stream_si32(reinterpret_cast<int*>(d), int(Load32(out)));
        } else {
            std::memcpy(d, out, 4);
        }
        switch (K) {
            case kOpaque:
            case kAlphaTest:
            case kConstantBlend:
            case kConstantAlphaTest:
                depth[x] = FloatBits(z);
                break;
            case kTexelBlend:
            case kConstantTexelBlend:
                if (Covers(f, s))
                    depth[x] = FloatBits(z);
                break;
            default:
                break;
        }
    }
}

// Blend of a destination pixel towards a colour with weight w (0..127).
void BlendPixel(uint8_t* d, const uint8_t* c, int32_t w) {
    for (int ch = 0; ch < 4; ++ch) {
        const int32_t v = Sat16(Sat16(d[ch] * 128) + Sat16((c[ch] - d[ch]) * w));
        d[ch] = Byte(v >> 7);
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
    auto spanDepth = [&](int32_t x) { return FloatBits(pixel(x).depth[half(x)]); };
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
    const uint32_t m = std::max(FloatBits(first.depth[0]), FloatBits(first.depth[1]));
    first.depth[0] = first.depth[1] = BitsToFloat(m);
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
