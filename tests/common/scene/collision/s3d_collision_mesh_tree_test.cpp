// The box hierarchy of large mesh shapes: its swept and contact tests give
// the group scans' answers bit for bit over random soups (slivers, points, collinear
// triangles), height fields, far-off meshes, short and unbounded sweeps and
// radii from 0 up; the buffer builds it on the first query that reaches the
// mesh (once, under concurrent queries) and again after an update.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <latch>
#include <limits>
#include <random>
#include <thread>
#include <vector>

#include "s3d_collision_test_util.h"

namespace {

using namespace CollisionTest;

// A hierarchy over a holder's shape, its arrays owned here.
struct MtTree {
    std::vector<S3DCollision::MeshTreeNode> nodes;
    std::vector<S3DCollision::MeshTreePackedNode> packed;
    std::vector<uint32_t> order;
    std::vector<float> planes;
    S3DCollision::MeshTree tree{};
    explicit MtTree(ShapeHolder& h) {
        S3DCollision::Shape& s = h.object.m_shape;
        nodes.resize(S3DCollision::MeshTreeNodeCount(s.count));
        packed.resize(S3DCollision::MeshTreePackedNodeCount(s.count));
        order.resize(s.count);
        planes.resize(size_t(s.count) * 6);
        tree.nodes = nodes.data();
        tree.packed = packed.data();
        tree.order = order.data();
        tree.planes = planes.data();
        S3DCollision::BuildMeshTree(&s, &tree);
        s.tree = &tree;
    }
};

bool MtSameAnswer(const S3DCollisionContact& a, const S3DCollisionContact& b) {
    const auto same = [](const float* x, const float* y, int n) {
        return std::memcmp(x, y, sizeof(float) * n) == 0;
    };
    return same(a.m_localPoint, b.m_localPoint, 3) && same(a.m_point, b.m_point, 3) &&
           same(a.m_triangleNormal, b.m_triangleNormal, 3) && same(a.m_normal, b.m_normal, 3) &&
           same(&a.m_distance, &b.m_distance, 1) && a.m_primitive == b.m_primitive &&
           a.m_shape == b.m_shape && a.m_triangleBlock == b.m_triangleBlock;
}

// Sweeps from random starts towards random ends (or down onto a height
// field); returns the number of hits.
int MtCompare(const ShapeHolder& h, std::mt19937& rng, const float* lo, const float* hi,
              float rMaxRadius, bool bDown, int nSweeps) {
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    int nHits = 0;
    for (int k = 0; k < nSweeps; ++k) {
        float S[3], E[3];
        for (int a = 0; a < 3; ++a) {
            S[a] = lo[a] + (hi[a] - lo[a]) * unit(rng);
            E[a] = lo[a] + (hi[a] - lo[a]) * unit(rng);
        }
        if (bDown) {
            // a short step slanting down, as bullets fly
            for (int a = 0; a < 3; ++a) {
                E[a] = S[a] + (unit(rng) - 0.5f) * 2.0f;
            }
            E[2] = S[2] - 3.0f * unit(rng);
        }
        const float d[3] = {E[0] - S[0], E[1] - S[1], E[2] - S[2]};
        const float L = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
        if (!(L > 0.0f)) {
            continue;
        }
        const float u[3] = {d[0] / L, d[1] / L, d[2] / L};
        // radius 0 now and then; the distance bound: the path, or none
        const float r = (k % 7 == 0) ? 0.0f : rMaxRadius * unit(rng);
        S3DCollisionContact plain, tree;
        if (k % 2 == 0) {
            plain.m_distance = L;
            tree.m_distance = L;
        }
        const bool b1 = S3DCollision::MeshSweepPlain(h.Shape(), S, u, L, r, &plain);
        const bool b2 = S3DCollision::MeshSweepTree(h.Shape(), S, u, L, r, &tree);
        EXPECT_EQ(b1, b2) << k;
        EXPECT_TRUE(MtSameAnswer(plain, tree))
            << k << " " << plain.m_primitive << " " << tree.m_primitive;
        // the packed nodes' descent and the full nodes' give the same answer
        S3DCollisionContact full;
        if (k % 2 == 0) {
            full.m_distance = L;
        }
        const bool b3 = S3DCollision::MeshSweepTreeFull(h.Shape(), S, u, L, r, &full);
        EXPECT_EQ(b1, b3) << k;
        EXPECT_TRUE(MtSameAnswer(plain, full)) << k;
        nHits += b1 ? 1 : 0;
        // a resting sphere at the start and where the sweep ended
        for (const float* q : {static_cast<const float*>(S), static_cast<const float*>(E),
                               static_cast<const float*>(plain.m_point)}) {
            S3DCollisionContact restPlain, restTree;
            const bool c1 = S3DCollision::MeshContactPlain(h.Shape(), q, r, &restPlain);
            const bool c2 = S3DCollision::MeshContactTree(h.Shape(), q, r, &restTree);
            EXPECT_EQ(c1, c2) << k;
            EXPECT_TRUE(MtSameAnswer(restPlain, restTree)) << k;
        }
    }
    return nHits;
}

TEST(S3DCollisionMeshTree, RandomSoupsGiveTheGroupScansAnswer) {
    std::mt19937 rng(4321);
    for (uint32_t n : {64u, 100u, 255u, 1000u, 5000u}) {
        Mesh m;
        std::uniform_real_distribution<float> pos(-10.0f, 10.0f);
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
                case 2:  // a needle: c just off the line ab
                    for (int j = 0; j < 3; ++j) {
                        c[j] = a[j] + (b[j] - a[j]) * 0.5f + (j == 0 ? 1e-3f : 0.0f);
                    }
                    break;
                default:
                    break;
            }
            m.Triangle(a, b, c);
        }
        ShapeHolder h(m);
        MtTree t(h);
        const float lo[3] = {-12, -12, -12};
        const float hi[3] = {12, 12, 12};
        EXPECT_GT(MtCompare(h, rng, lo, hi, 3.0f, false, 600), 20) << n;
    }
}

