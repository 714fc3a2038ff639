// The collision buffer's tree of bounding spheres: placement of new shapes,
// refits, the invariants, and the order and culling of the walks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <vector>

#include "common/scene/collision/s3d_collision.h"
#include "s3d_collision_test_util.h"

namespace {

using CollisionTest::CubeMesh;
using MirelGL::S3DCollision;
using MirelGL::S3DCollisionContact;
using Node = S3DCollision::SphereNode;

int TreeTestAdd(S3DCollision& b, float x, float y, float z, float r) {
    const float c[3] = {x, y, z};
    return b.AddSphere(c, r);
}

double TreeTestDistance(const double* a, const double* b) {
    return std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) +
                     (a[2] - b[2]) * (a[2] - b[2]));
}

// Checks every node; the number of shapes reached.
size_t TreeTestCheck(const Node* n, const Node* parent) {
    if (n == nullptr) {
        return 0;
    }
    EXPECT_EQ(n->parent, parent);
    size_t count = 0;
    const double slack = 1e-9 * (1.0 + n->radius);
    // the subtree's group bits, or-ed, which the walks prune by
    uint64_t nGroups = n->shape != nullptr ? n->shape->groups : 0;
    for (const Node* ch : n->children) {
        nGroups |= ch != nullptr ? ch->groups : 0;
    }
    EXPECT_EQ(n->groups, nGroups);
    if (n->shape != nullptr) {
        EXPECT_EQ(n->shape->node, n);
        double c[3], r;
        S3DCollision::ShapeWorldSphere(n->shape, c, &r);
        EXPECT_LE(TreeTestDistance(c, n->centre) + r, n->radius + slack);
        ++count;
    }
    if (n->children[1] != nullptr) {
        EXPECT_NE(n->children[0], nullptr);
        EXPECT_LE(n->children[0]->radius, n->children[1]->radius);
    }
    for (const Node* ch : n->children) {
        if (ch != nullptr) {
            EXPECT_LE(TreeTestDistance(ch->centre, n->centre) + ch->radius, n->radius + slack);
            count += TreeTestCheck(ch, n);
        }
    }
    return count;
}

TEST(S3DCollisionTree, FirstShapeIsTheRoot) {
    S3DCollision b;
    ASSERT_EQ(TreeTestAdd(b, 1, 2, 3, 1.0f), 0);
    const Node* root = b.GetRoot();
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->shape, b.GetShapes()[0]);
    EXPECT_EQ(root->centre[0], 1.0);
    EXPECT_EQ(root->centre[2], 3.0);
    EXPECT_EQ(root->radius, 1.0);  // no transformation: as stored
    EXPECT_EQ(root->children[0], nullptr);
    double c[3], r;
    ASSERT_TRUE(b.GetBoundingSphere(c, &r));
    EXPECT_EQ(r, root->radius);
    // Under a transformation: M c + t and |M (r, r, r)|, not refitted.
    S3DCollision t;
    const double m[9] = {2, 0, 0, 0, 2, 0, 0, 0, 2};
    const double at[3] = {10, 0, 0};
    ASSERT_EQ(t.SetMatrixTransformation(m, at, nullptr, 0), 0);
    ASSERT_EQ(TreeTestAdd(t, 1, 2, 3, 1.0f), 0);
    EXPECT_EQ(t.GetRoot()->centre[0], 12.0);
    EXPECT_EQ(t.GetRoot()->centre[2], 6.0);
    EXPECT_DOUBLE_EQ(t.GetRoot()->radius, 2.0 * std::sqrt(3.0));
}

