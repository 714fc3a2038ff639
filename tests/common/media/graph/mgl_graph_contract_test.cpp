// The graph's contracts with scripted filters: a push source that delivers
// a set number of samples on its own thread and takes seeks, and a counting
// renderer. State changes reach every filter; EC_COMPLETE comes once, after
// every renderer ended; a seek flushes and starts a new segment; the stop
// time reaches the source; samples and buffers go back to the allocator. A
// pull source (the engine file source over a file that records its reads)
// feeds the splitter: it follows the graph's states, and after a seek the
// splitter pulls from the sought place.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "common/media/graph/mgl_ds_file_source.h"
#include "common/media/graph/mgl_filter_graph.h"
#include "common/media/graph/mgl_graph_base.h"
#include "common/media/graph/mgl_graph_filters.h"
#include "common/system/s_file_opener.h"
#include "platform/video/media_codec.h"

namespace {

using namespace MirelGL;

AM_MEDIA_TYPE ScriptType() {
    AM_MEDIA_TYPE mt{};
    mt.majortype = MEDIATYPE_Audio;
    mt.subtype = MEDIASUBTYPE_PCM;
    mt.formattype = FORMAT_WaveFormatEx;
    return mt;
}

class CountingRenderer : public MGLFilterBase {
public:
    CountingRenderer() : MGLFilterBase(GUID_NULL, u"counter") { m_pins.push_back(new Pin(this)); }
    bool IsRenderer() const override { return true; }
    class Pin : public MGLPinBase {
    public:
        explicit Pin(CountingRenderer* f) : MGLPinBase(f, u"In", PINDIR_INPUT), m_f(f) {}
        // Looks at the major type only, so the renderer connects to the scripted source and to the
        // splitter's audio pin alike.
        HRESULT CheckMediaType(const AM_MEDIA_TYPE* pmt) override {
            return pmt->majortype == MEDIATYPE_Audio ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
        }
        HRESULT Receive(IMediaSample* s) override {
            // A sample that arrives during a flush or after the stop is turned away uncounted, so
            // the samples counter holds only what was accepted while paused or running.
            if (IsFlushing() || m_f->GetFilterState() == State_Stopped)
                return S_FALSE;
            REFERENCE_TIME a = 0, b = 0;
            s->GetTime(&a, &b);
            m_f->lastStart = a;
            ++m_f->samples;
            return S_OK;
        }
        HRESULT EndOfStream() override {
            ++m_f->ends;
            // Each renderer reports its own completion here; turning several of these into one
            // event is left to the graph, which is what CompleteOnceAfterEveryRenderer checks.
            m_f->NotifyEvent(EC_COMPLETE, S_OK, 0);
            return S_OK;
        }
        HRESULT BeginFlush() override {
            ++m_f->flushes;
            return MGLPinBase::BeginFlush();
        }
        HRESULT NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME, double) override {
            m_f->segmentStart = tStart;
            ++m_f->segments;
            return S_OK;
        }
        CountingRenderer* m_f;
    };
    // Written on the delivering thread and read by the test, hence atomic. They are not reset
    // between runs, so a test that seeks or runs again compares with a value it read before.
    std::atomic<int> samples{0}, ends{0}, flushes{0}, segments{0};
    // -1 means that nothing has arrived yet, which keeps a real start at 0 distinguishable.
    std::atomic<REFERENCE_TIME> lastStart{-1}, segmentStart{-1};
};

