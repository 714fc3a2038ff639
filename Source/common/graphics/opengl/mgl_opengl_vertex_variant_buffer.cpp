// The OpenGL vertex variant buffer: variant enable flags and data into the
// shared buffer, then its mesh runs handed to the target.
#include "common/graphics/opengl/mgl_opengl_vertex_variant_buffer.h"

#include "common/graphics/opengl/mgl_opengl_vertex_buffer.h"

namespace MirelGL {

VSL_IMPLEMENT_DYNAMIC(MGLOpenGLVertexVariantBuffer, "MGLOpenGLVertexVariantBuffer",
                      S3DRenderVariantBuffer)

MGLOpenGLVertexVariantBuffer::MGLOpenGLVertexVariantBuffer(S3DRenderBuffer* pShared)
    : S3DRenderVariantBuffer(pShared) {}

MGLOpenGLVertexVariantBuffer::~MGLOpenGLVertexVariantBuffer() = default;

MGLOpenGLVertexBuffer* MGLOpenGLVertexVariantBuffer::GetSharedBuffer() const {
    S3DVertexBufferInterface* pInner = GetInnerBuffer();
    return pInner != nullptr ? vslDynamicCast<MGLOpenGLVertexBuffer>(pInner) : nullptr;
}

int MGLOpenGLVertexVariantBuffer::RenderBufferTo(S3DRenderBufferInterface* pTarget,
                                                 uint64_t nMaterialMask, uint32_t nFirst,
                                                 int32_t nEnd, uint32_t nInstances,
                                                 const float* pInstanceMatrices,
                                                 const S3DColorTransform* pInstanceColors) {
    MGLOpenGLVertexBuffer* pShared = GetSharedBuffer();
    if (pShared == nullptr) {
        return 1;
    }
    if (MGLOpenGLVertexBuffer::RunScope::IsHandingOn(this)) {
        // The target handed a run back: the variant goes into the shared
        // buffer, which draws its meshes one by one.
        return S3DRenderVariantBuffer::RenderBufferTo(
            pTarget, nMaterialMask, nFirst, nEnd, nInstances, pInstanceMatrices, pInstanceColors);
    }
    // A variant of the same shared buffer drawn on another thread is waited
    // for: both write the shared meshes' flags, materials and weights.
    pShared->WaitVariantDrawing();
    ApplyVariantTo(pShared, GetVariantData(), nFirst, nEnd);
    int nResult = 0;
    {
        // The variant stands for its shared buffer: a run of either handed
        // back is drawn mesh by mesh.
        MGLOpenGLVertexBuffer::RunScope scope(this);
        MGLOpenGLVertexBuffer::RunScope sharedScope(pShared);
        nResult = pShared->RenderMeshRunsTo(pTarget, this, nMaterialMask, nFirst, nEnd, nInstances,
                                            pInstanceMatrices, pInstanceColors);
    }
    pShared->LeaveVariantDrawing();
    return nResult;
}

void MGLOpenGLVertexVariantBuffer::ApplyVariantTo(MGLOpenGLVertexBuffer* pShared,
                                                  S3DVertexVariantBuffer* pVariantData,
                                                  uint32_t nFirst, int32_t nEnd) {
    auto* pVariant = vslDynamicCast<S3DRenderBuffer::VariantBuffer>(pVariantData);
    const uint32_t nCount = pShared->GetMeshCount();
    if (pVariant != nullptr && pVariant->m_records.size() == nCount) {
        for (uint32_t i = 0; i < nCount; ++i) {
            pShared->GetMesh(i)->bEnabled = pVariant->m_records[i].bEnabled;
        }
        // Materials, bones and morph weights too, so that a run the target
        // draws from the shared buffer itself shows this variant as well.
        const bool bToLast = nEnd < 0 || uint32_t(nEnd) < nFirst || uint32_t(nEnd) > nCount;
        pShared->ApplyVariantBuffer(pVariant, nFirst, bToLast ? -1 : nEnd);
    }
}

}  // namespace MirelGL
