// Lights, both vertex light models, near-plane clipping, plane outlines,
// colour effects, projection and bounds.
#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <vector>

#include "common/kernels/render/vsl_render_light.h"

using namespace VSLRender;

namespace {

// One light set built from a list, with its record storage.
struct Lights {
    std::vector<VSLDirectionalLight> dir;
    std::vector<VSLPointLight> point;
    VSLLightSet set{};
    explicit Lights(const std::vector<VSLLightEntry>& entries) {
        uint32_t nd = 0, np = 0;
        CountLights(uint32_t(entries.size()), entries.data(), &nd, &np);
        dir.resize(nd);
        point.resize(np);
        BuildLights(&set, uint32_t(entries.size()), entries.data(), dir.data(), point.data());
    }
};

VSLLightEntry Entry(uint32_t kind, uint8_t b, uint8_t g, uint8_t r, float intensity = 0,
                    float start = 0, float x = 0, float y = 0, float z = 0) {
    VSLLightEntry e{};
    e.nKind = kind;
    e.color[0] = b;
    e.color[1] = g;
    e.color[2] = r;
    e.fIntensity = intensity;
    e.fFogStart = start;
    e.vector[0] = x;
    e.vector[1] = y;
    e.vector[2] = z;
    return e;
}

VSLShadeMaterial Material() {
    VSLShadeMaterial m{};
    m.nFlags = 1;
    m.nDiffuse = 256;
    return m;
}

// One vertex facing the eye: position (0, 0, z), normal (0, 0, -1).
struct Vertex {
    float normal[4] = {0, 0, -1, 0};
    float position[4] = {0, 0, 10, 0};
    uint8_t colors[8] = {200, 100, 50, 7, 0, 0, 0, 9};
};

struct Model {
    const char* pName;
    bool bSSE;
};
const Model kModels[] = {{"x87", false}, {"sse", true}};

void Shade(bool bSSE, const VSLLightSet& lights, const VSLShadeMaterial& m, Vertex& v) {
    if (bSSE) {
        VSLShadeEnvironment env{};
        LightVerticesSSE(lights, m, env, v.normal, v.position, v.colors, 1, nullptr);
    } else {
        LightVerticesX87(lights, m, v.normal, v.position, v.colors, 1);
    }
}

TEST(RenderLight, SetLightsBuildsTheRecords) {
    Lights l({Entry(VSL_LIGHT_AMBIENT, 10, 20, 30), Entry(VSL_LIGHT_AMBIENT_PLUS_ONE, 1, 2, 3),
              Entry(VSL_LIGHT_DIRECTIONAL, 255, 128, 1, 200.0f, 0, 0, 0, 2),
              Entry(VSL_LIGHT_POINT, 4, 5, 6, 1.5f, 0, 1, 2, 3),
              Entry(VSL_LIGHT_FOG, 9, 8, 7, 50.0f, 20.0f), Entry(9, 1, 1, 1)});
    EXPECT_EQ(l.set.ambientSum[0], 12);
    EXPECT_EQ(l.set.ambientSum[1], 23);
    EXPECT_EQ(l.set.ambientSum[2], 34);
    EXPECT_EQ(l.set.ambientScale[0], 256);
    EXPECT_EQ(l.set.ambientScale[3], 0);
    ASSERT_EQ(l.set.nDirectionalCount, 1u);
    const VSLDirectionalLight& d = l.set.pDirectional[0];
    EXPECT_EQ(d.direction[2], 256);
    EXPECT_FLOAT_EQ(d.directionF[2], 256.0f);
    // Intensity 200 limits each channel to 32767.
    EXPECT_EQ(d.color[0], 32767);
    EXPECT_EQ(d.color[1], 25600);
    EXPECT_EQ(d.color[2], 200);
    EXPECT_EQ(d.pShadowImage, nullptr);
    ASSERT_EQ(l.set.nPointCount, 1u);
    EXPECT_FLOAT_EQ(l.set.pPoint[0].f, 1.5f);
    EXPECT_EQ(l.set.pPoint[0].color[2], 6);
    EXPECT_FLOAT_EQ(l.set.fFogScale, 256.0f / 50.0f);
    EXPECT_FLOAT_EQ(l.set.fFogStart, 20.0f);
    EXPECT_EQ(l.set.fogColor[0], 9);
    // An empty list leaves nothing.
    Lights e({});
    EXPECT_EQ(e.set.nDirectionalCount + e.set.nPointCount, 0u);
    EXPECT_EQ(e.set.ambientSum[0], 0);
    EXPECT_EQ(e.set.fFogScale, 0.0f);
}

TEST(RenderLight, ZeroShadingBitsLeaveTheColours) {
    for (const Model& md : kModels) {
        SCOPED_TRACE(md.pName);
        Lights l({Entry(VSL_LIGHT_AMBIENT, 255, 255, 255)});
        VSLShadeMaterial m = Material();
        m.nFlags = 0x1100;
        Vertex v;
        const Vertex before = v;
        Shade(md.bSSE, l.set, m, v);
        EXPECT_EQ(std::memcmp(v.colors, before.colors, 8), 0);
    }
}

TEST(RenderLight, NoLightsGiveColoursAAndB) {
    Lights l({});
    VSLShadeMaterial m = Material();
    const uint8_t A[4] = {11, 22, 33, 44}, B[4] = {55, 66, 77, 88};
    std::memcpy(m.colorA, A, 4);
    std::memcpy(m.colorB, B, 4);
    Vertex v;
    LightVerticesX87(l.set, m, v.normal, v.position, v.colors, 1);
    EXPECT_EQ(v.colors[0], 11);
    EXPECT_EQ(v.colors[2], 33);
    EXPECT_EQ(v.colors[4], 55);
    EXPECT_EQ(v.colors[6], 77);
    // The plain model leaves the fourth bytes.
    EXPECT_EQ(v.colors[3], 7);
    EXPECT_EQ(v.colors[7], 9);
}

TEST(RenderLight, DirectionalLightStraightOn) {
    for (const Model& md : kModels) {
        SCOPED_TRACE(md.pName);
        // The light travels along +z, against the normal, onto the front face.
        Lights l({Entry(VSL_LIGHT_DIRECTIONAL, 255, 255, 255, 1.0f, 0, 0, 0, 1)});
        Vertex v;
        Shade(md.bSSE, l.set, Material(), v);
        EXPECT_NEAR(v.colors[0], 200, 1);
        EXPECT_NEAR(v.colors[1], 100, 1);
        EXPECT_NEAR(v.colors[2], 50, 1);
        EXPECT_EQ(v.colors[4], 0);
        // Lit from behind: two-sided materials take it, one-sided ones do not.
        Lights back({Entry(VSL_LIGHT_DIRECTIONAL, 255, 255, 255, 1.0f, 0, 0, 0, -1)});
        Vertex w;
        Shade(md.bSSE, back.set, Material(), w);
        VSLShadeMaterial one = Material();
        one.nFlags |= VSL_SHADE_ONE_SIDED;
        Vertex x;
        Shade(md.bSSE, back.set, one, x);
        EXPECT_EQ(x.colors[0], 0);
    }
}

TEST(RenderLight, PointLightFallsOffWithDistance) {
    for (const Model& md : kModels) {
        SCOPED_TRACE(md.pName);
        Lights near({Entry(VSL_LIGHT_POINT, 128, 128, 128, 1.0f, 0, 0, 0, 9)});
        Lights far({Entry(VSL_LIGHT_POINT, 128, 128, 128, 1.0f, 0, 0, 0, 8)});
        Vertex a, b;
        a.colors[0] = b.colors[0] = 255;
        Shade(md.bSSE, near.set, Material(), a);
        Shade(md.bSSE, far.set, Material(), b);
        EXPECT_NEAR(a.colors[0], 127, 1);
        EXPECT_NEAR(b.colors[0], 63, 1);
    }
}

TEST(RenderLight, LightAtTheVertexAddsNothing) {
    for (const Model& md : kModels) {
        SCOPED_TRACE(md.pName);
        Lights l({Entry(VSL_LIGHT_AMBIENT, 128, 128, 128),
                  Entry(VSL_LIGHT_POINT, 255, 255, 255, 1.0f, 0, 0, 0, 10)});
        Lights ambient({Entry(VSL_LIGHT_AMBIENT, 128, 128, 128)});
        Vertex a, b;
        Shade(md.bSSE, l.set, Material(), a);
        Shade(md.bSSE, ambient.set, Material(), b);
        EXPECT_EQ(std::memcmp(a.colors, b.colors, 8), 0);
        EXPECT_EQ(a.colors[0], 100);
    }
}

// Fog start 100, range 100: z 150 gives F = 128, z 250 full fog.
TEST(RenderLight, FogHalfwayAndFull) {
    for (const Model& md : kModels) {
        SCOPED_TRACE(md.pName);
        Lights l({Entry(VSL_LIGHT_FOG, 100, 60, 20, 100.0f, 100.0f)});
        VSLShadeMaterial m = Material();
        m.nEmission = 256;  // a light sum of 1.0 keeps the vertex colour
        Vertex v;
        v.position[2] = 150;
        Shade(md.bSSE, l.set, m, v);
        EXPECT_EQ(v.colors[0], 100);  // 200 halved
        EXPECT_EQ(v.colors[1], 50);
        EXPECT_EQ(v.colors[4], 50);  // halfway from 0 to the fog colour
        EXPECT_EQ(v.colors[5], 30);
        EXPECT_EQ(v.colors[6], 10);
        Vertex w;
        w.position[2] = 250;
        Shade(md.bSSE, l.set, m, w);
        EXPECT_EQ(w.colors[0], 0);
        EXPECT_EQ(w.colors[4], 100);
        EXPECT_EQ(w.colors[6], 20);
    }
}

TEST(RenderLight, FogRangeZeroIsAStep) {
    for (const Model& md : kModels) {
        SCOPED_TRACE(md.pName);
        Lights l({Entry(VSL_LIGHT_FOG, 100, 60, 20, 0.0f, 100.0f)});
        VSLShadeMaterial m = Material();
        m.nEmission = 256;
        const float zs[3] = {99.0f, 100.0f, 101.0f};
        const uint8_t want1[3] = {200, 200, 0}, want2[3] = {0, 0, 100};
        for (int i = 0; i < 3; ++i) {
            Vertex v;
            v.position[2] = zs[i];
            Shade(md.bSSE, l.set, m, v);
            EXPECT_EQ(v.colors[0], want1[i]) << zs[i];
            EXPECT_EQ(v.colors[4], want2[i]) << zs[i];
        }
    }
}

TEST(RenderLight, HighlightOnTheReflection) {
    for (const Model& md : kModels) {
        SCOPED_TRACE(md.pName);
        // The light reflects straight back to the eye.
        Lights l({Entry(VSL_LIGHT_DIRECTIONAL, 200, 200, 200, 1.0f, 0, 0, 0, 1)});
        VSLShadeMaterial m = Material();
        m.nSpecular = 256;
        Vertex v;
        Shade(md.bSSE, l.set, m, v);
        EXPECT_NEAR(v.colors[4], 200, 2);
        m.nSpecular = 0;
        Vertex w;
        Shade(md.bSSE, l.set, m, w);
        EXPECT_EQ(w.colors[4], 0);
    }
}

TEST(RenderLight, AngleTransparencyFades) {
    for (const Model& md : kModels) {
        SCOPED_TRACE(md.pName);
        Lights l({});
        VSLShadeMaterial m = Material();
        m.nEmission = 256;
        m.nAngleTransparency = 128;  // seen straight on: T = 128
        Vertex v;
        v.colors[4] = 100;
        Shade(md.bSSE, l.set, m, v);
        // Untextured: colour 1 moves halfway to 256, colour 2 is halved.
        EXPECT_EQ(v.colors[0], 228);
        EXPECT_EQ(v.colors[4], 50);
    }
}

TEST(RenderLight, SSEShadowMapSkipsTheLight) {
    // A 2 x 2 shadow image of depth 1: the vertex lies farther along the axis.
    std::vector<float> depth(4, 1.0f);
    VSLImageInfo img{};
    img.m_nHeaderSize = VSL_IMAGE_VIEW_HEADER;
    img.m_pPixels = reinterpret_cast<uint8_t*>(depth.data());
    img.m_nWidth = img.m_nHeight = 2;
    img.m_nBitsPerPixel = 32;
    img.m_nStride = 8;
    VSLShadowMapRecord sm{};
    sm.position[2] = 0;
    sm.axis[2] = 1;
    sm.reference[2] = 1;
    sm.uRow[0] = 1;
    sm.vRow[1] = 1;
    sm.pImage = &img;
    VSLLightEntry e =
        Entry(VSL_LIGHT_DIRECTIONAL | VSL_LIGHT_SHADOW_MAP, 255, 255, 255, 1.0f, 0, 0, 0, 1);
    e.pShadowMap = &sm;
    Lights l({e});
    EXPECT_FLOAT_EQ(l.set.pDirectional[0].k, 1.0f);
    Vertex v;
    Shade(true, l.set, Material(), v);
    EXPECT_EQ(v.colors[0], 0);  // in shadow
    depth.assign(4, 100.0f);
    Vertex w;
    Shade(true, l.set, Material(), w);
    EXPECT_NEAR(w.colors[0], 200, 1);
}

TEST(RenderLight, SSEEnvironmentMapping) {
    uint32_t texel = 0x00402010;  // channels 0x10, 0x20, 0x40
    VSLImageInfo img{};
    img.m_nHeaderSize = VSL_IMAGE_VIEW_HEADER;
    img.m_pPixels = reinterpret_cast<uint8_t*>(&texel);
    img.m_nWidth = img.m_nHeight = 1;
    img.m_nBitsPerPixel = 32;
    img.m_nStride = 4;
    Lights l({});
    VSLShadeMaterial m = Material();
    m.nEmission = 256;
    m.nFlags |= VSL_SHADE_ENVIRONMENT_MAPPING;
    m.pTexture = &img;
    VSLShadeEnvironment env{};
    env.inverse[0][0] = env.inverse[1][1] = env.inverse[2][2] = 1;
    Vertex v;
    v.colors[0] = 255;  // scales the texel by 256/256
    LightVerticesSSE(l.set, m, env, v.normal, v.position, v.colors, 1, nullptr);
    EXPECT_EQ(v.colors[0], 0);     // colour 1 counts as 0
    EXPECT_EQ(v.colors[4], 0x10);  // the texel takes colour 2's place
    EXPECT_EQ(v.colors[5], 0x0C);  // 0x20 x 101 / 256
}

TEST(RenderLight, ProjectionOnBothSets) {
    const float pts[8] = {10, -20, 5, 0, 0, 0, 0, 0};
    for (auto pfn : {ProjectX87, ProjectSSE}) {
        VSLFloatPoint out[2];
        pfn(160, 120, 100, out, pts, 2);
        EXPECT_FLOAT_EQ(out[0].x, 360);
        EXPECT_FLOAT_EQ(out[0].y, -280);
        // z = 0: the centre where the coordinate is 0.
        EXPECT_FLOAT_EQ(out[1].x, 160);
        EXPECT_FLOAT_EQ(out[1].y, 120);
        const float side[4] = {3, -4, 0, 0};
        pfn(160, 120, 100, out, side, 1);
        EXPECT_EQ(out[0].x, FLT_MAX);
        EXPECT_EQ(out[0].y, -FLT_MAX);
    }
}

TEST(RenderLight, NearPlaneClipping) {
    // Triangle with one vertex in front of z = 1.
    const float tri[12] = {0, 0, 0.5f, 0, 2, 0, 0.5f, 0, 0, 2, 3, 0};
    const uint8_t col[24] = {0, 0, 0, 0, 0,   0,   0, 0, 0, 0, 0, 0,
                             0, 0, 0, 0, 200, 100, 0, 0, 0, 0, 0, 40};
    float out[24], nout[24];
    uint8_t cout[48];
    EXPECT_TRUE(CrossesNearPlane(1.0f, 3, tri));
    uint32_t n = ClipNearPlane(1.0f, 3, tri, nullptr, col, out, nullptr, cout);
    ASSERT_EQ(n, 3u);
    for (uint32_t i = 0; i < n; ++i)
        EXPECT_GE(out[4 * i + 2], 1.0f);
    // The walk starts with the edge from the last vertex: the cut of edge 2-0,
    // then the cut of edge 1-2, then vertex 2. The cut from (2, 0, 0.5) to
    // (0, 2, 3) at z 1 lies one fifth along.
    EXPECT_FLOAT_EQ(out[2], 1.0f);
    EXPECT_FLOAT_EQ(out[0], 0.0f);
    EXPECT_FLOAT_EQ(out[1], 0.4f);
    EXPECT_FLOAT_EQ(out[4], 1.6f);
    EXPECT_FLOAT_EQ(out[6], 1.0f);
    EXPECT_EQ(cout[0], 39);  // 200 - 200 x round(0.8 x 256) / 256, shifted down
    EXPECT_EQ(cout[8], 39);  // 200 x round(0.2 x 256) / 256
    EXPECT_EQ(cout[15], 7);  // the fourth bytes are interpolated too
    EXPECT_EQ(cout[16], 200);
    // All in front of the plane: nothing.
    const float flat[12] = {0, 0, 0.5f, 0, 1, 0, 0.5f, 0, 0, 1, 0.5f, 0};
    EXPECT_EQ(ClipNearPlane(1.0f, 3, flat, nullptr, nullptr, out, nullptr, nullptr), 0u);
    // A quadrilateral with two vertices on each side stays a quadrilateral.
    const float quad[16] = {0, 0, 0, 0, 1, 0, 0, 0, 1, 1, 2, 0, 0, 1, 2, 0};
    const float norms[16] = {0, 0, -1, 0, 0, 0, -1, 0, 0, -1, -1, 0, 0, -1, -1, 0};
    EXPECT_EQ(ClipNearPlane(1.0f, 4, quad, norms, nullptr, out, nout, nullptr), 4u);
    const float len = std::sqrt(nout[0] * nout[0] + nout[1] * nout[1] + nout[2] * nout[2]);
    EXPECT_NEAR(len, 1.0f, 1e-6);
    EXPECT_FALSE(CrossesNearPlane(0.0f, 4, quad));
}

TEST(RenderLight, PlaneOutlines) {
    const VSLIntRect clip{0, 0, 99, 49};
    VSLFloatPoint q[4];
    // Facing plane (normal along z): by the sign test of w and nz.
    const float facing[4] = {0, 0, -1, 10};
    ASSERT_TRUE(PlaneOutline(facing, clip, 50, 25, 100, q));
    EXPECT_EQ(q[2].x, 99);
    EXPECT_EQ(q[2].y, 49);
    const float away[4] = {0, 0, 1, 10};
    EXPECT_FALSE(PlaneOutline(away, clip, 50, 25, 100, q));
    // A floor below the eye (normal up, y down): the horizon at the centre row.
    const float floor[4] = {0, -1, 0, 5};
    ASSERT_TRUE(PlaneOutline(floor, clip, 50, 25, 100, q));
    EXPECT_FLOAT_EQ(q[0].y, 25);
    EXPECT_FLOAT_EQ(q[2].y, 49);
    // A wall to the right: columns from x0 = cx to the right edge.
    const float wall[4] = {-1, 0, 0, 5};
    ASSERT_TRUE(PlaneOutline(wall, clip, 50, 25, 100, q));
    EXPECT_EQ(q[0].x, 50);
    EXPECT_EQ(q[1].x, 99);
}

TEST(RenderLight, ColourEffectAndTransparency) {
    EXPECT_EQ(CombineTransparency(0, 128), 128u);
    EXPECT_EQ(CombineTransparency(128, 128), 192u);
    EXPECT_EQ(CombineTransparency(300, 0), 256u);
    EXPECT_EQ(CombineTransparency(0, 0), 0u);
    const uint8_t effect[8] = {127, 255, 0, 127, 10, 0, 250, 1};
    uint8_t a[8] = {100, 100, 100, 100, 100, 100, 100, 100};
    uint8_t b[8];
    std::memcpy(b, a, 8);
    ColorEffectX87(a, 1, effect);
    EXPECT_EQ(a[4], 60);
    EXPECT_EQ(a[5], 100);
    EXPECT_EQ(a[6], 250);
    EXPECT_EQ(a[7], 100);  // fourth channel unchanged
    EXPECT_EQ(a[0], 100);
    ColorEffectSSE(b, 1, effect, true);
    EXPECT_EQ(b[4], 60);
    EXPECT_EQ(b[7], 51);
    EXPECT_EQ(b[0], 50);
}

TEST(RenderLight, BoundsGrowByTwo) {
    BoundsAccumulator acc(VSLIntRect{0, 0, 99, 49});
    acc.Add(-30.0f, 10.0f);
    acc.Add(-10.0f, 20.0f);
    const VSLIntRect r = acc.Result();
    EXPECT_EQ(r.left, -32);
    EXPECT_EQ(r.top, 8);
    EXPECT_EQ(r.right, 2);  // the clip's left edge was the start
    EXPECT_EQ(r.bottom, 22);
}

}  // namespace

