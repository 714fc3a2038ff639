/*
 * Keeps a native child window in step with a wanted placement and paints a scaled picture into it.
 * Apply stores the placement, starts or replaces the window thread and sends the native window
 * just the changes, while SetPicture stores pixels; both end in RenderLocked, as does a paint
 * message on the window thread. m_controlMutex orders starting and stopping, and m_frameMutex
 * guards the placement, the picture and the scaled pixels. Where both are needed, m_controlMutex
 * is taken first, and m_frameMutex is released before joining, because the window thread takes it
 * too.
 */
#include "common/media/graph/mgl_graph_video_window.h"

#include <algorithm>
#include <future>

#include "platform/thread/message_queue.h"
#include "platform/thread/thread_local_slot.h"
#include "platform/ui/window_service.h"

namespace MirelGL {

namespace {

// Asks the window thread to destroy the child and end.
constexpr uint32_t kGvwStopMessage = Platform::kMessageUser + 0x56;
// How often the window thread looks whether the owner still exists.
constexpr uint32_t kGvwOwnerCheckMs = 100;
// Serves both as the background fill and as the mask that sets a pixel's alpha to 255.
constexpr uint32_t kGvwBlack = 0xFF000000u;
// Input the child hands to the message drain.
constexpr uint32_t kGvwKeyFirst = Platform::kWmKeyDown;
constexpr uint32_t kGvwKeyLast = Platform::kWmSysChar;
constexpr uint32_t kGvwMouseFirst = Platform::kWmMouseMove;
constexpr uint32_t kGvwMouseLast = Platform::kWmMButtonDblClk;  // client coordinates

bool GvwHasArea(const MGLVideoWindowPlacement& p) {
    return p.window.width > 0 && p.window.height > 0;
}

}  // namespace

// The thread must be joined before its std::thread member is destroyed, or the program terminates.
MGLGraphVideoWindow::~MGLGraphVideoWindow() {
    Destroy();
}

void MGLGraphVideoWindow::Apply(const MGLVideoWindowPlacement& placement) {
    std::lock_guard<std::mutex> control(m_controlMutex);
    const bool bOwnerLive =
        placement.owner != nullptr &&
        Platform::IsNativeWindow(static_cast<Platform::WindowHandle>(placement.owner));
    // A thread that ended by itself is still joinable, and assigning a new thread over it would
    // terminate the program, so it is joined here first.
    if (m_thread.joinable() && (placement.owner != m_owner || !bOwnerLive || m_threadEnded)) {
        StopThread();
    }
    {
        // Stored before the thread starts, so the first paint or input message already finds this
        // placement.
        std::lock_guard<std::mutex> lock(m_frameMutex);
        m_placement = placement;
    }
    if (!m_thread.joinable() && bOwnerLive) {
        StartThread(placement);
    }
    auto child = static_cast<Platform::WindowHandle>(m_handle.load());
    if (child == nullptr) {
        return;
    }
    // A child that is to be hidden is not moved; m_nativeRect keeps the old rectangle and the move
    // is made up when it is shown again.
    const bool bShow = placement.visible && GvwHasArea(placement);
    if (bShow && placement.window != m_nativeRect) {
        // Client coordinates of the owner; a child has no frame.
        const Platform::WindowFrame none{};
        Platform::MoveNativeWindow(
            child,
            Platform::WindowRect{placement.window.x, placement.window.y, placement.window.width,
                                 placement.window.height},
            false, &none);
        m_nativeRect = placement.window;
    }
    if (placement.title != m_nativeTitle) {
        Platform::SetNativeWindowTitle(child, placement.title);
        m_nativeTitle = placement.title;
    }
    // Comes after the move, so the child appears at its new place at once.
    if (bShow != m_bNativeShown) {
        Platform::ShowNativeWindow(child, bShow ? Platform::kShowShow : Platform::kShowHide);
        m_bNativeShown = bShow;
    }
    // Runs even when no native call was made, since a new source or destination rectangle changes
    // pixels alone.
    std::lock_guard<std::mutex> lock(m_frameMutex);
    RenderLocked();
}

bool MGLGraphVideoWindow::SetPicture(const uint32_t* pixels, int32_t width, int32_t height) {
    if (pixels == nullptr || width <= 0 || height <= 0 || width > kMaxPresentSide ||
        height > kMaxPresentSide) {
        return false;
    }
    std::lock_guard<std::mutex> lock(m_frameMutex);
    // Rows are taken as tightly packed, so width * height words are read; the copy lets the caller
    // reuse its buffer.
    m_picture.assign(pixels, pixels + size_t(width) * size_t(height));
    m_pictureWidth = width;
    m_pictureHeight = height;
    RenderLocked();
    return true;
}

bool MGLGraphVideoWindow::IsShowing() const {
    std::lock_guard<std::mutex> lock(m_frameMutex);
    return m_handle.load() != nullptr && m_placement.visible && GvwHasArea(m_placement);
}

// Keeps the size of the last render even after the child is hidden or destroyed, and is 0 before
// the first.
int32_t MGLGraphVideoWindow::PresentedWidth() const {
    std::lock_guard<std::mutex> lock(m_frameMutex);
    return m_scaledWidth;
}

int32_t MGLGraphVideoWindow::PresentedHeight() const {
    std::lock_guard<std::mutex> lock(m_frameMutex);
    return m_scaledHeight;
}

// Placement and picture survive, so a later Apply with a live owner makes a new child that shows
// the same picture.
void MGLGraphVideoWindow::Destroy() {
    std::lock_guard<std::mutex> control(m_controlMutex);
    StopThread();
}

void MGLGraphVideoWindow::StartThread(const MGLVideoWindowPlacement& placement) {
    // Shared with the thread, so the promise outlives set_value even if this method returns first.
    auto ready = std::make_shared<std::promise<void>>();
    std::future<void> made = ready->get_future();
    // Reset before the thread exists, because a failed creation sets it again at once.
    m_threadEnded = false;
    m_owner = placement.owner;
    m_bNativeShown = false;
    // Records the wanted rectangle, not the one made: for 0 by 0 the child is created 1 by 1, and
    // a later 640 by 480 differs from the record and so moves it.
    m_nativeRect = placement.window;
    m_nativeTitle = placement.title;
    m_thread = std::thread([this, placement, ready] { ThreadMain(placement, *ready); });
    // The child exists (or could not be made) once the thread says so.
    made.wait();
}

// The caller holds m_controlMutex. It must not run on the window thread, which would then join
// itself.
void MGLGraphVideoWindow::StopThread() {
    if (!m_thread.joinable()) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(m_frameMutex);
        // Taking the lock waits out a present in progress; later ones see null and return.
        m_handle = nullptr;  // no more presents
    }
    const uint32_t id = m_threadId.load();
    // The id is 0 when no child could be made; that thread ends without a message.
    if (id != 0) {
        Platform::PostThreadMessage(id, kGvwStopMessage, 0, 0);
    }
    m_thread.join();
    m_threadId = 0;
    m_owner = nullptr;
    m_bNativeShown = false;
    m_nativeRect = MGLVideoWindowRect{};
    m_nativeTitle.clear();
}

