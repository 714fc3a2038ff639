// Texture views, perspective planes, texture frames and face planes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "common/kernels/render/vsl_render_engine_internal.h"
#include "common/kernels/render/vsl_texture_view.h"
#include "render_test_support.h"

namespace {

using namespace RenderTest;
using namespace VSLRender;

// Checks the set-up that comes before span drawing: views of target, depth and textures, the
// planes that give depth and texel coordinates for a pixel, and the texture frames and face planes
// computed from three vertices. Each group compares the engine's results with values derived
// independently, such as a ray intersection, or with small cases solved by hand. The x87 and SSE
// variants go through the same checks where both exist. The fixture attaches a 32 x 16 target with
// its centre at (16, 8) and a view distance of 100, which the expected values rely on.
class TextureViewTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(e.get(), nullptr);
        const VSLViewRecord view{16, 8, 100};
        ASSERT_EQ(e->ops.pfnAttachTarget(e.get(), target.get(), nullptr, depth.get(), &view), 0);
    }
    Engine e;
    Image target{32, 16}, depth{32, 16};
};

TEST_F(TextureViewTest, ViewsOfTargetDepthAndTextures) {
    Image tex(64, 32), tex2(16, 16), rgb(8, 8, 24);
    VSLSurfaceRecord m{};
    m.nTextureParam[1] = 100;
    ASSERT_EQ(SetUpTextureViews(e.get(), &m, tex.get(), tex2.get()), 0);
    // A reference to the engine's state, so the checks after the second set-up see its new
    // contents.
    const VSLSpanSetUpState& s = e->spanSetUp;
    EXPECT_EQ(s.targetView.m_nHeaderSize, uint32_t(VSL_IMAGE_VIEW_HEADER));
    EXPECT_EQ(s.targetView.m_pPixels, target.get()->m_pPixels);
    EXPECT_EQ(s.depthView.m_pPixels, depth.get()->m_pPixels);
    EXPECT_EQ(s.depthView.m_nStride, depth.get()->m_nStride);
    EXPECT_EQ(s.texture.ppRows, tex.get()->m_ppRows);
    EXPECT_EQ(s.texture.mask[0], 63);
    EXPECT_EQ(s.texture.mask[1], 31);
    EXPECT_EQ(s.texture.mask[2], 63);
    // The clamp word is the complement of the mask: for 64 columns it is -64, whose bits are all
    // those above 63. A coordinate that has any of them set lies outside 0 to 63, negative ones
    // included.
    EXPECT_EQ(s.texture.clamp[0], uint16_t(-64));
    EXPECT_EQ(s.texture.clamp[1], uint16_t(-32));
    EXPECT_EQ(s.texture.clamp32[0], -64);
    // Packs the byte step to the next texel in the low half and the byte step to the next row in
    // the high half.
    EXPECT_EQ(s.texture.step[0], 4u | uint32_t(tex.get()->m_nStride) << 16);
    EXPECT_EQ(s.texture.pixels[1], tex.get()->m_pPixels);
    EXPECT_EQ(s.texture2.ppRows, tex2.get()->m_ppRows);
    // The weight is 256 less the material's parameter: 256 - 100 = 156. The parameter of 300 used
    // below would go negative and has to end at 0.
    EXPECT_EQ(e->nSecondTextureWeight, 156u);
    // Without a second texture the view is marked absent; a parameter of 256
    // or more gives K2 = 0.
    m.nTextureParam[1] = 300;
    ASSERT_EQ(SetUpTextureViews(e.get(), &m, tex.get(), nullptr), 0);
    // The second texture of the call before must not linger, hence the checks for a zero header
    // size and a null row table.
    EXPECT_EQ(s.texture2.image.m_nHeaderSize, 0u);
    EXPECT_EQ(s.texture2.ppRows, nullptr);
    EXPECT_EQ(e->nSecondTextureWeight, 0u);
    // A 24-bit texture or a view as texture: 3.
    EXPECT_EQ(SetUpTextureViews(e.get(), &m, rgb.get(), nullptr), 3);
    VSLImageInfo view{};
    const VSLIntArea area{0, 0, 8, 8};
    ASSERT_EQ(vslGetImageView(&view, tex.get(), &area), 0);
    EXPECT_EQ(SetUpTextureViews(e.get(), &m, &view, nullptr), 3);
    EXPECT_EQ(SetUpTextureViews(e.get(), &m, tex.get(), rgb.get()), 3);
}

