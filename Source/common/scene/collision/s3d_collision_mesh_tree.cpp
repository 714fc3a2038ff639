// The box hierarchy of large mesh shapes and the swept and contact tests
// that descend it. The answers are those of the group scans
// (MeshSweepPlain, MeshContactPlain), bit for bit: the same triangle
// arithmetic, the nearest distance with the lower index at a tie (swept) or
// the lowest index (contact), and a triangle only counts when its group
// would have been visited.
//
// A node's box must hold every point the in-triangle test can accept for
// its triangles with margin k. That test opens the angles at B and C by
// about k: a point beyond the edge AB passes the test at B only when its
// distance from AB's line is at most k / min(sin B, cos(B / 2)), and
// likewise for AC at C and for BC at both. So the accepted points lie in the
// triangle whose edge lines are pushed out by those amounts; its corners
// are the vertices moved by k times fixed vectors, which give each
// triangle's reach per unit of k.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "common/scene/collision/s3d_collision.h"
#include "common/scene/collision/s3d_collision_math.h"
#include "common/system/s_system_info.h"

namespace MirelGL {

using namespace S3DCollisionMath;

namespace {

constexpr uint32_t kMtLeafSize = 4;
constexpr float kMtInfinity = std::numeric_limits<float>::infinity();

// The bounds of one triangle: vertex box (with its rounding slack) and reach.
struct MtBox {
    float lo[3];
    float hi[3];
    float reachLo[3];
    float reachHi[3];
};

void MtUnit(double* out, const double* from, const double* to) {
    double l = 0.0;
    for (int i = 0; i < 3; ++i) {
        out[i] = to[i] - from[i];
        l += out[i] * out[i];
    }
    // one division: the bounds are widened far beyond its rounding
    const double rInverse = l > 0.0 ? 1.0 / std::sqrt(l) : 0.0;
    for (int i = 0; i < 3; ++i) {
        out[i] *= rInverse;
    }
}

void MtCross(const double* a, const double* b, double* out) {
    out[0] = a[1] * b[2] - a[2] * b[1];
    out[1] = a[2] * b[0] - a[0] * b[2];
    out[2] = a[0] * b[1] - a[1] * b[0];
}

double MtSine(const double* a, const double* b) {
    const double x = a[1] * b[2] - a[2] * b[1];
    const double y = a[2] * b[0] - a[0] * b[2];
    const double z = a[0] * b[1] - a[1] * b[0];
    return std::sqrt(x * x + y * y + z * z);
}

// std::nextafter(f, +inf) and (f, -inf) without the call.
inline float MtNextUp(float f) {
    if (f == 0.0f) {
        return std::numeric_limits<float>::denorm_min();
    }
    if (!(std::fabs(f) < kMtInfinity)) {
        return f == -kMtInfinity ? -std::numeric_limits<float>::max() : f;
    }
    uint32_t u;
    std::memcpy(&u, &f, 4);
    u = f > 0.0f ? u + 1 : u - 1;
    std::memcpy(&f, &u, 4);
    return f;
}

inline float MtNextDown(float f) {
    return -MtNextUp(-f);
}

MtBox MtTriangleBox(const S3DCollision::TriangleBlock& blk, uint32_t l) {
    MtBox box;
    double V[3][3];
    for (int v = 0; v < 3; ++v) {
        for (int k = 0; k < 3; ++k) {
            V[v][k] = blk.f[3 * v + k][l];
        }
    }
    for (int k = 0; k < 3; ++k) {
        box.reachLo[k] = 0.0f;
        box.reachHi[k] = 0.0f;
    }
    if (blk.f[9][l] == 0.0f && blk.f[10][l] == 0.0f && blk.f[11][l] == 0.0f) {
        // no normal: never hit, never visited
        for (int k = 0; k < 3; ++k) {
            box.lo[k] = kMtInfinity;
            box.hi[k] = -kMtInfinity;
        }
        return box;
    }
    bool bFinite = true;
    for (int v = 0; v < 3; ++v) {
        for (int k = 0; k < 3; ++k) {
            bFinite = bFinite && std::isfinite(V[v][k]) && std::isfinite(blk.f[9 + k][l]);
        }
    }
    if (!bFinite) {
        // no bound can be given: always visited
        for (int k = 0; k < 3; ++k) {
            box.lo[k] = -kMtInfinity;
            box.hi[k] = kMtInfinity;
        }
        return box;
    }
    const double* A = V[0];
    const double* B = V[1];
    const double* C = V[2];
    double ab[3], ac[3], ba[3], bc[3], ca[3], cb[3];
    MtUnit(ab, A, B);
    MtUnit(ac, A, C);
    MtUnit(bc, B, C);
    for (int k = 0; k < 3; ++k) {
        ba[k] = -ab[k];
        ca[k] = -ac[k];
        cb[k] = -bc[k];
    }
    const double sinA = MtSine(ab, ac);
    const double sinB = MtSine(ba, bc);
    const double sinC = MtSine(ca, cb);
    // The test's wedges use the stored cosines: take the smaller sine of the
    // two readings.
    auto storedSine = [](float rCos) {
        const double c = std::min(1.0, std::fabs(double(rCos)));
        return std::sqrt(std::max(0.0, 1.0 - c * c));
    };
    const double wB = std::min({sinB, storedSine(blk.f[15][l]), std::sqrt(0.5)});
    const double wC = std::min({sinC, storedSine(blk.f[16][l]), std::sqrt(0.5)});
    double rEdge = 0.0;
    double rAbs = 0.0;
    for (int v = 0; v < 3; ++v) {
        for (int k = 0; k < 3; ++k) {
            rEdge = std::max(rEdge, std::fabs(V[v][k] - V[(v + 1) % 3][k]));
            rAbs = std::max(rAbs, std::fabs(V[v][k]));
        }
    }
    if (!(wB > 1e-4 && wC > 1e-4 && sinA > 1e-9 && sinB > 1e-9 && sinC > 1e-9)) {
        // a sliver: its reach has no useful bound, so it is always visited
        for (int k = 0; k < 3; ++k) {
            box.lo[k] = -kMtInfinity;
            box.hi[k] = kMtInfinity;
        }
        return box;
    }
    // The pushes of the edge lines per unit of margin.
    const double pAB = 1.0 / wB;
    const double pAC = 1.0 / wC;
    const double pBC = std::max(pAB, pAC);
    // The in-plane outward normals of the edges: each edge's unit direction
    // across the unit normal (|ab x ac| is sin A), so unit themselves.
    double N[3], nAB[3], nAC[3], nBC[3];
    MtCross(ab, ac, N);
    for (double& v : N) {
        v /= sinA;
    }
    MtCross(ab, N, nAB);  // away from C
    MtCross(N, ac, nAC);  // away from B
    MtCross(bc, N, nBC);  // away from A
    // An accepted point nearest an edge's inside lies in that edge's strip;
    // one nearest B or C within 1.5 k of it (behind a vertex the wedge test
    // allows d (cos B + min(sin B, cos(B / 2))) <= k); one nearest A in
    // A's corner of the pushed lines.
    // The offsets' bounds: 1.5 either way on every axis, then the strips'
    // and the corner's.
    double w[2][3] = {{-1.5, -1.5, -1.5}, {1.5, 1.5, 1.5}};
    const auto take = [&w](double x, double y, double z) {
        const double o[3] = {x, y, z};
        for (int k = 0; k < 3; ++k) {
            w[0][k] = std::min(w[0][k], o[k]);
            w[1][k] = std::max(w[1][k], o[k]);
        }
    };
    take(pAB * nAB[0], pAB * nAB[1], pAB * nAB[2]);
    take(pAC * nAC[0], pAC * nAC[1], pAC * nAC[2]);
    take(pBC * nBC[0], pBC * nBC[1], pBC * nBC[2]);
    const double cosA = ab[0] * ac[0] + ab[1] * ac[1] + ab[2] * ac[2];
    if (cosA > 0.0) {
        // the lines' corner beyond A
        take(-(pAC * ab[0] + pAB * ac[0]) / sinA, -(pAC * ab[1] + pAB * ac[1]) / sinA,
             -(pAC * ab[2] + pAB * ac[2]) / sinA);
    } else {
        // a right or obtuse A: the corner lies within both strips' ends
        take(pAB * nAB[0] + pAC * nAC[0], pAB * nAB[1] + pAC * nAC[1], pAB * nAB[2] + pAC * nAC[2]);
    }
    // Rounding in the test (the cosines, the products) moves its edges by a
    // little more near thin angles.
    const double rSlack = 1e-5 * (rEdge + rAbs) / std::min(wB, wC) + 1e-6;
    for (int k = 0; k < 3; ++k) {
        const double lo = std::min({A[k], B[k], C[k]}) - rSlack;
        const double hi = std::max({A[k], B[k], C[k]}) + rSlack;
        box.lo[k] = MtNextDown(float(lo));
        box.hi[k] = MtNextUp(float(hi));
        box.reachLo[k] = float(w[0][k] * 1.001);
        box.reachHi[k] = float(w[1][k] * 1.001);
    }
    return box;
}

// A float as an unsigned key in the same order (-0 just below +0).
inline uint32_t MtSortKey(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return (u & 0x80000000u) != 0 ? ~u : (u | 0x80000000u);
}

inline float MtKeyValue(uint32_t u) {
    u = (u & 0x80000000u) != 0 ? (u ^ 0x80000000u) : ~u;
    float f;
    std::memcpy(&f, &u, 4);
    return f;
}

// The build works without allocating: per axis, the triangles' centre keys
// and the triangle indices sorted by (key, index), both in the room of the
// planes (filled last), and the order array as the partitions' spare. Each
// node's triangles are the same run [begin, end) of all three lists, each
// run still sorted along its axis, so the centres' bounds are its ends and
// the median is its middle; the other two lists are split stably around it.
struct MtBuilder {
    const S3DCollision::TriangleBlock* triangles;
    const uint32_t* keys[3];
    uint32_t* lists[3];
    uint32_t* spare;
    uint32_t* order;
    S3DCollision::MeshTreeNode* nodes;
    uint32_t next;
};

// Sorts 0 .. n-1 by (keys[i], i) into pList, by bytes from the lowest.
void MtRadixSort(const uint32_t* keys, uint32_t n, uint32_t* pList, uint32_t* pSpare) {
    uint32_t counts[4][256] = {};
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t k = keys[i];
        ++counts[0][k & 0xff];
        ++counts[1][(k >> 8) & 0xff];
        ++counts[2][(k >> 16) & 0xff];
        ++counts[3][k >> 24];
    }
    for (uint32_t i = 0; i < n; ++i) {
        pList[i] = i;
    }
    uint32_t* from = pList;
    uint32_t* to = pSpare;
    for (int pass = 0; pass < 4; ++pass) {
        uint32_t sum = 0;
        for (uint32_t& c : counts[pass]) {
            const uint32_t v = c;
            c = sum;
            sum += v;
        }
        const int nShift = 8 * pass;
        for (uint32_t j = 0; j < n; ++j) {
            const uint32_t i = from[j];
            to[counts[pass][(keys[i] >> nShift) & 0xff]++] = i;
        }
        std::swap(from, to);
    }
    // four passes: the result is back in pList
}

uint32_t MtBuildNode(MtBuilder& b, uint32_t nBegin, uint32_t nEnd) {
    const uint32_t nIndex = b.next++;
    if (nEnd - nBegin <= kMtLeafSize) {
        S3DCollision::MeshTreeNode& node = b.nodes[nIndex];
        node = S3DCollision::MeshTreeNode{};
        node.lowest = ~0u;
        for (int k = 0; k < 3; ++k) {
            node.lo[k] = kMtInfinity;
            node.hi[k] = -kMtInfinity;
        }
        for (uint32_t j = nBegin; j < nEnd; ++j) {
            const uint32_t i = b.lists[0][j];
            b.order[j] = i;
            const MtBox t = MtTriangleBox(b.triangles[i / 4], i % 4);
            for (int k = 0; k < 3; ++k) {
                node.lo[k] = std::min(node.lo[k], t.lo[k]);
                node.hi[k] = std::max(node.hi[k], t.hi[k]);
                node.reachLo[k] = std::min(node.reachLo[k], t.reachLo[k]);
                node.reachHi[k] = std::max(node.reachHi[k], t.reachHi[k]);
            }
            node.lowest = std::min(node.lowest, i);
        }
        node.first = nBegin;
        node.count = nEnd - nBegin;
        return nIndex;
    }
    // split at the median of the centres along their widest axis
    int nAxis = 0;
    float rWidest = 0.0f;
    for (int k = 0; k < 3; ++k) {
        const float lo = MtKeyValue(b.keys[k][b.lists[k][nBegin]]);
        const float hi = MtKeyValue(b.keys[k][b.lists[k][nEnd - 1]]);
        if (k == 0 || hi - lo > rWidest) {
            nAxis = k;
            rWidest = hi - lo;
        }
    }
    const uint32_t nMid = nBegin + (nEnd - nBegin) / 2;
    const uint32_t* keys = b.keys[nAxis];
    const uint32_t nPivot = b.lists[nAxis][nMid];
    const uint32_t nPivotKey = keys[nPivot];
    for (int k = 0; k < 3; ++k) {
        if (k == nAxis) {
            continue;
        }
        // stably: those before the pivot in (key, index) order to the left
        uint32_t* list = b.lists[k];
        uint32_t* out = b.spare + nBegin;
        uint32_t nLeft = 0;
        uint32_t nRight = nMid - nBegin;
        const uint64_t nPivotPair = (uint64_t(nPivotKey) << 32) | nPivot;
        for (uint32_t j = nBegin; j < nEnd; ++j) {
            const uint32_t i = list[j];
            // without branches: the side is a coin toss for the predictor
            const uint32_t nIsLeft = uint32_t(((uint64_t(keys[i]) << 32) | i) < nPivotPair);
            const uint32_t nMask = 0u - nIsLeft;
            out[(nLeft & nMask) | (nRight & ~nMask)] = i;
            nLeft += nIsLeft;
            nRight += 1u - nIsLeft;
        }
        std::memcpy(list + nBegin, out, sizeof(uint32_t) * (nEnd - nBegin));
    }
    const uint32_t nLeftChild = MtBuildNode(b, nBegin, nMid);
    const uint32_t nRightChild = MtBuildNode(b, nMid, nEnd);
    // the node's bounds from its children's
    const S3DCollision::MeshTreeNode& l = b.nodes[nLeftChild];
    const S3DCollision::MeshTreeNode& r = b.nodes[nRightChild];
    S3DCollision::MeshTreeNode& node = b.nodes[nIndex];
    node = S3DCollision::MeshTreeNode{};
    for (int k = 0; k < 3; ++k) {
        node.lo[k] = std::min(l.lo[k], r.lo[k]);
        node.hi[k] = std::max(l.hi[k], r.hi[k]);
        node.reachLo[k] = std::min(l.reachLo[k], r.reachLo[k]);
        node.reachHi[k] = std::max(l.reachHi[k], r.reachHi[k]);
    }
    node.lowest = std::min(l.lowest, r.lowest);
    node.first = nRightChild;
    node.count = 0;
    return nIndex;
}

// Where the line S + u t, t in [0, rBest], enters the node's box widened for
// margin k; false when it misses it.
inline bool MtEnter(const S3DCollision::MeshTreeNode& n, const float* S, const float* inv,
                    const float* u, float k, float rSlack, float rBest, float* pEnter) {
    float t0 = 0.0f;
    float t1 = rBest;
    for (int a = 0; a < 3; ++a) {
        const float lo = n.lo[a] + k * n.reachLo[a] - rSlack;
        const float hi = n.hi[a] + k * n.reachHi[a] + rSlack;
        if (u[a] == 0.0f) {
            if (!(S[a] >= lo && S[a] <= hi)) {
                return false;
            }
            continue;
        }
        float ta = (lo - S[a]) * inv[a];
        float tb = (hi - S[a]) * inv[a];
        if (ta > tb) {
            std::swap(ta, tb);
        }
        t0 = std::max(t0, ta);
        t1 = std::min(t1, tb);
    }
    if (!(t0 <= t1)) {
        return false;
    }
    *pEnter = t0;
    return true;
}

// Whether a node's twelve bounds are finite with its box the right way out.
bool MtFiniteNode(const S3DCollision::MeshTreeNode& n) {
    for (int k = 0; k < 3; ++k) {
        if (!(std::isfinite(n.lo[k]) && std::isfinite(n.hi[k]) && n.lo[k] <= n.hi[k] &&
              std::isfinite(n.reachLo[k]) && std::isfinite(n.reachHi[k]))) {
            return false;
        }
    }
    return true;
}

// Fills the packed node nPacked from the full node nFull: its bounds, its
// flags, a leaf's triangles (an inner node's pair is placed later).
void MtFillPacked(S3DCollision::MeshTree* pTree, uint32_t nFull, uint32_t nPacked) {
    const S3DCollision::MeshTreeNode& n = pTree->nodes[nFull];
    S3DCollision::MeshTreePackedNode& p = pTree->packed[nPacked];
    p = S3DCollision::MeshTreePackedNode{};
    if (MtFiniteNode(n)) {
        // two steps beyond the rounded bound: whatever rounding the query's
        // arithmetic adds stays well inside them
        for (int k = 0; k < 3; ++k) {
            const double base = pTree->packedBase[k];
            const double step = pTree->packedStep[k];
            const double rs = pTree->packedReachStep;
            const double qLo = std::floor((double(n.lo[k]) - base) / step) - 2.0;
            const double qHi = std::ceil((double(n.hi[k]) - base) / step) + 2.0;
            const double qReachLo = std::floor(double(n.reachLo[k]) / rs) - 2.0;
            const double qReachHi = std::ceil(double(n.reachHi[k]) / rs) + 2.0;
            p.lo[k] = uint16_t(std::clamp(qLo, 0.0, 65535.0));
            p.hi[k] = uint16_t(std::clamp(qHi, 0.0, 65535.0));
            p.reachLo[k] = int16_t(std::clamp(qReachLo, -32768.0, 32767.0));
            p.reachHi[k] = int16_t(std::clamp(qReachHi, -32768.0, 32767.0));
        }
    } else {
        p.count = S3DCollision::packedAlways;
    }
    if (n.count != 0) {
        p.first = n.first;
        p.count |= n.count;
    }
}

// Places the pairs below the filled inner node nPacked (full node nFull):
// those of its children, grandchildren and great-grandchildren one after
// another from *pNext (at most seven lines, fetched together when the walk
// reaches the node), then the same below each node of the last of them.
void MtPackTreelet(S3DCollision::MeshTree* pTree, uint32_t nFull, uint32_t nPacked,
                   uint32_t* pNext) {
    uint32_t level[2][8][2];  // (full, packed) of the nodes whose pairs come next
    uint32_t nLevel = 1;
    level[0][0][0] = nFull;
    level[0][0][1] = nPacked;
    pTree->packed[nPacked].count |= S3DCollision::packedTreelet;
    for (int nDepth = 0; nDepth < 3; ++nDepth) {
        const int nFrom = nDepth % 2;
        uint32_t nOut = 0;
        for (uint32_t j = 0; j < nLevel; ++j) {
            const uint32_t f = level[nFrom][j][0];
            const uint32_t p = level[nFrom][j][1];
            const S3DCollision::MeshTreeNode& n = pTree->nodes[f];
            if (n.count != 0) {
                continue;
            }
            const uint32_t nPair = *pNext;
            *pNext += 2;
            pTree->packed[p].first = nPair;
            const uint32_t nChild[2] = {f + 1, n.first};
            for (uint32_t k = 0; k < 2; ++k) {
                MtFillPacked(pTree, nChild[k], nPair + k);
                level[1 - nFrom][nOut][0] = nChild[k];
                level[1 - nFrom][nOut][1] = nPair + k;
                ++nOut;
            }
        }
        nLevel = nOut;
        if (nDepth == 2) {
            for (uint32_t j = 0; j < nLevel; ++j) {
                if (pTree->nodes[level[1 - nFrom][j][0]].count == 0) {
                    MtPackTreelet(pTree, level[1 - nFrom][j][0], level[1 - nFrom][j][1], pNext);
                }
            }
        }
    }
}

// The grid of the packed nodes over the finite boxes, then the nodes.
void MtPackTree(S3DCollision::MeshTree* pTree) {
    pTree->packedUsable = false;
    if (pTree->packed == nullptr || pTree->nodeCount == 0) {
        return;
    }
    double lo[3] = {kMtInfinity, kMtInfinity, kMtInfinity};
    double hi[3] = {-kMtInfinity, -kMtInfinity, -kMtInfinity};
    double rReach = 1.0;
    for (uint32_t j = 0; j < pTree->nodeCount; ++j) {
        const S3DCollision::MeshTreeNode& n = pTree->nodes[j];
        if (!MtFiniteNode(n)) {
            continue;
        }
        for (int k = 0; k < 3; ++k) {
            lo[k] = std::min(lo[k], double(n.lo[k]));
            hi[k] = std::max(hi[k], double(n.hi[k]));
            rReach = std::max(
                {rReach, std::fabs(double(n.reachLo[k])), std::fabs(double(n.reachHi[k]))});
        }
    }
    double rMagnitude = 0.0;
    for (int k = 0; k < 3; ++k) {
        if (!(lo[k] <= hi[k])) {
            // no finite box at all: every node is always entered
            lo[k] = 0.0;
            hi[k] = 0.0;
        }
        rMagnitude = std::max({rMagnitude, std::fabs(lo[k]), std::fabs(hi[k])});
    }
    for (int k = 0; k < 3; ++k) {
        // at least 2^-17 of the largest coordinate, so that two steps hold
        // many units of the last place of every coordinate
        const double step = std::max({(hi[k] - lo[k]) / 60000.0, rMagnitude * 0x1p-17, 0x1p-100});
        const float base = float(lo[k] - 4.0 * step);
        if (!std::isfinite(step) || !std::isfinite(base) ||
            (double(base) + 65535.0 * step) < hi[k] + 4.0 * step ||
            !std::isfinite(float(step * 65536.0))) {
            return;
        }
        pTree->packedBase[k] = base;
        // a float step (the query multiplies by it) no smaller than step
        pTree->packedStep[k] = MtNextUp(float(step));
    }
    pTree->packedReachStep = MtNextUp(float(rReach / 30000.0));
    uint32_t nNext = 2;
    MtFillPacked(pTree, 0, 0);
    if (pTree->nodes[0].count == 0) {
        MtPackTreelet(pTree, 0, 0, &nNext);
    }
    pTree->packed[1] = S3DCollision::MeshTreePackedNode{};
    pTree->packedUsable = true;
}

}  // namespace

