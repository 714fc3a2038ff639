/*
 * Converts drawing calls into the records of a software render engine, which is reached through
 * tables of function pointers. AttachTargetImage locks the target and an optional depth image and
 * attaches them to two engine holders, the device for 2D painting and m_polygon for meshes. 2D
 * shapes and image draws go to the device engine at once, while meshes are moved into view space,
 * queued in m_polygon and drawn by Flush. Lights, shadow maps and fog are rebuilt as one record
 * array, already in camera space, whenever a setter changes them. Images and materials carry
 * attached adapters that hold their engine form between draws.
 */
#include "common/graphics/s3d/mgl_standard_render_context.h"

#include <emmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "common/image/mgl_image_buffer.h"
#include "common/image/mgl_image_object.h"

namespace MirelGL {

VSL_IMPLEMENT_DYNAMIC(S3DMaterialE3DSurfaceAttribute, "S3DMaterialE3DSurfaceAttribute",
                      S3DMaterialBuffer)
VSL_IMPLEMENT_DYNAMIC(MGLImageE3DTexture, "MGLImageE3DTexture", MGLImageBufferInterface)
VSL_IMPLEMENT_DYNAMIC(MGLRenderPolygonInterface, "MGLRenderPolygonInterface",
                      S3DRenderParameterContext)
VSL_IMPLEMENT_DYNAMIC(MGLStandardRenderContext, "MGLStandardRenderContext",
                      MGLRenderPolygonInterface)

namespace {

// Bit of a primitive record kind: per-vertex texture coordinates, colours.
constexpr uint32_t kStandardRecordKind =
    VSL_PRIMITIVE_MESH | VSL_PRIMITIVE_NORMALS | VSL_PRIMITIVE_LENT_ARRAYS;
// The z buffer's far value.
constexpr uint32_t kStandardFarDepth = 0x7F000000;
// The blend switch's off bits.
constexpr uint64_t kStandardNoBlendBits = 0x80000000u | 0x08000000u;
// Transparency of the device's blended fills. Colours are premultiplied and
// already carry the paint state's transparency, so the device blends them as
// they are: d = d * (256 - A) / 256 + colour.
constexpr int32_t kStandardShapeTransparency = 0;
// The most corners of a polygon-shaped image draw.
constexpr uint32_t kStandardMaxOutline = 1u << 24;
// The largest geometry one call may build (bytes of its command record).
constexpr uint64_t kStandardMaxRecordBytes = uint64_t(1) << 30;

// Depth buffers of this many pixels or more are cleared by the render
// threads together (a sprite's small buffer never starts them for a clear).
constexpr uint64_t kStandardSharedClearPixels = uint64_t(1) << 18;

// One 32-bit value (the far depth, or an opaque colour) over pixels
// [nFirst, nEnd) of a rectangle, row by row.
struct StandardDepthClear {
    uint8_t* pPixels;
    int64_t nStride;
    // Both ends are inclusive, so left 10 and right 19 span 10 pixels.
    VSLIntRect clip;
    // The depth clear leaves this member out of its initialiser and so gets the far value; the
    // colour clear sets it to the colour.
    uint32_t nValue = kStandardFarDepth;
};

// n copies of v from p on, four at a time.
void StandardFillRow(uint32_t* p, uint32_t n, uint32_t v) {
    const __m128i x = _mm_set1_epi32(int32_t(v));
    uint32_t i = 0;
    for (; i + 4 <= n; i += 4) {
        // Rows start at the clip's left edge, which need not be 16-byte aligned, hence the
        // unaligned store.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p + i), x);
    }
    // Writes the remainder: with n = 7 one store covers pixels 0 to 3 and this loop 4 to 6.
    for (; i < n; ++i) {
        p[i] = v;
    }
}

// Range callback for RunInRanges. The range counts pixels of the rectangle, not rows, so it may
// start and end in the middle of a row. With a width of 100, the range 250 to 420 writes 50 pixels
// of row 2 from x = 50, all 100 of row 3 and the first 20 of row 4.
void StandardClearDepthRange(void* pContext, uint32_t nFirst, uint32_t nEnd) {
    const auto* c = static_cast<const StandardDepthClear*>(pContext);
    // Both callers require a pixel count above the sharing threshold before they start this, so w
    // is at least 1 and the divisions below are defined.
    const uint32_t w = uint32_t(c->clip.right - c->clip.left + 1);
    for (uint32_t i = nFirst; i < nEnd;) {
        const uint32_t y = i / w, x = i % w;
        const uint32_t n = std::min(w - x, nEnd - i);
        auto* row =
            reinterpret_cast<uint32_t*>(c->pPixels + (int64_t(c->clip.top) + y) * c->nStride) +
            c->clip.left + x;
        StandardFillRow(row, n, c->nValue);
        i += n;
    }
}

// The rectangle and pixels the device engine's opaque rectangle fill of the
// clip would paint on a 32-bit target (the clip moved by the paint origin,
// within the paint clip): every pixel gets the colour's four bytes, so rows
// can be written by any thread with the same bits. False when the target is
// not 32-bit or the engine would not paint (no target or run list).
bool StandardOpaqueClearArea(const VSLDraw2DState& st, const VSLIntRect& clip, uint32_t argbColor,
                             StandardDepthClear* pFill, uint64_t* pPixels) {
    if (st.pSpans == nullptr || st.pTarget == nullptr) {
        return false;
    }
    VSLImageInfo view{};
    // The view spans the whole target, so its pixel pointer is target position (0, 0) and the clip
    // below can stay in target coordinates.
    VSLIntArea a{0, 0, st.pTarget->m_nWidth, st.pTarget->m_nHeight};
    if (vslGetImageView(&view, st.pTarget, &a) != 0 || view.m_nBitsPerPixel != 32) {
        return false;
    }
    // Summed in 64 bits, since a clip edge plus the paint origin may leave the 32-bit range.
    int64_t l = int64_t(clip.left) + st.origin.x, r = int64_t(clip.right) + st.origin.x;
    int64_t t = int64_t(clip.top) + st.origin.y, b = int64_t(clip.bottom) + st.origin.y;
    // Reversed edges are put in order before the intersection, which relies on l <= r and t <= b.
    if (l > r) {
        std::swap(l, r);
    }
    if (t > b) {
        std::swap(t, b);
    }
    // Intersects with the paint clip, whose edges are inclusive too. When nothing is left, l ends
    // above r or t above b and the pixel count becomes 0.
    l = std::max<int64_t>(l, st.clip.left), r = std::min<int64_t>(r, st.clip.right);
    t = std::max<int64_t>(t, st.clip.top), b = std::min<int64_t>(b, st.clip.bottom);
    *pPixels = l <= r && t <= b ? uint64_t(r - l + 1) * uint64_t(b - t + 1) : 0;
    *pFill = {view.m_pPixels, view.m_nStride,
              VSLIntRect{int32_t(l), int32_t(t), int32_t(r), int32_t(b)}, argbColor};
    // True does not mean there is something to paint: an empty area also comes here, with a count
    // of 0. The caller's threshold then sends it to the engine's own fill.
    return true;
}

// The translation in m4 and m5 is not tested, because the callers add it to the position
// themselves. The tolerance of 1e-5 amounts to about 0.02 pixels over a length of 2000.
bool StandardAffineIsLinearIdentity(const MGLAffine& a) {
    return std::fabs(a.m0 - 1.0f) <= 1e-5f && std::fabs(a.m1) <= 1e-5f &&
           std::fabs(a.m2) <= 1e-5f && std::fabs(a.m3 - 1.0f) <= 1e-5f;
}

// A position in pixels as 16.16, rounded half away from zero, held within
// 32 bits.
int32_t StandardFixedPosition(double v) {
    // 1.5 pixels become 98304. The format reaches just short of 32768 pixels either way, so
    // 40000.0 is held at INT32_MAX.
    const double f = std::round(v * 65536.0);
    // Written as a negated comparison so that NaN takes this branch as well; converting NaN to an
    // integer would be undefined.
    if (!(f >= -2147483648.0)) {
        return INT32_MIN;
    }
    return f >= 2147483647.0 ? INT32_MAX : int32_t(f);
}

// The view borrows pPixels and owns nothing, so it has to be used while the image is locked. No
// palette is set here; DrawImage adds one for depths up to 8 bits.
void StandardMakeView(VSLImageInfo* pView, const MGLImageBufferInfo& info, void* pPixels) {
    *pView = VSLImageInfo{};
    pView->m_nHeaderSize = 48;
    pView->m_nFormat = info.format;
    pView->m_pPixels = static_cast<uint8_t*>(pPixels);
    pView->m_nWidth = info.width;
    pView->m_nHeight = info.height;
    pView->m_nBitsPerPixel = info.depth;
    pView->m_nStride = info.pitchLine;
    // The product is formed in 64 bits and then cut to the 32-bit field.
    pView->m_nSize = int32_t(int64_t(info.pitchLine) * info.height);
}

// Low byte first: 0x112233 is stored as 0x33, 0x22, 0x11, 0. The top byte of the input is dropped.
void StandardColorBytes(uint8_t* pBytes, uint32_t rgb) {
    pBytes[0] = uint8_t(rgb);
    pBytes[1] = uint8_t(rgb >> 8);
    pBytes[2] = uint8_t(rgb >> 16);
    pBytes[3] = 0;
}

// Rotation (and offset) of a 3-vector by a row-major 3x3 matrix.
void StandardRotate(float* pOut, const double* m, const float* v, const double* pOffset) {
    for (int r = 0; r < 3; ++r) {
        double s = m[3 * r] * v[0] + m[3 * r + 1] * v[1] + m[3 * r + 2] * v[2];
        // The offset is subtracted after the rotation, so it must already be in rotated
        // coordinates. Directions pass null, as moving the camera must not change them.
        // StandardTransformPairs differs here: it adds its offset.
        if (pOffset != nullptr) {
            s -= pOffset[r];
        }
        pOut[r] = float(s);
    }
}

}  // namespace

// ---- material cache ----

// ---- texture cache ----

MGLImageE3DTexture::~MGLImageE3DTexture() {
    // The texture owns its engine image; the surface and shadow records merely point at it.
    if (m_pEngineImage != nullptr) {
        vslReleaseImage(m_pEngineImage);
    }
}

int MGLImageE3DTexture::NotifyModified(MGLImageBuffer*, const MGLRect*) {
    m_bStale = true;
    return 0;
}

int MGLImageE3DTexture::CommitBuffer(MGLImageBuffer* pBuffer) {
    m_bStale = false;
    if (m_pEngineImage != nullptr || pBuffer == nullptr) {
        return 0;
    }
    if (pBuffer->pImage != nullptr) {
        VSLImageInfo view{};
        view.m_nHeaderSize = 48;
        view.m_nFormat = pBuffer->format;
        view.m_pPixels = pBuffer->pImage;
        view.m_pPalette = pBuffer->pPalette;
        // A palette, when there is one, is declared with 256 entries whatever the depth, so the
        // table has to be that long.
        view.m_nPaletteEntries = pBuffer->pPalette != nullptr ? 256 : 0;
        view.m_nWidth = pBuffer->width;
        view.m_nHeight = pBuffer->height;
        view.m_nBitsPerPixel = pBuffer->depth;
        view.m_nStride = pBuffer->pitchLine;
        view.m_nSize = int32_t(int64_t(pBuffer->pitchLine) * pBuffer->height);
        // 32-bit pixels are read in place; any other depth is converted
        // once.
        m_pEngineImage = vslCreateImage32(&view, nullptr, 0);
    } else {
        // A buffer without pixels still gets an engine image of its format, size and depth.
        m_pEngineImage =
            vslCreateImage(pBuffer->format, pBuffer->width, pBuffer->height, pBuffer->depth, 0);
    }
    return 0;
}

// The engine image was made for the buffer's former size, depth and pixel address, so it cannot
// serve a reformatted buffer.
bool MGLImageE3DTexture::ReleaseOnReformat(MGLImageBuffer*) {
    return true;
}

// Finds the texture attached to the image, attaching a new one on first use, and makes the engine
// image if it does not exist yet. The result stays owned by the texture, so callers store the
// pointer but must not release it. Null comes back for a null image, a failed attachment or an
// engine image that could not be made.
const VSLImageInfo* MGLImageE3DTexture::EngineImageOf(MGLImageObject* pImage) {
    if (pImage == nullptr) {
        return nullptr;
    }
    MGLImageBuffer* pBuffer = nullptr;
    MGLImageBufferInterface* p =
        pImage->GetBufferInterface(kInterfaceKind, &pBuffer, nullptr, false);
    if (p == nullptr) {
        auto* pTexture = new MGLImageE3DTexture();
        // Until the attachment succeeds the texture belongs to this method, so it is deleted on
        // failure.
        if (pTexture == nullptr || !pImage->AttachBufferInterface(pTexture, false)) {
            delete pTexture;
            return nullptr;
        }
        // Looked up again because the attachment does not hand back the buffer, which CommitBuffer
        // needs below.
        p = pImage->GetBufferInterface(kInterfaceKind, &pBuffer, nullptr, false);
    }
    auto* pTexture = vslDynamicCast<MGLImageE3DTexture>(p);
    if (pTexture == nullptr) {
        return nullptr;
    }
    if (pTexture->m_pEngineImage == nullptr && pBuffer != nullptr) {
        pTexture->CommitBuffer(pBuffer);
    }
    return pTexture->m_pEngineImage;
}

// ---- material cache ----

void S3DMaterialE3DSurfaceAttribute::MakeRecord(VSLSurfaceRecord* r, const S3DMaterial::Side& side,
                                                float rSubTextureDepth, bool bLuminous) {
    // The texture part of the record has three outcomes: flag 0x2000 uses the main texture alone
    // and wins over 0x1000, flag 0x1000 sets near and far textures and perhaps a glow, and with
    // neither flag the texture pointers keep their initial values.
    const S3DSurfaceAttribute& a = side.attribute;
    *r = VSLSurfaceRecord{};
    r->nFlags = uint32_t(a.nFlags);
    r->rgbColor1 = a.rgbColorMul;
    r->rgbColor2 = a.rgbColorAdd;
    r->nEmission = a.nAmbient;
    r->nDiffuse = a.nDiffusion;
    r->nSpecular = a.nSpecular;
    r->nSharpness = uint32_t(a.nSpecularSize);
    r->nTransparency = a.nTransparency;
    r->nAngleTransparency = a.nDeepness;
    r->rgbColorA = a.rgbShadeMul;
    r->rgbColorB = a.rgbShadeAdd;
    r->nReflection = int32_t(a.nReflection);
    const VSLImageInfo* pMain = MGLImageE3DTexture::EngineImageOf(side.pTexture[0]);
    if ((a.nFlags & 0x2000) != 0) {
        // Environment mapping: the main texture in both near words.
        r->pNearTexture = pMain;
        r->pNearTexture2 = pMain;
        return;
    }
    if ((a.nFlags & 0x1000) == 0) {
        return;
    }
    r->pNearTexture = pMain;
    // The far texture starts as the main one, so a surface without a sub texture looks the same on
    // both sides of the switch distance.
    r->pFarTexture = pMain;
    // The first slot from 1 to 3 whose low flag byte is 1 supplies the far texture; later ones are
    // ignored because of the break.
    for (uint32_t i = 1; i <= 3; ++i) {
        if (side.pTexture[i] != nullptr && (side.nTextureFlags[i] & 0xFF) == 1) {
            r->pFarTexture = MGLImageE3DTexture::EngineImageOf(side.pTexture[i]);
            uint32_t nIndex = i;
            // The slot number is stored as raw integer bits in a float field. Assigning it as a
            // float would change the bits: 2 has to arrive as 0x00000002, not as 2.0f.
            std::memcpy(&r->fLevelExponent, &nIndex, 4);
            // The distance doubles with the slot: with a sub texture depth of 100, slot 1 switches
            // at 100, slot 2 at 200 and slot 3 at 400.
            r->fSwitchDistance = std::ldexp(1.0f, int(i) - 1) * rSubTextureDepth;
            break;
        }
    }
    // RefreshBuffer passes true for the front side and false for the back, so a glow texture shows
    // on front faces only.
    if (!bLuminous) {
        return;
    }
    for (uint32_t i = 0; i < S3DMaterial::kTextureSlots; ++i) {
        if (side.pTexture[i] != nullptr && (side.nTextureFlags[i] & 0xFF) == 3) {
            const VSLImageInfo* pGlow = MGLImageE3DTexture::EngineImageOf(side.pTexture[i]);
            // The same glow goes to near and far, so it does not change at the switch distance.
            r->pNearTexture2 = pGlow;
            r->pFarTexture2 = pGlow;
            // The strength is fixed point with 256 as 1.0, so an application of 0.5 becomes 128.
            r->nTextureParam[1] = uint32_t(std::lround(side.rApplication[i] * 256.0f));
            break;
        }
    }
}

// Rebuilds the surface records when the material was marked as modified and otherwise costs one
// test. AddFaces calls it before it submits a mesh, so the records follow the material's latest
// settings.
void S3DMaterialE3DSurfaceAttribute::RefreshBuffer(S3DMaterial* pMaterial) {
    if (!m_bModified || pMaterial == nullptr) {
        return;
    }
    MakeRecord(&m_front, pMaterial->m_face, pMaterial->m_rSubTextureZ, true);
    // The back record is filled only while the back side is enabled. AddFaces looks at m_bTwoSided
    // first, so a back record left from earlier is not used.
    m_bTwoSided = pMaterial->m_bBackEnabled;
    if (m_bTwoSided) {
        MakeRecord(&m_back, pMaterial->m_back, pMaterial->m_rSubTextureZ, false);
    }
    m_bModified = false;
}

// ---- construction ----

MGLRenderPolygonInterface::MGLRenderPolygonInterface(VSLRenderEngine* pDevice)
    : m_pDevice(pDevice) {
    m_polygon.m_nSortMode = 1;
    static const float kStandardEye[3] = {0, 0, 0};
    static const float kStandardTarget[3] = {0, 0, 1};
    // The eye sits at the origin and looks along +z, because SubmitRecord hands over vertices that
    // are already in view space.
    m_polygon.SetViewPoint(0.0, kStandardEye, kStandardTarget);
    if (m_pDevice != nullptr) {
        m_projection = m_pDevice->view;
        // A distance of 0 cannot project anything, so a default takes its place: the centre of a
        // 640 by 480 screen and a distance of 512.
        if (m_projection.fDistance == 0.0f) {
            m_projection = {320.0f, 240.0f, 512.0f};
        }
    }
    ApplyFlagMapping();
}

MGLRenderPolygonInterface::~MGLRenderPolygonInterface() {
    // The derived destructor has usually unlocked the images by now; a second call finds null
    // pointers and does nothing. The device is not destroyed here, since the derived class created
    // it and destroys it.
    UnlockImages();
    m_polygon.Release();
    delete[] m_pLightRecords;
    delete[] m_pLightExtensions;
}

MGLStandardRenderContext::MGLStandardRenderContext()
    : MGLRenderPolygonInterface(vslCreateRenderEngine()) {}

MGLStandardRenderContext::~MGLStandardRenderContext() {
    // The images are unlocked before the device goes. The base destructor runs afterwards, with
    // nothing locked and no device left.
    UnlockImages();
    if (m_pDevice != nullptr) {
        m_pDevice->ops.pfnDestroy(m_pDevice);
        m_pDevice = nullptr;
    }
}

// ---- flags ----

void MGLRenderPolygonInterface::ApplyFlagMapping() {
    const uint64_t nPaint = GetPaintFlags();
    // Bit 0x20 wins over 0x10. Paint flags 0x30 give state flag 0x20 and no engine flag 2, while
    // 0x10 alone gives state flag 0x10 and engine flag 2.
    const uint32_t nStateFlags = (nPaint & 0x20) != 0 ? 0x20 : (nPaint & 0x10) != 0 ? 0x10 : 0;
    uint32_t nEngineFlags = ((nPaint & 0x10) != 0 && (nPaint & 0x20) == 0) ? 2 : 0;
    // These four shading bits keep their positions in the engine's flags. Flush later tests the
    // upper three, 0x70, to decide on ray tracing.
    nEngineFlags |= uint32_t(GetShadingFlag()) & (0x4 | 0x10 | 0x20 | 0x40);
    if (m_pDevice != nullptr) {
        m_pDevice->engine2D.ops.pfnSetPaintFlags(&m_pDevice->engine2D, nStateFlags);
        m_pDevice->ops.pfnSetRenderFlags(m_pDevice, nEngineFlags);
    }
    // m_polygon may have no engine yet. AttachTargetImage calls this method again after attaching,
    // so the flags still reach it.
    if (VSLRenderEngine* e = m_polygon.GetEngine()) {
        e->ops.pfnSetRenderFlags(e, nEngineFlags);
    }
}

void MGLRenderPolygonInterface::SetPaintFlags(uint64_t nFlags) {
    // The base class has to store the flags first, because ApplyFlagMapping reads them back
    // through the getter. SetShadingFlag keeps the same order.
    S3DRenderParameterContext::SetPaintFlags(nFlags);
    ApplyFlagMapping();
}

void MGLRenderPolygonInterface::SetShadingFlag(uint64_t nFlag) {
    S3DRenderParameterContext::SetShadingFlag(nFlag);
    ApplyFlagMapping();
}

// An off bit in either the call's flags or the paint state turns blending off, and so does any
// paint flag above the low 32 bits.
bool MGLRenderPolygonInterface::BlendOn(uint32_t nFlags) const {
    const uint64_t nPaint = m_nPaintFlags;
    return (nFlags & kStandardNoBlendBits) == 0 && (nPaint & kStandardNoBlendBits) == 0 &&
           (nPaint >> 32) == 0;
}

// Applies the paint state's transparency, from 0 (none) to 256 (invisible), to a premultiplied
// colour. All four bytes are scaled, alpha included, or the colour would no longer match its
// alpha. With a transparency of 64 a byte of 255 becomes 255 * 192 / 256 = 191.
uint32_t MGLRenderPolygonInterface::TransparentColor(uint32_t argb) const {
    const uint32_t t = m_pTop != nullptr ? std::min<uint32_t>(m_pTop->nTransparency, 256) : 0;
    if (t == 0) {
        return argb;
    }
    uint32_t out = 0;
    for (int s = 0; s < 32; s += 8) {
        out |= ((((argb >> s) & 0xFF) * (256 - t)) >> 8) << s;
    }
    return out;
}

// ---- targets ----

int MGLRenderPolygonInterface::GetViewPort(MGLRect* pViewPort) {
    if (m_pDevice == nullptr || m_pTargetView == nullptr) {
        return 1;
    }
    VSLTargetRecord t{};
    if (m_pDevice->engine2D.ops.pfnGetTarget(&m_pDevice->engine2D, &t) != 0) {
        return 1;
    }
    // The engine's edges are inclusive, the viewport has a size: left 10 and right 109 give a
    // width of 100.
    if (pViewPort != nullptr) {  // a null out record is allowed, as everywhere
        *pViewPort = {t.left, t.top, t.right - t.left + 1, t.bottom - t.top + 1};
    }
    return 0;
}

// Gives back both images and forgets their views. Queued meshes are not drawn here, which is why
// DetachTargetImage flushes first. A second call finds null pointers and has no effect.
void MGLRenderPolygonInterface::UnlockImages() {
    if (m_pLockedTarget != nullptr) {
        // Changes are reported while the lock is still held, and only if something was painted
        // since the last flush.
        if (m_bTargetModified) {
            m_pLockedTarget->FlushBuffer(lockWrite);
        }
        m_pLockedTarget->UnlockBuffer(lockReadWrite);
        m_pLockedTarget = nullptr;
    }
    if (m_pLockedZ != nullptr) {
        if (m_bZModified) {
            m_pLockedZ->FlushBuffer(lockWrite);
        }
        m_pLockedZ->UnlockBuffer(lockReadWrite);
        m_pLockedZ = nullptr;
    }
    // The views point at pixels that are no longer locked. With m_pTargetView null, the painting
    // methods answer 1 instead of touching them.
    m_pTargetView = nullptr;
    m_pZView = nullptr;
    m_bTargetModified = false;
    m_bZModified = false;
}

// Locks the images, lets the base class work out the viewport, then attaches both engines with the
// same clip and projection. It answers 3 for a null target and 1 when the target cannot be locked
// or the viewport is empty. The locks are held until UnlockImages runs.
int MGLRenderPolygonInterface::AttachTargetImage(MGLImageObject* pTarget, MGLImageObject* pZBuffer,
                                                 const MGLRect* pViewPort) {
    UnlockImages();
    if (pTarget == nullptr) {
        return 3;
    }
    MGLImageBufferInfo info{};
    void* pPixels = pTarget->LockBuffer(&info, lockReadWrite, nullptr);
    if (pPixels == nullptr) {
        return 1;
    }
    m_pLockedTarget = pTarget;
    StandardMakeView(&m_targetView, info, pPixels);
    m_pTargetView = &m_targetView;
    if (pZBuffer != nullptr) {
        MGLImageBufferInfo zInfo{};
        void* pZPixels = pZBuffer->LockBuffer(&zInfo, lockReadWrite, nullptr);
        // The depth image is accepted only with 32-bit pixels and at least the target's size,
        // since the target's clip is used to address it. Otherwise it is unlocked again and
        // rendering goes on without depth.
        if (pZPixels != nullptr && zInfo.depth == 32 && zInfo.width >= info.width &&
            zInfo.height >= info.height) {
            m_pLockedZ = pZBuffer;
            StandardMakeView(&m_zView, zInfo, pZPixels);
            m_pZView = &m_zView;
        } else if (pZPixels != nullptr) {
            pZBuffer->UnlockBuffer(lockReadWrite);
        }
    }
    S3DRenderParameterContext::AttachTargetImage(pTarget, pZBuffer, pViewPort);
    // Read after the base call, and checked: an empty viewport undoes the locks and the base
    // attachment, so a failed call leaves nothing attached.
    const MGLRect& v = m_rectViewPort;
    if (v.width <= 0 || v.height <= 0) {
        UnlockImages();
        S3DRenderParameterContext::DetachTargetImage();
        return 1;
    }
    // Turned into inclusive edges: x = 0 with a width of 640 gives right = 639.
    m_clip = {v.x, v.y, v.x + v.width - 1, v.y + v.height - 1};
    if (m_pDevice != nullptr) {
        m_pDevice->ops.pfnAttachTarget(m_pDevice, m_pTargetView, &m_clip, m_pZView, &m_projection);
    }
    m_polygon.Attach(m_pTargetView, &m_clip, m_pZView, &m_projection, kStackHeapBytes,
                     kListCapacity, m_nThreadMode);
    m_bTargetModified = m_bZModified = m_b3DPending = m_bDepthWritten = false;
    // Flags, depth range and lights are sent after both attachments, since the polygon engine may
    // exist only from then on and attaching drops lights.
    ApplyFlagMapping();
    if (VSLRenderEngine* e = m_polygon.GetEngine()) {
        e->ops.pfnSetDepthRange(e, float(m_rNear), float(m_rFar));
    }
    if (m_pDevice != nullptr) {
        m_pDevice->ops.pfnSetDepthRange(m_pDevice, float(m_rNear), float(m_rFar));
    }
    RebuildLights();
    return 0;
}

int MGLRenderPolygonInterface::DetachTargetImage() {
    // Queued meshes need the locked pixels, so they are drawn before the images are unlocked.
    if (m_b3DPending) {
        Flush();
    }
    UnlockImages();
    S3DRenderParameterContext::DetachTargetImage();
    return 0;
}

// ---- 2D painting ----

int MGLRenderPolygonInterface::FillClearTarget(uint32_t argbColor, uint64_t nClearFlags) {
    if (m_pDevice == nullptr || m_pTargetView == nullptr) {
        return 1;
    }
    // A flag value of 0 clears both colour and depth; otherwise bit 1 selects the colour and bit 2
    // the depth.
    if (nClearFlags == 0 || (nClearFlags & 1) != 0) {
        VSLRenderEngine2D* e2 = &m_pDevice->engine2D;
        // A large clear of a 32-bit target is shared by the render threads
        // as the depth clear is (four pixels a store); otherwise the engine's
        // opaque fill paints it.
        StandardDepthClear fill{};
        uint64_t nColorPixels = 0;
        // 640 by 480 is 307200 pixels and passes the threshold of 262144, so the render threads
        // share it; 512 by 511 is 261632 and goes to the engine. The upper limit is there because
        // RunInRanges is given a 32-bit count.
        if (StandardOpaqueClearArea(e2->state, m_clip, argbColor, &fill, &nColorPixels) &&
            nColorPixels >= kStandardSharedClearPixels && nColorPixels <= UINT32_MAX) {
            m_polygon.RunInRanges(uint32_t(nColorPixels), StandardClearDepthRange, &fill);
        } else if (e2->ops.pfnSetUpRectangle(e2, &m_clip, argbColor, 0, 0) == 0) {
            e2->ops.pfnFillShape(e2);
        }
        m_bTargetModified = true;
    }
    // Without a depth image a request to clear depth is ignored and the call still answers 0.
    if (m_pZView != nullptr && (nClearFlags == 0 || (nClearFlags & 2) != 0)) {
        const uint64_t nPixels = m_clip.right >= m_clip.left && m_clip.bottom >= m_clip.top
                                     ? uint64_t(m_clip.right - m_clip.left + 1) *
                                           uint64_t(m_clip.bottom - m_clip.top + 1)
                                     : 0;
        // The value is left out, so the member's default, the far depth, is written.
        StandardDepthClear clear{m_pZView->m_pPixels, m_pZView->m_nStride, m_clip};
        if (nPixels >= kStandardSharedClearPixels && nPixels <= UINT32_MAX) {
            m_polygon.RunInRanges(uint32_t(nPixels), StandardClearDepthRange, &clear);
        } else {
            for (int32_t y = m_clip.top; y <= m_clip.bottom; ++y) {
                auto* row = reinterpret_cast<uint32_t*>(m_pZView->m_pPixels +
                                                        int64_t(y) * m_pZView->m_nStride);
                // Held at 0 or above, because a reversed clip would otherwise turn into a huge
                // unsigned count.
                StandardFillRow(row + m_clip.left,
                                uint32_t(std::max(m_clip.right - m_clip.left + 1, 0)),
                                kStandardFarDepth);
            }
        }
        m_bZModified = m_bDepthWritten = true;
    }
    return 0;
}

// Shared end of the fills. A nonzero set-up result means no fill was run, so the target is not
// marked as modified, yet the answer is still 0.
int MGLRenderPolygonInterface::FinishPaint(int nSetUp) {
    // The run's own result (1 or -1 from the engine's end step) is not a
    // failure: a painted shape answers 0.
    if (nSetUp != 0) {
        return 0;
    }
    m_bTargetModified = true;
    return 0;
}

// Under a plain translation the rectangle goes straight to the engine. With any rotation, scale or
// shear its corners go to FillPolygon, which applies the transform.
int MGLRenderPolygonInterface::FillRectangle(int32_t x, int32_t y, int32_t nWidth, int32_t nHeight,
                                             uint32_t argbColor, double z, uint32_t nFlags) {
    if (m_pDevice == nullptr || m_pTargetView == nullptr) {
        return 1;
    }
    MGLAffine a;
    GetPaintTransform(&a);
    // Bit 0x40, from the call or the paint state, says that position and size are 16.16 fixed
    // point rather than whole pixels.
    const bool bFixed = ((nFlags | m_nPaintFlags) & 0x40) != 0;
    if (!StandardAffineIsLinearIdentity(a)) {
        const float unit = bFixed ? 1.0f / 65536.0f : 1.0f;
        const float fx = float(x) * unit, fy = float(y) * unit;
        const float fw = float(nWidth) * unit, fh = float(nHeight) * unit;
        // Shifting the corners back by 1/1024 makes edges that land exactly on a half pixel round
        // down. A width of 3 scaled by 0.5 ends at about 1.4995 and rounds to 1, where 1.5 would
        // round to 2.
        const float d = 1.0f / 1024.0f;
        const MGLVector2D corners[4] = {{fx - d, fy - d},
                                        {fx + fw - d, fy - d},
                                        {fx + fw - d, fy + fh - d},
                                        {fx - d, fy + fh - d}};
        // The corners are in pixels now, so the fixed-point bit is removed. The colour is passed
        // untouched because FillPolygon applies the transparency itself; doing it here too would
        // apply it twice.
        return FillPolygon(corners, 4, argbColor, z, nFlags & ~0x40u);
    }
    const uint32_t color = TransparentColor(argbColor);
    VSLIntRect r;
    if (bFixed) {
        const int64_t tx = std::llround(double(a.m4) * 65536.0);
        const int64_t ty = std::llround(double(a.m5) * 65536.0);
        // 0xFF80 is 65536 - 128, so the left edge is one more than the right edge computed from
        // the same coordinate. Rectangles that share an edge therefore neither overlap nor leave a
        // gap: one from 0 to 2.0 covers pixels 0 and 1, and its neighbour starts at 2.
        r.left = int32_t((int64_t(x) + tx + 0xFF80) >> 16);
        r.right = int32_t((int64_t(x) + nWidth + tx - 128) >> 16);
        r.top = int32_t((int64_t(y) + ty + 0xFF80) >> 16);
        r.bottom = int32_t((int64_t(y) + nHeight + ty - 128) >> 16);
    } else {
        // In whole pixels just the translation is rounded; the size is kept, so a moving rectangle
        // does not change its width.
        r.left = x + int32_t(std::lround(a.m4));
        r.right = r.left + nWidth - 1;
        r.top = y + int32_t(std::lround(a.m5));
        r.bottom = r.top + nHeight - 1;
    }
    const bool bBlend = BlendOn(nFlags);
    VSLRenderEngine2D* e2 = &m_pDevice->engine2D;
    // The colour already carries the transparency, so the engine gets the constant 0 for its own.
    const int nSetUp = e2->ops.pfnSetUpRectangle(e2, &r, color, kStandardShapeTransparency,
                                                 bBlend ? uint32_t(VSL_SHAPE_BLEND) : 0u);
    if (nSetUp == 0) {
        e2->ops.pfnFillShape(e2);
    }
    return FinishPaint(nSetUp);
}

// Transforms the corners to whole target pixels and fills them. It answers 3 for a null list or a
// corner count outside 3 to 16777216, and 1 when memory runs out. The depth argument has no
// effect.
int MGLRenderPolygonInterface::FillPolygon(const MGLVector2D* pVertices, uint32_t nCount,
                                           uint32_t argbColor, double, uint32_t nFlags) {
    if (m_pDevice == nullptr || m_pTargetView == nullptr) {
        return 1;
    }
    if (pVertices == nullptr || nCount < 3 || nCount > (1u << 24)) {
        return 3;
    }
    const uint32_t color = TransparentColor(argbColor);
    MGLAffine a;
    GetPaintTransform(&a);
    VSLIntPoint* pts = new (std::nothrow) VSLIntPoint[nCount];
    if (pts == nullptr) {
        return 1;
    }
    for (uint32_t i = 0; i < nCount; ++i) {
        const float px = pVertices[i].x, py = pVertices[i].y;
        // The matrix is applied by columns: x uses m0, m2 and m4, y uses m1, m3 and m5. Halves
        // round away from zero, so 2.5 becomes 3 and -2.5 becomes -3.
        pts[i].x = int32_t(std::lround(a.m0 * px + a.m2 * py + a.m4));
        pts[i].y = int32_t(std::lround(a.m1 * px + a.m3 * py + a.m5));
    }
    const bool bBlend = BlendOn(nFlags);
    VSLRenderEngine2D* e2 = &m_pDevice->engine2D;
    const int nSetUp = e2->ops.pfnSetUpPolygon(e2, pts, nCount, color, kStandardShapeTransparency,
                                               bBlend ? uint32_t(VSL_SHAPE_BLEND) : 0u);
    if (nSetUp == 0) {
        e2->ops.pfnFillShape(e2);
    }
    // Set-up was given the address of the points, so they are freed only after the fill has run.
    delete[] pts;
    return FinishPaint(nSetUp);
}

// Translates the paint parameter into the engine's draw record: flags, combined transparency,
// matrix, position, outline and source rectangle. Several members of that record point at locals
// of this call, so preparing and running the draw both happen before it returns.
int MGLRenderPolygonInterface::DrawImage(const MGLPaintParam& param, MGLImageObject* pSource,
                                         const MGLRect* pClip) {
    if (pSource == nullptr) {
        return 1;
    }
    if (m_pDevice == nullptr || m_pTargetView == nullptr) {
        return 1;
    }
    MGLImageBufferInfo info{};
    // From here on the source is locked, so each way out, the early returns included, has to
    // unlock it.
    void* pPixels = pSource->LockBuffer(&info, lockRead, nullptr);
    if (pPixels == nullptr) {
        return 1;
    }
    VSLImageInfo view;
    StandardMakeView(&view, info, pPixels);
    uint32_t palette[256];
    // The palette is copied to the stack and the view points at the copy, which lives as long as
    // this call.
    if (info.depth <= 8) {
        view.m_nPaletteEntries = pSource->GetPaletteTable(palette, 256);
        view.m_pPalette = palette;
    }
    VSLDrawImageParam d{};
    d.nFlags = param.nFlags;
    // A shaped draw without its polygon is refused by the engine below.
    const bool bShaped = (param.nFlags & paintPolygonShaped) != 0 && param.pVertices != nullptr &&
                         param.countVertex >= 3;
    if (bShaped && param.countVertex > kStandardMaxOutline) {
        pSource->UnlockBuffer(lockRead);
        return 3;
    }
    if ((d.nFlags & kStandardNoBlendBits) == 0 && (info.format & 0x4000000) != 0) {
        // Blended through the source alpha; a polygon-shaped draw stays
        // limited to its polygon. The engine blends premultiplied colour: a
        // picture whose alpha is not multiplied into its colour (a PNG with
        // alpha) has it multiplied in on the way (the alpha-multiply apply),
        // as the OpenGL renderer and the paint buffer do, instead of adding
        // the colour of its transparent pixels to the target.
        d.nFlags = 1 | (param.nFlags & paintPolygonShaped);
        if ((info.format & formatFlagNoProductOfAlpha) != 0) {
            d.nFlags |= paintApplyAlphaMul;
        }
    }
    d.x = param.ptPaint.x;
    d.y = param.ptPaint.y;
    if ((d.nFlags & 0x40) == 0) {
        d.nFlags |= 0x40;
        // Whole pixels become 16.16, so 5 turns into 327680. The shift is done unsigned because
        // shifting a negative signed value left is not defined in older C++ standards.
        d.x = int32_t(uint32_t(d.x) << 16);
        d.y = int32_t(uint32_t(d.y) << 16);
    }
    // Transparency under the paint state.
    const uint32_t v = param.nTransparency;
    const uint32_t t = m_pTop != nullptr ? std::min<uint32_t>(m_pTop->nTransparency, 256) : 0;
    // The two opacities are multiplied: with t = 128 and v = 128 the product is 128 * 128 / 256 =
    // 64, which gives a transparency of 192. A parameter value of 256 or more counts as fully
    // transparent.
    d.nTransparency = (v >= 256 || int32_t(v) < 0) ? 256 : 256 - (((256 - t) * (256 - v)) >> 8);
    // The parameter's affine, then the paint transform.
    const MGLAffine pa = param.pAffine != nullptr ? *param.pAffine : MGLAffine();
    // The product below applies the parameter's affine first and the paint transform second;
    // swapping the factors would change the picture as soon as both are set.
    MGLAffine c;
    GetPaintTransform(&c);
    const MGLAffine m(c.m0 * pa.m0 + c.m2 * pa.m1, c.m1 * pa.m0 + c.m3 * pa.m1,
                      c.m0 * pa.m2 + c.m2 * pa.m3, c.m1 * pa.m2 + c.m3 * pa.m3,
                      c.m0 * pa.m4 + c.m2 * pa.m5 + c.m4, c.m1 * pa.m4 + c.m3 * pa.m5 + c.m5);
    float matrix[4] = {m.m0, m.m1, m.m2, m.m3};
    // The matrix holds just the linear part and is left out when it is close to identity. The
    // translation travels in the position instead.
    if (!StandardAffineIsLinearIdentity(m)) {
        d.pMatrix = matrix;
    }
    // The position is a point of the paint space, like the corners of a
    // filled shape: the paint transform turns it with the image and the
    // combined translation moves it.
    const double px = double(d.x) / 65536.0, py = double(d.y) / 65536.0;
    d.x = StandardFixedPosition(double(c.m0) * px + double(c.m2) * py + double(m.m4));
    d.y = StandardFixedPosition(double(c.m1) * px + double(c.m3) * py + double(m.m5));
    // The four bytes are copied as they are, without a numeric conversion.
    std::memcpy(&d.zOrder, &param.zOrder, 4);
    d.rgbColorParam = param.rgbColorParam;
    d.countVertex = int32_t(param.countVertex);
    d.pVertices = reinterpret_cast<const VSLFloatPoint*>(param.pVertices);
    // The polygon of a shaped draw is given in source pixels; the engine
    // rasterises it in target pixels, so it goes through the same placement
    // as the image: the combined matrix and the position.
    std::unique_ptr<VSLFloatPoint[]> outline;
    if (bShaped) {
        outline.reset(new (std::nothrow) VSLFloatPoint[param.countVertex]);
        if (outline == nullptr) {
            pSource->UnlockBuffer(lockRead);
            return 1;
        }
        // Taken from the rounded 16.16 position, not from the exact one, so that the outline moves
        // with the image.
        const double ox = double(d.x) / 65536.0, oy = double(d.y) / 65536.0;
        for (uint32_t i = 0; i < param.countVertex; ++i) {
            const double sx = param.pVertices[i].x, sy = param.pVertices[i].y;
            outline[i] = {float(double(m.m0) * sx + double(m.m2) * sy + ox),
                          float(double(m.m1) * sx + double(m.m3) * sy + oy)};
        }
        // The engine reads the transformed corners during prepare and run; the unique_ptr keeps
        // them until the method returns.
        d.pVertices = outline.get();
    }
    VSLIntRect src;
    if (pClip != nullptr) {
        // The far edges in 64 bits, cut to the 32-bit range: a clip from a
        // VM program may reach past it.
        auto edge = [](int32_t nStart, int32_t nLength) {
            return int32_t(
                std::clamp<int64_t>(int64_t{nStart} + nLength - 1, INT32_MIN, INT32_MAX));
        };
        // The source rectangle has inclusive edges: x = 4 with a width of 10 gives right = 13. A
        // null clip leaves the source rectangle unset.
        src = {pClip->x, pClip->y, edge(pClip->x, pClip->width), edge(pClip->y, pClip->height)};
        d.pSourceRect = &src;
    }
    d.pSource = &view;
    VSLRenderEngine2D* e2 = &m_pDevice->engine2D;
    const int nPrepare = e2->ops.pfnPrepareImageDraw(e2, &d);
    if (nPrepare == 0) {
        e2->ops.pfnRunImageDraw(e2);
        m_bTargetModified = true;
        // The z order flags may come from the call or from the paint state. The depth image counts
        // as modified only if z order is on and writing is not forbidden.
        const uint64_t nOrder = uint64_t{param.nFlags} | m_nPaintFlags;
        if (m_pZView != nullptr && (nOrder & paintWithZOrder) != 0 &&
            (nOrder & paintWithZOrderNoWrite) == 0) {
            m_bZModified = m_bDepthWritten = true;
        }
    }
    pSource->UnlockBuffer(lockRead);
    return 0;
}

// ---- flush ----

int MGLRenderPolygonInterface::Flush() {
    // Meshes queued since the last flush are sorted, drawn and then dropped from the list. The
    // order matters, as drawing still needs what ResetFrame discards.
    if (m_b3DPending) {
        // Ray tracing needs three things: a nonzero first parameter, an engine, and at least one
        // of the engine's flags 0x10, 0x20 and 0x40.
        const bool bTrace =
            m_polygon.m_rayTraceParameter[0] != 0 && m_polygon.GetEngine() != nullptr &&
            (m_polygon.GetEngine()->ops.pfnGetRenderFlags(m_polygon.GetEngine()) & 0x70) != 0;
        const bool bShareBit = ((GetShadingFlag() >> 32) & 1) != 0;
        m_polygon.SortPrimitives();
        // While tracing, bit 32 of the shading flag chooses between two modes: set, the second
        // argument is true and the third 0; clear, they are false and 8. Without tracing they are
        // false and 0.
        m_polygon.Draw(nullptr, bTrace && bShareBit, bTrace && !bShareBit ? 8 : 0);
        m_polygon.ResetFrame();
        m_b3DPending = false;
        m_bTargetModified = m_bZModified = true;
        m_bDepthWritten = m_bDepthWritten || m_pZView != nullptr;
    }
    // The image stays locked after this. Clearing the mark keeps UnlockImages from flushing the
    // same changes again.
    if (m_bTargetModified && m_pLockedTarget != nullptr) {
        m_pLockedTarget->FlushBuffer(lockWrite);
        m_bTargetModified = false;
    }
    if (m_bZModified && m_pLockedZ != nullptr) {
        m_pLockedZ->FlushBuffer(lockWrite);
        m_bZModified = false;
    }
    return 0;
}

int MGLRenderPolygonInterface::Finish() {
    return Flush();
}

// ---- scene parameters ----

int MGLRenderPolygonInterface::SetProjectionScreen(const S3DProjectionScreen& screen, double rZoom,
                                                   double) {
    // The zoom is folded into the distance: a distance of 500 with a zoom of 2 is passed on as
    // 1000.
    m_projection = {screen.xCenter, screen.yCenter, float(screen.rDistance * rZoom)};
    // The engines receive the projection as part of an attachment, so a change means attaching
    // again. Without a target the value waits in m_projection until AttachTargetImage sends it.
    if (m_pTargetView != nullptr) {
        if (m_pDevice != nullptr) {
            m_pDevice->ops.pfnAttachTarget(m_pDevice, m_pTargetView, &m_clip, m_pZView,
                                           &m_projection);
        }
        m_polygon.Attach(m_pTargetView, &m_clip, m_pZView, &m_projection, kStackHeapBytes,
                         kListCapacity, m_nThreadMode);
        // Attaching drops the engines' directional and point lights.
        SendLights();
    }
    return S3DRenderParameterContext::SetProjectionScreen(screen, rZoom, 1.0);
}

// Passes the range to the engines that exist now; AttachTargetImage sends the stored range again
// to the ones it attaches.
void MGLRenderPolygonInterface::SetZClipRange(double rNear, double rFar) {
    if (m_pDevice != nullptr) {
        m_pDevice->ops.pfnSetDepthRange(m_pDevice, float(rNear), float(rFar));
    }
    if (VSLRenderEngine* e = m_polygon.GetEngine()) {
        e->ops.pfnSetDepthRange(e, float(rNear), float(rFar));
    }
    S3DRenderParameterContext::SetZClipRange(rNear, rFar);
}

void MGLRenderPolygonInterface::SetLightEntries(const S3DLightEntry* pEntries, uint32_t nCount) {
    // Stored first, because RebuildLights reads the light lists back from the base class. The
    // shadow map and fog setters below keep the same order.
    S3DRenderParameterContext::SetLightEntries(pEntries, nCount);
    RebuildLights();
}

int MGLRenderPolygonInterface::SetShadowMap(uint32_t nKey, MGLImageObject* pImage,
                                            const uint32_t* pParameter,
                                            MGLImageObject* pSecondImage) {
    // The base result is kept and returned, but the lights are rebuilt whatever it says.
    const int n = S3DRenderParameterContext::SetShadowMap(nKey, pImage, pParameter, pSecondImage);
    RebuildLights();
    return n;
}

void MGLRenderPolygonInterface::SetFog(uint32_t rgbColor, double rStart, double rEnd) {
    S3DRenderParameterContext::SetFog(rgbColor, rStart, rEnd);
    RebuildLights();
}

void MGLRenderPolygonInterface::EnableFog(bool bEnable) {
    S3DRenderParameterContext::EnableFog(bEnable);
    RebuildLights();
}

void MGLRenderPolygonInterface::SetRayTracingParameter(const S3DRayTracingParameter& param) {
    VSLRayTraceParameters p;
    // The two structures are copied as raw bytes, so a size that drifts apart has to stop the
    // build.
    static_assert(sizeof(p) == sizeof(param));
    std::memcpy(&p, &param, sizeof(p));
    if (m_pDevice != nullptr) {
        m_pDevice->ops.pfnSetRayTraceParameters(m_pDevice, &p);
    }
    if (VSLRenderEngine* e = m_polygon.GetEngine()) {
        // m_polygon keeps the parameters only if its engine accepts them. Flush reads the first of
        // them to decide whether to trace, so refused values do not switch tracing on.
        if (e->ops.pfnSetRayTraceParameters(e, &p) == 0) {
            std::memcpy(m_polygon.m_rayTraceParameter, &param, sizeof(param));
        }
    }
    S3DRenderParameterContext::SetRayTracingParameter(param);
}

void MGLRenderPolygonInterface::GetRenderingCapacity(S3DRenderingCapacity* pCapacity) {
    if (pCapacity == nullptr) {
        return;
    }
    static constexpr uint32_t kStandardCapacityWords[10] = {2,     0, 275,   0,     0,
                                                            16384, 1, 65536, 65536, 3};
    // The record is zeroed first, so whatever lies beyond the ten words reads as 0.
    std::memset(static_cast<void*>(pCapacity), 0, sizeof(*pCapacity));
    std::memcpy(static_cast<void*>(pCapacity), kStandardCapacityWords,
                sizeof(kStandardCapacityWords));
}

namespace {

// The first word of a light entry: its kind and flags.
uint32_t StandardLightWord(const S3DLightEntry& e) {
    uint32_t n = 0;
    std::memcpy(&n, &e, sizeof(n));
    return n;
}

// The parameter words hold floats as raw bits, so they are copied rather than converted.
float StandardParameterFloat(const S3DShadowMapEntry& map, uint32_t nWord) {
    float r = 0.0f;
    std::memcpy(&r, &map.nParameter[nWord], sizeof(r));
    return r;
}

// Three floats of a shadow parameter from word nWord on, rotated by the
// camera and, with an offset, moved by it; the fourth word 0.
void StandardParameterVector(float* pOut, const S3DShadowMapEntry& map, uint32_t nWord,
                             const double* m, const double* pOffset) {
    const float v[3] = {StandardParameterFloat(map, nWord), StandardParameterFloat(map, nWord + 1),
                        StandardParameterFloat(map, nWord + 2)};
    StandardRotate(pOut, m, v, pOffset);
    pOut[3] = 0.0f;
}

}  // namespace

void MGLRenderPolygonInterface::MakeLightExtension(VSLShadowMapRecord* x,
                                                   const S3DShadowMapEntry& map,
                                                   const double* pCamera,
                                                   const double* pCameraPosition) {
    *x = VSLShadowMapRecord{};
    // The light's position, its axis, the map's reference point and the
    // map's two rows.
    StandardParameterVector(x->position, map, 0, pCamera, pCameraPosition);
    // Vectors start at every fourth word and use three of them. Position and reference are points
    // and take the camera offset; the axis and the two rows are directions and are only rotated.
    // With the two bias words, 20 and 21, a map needs at least 22 parameter words.
    StandardParameterVector(x->axis, map, 4, pCamera, nullptr);
    StandardParameterVector(x->reference, map, 8, pCamera, pCameraPosition);
    StandardParameterVector(x->uRow, map, 12, pCamera, nullptr);
    StandardParameterVector(x->vRow, map, 16, pCamera, nullptr);
    const double rLength =
        std::sqrt(double(x->axis[0]) * x->axis[0] + double(x->axis[1]) * x->axis[1] +
                  double(x->axis[2]) * x->axis[2]);
    // An axis of length 0 stays zero instead of being divided into NaN. For example (0, 3, 4) has
    // length 5 and becomes (0, 0.6, 0.8).
    if (rLength > 0.0) {
        for (int c = 0; c < 3; ++c) {
            x->axis[c] = float(x->axis[c] / rLength);
        }
    }
    x->pImage = MGLImageE3DTexture::EngineImageOf(map.pImage);
    x->fBias1 = StandardParameterFloat(map, 20);
    x->fBias2 = StandardParameterFloat(map, 21);
}

void MGLRenderPolygonInterface::AttachLightExtension(VSLLightEntry* r, const S3DLightEntry& e,
                                                     uint32_t* pExtensions) {
    // The shadow bit is taken out first and put back only once a map is found, so the engine does
    // not see the bit without a record behind it.
    r->nKind = StandardLightWord(e) & ~VSL_LIGHT_SHADOW_MAP;
    r->pShadowMap = nullptr;
    if ((StandardLightWord(e) & VSL_LIGHT_SHADOW_MAP) == 0 || m_pLightExtensions == nullptr) {
        return;
    }
    for (const S3DShadowMapEntry& map : m_arrayShadow) {
        // The first map with the light's index as its key and an image is used. A light without
        // such a map simply shines without shadows.
        if (map.nKey == e.nIndex && map.pImage != nullptr) {
            // pExtensions counts the records used so far. The array has one record for each light
            // with the shadow bit, and a light takes at most one, so the index stays in range.
            VSLShadowMapRecord* x = &m_pLightExtensions[(*pExtensions)++];
            MakeLightExtension(x, map, m_camera, m_cameraPosition);
            r->nKind |= VSL_LIGHT_SHADOW_MAP;
            r->pShadowMap = x;
            return;
        }
    }
}

// Builds the whole light array anew and sends it to the engines. The order is directional lights,
// point lights, ambient and fog; the vectors are already in camera space, so a light's stored
// world position is not touched.
void MGLRenderPolygonInterface::RebuildLights() {
    // The two extra records are for ambient light and fog.
    const uint32_t nMost = m_arrayDirectional.GetLength() + m_arrayPoint.GetLength() + 2;
    delete[] m_pLightRecords;
    delete[] m_pLightExtensions;
    m_pLightExtensions = nullptr;
    m_pLightRecords = new (std::nothrow) VSLLightEntry[nMost];
    m_nLightRecords = 0;
    if (m_pLightRecords == nullptr) {
        return;
    }
    // Every record starts zeroed: no word is left from a previous record.
    std::memset(m_pLightRecords, 0, sizeof(VSLLightEntry) * nMost);
    uint32_t nShadowed = 0;
    for (const auto* pList : {&m_arrayDirectional, &m_arrayPoint}) {
        for (const S3DLightEntry& e : *pList) {
            // Lights with the shadow bit are counted before any record is filled, because the
            // records keep pointers into the extension array, which therefore cannot grow later.
            nShadowed += (StandardLightWord(e) & VSL_LIGHT_SHADOW_MAP) != 0;
        }
    }
    if (nShadowed != 0 && m_arrayShadow.GetLength() != 0) {
        // Without memory for them the lights go without their shadow maps.
        m_pLightExtensions = new (std::nothrow) VSLShadowMapRecord[nShadowed];
    }
    uint32_t n = 0, nExtensions = 0;
    for (const S3DLightEntry& e : m_arrayDirectional) {
        VSLLightEntry& r = m_pLightRecords[n++];
        AttachLightExtension(&r, e, &nExtensions);
        StandardColorBytes(r.color, e.rgbColor);
        r.fIntensity = e.rStrength;
        // A direction is rotated without the camera offset; point lights below are positions and
        // take it.
        StandardRotate(r.vector, m_camera, e.vDirection, nullptr);
    }
    for (const S3DLightEntry& e : m_arrayPoint) {
        VSLLightEntry& r = m_pLightRecords[n++];
        AttachLightExtension(&r, e, &nExtensions);
        StandardColorBytes(r.color, e.rgbColor);
        r.fIntensity = e.rStrength;
        StandardRotate(r.vector, m_camera, e.vPosition, m_cameraPosition);
    }
    // Black ambient light adds nothing and gets no record. The top byte of the colour is not
    // looked at.
    if ((m_rgbAmbient & 0xFFFFFF) != 0) {
        VSLLightEntry& r = m_pLightRecords[n++];
        r.nKind = VSL_LIGHT_AMBIENT;
        StandardColorBytes(r.color, m_rgbAmbient);
        r.fIntensity = 1.0f;
    }
    if (m_bFog) {
        VSLLightEntry& r = m_pLightRecords[n++];
        r.nKind = VSL_LIGHT_FOG;
        StandardColorBytes(r.color, m_rgbFog);
        // For fog the intensity field holds the length of the range: a start of 100 and an end of
        // 500 give 400 here and 100 as the fog start.
        r.fIntensity = float(m_rFogEnd - m_rFogStart);
        r.fFogStart = float(m_rFogStart);
    }
    m_nLightRecords = n;
    SendLights();
}

void MGLRenderPolygonInterface::SendLights() {
    // After a failed allocation there is nothing to send, and the engines are left as they are.
    if (m_pLightRecords == nullptr) {
        return;
    }
    if (m_pDevice != nullptr) {
        m_pDevice->ops.pfnSetLights(m_pDevice, 0, m_nLightRecords, m_pLightRecords);
    }
    m_polygon.SetLights(m_nLightRecords, m_pLightRecords);
}

// ---- geometry ----

void MGLRenderPolygonInterface::ComputeVertexNormals(VSLPoint4* pNormals,
                                                     const VSLPoint4* pPositions,
                                                     uint32_t nVertices, const uint32_t* pFaces,
                                                     uint32_t nFaces) {
    // Each sum starts at zero, and w stays zero because nothing below writes it. The 16 is the
    // size of one VSLPoint4.
    std::memset(static_cast<void*>(pNormals), 0, 16 * size_t(nVertices));
    for (uint32_t f = 0; f < nFaces; ++f) {
        const VSLPoint4& a = pPositions[pFaces[3 * f]];
        const VSLPoint4& b = pPositions[pFaces[3 * f + 1]];
        const VSLPoint4& c = pPositions[pFaces[3 * f + 2]];
        const float ux = b.x - a.x, uy = b.y - a.y, uz = b.z - a.z;
        const float vx = c.x - a.x, vy = c.y - a.y, vz = c.z - a.z;
        // The cross product of the edges a to b and a to c, so the corner order decides the side:
        // (0,0,0), (1,0,0), (0,1,0) gives (0,0,1).
        float nx = uy * vz - uz * vy, ny = uz * vx - ux * vz, nz = ux * vy - uy * vx;
        const float len = std::sqrt(nx * nx + ny * ny + nz * nz);
        // Face normals are brought to length 1 before they are summed, so a large triangle counts
        // no more than a small one. A triangle without area adds zero.
        if (len > 0.0f) {
            nx /= len, ny /= len, nz /= len;
        }
        for (int k = 0; k < 3; ++k) {
            VSLPoint4& t = pNormals[pFaces[3 * f + k]];
            t.x += nx, t.y += ny, t.z += nz;
        }
    }
    for (uint32_t i = 0; i < nVertices; ++i) {
        VSLPoint4& t = pNormals[i];
        const float len = std::sqrt(t.x * t.x + t.y * t.y + t.z * t.z);
        // A vertex that no face uses, or whose face normals cancel out, keeps a zero normal
        // instead of a division by zero.
        if (len > 0.0f) {
            t.x /= len, t.y /= len, t.z /= len;
        }
    }
}

int MGLRenderPolygonInterface::AddIndexedTriangleList(
    S3DMaterial* pMaterial, uint32_t, uint32_t nTriangles, uint32_t nVertices,
    const S3DFloatVector4* pPositions, const S3DFloatVector4* pNormals, const float* pTexCoords,
    const S3DColorTransform* pColors, const uint32_t* pIndices) {
    // A null index list is accepted when there are no triangles. The index values themselves are
    // checked in AddFaces.
    if (pPositions == nullptr || (nTriangles != 0 && pIndices == nullptr)) {
        return 3;
    }
    return AddFaces(pMaterial, nTriangles, nVertices, pPositions, pNormals, pTexCoords, pColors,
                    pIndices);
}

// Expands the strip into a plain index list and passes that to AddFaces, so both forms share one
// path.
int MGLRenderPolygonInterface::AddTriangleStrip(
    S3DMaterial* pMaterial, uint32_t, uint32_t nTriangles, const S3DFloatVector4* pPositions,
    const S3DFloatVector4* pNormals, const float* pTexCoords, const S3DColorTransform* pColors) {
    if (pPositions == nullptr) {
        return 3;
    }
    // Allows up to 22369621 triangles, which also keeps 3 * i and nTriangles + 2 within 32 bits.
    if (uint64_t(nTriangles) * 3 > kStandardMaxRecordBytes / 16) {
        return 3;
    }
    uint32_t* faces = new (std::nothrow) uint32_t[size_t(nTriangles) * 3 + 1];
    if (faces == nullptr) {
        return 1;
    }
    for (uint32_t i = 0; i < nTriangles; ++i) {
        faces[3 * i] = i;
        // Odd triangles swap their last two corners so that the whole strip keeps one winding: 0 1
        // 2, then 1 3 2, then 2 3 4. Without the swap the computed normals of every second
        // triangle would point the other way.
        faces[3 * i + 1] = (i & 1) == 0 ? i + 1 : i + 2;
        faces[3 * i + 2] = (i & 1) == 0 ? i + 2 : i + 1;
    }
    const int n = AddFaces(pMaterial, nTriangles, nTriangles + 2, pPositions, pNormals, pTexCoords,
                           pColors, faces);
    delete[] faces;
    return n;
}

int MGLRenderPolygonInterface::AddIndexedPrimitiveList(
    S3DMaterial* pMaterial, uint32_t nPrimitiveFlags, uint32_t nKind, uint32_t nIndices,
    uint32_t nVertices, const S3DFloatVector4* pPositions, const S3DFloatVector4* pNormals,
    const float* pTexCoords, const S3DColorTransform* pColors, const uint32_t* pIndices) {
    // Kind 4 is a triangle list, and up to two leftover indices are dropped by the division. Kind
    // 5 is a strip, where 5 vertices make 3 triangles. Other kinds answer 3.
    if (nKind == 4) {
        return AddIndexedTriangleList(pMaterial, nPrimitiveFlags, nIndices / 3, nVertices,
                                      pPositions, pNormals, pTexCoords, pColors, pIndices);
    }
    if (nKind == 5) {
        // Checked before the subtraction below, which would wrap around for fewer than 2 vertices.
        if (nVertices < 3) {
            return 3;
        }
        return AddTriangleStrip(pMaterial, nPrimitiveFlags, nVertices - 2, pPositions, pNormals,
                                pTexCoords, pColors);
    }
    return 3;
}

int MGLRenderPolygonInterface::AddVertexBuffer(S3DMaterial*, uint32_t,
                                               S3DVertexBufferInterface* pBuffer,
                                               uint32_t nFirstMesh, int32_t nMeshes,
                                               uint32_t nInstances, const float* pInstanceMatrices,
                                               const S3DColorTransform* pInstanceColors) {
    // The buffer gets this context as its destination and feeds its meshes back to it.
    if (pBuffer == nullptr) {
        return 3;
    }
    // The range is a first and an end mesh, as render buffers hand their
    // references and runs on (negative: to the last mesh).
    return pBuffer->RenderBufferTo(this, 0, nFirstMesh, nMeshes, nInstances, pInstanceMatrices,
                                   pInstanceColors);
}

int MGLRenderPolygonInterface::AddFaces(S3DMaterial* pMaterial, uint32_t nFaces, uint32_t nVertices,
                                        const S3DFloatVector4* pPositions,
                                        const S3DFloatVector4* pNormals, const float* pTexCoords,
                                        const S3DColorTransform* pColors, const uint32_t* pFaces) {
    // Sizes in 64 bits, every index below the vertex count.
    const uint64_t nBytes =
        16 * uint64_t(nFaces) + 8 * uint64_t(nVertices) + 60 + 32 * uint64_t(nVertices);
    // The sum takes 16 bytes a face (a count and three indices), 8 a vertex for texture or colour,
    // 60 for the heads, and 32 a vertex for position and normal. With 100 faces and 60 vertices
    // that is 1600 + 480 + 60 + 1920 = 4060. The limit also keeps the 32-bit sizes in SubmitRecord
    // from overflowing.
    if (nBytes > kStandardMaxRecordBytes) {
        return 3;
    }
    // ComputeVertexNormals indexes the vertex arrays without a test of its own, so a bad index has
    // to be refused here, before anything is queued.
    for (uint64_t i = 0; i < uint64_t(nFaces) * 3; ++i) {
        if (pFaces[i] >= nVertices) {
            return 3;
        }
    }
    if (nFaces == 0 || nVertices == 0) {
        return 0;
    }
    if (pMaterial == nullptr) {
        pMaterial = S3DMaterial::m_defaultMaterials()[kNullMaterialStock];
    }
    // The engine form of a material is kept on the material itself, found by its kind and created
    // at the first mesh that uses it.
    S3DMaterialBuffer* pBuffer =
        pMaterial->FindMaterialBuffer(S3DMaterialE3DSurfaceAttribute::kBufferKind);
    if (pBuffer == nullptr) {
        pBuffer = new S3DMaterialE3DSurfaceAttribute();
        if (pBuffer == nullptr) {
            return 1;
        }
        pMaterial->AttachMaterialBuffer(pBuffer);
    }
    auto* pCache = vslDynamicCast<S3DMaterialE3DSurfaceAttribute>(pBuffer);
    if (pCache == nullptr) {
        return 1;
    }
    pCache->RefreshBuffer(pMaterial);
    int n = SubmitRecord(&pCache->m_front, false, nFaces, nVertices, pPositions, pNormals,
                         pTexCoords, pColors, pFaces);
    // A two-sided material submits the same faces a second time with the back record and reversed
    // normals. If the front was refused the back is not tried.
    if (n == 0 && pCache->m_bTwoSided) {
        n = SubmitRecord(&pCache->m_back, true, nFaces, nVertices, pPositions, pNormals, pTexCoords,
                         pColors, pFaces);
    }
    return n;
}

namespace {

// A mesh's positions and normals moved into view space.
struct StandardVertexTransform {
    // A row-major 3x3 matrix and the offset added after it.
    double m[9], o[3];
    const S3DFloatVector4* pPositions;
    const S3DFloatVector4* pNormals;  // null: the normals are computed later
    VSLPoint4* pPos;
    VSLPoint4* pNrm;
};

// Adapter with the signature RunInRanges expects. A range writes only the output vertices of its
// own numbers, so ranges that do not overlap need no locking.
void StandardTransformVertices(void* pContext, uint32_t nFirst, uint32_t nEnd) {
    const auto* t = static_cast<const StandardVertexTransform*>(pContext);
    MGLRenderPolygonInterface::TransformVertices(t->m, t->o, t->pPositions, t->pNormals, t->pPos,
                                                 t->pNrm, nFirst, nEnd);
}

// Two vertices at a time in the double lanes of SSE2: rows 0 and 1 of each,
// and row 2 of both. Each lane takes the scalar steps in their order.
void StandardTransformPairs(const double* m, const double* o, const S3DFloatVector4* pIn,
                            VSLPoint4* pOut, uint32_t nFirst, uint32_t nEnd) {
    // c0 to c2 hold the matrix columns for rows 0 and 1, giving x and y of one vertex together; d0
    // to d2 hold row 2, giving z of two vertices together.
    const __m128d c0 = _mm_setr_pd(m[0], m[3]), c1 = _mm_setr_pd(m[1], m[4]),
                  c2 = _mm_setr_pd(m[2], m[5]);
    const __m128d d0 = _mm_set1_pd(m[6]), d1 = _mm_set1_pd(m[7]), d2 = _mm_set1_pd(m[8]);
    const __m128d off01 = o != nullptr ? _mm_setr_pd(o[0], o[1]) : _mm_setzero_pd();
    const __m128d off2 = o != nullptr ? _mm_set1_pd(o[2]) : _mm_setzero_pd();
    uint32_t i = nFirst;
    for (; i + 2 <= nEnd; i += 2) {
        const S3DFloatVector4& a = pIn[i];
        const S3DFloatVector4& b = pIn[i + 1];
        const __m128d ax = _mm_set1_pd(double(a.x)), ay = _mm_set1_pd(double(a.y)),
                      az = _mm_set1_pd(double(a.z));
        const __m128d bx = _mm_set1_pd(double(b.x)), by = _mm_set1_pd(double(b.y)),
                      bz = _mm_set1_pd(double(b.z));
        __m128d ra =
            _mm_add_pd(_mm_add_pd(_mm_mul_pd(c0, ax), _mm_mul_pd(c1, ay)), _mm_mul_pd(c2, az));
        __m128d rb =
            _mm_add_pd(_mm_add_pd(_mm_mul_pd(c0, bx), _mm_mul_pd(c1, by)), _mm_mul_pd(c2, bz));
        const __m128d x2 = _mm_setr_pd(double(a.x), double(b.x));
        const __m128d y2 = _mm_setr_pd(double(a.y), double(b.y));
        const __m128d z2 = _mm_setr_pd(double(a.z), double(b.z));
        __m128d r2 =
            _mm_add_pd(_mm_add_pd(_mm_mul_pd(d0, x2), _mm_mul_pd(d1, y2)), _mm_mul_pd(d2, z2));
        // Without an offset the addition is skipped rather than done with zero, since adding zero
        // would turn -0.0 into +0.0, which the scalar loop does not do.
        if (o != nullptr) {
            ra = _mm_add_pd(ra, off01);
            rb = _mm_add_pd(rb, off01);
            r2 = _mm_add_pd(r2, off2);
        }
        alignas(16) float fa[4], fb[4], f2[4];
        // The conversion leaves two floats in the low half, so only elements 0 and 1 of these
        // arrays carry results.
        _mm_store_ps(fa, _mm_cvtpd_ps(ra));
        _mm_store_ps(fb, _mm_cvtpd_ps(rb));
        _mm_store_ps(f2, _mm_cvtpd_ps(r2));
        pOut[i] = {fa[0], fa[1], f2[0], 0.0f};
        pOut[i + 1] = {fb[0], fb[1], f2[1], 0.0f};
    }
    // Handles the last vertex of an odd count: for the range 0 to 5 the pairs cover 0 to 3 and
    // this loop 4. How the ranges are cut decides which loop a vertex falls into, so both must do
    // the same arithmetic.
    for (; i < nEnd; ++i) {
        const float* p = &pIn[i].x;
        for (int r = 0; r < 3; ++r) {
            const double v = m[3 * r] * p[0] + m[3 * r + 1] * p[1] + m[3 * r + 2] * p[2];
            (&pOut[i].x)[r] = float(o != nullptr ? v + o[r] : v);
        }
        pOut[i].w = 0.0f;
    }
}

}  // namespace

void MGLRenderPolygonInterface::TransformVertices(const double* m, const double* o,
                                                  const S3DFloatVector4* pPositions,
                                                  const S3DFloatVector4* pNormals, VSLPoint4* pPos,
                                                  VSLPoint4* pNrm, uint32_t nFirst, uint32_t nEnd) {
    StandardTransformPairs(m, o, pPositions, pPos, nFirst, nEnd);
    // Normals go through the same matrix but without the offset, being directions. When the mesh
    // has none, SubmitRecord computes them afterwards.
    if (pNormals != nullptr && pNrm != nullptr) {
        StandardTransformPairs(m, nullptr, pNormals, pNrm, nFirst, nEnd);
    }
}

int MGLRenderPolygonInterface::SubmitRecord(
    const VSLSurfaceRecord* pSurface, bool bBack, uint32_t nFaces, uint32_t nVertices,
    const S3DFloatVector4* pPositions, const S3DFloatVector4* pNormals, const float* pTexCoords,
    const S3DColorTransform* pColors, const uint32_t* pFaces) {
    // Record, positions and normals come from the frame's heap in m_polygon, so they are not freed
    // one by one, not even when one of the allocations fails.
    HVSLSTACKHEAP hHeap = m_polygon.GetFrameStackHeap();
    if (hHeap == nullptr) {
        return 1;
    }
    const size_t nRecordBytes = 16 * size_t(nFaces) + 8 * size_t(nVertices) + 60;
    auto* pRecord = static_cast<uint8_t*>(vslStackHeapAllocate(hHeap, nRecordBytes + 4));
    auto* pPos = static_cast<VSLPoint4*>(vslStackHeapAllocate(hHeap, 16 * size_t(nVertices)));
    auto* pNrm = static_cast<VSLPoint4*>(vslStackHeapAllocate(hHeap, 16 * size_t(nVertices)));
    if (pRecord == nullptr || pPos == nullptr || pNrm == nullptr) {
        return 1;
    }
    StandardVertexTransform transform{{}, {}, pPositions, pNormals, pPos, pNrm};
    GetModelViewTransform(transform.m, transform.o);
    // Vertex by vertex: a large mesh is moved by the render threads too.
    m_polygon.RunInRanges(nVertices, StandardTransformVertices, &transform);
    // Computed from the positions already moved, so the normals are in view space without a
    // transform of their own. This has to wait until the ranges above are finished, because a face
    // may use vertices from several of them.
    if (pNormals == nullptr) {
        ComputeVertexNormals(pNrm, pPos, nVertices, pFaces, nFaces);
    }
    // Back faces are lit from the other side, so the normals are reversed, whether they were given
    // or computed.
    if (bBack) {
        for (uint32_t i = 0; i < nVertices; ++i) {
            pNrm[i].x = -pNrm[i].x, pNrm[i].y = -pNrm[i].y, pNrm[i].z = -pNrm[i].z;
        }
    }
    auto* pHead = reinterpret_cast<VSLMeshRecord*>(pRecord);
    pHead->nKind = kStandardRecordKind;
    pHead->pMaterial = pSurface;
    pHead->nVertexCount = nVertices;
    // The record's size without its first 16 bytes: 100 faces and 60 vertices make 2140 bytes, so
    // 2124 is stored.
    pHead->nReserved = uint32_t(nRecordBytes - 16);
    // Positions and normals are lent by address, as the record kind says, and are not copied into
    // the record.
    pHead->pPositions = pPos;
    pHead->pNormals = pNrm;
    auto* pEntries = reinterpret_cast<uint32_t*>(pHead + 1);
    const void* pExtra = nullptr;
    // Each vertex has one 8-byte entry, which holds either texture coordinates or a colour
    // transform. A textured mesh uses it for the coordinates and passes its colours separately
    // through pExtra; an untextured one puts the colours here, or zeros if it has none.
    if ((pSurface->nFlags & VSL_MATERIAL_TEXTURE_MAPPING) != 0 && pTexCoords != nullptr) {
        std::memcpy(pEntries, pTexCoords, 8 * size_t(nVertices));
        pHead->nKind |= VSL_PRIMITIVE_TEXTURED;
        pExtra = pColors;
    } else if (pColors != nullptr) {
        std::memcpy(pEntries, pColors, 8 * size_t(nVertices));
        pHead->nKind |= VSL_PRIMITIVE_COLORED;
    } else {
        std::memset(pEntries, 0, 8 * size_t(nVertices));
    }
    // The face list follows directly after the entries, two words for each vertex.
    uint32_t* pList = pEntries + 2 * size_t(nVertices);
    // The first word is the list's length in bytes with both head words included: 2 faces give 40.
    pList[0] = 16 * nFaces + 8;
    pList[1] = nFaces;
    for (uint32_t f = 0; f < nFaces; ++f) {
        // Each face takes four words, its corner count 3 and then the indices, so face 1 starts at
        // pList[6].
        pList[2 + 4 * f] = 3;
        pList[3 + 4 * f] = pFaces[3 * f];
        pList[4 + 4 * f] = pFaces[3 * f + 1];
        pList[5 + 4 * f] = pFaces[3 * f + 2];
    }
    // The paint state's colour effect, when it is not neutral.
    uint32_t pair[2] = {0xFFFFFF, 0};
    const uint32_t* pPair = nullptr;
    uint32_t nTransparency = 0;
    if (m_pTop != nullptr) {
        pair[0] = m_pTop->color.m_rgbMul;
        pair[1] = m_pTop->color.m_rgbAdd;
        // Multiplying by white and adding black changes nothing, so that pair is passed as null.
        // Only the low 24 bits are compared. The transparency is passed on in either case.
        if ((pair[0] & 0xFFFFFF) != 0xFFFFFF || (pair[1] & 0xFFFFFF) != 0) {
            pPair = pair;
        }
        nTransparency = m_pTop->nTransparency;
    }
    if (m_polygon.AddPrimitive(pRecord, pPair, nTransparency, 0, pExtra) != 0) {
        return 1;
    }
    // Flush draws the list only while this is set, so it must follow a successful AddPrimitive.
    m_b3DPending = true;
    return 0;
}

}  // namespace MirelGL
