// The collision buffer: its records, the state it copies into shapes, the
// filter, the transforms of the queries and the render-buffer operations it
// overrides.
#include "common/scene/collision/s3d_collision.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "s3d_collision_test_util.h"

namespace {

using CollisionTest::CubeMesh;
using CollisionTest::Mesh;
using CollisionTest::SseScope;
using MirelGL::S3DCollider;
using MirelGL::S3DCollision;
using MirelGL::S3DCollisionContact;

// Tests the collision buffer as a whole: what adding a shape records, which shapes a query may
// see, and how answers are carried back into collider coordinates. The buffer's public groups,
// margin and owner tag and its current transformation are copied into a shape when it is added, so
// each test sets them before the Add call. Queries then run through the sweep and contact helpers
// or the member functions, with a contact record that carries the filter in and the answer out.
// The later tests cover meshes, strips, lines and nested buffers entered through the render-buffer
// interface, and what updating and clearing do to the shapes.
const float kOrigin[3] = {0, 0, 0};

// The path is in doubles while the radius and the answer are floats; the record is passed on
// untouched, so filter settings made by the caller take effect.
bool BufferTestSweep(S3DCollision& b, double x0, double y0, double z0, double x1, double y1,
                     double z1, float r, S3DCollisionContact* c) {
    const double S[3] = {x0, y0, z0};
    const double E[3] = {x1, y1, z1};
    return b.FindSweptSphereContact(S, E, r, c);
}

bool BufferTestContact(S3DCollision& b, double x, double y, double z, float r,
                       S3DCollisionContact* c) {
    const double q[3] = {x, y, z};
    return b.FindSphereContact(q, r, c);
}

// The buffer is both a render buffer and a collider, and its runtime class has to admit to the
// classes of both branches. A MeshObject is a collider alone.
TEST(S3DCollision, ClassRecordsAndCasts) {
    S3DCollision b;
    EXPECT_STREQ(b.GetClassName(), "MirelGL::S3DCollision");
    for (const VSLRuntimeClass* p :
         {&S3DCollision::m_RuntimeClass, &MirelGL::S3DRenderBuffer::m_RuntimeClass,
          &MirelGL::S3DRenderBufferInterface::m_RuntimeClass, &SSystem::SObject::m_RuntimeClass,
          &VSLObject::m_RuntimeClass, &S3DCollider::m_RuntimeClass}) {
        EXPECT_TRUE(b.IsKindOf(p)) << p->m_pszClassName;
    }
    MirelGL::S3DRenderBufferInterface* pBuffer = &b;
    // The two bases may sit at different addresses within the object, so the cast from the
    // render-buffer side has to yield the adjusted collider pointer. A plain reinterpretation of
    // the pointer would fail this comparison.
    EXPECT_EQ(vslDynamicCast<S3DCollider>(pBuffer), static_cast<S3DCollider*>(&b));
    EXPECT_EQ(vslDynamicCast<S3DCollision>(pBuffer), &b);
    S3DCollider* pCollider = b.GetCollider();
    EXPECT_STREQ(S3DCollider::m_RuntimeClass.m_pszClassName, "MirelGL::S3DCollider");
    EXPECT_TRUE(pCollider->IsKindOf(&S3DCollider::m_RuntimeClass));
    S3DCollision::MeshObject mesh;
    EXPECT_TRUE(mesh.IsKindOf(&S3DCollider::m_RuntimeClass));
    EXPECT_FALSE(mesh.IsKindOf(&S3DCollision::m_RuntimeClass));
}

// These values make a fresh record a search without restrictions: the distance is too large to
// exclude a hit, every group is included and none excluded.
TEST(S3DCollision, ContactDefaults) {
    S3DCollisionContact c;
    EXPECT_EQ(c.m_distance, 1e30f);
    EXPECT_EQ(c.m_shapeId, ~0u);
    EXPECT_EQ(c.m_shapeEntry, ~0u);
    EXPECT_EQ(c.m_primitive, ~0u);
    EXPECT_EQ(c.m_shape, nullptr);
    EXPECT_EQ(c.m_excludeGroups, 0u);
    EXPECT_EQ(c.m_includeGroups, ~uint64_t(0));
    // The default is the record's own address, since a shape's default owner tag is 0. If this
    // were 0 as well, a fresh record would skip every shape that was added without an owner.
    EXPECT_EQ(c.m_ignoreOwner, reinterpret_cast<uintptr_t>(&c));
    EXPECT_EQ(c.m_normal[0], 0.0f);
    S3DCollision b;
    EXPECT_EQ(b.m_groups, 0x200000u);
    EXPECT_EQ(b.m_ownerTag, 0u);
    EXPECT_EQ(b.m_margin, 0.0f);
}

// A shape is seen if its groups share a bit with the include mask and none with the exclude mask,
// its owner differs from the ignored one, and it is not in the ignore list. Exclusion wins: groups
// 0x600000 meet a full include mask but are dropped because of the bit 0x400000. A shape without
// group bits can't meet any include mask. Bit 40 checks that the masks keep their full 64 bits.
TEST(S3DCollision, Filter) {
    struct Case {
        const char* name;
        uint64_t groups;  // of the shape
        uintptr_t owner;  // of the shape
        uint64_t include;
        uint64_t exclude;
        uintptr_t ignore;  // 0: the default
        bool ignoreShape;
        bool hit;
    } cases[] = {
        {"default record, default groups", 0x200000, 0, ~uint64_t(0), 0, 0, false, true},
        {"group bits 0 are skipped", 0, 0, ~uint64_t(0), 0, 0, false, false},
        {"include misses", 0x200000, 0, 0x400000, 0, 0, false, false},
        {"exclude meets", 0x600000, 0, ~uint64_t(0), 0x400000, 0, false, false},
        {"high bits", uint64_t(1) << 40, 0, uint64_t(1) << 40, 0, 0, false, true},
        {"owner ignored", 0x200000, 0x1234, ~uint64_t(0), 0, 0x1234, false, false},
        {"other owner", 0x200000, 0x1234, ~uint64_t(0), 0, 0x5678, false, true},
        {"shape listed", 0x200000, 0, ~uint64_t(0), 0, 0, true, false},
    };
    for (const Case& k : cases) {
        S3DCollision b;
        // This has to precede AddSphere, because the shape takes a copy; changing the members
        // afterwards would not alter a shape already added.
        b.m_groups = k.groups;
        b.m_ownerTag = k.owner;
        ASSERT_EQ(b.AddSphere(kOrigin, 1.0f), 0);
        S3DCollisionContact c;
        c.m_includeGroups = k.include;
        c.m_excludeGroups = k.exclude;
        if (k.ignore != 0) {
            c.m_ignoreOwner = k.ignore;
        }
        // The record refers to this array through a pointer, so the array has to stay alive for
        // the three queries below.
        const S3DCollision::Shape* list[1] = {b.GetShapes()[0]};
        if (k.ignoreShape) {
            c.m_ignoreShapes = list;
            c.m_ignoreShapeCount = 1;
        }
        // The point is inside the unit sphere, and the sweep passes through it, so a miss can come
        // only from the filter.
        const double q[3] = {0.5, 0, 0};
        EXPECT_EQ(b.IsSphereColliding(q, 0.1f, &c), k.hit) << k.name;
        EXPECT_EQ(BufferTestContact(b, 0.5, 0, 0, 0.1f, &c), k.hit) << k.name;
        EXPECT_EQ(BufferTestSweep(b, -5, 0, 0, 5, 0, 0, 0.1f, &c), k.hit) << k.name;
        if (!k.hit) {
            EXPECT_EQ(c.m_shape, nullptr);
        }
    }
}

// Push and Pop save and restore the groups, margin and owner tag along with the transformation.
// Reset clears the margin and the owner but leaves the groups, which is why the third shape has
// groups 0x4 with margin 0 and owner 0.
TEST(S3DCollision, StateStack) {
    S3DCollision b;
    b.m_groups = 0x1;
    b.m_margin = 0.25f;
    b.m_ownerTag = 11;
    ASSERT_EQ(b.PushTransformation(), 0);
    b.m_groups = 0x2;
    b.m_margin = 0.5f;
    b.m_ownerTag = 22;
    ASSERT_EQ(b.AddSphere(kOrigin, 1.0f), 0);
    ASSERT_EQ(b.PopTransformation(), 0);
    ASSERT_EQ(b.AddSphere(kOrigin, 1.0f), 0);
    b.m_groups = 0x4;
    b.m_margin = 0.75f;
    b.m_ownerTag = 33;
    ASSERT_EQ(b.ResetTransformation(), 0);
    ASSERT_EQ(b.AddSphere(kOrigin, 1.0f), 0);
    struct Want {
        uint64_t groups;
        float margin;
        uintptr_t owner;
        float radius;
    } want[] = {{0x2, 0.5f, 22, 1.5f}, {0x1, 0.25f, 11, 1.25f}, {0x4, 0.0f, 0, 1.0f}};
    // The margin is added to the sphere's radius: 1 + 0.5 = 1.5 for the shape added inside the
    // pushed state, and 1.25 after the pop brings back 0.25. These fractions are exact in binary,
    // so plain equality is enough.
    ASSERT_EQ(b.GetShapes().size(), 3u);
    for (int i = 0; i < 3; ++i) {
        const S3DCollision::Shape* s = b.GetShapes()[i];
        EXPECT_EQ(s->groups, want[i].groups) << i;
        EXPECT_EQ(s->margin, want[i].margin) << i;
        EXPECT_EQ(s->owner, want[i].owner) << i;
        EXPECT_EQ(s->radius, want[i].radius) << i;
        EXPECT_EQ(s->entry, uint32_t(i));
    }
    EXPECT_EQ(b.GetEntryShapes(), (std::vector<uint32_t>{0, 1, 2}));
}

// A refused shape must leave no trace: the list stays empty, the tree has no root, and queries on
// the empty buffer answer false without a shape to look at. A half size of 0, or one as small as
// 1e-9, is refused because the box's matrix could not be inverted usefully.
TEST(S3DCollision, AddErrors) {
    S3DCollision b;
    const float half[3] = {1, 1, 1};
    const float flat[3] = {1, 0, 1};
    const float tiny[3] = {1, 1, 1e-9f};
    EXPECT_EQ(b.AddSphere(kOrigin, 0.0f), 1);
    EXPECT_EQ(b.AddSphere(kOrigin, -1.0f), 1);
    EXPECT_EQ(b.AddSphere(kOrigin, std::numeric_limits<float>::quiet_NaN()), 1);
    EXPECT_EQ(b.AddBox(kOrigin, flat), 1);
    EXPECT_EQ(b.AddBox(kOrigin, tiny), 1);
    EXPECT_EQ(b.AddColliderShape(nullptr, nullptr, 0), 1);
    // A buffer nested in itself would send its own queries back into itself without end.
    EXPECT_EQ(b.AddColliderShape(b.GetCollider(), nullptr, 0), 1);  // itself
    EXPECT_TRUE(b.GetShapes().empty());
    EXPECT_EQ(b.GetRoot(), nullptr);
    S3DCollisionContact c;
    EXPECT_FALSE(BufferTestContact(b, 0, 0, 0, 1.0f, &c));
    EXPECT_FALSE(BufferTestSweep(b, 0, 0, 0, 1, 0, 0, 1.0f, &c));
    double centre[3], radius;
    EXPECT_FALSE(b.GetBoundingSphere(centre, &radius));
    EXPECT_EQ(b.AddBox(kOrigin, half), 0);
    // A point or line mesh is refused.
    const S3DFloatVector4 v[2] = {{0, 0, 0, 1}, {1, 0, 0, 1}};
    const uint32_t idx[2] = {0, 1};
    // The margin is 0 here, so the lines have no thickness that could make a solid of them. The
    // counts below still show the box alone.
    EXPECT_NE(b.AddIndexedPrimitiveList(nullptr, 0, S3D_PRIMITIVE_LINE_LIST, 2, 2, v, nullptr,
                                        nullptr, nullptr, idx),
              0);
    EXPECT_EQ(b.GetShapes().size(), 1u);
    EXPECT_EQ(b.GetEntryShapes().size(), 1u);
}

// A shape needs the inverse of its matrix to bring queries into its own units. The cases have no
// usable one: a zero matrix, a flattened z axis, two proportional rows, (2, 4, 6) being twice (1,
// 2, 3), and entries that are not finite.
TEST(S3DCollision, SingularTransformsAddNothing) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double matrices[][9] = {
        {0, 0, 0, 0, 0, 0, 0, 0, 0},   {1, 0, 0, 0, 1, 0, 0, 0, 0},   {1, 2, 3, 2, 4, 6, 0, 0, 1},
        {nan, 0, 0, 0, 1, 0, 0, 0, 1}, {inf, 0, 0, 0, 1, 0, 0, 0, 1},
    };
    for (const auto& m : matrices) {
        S3DCollision b;
        const double offset[3] = {0, 0, 0};
        // Setting such a matrix succeeds; the error appears when a shape is added under it.
        ASSERT_EQ(b.SetMatrixTransformation(m, offset, nullptr, 0), 0);
        const float half[3] = {1, 1, 1};
        EXPECT_EQ(b.AddSphere(kOrigin, 1.0f), 1);
        EXPECT_EQ(b.AddBox(kOrigin, half), 1);
        S3DCollision nested;
        ASSERT_EQ(nested.AddSphere(kOrigin, 1.0f), 0);
        EXPECT_EQ(b.AddColliderShape(nested.GetCollider(), nullptr, 0), 1);
        // A mesh is still added to the render buffer but gets no shape.
        EXPECT_EQ(CubeMesh().AddTo(b), 0);
        // The number of meshes and the number of shapes can therefore differ, and an index into
        // one list must not be used for the other.
        EXPECT_EQ(b.GetMeshCount(), 1u);
        EXPECT_TRUE(b.GetShapes().empty());
        S3DCollisionContact c;
        EXPECT_FALSE(BufferTestContact(b, 0, 0, 0, 10.0f, &c));
    }
    // A non-finite offset too.
    S3DCollision b;
    const double identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    const double offset[3] = {nan, 0, 0};
    ASSERT_EQ(b.SetMatrixTransformation(identity, offset, nullptr, 0), 0);
    EXPECT_EQ(b.AddSphere(kOrigin, 1.0f), 1);
}

