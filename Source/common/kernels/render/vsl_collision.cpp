// The collision test object: building triangles from primitive records and
// the three queries, in a single-precision (SSE) and an extended-precision
// (plain) set that follow the same formulas.
#include "common/kernels/render/vsl_collision.h"
#include "common/kernels/render/vsl_collision_internal.h"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>

#include "common/base/vsl_heap.h"
#include "common/base/vsl_library.h"
#include "common/kernels/render/vsl_render_engine.h"
#include "common/kernels/vsl_processor.h"
#include "platform/core/cpu.h"

namespace {

// Segments shorter than this report no hit (the float nearest 1e-7).
constexpr float kMinSegmentLength = 1.0000000116860974e-07f;
// A plane is parallel to the segment when |d . n| is below 2^-124.
constexpr float kParallel = 0x1p-124f;
// Distances below the smallest normal float take the fixed slack factor 2.
constexpr float kTinyDistance = 0x1p-126f;

// The first crossing parameter accepted: just above 1, so that a hit at or
// just beyond the segment's end still counts (bits 0x3F8003FF).
float InitialBest() {
    const uint32_t n = 0x3F8003FFu;
    float f;
    std::memcpy(&f, &n, 4);
    return f;
}

template <typename Real>
struct Vec3 {
    Real x, y, z;
};

template <typename Real>
Vec3<Real> Load(const float* p) {
    return {Real(p[0]), Real(p[1]), Real(p[2])};
}

template <typename Real>
Vec3<Real> Sub(const Vec3<Real>& a, const Vec3<Real>& b) {
    return {Real(a.x - b.x), Real(a.y - b.y), Real(a.z - b.z)};
}

template <typename Real>
Real Dot(const Vec3<Real>& a, const Vec3<Real>& b) {
    return Real(Real(a.x * b.x) + Real(a.y * b.y)) + Real(a.z * b.z);
}

template <typename Real>
Real Length(const Vec3<Real>& a) {
    return std::sqrt(Dot(a, a));
}

template <typename Real>
void Store(float* p, const Vec3<Real>& v) {
    p[0] = float(v.x);
    p[1] = float(v.y);
    p[2] = float(v.z);
}

// v - 2 (v . n) n
template <typename Real>
Vec3<Real> Reflect(const Vec3<Real>& v, const Vec3<Real>& n) {
    const Real k = Real(2) * Dot(v, n);
    return {Real(v.x - k * n.x), Real(v.y - k * n.y), Real(v.z - k * n.z)};
}

std::atomic<bool> g_bWideRegisters{true};

HVSLHEAP Heap() {
    return qgxGetImageGlobalHeap();
}

void FreeTriangles(VSLCollisionMesh* m) {
    if (m->pAllocation)
        vslHeapFree(Heap(), m->pAllocation, 0);
    m->pAllocation = nullptr;
    m->pTriangles = nullptr;
    m->nTriangleCount = 0;
}

int32_t Release(VSLCollisionMesh* m) {
    FreeTriangles(m);
    vslHeapFree(Heap(), m, 0);
    return 0;
}

// The triangles a record contributes to the count.
uint64_t CountOf(const void* pRecord) {
    const uint32_t nKind = *static_cast<const uint32_t*>(pRecord);
    if (nKind & VSL_PRIMITIVE_MESH) {
        const auto* r = static_cast<const VSLMeshRecord*>(pRecord);
        const auto* list = reinterpret_cast<const uint32_t*>(
            reinterpret_cast<const uint8_t*>(r + 1) + size_t(r->nVertexCount) * 8);
        return list[1];
    }
    return nKind <= 7 ? 1 : 0;
}

// The SSE set's copy of eight triangles in lanes (structure of arrays), kept
// after the triangle records in the same block, so that the segment query
// loads every field of eight triangles with one aligned load. Lanes past the
// last triangle have a zero normal: parallel to every segment, never a
// candidate.
struct alignas(32) Lanes {
    float p0[3][8];
    float n[3][8];
    float p1[3][8];
    float p2[3][8];
    float fEdge01[8];
    float fEdge21[8];
    float fEdge20[8];
    float fCos1[8];
    float fCos2[8];
};
static_assert(sizeof(Lanes) == 17 * 32, "triangle lanes layout");

// The lanes of the SSE set's triangles: the first 32-byte boundary after the
// triangle records.
Lanes* LanesOf(const VSLCollisionMesh* m) {
    const uintptr_t p = reinterpret_cast<uintptr_t>(m->pTriangles + m->nTriangleCount);
    return reinterpret_cast<Lanes*>((p + 31) & ~uintptr_t{31});
}

// Bytes the SSE set allocates for n triangles: the records, 16 for their
// alignment, 16 more for the lanes' alignment and the lanes themselves.
uint64_t SseBytes(uint64_t n) {
    return n * sizeof(VSLCollisionTriangle) + 32 + (n + 7) / 8 * sizeof(Lanes);
}

void FillLanes(VSLCollisionMesh* m) {
    Lanes* pLanes = LanesOf(m);
    const uint32_t nCount = m->nTriangleCount;
    for (uint32_t b = 0; b < (nCount + 7) / 8; ++b) {
        Lanes& l = pLanes[b];
        std::memset(&l, 0, sizeof(l));
        for (uint32_t j = 0; j < 8 && 8 * b + j < nCount; ++j) {
            const VSLCollisionTriangle& t = m->pTriangles[8 * b + j];
            for (int k = 0; k < 3; ++k) {
                l.p0[k][j] = t.p0[k];
                l.n[k][j] = t.normal[k];
                l.p1[k][j] = t.p1[k];
                l.p2[k][j] = t.p2[k];
            }
            l.fEdge01[j] = t.fEdge01;
            l.fEdge21[j] = t.fEdge21;
            l.fEdge20[j] = t.fEdge20;
            l.fCos1[j] = t.fCos1;
            l.fCos2[j] = t.fCos2;
        }
    }
}

template <typename Real, bool kSse>
struct Set {
    static void Include(VSLCollisionMesh* m, const float* p) {
        if (!m->nBoundsStarted) {
            m->nBoundsStarted = 1;
            for (int c = 0; c < 3; ++c)
                m->boundsMin[c] = m->boundsMax[c] = p[c];
            if (kSse)
                m->boundsMin[3] = m->boundsMax[3] = 0.0f;
            return;
        }
        for (int c = 0; c < 3; ++c) {
            if (p[c] < m->boundsMin[c])
                m->boundsMin[c] = p[c];
            if (!(p[c] < m->boundsMax[c]))
                m->boundsMax[c] = p[c];
        }
    }

