/*
 * Checks how grids, billboards, ribbons and tubes become indexed triangle meshes. Most cases add a
 * shape to a render buffer, read the mesh back through CopyMesh and compare it with numbers worked
 * out by hand. The grid cases first get a description from MakeGridCounts, which MakeGridIndices
 * then needs to fill the indices. The adding calls return 0 on success and 1 when they refuse
 * their input. A shaper keeps its arrays between calls, so several cases also check their
 * capacities.
 */
#include "common/s3d/s3d_mesh_shaper.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "common/mirelgl/image/mgl_image.h"
#include "common/s3d/s3d_render_buffer.h"

using namespace MirelGL;

namespace {

// Three rows of four, with no translation in the last column. As the view matrix it makes view and
// world axes the same, which is why the billboard normals below are expected at z = -1.
const S3DFloatMatrix kShaperIdentity = {{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}}};

// The counts come first because they size the array and fill the grid description the index pass
// works from. The fill value 0xFFFFFFFF is no valid vertex, so a slot that was never written
// stands out.
std::vector<uint32_t> GridIndices(uint32_t nFlags, uint32_t c, uint32_t r) {
    S3DGridDescription grid;
    const uint32_t n = MakeGridCounts(&grid, nFlags, c, r);
    std::vector<uint32_t> out(size_t(n) * 3, 0xFFFFFFFFu);
    MakeGridIndices(nFlags, c, grid, out.data());
    return out;
}

std::unique_ptr<MGLImage> ShaperImage(int w, int h) {
    auto p = std::make_unique<MGLImage>();
    EXPECT_EQ(p->CreateImage(w, h, MirelGL::formatARGB, 32, 0, 1, 0), 0);
    return p;
}

// A copy of one mesh of a render buffer.
struct ShaperMesh : S3DMeshInfo {
    // These arrays own what the base's pointers refer to. A plain copy of the struct would still
    // point into the original's arrays, so it is handed around by unique_ptr.
    std::vector<S3DFloatVector4> positions, normals;
    std::vector<float> texCoords;
    std::vector<S3DColorTransform> colors;
    std::vector<uint32_t> indices;
};

// Reads a mesh in two passes: a capacity of 0 gives only the counts, and the second call, with
// arrays of that size attached, fills them.
std::unique_ptr<ShaperMesh> CopyMesh(S3DRenderBuffer& buffer, uint32_t nMesh = 0) {
    auto m = std::make_unique<ShaperMesh>();
    S3DMeshInfo& info = *m;
    EXPECT_EQ(buffer.GetMeshInfoAt(&info, nMesh, 0), 0);
    m->positions.resize(info.nVertices);
    m->normals.resize(info.nVertices);
    m->texCoords.resize(size_t(info.nVertices) * 2);
    m->colors.resize(info.nVertices);
    m->indices.resize(info.nIndices);
    // The pointers are taken after the resizes, because a resize may move a vector's storage.
    info.pPositions = m->positions.data();
    info.pNormals = m->normals.data();
    info.pTexCoords = m->texCoords.data();
    info.pColors = m->colors.data();
    info.pIndices = m->indices.data();
    EXPECT_EQ(buffer.GetMeshInfoAt(&info, nMesh, info.nVertices), 0);
    return m;
}

// Distance over x, y and z only; w carries a value passed through from the path and is no
// coordinate.
float Dist(const S3DFloatVector4& a, const float* b) {
    return std::sqrt((a.x - b[0]) * (a.x - b[0]) + (a.y - b[1]) * (a.y - b[1]) +
                     (a.z - b[2]) * (a.z - b[2]));
}

}  // namespace

