/*
 * Implements a scroll bar drawn from skin images: a column behind, an optional progress strip and
 * a thumb. SetSkin and SetLength lead to RebuildImages, which derives the track rectangle, the
 * least thumb size and the images for each state; painting, bounds and hit tests then read those
 * results. Pointer input is mapped by PositionFromPoint, wheel and keys by ScrollStep, and both go
 * through SetScrollPos before Notify, so receivers see the new position. UpdateState picks the
 * state from the request and the enabled, focus and tracking flags, and ShowState puts that
 * state's column into the sprite. Members that change shared values take the sprite's lock, some
 * of them nested.
 */
#include "common/sprite/mglx_sprite_scroll_bar.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "common/image/mgl_image.h"
#include "common/image/paint/mgl_paint_context.h"
#include "common/system/s_xml_document.h"

VSL_IMPLEMENT_DYNAMIC(MirelGL::MGLSpriteScrollListener, "MirelGL::MGLSpriteScrollListener",
                      SSystem::SObject)
VSL_IMPLEMENT_DYNAMIC(MirelGL::MGLSpriteScrollBar, "MirelGL::MGLSpriteScrollBar",
                      MirelGL::MGLSprite)

namespace MirelGL {

const bool g_bSpriteScrollBarRegistered = MGLRegisterObjectClass<MGLSpriteScrollBar>();

namespace {

constexpr uint64_t kScrollKeyLeft = 0x25;
constexpr uint64_t kScrollKeyUp = 0x26;
constexpr uint64_t kScrollKeyRight = 0x27;
constexpr uint64_t kScrollKeyDown = 0x28;

// Takes 64 bits so that sums made by the callers are limited before they are narrowed. Negative
// values are kept, not raised to zero.
int32_t ScrollHold(int64_t n) {
    return static_cast<int32_t>(
        std::clamp<int64_t>(n, -kScrollBarMaxCoordinate, kScrollBarMaxCoordinate));
}

// Saturates instead of wrapping: 3000000000 becomes 2147483647, not a negative number.
int32_t ScrollToInt32(int64_t n) {
    return static_cast<int32_t>(std::clamp<int64_t>(n, INT32_MIN, INT32_MAX));
}

// The low 16 bits tell which pointer sent an event. The handlers below act on index 0 and leave
// the others to the base class or ignore them.
uint32_t ScrollPointerIndex(uint64_t nFlags) {
    return static_cast<uint32_t>(nFlags & 0xFFFF);
}

// Reads x, y, width and height of an element over a rectangle.
void ScrollReadRect(const SSystem::SXMLDocument* p, MGLRect* pRect) {
    // The current value is passed as the fallback, so an absent attribute leaves that side of the
    // rectangle as the caller prepared it.
    pRect->x = ScrollHold(p->GetAttributeNumber(u"x", pRect->x));
    pRect->y = ScrollHold(p->GetAttributeNumber(u"y", pRect->y));
    pRect->width = ScrollHold(p->GetAttributeNumber(u"width", pRect->width));
    pRect->height = ScrollHold(p->GetAttributeNumber(u"height", pRect->height));
}

// The referenced part of an entry: its rectangle, or the whole image.
MGLRect ScrollPartOf(const MGLSkinImageRef& ref, MGLImageObject* pImage) {
    if (ref.pRect != nullptr) {
        return *ref.pRect;
    }
    // A null image without a rectangle gives an empty part, which ScrollDrawPart refuses to draw.
    const MGLSize size = pImage != nullptr ? pImage->GetImageSize() : MGLSize{0, 0};
    return MGLRect{0, 0, size.width, size.height};
}

// Paints the clip of an image (source pixels) scaled onto a rectangle of
// the current space (the clip's corner lands at the paint origin).
void ScrollDrawPart(MGLPaintContextInterface* pContext, MGLImageObject* pImage, const MGLRect& clip,
                    double x, double y, double w, double h, uint32_t nFlags) {
    // Guards the divisions below against an empty clip. The sizes are tested as !(w > 0) so that
    // NaN is refused along with zero and negative values.
    if (pImage == nullptr || clip.width <= 0 || clip.height <= 0 || !(w > 0) || !(h > 0)) {
        return;
    }
    const double kx = w / clip.width;
    const double ky = h / clip.height;
    // Scale and position both go into the affine while the paint point stays zero: a clip 10 wide
    // drawn to w = 40 gets kx = 4. The parameter block holds a pointer to this local, so it must
    // live until DrawImage returns.
    const MGLAffine a(static_cast<float>(kx), 0.0f, 0.0f, static_cast<float>(ky),
                      static_cast<float>(x), static_cast<float>(y));
    MGLPaintParam param = {};
    // Nearest sampling: slices keep their pixels exactly.
    param.nFlags = nFlags | paintUnsmoothStretch;
    param.pAffine = &a;
    pContext->DrawImage(param, pImage, &clip);
}

// The clip of a part along an axis: [nStart, nStart + nLength) of the part
// along it, the whole part across it.
MGLRect ScrollSlice(const MGLRect& part, bool bHorizontal, int64_t nStart, int64_t nLength) {
    if (bHorizontal) {
        return MGLRect{static_cast<int32_t>(part.x + nStart), part.y, static_cast<int32_t>(nLength),
                       part.height};
    }
    return MGLRect{part.x, static_cast<int32_t>(part.y + nStart), part.width,
                   static_cast<int32_t>(nLength)};
}

// Paints a part along the axis in three slices: [0, nHead) unscaled at the
// start, [nSpanEnd, nLength) unscaled after the middle, and [nHead,
// nSpanEnd) scaled to nMiddle between them. The origin is (x, y).
void ScrollDrawThreeSlices(MGLPaintContextInterface* pContext, MGLImageObject* pImage,
                           const MGLRect& part, bool bHorizontal, int64_t nHead, int64_t nSpanEnd,
                           int64_t nMiddle, double x, double y) {
    const int64_t nLength = bHorizontal ? part.width : part.height;
    const int64_t nAcross = bHorizontal ? part.height : part.width;
    // The second clamp uses the already clamped head, so the three slices cover the part without
    // gap or overlap whatever numbers the skin gives.
    nHead = std::clamp<int64_t>(nHead, 0, nLength);
    nSpanEnd = std::clamp<int64_t>(nSpanEnd, nHead, nLength);
    nMiddle = std::max<int64_t>(nMiddle, 0);
    const int64_t nTail = nLength - nSpanEnd;
    auto draw = [&](int64_t nFrom, int64_t nCount, int64_t nAt, int64_t nTo) {
        // Empty slices are normal, for instance a skin with no head, and are skipped.
        if (nCount <= 0 || nTo <= 0) {
            return;
        }
        const MGLRect clip = ScrollSlice(part, bHorizontal, nFrom, nCount);
        if (bHorizontal) {
            ScrollDrawPart(pContext, pImage, clip, x + nAt, y, double(nTo), double(nAcross), 0);
        } else {
            ScrollDrawPart(pContext, pImage, clip, x, y + nAt, double(nAcross), double(nTo), 0);
        }
    };
    // For a part 30 long with head 10, span end 20 and middle 50: source 0-10 lands at 0, source
    // 10-20 is stretched over 10-60, and source 20-30 lands at 60, 70 in total.
    draw(0, nHead, 0, nHead);
    draw(nHead, nSpanEnd - nHead, nHead, nMiddle);
    draw(nSpanEnd, nTail, nHead + nMiddle, nTail);
}

}  // namespace

// Declares a named local, so the lock is held to the end of the enclosing block, not just for the
// statement. It uses this and therefore works in member functions only.
#define SCROLL_SPRITE_LOCK() MGLSpriteLockScope scrollLock_(this, __LINE__)

// ------------------------------------------------------------ skin record

int32_t MGLScrollBarSkin::ResolveState(const MGLSkinImageRef* pGroup, int32_t iState) {
    if (iState < 0 || iState >= kStateCount) {
        return stateNormal;
    }
    if (pGroup[iState].pImage != nullptr) {
        return iState;
    }
    if (iState == stateTracking && pGroup[stateFocus].pImage != nullptr) {
        return stateFocus;
    }
    return stateNormal;
}

// Overwrites just the values the element mentions, so the caller's skin can hold defaults
// beforehand. The order of the steps matters where one value seeds another.
void MGLScrollBarSkin::ReadXML(MGLSkinManager* pManager, MGLScrollBarSkin* pSkin,
                               const SSystem::SXMLDocument* pElement) {
    if (pSkin == nullptr || pElement == nullptr) {
        return;
    }
    if (const SSystem::SXMLDocument* p = pElement->GetChildElement(u"arrange")) {
        if (const SSystem::SString* pType = p->FindAttribute(u"type")) {
            // Any other type text leaves the orientation as it was.
            if (pType->CompareText(u"vert") == 0) {
                pSkin->horizontal = 0;
            } else if (pType->CompareText(u"horz") == 0) {
                pSkin->horizontal = 1;
            }
        }
    }
    if (const SSystem::SXMLDocument* p = pElement->GetChildElement(u"track")) {
        pSkin->trackLeft = ScrollHold(p->GetAttributeNumber(u"left", pSkin->trackLeft));
        pSkin->trackTop = ScrollHold(p->GetAttributeNumber(u"top", pSkin->trackTop));
        pSkin->trackRight = ScrollHold(p->GetAttributeNumber(u"right", pSkin->trackRight));
        pSkin->trackBottom = ScrollHold(p->GetAttributeNumber(u"bottom", pSkin->trackBottom));
    }
    if (const SSystem::SXMLDocument* p = pElement->GetChildElement(u"stretchable")) {
        ScrollReadRect(p, &pSkin->rectStretch);
    }
    // The presence of the element is the whole setting; its attributes are not read.
    if (pElement->GetChildElement(u"bar_stretchable") != nullptr) {
        pSkin->barStretchable = 1;
    }
    if (const SSystem::SXMLDocument* p = pElement->GetChildElement(u"progress_stretchable")) {
        pSkin->progressStretchable = 1;
        // The progress stretch starts from the column's stretch rectangle and takes over the
        // attributes given, so this must stay after the "stretchable" element has been read.
        MGLRect r = pSkin->rectStretch;
        ScrollReadRect(p, &r);
        pSkin->rectProgressStretch = r;
    }
    // A name's place in this array is the index of the image entries it fills, so the order must
    // match the state constants.
    static const char16_t* const kStateNames[kStateCount] = {u"normal", u"focus", u"tracking",
                                                             u"disabled"};
    for (int32_t i = 0; i < kStateCount; ++i) {
        const SSystem::SXMLDocument* p = pElement->GetChildElement(kStateNames[i]);
        // Without a manager the image references cannot be parsed; the numbers read above are kept
        // all the same.
        if (p == nullptr || pManager == nullptr) {
            continue;
        }
        if (const SSystem::SString* s = p->FindAttribute(u"bar")) {
            pManager->ParseImageReference(&pSkin->imgBar[i], *s);
        }
        if (const SSystem::SString* s = p->FindAttribute(u"column")) {
            pManager->ParseImageReference(&pSkin->imgColumn[i], *s);
        }
        if (const SSystem::SString* s = p->FindAttribute(u"progress")) {
            pManager->ParseImageReference(&pSkin->imgProgress[i], *s);
        }
    }
}

// ------------------------------------------------------------ listener

bool MGLSpriteScrollListener::OnScroll(MGLSpriteScrollBar*, int32_t) {
    // False means not handled, which lets Notify go on to the parent's command.
    return false;
}

// ------------------------------------------------------------ scroll bar

MGLSpriteScrollBar::MGLSpriteScrollBar() {
    // OnLButtonDown tests this flag before it asks for the key focus.
    m_flags |= uiTabStop;
}

// Copies skin, source references, geometry and scroll values, but not the listener or a drag in
// progress. The column and progress images are made anew, since each bar deletes its own;
// RebuildImages therefore comes last, when the length and references it reads are in place.
MGLSpriteScrollBar::MGLSpriteScrollBar(const MGLSpriteScrollBar& other)
    : MGLSprite(other), m_skin(other.m_skin) {
    for (int32_t i = 0; i < MGLScrollBarSkin::kStateCount; ++i) {
        m_refBar[i].SetObject(other.m_refBar[i].Get());
        m_refColumn[i].SetObject(other.m_refColumn[i].Get());
        m_refProgress[i].SetObject(other.m_refProgress[i].Get());
    }
    m_nLength = other.m_nLength;
    m_rectTrack = other.m_rectTrack;
    m_nPos = other.m_nPos;
    m_nRange = other.m_nRange;
    m_nPage = other.m_nPage;
    RebuildImages();
}

MGLSpriteScrollBar::~MGLSpriteScrollBar() {
    if (MGLSprite* pParent = GetParent()) {
        if (Lock(100) == 0) {
            pParent->RemoveChild(this);
            Unlock();
        }
    }
    m_refListener.SetTarget(nullptr);
    // (Not SetImage: it waits for the lock, which may be held elsewhere.)
    m_refImage.SetTarget(nullptr);
    // The sprite's image may be one of these columns, so its reference is dropped above before
    // they are deleted.
    for (int32_t i = 0; i < MGLScrollBarSkin::kStateCount; ++i) {
        delete m_apColumn[i];
        delete m_apProgress[i];
    }
}

// Detaches the sprite's image first because it may point at a column about to be deleted. The
// slots are set to null since RebuildImages fills only those with a source image, and may return
// before filling any.
void MGLSpriteScrollBar::DeleteMadeImages() {
    SetImage(nullptr);
    for (int32_t i = 0; i < MGLScrollBarSkin::kStateCount; ++i) {
        delete m_apColumn[i];
        m_apColumn[i] = nullptr;
        delete m_apProgress[i];
        m_apProgress[i] = nullptr;
    }
}

MGLObject* MGLSpriteScrollBar::Duplicate() {
    return new MGLSpriteScrollBar(*this);
}

void MGLSpriteScrollBar::SetScrollListener(MGLSpriteScrollListener* pListener) {
    SCROLL_SPRITE_LOCK();
    m_refListener.SetObject(pListener);
}

// The image comes from the references and its part rectangle from m_skin, so both must be replaced
// before RebuildImages combines them. The global lock covers just the swap of references and is
// released before the rebuild.
void MGLSpriteScrollBar::SetSkin(const MGLScrollBarSkin& skin) {
    SCROLL_SPRITE_LOCK();
    m_skin = skin;
    {
        SSystem::SCriticalSectionLock lock(SSystem::g_csmutexGlobal);
        for (int32_t i = 0; i < MGLScrollBarSkin::kStateCount; ++i) {
            m_refBar[i].SetObject(skin.imgBar[i].pImage);
            m_refColumn[i].SetObject(skin.imgColumn[i].pImage);
            m_refProgress[i].SetObject(skin.imgProgress[i].pImage);
        }
    }
    RebuildImages();
}

// Zero means the natural length of the column; negative values become zero. The inner block lets
// go of the lock before RebuildImages takes it for itself.
void MGLSpriteScrollBar::SetLength(int32_t nLength) {
    {
        SCROLL_SPRITE_LOCK();
        m_nLength = std::clamp<int32_t>(nLength, 0, kScrollBarMaxCoordinate);
    }
    RebuildImages();
}

// Derives everything that depends on the skin or the length, in an order where each step uses the
// one before: sizes, track, length, images, shown state. It has to run again whenever either input
// changes.
void MGLSpriteScrollBar::RebuildImages() {
    SCROLL_SPRITE_LOCK();
    InvalidateBounds();
    DeleteMadeImages();
    const bool bHorizontal = m_skin.horizontal != 0;
    // 1. Sizes of the thumb and of the column, from every state's entry.
    MGLSize sizeColumn = {0, 0};
    m_sizeThumbMin = MGLSize{0, 0};
    // The largest size over the states is used so that thumb and track do not change size when the
    // state does. A normal thumb of 16 x 20 and a focus thumb of 18 x 20 give 18 x 20.
    for (int32_t i = 0; i < MGLScrollBarSkin::kStateCount; ++i) {
        if (MGLImageObject* p = m_refBar[i].Get()) {
            const MGLRect r = ScrollPartOf(m_skin.imgBar[i], p);
            m_sizeThumbMin.width = std::max(m_sizeThumbMin.width, ScrollHold(r.width));
            m_sizeThumbMin.height = std::max(m_sizeThumbMin.height, ScrollHold(r.height));
        }
        if (MGLImageObject* p = m_refColumn[i].Get()) {
            const MGLRect r = ScrollPartOf(m_skin.imgColumn[i], p);
            sizeColumn.width = std::max(sizeColumn.width, ScrollHold(r.width));
            sizeColumn.height = std::max(sizeColumn.height, ScrollHold(r.height));
        }
    }
    // 2. The track inside the column, the stretch rectangle.
    MGLBoundRect t = {m_skin.trackLeft, m_skin.trackTop,
                      ScrollHold(int64_t{sizeColumn.width} - m_skin.trackRight - 1),
                      ScrollHold(int64_t{sizeColumn.height} - m_skin.trackBottom - 1)};
    // Edges are inclusive, hence the - 1 above: a column 100 wide with insets of 10 gives 10 to
    // 89, a track of 80. Insets that leave nothing fall back to the whole column.
    if (t.right < t.left || t.bottom < t.top) {
        t = MGLBoundRect{0, 0, sizeColumn.width - 1, sizeColumn.height - 1};
    }
    MGLRect stretch = m_skin.rectStretch;
    // A stretch rectangle with no width or height means the whole column stretches. The sums are
    // in 64 bits so that they cannot wrap.
    if (int64_t{stretch.x} + stretch.width - 1 < stretch.x ||
        int64_t{stretch.y} + stretch.height - 1 < stretch.y) {
        stretch = MGLRect{0, 0, sizeColumn.width, sizeColumn.height};
    }
    // 3. The length.
    const int64_t L = m_nLength;
    if (L != 0) {
        if (bHorizontal) {
            // The insets are kept while the length replaces the column's own: L = 200 with left
            // and right 10 gives 10 + 200 - 10 - 10 - 1 = 189, a track of 180.
            t.right = ScrollHold(int64_t{t.left} + L - m_skin.trackLeft - m_skin.trackRight - 1);
            // A skin without a column image arrives here with a bottom of -1. The track then spans
            // the full length and is as thick as the thumb.
            if (t.right < t.left || t.bottom < t.top) {
                t = MGLBoundRect{0, 0, static_cast<int32_t>(L - 1), m_sizeThumbMin.height - 1};
            }
        } else {
            t.bottom = ScrollHold(int64_t{t.top} + L - m_skin.trackTop - m_skin.trackBottom - 1);
            if (t.right < t.left || t.bottom < t.top) {
                t = MGLBoundRect{0, 0, m_sizeThumbMin.width - 1, static_cast<int32_t>(L - 1)};
            }
        }
    }
    m_rectTrack = t;
    // With no track there is nothing to lay out. The image slots were emptied above, so the sprite
    // is left without an image and TrackLength returns 0.
    if (t.right < t.left || t.bottom < t.top) {
        InvalidateBounds();
        return;
    }
    // 4. The state images.
    for (int32_t i = 0; i < MGLScrollBarSkin::kStateCount; ++i) {
        if (MGLImageObject* p = m_refColumn[i].Get()) {
            const MGLRect part = ScrollPartOf(m_skin.imgColumn[i], p);
            const int64_t nPart = bHorizontal ? part.width : part.height;
            const int64_t nAcross = bHorizontal ? part.height : part.width;
            // A stretched column is made only up to kScrollBarMaxMadePixels;
            // a larger one shows the part as it is.
            if (L != 0 && L != nPart && nPart > 0 && nAcross > 0 &&
                L * nAcross <= kScrollBarMaxMadePixels) {
                auto* pMade = new MGLImage();
                const int32_t w = bHorizontal ? static_cast<int32_t>(L) : part.width;
                const int32_t h = bHorizontal ? part.height : static_cast<int32_t>(L);
                if (pMade->CreateImage(w, h, formatARGB, 32, 0, 1, 0) == 0) {
                    const int64_t nHead = bHorizontal ? stretch.x : stretch.y;
                    const int64_t nSpanEnd =
                        nHead + (bHorizontal ? int64_t{stretch.width} : int64_t{stretch.height});
                    const int64_t nHeadC = std::clamp<int64_t>(nHead, 0, nPart);
                    const int64_t nSpanEndC = std::clamp<int64_t>(nSpanEnd, nHeadC, nPart);
                    MGLPaintContext context;
                    if (context.AttachTargetImage(pMade, nullptr, nullptr) == 0) {
                        context.FillClearTarget(0, clearTargetColor);
                        // The middle takes what head and tail leave: with L = 200, a part of 30,
                        // head 10 and span end 20 it is 200 - 10 - 10 = 180. A length shorter than
                        // both ends makes it negative, which the callee treats as 0.
                        ScrollDrawThreeSlices(&context, p, part, bHorizontal, nHeadC, nSpanEndC,
                                              L - nHeadC - (nPart - nSpanEndC), 0.0, 0.0);
                        // The drawing is finished while the image is still the target; detaching
                        // follows.
                        context.Finish();
                        context.DetachTargetImage();
                    }
                    m_apColumn[i] = pMade;
                } else {
                    delete pMade;
                }
            } else {
                // The new reference is kept in the same slot as a made image and deleted the same
                // way.
                m_apColumn[i] = p->NewReference(m_skin.imgColumn[i].pRect, -1, 0);
            }
        }
        if (MGLImageObject* p = m_refProgress[i].Get()) {
            // Progress is not stretched in advance, because its length depends on the position;
            // DrawSpriteImage does that at each paint.
            m_apProgress[i] = p->NewReference(m_skin.imgProgress[i].pRect, -1, 0);
        }
    }
    // 5. The shown state's column as the sprite's image.
    ShowState(m_iComputed);
    InvalidateBounds();
}

void MGLSpriteScrollBar::ShowState(int32_t iState) {
    SCROLL_SPRITE_LOCK();
    // The state is stored as requested, not as resolved for the column. Progress and thumb resolve
    // it against their own entries, so a skin can have a tracking thumb without a tracking column.
    m_iShown = iState;
    const int32_t i = MGLScrollBarSkin::ResolveState(m_skin.imgColumn, iState);
    if (GetImage() != m_apColumn[i]) {
        SetImage(m_apColumn[i]);
    }
    InvalidateBounds();
}

// Settles which state wins: disabled over everything, then tracking, then the request, with normal
// raised to focus while the bar is active and has the key focus. A request for focus during a drag
// therefore still shows tracking.
void MGLSpriteScrollBar::UpdateState(int32_t nRequested) {
    int32_t s;
    if (!IsEnabled()) {
        s = MGLScrollBarSkin::stateDisabled;
    } else {
        // An enabled bar does not show the disabled state, even on request.
        s = nRequested == MGLScrollBarSkin::stateDisabled ? MGLScrollBarSkin::stateNormal
                                                          : nRequested;
        if (s == MGLScrollBarSkin::stateNormal && m_fActive && (m_flags & uiHasFocus) != 0) {
            s = MGLScrollBarSkin::stateFocus;
        }
        if (m_fTracking) {
            s = MGLScrollBarSkin::stateTracking;
        }
    }
    if (s == m_iComputed) {
        return;
    }
    m_iComputed = s;
    ShowState(s);
}

int64_t MGLSpriteScrollBar::TrackLength() const {
    const MGLBoundRect& t = m_rectTrack;
    // An empty track counts as 0, so callers do not have to deal with negative lengths.
    if (t.right < t.left || t.bottom < t.top) {
        return 0;
    }
    return m_skin.horizontal != 0 ? int64_t{t.right} - t.left + 1 : int64_t{t.bottom} - t.top + 1;
}

// A stretchable thumb shows the page as a share of the range: page 20 of 100 on a track of 180
// gives 20 * 180 / 100 = 36, but not less than the skin's thumb. The size across the axis stays
// the skin's.
MGLSize MGLSpriteScrollBar::GetThumbSize() {
    MGLSize size = m_sizeThumbMin;
    if (m_skin.barStretchable == 0 || m_nPage == 0) {
        return size;
    }
    const int64_t nTrack = TrackLength();
    int64_t n;
    if (m_nRange != 0 && m_nPage < m_nRange) {
        n = int64_t{m_nPage} * nTrack / m_nRange;
        n = std::max<int64_t>(
            n, m_skin.horizontal != 0 ? m_sizeThumbMin.width : m_sizeThumbMin.height);
    } else {
        // No range, or a page that covers it, means there is nothing to scroll, so the thumb fills
        // the track.
        n = nTrack;
    }
    (m_skin.horizontal != 0 ? size.width : size.height) = ScrollToInt32(n);
    return size;
}

MGLPoint MGLSpriteScrollBar::GetThumbPosition() {
    MGLPoint pt = {m_rectTrack.left, m_rectTrack.top};
    const int64_t nSpan = int64_t{m_nRange} - m_nPage;
    // Also keeps the division below from meeting a zero span; the thumb then rests at the start of
    // the track.
    if (nSpan <= 0) {
        return pt;
    }
    // Positions past range - page keep the thumb at the end of the track.
    const int64_t nPos = std::clamp<int64_t>(m_nPos, 0, nSpan);
    const MGLSize thumb = GetThumbSize();
    const bool bHorizontal = m_skin.horizontal != 0;
    const int64_t nFree = TrackLength() - (bHorizontal ? thumb.width : thumb.height) + 1;
    const int64_t nAt = (bHorizontal ? pt.x : pt.y) + nFree * nPos / nSpan;
    (bHorizontal ? pt.x : pt.y) = ScrollToInt32(nAt);
    return pt;
}

// Maps a point to a position. The point is where the thumb's corner should be, not the pointer
// itself: callers first subtract the grab offset or half a thumb. The result can lie outside the
// range, and SetScrollPos limits it.
int32_t MGLSpriteScrollBar::PositionFromPoint(double x, double y) {
    const int64_t nSpan = int64_t{m_nRange} - m_nPage;
    if (nSpan <= 0) {
        return 0;
    }
    const bool bHorizontal = m_skin.horizontal != 0;
    double c = bHorizontal ? x : y;
    if (!std::isfinite(c)) {
        return 0;
    }
    // Bounds the products below so that they fit 64 bits: 1e9 times a span of about 2^32 is
    // roughly 4.3e18, under the limit of 9.2e18.
    c = std::clamp(c, -1e9, 1e9);
    const int64_t nTrack = TrackLength();
    const MGLSize thumb = GetThumbSize();
    const int64_t nThumb = bHorizontal ? thumb.width : thumb.height;
    const int32_t iState = m_iShown;
    MGLImageObject* pProgress =
        iState >= 0 && iState < MGLScrollBarSkin::kStateCount ? m_apProgress[iState] : nullptr;
    if (pProgress != nullptr && m_skin.progressStretchable != 0) {
        const MGLSize sizeProgress = pProgress->GetImageSize();
        const int64_t s = bHorizontal ? m_skin.rectProgressStretch.x : m_skin.rectProgressStretch.y;
        // The distance over which the progress edge moves: stretch 10, track 180, thumb 36 and
        // image 30 give 10 + 144 - 30 = 124.
        const int64_t r = (bHorizontal ? int64_t{m_skin.rectProgressStretch.width}
                                       : int64_t{m_skin.rectProgressStretch.height}) +
                          (nTrack - nThumb) -
                          (bHorizontal ? sizeProgress.width : sizeProgress.height);
        if (c < double(s)) {
            return 0;
        }
        if (c > double(s + r)) {
            return ScrollToInt32(nSpan);
        }
        // Keeps the division from meeting zero; points before s or beyond s + r have already
        // returned.
        if (r <= 0) {
            return 0;
        }
        // Adding half the divisor rounds to the nearest position. With s = 10, r = 124 and a span
        // of 80, c = 72 gives (62 * 80 + 62) / 124 = 40.
        const int64_t n = static_cast<int64_t>((c - double(s)) * double(nSpan)) + r / 2;
        return ScrollToInt32(n / r);
    }
    const int64_t nFree = nTrack - nThumb;
    // A thumb as long as the track has no room to move, and the division below would have no
    // divisor.
    if (nFree <= 0) {
        return 0;
    }
    const int64_t nStart = bHorizontal ? m_rectTrack.left : m_rectTrack.top;
    // Rounds to nearest by adding half the free length. With start 10, free 144 and span 80, c =
    // 83 gives 73 * 80 + 72 = 5912, and 5912 / 144 = 41.
    const double v = (c - double(nStart)) * double(nSpan) + double(nFree / 2);
    const int64_t n = static_cast<int64_t>(std::trunc(v));
    return ScrollToInt32(n / nFree);
}

// Offers the event to the listener first; a true answer ends it there. Otherwise the parent gets a
// command, provided the bar has an id to be known by. The position sent is the current one, so
// callers must store the new value before calling.
void MGLSpriteScrollBar::Notify(int32_t nCode) {
    MGLSpriteScrollListener* pListener = m_refListener.Get();
    if (pListener != nullptr && pListener->OnScroll(this, nCode)) {
        return;
    }
    if (m_id.IsEmpty()) {
        return;
    }
    if (MGLSprite* pParent = GetParent()) {
        pParent->OnCommand(m_id, m_nPos, nCode, 0, nCode == 0);
    }
}

// ------------------------------------------------------------ scroll values

int32_t MGLSpriteScrollBar::GetScrollPos(int32_t) {
    return m_nPos;
}

void MGLSpriteScrollBar::SetScrollPos(int32_t nPos, int32_t) {
    SCROLL_SPRITE_LOCK();
    // The limit is the full range, not range less page: with range 100 and page 20 a position of
    // 90 is kept, and the thumb merely rests at its end.
    int32_t n = nPos < 0 ? 0 : std::min(nPos, m_nRange);
    // A negative range would otherwise let the minimum above return a negative position.
    n = std::max(n, 0);
    if (n != m_nPos) {
        m_nPos = n;
        InvalidateBounds();
    }
}

int32_t MGLSpriteScrollBar::GetScrollRange(int32_t) {
    return m_nRange;
}

// The position is not adjusted to the new range here; painting and GetThumbPosition limit it for
// themselves, and the next SetScrollPos stores a limited value.
void MGLSpriteScrollBar::SetScrollRange(int32_t nRange, int32_t) {
    SCROLL_SPRITE_LOCK();
    m_nRange = nRange;
    InvalidateBounds();
}

int32_t MGLSpriteScrollBar::GetScrollPageSize(int32_t) {
    return m_nPage;
}

void MGLSpriteScrollBar::SetScrollPageSize(int32_t nSize, int32_t) {
    SCROLL_SPRITE_LOCK();
    m_nPage = nSize;
    InvalidateBounds();
}

int MGLSpriteScrollBar::ParseSkinElement(SSystem::SXMLDocument* pElement, void* pContext) {
    if (pElement != nullptr && pElement->GetTag().CompareText(u"bar") == 0) {
        SCROLL_SPRITE_LOCK();
        // Stored directly because SetScrollPos would limit the position by the old range, which is
        // not replaced until the next statement.
        m_nPos = ScrollToInt32(pElement->GetAttributeNumber(u"pos", m_nPos));
        m_nRange = ScrollToInt32(pElement->GetAttributeNumber(u"range", m_nRange));
        InvalidateBounds();
        return 0;
    }
    return MGLSprite::ParseSkinElement(pElement, pContext);
}

// ------------------------------------------------------------ paint and hits

void MGLSpriteScrollBar::DrawSpriteImage(MGLPaintContextInterface* pContext,
                                         const MGLPaintParam& param, MGLImageObject* pImage) {
    if (pContext == nullptr) {
        return;
    }
    if (pImage != nullptr) {
        pContext->DrawImage(param, pImage, nullptr);
    }
    const MGLBoundRect& t = m_rectTrack;
    if (t.right < t.left || t.bottom < t.top) {
        return;
    }
    double xPaint = param.ptPaint.x;
    double yPaint = param.ptPaint.y;
    // Dividing keeps the fraction that a shift would lose: 98304 becomes 1.5.
    if ((param.nFlags & paintFixedPosition) != 0) {
        xPaint /= 65536.0;
        yPaint /= 65536.0;
    }
    // The paint origin is folded into the translation, so that the code below can draw in the
    // sprite's own coordinates, the ones the track is stored in.
    MGLAffine a = param.pAffine != nullptr ? *param.pAffine : MGLAffine();
    a.m4 = static_cast<float>(a.m4 + xPaint);
    a.m5 = static_cast<float>(a.m5 + yPaint);
    // The early returns are all above this point; one added between here and the pop at the end
    // would leave the transformation on the context.
    pContext->PushTransformation();
    pContext->AddTransformation(a, param.nTransparency);
    const bool bHorizontal = m_skin.horizontal != 0;
    const int32_t iState = m_iShown >= 0 && m_iShown < MGLScrollBarSkin::kStateCount ? m_iShown : 0;
    const int64_t nTrack = TrackLength();
    const int64_t nSpan = int64_t{m_nRange} - m_nPage;
    // Positions past range - page draw the progress full.
    const bool bFull = nSpan > 0 && m_nPos > nSpan;
    const int64_t nPos = std::max<int64_t>(m_nPos, 0);
    // 2. Progress.
    const int32_t iProgress = MGLScrollBarSkin::ResolveState(m_skin.imgProgress, iState);
    if (MGLImageObject* pProgress = m_apProgress[iProgress]) {
        const MGLSize size = pProgress->GetImageSize();
        const MGLRect whole = {0, 0, size.width, size.height};
        const int64_t nImage = bHorizontal ? size.width : size.height;
        // Without a range there is no share to show, and the divisions by the range below must not
        // run. The strip is painted at its own size from the start of the track.
        if (m_nRange <= 0) {
            ScrollDrawPart(pContext, pProgress, whole, t.left, t.top, size.width, size.height, 0);
        } else if (m_skin.progressStretchable == 0) {
            // Without a stretch area, a leading piece of the strip is scaled over the filled part
            // of the track. With track 180, image 90, range 100, page 0 and position 40, source 36
            // is drawn over 72.
            const int64_t nFilled =
                nSpan <= 0 || bFull ? nTrack : nTrack * std::min(nPos, nSpan) / nSpan;
            const int64_t nSource =
                bFull ? nImage : std::min<int64_t>(nImage * nPos / m_nRange, nImage);
            const MGLRect clip = ScrollSlice(whole, bHorizontal, 0, nSource);
            if (bHorizontal) {
                ScrollDrawPart(pContext, pProgress, clip, t.left, t.top, double(nFilled),
                               size.height, 0);
            } else {
                ScrollDrawPart(pContext, pProgress, clip, t.left, t.top, size.width,
                               double(nFilled), 0);
            }
        } else {
            const MGLRect& ps = m_skin.rectProgressStretch;
            const int64_t nHead = bHorizontal ? ps.x : ps.y;
            const int64_t nStretch = bHorizontal ? ps.width : ps.height;
            const int64_t nUse = bFull ? m_nRange : std::min<int64_t>(nPos, m_nRange);
            // Head and tail keep their size and the middle grows with the position. With stretch
            // 10, track 180 and image 30 it reaches 160 at the full range, which with 20 for both
            // ends fills the track; at 40 of 100 it is 64.
            const int64_t nMiddle = (nStretch + nTrack - nImage) * nUse / m_nRange;
            ScrollDrawThreeSlices(pContext, pProgress, whole, bHorizontal, nHead, nHead + nStretch,
                                  nMiddle, t.left, t.top);
        }
    }
    // 3. The thumb.
    const int32_t iBar = MGLScrollBarSkin::ResolveState(m_skin.imgBar, iState);
    if (MGLImageObject* pBar = m_refBar[iBar].Get()) {
        const MGLSize thumb = GetThumbSize();
        const MGLPoint pt = GetThumbPosition();
        // The thumb is scaled from its source image at paint time, so a change of page or range
        // needs no rebuild.
        const MGLRect part = ScrollPartOf(m_skin.imgBar[iBar], pBar);
        ScrollDrawPart(pContext, pBar, part, pt.x, pt.y, thumb.width, thumb.height, 0);
    }
    pContext->PopTransformation();
}

bool MGLSpriteScrollBar::GetBounds(MGLBoundRect* pRect) {
    // The track is joined to the base bounds because a bar without a column image has no image to
    // give it an extent. The track is converted to the parent's space before the two are compared.
    bool bHave = MGLSprite::GetBounds(pRect);
    MGLBoundRect r = m_rectTrack;
    if (r.right >= r.left && r.bottom >= r.top && LocalRectToParent(&r)) {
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

bool MGLSpriteScrollBar::IsHit(double x, double y) {
    const MGLBoundRect& t = m_rectTrack;
    // Both edges are inclusive, as the track stores them, and an empty track is hit by nothing.
    // Parts of the column outside the track do not count.
    return x >= t.left && x <= t.right && y >= t.top && y <= t.bottom;
}

bool MGLSpriteScrollBar::ClaimsPoint(double x, double y) {
    return IsHit(x, y);
}

void MGLSpriteScrollBar::SetEnable(bool bEnable) {
    MGLSprite::SetEnable(bEnable);
    ShowState(m_iComputed);
}

// ------------------------------------------------------------ input

void MGLSpriteScrollBar::OnCaptureChanged() {
    // Once cleared, further mouse moves no longer drag. This path sends no end notification;
    // OnLButtonUp sends its own.
    m_fTracking = false;
    ShowState(m_iComputed);
}

void MGLSpriteScrollBar::OnSetFocus() {
    // Together with the key focus flag this lets UpdateState raise normal to focus.
    m_fActive = true;
    ShowState(m_iComputed);
}

void MGLSpriteScrollBar::OnKillFocus() {
    MGLSprite::OnKillFocus();
    m_fActive = false;
    ShowState(m_iComputed);
}

bool MGLSpriteScrollBar::OnMouseMove(double x, double y, uint64_t nFlags) {
    const bool bMouse = ScrollPointerIndex(nFlags) == 0;
    if (m_fTracking && bMouse) {
        // Subtracting the grab offset keeps the thumb under the spot where it was seized. Grabbed
        // 8 pixels in, a pointer at 100 asks for a thumb at 92.
        SetScrollPos(PositionFromPoint(x - m_ptGrab.x, y - m_ptGrab.y), 0);
        Notify(MGLSpriteScrollListener::scrollTrack);
        return true;
    }
    if (IsEnabled() && bMouse) {
        UpdateState(MGLScrollBarSkin::stateFocus);
    }
    return MGLSprite::OnMouseMove(x, y, nFlags);
}

void MGLSpriteScrollBar::OnMouseLeave(uint64_t nFlags) {
    if (ScrollPointerIndex(nFlags) == 0) {
        // Both flags are cleared before the update; otherwise UpdateState could turn the requested
        // normal state back into focus or tracking.
        m_fActive = false;
        m_fTracking = false;
        UpdateState(MGLScrollBarSkin::stateNormal);
    }
    MGLSprite::OnMouseLeave(nFlags);
}

bool MGLSpriteScrollBar::OnLButtonDown(double x, double y, uint64_t nFlags) {
    // Focus is requested before the enabled and pointer tests, so it does not depend on the press
    // being used.
    if ((m_flags & uiTabStop) != 0) {
        SetKeyFocus();
    }
    if (!IsEnabled() || ScrollPointerIndex(nFlags) != 0) {
        return false;
    }
    const MGLPoint pt = GetThumbPosition();
    const MGLSize thumb = GetThumbSize();
    // The far edges are exclusive, so a thumb of zero size cannot be grabbed and falls to the
    // other branch.
    if (x >= pt.x && y >= pt.y && x < double(pt.x) + thumb.width &&
        y < double(pt.y) + thumb.height) {
        m_ptGrab = MGLRealPoint{x - pt.x, y - pt.y};
    } else {
        // A press beside the thumb centres the thumb on the point, by taking off half its size.
        SetScrollPos(PositionFromPoint(x - thumb.width / 2.0, y - thumb.height / 2.0), 0);
        // With a visible thumb the press is a single jump and no drag begins. A bar with an empty
        // thumb goes on to track from this point with no grab offset, which lets a bar showing
        // only progress be dragged.
        if (thumb.width != 0 && thumb.height != 0) {
            Notify(MGLSpriteScrollListener::scrollJump);
            return true;
        }
        m_ptGrab = MGLRealPoint{0.0, 0.0};
    }
    m_fTracking = true;
    SetMouseCapture();
    UpdateState(MGLScrollBarSkin::stateTracking);
    Notify(MGLSpriteScrollListener::scrollBeginTrack);
    return true;
}

bool MGLSpriteScrollBar::OnLButtonUp(double, double, uint64_t nFlags) {
    if (m_fTracking && ScrollPointerIndex(nFlags) == 0) {
        // Cleared before UpdateState, which would otherwise force the tracking state again.
        m_fTracking = false;
        ReleaseMouseCapture();
        UpdateState(MGLScrollBarSkin::stateFocus);
        Notify(MGLSpriteScrollListener::scrollEndTrack);
    }
    return true;
}

// About one track pixel's worth of range, and at least 1 so that a short range still moves: range
// 1000 on a track of 180 gives 5.
int64_t MGLSpriteScrollBar::ScrollStep() const {
    const int64_t nTrack = TrackLength();
    if (nTrack <= 0) {
        return 1;
    }
    return std::max<int64_t>(int64_t{m_nRange} / nTrack, 1);
}

bool MGLSpriteScrollBar::OnMouseWheel(int32_t nDelta, double x, double y, uint64_t nFlags) {
    MGLSprite::OnMouseWheel(nDelta, x, y, nFlags);
    if (!IsEnabled()) {
        return false;
    }
    // A delta of 256 is one step: 512 with a step of 5 moves by 10. The product is in 64 bits and
    // saturated before it is stored.
    const int64_t nPos = int64_t{m_nPos} + int64_t{nDelta} * ScrollStep() / 256;
    SetScrollPos(ScrollToInt32(nPos), 0);
    Notify(nDelta < 0 ? MGLSpriteScrollListener::scrollStepDown
                      : MGLSpriteScrollListener::scrollStepUp);
    return true;
}

bool MGLSpriteScrollBar::OnKeyDown(uint64_t nKeyCode, uint64_t nKeyFlags) {
    const bool bHorizontal = m_skin.horizontal != 0;
    const uint64_t nLess = bHorizontal ? kScrollKeyLeft : kScrollKeyUp;
    const uint64_t nMore = bHorizontal ? kScrollKeyRight : kScrollKeyDown;
    // Arrow keys across the bar's axis are passed on, so that they stay available to the base
    // class.
    if (nKeyCode != nLess && nKeyCode != nMore) {
        return MGLSprite::OnKeyDown(nKeyCode, nKeyFlags);
    }
    // Set before the update, so that the normal state asked for becomes focus when the bar has the
    // key focus.
    m_fActive = true;
    UpdateState(MGLScrollBarSkin::stateNormal);
    const int64_t nStep = ScrollStep();
    const bool bLess = nKeyCode == nLess;
    SetScrollPos(ScrollToInt32(int64_t{m_nPos} + (bLess ? -nStep : nStep)), 0);
    // The codes follow the value, not the direction on screen: Left or Up lowers the position and
    // reports scrollStepDown.
    Notify(bLess ? MGLSpriteScrollListener::scrollStepDown : MGLSpriteScrollListener::scrollStepUp);
    return true;
}

#undef SCROLL_SPRITE_LOCK

}  // namespace MirelGL
