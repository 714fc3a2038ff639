// The mouse scroller: lets the user move a sprite (the content of a
// scrolling area) by dragging it with the left button, keeps it moving with
// decaying inertia after the release, moves it with the wheel through the
// same inertia, holds it inside bounds, tells up to two scroll bars where it
// is, and still lets short clicks through. It is a mouse listener and a
// timer of the sprite it is attached to; what it does not take goes on to a
// chained scroller listener, which also hears of every move.
#pragma once

#include <cstdint>

#include "common/sprite/mglx_object.h"
#include "common/sprite/mglx_sprite_drawer.h"
#include "common/system/s_object.h"
#include "platform/core/qgx_export.h"

namespace MirelGL {

class MGLSprite;

// A mouse listener that is also told after every move of a scroller's
// target.
class QGX_EXPORT MGLSpriteMouseScrollerListener : public MGLSpriteMouseListener {
    VSL_DECLARE_DYNAMIC(MGLSpriteMouseScrollerListener)
public:
    MGLSpriteMouseScrollerListener() = default;
    ~MGLSpriteMouseScrollerListener() override = default;

    // After every move of the target; nothing here.
    virtual void OnScrolled(MGLSprite* pSprite);
};

class QGX_EXPORT MGLSpriteMouseScroller : public MGLSpriteMouseListener, public MGLSpriteTimer {
    VSL_DECLARE_DYNAMIC(MGLSpriteMouseScroller)
public:
    // Bits of m_axes.
    enum : uint32_t {
        axisHorizontal = 0x1,
        axisVertical = 0x2,
    };
    // Pointer flag of an event delivered without calling listeners.
    static constexpr uint64_t kNoListeners = 0x10000000;
    // The longest time step one tick moves by, in milliseconds: a stalled
    // frame does not throw the content out in one tick.
    static constexpr int64_t kMaxStepMilliSec = 1000;

    using MGLSpriteMouseListener::operator new;
    using MGLSpriteMouseListener::operator delete;

    MGLSpriteMouseScroller();
    ~MGLSpriteMouseScroller() override = default;

    // ------------------------------------------------ MGLObject
    // The listener's defaults: not copied, nothing saved or read.
    MGLObject* Duplicate() override;
    int Save(SSystem::SFileInterface* pFile) override;
    int Load(SSystem::SFileInterface* pFile) override;
    int Reset() override;

    // ------------------------------------------------ mouse listener
    bool OnMouseMove(MGLSprite* pSprite, double x, double y, uint64_t nFlags) override;
    void OnMouseLeave(MGLSprite* pSprite, uint64_t nFlags) override;
    bool OnMouseWheel(MGLSprite* pSprite, int32_t nDelta, double x, double y,
                      uint64_t nFlags) override;
    bool OnButtonDown(MGLSprite* pSprite, double x, double y, uint64_t nFlags) override;
    bool OnButtonUp(MGLSprite* pSprite, double x, double y, uint64_t nFlags) override;
    bool OnButtonDblClk(MGLSprite* pSprite, double x, double y, uint64_t nFlags) override;
    bool AfterButtonDown(MGLSprite* pSprite, double x, double y, uint64_t nFlags) override;
    bool AfterButtonUp(MGLSprite* pSprite, double x, double y, uint64_t nFlags) override;
    bool AfterButtonDblClk(MGLSprite* pSprite, double x, double y, uint64_t nFlags) override;

    // ------------------------------------------------ timer
    // One inertia step; always false (the timer stays).
    bool OnTimer(MGLSprite* pSprite, int64_t nMilliSec) override;

    // ------------------------------------------------ others
    // Clamps the point into the bounds (either order of min and max), moves
    // the target there, updates the bars and tells the chained listener.
    // A coordinate that is not finite becomes 0 before the clamp.
    void ClampAndMove(double x, double y, MGLSprite* pTarget);
    // Under the global mutex: each bar gets the rounded scaled offset of
    // the target from the minimum.
    void UpdateBars(MGLSprite* pTarget);

    // Attaches the scroller to a sprite as its mouse listener and one of
    // its timers; Detach undoes both when they are still this scroller.
    void Attach(MGLSprite* pSprite);
    void Detach(MGLSprite* pSprite);

    // The process-wide millisecond clock of the scrollers (null: the
    // system's 64-bit tick count); tests install one of their own. Returns
    // the previous one.
    using ClockFunction = uint64_t (*)();
    static ClockFunction SetClock(ClockFunction pfnClock);
    static uint64_t ReadClock();

    bool IsDragging() const { return m_dragging != 0; }
    bool IsClickPossible() const { return m_clickPossible != 0; }

    // Set by the owner directly.
    uint32_t m_axes = 0;
    double m_minX = 0.0, m_minY = 0.0, m_maxX = 0.0, m_maxY = 0.0;
    double m_lastX = 0.0, m_lastY = 0.0;
    double m_dragX = 0.0, m_dragY = 0.0;
    uint64_t m_lastTime = 0;
    double m_velocityX = 0.0, m_velocityY = 0.0;
    double m_decay = 0.1;
    double m_wheelFactorX = 0.0, m_wheelFactorY = 256.0;
    SSystem::SSmartReference<MGLSpriteMouseScrollerListener> m_refListener;
    SSystem::SSmartReference<MGLSprite> m_refTarget;
    SSystem::SSmartReference<MGLSprite> m_refHorizontalBar;
    SSystem::SSmartReference<MGLSprite> m_refVerticalBar;
    double m_barScaleX = 0.0, m_barScaleY = 0.0;
    uint8_t m_grabBeforeChildren = 0;
    uint8_t m_clickPossible = 0;
    double m_clickDistance = 16.0;
    uint8_t m_dragging = 0;

private:
    void StartDrag(MGLSprite* pSprite, double x, double y);
    MGLSprite* TargetOf(MGLSprite* pSprite) const;
};

}  // namespace MirelGL