// Delivers `count` samples, 10 ms of media apart, `pace` apart in real time.
class PushSource : public MGLFilterBase, public IMediaSeeking {
public:
    PushSource(int count, int paceMs)
        : MGLFilterBase(GUID_NULL, u"push"), m_count(count), m_pace(paceMs) {
        m_pins.push_back(new Out(this));
    }
    // Only IMediaSeeking is answered here, with a reference added for the caller; other interfaces
    // fall through to the base filter.
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (riid == IID_IMediaSeeking) {
            *ppv = static_cast<IMediaSeeking*>(this);
            AddRef();
            return S_OK;
        }
        return MGLFilterBase::QueryInterface(riid, ppv);
    }
    // Both bases declare AddRef and Release. Forwarding to MGLFilterBase gives the object one
    // count, whichever interface pointer is used.
    ULONG AddRef() override { return MGLFilterBase::AddRef(); }
    ULONG Release() override { return MGLFilterBase::Release(); }

    class Out : public MGLPinBase {
    public:
        explicit Out(PushSource* f) : MGLPinBase(f, u"Out", PINDIR_OUTPUT) {}
        HRESULT CheckMediaType(const AM_MEDIA_TYPE* pmt) override {
            return pmt->majortype == MEDIATYPE_Audio ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
        }
        // Offers a single type at index 0; S_FALSE for other indexes ends the enumeration.
        HRESULT GetMediaType(int i, AM_MEDIA_TYPE* pmt) override {
            if (i != 0)
                return S_FALSE;
            *pmt = ScriptType();
            return S_OK;
        }
    };
    Out* Pin() { return static_cast<Out*>(m_pins[0]); }

    HRESULT OnPause() override {
        // Needs m_state to hold the old state still when the hook runs. Going from running to
        // paused must not call Start again, because assigning to a std::thread that is still
        // joinable terminates the program.
        if (m_state == State_Stopped)
            Start();
        return S_OK;
    }
    HRESULT OnStop() override {
        Halt();
        return S_OK;
    }
    void Start() {
        // Cleared before the thread exists, otherwise the flag left by the last Halt would end the
        // new loop at once.
        m_abort = false;
        m_thread = std::thread([this] {
            // m_start is read here without a lock. That holds because SetPositions writes it only
            // after Halt has joined the thread.
            Pin()->DeliverNewSegment(m_start, m_stop.load(), 1.0);
            for (int i = 0; i < m_count && !m_abort; ++i) {
                // Sample times count from the segment start, not from the start of the media. The
                // product is computed in int, so the count must stay at 21474 or below; the
                // largest used here is 1000.
                const REFERENCE_TIME t = i * 100000;
                // Read again for each sample, so a stop time set during delivery takes effect at
                // the next one.
                const REFERENCE_TIME stop = m_stop.load();
                if (stop >= 0 && m_start + t >= stop)
                    break;
                IMediaSample* s = nullptr;
                // Without a buffer the thread gives up and sends no end of stream.
                if (FAILED(Pin()->GetDeliveryBuffer(&s)))
                    return;
                REFERENCE_TIME a = t, b = t + 100000;
                s->SetTime(&a, &b);
                s->SetActualDataLength(4);
                Pin()->Deliver(s);
                // Drops this thread's reference; the buffer is free again once nobody downstream
                // holds the sample either.
                s->Release();
                std::this_thread::sleep_for(std::chrono::milliseconds(m_pace));
            }
            // A halted run must not look finished: an end of stream here would make the renderer
            // report completion in the middle of a seek or a stop.
            if (!m_abort)
                Pin()->DeliverEndOfStream();
        });
    }
    void Halt() {
        // With no thread there is nothing to flush, so a seek while stopped leaves the renderer's
        // flush counter alone. A thread that has delivered everything is still joinable and does
        // get the flush.
        if (!m_thread.joinable())
            return;
        m_abort = true;
        // The order matters. The flush begins before the join so that late samples are refused
        // downstream, and it ends only after the join, when no old sample can follow it into the
        // new segment.
        Pin()->DeliverBeginFlush();
        m_thread.join();
        Pin()->DeliverEndFlush();
    }

    // IMediaSeeking: positions and the stop time; the rest is not needed.
    HRESULT SetPositions(int64_t* pCurrent, uint32_t cf, int64_t* pStop, uint32_t sf) override {
        // Held while Halt joins, so the delivery loop must not take this lock; it reads m_stop as
        // an atomic instead.
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        // Any nonzero value in the low two bits is taken as an absolute position. The stop is
        // stored first, so a thread restarted below already sees it.
        if ((sf & 3) != 0)
            m_stop = *pStop;
        if ((cf & 3) != 0) {
            // Also true for a thread that has run to its end but was not joined, so a seek after
            // the last sample starts delivery again.
            const bool running = m_thread.joinable();
            Halt();
            m_start = *pCurrent;
            ++seeks;
            if (running)
                Start();
        }
        return S_OK;
    }
    HRESULT GetDuration(int64_t* d) override {
        *d = m_count * 100000;
        return S_OK;
    }
    HRESULT GetStopPosition(int64_t* p) override {
        const REFERENCE_TIME stop = m_stop.load();
        *p = stop >= 0 ? stop : m_count * 100000;
        return S_OK;
    }
    HRESULT GetCapabilities(uint32_t*) override { return E_NOTIMPL; }
    HRESULT CheckCapabilities(uint32_t*) override { return E_NOTIMPL; }
    HRESULT IsFormatSupported(const GUID*) override { return E_NOTIMPL; }
    HRESULT QueryPreferredFormat(GUID*) override { return E_NOTIMPL; }
    HRESULT GetTimeFormat(GUID*) override { return E_NOTIMPL; }
    HRESULT IsUsingTimeFormat(const GUID*) override { return E_NOTIMPL; }
    HRESULT SetTimeFormat(const GUID*) override { return E_NOTIMPL; }
    HRESULT GetCurrentPosition(int64_t*) override { return E_NOTIMPL; }
    HRESULT ConvertTimeFormat(int64_t*, const GUID*, int64_t, const GUID*) override {
        return E_NOTIMPL;
    }
    HRESULT GetPositions(int64_t*, int64_t*) override { return E_NOTIMPL; }
    HRESULT GetAvailable(int64_t*, int64_t*) override { return E_NOTIMPL; }
    HRESULT SetRate(double) override { return E_NOTIMPL; }
    HRESULT GetRate(double*) override { return E_NOTIMPL; }
    HRESULT GetPreroll(int64_t*) override { return E_NOTIMPL; }

    std::atomic<int> seeks{0};

