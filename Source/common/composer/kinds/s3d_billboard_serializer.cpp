// The billboard item.
#include "common/composer/kinds/s3d_billboard_serializer.h"

#include <cmath>
#include <string_view>

#include "common/composer/kinds/s3d_mesh_buffer_serializer.h"
#include "common/composer/s3d_composer_composition.h"
#include "common/graphics/s3d/mgl_image_no_shade_material.h"
#include "common/graphics/s3d/s3d_material.h"
#include "common/image/mgl_image_object.h"
#include "common/scene/s3d_scene.h"
#include "common/scene/s3d_scene_light.h"
#include "common/sprite/mglx_object.h"

namespace MirelGL {

using SSystem::SObjectArray;
using SSystem::SString;
using Row = S3DSceneComposer::PropertyRow;
using SC = S3DSceneComposer;

// Places an image as one quad per instance, either its own quad or quads that a particle source
// adds through AddParticles. Prepare empties five parallel arrays (position, frame, colour, scale,
// orientation) and adds the item's own instance, so particles for a frame must be added after it.
// The target path then picks the way out: with an empty path Render passes to the base class,
// otherwise OnLayerPass writes the quads into a mesh buffer item in "dynamic" mode during the
// prerender2 layer. Both ways need an image, which SetString or LinkReferences looks up by name,
// and both refresh the pixel metrics first.
VSL_IMPLEMENT_DYNAMIC(S3DBillboardSerializer, "MirelGL::S3DBillboardSerializer",
                      S3DScene::BillboardItem, S3DSceneComposer::ItemCommonSerializer,
                      S3DParticleSerializer::RenderTarget)

namespace {

// The row count 11 is repeated in kBillboardTable, so the two have to change together when a row
// is added or removed.
const Row kBillboardRows[11] = {
    {u"image", 9, 0x104, u"画像", nullptr, 0.0, 0.0},
    {u"billboard_center_x", 6, 0x140, u"画像中心ｘ座標", u"0.0～1.0 範囲のｘ座標", 0.0, 1.0},
    {u"billboard_center_y", 6, 0x140, u"画像中心ｙ座標", u"0.0～1.0 範囲のｙ座標", 0.0, 1.0},
    {u"billboard_zoom_x", 6, 0x100, u"画像ｘ拡大率", nullptr, 0.0, 0.0},
    {u"billboard_zoom_y", 6, 0x100, u"画像ｙ拡大率", nullptr, 0.0, 0.0},
    {u"billboard_angle", 6, 0x100, u"画像回転角", nullptr, 0.0, 0.0},
    {u"billboard_z_bias", 6, 0x100, u"ｚバイアス", nullptr, 0.0, 0.0},
    {u"billboard_z_operation", 9, 0x10c, u"ｚバッファ操作", nullptr, 0.0, 0.0},
    {u"billboard_visible", 8, 0x100, u"ビルボード表示", nullptr, 0.0, 0.0},
    {u"billboard_auto_dir", 8, 0x100, u"ビルボード常時正面", nullptr, 0.0, 0.0},
    {u"billboard_normal", 2, 0x100, u"ビルボード向き", nullptr, 0.0, 0.0},
};

// The serializer has several base classes; the two casts name the one path, through S3DScene::Item
// to MGLObject, by which the new object becomes a VSLObject pointer.
VSLObject* NewBillboardSerializer() {
    return static_cast<MGLObject*>(static_cast<S3DScene::Item*>(new S3DBillboardSerializer()));
}

// The inverse of a 3x3 matrix in float by cofactors over the determinant;
// the identity when the determinant is 0 or not finite (a flat item has no
// space to turn a direction into).
void BillboardFloatInverse(const S3DMatrix& a, float r[3][3]) {
    float m[3][3];
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            m[i][j] = static_cast<float>(a.m[i][j]);
        }
    }
    // These three cofactors belong to the first row of m. They give the determinant here and are
    // used again as the first column of the inverse, since the adjugate is the transposed cofactor
    // matrix. For a diagonal matrix 2, 4, 5: c00 = 20, det = 40, and r[0][0] = 20 / 40 = 0.5.
    const float c00 = m[1][1] * m[2][2] - m[1][2] * m[2][1];
    const float c01 = m[1][2] * m[2][0] - m[1][0] * m[2][2];
    const float c02 = m[1][0] * m[2][1] - m[1][1] * m[2][0];
    const float det = m[0][0] * c00 + m[0][1] * c01 + m[0][2] * c02;
    // Only an exact 0, an infinity or a NaN is caught; a tiny determinant still goes through the
    // division and gives large entries.
    if (det == 0.0f || !std::isfinite(det)) {
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 3; ++j) {
                r[i][j] = i == j ? 1.0f : 0.0f;
            }
        }
        return;
    }
    const float k = 1.0f / det;
    r[0][0] = c00 * k;
    r[0][1] = (m[0][2] * m[2][1] - m[0][1] * m[2][2]) * k;
    r[0][2] = (m[0][1] * m[1][2] - m[0][2] * m[1][1]) * k;
    r[1][0] = c01 * k;
    r[1][1] = (m[0][0] * m[2][2] - m[0][2] * m[2][0]) * k;
    r[1][2] = (m[0][2] * m[1][0] - m[0][0] * m[1][2]) * k;
    r[2][0] = c02 * k;
    r[2][1] = (m[0][1] * m[2][0] - m[0][0] * m[2][1]) * k;
    r[2][2] = (m[0][0] * m[1][1] - m[0][1] * m[1][0]) * k;
}

}  // namespace

