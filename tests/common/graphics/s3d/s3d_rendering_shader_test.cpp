#include "common/graphics/s3d/s3d_rendering_shader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

using namespace MirelGL;

namespace {

S3DLightEntry MakeLight(uint8_t kind, uint32_t rgb, float strength, float atten = 1.0f,
                        std::array<float, 3> pos = {0, 0, 0}, std::array<float, 3> dir = {0, 0, 0},
                        float cone = 0.0f, float fade = 0.0f) {
    S3DLightEntry e;
    e.nKind = kind;
    e.rgbColor = rgb;
    e.rStrength = strength;
    e.rAttenuation = atten;
    std::copy(pos.begin(), pos.end(), e.vPosition);
    std::copy(dir.begin(), dir.end(), e.vDirection);
    e.rConeCosine = cone;
    e.rConeFadeWidth = fade;
    return e;
}

S3DSurfaceAttribute LitAttribute() {
    S3DSurfaceAttribute a;
    a.nFlags = s3dSurfaceGouraudShading;
    a.nAmbient = 0;
    a.nDiffusion = 256;
    a.nSpecular = 0;
    return a;
}

uint32_t Byte(uint32_t c, int shift) {
    return (c >> shift) & 0xFF;
}

// The lighting of one vertex in double precision, written from the rules
// directly, for comparison within +-1 per byte.
S3DShaderColorPair ReferenceLight(const std::vector<S3DLightEntry>& lights,
                                  const S3DSurfaceAttribute& attr, const double* nIn,
                                  const double* p, S3DShaderColorPair pair) {
    auto norm = [](double* v) {
        const double l = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
        if (l > 0) {
            v[0] /= l, v[1] /= l, v[2] /= l;
        }
    };
    auto dot = [](const double* a, const double* b) {
        return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
    };
    double n[3] = {nIn[0], nIn[1], nIn[2]};
    double v[3] = {p[0], p[1], p[2]};
    norm(n);
    norm(v);
    const double d = dot(n, v);
    const bool twoSided = (attr.nFlags & s3dSurfaceSingleSide) == 0;
    const double diffuse = attr.nDiffusion / 256.0;
    const double specular = attr.nSpecular / 256.0;
    double acc[3] = {double(attr.nAmbient), double(attr.nAmbient), double(attr.nAmbient)};
    double spec[3] = {0, 0, 0};
    double ambient[3] = {0, 0, 0};
    auto apply = [&](const double* l, const double* c) {
        const double s = dot(n, l);
        double w;
        if (s < 0) {
            w = -s;
        } else if (twoSided && d >= 0) {
            w = s;
        } else {
            return;
        }
        for (int k = 0; k < 3; ++k) {
            acc[k] += std::round(c[k] * w * diffuse);
        }
        if (specular != 0) {
            const double r[3] = {l[0] - 2 * s * n[0], l[1] - 2 * s * n[1], l[2] - 2 * s * n[2]};
            const double t = dot(v, r);
            if (t < 0) {
                for (int k = 0; k < 3; ++k) {
                    spec[k] += std::round(c[k] * t * t * specular);
                }
            }
        }
    };
    for (const S3DLightEntry& e : lights) {
        const double rgb[3] = {double(Byte(e.rgbColor, 16)), double(Byte(e.rgbColor, 8)),
                               double(Byte(e.rgbColor, 0))};
        double dir[3] = {e.vDirection[0], e.vDirection[1], e.vDirection[2]};
        norm(dir);
        if (e.nKind == 1) {
            for (int k = 0; k < 3; ++k) {
                ambient[k] += rgb[k];
            }
        } else if (e.nKind == 2) {
            double c[3];
            for (int k = 0; k < 3; ++k) {
                c[k] = std::min(256.0, std::round(rgb[k] * e.rStrength));
            }
            apply(dir, c);
        } else if (e.nKind == 4 || e.nKind == 6) {
            double l[3] = {p[0] - e.vPosition[0], p[1] - e.vPosition[1], p[2] - e.vPosition[2]};
            const double r = std::sqrt(dot(l, l));
            if (r < 1e-5) {
                continue;
            }
            l[0] /= r, l[1] /= r, l[2] /= r;
            double j = std::pow(1 / r, e.rAttenuation) * e.rStrength;
            if (e.nKind == 6) {
                j = std::min(j, 1.0);
                const double q = dot(l, dir);
                if (q <= e.rConeCosine) {
                    continue;
                }
                if (q - e.rConeCosine <= e.rConeFadeWidth) {
                    j *= (q - e.rConeCosine) / e.rConeFadeWidth;
                }
            } else if (j > 1) {
                j = std::min(std::sqrt(j), 2.0);
            }
            const double c[3] = {std::round(rgb[0] * j), std::round(rgb[1] * j),
                                 std::round(rgb[2] * j)};
            apply(l, c);
        }
    }
    S3DShaderColorPair out = {pair.rgbMul & 0xFF000000u, pair.rgbAdd & 0xFF000000u};
    for (int k = 0; k < 3; ++k) {
        const int shift = 16 - 8 * k;
        const double light = ambient[k] + acc[k];
        const double m =
            std::floor(Byte(pair.rgbMul, shift) * light / 256) + Byte(attr.rgbShadeMul, shift);
        const double a = std::floor(Byte(pair.rgbAdd, shift) * light / 256) +
                         Byte(attr.rgbShadeAdd, shift) + spec[k];
        out.rgbMul |= uint32_t(std::clamp(std::round(m), 0.0, 255.0)) << shift;
        out.rgbAdd |= uint32_t(std::clamp(std::round(a), 0.0, 255.0)) << shift;
    }
    return out;
}

void ExpectBytesNear(uint32_t a, uint32_t b, int tolerance, const char* what) {
    for (int shift = 0; shift < 32; shift += 8) {
        EXPECT_NEAR(int(Byte(a, shift)), int(Byte(b, shift)), tolerance)
            << what << std::hex << " 0x" << a << " vs 0x" << b;
    }
}

S3DShaderColorPair LightOne(S3DRenderingShader& shader, const S3DSurfaceAttribute& attr,
                            S3DFloatVector4 n, S3DFloatVector4 p,
                            S3DShaderColorPair pair = {0xFFFFFF, 0}) {
    shader.LightVertices(attr, &n, &p, &pair, 1);
    return pair;
}

}  // namespace