protected:
    // Destroying a joinable std::thread terminates the program. The pins belong to the base class,
    // so they still exist while Halt flushes through them.
    ~PushSource() override { Halt(); }

private:
    int m_count;
    int m_pace;
    std::thread m_thread;
    std::atomic<bool> m_abort{false};
    REFERENCE_TIME m_start = 0;
    std::atomic<REFERENCE_TIME> m_stop{-1};  // moved while the thread delivers
};

// Holds the references that came from new and drops them in its destructor. The tests put it in an
// inner scope so that this happens before graph->Release().
struct Chain {
    Chain(MGLFilterGraph* graph, int count, int pace) {
        source = new PushSource(count, pace);
        renderer = new CountingRenderer();
        graph->AddFilter(source, u"source");
        graph->AddFilter(renderer, u"renderer");
        // EXPECT rather than ASSERT, since the fatal form returns from the function and cannot be
        // used in a constructor.
        EXPECT_EQ(graph->Connect(source->Pin(), renderer->GetPins()[0]), S_OK);
    }
    ~Chain() {
        source->Release();
        renderer->Release();
    }
    PushSource* source;
    CountingRenderer* renderer;
};

int CompleteEvents(MGLFilterGraph* graph, LONG timeoutMs) {
    int n = 0;
    LONG code = 0;
    LONG_PTR a = 0, b = 0;
    while (graph->GetEvent(&code, &a, &b, timeoutMs) == S_OK) {
        n += code == EC_COMPLETE ? 1 : 0;
        // After the first event the wait shrinks to 100 ms: long enough to catch a surplus
        // completion close behind, without waiting the full time again.
        timeoutMs = 100;
    }
    return n;
}

