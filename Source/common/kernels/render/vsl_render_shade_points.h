// Per-pixel shading of the SSE set: ShadePoints lights a batch of surface
// points with the engine's ambient, directional and point lights, fog, a
// view-angle transparency and an optional texel, and, when the engine has a
// ray-trace scene and the caller allows ray depth, with shadow rays and a
// refracted and a reflected ray whose hits it shades by calling itself.
//
// The material is the engine's material record (VSLSurfaceRecord): flags,
// emission (ambient level), nDiffuse, nSpecular, nSharpness (hardness),
// nTransparency and nAngleTransparency, rgbColorA and rgbColorB (the material
// colours), nReflection and fRefraction.
#pragma once

#include <cstdint>

#include "common/kernels/render/vsl_render_engine.h"

// Where the points lie: the eye, the face vector of the polygon being drawn
// (its sign against the view vector tells front from back), and the surface
// that shadow and secondary rays leave (primitive and triangle or polygon
// counter).
struct alignas(16) VSLTraceBlock {
    VSLPoint4 eye;
    VSLPoint4 face;
    const VSLPreparedPrimitive* pPrimitive;
    uint32_t nPolygon;
};

namespace VSLRender {

// Shades nCount points in place. pNormals and pPositions are 16-byte points
// (normals of any length), pPairs the colour pairs (colour 1 multiplies the
// destination, colour 2 is added), pTexels 4 bytes per point (B, G, R, alpha)
// or null. nDepth is the remaining ray depth: 0 turns rays off. Returns 0.
int ShadePoints(const VSLRenderEngine* e, const VSLSurfaceRecord* pMaterial,
                const VSLPoint4* pNormals, const VSLPoint4* pPositions, VSLVertexColor* pPairs,
                const uint32_t* pTexels, int32_t nCount, const VSLTraceBlock* pTrace,
                int32_t nDepth);

}  // namespace VSLRender