namespace {

// The per-vertex direction as the models define it, in long double.
void LightTestScaledUnitReference(const float* v, float s, float* out) {
    const long double l =
        std::sqrt((long double)v[0] * v[0] + (long double)v[1] * v[1] + (long double)v[2] * v[2]);
    for (int k = 0; k < 3; ++k)
        out[k] = float((long double)s * v[k] / l);
}

// Floats of every size: a random sign, exponent and mantissa.
float LightTestRandomFloat(uint64_t& state, int nMinExponent, int nMaxExponent) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    const uint32_t r = uint32_t(state >> 32);
    const int e = nMinExponent + int(r % uint32_t(nMaxExponent - nMinExponent + 1));
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    const uint32_t m = uint32_t(state >> 40);  // 24 bits
    const float f = std::ldexp(float(m | 0x800000u) / float(0x1000000), e);
    return (r & 0x80000000u) ? -f : f;
}

}  // namespace

// The directions the light models take from a normal or a position are the
// floats of the extended-precision quotient, bit for bit, whatever path
// gives them: small, large, tiny (results below the normal floats) and
// mixed magnitudes, short integer vectors (exact quotients and quotients
// near a rounding boundary), zeros, and vectors that are not finite.
TEST(RenderLight, ScaledUnitGivesTheExtendedQuotientsBitForBit) {
    std::vector<std::array<float, 3>> vectors = {
        {0, 0, 0},   {0, 0, -1},          {-0.0f, 3, 4},         {1, 1, 1},
        {3, 4, 0},   {1e-45f, 0, 1e-30f}, {FLT_MAX, FLT_MAX, 1}, {INFINITY, 0, 1},
        {NAN, 1, 1}, {1e-38f, 2e-38f, 0}, {1, 0, 1e-7f},         {-2, 6, 9},
    };
    for (int a = -12; a <= 12; ++a)
        for (int b = -12; b <= 12; ++b)
            for (int c = -3; c <= 3; ++c)
                vectors.push_back({float(a), float(b), float(c)});
    uint64_t state = 12345;
    for (int i = 0; i < 200000; ++i) {
        const int lo = i % 4 == 0 ? -140 : -8, hi = i % 4 == 1 ? 120 : 8;
        vectors.push_back({LightTestRandomFloat(state, lo, hi), LightTestRandomFloat(state, lo, hi),
                           LightTestRandomFloat(state, lo, hi)});
    }
    size_t nDiffering = 0;
    for (const auto& v : vectors) {
        for (float s : {256.0f, -256.0f}) {
            float got[3], want[3];
            LightScaledUnit(v.data(), s, got);
            LightTestScaledUnitReference(v.data(), s, want);
            nDiffering += std::memcmp(got, want, sizeof(got)) != 0;
        }
    }
    EXPECT_EQ(nDiffering, 0u);
    // The same vectors two at a time (16 bytes apart), an odd count last.
    std::vector<float> packed(4 * vectors.size() + 4);
    for (size_t i = 0; i < vectors.size(); ++i)
        std::memcpy(&packed[4 * i], vectors[i].data(), 12);
    std::vector<std::array<float, 3>> got(vectors.size());
    size_t nDifferingPairs = 0;
    for (float s : {256.0f, -256.0f}) {
        LightScaledUnits(packed.data(), uint32_t(vectors.size()), s,
                         reinterpret_cast<float(*)[3]>(got.data()));
        for (size_t i = 0; i < vectors.size(); ++i) {
            float want[3];
            LightTestScaledUnitReference(vectors[i].data(), s, want);
            nDifferingPairs += std::memcmp(got[i].data(), want, sizeof(want)) != 0;
        }
    }
    EXPECT_EQ(nDifferingPairs, 0u);
}

