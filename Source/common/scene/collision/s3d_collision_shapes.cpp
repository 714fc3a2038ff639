// The kind tests of the collision shapes, in shape coordinates: triangle
// data of meshes, and the overlap, contact and swept tests of the seven
// shape kinds. The mesh contact and swept tests have an SSE form in
// s3d_collision_sse.cpp; the two visit groups and lanes in the same order
// and take the same arithmetic, so their answers are bit-equal.
#include <bit>
#include <cmath>
#include <cstring>

#include "common/scene/collision/s3d_collision.h"
#include "common/scene/collision/s3d_collision_math.h"
#include "common/system/s_system_info.h"

namespace MirelGL {

using namespace S3DCollisionMath;

namespace {

float ShpLength(const float* v) {
    return std::sqrt(Dot3(v, v));
}

// Both point fields get the same shape-space value here. Distance, primitive, triangle block and
// shape are not touched, so each caller sets the ones it needs after this call.
void ShpWriteLocal(S3DCollisionContact* c, const float* P, const float* n) {
    Copy3(c->m_localPoint, P);
    Copy3(c->m_point, P);
    Copy3(c->m_normal, n);
}

// Vertex i of a shape's mesh, or null past the vertex array.
const float* ShpVertex(const S3DCollision::Shape* s, uint32_t i) {
    // The result points at the x member and callers read three floats from it, so x, y and z must
    // stay adjacent. The index is checked here, so a bad index in the mesh data becomes null and
    // not a stray read.
    const S3DRenderMesh* m = s->mesh;
    if (m == nullptr || m->pPositions == nullptr || i >= m->nVertices) {
        return nullptr;
    }
    return &m->pPositions[i].x;
}

// The end points of segment k of a line list or strip; false when an index
// is outside the vertex array.
bool ShpSegment(const S3DCollision::Shape* s, uint32_t k, const float** a, const float** b) {
    // Without an index array, segment k of a strip joins vertices k and k + 1, and that is the
    // default. An indexed strip overlaps the same way within its indices, while a list uses
    // separate pairs: k = 3 reads entries 6 and 7.
    uint32_t i0 = k;
    uint32_t i1 = k + 1;
    if (s->kind == S3DCollision::shapeLineStrip && s->mesh != nullptr &&
        s->mesh->pIndices != nullptr) {
        const S3DRenderMesh* m = s->mesh;
        // The sum is done in 64 bits so that the largest k cannot wrap to 0 and pass the test.
        if (uint64_t(k) + 1 >= m->nIndices) {
            return false;
        }
        i0 = m->pIndices[k];
        i1 = m->pIndices[k + 1];
    } else if (s->kind == S3DCollision::shapeLineList) {
        const S3DRenderMesh* m = s->mesh;
        if (m != nullptr && m->pIndices != nullptr) {
            if (uint64_t(k) * 2 + 1 >= m->nIndices) {
                return false;
            }
            i0 = m->pIndices[2 * k];
            i1 = m->pIndices[2 * k + 1];
        } else {
            i0 = 2 * k;
            i1 = 2 * k + 1;
        }
    }
    *a = ShpVertex(s, i0);
    *b = ShpVertex(s, i1);
    // When an index entry is missing, the function returns earlier and leaves both outputs unset,
    // so callers may read them only after a true result.
    return *a != nullptr && *b != nullptr;
}

// Point k of a point set, through the mesh's index array when it has one.
const float* ShpPoint(const S3DCollision::Shape* s, uint32_t k) {
    const S3DRenderMesh* m = s->mesh;
    if (m != nullptr && m->pIndices != nullptr) {
        return k < m->nIndices ? ShpVertex(s, m->pIndices[k]) : nullptr;
    }
    return ShpVertex(s, k);
}

}  // namespace

// Gives back which source vertex became A of the stored triangle, as written by
// BuildTriangleBlocks. The slot holds integer bits in a float array, so it must be read through
// this cast and never used as a number. The mask keeps any lane inside the block.
uint32_t S3DCollision::TriangleBlock::Rotation(uint32_t nLane) const {
    return std::bit_cast<uint32_t>(f[17][nLane & 3]);
}

// ---------------------------------------------------------------------------
// Triangle data

int32_t S3DCollision::CalcTriangleGroupLevel(uint32_t nTriangles) {
    // The logarithm of zero would be minus infinity, so an empty mesh takes level 0.
    if (nTriangles == 0) {
        return 0;
    }
    // The level rises by one each time the triangle count grows fourfold: 16 gives 0, 64 gives 1,
    // 256 gives 2. Small meshes go negative, 4 to 15 giving -1 and 1 to 3 giving -2. It never
    // falls below -2, which keeps the shift by level + 2 used for the group size from going
    // negative.
    const double v = std::floor(0.5 * std::log2(double(nTriangles) / 16.0));
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<int64_t>(v)));
}

// A group holds 2^(level + 2) triangles and a block holds four groups, hence the shift by level +
// 4. The division rounds up: 100 triangles at level 1 make 13 groups of 8, and (100 + 31) / 32
// gives 4 blocks.
uint32_t S3DCollision::GroupSphereBlockCount(uint32_t nTriangles, int32_t nGroupLevel) {
    const uint64_t nPerBlock = uint64_t(1) << (nGroupLevel + 4);
    return static_cast<uint32_t>((uint64_t(nTriangles) + nPerBlock - 1) / nPerBlock);
}

