// The render engine object: creation, destruction, attaching targets,
// copying state between engines, the small state operations and the 2D part.
#include "common/kernels/render/vsl_render_engine.h"

#include <algorithm>
#include <cstring>

#include "common/base/vsl_library.h"
#include "common/kernels/render/vsl_render_engine_internal.h"
#include "common/kernels/vsl_processor.h"

namespace VSLRender {

// Reads the enabled processor type afresh on each call. An engine's table keeps its earlier choice
// until InstallProcessorEntries runs again.
bool UsesSSE() {
    return (vslEnabledProcessorType & VSL_PROCESSOR_SSE) != 0;
}

// Fills the pfnRunPrimitiveDraw entry of a new or newly attached engine, so that running a draw
// without setting one up answers 1.
int RunReturnsOne(VSLRenderEngine*) {
    return 1;
}

int RunReturnsZero(VSLRenderEngine*) {
    return 0;
}

namespace {

constexpr uint32_t kAllocFlags = VSL_HEAP_ZERO_INIT | VSL_HEAP_NULL_ON_FAILURE;
constexpr int32_t kClipLimit = 32768;

HVSLHEAP HeapOf(const VSLRenderEngine* e) {
    return e->engine2D.state.hHeap;
}

// Takes the pointer by reference and nulls it, so freeing the same field twice does nothing the
// second time.
void FreeBlock(VSLRenderEngine* e, void*& p) {
    if (p)
        vslHeapFree(HeapOf(e), p, 0);
    p = nullptr;
}

// The result may lie up to 15 bytes inside the block. Only the original pointer can be freed,
// which is why the engine keeps a separate block pointer beside each aligned one.
template <typename T>
T* Align16(void* p) {
    return reinterpret_cast<T*>((reinterpret_cast<uintptr_t>(p) + 15) & ~uintptr_t(15));
}

// Allocates a zero-filled block of nBytes usable bytes from its first 16-byte
// boundary; the block goes to *ppBlock.
template <typename T>
T* AllocAligned(VSLRenderEngine* e, size_t nBytes, void** ppBlock) {
    *ppBlock = vslHeapAllocate(HeapOf(e), nBytes + 16, kAllocFlags);
    return *ppBlock ? Align16<T>(*ppBlock) : nullptr;
}

bool ClipWithinLimits(const VSLIntRect* r) {
    auto ok = [](int32_t v) { return v >= -kClipLimit && v <= kClipLimit; };
    return !r || (ok(r->left) && ok(r->top) && ok(r->right) && ok(r->bottom));
}

// ---- 2D entries ----

int Destroy2D(VSLRenderEngine2D* e) {
    // The engine itself was allocated from this heap. The handle is copied out first, and e must
    // not be touched once the heap is destroyed.
    HVSLHEAP h = e->state.hHeap;
    e->state.hHeap = nullptr;  // the heap takes every buffer with it
    vslHeapDestroy(h);
    return 0;
}

// An embedded 2D part lives inside the 3D engine's block and shares its heap, so only the 3D
// Destroy may release it.
int DestroyEmbedded2D(VSLRenderEngine2D*) {
    return 0;
}

// Returns 3 for a clip beyond the limits before anything changes, so the earlier target stays
// attached.
int Attach2D(VSLRenderEngine2D* e, VSLImageInfo* pTarget, const VSLIntRect* pClip,
             VSLImageInfo* pDepth) {
    if (!ClipWithinLimits(pClip))
        return 3;
    return vslDraw2DAttachTarget(&e->state, pTarget, pClip, pDepth);
}

// The target of an embedded part is set by AttachTarget of the 3D engine; a call through the 2D
// table changes nothing and answers 0.
int AttachEmbedded2D(VSLRenderEngine2D*, VSLImageInfo*, const VSLIntRect*, VSLImageInfo*) {
    return 0;
}

int GetTarget2D(VSLRenderEngine2D* e, VSLTargetRecord* pOut) {
    pOut->pTarget = e->state.pTarget;
    pOut->left = e->state.clip.left;
    pOut->top = e->state.clip.top;
    pOut->right = e->state.clip.right;
    pOut->bottom = e->state.clip.bottom;
    pOut->pDepth = e->state.pDepth;
    return 0;
}

uint32_t GetPaintFlags2D(VSLRenderEngine2D* e) {
    return e->state.nPaintFlags;
}

uint32_t SetPaintFlags2D(VSLRenderEngine2D* e, uint32_t nFlags) {
    return vslDraw2DSetPaintFlags(&e->state, nFlags);
}

void GetOrigin2D(VSLRenderEngine2D* e, VSLIntPoint* pOut) {
    *pOut = e->state.origin;
}

// The 3D projection centre is the view centre plus the 2D origin. It is worked out from the view
// each time, so repeated calls do not add up: with view.cx 320, an origin of 16 gives 336 and a
// later origin of 0 gives 320 again. A standalone 2D engine has no owner.
void SetOrigin2D(VSLRenderEngine2D* e, const VSLIntPoint* pOrigin) {
    e->state.origin = *pOrigin;
    if (VSLRenderEngine* owner = e->pOwner) {
        owner->projectionCx = owner->view.cx + float(pOrigin->x);
        owner->projectionCy = owner->view.cy + float(pOrigin->y);
    }
}

int PrepareImageDraw2D(VSLRenderEngine2D* e, const VSLDrawImageParam* p) {
    return vslPrepareImageDraw(&e->state, p);
}

int RunImageDraw2D(VSLRenderEngine2D* e) {
    return vslRunImageDraw(&e->state);
}

int SetUpLine2D(VSLRenderEngine2D* e, int32_t x0, int32_t y0, int32_t x1, int32_t y1, uint32_t c,
                int32_t t, uint32_t f) {
    return vslSetUpLine(&e->state, x0, y0, x1, y1, c, t, f);
}

int SetUpRectangle2D(VSLRenderEngine2D* e, const VSLIntRect* r, uint32_t c, int32_t t, uint32_t f) {
    return vslSetUpRectangle(&e->state, r, c, t, f);
}

int SetUpEllipse2D(VSLRenderEngine2D* e, const VSLIntPoint* pc, const VSLIntPoint* pr, uint32_t c,
                   int32_t t, uint32_t f) {
    return vslSetUpEllipse(&e->state, pc, pr, c, t, f);
}

int SetUpPolygon2D(VSLRenderEngine2D* e, const VSLIntPoint* pp, uint32_t n, uint32_t c, int32_t t,
                   uint32_t f) {
    return vslSetUpPolygon(&e->state, pp, n, c, t, f);
}

int FillShape2D(VSLRenderEngine2D* e) {
    return e->state.pfnFillShape ? vslFillShape(&e->state) : 1;
}

int FrameShape2D(VSLRenderEngine2D* e) {
    return e->state.pfnFrameShape ? vslFrameShape(&e->state) : 1;
}

void Fill2DTable(VSLRenderEngine2D* e, bool bEmbedded) {
    VSLRenderEngine2DTable& t = e->ops;
    t.pfnDestroy = bEmbedded ? DestroyEmbedded2D : Destroy2D;
    t.pfnAttachTarget = bEmbedded ? AttachEmbedded2D : Attach2D;
    t.pfnGetTarget = GetTarget2D;
    t.pfnGetPaintFlags = GetPaintFlags2D;
    t.pfnSetPaintFlags = SetPaintFlags2D;
    t.pfnGetOrigin = GetOrigin2D;
    t.pfnSetOrigin = SetOrigin2D;
    t.pfnPrepareImageDraw = PrepareImageDraw2D;
    t.pfnRunImageDraw = RunImageDraw2D;
    t.pfnSetUpLine = SetUpLine2D;
    t.pfnSetUpRectangle = SetUpRectangle2D;
    t.pfnSetUpEllipse = SetUpEllipse2D;
    t.pfnSetUpPolygon = SetUpPolygon2D;
    t.pfnFillShape = FillShape2D;
    t.pfnFrameShape = FrameShape2D;
}

// ---- 3D entries ----

int Destroy(VSLRenderEngine* e) {
    if (e->hPolygonHeap)
        vslStackHeapDestroy(e->hPolygonHeap);
    HVSLHEAP h = HeapOf(e);
    vslHeapDestroy(h);
    return 0;
}

void InstallProcessorEntries(VSLRenderEngine* e);

// Frees everything sized to the target or built for a scene, and zeroes the counts so that no
// query walks a freed table. The aligned pointers are only nulled, since they point into the
// blocks freed first. It copes with a half-finished allocation, as AttachTarget needs.
void FreeTargetBuffers(VSLRenderEngine* e) {
    FreeBlock(e, e->pColumnBlock);
    FreeBlock(e, e->pPixelPairBlock);
    FreeBlock(e, e->pTraceBlock);
    void* claims = e->pRowClaims;
    FreeBlock(e, claims);
    for (auto& table : e->rayTrace.ppPacketTable) {
        void* p = table;
        FreeBlock(e, p);
        table = nullptr;
    }
    e->pColumns = nullptr;
    e->pPixelPairs = nullptr;
    e->pTracePositions = e->pTraceNormals = nullptr;
    e->pTraceColors = nullptr;
    e->pTraceTexels = nullptr;
    e->pRowClaims = nullptr;
    e->rayTrace.nPacketCount[0] = e->rayTrace.nPacketCount[1] = 0;
    e->rayTrace.nPacketTableCount[0] = e->rayTrace.nPacketTableCount[1] = 0;
    e->rayTrace.nThirdCount = 0;
    e->rayTrace.ppShadowCandidates = e->rayTrace.ppTraceCandidates = nullptr;
    e->rayTrace.nShadowCandidates = e->rayTrace.nTraceCandidates = 0;
}

// A copy made by CloneState reads the light records of its source. Those belong to another
// engine's heap, so they are only forgotten here, while an engine's own records are freed.
void DropLightRecords(VSLRenderEngine* e) {
    if (!e->lights.bSharedRecords) {
        FreeBlock(e, e->lights.pDirectional);
        FreeBlock(e, e->lights.pPoint);
    }
    e->lights.pDirectional = e->lights.pPoint = nullptr;
    e->lights.nDirectionalCount = e->lights.nPointCount = 0;
    e->lights.bSharedRecords = false;
}

// Moves the engine to a new target: takes over the view, resets environment and lights, and
// remakes the buffers. Returns 3 for a clip beyond the limits, before anything has changed, and 1
// when the target cannot be used or a buffer is missing. bTargetReady is set only after full
// success.
int AttachTarget(VSLRenderEngine* e, VSLImageInfo* pTarget, const VSLIntRect* pClip,
                 VSLImageInfo* pDepth, const VSLViewRecord* pView) {
    if (!ClipWithinLimits(pClip))
        return 3;
    const int n2D = vslDraw2DAttachTarget(&e->engine2D.state, pTarget, pClip, pDepth);
    InstallProcessorEntries(e);
    // A draw set up for the previous target must not run on the new one; until the entry is
    // replaced it answers 1.
    e->ops.pfnRunPrimitiveDraw = RunReturnsOne;
    VSLDraw2DState& st = e->engine2D.state;
    if (pView) {
        e->view = *pView;
        e->projectionCx = pView->cx;
        e->projectionCy = pView->cy;
        e->projectionDistance = pView->fDistance;
    } else if (pTarget) {
        // Without a view record: the centre of the target, the distance its width.
        e->view = {float(pTarget->m_nWidth) / 2, float(pTarget->m_nHeight) / 2,
                   float(pTarget->m_nWidth)};
        e->projectionCx = e->view.cx;
        e->projectionCy = e->view.cy;
        e->projectionDistance = e->view.fDistance;
    }
    e->projectionCx += float(st.origin.x);
    e->projectionCy += float(st.origin.y);

    std::memset(e->environmentInverse, 0, sizeof(e->environmentInverse));
    for (int i = 0; i < 3; ++i)
        e->environmentInverse[i][i] = 1.0f;
    e->environment = {};
    // What belonged to the previous target goes before the result of the 2D attach is looked at,
    // so a failed attach leaves no old buffers or lights behind.
    DropLightRecords(e);
    FreeTargetBuffers(e);
    e->bTargetReady = false;
    if (n2D != 0)
        return 1;  // no target, or a depth image of another size: nothing may be drawn

    const size_t w = size_t(pTarget->m_nWidth), h = size_t(pTarget->m_nHeight);
    const size_t n = w + 16;
    e->pColumns = AllocAligned<uint32_t>(e, w * 4 + 64, &e->pColumnBlock);
    e->pPixelPairs = AllocAligned<uint8_t>(e, n * 12, &e->pPixelPairBlock);
    // One block holds four arrays of n points: positions (16 bytes each), normals (16), colours
    // (8) and texels (4), together 44 bytes a point. A width of 640 gives n = 656, with the arrays
    // at offsets 0, 10496, 20992 and 26240. The first two stay 16-byte aligned for every n.
    uint8_t* trace = AllocAligned<uint8_t>(e, n * 44, &e->pTraceBlock);
    e->pRowClaims = static_cast<uint32_t*>(vslHeapAllocate(HeapOf(e), (h + 16) * 4, kAllocFlags));
    if (!e->pColumns || !e->pPixelPairs || !trace || !e->pRowClaims) {
        FreeTargetBuffers(e);
        return 1;
    }
    e->pTracePositions = reinterpret_cast<VSLPoint4*>(trace);
    e->pTraceNormals = reinterpret_cast<VSLPoint4*>(trace + 16 * n);
    e->pTraceColors = reinterpret_cast<VSLVertexColor*>(trace + 32 * n);
    e->pTraceTexels = reinterpret_cast<uint32_t*>(trace + 40 * n);
    e->nClaimCursor = 0;
    e->frameClip = st.clip;
    e->bTargetReady = true;
    return 0;
}

// Makes e a worker on a band of the source's frame. Settings are copied, while light records and
// sphere packets are read in place, so the source must keep them alive and unchanged as long as e
// uses them. The copying goes on after a failure, and the first failure decides the result.
int CloneState(VSLRenderEngine* e, const VSLRenderEngine* s, const VSLIntRect* pBand) {
    const VSLDraw2DState& ss = s->engine2D.state;
    VSLIntRect band = ss.clip;
    int nResult = 0;
    if (pBand) {
        band.left = std::max(band.left, pBand->left);
        band.top = std::max(band.top, pBand->top);
        band.right = std::min(band.right, pBand->right);
        band.bottom = std::min(band.bottom, pBand->bottom);
    }
    // Bounds are inclusive, so an empty band is turned into a single column or row for the attach,
    // and the result is 1. A clip of 0 to 99 with a band of 120 to 150 gives left 120 and right
    // 99, and right then becomes 120.
    if (band.left > band.right) {
        band.right = band.left;
        nResult = 1;
    }
    if (band.top > band.bottom) {
        band.bottom = band.top;
        nResult = 1;
    }
    // The origin must be in place before AttachTarget, which adds it to the projection centre.
    e->engine2D.state.origin = ss.origin;
    e->engine2D.state.nPaintFlags = ss.nPaintFlags;
    const VSLViewRecord view = s->view;
    const int nAttach = AttachTarget(e, ss.pTarget, &band, ss.pDepth, &view);
    if (nResult == 0)
        nResult = nAttach;
    // The band is a part of the source's frame.
    if (s->bTargetReady && e->bTargetReady)
        e->frameClip = s->frameClip;

    // These flags have to be copied before the trace parameters are set below, because that entry
    // works out both masks again from nRenderFlags.
    e->nRenderFlags = s->nRenderFlags;
    e->nMaterialAndMask = s->nMaterialAndMask;
    e->nMaterialOrMask = s->nMaterialOrMask;
    e->fNear = s->fNear;
    e->fFar = s->fFar;
    std::memcpy(e->lights.ambientSum, s->lights.ambientSum, sizeof(e->lights.ambientSum));
    // The ambient scale too: per-pixel shading on a copy reads it (the
    // material colours and the emission), and every thread of a frame must
    // shade alike.
    std::memcpy(e->lights.ambientScale, s->lights.ambientScale, sizeof(e->lights.ambientScale));
    // AttachTarget has already dropped the light records this engine held, so overwriting the
    // pointers loses nothing.
    e->lights.nDirectionalCount = s->lights.nDirectionalCount;
    e->lights.pDirectional = s->lights.pDirectional;
    e->lights.nPointCount = s->lights.nPointCount;
    e->lights.pPoint = s->lights.pPoint;
    e->lights.bSharedRecords = true;  // read in place; never freed by this engine
    std::memcpy(e->lights.fogColor, s->lights.fogColor, sizeof(e->lights.fogColor));
    e->lights.fFogScale = s->lights.fFogScale;
    e->lights.fFogStart = s->lights.fFogStart;
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j)
            e->environmentInverse[i][j] = s->environmentInverse[i][j];
        e->environmentInverse[i][3] = 0.0f;
    }
    e->environment.pImage = s->environment.pImage;
    e->environment.nValues[0] = s->environment.nValues[0];
    e->environment.nValues[1] = s->environment.nValues[1];

