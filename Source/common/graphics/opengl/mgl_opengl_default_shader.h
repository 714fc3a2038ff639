// The engine's standard GLSL program for 3D and 2D drawing: the processor
// side of its interface (23 attributes and 119 uniforms by name), the
// cached-state record that keeps unchanged values away from glUniform, the
// texture-unit plan, lights, fog, shadow maps, colour effects and outlines,
// material and texture binding, and the geometry feeds and draw calls for
// client arrays and OpenGL vertex buffers.
//
// Everything here runs on the thread where the program's context is
// current. A name the linked program lacks keeps the location -1: its
// attribute is skipped and its uniform calls do nothing.
#pragma once

#include <cstdint>
#include <vector>

#include "common/image/mgl_image_buffer.h"
#include "common/graphics/opengl/mgl_opengl_shader_program.h"
#include "common/graphics/opengl/mgl_opengl_texture_buffer.h"
#include "common/graphics/opengl/mgl_opengl_vertex_buffer.h"
#include "common/graphics/s3d/s3d_color_transform.h"
#include "common/graphics/s3d/s3d_geometry.h"
#include "common/graphics/s3d/s3d_material.h"
#include "common/graphics/s3d/s3d_render_interfaces.h"
#include "platform/core/qgx_export.h"

namespace MirelGL {

class MGLOpenGLContext;
class MGLImageObject;

// The attributes, in the order their locations are stored.
#define MGL_DEFAULT_SHADER_ATTRIBUTES(X) \
    X(a_vVertexPosition)                 \
    X(a_vVertexNormal)                   \
    X(a_vVertexMappingX)                 \
    X(a_vVertexMappingY)                 \
    X(a_vTextureCoord)                   \
    X(a_vVertexMulColor)                 \
    X(a_vVertexAddColor)                 \
    X(a_vMorphPosition)                  \
    X(a_vMorphNormal)                    \
    X(a_vMorphMappingX)                  \
    X(a_vMorphMappingY)                  \
    X(a_vMorphTextureCoord)              \
    X(a_vMorphMulColor)                  \
    X(a_vMorphAddColor)                  \
    X(a_vVertexBoneWeight0)              \
    X(a_vVertexBoneWeight4)              \
    X(a_vVertexBoneWeight8)              \
    X(a_vVertexBoneWeight12)             \
    X(a_matInstancingModelView0)         \
    X(a_matInstancingModelView1)         \
    X(a_matInstancingModelView2)         \
    X(a_vInstancingMulColor)             \
    X(a_vInstancingAddColor)

// The uniforms, in lookup order: transforms and deformation, lights, fog,
// shadow maps, effects, material, textures.
#define MGL_DEFAULT_SHADER_UNIFORMS(X) \
    X(u_mat4PerspectiveView)           \
    X(u_mat4CameraView)                \
    X(u_mat3CameraViewForNormal)       \
    X(u_mat4ModelView)                 \
    X(u_mat3ModelViewForNormal)        \
    X(u_fpInverseNormal)               \
    X(u_fpBorderOffset)                \
    X(u_fpMorphApplication)            \
    X(u_nBoneCount)                    \
    X(u_mat3BoneRotation)              \
    X(u_vBoneTranslate)                \
    X(u_samplerVertex)                 \
    X(u_vVertexTextureScale)           \
    X(u_bVertexMorphing)               \
    X(u_bVertexBoneInstance)           \
    X(u_yVertexMorphingFirst)          \
    X(u_yNormalMorphingFirst)          \
    X(u_yVertexMorphingStride)         \
    X(u_yVertexMorphingInstance)       \
    X(u_xVertexMorphingInstanceStride) \
    X(u_yVertexBoneWeight)             \
    X(u_yVertexBoneIndex)              \
    X(u_yVertexBoneMatrix)             \
    X(u_yVertexBoneMatrixStride)       \
    X(u_vLightAmbientColor)            \
    X(u_vLightAmbientColorMul)         \
    X(u_countLight)                    \
    X(u_typeLighting)                  \
    X(u_vLightColor)                   \
    X(u_fpLightBrightness)             \
    X(u_fpLightAttenuationPower)       \
    X(u_vLightPosition)                \
    X(u_vLightDirection)               \
    X(u_fpLightAngle)                  \
    X(u_fpLightGradation)              \
    X(u_bEnableFog)                    \
    X(u_rgbFogColor)                   \
    X(u_zFogNear)                      \
    X(u_zFogDistance)                  \
    X(u_iEnableShadowmap)              \
    X(u_iEnableShadowmap2)             \
    X(u_mat4PerspectiveShadowmap)      \
    X(u_mat4PerspectiveShadowmap2)     \
    X(u_mat4ModelViewShadowmap)        \
    X(u_mat4ModelViewShadowmap2)       \
    X(u_samplerShadowmap)              \
    X(u_samplerShadowmap2)             \
    X(u_vShadowmapUnit)                \
    X(u_vShadowmapUnit2)               \
    X(u_fpShadowmapFixErrorGap)        \
    X(u_fpShadowmapFixErrorGap2)       \
    X(u_fpShadowmapVarErrorGap)        \
    X(u_fpShadowmapVarErrorGap2)       \
    X(u_vEffectMulColor)               \
    X(u_vEffectAddColor)               \
    X(u_fpEffectAlpha)                 \
    X(u_bMaterialShading)              \
    X(u_bMaterialToon)                 \
    X(u_bMaterialDoubleSide)           \
    X(u_bMaterialTriming)              \
    X(u_bMaterialNoFogEffect)          \
    X(u_bMaterialVertexAlpha)          \
    X(u_vMaterialMulColor)             \
    X(u_vMaterialAddColor)             \
    X(u_vMaterialMulShade)             \
    X(u_vMaterialAddShade)             \
    X(u_vMaterialSpecularColor)        \
    X(u_fMaterialAmbient)              \
    X(u_fMaterialDiffusion)            \
    X(u_fMaterialSpecular)             \
    X(u_fMaterialSpecularPow)          \
    X(u_fMaterialAlpha)                \
    X(u_fMaterialDeepness)             \
    X(u_fMaterialDeepnessPow)          \
    X(u_fMaterialReflection)           \
    X(u_fMaterialEmission)             \
    X(u_vMaterialBackLightMul)         \
    X(u_vMaterialBackLightAdd)         \
    X(u_cosShadeCoefficient)           \
    X(u_fpToonShadeThreshold)          \
    X(u_fpToonShadeBrightness)         \
    X(u_fMaterialRimLight)             \
    X(u_fMaterialRimDeepness)          \
    X(u_vMaterialRimColor)             \
    X(u_bMaterialTexture)              \
    X(u_samplerMaterialTexture)        \
    X(u_vMaterialTextureScale)         \
    X(u_vMaterialTextureBase)          \
    X(u_fpLuminousTexture)             \
    X(u_samplerLuminousTexture)        \
    X(u_vLuminousTextureScale)         \
    X(u_vLuminousTextureBase)          \
    X(u_typeEnvironmentMapping)        \
    X(u_samplerEnvironmentMapping)     \
    X(u_samplerEnvironmentCube)        \
    X(u_vEnvMapingTextureScale)        \
    X(u_vEnvMapingTextureBase)         \
    X(u_typeEnvironmentRefraction)     \
    X(u_fpRefractionRatio)             \
    X(u_samplerViewportMapping)        \
    X(u_fpNormalTexture)               \
    X(u_samplerNormalTexture)          \
    X(u_vNormalTextureScale)           \
    X(u_vNormalTextureBase)            \
    X(u_fpBumpHeight)                  \
    X(u_samplerHeightTexture)          \
    X(u_vHeightTextureScale)           \
    X(u_vHeightTextureBase)            \
    X(u_bMaterialAlphaTexture)         \
    X(u_fpAlphaCoefficient)            \
    X(u_fpAlphaBase)                   \
    X(u_samplerAlphaMapping)           \
    X(u_vAlphaMapingTextureScale)      \
    X(u_vAlphaMapingTextureBase)       \
    X(u_bMaterialSpecularTexture)      \
    X(u_samplerSpecularTexture)        \
    X(u_vSpecularTextureScale)         \
    X(u_vSpecularTextureBase)          \
    X(u_mat3EnvironmentMapping)

// Attribute and uniform numbers (MGLOpenGLDefaultShader::m_nAttribute and
// m_nUniform); the names of the tables below with a prefix.
enum MGLDefaultShaderAttribute : uint32_t {
#define MGL_DEFAULT_SHADER_ENUM(name) attr_##name,
    MGL_DEFAULT_SHADER_ATTRIBUTES(MGL_DEFAULT_SHADER_ENUM)
#undef MGL_DEFAULT_SHADER_ENUM
        attr_Count
};
enum MGLDefaultShaderUniform : uint32_t {
#define MGL_DEFAULT_SHADER_ENUM(name) uni_##name,
    MGL_DEFAULT_SHADER_UNIFORMS(MGL_DEFAULT_SHADER_ENUM)
#undef MGL_DEFAULT_SHADER_ENUM
        uni_Count
};
static_assert(attr_Count == kShaderAttributeCount, "23 attributes");
static_assert(uni_Count == kShaderUniformCount, "119 uniforms");

// The names in table order.
QGX_EXPORT extern const char* const g_mglDefaultShaderAttributeNames[kShaderAttributeCount];
QGX_EXPORT extern const char* const g_mglDefaultShaderUniformNames[kShaderUniformCount];

// What a shadow map's projection and light view are made from.
struct MGLShadowMapParameters {
    float vLightPosition[3] = {};
    float matOrientation[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};  // rows
    float rErrorPrecision = 1.0f;
    float rErrorSubPrecision = 0.0f;
    float rPerspective = 0.0f;  // 0: orthographic
    float rScale = 1.0f;
    float rNear = 1.0f;
    float rFar = 1000.0f;
};

// The texture units: the material texture, the two shadow maps and the
// sequence the other textures take in the order they are bound.
constexpr uint32_t kDefaultShaderMaterialUnit = 0;
constexpr uint32_t kDefaultShaderShadowUnit[2] = {1, 4};
// The unit at position n of the sequence 2, 3, 5, 6, 7, ...
constexpr uint32_t mglDefaultShaderSequenceUnit(uint32_t n) {
    return n < 2 ? n + 2 : n + 3;
}

// Texture kinds with a binding record of their own.
enum MGLDefaultShaderTextureKind : uint32_t {
    shaderTextureMaterial,
    shaderTextureEnvironment,
    shaderTextureRefraction,
    shaderTextureLuminous,
    shaderTextureAlpha,
    shaderTextureNormal,
    shaderTextureHeight,
    shaderTextureSpecular,
    shaderTextureVertex,
    shaderTextureKinds
};

class QGX_EXPORT MGLOpenGLDefaultShader : public MGLOpenGLShaderProgram {
    VSL_DECLARE_DYNAMIC(MGLOpenGLDefaultShader)
public:
    static constexpr uint32_t kLightSlots = 8;
    static constexpr uint32_t kMaxBones = 16;

