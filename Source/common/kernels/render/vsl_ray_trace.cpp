// Ray queries over the scene's packets, the surface at a hit, and the
// building of a mesh's triangle packets.
#include "common/kernels/render/vsl_ray_trace.h"
#include "common/kernels/render/vsl_render_engine_internal.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <emmintrin.h>

namespace VSLRender {

namespace {

// Finds where a ray meets the scene's triangles and works out the surface at a chosen hit. A query
// empties the caller's hit record, rejects objects by their bounding spheres, then runs of
// triangles by group spheres, and tests what is left four triangles at a time, keeping the nearest
// hits sorted by distance. EvaluateHit later turns one entry into normals, colour, texture
// coordinates and texel. BuildTrianglePackets has to run first: an object without packets is
// skipped, and the build may reorder the vertex indices that EvaluateHit reads. Directions must
// have unit length, since the sphere tests and distances rely on it.
struct Vec3 {
    float x, y, z;
};

inline Vec3 Sub(const Vec3& a, const Vec3& b) {
    return {a.x - b.x, a.y - b.y, a.z - b.z};
}
inline float Dot(const Vec3& a, const Vec3& b) {
    return a.x * b.x + a.y * b.y + a.z * b.z;
}
inline Vec3 Cross(const Vec3& a, const Vec3& b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
inline Vec3 Scale(const Vec3& a, float s) {
    return {a.x * s, a.y * s, a.z * s};
}
inline Vec3 At(const VSLPoint4* p, uint32_t i) {
    return {p[i].x, p[i].y, p[i].z};
}

// The far limit that still matters: a full list drops every hit at or beyond
// its last entry, so the bounding spheres may stop there.
inline float EffectiveFar(const VSLHitRecord* h) {
    // Has to come first: with nMax and nCount both 0, the next test would read the entry before
    // the list.
    if (h->nMax == 0)
        return -1.0f;
    // Entries are sorted by t, so the last one is the farthest. With tMax 100 and a full list
    // ending at 40, spheres wholly beyond 40 can be skipped.
    if (h->nCount >= h->nMax)
        return std::min(h->tMax, h->Entries()[h->nCount - 1].t);
    return h->tMax;
}

// A ray with its origin and direction in every lane.
struct Ray4 {
    __m128 ox, oy, oz, dx, dy, dz;
    Ray4(const float* o, const float* d)
        : ox(_mm_set1_ps(o[0])),
          oy(_mm_set1_ps(o[1])),
          oz(_mm_set1_ps(o[2])),
          dx(_mm_set1_ps(d[0])),
          dy(_mm_set1_ps(d[1])),
          dz(_mm_set1_ps(d[2])) {}
};

// Candidate lanes of four spheres for the ray within (tLow, tFar).
inline uint32_t SphereMask(const float* x, const float* y, const float* z, const float* r,
                           const Ray4& ray, float tLow, float tFar) {
    // The four arrays are read with aligned loads, so each must start on a 16-byte boundary. From
    // here on the sphere centres are relative to the ray's origin.
    const __m128 ox = _mm_sub_ps(_mm_load_ps(x), ray.ox);
    const __m128 oy = _mm_sub_ps(_mm_load_ps(y), ray.oy);
    const __m128 oz = _mm_sub_ps(_mm_load_ps(z), ray.oz);
    const __m128 R = _mm_load_ps(r);
    // Distance along the ray to the point nearest each centre; it is a true length only for a unit
    // direction.
    const __m128 b = _mm_add_ps(_mm_add_ps(_mm_mul_ps(ray.dx, ox), _mm_mul_ps(ray.dy, oy)),
                                _mm_mul_ps(ray.dz, oz));
    // Squared distance from centre to ray line, by Pythagoras. A centre at (0,3,10) seen from the
    // origin along z gives b = 10 and q = 109 - 100 = 9, so a radius of 4 passes (9 < 16) and a
    // radius of 3 does not.
    const __m128 q = _mm_sub_ps(
        _mm_add_ps(_mm_add_ps(_mm_mul_ps(ox, ox), _mm_mul_ps(oy, oy)), _mm_mul_ps(oz, oz)),
        _mm_mul_ps(b, b));
    // The range is widened by the radius at both ends, so a sphere that only partly reaches into
    // it stays a candidate. A lane with a NaN fails the comparisons and drops out.
    const __m128 ok = _mm_and_ps(_mm_and_ps(_mm_cmplt_ps(_mm_sub_ps(_mm_set1_ps(tLow), R), b),
                                            _mm_cmplt_ps(b, _mm_add_ps(_mm_set1_ps(tFar), R))),
                                 _mm_cmplt_ps(q, _mm_mul_ps(R, R)));
    return uint32_t(_mm_movemask_ps(ok));
}

// Insertion into a list kept ascending by t and never longer than nMax. With nMax 3 and entries at
// 1, 2 and 5, a hit at 1.5 drops the 5, moves the 2 up and leaves 1, 1.5, 2.
void Insert(VSLHitRecord* h, const float* p, const VSLPreparedPrimitive* pObject,
            uint32_t nTriangle, float t) {
    VSLHitEntry* e = h->Entries();
    uint32_t n = h->nCount;
    if (n >= h->nMax) {
        // The nMax test guards e[n - 1] when the list has no room at all. A hit exactly as far as
        // the last entry is refused, which is what lets EffectiveFar stop there.
        if (h->nMax == 0 || !(t < e[n - 1].t))
            return;
        n = h->nMax - 1;  // the last entry falls out
    }
    uint32_t at = n;
    // The strict comparison puts a hit behind earlier ones of equal t, so ties keep the order in
    // which they were found.
    while (at > 0 && t < e[at - 1].t) {
        e[at] = e[at - 1];
        --at;
    }
    e[at] = {{p[0], p[1], p[2]}, pObject, nTriangle, t};
    h->nCount = n + 1;
}

// Dot product per lane of a vector with one stored as v[axis][lane]; the rows must be 16-byte
// aligned.
inline __m128 Dot4(__m128 ax, __m128 ay, __m128 az, const float (*v)[4]) {
    return _mm_add_ps(
        _mm_add_ps(_mm_mul_ps(ax, _mm_load_ps(v[0])), _mm_mul_ps(ay, _mm_load_ps(v[1]))),
        _mm_mul_ps(az, _mm_load_ps(v[2])));
}

// The triangle test on the four lanes of a packet at once; the hits are
// inserted lane by lane.
void TestPacket(const VSLTrianglePacket& k, uint32_t nLaneMask, uint32_t nFirst,
                const VSLPreparedPrimitive* pObject, float tLow, VSLHitRecord* h, const float* d,
                const float* o) {
    const __m128 dx = _mm_set1_ps(d[0]), dy = _mm_set1_ps(d[1]), dz = _mm_set1_ps(d[2]);
    const __m128 px0 = _mm_set1_ps(o[0]), py0 = _mm_set1_ps(o[1]), pz0 = _mm_set1_ps(o[2]);
    const __m128 ocx = _mm_sub_ps(_mm_load_ps(k.c[0]), px0);
    const __m128 ocy = _mm_sub_ps(_mm_load_ps(k.c[1]), py0);
    const __m128 ocz = _mm_sub_ps(_mm_load_ps(k.c[2]), pz0);
    // First a cheap rejection: the ray line must pass within sqrt(r2) of vertex c, a sphere that
    // BuildTrianglePackets makes large enough to hold the whole triangle.
    const __m128 b =
        _mm_add_ps(_mm_add_ps(_mm_mul_ps(dx, ocx), _mm_mul_ps(dy, ocy)), _mm_mul_ps(dz, ocz));
    const __m128 q = _mm_sub_ps(
        _mm_add_ps(_mm_add_ps(_mm_mul_ps(ocx, ocx), _mm_mul_ps(ocy, ocy)), _mm_mul_ps(ocz, ocz)),
        _mm_mul_ps(b, b));
    uint32_t mask = nLaneMask & uint32_t(_mm_movemask_ps(_mm_cmple_ps(q, _mm_load_ps(k.r2))));
    if (!mask)
        return;
    const __m128 den = Dot4(dx, dy, dz, k.n);
    const __m128 num = Dot4(ocx, ocy, ocz, k.n);
    // Distance to the triangle's plane. The length of n cancels in the quotient, so it need not be
    // a unit vector, and the sign of den is not tested, so both faces can be hit.
    const __m128 t = _mm_div_ps(num, den);
    // A ray parallel to the plane divides by zero and gives an infinity or a NaN; neither passes
    // both comparisons, so no separate check is needed. The lower limit is inclusive, the upper
    // one exclusive.
    mask &= uint32_t(_mm_movemask_ps(
        _mm_and_ps(_mm_cmple_ps(_mm_set1_ps(tLow), t), _mm_cmplt_ps(t, _mm_set1_ps(h->tMax)))));
    if (!mask)
        return;
    const __m128 px = _mm_add_ps(px0, _mm_mul_ps(t, dx));
    const __m128 py = _mm_add_ps(py0, _mm_mul_ps(t, dy));
    const __m128 pz = _mm_add_ps(pz0, _mm_mul_ps(t, dz));
    const __m128 m = _mm_load_ps(k.m);
    const __m128 ux = _mm_sub_ps(px, _mm_load_ps(k.a[0]));
    const __m128 uy = _mm_sub_ps(py, _mm_load_ps(k.a[1]));
    const __m128 uz = _mm_sub_ps(pz, _mm_load_ps(k.a[2]));
    // The inside test works with angles. The hit lies in the corner at a if the direction to it is
    // no further from either edge there than the edges are from each other: its dot product with
    // each unit edge must reach its length times sA, the cosine of the corner. Subtracting m
    // loosens this a little so that rays do not slip between neighbouring triangles.
    const __m128 lu = _mm_sub_ps(
        _mm_mul_ps(_mm_sqrt_ps(_mm_add_ps(_mm_add_ps(_mm_mul_ps(ux, ux), _mm_mul_ps(uy, uy)),
                                          _mm_mul_ps(uz, uz))),
                   _mm_load_ps(k.sA)),
        m);
    // w points from b to a, so at corner a the edge towards b is -w, hence the negated dot
    // product.
    const __m128 uw = Dot4(ux, uy, uz, k.w);
    const __m128 inA = _mm_and_ps(_mm_cmpge_ps(Dot4(ux, uy, uz, k.g1), lu),
                                  _mm_cmpge_ps(_mm_sub_ps(_mm_setzero_ps(), uw), lu));
    const __m128 vx = _mm_sub_ps(px, _mm_load_ps(k.b[0]));
    const __m128 vy = _mm_sub_ps(py, _mm_load_ps(k.b[1]));
    const __m128 vz = _mm_sub_ps(pz, _mm_load_ps(k.b[2]));
    const __m128 lv = _mm_sub_ps(
        _mm_mul_ps(_mm_sqrt_ps(_mm_add_ps(_mm_add_ps(_mm_mul_ps(vx, vx), _mm_mul_ps(vy, vy)),
                                          _mm_mul_ps(vz, vz))),
                   _mm_load_ps(k.sB)),
        m);
    // The same test at corner b, where w already points along the edge. A point inside both
    // corners is inside the triangle, so the third corner needs no test.
    const __m128 inB = _mm_and_ps(_mm_cmpge_ps(Dot4(vx, vy, vz, k.g2), lv),
                                  _mm_cmpge_ps(Dot4(vx, vy, vz, k.w), lv));
    mask &= uint32_t(_mm_movemask_ps(_mm_and_ps(inA, inB)));
    if (!mask)
        return;
    alignas(16) float T[4], X[4], Y[4], Z[4];
    _mm_store_ps(T, t);
    _mm_store_ps(X, px);
    _mm_store_ps(Y, py);
    _mm_store_ps(Z, pz);
    for (uint32_t i = 0; i < 4; ++i) {
        if (!(mask & (1u << i)))
            continue;
        const uint32_t nTriangle = nFirst + i;
        // Leaves out the one marked triangle, so a ray can start on it without hitting it again,
        // while other triangles of the same object still count.
        if (pObject == h->pMarked && nTriangle == h->nMarkedTriangle)
            continue;
        if (!(T[i] < h->tMax))
            continue;
        const float p[3] = {X[i], Y[i], Z[i]};
        Insert(h, p, pObject, nTriangle, T[i]);
    }
}

// Tests one object, passing over null, the excluded object and those whose packets have not been
// built.
void TestObject(const VSLPreparedPrimitive* pObject, VSLHitRecord* h, const float* d,
                const float* o) {
    if (!pObject || pObject == h->pExcluded || !pObject->pTrianglePackets)
        return;
    const uint32_t nTriangles = pObject->nTriangleCount;
    const uint32_t nPackets = (nTriangles + 3) / 4;
    // The marked object uses the record's tMin as its lower limit; other objects accept hits from
    // 0 on.
    const float tLow = pObject == h->pMarked ? h->tMin : 0.0f;
    const VSLTrianglePacket* packets = pObject->pTrianglePackets;
    // Masks the unused lanes of the last packet: 10 triangles make 3 packets, and the last gets (1
    // << 2) - 1 = 3, its first two lanes.
    auto laneMask = [&](uint32_t p) -> uint32_t {
        return (p + 1 == nPackets && (nTriangles & 3)) ? (1u << (nTriangles & 3)) - 1 : 0xF;
    };
    // Only full blocks of 32 packets (128 triangles) go through the group spheres. With 300
    // triangles there are 75 packets: two blocks are filtered and packets 64 to 74 are tested
    // directly below.
    const uint32_t nBlocks = nPackets / 32;
    const Ray4 ray(o, d);
    float tFar = EffectiveFar(h);
    for (uint32_t b = 0; b < nBlocks; ++b) {
        const VSLGroupSpheres& g = pObject->pGroupSpheres[b];
        const uint32_t mask = SphereMask(g.x, g.y, g.z, g.r, ray, h->tMin, tFar);
        if (!mask)
            continue;
        for (uint32_t s = 0; s < 4; ++s) {
            if (!(mask & (1u << s)))
                continue;
            // Each sphere of a block covers 8 consecutive packets, or 32 triangles. This must
            // match how BuildTrianglePackets forms its runs, or triangles would be culled by the
            // wrong sphere.
            for (uint32_t p = b * 32 + s * 8; p < b * 32 + s * 8 + 8; ++p)
                TestPacket(packets[p], laneMask(p), 4 * p, pObject, tLow, h, d, o);
        }
        // Hits from this block may have filled the list or brought its last entry nearer, so later
        // blocks get the tighter limit.
        tFar = EffectiveFar(h);
    }
    for (uint32_t p = nBlocks * 32; p < nPackets; ++p)
        TestPacket(packets[p], laneMask(p), 4 * p, pObject, tLow, h, d, o);
}

void TestSpherePacket(const VSLSpherePacket& s, uint32_t nLaneMask, VSLHitRecord* h, const float* d,
                      const float* o) {
    // EffectiveFar is read once per packet, so hits in one object do not narrow the sphere test
    // for the other lanes here; Insert still refuses what is too far.
    const uint32_t mask =
        SphereMask(s.x, s.y, s.z, s.r, Ray4(o, d), h->tMin, EffectiveFar(h)) & nLaneMask;
    for (uint32_t i = 0; i < 4; ++i)
        if ((mask & (1u << i)) && s.pObject[i])
            TestObject(s.pObject[i], h, d, o);
}

}  // namespace

// Only nCount is reset; the caller sets nMax, tMin, tMax and the marked and excluded objects
// beforehand. Null list entries are skipped. No object count is given, so unused lanes must hold a
// null pObject, and a packet listed twice would have its hits entered twice.
void QueryPacketList(const VSLSpherePacket* const* ppList, uint32_t nCount, VSLHitRecord* pHits,
                     const float* pDirection, const float* pOrigin) {
    pHits->nCount = 0;
    for (uint32_t k = 0; k < nCount; ++k)
        if (ppList[k])
            TestSpherePacket(*ppList[k], 0xF, pHits, pDirection, pOrigin);
}

void QueryPacketArray(const VSLSpherePacket* pPackets, uint32_t nObjects, VSLHitRecord* pHits,
                      const float* pDirection, const float* pOrigin) {
    pHits->nCount = 0;
    const uint32_t nPackets = (nObjects + 3) / 4;
    for (uint32_t k = 0; k < nPackets; ++k) {
        // With 6 objects the second packet gets mask 3, so the contents of its last two lanes do
        // not matter.
        const uint32_t mask =
            (k + 1 == nPackets && (nObjects & 3)) ? (1u << (nObjects & 3)) - 1 : 0xF;
        TestSpherePacket(pPackets[k], mask, pHits, pDirection, pOrigin);
    }
}

void QueryObject(const VSLPreparedPrimitive* pObject, VSLHitRecord* pHits, const float* pDirection,
                 const float* pOrigin) {
    pHits->nCount = 0;
    TestObject(pObject, pHits, pDirection, pOrigin);
}

// Gathers the packets with at least one object sphere overlapping the ball around pPoint, in a
// form QueryPacketList accepts. ppOut needs room for (nObjects + 3) / 4 pointers; they point into
// pPackets, which must outlive them.
uint32_t CollectNearPackets(const VSLSpherePacket** ppOut, const VSLSpherePacket* pPackets,
                            uint32_t nObjects, const float* pPoint, float fRadius) {
    uint32_t nOut = 0;
    const uint32_t nPackets = (nObjects + 3) / 4;
    for (uint32_t k = 0; k < nPackets; ++k) {
        const VSLSpherePacket& s = pPackets[k];
        const uint32_t nLanes = (k + 1 == nPackets && (nObjects & 3)) ? (nObjects & 3) : 4;
        for (uint32_t i = 0; i < nLanes; ++i) {
            const float dx = s.x[i] - pPoint[0], dy = s.y[i] - pPoint[1], dz = s.z[i] - pPoint[2];
            const float r = s.r[i] + fRadius;
            // Compares squares to avoid the root. Spheres that merely touch do not count.
            if (dx * dx + dy * dy + dz * dz < r * r) {
                ppOut[nOut++] = &s;
                // One near lane is enough; going on could enter the same packet again and overrun
                // ppOut.
                break;
            }
        }
    }
    return nOut;
}

namespace {

// Rounded to the nearest integer; out of range and invalid values saturate
// (invalid ones to 0) rather than leave the integer range.
inline int32_t RoundInt(float f) {
    // Written as a negated comparison so that NaN also lands here and yields 0. The limit is the
    // largest float below 2^31, so the conversion below cannot overflow.
    if (!(std::fabs(f) < 2147483520.0f))
        return f > 0 ? INT32_MAX : (f < 0 ? INT32_MIN : 0);
    return int32_t(std::nearbyint(f));
}

// Brings a texel index into the image. Wrapping is a bit mask, so it repeats properly only when
// the mask is a power of two less one: -1 with mask 255 becomes 255. Otherwise the index is
// clamped to 0..nLimit - 1, which needs nLimit of at least 1.
int32_t Wrap(int32_t v, uint32_t mask, int32_t nLimit, bool bWrap) {
    if (bWrap)
        return int32_t(uint32_t(v) & mask);
    if (v < 0)
        return 0;
    return std::min(v, nLimit - 1);
}

uint32_t ReadTexel(const VSLImageInfo* t, int32_t u, int32_t v) {
    // The offset is computed in pointer width, so a large row times stride does not overflow 32
    // bits on 64-bit targets, and the copy does not depend on alignment.
    uint32_t c;
    std::memcpy(&c, t->m_pPixels + intptr_t(u) * 4 + intptr_t(v) * t->m_nStride, 4);
    return c;
}

// Takes u and v in texels, not as 0..1 fractions. Flag 0x100 wraps instead of clamping, 0x400
// blends four texels, and 0x200 makes alpha all or nothing.
uint32_t SampleTexel(const VSLImageInfo* t, uint32_t nFlags, float u, float v) {
    const bool bWrap = (nFlags & 0x100) != 0;
    uint32_t c;
    if (nFlags & 0x400) {
        // Fixed point with 8 fraction bits, of which 7 are used as weights. u = 2.75 gives U =
        // 704: column 2, fu = 96, so bytes 100 and 200 blend to 100 + (100 * 96 >> 7) = 175. For
        // negative u the shift rounds down and the fraction stays positive.
        const int32_t U = RoundInt(u * 256.0f), V = RoundInt(v * 256.0f);
        const int32_t fu = (U & 0xFF) >> 1, fv = (V & 0xFF) >> 1;
        const int32_t u0 = Wrap(U >> 8, t->m_nWidthMask, t->m_nWidth, bWrap);
        const int32_t u1 = Wrap((U >> 8) + 1, t->m_nWidthMask, t->m_nWidth, bWrap);
        const int32_t v0 = Wrap(V >> 8, t->m_nHeightMask, t->m_nHeight, bWrap);
        const int32_t v1 = Wrap((V >> 8) + 1, t->m_nHeightMask, t->m_nHeight, bWrap);
        const uint32_t t00 = ReadTexel(t, u0, v0), t01 = ReadTexel(t, u1, v0);
        const uint32_t t10 = ReadTexel(t, u0, v1), t11 = ReadTexel(t, u1, v1);
        c = 0;
        for (int ch = 0; ch < 4; ++ch) {
            auto byte = [ch](uint32_t x) { return int32_t((x >> (8 * ch)) & 0xFF); };
            const int32_t a = byte(t00) + (((byte(t01) - byte(t00)) * fu) >> 7);
            const int32_t b = byte(t10) + (((byte(t11) - byte(t10)) * fu) >> 7);
            const int32_t r = a + (((b - a) * fv) >> 7);
            c |= uint32_t(std::clamp(r, 0, 255)) << (8 * ch);
        }
    } else {
        const int32_t U = Wrap(RoundInt(u), t->m_nWidthMask, t->m_nWidth, bWrap);
        const int32_t V = Wrap(RoundInt(v), t->m_nHeightMask, t->m_nHeight, bWrap);
        c = ReadTexel(t, U, V);
    }
    // Must precede the alpha test below, otherwise the fourth byte of a format without alpha would
    // decide whether the texel is kept.
    if (!(t->m_nFormat & formatFlagAlpha))
        c |= 0xFF000000u;
    if (nFlags & 0x200)
        c = (c >> 24) >= 128 ? (c | 0xFF000000u) : 0;
    return c;
}

}  // namespace

// Needs an entry whose object still has its positions, polygon list, colours and material; these
// are read without a null check.
void EvaluateHit(const VSLRenderEngine* e, VSLHitSurface* s, const VSLHitEntry* pHit) {
    const VSLPreparedPrimitive* o = pHit->pObject;
    // The list starts with two words, the second being the triangle count, followed by four words
    // per triangle, of which the last three are the vertex indices.
    const uint32_t* tri = o->pPolygonList + 2 + 4 * size_t(pHit->nTriangle) + 1;
    const uint32_t ia = tri[0], ib = tri[1], ic = tri[2];
    const Vec3 A = At(o->pPositions, ia), B = At(o->pPositions, ib), C = At(o->pPositions, ic);
    const Vec3 e1 = Sub(B, A), e2 = Sub(C, A);
    Vec3 nf = Cross(e1, e2);
    const float k = 1.0f / Dot(nf, nf);
    const Vec3 q = Sub({pHit->p[0], pHit->p[1], pHit->p[2]}, A);
    const Vec3 c1 = Cross(e1, q), c2 = Cross(e2, q);
    // Weights of B and C as ratios of areas. For A (0,0,0), B (4,0,0), C (0,2,0) and the hit
    // (1,1,0), nf is (0,0,8), |c1| = 4 and |c2| = 2, so wC = 0.5 and wB = 0.25; A has the
    // remaining 0.25. The root drops the sign, so a hit just outside an edge still gets a small
    // positive weight.
    const float wC = std::sqrt(Dot(c1, c1) * k), wB = std::sqrt(Dot(c2, c2) * k);
    Vec3 n = nf;
    if (o->pNormals && (o->nKind & VSL_PRIMITIVE_NORMALS)) {
        const Vec3 nA = At(o->pNormals, ia), nB = At(o->pNormals, ib), nC = At(o->pNormals, ic);
        const Vec3 dB = Scale(Sub(nB, nA), wB), dC = Scale(Sub(nC, nA), wC);
        n = {nA.x + dB.x + dC.x, nA.y + dB.y + dC.y, nA.z + dB.z + dC.z};
    }
    // Turns the face normal to the side of the interpolated one, whatever the winding. Unlike
    // normal, faceNormal is not scaled to unit length: it stays twice the triangle's area long.
    if (Dot(nf, n) < 0)
        nf = Scale(nf, -1.0f);
    const float inv = 1.0f / std::sqrt(Dot(n, n));
    s->normal[0] = n.x * inv, s->normal[1] = n.y * inv, s->normal[2] = n.z * inv;
    s->normal[3] = 0.0f;
    s->faceNormal[0] = nf.x, s->faceNormal[1] = nf.y, s->faceNormal[2] = nf.z;
    s->faceNormal[3] = 0.0f;
    s->wB = wB, s->wC = wC;

    // Colours are blended in integers with weights in 128ths: wB = 0.25 becomes 32, so 100 towards
    // 200 adds 25. Rounding can push the two weights past 128 together, hence the clamp.
    const int32_t WB = RoundInt(wB * 128.0f), WC = RoundInt(wC * 128.0f);
    const uint8_t* cA = reinterpret_cast<const uint8_t*>(&o->pColors[ia]);
    const uint8_t* cB = reinterpret_cast<const uint8_t*>(&o->pColors[ib]);
    const uint8_t* cC = reinterpret_cast<const uint8_t*>(&o->pColors[ic]);
    uint8_t* out = reinterpret_cast<uint8_t*>(&s->color);
    for (int i = 0; i < 8; ++i) {
        const int32_t v = cA[i] + (((cB[i] - cA[i]) * WB) >> 7) + (((cC[i] - cA[i]) * WC) >> 7);
        out[i] = uint8_t(std::clamp(v, 0, 255));
    }
    if (o->pTexCoords) {
        const float* t = o->pTexCoords;
        for (int j = 0; j < 2; ++j)
            s->uv[j] = t[2 * ia + j] + (t[2 * ib + j] - t[2 * ia + j]) * wB +
                       (t[2 * ic + j] - t[2 * ia + j]) * wC;
    } else {
        s->uv[0] = s->uv[1] = 0.0f;
    }
    const VSLSurfaceRecord* m = o->pMaterial;
    s->pMaterial = m;
    const uint32_t f = EffectiveFlags(e, m);
    s->nFlags = f;
    s->nTransparency = m->nTransparency;
    s->nAngleTransparency = m->nAngleTransparency;
    s->nTexel = 0;
    // The object's own texture takes precedence over the material's. The checks below admit only
    // 32-bit images with pixels and a positive size, as ReadTexel and Wrap require; otherwise
    // nTexel stays 0.
    const VSLImageInfo* tex = o->pTexture ? o->pTexture : m->pNearTexture;
    if ((f & VSL_MATERIAL_TEXTURE_MAPPING) && tex && tex->m_nHeaderSize == 76 &&
        tex->m_nBitsPerPixel == 32 && tex->m_pPixels && tex->m_nWidth > 0 && tex->m_nHeight > 0)
        s->nTexel = SampleTexel(tex, f, s->uv[0], s->uv[1]);
}

// Builds the packets once per primitive. The fields of p are set only at the end, so after a
// failed allocation it returns false with p and its polygon list unchanged.
bool BuildTrianglePackets(HVSLSTACKHEAP h, VSLPreparedPrimitive* p) {
    if (p->pTrianglePackets)
        return true;
    // The list is written to below, despite the const pointer: the order of a triangle's indices
    // may change.
    uint32_t* list = const_cast<uint32_t*>(p->pPolygonList);
    const uint32_t n = list ? list[1] : 0;
    // Each count is rounded up: 130 triangles give 33 packets, 5 runs of 8 packets and 2 blocks of
    // 4 runs.
    const uint32_t nPackets = (n + 3) / 4;
    const uint32_t nRuns = (nPackets + 7) / 8;
    const uint32_t nBlocks = (nRuns + 3) / 4;
    // The 16 extra bytes leave room to move the start up to a 16-byte boundary, which the aligned
    // loads in TestPacket need.
    auto* packets = static_cast<VSLTrianglePacket*>(
        vslStackHeapAllocate(h, size_t(nPackets) * sizeof(VSLTrianglePacket) + 16));
    auto* spheres = static_cast<VSLGroupSpheres*>(
        vslStackHeapAllocate(h, size_t(nBlocks) * sizeof(VSLGroupSpheres) + 16));
    if ((nPackets && !packets) || (nBlocks && !spheres))
        return false;
    auto align = [](void* q) { return (reinterpret_cast<uintptr_t>(q) + 15) & ~uintptr_t(15); };
    packets = reinterpret_cast<VSLTrianglePacket*>(align(packets));
    spheres = reinterpret_cast<VSLGroupSpheres*>(align(spheres));
    if (nPackets && (n & 3)) {
        VSLTrianglePacket& last = packets[nPackets - 1];
        std::memset(&last, 0, sizeof(last));
        // With everything else zero, this margin makes the inside test demand 0 >= 2^32, so an
        // unused lane cannot report a hit.
        for (float& m : last.m)
            m = -4294967296.0f;
    }
    if (nBlocks)
        std::memset(spheres, 0, size_t(nBlocks) * sizeof(VSLGroupSpheres));
    const VSLPoint4* P = p->pPositions;
    float lo[3] = {}, hi[3] = {};
    for (uint32_t t = 0; t < n; ++t) {
        uint32_t* idx = list + 2 + 4 * size_t(t) + 1;
        // Unless P1 P2 is the longest edge, the triangle is turned once.
        {
            const Vec3 P0 = At(P, idx[0]), P1 = At(P, idx[1]), P2 = At(P, idx[2]);
            const Vec3 d12 = Sub(P1, P2), d01 = Sub(P0, P1), d20 = Sub(P2, P0);
            const float l12 = Dot(d12, d12);
            if (!(l12 > Dot(d01, d01) && l12 > Dot(d20, d20))) {
                const uint32_t i0 = idx[0];
                // A cyclic turn keeps the winding. It is stored in the list itself, so EvaluateHit
                // later sees the same vertex order as the packets.
                idx[0] = idx[1], idx[1] = idx[2], idx[2] = i0;
            }
        }
        const Vec3 P0 = At(P, idx[0]), P1 = At(P, idx[1]), P2 = At(P, idx[2]);
        const Vec3 d01 = Sub(P0, P1), d02 = Sub(P0, P2), d12 = Sub(P1, P2);
        const float l01 = std::sqrt(Dot(d01, d01)), l02 = std::sqrt(Dot(d02, d02)),
                    l12 = std::sqrt(Dot(d12, d12));
        const Vec3 g1 = Scale(d01, 1.0f / l01), g2 = Scale(d02, 1.0f / l02),
                   w = Scale(d12, 1.0f / l12);
        const Vec3 nrm = Cross(g1, g2);
        // Cosines of the corners at P1 and P2. w points from P2 to P1, so the one at P1 needs the
        // minus sign.
        const float sA = -Dot(g1, w), sB = Dot(g2, w);
        const float s = std::max(sA, sB);
        // The tolerance of the inside test grows with the distance from the coordinate origin and
        // the edge length, as float rounding does. It shrinks once the sine of the narrower of the
        // two corners falls below 1/8: with |P0| = 100, short edges and a sine of 0.05 it is 100 *
        // 0.0002 * 0.4 = 0.008.
        const float m = std::max(std::sqrt(Dot(P0, P0)), 2.0f * l12) * 0.0002f *
                        std::min(8.0f * std::sqrt(std::max(1.0f - s * s, 0.0f)), 1.0f);
        VSLTrianglePacket& k = packets[t / 4];
        const uint32_t i = t & 3;
        const Vec3* v[7] = {&P0, &nrm, &P1, &P2, &g1, &g2, &w};
        float(*f[7])[4] = {k.c, k.n, k.a, k.b, k.g1, k.g2, k.w};
        // Spreads the vectors over the packet as [axis][lane], the layout TestPacket loads four
        // lanes at a time.
        for (int j = 0; j < 7; ++j) {
            f[j][0][i] = v[j]->x;
            f[j][1][i] = v[j]->y;
            f[j][2][i] = v[j]->z;
        }
        // P0 is the sphere's centre and the farthest point of a triangle from one corner is
        // another corner, so the longer edge from P0 covers it; the extra eighth allows for
        // rounding.
        k.r2[i] = 1.125f * std::max(l01 * l01, l02 * l02);
        k.m[i] = m;
        k.sA[i] = sA;
        k.sB[i] = sB;
        k.unused[i] = 0.0f;
        // Group spheres: one per run of 32 triangles.
        const Vec3* pts[3] = {&P0, &P1, &P2};
        for (int j = 0; j < 3; ++j) {
            const float c[3] = {pts[j]->x, pts[j]->y, pts[j]->z};
            for (int a = 0; a < 3; ++a) {
                // The first vertex of a run overwrites both bounds, so nothing carries over from
                // the previous run.
                if ((t % 32 == 0 && j == 0) || c[a] < lo[a])
                    lo[a] = c[a];
                if ((t % 32 == 0 && j == 0) || c[a] > hi[a])
                    hi[a] = c[a];
            }
        }
        // Closes a run after 32 triangles or at the end of the list. The sphere is centred on the
        // bounding box with half its diagonal as radius, so it holds every vertex: a 2 x 2 x 1 box
        // gives 1.5.
        if (t % 32 == 31 || t + 1 == n) {
            const uint32_t run = t / 32;
            VSLGroupSpheres& g = spheres[run / 4];
            const float dx = hi[0] - lo[0], dy = hi[1] - lo[1], dz = hi[2] - lo[2];
            g.x[run & 3] = (lo[0] + hi[0]) * 0.5f;
            g.y[run & 3] = (lo[1] + hi[1]) * 0.5f;
            g.z[run & 3] = (lo[2] + hi[2]) * 0.5f;
            g.r[run & 3] = std::sqrt(dx * dx + dy * dy + dz * dz) * 0.5f;
        }
    }
    p->nTriangleCount = n;
    p->pTrianglePackets = packets;
    p->pGroupSpheres = spheres;
    return true;
}

}  // namespace VSLRender