// The order matters: GetString and SetString address these names by position, 0 for kNoZOperation,
// 1 for kNoZWrite and 2 for neither bit. ListChoices offers them in the same order.
const char16_t* const S3DBillboardSerializer::kZOperationNames[3] = {u"no_z_operation",
                                                                     u"no_z_write", u"z_write"};

// The lambda runs as the initialiser of a namespace-scope constant, so the class registers its
// factory during static initialisation without a call from elsewhere. What the registration
// returns is kept in the runtime class.
const bool g_bBillboardKindRegistered = [] {
    S3DBillboardSerializer::m_RuntimeClass.m_pfnCreateObject = MGLObject::RegisterNewObjectFunc(
        S3DBillboardSerializer::m_RuntimeClass.m_pszClassName, &NewBillboardSerializer);
    return true;
}();

// The table chains to the common item table, which is how the inherited rows and the 11 rows above
// form one property list.
const SC::ItemSerializer::PropertyTable S3DBillboardSerializer::kBillboardTable = {
    &SC::ItemCommonSerializer::kItemTable, 11, kBillboardRows};

// A new billboard starts with kNoZWrite set, so its z operation reads back as "no_z_write" until a
// row changes it.
S3DBillboardSerializer::S3DBillboardSerializer()
    : S3DScene::BillboardItem(),
      ItemCommonSerializer(u"billboard", &kBillboardTable, static_cast<S3DScene::Item*>(this)) {
    m_shadingFlags = kNoZWrite;
    m_flags |= s3dItemPrepare;
}

S3DBillboardSerializer::~S3DBillboardSerializer() = default;

// ---------------------------------------------------------------- rows

S3DVector S3DBillboardSerializer::GetVector(int32_t nIndex) {
    return nIndex == propNormal ? m_normal : ItemCommonSerializer::GetVector(nIndex);
}

void S3DBillboardSerializer::SetVector(int32_t nIndex, const S3DVector& vector) {
    if (nIndex == propNormal) {
        m_normal = vector;
        return;
    }
    ItemCommonSerializer::SetVector(nIndex, vector);
}

double S3DBillboardSerializer::GetReal(int32_t nIndex) {
    switch (nIndex) {
        case propTransparency:
            return ItemCommonSerializer::GetReal(nIndex);
        case propCenterX:
            return m_centerX;
        case propCenterY:
            return m_centerY;
        case propZoomX:
            return m_zoomX;
        case propZoomY:
            return m_zoomY;
        // Angle and z bias live as float in the shape record, so a value read back may differ
        // slightly from the one set: 0.1 returns as about 0.100000001. Centre and zoom stay in
        // double because UpdateImageMetrics derives the float pixel values from them.
        case propAngle:
            return m_parameter.rAngle;
        case propZBias:
            return m_parameter.rDistanceOffset;
        default:
            return 0.0;
    }
}

