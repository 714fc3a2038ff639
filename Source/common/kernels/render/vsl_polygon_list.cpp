// The mesh drawers of both processor sets: each polygon of a prepared mesh
// goes through near-plane rejection, its face plane, texture frame,
// near-plane clipping, projection, rasterising, plane set-up and the span
// walker chosen once for the mesh.
#include <cmath>
#include <cstring>

#include "common/kernels/render/vsl_polygon_list.h"
#include "common/kernels/render/vsl_ray_trace.h"
#include "common/kernels/render/vsl_render_engine_internal.h"

namespace VSLRender {

namespace {

using LD = long double;

// Per-polygon arrays: on the stack for polygons of up to kStackVertices
// vertices, from the engine's heap beyond that (given back before the next
// polygon).
constexpr uint32_t kStackVertices = 64;

struct PolygonArrays {
    VSLPoint4* pos;  // n in, 2n clipped
    VSLPoint4* nrm;
    VSLVertexColor* col;
    VSLFloatPoint* proj;
    VSLPoint4* clipPos;
    VSLPoint4* clipNrm;
    VSLVertexColor* clipCol;
};

struct alignas(16) StackArrays {
    VSLPoint4 pos[kStackVertices], nrm[kStackVertices];
    VSLPoint4 clipPos[2 * kStackVertices], clipNrm[2 * kStackVertices];
    VSLVertexColor col[kStackVertices], clipCol[2 * kStackVertices];
    VSLFloatPoint proj[2 * kStackVertices];
};

class Arrays {
public:
    Arrays(VSLRenderEngine* e, StackArrays& st, uint32_t n) : m_e(e) {
        if (n <= kStackVertices) {
            a = {st.pos, st.nrm, st.col, st.proj, st.clipPos, st.clipNrm, st.clipCol};
            return;
        }
        const size_t bytes = size_t(n) * (16 + 16 + 8) + size_t(n) * 2 * (8 + 16 + 16 + 8) + 64;
        m_block = vslHeapAllocate(e->engine2D.state.hHeap, bytes, VSL_HEAP_NULL_ON_FAILURE);
        if (!m_block)
            return;
        uint8_t* at = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(m_block) + 15) &
                                                 ~uintptr_t(15));
        auto take = [&](size_t b) {
            uint8_t* r = at;
            at += (b + 15) & ~size_t(15);
            return r;
        };
        a.pos = reinterpret_cast<VSLPoint4*>(take(size_t(n) * 16));
        a.nrm = reinterpret_cast<VSLPoint4*>(take(size_t(n) * 16));
        a.clipPos = reinterpret_cast<VSLPoint4*>(take(size_t(n) * 32));
        a.clipNrm = reinterpret_cast<VSLPoint4*>(take(size_t(n) * 32));
        a.col = reinterpret_cast<VSLVertexColor*>(take(size_t(n) * 8));
        a.clipCol = reinterpret_cast<VSLVertexColor*>(take(size_t(n) * 16));
        a.proj = reinterpret_cast<VSLFloatPoint*>(take(size_t(n) * 16));
    }
    ~Arrays() {
        if (m_block)
            vslHeapFree(m_e->engine2D.state.hHeap, m_block, 0);
    }
    Arrays(const Arrays&) = delete;
    Arrays& operator=(const Arrays&) = delete;
    bool ok() const { return a.pos != nullptr; }
    PolygonArrays a{};

private:
    VSLRenderEngine* m_e;
    void* m_block = nullptr;
};

bool SignBit(float f) {
    return std::signbit(f);
}

// x87 crossing colours: 8-bit weight, channels 0-2.
void CrossColorsX87(VSLVertexColor& out, const VSLVertexColor& cur, const VSLVertexColor& prev,
                    float t) {
    const int32_t k = int32_t(std::lrint(256.0f * t));
    const uint8_t* c = cur.c1;
    const uint8_t* p = prev.c1;
    uint8_t* o = out.c1;
    for (int i = 0; i < 8; ++i) {
        if ((i & 3) == 3) {
            o[i] = 0;
            continue;
        }
        int32_t v = c[i] + (((int32_t(p[i]) - c[i]) * k) >> 8);
        o[i] = uint8_t(v < 0 ? 0 : (v > 255 ? 255 : v));
    }
}

