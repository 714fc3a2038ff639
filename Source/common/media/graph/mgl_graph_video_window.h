// The default video renderer's window: a child window of its owner (a
// window of the window service), made and destroyed on a window thread of
// its own. That thread repaints the child when the display asks, forwards
// its keyboard and mouse input to the message drain, and ends the child when
// the owner goes away. Pictures (B, G, R, A words, rows top-down) are shown
// scaled from a source rectangle of the picture onto a destination rectangle
// of the child, black around it; they are presented from the thread that
// hands them over, so a frame is on screen when SetPicture returns.
#pragma once

#include <atomic>
#include <cstdint>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/qgx_export.h"
#include "platform/thread/message_queue.h"

namespace MirelGL {

// A rectangle as left, top, width, height.
struct MGLVideoWindowRect {
    int32_t x = 0, y = 0, width = 0, height = 0;
    bool operator==(const MGLVideoWindowRect&) const = default;
};

// Where and how the child is wanted.
struct MGLVideoWindowPlacement {
    void* owner = nullptr;      // a window of the window service; anything else makes no child
    void* drain = nullptr;      // where the child's input goes (null: nowhere)
    std::string title;          // UTF-8
    MGLVideoWindowRect window;  // in the owner's client area
    // Of the picture (width 0: all of it) and of the child's client area
    // (width 0: all of it).
    MGLVideoWindowRect source;
    MGLVideoWindowRect destination;
    bool visible = false;
    bool operator==(const MGLVideoWindowPlacement&) const = default;
};

class QGX_EXPORT MGLGraphVideoWindow {
public:
    // The largest side of the picture presented into the child: a larger
    // child shows the picture's top-left part of this size.
    static constexpr int32_t kMaxPresentSide = 8192;

    MGLGraphVideoWindow() = default;
    ~MGLGraphVideoWindow();
    MGLGraphVideoWindow(const MGLGraphVideoWindow&) = delete;
    MGLGraphVideoWindow& operator=(const MGLGraphVideoWindow&) = delete;

    // Makes the child when the owner is a live window (and none otherwise),
    // makes a new one for another owner, and moves, shows or hides it; what
    // changed is presented again. A child with no area is hidden.
    void Apply(const MGLVideoWindowPlacement& placement);
    // The picture to show from now on; presented at once when the child is
    // shown. False when the picture is refused (no pixels, a side outside
    // 1 to 8,192).
    bool SetPicture(const uint32_t* pixels, int32_t width, int32_t height);
    // True while a child exists and is shown.
    bool IsShowing() const;
    // Destroys the child (on its thread) and ends the thread.
    void Destroy();
    // The child (a window of the window service), or null.
    void* Handle() const { return m_handle.load(); }
    // The pixels last presented into the child and their size.
    int32_t PresentedWidth() const;
    int32_t PresentedHeight() const;

private:
    void StartThread(const MGLVideoWindowPlacement& placement);
    void StopThread();
    void ThreadMain(MGLVideoWindowPlacement placement, std::promise<void>& ready);
    void HandleMessage(void* child, const Platform::ThreadMessage& message);
    // Under m_frameMutex: scales the picture into the child's size and
    // presents it, when the child is shown.
    void RenderLocked();

    // Apply and Destroy, one at a time; they may wait for the window thread.
    std::mutex m_controlMutex;
    std::thread m_thread;
    std::atomic<uint32_t> m_threadId{0};
    std::atomic<bool> m_threadEnded{false};
    void* m_owner = nullptr;  // the owner the thread's child belongs to
    bool m_bNativeShown = false;
    MGLVideoWindowRect m_nativeRect;
    std::string m_nativeTitle;

    // The picture and what the window thread and the presenting threads
    // read; a leaf lock, never held while waiting for a thread.
    mutable std::mutex m_frameMutex;
    std::atomic<void*> m_handle{nullptr};
    MGLVideoWindowPlacement m_placement;
    std::vector<uint32_t> m_picture;
    int32_t m_pictureWidth = 0, m_pictureHeight = 0;
    std::vector<uint32_t> m_scaled;
    int32_t m_scaledWidth = 0, m_scaledHeight = 0;
};

}  // namespace MirelGL
