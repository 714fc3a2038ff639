/*
 * Opens playback and capture devices, handing the work to the pulse backend or to the clock-driven
 * classes here. A ClockOutput queues written frames and removes them as a clock, real or manual,
 * says they are due; what it plays goes to an optional WAV file and, through the hub, to the open
 * MonitorInputs. A WavInput lets a file's frames arrive by the same two kinds of clock. Locks nest
 * in one order: the output's, the hub's, then the monitor input's. The environment is read again
 * at each open or listing, so a device index holds only while the variables and devices stay the
 * same.
 */
#include "platform/audio/audio_device.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/audio/audio_internal.h"
#include "platform/audio/wav_file.h"

namespace Platform {

namespace {

using Clock = std::chrono::steady_clock;

// ClockOutput and WavInput copy this flag when they are opened and keep that mode, whereas a
// MonitorInput reads it afresh on each call.
std::atomic<bool> g_manualClock{false};

// The periods kept queued ahead of the device: three on the manual clock;
// in real time a deeper queue, so that a mixer thread held up for a while
// on a busy machine does not leave gaps in the sound. It stays well below
// half a player's stream ring (a fifth of a second for the media graph):
// the mixer reads that far ahead of what is heard, and a writer must stay
// ahead of the mixer.
constexpr uint32_t kLatencyPeriods = 3;
// With periods of 10 ms this is 80 ms; at 44100 Hz a period is 441 frames and the target 3528.
constexpr uint32_t kRealTimeLatencyPeriods = 8;

// A variable set to the empty string counts as unset, so callers need to test only for null.
const char* Env(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != 0 ? v : nullptr;
}

// ---------------------------------------------------------------------------
// Monitors of the null and wav outputs: what an output plays is handed to
// every monitor input open at that moment.

class MonitorInput;

// The mutex guards both the list and the format. It stays locked while samples are handed out, so
// an input on the list cannot be destroyed halfway through a delivery.
struct MonitorHub {
    std::mutex mutex;
    // Not owned: an input adds itself when constructed and removes itself when destroyed.
    std::vector<MonitorInput*> inputs;
    // The format of the ClockOutput opened last, or this default before the first one; a monitor
    // opened without a wanted format takes it.
    AudioFormat format{44100, 2, 16, AudioSampleKind::Integer};
};

// Never destroyed: a mixer thread may still play while the process exits.
MonitorHub& Hub() {
    static MonitorHub* hub = new MonitorHub;
    return *hub;
}

// Collects what the outputs play from the moment it is constructed. The playing thread appends in
// Played and the reader takes from the front in Read, both under m_mutex.
class MonitorInput final : public AudioInput {
public:
    explicit MonitorInput(const AudioFormat& format) : m_format(format) {
        std::lock_guard<std::mutex> lock(Hub().mutex);
        // The members are already constructed when the body runs, so Played may be called as soon
        // as the hub's lock is released.
        Hub().inputs.push_back(this);
    }
    ~MonitorInput() override {
        // Waits for a delivery under way to end; once the entry is gone, no output can reach this
        // object.
        std::lock_guard<std::mutex> lock(Hub().mutex);
        auto& v = Hub().inputs;
        v.erase(std::remove(v.begin(), v.end(), this), v.end());
    }
    AudioFormat Format() const override { return m_format; }
    bool IsManualClock() const override { return g_manualClock.load(); }

    // Called by the output under the hub's lock.
    void Played(const AudioFormat& format, const uint8_t* data, size_t bytes) {
        // The queue holds raw bytes that Read cuts by m_format's frame size, so frames of another
        // layout must not be mixed in.
        if (!(format == m_format))
            return;
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bytes.insert(m_bytes.end(), data, data + bytes);
        // Nobody reading: keep at most ten seconds.
        const size_t cap = size_t(m_format.rate) * m_format.FrameBytes() * 10;
        // The oldest sound is dropped first. The cap is a whole number of frames (44100 Hz, 16-bit
        // stereo: 1764000 bytes), so with whole frames coming in, the front of the queue stays on
        // a frame boundary.
        if (m_bytes.size() > cap)
            m_bytes.erase(m_bytes.begin(), m_bytes.begin() + ptrdiff_t(m_bytes.size() - cap));
        m_ready.notify_all();
    }

