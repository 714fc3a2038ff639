// The render context that draws at once with OpenGL on the thread where
// the context is current: 3D primitive lists and vertex buffers through the
// context's default programs (or a custom shader), 2D painting as triangle
// fans and lists, into the window's frame buffer or into the textures of
// target images. Without shader programs it falls back to the
// fixed-function pipeline with vertex shading on the processor.
//
// Stereo views: view 0 draws into the right back buffer and view 1 into
// the left one when the context has stereo buffers; a context without them
// (every context the platform makes today) draws both into the back buffer,
// and stereo output goes through a display method or the effect shaders.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "common/graphics/opengl/mgl_opengl_api.h"
#include "common/graphics/opengl/mgl_opengl_frame_buffer.h"
#include "common/graphics/opengl/mgl_opengl_view_state.h"
#include "common/graphics/s3d/s3d_render_parameter_context.h"
#include "common/graphics/s3d/s3d_rendering_shader.h"
#include "platform/core/qgx_export.h"

namespace MirelGL {

class MGLOpenGLContext;
class MGLOpenGLDefaultShader;
class MGLOpenGLShaderProgram;
class MGLOpenGLRenderingContext;

class QGX_EXPORT S3DOpenGLDirectlyRenderer : public S3DRenderParameterContext {
    VSL_DECLARE_DYNAMIC(S3DOpenGLDirectlyRenderer)
public:
    // Blend states of 2D painting as the context remembers them; 1, 2 and 3
    // are the default program's own (copy, premultiplied, additive).
    enum : uint8_t {
        paintBlendCopy = 1,              // ONE, ZERO
        paintBlendPremultiplied = 2,     // ONE, ONE_MINUS_SRC_ALPHA
        paintBlendAdditive = 3,          // ONE, ONE
        paintBlendStraight = 0x10,       // SRC_ALPHA, ONE_MINUS_SRC_ALPHA
        paintBlendAlphaAdditive = 0x11,  // SRC_ALPHA, ONE
        paintBlendMultiply = 0x12,       // ZERO, SRC_COLOR
        paintBlendAlphaCopy = 0x13,      // SRC_ALPHA, ZERO
    };

    S3DOpenGLDirectlyRenderer();
    ~S3DOpenGLDirectlyRenderer() override;
    S3DOpenGLDirectlyRenderer(const S3DOpenGLDirectlyRenderer&) = delete;
    S3DOpenGLDirectlyRenderer& operator=(const S3DOpenGLDirectlyRenderer&) = delete;

    // ---- paint context ----------------------------------------------------------
    // The frame buffer's error (1) when the target's texture cannot be drawn
    // into; 3 for a null target.
    int AttachTargetImage(MGLImageObject* pTarget, MGLImageObject* pZBuffer,
                          const MGLRect* pViewPort) override;
    int DetachTargetImage() override;
    // 1 when glClear reports an error.
    int FillClearTarget(uint32_t argbColor, uint64_t nClearFlags) override;
    int FillRectangle(int32_t x, int32_t y, int32_t nWidth, int32_t nHeight, uint32_t argbColor,
                      double z, uint32_t nFlags) override;
    int FillPolygon(const MGLVector2D* pVertices, uint32_t nCount, uint32_t argbColor, double z,
                    uint32_t nFlags) override;
    // 3 when the image cannot be bound or a shaped paint has fewer than 3
    // vertices.
    int DrawImage(const MGLPaintParam& param, MGLImageObject* pSource,
                  const MGLRect* pClip) override;
    // 3 for an empty grid, no destination points or an image that cannot be
    // bound.
    int DrawMesh(const MGLVector2D* pDstMesh, const MGLVector2D* pSrcMesh, uint32_t widthMesh,
                 uint32_t heightMesh, const MGLPaintParam& param, MGLImageObject* pSource,
                 const MGLRect* pClip) override;
    int Flush() override;
    // Flush; a texture target drawn since the last finish is read back into
    // its image (and the depth image into its own).
    int Finish() override;