    static void AddTriangle(VSLCollisionMesh* m, const float* a, const float* b, const float* c,
                            const float* pReference) {
        VSLCollisionTriangle& t = m->pTriangles[m->nTriangleCount++];
        Include(m, a);
        Include(m, b);
        Include(m, c);
        const Vec3<Real> p0 = Load<Real>(a), p1 = Load<Real>(b), p2 = Load<Real>(c);
        Store(t.p0, p0);
        Store(t.p1, p1);
        Store(t.p2, p2);
        const Vec3<Real> e1 = Sub(p1, p0), e2 = Sub(p2, p0);
        Vec3<Real> n = {Real(e1.y * e2.z - e1.z * e2.y), Real(e1.z * e2.x - e1.x * e2.z),
                        Real(e1.x * e2.y - e1.y * e2.x)};
        if (pReference && Dot(Load<Real>(pReference), n) < Real(0))
            n = {-n.x, -n.y, -n.z};
        const Real len = Length(n);
        n = {Real(n.x / len), Real(n.y / len), Real(n.z / len)};
        Store(t.normal, n);
        t.fNormalW = 0.0f;
        const Vec3<Real> d01 = Sub(p0, p1), d21 = Sub(p2, p1), d20 = Sub(p2, p0);
        const Real l01 = Length(d01), l21 = Length(d21), l20 = Length(d20);
        t.fEdge01 = float(l01);
        t.fEdge21 = float(l21);
        t.fEdge20 = float(l20);
        t.fCos1 = float(Dot(d01, d21) / Real(l01 * l21));
        t.fCos2 = float(Dot(d21, d20) / Real(l21 * l20));
        t.fUnused[0] = t.fUnused[1] = 0.0f;
    }

    static void AddMesh(VSLCollisionMesh* m, const VSLMeshRecord* r, uint64_t nRoom) {
        const uint32_t nVertices = r->nVertexCount;
        if (!r->pPositions)
            return;
        const auto* list = reinterpret_cast<const uint32_t*>(
            reinterpret_cast<const uint8_t*>(r + 1) + size_t(nVertices) * 8);
        const VSLPoint4* normals = (r->nKind & VSL_PRIMITIVE_NORMALS) ? r->pNormals : nullptr;
        const uint32_t* at = list + 2;
        for (uint32_t k = 0; k < list[1] && nRoom > 0; ++k) {
            const uint32_t n = at[0];
            const uint32_t* idx = at + 1;
            at += 1 + size_t(n);
            // A polygon naming a vertex the record does not have adds nothing.
            if (n < 3 || idx[0] >= nVertices || idx[1] >= nVertices || idx[2] >= nVertices)
                continue;
            AddTriangle(m, &r->pPositions[idx[0]].x, &r->pPositions[idx[1]].x,
                        &r->pPositions[idx[2]].x, normals ? &normals[idx[0]].x : nullptr);
            --nRoom;
        }
    }

    static void AddPolygon(VSLCollisionMesh* m, const VSLPrimitivePolygon* r) {
        if (r->nVertexCount < 3)
            return;
        const VSLPolygonVertex* v = r->vertices;
        if (!v[0].pPosition || !v[1].pPosition || !v[2].pPosition)
            return;
        AddTriangle(m, v[0].pPosition, v[1].pPosition, v[2].pPosition,
                    (r->nKind & VSL_PRIMITIVE_NORMALS) ? v[0].pNormal : nullptr);
    }