TEST_F(TextureViewTest, SubstituteDepthView) {
    // A material with 0x20000 takes the substitute even with a depth image.
    VSLSurfaceRecord m{};
    m.nFlags = VSL_MATERIAL_NO_DEPTH;
    ASSERT_EQ(SetUpTextureViews(e.get(), &m, nullptr, nullptr), 0);
    const VSLImageInfo& d = e->spanSetUp.depthView;
    EXPECT_EQ(d.m_nHeaderSize, 48u);
    EXPECT_EQ(d.m_nFormat, 0x2005u);
    // The pixels are the engine's own column buffer, and the zero stride makes each of the 16 rows
    // land on it.
    EXPECT_EQ(d.m_pPixels, reinterpret_cast<uint8_t*>(e->pColumns));
    EXPECT_EQ(d.m_nWidth, 32);
    EXPECT_EQ(d.m_nHeight, 16);
    EXPECT_EQ(d.m_nBitsPerPixel, 32u);
    EXPECT_EQ(d.m_nStride, 0);
    EXPECT_EQ(d.m_pPalette, nullptr);
    // No depth image attached.
    Engine e2;
    const VSLViewRecord view{16, 8, 100};
    ASSERT_EQ(e2->ops.pfnAttachTarget(e2.get(), target.get(), nullptr, nullptr, &view), 0);
    ASSERT_EQ(SetUpTextureViews(e2.get(), nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(e2->spanSetUp.depthView.m_nStride, 0);
}

// Depth and texel coordinates of pixel (x, y) from the planes.
struct PixelValues {
    double z, u, v;
};

// Evaluates the planes as a span would: x counts from column 0, but y counts from y0, the first
// row of the span list. U and V are linear on the screen only before the division by Q.
PixelValues FromPlanes(const VSLPerspectivePlanes& pl, int32_t x, int32_t y) {
    const double dy = double(y) - pl.y0;
    const double Q = double(pl.Q0) + x * double(pl.N[0]) + dy * pl.N[1];
    const double U = double(pl.U0) + x * double(pl.dUdx) + dy * pl.dUdy;
    const double V = double(pl.V0) + x * double(pl.dVdx) + dy * pl.dVdy;
    return {pl.Sz / Q, pl.St * U / Q, pl.St * V / Q};
}

// The same by intersecting the view ray with the frame's plane.
PixelValues FromRay(const float* f, double cx, double cy, double d, int32_t x, int32_t y) {
    const double r[3] = {x - cx, y - cy, d};
    // A frame is three vectors of four floats: the origin, then the steps for one unit of u and of
    // v. The fourth float of each is not used here.
    const double O[3] = {f[0], f[1], f[2]}, Tu[3] = {f[4], f[5], f[6]}, Tv[3] = {f[8], f[9], f[10]};
    // Solve s r = O + u Tu + v Tv.
    const double m[3][3] = {{r[0], -Tu[0], -Tv[0]}, {r[1], -Tu[1], -Tv[1]}, {r[2], -Tu[2], -Tv[2]}};
    // Used for Cramer's rule: replacing column k by the origin and dividing by D gives unknown k.
    // The first unknown is the ray's scale s, so the depth is s x d.
    auto det3 = [](const double a[3][3]) {
        return a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) -
               a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) +
               a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
    };
    const double D = det3(m);
    double sol[3];
    for (int k = 0; k < 3; ++k) {
        double mk[3][3];
        std::memcpy(mk, m, sizeof(m));
        for (int i = 0; i < 3; ++i)
            mk[i][k] = O[i];
        sol[k] = det3(mk) / D;
    }
    return {sol[0] * d, sol[1], sol[2]};
}

