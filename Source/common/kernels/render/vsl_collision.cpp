// The collision test object: building triangles from primitive records and
// the three queries, in a single-precision (SSE) and an extended-precision
// (plain) set that follow the same formulas.
#include "common/kernels/render/vsl_collision.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "common/base/vsl_heap.h"
#include "common/base/vsl_library.h"
#include "common/kernels/render/vsl_render_engine.h"
#include "common/kernels/vsl_processor.h"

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
            const uint64_t nBytes = nTotal * sizeof(VSLCollisionTriangle) + (kSse ? 16 : 0);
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

    static void Install(VSLCollisionMesh* m) {
        m->pfnRelease = Release;
        m->pfnBuild = Build;
        m->pfnTestSphere = TestSphere;
        m->pfnFindSphereContact = FindSphereContact;
        m->pfnFindSegmentContact = FindSegmentContact;
    }
};

}  // namespace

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
