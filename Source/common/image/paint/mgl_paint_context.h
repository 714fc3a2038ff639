// The paint context the engine hands out for software painting. It forwards
// every operation to a paint buffer it owns, resolving each image interface
// it is given (proxies, smart images) to the object that owns the pixels,
// and reports the target images its caller attached.
#pragma once

#include <cstdint>

#include "common/image/mgl_image.h"
#include "common/image/paint/mgl_paint_parameter_context.h"
#include "platform/core/qgx_export.h"

namespace MirelGL {

class QGX_EXPORT MGLPaintContext : public MGLPaintContextInterface {
public:
    QGX_EXPORT static VSLRuntimeClass m_RuntimeClass;
    const VSLRuntimeClass* GetRuntimeClass() const override;
    const char* GetClassName() const override;
    // Its own four classes; anything else is the inner context's answer.
    bool IsKindOf(const VSLRuntimeClass* pClass) const override;
    void* DynamicCast(const VSLRuntimeClass* pClass) override;

    // Creates and owns a paint buffer.
    MGLPaintContext();
    ~MGLPaintContext() override;
    MGLPaintContext(const MGLPaintContext&) = delete;
    MGLPaintContext& operator=(const MGLPaintContext&) = delete;

    MGLPaintParameterContext* GetInnerContext() const { return m_pContext; }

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

private:
    MGLImageObject* ResolveSource(MGLImageObject* pSource);

    MGLPaintParameterContext* m_pContext;
    bool m_fOwned;
    MGLImage m_imgTarget;
    MGLImage m_imgZBuffer;
    MGLImageObject* m_pTarget = nullptr;
    MGLImageObject* m_pZBuffer = nullptr;
};

}  // namespace MirelGL