TEST(S3DCollisionMeshTree, HeightFieldsNearAndFarGiveTheGroupScansAnswer) {
    std::mt19937 rng(99);
    for (float rOffset : {0.0f, 1000.0f}) {
        Mesh m;
        constexpr int kSide = 40;
        for (int j = 0; j <= kSide; ++j) {
            for (int i = 0; i <= kSide; ++i) {
                m.Add(rOffset + float(i) * 0.8f, rOffset + float(j) * 0.5f,
                      std::sin(float(i) * 0.3f) * std::cos(float(j) * 0.2f));
            }
        }
        for (int j = 0; j < kSide; ++j) {
            for (int i = 0; i < kSide; ++i) {
                const uint32_t a = j * (kSide + 1) + i, b = a + 1, c = a + kSide + 1, d = c + 1;
                m.Triangle(a, d, b);
                m.Triangle(a, c, d);
            }
        }
        ShapeHolder h(m);
        MtTree t(h);
        const float lo[3] = {rOffset - 2, rOffset - 2, -0.5f};
        const float hi[3] = {rOffset + 34, rOffset + 22, 3.0f};
        EXPECT_GT(MtCompare(h, rng, lo, hi, 0.6f, true, 3000), 300) << rOffset;
        EXPECT_GT(MtCompare(h, rng, lo, hi, 0.6f, false, 1000), 300) << rOffset;
    }
}

// Group spheres shrunk below their triangles: hits now fall outside their
// group's sphere, where the scan's answer depends on the order it found
// things in; the hierarchy still gives the same answer.
TEST(S3DCollisionMeshTree, HitsOutsideTheirGroupSphereGiveTheGroupScansAnswer) {
    std::mt19937 rng(777);
    Mesh m;
    std::uniform_real_distribution<float> pos(-10.0f, 10.0f);
    for (uint32_t i = 0; i < 400; ++i) {
        const float a[3] = {pos(rng), pos(rng), pos(rng)};
        const float b[3] = {a[0] + pos(rng) * 0.3f, a[1] + pos(rng) * 0.3f, a[2]};
        const float c[3] = {a[0] + pos(rng) * 0.3f, a[1], a[2] + pos(rng) * 0.3f};
        m.Triangle(a, b, c);
    }
    ShapeHolder h(m);
    S3DCollision::Shape& s = h.object.m_shape;
    const uint32_t nGroups = (s.count + (1u << (s.groupLevel + 2)) - 1) >> (s.groupLevel + 2);
    for (uint32_t g = 0; g < nGroups; ++g) {
        s.groupSpheres[g / 4].radius[g % 4] *= 0.2f;
    }
    MtTree t(h);
    const float lo[3] = {-12, -12, -12};
    const float hi[3] = {12, 12, 12};
    EXPECT_GT(MtCompare(h, rng, lo, hi, 3.0f, false, 3000), 20);
}