    static int32_t Build(VSLCollisionMesh* m, const void* const* ppRecords, uint32_t nCount) {
        m->nBoundsStarted = 0;
        uint64_t nTotal = 0;
        for (uint32_t i = 0; ppRecords && i < nCount; ++i)
            if (ppRecords[i])
                nTotal += CountOf(ppRecords[i]);
        int32_t nResult = 0;
        if (!m->pAllocation || nTotal != m->nTriangleCount) {
            FreeTriangles(m);
            const uint64_t nBytes = kSse ? SseBytes(nTotal) : nTotal * sizeof(VSLCollisionTriangle);
            if (nTotal > 0 && nTotal <= std::numeric_limits<uint32_t>::max() &&
                nBytes <= std::numeric_limits<size_t>::max() / 2) {
                m->pAllocation = vslHeapAllocate(Heap(), size_t(nBytes), VSL_HEAP_NULL_ON_FAILURE);
                if (!m->pAllocation)
                    nResult = 1;
            } else if (nTotal > 0) {
                nResult = 1;
            }
            if (m->pAllocation) {
                uintptr_t p = reinterpret_cast<uintptr_t>(m->pAllocation);
                if (kSse)
                    p = (p + 15) & ~uintptr_t{15};
                m->pTriangles = reinterpret_cast<VSLCollisionTriangle*>(p);
            }
        }
        m->nTriangleCount = 0;
        uint64_t nRoom = m->pAllocation ? nTotal : 0;
        for (uint32_t i = 0; nRoom > 0 && i < nCount; ++i) {
            const void* rec = ppRecords[i];
            if (!rec)
                continue;
            const uint32_t nKind = *static_cast<const uint32_t*>(rec);
            if (nKind & VSL_PRIMITIVE_MESH) {
                const uint32_t nBefore = m->nTriangleCount;
                AddMesh(m, static_cast<const VSLMeshRecord*>(rec), nRoom);
                nRoom -= m->nTriangleCount - nBefore;
            } else if (nKind <= 7) {
                const uint32_t nBefore = m->nTriangleCount;
                AddPolygon(m, static_cast<const VSLPrimitivePolygon*>(rec));
                nRoom -= m->nTriangleCount - nBefore;
            }
        }
        if (kSse && m->pAllocation)
            FillLanes(m);
        // The sphere always follows the bounds, the previous ones when this
        // build found no point.
        Vec3<Real> mn = Load<Real>(m->boundsMin), mx = Load<Real>(m->boundsMax);
        const Vec3<Real> centre = {Real((mn.x + mx.x) * Real(0.5)), Real((mn.y + mx.y) * Real(0.5)),
                                   Real((mn.z + mx.z) * Real(0.5))};
        Store(m->sphereCentre, centre);
        m->fSphereRadius = float(Real(Length(Sub(mx, mn)) * Real(0.5)) * Real(1.001f));
        return nResult;
    }

    // Whether q, a point on the triangle's plane, lies within the corner
    // wedges at p1 and p2, widened by the slack r.
    static bool Inside(const VSLCollisionTriangle& t, const Vec3<Real>& q, Real r) {
        const Vec3<Real> p0 = Load<Real>(t.p0), p1 = Load<Real>(t.p1), p2 = Load<Real>(t.p2);
        const Real l01 = Real(t.fEdge01), l21 = Real(t.fEdge21), l20 = Real(t.fEdge20);
        const Vec3<Real> q1 = Sub(q, p1);
        const Real d1 = Length(q1);
        Real s = d1 < Real(kTinyDistance) ? Real(2) : Real(r / d1);
        Real lim = Real(Real(t.fCos1) - s);
        if (Real(Dot(Sub(p0, p1), q1) / Real(l01 * d1)) < lim ||
            Real(Dot(Sub(p2, p1), q1) / Real(l21 * d1)) < lim)
            return false;
        const Vec3<Real> q2 = Sub(q, p2);
        const Real d2 = Length(q2);
        s = d2 < Real(kTinyDistance) ? Real(2) : Real(r / d2);
        lim = Real(Real(t.fCos2) - s);
        if (Real(Dot(Sub(p0, p2), q2) / Real(l20 * d2)) < lim ||
            Real(Dot(Sub(p1, p2), q2) / Real(l21 * d2)) < lim)
            return false;
        return true;
    }

    // True when the sphere (c, r) lies wholly outside the bounding sphere.
    static bool Culled(const VSLCollisionMesh* m, const Vec3<Real>& c, Real r) {
        const Real rr = Real(r + Real(m->fSphereRadius));
        const Vec3<Real> dc = Sub(c, Load<Real>(m->sphereCentre));
        return Real(rr * rr) < Dot(dc, dc);
    }