// Without flags, c x r quads give 2cr triangles and (c + 1)(r + 1) vertices: 4 x 3 gives 24 and
// 20. Bit 0x01 adds a closing column without adding vertices, bit 0x02 a closing row. Caps 0x10
// and 0x20 each turn one row of quads into a fan round a single centre vertex.
TEST(S3DMeshShaperGrid, CountsTable) {
    struct Case {
        uint32_t nFlags, c, r;
        uint32_t nTriangles, nVertices, nFirstRing, nEndCenter, nQuadRows;
    } cases[] = {
        {0x00, 4, 3, 24, 20, 0, 20, 3},
        {0x11, 4, 3, 25, 16, 1, 16, 2},  // 5 fan + 2 rows of 10; 1 + 15
        {0x21, 4, 3, 25, 16, 0, 15, 2},
        {0x31, 4, 3, 20, 12, 1, 11, 1},  // 5 + 5 fans + 10
        {0x02, 4, 3, 32, 20, 0, 20, 4},  // rows wrap: r + 1 quad rows
        {0x03, 4, 3, 40, 20, 0, 20, 4},
        {0x30, 2, 1, 0, 0, 0, 0, 0},  // both caps, one row: nothing left
        {0x10, 2, 0, 0, 0, 0, 0, 0},
        {0x00, 0, 0, 0, 1, 0, 1, 0},
    };
    for (const Case& k : cases) {
        S3DGridDescription g;
        EXPECT_EQ(MakeGridCounts(&g, k.nFlags, k.c, k.r), k.nTriangles) << k.nFlags;
        EXPECT_EQ(g.nTriangles, k.nTriangles);
        EXPECT_EQ(g.nVertices, k.nVertices) << k.nFlags;
        EXPECT_EQ(g.nFirstRing, k.nFirstRing) << k.nFlags;
        EXPECT_EQ(g.nEndCenter, k.nEndCenter) << k.nFlags;
        EXPECT_EQ(g.nQuadRows, k.nQuadRows) << k.nFlags;
    }
}

// c + 1 and r + 1 would wrap to 0 in 32 bits for the largest counts, so the result has to be a
// clean 0 and not a small wrapped number. Of the squares, 4096 needs 100,663,296 indices and is
// refused, while 1024 needs 6,291,456 and passes.
TEST(S3DMeshShaperGrid, CountsOverTheCapGiveNothing) {
    S3DGridDescription g;
    EXPECT_EQ(MakeGridCounts(&g, 0, 0xFFFFFFFFu, 0xFFFFFFFFu), 0u);
    EXPECT_EQ(g.nVertices, 0u);
    EXPECT_EQ(MakeGridCounts(&g, 3, 0xFFFFFFFFu, 0xFFFFFFFFu), 0u);
    EXPECT_EQ(MakeGridCounts(&g, 0, 4096, 4096), 0u);  // 3 x 2 x 4096^2 indices
    EXPECT_GT(MakeGridCounts(&g, 0, 1024, 1024), 0u);
}

TEST(S3DMeshShaperGrid, IndicesOfOneQuadAndReversed) {
    // Vertices 0 and 1 are the first row, 2 and 3 the second; both triangles share the edge 1-2.
    // Flag 0x40 swaps the last two indices of each triangle, which turns its winding round.
    EXPECT_EQ(GridIndices(0, 1, 1), (std::vector<uint32_t>{0, 1, 2, 1, 3, 2}));
    EXPECT_EQ(GridIndices(0x40, 1, 1), (std::vector<uint32_t>{0, 2, 1, 1, 2, 3}));
}

// Checks two things for small grids: no index points past the vertices, and no vertex is left
// without a triangle. The second would catch a count that is too high.
TEST(S3DMeshShaperGrid, IndicesWithCapsAndWrapsStayInRange) {
    for (uint32_t nFlags : {0x0u, 0x1u, 0x2u, 0x3u, 0x11u, 0x21u, 0x31u, 0x71u, 0x30u}) {
        for (uint32_t c = 1; c < 5; ++c) {
            for (uint32_t r = 1; r < 5; ++r) {
                S3DGridDescription g;
                const uint32_t n = MakeGridCounts(&g, nFlags, c, r);
                std::vector<uint32_t> idx(size_t(n) * 3, 0xFFFFFFFFu);
                MakeGridIndices(nFlags, c, g, idx.data());
                std::vector<int> used(g.nVertices, 0);
                for (uint32_t i : idx) {
                    ASSERT_LT(i, g.nVertices) << nFlags << " " << c << " " << r;
                    used[i] = 1;
                }
                // A grid without triangles has no used vertices, so the check is skipped when n is
                // 0.
                for (uint32_t v = 0; v < g.nVertices && n != 0; ++v) {
                    EXPECT_EQ(used[v], 1) << "vertex " << v << " unused, flags " << nFlags;
                }
            }
        }
    }
    // The start cap fan and the wrap triangles of a 2-column tube.
    const std::vector<uint32_t> fan = GridIndices(0x11, 2, 1);
    ASSERT_EQ(fan.size(), 9u);
    // Vertex 0 is the cap centre and 1 to 3 are the ring. The cap takes the only row, so just the
    // fan is left, and its last triangle, 0 1 3, closes the ring between 3 and 1.
    EXPECT_EQ(fan, (std::vector<uint32_t>{0, 2, 1, 0, 3, 2, 0, 1, 3}));
    // Wrapped rows close back on the first ring.
    const std::vector<uint32_t> loop = GridIndices(0x2, 1, 1);
    // Two quad rows, the real one and the closing one, of one column each: 2 x 2 x 3 = 12 indices.
    // The second half joins vertices 2 and 3 to 0 and 1.
    ASSERT_EQ(loop.size(), 12u);
    EXPECT_EQ(std::vector<uint32_t>(loop.begin() + 6, loop.end()),
              (std::vector<uint32_t>{2, 3, 0, 3, 1, 0}));
}