    if (UsesSSE() && e->bTargetReady) {
        const VSLRayTraceParameters p{s->rayTrace.nFlags, s->rayTrace.fMaxShadowDistance,
                                      s->rayTrace.fRayLength, s->rayTrace.nDepth,
                                      s->rayTrace.nExtra};
        // Going through the entry also recomputes the inverse shadow distance and the material
        // masks, which a plain copy of the fields would leave out.
        e->ops.pfnSetRayTraceParameters(e, &p);
        for (int k = 0; k < 2; ++k) {
            e->rayTrace.pPacketBase[k] = s->rayTrace.pPacketBase[k];
            e->rayTrace.nPacketCount[k] = s->rayTrace.nPacketCount[k];
            const uint32_t n = s->rayTrace.nPacketTableCount[k];
            if (n && s->rayTrace.ppPacketTable[k]) {
                // Each engine frees its own pointer table, so the table is duplicated although the
                // packets it points to stay shared. The earlier one was freed by AttachTarget. The
                // count is set only along with a table, so a failed allocation leaves an empty
                // list.
                void** table = static_cast<void**>(
                    vslHeapAllocate(HeapOf(e), size_t(n) * sizeof(void*), kAllocFlags));
                if (table) {
                    std::memcpy(table, s->rayTrace.ppPacketTable[k], size_t(n) * sizeof(void*));
                    e->rayTrace.ppPacketTable[k] = table;
                    e->rayTrace.nPacketTableCount[k] = n;
                } else if (nResult == 0) {
                    nResult = 1;
                }
            }
        }
        e->rayTrace.pThirdList = s->rayTrace.pThirdList;
        e->rayTrace.nThirdCount = s->rayTrace.nThirdCount;
    }
    return nResult;
}

