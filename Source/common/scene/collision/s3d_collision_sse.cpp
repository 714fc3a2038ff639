// The SSE form of the mesh contact and swept tests: four group spheres and
// four triangles at a time, with the plain form's operations in the plain
// form's order, lanes taken in order, so that both give the same answers bit
// for bit.
#include <emmintrin.h>

#include <algorithm>
#include <cmath>

#include "common/scene/collision/s3d_collision.h"
#include "common/scene/collision/s3d_collision_math.h"

namespace MirelGL {

using namespace S3DCollisionMath;

namespace {

// Four vectors side by side: lane i of x, y and z together make vector i, so one operation treats
// four triangles or group spheres at once.
struct SseVec3 {
    __m128 x, y, z;
};

// Adds x and y first, then z. Float addition is not associative, so another grouping could change
// the last bit and break the match with the plain form.
inline __m128 SseDot(const SseVec3& a, const SseVec3& b) {
    return _mm_add_ps(_mm_add_ps(_mm_mul_ps(a.x, b.x), _mm_mul_ps(a.y, b.y)), _mm_mul_ps(a.z, b.z));
}

inline SseVec3 SseSub(const SseVec3& a, const SseVec3& b) {
    return {_mm_sub_ps(a.x, b.x), _mm_sub_ps(a.y, b.y), _mm_sub_ps(a.z, b.z)};
}

// Each row f[n] holds one number for four triangles and must be 16-byte aligned for _mm_load_ps.
// Rows 0, 3 and 6 start the corners A, B and C, and row 9 the normal.
inline SseVec3 SseField(const S3DCollision::TriangleBlock& b, int n) {
    return {_mm_load_ps(b.f[n]), _mm_load_ps(b.f[n + 1]), _mm_load_ps(b.f[n + 2])};
}

inline SseVec3 SseSplat(const float* v) {
    return {_mm_set1_ps(v[0]), _mm_set1_ps(v[1]), _mm_set1_ps(v[2])};
}

// a >= len * K in f64, four lanes; a bit mask of the lanes where it holds.
inline int SseAtLeast(__m128 a, __m128 len, __m128d Klo, __m128d Khi) {
    const __m128d alo = _mm_cvtps_pd(a);
    const __m128d ahi = _mm_cvtps_pd(_mm_movehl_ps(a, a));
    const __m128d rlo = _mm_mul_pd(_mm_cvtps_pd(len), Klo);
    const __m128d rhi = _mm_mul_pd(_mm_cvtps_pd(_mm_movehl_ps(len, len)), Khi);
    // Bit i stands for lane i, so the high pair's two bits move up by two: low mask 01 and high
    // mask 10 give 1 | 8 = 9, lanes 0 and 3. A NaN on either side leaves its bit clear.
    return _mm_movemask_pd(_mm_cmpge_pd(alo, rlo)) | (_mm_movemask_pd(_mm_cmpge_pd(ahi, rhi)) << 2);
}

// The in-triangle test of the four lanes (InTriangle, lane by lane).
inline int SseInTriangle(const S3DCollision::TriangleBlock& b, const SseVec3& P, float k) {
    const SseVec3 A = SseField(b, 0);
    const SseVec3 B = SseField(b, 3);
    const SseVec3 C = SseField(b, 6);
    const SseVec3 pb = SseSub(P, B);
    const SseVec3 pc = SseSub(P, C);
    // Lengths from P to B and to C. When P sits on B, both sides of the tests at B lose their
    // length part and 0 >= -len * k remains, so a corner passes without a special case.
    const __m128 dB = _mm_sqrt_ps(SseDot(pb, pb));
    const __m128 dC = _mm_sqrt_ps(SseDot(pc, pc));
    const __m128 cosB = _mm_load_ps(b.f[15]);
    const __m128 cosC = _mm_load_ps(b.f[16]);
    const __m128d kd = _mm_set1_pd(double(k));
    // The product of two floats is exact in f64, so the subtraction of k is the first rounding
    // here. With dB = 5, cosB = 0.6 and k = 0.5 the bound is 2.5; an edge of length 2 then needs a
    // dot product of at least 5.
    const __m128d KBlo = _mm_sub_pd(_mm_mul_pd(_mm_cvtps_pd(dB), _mm_cvtps_pd(cosB)), kd);
    const __m128d KBhi = _mm_sub_pd(
        _mm_mul_pd(_mm_cvtps_pd(_mm_movehl_ps(dB, dB)), _mm_cvtps_pd(_mm_movehl_ps(cosB, cosB))),
        kd);
    const __m128d KClo = _mm_sub_pd(_mm_mul_pd(_mm_cvtps_pd(dC), _mm_cvtps_pd(cosC)), kd);
    const __m128d KChi = _mm_sub_pd(
        _mm_mul_pd(_mm_cvtps_pd(_mm_movehl_ps(dC, dC)), _mm_cvtps_pd(_mm_movehl_ps(cosC, cosC))),
        kd);
    const __m128 lab = _mm_load_ps(b.f[12]);
    const __m128 lac = _mm_load_ps(b.f[13]);
    const __m128 lbc = _mm_load_ps(b.f[14]);
    // With k at zero, the two tests at B hold when P - B turns from both edges by no more than the
    // angle whose cosine is in row 15; the two at C do the same with row 16. A positive k widens
    // the triangle by a slack in length units. A lane must pass all four.
    int m = SseAtLeast(SseDot(SseSub(A, B), pb), lab, KBlo, KBhi);
    m &= SseAtLeast(SseDot(SseSub(C, B), pb), lbc, KBlo, KBhi);
    m &= SseAtLeast(SseDot(SseSub(A, C), pc), lac, KClo, KChi);
    m &= SseAtLeast(SseDot(SseSub(B, C), pc), lbc, KClo, KChi);
    return m;
}

// -0.0f has only the sign bit set, so andnot clears the sign and leaves a NaN a NaN.
inline __m128 SseAbs(__m128 v) {
    return _mm_andnot_ps(_mm_set1_ps(-0.0f), v);
}

void SseStore(float* out, const SseVec3& v, uint32_t l) {
    alignas(16) float x[4], y[4], z[4];
    _mm_store_ps(x, v.x);
    _mm_store_ps(y, v.y);
    _mm_store_ps(z, v.z);
    out[0] = x[l];
    out[1] = y[l];
    out[2] = z[l];
}

}  // namespace

// Returns the first triangle in index order that the sphere at q touches, not the nearest. The
// contact is written on a hit alone, and m_distance is not written at all.
bool S3DCollision::MeshContactSse(const Shape* s, const float* q, float r, S3DCollisionContact* c) {
    const uint32_t n = s->count;
    // Level 0 gives groups of 4 triangles, level 1 groups of 8. The size is a multiple of four, so
    // a group begins on a block boundary.
    const uint32_t nSize = 1u << (s->groupLevel + 2);
    // Rounds up so that a part group counts: 10 triangles in groups of 4 make 3 groups, the last
    // with 2. An empty mesh makes none.
    const uint32_t nGroups = (n + nSize - 1) / nSize;
    const float k = 0.1f * r;
    const SseVec3 Q = SseSplat(q);
    const __m128 R = _mm_set1_ps(r);
    for (uint32_t g0 = 0; g0 < nGroups; g0 += 4) {
        const GroupSphereBlock& gb = s->groupSpheres[g0 / 4];
        const __m128 dx = _mm_sub_ps(Q.x, _mm_load_ps(gb.x));
        const __m128 dy = _mm_sub_ps(Q.y, _mm_load_ps(gb.y));
        const __m128 dz = _mm_sub_ps(Q.z, _mm_load_ps(gb.z));
        const __m128 o = _mm_add_ps(_mm_load_ps(gb.radius), R);
        const __m128 d2 =
            _mm_add_ps(_mm_add_ps(_mm_mul_ps(dx, dx), _mm_mul_ps(dy, dy)), _mm_mul_ps(dz, dz));
        // Squared distances spare the root. "Not greater" rather than "less or equal" also keeps a
        // lane whose comparison is unordered.
        const int nPass = _mm_movemask_ps(_mm_cmpngt_ps(d2, _mm_mul_ps(o, o)));
        for (uint32_t gl = 0; gl < 4 && g0 + gl < nGroups; ++gl) {
            if ((nPass & (1 << gl)) == 0) {
                continue;
            }
            const uint32_t g = g0 + gl;
            const uint32_t nFirst = g * nSize;
            // The end is worked out in 64 bits, as (g + 1) * nSize may pass 32 bits before it is
            // cut to n.
            const uint32_t nEnd = std::min<uint64_t>(uint64_t(g + 1) * nSize, n);
            for (uint32_t i0 = nFirst & ~3u; i0 < nEnd; i0 += 4) {
                const TriangleBlock& blk = s->triangles[i0 / 4];
                const SseVec3 A = SseField(blk, 0);
                const SseVec3 N = SseField(blk, 9);
                const __m128 v = SseDot(SseSub(Q, A), N);
                const __m128 zero = _mm_setzero_ps();
                const __m128 nZero =
                    _mm_and_ps(_mm_and_ps(_mm_cmpeq_ps(N.x, zero), _mm_cmpeq_ps(N.y, zero)),
                               _mm_cmpeq_ps(N.z, zero));
                // A zero normal makes v zero, which would pass the distance test for any sphere,
                // so those lanes are masked out.
                int m = _mm_movemask_ps(_mm_andnot_ps(nZero, _mm_cmpngt_ps(SseAbs(v), R)));
                if (m == 0) {
                    continue;
                }
                // Moves the centre along the normal by its signed distance v, onto the triangle's
                // plane; this holds for normals of unit length.
                const SseVec3 P = {_mm_sub_ps(Q.x, _mm_mul_ps(N.x, v)),
                                   _mm_sub_ps(Q.y, _mm_mul_ps(N.y, v)),
                                   _mm_sub_ps(Q.z, _mm_mul_ps(N.z, v))};
                m &= SseInTriangle(blk, P, k);
                for (uint32_t l = 0; l < 4 && m != 0; ++l) {
                    const uint32_t i = i0 + l;
                    // Drops the lanes past the last triangle: with 10 triangles the block at 8
                    // keeps lanes 0 and 1, and lanes 2 and 3 would be 10 and 11.
                    if ((m & (1 << l)) == 0 || i < nFirst || i >= nEnd) {
                        continue;
                    }
                    float Pl[3], Nl[3];
                    SseStore(Pl, P, l);
                    SseStore(Nl, N, l);
                    Copy3(c->m_localPoint, Pl);
                    Copy3(c->m_point, Pl);
                    // The normal is copied as stored, whichever side of the plane the centre is
                    // on.
                    Copy3(c->m_normal, Nl);
                    Copy3(c->m_triangleNormal, Nl);
                    c->m_primitive = i;
                    c->m_triangleBlock = &blk;
                    c->m_shape = s;
                    return true;
                }
            }
        }
    }
    return false;
}

// Finds the nearest hit along u. The caller must set m_distance first: it is the limit to beat,
// and it shrinks with each hit, so one contact can be carried through several calls. True means
// that this call bettered it.
bool S3DCollision::MeshSweepSse(const Shape* s, const float* S, const float* u, float L, float r,
                                S3DCollisionContact* c) {
    const uint32_t n = s->count;
    const uint32_t nSize = 1u << (s->groupLevel + 2);
    const uint32_t nGroups = (n + nSize - 1) / nSize;
    const SseVec3 Sv = SseSplat(S);
    const SseVec3 U = SseSplat(u);
    const __m128 R = _mm_set1_ps(r);
    const __m128 Lv = _mm_set1_ps(L);
    const __m128 tiny = _mm_set1_ps(1e-6f);
    bool bHit = false;
    for (uint32_t g0 = 0; g0 < nGroups; g0 += 4) {
        const GroupSphereBlock& gb = s->groupSpheres[g0 / 4];
        const SseVec3 cs = {_mm_sub_ps(_mm_load_ps(gb.x), Sv.x),
                            _mm_sub_ps(_mm_load_ps(gb.y), Sv.y),
                            _mm_sub_ps(_mm_load_ps(gb.z), Sv.z)};
        const __m128 m = SseDot(U, cs);
        const __m128 o = _mm_add_ps(_mm_load_ps(gb.radius), R);
        // m is how far along u the group's centre lies, and o its radius grown by r. A group is
        // skipped when it starts past the end (L = 10, o = 2, m = 13), lies wholly behind S, or
        // has a squared distance from the line above o * o. The last needs u of unit length.
        const __m128 far = _mm_cmpgt_ps(m, _mm_add_ps(o, Lv));
        const __m128 behind = _mm_cmplt_ps(m, _mm_sub_ps(_mm_setzero_ps(), o));
        const __m128 side =
            _mm_cmpgt_ps(_mm_sub_ps(SseDot(cs, cs), _mm_mul_ps(m, m)), _mm_mul_ps(o, o));
        const int nSkip = _mm_movemask_ps(_mm_or_ps(_mm_or_ps(far, behind), side));
        alignas(16) float mo[4];
        // m - o is the earliest point at which the grown sphere can be met. It is compared inside
        // the loop because m_distance may have dropped meanwhile: with a hit at 5, a group with m
        // = 9 and o = 2 starts at 7 and is skipped.
        _mm_store_ps(mo, _mm_sub_ps(m, o));
        for (uint32_t gl = 0; gl < 4 && g0 + gl < nGroups; ++gl) {
            if ((nSkip & (1 << gl)) != 0 || mo[gl] > c->m_distance) {
                continue;
            }
            const uint32_t g = g0 + gl;
            const uint32_t nFirst = g * nSize;
            const uint32_t nEnd = std::min<uint64_t>(uint64_t(g + 1) * nSize, n);
            for (uint32_t i0 = nFirst & ~3u; i0 < nEnd; i0 += 4) {
                const TriangleBlock& blk = s->triangles[i0 / 4];
                const SseVec3 N = SseField(blk, 9);
                const __m128 D = SseDot(N, U);
                // Drops triangles almost parallel to u, and zero normals with them. Such lanes
                // still go through the division below, but their cleared bits keep the result from
                // being used.
                int mk = _mm_movemask_ps(_mm_cmpnlt_ps(SseAbs(D), tiny));
                if (mk == 0) {
                    continue;
                }
                const SseVec3 A = SseField(blk, 0);
                const __m128 t = _mm_div_ps(SseDot(SseSub(A, Sv), N), D);
                const SseVec3 H = {_mm_add_ps(Sv.x, _mm_mul_ps(U.x, t)),
                                   _mm_add_ps(Sv.y, _mm_mul_ps(U.y, t)),
                                   _mm_add_ps(Sv.z, _mm_mul_ps(U.z, t))};
                // Planes behind S are dropped. L limits the groups only; the upper limit on t is
                // m_distance.
                mk &= _mm_movemask_ps(_mm_cmpge_ps(t, _mm_setzero_ps()));
                if (mk == 0) {
                    continue;
                }
                mk &= SseInTriangle(blk, H, r);
                if (mk == 0) {
                    continue;
                }
                alignas(16) float tl[4];
                _mm_store_ps(tl, t);
                for (uint32_t l = 0; l < 4; ++l) {
                    const uint32_t i = i0 + l;
                    // All four lanes are tried, since a later one may be nearer, and m_distance is
                    // read afresh for each. The strict comparison lets the lower index keep a tie
                    // and also refuses a NaN.
                    if ((mk & (1 << l)) == 0 || i < nFirst || i >= nEnd ||
                        !(tl[l] < c->m_distance)) {
                        continue;
                    }
                    float Hl[3], Nl[3];
                    SseStore(Hl, H, l);
                    SseStore(Nl, N, l);
                    Copy3(c->m_localPoint, Hl);
                    Copy3(c->m_point, Hl);
                    Copy3(c->m_normal, Nl);
                    Copy3(c->m_triangleNormal, Nl);
                    c->m_distance = tl[l];
                    c->m_primitive = i;
                    c->m_triangleBlock = &blk;
                    c->m_shape = s;
                    bHit = true;
                }
            }
        }
    }
    return bHit;
}

}  // namespace MirelGL