TEST(S3DMeshShaperGrid, AddGridMeshHandsPositionsOnly) {
    S3DRenderBuffer buffer;
    S3DMeshShaper shaper;
    std::vector<S3DFloatVector4> pts(6);
    for (uint32_t i = 0; i < 6; ++i) {
        // Lays the points out row by row, three to a row, as a grid of 2 x 1 quads expects. Point
        // 5 is (2, 1).
        pts[i] = {float(i % 3), float(i / 3), 0, 0};
    }
    // A grid of zero columns has no triangles and is refused with 1. The call after it adds the
    // first mesh of the buffer, which CopyMesh then reads.
    EXPECT_EQ(shaper.AddGridMesh(&buffer, nullptr, 0, 0, 1, pts.data()), 1);
    EXPECT_EQ(shaper.AddGridMesh(&buffer, nullptr, 0, 2, 1, pts.data()), 0);
    const auto mesh = CopyMesh(buffer);
    const S3DMeshInfo& info = *mesh;
    EXPECT_EQ(info.nPrimitives, 4u);
    EXPECT_EQ(info.nVertices, 6u);
    EXPECT_EQ(info.pPositions[5].x, 2.0f);
    // The 12 indices get a block of 256. The positions go from the caller's array straight to the
    // buffer, so the shaper's own position array is never allocated.
    EXPECT_EQ(shaper.Indices().GetCapacity(), 256u);
    EXPECT_EQ(shaper.Positions().GetCapacity(), 0u);
}

TEST(S3DMeshShaperGeometry, HorizontalSideVectorAndRotations) {
    float out[3];
    const float a[3] = {0, 5, 0};
    const float b[3] = {3, -2, 4};
    // Only x and z of the difference count: (3, 4) has length 5, so the side is (4/5, 0, -3/5),
    // level and at right angles to the path.
    HorizontalSideVector(out, a, b);
    EXPECT_FLOAT_EQ(out[0], 0.8f);
    EXPECT_FLOAT_EQ(out[1], 0.0f);
    EXPECT_FLOAT_EQ(out[2], -0.6f);
    const float c[3] = {0, 9, 0};
    // Straight up there is no horizontal part to normalise, so the result falls back to the x
    // axis.
    HorizontalSideVector(out, a, c);
    EXPECT_EQ(out[0], 1.0f);
    EXPECT_EQ(out[2], 0.0f);

    S3DFloatMatrix m;
    const float z[3] = {0, 0, 1};
    // The first two arguments are the sine and the cosine of the angle, not the angle itself.
    m.SetAxisRotation(1.0f, 0.0f, z);  // 90 degrees about z: x goes to y
    const float x[3] = {1, 0, 0};
    float r[4];
    const float unitX[4] = {1, 0, 0, 0};
    m.TransformVectors(r, unitX, 1, nullptr);
    EXPECT_NEAR(r[0], 0.0f, 1e-6);
    EXPECT_NEAR(r[1], 1.0f, 1e-6);
    const float to[3] = {0, 0, 2};
    // The target vector has length 2, yet the vector of length 3 turned below keeps its length:
    // only the directions matter.
    m.SetVectorRotation(x, to);
    const float threeX[4] = {3, 0, 0, 0};
    m.TransformVectors(r, threeX, 1, nullptr);
    EXPECT_NEAR(r[0], 0.0f, 1e-6);
    EXPECT_NEAR(r[2], 3.0f, 1e-6);
    m.SetVectorRotation(x, x);  // parallel: identity
    EXPECT_EQ(m.m[0][0], 1.0f);
    EXPECT_EQ(m.m[1][1], 1.0f);
    EXPECT_EQ(m.m[0][1], 0.0f);
}

