// Pictures against sound through the graph media player, end to end in real
// time under a virtual X server: a movie made by ffmpeg (MPEG-4 pictures and
// 16-bit sound in AVI) whose frames flash white exactly when a 1 kHz beep
// starts, half a second into each second. The player shows the movie in the
// graph's child video window over an engine window of the window service,
// and sends its sound to the WAV sink, which writes each sample when the
// device plays it. A test thread reads the child window back from the X
// server (XGetImage, through the window service's capture) every 5 ms and
// notes when each flash first shows; each flash is held to one frame plus one
// device period of its beep in the file. A capture of the first flash (and
// of the engine window around it) is kept as a test artefact.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/media/audio/mgl_directshow_media_player.h"
#include "common/media/audio/mgl_sound_mixer.h"
#include "common/media/audio/mgl_sound_player.h"
#include "common/media/graph/media_test_support.h"
#include "common/graphics/window/mgl_abstract_window.h"
#include "common/media/graph/flash_and_beep_support.h"
#include "platform/audio/wav_file.h"
#include "platform/core/error_code.h"
#include "platform/thread/message_queue.h"
#include "platform/thread/thread_local_slot.h"
#include "platform/ui/window_service.h"
#include "support/artefact_png.h"
#include "support/scoped_environment.h"
#include "support/temp_directory.h"
#include "support/window_display.h"

using namespace MirelGL;

namespace {

using DmFlashClock = qgx_test::FlashBeepClock;

constexpr int32_t kDmFlashWidth = 160, kDmFlashHeight = 120;
constexpr uint32_t kDmFlashFps = 30, kDmFlashSeconds = 3;
constexpr uint32_t kDmFlashRate = 44100;
// One frame plus one device period (10 ms), in milliseconds.
constexpr double kDmFlashTolerance = 1000.0 / kDmFlashFps + 10.0;
// How often the child window is read back.
constexpr auto kDmFlashSamplePeriod = std::chrono::milliseconds(5);
// The engine window, and the video's place in it (the video's own size).
constexpr int32_t kDmFlashViewWidth = 240, kDmFlashViewHeight = 180;
constexpr int32_t kDmFlashVideoX = 40, kDmFlashVideoY = 30;
constexpr uint32_t kDmFlashGrey = 0xFF404040u;
// A procedure for the view's UI thread (lParam).
constexpr uint32_t kDmFlashCallMessage = Platform::kMessageUser + 0x74;

// An engine window over a window of the window service, with a UI thread of
// its own: the thread makes the window, paints it grey, keeps its display
// connection read and runs the procedures posted to it (holding the
// process-wide mutex, as a window that paints does).
class DmFlashView : public MGLAbstractWindow {
public:
    DmFlashView() {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_thread = std::thread([this] { Loop(); });
        m_cv.wait(lock, [this] { return m_bStarted; });
    }
    ~DmFlashView() override { End(); }

    int CaptureMouse() override { return 1; }
    int ReleaseMouse() override { return 1; }
    MGLRenderContext* GetRenderContext(uint32_t) override { return nullptr; }
    void ReleaseRenderContext(MGLRenderContext*) override {}
    VSLObject* GetRenderDevice() override { return nullptr; }
    void* GetWindowHandle() override { return m_hWnd.load(); }
    int GetDisplaySize(MGLWindowSize& size) override {
        size.w = kDmFlashViewWidth;
        size.h = kDmFlashViewHeight;
        return 0;
    }
    int GetInternalDisplayPosition(MGLWindowRect& render, MGLWindowRect& display) override {
        render = MGLWindowRect{0, 0, kDmFlashViewWidth, kDmFlashViewHeight};
        display = render;
        return 0;
    }
    int PostUIThread(SSystem::SProcedure* p) override {
        if (m_hWnd.load() == nullptr) {
            return 1;
        }
        if (Platform::GetCurrentThreadId() == m_nThreadId.load()) {
            RunProcedure(p);
            return 0;
        }
        return Platform::PostThreadMessage(m_nThreadId.load(), kDmFlashCallMessage, 0,
                                           reinterpret_cast<intptr_t>(p)) == Platform::kErrorSuccess
                   ? 0
                   : 1;
    }