// Fills arrays that the caller has already sized with TriangleBlockCount and GroupSphereBlockCount
// for the same level. Triangles go in first, four to a block, and the group spheres are then
// computed from the stored lanes. pIndices must hold three entries per triangle, and a triangle
// keeps its number as block i / 4, lane i % 4, which is how the queries report it.
void S3DCollision::BuildTriangleBlocks(const S3DFloatVector4* pVertices, uint32_t nVertices,
                                       const uint32_t* pIndices, uint32_t nTriangles,
                                       int32_t nGroupLevel, TriangleBlock* pTriangles,
                                       GroupSphereBlock* pGroups) {
    // Clearing everything first gives rejected triangles and the unused lanes of the last block a
    // zero normal, and the plain mesh tests skip such lanes.
    std::memset(static_cast<void*>(pTriangles), 0,
                size_t(TriangleBlockCount(nTriangles)) * sizeof(TriangleBlock));
    std::memset(static_cast<void*>(pGroups), 0,
                size_t(GroupSphereBlockCount(nTriangles, nGroupLevel)) * sizeof(GroupSphereBlock));
    // Remembers which lanes hold real data. Without it, a rejected triangle would look like three
    // vertices at the origin and stretch its group's box out to there.
    std::vector<uint8_t> valid(nTriangles, 0);
    for (uint32_t i = 0; i < nTriangles; ++i) {
        const uint32_t* t = pIndices + size_t(i) * 3;
        if (pVertices == nullptr || t[0] >= nVertices || t[1] >= nVertices || t[2] >= nVertices) {
            continue;  // a zero lane, never hit
        }
        valid[i] = 1;
        const float* V[3] = {&pVertices[t[0]].x, &pVertices[t[1]].x, &pVertices[t[2]].x};
        float e[3];
        // a0, a1 and a2 are the lengths of the edges opposite vertices 0, 1 and 2.
        Sub3(e, V[1], V[2]);
        const float a0 = ShpLength(e);
        Sub3(e, V[2], V[0]);
        const float a1 = ShpLength(e);
        Sub3(e, V[0], V[1]);
        const float a2 = ShpLength(e);
        uint32_t rot;
        // Picks the vertex opposite the longest edge to become A, so BC is the longest side and
        // the angles at B and C are never obtuse. With a0 = 3, a1 = 5, a2 = 4 the result is 1: A
        // is vertex 1, B vertex 2, C vertex 0. On ties a0 wins over both others and a1 wins over
        // a2.
        if (a1 > a0 && a1 >= a2) {
            rot = 1;
        } else if (a0 >= a2) {
            rot = 0;
        } else {
            rot = 2;
        }
        const float* A = V[rot];
        // Stepping cyclically keeps the winding, so the normal points the same way whichever
        // vertex becomes A.
        const float* B = V[(rot + 1) % 3];
        const float* C = V[(rot + 2) % 3];
        float ab[3], ac[3], bc[3], N[3];
        Sub3(ab, B, A);
        Sub3(ac, C, A);
        Sub3(bc, C, B);
        Cross3(N, ab, ac);
        const float nl = ShpLength(N);
        // A triangle without area keeps a zero normal and avoids a division by zero. It still
        // counts as valid, so its vertices enlarge the group sphere.
        if (nl > 0.0f) {
            N[0] /= nl;
            N[1] /= nl;
            N[2] /= nl;
        }
        const float lab = ShpLength(ab);
        const float lac = ShpLength(ac);
        const float lbc = ShpLength(bc);
        // cos B = (C - B).(A - B) / (|BC| |AB|); cos C = (B - C).(A - C) / (|BC| |AC|).
        float ba[3], cb[3], ca[3];
        Sub3(ba, A, B);
        Sub3(cb, B, C);
        Sub3(ca, A, C);
        const float dB = lbc * lab;
        const float dC = lbc * lac;
        // For a right triangle with AB = 4, AC = 3 and BC = 5 this stores 16 / 20 = 0.8 for B and
        // 9 / 15 = 0.6 for C. An edge of zero length gives 0 and not a NaN.
        const float cosB = dB != 0.0f ? Dot3(bc, ba) / dB : 0.0f;
        const float cosC = dC != 0.0f ? Dot3(cb, ca) / dC : 0.0f;
        TriangleBlock& blk = pTriangles[i / 4];
        const uint32_t l = i % 4;
        for (int c = 0; c < 3; ++c) {
            blk.f[c][l] = A[c];
            blk.f[3 + c][l] = B[c];
            blk.f[6 + c][l] = C[c];
            blk.f[9 + c][l] = N[c];
        }
        blk.f[12][l] = lab;
        blk.f[13][l] = lac;
        blk.f[14][l] = lbc;
        blk.f[15][l] = cosB;
        blk.f[16][l] = cosC;
        // The integer's bits are stored unchanged so the block stays a plain array of floats;
        // Rotation reads them back.
        blk.f[17][l] = std::bit_cast<float>(rot);
    }
    // At negative levels a group has one or two triangles and can begin in the middle of a block,
    // so the code below finds block and lane from i each time. The queries repeat this formula and
    // must see the same level, or spheres and triangles no longer match.
    const uint32_t nSize = 1u << (nGroupLevel + 2);
    const uint32_t nGroups = (nTriangles + nSize - 1) / nSize;
    for (uint32_t g = 0; g < nGroups; ++g) {
        float lo[3] = {0, 0, 0};
        float hi[3] = {0, 0, 0};
        bool bAny = false;
        // The product is taken in 64 bits and then cut to the triangle count, since the last group
        // may be only partly filled.
        const uint32_t nEnd = std::min<uint64_t>(uint64_t(g + 1) * nSize, nTriangles);
        for (uint32_t i = g * nSize; i < nEnd; ++i) {
            if (valid[i] == 0) {
                continue;
            }
            const TriangleBlock& blk = pTriangles[i / 4];
            for (int v = 0; v < 3; ++v) {
                for (int c = 0; c < 3; ++c) {
                    const float x = blk.f[3 * v + c][i % 4];
                    // The first vertex of the first valid triangle seeds the box. bAny turns true
                    // only after the whole triangle, so the test on v keeps its other two vertices
                    // from resetting the box.
                    if (!bAny && v == 0) {
                        lo[c] = hi[c] = x;
                    } else {
                        lo[c] = std::min(lo[c], x);
                        hi[c] = std::max(hi[c], x);
                    }
                }
            }
            bAny = true;
        }
        // A group with no valid triangle keeps a zero box, giving a sphere of radius 0 at the
        // origin. That does no harm because its lanes have zero normals.
        float d[3];
        Sub3(d, hi, lo);
        GroupSphereBlock& gb = pGroups[g / 4];
        gb.x[g % 4] = (lo[0] + hi[0]) * 0.5f;
        gb.y[g % 4] = (lo[1] + hi[1]) * 0.5f;
        gb.z[g % 4] = (lo[2] + hi[2]) * 0.5f;
        // Half the box diagonal reaches every corner, and the extra 0.1 percent leaves room for
        // rounding. A 2 by 2 by 1 box has a diagonal of 3 and gets radius 1.5015 instead of 1.5.
        gb.radius[g % 4] = ShpLength(d) * 0.5005f;
    }
}

