// The multi-model item ("multi_model"): a dynamic model item that draws its
// model once per instance. Instances come from the persistent list saved
// with the item ("instancing"), from the instance entry controllers
// attached to it, and from other items for the current frame: multi-instance
// items through S3DInstancingItemInterface, particle emitters through the
// particle render target (one instance per particle). Feeders add at most
// the instance store's limit in one frame; the rest is dropped.
//
// Before drawing, with culling or sorting on, the instances outside the
// view are dropped and the rest ordered by depth (the margin grows with the
// largest instance zoom and the model's size); otherwise the persistent
// instances are drawn, then the added ones. Without any instance nothing is
// drawn. Collision shapes are produced per instance too. The item is also a
// variant-drawing target: dynamic model items that name it in
// "vdraw_target" are culled with its instancing settings.
#pragma once

#include <cstdint>

#include "common/composer/kinds/s3d_dynamic_model_serializer.h"
#include "common/composer/kinds/s3d_instancing.h"
#include "common/composer/kinds/s3d_particle_instances.h"
#include "common/composer/kinds/s3d_particle_serializer.h"
#include "common/system/s_array.h"
#include "common/system/s_object.h"

namespace MirelGL {

class QGX_EXPORT S3DMultiModelSerializer : public S3DDynamicModelSerializer,
                                           public S3DParticleSerializer::RenderTarget,
                                           public S3DInstancingItemInterface {
    VSL_DECLARE_DYNAMIC(S3DMultiModelSerializer)
public:
    using S3DDynamicModelSerializer::operator new;
    using S3DDynamicModelSerializer::operator delete;

    enum MultiModelProperty : int32_t {
        propInstancing = 28,
        propInstanceRotate,
        propInstanceZoom,
        propSortingMethod,
        propCullingMethod,
        propCullingNearZ,
        propCullingFarZ,
        propCullingOffset,
    };
    // Rows 28 to 35, next node the dynamic model item's node.
    static const PropertyTable kMultiModelTable;

    S3DMultiModelSerializer();
    ~S3DMultiModelSerializer() override;

    // --- rows ---
    S3DMatrix GetMatrix(int32_t nIndex) override;
    void SetMatrix(int32_t nIndex, const S3DMatrix& matrix) override;
    S3DVector GetVector(int32_t nIndex) override;
    void SetVector(int32_t nIndex, const S3DVector& vector) override;
    double GetReal(int32_t nIndex) override;
    void SetReal(int32_t nIndex, double rValue) override;
    const char16_t* GetString(int32_t nIndex) override;
    void SetString(int32_t nIndex, const char16_t* pwszText) override;
    // 28: the instance list's binary form.
    uint32_t GetValue(void* pBuffer, uint32_t nSize, int32_t nIndex) override;
    uint32_t SetValue(int32_t nIndex, const void* pBuffer, uint32_t nSize) override;
    bool ListChoices(int32_t nIndex, SSystem::SObjectArray<SSystem::SString>& choices) override;
    // False for 9, 10 and 23 ("vdraw_target").
    bool IsPropertyAvailable(int32_t nIndex) override;
    const char16_t* GetPageName(int32_t nPage) override;

    // --- variant culling ---
    S3DInstancingData* GetVariantCulling() override { return &m_instances; }
    float GetVariantCullingOffset() override { return static_cast<float>(m_rCullingOffset); }

    // --- instancing target ---
    int AddInstances(const S3DInstanceMatrix* pMatrices, const S3DInstanceColorPair* pColors,
                     uint32_t nCount, SSystem::SObject* pOwner) override;

    // --- particle render target ---
    bool GetAnimationLength(double& rLength) override;
    int GetFrameCount() override;
    // The inverse of the item's world transform.
    void GetWorldToLocal(S3DMatrix& matrix, S3DVector& translation) override;
    void AddParticles(uint32_t nCount, const S3DParticleVector4* pPositions,
                      const uint32_t* pFrames, const S3DInstanceColorPair* pColors,
                      const float* pSizes, const S3DParticleVector4* pOrientations) override;
    bool WantsMatrices() override { return true; }
    void AddParticleMatrices(uint32_t nCount, const S3DParticleVector4* pPositions,
                             const S3DParticleIndexRecord* pIndices, const uint32_t* pFrames,
                             const S3DInstanceColorPair* pColors,
                             const S3DParticleMatrix* pMatrices) override;

    // --- scene side ---
    // The dynamic model item's preparation of its model, then the added
    // instances emptied and the entry controllers' instances collected.
    void Prepare(S3DScene* pRenderer) override;
    // The model once per instance (nothing without instances), the variants
    // handed to the item this frame, then the listener's render.
    void Render(S3DScene* pRenderer, S3DRenderContextInterface* pContext, uint32_t a,
                uint32_t b) override;
    // The collision model per instance: the model item's own collider as a
    // nested shape, or the collision source drawn with the instances.
    void RenderCollisionShape(S3DScene* pRenderer, S3DRenderBufferInterface* pCollision) override;

    // The culling margin: largest instance zoom x the model's bounding-box
    // diagonal x 2 + the culling offset (the offset alone without a model).
    float GetCullingMargin();

    S3DInstancingData& GetInstancingData() { return m_instances; }

private:
    // The particle feeders over the instances and the scratch arrays.
    S3DParticleInstances::Feed ParticleFeed();
    // One instanced draw of the set over the item's mesh range, or over
    // each run of meshes that meet the material-flag mask.
    void DrawSet(S3DRenderContextInterface* pContext, uint64_t nFlags, uint32_t nCount,
                 const S3DInstanceMatrix* pMatrices, const S3DInstanceColorPair* pColors);

    S3DInstancingData m_instances;
    double m_rCullingOffset = 0.0;
    SSystem::SArray<S3DInstanceMatrix> m_particleMatrices;
    SSystem::SArray<S3DInstanceColorPair> m_particleColors;
};

}  // namespace MirelGL