TEST(S3DMeshShaperBillboards, CornersNormalsAndTexture) {
    auto image = ShaperImage(64, 32);
    S3DRenderBuffer buffer;
    S3DMeshShaper shaper;
    S3DBillboardShape shape;
    shape.pImage = image.get();
    shape.xOrigin = 32;
    shape.yOrigin = 16;
    const float eye[3] = {0, 0, 0};
    const S3DFloatVector4 pos = {10, 20, 100, 0};
    // A count of 0 is a success that adds no mesh, unlike the missing image further down, which is
    // refused.
    EXPECT_EQ(shaper.AddBillboards(&buffer, kShaperIdentity, eye, 0, shape, 0, &pos, nullptr,
                                   nullptr, nullptr),
              0);
    EXPECT_EQ(buffer.GetMeshCount(), 0u);
    EXPECT_EQ(shaper.AddBillboards(&buffer, kShaperIdentity, eye, 0, shape, 1, &pos, nullptr,
                                   nullptr, nullptr),
              0);
    const auto mesh = CopyMesh(buffer);
    const S3DMeshInfo& info = *mesh;
    ASSERT_EQ(info.nVertices, 4u);
    EXPECT_EQ(info.nPrimitives, 2u);
    // The image corners (0, 0), (64, 0), (0, 32) and (64, 32) less the origin (32, 16), in the
    // order the vertices are written.
    const float expect[4][2] = {{-32, -16}, {32, -16}, {-32, 16}, {32, 16}};
    for (int i = 0; i < 4; ++i) {
        EXPECT_FLOAT_EQ(info.pPositions[i].x, 10 + expect[i][0]);
        EXPECT_FLOAT_EQ(info.pPositions[i].y, 20 + expect[i][1]);
        EXPECT_FLOAT_EQ(info.pPositions[i].z, 100);
        EXPECT_EQ(info.pNormals[i].z, -1.0f);
        // No colours were passed, so the multiplier falls back to opaque white.
        EXPECT_EQ(info.pColors[i].m_rgbMul, 0xFFFFFFFFu);
    }
    // Texture coordinates are in pixels, two floats a vertex: entry 2 is u of vertex 1, the image
    // width, and entry 7 is v of vertex 3, its height.
    EXPECT_EQ(info.pTexCoords[2], 64.0f);
    EXPECT_EQ(info.pTexCoords[7], 32.0f);
    // Four positions and six indices both round up to one block of 256.
    EXPECT_EQ(shaper.Positions().GetCapacity(), 256u);
    EXPECT_EQ(shaper.Indices().GetCapacity(), 256u);
    // No image: 1.
    shape.pImage = nullptr;
    EXPECT_EQ(shaper.AddBillboards(&buffer, kShaperIdentity, eye, 0, shape, 1, &pos, nullptr,
                                   nullptr, nullptr),
              1);
}

TEST(S3DMeshShaperBillboards, DistanceOffsetScaleAngleAndOrientation) {
    auto image = ShaperImage(2, 2);
    S3DMeshShaper shaper;
    S3DBillboardShape shape;
    shape.pImage = image.get();
    shape.xOrigin = 1;
    shape.yOrigin = 1;
    shape.rDistanceOffset = 10;
    const float eye[3] = {0, 0, 0};
    const S3DFloatVector4 pos = {0, 60, 80, 0};  // 100 from the eye
    {
        S3DRenderBuffer buffer;
        ASSERT_EQ(shaper.AddBillboards(&buffer, kShaperIdentity, eye, 0, shape, 1, &pos, nullptr,
                                       nullptr, nullptr),
                  0);
        const auto mesh = CopyMesh(buffer);
        const S3DMeshInfo& info = *mesh;
        // Corners 0 and 3 lie opposite each other, so their midpoint is the billboard's centre. A
        // positive offset moves it away from the eye along the line of sight, from 100 to 110.
        const float centre[3] = {(info.pPositions[0].x + info.pPositions[3].x) / 2,
                                 (info.pPositions[0].y + info.pPositions[3].y) / 2,
                                 (info.pPositions[0].z + info.pPositions[3].z) / 2};
        EXPECT_NEAR(
            std::sqrt(centre[0] * centre[0] + centre[1] * centre[1] + centre[2] * centre[2]), 110.0,
            1e-4);
    }
    shape.rDistanceOffset = 0;
    shape.rAngle = 90;
    const float scale = 3;
    // Orientation towards +x with no roll: the corner plane's z turns onto x.
    const S3DFloatVector4 orient = {1, 0, 0, 0};
    // With the billboard at the origin, the vertex positions are the turned and scaled corner
    // offsets themselves.
    const S3DFloatVector4 origin = {0, 0, 0, 0};
    // A new buffer, so that mesh 0 is the one this call adds.
    S3DRenderBuffer buffer;
    ASSERT_EQ(shaper.AddBillboards(&buffer, kShaperIdentity, eye, 0, shape, 1, &origin, nullptr,
                                   &scale, &orient),
              0);
    const auto mesh = CopyMesh(buffer);
    const S3DMeshInfo& info = *mesh;
    // Corner (0, 0) - origin = (-1, -1), turned 90 degrees: (1, -1); scaled
    // by 3: (3, -3, 0); then z onto x: x goes to -z.
    EXPECT_NEAR(info.pPositions[0].x, 0.0f, 1e-5);
    EXPECT_NEAR(info.pPositions[0].y, -3.0f, 1e-5);
    EXPECT_NEAR(info.pPositions[0].z, -3.0f, 1e-5);
    // The normals stay the view's.
    EXPECT_EQ(info.pNormals[0].z, -1.0f);
}

