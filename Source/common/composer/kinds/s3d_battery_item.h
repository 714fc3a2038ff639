// The battery ("battery"): a turret without a look of its own that fires
// volleys of bullets into a bullet item at a fixed frame interval, shaped by
// a scatter type (single shots, a tracked beam, fans, random spreads).
#pragma once

#include <cstdint>
#include <vector>

#include "common/composer/kinds/s3d_bullet_item.h"
#include "common/composer/kinds/s3d_multi_instance_serializer.h"
#include "common/composer/s3d_composer_scene_items.h"

namespace MirelGL {

class QGX_EXPORT S3DBatteryItemSerializer : public S3DSceneComposer::ItemBasicSerializer {
    VSL_DECLARE_DYNAMIC(S3DBatteryItemSerializer)
public:
    using S3DScene::Item::operator new;
    using S3DScene::Item::operator delete;

    enum BatteryProperty : int32_t {
        propBulletItem = 18,
        propInterval,
        propFireCount,
        propScatterType,
        propDirection,
        propSubDirection,
        propSpeed,
        propThickness,
        propScatterAngle,
        propConeAngle,
    };
    enum ScatterType : int32_t {
        scatter1Way = 0,
        scatter1WayBeam,
        scatterOddXWay,
        scatterEvenXWay,
        scatter2DRandom,
        scatter3DRandom,
        scatterCone3DRandom,
        scatterTypeCount
    };
    static const char16_t* const kScatterNames[scatterTypeCount];
    // Volleys above this many bullets are cut to it.
    static constexpr uint32_t kMaxFireCount = 4096;
    static const PropertyTable kBatteryTable;

    S3DBatteryItemSerializer();
    ~S3DBatteryItemSerializer() override;

    S3DVector GetVector(int32_t nIndex) override;
    void SetVector(int32_t nIndex, const S3DVector& vector) override;
    double GetReal(int32_t nIndex) override;
    void SetReal(int32_t nIndex, double rValue) override;
    int32_t GetInteger(int32_t nIndex) override;
    void SetInteger(int32_t nIndex, int32_t nValue) override;
    const char16_t* GetString(int32_t nIndex) override;
    void SetString(int32_t nIndex, const char16_t* pwszText) override;
    bool ListChoices(int32_t nIndex, SSystem::SObjectArray<SSystem::SString>& choices) override;
    bool IsPropertyAvailable(int32_t nIndex) override;
    const char16_t* GetPageName(int32_t nPage) override;
    int LinkReferences(S3DSceneComposer::Composition* pComposition, uint32_t nFlags) override;

    // The controllers, the fire timer, then the re-aiming of tracked beams.
    void Update(S3DScene::UpdateContext* pContext, uint32_t nElapsedMs) override;
    // One volley of count bullets (bounded by kMaxFireCount; negative: none).
    void Fire(int32_t nCount);
    // Composition frames of one update of the given length.
    double FramesOfUpdate(uint32_t nElapsedMs);

    S3DBulletItemSerializer* GetBulletItem() const;
    const std::vector<S3DBulletItemInterface::Bullet*>& GetTrackedBeams() const {
        return m_tracked;
    }
    double GetFireTimer() const { return m_rFireTimer; }
    int32_t GetScatterType() const { return m_nScatterType; }

private:
    // The next signed draw in [-1, 1) from the composition's random word
    // (a word of the battery's own without a composition).
    double SignedDraw();
    void ReaimBeams();

    S3DItemTargetPath m_targetPath;
    std::vector<S3DBulletItemInterface::Bullet*> m_tracked;
    int32_t m_nInterval = 10;
    double m_rFireTimer = 0.0;
    int32_t m_nFireCount = 1;
    int32_t m_nScatterType = scatter1Way;
    S3DVector m_direction{0.0, 0.0, 1.0};
    S3DVector m_subDirection{1.0, 0.0, 0.0};
    double m_rSpeed = 10.0;
    double m_rThickness = 1.0;
    double m_rScatterAngle = 3.0;
    double m_rConeAngle = 15.0;
    uint32_t m_nOwnRandom = 0x12345678u;
};

}  // namespace MirelGL
