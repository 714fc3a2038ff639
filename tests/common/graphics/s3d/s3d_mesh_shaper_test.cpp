/*
 * Checks the shape builders, from bare grid indices to billboards, ribbons and tubes, and the quad
 * list commit of S3DRenderBuffer that billboards build on. A shape is added to a render buffer and
 * read back with CopyMesh, so most expectations are about what the buffer stored. MakeGridCounts
 * has to run before MakeGridIndices, because it gives both the size of the index array and the
 * description that steers the filling. A shaper keeps its work arrays between calls, and several
 * tests watch their capacity. The later billboard tests compare the direct and the pooled way into
 * a buffer bit for bit with a plain reference calculation.
 */
#include "common/graphics/s3d/s3d_mesh_shaper.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "common/image/mgl_image.h"
#include "common/graphics/s3d/s3d_render_buffer.h"

using namespace MirelGL;

namespace {

const S3DFloatMatrix kShaperIdentity = {{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}}};

// Counts first, then fills an array of three indices per triangle. The starting value 0xFFFFFFFF
// is no valid vertex, so an entry that was never written stands out in a comparison.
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
    // The pointers in the base part lead into these vectors. A copy of the structure would still
    // point into the original, so it is held by unique_ptr and not copied.
    std::vector<S3DFloatVector4> positions, normals;
    std::vector<float> texCoords;
    std::vector<S3DColorTransform> colors;
    std::vector<uint32_t> indices;
};

// Asks twice: the first call passes a capacity of 0 and brings only the counts, the second copies
// into arrays of that size.
std::unique_ptr<ShaperMesh> CopyMesh(S3DRenderBuffer& buffer, uint32_t nMesh = 0) {
    auto m = std::make_unique<ShaperMesh>();
    S3DMeshInfo& info = *m;
    EXPECT_EQ(buffer.GetMeshInfoAt(&info, nMesh, 0), 0);
    m->positions.resize(info.nVertices);
    m->normals.resize(info.nVertices);
    m->texCoords.resize(size_t(info.nVertices) * 2);
    m->colors.resize(info.nVertices);
    m->indices.resize(info.nIndices);
    // The pointers are taken after all the resizing, since a resize may move the data.
    info.pPositions = m->positions.data();
    info.pNormals = m->normals.data();
    info.pTexCoords = m->texCoords.data();
    info.pColors = m->colors.data();
    info.pIndices = m->indices.data();
    EXPECT_EQ(buffer.GetMeshInfoAt(&info, nMesh, info.nVertices), 0);
    return m;
}

// Reads b[0] to b[2]. The tube test passes the address of the x member of a point, which relies on
// y and z following it directly.
float Dist(const S3DFloatVector4& a, const float* b) {
    return std::sqrt((a.x - b[0]) * (a.x - b[0]) + (a.y - b[1]) * (a.y - b[1]) +
                     (a.z - b[2]) * (a.z - b[2]));
}

}  // namespace

// A grid of c columns and r rows has (c + 1) x (r + 1) points: 5 x 4 = 20 for 4 and 3, with 2 x 4
// x 3 = 24 triangles. The tests below show what the flag bits do: 1 closes the columns, 2 the
// rows, 0x10 and 0x20 replace the first and last row of quads by a fan, and 0x40 reverses the
// winding.
TEST(S3DMeshShaperGrid, CountsTable) {
    struct Case {
        uint32_t nFlags, c, r;
        // nFirstRing is the index of the first vertex after a start centre, so 0 or 1. nEndCenter
        // is the index after the last ring, which equals nVertices if there is no end cap: 20
        // without caps, but 11 of 12 with both.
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

TEST(S3DMeshShaperGrid, CountsOverTheCapGiveNothing) {
    S3DGridDescription g;
    // In 32 bits c + 1 would wrap to 0 here, and a grid of enormous size would look empty or
    // small. The request is refused with all counts at 0.
    EXPECT_EQ(MakeGridCounts(&g, 0, 0xFFFFFFFFu, 0xFFFFFFFFu), 0u);
    EXPECT_EQ(g.nVertices, 0u);
    EXPECT_EQ(MakeGridCounts(&g, 3, 0xFFFFFFFFu, 0xFFFFFFFFu), 0u);
    EXPECT_EQ(MakeGridCounts(&g, 0, 4096, 4096), 0u);  // 3 x 2 x 4096^2 indices
    // 1024 x 1024 cells need about 6.3 million indices and are accepted, while the 100.7 million
    // above are not, so the limit lies between them.
    EXPECT_GT(MakeGridCounts(&g, 0, 1024, 1024), 0u);
}

TEST(S3DMeshShaperGrid, IndicesOfOneQuadAndReversed) {
    // Vertices 0 and 1 form the first row, 2 and 3 the second. The quad is split along the
    // diagonal from 1 to 2, and reversing swaps the last two indices of each triangle.
    EXPECT_EQ(GridIndices(0, 1, 1), (std::vector<uint32_t>{0, 1, 2, 1, 3, 2}));
    EXPECT_EQ(GridIndices(0x40, 1, 1), (std::vector<uint32_t>{0, 2, 1, 1, 2, 3}));
}

// Runs small grids through many flag combinations and asks for two things: no index beyond the
// vertex count, and no vertex left without a triangle.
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
                // Grids without triangles are skipped, such as both caps on a single row, since
                // nothing can use a vertex there.
                for (uint32_t v = 0; v < g.nVertices && n != 0; ++v) {
                    EXPECT_EQ(used[v], 1) << "vertex " << v << " unused, flags " << nFlags;
                }
            }
        }
    }
    // The start cap fan and the wrap triangles of a 2-column tube.
    const std::vector<uint32_t> fan = GridIndices(0x11, 2, 1);
    // Centre 0 and one ring of the vertices 1, 2 and 3. The single row is used up by the cap, so
    // three fan triangles with nine indices remain, the last of them closing the ring from 3 back
    // to 1.
    ASSERT_EQ(fan.size(), 9u);
    EXPECT_EQ(fan, (std::vector<uint32_t>{0, 2, 1, 0, 3, 2, 0, 1, 3}));
    // Wrapped rows close back on the first ring.
    const std::vector<uint32_t> loop = GridIndices(0x2, 1, 1);
    // Two vertices per row and two rows of quads, the second leading from the vertices 2 and 3
    // back to 0 and 1. That makes four triangles, and the last six indices belong to the closing
    // row.
    ASSERT_EQ(loop.size(), 12u);
    EXPECT_EQ(std::vector<uint32_t>(loop.begin() + 6, loop.end()),
              (std::vector<uint32_t>{2, 3, 0, 3, 1, 0}));
}