TEST(MGLGraphContract, StateChangesReachEveryFilter) {
    auto* graph = new MGLFilterGraph();
    {
        // 1000 samples at least 1 ms apart keep the source busy for a second or more, so the steps
        // meet a thread that is still delivering.
        Chain chain(graph, 1000, 1);
        struct Step {
            HRESULT (MGLFilterGraph::*change)();
            FILTER_STATE state;
        } steps[] = {
            {&MGLFilterGraph::Pause, State_Paused}, {&MGLFilterGraph::Run, State_Running},
            {&MGLFilterGraph::Pause, State_Paused}, {&MGLFilterGraph::Stop, State_Stopped},
            {&MGLFilterGraph::Run, State_Running},  {&MGLFilterGraph::Stop, State_Stopped}};
        for (const Step& s : steps) {
            EXPECT_EQ((graph->*s.change)(), S_OK);
            // Starts as a value that is no state, so a GetState that wrote nothing would fail the
            // check.
            OAFilterState fs = -1;
            graph->GetState(0, &fs);
            EXPECT_EQ(fs, s.state);
            for (IBaseFilter* f : graph->GetFilters()) {
                FILTER_STATE state;
                f->GetState(0, &state);
                EXPECT_EQ(state, s.state);
            }
        }
        // Connections cannot change while the graph runs.
        graph->Run();
        EXPECT_EQ(chain.source->Pin()->Disconnect(), VFW_E_NOT_STOPPED);
        graph->Stop();
    }
    graph->Release();
}

// Sends an event from its stop, as a streaming thread may while the graph's
// last release stops the filters.
class StopNotifier : public MGLFilterBase {
public:
    StopNotifier() : MGLFilterBase(GUID_NULL, u"stop-notifier") {}
    HRESULT OnStop() override {
        NotifyEvent(EC_COMPLETE, S_OK, 0);
        ++stops;
        return S_OK;
    }
    std::atomic<int> stops{0};
};

TEST(MGLGraphContract, EventDuringTheLastReleaseDestroysTheGraphOnce) {
    auto* graph = new MGLFilterGraph();
    auto* filter = new StopNotifier();
    ASSERT_EQ(graph->AddFilter(filter, u"notifier"), S_OK);
    // Leaves the graph paused, so the last release still has a filter to stop.
    ASSERT_EQ(graph->Pause(), S_OK);
    graph->Release();  // stops the filter, whose event must not destroy the graph again
    // Readable after the graph is gone because the test still holds its own reference, dropped on
    // the next line.
    EXPECT_EQ(filter->stops, 1);
    filter->Release();
}

TEST(MGLGraphContract, CompleteOnceAfterEveryRenderer) {
    auto* graph = new MGLFilterGraph();
    {
        // The quick chain ends after a few milliseconds, the slow one needs at least 30 × 5 = 150
        // ms. An event let through at the first end would make CompleteEvents return about 100 ms
        // later, before the slow renderer has ended, and the checks below would fail.
        Chain quick(graph, 3, 1), slow(graph, 30, 5);
        ASSERT_EQ(graph->Run(), S_OK);
        EXPECT_EQ(CompleteEvents(graph, 5000), 1);
        EXPECT_EQ(quick.renderer->ends, 1);
        EXPECT_EQ(slow.renderer->ends, 1);
        EXPECT_EQ(slow.renderer->samples, 30);
        graph->Stop();
    }
    graph->Release();
}