void MGLGraphVideoWindow::ThreadMain(MGLVideoWindowPlacement placement, std::promise<void>& ready) {
    // The queue is set up before the id is published, so a stop message has somewhere to go.
    Platform::EnsureMessageQueue();
    auto owner = static_cast<Platform::WindowHandle>(placement.owner);
    Platform::NativeWindowParams params;
    params.className = "QGXVideoRenderer";
    params.title = placement.title;
    params.client = Platform::WindowRect{placement.window.x, placement.window.y,
                                         std::max(1, placement.window.width),
                                         std::max(1, placement.window.height)};
    params.style.caption = false;
    params.style.closeBox = false;
    params.style.child = true;
    // Created hidden; Apply shows it once StartThread returns.
    params.style.visible = false;
    params.parent = owner;
    Platform::WindowHandle child = Platform::CreateNativeWindow(params);
    // An owner destroyed meanwhile leaves no parent: no child then.
    if (child != nullptr && !Platform::IsNativeWindow(owner)) {
        Platform::DestroyNativeWindow(child);
        child = nullptr;
    }
    if (child == nullptr) {
        Platform::EndWindowThread();
        Platform::EndMessageQueue();
        // Makes the next Apply join this thread and try again.
        m_threadEnded = true;
        ready.set_value();
        return;
    }
    {
        // Published before the promise is fulfilled, so Apply finds the handle right after
        // StartThread.
        std::lock_guard<std::mutex> lock(m_frameMutex);
        m_handle = child;
    }
    m_threadId = Platform::GetCurrentThreadId();
    ready.set_value();
    bool bRunning = true;
    while (bRunning) {
        Platform::ThreadMessage message;
        while (bRunning &&
               Platform::PeekWindowMessage(&message, nullptr, 0, 0, Platform::kPeekRemove)) {
            // Messages without a window are addressed to the thread: stop and quit end the loop,
            // others are dropped.
            if (message.window == nullptr) {
                bRunning =
                    message.message != kGvwStopMessage && message.message != Platform::kMessageQuit;
                continue;
            }
            HandleMessage(child, message);
        }
        // The child goes with its owner.
        if (!Platform::IsNativeWindow(owner) || !Platform::IsNativeWindow(child)) {
            break;
        }
        if (bRunning) {
            Platform::WaitWindowMessage(kGvwOwnerCheckMs);
        }
    }
    {
        // Cleared before the window is destroyed, so no presenting thread draws into a dead
        // handle.
        std::lock_guard<std::mutex> lock(m_frameMutex);
        m_handle = nullptr;
    }
    Platform::DestroyNativeWindow(child);
    Platform::EndWindowThread();
    Platform::EndMessageQueue();
    m_threadEnded = true;
}