    Platform::WindowHandle Handle() const { return m_hWnd.load(); }

    void End() {
        m_bEnd = true;
        const uint32_t id = m_nThreadId.load();
        if (id != 0) {
            Platform::WakeMessageQueue(id);
        }
        if (m_thread.joinable()) {
            m_thread.join();
        }
    }

private:
    static void RunProcedure(SSystem::SProcedure* p) {
        SSystem::g_mutexGlobal->Wait(-1);
        p->OnBegin();
        p->Run();
        p->OnEnd();
        SSystem::g_mutexGlobal->Release();
    }
    void Paint(Platform::WindowHandle hWnd) {
        const std::vector<uint32_t> grey(size_t(kDmFlashViewWidth) * kDmFlashViewHeight,
                                         kDmFlashGrey);
        Platform::PresentNativeWindow(hWnd, grey.data(), kDmFlashViewWidth, kDmFlashViewHeight,
                                      kDmFlashViewWidth * 4);
    }
    void Loop() {
        Platform::EnsureMessageQueue();
        Platform::NativeWindowParams params;
        params.className = "DmFlashView";
        params.title = "flash and beep";
        params.client = Platform::WindowRect{20, 20, kDmFlashViewWidth, kDmFlashViewHeight};
        Platform::WindowHandle hWnd = Platform::CreateNativeWindow(params);
        if (hWnd != nullptr) {
            Platform::ShowNativeWindow(hWnd, Platform::kShowShow);
            Paint(hWnd);
        }
        m_nThreadId = Platform::GetCurrentThreadId();
        m_hWnd = hWnd;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_bStarted = true;
        }
        m_cv.notify_all();
        while (hWnd != nullptr && !m_bEnd) {
            Platform::ThreadMessage message;
            while (Platform::PeekWindowMessage(&message, nullptr, 0, 0, Platform::kPeekRemove)) {
                if (message.window == nullptr && message.message == kDmFlashCallMessage) {
                    RunProcedure(reinterpret_cast<SSystem::SProcedure*>(message.lParam));
                } else if (message.window == hWnd && message.message == Platform::kWmPaint) {
                    Paint(hWnd);
                    Platform::ValidateNativeWindow(hWnd);
                } else if (message.window != nullptr) {
                    Platform::DispatchMessage(message);
                }
            }
            Platform::WaitWindowMessage(20);
        }
        // Callers that still wait see the window gone.
        m_hWnd = nullptr;
        if (hWnd != nullptr) {
            Platform::DestroyNativeWindow(hWnd);
        }
        Platform::EndWindowThread();
        Platform::EndMessageQueue();
    }

    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_bStarted = false;
    std::atomic<bool> m_bEnd{false};
    std::atomic<uint32_t> m_nThreadId{0};
    std::atomic<Platform::WindowHandle> m_hWnd{nullptr};
    std::thread m_thread;
};

class DmFlashListener : public MGLMediaPlayerFrameNotification {
public:
    void OnFrameReady(MGLMediaPlayerInterface*) override {}
    void OnPlaybackEnd(MGLMediaPlayerInterface*) override { bEnded = true; }
    std::atomic<bool> bEnded{false};
};

// White: every sampled pixel bright (video white is 235; testsrc2 is never
// all bright).
bool DmFlashIsWhite(const std::vector<uint32_t>& pixels, int32_t width, int32_t height) {
    if (pixels.empty()) {
        return false;
    }
    for (int32_t y = 1; y < height; y += 3) {
        for (int32_t x = 1; x < width; x += 3) {
            const uint32_t p = pixels[size_t(y) * size_t(width) + size_t(x)];
            if (((p >> 16) & 0xFF) <= 200 || ((p >> 8) & 0xFF) <= 200 || (p & 0xFF) <= 200) {
                return false;
            }
        }
    }
    return true;
}

// Reads the child window back every 5 ms on a thread of its own and notes
// when each flash first shows: after the last capture that did not show it
// began, and by the time the first that did ended.
class DmFlashSampler {
public:
    struct Flash {
        DmFlashClock::time_point after, by;
    };

