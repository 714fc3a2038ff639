// The render engine's entries of the lighting stage: SetLights, ShadePrimitive,
// ApplyColorEffect, GetPrimitiveBounds, ShadeVertices and ProjectPoints, each
// in the plain and the SSE set. They pass the engine's state to the routines
// of vsl_render_light.h.
#include <cstring>

#include "common/kernels/render/vsl_render_engine_internal.h"
#include "common/kernels/render/vsl_render_light.h"

namespace VSLRender {

using ShadeFn = int (*)(VSLRenderEngine*, const VSLSurfaceRecord*, const VSLPoint4*,
                        const VSLPoint4*, VSLVertexColor*, uint32_t);

namespace {

// Floats and Bytes below hand these arrays to the lighting routines as plain floats and bytes, so
// a change of size would shift every element after the first.
static_assert(sizeof(VSLPoint4) == 16, "16-byte points");
static_assert(sizeof(VSLVertexColor) == 8, "8-byte colour pairs");

// The light arrays are allocated from and freed to this one heap, so both sides must go through
// here.
HVSLHEAP EngineHeap(const VSLRenderEngine* e) {
    return e->engine2D.state.hHeap;
}

// Gathers the engine's light state for one call of the lighting routines. The two arrays are
// borrowed, not copied, so the set must not be used after a later SetLights has freed them. A null
// array forces its count to 0, whatever count the state holds.
VSLLightSet LightsOf(const VSLRenderEngine* e) {
    const VSLLightState& s = e->lights;
    VSLLightSet l;
    std::memcpy(l.ambientSum, s.ambientSum, sizeof(l.ambientSum));
    std::memcpy(l.ambientScale, s.ambientScale, sizeof(l.ambientScale));
    l.nDirectionalCount = s.pDirectional ? s.nDirectionalCount : 0;
    l.pDirectional = static_cast<const VSLDirectionalLight*>(s.pDirectional);
    l.nPointCount = s.pPoint ? s.nPointCount : 0;
    l.pPoint = static_cast<const VSLPointLight*>(s.pPoint);
    std::memcpy(l.fogColor, s.fogColor, sizeof(l.fogColor));
    l.fFogScale = s.fFogScale;
    l.fFogStart = s.fFogStart;
    return l;
}

// Copies the engine's material record into the form the lighting routines take. The packed colours
// are copied as four raw bytes in memory order, and the texture pointer is borrowed.
VSLShadeMaterial MaterialOf(const VSLSurfaceRecord* m) {
    VSLShadeMaterial r;
    r.nFlags = m->nFlags;
    r.nEmission = m->nEmission;
    r.nDiffuse = m->nDiffuse;
    r.nSpecular = m->nSpecular;
    r.nSharpness = m->nSharpness;
    r.nTransparency = m->nTransparency;
    r.nAngleTransparency = m->nAngleTransparency;
    std::memcpy(r.colorA, &m->rgbColorA, 4);
    std::memcpy(r.colorB, &m->rgbColorB, 4);
    r.pTexture = m->pNearTexture;
    return r;
}

// A null pointer stays null, which ShadePolygon needs when it passes on a primitive without
// normals.
const float* Floats(const VSLPoint4* p) {
    return reinterpret_cast<const float*>(p);
}

uint8_t* Bytes(VSLVertexColor* p) {
    return reinterpret_cast<uint8_t*>(p);
}

// Takes raw room for n elements from the caller's stack heap; no constructor runs. Nothing here
// frees it, so whatever a primitive is pointed at lasts only as long as that heap's allocation.
template <typename T>
T* Take(HVSLSTACKHEAP h, size_t n) {
    return static_cast<T*>(vslStackHeapAllocate(h, n * sizeof(T)));
}

using ProjectFn = int (*)(VSLRenderEngine*, VSLFloatPoint*, const VSLPoint4*, uint32_t);

// A sprite is one point: it is dropped outside the depth range and otherwise projected, with no
// lighting.
VSLPreparedPrimitive* ShadeSprite(VSLRenderEngine* e, HVSLSTACKHEAP h, VSLPreparedPrimitive* p,
                                  ProjectFn project) {
    if (!p->pPositions)
        return nullptr;
    // Compared as signed 32-bit patterns of the floats.
    int32_t z, n, f;
    // For floats that are not negative, integer order equals float order: 1.0f is 0x3F800000 and
    // 2.0f is 0x40000000. A negative z has the top bit set, reads as a negative integer and so
    // falls below a positive near distance. A z equal to either limit is kept.
    std::memcpy(&z, &p->pPositions[0].z, 4);
    std::memcpy(&n, &e->fNear, 4);
    std::memcpy(&f, &e->fFar, 4);
    if (z < n || z > f)
        return nullptr;
    p->pProjected = Take<VSLFloatPoint>(h, 1);
    if (!p->pProjected)
        return nullptr;
    project(e, p->pProjected, p->pPositions, 1);
    p->nProjectedCount = 1;
    return p;
}

// Gives a plane four outline points and one flat colour pair, without lighting. The primitive is
// changed only after PlaneOutline succeeds, so a rejected plane keeps its old pointers and count.
VSLPreparedPrimitive* ShadePlane(VSLRenderEngine* e, HVSLSTACKHEAP h, VSLPreparedPrimitive* p) {
    VSLVertexColor* c = Take<VSLVertexColor>(h, 4);
    VSLFloatPoint* q = Take<VSLFloatPoint>(h, 4);
    if (!c || !q)
        return nullptr;
    // Without a material the pair multiplies by white and adds black, which leaves the colour
    // channels it is combined with as they are.
    const uint32_t c1 = p->pMaterial ? p->pMaterial->rgbColor1 : 0xFFFFFF;
    const uint32_t c2 = p->pMaterial ? p->pMaterial->rgbColor2 : 0;
    for (int i = 0; i < 4; ++i) {
        std::memcpy(c[i].c1, &c1, 4);
        std::memcpy(c[i].c2, &c2, 4);
    }
    if (!PlaneOutline(p->facePlane, e->engine2D.state.clip, e->projectionCx, e->projectionCy,
                      e->projectionDistance, q))
        return nullptr;
    p->pColors = c;
    p->pProjected = q;
    p->nProjectedCount = 4;
    return p;
}

// The order matters: clip first, so that lighting and projection work on the final vertices, then
// light, then project. Clipping replaces the primitive's arrays and vertex count, so the caller
// sees the clipped polygon afterwards.
VSLPreparedPrimitive* ShadePolygon(VSLRenderEngine* e, HVSLSTACKHEAP h, VSLPreparedPrimitive* p,
                                   ShadeFn shade, ProjectFn project, bool bSSE) {
    // The far test looks at the centroid alone, so a polygon that straddles the far distance is
    // kept or dropped whole.
    if (p->nVertexCount < 3 || !p->pPositions || e->fFar < p->centroid[2])
        return nullptr;
    if (CrossesNearPlane(e->fNear, p->nVertexCount, Floats(p->pPositions))) {
        // Cutting by one plane adds at most one vertex per edge, so n vertices can become no more
        // than 2n; a triangle gets room for 6.
        const size_t nMax = size_t(p->nVertexCount) * 2;
        VSLPoint4* pos = Take<VSLPoint4>(h, nMax);
        VSLPoint4* nrm = p->pNormals ? Take<VSLPoint4>(h, nMax) : nullptr;
        VSLVertexColor* col = p->pColors ? Take<VSLVertexColor>(h, nMax) : nullptr;
        // Normals and colours are optional: a null copy counts as a failed allocation only where
        // the source array exists.
        if (!pos || (p->pNormals && !nrm) || (p->pColors && !col))
            return nullptr;
        const uint32_t n = ClipNearPlane(
            e->fNear, p->nVertexCount, Floats(p->pPositions), Floats(p->pNormals),
            reinterpret_cast<const uint8_t*>(p->pColors), reinterpret_cast<float*>(pos),
            reinterpret_cast<float*>(nrm), col ? Bytes(col) : nullptr);
        // Fewer than three vertices enclose no area. The primitive has not been touched yet at
        // this point.
        if (n < 3)
            return nullptr;
        p->nVertexCount = n;
        p->pPositions = pos;
        p->pNormals = nrm;
        p->pColors = col;
    }
    // Colours are lit in place: in the clipped copy if there is one, otherwise in the primitive's
    // own array.
    if (p->pNormals && p->pColors)
        shade(e, p->pMaterial, p->pNormals, p->pPositions, p->pColors, p->nVertexCount);
    p->pProjected = Take<VSLFloatPoint>(h, p->nVertexCount);
    if (!p->pProjected)
        return nullptr;
    project(e, p->pProjected, p->pPositions, p->nVertexCount);
    p->nProjectedCount = p->nVertexCount;
    if (bSSE) {
        const VSLIntRect& c = e->engine2D.state.clip;
        // Each flag stays true only while all vertices lie beyond that one side. With a left edge
        // of 0, x values of -5, -3 and 0 reject the polygon, while one vertex at 1 keeps it. A
        // polygon outside a corner whose vertices miss by different sides also passes, so this is
        // only an early rejection.
        bool bLeft = true, bAbove = true, bRight = true, bBelow = true;
        for (uint32_t i = 0; i < p->nProjectedCount; ++i) {
            const VSLFloatPoint& q = p->pProjected[i];
            bLeft = bLeft && q.x <= float(c.left);
            bAbove = bAbove && q.y <= float(c.top);
            bRight = bRight && q.x > float(c.right);
            bBelow = bBelow && q.y > float(c.bottom);
        }
        if (bLeft || bAbove || bRight || bBelow)
            return nullptr;
    }
    return p;
}

// Shared by both instruction sets, which differ in the two function pointers and the flag. Returns
// the same primitive, updated in place, or null when it is to be left out.
VSLPreparedPrimitive* Shade(VSLRenderEngine* e, HVSLSTACKHEAP h, VSLPreparedPrimitive* p,
                            ShadeFn shade, ProjectFn project, bool bSSE) {
    if (!p)
        return nullptr;
    // Mesh is tested as a bit, before the exact comparisons of the other kinds. A mesh gets its
    // count here but no projected points.
    if (p->nKind & VSL_PRIMITIVE_MESH) {
        p->nProjectedCount = p->nVertexCount;
        // The SSE walkers light meshes with flag 0x4 per pixel.
        const bool bPerPixel = bSSE && (p->nFlags & 0x4);
        if (p->pNormals && p->pColors && !bPerPixel)
            shade(e, p->pMaterial, p->pNormals, p->pPositions, p->pColors, p->nVertexCount);
        return p;
    }
    if (p->nKind == VSL_PRIMITIVE_SPRITE)
        return ShadeSprite(e, h, p, project);
    if (p->nKind == VSL_PRIMITIVE_PLANE)
        return ShadePlane(e, h, p);
    return ShadePolygon(e, h, p, shade, project, bSSE);
}

int ColorEffect(VSLPreparedPrimitive* p, const uint32_t* pEffect, uint32_t a, bool bSSE) {
    if (!p)
        return 0;
    // Done before the early return below, so that sprites and primitives without colours still
    // take the new transparency.
    p->nTransparency = CombineTransparency(p->nTransparency, a);
    // ShadePlane makes four colours for a plane without setting nVertexCount, so the count is
    // fixed here. A plane's effect must follow its shading, which replaces the colour array.
    const uint32_t n = p->nKind == VSL_PRIMITIVE_PLANE ? 4 : p->nVertexCount;
    if (p->nKind == VSL_PRIMITIVE_SPRITE || !pEffect || n == 0 || !p->pColors)
        return 0;
    uint8_t effect[8];
    // Reads two consecutive 32-bit words, so pEffect must point to both.
    std::memcpy(effect, pEffect, 8);
    if (bSSE)
        ColorEffectSSE(Bytes(p->pColors), n, effect, (p->nKind & 0x2) != 0);
    else
        ColorEffectX87(Bytes(p->pColors), n, effect);
    return 0;
}

// Except for meshes, the bounds come from points projected by ShadePrimitive, so that must run
// first; a primitive without them adds nothing. Null entries are skipped.
int Bounds(VSLRenderEngine* e, VSLIntRect* pOut, VSLPreparedPrimitive* const* pp, uint32_t n,
           ProjectFn project) {
    if (!pOut)
        return 0;
    BoundsAccumulator acc(e->engine2D.state.clip);
    for (uint32_t i = 0; pp && i < n; ++i) {
        const VSLPreparedPrimitive* p = pp[i];
        if (!p)
            continue;
        if (p->nKind & VSL_PRIMITIVE_MESH) {
            // Four corners replace eight because perspective takes screen x from x and z alone,
            // and screen y from y and z alone. The minimum and maximum pairs at both depths
            // therefore hold the extremes.
            const VSLPoint4 corners[4] = {{p->boxMin[0], p->boxMin[1], p->boxMin[2], 0},
                                          {p->boxMax[0], p->boxMax[1], p->boxMin[2], 0},
                                          {p->boxMin[0], p->boxMin[1], p->boxMax[2], 0},
                                          {p->boxMax[0], p->boxMax[1], p->boxMax[2], 0}};
            VSLFloatPoint q[4];
            project(e, q, corners, 4);
            for (const VSLFloatPoint& c : q)
                acc.Add(c.x, c.y);
        } else if (p->nKind == VSL_PRIMITIVE_SPRITE) {
            if (!p->pProjected)
                continue;
            const VSLFloatPoint c = p->pProjected[0];
            const float dx = p->spriteSize[0] * p->spriteAnchor[0];
            const float dy = p->spriteSize[1] * p->spriteAnchor[1];
            acc.Add(c.x - dx, c.y - dy);
            acc.Add(c.x + dx, c.y + dy);
        } else if (p->pProjected) {
            for (uint32_t k = 0; k < p->nProjectedCount; ++k)
                acc.Add(p->pProjected[k].x, p->pProjected[k].y);
        }
    }
    *pOut = acc.Result();
    return 0;
}

}  // namespace

int SetLights(VSLRenderEngine* e, uint32_t, uint32_t nCount, const VSLLightEntry* pEntries) {
    VSLLightState& s = e->lights;
    // Shared records belong to someone else and are only forgotten, not freed. The flag is then
    // cleared, because arrays allocated below are the engine's own.
    if (!s.bSharedRecords) {
        if (s.pDirectional)
            vslHeapFree(EngineHeap(e), s.pDirectional, 0);
        if (s.pPoint)
            vslHeapFree(EngineHeap(e), s.pPoint, 0);
    }
    // Cleared before anything can fail, so an early return leaves no pointer to freed memory.
    s.pDirectional = s.pPoint = nullptr;
    s.nDirectionalCount = s.nPointCount = 0;
    s.bSharedRecords = false;
    uint32_t nDir = 0, nPoint = 0;
    CountLights(nCount, pEntries, &nDir, &nPoint);
    VSLDirectionalLight* pDir = nullptr;
    VSLPointLight* pPoint = nullptr;
    bool bFailed = false;
    if (nDir) {
        pDir = static_cast<VSLDirectionalLight*>(vslHeapAllocate(
            EngineHeap(e), size_t(nDir) * sizeof(VSLDirectionalLight), VSL_HEAP_NULL_ON_FAILURE));
        bFailed = bFailed || !pDir;
    }
    if (nPoint) {
        pPoint = static_cast<VSLPointLight*>(vslHeapAllocate(
            EngineHeap(e), size_t(nPoint) * sizeof(VSLPointLight), VSL_HEAP_NULL_ON_FAILURE));
        bFailed = bFailed || !pPoint;
    }
    VSLLightSet l;
    // Runs even after a failed allocation, with a null array, so the ambient and fog values are
    // still replaced.
    BuildLights(&l, nCount, pEntries, pDir, pPoint);
    std::memcpy(s.ambientSum, l.ambientSum, sizeof(s.ambientSum));
    std::memcpy(s.ambientScale, l.ambientScale, sizeof(s.ambientScale));
    std::memcpy(s.fogColor, l.fogColor, sizeof(s.fogColor));
    s.fFogScale = l.fFogScale;
    s.fFogStart = l.fFogStart;
    // If either array is missing, both are given up. The state already holds null pointers and
    // zero counts, so only the local arrays need freeing.
    if (bFailed) {
        // Out of memory: no directional or point lights, and the caller hears of it.
        if (pDir)
            vslHeapFree(EngineHeap(e), pDir, 0);
        if (pPoint)
            vslHeapFree(EngineHeap(e), pPoint, 0);
        return 1;
    }
    s.pDirectional = pDir;
    s.nDirectionalCount = l.nDirectionalCount;
    s.pPoint = pPoint;
    s.nPointCount = l.nPointCount;
    return 0;
}

// Without a material the colours stay as they are and the call still reports 0. The light set is
// built anew on each call, so calls for separate vertex ranges share only engine state that they
// read.
int ShadeVerticesX87(VSLRenderEngine* e, const VSLSurfaceRecord* m, const VSLPoint4* pNormals,
                     const VSLPoint4* pPositions, VSLVertexColor* pColors, uint32_t n) {
    if (!m)
        return 0;
    LightVerticesX87(LightsOf(e), MaterialOf(m), Floats(pNormals), Floats(pPositions),
                     Bytes(pColors), n);
    return 0;
}

int ShadeVerticesSSE(VSLRenderEngine* e, const VSLSurfaceRecord* m, const VSLPoint4* pNormals,
                     const VSLPoint4* pPositions, VSLVertexColor* pColors, uint32_t n) {
    if (!m)
        return 0;
    // Unlike the plain set, this one also passes the environment image and its inverse matrix to
    // the lighting.
    VSLShadeEnvironment env;
    std::memcpy(env.inverse, e->environmentInverse, sizeof(env.inverse));
    env.pImage = e->environment.pImage;
    LightVerticesSSE(LightsOf(e), MaterialOf(m), env, Floats(pNormals), Floats(pPositions),
                     Bytes(pColors), n, nullptr);
    return 0;
}

int ProjectPointsX87(VSLRenderEngine* e, VSLFloatPoint* pOut, const VSLPoint4* pIn, uint32_t n) {
    ProjectX87(e->projectionCx, e->projectionCy, e->projectionDistance, pOut, Floats(pIn), n);
    return 0;
}

int ProjectPointsSSE(VSLRenderEngine* e, VSLFloatPoint* pOut, const VSLPoint4* pIn, uint32_t n) {
    ProjectSSE(e->projectionCx, e->projectionCy, e->projectionDistance, pOut, Floats(pIn), n);
    return 0;
}

VSLPreparedPrimitive* ShadePrimitiveX87(VSLRenderEngine* e, HVSLSTACKHEAP h,
                                        VSLPreparedPrimitive* p) {
    return Shade(e, h, p, ShadeVerticesX87, ProjectPointsX87, false);
}

VSLPreparedPrimitive* ShadePrimitiveSSE(VSLRenderEngine* e, HVSLSTACKHEAP h,
                                        VSLPreparedPrimitive* p) {
    return Shade(e, h, p, ShadeVerticesSSE, ProjectPointsSSE, true);
}

int ApplyColorEffectX87(VSLRenderEngine*, VSLPreparedPrimitive* p, const uint32_t* pEffect,
                        uint32_t a) {
    return ColorEffect(p, pEffect, a, false);
}

int ApplyColorEffectSSE(VSLRenderEngine*, VSLPreparedPrimitive* p, const uint32_t* pEffect,
                        uint32_t a) {
    return ColorEffect(p, pEffect, a, true);
}

int GetPrimitiveBoundsX87(VSLRenderEngine* e, VSLIntRect* pOut, VSLPreparedPrimitive* const* pp,
                          uint32_t n) {
    return Bounds(e, pOut, pp, n, ProjectPointsX87);
}

int GetPrimitiveBoundsSSE(VSLRenderEngine* e, VSLIntRect* pOut, VSLPreparedPrimitive* const* pp,
                          uint32_t n) {
    return Bounds(e, pOut, pp, n, ProjectPointsSSE);
}

}  // namespace VSLRender