// Sweeps aimed just outside the corners and edges of triangles of every
// shape (thin angles too), where the widened test reaches farthest.
TEST(S3DCollisionMeshTree, SweepsAimedAtRimsGiveTheGroupScansAnswer) {
    std::mt19937 rng(2024);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    Mesh m;
    for (uint32_t i = 0; i < 300; ++i) {
        const float a[3] = {unit(rng) * 40 - 20, unit(rng) * 40 - 20, unit(rng) * 40 - 20};
        // a long base and an apex anywhere from far over it to nearly on it
        const float s = 0.5f + 2.0f * unit(rng);
        const float h = s * (i % 3 == 0 ? 0.02f : unit(rng));
        const float t = unit(rng) * 1.4f - 0.2f;
        const float b[3] = {a[0] + s, a[1], a[2] + 0.3f * s * unit(rng)};
        const float c[3] = {a[0] + t * s, a[1] + h, a[2]};
        m.Triangle(a, b, c);
    }
    ShapeHolder h(m);
    MtTree tree(h);
    const S3DCollision::Shape* s = h.Shape();
    int nHits = 0;
    int nRests = 0;
    for (int k = 0; k < 20000; ++k) {
        const uint32_t i = uint32_t(unit(rng) * float(s->count)) % s->count;
        const S3DCollision::TriangleBlock& blk = s->triangles[i / 4];
        const uint32_t l = i % 4;
        const float r = 0.05f + unit(rng) * 1.5f;
        // a vertex or an edge point, pushed out in the plane by up to 3 r
        const int v0 = int(unit(rng) * 3.0f) % 3;
        const int v1 = (v0 + 1) % 3;
        const float f = unit(rng) < 0.5f ? 0.0f : unit(rng);
        float P[3], N[3], out[3];
        for (int c = 0; c < 3; ++c) {
            P[c] = blk.f[3 * v0 + c][l] * (1 - f) + blk.f[3 * v1 + c][l] * f;
            N[c] = blk.f[9 + c][l];
            out[c] = unit(rng) * 2.0f - 1.0f;
        }
        const float d = out[0] * N[0] + out[1] * N[1] + out[2] * N[2];
        for (int c = 0; c < 3; ++c) {
            out[c] -= N[c] * d;
        }
        const float len = std::sqrt(out[0] * out[0] + out[1] * out[1] + out[2] * out[2]);
        if (!(len > 0.0f)) {
            continue;
        }
        const float push = 3.0f * r * unit(rng) / len;
        const float lean = unit(rng) * 2.0f - 1.0f;
        float S[3], E[3];
        for (int c = 0; c < 3; ++c) {
            const float q = P[c] + out[c] * push;
            S[c] = q + N[c] * 2.0f + out[c] * lean;
            E[c] = q - N[c] * 2.0f - out[c] * lean;
        }
        const float e[3] = {E[0] - S[0], E[1] - S[1], E[2] - S[2]};
        const float L = std::sqrt(e[0] * e[0] + e[1] * e[1] + e[2] * e[2]);
        const float u[3] = {e[0] / L, e[1] / L, e[2] / L};
        S3DCollisionContact plain, fast;
        const bool b1 = S3DCollision::MeshSweepPlain(s, S, u, L, r, &plain);
        const bool b2 = S3DCollision::MeshSweepTree(s, S, u, L, r, &fast);
        ASSERT_EQ(b1, b2) << k;
        ASSERT_TRUE(MtSameAnswer(plain, fast)) << k;
        nHits += b1 ? 1 : 0;
        // a resting sphere beside the rim, off the plane by up to its radius
        const float off = (unit(rng) * 2.0f - 1.0f) * r;
        const float rest[3] = {P[0] + out[0] * push * 0.1f + N[0] * off,
                               P[1] + out[1] * push * 0.1f + N[1] * off,
                               P[2] + out[2] * push * 0.1f + N[2] * off};
        S3DCollisionContact restPlain, restTree;
        const bool c1 = S3DCollision::MeshContactPlain(s, rest, r, &restPlain);
        const bool c2 = S3DCollision::MeshContactTree(s, rest, r, &restTree);
        ASSERT_EQ(c1, c2) << k;
        ASSERT_TRUE(MtSameAnswer(restPlain, restTree)) << k;
        nRests += c1 ? 1 : 0;
    }
    EXPECT_GT(nHits, 5000);
    EXPECT_GT(nRests, 5000);
}