TEST(S3DMeshShaperGrid, AddGridMeshHandsPositionsOnly) {
    S3DRenderBuffer buffer;
    S3DMeshShaper shaper;
    std::vector<S3DFloatVector4> pts(6);
    for (uint32_t i = 0; i < 6; ++i) {
        // Row by row, three points wide: point 5 is (2, 1).
        pts[i] = {float(i % 3), float(i / 3), 0, 0};
    }
    // A grid of 0 columns has no triangles and is refused with 1.
    EXPECT_EQ(shaper.AddGridMesh(&buffer, nullptr, 0, 0, 1, pts.data()), 1);
    EXPECT_EQ(shaper.AddGridMesh(&buffer, nullptr, 0, 2, 1, pts.data()), 0);
    const auto mesh = CopyMesh(buffer);
    const S3DMeshInfo& info = *mesh;
    EXPECT_EQ(info.nPrimitives, 4u);
    EXPECT_EQ(info.nVertices, 6u);
    EXPECT_EQ(info.pPositions[5].x, 2.0f);
    // 12 indices are needed and the array grows in steps of 256. The caller's positions go
    // straight to the buffer, so the shaper's own position array stays unallocated.
    EXPECT_EQ(shaper.Indices().GetCapacity(), 256u);
    EXPECT_EQ(shaper.Positions().GetCapacity(), 0u);
}

TEST(S3DMeshShaperGeometry, HorizontalSideVectorAndRotations) {
    float out[3];
    const float a[3] = {0, 5, 0};
    const float b[3] = {3, -2, 4};
    // From a to b is (3, -7, 4). The height is dropped, which leaves (3, 4) in x and z with length
    // 5, and the vector at a right angle to it is (4, 0, -3) / 5.
    HorizontalSideVector(out, a, b);
    EXPECT_FLOAT_EQ(out[0], 0.8f);
    EXPECT_FLOAT_EQ(out[1], 0.0f);
    EXPECT_FLOAT_EQ(out[2], -0.6f);
    const float c[3] = {0, 9, 0};
    // c is straight above a, so there is no horizontal direction to normalise. The result is +x
    // instead of a division by zero.
    HorizontalSideVector(out, a, c);
    EXPECT_EQ(out[0], 1.0f);
    EXPECT_EQ(out[2], 0.0f);

    S3DFloatMatrix m;
    const float z[3] = {0, 0, 1};
    // The sine comes before the cosine in the arguments, so 1 and 0 mean a quarter turn.
    m.SetAxisRotation(1.0f, 0.0f, z);  // 90 degrees about z: x goes to y
    const float x[3] = {1, 0, 0};
    float r[4];
    const float unitX[4] = {1, 0, 0, 0};
    m.TransformVectors(r, unitX, 1, nullptr);
    EXPECT_NEAR(r[0], 0.0f, 1e-6);
    EXPECT_NEAR(r[1], 1.0f, 1e-6);
    const float to[3] = {0, 0, 2};
    // The target direction has length 2, but the matrix only rotates: a vector of length 3 keeps
    // that length.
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
    // The billboard takes its size from the image, so 64 by 32 with the origin in the middle gives
    // corners at 32 and 16 to either side of the position.
    shape.pImage = image.get();
    shape.xOrigin = 32;
    shape.yOrigin = 16;
    const float eye[3] = {0, 0, 0};
    const S3DFloatVector4 pos = {10, 20, 100, 0};
    // A count of 0 is a success that adds no mesh, even with valid arrays.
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
    // The corner order is left top, right top, left bottom, right bottom, with y growing
    // downwards. Texture coordinates and quad indices depend on it.
    const float expect[4][2] = {{-32, -16}, {32, -16}, {-32, 16}, {32, 16}};
    for (int i = 0; i < 4; ++i) {
        EXPECT_FLOAT_EQ(info.pPositions[i].x, 10 + expect[i][0]);
        EXPECT_FLOAT_EQ(info.pPositions[i].y, 20 + expect[i][1]);
        EXPECT_FLOAT_EQ(info.pPositions[i].z, 100);
        EXPECT_EQ(info.pNormals[i].z, -1.0f);
        // Without a colour array the vertices get a multiply of 0xFFFFFFFF, which leaves the
        // texture unchanged.
        EXPECT_EQ(info.pColors[i].m_rgbMul, 0xFFFFFFFFu);
    }
    // Texture coordinates are in pixels, not from 0 to 1. Entry 2 is the u of vertex 1 and entry 7
    // the v of vertex 3.
    EXPECT_EQ(info.pTexCoords[2], 64.0f);
    EXPECT_EQ(info.pTexCoords[7], 32.0f);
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
    // 60 and 80 give a distance of exactly 100 from the eye, so an offset of 10 should move the
    // centre to 110 along the same line, to (0, 66, 88).
    const S3DFloatVector4 pos = {0, 60, 80, 0};  // 100 from the eye
    {
        S3DRenderBuffer buffer;
        ASSERT_EQ(shaper.AddBillboards(&buffer, kShaperIdentity, eye, 0, shape, 1, &pos, nullptr,
                                       nullptr, nullptr),
                  0);
        const auto mesh = CopyMesh(buffer);
        const S3DMeshInfo& info = *mesh;
        // Vertices 0 and 3 are opposite corners, so their mean is the centre. That equals the
        // moved position because the origin (1, 1) is the middle of the 2 by 2 image.
        const float centre[3] = {(info.pPositions[0].x + info.pPositions[3].x) / 2,
                                 (info.pPositions[0].y + info.pPositions[3].y) / 2,
                                 (info.pPositions[0].z + info.pPositions[3].z) / 2};
        EXPECT_NEAR(
            std::sqrt(centre[0] * centre[0] + centre[1] * centre[1] + centre[2] * centre[2]), 110.0,
            1e-4);
    }
    // The offset is switched off for the second part, where the billboard stands exactly at the
    // origin and its distance would only blur the result.
    shape.rDistanceOffset = 0;
    shape.rAngle = 90;
    const float scale = 3;
    // Orientation towards +x with no roll: the corner plane's z turns onto x.
    const S3DFloatVector4 orient = {1, 0, 0, 0};
    const S3DFloatVector4 origin = {0, 0, 0, 0};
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
    // 300 billboards are more than one growth step of the work arrays holds.
    std::vector<S3DFloatVector4> pos(300, S3DFloatVector4{0, 0, 0, 0});
    std::vector<S3DColorTransform> colors(300, S3DColorTransform{0x80FF0000, 0x10});
    S3DRenderBuffer buffer;
    ASSERT_EQ(shaper.AddBillboards(&buffer, kShaperIdentity, eye, 0, shape, 300, pos.data(),
                                   colors.data(), nullptr, nullptr),
              0);
    const auto mesh = CopyMesh(buffer);
    const S3DMeshInfo& info = *mesh;
    EXPECT_EQ(info.nVertices, 1200u);
    EXPECT_EQ(info.pColors[1199].m_rgbMul, 0x80FF0000u);
    // The mesh carries a material that the caller did not pass. Vertex alpha is switched on in it
    // because colours were given, as their alpha of 0x80 needs it.
    ASSERT_NE(info.pMaterial, nullptr);
    S3DSurfaceAttribute attribute;
    info.pMaterial->GetSurfaceAttribute(&attribute);
    EXPECT_NE(attribute.nFlags & s3dSurfaceVertexAlpha, 0u);
    // 1200 positions round up to 5 x 256, 1800 indices to 8 x 256 and 2400 texture coordinates to
    // 10 x 256.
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
    // The returned array is the shaper's own and grows in steps of 16: 3 entries take 16, 17 take
    // 32. Growing may move it, so a pointer from an earlier call should not be kept.
    EXPECT_EQ(shaper.GetFrameRectangles(3), shaper.FrameRects().GetData());
    EXPECT_EQ(shaper.FrameRects().GetCapacity(), 16u);
    EXPECT_NE(shaper.GetFrameRectangles(17), nullptr);
    EXPECT_EQ(shaper.FrameRects().GetCapacity(), 32u);

    const MGLRect rects[2] = {{0, 0, 8, 4}, {8, 0, 8, 4}};
    // Three billboards need 12 vertices, 24 texture coordinates and 18 indices.
    // MakeFrameBillboards writes into the caller's arrays, so they must be large enough
    // beforehand.
    std::vector<S3DFloatVector4> positions(12), normals(12);
    std::vector<float> tex(24);
    std::vector<S3DColorTransform> colors(12);
    std::vector<uint32_t> indices(18);
    S3DPrimitiveArraySet set{positions.data(), normals.data(), tex.data(), colors.data(),
                             indices.data()};
    // The shape has no image. That is enough here, since the rectangles are passed in and the call
    // still returns 0.
    S3DBillboardShape shape;
    const float eye[3] = {0, 0, 0};
    const S3DFloatVector4 pos[3] = {{0, 0, 5, 0}, {1, 0, 5, 0}, {2, 0, 5, 0}};
    const int32_t frames[3] = {1, 0, 7};
    ASSERT_EQ(shaper.MakeFrameBillboards(set, kShaperIdentity, eye, shape, rects, 2, 3, pos, frames,
                                         nullptr, nullptr, nullptr),
              0);
    EXPECT_EQ(tex[0], 8.0f);  // frame 1
    EXPECT_EQ(tex[2], 16.0f);
    EXPECT_EQ(tex[8], 0.0f);   // frame 0
    EXPECT_EQ(tex[16], 0.0f);  // 7 is out of range: rectangle 0
    // Vertex 11 is the last corner of the third billboard. It got rectangle 0, so its coordinates
    // are the far corner (8, 4).
    EXPECT_EQ(tex[22], 8.0f);
    EXPECT_EQ(tex[23], 4.0f);
    // The third quad starts at vertex 8 and its pattern ends with the offset 2, hence 10.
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
    // The vertices are added up over all meshes, so the test holds however the billboards are
    // divided among them: 3 x 4 = 12.
    for (uint32_t i = 0; i < buffer.GetMeshCount(); ++i) {
        nVertices += CopyMesh(buffer, i)->nVertices;
    }
    EXPECT_EQ(nVertices, 12u);
}

