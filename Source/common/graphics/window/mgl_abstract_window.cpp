/*
 * Supplies the base behaviour of windows and their callback clients, and the machinery that
 * windows share: frame pacing, the lock calls and the window list. Unless overridden, callbacks do
 * nothing or return false, and many window operations return 1 without acting or filling their
 * outputs. Callback pointers are exchanged under g_mutexGlobal, while the window list has a lock
 * of its own, g_csmutexGlobal. Pacing keeps its state in a record that the caller passes again
 * each frame, so one step's result steers the next.
 */
#include "common/graphics/window/mgl_abstract_window.h"

#include <atomic>
#include <thread>

#include "common/system/s_synchronism.h"
#include "common/system/s_tick_count.h"
#include "platform/thread/thread.h"
#include "platform/thread/thread_local_slot.h"

namespace MirelGL {

using SSystem::g_csmutexGlobal;
using SSystem::g_mutexGlobal;

// ---- callback interfaces' defaults ------------------------------------------

void MGLPaintInterface::Paint(MGLAbstractWindow*, MGLRenderContext*) {}
void MGLPaintInterface::PreparePaint(MGLAbstractWindow*) {}
void MGLTimerInterface::OnTimer(MGLAbstractWindow*, uint64_t) {}

bool MGLMouseInterface::OnMouseMove(MGLAbstractWindow*, int32_t, int32_t, uint64_t) {
    return false;
}
void MGLMouseInterface::OnMouseLeave(MGLAbstractWindow*, uint64_t) {}
bool MGLMouseInterface::OnMouseWheel(MGLAbstractWindow*, int32_t, int32_t, int32_t, uint64_t) {
    return false;
}
// Picks the left or right method by the button number: flags 0x10000 give 1, the right button. A
// client can override this method to see all buttons, or just the left or right one; an override
// here cuts those off unless it calls this version. The middle button, 2, ends in the default
// case.
bool MGLMouseInterface::OnButtonDown(MGLAbstractWindow* pWindow, int32_t x, int32_t y,
                                     uint64_t flags) {
    // The mask drops the touch bits, so touch point 3 with flags 0x1000003 gives 0 and arrives as
    // a left press. The flags are passed on whole, so the client can still tell it from a mouse.
    switch ((flags & mouseButtonMask) >> mouseButtonShift) {
        case mouseButtonLeft:
            return OnLButtonDown(pWindow, x, y, flags);
        case mouseButtonRight:
            return OnRButtonDown(pWindow, x, y, flags);
        default:
            return false;
    }
}
// Splits by the same rule as OnButtonDown. Keep the two in step, or a press and its release would
// reach different methods.
bool MGLMouseInterface::OnButtonUp(MGLAbstractWindow* pWindow, int32_t x, int32_t y,
                                   uint64_t flags) {
    switch ((flags & mouseButtonMask) >> mouseButtonShift) {
        case mouseButtonLeft:
            return OnLButtonUp(pWindow, x, y, flags);
        case mouseButtonRight:
            return OnRButtonUp(pWindow, x, y, flags);
        default:
            return false;
    }
}
// Calls just the double-click method; it does not also report a press through OnButtonDown.
bool MGLMouseInterface::OnButtonDblClk(MGLAbstractWindow* pWindow, int32_t x, int32_t y,
                                       uint64_t flags) {
    switch ((flags & mouseButtonMask) >> mouseButtonShift) {
        case mouseButtonLeft:
            return OnLButtonDblClk(pWindow, x, y, flags);
        case mouseButtonRight:
            return OnRButtonDblClk(pWindow, x, y, flags);
        default:
            return false;
    }
}
bool MGLMouseInterface::OnLButtonDown(MGLAbstractWindow*, int32_t, int32_t, uint64_t) {
    return false;
}
bool MGLMouseInterface::OnLButtonUp(MGLAbstractWindow*, int32_t, int32_t, uint64_t) {
    return false;
}
bool MGLMouseInterface::OnLButtonDblClk(MGLAbstractWindow*, int32_t, int32_t, uint64_t) {
    return false;
}
bool MGLMouseInterface::OnRButtonDown(MGLAbstractWindow*, int32_t, int32_t, uint64_t) {
    return false;
}
bool MGLMouseInterface::OnRButtonUp(MGLAbstractWindow*, int32_t, int32_t, uint64_t) {
    return false;
}
bool MGLMouseInterface::OnRButtonDblClk(MGLAbstractWindow*, int32_t, int32_t, uint64_t) {
    return false;
}

bool MGLKeyInterface::OnKeyDown(MGLAbstractWindow*, uint64_t, uint64_t) {
    return false;
}
bool MGLKeyInterface::OnKeyUp(MGLAbstractWindow*, uint64_t, uint64_t) {
    return false;
}
void MGLKeyInterface::OnSetFocus(MGLAbstractWindow*) {}
void MGLKeyInterface::OnKillFocus(MGLAbstractWindow*) {}

bool MGLCharInputInterface::OnChar(MGLAbstractWindow*, char16_t) {
    return false;
}
// Leaves the request untouched, so a client without an override asks for nothing beyond what the
// caller had put in.
bool MGLCharInputInterface::OnImeStartComposition(MGLAbstractWindow*, MGLImeCompositionRequest*) {
    return false;
}
void MGLCharInputInterface::OnImeEndComposition(MGLAbstractWindow*) {}
bool MGLCharInputInterface::OnImeComposition(MGLAbstractWindow*, const MGLImeComposition*) {
    return false;
}

bool MGLCommandInterface::OnCommand(MGLAbstractWindow*, const char16_t*, uint64_t, uint64_t) {
    return false;
}

// ---- frame pacing -------------------------------------------------------------

namespace {

// Atomic because SetClock may run on another thread than the one pacing. Null selects the system
// function.
std::atomic<MGLWindowUpdateParameter::ClockFunction> g_clock{nullptr};
std::atomic<MGLWindowUpdateParameter::SleepFunction> g_sleep{nullptr};

// The pointer is loaded once, so the null test and the call see the same function even if SetClock
// runs in between.
uint64_t ReadClock() {
    MGLWindowUpdateParameter::ClockFunction clock = g_clock.load();
    return clock != nullptr ? clock() : vslGetTickCount64();
}

// A replacement sleep should advance the replacement clock, because PaceFrame reads the clock
// again afterwards to learn how long the sleep took.
void SleepFor(uint32_t ms) {
    MGLWindowUpdateParameter::SleepFunction sleep = g_sleep.load();
    if (sleep != nullptr) {
        sleep(ms);
    } else {
        Platform::Sleep(ms);
    }
}

}  // namespace

// Call this while no window is pacing: the two stores are separate, and a step between them would
// pair the new clock with the old sleep.
void MGLWindowUpdateParameter::SetClock(ClockFunction pfnClock, SleepFunction pfnSleep) {
    g_clock.store(pfnClock);
    g_sleep.store(pfnSleep);
}

// Compares the time since the last step with the time that framesPast frames should take. A late
// step raises the frame count, an early one sleeps and may lower it, and the remaining error is
// carried over. Without a frame rate or updateWaitFrames just the times are recorded.
void MGLWindowUpdateParameter::PaceFrame(uint32_t msecRender, uint32_t nRefreshRate) {
    uint64_t now = ReadClock();
    // Unsigned 32-bit subtraction stays right when the low half of the clock wraps between two
    // steps: 5 minus 0xFFFFFFFB gives 10.
    uint32_t elapsed = static_cast<uint32_t>(now) - static_cast<uint32_t>(msecLastUpdate);
    msecLastUpdate = now;
    const uint32_t fps = framesPerSec;
    if (fps != 0 && (flagsUpdate & updateWaitFrames) != 0) {
        uint32_t f = framesPast;
        int32_t e = msecFrameError;
        // Milliseconds due for f frames, rounded to nearest. At 60 fps one frame gives 1030 / 60 =
        // 17 and two give 2030 / 60 = 33.
        uint32_t budget = (f * 1000 + fps / 2) / fps;
        // Time left once the carried error is paid. Budget 17, elapsed 10 and error 2 leave 5;
        // with elapsed 30 the unsigned difference wraps, and the cast turns it into -13, so the
        // slack is -15.
        int32_t slack = static_cast<int32_t>(budget - elapsed) - e;
        if (slack < 0) {
            // Replaces the old error instead of adding to it, since the slack already contains it.
            e = -slack;
            // fps × elapsed in 64 bits: a long stall must not wrap around
            // into a small number of frames.
            uint64_t behind = (static_cast<uint64_t>(fps) * elapsed + 900) / 1000;
            // The +900 rounds up once a tenth of a frame is exceeded or reached: at 60 fps, 34 ms
            // count as 2 frames and 35 ms as 3. This can raise f but not lower it, and the cap is
            // applied before narrowing to 32 bits.
            if (behind > f) {
                f = behind > 4 ? 4 : static_cast<uint32_t>(behind);
            }
            // Still needed when the branch above was skipped, as framesPast may have come in above
            // 4.
            if (f > 4) {
                f = 4;
            }
        } else {
            int32_t wait;
            if ((flagsUpdate & updateVSync) == 0) {
                // Wakes 1 ms early, leaving room for a sleep that overruns.
                wait = slack - 1;
            } else if (nRefreshRate != 0) {
                // Stops half a refresh period short, so that waiting for the display can take up
                // the rest. At 60 Hz that is 500 / 60 = 8 ms, and a slack of 15 sleeps 7.
                wait = slack - static_cast<int32_t>(500 / nRefreshRate);
            } else {
                // With no known rate, sleeps half the slack; it is not negative here, so the shift
                // is a plain halving.
                wait = slack >> 1;
            }
            // A wait of zero or less must be skipped, as the cast to unsigned would turn a
            // negative one into a huge sleep.
            if (wait > 0) {
                SleepFor(static_cast<uint32_t>(wait));
                uint64_t later = ReadClock();
                // Adds the time really slept, not the time asked for, so an inexact sleep shows up
                // in the error. The next step then counts from the end of the sleep.
                elapsed += static_cast<uint32_t>(later - now);
                msecLastUpdate = later;
            }
            // Ending early gives a negative error: budget 17 and elapsed 16 add -1, which
            // lengthens the next slack by 1 ms.
            e = e + static_cast<int32_t>(elapsed - budget);
            if (f < 2) {
                f = 1;
            } else {
                uint64_t margin = fps < 120 ? 3 : 1;
                // Frames needed to cover the render time plus a margin, rounded up. At 60 fps, 20
                // ms gives (60 * 23 + 999) / 1000 = 2. The slower of this frame and the previous
                // one counts, so a single quick frame does not lower the rate of advance.
                uint64_t needNow =
                    (static_cast<uint64_t>(fps) * (msecRender + margin) + 999) / 1000;
                uint64_t needBefore =
                    (static_cast<uint64_t>(fps) * (msecRendering + margin) + 999) / 1000;
                uint64_t need = needNow > needBefore ? needNow : needBefore;
                if (need < f) {
                    f = static_cast<uint32_t>(need);
                }
            }
        }
        // Lets an eighth of the error fade each step, 16 becoming 14, so an old delay is not
        // chased in full. Positive values below 8 stay as they are.
        e = e - (e >> 3);
        // The error is held within about four frames' time, 66 ms at 60 fps, so that one long
        // stall does not shorten many later waits. Above 4000 fps the limit is 0 and nothing is
        // carried.
        int32_t limit = static_cast<int32_t>(4000 / fps);
        if (e > limit) {
            e = limit;
        } else if (e < -limit) {
            e = -limit;
        }
        msecFrameError = e;
        framesPast = f;
    }
    // Stored last, because the step above still needs the previous frame's value, and also when
    // pacing is off, so the value is ready when pacing is turned on.
    msecRendering = msecRender;
}

// ---- the window interface -----------------------------------------------------

VSL_IMPLEMENT_DYNAMIC(MGLAbstractWindow, "MGLAbstractWindow", SSystem::SObject)

MGLAbstractWindow* MGLAbstractWindow::m_pFirstWindow = nullptr;

// Does no harm for a window that was never listed. The derived part is already destroyed here, so
// a window that others may reach through the list should unregister itself earlier.
MGLAbstractWindow::~MGLAbstractWindow() {
    UnregisterWindow();
}

int MGLAbstractWindow::CreateDisplay(const char16_t*, int32_t, int32_t, int32_t, int32_t, int32_t) {
    return 1;
}
int MGLAbstractWindow::CloseDisplay() {
    return 1;
}
uint64_t MGLAbstractWindow::GetOptionalFlags() {
    return 0;
}
void MGLAbstractWindow::SetOptionalFlags(uint64_t) {}
int MGLAbstractWindow::ChangeCooperationLevel(int32_t) {
    return 1;
}
int32_t MGLAbstractWindow::GetCooperationLevel() {
    return 0;
}
int MGLAbstractWindow::ChangeDisplaySize(int32_t, int32_t, int32_t, int32_t) {
    return 1;
}
// size keeps what the caller had in it, so the return value has to be looked at before size is
// used.
int MGLAbstractWindow::GetDisplaySize(MGLWindowSize&) {
    return 1;
}
int MGLAbstractWindow::EnableChangePhysicalMode(bool) {
    return 1;
}
int MGLAbstractWindow::EnableZBuffer(bool) {
    return 1;
}
int MGLAbstractWindow::SetStereoDisplayMode(const char16_t*, uint64_t) {
    return 1;
}
bool MGLAbstractWindow::IsSupportedStereoDisplayMode(const char16_t*) {
    return false;
}
int MGLAbstractWindow::InitWindowPosition(int32_t, int32_t, const MGLWindowSize*) {
    return 1;
}
int MGLAbstractWindow::GetNormalWindowPosition(MGLWindowPoint&, MGLWindowSize*) {
    return 1;
}
int MGLAbstractWindow::GetInternalDisplayPosition(MGLWindowRect&, MGLWindowRect&) {
    return 1;
}
int MGLAbstractWindow::SetExteriorBackgroundFrame(uint32_t, uint32_t, MGLImageObject*,
                                                  MGLImageObject*, MGLImageObject*, MGLImageObject*,
                                                  MGLImageObject*) {
    return 1;
}
int MGLAbstractWindow::CreateWindow(const char16_t*, int32_t, int32_t, uint32_t,
                                    MGLAbstractWindow*) {
    return 1;
}
int MGLAbstractWindow::CloseWindow() {
    return 1;
}
int MGLAbstractWindow::SetWindowLayout(uint32_t, int32_t, int32_t) {
    return 1;
}
// Goes through the virtual ChangeDisplaySize with 0 for depth and frequency, so a window that
// overrides that method gets this one as well.
int MGLAbstractWindow::ChangeWindowSize(int32_t nWidth, int32_t nHeight) {
    return ChangeDisplaySize(nWidth, nHeight, 0, 0);
}
// The callee fills two rectangles by reference; the second is not wanted here and goes into
// scratch.
int MGLAbstractWindow::GetWindowClientRect(MGLWindowRect& rect) {
    MGLWindowRect scratch;
    return GetInternalDisplayPosition(rect, scratch);
}
void MGLAbstractWindow::ScreenPositionFromClient(MGLWindowVector&) {}
void MGLAbstractWindow::ClientPositionFromScreen(MGLWindowVector&) {}
int MGLAbstractWindow::PostUpdate(const MGLWindowRect*) {
    return 1;
}
int MGLAbstractWindow::UpdateWindow(MGLWindowUpdateParameter*) {
    return 1;
}
int MGLAbstractWindow::ProcessUserInput(uint64_t) {
    return 1;
}
int MGLAbstractWindow::PostRenderingThread(SSystem::SProcedure*) {
    return 1;
}
int MGLAbstractWindow::PostUIThread(SSystem::SProcedure*) {
    return 1;
}
bool MGLAbstractWindow::IsWindowActive() {
    return false;
}
int MGLAbstractWindow::SetWindowCaption(const char16_t*) {
    return 1;
}
int MGLAbstractWindow::ShowCursor(bool) {
    return 1;
}
bool MGLAbstractWindow::IsShowCursor() {
    return false;
}
int MGLAbstractWindow::SetCursor(const char16_t*) {
    return 1;
}
int MGLAbstractWindow::MoveCursorPosition(int32_t, int32_t, int32_t) {
    return 1;
}
int MGLAbstractWindow::GetCursorPosition(MGLWindowPoint&, int32_t) {
    return 1;
}
uint32_t MGLAbstractWindow::GetMonitorFrequency() {
    return 0;
}
int MGLAbstractWindow::AttachMenu(MGLWindowMenu*) {
    return 1;
}

// Exchanges a callback pointer under the window's lock, so code holding that lock sees the old or
// the new client. The old pointer is returned, not deleted, which lets the caller put it back
// later.
template <class T>
T* MGLAbstractWindow::Swap(T*& slot, T* p) {
    Lock(-1);
    T* previous = slot;
    slot = p;
    Unlock();
    return previous;
}

MGLPaintInterface* MGLAbstractWindow::SetPaintInterface(MGLPaintInterface* p) {
    return Swap(m_pPaintInterface, p);
}
MGLPaintInterface* MGLAbstractWindow::SetDirectPaintInterface(MGLPaintInterface* p) {
    return Swap(m_pDirectPaintInterface, p);
}
MGLTimerInterface* MGLAbstractWindow::SetTimerInterface(MGLTimerInterface* p) {
    return Swap(m_pTimerInterface, p);
}
MGLMouseInterface* MGLAbstractWindow::SetMouseInterface(MGLMouseInterface* p) {
    return Swap(m_pMouseInterface, p);
}
MGLMouseInterface* MGLAbstractWindow::SetDirectMouseInterface(MGLMouseInterface* p) {
    return Swap(m_pDirectMouseInterface, p);
}
MGLKeyInterface* MGLAbstractWindow::SetKeyInterface(MGLKeyInterface* p) {
    return Swap(m_pKeyInterface, p);
}
MGLCharInputInterface* MGLAbstractWindow::SetCharInputInterface(MGLCharInputInterface* p) {
    return Swap(m_pCharInputInterface, p);
}
MGLCommandInterface* MGLAbstractWindow::SetCommandInterface(MGLCommandInterface* p) {
    return Swap(m_pCommandInterface, p);
}

uint32_t MGLAbstractWindow::LockMutex(SSystem::SMutex* pMutex, int64_t nTimeout) {
    return pMutex->Wait(nTimeout);
}

// Counts the levels the calling thread holds; any other thread gets 0. The owner test comes first
// so that the Wait is a nested one. That probe adds a level, which is taken off again: held twice,
// the count reads 3 and the result is 2.
int32_t MGLAbstractWindow::LockDepthOf(SSystem::SMutex* pMutex) {
    if (pMutex->GetOwnerThreadId() != Platform::GetCurrentThreadId() || pMutex->Wait(0) != 0) {
        return 0;
    }
    int32_t depth = pMutex->GetLockCount();
    pMutex->Release();
    return depth - 1;
}

uint32_t MGLAbstractWindow::Lock(int64_t nTimeout) {
    return LockMutex(g_mutexGlobal, nTimeout);
}
// Ignores the file and line here. It does not go through Lock, so a window that overrides Lock has
// to override this too.
uint32_t MGLAbstractWindow::LockAt(const char*, int, int64_t nTimeout) {
    return LockMutex(g_mutexGlobal, nTimeout);
}
uint32_t MGLAbstractWindow::Unlock() {
    g_mutexGlobal->Release();
    return 0;
}
// Lets go of every level at once, for instance before waiting on another thread that needs the
// mutex. Keep the result for RestoreLock.
uint32_t MGLAbstractWindow::ReleaseLockAll() {
    return g_mutexGlobal->ReleaseAll();
}
uint32_t MGLAbstractWindow::RestoreLock(uint32_t nLevels) {
    return static_cast<uint32_t>(g_mutexGlobal->Reacquire(nLevels));
}
int32_t MGLAbstractWindow::GetLockDepth() {
    return LockDepthOf(g_mutexGlobal);
}

void MGLAbstractWindow::RegisterWindow() {
    SSystem::SCriticalSectionLock lock(g_csmutexGlobal);
    // A window with a follower is surely in the list already. The last window has no follower, so
    // the loop has to look for it as well; together these make a second registration do nothing.
    if (m_pNextWindow != nullptr) {
        return;
    }
    // Walks the links instead of the windows, so an empty list and an append at the end are the
    // same case.
    MGLAbstractWindow** ppLink = &m_pFirstWindow;
    while (*ppLink != nullptr) {
        if (*ppLink == this) {
            return;
        }
        ppLink = &(*ppLink)->m_pNextWindow;
    }
    *ppLink = this;
}

void MGLAbstractWindow::UnregisterWindow() {
    SSystem::SCriticalSectionLock lock(g_csmutexGlobal);
    for (MGLAbstractWindow** ppLink = &m_pFirstWindow; *ppLink != nullptr;
         ppLink = &(*ppLink)->m_pNextWindow) {
        if (*ppLink == this) {
            *ppLink = m_pNextWindow;
            break;
        }
    }
    // Needed for a later RegisterWindow, which would take a leftover link as a sign that the
    // window is still listed and return at once.
    m_pNextWindow = nullptr;
}

MGLAbstractWindow* MGLAbstractWindow::GetFirstWindow() {
    return m_pFirstWindow;
}

}  // namespace MirelGL