// Vertices that are not finite: such triangles are visited always and the
// answers still match (no bound is computed from them).
TEST(S3DCollisionMeshTree, NonFiniteVerticesGiveTheGroupScansAnswer) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> pos(-10.0f, 10.0f);
    const float bad[3] = {std::numeric_limits<float>::quiet_NaN(),
                          std::numeric_limits<float>::infinity(),
                          -std::numeric_limits<float>::infinity()};
    Mesh m;
    for (uint32_t i = 0; i < 200; ++i) {
        float a[3] = {pos(rng), pos(rng), pos(rng)};
        const float b[3] = {a[0] + 1.0f, a[1], a[2]};
        const float c[3] = {a[0], a[1] + 1.0f, a[2] + 0.5f};
        if (i % 5 == 0) {
            a[i % 3] = bad[(i / 5) % 3];
        }
        m.Triangle(a, b, c);
    }
    ShapeHolder h(m);
    MtTree t(h);
    const float lo[3] = {-12, -12, -12};
    const float hi[3] = {12, 12, 12};
    EXPECT_GT(MtCompare(h, rng, lo, hi, 2.0f, false, 1000), 20);
}

// The build's shape over meshes with many equal centres (a flat grid, its
// triangles repeated, -0 beside +0, vertices that are not finite): every
// triangle in exactly one leaf of at most four, the node count the reserved
// one, each node's box and reach holding its children's, its lowest index
// theirs.
TEST(S3DCollisionMeshTree, TheBuildCoversEveryTriangleOnce) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    for (int nCase = 0; nCase < 4; ++nCase) {
        Mesh m;
        for (int j = 0; j < 9; ++j) {
            for (int i = 0; i < 23; ++i) {
                const float x = nCase == 1 ? 0.0f : float(i);
                const float y = nCase == 2 ? ((i + j) % 2 == 0 ? -0.0f : 0.0f) : float(j);
                m.Triangle(m.Add(x, y, 0), m.Add(x + 1, y, 0), m.Add(x + 1, y + 1, 0));
                if (nCase == 3 && i % 5 == 0) {
                    m.Triangle(m.Add(nan, y, 0), m.Add(x, inf, 0), m.Add(x, y, 1));
                } else {
                    m.Triangle(m.Add(x, y, 0), m.Add(x + 1, y + 1, 0), m.Add(x, y + 1, 0));
                }
            }
        }
        ShapeHolder h(m);
        MtTree t(h);
        const uint32_t n = h.Shape()->count;
        ASSERT_EQ(t.tree.nodeCount, S3DCollision::MeshTreeNodeCount(n)) << nCase;
        std::vector<int> seen(n, 0);
        for (uint32_t j = 0; j < n; ++j) {
            ASSERT_LT(t.order[j], n);
            ++seen[t.order[j]];
        }
        EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), std::ptrdiff_t(n)) << nCase;
        uint32_t nLeafTriangles = 0;
        for (uint32_t k = 0; k < t.tree.nodeCount; ++k) {
            const S3DCollision::MeshTreeNode& node = t.nodes[k];
            if (node.count != 0) {
                EXPECT_LE(node.count, 4u);
                nLeafTriangles += node.count;
                uint32_t nLowest = ~0u;
                for (uint32_t j = node.first; j < node.first + node.count; ++j) {
                    nLowest = std::min(nLowest, t.order[j]);
                }
                EXPECT_EQ(node.lowest, nLowest);
                continue;
            }
            for (uint32_t nChild : {k + 1, node.first}) {
                ASSERT_LT(nChild, t.tree.nodeCount);
                const S3DCollision::MeshTreeNode& c = t.nodes[nChild];
                for (int a = 0; a < 3; ++a) {
                    EXPECT_LE(node.lo[a], c.lo[a]);
                    EXPECT_GE(node.hi[a], c.hi[a]);
                    EXPECT_LE(node.reachLo[a], c.reachLo[a]);
                    EXPECT_GE(node.reachHi[a], c.reachHi[a]);
                }
                EXPECT_LE(node.lowest, c.lowest);
            }
        }
        EXPECT_EQ(nLeafTriangles, n) << nCase;
    }
}

