// The render context the rest of the engine holds when it does not care which
// renderer draws. S3DRenderContext forwards every operation to an inner
// render context (made by itself, or given with an ownership flag), hands the
// inner context the image objects under any forwarding image it is given, and
// returns the target images it was given unchanged.
//
// CreateRenderContext makes an inner context of a chosen kind:
//   0, 1 and every kind above 3: a standard software render context;
//   2: the buffered software renderer, 3: the buffered OpenGL renderer.
// Kinds 2 and 3 are served through hooks installed with
// s3dSetRenderContextMaker: kind 2's hook is the buffered software renderer
// from the start; kind 3's is installed by the OpenGL back end. A kind whose
// hook is removed or not installed gives null, as it does when such a
// renderer cannot be made.
#pragma once

#include <cstdint>

#include "common/image/mgl_image.h"
#include "common/graphics/s3d/s3d_render_interfaces.h"

namespace MirelGL {

class QGX_EXPORT S3DRenderContext : public S3DRenderContextInterface {
public:
    QGX_EXPORT static VSLRuntimeClass m_RuntimeClass;
    const VSLRuntimeClass* GetRuntimeClass() const override;
    const char* GetClassName() const override;
    // Its own record and its bases'; otherwise the inner context's answer.
    bool IsKindOf(const VSLRuntimeClass* pClass) const override;
    // Its own and its bases' records; any other goes to the inner context.
    void* DynamicCast(const VSLRuntimeClass* pClass) override;

    // Creates and owns a standard render context.
    S3DRenderContext();
    // Wraps pInner; deletes it on destruction only when bOwn is set.
    S3DRenderContext(S3DRenderContextInterface* pInner, bool bOwn);
    ~S3DRenderContext() override;
    S3DRenderContext(const S3DRenderContext&) = delete;
    S3DRenderContext& operator=(const S3DRenderContext&) = delete;

    S3DRenderContextInterface* GetInnerContext() const { return m_pInner; }
    // The inner context draws through the given OpenGL context (the two words
    // are reserved, 0): 0 attached, 1 the inner context takes none, 3 not an
    // OpenGL context.
    int AttachOpenGLContext(SSystem::SObject* pGLContext, uint32_t nReserved1 = 0,
                            uint32_t nReserved2 = 0);

    // Paint context.
    MGLImageObject* GetTargetImage() override;
    MGLImageObject* GetTargetZBuffer() override;
    int GetViewPort(MGLRect* pViewPort) override;
    int AttachTargetImage(MGLImageObject* pTarget, MGLImageObject* pZBuffer,
                          const MGLRect* pViewPort) override;
    int DetachTargetImage() override;
    int AddTransformation(const MGLAffine& a, uint32_t nTransparency) override;
    int SetTransformation(const MGLAffine& a, uint32_t nTransparency) override;
    int CurrentAffine(MGLAffine* pAffine) override;
    uint32_t CurrentTransparency() override;
    int PushTransformation() override;
    int PopTransformation() override;
    int ResetTransformation() override;
    void SetPaintFlags(uint64_t nFlags) override;
    uint64_t GetPaintFlags() override;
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
    int SetTargetImageArray(MGLImageObject* const* pImages, uint32_t nCount) override;
    MGLImageObject* const* GetTargetImageArray(uint32_t* pCount) override;
    int SetProjectionScreen(const S3DProjectionScreen& screen, double rZoom,
                            double rDivisor) override;
    int GetProjectionScreen(S3DProjectionScreen* pScreen, double* pZoom, double* pDivisor) override;
    bool GetPerspectiveMatrix(float* pMatrix) override;
    void SetPerspectiveMatrix(uint32_t nView, const float* pMatrix, bool bEnable) override;
    void EnablePerspectiveMatrix(bool bEnable) override;
    void SetCamera(const double* pMatrix, const double* pPosition) override;
    void GetCamera(double* pMatrix, double* pPosition) override;
    bool IsSphereInView(const double* pCenter, double rRadius) override;
    // Computed here from the forwarded view port, projection, camera and
    // transformation.
    bool ProjectPoint(double* pScreen, const double* pPoint, double rLimit) override;
    void SetParallax(double rSeparation, double rConvergence, double rCenterShift) override;
    double GetParallax() override;
    void SetZClipRange(double rNear, double rFar) override;
    void SetLightEntries(const S3DLightEntry* pEntries, uint32_t nCount) override;
    int SetShadowMap(uint32_t nKey, MGLImageObject* pImage, const uint32_t* pParameter,
                     MGLImageObject* pSecondImage) override;
    void SetFog(uint32_t rgbColor, double rStart, double rEnd) override;
    void EnableFog(bool bEnable) override;
    void SetRayTracingParameter(const S3DRayTracingParameter& param) override;
    void SetEnvironmentMappingImage(MGLImageObject* pImage, uint32_t nFlags) override;
    void SetEnvironmentMappingMatrix(const S3DFloatMatrix& matrix) override;
    void GetRenderingCapacity(S3DRenderingCapacity* pCapacity) override;
    int32_t CurrentParallaxView() override;
    int SelectParallaxView(int32_t nView) override;
    int SetRenderingBufferSize(uint32_t nVertices) override;
    int Begin3DRenderer(uint64_t nFlags) override;
    int End3DRenderer(uint64_t nFlags) override;
    SSystem::SObject* GetRenderDevice(uint32_t nFlags, uint32_t nReserved) override;
    int SetRenderDevice(SSystem::SObject* pDevice, uint32_t nReserved1,
                        uint32_t nReserved2) override;