// ---------------------------------------------------------------------------
// Mesh tests, plain form

bool S3DCollision::MeshContactPlain(const Shape* s, const float* q, float r,
                                    S3DCollisionContact* c) {
    // Returns the first triangle that passes, in stored order, which need not be the nearest one.
    // The contact is written only on a hit, and m_distance is left alone.
    const uint32_t n = s->count;
    const uint32_t nSize = 1u << (s->groupLevel + 2);
    const uint32_t nGroups = (n + nSize - 1) / nSize;
    // The tolerance handed to InTriangle is a tenth of the query radius here, while the sweep
    // hands over the full radius.
    const float k = 0.1f * r;
    for (uint32_t g = 0; g < nGroups; ++g) {
        const GroupSphereBlock& gb = s->groupSpheres[g / 4];
        const uint32_t gl = g % 4;
        const float dx = q[0] - gb.x[gl];
        const float dy = q[1] - gb.y[gl];
        const float dz = q[2] - gb.z[gl];
        const float o = gb.radius[gl] + r;
        // Skips the whole group when the query sphere cannot reach its bounding sphere. Comparing
        // squares avoids a square root.
        if (dx * dx + dy * dy + dz * dz > o * o) {
            continue;
        }
        const uint32_t nEnd = std::min<uint64_t>(uint64_t(g + 1) * nSize, n);
        for (uint32_t i = g * nSize; i < nEnd; ++i) {
            const TriangleBlock& blk = s->triangles[i / 4];
            const uint32_t l = i % 4;
            const float N[3] = {blk.f[9][l], blk.f[10][l], blk.f[11][l]};
            // Rejected, degenerate and padding lanes have a zero normal. Without this skip their
            // plane distance would be 0 and pass the next test.
            if (N[0] == 0.0f && N[1] == 0.0f && N[2] == 0.0f) {
                continue;
            }
            const float qa[3] = {q[0] - blk.f[0][l], q[1] - blk.f[1][l], q[2] - blk.f[2][l]};
            // v is the signed distance from the triangle's plane, and P below is the foot of the
            // query centre on that plane. Both sides count because of the absolute value, but the
            // reported normal is the stored one and is not turned toward the query.
            const float v = Dot3(qa, N);
            if (std::fabs(v) > r) {
                continue;
            }
            const float P[3] = {q[0] - N[0] * v, q[1] - N[1] * v, q[2] - N[2] * v};
            if (!InTriangle(blk, l, P, k)) {
                continue;
            }
            ShpWriteLocal(c, P, N);
            Copy3(c->m_triangleNormal, N);
            c->m_primitive = i;
            // This points into the shape's own triangle array, so it is valid only as long as that
            // array is.
            c->m_triangleBlock = &blk;
            c->m_shape = s;
            return true;
        }
    }
    return false;
}