    // ---- render context -----------------------------------------------------------
    int SetTargetImageArray(MGLImageObject* const* pImages, uint32_t nCount) override;
    int SetProjectionScreen(const S3DProjectionScreen& screen, double rZoom,
                            double rDivisor) override;
    bool GetPerspectiveMatrix(float* pMatrix) override;
    void SetPerspectiveMatrix(uint32_t nView, const float* pMatrix, bool bEnable) override;
    void EnablePerspectiveMatrix(bool bEnable) override;
    void SetCamera(const double* pMatrix, const double* pPosition) override;
    void SetZClipRange(double rNear, double rFar) override;
    void SetLightEntries(const S3DLightEntry* pEntries, uint32_t nCount) override;
    int SetShadowMap(uint32_t nKey, MGLImageObject* pImage, const uint32_t* pParameter,
                     MGLImageObject* pSecondImage) override;
    void SetFog(uint32_t rgbColor, double rStart, double rEnd) override;
    void EnableFog(bool bEnable) override;
    void SetEnvironmentMappingImage(MGLImageObject* pImage, uint32_t nFlags) override;
    void SetEnvironmentMappingMatrix(const S3DFloatMatrix& matrix) override;
    void GetRenderingCapacity(S3DRenderingCapacity* pCapacity) override;
    int SelectParallaxView(int32_t nView) override;
    int Begin3DRenderer(uint64_t nFlags) override;
    int End3DRenderer(uint64_t nFlags) override;
    // The OpenGL context current on the calling thread, or null.
    SSystem::SObject* GetRenderDevice(uint32_t nFlags, uint32_t nReserved) override;
    // Always 1: the renderer draws with whatever context is current.
    int SetRenderDevice(SSystem::SObject* pDevice, uint32_t nReserved1,
                        uint32_t nReserved2) override;

    // ---- geometry sink --------------------------------------------------------------
    void SetShadingFlag(uint64_t nFlag) override;
    // Kept when it is an OpenGL custom shader, else none.
    int SetCustomShader(SSystem::SObject* pShader) override;
    SSystem::SObject* GetCustomShader() override;
    // The custom shader's parameter; 1 without a custom shader.
    int SetShaderParameter(const char16_t* pszName, uint32_t nType, const void* pValues,
                           uint32_t nCount) override;
    void SetOffsetBorderColor(uint32_t rgbColor) override;
    void SetOffsetBorderCoefficient(float r1, float r2) override;
    int SetOptionalFeature(uint32_t nFeature, uint32_t nArgument, const void* pRecord,
                           size_t nSize) override;
    int AddIndexedTriangleList(S3DMaterial* pMaterial, uint32_t nPrimitiveFlags,
                               uint32_t nTriangles, uint32_t nVertices,
                               const S3DFloatVector4* pPositions, const S3DFloatVector4* pNormals,
                               const float* pTexCoords, const S3DColorTransform* pColors,
                               const uint32_t* pIndices) override;
    int AddTriangleStrip(S3DMaterial* pMaterial, uint32_t nPrimitiveFlags, uint32_t nTriangles,
                         const S3DFloatVector4* pPositions, const S3DFloatVector4* pNormals,
                         const float* pTexCoords, const S3DColorTransform* pColors) override;
    // 3 without a material or positions.
    int AddIndexedPrimitiveList(S3DMaterial* pMaterial, uint32_t nPrimitiveFlags, uint32_t nKind,
                                uint32_t nIndices, uint32_t nVertices,
                                const S3DFloatVector4* pPositions, const S3DFloatVector4* pNormals,
                                const float* pTexCoords, const S3DColorTransform* pColors,
                                const uint32_t* pIndices) override;
    // An OpenGL vertex buffer, or a render variant buffer over one, is drawn
    // by the default program: a variant's data goes into the shared buffer
    // and its own instance list is drawn (after the given instances); any
    // other buffer draws itself into this renderer.
    int AddVertexBuffer(S3DMaterial* pMaterial, uint32_t nPrimitiveFlags,
                        S3DVertexBufferInterface* pBuffer, uint32_t nFirstMesh, int32_t nMeshes,
                        uint32_t nInstances, const float* pInstanceMatrices,
                        const S3DColorTransform* pInstanceColors) override;