void S3DBillboardSerializer::SetReal(int32_t nIndex, double rValue) {
    switch (nIndex) {
        case propCenterX:
            m_centerX = rValue;
            return;
        case propCenterY:
            m_centerY = rValue;
            return;
        case propZoomX:
            m_zoomX = rValue;
            return;
        case propZoomY:
            m_zoomY = rValue;
            return;
        case propAngle:
            m_parameter.rAngle = static_cast<float>(rValue);
            return;
        case propZBias:
            m_parameter.rDistanceOffset = static_cast<float>(rValue);
            return;
        default:
            ItemCommonSerializer::SetReal(nIndex, rValue);
            return;
    }
}

bool S3DBillboardSerializer::GetBoolean(int32_t nIndex) {
    switch (nIndex) {
        case propBillboardVisible:
            return m_bBillboardVisible;
        case propAutoDirection:
            return m_bAutoDirection;
        default:
            return ItemCommonSerializer::GetBoolean(nIndex);
    }
}

void S3DBillboardSerializer::SetBoolean(int32_t nIndex, bool bValue) {
    switch (nIndex) {
        case propBillboardVisible:
            m_bBillboardVisible = bValue;
            return;
        case propAutoDirection:
            m_bAutoDirection = bValue;
            return;
        default:
            ItemCommonSerializer::SetBoolean(nIndex, bValue);
            return;
    }
}

const char16_t* S3DBillboardSerializer::GetString(int32_t nIndex) {
    switch (nIndex) {
        case propImage:
            return m_strImage.GetText() != nullptr ? m_strImage.GetText() : u"";
        case propZOperation:
            // kNoZOperation is tested first, so it decides the name if both bits are set.
            if ((m_shadingFlags & kNoZOperation) != 0) {
                return kZOperationNames[0];
            }
            return (m_shadingFlags & kNoZWrite) != 0 ? kZOperationNames[1] : kZOperationNames[2];
        default:
            return ItemCommonSerializer::GetString(nIndex);
    }
}

// Finds the image named by m_strImage in the composition's resources. Without a composition or its
// info the result is null and the lookup counter does not move, so m_nImageLookups counts only the
// searches really made.
MGLImageObject* S3DBillboardSerializer::LookupImage(SC::Composition* pComposition) {
    SC::CompositionInfo* pInfo =
        pComposition != nullptr ? pComposition->GetCompositionInfo() : nullptr;
    if (pInfo == nullptr) {
        return nullptr;
    }
    ++m_nImageLookups;
    return pInfo->m_resources.GetImage(m_strImage.GetText() != nullptr ? m_strImage.GetText()
                                                                       : u"");
}

void S3DBillboardSerializer::SetString(int32_t nIndex, const char16_t* pwszText) {
    const char16_t* pwsz = pwszText != nullptr ? pwszText : u"";
    switch (nIndex) {
        case propImage:
            // Setting the same name again costs no lookup. It also means the call cannot retry a
            // lookup that found nothing; LinkReferences does that once a composition is at hand.
            if (m_strImage.CompareText(pwsz) == 0) {
                return;
            }
            m_strImage.AssignText(pwsz);
            m_parameter.pImage = LookupImage(GetComposition());
            return;
        case propZOperation: {
            // Both bits are cleared before the text is compared, so "z_write", and equally an
            // unknown or null text, ends with neither bit set.
            m_shadingFlags &= ~uint32_t(kNoZOperation | kNoZWrite);
            const std::u16string_view text(pwsz);
            if (text == kZOperationNames[0]) {
                m_shadingFlags |= kNoZOperation;
            } else if (text == kZOperationNames[1]) {
                m_shadingFlags |= kNoZWrite;
            }
            return;
        }
        default:
            // The base class gets the caller's own pointer, null included, not the empty string
            // put in its place above.
            ItemCommonSerializer::SetString(nIndex, pwszText);
            return;
    }
}