// Checks the packed node nPacked against the full node nFull and their
// subtrees: the same leaves, the children's pair in unused slots, each box
// and reach read back from the grid at least a step beyond the full one.
void MtCheckPacked(const MtTree& t, uint32_t nFull, uint32_t nPacked, std::vector<int>& used) {
    ASSERT_LT(nPacked, t.packed.size());
    ASSERT_EQ(used[nPacked], 0) << nPacked;
    used[nPacked] = 1;
    const S3DCollision::MeshTreeNode& n = t.nodes[nFull];
    const S3DCollision::MeshTreePackedNode& p = t.packed[nPacked];
    const S3DCollision::MeshTree& tree = t.tree;
    bool bFinite = true;
    for (int a = 0; a < 3; ++a) {
        bFinite = bFinite && std::isfinite(n.lo[a]) && std::isfinite(n.hi[a]) && n.lo[a] <= n.hi[a];
    }
    EXPECT_EQ((p.count & S3DCollision::packedAlways) != 0, !bFinite) << nFull;
    if (bFinite) {
        for (int a = 0; a < 3; ++a) {
            const double step = tree.packedStep[a];
            const double rs = tree.packedReachStep;
            EXPECT_LE(tree.packedBase[a] + p.lo[a] * step, double(n.lo[a]) - step) << nFull;
            EXPECT_GE(tree.packedBase[a] + p.hi[a] * step, double(n.hi[a]) + step) << nFull;
            EXPECT_LE(p.reachLo[a] * rs, double(n.reachLo[a]) - rs) << nFull;
            EXPECT_GE(p.reachHi[a] * rs, double(n.reachHi[a]) + rs) << nFull;
        }
    }
    const uint32_t nCount = p.count & S3DCollision::packedCount;
    EXPECT_EQ(nCount, n.count) << nFull;
    if (n.count != 0) {
        EXPECT_EQ(p.first, n.first) << nFull;
        return;
    }
    ASSERT_EQ(p.first % 2, 0u) << nFull;
    MtCheckPacked(t, nFull + 1, p.first, used);
    MtCheckPacked(t, n.first, p.first + 1, used);
}

// Random soups near and far from the origin, with slivers, points and
// vertices that are not finite among them.
Mesh MtSoup(std::mt19937& rng, uint32_t n, float rOffset, bool bBad) {
    Mesh m;
    std::uniform_real_distribution<float> pos(-20.0f, 20.0f);
    for (uint32_t i = 0; i < n; ++i) {
        float a[3] = {rOffset + pos(rng), pos(rng) - rOffset, pos(rng)};
        float b[3] = {a[0] + pos(rng) * 0.1f, a[1] + pos(rng) * 0.1f, a[2] + pos(rng) * 0.1f};
        float c[3] = {a[0] + pos(rng) * 0.1f, a[1] + pos(rng) * 0.1f, a[2] + pos(rng) * 0.1f};
        if (i % 17 == 0) {  // a sliver
            for (int j = 0; j < 3; ++j) {
                c[j] = a[j] + (b[j] - a[j]) * 0.5f + (j == 1 ? 1e-5f : 0.0f);
            }
        } else if (i % 23 == 0) {  // a point
            std::memcpy(b, a, sizeof(a));
            std::memcpy(c, a, sizeof(a));
        } else if (bBad && i % 31 == 0) {
            a[i % 3] = std::numeric_limits<float>::infinity();
        }
        m.Triangle(a, b, c);
    }
    return m;
}