VSLViewRecord* GetViewRecord(VSLRenderEngine* e) {
    return &e->view;
}

VSLRenderEngine2D* Get2DEngine(VSLRenderEngine* e) {
    return &e->engine2D;
}

uint32_t GetRenderFlags(VSLRenderEngine* e) {
    return e->nRenderFlags;
}

void SetRenderFlags(VSLRenderEngine* e, uint32_t nFlags) {
    // Without SSE2 the per-pixel shading request is dropped, and GetRenderFlags then reports the
    // reduced flags.
    if (!(vslEnabledProcessorType & VSL_PROCESSOR_SSE2))
        nFlags &= ~VSL_RENDER_PIXEL_SHADING;
    e->nRenderFlags = nFlags;
    // Derives the two material masks from the render flags and the trace flags. A ray effect whose
    // trace flag is off is removed from both masks, so neither a material nor the render flags can
    // switch it on. Flags 0x76 with trace flags 0x1 give an OR mask of 0x14 and an AND mask of
    // 0xFFFFFF9F.
    uint32_t orMask = nFlags & 0x74;
    uint32_t andMask = 0xFFFFFFFFu;
    if (!(nFlags & 0x2))
        andMask &= ~0x400u;
    const uint32_t rt = e->rayTrace.nFlags;
    if (!(rt & 0x1))
        andMask &= ~0x10u, orMask &= ~0x10u;
    if (!(rt & 0x10))
        andMask &= ~0x20u, orMask &= ~0x20u;
    if (!(rt & 0x20))
        andMask &= ~0x40u, orMask &= ~0x40u;
    e->nMaterialAndMask = andMask;
    e->nMaterialOrMask = orMask;
}