// Finds the nearest crossing of the path S + u * t with the triangles. u must have unit length.
// m_distance is both input and output: the caller sets the farthest distance of interest,
// triangles are accepted only below it, and each hit lowers it. On a miss the contact is
// unchanged.
bool S3DCollision::MeshSweepPlain(const Shape* s, const float* S, const float* u, float L, float r,
                                  S3DCollisionContact* c) {
    const uint32_t n = s->count;
    const uint32_t nSize = 1u << (s->groupLevel + 2);
    const uint32_t nGroups = (n + nSize - 1) / nSize;
    bool bHit = false;
    for (uint32_t g = 0; g < nGroups; ++g) {
        const GroupSphereBlock& gb = s->groupSpheres[g / 4];
        const uint32_t gl = g % 4;
        const float cs[3] = {gb.x[gl] - S[0], gb.y[gl] - S[1], gb.z[gl] - S[2]};
        const float m = Dot3(u, cs);
        const float o = gb.radius[gl] + r;
        // m is how far along the path the group centre lies. The four tests drop groups past the
        // end, groups wholly beyond the best hit so far, groups behind the start, and groups too
        // far to the side. With o = 3 and L = 10, a centre at m = 14 is dropped and one at m = 12
        // is kept.
        if (m > o + L || m - o > c->m_distance || m < -o || Dot3(cs, cs) - m * m > o * o) {
            continue;
        }
        const uint32_t nEnd = std::min<uint64_t>(uint64_t(g + 1) * nSize, n);
        for (uint32_t i = g * nSize; i < nEnd; ++i) {
            const TriangleBlock& blk = s->triangles[i / 4];
            const uint32_t l = i % 4;
            const float N[3] = {blk.f[9][l], blk.f[10][l], blk.f[11][l]};
            const float D = Dot3(N, u);
            // A path nearly parallel to the plane would divide by almost nothing. Lanes with a
            // zero normal give D = 0 and are dropped here too.
            if (std::fabs(D) < 1e-6f) {
                continue;
            }
            const float as[3] = {blk.f[0][l] - S[0], blk.f[1][l] - S[1], blk.f[2][l] - S[2]};
            // t is where the centre itself crosses the plane; r does not shorten it and only
            // widens the triangle in the InTriangle call. From (0, 0, 5) heading along -z toward
            // the plane z = 0, t is -5 / -1 = 5 for any r.
            const float t = Dot3(as, N) / D;
            // The negated form also rejects a NaN. The strict comparison lets the earlier triangle
            // win when two lie at equal distance.
            if (!(t >= 0.0f && t < c->m_distance)) {
                continue;
            }
            const float H[3] = {S[0] + u[0] * t, S[1] + u[1] * t, S[2] + u[2] * t};
            if (!InTriangle(blk, l, H, r)) {
                continue;
            }
            ShpWriteLocal(c, H, N);
            Copy3(c->m_triangleNormal, N);
            // Lowering the limit at once lets the following triangles and the group test reject
            // anything farther away.
            c->m_distance = t;
            c->m_primitive = i;
            c->m_triangleBlock = &blk;
            c->m_shape = s;
            bHit = true;
        }
    }
    return bHit;
}

// ---------------------------------------------------------------------------
// Segments and points

bool S3DCollision::TestPointCapsule(const float* A, const float* B, float R, const float* q) {
    float e[3], d[3];
    Sub3(e, B, A);
    Sub3(d, q, A);
    const float l = ShpLength(e);
    const float d2 = Dot3(d, d);
    // A segment this short has no usable direction, so it is treated as a sphere around A.
    if (l <= 1e-8f) {
        return d2 <= R * R;
    }
    // t is the position along the segment in units of length, from 0 at A to l at B. Between the
    // ends, d2 - t * t is the squared distance from the axis. For A at the origin, B = (4, 0, 0),
    // R = 1 and q = (2, 0.5, 0), t is 2 and 4.25 - 4 = 0.25 is within 1.
    const float t = Dot3(d, e) / l;
    if (t >= 0.0f && t <= l) {
        return R * R >= d2 - t * t;
    }
    if (t > l) {
        float qb[3];
        Sub3(qb, q, B);
        return t < l + R && R * R >= Dot3(qb, qb);
    }
    return t > -R && std::sqrt(d2) <= R;
}

// Makes the same end and side decisions as TestPointCapsule but also keeps the nearest point of
// the segment. The contact lies on the capsule surface at distance R from that point, toward q:
// with the segment from (0, 0, 0) to (4, 0, 0), R = 1 and q = (2, 0.5, 0), it is (2, 1, 0) with
// normal (0, 1, 0). m_shape is left to the caller.
bool S3DCollision::FindSegmentContact(const float* A, const float* B, float R, const float* q,
                                      S3DCollisionContact* c) {
    float e[3], d[3];
    Sub3(e, B, A);
    Sub3(d, q, A);
    const float l = ShpLength(e);
    const float d2 = Dot3(d, d);
    float nearest[3];
    if (l <= 1e-8f) {
        if (d2 > R * R) {
            return false;
        }
        Copy3(nearest, A);
    } else {
        const float t = Dot3(d, e) / l;
        if (t < 0.0f) {
            if (!(t > -R && std::sqrt(d2) <= R)) {
                return false;
            }
            Copy3(nearest, A);
        } else if (t <= l) {
            if (R * R < d2 - t * t) {
                return false;
            }
            for (int i = 0; i < 3; ++i) {
                // e / l is the unit direction, so this walks t units of length from A.
                nearest[i] = A[i] + e[i] * t / l;
            }
        } else {
            float qb[3];
            Sub3(qb, q, B);
            if (!(t < l + R && Dot3(qb, qb) <= R * R)) {
                return false;
            }
            Copy3(nearest, B);
        }
    }
    float n[3];
    Sub3(n, q, nearest);
    Normalize3(n);
    const float P[3] = {nearest[0] + n[0] * R, nearest[1] + n[1] * R, nearest[2] + n[2] * R};
    ShpWriteLocal(c, P, n);
    c->m_primitive = 0;
    c->m_triangleBlock = nullptr;
    return true;
}