namespace {

// A light list for the SSE model's shortcut: directional lights (some of
// zero length, some beyond one), ambient terms and optionally fog.
std::vector<VSLLightEntry> LightTestShortcutEntries(uint64_t& state, uint32_t nCase) {
    auto next = [&state](uint32_t n) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return uint32_t(state >> 33) % n;
    };
    std::vector<VSLLightEntry> entries;
    const uint32_t nDirectional = nCase % 4;
    for (uint32_t k = 0; k < nDirectional; ++k) {
        const float x = float(int(next(401)) - 200) / 50.0f,
                    y = float(int(next(401)) - 200) / 50.0f;
        const float z = k == 2 ? 0.0f : float(int(next(401)) - 200) / 50.0f;
        entries.push_back(Entry(VSL_LIGHT_DIRECTIONAL, uint8_t(next(256)), uint8_t(next(256)),
                                uint8_t(next(256)), float(next(600)) / 100.0f, 0,
                                k == 2 && x == 0 ? 0 : x, k == 2 ? 0 : y, z));
    }
    if (nCase % 3 != 0)
        entries.push_back(Entry(nCase % 2 ? VSL_LIGHT_AMBIENT : VSL_LIGHT_AMBIENT_PLUS_ONE,
                                uint8_t(next(256)), uint8_t(next(256)), uint8_t(next(256))));
    if (nCase % 5 >= 2)
        entries.push_back(Entry(VSL_LIGHT_FOG, uint8_t(next(256)), uint8_t(next(256)),
                                uint8_t(next(256)), nCase % 7 == 0 ? 0.0f : float(next(2000)),
                                float(next(1000))));
    return entries;
}

}  // namespace

