// Lights, the two vertex light models, near-plane clipping, plane outlines,
// colour effects and projection of the software render engine.
//
// The plain model keeps directions and normals scaled to 256 and lights in
// 16.16 intensities; the SSE model works in 16-bit channels with 1024 for a
// light of 1.0, has a linear highlight ramp, shadow maps and environment
// mapping. Every float-to-integer step goes through a conversion that
// saturates and maps a value that is not a number to 0, so a zero normal, a
// light at a vertex or a fog range of 0 give defined colours.
#include "common/kernels/render/vsl_render_light.h"

#include <emmintrin.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>

namespace VSLRender {

// s v / |v| rounded to float (s is 256 or -256), as the extended-precision
// steps give it: float(s v[k] / sqrt(v.v)) in long double.
static void LightScaledUnitExtended(const float* v, float s, float* out) {
    const long double l =
        std::sqrt((long double)v[0] * v[0] + (long double)v[1] * v[1] + (long double)v[2] * v[2]);
    for (int k = 0; k < 3; ++k)
        out[k] = float((long double)s * v[k] / l);
}

// The same values, worked in double first. The double quotient lies within
// 2^-50 of the exact one (products of floats are exact in double; the sum,
// the root, the division of s by the root and the last product round once
// each) and the extended one within 2^-62, so where the double is further than 2^-44 (relative)
// from the midpoints between its float and that float's neighbours, both round to the same float.
// Elsewhere, and for a zero or unbounded vector, the extended steps run. (|s v[k] / |v|| is at most
// 256: nothing overflows.)
void LightScaledUnit(const float* v, float s, float* out) {
    const double d[3] = {v[0], v[1], v[2]};
    const double sum = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
    if (!(sum > 0) || !(sum <= DBL_MAX)) {
        LightScaledUnitExtended(v, s, out);
        return;
    }
    const double r = double(s) / std::sqrt(sum);
    for (int k = 0; k < 3; ++k) {
        const double q = d[k] * r;
        const float f = float(q);
        // By magnitude (f keeps the sign of q): the midpoints to the next
        // float up and down (none below zero).
        const double aq = std::fabs(q);
        const float af = std::fabs(f);
        uint32_t m;
        std::memcpy(&m, &af, 4);
        const uint32_t mUp = m + 1, mDown = m - 1;
        float up, down;
        std::memcpy(&up, &mUp, 4);
        std::memcpy(&down, &mDown, 4);
        const double above = (double(af) + double(up)) * 0.5;
        const double below = m == 0 ? -1.0 : (double(af) + double(down)) * 0.5;
        const double margin = aq * 0x1p-44;
        if (!(aq - below > margin) || !(above - aq > margin)) {
            LightScaledUnitExtended(v, s, out);
            return;
        }
        out[k] = f;
    }
}

// LightScaledUnit of n vectors 16 bytes apart, two at a time in the double
// lanes of SSE2: the same operations in the same order, each correctly
// rounded, so a lane whose quotients all lie clear of a rounding boundary
// has LightScaledUnit's floats; any other lane (a boundary, a zero or
// unbounded vector) is worked again by LightScaledUnit itself.
void LightScaledUnits(const float* v, uint32_t n, float s, float (*out)[3]) {
    const __m128d scale = _mm_set1_pd(double(s));
    const __m128d half = _mm_set1_pd(0.5);
    const __m128d epsilon = _mm_set1_pd(0x1p-44);
    const __m128d maxValue = _mm_set1_pd(DBL_MAX);
    const __m128d minusOne = _mm_set1_pd(-1.0);
    const __m128d zero = _mm_setzero_pd();
    const __m128d absMask = _mm_castsi128_pd(_mm_set1_epi64x(0x7FFFFFFFFFFFFFFFll));
    const __m128 absMaskF = _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF));
    const __m128i one = _mm_set1_epi32(1);
    uint32_t i = 0;
    for (; i + 2 <= n; i += 2) {
        const float* a = v + 4 * size_t(i);
        const float* b = a + 4;
        __m128d d[3];
        for (int k = 0; k < 3; ++k)
            d[k] = _mm_set_pd(double(b[k]), double(a[k]));
        const __m128d sum = _mm_add_pd(_mm_add_pd(_mm_mul_pd(d[0], d[0]), _mm_mul_pd(d[1], d[1])),
                                       _mm_mul_pd(d[2], d[2]));
        __m128d ok = _mm_and_pd(_mm_cmpgt_pd(sum, zero), _mm_cmple_pd(sum, maxValue));
        const __m128d r = _mm_div_pd(scale, _mm_sqrt_pd(sum));
        __m128 f[3];
        for (int k = 0; k < 3; ++k) {
            const __m128d q = _mm_mul_pd(d[k], r);
            f[k] = _mm_cvtpd_ps(q);
            const __m128 af = _mm_and_ps(f[k], absMaskF);
            const __m128i m = _mm_castps_si128(af);
            const __m128d afd = _mm_cvtps_pd(af);
            const __m128d up = _mm_cvtps_pd(_mm_castsi128_ps(_mm_add_epi32(m, one)));
            const __m128d down = _mm_cvtps_pd(_mm_castsi128_ps(_mm_sub_epi32(m, one)));
            const __m128i mZero32 = _mm_cmpeq_epi32(m, _mm_setzero_si128());
            const __m128d mZero = _mm_castsi128_pd(_mm_unpacklo_epi32(mZero32, mZero32));
            const __m128d above = _mm_mul_pd(_mm_add_pd(afd, up), half);
            const __m128d below =
                _mm_or_pd(_mm_and_pd(mZero, minusOne),
                          _mm_andnot_pd(mZero, _mm_mul_pd(_mm_add_pd(afd, down), half)));
            const __m128d aq = _mm_and_pd(q, absMask);
            const __m128d margin = _mm_mul_pd(aq, epsilon);
            ok = _mm_and_pd(ok, _mm_and_pd(_mm_cmpgt_pd(_mm_sub_pd(aq, below), margin),
                                           _mm_cmpgt_pd(_mm_sub_pd(above, aq), margin)));
        }
        const int nOk = _mm_movemask_pd(ok);
        alignas(16) float lanes[3][4];
        for (int k = 0; k < 3; ++k)
            _mm_store_ps(lanes[k], f[k]);
        for (int lane = 0; lane < 2; ++lane) {
            float* o = out[i + uint32_t(lane)];
            if (nOk & (1 << lane)) {
                for (int k = 0; k < 3; ++k)
                    o[k] = lanes[k][lane];
            } else {
                LightScaledUnit(lane == 0 ? a : b, s, o);
            }
        }
    }
    for (; i < n; ++i)
        LightScaledUnit(v + 4 * size_t(i), s, out[i]);
}