// Sweeps a moving centre against a sphere of radius R around C, where R already includes the
// moving radius. u must have unit length, and m_distance must hold the current limit on entry. The
// reported point is the position of the moving centre at contact, not a point on a surface.
bool S3DCollision::SweepSphereToPoint(const float* S, const float* u, float L, const float* C,
                                      float R, S3DCollisionContact* c) {
    if (!(L > 1e-8f)) {
        return false;
    }
    float d[3];
    Sub3(d, C, S);
    const float D = ShpLength(d);
    float P[3];
    double t;
    if (D <= 1e-8f) {
        // The start sits on the point: a contact at the start, distance 0.
        const float n[3] = {1.0f, 0.0f, 0.0f};
        ShpWriteLocal(c, S, n);
        c->m_distance = 0.0f;
        c->m_primitive = 0;
        c->m_triangleBlock = nullptr;
        return true;
    }
    const double p = double(u[0]) * d[0] + double(u[1]) * d[1] + double(u[2]) * d[2];
    // The path leads away from C, so only a start already within R counts. The contact stays at
    // the start and the distance is p itself, below zero: with C at the origin, S = (1, 0, 0), u =
    // (1, 0, 0) and R = 2 it is -1.
    if (p < 0.0) {
        if (D > R) {
            return false;
        }
        Copy3(P, S);
        t = p;
    } else {
        // Q is the point of the path closest to C and h its distance from C. A path whose closest
        // point is farther than R never touches.
        const float pf = static_cast<float>(p);
        const float Q[3] = {S[0] + u[0] * pf, S[1] + u[1] * pf, S[2] + u[2] * pf};
        float qc[3];
        Sub3(qc, Q, C);
        const float h = ShpLength(qc);
        if (h > R) {
            return false;
        }
        // Steps back from Q by half the chord to the entry point. With R = 5, h = 3 and p = 10 the
        // half chord is 4, so t = 6.
        const float sq = std::sqrt(R * R - h * h);
        t = p - sq;
        if (t > L || t > c->m_distance) {
            return false;
        }
        // A t of zero or less means the start already lies within R. The contact then stays at the
        // start, while the distance keeps the value of t, which may be negative.
        if (t > 0.0) {
            for (int i = 0; i < 3; ++i) {
                P[i] = Q[i] - u[i] * sq;
            }
        } else {
            Copy3(P, S);
        }
    }
    float n[3];
    Sub3(n, P, C);
    Normalize3(n);
    ShpWriteLocal(c, P, n);
    c->m_distance = static_cast<float>(t);
    c->m_primitive = 0;
    c->m_triangleBlock = nullptr;
    return true;
}