void MGLGraphVideoWindow::HandleMessage(void* child, const Platform::ThreadMessage& m) {
    const uint32_t message = m.message;
    intptr_t lParam = m.lParam;
    const bool bChild = m.window == child;
    if (bChild && message == Platform::kWmPaint) {
        std::lock_guard<std::mutex> lock(m_frameMutex);
        RenderLocked();
        // Validated even if nothing was drawn, or the paint request would keep coming back.
        Platform::ValidateNativeWindow(static_cast<Platform::WindowHandle>(child));
        return;
    }
    const bool bKey = message >= kGvwKeyFirst && message <= kGvwKeyLast;
    // The wheel is tested apart from the mouse range because its point is forwarded unchanged
    // below.
    const bool bMouse = (message >= kGvwMouseFirst && message <= kGvwMouseLast) ||
                        message == Platform::kWmMouseWheel;
    if (bChild && (bKey || bMouse)) {
        void* drain = nullptr;
        void* owner = nullptr;
        MGLVideoWindowRect at;
        {
            // Copied out so that the lock is not held while posting.
            std::lock_guard<std::mutex> lock(m_frameMutex);
            drain = m_placement.drain;
            owner = m_placement.owner;
            at = m_placement.window;
        }
        if (drain == nullptr) {
            return;
        }
        if (message >= kGvwMouseFirst && message <= kGvwMouseLast && drain == owner) {
            // The owner gets the point in its own client area.
            const int32_t x = int16_t(uint32_t(lParam) & 0xFFFF) + at.x;
            // The int16_t casts keep negative coordinates. With the child at (100, 50), the point
            // (5, 7) becomes (105, 57), so 0x00070005 is posted as 0x00390069.
            const int32_t y = int16_t((uint32_t(lParam) >> 16) & 0xFFFF) + at.y;
            lParam = intptr_t((uint32_t(x) & 0xFFFF) | ((uint32_t(y) & 0xFFFF) << 16));
        }
        Platform::PostNativeMessage(static_cast<Platform::WindowHandle>(drain), message, m.wParam,
                                    lParam);
        return;
    }
    if (bChild && message == Platform::kWmClose) {
        return;  // the child lives as long as its renderer wants it
    }
    Platform::DispatchMessage(m);
}

