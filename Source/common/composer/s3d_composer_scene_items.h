// The composer's scene items: each is one object, the scene item first and
// its serializer half second. ItemBasicSerializer is the base of the item
// kinds that add their own drawing; LightSerializer, CameraSerializer and
// ModelSerializer bind their rows to the light, camera and model item.
#pragma once

#include <cstdint>

#include "common/composer/s3d_composer_common_serializer.h"
#include "common/scene/s3d_scene_item.h"
#include "common/scene/s3d_scene_light.h"
#include "common/scene/s3d_scene_model_item.h"
#include "common/system/s_string.h"

namespace MirelGL {

class S3DModelBuffer;

class QGX_EXPORT S3DSceneComposer::ItemBasicSerializer
    : public S3DScene::Item,
      public S3DSceneComposer::ItemCommonSerializer {
    VSL_DECLARE_DYNAMIC(S3DSceneComposer::ItemBasicSerializer)
public:
    using S3DScene::Item::operator new;
    using S3DScene::Item::operator delete;

    // The derived kind's type key and node (its chain ends in the
    // "item_class" node).
    ItemBasicSerializer(const char16_t* pwszTypeKey, const PropertyTable* pTable);
    ~ItemBasicSerializer() override;

    // The controllers, with the layer-mask rule.
    void Update(S3DScene::UpdateContext* pContext, uint32_t nElapsedMs) override;
};

class QGX_EXPORT S3DSceneComposer::LightSerializer : public S3DScene::Light,
                                                     public S3DSceneComposer::ItemCommonSerializer {
    VSL_DECLARE_DYNAMIC(S3DSceneComposer::LightSerializer)
public:
    using S3DScene::Light::operator new;
    using S3DScene::Light::operator delete;

    enum LightProperty : int32_t {
        propLightType = 18,
        propLightColor,
        propLightBrightness,
        propLightDirection,
        propLightAttenuation,
        propLightAngle,
        propLightGradation,
        propLightShadowMap,
        propShadowMapWidth,
        propShadowMapHeight,
        propShadowMapPixelDensity,
        propShadowMapDistance,
        propShadowMapAdjustByCamera,
        propShadowMapCameraStdDistance,
        propShadowMapNear,
        propShadowMapFar,
        propShadowMapErrorPrecision,
        propShadowMapErrorSubPrecision,
        propShadowMapCascadeCount,
        propShadowMapCascadeRatio,
        propShadowMapCascadeLength,
        propShadowMapCascadeDepth,
        propShadowMapCascadeDistance,
    };
    // Indices into the light-type table.
    enum LightType : uint32_t {
        lightAmbient = 0,
        lightAmbientMul,
        lightVector,
        lightPoint,
        lightSpot,
        lightFog,
        lightTypeCount
    };
    static const PropertyTable kLightTable;
    // The type names and the light-entry codes they store.
    static const SSystem::NamedValue kLightTypes[lightTypeCount + 1];

    LightSerializer();
    ~LightSerializer() override;

    S3DVector GetVector(int32_t nIndex) override;
    double GetReal(int32_t nIndex) override;
    int32_t GetInteger(int32_t nIndex) override;
    bool GetBoolean(int32_t nIndex) override;
    const char16_t* GetString(int32_t nIndex) override;
    void SetVector(int32_t nIndex, const S3DVector& vector) override;
    void SetReal(int32_t nIndex, double rValue) override;
    // 18: indices 0 to 5 only; others leave the light unchanged.
    void SetInteger(int32_t nIndex, int32_t nValue) override;
    void SetBoolean(int32_t nIndex, bool bValue) override;
    void SetString(int32_t nIndex, const char16_t* pwszText) override;
    bool ListChoices(int32_t nIndex, SSystem::SObjectArray<SSystem::SString>& choices) override;
    bool IsPropertyAvailable(int32_t nIndex) override;
    const char16_t* GetPageName(int32_t nPage) override;

    void Update(S3DScene::UpdateContext* pContext, uint32_t nElapsedMs) override;

    uint32_t GetLightTypeIndex() const { return m_nLightType; }
    uint32_t GetLightColor() const { return m_nLightColor; }

private:
    void StoreLightType(uint32_t nIndex);
    void UpdateEffectiveColor();
    void UpdateCone(bool bBoth);

    uint32_t m_nLightType = lightVector;
    uint32_t m_nLightColor = 0xFFFFFF;
    uint8_t m_bShadow = 0;
    double m_rAngle = 30.0;
    double m_rGradation = 30.0;
};

class QGX_EXPORT S3DSceneComposer::CameraSerializer
    : public S3DScene::Camera,
      public S3DSceneComposer::ItemCommonSerializer {
    VSL_DECLARE_DYNAMIC(S3DSceneComposer::CameraSerializer)
public:
    using S3DScene::Camera::operator new;
    using S3DScene::Camera::operator delete;

    enum CameraProperty : int32_t {
        propCameraTarget = 18,
        propCameraTop,
        propCameraFieldOfView,
        propForceCameraFieldOfView,
        propCameraLeftEar,
        propCameraRightEar,
        propCameraEarAngle,
        propCameraBackVolume,
    };
    static const PropertyTable kCameraTable;

    CameraSerializer();
    ~CameraSerializer() override;

    S3DVector GetVector(int32_t nIndex) override;
    double GetReal(int32_t nIndex) override;
    bool GetBoolean(int32_t nIndex) override;
    void SetVector(int32_t nIndex, const S3DVector& vector) override;
    void SetReal(int32_t nIndex, double rValue) override;
    void SetBoolean(int32_t nIndex, bool bValue) override;
    bool IsPropertyAvailable(int32_t nIndex) override;
    const char16_t* GetPageName(int32_t nPage) override;

    void Update(S3DScene::UpdateContext* pContext, uint32_t nElapsedMs) override;
};

class QGX_EXPORT S3DSceneComposer::ModelSerializer : public S3DScene::ModelItem,
                                                     public S3DSceneComposer::ItemCommonSerializer {
    VSL_DECLARE_DYNAMIC(S3DSceneComposer::ModelSerializer)
public:
    using S3DScene::ModelItem::operator new;
    using S3DScene::ModelItem::operator delete;

    enum ModelProperty : int32_t {
        propModel = 18,
        propColliderModel,
        propColliderFlag,
    };
    static const PropertyTable kModelTable;

    ModelSerializer();
    ~ModelSerializer() override;

    int32_t GetInteger(int32_t nIndex) override;
    const char16_t* GetString(int32_t nIndex) override;
    void SetInteger(int32_t nIndex, int32_t nValue) override;
    // 18, 19: a different name is stored and rebound; the same name does
    // nothing.
    void SetString(int32_t nIndex, const char16_t* pwszText) override;
    // 18, 19: the model buffers of the composition's resources (true also
    // without a composition).
    bool ListChoices(int32_t nIndex, SSystem::SObjectArray<SSystem::SString>& choices) override;
    bool IsPropertyAvailable(int32_t nIndex) override;
    const char16_t* GetPageName(int32_t nPage) override;

    // The model's pose library first.
    S3DModelPoseLibrary* GetSharedPoseLibrary() override;
    S3DModelPose* FindPose(const char16_t* pwszName) override;
    bool GetPoseName(SSystem::SString& strOut, const S3DModelPose* pPose) override;
    // The base, then with flag 0x1 both names rebound.
    int LinkReferences(Composition* pComposition, uint32_t nFlags) override;

    void Update(S3DScene::UpdateContext* pContext, uint32_t nElapsedMs) override;

    // The model buffer the item shows, or null.
    S3DModelBuffer* GetModelBuffer() const;
    // How many times a model name was looked up and bound.
    uint32_t GetRebindCount() const { return m_nRebinds; }

private:
    void Rebind(int32_t nIndex, Composition* pComposition);

    SSystem::SString m_strModel;
    SSystem::SString m_strCollider;
    uint32_t m_nRebinds = 0;
};

}  // namespace MirelGL