    int64_t Read(void* data, uint32_t maxFrames) override {
        std::unique_lock<std::mutex> lock(m_mutex);
        const uint32_t frameBytes = m_format.FrameBytes();
        // One bounded wait, not a loop: a timeout or an early wake-up just leads to a result of 0
        // frames. On the manual clock there is no wait, as a test's own thread may have to advance
        // the output next.
        if (m_bytes.size() < frameBytes && !IsManualClock())
            m_ready.wait_for(lock, std::chrono::milliseconds(10));
        const size_t frames = std::min<size_t>(maxFrames, m_bytes.size() / frameBytes);
        std::copy_n(m_bytes.begin(), frames * frameBytes, static_cast<uint8_t*>(data));
        m_bytes.erase(m_bytes.begin(), m_bytes.begin() + ptrdiff_t(frames * frameBytes));
        return int64_t(frames);
    }

private:
    AudioFormat m_format;
    std::mutex m_mutex;
    std::condition_variable m_ready;
    std::deque<uint8_t> m_bytes;
};

// ClockOutput calls this with its own lock held, so nothing reached from here may call back into
// the output.
void PublishToMonitors(const AudioFormat& format, const uint8_t* data, size_t bytes) {
    std::lock_guard<std::mutex> lock(Hub().mutex);
    for (MonitorInput* input : Hub().inputs)
        input->Played(format, data, bytes);
}

// ---------------------------------------------------------------------------
// The null and wav outputs: a queue of written frames that a clock plays.

class ClockOutput final : public AudioOutput {
public:
    // Real-time playing is counted from this moment, so time that passes before the first Write is
    // played as silence.
    ClockOutput(const AudioFormat& format, bool manual) : m_format(format), m_bManual(manual) {
        m_start = Clock::now();
        std::lock_guard<std::mutex> lock(Hub().mutex);
        Hub().format = format;
    }
    ~ClockOutput() override { m_wav.Close(); }

    // Takes no lock: it has to be called before the output is shared with other threads.
    bool OpenWav(const char* path, std::string* error) { return m_wav.Open(path, m_format, error); }

    AudioFormat Format() const override { return m_format; }
    bool IsManualClock() const override { return m_bManual; }
    void SetManualFeeder(std::function<void()> feeder) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_feeder = std::move(feeder);
    }

    // In real time this blocks until the queue has room; on the manual clock it queues at once,
    // since only AdvanceClock could make room.
    bool Write(const void* data, uint32_t frames) override {
        const uint32_t frameBytes = m_format.FrameBytes();
        const auto* p = static_cast<const uint8_t*>(data);
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_bManual) {
            const uint64_t latency = uint64_t(PeriodFrames()) * kRealTimeLatencyPeriods;
            // Settles the time already gone before new frames join the queue. Otherwise a gap in
            // the writing would be charged to the new frames, which would be taken as played in
            // the past.
            PlayByClock();
            // At 44100 Hz the limit is 3528 + 441 = 3969 frames, so a write of 441 waits until at
            // most 3528 are queued. An empty queue ends the wait whatever the size, or a write
            // larger than the limit would wait forever.
            while (m_queue.size() / frameBytes + frames > latency + PeriodFrames() &&
                   !m_queue.empty()) {
                // The lock is released for the sleep so that other threads can ask for the counts
                // meanwhile.
                lock.unlock();
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                lock.lock();
                PlayByClock();
            }
        }
        m_queue.insert(m_queue.end(), p, p + size_t(frames) * frameBytes);
        m_nWritten += frames;
        return true;
    }