TEST_F(TextureViewTest, TexturePlanesGiveTheRayIntersection) {
    const float frames[][12] = {
        {-1, -1, 10, 0, 0.1f, 0, 0, 0, 0, 0.1f, 0, 0},               // facing the eye
        {-2, 1, 8, 0, 0.05f, 0, 0.03f, 0, 0, 0.02f, 0.06f, 0},       // tilted
        {0, 1.5f, 0, 0, 0.08f, 0, 0, 0, 0, 0, 0.08f, 0},             // a floor
        {3, -2, 20, 0, 0, 0.1f, 0.01f, 0, 0.07f, 0.02f, -0.05f, 0},  // steep
    };
    VSLSpanList list{};
    // The planes take y0 from the current span list, so the list must be attached before they are
    // set up. A first row other than 0 shows whether that offset is honoured.
    list.nFirstRow = 3;
    e->pDrawSpans = &list;
    for (const auto& f : frames) {
        for (int set = 0; set < 3; ++set) {
            const int r = set == 0   ? SetUpTexturePlanesX87(e.get(), f)
                          : set == 1 ? SetUpTexturePlanesSSE(e.get(), f, false)
                                     : SetUpTexturePlanesSSE(e.get(), f, true);
            ASSERT_EQ(r, 0);
            const VSLPerspectivePlanes& pl = e->spanSetUp.planes;
            EXPECT_EQ(pl.y0, 3);
            EXPECT_EQ(pl.bDouble, set == 2);
            for (int32_t y : {3, 9, 15}) {
                for (int32_t x : {0, 13, 31}) {
                    const PixelValues a = FromPlanes(pl, x, y), b = FromRay(f, 16, 8, 100, x, y);
                    // Written as a negated comparison so that a NaN depth is skipped too. For the
                    // floor at height 1.5 row 9 gives s = 1.5 and a depth of 150; on the centre
                    // row the ray would run parallel to it.
                    if (!(std::fabs(b.z) < 1e6))
                        continue;  // the horizon of the floor
                    EXPECT_NEAR(a.z, b.z, 1e-4 * std::fabs(b.z)) << set << " " << x << "," << y;
                    EXPECT_NEAR(a.u, b.u, 1e-3 * (1 + std::fabs(b.u))) << set;
                    EXPECT_NEAR(a.v, b.v, 1e-3 * (1 + std::fabs(b.v))) << set;
                }
            }
        }
    }
}

// N is the cross product of Tu and Tv, and its component of greatest size becomes the scale. The
// first three cases are ties and fix the order: y wins over x, x wins over z, and z wins over y.
// The last has one clear winner, 2, so St is 0.5.
TEST_F(TextureViewTest, PlaneScaleAxis) {
    // N = (1, 1, 0.5): scaled by N.y; (1, 0, 1): by N.x; (0.5, 1, 1): by N.z.
    struct Case {
        float Tu[3], Tv[3];
        float Nk;
    } cases[] = {
        {{1, -1, 0}, {0.25f, 0.25f, -1}, 1.0f},
        {{0, 1, 0}, {-1, 0, 1}, 1.0f},
        {{0, 1, -1}, {-1, 0.25f, 0.25f}, 1.0f},
        {{1, 0, 0}, {0, 2, 0}, 2.0f},  // N = (0, 0, 2)
    };
    const int axis[] = {1, 0, 2, 2};
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        const float f[12] = {0,       0, 10,      0,       c.Tu[0], c.Tu[1],
                             c.Tu[2], 0, c.Tv[0], c.Tv[1], c.Tv[2], 0};
        ASSERT_EQ(SetUpTexturePlanesX87(e.get(), f), 0);
        const VSLPerspectivePlanes& pl = e->spanSetUp.planes;
        EXPECT_EQ(pl.Nk, pl.N[axis[i]]) << i;
        EXPECT_EQ(pl.Nk, c.Nk) << i;
        EXPECT_EQ(pl.St, 1.0f / c.Nk) << i;
    }
}

