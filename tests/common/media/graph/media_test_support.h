// Media made at test time: sox tones and ffmpeg movies of known length, in a
// temporary folder, and the sound output on the null sink's manual clock.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/io/child_process.h"
#include "platform/video/media_codec.h"

namespace qgx_test {

inline bool RunTool(const std::vector<std::string>& command) {
    Platform::ChildProcess tool;
    return tool.StartProgram(command) && tool.Wait(120000) == 0;
}

// Runs `command`, which writes the file `path` (one of its arguments), once
// per program for the same command: later calls with the same arguments but
// for `path` (tests of a suite make the same tone or movie in each of their
// folders) get a copy of the bytes the first call made, as good as what
// another run of the tool would write.
inline bool RunToolOnce(const std::vector<std::string>& command, const std::string& path) {
    static std::mutex lock;
    static std::map<std::string, std::vector<char>> made;
    // The key: the arguments with the path replaced by its extension (which
    // chooses the container).
    std::string key;
    for (const std::string& argument : command) {
        key += argument == path ? "*" + path.substr(path.rfind('.') + 1) : argument;
        key += '\n';
    }
    {
        std::lock_guard<std::mutex> guard(lock);
        const auto it = made.find(key);
        if (it != made.end()) {
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out.write(it->second.data(), std::streamsize(it->second.size()));
            return bool(out.flush());
        }
    }
    if (!RunTool(command)) {
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!bytes.empty()) {
        std::lock_guard<std::mutex> guard(lock);
        made.emplace(key, std::move(bytes));
    }
    return true;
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
        return RunToolOnce(
            {"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
             "sine=frequency=440:sample_rate=" + std::to_string(rate) + ":duration=" + length,
             "-ac", "2", "-c:a", "libmp3lame", "-b:a", "128k", path},
            path);
    }
    return RunToolOnce({"sox", "-n", "-r", std::to_string(rate), "-c", "2", "-b", "16", path,
                        "synth", length, "sine", "440", "vol", "0.5"},
                       path);
}

// A short movie from testsrc2 and sine (container by extension; codec given).
inline bool MakeMovie(const std::string& path, double seconds, const std::string& codec) {
    const std::string length = std::to_string(seconds);
    return RunToolOnce({"ffmpeg",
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
                        path},
                       path);
}

}  // namespace qgx_test
