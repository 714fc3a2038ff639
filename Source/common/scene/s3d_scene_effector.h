// The draw-layer effectors: screen-space effects applied where a layer's
// images are composited into the render target. Depth of field blurs the
// layer's colour image and lays the blurred copy over the target by depth;
// emissive glow blurs the layer's emission (or composed) image at a reduced
// size and adds it to the target. Both run two separable passes of the
// render device's "GAUSSIAN_BLUR_1X9" shader in an off-screen render
// context that the device makes, and draw nothing when the render context
// has no device with those shaders (a software context).
//
// The composer's effect kinds embed one effector each and insert it into a
// list of the renderer or of a space at FindEffectorInsertPosition.
#pragma once

#include <cstdint>

#include "common/image/mgl_image.h"
#include "common/scene/s3d_scene.h"
#include "common/system/s_array.h"
#include "common/system/s_object.h"

namespace MirelGL {

class S3DRenderDevice;

class QGX_EXPORT S3DScene::Effector : public SSystem::SObject, public S3DScene::DrawLayerEffector {
    VSL_DECLARE_DYNAMIC(S3DScene::Effector)
public:
    Effector() = default;
    Effector(const Effector&) = delete;
    Effector& operator=(const Effector&) = delete;
    // Deletes the off-screen context.
    ~Effector() override;

    int32_t GetLayeredPriority() override { return m_priority; }

    // The index of the first entry whose priority is greater than the one
    // given, or the list's length: inserted there, a list stays in
    // ascending order and an effector follows those of equal priority.
    static uint32_t FindEffectorInsertPosition(
        const SSystem::SPointerArray<S3DScene::DrawLayerEffector>& list, int32_t nPriority);

    // The bit of the render device's rendering capacity (feature word) that
    // glowing anything but the composed image needs.
    static constexpr uint32_t kCapacityLayerImages = 0x200;

    int32_t m_priority = 0;
    S3DRenderDevice* m_shaderProvider = nullptr;  // not owned
    S3DRenderContextInterface* m_offscreenContext = nullptr;
    MGLImage m_effectImages[2];

protected:
    // The off-screen context on the provider: made when there is none or
    // the provider changed (the old one deleted then); null when the
    // provider makes none.
    S3DRenderContextInterface* PrepareOffscreenContext(S3DRenderDevice* pProvider);
    // Makes effect image i at least w x h: when it is smaller, it (or with
    // bBoth both images) is created anew at the larger of each dimension of
    // image i and the size asked for (32-bit images for the device); false
    // when an image cannot be made.
    bool FitEffectImage(uint32_t i, int32_t w, int32_t h, bool bBoth);
};

class QGX_EXPORT S3DScene::DepthOfFieldEffector : public S3DScene::Effector {
    VSL_DECLARE_DYNAMIC(S3DScene::DepthOfFieldEffector)
public:
    DepthOfFieldEffector() = default;

    // 0: the composed image is always there.
    uint32_t GetEffectLayerMask() override { return 0; }
    // Blurs images[0] in two passes off-screen, then draws the blurred copy
    // into the context through the depth blender (depth image, focus
    // distance, depth range, projection elements 10 and 11 of the
    // renderer). The count is not read.
    void CompositeLayer(S3DScene* pRenderer, S3DRenderContextInterface* pContext,
                        MGLImageObject* const* ppImages, uint32_t nImages,
                        MGLImageObject* pDepthImage) override;

    float m_blurGauss = 4.0f;
    float m_focusDistance = 1000.0f;
    float m_nearDepth = 1000.0f;
    float m_farDepth = 2000.0f;
};

class QGX_EXPORT S3DScene::EmissiveGlowEffector : public S3DScene::Effector {
    VSL_DECLARE_DYNAMIC(S3DScene::EmissiveGlowEffector)
public:
    EmissiveGlowEffector() = default;

    // The bit of the glow source, bit 0 (the composed image) cleared.
    uint32_t GetEffectLayerMask() override;
    // Blurs images[m_glowSource] at its size divided by the sampling scale
    // and adds it, stretched back, to the context. The renderer and the
    // depth image are not read.
    void CompositeLayer(S3DScene* pRenderer, S3DRenderContextInterface* pContext,
                        MGLImageObject* const* ppImages, uint32_t nImages,
                        MGLImageObject* pDepthImage) override;

    // The blur size of a source: the size divided by the sampling scale,
    // rounded, at least 1 (a scale below 1 or not finite counts as 1).
    static void GetBlurSize(int32_t w, int32_t h, float rSamplingScale, int32_t* pw, int32_t* ph);
    // The transparency of the added glow: round((1 - alpha) x 256) within
    // 0 to 256 (an alpha that is not a number gives 256).
    static uint32_t GlowTransparency(float rEffectAlpha);

    int32_t m_glowSource = 1;
    float m_glowGauss = 12.0f;
    float m_samplingScale = 2.0f;
    float m_glowBrightness = 1.0f;
    float m_effectAlpha = 0.25f;
};

}  // namespace MirelGL
