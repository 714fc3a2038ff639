// The bullet draw controller ("bullet_drawer"): hands the bullets of the
// bullet item it is attached to, one point each, to a particle render
// target (a billboard or a multi-model item) in the prerender pass.
#pragma once

#include <cstdint>
#include <vector>

#include "common/composer/kinds/s3d_bullet_item.h"
#include "common/composer/kinds/s3d_instancing.h"
#include "common/composer/kinds/s3d_particle_serializer.h"
#include "common/composer/s3d_composer_controller.h"
#include "common/system/s_object.h"
#include "common/system/s_string.h"

namespace MirelGL {

class QGX_EXPORT S3DBulletDrawController : public S3DSceneComposer::Controller,
                                           public S3DBulletItemInterface::BulletListener {
    VSL_DECLARE_DYNAMIC(S3DBulletDrawController)
public:
    enum : int32_t { propRenderTarget = 0, propRenderPosition = 1 };

    S3DBulletDrawController();
    ~S3DBulletDrawController() override;

    double GetReal(int32_t nIndex) override;
    void SetReal(int32_t nIndex, double rValue) override;
    int32_t GetInteger(int32_t) override { return 0; }
    void SetInteger(int32_t, int32_t) override {}
    const char16_t* GetString(int32_t nIndex) override;
    // 0: a new path is looked up through the owner's composition.
    void SetString(int32_t nIndex, const char16_t* pwszText) override;
    bool ListChoices(int32_t nIndex, SSystem::SObjectArray<SSystem::SString>& choices) override;
    int LinkReferences(S3DSceneComposer::Composition* pComposition,
                       S3DSceneComposer::ItemSerializer* pItem, uint32_t nFlags) override;

    // Re-points the reference (under the global critical section) and
    // stores the path.
    void SetRenderTarget(S3DParticleSerializer::RenderTarget* pTarget, const char16_t* pwszPath);
    S3DParticleSerializer::RenderTarget* GetRenderTarget() const;

    void OnBulletAdded(S3DBulletItemInterface*, S3DBulletItemInterface::Bullet*) override {}
    void OnBulletHit(S3DBulletItemInterface*, S3DSceneComposer::ItemSerializer*, uint32_t, uint32_t,
                     const float*, const float*, S3DBulletItemInterface::Bullet*,
                     uint32_t) override {}
    void OnStep(S3DBulletItemInterface*, float, S3DBulletItemInterface::Bullet**,
                uint32_t) override {}
    void OnRenderCollision(S3DScene*, S3DRenderBufferInterface*, S3DBulletItemInterface*,
                           S3DBulletItemInterface::Bullet**, uint32_t) override {}
    void OnDraw(S3DScene* pContext, S3DBulletItemInterface* pInterface,
                S3DBulletItemInterface::Bullet** ppBullets, uint32_t nCount) override;

private:
    S3DParticleSerializer::RenderTarget* FindTarget(const char16_t* pwszPath);

    SSystem::SSyncReference m_target;
    SSystem::SString m_strPath;
    double m_rRenderPosition = 0.0;
    std::vector<S3DParticleVector4> m_positions;
    std::vector<uint32_t> m_frames;
    std::vector<S3DInstanceColorPair> m_colors;
    std::vector<S3DParticleIndexRecord> m_indices;
};

}  // namespace MirelGL