// SSE crossing colours: 16-bit arithmetic with a 9-bit weight, all bytes.
void CrossColorsSSE(VSLVertexColor& out, const VSLVertexColor& cur, const VSLVertexColor& prev,
                    float t) {
    const int32_t k = int32_t(std::lrint(t * 512.0f));
    const uint8_t* c = cur.c1;
    const uint8_t* p = prev.c1;
    uint8_t* o = out.c1;
    for (int i = 0; i < 8; ++i) {
        const int16_t d = int16_t((int32_t(p[i]) - c[i]) * 128);
        const int32_t v = c[i] + ((int32_t(d) * k) >> 16);
        o[i] = uint8_t(v < 0 ? 0 : (v > 255 ? 255 : v));
    }
}

// Near clipping in vertex order, the last vertex being the previous one of
// the first. Returns the new vertex count.
template <bool SSE>
uint32_t ClipNear(float fNear, uint32_t n, const VSLPoint4* pos, const VSLPoint4* nrm,
                  const VSLVertexColor* col, VSLPoint4* outPos, VSLPoint4* outNrm,
                  VSLVertexColor* outCol) {
    uint32_t m = 0;
    uint32_t prev = n - 1;
    for (uint32_t cur = 0; cur < n; prev = cur, ++cur) {
        const bool inCur = pos[cur].z >= fNear, inPrev = pos[prev].z >= fNear;
        if (inCur != inPrev) {
            const float t = (pos[cur].z - fNear) / (pos[cur].z - pos[prev].z);
            VSLPoint4& P = outPos[m];
            P.x = pos[cur].x + (pos[prev].x - pos[cur].x) * t;
            P.y = pos[cur].y + (pos[prev].y - pos[cur].y) * t;
            P.z = SSE ? pos[cur].z + (pos[prev].z - pos[cur].z) * t : fNear;
            P.w = 0.0f;
            if constexpr (SSE) {
                VSLPoint4& Nn = outNrm[m];
                Nn.x = nrm[cur].x + (nrm[prev].x - nrm[cur].x) * t;
                Nn.y = nrm[cur].y + (nrm[prev].y - nrm[cur].y) * t;
                Nn.z = nrm[cur].z + (nrm[prev].z - nrm[cur].z) * t;
                Nn.w = nrm[cur].w + (nrm[prev].w - nrm[cur].w) * t;
                CrossColorsSSE(outCol[m], col[cur], col[prev], t);
            } else {
                CrossColorsX87(outCol[m], col[cur], col[prev], t);
            }
            ++m;
        }
        if (inCur) {
            outPos[m] = pos[cur];
            if constexpr (SSE)
                outNrm[m] = nrm[cur];
            outCol[m] = col[cur];
            ++m;
        }
    }
    return m;
}

// Room for the packets of scene list k; false when memory runs out.
const VSLSpherePacket** CandidateBuffer(VSLRenderEngine* e, int k, uint32_t nPackets) {
    if (e->nCandidateCapacity[k] < nPackets) {
        HVSLHEAP heap = e->engine2D.state.hHeap;
        void* p = vslHeapAllocate(heap, size_t(nPackets) * sizeof(void*), VSL_HEAP_NULL_ON_FAILURE);
        if (!p)
            return nullptr;
        if (e->ppCandidateBuffer[k])
            vslHeapFree(heap, e->ppCandidateBuffer[k], 0);
        e->ppCandidateBuffer[k] = static_cast<const VSLSpherePacket**>(p);
        e->nCandidateCapacity[k] = nPackets;
    }
    return e->ppCandidateBuffer[k];
}