void StoreTranslation(VSLRenderEngine* e, const float* t) {
    e->translation[0] = t ? t[0] : 0.0f;
    e->translation[1] = t ? t[1] : 0.0f;
    e->translation[2] = t ? t[2] : 0.0f;
    e->translation[3] = 0.0f;
}

// m is read as rows of four floats, of which the fourth is ignored. A null t means no translation
// and a null s means no scaling.
int SetModelTransformX87(VSLRenderEngine* e, const float* m, const float* t, const float* s) {
    StoreTranslation(e, t);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            e->modelMatrix[i][j] = s ? m[i * 4 + j] * s[j] : m[i * 4 + j];
    return 0;
}

int SetModelTransformSSE(VSLRenderEngine* e, const float* m, const float* t, const float* s) {
    StoreTranslation(e, t);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            e->modelMatrix[i][j] = s ? m[i * 4 + j] * s[i] : m[i * 4 + j];
    return 0;
}

// Each point is read completely before its result is written, so pOut may be the same array as
// pIn. The fourth component of the output is left as it was.
int TransformPointsX87(VSLRenderEngine* e, VSLPoint4* pOut, const VSLPoint4* pIn, uint32_t n) {
    const auto& M = e->modelMatrix;
    for (uint32_t k = 0; k < n; ++k) {
        const long double x = pIn[k].x, y = pIn[k].y, z = pIn[k].z;
        long double r[3];
        for (int i = 0; i < 3; ++i)
            r[i] = M[i][0] * x + M[i][1] * y + M[i][2] * z + e->translation[i];
        pOut[k].x = float(r[0]);
        pOut[k].y = float(r[1]);
        pOut[k].z = float(r[2]);
    }
    return 0;
}

