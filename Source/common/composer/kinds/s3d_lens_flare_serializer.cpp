// The lens flare item: its growing rows, the image references and the 2D
// drawing of the flare with the corner fade and the ray-tested occlusion.
#include "common/composer/kinds/s3d_lens_flare_serializer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/composer/s3d_composer_composition.h"
#include "common/graphics/s3d/s3d_render_interfaces.h"
#include "common/image/mgl_image_object.h"
#include "common/image/paint/mgl_paint_context_interface.h"
#include "common/scene/collision/s3d_collision.h"
#include "common/scene/s3d_scene_light.h"
#include "common/sprite/mglx_object.h"

namespace MirelGL {

using SSystem::SObjectArray;
using SSystem::SString;

VSL_IMPLEMENT_DYNAMIC(S3DLensFlareSerializer, "MirelGL::S3DLensFlareSerializer",
                      S3DSceneComposer::ItemBasicSerializer)

namespace {

// The accessors below reach these rows by propFlareCount (18) and propFlareFadeRadius (19), so the
// order here has to stay that of the enumerators. The four rows of each flare follow from index 20
// and are made in SetFlareCount.
const S3DSceneComposer::PropertyRow kFlareFixedRows[2] = {
    {u"flare_count", 7, 0x111, u"フレア数", nullptr, 0.0, 0.0},
    {u"flare_fade_radius", 6, 0x111, u"フレア半径", u"フレアが陰に隠れる際のフェード処理用半径",
     0.0, 0.0},
};

// The inner cast settles which base path leads to the MGLObject part: the one through
// S3DScene::Item.
VSLObject* NewLensFlareKind() {
    return static_cast<MGLObject*>(static_cast<S3DScene::Item*>(new S3DLensFlareSerializer()));
}

constexpr double kFlarePi = 3.14159265358979323846;

}  // namespace

// Runs during static initialisation. It stores the factory in the runtime class record under the
// class name; the bool exists only to give that step an initialiser to run in.
const bool g_bComposerLensFlareRegistered = [] {
    S3DLensFlareSerializer::m_RuntimeClass.m_pfnCreateObject = MGLObject::RegisterNewObjectFunc(
        S3DLensFlareSerializer::m_RuntimeClass.m_pszClassName, &NewLensFlareKind);
    return true;
}();

const S3DSceneComposer::ItemSerializer::PropertyTable S3DLensFlareSerializer::kFlareFixedTable = {
    &S3DSceneComposer::ItemCommonSerializer::kItemTable, 2, kFlareFixedRows};

S3DLensFlareSerializer::S3DLensFlareSerializer()
    : ItemBasicSerializer(u"lens_flare", &kFlareFixedTable) {
    // The base constructor gets the fixed table because m_node does not exist yet at that point.
    // From here on the item publishes m_node, an empty table chained to the fixed one, which
    // SetFlareCount fills with the rows of the flares.
    m_node = {&kFlareFixedTable, 0, nullptr};
    SetPropertyTable(&m_node);
    m_drawLayer = s3dLayerEffect2;
}

// The flares are held as raw pointers and deleted by hand. The static table is put back before the
// rows and their texts go, because m_node points into m_flareRows and the rows point into
// m_rowTexts; the base destructor, which runs later, must not meet a table that is already gone.
S3DLensFlareSerializer::~S3DLensFlareSerializer() {
    for (uint32_t i = 0; i < m_flares.GetLength(); ++i) {
        delete m_flares[i];
    }
    m_flares.SetCount(0);
    m_imageNames.RemoveAll();
    SetPropertyTable(&kFlareFixedTable);
    m_flareRows.SetCount(0);
    m_rowTexts.RemoveAll();
}

// A negative k gives null, and callers test the result before using it.
S3DLensFlareSerializer::Flare* S3DLensFlareSerializer::GetFlare(int32_t k) const {
    return k >= 0 ? m_flares.GetAt(static_cast<uint32_t>(k)) : nullptr;
}

// Keeps three lists in step. Flares and image names are brought to exactly n entries, while the
// rows only grow: going from 3 flares to 1 leaves 12 rows in place, and going back to 3 adds none.
// Accessors therefore have to cope with rows whose flare is gone.
void S3DLensFlareSerializer::SetFlareCount(int32_t n) {
    // a negative count means nothing; a very large one would ask for
    // millions of rows
    if (n < 0 || n > kMaxFlares || n == GetFlareCount()) {
        return;
    }
    const auto nCount = static_cast<uint32_t>(n);
    // The array holds plain pointers, so the surplus flares are deleted before SetCount drops
    // their slots.
    for (uint32_t i = nCount; i < m_flares.GetLength(); ++i) {
        delete m_flares[i];
    }
    const uint32_t nOld = m_flares.GetLength();
    m_flares.SetCount(nCount);
    // A new flare starts without an image; ResolveImages fills it in from the name with the same
    // index.
    for (uint32_t i = nOld; i < nCount; ++i) {
        m_flares[i] = new Flare();
    }
    // SetString may have stored names past the present count. Those below n are kept and now
    // belong to the new flares, the others are dropped here.
    while (m_imageNames.GetLength() > nCount) {
        m_imageNames.RemoveAt(m_imageNames.GetLength() - 1);
    }
    while (m_imageNames.GetLength() < nCount) {
        m_imageNames.Add(nullptr);
    }
    // The rows keep bare character pointers. Each text is therefore an object of its own, owned by
    // m_rowTexts, and stays where it is while that list grows.
    auto text = [this](const char16_t* pwszFormat, int32_t m) {
        auto* p = new SString();
        p->Format(pwszFormat, m);
        m_rowTexts.Add(p);
        return p->GetText();
    };
    // Four rows belong to each flare, so with 8 rows present the first flare still without rows is
    // 8 / 4 + 1 = 3. The numbers in the row names count from 1, while flare indices count from 0.
    for (int32_t m = static_cast<int32_t>(m_flareRows.GetLength() / 4) + 1; m <= n; ++m) {
        m_flareRows.AddElement({text(u"flare_image%d", m), 9, 0x105, text(u"画像 [%d]", m),
                                u"表示するフレア画像", 0.0, 1.0});
        m_flareRows.AddElement({text(u"flare_position%d", m), 6, 0x101, text(u"位置 [%d]", m),
                                u"フレア画像の位置を 1.0 を基準とする比率で指定", 0.0, 1.0});
        m_flareRows.AddElement({text(u"flare_zoom%d", m), 6, 0x101, text(u"拡大率 [%d]", m),
                                u"フレア画像の拡大率を指定", 0.0, 1.0});
        m_flareRows.AddElement({text(u"flare_offset%d", m), 15, 0x101,
                                text(u"表示オフセット [%d]", m),
                                u"フレア画像の表示中心座標のオフセットを指定", 0.0, 1.0});
    }
    // Adding elements can move the row array, so the node takes its address again after the loop
    // and is then published anew.
    m_node.m_nCount = m_flareRows.GetLength();
    m_node.m_pRows = m_flareRows.GetLength() != 0 ? &m_flareRows[0] : nullptr;
    SetPropertyTable(&m_node);
}

// Flare k takes the image named by entry k. A missing or empty name clears the image; otherwise a
// held pointer is kept unless bForce is set. Without a composition record nothing is touched.
void S3DLensFlareSerializer::ResolveImages(S3DSceneComposer::Composition* pComposition,
                                           bool bForce) {
    S3DSceneComposer::CompositionInfo* pInfo =
        pComposition != nullptr ? pComposition->GetCompositionInfo() : nullptr;
    if (pInfo == nullptr) {
        return;
    }
    for (uint32_t k = 0; k < m_flares.GetLength(); ++k) {
        Flare* pFlare = m_flares[k];
        const SString* pName = m_imageNames.GetAt(k);
        if (pName == nullptr || pName->IsEmpty()) {
            pFlare->m_pImage = nullptr;
        } else if (bForce || pFlare->m_pImage == nullptr) {
            pFlare->m_pImage = pInfo->m_resources.GetImage(pName->GetText());
        }
    }
}

int32_t S3DLensFlareSerializer::GetInteger(int32_t nIndex) {
    return nIndex == propFlareCount ? GetFlareCount() : 0;
}

double S3DLensFlareSerializer::GetReal(int32_t nIndex) {
    if (nIndex == propTransparency) {
        return ItemBasicSerializer::GetReal(nIndex);
    }
    if (nIndex == propFlareFadeRadius) {
        return m_fadeRadius;
    }
    // A flare row has the index 20 + 4k + j, with j = 0 image, 1 position, 2 zoom and 3 offset.
    // Index 26 gives 6 / 4 = 1 and 6 % 4 = 2, the zoom of the second flare. The string and value
    // accessors split the index in the same way.
    if (nIndex >= propFlareFirst) {
        const Flare* p = GetFlare((nIndex - propFlareFirst) / 4);
        const int32_t j = (nIndex - propFlareFirst) % 4;
        if (p != nullptr && j == 1) {
            return p->m_position;
        }
        if (p != nullptr && j == 2) {
            return p->m_zoom;
        }
    }
    return 0.0;
}

const char16_t* S3DLensFlareSerializer::GetString(int32_t nIndex) {
    if (nIndex == propItemClass) {
        return ItemBasicSerializer::GetString(nIndex);
    }
    if (nIndex >= propFlareFirst && (nIndex - propFlareFirst) % 4 == 0) {
        const auto k = static_cast<uint32_t>((nIndex - propFlareFirst) / 4);
        // Names can be stored for flares beyond the count; they are not reported until the count
        // covers them. A flare that was never given a name yields null, not an empty text.
        if (k < m_flares.GetLength()) {
            const SString* p = m_imageNames.GetAt(k);
            return p != nullptr ? p->GetText() : nullptr;
        }
    }
    return nullptr;
}

uint32_t S3DLensFlareSerializer::GetValue(void* pBuffer, uint32_t nSize, int32_t nIndex) {
    if (nIndex < propFlareCount) {
        return ItemBasicSerializer::GetValue(pBuffer, nSize, nIndex);
    }
    // The offset row travels as two doubles, so the size has to be exactly 16; a null buffer is
    // refused and does not ask for the size.
    if (pBuffer == nullptr || nSize != 16 || nIndex < propFlareFirst ||
        (nIndex - propFlareFirst) % 4 != 3) {
        return 0;
    }
    const Flare* p = GetFlare((nIndex - propFlareFirst) / 4);
    // The offset is stored as floats and widened here. A row whose flare no longer exists reads as
    // (0, 0) and still reports 16 bytes.
    const double v[2] = {p != nullptr ? p->m_offset[0] : 0.0, p != nullptr ? p->m_offset[1] : 0.0};
    std::memcpy(pBuffer, v, sizeof(v));
    return 16;
}

void S3DLensFlareSerializer::SetInteger(int32_t nIndex, int32_t nValue) {
    if (nIndex == propFlareCount) {
        SetFlareCount(nValue);
    }
}

void S3DLensFlareSerializer::SetReal(int32_t nIndex, double rValue) {
    if (nIndex == propTransparency) {
        ItemBasicSerializer::SetReal(nIndex, rValue);
        return;
    }
    if (nIndex == propFlareFadeRadius) {
        m_fadeRadius = rValue;
        return;
    }
    if (nIndex >= propFlareFirst) {
        Flare* p = GetFlare((nIndex - propFlareFirst) / 4);
        const int32_t j = (nIndex - propFlareFirst) % 4;
        if (p != nullptr && j == 1) {
            // Position and zoom are floats, unlike the fade radius above, so a value read back can
            // differ from the double that was set.
            p->m_position = S3DSceneComposer::NarrowToFloat(rValue);
        } else if (p != nullptr && j == 2) {
            p->m_zoom = S3DSceneComposer::NarrowToFloat(rValue);
        }
    }
}

// A name may arrive before the count that creates its flare. It is then stored by index and picked
// up once SetFlareCount covers it.
void S3DLensFlareSerializer::SetString(int32_t nIndex, const char16_t* pwszText) {
    if (nIndex <= propItemClass) {
        ItemBasicSerializer::SetString(nIndex, pwszText);
        return;
    }
    if (nIndex < propFlareFirst || (nIndex - propFlareFirst) % 4 != 0) {
        return;
    }
    const auto k = static_cast<uint32_t>((nIndex - propFlareFirst) / 4);
    // names are kept for the reference numbers rows can have
    if (k >= static_cast<uint32_t>(kMaxFlares)) {
        return;
    }
    // Fills the gap with null entries up to and including k: for k = 2 and an empty list three are
    // added, and the last is replaced below.
    while (m_imageNames.GetLength() <= k) {
        m_imageNames.Add(nullptr);
    }
    // Assigning to the slot only swaps the pointer, so the old name is deleted first.
    delete m_imageNames[k];
    m_imageNames[k] = new SString(pwszText != nullptr ? pwszText : u"");
    // Dropping the cached image makes the unforced ResolveImages below look up this flare again
    // while the others keep theirs. Without a composition it stays null until a later
    // ResolveImages, for example from LinkReferences.
    if (Flare* p = GetFlare(static_cast<int32_t>(k))) {
        p->m_pImage = nullptr;
    }
    if (S3DSceneComposer::Composition* pComposition = GetComposition()) {
        ResolveImages(pComposition, false);
    }
}

uint32_t S3DLensFlareSerializer::SetValue(int32_t nIndex, const void* pBuffer, uint32_t nSize) {
    if (nIndex < propFlareCount) {
        return ItemBasicSerializer::SetValue(nIndex, pBuffer, nSize);
    }
    if (pBuffer == nullptr || nSize != 16 || nIndex < propFlareFirst ||
        (nIndex - propFlareFirst) % 4 != 3) {
        return 0;
    }
    double v[2];
    std::memcpy(v, pBuffer, sizeof(v));
    // A value for a flare that does not exist is dropped, but the call still reports 16 bytes
    // taken.
    if (Flare* p = GetFlare((nIndex - propFlareFirst) / 4)) {
        p->m_offset[0] = S3DSceneComposer::NarrowToFloat(v[0]);
        p->m_offset[1] = S3DSceneComposer::NarrowToFloat(v[1]);
    }
    return 16;
}

bool S3DLensFlareSerializer::ListChoices(int32_t nIndex, SObjectArray<SString>& choices) {
    if (nIndex < propFlareCount) {
        return ItemBasicSerializer::ListChoices(nIndex, choices);
    }
    if (nIndex >= propFlareFirst && (nIndex - propFlareFirst) % 4 == 0) {
        S3DSceneComposer::Composition* pComposition = GetComposition();
        if (S3DSceneComposer::CompositionInfo* pInfo =
                pComposition != nullptr ? pComposition->GetCompositionInfo() : nullptr) {
            pInfo->m_resources.ListResourcesOfClass(choices, &MGLImageObject::m_RuntimeClass);
        }
        // The row counts as one with choices even when there is no composition to list images
        // from; nothing is added then.
        return true;
    }
    return false;
}

const char16_t* S3DLensFlareSerializer::GetPageName(int32_t nPage) {
    switch (nPage) {
        case 0:
            return kBasicPageName;
        case 1:
            return u"レンズフレア";
        default:
            return nullptr;
    }
}

int S3DLensFlareSerializer::LinkReferences(S3DSceneComposer::Composition* pComposition,
                                           uint32_t nFlags) {
    const int nResult = ItemBasicSerializer::LinkReferences(pComposition, nFlags);
    // The image pointers are borrowed from the composition's resources, so linking looks up every
    // named one again instead of trusting those held.
    if ((nFlags & 1) != 0) {
        ResolveImages(pComposition, true);
    }
    return nResult;
}

void S3DLensFlareSerializer::Draw(S3DScene* pScene, S3DRenderContextInterface* pContext, uint32_t a,
                                  uint32_t b) {
    ItemBasicSerializer::Draw(pScene, pContext, a, b);
    DrawFlare(pScene, pContext);
}

// Finds how far the point is hidden by casting rays, projects it to the screen, turns the distance
// from the centre and the occlusion into one transparency, and draws each image with it. The two
// m_last values are reset first, so an early return does not leave those of the call before.
bool S3DLensFlareSerializer::DrawFlare(S3DScene* pScene, S3DRenderContextInterface* pContext) {
    m_lastOcclusion = 0.0;
    m_lastTransparency = 256;
    if (pScene == nullptr || pContext == nullptr || pScene->m_currentCamera == nullptr) {
        return false;
    }
    S3DMatrix m;
    S3DVector Q;
    GetWorldTransform(m, Q);
    S3DVector E;
    pScene->m_currentCamera->GetWorldTransform(m, E);
    // The tolerance grows with the distance: 1000 units give 1e-5. It serves as the smallest
    // accepted view depth and is also handed to the ray tests.
    const float eps = static_cast<float>((Q - E).Length()) * 1e-8f;
    const S3DVector V = pScene->m_viewMatrix * Q - pScene->m_viewTranslation;
    // Rejects a point at or behind the eye, which also keeps the division by vz below away from
    // zero.
    if (V.z <= eps) {
        return false;
    }

    // occlusion: rings of rays from the eye around the point
    double o = 0.0;
    // The rings have radii of 0, 1/3, 2/3 and 1 times the fade radius, and each weighs 0.25
    // however many rays it has. A hit at the centre adds 0.25, while one of the six hits on the
    // next ring adds about 0.042.
    static const int kRingSamples[4] = {1, 6, 8, 12};
    for (int g = 0; g < 4; ++g) {
        const double r = m_fadeRadius * g / 3.0;
        const int nSamples = kRingSamples[g];
        for (int s = 0; s < nSamples; ++s) {
            const double angle = s * 2.0 * kFlarePi / nSamples;
            // The camera matrix turns the ring from the camera's own x-y plane into world space,
            // so the disc of samples faces the view.
            const S3DVector sample =
                Q +
                pScene->m_cameraMatrix * S3DVector(r * std::cos(angle), r * std::sin(angle), 0.0);
            S3DCollisionContact contact;
            contact.m_distance = static_cast<float>((sample - E).Length());
            // Bit 21 is where the mesh buffer item puts its collider class 0x01.
            contact.m_includeGroups = 0x200000;
            contact.m_excludeGroups &= ~uint64_t{0x3FF};
            // only shapes that an item added hide the point
            if (pScene->RayTest(E.Data(), sample.Data(), eps, &contact) &&
                contact.m_shape != nullptr && contact.m_shape->owner != 0) {
                o += 0.25 / nSamples;
                // With a radius of 0 all rings fall onto the centre, so the first hit already
                // decides: the point counts as fully hidden and nothing is drawn.
                if (m_fadeRadius == 0.0 && g == 0) {
                    m_lastOcclusion = 1.0;
                    return false;
                }
            }
        }
    }
    m_lastOcclusion = o;

    float values[5];
    pScene->GetProjectionValues(values);
    const float cx = values[0];
    const float cy = values[1];
    const float p = values[2];
    const float f = values[3];
    const float h = values[4];
    const float vx = static_cast<float>(V.x);
    const float vy = static_cast<float>(V.y);
    const float vz = static_cast<float>(V.z);
    // With p = 0 the scale does not depend on the depth. Otherwise it shrinks with it: f = 1, p =
    // 1000 and vz = 2000 give 0.5, so vx = 100 with h = 1 and cx = 320 lands at sx = 370.
    const float mScale = p == 0.0f ? f : f * p / vz;
    const float sx = (mScale / h) * vx + cx;
    const float sy = cy + mScale * vy;

    // These starting values describe a screen centred at (320, 240); its corner circle has the
    // radius sqrt(320² + 240²) = 400.
    float record[7] = {320.0f, 240.0f, 1000.0f, 1.0f, 1.0f, 10.0f, 10000.0f};
    pScene->GetScreenParameters(record);
    const float c0 = record[0];
    const float c1 = record[1];
    const float z0 = record[3];
    const float dx = sx - c0;
    const float dy = sy - c1;
    const auto reach = static_cast<float>(std::sqrt(double(c0) * c0 + double(c1) * c1));
    const double R = std::sqrt(double(dx) * dx + double(dy) * dy);

    double T = 0.0;
    // Inside the corner circle the flare is not faded, and one more radius further out it is gone.
    // With a reach of 400, R = 600 gives 0.5 * 256 = 128 and R = 800 gives 256.
    if (R > reach) {
        T = std::round(std::min(1.0, R / reach - 1.0) * 256.0);
    }
    // Occlusion scales the opacity that is left, 256 - T, by 1 - o^4, so light cover hardly shows.
    // For T = 0, o = 0.5 gives 256 - 0.9375 * 256 = 16, and o = 1 gives 256.
    if (o > 0.0) {
        T = std::round(256.0 - (1.0 - o * o * o * o) * (256.0 - T));
    }
    // a reach of 0 or a point that is not a number fades out completely
    if (!(T < 256.0)) {
        return false;
    }
    const auto nTransparency = static_cast<uint32_t>(std::max(0.0, T));
    m_lastTransparency = nTransparency;

    bool bDrawn = false;
    for (uint32_t k = 0; k < m_flares.GetLength(); ++k) {
        const Flare* pFlare = m_flares[k];
        if (pFlare->m_pImage == nullptr) {
            continue;
        }
        // Position 0 lies on the bright point, 1 on the screen centre and 2 as far on the other
        // side: with c0 = 320 and dx = 200 that is x = 520, 320 and 120.
        const float fx = dx * (1.0f - pFlare->m_position) + c0;
        const float fy = dy * (1.0f - pFlare->m_position) + c1;
        const float s = pFlare->m_zoom * z0;
        const MGLSize size = pFlare->m_pImage->GetImageSize();
        // The affine places the image's top left corner. The offset is in image pixels and names
        // the point of the image, measured from its middle, that falls on (fx, fy), so a positive
        // offset moves the picture left and up.
        const float x0 = fx - (static_cast<float>(size.width) * 0.5f + pFlare->m_offset[0]) * s;
        const float y0 = fy - (static_cast<float>(size.height) * 0.5f + pFlare->m_offset[1]) * s;
        const MGLAffine affine(s, 0.0f, 0.0f, s, x0, y0);
        MGLPaintParam param;
        std::memset(&param, 0, sizeof(param));
        param.nFlags = kFlarePaintFlags;
        param.nTransparency = nTransparency;
        param.pAffine = &affine;
        pContext->DrawImage(param, pFlare->m_pImage, nullptr);
        bDrawn = true;
    }
    return bDrawn;
}

}  // namespace MirelGL