uint32_t S3DCollision::MeshTreeNodeCount(uint32_t nTriangles) {
    if (nTriangles <= kMtLeafSize) {
        return 1;
    }
    return 1 + MeshTreeNodeCount(nTriangles / 2) + MeshTreeNodeCount(nTriangles - nTriangles / 2);
}

void S3DCollision::BuildMeshTree(const Shape* s, MeshTree* pTree) {
    const uint32_t n = s->count;
    // the keys and lists in the room of the planes (6 words a triangle)
    auto* pWords = reinterpret_cast<uint32_t*>(pTree->planes);
    MtBuilder b{};
    b.triangles = s->triangles;
    uint32_t* keys[3];
    for (size_t k = 0; k < 3; ++k) {
        keys[k] = pWords + k * n;
        b.keys[k] = keys[k];
        b.lists[k] = pWords + (3 + k) * n;
    }
    b.spare = pTree->order;
    b.order = pTree->order;
    b.nodes = pTree->nodes;
    float rExtent = 0.0f;
    for (uint32_t i = 0; i < n; ++i) {
        const TriangleBlock& blk = s->triangles[i / 4];
        const uint32_t l = i % 4;
        for (int v = 0; v < 9; ++v) {
            rExtent = std::max(rExtent, std::fabs(blk.f[v][l]));
        }
        float centre[3];
        bool bFinite = true;
        for (int k = 0; k < 3; ++k) {
            centre[k] = float(
                (double(blk.f[k][l]) + double(blk.f[3 + k][l]) + double(blk.f[6 + k][l])) / 3.0);
            bFinite = bFinite && std::isfinite(centre[k]) && std::isfinite(blk.f[9 + k][l]);
        }
        for (int k = 0; k < 3; ++k) {
            // no bound can be given: ordered as at the origin
            keys[k][i] = MtSortKey(bFinite ? centre[k] : 0.0f);
        }
    }
    for (int k = 0; k < 3; ++k) {
        MtRadixSort(keys[k], n, b.lists[k], b.spare);
    }
    if (n > 0) {
        MtBuildNode(b, 0, n);
    }
    pTree->nodeCount = b.next;
    pTree->extent = rExtent;
    for (uint32_t j = 0; j < n; ++j) {
        const uint32_t i = pTree->order[j];
        const TriangleBlock& blk = s->triangles[i / 4];
        float* p = pTree->planes + size_t(j) * 6;
        for (int k = 0; k < 3; ++k) {
            p[k] = blk.f[k][i % 4];
            p[3 + k] = blk.f[9 + k][i % 4];
        }
    }
    MtPackTree(pTree);
    pTree->state.store(meshTreeBuilt, std::memory_order_release);
}

