// The lighting stage of the software render engine: the light list and the
// light records built from it, the two vertex light models (the plain one and
// the SSE one), near-plane clipping, the screen outline of an infinite plane,
// the colour effect and the perspective projection.
//
// These routines work on plain arrays and records; the engine's operation
// table reaches them through thin entries that pass the engine's state.
// Positions and normals are 16-byte points (x, y, z and a fourth float) in
// camera space: the eye at the origin looking along +z, x right, y down.
// Vertex colours are 8 bytes per vertex: colour 1 (multiplying, bytes 0-3) and
// colour 2 (added, bytes 4-7), channels in the order of the light colours.
#pragma once

#include <cstdint>

#include "common/kernels/image/vsl_image.h"
#include "platform/core/qgx_export.h"

// Kinds of light entries (bits 0-3 of the kind word).
enum : uint32_t {
    VSL_LIGHT_FOG = 0,
    VSL_LIGHT_AMBIENT = 1,
    VSL_LIGHT_DIRECTIONAL = 2,
    VSL_LIGHT_AMBIENT_PLUS_ONE = 3,
    VSL_LIGHT_POINT = 4,
    VSL_LIGHT_KIND_MASK = 0xF,
    VSL_LIGHT_SHADOW_MAP = 0x80000000u,  // a directional light with a shadow map
};

// Material flag bits the light models read.
enum : uint32_t {
    VSL_SHADE_SHADING_MASK = 0xFF,  // 0: the vertex colours are left as they are
    VSL_SHADE_TEXTURE_MAPPING = 0x1000,
    VSL_SHADE_ENVIRONMENT_MAPPING = 0x2000,
    VSL_SHADE_GLOBAL_ENVIRONMENT_MAPPING = 0x4000,
    VSL_SHADE_ONE_SIDED = 0x10000,
};

// Shadow map of a directional light.
struct VSLShadowMapRecord {
    float position[4];
    float axis[4];
    float reference[4];  // T
    float uRow[4];
    float vRow[4];
    const VSLImageInfo* pImage;  // 32-bit pixels holding floats
    float fBias1;
    float fBias2;
};
// The 96-byte light extension the 3D layer hands over in this field order.
static_assert(sizeof(VSLShadowMapRecord) == 96);

// One entry of the renderer's light list.
struct VSLLightEntry {
    uint32_t nKind;
    uint8_t color[4];  // channels 0, 1, 2; the fourth byte is not read
    float fIntensity;  // directional: intensity; point: factor f; fog: range
    float fFogStart;
    float vector[3];                       // directional: travel direction; point: position
    const VSLShadowMapRecord* pShadowMap;  // directional lights with VSL_LIGHT_SHADOW_MAP
};

// A directional light as the models read it.
struct VSLDirectionalLight {
    int16_t direction[4];  // unit direction x 256, fourth 0
    int16_t color[4];      // channel x intensity, 0..32767, fourth 0
    float directionF[4];   // unit direction x 256, fourth 0
    float position[4];     // shadow map: light position
    float axis[4];         // unit axis
    float reference[4];
    float uRow[4];
    float vRow[4];
    const VSLImageInfo* pShadowImage;  // null without a shadow map
    float fBias1, fBias2;
    float k;  // axis . (T - position)
};

struct VSLPointLight {
    float position[3];
    float f;
    int16_t color[4];  // fourth 0
};

// The engine's light state.
struct VSLLightSet {
    uint16_t ambientSum[4];
    uint16_t ambientScale[4];
    uint32_t nDirectionalCount;
    const VSLDirectionalLight* pDirectional;
    uint32_t nPointCount;
    const VSLPointLight* pPoint;
    uint16_t fogColor[4];
    float fFogScale;  // 256 / range
    float fFogStart;
};

// What the light models read of a material.
struct VSLShadeMaterial {
    uint32_t nFlags;
    int32_t nEmission;
    int32_t nDiffuse;   // 256 = 1.0
    int32_t nSpecular;  // 256 = 1.0; 0 or less: no highlight
    uint32_t nSharpness;
    int32_t nTransparency;       // t0
    int32_t nAngleTransparency;  // ta
    uint8_t colorA[4];
    uint8_t colorB[4];
    const VSLImageInfo* pTexture;  // environment image of environment_mapping (SSE model)
};

// The environment of the SSE model: the inverse environment matrix (rows of
// four floats) and the global environment image.
struct VSLShadeEnvironment {
    float inverse[3][4];
    const VSLImageInfo* pImage;
};

