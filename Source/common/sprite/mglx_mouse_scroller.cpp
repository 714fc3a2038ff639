/*
 * Turns presses, moves and wheel steps on a sprite into a position and a velocity for a target
 * sprite. A press starts a drag in OnButtonDown or AfterButtonDown, depending on
 * m_grabBeforeChildren; OnMouseMove then shifts the target and measures the velocity, and
 * OnButtonUp ends the drag or hands a short click to the chained listener. OnTimer carries the
 * velocity on between drags, and the wheel merely sets it. Both kinds of movement end in
 * ClampAndMove and share m_lastTime, so OnTimer stays idle while m_dragging is set.
 */
#include "common/sprite/mglx_mouse_scroller.h"

#include <atomic>
#include <cmath>
#include <cstdint>

#include "common/sprite/mglx_sprite.h"
#include "common/sprite/mglx_window_sprite.h"
#include "common/system/s_synchronism.h"
#include "common/system/s_tick_count.h"

namespace MirelGL {

VSL_IMPLEMENT_DYNAMIC(MGLSpriteMouseScrollerListener, "MirelGL::MGLSpriteMouseScrollerListener",
                      MGLSpriteMouseListener)
VSL_IMPLEMENT_DYNAMIC(MGLSpriteMouseScroller, "MirelGL::MGLSpriteMouseScroller",
                      MGLSpriteMouseListener, MGLSpriteTimer)

namespace {

// The scroller has two object bases: the factory makes it through the first.
VSLObject* NewMouseScrollerObject() {
    return static_cast<MGLSpriteMouseListener*>(new MGLSpriteMouseScroller());
}

// RegisterNewObjectFunc returns the creator it was given, so one expression fills the name map and
// the runtime class during static initialisation.
const bool g_bMouseScrollerRegistered =
    MGLRegisterObjectClass<MGLSpriteMouseScrollerListener>() &&
    (MGLSpriteMouseScroller::m_RuntimeClass.m_pfnCreateObject = MGLObject::RegisterNewObjectFunc(
         MGLSpriteMouseScroller::m_RuntimeClass.m_pszClassName, &NewMouseScrollerObject)) !=
        nullptr;

std::atomic<MGLSpriteMouseScroller::ClockFunction> g_pfnMouseScrollerClock{nullptr};

// A value that stopped being finite becomes 0.
double ScrollerFinite(double v) {
    return std::isfinite(v) ? v : 0.0;
}

// v into [a, b], or into [b, a] when a > b.
double ScrollerClamp(double v, double a, double b) {
    // Bounds may come reversed: with a = 0 and b = -300, a v of -350 gives -300. A NaN fails both
    // comparisons and would come back unchanged, so ClampAndMove passes its values through
    // ScrollerFinite first.
    const double lo = a <= b ? a : b;
    const double hi = a <= b ? b : a;
    return v < lo ? lo : v > hi ? hi : v;
}

// The nearest 32-bit scroll position to v (NaN: 0).
int32_t ScrollerRoundPosition(double v) {
    if (!(v == v)) {
        return 0;
    }
    // The range is checked before rounding because std::lround has no defined result for a value
    // that does not fit its type. Halves round away from zero: 2.5 gives 3 and -2.5 gives -3.
    if (v >= 2147483647.0) {
        return INT32_MAX;
    }
    if (v <= -2147483648.0) {
        return INT32_MIN;
    }
    return static_cast<int32_t>(std::lround(v));
}

// Holds the process-wide recursive mutex for a scope.
class ScrollerGlobalLock {
public:
    ScrollerGlobalLock() { m_bLocked = SSystem::g_mutexGlobal->Wait(-1) == 0; }
    ~ScrollerGlobalLock() {
        // Release must pair with a successful Wait, so a failed one is remembered and skipped
        // here.
        if (m_bLocked) {
            SSystem::g_mutexGlobal->Release();
        }
    }
    ScrollerGlobalLock(const ScrollerGlobalLock&) = delete;
    ScrollerGlobalLock& operator=(const ScrollerGlobalLock&) = delete;

private:
    bool m_bLocked;
};

}  // namespace

// ------------------------------------------------------------ listener

void MGLSpriteMouseScrollerListener::OnScrolled(MGLSprite*) {}

// ------------------------------------------------------------ scroller

MGLSpriteMouseScroller::MGLSpriteMouseScroller() : m_lastTime(ReadClock()) {}

MGLSpriteMouseScroller::ClockFunction MGLSpriteMouseScroller::SetClock(ClockFunction pfnClock) {
    return g_pfnMouseScrollerClock.exchange(pfnClock);
}

uint64_t MGLSpriteMouseScroller::ReadClock() {
    // Loaded once into a local, so a SetClock(nullptr) on another thread cannot slip in between
    // the test and the call.
    ClockFunction pfn = g_pfnMouseScrollerClock.load();
    return pfn != nullptr ? pfn() : ::vslGetTickCount64();
}

MGLObject* MGLSpriteMouseScroller::Duplicate() {
    return nullptr;
}
int MGLSpriteMouseScroller::Save(SSystem::SFileInterface*) {
    return 0;
}
// ReadObject deletes the new object when Load returns nonzero, so 0 is what lets a scroller's
// record, a class name with an empty body, be read back.
int MGLSpriteMouseScroller::Load(SSystem::SFileInterface*) {
    return 0;
}
int MGLSpriteMouseScroller::Reset() {
    return 0;
}

void MGLSpriteMouseScroller::Attach(MGLSprite* pSprite) {
    if (pSprite == nullptr) {
        return;
    }
    MGLSpriteLockScope lock(pSprite, __LINE__);
    pSprite->SetMouseListener(this);
    pSprite->AddTimer(this);
}

void MGLSpriteMouseScroller::Detach(MGLSprite* pSprite) {
    if (pSprite == nullptr) {
        return;
    }
    MGLSpriteLockScope lock(pSprite, __LINE__);
    // Another listener may have replaced this one since Attach; it is then left in place, and just
    // the timer is removed.
    if (pSprite->GetMouseListener() == static_cast<MGLSpriteMouseListener*>(this)) {
        pSprite->SetMouseListener(nullptr);
    }
    pSprite->RemoveTimer(this);
}

MGLSprite* MGLSpriteMouseScroller::TargetOf(MGLSprite* pSprite) const {
    MGLSprite* pTarget = m_refTarget.Get();
    return pTarget != nullptr ? pTarget : pSprite;
}

// Needs a sprite that is not null; both callers check. The distance and the click state start
// afresh, and the clock is stamped so that the first move measures its time from the press.
void MGLSpriteMouseScroller::StartDrag(MGLSprite* pSprite, double x, double y) {
    m_dragging = 1;
    // In the parent's space: the sprite itself moves while it is dragged.
    MGLRealPoint p = {x, y};
    pSprite->LocalToParent(&p);
    m_lastX = p.x;
    m_lastY = p.y;
    m_dragX = 0.0;
    m_dragY = 0.0;
    m_clickPossible = 1;
    pSprite->SetMouseCapture();
    m_lastTime = ReadClock();
}

bool MGLSpriteMouseScroller::OnButtonDown(MGLSprite* pSprite, double x, double y, uint64_t nFlags) {
    MGLSpriteMouseScrollerListener* pListener = m_refListener.Get();
    if (m_grabBeforeChildren == 0 || mglPointerButton(nFlags) != 0) {
        return pListener != nullptr && pListener->OnButtonDown(pSprite, x, y, nFlags);
    }
    if (pSprite == nullptr || pSprite->ClaimsPoint(x, y)) {
        return false;
    }
    StartDrag(pSprite, x, y);
    // The press still reaches the sprite's own handling, but with kNoListeners, as otherwise it
    // would come straight back to this method.
    pSprite->OnButtonDown(x, y, nFlags | kNoListeners);
    return true;
}

bool MGLSpriteMouseScroller::AfterButtonDown(MGLSprite* pSprite, double x, double y,
                                             uint64_t nFlags) {
    // The counterpart of the test in OnButtonDown: m_grabBeforeChildren decides which of the two
    // methods may start the drag, so they do not both start one for the same setting.
    if (m_grabBeforeChildren == 0 && mglPointerButton(nFlags) == 0 && pSprite != nullptr) {
        StartDrag(pSprite, x, y);
        return true;
    }
    MGLSpriteMouseScrollerListener* pListener = m_refListener.Get();
    return pListener != nullptr && pListener->AfterButtonDown(pSprite, x, y, nFlags);
}

bool MGLSpriteMouseScroller::OnMouseMove(MGLSprite* pSprite, double x, double y, uint64_t nFlags) {
    if (m_dragging == 0 || pSprite == nullptr) {
        MGLSpriteMouseScrollerListener* pListener = m_refListener.Get();
        return pListener != nullptr && pListener->OnMouseMove(pSprite, x, y, nFlags);
    }
    MGLRealPoint p = {x, y};
    pSprite->LocalToParent(&p);
    const double dx = p.x - m_lastX;
    const double dy = p.y - m_lastY;
    const uint64_t now = ReadClock();
    // The unsigned difference is read as signed, so a clock that went back gives a negative dt,
    // which the test further down rejects, rather than a huge one.
    const double dt = static_cast<double>(static_cast<int64_t>(now - m_lastTime)) / 1000.0;
    m_lastTime = now;
    MGLSprite* pTarget = TargetOf(pSprite);
    const MGLSprite::Parameter& param = pTarget->GetParameter();
    double tx = param.vDst.x;
    double ty = param.vDst.y;
    if ((m_axes & axisHorizontal) != 0) {
        tx += dx;
    }
    if ((m_axes & axisVertical) != 0) {
        ty += dy;
    }
    ClampAndMove(tx, ty, pTarget);
    // Both directions count here, even one missing from m_axes or stopped by the bounds, so a
    // sideways pull on a vertical scroller also rules out a click.
    m_dragX += dx;
    m_dragY += dy;
    // The pointer's place is kept, not the target's. After a pull 50 past a bound, moving back by
    // 1 shifts the target by 1 at once.
    m_lastX = p.x;
    m_lastY = p.y;
    // This is the straight distance from the press, not the path length: with the default 16, (9,
    // 12) gives 15 and stays a click, while (12, 12) gives about 17 and does not. Once cleared,
    // the flag stays so until the next StartDrag, so the children get the leave just once per
    // drag.
    if (std::sqrt(m_dragX * m_dragX + m_dragY * m_dragY) > m_clickDistance) {
        if (m_grabBeforeChildren != 0 && m_clickPossible != 0) {
            // The children drop whatever they hold pressed.
            pSprite->OnMouseLeave(nFlags | kNoListeners);
        }
        m_clickPossible = 0;
    }
    // Two moves within one millisecond give dt = 0; the earlier velocity then stands. Otherwise 8
    // units in 16 ms make 500 units per second.
    if (dt > 0.0) {
        m_velocityX = ScrollerFinite(dx / dt);
        m_velocityY = ScrollerFinite(dy / dt);
    }
    return false;
}

bool MGLSpriteMouseScroller::OnButtonUp(MGLSprite* pSprite, double x, double y, uint64_t nFlags) {
    MGLSpriteMouseScrollerListener* pListener = m_refListener.Get();
    if (m_dragging == 0) {
        return pListener != nullptr && pListener->OnButtonUp(pSprite, x, y, nFlags);
    }
    if (pSprite != nullptr) {
        pSprite->ReleaseMouseCapture();
    }
    m_dragging = 0;
    // Inertia counts from the release, not from the last move.
    m_lastTime = ReadClock();
    if (m_clickPossible == 0) {
        return pListener != nullptr && pListener->OnButtonUp(pSprite, x, y, nFlags);
    }
    if (pListener == nullptr) {
        return false;
    }
    // The click goes on: the release first, then the press of the same
    // point.
    bool bUp;
    // Both results are stored first, since a direct || would skip the press whenever the release
    // returned true.
    bool bDown;
    if (m_grabBeforeChildren != 0) {
        bUp = pListener->OnButtonUp(pSprite, x, y, nFlags);
        bDown = pListener->OnButtonDown(pSprite, x, y, nFlags);
    } else {
        bUp = pListener->AfterButtonUp(pSprite, x, y, nFlags);
        bDown = pListener->AfterButtonDown(pSprite, x, y, nFlags);
    }
    return bUp || bDown;
}

void MGLSpriteMouseScroller::OnMouseLeave(MGLSprite* pSprite, uint64_t nFlags) {
    if (m_dragging != 0) {
        if (pSprite != nullptr) {
            pSprite->ReleaseMouseCapture();
        }
        // A drag ended this way yields no click: a later OnButtonUp finds m_dragging clear and
        // just forwards the release.
        m_dragging = 0;
    }
    if (MGLSpriteMouseScrollerListener* pListener = m_refListener.Get()) {
        pListener->OnMouseLeave(pSprite, nFlags);
    }
}

bool MGLSpriteMouseScroller::OnMouseWheel(MGLSprite* pSprite, int32_t nDelta, double x, double y,
                                          uint64_t nFlags) {
    // The velocity is replaced, not added to, and the target moves at the next OnTimer. With the
    // default factors a delta of 120 gives 120 units per second vertically and 0 horizontally.
    m_velocityX = ScrollerFinite(m_wheelFactorX * nDelta / 256.0);
    m_velocityY = ScrollerFinite(m_wheelFactorY * nDelta / 256.0);
    if (MGLSpriteMouseScrollerListener* pListener = m_refListener.Get()) {
        pListener->OnMouseWheel(pSprite, nDelta, x, y, nFlags);
    }
    return true;
}

bool MGLSpriteMouseScroller::OnButtonDblClk(MGLSprite* pSprite, double x, double y,
                                            uint64_t nFlags) {
    MGLSpriteMouseScrollerListener* pListener = m_refListener.Get();
    return pListener != nullptr && pListener->OnButtonDblClk(pSprite, x, y, nFlags);
}

bool MGLSpriteMouseScroller::AfterButtonUp(MGLSprite* pSprite, double x, double y,
                                           uint64_t nFlags) {
    MGLSpriteMouseScrollerListener* pListener = m_refListener.Get();
    return pListener != nullptr && pListener->AfterButtonUp(pSprite, x, y, nFlags);
}

bool MGLSpriteMouseScroller::AfterButtonDblClk(MGLSprite* pSprite, double x, double y,
                                               uint64_t nFlags) {
    MGLSpriteMouseScrollerListener* pListener = m_refListener.Get();
    return pListener != nullptr && pListener->AfterButtonDblClk(pSprite, x, y, nFlags);
}

bool MGLSpriteMouseScroller::OnTimer(MGLSprite* pSprite, int64_t nMilliSec) {
    if (m_dragging != 0) {
        return false;
    }
    const uint64_t now = ReadClock();
    int64_t step = static_cast<int64_t>(now - m_lastTime);
    // The smaller of the two times counts: if the release was 5 ms ago and the tick reports 16,
    // the target moves by 5 ms. A clock that went back gives a step of 0.
    if (nMilliSec < step) {
        step = nMilliSec;
    }
    step = step < 0 ? 0 : step > kMaxStepMilliSec ? kMaxStepMilliSec : step;
    m_lastTime = now;
    const double t = static_cast<double>(step) / 1000.0;
    if (m_decay > 0.0) {
        // m_decay is the share of velocity left after one second, so the fade does not depend on
        // the tick rate: at 0.1, a 100 ms step turns 400 into about 318, as two 50 ms steps do.
        const double k = std::pow(m_decay, t);
        m_velocityX = ScrollerFinite(m_velocityX * k);
        m_velocityY = ScrollerFinite(m_velocityY * k);
        // A pure decay would not reach zero for a very long time; the cut-off lets the ticks
        // become idle.
        if (std::fabs(m_velocityX) < 0.5) {
            m_velocityX = 0.0;
        }
        if (std::fabs(m_velocityY) < 0.5) {
            m_velocityY = 0.0;
        }
    } else {
        // With m_decay at 0 or below, the velocity is gone before it is applied, so neither a
        // release nor the wheel moves the target.
        m_velocityX = 0.0;
        m_velocityY = 0.0;
    }
    MGLSprite* pTarget = TargetOf(pSprite);
    if (pTarget == nullptr) {
        return false;
    }
    const MGLSprite::Parameter& param = pTarget->GetParameter();
    double x = param.vDst.x;
    double y = param.vDst.y;
    bool bMoved = false;
    if ((m_axes & axisHorizontal) != 0 && m_velocityX != 0.0) {
        x += m_velocityX * t;
        bMoved = true;
    }
    if ((m_axes & axisVertical) != 0 && m_velocityY != 0.0) {
        y += m_velocityY * t;
        bMoved = true;
    }
    // Idle ticks stop here, without touching the bars or the listener. bMoved follows the
    // velocity, not the position, so a target resting at a bound still reports OnScrolled until
    // the velocity dies out.
    if (!bMoved) {
        return false;
    }
    ClampAndMove(x, y, pTarget);
    // Hover states follow the content that moved under a still cursor.
    if (MGLWindowSprite* pWindow = MGLWindowSprite::FindWindowSprite(pTarget)) {
        pWindow->UpdateMouseHover();
    }
    return false;
}

void MGLSpriteMouseScroller::ClampAndMove(double x, double y, MGLSprite* pTarget) {
    if (pTarget == nullptr) {
        return;
    }
    // The bounds hold for both axes whatever m_axes says: with m_minX and m_maxX left at 0, the
    // first vertical move also sets x to 0.
    x = ScrollerClamp(ScrollerFinite(x), m_minX, m_maxX);
    y = ScrollerClamp(ScrollerFinite(y), m_minY, m_maxY);
    // The position is set first because UpdateBars reads it back from the target; the listener
    // comes last and finds both up to date.
    pTarget->SetPosition(x, y);
    UpdateBars(pTarget);
    if (MGLSpriteMouseScrollerListener* pListener = m_refListener.Get()) {
        pListener->OnScrolled(pTarget);
    }
}

void MGLSpriteMouseScroller::UpdateBars(MGLSprite* pTarget) {
    if (pTarget == nullptr) {
        return;
    }
    ScrollerGlobalLock lock;
    const MGLSprite::Parameter& param = pTarget->GetParameter();
    if (MGLSprite* pBar = m_refHorizontalBar.Get()) {
        pBar->SetScrollPos(ScrollerRoundPosition((param.vDst.x - m_minX) * m_barScaleX), 1);
    }
    if (MGLSprite* pBar = m_refVerticalBar.Get()) {
        // The offset is taken from m_minY as given, even if it is the larger bound: at y = -120, a
        // minimum of -300 and a scale of 0.5 give 90, while a minimum of 0 needs a negative scale,
        // -1 giving 120.
        pBar->SetScrollPos(ScrollerRoundPosition((param.vDst.y - m_minY) * m_barScaleY), 2);
    }
}

}  // namespace MirelGL