    static int32_t TestSphere(VSLCollisionMesh* m, const float* pCentre, float fRadius,
                              int32_t* pResult) {
        const Vec3<Real> c = Load<Real>(pCentre);
        const Real r = Real(fRadius);
        if (Culled(m, c, r)) {
            *pResult = VSL_COLLISION_NONE;
            return 0;
        }
        for (uint32_t i = 0; i < m->nTriangleCount; ++i) {
            const VSLCollisionTriangle& t = m->pTriangles[i];
            if (Dot(Sub(c, Load<Real>(t.p0)), Load<Real>(t.normal)) >= r) {
                *pResult = VSL_COLLISION_NONE;
                return 0;
            }
        }
        *pResult = VSL_COLLISION_HIT;
        return 0;
    }

    static int32_t FindSphereContact(VSLCollisionMesh* m, const float* pCentre, float fRadius,
                                     int32_t* pResult, float* pContact, float* pNormal,
                                     float* pDirection) {
        const Vec3<Real> c = Load<Real>(pCentre);
        Real r = Real(fRadius);
        *pResult = VSL_COLLISION_NONE;
        if (Culled(m, c, r))
            return 0;
        const Vec3<Real> dir = pDirection ? Load<Real>(pDirection) : Vec3<Real>{0, 0, 0};
        for (uint32_t i = 0; i < m->nTriangleCount; ++i) {
            const VSLCollisionTriangle& t = m->pTriangles[i];
            const Vec3<Real> n = Load<Real>(t.normal);
            const Real d = Dot(Sub(c, Load<Real>(t.p0)), n);
            if (!(std::fabs(d) < r))
                continue;
            const Vec3<Real> q = {Real(c.x - d * n.x), Real(c.y - d * n.y), Real(c.z - d * n.z)};
            if (!Inside(t, q, r))
                continue;
            *pResult = VSL_COLLISION_HIT;
            r = std::fabs(d);
            if (pContact)
                Store(pContact, q);
            if (pNormal)
                Store(pNormal, n);
            if (pDirection)
                Store(pDirection, Reflect(dir, n));
        }
        return 0;
    }

    static int32_t FindSegmentContact(VSLCollisionMesh* m, const float* pStart, const float* pEnd,
                                      float fSlack, int32_t* pResult, float* pContact,
                                      float* pNormal, float* pReflected) {
        *pResult = VSL_COLLISION_NONE;
        const Vec3<Real> a = Load<Real>(pStart);
        const Vec3<Real> d = Sub(Load<Real>(pEnd), a);
        const Real len = Length(d);
        if (len < Real(kMinSegmentLength))
            return 0;
        const Real R = Real(m->fSphereRadius), R2 = Real(R * R);
        const Vec3<Real> c = Sub(Load<Real>(m->sphereCentre), a);
        const Real h = Real(Dot(c, d) / len), c2 = Dot(c, c);
        if (R2 < Real(c2 - Real(h * h)))
            return 0;
        if (h < Real(0) ? R2 < c2 : Real(R + len) < h)
            return 0;
        const Real r = Real(fSlack);
        Real best = Real(InitialBest());
        for (uint32_t i = 0; i < m->nTriangleCount; ++i) {
            const VSLCollisionTriangle& t = m->pTriangles[i];
            const Vec3<Real> n = Load<Real>(t.normal);
            const Real e = Dot(d, n);
            if (!(std::fabs(e) >= Real(kParallel)))
                continue;
            const Real s = Real(Dot(Sub(Load<Real>(t.p0), a), n) / e);
            if (s < Real(0) || s >= best)
                continue;
            const Vec3<Real> q = {Real(a.x + s * d.x), Real(a.y + s * d.y), Real(a.z + s * d.z)};
            if (!Inside(t, q, r))
                continue;
            best = s;
            *pResult = VSL_COLLISION_HIT;
            if (pContact)
                Store(pContact, q);
            if (pNormal)
                Store(pNormal, n);
            if (pReflected)
                Store(pReflected, Reflect(d, n));
        }
        return 0;
    }

    static void Install(VSLCollisionMesh* m);
};

// The SSE set's queries: the plane tests of four triangles at a time, then
// the corner-wedge test of the scalar float set on the candidates, so that
// every answer is the scalar one.
struct Group {
    __m128 n[3], p0[3];

    explicit Group(const VSLCollisionTriangle* t) {
        Load(t, 12, n);
        Load(t, 0, p0);
    }

    // Rows nOffset..nOffset+3 of four triangles, transposed: x, y, z lanes.
    static void Load(const VSLCollisionTriangle* t, size_t nOffset, __m128* pXyz) {
        __m128 a = _mm_load_ps(reinterpret_cast<const float*>(&t[0]) + nOffset),
               b = _mm_load_ps(reinterpret_cast<const float*>(&t[1]) + nOffset),
               c = _mm_load_ps(reinterpret_cast<const float*>(&t[2]) + nOffset),
               d = _mm_load_ps(reinterpret_cast<const float*>(&t[3]) + nOffset);
        _MM_TRANSPOSE4_PS(a, b, c, d);
        pXyz[0] = a;
        pXyz[1] = b;
        pXyz[2] = c;
    }