TEST(S3DCollisionTree, Placement) {
    // A containing second shape: child 0 of the root, not the root.
    {
        S3DCollision b;
        TreeTestAdd(b, 0, 0, 0, 1.0f);
        TreeTestAdd(b, 0, 0, 0, 10.0f);
        const Node* root = b.GetRoot();
        EXPECT_EQ(root->shape, b.GetShapes()[0]);
        ASSERT_NE(root->children[0], nullptr);
        EXPECT_EQ(root->children[0]->shape, b.GetShapes()[1]);
        EXPECT_GE(root->radius, root->children[0]->radius);
    }
    // Adoption: a shape containing a child takes its place.
    {
        S3DCollision b;
        TreeTestAdd(b, 0, 0, 0, 1.0f);
        TreeTestAdd(b, 5, 0, 0, 1.0f);
        TreeTestAdd(b, 5, 0, 0, 5.0f);
        const Node* big = b.GetRoot()->children[0];
        ASSERT_NE(big, nullptr);
        EXPECT_EQ(big->shape, b.GetShapes()[2]);
        ASSERT_NE(big->children[0], nullptr);
        EXPECT_EQ(big->children[0]->shape, b.GetShapes()[1]);
    }
    // Descent into a child that contains the new shape.
    {
        S3DCollision b;
        TreeTestAdd(b, 0, 0, 0, 1.0f);
        TreeTestAdd(b, 20, 0, 0, 5.0f);
        TreeTestAdd(b, 21, 0, 0, 0.5f);
        const Node* big = b.GetRoot()->children[0];
        ASSERT_NE(big->children[0], nullptr);
        EXPECT_EQ(big->children[0]->shape, b.GetShapes()[2]);
    }
    // The shapeless join: farther from the nearer child than the children
    // are from each other.
    {
        S3DCollision b;
        TreeTestAdd(b, 0, 0, 0, 1.0f);
        TreeTestAdd(b, 10, 0, 0, 1.0f);
        TreeTestAdd(b, -10, 0, 0, 1.0f);
        const Node* oldRoot = b.GetRoot();
        TreeTestAdd(b, 0, 50, 0, 1.0f);
        const Node* root = b.GetRoot();
        EXPECT_EQ(root->shape, nullptr);
        EXPECT_EQ(oldRoot->parent, root);
        // Child 0 is the smaller: the new shape.
        EXPECT_EQ(root->children[0]->shape, b.GetShapes()[3]);
        EXPECT_EQ(root->children[1], oldRoot);
        EXPECT_EQ(TreeTestCheck(root, nullptr), 4u);
    }
}

TEST(S3DCollisionTree, InvariantsAfterEveryInsertion) {
    std::mt19937 rng(77);
    std::uniform_real_distribution<float> pos(-50.0f, 50.0f);
    std::uniform_real_distribution<float> rad(0.01f, 8.0f);
    std::uniform_int_distribution<int> kind(0, 3);
    S3DCollision b;
    for (int i = 0; i < 300; ++i) {
        const float c[3] = {pos(rng), pos(rng), pos(rng)};
        switch (kind(rng)) {
            case 0: {
                const float h[3] = {rad(rng), rad(rng), rad(rng)};
                ASSERT_EQ(b.AddBox(c, h), 0);
                break;
            }
            case 1: {
                const double m[9] = {rad(rng), 0, 0, 0, rad(rng), 0, 0, 0, rad(rng)};
                const double t[3] = {c[0], c[1], c[2]};
                b.PushTransformation();
                b.SetMatrixTransformation(m, t, nullptr, 0);
                ASSERT_EQ(CubeMesh().AddTo(b), 0);
                b.PopTransformation();
                break;
            }
            default:
                ASSERT_EQ(b.AddSphere(c, rad(rng)), 0);
                break;
        }
        ASSERT_EQ(TreeTestCheck(b.GetRoot(), nullptr), size_t(i + 1)) << i;
    }
}

TEST(S3DCollisionTree, WalkOrder) {
    S3DCollision b;
    TreeTestAdd(b, 100, 0, 0, 1.0f);  // root, away from the query
    TreeTestAdd(b, 0, 0, 0, 1.0f);    // child 0
    TreeTestAdd(b, 3, 0, 0, 1.5f);    // child 1
    ASSERT_EQ(b.GetRoot()->children[0]->shape, b.GetShapes()[1]);
    ASSERT_EQ(b.GetRoot()->children[1]->shape, b.GetShapes()[2]);
    S3DCollisionContact c;
    const double q[3] = {1.5, 0, 0};
    ASSERT_TRUE(b.FindSphereContact(q, 1.0f, &c));
    EXPECT_EQ(c.m_shapeEntry, 1u);
    ASSERT_TRUE(b.IsSphereColliding(q, 1.0f, &c));
    EXPECT_EQ(c.m_shapeEntry, 1u);
    // The nearest for a sweep, whatever the walk order.
    S3DCollisionContact s;
    const double S[3] = {10, 0, 0}, E[3] = {-10, 0, 0};
    ASSERT_TRUE(b.FindSweptSphereContact(S, E, 0.0f, &s));
    EXPECT_EQ(s.m_shapeEntry, 2u);
    EXPECT_FLOAT_EQ(s.m_distance, 5.5f);
}

