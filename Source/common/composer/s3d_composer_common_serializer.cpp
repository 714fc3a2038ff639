// The common properties of items and spaces and their binding to scene
// items.
#include "common/composer/s3d_composer_common_serializer.h"

#include <cmath>

#include "common/scene/s3d_scene_space.h"

namespace MirelGL {

using SSystem::SString;
using Row = S3DSceneComposer::PropertyRow;

VSL_IMPLEMENT_DYNAMIC(S3DSceneComposer::CommonSerializer,
                      "MirelGL::S3DSceneComposer::CommonSerializer",
                      S3DSceneComposer::ItemSerializer)
VSL_IMPLEMENT_DYNAMIC(S3DSceneComposer::ItemCommonSerializer,
                      "MirelGL::S3DSceneComposer::ItemCommonSerializer",
                      S3DSceneComposer::CommonSerializer)

const char16_t* const S3DSceneComposer::CommonSerializer::kBasicPageName = u"基本設定";

namespace {

// Row k describes property k of CommonProperty, and the accessors switch on those numbers, so a
// row can move only together with its enumerator. The array size is fixed by commonPropertyCount;
// a row left out would still compile and leave an empty row at the end.
const Row kCommonRows[S3DSceneComposer::CommonSerializer::commonPropertyCount] = {
    {u"position", 1, 0x02, u"位置", u"変換行列の内、平行移動成分を表現します", 0.0, 0.0},
    {u"rotation", 4, 0, u"回転", u"変換行列の内、回転成分を四元数で表現します", 0.0, 0.0},
    {u"zoom", 3, 0, u"拡大", u"変換行列の内、拡大率を表現します", 0.0, 0.0},
    {u"transparency", 6, 0x40, u"透明度",
     u"描画透明度を指定します。0.0が不透明、1.0で完全に透明になります。", 0.0, 1.0},
    {u"color_mul", 5, 0, u"色乗算", nullptr, 0.0, 0.0},
    {u"color_add", 5, 0, u"色加算", nullptr, 0.0, 0.0},
    {u"visible", 8, 0, u"可視状態", nullptr, 0.0, 0.0},
    {u"force_toon", 8, 0x01, u"強制トゥーンシェーダー", nullptr, 0.0, 0.0},
    {u"force_border", 8, 0x01, u"強制縁取り", nullptr, 0.0, 0.0},
    {u"free_toon", 8, 0x01, u"強制トゥーンシェーダー無効化", nullptr, 0.0, 0.0},
    {u"free_border", 8, 0x01, u"強制縁取り無効化", nullptr, 0.0, 0.0},
    {u"use_collision", 8, 0x01, u"当たり判定", u"当たり判定を有効にします。", 0.0, 0.0},
    {u"global_space", 8, 0x01, u"大域空間", u"変換行列を常に大域空間への写像とします。", 0.0, 0.0},
    {u"camera_shift", 8, 0x01, u"カメラ座標相対", u"カメラ位置に対して空間座標を平行移動します",
     0.0, 0.0},
    {u"camera_space", 8, 0x01, u"カメラ空間", u"カメラ姿勢に対して追従します", 0.0, 0.0},
    {u"hide_near", 8, 0x01, u"カメラから近い場合非表示", nullptr, 0.0, 0.0},
    {u"hide_far", 8, 0x01, u"カメラから遠い場合非表示", nullptr, 0.0, 0.0},
};

// The single row becomes number 17 because the seventeen common rows of the next node come before
// it, which is what propItemClass relies on.
const Row kItemClassRows[1] = {
    {u"item_class", 9, 0x0D, u"アイテムクラス", nullptr, 0.0, 0.0},
};

// The render-flag bits of rows 7 to 10 and the object-flag bits of rows 11
// to 16.
constexpr uint32_t kCommonRenderBits[4] = {0x1, 0x2, 0x10000, 0x20000};
// Indexed by the property number less propUseCollision. For propCameraSpace that is 14 - 11 = 3,
// which picks 0x40.
constexpr uint32_t kCommonObjectBits[6] = {0x2, 0x10, 0x20, 0x40, 0x200, 0x400};

// Red comes from bits 16 to 23, green from 8 to 15 and blue from 0 to 7, so 0x00FF8000 gives (255,
// 128, 0). The top byte is dropped.
S3DVector CommonColorOf(uint32_t c) {
    return {static_cast<double>((c >> 16) & 0xFF), static_cast<double>((c >> 8) & 0xFF),
            static_cast<double>(c & 0xFF)};
}

bool CommonHasNaN(const S3DVector& v) {
    return std::isnan(v.x) || std::isnan(v.y) || std::isnan(v.z);
}

}  // namespace

// The null next node ends the chain here; the item and space tables both lead to this one.
const S3DSceneComposer::ItemSerializer::PropertyTable
    S3DSceneComposer::CommonSerializer::kCommonTable = {nullptr, commonPropertyCount, kCommonRows};

const S3DSceneComposer::ItemSerializer::PropertyTable
    S3DSceneComposer::ItemCommonSerializer::kItemTable = {&CommonSerializer::kCommonTable, 1,
                                                          kItemClassRows};

// ================================================================ common

S3DSceneComposer::CommonSerializer::CommonSerializer(const char16_t* pwszTypeKey,
                                                     const PropertyTable* pTable)
    : ItemSerializer(pwszTypeKey, pTable) {}

S3DSceneComposer::CommonSerializer::~CommonSerializer() = default;

// The orientation comes from the member and not from the record, whose matrix already has the zoom
// multiplied in.
S3DMatrix S3DSceneComposer::CommonSerializer::GetMatrix(int32_t nIndex) {
    return nIndex == propRotation ? m_orientation : S3DMatrix();
}

// Position and the two colours are read from the scene record at the time of the call, so changes
// made directly on the scene object show up. Zoom comes from the member, since the record keeps
// only its product with the orientation. Without a record the result is a default vector.
S3DVector S3DSceneComposer::CommonSerializer::GetVector(int32_t nIndex) {
    switch (nIndex) {
        case propPosition: {
            const S3DScene::SpaceInfo* p = GetTransformRecord();
            return p != nullptr ? p->m_position : S3DVector();
        }
        case propZoom:
            return m_zoom;
        case propColorMul:
        case propColorAdd: {
            const S3DScene::SpaceInfo* p = GetTransformRecord();
            if (p == nullptr) {
                return S3DVector();
            }
            return CommonColorOf(nIndex == propColorMul ? p->m_colorMul : p->m_colorAdd);
        }
        default:
            return S3DVector();
    }
}

// The record counts transparency in steps of 1/256, so a stored 128 reads as 0.5 and 256 as 1.0.
double S3DSceneComposer::CommonSerializer::GetReal(int32_t nIndex) {
    if (nIndex != propTransparency) {
        return 0.0;
    }
    const S3DScene::SpaceInfo* p = GetTransformRecord();
    return p != nullptr ? static_cast<double>(p->m_transparency) / 256.0 : 0.0;
}

bool S3DSceneComposer::CommonSerializer::GetBoolean(int32_t nIndex) {
    if (nIndex == propVisible) {
        return IsVisible();
    }
    // The range test relies on the four switches being consecutive in the enum; the distance from
    // propForceToon picks the bit.
    if (nIndex >= propForceToon && nIndex <= propFreeBorder) {
        const S3DScene::SpaceInfo* p = GetTransformRecord();
        return p != nullptr &&
               (p->m_shadingOverride & kCommonRenderBits[nIndex - propForceToon]) != 0;
    }
    if (nIndex >= propUseCollision && nIndex <= propHideFar) {
        return (GetObjectFlags() & kCommonObjectBits[nIndex - propUseCollision]) != 0;
    }
    return false;
}

// The member must be stored before RebuildMatrix runs, because the rebuild multiplies the stored
// orientation by the stored zoom and writes the product to the scene object.
void S3DSceneComposer::CommonSerializer::SetMatrix(int32_t nIndex, const S3DMatrix& matrix) {
    if (nIndex != propRotation) {
        return;
    }
    m_orientation = matrix;
    RebuildMatrix();
}

void S3DSceneComposer::CommonSerializer::SetVector(int32_t nIndex, const S3DVector& vector) {
    switch (nIndex) {
        case propPosition:
            SetPosition(vector);
            return;
        case propZoom:
            m_zoom = vector;
            RebuildMatrix();
            return;
        case propColorMul:
        case propColorAdd: {
            // a colour that is not a number leaves the word as it is
            if (CommonHasNaN(vector)) {
                return;
            }
            // The record is asked for only after the value has passed the test, so a rejected
            // colour does not touch the scene object.
            S3DScene::SpaceInfo* p = GetTransformRecordForWrite();
            if (p == nullptr) {
                return;
            }
            (nIndex == propColorMul ? p->m_colorMul : p->m_colorAdd) = PackRGB(vector);
            return;
        }
        default:
            return;
    }
}

void S3DSceneComposer::CommonSerializer::SetReal(int32_t nIndex, double rValue) {
    // A NaN has to be stopped here: both comparisons further down would be false for it, and the
    // property would be set to 0 instead of staying unchanged.
    if (nIndex != propTransparency || std::isnan(rValue)) {
        return;
    }
    S3DScene::SpaceInfo* p = GetTransformRecordForWrite();
    if (p == nullptr) {
        return;
    }
    // the value narrowed to a float, rounded and kept in [0, 256]: at or
    // above 256 every step gives 256, at or below 0 it gives 0, and in
    // between the float is finite and rounds within the range
    const double r = rValue * 256.0;
    // Stays 0 for zero and negative input. For 0.3 the product is 76.8 and the stored step is 77.
    uint32_t n = 0;
    if (r >= 256.0) {
        n = 256;
    } else if (r > 0.0) {
        n = static_cast<uint32_t>(std::nearbyint(static_cast<double>(static_cast<float>(r))));
    }
    p->m_transparency = n;
}

// Visibility goes through SetVisible because items and spaces keep it with opposite meanings: a
// set bit shows an item but hides a space. The other switches change one bit of their word and
// keep the rest.
void S3DSceneComposer::CommonSerializer::SetBoolean(int32_t nIndex, bool bValue) {
    if (nIndex == propVisible) {
        SetVisible(bValue);
        return;
    }
    if (nIndex >= propForceToon && nIndex <= propFreeBorder) {
        S3DScene::SpaceInfo* p = GetTransformRecordForWrite();
        if (p == nullptr) {
            return;
        }
        const uint32_t bit = kCommonRenderBits[nIndex - propForceToon];
        p->m_shadingOverride =
            bValue ? (p->m_shadingOverride | bit) : (p->m_shadingOverride & ~bit);
        return;
    }
    if (nIndex >= propUseCollision && nIndex <= propHideFar) {
        const uint32_t bit = kCommonObjectBits[nIndex - propUseCollision];
        const uint32_t n = GetObjectFlags();
        SetObjectFlags(bValue ? (n | bit) : (n & ~bit));
    }
}

const char16_t* S3DSceneComposer::CommonSerializer::GetPageName(int32_t nPage) {
    return nPage == 0 ? kBasicPageName : nullptr;
}

// Splits a matrix into the two members that RebuildMatrix multiplies again. A column (0, 3, 4)
// gives zoom 5 and orientation (0, 0.6, 0.8). Lengths are not negative, so a mirroring matrix
// keeps its reflection in the orientation. A caller that wants the scene object changed as well
// must call RebuildMatrix afterwards.
void S3DSceneComposer::CommonSerializer::SetFromMatrix(const S3DMatrix& matrix) {
    double* zoom = m_zoom.Data();
    for (int c = 0; c < 3; ++c) {
        const double l =
            std::sqrt(matrix.m[0][c] * matrix.m[0][c] + matrix.m[1][c] * matrix.m[1][c] +
                      matrix.m[2][c] * matrix.m[2][c]);
        zoom[c] = l;
        // Dividing by a zero length would fill the column with NaN. The zoom is already stored as
        // 0, so a rebuild still gives a zero column.
        if (l == 0.0) {
            continue;
        }
        for (int r = 0; r < 3; ++r) {
            m_orientation.m[r][c] = matrix.m[r][c] / l;
        }
    }
}

// ================================================================ item

S3DSceneComposer::ItemCommonSerializer::ItemCommonSerializer(const char16_t* pwszTypeKey,
                                                             const PropertyTable* pTable,
                                                             S3DScene::Item* pItem)
    : CommonSerializer(pwszTypeKey, pTable), m_pItem(pItem) {
    // The item has one listener field, so a serializer made later for the same item takes the
    // place of this one.
    if (m_pItem != nullptr) {
        m_pItem->m_listener = this;
    }
}

S3DSceneComposer::ItemCommonSerializer::~ItemCommonSerializer() {
    // The field is cleared only while it still names this object; a serializer that has taken over
    // since then stays registered.
    if (m_pItem != nullptr && m_pItem->m_listener == this) {
        m_pItem->m_listener = nullptr;
    }
}

// A layer number outside the name table gives null, as does a serializer without an item.
const char16_t* S3DSceneComposer::ItemCommonSerializer::GetString(int32_t nIndex) {
    if (nIndex != propItemClass || m_pItem == nullptr) {
        return nullptr;
    }
    const int32_t n = m_pItem->m_drawLayer;
    return n >= 0 && n < s3dDrawLayerCount ? s3dDrawLayerNames[n] : nullptr;
}

void S3DSceneComposer::ItemCommonSerializer::SetString(int32_t nIndex, const char16_t* pwszText) {
    if (nIndex != propItemClass || m_pItem == nullptr || pwszText == nullptr) {
        return;
    }
    // When the text already names the current layer, the search and the write are both skipped.
    const char16_t* pwszCurrent = GetString(nIndex);
    if (pwszCurrent != nullptr && SSystem::vslCompareText(pwszCurrent, pwszText) == 0) {
        return;
    }
    // A negative result means that no layer has this name, and the item keeps its layer.
    const int32_t n = s3dFindDrawLayer(pwszText);
    if (n >= 0) {
        m_pItem->m_drawLayer = n;
    }
}

bool S3DSceneComposer::ItemCommonSerializer::ListChoices(int32_t nIndex,
                                                         SSystem::SObjectArray<SString>& choices) {
    if (nIndex != propItemClass) {
        return false;
    }
    for (int32_t i = 0; i < s3dDrawLayerCount; ++i) {
        choices.Add(new SString(s3dDrawLayerNames[i]));
    }
    return true;
}

bool S3DSceneComposer::ItemCommonSerializer::IsPropertyAvailable(int32_t nIndex) {
    return nIndex < propForceToon || nIndex > propFreeBorder;
}

const char16_t* S3DSceneComposer::ItemCommonSerializer::GetPageName(int32_t nPage) {
    return nPage == 0 ? kBasicPageName : nullptr;
}

const S3DScene::SpaceInfo* S3DSceneComposer::ItemCommonSerializer::GetTransformRecord() {
    return m_pItem != nullptr ? &m_pItem->m_info : &m_detachedInfo;
}

// Does not return null: without an item the detached record takes the writes. SetPosition and
// RebuildMatrix rely on this and use the pointer without a test.
S3DScene::SpaceInfo* S3DSceneComposer::ItemCommonSerializer::GetTransformRecordForWrite() {
    return m_pItem != nullptr ? &m_pItem->m_info : &m_detachedInfo;
}

// The detached flags start at 0, so a serializer without an item reads as hidden until SetVisible
// is called.
bool S3DSceneComposer::ItemCommonSerializer::IsVisible() {
    return (GetObjectFlags() & s3dItemVisible) != 0;
}

void S3DSceneComposer::ItemCommonSerializer::SetVisible(bool bVisible) {
    const uint32_t n = GetObjectFlags();
    SetObjectFlags(bVisible ? (n | s3dItemVisible) : (n & ~uint32_t{s3dItemVisible}));
}

uint32_t S3DSceneComposer::ItemCommonSerializer::GetObjectFlags() {
    return m_pItem != nullptr ? m_pItem->m_flags : m_nDetachedFlags;
}

void S3DSceneComposer::ItemCommonSerializer::SetObjectFlags(uint32_t nFlags) {
    (m_pItem != nullptr ? m_pItem->m_flags : m_nDetachedFlags) = nFlags;
}

void S3DSceneComposer::ItemCommonSerializer::SetPosition(const S3DVector& position) {
    GetTransformRecordForWrite()->m_position = position;
}

// Writes the nine matrix elements and leaves the position alone. With zoom (2, 1, 1) only the
// first column is doubled.
void S3DSceneComposer::ItemCommonSerializer::RebuildMatrix() {
    S3DScene::SpaceInfo* p = GetTransformRecordForWrite();
    const double* zoom = m_zoom.Data();
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            p->m_matrix.m[r][c] = m_orientation.m[r][c] * zoom[c];
        }
    }
}