    // ---- state the buffered renderer and tests read -------------------------------------
    bool IsDrawnSinceFinish() const { return m_bDrawn; }
    bool IsIn3DBlock() const { return m_bIn3D; }
    // Marks the renderer as outside a 3D block without touching OpenGL (a
    // replay on a context another renderer used).
    void Leave3DBlock() { m_bIn3D = false; }
    bool IsFlipped() const { return m_bFlipped; }
    // The program in use (a default program or the custom shader), null on
    // the fixed-function path.
    MGLOpenGLShaderProgram* GetCurrentProgram() const { return m_pProgram; }
    MGLOpenGLViewState& GetViewState() { return m_viewState; }
    MGLOpenGLFrameBuffer& GetFrameBuffer() { return m_frameBuffer; }
    // The stereo pair's images become the views' targets.
    void SetViewTargets(MGLImageObject* const* pTargets, MGLImageObject* const* pZBuffers);
    // The program chosen by the shading flag and the custom shader.
    void SelectProgram();
    // Draws the images and the meshes batched so far, each as one list.
    void FlushPaintBatch();
    void FlushImageBatch();
    void FlushMeshBatch();
    // Vertices waiting in the mesh batch.
    uint32_t GetBatchedMeshVertexCount() const { return m_nMeshBatchVertices; }
    // Images waiting in the batch.
    uint32_t GetBatchedImageCount() const { return m_nBatchQuads; }

protected:
    MGLOpenGLContext* CurrentContext() const;
    MGLOpenGLDefaultShader* DefaultProgram() const;
    void ApplyProjection();
    void ApplyCamera();
    void ApplyLights();
    void ApplyEnvironment();
    void ApplyOutline();
    void ApplyViewport();
    // The model-view of the matrix stack as 4 x 4 rows (the second row
    // negated when flipped).
    void ModelViewRows(float* pRows) const;

    // 2D painting steps.
    void SetPaintBlend(uint32_t nFlags);
    void SetPaintColour(uint32_t argbColor, uint32_t nTransparency);
    bool PlacePaintPoints(const MGLVector2D* pPoints, uint32_t nCount, uint32_t nFlags,
                          const MGLAffine* pAffine, double z);
    // The placed points into m_paintPoints; false when nothing is drawn.
    bool ComputePaintPoints(const MGLVector2D* pPoints, uint32_t nCount, uint32_t nFlags,
                            const MGLAffine* pAffine, double z);
    void BindPaintPoints(const S3DFloatVector4* pPoints, uint32_t nCount);
    void ComputePaintEffect(uint32_t argbColor, uint32_t nTransparency, bool bTextured,
                            S3DColorTransform* pEffect, uint32_t* pTransparency) const;
    // An unshaped image outside a 3D block joins the batch of images with
    // the same image and paint state.
    int BatchImage(const MGLPaintParam& param, MGLImageObject* pSource, const MGLRect* pClip);
    bool BindPaintTexture(float* pTexTransform, uint32_t* pFlags, MGLImageObject* pImage,
                          const MGLRect* pSource);
    void EndPaintPrimitives();
    void ReleasePaintVertices();
    void NoPaintMaterial();
    void BindPaintTexCoords(const float* pTexCoords, uint32_t nCount, const float* pTransform);

    // The fixed-function path.
    int DrawFixedPrimitives(S3DMaterial* pMaterial, uint32_t nKind, uint32_t nIndices,
                            uint32_t nVertices, const S3DFloatVector4* pPositions,
                            const S3DFloatVector4* pNormals, const float* pTexCoords,
                            const S3DColorTransform* pColors, const uint32_t* pIndices);
    void ResetFixed();

    MGLOpenGLRenderingContext* m_pFixed = nullptr;
    MGLOpenGLViewState m_viewState;
    MGLOpenGLFrameBuffer m_frameBuffer;
    bool m_bFrameBufferInUse = false;
    MGLImageObject* m_pTargetTextureImage = nullptr;
    MGLImageObject* m_pDepthTextureImage = nullptr;
    S3DRenderingShader m_vertexShader;
    MGLOpenGLShaderProgram* m_pProgram = nullptr;
    SSystem::SObject* m_pCustomShader = nullptr;
    uint64_t m_nShadingFlag = 0x400;
    bool m_bDrawn = false;
    bool m_bIn3D = false;
    bool m_bTextured = false;
    bool m_bFlipped = false;
    bool m_bLighting = false;
    bool m_bSmoothing = true;
    bool m_bPaintMatrices = false;  // camera and model-view are the 2D ones
    bool m_bPerspectiveApplied = false;
    float m_appliedPerspective[16] = {};
    // The fixed-function fog copy.
    uint32_t m_rgbFogCopy = 0;
    float m_rFogNearCopy = 0.0f;
    float m_rFogScaleCopy = 0.0f;
    bool m_bFogCopy = false;