TEST(S3DRenderingShader, SetLightsSortsEntries) {
    const std::vector<S3DLightEntry> lights = {
        MakeLight(1, 0x102030, 0),
        MakeLight(1, 0x010203, 0),
        MakeLight(2, 0x80FF01, 1.5f, 1, {1, 2, 3}, {0, 0, 5}),
        MakeLight(4, 0x112233, 3, 2, {1, 2, 3}, {0, 3, 4}),
        MakeLight(6, 0x445566, 1, 0, {4, 5, 6}, {0, 0, 0}, 0.5f, 0.1f),
        MakeLight(8, 0x778899, 4, 0, {7, 8, 9}, {2, 0, 0}),
        MakeLight(9, 0xFFFFFF, 1),
        MakeLight(0, 0xFFFFFF, 1),
    };
    S3DRenderingShader shader;
    shader.SetLights(lights.data(), uint32_t(lights.size()));
    EXPECT_EQ(shader.GetAmbient()[0], 0x11);
    EXPECT_EQ(shader.GetAmbient()[1], 0x22);
    EXPECT_EQ(shader.GetAmbient()[2], 0x33);
    ASSERT_EQ(shader.GetDirectionalLights().GetLength(), 1u);
    ASSERT_EQ(shader.GetPointLights().GetLength(), 2u);
    ASSERT_EQ(shader.GetFogLights().GetLength(), 1u);
    const S3DShaderLightRecord& dl = shader.GetDirectionalLights()[0];
    // 0x80 x 1.5 = 192; 255 x 1.5 = 382.5 capped at 256; 1 x 1.5 rounds to 2.
    EXPECT_EQ(dl.nColor[0], 192);
    EXPECT_EQ(dl.nColor[1], 256);
    EXPECT_EQ(dl.nColor[2], 2);
    EXPECT_FLOAT_EQ(dl.vDirection[2], 1.0f);
    EXPECT_EQ(dl.nKind, 2u);
    const S3DShaderLightRecord& pl = shader.GetPointLights()[0];
    EXPECT_EQ(pl.nColor[0], 0x11);
    EXPECT_EQ(pl.nColor[2], 0x33);
    EXPECT_FLOAT_EQ(pl.vDirection[1], 0.6f);
    EXPECT_FLOAT_EQ(pl.vDirection[2], 0.8f);
    EXPECT_FLOAT_EQ(pl.rParam[0], 3.0f);
    EXPECT_FLOAT_EQ(pl.rParam[1], 2.0f);
    // A direction of zero length stays as it is.
    const S3DShaderLightRecord& sl = shader.GetPointLights()[1];
    EXPECT_EQ(sl.vDirection[0], 0.0f);
    EXPECT_FLOAT_EQ(sl.rParam[2], 0.5f);
    EXPECT_FLOAT_EQ(sl.rParam[3], 0.1f);
    EXPECT_FLOAT_EQ(shader.GetFogLights()[0].rParam[0], 0.25f);
    EXPECT_FLOAT_EQ(shader.GetFogLights()[0].vDirection[0], 1.0f);

    // A second call starts afresh.
    shader.SetLights(lights.data(), 1);
    EXPECT_EQ(shader.GetAmbient()[0], 0x10);
    EXPECT_EQ(shader.GetDirectionalLights().GetLength(), 0u);
    EXPECT_EQ(shader.GetPointLights().GetLength(), 0u);
}

