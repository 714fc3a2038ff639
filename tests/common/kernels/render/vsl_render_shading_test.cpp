// The render engine's lighting entries: SetLights, ShadeVertices,
// ShadePrimitive (near-plane clipping, planes, projection), ApplyColorEffect,
// GetPrimitiveBounds and ProjectPoints, on both operation sets.
#include <gtest/gtest.h>

#include <array>
#include <cfloat>
#include <cstring>
#include <vector>

#include "common/kernels/render/vsl_render_engine.h"
#include "common/kernels/render/vsl_render_light.h"
#include "render_test_support.h"

using namespace RenderTest;

namespace {

// Runs each test once per processor set, on a fresh engine with a 320 x 240 target and no depth
// image or lights. The material is fully emissive, so with no lights set the vertex colours come
// through unchanged; tests that measure a light must clear the emission first.
class ShadingTest : public testing::TestWithParam<ProcessorSet> {
protected:
    ShadingTest() : m_word(GetParam().nWord), m_target(320, 240) {
        // Centre (160, 120) and scale 256: a point projects to x * 256 / z + 160 and y * 256 / z +
        // 120, so at z = 256 one unit is one pixel.
        const VSLViewRecord view{160, 120, 256};
        EXPECT_EQ(
            m_engine->ops.pfnAttachTarget(m_engine.get(), m_target.get(), nullptr, nullptr, &view),
            0);
        m_engine->ops.pfnSetRenderFlags(m_engine.get(), 0);
        m_material.nFlags = 0x1;
        m_material.nEmission = 256;  // a light sum of 1.0 keeps the vertex colour
        m_material.nDiffuse = 256;
        // The low byte is channel 0: 0xC8 = 200, 0x64 = 100, 0x32 = 50.
        m_material.rgbColor1 = 0x003264C8;  // channels 200, 100, 50
        m_material.rgbColor2 = 0;
    }
    VSLRenderEngine* E() { return m_engine.get(); }

    // The returned record points into m_points, so the next call replaces the positions under an
    // earlier record. Prepare and shade one polygon before building another.
    std::vector<uint8_t> Polygon(const std::vector<std::array<float, 3>>& pts) {
        m_points = pts;
        // The record ends in a vertex array, so its size depends on the vertex count and it lives
        // in a byte buffer that the caller must keep alive.
        std::vector<uint8_t> bytes(vslPrimitivePolygonBytes(pts.size()));
        auto* r = reinterpret_cast<VSLPrimitivePolygon*>(bytes.data());
        r->nKind = 0;
        r->pMaterial = &m_material;
        r->nVertexCount = uint32_t(pts.size());
        for (size_t i = 0; i < pts.size(); ++i) {
            r->vertices[i] = VSLPolygonVertex{};
            r->vertices[i].pPosition = m_points[i].data();
        }
        return bytes;
    }
    // Null means that either step rejected the primitive.
    VSLPreparedPrimitive* PrepareAndShade(const void* r) {
        VSLPreparedPrimitive* p = E()->ops.pfnPreparePrimitive(E(), m_heap.get(), r);
        if (!p)
            return nullptr;
        return E()->ops.pfnShadePrimitive(E(), m_heap.get(), p);
    }