TEST(S3DCollisionTree, DeepTreesWalkWithoutRecursion) {
    // Each sphere contains the last: a chain as long as the buffer has
    // shapes (the refits' enlargement of 1.0001 a level makes later ones
    // descend the chain, so building it takes time growing with its square).
    S3DCollision b;
    const int n = 3000;
    for (int i = 1; i <= n; ++i) {
        ASSERT_EQ(TreeTestAdd(b, 0, 0, 0, float(i)), 0);
    }
    int depth = 0;
    for (const Node* p = b.GetRoot(); p != nullptr; p = p->children[0]) {
        ++depth;
    }
    EXPECT_EQ(depth, n);
    // A query that reaches only the innermost sphere walks the whole chain.
    S3DCollisionContact c;
    const double q[3] = {0, 0, 0};
    ASSERT_TRUE(b.FindSphereContact(q, 0.1f, &c));
    S3DCollisionContact s;
    const double S[3] = {0, 0, 0}, E[3] = {1, 0, 0};
    ASSERT_TRUE(b.FindSweptSphereContact(S, E, 0.0f, &s));
    EXPECT_LE(s.m_distance, 0.0f);  // a start inside
}

TEST(S3DCollisionTree, SweptCullingUsesTheBestDistance) {
    // A nested collider sweeps as far as the best distance so far, so a
    // shape beyond the path's end is found; the tree culls by that distance
    // too, not by the path's end.
    S3DCollision nested;
    const float origin[3] = {0, 0, 0};
    ASSERT_EQ(nested.AddSphere(origin, 1.0f), 0);
    S3DCollision b;
    TreeTestAdd(b, 0, 40, 0, 1.0f);  // the root, off the path
    const float inst[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, -10, 0, 0, 0, 1};
    ASSERT_EQ(b.AddColliderShape(nested.GetCollider(), inst, 4), 0);
    ASSERT_NE(b.GetRoot()->children[0], nullptr);
    const double S[3] = {0, 0, 0}, E[3] = {0, 0, -1};
    S3DCollisionContact c;
    ASSERT_TRUE(b.FindSweptSphereContact(S, E, 0.0f, &c));
    EXPECT_FLOAT_EQ(c.m_distance, 9.0f);  // beyond the path's end
    EXPECT_EQ(c.m_shapeId, 4u);
    EXPECT_FLOAT_EQ(c.m_point[2], -9.0f);
    S3DCollisionContact closer;
    closer.m_distance = 5.0f;
    EXPECT_FALSE(b.FindSweptSphereContact(S, E, 0.0f, &closer));
    EXPECT_EQ(closer.m_distance, 5.0f);
}