bool S3DBillboardSerializer::ListChoices(int32_t nIndex, SObjectArray<SString>& choices) {
    switch (nIndex) {
        case propImage: {
            SC::Composition* pComposition = GetComposition();
            // Only resources of the image class are listed. Without a composition the choices stay
            // as they were, yet the result is still true because the row does take choices.
            if (SC::CompositionInfo* pInfo =
                    pComposition != nullptr ? pComposition->GetCompositionInfo() : nullptr) {
                pInfo->m_resources.ListResourcesOfClass(choices, &MGLImageObject::m_RuntimeClass);
            }
            return true;
        }
        case propZOperation:
            for (const char16_t* pwsz : kZOperationNames) {
                choices.Add(new SString(pwsz));
            }
            return true;
        default:
            return ItemCommonSerializer::ListChoices(nIndex, choices);
    }
}

// Reports the listed inherited rows as unavailable and every other index as available, without
// asking the base class. A row newly added to the common table therefore counts as available here
// unless it is listed.
bool S3DBillboardSerializer::IsPropertyAvailable(int32_t nIndex) {
    switch (nIndex) {
        case propZoom:
        case propColorMul:
        case propColorAdd:
        case propForceToon:
        case propForceBorder:
        case propFreeToon:
        case propFreeBorder:
        case propUseCollision:
        case propHideNear:
        case propHideFar:
            return false;
        default:
            return true;
    }
}

const char16_t* S3DBillboardSerializer::GetPageName(int32_t nPage) {
    switch (nPage) {
        case 0:
            return kBasicPageName;
        case 1:
            return u"ビルボード設定";
        default:
            return nullptr;
    }
}

// Works in two stages chosen by nFlags: bit 0x1 resolves the image name, bit 0x2 resolves the
// target path. The base class result is kept and the target stage may add 2 to it.
int S3DBillboardSerializer::LinkReferences(SC::Composition* pComposition, uint32_t nFlags) {
    int nResult = ItemCommonSerializer::LinkReferences(pComposition, nFlags);
    // An empty name skips the lookup and leaves the current image pointer alone.
    if ((nFlags & 0x1) != 0 && !m_strImage.IsEmpty()) {
        m_parameter.pImage = LookupImage(pComposition != nullptr ? pComposition : GetComposition());
    }
    if ((nFlags & 0x2) != 0) {
        const uint32_t nBit = s3dDrawLayerBit(s3dLayerPrerender2);
        // Link is tried even for an empty path. If it fails, the result gains 2 and the layer mask
        // keeps its previous state. Otherwise the prerender2 bit follows the path: set when there
        // is one, cleared when it is empty, in step with the test in OnLayerPass.
        if (m_targetPath.Link(this, nFlags) != 0) {
            nResult |= 2;
        } else if (m_targetPath.m_strPath.IsEmpty()) {
            m_drawLayerMask &= ~nBit;
        } else {
            m_drawLayerMask |= nBit;
        }
    }
    return nResult;
}

// ---------------------------------------------------------------- per frame

void S3DBillboardSerializer::Update(S3DScene::UpdateContext* pContext, uint32_t nElapsedMs) {
    UpdateControllers(pContext, nElapsedMs);
}

// Starts the frame's instance list afresh. Without the reset, instances would pile up from frame
// to frame until AddParticles refused more. When visible, the item's own quad is instance 0, at
// the local origin.
void S3DBillboardSerializer::Prepare(S3DScene*) {
    m_positions.SetCount(0);
    m_frameIndices.SetCount(0);
    m_colors.SetCount(0);
    m_scales.SetCount(0);
    m_orientations.SetCount(0);
    if (m_bBillboardVisible) {
        const S3DParticleVector4 origin = {0.0f, 0.0f, 0.0f, 0.0f};
        // The null arguments select the defaults in AddParticles: frame 0, unchanged colour, scale
        // 1 and the direction from ComputeDirection.
        AddParticles(1, &origin, nullptr, nullptr, nullptr, nullptr);
    }
}