    // Cached-state mark of a flag word never sent: BindMaterial(null) sets
    // the cached flags to all ones.
    static constexpr uint64_t kNoMaterialFlags = ~uint64_t(0);

    // One texture kind's binding.
    struct TextureBinding {
        int32_t nUnit = -1;  // -1: nothing bound
        GLenum nTarget = 0;
        MGLImageObject* pImage = nullptr;
        GLuint nTexture = 0;
        int32_t xOffset = 0, yOffset = 0;
        float baseSent[2] = {-1.0f, -1.0f};
        uint32_t nFilterKey = ~0u;  // the filter rule last applied
        bool bAlpha = false;        // the image has an alpha channel
    };

    // What BindMaterial compares to skip an unchanged material: the
    // surface attribute and the texture slots of the side drawn.
    struct CachedSide {
        S3DSurfaceAttribute attribute;
        MGLImageObject* pTexture[S3DMaterial::kTextureSlots] = {};
        uint32_t nTextureFlags[S3DMaterial::kTextureSlots] = {};
        float rApplication[S3DMaterial::kTextureSlots] = {};
        float rParameter[S3DMaterial::kTextureSlots] = {};
    };

    explicit MGLOpenGLDefaultShader(S3DRenderDevice* pDevice);
    ~MGLOpenGLDefaultShader() override;

