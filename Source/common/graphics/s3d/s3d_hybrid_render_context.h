// A render-context facade that serves a frame from two contexts: 2D
// painting goes to a secondary 2D paint context while no 3D pass is open,
// and everything between Begin3DRenderer and End3DRenderer goes to its own
// standard render context, the target images handed from one to the other
// at the pass boundaries.
//
// Routing: a call goes to the secondary paint context when no 3D pass is
// open, a secondary paint context exists and the targets are not device
// targets (images whose buffer flags have bufferOnDevice, 0x100); otherwise
// to the 3D context, exactly as the facade over it. Transformations and
// paint flags go to both.
//
// A frame: attach the targets (to the paint side), paint 2D,
// Begin3DRenderer (the targets move to the 3D side), draw 3D,
// End3DRenderer (they move back), paint 2D, detach.
#pragma once

#include <cstdint>

#include "common/graphics/s3d/s3d_render_context.h"

namespace MirelGL {

class QGX_EXPORT S3DHybridRenderContext : public S3DRenderContext {
public:
    QGX_EXPORT static VSLRuntimeClass m_RuntimeClass;
    const VSLRuntimeClass* GetRuntimeClass() const override;
    const char* GetClassName() const override;
    // Its own record; else the facade's answer (which asks the 3D context);
    // else the secondary paint context's.
    bool IsKindOf(const VSLRuntimeClass* pClass) const override;
    void* DynamicCast(const VSLRuntimeClass* pClass) override;

    // The buffer flag of images that live only on the device.
    static constexpr uint32_t kDeviceTargetFlag = 0x100;

    // Owns a new standard render context; no secondary paint context.
    S3DHybridRenderContext();
    ~S3DHybridRenderContext() override;

    // Installs the secondary paint context and takes it over: once, before
    // the first frame (no target attached). 0; 1 (the context stays the
    // caller's) when one is installed already, a target is attached or
    // pContext is null.
    int SetSecondaryPaintContext(MGLPaintContextInterface* pContext);
    MGLPaintContextInterface* GetSecondaryPaintContext() const { return m_pPaint; }
    bool Is3DPassOpen() const { return m_b3DOpen; }
    bool HasDeviceTargets() const { return m_bDeviceTargets; }

    // Paint context.
    MGLImageObject* GetTargetImage() override;
    MGLImageObject* GetTargetZBuffer() override;
    int GetViewPort(MGLRect* pViewPort) override;
    int AttachTargetImage(MGLImageObject* pTarget, MGLImageObject* pZBuffer,
                          const MGLRect* pViewPort) override;
    int DetachTargetImage() override;
    int AddTransformation(const MGLAffine& a, uint32_t nTransparency) override;
    int SetTransformation(const MGLAffine& a, uint32_t nTransparency) override;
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
    int Begin3DRenderer(uint64_t nFlags) override;
    int End3DRenderer(uint64_t nFlags) override;

private:
    bool RoutesToPaint() const { return !m_b3DOpen && m_pPaint != nullptr && !m_bDeviceTargets; }
    // The image objects of the stored targets attached to the 3D context.
    int Attach3D();

    bool m_b3DOpen = false;
    bool m_bDeviceTargets = false;
    bool m_bClipGiven = false;
    MGLPaintContextInterface* m_pPaint = nullptr;
    MGLRect m_clip = {0, 0, 0, 0};
    MGLImageObject* m_pStoredTarget = nullptr;
    MGLImageObject* m_pStoredZBuffer = nullptr;
};

}  // namespace MirelGL