namespace VSLRender {

// Counts the directional and point entries of a light list.
void CountLights(uint32_t nCount, const VSLLightEntry* pEntries, uint32_t* pDirectional,
                 uint32_t* pPoint);

// Builds the light state from a light list into the caller's record arrays
// (sized by CountLights). A fog range of 0 gives an infinite fog scale: no fog
// before the start, full fog beyond it.
void BuildLights(VSLLightSet* pSet, uint32_t nCount, const VSLLightEntry* pEntries,
                 VSLDirectionalLight* pDirectional, VSLPointLight* pPoint);

// out[k] = float(s v[k] / |v|) as worked in long double (s is 256 or -256),
// the models' per-vertex directions; most vectors take a double path that
// gives the same floats.
void LightScaledUnit(const float* v, float s, float* out);
// LightScaledUnit of n vectors 16 bytes apart (two at a time), the same
// floats.
void LightScaledUnits(const float* v, uint32_t n, float s, float (*out)[3]);
// The same directions rounded to integers as the directional model reads
// them (to nearest, ties to even; 0 for not a number), mostly without
// forming the floats: out[i][0..2], out[i][3] = 0. The tests compare them
// with the rounded floats.
void LightRoundedUnits(const float* v, uint32_t n, float s, int32_t (*out)[4]);

// The two light models. Normals and positions advance by 16 bytes, colours by
// 8. pFacing (SSE model only) are the normals of the facing test, or null.
void LightVerticesX87(const VSLLightSet& lights, const VSLShadeMaterial& material,
                      const float* pNormals, const float* pPositions, uint8_t* pColors,
                      uint32_t nCount);
void LightVerticesSSE(const VSLLightSet& lights, const VSLShadeMaterial& material,
                      const VSLShadeEnvironment& env, const float* pNormals,
                      const float* pPositions, uint8_t* pColors, uint32_t nCount,
                      const float* pFacing);
// The SSE model with its shortcut for the common case (directional lights
// alone, no highlight, angle transparency, shadow map or environment image)
// taken when bShortcuts is set and the case applies, else the model's full
// steps. Both give the same colours; the tests compare them.
void LightVerticesSSEModel(const VSLLightSet& lights, const VSLShadeMaterial& material,
                           const VSLShadeEnvironment& env, const float* pNormals,
                           const float* pPositions, uint8_t* pColors, uint32_t nCount,
                           const float* pFacing, bool bShortcuts);

// Perspective projection: out = (x d / z + cx, y d / z + cy). A point at z = 0
// projects infinitely far out, limited to the largest float (the centre on an
// axis whose coordinate is 0).
void ProjectX87(float cx, float cy, float d, VSLFloatPoint* pOut, const float* pIn,
                uint32_t nCount);
void ProjectSSE(float cx, float cy, float d, VSLFloatPoint* pOut, const float* pIn,
                uint32_t nCount);

// Clips a polygon against z = fNear (Sutherland-Hodgman from the edge last ->
// first). The output arrays hold 2 x nCount vertices; pNormals and pOutNormals
// may be null. Returns the number of vertices written.
uint32_t ClipNearPlane(float fNear, uint32_t nCount, const float* pPositions, const float* pNormals,
                       const uint8_t* pColors, float* pOutPositions, float* pOutNormals,
                       uint8_t* pOutColors);

// True when any vertex lies nearer than fNear.
bool CrossesNearPlane(float fNear, uint32_t nCount, const float* pPositions);

// The screen outline of the visible part of an infinite plane (unit normal
// and plane value w in plane[0..3]) within the clip rectangle: 4 points, or
// false when the plane is culled.
bool PlaneOutline(const float* plane, const VSLIntRect& clip, float cx, float cy, float d,
                  VSLFloatPoint* pOut);

// Transparency after an extra transparency a: both 0..256, 0 opaque.
uint32_t CombineTransparency(uint32_t t, uint32_t a);

// Colour effect on the vertex colours: effect[0] multiplier, effect[1] addend
// (4 bytes each). The SSE set also scales colour 1 when bScaleColor1.
void ColorEffectX87(uint8_t* pColors, uint32_t nCount, const uint8_t* pEffect);
void ColorEffectSSE(uint8_t* pColors, uint32_t nCount, const uint8_t* pEffect, bool bScaleColor1);

// Bounds of screen points: start from the clip rectangle turned inside out,
// add points, then read the rectangle grown by 2 and rounded.
struct BoundsAccumulator {
    float left, top, right, bottom;
    explicit BoundsAccumulator(const VSLIntRect& clip);
    void Add(float x, float y);
    VSLIntRect Result() const;
};

}  // namespace VSLRender