const S3DCollision::MeshTree* S3DCollision::AcquireMeshTree(const Shape* s) {
    MeshTree* pTree = s->tree;
    if (pTree == nullptr) {
        return nullptr;
    }
    uint32_t nState = pTree->state.load(std::memory_order_acquire);
    while (nState != meshTreeBuilt) {
        if (nState == meshTreeBuilding) {
            // another query is filling it
            pTree->state.wait(meshTreeBuilding, std::memory_order_acquire);
            nState = pTree->state.load(std::memory_order_acquire);
            continue;
        }
        if (!pTree->state.compare_exchange_strong(nState, meshTreeBuilding,
                                                  std::memory_order_acquire)) {
            continue;  // nState now holds what another query made of it
        }
        BuildMeshTree(s, pTree);  // allocates nothing; marks it built
        pTree->state.notify_all();
        return pTree;
    }
    return pTree;
}

namespace {

// The state of one swept query and the tests of a leaf's triangles, shared
// by both descents.
struct MtSweep {
    const S3DCollision::Shape* s;
    const S3DCollision::MeshTree* pTree;
    const float* S;
    const float* u;
    float L;
    float r;
    uint32_t nShift;
    float rBest;
    uint32_t nBest;
    bool bOutsideGroup;

    inline void Leaf(uint32_t nFirst, uint32_t nCount) {
        for (uint32_t j = nFirst; j < nFirst + nCount; ++j) {
            const float* plane = pTree->planes + size_t(j) * 6;
            const float* N = plane + 3;
            const float D = Dot3(N, u);
            if (std::fabs(D) < 1e-6f) {
                continue;
            }
            const float as[3] = {plane[0] - S[0], plane[1] - S[1], plane[2] - S[2]};
            const float t = Dot3(as, N) / D;
            const uint32_t i = pTree->order[j];
            if (!(t >= 0.0f && (t < rBest || (t == rBest && nBest != ~0u && i < nBest)))) {
                continue;
            }
            const S3DCollision::TriangleBlock& blk = s->triangles[i / 4];
            const uint32_t l = i % 4;
            const float H[3] = {S[0] + u[0] * t, S[1] + u[1] * t, S[2] + u[2] * t};
            if (!InTriangle(blk, l, H, r)) {
                continue;
            }
            // the group scan reaches the triangle only through its group
            const uint32_t g = i >> nShift;
            const S3DCollision::GroupSphereBlock& gb = s->groupSpheres[g / 4];
            const uint32_t gl = g % 4;
            const float cs[3] = {gb.x[gl] - S[0], gb.y[gl] - S[1], gb.z[gl] - S[2]};
            const float m = Dot3(u, cs);
            const float o = gb.radius[gl] + r;
            if (m > o + L || m < -o || Dot3(cs, cs) - m * m > o * o) {
                continue;
            }
            rBest = t;
            nBest = i;
            // a hit before its group's sphere: whether the scan took it
            // depends on what it had found before
            bOutsideGroup = m - o > t;
        }
    }