namespace {

// Round to nearest (ties to even), saturated to +-2^40 (far beyond every
// limit the models apply, and small enough for the products that follow);
// not a number gives 0.
int64_t SafeRound(double v) {
    constexpr double kLimit = 1099511627776.0;
    if (!(v == v))
        return 0;
    if (v >= kLimit)
        return int64_t(kLimit);
    if (v <= -kLimit)
        return -int64_t(kLimit);
    // llrint's own step on x86-64 (the conversion under MXCSR's rounding),
    // without the call.
    return _mm_cvtsd_si64(_mm_set_sd(v));
}

// Truncation toward zero; a value that is not a number or does not fit gives
// the smallest int64 (outside any image).
int64_t SafeTrunc(double v) {
    if (!(v == v) || v >= 4.0e18 || v <= -4.0e18)
        return INT64_MIN;
    return int64_t(v);
}

int32_t LightSat16(int64_t v) {
    return int32_t(v < -32768 ? -32768 : (v > 32767 ? 32767 : v));
}

int32_t Clamp255(int64_t v) {
    return int32_t(v < 0 ? 0 : (v > 255 ? 255 : v));
}

const float* At(const float* p, uint32_t i) {
    return p + 4 * size_t(i);
}

// A 32-bit pixel of an image, or false when it cannot be read.
bool ReadPixel32(const VSLImageInfo* pImage, int64_t u, int64_t v, uint32_t* pOut) {
    if (!pImage || !pImage->m_pPixels || pImage->m_nBitsPerPixel != 32 || u < 0 || v < 0 ||
        u >= pImage->m_nWidth || v >= pImage->m_nHeight)
        return false;
    std::memcpy(pOut, pImage->m_pPixels + v * int64_t(pImage->m_nStride) + u * 4, 4);
    return true;
}

bool Readable32(const VSLImageInfo* pImage) {
    return pImage && pImage->m_pPixels && pImage->m_nBitsPerPixel == 32 && pImage->m_nWidth > 0 &&
           pImage->m_nHeight > 0;
}

// Per-vertex direction values: n = -256 N / |N| and e = 256 P / |P|, as floats
// and rounded integers.
struct VertexFrame {
    float n[3], e[3];
    int64_t ni[3], ei[3];
};

// The frame of a vertex whose normal direction n (-256 N / |N|) is known.
// Without bEye the eye direction is left 0: a model that reads it neither
// for highlights nor for angle transparency saves its square root and
// division.
VertexFrame MakeFrameFromNormal(const float* n, const float* P, bool bEye) {
    VertexFrame f;
    for (int k = 0; k < 3; ++k) {
        f.n[k] = n[k];
        f.ni[k] = SafeRound(f.n[k]);
    }
    if (!bEye) {
        for (int k = 0; k < 3; ++k) {
            f.e[k] = 0.0f;
            f.ei[k] = 0;
        }
        return f;
    }
    LightScaledUnit(P, 256.0f, f.e);
    for (int k = 0; k < 3; ++k)
        f.ei[k] = SafeRound(f.e[k]);
    return f;
}

VertexFrame MakeFrame(const float* N, const float* P) {
    float n[3];
    LightScaledUnit(N, -256.0f, n);
    return MakeFrameFromNormal(n, P, true);
}

enum class Fade { None, Untextured, Textured };

// Colour, fog, fade, overflow and store steps shared by the models.
struct Finish {
    int32_t A[4], B[4];
    const VSLLightSet* pLights;
    int nChannels;  // 3 plain, 4 SSE (Apply<3> and Apply<4>)
    bool bLateOverflow;

    // nChannels as a constant of the call, so that the channel loops unroll.
    template <int kChannels>
    void Apply(const int64_t* D, const int64_t* S, const uint8_t* c1, const uint8_t* c2, float z,
               Fade fade, int64_t T, uint8_t* pOut) const {
        constexpr int nChannels = kChannels;
        int64_t Dp[4], Sp[4];
        for (int c = 0; c < nChannels; ++c) {
            Dp[c] = A[c] + (((int64_t(c1[c]) - A[c]) * D[c]) >> 8);
            Sp[c] = S[c] + B[c] + (((int64_t(c2[c]) - B[c]) * D[c]) >> 8);
        }
        // Fog.
        const int64_t F = SafeRound((double(z) - pLights->fFogStart) * pLights->fFogScale);
        if (F >= 256) {
            for (int c = 0; c < nChannels; ++c) {
                Sp[c] = pLights->fogColor[c];
                Dp[c] = 0;
            }
        } else if (F > 0) {
            for (int c = 0; c < nChannels; ++c) {
                Sp[c] += ((int64_t(pLights->fogColor[c]) - Sp[c]) * F) >> 8;
                Dp[c] = (Dp[c] * (256 - F)) >> 8;
            }
        }
        // Fade.
        if (fade != Fade::None && T > 0) {
            const int64_t G = std::max<int64_t>(0, 256 - T);
            for (int c = 0; c < nChannels; ++c) {
                if (fade == Fade::Untextured)
                    Dp[c] = (((Dp[c] - 256) * G) >> 8) + 256;
                else
                    Dp[c] = (Dp[c] * G) >> 8;
                Sp[c] = (Sp[c] * G) >> 8;
            }
        }
        for (int c = 0; c < nChannels; ++c) {
            if (bLateOverflow && Dp[c] > 255)
                Sp[c] += Dp[c] - 255;
            pOut[c] = uint8_t(Clamp255(Dp[c]));
            pOut[4 + c] = uint8_t(Clamp255(Sp[c]));
        }
    }
};

Finish MakeFinish(const VSLLightSet& lights, const VSLShadeMaterial& m, int nChannels,
                  bool bLateOverflow, int64_t* L) {
    Finish f;
    f.pLights = &lights;
    f.nChannels = nChannels;
    f.bLateOverflow = bLateOverflow;
    for (int c = 0; c < 4; ++c) {
        L[c] = lights.ambientSum[c] + ((int64_t(m.nEmission) * lights.ambientScale[c]) >> 8);
        f.A[c] = int32_t((uint32_t(m.colorA[c]) * lights.ambientScale[c]) >> 8);
        f.B[c] = int32_t((uint32_t(m.colorB[c]) * lights.ambientScale[c]) >> 8);
    }
    return f;
}

}  // namespace

void CountLights(uint32_t nCount, const VSLLightEntry* pEntries, uint32_t* pDirectional,
                 uint32_t* pPoint) {
    uint32_t nDir = 0, nPoint = 0;
    for (uint32_t i = 0; pEntries && i < nCount; ++i) {
        const uint32_t k = pEntries[i].nKind & VSL_LIGHT_KIND_MASK;
        nDir += k == VSL_LIGHT_DIRECTIONAL;
        nPoint += k == VSL_LIGHT_POINT;
    }
    *pDirectional = nDir;
    *pPoint = nPoint;
}

