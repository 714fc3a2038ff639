// The window interface every game window implements, the eight callback
// interfaces through which a window reports what happens to it, the
// process-wide window list, and the frame-pacing record of the update call.
#pragma once

#include <cstdint>

#include "common/base/vsl_object.h"
#include "common/system/s_object.h"
#include "common/system/s_thread.h"
#include "platform/core/qgx_export.h"

namespace MirelGL {

// Declared by name only, since this header uses them through pointers.
class MGLAbstractWindow;
class MGLWindowMenu;
class MGLImageObject;
class MGLRenderContext;  // the render context of a frame (drawn through by clients)

struct MGLWindowSize {
    int32_t w = 0, h = 0;
};
struct MGLWindowPoint {
    int32_t x = 0, y = 0;
};
// Position and size.
struct MGLWindowRect {
    int32_t x = 0, y = 0, w = 0, h = 0;
};
// Converted in place by ScreenPositionFromClient and ClientPositionFromScreen; doubles keep the
// fraction that an integer point would lose.
struct MGLWindowVector {
    double x = 0, y = 0;
};

// Pointer flags of the mouse interface: the button in bits 16-23, 1 in bits
// 24-31 for a touch point whose index stands in bits 0-15.
enum : uint64_t {
    // Read the button as (flags & mouseButtonMask) >> mouseButtonShift; 0x20000 gives 2, the
    // middle button.
    mouseButtonShift = 16,
    mouseButtonMask = 0xFF0000,
    // Being 0, the left button leaves no bit set, so it cannot be tested with a bare AND; extract
    // the number and compare.
    mouseButtonLeft = 0,
    mouseButtonRight = 1,
    // Has no method of its own in MGLMouseInterface. A client that wants it overrides OnButtonDown
    // and its companions.
    mouseButtonMiddle = 2,
    mouseTouchShift = 24,
    mouseTouchMask = 0xFF000000,
    // Holds an index only when the touch bits are set: 0x1000005 is touch point 5.
    mouseTouchIndexMask = 0xFFFF,
};
// Modifier flags of the key interface.
enum : uint64_t {
    // These bits overlap the pointer flags: 0x10000 is caps lock here but the right button there,
    // and keyShift lies inside mouseButtonMask. Do not merge the two sets or test one with the
    // other's constants.
    keyCapsLock = 0x10000,
    keyShift = 0x100000,
    keyCtrl = 0x200000,
    keyAlt = 0x400000,
};

// The wheel delta a client sees: one notch (120) reads 256.
constexpr int32_t MGLWheelDelta(int32_t nWin32Delta) {
    // Multiplies before dividing to keep partial notches: 60 gives 128. The division truncates
    // toward zero, so 40 gives 85 and three such steps add up to 255, not 256. The product
    // overflows for deltas of 8388608 and above.
    return nWin32Delta * 256 / 120;
}

// Like the other callback interfaces below, it has no virtual destructor, so a client must not be
// deleted through a pointer of this type. The window just borrows its clients.
class QGX_EXPORT MGLPaintInterface {
public:
    virtual void Paint(MGLAbstractWindow* pWindow, MGLRenderContext* pContext);
    virtual void PreparePaint(MGLAbstractWindow* pWindow);
};

class QGX_EXPORT MGLTimerInterface {
public:
    virtual void OnTimer(MGLAbstractWindow* pWindow, uint64_t nCount);
};

class QGX_EXPORT MGLMouseInterface {
public:
    virtual bool OnMouseMove(MGLAbstractWindow* pWindow, int32_t x, int32_t y, uint64_t flags);
    virtual void OnMouseLeave(MGLAbstractWindow* pWindow, uint64_t flags);
    virtual bool OnMouseWheel(MGLAbstractWindow* pWindow, int32_t delta, int32_t x, int32_t y,
                              uint64_t flags);
    virtual bool OnButtonDown(MGLAbstractWindow* pWindow, int32_t x, int32_t y, uint64_t flags);
    virtual bool OnButtonUp(MGLAbstractWindow* pWindow, int32_t x, int32_t y, uint64_t flags);
    virtual bool OnButtonDblClk(MGLAbstractWindow* pWindow, int32_t x, int32_t y, uint64_t flags);
    virtual bool OnLButtonDown(MGLAbstractWindow* pWindow, int32_t x, int32_t y, uint64_t flags);
    virtual bool OnLButtonUp(MGLAbstractWindow* pWindow, int32_t x, int32_t y, uint64_t flags);
    virtual bool OnLButtonDblClk(MGLAbstractWindow* pWindow, int32_t x, int32_t y, uint64_t flags);
    virtual bool OnRButtonDown(MGLAbstractWindow* pWindow, int32_t x, int32_t y, uint64_t flags);
    virtual bool OnRButtonUp(MGLAbstractWindow* pWindow, int32_t x, int32_t y, uint64_t flags);
    virtual bool OnRButtonDblClk(MGLAbstractWindow* pWindow, int32_t x, int32_t y, uint64_t flags);
};

class QGX_EXPORT MGLKeyInterface {
public:
    virtual bool OnKeyDown(MGLAbstractWindow* pWindow, uint64_t nVirtKey, uint64_t flags);
    virtual bool OnKeyUp(MGLAbstractWindow* pWindow, uint64_t nVirtKey, uint64_t flags);
    virtual void OnSetFocus(MGLAbstractWindow* pWindow);
    virtual void OnKillFocus(MGLAbstractWindow* pWindow);
};

// What a client asks of the composition window (view coordinates).
struct MGLImeCompositionRequest {
    // Single bits that can be combined: a caret point and a font together are 1 | 4 = 5. Each
    // names the fields below that carry a request.
    enum : uint32_t { flagCaretPoint = 1, flagArea = 2, flagFont = 4 };
    uint32_t flags = 0;
    MGLWindowPoint ptCaret;
    MGLWindowRect rectArea;
    // Just the pointer is stored, so the name must still be valid after the callback returns; a
    // local buffer in the callback would be gone by then.
    const char16_t* pwszFontFace = nullptr;
    int32_t nFontHeight = 0;
};
struct MGLImeComposition {
    uint32_t fResult = 0;  // 1 a finished string, 0 one being composed
    const char16_t* pwszText = nullptr;
    // Use this length instead of looking for a terminating zero in pwszText, which nothing here
    // promises.
    uint32_t nLength = 0;
};

class QGX_EXPORT MGLCharInputInterface {
public:
    // Carries one UTF-16 unit, so a character outside the basic plane does not fit in one call and
    // would need two, one for each surrogate.
    virtual bool OnChar(MGLAbstractWindow* pWindow, char16_t wch);
    virtual bool OnImeStartComposition(MGLAbstractWindow* pWindow,
                                       MGLImeCompositionRequest* pRequest);
    virtual void OnImeEndComposition(MGLAbstractWindow* pWindow);
    virtual bool OnImeComposition(MGLAbstractWindow* pWindow, const MGLImeComposition* pComp);
};

class QGX_EXPORT MGLCommandInterface {
public:
    virtual bool OnCommand(MGLAbstractWindow* pWindow, const char16_t* pwszCommand,
                           uint64_t nParam1, uint64_t nParam2);
};

// The record a caller of UpdateWindow keeps and passes every frame.
struct QGX_EXPORT MGLWindowUpdateParameter {
    // updateWaitFrames switches pacing on. updateVSync alone does not; in PaceFrame it just
    // changes how much of the spare time is slept.
    enum : uint64_t { updateVSync = 1, updateWaitFrames = 2 };
    uint64_t flagsUpdate = 0;
    // Zero turns pacing off, which also keeps PaceFrame from dividing by it.
    uint32_t framesPerSec = 0;
    // Both result and input: the frames to advance after a step, and the number the next step's
    // time budget is based on. Started at 1 and left to PaceFrame, it stays between 1 and 4.
    uint32_t framesPast = 1;
    // Clock reading at the end of the last step, after its sleep. Set it from the same clock
    // before the first paced frame, as that step measures its elapsed time from here.
    uint64_t msecLastUpdate = 0;
    // Render time of the previous frame, which PaceFrame weighs against the current one before
    // overwriting it.
    uint32_t msecRendering = 0;
    // Time carried to the next step in milliseconds: positive when behind schedule, negative when
    // ahead.
    int32_t msecFrameError = 0;