    // ---- program and interface -------------------------------------------
    int DeclareUniform(const char16_t*, uint32_t, uint32_t) override { return -1; }
    // The base's store, then "max_light", "max_bone", "shadowmapping",
    // "morphing" and "instancing".
    int StoreProgramBinary(S3DShaderBinary* pBinary) override;
    // The base's load; then the parameters (defaults 8, 16, 2; morphing and
    // instancing on unless stored as 0) and the names.
    int LoadProgramBinary(S3DShaderBinary* pBinary, MGLShaderBuildListener* pListener) override;
    void ResetVertexState() override;
    void ReleaseVertexState() override;
    void EndDrawing() override;
    void SetPerspectiveMatrix(const float* pMatrix) override;
    void SetScreenParameter(float xCenter, float yCenter, float rFocal) override;
    // nFlags not 0: back side ("u_fpInverseNormal" -1).
    void SetModelViewMatrix(const float* pMatrix, int nFlags) override;
    virtual void BeginDrawing() {}
    virtual uint32_t GetReservedTextureUnitCount() { return 0; }
    virtual void SetCameraMatrix(const float* pMatrix);

    // Looks every name up; the number of uniforms found.
    uint32_t ResolveNames();
    // Makes the program current and puts every uniform at its default; 1
    // when the program was never linked or cannot be made current.
    int BeginUse();

