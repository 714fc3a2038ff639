// The graph media player with a window that runs posted procedures on a UI
// thread of its own (taking the process-wide mutex around each, as a window
// that paints does): the child video window's placement over the view, the
// hidden window of a null view, notifications from the event thread, the
// procedure's wait ending when the UI thread ends, and Close refused on the
// event thread. Movies are made by ffmpeg; the sound clock is the null
// sink's manual clock.
#include "common/media/audio/mgl_directshow_media_player.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "common/media/audio/audio_test_support.h"
#include "common/media/audio/mgl_sound_player.h"
#include "common/media/graph/media_test_support.h"
#include "common/graphics/window/mgl_abstract_window.h"
#include "support/temp_directory.h"

namespace {

using namespace MirelGL;

std::u16string DmU16(const std::string& s) {
    return std::u16string(s.begin(), s.end());
}

// A window with a UI thread that runs what is posted to it.
class DmWindow : public MGLAbstractWindow {
public:
    DmWindow() : m_thread([this] { Loop(); }) {}
    ~DmWindow() override { End(); }
    int CaptureMouse() override { return 1; }
    int ReleaseMouse() override { return 1; }
    MGLRenderContext* GetRenderContext(uint32_t) override { return nullptr; }
    void ReleaseRenderContext(MGLRenderContext*) override {}
    VSLObject* GetRenderDevice() override { return nullptr; }
    void* GetWindowHandle() override {
        NoteCall();
        return m_bOpen ? reinterpret_cast<void*>(0x5150) : nullptr;
    }
    int GetDisplaySize(MGLWindowSize& size) override {
        NoteCall();
        if (slowDisplaySize) {
            inDisplaySize = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
        }
        size.w = 640;
        size.h = 480;
        return 0;
    }
    int GetInternalDisplayPosition(MGLWindowRect& render, MGLWindowRect& display) override {
        NoteCall();
        render = MGLWindowRect{0, 0, view.w, view.h};
        display = view;
        return 0;
    }
    int PostUIThread(SSystem::SProcedure* p) override {
        NoteCall();
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_bOpen) {
            return 1;
        }
        if (std::this_thread::get_id() == m_thread.get_id()) {
            Run(p);
            return 0;
        }
        m_queue.push_back(p);
        m_cv.notify_all();
        return 0;
    }
    // The UI thread ends; what it has not run is dropped.
    void End() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_bOpen = false;
            m_cv.notify_all();
        }
        if (m_thread.joinable()) {
            m_thread.join();
        }
    }
    MGLWindowRect view{0, 0, 640, 480};
    std::atomic<bool> stalled{false};  // posted procedures wait
    std::atomic<int> nRun{0};
    // GetDisplaySize takes its time (and says when it started).
    std::atomic<bool> slowDisplaySize{false}, inDisplaySize{false};
    // Set once the player let the window go: calls after it are counted.
    std::atomic<bool> letGo{false};
    std::atomic<int> nCallsAfterLetGo{0};
    // Posted procedures run without the process-wide mutex.
    std::atomic<bool> withoutGlobalMutex{false};

private:
    void NoteCall() {
        if (letGo) {
            ++nCallsAfterLetGo;
        }
    }
    void Run(SSystem::SProcedure* p) {
        const bool bGlobal = !withoutGlobalMutex;
        if (bGlobal) {
            SSystem::g_mutexGlobal->Wait(-1);
        }
        p->OnBegin();
        p->Run();
        // Counted before OnEnd wakes the caller, which may read the count.
        ++nRun;
        p->OnEnd();
        if (bGlobal) {
            SSystem::g_mutexGlobal->Release();
        }
    }
    void Loop() {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            m_cv.wait_for(lock, std::chrono::milliseconds(5),
                          [this] { return !m_bOpen || (!m_queue.empty() && !stalled); });
            if (!m_bOpen) {
                // Never run: ended without running, as the window service
                // fails the calls of a queue that ends.
                for (SSystem::SProcedure* p : m_queue) {
                    p->OnEnd();
                }
                m_queue.clear();
                return;
            }
            if (m_queue.empty() || stalled) {
                continue;
            }
            SSystem::SProcedure* p = m_queue.front();
            m_queue.pop_front();
            lock.unlock();
            Run(p);
            lock.lock();
        }
    }
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<SSystem::SProcedure*> m_queue;
    std::atomic<bool> m_bOpen{true};
    std::thread m_thread;
};

