// Per-pixel shading: lights, fog, transparency and texels worked out by hand,
// and ray shadows, reflection and refraction on tiny scenes.
#include "common/kernels/render/vsl_render_shade_points.h"

#include <gtest/gtest.h>

#include "ray_scene_support.h"

namespace {

using namespace RenderTest;

VSLVertexColor Pair(uint8_t a, uint8_t b) {
    VSLVertexColor p;
    for (int c = 0; c < 4; ++c)
        p.c1[c] = a, p.c2[c] = b;
    p.c1[3] = p.c2[3] = 0;
    return p;
}

// Shades one point at (0, 0, 10) facing the eye (normal -z), seen from the
// origin; face: the sign of the face vector's z.
VSLVertexColor ShadeOne(const RayScene& s, const VSLSurfaceRecord& m, VSLVertexColor pair,
                        int32_t nDepth = 0, const uint32_t* pTexel = nullptr, float fFace = -1.0f,
                        float z = 10.0f) {
    const VSLPoint4 normal{0, 0, -1, 0}, position{0, 0, z, 0};
    VSLTraceBlock block{};
    block.face = {0, 0, fFace, 0};
    block.nPolygon = 0xFFFFFFFFu;
    EXPECT_EQ(VSLRender::ShadePoints(s.e, &m, &normal, &position, &pair, pTexel, 1, &block, nDepth),
              0);
    return pair;
}

TEST(ShadePoints, UnlitMaterialKeepsThePairOrTakesTheTexel) {
    RayScene s(8, 8);
    VSLSurfaceRecord m = LitMaterial(0);
    VSLVertexColor p = ShadeOne(s, m, Pair(10, 100));
    EXPECT_EQ(p.c1[0], 10);
    EXPECT_EQ(p.c2[0], 100);
    // Textured: A' = 255 - a, B' = ((A + 1) t >> 8) + (B a >> 8).
    m.nFlags = 0x1000;
    const uint32_t texel = 0x80C8C8C8u;  // t = 200, a = 128
    p = ShadeOne(s, m, Pair(10, 100), 0, &texel);
    EXPECT_EQ(p.c1[0], 127);
    EXPECT_EQ(p.c2[0], ((11 * 200) >> 8) + ((100 * 128) >> 8));
    EXPECT_EQ(p.c1[3], 127);
}

TEST(ShadePoints, DirectionalLightFacingAndFlipping) {
    RayScene s(8, 8);
    s.SetLights({DirectionalLight(0, 0, 1)});  // travelling away from the eye
    struct Case {
        uint32_t nFlags;
        float fFace;
        int nExpected;
    };
    // Full light: Id = 65536 * 256 >> 14 = 1024, acc = 255 * 1024 >> 10 = 255,
    // B' = (200 * 128 * 510) >> 16 = 199.
    const Case cases[] = {
        {0x4, -1.0f, 199},     // front face
        {0x4, 1.0f, 0},        // seen from behind: the light is on the other side
        {0x10004, 1.0f, 199},  // one-sided lighting: no flipping
    };
    for (const Case& c : cases) {
        VSLSurfaceRecord m = LitMaterial(c.nFlags);
        const VSLVertexColor p = ShadeOne(s, m, Pair(0, 200), 0, nullptr, c.fFace);
        EXPECT_EQ(p.c2[0], c.nExpected) << std::hex << c.nFlags << " " << c.fFace;
        EXPECT_EQ(p.c2[2], c.nExpected);
        EXPECT_EQ(p.c2[3], 0);
        EXPECT_EQ(p.c1[0], 0);
    }
}

TEST(ShadePoints, SpecularRampAndHardness) {
    RayScene s(8, 8);
    s.SetLights({DirectionalLight(0, 0, 1)});
    VSLSurfaceRecord m = LitMaterial();
    m.nSpecular = 256;
    m.nSharpness = 0;
    // The light comes from the eye and is mirrored straight back: R . Vf =
    // -65536, g = -65536, sp = min(((-65536 * 256) * -256) >> 18, 16384) =
    // 16384, spec = (((255 * 4 * 16384) >> 16) * 4 * 16384) >> 16 = 255.
    VSLVertexColor p = ShadeOne(s, m, Pair(0, 0));
    EXPECT_EQ(p.c2[0], 255);
    // Hardness 256: g = -65536 + 65536 = 0, no highlight.
    m.nSharpness = 256;
    p = ShadeOne(s, m, Pair(0, 0));
    EXPECT_EQ(p.c2[0], 0);
}

TEST(ShadePoints, FogAndTransparency) {
    RayScene s(8, 8);
    VSLLightEntry fog{};
    fog.nKind = VSL_LIGHT_FOG;
    fog.color[0] = fog.color[1] = fog.color[2] = 90;
    fog.fIntensity = 0.0f;  // a step at the start
    fog.fFogStart = 5.0f;
    VSLLightEntry ambient{};
    ambient.nKind = VSL_LIGHT_AMBIENT;
    ambient.color[0] = ambient.color[1] = ambient.color[2] = 255;
    s.SetLights({fog, ambient});
    VSLSurfaceRecord m = LitMaterial();
    VSLVertexColor p = ShadeOne(s, m, Pair(40, 200));
    EXPECT_EQ(p.c2[0], 90);  // f >= 256: the fog colour, nothing transmitted
    EXPECT_EQ(p.c1[0], 0);

    // Half the fog at distance 10 (start 0, range 20): B' moves halfway.
    fog.fIntensity = 20.0f;
    fog.fFogStart = 0.0f;
    s.SetLights({fog, ambient});
    p = ShadeOne(s, m, Pair(0, 200));
    // B' = (200 * 128 * 510) >> 16 = 199, then 199 + ((90 - 199) * 2 * 16384) >> 16.
    EXPECT_EQ(p.c2[0], 199 + ((-109 * 2 * 16384) >> 16));

    // Constant transparency towards transmission, without fog.
    s.SetLights({ambient});
    m.nTransparency = 64;  // m = 192 * 128
    p = ShadeOne(s, m, Pair(0, 200));
    EXPECT_EQ(p.c2[0], (2 * 199 * 192 * 128) >> 16);
    EXPECT_EQ(p.c1[0], 256 + ((2 * (0 - 256) * 192 * 128) >> 16));
    EXPECT_EQ(p.c1[3], 255);  // 256, clamped
    // View-angle transparency: d = -1, v = 0 + 1 * 64.
    m.nTransparency = 0;
    m.nAngleTransparency = 64;
    const VSLVertexColor q = ShadeOne(s, m, Pair(0, 200));
    EXPECT_EQ(q.c2[0], p.c2[0]);
}

// A light from behind the eye onto the point at z = 10, and an occluder quad
// at z = 5 between them.
struct ShadowScene {
    RayScene s{8, 8};
    VSLSurfaceRecord floor = LitMaterial();
    VSLSurfaceRecord occluder = LitMaterial();
    explicit ShadowScene(uint32_t nTransmission) {
        s.SetLights({DirectionalLight(0, 0, 1)});
        occluder.rgbColor1 = nTransmission;
        MeshData q;
        q.AddRectZ(-1, -1, 1, 1, 5);
        s.Add(q, &occluder);
        s.Build();
    }
};

TEST(ShadePoints, RayShadows) {
    {
        ShadowScene sc(0);                                                // opaque occluder
        EXPECT_EQ(ShadeOne(sc.s, sc.floor, Pair(0, 200), 0).c2[0], 199);  // depth 0: no rays
        // Coloured shadows: Ws = round(16384 / 1000 * 5) = 82,
        // Wd = (82 * 4096) >> 16 = 5, acc = 255 * 5 >> 10 = 1.
        EXPECT_EQ(ShadeOne(sc.s, sc.floor, Pair(0, 200), 2).c2[0], 0);
        // Opaque shadows: Wd = round(1024 * 0.005) = 5.
        sc.s.e->rayTrace.nFlags &= ~0x4u;
        EXPECT_EQ(ShadeOne(sc.s, sc.floor, Pair(0, 200), 2).c2[0], 0);
    }
    {
        ShadowScene sc(0x00FFFFFF);  // transmits everything
        // T = 255: Ws = 16384 / 1000 * (255 * 995 / 256 + 5) = 16321.
        const VSLVertexColor p = ShadeOne(sc.s, sc.floor, Pair(0, 200), 2);
        EXPECT_NEAR(p.c2[0], 198, 1);
        EXPECT_EQ(p.c2[0], p.c2[2]);
    }
}

// An unlit red quad behind the eye (z = 2) for reflections, or behind the
// point (z = 20) for refractions.
struct MirrorScene {
    RayScene s{8, 8};
    VSLSurfaceRecord red = LitMaterial(0);
    MirrorScene(float z, uint32_t nRedFlags) {
        red.nFlags = nRedFlags;
        red.rgbColor1 = 0;
        red.rgbColor2 = 0x00FF0000;
        MeshData q;
        q.AddRectZ(-1, -1, 1, 1, z);
        s.Add(q, &red);
        s.Build();
    }
};

TEST(ShadePoints, ReflectionAddsTheMirroredColour) {
    MirrorScene sc(2.0f, 0);
    VSLSurfaceRecord mirror = LitMaterial(0x24);
    mirror.nReflection = 256;
    // No lights: the mirror's own colour is black; W = (65535 - 255 * 256) >> 1.
    VSLVertexColor p = ShadeOne(sc.s, mirror, Pair(0, 0), 1);
    EXPECT_EQ(p.c2[2], 255);
    EXPECT_EQ(p.c2[0], 0);
    EXPECT_EQ(ShadeOne(sc.s, mirror, Pair(0, 0), 0).c2[2], 0);  // depth 0
    mirror.nReflection = 0;
    EXPECT_EQ(ShadeOne(sc.s, mirror, Pair(0, 0), 1).c2[2], 0);
    // Half reflection: B' = hit B * 128 >> 8.
    mirror.nReflection = 128;
    EXPECT_EQ(ShadeOne(sc.s, mirror, Pair(0, 0), 1).c2[2], 127);
}

TEST(ShadePoints, RefractionThroughTransparentSurfaces) {
    VSLSurfaceRecord glass = LitMaterial(0x44);
    glass.fRefraction = 1.0f;   // straight on
    glass.nTransparency = 128;  // A' = 128 after the transparency step, fourth 256
    {
        MirrorScene sc(20.0f, 0);
        // B' += (2 * 128 * 255 * 128) >> 16 = 127 in red; A' = 0.
        const VSLVertexColor p = ShadeOne(sc.s, glass, Pair(0, 0), 1);
        EXPECT_EQ(p.c2[2], 127);
        EXPECT_EQ(p.c2[0], 0);
        EXPECT_EQ(p.c1[0], 0);
        // Without transparency the fourth channel of A' is 0: no refraction.
        VSLSurfaceRecord opaque = glass;
        opaque.nTransparency = 0;
        EXPECT_EQ(ShadeOne(sc.s, opaque, Pair(0, 0), 1).c2[2], 0);
    }
    {
        // Only the back of a one-sided surface: A' = 0 and nothing is added.
        MirrorScene sc(20.0f, 0x10000);
        const VSLVertexColor p = ShadeOne(sc.s, glass, Pair(0, 0), 3);
        EXPECT_EQ(p.c2[2], 0);
        EXPECT_EQ(p.c1[0], 0);
    }
}

}  // namespace