TEST(S3DCollisionMeshTree, ThePackedNodesHoldTheFullNodesBounds) {
    std::mt19937 rng(31);
    for (float rOffset : {0.0f, 3e4f, -2e6f}) {
        for (bool bBad : {false, true}) {
            ShapeHolder h(MtSoup(rng, 3001, rOffset, bBad));
            MtTree t(h);
            ASSERT_TRUE(t.tree.packedUsable) << rOffset;
            std::vector<int> used(t.packed.size(), 0);
            used[1] = 1;  // unused by design
            MtCheckPacked(t, 0, 0, used);
            EXPECT_EQ(std::count(used.begin(), used.end(), 1), std::ptrdiff_t(used.size()));
        }
    }
}

// Far-off soups (the grid's steps then follow the coordinates' magnitude),
// radii up to many times the triangles, rays and segments; and queries the
// grid cannot bound (negative and unbounded radii, a direction component
// too small to invert), which take the full nodes: all three walks agree.
TEST(S3DCollisionMeshTree, FarSoupsAndOddQueriesGiveTheFullDescentsAnswer) {
    std::mt19937 rng(8);
    for (float rOffset : {0.0f, 3e4f, -2e6f}) {
        ShapeHolder h(MtSoup(rng, 4000, rOffset, rOffset == 0.0f));
        MtTree t(h);
        const float lo[3] = {rOffset - 22, -rOffset - 22, -22};
        const float hi[3] = {rOffset + 22, -rOffset + 22, 22};
        EXPECT_GT(MtCompare(h, rng, lo, hi, rOffset == 0.0f ? 40.0f : 2.0f, false, 800), 50)
            << rOffset;
        std::uniform_real_distribution<float> unit(0.0f, 1.0f);
        int nHits = 0;
        for (int k = 0; k < 300; ++k) {
            const float S[3] = {rOffset + unit(rng) * 40 - 20, -rOffset + unit(rng) * 40 - 20,
                                unit(rng) * 40 - 20};
            float u[3] = {unit(rng) - 0.5f, unit(rng) - 0.5f, unit(rng) - 0.5f};
            const float len = std::sqrt(u[0] * u[0] + u[1] * u[1] + u[2] * u[2]);
            for (float& v : u) {
                v /= len;
            }
            float r = 0.5f * unit(rng);
            switch (k % 3) {
                case 0:  // negative, down to many times the triangles' size
                    r = -r * (k % 2 == 0 ? 1.0f : 20.0f);
                    break;
                case 1:
                    r = std::numeric_limits<float>::infinity();
                    break;
                default:
                    u[k % 2] = 1e-40f;  // 1 / u overflows
                    break;
            }
            S3DCollisionContact plain, packed, full;
            const bool b1 = S3DCollision::MeshSweepPlain(h.Shape(), S, u, 30.0f, r, &plain);
            const bool b2 = S3DCollision::MeshSweepTree(h.Shape(), S, u, 30.0f, r, &packed);
            const bool b3 = S3DCollision::MeshSweepTreeFull(h.Shape(), S, u, 30.0f, r, &full);
            ASSERT_EQ(b1, b2) << k;
            ASSERT_EQ(b1, b3) << k;
            EXPECT_TRUE(MtSameAnswer(plain, packed)) << k;
            EXPECT_TRUE(MtSameAnswer(plain, full)) << k;
            nHits += b1 ? 1 : 0;
        }
        EXPECT_GT(nHits, 10) << rOffset;
    }
}