TEST(S3DRenderingShader, FacingRules) {
    // The surface at z = 10 faces the eye (normal -z); light travelling +z
    // comes from behind the eye and lights the front.
    const std::vector<S3DLightEntry> front = {MakeLight(2, 0x808080, 1, 1, {}, {0, 0, 1})};
    const std::vector<S3DLightEntry> back = {MakeLight(2, 0x808080, 1, 1, {}, {0, 0, -1})};
    S3DSurfaceAttribute attr = LitAttribute();
    attr.nAmbient = 64;
    attr.nSpecular = 256;
    const S3DFloatVector4 pos = {0, 0, 10, 0};
    const struct {
        const char* name;
        const std::vector<S3DLightEntry>* lights;
        bool singleSide;
        S3DFloatVector4 normal;
        uint32_t mul;
        uint32_t add;
    } cases[] = {
        // Lit from the front: ambient 64 + 128 on a white multiply colour
        // (255 x 192 >> 8), and the specular of the ray mirrored straight
        // back (t = -1).
        {"front", &front, true, {0, 0, -1, 0}, 0xBFBFBF, 0x808080},
        // Single-sided, lit from behind: ambient only, no specular.
        {"single behind", &back, true, {0, 0, -1, 0}, 0x3F3F3F, 0},
        // Two-sided, lit from behind while facing the eye: nothing either.
        {"two-sided behind facing", &back, false, {0, 0, -1, 0}, 0x3F3F3F, 0},
        // Two-sided, turned away (N.V >= 0): lit by the light on the side
        // the eye sees, its back.
        {"two-sided turned away", &front, false, {0, 0, 1, 0}, 0xBFBFBF, 0x808080},
        // Single-sided and turned away: ambient only.
        {"single turned away", &front, true, {0, 0, 1, 0}, 0x3F3F3F, 0},
    };
    for (const auto& c : cases) {
        S3DRenderingShader shader;
        shader.SetLights(c.lights->data(), uint32_t(c.lights->size()));
        attr.nFlags = s3dSurfaceGouraudShading | (c.singleSide ? s3dSurfaceSingleSide : 0);
        const S3DShaderColorPair out = LightOne(shader, attr, c.normal, pos);
        EXPECT_EQ(out.rgbMul, c.mul) << c.name;
        EXPECT_EQ(out.rgbAdd, c.add) << c.name;
    }
}