// A ribbon needs at least two points and two lateral steps. Anything less returns 1 and leaves the
// buffer empty.
TEST(S3DMeshShaperRibbon, RejectsShortPathsAndBuildsRows) {
    S3DRenderBuffer buffer;
    const S3DColorTransform colors[3] = {{0xFF0000, 0}, {0x00FF00, 0}, {0x0000FF, 0}};
    S3DRibbonStyle style;
    style.pColors = colors;
    // Counts the steps from the centre line to one edge, the centre included, so a row has 2 x 3 -
    // 1 = 5 vertices.
    style.nLateral = 3;
    style.rUSpan = 1.0f;
    style.rVStep = 0.5f;
    style.rVStart = 1.0f;
    const float eye[3] = {0, 0, 2};
    const S3DFloatVector4 pts[3] = {{0, 0, 0, 7}, {10, 0, 0, 7}, {20, 0, 0, 7}};
    const float widths[3] = {3, 3, 6};
    // One value lies above 255 and one below 0, to reach both ends of the clamp.
    const int32_t alphas[3] = {300, 100, -4};
    EXPECT_EQ(AddRibbon(&buffer, eye, style, 1, pts, widths, nullptr), 1);
    EXPECT_EQ(buffer.GetMeshCount(), 0u);
    S3DRibbonStyle narrow = style;
    narrow.nLateral = 1;
    EXPECT_EQ(AddRibbon(&buffer, eye, narrow, 3, pts, widths, nullptr), 1);
    ASSERT_EQ(AddRibbon(&buffer, eye, style, 3, pts, widths, alphas), 0);
    const auto mesh = CopyMesh(buffer);
    const S3DMeshInfo& info = *mesh;
    // Three rows of five vertices, and two rows of four quads with 2 x 2 x 4 = 16 triangles.
    ASSERT_EQ(info.nVertices, 15u);
    EXPECT_EQ(info.nPrimitives, 16u);
    // Row 0: side = eye x tangent = (0,0,1) x (1,0,0) = (0,1,0).
    EXPECT_FLOAT_EQ(info.pPositions[2].y, 0.0f);  // centre
    EXPECT_FLOAT_EQ(info.pPositions[3].y, 1.0f);  // j = 1: 1 x 3 / 3
    // The offset is j x width / nLateral, so the outermost vertex sits at 2 x 3 / 3 = 2 and not at
    // the full 3. Index 0 is the same step on the other side.
    EXPECT_FLOAT_EQ(info.pPositions[4].y, 2.0f);
    EXPECT_FLOAT_EQ(info.pPositions[0].y, -2.0f);
    EXPECT_FLOAT_EQ(info.pPositions[14].y, 4.0f);  // width 6 at the last point
    // The w of a path point is carried over to its row unchanged.
    EXPECT_EQ(info.pPositions[14].w, 7.0f);
    EXPECT_EQ(info.pNormals[0].z, -1.0f);
    EXPECT_EQ(info.pColors[2].m_rgbMul, 0xFFFF0000u);   // centre, alpha min(300, 255)
    // Colours are chosen by the distance from the centre. Row 1 covers the vertices 5 to 9 with
    // its centre at 7, so vertex 8 takes colour 1, with 100 = 0x64 in the top byte.
    EXPECT_EQ(info.pColors[8].m_rgbMul, 0x6400FF00u);   // row 1, distance 1, alpha 100
    EXPECT_EQ(info.pColors[10].m_rgbMul, 0x000000FFu);  // row 2, alpha clamped to 0
    // Vertex 3 is three of four columns across, so u is 0.75 of the span. The v starts at rVStart
    // and grows with the length of the path.
    EXPECT_FLOAT_EQ(info.pTexCoords[2 * 3], 0.75f);
    EXPECT_FLOAT_EQ(info.pTexCoords[2 * 3 + 1], 1.0f);
    EXPECT_FLOAT_EQ(info.pTexCoords[2 * 13 + 1], 11.0f);  // 1 + 0.5 x 20
}