void MGLGraphVideoWindow::RenderLocked() {
    auto child = static_cast<Platform::WindowHandle>(m_handle.load());
    const MGLVideoWindowPlacement& p = m_placement;
    // An early return leaves the previously scaled pixels and their size as they were.
    if (child == nullptr || !p.visible || !GvwHasArea(p) || m_picture.empty()) {
        return;
    }
    const int32_t width = std::min(p.window.width, kMaxPresentSide);
    const int32_t height = std::min(p.window.height, kMaxPresentSide);
    // The source rectangle inside the picture, the destination inside the
    // child (the defaults: all of each).
    int64_t sx = 0, sy = 0, sw = m_pictureWidth, sh = m_pictureHeight;
    if (p.source.width > 0 && p.source.height > 0) {
        sx = std::clamp<int64_t>(p.source.x, 0, m_pictureWidth - 1);
        sy = std::clamp<int64_t>(p.source.y, 0, m_pictureHeight - 1);
        // The part beyond the picture is cut off: x 600 and width 100 in a 640-wide picture leave
        // 40 columns.
        sw = std::min<int64_t>(p.source.width, m_pictureWidth - sx);
        sh = std::min<int64_t>(p.source.height, m_pictureHeight - sy);
    }
    // Uses the child's full size, not the capped one, so a child wider than 8,192 keeps its scale
    // and loses the right part.
    int64_t dx = 0, dy = 0, dw = p.window.width, dh = p.window.height;
    if (p.destination.width > 0 && p.destination.height > 0) {
        dx = p.destination.x;
        dy = p.destination.y;
        dw = p.destination.width;
        dh = p.destination.height;
    }
    m_scaled.assign(size_t(width) * size_t(height), kGvwBlack);
    m_scaledWidth = width;
    m_scaledHeight = height;
    // Only the loop bounds are clipped; dx and dw stay whole, so a destination reaching outside
    // the child is cropped, not squeezed.
    const int64_t x0 = std::max<int64_t>(dx, 0), x1 = std::min<int64_t>(dx + dw, width);
    const int64_t y0 = std::max<int64_t>(dy, 0), y1 = std::min<int64_t>(dy + dh, height);
    if (x0 < x1 && y0 < y1) {
        // Nearest picture pixel to each child pixel's centre.
        std::vector<int32_t> columns(size_t(x1 - x0));
        for (int64_t x = x0; x < x1; ++x) {
            // Worked out once for all rows. With sw 4 and dw 2, x 0 gives 4 / 4 = 1 and x 1 gives
            // 12 / 4 = 3; the quotient stays below sw, so the index stays inside the source.
            columns[size_t(x - x0)] = int32_t(sx + ((2 * (x - dx) + 1) * sw) / (2 * dw));
        }
        for (int64_t y = y0; y < y1; ++y) {
            const int64_t row = sy + ((2 * (y - dy) + 1) * sh) / (2 * dh);
            const uint32_t* src = m_picture.data() + size_t(row) * size_t(m_pictureWidth);
            uint32_t* dst = m_scaled.data() + size_t(y) * size_t(width) + size_t(x0);
            for (size_t i = 0; i < columns.size(); ++i) {
                dst[i] = src[columns[i]] | kGvwBlack;  // the child is opaque
            }
        }
    }
    // Still under m_frameMutex, so m_scaled cannot change and StopThread cannot go on to end the
    // child during the call.
    Platform::PresentNativeWindow(child, m_scaled.data(), width, height, width * 4);
}

}  // namespace MirelGL