void S3DBillboardSerializer::OnLayerPass(S3DScene* pRenderer, int32_t nLayer) {
    // The common dispatch runs for every layer, before the tests below can return.
    DispatchLayerPass(pRenderer, nLayer);
    if (nLayer != s3dLayerPrerender2 || m_parameter.pImage == nullptr ||
        m_targetPath.m_strPath.IsEmpty()) {
        return;
    }
    if (S3DMeshBufferItemSerializer* pTarget = GetDynamicMeshTarget()) {
        WriteQuadsToTarget(pRenderer, pTarget);
    }
}

// The counterpart of OnLayerPass: any non-empty target path suppresses the direct drawing, even if
// the path does not lead to a mesh buffer in "dynamic" mode. In that case the billboard appears
// nowhere.
void S3DBillboardSerializer::Render(S3DScene* pRenderer, S3DRenderContextInterface* pContext,
                                    uint32_t a, uint32_t b) {
    if (m_parameter.pImage == nullptr || !m_targetPath.m_strPath.IsEmpty()) {
        return;
    }
    UpdateImageMetrics();
    S3DScene::BillboardItem::Render(pRenderer, pContext, a, b);
}

// Turns the relative centre and zoom into pixel values for the shape record. It has to run again
// before each use, since the image, the centre or the zoom may have changed.
void S3DBillboardSerializer::UpdateImageMetrics() {
    if (m_parameter.pImage == nullptr) {
        return;
    }
    const MGLSize size = m_parameter.pImage->GetImageSize();
    const int32_t w = size.width;
    const int32_t h = size.height;
    m_parameter.xOrigin = static_cast<float>(w * m_centerX);
    m_parameter.yOrigin = static_cast<float>(h * m_centerY);
    // Both scales divide by the longer side, which keeps the aspect ratio. A 200 x 100 image with
    // zoom 1 and centre 0.5 gets the scale 1 / 200 = 0.005 on both axes and the origin (100, 50),
    // so it spans 1 by 0.5 units.
    const int32_t s = w > h ? w : h;
    // an empty image has no pixel to span the zoom
    m_parameter.xScale = s > 0 ? static_cast<float>(m_zoomX / s) : 0.0f;
    m_parameter.yScale = s > 0 ? static_cast<float>(m_zoomY / s) : 0.0f;
}

// ---------------------------------------------------------------- render target

bool S3DBillboardSerializer::GetAnimationLength(double& rLength) {
    if (m_parameter.pImage == nullptr) {
        return false;
    }
    // The total time is divided by 1000 to give the length. Without an image the method returns
    // false and leaves rLength untouched.
    rLength = static_cast<double>(m_parameter.pImage->GetTotalTime()) / 1000.0;
    return true;
}

int S3DBillboardSerializer::GetFrameCount() {
    return m_parameter.pImage != nullptr ? static_cast<int>(m_parameter.pImage->GetFrameCount())
                                         : 0;
}

void S3DBillboardSerializer::GetWorldToLocal(S3DMatrix& matrix, S3DVector& translation) {
    S3DMatrix w;
    S3DVector p;
    GetWorldTransform(w, p);
    w.GetInverse(matrix);
    // The inverse must be ready before this line, because the translation is -(W^-1 p). With a
    // scale of 2 and p = (4, 0, 0), the matrix is 0.5 and the translation (-2, 0, 0), so the world
    // point (6, 0, 0) maps to local x = 3 - 2 = 1.
    const S3DVector q = matrix * p;
    translation = S3DVector(-q.x, -q.y, -q.z);
}