// A sweep compares the shapes and keeps the nearest hit, whatever the order in which they were
// added. A contact query ends at the first shape that passes.
TEST(S3DCollision, NearestForSweepsFirstForContacts) {
    S3DCollision b;
    const float far[3] = {10, 0, 0};
    const float near[3] = {4, 0, 0};
    ASSERT_EQ(b.AddSphere(far, 1.0f), 0);
    ASSERT_EQ(b.AddSphere(near, 1.0f), 0);
    S3DCollisionContact c;
    ASSERT_TRUE(BufferTestSweep(b, 0, 0, 0, 20, 0, 0, 0.0f, &c));
    EXPECT_FLOAT_EQ(c.m_distance, 3.0f);
    EXPECT_EQ(c.m_shapeEntry, 1u);
    EXPECT_FLOAT_EQ(c.m_point[0], 3.0f);
    // A resting sphere touching both: the root (the first shape) is found
    // first in walk order.
    S3DCollisionContact r;
    // Both spheres are 3 away from x = 7, which is within 1 + 2.5 = 3.5, so either would be a
    // correct contact. The normal of -1 points from the centre at 10 towards the query and
    // confirms which one answered.
    ASSERT_TRUE(BufferTestContact(b, 7, 0, 0, 2.5f, &r));
    EXPECT_EQ(r.m_shapeEntry, 0u);
    EXPECT_EQ(r.m_shapeId, 0u);
    EXPECT_FLOAT_EQ(r.m_normal[0], -1.0f);
}