    // One pacing step after a frame that took msecRender to render and
    // present, on a display of nRefreshRate Hz (0: unknown).
    void PaceFrame(uint32_t msecRender, uint32_t nRefreshRate);

    // The clock and the sleep that pacing uses (null: the system's 64-bit
    // millisecond counter and a real sleep); tests replace them.
    using ClockFunction = uint64_t (*)();
    using SleepFunction = void (*)(uint32_t nMilliseconds);
    // Applies to the whole process, not to one record, so a test that sets it should put both back
    // to null when done.
    static void SetClock(ClockFunction pfnClock, SleepFunction pfnSleep);
};
// The order of the fields leaves no padding: 8 + 4 + 4 + 8 + 4 + 4 = 32. A new field, or an order
// that misaligns a 64-bit one, stops the build here.
static_assert(sizeof(MGLWindowUpdateParameter) == 32);

// Abstract: a concrete window must supply mouse capture, the render context and device, and the
// window handle. The rest has defaults, so a missing override is not reported by the compiler and
// shows up only as a call that does nothing.
class QGX_EXPORT MGLAbstractWindow : public SSystem::SObject {
    VSL_DECLARE_DYNAMIC(MGLAbstractWindow)
public:
    // Cooperation levels.
    enum : int32_t { modeWindow = 0, modeNormal = 1, modeFullScreen = 3, modeExclusive = 7 };