    bool Finish(S3DCollisionContact* c) const {
        if (nBest == ~0u) {
            return false;
        }
        if (bOutsideGroup) {
            return (SSystem::g_cpuFeatures & 0x8) != 0
                       ? S3DCollision::MeshSweepSse(s, S, u, L, r, c)
                       : S3DCollision::MeshSweepPlain(s, S, u, L, r, c);
        }
        const S3DCollision::TriangleBlock& blk = s->triangles[nBest / 4];
        const uint32_t l = nBest % 4;
        const float N[3] = {blk.f[9][l], blk.f[10][l], blk.f[11][l]};
        const float H[3] = {S[0] + u[0] * rBest, S[1] + u[1] * rBest, S[2] + u[2] * rBest};
        Copy3(c->m_localPoint, H);
        Copy3(c->m_point, H);
        Copy3(c->m_normal, N);
        Copy3(c->m_triangleNormal, N);
        c->m_distance = rBest;
        c->m_primitive = nBest;
        c->m_triangleBlock = &blk;
        c->m_shape = s;
        return true;
    }
};

// MtEnter on a packed node: its box and reach read back from the grid.
// Each bound is at or beyond the full node's, as computed there, for any
// radius k >= 0: the two extra steps of the packing outweigh the rounding of
// both computations.
inline bool MtEnterPacked(const S3DCollision::MeshTreePackedNode& n, const float* base,
                          const float* step, float kReach, const float* S, const float* inv,
                          const float* u, float rSlack, float rBest, float* pEnter) {
    float t0 = 0.0f;
    float t1 = rBest;
    for (int a = 0; a < 3; ++a) {
        const float lo =
            (base[a] + float(n.lo[a]) * step[a]) + float(n.reachLo[a]) * kReach - rSlack;
        const float hi =
            (base[a] + float(n.hi[a]) * step[a]) + float(n.reachHi[a]) * kReach + rSlack;
        if (u[a] == 0.0f) {
            if (!(S[a] >= lo && S[a] <= hi)) {
                return false;
            }
            continue;
        }
        float ta = (lo - S[a]) * inv[a];
        float tb = (hi - S[a]) * inv[a];
        if (ta > tb) {
            std::swap(ta, tb);
        }
        t0 = std::max(t0, ta);
        t1 = std::min(t1, tb);
    }
    if (!(t0 <= t1)) {
        return false;
    }
    *pEnter = t0;
    return true;
}

}  // namespace

