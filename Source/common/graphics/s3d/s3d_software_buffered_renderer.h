// The render context of factory kind 2: a buffered render context whose
// recorded frames are replayed into a software renderer kept inside it.
//
// 3D geometry is recorded and replayed into the inner renderer at Flush,
// Finish and detach; 2D painting goes to the inner renderer at once, after
// any recorded content has been replayed when something is pending, so that
// the order of painting is kept; every setting is kept here and handed to
// the inner renderer as well.
#pragma once

#include <cstdint>

#include "common/graphics/s3d/s3d_render_buffered_context.h"
#include "common/graphics/s3d/s3d_software_renderer.h"

namespace MirelGL {

class QGX_EXPORT S3DSoftwareBufferedRenderer : public S3DRenderBufferedContext {
    VSL_DECLARE_DYNAMIC(S3DSoftwareBufferedRenderer)
public:
    S3DSoftwareBufferedRenderer();
    ~S3DSoftwareBufferedRenderer() override;
    S3DSoftwareBufferedRenderer(const S3DSoftwareBufferedRenderer&) = delete;
    S3DSoftwareBufferedRenderer& operator=(const S3DSoftwareBufferedRenderer&) = delete;

    // Paint context.
    int AttachTargetImage(MGLImageObject* pTarget, MGLImageObject* pZBuffer,
                          const MGLRect* pViewPort) override;
    // Replays what was recorded and finishes the inner renderer first.
    int DetachTargetImage() override;
    void SetPaintFlags(uint64_t nFlags) override;
    int FillClearTarget(uint32_t argbColor, uint64_t nClearFlags) override;
    int FillRectangle(int32_t x, int32_t y, int32_t nWidth, int32_t nHeight, uint32_t argbColor,
                      double z, uint32_t nFlags) override;
    int FillPolygon(const MGLVector2D* pVertices, uint32_t nCount, uint32_t argbColor, double z,
                    uint32_t nFlags) override;
    int DrawImage(const MGLPaintParam& param, MGLImageObject* pSource,
                  const MGLRect* pClip) override;
    int DrawMesh(const MGLVector2D* pDstMesh, const MGLVector2D* pSrcMesh, uint32_t widthMesh,
                 uint32_t heightMesh, const MGLPaintParam& param, MGLImageObject* pSource,
                 const MGLRect* pClip) override;
    int Flush() override;
    int Finish() override;

    // Render context.
    int SetProjectionScreen(const S3DProjectionScreen& screen, double rZoom,
                            double rDivisor) override;
    void SetCamera(const double* pMatrix, const double* pPosition) override;
    void SetParallax(double rSeparation, double rConvergence, double rCenterShift) override;
    void SetZClipRange(double rNear, double rFar) override;
    // The inner renderer's only.
    void SetLightEntries(const S3DLightEntry* pEntries, uint32_t nCount) override;
    int SetShadowMap(uint32_t nKey, MGLImageObject* pImage, const uint32_t* pParameter,
                     MGLImageObject* pSecondImage) override;
    void SetFog(uint32_t rgbColor, double rStart, double rEnd) override;
    void EnableFog(bool bEnable) override;
    void SetRayTracingParameter(const S3DRayTracingParameter& param) override;
    void SetEnvironmentMappingImage(MGLImageObject* pImage, uint32_t nFlags) override;
    void SetEnvironmentMappingMatrix(const S3DFloatMatrix& matrix) override;
    // The inner renderer's, with 3 or-ed into word 0.
    void GetRenderingCapacity(S3DRenderingCapacity* pCapacity) override;
    int SetRenderingBufferSize(uint32_t nVertices) override;
    int Begin3DRenderer(uint64_t nFlags) override;
    int End3DRenderer(uint64_t nFlags) override;
    SSystem::SObject* GetRenderDevice(uint32_t nFlags, uint32_t nReserved) override;

    // Geometry sink.
    void SetShadingFlag(uint64_t nFlag) override;
    void SetOffsetBorderColor(uint32_t rgbColor) override;
    void SetOffsetBorderCoefficient(float r1, float r2) override;
    int AddIndexedTriangleList(S3DMaterial* pMaterial, uint32_t nPrimitiveFlags,
                               uint32_t nTriangles, uint32_t nVertices,
                               const S3DFloatVector4* pPositions, const S3DFloatVector4* pNormals,
                               const float* pTexCoords, const S3DColorTransform* pColors,
                               const uint32_t* pIndices) override;
    int AddTriangleStrip(S3DMaterial* pMaterial, uint32_t nPrimitiveFlags, uint32_t nTriangles,
                         const S3DFloatVector4* pPositions, const S3DFloatVector4* pNormals,
                         const float* pTexCoords, const S3DColorTransform* pColors) override;
    int AddIndexedPrimitiveList(S3DMaterial* pMaterial, uint32_t nPrimitiveFlags, uint32_t nKind,
                                uint32_t nIndices, uint32_t nVertices,
                                const S3DFloatVector4* pPositions, const S3DFloatVector4* pNormals,
                                const float* pTexCoords, const S3DColorTransform* pColors,
                                const uint32_t* pIndices) override;
    int AddVertexBuffer(S3DMaterial* pMaterial, uint32_t nPrimitiveFlags,
                        S3DVertexBufferInterface* pBuffer, uint32_t nFirstMesh, int32_t nMeshes,
                        uint32_t nInstances, const float* pInstanceMatrices,
                        const S3DColorTransform* pInstanceColors) override;

    // Vector drawing: points and lines are painted as fills are (replay
    // first when something is pending, the transformation handed over); the
    // fill setters go to the inner renderer.
    int DrawPoints(const MGLVector2D* pPoints, uint32_t nCount, uint32_t argbColor, double z,
                   uint32_t nFlags) override;
    int DrawThinLines(const MGLVector2D* pLines, uint32_t nLines, uint32_t argbColor, double z,
                      uint32_t nFlags) override;
    int SetSolidFill() override;
    int SetLinearGradient(float x0, float y0, float x1, float y1, const uint32_t* pColors,
                          uint32_t nCount) override;
    int SetConicGradient(float xCenter, float yCenter, float radStart, const uint32_t* pColors,
                         uint32_t nCount) override;

    S3DSoftwareRenderer& GetInnerRenderer() { return m_inner; }
    // Something was recorded that 2D painting must not overtake.
    bool IsPending() const { return m_bPending; }

private:
    // Replays the recorded frames into the inner renderer unless idle.
    void ReplayFrames();
    // Flush when pending, then the current affine and transparency become
    // the inner renderer's.
    void PrepareInnerPaint();

    S3DSoftwareRenderer m_inner;
    bool m_bPending = false;
};

// The maker of factory kind 2 (installed by default).
QGX_EXPORT S3DRenderContextInterface* s3dMakeSoftwareBufferedRenderer();

}  // namespace MirelGL