// A closed path gets one more row of quads than an open one, from the last point back to the
// first, without repeating vertices.
TEST(S3DMeshShaperRibbon, LoopWrapsAndOffsetTable) {
    S3DRenderBuffer buffer;
    const S3DColorTransform colors[2] = {{0xFFFFFF, 0}, {0xFFFFFF, 0}};
    const float offsets[2] = {0, 0.25f};
    S3DRibbonStyle style;
    style.nFlags = s3dRibbonLoop;
    style.pColors = colors;
    style.nLateral = 2;
    // The table replaces the even steps: entry j is the share of the width, 0 for the centre and
    // 0.25 for the edge.
    style.pLateralOffsets = offsets;
    style.rCenterOffset = 1.0f;
    const float eye[3] = {0, 0, 1};
    const S3DFloatVector4 pts[4] = {{0, 0, 0, 0}, {4, 0, 0, 0}, {4, 4, 0, 0}, {0, 4, 0, 0}};
    const float widths[4] = {4, 4, 4, 4};
    ASSERT_EQ(AddRibbon(&buffer, eye, style, 4, pts, widths, nullptr), 0);
    const auto mesh = CopyMesh(buffer);
    const S3DMeshInfo& info = *mesh;
    // Four points with 2 x 2 - 1 = 3 vertices each.
    EXPECT_EQ(info.nVertices, 12u);
    EXPECT_EQ(info.nPrimitives, 16u);             // 4 quad rows of 2 columns
    EXPECT_FLOAT_EQ(info.pPositions[1].z, 1.0f);  // centre moved towards the eye
    // The loop's starting tangent averages (1,0,0) and the closing (0,-1,0);
    // the first point averages that again with (1,0,0): -22.5 degrees.
    const float r = std::sqrt(info.pPositions[2].x * info.pPositions[2].x +
                              info.pPositions[2].y * info.pPositions[2].y);
    EXPECT_NEAR(r, 1.0f, 1e-5);  // 0.25 x 4
    // The side vector is the view axis (0, 0, 1) crossed with the tangent. A tangent of -22.5
    // degrees, (cos, -sin), gives (sin, cos) of that angle, and pi / 8 is 22.5 degrees.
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
    // A single point has no direction and a ring of one segment has no area. Both calls return 1
    // before the buffer gets a mesh.
    EXPECT_EQ(AddTube(&buffer, style, side, 1, pts, nullptr, nullptr), 1);
    S3DTubeStyle thin = style;
    thin.nSegments = 1;
    EXPECT_EQ(AddTube(&buffer, thin, side, 3, pts, nullptr, nullptr), 1);
    ASSERT_EQ(AddTube(&buffer, style, side, 3, pts, nullptr, alphas), 0);
    auto mesh = CopyMesh(buffer);
    const S3DMeshInfo* pInfo = mesh.get();
    // The rings are closed by wrapping the indices, so a ring has as many vertices as segments: 3
    // x 4 = 12, with 2 x 4 x 2 = 16 triangles.
    EXPECT_EQ(pInfo->nVertices, 12u);
    EXPECT_EQ(pInfo->nPrimitives, 16u);
    for (uint32_t i = 0; i < 12; ++i) {
        // i / 4 is the ring and so the path point at its centre.
        const float* c = &pts[i / 4].x;
        EXPECT_NEAR(Dist(pInfo->pPositions[i], c), 2.0f, 1e-5) << i;
        EXPECT_EQ(pInfo->pPositions[i].w, 5.0f);
    }
    // The first vertex of a ring lies along the given side vector, at the radius. Its normal is
    // the same direction with length 1.
    EXPECT_NEAR(pInfo->pPositions[0].y, 2.0f, 1e-6);
    EXPECT_NEAR(pInfo->pNormals[0].y, 1.0f, 1e-6);
    EXPECT_EQ(pInfo->pColors[0].m_rgbMul, 0x80FFFFFFu);  // 256 x 0x80 >> 8
    // 128 x 0x80 >> 8 = 0x40. Alphas count to 256 here, not 255, so that 256 leaves the alpha of
    // the style as it is.
    EXPECT_EQ(pInfo->pColors[4].m_rgbMul, 0x40FFFFFFu);
    EXPECT_EQ(pInfo->pColors[8].m_rgbMul, 0x80FFFFFFu);  // clamped to 256
    // The corner ring's axis is the average direction (1, 1, 0) / sqrt 2:
    // its vertices lie in the plane through the point normal to it.
    for (uint32_t i = 4; i < 8; ++i) {
        const float dx = pInfo->pPositions[i].x - 10;
        const float dy = pInfo->pPositions[i].y;
        // The point is (10, 0, 0), so dx + dy = 0 describes the plane through it at a right angle
        // to (1, 1, 0). That is what keeps the bend symmetric.
        EXPECT_NEAR(dx + dy, 0.0f, 1e-4) << i;
    }

    style.nFlags = s3dTubeStartCap | s3dTubeEndCap;
    // Each cap takes two rows, the pole and one smaller ring. With the two rings at the path
    // points that gives 1 + 4 x 4 + 1 = 18 vertices.
    style.nCapRings = 2;
    style.rCapVSpan = 1.0f;
    S3DRenderBuffer capped;
    ASSERT_EQ(AddTube(&capped, style, side, 2, pts, nullptr, nullptr), 0);
    mesh = CopyMesh(capped);
    pInfo = mesh.get();
    // Rows 1 + 2 + 2; caps take two: rings 4 of 4, plus two centres.
    EXPECT_EQ(pInfo->nVertices, 18u);
    // The poles stand out from the path ends by the radius: 0 - 2 at the start and 10 + 2 at the
    // end.
    EXPECT_NEAR(pInfo->pPositions[0].x, -2.0f, 1e-5);     // the start pole
    EXPECT_NEAR(pInfo->pPositions[17].x, 12.0f, 1e-5);    // the end pole
    EXPECT_FLOAT_EQ(pInfo->pTexCoords[2 * 1 + 1], 0.5f);  // first cap ring
    // Each cap adds its span of 1 to v, half of it per row, and the path between them adds nothing
    // with this style, so the end pole has 2.
    EXPECT_FLOAT_EQ(pInfo->pTexCoords[2 * 17 + 1], 2.0f);
    for (uint32_t i = 0; i < pInfo->nPrimitives * 3; ++i) {
        ASSERT_LT(pInfo->pIndices[i], 18u);
    }
}