bool S3DCollision::MeshSweepTreeFull(const Shape* s, const float* S, const float* u, float L,
                                     float r, S3DCollisionContact* c) {
    const MeshTree* pTree = AcquireMeshTree(s);
    if (pTree == nullptr || pTree->nodeCount == 0) {
        return MeshSweepPlain(s, S, u, L, r, c);
    }
    if (!(r >= 0.0f)) {
        // a negative radius narrows the widened boxes below what the
        // in-triangle test still accepts: the groups are scanned
        return (SSystem::g_cpuFeatures & 0x8) != 0 ? MeshSweepSse(s, S, u, L, r, c)
                                                   : MeshSweepPlain(s, S, u, L, r, c);
    }
    float inv[3];
    float rStart = 0.0f;
    for (int a = 0; a < 3; ++a) {
        inv[a] = u[a] != 0.0f ? 1.0f / u[a] : 0.0f;
        rStart = std::max(rStart, std::fabs(S[a]));
    }
    // The computed hit point strays from the line by the rounding of S + u t.
    const float rSlack = 1e-6f + 1e-6f * (rStart + pTree->extent);
    MtSweep w{s, pTree, S, u, L, r, uint32_t(s->groupLevel + 2), c->m_distance, ~0u, false};
    struct Entry {
        uint32_t node;
        float enter;
    };
    Entry stack[96];
    int nTop = 0;
    float rEnter;
    if (MtEnter(pTree->nodes[0], S, inv, u, r, rSlack, w.rBest, &rEnter)) {
        stack[nTop++] = {0, rEnter};
    }
    while (nTop > 0) {
        const Entry e = stack[--nTop];
        if (e.enter > w.rBest) {
            continue;
        }
        const MeshTreeNode& node = pTree->nodes[e.node];
        if (node.count == 0) {
            const uint32_t nChild[2] = {e.node + 1, node.first};
            float t[2];
            bool bIn[2];
            for (int k = 0; k < 2; ++k) {
                bIn[k] = MtEnter(pTree->nodes[nChild[k]], S, inv, u, r, rSlack, w.rBest, &t[k]);
            }
            // the nearer child is taken first
            const int nFar = bIn[0] && bIn[1] && t[0] <= t[1] ? 0 : 1;
            for (int k : {nFar, 1 - nFar}) {
                if (bIn[k] && nTop < 96) {
                    stack[nTop++] = {nChild[k], t[k]};
                }
            }
            continue;
        }
        w.Leaf(node.first, node.count);
    }
    return w.Finish(c);
}

