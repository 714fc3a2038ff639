// Media made at test time: sox tones and ffmpeg movies of known length, in a
// temporary folder, and the sound output on the null sink's manual clock.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/io/child_process.h"
#include "platform/video/media_codec.h"

namespace qgx_test {

inline bool RunTool(const std::vector<std::string>& command) {
    Platform::ChildProcess tool;
    return tool.StartProgram(command) && tool.Wait(120000) == 0;
}

inline bool HaveMediaTools() {
    return !Platform::FindProgram("sox").empty() && !Platform::FindProgram("ffmpeg").empty() &&
           Platform::MediaContainer::IsAvailable();
}

// A stereo 16-bit tone of `seconds` at `rate` in the file's format (by its
// extension: wav, flac, ogg, mp3).
inline bool MakeTone(const std::string& path, double seconds, int rate = 44100) {
    const std::string length = std::to_string(seconds);
    if (path.size() > 4 && path.substr(path.size() - 4) == ".mp3") {
        return RunTool(
            {"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
             "sine=frequency=440:sample_rate=" + std::to_string(rate) + ":duration=" + length,
             "-ac", "2", "-c:a", "libmp3lame", "-b:a", "128k", path});
    }
    return RunTool({"sox", "-n", "-r", std::to_string(rate), "-c", "2", "-b", "16", path, "synth",
                    length, "sine", "440", "vol", "0.5"});
}

// A short movie from testsrc2 and sine (container by extension; codec given).
inline bool MakeMovie(const std::string& path, double seconds, const std::string& codec) {
    const std::string length = std::to_string(seconds);
    return RunTool({"ffmpeg",
                    "-nostdin",
                    "-loglevel",
                    "error",
                    "-y",
                    "-f",
                    "lavfi",
                    "-i",
                    "testsrc2=size=160x120:rate=25:duration=" + length,
                    "-f",
                    "lavfi",
                    "-i",
                    "sine=frequency=300:sample_rate=44100:duration=" + length,
                    "-c:v",
                    codec,
                    "-pix_fmt",
                    "yuv420p",
                    "-c:a",
                    "pcm_s16le",
                    "-shortest",
                    path});
}

}  // namespace qgx_test