TEST(S3DMeshShaperBillboards, ColoursSetVertexAlphaAndCapsRejectHugeCounts) {
    auto image = ShaperImage(4, 4);
    S3DMeshShaper shaper;
    S3DBillboardShape shape;
    shape.pImage = image.get();
    const float eye[3] = {0, 0, -10};
    std::vector<S3DFloatVector4> pos(300, S3DFloatVector4{0, 0, 0, 0});
    std::vector<S3DColorTransform> colors(300, S3DColorTransform{0x80FF0000, 0x10});
    S3DRenderBuffer buffer;
    ASSERT_EQ(shaper.AddBillboards(&buffer, kShaperIdentity, eye, 0, shape, 300, pos.data(),
                                   colors.data(), nullptr, nullptr),
              0);
    const auto mesh = CopyMesh(buffer);
    const S3DMeshInfo& info = *mesh;
    EXPECT_EQ(info.nVertices, 1200u);
    // Vertex 1199 is the last corner of the last billboard, so this shows the colours reach the
    // end of the array.
    EXPECT_EQ(info.pColors[1199].m_rgbMul, 0x80FF0000u);
    ASSERT_NE(info.pMaterial, nullptr);
    S3DSurfaceAttribute attribute;
    info.pMaterial->GetSurfaceAttribute(&attribute);
    // The material has to be marked for vertex alpha, because the colours passed in have an alpha
    // of 0x80.
    EXPECT_NE(attribute.nFlags & s3dSurfaceVertexAlpha, 0u);
    // The arrays grow in blocks of 256: 1200 positions give 1280, 1800 indices give 2048 and 2400
    // texture floats give 2560.
    EXPECT_EQ(shaper.Positions().GetCapacity(), 1280u);
    EXPECT_EQ(shaper.Indices().GetCapacity(), 2048u);
    EXPECT_EQ(shaper.TexCoords().GetCapacity(), 2560u);
    // Never shrunk.
    ASSERT_EQ(shaper.AddBillboards(&buffer, kShaperIdentity, eye, 0, shape, 1, pos.data(), nullptr,
                                   nullptr, nullptr),
              0);
    EXPECT_EQ(shaper.Positions().GetCapacity(), 1280u);
    // Over the cap: 1 before anything is read.
    EXPECT_EQ(shaper.AddBillboards(&buffer, kShaperIdentity, eye, 0, shape, 0x40000000u, pos.data(),
                                   nullptr, nullptr, nullptr),
              1);
}