// Sweeps against a capsule as a side and two end spheres, all sharing the limit in m_distance. The
// side counts only with its foot strictly between A and B; elsewhere the end spheres decide. Every
// hit sets m_primitive to 0, so a caller that walks several segments must store its own index
// afterwards.
bool S3DCollision::SweepSphereToSegment(const float* A, const float* B, float R,
                                        S3DCollisionContact* c, float L, const float* S,
                                        const float* u) {
    if (!(L > 1e-8f)) {
        return false;
    }
    float e[3], x[3];
    Sub3(e, B, A);
    Cross3(x, u, e);
    bool bHit = false;
    // A path parallel to the segment, or a segment without length, has no side entry to solve for
    // and would lead to divisions by zero. The end spheres cover these cases.
    if (ShpLength(x) >= 1e-7f) {
        // The side: the first t >= 0 at which the centre comes within R of
        // the segment's line with the foot strictly inside the segment.
        const double el =
            std::sqrt(double(e[0]) * e[0] + double(e[1]) * e[1] + double(e[2]) * e[2]);
        const double eh[3] = {e[0] / el, e[1] / el, e[2] / el};
        const double w0[3] = {double(S[0]) - A[0], double(S[1]) - A[1], double(S[2]) - A[2]};
        const double wa = w0[0] * eh[0] + w0[1] * eh[1] + w0[2] * eh[2];
        const double ua = u[0] * eh[0] + u[1] * eh[1] + u[2] * eh[2];
        double wp[3], up[3];
        // Removing the part along the axis leaves a flat problem: a point wp moving by up against
        // a circle of radius R.
        for (int i = 0; i < 3; ++i) {
            wp[i] = w0[i] - eh[i] * wa;
            up[i] = u[i] - eh[i] * ua;
        }
        // These are the terms of a * t^2 + 2 * b * t + cc = 0. Starting 5 units from the axis and
        // heading straight at it with R = 1 gives a = 1, b = -5, cc = 24, disc = 1 and t = 5 - 1 =
        // 4.
        const double a = up[0] * up[0] + up[1] * up[1] + up[2] * up[2];
        const double b = wp[0] * up[0] + wp[1] * up[1] + wp[2] * up[2];
        const double cc = wp[0] * wp[0] + wp[1] * wp[1] + wp[2] * wp[2] - double(R) * R;
        const double disc = b * b - a * cc;
        if (a > 0.0 && disc >= 0.0) {
            // The smaller root is the entry into the cylinder; the larger one is the exit.
            const double t = (-b - std::sqrt(disc)) / a;
            const bool bInside = cc <= 0.0;  // the start already within R of the line
            // From a start inside, the entry lies at or behind the start, so the distance is
            // capped at 0 and the foot is that of the start, not of the entry.
            const double tUse = bInside ? std::min(t, 0.0) : t;
            const double foot = bInside ? wa : wa + ua * t;
            // A start inside skips the range checks on t, because its entry is not ahead on the
            // path.
            if ((bInside || (t >= 0.0 && t <= L && t <= c->m_distance)) && foot > 0.0 &&
                foot < el) {
                float P[3];
                for (int i = 0; i < 3; ++i) {
                    P[i] = bInside ? S[i] : static_cast<float>(S[i] + u[i] * t);
                }
                float n[3];
                for (int i = 0; i < 3; ++i) {
                    n[i] = static_cast<float>(P[i] - (A[i] + eh[i] * foot));
                }
                Normalize3(n);
                ShpWriteLocal(c, P, n);
                c->m_distance = static_cast<float>(tUse);
                c->m_primitive = 0;
                c->m_triangleBlock = nullptr;
                bHit = true;
            }
        }
    }
    // Both end spheres are tried even after a side hit, since |= does not stop early.
    bHit |= SweepSphereToPoint(S, u, L, A, R, c);
    bHit |= SweepSphereToPoint(S, u, L, B, R, c);
    return bHit;
}

// ---------------------------------------------------------------------------
// The kind tests

bool S3DCollision::OverlapShape(const Shape* s, const float* q, float r, S3DCollisionContact* c) {
    // Apart from what a collider writes, a hit records only m_shape and, for colliders, m_shapeId.
    // Callers that need a point or normal use ContactShape.
    switch (s->kind) {
        case shapeMesh:
            // Treats the mesh as the solid behind all its triangle planes: one plane with the
            // centre more than r in front of it rules out the overlap. A centre deep inside
            // passes, unlike in the contact test, which needs a triangle close by. A mesh with no
            // triangles passes as well.
            for (uint32_t i = 0; i < s->count; ++i) {
                const TriangleBlock& blk = s->triangles[i / 4];
                const uint32_t l = i % 4;
                double v = 0.0;
                for (int k = 0; k < 3; ++k) {
                    v += (double(q[k]) - blk.f[k][l]) * double(blk.f[9 + k][l]);
                }
                if (v > r) {
                    return false;
                }
            }
            break;
        case shapeCollider: {
            const double qc[3] = {q[0], q[1], q[2]};
            if (s->collider == nullptr || !s->collider->IsSphereColliding(qc, r + s->margin, c)) {
                return false;
            }
            c->m_shapeId = s->id;
            break;
        }
        case shapeSphere: {
            const double rr = double(s->radius) + r;
            double d2 = 0.0;
            for (int k = 0; k < 3; ++k) {
                const double d = double(q[k]) - s->centre[k];
                d2 += d * d;
            }
            if (!(rr * rr >= d2)) {
                return false;
            }
            break;
        }
        case shapeBox:
            // In shape coordinates the box spans -1 to 1 on each axis. Widening each axis
            // separately keeps the corners square, so with r = 0.5 a centre at (1.4, 1.4, 1.4)
            // overlaps although it is about 0.69 from the corner.
            for (int k = 0; k < 3; ++k) {
                if (!(-1.0f - r <= q[k] && q[k] <= 1.0f + r)) {
                    return false;
                }
            }
            break;
        case shapeLineList:
        case shapeLineStrip: {
            bool bIn = false;
            // Stops at the first segment that reaches the query. A segment with bad indices is
            // passed over and does not end the search.
            for (uint32_t k = 0; k < s->count && !bIn; ++k) {
                const float* a;
                const float* b;
                bIn = ShpSegment(s, k, &a, &b) && TestPointCapsule(a, b, s->margin + r, q);
            }
            if (!bIn) {
                return false;
            }
            break;
        }
        case shapePoints: {
            const float R = s->margin + r;
            bool bIn = false;
            for (uint32_t k = 0; k < s->count && !bIn; ++k) {
                const float* p = ShpPoint(s, k);
                if (p != nullptr) {
                    float d[3];
                    Sub3(d, p, q);
                    bIn = Dot3(d, d) <= R * R;
                }
            }
            if (!bIn) {
                return false;
            }
            break;
        }
        default:
            return false;
    }
    c->m_shape = s;
    return true;
}