namespace {

// The billboard corners written out as plain float arithmetic, one
// operation after another: the corner template, the distance offset, the
// scale, the orientation R = B x E x Z (its first two columns) and the
// position.
void ShaperReferenceCorners(const S3DBillboardShape& shape, float rWidth, float rHeight,
                            const float* eye, const S3DFloatVector4& pos, const float* pScale,
                            const S3DFloatVector4* pOrient, S3DFloatVector4 out[4]) {
    // The angle is worked out in double and rounded to float only after the sine and cosine. The
    // comparison is by bits, so the precision and the order of the operations below must stay as
    // they are: a regrouped sum can differ in its last bit.
    const double theta = double(shape.rAngle) * 3.14159265358979323846 / 180.0;
    const float c = float(std::cos(theta));
    const float s = float(std::sin(theta));
    const float corners[4][2] = {{0, 0}, {rWidth, 0}, {0, rHeight}, {rWidth, rHeight}};
    float p[3] = {pos.x, pos.y, pos.z};
    if (shape.rDistanceOffset != 0.0f) {
        const float d[3] = {p[0] - eye[0], p[1] - eye[1], p[2] - eye[2]};
        const float r = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
        // Keeps a position that coincides with the eye where it is instead of dividing by zero. A
        // NaN distance also fails the test and skips the shift.
        if (r > 0.0f) {
            const float k = (r + shape.rDistanceOffset) / r;
            for (int i = 0; i < 3; ++i) {
                p[i] = eye[i] + d[i] * k;
            }
        }
    }
    // Two columns are enough because the corners have z 0 and the third column would be multiplied
    // by it.
    float col0[3] = {1, 0, 0};
    float col1[3] = {0, 1, 0};
    if (pOrient != nullptr) {
        const S3DFloatVector4& o = *pOrient;
        const float cr = std::cos(o.w);
        const float sr = std::sin(o.w);
        float b[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
        const float h = std::sqrt(o.x * o.x + o.z * o.z);
        // B turns z towards the horizontal part of the direction. If that part is almost zero, or
        // NaN, the comparison is false and B stays the identity.
        if (h > 1e-10f) {
            b[0][0] = o.z / h;
            b[0][2] = o.x / h;
            b[2][0] = -o.x / h;
            b[2][2] = o.z / h;
        }
        // E tilts by the slope of the direction, with h / n as cosine and y / n as sine. A
        // direction straight up, (0, 1, 0), gives 0 and 1, while a zero direction keeps 1 and 0.
        float e11 = 1.0f, e12 = 0.0f;
        const float n = std::sqrt(o.x * o.x + o.y * o.y + o.z * o.z);
        if (n > 1e-10f) {
            e11 = h / n;
            e12 = o.y / n;
        }
        for (int i = 0; i < 3; ++i) {
            // The second column of B x E. The roll then mixes it with the first column, which E
            // leaves alone.
            const float be1 = b[i][1] * e11 - b[i][2] * e12;
            col0[i] = b[i][0] * cr + be1 * sr;
            col1[i] = -b[i][0] * sr + be1 * cr;
        }
    }
    for (int i = 0; i < 4; ++i) {
        const float x = corners[i][0] - shape.xOrigin;
        const float y = corners[i][1] - shape.yOrigin;
        // The shape's own scales apply to x and y before the turn, so an uneven scale does not
        // skew the rectangle.
        const float X = shape.xScale * c * x - shape.yScale * s * y;
        const float Y = shape.xScale * s * x + shape.yScale * c * y;
        // Oriented corners stay in the plane z = 0; the others lie in the
        // view plane (the identity view: 0 times X and Y, signs kept).
        const S3DFloatMatrix& m = kShaperIdentity;
        float v[3] = {X, Y, 0.0f};
        if (pOrient == nullptr) {
            v[0] = X * m.m[0][0] + Y * m.m[0][1];
            v[1] = X * m.m[1][0] + Y * m.m[1][1];
            v[2] = X * m.m[2][0] + Y * m.m[2][1];
        }
        // The scale per billboard comes after the view and before the orientation. Another order
        // would be the same in exact arithmetic, but not in the last bit or for a NaN.
        if (pScale != nullptr) {
            for (float& f : v) {
                f *= *pScale;
            }
        }
        if (pOrient != nullptr) {
            const float vx = v[0];
            const float vy = v[1];
            for (int j = 0; j < 3; ++j) {
                v[j] = col0[j] * vx + col1[j] * vy;
            }
        }
        // w is copied from the position and takes no part in the calculation.
        out[i] = {v[0] + p[0], v[1] + p[1], v[2] + p[2], pos.w};
    }
}

// Compares the bytes instead of the values: 0 and -0 count as different and two NaNs of the same
// pattern as equal, the opposite of what == does. The empty case is answered first, as data() may
// be null then.
template <class T>
bool SameBytes(const std::vector<T>& a, const std::vector<T>& b) {
    return a.size() == b.size() &&
           (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
}

bool SameFloatBits(const float* a, const float* b, size_t n) {
    return std::memcmp(a, b, n * sizeof(float)) == 0;
}

}  // namespace

// Billboards written in place into a render buffer (with the bounds found
// while writing and the indices written by the buffer) give, bit for bit,
// the meshes and bounds of billboards copied into a pooled buffer (which
// reads the positions again for the bounds and checks the indices), and the
// corners of the plain arithmetic; NaNs, infinities and signed zeros
// included, which order as the geometry's bounds order them.
TEST(S3DMeshShaperBillboards, InPlaceMatchesCopiedAndPlainArithmeticBitForBit) {
    const float kNaN = std::numeric_limits<float>::quiet_NaN();
    // The negation flips the sign bit, which gives a NaN of another pattern. A byte comparison can
    // tell the two apart.
    const float kNegNaN = -kNaN;
    const float kInf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* name;
        std::vector<S3DFloatVector4> positions;
        // An empty scales or orientations vector means that a null pointer is passed, so one table
        // covers calls with and without these arrays.
        std::vector<float> scales;
        std::vector<S3DFloatVector4> orientations;
        float rOffset;
        float rAngle;
    };
    std::vector<S3DFloatVector4> many;
    std::vector<S3DFloatVector4> manyOrient;
    std::vector<float> manyScales;
    for (int i = 0; i < 1000; ++i) {
        // A thousand points on a circle of radius 50, with small changes in y and w. The
        // orientations point up and down in turn while their roll grows, and the scales run from
        // 0.5 to 4.5.
        const float a = float(i) * 0.01f;
        many.push_back({std::cos(a) * 50, float(i % 7) - 3, std::sin(a) * 50, float(i % 3)});
        manyOrient.push_back({std::sin(3 * a), 0.5f - float(i % 2), std::cos(3 * a), a});
        manyScales.push_back(0.5f + float(i % 5));
    }
    const std::vector<Case> cases = {
        {"one", {{10, 20, 100, 0}}, {}, {}, 0, 0},
        {"many oriented and scaled", many, manyScales, manyOrient, 0, 0},
        {"many with offset and angle", many, {}, {}, 7.5f, 30},
        {"oriented with offset", many, {}, manyOrient, -3, 45},
        {"signed zeros",
         {{-0.0f, -0.0f, -0.0f, -0.0f}, {0.0f, -0.0f, 0.0f, 0.0f}},
         {0.0f, -0.0f},
         {},
         0,
         0},
        {"NaN in one lane", {{1, 2, 3, 0}, {kNaN, 5, 6, 0}, {7, 8, 9, 0}}, {}, {}, 0, 0},
        {"negative NaN and infinities",
         {{kNegNaN, -kInf, kInf, 1}, {0, 0, 0, 0}, {kInf, kNaN, -kInf, kNaN}},
         {},
         {},
         0,
         0},
        {"NaN orientation and scale",
         {{1, 1, 1, 0}, {2, 2, 2, 0}},
         {kNaN, 1},
         {{kNaN, 0, 1, 0}, {0, 0, 0, kInf}},
         0,
         0},
        {"infinite directions",
         {{1, 1, 1, 0}, {2, 2, 2, 0}, {3, 3, 3, 0}},
         {},
         {{kInf, 0, 1, 0}, {-kInf, kInf, 0, 0.25f}, {0, -kInf, -kInf, -1}},
         0,
         0},
        {"straight up and zero directions",
         {{1, 1, 1, 0}, {-1, -1, -1, 0}},
         {},
         {{0, 1, 0, 0.5f}, {0, 0, 0, 1}},
         0,
         0},
    };
    // The size 6 by 4 must match the width and height given to ShaperReferenceCorners below.
    auto image = ShaperImage(6, 4);
    const float eye[3] = {1, -2, -30};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        S3DBillboardShape shape;
        shape.pImage = image.get();
        shape.xOrigin = 2;
        shape.yOrigin = 1.5f;
        shape.xScale = 1.25f;
        shape.rAngle = c.rAngle;
        shape.rDistanceOffset = c.rOffset;
        const uint32_t n = uint32_t(c.positions.size());
        const float* pScales = c.scales.empty() ? nullptr : c.scales.data();
        const S3DFloatVector4* pOrient = c.orientations.empty() ? nullptr : c.orientations.data();
        S3DMeshShaper shaper;
        S3DRenderBuffer inPlace;
        S3DRenderBuffer pooled;
        // Has to be set before the first billboards are added, because it decides which way they
        // enter the buffer.
        pooled.SetUserObject(1);  // pooled: the shaper's work arrays, copied
        ASSERT_EQ(shaper.AddBillboards(&inPlace, kShaperIdentity, eye, 0, shape, n,
                                       c.positions.data(), nullptr, pScales, pOrient),
                  0);
        ASSERT_EQ(shaper.AddBillboards(&pooled, kShaperIdentity, eye, 0, shape, n,
                                       c.positions.data(), nullptr, pScales, pOrient),
                  0);
        ASSERT_EQ(inPlace.GetMeshCount(), 1u);
        ASSERT_EQ(pooled.GetMeshCount(), 1u);
        const auto a = CopyMesh(inPlace);
        const auto b = CopyMesh(pooled);
        ASSERT_EQ(a->nVertices, 4 * n);
        EXPECT_EQ(a->nPrimitives, b->nPrimitives);
        // Compared field by field, so a difference names the array in which the two ways part.
        EXPECT_TRUE(SameBytes(a->positions, b->positions));
        EXPECT_TRUE(SameBytes(a->normals, b->normals));
        EXPECT_TRUE(SameBytes(a->texCoords, b->texCoords));
        EXPECT_TRUE(SameBytes(a->colors, b->colors));
        EXPECT_TRUE(SameBytes(a->indices, b->indices));
        EXPECT_TRUE(SameFloatBits(a->center, b->center, 3));
        EXPECT_TRUE(SameFloatBits(&a->rRadius, &b->rRadius, 1));
        float loA[3], hiA[3], loB[3], hiB[3];
        inPlace.GetBoundingBox(loA, hiA);
        pooled.GetBoundingBox(loB, hiB);
        EXPECT_TRUE(SameFloatBits(loA, loB, 3));
        EXPECT_TRUE(SameFloatBits(hiA, hiB, 3));
        // The bounds of the positions as the geometry finds them.
        float lo[4], hi[4];
        // The function works on vectors of four, hence four entries in lo and hi, though only x, y
        // and z are compared with the box.
        GetVectorBounds(lo, hi, &a->positions[0].x, a->nVertices);
        EXPECT_TRUE(SameFloatBits(loA, lo, 3));
        EXPECT_TRUE(SameFloatBits(hiA, hi, 3));
        for (uint32_t k = 0; k < n; ++k) {
            S3DFloatVector4 expect[4];
            ShaperReferenceCorners(shape, 6, 4, eye, c.positions[k],
                                   pScales ? &pScales[k] : nullptr, pOrient ? &pOrient[k] : nullptr,
                                   expect);
            for (uint32_t i = 0; i < 4; ++i) {
                // Four floats, so w is covered as well as the position.
                ASSERT_TRUE(SameFloatBits(&a->positions[4 * k + i].x, &expect[i].x, 4))
                    << "billboard " << k << " corner " << i << ": " << a->positions[4 * k + i].x
                    << " " << a->positions[4 * k + i].y << " " << a->positions[4 * k + i].z
                    << " against " << expect[i].x << " " << expect[i].y << " " << expect[i].z;
            }
            // The second billboard, k = 1, has 4, 5, 6, 5, 7, 6.
            const uint32_t q[6] = {4 * k, 4 * k + 1, 4 * k + 2, 4 * k + 1, 4 * k + 3, 4 * k + 2};
            ASSERT_EQ(std::memcmp(&a->indices[6 * k], q, sizeof(q)), 0);
        }
        // A second frame after a clear reuses the arrays and gives the same.
        inPlace.ClearBuffer();
        ASSERT_EQ(shaper.AddBillboards(&inPlace, kShaperIdentity, eye, 0, shape, n,
                                       c.positions.data(), nullptr, pScales, pOrient),
                  0);
        const auto again = CopyMesh(inPlace);
        EXPECT_TRUE(SameBytes(again->positions, a->positions));
        EXPECT_TRUE(SameBytes(again->indices, a->indices));
        float loC[3], hiC[3];
        inPlace.GetBoundingBox(loC, hiC);
        EXPECT_TRUE(SameFloatBits(loC, loA, 3));
        EXPECT_TRUE(SameFloatBits(hiC, hiA, 3));
    }
}

