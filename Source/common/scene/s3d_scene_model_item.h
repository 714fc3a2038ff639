// The model item: shows a vertex buffer (usually a model buffer) in a
// scene, a range of its meshes, optionally only those whose materials carry
// chosen surface flags, with the item's shading switches, local shader and
// offset-border colour. It stands for its geometry in collision passes,
// either by drawing a second buffer into the pass or through a prebuilt
// collision buffer.
#pragma once

#include <cstdint>

#include "common/scene/collision/s3d_collision.h"
#include "common/scene/s3d_scene_item.h"
#include "common/scene/s3d_scene_local_shader.h"

namespace MirelGL {

class S3DVertexBufferInterface;

class QGX_EXPORT S3DScene::ModelItem : public S3DScene::Item, public S3DScene::LocalShader {
    VSL_DECLARE_DYNAMIC(S3DScene::ModelItem)
public:
    // The shading flags the item's switches replace.
    static constexpr uint64_t kToonShading = 0x8;
    static constexpr uint64_t kOffsetBorder = 0x80000;
    static constexpr uint64_t kEmissiveTarget = uint64_t(1) << 36;
    static constexpr uint64_t kNoOffsetBorder = uint64_t(1) << 37;

    // What PrepareRenderState found and set.
    struct RenderState {
        uint64_t m_oldShadingFlags = 0;
        uint64_t m_newShadingFlags = 0;
    };

    ModelItem();
    ModelItem(const ModelItem&) = delete;
    ModelItem& operator=(const ModelItem&) = delete;
    ~ModelItem() override;

    // The base's body, then the names of the vertex buffer and of the
    // collision source. 1 (after the base's body) without a saving mapper.
    int Save(SSystem::SFileInterface* pFile) override;
    // The same; a name that finds nothing, or no vertex buffer, leaves that
    // pointer null. The flags come from the base's body; the collision
    // buffer is not rebuilt. 1 without a saving mapper, 2 for a short
    // stream.
    int Load(SSystem::SFileInterface* pFile) override;
    // A model buffer: its texture library's images and its render buffer
    // with the value 10; another buffer: itself with 0.
    void EnumerateResources(S3DResourceCollector* pCollector, intptr_t nParameter) override;
    // The prebuilt collision buffer as one nested collider, else the
    // collision source's meshes; nothing without a collision source.
    void RenderCollisionShape(S3DScene* pRenderer, S3DRenderBufferInterface* pCollision) override;
    // The mesh range in the item's own layer when the buffer is in view,
    // then the listener's OnRender.
    void Render(S3DScene* pRenderer, S3DRenderContextInterface* pContext, uint32_t a,
                uint32_t b) override;
    // Stores the buffer (not owned); the visible flag follows it.
    virtual void SetVertexBuffer(S3DVertexBufferInterface* pBuffer);
    // Stores the buffer (not owned); the collision flag follows it. With
    // bBuild and a buffer, the collision buffer is built from it.
    virtual void SetCollisionSource(S3DVertexBufferInterface* pBuffer, bool bBuild);

    // Refills the embedded collision buffer from the collision source.
    void BuildCollision();
    // Pushes the context's state and sets the item's shading switches, its
    // custom shader, its shader parameters and its offset border.
    void PrepareRenderState(S3DRenderContextInterface* pContext, RenderState& state);
    // Draw-layer bits 0 to 20 and the collision groups from bit 21.
    uint64_t GetCollisionGroupWord() const;

    S3DVertexBufferInterface* m_pVertexBuffer = nullptr;
    S3DVertexBufferInterface* m_pCollisionSource = nullptr;
    uint64_t m_forcedShadingFlags = 0;
    uint64_t m_materialMask = 0;
    uint32_t m_firstMesh = 0;
    int32_t m_endMesh = -1;
    bool m_collisionBuilt = false;
    bool m_offsetBorderEnabled = false;
    uint32_t m_collisionGroups = 3;
    uint32_t m_offsetBorderColor = 0;
    float m_offsetBorderCoefficient[2] = {0.0f, 0.0f};
    S3DCollision m_collision;

private:
    // One RenderBufferTo of the meshes [first, end) into the context.
    void DrawMeshes(S3DRenderContextInterface* pContext, uint64_t nFlags, uint32_t nFirst,
                    int32_t nEnd);
};

}  // namespace MirelGL
