// Routines the render engine installs in its table, shared by the engine's
// source files.
#pragma once

#include <cstdint>
#include <cstring>

#include "common/kernels/render/vsl_render_engine.h"

namespace VSLRender {

// Lights, vertex shading, clipping, colour effect and projection
// (vsl_render_shading.cpp).
int SetLights(VSLRenderEngine* e, uint32_t nUnused, uint32_t nCount, const VSLLightEntry* pEntries);
VSLPreparedPrimitive* ShadePrimitiveX87(VSLRenderEngine* e, HVSLSTACKHEAP h,
                                        VSLPreparedPrimitive* p);
VSLPreparedPrimitive* ShadePrimitiveSSE(VSLRenderEngine* e, HVSLSTACKHEAP h,
                                        VSLPreparedPrimitive* p);
int ApplyColorEffectX87(VSLRenderEngine* e, VSLPreparedPrimitive* p, const uint32_t* pEffect,
                        uint32_t a);
int ApplyColorEffectSSE(VSLRenderEngine* e, VSLPreparedPrimitive* p, const uint32_t* pEffect,
                        uint32_t a);
int GetPrimitiveBoundsX87(VSLRenderEngine* e, VSLIntRect* pOut, VSLPreparedPrimitive* const* pp,
                          uint32_t n);
int GetPrimitiveBoundsSSE(VSLRenderEngine* e, VSLIntRect* pOut, VSLPreparedPrimitive* const* pp,
                          uint32_t n);
int ShadeVerticesX87(VSLRenderEngine* e, const VSLSurfaceRecord* m, const VSLPoint4* pNormals,
                     const VSLPoint4* pPositions, VSLVertexColor* pColors, uint32_t n);
int ShadeVerticesSSE(VSLRenderEngine* e, const VSLSurfaceRecord* m, const VSLPoint4* pNormals,
                     const VSLPoint4* pPositions, VSLVertexColor* pColors, uint32_t n);
int ProjectPointsX87(VSLRenderEngine* e, VSLFloatPoint* pOut, const VSLPoint4* pIn, uint32_t n);
int ProjectPointsSSE(VSLRenderEngine* e, VSLFloatPoint* pOut, const VSLPoint4* pIn, uint32_t n);

// Primitive preparation, sorting, draw set-up and single polygons.
VSLPreparedPrimitive* PreparePrimitiveX87(VSLRenderEngine* e, HVSLSTACKHEAP h, const void* pRecord);
VSLPreparedPrimitive* PreparePrimitiveSSE(VSLRenderEngine* e, HVSLSTACKHEAP h, const void* pRecord);
int SortPrimitives(VSLRenderEngine* e, VSLPreparedPrimitive** pp, uint32_t nCount, uint32_t nFlags);
int SetUpPrimitiveDrawX87(VSLRenderEngine* e, const VSLPreparedPrimitive* p);
int SetUpPrimitiveDrawSSE(VSLRenderEngine* e, const VSLPreparedPrimitive* p);
int DrawPolygonRecord(VSLRenderEngine* e, const VSLPolygonRecord* pRecord);
int RunReturnsOne(VSLRenderEngine* e);
// The span list of a projected polygon for drawing: the engine's clip
// columns, the rows of the engine's frame, and the engine's own rows
// recorded; sets the engine's frame first row. Null when nothing is drawn.
VSLSpanList* RasterizeForDraw(VSLRenderEngine* e, bool bSSE, uint32_t nCount,
                              const VSLFloatPoint* pPositions, const uint8_t* pColors,
                              const float* pNormals);
// The material's flags through the engine's masks (low byte kept at 0 when
// the material's own is 0), and the check of a mesh's polygon list.
uint32_t EffectiveFlags(const VSLRenderEngine* e, const VSLSurfaceRecord* m);
bool ValidPolygonList(const uint32_t* pList, uint32_t nVertices);
int RunReturnsZero(VSLRenderEngine* e);

// Ray-traced mode of the SSE set (vsl_ray_trace_mode.cpp); ClaimRows serves
// both sets.
int SetRayTraceParametersSSE(VSLRenderEngine* e, const VSLRayTraceParameters* p);
int BuildRayTraceSceneSSE(VSLRenderEngine* e, HVSLSTACKHEAP h, uint32_t nA, void* pA, uint32_t nB,
                          void* pB, uint32_t nC, void* pC);
VSLPreparedPrimitive* PrepareRayTracePrimitiveSSE(VSLRenderEngine* e, HVSLSTACKHEAP h,
                                                  const void* pRecord, uint32_t* pOutFlags);
int SetTraceRegionSSE(VSLRenderEngine* e, const VSLIntRect* pRect);
int TraceRegionSSE(VSLRenderEngine* e, VSLRenderEngine* pRowSource);
int AbortTraceSSE(VSLRenderEngine* e);
int GetTraceCountSSE(VSLRenderEngine* e, uint32_t* pCount);
int ClaimRows(VSLRenderEngine* e, VSLIntRect* pOut, int32_t nMost, int32_t nReserve);

// Floats as ordered integers: the sign-magnitude form (negative values
// negated) and the sign-flipped unsigned form.
inline int32_t SignMagnitude(float f) {
    uint32_t n;
    std::memcpy(&n, &f, 4);
    return (n & 0x80000000u) ? -int32_t(n & 0x7FFFFFFFu) : int32_t(n);
}

inline uint32_t SignFlipped(float f) {
    uint32_t n;
    std::memcpy(&n, &f, 4);
    return (n & 0x80000000u) ? ~n : (n | 0x80000000u);
}

// The processor set the engine's entries follow.
bool UsesSSE();

}  // namespace VSLRender