    // ((a.x b.x + a.y b.y) + a.z b.z), as the scalar set adds.
    static __m128 Dot(const __m128* a, const __m128* b) {
        return _mm_add_ps(_mm_add_ps(_mm_mul_ps(a[0], b[0]), _mm_mul_ps(a[1], b[1])),
                          _mm_mul_ps(a[2], b[2]));
    }
};

struct SseSet {
    using Scalar = Set<float, true>;

    static void SubLanes(__m128* r, const __m128* a, const __m128* b) {
        for (int k = 0; k < 3; ++k)
            r[k] = _mm_sub_ps(a[k], b[k]);
    }

    // Four lanes of the rows p[0..2] from lane nHalf * 4 on.
    static void LoadLanes(__m128* r, const float (*p)[8], int nHalf) {
        for (int k = 0; k < 3; ++k)
            r[k] = _mm_load_ps(p[k] + 4 * nHalf);
    }

    // One corner's widened wedge test on lanes (the scalar Inside at that
    // corner, operation for operation): all bits where q is outside. With no
    // slack r / dist is +-0 or, for a distance that is not a number, not a
    // number; the limit is then formed without the division.
    static __m128 Outside(const __m128* at, const __m128* o1, const __m128* o2, __m128 l1,
                          __m128 l2, __m128 cosv, const __m128* q, __m128 r, bool bNoSlack) {
        __m128 qd[3], e1[3], e2[3];
        SubLanes(qd, q, at);
        const __m128 dist = _mm_sqrt_ps(Group::Dot(qd, qd));
        const __m128 tiny = _mm_cmplt_ps(dist, _mm_set1_ps(kTinyDistance));
        const __m128 ratio =
            bNoSlack ? _mm_and_ps(_mm_cmpunord_ps(dist, dist), dist) : _mm_div_ps(r, dist);
        const __m128 s = _mm_or_ps(_mm_and_ps(tiny, _mm_set1_ps(2.0f)), _mm_andnot_ps(tiny, ratio));
        const __m128 lim = _mm_sub_ps(cosv, s);
        SubLanes(e1, o1, at);
        SubLanes(e2, o2, at);
        const __m128 c1 = _mm_div_ps(Group::Dot(e1, qd), _mm_mul_ps(l1, dist));
        const __m128 c2 = _mm_div_ps(Group::Dot(e2, qd), _mm_mul_ps(l2, dist));
        return _mm_or_ps(_mm_cmplt_ps(c1, lim), _mm_cmplt_ps(c2, lim));
    }

    // The scalar loop over triangles [nFirst, nEnd): the crossing nearest to
    // a below *pBest, first by index among equals.
    static void ScanSegment(const VSLCollisionMesh* m, uint32_t nFirst, uint32_t nEnd,
                            const Vec3<float>& a, const Vec3<float>& d, float r, float* pBest,
                            int64_t* pBestIndex) {
        for (uint32_t i = nFirst; i < nEnd; ++i) {
            const VSLCollisionTriangle& t = m->pTriangles[i];
            const Vec3<float> n = Load<float>(t.normal);
            const float e = Dot(d, n);
            if (!(std::fabs(e) >= kParallel))
                continue;
            const float s = Dot(Sub(Load<float>(t.p0), a), n) / e;
            if (s < 0.0f || s >= *pBest)
                continue;
            const Vec3<float> q = {a.x + s * d.x, a.y + s * d.y, a.z + s * d.z};
            if (!Scalar::Inside(t, q, r))
                continue;
            *pBest = s;
            *pBestIndex = i;
        }
    }

    // Whether the segment is culled by the bounding sphere (or too short).
    static bool SegmentCulled(const VSLCollisionMesh* m, const Vec3<float>& a,
                              const Vec3<float>& d) {
        const float len = Length(d);
        if (len < kMinSegmentLength)
            return true;
        const float R = m->fSphereRadius, R2 = R * R;
        const Vec3<float> c = Sub(Load<float>(m->sphereCentre), a);
        const float h = Dot(c, d) / len, c2 = Dot(c, c);
        if (R2 < c2 - h * h)
            return true;
        return h < 0.0f ? R2 < c2 : R + len < h;
    }

    static void ReportSegment(const VSLCollisionMesh* m, int64_t nBest, float best,
                              const Vec3<float>& a, const Vec3<float>& d, int32_t* pResult,
                              float* pContact, float* pNormal, float* pReflected) {
        if (nBest < 0)
            return;
        const Vec3<float> n = Load<float>(m->pTriangles[nBest].normal);
        const Vec3<float> q = {a.x + best * d.x, a.y + best * d.y, a.z + best * d.z};
        *pResult = VSL_COLLISION_HIT;
        if (pContact)
            Store(pContact, q);
        if (pNormal)
            Store(pNormal, n);
        if (pReflected)
            Store(pReflected, Reflect(d, n));
    }

