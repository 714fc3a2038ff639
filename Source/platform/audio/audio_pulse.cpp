// The pulse backend of the audio service: playback and capture through
// libpulse's simple API, device lists through its introspection API. The
// library comes with the module libqgx_platform_pulse.so, loaded on first use.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "platform/audio/audio_internal.h"
#include "platform/audio/pulse_module.h"
#include "platform/core/backend_module.h"
#include "platform/core/debug_output.h"

namespace Platform {

namespace {

// The module's functions, loaded on first use; null when it cannot be
// loaded, with the reason (the module's file, the loader's reason, the
// folders searched) in `error` when given.
const PulseFunctions* Pulse(std::string* error = nullptr) {
    static std::mutex mutex;
    static const PulseFunctions* functions = nullptr;
    static std::string failure;
    std::lock_guard<std::mutex> lock(mutex);
    if (functions == nullptr) {
        std::string why;
        auto* entry = reinterpret_cast<PulseModuleFunctions*>(
            FindBackendModuleEntry("pulse", kPulseModuleEntry, &why));
        functions = entry != nullptr ? entry(kPulseModuleVersion) : nullptr;
        if (functions == nullptr) {
            failure = entry != nullptr ? "the pulse module is of another version" : why;
            DebugOutputFormat("Sound through the server is not available: %s\n", failure.c_str());
        }
    }
    if (functions == nullptr && error != nullptr)
        *error = failure;
    return functions;
}

constexpr char kClientName[] = "quillmere";

// A connected introspection context on a private main loop.
class PulseContext {
public:
    explicit PulseContext(const PulseFunctions& pa) : m_pa(pa) {
        m_pLoop = m_pa.mainloopNew();
        if (m_pLoop == nullptr)
            return;
        m_pContext = m_pa.contextNew(m_pa.mainloopGetApi(m_pLoop), kClientName);
        if (m_pContext == nullptr ||
            m_pa.contextConnect(m_pContext, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
            return;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (std::chrono::steady_clock::now() < deadline) {
            const pa_context_state_t state = m_pa.contextGetState(m_pContext);
            if (state == PA_CONTEXT_READY) {
                m_bReady = true;
                return;
            }
            if (!PA_CONTEXT_IS_GOOD(state))
                return;
            if (m_pa.mainloopIterate(m_pLoop, 0, nullptr) == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    ~PulseContext() {
        if (m_pContext != nullptr) {
            m_pa.contextDisconnect(m_pContext);
            m_pa.contextUnref(m_pContext);
        }
        if (m_pLoop != nullptr)
            m_pa.mainloopFree(m_pLoop);
    }
    bool IsReady() const { return m_bReady; }

    // Runs the loop until the operation is done (at most 2 seconds).
    bool Finish(pa_operation* operation) {
        if (operation == nullptr)
            return false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        bool done = false;
        while (std::chrono::steady_clock::now() < deadline) {
            if (m_pa.operationGetState(operation) != PA_OPERATION_RUNNING) {
                done = true;
                break;
            }
            if (m_pa.mainloopIterate(m_pLoop, 0, nullptr) == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        m_pa.operationUnref(operation);
        return done;
    }
    pa_context* Get() const { return m_pContext; }

private:
    const PulseFunctions& m_pa;
    pa_mainloop* m_pLoop = nullptr;
    pa_context* m_pContext = nullptr;
    bool m_bReady = false;
};

pa_sample_spec SpecOf(const AudioFormat& format) {
    pa_sample_spec spec;
    spec.rate = format.rate;
    spec.channels = uint8_t(format.channels);
    switch (format.bits) {
        case 8:
            spec.format = PA_SAMPLE_U8;
            break;
        case 16:
            spec.format = PA_SAMPLE_S16LE;
            break;
        case 24:
            spec.format = PA_SAMPLE_S24LE;
            break;
        default:
            spec.format =
                format.kind == AudioSampleKind::Float ? PA_SAMPLE_FLOAT32LE : PA_SAMPLE_S32LE;
            break;
    }
    return spec;
}

// The format we read a source in: its own when we take it as it is,
// otherwise 32-bit float, which the server converts to.
AudioFormat FormatOf(const pa_sample_spec& spec) {
    AudioFormat format{spec.rate, std::min<uint16_t>(spec.channels, 8), 32, AudioSampleKind::Float};
    switch (spec.format) {
        case PA_SAMPLE_U8:
            format.bits = 8;
            format.kind = AudioSampleKind::Integer;
            break;
        case PA_SAMPLE_S16LE:
            format.bits = 16;
            format.kind = AudioSampleKind::Integer;
            break;
        case PA_SAMPLE_S24LE:
            format.bits = 24;
            format.kind = AudioSampleKind::Integer;
            break;
        default:
            break;
    }
    return format;
}

class PulseOutput final : public AudioOutput {
public:
    PulseOutput(const PulseFunctions& pa, pa_simple* stream, const AudioFormat& format)
        : m_pa(pa), m_pStream(stream), m_format(format) {}
    ~PulseOutput() override { m_pa.simpleFree(m_pStream); }

    AudioFormat Format() const override { return m_format; }
    bool Write(const void* data, uint32_t frames) override {
        int error = 0;
        if (m_pa.simpleWrite(m_pStream, data, size_t(frames) * m_format.FrameBytes(), &error) < 0)
            return false;
        m_nWritten.fetch_add(frames);
        return true;
    }
    uint64_t QueuedFrames() override {
        int error = 0;
        const pa_usec_t latency = m_pa.simpleGetLatency(m_pStream, &error);
        if (latency == pa_usec_t(-1))
            return 0;
        return std::min<uint64_t>(m_nWritten.load(), latency * m_format.rate / 1000000);
    }
    uint64_t PlayedFrames() override { return m_nWritten.load() - QueuedFrames(); }
    uint64_t PlayedWrittenFrames() override { return PlayedFrames(); }

private:
    const PulseFunctions& m_pa;
    pa_simple* m_pStream;
    AudioFormat m_format;
    std::atomic<uint64_t> m_nWritten{0};
};

class PulseInput final : public AudioInput {
public:
    PulseInput(const PulseFunctions& pa, pa_simple* stream, const AudioFormat& format)
        : m_pa(pa), m_pStream(stream), m_format(format) {}
    ~PulseInput() override { m_pa.simpleFree(m_pStream); }

    AudioFormat Format() const override { return m_format; }
    int64_t Read(void* data, uint32_t maxFrames) override {
        // One period at a time, so a reader that is asked to stop hears it
        // within about 10 ms.
        const uint32_t frames = std::min(maxFrames, std::max<uint32_t>(m_format.rate / 100, 1));
        int error = 0;
        if (m_pa.simpleRead(m_pStream, data, size_t(frames) * m_format.FrameBytes(), &error) < 0)
            return -1;
        return frames;
    }

private:
    const PulseFunctions& m_pa;
    pa_simple* m_pStream;
    AudioFormat m_format;
};

}  // namespace

bool PulseServerAnswers() {
    const PulseFunctions* pa = Pulse();
    if (pa == nullptr)
        return false;
    PulseContext context(*pa);
    return context.IsReady();
}

std::unique_ptr<AudioOutput> OpenPulseOutput(const AudioFormat& format, std::string* error) {
    const PulseFunctions* pa = Pulse(error);
    if (pa == nullptr)
        return nullptr;
    const pa_sample_spec spec = SpecOf(format);
    pa_buffer_attr attr;
    attr.maxlength = uint32_t(-1);
    attr.tlength = format.FrameBytes() * (format.rate * 30 / 1000);  // about 30 ms
    attr.prebuf = uint32_t(-1);
    attr.minreq = uint32_t(-1);
    attr.fragsize = uint32_t(-1);
    int code = 0;
    pa_simple* stream = pa->simpleNew(nullptr, kClientName, PA_STREAM_PLAYBACK, nullptr, "sound",
                                      &spec, nullptr, &attr, &code);
    if (stream == nullptr) {
        if (error)
            *error =
                std::string("the sound server refused a playback stream: ") + pa->strerror(code);
        return nullptr;
    }
    return std::make_unique<PulseOutput>(*pa, stream, format);
}

std::vector<AudioSourceInfo> ListPulseSources() {
    std::vector<AudioSourceInfo> ordinary, monitors;
    const PulseFunctions* pa = Pulse();
    if (pa == nullptr)
        return ordinary;
    PulseContext context(*pa);
    if (!context.IsReady())
        return ordinary;
    struct Lists {
        std::vector<AudioSourceInfo>* ordinary;
        std::vector<AudioSourceInfo>* monitors;
    } lists{&ordinary, &monitors};
    auto callback = [](pa_context*, const pa_source_info* info, int eol, void* user) {
        if (eol != 0 || info == nullptr)
            return;
        auto* l = static_cast<Lists*>(user);
        AudioSourceInfo source;
        source.name = info->name != nullptr ? info->name : "";
        source.description = info->description != nullptr ? info->description : source.name;
        source.monitor = info->monitor_of_sink != PA_INVALID_INDEX;
        source.format = FormatOf(info->sample_spec);
        (source.monitor ? l->monitors : l->ordinary)->push_back(source);
    };
    context.Finish(pa->contextGetSourceInfoList(context.Get(), callback, &lists));
    ordinary.insert(ordinary.end(), monitors.begin(), monitors.end());
    return ordinary;
}

std::unique_ptr<AudioInput> OpenPulseInput(const AudioSourceInfo& source, const AudioFormat* format,
                                           std::string* error) {
    const PulseFunctions* pa = Pulse(error);
    if (pa == nullptr)
        return nullptr;
    const AudioFormat wanted = format != nullptr ? *format : source.format;
    const pa_sample_spec spec = SpecOf(wanted);
    pa_buffer_attr attr;
    attr.maxlength = uint32_t(-1);
    attr.tlength = uint32_t(-1);
    attr.prebuf = uint32_t(-1);
    attr.minreq = uint32_t(-1);
    attr.fragsize = wanted.FrameBytes() * std::max<uint32_t>(wanted.rate / 100, 1);
    int code = 0;
    pa_simple* stream = pa->simpleNew(nullptr, kClientName, PA_STREAM_RECORD, source.name.c_str(),
                                      "capture", &spec, nullptr, &attr, &code);
    if (stream == nullptr) {
        if (error)
            *error =
                std::string("the sound server refused a capture stream: ") + pa->strerror(code);
        return nullptr;
    }
    return std::make_unique<PulseInput>(*pa, stream, wanted);
}

}  // namespace Platform

// libpulse is not built with the thread checker: its threads hand packets and
// other blocks on through the library's own lock-free free lists and
// reference counts, which the checker cannot see, so it takes the next owner
// of a recycled block (another context's thread, each under its own main-loop
// lock) for a racing writer. Reports with a frame in the library are left
// out; a program may give its own list instead (the definition is weak).
#if defined(__SANITIZE_THREAD__)
#define QGX_THREAD_CHECKED 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QGX_THREAD_CHECKED 1
#endif
#endif
#ifdef QGX_THREAD_CHECKED
extern "C" __attribute__((weak, visibility("default"))) const char* __tsan_default_suppressions() {
    return "race:libpulsecommon\n";
}
#undef QGX_THREAD_CHECKED
#endif
