// The mesh drawers of the render engine (RunPrimitiveDraw of a mesh): every
// polygon of the mesh that SetUpPrimitiveDraw recorded in the engine is
// rejected, clipped, projected, rasterised, given its planes and drawn by the
// walker stored in the engine (pfnSpanWalker). Both return 0.
#pragma once

#include <cstdint>

struct VSLRenderEngine;
struct VSLPoint4;
struct VSLVertexColor;

namespace VSLRender {

int DrawPolygonListX87(VSLRenderEngine* e);
int DrawPolygonListSSE(VSLRenderEngine* e);

// Near-plane clipping of one polygon of n vertices into room for 2n: a vertex
// with z >= near is kept, an edge crossing the plane gains its crossing point.
// The x87 form puts crossing points exactly at the near depth and mixes
// colour channels 0-2 with an 8-bit weight; the SSE form interpolates all
// four position floats, the normals and all colour bytes (16-bit arithmetic,
// 9-bit weight). pNormals and pOutNormals are read and written by the SSE
// form only. Returns the new vertex count.
uint32_t ClipPolygonNearX87(float fNear, uint32_t n, const VSLPoint4* pPositions,
                            const VSLVertexColor* pColors, VSLPoint4* pOutPositions,
                            VSLVertexColor* pOutColors);
uint32_t ClipPolygonNearSSE(float fNear, uint32_t n, const VSLPoint4* pPositions,
                            const VSLPoint4* pNormals, const VSLVertexColor* pColors,
                            VSLPoint4* pOutPositions, VSLPoint4* pOutNormals,
                            VSLVertexColor* pOutColors);

}  // namespace VSLRender