// Answers must come back in collider units although the test runs in shape units. The sphere of
// radius 1 under a scale of 2 has radius 2 around (1, 0, 0).
TEST(S3DCollision, ScaledSphereGivesColliderUnits) {
    S3DCollision b;
    const double scale2[9] = {2, 0, 0, 0, 2, 0, 0, 0, 2};
    const double offset[3] = {1, 0, 0};
    ASSERT_EQ(b.SetMatrixTransformation(scale2, offset, nullptr, 0), 0);
    ASSERT_EQ(b.AddSphere(kOrigin, 1.0f), 0);
    // The scale converts from collider to shape units, so it is the inverse of the matrix's scale.
    // A query radius of 0.5 becomes 0.25 in the shape.
    EXPECT_FLOAT_EQ(b.GetShapes()[0]->scale, 0.5f);
    S3DCollisionContact c;
    ASSERT_TRUE(BufferTestSweep(b, -10, 0, 0, 10, 0, 0, 0.5f, &c));
    EXPECT_FLOAT_EQ(c.m_distance, 8.5f);  // surface at x = -1, radius 0.5
    EXPECT_FLOAT_EQ(c.m_point[0], -1.5f);
    EXPECT_FLOAT_EQ(c.m_normal[0], -1.0f);
    S3DCollisionContact r;
    // In shape units the centre is at 1.2 and the limit is 1 + 0.25, so this is a contact from
    // outside. Scaling the point without scaling the radius, or the reverse, would give a
    // different result.
    ASSERT_TRUE(BufferTestContact(b, 1, 2.4, 0, 0.5f, &r));
    EXPECT_FLOAT_EQ(r.m_point[1], 2.4f);  // outside within r: the centre itself
    ASSERT_TRUE(BufferTestContact(b, 1, 0, 1.0, 0.1f, &r));
    EXPECT_FLOAT_EQ(r.m_point[2], 2.0f);  // inside: pushed onto the surface
}