bool S3DCollision::MeshSweepTree(const Shape* s, const float* S, const float* u, float L, float r,
                                 S3DCollisionContact* c) {
    const MeshTree* pTree = AcquireMeshTree(s);
    if (pTree == nullptr || pTree->nodeCount == 0) {
        return MeshSweepPlain(s, S, u, L, r, c);
    }
    float inv[3];
    float rStart = 0.0f;
    bool bBounded = pTree->packedUsable && r >= 0.0f && r < kMtInfinity;
    for (int a = 0; a < 3; ++a) {
        inv[a] = u[a] != 0.0f ? 1.0f / u[a] : 0.0f;
        rStart = std::max(rStart, std::fabs(S[a]));
        bBounded = bBounded && std::fabs(inv[a]) < kMtInfinity && std::fabs(S[a]) < kMtInfinity;
    }
    if (!bBounded) {
        return MeshSweepTreeFull(s, S, u, L, r, c);
    }
    const float rSlack = 1e-6f + 1e-6f * (rStart + pTree->extent);
    const float kReach = r * pTree->packedReachStep;
    const float* base = pTree->packedBase;
    const float* step = pTree->packedStep;
    const MeshTreePackedNode* nodes = pTree->packed;
    MtSweep w{s, pTree, S, u, L, r, uint32_t(s->groupLevel + 2), c->m_distance, ~0u, false};
    struct Entry {
        uint32_t node;
        float enter;
    };
    Entry stack[96];
    int nTop = 0;
    float rEnter = 0.0f;
    if ((nodes[0].count & packedAlways) != 0 ||
        MtEnterPacked(nodes[0], base, step, kReach, S, inv, u, rSlack, w.rBest, &rEnter)) {
        stack[nTop++] = {0, rEnter};
    }
    while (nTop > 0) {
        const Entry e = stack[--nTop];
        if (e.enter > w.rBest) {
            continue;
        }
        const MeshTreePackedNode& node = nodes[e.node];
        const uint32_t nCount = node.count & packedCount;
        if (nCount != 0) {
            w.Leaf(node.first, nCount);
            continue;
        }
        // both children on one line; below a treelet's top, the three
        // levels' lines at once
        const uint32_t nPair = node.first;
        if ((node.count & packedTreelet) != 0) {
            for (uint32_t j = 2; j < 14; j += 2) {
                __builtin_prefetch(nodes + nPair + j);
            }
        }
        float t[2] = {0.0f, 0.0f};
        bool bIn[2];
        for (int k = 0; k < 2; ++k) {
            const MeshTreePackedNode& child = nodes[nPair + k];
            bIn[k] = (child.count & packedAlways) != 0 ||
                     MtEnterPacked(child, base, step, kReach, S, inv, u, rSlack, w.rBest, &t[k]);
        }
        // the nearer child is taken first; the farther one's children are
        // asked for meanwhile
        const int nFar = bIn[0] && bIn[1] && t[0] <= t[1] ? 0 : 1;
        for (int k : {nFar, 1 - nFar}) {
            if (bIn[k] && nTop < 96) {
                const MeshTreePackedNode& child = nodes[nPair + k];
                if ((child.count & packedCount) == 0) {
                    __builtin_prefetch(nodes + child.first);
                } else {
                    __builtin_prefetch(pTree->planes + size_t(child.first) * 6);
                }
                stack[nTop++] = {nPair + uint32_t(k), t[k]};
            }
        }
    }
    return w.Finish(c);
}