    // The feature word [3] and the limits [5], [6], [7] of a custom-shader
    // definition record from the environment's OpenGL settings.
    static void FillDefaultFeatureSwitches(uint32_t* pDefinition);
    // The program for a shading flag: 0 unlit, 1 Gouraud, 2 Phong, from the
    // lit programs that exist.
    static int SelectProgramVariant(uint64_t nShadingFlag, bool bGouraud, bool bPhong);

    // Build parameters (fixed before the program is built).
    void SetBuildParameters(uint32_t nMaxLight, uint32_t nMaxBone, uint32_t nShadowMaps,
                            bool bMorphing, bool bInstancing, bool bVertexTexture = false);
    uint32_t GetMaxLight() const { return m_nMaxLight; }
    uint32_t GetMaxBone() const { return m_nMaxBone; }
    uint32_t GetShadowMapCount() const { return m_nShadowMaps; }
    bool IsMorphing() const { return m_bMorphing; }
    bool IsInstancing() const { return m_bInstancing; }
    bool IsVertexTextureMode() const { return m_bVertexTexture; }

    // The renderer's shading flag (two words), outline, face and depth mode.
    void SetShadingFlag(uint32_t nLow, uint32_t nHigh);
    void SetOutlineState(uint32_t rgbColor, float rWidth, float rBase);
    void SetFaceMode(uint32_t nMode);
    void SetDepthMode(uint32_t nMode);