namespace {

// Lives on the stack of vslShadePrimitiveInRanges, so the runner must finish every range before it
// returns.
struct ShadingRanges {
    VSLRenderEngine* e;
    VSLPreparedPrimitive* p;
    VSLRender::ShadeFn shade;
};

// Lights the vertices from nFirst up to but not including nEnd; 40 and 70 light 30 vertices. All
// three arrays move by the same offset, and ranges that do not overlap write separate colours.
void ShadingRangeBody(void* pContext, uint32_t nFirst, uint32_t nEnd) {
    const auto* c = static_cast<const ShadingRanges*>(pContext);
    const VSLPreparedPrimitive* p = c->p;
    // An empty or reversed range must stop here, since the unsigned difference would wrap to a
    // huge count.
    if (nEnd > nFirst)
        c->shade(c->e, p->pMaterial, p->pNormals + nFirst, p->pPositions + nFirst,
                 p->pColors + nFirst, nEnd - nFirst);
}

}  // namespace

VSLPreparedPrimitive* vslShadePrimitiveInRanges(VSLRenderEngine* e, HVSLSTACKHEAP hHeap,
                                                VSLPreparedPrimitive* p,
                                                PFN_VSL_RANGE_RUNNER pfnRunner, void* pRunner) {
    using namespace VSLRender;
    // The instruction set is recognised by the address of the installed function. Any other
    // function is called as it is, because its matching vertex routine is not known here.
    const bool bSSE = e->ops.pfnShadePrimitive == ShadePrimitiveSSE;
    if (!p || !pfnRunner || !(p->nKind & VSL_PRIMITIVE_MESH) ||
        (!bSSE && e->ops.pfnShadePrimitive != ShadePrimitiveX87))
        return e->ops.pfnShadePrimitive(e, hHeap, p);
    // The mesh step of Shade, its vertices lit in ranges.
    p->nProjectedCount = p->nVertexCount;
    const bool bPerPixel = bSSE && (p->nFlags & 0x4);
    // The material test spares the runner a pass in which each range would return at once.
    if (p->pNormals && p->pColors && !bPerPixel && p->pMaterial) {
        ShadingRanges c{e, p, bSSE ? ShadeVerticesSSE : ShadeVerticesX87};
        pfnRunner(pRunner, p->nVertexCount, ShadingRangeBody, &c);
    }
    return p;
}