class DmListener : public MGLMediaPlayerFrameNotification {
public:
    void OnFrameReady(MGLMediaPlayerInterface* p) override {
        ++nFrames;
        if (bCloseFromHere && !bTried.exchange(true)) {
            closeResult = int(p->Close());
        }
    }
    void OnPlaybackEnd(MGLMediaPlayerInterface*) override { ++nEnds; }
    std::atomic<int> nFrames{0}, nEnds{0}, closeResult{-1};
    std::atomic<bool> bCloseFromHere{false}, bTried{false};
};

class DirectShowMediaPlayerTest : public testing::Test {
protected:
    void SetUp() override {
        if (!qgx_test::HaveMediaTools()) {
            GTEST_SKIP() << "sox, ffmpeg or the media codec module is missing";
        }
        audio.Open(qgx_test::PCMFormat(44100, 2, 16));
        ASSERT_EQ(MGLDirectSoundPlayer::InitializeDirectSound({0, 44100, 2, 16}), 0);
        movie = dir / "m.avi";
        ASSERT_TRUE(qgx_test::MakeMovie(movie, 1.0, "mpeg4"));
    }
    template <class F>
    bool AdvanceUntil(F condition, int maxSteps) {
        for (int i = 0; i < maxSteps; ++i) {
            if (condition()) {
                return true;
            }
            audio.Advance(441);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return condition();
    }
    qgx_test::TempDirectory dir;
    qgx_test::ManualAudio audio;
    std::string movie;
};

TEST_F(DirectShowMediaPlayerTest, PlacementScalesByTheViewOverTheScreen) {
    struct Row {
        MGLWindowRect view;
        LONG w, h;
    } rows[] = {{{0, 0, 1280, 960}, 640, 480}, {{0, 0, 640, 480}, 320, 240}};
    for (const Row& row : rows) {
        DmWindow window;
        window.view = row.view;
        MGLDirectShowMediaPlayer player;
        MGLVideoSize size{};
        EXPECT_EQ(player.GetVideoSize(size), 1);
        EXPECT_EQ(player.SetVideoView(&window, MGLVideoRect{0, 0, 1, 1}, 0), 0);
        ASSERT_EQ(player.Open(DmU16(movie).c_str(), 0, nullptr), 0);
        EXPECT_GE(window.nRun.load(), 1);  // the graph was built on the UI thread
        EXPECT_EQ(player.GetVideoSize(size), 0);
        EXPECT_EQ(size.w, 160);
        EXPECT_EQ(size.h, 120);
        SSystem::g_mutexGlobal->Wait(-1);  // given back while the UI thread works
        EXPECT_EQ(player.DrawVideo(nullptr, MGLVideoRect{10, 20, 320, 240}, 0, 0), 0);
        SSystem::g_mutexGlobal->Release();
        IVideoWindow* video = player.GetVideoWindow();
        ASSERT_NE(video, nullptr);
        LONG x = 0, y = 0, w = 0, h = 0, style = 0, visible = 0;
        OAHWND owner = 0, drain = 0;
        video->GetWindowPosition(&x, &y, &w, &h);
        video->get_WindowStyle(&style);
        video->get_Visible(&visible);
        video->get_Owner(&owner);
        video->get_MessageDrain(&drain);
        EXPECT_EQ(x, 10);
        EXPECT_EQ(y, 20);
        EXPECT_EQ(w, row.w);
        EXPECT_EQ(h, row.h);
        EXPECT_EQ(style, 0x56000000);
        EXPECT_EQ(visible, OATRUE);
        EXPECT_EQ(owner, OAHWND(0x5150));
        EXPECT_EQ(drain, OAHWND(0x5150));
        // A null view hides the child window.
        EXPECT_EQ(player.SetVideoView(nullptr, MGLVideoRect{0, 0, 0, 0}, 0), 0);
        video->get_Visible(&visible);
        EXPECT_EQ(visible, OAFALSE);
        EXPECT_EQ(player.DrawVideo(nullptr, MGLVideoRect{0, 0, 8, 8}, 0, 0), 1);
    }
}

TEST_F(DirectShowMediaPlayerTest, WithoutViewItPlaysLikeTheAudioPlayer) {
    MGLDirectShowMediaPlayer player;
    DmListener listener;
    ASSERT_EQ(player.Open(DmU16(movie).c_str(), 0, nullptr), 0);
    EXPECT_EQ(player.SetNotificationListener(&listener), nullptr);
    ASSERT_EQ(player.Play(0), 0);
    EXPECT_FALSE(player.IsEventThreadRunning());
    EXPECT_TRUE(AdvanceUntil([&] { return !player.IsPlaying(); }, 400));
    EXPECT_EQ(listener.nFrames.load(), 0);
    EXPECT_EQ(listener.nEnds.load(), 0);
    EXPECT_TRUE(player.IsKindOf(&MGLDirectShowAudioPlayer::m_RuntimeClass));
    EXPECT_TRUE(player.IsKindOf(&MGLMediaPlayerInterface::m_RuntimeClass));
    MGLAudioPlayerInterface* clone = player.ClonePlayer();
    EXPECT_EQ(clone->GetTotalLength(), player.GetTotalLength());
    delete clone;
}

TEST_F(DirectShowMediaPlayerTest, WithViewAndListenerFramesArriveFromTheEventThread) {
    DmWindow window;
    MGLDirectShowMediaPlayer player;
    DmListener listener;
    ASSERT_EQ(player.SetVideoView(&window, MGLVideoRect{0, 0, 160, 120}, 0), 0);
    ASSERT_EQ(player.Open(DmU16(movie).c_str(), 0, nullptr), 0);
    player.SetNotificationListener(&listener);
    ASSERT_EQ(player.Play(0), 0);
    EXPECT_TRUE(player.IsEventThreadRunning());
    // About 30 a second by the wall clock while the movie's clock stands
    // (one every 33 ms poll; fewer on a loaded machine, never more).
    const int before = listener.nFrames.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    const int frames = listener.nFrames.load() - before;
    EXPECT_GE(frames, 8);
    EXPECT_LE(frames, 32);
    EXPECT_TRUE(AdvanceUntil([&] { return listener.nEnds.load() > 0; }, 400));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(listener.nEnds.load(), 1);
    EXPECT_FALSE(player.IsPlaying());
}

TEST_F(DirectShowMediaPlayerTest, CloseFromTheEventThreadIsRefused) {
    DmWindow window;
    MGLDirectShowMediaPlayer player;
    DmListener listener;
    listener.bCloseFromHere = true;
    ASSERT_EQ(player.SetVideoView(&window, MGLVideoRect{0, 0, 160, 120}, 0), 0);
    ASSERT_EQ(player.Open(DmU16(movie).c_str(), 0, nullptr), 0);
    player.SetNotificationListener(&listener);
    ASSERT_EQ(player.Play(0), 0);
    // The answer, not only the try: the refused Close may still be on its
    // way back when the try is seen.
    for (int i = 0; i < 1000 && listener.closeResult.load() == -1; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(listener.bTried);
    EXPECT_EQ(listener.closeResult.load(), 1);
    player.SetNotificationListener(nullptr);
    EXPECT_EQ(player.Close(), 0);
}

// The listener changes while the event thread tells it of frames; once
// SetNotificationListener returns, a listener taken away is told nothing
// more (the thread sanitizer build also sees the listener change against
// the event thread's reading of it).
TEST_F(DirectShowMediaPlayerTest, AListenerTakenAwayIsToldNothingMore) {
    DmWindow window;
    MGLDirectShowMediaPlayer player;
    DmListener first, second;
    DmListener* listeners[2] = {&first, &second};
    ASSERT_EQ(player.SetVideoView(&window, MGLVideoRect{0, 0, 160, 120}, 0), 0);
    ASSERT_EQ(player.Open(DmU16(movie).c_str(), 0, nullptr), 0);
    ASSERT_EQ(player.Play(0), 0);
    ASSERT_TRUE(player.IsEventThreadRunning());
    // The movie's clock stands: the event thread keeps telling of frames.
    for (int round = 0; round < 6; ++round) {
        DmListener& now = *listeners[round % 2];
        const int before = now.nFrames.load();
        EXPECT_EQ(player.SetNotificationListener(&now),
                  round == 0 ? nullptr : listeners[(round + 1) % 2]);
        for (int i = 0; i < 400 && now.nFrames.load() == before; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_GT(now.nFrames.load(), before) << "round " << round;
    }
    EXPECT_EQ(player.SetNotificationListener(nullptr), &second);
    const int nFirst = first.nFrames.load();
    const int nSecond = second.nFrames.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(first.nFrames.load(), nFirst);
    EXPECT_EQ(second.nFrames.load(), nSecond);
    EXPECT_EQ(player.Close(), 0);
}

TEST_F(DirectShowMediaPlayerTest, AWindowWhoseUIThreadEndsFailsTheCall) {
    MGLDirectShowMediaPlayer player;
    ASSERT_EQ(player.Open(DmU16(movie).c_str(), 0, nullptr), 0);
    {
        // Posted, never run: the wait ends when the UI thread does.
        DmWindow window;
        window.stalled = true;
        std::thread ender([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            window.End();
        });
        EXPECT_EQ(player.SetVideoView(&window, MGLVideoRect{0, 0, 160, 120}, 0), 1);
        ender.join();
        // A window that is gone refuses at once.
        EXPECT_EQ(player.DrawVideo(nullptr, MGLVideoRect{0, 0, 160, 120}, 0, 0), 1);
        EXPECT_EQ(player.Play(0), 1);
        EXPECT_FALSE(player.IsPlaying());
        player.SetVideoView(nullptr, MGLVideoRect{0, 0, 0, 0}, 0);
    }
    EXPECT_EQ(player.Close(), 0);
}

// A window that SetVideoView lets go (cleared or replaced) is no longer used
// by the player once the call returns: not by a caller waiting for the
// window's stalled UI thread (which asked the window whether its UI thread
// had ended), nor by a placement running on the UI thread meanwhile.
TEST_F(DirectShowMediaPlayerTest, SetVideoViewReturnsOnceTheOldWindowIsGivenBack) {
    for (bool bReplace : {false, true}) {
        SCOPED_TRACE(bReplace ? "replaced" : "cleared");
        DmWindow first, second;
        MGLDirectShowMediaPlayer player;
        MGLAbstractWindow* pNext = bReplace ? &second : nullptr;
        ASSERT_EQ(player.SetVideoView(&first, MGLVideoRect{0, 0, 160, 120}, 0), 0);
        ASSERT_EQ(player.Open(DmU16(movie).c_str(), 0, nullptr), 0);
        ASSERT_NE(player.GetVideoWindow(), nullptr);

        // A placement waits for the stalled UI thread of the view.
        first.stalled = true;
        std::atomic<int> nDrawn{-1};
        std::thread drawing([&] {
            nDrawn = int(player.DrawVideo(nullptr, MGLVideoRect{0, 0, 80, 60}, 0, 0));
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(player.SetVideoView(pNext, MGLVideoRect{0, 0, 160, 120}, 0), 0);
        first.letGo = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(350));
        EXPECT_EQ(first.nCallsAfterLetGo.load(), 0);
        // The UI thread runs the call at last; it places in the view of now.
        first.letGo = false;
        first.stalled = false;
        drawing.join();
        EXPECT_EQ(nDrawn.load(), 0);

        // A placement in progress on a UI thread that runs without the
        // process-wide mutex is finished before SetVideoView returns.
        first.withoutGlobalMutex = true;
        first.slowDisplaySize = true;
        ASSERT_EQ(player.SetVideoView(&first, MGLVideoRect{0, 0, 160, 120}, 0), 0);
        first.inDisplaySize = false;
        std::thread placing([&] { player.DrawVideo(nullptr, MGLVideoRect{0, 0, 80, 60}, 0, 0); });
        for (int i = 0; i < 400 && !first.inDisplaySize; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_TRUE(first.inDisplaySize.load());
        EXPECT_EQ(player.SetVideoView(pNext, MGLVideoRect{0, 0, 160, 120}, 0), 0);
        first.letGo = true;
        placing.join();
        EXPECT_EQ(first.nCallsAfterLetGo.load(), 0);
        EXPECT_EQ(player.Close(), 0);
    }
}

}  // namespace