TEST(MGLGraphContract, SeekFlushesAndStartsANewSegment) {
    auto* graph = new MGLFilterGraph();
    {
        // At least 400 ms of delivery, so the seek after 30 ms lands in the middle of it.
        Chain chain(graph, 200, 2);
        ASSERT_EQ(graph->Run(), S_OK);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        const int flushes = chain.renderer->flushes;
        ASSERT_EQ(graph->put_CurrentPosition(0.5), S_OK);
        EXPECT_EQ(chain.source->seeks, 1);
        EXPECT_EQ(chain.renderer->flushes, flushes + 1);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        // The flush is counted during the seek call itself, but the new segment comes from the
        // restarted thread, so it has to be waited for.
        while (chain.renderer->segmentStart != 5000000 &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(chain.renderer->segmentStart, 5000000);
        // The stop time reaches the source.
        ASSERT_EQ(graph->put_StopTime(0.6), S_OK);
        REFTIME stop = 0;
        graph->get_StopTime(&stop);
        EXPECT_DOUBLE_EQ(stop, 0.6);
        graph->Stop();
        // A seek while stopped is kept for the next run.
        ASSERT_EQ(graph->put_CurrentPosition(0.2), S_OK);
        // Read after the stopped seek, so the next check sees only the one SetPositions that Run
        // makes.
        const int seeks = chain.source->seeks;
        ASSERT_EQ(graph->Run(), S_OK);
        EXPECT_EQ(chain.source->seeks, seeks + 1);
        EXPECT_EQ(CompleteEvents(graph, 5000), 1);
        // Times are relative to the segment at 0.2 s: the loop breaks at i = 40, where 2000000 +
        // 4000000 reaches the stop of 6000000, so the last sample starts at 3900000.
        EXPECT_LE(chain.renderer->lastStart, 4000000);  // stopped before 0.6 s
        graph->Stop();
    }
    graph->Release();
}

TEST(MGLGraphContract, AllocatorBuffers) {
    auto* allocator = new MGLMemAllocator();
    IMediaSample* s = nullptr;
    EXPECT_EQ(allocator->GetBuffer(&s, nullptr, nullptr, 0), VFW_E_NOT_COMMITTED);
    EXPECT_EQ(allocator->Commit(), VFW_E_SIZENOTSET);
    struct Case {
        ALLOCATOR_PROPERTIES want;
        HRESULT hr;
    } cases[] = {{{2, 100, 16, 0}, S_OK},
                 {{0, 100, 1, 0}, E_INVALIDARG},
                 {{2, 0, 1, 0}, E_INVALIDARG},
                 {{2, 100, 3, 0}, HRESULT(0x8004020E)},
                 {{1000, 100, 1, 0}, E_INVALIDARG}};
    for (Case c : cases) {
        ALLOCATOR_PROPERTIES got{};
        EXPECT_EQ(allocator->SetProperties(&c.want, &got), c.hr);
    }
    ALLOCATOR_PROPERTIES want{2, 100, 16, 0}, got{};
    ASSERT_EQ(allocator->SetProperties(&want, &got), S_OK);
    // 100 bytes at an alignment of 16 round up to 7 × 16 = 112.
    EXPECT_EQ(got.cbBuffer, 112);  // whole alignment units
    ASSERT_EQ(allocator->Commit(), S_OK);
    IMediaSample* a = nullptr;
    IMediaSample* b = nullptr;
    ASSERT_EQ(allocator->GetBuffer(&a, nullptr, nullptr, 0), S_OK);
    ASSERT_EQ(allocator->GetBuffer(&b, nullptr, nullptr, 0), S_OK);
    uint8_t* p = nullptr;
    a->GetPointer(&p);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
    // One byte more than the rounded size; the limit is 112, not the 100 asked for.
    EXPECT_EQ(a->SetActualDataLength(113), VFW_E_BUFFER_OVERFLOW);
    // Both out: a third waits until one comes back.
    std::thread waiter([&] { EXPECT_EQ(allocator->GetBuffer(&s, nullptr, nullptr, 0), S_OK); });
    // Gives the waiter time to block. Since b stays out, only the release of a can satisfy it.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    a->Release();
    // The waiter writes s, so s may be used only after the join.
    waiter.join();
    s->Release();
    b->Release();
    allocator->Decommit();
    allocator->Release();
}

// A file in memory that records where each read starts.
class RecordingFile : public SSystem::SMemoryReferenceFile {
public:
    using SSystem::SMemoryReferenceFile::SMemoryReferenceFile;
    uint32_t Read(void* pBuffer, uint32_t nBytes) override {
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Noted before the base reads, because reading moves the position on. The lock covers
            // only the list, not the read itself.
            starts.push_back(GetPosition());
        }
        return SSystem::SMemoryReferenceFile::Read(pBuffer, nBytes);
    }
    std::vector<uint64_t> Starts() {
        // Returns a copy, so the caller can search it without the lock while reads go on.
        std::lock_guard<std::mutex> lock(mutex);
        return starts;
    }
    void Forget() {
        std::lock_guard<std::mutex> lock(mutex);
        starts.clear();
    }
    std::mutex mutex;
    std::vector<uint64_t> starts;
};

