/*
 * Blurs a layer's image off-screen and lays the result into the render target, either blended by
 * depth or added as a glow. Both effects find their shaders by name on the device behind the
 * context, then draw one pass across into effect image 0 and one pass down into effect image 1,
 * using a context of their own. Image 1 is then drawn into the caller's context. The two images
 * and the off-screen context are kept from call to call and replaced when the size or the device
 * asks for it. A missing device, shader, image or context ends the call before the target is
 * touched.
 */
#include "common/scene/s3d_scene_effector.h"

#include <cmath>

#include "common/graphics/opengl/s3d_render_device.h"
#include "common/graphics/s3d/s3d_effect_shader_interfaces.h"
#include "common/graphics/s3d/s3d_render_interfaces.h"
#include "common/image/mgl_image_buffer.h"
#include "common/image/paint/mgl_paint_context_interface.h"

namespace MirelGL {

VSL_IMPLEMENT_DYNAMIC(S3DScene::Effector, "MirelGL::S3DScene::Effector", SSystem::SObject)
VSL_IMPLEMENT_DYNAMIC(S3DScene::DepthOfFieldEffector, "MirelGL::S3DScene::DepthOfFieldEffector",
                      S3DScene::Effector)
VSL_IMPLEMENT_DYNAMIC(S3DScene::EmissiveGlowEffector, "MirelGL::S3DScene::EmissiveGlowEffector",
                      S3DScene::Effector)

namespace {

// Depth of field needs both of these shaders, the glow just the first.
const char16_t kEffectorBlurName[] = u"GAUSSIAN_BLUR_1X9";
const char16_t kEffectorBlenderName[] = u"DEPTH_BLENDER";

// The render device of a context, or null.
S3DRenderDevice* EffectorProvider(S3DRenderContextInterface* pContext) {
    return pContext != nullptr ? vslDynamicCast<S3DRenderDevice>(pContext->GetRenderDevice(0, 0))
                               : nullptr;
}

// A shader of the device by name, as the interface asked for.
template <class T>
T* EffectorShader(S3DRenderDevice* pProvider, const char16_t* pwszName,
                  S3DCustomShader** ppShader) {
    // One shader comes back in two forms: the interface, through which its settings are made, and
    // the plain shader, which a context takes. The second is set even when the cast gives null, so
    // callers test the interface.
    S3DCustomShader* pShader = pProvider->FindCustomShader(pwszName);
    *ppShader = pShader;
    return vslDynamicCast<T>(pShader);
}

// One blur pass: the target attached with the rectangle, cleared, the
// source drawn, detached.
void EffectorPass(S3DRenderContextInterface* pContext, MGLImageObject* pTarget,
                  MGLImageObject* pSource, const MGLRect& rect, const MGLRect& clip,
                  const MGLPaintParam& param) {
    // The clear comes before the draw because the target still holds the pixels of an earlier
    // call. The detach has to follow the draw, since the target of the first pass is the source of
    // the second.
    pContext->AttachTargetImage(pTarget, nullptr, &rect);
    pContext->FillClearTarget(0, clearTargetColor);
    pContext->DrawImage(param, pSource, &clip);
    pContext->DetachTargetImage();
}

}  // namespace

// ---------------------------------------------------------------------------
// Effector

S3DScene::Effector::~Effector() {
    delete m_offscreenContext;
}

uint32_t S3DScene::Effector::FindEffectorInsertPosition(
    const SSystem::SPointerArray<S3DScene::DrawLayerEffector>& list, int32_t nPriority) {
    const uint32_t n = list.GetLength();
    for (uint32_t i = 0; i < n; ++i) {
        DrawLayerEffector* p = list.GetAt(i);
        // With priorities 0, 5, 5, 9 and a new 5 the answer is 3, after its equals. Null entries
        // are passed over.
        if (p != nullptr && p->GetLayeredPriority() > nPriority) {
            return i;
        }
    }
    return n;
}

S3DRenderContextInterface* S3DScene::Effector::PrepareOffscreenContext(S3DRenderDevice* pProvider) {
    if (m_offscreenContext == nullptr || m_shaderProvider != pProvider) {
        // The new context is made before the old one is deleted, so a failure leaves the old
        // context and its provider as a matching pair.
        S3DRenderContextInterface* pMade = pProvider->CreateRenderContext();
        if (pMade == nullptr) {
            return nullptr;
        }
        delete m_offscreenContext;
        m_offscreenContext = pMade;
        m_shaderProvider = pProvider;
    }
    return m_offscreenContext;
}

bool S3DScene::Effector::FitEffectImage(uint32_t i, int32_t w, int32_t h, bool bBoth) {
    const MGLSize size = m_effectImages[i].GetImageSize();
    if (size.width >= w && size.height >= h) {
        return true;
    }
    // Neither dimension shrinks: an 800 x 200 image asked for 400 x 600 becomes 800 x 600. Layers
    // of different sizes therefore soon stop causing new images.
    const int32_t nw = size.width > w ? size.width : w;
    const int32_t nh = size.height > h ? size.height : h;
    for (uint32_t k = 0; k < 2; ++k) {
        // Image i alone decides whether anything is made; with bBoth the other image follows at
        // the same size.
        if ((bBoth || k == i) &&
            m_effectImages[k].CreateImage(nw, nh, formatARGB, 32, bufferOnDeviceOnly, 1, 0) != 0) {
            return false;
        }
    }
    return true;
}

// ---------------------------------------------------------------------------
// Depth of field

void S3DScene::DepthOfFieldEffector::CompositeLayer(S3DScene* pRenderer,
                                                    S3DRenderContextInterface* pContext,
                                                    MGLImageObject* const* ppImages, uint32_t,
                                                    MGLImageObject* pDepthImage) {
    S3DRenderDevice* pProvider = EffectorProvider(pContext);
    if (pProvider == nullptr) {
        return;
    }
    S3DCustomShader* pBlurShader = nullptr;
    S3DCustomShader* pBlenderShader = nullptr;
    auto* pBlur =
        EffectorShader<S3DGaussianBlurShaderInterface>(pProvider, kEffectorBlurName, &pBlurShader);
    auto* pBlender = EffectorShader<S3DDepthBlenderShaderInterface>(pProvider, kEffectorBlenderName,
                                                                    &pBlenderShader);
    if (pBlur == nullptr || pBlender == nullptr) {
        return;
    }
    MGLImageObject* pSource = ppImages != nullptr ? ppImages[0] : nullptr;
    if (pSource == nullptr || pDepthImage == nullptr) {
        return;
    }
    const MGLSize size = pSource->GetImageSize();
    const int32_t w = size.width, h = size.height;
    // Both passes run at the full layer size, so the two images are sized together by the first.
    if (w <= 0 || h <= 0 || !FitEffectImage(0, w, h, true)) {
        return;
    }
    S3DRenderContextInterface* pOffscreen = PrepareOffscreenContext(pProvider);
    if (pOffscreen == nullptr) {
        return;
    }
    // The effect images may be larger than this layer, so the passes and the final draw are all
    // held to this rectangle.
    const MGLRect rect = {0, 0, w, h};
    const MGLPaintParam param = {};
    pBlur->SetRadius(m_blurGauss);
    pBlur->SetDirection(1.0, 0.0);
    pOffscreen->SetCustomShader(pBlurShader);
    // Across first, into image 0, then down from image 0 into image 1: the two one-way blurs
    // together spread a pixel both ways.
    EffectorPass(pOffscreen, &m_effectImages[0], pSource, rect, rect, param);
    pBlur->SetDirection(0.0, 1.0);
    EffectorPass(pOffscreen, &m_effectImages[1], &m_effectImages[0], rect, rect, param);
    pOffscreen->SetCustomShader(nullptr);

    // The caller's shader is put back after the draw, so that what it draws next is not sent
    // through the blender.
    SSystem::SObject* pSaved = pContext->GetCustomShader();
    pBlender->SetDepthImage(pDepthImage);
    pBlender->SetFocusDistance(m_focusDistance);
    pBlender->SetDepthRange(m_nearDepth, m_farDepth);
    const float* m = pRenderer != nullptr ? pRenderer->m_projectionMatrix : nullptr;
    // Without a renderer 1 and 0 take the place of the two projection elements.
    pBlender->SetDepthConversion(m != nullptr ? m[10] : 1.0, m != nullptr ? m[11] : 0.0);
    pContext->SetCustomShader(pBlenderShader);
    pContext->DrawImage(param, &m_effectImages[1], &rect);
    pContext->SetCustomShader(pSaved);
}

// ---------------------------------------------------------------------------
// Emissive glow

uint32_t S3DScene::EmissiveGlowEffector::GetEffectLayerMask() {
    // Source 1 gives 2, source 3 gives 8 and source 0 gives 0. The mask with 31 keeps the shift
    // defined for a source outside 0 to 31.
    return (uint32_t{1} << (static_cast<uint32_t>(m_glowSource) & 31u)) & ~uint32_t{1};
}

void S3DScene::EmissiveGlowEffector::GetBlurSize(int32_t w, int32_t h, float rSamplingScale,
                                                 int32_t* pw, int32_t* ph) {
    // The composer keeps the scale within 1 to 4; the field itself is
    // public, and a scale below 1 (0 among them) would divide by zero below.
    const double s = std::isfinite(rSamplingScale) && rSamplingScale >= 1.0f ? rSamplingScale : 1.0;
    // At scale 2 a 1280 x 721 source gives 640 x 361, as 360.5 rounds up. A 1 x 1 source at scale
    // 4 rounds to 0 and is lifted to 1 below.
    const double bw = std::round(double(w) / s), bh = std::round(double(h) / s);
    *pw = bw >= 1.0 ? static_cast<int32_t>(bw) : 1;
    *ph = bh >= 1.0 ? static_cast<int32_t>(bh) : 1;
}

uint32_t S3DScene::EmissiveGlowEffector::GlowTransparency(float rEffectAlpha) {
    // An alpha of 0.25 gives 192 and an alpha of 1 gives 0.
    const double t = std::round((1.0 - double(rEffectAlpha)) * 256.0);
    // Written as a negation so that a value that is not a number lands here too and never reaches
    // the cast. An alpha of 1.5 gives -128, hence 0.
    if (!(t > 0.0)) {
        return std::isnan(t) ? 256u : 0u;
    }
    return t >= 256.0 ? 256u : static_cast<uint32_t>(t);
}

void S3DScene::EmissiveGlowEffector::CompositeLayer(S3DScene*, S3DRenderContextInterface* pContext,
                                                    MGLImageObject* const* ppImages,
                                                    uint32_t nImages, MGLImageObject*) {
    S3DRenderDevice* pProvider = EffectorProvider(pContext);
    if (pProvider == nullptr) {
        return;
    }
    if (m_glowSource >= 1) {
        S3DRenderingCapacity capacity;
        pContext->GetRenderingCapacity(&capacity);
        // The feature word is the record's tenth 32-bit word.
        if ((capacity.nWord[7] & kCapacityLayerImages) == 0) {
            return;
        }
    }
    S3DCustomShader* pBlurShader = nullptr;
    auto* pBlur =
        EffectorShader<S3DGaussianBlurShaderInterface>(pProvider, kEffectorBlurName, &pBlurShader);
    // The order of the tests matters: a negative source is refused before the cast to unsigned,
    // and the array is tested before it is indexed.
    if (pBlur == nullptr || m_glowSource < 0 || uint32_t(m_glowSource) >= nImages ||
        ppImages == nullptr || ppImages[m_glowSource] == nullptr) {
        return;
    }
    MGLImageObject* pSource = ppImages[m_glowSource];
    const MGLSize size = pSource->GetImageSize();
    const int32_t w = size.width, h = size.height;
    if (w <= 0 || h <= 0) {
        return;
    }
    int32_t bw = 0, bh = 0;
    GetBlurSize(w, h, m_samplingScale, &bw, &bh);
    // The factors come from the rounded sizes and not from the sampling scale: a width of 721 at
    // scale 2 gives 361 / 721, about 0.5007, so the shrunk image fills its rectangle exactly.
    const float sx = float(bw) / float(w), sy = float(bh) / float(h);
    // The first pass shrinks the width alone, so image 0 keeps the source's height; image 1 has
    // both dimensions reduced.
    if (!FitEffectImage(0, bw, h, false) || !FitEffectImage(1, bw, bh, false)) {
        return;
    }
    S3DRenderContextInterface* pOffscreen = PrepareOffscreenContext(pProvider);
    if (pOffscreen == nullptr) {
        return;
    }
    pBlur->SetRadius(m_glowGauss);
    pBlur->SetBrightness(m_glowBrightness);
    // The step grows as the image shrinks, 2.0 at half width, because this pass reads the source
    // at its full width.
    pBlur->SetDirection(1.0 / sx, 0.0);
    pOffscreen->SetCustomShader(pBlurShader);

    MGLPaintParam param = {};
    param.nFlags = paintSmoothStretch;
    // Scales x by sx and shifts it by half that factor, 0.25 at half width.
    const MGLAffine across(sx, 0.0f, 0.0f, 1.0f, 0.5f * sx, 0.0f);
    // The parameter holds the address of a local matrix, which has to live until the pass that
    // uses it is done.
    param.pAffine = &across;
    EffectorPass(pOffscreen, &m_effectImages[0], pSource, MGLRect{0, 0, bw, h}, MGLRect{0, 0, w, h},
                 param);
    // The second pass does for the height what the first did for the width, reading image 0 at
    // full height.
    pBlur->SetDirection(0.0, 1.0 / sy);
    const MGLAffine down(1.0f, 0.0f, 0.0f, sy, 0.0f, 0.5f * sy);
    param.pAffine = &down;
    EffectorPass(pOffscreen, &m_effectImages[1], &m_effectImages[0], MGLRect{0, 0, bw, bh},
                 MGLRect{0, 0, bw, h}, param);
    pOffscreen->SetCustomShader(nullptr);

    MGLPaintParam add = {};
    add.nFlags = paintFunctionAdd | paintSmoothStretch;
    // The inverse factors stretch the bw x bh result back over the w x h of the source.
    const MGLAffine back(1.0f / sx, 0.0f, 0.0f, 1.0f / sy, 0.0f, 0.0f);
    add.pAffine = &back;
    add.nTransparency = GlowTransparency(m_effectAlpha);
    // Image 1 may be larger than this glow, and pixels outside the part just drawn must not be
    // added.
    const MGLRect clip = {0, 0, bw, bh};
    pContext->DrawImage(add, &m_effectImages[1], &clip);
}

}  // namespace MirelGL