// Bullets as the bullet item enters them: spheres and track strips under a
// line radius, each with its class bits, many piled at the same few points,
// radii of 0, tiny, huge, infinite and NaN (the buffer refuses some).
void TreeTestAddBullets(S3DCollision& b, uint32_t nSeed, int nCount) {
    std::mt19937 rng(nSeed);
    const float spots[4][3] = {{0, 0, 0}, {0, 0, 0}, {1, 0, 0}, {0.05f, 0.02f, 0}};
    const float radii[8] = {0.0f,
                            1e-30f,
                            0.1f,
                            0.1f,
                            1.0f,
                            1e30f,
                            std::numeric_limits<float>::infinity(),
                            std::numeric_limits<float>::quiet_NaN()};
    const uint64_t groups[5] = {0, uint64_t(1) << 21, uint64_t(1) << 23, uint64_t(1) << 42,
                                (uint64_t(1) << 22) | (uint64_t(1) << 23)};
    std::uniform_real_distribution<float> jitter(-2.0f, 2.0f);
    for (int i = 0; i < nCount; ++i) {
        const int nSpot = int(rng() % 5);
        float c[3];
        for (int k = 0; k < 3; ++k) {
            c[k] = nSpot < 4 ? spots[nSpot][k] : jitter(rng);
        }
        const float r = radii[rng() % 8];
        b.m_groups = groups[rng() % 5];
        b.m_ownerTag = rng() % 3;
        if (rng() % 3 != 0) {
            b.m_margin = 0.0f;
            b.AddSphere(c, r);
            continue;
        }
        S3DFloatVector4 track[3];
        for (int k = 0; k < 3; ++k) {
            track[k] = {c[0] + 0.25f * float(k), c[1], c[2], 1.0f};
        }
        b.m_margin = r;
        b.AddIndexedPrimitiveList(nullptr, 0, S3D_PRIMITIVE_LINE_STRIP, 0, 3, track, nullptr,
                                  nullptr, nullptr, nullptr);
    }
    b.m_margin = 0.0f;
}

// Every node's group bits (the geometric checks do not hold with infinite
// radii); the number of shapes reached.
size_t TreeTestCheckGroups(const Node* n) {
    if (n == nullptr) {
        return 0;
    }
    uint64_t nGroups = n->shape != nullptr ? n->shape->groups : 0;
    size_t count = n->shape != nullptr ? 1 : 0;
    for (const Node* ch : n->children) {
        nGroups |= ch != nullptr ? ch->groups : 0;
        count += TreeTestCheckGroups(ch);
    }
    EXPECT_EQ(n->groups, nGroups);
    return count;
}

// The walks without pruning: every node's group bits set, so that each
// shape is reached and skipped one by one as before the pruning.
void TreeTestUnprune(const Node* n) {
    std::vector<const Node*> pending = {n};
    while (!pending.empty()) {
        const Node* p = pending.back();
        pending.pop_back();
        if (p == nullptr) {
            continue;
        }
        const_cast<Node*>(p)->groups = ~uint64_t(0);
        pending.push_back(p->children[0]);
        pending.push_back(p->children[1]);
    }
}

// A contact's answer: flag, the shape by entry and every field, bit for bit.
std::vector<uint32_t> TreeTestAnswer(bool bHit, const S3DCollisionContact& c) {
    std::vector<uint32_t> out = {bHit ? 1u : 0u, c.m_shapeId, c.m_shapeEntry, c.m_primitive,
                                 c.m_shape != nullptr ? c.m_shape->entry : ~0u};
    auto floats = [&out](const float* p, int n) {
        for (int i = 0; i < n; ++i) {
            uint32_t u;
            std::memcpy(&u, p + i, 4);
            out.push_back(u);
        }
    };
    floats(c.m_localPoint, 3);
    floats(c.m_point, 3);
    floats(c.m_triangleNormal, 3);
    floats(c.m_normal, 3);
    floats(c.m_reflection, 3);
    floats(&c.m_distance, 1);
    return out;
}

