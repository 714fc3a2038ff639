/*
 * Lets one shared render buffer be drawn with a separate set of bone matrices, morphing weights,
 * mesh switches and materials for each user. Those settings go to a variant object made by the
 * shared buffer at construction, and they reach the shared meshes only while RenderBufferTo runs,
 * between the wait for other variants and the leave call. The instance list is kept apart from
 * this, in three parallel arrays indexed by instance number.
 */
#include "common/graphics/s3d/s3d_render_variant_buffer.h"

#include <cstring>

VSL_IMPLEMENT_DYNAMIC(MirelGL::S3DRenderVariantBuffer, "MirelGL::S3DRenderVariantBuffer",
                      MirelGL::S3DVertexBuffer)

namespace MirelGL {

namespace {

const float kIdentity4[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

}  // namespace

// Without a shared buffer there is no variant either, so the forwarding methods below check for
// null and report failure, zero, false or null.
S3DRenderVariantBuffer::S3DRenderVariantBuffer(S3DRenderBuffer* pShared)
    : S3DVertexBuffer(pShared, false),
      m_pShared(pShared),
      m_pVariant(pShared != nullptr ? pShared->CreateVariantBuffer() : nullptr) {}

// The variant is owned here and deleted; the shared buffer is not deleted by this body.
S3DRenderVariantBuffer::~S3DRenderVariantBuffer() {
    delete m_pVariant;
    m_pVariant = nullptr;
    m_matrices.FreeStorage();
    m_colors.FreeStorage();
    m_numbers.FreeStorage();
}

int S3DRenderVariantBuffer::RenderBufferTo(S3DRenderBufferInterface* pTarget,
                                           uint64_t nMaterialMask, uint32_t nFirst, int32_t nEnd,
                                           uint32_t nInstances, const float* pInstanceMatrices,
                                           const S3DColorTransform* pInstanceColors) {
    // With nothing shared, the base class draws this object's own content.
    if (m_pShared == nullptr) {
        return S3DVertexBuffer::RenderBufferTo(pTarget, nMaterialMask, nFirst, nEnd, nInstances,
                                               pInstanceMatrices, pInstanceColors);
    }
    // A variant drawn on another thread at the same time is waited for: its
    // data and ours go into the same meshes.
    m_pShared->WaitVariantDrawing();
    // Applied anew for every draw, because another variant may have left its data in the shared
    // meshes since the last one. The mesh range is the same as that of the draw below.
    m_pShared->ApplyVariantBuffer(m_pVariant, nFirst, nEnd);
    const int nResult = m_pShared->RenderBufferTo(pTarget, nMaterialMask, nFirst, nEnd, nInstances,
                                                  pInstanceMatrices, pInstanceColors);
    // Reached whatever the draw returned, so a failed draw also ends the section entered by the
    // wait above; the result is held until then.
    m_pShared->LeaveVariantDrawing();
    return nResult;
}

int S3DRenderVariantBuffer::SetInstanceOption(uint32_t nValue) {
    m_bInstanceOption = nValue != 0;
    return 0;
}

// Copies all of the requested range or nothing: with 10 instances stored, nFirst 8 and nCount 3
// end at 11 and give 0. Each output pointer may be null to leave that part out.
uint32_t S3DRenderVariantBuffer::GetInstances(uint32_t* pNumbers, float* pMatrices,
                                              S3DColorTransform* pColors, uint32_t nFirst,
                                              uint32_t nCount) {
    // Summed in 64 bits, since 0xFFFFFFFF + 2 would wrap to 1 in 32 bits and pass the check.
    const uint64_t nEnd = uint64_t(nFirst) + nCount;
    if (nEnd > m_numbers.GetLength() || nEnd > m_colors.GetLength() ||
        nEnd * 16 > m_matrices.GetLength()) {
        return 0;
    }
    if (nCount != 0) {
        if (pNumbers != nullptr) {
            std::memcpy(pNumbers, m_numbers.GetData() + nFirst, size_t(nCount) * 4);
        }
        if (pMatrices != nullptr) {
            std::memcpy(pMatrices, m_matrices.GetData() + size_t(nFirst) * 16, size_t(nCount) * 64);
        }
        if (pColors != nullptr) {
            // The 8 bytes per entry must match the size of S3DColorTransform.
            std::memcpy(static_cast<void*>(pColors), m_colors.GetData() + nFirst,
                        size_t(nCount) * 8);
        }
    }
    return nCount;
}

int S3DRenderVariantBuffer::ClearInstances() {
    m_matrices.SetCount(0);
    m_colors.SetCount(0);
    m_numbers.SetCount(0);
    return 0;
}

// Appends one instance, or returns 1 with the list as it was.
int S3DRenderVariantBuffer::AddInstance(uint32_t nNumber, const float* pMatrix,
                                        const S3DColorTransform& color) {
    const uint32_t n = m_numbers.GetLength();
    m_matrices.SetCount((n + 1) * 16);
    m_colors.SetCount(n + 1);
    m_numbers.SetCount(n + 1);
    // A failed growth is recognised by a length that did not change as asked.
    if (m_matrices.GetLength() != (n + 1) * 16 || m_colors.GetLength() != n + 1 ||
        m_numbers.GetLength() != n + 1) {
        m_matrices.SetCount(n * 16);  // keep the three arrays in step
        m_colors.SetCount(n);
        m_numbers.SetCount(n);
        return 1;
    }
    // A null matrix stands for identity. Each instance takes 16 floats, so instance 2 starts at
    // float 32.
    std::memcpy(m_matrices.GetData() + size_t(n) * 16, pMatrix != nullptr ? pMatrix : kIdentity4,
                64);
    m_colors[n] = color;
    m_numbers[n] = nNumber;
    return 0;
}

// The result is the variant's own; 1 is also returned when there is no variant.
int S3DRenderVariantBuffer::SetBoneMatrix(uint32_t nMesh, uint32_t nBones,
                                          const S3DFloatMatrix* pMatrices, const float* pOffsets) {
    return m_pVariant != nullptr ? m_pVariant->SetBoneMatrix(nMesh, nBones, pMatrices, pOffsets)
                                 : 1;
}

uint32_t S3DRenderVariantBuffer::GetBoneMatrix(uint32_t nMesh, uint32_t nMax,
                                               S3DFloatMatrix* pMatrices, float* pOffsets) {
    return m_pVariant != nullptr ? m_pVariant->GetBoneMatrix(nMesh, nMax, pMatrices, pOffsets) : 0;
}

int S3DRenderVariantBuffer::SetMorphingApplication(uint32_t nMesh, const uint32_t* pTargets,
                                                   const float* pWeights, uint32_t nCount) {
    return m_pVariant != nullptr
               ? m_pVariant->SetMorphingApplication(nMesh, pTargets, pWeights, nCount)
               : 1;
}

int S3DRenderVariantBuffer::GetMorphingApplication(uint32_t nMesh, uint32_t* pTarget,
                                                   float* pWeight, uint32_t nPosition) {
    return m_pVariant != nullptr
               ? m_pVariant->GetMorphingApplication(nMesh, pTarget, pWeight, nPosition)
               : 1;
}

int S3DRenderVariantBuffer::EnableToRenderMesh(uint32_t nFirst, int32_t nEnd, bool bEnable) {
    return m_pVariant != nullptr ? m_pVariant->EnableToRenderMesh(nFirst, nEnd, bEnable) : 1;
}

// Without a variant every mesh counts as disabled.
bool S3DRenderVariantBuffer::IsEnabledToRenderMesh(uint32_t nMesh) {
    return m_pVariant != nullptr && m_pVariant->IsEnabledToRenderMesh(nMesh);
}

int S3DRenderVariantBuffer::SetMeshMaterial(uint32_t nMesh, S3DMaterial* pMaterial) {
    return m_pVariant != nullptr ? m_pVariant->SetMeshMaterial(nMesh, pMaterial) : 1;
}

S3DMaterial* S3DRenderVariantBuffer::GetMeshMaterial(uint32_t nMesh) {
    return m_pVariant != nullptr ? m_pVariant->GetMeshMaterial(nMesh) : nullptr;
}

}  // namespace MirelGL