    // The image batch: its key, quads (four points and four source points
    // each) and the index list, which only grows.
    struct PaintBatchKey {
        MGLImageObject* pImage = nullptr;
        uint32_t nFlags = 0;
        uint64_t nPaintFlags = 0;
        int32_t xSource = 0, ySource = 0;
        S3DColorTransform effect;
        uint32_t nTransparency = 0;
        bool operator==(const PaintBatchKey& o) const {
            return pImage == o.pImage && nFlags == o.nFlags && nPaintFlags == o.nPaintFlags &&
                   xSource == o.xSource && ySource == o.ySource &&
                   effect.m_rgbMul == o.effect.m_rgbMul && effect.m_rgbAdd == o.effect.m_rgbAdd &&
                   nTransparency == o.nTransparency;
        }
    };
    PaintBatchKey m_batchKey;
    // The mesh batch: unlit triangle lists with one material, model-view,
    // effect and raster state.
    static constexpr uint32_t kMeshBatchVertices = 1u << 20;
    struct MeshBatchKey {
        S3DMaterial* pMaterial = nullptr;
        uint32_t nFlags = 0;
        float rows[16] = {};
        S3DColorTransform effect;
        uint32_t nTransparency = 0;
        uint32_t nCulling = 0, nDepthTest = 0;
        bool bTexCoords = false, bColors = false;
        bool operator==(const MeshBatchKey& o) const {
            return pMaterial == o.pMaterial && nFlags == o.nFlags &&
                   std::memcmp(rows, o.rows, sizeof rows) == 0 &&
                   effect.m_rgbMul == o.effect.m_rgbMul && effect.m_rgbAdd == o.effect.m_rgbAdd &&
                   nTransparency == o.nTransparency && nCulling == o.nCulling &&
                   nDepthTest == o.nDepthTest && bTexCoords == o.bTexCoords && bColors == o.bColors;
        }
    };
    void DrawProgramList(MGLOpenGLDefaultShader* pProgram, const MeshBatchKey& key, uint32_t nKind,
                         uint32_t nCount, uint32_t nVertices, const S3DFloatVector4* pPositions,
                         const S3DFloatVector4* pNormals, const float* pTexCoords,
                         const S3DColorTransform* pColors, const uint32_t* pIndices);
    MeshBatchKey m_meshBatchKey;
    uint32_t m_nMeshBatchVertices = 0;
    std::vector<S3DFloatVector4> m_meshBatchPositions;
    std::vector<float> m_meshBatchTexCoords;
    std::vector<S3DColorTransform> m_meshBatchColors;
    std::vector<uint32_t> m_meshBatchIndices;
    MGLImageObject* m_pBatchImage = nullptr;
    uint32_t m_nBatchQuads = 0;
    uint32_t m_nBatchIndexedQuads = 0;
    std::vector<S3DFloatVector4> m_batchPoints;
    std::vector<float> m_batchTexCoords;
    std::vector<uint32_t> m_batchIndices;

    // Work arrays.
    std::vector<S3DFloatVector4> m_paintPoints;
    std::vector<float> m_paintTexCoords;
    std::vector<uint32_t> m_meshIndices;
    std::vector<S3DColorTransform> m_neutralColours;
    std::vector<S3DColorTransform> m_fillColours;
    std::vector<S3DFloatVector4> m_transformedPositions;
    std::vector<S3DFloatVector4> m_transformedNormals;
    std::vector<S3DFloatVector4> m_computedNormals;
    std::vector<S3DShaderColorPair> m_shadedColours;
    std::vector<S3DLightEntry> m_lightList;
    // A variant buffer's instances: the variant each one shows, its matrix
    // (16 floats) and its colours.
    std::vector<S3DVertexVariantBuffer*> m_variantObjects;
    std::vector<float> m_variantMatrices;
    std::vector<S3DColorTransform> m_variantColours;
};

}  // namespace MirelGL