void BuildLights(VSLLightSet* pSet, uint32_t nCount, const VSLLightEntry* pEntries,
                 VSLDirectionalLight* pDirectional, VSLPointLight* pPoint) {
    VSLLightSet& s = *pSet;
    std::memset(s.ambientSum, 0, sizeof(s.ambientSum));
    std::memset(s.fogColor, 0, sizeof(s.fogColor));
    s.fFogScale = 0;
    s.fFogStart = 0;
    s.ambientScale[0] = s.ambientScale[1] = s.ambientScale[2] = 256;
    s.ambientScale[3] = 0;
    s.nDirectionalCount = 0;
    s.nPointCount = 0;
    s.pDirectional = pDirectional;
    s.pPoint = pPoint;
    if (!pEntries)
        nCount = 0;
    for (uint32_t i = 0; i < nCount; ++i) {
        const VSLLightEntry& e = pEntries[i];
        switch (e.nKind & VSL_LIGHT_KIND_MASK) {
            case VSL_LIGHT_AMBIENT:
                for (int c = 0; c < 3; ++c)
                    s.ambientSum[c] = uint16_t(s.ambientSum[c] + e.color[c]);
                break;
            case VSL_LIGHT_AMBIENT_PLUS_ONE:
                for (int c = 0; c < 3; ++c)
                    s.ambientSum[c] =
                        uint16_t(s.ambientSum[c] + (((e.color[c] + 1) * s.ambientScale[c]) >> 8));
                break;
            case VSL_LIGHT_FOG:
                // A range of 0 gives an infinite scale: a step at the start.
                s.fFogScale = e.fIntensity == 0.0f ? INFINITY : 256.0f / e.fIntensity;
                s.fFogStart = e.fFogStart;
                for (int c = 0; c < 3; ++c)
                    s.fogColor[c] = e.color[c];
                s.fogColor[3] = 0;
                break;
            default:
                break;
        }
    }
    for (uint32_t i = 0; pDirectional && i < nCount; ++i) {
        const VSLLightEntry& e = pEntries[i];
        if ((e.nKind & VSL_LIGHT_KIND_MASK) != VSL_LIGHT_DIRECTIONAL)
            continue;
        VSLDirectionalLight& d = pDirectional[s.nDirectionalCount++];
        std::memset(&d, 0, sizeof(d));
        const long double len = std::sqrt((long double)e.vector[0] * e.vector[0] +
                                          (long double)e.vector[1] * e.vector[1] +
                                          (long double)e.vector[2] * e.vector[2]);
        // A zero-length direction gives a light that reaches nothing.
        const long double q = len > 0 ? 256.0L / len : 0.0L;
        for (int c = 0; c < 3; ++c) {
            d.directionF[c] = float(e.vector[c] * q);
            d.direction[c] = int16_t(LightSat16(SafeRound(d.directionF[c])));
        }
        const int64_t m = SafeRound(256.0 * double(e.fIntensity));
        for (int c = 0; c < 3; ++c) {
            const int64_t v = (int64_t(e.color[c]) * m) >> 8;
            d.color[c] = int16_t(v < 0 ? 0 : (v > 32767 ? 32767 : v));
        }
        if ((e.nKind & VSL_LIGHT_SHADOW_MAP) && e.pShadowMap) {
            const VSLShadowMapRecord& r = *e.pShadowMap;
            for (int c = 0; c < 3; ++c) {
                d.position[c] = r.position[c];
                d.axis[c] = r.axis[c];
                d.reference[c] = r.reference[c];
                d.uRow[c] = r.uRow[c];
                d.vRow[c] = r.vRow[c];
            }
            const float al =
                std::sqrt(d.axis[0] * d.axis[0] + d.axis[1] * d.axis[1] + d.axis[2] * d.axis[2]);
            const float inv = al > 0 ? 1.0f / al : 0.0f;
            for (int c = 0; c < 3; ++c)
                d.axis[c] *= inv;
            d.pShadowImage = r.pImage;
            d.fBias1 = r.fBias1;
            d.fBias2 = r.fBias2;
            d.k = 0;
            for (int c = 0; c < 3; ++c)
                d.k += d.axis[c] * (d.reference[c] - d.position[c]);
        }
    }
    for (uint32_t i = 0; pPoint && i < nCount; ++i) {
        const VSLLightEntry& e = pEntries[i];
        if ((e.nKind & VSL_LIGHT_KIND_MASK) != VSL_LIGHT_POINT)
            continue;
        VSLPointLight& p = pPoint[s.nPointCount++];
        for (int c = 0; c < 3; ++c) {
            p.position[c] = e.vector[c];
            p.color[c] = e.color[c];
        }
        p.color[3] = 0;
        p.f = e.fIntensity;
    }
}

void LightVerticesX87(const VSLLightSet& lights, const VSLShadeMaterial& m, const float* pNormals,
                      const float* pPositions, uint8_t* pColors, uint32_t nCount) {
    if (!(m.nFlags & VSL_SHADE_SHADING_MASK) || !pNormals || !pPositions || !pColors)
        return;
    const bool bTwoSided = !(m.nFlags & VSL_SHADE_ONE_SIDED);
    const bool bTextured = (m.nFlags & VSL_SHADE_TEXTURE_MAPPING) != 0;
    int64_t L[4];
    const Finish fin = MakeFinish(lights, m, 3, true, L);
    const int64_t kd = m.nDiffuse, ks = m.nSpecular;
    Fade fade = Fade::None;
    if (m.nAngleTransparency != 0)
        fade = bTextured ? Fade::Textured : Fade::Untextured;
    else if (m.nTransparency > 0 && !bTextured)
        fade = Fade::Untextured;

    // The sign rule: the light reaches when j and the facing value c have
    // opposite signs; a one-sided material takes only positive j.
    auto reach = [bTwoSided](int64_t j, float c) -> int64_t {
        if (!((j < 0 && c > 0) || (j > 0 && c < 0)))
            return 0;
        if (j < 0 && !bTwoSided)
            return 0;
        const uint64_t K = uint64_t(j < 0 ? -j : j);
        return int64_t(std::min<uint64_t>(K, 0x100000));
    };

    for (uint32_t v = 0; v < nCount; ++v) {
        const float* N = At(pNormals, v);
        const float* P = At(pPositions, v);
        uint8_t* col = pColors + 8 * size_t(v);
        const VertexFrame f = MakeFrame(N, P);
        const float c = (f.n[0] * f.e[0] + f.n[1] * f.e[1] + f.n[2] * f.e[2]) * -0x1p-16f;
        int64_t D[4] = {L[0], L[1], L[2], 0}, S[4] = {0, 0, 0, 0};
        for (uint32_t k = 0; k < lights.nDirectionalCount; ++k) {
            const VSLDirectionalLight& l = lights.pDirectional[k];
            const int64_t i =
                l.direction[0] * f.ni[0] + l.direction[1] * f.ni[1] + l.direction[2] * f.ni[2];
            const int64_t K = reach((i * kd) >> 8, c);
            for (int ch = 0; ch < 3; ++ch)
                D[ch] += (int64_t(l.color[ch]) * K) >> 16;
            if (ks > 0) {
                int64_t h = 0;
                for (int ch = 0; ch < 3; ++ch)
                    h += (l.direction[ch] - ((f.ni[ch] * i) >> 15)) * f.ei[ch];
                h >>= 8;
                if (h < 0) {
                    const int64_t g = std::min<int64_t>((h * h * ks) >> 8, 65536);
                    for (int ch = 0; ch < 3; ++ch)
                        S[ch] += (int64_t(uint16_t(l.color[ch])) * g) >> 16;
                }
            }
        }
        for (uint32_t k = 0; k < lights.nPointCount; ++k) {
            const VSLPointLight& l = lights.pPoint[k];
            const double w[3] = {double(P[0]) - l.position[0], double(P[1]) - l.position[1],
                                 double(P[2]) - l.position[2]};
            const double len = std::sqrt(w[0] * w[0] + w[1] * w[1] + w[2] * w[2]);
            if (!(len > 0))
                continue;  // a light at the vertex has no direction: it adds nothing
            const double u[3] = {w[0] / len, w[1] / len, w[2] / len};
            const double a = l.f / len;
            const double i = f.n[0] * u[0] + f.n[1] * u[1] + f.n[2] * u[2];
            const int64_t K = reach(SafeRound(i * a * double(kd)), c);
            for (int ch = 0; ch < 3; ++ch)
                D[ch] += (int64_t(l.color[ch]) * K) >> 16;
            if (ks > 0) {
                double he = 0;
                for (int ch = 0; ch < 3; ++ch)
                    he += (u[ch] - i * 0x1p-15 * f.n[ch]) * f.e[ch];
                const int64_t h = SafeRound(he);
                if (h < 0) {
                    const int64_t g = std::min<int64_t>((h * h * ks) >> 8, 65536);
                    for (int ch = 0; ch < 3; ++ch)
                        S[ch] += (int64_t(uint16_t(l.color[ch])) * g) >> 16;
                }
            }
        }
        const int64_t T = m.nAngleTransparency != 0
                              ? SafeRound(double(c) * c * m.nAngleTransparency) + m.nTransparency
                              : m.nTransparency;
        uint8_t c1[4], c2[4];
        std::memcpy(c1, col, 4);
        std::memcpy(c2, col + 4, 4);
        fin.Apply<3>(D, S, c1, c2, P[2], fade, T, col);
    }
}