// Line and point shapes report the first element in order that touches, not the nearest. No branch
// here for spheres, boxes, lines or points writes m_distance.
bool S3DCollision::ContactShape(const Shape* s, const float* q, float r, S3DCollisionContact* c) {
    switch (s->kind) {
        case shapeMesh:
            if (s->tree != nullptr) {
                return MeshContactTree(s, q, r, c);
            }
            return (SSystem::g_cpuFeatures & 0x8) != 0 ? MeshContactSse(s, q, r, c)
                                                       : MeshContactPlain(s, q, r, c);
        case shapeCollider: {
            const double qc[3] = {q[0], q[1], q[2]};
            if (s->collider == nullptr || !s->collider->FindSphereContact(qc, r, c)) {
                return false;
            }
            c->m_shape = s;
            c->m_shapeId = s->id;
            return true;
        }
        case shapeSphere: {
            float d[3];
            Sub3(d, q, s->centre);
            const double D2 = double(d[0]) * d[0] + double(d[1]) * d[1] + double(d[2]) * d[2];
            const double rr = double(s->radius) + r;
            if (!(rr * rr >= D2)) {
                return false;
            }
            const float D = static_cast<float>(std::sqrt(D2));
            // A query centred on the sphere's own centre has no direction: +x.
            float n[3] = {1.0f, 0.0f, 0.0f};
            if (D > 0.0f) {
                n[0] = d[0] / D;
                n[1] = d[1] / D;
                n[2] = d[2] / D;
            }
            // The point moves out to the surface only when the query centre is inside the sphere;
            // otherwise it stays at the query centre. With radius 2, a centre 0.5 from the middle
            // is pushed 1.5, while one at 2.3 is not moved.
            const float push = std::max(s->radius - D, 0.0f);
            const float P[3] = {q[0] + n[0] * push, q[1] + n[1] * push, q[2] + n[2] * push};
            ShpWriteLocal(c, P, n);
            c->m_primitive = 0;
            c->m_triangleBlock = nullptr;
            c->m_shape = s;
            return true;
        }
        case shapeBox: {
            for (int k = 0; k < 3; ++k) {
                if (!(-1.0f - r <= q[k] && q[k] <= 1.0f + r)) {
                    return false;
                }
            }
            const int a = BoxFaceAxis(q);
            const float sg = q[a] >= 0.0f ? 1.0f : -1.0f;
            float P[3] = {q[0], q[1], q[2]};
            // Only the chosen axis snaps to its face; the other two coordinates keep the query's
            // values and can lie up to r past the face's edge. If axis 0 is chosen for (0.9, 0.2,
            // 0), the point is (1, 0.2, 0) and the normal (1, 0, 0).
            P[a] = sg;
            float n[3] = {0, 0, 0};
            n[a] = sg;
            ShpWriteLocal(c, P, n);
            c->m_primitive = 0;
            c->m_triangleBlock = nullptr;
            c->m_shape = s;
            return true;
        }
        case shapeLineList:
        case shapeLineStrip:
            for (uint32_t k = 0; k < s->count; ++k) {
                const float* a;
                const float* b;
                if (ShpSegment(s, k, &a, &b) && FindSegmentContact(a, b, s->margin + r, q, c)) {
                    // FindSegmentContact has set the primitive to 0, so the segment number must be
                    // stored after it.
                    c->m_primitive = k;
                    c->m_shape = s;
                    return true;
                }
            }
            return false;
        case shapePoints: {
            const float R = s->margin + r;
            for (uint32_t k = 0; k < s->count; ++k) {
                const float* p = ShpPoint(s, k);
                if (p == nullptr) {
                    continue;
                }
                float d[3];
                Sub3(d, q, p);
                if (Dot3(d, d) > R * R) {
                    continue;
                }
                Normalize3(d);
                const float P[3] = {p[0] + d[0] * R, p[1] + d[1] * R, p[2] + d[2] * R};
                ShpWriteLocal(c, P, d);
                c->m_primitive = k;
                c->m_triangleBlock = nullptr;
                c->m_shape = s;
                return true;
            }
            return false;
        }
        default:
            return false;
    }
}

