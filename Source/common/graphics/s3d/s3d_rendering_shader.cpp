/*
 * Lights vertices on the CPU in two stages. SetLights and SetFogRange prepare the ambient sum, the
 * light lists and the fog values that LightVertices reads for each vertex, so they belong before
 * the shading calls of a frame. ShadeVertices builds base pairs from the material and any input
 * pairs, with the shade colour taken out, and hands them to LightVertices. That method scales each
 * base by the gathered light, adds shade and highlights, applies opacity, then blends in the fog
 * lights and last the depth fog.
 */
#include "common/graphics/s3d/s3d_rendering_shader.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <xmmintrin.h>

VSL_IMPLEMENT_DYNAMIC(MirelGL::S3DRenderingShader, "MirelGL::S3DRenderingShader", VSLObject)

namespace MirelGL {

namespace {

// Rounds to the nearest integer; NaN gives 0 and values far out of range are
// held at +-2^24 so that no conversion overflows. The conversion rounds as
// lrintf does (the current rounding mode), in one instruction.
inline int32_t ShaderRound(float x) {
    // A NaN would pass through std::clamp unchanged and convert to the smallest int, so it is
    // caught first.
    if (!(x == x)) {
        return 0;
    }
    x = std::clamp(x, -16777216.0f, 16777216.0f);
    // In the default rounding mode ties go to the even integer: 2.5 gives 2 and 3.5 gives 4.
    return _mm_cvtss_si32(_mm_set_ss(x));
}

inline int32_t ShaderSaturate(int32_t v) {
    return v < 0 ? 0 : (v > 255 ? 255 : v);
}

inline uint32_t ShaderByte(uint32_t c, int shift) {
    return (c >> shift) & 0xFF;
}

// Normalises a three-float vector in place; a vector of zero length (or one
// whose length is not finite) stays as it is.
inline void ShaderNormalize(float* v) {
    const float len2 = v[0] * v[0] + v[1] * v[1] + v[2] * v[2];
    // Components near 1e20 square to infinity; without the finite test the reciprocal would be 0
    // and wipe the vector out.
    if (len2 > 0.0f && std::isfinite(len2)) {
        const float inv = 1.0f / std::sqrt(len2);
        v[0] *= inv;
        v[1] *= inv;
        v[2] *= inv;
    }
}

inline float ShaderDot(const float* a, const float* b) {
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

// The lighting of one vertex (steps 3 and 4 gather into these).
struct ShaderAccumulator {
    // Scale for the pair's bytes, 256 meaning unchanged. It starts at the material's ambient
    // strength.
    int32_t light[3];
    // Highlight in colour byte units, added after the scaling.
    int32_t specular[3];
};

// A directional light (or a point or spot light reduced to one) with its
// channel values c (red, green, blue) and direction L.
inline void ShaderApplyDirectional(ShaderAccumulator& acc, const float* n, const float* v, float d,
                                   const float* l, const int32_t* c, bool bTwoSided, float rDiffuse,
                                   float rSpecular) {
    // l runs from the light toward the surface, so a negative s means the normal faces the light.
    const float s = ShaderDot(n, l);
    float weight;
    if (s < 0.0f) {
        weight = -s;
    } else if (bTwoSided && d >= 0.0f) {
        // d >= 0 means the normal points away from the eye, so the back is what is seen; a
        // two-sided surface is then lit from behind its normal.
        weight = s;
    } else {
        return;
    }
    for (int k = 0; k < 3; ++k) {
        acc.light[k] += ShaderRound(static_cast<float>(c[k]) * weight * rDiffuse);
    }
    if (rSpecular != 0.0f) {
        // r is l mirrored at the surface. v runs away from the eye, so t < 0 means the reflection
        // heads back toward it. The highlight falls off with t squared: c = 200, t = -0.5 and
        // rSpecular = 1 add 50.
        const float r[3] = {l[0] - 2.0f * s * n[0], l[1] - 2.0f * s * n[1], l[2] - 2.0f * s * n[2]};
        const float t = ShaderDot(v, r);
        if (t < 0.0f) {
            for (int k = 0; k < 3; ++k) {
                acc.specular[k] += ShaderRound(static_cast<float>(c[k]) * t * t * rSpecular);
            }
        }
    }
}

// Blends a pair toward a fog colour (0xRRGGBB) with the coverage; a
// coverage of 1 or more replaces it.
inline void ShaderBlendFog(S3DShaderColorPair& pair, uint32_t rgbFog, float rCoverage) {
    // Step fog arrives here with an infinite coverage. The alpha bytes of both words become 0 as
    // well.
    if (rCoverage >= 1.0f) {
        pair.rgbMul = 0;
        pair.rgbAdd = rgbFog & 0xFFFFFF;
        return;
    }
    // Coverage 0.25 gives w = 64: a multiply byte of 200 becomes 150, and an add byte of 40 under
    // a fog byte of 100 becomes 30 + 25 = 55.
    const int32_t w = std::clamp(ShaderRound(rCoverage * 256.0f), 0, 256);
    uint32_t mul = 0;
    uint32_t add = 0;
    for (int shift = 0; shift < 32; shift += 8) {
        const int32_t m = static_cast<int32_t>(ShaderByte(pair.rgbMul, shift)) * (256 - w) >> 8;
        const int32_t a = (static_cast<int32_t>(ShaderByte(pair.rgbAdd, shift)) * (256 - w) >> 8) +
                          (static_cast<int32_t>(ShaderByte(rgbFog & 0xFFFFFF, shift)) * w >> 8);
        mul |= static_cast<uint32_t>(ShaderSaturate(m)) << shift;
        add |= static_cast<uint32_t>(ShaderSaturate(a)) << shift;
    }
    pair.rgbMul = mul;
    pair.rgbAdd = add;
}

inline void ShaderCopyRecordWords(S3DShaderLightRecord& rec, const S3DLightEntry& entry) {
    std::memcpy(rec.vPosition, entry.vPosition, sizeof(rec.vPosition));
    std::memcpy(rec.vDirection, entry.vDirection, sizeof(rec.vDirection));
    // The later dot products are used as cosines, so the direction needs unit length. A zero
    // direction stays zero, and a directional or fog light with one adds nothing.
    ShaderNormalize(rec.vDirection);
    rec.nKind = entry.nKind;
    rec.rParam[0] = entry.rStrength;
    rec.rParam[1] = entry.rAttenuation;
    rec.rParam[2] = entry.rConeCosine;
    rec.rParam[3] = entry.rConeFadeWidth;
    rec.nColor[0] = static_cast<int32_t>((entry.rgbColor >> 16) & 0xFF);
    rec.nColor[1] = static_cast<int32_t>((entry.rgbColor >> 8) & 0xFF);
    rec.nColor[2] = static_cast<int32_t>(entry.rgbColor & 0xFF);
}

}  // namespace

S3DRenderingShader::S3DRenderingShader() = default;
S3DRenderingShader::~S3DRenderingShader() = default;

void S3DRenderingShader::SetLights(const S3DLightEntry* pEntries, uint32_t nCount) {
    // Everything is rebuilt from empty, so a null array or a count of 0 leaves no lights. The sums
    // are not capped here; LightVertices clamps the final bytes.
    m_nAmbient[0] = m_nAmbient[1] = m_nAmbient[2] = 0;
    m_arrayDirectional.SetCount(0);
    m_arrayPoint.SetCount(0);
    m_arrayFog.SetCount(0);
    for (uint32_t i = 0; pEntries != nullptr && i < nCount; ++i) {
        const S3DLightEntry& entry = pEntries[i];
        S3DShaderLightRecord rec;
        switch (entry.nKind) {
            case 1:
                m_nAmbient[0] += static_cast<int32_t>((entry.rgbColor >> 16) & 0xFF);
                m_nAmbient[1] += static_cast<int32_t>((entry.rgbColor >> 8) & 0xFF);
                m_nAmbient[2] += static_cast<int32_t>(entry.rgbColor & 0xFF);
                break;
            case 2:
                ShaderCopyRecordWords(rec, entry);
                for (int k = 0; k < 3; ++k) {
                    // Strength is folded into the colour once, as it does not vary by vertex: 200
                    // x 1.5 = 300 is held at 256.
                    rec.nColor[k] = std::min(
                        256, ShaderRound(static_cast<float>(rec.nColor[k]) * entry.rStrength));
                }
                m_arrayDirectional.AddElement(rec);
                break;
            case 4:
            case 6:
                // Strength stays apart from the colour because its effect depends on each vertex's
                // distance. nKind is kept so that LightVertices can tell a spot (6) from a point
                // light (4).
                ShaderCopyRecordWords(rec, entry);
                m_arrayPoint.AddElement(rec);
                break;
            case 8:
                ShaderCopyRecordWords(rec, entry);
                // Stored as a reciprocal so that each vertex needs one multiplication. A strength
                // of 0 becomes infinity, which turns a positive measure into full fog.
                rec.rParam[0] = 1.0f / entry.rStrength;
                m_arrayFog.AddElement(rec);
                break;
            default:
                break;
        }
    }
}

void S3DRenderingShader::SetFogRange(uint32_t rgbColor, double rNear, double rFar) {
    m_rgbFog = rgbColor & 0xFFFFFF;
    m_rFogStart = static_cast<float>(rNear);
    // far <= near (or a range too small for a float) makes the fog a step:
    // an infinite scale turns every depth past the start into full fog.
    const double rRange = rFar - rNear;
    // Near 100 and far 300 give 0.005, so a depth of 200 gets a coverage of 0.5. This does not
    // switch the fog on; m_bFog does that.
    const float rScale = rRange > 0.0 ? static_cast<float>(1.0 / rRange) : 0.0f;
    m_rFogScale = (rScale > 0.0f && std::isfinite(rScale)) ? rScale : HUGE_VALF;
}

int S3DRenderingShader::ShadeVertices(S3DShaderColorPair* pOutput,
                                      const S3DSurfaceAttribute& attribute,
                                      const S3DFloatVector4* pNormals,
                                      const S3DFloatVector4* pPositions,
                                      const S3DShaderColorPair* pInput, uint32_t nCount) {
    if (pOutput == nullptr) {
        return 0;
    }
    int32_t mulBase[3];
    int32_t addBase[3];
    for (int k = 0; k < 3; ++k) {
        const int shift = 16 - 8 * k;
        // The shade colour is taken out here and added back unscaled in LightVertices, so it is
        // the floor that remains without light. A colour of 255 with shade 64 has base 191: no
        // light shows 64, a light of 256 shows 255.
        mulBase[k] =
            std::max(0, static_cast<int32_t>(ShaderByte(attribute.rgbColorMul, shift)) -
                            static_cast<int32_t>(ShaderByte(attribute.rgbShadeMul, shift)));
        addBase[k] =
            std::max(0, static_cast<int32_t>(ShaderByte(attribute.rgbColorAdd, shift)) -
                            static_cast<int32_t>(ShaderByte(attribute.rgbShadeAdd, shift)));
    }
    if (pInput != nullptr) {
        // With shading, add = pair add x material multiply + material add.
        // Without, the pairs go under the material's colours as the OpenGL
        // renderer puts them: add = pair add + material add x pair multiply
        // (alpha bytes kept). A material of white multiply and black add
        // (the image materials) hands the pairs on unchanged; an add-colour
        // material over white pairs (particles) shows its add colour
        // instead of nothing. Multiply = pair multiply x material multiply
        // in both.
        const bool bUnlit = (attribute.nFlags & 0xFF) == 0;
        for (uint32_t i = 0; i < nCount; ++i) {
            // Copied before the output is written, because pInput may be the same array as
            // pOutput.
            const S3DShaderColorPair in = pInput[i];
            uint32_t mul = in.rgbMul & 0xFF000000u;
            uint32_t add = in.rgbAdd & 0xFF000000u;
            for (int k = 0; k < 3; ++k) {
                const int shift = 16 - 8 * k;
                const int32_t vm = static_cast<int32_t>(ShaderByte(in.rgbMul, shift));
                const int32_t va = static_cast<int32_t>(ShaderByte(in.rgbAdd, shift));
                // The + 1 makes 255 act as exactly one: 200 x 256 >> 8 stays 200, while a base of
                // 128 gives 100.
                const int32_t m = vm * (mulBase[k] + 1) >> 8;
                const int32_t a = bUnlit ? va + (addBase[k] * (vm + 1) >> 8)
                                         : (va * (mulBase[k] + 1) >> 8) + addBase[k];
                mul |= static_cast<uint32_t>(ShaderSaturate(m)) << shift;
                add |= static_cast<uint32_t>(ShaderSaturate(a)) << shift;
            }
            pOutput[i].rgbMul = mul;
            pOutput[i].rgbAdd = add;
        }
        if (bUnlit) {
            return 0;  // no light reaches unshaded pairs
        }
    } else {
        // With no input pairs all vertices start from one base pair, its alpha bytes 0. Each base
        // lies in 0 to 255, so the packing needs no saturation.
        const uint32_t mul = (static_cast<uint32_t>(mulBase[0]) << 16) |
                             (static_cast<uint32_t>(mulBase[1]) << 8) |
                             static_cast<uint32_t>(mulBase[2]);
        const uint32_t add = (static_cast<uint32_t>(addBase[0]) << 16) |
                             (static_cast<uint32_t>(addBase[1]) << 8) |
                             static_cast<uint32_t>(addBase[2]);
        for (uint32_t i = 0; i < nCount; ++i) {
            pOutput[i].rgbMul = mul;
            pOutput[i].rgbAdd = add;
        }
    }
    // A result of 0 from here still leaves the base colours in pOutput.
    return LightVertices(attribute, pNormals, pPositions, pOutput, nCount);
}

int S3DRenderingShader::LightVertices(const S3DSurfaceAttribute& attribute,
                                      const S3DFloatVector4* pNormals,
                                      const S3DFloatVector4* pPositions, S3DShaderColorPair* pPairs,
                                      uint32_t nCount) {
    if ((attribute.nFlags & 0xFF) == 0 || pPairs == nullptr || pNormals == nullptr ||
        pPositions == nullptr) {
        return 0;
    }
    const bool bTwoSided = (attribute.nFlags & s3dSurfaceSingleSide) == 0;
    const int32_t nAmbientStrength = attribute.nAmbient;
    const float rDiffuse = static_cast<float>(attribute.nDiffusion) / 256.0f;
    const float rSpecular = static_cast<float>(attribute.nSpecular) / 256.0f;
    const float rDeepness = static_cast<float>(attribute.nDeepness) / 256.0f;
    // Transparency 64 leaves 192. The 64-bit difference lets a very large transparency end at 0
    // instead of wrapping.
    const int32_t nOpacity =
        static_cast<int32_t>(std::clamp<int64_t>(256 - int64_t{attribute.nTransparency}, 0, 256));
    // Transparency alone changes the pair just on surfaces without texture mapping; a non-zero
    // deepness brings in both, textured or not.
    const bool bAlpha =
        ((attribute.nFlags & s3dSurfaceTextureMapping) == 0 && attribute.nTransparency != 0) ||
        attribute.nDeepness != 0;
    // The no-fog flag holds back the fog lights, not the depth fog at the end of the loop.
    const bool bFogLights =
        (attribute.nFlags & s3dSurfaceNoFogEffect) == 0 && m_arrayFog.GetLength() != 0;
    int32_t shadeMul[3];
    int32_t shadeAdd[3];
    for (int k = 0; k < 3; ++k) {
        shadeMul[k] = static_cast<int32_t>(ShaderByte(attribute.rgbShadeMul, 16 - 8 * k));
        shadeAdd[k] = static_cast<int32_t>(ShaderByte(attribute.rgbShadeAdd, 16 - 8 * k));
    }

    for (uint32_t i = 0; i < nCount; ++i) {
        float n[3] = {pNormals[i].x, pNormals[i].y, pNormals[i].z};
        const float p[3] = {pPositions[i].x, pPositions[i].y, pPositions[i].z};
        // The eye is the origin, so the position is also the view direction. p keeps its length
        // for the distances measured below.
        float v[3] = {p[0], p[1], p[2]};
        ShaderNormalize(n);
        ShaderNormalize(v);
        const float d = ShaderDot(n, v);
        ShaderAccumulator acc = {{nAmbientStrength, nAmbientStrength, nAmbientStrength}, {0, 0, 0}};

        for (const S3DShaderLightRecord& rec : m_arrayDirectional) {
            ShaderApplyDirectional(acc, n, v, d, rec.vDirection, rec.nColor, bTwoSided, rDiffuse,
                                   rSpecular);
        }
        for (const S3DShaderLightRecord& rec : m_arrayPoint) {
            float l[3] = {p[0] - rec.vPosition[0], p[1] - rec.vPosition[1],
                          p[2] - rec.vPosition[2]};
            const float r = std::sqrt(ShaderDot(l, l));
            // A vertex almost on the light has no usable direction; written as a negation, the
            // test also skips a NaN distance.
            if (!(r >= 1e-5f)) {
                continue;
            }
            l[0] /= r;
            l[1] /= r;
            l[2] /= r;
            // Strength 100 with exponent 2 at distance 10 gives 100 / 100 = 1.
            float j = std::pow(1.0f / r, rec.rParam[1]) * rec.rParam[0];
            // An attenuation that overflows, or is not a number, gives no light.
            if (!std::isfinite(j)) {
                j = 0.0f;
            }
            if (rec.nKind == 6) {
                j = std::min(j, 1.0f);
                const float q = ShaderDot(l, rec.vDirection);
                // q is the cosine between the cone's axis and the line from light to vertex; at or
                // below the cone cosine the vertex is outside.
                if (!(q > rec.rParam[2])) {
                    continue;
                }
                // Fades linearly inside the edge: cosine 0.8 and width 0.1 halve the light at q =
                // 0.85. With a width of 0 the test fails, as q is already above the cosine, so
                // nothing is divided by 0.
                if (q - rec.rParam[2] <= rec.rParam[3]) {
                    j *= (q - rec.rParam[2]) / rec.rParam[3];
                }
            } else if (j > 1.0f) {
                // Point lights may exceed full strength, but compressed: 2.25 becomes 1.5, and 4
                // or more becomes 2.
                j = std::min(std::sqrt(j), 2.0f);
            }
            const int32_t c[3] = {ShaderRound(static_cast<float>(rec.nColor[0]) * j),
                                  ShaderRound(static_cast<float>(rec.nColor[1]) * j),
                                  ShaderRound(static_cast<float>(rec.nColor[2]) * j)};
            ShaderApplyDirectional(acc, n, v, d, l, c, bTwoSided, rDiffuse, rSpecular);
        }

        S3DShaderColorPair& pair = pPairs[i];
        uint32_t mul = pair.rgbMul & 0xFF000000u;
        uint32_t add = pair.rgbAdd & 0xFF000000u;
        for (int k = 0; k < 3; ++k) {
            const int shift = 16 - 8 * k;
            const int64_t light = int64_t{m_nAmbient[k]} + acc.light[k];
            // Base 191 under a light of 128 with shade 64 gives 95 + 64 = 159. Sums stay in 64
            // bits until the clamp, so many strong lights cannot wrap a byte.
            const int64_t m = (int64_t{ShaderByte(pair.rgbMul, shift)} * light >> 8) + shadeMul[k];
            const int64_t a = (int64_t{ShaderByte(pair.rgbAdd, shift)} * light >> 8) + shadeAdd[k] +
                              acc.specular[k];
            mul |= static_cast<uint32_t>(std::clamp<int64_t>(m, 0, 255)) << shift;
            add |= static_cast<uint32_t>(std::clamp<int64_t>(a, 0, 255)) << shift;
        }

        if (bAlpha) {
            int32_t a = nOpacity;
            if (attribute.nDeepness != 0) {
                // Surfaces seen face on lose the most opacity and edges keep it: opacity 256,
                // deepness 128 and |d| = 0.5 give 192 + 1 = 193. The result stays within 1 to 256.
                a = std::clamp(a - ShaderRound(std::fabs(d) * rDeepness * 256.0f), 0, 255) + 1;
            }
            uint32_t m2 = 0;
            uint32_t a2 = 0;
            for (int shift = 0; shift < 32; shift += 8) {
                const uint32_t mb = ShaderByte(mul, shift);
                const uint32_t ab = ShaderByte(add, shift);
                // Lower opacity moves multiply toward 255 and add toward 0, the pair that changes
                // nothing. At a = 128 a multiply byte of 55 becomes 155 and an add byte of 100
                // becomes 50.
                m2 |= (255u - ((255u - mb) * static_cast<uint32_t>(a) >> 8)) << shift;
                a2 |= (ab * static_cast<uint32_t>(a) >> 8) << shift;
            }
            mul = m2;
            add = a2;
        }
        // Stored before the fog, which blends this pair in place and so covers the opacity result
        // too.
        pair.rgbMul = mul;
        pair.rgbAdd = add;

        if (bFogLights) {
            for (const S3DShaderLightRecord& rec : m_arrayFog) {
                float u[3] = {p[0] - rec.vPosition[0], p[1] - rec.vPosition[1],
                              p[2] - rec.vPosition[2]};
                ShaderNormalize(u);
                float c = ShaderDot(u, rec.vDirection);
                if (c > 0.0f) {
                    // A negative product means the eye itself lies on the side the fog points to;
                    // the vertex's depth then replaces the cosine as the measure.
                    if (ShaderDot(rec.vPosition, rec.vDirection) < 0.0f) {
                        c = p[2];
                    }
                    const float coverage = c * rec.rParam[0];
                    // A depth of 0 times an infinite reciprocal is NaN, and a vertex behind the
                    // eye gives a negative value; both leave the pair alone.
                    if (coverage == coverage) {
                        const uint32_t rgb = (static_cast<uint32_t>(rec.nColor[0] & 0xFF) << 16) |
                                             (static_cast<uint32_t>(rec.nColor[1] & 0xFF) << 8) |
                                             static_cast<uint32_t>(rec.nColor[2] & 0xFF);
                        if (coverage > 0.0f) {
                            ShaderBlendFog(pair, rgb, coverage);
                        }
                    }
                }
            }
        }
        if (m_bFog != 0) {
            float h = p[2] - m_rFogStart;
            // Testing before the multiplication keeps 0 x infinity, a NaN, out of the step fog.
            if (h > 0.0f) {
                h *= m_rFogScale;
                ShaderBlendFog(pair, m_rgbFog, h);
            }
        }
    }
    return 1;
}

}  // namespace MirelGL