// The reflection is the path's direction mirrored at the contact normal, d - 2 (d.n) n. Head on, d
// = (1, 0, 0) and n = (-1, 0, 0) give (-1, 0, 0).
TEST(S3DCollision, Reflection) {
    S3DCollision b;
    ASSERT_EQ(b.AddSphere(kOrigin, 1.0f), 0);
    S3DCollisionContact head;
    ASSERT_TRUE(BufferTestSweep(b, -5, 0, 0, 5, 0, 0, 0.0f, &head));
    EXPECT_FLOAT_EQ(head.m_reflection[0], -1.0f);
    EXPECT_FLOAT_EQ(head.m_reflection[1], 0.0f);
    S3DCollisionContact graze;
    // The path touches the sphere at its top, where the normal is at right angles to the
    // direction, so nothing is mirrored and the direction comes back unchanged.
    ASSERT_TRUE(BufferTestSweep(b, -5, 1, 0, 5, 1, 0, 0.0f, &graze));
    EXPECT_FLOAT_EQ(graze.m_reflection[0], 1.0f);
    EXPECT_NEAR(graze.m_reflection[1], 0.0f, 1e-6f);
    // A path of length 0 into a box that holds the start: distance 0 and a
    // zero reflection; outside any box: nothing.
    const float half[3] = {1, 1, 1};
    const float at[3] = {10, 0, 0};
    ASSERT_EQ(b.AddBox(at, half), 0);
    S3DCollisionContact still;
    // Relative to the box's centre the start is (0.5, 0.2, 0), which makes +x the reported face.
    // Without a direction there is nothing to reflect, and the result must be zeros rather than
    // NaN from dividing by the length.
    ASSERT_TRUE(BufferTestSweep(b, 10.5, 0.2, 0, 10.5, 0.2, 0, 0.1f, &still));
    EXPECT_EQ(still.m_distance, 0.0f);
    EXPECT_EQ(still.m_reflection[0], 0.0f);
    EXPECT_EQ(still.m_normal[0], 1.0f);
    S3DCollisionContact none;
    EXPECT_FALSE(BufferTestSweep(b, 0, 5, 0, 0, 5, 0, 0.1f, &none));
}