namespace {

// SafeRound of a direction component (a float of at most 256 in size, or not
// a number): one conversion under the processor's rounding, which is the
// rounding llrint takes.
int64_t LightRoundDirection(float f) {
    if (!(std::fabs(f) <= 1048576.0f))
        return SafeRound(double(f));
    return _mm_cvtsd_si64(_mm_set_sd(double(f)));
}

// LightRoundDirection of the three floats of LightScaledUnit (each within
// 2^20, or 0 for not a number).
void LightRoundedUnit(const float* v, float s, int32_t* out) {
    float f[3];
    LightScaledUnit(v, s, f);
    for (int k = 0; k < 3; ++k)
        out[k] = int32_t(LightRoundDirection(f[k]));
}

}  // namespace

// The double quotient q = s v[k] / |v| of LightScaledUnits lies within 2^-50
// (relative) of the exact one, and so does the extended one LightScaledUnit's
// float is rounded from; |q| is at most 256, so both lie within 2^-41 of the
// exact value. Where q is more than 2^-14 from every odd multiple of 1/2,
// the extended quotient lies strictly between the same two odd multiples
// (k - 1/2 and k + 1/2, both floats), and rounding it to a float cannot reach
// either (a float of size at most 512 is rounded by at most 2^-16): the float
// rounds to k like q. Other lanes, a zero or unbounded vector, and any call
// under a rounding mode other than to nearest or with denormal inputs read
// as zero (MXCSR bit 6, which the float steps' conversions obey as well)
// take the float steps.
void LightRoundedUnits(const float* v, uint32_t n, float s, int32_t (*out)[4]) {
    uint32_t i = 0;
    if ((_mm_getcsr() & 0x6040) == 0) {
        const __m128d scale = _mm_set1_pd(double(s));
        const __m128d maxValue = _mm_set1_pd(DBL_MAX);
        const __m128d zero = _mm_setzero_pd();
        const __m128d limit = _mm_set1_pd(0.5 - 0x1p-14);
        const __m128d absMask = _mm_castsi128_pd(_mm_set1_epi64x(0x7FFFFFFFFFFFFFFFll));
        for (; i + 2 <= n; i += 2) {
            const float* a = v + 4 * size_t(i);
            const float* b = a + 4;
            const __m128 lo = _mm_unpacklo_ps(_mm_loadu_ps(a), _mm_loadu_ps(b));
            const __m128 hi = _mm_unpackhi_ps(_mm_loadu_ps(a), _mm_loadu_ps(b));
            const __m128d d[3] = {_mm_cvtps_pd(lo), _mm_cvtps_pd(_mm_movehl_ps(lo, lo)),
                                  _mm_cvtps_pd(hi)};
            const __m128d sum = _mm_add_pd(
                _mm_add_pd(_mm_mul_pd(d[0], d[0]), _mm_mul_pd(d[1], d[1])), _mm_mul_pd(d[2], d[2]));
            __m128d ok = _mm_and_pd(_mm_cmpgt_pd(sum, zero), _mm_cmple_pd(sum, maxValue));
            const __m128d r = _mm_div_pd(scale, _mm_sqrt_pd(sum));
            __m128i k[3];
            for (int c = 0; c < 3; ++c) {
                const __m128d q = _mm_mul_pd(d[c], r);
                k[c] = _mm_cvtpd_epi32(q);
                const __m128d f = _mm_and_pd(_mm_sub_pd(q, _mm_cvtepi32_pd(k[c])), absMask);
                ok = _mm_and_pd(ok, _mm_cmplt_pd(f, limit));
            }
            // Lanes: x0, x1, y0, y1 -> x0, y0, x1, y1 (z after).
            const __m128i xy = _mm_unpacklo_epi32(k[0], k[1]);
            const __m128i z = k[2];
            int32_t* oa = out[i];
            int32_t* ob = out[i + 1];
            const int nOk = _mm_movemask_pd(ok);
            if (nOk & 1) {
                _mm_storel_epi64(reinterpret_cast<__m128i*>(oa), xy);
                oa[2] = _mm_cvtsi128_si32(z);
            } else {
                LightRoundedUnit(a, s, oa);
            }
            if (nOk & 2) {
                _mm_storel_epi64(reinterpret_cast<__m128i*>(ob), _mm_unpackhi_epi64(xy, xy));
                ob[2] = _mm_cvtsi128_si32(_mm_shuffle_epi32(z, _MM_SHUFFLE(1, 1, 1, 1)));
            } else {
                LightRoundedUnit(b, s, ob);
            }
            oa[3] = ob[3] = 0;
        }
    }
    for (; i < n; ++i) {
        LightRoundedUnit(v + 4 * size_t(i), s, out[i]);
        out[i][3] = 0;
    }
}

