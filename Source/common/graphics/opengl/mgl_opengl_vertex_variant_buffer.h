// The OpenGL vertex variant buffer: one OpenGL vertex buffer drawn again with
// its own choice of meshes, materials, bone matrices and morph weights (the
// render variant buffer's private copy). It hands the shared buffer's mesh
// runs to the target as vertex buffers, itself standing for the runs that
// morph or skin, so that a renderer can read this variant's weights and
// bones per instance; a target that cannot draw it hands it back, and the
// shared buffer then draws this variant mesh by mesh.
#pragma once

#include <cstdint>

#include "common/graphics/s3d/s3d_render_variant_buffer.h"
#include "platform/core/qgx_export.h"

namespace MirelGL {

class MGLOpenGLVertexBuffer;

class QGX_EXPORT MGLOpenGLVertexVariantBuffer : public S3DRenderVariantBuffer {
    VSL_DECLARE_DYNAMIC(MGLOpenGLVertexVariantBuffer)
public:
    // Over the shared buffer (not owned), as the render variant buffer.
    explicit MGLOpenGLVertexVariantBuffer(S3DRenderBuffer* pShared);
    ~MGLOpenGLVertexVariantBuffer() override;

    // 1 when the shared buffer is not an OpenGL vertex buffer. Otherwise the
    // enable flag of every mesh comes from this variant (when it has one
    // entry a mesh), the rest of its data (materials, bones, morph weights)
    // goes into the meshes nFirst to nEnd, and the shared buffer's runs of
    // those meshes go to the target with this buffer as the vertex buffer.
    int RenderBufferTo(S3DRenderBufferInterface* pTarget, uint64_t nMaterialMask, uint32_t nFirst,
                       int32_t nEnd, uint32_t nInstances, const float* pInstanceMatrices,
                       const S3DColorTransform* pInstanceColors) override;

    // The shared buffer as an OpenGL vertex buffer, or null.
    MGLOpenGLVertexBuffer* GetSharedBuffer() const;

    // Writes a variant's data into the shared buffer: the enable flag of
    // every mesh (when it has one entry a mesh), materials, bones and morph
    // weights of meshes nFirst to nEnd (outside the meshes: to the last).
    // The caller is the shared buffer's variant drawer (WaitVariantDrawing).
    static void ApplyVariantTo(MGLOpenGLVertexBuffer* pShared, S3DVertexVariantBuffer* pVariantData,
                               uint32_t nFirst, int32_t nEnd);
};

}  // namespace MirelGL
