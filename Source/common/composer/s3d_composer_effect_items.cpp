// The environment map, common effector, glow and depth-of-field items.
#include "common/composer/s3d_composer_effect_items.h"

#include <cmath>

#include "common/scene/s3d_scene_light.h"
#include "common/scene/s3d_scene_space.h"
#include "common/sprite/mglx_object.h"

namespace MirelGL {

using SSystem::SObjectArray;
using SSystem::SString;
using EffectRow = S3DSceneComposer::PropertyRow;

// Implements scene items that change how a scene is rendered. Their settings are reached by
// property index: getters and setters handle their own indices and pass the rest to the base
// class. The environment map item works in Prepare, where it fits two images it owns and fills the
// scene's request with pointers to them; WithdrawRequest clears that request. The post effects
// work in the prerender pass, where the item's effector, a base subobject of the item itself, is
// put into a list kept in priority order. Both paths lend the scene pointers into the item, so it
// must stay alive while they are in use.
VSL_IMPLEMENT_DYNAMIC(S3DCubeEnvironmentMapSerializer, "MirelGL::S3DCubeEnvironmentMapSerializer",
                      S3DSceneComposer::ItemBasicSerializer)
VSL_IMPLEMENT_DYNAMIC(S3DCommonEffectorItemSerializer, "MirelGL::S3DCommonEffectorItemSerializer",
                      S3DSceneComposer::ItemBasicSerializer)
VSL_IMPLEMENT_DYNAMIC(S3DGlowEffectSerializer, "MirelGL::S3DGlowEffectSerializer",
                      S3DCommonEffectorItemSerializer, S3DScene::EmissiveGlowEffector)
VSL_IMPLEMENT_DYNAMIC(S3DDepthOfFieldEffectSerializer, "MirelGL::S3DDepthOfFieldEffectSerializer",
                      S3DCommonEffectorItemSerializer, S3DScene::DepthOfFieldEffector)

namespace {

// Row order sets the property index: the parent table takes 0 to 17, so row 0 is propCubemapWidth
// (18) and row 9 is propEnvmapLayered (27). A row added or moved here has to be matched in the
// enum, in the count of kEnvironmentMapTable and in EnvironmentMapBit.
const EffectRow kEnvironmentMapRows[10] = {
    {u"cubemap_width", 7, 0x101, u"解像度", u"環境マッピング用にレンダリングする画像サイズ", 0.0,
     0.0},
    {u"update_envmap", 8, 0x100, u"更新", u"環境マッピング用に再レンダリングします", 0.0, 0.0},
    {u"envmap_field", 8, 0x200, u"field 描画", u"field クラスをレンダリング対象に追加します", 0.0,
     0.0},
    {u"envmap_static_item1", 8, 0x200, u"static_item1 描画",
     u"static_item1 クラスをレンダリング対象に追加します", 0.0, 0.0},
    {u"envmap_static_item2", 8, 0x200, u"static_item2 描画",
     u"static_item2 クラスをレンダリング対象に追加します", 0.0, 0.0},
    {u"envmap_dynamic_item1", 8, 0x200, u"dynamic_item1 描画",
     u"dynamic_item1 クラスをレンダリング対象に追加します", 0.0, 0.0},
    {u"envmap_dynamic_item2", 8, 0x200, u"dynamic_item2 描画",
     u"dynamic_item2 クラスをレンダリング対象に追加します", 0.0, 0.0},
    {u"envmap_dynamic_item3", 8, 0x200, u"dynamic_item3 描画",
     u"dynamic_item3 クラスをレンダリング対象に追加します", 0.0, 0.0},
    {u"envmap_effect_item", 8, 0x200, u"effect_item 描画",
     u"effect_item クラスをレンダリング対象に追加します", 0.0, 0.0},
    {u"envmap_layered_item", 8, 0x200, u"layered_item 描画",
     u"layered_item クラスをレンダリング対象に追加します", 0.0, 0.0},
};

const EffectRow kCommonEffectorRows[2] = {
    {u"effector_class", 9, 0x11D, u"効果パスクラス", u"効果を実行するパスを指定します", 0.0, 0.0},
    {u"effector_priority", 7, 0x101, u"効果順序",
     u"効果を実行する順序を指定します（数値の小さいものから順に実行）", 0.0, 0.0},
};

const EffectRow kGlowRows[5] = {
    {u"glow_source", 9, 0x10D, u"ソース", u"グロー効果に使用する入力チャネル", 0.0, 0.0},
    {u"glow_gauss", 6, 0x140, u"ガウス", u"ぼかし係数", 0.0, 20.0},
    {u"gauss_sampling_scale", 6, 0x140, u"サンプリングスケール",
     u"ぼかし処理でのサンプリングスケール", 1.0, 4.0},
    {u"glow_brightness", 6, 0x140, u"輝度", nullptr, 0.0, 2.0},
    {u"effect_alpha", 6, 0x140, u"描画適用度", nullptr, 0.0, 1.0},
};

// Indices 20 to 22. The focus distance has no row because OnLayerPass works it out from the item's
// position.
const EffectRow kDepthOfFieldRows[3] = {
    {u"blur_gauss", 6, 0x140, u"ガウス", u"ぼかし係数", 0.0, 20.0},
    {u"dof_near_depth", 6, 0x100, u"手前深度", nullptr, 0.0, 0.0},
    {u"dof_far_depth", 6, 0x100, u"奥深度", nullptr, 0.0, 0.0},
};

template <class T>
VSLObject* NewEffectItemKind() {
    // The glow and depth-of-field kinds have two base classes, so the route to MGLObject is
    // spelled out through S3DScene::Item, and the compiler adjusts the pointer to that subobject.
    return static_cast<MGLObject*>(static_cast<S3DScene::Item*>(new T()));
}

// Registers the factory function under the name held in the class record and stores what the
// registration returns in the same record.
template <class T>
void RegisterEffectItemKind() {
    T::m_RuntimeClass.m_pfnCreateObject =
        MGLObject::RegisterNewObjectFunc(T::m_RuntimeClass.m_pszClassName, &NewEffectItemKind<T>);
}

// The mask bit of an environment-map row (20 to 27).
uint32_t EnvironmentMapBit(int32_t nIndex) {
    // Rows 20 to 26 map to consecutive layers: row 22 is two after s3dLayerField, bit 10. Row 27
    // cannot use that sum, which would give bit 15, while its layer is bit 16.
    return nIndex == S3DCubeEnvironmentMapSerializer::propEnvmapLayered
               ? s3dDrawLayerBit(s3dLayerLayered1)
               : s3dDrawLayerBit(s3dLayerField + (nIndex - 20));
}

// Makes the image w x h unless it already is; false when it cannot.
bool FitEffectItemImage(MGLImage& image, int32_t w, int32_t h, uint32_t nFormat, uint32_t nDepth,
                        uint32_t nFlags) {
    // Only the size is compared, so one image must be asked for with the same format, depth and
    // flags each time; a change in those alone would not rebuild it.
    const MGLSize size = image.GetImageSize();
    if (size.width == w && size.height == h) {
        return true;
    }
    return image.CreateImage(w, h, nFormat, nDepth, nFlags, 1, 0) == 0;
}

}  // namespace

// The three concrete kinds are made by the object factory under their full
// names (the common effector base is not).
const bool g_bComposerEffectItemKindsRegistered = [] {
    // Runs during static initialisation; the constant exists to give these calls an initialiser to
    // run in. A new kind needs its own line here.
    RegisterEffectItemKind<S3DCubeEnvironmentMapSerializer>();
    RegisterEffectItemKind<S3DGlowEffectSerializer>();
    RegisterEffectItemKind<S3DDepthOfFieldEffectSerializer>();
    return true;
}();

// ================================================================ environment map

const S3DSceneComposer::ItemSerializer::PropertyTable
    S3DCubeEnvironmentMapSerializer::kEnvironmentMapTable = {
        &S3DSceneComposer::ItemCommonSerializer::kItemTable, 10, kEnvironmentMapRows};

// The flag goes with the Prepare override, where this item does its work; the or keeps the flags
// set by the base constructor.
S3DCubeEnvironmentMapSerializer::S3DCubeEnvironmentMapSerializer()
    : ItemBasicSerializer(u"envmap_target", &kEnvironmentMapTable) {
    m_flags |= s3dItemPrepare;
}

S3DCubeEnvironmentMapSerializer::~S3DCubeEnvironmentMapSerializer() = default;

int32_t S3DCubeEnvironmentMapSerializer::GetInteger(int32_t nIndex) {
    return nIndex == propCubemapWidth ? m_widthMap : ItemBasicSerializer::GetInteger(nIndex);
}

bool S3DCubeEnvironmentMapSerializer::GetBoolean(int32_t nIndex) {
    if (nIndex == propUpdateEnvmap) {
        return m_flagUpdate;
    }
    if (nIndex >= propEnvmapField && nIndex <= propEnvmapLayered) {
        return (m_layerMask & EnvironmentMapBit(nIndex)) != 0;
    }
    return ItemBasicSerializer::GetBoolean(nIndex);
}

void S3DCubeEnvironmentMapSerializer::SetInteger(int32_t nIndex, int32_t nValue) {
    if (nIndex == propCubemapWidth) {
        // a map needs at least one pixel
        if (nValue >= 1) {
            // Both sides change together to keep the map square. The images are not touched here;
            // the next Prepare sees the new size and makes them again.
            m_widthMap = nValue;
            m_heightMap = nValue;
        }
        return;
    }
    ItemBasicSerializer::SetInteger(nIndex, nValue);
}

void S3DCubeEnvironmentMapSerializer::SetBoolean(int32_t nIndex, bool bValue) {
    // A lasting switch: Prepare reads it without clearing it, so while it is true each successful
    // Prepare asks for a new rendering.
    if (nIndex == propUpdateEnvmap) {
        m_flagUpdate = bValue;
        return;
    }
    if (nIndex >= propEnvmapField && nIndex <= propEnvmapLayered) {
        const uint32_t nBit = EnvironmentMapBit(nIndex);
        // From the default mask 0x3FC0, switching row 20 off clears bit 8 and gives 0x3EC0;
        // switching row 26 on sets bit 14 and gives 0x7FC0. Bits 6 and 7 have no row in this table
        // and stay set.
        m_layerMask = bValue ? (m_layerMask | nBit) : (m_layerMask & ~nBit);
        return;
    }
    ItemBasicSerializer::SetBoolean(nIndex, bValue);
}

// Of the inherited properties, 0, 12, 13 and 14 are offered. From 18 upward the answer is true
// without an upper limit, so the caller must pass an index that exists.
bool S3DCubeEnvironmentMapSerializer::IsPropertyAvailable(int32_t nIndex) {
    return nIndex == 0 || nIndex == 12 || nIndex == 13 || nIndex == 14 || nIndex >= 18;
}

const char16_t* S3DCubeEnvironmentMapSerializer::GetPageName(int32_t nPage) {
    switch (nPage) {
        case 0:
            return kBasicPageName;
        case 1:
            return u"環境マップ";
        case 2:
            return u"環境マップ反映対象";
        default:
            return nullptr;
    }
}

void S3DCubeEnvironmentMapSerializer::Prepare(S3DScene* pScene) {
    if (pScene == nullptr) {
        return;
    }
    if (!FitEffectItemImage(m_imageColor, m_widthMap, m_heightMap, 0, 32, 384) ||
        !FitEffectItemImage(m_imageDepth, m_widthMap, m_heightMap, 73733, 32, 256)) {
        // no map at this size: the request stays as it was
        return;
    }
    S3DMatrix m;
    S3DVector p;
    // Just the position goes into the request; the item's rotation in m is not used.
    GetWorldTransform(m, p);
    S3DScene::EnvironmentMapRequest& r = pScene->m_envMapRequest;
    // Must be read before m_pColorImage is overwritten below. It is true when the request held no
    // image or a different one, for instance on the first Prepare.
    const bool bNewImage = r.m_pColorImage != &m_imageColor;
    r.m_bPresent = true;
    for (int i = 0; i < 3; ++i) {
        r.m_centre[i] = p.Data()[i];
    }
    r.m_requestFlags = 0x4000000;
    r.m_layerMask = m_layerMask;
    // The request borrows these images and the item keeps ownership. The pointers have to be
    // withdrawn before the item is destroyed if the scene lives on.
    r.m_pColorImage = &m_imageColor;
    r.m_pDepthImage = &m_imageDepth;
    r.m_bSecond = true;
    // The flag is raised here but not lowered, so a rendering already asked for is not lost when
    // this item needs none.
    if (bNewImage || m_flagUpdate) {
        r.m_bRenderAgain = true;
    }
}

// The integer must hold an S3DScene pointer, since it is cast back without a check. The key plays
// no part.
void S3DCubeEnvironmentMapSerializer::PassKeyedRelease(intptr_t a, const char16_t*) {
    WithdrawRequest(reinterpret_cast<S3DScene*>(a));
}

void S3DCubeEnvironmentMapSerializer::WithdrawRequest(S3DScene* pScene) {
    if (pScene == nullptr) {
        return;
    }
    S3DScene::EnvironmentMapRequest& r = pScene->m_envMapRequest;
    // Tested before the pointers are cleared, so a new rendering is asked for only when an image
    // is taken away. A second call finds null and leaves the flag alone.
    if (r.m_pColorImage != nullptr) {
        r.m_bRenderAgain = true;
    }
    r.m_pColorImage = nullptr;
    r.m_pDepthImage = nullptr;
    r.m_bPresent = false;
}

// ================================================================ common effector

const SSystem::NamedValue S3DCommonEffectorItemSerializer::kEffectorClasses[4] = {
    {u"above", 0}, {u"below", 1}, {u"local_space", 2}, {nullptr, 0}};

// Adds two rows, indices 18 and 19, which is why the derived tables begin at 20. The count is
// written by hand and must equal the array's length.
const S3DSceneComposer::ItemSerializer::PropertyTable
    S3DCommonEffectorItemSerializer::kCommonEffectorTable = {
        &S3DSceneComposer::ItemCommonSerializer::kItemTable, 2, kCommonEffectorRows};

// m_pEffector is still null here; the derived constructor has to point it at its own effector.
// Until then the priority reads as 0, setting it does nothing and RegisterEffector returns early.
S3DCommonEffectorItemSerializer::S3DCommonEffectorItemSerializer(const char16_t* pwszTypeKey,
                                                                 const PropertyTable* pTable)
    : ItemBasicSerializer(pwszTypeKey, pTable) {}

S3DCommonEffectorItemSerializer::~S3DCommonEffectorItemSerializer() = default;

int32_t S3DCommonEffectorItemSerializer::GetInteger(int32_t nIndex) {
    if (nIndex == propEffectorPriority) {
        return m_pEffector != nullptr ? m_pEffector->GetLayeredPriority() : 0;
    }
    return ItemBasicSerializer::GetInteger(nIndex);
}

const char16_t* S3DCommonEffectorItemSerializer::GetString(int32_t nIndex) {
    if (nIndex == propEffectorClass) {
        return SSystem::vslLookupEnumName(kEffectorClasses, m_effectorClass);
    }
    return ItemBasicSerializer::GetString(nIndex);
}

void S3DCommonEffectorItemSerializer::SetInteger(int32_t nIndex, int32_t nValue) {
    if (nIndex == propEffectorPriority) {
        if (m_pEffector != nullptr) {
            // Takes effect at the next registration: the place in a list is chosen on insertion,
            // and an entry already there is not moved.
            m_pEffector->m_priority = nValue;
        }
        return;
    }
    ItemBasicSerializer::SetInteger(nIndex, nValue);
}

void S3DCommonEffectorItemSerializer::SetString(int32_t nIndex, const char16_t* pwszText) {
    if (nIndex == propEffectorClass) {
        if (pwszText != nullptr) {
            m_effectorClass = static_cast<int32_t>(
                SSystem::vslLookupEnumValue(kEffectorClasses, pwszText, m_effectorClass));
        }
        return;
    }
    ItemBasicSerializer::SetString(nIndex, pwszText);
}

bool S3DCommonEffectorItemSerializer::ListChoices(int32_t nIndex, SObjectArray<SString>& choices) {
    if (nIndex == propEffectorClass) {
        // Runs to the entry with a null name, so a class added to kEffectorClasses is listed by
        // itself. It also needs a value in EffectorClass and a case in RegisterEffector, or its
        // effector goes into no list.
        for (int i = 0; kEffectorClasses[i].m_pwszName != nullptr; ++i) {
            choices.Add(new SString(kEffectorClasses[i].m_pwszName));
        }
        return true;
    }
    return ItemBasicSerializer::ListChoices(nIndex, choices);
}

bool S3DCommonEffectorItemSerializer::IsPropertyAvailable(int32_t nIndex) {
    return nIndex == 6 || nIndex == 14 || nIndex >= 18;
}

// Forwards every layer, because RegisterEffector does the filtering.
void S3DCommonEffectorItemSerializer::OnLayerPass(S3DScene* pScene, int32_t nLayer) {
    RegisterEffector(pScene, nLayer);
}

void S3DCommonEffectorItemSerializer::RegisterEffector(S3DScene* pScene, int32_t nLayer) {
    if (pScene == nullptr || nLayer != s3dLayerPrerender || m_pEffector == nullptr) {
        return;
    }
    SSystem::SPointerArray<S3DScene::DrawLayerEffector>* pList = nullptr;
    switch (m_effectorClass) {
        case effectorAbove:
            pList = &pScene->m_aboveEffectors;
            break;
        case effectorBelow:
            pList = &pScene->m_belowEffectors;
            break;
        case effectorLocalSpace:
            // An item without an owner space has no list to go to; pList stays null and nothing is
            // registered, as for a class value outside the three.
            if (S3DScene::Space* pSpace = GetOwnerSpace()) {
                pList = &pSpace->m_effectors;
            }
            break;
        default:
            break;
    }
    if (pList == nullptr) {
        return;
    }
    S3DScene::DrawLayerEffector* pEffector = m_pEffector;
    // Finds the place that keeps the list ascending. With priorities 20 and 22 present, another
    // effector of priority 20 goes to index 1, behind its equal and before 22.
    const uint32_t k =
        S3DScene::Effector::FindEffectorInsertPosition(*pList, pEffector->GetLayeredPriority());
    // The list takes a pointer into this item and is not searched for it first, so this must run
    // once per prerender pass.
    pList->InsertAt(k, pEffector);
}

// ================================================================ glow

const SSystem::NamedValue S3DGlowEffectSerializer::kGlowSources[3] = {
    {u"composed", 0}, {u"emission", 1}, {nullptr, 0}};

const S3DSceneComposer::ItemSerializer::PropertyTable S3DGlowEffectSerializer::kGlowTable = {
    &S3DCommonEffectorItemSerializer::kCommonEffectorTable, 5, kGlowRows};

S3DGlowEffectSerializer::S3DGlowEffectSerializer()
    : S3DCommonEffectorItemSerializer(u"glow_effector", &kGlowTable) {
    // The item is its own effector: the cast picks the second base class, so property changes
    // reach the effector directly, with no copying before it is used.
    m_pEffector = static_cast<S3DScene::EmissiveGlowEffector*>(this);
    m_effectorClass = effectorBelow;
    // Lower numbers run first, so by default the glow comes before the depth of field, which takes
    // 22 in the same list.
    m_priority = 20;
    m_effectAlpha = 1.0f;
    // RegisterEffector accepts this layer and no other, so the item has to be placed in it.
    m_drawLayer = s3dLayerPrerender;
}

S3DGlowEffectSerializer::~S3DGlowEffectSerializer() = default;

double S3DGlowEffectSerializer::GetReal(int32_t nIndex) {
    switch (nIndex) {
        case propGlowGauss:
            return m_glowGauss;
        case propGaussSamplingScale:
            return m_samplingScale;
        case propGlowBrightness:
            return m_glowBrightness;
        case propEffectAlpha:
            return m_effectAlpha;
        default:
            return S3DCommonEffectorItemSerializer::GetReal(nIndex);
    }
}

const char16_t* S3DGlowEffectSerializer::GetString(int32_t nIndex) {
    if (nIndex == propGlowSource) {
        return SSystem::vslLookupEnumName(kGlowSources, m_glowSource);
    }
    return S3DCommonEffectorItemSerializer::GetString(nIndex);
}

void S3DGlowEffectSerializer::SetReal(int32_t nIndex, double rValue) {
    switch (nIndex) {
        case propGlowGauss:
            // Narrowing to float can change a value slightly: 0.1 reads back as about
            // 0.1000000015.
            m_glowGauss = S3DSceneComposer::NarrowToFloat(rValue);
            break;
        case propGaussSamplingScale:
            m_samplingScale = S3DSceneComposer::NarrowToFloat(rValue);
            break;
        case propGlowBrightness:
            m_glowBrightness = S3DSceneComposer::NarrowToFloat(rValue);
            break;
        case propEffectAlpha:
            m_effectAlpha = S3DSceneComposer::NarrowToFloat(rValue);
            break;
        default:
            S3DCommonEffectorItemSerializer::SetReal(nIndex, rValue);
            break;
    }
}

void S3DGlowEffectSerializer::SetString(int32_t nIndex, const char16_t* pwszText) {
    if (nIndex == propGlowSource) {
        if (pwszText != nullptr) {
            m_glowSource = static_cast<int32_t>(
                SSystem::vslLookupEnumValue(kGlowSources, pwszText, m_glowSource));
        }
        return;
    }
    S3DCommonEffectorItemSerializer::SetString(nIndex, pwszText);
}

bool S3DGlowEffectSerializer::ListChoices(int32_t nIndex, SObjectArray<SString>& choices) {
    if (nIndex == propGlowSource) {
        // Written out by hand, unlike the effector classes; the names must equal those in
        // kGlowSources, which SetString searches.
        choices.Add(new SString(u"composed"));
        choices.Add(new SString(u"emission"));
        return true;
    }
    return S3DCommonEffectorItemSerializer::ListChoices(nIndex, choices);
}

const char16_t* S3DGlowEffectSerializer::GetPageName(int32_t nPage) {
    switch (nPage) {
        case 0:
            return kBasicPageName;
        case 1:
            return u"グロー設定";
        default:
            return nullptr;
    }
}

// ================================================================ depth of field

const S3DSceneComposer::ItemSerializer::PropertyTable
    S3DDepthOfFieldEffectSerializer::kDepthOfFieldTable = {
        &S3DCommonEffectorItemSerializer::kCommonEffectorTable, 3, kDepthOfFieldRows};

S3DDepthOfFieldEffectSerializer::S3DDepthOfFieldEffectSerializer()
    : S3DCommonEffectorItemSerializer(u"dof_effector", &kDepthOfFieldTable) {
    m_pEffector = static_cast<S3DScene::DepthOfFieldEffector*>(this);
    m_effectorClass = effectorBelow;
    m_priority = 22;
    m_drawLayer = s3dLayerPrerender;
}

S3DDepthOfFieldEffectSerializer::~S3DDepthOfFieldEffectSerializer() = default;

double S3DDepthOfFieldEffectSerializer::GetReal(int32_t nIndex) {
    switch (nIndex) {
        case propBlurGauss:
            return m_blurGauss;
        case propNearDepth:
            return m_nearDepth;
        case propFarDepth:
            return m_farDepth;
        default:
            return S3DCommonEffectorItemSerializer::GetReal(nIndex);
    }
}

void S3DDepthOfFieldEffectSerializer::SetReal(int32_t nIndex, double rValue) {
    switch (nIndex) {
        case propBlurGauss:
            m_blurGauss = S3DSceneComposer::NarrowToFloat(rValue);
            break;
        case propNearDepth:
            m_nearDepth = S3DSceneComposer::NarrowToFloat(rValue);
            break;
        case propFarDepth:
            m_farDepth = S3DSceneComposer::NarrowToFloat(rValue);
            break;
        default:
            S3DCommonEffectorItemSerializer::SetReal(nIndex, rValue);
            break;
    }
}

// Opens index 0 in addition to the common effector's 6, 14 and 18 upward.
bool S3DDepthOfFieldEffectSerializer::IsPropertyAvailable(int32_t nIndex) {
    return nIndex == 0 || S3DCommonEffectorItemSerializer::IsPropertyAvailable(nIndex);
}

const char16_t* S3DDepthOfFieldEffectSerializer::GetPageName(int32_t nPage) {
    switch (nPage) {
        case 0:
            return kBasicPageName;
        case 1:
            return u"被写界深度";
        default:
            return nullptr;
    }
}

// Works out the focus before registering. Without a current camera the focus distance keeps its
// last value, and the effector is registered all the same.
void S3DDepthOfFieldEffectSerializer::OnLayerPass(S3DScene* pScene, int32_t nLayer) {
    if (pScene != nullptr && nLayer == s3dLayerPrerender && pScene->m_currentCamera != nullptr) {
        S3DScene::Camera* pCamera = pScene->m_currentCamera;
        // the eye is the camera item's own position, so eye and target are
        // carried by the frame transform, as the camera's view is
        S3DMatrix m;
        S3DVector p;
        pCamera->GetFrameTransform(m, p);
        const S3DVector eye = m * pCamera->GetCameraPosition() + p;
        const S3DVector target = m * pCamera->GetCameraTarget() + p;
        S3DVector direction = target - eye;
        const double rLength = direction.Length();
        // If eye and target coincide, the direction stays zero and the focus distance becomes 0;
        // without the test the line below would divide by zero.
        if (rLength > 0.0) {
            direction = direction * (1.0 / rLength);
        }
        S3DMatrix im;
        S3DVector position;
        GetWorldTransform(im, position);
        const S3DVector d = position - eye;
        // Depth along the view axis, not the straight distance. With the eye at the origin looking
        // along z, an item at (3, 0, 4) gives 4, though it is 5 away.
        const double rDot = d.x * direction.x + d.y * direction.y + d.z * direction.z;
        // The absolute value treats an item behind the eye like one in front: -4 also becomes 4.
        m_focusDistance = static_cast<float>(std::fabs(rDot));
    }
    RegisterEffector(pScene, nLayer);
}

}  // namespace MirelGL