    // ---- lights, fog, shadow maps and effects ------------------------------
    void SetLights(const S3DLightEntry* pEntries, uint32_t nCount);
    // pInverseCamera: 3x4 rows (rotation and translation).
    void SetShadowMap(uint32_t nSlot, const float* pInverseCamera, uint32_t nLightEntry,
                      MGLImageObject* pShadowImage, const MGLShadowMapParameters& params);
    void SetEffect(const S3DColorTransform* pEffect, uint32_t nTransparency);
    void SetOutline(float zView, bool bOn, const S3DColorTransform* pPaintEffect,
                    const S3DSurfaceAttribute* pSurface);
    void SetFog(bool bEnable, uint32_t rgbColor, float zNear, float zFar);

    // ---- material and textures ------------------------------------------------
    // The next free texture unit.
    uint32_t BindMaterial(S3DMaterial* pMaterial, bool bBackSide, uint32_t nClearLow = 0,
                          uint32_t nClearHigh = 0, uint32_t nAddLow = 0, uint32_t nAddHigh = 0);
    // A 2D image as the material texture, with no material; the source
    // rectangle's origin adds to the texture base. Null unbinds.
    GLuint BindImage(MGLImageObject* pImage, int32_t xSource, int32_t ySource, bool bSmooth,
                     bool bTiling);
    void SetGlobalEnvironment(MGLImageObject* pImage, uint32_t nTypeFlags, const float* pMatrix);
    void SetRefraction(MGLImageObject* pImage, uint32_t nTypeFlags, float rRatio);
    static void ApplyTextureFilter(bool bSmooth, bool bMipmapped, bool bTiling, GLenum nTarget);
    void UnbindTextureRecord(TextureBinding& binding, uint32_t nUnit);
    const TextureBinding& GetTextureBinding(uint32_t nKind) const { return m_textures[nKind]; }

    // ---- geometry ----------------------------------------------------------------
    // 3 without positions, else 0.
    int DrawPrimitiveList(uint32_t nFlags, uint32_t nKind, uint32_t nIndices, uint32_t nVertices,
                          const S3DFloatVector4* pPositions, const S3DFloatVector4* pNormals,
                          const float* pTexCoords, const S3DColorTransform* pColors,
                          const uint32_t* pIndices);
    // pModelView: the caller's 4x4 (rows). 1 when the buffer has no resource.
    int DrawVertexBuffer(const float* pModelView, const S3DColorTransform* pEffect,
                         uint32_t nTransparency, MGLOpenGLVertexBuffer* pBuffer,
                         uint32_t nFirstMesh, int32_t nEndMesh, uint32_t nInstances,
                         const float* pInstanceMatrices, const S3DColorTransform* pInstanceColors,
                         S3DVertexVariantBuffer* const* ppInstanceVariants = nullptr);
    void DisableAttributes();
    // Vertex-texture mode: binds a mesh's float texture on the first unit
    // after the reserved ones and sends its rows; false when the mesh has
    // no texture or it cannot be found on this context (the path is then
    // off for the draw).
    bool BindVertexTexture(MGLOpenGLVertexBuffer* pBuffer, uint32_t nMesh, bool bInstances);
    void UnbindVertexTexture();
    // The unit the vertex texture takes.
    uint32_t GetVertexTextureUnit() {
        return mglDefaultShaderSequenceUnit(GetReservedTextureUnitCount());
    }
    // 2D painting: client arrays (null disables).
    void BindPositions(const S3DFloatVector4* pPositions);
    void BindTextureCoords(const float* pTexCoords);
    void BindColours(const S3DColorTransform* pColors);

    // The level of the index list for a mesh at view depth z: 0 the full
    // list, else the reduced list level - 1.
    uint32_t SelectLevelOfDetail(const S3DRenderMesh* pMesh, float zView) const;