TEST(S3DMeshShaperBillboards, FrameBillboardsUseTheFrameRectangles) {
    S3DMeshShaper shaper;
    // The pointer handed out is the shaper's own array. It grows in blocks of 16, so 3 rectangles
    // give 16 and 17 give 32.
    EXPECT_EQ(shaper.GetFrameRectangles(3), shaper.FrameRects().GetData());
    EXPECT_EQ(shaper.FrameRects().GetCapacity(), 16u);
    EXPECT_NE(shaper.GetFrameRectangles(17), nullptr);
    EXPECT_EQ(shaper.FrameRects().GetCapacity(), 32u);

    // A rectangle is x, y, width and height: the second covers u from 8 to 16 and v from 0 to 4.
    const MGLRect rects[2] = {{0, 0, 8, 4}, {8, 0, 8, 4}};
    std::vector<S3DFloatVector4> positions(12), normals(12);
    std::vector<float> tex(24);
    std::vector<S3DColorTransform> colors(12);
    std::vector<uint32_t> indices(18);
    // The arrays belong to the caller and must hold all three billboards: 4 vertices, 8 texture
    // floats and 6 indices for each.
    S3DPrimitiveArraySet set{positions.data(), normals.data(), tex.data(), colors.data(),
                             indices.data()};
    S3DBillboardShape shape;
    const float eye[3] = {0, 0, 0};
    const S3DFloatVector4 pos[3] = {{0, 0, 5, 0}, {1, 0, 5, 0}, {2, 0, 5, 0}};
    // One frame number per billboard. The 7 lies outside the two rectangles on purpose.
    const int32_t frames[3] = {1, 0, 7};
    ASSERT_EQ(shaper.MakeFrameBillboards(set, kShaperIdentity, eye, shape, rects, 2, 3, pos, frames,
                                         nullptr, nullptr, nullptr),
              0);
    EXPECT_EQ(tex[0], 8.0f);  // frame 1
    EXPECT_EQ(tex[2], 16.0f);
    EXPECT_EQ(tex[8], 0.0f);   // frame 0
    EXPECT_EQ(tex[16], 0.0f);  // 7 is out of range: rectangle 0
    EXPECT_EQ(tex[22], 8.0f);
    EXPECT_EQ(tex[23], 4.0f);
    // The last index of the third billboard: its vertices start at 8, and the closing index of a
    // quad is its vertex 2.
    EXPECT_EQ(indices[17], 10u);
    EXPECT_EQ(colors[5].m_rgbMul, 0xFFFFFFFFu);
}

TEST(S3DMeshShaperBillboards, FrameBillboardsGroupByFrame) {
    auto image = ShaperImage(4, 4);
    S3DMeshShaper shaper;
    S3DBillboardShape shape;
    shape.pImage = image.get();
    const float eye[3] = {0, 0, 0};
    const S3DFloatVector4 pos[3] = {{0, 0, 5, 0}, {1, 0, 5, 0}, {2, 0, 5, 0}};
    const int32_t frames[3] = {0, 0, 0};
    S3DRenderBuffer buffer;
    EXPECT_EQ(shaper.AddFrameBillboards(&buffer, kShaperIdentity, eye, 0, shape, 3, pos, frames,
                                        nullptr, nullptr, nullptr),
              0);
    uint32_t nVertices = 0;
    // Adds up the vertices over all meshes, so the check holds however the billboards are split: 3
    // x 4 = 12.
    for (uint32_t i = 0; i < buffer.GetMeshCount(); ++i) {
        nVertices += CopyMesh(buffer, i)->nVertices;
    }
    EXPECT_EQ(nVertices, 12u);
}

TEST(S3DMeshShaperRibbon, RejectsShortPathsAndBuildsRows) {
    S3DRenderBuffer buffer;
    const S3DColorTransform colors[3] = {{0xFF0000, 0}, {0x00FF00, 0}, {0x0000FF, 0}};
    S3DRibbonStyle style;
    style.pColors = colors;
    style.nLateral = 3;
    style.rUSpan = 1.0f;
    style.rVStep = 0.5f;
    style.rVStart = 1.0f;
    const float eye[3] = {0, 0, 2};
    const S3DFloatVector4 pts[3] = {{0, 0, 0, 7}, {10, 0, 0, 7}, {20, 0, 0, 7}};
    const float widths[3] = {3, 3, 6};
    const int32_t alphas[3] = {300, 100, -4};
    // A single point has no direction to build a side from, so it is refused before a mesh is
    // added. A lateral count of 1 would leave only the centre line and is refused too.
    EXPECT_EQ(AddRibbon(&buffer, eye, style, 1, pts, widths, nullptr), 1);
    EXPECT_EQ(buffer.GetMeshCount(), 0u);
    S3DRibbonStyle narrow = style;
    narrow.nLateral = 1;
    EXPECT_EQ(AddRibbon(&buffer, eye, narrow, 3, pts, widths, nullptr), 1);
    ASSERT_EQ(AddRibbon(&buffer, eye, style, 3, pts, widths, alphas), 0);
    const auto mesh = CopyMesh(buffer);
    const S3DMeshInfo& info = *mesh;
    // Three lateral steps, mirrored about a shared centre, make 2 x 3 - 1 = 5 vertices a row, so
    // three points give 15. Two gaps of four quads give 16 triangles.
    ASSERT_EQ(info.nVertices, 15u);
    EXPECT_EQ(info.nPrimitives, 16u);
    // Row 0: side = eye x tangent = (0,0,1) x (1,0,0) = (0,1,0).
    EXPECT_FLOAT_EQ(info.pPositions[2].y, 0.0f);  // centre
    EXPECT_FLOAT_EQ(info.pPositions[3].y, 1.0f);  // j = 1: 1 x 3 / 3
    EXPECT_FLOAT_EQ(info.pPositions[4].y, 2.0f);
    EXPECT_FLOAT_EQ(info.pPositions[0].y, -2.0f);
    EXPECT_FLOAT_EQ(info.pPositions[14].y, 4.0f);  // width 6 at the last point
    // The w of the path point is passed through to its vertices.
    EXPECT_EQ(info.pPositions[14].w, 7.0f);
    EXPECT_EQ(info.pNormals[0].z, -1.0f);
    // The colour comes from the distance to the centre and the alpha from the row, which replaces
    // the style's own alpha of 0.
    EXPECT_EQ(info.pColors[2].m_rgbMul, 0xFFFF0000u);   // centre, alpha min(300, 255)
    EXPECT_EQ(info.pColors[8].m_rgbMul, 0x6400FF00u);   // row 1, distance 1, alpha 100
    EXPECT_EQ(info.pColors[10].m_rgbMul, 0x000000FFu);  // row 2, alpha clamped to 0
    // Vertex 3 is three of four steps across the row, so u is 0.75 of the span. Vertex 13 lies in
    // the last row, where v has grown by the path length of 20.
    EXPECT_FLOAT_EQ(info.pTexCoords[2 * 3], 0.75f);
    EXPECT_FLOAT_EQ(info.pTexCoords[2 * 3 + 1], 1.0f);
    EXPECT_FLOAT_EQ(info.pTexCoords[2 * 13 + 1], 11.0f);  // 1 + 0.5 x 20
}