// The SSE model's shortcut for directional lights without highlights, angle
// transparency, shadow maps or environment images gives the full model's
// colours bit for bit: one- and two-sided materials, textured and untextured
// fades, emission and transparency, fog before, inside and beyond its range
// (and a range of 0), vertices seen from behind, zero, huge and non-finite
// normals and positions, separate facing normals.
TEST(RenderLight, DirectionalShortcutGivesTheFullModelsColours) {
    uint64_t state = 777;
    auto next = [&state](uint32_t n) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return uint32_t(state >> 33) % n;
    };
    constexpr uint32_t kVertices = 300;
    size_t nDiffering = 0, nCompared = 0;
    for (uint32_t nCase = 0; nCase < 240; ++nCase) {
        const std::vector<VSLLightEntry> entries = LightTestShortcutEntries(state, nCase);
        Lights lights(entries);
        VSLShadeMaterial m = Material();
        m.nFlags = 1 | (nCase % 2 ? VSL_SHADE_ONE_SIDED : 0) |
                   (nCase % 3 == 1 ? VSL_SHADE_TEXTURE_MAPPING : 0) | (nCase % 4 == 3 ? 4 : 0);
        m.nDiffuse = int32_t(next(700)) - 100;
        m.nEmission = int32_t(next(300));
        m.nTransparency = nCase % 5 == 0 ? 0 : int32_t(next(400)) - 100;
        for (int c = 0; c < 4; ++c) {
            m.colorA[c] = uint8_t(next(256));
            m.colorB[c] = uint8_t(next(256));
        }
        std::vector<float> normals(4 * kVertices), positions(4 * kVertices), facing(4 * kVertices);
        std::vector<uint8_t> colors(8 * kVertices);
        for (uint32_t v = 0; v < kVertices; ++v) {
            for (int c = 0; c < 3; ++c) {
                normals[4 * v + c] = v % 50 == 7 ? 0.0f : float(int(next(2001)) - 1000) / 300.0f;
                positions[4 * v + c] = float(int(next(4001)) - 2000) / 2.0f;
                facing[4 * v + c] = float(int(next(201)) - 100);
            }
            if (v % 61 == 5)
                normals[4 * v] = LightTestRandomFloat(state, -140, 120);
            if (v % 67 == 3)
                positions[4 * v + 2] = v % 2 ? INFINITY : NAN;
            if (v % 71 == 9)
                normals[4 * v + 1] = NAN;
            for (int c = 0; c < 8; ++c)
                colors[8 * v + c] = uint8_t(next(256));
        }
        const float* pFacing = nCase % 6 == 5 ? facing.data() : nullptr;
        std::vector<uint8_t> shortcut = colors, full = colors;
        const VSLShadeEnvironment env{};
        LightVerticesSSEModel(lights.set, m, env, normals.data(), positions.data(), shortcut.data(),
                              kVertices, pFacing, true);
        LightVerticesSSEModel(lights.set, m, env, normals.data(), positions.data(), full.data(),
                              kVertices, pFacing, false);
        for (uint32_t v = 0; v < kVertices; ++v) {
            ++nCompared;
            nDiffering += std::memcmp(&shortcut[8 * v], &full[8 * v], 8) != 0;
        }
        // The lights did something in most cases: the colours changed.
        if (nCase == 1)
            EXPECT_NE(full, colors);
    }
    EXPECT_EQ(nCompared, size_t(240) * kVertices);
    EXPECT_EQ(nDiffering, 0u);
}

