// The state shared by every render context: targets and viewport, the one
// transformation stack of 2D paint and 3D geometry, paint flags, render
// state, projection, camera, parallax, z clip range, lights, shadow maps,
// fog, ray-tracing parameter and environment maps. It draws nothing itself:
// back ends derive from it, implement the drawing operations and read the
// state through the non-virtual operations.
//
// The two parallax rotations (GetModelViewTransform for a context that draws
// an eye itself, ApplyParallaxCamera for a context that hands an eye's camera
// to another) turn in opposite senses for the same view; no caller applies
// both to one frame.
#pragma once

#include <cstdint>

#include "common/graphics/s3d/s3d_render_interfaces.h"
#include "common/system/s_array.h"

namespace MirelGL {

class QGX_EXPORT S3DRenderParameterContext : public S3DRenderContextInterface {
    VSL_DECLARE_DYNAMIC(S3DRenderParameterContext)
public:
    // The deepest transformation stack; a push beyond it returns 1.
    static constexpr uint32_t kMaxTransformationDepth = 65536;

    S3DRenderParameterContext();
    ~S3DRenderParameterContext() override;
    S3DRenderParameterContext(const S3DRenderParameterContext&) = delete;
    S3DRenderParameterContext& operator=(const S3DRenderParameterContext&) = delete;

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
    // Two triangles per cell through DrawImage, each polygon-shaped by its
    // source points (paintPolygonShaped) and without a source clip; all but
    // the last drawn one with paintDelayable | paintOrderNoCare. Cells whose
    // source triangle is degenerate (|det| <= 1e-8) are skipped. 3 without
    // an image or for a grid above 2^28 points.
    int DrawMesh(const MGLVector2D* pDstMesh, const MGLVector2D* pSrcMesh, uint32_t widthMesh,
                 uint32_t heightMesh, const MGLPaintParam& param, MGLImageObject* pSource,
                 const MGLRect* pClip) override;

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
    // The image triangle through DrawImage with the caller's flags and
    // paintPolygonShaped, shaped by the source triangle; 1 (and nothing
    // drawn) for a degenerate source triangle.
    virtual int DrawImageTriangle(const MGLVector2D* pDst, const MGLVector2D* pSrc,
                                  const MGLPaintParam& param, MGLImageObject* pSource);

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
    // Not kept: 1; 3 for a type above 8.
    int SetShaderParameter(const char16_t* pszName, uint32_t nType, const void* pValues,
                           uint32_t nCount) override;
    int ClearShaderParameters() override;
    void SetOffsetBorderColor(uint32_t rgbColor) override;
    void SetOffsetBorderCoefficient(float r1, float r2) override;
    int SetOptionalFeature(uint32_t nFeature, uint32_t nArgument, const void* pRecord,
                           size_t nSize) override;
    int GetOptionalFeature(uint32_t nFeature, uint32_t nArgument, void* pRecord,
                           size_t nSize) override;
    void AttachObject(SSystem::SObject* pObject) override;

    // For the back ends.
    void GetModelViewTransform(double* pMatrix, double* pOffset) const;
    bool GetPaintTransform(MGLAffine* pAffine) const;
    bool GetPaintColorEffect(S3DColorTransform* pColor) const;
    uint32_t GetPaintTransparency(uint32_t nTransparency) const;
    void ApplyPaintTransformation(double rZOrder, S3DRenderBufferInterface* pSink,
                                  uint64_t nPaintFlags) const;
    void ApplyParallaxCamera(S3DRenderContextInterface* pTarget, int32_t nView) const;
    void CopyParametersTo(S3DRenderContextInterface* pTarget);
    static bool RenderStateEquals(const S3DRenderState& a, const S3DRenderState& b);

    // The number of nodes on the transformation stack.
    uint32_t GetTransformationDepth() const { return m_nDepth; }

protected:
    // The ambient lights as the one entry the back ends light with (their
    // summed colour at strength 1).
    S3DLightEntry AmbientLightEntry() const {
        S3DLightEntry e;
        e.nKind = s3dLightAmbient;
        e.rgbColor = m_rgbAmbient & 0xFFFFFF;
        e.rStrength = 1.0f;
        return e;
    }

    // The prepared sphere test is rebuilt (through GetViewPort,
    // GetProjectionScreen, GetCamera and GetMatrixTransformation) on the
    // next IsSphereInView. Every setter of the viewport, projection screen,
    // camera, z range and transformation stack calls it; a back end whose
    // view getters change by other ways calls it too.
    void InvalidateSphereCuller() { m_bCullerStale = true; }

    struct TransformNode {
        TransformNode* pNext;
        MGLAffine affine;
        double matrix[9];
        double offset[3];
        S3DColorTransform color;
        uint32_t nTransparency;
        S3DRenderState saved;
    };
    TransformNode* TakeNode();
    void FreeNodes();
    static void PoisonFreeNode(TransformNode* p);

    MGLImageObject* m_pTarget = nullptr;
    MGLImageObject* m_pZBuffer = nullptr;
    MGLRect m_rectViewPort = {0, 0, 0, 0};
    bool m_bViewTargets = false;
    MGLImageObject* m_pViewTarget[2] = {nullptr, nullptr};
    MGLImageObject* m_pViewZBuffer[2] = {nullptr, nullptr};
    SSystem::SArray<MGLImageObject*> m_arrayTargets;
    TransformNode* m_pTop = nullptr;
    TransformNode* m_pFree = nullptr;
    uint32_t m_nDepth = 0;
    uint64_t m_nPaintFlags = paintSmoothStretch;
    S3DProjectionScreen m_screen;
    double m_rZoom = 1.0;
    double m_rDivisor = 1.0;
    float m_xBaseCenter = 320.0f;
    bool m_bPerspective = false;
    float m_perspective[2][16] = {};
    double m_camera[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    double m_cameraPosition[3] = {0, 0, 0};
    double m_rSeparation = 0.0;
    double m_rConvergence = 1.0;
    double m_rCenterShift = 0.0;
    double m_rNear = 10.0;
    double m_rFar = 100000.0;
    SSystem::SArray<S3DLightEntry> m_arrayDirectional;
    SSystem::SArray<S3DLightEntry> m_arrayPoint;
    SSystem::SArray<S3DLightEntry> m_arrayFogLight;
    uint32_t m_rgbAmbient = 0;
    uint32_t m_rgbAmbientMultiplier = 0xFFFFFF;
    SSystem::SArray<S3DShadowMapEntry> m_arrayShadow;
    bool m_bFog = false;
    uint32_t m_rgbFog = 0;
    double m_rFogStart = 0.0;
    double m_rFogEnd = 0.0;
    S3DRenderState m_state;
    S3DRayTracingParameter m_rayTracing;
    S3DEnvironmentMap m_environment[2];
    bool m_bFeatureSwitch = false;
    int32_t m_nView = -1;
    SSystem::SArray<SSystem::SObject*> m_arrayAttached;
    // The sphere test prepared for the current view; rebuilt by the next
    // IsSphereInView once m_bCullerStale is set.
    S3DSphereCuller m_culler{S3DViewState()};
    bool m_bCullerStale = true;
};

}  // namespace MirelGL
