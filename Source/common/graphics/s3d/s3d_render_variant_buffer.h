// S3DRenderVariantBuffer: one stored geometry shown again with its own
// per-mesh state. Its inner buffer is a shared S3DRenderBuffer that it does
// not own; variant operations change only its private copy of the shared
// buffer's variant data, and drawing first writes that copy into the shared
// buffer, then draws it. It also keeps a list of instances that the OpenGL
// back end's variant buffer draws.
//
// The shared buffer must outlive every render variant buffer made over it.
// Two render variant buffers over one shared buffer drawn at the same time
// on different threads take turns: the second waits until the first has
// drawn.
#pragma once

#include <cstdint>

#include "common/graphics/s3d/s3d_render_buffer.h"
#include "common/graphics/s3d/s3d_vertex_buffer.h"
#include "common/system/s_array.h"

namespace MirelGL {

class QGX_EXPORT S3DRenderVariantBuffer : public S3DVertexBuffer {
    VSL_DECLARE_DYNAMIC(S3DRenderVariantBuffer)
public:
    // Over the shared buffer (not owned), with a copy of its variant data
    // taken now.
    explicit S3DRenderVariantBuffer(S3DRenderBuffer* pShared);
    ~S3DRenderVariantBuffer() override;

    // Writes the variant copy of meshes nFirst to nEnd into the shared
    // buffer, then draws the shared buffer.
    int RenderBufferTo(S3DRenderBufferInterface* pTarget, uint64_t nMaterialMask, uint32_t nFirst,
                       int32_t nEnd, uint32_t nInstances, const float* pInstanceMatrices,
                       const S3DColorTransform* pInstanceColors) override;
    int SetInstanceOption(uint32_t nValue) override;
    bool GetInstanceOption() override { return m_bInstanceOption; }
    uint32_t GetInstanceCount() override { return m_numbers.GetLength(); }
    // 0 when first + count runs past the instances; else count.
    uint32_t GetInstances(uint32_t* pNumbers, float* pMatrices, S3DColorTransform* pColors,
                          uint32_t nFirst, uint32_t nCount) override;
    int ClearInstances() override;
    // A null matrix stands for the identity.
    int AddInstance(uint32_t nNumber, const float* pMatrix,
                    const S3DColorTransform& color) override;

    // The variant operations work on the private copy.
    int SetBoneMatrix(uint32_t nMesh, uint32_t nBones, const S3DFloatMatrix* pMatrices,
                      const float* pOffsets) override;
    uint32_t GetBoneMatrix(uint32_t nMesh, uint32_t nMax, S3DFloatMatrix* pMatrices,
                           float* pOffsets) override;
    int SetMorphingApplication(uint32_t nMesh, const uint32_t* pTargets, const float* pWeights,
                               uint32_t nCount) override;
    int GetMorphingApplication(uint32_t nMesh, uint32_t* pTarget, float* pWeight,
                               uint32_t nPosition) override;
    int EnableToRenderMesh(uint32_t nFirst, int32_t nEnd, bool bEnable) override;
    bool IsEnabledToRenderMesh(uint32_t nMesh) override;
    int SetMeshMaterial(uint32_t nMesh, S3DMaterial* pMaterial) override;
    S3DMaterial* GetMeshMaterial(uint32_t nMesh) override;

    S3DVertexVariantBuffer* GetVariantData() const { return m_pVariant; }

private:
    S3DRenderBuffer* m_pShared;
    S3DVertexVariantBuffer* m_pVariant;
    bool m_bInstanceOption = false;
    SSystem::SArray<float> m_matrices;  // 16 floats an instance
    SSystem::SArray<S3DColorTransform> m_colors;
    SSystem::SArray<uint32_t> m_numbers;
};

}  // namespace MirelGL