    // ---- state that tests and renderers read --------------------------------------
    int32_t GetAttributeLocation(uint32_t n) const { return m_nAttribute[n]; }
    int32_t GetUniformLocation(uint32_t n) const { return m_nUniform[n]; }
    const std::vector<int32_t>& GetLightSlotMap() const { return m_lightSlots; }
    uint32_t GetVertexMarks() const { return m_nVertexMarks; }
    MGLOpenGLContext* GetContext() const;

protected:
    // Cached uniform values: a bit pattern per uniform and a valid bit.
    bool Changed(uint32_t nUniform, uint64_t nValue);
    void Forget(uint32_t nUniform) { m_cacheValid[nUniform] = 0; }
    void ForgetAll();
    // Forgets the cached material, its uniforms and the raster state, so
    // that the next bind sends everything (a face or depth mode changed).
    void ForgetMaterial();
    void Uniform1i(uint32_t nUniform, int32_t n);
    void Uniform1f(uint32_t nUniform, float r);
    void Uniform2f(uint32_t nUniform, float a, float b);
    void Uniform3f(uint32_t nUniform, float a, float b, float c);
    void UniformMatrix4(uint32_t nUniform, const float* pRows);
    void UniformMatrix3Of4(uint32_t nUniform, const float* pRows4);
    // Cached forms.
    void CachedBool(uint32_t nUniform, bool b);
    void CachedInt(uint32_t nUniform, int32_t n);
    void CachedFloat(uint32_t nUniform, float r);
    void CachedColor(uint32_t nUniform, uint32_t rgb);
    void CachedVec2(uint32_t nUniform, float a, float b);
    // Strengths: resent when they move by 0.01 or more.
    void CachedStrength(uint32_t nUniform, float r);

    // Material helpers.
    void ApplyFaces(bool bBackSide, uint64_t nFlags);
    void ApplyDepth(uint64_t nFlags);
    void ApplyBlend(uint32_t nMode);
    // One kind's binder: the texture bound, or 0.
    GLuint BindTextureKind(uint32_t nKind, uint32_t nUnit, MGLImageObject* pImage, bool bOn,
                           uint64_t nFlags, int32_t xExtra, int32_t yExtra);
    void SetKindOff(uint32_t nKind);
    // Where the cube sampler waits while no cube texture is bound.
    int32_t GetCubeParkingUnit() const;
    void SetKindOn(uint32_t nKind, float rApply, float rParameter);
    uint32_t BindMaterialTextures(const S3DMaterial::Side* pSide, uint64_t nFlags,
                                  const S3DSurfaceAttribute& surface);

    // Geometry helpers.
    void SetAttribute(uint32_t nAttribute, GLint nSize, GLenum nType, GLboolean bNormalized,
                      GLsizei nStride, const void* pPointer, GLuint nDivisor);
    void DisableAttributeGroup(uint32_t nMark);
    void UnbindVertexBuffer();
    void BindInstanceAttributes(const void* pBase);
    void IssueDraw(GLenum nMode, uint32_t nCount, GLenum nIndexType, const void* pIndices,
                   uint32_t nInstances, bool bInstanced);
    void DrawClientIndexed(uint32_t nKind, uint32_t nIndices, const uint32_t* pIndices,
                           uint32_t nVertices, const S3DFloatVector4* pPositions,
                           const S3DFloatVector4* pNormals, const float* pTexCoords,
                           const S3DColorTransform* pColors, bool bInstanced);
    struct MeshDraw;
    bool BindMeshGeometry(MGLOpenGLVertexBuffer* pBuffer,
                          MGLOpenGLVertexBuffer::GLResource* pResource, uint32_t nMesh,
                          MeshDraw& draw, uint32_t nInstances, const float* pInstanceMatrices,
                          const S3DColorTransform* pInstanceColors,
                          S3DVertexVariantBuffer* const* ppInstanceVariants);
    void SetMeshAttributes(MGLOpenGLVertexBuffer::GLResource* pResource,
                           const MESH_GL_LAYOUT& layout, const MeshDraw& draw);
    void DrawMesh(const MeshDraw& draw, uint32_t nInstances, const float* pInstanceMatrices,
                  const S3DColorTransform* pInstanceColors,
                  S3DVertexVariantBuffer* const* ppInstanceVariants);
    // Writes a run of instances' morph weights and bone matrices into the
    // bound vertex texture and brings the texture up to date.
    void WriteVertexTextureInstances(const MeshDraw& draw, S3DVertexVariantBuffer* const* ppSources,
                                     uint32_t nCount);
    void UploadBones(const S3DRenderMesh* pMesh, uint32_t nBones);
    void UploadInstances(MGLOpenGLVertexBuffer::GLResource* pResource, uint32_t nCount,
                         const float* pMatrices, const S3DColorTransform* pColors);
    void UploadDeformedArrays(MGLOpenGLVertexBuffer* pBuffer, const MESH_GL_LAYOUT& layout,
                              bool bDeformed);