int TransformPointsSSE(VSLRenderEngine* e, VSLPoint4* pOut, const VSLPoint4* pIn, uint32_t n) {
    const auto& M = e->modelMatrix;
    for (uint32_t k = 0; k < n; ++k) {
        const float x = pIn[k].x, y = pIn[k].y, z = pIn[k].z;
        float r[3];
        for (int i = 0; i < 3; ++i) {
            const float a = M[i][0] * x;
            const float b = M[i][1] * y;
            const float c = M[i][2] * z;
            // Float rounding depends on the order of the additions, so the sum is kept in this
            // order. Unlike the plain version, this one writes 0 to the fourth component.
            r[i] = ((a + b) + c) + e->translation[i];
        }
        pOut[k] = {r[0], r[1], r[2], 0.0f};
    }
    return 0;
}

int SetDepthRange(VSLRenderEngine* e, float fNear, float fFar) {
    e->fNear = fNear;
    e->fFar = fFar;
    return 0;
}

// The two inputs are independent: a null record keeps the current environment image, and a null
// matrix keeps the current inverse.
int SetEnvironmentMapping(VSLRenderEngine* e, const float* m, const VSLEnvironmentRecord* pRecord) {
    if (pRecord)
        e->environment = *pRecord;
    if (m) {
        auto A = [m](int i, int j) -> long double { return m[i * 4 + j]; };
        const long double det = A(0, 0) * (A(1, 1) * A(2, 2) - A(1, 2) * A(2, 1)) -
                                A(0, 1) * (A(1, 0) * A(2, 2) - A(1, 2) * A(2, 0)) +
                                A(0, 2) * (A(1, 0) * A(2, 1) - A(1, 1) * A(2, 0));
        const long double r = 1.0L / det;
        // The cyclic indices carry the sign of the cofactor with them: (0, 1) gives A12 * A20 -
        // A10 * A22, already negated. The loop below asks for (j, i) because the inverse needs the
        // transposed cofactors. A diagonal matrix of 2, 4 and 8 has det 64, and its first inverse
        // entry is 32 / 64 = 0.5.
        auto cofactor = [&A](int i, int j) -> long double {
            const int i0 = (i + 1) % 3, i1 = (i + 2) % 3, j0 = (j + 1) % 3, j1 = (j + 2) % 3;
            return A(i0, j0) * A(i1, j1) - A(i0, j1) * A(i1, j0);
        };
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 3; ++j)
                e->environmentInverse[i][j] = float(r * cofactor(j, i));
            e->environmentInverse[i][3] = 0.0f;
        }
    }
    return 0;
}