    uint64_t QueuedFrames() override {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_bManual)
            PlayByClock();
        return m_queue.size() / m_format.FrameBytes();
    }

    uint64_t PlayedFrames() override {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_bManual)
            PlayByClock();
        // Includes silence played while the queue was dry, so it can exceed the frames written.
        return m_nPlayed;
    }

    uint64_t PlayedWrittenFrames() override {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_bManual)
            PlayByClock();
        // Both numbers are read under one lock. With 1000 frames written and 300 queued the result
        // is 700, even if PlayedFrames says 750 because 50 frames of silence were played.
        return m_nWritten - m_queue.size() / m_format.FrameBytes();
    }

    // Plays in steps of at most one period, refilling the queue before each step. At 44100 Hz,
    // 1000 frames are played as 441, 441 and 118, with the feeder asked for up to 1323 queued
    // frames each time.
    void AdvanceClock(uint64_t frames) override {
        if (!m_bManual)
            return;
        const uint64_t latency = uint64_t(PeriodFrames()) * kLatencyPeriods;
        const uint32_t frameBytes = m_format.FrameBytes();
        while (frames > 0) {
            std::function<void()> feeder;
            {
                // The feeder is copied under the lock and called without it, because it calls
                // Write, which takes the same non-recursive mutex.
                std::lock_guard<std::mutex> lock(m_mutex);
                feeder = m_feeder;
            }
            // The feeder writes without holding our lock.
            if (feeder) {
                uint64_t before;
                while ((before = QueuedFrames()) < latency) {
                    feeder();
                    // A feeder that queued nothing has no more to give; without this check the
                    // loop would not end.
                    if (QueuedFrames() == before)
                        break;
                }
            }
            std::lock_guard<std::mutex> lock(m_mutex);
            // OpenAudioOutput refuses rates below 100 Hz, so a period is at least one frame and
            // the loop moves on.
            const uint64_t n = std::min<uint64_t>(frames, PeriodFrames());
            PlayLocked(n, frameBytes);
            frames -= n;
        }
    }

private:
    // Plays the frames due by the real clock since the output opened.
    void PlayByClock() {
        // The caller holds m_mutex. The total due is worked out from the start each time, so
        // rounding does not add up: after 25 ms at 44100 Hz, 1102 frames are due, and if 882 were
        // played, 220 follow now.
        const auto elapsed = Clock::now() - m_start;
        const uint64_t due =
            uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count()) *
            m_format.rate / 1000000;
        if (due > m_nPlayed)
            PlayLocked(due - m_nPlayed, m_format.FrameBytes());
    }

    // Plays n frames: the queued ones, then silence where the queue ran dry.
    void PlayLocked(uint64_t n, uint32_t frameBytes) {
        // The caller holds m_mutex. m_played is a member so that its storage is reused from one
        // call to the next.
        m_played.clear();
        const size_t fromQueue = size_t(std::min<uint64_t>(n, m_queue.size() / frameBytes));
        m_played.assign(m_queue.begin(), m_queue.begin() + ptrdiff_t(fromQueue * frameBytes));
        m_queue.erase(m_queue.begin(), m_queue.begin() + ptrdiff_t(fromQueue * frameBytes));
        // Only the part the queue could not fill is padded. Silence is the middle of the range:
        // 0x80 for unsigned 8-bit samples, 0 for signed 16-bit ones.
        m_played.resize(size_t(n) * frameBytes, m_format.bits == 8 ? 0x80 : 0);
        m_nPlayed += n;
        if (m_wav.IsOpen()) {
            // The header follows every write (and the data is flushed with
            // it), so the file is whole at any moment: for a program that
            // never closes the output, and for one that is killed.
            m_wav.Write(m_played.data(), m_played.size());
            m_wav.UpdateHeader();
        }
        PublishToMonitors(m_format, m_played.data(), m_played.size());
    }

    AudioFormat m_format;
    bool m_bManual;
    std::mutex m_mutex;
    std::deque<uint8_t> m_queue;
    std::vector<uint8_t> m_played;
    uint64_t m_nPlayed = 0;
    // Counts frames accepted by Write, without the silence added in playing.
    uint64_t m_nWritten = 0;
    Clock::time_point m_start;
    std::function<void()> m_feeder;
    WavWriter m_wav;
};

// ---------------------------------------------------------------------------
// WAV files as capture devices.

struct WavSource {
    std::string path;
    WavInfo info;
};

