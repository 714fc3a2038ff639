// The fixed-function rendering context: draws primitive lists through the
// OpenGL 1.1 pipeline for the direct renderer when it draws without shader
// programs. It turns a material's surface attribute into blend, cull, depth,
// texture and glMaterialfv state, sets up to eight OpenGL lights and linear
// fog from light entries, feeds vertex, normal, texture-coordinate and
// colour arrays from processor memory, and draws in up to four passes (first
// surface, its additive colour pass, second surface, its additive pass). The
// last surface and texture are cached, so that repeated draws with one
// material change no state.
//
// Every call goes through the entry-point table (g_mglgl); the object is
// used on the thread where its context is current, between the renderer's
// Reset calls.
#pragma once

#include <cstdint>

#include "common/base/vsl_object.h"
#include "common/graphics/opengl/mgl_opengl_api.h"
#include "common/graphics/opengl/mgl_opengl_texture_buffer.h"
#include "common/graphics/s3d/s3d_color_transform.h"
#include "common/graphics/s3d/s3d_geometry.h"
#include "common/graphics/s3d/s3d_material.h"
#include "common/graphics/s3d/s3d_render_interfaces.h"
#include "platform/core/qgx_export.h"

namespace MirelGL {

class MGLImageObject;
class MGLOpenGLContext;

// Both filters (GL_TEXTURE_MIN_FILTER, GL_TEXTURE_MAG_FILTER) of the bound
// GL_TEXTURE_2D texture.
QGX_EXPORT void mglSetTextureFilter(GLint nFilter);
// Both wrap modes (S and T) of the bound GL_TEXTURE_2D texture.
QGX_EXPORT void mglSetTextureWrap(GLint nWrap);

// Primitive types of Draw (index -> mode): 0 and 1 GL_POINTS, 2 GL_LINES,
// 3 GL_LINE_STRIP, 4 GL_TRIANGLES, 5 GL_TRIANGLE_STRIP.
QGX_EXPORT GLenum mglFixedFunctionPrimitiveMode(uint32_t nPrimitive);

class QGX_EXPORT MGLOpenGLRenderingContext : public VSLObject {
    VSL_DECLARE_DYNAMIC(MGLOpenGLRenderingContext)
public:
    // Blend modes the context records (MGLOpenGLContext::m_nBlendMode).
    enum : uint8_t {
        blendModeAdditive = 0,       // (ONE, ONE): the additive colour pass
        blendModeReplace = 1,        // (ONE, ZERO): opaque texture
        blendModePremultiplied = 2,  // (ONE, ONE_MINUS_SRC_ALPHA)
        blendModeAlpha = 3,          // (SRC_ALPHA, ONE_MINUS_SRC_ALPHA)
    };
    // Work arrays grow in steps of this many entries.
    static constexpr uint32_t kWorkStep = 256;

    MGLOpenGLRenderingContext();
    ~MGLOpenGLRenderingContext() override;
    MGLOpenGLRenderingContext(const MGLOpenGLRenderingContext&) = delete;
    MGLOpenGLRenderingContext& operator=(const MGLOpenGLRenderingContext&) = delete;

    // Draws a primitive list with the material on the current context:
    // positions and normals are 16-byte records (x, y, z used), texture
    // coordinates float pairs in image pixels, colour pairs (multiply
    // colour, add colour, 0xAARRGGBB) per vertex, indices 32-bit; every
    // array but the positions may be null. Draws the material's second
    // surface too when it has one. Returns 0.
    virtual int Draw(S3DMaterial* pMaterial, uint32_t nPrimitive, uint32_t nIndexCount,
                     uint32_t nVertexCount, const S3DFloatVector4* pPositions,
                     const S3DFloatVector4* pNormals, const float* pTexCoords,
                     const S3DColorTransform* pColors, const uint32_t* pIndices);

