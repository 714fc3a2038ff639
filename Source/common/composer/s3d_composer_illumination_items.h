// The delay light and the screen-space global illumination items: post
// effects whose pass is their own. The delay light applies a point or spot
// light to the finished frame from its channel images through the
// "DELAY_LIGHT" shader; the illumination item samples ambient occlusion and
// indirect light from the frame into its work image and composes them back,
// optionally with a panorama of the surroundings rendered in the
// "prerender_frame" pass. Both draw nothing when the render context has no
// shader provider with those shaders (the software contexts).
#pragma once

#include <cstdint>

#include "common/composer/s3d_composer_effect_items.h"
#include "common/graphics/s3d/s3d_render_interfaces.h"
#include "common/image/mgl_image.h"
#include "common/scene/s3d_scene_light.h"

namespace MirelGL {

class QGX_EXPORT S3DDelayLightSerializer : public S3DCommonEffectorItemSerializer,
                                           public S3DScene::Effector {
    VSL_DECLARE_DYNAMIC(S3DDelayLightSerializer)
public:
    using S3DCommonEffectorItemSerializer::operator new;
    using S3DCommonEffectorItemSerializer::operator delete;

    enum : int32_t {
        propLightType = 20,
        propWriteEmission,
        propLightDiffusion,
        propLightSpecular,
        propAirScattering,
        propAirUnitLength,
        propLightColor,
        propLightBrightness,
        propLightDirection,
        propLightAttenuation,
        propLightAngle,
        propLightGradation,
    };
    static const SSystem::NamedValue kLightTypes[3];
    static const PropertyTable kDelayLightTable;
    static constexpr uint32_t kChannelMask = 44;

    S3DDelayLightSerializer();
    ~S3DDelayLightSerializer() override;

    S3DVector GetVector(int32_t nIndex) override;
    double GetReal(int32_t nIndex) override;
    int32_t GetInteger(int32_t nIndex) override;
    bool GetBoolean(int32_t nIndex) override;
    const char16_t* GetString(int32_t nIndex) override;
    void SetVector(int32_t nIndex, const S3DVector& vector) override;
    void SetReal(int32_t nIndex, double rValue) override;
    void SetInteger(int32_t nIndex, int32_t nValue) override;
    void SetBoolean(int32_t nIndex, bool bValue) override;
    void SetString(int32_t nIndex, const char16_t* pwszText) override;
    bool ListChoices(int32_t nIndex, SSystem::SObjectArray<SSystem::SString>& choices) override;
    bool IsPropertyAvailable(int32_t nIndex) override;
    const char16_t* GetPageName(int32_t nPage) override;

    // --- the effect ---
    uint32_t GetEffectLayerMask() override { return kChannelMask; }
    void CompositeLayer(S3DScene* pScene, S3DRenderContextInterface* pContext,
                        MGLImageObject* const* ppImages, uint32_t nImages,
                        MGLImageObject* pDepthImage) override;

    const S3DLightEntry& GetLightEntry() const { return m_light; }

private:
    double m_diffuse = 1.0;
    double m_specular = 1.0;
    double m_airScattering = 0.1;
    double m_airUnitLength = 10.0;
    S3DLightEntry m_light;
    int32_t m_lightType = 4;
    double m_spotAngle = 30.0;
    double m_spotGradation = 30.0;
    uint8_t m_emission = 0;
};

class QGX_EXPORT S3DSSGlobalIlluminationSerializer : public S3DCommonEffectorItemSerializer,
                                                     public S3DScene::Effector {
    VSL_DECLARE_DYNAMIC(S3DSSGlobalIlluminationSerializer)
public:
    using S3DCommonEffectorItemSerializer::operator new;
    using S3DCommonEffectorItemSerializer::operator delete;

    enum : int32_t {
        propWriteEmission = 20,
        propAOReach,
        propAOSamplingCount,
        propGISamplingCount,
        propSamplingScale,
        propGILuminousness,
        propAOBlendRatio,
        propAOShadeColor,
        propGIBlendRatio,
        propMakePanorama,
        propPanoramaSize,
        propPanoramaRefFirst,  // 31 to 42: bits 6 to 17 of the panorama mask
        propPanoramaRefLast = 42,
    };
    static const PropertyTable kIlluminationTable;
    static constexpr uint32_t kDefaultPanoramaMask = 0x3FFC0;
    // Blend ratios at or below this register nothing.
    static constexpr double kActiveRatio = 0.004;
    static constexpr int32_t kMaxSamples = 200;

    S3DSSGlobalIlluminationSerializer();
    ~S3DSSGlobalIlluminationSerializer() override;

    S3DVector GetVector(int32_t nIndex) override;
    double GetReal(int32_t nIndex) override;
    int32_t GetInteger(int32_t nIndex) override;
    bool GetBoolean(int32_t nIndex) override;
    void SetVector(int32_t nIndex, const S3DVector& vector) override;
    void SetReal(int32_t nIndex, double rValue) override;
    // 30: sizes below 1 are refused.
    void SetInteger(int32_t nIndex, int32_t nValue) override;
    void SetBoolean(int32_t nIndex, bool bValue) override;
    bool ListChoices(int32_t nIndex, SSystem::SObjectArray<SSystem::SString>& choices) override;
    const char16_t* GetPageName(int32_t nPage) override;

    // Nothing unless a blend ratio is above kActiveRatio; in the
    // "prerender_frame" pass the panorama first; then the registration.
    void OnLayerPass(S3DScene* pScene, int32_t nLayer) override;
    // The three 120-degree views around the camera into the panorama
    // images; false (nothing rendered) when the images cannot be made.
    bool RenderPanorama(S3DScene* pScene);

    // --- the effect ---
    uint32_t GetEffectLayerMask() override;
    void CompositeLayer(S3DScene* pScene, S3DRenderContextInterface* pContext,
                        MGLImageObject* const* ppImages, uint32_t nImages,
                        MGLImageObject* pDepthImage) override;

    uint32_t GetPanoramaMask() const { return m_panoramaMask; }
    MGLImage& GetPanoramaColor(uint32_t i) { return m_panoramaColor[i & 1]; }
    MGLImage& GetPanoramaDepth() { return m_panoramaDepth; }
    S3DScene::Camera& GetPanoramaCamera() { return m_panoramaCamera; }
    const float* GetPanoramaMatrix() const { return m_panoramaMatrix; }

private:
    bool IsActive() const;

    double m_aoReach = 200.0;
    int32_t m_aoSamples = 32;
    int32_t m_giSamples = 16;
    int32_t m_samplingScale = 1;
    double m_giLuminousness = 0.1;
    double m_aoBlendRatio = 0.5;
    double m_giBlendRatio = 0.5;
    uint32_t m_aoShadeColor = 0;
    uint8_t m_emission = 0;
    uint8_t m_panorama = 0;
    uint32_t m_panoramaMask = kDefaultPanoramaMask;
    float m_panoramaMatrix[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    int32_t m_panoramaSize = 256;
    MGLImage m_panoramaColor[2];
    MGLImage m_panoramaDepth;
    S3DScene::Camera m_panoramaCamera;
};

}  // namespace MirelGL
