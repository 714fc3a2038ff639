// The shared base of the paint contexts that keep their own state: target
// and depth images, viewport, the transform stack with its transparencies,
// the context's paint flags, and the mesh and triangle paints, which cut
// their work into triangles painted through DrawImage.
#pragma once

#include <cstdint>

#include "common/image/paint/mgl_paint_context_interface.h"
#include "platform/core/qgx_export.h"

namespace MirelGL {

class QGX_EXPORT MGLPaintParameterContext : public MGLPaintContextInterface {
    VSL_DECLARE_DYNAMIC(MGLPaintParameterContext)
public:
    MGLPaintParameterContext() = default;
    // Frees the stack; the images are the derived class's to let go.
    ~MGLPaintParameterContext() override;
    MGLPaintParameterContext(const MGLPaintParameterContext&) = delete;
    MGLPaintParameterContext& operator=(const MGLPaintParameterContext&) = delete;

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
    int DrawMesh(const MGLVector2D* pDstMesh, const MGLVector2D* pSrcMesh, uint32_t widthMesh,
                 uint32_t heightMesh, const MGLPaintParam& param, MGLImageObject* pSource,
                 const MGLRect* pClip) override;

    // Paints the part of the source inside pSrcTriangle onto pDstTriangle
    // (three points each); the result of DrawImage.
    virtual int DrawTriangle(const MGLVector2D* pDstTriangle, const MGLVector2D* pSrcTriangle,
                             const MGLPaintParam& param, MGLImageObject* pSource);

protected:
    struct TransformEntry {
        TransformEntry* pNext;
        MGLAffine affine;
        uint32_t nTransparency;
    };
    // The top of the stack, or null.
    const TransformEntry* Top() const { return m_pTransform; }

    MGLImageObject* m_pTargetImage = nullptr;
    MGLImageObject* m_pZBufferImage = nullptr;
    MGLRect m_rectViewPort{0, 0, 0, 0};
    TransformEntry* m_pTransform = nullptr;
    uint64_t m_nPaintFlags = 0;
};

}  // namespace MirelGL