// Turns the path from S to E into a unit direction and a length, then runs the test for the
// shape's kind. The caller must set m_distance beforehand, since the tests use it as the limit and
// lower it on a hit.
bool S3DCollision::SweepShape(const Shape* s, const float* S, const float* E, float r,
                              S3DCollisionContact* c) {
    float d[3];
    Sub3(d, E, S);
    const double Ld = std::sqrt(double(d[0]) * d[0] + double(d[1]) * d[1] + double(d[2]) * d[2]);
    const float L = static_cast<float>(Ld);
    // A path of length 0 keeps u = 0.
    float u[3] = {0, 0, 0};
    if (Ld > 0.0) {
        for (int i = 0; i < 3; ++i) {
            u[i] = static_cast<float>(d[i] / Ld);
        }
    }
    bool bHit = false;
    switch (s->kind) {
        case shapeMesh:
            // Without a direction there is nothing to intersect, so a query that does not move
            // never hits a mesh here.
            if (!(L > 0.0f)) {
                return false;
            }
            if (s->tree != nullptr) {
                bHit = MeshSweepTree(s, S, u, L, r, c);
            } else {
                bHit = (SSystem::g_cpuFeatures & 0x8) != 0 ? MeshSweepSse(s, S, u, L, r, c)
                                                           : MeshSweepPlain(s, S, u, L, r, c);
            }
            break;
        case shapeCollider: {
            if (s->collider == nullptr) {
                return false;
            }
            const double start[3] = {S[0], S[1], S[2]};
            double end[3];
            for (int i = 0; i < 3; ++i) {
                // The end handed to the collider lies m_distance along the path, not at E, so that
                // it looks no farther than the best hit so far. From the origin toward (10, 0, 0)
                // with m_distance = 4 the end is (4, 0, 0). A path of length 0 makes start and end
                // equal.
                const double ui = Ld > 0.0 ? d[i] / Ld : 0.0;
                end[i] = start[i] + ui * double(c->m_distance);
            }
            if (!s->collider->FindSweptSphereContact(start, end, r, c)) {
                return false;
            }
            c->m_shapeId = s->id;
            bHit = true;
            break;
        }
        case shapeSphere:
            // Adding the radii reduces sphere against sphere to a moving point against one larger
            // sphere.
            bHit = SweepSphereToPoint(S, u, L, s->centre, s->radius + r, c);
            break;
        case shapeBox: {
            const float lo = -1.0f - r;
            const float hi = 1.0f + r;
            bool bInside = true;
            for (int k = 0; k < 3; ++k) {
                bInside &= lo <= S[k] && S[k] <= hi;
            }
            // A start inside the widened box is a hit at distance 0, whatever m_distance held.
            // This comes before the length check, so a query that does not move can still hit a
            // box.
            if (bInside) {
                const int a = BoxFaceAxis(S);
                float n[3] = {0, 0, 0};
                n[a] = S[a] >= 0.0f ? 1.0f : -1.0f;
                ShpWriteLocal(c, S, n);
                c->m_distance = 0.0f;
                c->m_primitive = 0;
                c->m_triangleBlock = nullptr;
                bHit = true;
                break;
            }
            if (L < 1e-8f) {
                return false;
            }
            // The slab entry: the crossing with the largest t_a within the
            // path. It is reported when it lies on its face (widened by r) and
            // beats m_distance; an earlier crossing is never the entry.
            int nBest = -1;
            float tBest = 0.0f;
            float PBest[3] = {};
            for (int a = 0; a < 3; ++a) {
                if (!(std::fabs(u[a]) > 1e-8f)) {
                    continue;
                }
                const float sa = S[a] > 0.0f ? 1.0f : -1.0f;
                // The distance to the face plane on the start's side of this axis, at 1 or -1
                // without r. From x = -3 along +x the face is -1 and t = (-1 + 3) / 1 = 2. Planes
                // behind the start give a negative t and are dropped by the next test.
                const float t = (sa - S[a]) / u[a];
                if (!(t > 0.0f && t < L)) {
                    continue;
                }
                if (nBest < 0 || t > tBest) {
                    nBest = a;
                    tBest = t;
                    for (int k = 0; k < 3; ++k) {
                        PBest[k] = S[k] + u[k] * t;
                    }
                }
            }
            if (nBest >= 0) {
                const int b1 = (nBest + 1) % 3;
                const int b2 = (nBest + 2) % 3;
                // The crossing lies on its own plane by construction, so only the other two axes
                // need the range check.
                if (!(tBest < c->m_distance && lo <= PBest[b1] && PBest[b1] <= hi &&
                      lo <= PBest[b2] && PBest[b2] <= hi)) {
                    nBest = -1;
                }
            }
            if (nBest < 0) {
                return false;
            }
            float n[3] = {0, 0, 0};
            n[nBest] = S[nBest] > 0.0f ? 1.0f : -1.0f;
            ShpWriteLocal(c, PBest, n);
            c->m_distance = tBest;
            c->m_primitive = 0;
            c->m_triangleBlock = nullptr;
            bHit = true;
            break;
        }
        case shapeLineList:
        case shapeLineStrip:
            // All segments are tried, because a later one may be hit sooner; m_distance carries
            // the limit from one to the next.
            for (uint32_t k = 0; k < s->count; ++k) {
                const float* a;
                const float* b;
                if (ShpSegment(s, k, &a, &b) &&
                    SweepSphereToSegment(a, b, s->margin + r, c, L, S, u)) {
                    // Replaces the 0 left by SweepSphereToSegment with the segment number, so the
                    // last accepted segment is the one reported.
                    c->m_primitive = k;
                    c->m_shape = s;
                    bHit = true;
                }
            }
            return bHit;
        case shapePoints:
            for (uint32_t k = 0; k < s->count; ++k) {
                const float* p = ShpPoint(s, k);
                if (p != nullptr && SweepSphereToPoint(S, u, L, p, s->margin + r, c)) {
                    bHit = true;
                }
            }
            break;
        default:
            return false;
    }
    // On a miss m_shape keeps its earlier value, so one contact can be passed from shape to shape
    // and still name the shape that was hit.
    if (bHit) {
        c->m_shape = s;
    }
    return bHit;
}

}  // namespace MirelGL