TEST_F(TextureViewTest, FarFramesAreRefused) {
    // The two frames differ only in the distance of the origin, which places the limit between
    // 1e28 and 1e30. Refusal is reported as 6, not as a clamped plane.
    const float far[12] = {1e30f, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
    EXPECT_EQ(SetUpTexturePlanesX87(e.get(), far), 6);
    EXPECT_EQ(SetUpTexturePlanesSSE(e.get(), far, false), 6);
    EXPECT_EQ(SetUpTexturePlanesSSE(e.get(), far, true), 6);
    const float near[12] = {1e28f, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
    EXPECT_EQ(SetUpTexturePlanesX87(e.get(), near), 0);
}

TEST_F(TextureViewTest, DepthPlane) {
    // The plane z = 10 facing the eye: depth 10 everywhere.
    const float plane[4] = {0, 0, 1, -10};
    for (int set = 0; set < 3; ++set) {
        if (set == 0)
            SetUpDepthPlaneX87(e.get(), plane);
        else
            SetUpDepthPlaneSSE(e.get(), plane, set == 2);
        const VSLPerspectivePlanes& pl = e->spanSetUp.planes;
        // The offset 10 times the view distance 100 gives Sz = 1000, and Q0 is 100 for a normal
        // along z, so the quotient is 10 again.
        EXPECT_FLOAT_EQ(pl.Sz, 1000.0f);
        EXPECT_FLOAT_EQ(pl.Sz / pl.Q0, 10.0f);
        EXPECT_FLOAT_EQ(pl.invSz, 0.001f);
    }
    // A tilted plane: the depth of the ray's intersection.
    const float n = 1.0f / std::sqrt(2.0f);
    const float tilted[4] = {0, n, n, -8 * n};  // y + z = 8
    SetUpDepthPlaneX87(e.get(), tilted);
    const VSLPerspectivePlanes& pl = e->spanSetUp.planes;
    const int32_t y = 12;
    const double Q = pl.Q0 + (y - pl.y0) * double(pl.N[1]) + 5 * double(pl.N[0]);
    // The ray through row 12 is s x (.., 4, 100), and y + z = 8 gives s = 8 / 104, a depth of
    // about 7.69. The column does not matter, as the normal has no x part.
    const double s = 8.0 / ((y - 8) + 100.0);
    EXPECT_NEAR(pl.Sz / Q, s * 100, 1e-4);
}

// A frame must map each vertex's texel coordinates back to its position. Here Tu = (P1 - P0) / 16
// = (0.125, 0, 0.0625), Tv = (P2 - P0) / 32 = (0, 0.09375, -0.03125), and the origin is (0.5,
// 1.25, 10).
TEST(TextureFrameTest, FramesReproduceTheVertices) {
    const float P[3][4] = {{1, 2, 10, 0}, {3, 2, 11, 0}, {1, 5, 9, 0}};
    const float t[3][2] = {{4, 8}, {20, 8}, {4, 40}};
    for (int set = 0; set < 2; ++set) {
        float f[12];
        if (set == 0)
            BuildTextureFrameX87(f, P[0], P[1], P[2], t[0], t[1], t[2]);
        else
            BuildTextureFrameSSE(f, P[0], P[1], P[2], t[0], t[1], t[2]);
        for (int i = 0; i < 3; ++i)
            for (int k = 0; k < 3; ++k)
                EXPECT_NEAR(f[k] + t[i][0] * f[4 + k] + t[i][1] * f[8 + k], P[i][k], 1e-4)
                    << set << " " << i;
        EXPECT_EQ(f[3], 0.0f);
        EXPECT_EQ(f[11], 0.0f);
    }
}

TEST(TextureFrameTest, SSEFrameWithTheFirstTwoCoordinatesEqual) {
    // t1 = t0: the first edge takes the direction at a right angle to
    // t2 - t0 in texture space; the frame stays finite and still maps t2.
    const float P[3][4] = {{0, 0, 10, 0}, {1, 0, 10, 0}, {0, 1, 10, 0}};
    // With t0 given twice the texture triangle has no area, and solving for the frame directly
    // would divide by zero. The result expected here is Tu = (-1, 0, 0), Tv = (0, 0.1, 0) and
    // origin (5, -0.5, 10).
    const float t0[2] = {5, 5}, t2[2] = {5, 15};
    float f[12];
    BuildTextureFrameSSE(f, P[0], P[1], P[2], t0, t0, t2);
    for (float x : f)
        EXPECT_TRUE(std::isfinite(x));
    for (int k = 0; k < 3; ++k)
        EXPECT_NEAR(f[k] + t2[0] * f[4 + k] + t2[1] * f[8 + k], P[2][k], 1e-4);
    // The first edge: a = (-0.707 x 10, 0) / its length = (-1, 0), so P1
    // sits at t0 + a.
    for (int k = 0; k < 3; ++k)
        EXPECT_NEAR(f[k] + (t0[0] - 1) * f[4 + k] + t0[1] * f[8 + k], P[1][k], 1e-4);
}

// The edges (2, 0, 0) and (0, 3, 0) have the cross product (0, 0, 6). It is scaled to unit length,
// and the fourth value is minus the distance along it, so a point on the plane gives zero.
TEST(FacePlaneTest, PlaneOfThreePositions) {
    const float P0[4] = {0, 0, 10, 0}, P1[4] = {2, 0, 10, 0}, P2[4] = {0, 3, 10, 0};
    float plane[4];
    ASSERT_TRUE(ComputeFacePlane(plane, P0, P1, P2));
    EXPECT_FLOAT_EQ(plane[0], 0.0f);
    EXPECT_FLOAT_EQ(plane[1], 0.0f);
    EXPECT_FLOAT_EQ(plane[2], 1.0f);
    EXPECT_FLOAT_EQ(plane[3], -10.0f);
    // Collinear, and too small (|n|^2 below 1e-13).
    const float C[4] = {4, 0, 10, 0};
    EXPECT_FALSE(ComputeFacePlane(plane, P0, P1, C));
    // These edges give a normal of length 1e-8, whose square of 1e-16 is under the limit although
    // the three points are not in line.
    const float T1[4] = {1e-4f, 0, 10, 0}, T2[4] = {0, 1e-4f, 10, 0};
    EXPECT_FALSE(ComputeFacePlane(plane, P0, T1, T2));
}

}  // namespace
