// Shared pieces of the real-time picture-against-sound tests: the movie with a
// white frame and a beep once a second, finding the beeps in the WAV sink's
// output, and when the sink's device clock started.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/media/audio/mgl_sound_mixer.h"
#include "common/media/graph/media_test_support.h"
#include "platform/audio/wav_file.h"

namespace qgx_test {

using FlashBeepClock = std::chrono::steady_clock;

// testsrc2 of the given size with frame 15 of each second white, and mono
// sound silent but for a 1 kHz beep over the same frame's time; MPEG-4 and
// PCM in the container the path's extension names.
inline bool MakeFlashAndBeepMovie(const std::string& path, int32_t width, int32_t height,
                                  uint32_t nFps, uint32_t nSeconds, uint32_t nRate) {
    const std::string fps = std::to_string(nFps);
    const std::string seconds = std::to_string(nSeconds);
    return RunTool(
        {"ffmpeg",
         "-nostdin",
         "-loglevel",
         "error",
         "-y",
         "-f",
         "lavfi",
         "-i",
         "testsrc2=size=" + std::to_string(width) + "x" + std::to_string(height) + ":rate=" + fps +
             ":duration=" + seconds +
             ",drawbox=x=0:y=0:w=iw:h=ih:color=white:t=fill:enable='eq(mod(n," + fps + "),15)'",
         "-f",
         "lavfi",
         "-i",
         "aevalsrc=exprs='if(eq(mod(floor(t*" + fps + "+1e-6)," + fps +
             "),15),0.5*sin(2*PI*1000*t),0)':s=" + std::to_string(nRate) + ":d=" + seconds,
         "-c:v",
         "mpeg4",
         "-q:v",
         "2",
         "-pix_fmt",
         "yuv420p",
         "-c:a",
         "pcm_s16le",
         "-shortest",
         path});
}

// The sample frames of the file where a beep starts: the first sample above
// a level after at least 10 ms below it.
inline std::vector<uint64_t> FindBeepOnsets(const Platform::WavInfo& info,
                                            const std::vector<uint8_t>& bytes, uint32_t nRate) {
    std::vector<uint64_t> onsets;
    const uint32_t nChannels = info.format.channels;
    const uint64_t nQuiet = nRate / 100;
    uint64_t nQuietRun = nQuiet;
    for (uint64_t i = 0; i < info.frames; ++i) {
        const size_t at = size_t(i * nChannels * 2);
        const int16_t v = int16_t(uint16_t(bytes[at] | (bytes[at + 1] << 8)));
        if (std::abs(int(v)) > 2000) {
            if (nQuietRun >= nQuiet) {
                onsets.push_back(i);
            }
            nQuietRun = 0;
        } else {
            ++nQuietRun;
        }
    }
    return onsets;
}

inline double FlashBeepMs(FlashBeepClock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// When the sink's clock started: sample n of the file is played n / rate
// after it. Read from the frames the device has played, in the tightest of a
// few readings (a reading the scheduler held up is passed over).
inline FlashBeepClock::time_point SoundDeviceStart(uint32_t nRate) {
    FlashBeepClock::time_point best{};
    FlashBeepClock::duration window = FlashBeepClock::duration::max();
    for (int i = 0; i < 20; ++i) {
        const FlashBeepClock::time_point before = FlashBeepClock::now();
        const uint64_t nPlayed = MirelGL::MGLSoundMixer::Get()->GetDevicePlayedFrames();
        const FlashBeepClock::time_point after = FlashBeepClock::now();
        if (after - before < window) {
            window = after - before;
            // The count is whole frames: the clock is half a frame past it.
            best = before + (after - before) / 2 -
                   std::chrono::duration_cast<FlashBeepClock::duration>(
                       std::chrono::duration<double>((double(nPlayed) + 0.5) / nRate));
        }
    }
    return best;
}

}  // namespace qgx_test