TEST(S3DMeshShaperRibbon, LoopWrapsAndOffsetTable) {
    S3DRenderBuffer buffer;
    const S3DColorTransform colors[2] = {{0xFFFFFF, 0}, {0xFFFFFF, 0}};
    // The table replaces the even spacing: an entry is a fraction of the width, so 0.25 of width 4
    // puts the edge 1 from the centre.
    const float offsets[2] = {0, 0.25f};
    S3DRibbonStyle style;
    style.nFlags = s3dRibbonLoop;
    style.pColors = colors;
    style.nLateral = 2;
    style.pLateralOffsets = offsets;
    style.rCenterOffset = 1.0f;
    const float eye[3] = {0, 0, 1};
    const S3DFloatVector4 pts[4] = {{0, 0, 0, 0}, {4, 0, 0, 0}, {4, 4, 0, 0}, {0, 4, 0, 0}};
    const float widths[4] = {4, 4, 4, 4};
    ASSERT_EQ(AddRibbon(&buffer, eye, style, 4, pts, widths, nullptr), 0);
    const auto mesh = CopyMesh(buffer);
    const S3DMeshInfo& info = *mesh;
    // Four points with three vertices each. The closing row uses the first points again and adds
    // no vertices.
    EXPECT_EQ(info.nVertices, 12u);
    EXPECT_EQ(info.nPrimitives, 16u);             // 4 quad rows of 2 columns
    EXPECT_FLOAT_EQ(info.pPositions[1].z, 1.0f);  // centre moved towards the eye
    // The loop's starting tangent averages (1,0,0) and the closing (0,-1,0);
    // the first point averages that again with (1,0,0): -22.5 degrees.
    const float r = std::sqrt(info.pPositions[2].x * info.pPositions[2].x +
                              info.pPositions[2].y * info.pPositions[2].y);
    EXPECT_NEAR(r, 1.0f, 1e-5);  // 0.25 x 4
    // With the tangent at -22.5 degrees, the side (0, 0, 1) x tangent is (sin 22.5, cos 22.5, 0),
    // and pi / 8 is 22.5 degrees.
    EXPECT_NEAR(info.pPositions[2].x, std::sin(3.14159265 / 8), 1e-5);
    EXPECT_NEAR(info.pPositions[2].y, std::cos(3.14159265 / 8), 1e-5);
}

