// Hit testing, mouse and key dispatch, focus navigation, commands and the
// skin commands of the base sprite.
#include <cmath>
#include <cstdint>

#include "common/sprite/mglx_sprite.h"
#include "common/image/mgl_image_buffer.h"
#include "common/system/s_xml_document.h"

namespace MirelGL {

namespace {

// Pointer flag of events that must not reach listeners.
constexpr uint64_t kInputNoListeners = 0x10000000;
// Key flag of Shift.
constexpr uint64_t kInputShift = 0x100000;
// Cost at and above which a candidate never wins the arrow navigation.
constexpr double kInputMaxCost = 100000.0;

// The hover entry of a pointer: bits 0 to 15 of the flags (the window's
// touch index).
uint32_t InputPointerIndex(uint64_t nFlags) {
    return static_cast<uint32_t>(nFlags & 0xFFFF);
}

// The unsigned cast makes one comparison cover both ends: 0 to 255 can be hit, while 256 and a
// negative value such as -1, which turns into a huge number, cannot.
bool InputTransparentToHits(uint64_t nFlags, bool bVisible, int32_t nTransparency) {
    return (nFlags & MGLSprite::uiTransparentToHits) != 0 || !bVisible ||
           static_cast<uint32_t>(nTransparency) >= 256;
}

}  // namespace

#define INPUT_SPRITE_LOCK() MGLSpriteLockScope inputLock_(this, __LINE__)

// ------------------------------------------------------------ hit testing

MGLSprite* MGLSprite::HitTestChild(MGLRealPoint* pPoint) {
    // Children are tried from index 0 up and the first hit wins, so a lower index takes the
    // pointer from a higher one.
    for (uint32_t i = 0; i < m_children.GetLength(); ++i) {
        MGLSprite* pChild = m_children.Get<MGLSprite>(i);
        // Skipped children never reach the group test below, so a hidden group end does not block
        // the siblings after it.
        if (pChild == nullptr || InputTransparentToHits(pChild->m_flags, pChild->m_visible,
                                                        pChild->m_param.nTransparency)) {
            continue;
        }
        // Each child gets a fresh copy, so a miss leaves the caller's point in this sprite's
        // coordinates; only a hit writes the child's coordinates back.
        MGLRealPoint q = *pPoint;
        pChild->ParentToLocal(&q);
        if (pChild->IsHit(q.x, q.y)) {
            *pPoint = q;
            return pChild;
        }
        // The end of a modal group stops the search. With the flag on child 1, a point that lies
        // only over child 2 finds nothing.
        if ((pChild->m_flags & uiGroupLast) != 0) {
            return nullptr;
        }
    }
    return nullptr;
}

// Tries the cheap test first: the clickable rectangle, then the drawer or the image's pixels, then
// the children. A sprite with no picture of its own is thus still hit wherever one of its children
// is.
bool MGLSprite::IsHit(double x, double y) {
    if (InputTransparentToHits(m_flags, m_visible, m_param.nTransparency)) {
        return false;
    }
    const MGLRect& r = m_rectClickable;
    // Written as a difference in doubles, so that a large position plus width cannot overflow an
    // int32_t. With x 10 and width 5, the points from 10 up to but not including 15 count.
    if (x >= r.x && y >= r.y && x - r.x < r.width && y - r.y < r.height) {
        return true;
    }
    MGLImageObject* pImage = m_refImage.Get();
    // A drawer replaces the pixel test altogether: when it reports a miss, the image is not
    // consulted and the children decide.
    if (m_drawer != nullptr) {
        if (m_drawer->HitTest(pImage, x, y)) {
            return true;
        }
    } else if (pImage != nullptr) {
        if (HitTestImagePixel(pImage, x, y, false)) {
            return true;
        }
        // Without a drawer the image also bounds the children: a point outside it is a miss even
        // where a child reaches beyond the edge.
        const MGLSize size = pImage->GetImageSize();
        if (x > size.width || y > size.height || x < 0 || y < 0) {
            return false;
        }
    }
    MGLRealPoint p = {x, y};
    return HitTestChild(&p) != nullptr;
}

bool MGLSprite::HitTestImagePixel(MGLImageObject* pImage, double x, double y, bool bMask) {
    return mglHitTestImagePixel(pImage, x, y, 8, bMask);
}

// Only descends to the child under the point. A sprite with no child there answers false, so a
// true answer has to come from an override further down; ClaimsPoint works the same way.
bool MGLSprite::IsDragTargetAt(double x, double y) {
    MGLRealPoint p = {x, y};
    MGLSprite* pChild = HitTestChild(&p);
    return pChild != nullptr && pChild->IsDragTargetAt(p.x, p.y);
}

bool MGLSprite::ClaimsPoint(double x, double y) {
    MGLRealPoint p = {x, y};
    MGLSprite* pChild = HitTestChild(&p);
    return pChild != nullptr && pChild->ClaimsPoint(p.x, p.y);
}

int MGLSprite::SetItemImage(const char16_t*, const SSystem::SString&) {
    return 0;
}

// ------------------------------------------------------------ mouse

MGLSprite* MGLSprite::FindMouseTarget(MGLRealPoint* pPoint, double x, double y, uint64_t nFlags) {
    // Picks the child that gets a pointer event, writes the point in that child's coordinates and
    // keeps the hover entry up to date. It is therefore more than a query: calling it can send
    // OnMouseLeave.
    const uint32_t i = InputPointerIndex(nFlags);
    MGLSprite* pPrevious = m_hover.Get<MGLSprite>(i);
    *pPoint = MGLRealPoint{x, y};
    MGLSprite* pTarget;
    // While a child holds the capture, it receives the events wherever the pointer is, and the
    // hover entry stays as it was, so no leave is sent.
    if (MGLSprite* pCapture = m_refCapture.Get()) {
        pCapture->ParentToLocal(pPoint);
        pTarget = pCapture;
    } else {
        pTarget = HitTestChild(pPoint);
        if (pPrevious != nullptr && pPrevious != pTarget) {
            pPrevious->OnMouseLeave(nFlags);
        }
        // Pads the list with empty entries up to this pointer's index. For pointer 2 and an empty
        // list, three entries are added. If adding fails, the length check below keeps the entry
        // from being written.
        while (m_hover.GetLength() <= i) {
            if (m_hover.AddShared(nullptr) < 0) {
                break;
            }
        }
        if (i < m_hover.GetLength() && m_hover.Get<MGLSprite>(i) != pTarget) {
            // Replaces the entry in place, so the indices of the other pointers do not shift. A
            // null target is stored too, which records that the pointer is over no child.
            m_hover.RemoveAt(i);
            m_hover.InsertShared(i, pTarget);
        }
    }
    // Tested after the hover update, so a disabled child is still tracked and later told of the
    // leave, but gets no event. Nor does a sibling behind it, because the hit test has already
    // settled on this child.
    if (pTarget != nullptr && (pTarget->m_flags & uiDisabled) != 0) {
        return nullptr;
    }
    return pTarget;
}

// Unlike the button and wheel events, a move that the listener has handled still goes on to the
// child, so hover tracking below does not depend on the listeners.
bool MGLSprite::OnMouseMove(double x, double y, uint64_t nFlags) {
    bool bHandled = false;
    MGLSpriteMouseListener* pListener = m_refMouseListener.Get();
    if (pListener != nullptr && (nFlags & kInputNoListeners) == 0) {
        bHandled = pListener->OnMouseMove(this, x, y, nFlags);
    }
    MGLRealPoint p;
    MGLSprite* pTarget = FindMouseTarget(&p, x, y, nFlags);
    if (pTarget == nullptr) {
        return bHandled;
    }
    // The child's call stands first in the ||, so it runs even when bHandled is already true.
    return pTarget->OnMouseMove(p.x, p.y, nFlags) || bHandled;
}

void MGLSprite::OnMouseLeave(uint64_t nFlags) {
    MGLSpriteMouseListener* pListener = m_refMouseListener.Get();
    if (pListener != nullptr && (nFlags & kInputNoListeners) == 0) {
        pListener->OnMouseLeave(this, nFlags);
    }
    // Passes the leave down the hover chain of the same pointer, so nested children hear of it as
    // well.
    if (MGLSprite* pHover = m_hover.Get<MGLSprite>(InputPointerIndex(nFlags))) {
        pHover->OnMouseLeave(nFlags);
    }
}

// Follows the same walk as a move, hover update included. The base answers null when no child is
// under the point, so a cursor has to come from an override.
void* MGLSprite::GetCursorAt(double x, double y, uint64_t nFlags) {
    MGLRealPoint p;
    MGLSprite* pTarget = FindMouseTarget(&p, x, y, nFlags);
    return pTarget != nullptr ? pTarget->GetCursorAt(p.x, p.y, nFlags) : nullptr;
}

bool MGLSprite::OnMouseWheel(int32_t nDelta, double x, double y, uint64_t nFlags) {
    MGLSpriteMouseListener* pListener = m_refMouseListener.Get();
    if (pListener != nullptr && (nFlags & kInputNoListeners) == 0 &&
        pListener->OnMouseWheel(this, nDelta, x, y, nFlags)) {
        return true;
    }
    MGLRealPoint p;
    MGLSprite* pTarget = FindMouseTarget(&p, x, y, nFlags);
    // The flag is read from the child about to receive the event, not from this sprite. A child
    // with the wheel switched off ends the walk, and its own listener is not asked either.
    if (pTarget == nullptr || (pTarget->m_flags & uiWheelInputOff) != 0) {
        return false;
    }
    return pTarget->OnMouseWheel(nDelta, p.x, p.y, nFlags);
}

namespace {

enum InputButtonEvent { inputDown, inputUp, inputDblClk };

}  // namespace

// The shared walk of the three button events.
static bool InputDispatchButton(MGLSprite* pSprite, MGLSpriteMouseListener* pListener, double x,
                                double y, uint64_t nFlags, InputButtonEvent kind) {
    // Offers the event in a fixed order: the listener, the sprite's own handler for that button,
    // the child under the pointer, and last the listener's After call. The first true ends the
    // walk, so the After call runs only when nobody took the event.
    const bool bListeners = pListener != nullptr && (nFlags & kInputNoListeners) == 0;
    if (bListeners) {
        const bool bHandled = kind == inputDown ? pListener->OnButtonDown(pSprite, x, y, nFlags)
                              : kind == inputUp ? pListener->OnButtonUp(pSprite, x, y, nFlags)
                                                : pListener->OnButtonDblClk(pSprite, x, y, nFlags);
        if (bHandled) {
            return true;
        }
    }
    bool bOwn = false;
    // A container's own handler comes before its children and can take the event from them by
    // returning true. Other button numbers have no handler here but still go on to the child and
    // the listener.
    switch (mglPointerButton(nFlags)) {
        case 0:
            bOwn = kind == inputDown ? pSprite->OnLButtonDown(x, y, nFlags)
                   : kind == inputUp ? pSprite->OnLButtonUp(x, y, nFlags)
                                     : pSprite->OnLButtonDblClk(x, y, nFlags);
            break;
        case 1:
            bOwn = kind == inputDown ? pSprite->OnRButtonDown(x, y, nFlags)
                   : kind == inputUp ? pSprite->OnRButtonUp(x, y, nFlags)
                                     : pSprite->OnRButtonDblClk(x, y, nFlags);
            break;
        case 2:
            bOwn = kind == inputDown ? pSprite->OnMButtonDown(x, y, nFlags)
                   : kind == inputUp ? pSprite->OnMButtonUp(x, y, nFlags)
                                     : pSprite->OnMButtonDblClk(x, y, nFlags);
            break;
        default:
            break;
    }
    if (bOwn) {
        return true;
    }
    MGLRealPoint p;
    if (MGLSprite* pTarget = pSprite->FindMouseTarget(&p, x, y, nFlags)) {
        const bool bChild = kind == inputDown ? pTarget->OnButtonDown(p.x, p.y, nFlags)
                            : kind == inputUp ? pTarget->OnButtonUp(p.x, p.y, nFlags)
                                              : pTarget->OnButtonDblClk(p.x, p.y, nFlags);
        if (bChild) {
            return true;
        }
    }
    if (!bListeners) {
        return false;
    }
    return kind == inputDown ? pListener->AfterButtonDown(pSprite, x, y, nFlags)
           : kind == inputUp ? pListener->AfterButtonUp(pSprite, x, y, nFlags)
                             : pListener->AfterButtonDblClk(pSprite, x, y, nFlags);
}

bool MGLSprite::OnButtonDown(double x, double y, uint64_t nFlags) {
    return InputDispatchButton(this, m_refMouseListener.Get(), x, y, nFlags, inputDown);
}
bool MGLSprite::OnButtonUp(double x, double y, uint64_t nFlags) {
    return InputDispatchButton(this, m_refMouseListener.Get(), x, y, nFlags, inputUp);
}
bool MGLSprite::OnButtonDblClk(double x, double y, uint64_t nFlags) {
    return InputDispatchButton(this, m_refMouseListener.Get(), x, y, nFlags, inputDblClk);
}

bool MGLSprite::OnLButtonDown(double, double, uint64_t) {
    // Takes the focus but returns false, so the press still travels to the child. The child's
    // handler runs later, so with nested tab stops the innermost one ends up with the focus.
    if ((m_flags & uiTabStop) != 0) {
        SetKeyFocus();
    }
    return false;
}
bool MGLSprite::OnLButtonUp(double, double, uint64_t) {
    return false;
}
bool MGLSprite::OnLButtonDblClk(double, double, uint64_t) {
    return false;
}
bool MGLSprite::OnRButtonDown(double, double, uint64_t) {
    return false;
}
bool MGLSprite::OnRButtonUp(double, double, uint64_t) {
    return false;
}
bool MGLSprite::OnRButtonDblClk(double, double, uint64_t) {
    return false;
}
bool MGLSprite::OnMButtonDown(double, double, uint64_t) {
    return false;
}
bool MGLSprite::OnMButtonUp(double, double, uint64_t) {
    return false;
}
bool MGLSprite::OnMButtonDblClk(double, double, uint64_t) {
    return false;
}

// Marks the whole path up to the root: for a button in a panel, the panel's m_refCapture points at
// the button and the root's at the panel. FindMouseTarget needs each of these links, because it
// follows one per level.
int MGLSprite::SetMouseCapture() {
    MGLSprite* pParent = GetParent();
    if (pParent == nullptr) {
        return 1;
    }
    {
        MGLSpriteLockScope parentLock(pParent, __LINE__);
        MGLSprite* pOld = pParent->m_refCapture.Get();
        // The previous holder is told before it is replaced; capturing again with the same sprite
        // sends no notice.
        if (pOld != nullptr && pOld != this) {
            pOld->OnCaptureChanged();
        }
        pParent->m_refCapture.SetObject(this);
    }
    // Called after the inner scope has ended, so this level's parent lock is released before the
    // climb goes on.
    return pParent->SetMouseCapture();
}

int MGLSprite::ReleaseMouseCapture() {
    MGLSprite* pParent = GetParent();
    if (pParent == nullptr) {
        return 1;
    }
    {
        MGLSpriteLockScope parentLock(pParent, __LINE__);
        // Clears only a link that still points at this sprite, so a capture taken meanwhile by a
        // sibling survives. The climb continues either way.
        if (pParent->m_refCapture.Get() == this) {
            OnCaptureChanged();
            pParent->m_refCapture.SetTarget(nullptr);
        }
    }
    return pParent->ReleaseMouseCapture();
}

void MGLSprite::OnCaptureChanged() {}

// ------------------------------------------------------------ keys and focus

int MGLSprite::SetKeyFocus() {
    // Links the focus path upwards as SetMouseCapture does for the capture, one m_refFocus per
    // level. A sprite without uiTabStop leaves its parent's reference alone but still passes the
    // call up.
    MGLSprite* pParent = GetParent();
    if (pParent == nullptr) {
        return 1;
    }
    if ((m_flags & uiTabStop) != 0) {
        MGLSpriteLockScope parentLock(pParent, __LINE__);
        MGLSprite* pOld = pParent->m_refFocus.Get();
        if (pOld != nullptr && pOld != this) {
            // Clears the flags and links of the whole old branch before the reference moves, so
            // two siblings do not both carry uiHasFocus.
            pOld->OnKillFocus();
        }
        pParent->m_refFocus.SetObject(this);
        // The parent already points here when the hook runs, but uiHasFocus is set only
        // afterwards, so an override cannot rely on the flag yet.
        OnSetFocus();
        m_flags |= uiHasFocus;
    }
    return pParent->SetKeyFocus();
}

int MGLSprite::KillKeyFocus() {
    MGLSprite* pParent = GetParent();
    if (pParent == nullptr) {
        return 1;
    }
    {
        MGLSpriteLockScope parentLock(pParent, __LINE__);
        // A level whose focus has already moved to another child is left untouched, while the
        // climb goes on to the ancestors.
        if (pParent->m_refFocus.Get() == this) {
            OnKillFocus();
            pParent->m_refFocus.SetTarget(nullptr);
            OnKillFocus();
        }
    }
    return pParent->KillKeyFocus();
}

void MGLSprite::OnSetFocus() {}

void MGLSprite::OnKillFocus() {
    INPUT_SPRITE_LOCK();
    // Goes down first, so the innermost focused sprite is told before its containers and while the
    // links to it still exist.
    if (MGLSprite* pFocus = m_refFocus.Get()) {
        pFocus->OnKillFocus();
    }
    // Widened before the inversion, so the mask spans all 64 bits and clears no flag but this one.
    m_flags &= ~static_cast<uint64_t>(uiHasFocus);
    m_refFocus.SetTarget(nullptr);
}

bool MGLSprite::OnKeyDown(uint64_t nKeyCode, uint64_t nKeyFlags) {
    // The listener comes first, then the focused child, and this sprite's own navigation last, so
    // a control that needs Tab or the arrow keys for itself can take them by returning true.
    if (MGLSpriteKeyListener* pListener = m_refKeyListener.Get()) {
        if (pListener->OnKeyDown(this, nKeyCode, nKeyFlags)) {
            return true;
        }
    }
    if (MGLSprite* pFocus = m_refFocus.Get()) {
        if (pFocus->OnKeyDown(nKeyCode, nKeyFlags)) {
            return true;
        }
    }
    if ((m_flags & uiNoKeyNavigation) != 0) {
        return false;
    }
    switch (nKeyCode) {
        case 0x09:
            if ((nKeyFlags & kInputShift) != 0) {
                FocusPrevious();
            } else {
                FocusNext();
            }
            break;
        case 0x25:
            // The four direction keys become unit vectors; FindNearestFocusable relies on the
            // length of 1 to measure its distances in plain coordinates.
            MoveFocus(MGLRealPoint{-1.0, 0.0});
            break;
        case 0x26:
            MoveFocus(MGLRealPoint{0.0, -1.0});
            break;
        case 0x27:
            MoveFocus(MGLRealPoint{1.0, 0.0});
            break;
        case 0x28:
            MoveFocus(MGLRealPoint{0.0, 1.0});
            break;
        default:
            break;
    }
    return false;
}

// Goes to the listener and then down the focus chain, without navigation, so a key that moved the
// focus on its way down is released at the newly focused sprite. OnChar and the composition events
// are passed on in the same way.
bool MGLSprite::OnKeyUp(uint64_t nKeyCode, uint64_t nKeyFlags) {
    MGLSpriteKeyListener* pListener = m_refKeyListener.Get();
    if (pListener != nullptr && pListener->OnKeyUp(this, nKeyCode, nKeyFlags)) {
        return true;
    }
    MGLSprite* pFocus = m_refFocus.Get();
    return pFocus != nullptr && pFocus->OnKeyUp(nKeyCode, nKeyFlags);
}

bool MGLSprite::OnChar(char16_t wch) {
    MGLSpriteKeyListener* pListener = m_refKeyListener.Get();
    if (pListener != nullptr && pListener->OnChar(this, wch)) {
        return true;
    }
    MGLSprite* pFocus = m_refFocus.Get();
    return pFocus != nullptr && pFocus->OnChar(wch);
}

bool MGLSprite::OnEndComposition() {
    MGLSpriteKeyListener* pListener = m_refKeyListener.Get();
    if (pListener != nullptr && pListener->OnEndComposition(this)) {
        return true;
    }
    MGLSprite* pFocus = m_refFocus.Get();
    return pFocus != nullptr && pFocus->OnEndComposition();
}

bool MGLSprite::OnCompositionString(const MGLImeComposition* pComposition) {
    MGLSpriteKeyListener* pListener = m_refKeyListener.Get();
    if (pListener != nullptr && pListener->OnCompositionString(this, pComposition)) {
        return true;
    }
    MGLSprite* pFocus = m_refFocus.Get();
    return pFocus != nullptr && pFocus->OnCompositionString(pComposition);
}

bool MGLSprite::OnStartComposition(MGLImeCompositionRequest* pRequest) {
    MGLSpriteKeyListener* pListener = m_refKeyListener.Get();
    if (pListener != nullptr && pListener->OnStartComposition(this, pRequest)) {
        return true;
    }
    MGLSprite* pFocus = m_refFocus.Get();
    // Once the focused child has answered, its coordinates are taken to be in this sprite's space
    // and converted to the parent's, one step per level on the way back up. An answer from this
    // sprite's own listener is returned above as it stands.
    if (pFocus == nullptr || !pFocus->OnStartComposition(pRequest) || pRequest == nullptr) {
        return false;
    }
    if ((pRequest->flags & MGLImeCompositionRequest::flagCaretPoint) != 0) {
        MGLRealPoint p = {static_cast<double>(pRequest->ptCaret.x),
                          static_cast<double>(pRequest->ptCaret.y)};
        LocalToParent(&p);
        // Converting a double that is not finite or does not fit to int32_t is undefined, so such
        // a caret point is left unconverted.
        if (std::isfinite(p.x) && std::isfinite(p.y) && std::fabs(p.x) < 2147483647.0 &&
            std::fabs(p.y) < 2147483647.0) {
            pRequest->ptCaret.x = static_cast<int32_t>(p.x);
            pRequest->ptCaret.y = static_cast<int32_t>(p.y);
        }
    }
    if ((pRequest->flags & MGLImeCompositionRequest::flagArea) != 0) {
        const MGLWindowRect& a = pRequest->rectArea;
        // Bound rectangles include their last pixel, hence the 1 taken off here and added back
        // below: x 10 with w 5 gives right 14, and 14 - 10 + 1 is 5 again. If the conversion
        // fails, the area stays as it was.
        MGLBoundRect r = {a.x, a.y, a.x + a.w - 1, a.y + a.h - 1};
        if (LocalRectToParent(&r)) {
            pRequest->rectArea =
                MGLWindowRect{r.left, r.top, r.right - r.left + 1, r.bottom - r.top + 1};
        }
    }
    return true;
}

bool MGLSprite::FocusNext() {
    INPUT_SPRITE_LOCK();
    MGLSprite* pFocus = m_refFocus.Get();
    const int32_t iFocus = pFocus != nullptr ? m_children.Find(pFocus) : -1;
    // Starts just after the focused child. Without one, or if it is not in the list, iFocus is -1
    // and the walk starts at 0.
    for (uint32_t i = static_cast<uint32_t>(iFocus + 1); i < m_children.GetLength(); ++i) {
        MGLSprite* pChild = m_children.Get<MGLSprite>(i);
        if (pChild == nullptr) {
            continue;
        }
        if ((pChild->m_flags & uiTabStop) != 0) {
            pChild->SetKeyFocus();
            return true;
        }
        // Stops at a group's end without moving the focus. Returning true tells an enclosing
        // FocusNext that the key is dealt with, so it does not walk on out of the group.
        if ((pChild->m_flags & uiGroupLast) != 0) {
            return true;
        }
        // A child that is no tab stop is searched for one inside it; false means it had none left,
        // and the walk goes on to its next sibling.
        if (pChild->FocusNext()) {
            return true;
        }
    }
    if (pFocus != nullptr) {
        // The end was reached, so the old focus is dropped and false lets the enclosing walk go on
        // after this sprite.
        pFocus->KillKeyFocus();
    }
    return false;
}

bool MGLSprite::FocusPrevious() {
    INPUT_SPRITE_LOCK();
    MGLSprite* pFocus = m_refFocus.Get();
    const int32_t iFocus = pFocus != nullptr ? m_children.Find(pFocus) : -1;
    // Signed and 64 bits wide so that it can fall below 0. Of five children, the walk starts at 4
    // without a focus and at 1 when child 2 has it; with the focus on child 0 it does not run at
    // all.
    int64_t i = iFocus >= 0 ? int64_t{iFocus} - 1 : int64_t{m_children.GetLength()} - 1;
    for (; i >= 0; --i) {
        MGLSprite* pChild = m_children.Get<MGLSprite>(static_cast<uint32_t>(i));
        if (pChild == nullptr) {
            continue;
        }
        if ((pChild->m_flags & uiTabStop) != 0) {
            pChild->SetKeyFocus();
            return true;
        }
        // Going backwards, the group's first child is the barrier, as its last is in FocusNext.
        if ((pChild->m_flags & uiGroupFirst) != 0) {
            return true;
        }
        if (pChild->FocusPrevious()) {
            return true;
        }
    }
    if (pFocus != nullptr) {
        pFocus->KillKeyFocus();
    }
    return false;
}

bool MGLSprite::MoveFocus(const MGLRealPoint& vDirection) {
    INPUT_SPRITE_LOCK();
    MGLSprite* pParent = GetParent();
    if (pParent == nullptr || (pParent->m_flags & uiNoKeyNavigation) != 0) {
        // With no siblings to move among, the arrow key can only bring the focus into this sprite,
        // and only when none of its children has it yet.
        return m_refFocus.Get() == nullptr ? FocusNext() : false;
    }
    MGLRealPoint c;
    if (!GetFocusCentre(&c)) {
        return false;
    }
    MGLSprite* pTarget = pParent->FindNearestFocusable(this, c, vDirection);
    if (pTarget == nullptr) {
        return false;
    }
    pTarget->SetKeyFocus();
    return true;
}

bool MGLSprite::GetFocusCentre(MGLRealPoint* pPoint) {
    MGLBoundRect r;
    // Fails for a sprite that is no tab stop, which makes MoveFocus give up and
    // FindNearestFocusable pass over the child.
    if ((m_flags & uiTabStop) == 0 || !GetBounds(&r)) {
        return false;
    }
    *pPoint = MGLRealPoint{(static_cast<double>(r.left) + r.right) / 2.0,
                           (static_cast<double>(r.top) + r.bottom) / 2.0};
    return true;
}

MGLSprite* MGLSprite::FindNearestFocusable(MGLSprite* pCurrent, const MGLRealPoint& vCentre,
                                           const MGLRealPoint& d) {
    INPUT_SPRITE_LOCK();
    const uint32_t nCount = m_children.GetLength();
    uint32_t iStart = 0;
    uint32_t iEnd = nCount;
    const int32_t iCurrent = pCurrent != nullptr ? m_children.Find(pCurrent) : -1;
    if (iCurrent >= 0) {
        iStart = 0;
        // Narrows the search to the modal group around the current child. With the first flag on
        // child 2, the last flag on child 5 and child 3 current, iStart is 2 and iEnd 6, one past
        // the end. A missing flag leaves that side open to the end of the list.
        for (int32_t k = iCurrent; k >= 0; --k) {
            MGLSprite* p = m_children.Get<MGLSprite>(static_cast<uint32_t>(k));
            if (p != nullptr && (p->m_flags & uiGroupFirst) != 0) {
                iStart = static_cast<uint32_t>(k);
                break;
            }
        }
        for (uint32_t k = iStart; k < nCount; ++k) {
            MGLSprite* p = m_children.Get<MGLSprite>(k);
            if (p != nullptr && (p->m_flags & uiGroupLast) != 0) {
                iEnd = k + 1;
                break;
            }
        }
    }
    MGLSprite* pBest = nullptr;
    double rBest = kInputMaxCost;
    for (uint32_t k = iStart; k < iEnd; ++k) {
        MGLSprite* p = m_children.Get<MGLSprite>(k);
        MGLRealPoint c;
        if (p == nullptr || p == pCurrent || (p->m_flags & uiTabStop) == 0 ||
            !p->GetFocusCentre(&c)) {
            continue;
        }
        const double dx = c.x - vCentre.x;
        const double dy = c.y - vCentre.y;
        // The distance covered in the wanted direction. The negated comparison drops candidates
        // behind, level with or at most 1 ahead of the current centre, and a NaN as well.
        const double along = d.x * dx + d.y * dy;
        if (!(along > 1.0)) {
            continue;
        }
        // Sideways offset plus forward distance. Moving right, a child 50 ahead and 20 off the
        // line costs 70 and loses to one 60 straight ahead, which costs 60. On a tie the earlier
        // child stays, as the test below is strict.
        const double cost = std::fabs(d.x * dy - d.y * dx) + along;
        if (cost < rBest) {
            rBest = cost;
            pBest = p;
        }
    }
    return pBest;
}

// ------------------------------------------------------------ commands

bool MGLSprite::OnCommand(const SSystem::SString& strName, int64_t nParam, int64_t nCode,
                          int32_t nPriority, bool bOverwritable) {
    MGLSpriteKeyListener* pListener = m_refKeyListener.Get();
    if (pListener != nullptr &&
        pListener->OnCommand(this, strName, nParam, nCode, nPriority, bOverwritable)) {
        return true;
    }
    return PassCommandUp(strName, nParam, nCode, nPriority, bOverwritable);
}

// Builds a path on the way up: "ok" passed on by a sprite with id "dlg" reaches its parent as
// "dlg\ok", and a parent with id "main" passes on "main\dlg\ok". A sprite with an empty id adds
// nothing.
bool MGLSprite::PassCommandUp(const SSystem::SString& strName, int64_t nParam, int64_t nCode,
                              int32_t nPriority, bool bOverwritable) {
    MGLSprite* pParent = GetParent();
    if (pParent == nullptr) {
        // At the root the command turns around and goes down the focus chain with the path
        // gathered so far; the root's own id is not part of it.
        return OnFocusCommand(strName, nParam, nCode);
    }
    if (m_id.IsEmpty()) {
        return pParent->OnCommand(strName, nParam, nCode, nPriority, bOverwritable);
    }
    SSystem::SString strPath = m_id;
    strPath.AppendAnsi("\\");
    strPath.Append(strName);
    return pParent->OnCommand(strPath, nParam, nCode, nPriority, bOverwritable);
}

bool MGLSprite::OnFocusCommand(const SSystem::SString& strName, int64_t nParam, int64_t nCode) {
    // The base only hands the command on, so it returns false unless an override along the focus
    // chain takes it.
    MGLSprite* pFocus = m_refFocus.Get();
    return pFocus != nullptr && pFocus->OnFocusCommand(strName, nParam, nCode);
}

// ------------------------------------------------------------ skin commands

int MGLSprite::ParseSkinElement(SSystem::SXMLDocument* pElement, void*) {
    if (pElement == nullptr) {
        return 1;
    }
    struct FlagAttribute {
        const char16_t* pwszName;
        uint64_t nFlag;
    };
    // A flag set by "true" (basic_flag) or cleared by it (input).
    auto apply = [this, pElement](const FlagAttribute* pTable, uint32_t nCount, bool bTrueSets) {
        // An absent attribute leaves its flag alone, and a value that does not compare equal to
        // "true" counts as false. The input flags switch something off, so key="true" clears
        // uiKeyInputOff and key="false" sets it.
        for (uint32_t i = 0; i < nCount; ++i) {
            const SSystem::SString* pValue = pElement->FindAttribute(pTable[i].pwszName);
            if (pValue == nullptr) {
                continue;
            }
            const bool bTrue = pValue->CompareText(u"true") == 0;
            if (bTrue == bTrueSets) {
                m_flags |= pTable[i].nFlag;
            } else {
                m_flags &= ~pTable[i].nFlag;
            }
        }
    };
    const SSystem::SString& strTag = pElement->GetTag();
    if (strTag.CompareText(u"basic_flag") == 0) {
        static const FlagAttribute kBasic[] = {{u"hit_transparency", uiTransparentToHits},
                                               {u"modal_first", uiGroupFirst},
                                               {u"modal_end", uiGroupLast}};
        // The count has to follow the table's length when an entry is added.
        apply(kBasic, 3, true);
        return 0;
    }
    if (strTag.CompareText(u"input") == 0) {
        static const FlagAttribute kInput[] = {{u"key", uiKeyInputOff},
                                               {u"wheel", uiWheelInputOff}};
        apply(kInput, 2, false);
        return 0;
    }
    // An unknown tag gives 1, which InvokeCommands reports as a failure; an override can handle
    // its own tags and leave the others to this method.
    return 1;
}

int MGLSprite::InvokeCommands(const SSystem::SString& strXML) {
    SSystem::SXMLDocument document;
    const SSystem::SArray<uint8_t> bytes = strXML.GetAnsiString();
    // The last byte, the string's terminator, is not given to the parser. The test keeps an empty
    // array from wrapping round to a huge unsigned length.
    const uint32_t nBytes = bytes.GetLength() != 0 ? bytes.GetLength() - 1 : 0;
    if (document.ReadBytes(bytes.GetData(), nBytes, nullptr) != 0) {
        return 1;
    }
    int nResult = 0;
    for (uint32_t i = 0; i < document.GetChildCount(); ++i) {
        SSystem::SXMLDocument* pChild = document.GetChildAt(i);
        // Nodes that are not elements are passed over without counting as failures. A rejected
        // element sets the result to 1 but does not stop the ones after it, so some commands may
        // have taken effect even when 1 is returned.
        if (pChild != nullptr && pChild->GetNodeType() == SSystem::SXMLDocument::nodeElement &&
            ParseSkinElement(pChild, nullptr) != 0) {
            nResult = 1;
        }
    }
    return nResult;
}

#undef INPUT_SPRITE_LOCK

}  // namespace MirelGL
