// The generic window's life while its native window exists: the frame loop
// of its UI thread, the window procedure and the message handler that turns
// the service's messages into calls of the callback interfaces, painting,
// the frame timer, input (mouse, touch, keys, characters, input method) and
// UpdateWindow.
#include <algorithm>
#include <cmath>
#include <exception>
#include <string>

#include "common/graphics/opengl/s3d_render_device.h"
#include "common/graphics/window/mgl_generic_window.h"
#include "common/graphics/window/mgl_window_menu.h"
#include "common/graphics/window/mgl_window_resources.h"
#include "common/graphics/window/mgl_window_text.h"
#include "common/system/s_system_info.h"
#include "platform/gfx/font_service.h"
#include "platform/thread/message_queue.h"
#include "platform/ui/menu_drawing.h"

namespace MirelGL {

namespace {

// Turns native messages into callbacks and frames. RunMessageLoop drains the thread's queue,
// WindowProc offers each message to PreTranslateMessage, and HandleMessage sorts what is left:
// posted procedures first, then mouse and joystick, then the switch. The On... handlers take the
// window lock around calls of the callback interfaces. OnPaint and UpdateWindow share
// RenderAndPresent, which relies on m_nRenderLockDepth being set just before it, and both add to
// m_nFrameCount, which OnTimer empties about once a second. Character decoding keeps a pending
// byte in m_nLeadByte between messages, and touch keeps its finger slots in m_touchIds.
std::atomic<const MGLMultiByteCodePage*> g_pCodePage{nullptr};

// Hit-test codes of the cursor message.
enum : int16_t {
    // The border codes run without a gap from kHtLeft (10) to kHtBottomRight (17). The cursor
    // handler tests them as one range, so a code added between them would count as a border.
    kHtClient = 1,
    kHtLeft = 10,
    kHtRight = 11,
    kHtTop = 12,
    kHtTopLeft = 13,
    kHtTopRight = 14,
    kHtBottom = 15,
    kHtBottomLeft = 16,
    kHtBottomRight = 17,
};

// The exception code a C++ exception carries on the product's home system.
constexpr uint32_t kCppExceptionCode = 0xE06D7363;

int32_t RoundSingle(double v) {
    return static_cast<int32_t>(std::lround(static_cast<float>(v)));
}

// A range test with both ends included, so it holds for whatever message number lies between the
// move and the wheel. DispatchMouse answers false for those it has no case for.
bool IsMouseMessage(uint32_t nMessage) {
    return nMessage >= Platform::kWmMouseMove && nMessage <= Platform::kWmMouseWheel;
}

bool IsJoystickMessage(uint32_t nMessage) {
    switch (nMessage) {
        case Platform::kMmJoy1Move:
        case Platform::kMmJoy2Move:
        case Platform::kMmJoy1ButtonDown:
        case Platform::kMmJoy2ButtonDown:
        case Platform::kMmJoy1ButtonUp:
        case Platform::kMmJoy2ButtonUp:
            return true;
        default:
            return false;
    }
}

}  // namespace

// Stores the pointer, not a copy of the table, so the object must outlive its use here. Null
// switches both character handlers back to taking the value as a UTF-16 unit. The pointer is
// atomic, so it may be set while a UI thread is decoding.
void MGLGenericWindow::SetMultiByteCodePage(const MGLMultiByteCodePage* pCodePage) {
    g_pCodePage.store(pCodePage);
}

// Tests each held bit by itself, so combinations add up: Ctrl and Shift together give keyCtrl |
// keyShift. Caps Lock counts as a modifier too, which matters to callers that compare the result
// with 0.
uint64_t MGLGenericWindow::CurrentKeyModifiers() {
    uint32_t held = Platform::GetKeyModifiers();
    uint64_t flags = 0;
    if (held & Platform::kModCapsLock) {
        flags |= keyCapsLock;
    }
    if (held & Platform::kModShift) {
        flags |= keyShift;
    }
    if (held & Platform::kModCtrl) {
        flags |= keyCtrl;
    }
    if (held & Platform::kModAlt) {
        flags |= keyAlt;
    }
    return flags;
}

// ---- the frame loop -------------------------------------------------------------

void MGLGenericWindow::RunMessageLoop() {
    // The time one frame may take, in milliseconds: a rate of 60 gives about 16.7. The lower bound
    // of 1 keeps a zero or negative rate from dividing by zero or turning the interval negative.
    double interval = 1000.0 / std::max(1, m_nFrameRate);
    double averagePaint = 0;
    bool fPaintSlow = false;
    SSystem::SStopwatch swSinceTick;
    SSystem::SStopwatch swPerMessage;
    for (;;) {
        Platform::ThreadMessage message;
        while (Platform::PeekWindowMessage(&message, nullptr, 0, 0, Platform::kPeekRemove)) {
            // Restarted after the message is taken, so that the reading after DispatchMessage
            // covers the handling alone and not the wait in the queue.
            swPerMessage.SetElapsedMs(0);
            // A quit message ends the loop at once; kWmNcDestroy posts it for a window without a
            // parent.
            if (message.message == Platform::kMessageQuit) {
                return;
            }
            Platform::TranslateMessage(message);
            Platform::DispatchMessage(message);
            if (message.message == Platform::kWmPaint) {
                double paint = swPerMessage.GetElapsedMsReal();
                // A paint counts as a tick, so the input branch below waits a full period after it
                // before it ticks again.
                swSinceTick.SetElapsedMs(0);
                // Once a paint takes a whole interval or longer, the extra ticks below stop until
                // a faster paint is measured. Forcing more paints then would leave no time for the
                // input itself.
                fPaintSlow = paint >= interval;
                // A running average in which the newest paint weighs half: starting from 0, two
                // paints of 8 ms give 4 and then 6.
                averagePaint = paint * 0.5 + averagePaint * 0.5;
            } else if (message.message != Platform::kWmTimer && !fPaintSlow) {
                // A flood of input starves the timer and the paint: tick and
                // paint at the frame rate all the same.
                double wait = std::max(1.0, interval - averagePaint - 1.0);
                // The wait leaves room for the paint itself: with an interval of 16.7 and an
                // average paint of 4, a tick is due after about 11.7 ms. The handle is tested
                // because the message just dispatched may have destroyed the window.
                if (swSinceTick.GetElapsedMsReal() >= wait && m_hWnd != nullptr) {
                    OnTimer();
                    swSinceTick.SetElapsedMs(0);
                    // OnTimer runs callbacks that may close the window, so the handle is tested
                    // again before the paint is sent.
                    if (m_hWnd != nullptr && Platform::HasUpdateRegion(m_hWnd)) {
                        intptr_t result = 0;
                        Platform::SendNativeMessageTimeout(m_hWnd, Platform::kWmPaint, 0, 0,
                                                           Platform::kInfiniteWait, &result);
                    }
                }
            }
        }
        // Tested after the queue is empty, so messages still queued when the window goes are
        // dispatched first.
        if (!m_fExists) {
            return;
        }
        Platform::WaitWindowMessage(1);
        // The window may have gone during the wait. If something is still queued, such as the quit
        // message, another pass takes it; otherwise the loop ends here.
        if (!m_fExists &&
            !Platform::PeekWindowMessage(&message, nullptr, 0, 0, Platform::kPeekNoRemove)) {
            return;
        }
    }
}

// ---- the window procedure ------------------------------------------------------------

intptr_t MGLGenericWindow::WindowProc(uint32_t nMessage, uintptr_t wParam, intptr_t lParam) {
    // Gathers the message with its time and cursor position for PreTranslateMessage. When the
    // cursor position can't be read, ptX and ptY keep the values the structure starts with.
    MGLWindowMessage msg;
    msg.hWnd = m_hWnd;
    msg.message = nMessage;
    msg.wParam = wParam;
    msg.lParam = lParam;
    msg.time = Platform::GetMessageTime();
    Platform::WindowPoint pt;
    if (Platform::GetScreenCursorPosition(&pt)) {
        msg.ptX = static_cast<int16_t>(pt.x);
        msg.ptY = static_cast<int16_t>(pt.y);
    }
    // A true answer keeps the message from HandleMessage, but the default procedure still gets it.
    if (PreTranslateMessage(msg)) {
        return Platform::DefaultWindowProc(m_hWnd, nMessage, wParam, lParam);
    }
    return HandleMessage(m_hWnd, nMessage, wParam, lParam);
}

void MGLGenericWindow::OnUIThreadExit() {}

// Claims nothing, so with this version each message goes on to HandleMessage.
bool MGLGenericWindow::PreTranslateMessage(const MGLWindowMessage&) {
    return false;
}

// Calls the command interface on the caller's thread with the window lock held. Without an
// interface the command is dropped.
void MGLGenericWindow::DispatchCommand(const char16_t* pwszName, uint64_t nParam) {
    LockAt(__FILE__, __LINE__, -1);
    if (m_pCommandInterface != nullptr) {
        m_pCommandInterface->OnCommand(this, pwszName, nParam, 0);
    }
    Unlock();
}

intptr_t MGLGenericWindow::HandleMessage(Platform::WindowHandle hWnd, uint32_t nMessage,
                                         uintptr_t wParam, intptr_t lParam) {
    // Uses the handle passed in, not m_hWnd, because kWmNcDestroy clears m_hWnd before it calls
    // this.
    auto defaultProc = [&] { return Platform::DefaultWindowProc(hWnd, nMessage, wParam, lParam); };
    // The two call messages have numbers held in members, not constants, so they can't be cases of
    // the switch below and are compared first. lParam carries the procedure to run.
    if (nMessage == m_msgCallUI) {
        if (lParam != 0) {
            RunProcedure(reinterpret_cast<SSystem::SProcedure*>(lParam));
        }
        return 0;
    }
    if (nMessage == m_msgCallRender) {
        if (lParam == 0) {
            return 0;
        }
        MGLWindowViewProducer* pProducer = m_framework.pProducer;
        // Without a producer, begun is 1, which skips EndRender. The procedure runs whatever
        // BeginRender answers; EndRender is paired only with an answer of 0.
        int begun = pProducer != nullptr ? pProducer->BeginRender(this) : 1;
        RunProcedure(reinterpret_cast<SSystem::SProcedure*>(lParam));
        if (begun == 0) {
            pProducer->EndRender(this);
        }
        return 0;
    }
    if (IsMouseMessage(nMessage)) {
        if ((Platform::GetMessageExtraInfo() & Platform::kTouchEmulatedMask) ==
            Platform::kTouchEmulatedMask) {
            return 0;  // made from touch; the touch message carries it
        }
        // The cast to 16 signed bits keeps positions left of or above the client area negative: an
        // lParam of 0x0014FFFB gives x = -5 and y = 20.
        int32_t x = static_cast<int16_t>(lParam & 0xFFFF);
        int32_t y = static_cast<int16_t>((lParam >> 16) & 0xFFFF);
        if (nMessage == Platform::kWmMouseMove && m_fTrackLeave && m_capabilities.leaveTracking) {
            m_fTrackLeave = 0;  // the service reports the leave once tracked
        }
        // The wheel message carries screen coordinates while the other mouse messages carry client
        // ones, so it is converted before the shared code below.
        if (nMessage == Platform::kWmMouseWheel) {
            Platform::WindowPoint pt{x, y};
            Platform::ScreenToClient(m_hWnd, &pt);
            x = pt.x;
            y = pt.y;
        }
        LockAt(__FILE__, __LINE__, -1);
        // The direct interface is asked first, with client pixels. Only if it refuses does the
        // other one get the event, in view coordinates. When both refuse, the default procedure
        // runs after the lock is given back.
        bool handled = DispatchMouse(m_pDirectMouseInterface, nMessage, wParam, x, y);
        if (!handled) {
            MGLWindowVector v{static_cast<double>(x), static_cast<double>(y)};
            if (m_framework.pProducer != nullptr) {
                m_framework.pProducer->ViewFromClient(this, v);
            }
            handled = DispatchMouse(m_pMouseInterface, nMessage, wParam, RoundSingle(v.x),
                                    RoundSingle(v.y));
        }
        Unlock();
        return handled ? 0 : defaultProc();
    }
    // The joystick message's own data is not passed on; it serves as a prompt for the command
    // interface to poll the stick.
    if (IsJoystickMessage(nMessage)) {
        Lock(-1);
        if (m_pCommandInterface != nullptr) {
            m_pCommandInterface->OnCommand(this, u"ID_WINDOW_POLL_JOY_STICK", 0, 0);
        }
        Unlock();
        return 0;
    }
    switch (nMessage) {
        case Platform::kWmCreate:
            m_fTrackLeave = 1;
            m_fActive = 0;
            // -1 means that no lead byte is waiting; 0 and above is a byte DecodeCharMessage has
            // kept for the next message.
            m_nLeadByte = -1;
            // Starts the native timer whose kWmTimer messages lead to OnTimer.
            Platform::SetNativeTimer(hWnd, 1, 16);
            UpdatePowerHolds();
            return defaultProc();
        case Platform::kWmSetFocus:
            OnSetFocus();
            return defaultProc();
        case Platform::kWmKillFocus:
            OnKillFocus();
            return defaultProc();
        case Platform::kWmPaint:
            OnPaint();
            return 0;
        case Platform::kWmTimer:
            OnTimer();
            return 0;
        case Platform::kWmClose:
            OnClose();
            return 0;
        case Platform::kWmSetCursor: {
            auto hit = static_cast<int16_t>(lParam & 0xFFFF);
            if (hit == kHtClient) {
                OnSetCursor();
                return 0;
            }
            const char* name = "IDC_ARROW";
            // Sizing cursors are for windows whose size may vary; elsewhere the border shows the
            // arrow. Code 13, the top left corner, gives IDC_SIZENWSE, and the left and right
            // edges reach the inner default, IDC_SIZEWE.
            if ((m_nOptionalFlags & flagVariableWindowSize) && hit >= kHtLeft &&
                hit <= kHtBottomRight) {
                switch (hit) {
                    case kHtTop:
                    case kHtBottom:
                        name = "IDC_SIZENS";
                        break;
                    case kHtTopLeft:
                    case kHtBottomRight:
                        name = "IDC_SIZENWSE";
                        break;
                    case kHtTopRight:
                    case kHtBottomLeft:
                        name = "IDC_SIZENESW";
                        break;
                    default:
                        name = "IDC_SIZEWE";
                        break;
                }
            }
            Platform::SetNativeWindowCursor(m_hWnd, name, true);
            return 0;
        }
        case Platform::kWmKeyDown:
            return OnKeyDown(wParam, CurrentKeyModifiers()) ? 0 : defaultProc();
        case Platform::kWmKeyUp:
            return OnKeyUp(wParam, CurrentKeyModifiers()) ? 0 : defaultProc();
        case Platform::kWmChar: {
            bool fPending = false;
            char16_t wch = DecodeCharMessage(wParam, &fPending);
            // A lead byte alone is no character yet, so OnChar waits for the message that
            // completes it.
            if (fPending) {
                return defaultProc();
            }
            return OnChar(wch) ? 0 : defaultProc();
        }
        case Platform::kWmImeChar: {
            char16_t wch = static_cast<char16_t>(wParam);
            const MGLMultiByteCodePage* pCodePage = g_pCodePage.load();
            // Plain ASCII values, with no bit above the low seven set, need no conversion and pass
            // as they are. Without a code page the value is taken as a UTF-16 unit.
            if (pCodePage != nullptr && (wParam & 0xFF80) != 0) {
                uint8_t bytes[2];
                int n = 0;
                // A two-byte character comes with its first byte in the high half: 0x82A0 becomes
                // the bytes 82, A0. A value such as 0xB1 has an empty high half and is converted
                // as one byte. A failed conversion hands OnChar a zero character.
                if (wParam & 0xFF00) {
                    bytes[n++] = static_cast<uint8_t>(wParam >> 8);
                }
                bytes[n++] = static_cast<uint8_t>(wParam);
                char16_t out[4] = {};
                wch = pCodePage->pfnToUtf16(bytes, n, out, 4) > 0 ? out[0] : u'\0';
            }
            return OnChar(wch) ? 0 : defaultProc();
        }
        case Platform::kWmImeStartComposition:
            OnImeStartComposition();
            return defaultProc();
        case Platform::kWmImeEndComposition:
            OnImeEndComposition();
            return defaultProc();
        case Platform::kWmImeComposition:
            // Only a finished text that the interface has handled stops here; text still being
            // composed also goes to the default procedure.
            return OnImeComposition(lParam) ? 0 : defaultProc();
        case Platform::kWmCommand: {
            SSystem::SString name;
            // The low word is the menu item's number. A number with no command name is dropped
            // without reaching the interface.
            if (!MGLWindowMenu::CommandNameFromId(static_cast<uint32_t>(wParam & 0xFFFF), name)) {
                return 0;
            }
            LockAt(__FILE__, __LINE__, -1);
            if (m_pCommandInterface != nullptr) {
                m_pCommandInterface->OnCommand(this, name.GetText(), 0, 0);
            }
            Unlock();
            return 0;
        }
        case Platform::kWmMouseLeave:
            // The pointer has left, so tracking has to start afresh; the next mouse move clears
            // the flag again where the service can report the leave.
            m_fTrackLeave = 1;
            OnMouseLeave();
            return 0;
        case Platform::kWmTouch:
            OnTouchMessage(wParam, lParam);
            return 0;
        case Platform::kWmDestroy: {
            if (auto* pParent = vslDynamicCast<MGLGenericWindow>(m_refParent.Get())) {
                // The parent's list holds a counted reference to each child, so this window's
                // entry is taken out as the window goes.
                std::erase_if(pParent->m_children,
                              [&](const SSystem::SSmartReference<MGLAbstractWindow>& child) {
                                  return child.Get() == this;
                              });
            }
            // Full screen is left while the native window still exists, and before the producer is
            // told of the destruction.
            if (m_fFullScreen) {
                LeaveFullScreen();
            }
            if (m_framework.pProducer != nullptr) {
                m_framework.pProducer->OnWindowDestroyed(this);
            }
            return defaultProc();
        }
        // The last message a native window gets. Each resource is given back under its own flag,
        // which is then cleared so that a second release can't follow.
        case Platform::kWmNcDestroy: {
            if (m_fNumberedClass) {
                Platform::UnregisterWindowClass(WindowTextToUtf8(m_strClassName.GetText()));
                m_fNumberedClass = 0;
            }
            if (m_fHoldingScreenSaver) {
                Platform::HoldScreenSaver(false);
                m_fHoldingScreenSaver = 0;
            }
            if (m_fHoldingSuspend) {
                Platform::HoldSystemSuspend(false);
                m_fHoldingSuspend = 0;
            }
            UnregisterWindow();
            m_fExists = 0;
            // Read before m_evClosed is set. The signal may wake a thread that waits for the
            // window to be gone, so from there on this handler uses only locals and parameters.
            bool fOwnThread = m_refParent.Get() == nullptr;
            m_hWnd = nullptr;
            m_evClosed.SetSignal();
            // Only a window without a parent ends the thread's loop; a child's end must leave the
            // loop running for its parent.
            if (fOwnThread) {
                Platform::PostQuitMessage(0);
            }
            return defaultProc();
        }
        case Platform::kWmMove:
            ApplyLayout();
            if (m_framework.pProducer != nullptr) {
                m_framework.pProducer->OnWindowMoved(this);
            }
            return defaultProc();
        case Platform::kWmSize:
            OnSizeMessage(wParam);
            return defaultProc();
        case Platform::kWmActivate:
            OnActivateMessage(wParam, lParam);
            return defaultProc();
        case Platform::kWmGetMinMaxInfo:
            if (m_fDisplay && lParam != 0) {
                auto* pInfo = reinterpret_cast<Platform::MinMaxInfo*>(lParam);
                // Half the display size is the smallest the user can drag to: a display of 640 by
                // 480 gives 320 by 240.
                pInfo->minTrackWidth = m_sizeDisplay.w / 2;
                pInfo->minTrackHeight = m_sizeDisplay.h / 2;
                return 0;
            }
            return defaultProc();
        case Platform::kWmSizing:
            if (m_fDisplay && !Platform::IsNativeWindowMinimized(m_hWnd) && lParam != 0) {
                OnSizingMessage(static_cast<uint32_t>(wParam),
                                reinterpret_cast<Platform::SizingRect*>(lParam));
                return 1;
            }
            return defaultProc();
        case Platform::kWmSysCommand:
            return OnSysCommand(wParam, lParam);
        case Platform::kWmPowerBroadcast:
            if (m_nOptionalFlags & flagGrantPowerSuspend) {
                return defaultProc();
            }
            // Refuses the suspend request unless flagGrantPowerSuspend is set, the same flag
            // UpdatePowerHolds reads for the suspend hold.
            return Platform::kBroadcastQueryDeny;
        default:
            return defaultProc();
    }
}

// ---- sizes, activation, system commands -------------------------------------------

void MGLGenericWindow::OnSizeMessage(uintptr_t) {
    // The first size message's nudge of desktop composition is not needed:
    // no compositor here leaves a stale frame behind.
    m_fFirstSize = 0;
    // The steps follow an order: sizes are announced first, then the content is refreshed or the
    // window fitted, and the client learns of the new size last, once buffers and layout match it.
    AnnounceSizes();
    // Where the size may vary, or at the cooperation levels OnSysCommand treats as full screen,
    // the new size is accepted and a redraw is posted. Any other window is fitted back to its
    // display.
    if ((m_nOptionalFlags & flagVariableWindowSize) || m_nCooperationLevel > 2) {
        PostUpdate(nullptr);
    } else {
        FitWindowToDisplay();
    }
    if (m_fLayered) {
        PrepareLayeredBuffers();
    }
    ApplyLayout();
    MGLWindowRect client;
    if (Platform::IsNativeWindowMinimized(m_hWnd)) {
        // The normal placement's size, not the minimised one.
        client = MGLWindowRect{0, 0, m_sizeClient.w, m_sizeClient.h};
    } else if (!GetClientRect(client)) {
        return;
    }
    // Packs the size into one value, width in the low 32 bits and height in the high ones: 640 by
    // 480 gives 0x000001E000000280. The casts to uint32_t keep a sign from spreading into the
    // other half.
    DispatchCommand(u"ID_WINDOW_SIZE_CHANGED",
                    static_cast<uint32_t>(client.w) |
                        (static_cast<uint64_t>(static_cast<uint32_t>(client.h)) << 32));
}

void MGLGenericWindow::OnActivateMessage(uintptr_t wParam, intptr_t lParam) {
    // A window being destroyed also loses activation; returning here keeps that from sending
    // commands or changing the screen mode.
    if (m_fDestroying) {
        return;
    }
    if ((wParam & 0xFFFF) == 0) {
        auto hOther = reinterpret_cast<Platform::WindowHandle>(lParam);
        if (hOther == nullptr) {
            hOther = Platform::GetForegroundNativeWindow();
        }
        // The service names no window of another process: an unnamed one
        // (or this window, when nothing newer is known) is another's.
        bool fOtherProcess = hOther == nullptr || hOther == m_hWnd ||
                             Platform::GetNativeWindowProcessId(hOther) !=
                                 Platform::GetNativeWindowProcessId(m_hWnd);
        // A move to another window of the same process leaves m_fActive at 1, so coming back from
        // a dialog sends neither ID_WINDOW_INACTIVE nor ID_WINDOW_ACTIVE.
        if (!fOtherProcess || !m_fActive) {
            return;
        }
        // Cleared before the window is changed, so a further deactivation that those calls may
        // raise returns at the test above.
        m_fActive = 0;
        m_fRestoreFullScreen = 0;
        if (m_fFullScreen) {
            // Remembers that full screen was left only because of the switch, so the next
            // activation restores the window and enters it again.
            m_fRestoreFullScreen = 1;
            LeaveFullScreen();
            Platform::ShowNativeWindow(m_hWnd, Platform::kShowMinimize);
        }
        DispatchCommand(u"ID_WINDOW_INACTIVE", 0);
        return;
    }
    if (m_fActive) {
        return;
    }
    // Set before the restore for the same reason as on the way out: an activation raised by it
    // finds the flag set and returns.
    m_fActive = 1;
    if (m_fRestoreFullScreen) {
        Platform::ShowNativeWindow(m_hWnd, Platform::kShowRestore);
        EnterFullScreen();
        m_fRestoreFullScreen = 0;
    }
    DispatchCommand(u"ID_WINDOW_ACTIVE", 0);
}

// Holds the client area to the display's proportions while the user drags an edge. It works out
// the client size from the dragged frame, corrects one of its dimensions and moves the frame by
// the difference. A false return leaves the rectangle as it was.
bool MGLGenericWindow::OnSizingMessage(uint32_t nEdge, Platform::SizingRect* pRect) {
    MGLWindowSize display = m_sizeDisplay;
    if (m_framework.pProducer != nullptr) {
        MGLWindowSize size;
        // The producer's display size goes before the stored one, if it can give one.
        if (m_framework.pProducer->GetDisplaySize(size)) {
            display = size;
        }
    }
    MGLWindowRect window, client;
    // A display side of zero would be a divisor below, so such a size ends the work here.
    if (display.w <= 0 || display.h <= 0 || !GetWindowRect(window) || !GetClientRect(client)) {
        return false;
    }
    // The frame's own width and height are taken off first, because the proportions apply to the
    // client area alone.
    int64_t frameW = window.w - client.w, frameH = window.h - client.h;
    int64_t w = (pRect->right - pRect->left) - frameW;
    int64_t h = (pRect->bottom - pRect->top) - frameH;
    int64_t nw = w, nh = h;
    // A side edge sets the width and the height follows; the top or bottom edge does the reverse.
    // With a display of 640 by 480, a client area dragged by its right edge to 960 by 600 gets a
    // height of 480 * 960 / 640 = 720.
    switch (nEdge) {
        case Platform::kWmszLeft:
        case Platform::kWmszRight:
            nh = display.h * w / display.w;
            break;
        case Platform::kWmszTop:
        case Platform::kWmszBottom:
            nw = display.w * h / display.h;
            break;
        default:
            // At a corner the dimension that is too small for the other is enlarged, so the area
            // never ends up smaller than dragged. 960 by 600 becomes 960 by 720, while 640 by 600
            // becomes 800 by 600.
            if (int64_t{display.h} * w >= int64_t{display.w} * h) {
                nh = display.h * w / display.w;
            } else {
                nw = display.w * h / display.h;
            }
            break;
    }
    // At most one of the two differences is nonzero, since the switch above changes either nw or
    // nh.
    auto dw = static_cast<int32_t>(nw - w), dh = static_cast<int32_t>(nh - h);
    // The correction goes to the sides that leave the opposite corner in place. Dragging the left
    // edge moves the top by dh, so the bottom right corner stays; dragging the right edge moves
    // the bottom.
    switch (nEdge) {
        case Platform::kWmszLeft:
        case Platform::kWmszTop:
        case Platform::kWmszTopLeft:
            pRect->left -= dw;
            pRect->top -= dh;
            break;
        case Platform::kWmszTopRight:
            pRect->right += dw;
            pRect->top -= dh;
            break;
        case Platform::kWmszBottomLeft:
            pRect->left -= dw;
            pRect->bottom += dh;
            break;
        default:
            pRect->right += dw;
            pRect->bottom += dh;
            break;
    }
    MGLWindowPoint pt{pRect->left, pRect->top};
    MGLWindowSize size{pRect->right - pRect->left, pRect->bottom - pRect->top};
    m_displayMode.ClampToMonitor(pt, size, false);
    *pRect = Platform::SizingRect{pt.x, pt.y, pt.x + size.w, pt.y + size.h};
    return true;
}

// Decides by cooperation level and granted flags whether a system command may go on. A refused one
// ends with 0; commands not listed go to the default procedure. Since that procedure turns
// kScClose into kWmClose, refusing it here keeps OnClose from being called that way.
intptr_t MGLGenericWindow::OnSysCommand(uintptr_t wParam, intptr_t lParam) {
    bool fFullScreen = m_nCooperationLevel >= 3;
    uint64_t flags = m_nOptionalFlags;
    bool allowed = true;
    switch (wParam) {
        case Platform::kScSize:
        case Platform::kScMove:
        case Platform::kScRestore:
        case Platform::kScTaskList:
            allowed = !fFullScreen;
            break;
        case Platform::kScMinimize:
            // Unlike sizing and moving, minimising doesn't depend on full screen, only on its
            // flag.
            allowed = (flags & flagAllowMinimize) != 0;
            break;
        case Platform::kScMaximize:
            allowed =
                !fFullScreen && (flags & flagVariableWindowSize) && (flags & flagAllowMaximize);
            break;
        case Platform::kScClose:
            allowed = (flags & flagAllowClose) != 0;
            break;
        case Platform::kScMouseMenu:
            allowed = false;
            break;
        case Platform::kScScreenSave:
            allowed = (flags & flagGrantScreenSave) != 0;
            break;
        case Platform::kScMonitorPower:
            allowed = (flags & flagGrantMonitorSave) != 0;
            break;
        default:
            break;
    }
    if (!allowed) {
        return 0;
    }
    return Platform::DefaultWindowProc(m_hWnd, Platform::kWmSysCommand, wParam, lParam);
}

void MGLGenericWindow::UpdatePowerHolds() {
    if (m_hWnd == nullptr) {
        return;
    }
    // The screen saver and monitor power-down run only while both are
    // granted; system suspend only while it is.
    bool holdSaver = (m_nOptionalFlags & (flagGrantScreenSave | flagGrantMonitorSave)) !=
                     (flagGrantScreenSave | flagGrantMonitorSave);
    bool holdSuspend = (m_nOptionalFlags & flagGrantPowerSuspend) == 0;
    // The platform is called only when the wanted state differs from the recorded one, so repeated
    // calls don't stack holds, and the one release in kWmNcDestroy is enough. Granting the screen
    // saver alone still holds it, as both flags are needed.
    if (holdSaver != (m_fHoldingScreenSaver != 0)) {
        Platform::HoldScreenSaver(holdSaver);
        m_fHoldingScreenSaver = holdSaver ? 1 : 0;
    }
    if (holdSuspend != (m_fHoldingSuspend != 0)) {
        Platform::HoldSystemSuspend(holdSuspend);
        m_fHoldingSuspend = holdSuspend ? 1 : 0;
    }
}

// ---- mouse and touch ---------------------------------------------------------------

bool MGLGenericWindow::DispatchMouse(MGLMouseInterface* pMouse, uint32_t nMessage, uintptr_t wParam,
                                     int32_t x, int32_t y) {
    // A missing interface counts as not handled, which lets HandleMessage go on to the next
    // interface or the default procedure.
    if (pMouse == nullptr) {
        return false;
    }
    // The button's number sits in the upper part of the flags. The left button is sent with flags
    // of 0.
    constexpr uint64_t kRight = mouseButtonRight << mouseButtonShift;
    constexpr uint64_t kMiddle = mouseButtonMiddle << mouseButtonShift;
    switch (nMessage) {
        case Platform::kWmMouseMove:
            return pMouse->OnMouseMove(this, x, y, 0);
        case Platform::kWmLButtonDown:
            return pMouse->OnButtonDown(this, x, y, 0);
        case Platform::kWmLButtonUp:
            return pMouse->OnButtonUp(this, x, y, 0);
        case Platform::kWmLButtonDblClk:
            return pMouse->OnButtonDblClk(this, x, y, 0);
        case Platform::kWmRButtonDown:
            return pMouse->OnButtonDown(this, x, y, kRight);
        case Platform::kWmRButtonUp:
            return pMouse->OnButtonUp(this, x, y, kRight);
        case Platform::kWmRButtonDblClk:
            return pMouse->OnButtonDblClk(this, x, y, kRight);
        case Platform::kWmMButtonDown:
            return pMouse->OnButtonDown(this, x, y, kMiddle);
        case Platform::kWmMButtonUp:
            return pMouse->OnButtonUp(this, x, y, kMiddle);
        case Platform::kWmMButtonDblClk:
            return pMouse->OnButtonDblClk(this, x, y, kMiddle);
        case Platform::kWmMouseWheel: {
            // The wheel's turn is the signed high word. One notch of 120 becomes 256 and one back
            // becomes -256; multiplying before dividing keeps part notches, so 30 gives 64.
            int32_t delta = static_cast<int16_t>((wParam >> 16) & 0xFFFF);
            return pMouse->OnMouseWheel(this, delta * 256 / 120, x, y, 0);
        }
        default:
            return false;
    }
}

// Both interfaces are told, whatever the first does with it, since either may be keeping a hover
// state.
void MGLGenericWindow::OnMouseLeave() {
    LockAt(__FILE__, __LINE__, -1);
    if (m_pDirectMouseInterface != nullptr) {
        m_pDirectMouseInterface->OnMouseLeave(this, 0);
    }
    if (m_pMouseInterface != nullptr) {
        m_pMouseInterface->OnMouseLeave(this, 0);
    }
    Unlock();
}

// Handles all contacts of one touch message under a single lock. A contact's place in m_touchIds
// is its finger number, and slot 0 belongs to the primary contact.
void MGLGenericWindow::OnTouchMessage(uintptr_t wParam, intptr_t lParam) {
    LockAt(__FILE__, __LINE__, -1);
    uint32_t count = static_cast<uint32_t>(wParam & 0xFFFF);
    std::vector<Platform::TouchInput> inputs(count);
    if (count != 0 && Platform::GetTouchInputInfo(lParam, count, inputs.data())) {
        // The primary contact is looked for before any input is sent out, because it may not come
        // first in the array and the others take their slots relative to slot 0.
        for (const Platform::TouchInput& input : inputs) {
            if (input.flags & Platform::kTouchEventPrimary) {
                if (m_touchIds.empty()) {
                    m_touchIds.resize(1);
                }
                m_touchIds[0] = input.id;
                break;
            }
        }
        for (const Platform::TouchInput& input : inputs) {
            OnTouchInput(input);
        }
        // Released slots hold a copy of slot 0, so when all are equal no second finger is left and
        // numbering can start again. A lone primary contact is forgotten after each message and
        // entered again by the next.
        if (m_touchIds.size() < 2 ||
            std::all_of(m_touchIds.begin(), m_touchIds.end(),
                        [&](uint32_t id) { return id == m_touchIds[0]; })) {
            m_touchIds.clear();
        }
    } else {
        m_touchIds.clear();
    }
    // Reached on both paths, so the touch handle is closed even when its data could not be read.
    Platform::CloseTouchInputHandle(lParam);
    Unlock();
}

void MGLGenericWindow::OnTouchInput(const Platform::TouchInput& input) {
    // Touch positions come in hundredths of a pixel and are rounded: 12345 gives 123 and 12350
    // gives 124. They are screen positions, hence the conversion to client ones.
    Platform::WindowPoint pt{(input.x + 50) / 100, (input.y + 50) / 100};
    Platform::ScreenToClient(m_hWnd, &pt);
    MGLWindowVector v{static_cast<double>(pt.x), static_cast<double>(pt.y)};
    if (m_framework.pProducer != nullptr) {
        m_framework.pProducer->ViewFromClient(this, v);
    }
    int32_t vx = RoundSingle(v.x), vy = RoundSingle(v.y);
    bool fPrimary = (input.flags & Platform::kTouchEventPrimary) != 0;
    size_t index = std::find(m_touchIds.begin(), m_touchIds.end(), input.id) - m_touchIds.begin();
    if (index == m_touchIds.size()) {
        // A new finger goes to the end of the list, never to slot 0 unless it is primary. With an
        // empty list a secondary contact takes slot 1, which leaves slot 0 free.
        index = fPrimary ? 0 : std::max<size_t>(1, m_touchIds.size());
        if (index >= m_touchIds.size()) {
            m_touchIds.resize(index + 1);
        }
        m_touchIds[index] = input.id;
    }
    // Marks the event as touch and adds the finger number, so the interface can tell contacts
    // apart.
    uint64_t flags = (uint64_t{1} << mouseTouchShift) + index;
    MGLMouseInterface* pDirect = m_pDirectMouseInterface;
    MGLMouseInterface* pMouse = m_pMouseInterface;
    // The same order as for the mouse: client pixels to the direct interface, then rounded view
    // coordinates to the other if the first did not handle the event.
    auto both = [&](auto call) {
        bool handled = pDirect != nullptr && call(pDirect, pt.x, pt.y);
        if (!handled && pMouse != nullptr) {
            call(pMouse, vx, vy);
        }
    };
    if (input.flags & Platform::kTouchEventDown) {
        both([&](MGLMouseInterface* p, int32_t x, int32_t y) {
            return p->OnButtonDown(this, x, y, flags);
        });
    }
    if (input.flags & Platform::kTouchEventMove) {
        both([&](MGLMouseInterface* p, int32_t x, int32_t y) {
            return p->OnMouseMove(this, x, y, flags);
        });
    }
    if (input.flags & Platform::kTouchEventUp) {
        both([&](MGLMouseInterface* p, int32_t x, int32_t y) {
            return p->OnButtonUp(this, x, y, flags);
        });
        // A lifted finger no longer hovers, so both interfaces get a leave after the button up,
        // even if the direct one handled that.
        if (pDirect != nullptr) {
            pDirect->OnMouseLeave(this, flags);
        }
        if (pMouse != nullptr) {
            pMouse->OnMouseLeave(this, flags);
        }
        // Frees the slot without moving later fingers. With ids 7, 9, 12, lifting 9 leaves 7, 7,
        // 12, so finger 12 keeps number 2; removing the entry would renumber it in the middle of
        // its touch.
        m_touchIds[index] = m_touchIds[0];
    }
}

// ---- keys and characters -------------------------------------------------------------

bool MGLGenericWindow::OnKeyDown(uint64_t nKey, uint64_t nModifiers) {
    // Key 123 with no modifier switches the frame report that OnTimer prints. Caps Lock being on
    // also blocks it. The key still goes to the interface.
    if (nKey == 123 && nModifiers == 0) {
        m_fReportFps = m_fReportFps ? 0 : 1;
    }
    LockAt(__FILE__, __LINE__, -1);
    bool handled = m_pKeyInterface != nullptr && m_pKeyInterface->OnKeyDown(this, nKey, nModifiers);
    Unlock();
    return handled;
}

bool MGLGenericWindow::OnKeyUp(uint64_t nKey, uint64_t nModifiers) {
    LockAt(__FILE__, __LINE__, -1);
    bool handled = m_pKeyInterface != nullptr && m_pKeyInterface->OnKeyUp(this, nKey, nModifiers);
    Unlock();
    return handled;
}

void MGLGenericWindow::OnSetFocus() {
    LockAt(__FILE__, __LINE__, -1);
    if (m_pKeyInterface != nullptr) {
        m_pKeyInterface->OnSetFocus(this);
    }
    Unlock();
}

void MGLGenericWindow::OnKillFocus() {
    LockAt(__FILE__, __LINE__, -1);
    if (m_pKeyInterface != nullptr) {
        m_pKeyInterface->OnKillFocus(this);
    }
    Unlock();
}

// Turns the value of one character message into a UTF-16 unit. A two-byte character arrives as two
// messages: the first is kept in m_nLeadByte and reported through pfPending, in which case the
// returned 0 is no character.
char16_t MGLGenericWindow::DecodeCharMessage(uintptr_t wParam, bool* pfPending) {
    *pfPending = false;
    const MGLMultiByteCodePage* pCodePage = g_pCodePage.load();
    if (pCodePage == nullptr || wParam > 0xFF) {
        // UTF-8 has no lead bytes: the unit the service gives passes.
        m_nLeadByte = -1;
        return static_cast<char16_t>(wParam);
    }
    auto b = static_cast<uint8_t>(wParam);
    char16_t out[4] = {};
    // A waiting lead byte takes the next byte as its partner before that byte is tested for being
    // a lead byte itself. The state is cleared first, so a pair that fails to convert doesn't
    // affect the byte after it.
    if (m_nLeadByte >= 0) {
        uint8_t pair[2] = {static_cast<uint8_t>(m_nLeadByte), b};
        m_nLeadByte = -1;
        // Only the first unit of the conversion is used, and a failed one gives a zero character.
        return pCodePage->pfnToUtf16(pair, 2, out, 4) > 0 ? out[0] : u'\0';
    }
    if (pCodePage->pfnIsLeadByte(b)) {
        m_nLeadByte = b;
        *pfPending = true;
        return 0;
    }
    // ASCII needs no table, so it skips the conversion.
    if (b < 0x80) {
        return b;
    }
    return pCodePage->pfnToUtf16(&b, 1, out, 4) > 0 ? out[0] : u'\0';
}

bool MGLGenericWindow::OnChar(char16_t wch) {
    LockAt(__FILE__, __LINE__, -1);
    bool handled = m_pCharInputInterface != nullptr && m_pCharInputInterface->OnChar(this, wch);
    Unlock();
    return handled;
}

// Asks the interface where the composition should appear and passes the answer to the window
// service in client coordinates. It returns false on each path, and the caller goes on to the
// default procedure either way.
bool MGLGenericWindow::OnImeStartComposition() {
    // The composition window the window service draws uses the engine's
    // font service, as the drawn menus do.
    static const bool s_fontRegistered = [] {
        Platform::SetMenuFontFunctions(
            {&Platform::OpenFont, &Platform::GetFontGlyph, &Platform::FontFamilyName});
        return true;
    }();
    (void)s_fontRegistered;
    MGLImeCompositionRequest request;
    LockAt(__FILE__, __LINE__, -1);
    bool asked = m_pCharInputInterface != nullptr &&
                 m_pCharInputInterface->OnImeStartComposition(this, &request);
    // The lock covers only the question; the request is a local copy, so the rest works without
    // it.
    Unlock();
    if (!asked || m_hWnd == nullptr) {
        return false;
    }
    MGLWindowViewProducer* pProducer = m_framework.pProducer;
    // Maps a view position to client pixels; without a producer the two are the same.
    auto toClient = [&](double x, double y) {
        MGLWindowVector v{x, y};
        if (pProducer != nullptr) {
            pProducer->ClientFromView(this, v);
        }
        return v;
    };
    Platform::ImeCompositionForm form;
    if (request.flags & MGLImeCompositionRequest::flagCaretPoint) {
        MGLWindowVector v = toClient(request.ptCaret.x, request.ptCaret.y);
        form.style = Platform::kCfsPoint;
        form.rect = Platform::WindowRect{RoundSingle(v.x), RoundSingle(v.y), 0, 0};
    }
    // Comes after the caret point and writes the same fields, so the area wins when both flags are
    // set.
    if (request.flags & MGLImeCompositionRequest::flagArea) {
        const MGLWindowRect& r = request.rectArea;
        MGLWindowVector a = toClient(r.x, r.y);
        MGLWindowVector b = toClient(r.x + r.w, r.y + r.h);
        form.style = Platform::kCfsRect;
        // The size is the difference of the rounded corners, so the far edge falls on its own
        // rounded pixel: 10.4 to 20.6 gives 10 and a width of 11, where rounding 10.2 would give
        // 10.
        form.rect = Platform::WindowRect{RoundSingle(a.x), RoundSingle(a.y),
                                         RoundSingle(b.x) - RoundSingle(a.x),
                                         RoundSingle(b.y) - RoundSingle(a.y)};
    }
    if (request.flags & MGLImeCompositionRequest::flagFont) {
        // The font follows the view's scale: the linear part of the view
        // transform, read from two mapped points.
        MGLWindowVector o = toClient(0, 0);
        MGLWindowVector e = toClient(0, 1);
        // The distance between the mapped points cancels any shift of the view and also holds
        // under rotation. If (0, 1) lands two pixels from the mapped origin, a font height of 16
        // becomes 32.
        double scale = std::hypot(e.x - o.x, e.y - o.y);
        form.fontHeight = static_cast<int32_t>(std::lround(std::fabs(request.nFontHeight * scale)));
        if (request.pwszFontFace != nullptr) {
            form.fontFace = WindowTextToUtf8(request.pwszFontFace);
        }
    }
    Platform::SetImeCompositionForm(m_hWnd, form);
    return false;
}

bool MGLGenericWindow::OnImeEndComposition() {
    LockAt(__FILE__, __LINE__, -1);
    if (m_pCharInputInterface != nullptr) {
        m_pCharInputInterface->OnImeEndComposition(this);
    }
    Unlock();
    return false;
}

// Hands the current text to the interface. When the message announces a result, that is read
// rather than the text still being composed. True is returned only for a handled result.
bool MGLGenericWindow::OnImeComposition(intptr_t lParam) {
    bool fResult = (static_cast<uint32_t>(lParam) & Platform::kGcsResultStr) != 0;
    std::u16string text = Platform::GetImeCompositionString(
        m_hWnd, fResult ? Platform::kGcsResultStr : Platform::kGcsCompStr);
    MGLImeComposition composition;
    composition.fResult = fResult ? 1 : 0;
    // Points into the local string, so it is valid only during the callback.
    composition.pwszText = text.c_str();
    composition.nLength = static_cast<uint32_t>(text.size());
    LockAt(__FILE__, __LINE__, -1);
    bool handled = m_pCharInputInterface != nullptr &&
                   m_pCharInputInterface->OnImeComposition(this, &composition);
    Unlock();
    return fResult && handled;
}

void MGLGenericWindow::OnSetCursor() {
    Platform::SetNativeWindowCursor(
        m_hWnd, mglShownCursorName(WindowTextToUtf8(m_strCursor.GetText())), m_fShowCursor != 0);
}

// Destroys nothing: the window stays until something acts on the command. As kWmClose returns 0
// without the default procedure, a window with no command interface stays open.
void MGLGenericWindow::OnClose() {
    LockAt(__FILE__, __LINE__, -1);
    if (m_pCommandInterface != nullptr) {
        m_pCommandInterface->OnCommand(this, u"ID_APP_EXIT", 0, 0);
    }
    Unlock();
}

// ---- the frame timer, painting and UpdateWindow -------------------------------------

void MGLGenericWindow::OnTimer() {
    LockAt(__FILE__, __LINE__, -1);
    if (m_pTimerInterface != nullptr) {
        m_pTimerInterface->OnTimer(this, 1);
    }
    // About once a second the count is taken and reset. The exchange does both in one step, as
    // UpdateWindow may be counting on another thread. The number is not scaled to the time passed:
    // 61 frames in 1016 ms are reported as 61.
    if (m_swFps.GetElapsedMs() > 999) {
        uint32_t frames = m_nFrameCount.exchange(0);
        m_nLastFps = frames;
        m_swFps.SetElapsedMs(0);
        if (m_fReportFps && frames != 0) {
            vslDebugPrintf("--------------------\nFrame Per Second %d\n", static_cast<int>(frames));
            S3DRenderDevice* pDevice = m_framework.pProducer != nullptr
                                           ? m_framework.pProducer->GetRenderDevice()
                                           : nullptr;
            if (pDevice != nullptr) {
                pDevice->ReportStatistics();
            }
            vslDebugPrintf("--------------------\n\n");
        }
    }
    Unlock();
}

// Draws one frame and shows it. The caller must hold the lock, have a successful BeginRender and
// have stored the lock depth in m_nRenderLockDepth. No C++ exception from the render leaves it, so
// the caller's EndRender and Unlock still run.
void MGLGenericWindow::RenderAndPresent(bool fVSync) {
    bool fLayered = m_fLayered != 0;
    try {
        m_framework.Render(this, fLayered ? &m_imgLayered : nullptr,
                           fLayered ? &m_imgLayeredDepth : nullptr);
    } catch (const std::exception& e) {
        // A C++ exception in a render: reported with its text where the
        // register dump of a fault stood, and the frame is finished.
        vslDebugPrintf("例外エラーコード：%08X\r\nレジスタダンプ；\r\n%.900s\r\n\r\n\r\n",
                       kCppExceptionCode, e.what());
    } catch (...) {
        vslDebugPrintf("例外エラーコード：%08X\r\nレジスタダンプ；\r\n%s\r\n\r\n\r\n",
                       kCppExceptionCode, "unknown exception");
    }
    // The frame is finished either way: the render lock is given back and
    // what was drawn is shown.
    while (GetLockDepth() > m_nRenderLockDepth) {
        Unlock();
    }
    m_framework.Present(this, fVSync);
}

void MGLGenericWindow::OnPaint() {
    // Keeps a paint that arrives while one is in progress, for example one sent from a callback,
    // from starting a second frame inside the first.
    if (m_fPainting) {
        return;
    }
    m_fPainting = 1;
    if (m_hWnd != nullptr && Platform::HasUpdateRegion(m_hWnd)) {
        // Done before drawing: an invalidation made during the render then stays and brings
        // another paint, where validating afterwards would wipe it out.
        Platform::ValidateNativeWindow(m_hWnd);
    }
    MGLWindowViewProducer* pProducer = m_framework.pProducer;
    if (pProducer != nullptr) {
        S3DRenderDevice* pDevice = pProducer->GetRenderDevice();
        if (pDevice != nullptr) {
            pDevice->BeginFrame();
        }
        LockAt(__FILE__, __LINE__, -1);
        // 0 means that rendering may start. On another answer no frame is drawn or counted, but
        // the lock and the device's frame are still closed below.
        if (pProducer->BeginRender(this) == 0) {
            m_nRenderLockDepth = GetLockDepth();
            RenderAndPresent(false);
            ++m_nFrameCount;
            pProducer->EndRender(this);
        }
        Unlock();
        if (pDevice != nullptr) {
            pDevice->EndFrame();
        }
    }
    // Runs after the window lock has been given back, as it takes the lock itself, and also
    // without a producer.
    if (m_fLayered) {
        UpdateLayeredContent();
    }
    m_fPainting = 0;
}

void MGLGenericWindow::UpdateLayeredContent() {
    if (!m_fExists || !m_fLayered || m_hWnd == nullptr) {
        return;
    }
    // The pixels are read under the window lock, which keeps the image from
    // being replaced (PrepareLayeredBuffers) or drawn into meanwhile.
    Lock();
    const MGLImageBuffer* p = m_imgLayered.GetImageBuffer();
    // The image may not have been created yet or may be empty; then nothing is shown.
    if (p != nullptr && p->pImage != nullptr && p->width > 0 && p->height > 0) {
        Platform::PresentNativeWindow(m_hWnd, reinterpret_cast<const uint32_t*>(p->pImage),
                                      p->width, p->height, p->pitchLine);
    }
    Unlock();
}

// Brings the window up to date from any thread. Null asks for pending paint only; a parameter asks
// for a new frame and paces the caller. It returns 1 when there is no window and 0 otherwise, even
// if the frame could not be drawn.
int MGLGenericWindow::UpdateWindow(MGLWindowUpdateParameter* pParam) {
    if (!m_fExists || m_hWnd == nullptr) {
        return 1;
    }
    Platform::WindowHandle hWnd = m_hWnd;
    intptr_t result = 0;
    if (pParam == nullptr) {
        if (m_fLayered) {
            UpdateLayeredContent();
        } else if (Platform::HasUpdateRegion(hWnd)) {
            Platform::SendNativeMessageTimeout(hWnd, Platform::kWmPaint, 0, 0, 100, &result);
        }
        return 0;
    }
    SSystem::SStopwatch sw;
    MGLWindowViewProducer* pProducer = m_framework.pProducer;
    // A producer that can render on any thread draws right here; for the others the UI thread is
    // made to paint.
    if (pProducer != nullptr &&
        (pProducer->GetProducerFlags() & MGLWindowViewProducer::producerRenderAnyThread) != 0) {
        S3DRenderDevice* pDevice = pProducer->GetRenderDevice();
        // If the lock isn't obtained within the limit, the frame is skipped, yet the pacing below
        // still takes place.
        if (LockAt(__FILE__, __LINE__, 100) == 0) {
            if (pProducer->BeginRender(this) == 0) {
                if (pDevice != nullptr) {
                    pDevice->BeginFrame();
                }
                // Taken after BeginRender, so levels that it may have added count as the caller's
                // and stay held until EndRender.
                m_nRenderLockDepth = GetLockDepth();
                RenderAndPresent((pParam->flagsUpdate & MGLWindowUpdateParameter::updateVSync) !=
                                 0);
                ++m_nFrameCount;
                pProducer->EndRender(this);
                if (pDevice != nullptr) {
                    pDevice->EndFrame();
                }
            }
            Unlock();
        }
    } else {
        // The UI thread's OnPaint needs the window lock. If this thread kept its levels while
        // waiting for the sent message, the two would block each other until the timeout; the same
        // number of levels is taken again afterwards.
        uint32_t nLevels = ReleaseLockAll();
        if (m_fLayered) {
            Platform::SendNativeMessageTimeout(hWnd, Platform::kWmPaint, 0, 0, 100, &result);
        } else {
            // Marks the window as needing paint, so a frame is drawn even if nothing had changed.
            // A layered window gets the message without this step.
            Platform::InvalidateNativeWindow(hWnd);
            if (Platform::HasUpdateRegion(hWnd)) {
                Platform::SendNativeMessageTimeout(hWnd, Platform::kWmPaint, 0, 0, 100, &result);
            }
        }
        RestoreLock(nLevels);
    }
    // The time already spent, including waits for the lock or the UI thread, is passed along so
    // that pacing can take it into account.
    pParam->PaceFrame(static_cast<uint32_t>(sw.GetElapsedMs()), GetMonitorFrequency());
    return 0;
}

}  // namespace MirelGL