// The plain set has no ray-traced mode: its entries answer 1 and prepare
// primitives for rasterising only.
int SetRayTraceParametersX87(VSLRenderEngine*, const VSLRayTraceParameters*) {
    return 1;
}
int BuildRayTraceSceneX87(VSLRenderEngine*, HVSLSTACKHEAP, uint32_t, void*, uint32_t, void*,
                          uint32_t, void*) {
    return 1;
}
VSLPreparedPrimitive* PrepareRayTracePrimitiveX87(VSLRenderEngine* e, HVSLSTACKHEAP h,
                                                  const void* pRecord, uint32_t* pOutFlags) {
    VSLPreparedPrimitive* p = PreparePrimitiveX87(e, h, pRecord);
    // PrepareRayTracePrimitiveSSE reports the same 6 for the primitives it passes to the ordinary
    // preparation.
    if (pOutFlags)
        *pOutFlags = 6;
    return p;
}
int SetTraceRegionX87(VSLRenderEngine*, const VSLIntRect*) {
    return 1;
}
int TraceRegionX87(VSLRenderEngine*, VSLRenderEngine*) {
    return 1;
}
int AbortTraceX87(VSLRenderEngine*) {
    return 1;
}
int GetTraceCountX87(VSLRenderEngine*, uint32_t*) {
    return 1;
}