// Reads each listed file in full just to see that it can be used, and leaves out those that fail.
// Indexes therefore count the readable files only, and both listing and opening go through here to
// agree on them.
std::vector<WavSource> WavCaptureSources() {
    std::vector<WavSource> sources;
    const char* spec = Env("QGX_AUDIO_CAPTURE");
    if (spec == nullptr || std::strncmp(spec, "wav:", 4) != 0)
        return sources;
    std::string list(spec + 4);
    size_t at = 0;
    while (at <= list.size()) {
        // Without a further comma the path runs to the end of the list. For "a.wav,b.wav" the
        // first pass takes 0 to 5 and sets at to 6; the second takes 6 to 11 and sets at to 12,
        // which ends the loop.
        const size_t comma = std::min(list.find(',', at), list.size());
        const std::string path = list.substr(at, comma - at);
        at = comma + 1;
        if (path.empty())
            continue;
        WavSource source{path, {}};
        std::vector<uint8_t> samples;
        if (ReadWavFile(path.c_str(), &source.info, &samples))
            sources.push_back(source);
    }
    return sources;
}

class WavInput final : public AudioInput {
public:
    // Takes the whole recording, already in the given format; in real time its frames begin to
    // arrive now.
    WavInput(const AudioFormat& format, std::vector<uint8_t> bytes, bool manual)
        : m_format(format), m_bytes(std::move(bytes)), m_bManual(manual), m_start(Clock::now()) {}

    AudioFormat Format() const override { return m_format; }
    bool IsManualClock() const override { return m_bManual; }
    void AdvanceClock(uint64_t frames) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Counts only on the manual clock; in real time Read works out the arrivals from m_start
        // instead.
        m_nArrived += frames;
    }

    // Gives the frames that have arrived and were not yet read. At 8000 Hz, 50 ms after opening,
    // 400 have arrived; with 300 read and room for 80, it returns 80. A late reader loses nothing,
    // as the rest stays for the next call.
    int64_t Read(void* data, uint32_t maxFrames) override {
        const uint32_t frameBytes = m_format.FrameBytes();
        const uint64_t total = m_bytes.size() / frameBytes;
        std::unique_lock<std::mutex> lock(m_mutex);
        uint64_t arrived = m_nArrived;
        if (!m_bManual) {
            auto due = [&] {
                return uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() -
                                                                                      m_start)
                                    .count()) *
                       m_format.rate / 1000000;
            };
            arrived = due();
            // Sleeps once, for a reader that is ahead of the clock, to keep it from spinning. At
            // the end of the recording there is nothing to wait for and 0 is returned at once.
            if (arrived <= m_nRead && m_nRead < total) {
                lock.unlock();
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                lock.lock();
                arrived = due();
            }
        }
        arrived = std::min(arrived, total);
        const uint64_t n = arrived > m_nRead ? std::min<uint64_t>(arrived - m_nRead, maxFrames) : 0;
        std::memcpy(data, m_bytes.data() + m_nRead * frameBytes, size_t(n) * frameBytes);
        m_nRead += n;
        return int64_t(n);
    }

private:
    AudioFormat m_format;
    std::vector<uint8_t> m_bytes;
    bool m_bManual;
    Clock::time_point m_start;
    std::mutex m_mutex;
    uint64_t m_nArrived = 0;
    uint64_t m_nRead = 0;
};

// ---------------------------------------------------------------------------
// Sample conversion for backends without a server.

double LoadSample(const AudioFormat& f, const uint8_t* p) {
    // Scales to -1.0 up to just under 1.0. An 8-bit sample is unsigned around 128, so 0 gives -1.0
    // and 128 gives 0.0.
    switch (f.bits) {
        case 8:
            return (int(p[0]) - 128) / 128.0;
        case 16:
            return int16_t(uint16_t(p[0] | (p[1] << 8))) / 32768.0;
        case 24: {
            // The three bytes go into the top of the word, so that the shift back down by 8
            // carries the sign along: FF FF FF becomes -1, not 16777215.
            const int32_t v =
                int32_t((uint32_t(p[0]) << 8) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 24)) >>
                8;
            return v / 8388608.0;
        }
        default: {
            uint32_t u;
            std::memcpy(&u, p, 4);
            if (f.kind == AudioSampleKind::Float) {
                float x;
                std::memcpy(&x, &u, 4);
                // Infinities and NaN become silence here; a NaN would pass through the clamp in
                // StoreSample and has no valid integer value.
                return std::isfinite(x) ? x : 0.0;
            }
            return int32_t(u) / 2147483648.0;
        }
    }
}