TEST(S3DCollision, BoxAndMeshQueriesInColliderCoordinates) {
    for (bool bSse : {false, true}) {
        SseScope sse(bSse);
        S3DCollision b;
        // A rotated box: 90 degrees about z, half size (2, 1, 1), at (5, 0, 0).
        const double rot[9] = {0, -1, 0, 1, 0, 0, 0, 0, 1};
        // The matrix is stored by rows and takes (x, y, z) to (-y, x, z), so the half size of 2
        // along the box's own x ends up along y in the collider.
        const double at[3] = {5, 0, 0};
        ASSERT_EQ(b.PushTransformation(), 0);
        ASSERT_EQ(b.SetMatrixTransformation(rot, at, nullptr, 0), 0);
        const float half[3] = {2, 1, 1};
        ASSERT_EQ(b.AddBox(kOrigin, half), 0);
        ASSERT_EQ(b.PopTransformation(), 0);
        // The box spans x 4..6 and y -2..2 in the collider.
        S3DCollisionContact c;
        ASSERT_TRUE(BufferTestSweep(b, 0, 0, 0, 10, 0, 0, 0.0f, &c));
        EXPECT_FLOAT_EQ(c.m_distance, 4.0f);
        EXPECT_FLOAT_EQ(c.m_normal[0], -1.0f);
        S3DCollisionContact down;
        // The top of the box is at y = 2, so the distance from 10 is 8. This would be 9 if the
        // half sizes were not turned with the box.
        ASSERT_TRUE(BufferTestSweep(b, 5, 10, 0, 5, -10, 0, 0.0f, &down));
        EXPECT_FLOAT_EQ(down.m_distance, 8.0f);
        EXPECT_NEAR(down.m_normal[1], 1.0f, 1e-6f);
        // A cube mesh moved to (0, 0, -10).
        const double identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
        const double below[3] = {0, 0, -10};
        ASSERT_EQ(b.SetMatrixTransformation(identity, below, nullptr, 0), 0);
        ASSERT_EQ(CubeMesh().AddTo(b), 0);
        S3DCollisionContact m;
        // The cube spans z from -11 to -9 and the answer is 9 and not 8.9: the mesh sweep measures
        // to the plane, without taking off the radius. The box at x from 4 to 6 is out of the way.
        ASSERT_TRUE(BufferTestSweep(b, 0.2, 0.1, 0, 0.2, 0.1, -20, 0.1f, &m));
        EXPECT_FLOAT_EQ(m.m_distance, 9.0f);
        EXPECT_FLOAT_EQ(m.m_normal[2], 1.0f);
        EXPECT_FLOAT_EQ(m.m_point[2], -9.0f);
        EXPECT_EQ(m.m_shapeEntry, 1u);
        S3DCollisionContact r;
        ASSERT_TRUE(BufferTestContact(b, 0.2, 0.1, -8.95, 0.1f, &r));
        EXPECT_FLOAT_EQ(r.m_point[2], -9.0f);
        EXPECT_FLOAT_EQ(r.m_normal[2], 1.0f);
        EXPECT_NE(r.m_triangleBlock, nullptr);
        const double inCube[3] = {0, 0, -10};
        // The record still carries the triangle block of the contact before. An overlap has no
        // triangle to name, so the field must be cleared and not left pointing at the old one.
        EXPECT_TRUE(b.IsSphereColliding(inCube, 0.0f, &r));
        EXPECT_EQ(r.m_triangleBlock, nullptr);
    }
}

TEST(S3DCollision, StripsBecomeTriangleLists) {
    S3DCollision b;
    // A strip of 4 triangles in the plane z = 0, all facing +z.
    const S3DFloatVector4 v[6] = {{0, 0, 0, 1}, {0, 1, 0, 1}, {1, 0, 0, 1},
                                  {1, 1, 0, 1}, {2, 0, 0, 1}, {2, 1, 0, 1}};
    ASSERT_EQ(b.AddTriangleStrip(nullptr, 0, 4, v, nullptr, nullptr, nullptr), 0);
    ASSERT_EQ(b.GetShapes().size(), 1u);
    const S3DCollision::Shape* s = b.GetShapes()[0];
    EXPECT_EQ(s->count, 4u);
    for (uint32_t i = 0; i < 4; ++i) {
        // Every second triangle of a strip runs the other way round, so two of its corners have to
        // be exchanged in the list. Without that, triangle 1, (0, 1), (1, 0), (1, 1), would have
        // the normal +1 while triangle 0 has -1.
        EXPECT_EQ(s->triangles[0].f[11][i], -1.0f) << i;  // (0,1,0)x(1,0,0) winding
    }
    // The render buffer's own mesh record keeps its strip form.
    EXPECT_EQ(b.GetMesh(0)->pIndices, nullptr);
    S3DCollisionContact c;
    // The path goes down while the normals point down too, so the sweep also hits a triangle from
    // behind. The point (1.3, 0.3) is in the triangle (1, 0), (1, 1), (2, 0), the third of the
    // strip.
    ASSERT_TRUE(BufferTestSweep(b, 1.3, 0.3, 3, 1.3, 0.3, -3, 0.0f, &c));
    EXPECT_FLOAT_EQ(c.m_distance, 3.0f);
    EXPECT_EQ(c.m_primitive, 2u);
}