// The shadow and trace candidate lists of the primitive: the scene packets
// whose spheres come within the primitive's sphere grown by the maximum
// shadow distance, or by the ray length of reflection and refraction.
void BuildCandidateLists(VSLRenderEngine* e, const VSLPreparedPrimitive* p) {
    VSLRayTraceState& rt = e->rayTrace;
    const bool bSphere = p->fTraceRadius > 0.0f;
    const float* centre = bSphere ? p->traceCentre : p->centroid;
    const float radius = bSphere ? p->fTraceRadius : p->fRadius;
    const uint32_t flags = p->nFlags;
    const float grow[2] = {rt.fMaxShadowDistance, rt.fRayLength};
    const bool want[2] = {(flags & 0x10) != 0, (flags & 0x60) != 0};
    uint32_t counts[2] = {0, 0};
    const VSLSpherePacket* const* lists[2] = {nullptr, nullptr};
    for (int k = 0; k < 2; ++k) {
        const uint32_t nObjects = rt.nPacketCount[k];
        if (!want[k] || !rt.pPacketBase[k] || nObjects == 0)
            continue;
        const VSLSpherePacket** out = CandidateBuffer(e, k, (nObjects + 3) / 4);
        if (!out)
            continue;
        counts[k] = CollectNearPackets(out, static_cast<const VSLSpherePacket*>(rt.pPacketBase[k]),
                                       nObjects, centre, radius + grow[k]);
        lists[k] = out;
    }
    rt.ppShadowCandidates = lists[0];
    rt.nShadowCandidates = counts[0];
    rt.ppTraceCandidates = lists[1];
    rt.nTraceCandidates = counts[1];
}

// True when every projected vertex lies above fAbove or every one below
// fBelow.
bool PolygonListOutsideRows(const VSLFloatPoint* q, uint32_t n, float fAbove, float fBelow) {
    bool bAbove = true, bBelow = true;
    for (uint32_t i = 0; i < n; ++i) {
        bAbove = bAbove && q[i].y < fAbove;
        bBelow = bBelow && q[i].y > fBelow;
    }
    return bAbove || bBelow;
}