    MGLAbstractWindow() = default;
    ~MGLAbstractWindow() override;

    virtual int CreateDisplay(const char16_t* pwszCaption, int32_t nLevel, int32_t nWidth,
                              int32_t nHeight, int32_t nBitsPerPixel, int32_t nFrequency);
    virtual int CloseDisplay();
    virtual uint64_t GetOptionalFlags();
    virtual void SetOptionalFlags(uint64_t nFlags);
    virtual int ChangeCooperationLevel(int32_t nLevel);
    virtual int32_t GetCooperationLevel();
    virtual int ChangeDisplaySize(int32_t nWidth, int32_t nHeight, int32_t nBitsPerPixel,
                                  int32_t nFrequency);
    virtual int GetDisplaySize(MGLWindowSize& size);
    virtual int EnableChangePhysicalMode(bool fEnable);
    virtual int EnableZBuffer(bool fEnable);
    virtual int SetStereoDisplayMode(const char16_t* pwszMethod, uint64_t nParam);
    virtual bool IsSupportedStereoDisplayMode(const char16_t* pwszMethod);
    virtual int InitWindowPosition(int32_t x, int32_t y, const MGLWindowSize* pSize);
    virtual int GetNormalWindowPosition(MGLWindowPoint& pt, MGLWindowSize* pSize);
    virtual int GetInternalDisplayPosition(MGLWindowRect& rectRender, MGLWindowRect& rectDisplay);
    virtual int SetExteriorBackgroundFrame(uint32_t nFlags, uint32_t rgbColor,
                                           MGLImageObject* pTile, MGLImageObject* pLeft,
                                           MGLImageObject* pRight, MGLImageObject* pUpper,
                                           MGLImageObject* pUnder);
    virtual int CreateWindow(const char16_t* pwszCaption, int32_t nWidth, int32_t nHeight,
                             uint32_t nFlags, MGLAbstractWindow* pParent);
    virtual int CloseWindow();
    virtual int SetWindowLayout(uint32_t nLayoutFlags, int32_t x, int32_t y);
    virtual int ChangeWindowSize(int32_t nWidth, int32_t nHeight);
    virtual int GetWindowClientRect(MGLWindowRect& rect);
    virtual void ScreenPositionFromClient(MGLWindowVector& v);
    virtual void ClientPositionFromScreen(MGLWindowVector& v);
    virtual int PostUpdate(const MGLWindowRect* pRect);
    virtual int UpdateWindow(MGLWindowUpdateParameter* pParam);
    virtual int ProcessUserInput(uint64_t nTimeout);
    virtual int PostRenderingThread(SSystem::SProcedure* pProcedure);
    virtual int PostUIThread(SSystem::SProcedure* pProcedure);
    virtual bool IsWindowActive();
    virtual int SetWindowCaption(const char16_t* pwszCaption);
    virtual int ShowCursor(bool fShow);
    virtual bool IsShowCursor();
    virtual int SetCursor(const char16_t* pwszName);
    virtual int MoveCursorPosition(int32_t x, int32_t y, int32_t nMouseId);
    virtual int GetCursorPosition(MGLWindowPoint& pt, int32_t nMouseId);
    virtual uint32_t GetMonitorFrequency();
    virtual int AttachMenu(MGLWindowMenu* pMenu);
    MGLPaintInterface* SetPaintInterface(MGLPaintInterface* p);
    MGLPaintInterface* SetDirectPaintInterface(MGLPaintInterface* p);
    MGLTimerInterface* SetTimerInterface(MGLTimerInterface* p);
    MGLMouseInterface* SetMouseInterface(MGLMouseInterface* p);
    MGLMouseInterface* SetDirectMouseInterface(MGLMouseInterface* p);
    virtual int CaptureMouse() = 0;
    virtual int ReleaseMouse() = 0;
    MGLKeyInterface* SetKeyInterface(MGLKeyInterface* p);
    MGLCharInputInterface* SetCharInputInterface(MGLCharInputInterface* p);
    MGLCommandInterface* SetCommandInterface(MGLCommandInterface* p);
    // Pair each successful call with ReleaseRenderContext on the same window.
    virtual MGLRenderContext* GetRenderContext(uint32_t nFlags) = 0;
    virtual void ReleaseRenderContext(MGLRenderContext* pContext) = 0;
    virtual VSLObject* GetRenderDevice() = 0;
    // Locks nest, so each successful Lock needs its own Unlock. A default argument is taken from
    // the static type of the pointer, so an override should repeat the -1.
    virtual uint32_t Lock(int64_t nTimeout = -1);
    virtual uint32_t LockAt(const char* pszFile, int nLine, int64_t nTimeout = -1);
    virtual uint32_t Unlock();
    virtual uint32_t ReleaseLockAll();
    virtual uint32_t RestoreLock(uint32_t nLevels);
    virtual int32_t GetLockDepth();
    virtual void* GetWindowHandle() = 0;