namespace {

// The SSE model's directional lights alone: no point light, no highlight
// (specular 0), no angle transparency, no shadow map and no environment
// image. The steps are the full model's with those parts left out, in 32-bit
// integers where the bounds checked below keep every product within range;
// the colours are the same bits.
struct LightDirectionalModel {
    int32_t D0[4];        // the light sum before the lights, saturated
    int32_t A[4], B[4];   // Finish's ambient-scaled material colours
    int32_t fog[4];       // fog colour
    int32_t dir[8][3];    // direction x 256
    int32_t color[8][4];  // channel x intensity
    uint32_t nLights;
    int32_t kd;
    bool bTwoSided;
    bool bFog;  // a fog scale that is not 0
    Fade fade;
    int32_t T;  // the material's transparency
    float fFogStart, fFogScale;
};

// Whether the directional model gives the full model's colours for this
// light set and material, and its constants.
bool LightMakeDirectionalModel(const VSLLightSet& lights, const VSLShadeMaterial& m,
                               const Finish& fin, const int64_t* L, int64_t kd, int64_t ks,
                               bool bTwoSided, Fade fade, bool bEnvironment,
                               LightDirectionalModel* pOut) {
    if (ks > 0 || m.nAngleTransparency != 0 || bEnvironment || lights.nPointCount != 0 ||
        lights.nDirectionalCount > 8)
        return false;
    LightDirectionalModel& x = *pOut;
    for (uint32_t k = 0; k < lights.nDirectionalCount; ++k) {
        const VSLDirectionalLight& l = lights.pDirectional[k];
        if (Readable32(l.pShadowImage))
            return false;
        for (int c = 0; c < 3; ++c)
            x.dir[k][c] = l.direction[c];
        for (int c = 0; c < 4; ++c)
            x.color[k][c] = l.color[c];
    }
    for (int c = 0; c < 4; ++c) {
        // Products of colour differences and light sums stay below 2^28.
        if (fin.A[c] < 0 || fin.A[c] > 4096 || fin.B[c] < 0 || fin.B[c] > 4096)
            return false;
        x.D0[c] = LightSat16(L[c]);
        x.A[c] = fin.A[c];
        x.B[c] = fin.B[c];
        x.fog[c] = lights.fogColor[c];
    }
    x.nLights = lights.nDirectionalCount;
    x.kd = int32_t(kd);
    x.bTwoSided = bTwoSided;
    // A fog scale of 0 gives a fog level of 0 at every depth (a product that
    // is not a number rounds to 0 as well).
    x.bFog = lights.fFogScale != 0.0f;
    x.fFogStart = lights.fFogStart;
    x.fFogScale = lights.fFogScale;
    x.fade = fade;
    x.T = m.nTransparency;
    return true;
}

// 32-bit products of the low four (or high four) 16-bit lanes.
__m128i LightMulLo16(__m128i a, __m128i b) {
    return _mm_unpacklo_epi16(_mm_mullo_epi16(a, b), _mm_mulhi_epi16(a, b));
}
__m128i LightMulHi16(__m128i a, __m128i b) {
    return _mm_unpackhi_epi16(_mm_mullo_epi16(a, b), _mm_mulhi_epi16(a, b));
}

void LightDirectionalVertices(const LightDirectionalModel& x, const float* pNormals,
                              const float* pPositions, uint8_t* pColors, uint32_t nCount,
                              const float* pFacing) {
    constexpr uint32_t kBlock = 32;
    alignas(16) int32_t blockNormals[kBlock][4];
    const bool bFade = x.fade != Fade::None && x.T > 0;
    const int32_t G = bFade ? std::max<int32_t>(0, 256 - x.T) : 256;
    // Channels in 16-bit lanes: the light colours (0..32767), the material
    // colours A and B (0..4096) beside each other, the start of the sum.
    __m128i lightColors[8];
    for (uint32_t k = 0; k < x.nLights; ++k)
        lightColors[k] = _mm_setr_epi16(int16_t(x.color[k][0]), int16_t(x.color[k][1]),
                                        int16_t(x.color[k][2]), int16_t(x.color[k][3]), 0, 0, 0, 0);
    const __m128i ab16 =
        _mm_setr_epi16(int16_t(x.A[0]), int16_t(x.A[1]), int16_t(x.A[2]), int16_t(x.A[3]),
                       int16_t(x.B[0]), int16_t(x.B[1]), int16_t(x.B[2]), int16_t(x.B[3]));
    const __m128i a32 = _mm_setr_epi32(x.A[0], x.A[1], x.A[2], x.A[3]);
    const __m128i b32 = _mm_setr_epi32(x.B[0], x.B[1], x.B[2], x.B[3]);
    const __m128i d0 = _mm_setr_epi32(x.D0[0], x.D0[1], x.D0[2], x.D0[3]);
    const __m128i zero = _mm_setzero_si128();
    const __m128i k256 = _mm_set1_epi16(256);
    for (uint32_t v = 0; v < nCount; ++v) {
        if (v % kBlock == 0) {
            LightRoundedUnits(At(pNormals, v), std::min(kBlock, nCount - v), -256.0f, blockNormals);
        }
        const int32_t* n = blockNormals[v % kBlock];
        const float* N = At(pNormals, v);
        const float* P = At(pPositions, v);
        const float* N7 = pFacing ? At(pFacing, v) : N;
        uint8_t* col = pColors + 8 * size_t(v);
        const int64_t ni[3] = {n[0], n[1], n[2]};
        const float facing = N7[0] * P[0] + N7[1] * P[1] + N7[2] * P[2];
        const bool bBack = std::signbit(facing);
        // The sum, saturated to 16 bits after every light (the sum of a
        // 16-bit value and at most 2^19 fits 32 bits; packing saturates).
        __m128i D = d0;
        for (uint32_t k = 0; k < x.nLights; ++k) {
            const int64_t dot = x.dir[k][0] * ni[0] + x.dir[k][1] * ni[1] + x.dir[k][2] * ni[2];
            if (x.bTwoSided ? (dot < 0) != bBack : dot >= 0) {
                const int64_t K = std::min<int64_t>(((dot < 0 ? -dot : dot) * x.kd) >> 14, 16384);
                const __m128i add =
                    _mm_srai_epi32(LightMulLo16(lightColors[k], _mm_set1_epi16(int16_t(K))), 10);
                const __m128i sum16 = _mm_packs_epi32(_mm_add_epi32(D, add), zero);
                D = _mm_srai_epi32(_mm_unpacklo_epi16(sum16, sum16), 16);
            }
        }
        const __m128i D16 = _mm_packs_epi32(D, D);  // exact: D is within 16 bits
        // The excess over 256 goes to the highlight, which is otherwise 0.
        const __m128i S = _mm_unpacklo_epi16(_mm_max_epi16(_mm_subs_epi16(D16, k256), zero), zero);
        // Colours 1 and 2 less A and B (each within 16 bits), times the sum.
        const __m128i c16 =
            _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(col)), zero);
        const __m128i diff = _mm_sub_epi16(c16, ab16);
        __m128i Dp = _mm_add_epi32(a32, _mm_srai_epi32(LightMulLo16(diff, D16), 8));
        __m128i Sp =
            _mm_add_epi32(_mm_add_epi32(S, b32), _mm_srai_epi32(LightMulHi16(diff, D16), 8));
        const int64_t F =
            x.bFog ? SafeRound((double(P[2]) - x.fFogStart) * x.fFogScale) : int64_t(0);
        if (F > 0 || bFade) {
            alignas(16) int32_t dp[4], sp[4];
            _mm_store_si128(reinterpret_cast<__m128i*>(dp), Dp);
            _mm_store_si128(reinterpret_cast<__m128i*>(sp), Sp);
            if (F >= 256) {
                for (int ch = 0; ch < 4; ++ch) {
                    sp[ch] = x.fog[ch];
                    dp[ch] = 0;
                }
            } else if (F > 0) {
                const int32_t f = int32_t(F);
                for (int ch = 0; ch < 4; ++ch) {
                    sp[ch] += ((x.fog[ch] - sp[ch]) * f) >> 8;
                    dp[ch] = (dp[ch] * (256 - f)) >> 8;
                }
            }
            if (bFade) {
                for (int ch = 0; ch < 4; ++ch) {
                    if (x.fade == Fade::Untextured)
                        dp[ch] = (((dp[ch] - 256) * G) >> 8) + 256;
                    else
                        dp[ch] = (dp[ch] * G) >> 8;
                    sp[ch] = (sp[ch] * G) >> 8;
                }
            }
            Dp = _mm_load_si128(reinterpret_cast<const __m128i*>(dp));
            Sp = _mm_load_si128(reinterpret_cast<const __m128i*>(sp));
        }
        // Clamped to 0..255: saturation to 16 bits, then to unsigned bytes.
        const __m128i packed = _mm_packs_epi32(Dp, Sp);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(col), _mm_packus_epi16(packed, packed));
    }
}

}  // namespace