// Chooses every entry from one reading of the processor flags, so a table never mixes SSE and
// plain versions. It runs at creation and again on each AttachTarget with an acceptable clip,
// which is when a changed processor type reaches the table.
void InstallProcessorEntries(VSLRenderEngine* e) {
    VSLRenderEngineTable& t = e->ops;
    const bool sse = UsesSSE();
    t.pfnSetModelTransform = sse ? SetModelTransformSSE : SetModelTransformX87;
    t.pfnTransformPoints = sse ? TransformPointsSSE : TransformPointsX87;
    t.pfnPreparePrimitive = sse ? PreparePrimitiveSSE : PreparePrimitiveX87;
    t.pfnShadePrimitive = sse ? ShadePrimitiveSSE : ShadePrimitiveX87;
    t.pfnApplyColorEffect = sse ? ApplyColorEffectSSE : ApplyColorEffectX87;
    t.pfnGetPrimitiveBounds = sse ? GetPrimitiveBoundsSSE : GetPrimitiveBoundsX87;
    t.pfnShadeVertices = sse ? ShadeVerticesSSE : ShadeVerticesX87;
    t.pfnProjectPoints = sse ? ProjectPointsSSE : ProjectPointsX87;
    t.pfnSetUpPrimitiveDraw = sse ? SetUpPrimitiveDrawSSE : SetUpPrimitiveDrawX87;
    t.pfnSetRayTraceParameters = sse ? SetRayTraceParametersSSE : SetRayTraceParametersX87;
    t.pfnBuildRayTraceScene = sse ? BuildRayTraceSceneSSE : BuildRayTraceSceneX87;
    t.pfnPrepareRayTracePrimitive = sse ? PrepareRayTracePrimitiveSSE : PrepareRayTracePrimitiveX87;
    t.pfnSetTraceRegion = sse ? SetTraceRegionSSE : SetTraceRegionX87;
    t.pfnTraceRegion = sse ? TraceRegionSSE : TraceRegionX87;
    t.pfnGetTraceCount = sse ? GetTraceCountSSE : GetTraceCountX87;
    t.pfnAbortTrace = sse ? AbortTraceSSE : AbortTraceX87;
}

}  // namespace

}  // namespace VSLRender