// Negative radii (the scan still accepts hits, the in-triangle test then
// narrowing the triangles; the hierarchy's widened boxes would shrink past
// them): the group scan's answer, whether the packed or the full nodes are
// at hand.
TEST(S3DCollisionMeshTree, NegativeRadiiGiveTheGroupScansAnswer) {
    std::mt19937 rng(12);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    ShapeHolder h(MtSoup(rng, 2000, 0.0f, false));
    MtTree t(h);
    int nHits = 0;
    for (int k = 0; k < 4000; ++k) {
        const float S[3] = {unit(rng) * 50 - 25, unit(rng) * 50 - 25, unit(rng) * 50 - 25};
        float u[3] = {unit(rng) - 0.5f, unit(rng) - 0.5f, unit(rng) - 0.5f};
        const float len = std::sqrt(u[0] * u[0] + u[1] * u[1] + u[2] * u[2]);
        for (float& v : u) {
            v /= len;
        }
        const float r = -unit(rng) * (k % 2 == 0 ? 1.0f : 10.0f);
        S3DCollisionContact plain, packed, full;
        const bool b1 = S3DCollision::MeshSweepPlain(h.Shape(), S, u, 40.0f, r, &plain);
        const bool b2 = S3DCollision::MeshSweepTree(h.Shape(), S, u, 40.0f, r, &packed);
        const bool b3 = S3DCollision::MeshSweepTreeFull(h.Shape(), S, u, 40.0f, r, &full);
        ASSERT_EQ(b1, b2) << k << " r " << r;
        ASSERT_EQ(b1, b3) << k << " r " << r;
        ASSERT_TRUE(MtSameAnswer(plain, packed)) << k;
        ASSERT_TRUE(MtSameAnswer(plain, full)) << k;
        nHits += b1 ? 1 : 0;
    }
    EXPECT_GT(nHits, 10);
}

uint32_t MtState(const S3DCollision& buffer) {
    return buffer.GetShapes()[0]->tree->state.load();
}

TEST(S3DCollisionMeshTree, TheBufferBuildsItOnTheFirstQueryAndAgainAfterAnUpdate) {
    S3DCollision buffer;
    Mesh m;
    for (int i = 0; i < 40; ++i) {  // 80 triangles in the plane z = 0
        const float x = float(i);
        m.Triangle(m.Add(x, 0, 0), m.Add(x + 1, 0, 0), m.Add(x + 1, 1, 0));
        m.Triangle(m.Add(x, 0, 0), m.Add(x + 1, 1, 0), m.Add(x, 1, 0));
    }
    ASSERT_EQ(m.AddTo(buffer), 0);
    ASSERT_EQ(buffer.GetShapes().size(), 1u);
    ASSERT_NE(buffer.GetShapes()[0]->tree, nullptr);
    // entering reserves it; nothing is built until a query reaches the mesh
    EXPECT_EQ(MtState(buffer), S3DCollision::meshTreeEmpty);
    const double far[3] = {500, 500, 500};
    const double farEnd[3] = {501, 500, 500};
    S3DCollisionContact missed;
    EXPECT_FALSE(buffer.FindSweptSphereContact(far, farEnd, 0.1f, &missed));
    EXPECT_FALSE(buffer.FindSphereContact(far, 0.1f, &missed));
    EXPECT_EQ(MtState(buffer), S3DCollision::meshTreeEmpty);
    const double S[3] = {20.5, 0.5, 5};
    const double E[3] = {20.5, 0.5, -5};
    S3DCollisionContact c;
    ASSERT_TRUE(buffer.FindSweptSphereContact(S, E, 0.1f, &c));
    EXPECT_FLOAT_EQ(c.m_distance, 5.0f);
    EXPECT_EQ(MtState(buffer), S3DCollision::meshTreeBuilt);
    // lifted to z = 2: the update empties it, a resting query refills it
    std::vector<S3DFloatVector4> lifted = m.vertices;
    for (auto& v : lifted) {
        v.z = 2.0f;
    }
    ASSERT_EQ(buffer.UpdateIndexedPrimitiveList(0, 0, uint32_t(m.indices.size()),
                                                uint32_t(lifted.size()), lifted.data(), nullptr,
                                                nullptr, nullptr, m.indices.data()),
              0);
    EXPECT_EQ(MtState(buffer), S3DCollision::meshTreeEmpty);
    const double rest[3] = {20.5, 0.5, 2.05};
    S3DCollisionContact r;
    ASSERT_TRUE(buffer.FindSphereContact(rest, 0.1f, &r));
    EXPECT_FLOAT_EQ(r.m_point[2], 2.0f);
    EXPECT_EQ(MtState(buffer), S3DCollision::meshTreeBuilt);
    S3DCollisionContact d;
    ASSERT_TRUE(buffer.FindSweptSphereContact(S, E, 0.1f, &d));
    EXPECT_FLOAT_EQ(d.m_distance, 3.0f);
    // a small mesh has none
    S3DCollision small;
    ASSERT_EQ(CubeMesh().AddTo(small), 0);
    EXPECT_EQ(small.GetShapes()[0]->tree, nullptr);
}