    // Members are initialised in this order, so the processor word of the set is in place before
    // the engine is constructed.
    ProcessorWord m_word;
    Engine m_engine;
    Image m_target;
    StackHeap m_heap;
    VSLSurfaceRecord m_material{};
    std::vector<std::array<float, 3>> m_points;
};

INSTANTIATE_TEST_SUITE_P(Sets, ShadingTest, testing::ValuesIn(kProcessorSets), SetName);

// The range travels in fIntensity. The three channels differ so that a swapped channel shows up.
VSLLightEntry Fog(float start, float range) {
    VSLLightEntry e{};
    e.nKind = VSL_LIGHT_FOG;
    e.color[0] = 100;
    e.color[1] = 60;
    e.color[2] = 20;
    e.fIntensity = range;
    e.fFogStart = start;
    return e;
}

// Fog start 100, range 100: a vertex at z 150 has F = 128.
TEST_P(ShadingTest, FogThroughTheEntries) {
    const VSLLightEntry fog = Fog(100, 100);
    ASSERT_EQ(E()->ops.pfnSetLights(E(), 0, 1, &fog), 0);
    const VSLPoint4 normal{0, 0, -1, 0}, position{0, 0, 150, 0};
    // F = (150 - 100) / 100 * 256 = 128, one half: c1 falls from 200 to 100, and c2 rises from 0
    // to half the fog colour, 50 and 10.
    VSLVertexColor c{{200, 100, 50, 0}, {0, 0, 0, 0}};
    EXPECT_EQ(E()->ops.pfnShadeVertices(E(), &m_material, &normal, &position, &c, 1), 0);
    EXPECT_EQ(c.c1[0], 100);
    EXPECT_EQ(c.c2[0], 50);
    EXPECT_EQ(c.c2[2], 10);
    // Range 0: beyond the start is full fog.
    const VSLLightEntry step = Fog(100, 0);
    ASSERT_EQ(E()->ops.pfnSetLights(E(), 0, 1, &step), 0);
    // Shading overwrites the pair in place, so the second pass needs fresh colours.
    VSLVertexColor d{{200, 100, 50, 0}, {0, 0, 0, 0}};
    E()->ops.pfnShadeVertices(E(), &m_material, &normal, &position, &d, 1);
    EXPECT_EQ(d.c1[0], 0);
    EXPECT_EQ(d.c2[0], 100);
}

TEST_P(ShadingTest, DirectionalAndPointRecordsReachTheModel) {
    VSLLightEntry l[2] = {};
    l[0].nKind = VSL_LIGHT_DIRECTIONAL;
    l[0].color[0] = l[0].color[1] = l[0].color[2] = 255;
    l[0].fIntensity = 1.0f;
    l[0].vector[2] = 1;
    l[1].nKind = VSL_LIGHT_POINT;  // at the vertex: adds nothing
    l[1].fIntensity = 1.0f;
    l[1].vector[2] = 10;
    ASSERT_EQ(E()->ops.pfnSetLights(E(), 0, 2, l), 0);
    // Without emission only the lights can supply colour, which lets the zero after the second
    // attach prove that they are gone.
    m_material.nEmission = 0;
    const VSLPoint4 normal{0, 0, -1, 0}, position{0, 0, 10, 0};
    VSLVertexColor c{{200, 100, 50, 0}, {0, 0, 0, 0}};
    E()->ops.pfnShadeVertices(E(), &m_material, &normal, &position, &c, 1);
    EXPECT_NEAR(c.c1[0], 200, 1);
    EXPECT_NEAR(c.c1[2], 50, 1);
    // An attach drops the records.
    const VSLViewRecord view{160, 120, 256};
    E()->ops.pfnAttachTarget(E(), m_target.get(), nullptr, nullptr, &view);
    VSLVertexColor d{{200, 100, 50, 0}, {0, 0, 0, 0}};
    E()->ops.pfnShadeVertices(E(), &m_material, &normal, &position, &d, 1);
    EXPECT_EQ(d.c1[0], 0);
}

TEST_P(ShadingTest, NearPlaneClippingInShadePrimitive) {
    // A triangle with one vertex nearer than near (1.0): a quadrilateral.
    auto one = Polygon({{-10, -10, 0.5f}, {10, -10, 20}, {0, 10, 20}});
    VSLPreparedPrimitive* p = PrepareAndShade(one.data());
    ASSERT_NE(p, nullptr);
    // Two vertices survive and the two cut edges add one each: 2 + 2 = 4. With a single survivor
    // it is 1 + 2 = 3.
    EXPECT_EQ(p->nVertexCount, 4u);
    EXPECT_EQ(p->nProjectedCount, 4u);
    for (uint32_t i = 0; i < p->nVertexCount; ++i)
        EXPECT_GE(p->pPositions[i].z, 1.0f);
    // Two vertices nearer: a triangle remains.
    auto two = Polygon({{-10, -10, 0.5f}, {10, -10, 0.5f}, {0, 10, 20}});
    p = PrepareAndShade(two.data());
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->nVertexCount, 3u);
    // All nearer: culled.
    auto all = Polygon({{-10, -10, 0.5f}, {10, -10, 0.5f}, {0, 10, 0.6f}});
    VSLPreparedPrimitive* q = E()->ops.pfnPreparePrimitive(E(), m_heap.get(), all.data());
    // Either step may reject the triangle, so a null from the preparation passes too.
    if (q)
        EXPECT_EQ(E()->ops.pfnShadePrimitive(E(), m_heap.get(), q), nullptr);
}

TEST_P(ShadingTest, ProjectionAndZeroDepth) {
    const VSLPoint4 pts[2] = {{10, -20, 256, 0}, {5, 0, 0, 0}};
    VSLFloatPoint out[2];
    EXPECT_EQ(E()->ops.pfnProjectPoints(E(), out, pts, 2), 0);
    EXPECT_FLOAT_EQ(out[0].x, 170);
    EXPECT_FLOAT_EQ(out[0].y, 100);
    // A positive x over depth 0 gives FLT_MAX, not infinity, while y = 0 stays at the centre row.
    EXPECT_EQ(out[1].x, FLT_MAX);
    EXPECT_FLOAT_EQ(out[1].y, 120);
}

TEST_P(ShadingTest, PlaneFacingTheEyeCoversTheClip) {
    // The plane z = 100 seen from the eye.
    const float a[3] = {0, 0, 100}, u[3] = {0, 1, 0}, v[3] = {1, 0, 0};
    VSLPlaneRecord r{};
    r.nKind = VSL_PRIMITIVE_PLANE;
    r.pMaterial = &m_material;
    r.pPoint = a;
    r.pU = u;
    r.pV = v;
    VSLPreparedPrimitive* p = PrepareAndShade(&r);
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(p->nProjectedCount, 4u);
    EXPECT_EQ(p->pProjected[0].x, 0);
    // Clip edges are inclusive, so the far corner is (319, 239).
    EXPECT_EQ(p->pProjected[2].x, 319);
    EXPECT_EQ(p->pProjected[2].y, 239);
    EXPECT_EQ(p->pColors[0].c1[0], 200);
}

TEST_P(ShadingTest, ColourEffectAndBounds) {
    auto tri = Polygon({{-10, -10, 256}, {10, -10, 256}, {0, 10, 256}});
    VSLPreparedPrimitive* p = PrepareAndShade(tri.data());
    ASSERT_NE(p, nullptr);
    // Starting from 0 makes the 128 below come from the effect alone.
    p->nTransparency = 0;
    const uint32_t effect[2] = {0x00FFFFFF, 0x00000010};
    EXPECT_EQ(E()->ops.pfnApplyColorEffect(E(), p, effect, 128), 0);
    EXPECT_EQ(p->nTransparency, 128u);
    EXPECT_EQ(p->pColors[0].c2[0], 0x10);
    VSLIntRect r{};
    EXPECT_EQ(E()->ops.pfnGetPrimitiveBounds(E(), &r, &p, 1), 0);
    // At z = 256 the corners project to x 150 to 170 and y 110 to 130; the bounds are two pixels
    // wider on every side.
    EXPECT_EQ(r.left, 148);
    EXPECT_EQ(r.top, 108);
    EXPECT_EQ(r.right, 172);
    EXPECT_EQ(r.bottom, 132);
}

}  // namespace