// Gives the orientation shared by instances that bring none of their own. A fixed normal is
// returned as it stands, in billboard space with w = 0. In automatic mode the camera's view
// direction is turned from world into billboard space and w becomes 1. If no camera is found, the
// normal takes the same turn but keeps w = 0.
S3DFloatVector4 S3DBillboardSerializer::ComputeDirection() {
    S3DFloatVector4 d = {static_cast<float>(m_normal.x), static_cast<float>(m_normal.y),
                         static_cast<float>(m_normal.z), 0.0f};
    if (!m_bAutoDirection) {
        return d;
    }
    S3DScene* pScene = GetSceneContext();
    S3DScene::Camera* pCamera = nullptr;
    if (pScene != nullptr) {
        // The camera currently in use takes precedence over the scene's default one.
        pCamera = pScene->m_currentCamera != nullptr ? pScene->m_currentCamera : pScene->m_camera;
    }
    if (pCamera != nullptr) {
        S3DMatrix F;
        S3DVector f;
        pCamera->GetFrameTransform(F, f);
        // Only the frame's matrix is applied, not its translation f, because the difference of two
        // points is a direction.
        const S3DVector v = F * (pCamera->GetCameraTarget() - pCamera->GetCameraPosition());
        const double len = v.Length();
        // A camera whose target equals its position gives length 0; the factor 1 then avoids a
        // division by zero and the direction stays (0, 0, 0).
        const double k = len > 0.0 ? 1.0 / len : 1.0;
        d = {static_cast<float>(v.x * k), static_cast<float>(v.y * k), static_cast<float>(v.z * k),
             1.0f};
    }
    S3DMatrix w;
    S3DVector p;
    GetWorldTransform(w, p);
    float inv[3][3];
    // The inverse undoes the item's own rotation and scale, so the direction points the right way
    // once the world matrix is applied again. The result is not normalised: a uniform scale of 2
    // leaves a length of 0.5.
    BillboardFloatInverse(w, inv);
    const float x = d.x;
    const float y = d.y;
    const float z = d.z;
    d.x = inv[0][0] * x + inv[0][1] * y + inv[0][2] * z;
    d.y = inv[1][0] * x + inv[1][1] * y + inv[1][2] * z;
    d.z = inv[2][0] * x + inv[2][1] * y + inv[2][2] * z;
    return d;
}

// Appends instances to the five arrays and keeps them equal in length, which WriteQuadsToTarget
// requires. Each optional array may be null and is then replaced by a default; null positions or a
// count of 0 add nothing.
void S3DBillboardSerializer::AddParticles(uint32_t nCount, const S3DParticleVector4* pPositions,
                                          const uint32_t* pFrames,
                                          const S3DInstanceColorPair* pColors, const float* pSizes,
                                          const S3DParticleVector4* pOrientations) {
    if (nCount == 0 || pPositions == nullptr) {
        return;
    }
    const uint32_t n = m_positions.GetLength();
    // one frame holds what one shaper call can draw; the rest is dropped
    if (n > kMaxInstances || nCount > kMaxInstances - n) {
        return;
    }
    const uint32_t nTotal = n + nCount;
    m_positions.SetCount(nTotal);
    m_frameIndices.SetCount(nTotal);
    m_colors.SetCount(nTotal);
    m_scales.SetCount(nTotal);
    m_orientations.SetCount(nTotal);
    // Failure to grow is seen only by reading the lengths back. One short array is enough to undo
    // the whole batch, as the loop below writes to all five.
    if (m_positions.GetLength() != nTotal || m_frameIndices.GetLength() != nTotal ||
        m_colors.GetLength() != nTotal || m_scales.GetLength() != nTotal ||
        m_orientations.GetLength() != nTotal) {
        // out of memory: the frame keeps the instances it had
        m_positions.SetCount(n);
        m_frameIndices.SetCount(n);
        m_colors.SetCount(n);
        m_scales.SetCount(n);
        m_orientations.SetCount(n);
        return;
    }
    S3DFloatVector4 direction = {0.0f, 0.0f, 0.0f, 0.0f};
    if (pOrientations == nullptr) {
        // Computed once per batch, as it depends on the item and the camera but not on the single
        // instance.
        direction = ComputeDirection();
    }
    for (uint32_t i = 0; i < nCount; ++i) {
        const uint32_t k = n + i;
        m_positions[k] = {pPositions[i].x, pPositions[i].y, pPositions[i].z, pPositions[i].w};
        m_frameIndices[k] = pFrames != nullptr ? pFrames[i] : 0u;
        S3DColorTransform c;
        // A multiplier with all bits set and an addend of 0 leave the image's colours unchanged.
        c.m_rgbMul = pColors != nullptr ? pColors[i].nMultiply : 0xFFFFFFFFu;
        c.m_rgbAdd = pColors != nullptr ? pColors[i].nAdd : 0u;
        m_colors[k] = c;
        m_scales[k] = pSizes != nullptr ? pSizes[i] : 1.0f;
        m_orientations[k] = pOrientations != nullptr
                                ? S3DFloatVector4{pOrientations[i].x, pOrientations[i].y,
                                                  pOrientations[i].z, pOrientations[i].w}
                                : direction;
    }
}

