// Stopping the audio renderer against its own threads, on the null sink's
// manual clock: once a graph's Stop has returned, no step of the renderer's
// command thread runs and no sound plays, also when the step was queued or
// running at the stop and when the stopping caller holds the process-wide
// mutex that the play step takes; once the last reference to a graph is
// released, its renderer's sound buffer is gone, also right after the
// renderer reported the end; and players started, stopped and closed in a
// row, each with its own sound mixer closed right after, leave nothing
// behind. A test hook widens the windows between the threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include "common/media/audio/audio_test_support.h"
#include "common/media/audio/mgl_sound_mixer.h"
#include "common/media/audio/mgl_sound_player.h"
#include "common/media/graph/media_test_support.h"
#include "common/media/graph/mgl_ds_render_media_player.h"
#include "common/media/graph/mgl_filter_graph.h"
#include "common/media/graph/mgl_graph_filters.h"
#include "common/system/s_synchronism.h"
#include "support/temp_directory.h"

namespace {

using namespace MirelGL;
using ArsPoint = MGLAudioRendererFilter::TestPoint;

std::u16string ArsU16(const std::string& s) {
    return std::u16string(s.begin(), s.end());
}

// What the hook does and saw.
std::atomic<int> g_arsStepDelayMs{0};
std::atomic<int> g_arsEventDelayMs{0};
std::atomic<int> g_arsStepsEntered{0};
std::atomic<int> g_arsEventsSent{0};
std::atomic<bool> g_arsStopReturned{false};
std::atomic<int> g_arsStepsAfterStop{0};

void ArsHook(ArsPoint point) {
    if (point == ArsPoint::BeforeStep) {
        if (g_arsStopReturned) {
            ++g_arsStepsAfterStop;
        }
        ++g_arsStepsEntered;
        std::this_thread::sleep_for(std::chrono::milliseconds(g_arsStepDelayMs.load()));
    } else {
        ++g_arsEventsSent;
        std::this_thread::sleep_for(std::chrono::milliseconds(g_arsEventDelayMs.load()));
    }
}

void ArsResetHook() {
    g_arsStepDelayMs = 0;
    g_arsEventDelayMs = 0;
    g_arsStepsEntered = 0;
    g_arsEventsSent = 0;
    g_arsStopReturned = false;
    g_arsStepsAfterStop = 0;
}

// Runs f on a thread of its own; a call that does not return in time is a
// deadlock, and the test program cannot go on.
template <class F>
void ArsWithin(int seconds, F f) {
    std::packaged_task<void()> task(f);
    std::future<void> done = task.get_future();
    std::thread thread(std::move(task));
    if (done.wait_for(std::chrono::seconds(seconds)) != std::future_status::ready) {
        std::fprintf(stderr, "deadlock: the call did not return within %d s\n", seconds);
        std::fflush(stderr);
        std::abort();
    }
    thread.join();
}

template <class F>
bool ArsWaitFor(F condition, int milliseconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

class AudioRendererStopTest : public testing::Test {
protected:
    void SetUp() override {
        if (!qgx_test::HaveMediaTools()) {
            GTEST_SKIP() << "sox, ffmpeg or the media codec module is missing";
        }
        ArsResetHook();
        MGLAudioRendererFilter::SetTestHook(&ArsHook);
    }
    void TearDown() override { MGLAudioRendererFilter::SetTestHook(nullptr); }

    std::string Tone(const char* name, double seconds) {
        const std::string path = dir / name;
        EXPECT_TRUE(qgx_test::MakeTone(path, seconds));
        return path;
    }

    qgx_test::TempDirectory dir;
};

// A graph playing the tone through the audio renderer, stopped.
MGLFilterGraph* ArsOpenGraph(const std::string& path) {
    auto* graph = new MGLFilterGraph();
    EXPECT_EQ(graph->RenderFile(ArsU16(path).c_str(), nullptr), S_OK);
    return graph;
}

TEST_F(AudioRendererStopTest, NoStepRunsAfterTheGraphsStopReturns) {
    qgx_test::ManualAudio audio;
    MGLSoundMixer* mixer = audio.Open(qgx_test::PCMFormat(44100, 2, 16));
    ASSERT_NE(mixer, nullptr);
    const std::string tone = Tone("t.wav", 2.0);
    // The play step still queued at the stop, or running (slowed down).
    struct Case {
        const char* name;
        int stepDelayMs;
        bool waitForStep;
    } cases[] = {
        {"queued", 0, false}, {"running", 30, true}, {"queued behind a slow one", 30, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (int i = 0; i < 8; ++i) {
            ArsResetHook();
            g_arsStepDelayMs = c.stepDelayMs;
            MGLFilterGraph* graph = ArsOpenGraph(tone);
            ASSERT_EQ(graph->Run(), S_OK);
            if (c.waitForStep) {
                ASSERT_TRUE(ArsWaitFor([] { return g_arsStepsEntered > 0; }, 5000));
            }
            ArsWithin(20, [&] { graph->Stop(); });
            g_arsStopReturned = true;
            EXPECT_EQ(mixer->GetPlayingBufferCount(), 0u);
            // Longer than any step's delay: a step left behind would run now.
            std::this_thread::sleep_for(std::chrono::milliseconds(c.stepDelayMs + 40));
            EXPECT_EQ(g_arsStepsAfterStop, 0);
            EXPECT_EQ(mixer->GetPlayingBufferCount(), 0u);
            graph->Release();
            EXPECT_EQ(mixer->GetBufferCount(), 0u);
        }
    }
}

TEST_F(AudioRendererStopTest, StopWhileTheCallerHoldsTheGlobalMutexEndsThePlayStep) {
    qgx_test::ManualAudio audio;
    MGLSoundMixer* mixer = audio.Open(qgx_test::PCMFormat(44100, 2, 16));
    ASSERT_NE(mixer, nullptr);
    const std::string tone = Tone("t.wav", 2.0);
    // A seek stops the sound too (the flush) and starts it again.
    for (const bool seek : {false, true}) {
        SCOPED_TRACE(seek ? "seek, then stop" : "stop");
        for (int i = 0; i < 4; ++i) {
            ArsResetHook();
            MGLFilterGraph* graph = ArsOpenGraph(tone);
            // The play step starts the sound player, which takes the
            // process-wide mutex; the caller holds it from before the run
            // until after the stop.
            ArsWithin(20, [&] {
                SSystem::g_mutexGlobal->Wait(-1);
                graph->Run();
                EXPECT_TRUE(ArsWaitFor([] { return g_arsStepsEntered > 0; }, 5000));
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                if (seek) {
                    EXPECT_EQ(graph->put_CurrentPosition(0.5), S_OK);
                    EXPECT_EQ(mixer->GetPlayingBufferCount(), 0u);
                    EXPECT_TRUE(ArsWaitFor([] { return g_arsStepsEntered > 1; }, 5000));
                }
                graph->Stop();
                g_arsStopReturned = true;
                EXPECT_EQ(mixer->GetPlayingBufferCount(), 0u);
                SSystem::g_mutexGlobal->Release();
            });
            std::this_thread::sleep_for(std::chrono::milliseconds(40));
            EXPECT_EQ(g_arsStepsAfterStop, 0);
            EXPECT_EQ(mixer->GetPlayingBufferCount(), 0u);
            graph->Release();
            EXPECT_EQ(mixer->GetBufferCount(), 0u);
        }
    }
}

TEST_F(AudioRendererStopTest, ReleasingTheGraphRightAfterItsEndLeavesNoSoundBuffer) {
    qgx_test::ManualAudio audio;
    MGLSoundMixer* mixer = audio.Open(qgx_test::PCMFormat(44100, 2, 16));
    ASSERT_NE(mixer, nullptr);
    const std::string tone = Tone("t.wav", 0.2);
    for (int i = 0; i < 3; ++i) {
        ArsResetHook();
        // The thread that reported the end lingers in the renderer's event
        // path.
        g_arsEventDelayMs = 60;
        MGLFilterGraph* graph = ArsOpenGraph(tone);
        ASSERT_EQ(graph->Run(), S_OK);
        bool complete = false;
        for (int step = 0; step < 400 && !complete; ++step) {
            LONG code = 0;
            LONG_PTR p1 = 0, p2 = 0;
            complete = graph->GetEvent(&code, &p1, &p2, 0) == S_OK && code == EC_COMPLETE;
            if (!complete) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                audio.Advance(441);
            }
        }
        ASSERT_TRUE(complete);
        // The sender counts the event once the graph has it, then lingers.
        EXPECT_TRUE(ArsWaitFor([] { return g_arsEventsSent > 0; }, 5000));
        ArsWithin(20, [&] {
            graph->Stop();
            graph->Release();
        });
        // The renderer went with the graph's last reference, on this thread.
        EXPECT_EQ(mixer->GetBufferCount(), 0u);
    }
}

TEST_F(AudioRendererStopTest, PlayersStoppedAndClosedBeforeTheirMixerLeaveNothingBehind) {
    const std::string tone = Tone("t.wav", 0.3);
    // Each round: a mixer of its own, a player started, then stopped or
    // played to its end, closed, and the mixer closed right after. The
    // hook's delays move the renderer's threads against the closing one.
    for (int i = 0; i < 16; ++i) {
        SCOPED_TRACE(i);
        ArsResetHook();
        g_arsStepDelayMs = i % 4;
        g_arsEventDelayMs = (i / 2) % 3 * 5;
        qgx_test::ManualAudio audio;
        MGLSoundMixer* mixer = audio.Open(qgx_test::PCMFormat(44100, 2, 16));
        ASSERT_NE(mixer, nullptr);
        ASSERT_EQ(MGLDirectSoundPlayer::InitializeDirectSound({0, 44100, 2, 16}), 0);
        {
            MGLDSRenderMediaPlayer player;
            ASSERT_EQ(player.Open(ArsU16(tone).c_str(), 0, nullptr), 0);
            ASSERT_EQ(player.Play(0), 0);
            if (i % 2 == 0) {
                audio.Advance(441 * (i % 5));
                ArsWithin(20, [&] { player.Stop(); });
                EXPECT_EQ(mixer->GetPlayingBufferCount(), 0u);
            } else {
                for (int step = 0; step < 400 && player.IsPlaying(); ++step) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    audio.Advance(441);
                }
                EXPECT_FALSE(player.IsPlaying());
            }
            ArsWithin(20, [&] { player.Close(); });
            EXPECT_EQ(mixer->GetBufferCount(), 0u);
        }
    }
}

}  // namespace