    mutable MGLOpenGLContext* m_pContext = nullptr;
    mutable bool m_bContextKnown = false;

    // Build parameters.
    uint32_t m_nMaxLight = 8;
    uint32_t m_nMaxBone = 16;
    uint32_t m_nShadowMaps = 2;
    bool m_bMorphing = true;
    bool m_bInstancing = false;
    bool m_bVertexTexture = false;

    int32_t m_nAttribute[kShaderAttributeCount];
    int32_t m_nUniform[kShaderUniformCount];

    // Cached-state record.
    uint64_t m_cacheValue[kShaderUniformCount] = {};
    uint8_t m_cacheValid[kShaderUniformCount] = {};
    const S3DSurfaceAttribute* m_pCachedSurface = nullptr;
    CachedSide m_cachedSide;
    uint64_t m_nCachedFlags = kNoMaterialFlags;
    bool m_bMaterialCached = false;
    uint32_t m_nEffectMul = 0xFFFFFF, m_nEffectAdd = 0, m_nEffectTransparency = 0;
    bool m_bEffectValid = false;
    uint32_t m_nVertexMarks = 0;  // 1 base, 2 morph, 4 << g bone group g, 0x40 instance

    // Transforms.
    float m_matPerspective[16];
    float m_matCamera[16];
    float m_matModelView[16];
    bool m_bBackSide = false;
    float m_xScreenCenter = 0.0f, m_yScreenCenter = 0.0f, m_rScreenDistance = 512.0f;

    // Lights and shadows.
    std::vector<int32_t> m_lightSlots;
    int32_t m_nShadowSlot[2] = {-1, -1};

    // Environment state.
    MGLImageObject* m_pEnvironmentImage = nullptr;
    uint32_t m_nEnvironmentType = 0;
    float m_matEnvironment[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    bool m_bEnvironmentMatrixSent = false;
    MGLImageObject* m_pRefractionImage = nullptr;
    uint32_t m_nRefractionType = 0;
    float m_rRefractionRatio = 0.0f;
    TextureBinding m_textures[shaderTextureKinds];

    // Shading-flag switches, outline, face and depth modes.
    bool m_bAllowSmoothing = true;
    bool m_bProtectDepth = false;
    bool m_bForceToon = false;
    bool m_bForceOutline = false;
    bool m_bNoOutline = false;
    bool m_bSurfaceOffset = false;
    bool m_bFullEmission = false;
    uint32_t m_rgbOutline = 0;
    float m_rOutlineWidth = 0.0f;
    float m_rOutlineBase = 1.0f;
    uint32_t m_nFaceMode = 0;
    uint32_t m_nDepthMode = 0;
    uint32_t m_nBlendTransparencyHint = 0;

    // Work arrays.
    std::vector<S3DFloatVector4> m_tangentWork;
    std::vector<S3DColorTransform> m_colorWork;
    std::vector<uint16_t> m_indexWork;
    std::vector<float> m_boneWork;
    std::vector<uint8_t> m_deformInputWork;
    S3DNormalWork m_normalCompute;
    uint8_t m_neutralInstance[MGLOpenGLVertexBuffer::kInstanceRecordBytes];
};

}  // namespace MirelGL