// The rounded directions of the directional model are the rounded floats of
// the extended-precision quotient, bit for bit (0 for not a number): random
// vectors of every size, zeros and non-finite ones, and runs of consecutive
// floats across quotients of odd multiples of 1/2, where the double steps
// alone could round the wrong way; pairs and an odd count last.
TEST(RenderLight, RoundedUnitsAreTheRoundedExtendedQuotients) {
    std::vector<std::array<float, 3>> vectors = {
        {0, 0, 0},        {0, 0, -1},  {-0.0f, 3, 4},       {1, 1, 1},
        {INFINITY, 0, 1}, {NAN, 1, 1}, {1e-38f, 2e-38f, 0}, {FLT_MAX, FLT_MAX, 1},
        {3, 4, 0},        {-2, 6, 9},  {1e-45f, 0, 1e-30f},
    };
    uint64_t state = 99;
    for (int i = 0; i < 50000; ++i) {
        const int lo = i % 4 == 0 ? -140 : -8, hi = i % 4 == 1 ? 120 : 8;
        vectors.push_back({LightTestRandomFloat(state, lo, hi), LightTestRandomFloat(state, lo, hi),
                           LightTestRandomFloat(state, lo, hi)});
    }
    // x / sqrt(x^2 + 1) = t / 256 for a half-integer t, in y or x.
    for (const double t : {0.5, 1.5, 37.5, 100.5, 127.5, 200.5, 255.5}) {
        float x = float(t / std::sqrt(65536.0 - t * t));
        for (int i = 0; i < 2000; ++i)
            x = std::nextafter(x, 0.0f);
        for (int i = 0; i < 4000; ++i) {
            vectors.push_back({x, 0, 1});
            vectors.push_back({0, -x, 1});
            vectors.push_back({1, 0, -x});
            x = std::nextafter(x, 1.0f);
        }
    }
    auto reference = [](const float* v, float s, int32_t* out) {
        float f[3];
        LightTestScaledUnitReference(v, s, f);
        for (int k = 0; k < 3; ++k)
            out[k] = f[k] == f[k] ? int32_t(std::nearbyint(f[k])) : 0;
    };
    std::vector<float> packed(4 * vectors.size());
    for (size_t i = 0; i < vectors.size(); ++i)
        std::memcpy(&packed[4 * i], vectors[i].data(), 12);
    std::vector<std::array<int32_t, 4>> got(vectors.size());
    size_t nDiffering = 0, nHalf = 0;
    for (float s : {256.0f, -256.0f}) {
        for (const uint32_t n : {uint32_t(vectors.size()), uint32_t(vectors.size() - 1)}) {
            std::fill(got.begin(), got.end(), std::array<int32_t, 4>{7, 7, 7, 7});
            LightRoundedUnits(packed.data(), n, s, reinterpret_cast<int32_t(*)[4]>(got.data()));
            for (size_t i = 0; i < n; ++i) {
                int32_t want[3];
                reference(vectors[i].data(), s, want);
                nDiffering += std::memcmp(got[i].data(), want, sizeof(want)) != 0 || got[i][3] != 0;
                float f[3];
                LightTestScaledUnitReference(vectors[i].data(), s, f);
                for (int k = 0; k < 3; ++k)
                    nHalf +=
                        std::fabs(std::fabs(f[k]) - std::floor(std::fabs(f[k])) - 0.5f) < 1e-4f;
            }
            if (n < vectors.size())
                EXPECT_EQ(got[n][0], 7);  // nothing written past the count
        }
    }
    EXPECT_EQ(nDiffering, 0u);
    // The runs reached floats within 1/10000 of the odd multiples of 1/2.
    EXPECT_GT(nHalf, 100u);
}