    // The segment query over the triangle lanes, four triangles at a time:
    // the plane crossings, then the wedge test of the candidates, nearest
    // crossing first by index among equals, as the sequential scan finds it.
    static int32_t FindSegmentContact(VSLCollisionMesh* m, const float* pStart, const float* pEnd,
                                      float fSlack, int32_t* pResult, float* pContact,
                                      float* pNormal, float* pReflected) {
        *pResult = VSL_COLLISION_NONE;
        const Vec3<float> a = Load<float>(pStart);
        const Vec3<float> d = Sub(Load<float>(pEnd), a);
        if (SegmentCulled(m, a, d))
            return 0;
        float best = InitialBest();
        int64_t nBest = -1;
        const __m128 va[3] = {_mm_set1_ps(a.x), _mm_set1_ps(a.y), _mm_set1_ps(a.z)};
        const __m128 vd[3] = {_mm_set1_ps(d.x), _mm_set1_ps(d.y), _mm_set1_ps(d.z)};
        const __m128 absMask = _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF));
        const __m128 vr = _mm_set1_ps(fSlack);
        const bool bNoSlack = fSlack == 0.0f;
        const uint32_t nCount = m->nTriangleCount;
        const Lanes* pLanes = LanesOf(m);
        alignas(16) float sv[4];
        for (uint32_t i = 0; i < nCount; i += 4) {
            const Lanes& l = pLanes[i / 8];
            const int h = int(i / 4 % 2);
            __m128 n[3], p0[3], pa[3];
            LoadLanes(n, l.n, h);
            LoadLanes(p0, l.p0, h);
            const __m128 e = Group::Dot(vd, n);
            SubLanes(pa, p0, va);
            const __m128 s = _mm_div_ps(Group::Dot(pa, n), e);
            const __m128 ok = _mm_andnot_ps(
                _mm_cmplt_ps(s, _mm_setzero_ps()),
                _mm_andnot_ps(_mm_cmpge_ps(s, _mm_set1_ps(best)),
                              _mm_cmpge_ps(_mm_and_ps(e, absMask), _mm_set1_ps(kParallel))));
            const int nMask = _mm_movemask_ps(ok);
            if (!nMask)
                continue;
            if (_mm_movemask_ps(_mm_and_ps(ok, _mm_cmpunord_ps(s, s)))) {
                // A crossing that is not a number: the rest in the scalar
                // order, whose answer then depends on it.
                ScanSegment(m, i, nCount, a, d, fSlack, &best, &nBest);
                break;
            }
            const __m128 q[3] = {_mm_add_ps(va[0], _mm_mul_ps(s, vd[0])),
                                 _mm_add_ps(va[1], _mm_mul_ps(s, vd[1])),
                                 _mm_add_ps(va[2], _mm_mul_ps(s, vd[2]))};
            __m128 p1[3], p2[3];
            LoadLanes(p1, l.p1, h);
            LoadLanes(p2, l.p2, h);
            const __m128 l21 = _mm_load_ps(l.fEdge21 + 4 * h);
            const __m128 out1 = Outside(p1, p0, p2, _mm_load_ps(l.fEdge01 + 4 * h), l21,
                                        _mm_load_ps(l.fCos1 + 4 * h), q, vr, bNoSlack);
            const __m128 out2 = Outside(p2, p0, p1, _mm_load_ps(l.fEdge20 + 4 * h), l21,
                                        _mm_load_ps(l.fCos2 + 4 * h), q, vr, bNoSlack);
            int nInside = nMask & ~_mm_movemask_ps(_mm_or_ps(out1, out2));
            if (!nInside)
                continue;
            _mm_store_ps(sv, s);
            for (; nInside; nInside &= nInside - 1) {
                const int j = __builtin_ctz(unsigned(nInside));
                if (sv[j] < best) {
                    best = sv[j];
                    nBest = i + j;
                }
            }
        }
        ReportSegment(m, nBest, best, a, d, pResult, pContact, pNormal, pReflected);
        return 0;
    }

    static int32_t FindSphereContact(VSLCollisionMesh* m, const float* pCentre, float fRadius,
                                     int32_t* pResult, float* pContact, float* pNormal,
                                     float* pDirection) {
        *pResult = VSL_COLLISION_NONE;
        const Vec3<float> c = Load<float>(pCentre);
        float r = fRadius;
        if (Scalar::Culled(m, c, r))
            return 0;
        const __m128 vc[3] = {_mm_set1_ps(c.x), _mm_set1_ps(c.y), _mm_set1_ps(c.z)};
        const __m128 absMask = _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF));
        const uint32_t nCount = m->nTriangleCount, nWhole = nCount & ~3u;
        int64_t nBest = -1;
        Vec3<float> best{};
        // Sequential, as the slack narrows with every face found.
        auto consider = [&](uint32_t i, float dist) {
            if (!(std::fabs(dist) < r))
                return;
            const VSLCollisionTriangle& t = m->pTriangles[i];
            const Vec3<float> n = Load<float>(t.normal);
            const Vec3<float> q = {c.x - dist * n.x, c.y - dist * n.y, c.z - dist * n.z};
            if (!Scalar::Inside(t, q, r))
                return;
            r = std::fabs(dist);
            nBest = i;
            best = q;
        };
        alignas(16) float dv[4];
        for (uint32_t i = 0; i < nWhole; i += 4) {
            const Group g(m->pTriangles + i);
            __m128 cp[3];
            for (int k = 0; k < 3; ++k)
                cp[k] = _mm_sub_ps(vc[k], g.p0[k]);
            const __m128 dist = Group::Dot(cp, g.n);
            const int nMask =
                _mm_movemask_ps(_mm_cmplt_ps(_mm_and_ps(dist, absMask), _mm_set1_ps(r)));
            if (!nMask)
                continue;
            _mm_store_ps(dv, dist);
            for (int j = 0; j < 4; ++j)
                if (nMask >> j & 1)
                    consider(i + j, dv[j]);
        }
        for (uint32_t i = nWhole; i < nCount; ++i)
            consider(i, Dot(Sub(c, Load<float>(m->pTriangles[i].p0)),
                            Load<float>(m->pTriangles[i].normal)));
        if (nBest >= 0) {
            const Vec3<float> n = Load<float>(m->pTriangles[nBest].normal);
            *pResult = VSL_COLLISION_HIT;
            if (pContact)
                Store(pContact, best);
            if (pNormal)
                Store(pNormal, n);
            if (pDirection)
                Store(pDirection, Reflect(Load<float>(pDirection), n));
        }
        return 0;
    }
};

