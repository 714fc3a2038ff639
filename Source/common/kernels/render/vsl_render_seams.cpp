// Stand-ins for the lighting, clipping and projection stage of the render
// engine, defined weak so that the stage's own routines replace them when they
// are linked in. They light nothing: ShadePrimitive projects a polygon's
// vertices (no near-plane clipping) and a sprite's centre and leaves the
// colours as they are.
#include <cstring>

#include "common/kernels/render/vsl_render_engine_internal.h"

namespace VSLRender {

// Both ShadePrimitive variants run through ShadeStandIn and differ in nothing but the projection
// routine they hand it. A primitive comes back either as the same pointer, with its projected
// count set, or as null when it is not to be drawn. Projected points live in memory taken from the
// caller's stack heap, so they last no longer than that heap's contents. The remaining entry
// points return 0 and leave their arguments untouched, except the bounds pair, which writes a
// rectangle.
#define VSL_SEAM __attribute__((weak))

VSL_SEAM int SetLights(VSLRenderEngine*, uint32_t, uint32_t, const VSLLightEntry*) {
    return 0;
}

// Divides once per point in long double and uses the quotient for both axes. With distance 100, z
// = 50, x = 1 and centre 200, q is 2 and the result is 202. z must not be 0.
VSL_SEAM int ProjectPointsX87(VSLRenderEngine* e, VSLFloatPoint* pOut, const VSLPoint4* pIn,
                              uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) {
        const long double q = (long double)e->projectionDistance / pIn[i].z;
        pOut[i].x = float(pIn[i].x * q + e->projectionCx);
        pOut[i].y = float(pIn[i].y * q + e->projectionCy);
    }
    return 0;
}

// Multiplies before dividing, in float, so its last bits can differ from the X87 variant; keep the
// two orders apart.
VSL_SEAM int ProjectPointsSSE(VSLRenderEngine* e, VSLFloatPoint* pOut, const VSLPoint4* pIn,
                              uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) {
        pOut[i].x = (pIn[i].x * e->projectionDistance) / pIn[i].z + e->projectionCx;
        pOut[i].y = (pIn[i].y * e->projectionDistance) / pIn[i].z + e->projectionCy;
    }
    return 0;
}

namespace {

VSLPreparedPrimitive* ShadeStandIn(VSLRenderEngine* e, HVSLSTACKHEAP h, VSLPreparedPrimitive* p,
                                   PFN_VSL_RE_PROJECT pfnProject) {
    // The mesh kind is tested as a bit, before the equality tests on the whole value. Its count is
    // set without any points being projected, so pProjected must not be read on the strength of
    // it.
    if (p->nKind & VSL_PRIMITIVE_MESH) {
        p->nProjectedCount = p->nVertexCount;
        return p;
    }
    if (p->nKind == VSL_PRIMITIVE_SPRITE) {
        if (p->pPositions[0].z < e->fNear || p->pPositions[0].z > e->fFar)
            return nullptr;
        p->pProjected = static_cast<VSLFloatPoint*>(vslStackHeapAllocate(h, sizeof(VSLFloatPoint)));
        if (!p->pProjected)
            return nullptr;
        pfnProject(e, p->pProjected, p->pPositions, 1);
        p->nProjectedCount = 1;
        return p;
    }
    if (p->nKind == VSL_PRIMITIVE_PLANE)
        return nullptr;
    // The far test uses the centroid, so a polygon that straddles the far plane is kept whole.
    if (p->nVertexCount < 3 || e->fFar < p->centroid[2])
        return nullptr;
    // One vertex in front of the near plane drops the whole polygon. The negated comparison also
    // rejects a NaN depth, and it runs before the allocation, so a rejected polygon takes no heap
    // memory.
    for (uint32_t i = 0; i < p->nVertexCount; ++i)
        if (!(p->pPositions[i].z >= e->fNear))
            return nullptr;
    p->pProjected = static_cast<VSLFloatPoint*>(
        vslStackHeapAllocate(h, sizeof(VSLFloatPoint) * p->nVertexCount));
    if (!p->pProjected)
        return nullptr;
    pfnProject(e, p->pProjected, p->pPositions, p->nVertexCount);
    p->nProjectedCount = p->nVertexCount;
    return p;
}

}  // namespace

VSL_SEAM VSLPreparedPrimitive* ShadePrimitiveX87(VSLRenderEngine* e, HVSLSTACKHEAP h,
                                                 VSLPreparedPrimitive* p) {
    return ShadeStandIn(e, h, p, ProjectPointsX87);
}

VSL_SEAM VSLPreparedPrimitive* ShadePrimitiveSSE(VSLRenderEngine* e, HVSLSTACKHEAP h,
                                                 VSLPreparedPrimitive* p) {
    return ShadeStandIn(e, h, p, ProjectPointsSSE);
}

VSL_SEAM int ApplyColorEffectX87(VSLRenderEngine*, VSLPreparedPrimitive*, const uint32_t*,
                                 uint32_t) {
    return 0;
}

VSL_SEAM int ApplyColorEffectSSE(VSLRenderEngine*, VSLPreparedPrimitive*, const uint32_t*,
                                 uint32_t) {
    return 0;
}

// Reports the whole clip rectangle whatever the primitives are, even for an empty list.
VSL_SEAM int GetPrimitiveBoundsX87(VSLRenderEngine* e, VSLIntRect* pOut,
                                   VSLPreparedPrimitive* const*, uint32_t) {
    *pOut = e->engine2D.state.clip;
    return 0;
}

VSL_SEAM int GetPrimitiveBoundsSSE(VSLRenderEngine* e, VSLIntRect* pOut,
                                   VSLPreparedPrimitive* const*, uint32_t) {
    *pOut = e->engine2D.state.clip;
    return 0;
}

VSL_SEAM int ShadeVerticesX87(VSLRenderEngine*, const VSLSurfaceRecord*, const VSLPoint4*,
                              const VSLPoint4*, VSLVertexColor*, uint32_t) {
    return 0;
}

VSL_SEAM int ShadeVerticesSSE(VSLRenderEngine*, const VSLSurfaceRecord*, const VSLPoint4*,
                              const VSLPoint4*, VSLVertexColor*, uint32_t) {
    return 0;
}

}  // namespace VSLRender