TEST(S3DCollisionTree, GroupPruningKeepsEveryAnswer) {
    // Two buffers built alike (the same tree), one walked with the pruning
    // and one without: every query of random bullets against them gives the
    // same hits, shapes and figures, in the same order.
    const float kNaN = std::numeric_limits<float>::quiet_NaN();
    const double points[6][3] = {{0, 0, 0},   {1, 0, 0}, {0.05, 0.02, 0},
                                 {0.3, 0, 0}, {5, 5, 5}, {kNaN, 0, 0}};
    const float radii[6] = {0.0f, 0.1f, 1.0f, 1e30f, std::numeric_limits<float>::infinity(), kNaN};
    const uint64_t includes[6] = {~uint64_t(0),      0,
                                  uint64_t(1) << 21, (uint64_t(3) << 21) | (~uint64_t(0) << 42),
                                  uint64_t(1) << 23, uint64_t(1) << 22};
    const uint64_t excludes[3] = {0, uint64_t(1) << 23, uint64_t(1) << 42};
    for (uint32_t nSeed = 1; nSeed <= 6; ++nSeed) {
        S3DCollision pruned;
        S3DCollision plain;
        TreeTestAddBullets(pruned, nSeed, 400);
        TreeTestAddBullets(plain, nSeed, 400);
        ASSERT_EQ(pruned.GetShapes().size(), plain.GetShapes().size());
        ASSERT_GT(pruned.GetShapes().size(), 100u);
        ASSERT_EQ(TreeTestCheckGroups(pruned.GetRoot()), pruned.GetShapes().size());
        TreeTestUnprune(plain.GetRoot());
        std::mt19937 rng(nSeed * 31);
        size_t nHits = 0;
        for (int q = 0; q < 600; ++q) {
            const double* P = points[rng() % 6];
            const double* E = points[rng() % 6];
            const float r = radii[rng() % 6];
            const uint64_t nInclude = includes[rng() % 6];
            const uint64_t nExclude = excludes[rng() % 3];
            const uintptr_t nOwner = rng() % 4;  // 3: no shape's
            const uint32_t nMode = rng() % 3;
            // ignored shapes, the same entries in both buffers
            const uint32_t nIgnored = rng() % 3;
            const S3DCollision::Shape* ignoredPruned[2];
            const S3DCollision::Shape* ignoredPlain[2];
            for (uint32_t k = 0; k < nIgnored; ++k) {
                const size_t i = rng() % pruned.GetShapes().size();
                ignoredPruned[k] = pruned.GetShapes()[i];
                ignoredPlain[k] = plain.GetShapes()[i];
            }
            std::vector<uint32_t> answers[2];
            for (int w = 0; w < 2; ++w) {
                S3DCollision& b = w == 0 ? pruned : plain;
                S3DCollisionContact c;
                c.m_includeGroups = nInclude;
                c.m_excludeGroups = nExclude;
                if (nOwner != 3) {
                    c.m_ignoreOwner = nOwner;
                }
                c.m_ignoreShapes = w == 0 ? ignoredPruned : ignoredPlain;
                c.m_ignoreShapeCount = nIgnored;
                bool bHit = false;
                if (nMode == 0) {
                    bHit = b.FindSphereContact(P, r, &c);
                } else if (nMode == 1) {
                    bHit = b.IsSphereColliding(P, r, &c);
                } else {
                    c.m_distance = 2.0f;
                    bHit = b.FindSweptSphereContact(P, E, r, &c);
                }
                answers[w] = TreeTestAnswer(bHit, c);
            }
            ASSERT_EQ(answers[0], answers[1]) << "seed " << nSeed << " query " << q;
            nHits += answers[0][0];
        }
        EXPECT_GT(nHits, 50u);
        EXPECT_LT(nHits, 550u);
    }
}

}  // namespace