    DmFlashSampler(Platform::WindowHandle child, Platform::WindowHandle view)
        : m_child(child), m_view(view), m_thread([this] { Loop(); }) {}
    ~DmFlashSampler() { Stop(); }

    void Stop() {
        m_bStop = true;
        if (m_thread.joinable()) {
            m_thread.join();
        }
    }
    // After Stop.
    const std::vector<Flash>& Flashes() const { return m_flashes; }
    size_t Captures() const { return m_nCaptures; }
    size_t Failures() const { return m_nFailures; }
    DmFlashClock::duration LongestCapture() const { return m_longest; }
    DmFlashClock::duration LongestGap() const { return m_longestGap; }
    // The child and the view at the first flash (empty when none showed),
    // and the child just before it.
    std::vector<uint32_t> childShot, viewShot, beforeShot;
    int32_t childWidth = 0, childHeight = 0, viewWidth = 0, viewHeight = 0;

private:
    void Loop() {
        bool bWasWhite = false;
        DmFlashClock::time_point lastBegan{};
        DmFlashClock::time_point next = DmFlashClock::now();
        std::vector<uint32_t> pixels, previous;
        while (!m_bStop) {
            int32_t width = 0, height = 0;
            const DmFlashClock::time_point began = DmFlashClock::now();
            const bool bCaptured = Platform::CaptureNativeWindow(m_child, &pixels, &width, &height);
            const DmFlashClock::time_point ended = DmFlashClock::now();
            m_longest = std::max(m_longest, ended - began);
            if (m_nCaptures > 0) {
                m_longestGap = std::max(m_longestGap, began - lastBegan);
            }
            ++m_nCaptures;
            if (!bCaptured) {
                ++m_nFailures;
            }
            const bool bWhite = bCaptured && DmFlashIsWhite(pixels, width, height);
            if (bWhite && !bWasWhite && m_nCaptures > 1) {
                m_flashes.push_back(Flash{lastBegan, ended});
                if (childShot.empty()) {
                    beforeShot = previous;
                    childShot = pixels;
                    childWidth = width;
                    childHeight = height;
                    // The view around it, while the flash lasts (a frame).
                    if (!Platform::CaptureNativeWindow(m_view, &viewShot, &viewWidth,
                                                       &viewHeight)) {
                        viewShot.clear();
                    }
                }
            }
            bWasWhite = bWhite;
            lastBegan = began;
            if (childShot.empty()) {
                previous = bCaptured ? pixels : std::vector<uint32_t>{};
            }
            next += kDmFlashSamplePeriod;
            const DmFlashClock::time_point now = DmFlashClock::now();
            if (next < now) {
                next = now;  // behind: the next capture at once, no burst
            }
            std::this_thread::sleep_until(next);
        }
    }

    Platform::WindowHandle m_child, m_view;
    std::atomic<bool> m_bStop{false};
    std::vector<Flash> m_flashes;
    size_t m_nCaptures = 0, m_nFailures = 0;
    DmFlashClock::duration m_longest{}, m_longestGap{};
    std::thread m_thread;
};

std::vector<Platform::WindowHandle> DmFlashChildren() {
    return Platform::FindNativeWindows("QGXVideoRenderer");
}

struct DmFlashRun {
    std::vector<double> offsets;  // flash shown minus beep heard, ms
    double uncertainty = 0;       // the widest span a flash was known within, ms
    size_t nCaptures = 0, nFailures = 0;
    double longestCaptureMs = 0, longestGapMs = 0;
    std::string failure;
    // A run the machine disturbed (the device ran dry inside a beep, a
    // flash was dropped as late, or the captures fell behind): played again.
    std::string miss;
    std::vector<uint32_t> childShot, viewShot, beforeShot;
    int32_t childWidth = 0, childHeight = 0, viewWidth = 0, viewHeight = 0;
};

