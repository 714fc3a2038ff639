// The standard mesh controller: the grids it writes into a mesh buffer item
// in every update mode, drawn with RenderBufferTo into a recording context
// that keeps the arrays; the positions of the plane, cylinder, sphere,
// torus and paraboloid against their parametric closed forms; the volume of
// the closed sphere, ellipsoid and torus by the divergence theorem against
// the analytic one; the closed meshes checked to be manifold with
// consistent winding (and back faces reversing it); the opacity blend; the
// atlas rectangle; the division bounds and the grids too large to index.
#include "common/composer/kinds/s3d_standard_mesh_controller.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/composer/s3d_composer_composition.h"
#include "common/graphics/s3d/s3d_recording_context.h"
#include "common/graphics/s3d/s3d_vertex_buffer.h"
#include "common/image/mgl_image.h"
#include "../s3d_composer_test_support.h"

namespace {

using namespace MirelGL;
using SMC = S3DStandardMeshController;
using MB = S3DMeshBufferItemSerializer;
using SC = S3DSceneComposer;

constexpr double kSmPi = 3.14159265358979323846;

// One primitive list as the recording context received it.
struct SmMesh {
    // An array stays empty when the context was given a null pointer for it. The uv array holds
    // two floats per vertex, so vertex k has its pair at 2 * k and 2 * k + 1.
    uint32_t nKind = 0;
    std::vector<S3DFloatVector4> positions;
    std::vector<S3DFloatVector4> normals;
    std::vector<float> uv;
    std::vector<S3DColorTransform> colors;
    std::vector<uint32_t> indices;
};

// Keeps the arrays of every indexed primitive list it is given.
class SmKeeper : public S3DTest::RecordingContext {
public:
    int AddIndexedPrimitiveList(S3DMaterial* pMaterial, uint32_t nFlags, uint32_t nKind,
                                uint32_t nIndices, uint32_t nVertices,
                                const S3DFloatVector4* pPositions, const S3DFloatVector4* pNormals,
                                const float* pTexCoords, const S3DColorTransform* pColors,
                                const uint32_t* pIndices) override {
        // The arrays are copied, because the pointers are only known to be valid during this call
        // and the tests read the data after drawing has ended.
        SmMesh m;
        m.nKind = nKind;
        if (pPositions != nullptr) {
            m.positions.assign(pPositions, pPositions + nVertices);
        }
        if (pNormals != nullptr) {
            m.normals.assign(pNormals, pNormals + nVertices);
        }
        if (pTexCoords != nullptr) {
            // The count is widened before it is doubled, so two floats per vertex cannot overflow
            // 32 bits.
            m.uv.assign(pTexCoords, pTexCoords + 2 * size_t(nVertices));
        }
        if (pColors != nullptr) {
            m.colors.assign(pColors, pColors + nVertices);
        }
        if (pIndices != nullptr) {
            m.indices.assign(pIndices, pIndices + nIndices);
        }
        m_meshes.push_back(std::move(m));
        // The base class still receives the call and its result is passed on, so the drawing code
        // sees the same answer as from a plain recording context.
        return RecordingContext::AddIndexedPrimitiveList(pMaterial, nFlags, nKind, nIndices,
                                                         nVertices, pPositions, pNormals,
                                                         pTexCoords, pColors, pIndices);
    }
    std::vector<SmMesh> m_meshes;
};

// A mesh buffer item in the given update mode with one standard mesh
// controller (owned by the item).
struct SmRig {
    explicit SmRig(const char16_t* pwszMode = u"dynamic") {
        // The controller comes from new because the item takes it over; m_pMesh remains as a way
        // to set its properties and must not be deleted or used after the item is gone.
        m_pMesh = new SMC();
        m_item.AddController(m_pMesh);
        m_item.SetString(MB::propDynamicMesh, pwszMode);
    }
    // One frame (the pre-render step and the "prerender" pass), then the
    // item's buffer drawn into a keeper.
    std::vector<SmMesh> Frame() {
        // The order matters: both steps give the item its chance to fill the buffer, and only then
        // is the buffer drawn. Modes differ in when they build, so running both lets one helper
        // serve them all.
        m_item.Prepare(nullptr);
        m_item.OnLayerPass(nullptr, s3dLayerPrerender);
        SmKeeper keeper;
        m_item.GetVertexBuffer().RenderBufferTo(&keeper, 0, 0, -1, 0, nullptr, nullptr);
        // The keeper is a local and this is one of its members, which a return does not move by
        // itself; the explicit move avoids copying the arrays.
        return std::move(keeper.m_meshes);
    }
    // The single mesh of a frame.
    SmMesh Mesh() {
        // A frame with more or less than one mesh is reported here. If there is none, an empty
        // mesh is returned, so callers should assert on the sizes before they index into it.
        std::vector<SmMesh> meshes = Frame();
        EXPECT_EQ(meshes.size(), 1u);
        return meshes.empty() ? SmMesh() : std::move(meshes[0]);
    }
    MB m_item;
    SMC* m_pMesh = nullptr;
};

// Doubles keep the rounding of these helpers far below that of the float positions they are used
// to judge.
struct SmVec {
    double x, y, z;
};

SmVec SmSub(const SmVec& a, const SmVec& b) {
    return {a.x - b.x, a.y - b.y, a.z - b.z};
}
SmVec SmCross(const SmVec& a, const SmVec& b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
double SmDot(const SmVec& a, const SmVec& b) {
    return a.x * b.x + a.y * b.y + a.z * b.z;
}
// The fourth component is dropped; positions and normals carry 0 there.
SmVec SmOf(const S3DFloatVector4& v) {
    return {v.x, v.y, v.z};
}

// The signed volume of a triangle mesh (divergence theorem): the sum of
// p0 . (p1 x p2) / 6 over the triangles.
double SmVolume(const SmMesh& m) {
    double v = 0.0;
    // Each triangle adds the signed volume of the tetrahedron it forms with the origin: (1, 0, 0),
    // (0, 1, 0), (0, 0, 1) gives 1 / 6, and swapping two corners gives -1 / 6. The sum is the
    // enclosed volume only for a closed mesh. Writing t + 2 < size also keeps an empty index list
    // from wrapping.
    for (size_t t = 0; t + 2 < m.indices.size(); t += 3) {
        const SmVec a = SmOf(m.positions[m.indices[t]]);
        const SmVec b = SmOf(m.positions[m.indices[t + 1]]);
        const SmVec c = SmOf(m.positions[m.indices[t + 2]]);
        v += SmDot(a, SmCross(b, c)) / 6.0;
    }
    return v;
}

// Welds vertices that lie within 1e-4 of one another, drops the triangles
// that collapse, and checks that every edge is used exactly twice, once in
// each direction. The number of triangles kept and of edges that are not.
struct SmManifold {
    // The bad edges are counted per direction. A rim edge used by a single triangle counts once,
    // and an edge used twice in both directions counts twice.
    size_t nTriangles = 0;
    size_t nBadEdges = 0;
};
SmManifold SmCheckManifold(const SmMesh& m) {
    // The grid stores separate vertices along its seam and at its poles even where they share a
    // place, so indices alone would make a closed shape look open. Each pair of vertices may be
    // compared, which is quadratic and meant for small grids.
    std::vector<uint32_t> weld(m.positions.size());
    for (size_t i = 0; i < m.positions.size(); ++i) {
        weld[i] = uint32_t(i);
        for (size_t j = 0; j < i; ++j) {
            const SmVec d = SmSub(SmOf(m.positions[i]), SmOf(m.positions[j]));
            // This is the squared distance, so 1e-8 stands for the 1e-4 limit.
            if (SmDot(d, d) < 1e-8) {
                // The vertex takes the representative of j and not j itself, so a group ends up
                // under its lowest index even when its members were joined one after another.
                weld[i] = weld[j];
                break;
            }
        }
    }
    std::map<std::pair<uint32_t, uint32_t>, int> directed;
    size_t nKept = 0;
    for (size_t t = 0; t + 2 < m.indices.size(); t += 3) {
        const uint32_t v[3] = {weld[m.indices[t]], weld[m.indices[t + 1]], weld[m.indices[t + 2]]};
        // At a pole the corners of a grid cell meet in one point. Such a triangle has no area, and
        // its edges would upset the count of its neighbours.
        if (v[0] == v[1] || v[1] == v[2] || v[0] == v[2]) {
            continue;
        }
        ++nKept;
        for (int e = 0; e < 3; ++e) {
            // The key is the edge in its direction of travel; for e = 2 it runs from the last
            // corner back to the first. A new key starts at zero.
            ++directed[{v[e], v[(e + 1) % 3]}];
        }
    }
    size_t nBad = 0;
    for (const auto& [edge, n] : directed) {
        const auto back = directed.find({edge.second, edge.first});
        // Two neighbours with the same winding cross their shared edge in opposite directions. A
        // count above one in a direction means a flipped or an extra triangle, and a missing
        // reverse means a hole.
        if (n != 1 || back == directed.end() || back->second != 1) {
            ++nBad;
        }
    }
    return {nKept, nBad};
}

// ---------------------------------------------------------------- the Part's examples

TEST(StandardMeshController, DefaultSphereAndSinglePlaneQuad) {
    // Nothing is set on the first mesh, so this also fixes the defaults: a sphere with 16 x 16
    // divisions has 17 * 17 = 289 vertices and 16 * 16 * 6 = 1536 indices.
    SmRig rig;
    SmMesh sphere = rig.Mesh();
    EXPECT_EQ(sphere.nKind, 4u);
    EXPECT_EQ(sphere.positions.size(), 289u);
    EXPECT_EQ(sphere.indices.size(), 1536u);
    EXPECT_EQ(sphere.normals.size(), 289u);
    EXPECT_EQ(sphere.uv.size(), 2 * 289u);
    // row 0 is the top pole (y = -r), row 16 the bottom one
    EXPECT_FLOAT_EQ(sphere.positions[0].y, -1.0f);
    EXPECT_FLOAT_EQ(sphere.positions[288].y, 1.0f);

    rig.m_pMesh->SetString(SMC::propShapeType, u"plane");
    rig.m_pMesh->SetInteger(SMC::propHorzDiv, 1);
    rig.m_pMesh->SetInteger(SMC::propVertDiv, 1);
    SmMesh plane = rig.Mesh();
    ASSERT_EQ(plane.positions.size(), 4u);
    // Rows are numbered from the +z edge, so vertices 0 and 1 lie at z = 0.5, and 2 and 3 at z =
    // -0.5. Triangle 0, 2, 1 has the edges (0, 0, -1) and (1, 0, 0), whose cross product is (0,
    // -1, 0), the same direction as the stored normal.
    EXPECT_EQ(plane.indices, (std::vector<uint32_t>{0, 2, 1, 1, 2, 3}));
    const float expected[4][3] = {
        {-0.5f, 0, 0.5f}, {0.5f, 0, 0.5f}, {-0.5f, 0, -0.5f}, {0.5f, 0, -0.5f}};
    // With two vertices per row, k % 2 is the column and k / 2 the row; the texture pair therefore
    // runs from 0 to 1 along both.
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(plane.positions[k].x, expected[k][0]);
        EXPECT_EQ(plane.positions[k].y, expected[k][1]);
        EXPECT_EQ(plane.positions[k].z, expected[k][2]);
        EXPECT_EQ(plane.positions[k].w, 0.0f);
        EXPECT_EQ(plane.normals[k].y, -1.0f);
        EXPECT_EQ(plane.normals[k].w, 0.0f);
        EXPECT_EQ(plane.uv[2 * k], float(k % 2));
        EXPECT_EQ(plane.uv[2 * k + 1], float(k / 2));
    }
}

// The lower bound is applied when the value is set, so what is read back is what the grid uses. At
// least one division keeps the steps j / H and i / V defined.
TEST(StandardMeshController, DivisionsBelowOneAreStoredAsOne) {
    struct Case {
        int32_t set;
        int32_t stored;
    };
    const Case cases[] = {{0, 1}, {-5, 1}, {INT32_MIN, 1}, {1, 1}, {7, 7}};
    for (const Case& c : cases) {
        SMC m;
        m.SetInteger(SMC::propHorzDiv, c.set);
        m.SetInteger(SMC::propVertDiv, c.set);
        EXPECT_EQ(m.GetInteger(SMC::propHorzDiv), c.stored) << c.set;
        EXPECT_EQ(m.GetInteger(SMC::propVertDiv), c.stored) << c.set;
    }
}

// The first and last columns of a full turn share their positions, but they must remain separate
// vertices because their u values differ. Merging them would run the texture backwards across the
// last column of cells.
TEST(StandardMeshController, FullLatitudeRangeSeamsInPositionNotInTexture) {
    SmRig rig;
    rig.m_pMesh->SetInteger(SMC::propHorzDiv, 8);
    rig.m_pMesh->SetInteger(SMC::propVertDiv, 4);
    double uvScale[2] = {0.5, 2.0};
    double uvOffset[2] = {0.25, -1.0};
    // The size is given in bytes: 16 for the two doubles.
    rig.m_pMesh->SetValue(SMC::propUVScale, uvScale, 16);
    rig.m_pMesh->SetValue(SMC::propUVOffset, uvOffset, 16);
    const SmMesh m = rig.Mesh();
    ASSERT_EQ(m.positions.size(), 45u);
    // Each row has 9 vertices, so row i starts at i * 9. With scale 0.5 and offset 0.25, u runs
    // from 0.25 to 0.75, and v is -1 + i * 0.5, which is 0 in row 2.
    for (uint32_t i = 0; i <= 4; ++i) {
        const uint32_t first = i * 9;
        const uint32_t last = first + 8;
        const SmVec d = SmSub(SmOf(m.positions[first]), SmOf(m.positions[last]));
        EXPECT_LT(std::sqrt(SmDot(d, d)), 1e-6) << "row " << i;
        EXPECT_FLOAT_EQ(m.uv[2 * first], 0.25f);
        EXPECT_FLOAT_EQ(m.uv[2 * last], 0.75f);
        EXPECT_FLOAT_EQ(m.uv[2 * first + 1], float(-1.0 + i * 2.0 / 4.0));
    }
}

// Every shape is built twice with the same settings apart from the back face flag, and the two
// meshes are compared vertex by vertex and triangle by triangle.
TEST(StandardMeshController, BackFaceReversesWindingAndNormals) {
    for (const char16_t* shape : SMC::kShapeNames) {
        SCOPED_TRACE(composer_test::Narrow(shape));
        SmRig front;
        SmRig back;
        for (SmRig* r : {&front, &back}) {
            r->m_pMesh->SetString(SMC::propShapeType, shape);
            r->m_pMesh->SetInteger(SMC::propHorzDiv, 5);
            r->m_pMesh->SetInteger(SMC::propVertDiv, 3);
            S3DMatrix turn;
            // The turn around a slanted axis spreads the normals over all three components, so a
            // sign left unchanged in one of them would show.
            turn.SetAxisRotation(std::sin(0.7), std::cos(0.7), S3DVector(1, 2, 3));
            r->m_pMesh->SetMatrix(SMC::propRotation, turn);
        }
        back.m_pMesh->SetBoolean(SMC::propBackFace, true);
        EXPECT_TRUE(back.m_pMesh->GetBoolean(SMC::propBackFace));
        const SmMesh f = front.Mesh();
        const SmMesh b = back.Mesh();
        ASSERT_EQ(f.positions.size(), b.positions.size());
        ASSERT_EQ(f.indices.size(), b.indices.size());
        for (size_t k = 0; k < f.positions.size(); ++k) {
            // Positions must agree bit for bit in all four floats. The normals below are compared
            // by value instead, since negating a zero gives -0, which equals 0 but has different
            // bits.
            EXPECT_EQ(std::memcmp(&f.positions[k], &b.positions[k], 16), 0);
            EXPECT_EQ(b.normals[k].x, -f.normals[k].x);
            EXPECT_EQ(b.normals[k].y, -f.normals[k].y);
            EXPECT_EQ(b.normals[k].z, -f.normals[k].z);
        }
        for (size_t t = 0; t < f.indices.size(); t += 3) {
            // The first corner stays and the other two change places, so (0, 2, 1) becomes (0, 1,
            // 2).
            EXPECT_EQ(b.indices[t], f.indices[t]);
            EXPECT_EQ(b.indices[t + 1], f.indices[t + 2]);
            EXPECT_EQ(b.indices[t + 2], f.indices[t + 1]);
        }
    }
}

// The five opacities are on the byte scale from 0 to 255, not fractions: 1.0 gives the byte 1,
// almost transparent. Rounding and limiting happen when the vertices are written, while the
// property keeps the value it was given.
TEST(StandardMeshController, OpacityBlendWorksOnTheValuesAsGiven) {
    struct Case {
        const char* name;
        double alpha[5];  // centre, top, bottom, left, right
        uint32_t every;   // the byte of every vertex, or ~0 for none
    };
    const Case cases[] = {
        {"defaults (1.0 gives the byte 1)", {1, 1, 1, 1, 1}, 1},
        {"all 200", {200, 200, 200, 200, 200}, 200},
        {"ties to even", {2.5, 2.5, 2.5, 2.5, 2.5}, 2},
        {"above the range", {300, 300, 300, 300, 300}, 255},
        {"below the range", {-3, -3, -3, -3, -3}, 0},
        {"not a number", {NAN, 1, 1, 1, 1}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SmRig rig;
        for (int k = 0; k < 5; ++k) {
            // This relies on the five opacity properties having consecutive indices in the order
            // of the alpha array: centre, top, bottom, left, right.
            rig.m_pMesh->SetReal(SMC::propAlphaCenter + k, c.alpha[k]);
            // The bytes are compared because a NaN is unequal to itself. The cast binds the
            // returned value to a temporary whose address can be taken, and it lives until the end
            // of the full expression.
            EXPECT_EQ(
                std::memcmp(
                    &c.alpha[k],
                    &static_cast<const double&>(rig.m_pMesh->GetReal(SMC::propAlphaCenter + k)), 8),
                0);
        }
        const SmMesh m = rig.Mesh();
        for (const S3DColorTransform& pair : m.colors) {
            // The colour bytes remain at their defaults, white for the multiply part and zero for
            // the add part, so only the top byte varies between cases. A NaN at the centre alone
            // brings every vertex to 0.
            ASSERT_EQ(pair.m_rgbMul, (c.every << 24) | 0xFFFFFFu);
            ASSERT_EQ(pair.m_rgbAdd, 0u);
        }
    }
}

// Only the top opacity differs from 200, which separates the vertical part of the blend from the
// rest: the upper half of the grid has to fade and the lower half has to stay flat.
TEST(StandardMeshController, TopZeroRisesTowardsTheMiddleRow) {
    SmRig rig;
    const uint32_t H = 8;
    const uint32_t V = 10;
    rig.m_pMesh->SetInteger(SMC::propHorzDiv, H);
    rig.m_pMesh->SetInteger(SMC::propVertDiv, V);
    const double a = 200.0;
    rig.m_pMesh->SetReal(SMC::propAlphaTop, 0.0);
    for (int32_t k :
         {SMC::propAlphaCenter, SMC::propAlphaBottom, SMC::propAlphaLeft, SMC::propAlphaRight}) {
        rig.m_pMesh->SetReal(k, a);
    }
    rig.m_pMesh->SetVector(SMC::propColorMul, S3DVector(16, 32, 48));
    rig.m_pMesh->SetVector(SMC::propColorAdd, S3DVector(1, 2, 300));
    const SmMesh m = rig.Mesh();
    // A row holds H + 1 vertices, so (i, j) is found at i * 9 + j here. The shift picks the
    // opacity out of the multiply colour.
    auto byteAt = [&](uint32_t i, uint32_t j) { return m.colors[i * (H + 1) + j].m_rgbMul >> 24; };
    EXPECT_EQ(byteAt(0, H / 2), 0u);
    // Row V / 2 = 5 belongs to the centre value. Going down the middle column, the blend climbs by
    // 200 / 5 = 40 per row, so the bytes rise strictly.
    for (uint32_t i = 1; i <= V / 2; ++i) {
        EXPECT_GT(byteAt(i, H / 2), byteAt(i - 1, H / 2)) << i;
    }
    EXPECT_EQ(byteAt(V / 2, H / 2), 200u);
    // the lower half has every value a: the byte of a everywhere
    for (uint32_t i = V / 2; i <= V; ++i) {
        for (uint32_t j = 0; j <= H; ++j) {
            EXPECT_EQ(byteAt(i, j), 200u);
        }
    }
    // an independent evaluation of the blend, row 2 column 1:
    // Y = 0 + 200 * 0.4 = 80, X = 200, K = 80
    EXPECT_EQ(byteAt(2, 1), 80u);
    // The packing is red, green, blue from the high byte down: 16, 32, 48 gives 0x102030. The add
    // colour's 300 is limited to 255, and the property itself already reads back as 255.
    EXPECT_EQ(m.colors[0].m_rgbMul & 0xFFFFFFu, 0x102030u);
    EXPECT_EQ(m.colors[0].m_rgbAdd, 0x0102FFu);
    EXPECT_EQ(rig.m_pMesh->GetVector(SMC::propColorAdd).z, 255.0);
}

// ---------------------------------------------------------------- closed forms

struct SmShapeCase {
    // Mind the angle names: lat is the angle around the y axis and advances with the column j,
    // while lon advances with the row i and runs from pole to pole, around the tube or along the
    // height.
    const char16_t* shape;
    double r;
    S3DVector zoom;
    double lat0, latRange, lon0, lonRange;
};

// The closed form of the shape at (theta, phi) in radians (row i of V for
// the plane's, cylinder's and paraboloid's linear coordinates).
SmVec SmClosedForm(const SmShapeCase& c, uint32_t i, uint32_t V, uint32_t j, uint32_t H) {
    const double r = c.r;
    // Both angles are linear in the grid index. With lat0 = -30 and latRange = 200, column 0 lies
    // at -30 degrees and column H at 170.
    const double theta = (c.lat0 + c.latRange * j / H) * kSmPi / 180.0;
    const double phi = (c.lon0 + c.lonRange * i / V) * kSmPi / 180.0;
    const std::u16string s(c.shape);
    if (s == u"plane") {
        // x spans the latitude range over 360 degrees of the width r,
        // z the longitude range over 180 degrees, from the far edge
        const double lat = c.lat0 + c.latRange * j / H;
        // Counting V - i puts the largest lon into row 0. Over the full range that row lies at z =
        // r * zoom.z * (180 - 90) / 180, half the depth, which matches the +z edge of the single
        // quad above.
        const double lon = c.lon0 + c.lonRange * (V - i) / V;
        return {r * c.zoom.x * (lat - 180.0) / 360.0, 0.0, r * c.zoom.z * (lon - 90.0) / 180.0};
    }
    if (s == u"cylinder") {
        const double lon = c.lon0 + c.lonRange * i / V;
        // The height is centred on 0 and grows with the row, from -r * zoom.y / 2 at lon 0 to +r *
        // zoom.y / 2 at lon 180.
        return {r * c.zoom.x * std::cos(theta), r * c.zoom.y * (lon - 90.0) / 180.0,
                r * c.zoom.z * std::sin(theta)};
    }
    if (s == u"sphere") {
        // The minus sign puts phi = 0 at y = -r * zoom.y, so row 0 is the pole on the negative y
        // side, as in the default sphere.
        return {r * c.zoom.x * std::sin(phi) * std::cos(theta), -r * c.zoom.y * std::cos(phi),
                r * c.zoom.z * std::sin(phi) * std::sin(theta)};
    }
    if (s == u"torus") {
        // The zoom has another meaning for the torus: z scales the radius of the centre line, x
        // the tube's horizontal radius and y its vertical one. For r = 0.75 and zoom (0.4, 0.3,
        // 2.0) the centre line is at 1.5 and the tube measures 0.3 by 0.225.
        const double ring = r * c.zoom.z + r * c.zoom.x * std::sin(phi);
        return {ring * std::cos(theta), -r * c.zoom.y * std::cos(phi), ring * std::sin(theta)};
    }
    // Any name not matched above ends here, so a new shape needs its own branch before this point.
    // The rows run from the rim inwards: with lon0 = 20 and a range of 140, rho falls from 160 /
    // 180 in row 0 to 20 / 180 in the last.
    const double rho = (c.lon0 + c.lonRange * (V - i) / V) / 180.0;
    return {r * c.zoom.x * rho * std::cos(theta), -r * c.zoom.y * rho * rho,
            r * c.zoom.z * rho * std::sin(theta)};
}

// The normal each shape is given, before its normalisation: the plane's
// up direction, the cylinder's horizontal part of the position, the
// sphere's position, the torus's direction from the tube's centre line and
// the paraboloid's (r zy rho cos, 1, r zy rho sin) as it is defined (with
// unit zoom the surface's own normal has 2 rho where this has r rho).
SmVec SmShapeNormal(const SmShapeCase& c, uint32_t i, uint32_t V, uint32_t j, uint32_t H) {
    // The position is the starting point for the cylinder and the sphere. For a sphere with
    // unequal zoom this is the direction from the centre, which differs from the perpendicular of
    // the ellipsoid's surface.
    const SmVec p = SmClosedForm(c, i, V, j, H);
    const double r = c.r;
    const double theta = (c.lat0 + c.latRange * j / H) * kSmPi / 180.0;
    const double phi = (c.lon0 + c.lonRange * i / V) * kSmPi / 180.0;
    const std::u16string s(c.shape);
    if (s == u"plane") {
        return {0.0, -1.0, 0.0};
    }
    if (s == u"cylinder") {
        return {p.x, 0.0, p.z};
    }
    if (s == u"sphere") {
        return p;
    }
    if (s == u"torus") {
        // This is the position with the centre line's radius r * zoom.z left out, so only the
        // offset within the tube remains.
        return {r * c.zoom.x * std::sin(phi) * std::cos(theta), -r * c.zoom.y * std::cos(phi),
                r * c.zoom.x * std::sin(phi) * std::sin(theta)};
    }
    const double rho = (c.lon0 + c.lonRange * (V - i) / V) / 180.0;
    // The y part is +1 although the surface reaches towards negative y.
    return {r * c.zoom.y * rho * std::cos(theta), 1.0, r * c.zoom.y * rho * std::sin(theta)};
}

// Compares each vertex with the closed form, using partial angle ranges, unequal zooms, a turn and
// an offset together. A swapped axis or a factor missing from one component would therefore show.
TEST(StandardMeshController, PositionsFollowTheClosedFormsTurnedAndPlaced) {
    const SmShapeCase cases[] = {
        {u"plane", 2.0, {1.5, 0.5, 2.0}, -30.0, 200.0, 10.0, 120.0},
        {u"cylinder", 2.0, {1.5, 0.5, 2.0}, -30.0, 200.0, 10.0, 120.0},
        {u"sphere", 2.0, {1.5, 0.5, 2.0}, -30.0, 200.0, 10.0, 120.0},
        {u"torus", 0.75, {0.4, 0.3, 2.0}, 15.0, 300.0, -40.0, 170.0},
        {u"parabola", 1.25, {1.0, 3.0, 0.5}, 0.0, 360.0, 20.0, 140.0},
    };
    // The two division counts differ, so an exchange of rows and columns cannot go unnoticed.
    const uint32_t H = 7;
    const uint32_t V = 5;
    S3DMatrix turn;
    turn.SetAxisRotation(std::sin(1.1), std::cos(1.1), S3DVector(-2, 1, 0.5));
    const S3DVector at(3.0, -4.0, 0.25);
    for (const SmShapeCase& c : cases) {
        SCOPED_TRACE(composer_test::Narrow(c.shape));
        SmRig rig;
        SMC& m = *rig.m_pMesh;
        m.SetString(SMC::propShapeType, c.shape);
        m.SetReal(SMC::propRadius, c.r);
        m.SetVector(SMC::propZoom, c.zoom);
        m.SetReal(SMC::propStartLatitude, c.lat0);
        m.SetReal(SMC::propRangeLatitude, c.latRange);
        m.SetReal(SMC::propStartLongitude, c.lon0);
        m.SetReal(SMC::propRangeLongitude, c.lonRange);
        m.SetInteger(SMC::propHorzDiv, H);
        m.SetInteger(SMC::propVertDiv, V);
        m.SetMatrix(SMC::propRotation, turn);
        m.SetVector(SMC::propPosition, at);
        const SmMesh mesh = rig.Mesh();
        ASSERT_EQ(mesh.positions.size(), (H + 1) * (V + 1));
        for (uint32_t i = 0; i <= V; ++i) {
            for (uint32_t j = 0; j <= H; ++j) {
                const SmVec p = SmClosedForm(c, i, V, j, H);
                // The turn is applied to the shape around its own origin and the position is added
                // afterwards; the other order would swing the offset around too.
                const S3DVector q = turn * S3DVector(p.x, p.y, p.z) + at;
                const S3DFloatVector4& g = mesh.positions[i * (H + 1) + j];
                // The mesh stores floats, whose rounding error grows with the value. The tolerance
                // grows along with it, from 2e-6 near zero to 1e-5 at a coordinate of 4.
                EXPECT_NEAR(g.x, q.x, 2e-6 * (1.0 + std::fabs(q.x))) << i << " " << j;
                EXPECT_NEAR(g.y, q.y, 2e-6 * (1.0 + std::fabs(q.y))) << i << " " << j;
                EXPECT_NEAR(g.z, q.z, 2e-6 * (1.0 + std::fabs(q.z))) << i << " " << j;
                // the shape's unit normal, turned
                const SmVec d = SmShapeNormal(c, i, V, j, H);
                // The length is not zero for any of these cases, so the division below is defined.
                const double l = std::sqrt(SmDot(d, d));
                // A normal is a direction: it is turned with the shape but does not receive the
                // position.
                const S3DVector e = turn * S3DVector(d.x / l, d.y / l, d.z / l);
                const S3DFloatVector4& n = mesh.normals[i * (H + 1) + j];
                EXPECT_NEAR(n.x, e.x, 2e-6) << i << " " << j;
                EXPECT_NEAR(n.y, e.y, 2e-6) << i << " " << j;
                EXPECT_NEAR(n.z, e.z, 2e-6) << i << " " << j;
            }
        }
    }
}

// Unlike the closed-form test, this one derives the expected normals from the positions the mesh
// itself holds, so it checks that the two arrays agree with each other.
TEST(StandardMeshController, NormalsOfTheRoundShapesAreRadial) {
    // unit zoom: the sphere's normal is the direction from the centre, the
    // cylinder's the horizontal one, the torus's the one from the tube's
    // centre line
    const uint32_t H = 6;
    const uint32_t V = 4;
    for (const char16_t* shape : {u"cylinder", u"sphere", u"torus"}) {
        SCOPED_TRACE(composer_test::Narrow(shape));
        SmRig rig;
        rig.m_pMesh->SetString(SMC::propShapeType, shape);
        rig.m_pMesh->SetReal(SMC::propRadius, 1.5);
        rig.m_pMesh->SetInteger(SMC::propHorzDiv, H);
        rig.m_pMesh->SetInteger(SMC::propVertDiv, V);
        const SmMesh m = rig.Mesh();
        for (uint32_t i = 0; i <= V; ++i) {
            for (uint32_t j = 0; j <= H; ++j) {
                const S3DFloatVector4& p = m.positions[i * (H + 1) + j];
                const S3DFloatVector4& n = m.normals[i * (H + 1) + j];
                SmVec d = SmOf(p);
                if (std::u16string(shape) == u"cylinder") {
                    d.y = 0.0;
                } else if (std::u16string(shape) == u"torus") {
                    // The nearest point of the centre line lies in the direction of (x, z) at the
                    // distance 1.5, and the normal points from there to the vertex. The default
                    // range takes phi from 0 to 180 degrees, where the ring radius is at least
                    // 1.5, so h is not zero.
                    const double h = std::hypot(p.x, p.z);
                    d = {p.x - 1.5 * p.x / h, p.y, p.z - 1.5 * p.z / h};
                }
                const double l = std::sqrt(SmDot(d, d));
                // The bound is wider than in the test above because the expected direction comes
                // from positions already rounded to float.
                EXPECT_NEAR(n.x, d.x / l, 1e-5);
                EXPECT_NEAR(n.y, d.y / l, 1e-5);
                EXPECT_NEAR(n.z, d.z / l, 1e-5);
            }
        }
    }
}

// The ellipsoid has the half axes 2 * (1.5, 0.5, 0.75) = (3, 1, 1.5). A torus encloses its tube's
// cross-section times the length of its centre line: radius 2 and tube 0.5 give 2 * pi^2 * 2 *
// 0.25, about 9.87.
TEST(StandardMeshController, ClosedSolidsEncloseTheirAnalyticVolume) {
    struct Case {
        const char* name;
        const char16_t* shape;
        double r;
        S3DVector zoom;
        double lonRange;
        double volume;
    };
    const Case cases[] = {
        {"unit sphere", u"sphere", 1.0, {1, 1, 1}, 180.0, 4.0 / 3.0 * kSmPi},
        {"ellipsoid", u"sphere", 2.0, {1.5, 0.5, 0.75}, 180.0, 4.0 / 3.0 * kSmPi * 3.0 * 1.0 * 1.5},
        {"torus", u"torus", 2.0, {0.25, 0.25, 1.0}, 360.0, 2.0 * kSmPi * kSmPi * 2.0 * 0.25},
        {"elliptic torus",
         u"torus",
         1.0,
         {0.3, 0.6, 2.0},
         360.0,
         2.0 * kSmPi * 2.0 * kSmPi * 0.3 * 0.6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (bool bBack : {false, true}) {
            SmRig rig;
            SMC& m = *rig.m_pMesh;
            m.SetString(SMC::propShapeType, c.shape);
            m.SetReal(SMC::propRadius, c.r);
            m.SetVector(SMC::propZoom, c.zoom);
            // Only the range is set, as the start stays at 0. A sphere closes over 180 degrees
            // from pole to pole, while the tube of a torus needs the full 360.
            m.SetReal(SMC::propRangeLongitude, c.lonRange);
            m.SetInteger(SMC::propHorzDiv, 128);
            m.SetInteger(SMC::propVertDiv, 128);
            m.SetBoolean(SMC::propBackFace, bBack);
            const SmMesh mesh = rig.Mesh();
            // Reversed winding negates every term of the sum, so a back face mesh gives the same
            // volume with a minus sign.
            const double v = SmVolume(mesh);
            // the front faces wind so that the enclosed volume is positive;
            // the facets of a 128 x 128 grid fall short of the curved
            // surface by under 0.1 %
            EXPECT_NEAR(bBack ? -v : v, c.volume, 1.5e-3 * c.volume);
        }
    }
}

// Each closed shape is checked with both windings, since reversing all triangles must leave the
// mesh just as consistent as before.
TEST(StandardMeshController, ClosedMeshesAreManifoldWithConsistentWinding) {
    struct Case {
        const char16_t* shape;
        double lonRange;
        size_t triangles;  // kept after welding (the poles' collapse)
    };
    const uint32_t H = 12;
    const uint32_t V = 9;
    // The full grid has 2 * 12 * 9 = 216 triangles. On the sphere one triangle per column
    // collapses at each pole, which takes away 24 and leaves 192; the torus has no poles and keeps
    // them all.
    const Case cases[] = {
        {u"sphere", 180.0, 2 * H * V - 2 * H},
        {u"torus", 360.0, 2 * H * V},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(composer_test::Narrow(c.shape));
        for (bool bBack : {false, true}) {
            SmRig rig;
            rig.m_pMesh->SetString(SMC::propShapeType, c.shape);
            rig.m_pMesh->SetReal(SMC::propRangeLongitude, c.lonRange);
            // For the torus this makes the tube half as wide as the ring, so its inner wall stays
            // 0.5 away from the axis. With unit zoom the tube would reach the axis, where separate
            // parts of the surface meet and could be welded together.
            rig.m_pMesh->SetVector(SMC::propZoom, S3DVector(0.5, 0.5, 1.0));
            rig.m_pMesh->SetInteger(SMC::propHorzDiv, H);
            rig.m_pMesh->SetInteger(SMC::propVertDiv, V);
            rig.m_pMesh->SetBoolean(SMC::propBackFace, bBack);
            const SmManifold r = SmCheckManifold(rig.Mesh());
            EXPECT_EQ(r.nTriangles, c.triangles);
            EXPECT_EQ(r.nBadEdges, 0u);
        }
    }
    // a half sphere is open: its H rim edges are used once
    SmRig open;
    // Ending at 90 degrees leaves the equator as the rim. Its 12 edges have no partner in the
    // other direction, while the pole and the seam still close, so exactly H edges are reported.
    open.m_pMesh->SetReal(SMC::propRangeLongitude, 90.0);
    open.m_pMesh->SetInteger(SMC::propHorzDiv, H);
    open.m_pMesh->SetInteger(SMC::propVertDiv, V);
    EXPECT_EQ(SmCheckManifold(open.Mesh()).nBadEdges, size_t(H));
}

// ---------------------------------------------------------------- the item

TEST(StandardMeshController, EveryUpdateModeDrawsTheGrid) {
    struct Case {
        const char16_t* mode;
        bool bFollowsChanges;  // without a rebuild event
    };
    const Case cases[] = {{u"static", false}, {u"updatable", false}, {u"dynamic", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(composer_test::Narrow(c.mode));
        SmRig rig(c.mode);
        rig.m_pMesh->SetString(SMC::propShapeType, u"cylinder");
        rig.m_pMesh->SetInteger(SMC::propHorzDiv, 3);
        rig.m_pMesh->SetInteger(SMC::propVertDiv, 2);
        // The second frame shows that each mode keeps drawing the one grid: Mesh() would report an
        // extra copy as well as an empty buffer. A 3 x 2 grid has 4 * 3 = 12 vertices and 6 * 6 =
        // 36 indices.
        for (int f = 0; f < 2; ++f) {
            const SmMesh m = rig.Mesh();
            EXPECT_EQ(m.positions.size(), 12u);
            EXPECT_EQ(m.indices.size(), 36u);
        }
        // The new grid has 4 * 5 = 20 vertices. Only the dynamic mode picks it up by itself; the
        // other two go on showing the 12 vertices built earlier until they are told to rebuild.
        rig.m_pMesh->SetInteger(SMC::propVertDiv, 4);
        EXPECT_EQ(rig.Mesh().positions.size(), c.bFollowsChanges ? 20u : 12u);
        // an initial apply rebuilds in every mode
        rig.m_item.ApplySequencers(0.0, 2);
        EXPECT_EQ(rig.Mesh().positions.size(), 20u);
    }
}

// Records what the controller asks to reserve, and refuses it.
class SmRefusingBuffer : public S3DVertexBuffer {
public:
    int AllocatePrimitiveBuffer(S3DPrimitiveArraySet*, uint32_t nKind, uint32_t nIndices,
                                uint32_t nVertices) override {
        m_asked.push_back({nKind, nIndices, nVertices});
        // The non-zero result signals failure, so the controller stops before writing any vertex.
        // This lets the test cover the largest permitted grid without reserving its memory.
        return 1;
    }
    struct Ask {
        uint32_t nKind, nIndices, nVertices;
        // The defaulted comparison goes through all three members, so a single expectation checks
        // the whole request.
        bool operator==(const Ask&) const = default;
    };
    std::vector<Ask> m_asked;
};

// The limit applies to (H + 1) * (V + 1), and 2^24 itself is still allowed. The product has to be
// formed in more than 32 bits, otherwise 65537^2 would wrap to a small number and pass; the
// largest case, 2^31 * 2^31 = 2^62, fits in 64 bits.
TEST(StandardMeshController, GridsAbove2To24VerticesWriteNothing) {
    struct Case {
        int32_t H, V;
        bool bAsked;
    };
    const Case cases[] = {
        {(1 << 23) - 1, 1, true},  // exactly 2^24 vertices
        {1 << 23, 1, false},       // 2^24 + 2
        {4096, 4096, false},       // 4097^2
        {65536, 65536, false},     // 65537^2 wraps to 131073 in 32 bits
        {INT32_MAX, INT32_MAX, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.H) + " x " + std::to_string(c.V));
        SMC m;
        m.SetInteger(SMC::propHorzDiv, c.H);
        m.SetInteger(SMC::propVertDiv, c.V);
        SmRefusingBuffer buffer;
        m.BuildMesh(nullptr, nullptr, &buffer);
        if (c.bAsked) {
            ASSERT_EQ(buffer.m_asked.size(), 1u);
            // A grid of one row needs 6 * H indices, here 6 * (2^23 - 1) = 50331642, which still
            // fits in 32 bits.
            EXPECT_EQ(buffer.m_asked[0],
                      (SmRefusingBuffer::Ask{4, uint32_t(6) * uint32_t(c.H), uint32_t(1) << 24}));
        } else {
            EXPECT_TRUE(buffer.m_asked.empty());
        }
        EXPECT_EQ(buffer.GetMeshCount(), 0u);
    }
    // a null buffer is ignored
    SMC m;
    m.BuildMesh(nullptr, nullptr, nullptr);
}

// ---------------------------------------------------------------- properties

TEST(StandardMeshController, RowsChoicesAndValues) {
    SMC m;
    EXPECT_STREQ(m.GetClassName(), "MirelGL::S3DStandardMeshController");
    EXPECT_EQ(std::u16string(m.GetTypeKey()), u"simple_mesh_builder");
    EXPECT_TRUE(m.IsKindOf(&MB::MeshController::m_RuntimeClass));
    EXPECT_TRUE(m.IsKindOf(&SC::Controller::m_RuntimeClass));
    EXPECT_TRUE(m.IsKindOf(&SC::ParameterProperty::m_RuntimeClass));
    // The cast is tried from a base pointer, so it has to find the type through the runtime class
    // and not through the static one.
    SC::Controller* pBase = &m;
    EXPECT_EQ(vslDynamicCast<MB::MeshController>(pBase), &m);
    // A creation function has to be registered, or the class could not be made by name.
    EXPECT_NE(SMC::m_RuntimeClass.m_pfnCreateObject, nullptr);

    ASSERT_EQ(m.GetPropertyCount(), 22);
    struct Row {
        int32_t index;
        const char16_t* key;
        int32_t type;
        uint32_t flags;
        const char16_t* label;
        double lo, hi;
    };
    const Row rows[] = {
        {0, u"shape_type", 9, 0x0D, u"形状", 0, 1},
        {5, u"radius", 6, 0x40, u"スケール", 0, 2},
        {6, u"horz_div", 7, 0, u"経度分割数", 0, 1},
        {8, u"start_latitude", 6, 0x40, u"開始経度", -180, 180},
        {9, u"range_latitude", 6, 0x40, u"経度幅", 0, 360},
        {10, u"start_longitude", 6, 0x40, u"開始緯度", -180, 180},
        {11, u"range_longitude", 6, 0x40, u"緯度幅", 0, 180},
        {12, u"uv_atlas", 9, 0x05, u"アトラス画像参照", 0, 1},
        {13, u"uv_scale", 15, 0, u"UVスケール", 0, 1},
        {14, u"uv_offset", 15, 0, u"UVオフセット", 0, 1},
        {21, u"alpha_right", 6, 0, u"右辺α", 0, 1},
    };
    // The keys that say latitude carry labels that speak of longitude, and the other way round.
    // The labels fit the geometry, where the latitude keys set the angle around the y axis, so do
    // not swap either side to make them match.
    for (const Row& r : rows) {
        SCOPED_TRACE(composer_test::Narrow(r.key));
        EXPECT_EQ(std::u16string(m.GetPropertyKey(r.index)), r.key);
        EXPECT_EQ(m.GetPropertyType(r.index), r.type);
        EXPECT_EQ(m.GetPropertyFlags(r.index), r.flags);
        EXPECT_EQ(std::u16string(m.GetPropertyLabel(r.index)), r.label);
        double lo = 0, hi = 0;
        m.GetPropertyRange(r.index, lo, hi);
        EXPECT_EQ(lo, r.lo);
        EXPECT_EQ(hi, r.hi);
    }
    EXPECT_EQ(std::u16string(m.GetPropertyDescription(SMC::propVertDiv)), u"垂直／ｙ方向分割数");
    EXPECT_EQ(std::u16string(m.GetPageName(0)), u"形状");
    EXPECT_EQ(std::u16string(m.GetPageName(7)), u"形状");

    // shapes compare exactly; an unknown name changes nothing
    EXPECT_EQ(std::u16string(m.GetString(SMC::propShapeType)), u"sphere");
    // Wrong case, a trailing space, empty text and null are all ignored and leave the current
    // shape. The cast on the null is needed so that the list has a single element type.
    for (const char16_t* p : {u"Torus", u"torus ", u"", static_cast<const char16_t*>(nullptr)}) {
        m.SetString(SMC::propShapeType, p);
        EXPECT_EQ(std::u16string(m.GetString(SMC::propShapeType)), u"sphere");
    }
    m.SetString(SMC::propShapeType, u"parabola");
    EXPECT_EQ(std::u16string(m.GetString(SMC::propShapeType)), u"parabola");
    SSystem::SObjectArray<SSystem::SString> choices;
    EXPECT_TRUE(m.ListChoices(SMC::propShapeType, choices));
    ASSERT_EQ(choices.GetLength(), 5u);
    EXPECT_EQ(choices[1]->CompareText(u"cylinder"), 0);
    // The call succeeds without adding or clearing entries, so the five shape names from the call
    // above are still in the array.
    EXPECT_TRUE(m.ListChoices(SMC::propUVAtlas, choices));  // no owner: nothing added
    EXPECT_EQ(choices.GetLength(), 5u);
    EXPECT_FALSE(m.ListChoices(SMC::propRadius, choices));

    // the UV rows: 16 bytes only
    double two[2] = {0, 0};
    // A null buffer asks for the size needed. A buffer of 8 bytes is refused with 0, and the next
    // call with 16 delivers the default scale of 1 for both axes.
    EXPECT_EQ(m.GetValue(nullptr, 0, SMC::propUVScale), 16u);
    EXPECT_EQ(m.GetValue(two, 8, SMC::propUVScale), 0u);
    EXPECT_EQ(m.GetValue(two, 16, SMC::propUVScale), 16u);
    EXPECT_EQ(two[0], 1.0);
    EXPECT_EQ(two[1], 1.0);
    const double set[3] = {0.5, -2.0, 9.0};
    // The size must match exactly: 24 bytes are refused although they would contain the two
    // values.
    EXPECT_EQ(m.SetValue(SMC::propUVOffset, set, 24), 0u);
    EXPECT_EQ(m.SetValue(SMC::propUVOffset, set, 16), 16u);
    EXPECT_EQ(m.GetValue(two, 16, SMC::propUVOffset), 16u);
    EXPECT_EQ(two[0], 0.5);
    EXPECT_EQ(two[1], -2.0);
    SSystem::SString text;
    m.FormatValue(text, SC::typeVector2, SMC::propUVOffset);
    EXPECT_FALSE(text.IsEmpty());

    // colours: bytes in, PackRGB out (top byte cleared)
    EXPECT_EQ(m.GetVector(SMC::propColorMul).x, 255.0);
    // The components are limited to 0 to 255 and rounded with ties to even: -4 becomes 0, and both
    // 127.5 and 128.5 become 128.
    m.SetVector(SMC::propColorMul, S3DVector(-4, 127.5, 128.5));
    const S3DVector c = m.GetVector(SMC::propColorMul);
    EXPECT_EQ(c.x, 0.0);
    EXPECT_EQ(c.y, 128.0);
    EXPECT_EQ(c.z, 128.0);
    // other indices are ignored by the setters
    m.SetReal(SMC::propHorzDiv, 99.0);
    // The typed setters do not convert. An integer given to the real-valued radius is dropped,
    // just like the real given to the division count, so both keep their defaults of 16 and 1.0.
    m.SetInteger(SMC::propRadius, 5);
    EXPECT_EQ(m.GetInteger(SMC::propHorzDiv), 16);
    EXPECT_EQ(m.GetReal(SMC::propRadius), 1.0);
}

// A composition with an atlas sheet (64 x 32) and a 16 x 12 view of it at
// (8, 4), and a mesh buffer item.
class SmAtlasFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // The item goes into the composition before a test attaches a controller, so that atlas
        // names can be resolved as soon as they are set. A failed assertion in SetUp keeps the
        // test body from running.
        m_pItem = new MB();
        ASSERT_TRUE(m_composition.AddItem(&m_composition, m_pItem, u"mesh"));
        SC::CompositionInfo* pInfo = m_composition.GetCompositionInfo();
        auto* pSheet = new MGLImage();
        ASSERT_EQ(pSheet->CreateImage(64, 32, 0x4000001, 32, 0, 1, 0), 0);
        const MGLRect cell = {8, 4, 16, 12};
        // The cell is a view into the sheet, registered as a resource of its own. Naming it has to
        // yield the view's rectangle within the sheet, not the size of the whole image.
        MGLImageObject* pCell = pSheet->NewReference(&cell, -1, 0);
        ASSERT_NE(pCell, nullptr);
        pInfo->m_resources.AddResource(u"sheet", pSheet);
        pInfo->m_resources.AddResource(u"cell", pCell);
    }
    SC::Composition m_composition;
    MB* m_pItem = nullptr;
};

TEST_F(SmAtlasFixture, TextureCoordinatesRunInsideTheAtlasRectangle) {
    auto* pMesh = new SMC();
    m_pItem->AddController(pMesh);
    pMesh->SetString(SMC::propShapeType, u"plane");
    pMesh->SetInteger(SMC::propHorzDiv, 4);
    pMesh->SetInteger(SMC::propVertDiv, 2);
    // The name is resolved here, at the moment it is set, which works because the controller's
    // item is already part of the composition.
    pMesh->SetString(SMC::propUVAtlas, u"cell");
    EXPECT_EQ(std::u16string(pMesh->GetString(SMC::propUVAtlas)), u"cell");
    const double scale[2] = {0.5, 2.0};
    const double offset[2] = {1.0, -3.0};
    pMesh->SetValue(SMC::propUVScale, scale, 16);
    pMesh->SetValue(SMC::propUVOffset, offset, 16);
    SSystem::SObjectArray<SSystem::SString> names;
    EXPECT_TRUE(pMesh->ListChoices(SMC::propUVAtlas, names));
    // The two registered images, the sheet and its cell, are the choices.
    EXPECT_EQ(names.GetLength(), 2u);

    m_pItem->Prepare(nullptr);
    m_pItem->OnLayerPass(nullptr, s3dLayerPrerender);
    SmKeeper keeper;
    m_pItem->GetVertexBuffer().RenderBufferTo(&keeper, 0, 0, -1, 0, nullptr, nullptr);
    ASSERT_EQ(keeper.m_meshes.size(), 1u);
    const SmMesh& m = keeper.m_meshes[0];
    // Texture coordinates are in pixels of the sheet here and not in the range 0 to 1. Along a row
    // u is 8 + 1 + 2 * j, so 9, 11, 13, 15, 17, and down the rows v is 4 - 3 + 12 * i, so 1, 13,
    // 25.
    for (uint32_t i = 0; i <= 2; ++i) {
        for (uint32_t j = 0; j <= 4; ++j) {
            // u = x + offset + j * w * scale / H, v = y + offset + i * h * scale / V
            EXPECT_EQ(m.uv[2 * (i * 5 + j)], float(8 + 1.0 + j * 16 * 0.5 / 4)) << i << j;
            EXPECT_EQ(m.uv[2 * (i * 5 + j) + 1], float(4 - 3.0 + i * 12 * 2.0 / 2)) << i << j;
        }
    }
}

TEST_F(SmAtlasFixture, LinkingDoesNotRefreshTheAtlas) {
    // named before the owner reaches the composition: (0, 0, 1, 1) stays,
    // also after linking, until the name is set again
    auto* pItem = new MB();
    auto* pMesh = new SMC();
    pItem->AddController(pMesh);
    // The item is not in a composition yet, so the name is stored but finds no image.
    pMesh->SetString(SMC::propUVAtlas, u"sheet");
    ASSERT_TRUE(m_composition.AddItem(&m_composition, pItem, u"late"));
    m_composition.LinkAll(&m_composition);
    // A width of 1 is the unit rectangle: linking resolved nothing for the atlas.
    EXPECT_EQ(pMesh->GetAtlas().width, 1);
    pMesh->SetString(SMC::propUVAtlas, u"sheet");  // the same name: nothing
    EXPECT_EQ(pMesh->GetAtlas().width, 1);
    // Clearing the name first makes the next call a real change, and only a change looks the image
    // up.
    pMesh->SetString(SMC::propUVAtlas, u"");
    pMesh->SetString(SMC::propUVAtlas, u"sheet");
    EXPECT_EQ(pMesh->GetAtlas().width, 64);
    EXPECT_EQ(pMesh->GetAtlas().height, 32);
    // a name that does not resolve keeps the rectangle
    pMesh->SetString(SMC::propUVAtlas, u"missing");
    EXPECT_EQ(pMesh->GetAtlas().width, 64);
    // Null counts as no name and brings the unit rectangle back, in contrast to a name that is not
    // found, which leaves the last rectangle in place.
    pMesh->SetString(SMC::propUVAtlas, nullptr);
    EXPECT_EQ(pMesh->GetAtlas().width, 1);
    EXPECT_EQ(std::u16string(pMesh->GetString(SMC::propUVAtlas)), u"");
}

TEST(StandardMeshController, ReadAndWrittenThroughTheLoader) {
    const std::string text =
        "<composition id=\"\" frame_rate=\"60\" frame_rate_denominator=\"1\"><children>"
        "<mesh_buffer id=\"m\"><dynamic_mesh value=\"static\"/><controllers>"
        "<simple_mesh_builder id=\"g\"><shape_type value=\"torus\"/>"
        "<horz_div value=\"-3\"/><vert_div value=\"6\"/><range_longitude value=\"360\"/>"
        "<uv_scale value=\"2 0.5\"/><back_face value=\"true\"/>"
        "</simple_mesh_builder></controllers></mesh_buffer>"
        "</children></composition>";
    auto document = composer_test::ReadXml(text);
    // The document is held in a local variable for the whole load, as the loader is handed a
    // reference to its root element.
    S3DCompositionLoader loader;
    std::unique_ptr<SC::Composition> pComposition(
        loader.Load(*composer_test::RootElement(*document)));
    ASSERT_NE(pComposition, nullptr);
    auto* pItem = vslDynamicCast<MB>(pComposition->FindItem(u"m"));
    ASSERT_NE(pItem, nullptr);
    auto* pMesh = vslDynamicCast<SMC>(pItem->GetController(0));
    ASSERT_NE(pMesh, nullptr);
    // The -3 from the document is raised to 1, so the lower bound applies to loaded values as well
    // as to direct calls.
    EXPECT_EQ(pMesh->GetInteger(SMC::propHorzDiv), 1);
    EXPECT_EQ(pMesh->GetInteger(SMC::propVertDiv), 6);
    double scale[2] = {};
    pMesh->GetValue(scale, 16, SMC::propUVScale);
    EXPECT_EQ(scale[0], 2.0);
    EXPECT_EQ(scale[1], 0.5);
    // The static mode needs no layer pass: the grid is in the buffer after this step alone. One by
    // six divisions give 2 * 7 = 14 vertices.
    pItem->Prepare(nullptr);
    ASSERT_EQ(pItem->GetVertexBuffer().GetMeshCount(), 1u);
    EXPECT_EQ(pItem->GetVertexBuffer().GetTotalVertexCount(), 14u);

    SSystem::SXMLDocument out;
    // The controller writes itself on its own here. The shape and the UV scale both differ from
    // their defaults, so they have to appear in the text.
    pMesh->WriteXML(nullptr, out);
    const std::string written = composer_test::XmlText(out);
    EXPECT_NE(written.find("torus"), std::string::npos) << written;
    EXPECT_NE(written.find("uv_scale"), std::string::npos) << written;
}

}  // namespace