// Lines entered under a line radius are chains of capsules of that radius
// (points: balls), moved by the transformation they were entered under.
TEST(S3DCollision, LinesUnderALineRadiusAreCapsuleChains) {
    S3DCollision b;
    const S3DFloatVector4 v[3] = {{0, 0, 0, 1}, {2, 0, 0, 1}, {2, 2, 0, 1}};
    // no radius: refused, as any point or line mesh
    EXPECT_NE(b.AddIndexedPrimitiveList(nullptr, 0, S3D_PRIMITIVE_LINE_STRIP, 0, 3, v, nullptr,
                                        nullptr, nullptr, nullptr),
              0);
    EXPECT_TRUE(b.GetShapes().empty());
    // For lines and points the margin serves as the radius. As with other shapes, it has to be set
    // before the primitives are added, and the transformation popped below no longer affects the
    // chain.
    b.m_margin = 0.25f;
    b.m_groups = 0x400000;
    const double identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    const double up[3] = {0, 0, 10};
    ASSERT_EQ(b.PushTransformation(), 0);
    ASSERT_EQ(b.SetMatrixTransformation(identity, up, nullptr, 0), 0);
    ASSERT_EQ(b.AddIndexedPrimitiveList(nullptr, 0, S3D_PRIMITIVE_LINE_STRIP, 0, 3, v, nullptr,
                                        nullptr, nullptr, nullptr),
              0);
    ASSERT_EQ(b.PopTransformation(), 0);
    ASSERT_EQ(b.GetShapes().size(), 1u);
    const S3DCollision::Shape* s = b.GetShapes()[0];
    EXPECT_EQ(s->kind, S3DCollision::shapeLineStrip);
    EXPECT_EQ(s->count, 2u);
    EXPECT_EQ(s->groups, 0x400000u);
    EXPECT_EQ(b.GetEntryShapes().size(), 1u);
    struct Case {
        double q[3];
        bool bHit;
        uint32_t nPrimitive;
        float point[3];
        float normal[3];
    };
    // The limit is the line radius plus the query radius, 0.25 + 0.1 = 0.35. A distance of 0.3
    // touches and 0.4 does not. The reported point is on the surface of the widened capsule, 0.35
    // from the line, and the primitive is the number of the segment.
    const Case rest[] = {
        {{1, 0.3, 10}, true, 0, {1, 0.35f, 10}, {0, 1, 0}},
        {{1, 0.4, 10}, false, 0, {}, {}},
        {{2.3, 1, 10}, true, 1, {2.35f, 1, 10}, {1, 0, 0}},
        {{-0.3, 0, 10}, true, 0, {-0.35f, 0, 10}, {-1, 0, 0}},  // the end cap
        {{1, 0.3, 0}, false, 0, {}, {}},                        // below the moved chain
    };
    for (const Case& k : rest) {
        S3DCollisionContact c;
        EXPECT_EQ(b.IsSphereColliding(k.q, 0.1f, &c), k.bHit) << k.q[0] << " " << k.q[1];
        S3DCollisionContact d;
        ASSERT_EQ(b.FindSphereContact(k.q, 0.1f, &d), k.bHit) << k.q[0] << " " << k.q[1];
        if (k.bHit) {
            EXPECT_EQ(d.m_primitive, k.nPrimitive);
            EXPECT_EQ(d.m_shape, s);
            for (int i = 0; i < 3; ++i) {
                EXPECT_NEAR(d.m_point[i], k.point[i], 1e-5f) << i;
                EXPECT_NEAR(d.m_normal[i], k.normal[i], 1e-5f) << i;
            }
        }
    }
    // sweeps: across the first segment's side, along the chain into its
    // end cap, and past it
    S3DCollisionContact side;
    // The sweep stops where the centre is 0.35 from the line, so each of the three starts 3 away
    // gives 2.65, be it at a side, at the cap or at the second segment.
    ASSERT_TRUE(BufferTestSweep(b, 1, 3, 10, 1, -3, 10, 0.1f, &side));
    EXPECT_NEAR(side.m_distance, 2.65f, 1e-5f);
    EXPECT_NEAR(side.m_point[1], 0.35f, 1e-5f);
    EXPECT_NEAR(side.m_normal[1], 1.0f, 1e-5f);
    EXPECT_EQ(side.m_primitive, 0u);
    S3DCollisionContact cap;
    ASSERT_TRUE(BufferTestSweep(b, -3, 0, 10, 3, 0, 10, 0.1f, &cap));
    EXPECT_NEAR(cap.m_distance, 2.65f, 1e-5f);
    EXPECT_NEAR(cap.m_normal[0], -1.0f, 1e-5f);
    S3DCollisionContact second;
    ASSERT_TRUE(BufferTestSweep(b, 5, 1, 10, -5, 1, 10, 0.1f, &second));
    EXPECT_NEAR(second.m_distance, 2.65f, 1e-5f);
    EXPECT_EQ(second.m_primitive, 1u);
    S3DCollisionContact past;
    // The path runs 0.4 above the chain in z, more than the 0.35 it could bridge.
    EXPECT_FALSE(BufferTestSweep(b, 1, 3, 10.4, 1, -3, 10.4, 0.1f, &past));
    // an indexed strip follows its indices; points become balls
    S3DCollision lines;
    lines.m_margin = 0.5f;
    // Consecutive indices form the segments 2-1, 1-1 and 1-0. The repeated index gives a segment
    // without length in the middle, which the chain has to accept.
    const uint32_t order[4] = {2, 1, 1, 0};
    ASSERT_EQ(lines.AddIndexedPrimitiveList(nullptr, 0, S3D_PRIMITIVE_LINE_STRIP, 4, 3, v, nullptr,
                                            nullptr, nullptr, order),
              0);
    ASSERT_EQ(lines.AddIndexedPrimitiveList(nullptr, 0, S3D_PRIMITIVE_POINTS, 0, 1, v, nullptr,
                                            nullptr, nullptr, nullptr),
              0);
    ASSERT_EQ(lines.GetShapes().size(), 2u);
    EXPECT_EQ(lines.GetShapes()[1]->kind, S3DCollision::shapePoints);
    S3DCollisionContact first;
    ASSERT_TRUE(BufferTestSweep(lines, 5, 1, 0, -5, 1, 0, 0.0f, &first));
    EXPECT_NEAR(first.m_distance, 2.5f, 1e-5f);
    EXPECT_EQ(first.m_primitive, 0u);  // (2,2)-(2,0) is the first segment
    const double nearOrigin[3] = {0, 0, 0.4};
    S3DCollisionContact ball;
    EXPECT_TRUE(lines.FindSphereContact(nearOrigin, 0.0f, &ball));
}