    // The colour transform of the following draws (null: none) and the
    // transparency 0 (opaque) to 256 (invisible).
    void SetColorTransform(const S3DColorTransform* pPair, uint32_t nTransparency);
    // OpenGL lights from the entries: ambient entries summed into one
    // extra light, directional, point and spot lights into GL_LIGHT0 to
    // GL_LIGHT7; lighting off when the lighting byte is 0 or no light is
    // used.
    void SetLights(const S3DLightEntry* pEntries, uint32_t nCount);
    // Linear fog (colour 0x00RRGGBB); does not enable GL_FOG.
    void SetFog(uint32_t rgbColor, float rStart, float rEnd);
    // The material's surface (side 0: the face, 1: the back) as OpenGL
    // state on the context: 0, or 3 when side 1 is asked for and the
    // material has no second surface (or its face is not single-sided).
    // The surface set last changes no state again while the material's
    // attribute and texture stay as they were; the texture's changed pixels
    // are uploaded.
    int SetMaterial(MGLOpenGLContext* pContext, S3DMaterial* pMaterial, uint32_t nSide);
    // Binds the image's texture on unit 0 and enables GL_TEXTURE_2D (null:
    // disables texturing), uploading what changed in the image. The texture
    // resource, or null when the image has none; the texture bound last
    // changes no state.
    MGLOpenGLTextureBuffer::GLResource* BindTexture(MGLImageObject* pImage);
    // Lighting, fog, texturing and the depth test off, unit 0 unbound, the
    // caches forgotten; the context's remembered raster state becomes
    // unknown, so that whoever draws next sets it again.
    void Reset();

    // Members, in order.
    S3DMaterial* m_pCurrentMaterial = nullptr;
    uint8_t m_nCurrentSide = 0;
    uint8_t m_bAlphaBlending = 0;  // texture format has formatFlagNoProductOfAlpha
    uint8_t m_bOpaqueTexture = 0;  // texture format lacks formatFlagAlpha
    const S3DSurfaceAttribute* m_pCurrentAttribute = nullptr;
    MGLImageObject* m_pCurrentImage = nullptr;
    MGLOpenGLTextureBuffer::GLResource* m_pCurrentTexture = nullptr;
    // u' = a u + c v + e, v' = b u + d v + f.
    float m_texTransform[6] = {1.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f};
    uint8_t m_bLighting = 0;          // set by the renderer
    uint8_t m_bSmoothingAllowed = 1;  // set by the renderer
    uint8_t m_bMultiplyActive = 0, m_bAddActive = 0;
    float m_rgbMultiply[3] = {1.0f, 1.0f, 1.0f};
    float m_rgbAdd[3] = {0.0f, 0.0f, 0.0f};
    float m_rTransparencyFactor = 1.0f;
    float m_rAlpha = 1.0f;
    // Work arrays (grown, never shrunk): texture coordinates (2 floats a
    // vertex), add colours and vertex colours (4 floats a vertex).
    float* m_pWorkTexCoords = nullptr;
    float* m_pWorkAddColors = nullptr;
    float* m_pWorkVertexColors = nullptr;
    uint32_t m_nWorkTexCoords = 0, m_nWorkAddColors = 0, m_nWorkVertexColors = 0;

private:
    // Fills the texture-coordinate and colour arrays for the bound state;
    // true when an additive pass is needed.
    bool PrepareArrays(uint32_t nVertexCount, const float* pTexCoords,
                       const S3DColorTransform* pColors);
    void DrawPass(GLenum nMode, uint32_t nIndexCount, uint32_t nVertexCount,
                  const uint32_t* pIndices, const char* pszIndexedLabel);
    void DrawAdditivePass(MGLOpenGLContext* pContext, GLenum nMode, uint32_t nIndexCount,
                          uint32_t nVertexCount, const uint32_t* pIndices, bool bColorArray);
    void ApplyMaterialBlend(MGLOpenGLContext* pContext);
    // The (multiply, add) pair as an untextured colour: add x alpha, alpha
    // from the multiply colour's brightness.
    void ConvertPair(uint32_t rgbMul, uint32_t rgbAdd, float* pOut) const;
    static float* GrowWork(float*& pArray, uint32_t& nCapacity, uint32_t nEntries,
                           uint32_t nFloats);

    // The add colour used when no colour pairs are given (attribute draws).
    float m_constantAdd[4] = {0.0f, 0.0f, 0.0f, 1.0f};
    // GL_LIGHTING as SetLights left it.
    uint8_t m_bLightingEnabled = 0;
    // The fog colour of the last SetFog (0x00RRGGBB).
    uint32_t m_rgbFog = 0;
    // The ambient light of the last SetLights with lighting on: the sum of
    // the ambient entries and the product of the ambient multipliers, per
    // channel. The material's ambient reflectance is 0, so the sum reaches
    // a lit surface through its emission (SetMaterial).
    float m_ambientLight[3] = {0.0f, 0.0f, 0.0f};
    float m_ambientMultiplier[3] = {1.0f, 1.0f, 1.0f};
    // The texture name bound for m_pCurrentTexture.
    GLuint m_nBoundTextureName = 0;
    // What the cached surface was when it was set: a material changed since
    // is set again.
    S3DSurfaceAttribute m_attributeCopy;
    MGLImageObject* m_pAttributeImage = nullptr;
};

}  // namespace MirelGL