// The owner space is cast to its serializer half, so a plain scene space gives null. Returning
// null for the object itself keeps a walk up the parents from standing still.
S3DSceneComposer::ItemSerializer* S3DSceneComposer::ItemCommonSerializer::GetParentSerializer() {
    if (m_pItem == nullptr) {
        return nullptr;
    }
    ItemSerializer* p = vslDynamicCast<ItemSerializer>(m_pItem->GetOwnerSpace());
    return p != this ? p : nullptr;
}

// Asks the parent, which goes on upwards; an item outside any composer space has no composition.
S3DSceneComposer::Composition* S3DSceneComposer::ItemCommonSerializer::GetComposition() {
    ItemSerializer* p = GetParentSerializer();
    return p != nullptr ? p->GetComposition() : nullptr;
}

void S3DSceneComposer::ItemCommonSerializer::GetTransform(S3DMatrix& matrix, S3DVector& position) {
    if (m_pItem == nullptr) {
        ItemSerializer::GetTransform(matrix, position);
        return;
    }
    m_pItem->GetWorldTransform(matrix, position);
}

// Takes the combined flags and mask as the last controller pass left them. Layers are added to the
// item's mask here and none are taken away.
void S3DSceneComposer::ItemCommonSerializer::AddControllerLayers() {
    if (m_pItem != nullptr &&
        (m_nCombinedFlags & (Controller::callbackLayerPass | Controller::callbackRender)) != 0) {
        m_pItem->m_drawLayerMask |= m_nCombinedMask;
    }
}

int32_t S3DSceneComposer::ItemCommonSerializer::UpdateControllers(S3DScene::UpdateContext* pContext,
                                                                  uint32_t nElapsedMs) {
    // The controllers run first, so that the layers added next reflect the flags and mask this
    // pass leaves behind.
    const int32_t n = CommonSerializer::UpdateControllers(pContext, nElapsedMs);
    AddControllerLayers();
    return n;
}

void S3DSceneComposer::ItemCommonSerializer::ApplyControllers(double rTime, int32_t nMode) {
    CommonSerializer::ApplyControllers(rTime, nMode);
    AddControllerLayers();
}

}  // namespace MirelGL