// A source buffer can enter another one in two ways, chosen by the mesh index: an index that names
// a mesh of the source adds that mesh, and any other index nests the source as one collider shape.
TEST(S3DCollision, AddVertexBufferCases) {
    S3DCollision source;
    ASSERT_EQ(source.AddSphere(kOrigin, 1.0f), 0);
    ASSERT_EQ(CubeMesh().AddTo(source), 0);  // mesh 0 of the source
    {
        S3DCollision b;
        // An instance count of 0 without matrices still adds one shape, with id 0. The shape
        // refers to the source's collider and does not copy it, so the source has to outlive the
        // buffer.
        EXPECT_EQ(b.AddVertexBuffer(nullptr, 0, &source, uint32_t(-1), -1, 0, nullptr, nullptr), 0);
        ASSERT_EQ(b.GetShapes().size(), 1u);
        EXPECT_EQ(b.GetShapes()[0]->kind, S3DCollision::shapeCollider);
        EXPECT_EQ(b.GetShapes()[0]->id, 0u);
        EXPECT_EQ(b.GetShapes()[0]->collider, source.GetCollider());
    }
    {
        S3DCollision b;
        float m[3][16];
        for (int i = 0; i < 3; ++i) {
            // The matrix is stored by rows with the translation in the fourth column, so instance
            // i sits at x = 10 i.
            const float e[16] = {1, 0, 0, 10.0f * i, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
            std::copy(e, e + 16, m[i]);
        }
        m[2][15] = 0.0f;  // taken as 1
        // The source has just mesh 0, so index 5 nests the whole buffer, once for each of the
        // three matrices.
        EXPECT_EQ(b.AddVertexBuffer(nullptr, 0, &source, 5, -1, 3, m[0], nullptr), 0);
        ASSERT_EQ(b.GetShapes().size(), 3u);
        for (uint32_t i = 0; i < 3; ++i) {
            EXPECT_EQ(b.GetShapes()[i]->id, i);
            EXPECT_EQ(b.GetShapes()[i]->entry, i);
        }
        S3DCollisionContact c;
        // Instance 2 is centred at x = 20 and its sphere and cube both end at 21, which is 4 from
        // the start at 25. The path stops at 15 and does not reach instance 1, which ends at 11.
        ASSERT_TRUE(BufferTestSweep(b, 25, 0, 0, 15, 0, 0, 0.0f, &c));
        EXPECT_EQ(c.m_shapeId, 2u);
        EXPECT_FLOAT_EQ(c.m_distance, 4.0f);  // the sphere and cube of instance 2
        EXPECT_FLOAT_EQ(c.m_point[0], 21.0f);
    }
    {
        S3DCollision b;
        EXPECT_EQ(b.AddVertexBuffer(nullptr, 0, &source, 0, -1, 0, nullptr, nullptr), 0);
        ASSERT_EQ(b.GetShapes().size(), 1u);
        // The mesh arrives as a mesh shape of its own with the cube's 12 triangles, and the
        // source's sphere is left behind.
        EXPECT_EQ(b.GetShapes()[0]->kind, S3DCollision::shapeMesh);
        EXPECT_EQ(b.GetShapes()[0]->count, 12u);
    }
}

// An update names the mesh by its number in the render buffer, and the buffer has to find the
// shape that belongs to it. With a sphere added first, mesh 0 is entry 1, and using the mesh
// number as a shape index would hit the sphere.
TEST(S3DCollision, UpdateRebuildsTheMeshShape) {
    for (bool bMixed : {false, true}) {
        S3DCollision b;
        if (bMixed) {
            const float far[3] = {100, 0, 0};
            ASSERT_EQ(b.AddSphere(far, 1.0f), 0);  // entry 0, not a mesh
        }
        Mesh m = CubeMesh();
        ASSERT_EQ(m.AddTo(b), 0);  // render-buffer mesh 0
        for (auto& v : m.vertices) {
            v.z += 20.0f;
        }
        ASSERT_EQ(b.UpdateIndexedTriangleList(
                      0, 0, m.Count(), static_cast<uint32_t>(m.vertices.size()), m.vertices.data(),
                      nullptr, nullptr, nullptr, m.indices.data()),
                  0);
        S3DCollisionContact c;
        // The moved cube spans z from 19 to 21, so from 30 its top is met after 9.
        ASSERT_TRUE(BufferTestSweep(b, 0.1, 0.2, 30, 0.1, 0.2, 0, 0.0f, &c)) << bMixed;
        EXPECT_FLOAT_EQ(c.m_distance, 9.0f);
        S3DCollisionContact old;
        EXPECT_FALSE(BufferTestContact(b, 0, 0, -1, 0.1f, &old));
        // The shape's sphere follows the vertices, so a resting query at the
        // new place is not culled by the old sphere.
        S3DCollisionContact top;
        ASSERT_TRUE(BufferTestContact(b, 0.1, 0.2, 21.05, 0.1f, &top));
        EXPECT_FLOAT_EQ(top.m_point[2], 21.0f);
        S3DCollisionContact sphere;
        // The sphere must survive the update of the mesh in the mixed case; in the other case
        // there is nothing at x = 100 to find.
        EXPECT_EQ(BufferTestContact(b, 100, 0, 0, 0.1f, &sphere), bMixed);
    }
}

// Clearing drops the shapes, their entries and the owner tag, but the groups and the margin stay.
// A caller that refills the buffer has to set the owner again and will get the old margin unless
// it changes it.
TEST(S3DCollision, ClearBufferDropsEverything) {
    S3DCollision b;
    b.m_ownerTag = 5;
    b.m_groups = 0x3;
    b.m_margin = 0.5f;
    ASSERT_EQ(b.AddSphere(kOrigin, 1.0f), 0);
    ASSERT_EQ(CubeMesh().AddTo(b), 0);
    b.ClearBuffer();
    EXPECT_EQ(b.GetRoot(), nullptr);
    EXPECT_TRUE(b.GetShapes().empty());
    EXPECT_TRUE(b.GetEntryShapes().empty());
    EXPECT_EQ(b.m_ownerTag, 0u);
    EXPECT_EQ(b.m_groups, 0x3u);
    EXPECT_EQ(b.m_margin, 0.5f);
    S3DCollisionContact c;
    EXPECT_FALSE(BufferTestContact(b, 0, 0, 0, 1.0f, &c));
    // The buffer has to be usable again at once, with a new tree built from the first shape on.
    ASSERT_EQ(b.AddSphere(kOrigin, 1.0f), 0);
    EXPECT_TRUE(BufferTestContact(b, 0, 0, 0, 1.0f, &c));
}

TEST(S3DCollision, TheExampleOfTheDocs) {
    S3DCollision buffer;
    buffer.m_groups = 0x200000;
    const double scale2[9] = {2, 0, 0, 0, 2, 0, 0, 0, 2};
    const double at[3] = {0, 0, 10};
    buffer.PushTransformation();
    buffer.SetMatrixTransformation(scale2, at, nullptr, 0);
    ASSERT_EQ(buffer.AddSphere(kOrigin, 1.0f), 0);
    buffer.PopTransformation();
    S3DCollisionContact contact;
    const double start[3] = {0, 0, 0}, end[3] = {0, 0, 20};
    ASSERT_TRUE(buffer.FindSweptSphereContact(start, end, 0.5f, &contact));
    // Scaled by 2, the sphere has radius 2 around z = 10, so its near surface is at 8 and the
    // moving centre stops 0.5 before it. The start is the origin, which makes the distance and the
    // point's z equal.
    EXPECT_FLOAT_EQ(contact.m_distance, 7.5f);
    EXPECT_FLOAT_EQ(contact.m_point[2], 7.5f);
    EXPECT_FLOAT_EQ(contact.m_normal[2], -1.0f);
    EXPECT_FLOAT_EQ(contact.m_reflection[2], -1.0f);
}

// A MeshObject is a collider around a single shape. It can be queried on its own or nested in a
// buffer, and the two differ in which fields of the record are filled.
TEST(S3DCollision, MeshObjectRunsTheKindTestsDirectly) {
    S3DCollision::MeshObject o;
    o.m_shape.kind = S3DCollision::shapeSphere;
    o.m_shape.radius = 2.0f;
    double centre[3], radius;
    ASSERT_TRUE(o.GetBoundingSphere(centre, &radius));
    EXPECT_EQ(radius, 2.0);
    S3DCollisionContact c;
    const double S[3] = {-10, 0, 0}, E[3] = {10, 0, 0};
    ASSERT_TRUE(o.FindSweptSphereContact(S, E, 0.0f, &c));
    EXPECT_FLOAT_EQ(c.m_distance, 8.0f);
    // The shape id and the reflection are filled in by the buffer around the kind test, so here
    // they keep their defaults.
    EXPECT_EQ(c.m_shapeId, ~0u);  // the kind test's own answer only
    EXPECT_EQ(c.m_reflection[0], 0.0f);
    // Nested into a buffer under a translation.
    S3DCollision b;
    const float inst[16] = {1, 0, 0, 0, 0, 1, 0, 5, 0, 0, 1, 0, 0, 0, 0, 1};
    // The buffer refers to the object, which is declared first and so is destroyed after it. The
    // value 9 is the caller's own id and comes back in the contact.
    ASSERT_EQ(b.AddColliderShape(&o, inst, 9), 0);
    S3DCollisionContact n;
    // The nested sphere is centred at y = 5 with radius 2, so the query is 2.5 away and within 2 +
    // 1. It is outside the sphere, and the point reported is the query's centre.
    ASSERT_TRUE(BufferTestContact(b, 0, 7.5, 0, 1.0f, &n));
    EXPECT_EQ(n.m_shapeId, 9u);
    EXPECT_FLOAT_EQ(n.m_point[1], 7.5f);
    EXPECT_FLOAT_EQ(n.m_normal[1], 1.0f);
}

}  // namespace