bool S3DCollision::MeshContactTree(const Shape* s, const float* q, float r,
                                   S3DCollisionContact* c) {
    const MeshTree* pTree = AcquireMeshTree(s);
    if (pTree == nullptr || pTree->nodeCount == 0) {
        return MeshContactPlain(s, q, r, c);
    }
    // The projected point lies in the widened triangle (margin 0.1 r), the
    // centre within r of it.
    const float k = 0.1f * r;
    float rStart = 0.0f;
    for (int a = 0; a < 3; ++a) {
        rStart = std::max(rStart, std::fabs(q[a]));
    }
    const float rSlack = 1e-6f + 1e-6f * (rStart + pTree->extent);
    const uint32_t nShift = uint32_t(s->groupLevel + 2);
    uint32_t nBest = ~0u;
    uint32_t stack[96];
    int nTop = 0;
    stack[nTop++] = 0;
    while (nTop > 0) {
        const MeshTreeNode& node = pTree->nodes[stack[--nTop]];
        if (node.lowest >= nBest) {
            continue;  // only a lower index could win
        }
        bool bIn = true;
        for (int a = 0; a < 3 && bIn; ++a) {
            const float lo = node.lo[a] + k * node.reachLo[a] - r - rSlack;
            const float hi = node.hi[a] + k * node.reachHi[a] + r + rSlack;
            bIn = q[a] >= lo && q[a] <= hi;
        }
        if (!bIn) {
            continue;
        }
        if (node.count == 0) {
            const uint32_t nSelf = uint32_t(&node - pTree->nodes);
            if (nTop + 2 <= 96) {
                stack[nTop++] = node.first;
                stack[nTop++] = nSelf + 1;
            }
            continue;
        }
        for (uint32_t j = node.first; j < node.first + node.count; ++j) {
            const uint32_t i = pTree->order[j];
            if (i >= nBest) {
                continue;
            }
            const float* plane = pTree->planes + size_t(j) * 6;
            const float* N = plane + 3;
            if (N[0] == 0.0f && N[1] == 0.0f && N[2] == 0.0f) {
                continue;
            }
            const float qa[3] = {q[0] - plane[0], q[1] - plane[1], q[2] - plane[2]};
            const float v = Dot3(qa, N);
            if (std::fabs(v) > r) {
                continue;
            }
            const float P[3] = {q[0] - N[0] * v, q[1] - N[1] * v, q[2] - N[2] * v};
            const TriangleBlock& blk = s->triangles[i / 4];
            if (!InTriangle(blk, i % 4, P, k)) {
                continue;
            }
            // the group scan reaches the triangle only through its group
            const uint32_t g = i >> nShift;
            const GroupSphereBlock& gb = s->groupSpheres[g / 4];
            const uint32_t gl = g % 4;
            const float dx = q[0] - gb.x[gl];
            const float dy = q[1] - gb.y[gl];
            const float dz = q[2] - gb.z[gl];
            const float o = gb.radius[gl] + r;
            if (dx * dx + dy * dy + dz * dz > o * o) {
                continue;
            }
            nBest = i;
        }
    }
    if (nBest == ~0u) {
        return false;
    }
    const TriangleBlock& blk = s->triangles[nBest / 4];
    const uint32_t l = nBest % 4;
    const float N[3] = {blk.f[9][l], blk.f[10][l], blk.f[11][l]};
    const float qa[3] = {q[0] - blk.f[0][l], q[1] - blk.f[1][l], q[2] - blk.f[2][l]};
    const float v = Dot3(qa, N);
    const float P[3] = {q[0] - N[0] * v, q[1] - N[1] * v, q[2] - N[2] * v};
    Copy3(c->m_localPoint, P);
    Copy3(c->m_point, P);
    Copy3(c->m_normal, N);
    Copy3(c->m_triangleNormal, N);
    c->m_primitive = nBest;
    c->m_triangleBlock = &blk;
    c->m_shape = s;
    return true;
}

}  // namespace MirelGL