TEST(S3DRenderingShader, PointAndSpotAttenuation) {
    S3DSurfaceAttribute attr = LitAttribute();
    const S3DFloatVector4 n = {0, 0, -1, 0};
    const S3DFloatVector4 p = {0, 0, 10, 0};
    const struct {
        const char* name;
        S3DLightEntry light;
        uint32_t mul;
    } cases[] = {
        // Strength 4, exponent 0: J = 4 at any distance, taken as sqrt(4) = 2.
        {"point J=4", MakeLight(4, 0x202020, 4, 0, {0, 0, -90}), 0x3F3F3F},
        // J = 0.5 straight.
        {"point J=0.5", MakeLight(4, 0x404040, 0.5f, 0, {0, 0, -90}), 0x1F1F1F},
        // Exponent 1 at distance 100: J = 100 x 0.01 = 1.
        {"point 1/r", MakeLight(4, 0x404040, 100, 1, {0, 0, -90}), 0x3F3F3F},
        // A huge attenuation overflows to infinity: no light.
        {"point overflow", MakeLight(4, 0x404040, 3e38f, -40, {0, 0, -90}), 0},
        // NaN attenuation: no light.
        {"point NaN", MakeLight(4, 0x404040, NAN, 0, {0, 0, -90}), 0},
        // At the light's position: skipped.
        {"point at vertex", MakeLight(4, 0x404040, 1, 0, {0, 0, 10}), 0},
        // Spot along +z, q = 1: a cone cosine of 1 (q not above it) gives nothing.
        {"spot q == cos", MakeLight(6, 0x808080, 1, 0, {0, 0, -90}, {0, 0, 1}, 1.0f, 0.0f), 0},
        // Well inside the cone: J = min(J, 1) = 1.
        {"spot inside", MakeLight(6, 0x808080, 5, 0, {0, 0, -90}, {0, 0, 1}, 0.5f, 0.1f), 0x7F7F7F},
        // In the fade band: (1 - 0.75) / 0.5 = half.
        {"spot fade", MakeLight(6, 0x808080, 1, 0, {0, 0, -90}, {0, 0, 1}, 0.75f, 0.5f), 0x3F3F3F},
    };
    for (const auto& c : cases) {
        S3DRenderingShader shader;
        shader.SetLights(&c.light, 1);
        EXPECT_EQ(LightOne(shader, attr, n, p).rgbMul, c.mul) << c.name;
    }
}

TEST(S3DRenderingShader, TransparencyAndDeepness) {
    S3DRenderingShader shader;
    const S3DFloatVector4 n = {0, 0, -1, 0};
    const S3DFloatVector4 p = {0, 0, 10, 0};
    S3DSurfaceAttribute attr = LitAttribute();
    attr.nAmbient = 256;
    const S3DShaderColorPair start = {0x80402010, 0x80FFFFFF};
    const struct {
        int32_t transparency;
        int32_t deepness;
        uint64_t extraFlags;
        uint32_t mul;
        uint32_t add;
    } cases[] = {
        // Opacity 0: add 0 and multiply 255 in every byte.
        {300, 0, 0, 0xFFFFFFFF, 0},
        // Negative transparency: opacity 256 (unchanged).
        {-5, 0, 0, 0x80402010, 0x80FFFFFF},
        // Half: add bytes halved; multiply bytes 255 - (255 - b) / 2.
        {128, 0, 0, 0xC0A09088, 0x407F7F7F},
        // Texture mapping without deepness: alpha not applied.
        {128, 0, s3dSurfaceTextureMapping, 0x80402010, 0x80FFFFFF},
        // Deepness 256 with |N.V| = 1: a = clamp(256 - 256, 0, 255) + 1 = 1.
        {0, 256, 0, 0xFFFFFFFF, 0},
    };
    for (const auto& c : cases) {
        attr.nTransparency = c.transparency;
        attr.nDeepness = c.deepness;
        attr.nFlags = s3dSurfaceGouraudShading | c.extraFlags;
        const S3DShaderColorPair out = LightOne(shader, attr, n, p, start);
        EXPECT_EQ(out.rgbMul, c.mul) << c.transparency << " " << c.deepness;
        EXPECT_EQ(out.rgbAdd, c.add) << c.transparency << " " << c.deepness;
    }
}