void LightVerticesSSE(const VSLLightSet& lights, const VSLShadeMaterial& m,
                      const VSLShadeEnvironment& env, const float* pNormals,
                      const float* pPositions, uint8_t* pColors, uint32_t nCount,
                      const float* pFacing) {
    LightVerticesSSEModel(lights, m, env, pNormals, pPositions, pColors, nCount, pFacing, true);
}

void LightVerticesSSEModel(const VSLLightSet& lights, const VSLShadeMaterial& m,
                           const VSLShadeEnvironment& env, const float* pNormals,
                           const float* pPositions, uint8_t* pColors, uint32_t nCount,
                           const float* pFacing, bool bShortcuts) {
    if (!(m.nFlags & VSL_SHADE_SHADING_MASK) || !pNormals || !pPositions || !pColors)
        return;
    const bool bTwoSided = !(m.nFlags & VSL_SHADE_ONE_SIDED);
    const bool bTextured = (m.nFlags & VSL_SHADE_TEXTURE_MAPPING) != 0;
    int64_t L[4];
    const Finish fin = MakeFinish(lights, m, 4, false, L);
    const int64_t kd = std::clamp<int64_t>(m.nDiffuse, 0, 4096);
    const int64_t ks = std::clamp<int64_t>(m.nSpecular, 0, 4096);
    const int64_t p = std::min<uint32_t>(m.nSharpness, 256);
    const int64_t q = p == 256 ? 65536 : 65536 / (256 - p);
    Fade fade = Fade::None;
    const bool bFadeUntextured = !bTextured || (m.nFlags & 6) == 4;
    if (m.nAngleTransparency != 0)
        fade = bFadeUntextured ? Fade::Untextured : Fade::Textured;
    else if (m.nTransparency > 0 && bFadeUntextured)
        fade = Fade::Untextured;
    const VSLImageInfo* pEnvImage = nullptr;
    if (m.nFlags & VSL_SHADE_GLOBAL_ENVIRONMENT_MAPPING)
        pEnvImage = env.pImage;
    else if (m.nFlags & VSL_SHADE_ENVIRONMENT_MAPPING)
        pEnvImage = m.pTexture;
    if (!Readable32(pEnvImage))
        pEnvImage = nullptr;

    if (bShortcuts) {
        LightDirectionalModel x;
        if (LightMakeDirectionalModel(lights, m, fin, L, kd, ks, bTwoSided, fade,
                                      pEnvImage != nullptr, &x)) {
            LightDirectionalVertices(x, pNormals, pPositions, pColors, nCount, pFacing);
            return;
        }
    }

    auto reach = [bTwoSided](int64_t dot, float facing) {
        if (bTwoSided)
            return (dot < 0) != std::signbit(facing);
        return dot >= 0;
    };
    auto highlight = [&](int64_t x, const int16_t* color, int64_t* S) {
        if (x >= 0)
            return;
        const int64_t g = std::min<int64_t>((x * ks * -q) >> 18, 16384);
        for (int ch = 0; ch < 4; ++ch)
            S[ch] = LightSat16(S[ch] + ((int64_t(color[ch]) * 4 * g) >> 16));
    };

    // The normals' directions a block of vertices at a time, in a loop of
    // their own: the roots and divisions of one vertex overlap the next's.
    constexpr uint32_t kBlock = 32;
    float blockNormals[kBlock][3];
    for (uint32_t v = 0; v < nCount; ++v) {
        if (v % kBlock == 0) {
            const uint32_t nBlock = std::min(kBlock, nCount - v);
            if (bShortcuts) {
                LightScaledUnits(At(pNormals, v), nBlock, -256.0f, blockNormals);
            } else {
                for (uint32_t i = 0; i < nBlock; ++i)
                    LightScaledUnit(At(pNormals, v + i), -256.0f, blockNormals[i]);
            }
        }
        const float* N = At(pNormals, v);
        const float* P = At(pPositions, v);
        const float* N7 = pFacing ? At(pFacing, v) : N;
        uint8_t* col = pColors + 8 * size_t(v);
        // The eye direction feeds the highlights and the angle transparency
        // only.
        const VertexFrame f =
            MakeFrameFromNormal(blockNormals[v % kBlock], P, ks > 0 || m.nAngleTransparency != 0);
        const float facing = N7[0] * P[0] + N7[1] * P[1] + N7[2] * P[2];
        int64_t D[4] = {LightSat16(L[0]), LightSat16(L[1]), LightSat16(L[2]), LightSat16(L[3])};
        int64_t S[4] = {0, 0, 0, 0};
        for (uint32_t k = 0; k < lights.nDirectionalCount; ++k) {
            const VSLDirectionalLight& l = lights.pDirectional[k];
            if (Readable32(l.pShadowImage)) {
                const float w[3] = {P[0] - l.position[0], P[1] - l.position[1],
                                    P[2] - l.position[2]};
                const float wa = w[0] * l.axis[0] + w[1] * l.axis[1] + w[2] * l.axis[2];
                const float s = l.k / wa;
                float du = 0, dv = 0;
                for (int c = 0; c < 3; ++c) {
                    const float qc = l.position[c] + w[c] * s - l.reference[c];
                    du += l.uRow[c] * qc;
                    dv += l.vRow[c] * qc;
                }
                const int64_t u = SafeTrunc(du), vv = SafeTrunc(dv);
                const VSLImageInfo* img = l.pShadowImage;
                if (u >= 0 && vv >= 0 && u < img->m_nWidth && vv < img->m_nHeight) {
                    const int64_t u1 = std::min<int64_t>(u + 1, img->m_nWidth - 1);
                    const int64_t v1 = std::min<int64_t>(vv + 1, img->m_nHeight - 1);
                    float mx = -INFINITY;
                    const int64_t us[4] = {u, u1, u, u1}, vs[4] = {vv, vv, v1, v1};
                    for (int t = 0; t < 4; ++t) {
                        uint32_t bits = 0;
                        ReadPixel32(img, us[t], vs[t], &bits);
                        float texel;
                        std::memcpy(&texel, &bits, 4);
                        mx = std::max(mx, texel);
                    }
                    float ln = 0;
                    for (int c = 0; c < 3; ++c)
                        ln += l.directionF[c] * f.n[c];
                    ln *= 1.0f / 65536.0f;
                    if (wa * (1 - l.fBias1 - l.fBias2 * (1 - ln * ln)) >= mx)
                        continue;  // in shadow
                }
            }
            const int64_t dot =
                l.direction[0] * f.ni[0] + l.direction[1] * f.ni[1] + l.direction[2] * f.ni[2];
            if (reach(dot, facing)) {
                const int64_t K = std::min<int64_t>(((dot < 0 ? -dot : dot) * kd) >> 14, 16384);
                for (int ch = 0; ch < 4; ++ch)
                    D[ch] = LightSat16(D[ch] + ((int64_t(l.color[ch]) * K) >> 10));
            }
            if (ks > 0) {
                int64_t x = 0;
                for (int ch = 0; ch < 3; ++ch)
                    x += (l.direction[ch] - ((f.ni[ch] * dot) >> 15)) * f.ei[ch];
                highlight(x + 256 * p, l.color, S);
            }
        }
        for (uint32_t k = 0; k < lights.nPointCount; ++k) {
            const VSLPointLight& l = lights.pPoint[k];
            const float w[3] = {P[0] - l.position[0], P[1] - l.position[1], P[2] - l.position[2]};
            const float w2 = w[0] * w[0] + w[1] * w[1] + w[2] * w[2];
            if (!(w2 > 0))
                continue;  // a light at the vertex has no direction: it adds nothing
            const float rs = 1.0f / std::sqrt(w2);
            const float u[3] = {w[0] * rs, w[1] * rs, w[2] * rs};
            const float a = l.f * rs;
            const float i = f.n[0] * u[0] + f.n[1] * u[1] + f.n[2] * u[2];
            const int64_t j = SafeRound(double(i) * a * double(kd));
            if (reach(j, facing)) {
                const int64_t K = std::min<int64_t>((j < 0 ? -j : j) >> 6, 16384);
                for (int ch = 0; ch < 4; ++ch)
                    D[ch] = LightSat16(D[ch] + ((int64_t(l.color[ch]) * K) >> 10));
            }
            if (ks > 0) {
                float x = 0;
                for (int ch = 0; ch < 3; ++ch)
                    x += 256.0f * (u[ch] - i * 0x1p-15f * f.n[ch]) * f.e[ch];
                highlight(SafeRound(x) + 256 * p, l.color, S);
            }
        }
        // The light sum's excess over 256 goes to the highlight.
        for (int ch = 0; ch < 4; ++ch)
            S[ch] = LightSat16(S[ch] + std::max<int64_t>(D[ch] - 256, 0));
        uint8_t c1[4], c2[4];
        std::memcpy(c1, col, 4);
        std::memcpy(c2, col + 4, 4);
        if (pEnvImage) {
            // Reflection of the eye ray, turned by the environment inverse.
            const float ln = std::sqrt(N[0] * N[0] + N[1] * N[1] + N[2] * N[2]);
            const float lp = std::sqrt(P[0] * P[0] + P[1] * P[1] + P[2] * P[2]);
            float En[3], Nn[3];
            for (int c = 0; c < 3; ++c) {
                En[c] = lp > 0 ? P[c] / lp : 0;
                Nn[c] = ln > 0 ? N[c] / ln : 0;
            }
            const float en = En[0] * Nn[0] + En[1] * Nn[1] + En[2] * Nn[2];
            float R[3], R2[3];
            for (int c = 0; c < 3; ++c)
                R[c] = En[c] + 2 * en * Nn[c];
            for (int j = 0; j < 3; ++j)
                R2[j] =
                    R[0] * env.inverse[0][j] + R[1] * env.inverse[1][j] + R[2] * env.inverse[2][j];
            const int64_t W = pEnvImage->m_nWidth, H = pEnvImage->m_nHeight;
            int64_t u = SafeRound((double(R2[0]) + 1) * double(W - 1) / 2);
            int64_t vv = SafeRound((double(R2[1]) + 1) * double(H - 1) / 2);
            if (u < 0 || u > W - 1)
                u = W - 1;
            if (vv < 0 || vv > H - 1)
                vv = H - 1;
            uint32_t texel = 0;
            ReadPixel32(pEnvImage, u, vv, &texel);
            for (int c = 0; c < 4; ++c) {
                const int64_t t = (texel >> (8 * c)) & 0xFF;
                c2[c] = uint8_t(Clamp255(((t * (c1[c] + 1)) >> 8) + c2[c]));
                c1[c] = 0;
            }
        }
        const float cosine = (f.n[0] * f.e[0] + f.n[1] * f.e[1] + f.n[2] * f.e[2]) * -0x1p-16f;
        const int64_t T =
            m.nAngleTransparency != 0
                ? SafeRound(double(cosine) * cosine * m.nAngleTransparency) + m.nTransparency
                : m.nTransparency;
        fin.Apply<4>(D, S, c1, c2, P[2], fade, T, col);
    }
}