namespace {

// Every field a swept query writes, compared bit for bit.
void TreeTestExpectSameContact(const S3DCollisionContact& a, const S3DCollisionContact& b,
                               const char* what, int k) {
    EXPECT_EQ(std::memcmp(a.m_localPoint, b.m_localPoint, sizeof(a.m_localPoint)), 0) << what << k;
    EXPECT_EQ(std::memcmp(a.m_point, b.m_point, sizeof(a.m_point)), 0) << what << k;
    EXPECT_EQ(std::memcmp(a.m_triangleNormal, b.m_triangleNormal, sizeof(a.m_triangleNormal)), 0)
        << what << k;
    EXPECT_EQ(std::memcmp(a.m_normal, b.m_normal, sizeof(a.m_normal)), 0) << what << k;
    EXPECT_EQ(std::memcmp(a.m_reflection, b.m_reflection, sizeof(a.m_reflection)), 0) << what << k;
    EXPECT_EQ(std::memcmp(&a.m_distance, &b.m_distance, sizeof(float)), 0)
        << what << k << ": " << a.m_distance << " vs " << b.m_distance;
    EXPECT_EQ(a.m_shapeId, b.m_shapeId) << what << k;
    EXPECT_EQ(a.m_shapeEntry, b.m_shapeEntry) << what << k;
    EXPECT_EQ(a.m_primitive, b.m_primitive) << what << k;
    EXPECT_EQ(a.m_shape, b.m_shape) << what << k;
    EXPECT_EQ(a.m_triangleBlock, b.m_triangleBlock) << what << k;
}

// A random scene: spheres, boxes, small meshes, cube meshes and a nested
// collider, some under random transformations (rotations with uniform and
// uneven scales), some without, with a few group bits and owner tags.
void TreeTestRandomScene(S3DCollision& b, S3DCollision& nested, std::mt19937& rng, int nShapes,
                         float rSpread) {
    std::uniform_real_distribution<float> pos(-rSpread, rSpread);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    std::uniform_real_distribution<float> size(0.2f, 3.0f);
    for (int i = 0; i < nShapes; ++i) {
        if (rng() % 2 == 0) {
            b.ResetTransformation();
        } else {
            double m[9];
            const double a = 3.0 * unit(rng);
            const double sx = 0.5 + std::fabs(unit(rng)), sz = rng() % 3 == 0 ? sx * 1.7 : sx;
            const double ca = std::cos(a), sa = std::sin(a);
            const double rot[9] = {ca, -sa, 0, sa, ca, 0, 0, 0, 1};
            for (int r = 0; r < 3; ++r) {
                m[3 * r] = rot[3 * r] * sx;
                m[3 * r + 1] = rot[3 * r + 1] * sx;
                m[3 * r + 2] = rot[3 * r + 2] * sz;
            }
            const double t[3] = {pos(rng), pos(rng), pos(rng)};
            b.SetMatrixTransformation(m, t, nullptr, 0);
        }
        b.m_groups = uint64_t{1} << (21 + rng() % 3);
        b.m_ownerTag = rng() % 4;
        const float c[3] = {pos(rng), pos(rng), pos(rng)};
        switch (rng() % 6) {
            case 0: {
                const float hs[3] = {size(rng), size(rng), size(rng)};
                ASSERT_EQ(b.AddBox(c, hs), 0);
                break;
            }
            case 1:
                ASSERT_EQ(b.AddColliderShape(nested.GetCollider(), nullptr, i), 0);
                break;
            case 2: {
                CollisionTest::Mesh m = CubeMesh();
                for (auto& v : m.vertices) {
                    v.x += c[0];
                    v.y += c[1];
                    v.z += c[2];
                }
                ASSERT_EQ(m.AddTo(b), 0);
                break;
            }
            case 3: {
                CollisionTest::Mesh m;
                for (int k = 0; k < 12; ++k) {
                    const float p[3] = {c[0] + unit(rng) * 3, c[1] + unit(rng) * 3,
                                        c[2] + unit(rng) * 3};
                    const float q[3] = {p[0] + size(rng), p[1], p[2] + size(rng) * 0.5f};
                    const float r[3] = {p[0], p[1] + size(rng), p[2] - size(rng) * 0.5f};
                    m.Triangle(p, q, r);
                }
                ASSERT_EQ(m.AddTo(b), 0);
                break;
            }
            default:
                ASSERT_EQ(b.AddSphere(c, size(rng)), 0);
                break;
        }
    }
    // two shapes far out, where the squares of the walk's tests overflow
    for (const double far : {1e200, -3e300}) {
        const double m[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
        const double t[3] = {far, 0.0, far};
        b.SetMatrixTransformation(m, t, nullptr, 0);
        const float c[3] = {0, 0, 0};
        ASSERT_EQ(b.AddSphere(c, 1.0f), 0);
    }
    b.ResetTransformation();
}

}  // namespace

// Swept queries through the sweep index answer exactly as the tree walk
// does: the same shape, distance, point, normal and triangle, bit for bit,
// in both forms (the segment's length as the starting distance, and 1e30),
// with starts inside shapes (where the last shape stepped reports), with
// group filters, ignored owners and ignored shapes, on both mesh paths;
// and again after more shapes were added and after the buffer was refilled.
TEST(S3DCollisionTree, SweepIndexAnswersAsTheWalk) {
    S3DCollision nested;
    const float a[3] = {0, 0, 0}, bb[3] = {2, 0, 0};
    nested.AddSphere(a, 1.0f);
    nested.AddSphere(bb, 0.5f);
    CubeMesh().AddTo(nested);
    std::mt19937 rng(4711);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    for (bool bSse : {false, true}) {
        CollisionTest::SseScope sse(bSse);
        for (int scene = 0; scene < 3; ++scene) {
            S3DCollision b;
            const float rSpread = scene == 0 ? 10.0f : 40.0f;
            TreeTestRandomScene(b, nested, rng, 150, rSpread);
            int nHits = 0;
            for (int round = 0; round < 2; ++round) {
                for (int k = 0; k < 400; ++k) {
                    const double S[3] = {unit(rng) * rSpread, unit(rng) * rSpread,
                                         unit(rng) * rSpread};
                    const double len = k % 5 == 0 ? 4 * rSpread : 12.0;
                    const double d[3] = {unit(rng), unit(rng), unit(rng)};
                    const double l = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
                    const double E[3] = {S[0] + d[0] / l * len, S[1] + d[1] / l * len,
                                         S[2] + d[2] / l * len};
                    const float r = static_cast<float>(0.1 + 0.5 * std::fabs(unit(rng)));
                    S3DCollisionContact walk, index;
                    for (S3DCollisionContact* c : {&walk, &index}) {
                        if (k % 2 == 0) {
                            c->m_distance = static_cast<float>(len);
                        }
                        if (k % 7 == 3) {
                            c->m_includeGroups = uint64_t{1} << 22;
                        }
                        if (k % 11 == 5) {
                            c->m_excludeGroups = uint64_t{1} << 21;
                        }
                        if (k % 13 == 6) {
                            c->m_ignoreOwner = 2;
                        }
                    }
                    b.m_sweepIndexShapes = ~0u;
                    const bool bWalk = b.FindSweptSphereContact(S, E, r, &walk);
                    b.m_sweepIndexShapes = 0;
                    const bool bIndex = b.FindSweptSphereContact(S, E, r, &index);
                    ASSERT_EQ(bWalk, bIndex) << "scene " << scene << " query " << k;
                    TreeTestExpectSameContact(walk, index, "query ", k);
                    nHits += bWalk ? 1 : 0;
                }
                // more shapes: the index follows the tree
                TreeTestRandomScene(b, nested, rng, 60, rSpread);
            }
            EXPECT_GT(nHits, scene == 0 ? 100 : 20) << scene;
            // refilled: the index forgets the old shapes
            b.ClearBuffer();
            TreeTestRandomScene(b, nested, rng, 40, rSpread);
            for (int k = 0; k < 100; ++k) {
                const double S[3] = {unit(rng) * rSpread, unit(rng) * rSpread, 0.0};
                const double E[3] = {-S[0], -S[1], 1.0};
                S3DCollisionContact walk, index;
                b.m_sweepIndexShapes = ~0u;
                const bool bWalk = b.FindSweptSphereContact(S, E, 0.3f, &walk);
                b.m_sweepIndexShapes = 0;
                ASSERT_EQ(bWalk, b.FindSweptSphereContact(S, E, 0.3f, &index)) << k;
                TreeTestExpectSameContact(walk, index, "refilled ", k);
            }
        }
    }
}

// An empty buffer, a buffer whose only shape is the root, and one whose
// root holds no shape answer through the index as through the walk.
TEST(S3DCollisionTree, SweepIndexOnSmallTrees) {
    for (int nShapes : {0, 1, 2, 3}) {
        S3DCollision b;
        for (int i = 0; i < nShapes; ++i) {
            TreeTestAdd(b, 3.0f * i, 0, 0, 1.0f);
        }
        const double S[3] = {-5, 0.5, 0}, E[3] = {10, 0.5, 0};
        S3DCollisionContact walk, index;
        b.m_sweepIndexShapes = ~0u;
        const bool bWalk = b.FindSweptSphereContact(S, E, 0.25f, &walk);
        b.m_sweepIndexShapes = 0;
        EXPECT_EQ(bWalk, b.FindSweptSphereContact(S, E, 0.25f, &index)) << nShapes;
        EXPECT_EQ(bWalk, nShapes > 0);
        TreeTestExpectSameContact(walk, index, "shapes ", nShapes);
    }
}
