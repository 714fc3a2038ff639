// The audio device service: it moves frames to a playback device and from
// capture devices. It does no mixing and no conversion of its own beyond
// what the sound server does; the engine's mixer sits above it.
//
// Backends, chosen at run time by QGX_AUDIO_BACKEND:
//   pulse  the sound server through libpulse (PulseAudio, or PipeWire's
//          pulse server), loaded with its module on first use;
//   null   the mix is discarded at the device rate;
//   wav    the mix is written to the 16-bit PCM WAV file QGX_AUDIO_WAV.
// Without the variable: pulse when a server answers, else null.
//
// The null and wav backends can run on a manual clock (tests): the device
// then plays only when told to advance by a number of frames, and what it
// plays is exact. Every backend offers its own mix as a monitor source.
//
// Capture devices are the server's sources: the ordinary ones first, then
// the monitors of the playback devices. With QGX_AUDIO_CAPTURE=wav:a.wav,b.wav
// the listed WAV files are the capture devices (each with a monitor of the
// null or wav output after them), played in real time or by the manual clock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/audio/audio_format.h"

namespace Platform {

enum class AudioBackend : uint8_t { Pulse, Null, Wav };

// The backend that QGX_AUDIO_BACKEND names, or the default. `error` gets
// the reason when the variable names no backend (null is then used).
AudioBackend ChosenAudioBackend(std::string* error = nullptr);

// Tests: the null and wav backends opened from now on run on the manual
// clock (true) or in real time (false, the default).
void SetAudioManualClockForTesting(bool manual);
bool IsAudioManualClock();

// One playback stream.
class AudioOutput {
public:
    virtual ~AudioOutput() = default;

    virtual AudioFormat Format() const = 0;
    // Frames of one device period (10 ms).
    uint32_t PeriodFrames() const { return Format().rate / 100; }
    // Queues frames for playing. In real time it waits while more than the
    // target latency is queued (about 30 ms on the server, 80 ms on the
    // null and wav sinks). False when the device failed.
    virtual bool Write(const void* data, uint32_t frames) = 0;
    // Frames written and not yet played.
    virtual uint64_t QueuedFrames() = 0;
    // Frames played so far.
    virtual uint64_t PlayedFrames() = 0;
    // Of the frames written, those already played: written minus queued,
    // read in one step, so that a Write under way counts whole or not at
    // all. Silence played for want of data is not counted.
    virtual uint64_t PlayedWrittenFrames() = 0;

    // Manual clock: the feeder is called whenever the device wants another
    // period queued (the feeder Writes it); AdvanceClock plays n frames,
    // calling the feeder to keep the target latency queued. Real-time
    // outputs ignore both.
    virtual bool IsManualClock() const { return false; }
    virtual void SetManualFeeder(std::function<void()> feeder) { (void)feeder; }
    virtual void AdvanceClock(uint64_t frames) { (void)frames; }
};

// Opens the playback device of the chosen backend in `format` (8- or 16-bit
// integer PCM). Null on failure, with the reason in `error`.
std::unique_ptr<AudioOutput> OpenAudioOutput(const AudioFormat& format,
                                             std::string* error = nullptr);

struct AudioSourceInfo {
    std::string name;         // the server's name of the source
    std::string description;  // the friendly name shown to users
    bool monitor = false;     // a monitor of a playback device (loopback)
    AudioFormat format;       // the source's own sample format
};

// The capture devices: ordinary sources first, then monitors.
std::vector<AudioSourceInfo> ListAudioSources();

// One capture stream.
class AudioInput {
public:
    virtual ~AudioInput() = default;

    virtual AudioFormat Format() const = 0;
    // Reads up to maxFrames frames that have arrived; waits at most about
    // one period for them. 0 when none arrived (or at the end of a WAV
    // capture device); -1 when the device failed.
    virtual int64_t Read(void* data, uint32_t maxFrames) = 0;

    virtual bool IsManualClock() const { return false; }
    // Manual clock: makes n more frames arrive.
    virtual void AdvanceClock(uint64_t frames) { (void)frames; }
};

// Opens capture device `index` (in ListAudioSources order). With `format`
// null the stream delivers the source's own format; otherwise the server
// converts to `format`. Null on failure.
std::unique_ptr<AudioInput> OpenAudioInput(uint32_t index, const AudioFormat* format,
                                           std::string* error = nullptr);

}  // namespace Platform
