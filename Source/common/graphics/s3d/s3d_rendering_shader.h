// Per-vertex lighting in software. SetLights sorts a frame's light entries
// into an ambient sum and three lists of light records (directional, point
// and spot, fog lights); ShadeVertices turns each vertex's colour pair
// (multiply colour, add colour, 0xAARRGGBB words) into its lit pair from the
// vertex's view-space normal and position and the material's surface
// attribute, and LightVertices does the lighting part of it in place.
//
// Normals and positions are four-float vectors in view space, the eye at the
// origin looking along +z. Colour strengths are on the 256 scale.
#pragma once

#include <cstdint>

#include "common/graphics/s3d/s3d_geometry.h"
#include "common/graphics/s3d/s3d_material.h"
#include "common/graphics/s3d/s3d_render_interfaces.h"
#include "common/system/s_array.h"

namespace MirelGL {

// A light sorted for the shader (14 words).
struct S3DShaderLightRecord {
    float vPosition[3];   // words 0-2: the entry's position
    float vDirection[3];  // words 3-5: the entry's direction, normalised
    uint32_t nKind;       // word 6: the entry's type
    // Words 7-10. Point and spot: attenuation scale, attenuation exponent,
    // cone cosine, cone fade width. Fog light: word 7 is the reciprocal of
    // the strength. Directional: the entry's words 2, 3, 12 and 13 as copied.
    float rParam[4];
    // Words 11-13: red, green, blue. Directional: colour byte x strength,
    // rounded, at most 256; the others: the colour bytes.
    int32_t nColor[3];
};
static_assert(sizeof(S3DShaderLightRecord) == 56, "light record is 56 bytes");

// A vertex's colour pair: multiply colour, then add colour (0xAARRGGBB).
struct S3DShaderColorPair {
    uint32_t rgbMul;
    uint32_t rgbAdd;
};
static_assert(sizeof(S3DShaderColorPair) == 8);

class QGX_EXPORT S3DRenderingShader : public VSLObject {
    VSL_DECLARE_DYNAMIC(S3DRenderingShader)
public:
    S3DRenderingShader();
    ~S3DRenderingShader() override;
    S3DRenderingShader(const S3DRenderingShader&) = delete;
    S3DRenderingShader& operator=(const S3DRenderingShader&) = delete;

    // Rebuilds the ambient sum and the three lists. Type 1 adds to the
    // ambient sum; 2 goes to the directional list, 4 and 6 to the point
    // list, 8 to the fog list; other types are ignored.
    void SetLights(const S3DLightEntry* pEntries, uint32_t nCount);

    // Sets up the base colours from the attribute (into pOutput, from
    // pInput when given, which may be pOutput), then lights them. Returns
    // LightVertices' result, or 0 when no lighting is done.
    virtual int ShadeVertices(S3DShaderColorPair* pOutput, const S3DSurfaceAttribute& attribute,
                              const S3DFloatVector4* pNormals, const S3DFloatVector4* pPositions,
                              const S3DShaderColorPair* pInput, uint32_t nCount);
    // Lights the pairs in place. 0 (nothing done) when the attribute's low
    // flag byte is 0; otherwise 1.
    virtual int LightVertices(const S3DSurfaceAttribute& attribute, const S3DFloatVector4* pNormals,
                              const S3DFloatVector4* pPositions, S3DShaderColorPair* pPairs,
                              uint32_t nCount);

    // The depth fog: colour 0xRRGGBB, the view-space z where it starts and
    // the range over which it reaches full strength. A range with far <=
    // near makes the fog a step: full fog at every depth past the start.
    void SetFogRange(uint32_t rgbColor, double rNear, double rFar);

    const int32_t* GetAmbient() const { return m_nAmbient; }
    const SSystem::SArray<S3DShaderLightRecord>& GetDirectionalLights() const {
        return m_arrayDirectional;
    }
    const SSystem::SArray<S3DShaderLightRecord>& GetPointLights() const { return m_arrayPoint; }
    const SSystem::SArray<S3DShaderLightRecord>& GetFogLights() const { return m_arrayFog; }

    // The sum of the red, green and blue bytes of the ambient lights.
    int32_t m_nAmbient[3] = {0, 0, 0};
    SSystem::SArray<S3DShaderLightRecord> m_arrayDirectional;
    SSystem::SArray<S3DShaderLightRecord> m_arrayPoint;
    SSystem::SArray<S3DShaderLightRecord> m_arrayFog;
    // Linear depth fog after lighting (0: off).
    uint32_t m_bFog = 0;
    uint32_t m_rgbFog = 0;
    float m_rFogStart = 0.0f;
    float m_rFogScale = 0.0f;
};

}  // namespace MirelGL