void StoreSample(const AudioFormat& f, uint8_t* p, double v) {
    // The second clamp, after scaling, is needed because the positive side is one step shorter:
    // 1.0 gives 32768 in 16 bits and is stored as 32767.
    v = std::clamp(v, -1.0, 1.0);
    switch (f.bits) {
        case 8:
            p[0] = uint8_t(std::clamp<long>(std::lround(v * 128.0) + 128, 0, 255));
            break;
        case 16: {
            const auto s =
                uint16_t(int16_t(std::clamp<long>(std::lround(v * 32768.0), -32768, 32767)));
            p[0] = uint8_t(s);
            p[1] = uint8_t(s >> 8);
            break;
        }
        case 24: {
            const auto s =
                uint32_t(int32_t(std::clamp<long>(std::lround(v * 8388608.0), -8388608, 8388607)));
            p[0] = uint8_t(s);
            p[1] = uint8_t(s >> 8);
            p[2] = uint8_t(s >> 16);
            break;
        }
        default:
            if (f.kind == AudioSampleKind::Float) {
                const float x = float(v);
                std::memcpy(p, &x, 4);
            } else {
                // Rounded and clamped as a double, since 2147483648 does not fit a 32-bit long.
                const auto s = uint32_t(int32_t(
                    std::clamp<double>(std::round(v * 2147483648.0), -2147483648.0, 2147483647.0)));
                std::memcpy(p, &s, 4);
            }
            break;
    }
}

}  // namespace

void ConvertAudioFrames(const AudioFormat& from, const uint8_t* src, uint32_t srcFrames,
                        const AudioFormat& to, std::vector<uint8_t>* out) {
    const uint32_t inBytes = from.FrameBytes(), outBytes = to.FrameBytes();
    // Input without frames, or a format with a zero rate or frame size, leaves the result empty.
    // As out is emptied first, src must not point into it.
    out->clear();
    if (inBytes == 0 || outBytes == 0 || from.rate == 0 || to.rate == 0 || srcFrames == 0)
        return;
    // Rounded down: 100 frames from 44100 to 48000 Hz give 108.
    const uint64_t outFrames = uint64_t(srcFrames) * to.rate / from.rate;
    out->resize(size_t(outFrames) * outBytes);
    for (uint64_t j = 0; j < outFrames; ++j) {
        // The output frame's place in the source, between frames i and k. From 22050 to 44100 Hz,
        // frame 1 lies at 0.5 and is the mean of source frames 0 and 1; past the last source
        // frame, that frame is held.
        const double pos = double(j) * from.rate / to.rate;
        const uint64_t i = std::min<uint64_t>(uint64_t(pos), srcFrames - 1);
        const uint64_t k = std::min<uint64_t>(i + 1, srcFrames - 1);
        const double t = pos - double(i);
        for (uint32_t c = 0; c < to.channels; ++c) {
            // Output channels beyond the source's repeat its last one: stereo to four channels
            // takes 0, 1, 1, 1.
            const uint32_t sc = from.channels == 1 ? 0 : std::min<uint32_t>(c, from.channels - 1);
            const double a = LoadSample(from, src + i * inBytes + sc * (from.bits / 8));
            const double b = LoadSample(from, src + k * inBytes + sc * (from.bits / 8));
            StoreSample(to, out->data() + j * outBytes + c * (to.bits / 8), a + (b - a) * t);
        }
    }
}

AudioBackend ChosenAudioBackend(std::string* error) {
    const char* name = Env("QGX_AUDIO_BACKEND");
    if (name != nullptr) {
        if (std::strcmp(name, "pulse") == 0)
            return AudioBackend::Pulse;
        if (std::strcmp(name, "null") == 0)
            return AudioBackend::Null;
        if (std::strcmp(name, "wav") == 0)
            return AudioBackend::Wav;
        // An unknown name still yields a usable backend, so a text in error does not by itself
        // mean that opening failed.
        if (error)
            *error = std::string("QGX_AUDIO_BACKEND=") + name + " names no audio backend";
        return AudioBackend::Null;
    }
    // Capture from WAV files is a test set-up: it never asks a server.
    if (Env("QGX_AUDIO_CAPTURE") != nullptr)
        return AudioBackend::Null;
    // The answer is not kept: each call that gets here tries a connection, which can take up to
    // two seconds before it gives up.
    return PulseServerAnswers() ? AudioBackend::Pulse : AudioBackend::Null;
}

