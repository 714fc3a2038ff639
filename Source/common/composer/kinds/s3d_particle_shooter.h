// The particle shooter ("particle_shooter"): an item without a body that
// emits particles into a particle emitter from its own position and
// orientation, at a rate per second. Several shooters can feed one emitter;
// the emitter simulates and hands over every particle, whoever made it.
#pragma once

#include <cstdint>

#include "common/composer/kinds/s3d_multi_instance_serializer.h"
#include "common/composer/kinds/s3d_particle_serializer.h"
#include "common/composer/s3d_composer_scene_items.h"

namespace MirelGL {

class QGX_EXPORT S3DParticleShootSerializer : public S3DSceneComposer::ItemBasicSerializer {
    VSL_DECLARE_DYNAMIC(S3DParticleShootSerializer)
public:
    using S3DScene::Item::operator new;
    using S3DScene::Item::operator delete;

    enum ShooterProperty : int32_t {
        propParticleItem = 18,
        propGenCount,
        propUseDirection,
        propDirection,
        propUseSpeed,
        propSpeedDir,
        propSpeed,
        propUseFaceDir,
        propFaceDir,
    };
    // Rows 18 to 26, next node the "item_class" node.
    static const PropertyTable kShooterTable;

    S3DParticleShootSerializer();
    ~S3DParticleShootSerializer() override;

    double GetReal(int32_t nIndex) override;
    void SetReal(int32_t nIndex, double rValue) override;
    bool GetBoolean(int32_t nIndex) override;
    void SetBoolean(int32_t nIndex, bool bValue) override;
    S3DVector GetVector(int32_t nIndex) override;
    void SetVector(int32_t nIndex, const S3DVector& vector) override;
    const char16_t* GetString(int32_t nIndex) override;
    void SetString(int32_t nIndex, const char16_t* pwszText) override;
    bool ListChoices(int32_t nIndex, SSystem::SObjectArray<SSystem::SString>& choices) override;
    bool IsPropertyAvailable(int32_t nIndex) override;
    const char16_t* GetPageName(int32_t nPage) override;
    int LinkReferences(S3DSceneComposer::Composition* pComposition, uint32_t nFlags) override;

    // The controllers, then the emission of this step into the emitter.
    void Update(S3DScene::UpdateContext* pContext, uint32_t nElapsedMs) override;
    // The emission alone; the number of particles asked for.
    uint32_t Shoot(uint32_t nElapsedMs);

    S3DParticleSerializer* GetEmitter() const;
    S3DItemTargetPath& GetTargetPath() { return m_targetPath; }

private:
    S3DItemTargetPath m_targetPath;
    uint8_t m_bUseDirection = 0;
    uint8_t m_bUseSpeed = 0;
    uint8_t m_bUseFaceDir = 0;
    double m_rGenCount = 0.0;
    S3DVector m_direction{0.0, 0.0, 1.0};
    S3DVector m_speedDirection{0.0, 0.0, 1.0};
    double m_rSpeed = 0.0;
    S3DVector m_faceDirection{0.0, 0.0, -1.0};
};

}  // namespace MirelGL
