// The composer's effect items: items that draw nothing of their own but
// change how the scene is rendered. The environment map item asks the scene
// for a map rendered around its position every frame; the common effector
// item is the base of the post-effect items, which insert their effector
// into the scene's "above" or "below" list or their space's list in every
// frame's "prerender" pass, in ascending order; the glow and depth-of-field
// items configure the scene's own effectors.
#pragma once

#include <cstdint>

#include "common/composer/s3d_composer_scene_items.h"
#include "common/image/mgl_image.h"
#include "common/scene/s3d_scene_effector.h"
#include "common/system/s_xml_document.h"

namespace MirelGL {

class QGX_EXPORT S3DCubeEnvironmentMapSerializer : public S3DSceneComposer::ItemBasicSerializer {
    VSL_DECLARE_DYNAMIC(S3DCubeEnvironmentMapSerializer)
public:
    enum : int32_t {
        propCubemapWidth = 18,
        propUpdateEnvmap,
        propEnvmapField,         // bits 8 to 14 of the layer mask: 20 to 26
        propEnvmapLayered = 27,  // bit 16
    };
    static const PropertyTable kEnvironmentMapTable;
    static constexpr uint32_t kDefaultLayerMask = 0x3FC0;

    S3DCubeEnvironmentMapSerializer();
    ~S3DCubeEnvironmentMapSerializer() override;

    int32_t GetInteger(int32_t nIndex) override;
    bool GetBoolean(int32_t nIndex) override;
    // 18: values below 1 are refused (nothing changes).
    void SetInteger(int32_t nIndex, int32_t nValue) override;
    void SetBoolean(int32_t nIndex, bool bValue) override;
    bool IsPropertyAvailable(int32_t nIndex) override;
    const char16_t* GetPageName(int32_t nPage) override;

    // The pre-render step: the images at the map size, then the scene's
    // request filled. When an image cannot be made at that size the
    // request is left as it was for this frame.
    void Prepare(S3DScene* pScene) override;
    // The first argument is the scene whose request is withdrawn (null:
    // none); the controllers are not told.
    void PassKeyedRelease(intptr_t a, const char16_t* pwszKey) override;
    // Withdraws the item's request from the scene.
    void WithdrawRequest(S3DScene* pScene);

    uint32_t GetLayerMask() const { return m_layerMask; }
    MGLImage& GetColorImage() { return m_imageColor; }
    MGLImage& GetDepthImage() { return m_imageDepth; }

private:
    uint32_t m_layerMask = kDefaultLayerMask;
    int32_t m_widthMap = 256;
    int32_t m_heightMap = 256;
    bool m_flagUpdate = true;
    MGLImage m_imageColor;
    MGLImage m_imageDepth;
};

class QGX_EXPORT S3DCommonEffectorItemSerializer : public S3DSceneComposer::ItemBasicSerializer {
    VSL_DECLARE_DYNAMIC(S3DCommonEffectorItemSerializer)
public:
    enum : int32_t { propEffectorClass = 18, propEffectorPriority };
    enum EffectorClass : int32_t { effectorAbove = 0, effectorBelow, effectorLocalSpace };
    static const SSystem::NamedValue kEffectorClasses[4];
    static const PropertyTable kCommonEffectorTable;

    // The derived kind's type key and node (its chain ends in the common
    // effector node).
    S3DCommonEffectorItemSerializer(const char16_t* pwszTypeKey, const PropertyTable* pTable);
    ~S3DCommonEffectorItemSerializer() override;

    int32_t GetInteger(int32_t nIndex) override;
    const char16_t* GetString(int32_t nIndex) override;
    void SetInteger(int32_t nIndex, int32_t nValue) override;
    void SetString(int32_t nIndex, const char16_t* pwszText) override;
    bool ListChoices(int32_t nIndex, SSystem::SObjectArray<SSystem::SString>& choices) override;
    bool IsPropertyAvailable(int32_t nIndex) override;

    // Replaces the passing on to the controllers: registers the effector.
    void OnLayerPass(S3DScene* pScene, int32_t nLayer) override;
    // In the "prerender" pass: the effector inserted into the list of its
    // pass class, after the entries of a priority not above its own.
    void RegisterEffector(S3DScene* pScene, int32_t nLayer);

    S3DScene::Effector* GetEffector() const { return m_pEffector; }
    int32_t GetEffectorClass() const { return m_effectorClass; }

protected:
    S3DScene::Effector* m_pEffector = nullptr;
    int32_t m_effectorClass = effectorAbove;
};

class QGX_EXPORT S3DGlowEffectSerializer : public S3DCommonEffectorItemSerializer,
                                           public S3DScene::EmissiveGlowEffector {
    VSL_DECLARE_DYNAMIC(S3DGlowEffectSerializer)
public:
    using S3DCommonEffectorItemSerializer::operator new;
    using S3DCommonEffectorItemSerializer::operator delete;

    enum : int32_t {
        propGlowSource = 20,
        propGlowGauss,
        propGaussSamplingScale,
        propGlowBrightness,
        propEffectAlpha,
    };
    static const SSystem::NamedValue kGlowSources[3];
    static const PropertyTable kGlowTable;

    S3DGlowEffectSerializer();
    ~S3DGlowEffectSerializer() override;

    double GetReal(int32_t nIndex) override;
    const char16_t* GetString(int32_t nIndex) override;
    void SetReal(int32_t nIndex, double rValue) override;
    void SetString(int32_t nIndex, const char16_t* pwszText) override;
    bool ListChoices(int32_t nIndex, SSystem::SObjectArray<SSystem::SString>& choices) override;
    const char16_t* GetPageName(int32_t nPage) override;
};

class QGX_EXPORT S3DDepthOfFieldEffectSerializer : public S3DCommonEffectorItemSerializer,
                                                   public S3DScene::DepthOfFieldEffector {
    VSL_DECLARE_DYNAMIC(S3DDepthOfFieldEffectSerializer)
public:
    using S3DCommonEffectorItemSerializer::operator new;
    using S3DCommonEffectorItemSerializer::operator delete;

    enum : int32_t { propBlurGauss = 20, propNearDepth, propFarDepth };
    static const PropertyTable kDepthOfFieldTable;

    S3DDepthOfFieldEffectSerializer();
    ~S3DDepthOfFieldEffectSerializer() override;

    double GetReal(int32_t nIndex) override;
    void SetReal(int32_t nIndex, double rValue) override;
    bool IsPropertyAvailable(int32_t nIndex) override;
    const char16_t* GetPageName(int32_t nPage) override;

    // In the "prerender" pass with a current camera: the focus depth from
    // the item's position along the camera's view; then the registration.
    void OnLayerPass(S3DScene* pScene, int32_t nLayer) override;
};

}  // namespace MirelGL