    // Geometry sink.
    void SetShadingFlag(uint64_t nFlag) override;
    uint64_t GetShadingFlag() override;
    int SetCustomShader(SSystem::SObject* pShader) override;
    SSystem::SObject* GetCustomShader() override;
    int AddMatrixTransformation(const double* pMatrix, const double* pOffset,
                                const S3DColorTransform* pColor, uint32_t nTransparency) override;
    int SetMatrixTransformation(const double* pMatrix, const double* pOffset,
                                const S3DColorTransform* pColor, uint32_t nTransparency) override;
    int GetMatrixTransformation(double* pMatrix, double* pOffset, S3DColorTransform* pColor,
                                uint32_t* pTransparency) override;
    int SetShaderParameter(const char16_t* pszName, uint32_t nType, const void* pValues,
                           uint32_t nCount) override;
    int ClearShaderParameters() override;
    void SetOffsetBorderColor(uint32_t rgbColor) override;
    void SetOffsetBorderCoefficient(float r1, float r2) override;
    int SetOptionalFeature(uint32_t nFeature, uint32_t nArgument, const void* pRecord,
                           size_t nSize) override;
    int GetOptionalFeature(uint32_t nFeature, uint32_t nArgument, void* pRecord,
                           size_t nSize) override;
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
    // Hands the inner context the buffer that holds the geometry.
    int AddVertexBuffer(S3DMaterial* pMaterial, uint32_t nPrimitiveFlags,
                        S3DVertexBufferInterface* pBuffer, uint32_t nFirstMesh, int32_t nMeshes,
                        uint32_t nInstances, const float* pInstanceMatrices,
                        const S3DColorTransform* pInstanceColors) override;
    void AttachObject(SSystem::SObject* pObject) override;

protected:
    S3DRenderContextInterface* m_pInner;
    bool m_bOwnsInner;
    MGLImage m_targetProxy;
    MGLImage m_zBufferProxy;
    MGLImageObject* m_pAttachedTarget = nullptr;
    MGLImageObject* m_pAttachedZBuffer = nullptr;
};

// Kinds of CreateRenderContext.
enum : uint32_t {
    s3dRenderContextStandard = 0,
    s3dRenderContextStandard1 = 1,
    s3dRenderContextBufferedSoftware = 2,
    s3dRenderContextBufferedOpenGL = 3,
};

// A maker of an inner context for a factory kind; null when the renderer
// cannot be made.
using PFN_S3D_RENDER_CONTEXT_MAKER = S3DRenderContextInterface* (*)();

// Installs (or with null removes) the maker of kind 2 or 3 and returns the
// previous one; other kinds are not hookable and give null without change.
QGX_EXPORT PFN_S3D_RENDER_CONTEXT_MAKER
s3dSetRenderContextMaker(uint32_t nKind, PFN_S3D_RENDER_CONTEXT_MAKER pfnMaker);

// A new context owned by the caller, or null (out of memory, or a kind whose
// renderer cannot be made).
QGX_EXPORT S3DRenderContextInterface* CreateRenderContext(uint32_t nKind);

// Hands a render context an OpenGL context to draw through: 0 when attached,
// 1 when the render context takes no OpenGL context, 3 when the object is not
// an OpenGL context. The OpenGL back end installs the attacher; without it
// nothing is an OpenGL context.
using PFN_S3D_OPENGL_ATTACHER = int (*)(S3DRenderContextInterface* pContext,
                                        SSystem::SObject* pGLContext);
QGX_EXPORT PFN_S3D_OPENGL_ATTACHER s3dSetOpenGLContextAttacher(PFN_S3D_OPENGL_ATTACHER pfn);
QGX_EXPORT int s3dAttachOpenGLContext(S3DRenderContextInterface* pContext,
                                      SSystem::SObject* pGLContext);

}  // namespace MirelGL
