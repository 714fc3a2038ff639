/*
 * Polls the application's windows from a thread of its own, keeping the newest picture and sending
 * clicks and a close request timed from the first one. Start launches that thread, Watch loops in
 * it and hands each look to Keep, and Finish stops it and writes the PNG file. A destroy observer
 * adds one final picture through the same Keep, so the picture fields are guarded by a mutex. Only
 * Finish writes the file; the destructor just stops the watching.
 */
#include "run_environment/window_recorder.h"

#include <chrono>
#include <cstdio>
#include <utility>

#include "platform/gfx/image_codec.h"
#include "platform/ui/window_service.h"

namespace {

// The class every engine window registers first.
const char* const kEngineWindowClass = "ZavraQGX4_MGLGenericWindow";
// Clicks and closing happen at the first look after they fall due, so they can come a step or more
// late, and stopping may have to wait out one sleep.
constexpr auto kRecorderStep = std::chrono::milliseconds(20);

// Passes the encoder's bytes to a file that it does not own: whoever opened the file closes it. A
// short write is reported as false.
class RecorderFileTarget : public Platform::ImageCodecTarget {
public:
    explicit RecorderFileTarget(std::FILE* pFile) : m_pFile(pFile) {}
    bool Write(const void* pBytes, size_t nBytes) override {
        return std::fwrite(pBytes, 1, nBytes, m_pFile) == nBytes;
    }

private:
    std::FILE* m_pFile;
};

// Not atomic though the watching thread reads it, so NoteProgramStart has to be called before
// Start.
std::chrono::steady_clock::time_point g_programStart = std::chrono::steady_clock::now();

// The recorder that watches now (one at a time), for the destroy observer.
std::atomic<WindowRecorder*> g_watching{nullptr};

}  // namespace

void NoteProgramStart() {
    g_programStart = std::chrono::steady_clock::now();
}

WindowRecorder::WindowRecorder(std::string capturePath, std::vector<Click> clicks, bool bReport,
                               int64_t nCloseAfterMs)
    : m_capturePath(std::move(capturePath)),
      m_clicks(std::move(clicks)),
      m_bReport(bReport),
      m_nCloseAfterMs(nCloseAfterMs) {}

// Covers the ways out that skip Finish: destroying a std::thread that is still joinable would
// terminate the program. After Finish there is nothing left to join.
WindowRecorder::~WindowRecorder() {
    m_bStop = true;
    if (m_thread.joinable()) {
        m_thread.join();
    }
    // The exchange succeeds only for the recorder that installed the observer, so another one
    // leaves it in place.
    WindowRecorder* pSelf = this;
    if (g_watching.compare_exchange_strong(pSelf, nullptr)) {
        Platform::SetWindowDestroyObserver(nullptr);
    }
}

bool WindowRecorder::Keep(void* window, bool bFinal) {
    std::vector<uint32_t> pixels;
    int32_t nWidth = 0, nHeight = 0;
    if (!Platform::CaptureNativeWindow(static_cast<Platform::WindowHandle>(window), &pixels,
                                       &nWidth, &nHeight) ||
        nWidth <= 0 || nHeight <= 0) {
        return false;
    }
    std::lock_guard<std::mutex> lock(m_pictureMutex);
    // The capture is made before the lock is taken, so an ordinary look may get here after the
    // final picture; it is dropped, but still counts as a picture taken.
    if (m_bFinal) {
        return true;
    }
    m_bFinal = bFinal;
    m_pixels = std::move(pixels);
    m_nWidth = nWidth;
    m_nHeight = nHeight;
    return true;
}

void WindowRecorder::OnWindowDestroying(void* window) {
    WindowRecorder* pRecorder = g_watching.load();
    if (pRecorder != nullptr && !pRecorder->m_capturePath.empty() &&
        pRecorder->m_pWatched.load() == window) {
        pRecorder->Keep(window, true);
    }
}

void WindowRecorder::Start() {
    if (m_capturePath.empty() && m_clicks.empty() && m_nCloseAfterMs == kNoClose) {
        return;
    }
    WindowRecorder* pNone = nullptr;
    // A recorder that finds another one registered still watches and clicks, but gets no final
    // picture from the observer.
    if (g_watching.compare_exchange_strong(pNone, this)) {
        Platform::SetWindowDestroyObserver(
            [](Platform::WindowHandle window) { OnWindowDestroying(window); });
    }
    m_thread = std::thread([this] { Watch(); });
}