using namespace VSLRender;

extern "C" {

VSLRenderEngine* vslCreateRenderEngine() {
    HVSLHEAP hImage = qgxGetImageGlobalHeap();
    // Each engine gets a heap of its own, and destroying that heap releases the engine with its
    // buffers. The heap has no lock, so two threads must not allocate through the same engine at
    // once.
    HVSLHEAP h = vslHeapCreate(8192, 0, VSL_HEAP_NO_LOCK, hImage);
    if (!h)
        return nullptr;
    void* block = vslHeapAllocate(h, sizeof(VSLRenderEngine) + 16, kAllocFlags);
    if (!block) {
        vslHeapDestroy(h);
        return nullptr;
    }
    VSLRenderEngine* e = Align16<VSLRenderEngine>(block);
    // The first AttachTarget frees whatever the block pointers hold, so they have to start as
    // null.
    std::memset(static_cast<void*>(e), 0, sizeof(*e));
    VSLRenderEngineTable& t = e->ops;
    t.pfnDestroy = Destroy;
    t.pfnAttachTarget = AttachTarget;
    t.pfnCloneState = CloneState;
    t.pfnGetViewRecord = GetViewRecord;
    t.pfnGet2DEngine = Get2DEngine;
    t.pfnGetRenderFlags = GetRenderFlags;
    t.pfnSetRenderFlags = SetRenderFlags;
    t.pfnSetDepthRange = SetDepthRange;
    t.pfnSetEnvironmentMapping = SetEnvironmentMapping;
    t.pfnSetLights = SetLights;
    t.pfnSortPrimitives = SortPrimitives;
    t.pfnDrawPolygonRecord = DrawPolygonRecord;
    t.pfnRunPrimitiveDraw = RunReturnsOne;
    t.pfnClaimRows = ClaimRows;
    InstallProcessorEntries(e);
    // This puts the heap handle where HeapOf looks for it, so nothing may allocate through the
    // engine before this call.
    vslDraw2DInitialize(&e->engine2D.state, h);
    Fill2DTable(&e->engine2D, true);
    e->engine2D.pOwner = e;
    // Bits 0x10, 0x20 and 0x40 start cleared, as SetRenderFlags leaves them while the matching
    // trace flags are off.
    e->nMaterialAndMask = 0xFFFFFF8Fu;
    e->fNear = 1.0f;
    e->fFar = 4294967296.0f;
    return e;
}

// Makes a 2D engine that stands alone. It owns its heap, so its table gets the entries that really
// destroy and attach, and its pOwner stays null, so SetOrigin2D changes only the origin.
VSLRenderEngine2D* vslCreateRenderEngine2D() {
    HVSLHEAP h = vslHeapCreate(8192, 0, VSL_HEAP_NO_LOCK, qgxGetImageGlobalHeap());
    if (!h)
        return nullptr;
    void* block = vslHeapAllocate(h, sizeof(VSLRenderEngine2D) + 16, kAllocFlags);
    if (!block) {
        vslHeapDestroy(h);
        return nullptr;
    }
    VSLRenderEngine2D* e = Align16<VSLRenderEngine2D>(block);
    std::memset(static_cast<void*>(e), 0, sizeof(*e));
    vslDraw2DInitialize(&e->state, h);
    Fill2DTable(e, false);
    return e;
}

}  // extern "C"
