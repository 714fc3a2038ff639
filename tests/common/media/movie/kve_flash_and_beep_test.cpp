// Pictures against sound, end to end in real time: a movie whose frames flash
// white exactly when a 1 kHz beep starts (ffmpeg's testsrc2 frames between
// the flashes, written with lossless frames and lossless sound by the
// test-support writer) plays through the engine movie media player. The
// sound goes to the WAV sink, which writes each sample when the device
// plays it; a listener notes when each frame is shown. The offset between
// each flash shown and its beep in the file is held to one frame plus one
// device period, and the frames to the times the sound gives them.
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

#include "common/base/codec/codec_test_support.h"
#include "common/media/audio/mgl_sound_mixer.h"
#include "common/media/audio/mgl_sound_player.h"
#include "common/media/graph/media_test_support.h"
#include "common/image/mgl_image_object.h"
#include "common/media/movie/mgl_kve_media_player.h"
#include "common/system/s_test_memory_file.h"
#include "common/media/graph/flash_and_beep_support.h"
#include "platform/audio/wav_file.h"
#include "support/movie_writer.h"
#include "support/scoped_environment.h"
#include "support/temp_directory.h"

using namespace MirelGL;
using MovieWriter::Bytes;

namespace {

using FlashBeepClock = qgx_test::FlashBeepClock;

constexpr uint32_t kFlashBeepWidth = 64, kFlashBeepHeight = 48;
constexpr uint32_t kFlashBeepFps = 30, kFlashBeepFrames = 90;  // three seconds
constexpr uint32_t kFlashBeepRate = 44100;
constexpr uint32_t kFlashBeepSamplesPerFrame = kFlashBeepRate / kFlashBeepFps;  // 1470
// The flashes: frame 15 of each second (half a second in).
constexpr uint32_t kFlashBeepFirstFlash = 15;
// One frame plus one device period (10 ms), in milliseconds.
constexpr double kFlashBeepTolerance = 1000.0 / kFlashBeepFps + 10.0;

// testsrc2 runs at a third of the movie's rate: each of its pictures fills
// three frames (an encoded picture is used again, which keeps making the
// movie quick).
constexpr uint32_t kFlashBeepRepeat = 3;

bool FlashBeepIsFlash(uint32_t i) {
    return i % kFlashBeepFps == kFlashBeepFirstFlash;
}

// The movie: testsrc2 frames, white at the flash frames; mono 16-bit sound,
// silent but for a one-frame 1 kHz beep from the first sample of each flash
// frame. Each frame's sound record comes before it. Every record is a key
// record, coded on its own.
Bytes FlashAndBeepMovie(const std::string& folder) {
    const std::string raw = folder + "/frames.raw";
    const uint32_t nPictures = kFlashBeepFrames / kFlashBeepRepeat;
    if (!qgx_test::RunTool({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                            "testsrc2=size=" + std::to_string(kFlashBeepWidth) + "x" +
                                std::to_string(kFlashBeepHeight) +
                                ":rate=" + std::to_string(kFlashBeepFps / kFlashBeepRepeat),
                            "-frames:v", std::to_string(nPictures), "-f", "rawvideo", "-pix_fmt",
                            "bgr24", raw})) {
        return {};
    }
    const Bytes all = codec_test::ReadFileBytes(raw);
    const size_t nFrameBytes = size_t(kFlashBeepWidth) * kFlashBeepHeight * 3;
    if (all.size() < nFrameBytes * nPictures) {
        return {};
    }
    MovieWriter::MovieFile movie;
    movie.header = {0x00020100, 0, 1, kFlashBeepFrames, kFlashBeepFrames * 1000 / kFlashBeepFps};
    movie.bImage = true;
    Orvix::MGL_IMAGE_INFO& info = movie.image;
    info.m_nVersion = Orvix::MGLImageDecoder::kLosslessVersion2;
    info.m_nTransformation = Orvix::MGL_IMAGE_LOSSLESS;
    info.m_nArchitecture = -4;
    info.m_nFormatType = 1;
    info.m_nBitsPerPixel = 24;
    info.m_nWidth = kFlashBeepWidth;
    info.m_nHeight = -int32_t(kFlashBeepHeight);
    info.m_nBlockSize = 3;
    movie.bSound = true;
    movie.sound = {0, Orvix::MGL_SOUND_LOSSLESS, -4, 1, kFlashBeepRate, 0, 0, 0, 1, 16};
    MovieWriter::LosslessEncoder frames(movie.image);
    MovieWriter::SoundEncoder sounds(movie.sound, MovieWriter::SoundOptions{});
    const double kPi = 3.14159265358979323846;
    std::vector<int16_t> pcm(kFlashBeepSamplesPerFrame, 0);
    const Bytes silence = sounds.EncodePacket(pcm.data(), uint32_t(pcm.size()), true, nullptr);
    for (uint32_t j = 0; j < pcm.size(); ++j) {
        pcm[j] = int16_t(
            std::lround(16000.0 * std::sin(2 * kPi * 1000.0 * j / kFlashBeepRate + kPi / 2)));
    }
    const Bytes beep = sounds.EncodePacket(pcm.data(), uint32_t(pcm.size()), true, nullptr);
    const Bytes white(nFrameBytes, uint8_t(255));
    const Bytes whiteBody = frames.EncodeFrame(white.data(), {});
    std::vector<Bytes> pictureBodies(nPictures);
    for (uint32_t i = 0; i < kFlashBeepFrames; ++i) {
        movie.records.push_back(MovieWriter::SoundRecord(FlashBeepIsFlash(i) ? beep : silence,
                                                         kFlashBeepSamplesPerFrame, true));
        Bytes& body = pictureBodies[i / kFlashBeepRepeat];
        if (!FlashBeepIsFlash(i) && body.empty()) {
            body = frames.EncodeFrame(all.data() + (i / kFlashBeepRepeat) * nFrameBytes, {});
        }
        movie.records.push_back({"ImageFrm", FlashBeepIsFlash(i) ? whiteBody : body});
    }
    return MovieWriter::WriteMovieFile(movie);
}

// Notes each frame shown: when, which, and whether it is white.
class FlashBeepRecorder : public MGLMediaPlayerFrameNotification {
public:
    struct Shown {
        FlashBeepClock::time_point at;
        uint64_t nFrame;
        bool bWhite;
    };
    void OnFrameReady(MGLMediaPlayerInterface* pPlayer) override {
        const FlashBeepClock::time_point at = FlashBeepClock::now();
        auto* p = vslDynamicCast<MGLKVEMediaPlayer>(pPlayer);
        Shown shown{at, p != nullptr ? p->GetCurrentFrame() : ~uint64_t(0), false};
        MGLImageObject* pImage = p != nullptr ? p->GetDisplayedImage() : nullptr;
        MGLImageBufferInfo d{};
        const auto* q = pImage != nullptr
                            ? static_cast<const uint8_t*>(pImage->LockBuffer(&d, 1, nullptr))
                            : nullptr;
        if (q != nullptr) {
            // White: every sampled pixel near 255 (testsrc2 is never).
            bool bWhite = true;
            for (uint32_t y = 0; y < kFlashBeepHeight && bWhite; y += 3) {
                for (uint32_t x = 0; x < kFlashBeepWidth && bWhite; x += 3) {
                    const uint8_t* px = q + intptr_t(y) * d.pitchLine + x * 4;
                    bWhite = px[0] > 240 && px[1] > 240 && px[2] > 240;
                }
            }
            shown.bWhite = bWhite;
            pImage->UnlockBuffer(1);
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

struct FlashBeepRun {
    std::vector<double> offsets;      // flash shown minus beep heard, ms
    std::vector<double> frameErrors;  // each frame shown minus when due by the sound, ms
    std::string failure;
    // A run the machine disturbed: the device ran dry inside a beep (which
    // then counts twice). Played again.
    std::string miss;
};

// Plays the movie once with the WAV sink writing `wav`, and measures.
FlashBeepRun PlayFlashAndBeep(const Bytes& movie, const std::string& wav) {
    FlashBeepRun run;
    FlashBeepRecorder recorder;
    FlashBeepClock::time_point origin;
    {
        qgx_test::ScopedEnvironmentVariable backend("QGX_AUDIO_BACKEND", "wav");
        qgx_test::ScopedEnvironmentVariable file("QGX_AUDIO_WAV", wav.c_str());
        if (MGLDirectSoundPlayer::InitializeDirectSound({0, kFlashBeepRate, 2, 16}) != 0) {
            run.failure = "the WAV sink does not open";
            return run;
        }
        origin = qgx_test::SoundDeviceStart(kFlashBeepRate);
        {
            MGLKVEMediaPlayer player;
            if (player.Open(new s_test::MemoryFile(movie), true, 0) != 0 || !player.IsSoundOpen()) {
                run.failure = "the movie or its sound does not open";
            } else {
                player.SetNotificationListener(&recorder);
                player.Play(0);
                const auto deadline = FlashBeepClock::now() + std::chrono::seconds(30);
                while (player.IsPlaying() && FlashBeepClock::now() < deadline) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
                if (!recorder.HasEnded()) {
                    run.failure = "the movie did not end";
                }
                // The last beep was heard half a second before the end.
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
    const std::vector<uint64_t> beeps = qgx_test::FindBeepOnsets(info, bytes, kFlashBeepRate);
    std::vector<FlashBeepRecorder::Shown> flashes;
    const std::vector<FlashBeepRecorder::Shown> shown = recorder.GetShown();
    bool bWasWhite = false;
    for (const auto& s : shown) {
        if (s.bWhite && !bWasWhite) {
            flashes.push_back(s);
        }
        bWasWhite = s.bWhite;
    }
    const size_t nExpected = kFlashBeepFrames / kFlashBeepFps;
    if (flashes.size() != nExpected) {
        run.failure = "flashes: " + std::to_string(flashes.size());
        return run;
    }
    if (beeps.size() != nExpected) {
        run.miss = "beeps: " + std::to_string(beeps.size());
        return run;
    }
    for (size_t i = 0; i < nExpected; ++i) {
        if (!FlashBeepIsFlash(uint32_t(flashes[i].nFrame))) {
            run.failure = "a white picture at frame " + std::to_string(flashes[i].nFrame);
            return run;
        }
        const double beepMs = double(beeps[i]) * 1000.0 / kFlashBeepRate;
        run.offsets.push_back(qgx_test::FlashBeepMs(flashes[i].at - origin) - beepMs);
    }
    // Where the sound places each frame: the first beep marks its frame's
    // time on the file's clock.
    const double firstBeepMs = double(beeps[0]) * 1000.0 / kFlashBeepRate;
    for (const auto& s : shown) {
        const double due =
            firstBeepMs + (double(s.nFrame) - kFlashBeepFirstFlash) * 1000.0 / kFlashBeepFps;
        run.frameErrors.push_back(qgx_test::FlashBeepMs(s.at - origin) - due);
    }
    return run;
}

std::string FlashBeepFigures(const std::vector<double>& values) {
    std::string text;
    char buffer[32];
    for (double v : values) {
        std::snprintf(buffer, sizeof(buffer), "%s%.1f", text.empty() ? "" : " ", v);
        text += buffer;
    }
    return text;
}

// Each flash is shown within one frame plus one device period of its beep,
// and the frames keep to the sound's clock: the median frame within 5 ms of
// when the sound says it is due, and three frames in four within 5 ms. A
// busy machine may hold up a frame (or the sound) now and then, so a run that
// misses is played again, three runs in all; an offset of the player fails
// every run.
TEST(MGLKVEMediaPlayerFlashAndBeep, EachFlashIsShownWithItsBeep) {
    if (Platform::FindProgram("ffmpeg").empty()) {
        GTEST_SKIP() << "ffmpeg is not installed (scripts/packages.txt lists it)";
    }
    qgx_test::TempDirectory dir;
    const Bytes movie = FlashAndBeepMovie(dir.Path().string());
    ASSERT_FALSE(movie.empty());
    std::string report;
    bool bMet = false;
    for (int attempt = 0; attempt < 3 && !bMet; ++attempt) {
        const FlashBeepRun run = PlayFlashAndBeep(movie, dir / "out.wav");
        ASSERT_TRUE(run.failure.empty()) << run.failure;
        if (!run.miss.empty()) {
            report += "run " + std::to_string(attempt + 1) + ": " + run.miss + "\n";
            continue;
        }
        // Every frame after the first (shown before the start) is told once.
        ASSERT_EQ(run.frameErrors.size(), size_t(kFlashBeepFrames - 1));
        std::vector<double> errors = run.frameErrors;
        std::sort(errors.begin(), errors.end());
        const size_t nWithin = size_t(std::count_if(errors.begin(), errors.end(),
                                                    [](double e) { return std::abs(e) <= 5.0; }));
        const double median = errors[errors.size() / 2];
        char line[256];
        std::snprintf(line, sizeof(line),
                      "run %d: flash minus beep (ms) %s; frames against the sound (ms): median "
                      "%.1f, %.1f to %.1f, %zu of %zu within 5 ms\n",
                      attempt + 1, FlashBeepFigures(run.offsets).c_str(), median, errors.front(),
                      errors.back(), nWithin, errors.size());
        report += line;
        bMet = std::all_of(run.offsets.begin(), run.offsets.end(),
                           [](double o) { return std::abs(o) <= kFlashBeepTolerance; }) &&
               std::abs(median) <= 5.0 && nWithin * 4 >= errors.size() * 3;
    }
    std::printf("%s", report.c_str());
    EXPECT_TRUE(bMet) << report;
}

}  // namespace
