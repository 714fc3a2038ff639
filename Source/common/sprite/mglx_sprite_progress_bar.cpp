/*
 * Turns six skin pieces into two prebuilt images, a track and a bar, and paints the track whole
 * with a cut of the bar over it. CreateFromControl gathers the skin through ReadSkin, sets the
 * lengths and then calls SetSkin, which points references at the piece images and ends in Rebuild.
 * The lengths have to come first, because setting them composes nothing. Position and range stay
 * out of the composing: GetShownBarRect turns them into a cut whenever DrawSpriteImage runs, so
 * moving the bar costs a redraw and no new image.
 */
#include "common/sprite/mglx_sprite_progress_bar.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/image/mgl_image.h"
#include "common/image/paint/mgl_paint_context.h"
#include "common/system/s_xml_document.h"

VSL_IMPLEMENT_DYNAMIC(MirelGL::MGLSpriteProgressBar, "MirelGL::MGLSpriteProgressBar",
                      MirelGL::MGLSprite)

namespace MirelGL {

// The constant is there for its initialiser, which runs the registration during static
// initialisation.
const bool g_bSpriteProgressBarRegistered = MGLRegisterObjectClass<MGLSpriteProgressBar>();

namespace {

// A skin length or piece size: 0 to 32,768.
int64_t ProgressHoldSize(int64_t n) {
    // With negatives turned to 0 and 32,768 as the top, the sums and products in ComposeThree can
    // neither go below zero nor overflow 64 bits.
    return std::clamp<int64_t>(n, 0, kProgressBarMaxCoordinate);
}

// A skin offset: -32,768 to 32,768.
int32_t ProgressHoldOffset(int64_t n) {
    return static_cast<int32_t>(
        std::clamp<int64_t>(n, -kProgressBarMaxCoordinate, kProgressBarMaxCoordinate));
}

int32_t ProgressToInt32(int64_t n) {
    // Saturates where a plain cast would wrap: 3,000,000,000 becomes 2,147,483,647.
    return static_cast<int32_t>(std::clamp<int64_t>(n, INT32_MIN, INT32_MAX));
}

// A piece's size: its rectangle's, or its image's when no rectangle was
// given.
MGLSize ProgressPieceSize(const MGLSkinImageRef& ref) {
    // pRect only tells whether a rectangle was given; the numbers come from the rect member. With
    // no rectangle and no image left, rect still holds the size that SetSkin stored there.
    if (ref.pRect == nullptr && ref.pImage != nullptr) {
        return ref.pImage->GetImageSize();
    }
    return MGLSize{ref.rect.width, ref.rect.height};
}

// A piece's size along the bar (its width, or its height when vertical)
// and across it.
int64_t ProgressAlong(const MGLSkinImageRef& ref, bool bVertical) {
    const MGLSize size = ProgressPieceSize(ref);
    // A piece 10 wide and 4 high measures 10 along and 4 across in a horizontal bar, and 4 along
    // and 10 across in a vertical one.
    return ProgressHoldSize(bVertical ? size.height : size.width);
}

int64_t ProgressAcross(const MGLSkinImageRef& ref, bool bVertical) {
    const MGLSize size = ProgressPieceSize(ref);
    return ProgressHoldSize(bVertical ? size.width : size.height);
}

// Reads "left", "way" and "right" of an element over three pieces; an
// absent attribute resets its piece.
void ProgressReadThree(MGLSkinManager* pManager, const SSystem::SXMLDocument* pElement,
                       MGLSkinImageRef* pLeft, MGLSkinImageRef* pWay, MGLSkinImageRef* pRight) {
    const char16_t* const names[3] = {u"left", u"way", u"right"};
    MGLSkinImageRef* const refs[3] = {pLeft, pWay, pRight};
    for (int i = 0; i < 3; ++i) {
        const SSystem::SString* pText = pElement->FindAttribute(names[i]);
        // Without a manager the reference cannot be parsed, so the piece is cleared even when its
        // attribute is present.
        if (pText != nullptr && pManager != nullptr) {
            pManager->ParseImageReference(refs[i], *pText);
        } else {
            refs[i]->Clear();
        }
    }
}

}  // namespace

#define PROGRESS_SPRITE_LOCK() MGLSpriteLockScope progressLock_(this, __LINE__)

MGLSpriteProgressBar::MGLSpriteProgressBar(const MGLSpriteProgressBar& other)
    : MGLSprite(other),
      m_skin(other.m_skin),
      m_nLengthH(other.m_nLengthH),
      m_nLengthV(other.m_nLengthV),
      m_nRange(other.m_nRange),
      m_nPos(other.m_nPos) {
    {
        // One hold of the global mutex spans the six reads and sets, so that nobody else holding
        // it can change a reference halfway.
        SSystem::SCriticalSectionLock lock(SSystem::g_csmutexGlobal);
        for (int32_t i = 0; i < 6; ++i) {
            m_refPiece[i].SetObject(other.m_refPiece[i].Get());
        }
    }
    // The composed images are not taken from the other bar. Both pointers start as null, so
    // Rebuild has nothing to delete here and the copy ends up owning images of its own.
    Rebuild();
}

MGLSpriteProgressBar::~MGLSpriteProgressBar() {
    // Out of the tree first, so that no paint reaches the half-destroyed bar.
    if (MGLSprite* pParent = GetParent()) {
        // The wait is bounded so that destruction cannot hang on a lock held elsewhere. Unlock
        // pairs only with an attempt that returned 0.
        if (LockAtSource(kLockSourceFile, kLockSourceLine, 100) == 0) {
            pParent->RemoveChild(this);
            Unlock();
        }
    }
    // (Not SetImage: it waits for the lock, which may be held elsewhere.)
    m_refImage.SetTarget(nullptr);
    // The image reference was cleared first, since Rebuild makes the track the sprite's image and
    // the reference must not outlive it.
    delete m_pTrack;
    m_pTrack = nullptr;
    delete m_pBar;
    m_pBar = nullptr;
}

MGLObject* MGLSpriteProgressBar::Duplicate() {
    return new MGLSpriteProgressBar(*this);
}

void MGLSpriteProgressBar::SetLengths(int32_t nHorizontal, int32_t nVertical) {
    PROGRESS_SPRITE_LOCK();
    // Both lengths are kept and Rebuild picks one by the arrangement. A length of -5 becomes 0,
    // and 40,000 becomes 32,768.
    m_nLengthH = static_cast<int32_t>(ProgressHoldSize(nHorizontal));
    m_nLengthV = static_cast<int32_t>(ProgressHoldSize(nVertical));
}

void MGLSpriteProgressBar::SetSkin(const MGLProgressBarSkin& skin) {
    PROGRESS_SPRITE_LOCK();
    m_skin = skin;
    // Held here as well as in ReadSkin, because a caller may pass a skin that it filled in itself.
    m_skin.barX = ProgressHoldOffset(skin.barX);
    m_skin.barY = ProgressHoldOffset(skin.barY);
    // A piece without a given rectangle keeps its image's size, so that it
    // keeps its place in the layout should the image go.
    for (MGLSkinImageRef* pRef : {&m_skin.trackLeft, &m_skin.trackWay, &m_skin.trackRight,
                                  &m_skin.barLeft, &m_skin.barWay, &m_skin.barRight}) {
        if (pRef->pRect == nullptr && pRef->pImage != nullptr) {
            // A 12 by 20 image gives the rectangle {0, 0, 12, 20}. pRect stays null, so the piece
            // still counts as having no rectangle of its own.
            const MGLSize size = pRef->pImage->GetImageSize();
            pRef->rect = MGLRect{0, 0, size.width, size.height};
        }
    }
    {
        // This order is the index order of m_refPiece and must match the table in Rebuild, or
        // pieces would swap their images.
        const MGLSkinImageRef* const refs[6] = {&m_skin.trackLeft,  &m_skin.trackWay,
                                                &m_skin.trackRight, &m_skin.barLeft,
                                                &m_skin.barWay,     &m_skin.barRight};
        SSystem::SCriticalSectionLock lock(SSystem::g_csmutexGlobal);
        for (int32_t i = 0; i < 6; ++i) {
            m_refPiece[i].SetObject(refs[i]->pImage);
        }
    }
    // Rebuild takes the sprite lock again while it is held here, so the lock has to stay
    // re-entrant for its owner.
    Rebuild();
}

// Fits as many whole way pieces as the length allows between nEndA and nEndB, then adds this set's
// own end pieces. For length 100, ends of 8 and a way of 10, n is 84 / 10 = 8 and the image is 80
// + 8 + 8 = 96 long, so it may fall short of the length. The caller owns the result; null means
// that there is nothing to show.
MGLImageObject* MGLSpriteProgressBar::ComposeThree(const MGLSkinImageRef& left,
                                                   const MGLSkinImageRef& way,
                                                   const MGLSkinImageRef& right, int64_t nLength,
                                                   int64_t nEndA, int64_t nEndB) {
    const bool bVertical = m_skin.arrangement == MGLProgressBarSkin::arrangeVertical;
    // Ends that exactly fill the length pass this test and give an image of the two ends with no
    // way between them.
    if (nLength < nEndA + nEndB) {
        return nullptr;
    }
    const int64_t w = ProgressAlong(way, bVertical);
    // The test for 0 keeps a way piece without size from dividing by zero; it then repeats no
    // times.
    const int64_t n = w != 0 ? (nLength - nEndA - nEndB) / w : 0;
    const int64_t l = ProgressAlong(left, bVertical);
    const int64_t r = ProgressAlong(right, bVertical);
    const int64_t nAlong = n * w + l + r;
    const int64_t nAcross = ProgressAcross(way, bVertical);
    // The thickness comes from the way piece alone, so a way without thickness gives no image. The
    // product can reach 98,304 * 32,768, which is over 3 billion and needs the 64 bits. Under the
    // pixel cap an image 32,768 long can be at most 512 across.
    if (nAlong <= 0 || nAcross <= 0 || nAlong * nAcross > kProgressBarMaxComposedPixels) {
        return nullptr;
    }
    auto* pImage = new MGLImage();
    const int64_t nWidth = bVertical ? nAcross : nAlong;
    const int64_t nHeight = bVertical ? nAlong : nAcross;
    if (pImage->CreateImage(static_cast<int32_t>(nWidth), static_cast<int32_t>(nHeight), formatARGB,
                            32, 0, 1, 0) != 0) {
        delete pImage;
        return nullptr;
    }
    // Maps an offset along the bar to a point; across, pieces start at 0, the top or left edge.
    auto at = [&](int64_t nAt) {
        return bVertical ? MGLPoint{0, static_cast<int32_t>(nAt)}
                         : MGLPoint{static_cast<int32_t>(nAt), 0};
    };
    // Copying and painting share this walk, so both put the pieces at the same places. With ends
    // of 8 and eight ways of 10, the left end lands at 0, the ways at 8, 18 and so on to 78, and
    // the right end at 88.
    auto layOut = [&](auto&& place) {
        place(left, at(0));
        for (int64_t i = 0; i < n; ++i) {
            place(way, at(l + i * w));
        }
        place(right, at(l + n * w));
    };
    // Ends and way keep to their places along; where none reaches past the
    // image across, they never overlap and are copied onto the cleared image.
    bool bFit = true;
    for (const MGLSkinImageRef* pRef : {&left, &way, &right}) {
        bFit = bFit && (pRef->pImage == nullptr || ProgressAcross(*pRef, bVertical) <= nAcross);
    }
    mglClearSkinImage(pImage);
    bool bCopied = false;
    if (bFit) {
        MGLSkinPieceCopier copier(pImage);
        // All three pieces must be prepared before the first is copied; if one cannot be, the
        // painting below does the whole job.
        if (copier.Prepare(left) && copier.Prepare(way) && copier.Prepare(right)) {
            bCopied = true;
            layOut([&](const MGLSkinImageRef& ref, MGLPoint pt) {
                // Copy stands left of the && so that it runs for later pieces too, while one
                // failure keeps bCopied false to the end.
                bCopied = copier.Copy(ref, pt.x, pt.y) && bCopied;
            });
        }
    }
    if (!bCopied) {
        // A copy run that failed partway has left pieces behind, and painting over them would
        // blend those pixels twice.
        mglClearSkinImage(pImage);
        MGLPaintContext context;
        // If the context cannot be attached, the image is still returned, cleared and with its
        // full size.
        if (context.AttachTargetImage(pImage, nullptr, nullptr) == 0) {
            context.FillClearTarget(0, clearTargetColor);
            layOut([&](const MGLSkinImageRef& ref, MGLPoint pt) {
                // A piece without an image leaves a gap: its size was counted in the layout, so
                // its neighbours do not move.
                if (ref.pImage == nullptr) {
                    return;
                }
                MGLPaintParam param = {};
                param.ptPaint = pt;
                context.DrawImage(param, ref.pImage, ref.pRect);
            });
            context.Finish();
            context.DetachTargetImage();
        }
    }
    return pImage;
}

void MGLSpriteProgressBar::Rebuild() {
    PROGRESS_SPRITE_LOCK();
    // The sprite must let go of the old track before it is deleted below. If no new track can be
    // composed, the sprite stays without an image.
    SetImage(nullptr);
    MGLSkinImageRef* const refs[6] = {&m_skin.trackLeft, &m_skin.trackWay, &m_skin.trackRight,
                                      &m_skin.barLeft,   &m_skin.barWay,   &m_skin.barRight};
    for (int32_t i = 0; i < 6; ++i) {
        // The plain pointers in the skin are taken afresh from the references at each rebuild, so
        // composing works with what the references give now.
        refs[i]->pImage = m_refPiece[i].Get();
    }
    const bool bVertical = m_skin.arrangement == MGLProgressBarSkin::arrangeVertical;
    const int64_t nLength = bVertical ? m_nLengthV : m_nLengthH;
    const int64_t l = ProgressAlong(m_skin.trackLeft, bVertical);
    const int64_t r = ProgressAlong(m_skin.trackRight, bVertical);
    // The result replaces the deleted pointer at once, null included, so m_pTrack does not keep
    // naming the old image.
    delete m_pTrack;
    m_pTrack = ComposeThree(m_skin.trackLeft, m_skin.trackWay, m_skin.trackRight, nLength, l, r);
    if (m_pTrack != nullptr) {
        SetImage(m_pTrack);
    }
    // The bar's count is taken from the track's ends.
    delete m_pBar;
    // Both images thus repeat their ways equally often when the way sizes match. With length 100,
    // track ends of 8, bar ends of 3 and ways of 10, both get 8 ways; the bar is 86 long and fits
    // between the track's edges.
    m_pBar = ComposeThree(m_skin.barLeft, m_skin.barWay, m_skin.barRight, nLength, l, r);
    InvalidateBounds();
}

bool MGLSpriteProgressBar::GetShownBarRect(MGLRect* pRect) const {
    if (m_pBar == nullptr || m_nPos < 1) {
        return false;
    }
    const MGLSize size = m_pBar->GetImageSize();
    MGLRect r = {0, 0, size.width, size.height};
    // A range of 0 or less, or a position at or past the range, shows the whole image. The
    // position can exceed the range, since setting a range does not clip it.
    if (m_nRange > 0 && m_nPos < m_nRange) {
        const bool bVertical = m_skin.arrangement == MGLProgressBarSkin::arrangeVertical;
        if (!bVertical) {
            const int64_t bl = ProgressAlong(m_skin.barLeft, false);
            const int64_t br = ProgressAlong(m_skin.barRight, false);
            // The left end shows from position 1 on, and only the middle grows in proportion. For
            // a width of 86 with ends of 3, position 128 of 256 gives 3 + 80 * 128 / 256 = 43. The
            // right end appears only when the bar is full.
            const int64_t w = bl + (int64_t{size.width} - bl - br) * m_nPos / m_nRange;
            r.width = static_cast<int32_t>(std::clamp<int64_t>(w, 0, size.width));
        } else {
            const int64_t bl = ProgressAlong(m_skin.barLeft, true);
            const int64_t br = ProgressAlong(m_skin.barRight, true);
            // The right piece lies at the bottom of a vertical bar, so the growth starts from its
            // size. For a height of 86 with ends of 3, position 64 of 256 gives 3 + 20 = 23, cut
            // from y = 63 down.
            const int64_t v = br + (int64_t{size.height} - bl - br) * m_nPos / m_nRange;
            r.height = static_cast<int32_t>(std::clamp<int64_t>(v, 0, size.height));
            r.y = size.height - r.height;
        }
    }
    // Without a left end a small position can round to nothing: 80 * 1 / 256 is 0, and no bar is
    // drawn.
    if (r.width <= 0 || r.height <= 0) {
        return false;
    }
    // A null pRect is allowed for callers that just ask whether a bar shows.
    if (pRect != nullptr) {
        *pRect = r;
    }
    return true;
}

void MGLSpriteProgressBar::DrawSpriteImage(MGLPaintContextInterface* pContext,
                                           const MGLPaintParam& param, MGLImageObject* pImage) {
    if (pContext == nullptr) {
        return;
    }
    // A missing track does not end the drawing; the bar is still painted.
    if (pImage != nullptr) {
        pContext->DrawImage(param, pImage, nullptr);
    }
    MGLRect clip;
    if (!GetShownBarRect(&clip)) {
        return;
    }
    double xPaint = param.ptPaint.x;
    double yPaint = param.ptPaint.y;
    // Fixed positions carry 16 fraction bits, so 98,304 stands for 1.5 pixels.
    if ((param.nFlags & paintFixedPosition) != 0) {
        xPaint /= 65536.0;
        yPaint /= 65536.0;
    }
    // The sprite's placement (identity without an affine) moved by the
    // paint point, with its transparency.
    MGLAffine a = param.pAffine != nullptr ? *param.pAffine : MGLAffine();
    // The affine is a copy, so the caller's param is left unchanged.
    a.m4 = static_cast<float>(a.m4 + xPaint);
    a.m5 = static_cast<float>(a.m5 + yPaint);
    // Push and pop bracket the change, so that drawing after this call does not inherit it.
    // Placement and transparency go in through the transformation, and the bar's own param starts
    // empty so that they are not applied twice.
    pContext->PushTransformation();
    pContext->AddTransformation(a, param.nTransparency);
    MGLPaintParam bar = {};
    // The clip's corner lands at the paint point.
    bar.ptPaint = MGLPoint{m_skin.barX, ProgressToInt32(int64_t{m_skin.barY} + clip.y)};
    // Adding clip.y keeps the lower end of a vertical bar in place: with barY 5 and a cut from y =
    // 63, the part is drawn at 68.
    pContext->DrawImage(bar, m_pBar, &clip);
    pContext->PopTransformation();
}

bool MGLSpriteProgressBar::GetBounds(MGLBoundRect* pRect) {
    bool bHave = MGLSprite::GetBounds(pRect);
    if (m_pBar == nullptr) {
        return bHave;
    }
    const MGLSize size = m_pBar->GetImageSize();
    // The right and bottom edges are inclusive: barX 10 and a width of 86 give right = 95. The
    // whole bar image counts, not the shown cut, so the bounds do not depend on the position.
    MGLBoundRect r = {m_skin.barX, m_skin.barY, m_skin.barX + size.width - 1,
                      m_skin.barY + size.height - 1};
    if (size.width > 0 && size.height > 0 && LocalRectToParent(&r)) {
        // When the base reports no bounds, the contents of pRect are not read and the bar's
        // rectangle stands alone.
        if (!bHave) {
            *pRect = r;
            bHave = true;
        } else {
            pRect->left = std::min(pRect->left, r.left);
            pRect->top = std::min(pRect->top, r.top);
            pRect->right = std::max(pRect->right, r.right);
            pRect->bottom = std::max(pRect->bottom, r.bottom);
        }
    }
    return bHave;
}

int32_t MGLSpriteProgressBar::GetScrollPos(int32_t) {
    return m_nPos;
}

void MGLSpriteProgressBar::SetScrollPos(int32_t nPos, int32_t) {
    PROGRESS_SPRITE_LOCK();
    // (A negative range would otherwise give a negative position.)
    const int32_t n = nPos < 0 ? 0 : std::max(std::min(nPos, m_nRange), 0);
    if (n != m_nPos) {
        m_nPos = n;
        InvalidateBounds();
    }
}

int32_t MGLSpriteProgressBar::GetScrollRange(int32_t) {
    return m_nRange;
}

void MGLSpriteProgressBar::SetScrollRange(int32_t nRange, int32_t) {
    PROGRESS_SPRITE_LOCK();
    // Position 200 shows a full bar at range 100 and a half-grown one at range 400, as its value
    // is kept.
    m_nRange = nRange;
    InvalidateBounds();
}

int MGLSpriteProgressBar::ParseSkinElement(SSystem::SXMLDocument* pElement, void* pContext) {
    if (pElement != nullptr && pElement->GetTag().CompareText(u"bar") == 0) {
        PROGRESS_SPRITE_LOCK();
        // Unlike SetScrollPos this does not hold the position to the range. GetShownBarRect copes
        // with it: below 1 shows no bar, at or past a range shows all of it.
        m_nPos = ProgressToInt32(pElement->GetAttributeNumber(u"pos", m_nPos));
        m_nRange = ProgressToInt32(pElement->GetAttributeNumber(u"range", m_nRange));
        InvalidateBounds();
        return 0;
    }
    return MGLSprite::ParseSkinElement(pElement, pContext);
}

void MGLSpriteProgressBar::ReadSkin(MGLSkinManager* pManager, MGLProgressBarSkin* pSkin,
                                    const SSystem::SXMLDocument* pStyle) {
    if (pSkin == nullptr || pStyle == nullptr) {
        return;
    }
    if (const SSystem::SXMLDocument* p = pStyle->GetChildElement(u"arrange")) {
        if (const SSystem::SString* pType = p->FindAttribute(u"type")) {
            // An unknown type keeps the arrangement that an earlier style set.
            if (pType->CompareText(u"horz") == 0) {
                pSkin->arrangement = MGLProgressBarSkin::arrangeHorizontal;
            } else if (pType->CompareText(u"vert") == 0) {
                pSkin->arrangement = MGLProgressBarSkin::arrangeVertical;
            }
        }
        pSkin->barX = ProgressHoldOffset(p->GetAttributeNumber(u"bar_x", pSkin->barX));
        pSkin->barY = ProgressHoldOffset(p->GetAttributeNumber(u"bar_y", pSkin->barY));
    }
    if (const SSystem::SXMLDocument* p = pStyle->GetChildElement(u"frame")) {
        // A "frame" or "bar" element replaces its three pieces together, because absent attributes
        // clear them, whereas an absent bar_x or bar_y keeps its value. A missing element changes
        // nothing, which lets styles be layered.
        ProgressReadThree(pManager, p, &pSkin->trackLeft, &pSkin->trackWay, &pSkin->trackRight);
    }
    if (const SSystem::SXMLDocument* p = pStyle->GetChildElement(u"bar")) {
        ProgressReadThree(pManager, p, &pSkin->barLeft, &pSkin->barWay, &pSkin->barRight);
    }
}

MGLSpriteProgressBar* MGLSpriteProgressBar::CreateFromControl(
    MGLSkinManager* pManager, const SSystem::SXMLDocument* pControl) {
    if (pControl == nullptr) {
        return nullptr;
    }
    MGLProgressBarSkin skin;
    if (pManager != nullptr) {
        if (const SSystem::SString* pName = pControl->FindAttribute(u"style")) {
            // A style that is not found comes in as null, and ReadSkin then leaves the skin as it
            // is.
            ReadSkin(pManager, &skin, pManager->FindStyle(pName->GetText()));
        }
    }
    // Read second, so that the control's own style overrides the named one.
    ReadSkin(pManager, &skin, pControl->GetChildElement(u"style"));
    const auto nLength =
        static_cast<int32_t>(ProgressHoldSize(pControl->GetAttributeNumber(u"width", 0)));
    auto* pBar = new MGLSpriteProgressBar();
    {
        MGLSpriteLockScope lock(pBar, __LINE__);
        // Before SetSkin, whose rebuild uses the lengths. Both get the same value, since the style
        // may choose either arrangement.
        pBar->SetLengths(nLength, nLength);
        pBar->SetSkin(skin);
    }
    return pBar;
}

#undef PROGRESS_SPRITE_LOCK

}  // namespace MirelGL