// One second of 44.1 kHz stereo 16-bit PCM in a RIFF WAVE file.
std::vector<uint8_t> WaveSecond() {
    constexpr uint32_t kData = 44100 * 4;
    std::vector<uint8_t> b(44 + kData, 0);
    auto put32 = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i)
            b[at + i] = uint8_t(v >> (8 * i));
    };
    std::memcpy(b.data(), "RIFF", 4);
    // The RIFF size leaves out the first eight bytes: 36 + 176400 = 176436 for a file of 176444.
    put32(4, 36 + kData);
    std::memcpy(b.data() + 8, "WAVEfmt ", 8);
    put32(16, 16);
    // Two 16-bit little-endian fields in one write: the low half is the format, the high half the
    // channel count, giving the bytes 1, 0, 2, 0.
    put32(20, 1 | 2u << 16);  // PCM, two channels
    put32(24, 44100);
    put32(28, 44100 * 4);
    put32(32, 4 | 16u << 16);  // block of 4 bytes, 16 bits
    std::memcpy(b.data() + 36, "data", 4);
    put32(40, kData);
    // A changing pattern instead of silence; the first data byte is 44 × 13 = 572, which wraps to
    // 60.
    for (uint32_t i = 44; i < b.size(); ++i)
        b[i] = uint8_t(i * 13);
    return b;
}

TEST(MGLGraphContract, PullSourceFollowsStatesAndSeeks) {
    if (!Platform::MediaContainer::IsAvailable())
        GTEST_SKIP() << "the media codec module is missing";
    std::vector<uint8_t> bytes = WaveSecond();
    auto* file = new RecordingFile(bytes.data(), uint32_t(bytes.size()));
    auto* source = new MGLDSFileSource(file, true);
    auto* splitter = new MGLMediaSplitter();
    auto* renderer = new CountingRenderer();
    auto* graph = new MGLFilterGraph();
    graph->AddFilter(source, u"SourceFile");
    graph->AddFilter(splitter, u"Splitter");
    graph->AddFilter(renderer, u"renderer");
    ASSERT_EQ(source->GetOutputPin()->Connect(splitter->GetPins()[0], nullptr), S_OK);
    // Pin 1 is indexed next, so the test must stop here if the connection did not leave the
    // splitter with an output.
    ASSERT_EQ(splitter->GetPins().size(), 2u);
    ASSERT_EQ(graph->Connect(splitter->GetPins()[1], renderer->GetPins()[0]), S_OK);

    ASSERT_EQ(graph->Run(), S_OK);
    FILTER_STATE state = State_Stopped;
    source->GetState(0, &state);
    EXPECT_EQ(state, State_Running);
    EXPECT_EQ(CompleteEvents(graph, 5000), 1);
    EXPECT_EQ(renderer->ends, 1);
    EXPECT_GT(renderer->samples, 0);
    ASSERT_EQ(graph->Stop(), S_OK);
    source->GetState(0, &state);
    EXPECT_EQ(state, State_Stopped);

    // Half a second in: nothing before it is read again.
    file->Forget();
    // The graph is stopped, so the cleared list takes in no leftover reads of the first run, and
    // this count is the baseline for the second.
    const int before = renderer->samples;
    ASSERT_EQ(graph->put_CurrentPosition(0.5), S_OK);
    ASSERT_EQ(graph->Run(), S_OK);
    EXPECT_EQ(CompleteEvents(graph, 5000), 1);
    EXPECT_EQ(renderer->segmentStart, 5000000);
    EXPECT_GT(renderer->samples, before);
    const std::vector<uint64_t> starts = file->Starts();
    ASSERT_FALSE(starts.empty());
    // The 44 header bytes plus half of the 176400 data bytes give 88244. The check for an empty
    // list must come first, since min_element would return the end iterator.
    EXPECT_GE(*std::min_element(starts.begin(), starts.end()), 44u + 44100u * 2u);
    graph->Stop();
    renderer->Release();
    splitter->Release();
    source->Release();
    graph->Release();
}

}  // namespace