// Nothing to add adds nothing, in place or pooled.
TEST(S3DMeshShaperBillboards, EmptyInputAddsNothing) {
    auto image = ShaperImage(4, 4);
    S3DBillboardShape shape;
    shape.pImage = image.get();
    const float eye[3] = {0, 0, 0};
    for (uint32_t nOptions : {0u, 1u}) {
        S3DMeshShaper shaper;
        S3DRenderBuffer buffer;
        buffer.SetUserObject(nOptions);
        // The positions may be null, since with a count of 0 nothing reads them.
        EXPECT_EQ(shaper.AddBillboards(&buffer, kShaperIdentity, eye, 0, shape, 0, nullptr, nullptr,
                                       nullptr, nullptr),
                  0);
        EXPECT_EQ(buffer.GetMeshCount(), 0u);
        float lo[3], hi[3];
        // Without a mesh there is no box. The call returns false, so lo and hi, which are not
        // initialised here, must not be used.
        EXPECT_FALSE(buffer.GetBoundingBox(lo, hi));
        // The call returns before the shaper's position array is allocated.
        EXPECT_EQ(shaper.Positions().GetCapacity(), 0u);
    }
}

// Quads committed with their bounds: the buffer writes the indices and keeps
// the bounds it is given for its own heap arrays; arrays it did not hand out
// (or handed out from a pool) take the checked way, where the given bounds
// are not used.
TEST(S3DRenderBufferQuadList, WritesIndicesAndTakesTheBoundsOnlyForItsOwnArrays) {
    // The bounds agree exactly with the corners used in the first block, where six vertices each
    // supply one extreme.
    const float lo[3] = {-1, -2, -3};
    const float hi[3] = {4, 5, 6};
    {
        S3DRenderBuffer buffer;
        S3DPrimitiveArraySet set;
        ASSERT_EQ(buffer.AllocatePrimitiveBuffer(&set, S3D_PRIMITIVE_TRIANGLE_LIST, 12, 8), 0);
        const S3DFloatVector4 corners[8] = {{-1, 0, 0, 0}, {4, 0, 0, 0},  {0, -2, 0, 0},
                                            {0, 5, 0, 0},  {0, 0, -3, 0}, {0, 0, 6, 0},
                                            {1, 1, 1, 0},  {2, 2, 2, 0}};
        for (int i = 0; i < 8; ++i) {
            set.pPositions[i] = corners[i];
            set.pNormals[i] = {0, 0, -1, 0};
            set.pTexCoords[2 * i] = set.pTexCoords[2 * i + 1] = 0;
            set.pColors[i] = {0xFFFFFFFF, 0};
        }
        // Values that are no valid vertices, to prove that the commit writes the indices itself
        // and does not rely on the caller for them.
        std::fill(set.pIndices, set.pIndices + 12, 0xFFFFFFFFu);
        ASSERT_EQ(buffer.CommitQuadList(nullptr, 0, &set, 2, lo, hi), 0);
        const auto mesh = CopyMesh(buffer);
        EXPECT_EQ(mesh->nPrimitives, 4u);
        EXPECT_EQ(mesh->indices, (std::vector<uint32_t>{0, 1, 2, 1, 3, 2, 4, 5, 6, 5, 7, 6}));
        float bLo[3], bHi[3];
        ASSERT_TRUE(buffer.GetBoundingBox(bLo, bHi));
        EXPECT_TRUE(SameFloatBits(bLo, lo, 3));
        EXPECT_TRUE(SameFloatBits(bHi, hi, 3));
        // Committed arrays are the mesh's: releasing them afterwards leaves
        // the mesh alone.
        EXPECT_EQ(buffer.ReleasePrimitiveBuffer(&set), 0);
        S3DPrimitiveArraySet next;
        ASSERT_EQ(buffer.AllocatePrimitiveBuffer(&next, S3D_PRIMITIVE_TRIANGLE_LIST, 12, 8), 0);
        // The address still held in the old set belongs to the committed mesh, so a new allocation
        // must not hand it out again.
        EXPECT_NE(next.pPositions, set.pPositions);
    }
    // Arrays of the caller's own, and a set whose counts differ from what
    // was handed out: checked, bounds read from the positions (wrong bounds
    // given on purpose).
    const float wrongLo[3] = {-100, -100, -100};
    const float wrongHi[3] = {100, 100, 100};
    {
        S3DRenderBuffer buffer;
        std::vector<S3DFloatVector4> positions(4, S3DFloatVector4{1, 2, 3, 0});
        positions[3] = {2, 3, 4, 0};
        std::vector<uint32_t> indices(6, 99);
        S3DPrimitiveArraySet own;
        // Only positions and indices are supplied. The other arrays of the set are left as they
        // are, and the commit still returns 0.
        own.pPositions = positions.data();
        own.pIndices = indices.data();
        ASSERT_EQ(buffer.CommitQuadList(nullptr, 0, &own, 1, wrongLo, wrongHi), 0);
        // The indices are written into the caller's own array, over the 99s, so it needs room for
        // six per quad.
        EXPECT_EQ(indices, (std::vector<uint32_t>{0, 1, 2, 1, 3, 2}));
        float bLo[3], bHi[3];
        ASSERT_TRUE(buffer.GetBoundingBox(bLo, bHi));
        // The box comes from the positions, 1 to 2 in x and 3 to 4 in z, and not from the given
        // 100 to either side.
        EXPECT_EQ(bLo[0], 1.0f);
        EXPECT_EQ(bHi[2], 4.0f);

        S3DPrimitiveArraySet set;
        ASSERT_EQ(buffer.AllocatePrimitiveBuffer(&set, S3D_PRIMITIVE_TRIANGLE_LIST, 12, 8), 0);
        for (int i = 0; i < 8; ++i) {
            set.pPositions[i] = {float(i), 0, 0, 0};
        }
        // Room for two quads was handed out but one is committed. The counts differ, so this set
        // takes the checked way as well.
        ASSERT_EQ(buffer.CommitQuadList(nullptr, 0, &set, 1, wrongLo, wrongHi), 0);
        ASSERT_EQ(buffer.GetMeshCount(), 2u);
        const auto mesh = CopyMesh(buffer, 1);
        EXPECT_EQ(mesh->nVertices, 4u);
        ASSERT_TRUE(buffer.GetBoundingBox(bLo, bHi));
        // The box now spans both meshes, x 1 to 2 and x 0 to 3. The positions 4 to 7 were written
        // but not committed, otherwise the upper x would be 7.
        EXPECT_EQ(bLo[0], 0.0f);
        EXPECT_EQ(bHi[0], 3.0f);
    }
    // A pooled set merges into the pool's mesh.
    {
        S3DRenderBuffer buffer;
        // Switches the buffer to pooling before its first allocation.
        buffer.SetUserObject(1);
        S3DPrimitiveArraySet first;
        ASSERT_EQ(buffer.AllocatePrimitiveBuffer(&first, S3D_PRIMITIVE_TRIANGLE_LIST, 6, 4), 0);
        for (int i = 0; i < 4; ++i) {
            first.pPositions[i] = {float(i), 1, 1, 0};
        }
        ASSERT_EQ(buffer.CommitQuadList(nullptr, 0, &first, 1, wrongLo, wrongHi), 0);
        buffer.ClearBuffer();  // the pool is reserved from now on
        S3DPrimitiveArraySet set;
        ASSERT_EQ(buffer.AllocatePrimitiveBuffer(&set, S3D_PRIMITIVE_TRIANGLE_LIST, 6, 4), 0);
        for (int i = 0; i < 4; ++i) {
            set.pPositions[i] = {float(i), 1, 1, 0};
        }
        ASSERT_EQ(buffer.CommitQuadList(nullptr, 0, &set, 1, wrongLo, wrongHi), 0);
        float bLo[3], bHi[3];
        ASSERT_TRUE(buffer.GetBoundingBox(bLo, bHi));
        // Again the box follows the positions, 0 to 3 in x. With the given bounds it would show
        // -100 and 100.
        EXPECT_EQ(bLo[0], 0.0f);
        EXPECT_EQ(bHi[0], 3.0f);
    }
    // Bad calls.
    S3DRenderBuffer buffer;
    S3DPrimitiveArraySet none;
    EXPECT_EQ(buffer.CommitQuadList(nullptr, 0, nullptr, 1, lo, hi), 3);
    EXPECT_EQ(buffer.CommitQuadList(nullptr, 0, &none, 1, nullptr, hi), 3);
    // Four vertices for each of 0x40000000 quads wrap to 0 in 32 bits, so the count is refused
    // with the same code as a missing set or missing bounds.
    EXPECT_EQ(buffer.CommitQuadList(nullptr, 0, &none, 0x40000000u, lo, hi), 3);
    EXPECT_EQ(buffer.CommitQuadList(nullptr, 0, &none, 1, lo, hi), 1);  // no index array
    // None of the failed calls left a partial mesh behind.
    EXPECT_EQ(buffer.GetMeshCount(), 0u);
}