    // The window list (under SSystem::g_csmutexGlobal).
    void RegisterWindow();
    // May be called more than once; a window that is not in the list is left as it is.
    void UnregisterWindow();
    static MGLAbstractWindow* GetFirstWindow();  // caller holds g_csmutexGlobal
    // Hold the list lock for the whole walk, not just for one step: unregistering a window clears
    // its link, and a walk standing on it would end early.
    MGLAbstractWindow* GetNextWindow() const { return m_pNextWindow; }

    // The slots are public, but writing them directly skips the lock that the setters take, so go
    // through the setters.
    MGLPaintInterface* m_pPaintInterface = nullptr;
    MGLPaintInterface* m_pDirectPaintInterface = nullptr;
    MGLTimerInterface* m_pTimerInterface = nullptr;
    MGLMouseInterface* m_pMouseInterface = nullptr;
    MGLMouseInterface* m_pDirectMouseInterface = nullptr;
    MGLKeyInterface* m_pKeyInterface = nullptr;
    MGLCharInputInterface* m_pCharInputInterface = nullptr;
    MGLCommandInterface* m_pCommandInterface = nullptr;
    // Null for the last window in the list as well as for an unlisted one, so null alone does not
    // mean unregistered.
    MGLAbstractWindow* m_pNextWindow = nullptr;

    // Starts as a constant null, set before any constructor runs, so even a window registered
    // during static initialization finds a valid empty list.
    static MGLAbstractWindow* m_pFirstWindow;

protected:
    // The lock operations on a given mutex (the interface uses the global one).
    static uint32_t LockMutex(SSystem::SMutex* pMutex, int64_t nTimeout);
    static int32_t LockDepthOf(SSystem::SMutex* pMutex);

private:
    // Its body is in the source file, so it can be used only there; a call from an inline method
    // in this header would not link from other sources.
    template <class T>
    T* Swap(T*& slot, T* p);
};

}  // namespace MirelGL
