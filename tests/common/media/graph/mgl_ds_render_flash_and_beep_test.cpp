// Pictures against sound through the render media player, end to end in real
// time: a movie made by ffmpeg (MPEG-4 pictures and 16-bit sound in AVI)
// whose frames flash white exactly when a 1 kHz beep starts, half a second
// into each second. The sound goes through the graph to the WAV sink, which
// writes each sample when the device plays it; a listener notes when each
// frame is drawn into the frame image and whether it is white. Each flash
// drawn is held to one frame plus one device period of its beep in the file.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/media/audio/mgl_sound_mixer.h"
#include "common/media/audio/mgl_sound_player.h"
#include "common/media/graph/media_test_support.h"
#include "common/media/graph/mgl_ds_render_media_player.h"
#include "common/image/mgl_image_object.h"
#include "common/media/graph/flash_and_beep_support.h"
#include "platform/audio/wav_file.h"
#include "support/scoped_environment.h"
#include "support/temp_directory.h"

using namespace MirelGL;

namespace {

using RenderFlashClock = qgx_test::FlashBeepClock;

constexpr uint32_t kRenderFlashWidth = 64, kRenderFlashHeight = 48;
constexpr uint32_t kRenderFlashFps = 30, kRenderFlashSeconds = 3;
constexpr uint32_t kRenderFlashRate = 44100;
// One frame plus one device period (10 ms), in milliseconds.
constexpr double kRenderFlashTolerance = 1000.0 / kRenderFlashFps + 10.0;

// Notes each frame drawn: when, and whether it is white.
class RenderFlashRecorder : public MGLMediaPlayerFrameNotification {
public:
    struct Shown {
        RenderFlashClock::time_point at;
        bool bWhite;
    };
    void OnFrameReady(MGLMediaPlayerInterface* pPlayer) override {
        const RenderFlashClock::time_point at = RenderFlashClock::now();
        auto* p = vslDynamicCast<MGLDSRenderMediaPlayer>(pPlayer);
        Shown shown{at, false};
        if (p != nullptr && p->GetFilter() != nullptr) {
            std::lock_guard<std::mutex> lock(p->GetFilter()->ImageLock());
            MGLImageObject* pImage = p->GetFilter()->GetFrameImage();
            MGLImageBufferInfo d{};
            const auto* q = pImage != nullptr
                                ? static_cast<const uint8_t*>(pImage->LockBuffer(&d, 1, nullptr))
                                : nullptr;
            if (q != nullptr) {
                // White: every sampled pixel bright (video white is 235; testsrc2
                // is never all bright).
                bool bWhite = true;
                for (int32_t y = 0; y < d.height && bWhite; y += 3) {
                    for (int32_t x = 0; x < d.width && bWhite; x += 3) {
                        const uint8_t* px = q + intptr_t(y) * d.pitchLine + x * 4;
                        bWhite = px[0] > 200 && px[1] > 200 && px[2] > 200;
                    }
                }
                shown.bWhite = bWhite;
                pImage->UnlockBuffer(1);
            }
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        m_shown.push_back(shown);
    }
    void OnPlaybackEnd(MGLMediaPlayerInterface*) override { m_bEnded = true; }

    std::vector<Shown> GetShown() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_shown;
    }
    bool HasEnded() const { return m_bEnded.load(); }

private:
    std::mutex m_mutex;
    std::vector<Shown> m_shown;
    std::atomic<bool> m_bEnded{false};
};

struct RenderFlashRun {
    std::vector<double> offsets;  // flash drawn minus beep heard, ms
    size_t nFrames = 0;
    std::string failure;
    // A run the machine disturbed (the device ran dry inside a beep, or a
    // flash was dropped as late): played again.
    std::string miss;
};

RenderFlashRun PlayRenderFlash(const std::string& movie, const std::string& wav) {
    RenderFlashRun run;
    RenderFlashRecorder recorder;
    RenderFlashClock::time_point origin;
    {
        qgx_test::ScopedEnvironmentVariable backend("QGX_AUDIO_BACKEND", "wav");
        qgx_test::ScopedEnvironmentVariable file("QGX_AUDIO_WAV", wav.c_str());
        if (MGLDirectSoundPlayer::InitializeDirectSound({0, kRenderFlashRate, 2, 16}) != 0) {
            run.failure = "the WAV sink does not open";
            return run;
        }
        origin = qgx_test::SoundDeviceStart(kRenderFlashRate);
        {
            MGLDSRenderMediaPlayer player;
            const std::u16string wide(movie.begin(), movie.end());
            if (player.Open(wide.c_str(), 0, nullptr) != 0) {
                run.failure = "the movie does not open";
            } else {
                player.SetNotificationListener(&recorder);
                if (player.Play(0) != 0) {
                    run.failure = "the movie does not play";
                }
                const auto deadline = RenderFlashClock::now() + std::chrono::seconds(30);
                while (run.failure.empty() && player.IsPlaying() &&
                       RenderFlashClock::now() < deadline) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
                if (run.failure.empty() && !recorder.HasEnded()) {
                    run.failure = "the movie did not end";
                }
                player.Close();
            }
        }
        MGLSoundMixer::CloseForTesting();
    }
    if (!run.failure.empty()) {
        return run;
    }
    Platform::WavInfo info;
    std::vector<uint8_t> bytes;
    if (!Platform::ReadWavFile(wav.c_str(), &info, &bytes) || info.format.bits != 16) {
        run.failure = "the WAV file is not readable";
        return run;
    }
    const std::vector<uint64_t> beeps = qgx_test::FindBeepOnsets(info, bytes, kRenderFlashRate);
    const std::vector<RenderFlashRecorder::Shown> shown = recorder.GetShown();
    run.nFrames = shown.size();
    std::vector<RenderFlashRecorder::Shown> flashes;
    bool bWasWhite = false;
    for (const auto& s : shown) {
        if (s.bWhite && !bWasWhite) {
            flashes.push_back(s);
        }
        bWasWhite = s.bWhite;
    }
    if (beeps.size() != kRenderFlashSeconds) {
        run.miss = "beeps: " + std::to_string(beeps.size());
        return run;
    }
    if (flashes.size() != kRenderFlashSeconds) {
        run.miss = "flashes: " + std::to_string(flashes.size());
        return run;
    }
    for (size_t i = 0; i < flashes.size(); ++i) {
        const double beepMs = double(beeps[i]) * 1000.0 / kRenderFlashRate;
        run.offsets.push_back(qgx_test::FlashBeepMs(flashes[i].at - origin) - beepMs);
    }
    return run;
}

// Each flash is drawn within one frame plus one device period of its beep. A
// busy machine may hold up a frame (or the sound) now and then, so a run that
// misses is played again, three runs in all; an offset of the player fails
// every run.
TEST(MGLDSRenderMediaPlayerFlashAndBeep, EachFlashIsDrawnWithItsBeep) {
    if (!qgx_test::HaveMediaTools()) {
        GTEST_SKIP() << "sox, ffmpeg or the media codec module is missing";
    }
    qgx_test::TempDirectory dir;
    const std::string movie = dir / "flash.avi";
    ASSERT_TRUE(qgx_test::MakeFlashAndBeepMovie(movie, kRenderFlashWidth, kRenderFlashHeight,
                                                kRenderFlashFps, kRenderFlashSeconds,
                                                kRenderFlashRate));
    std::string report;
    bool bMet = false;
    for (int attempt = 0; attempt < 3 && !bMet; ++attempt) {
        const RenderFlashRun run = PlayRenderFlash(movie, dir / "out.wav");
        ASSERT_TRUE(run.failure.empty()) << run.failure;
        char line[256];
        if (!run.miss.empty()) {
            std::snprintf(line, sizeof(line), "run %d: %s (%zu frames drawn)\n", attempt + 1,
                          run.miss.c_str(), run.nFrames);
            report += line;
            continue;
        }
        std::string figures;
        for (double o : run.offsets) {
            char buffer[32];
            std::snprintf(buffer, sizeof(buffer), "%s%.1f", figures.empty() ? "" : " ", o);
            figures += buffer;
        }
        std::snprintf(line, sizeof(line), "run %d: flash minus beep (ms) %s; %zu frames drawn\n",
                      attempt + 1, figures.c_str(), run.nFrames);
        report += line;
        bMet = std::all_of(run.offsets.begin(), run.offsets.end(),
                           [](double o) { return std::abs(o) <= kRenderFlashTolerance; });
    }
    std::printf("%s", report.c_str());
    EXPECT_TRUE(bMet) << report;
}

}  // namespace