void SetAudioManualClockForTesting(bool manual) {
    g_manualClock.store(manual);
}

bool IsAudioManualClock() {
    return g_manualClock.load();
}

std::unique_ptr<AudioOutput> OpenAudioOutput(const AudioFormat& format, std::string* error) {
    // ClockOutput relies on these limits: its silence bytes and its period size are right for such
    // formats.
    if (format.kind != AudioSampleKind::Integer || (format.bits != 8 && format.bits != 16) ||
        format.channels < 1 || format.channels > 2 || format.rate < 100 || format.rate > 192000) {
        if (error)
            *error = "the audio output takes 8- or 16-bit PCM, 1 or 2 channels, 100 Hz to 192 kHz";
        return nullptr;
    }
    switch (ChosenAudioBackend(error)) {
        case AudioBackend::Pulse:
            return OpenPulseOutput(format, error);
        case AudioBackend::Wav: {
            const char* path = Env("QGX_AUDIO_WAV");
            if (path == nullptr) {
                if (error)
                    *error = "the wav audio backend needs QGX_AUDIO_WAV, the file to write";
                return nullptr;
            }
            auto output = std::make_unique<ClockOutput>(format, g_manualClock.load());
            if (!output->OpenWav(path, error))
                return nullptr;
            return output;
        }
        case AudioBackend::Null:
            break;
    }
    return std::make_unique<ClockOutput>(format, g_manualClock.load());
}

std::vector<AudioSourceInfo> ListAudioSources() {
    std::vector<AudioSourceInfo> list;
    // The capture variable is tested first, so that with WAV capture no server is asked, even when
    // the pulse backend is named for playback.
    if (Env("QGX_AUDIO_CAPTURE") == nullptr && ChosenAudioBackend() == AudioBackend::Pulse)
        return ListPulseSources();
    for (const WavSource& source : WavCaptureSources()) {
        const size_t slash = source.path.find_last_of('/');
        const std::string base =
            slash == std::string::npos ? source.path : source.path.substr(slash + 1);
        list.push_back({source.path, base, false, source.info.format});
    }
    AudioFormat format;
    {
        std::lock_guard<std::mutex> lock(Hub().mutex);
        format = Hub().format;
    }
    // The monitor comes after the WAV files, at the index that OpenAudioInput compares with the
    // number of files.
    list.push_back({"output.monitor", "Monitor of the engine's output", true, format});
    return list;
}

std::unique_ptr<AudioInput> OpenAudioInput(uint32_t index, const AudioFormat* format,
                                           std::string* error) {
    if (Env("QGX_AUDIO_CAPTURE") == nullptr && ChosenAudioBackend() == AudioBackend::Pulse) {
        // The index is looked up in a list fetched anew, not in the one the caller saw.
        const std::vector<AudioSourceInfo> sources = ListPulseSources();
        if (index >= sources.size()) {
            if (error)
                *error = "no such capture device";
            return nullptr;
        }
        return OpenPulseInput(sources[index], format, error);
    }
    const std::vector<WavSource> wavs = WavCaptureSources();
    if (index < wavs.size()) {
        WavInfo info;
        std::vector<uint8_t> samples;
        if (!ReadWavFile(wavs[index].path.c_str(), &info, &samples, error))
            return nullptr;
        if (format != nullptr && !(*format == info.format)) {
            std::vector<uint8_t> converted;
            // The whole recording is converted before the stream starts, so Read only copies; the
            // clock then counts at the wanted rate and the playing time stays the same, but for
            // rounding.
            ConvertAudioFrames(info.format, samples.data(), uint32_t(info.frames), *format,
                               &converted);
            return std::make_unique<WavInput>(*format, std::move(converted), g_manualClock.load());
        }
        return std::make_unique<WavInput>(info.format, std::move(samples), g_manualClock.load());
    }
    if (index == wavs.size()) {
        AudioFormat own;
        {
            std::lock_guard<std::mutex> lock(Hub().mutex);
            own = Hub().format;
        }
        // Only what is played from now on is captured, and only from outputs running in exactly
        // this format.
        return std::make_unique<MonitorInput>(format != nullptr ? *format : own);
    }
    if (error)
        *error = "no such capture device";
    return nullptr;
}

}  // namespace Platform