namespace {

// d / z times a coordinate, with z = 0 sent to the float limits.
VSLFloatPoint ProjectAtZero(float cx, float cy, float d, const float* p) {
    auto side = [d](float v, float c) {
        if (v == 0 || d == 0)
            return c;
        return std::signbit(v) != std::signbit(d) ? -FLT_MAX : FLT_MAX;
    };
    return {side(p[0], cx), side(p[1], cy)};
}

}  // namespace

void ProjectX87(float cx, float cy, float d, VSLFloatPoint* pOut, const float* pIn,
                uint32_t nCount) {
    for (uint32_t i = 0; i < nCount; ++i) {
        const float* p = At(pIn, i);
        if (p[2] == 0) {
            pOut[i] = ProjectAtZero(cx, cy, d, p);
            continue;
        }
        const long double q = (long double)d / p[2];
        const float x = float(p[0] * q + cx);
        const float y = float(p[1] * q + cy);
        pOut[i] = {x, y};
    }
}

void ProjectSSE(float cx, float cy, float d, VSLFloatPoint* pOut, const float* pIn,
                uint32_t nCount) {
    for (uint32_t i = 0; i < nCount; ++i) {
        const float* p = At(pIn, i);
        if (p[2] == 0) {
            pOut[i] = ProjectAtZero(cx, cy, d, p);
            continue;
        }
        const float x = (p[0] * d) / p[2] + cx;
        const float y = (p[1] * d) / p[2] + cy;
        pOut[i] = {x, y};
    }
}

bool CrossesNearPlane(float fNear, uint32_t nCount, const float* pPositions) {
    for (uint32_t i = 0; i < nCount; ++i)
        if (At(pPositions, i)[2] < fNear)
            return true;
    return false;
}

