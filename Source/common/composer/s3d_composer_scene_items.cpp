// The composer's scene items: the basic item, the light, the camera and the
// model item, each a scene item and its serializer half in one object.
#include "common/composer/s3d_composer_scene_items.h"

#include <cmath>

#include "common/composer/s3d_composer_composition.h"
#include "common/scene/model/s3d_model_buffer.h"
#include "common/scene/model/s3d_model_library.h"
#include "common/sprite/mglx_object.h"

namespace MirelGL {

using SSystem::SObjectArray;
using SSystem::SString;
using Row = S3DSceneComposer::PropertyRow;

// Four scene items are exposed to the composer as numbered, typed properties. A getter or setter
// picks out the indices its class keeps itself and hands every other index to
// ItemCommonSerializer, so the two halves of an object answer as one list. Light setters also
// refresh what is derived from the stored values: the kind word, the effective colour and the cone
// cosines. The model item stores resource names and turns them into buffers when a name changes or
// when references are linked. On Update the controllers run last, after the scene base's own step
// where the class calls it.
VSL_IMPLEMENT_DYNAMIC(S3DSceneComposer::ItemBasicSerializer,
                      "MirelGL::S3DSceneComposer::ItemBasicSerializer", S3DScene::Item,
                      S3DSceneComposer::ItemCommonSerializer)
VSL_IMPLEMENT_DYNAMIC(S3DSceneComposer::LightSerializer,
                      "MirelGL::S3DSceneComposer::LightSerializer", S3DScene::Light,
                      S3DSceneComposer::ItemCommonSerializer)
VSL_IMPLEMENT_DYNAMIC(S3DSceneComposer::CameraSerializer,
                      "MirelGL::S3DSceneComposer::CameraSerializer", S3DScene::Camera,
                      S3DSceneComposer::ItemCommonSerializer)
VSL_IMPLEMENT_DYNAMIC(S3DSceneComposer::ModelSerializer,
                      "MirelGL::S3DSceneComposer::ModelSerializer", S3DScene::ModelItem,
                      S3DSceneComposer::ItemCommonSerializer)

namespace {

// UpdateCone uses it to turn the degrees of the angle properties into radians.
constexpr double kSceneItemPi = 3.14159265358979323846;

// The number after the key decides which accessors serve a row: 1, 2 and 5 go through GetVector
// and SetVector, 6 through the real pair, 7 the integer pair, 8 the boolean pair, and 9 can be
// read and written as text. A new row needs a matching case in those accessors, and the length 23
// is repeated in kLightTable.
const Row kLightRows[23] = {
    {u"light_type", 9, 0x11D, u"光源タイプ", nullptr, 0.0, 0.0},
    {u"light_color", 5, 0x100, u"光源色", nullptr, 0.0, 0.0},
    {u"light_brightness", 6, 0x140, u"光源輝度", nullptr, 0.0, 1.0},
    {u"light_direction", 2, 0x100, u"光源向き", nullptr, 0.0, 0.0},
    {u"light_attenuation", 6, 0x101, u"距離減衰次元", nullptr, 0.0, 0.0},
    {u"light_angle", 6, 0x140, u"スポット範囲角", u"スポットライトの範囲角[deg]", 0.0, 180.0},
    {u"light_gradation", 6, 0x100, u"スポットぼかし角", u"スポットライトのぼかし幅[deg]", 0.0,
     180.0},
    {u"light_shadowmap", 8, 0x201, u"シャドウマッピング有効", nullptr, 0.0, 0.0},
    {u"shadowmap_width", 7, 0x201, u"フレーム幅", nullptr, 0.0, 0.0},
    {u"shadowmap_height", 7, 0x201, u"フレーム高", nullptr, 0.0, 0.0},
    {u"shadowmap_pixel_density", 6, 0x201, u"ピクセル密度", u"投影空間距離／ピクセル", 0.0, 0.0},
    {u"shadowmap_distance", 6, 0x201, u"投影距離", nullptr, 0.0, 0.0},
    {u"shadowmap_adj_by_camera", 8, 0x201, u"適応投影有効",
     u"カメラ注視点距離に応じて投影距離を変化させる", 0.0, 0.0},
    {u"shadowmap_camera_std_distance", 6, 0x201, u"適応投影基準距離",
     u"適応投影時の基準となるカメラ注視点距離（この距離の場合、投影距離、最小ｚ、最大ｚが1."
     u"0倍となる"
     u"）",
     0.0, 0.0},
    {u"shadowmap_pers_near", 6, 0x201, u"投影最小ｚ", nullptr, 0.0, 0.0},
    {u"shadowmap_pers_far", 6, 0x201, u"投影最大ｚ", nullptr, 0.0, 0.0},
    {u"shadowmap_error_precision", 6, 0x201, u"誤差精度", nullptr, 0.0, 0.0},
    {u"shadowmap_error_sub_precision", 6, 0x201, u"誤差精度２", nullptr, 0.0, 0.0},
    {u"shadowmap_cascade_count", 7, 0x201, u"カスケード最大数",
     u"追加的に行うシャドウマッピングの数（実際に使用されるシャドウマッピングの数はこの数＋１となる"
     u"）",
     0.0, 0.0},
    {u"shadowmap_cascade_ratio", 6, 0x201, u"カスケード比", nullptr, 0.0, 0.0},
    {u"shadowmap_cascade_length", 6, 0x201, u"カスケード距離比",
     u"カスケードシャドウマッピングの2段目以降の注視点距離の1段目との比", 0.0, 0.0},
    {u"shadowmap_cascade_depth", 6, 0x201, u"カスケード投影深度比",
     u"カスケードシャドウマッピングの2段目以降の投影深度の比率（カスケード比との積が使用される）",
     0.0, 0.0},
    {u"shadowmap_cascade_distance", 6, 0x201, u"カスケード投影距離オフセット",
     u"カスケードシャドウマッピングの2段目以降の投影距離のオフセット", 0.0, 0.0},
};

// The length 8 is repeated in kCameraTable and has to change with it. The position is not listed
// here, although the camera serves that common property itself in GetVector and SetVector.
const Row kCameraRows[8] = {
    {u"camera_target", 1, 0x02, u"注視点", nullptr, 0.0, 0.0},
    {u"camera_top", 2, 0, u"上基底", nullptr, 0.0, 0.0},
    {u"camera_hfov", 6, 0x40, u"水平視野角", u"カメラ水平視野角[deg]", 0.0, 170.0},
    {u"force_camera_fov", 8, 0x01, u"視野角使用", nullptr, 0.0, 0.0},
    {u"camera_left_ear", 2, 0x101, u"左耳向き", nullptr, 0.0, 0.0},
    {u"camera_right_ear", 2, 0x101, u"右耳向き", nullptr, 0.0, 0.0},
    {u"camera_ear_angle", 6, 0x141, u"可聴角", u"可聴範囲角[deg]", 0.0, 180.0},
    {u"camera_back_volume", 6, 0x141, u"背後音量", u"範囲外音量", 0.0, 1.0},
};

// Both names are resolved through Rebind, while the flag is a plain bit set that needs no lookup.
// The length 3 is repeated in kModelTable.
const Row kModelRows[3] = {
    {u"model", 9, 0x04, u"モデル", nullptr, 0.0, 0.0},
    {u"collider_model", 9, 0x04, u"コリジョン", nullptr, 0.0, 0.0},
    {u"collider_flag", 7, 0x21, u"衝突フラグ",
     u"当たり判定の対象を判別するためのビット集合を指定する。\n"
     u"システム既定値として 0x01 が形状、0x02 が移動障壁として定義済み。\n"
     u"0x04 は攻撃当たり判定として、0x08 はイベント発生判定として推奨。\n"
     u"0x10～0x80 は未定義の予約領域で、0x0100 以上がユーザー領域である。",
     0.0, 0.0},
};

// The conversion goes by way of MGLObject, which fixes the base that the VSLObject pointer is
// taken from in an object made of two halves. The new object belongs to whoever receives the
// pointer.
template <class T>
VSLObject* NewSceneItemKind() {
    return static_cast<MGLObject*>(new T());
}

// The class name held in the runtime class is the factory key, and what the registration answers
// is stored back as that class's create function, so both come from the one T and cannot name
// different kinds.
template <class T>
void RegisterSceneItemKind() {
    T::m_RuntimeClass.m_pfnCreateObject =
        MGLObject::RegisterNewObjectFunc(T::m_RuntimeClass.m_pszClassName, &NewSceneItemKind<T>);
}

// Splits a packed colour into components that stay in the range 0 to 255: 0x00FF8000 gives (255,
// 128, 0). The top byte is dropped.
S3DVector LightColorVector(uint32_t c) {
    return {static_cast<double>((c >> 16) & 0xFF), static_cast<double>((c >> 8) & 0xFF),
            static_cast<double>(c & 0xFF)};
}

}  // namespace

// The three concrete kinds are made by the object factory under their full
// names (the abstract basic item is not).
const bool g_bComposerSceneItemKindsRegistered = [] {
    // These calls run as the initialiser of the bool, during static initialisation, so no other
    // code has to call them. A further concrete kind needs a line of its own here to be made by
    // name.
    RegisterSceneItemKind<S3DSceneComposer::LightSerializer>();
    RegisterSceneItemKind<S3DSceneComposer::CameraSerializer>();
    RegisterSceneItemKind<S3DSceneComposer::ModelSerializer>();
    return true;
}();

// ================================================================ basic item

S3DSceneComposer::ItemBasicSerializer::ItemBasicSerializer(const char16_t* pwszTypeKey,
                                                           const PropertyTable* pTable)
    : S3DScene::Item(),
      ItemCommonSerializer(pwszTypeKey, pTable, static_cast<S3DScene::Item*>(this)) {
    // All four constructors here set this flag, and all four classes override Update to run their
    // controllers. The serializer half has just been given a pointer to the scene half of this
    // same object, so the two share one lifetime.
    m_flags |= s3dItemUpdate;
}

S3DSceneComposer::ItemBasicSerializer::~ItemBasicSerializer() = default;

// Runs the controllers alone: unlike the light, the camera and the model, it makes no call to its
// scene base's Update.
void S3DSceneComposer::ItemBasicSerializer::Update(S3DScene::UpdateContext* pContext,
                                                   uint32_t nElapsedMs) {
    UpdateControllers(pContext, nElapsedMs);
}

// ================================================================ light

const S3DSceneComposer::ItemSerializer::PropertyTable
    S3DSceneComposer::LightSerializer::kLightTable = {&ItemCommonSerializer::kItemTable, 23,
                                                      kLightRows};

// A type has two numbers: its index here, which the integer property and m_nLightType use, and its
// value, which goes into the low byte of the kind word. The point light is 3 as a property but 4
// in the kind word. The order must agree with the light type constants compared elsewhere. The
// closing null row lies past lightTypeCount, so the loops below do not reach it.
const SSystem::NamedValue S3DSceneComposer::LightSerializer::kLightTypes[lightTypeCount + 1] = {
    {u"ambient", 1}, {u"ambient_mul", 9}, {u"vector", 2}, {u"point", 4},
    {u"spot", 6},    {u"fog", 8},         {nullptr, 0}};

S3DSceneComposer::LightSerializer::LightSerializer()
    : S3DScene::Light(),
      ItemCommonSerializer(u"light", &kLightTable, static_cast<S3DScene::Item*>(this)) {
    // Bit 0 stays set from here on: SetBoolean writes either 1 or 3 to this word, so that property
    // switches bit 1 alone.
    m_shadowFlags |= 0x1;
    m_flags |= s3dItemUpdate;
}

S3DSceneComposer::LightSerializer::~LightSerializer() = default;

// SetInteger and SetString both end here, so a type chosen by number or by name leaves the same
// state. An index past the table changes nothing.
void S3DSceneComposer::LightSerializer::StoreLightType(uint32_t nIndex) {
    if (nIndex >= lightTypeCount) {
        return;
    }
    // Stored first because UpdateEffectiveColor, called at the end, reads it to choose between the
    // scaled and the plain colour.
    m_nLightType = nIndex;
    // Clears the type byte and the top bit and keeps bits 8 to 30. With shadows on, going from
    // point to spot turns 0x80000104 into 0x00000100, then 0x00000106, and the shadow test makes
    // it 0x80000106.
    uint32_t nWord = GetKindWord() & ~uint32_t(0x800000FF);
    nWord |= static_cast<uint32_t>(kLightTypes[nIndex].m_nValue) & 0xFF;
    // The top bit is rebuilt from m_bShadow, so the shadow setting survives a change of type.
    if (m_bShadow != 0) {
        nWord |= 0x80000000u;
    }
    SetKindWord(nWord);
    // Needed on a change of type alone: leaving the ambient type has to bring back the unscaled
    // colour, and entering it has to apply the strength.
    UpdateEffectiveColor();
}

// For the ambient type the strength is multiplied into the colour of the light entry; the other
// types get the colour as set. The source is m_nLightColor, never the previous result, so repeated
// calls do not darken the light step by step.
void S3DSceneComposer::LightSerializer::UpdateEffectiveColor() {
    if (m_nLightType == lightAmbient) {
        double rFactor = m_lightEntry.rStrength;
        // Written as a negated comparison so that a NaN strength becomes 0 as well. The factor
        // ends up between 0 and 1: a strength of 1.5 scales by 1, one of 0.5 by 0.5.
        if (!(rFactor > 0.0)) {
            rFactor = 0.0;
        } else if (rFactor > 1.0) {
            rFactor = 1.0;
        }
        m_lightEntry.rgbColor = Composition::ScaleColor(m_nLightColor, rFactor);
    } else {
        m_lightEntry.rgbColor = m_nLightColor;
    }
}

// Keeps the cosine of the outer angle and the distance from it to the cosine of the inner angle,
// which is the angle less the gradation. For 60 and 15 degrees the outer cosine is 0.5, the inner
// one (45 degrees) about 0.7071, and the width about 0.2071. The difference is taken in double and
// narrowed afterwards.
void S3DSceneComposer::LightSerializer::UpdateCone(bool bBoth) {
    const double rCosine = std::cos(m_rAngle * kSceneItemPi / 180.0);
    double rInner = m_rAngle - m_rGradation;
    // A gradation wider than the angle fades all the way to the axis: 30 and 40 degrees give an
    // inner angle of 0 and a width of 1 - 0.8660, about 0.134. NaN also ends at 0.
    if (!(rInner > 0.0)) {
        rInner = 0.0;
    }
    // The outer cosine depends on the angle alone, so a change of gradation leaves it as it is.
    if (bBoth) {
        m_lightEntry.rConeCosine = static_cast<float>(rCosine);
    }
    m_lightEntry.rConeFadeWidth =
        static_cast<float>(std::cos(rInner * kSceneItemPi / 180.0) - rCosine);
}

S3DVector S3DSceneComposer::LightSerializer::GetVector(int32_t nIndex) {
    if (nIndex == propLightColor) {
        // Answers the colour that was set, not the effective one, so an ambient light's strength
        // does not show in the value read back.
        return LightColorVector(m_nLightColor);
    }
    if (nIndex == propLightDirection) {
        return {static_cast<double>(m_lightEntry.vDirection[0]),
                static_cast<double>(m_lightEntry.vDirection[1]),
                static_cast<double>(m_lightEntry.vDirection[2])};
    }
    return ItemCommonSerializer::GetVector(nIndex);
}

double S3DSceneComposer::LightSerializer::GetReal(int32_t nIndex) {
    switch (nIndex) {
        case propLightBrightness:
            return m_lightEntry.rStrength;
        case propLightAttenuation:
            return m_lightEntry.rAttenuation;
        case propLightAngle:
            return m_rAngle;
        case propLightGradation:
            return m_rGradation;
        case propShadowMapPixelDensity:
            return m_shadowPixelDensity;
        case propShadowMapDistance:
            return m_shadowDistance;
        case propShadowMapCameraStdDistance:
            return m_shadowCameraStdDistance;
        case propShadowMapNear:
            return m_shadowNear;
        case propShadowMapFar:
            return m_shadowFar;
        case propShadowMapErrorPrecision:
            return m_shadowErrorPrecision;
        case propShadowMapErrorSubPrecision:
            return m_shadowErrorSubPrecision;
        case propShadowMapCascadeRatio:
            return m_cascadeRatio;
        case propShadowMapCascadeLength:
            return m_cascadeLength;
        case propShadowMapCascadeDepth:
            return m_cascadeDepth;
        case propShadowMapCascadeDistance:
            return m_cascadeDistance;
        default:
            return ItemCommonSerializer::GetReal(nIndex);
    }
}

int32_t S3DSceneComposer::LightSerializer::GetInteger(int32_t nIndex) {
    switch (nIndex) {
        case propLightType:
            // This is the index in kLightTypes, the same number SetInteger takes, and not the
            // value held in the kind word.
            return static_cast<int32_t>(m_nLightType);
        case propShadowMapWidth:
            return m_shadowWidth;
        case propShadowMapHeight:
            return m_shadowHeight;
        case propShadowMapCascadeCount:
            return m_cascadeCount;
        default:
            return ItemCommonSerializer::GetInteger(nIndex);
    }
}

bool S3DSceneComposer::LightSerializer::GetBoolean(int32_t nIndex) {
    if (nIndex == propLightShadowMap) {
        return m_bShadow != 0;
    }
    if (nIndex == propShadowMapAdjustByCamera) {
        return (m_shadowFlags & 0x2) != 0;
    }
    return ItemCommonSerializer::GetBoolean(nIndex);
}

const char16_t* S3DSceneComposer::LightSerializer::GetString(int32_t nIndex) {
    if (nIndex == propLightType) {
        // The pointer leads into the static table, so the caller has nothing to free. An index
        // outside the table answers null.
        return m_nLightType < lightTypeCount ? kLightTypes[m_nLightType].m_pwszName : nullptr;
    }
    return ItemCommonSerializer::GetString(nIndex);
}

void S3DSceneComposer::LightSerializer::SetVector(int32_t nIndex, const S3DVector& vector) {
    if (nIndex == propLightColor) {
        m_nLightColor = PackRGB(vector);
        // The light entry holds a derived copy of the colour, which would stay at the old one
        // without this call.
        UpdateEffectiveColor();
        return;
    }
    if (nIndex == propLightDirection) {
        // The direction is stored without being normalised, so (0, 0, 2) keeps its length.
        m_lightEntry.vDirection[0] = NarrowToFloat(vector.x);
        m_lightEntry.vDirection[1] = NarrowToFloat(vector.y);
        m_lightEntry.vDirection[2] = NarrowToFloat(vector.z);
        return;
    }
    ItemCommonSerializer::SetVector(nIndex, vector);
}

void S3DSceneComposer::LightSerializer::SetReal(int32_t nIndex, double rValue) {
    // Most cases store this narrowed value and so read back at float precision. The angle and the
    // gradation store rValue instead, because UpdateCone computes from them in double.
    const float r = NarrowToFloat(rValue);
    switch (nIndex) {
        case propLightBrightness:
            m_lightEntry.rStrength = r;
            // Only the ambient type carries the strength in its colour. The strength has to be
            // stored before the call, which reads it from the light entry.
            if (m_nLightType == lightAmbient) {
                UpdateEffectiveColor();
            }
            return;
        case propLightAttenuation:
            m_lightEntry.rAttenuation = r;
            return;
        case propLightAngle:
            m_rAngle = rValue;
            // A new angle moves both ends of the fade, so the outer cosine and the width are both
            // written; the gradation case below needs the width only.
            UpdateCone(true);
            return;
        case propLightGradation:
            m_rGradation = rValue;
            UpdateCone(false);
            return;
        case propShadowMapPixelDensity:
            m_shadowPixelDensity = r;
            return;
        case propShadowMapDistance:
            m_shadowDistance = r;
            return;
        case propShadowMapCameraStdDistance:
            m_shadowCameraStdDistance = r;
            return;
        case propShadowMapNear:
            m_shadowNear = r;
            return;
        case propShadowMapFar:
            m_shadowFar = r;
            return;
        case propShadowMapErrorPrecision:
            m_shadowErrorPrecision = r;
            return;
        case propShadowMapErrorSubPrecision:
            m_shadowErrorSubPrecision = r;
            return;
        case propShadowMapCascadeRatio:
            m_cascadeRatio = r;
            return;
        case propShadowMapCascadeLength:
            m_cascadeLength = r;
            return;
        case propShadowMapCascadeDepth:
            m_cascadeDepth = r;
            return;
        case propShadowMapCascadeDistance:
            m_cascadeDistance = r;
            return;
        default:
            ItemCommonSerializer::SetReal(nIndex, rValue);
            return;
    }
}

void S3DSceneComposer::LightSerializer::SetInteger(int32_t nIndex, int32_t nValue) {
    switch (nIndex) {
        case propLightType:
            // only indices of the type table are stored
            if (nValue >= 0 && nValue < static_cast<int32_t>(lightTypeCount)) {
                StoreLightType(static_cast<uint32_t>(nValue));
            }
            return;
        case propShadowMapWidth:
            m_shadowWidth = nValue;
            return;
        case propShadowMapHeight:
            m_shadowHeight = nValue;
            return;
        case propShadowMapCascadeCount:
            m_cascadeCount = nValue;
            return;
        default:
            ItemCommonSerializer::SetInteger(nIndex, nValue);
            return;
    }
}

void S3DSceneComposer::LightSerializer::SetBoolean(int32_t nIndex, bool bValue) {
    if (nIndex == propLightShadowMap) {
        // The setting is kept here as well as passed to SetShadowCasting, since StoreLightType
        // reads m_bShadow when it rebuilds the kind word.
        m_bShadow = bValue ? 1 : 0;
        SetShadowCasting(bValue);
        return;
    }
    if (nIndex == propShadowMapAdjustByCamera) {
        // Writes the whole word: 3 is bit 0 together with the adjust bit that GetBoolean tests, 1
        // is bit 0 alone.
        m_shadowFlags = bValue ? 3 : 1;
        return;
    }
    ItemCommonSerializer::SetBoolean(nIndex, bValue);
}

// A null text or a name missing from the table leaves the type as it was. The model item differs
// here: it takes null as an empty name.
void S3DSceneComposer::LightSerializer::SetString(int32_t nIndex, const char16_t* pwszText) {
    if (nIndex == propLightType) {
        if (pwszText == nullptr) {
            return;
        }
        for (uint32_t i = 0; i < lightTypeCount; ++i) {
            if (SString(kLightTypes[i].m_pwszName).CompareText(pwszText) == 0) {
                StoreLightType(i);
                return;
            }
        }
        return;
    }
    ItemCommonSerializer::SetString(nIndex, pwszText);
}

bool S3DSceneComposer::LightSerializer::ListChoices(int32_t nIndex,
                                                    SObjectArray<SString>& choices) {
    if (nIndex == propLightType) {
        // Names are added in index order, so in a list that came in empty, choice i is the type
        // that SetInteger(i) selects.
        for (uint32_t i = 0; i < lightTypeCount; ++i) {
            choices.Add(new SString(kLightTypes[i].m_pwszName));
        }
        return true;
    }
    return ItemCommonSerializer::ListChoices(nIndex, choices);
}

// The answer follows the current light type and can change with every change of type. The setters
// do not ask it: a spot angle set while the light is a point light is stored and takes part once
// the type is spot.
bool S3DSceneComposer::LightSerializer::IsPropertyAvailable(int32_t nIndex) {
    // Plain indices of common properties that a light does not offer; 6 and 12 to 16 are left out
    // of the test and go on to the switch.
    if ((nIndex >= 1 && nIndex <= 5) || (nIndex >= 7 && nIndex <= 11) || nIndex == 17) {
        return false;
    }
    const uint32_t t = m_nLightType;
    switch (nIndex) {
        case propLightBrightness:
            // Of the entries in kLightTypes, ambient_mul is the one without a brightness.
            return t == lightAmbient || t == lightVector || t == lightPoint || t == lightSpot ||
                   t == lightFog;
        case propLightDirection:
            return t == lightVector || t == lightSpot || t == lightFog;
        case propLightAttenuation:
            return t == lightPoint || t == lightSpot;
        case propLightAngle:
        case propLightGradation:
            return t == lightSpot;
        default:
            break;
    }
    // Relies on the shadow property constants being consecutive, from the shadow switch to the
    // cascade distance. One added outside that range would count as available for every type.
    if (nIndex >= propLightShadowMap && nIndex <= propShadowMapCascadeDistance) {
        return t == lightVector;
    }
    return true;
}

const char16_t* S3DSceneComposer::LightSerializer::GetPageName(int32_t nPage) {
    switch (nPage) {
        case 0:
            return kBasicPageName;
        case 1:
            return u"光源設定";
        case 2:
            return u"シャドウマッピング設定";
        default:
            return nullptr;
    }
}

void S3DSceneComposer::LightSerializer::Update(S3DScene::UpdateContext* pContext,
                                               uint32_t nElapsedMs) {
    // The base step works on the values as they stood before this call's controllers ran; what the
    // controllers set now is there for its next step.
    S3DScene::Light::Update(pContext, nElapsedMs);
    UpdateControllers(pContext, nElapsedMs);
}

// ================================================================ camera

const S3DSceneComposer::ItemSerializer::PropertyTable
    S3DSceneComposer::CameraSerializer::kCameraTable = {&ItemCommonSerializer::kItemTable, 8,
                                                        kCameraRows};

S3DSceneComposer::CameraSerializer::CameraSerializer()
    : S3DScene::Camera(),
      ItemCommonSerializer(u"camera", &kCameraTable, static_cast<S3DScene::Item*>(this)) {
    m_flags |= s3dItemUpdate;
}

S3DSceneComposer::CameraSerializer::~CameraSerializer() = default;

S3DVector S3DSceneComposer::CameraSerializer::GetVector(int32_t nIndex) {
    switch (nIndex) {
        // The position is a common property, but a camera reads it through its own accessor.
        // SetVector takes it over in the same way; both must do so, or a position set would not be
        // the one read back.
        case propPosition:
            return GetCameraPosition();
        case propCameraTarget:
            return GetCameraTarget();
        case propCameraTop:
            return GetCameraTop();
        case propCameraLeftEar:
            return m_leftEar;
        case propCameraRightEar:
            return m_rightEar;
        default:
            return ItemCommonSerializer::GetVector(nIndex);
    }
}

double S3DSceneComposer::CameraSerializer::GetReal(int32_t nIndex) {
    switch (nIndex) {
        case propCameraFieldOfView:
            return m_fieldOfView;
        case propCameraEarAngle:
            // The ear angle goes through an accessor pair both ways, while the field of view and
            // the back volume are plain members.
            return GetEarAngle();
        case propCameraBackVolume:
            return m_backVolume;
        default:
            return ItemCommonSerializer::GetReal(nIndex);
    }
}

bool S3DSceneComposer::CameraSerializer::GetBoolean(int32_t nIndex) {
    if (nIndex == propForceCameraFieldOfView) {
        return (m_cameraFlags & 0x1) != 0;
    }
    return ItemCommonSerializer::GetBoolean(nIndex);
}

void S3DSceneComposer::CameraSerializer::SetVector(int32_t nIndex, const S3DVector& vector) {
    switch (nIndex) {
        case propPosition:
            SetCameraPosition(vector);
            return;
        case propCameraTarget:
            SetCameraTarget(vector);
            return;
        case propCameraTop:
            SetCameraTop(vector);
            return;
        case propCameraLeftEar:
            m_leftEar = vector;
            return;
        case propCameraRightEar:
            m_rightEar = vector;
            return;
        default:
            ItemCommonSerializer::SetVector(nIndex, vector);
            return;
    }
}

void S3DSceneComposer::CameraSerializer::SetReal(int32_t nIndex, double rValue) {
    switch (nIndex) {
        case propCameraFieldOfView:
            // Kept in degrees, the unit of its row, and stored as given: the 0 to 170 of the row
            // is not applied here.
            m_fieldOfView = rValue;
            return;
        case propCameraEarAngle:
            SetEarAngle(rValue);
            return;
        case propCameraBackVolume:
            m_backVolume = rValue;
            return;
        default:
            ItemCommonSerializer::SetReal(nIndex, rValue);
            return;
    }
}

void S3DSceneComposer::CameraSerializer::SetBoolean(int32_t nIndex, bool bValue) {
    if (nIndex == propForceCameraFieldOfView) {
        // Changes bit 0 only and keeps the other camera flags, in contrast to the light's shadow
        // flags, which are overwritten whole.
        m_cameraFlags = bValue ? (m_cameraFlags | 0x1) : (m_cameraFlags & ~uint32_t(0x1));
        return;
    }
    ItemCommonSerializer::SetBoolean(nIndex, bValue);
}

bool S3DSceneComposer::CameraSerializer::IsPropertyAvailable(int32_t nIndex) {
    // Of the indices 1 to 17 only 12 is left. A light also offers 6 and 13 to 16, so the two tests
    // cannot be shared.
    if ((nIndex >= 1 && nIndex <= 11) || (nIndex >= 13 && nIndex <= 17)) {
        return false;
    }
    return true;
}

const char16_t* S3DSceneComposer::CameraSerializer::GetPageName(int32_t nPage) {
    switch (nPage) {
        case 0:
            return u"カメラ設定";
        case 1:
            return u"音声カメラ設定";
        default:
            return nullptr;
    }
}

void S3DSceneComposer::CameraSerializer::Update(S3DScene::UpdateContext* pContext,
                                                uint32_t nElapsedMs) {
    S3DScene::Camera::Update(pContext, nElapsedMs);
    UpdateControllers(pContext, nElapsedMs);
}

// ================================================================ model

const S3DSceneComposer::ItemSerializer::PropertyTable
    S3DSceneComposer::ModelSerializer::kModelTable = {&ItemCommonSerializer::kItemTable, 3,
                                                      kModelRows};

S3DSceneComposer::ModelSerializer::ModelSerializer()
    : S3DScene::ModelItem(),
      ItemCommonSerializer(u"model", &kModelTable, static_cast<S3DScene::Item*>(this)) {
    m_flags |= s3dItemUpdate;
}

S3DSceneComposer::ModelSerializer::~ModelSerializer() = default;

// Answers null when the bound buffer is some other kind of vertex buffer. The pose methods below
// take null as the model having no poses of its own.
S3DModelBuffer* S3DSceneComposer::ModelSerializer::GetModelBuffer() const {
    return vslDynamicCast<S3DModelBuffer>(m_pVertexBuffer);
}

// Looks up the stored name and binds the result, for the model or, with any other index, for the
// collider. Without a composition the present binding stays, and a name set that early waits for
// LinkReferences.
void S3DSceneComposer::ModelSerializer::Rebind(int32_t nIndex, Composition* pComposition) {
    if (pComposition == nullptr) {
        return;
    }
    const SString& strName = nIndex == propModel ? m_strModel : m_strCollider;
    // Stays null for an empty name, for a composition without info and for a resource that is not
    // a vertex buffer. Null is still passed on below, so the old buffer is released from the item
    // while GetString goes on answering the new name.
    S3DVertexBufferInterface* pBuffer = nullptr;
    if (!strName.IsEmpty()) {
        CompositionInfo* pInfo = pComposition->GetCompositionInfo();
        if (pInfo != nullptr) {
            pBuffer = vslDynamicCast<S3DVertexBufferInterface>(
                pInfo->m_resources.GetResource(strName.GetText()));
        }
        // Counts each lookup of a name that is not empty, whether or not it found a buffer.
        ++m_nRebinds;
    }
    if (nIndex == propModel) {
        SetVertexBuffer(pBuffer);
    } else {
        SetCollisionSource(pBuffer, true);
    }
}

int32_t S3DSceneComposer::ModelSerializer::GetInteger(int32_t nIndex) {
    if (nIndex == propColliderFlag) {
        return static_cast<int32_t>(m_collisionGroups);
    }
    return ItemCommonSerializer::GetInteger(nIndex);
}

const char16_t* S3DSceneComposer::ModelSerializer::GetString(int32_t nIndex) {
    if (nIndex == propModel) {
        // The text belongs to the member string, so the pointer should not be kept across a
        // SetString that assigns another name.
        return m_strModel.GetText();
    }
    if (nIndex == propColliderModel) {
        return m_strCollider.GetText();
    }
    return ItemCommonSerializer::GetString(nIndex);
}

void S3DSceneComposer::ModelSerializer::SetInteger(int32_t nIndex, int32_t nValue) {
    if (nIndex == propColliderFlag) {
        // The cast keeps all 32 bits, so a set with bit 31 reads back from GetInteger as a
        // negative number with the same bits.
        m_collisionGroups = static_cast<uint32_t>(nValue);
        return;
    }
    ItemCommonSerializer::SetInteger(nIndex, nValue);
}

void S3DSceneComposer::ModelSerializer::SetString(int32_t nIndex, const char16_t* pwszText) {
    if (nIndex == propModel || nIndex == propColliderModel) {
        SString& str = nIndex == propModel ? m_strModel : m_strCollider;
        const char16_t* pwsz = pwszText != nullptr ? pwszText : u"";
        // Setting the name already held does no new lookup. To bind again after the resource
        // behind a name has changed, LinkReferences with bit 0 is the way.
        if (str.CompareText(pwsz) == 0) {
            return;
        }
        str.AssignText(pwsz);
        // Comes after the assignment because Rebind reads the name from the member, not from an
        // argument.
        Rebind(nIndex, GetComposition());
        return;
    }
    ItemCommonSerializer::SetString(nIndex, pwszText);
}

bool S3DSceneComposer::ModelSerializer::ListChoices(int32_t nIndex,
                                                    SObjectArray<SString>& choices) {
    if (nIndex == propModel || nIndex == propColliderModel) {
        Composition* pComposition = GetComposition();
        CompositionInfo* pInfo =
            pComposition != nullptr ? pComposition->GetCompositionInfo() : nullptr;
        if (pInfo != nullptr) {
            // Lists model buffers only, while Rebind accepts any vertex buffer, so a name that is
            // not among the choices can still be bound.
            pInfo->m_resources.ListResourcesOfClass(choices, &S3DModelBuffer::m_RuntimeClass);
        }
        // True even when nothing was added: without a composition the property still has choices,
        // just an empty list.
        return true;
    }
    return ItemCommonSerializer::ListChoices(nIndex, choices);
}

bool S3DSceneComposer::ModelSerializer::IsPropertyAvailable(int32_t nIndex) {
    // Every property but these two is offered, including the common ones that lights and cameras
    // hold back.
    return nIndex != propFreeToon && nIndex != propFreeBorder;
}

const char16_t* S3DSceneComposer::ModelSerializer::GetPageName(int32_t nPage) {
    return nPage == 0 ? kBasicPageName : nullptr;
}

// Three cases: a bound model buffer answers its own library, even if that is null; with no buffer
// bound, the composition's library is used; a buffer of another kind, or a missing composition
// info, leaves the answer to the common half.
S3DModelPoseLibrary* S3DSceneComposer::ModelSerializer::GetSharedPoseLibrary() {
    if (S3DModelBuffer* pModel = GetModelBuffer()) {
        return pModel->GetPoseLibrary();
    }
    if (m_pVertexBuffer == nullptr) {
        CompositionInfo* pInfo = GetCompositionInfo();
        if (pInfo != nullptr) {
            return pInfo->m_pPoseLibrary;
        }
    }
    return ItemCommonSerializer::GetSharedPoseLibrary();
}

// The model's own library is asked first, so a pose there hides one of the same name that the
// common lookup would find.
S3DModelPose* S3DSceneComposer::ModelSerializer::FindPose(const char16_t* pwszName) {
    if (S3DModelBuffer* pModel = GetModelBuffer()) {
        if (S3DModelPoseLibrary* pLibrary = pModel->GetPoseLibrary()) {
            if (S3DModelPose* p = pLibrary->FindPose(pwszName, false)) {
                return p;
            }
        }
    }
    return ItemCommonSerializer::FindPose(pwszName);
}

// Searches in the same order as FindPose, the model's library before the common lookup, so that a
// pose found by name in the model is named from the model again.
bool S3DSceneComposer::ModelSerializer::GetPoseName(SString& strOut, const S3DModelPose* pPose) {
    if (S3DModelBuffer* pModel = GetModelBuffer()) {
        if (S3DModelPoseLibrary* pLibrary = pModel->GetPoseLibrary()) {
            if (const char16_t* pwsz = pLibrary->FindPoseName(pPose, false)) {
                strOut.AssignText(pwsz);
                return true;
            }
        }
    }
    return ItemCommonSerializer::GetPoseName(strOut, pPose);
}

// The common references are linked first, then, with bit 0 set, both names are looked up in the
// composition given rather than in the one GetComposition answers. The result is that of the
// common half: a name that finds no buffer does not show in it.
int S3DSceneComposer::ModelSerializer::LinkReferences(Composition* pComposition, uint32_t nFlags) {
    const int nResult = ItemCommonSerializer::LinkReferences(pComposition, nFlags);
    if ((nFlags & 0x1) != 0) {
        Rebind(propModel, pComposition);
        Rebind(propColliderModel, pComposition);
    }
    return nResult;
}

void S3DSceneComposer::ModelSerializer::Update(S3DScene::UpdateContext* pContext,
                                               uint32_t nElapsedMs) {
    // As with the light and the camera, the scene base's step comes before the controllers.
    S3DScene::ModelItem::Update(pContext, nElapsedMs);
    UpdateControllers(pContext, nElapsedMs);
}

}  // namespace MirelGL