void WindowRecorder::Watch() {
    using Clock = std::chrono::steady_clock;
    bool bShown = false;
    Clock::time_point shown;
    size_t nNextClick = 0;
    bool bCloseAsked = false;
    while (!m_bStop) {
        const std::vector<Platform::WindowHandle> windows =
            Platform::FindNativeWindows(kEngineWindowClass);
        if (!windows.empty()) {
            // Done even without a capture path, because the first successful look starts the clock
            // for clicks and closing.
            if (Keep(windows.front())) {
                if (!bShown) {
                    bShown = true;
                    shown = Clock::now();
                    if (m_bReport) {
                        std::fprintf(
                            stderr, "qgx-run-environment: first picture %.1f ms after the start\n",
                            std::chrono::duration<double, std::milli>(shown - g_programStart)
                                .count());
                    }
                }
                m_pWatched.store(windows.front());
            }
            // Clicks go out in the order given, not sorted by time: with 500 ms followed by 100
            // ms, the second waits for the first and both are sent in the same round. On a display
            // a due click is used up without effect.
            while (bShown && nNextClick < m_clicks.size() &&
                   Clock::now() - shown >=
                       std::chrono::milliseconds(m_clicks[nNextClick].nAfterMs)) {
                const Click& click = m_clicks[nNextClick++];
                if (Platform::ActiveWindowBackend() == Platform::WindowBackendKind::kHeadless) {
                    // The y position goes into the high 16 bits and x into the low 16: x 10 and y
                    // 20 give 0x0014000A.
                    const intptr_t lParam =
                        intptr_t((uint32_t(click.y) & 0xFFFF) << 16 | (uint32_t(click.x) & 0xFFFF));
                    Platform::ScriptHeadlessMouse(
                        {windows.front(), Platform::kWmMouseMove, 0, lParam}, 0);
                    Platform::ScriptHeadlessMouse(
                        {windows.front(), Platform::kWmLButtonDown, 1, lParam}, 0);
                    Platform::ScriptHeadlessMouse(
                        {windows.front(), Platform::kWmLButtonUp, 0, lParam}, 0);
                }
            }
            // Asked once: an application may refuse to close.
            if (bShown && !bCloseAsked && m_nCloseAfterMs != kNoClose &&
                Clock::now() - shown >= std::chrono::milliseconds(m_nCloseAfterMs)) {
                bCloseAsked = true;
                Platform::PostNativeMessage(windows.front(), Platform::kWmClose, 0, 0);
            }
        }
        std::this_thread::sleep_for(kRecorderStep);
    }
}

bool WindowRecorder::Finish() {
    m_bStop = true;
    if (m_thread.joinable()) {
        m_thread.join();
    }
    // With the thread joined and the observer removed, the picture is settled before it is
    // written.
    WindowRecorder* pSelf = this;
    if (g_watching.compare_exchange_strong(pSelf, nullptr)) {
        Platform::SetWindowDestroyObserver(nullptr);
    }
    if (m_capturePath.empty()) {
        return true;
    }
    std::lock_guard<std::mutex> lock(m_pictureMutex);
    // Tested before the file is opened, so a run without a picture leaves an existing file
    // untouched.
    if (m_pixels.empty()) {
        std::fprintf(stderr, "qgx-run-environment: %s: the application showed no picture\n",
                     m_capturePath.c_str());
        return false;
    }
    std::FILE* pFile = std::fopen(m_capturePath.c_str(), "wb");
    if (pFile == nullptr) {
        std::fprintf(stderr, "qgx-run-environment: %s: cannot write the picture\n",
                     m_capturePath.c_str());
        return false;
    }
    RecorderFileTarget target(pFile);
    // Each pixel is one 32-bit value, so a row takes width times 4 bytes: 2560 for a width of 640.
    const Platform::ImageCodecPixels pixels{reinterpret_cast<const uint8_t*>(m_pixels.data()),
                                            int64_t(m_nWidth) * 4, m_nWidth, m_nHeight, false};
    const bool bWritten = Platform::EncodePngImage(pixels, target);
    // Closed whether or not the encoding worked, and its result counts too, as buffered bytes may
    // fail to reach the disk only now.
    const bool bClosed = std::fclose(pFile) == 0;
    if (!bWritten || !bClosed) {
        std::fprintf(stderr, "qgx-run-environment: %s: cannot write the picture\n",
                     m_capturePath.c_str());
        return false;
    }
    return true;
}
