// The mesh drawers of the render engine (RunPrimitiveDraw of a mesh): every
// polygon of the mesh that SetUpPrimitiveDraw recorded in the engine is
// rejected, clipped, projected, rasterised, given its planes and drawn by the
// walker stored in the engine (pfnSpanWalker). Both return 0.
#pragma once

struct VSLRenderEngine;

namespace VSLRender {

int DrawPolygonListX87(VSLRenderEngine* e);
int DrawPolygonListSSE(VSLRenderEngine* e);

}  // namespace VSLRender