TEST(S3DMeshShaperTube, RingsCapsAndColours) {
    S3DTubeStyle style;
    style.rRadius = 2.0f;
    style.nSegments = 4;
    style.argbMultiply = 0x80FFFFFF;
    const float side[3] = {0, 1, 0};
    const S3DFloatVector4 pts[3] = {{0, 0, 0, 5}, {10, 0, 0, 5}, {10, 10, 0, 5}};
    const int32_t alphas[3] = {256, 128, 999};
    S3DRenderBuffer buffer;
    // One point has no direction and one segment encloses nothing, so both are refused.
    EXPECT_EQ(AddTube(&buffer, style, side, 1, pts, nullptr, nullptr), 1);
    S3DTubeStyle thin = style;
    thin.nSegments = 1;
    EXPECT_EQ(AddTube(&buffer, thin, side, 3, pts, nullptr, nullptr), 1);
    ASSERT_EQ(AddTube(&buffer, style, side, 3, pts, nullptr, alphas), 0);
    auto mesh = CopyMesh(buffer);
    const S3DMeshInfo* pInfo = mesh.get();
    // Three rings of four vertices. The rings close on themselves without a repeated vertex: two
    // gaps of four quads make 16 triangles.
    EXPECT_EQ(pInfo->nVertices, 12u);
    EXPECT_EQ(pInfo->nPrimitives, 16u);
    for (uint32_t i = 0; i < 12; ++i) {
        // Four vertices a ring, so i / 4 is the path point at its centre. Dist reads x, y and z
        // from here on.
        const float* c = &pts[i / 4].x;
        EXPECT_NEAR(Dist(pInfo->pPositions[i], c), 2.0f, 1e-5) << i;
        EXPECT_EQ(pInfo->pPositions[i].w, 5.0f);
    }
    // The side vector sets where a ring starts: vertex 0 lies along +y at the radius, and its
    // normal points the same way.
    EXPECT_NEAR(pInfo->pPositions[0].y, 2.0f, 1e-6);
    EXPECT_NEAR(pInfo->pNormals[0].y, 1.0f, 1e-6);
    // Here 256 stands for full alpha, not 255. In the second ring 0x80 x 128 >> 8 = 0x40, and 999
    // in the third is clamped to 256.
    EXPECT_EQ(pInfo->pColors[0].m_rgbMul, 0x80FFFFFFu);  // 256 x 0x80 >> 8
    EXPECT_EQ(pInfo->pColors[4].m_rgbMul, 0x40FFFFFFu);
    EXPECT_EQ(pInfo->pColors[8].m_rgbMul, 0x80FFFFFFu);  // clamped to 256
    // The corner ring's axis is the average direction (1, 1, 0) / sqrt 2:
    // its vertices lie in the plane through the point normal to it.
    for (uint32_t i = 4; i < 8; ++i) {
        const float dx = pInfo->pPositions[i].x - 10;
        const float dy = pInfo->pPositions[i].y;
        // The dot product with (1, 1, 0) is zero for offsets in that plane; the corner point is
        // (10, 0, 0), so only x needs shifting.
        EXPECT_NEAR(dx + dy, 0.0f, 1e-4) << i;
    }

    style.nFlags = s3dTubeStartCap | s3dTubeEndCap;
    style.nCapRings = 2;
    style.rCapVSpan = 1.0f;
    // A second buffer keeps the capped tube apart from the open one. Only the first two points are
    // passed, which makes a straight tube from x = 0 to 10.
    S3DRenderBuffer capped;
    ASSERT_EQ(AddTube(&capped, style, side, 2, pts, nullptr, nullptr), 0);
    mesh = CopyMesh(capped);
    pInfo = mesh.get();
    // Rows 1 + 2 + 2; caps take two: rings 4 of 4, plus two centres.
    EXPECT_EQ(pInfo->nVertices, 18u);
    // The caps are rounded: the poles lie one radius of 2 beyond the ends, at -2 and 12.
    EXPECT_NEAR(pInfo->pPositions[0].x, -2.0f, 1e-5);     // the start pole
    EXPECT_NEAR(pInfo->pPositions[17].x, 12.0f, 1e-5);    // the end pole
    // The start cap's span of 1.0 is shared by two rings, so the first ring is at 0.5. The end
    // pole reaches 2.0, the spans of both caps together.
    EXPECT_FLOAT_EQ(pInfo->pTexCoords[2 * 1 + 1], 0.5f);  // first cap ring
    EXPECT_FLOAT_EQ(pInfo->pTexCoords[2 * 17 + 1], 2.0f);
    // The fans use the centre vertices 0 and 17, so the limit is the full vertex count with both
    // poles.
    for (uint32_t i = 0; i < pInfo->nPrimitives * 3; ++i) {
        ASSERT_LT(pInfo->pIndices[i], 18u);
    }
}