// ---------------------------------------------------------------- mesh buffer target

S3DMeshBufferItemSerializer* S3DBillboardSerializer::GetDynamicMeshTarget() {
    auto* pTarget = vslDynamicCast<S3DMeshBufferItemSerializer>(m_targetPath.GetTarget());
    if (pTarget == nullptr) {
        return nullptr;
    }
    const char16_t* pwszMode = pTarget->GetString(S3DMeshBufferItemSerializer::propDynamicMesh);
    return pwszMode != nullptr && std::u16string_view(pwszMode) == u"dynamic" ? pTarget : nullptr;
}

// Builds all instances of the frame as one triangle list in the target's vertex buffer. Positions,
// directions, view matrix and eye are first brought into the target's space, then the shaper makes
// the quads and the buffer commits them. False means that nothing was committed.
bool S3DBillboardSerializer::WriteQuadsToTarget(S3DScene* pRenderer,
                                                S3DMeshBufferItemSerializer* pTarget) {
    const uint32_t n = m_positions.GetLength();
    MGLImageObject* pImage = m_parameter.pImage;
    if (pRenderer == nullptr || pTarget == nullptr || pImage == nullptr || n == 0 ||
        m_frameIndices.GetLength() != n || m_colors.GetLength() != n || m_scales.GetLength() != n ||
        m_orientations.GetLength() != n) {
        return false;
    }
    // Must precede the copy of m_parameter into shape further down, which would otherwise carry
    // old origins and scales.
    UpdateImageMetrics();
    // Billboard space into the target's space: T^-1 (B x + b - t).
    S3DMatrix B;
    S3DVector b;
    GetWorldTransform(B, b);
    S3DMatrix T;
    S3DVector t;
    static_cast<S3DScene::Item*>(pTarget)->GetWorldTransform(T, t);
    // A target flattened to zero scale has no inverse, so no point can be expressed in its space.
    if (!T.IsInvertible()) {
        return false;
    }
    S3DMatrix Ti;
    T.GetInverse(Ti);
    const S3DMatrix M = Ti * B;
    // Example: B the identity, b = (5, 0, 0), T a scale of 2 and t = (1, 0, 0) give M = 0.5 and m
    // = (2, 0, 0). The local point x = 2 becomes 1 + 2 = 3, and the target takes it back to 2 * 3
    // + 1 = 7, the same world point as 2 + 5.
    const S3DVector m = Ti * (b - t);
    const S3DMatrix view = Ti * pRenderer->m_cameraMatrix;
    S3DFloatMatrix fview;
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            fview.m[r][c] = static_cast<float>(view.m[r][c]);
        }
        fview.m[r][3] = 0.0f;
    }
    // The eye is a point, so the target's position is subtracted before the inverse is applied;
    // the view matrix above needs no such step.
    const S3DVector e = Ti * (pRenderer->m_eyeWorld - t);
    const float eye[3] = {static_cast<float>(e.x), static_cast<float>(e.y),
                          static_cast<float>(e.z)};

    SSystem::SArray<S3DFloatVector4> positions;
    SSystem::SArray<S3DFloatVector4> orientations;
    SSystem::SArray<int32_t> frames;
    positions.SetCount(n);
    orientations.SetCount(n);
    frames.SetCount(n);
    if (positions.GetLength() != n || orientations.GetLength() != n || frames.GetLength() != n) {
        return false;
    }
    for (uint32_t i = 0; i < n; ++i) {
        const S3DFloatVector4& p = m_positions[i];
        const S3DVector q = M * S3DVector(p.x, p.y, p.z) + m;
        positions[i] = {static_cast<float>(q.x), static_cast<float>(q.y), static_cast<float>(q.z),
                        p.w};
        const S3DFloatVector4& o = m_orientations[i];
        // Directions take M without the offset m. Their w is passed on unchanged, since it tells
        // the automatic direction (1) from the fixed one (0) and is no coordinate.
        const S3DVector r = M * S3DVector(o.x, o.y, o.z);
        orientations[i] = {static_cast<float>(r.x), static_cast<float>(r.y),
                           static_cast<float>(r.z), o.w};
        frames[i] = static_cast<int32_t>(m_frameIndices[i]);
    }

    uint32_t nFrames = pImage->GetFrameCount();
    // A count of 0 is raised to 1, so there is at least one rectangle for the whole-image case
    // below to fill.
    if (nFrames == 0) {
        nFrames = 1;
    }
    MGLRect* pRects = m_shaper.GetFrameRectangles(nFrames);
    if (pRects == nullptr) {
        return false;
    }
    S3DVertexBuffer& buffer = pTarget->GetVertexBuffer();
    // Working on a copy lets the atlas replace the image for this draw while m_parameter keeps
    // pointing at the original.
    S3DBillboardShape shape = m_parameter;
    // An atlas is attached to the target's buffer, whose committed primitives draw from it, and is
    // not released here. A null result leads to the whole-image case, where the rectangle is
    // filled in by hand.
    if (MGLImageObject* pAtlas = pImage->NewAnimationReference(pRects, nFrames)) {
        buffer.AttachObject(pAtlas);
        shape.pImage = pAtlas;
    } else {
        // one frame: the whole image
        const MGLSize size = pImage->GetImageSize();
        pRects[0] = {0, 0, size.width, size.height};
        nFrames = 1;
    }
    // The flags are gathered in 64 bits and handed over as a low and a high 32-bit half.
    const uint64_t nFlags =
        uint64_t(m_shadingFlags) | s3dSurfaceTextureSmoothing | s3dSurfaceVertexAlpha;
    MGLRect placement = {0, 0, 0, 0};
    S3DMaterial* pMaterial = MGLImageNoShadeMaterialInterface::GetNoShadeMaterial(
        shape.pImage, &placement, uint32_t(nFlags), uint32_t(nFlags >> 32));
    S3DPrimitiveArraySet arrays;
    // Each quad takes two triangles, that is 6 indices over 4 shared vertices: 3 instances need 18
    // indices and 12 vertices.
    if (buffer.AllocatePrimitiveBuffer(&arrays, S3D_PRIMITIVE_TRIANGLE_LIST, 6 * n, 4 * n) != 0) {
        return false;
    }
    if (m_shaper.MakeFrameBillboards(arrays, fview, eye, shape, pRects, nFrames, n,
                                     positions.GetData(), frames.GetData(), m_colors.GetData(),
                                     m_scales.GetData(), orientations.GetData()) != 0) {
        // The allocated arrays are not committed on this path, so they have to be given back
        // before leaving.
        buffer.ReleasePrimitiveBuffer(&arrays);
        return false;
    }
    // The material may report the image at an offset within its texture. Every vertex holds a u, v
    // pair, so both parts are shifted: with the placement (64, 32) the coordinate (10, 5) becomes
    // (74, 37). This has to happen before the commit.
    if (placement.x != 0 || placement.y != 0) {
        for (uint64_t i = 0; i < uint64_t(n) * 4; ++i) {
            arrays.pTexCoords[2 * i] += float(placement.x);
            arrays.pTexCoords[2 * i + 1] += float(placement.y);
        }
    }
    return buffer.CommitPrimitiveBuffer(pMaterial, 0, S3D_PRIMITIVE_TRIANGLE_LIST, &arrays, 6 * n,
                                        4 * n) == 0;
}

}  // namespace MirelGL