// The segment query of the SSE set on 256-bit registers, eight triangles at a
// time from the triangle lanes, where the processor has AVX2: the same
// operations in the same order on every lane, so the answers are the SSE
// set's.
#define QGX_AVX2 __attribute__((target("avx2")))

struct AvxSet {
    QGX_AVX2 static __m256 DotL(const __m256* a, const __m256* b) {
        return _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(a[0], b[0]), _mm256_mul_ps(a[1], b[1])),
                             _mm256_mul_ps(a[2], b[2]));
    }

    QGX_AVX2 static void LoadL(__m256* r, const float (*p)[8]) {
        for (int k = 0; k < 3; ++k)
            r[k] = _mm256_load_ps(p[k]);
    }

    QGX_AVX2 static void SubL(__m256* r, const __m256* a, const __m256* b) {
        for (int k = 0; k < 3; ++k)
            r[k] = _mm256_sub_ps(a[k], b[k]);
    }

    // One corner's widened wedge test on lanes (the scalar Inside at that
    // corner, operation for operation): all bits where q is outside. With no
    // slack r / dist is +-0 or, for a distance that is not a number, not a
    // number; the limit is then formed without the division.
    QGX_AVX2 static __m256 Outside(const __m256* at, const __m256* o1, const __m256* o2, __m256 l1,
                                   __m256 l2, __m256 cosv, const __m256* q, __m256 r,
                                   bool bNoSlack) {
        __m256 qd[3], e1[3], e2[3];
        SubL(qd, q, at);
        const __m256 dist = _mm256_sqrt_ps(DotL(qd, qd));
        const __m256 tiny = _mm256_cmp_ps(dist, _mm256_set1_ps(kTinyDistance), _CMP_LT_OQ);
        const __m256 ratio = bNoSlack ? _mm256_and_ps(_mm256_cmp_ps(dist, dist, _CMP_UNORD_Q), dist)
                                      : _mm256_div_ps(r, dist);
        const __m256 s = _mm256_blendv_ps(ratio, _mm256_set1_ps(2.0f), tiny);
        const __m256 lim = _mm256_sub_ps(cosv, s);
        SubL(e1, o1, at);
        SubL(e2, o2, at);
        const __m256 c1 = _mm256_div_ps(DotL(e1, qd), _mm256_mul_ps(l1, dist));
        const __m256 c2 = _mm256_div_ps(DotL(e2, qd), _mm256_mul_ps(l2, dist));
        return _mm256_or_ps(_mm256_cmp_ps(c1, lim, _CMP_LT_OQ), _mm256_cmp_ps(c2, lim, _CMP_LT_OQ));
    }

    // The segment query over the triangle lanes, eight triangles a block: the
    // plane crossings, then the wedge test of the blocks' candidates, nearest
    // crossing first by index among equals, as the sequential scan finds it.
    // Both corners are tested in every block with a candidate: cheaper than a
    // branch after the first, which the processor cannot foresee.
    QGX_AVX2 static int32_t FindSegmentContact(VSLCollisionMesh* m, const float* pStart,
                                               const float* pEnd, float fSlack, int32_t* pResult,
                                               float* pContact, float* pNormal, float* pReflected) {
        *pResult = VSL_COLLISION_NONE;
        const Vec3<float> a = Load<float>(pStart);
        const Vec3<float> d = Sub(Load<float>(pEnd), a);
        if (SseSet::SegmentCulled(m, a, d))
            return 0;
        float best = InitialBest();
        int64_t nBest = -1;
        const __m256 va[3] = {_mm256_set1_ps(a.x), _mm256_set1_ps(a.y), _mm256_set1_ps(a.z)};
        const __m256 vd[3] = {_mm256_set1_ps(d.x), _mm256_set1_ps(d.y), _mm256_set1_ps(d.z)};
        const __m256 absMask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
        const __m256 vr = _mm256_set1_ps(fSlack);
        const bool bNoSlack = fSlack == 0.0f;
        const uint32_t nCount = m->nTriangleCount;
        const Lanes* pLanes = LanesOf(m);
        alignas(32) float sv[8];
        for (uint32_t i = 0; i < nCount; i += 8) {
            const Lanes& l = pLanes[i / 8];
            __m256 n[3], p0[3], pa[3];
            LoadL(n, l.n);
            LoadL(p0, l.p0);
            const __m256 e = DotL(vd, n);
            SubL(pa, p0, va);
            const __m256 s = _mm256_div_ps(DotL(pa, n), e);
            const __m256 ok = _mm256_andnot_ps(
                _mm256_cmp_ps(s, _mm256_setzero_ps(), _CMP_LT_OQ),
                _mm256_andnot_ps(_mm256_cmp_ps(s, _mm256_set1_ps(best), _CMP_GE_OQ),
                                 _mm256_cmp_ps(_mm256_and_ps(e, absMask), _mm256_set1_ps(kParallel),
                                               _CMP_GE_OQ)));
            const int nMask = _mm256_movemask_ps(ok);
            if (!nMask)
                continue;
            if (_mm256_movemask_ps(_mm256_and_ps(ok, _mm256_cmp_ps(s, s, _CMP_UNORD_Q)))) {
                // A crossing that is not a number: the rest in the scalar
                // order, whose answer then depends on it.
                SseSet::ScanSegment(m, i, nCount, a, d, fSlack, &best, &nBest);
                break;
            }
            const __m256 q[3] = {_mm256_add_ps(va[0], _mm256_mul_ps(s, vd[0])),
                                 _mm256_add_ps(va[1], _mm256_mul_ps(s, vd[1])),
                                 _mm256_add_ps(va[2], _mm256_mul_ps(s, vd[2]))};
            __m256 p1[3], p2[3];
            LoadL(p1, l.p1);
            LoadL(p2, l.p2);
            const __m256 l01 = _mm256_load_ps(l.fEdge01), l21 = _mm256_load_ps(l.fEdge21);
            const __m256 out1 =
                Outside(p1, p0, p2, l01, l21, _mm256_load_ps(l.fCos1), q, vr, bNoSlack);
            const __m256 out2 = Outside(p2, p0, p1, _mm256_load_ps(l.fEdge20), l21,
                                        _mm256_load_ps(l.fCos2), q, vr, bNoSlack);
            int nInside = nMask & ~_mm256_movemask_ps(_mm256_or_ps(out1, out2));
            if (!nInside)
                continue;
            _mm256_store_ps(sv, s);
            for (; nInside; nInside &= nInside - 1) {
                const int j = __builtin_ctz(unsigned(nInside));
                if (sv[j] < best) {
                    best = sv[j];
                    nBest = i + j;
                }
            }
        }
        SseSet::ReportSegment(m, nBest, best, a, d, pResult, pContact, pNormal, pReflected);
        return 0;
    }
};