TEST(S3DRenderingShader, FogLightsAndDepthFog) {
    S3DSurfaceAttribute attr = LitAttribute();
    attr.nAmbient = 256;
    const S3DFloatVector4 n = {0, 0, -1, 0};
    const S3DShaderColorPair white = {0xFFFFFF, 0x000000};
    {
        // Fog light at the origin looking +z with strength 2: coverage is
        // U.G / 2 (F.G = 0, so no depth replacement).
        S3DRenderingShader shader;
        const S3DLightEntry fog = MakeLight(8, 0x0000FF, 2, 0, {0, 0, 0}, {0, 0, 1});
        shader.SetLights(&fog, 1);
        const S3DShaderColorPair out = LightOne(shader, attr, n, {0, 0, 10, 0}, white);
        EXPECT_EQ(out.rgbMul, 0x7F7F7Fu);
        EXPECT_EQ(out.rgbAdd, 0x00007Fu);
        // no_fog_effect turns it off.
        S3DSurfaceAttribute off = attr;
        off.nFlags |= s3dSurfaceNoFogEffect;
        EXPECT_EQ(LightOne(shader, off, n, {0, 0, 10, 0}, white).rgbMul, 0xFFFFFFu);
        // Coverage 1 or more: multiply 0, add the fog light's colour.
        const S3DLightEntry thick = MakeLight(8, 0x00FF00, 0.5f, 0, {0, 0, 0}, {0, 0, 1});
        shader.SetLights(&thick, 1);
        const S3DShaderColorPair full = LightOne(shader, attr, n, {0, 0, 10, 0}, white);
        EXPECT_EQ(full.rgbMul, 0u);
        EXPECT_EQ(full.rgbAdd, 0x00FF00u);
    }
    const struct {
        double rNear;
        double rFar;
        float z;
        uint32_t mul;
        uint32_t add;
    } depth[] = {
        {100, 300, 50, 0xFFFFFF, 0},          // before the start
        {100, 300, 200, 0x7F7F7F, 0x7F0000},  // half way
        {100, 300, 400, 0, 0xFF0000},         // past the end
        {100, 100, 100.5f, 0, 0xFF0000},      // far == near: a step
        {100, 50, 100.5f, 0, 0xFF0000},       // far < near: a step
        {100, 50, 99.5f, 0xFFFFFF, 0},        // before the step
    };
    for (const auto& c : depth) {
        S3DRenderingShader shader;
        shader.m_bFog = 1;
        shader.SetFogRange(0xFF0000, c.rNear, c.rFar);
        const S3DShaderColorPair out = LightOne(shader, attr, n, {0, 0, c.z, 0}, white);
        EXPECT_EQ(out.rgbMul, c.mul) << c.rNear << " " << c.rFar << " " << c.z;
        EXPECT_EQ(out.rgbAdd, c.add) << c.rNear << " " << c.rFar << " " << c.z;
    }
}

TEST(S3DRenderingShader, ShadeVerticesBaseColours) {
    S3DRenderingShader shader;
    S3DSurfaceAttribute attr;
    attr.rgbColorMul = 0x8040FF;
    attr.rgbShadeMul = 0x104000;
    attr.rgbColorAdd = 0x102030;
    attr.rgbShadeAdd = 0x200000;
    attr.nAmbient = 256;
    const S3DFloatVector4 n[2] = {{0, 0, -1, 0}, {0, 0, -1, 0}};
    const S3DFloatVector4 p[2] = {{0, 0, 10, 0}, {0, 0, 10, 0}};
    S3DShaderColorPair out[2] = {};
    // No shading bits, no input: the bases, and no lighting.
    attr.nFlags = 0;
    EXPECT_EQ(shader.ShadeVertices(out, attr, n, p, nullptr, 2), 0);
    EXPECT_EQ(out[1].rgbMul, 0x7000FFu);
    EXPECT_EQ(out[1].rgbAdd, 0x002030u);
    // No shading bits with input: under the material's colours, no
    // lighting. mul: 22 x 0x71 >> 8 = 0x0F, 33 x 1 >> 8 = 0, 44 x 0x100 >> 8
    // = 0x44; add: 66 + 0 = 0x66, 77 + 20 x 0x34 >> 8 = 0x7D, 88 + 30 x 0x45
    // >> 8 = 0x94; alpha bytes kept.
    const S3DShaderColorPair in[2] = {{0x11223344, 0x55667788}, {1, 2}};
    EXPECT_EQ(shader.ShadeVertices(out, attr, n, p, in, 2), 0);
    EXPECT_EQ(out[0].rgbMul, 0x110F0044u);
    EXPECT_EQ(out[0].rgbAdd, 0x55667D94u);
    EXPECT_EQ(out[1].rgbMul, 1u);
    EXPECT_EQ(out[1].rgbAdd, 2u);
    // A white multiply and black add hand the pairs on unchanged; an add
    // colour over white pairs gives the add colour.
    S3DSurfaceAttribute image;
    EXPECT_EQ(shader.ShadeVertices(out, image, n, p, in, 2), 0);
    EXPECT_EQ(out[0].rgbMul, 0x11223344u);
    EXPECT_EQ(out[0].rgbAdd, 0x55667788u);
    S3DSurfaceAttribute glow;
    glow.rgbColorMul = 0;
    glow.rgbColorAdd = 0xFF9020;
    const S3DShaderColorPair white[1] = {{0xFFFFFFFF, 0}};
    EXPECT_EQ(shader.ShadeVertices(out, glow, n, p, white, 1), 0);
    EXPECT_EQ(out[0].rgbMul, 0xFF000000u);
    EXPECT_EQ(out[0].rgbAdd, 0x00FF9020u);
    // With shading bits: scaled by (base + 1) / 256, alpha kept, in place,
    // then lit with ambient 256 (light 256: unchanged) plus shade colours.
    attr.nFlags = s3dSurfaceGouraudShading;
    S3DShaderColorPair io[1] = {{0xAAFF8040, 0xBB804020}};
    EXPECT_EQ(shader.ShadeVertices(io, attr, n, p, io, 1), 1);
    // mul: FF x 0x71 >> 8 = 0x70, 80 x 1 >> 8 = 0, 40 x 0x100 >> 8 = 0x40;
    // then + shade_mul (0x10, 0x40, 0).
    EXPECT_EQ(io[0].rgbMul, 0xAA804040u);
    // add: 80 x 0x71 >> 8 + 0 = 0x38, 40 x 1 >> 8 + 0x20 = 0x20,
    // 20 + 0x30 = 0x50; then + shade_add (0x20, 0, 0).
    EXPECT_EQ(io[0].rgbAdd, 0xBB582050u);
}

