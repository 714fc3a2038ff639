// The ray-traced mode of the SSE set: trace parameters, ray-trace primitives,
// the scene's sphere packets, the trace region, the tracing of rows and the
// row claims that share a frame between threads.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "common/kernels/render/vsl_ray_trace.h"
#include "common/kernels/render/vsl_render_engine_internal.h"
#include "common/kernels/render/vsl_render_shade_points.h"
#include "platform/core/atomic.h"

namespace VSLRender {

namespace {

constexpr uint32_t kHeapFlags = VSL_HEAP_ZERO_INIT | VSL_HEAP_NULL_ON_FAILURE;
constexpr uint32_t kNoTriangle = 0xFFFFFFFFu;

// Takes room for nCount elements and rounds up to a 16-byte boundary, as the packet types demand;
// the 16 extra bytes pay for the shift. A block at 0x1008 gives 0x1010, so the result need not be
// the block's own address.
template <typename T>
T* TakeFromHeap(HVSLSTACKHEAP h, size_t nCount) {
    void* p = vslStackHeapAllocate(h, nCount * sizeof(T) + 16);
    return p ? reinterpret_cast<T*>((reinterpret_cast<uintptr_t>(p) + 15) & ~uintptr_t(15))
             : nullptr;
}

// Gives up a half-made primitive. p must be the first block taken for it, ahead of the arrays,
// because the stack heap is left at that point. The null result can be returned straight on.
VSLPreparedPrimitive* Release(HVSLSTACKHEAP h, VSLPreparedPrimitive* p, uint32_t* pOut) {
    vslStackHeapLeave(h, p);
    if (pOut)
        *pOut = 0;
    return nullptr;
}

int32_t AtomicExchange(uint32_t* p, uint32_t v) {
    return Platform::InterlockedExchange(reinterpret_cast<int32_t*>(p), int32_t(v));
}

uint32_t AtomicRead(uint32_t* p) {
    return uint32_t(Platform::InterlockedExchangeAdd(reinterpret_cast<int32_t*>(p), 0));
}

// Reads a mesh record or a single polygon into the prepared record: positions,
// normals, texture coordinates, colours and the triangle list. False when the
// record cannot be used.
bool FillFromRecord(HVSLSTACKHEAP h, const void* pRecord, VSLPreparedPrimitive* p) {
    const uint32_t nKind = *static_cast<const uint32_t*>(pRecord);
    const VSLSurfaceRecord* m = p->pMaterial;
    const bool bMesh = (nKind & VSL_PRIMITIVE_MESH) != 0;
    const auto* mesh = static_cast<const VSLMeshRecord*>(pRecord);
    const auto* poly = static_cast<const VSLPrimitivePolygon*>(pRecord);
    const uint32_t n = bMesh ? mesh->nVertexCount : poly->nVertexCount;
    // Fewer than three vertices make no triangle. The upper limit keeps the byte size of a single
    // polygon's fan, 16 * (n - 2) + 8, well inside 32 bits.
    if (n < 3 || n > 0x1000000u)
        return false;
    const VSLVertexColor* entries =
        bMesh ? reinterpret_cast<const VSLVertexColor*>(mesh + 1) : nullptr;
    const uint32_t* list = bMesh ? reinterpret_cast<const uint32_t*>(entries + n) : nullptr;
    if (bMesh && (!mesh->pPositions || !ValidPolygonList(list, n)))
        return false;
    if (!bMesh)
        for (uint32_t i = 0; i < n; ++i)
            if (!poly->vertices[i].pPosition)
                return false;
    auto position = [&](uint32_t i) -> VSLPoint4 {
        if (bMesh)
            return mesh->pPositions[i];
        const float* v = poly->vertices[i].pPosition;
        return {v[0], v[1], v[2], 0.0f};
    };

    p->pPositions = TakeFromHeap<VSLPoint4>(h, n);
    p->pColors = TakeFromHeap<VSLVertexColor>(h, n);
    if (!p->pPositions || !p->pColors)
        return false;
    long double sum[3] = {0, 0, 0};
    for (uint32_t i = 0; i < n; ++i) {
        const VSLPoint4 v = position(i);
        p->pPositions[i] = v;
        const float c[3] = {v.x, v.y, v.z};
        for (int a = 0; a < 3; ++a) {
            // The first vertex seeds the box. The record starts zeroed, so without this the box
            // would always reach to the origin.
            if (i == 0 || c[a] < p->boxMin[a])
                p->boxMin[a] = c[a];
            if (i == 0 || c[a] > p->boxMax[a])
                p->boxMax[a] = c[a];
            sum[a] += c[a];
        }
    }
    // The trace sphere sits at the box centre with half the diagonal as its radius, so it encloses
    // every vertex. A box of 2 by 2 by 1 has d2 = 9, fTraceRadius 1.5 and fRadius 3. centroid is
    // the mean of the vertices instead.
    float d2 = 0.0f;
    for (int a = 0; a < 3; ++a) {
        p->traceCentre[a] = (p->boxMin[a] + p->boxMax[a]) / 2.0f;
        p->centroid[a] = float(sum[a] / n);
        const float d = p->boxMax[a] - p->boxMin[a];
        d2 += d * d;
    }
    p->traceCentre[3] = 0.0f;
    p->fTraceRadius = std::sqrt(d2) / 2.0f;
    p->fRadius = std::sqrt(d2);
    p->nVertexCount = n;

    bool bNormals = (nKind & VSL_PRIMITIVE_NORMALS) != 0;
    if (bMesh)
        bNormals = bNormals && mesh->pNormals;
    else
        for (uint32_t i = 0; i < n && bNormals; ++i)
            bNormals = poly->vertices[i].pNormal != nullptr;
    if (bNormals) {
        p->pNormals = TakeFromHeap<VSLPoint4>(h, n);
        if (!p->pNormals)
            return false;
        for (uint32_t i = 0; i < n; ++i) {
            const float* N = bMesh ? &mesh->pNormals[i].x : poly->vertices[i].pNormal;
            const float inv = 1.0f / std::sqrt(N[0] * N[0] + N[1] * N[1] + N[2] * N[2]);
            p->pNormals[i] = {N[0] * inv, N[1] * inv, N[2] * inv, 0.0f};
        }
    } else {
        p->nKind &= ~VSL_PRIMITIVE_NORMALS;
    }
    if ((nKind & VSL_PRIMITIVE_TEXTURED) && (p->nFlags & VSL_MATERIAL_TEXTURE_MAPPING)) {
        auto* uv = TakeFromHeap<float>(h, size_t(n) * 2);
        if (!uv)
            return false;
        for (uint32_t i = 0; i < n; ++i) {
            const float* t =
                bMesh ? reinterpret_cast<const float*>(&entries[i]) : poly->vertices[i].uv;
            uv[2 * i] = t[0], uv[2 * i + 1] = t[1];
        }
        p->pTexCoords = uv;
        p->pTexture = m->pNearTexture;
        p->pTexture2 = m->pNearTexture2;
        p->nTextureParam[0] = m->nTextureParam[0];
        p->nTextureParam[1] = m->nTextureParam[1];
    } else {
        p->nKind &= ~VSL_PRIMITIVE_TEXTURED;
        p->nFlags &= ~VSL_MATERIAL_TEXTURE_MAPPING;
    }
    for (uint32_t i = 0; i < n; ++i) {
        if (nKind & VSL_PRIMITIVE_COLORED) {
            p->pColors[i] = bMesh ? entries[i] : poly->vertices[i].color;
        } else {
            std::memcpy(p->pColors[i].c1, &m->rgbColor1, 4);
            std::memcpy(p->pColors[i].c2, &m->rgbColor2, 4);
        }
    }

    // The triangle list: kept when the mesh has triangles only, otherwise
    // every polygon (v0 .. vn-1) becomes the fan (v0, vi, vi+1).
    uint32_t nTriangles = 0;
    // Word 0 is the size of the list in bytes: 8 for two header words and 16 per triangle, so two
    // triangles give 40. A 2-gon and a 4-gon together also give 40, which is why the loop looks at
    // each count too. The 64-bit product cannot wrap.
    bool bAllTriangles = bMesh && list[0] == 16 * uint64_t(list[1]) + 8;
    if (bMesh) {
        for (uint32_t k = 0, at = 2; k < list[1]; ++k) {
            const uint32_t c = list[at];
            bAllTriangles = bAllTriangles && c == 3;
            nTriangles += c >= 3 ? c - 2 : 0;
            at += c + 1;
        }
    } else {
        nTriangles = n - 2;
    }
    uint32_t* out = TakeFromHeap<uint32_t>(h, 2 + 4 * size_t(nTriangles));
    if (!out)
        return false;
    out[0] = 16 * nTriangles + 8;
    out[1] = nTriangles;
    uint32_t* w = out + 2;
    if (bAllTriangles) {
        // Even a list of pure triangles is copied, because BuildTrianglePackets rotates triangles
        // in place and the caller's record must stay as it is.
        std::memcpy(w, list + 2, size_t(nTriangles) * 16);
    } else if (bMesh) {
        for (uint32_t k = 0, at = 2; k < list[1]; ++k) {
            const uint32_t c = list[at];
            // list[at + 1] is the fixed corner of the fan: the polygon (7, 4, 9, 2) becomes (7, 4,
            // 9) and (7, 9, 2).
            for (uint32_t i = 1; i + 1 < c; ++i) {
                *w++ = 3, *w++ = list[at + 1], *w++ = list[at + 1 + i], *w++ = list[at + 2 + i];
            }
            at += c + 1;
        }
    } else {
        for (uint32_t b = 1; b + 1 < n; ++b)
            *w++ = 3, *w++ = 0, *w++ = b, *w++ = b + 1;
    }
    p->pPolygonList = out;
    return true;
}

// Tests the box against the depth range and, projected, against the clip. The farthest depth
// brings a point closest to the projection centre, so with that centre inside the clip a box is
// rejected only when it lies wholly beyond one side. With distance 640, cx 320, a largest x of
// -800 and a largest z of 1280, q is 0.5 and the right edge lands at -80, left of a clip starting
// at 0.
bool OnScreen(const VSLRenderEngine* e, const VSLPreparedPrimitive* p) {
    if (!(e->fFar > p->boxMin[2]) || !(e->fNear < p->boxMax[2]))
        return false;
    const VSLIntRect& clip = e->engine2D.state.clip;
    const float q = e->projectionDistance / p->boxMax[2];
    return !(p->boxMax[0] * q + e->projectionCx < float(clip.left) ||
             p->boxMax[1] * q + e->projectionCy < float(clip.top) ||
             p->boxMin[0] * q + e->projectionCx > float(clip.right) ||
             p->boxMin[1] * q + e->projectionCy > float(clip.bottom));
}

}  // namespace

// Bit 0x4 is set in the stored flags in every case, but nExtra is kept only if the caller set that
// bit. CloneState can therefore feed the stored values back in and get the same nExtra, 0
// included.
int SetRayTraceParametersSSE(VSLRenderEngine* e, const VSLRayTraceParameters* p) {
    VSLRayTraceState& rt = e->rayTrace;
    rt.nFlags = p->nFlags | 0x4;
    rt.fMaxShadowDistance = p->fMaxShadowDistance;
    rt.fInverseMaxShadowDistance = 1.0f / p->fMaxShadowDistance;
    rt.fRayLength = p->fRayLength;
    rt.nDepth = p->nDepth;
    rt.nExtra = (p->nFlags & 0x4) ? p->nExtra : 0;
    // The material masks depend on the trace flags, so they are worked out again from the
    // unchanged render flags.
    e->ops.pfnSetRenderFlags(e, e->nRenderFlags);
    return 0;
}

// Prepares a primitive for tracing with its own copies of the arrays. pOut receives 0x1 when the
// box is on screen, and 0x2 and 0x4 according to the material and trace flags. Unusable input, a
// full heap and a combined result of 6 give null and 0.
VSLPreparedPrimitive* PrepareRayTracePrimitiveSSE(VSLRenderEngine* e, HVSLSTACKHEAP h,
                                                  const void* pRecord, uint32_t* pOut) {
    if (pOut)
        *pOut = 0;
    if (!h || !pRecord)
        return nullptr;
    const uint32_t nKind = *static_cast<const uint32_t*>(pRecord);
    if (!(nKind & VSL_PRIMITIVE_MESH) && nKind > 7) {
        VSLPreparedPrimitive* p = PreparePrimitiveSSE(e, h, pRecord);
        if (pOut)
            *pOut = 6;
        return p;
    }
    // The material is read through the mesh layout for single polygons too, so both record types
    // have to keep pMaterial at the same offset.
    const VSLSurfaceRecord* m = static_cast<const VSLMeshRecord*>(pRecord)->pMaterial;
    if (!m)
        return nullptr;
    auto* p =
        static_cast<VSLPreparedPrimitive*>(vslStackHeapAllocate(h, sizeof(VSLPreparedPrimitive)));
    if (!p)
        return nullptr;
    std::memset(static_cast<void*>(p), 0, sizeof(*p));
    // A single polygon is marked as a mesh as well: FillFromRecord gives it a triangle list, and
    // BuildRayTraceSceneSSE accepts only records with the mesh bit. The arrays are copies, so the
    // lent bit is cleared.
    p->nKind = (nKind | VSL_PRIMITIVE_MESH) & ~uint32_t(VSL_PRIMITIVE_LENT_ARRAYS);
    p->pMaterial = m;
    p->nFlags = EffectiveFlags(e, m);
    if (!FillFromRecord(h, pRecord, p))
        return Release(h, p, pOut);

    const uint32_t rt = e->rayTrace.nFlags;
    uint32_t nOut = OnScreen(e, p) ? 1 : 0;
    if ((m->nFlags & 0x1000000) || !(rt & 0x1))
        nOut |= 0x2;
    // With trace flags 0x31 and none of the tested material bits, an object gets 1 on screen and 0
    // off screen, and both are kept. With none of the tested trace flags set the results are 7 and
    // 6, and the 6 is released below.
    if ((m->nFlags & 0x4000000) || ((rt & 0x40) && !(m->nFlags & 0x8000000)) || !(rt & 0x30))
        nOut |= 0x4;
    if (nOut == 6)
        return Release(h, p, pOut);
    if (pOut)
        *pOut = nOut;
    return p;
}

// Turns the three object lists into sphere packets on h, which must stay in place while the scene
// is traced, as the engine keeps pointers into it. The first two lists also get a table of packet
// pointers on the engine's heap; the third is queried as an array. If one list fails the result is
// 1, but the others are still built.
int BuildRayTraceSceneSSE(VSLRenderEngine* e, HVSLSTACKHEAP h, uint32_t nA, void* pA, uint32_t nB,
                          void* pB, uint32_t nC, void* pC) {
    VSLRayTraceState& rt = e->rayTrace;
    const uint32_t counts[3] = {nA, nB, nC};
    void* const lists[3] = {pA, pB, pC};
    HVSLHEAP heap = e->engine2D.state.hHeap;
    int nResult = 0;
    for (int l = 0; l < 3; ++l) {
        if (counts[l] == 0 || !lists[l] || !h) {
            // An empty list: no objects (its packets stay where they were).
            if (l == 2) {
                rt.nThirdCount = 0;
            } else {
                rt.nPacketCount[l] = 0;
                rt.nPacketTableCount[l] = 0;
            }
            continue;
        }
        auto* const* objects = static_cast<VSLPreparedPrimitive* const*>(lists[l]);
        const uint32_t nRoom = (counts[l] + 3) / 4;
        VSLSpherePacket* packets = TakeFromHeap<VSLSpherePacket>(h, nRoom);
        if (!packets) {
            nResult = 1;
            continue;
        }
        std::memset(static_cast<void*>(packets), 0, size_t(nRoom) * sizeof(VSLSpherePacket));
        uint32_t nPacked = 0;
        for (uint32_t i = 0; i < counts[l]; ++i) {
            VSLPreparedPrimitive* o = objects[i];
            if (!o || !(o->nKind & VSL_PRIMITIVE_MESH) || !o->pPolygonList)
                continue;
            if (!BuildTrianglePackets(h, o)) {
                nResult = 1;
                continue;
            }
            VSLSpherePacket& s = packets[nPacked / 4];
            // nPacked moves on only for accepted objects, so lanes fill without gaps and the count
            // alone tells which lanes are used. The sixth accepted object, at nPacked 5, goes to
            // lane 1 of packet 1.
            const uint32_t k = nPacked & 3;
            s.x[k] = o->traceCentre[0], s.y[k] = o->traceCentre[1], s.z[k] = o->traceCentre[2];
            s.r[k] = o->fTraceRadius;
            s.pObject[k] = o;
            ++nPacked;
        }
        if (l == 2) {
            rt.pThirdList = packets;
            rt.nThirdCount = nPacked;
            continue;
        }
        rt.pPacketBase[l] = packets;
        rt.nPacketCount[l] = nPacked;
        const uint32_t nPackets = (nPacked + 3) / 4;
        if (rt.ppPacketTable[l])
            vslHeapFree(heap, rt.ppPacketTable[l], 0);
        // Pointer and count are cleared before the new table is allocated, so a failure leaves an
        // empty list and not a freed pointer.
        rt.ppPacketTable[l] = nullptr;
        rt.nPacketTableCount[l] = 0;
        if (nPackets) {
            rt.ppPacketTable[l] =
                static_cast<void**>(vslHeapAllocate(heap, nPackets * sizeof(void*), kHeapFlags));
            if (!rt.ppPacketTable[l]) {
                nResult = 1;
                continue;
            }
            for (uint32_t k = 0; k < nPackets; ++k)
                rt.ppPacketTable[l][k] = &packets[k];
            rt.nPacketTableCount[l] = nPackets;
        }
    }
    return nResult;
}

// Sets the rectangle to trace, cut to the clip, and frees its rows for claiming. Bounds are
// inclusive, so rows 0 to 479 clear 480 claims. A trace leaves its claims set, so this has to run
// before the same rows can be traced again.
int SetTraceRegionSSE(VSLRenderEngine* e, const VSLIntRect* pRect) {
    const VSLIntRect& clip = e->engine2D.state.clip;
    VSLIntRect r = clip;
    if (pRect) {
        r.left = std::max(clip.left, pRect->left);
        r.top = std::max(clip.top, pRect->top);
        r.right = std::min(clip.right, pRect->right);
        r.bottom = std::min(clip.bottom, pRect->bottom);
    }
    e->traceRegion = r;
    if (e->pRowClaims && r.bottom >= r.top)
        std::memset(e->pRowClaims, 0, size_t(r.bottom - r.top + 1) * 4);
    e->nClaimCursor = 0;
    return 0;
}

namespace {

// The hit points of one object and one facing, waiting to be shaded.
struct Batch {
    // Point i belongs to the pixel at column x0 + i of row y. TraceRegionSSE keeps this true by
    // flushing at a miss, at a change of object or facing and at the end of a row. The points
    // themselves wait in the engine's pTrace arrays.
    const VSLPreparedPrimitive* pObject = nullptr;
    bool bBack = false;
    bool bTexels = false;
    int32_t y = 0;
    int32_t x0 = 0;
    uint32_t nCount = 0;
};

void Flush(VSLRenderEngine* e, Batch& b) {
    if (b.nCount == 0)
        return;
    VSLTraceBlock block{};
    // The eye looks along +z, so a front face points towards -z and a back face towards +z.
    block.face = {0.0f, 0.0f, b.bBack ? 1.0f : -1.0f, 0.0f};
    block.pPrimitive = b.pObject;
    block.nPolygon = kNoTriangle;
    ShadePoints(e, b.pObject->pMaterial, e->pTraceNormals, e->pTracePositions, e->pTraceColors,
                b.bTexels ? e->pTraceTexels : nullptr, int32_t(b.nCount), &block,
                e->rayTrace.nDepth);
    const VSLImageInfo* t = e->engine2D.state.pTarget;
    uint8_t* row = t->m_pPixels + intptr_t(b.y) * t->m_nStride;
    for (uint32_t i = 0; i < b.nCount; ++i) {
        uint8_t px[4];
        std::memcpy(px, e->pTraceColors[i].c2, 4);
        px[3] = 255;
        std::memcpy(row + 4 * (intptr_t(b.x0) + i), px, 4);
    }
    e->nRaysTraced += b.nCount;
    b.nCount = 0;
}

}  // namespace

// Traces the rows of the region that are still unclaimed. With pSource, the region and the claims
// come from that engine while the trace arrays are this engine's own, so several engines can share
// a frame. Returns 0 when the rows are used up, 1 when tracing cannot start and 2 after an abort.
int TraceRegionSSE(VSLRenderEngine* e, VSLRenderEngine* pSource) {
    Platform::InterlockedExchange(reinterpret_cast<int32_t*>(&e->nAbortTrace), 0);
    e->nRaysTraced = 0;
    VSLRenderEngine* owner = pSource ? pSource : e;
    uint32_t* claims = owner->pRowClaims;
    if (!claims || !e->bTargetReady)
        return 1;
    if (pSource)
        e->traceRegion = pSource->traceRegion;
    const VSLIntRect r = e->traceRegion;
    const VSLImageInfo* target = e->engine2D.state.pTarget;
    if (!target || target->m_nBitsPerPixel != 32)
        return 1;
    VSLRayTraceState& rt = e->rayTrace;
    // Secondary rays of the traced frame test the whole scene.
    rt.ppShadowCandidates = reinterpret_cast<const VSLSpherePacket* const*>(rt.ppPacketTable[0]);
    rt.nShadowCandidates = rt.nPacketTableCount[0];
    rt.ppTraceCandidates = reinterpret_cast<const VSLSpherePacket* const*>(rt.ppPacketTable[1]);
    rt.nTraceCandidates = rt.nPacketTableCount[1];
    const auto* const* tableB = rt.ppTraceCandidates;
    const uint32_t nTableB = rt.nTraceCandidates;
    const auto* third = static_cast<const VSLSpherePacket*>(rt.pThirdList);
    const uint32_t nThird = third ? rt.nThirdCount : 0;
    // At least one retry is allowed. A depth of 3 permits four casts, and a pixel whose casts all
    // meet backs of one-sided surfaces counts as a miss.
    const int32_t nRetries = std::max(rt.nDepth, 1);

    VSLHitRecordOf<1> hits{};
    Batch batch;
    for (int32_t y = r.top; y <= r.bottom; ++y) {
        if (AtomicExchange(&claims[y - r.top], 1) == 1)
            continue;
        for (int32_t x = r.left; x <= r.right; ++x) {
            float d[4] = {float(x) - e->projectionCx, float(y) - e->projectionCy,
                          e->projectionDistance, 0.0f};
            const float inv = 1.0f / std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
            d[0] *= inv, d[1] *= inv, d[2] *= inv;
            float o[4] = {0.0f, 0.0f, 0.0f, 0.0f};
            VSLHitRecord& h = hits.header;
            h = {};
            h.tMax = std::bit_cast<float>(0x7F000000u);
            h.nMarkedTriangle = kNoTriangle;
            h.nMax = 1;
            VSLHitSurface s;
            bool bHit = false;
            for (int32_t k = 0; k <= nRetries; ++k) {
                QueryPacketList(tableB, nTableB, &h, d, o);
                // A query starts by setting nCount to 0, so the second may run only when the first
                // found nothing; otherwise it would wipe out the hit.
                if (h.nCount == 0)
                    QueryPacketArray(third, nThird, &h, d, o);
                if (h.nCount == 0)
                    break;
                EvaluateHit(e, &s, &hits.entries[0]);
                const float facing = s.normal[0] * d[0] + s.normal[1] * d[1] + s.normal[2] * d[2];
                if (!(s.nFlags & VSL_MATERIAL_ONE_SIDED) || !(facing > 0)) {
                    bHit = true;
                    break;
                }
                // The back of a one-sided surface: cast again from just
                // behind it, leaving out the triangle just hit.
                const VSLHitEntry hit = hits.entries[0];
                const float len =
                    std::sqrt(hit.p[0] * hit.p[0] + hit.p[1] * hit.p[1] + hit.p[2] * hit.p[2]);
                // The step grows with the distance from the eye, as the spacing of floats does: a
                // hit at distance 2048 moves the origin on by 2.
                const float step = len * (1.0f / 1024.0f);
                for (int a = 0; a < 3; ++a)
                    o[a] = hit.p[a] + d[a] * step;
                h.pMarked = hit.pObject;
                h.nMarkedTriangle = hit.nTriangle;
            }
            if (!bHit) {
                // A miss breaks the run of adjacent pixels, so the waiting points have to be
                // written first.
                Flush(e, batch);
                std::memset(target->m_pPixels + intptr_t(y) * target->m_nStride + 4 * intptr_t(x),
                            0, 4);
                ++e->nRaysTraced;
            } else {
                const VSLHitEntry& hit = hits.entries[0];
                // The eye is at the origin, so the hit position can stand for the ray direction.
                // This test takes the flat face normal, unlike the one-sided test above, and an
                // edge-on face counts as back.
                const bool bBack = s.faceNormal[0] * hit.p[0] + s.faceNormal[1] * hit.p[1] +
                                       s.faceNormal[2] * hit.p[2] >=
                                   0;
                if (batch.nCount && (batch.pObject != hit.pObject || batch.bBack != bBack))
                    Flush(e, batch);
                if (batch.nCount == 0) {
                    batch.pObject = hit.pObject;
                    batch.bBack = bBack;
                    batch.y = y;
                    batch.x0 = x;
                    batch.bTexels =
                        (s.nFlags & VSL_MATERIAL_TEXTURE_MAPPING) && hit.pObject->pTexCoords;
                }
                // A batch gets at most one point per column of the row; AttachTarget sizes these
                // arrays at the target's width plus 16.
                const uint32_t i = batch.nCount++;
                e->pTracePositions[i] = {hit.p[0], hit.p[1], hit.p[2], 0.0f};
                e->pTraceNormals[i] = {s.normal[0], s.normal[1], s.normal[2], 0.0f};
                e->pTraceColors[i] = s.color;
                e->pTraceTexels[i] = s.nTexel;
            }
            if (AtomicRead(&e->nAbortTrace)) {
                // Points already traced are still drawn. The claim on this row stays set, so its
                // remaining pixels are not traced until SetTraceRegionSSE clears the claims.
                Flush(e, batch);
                Platform::InterlockedExchange(reinterpret_cast<int32_t*>(&e->nAbortTrace), 0);
                return 2;
            }
        }
        Flush(e, batch);
    }
    Platform::InterlockedExchange(reinterpret_cast<int32_t*>(&e->nAbortTrace), 0);
    return 0;
}

int AbortTraceSSE(VSLRenderEngine* e) {
    Platform::InterlockedExchange(reinterpret_cast<int32_t*>(&e->nAbortTrace), 1);
    return 0;
}

int GetTraceCountSSE(VSLRenderEngine* e, uint32_t* pCount) {
    if (pCount)
        *pCount = e->nRaysTraced;
    return 0;
}

// Hands out up to nMost adjacent rows from the claims that TraceRegionSSE also uses, and returns
// how many. With rows 0 to 99 free, the cursor at 0 and nMost 8, the block is 0 to 7 and the
// cursor moves to 8. Top and bottom are written only when the result is above 0.
int ClaimRows(VSLRenderEngine* e, VSLIntRect* pOut, int32_t nMost, int32_t nReserve) {
    const VSLIntRect& r = e->traceRegion;
    pOut->left = r.left;
    pOut->right = r.right;
    uint32_t* claims = e->pRowClaims;
    if (!claims)
        return 0;
    nMost = std::max(nMost, 1);
    const int64_t i = int64_t(r.top) + e->nClaimCursor;
    // Holds back the end of the region: with bottom 99 and a reserve of 16, a cursor at row 83
    // goes on and one at 84 gets nothing.
    if (i + nReserve > r.bottom)
        return 0;
    for (int64_t y = i; y <= r.bottom; ++y) {
        if (AtomicExchange(&claims[y - r.top], 1) != 0)
            continue;
        int64_t last = y;
        int32_t n = 1;
        while (n < nMost && last + 1 <= r.bottom) {
            if (AtomicExchange(&claims[last + 1 - r.top], 1) != 0)
                break;
            ++last, ++n;
        }
        pOut->top = int32_t(y);
        pOut->bottom = int32_t(last);
        e->nClaimCursor = int32_t(last + 1 - r.top);
        return n;
    }
    // The cursor now stands past the last row, so later calls fail the range test above without
    // scanning again.
    e->nClaimCursor = int32_t(int64_t(r.bottom) + 1 - r.top);
    return 0;
}

}  // namespace VSLRender