template <typename Real, bool kSse>
void Set<Real, kSse>::Install(VSLCollisionMesh* m) {
    m->pfnRelease = Release;
    m->pfnBuild = Build;
    m->pfnTestSphere = TestSphere;
    if constexpr (kSse) {
        m->pfnFindSphereContact = SseSet::FindSphereContact;
        m->pfnFindSegmentContact = g_bWideRegisters.load() && Platform::GetVectorExtensions().bAvx2
                                       ? AvxSet::FindSegmentContact
                                       : SseSet::FindSegmentContact;
    } else {
        m->pfnFindSphereContact = FindSphereContact;
        m->pfnFindSegmentContact = FindSegmentContact;
    }
}

}  // namespace

bool vslSetCollisionWideRegisters(bool bUse) {
    return g_bWideRegisters.exchange(bUse);
}

extern "C" {

VSLCollisionMesh* vslCreateCollisionMesh() {
    auto* m = static_cast<VSLCollisionMesh*>(vslHeapAllocate(
        Heap(), sizeof(VSLCollisionMesh), VSL_HEAP_ZERO_INIT | VSL_HEAP_NULL_ON_FAILURE));
    if (!m)
        return nullptr;
    if (vslEnabledProcessorType & VSL_PROCESSOR_SSE)
        Set<float, true>::Install(m);
    else
        Set<long double, false>::Install(m);
    return m;
}

}  // extern "C"