TEST(S3DRenderingShader, MatchesDoubleReference) {
    const std::vector<std::vector<S3DLightEntry>> lightSets = {
        {MakeLight(1, 0x202020, 0), MakeLight(2, 0xFFC080, 0.8f, 1, {}, {0.3f, -0.5f, 1})},
        {MakeLight(2, 0x80FF40, 1.2f, 1, {}, {-1, 0.2f, 0.5f}),
         MakeLight(4, 0xC08040, 2000, 1.5f, {10, -20, -30})},
        {MakeLight(6, 0xFFFFFF, 3, 0.5f, {0, 0, -50}, {0.1f, 0, 1}, 0.9f, 0.05f),
         MakeLight(4, 0x40A0FF, 0.7f, 0, {-40, 10, 20})},
        {MakeLight(1, 0x101010, 0), MakeLight(2, 0x408020, 2, 1, {}, {0, 1, 0.2f}),
         MakeLight(2, 0x204080, 1, 1, {}, {0.5f, 0, -1})},
    };
    std::vector<S3DSurfaceAttribute> attrs;
    {
        S3DSurfaceAttribute a = LitAttribute();
        a.nAmbient = 32;
        a.nDiffusion = 200;
        attrs.push_back(a);
        a.nSpecular = 128;
        a.nFlags |= s3dSurfaceSingleSide;
        a.rgbShadeMul = 0x102030;
        a.rgbShadeAdd = 0x050505;
        attrs.push_back(a);
        a.nFlags = s3dSurfaceGouraudShading;
        a.nDiffusion = 300;
        a.nSpecular = 40;
        attrs.push_back(a);
    }
    const S3DShaderColorPair pairs[] = {{0xFFFFFF, 0}, {0x80C0FF, 0x203040}, {0x204060, 0x808080}};
    uint32_t seed = 12345;
    auto rnd = [&]() {
        seed = seed * 1103515245u + 12345u;
        return double((seed >> 8) & 0xFFFF) / 65535.0 * 2.0 - 1.0;
    };
    for (size_t li = 0; li < lightSets.size(); ++li) {
        S3DRenderingShader shader;
        shader.SetLights(lightSets[li].data(), uint32_t(lightSets[li].size()));
        for (const S3DSurfaceAttribute& attr : attrs) {
            for (int i = 0; i < 40; ++i) {
                const double n[3] = {rnd(), rnd(), rnd()};
                const double p[3] = {rnd() * 50, rnd() * 50, 20 + (rnd() + 1) * 100};
                const S3DShaderColorPair pair = pairs[i % 3];
                const S3DShaderColorPair got =
                    LightOne(shader, attr, {float(n[0]), float(n[1]), float(n[2]), 0},
                             {float(p[0]), float(p[1]), float(p[2]), 0}, pair);
                const S3DShaderColorPair want = ReferenceLight(lightSets[li], attr, n, p, pair);
                SCOPED_TRACE(testing::Message() << "set " << li << " vertex " << i);
                ExpectBytesNear(got.rgbMul, want.rgbMul, 1, "mul");
                ExpectBytesNear(got.rgbAdd, want.rgbAdd, 1, "add");
            }
        }
    }
}