uint32_t ClipNearPlane(float fNear, uint32_t nCount, const float* pPositions, const float* pNormals,
                       const uint8_t* pColors, float* pOutPositions, float* pOutNormals,
                       uint8_t* pOutColors) {
    if (nCount == 0)
        return 0;
    uint32_t nOut = 0;
    auto keep = [&](uint32_t i) {
        std::memcpy(pOutPositions + 4 * size_t(nOut), At(pPositions, i), 16);
        if (pNormals && pOutNormals)
            std::memcpy(pOutNormals + 4 * size_t(nOut), At(pNormals, i), 16);
        if (pColors && pOutColors)
            std::memcpy(pOutColors + 8 * size_t(nOut), pColors + 8 * size_t(i), 8);
        ++nOut;
    };
    auto cut = [&](uint32_t a, uint32_t b) {
        const float* P0 = At(pPositions, a);
        const float* P1 = At(pPositions, b);
        const float M = (fNear - P0[2]) / (P1[2] - P0[2]);
        float* o = pOutPositions + 4 * size_t(nOut);
        o[0] = P0[0] + M * (P1[0] - P0[0]);
        o[1] = P0[1] + M * (P1[1] - P0[1]);
        o[2] = fNear;
        o[3] = 0;
        if (pNormals && pOutNormals) {
            const float* N0 = At(pNormals, a);
            const float* N1 = At(pNormals, b);
            float* n = pOutNormals + 4 * size_t(nOut);
            for (int c = 0; c < 3; ++c)
                n[c] = N0[c] + M * (N1[c] - N0[c]);
            const float len = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
            if (len > 0)
                for (int c = 0; c < 3; ++c)
                    n[c] /= len;
            n[3] = 0;
        }
        if (pColors && pOutColors) {
            const int64_t U = std::clamp<int64_t>(SafeRound(double(M) * 256), 0, 256);
            const uint8_t* c0 = pColors + 8 * size_t(a);
            const uint8_t* c1 = pColors + 8 * size_t(b);
            uint8_t* oc = pOutColors + 8 * size_t(nOut);
            for (int c = 0; c < 8; ++c)
                oc[c] = uint8_t(c0[c] + ((U * (int64_t(c1[c]) - c0[c])) >> 8));
        }
        ++nOut;
    };
    uint32_t prev = nCount - 1;
    bool bPrevIn = At(pPositions, prev)[2] >= fNear;
    for (uint32_t i = 0; i < nCount; ++i) {
        const bool bIn = At(pPositions, i)[2] >= fNear;
        if (bIn != bPrevIn)
            cut(prev, i);
        if (bIn)
            keep(i);
        prev = i;
        bPrevIn = bIn;
    }
    return nOut;
}

bool PlaneOutline(const float* plane, const VSLIntRect& clip, float cx, float cy, float d,
                  VSLFloatPoint* pOut) {
    const float nx = plane[0], ny = plane[1], nz = plane[2], w = plane[3];
    const float L = float(clip.left), T = float(clip.top), R = float(clip.right),
                B = float(clip.bottom);
    auto quad = [pOut](VSLFloatPoint a, VSLFloatPoint b, VSLFloatPoint c, VSLFloatPoint e) {
        pOut[0] = a;
        pOut[1] = b;
        pOut[2] = c;
        pOut[3] = e;
        return true;
    };
    auto whole = [&]() { return quad({L, T}, {R, T}, {R, B}, {L, B}); };
    auto differ = [w](float v) { return std::signbit(w) != std::signbit(v); };
    if (std::fabs(ny) >= 0x1p-16f) {
        auto y = [&](float x) { return cy - ((x - cx) * nx + d * nz) / ny; };
        const float yl = y(L), yr = y(R);
        const int64_t iyl = SafeRound(yl), iyr = SafeRound(yr);
        if (differ(ny)) {
            if (clip.bottom < iyl && clip.bottom < iyr)
                return false;
            if (clip.top < iyl || clip.top < iyr)
                return quad({L, yl}, {R, yr}, {R, B}, {L, B});
            return whole();
        }
        if (iyl < clip.top && iyr < clip.top)
            return false;
        if (iyl < clip.bottom || iyr < clip.bottom)
            return quad({L, T}, {R, T}, {R, yr}, {L, yl});
        return whole();
    }
    if (std::fabs(nx) >= 0x1p-16f) {
        const int64_t x0 = SafeRound(cx - d * nz / nx);
        float l = L, r = R;
        if (differ(nx)) {
            if (clip.right < x0)
                return false;
            l = float(std::max<int64_t>(clip.left, x0));
        } else {
            if (x0 < clip.left)
                return false;
            r = float(std::min<int64_t>(clip.right, x0));
        }
        return quad({l, T}, {r, T}, {r, B}, {l, B});
    }
    if (differ(nz))
        return whole();
    return false;
}

uint32_t CombineTransparency(uint32_t t, uint32_t a) {
    const int64_t ot = std::max<int64_t>(0, 256 - int64_t(t));
    const int64_t oa = std::max<int64_t>(0, 256 - int64_t(a));
    return uint32_t(256 - ((ot * oa + 128) >> 8));
}

void ColorEffectX87(uint8_t* pColors, uint32_t nCount, const uint8_t* pEffect) {
    for (uint32_t v = 0; v < nCount; ++v) {
        uint8_t* c2 = pColors + 8 * size_t(v) + 4;
        for (int c = 0; c < 3; ++c)
            c2[c] = uint8_t(std::min<int64_t>(
                255, ((int64_t(c2[c]) * (pEffect[c] + 1)) >> 8) + pEffect[4 + c]));
    }
}

void ColorEffectSSE(uint8_t* pColors, uint32_t nCount, const uint8_t* pEffect, bool bScaleColor1) {
    for (uint32_t v = 0; v < nCount; ++v) {
        uint8_t* c1 = pColors + 8 * size_t(v);
        uint8_t* c2 = c1 + 4;
        for (int c = 0; c < 4; ++c) {
            const int64_t mul = std::min<int64_t>(pEffect[c] + 1, 65535);
            c2[c] = uint8_t(std::min<int64_t>(255, ((c2[c] * mul) >> 8) + pEffect[4 + c]));
            if (bScaleColor1)
                c1[c] = uint8_t(std::min<int64_t>(255, (c1[c] * mul) >> 8));
        }
    }
}

BoundsAccumulator::BoundsAccumulator(const VSLIntRect& clip)
    : left(float(clip.right)),
      top(float(clip.bottom)),
      right(float(clip.left)),
      bottom(float(clip.top)) {}

void BoundsAccumulator::Add(float x, float y) {
    // A coordinate that is not a number bounds nothing.
    if (x == x) {
        left = std::min(left, x);
        right = std::max(right, x);
    }
    if (y == y) {
        top = std::min(top, y);
        bottom = std::max(bottom, y);
    }
}

VSLIntRect BoundsAccumulator::Result() const {
    auto r = [](float v) {
        return int32_t(std::clamp<int64_t>(SafeRound(double(v)), INT32_MIN, INT32_MAX));
    };
    return {r(left - 2), r(top - 2), r(right + 2), r(bottom + 2)};
}

}  // namespace VSLRender
