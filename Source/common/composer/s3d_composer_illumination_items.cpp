// The delay light and the screen-space global illumination items, with the
// runtime records of the shader interfaces they use.
#include "common/composer/s3d_composer_illumination_items.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "common/composer/s3d_composer_effect_shader_interfaces.h"
#include "common/graphics/opengl/mgl_opengl_shader_program.h"
#include "common/graphics/opengl/s3d_render_device.h"
#include "common/graphics/s3d/s3d_render_context.h"
#include "common/image/mgl_image_buffer.h"
#include "common/image/paint/mgl_paint_context_interface.h"
#include "common/sprite/mglx_object.h"

namespace MirelGL {

using SSystem::SObjectArray;
using SSystem::SString;
using IllumRow = S3DSceneComposer::PropertyRow;

// Implements two lighting effects that are drawn over a frame with custom shaders found by name on
// the render device. Each item is its own effector: OnLayerPass registers it through the common
// effector base, and CompositeLayer works on the frame's channel images and depth. CompositeLayer
// looks up its shaders first, then saves the context's extra targets and shader, draws, and puts
// them back, so an early return leaves that context's targets and shader alone. The global
// illumination item also has an earlier stage, RenderPanorama in the prerenderFrame pass, which
// leaves images and a matrix in the item for CompositeLayer to hand to its sampler.
VSLRuntimeClass S3DDelayLightShaderInterface::m_RuntimeClass = {
    "MirelGL::S3DDelayLightShaderInterface", nullptr, nullptr};
VSLRuntimeClass S3DSSGISamplerInterface::m_RuntimeClass = {"MirelGL::S3DSSGISamplerInterface",
                                                           nullptr, nullptr};
VSLRuntimeClass S3DSSGIComposerInterface::m_RuntimeClass = {"MirelGL::S3DSSGIComposerInterface",
                                                            nullptr, nullptr};

VSL_IMPLEMENT_DYNAMIC(S3DDelayLightSerializer, "MirelGL::S3DDelayLightSerializer",
                      S3DCommonEffectorItemSerializer, S3DScene::Effector)
VSL_IMPLEMENT_DYNAMIC(S3DSSGlobalIlluminationSerializer,
                      "MirelGL::S3DSSGlobalIlluminationSerializer", S3DCommonEffectorItemSerializer,
                      S3DScene::Effector)

namespace {

constexpr double kIllumPi = 3.14159265358979323846;
const char16_t kDelayLightShaderName[] = u"DELAY_LIGHT";
// Passed to FindCustomShader as it stands, double P included; the shader has to be known to the
// device under exactly this spelling.
const char16_t kSSGISamplerName[] = u"DEFAULT_SSGI_SAMPPLER";
const char16_t kSSGIComposerName[] = u"DEFAULT_SSGI_COMPOSER";

// Twelve rows after the twenty inherited ones, so light_type is property 20 and light_gradation is
// 31. The count in kDelayLightTable must change with them.
const IllumRow kDelayLightRows[12] = {
    {u"light_type", 9, 0x11D, u"光源タイプ", nullptr, 0.0, 0.0},
    {u"write_emission", 8, 0x100, u"発光出力", u"発光フレームバッファにも書き出す", 0.0, 0.0},
    {u"light_diffusion", 6, 0x141, u"拡散反射", nullptr, 0.0, 1.0},
    {u"light_specular", 6, 0x141, u"鏡面反射", nullptr, 0.0, 1.0},
    {u"air_scattering", 6, 0x141, u"大気散乱効果", nullptr, 0.0, 1.0},
    {u"air_unit_length", 6, 0x101, u"散乱単位距離", nullptr, 0.0, 0.0},
    {u"light_color", 5, 0x100, u"光源色", nullptr, 0.0, 0.0},
    {u"light_brightness", 6, 0x100, u"光源輝度", nullptr, 0.0, 0.0},
    {u"light_direction", 2, 0x100, u"光源向き", nullptr, 0.0, 0.0},
    {u"light_attenuation", 6, 0x101, u"距離減衰次元", nullptr, 0.0, 0.0},
    {u"light_angle", 6, 0x140, u"スポット範囲角", nullptr, 0.0, 180.0},
    {u"light_gradation", 6, 0x140, u"スポットぼかし角", nullptr, 0.0, 180.0},
};

// The last twelve rows must stay in layer order: GetBoolean and SetBoolean turn the distance from
// the first of them into a layer number, from 6 for backscape to 17 for layered2.
const IllumRow kIlluminationRows[23] = {
    {u"write_emission", 8, 0x100, u"発光出力", u"発光フレームバッファにも書き出す", 0.0, 0.0},
    {u"ao_reach", 6, 0x100, u"AO到達距離", nullptr, 0.0, 0.0},
    {u"ao_sampling_count", 7, 0x101, u"AOサンプリング数", nullptr, 0.0, 0.0},
    {u"gi_sampling_count", 7, 0x101, u"GIサンプリング数", nullptr, 0.0, 0.0},
    {u"sampling_scale", 7, 0x10D, u"サンプリング比", nullptr, 0.0, 0.0},
    {u"gi_luminousness", 6, 0x140, u"拡散反射輝度", nullptr, 0.0, 1.0},
    {u"ao_blend_ratio", 6, 0x140, u"AO適用度", nullptr, 0.0, 1.0},
    {u"ao_shade_color", 5, 0x100, u"AO影色", nullptr, 0.0, 0.0},
    {u"gi_blend_ratio", 6, 0x100, u"GI適用度", nullptr, 0.0, 0.0},
    {u"make_panorama", 8, 0x200, u"パノラマ画像生成",
     u"AO/GI 処理用にパノラマ画像をレンダリングする", 0.0, 0.0},
    {u"panorama_size", 7, 0x201, u"パノラマ画像サイズ", u"3N×N のパノラマ画像が生成されます", 0.0,
     0.0},
    {u"panorama_ref_backscape", 8, 0x200, u"backscape 反映", u"パノラマ画像に backspace を描画する",
     0.0, 0.0},
    {u"panorama_ref_scape", 8, 0x200, u"scape 反映", u"パノラマ画像に space を描画する", 0.0, 0.0},
    {u"panorama_ref_field", 8, 0x200, u"field 反映", u"パノラマ画像に field を描画する", 0.0, 0.0},
    {u"panorama_ref_static_item1", 8, 0x200, u"static_item1 反映",
     u"パノラマ画像に static_item1 を描画する", 0.0, 0.0},
    {u"panorama_ref_static_item2", 8, 0x200, u"static_item2 反映",
     u"パノラマ画像に static_item2 を描画する", 0.0, 0.0},
    {u"panorama_ref_dynamic_item1", 8, 0x200, u"dynamic_item1 反映",
     u"パノラマ画像に dynamic_item1 を描画する", 0.0, 0.0},
    {u"panorama_ref_dynamic_item2", 8, 0x200, u"dynamic_item2 反映",
     u"パノラマ画像に dynamic_item2 を描画する", 0.0, 0.0},
    {u"panorama_ref_dynamic_item3", 8, 0x200, u"dynamic_item3 反映",
     u"パノラマ画像に dynamic_item3 を描画する", 0.0, 0.0},
    {u"panorama_ref_effect_item", 8, 0x200, u"effect_item 反映",
     u"パノラマ画像に effect_item を描画する", 0.0, 0.0},
    {u"panorama_ref_layered_space", 8, 0x200, u"layered_space 反映",
     u"パノラマ画像に layered_space を描画する", 0.0, 0.0},
    {u"panorama_ref_layered1", 8, 0x200, u"layered1 反映", u"パノラマ画像に layered1 を描画する",
     0.0, 0.0},
    {u"panorama_ref_layered2", 8, 0x200, u"layered2 反映", u"パノラマ画像に layered2 を描画する",
     0.0, 0.0},
};

template <class T>
VSLObject* NewIlluminationKind() {
    // Both kinds inherit from the item class and from S3DScene::Effector; going through
    // S3DScene::Item names the base whose address the factory hands out.
    return static_cast<MGLObject*>(static_cast<S3DScene::Item*>(new T()));
}

template <class T>
void RegisterIlluminationKind() {
    // The class record supplies the name to register under and takes the result of the
    // registration.
    T::m_RuntimeClass.m_pfnCreateObject =
        MGLObject::RegisterNewObjectFunc(T::m_RuntimeClass.m_pszClassName, &NewIlluminationKind<T>);
}

S3DVector IllumColorVector(uint32_t c) {
    // Splits 0xRRGGBB into red, green and blue from 0 to 255: 0xFF8040 gives (255, 128, 64). The
    // top byte is dropped.
    return {static_cast<double>((c >> 16) & 0xFF), static_cast<double>((c >> 8) & 0xFF),
            static_cast<double>(c & 0xFF)};
}

// The render device behind a context, when it is one.
S3DRenderDevice* IllumProvider(S3DRenderContextInterface* pContext) {
    // The custom shaders are looked up on an S3DRenderDevice; with another kind of device this
    // gives null and the effect is skipped.
    return pContext != nullptr ? vslDynamicCast<S3DRenderDevice>(pContext->GetRenderDevice(0, 0))
                               : nullptr;
}

// Answers one shader in two forms: the returned interface is for setting parameters, and the
// object in ppShader is what SetCustomShader takes. Callers test the interface, so a shader of
// that name without it counts as absent. The provider must not be null.
template <class T>
T* IllumShader(S3DRenderDevice* pProvider, const char16_t* pwszName, S3DCustomShader** ppShader) {
    S3DCustomShader* pShader = pProvider->FindCustomShader(pwszName);
    *ppShader = pShader;
    return vslDynamicCast<T>(pShader);
}

// The context's extra render targets, copied: setting them may reuse the
// storage the context answered.
std::vector<MGLImageObject*> IllumSavedTargets(S3DRenderContextInterface* pContext) {
    uint32_t n = 0;
    // A null array gives an empty vector, which IllumRestoreTargets turns back into no extra
    // targets. The images are borrowed, not owned.
    MGLImageObject* const* pp = pContext->GetTargetImageArray(&n);
    return pp != nullptr ? std::vector<MGLImageObject*>(pp, pp + n)
                         : std::vector<MGLImageObject*>();
}

// The extra targets of an effect pass: the emission channel alone, or none.
void IllumSetEmissionTarget(S3DRenderContextInterface* pContext, bool bEmission,
                            MGLImageObject* const* ppChannels, uint32_t nChannels) {
    // Channel 1 is the emission channel, so at least two channels must be there before its address
    // is passed.
    if (bEmission && nChannels >= 2) {
        pContext->SetTargetImageArray(&ppChannels[1], 1);
    } else {
        pContext->SetTargetImageArray(nullptr, 0);
    }
}

void IllumRestoreTargets(S3DRenderContextInterface* pContext,
                         const std::vector<MGLImageObject*>& saved) {
    pContext->SetTargetImageArray(saved.empty() ? nullptr : saved.data(),
                                  static_cast<uint32_t>(saved.size()));
}

// v turned by the angle (radians) about the axis u, right-handed.
S3DVector IllumRotateAbout(const S3DVector& v, const S3DVector& u, double rAngle) {
    // The axis should have unit length; RenderPanorama passes a normalised vector or (0, -1, 0).
    S3DMatrix r;
    r.SetAxisRotation(std::sin(rAngle), std::cos(rAngle), u);
    return r * v;
}

S3DVector IllumCross(const S3DVector& a, const S3DVector& b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

bool IllumFitImage(MGLImage& image, int32_t w, int32_t h, uint32_t nFormat, uint32_t nFlags) {
    // An image that already has the size is kept whatever its format, so each image has to be
    // asked for with the same format throughout.
    const MGLSize size = image.GetImageSize();
    if (size.width == w && size.height == h) {
        return true;
    }
    return image.CreateImage(w, h, nFormat, 32, nFlags, 1, 0) == 0;
}

}  // namespace

const bool g_bComposerIlluminationKindsRegistered = [] {
    // Called during static initialisation, so both kinds are registered without an explicit call
    // from elsewhere.
    RegisterIlluminationKind<S3DDelayLightSerializer>();
    RegisterIlluminationKind<S3DSSGlobalIlluminationSerializer>();
    return true;
}();

// ================================================================ delay light

const SSystem::NamedValue S3DDelayLightSerializer::kLightTypes[3] = {
    {u"point", 4}, {u"spot", 6}, {nullptr, 0}};

const S3DSceneComposer::ItemSerializer::PropertyTable S3DDelayLightSerializer::kDelayLightTable = {
    &S3DCommonEffectorItemSerializer::kCommonEffectorTable, 12, kDelayLightRows};

S3DDelayLightSerializer::S3DDelayLightSerializer()
    : S3DCommonEffectorItemSerializer(u"delay_light", &kDelayLightTable) {
    // Without this the item would do nothing in a frame, since RegisterEffector skips a null
    // effector.
    m_pEffector = static_cast<S3DScene::Effector*>(this);
    m_effectorClass = effectorAbove;
    m_priority = 10;
    m_drawLayer = s3dLayerPrerender;
    // 4 is the value of "point" in kLightTypes.
    m_light.nKind = 4;
}

S3DDelayLightSerializer::~S3DDelayLightSerializer() = default;

S3DVector S3DDelayLightSerializer::GetVector(int32_t nIndex) {
    if (nIndex == propLightColor) {
        return IllumColorVector(m_light.rgbColor);
    }
    if (nIndex == propLightDirection) {
        return {m_light.vDirection[0], m_light.vDirection[1], m_light.vDirection[2]};
    }
    return S3DCommonEffectorItemSerializer::GetVector(nIndex);
}

double S3DDelayLightSerializer::GetReal(int32_t nIndex) {
    switch (nIndex) {
        // The one inherited real that is passed on; other inherited indices read as 0, in step
        // with SetReal, which ignores them.
        case propTransparency:
            return S3DCommonEffectorItemSerializer::GetReal(nIndex);
        case propLightDiffusion:
            return m_diffuse;
        case propLightSpecular:
            return m_specular;
        case propAirScattering:
            return m_airScattering;
        case propAirUnitLength:
            return m_airUnitLength;
        case propLightBrightness:
            return m_light.rStrength;
        case propLightAttenuation:
            return m_light.rAttenuation;
        case propLightAngle:
            // Given back in degrees from the item's own field, because m_light holds the cosine
            // instead of the angle.
            return m_spotAngle;
        case propLightGradation:
            return m_spotGradation;
        default:
            return 0.0;
    }
}

int32_t S3DDelayLightSerializer::GetInteger(int32_t nIndex) {
    return nIndex == propLightType ? m_lightType
                                   : S3DCommonEffectorItemSerializer::GetInteger(nIndex);
}

bool S3DDelayLightSerializer::GetBoolean(int32_t nIndex) {
    return nIndex == propWriteEmission ? m_emission != 0
                                       : S3DCommonEffectorItemSerializer::GetBoolean(nIndex);
}

const char16_t* S3DDelayLightSerializer::GetString(int32_t nIndex) {
    if (nIndex == propLightType) {
        return SSystem::vslLookupEnumName(kLightTypes, m_lightType);
    }
    return S3DCommonEffectorItemSerializer::GetString(nIndex);
}

void S3DDelayLightSerializer::SetVector(int32_t nIndex, const S3DVector& vector) {
    if (nIndex == propLightColor) {
        m_light.rgbColor = PackRGB(vector);
    } else if (nIndex == propLightDirection) {
        // Kept relative to the item and not normalised; CompositeLayer turns it by the item's
        // transform and then by the view.
        m_light.vDirection[0] = S3DSceneComposer::NarrowToFloat(vector.x);
        m_light.vDirection[1] = S3DSceneComposer::NarrowToFloat(vector.y);
        m_light.vDirection[2] = S3DSceneComposer::NarrowToFloat(vector.z);
    } else {
        S3DCommonEffectorItemSerializer::SetVector(nIndex, vector);
    }
}

void S3DDelayLightSerializer::SetReal(int32_t nIndex, double rValue) {
    // Recomputes the fade width as the cosine of the inner cone minus that of the outer. An angle
    // of 60 with a gradation of 15 gives cos 45 - cos 60 = 0.7071 - 0.5 = 0.2071. A gradation
    // wider than the angle stops at an inner cone of 0: 30 and 45 give 1 - 0.8660 = 0.1340.
    auto spread = [this] {
        const double rInner = std::max(m_spotAngle - m_spotGradation, 0.0);
        m_light.rConeFadeWidth = static_cast<float>(std::cos(rInner * kIllumPi / 180.0) -
                                                    std::cos(m_spotAngle * kIllumPi / 180.0));
    };
    switch (nIndex) {
        case propTransparency:
            S3DCommonEffectorItemSerializer::SetReal(nIndex, rValue);
            break;
        case propLightDiffusion:
            // The reflection and scattering factors are stored as given and narrowed to float when
            // CompositeLayer hands them to the shader.
            m_diffuse = rValue;
            break;
        case propLightSpecular:
            m_specular = rValue;
            break;
        case propAirScattering:
            m_airScattering = rValue;
            break;
        case propAirUnitLength:
            m_airUnitLength = rValue;
            break;
        case propLightBrightness:
            m_light.rStrength = S3DSceneComposer::NarrowToFloat(rValue);
            break;
        case propLightAttenuation:
            m_light.rAttenuation = S3DSceneComposer::NarrowToFloat(rValue);
            break;
        case propLightAngle:
            // Stored before spread runs, because the lambda reads the member and not rValue.
            m_spotAngle = rValue;
            m_light.rConeCosine = static_cast<float>(std::cos(rValue * kIllumPi / 180.0));
            spread();
            break;
        case propLightGradation:
            m_spotGradation = rValue;
            // The gradation changes the fade width alone; the cosine of the outer cone stays as it
            // is.
            spread();
            break;
        default:
            break;
    }
}

void S3DDelayLightSerializer::SetInteger(int32_t nIndex, int32_t nValue) {
    if (nIndex == propLightType) {
        // The type is held twice: as a full integer for the properties and as one byte in the
        // light entry that the shader receives. Both are written here so that they stay in step.
        m_lightType = nValue;
        m_light.nKind = static_cast<uint8_t>(nValue);
        return;
    }
    S3DCommonEffectorItemSerializer::SetInteger(nIndex, nValue);
}

void S3DDelayLightSerializer::SetBoolean(int32_t nIndex, bool bValue) {
    if (nIndex == propWriteEmission) {
        m_emission = bValue ? 1 : 0;
        return;
    }
    S3DCommonEffectorItemSerializer::SetBoolean(nIndex, bValue);
}

void S3DDelayLightSerializer::SetString(int32_t nIndex, const char16_t* pwszText) {
    if (nIndex == propLightType) {
        if (pwszText != nullptr) {
            // Goes through SetInteger so that m_light.nKind follows the type. Null text changes
            // nothing.
            SetInteger(propLightType, static_cast<int32_t>(SSystem::vslLookupEnumValue(
                                          kLightTypes, pwszText, m_lightType)));
        }
        return;
    }
    S3DCommonEffectorItemSerializer::SetString(nIndex, pwszText);
}

bool S3DDelayLightSerializer::ListChoices(int32_t nIndex, SObjectArray<SString>& choices) {
    if (nIndex == propLightType) {
        // These names must match kLightTypes, which SetString searches.
        choices.Add(new SString(u"point"));
        choices.Add(new SString(u"spot"));
        return true;
    }
    return S3DCommonEffectorItemSerializer::ListChoices(nIndex, choices);
}

bool S3DDelayLightSerializer::IsPropertyAvailable(int32_t nIndex) {
    const int32_t t = m_lightType;
    // Shows what the type uses: 4 (point) has brightness and attenuation, 6 (spot) has all five,
    // and 2, which has no name in kLightTypes, has brightness and direction.
    switch (nIndex) {
        case propLightBrightness:
            return t == 2 || t == 4 || t == 6;
        case propLightDirection:
            return t == 2 || t == 6;
        case propLightAttenuation:
            return t == 4 || t == 6;
        case propLightAngle:
        case propLightGradation:
            return t == 6;
        default:
            // The remaining indices follow the common effector's rule, with 0 added.
            return S3DCommonEffectorItemSerializer::IsPropertyAvailable(nIndex) || nIndex == 0;
    }
}

const char16_t* S3DDelayLightSerializer::GetPageName(int32_t nPage) {
    switch (nPage) {
        case 0:
            return kBasicPageName;
        case 1:
            return u"光源設定";
        default:
            return nullptr;
    }
}

// Lights the frame by drawing one channel image through the delay light shader. The light is
// passed as a copy moved into view space, so m_light keeps its settings for the next frame.
void S3DDelayLightSerializer::CompositeLayer(S3DScene* pScene, S3DRenderContextInterface* pContext,
                                             MGLImageObject* const* ppImages, uint32_t nImages,
                                             MGLImageObject* pDepthImage) {
    // Four images are the least, because channel 3 is the one drawn below.
    if (nImages < 4 || ppImages == nullptr || pContext == nullptr) {
        return;
    }
    S3DRenderDevice* pProvider = IllumProvider(pContext);
    if (pProvider == nullptr) {
        return;
    }
    S3DCustomShader* pShader = nullptr;
    auto* pLight =
        IllumShader<S3DDelayLightShaderInterface>(pProvider, kDelayLightShaderName, &pShader);
    if (pLight == nullptr) {
        return;
    }

    // the light in view space, y pointing the other way
    S3DLightEntry light = m_light;
    S3DMatrix R;
    S3DVector p;
    GetWorldTransform(R, p);
    S3DVector position = p;
    // The direction is turned by R but not moved by p, as it has no place of its own.
    S3DVector direction =
        R * S3DVector(m_light.vDirection[0], m_light.vDirection[1], m_light.vDirection[2]);
    if (pScene != nullptr) {
        // Turned first, then shifted. With an identity view matrix and a translation of (0, 0,
        // 10), a light at (1, 2, 30) lands at (1, 2, 20) and is passed as (1, -2, 20).
        position = pScene->m_viewMatrix * p - pScene->m_viewTranslation;
        direction = pScene->m_viewMatrix * direction;
        // Scales the copy, so the factor does not build up in m_light from frame to frame.
        light.rStrength = static_cast<float>(light.rStrength * pScene->m_brightnessFactor);
    }
    light.vPosition[0] = static_cast<float>(position.x);
    // The y of position and direction are both negated; flipping one alone would make the light
    // point the wrong way from its place.
    light.vPosition[1] = static_cast<float>(-position.y);
    light.vPosition[2] = static_cast<float>(position.z);
    light.vDirection[0] = static_cast<float>(direction.x);
    light.vDirection[1] = static_cast<float>(-direction.y);
    light.vDirection[2] = static_cast<float>(direction.z);

    // Has to come before IllumSetEmissionTarget, which replaces the extra targets.
    const std::vector<MGLImageObject*> saved = IllumSavedTargets(pContext);
    MGLImageObject* channels[6] = {};
    // Channels past the sixth are left out, which keeps the copy inside the array.
    const uint32_t nChannels = std::min<uint32_t>(nImages, 6);
    std::copy(ppImages, ppImages + nChannels, channels);
    IllumSetEmissionTarget(pContext, m_emission != 0, channels, nChannels);

    // Used as the projection when there is no scene to take one from.
    static const float kIdentity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    pLight->SetLightEntry(light);
    pLight->SetReflection(static_cast<float>(m_diffuse), static_cast<float>(m_specular));
    pLight->SetAirScattering(static_cast<float>(m_airScattering),
                             static_cast<float>(m_airUnitLength));
    pLight->SetProjectionMatrix(pScene != nullptr ? pScene->m_projectionMatrix : kIdentity);
    // The channel array is local, so the shader may use it up to the Flush below but not after
    // this function returns.
    pLight->SetChannels(channels, nChannels, pDepthImage);

    SSystem::SObject* pPrevious = pContext->GetCustomShader();
    pContext->SetCustomShader(pShader);
    MGLPaintParam param;
    // With all fields zero the draw carries no affine matrix.
    std::memset(&param, 0, sizeof(param));
    pContext->DrawImage(param, channels[3], nullptr);
    // The draw has to be carried out before the targets and the shader change back, or it could
    // run with the caller's state.
    pContext->Flush();
    IllumRestoreTargets(pContext, saved);
    pContext->SetCustomShader(pPrevious);
}

// ================================================================ global illumination

const S3DSceneComposer::ItemSerializer::PropertyTable
    S3DSSGlobalIlluminationSerializer::kIlluminationTable = {
        &S3DCommonEffectorItemSerializer::kCommonEffectorTable, 23, kIlluminationRows};

S3DSSGlobalIlluminationSerializer::S3DSSGlobalIlluminationSerializer()
    : S3DCommonEffectorItemSerializer(u"ssgi_effect", &kIlluminationTable) {
    m_pEffector = static_cast<S3DScene::Effector*>(this);
    m_effectorClass = effectorAbove;
    // With the default priorities this runs ahead of the delay light, which takes 10 in the same
    // list.
    m_priority = 0;
    m_drawLayer = s3dLayerPrerender;
    // Adds a second pass beside the item's own layer: the panorama is rendered in prerenderFrame,
    // while the effector is registered in prerender.
    m_drawLayerMask |= s3dDrawLayerBit(s3dLayerPrerenderFrame);
}

S3DSSGlobalIlluminationSerializer::~S3DSSGlobalIlluminationSerializer() = default;

// One ratio above the threshold is enough. While neither is, OnLayerPass renders no panorama and
// registers no effector.
bool S3DSSGlobalIlluminationSerializer::IsActive() const {
    return m_aoBlendRatio > kActiveRatio || m_giBlendRatio > kActiveRatio;
}

S3DVector S3DSSGlobalIlluminationSerializer::GetVector(int32_t nIndex) {
    return nIndex == propAOShadeColor ? IllumColorVector(m_aoShadeColor)
                                      : S3DCommonEffectorItemSerializer::GetVector(nIndex);
}

double S3DSSGlobalIlluminationSerializer::GetReal(int32_t nIndex) {
    switch (nIndex) {
        case propAOReach:
            return m_aoReach;
        case propGILuminousness:
            return m_giLuminousness;
        case propAOBlendRatio:
            return m_aoBlendRatio;
        case propGIBlendRatio:
            return m_giBlendRatio;
        default:
            return S3DCommonEffectorItemSerializer::GetReal(nIndex);
    }
}

int32_t S3DSSGlobalIlluminationSerializer::GetInteger(int32_t nIndex) {
    switch (nIndex) {
        case propAOSamplingCount:
            return m_aoSamples;
        case propGISamplingCount:
            return m_giSamples;
        case propSamplingScale:
            return m_samplingScale;
        case propPanoramaSize:
            return m_panoramaSize;
        default:
            return S3DCommonEffectorItemSerializer::GetInteger(nIndex);
    }
}

bool S3DSSGlobalIlluminationSerializer::GetBoolean(int32_t nIndex) {
    if (nIndex == propWriteEmission) {
        return m_emission != 0;
    }
    if (nIndex == propMakePanorama) {
        return m_panorama != 0;
    }
    if (nIndex >= propPanoramaRefFirst && nIndex <= propPanoramaRefLast) {
        // The first panorama row stands for layer 6, so the fourth, static_item1, reads the bit of
        // layer 9.
        return (m_panoramaMask & s3dDrawLayerBit(nIndex - propPanoramaRefFirst + 6)) != 0;
    }
    return S3DCommonEffectorItemSerializer::GetBoolean(nIndex);
}

void S3DSSGlobalIlluminationSerializer::SetVector(int32_t nIndex, const S3DVector& vector) {
    if (nIndex == propAOShadeColor) {
        m_aoShadeColor = PackRGB(vector);
    } else {
        S3DCommonEffectorItemSerializer::SetVector(nIndex, vector);
    }
}

void S3DSSGlobalIlluminationSerializer::SetReal(int32_t nIndex, double rValue) {
    switch (nIndex) {
        case propAOReach:
            m_aoReach = rValue;
            break;
        case propGILuminousness:
            m_giLuminousness = rValue;
            break;
        case propAOBlendRatio:
            m_aoBlendRatio = rValue;
            break;
        case propGIBlendRatio:
            m_giBlendRatio = rValue;
            break;
        default:
            S3DCommonEffectorItemSerializer::SetReal(nIndex, rValue);
            break;
    }
}

void S3DSSGlobalIlluminationSerializer::SetInteger(int32_t nIndex, int32_t nValue) {
    switch (nIndex) {
        case propAOSamplingCount:
            // Sample counts are stored and read back as given; CompositeLayer caps them at
            // kMaxSamples when it passes them to the shader.
            m_aoSamples = nValue;
            break;
        case propGISamplingCount:
            m_giSamples = nValue;
            break;
        case propSamplingScale:
            // CompositeLayer takes 1 or less as full size.
            m_samplingScale = nValue;
            break;
        // The upper limit is not tested here; RenderPanorama gives up when three times the size
        // exceeds MGL_IMAGE_MAX_SIDE.
        case propPanoramaSize:
            // a panorama needs at least one pixel
            if (nValue >= 1) {
                m_panoramaSize = nValue;
            }
            break;
        default:
            S3DCommonEffectorItemSerializer::SetInteger(nIndex, nValue);
            break;
    }
}

void S3DSSGlobalIlluminationSerializer::SetBoolean(int32_t nIndex, bool bValue) {
    if (nIndex == propWriteEmission) {
        m_emission = bValue ? 1 : 0;
    } else if (nIndex == propMakePanorama) {
        m_panorama = bValue ? 1 : 0;
    } else if (nIndex >= propPanoramaRefFirst && nIndex <= propPanoramaRefLast) {
        const uint32_t nBit = s3dDrawLayerBit(nIndex - propPanoramaRefFirst + 6);
        // Changes the bit of one layer and leaves the others. RenderPanorama hands the whole mask
        // to RenderView.
        m_panoramaMask = bValue ? (m_panoramaMask | nBit) : (m_panoramaMask & ~nBit);
    } else {
        S3DCommonEffectorItemSerializer::SetBoolean(nIndex, bValue);
    }
}

bool S3DSSGlobalIlluminationSerializer::ListChoices(int32_t nIndex,
                                                    SObjectArray<SString>& choices) {
    if (nIndex == propSamplingScale) {
        // The values of an integer property are offered as text. SetInteger stores other numbers
        // as well.
        choices.Add(new SString(u"1"));
        choices.Add(new SString(u"2"));
        return true;
    }
    return S3DCommonEffectorItemSerializer::ListChoices(nIndex, choices);
}

const char16_t* S3DSSGlobalIlluminationSerializer::GetPageName(int32_t nPage) {
    switch (nPage) {
        case 0:
            return kBasicPageName;
        case 1:
            return u"大域照明設定";
        case 2:
            return u"GI用パノラマ画像";
        default:
            return nullptr;
    }
}

uint32_t S3DSSGlobalIlluminationSerializer::GetEffectLayerMask() {
    // 63 sets bits 0 to 5, six in all, and six is also the least number of images CompositeLayer
    // works with. With both ratios at 0 the mask is empty.
    return m_aoBlendRatio > 0.0 || m_giBlendRatio > 0.0 ? 63u : 0u;
}

void S3DSSGlobalIlluminationSerializer::OnLayerPass(S3DScene* pScene, int32_t nLayer) {
    if (!IsActive()) {
        return;
    }
    // The two passes arrive as separate calls. RegisterEffector ignores prerenderFrame, so in that
    // pass the panorama is the only work done.
    if (nLayer == s3dLayerPrerenderFrame && m_panorama != 0) {
        RenderPanorama(pScene);
    }
    RegisterEffector(pScene, nLayer);
}

// Renders the surroundings of the current camera into one 3N x N image, as three square views side
// by side. Returns false before drawing when there is no scene, the size is too large or an image
// cannot be made.
bool S3DSSGlobalIlluminationSerializer::RenderPanorama(S3DScene* pScene) {
    if (pScene == nullptr) {
        return false;
    }
    // 64 bits keep 3 * N from overflowing: a size of 1000000000 gives 3000000000, more than a
    // 32-bit integer holds. The casts back to 32 bits come after the limit has been checked.
    const int64_t N = m_panoramaSize;
    if (3 * N > MGL_IMAGE_MAX_SIDE) {
        return false;
    }
    const auto w = static_cast<int32_t>(3 * N);
    const auto h = static_cast<int32_t>(N);
    // All three images share one size because they are attached together: the first colour image
    // with the depth image, and the second as the extra target.
    if (!IllumFitImage(m_panoramaColor[0], w, h, 0x4000003, 328) ||
        !IllumFitImage(m_panoramaColor[1], w, h, 0x4000003, 328) ||
        !IllumFitImage(m_panoramaDepth, w, h, 73733, 328)) {
        return false;
    }

    // the panorama's up axis and centre
    S3DVector e;
    S3DVector t;
    // Stays in use when there is no camera or its top vector gives no usable direction.
    S3DVector u(0.0, -1.0, 0.0);
    if (S3DScene::Camera* pCamera = pScene->m_currentCamera) {
        S3DMatrix fm;
        S3DVector fp;
        pCamera->GetFrameTransform(fm, fp);
        e = fm * pCamera->GetCameraPosition() + fp;
        t = fm * pCamera->GetCameraTarget() + fp;
        // The top is a direction, so the frame's translation is left out.
        const S3DVector v = fm * pCamera->GetCameraTop();
        const S3DVector f = t - e;
        // Keeps the part of the top vector at right angles to the view, scaled by the squared
        // length of f. For f = (0, 0, 2) and v = (0, 1, 1) it gives (0, 4, 0), which normalises to
        // (0, 1, 0).
        const S3DVector a = IllumCross(IllumCross(f, v), f);
        const double rLength = a.Length();
        // The length is zero when eye and target coincide or the top lies along the view; u then
        // keeps its default.
        if (rLength > 0.0) {
            u = a * (1.0 / rLength);
        }
    }

    // Made on first use and kept for later frames. The provider on record is cleared with it, so
    // that none is noted for a context just made.
    if (m_offscreenContext == nullptr) {
        m_offscreenContext = new S3DRenderContext();
        m_shaderProvider = nullptr;
    }
    S3DRenderContextInterface* pContext = m_offscreenContext;
    MGLImageObject* pExtra = &m_panoramaColor[1];
    // Attached without a viewport, so that the clear below covers all three views at once.
    pContext->AttachTargetImage(&m_panoramaColor[0], &m_panoramaDepth, nullptr);
    pContext->SetTargetImageArray(&pExtra, 1);
    pScene->ApplyEnvironment(pContext, true);
    pContext->Begin3DRenderer(0);
    pContext->FillClearTarget(0, 0);
    pContext->End3DRenderer(0);
    pContext->Flush();
    static const float kRecord[7] = {320.0f, 240.0f, 1000.0f, 1.0f, 1.0f, 10.0f, 10000.0f};
    pScene->SetProjection(kRecord, pContext);

    // Not normalised: rotation keeps the length, so each view's target is as far from the eye as
    // the camera's own.
    const S3DVector forward = t - e;
    for (int k = 0; k < 3; ++k) {
        // For N = 256 the squares start at x = 0, 256 and 512 in a 768 x 256 image.
        const MGLRect viewport = {static_cast<int32_t>(k * N), 0, h, h};
        pContext->AttachTargetImage(&m_panoramaColor[0], &m_panoramaDepth, &viewport);
        pContext->SetTargetImageArray(&pExtra, 1);
        S3DProjectionScreen screen;
        // The centre is measured in the whole image, not in the viewport: 128, 384 and 640 for N =
        // 256.
        screen.xCenter = static_cast<float>(k * N) + static_cast<float>(N) / 2.0f;
        screen.yCenter = static_cast<float>(N) / 2.0f;
        // 0.57735026 is the tangent of 30 degrees, so half the width over the distance is the
        // tangent of 60. Each view spans 120 degrees and the three close the circle. N = 256 gives
        // a distance of about 73.9.
        screen.rDistance = (static_cast<float>(N) / 2.0f) * 0.57735026f;
        pContext->SetProjectionScreen(screen, 1.0, 1.0);
        pContext->SetZClipRange(10.0, 10000.0);
        // Read after the screen and the clip range are set, so that it reflects them.
        // CompositeLayer passes it to the sampler.
        pContext->GetPerspectiveMatrix(m_panoramaMatrix);
        m_panoramaCamera.SetCameraPosition(e);
        m_panoramaCamera.m_top = u;
        // The angles are 120, 0 and -120 degrees for k = 0, 1 and 2, so the middle square looks
        // where the camera looks.
        m_panoramaCamera.SetCameraTarget(
            e + IllumRotateAbout(forward, u, -(k - 1) * 2.0 * kIllumPi / 3.0));
        pScene->RenderView(pContext, &m_panoramaCamera, false, 0x4000000, 0, m_panoramaMask);
    }
    // pExtra is a local variable and the context outlives this call, so the extra target is taken
    // off before returning.
    pContext->SetTargetImageArray(nullptr, 0);
    return true;
}

// Works in two draws: the sampler shader writes into the scene's first work image, at reduced size
// if asked, and the composer shader then draws that result to the frame through pContext. The
// frame's context is changed only after both shaders, the work image and the off-screen context
// have been found.
void S3DSSGlobalIlluminationSerializer::CompositeLayer(S3DScene* pScene,
                                                       S3DRenderContextInterface* pContext,
                                                       MGLImageObject* const* ppImages,
                                                       uint32_t nImages,
                                                       MGLImageObject* pDepthImage) {
    if (!(m_aoBlendRatio > 0.0 || m_giBlendRatio > 0.0) || nImages < 6 || ppImages == nullptr ||
        pContext == nullptr || pScene == nullptr) {
        return;
    }
    S3DRenderDevice* pProvider = IllumProvider(pContext);
    if (pProvider == nullptr) {
        return;
    }
    S3DCustomShader* pSamplerShader = nullptr;
    S3DCustomShader* pComposerShader = nullptr;
    auto* pSampler =
        IllumShader<S3DSSGISamplerInterface>(pProvider, kSSGISamplerName, &pSamplerShader);
    auto* pComposer =
        IllumShader<S3DSSGIComposerInterface>(pProvider, kSSGIComposerName, &pComposerShader);
    // Borrowed from the scene as scratch space between the two draws; an empty list gives null and
    // the effect is skipped.
    MGLImageObject* pWork =
        pScene->m_workImages.GetLength() != 0 ? pScene->m_workImages.GetAt(0) : nullptr;
    if (pSampler == nullptr || pComposer == nullptr || pWork == nullptr) {
        return;
    }
    S3DRenderContextInterface* pOffscreen = PrepareOffscreenContext(pProvider);
    if (pOffscreen == nullptr) {
        return;
    }

    const std::vector<MGLImageObject*> saved = IllumSavedTargets(pContext);
    MGLImageObject* channels[6] = {};
    const uint32_t nChannels = std::min<uint32_t>(nImages, 6);
    std::copy(ppImages, ppImages + nChannels, channels);
    IllumSetEmissionTarget(pContext, m_emission != 0, channels, nChannels);

    pSampler->SetAOReach(static_cast<float>(m_aoReach), 1.0f);
    pSampler->SetAOSampleCount(std::min(m_aoSamples, kMaxSamples));
    // A GI ratio of 0 asks for no GI samples whatever the stored count, so the occlusion can be
    // used alone.
    pSampler->SetGISampleCount(m_giBlendRatio > 0.0 ? std::min(m_giSamples, kMaxSamples) : 0);
    pSampler->SetGILuminousness(static_cast<float>(m_giLuminousness));
    pSampler->SetProjectionMatrix(pScene->m_projectionMatrix);
    pSampler->SetChannels(channels, nChannels, pDepthImage);
    pSampler->EnablePanorama(m_panorama != 0);
    // RenderPanorama fills these images and the matrix in the prerenderFrame pass, so that pass
    // has to come before this one.
    if (m_panorama != 0) {
        MGLImageObject* panorama[2] = {&m_panoramaColor[0], &m_panoramaColor[1]};
        pSampler->SetPanoramaMatrix(m_panoramaMatrix);
        pSampler->SetPanoramaImages(panorama, 2, &m_panoramaDepth);
    }

    const MGLSize size = pWork->GetImageSize();
    const int32_t W = size.width;
    const int32_t H = size.height;
    // Full size is the starting point; without a reduction, or with an empty work image, the sizes
    // and the factors of 1 stay as set here.
    int32_t Ws = W;
    int32_t Hs = H;
    MGLAffine down;
    MGLAffine back;
    float rBackX = 1.0f;
    float rBackY = 1.0f;
    if (m_samplingScale > 1 && W > 0 && H > 0) {
        // at least one pixel, so that the factors back stay finite
        Ws = std::max(1, W / m_samplingScale);
        Hs = std::max(1, H / m_samplingScale);
        down = MGLAffine(float(Ws) / float(W), 0.0f, 0.0f, float(Hs) / float(H), 0.0f, 0.0f);
        // The factors come from the rounded sizes, not from m_samplingScale. A 1280 x 721 image at
        // scale 2 is sampled at 640 x 360, so they are 2 and 721 / 360, about 2.003, and the
        // result covers the full height again.
        rBackX = float(W) / float(Ws);
        rBackY = float(H) / float(Hs);
        back = MGLAffine(rBackX, 0.0f, 0.0f, rBackY, 0.0f, 0.0f);
    }

    MGLPaintParam param;
    std::memset(&param, 0, sizeof(param));
    // Holds the address of a local matrix, so param must not be used beyond this function.
    param.pAffine = &down;
    pOffscreen->SetCustomShader(pSamplerShader);
    pOffscreen->AttachTargetImage(pWork, nullptr, nullptr);
    pOffscreen->FillClearTarget(0, clearTargetColor);
    // Channel 0 is drawn shrunk by the matrix, so the sampler's result fills Ws x Hs of the work
    // image.
    pOffscreen->DrawImage(param, channels[0], nullptr);
    pOffscreen->Flush();
    // The work image is released as a target before the second draw reads from it.
    pOffscreen->DetachTargetImage();
    pOffscreen->SetCustomShader(nullptr);

    // The same factors as in the matrix back, so the shader's scale agrees with the enlargement of
    // the draw.
    pComposer->SetScale(rBackX, rBackY);
    pComposer->SetBlendRatios(static_cast<float>(m_aoBlendRatio),
                              static_cast<float>(m_giBlendRatio));
    pComposer->SetShadeColor(m_aoShadeColor);
    pComposer->SetChannels(channels, nChannels);

    SSystem::SObject* pPrevious = pContext->GetCustomShader();
    pContext->SetCustomShader(pComposerShader);
    // The other fields stay zero from the first draw; the matrix alone is exchanged.
    param.pAffine = &back;
    // Limits the source to the part the sampler filled; the rest of the work image was merely
    // cleared.
    const MGLRect area = {0, 0, Ws, Hs};
    pContext->DrawImage(param, pWork, &area);
    // Flushed while the composer shader and the effect's targets are still set; the caller's own
    // come back after it.
    pContext->Flush();
    IllumRestoreTargets(pContext, saved);
    pContext->SetCustomShader(pPrevious);
}

}  // namespace MirelGL