template <bool SSE>
int DrawList(VSLRenderEngine* e) {
    const VSLPreparedPrimitive* p = e->pDrawPrimitive;
    const PFN_VSL_WALKER walker = e->pfnSpanWalker;
    VSLDraw2DState& st = e->engine2D.state;
    if (!p || !p->pPolygonList || !walker || !st.pSpans)
        return 0;
    const bool bTextured = (e->spanSetUp.nPrimitiveFlags & VSL_MATERIAL_TEXTURE_MAPPING) &&
                           p->pTexCoords && e->spanSetUp.texture.ppRows;
    const bool bOneSided = (e->spanSetUp.nPrimitiveFlags & VSL_MATERIAL_ONE_SIDED) != 0;
    const bool bDouble = SSE && (e->nRenderFlags & VSL_RENDER_PIXEL_SHADING);
    // The rows' normals are read by the per-pixel lighting stages alone
    // (flag 0x4); without them the rasteriser takes its quicker walk, whose
    // ends and colours are the same.
    const bool bSpanNormals = SSE && (e->spanSetUp.nPrimitiveFlags & 0x4) != 0;
    const float fNear = e->fNear;
    const int32_t nNear = SignMagnitude(fNear);
    if (SSE) {
        BuildCandidateLists(e, p);
        e->nPolygonCounter = 0;
    }
    // The rows recorded: those of the engine's clip (RasterizeForDraw).
    const float fRowsAbove = float(int64_t(st.clip.top) - 2);
    const float fRowsBelow = float(int64_t(st.clip.bottom) + 2);
    // Screen points made once for every slab or band (vslProjectMeshVertices),
    // or null. A polygon of vertices all beyond the near plane whose points
    // all lie above or all below the rows is passed over at once; the others
    // take their points from here too.
    const VSLFloatPoint* pPre = SSE ? p->pProjected : nullptr;
    // Row masks (triangles only, four words a polygon): the polygons of
    // other slabs are stepped over without reading them.
    const uint32_t nMaskBit = pPre && p->pRowMasks ? e->nRowMaskBit : 0;
    const uint32_t* list = p->pPolygonList;
    const uint32_t nCount = list[1];
    const uint32_t* at = list + 2;
    for (uint32_t k = 0; k < nCount; ++k, at += 1 + at[0]) {
        if (nMaskBit != 0) {
            const uint32_t* pMasks = p->pRowMasks;
            while (k < nCount && (pMasks[k] & nMaskBit) == 0)
                ++k;
            if (k == nCount)
                break;
            at = list + 2 + 4 * size_t(k);
            if (SSE)
                e->nPolygonCounter = k;
        }
        const uint32_t n = at[0];
        const uint32_t* idx = at + 1;
        struct Counter {
            VSLRenderEngine* e;
            ~Counter() {
                if (SSE)
                    ++e->nPolygonCounter;
            }
        } counter{e};
        if (n < 3)
            continue;
        if (pPre) {
            bool bAbove = true, bBelow = true;
            for (uint32_t i = 0; i < n; ++i) {
                const float y = pPre[idx[i]].y;
                bAbove = bAbove && y < fRowsAbove;
                bBelow = bBelow && y > fRowsBelow;
            }
            if (bAbove || bBelow)
                continue;
        }
        StackArrays stackArrays;
        Arrays arrays(e, stackArrays, n);
        if (!arrays.ok())
            continue;
        PolygonArrays& a = arrays.a;
        int32_t zmin = nNear, zmax = nNear;
        for (uint32_t i = 0; i < n; ++i) {
            const VSLPoint4& q = p->pPositions[idx[i]];
            a.pos[i] = {q.x, q.y, q.z, 0.0f};
            const int32_t z = SignMagnitude(q.z);
            zmin = z < zmin ? z : zmin;
            zmax = z > zmax ? z : zmax;
        }
        if (zmax <= nNear)
            continue;
        const bool bClip = zmin < nNear;
        if (!bClip) {
            // Projected first: a polygon wholly above or below the rows this
            // engine records (a slab or band of the target) would give no
            // rows, so it is passed over before its face plane, colours and
            // texture frame are made. The margin keeps the test well clear of
            // the rasteriser's own rounding; a value that is not a number
            // never passes it.
            if (pPre) {
                // The same points; the rows were tested above.
                for (uint32_t i = 0; i < n; ++i)
                    a.proj[i] = pPre[idx[i]];
            } else {
                if (SSE)
                    ProjectPointsSSE(e, a.proj, a.pos, n);
                else
                    ProjectPointsX87(e, a.proj, a.pos, n);
                if (PolygonListOutsideRows(a.proj, n, fRowsAbove, fRowsBelow))
                    continue;
            }
        }
        for (uint32_t i = 0; i < n; ++i) {
            a.col[i] = p->pColors[idx[i]];
            if (p->pNormals)
                a.nrm[i] = p->pNormals[idx[i]];
            else
                a.nrm[i] = {0, 0, 0, 0};
        }
        const VSLPoint4 &P0 = a.pos[0], &P1 = a.pos[1], &P2 = a.pos[2];
        float plane[4];
        if (!SSE) {
            const LD ex = LD(P1.x) - P0.x, ey = LD(P1.y) - P0.y, ez = LD(P1.z) - P0.z;
            const LD fx = LD(P2.x) - P0.x, fy = LD(P2.y) - P0.y, fz = LD(P2.z) - P0.z;
            const LD nx = ey * fz - ez * fy, ny = ez * fx - ex * fz, nz = ex * fy - ey * fx;
            const float L = float(std::sqrt(nx * nx + ny * ny + nz * nz));
            if (!(L >= 5.9604644775390625e-08f))
                continue;
            plane[0] = float(nx / L), plane[1] = float(ny / L), plane[2] = float(nz / L);
            plane[3] = float(-(nx * P0.x + ny * P0.y + nz * P0.z) / L);
            if (bOneSided && p->pNormals) {
                const VSLPoint4& N0 = a.nrm[0];
                const float d = plane[0] * N0.x + plane[1] * N0.y + plane[2] * N0.z;
                if (SignBit(d) != SignBit(plane[3]))
                    continue;
            }
        } else {
            if (!ComputeFacePlane(plane, &P0.x, &P1.x, &P2.x))
                continue;
            const VSLPoint4& N0 = a.nrm[0];
            const float d = plane[0] * N0.x + plane[1] * N0.y + plane[2] * N0.z;
            // Without vertex normals there is no side to keep: both are drawn.
            if (bOneSided && p->pNormals && SignBit(d) != SignBit(plane[3]))
                continue;
            const float s = d < 0 ? -1.0f : 1.0f;
            for (int c = 0; c < 4; ++c)
                e->faceVector[c] = plane[c] * s;
            const float len0 = std::sqrt(P0.x * P0.x + P0.y * P0.y + P0.z * P0.z);
            if (!(std::fabs(plane[3]) / len0 >= 1e-13f))
                continue;
        }
        float frame[12];
        if (bTextured) {
            const float sc = e->fInverseLevelScale;
            float t[3][2];
            for (int i = 0; i < 3; ++i) {
                t[i][0] = p->pTexCoords[2 * size_t(idx[i])] * sc;
                t[i][1] = p->pTexCoords[2 * size_t(idx[i]) + 1] * sc;
            }
            if (SSE)
                BuildTextureFrameSSE(frame, &P0.x, &P1.x, &P2.x, t[0], t[1], t[2]);
            else
                BuildTextureFrameX87(frame, &P0.x, &P1.x, &P2.x, t[0], t[1], t[2]);
        }
        uint32_t m = n;
        const VSLPoint4* pos = a.pos;
        const VSLPoint4* nrm = a.nrm;
        const VSLVertexColor* col = a.col;
        if (bClip) {
            m = ClipNear<SSE>(fNear, n, a.pos, a.nrm, a.col, a.clipPos, a.clipNrm, a.clipCol);
            if (m < 3)
                continue;
            pos = a.clipPos, nrm = a.clipNrm, col = a.clipCol;
        }
        if (bClip) {
            if (SSE)
                ProjectPointsSSE(e, a.proj, pos, m);
            else
                ProjectPointsX87(e, a.proj, pos, m);
        }
        const uint8_t* colors = reinterpret_cast<const uint8_t*>(col);
        e->pDrawSpans = RasterizeForDraw(e, SSE, m, a.proj, colors,
                                         bSpanNormals && p->pNormals ? &nrm[0].x : nullptr);
        if (!e->pDrawSpans)
            continue;
        if (bTextured) {
            const int r =
                SSE ? SetUpTexturePlanesSSE(e, frame, bDouble) : SetUpTexturePlanesX87(e, frame);
            if (r != 0)
                continue;
        } else if (SSE) {
            SetUpDepthPlaneSSE(e, plane, bDouble);
        } else {
            SetUpDepthPlaneX87(e, plane);
        }
        walker(e);
    }
    if (SSE && nMaskBit != 0)
        e->nPolygonCounter = nCount;  // every polygon counted, as without masks
    return 0;
}

}  // namespace

uint32_t ClipPolygonNearX87(float fNear, uint32_t n, const VSLPoint4* pos,
                            const VSLVertexColor* col, VSLPoint4* outPos, VSLVertexColor* outCol) {
    return n < 1 ? 0 : ClipNear<false>(fNear, n, pos, nullptr, col, outPos, nullptr, outCol);
}

uint32_t ClipPolygonNearSSE(float fNear, uint32_t n, const VSLPoint4* pos, const VSLPoint4* nrm,
                            const VSLVertexColor* col, VSLPoint4* outPos, VSLPoint4* outNrm,
                            VSLVertexColor* outCol) {
    return n < 1 ? 0 : ClipNear<true>(fNear, n, pos, nrm, col, outPos, outNrm, outCol);
}

int DrawPolygonListX87(VSLRenderEngine* e) {
    return DrawList<false>(e);
}

int DrawPolygonListSSE(VSLRenderEngine* e) {
    return DrawList<true>(e);
}

}  // namespace VSLRender
