// The kind tests of the collision shapes: triangle data, the mesh tests in
// both forms, and the sphere, box, segment and point tests.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <random>

#include "common/scene/collision/s3d_collision.h"
#include "s3d_collision_test_util.h"

namespace {

using CollisionTest::CubeMesh;
using CollisionTest::Mesh;
using CollisionTest::ShapeHolder;
using CollisionTest::SseScope;
using MirelGL::S3DCollision;
using MirelGL::S3DCollisionContact;

// Checks the per-kind tests of the collision shapes directly, without a buffer, tree or filter
// around them. Shapes come either from a triangle list held by a ShapeHolder or from a zeroed
// record with scale 1, and points, directions and radii are given in the shape's own units. The
// sweep tests treat the contact record as input as well as output: m_distance holds the best
// distance so far, and a hit has to respect it. Mesh cases run under both SseScope settings with
// one set of expected answers, and the last test compares the two mesh forms bit for bit on random
// triangles.
S3DCollision::Shape ShapesTestPlain(uint32_t kind) {
    S3DCollision::Shape s{};
    s.kind = kind;
    s.scale = 1.0f;
    return s;
}

// The level is the base-two logarithm of the group size minus 2, so it starts at -2 for groups of
// one triangle and reaches 3 for groups of 32. The table places counts on both sides of the steps
// at 4, 16, 64, 256 and 1024; an empty mesh counts as level 0.
TEST(S3DCollisionShapes, GroupSizes) {
    struct Case {
        uint32_t n;
        uint32_t perGroup;
    } cases[] = {{0, 4},  {1, 1},  {3, 1},   {4, 2},    {15, 2},    {16, 4},
                 {63, 4}, {64, 8}, {255, 8}, {256, 16}, {1023, 16}, {1024, 32}};
    for (const Case& c : cases) {
        const int32_t level = S3DCollision::CalcTriangleGroupLevel(c.n);
        EXPECT_EQ(1u << (level + 2), c.perGroup) << c.n;
    }
    // Three triangles in groups of one need 3 spheres and fit one block; 64 triangles in groups of
    // 8 need 8 spheres and take two, which agrees with four spheres to a block.
    EXPECT_EQ(S3DCollision::GroupSphereBlockCount(3, S3DCollision::CalcTriangleGroupLevel(3)), 1u);
    EXPECT_EQ(S3DCollision::GroupSphereBlockCount(64, S3DCollision::CalcTriangleGroupLevel(64)),
              2u);
}

// The three cases list one triangle from different starting corners, so the stored A, B, C and
// normal must come out equal and only the rotation may differ. Rotation is the index of the input
// corner that became A, the one opposite the longest edge: in the second case the edge V1V2 is
// longest, A is V0 and the rotation is 0. Whoever maps stored corners back to the caller's
// vertices depends on it.
TEST(S3DCollisionShapes, RotationKeepsWindingAndNormal) {
    // Longest edge V0V1: A = V2, B = V0, C = V1, rotation 2; normal +z.
    struct Case {
        float v[3][3];
        uint32_t rotation;
    } cases[] = {
        {{{0, 0, 0}, {4, 0, 0}, {2, 1, 0}}, 2},  // longest V0V1
        {{{2, 1, 0}, {0, 0, 0}, {4, 0, 0}}, 0},  // longest V1V2
        {{{4, 0, 0}, {2, 1, 0}, {0, 0, 0}}, 1},  // longest V2V0
    };
    for (const Case& c : cases) {
        Mesh m;
        m.Triangle(c.v[0], c.v[1], c.v[2]);
        ShapeHolder h(m);
        // The first index of f is the field and the second the lane: fields 0, 3 and 6 start the
        // corners A, B and C, and field 11 is the z component of the normal.
        const S3DCollision::TriangleBlock& b = h.Shape()->triangles[0];
        EXPECT_EQ(b.Rotation(0), c.rotation);
        EXPECT_FLOAT_EQ(b.f[0][0], 2.0f);  // A is the apex (2, 1, 0)
        EXPECT_FLOAT_EQ(b.f[1][0], 1.0f);
        EXPECT_FLOAT_EQ(b.f[11][0], 1.0f);  // normal +z
        EXPECT_FLOAT_EQ(b.f[3][0], 0.0f);   // B = (0, 0, 0)
        EXPECT_FLOAT_EQ(b.f[6][0], 4.0f);   // C = (4, 0, 0)
        // Lanes beyond the one triangle stay zero.
        for (int f = 0; f < 18; ++f) {
            EXPECT_EQ(b.f[f][1], 0.0f);
        }
    }
}

TEST(S3DCollisionShapes, IndexOutsideTheVerticesIsAZeroLane) {
    Mesh m;
    const float a[3] = {0, 0, 0}, b[3] = {1, 0, 0}, c[3] = {0, 1, 0};
    m.Triangle(a, b, c);
    // The indices are appended directly because Triangle adds its own vertices and could not
    // produce an index without one. The bad triangle keeps its lane, so the numbering of the
    // triangles stays that of the index list.
    m.indices.insert(m.indices.end(), {0, 1, 1000});  // past the 3 vertices
    ShapeHolder h(m);
    const S3DCollision::TriangleBlock& blk = h.Shape()->triangles[0];
    for (int f = 0; f < 18; ++f) {
        EXPECT_EQ(blk.f[f][1], 0.0f) << f;
    }
    for (bool bSse : {false, true}) {
        SseScope sse(bSse);
        S3DCollisionContact contact;
        const float q[3] = {0.0f, 0.0f, 0.05f};
        // The zero lane is never reported, even by a contact test whose
        // sphere reaches the origin it sits at.
        const float far[3] = {-0.5f, -0.5f, 0.0f};
        EXPECT_FALSE(S3DCollision::ContactShape(h.Shape(), far, 0.3f, &contact));
        // The centre is 0.05 above the corner at the origin, within the radius of 0.1, so the
        // valid triangle in lane 0 has to answer although its neighbour lane is zero.
        ASSERT_TRUE(S3DCollision::ContactShape(h.Shape(), q, 0.1f, &contact));
        EXPECT_EQ(contact.m_primitive, 0u);
    }
}

// For a mesh the distance is where the centre meets the triangle's plane, and the radius does not
// shorten it: from z = 5 the answer is 5 with r = 0.1 and with r = 0.5. The radius widens the
// triangle sideways instead. At x = 0.8, y = 0 the path passes about 0.27 outside the slanted
// edge, which r = 0.5 covers; at x = 2 it passes about 1.34 outside and misses.
TEST(S3DCollisionShapes, MeshSweepCases) {
    Mesh m;
    const float a[3] = {-1, -1, 0}, b[3] = {1, -1, 0}, c[3] = {0, 1, 0};
    m.Triangle(a, b, c);  // index 0
    m.Triangle(a, b, c);  // index 1, at the same distance
    ShapeHolder h(m);
    struct Case {
        const char* name;
        float S[3];
        float E[3];
        float r;
        // The limit on a hit is this value and not the path's length. The path from z = 2 to z =
        // 1.5 is 0.5 long and still reports 2, while a preset of 4 rejects the crossing at 5. A
        // caller that wants hits within the path has to bound the distance itself.
        float preset;  // m_distance before the test
        bool hit;
        float distance;
    } cases[] = {
        {"head on", {0, 0, 5}, {0, 0, -5}, 0.1f, 1e30f, true, 5.0f},
        {"along the plane", {-5, 0, 0}, {5, 0, 0}, 0.5f, 1e30f, false, 0},
        {"short path, hit beyond its end", {0, 0, 2}, {0, 0, 1.5f}, 0.1f, 1e30f, true, 2.0f},
        {"beyond the preset distance", {0, 0, 5}, {0, 0, -5}, 0.1f, 4.0f, false, 0},
        {"past the edge but within r", {0.8f, 0, 5}, {0.8f, 0, -5}, 0.5f, 1e30f, true, 5.0f},
        {"past the edge beyond r", {2.0f, 0, 5}, {2.0f, 0, -5}, 0.5f, 1e30f, false, 0},
        {"zero length", {0, 0, 1}, {0, 0, 1}, 0.5f, 1e30f, false, 0},
    };
    for (bool bSse : {false, true}) {
        SseScope sse(bSse);
        for (const Case& k : cases) {
            S3DCollisionContact contact;
            contact.m_distance = k.preset;
            const bool hit = S3DCollision::SweepShape(h.Shape(), k.S, k.E, k.r, &contact);
            EXPECT_EQ(hit, k.hit) << k.name << " sse " << bSse;
            if (hit && k.hit) {
                EXPECT_FLOAT_EQ(contact.m_distance, k.distance) << k.name;
                EXPECT_EQ(contact.m_primitive, 0u) << k.name;  // lower index of equals
                EXPECT_EQ(contact.m_triangleBlock, &h.Shape()->triangles[0]);
            }
        }
    }
}

// A contact stops at the first triangle that passes instead of looking for the nearest. Both lie
// within 0.5 of the origin, at 0.4 and 0.1, and triangle 0 is the one reported. Code that needs
// the closest surface can't take it from this test.
TEST(S3DCollisionShapes, MeshContactTakesTheFirstInGroupOrder) {
    Mesh m;
    // Triangle 0 at z = 0.4 (farther), triangle 1 at z = 0.1 (nearer).
    const float a[3] = {-1, -1, 0.4f}, b[3] = {1, -1, 0.4f}, c[3] = {0, 1, 0.4f};
    const float d[3] = {-1, -1, 0.1f}, e[3] = {1, -1, 0.1f}, f[3] = {0, 1, 0.1f};
    m.Triangle(a, b, c);
    m.Triangle(d, e, f);
    ShapeHolder h(m);
    for (bool bSse : {false, true}) {
        SseScope sse(bSse);
        S3DCollisionContact contact;
        const float q[3] = {0, 0, 0};
        ASSERT_TRUE(S3DCollision::ContactShape(h.Shape(), q, 0.5f, &contact));
        EXPECT_EQ(contact.m_primitive, 0u);
        EXPECT_FLOAT_EQ(contact.m_point[2], 0.4f);
        EXPECT_FLOAT_EQ(contact.m_normal[2], 1.0f);
        EXPECT_FLOAT_EQ(contact.m_triangleNormal[2], 1.0f);
        // Beyond the edge by more than 0.1 r: the in-triangle test refuses.
        const float side[3] = {0, -1.2f, 0.3f};
        // The centre is 0.1 and 0.2 from the two planes, well within r, so the planes alone would
        // accept it. It lies 0.2 past the edge at y = -1, and 0.1 r is just 0.05.
        EXPECT_FALSE(S3DCollision::ContactShape(h.Shape(), side, 0.5f, &contact));
    }
}

// The overlap test treats the mesh as a convex solid, so the middle of the cube counts as inside
// even with radius 0, where no face is near. Outside, the radius has to bridge the gap to the face
// at 1: from 1.2 the gap is 0.2, too much for 0.1 but not for 0.25.
TEST(S3DCollisionShapes, ConvexMeshOverlap) {
    ShapeHolder cube(CubeMesh());
    struct Case {
        float q[3];
        float r;
        bool inside;
    } cases[] = {
        {{0, 0, 0}, 0.0f, true},     {{0.999f, 0, 0}, 0.0f, true}, {{1.2f, 0, 0}, 0.1f, false},
        {{1.2f, 0, 0}, 0.25f, true}, {{0, -3, 0}, 1.0f, false},    {{0, 0, 1.9f}, 1.0f, true},
    };
    for (const Case& c : cases) {
        S3DCollisionContact contact;
        EXPECT_EQ(S3DCollision::OverlapShape(cube.Shape(), c.q, c.r, &contact), c.inside)
            << c.q[0] << "," << c.q[1] << "," << c.q[2];
    }
    // With no triangles there is no face to put the centre outside, so an empty mesh overlaps any
    // centre, even a distant one with radius 0. The record must still name the shape.
    ShapeHolder empty{Mesh{}};
    S3DCollisionContact contact;
    const float far[3] = {1e6f, -1e6f, 3};
    EXPECT_TRUE(S3DCollision::OverlapShape(empty.Shape(), far, 0.0f, &contact));
    EXPECT_EQ(contact.m_shape, empty.Shape());
}

TEST(S3DCollisionShapes, SphereSweepAndContact) {
    S3DCollision::Shape s = ShapesTestPlain(S3DCollision::shapeSphere);
    s.radius = 1.0f;
    // From inside: a hit at the start, distance <= 0, normal from the centre
    // to the start.
    {
        S3DCollisionContact c;
        const float S[3] = {0.5f, 0, 0}, E[3] = {5, 0, 0};
        // The start is 0.5 from the centre of a sphere of radius 1. The reported point is the
        // start itself and is not moved to the surface.
        ASSERT_TRUE(S3DCollision::SweepShape(&s, S, E, 0.0f, &c));
        EXPECT_LE(c.m_distance, 0.0f);
        EXPECT_FLOAT_EQ(c.m_point[0], 0.5f);
        EXPECT_FLOAT_EQ(c.m_normal[0], 1.0f);
    }
    // From outside: distance to the touching centre.
    {
        S3DCollisionContact c;
        const float S[3] = {-5, 0, 0}, E[3] = {5, 0, 0};
        // Unlike the mesh, the sphere is grown by the radius: the centre stops at x = -1.5, which
        // is 3.5 from the start at -5.
        ASSERT_TRUE(S3DCollision::SweepShape(&s, S, E, 0.5f, &c));
        EXPECT_FLOAT_EQ(c.m_distance, 3.5f);
        EXPECT_FLOAT_EQ(c.m_normal[0], -1.0f);
    }
    // Contact from outside within r: the query centre itself; from inside:
    // the surface point along the normal.
    {
        S3DCollisionContact c;
        const float q[3] = {0, 1.2f, 0};
        ASSERT_TRUE(S3DCollision::ContactShape(&s, q, 0.5f, &c));
        EXPECT_FLOAT_EQ(c.m_point[1], 1.2f);
        EXPECT_FLOAT_EQ(c.m_normal[1], 1.0f);
        const float in[3] = {0, 0, -0.25f};
        ASSERT_TRUE(S3DCollision::ContactShape(&s, in, 0.1f, &c));
        EXPECT_FLOAT_EQ(c.m_point[2], -1.0f);
        EXPECT_FLOAT_EQ(c.m_normal[2], -1.0f);
        // At the very centre the normal has no direction: +x, not NaN.
        const float centre[3] = {0, 0, 0};
        ASSERT_TRUE(S3DCollision::ContactShape(&s, centre, 0.1f, &c));
        EXPECT_FLOAT_EQ(c.m_normal[0], 1.0f);
        EXPECT_FLOAT_EQ(c.m_point[0], 1.0f);
        const float out[3] = {0, 2, 0};
        EXPECT_FALSE(S3DCollision::ContactShape(&s, out, 0.5f, &c));
    }
}

// The box is the cube from -1 to 1 in shape units, and uneven half sizes come from the shape's
// matrix. A start inside gives distance 0 and the face of the largest coordinate, with its sign:
// (0.5, 0.2, 0) gives +x. From outside the centre must cross a face plane, and the radius widens
// the face sideways only: at y = 1.3 a radius of 0.5 reaches, since 1.3 < 1.5, and at 1.6 it does
// not.
TEST(S3DCollisionShapes, BoxSweepCases) {
    S3DCollision::Shape s = ShapesTestPlain(S3DCollision::shapeBox);
    // The bounding radius has to enclose the cube's corners, which are the square root of 3, about
    // 1.73, from the centre.
    s.radius = 2.0f;
    struct Case {
        const char* name;
        float S[3];
        float E[3];
        float r;
        bool hit;
        float distance;
        float normal[3];
    } cases[] = {
        {"inside, x", {0.5f, 0.2f, 0}, {5, 5, 5}, 0.0f, true, 0, {1, 0, 0}},
        {"inside, tie of x and y takes y", {-0.5f, -0.5f, 0.1f}, {5, 5, 5}, 0, true, 0, {0, -1, 0}},
        {"inside, zero length", {0.1f, 0.2f, 0.9f}, {0.1f, 0.2f, 0.9f}, 0, true, 0, {0, 0, 1}},
        {"outside, zero length", {3, 0, 0}, {3, 0, 0}, 0, false, 0, {}},
        {"head on", {5, 0, 0}, {-5, 0, 0}, 0.0f, true, 4.0f, {1, 0, 0}},
        {"face widened by r", {5, 1.3f, 0}, {-5, 1.3f, 0}, 0.5f, true, 4.0f, {1, 0, 0}},
        {"beyond the widening", {5, 1.6f, 0}, {-5, 1.6f, 0}, 0.5f, false, 0, {}},
        {"ends within r of the face, not crossing", {0, 0, 3}, {0, 0, 1.2f}, 0.5f, false, 0, {}},
        {"diagonal: the entry face",
         {3, 5, 0},
         {-3, -1, 0},
         0.0f,
         true,
         4.0f * 1.4142135f,
         {0, 1, 0}},
    };
    // Two crossings within the path lie on their faces: the slab entry (the
    // x face at 2 sqrt 2) is the one reported, and a best distance below it
    // leaves no hit rather than the earlier crossing of the y plane.
    {
        // The path falls by equal steps in x and y. It meets y = 1 at x = 1.5, after 1.5 sqrt 2 or
        // about 2.12, which is within the widened face of 1.6. It meets x = 1 at y = 0.5, after
        // about 2.83.
        const float S[3] = {3, 2.5f, 0}, E[3] = {-3, -3.5f, 0};
        S3DCollisionContact fresh;
        ASSERT_TRUE(S3DCollision::SweepShape(&s, S, E, 0.6f, &fresh));
        EXPECT_EQ(fresh.m_normal[0], 1.0f);
        EXPECT_NEAR(fresh.m_distance, 2.0f * 1.4142135f, 1e-5f);
        S3DCollisionContact closer;
        // The limit of 2.5 lies between the two crossings, so it tells a test that picks its face
        // first from one that falls back to the nearer crossing. A miss must leave the caller's
        // distance as it was.
        closer.m_distance = 2.5f;
        EXPECT_FALSE(S3DCollision::SweepShape(&s, S, E, 0.6f, &closer));
        EXPECT_EQ(closer.m_distance, 2.5f);
    }
    for (const Case& k : cases) {
        S3DCollisionContact c;
        const bool hit = S3DCollision::SweepShape(&s, k.S, k.E, k.r, &c);
        EXPECT_EQ(hit, k.hit) << k.name;
        if (hit && k.hit) {
            EXPECT_NEAR(c.m_distance, k.distance, 1e-5f) << k.name;
            for (int i = 0; i < 3; ++i) {
                EXPECT_EQ(c.m_normal[i], k.normal[i]) << k.name;
            }
        }
    }
}

TEST(S3DCollisionShapes, SegmentsAndPoints) {
    const float A[3] = {0, 0, 0}, B[3] = {4, 0, 0};
    struct Capsule {
        float q[3];
        float R;
        bool inside;
    } capsules[] = {
        {{2, 0.5f, 0}, 0.5f, true},    {{2, 0.6f, 0}, 0.5f, false}, {{-0.4f, 0, 0}, 0.5f, true},
        {{4.4f, 0.2f, 0}, 0.5f, true}, {{4.6f, 0, 0}, 0.5f, false},
    };
    for (const Capsule& c : capsules) {
        // A point exactly on the surface, 0.5 from the axis, counts as inside. Past the ends the
        // distance is taken to the end point: (4.4, 0.2) is about 0.45 from B and inside.
        EXPECT_EQ(S3DCollision::TestPointCapsule(A, B, c.R, c.q), c.inside) << c.q[0];
    }
    S3DCollisionContact c;
    const float q[3] = {2, 0.3f, 0};
    ASSERT_TRUE(S3DCollision::FindSegmentContact(A, B, 0.5f, q, &c));
    EXPECT_FLOAT_EQ(c.m_point[0], 2.0f);
    EXPECT_FLOAT_EQ(c.m_point[1], 0.5f);
    EXPECT_FLOAT_EQ(c.m_normal[1], 1.0f);

    // Side of the capsule: the centre moving down onto the segment.
    const float S[3] = {2, 3, 0}, u[3] = {0, -1, 0};
    S3DCollisionContact side;
    // The argument order differs between the two sweeps: the segment form takes its geometry and
    // radius first and the path last, the point form takes the path first. The direction u must
    // have length 1, as the results are distances along it.
    ASSERT_TRUE(S3DCollision::SweepSphereToSegment(A, B, 0.5f, &side, 10.0f, S, u));
    EXPECT_FLOAT_EQ(side.m_distance, 2.5f);
    EXPECT_FLOAT_EQ(side.m_normal[1], 1.0f);
    // Parallel to the segment: only the end points, A first.
    const float S2[3] = {-3, 0, 0}, u2[3] = {1, 0, 0};
    S3DCollisionContact end;
    // A is met at 3 - 0.5 = 2.5 and B would be met at 6.5, so the nearer end has to win although
    // the path of 10 reaches both.
    ASSERT_TRUE(S3DCollision::SweepSphereToSegment(A, B, 0.5f, &end, 10.0f, S2, u2));
    EXPECT_FLOAT_EQ(end.m_distance, 2.5f);
    // Already within R of the interior: a hit at the start, t <= 0.
    const float S3[3] = {2, 0.2f, 0}, u3[3] = {0, 0, 1};
    S3DCollisionContact inside;
    ASSERT_TRUE(S3DCollision::SweepSphereToSegment(A, B, 0.5f, &inside, 1.0f, S3, u3));
    EXPECT_LE(inside.m_distance, 0.0f);
    EXPECT_FLOAT_EQ(inside.m_point[1], 0.2f);

    // A point at the start: distance 0, normal +x; equal distances: the
    // later point replaces.
    S3DCollisionContact at;
    const float P[3] = {2, 3, 0};
    ASSERT_TRUE(S3DCollision::SweepSphereToPoint(S, u, 5.0f, P, 0.5f, &at));
    EXPECT_EQ(at.m_distance, 0.0f);
    EXPECT_EQ(at.m_normal[0], 1.0f);
    S3DCollisionContact ahead;
    const float P2[3] = {2, 0, 0};
    ASSERT_TRUE(S3DCollision::SweepSphereToPoint(S, u, 5.0f, P2, 0.5f, &ahead));
    EXPECT_FLOAT_EQ(ahead.m_distance, 2.5f);
    // The record still holds the distance 2.5 from the call before, so the second hit is an exact
    // tie. The marker 7 has to be overwritten with 0 to show that the tie was accepted; a mesh
    // sweep keeps the earlier triangle instead.
    ahead.m_primitive = 7;
    ASSERT_TRUE(S3DCollision::SweepSphereToPoint(S, u, 5.0f, P2, 0.5f, &ahead));
    EXPECT_EQ(ahead.m_primitive, 0u);
    // The path ends before the point.
    S3DCollisionContact shortPath;
    EXPECT_FALSE(S3DCollision::SweepSphereToPoint(S, u, 2.0f, P2, 0.5f, &shortPath));
}

// Every answer field, bit for bit.
bool ShapesTestSameAnswer(const S3DCollisionContact& a, const S3DCollisionContact& b) {
    // Comparing bytes is stricter than comparing floats: it tells 0 from -0, and it accepts two
    // NaNs with the same bits.
    const auto same = [](const float* x, const float* y, int n) {
        return std::memcmp(x, y, sizeof(float) * n) == 0;
    };
    return same(a.m_localPoint, b.m_localPoint, 3) && same(a.m_point, b.m_point, 3) &&
           same(a.m_triangleNormal, b.m_triangleNormal, 3) && same(a.m_normal, b.m_normal, 3) &&
           same(&a.m_distance, &b.m_distance, 1) && a.m_primitive == b.m_primitive &&
           a.m_shape == b.m_shape && a.m_triangleBlock == b.m_triangleBlock;
}

// Random meshes: both forms give the same bits in every answer field.
void ShapesTestCompareForms(const ShapeHolder& h, std::mt19937& rng, float extent) {
    std::uniform_real_distribution<float> pos(-extent, extent);
    std::uniform_real_distribution<float> rad(0.0f, extent * 0.3f);
    for (int k = 0; k < 200; ++k) {
        const float q[3] = {pos(rng), pos(rng), pos(rng)};
        const float E[3] = {pos(rng), pos(rng), pos(rng)};
        const float r = rad(rng);
        S3DCollisionContact plain, sse;
        // The two forms are called directly, so the SseScope setting plays no part here. The
        // records are compared after a miss as well, which means that both forms must leave the
        // same values behind then.
        const bool b1 = S3DCollision::MeshContactPlain(h.Shape(), q, r, &plain);
        const bool b2 = S3DCollision::MeshContactSse(h.Shape(), q, r, &sse);
        ASSERT_EQ(b1, b2);
        ASSERT_TRUE(ShapesTestSameAnswer(plain, sse)) << k;
        float d[3] = {E[0] - q[0], E[1] - q[1], E[2] - q[2]};
        const float L = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
        // The sweeps take a unit direction, so a path of length 0 has to be left out before the
        // division. The negated comparison also catches a NaN length.
        if (!(L > 0.0f)) {
            continue;
        }
        const float u[3] = {d[0] / L, d[1] / L, d[2] / L};
        S3DCollisionContact sp, ss;
        const bool s1 = S3DCollision::MeshSweepPlain(h.Shape(), q, u, L, r, &sp);
        const bool s2 = S3DCollision::MeshSweepSse(h.Shape(), q, u, L, r, &ss);
        ASSERT_EQ(s1, s2);
        ASSERT_TRUE(ShapesTestSameAnswer(sp, ss)) << k;
    }
}

TEST(S3DCollisionShapes, SseAndPlainFormsAreBitEqual) {
    std::mt19937 rng(1234);
    // By the steps of the group size these counts use every size from 1 to 32: 1 to 3 give groups
    // of one, 5 to 15 groups of two, 16 and 17 groups of four, 64 to 255 groups of eight, 1000
    // groups of 16 and 5000 groups of 32. Odd counts also leave lanes unfilled.
    const uint32_t sizes[] = {1, 2, 3, 5, 7, 15, 16, 17, 64, 100, 255, 1000, 5000};
    for (uint32_t n : sizes) {
        Mesh m;
        std::uniform_real_distribution<float> pos(-10.0f, 10.0f);
        // Three values in ten make a triangle without area, where normals and edge terms divide by
        // zero or nearly so and the two forms could most easily part.
        std::uniform_int_distribution<int> kind(0, 9);
        for (uint32_t i = 0; i < n; ++i) {
            float a[3] = {pos(rng), pos(rng), pos(rng)};
            float b[3] = {a[0] + pos(rng) * 0.2f, a[1] + pos(rng) * 0.2f, a[2] + pos(rng) * 0.2f};
            float c[3] = {a[0] + pos(rng) * 0.2f, a[1] + pos(rng) * 0.2f, a[2] + pos(rng) * 0.2f};
            switch (kind(rng)) {
                case 0:  // a point
                    std::memcpy(b, a, sizeof(a));
                    std::memcpy(c, a, sizeof(a));
                    break;
                case 1:  // collinear
                    for (int j = 0; j < 3; ++j) {
                        c[j] = a[j] + (b[j] - a[j]) * 0.5f;
                    }
                    break;
                case 2:  // two equal corners
                    std::memcpy(c, b, sizeof(b));
                    break;
                default:
                    break;
            }
            m.Triangle(a, b, c);
        }
        ShapeHolder h(m);
        // Corners lie within 10 + 0.2 * 10 = 12 of the origin on each axis, so the queries cover
        // the whole mesh.
        ShapesTestCompareForms(h, rng, 12.0f);
    }
}

}  // namespace