// Queries on one buffer from several threads at once, the first of them
// meeting a mesh whose hierarchy is not built yet: every answer is the
// group scan's.
TEST(S3DCollisionMeshTree, ConcurrentFirstQueriesBuildItOnce) {
    std::mt19937 rng(2024);
    std::uniform_real_distribution<float> pos(-10.0f, 10.0f);
    Mesh m;
    for (int i = 0; i < 3000; ++i) {
        const float a[3] = {pos(rng), pos(rng), pos(rng)};
        const float b[3] = {a[0] + 0.1f * pos(rng), a[1] + 0.1f * pos(rng), a[2]};
        const float c[3] = {a[0] + 0.1f * pos(rng), a[1], a[2] + 0.1f * pos(rng)};
        m.Triangle(a, b, c);
    }
    ShapeHolder h(m);  // scanned without a hierarchy
    constexpr int kThreads = 4;
    constexpr int kQueries = 200;
    std::vector<std::array<double, 6>> paths(size_t(kThreads) * kQueries);
    for (auto& p : paths) {
        for (double& v : p) {
            v = pos(rng) * 1.2f;
        }
    }
    for (int nRound = 0; nRound < 3; ++nRound) {
        S3DCollision buffer;
        ASSERT_EQ(m.AddTo(buffer), 0);
        ASSERT_EQ(MtState(buffer), S3DCollision::meshTreeEmpty);
        std::vector<int> mismatches(kThreads, 0);
        std::vector<int> hits(kThreads, 0);
        std::latch start(kThreads);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                start.arrive_and_wait();
                for (int k = 0; k < kQueries; ++k) {
                    const auto& p = paths[size_t(t) * kQueries + size_t(k)];
                    const bool bSwept = ((k + t + nRound) & 1) == 0;
                    S3DCollisionContact c;
                    S3DCollisionContact ref;
                    const float q[3] = {float(p[0]), float(p[1]), float(p[2])};
                    bool b1;
                    bool b2;
                    if (bSwept) {
                        const float E[3] = {float(p[3]), float(p[4]), float(p[5])};
                        const double S[3] = {q[0], q[1], q[2]};
                        const double Ed[3] = {E[0], E[1], E[2]};
                        b1 = buffer.FindSweptSphereContact(S, Ed, 0.2f, &c);
                        b2 = S3DCollision::SweepShape(h.Shape(), q, E, 0.2f, &ref);
                    } else {
                        const double Q[3] = {q[0], q[1], q[2]};
                        b1 = buffer.FindSphereContact(Q, 0.5f, &c);
                        b2 = S3DCollision::ContactShape(h.Shape(), q, 0.5f, &ref);
                    }
                    hits[size_t(t)] += b1 ? 1 : 0;
                    if (b1 != b2 || (b1 && (c.m_primitive != ref.m_primitive ||
                                            std::memcmp(c.m_localPoint, ref.m_localPoint,
                                                        sizeof(float) * 3) != 0))) {
                        ++mismatches[size_t(t)];
                    }
                }
            });
        }
        for (auto& th : threads) {
            th.join();
        }
        EXPECT_EQ(MtState(buffer), S3DCollision::meshTreeBuilt);
        for (int t = 0; t < kThreads; ++t) {
            EXPECT_EQ(mismatches[size_t(t)], 0) << t;
            EXPECT_GT(hits[size_t(t)], 10) << t;
        }
    }
}

}  // namespace