// With denormal inputs read as zero (MXCSR bit 6) the directions are still
// the rounded floats the float steps give (which read such inputs as zero
// too): vectors with denormal and tiny normal components.
TEST(RenderLight, RoundedUnitsFollowTheFloatStepsWithDenormalsReadAsZero) {
    std::vector<std::array<float, 3>> vectors = {
        {2e-38f, 1e-39f, 0}, {1e-40f, 3e-40f, 1e-39f}, {1, 1e-39f, 0}, {3e-38f, -2e-39f, 5e-39f}};
    uint64_t state = 5;
    for (int i = 0; i < 2000; ++i)
        vectors.push_back({LightTestRandomFloat(state, -140, -120),
                           LightTestRandomFloat(state, -140, -120),
                           LightTestRandomFloat(state, -130, -110)});
    std::vector<float> packed(4 * vectors.size());
    for (size_t i = 0; i < vectors.size(); ++i)
        std::memcpy(&packed[4 * i], vectors[i].data(), 12);
    std::vector<std::array<int32_t, 4>> got(vectors.size());
    const unsigned int nSaved = _mm_getcsr();
    _mm_setcsr(nSaved | 0x40);
    LightRoundedUnits(packed.data(), uint32_t(vectors.size()), -256.0f,
                      reinterpret_cast<int32_t(*)[4]>(got.data()));
    size_t nDiffering = 0;
    for (size_t i = 0; i < vectors.size(); ++i) {
        float f[3];
        LightScaledUnit(vectors[i].data(), -256.0f, f);
        for (int k = 0; k < 3; ++k)
            nDiffering += got[i][k] != (f[k] == f[k] ? int32_t(std::nearbyint(f[k])) : 0);
    }
    _mm_setcsr(nSaved);
    EXPECT_EQ(nDiffering, 0u);
}