void DmFlashPlay(const std::string& movie, const std::string& wav, DmFlashRun* run) {
    DmFlashListener listener;
    DmFlashClock::time_point origin;
    std::vector<DmFlashSampler::Flash> flashes;
    {
        qgx_test::ScopedEnvironmentVariable backend("QGX_AUDIO_BACKEND", "wav");
        qgx_test::ScopedEnvironmentVariable file("QGX_AUDIO_WAV", wav.c_str());
        ASSERT_EQ(MGLDirectSoundPlayer::InitializeDirectSound({0, kDmFlashRate, 2, 16}), 0)
            << "the WAV sink does not open";
        // The sink is closed (its file finished) however the run ends.
        struct Closer {
            ~Closer() { MGLSoundMixer::CloseForTesting(); }
        } closer;
        origin = qgx_test::SoundDeviceStart(kDmFlashRate);
        {
            DmFlashView view;
            ASSERT_NE(view.Handle(), nullptr);
            MGLDirectShowMediaPlayer player;
            const std::u16string wide(movie.begin(), movie.end());
            ASSERT_EQ(
                player.SetVideoView(
                    &view,
                    MGLVideoRect{kDmFlashVideoX, kDmFlashVideoY, kDmFlashWidth, kDmFlashHeight}, 0),
                0);
            ASSERT_EQ(player.Open(wide.c_str(), 0, nullptr), 0) << "the movie does not open";
            player.SetNotificationListener(&listener);
            // The child is made (and shown) as playing starts; the first flash
            // is half a second in.
            ASSERT_EQ(player.Play(0), 0) << "the movie does not play";
            const std::vector<Platform::WindowHandle> children = DmFlashChildren();
            ASSERT_EQ(children.size(), 1u);
            Platform::WindowRect client;
            ASSERT_TRUE(Platform::GetNativeClientRect(children[0], &client));
            EXPECT_EQ(client, (Platform::WindowRect{0, 0, kDmFlashWidth, kDmFlashHeight}));
            DmFlashSampler sampler(children[0], view.Handle());
            const auto deadline = DmFlashClock::now() + std::chrono::seconds(30);
            while (!listener.bEnded && player.IsPlaying() && DmFlashClock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            sampler.Stop();
            player.SetNotificationListener(nullptr);
            EXPECT_TRUE(listener.bEnded.load() || !player.IsPlaying()) << "the movie did not end";
            EXPECT_EQ(player.Close(), 0);
            EXPECT_TRUE(DmFlashChildren().empty());
            flashes = sampler.Flashes();
            run->nCaptures = sampler.Captures();
            run->nFailures = sampler.Failures();
            run->longestCaptureMs = qgx_test::FlashBeepMs(sampler.LongestCapture());
            run->longestGapMs = qgx_test::FlashBeepMs(sampler.LongestGap());
            run->childShot = sampler.childShot;
            run->viewShot = sampler.viewShot;
            run->beforeShot = sampler.beforeShot;
            run->childWidth = sampler.childWidth;
            run->childHeight = sampler.childHeight;
            run->viewWidth = sampler.viewWidth;
            run->viewHeight = sampler.viewHeight;
        }
    }
    Platform::WavInfo info;
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(Platform::ReadWavFile(wav.c_str(), &info, &bytes));
    ASSERT_EQ(info.format.bits, 16);
    const std::vector<uint64_t> beeps = qgx_test::FindBeepOnsets(info, bytes, kDmFlashRate);
    if (beeps.size() != kDmFlashSeconds) {
        run->miss = "beeps: " + std::to_string(beeps.size());
        return;
    }
    if (flashes.size() != kDmFlashSeconds) {
        run->miss = "flashes: " + std::to_string(flashes.size());
        return;
    }
    for (size_t i = 0; i < flashes.size(); ++i) {
        const double beepMs = double(beeps[i]) * 1000.0 / kDmFlashRate;
        // The middle of the span the flash is known to have shown within.
        const double afterMs = qgx_test::FlashBeepMs(flashes[i].after - origin);
        const double byMs = qgx_test::FlashBeepMs(flashes[i].by - origin);
        run->offsets.push_back((afterMs + byMs) / 2 - beepMs);
        run->uncertainty = std::max(run->uncertainty, byMs - afterMs);
    }
    // Captures that fell far behind leave a flash's time unknown.
    if (run->uncertainty > 1000.0 / kDmFlashFps) {
        run->miss = "a flash known only within " + std::to_string(int(run->uncertainty)) + " ms";
    }
}

// Each flash shows in the child window within one frame plus one device
// period of its beep. A busy machine may hold up a frame, the sound or the
// captures now and then, so a run that misses is played again, three runs in
// all; an offset of the player fails every run.
TEST(MGLDirectShowMediaPlayerFlashAndBeep, EachFlashShowsInTheChildWindowWithItsBeep) {
    if (!qgx_test::HaveMediaTools()) {
        GTEST_SKIP() << "sox, ffmpeg or the media codec module is missing";
    }
    qgx_test::TempDirectory dir;
    const std::string movie = dir / "flash.avi";
    ASSERT_TRUE(qgx_test::MakeFlashAndBeepMovie(movie, kDmFlashWidth, kDmFlashHeight, kDmFlashFps,
                                                kDmFlashSeconds, kDmFlashRate));
    qgx_test::WindowDisplay display;
    std::string why;
    if (!display.Start(&why)) {
        GTEST_SKIP() << why;
    }
    std::string report;
    bool bMet = false;
    bool bKept = false;
    for (int attempt = 0; attempt < 3 && !bMet; ++attempt) {
        DmFlashRun run;
        DmFlashPlay(movie, dir / "out.wav", &run);
        if (HasFatalFailure()) {
            break;
        }
        char line[320];
        std::snprintf(line, sizeof(line),
                      "run %d: %zu captures (%zu failed), longest %.1f ms, longest gap %.1f ms\n",
                      attempt + 1, run.nCaptures, run.nFailures, run.longestCaptureMs,
                      run.longestGapMs);
        report += line;
        if (!run.childShot.empty() && !bKept) {
            // The child during the first flash: white all over, at the
            // video's size; the view around it grey.
            EXPECT_EQ(run.childWidth, kDmFlashWidth);
            EXPECT_EQ(run.childHeight, kDmFlashHeight);
            EXPECT_TRUE(DmFlashIsWhite(run.childShot, run.childWidth, run.childHeight));
            EXPECT_FALSE(qgx_test::SaveArtefactPng("directshow_media_player_flash_child.png",
                                                   run.childShot, run.childWidth, run.childHeight)
                             .empty());
            // Just before it, the movie's own picture.
            if (run.beforeShot.size() == run.childShot.size()) {
                EXPECT_FALSE(DmFlashIsWhite(run.beforeShot, run.childWidth, run.childHeight));
                EXPECT_FALSE(qgx_test::SaveArtefactPng("directshow_media_player_before_flash.png",
                                                       run.beforeShot, run.childWidth,
                                                       run.childHeight)
                                 .empty());
            }
            if (!run.viewShot.empty()) {
                EXPECT_FALSE(qgx_test::SaveArtefactPng("directshow_media_player_flash_view.png",
                                                       run.viewShot, run.viewWidth, run.viewHeight)
                                 .empty());
            }
            bKept = true;
        }
        if (!run.miss.empty()) {
            std::snprintf(line, sizeof(line), "run %d: %s\n", attempt + 1, run.miss.c_str());
            report += line;
            continue;
        }
        std::string figures;
        for (double o : run.offsets) {
            char buffer[32];
            std::snprintf(buffer, sizeof(buffer), "%s%.1f", figures.empty() ? "" : " ", o);
            figures += buffer;
        }
        std::snprintf(line, sizeof(line),
                      "run %d: flash shown minus beep (ms) %s; each known within %.1f ms\n",
                      attempt + 1, figures.c_str(), run.uncertainty);
        report += line;
        bMet = std::all_of(run.offsets.begin(), run.offsets.end(),
                           [](double o) { return std::abs(o) <= kDmFlashTolerance; });
    }
    std::printf("%s", report.c_str());
    EXPECT_TRUE(bKept) << "no capture showed a flash\n" << report;
    EXPECT_TRUE(bMet) << report;
}

}  // namespace
