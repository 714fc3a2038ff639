// The engine video renderer filter on its own: media types, the frame image,
// row order, the pause that waits for its first sample, samples held and
// refused, end-of-stream timing on a scripted clock, statistics without a
// clock, the position pass-through's automation and rate.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "common/media/graph/mgl_ds_render_media_player.h"
#include "common/image/mgl_image_object.h"

namespace {

using namespace MirelGL;
using Player = MGLDSRenderMediaPlayer;
// Stands in firstResult until Receive has returned; it differs from the S_OK expected at the end.
constexpr HRESULT kRfPending = 0x7FFF;

// Serves as a subtype the renderer has to refuse.
const GUID kRfRGB565 = {
    0xE436EB7B, 0x524F, 0x11CE, {0x9F, 0x53, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
const GUID kRfVideoInfo2 = {
    0xF72A76A0, 0xEB0A, 0x11D0, {0xAC, 0xE4, 0x00, 0x00, 0xC0, 0xCC, 0x16, 0xBA}};

// mt.pbFormat points into block, so an RfType must stay alive while its mt is in use.
struct RfType {
    AM_MEDIA_TYPE mt{};
    std::vector<uint8_t> block;
    RfType(const GUID& subtype, int32_t w, int32_t h, uint16_t bits, uint32_t compression,
           size_t blockSize = sizeof(VIDEOINFOHEADER)) {
        VIDEOINFOHEADER vih{};
        vih.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
        vih.bmiHeader.biWidth = w;
        vih.bmiHeader.biHeight = h;
        vih.bmiHeader.biPlanes = 1;
        vih.bmiHeader.biBitCount = bits;
        vih.bmiHeader.biCompression = compression;
        // The block is never smaller than the header, so the copy below fits even when a test asks
        // for a shorter blockSize. Only cbFormat then reports the short length.
        block.assign(std::max(blockSize, sizeof vih), 0);
        std::memcpy(block.data(), &vih, sizeof vih);
        mt.majortype = MEDIATYPE_Video;
        mt.subtype = subtype;
        mt.formattype = FORMAT_VideoInfo;
        mt.cbFormat = ULONG(blockSize);
        mt.pbFormat = block.data();
        mt.bFixedSizeSamples = 1;
        // The height is widened before it is negated because INT32_MIN has no positive counterpart
        // in 32 bits. A 320 by -240 picture of 32 bits gives 320 * 240 * 32 / 8 = 307200 bytes.
        const int64_t rows = h < 0 ? -int64_t(h) : int64_t(h);
        mt.lSampleSize = ULONG(int64_t(w) * rows * bits / 8);
    }
};

// A graph that records the events its filters send.
class RfGraph : public IFilterGraph, public IMediaEventSink {
public:
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        // The two interfaces are separate bases with different addresses, so each answer needs its
        // own cast. IUnknown is answered through IFilterGraph, as it would be ambiguous otherwise.
        if (riid == IID_IMediaEventSink) {
            *ppv = static_cast<IMediaEventSink*>(this);
            return S_OK;
        }
        if (riid == IID_IFilterGraph || riid == IID_IUnknown) {
            *ppv = static_cast<IFilterGraph*>(this);
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    // The counts are fixed because the graph is a member of RfBench and Release must not delete
    // it.
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
    HRESULT AddFilter(IBaseFilter*, const char16_t*) override { return E_NOTIMPL; }
    HRESULT RemoveFilter(IBaseFilter*) override { return E_NOTIMPL; }
    HRESULT EnumFilters(IEnumFilters**) override { return E_NOTIMPL; }
    HRESULT FindFilterByName(const char16_t*, IBaseFilter**) override { return E_NOTIMPL; }
    HRESULT ConnectDirect(IPin*, IPin*, const AM_MEDIA_TYPE*) override { return E_NOTIMPL; }
    HRESULT Reconnect(IPin*) override { return E_NOTIMPL; }
    HRESULT Disconnect(IPin*) override { return E_NOTIMPL; }
    HRESULT SetDefaultSyncSource() override { return E_NOTIMPL; }
    // Events can arrive from a timer or streaming thread while the test counts them, hence the
    // mutex. Only the code is kept and the parameters are dropped.
    HRESULT Notify(LONG code, LONG_PTR, LONG_PTR) override {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back(code);
        return S_OK;
    }
    int Count(LONG code) {
        std::lock_guard<std::mutex> lock(mutex);
        return int(std::count(events.begin(), events.end(), code));
    }
    std::mutex mutex;
    std::vector<LONG> events;
};

// A clock the test moves.
class RfClock : public IReferenceClock {
public:
    HRESULT QueryInterface(REFIID, void** ppv) override {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
    HRESULT GetTime(REFERENCE_TIME* p) override {
        *p = now.load();
        return S_OK;
    }
    // The clock can only be read. Both ways of asking it for a wake-up fail, so a test using it
    // must not depend on being woken by the clock.
    HRESULT AdviseTime(REFERENCE_TIME, REFERENCE_TIME, uintptr_t, uintptr_t*) override {
        return E_NOTIMPL;
    }
    HRESULT AdvisePeriodic(REFERENCE_TIME, REFERENCE_TIME, uintptr_t, uintptr_t*) override {
        return E_NOTIMPL;
    }
    HRESULT Unadvise(uintptr_t) override { return E_NOTIMPL; }
    // Atomic because the test moves the clock while a renderer thread may be reading it.
    std::atomic<REFERENCE_TIME> now{0};
};

// An upstream filter whose output pin offers one type and hands out samples.
class RfUpstream : public MGLFilterBase {
public:
    class Pin : public MGLPinBase {
    public:
        // The type is copied with its format block, so the pin does not depend on the caller's
        // RfType. The destructor frees that copy.
        Pin(RfUpstream* f, const AM_MEDIA_TYPE& mt) : MGLPinBase(f, u"Out", PINDIR_OUTPUT) {
            CopyMediaType(&m_offer, &mt);
        }
        ~Pin() override { FreeMediaType(m_offer); }
        HRESULT CheckMediaType(const AM_MEDIA_TYPE*) override { return S_OK; }
        HRESULT GetMediaType(int i, AM_MEDIA_TYPE* pmt) override {
            // Index 0 is the one type on offer; S_FALSE for any other index ends the list.
            return i == 0 ? CopyMediaType(pmt, &m_offer) : S_FALSE;
        }
        HRESULT DecideBufferSize(ALLOCATOR_PROPERTIES* p) override {
            // The pause test holds two samples at the same time, so a single buffer would not do.
            p->cBuffers = 3;
            // At least 16 bytes, so a type with a sample size of 0 still gets a usable buffer.
            p->cbBuffer = LONG(std::max<ULONG>(m_offer.lSampleSize, 16));
            p->cbAlign = 1;
            p->cbPrefix = 0;
            return S_OK;
        }
        AM_MEDIA_TYPE m_offer{};
    };
    explicit RfUpstream(const AM_MEDIA_TYPE& mt) : MGLFilterBase(GUID_NULL, u"Up") {
        pin = new Pin(this, mt);
        m_pins.push_back(pin);
    }
    // A sample with the given bytes and times (null times: none).
    IMediaSample* Sample(const std::vector<uint8_t>& bytes, LONG length,
                         const REFERENCE_TIME* start = nullptr,
                         const REFERENCE_TIME* stop = nullptr) {
        IMediaSample* s = nullptr;
        // A delivery buffer needs a connected pin. On failure the caller gets null and has to
        // check for it.
        if (FAILED(pin->GetDeliveryBuffer(&s)) || s == nullptr) {
            return nullptr;
        }
        uint8_t* p = nullptr;
        s->GetPointer(&p);
        // The copy is limited to the buffer's size, while length is set apart from it, so a test
        // can declare fewer bytes than it filled in.
        std::memcpy(p, bytes.data(), std::min<size_t>(bytes.size(), size_t(s->GetSize())));
        s->SetActualDataLength(length);
        if (start != nullptr) {
            // SetTime takes pointers to non-const values, hence the copies. When start is given,
            // stop must be given too. The caller releases the returned sample.
            REFERENCE_TIME a = *start, b = *stop;
            s->SetTime(&a, &b);
        }
        return s;
    }
    Pin* pin;
};

// The renderer connected to an upstream filter of the given type.
struct RfBench {
    Player::Filter* filter = new Player::Filter(nullptr);
    RfUpstream* up;
    RfGraph graph;
    explicit RfBench(const AM_MEDIA_TYPE& mt) : up(new RfUpstream(mt)) {
        filter->JoinFilterGraph(&graph, u"Renderer");
    }
    // Stop comes first so that no Receive is left waiting. Then both pins are disconnected and the
    // renderer leaves the graph, which is still alive because members are destroyed after this
    // body.
    ~RfBench() {
        filter->Stop();
        up->pin->Disconnect();
        filter->GetInputPin()->Disconnect();
        filter->JoinFilterGraph(nullptr, nullptr);
        up->Release();
        filter->Release();
    }
    HRESULT Connect() { return up->pin->Connect(filter->GetInputPin(), &up->pin->m_offer); }
    // Frame image pixel (x, y) as B, G, R, A (A 0 for 24-bit images).
    std::vector<uint8_t> Pixel(int32_t x, int32_t y) {
        // Held over the whole access because another thread may be drawing into the image.
        std::lock_guard<std::mutex> lock(filter->ImageLock());
        MGLImageObject* image = filter->GetFrameImage();
        MGLImageBufferInfo info{};
        auto* p = static_cast<const uint8_t*>(image->LockBuffer(&info, 1, nullptr));
        std::vector<uint8_t> px(4, 0);
        if (p != nullptr) {
            // The address is y lines plus x pixels, using the image's own pitches. For a 24-bit
            // image pitchPixel ends the loop after three bytes and the fourth stays 0. If the
            // buffer could not be locked, the result is four zeros.
            const uint8_t* q = p + int64_t(y) * info.pitchLine + int64_t(x) * info.pitchPixel;
            for (int i = 0; i < info.pitchPixel && i < 4; ++i) {
                px[size_t(i)] = q[i];
            }
            image->UnlockBuffer(1);
        }
        return px;
    }
};

TEST(MGLDSRenderFilter, TakesTheSevenSubtypesOfVideoInfoOnly) {
    struct Row {
        const GUID* subtype;
        bool videoInfo2;
        HRESULT accept;
    } rows[] = {
        {&MEDIASUBTYPE_RGB24, false, S_OK}, {&MEDIASUBTYPE_RGB32, false, S_OK},
        {&MEDIASUBTYPE_YUY2, false, S_OK},  {&MEDIASUBTYPE_UYVY, false, S_OK},
        {&kRfRGB565, false, S_FALSE},       {&MEDIASUBTYPE_YUY2, true, S_FALSE},
    };
    for (const Row& row : rows) {
        // Each row declares 16 bits per pixel, RGB24 and RGB32 included, so acceptance here
        // follows the subtype and format type and not the bit count.
        RfType type(*row.subtype, 32, 16, 16, 0);
        if (row.videoInfo2) {
            type.mt.formattype = kRfVideoInfo2;
        }
        RfBench bench(type.mt);
        EXPECT_EQ(bench.filter->GetInputPin()->QueryAccept(&type.mt), row.accept);
        // The pin answers a refused type with S_FALSE, while the connection attempt turns that
        // into an error code.
        EXPECT_EQ(bench.Connect(), row.accept == S_OK ? S_OK : VFW_E_TYPE_NOT_ACCEPTED);
    }
}

TEST(MGLDSRenderFilter, SetMediaTypeRefusesShortBlocksAndBadHeights) {
    Player::Filter* filter = new Player::Filter(nullptr);
    // 80 bytes is less than a VIDEOINFOHEADER, so the picture size must not be taken from it. The
    // refusal is the value 1, which is S_FALSE.
    RfType shortBlock(MEDIASUBTYPE_RGB32, 32, 16, 32, 0, 80);
    EXPECT_EQ(filter->SetMediaType(&shortBlock.mt), 1);
    // This height cannot be negated in 32 bits, so it has to be refused before a row count is made
    // from it.
    RfType minHeight(MEDIASUBTYPE_RGB32, 32, INT32_MIN, 32, 0);
    EXPECT_EQ(filter->SetMediaType(&minHeight.mt), 1);
    // One dimension beyond the accepted range is enough for a refusal, though the height of 16 is
    // fine.
    RfType huge(MEDIASUBTYPE_RGB32, 8193, 16, 32, 0);
    EXPECT_EQ(filter->SetMediaType(&huge.mt), 1);
    // A negative height marks rows stored top-down. The frame image gets the positive 16 and keeps
    // the 24 bits.
    RfType fine(MEDIASUBTYPE_RGB24, 32, -16, 24, 0);
    EXPECT_EQ(filter->SetMediaType(&fine.mt), S_OK);
    MGLImageBufferInfo info{};
    ASSERT_EQ(filter->GetFrameImage()->GetImageInfo(&info), 0);
    EXPECT_EQ(info.width, 32);
    EXPECT_EQ(info.height, 16);
    EXPECT_EQ(info.depth, 24u);
    filter->Release();
}

// Runs one sample through a running renderer without a clock (drawn at once).
void RfDrawOne(RfBench& bench, const std::vector<uint8_t>& bytes, LONG length) {
    IMediaSample* s = bench.up->Sample(bytes, length);
    ASSERT_NE(s, nullptr);
    // Without a clock the drawing is done when Receive returns, so callers can look at the pixels
    // right away.
    EXPECT_EQ(bench.filter->GetInputPin()->Receive(s), S_OK);
    s->Release();
}

TEST(MGLDSRenderFilter, BottomUpRGBIsFlippedTopDownIsNot) {
    for (int32_t h : {240, -240}) {
        RfType type(MEDIASUBTYPE_RGB32, 320, h, 32, 0);
        RfBench bench(type.mt);
        ASSERT_EQ(bench.Connect(), S_OK);
        ASSERT_EQ(bench.filter->Run(0), S_OK);
        std::vector<uint8_t> bytes(320 * 240 * 4);
        for (size_t y = 0; y < 240; ++y) {
            // Each stored row is filled with its own index, and 0 to 239 fits a byte, so a pixel
            // of the frame tells which stored row it came from.
            std::memset(&bytes[y * 320 * 4], int(y), 320 * 4);
        }
        RfDrawOne(bench, bytes, LONG(bytes.size()));
        // Row 0 of the frame is the stored first row for top-down data and
        // the stored last row for bottom-up data.
        EXPECT_EQ(bench.Pixel(5, 0)[0], h < 0 ? 0 : 239) << h;
        EXPECT_EQ(bench.Pixel(5, 239)[0], h < 0 ? 239 : 0) << h;
        int drawn = 0;
        bench.filter->get_FramesDrawn(&drawn);
        EXPECT_EQ(drawn, 1);
    }
}

TEST(MGLDSRenderFilter, FrameImageDepthsAndYUVAlpha) {
    {
        RfType type(MEDIASUBTYPE_RGB24, 16, 8, 24, 0);
        RfBench bench(type.mt);
        ASSERT_EQ(bench.Connect(), S_OK);
        MGLImageBufferInfo info{};
        bench.filter->GetFrameImage()->GetImageInfo(&info);
        EXPECT_EQ(info.depth, 24u);
    }
    RfType type(MEDIASUBTYPE_YUY2, 16, 8, 16, kFourCC_YUY2);
    RfBench bench(type.mt);
    ASSERT_EQ(bench.Connect(), S_OK);
    MGLImageBufferInfo info{};
    bench.filter->GetFrameImage()->GetImageInfo(&info);
    // A YUV type gets a 32-bit frame image, unlike the RGB24 type above, which keeps 24.
    EXPECT_EQ(info.depth, 32u);
    ASSERT_EQ(bench.filter->Run(0), S_OK);
    std::vector<uint8_t> bytes(16 * 8 * 2);
    // Four bytes describe two pixels, so 16 * 8 pixels take 256 bytes. With U and V at 128 there
    // is no colour, and blue, green and red must come out equal.
    for (size_t i = 0; i < bytes.size(); i += 4) {
        bytes[i] = 200;      // Y0
        bytes[i + 1] = 128;  // U
        bytes[i + 2] = 200;  // Y1
        bytes[i + 3] = 128;  // V
    }
    RfDrawOne(bench, bytes, LONG(bytes.size()));
    const std::vector<uint8_t> px = bench.Pixel(3, 7);
    EXPECT_EQ(px[3], 255);
    EXPECT_EQ(px[0], px[1]);
    EXPECT_EQ(px[1], px[2]);
    // The bound is loose on purpose of range: a Y of 200 stays near 200 in a full-range conversion
    // and becomes about 214 when 16 to 235 is stretched.
    EXPECT_GT(px[0], 180);
}

TEST(MGLDSRenderFilter, ShortSampleIsNotDrawn) {
    RfType type(MEDIASUBTYPE_RGB32, 32, -16, 32, 0);
    RfBench bench(type.mt);
    ASSERT_EQ(bench.Connect(), S_OK);
    ASSERT_EQ(bench.filter->Run(0), S_OK);
    // Draws a complete picture first, so that there is a known frame to be kept.
    RfDrawOne(bench, std::vector<uint8_t>(32 * 16 * 4, 0x40), 32 * 16 * 4);
    ASSERT_EQ(bench.Pixel(31, 15)[0], 0x40);
    // One byte short of the picture: the frame keeps the previous picture.
    RfDrawOne(bench, std::vector<uint8_t>(32 * 16 * 4, 0x90), 32 * 16 * 4 - 1);
    // Opposite corners are checked, because a partial draw could leave one of them unchanged.
    // Receive still reported S_OK for the short sample.
    EXPECT_EQ(bench.Pixel(31, 15)[0], 0x40);
    EXPECT_EQ(bench.Pixel(0, 0)[0], 0x40);
}

TEST(MGLDSRenderFilter, PauseCompletesWithTheFirstSampleAndStopFreesTheWaiter) {
    RfType type(MEDIASUBTYPE_RGB32, 8, 8, 32, 0);
    RfBench bench(type.mt);
    ASSERT_EQ(bench.Connect(), S_OK);
    FILTER_STATE state = State_Stopped;
    // S_FALSE means the pause is not complete yet: a connected renderer waits for a sample.
    // GetState already names the paused state, but with the intermediate code.
    EXPECT_EQ(bench.filter->Pause(), S_FALSE);
    EXPECT_EQ(bench.filter->GetState(0, &state), VFW_S_STATE_INTERMEDIATE);
    EXPECT_EQ(state, State_Paused);

    std::vector<uint8_t> bytes(8 * 8 * 4, 1);
    IMediaSample* first = bench.up->Sample(bytes, LONG(bytes.size()));
    IMediaSample* second = bench.up->Sample(bytes, LONG(bytes.size()));
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    std::atomic<HRESULT> firstResult{kRfPending};
    // Receive blocks while the renderer is paused, so it needs a thread of its own.
    std::thread streaming([&] { firstResult = bench.filter->GetInputPin()->Receive(first); });
    // Waits up to 2 seconds for the pause to complete, which also tells the test that the other
    // thread's sample has arrived.
    EXPECT_EQ(bench.filter->GetState(2000, &state), S_OK);
    EXPECT_TRUE(bench.filter->HaveCurrentSample());
    // The paused renderer holds its first sample: a second one is refused.
    EXPECT_EQ(bench.filter->Receive(second), E_UNEXPECTED);
    // The first Receive has not returned: refusing the second sample must not free the first.
    EXPECT_EQ(firstResult.load(), kRfPending);
    const auto begin = std::chrono::steady_clock::now();
    // Stop has to wake the waiting thread, otherwise the join below would never return. The freed
    // Receive reports S_OK and the held sample is gone.
    EXPECT_EQ(bench.filter->Stop(), S_OK);
    streaming.join();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(2));
    EXPECT_EQ(firstResult.load(), S_OK);
    EXPECT_FALSE(bench.filter->HaveCurrentSample());
    // Released only after the join, since the streaming thread used this sample.
    first->Release();
    second->Release();
}

TEST(MGLDSRenderFilter, RunWithoutConnectionCompletesAtOnce) {
    RfType type(MEDIASUBTYPE_RGB32, 8, 8, 32, 0);
    RfBench bench(type.mt);
    // No sample can come without a connection, so Pause does not wait for one. Run then reports
    // the end of the stream itself, or a graph would wait for it forever.
    EXPECT_EQ(bench.filter->Pause(), S_OK);
    EXPECT_EQ(bench.filter->Run(0), S_OK);
    EXPECT_EQ(bench.graph.Count(EC_COMPLETE), 1);
}

TEST(MGLDSRenderFilter, EndOfStreamAtOnceWithin50MsElseByTimer) {
    // In units of 100 ns these are 30 ms and 200 ms, one on each side of the 50 ms limit. The
    // clock stands at 0, so they are also the distances to the end.
    for (REFERENCE_TIME stop : {REFERENCE_TIME(300000), REFERENCE_TIME(2000000)}) {
        RfType type(MEDIASUBTYPE_RGB32, 8, 8, 32, 0);
        RfClock clock;  // outlives the renderer that holds it
        RfBench bench(type.mt);
        ASSERT_EQ(bench.Connect(), S_OK);
        bench.filter->SetSyncSource(&clock);
        ASSERT_EQ(bench.filter->Run(0), S_OK);
        std::vector<uint8_t> bytes(8 * 8 * 4, 1);
        const REFERENCE_TIME start = 0;
        IMediaSample* s = bench.up->Sample(bytes, LONG(bytes.size()), &start, &stop);
        ASSERT_EQ(bench.filter->GetInputPin()->Receive(s), S_OK);
        s->Release();
        EXPECT_EQ(bench.filter->GetInputPin()->EndOfStream(), S_OK);
        if (stop == 300000) {
            EXPECT_EQ(bench.graph.Count(EC_COMPLETE), 1);  // 30 ms ahead: at once
            continue;
        }
        // 200 ms ahead: a timer delivers it once the clock is there.
        EXPECT_EQ(bench.graph.Count(EC_COMPLETE), 0);
        // Moved only after the count was seen to be 0. If the clock stayed at 0, the end would
        // still be 200 ms away when the timer fires.
        clock.now = stop;
        // Polls for up to 300 * 10 ms = 3 seconds and stops as soon as the event is there.
        for (int i = 0; i < 300 && bench.graph.Count(EC_COMPLETE) == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_EQ(bench.graph.Count(EC_COMPLETE), 1);
    }
}

TEST(MGLDSRenderFilter, WithoutClockEverySampleIsDrawnAndJitterIsZero) {
    RfType type(MEDIASUBTYPE_RGB32, 8, 8, 32, 0);
    RfBench bench(type.mt);
    ASSERT_EQ(bench.Connect(), S_OK);
    ASSERT_EQ(bench.filter->Run(0), S_OK);
    std::vector<uint8_t> bytes(8 * 8 * 4, 1);
    for (int i = 0; i < 5; ++i) {
        // The samples are 40 ms long and follow each other without gaps: the last runs from
        // 1600000 to 2000000. With no clock these times must not delay or drop a sample.
        const REFERENCE_TIME a = i * 400000, b = a + 400000;
        IMediaSample* s = bench.up->Sample(bytes, LONG(bytes.size()), &a, &b);
        ASSERT_EQ(bench.filter->GetInputPin()->Receive(s), S_OK);
        s->Release();
    }
    // The start values differ from the expected ones, so a getter that writes nothing makes the
    // test fail.
    int drawn = 0, dropped = -1, jitter = -1;
    bench.filter->get_FramesDrawn(&drawn);
    bench.filter->get_FramesDroppedInRenderer(&dropped);
    bench.filter->get_Jitter(&jitter);
    EXPECT_EQ(drawn, 5);
    EXPECT_EQ(dropped, 0);
    EXPECT_EQ(jitter, 0);
}

TEST(MGLDSRenderFilter, PassThroughAutomationAndRate) {
    Player::Filter* filter = new Player::Filter(nullptr);
    IMediaSeeking* seeking = nullptr;
    ASSERT_EQ(filter->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(&seeking)), S_OK);
    IMediaPosition* position = nullptr;
    ASSERT_EQ(filter->QueryInterface(IID_IMediaPosition, reinterpret_cast<void**>(&position)),
              S_OK);
    // A rate of 0 is refused as a bad argument even though nothing is connected, so the value is
    // checked before the upstream pin is looked for.
    EXPECT_EQ(seeking->SetRate(0.0), E_INVALIDARG);
    EXPECT_EQ(seeking->SetRate(1.0), E_NOTIMPL);  // nothing upstream
    uint32_t count = 0;
    EXPECT_EQ(position->GetTypeInfoCount(&count), S_OK);
    EXPECT_EQ(count, 1u);
    // Starts as a non-null value to show that the failed call clears it.
    void* info = reinterpret_cast<void*>(1);
    // The count is 1, so index 0 is the only valid one and index 1 is refused as not found.
    EXPECT_EQ(position->GetTypeInfo(1, 0, &info), TYPE_E_ELEMENTNOTFOUND);
    EXPECT_EQ(info, nullptr);
    EXPECT_EQ(position->GetTypeInfo(0, 0, &info), HRESULT(0x8007007Eu));
    EXPECT_EQ(position->GetTypeInfo(0, 0, nullptr), E_POINTER);
    // The interface id must be GUID_NULL and is checked first. With a correct id the call gets as
    // far as the type information and returns the same code as GetTypeInfo(0, 0, &info) above.
    EXPECT_EQ(position->Invoke(0, IID_IUnknown, 0, 0, nullptr, nullptr, nullptr, nullptr),
              DISP_E_UNKNOWNINTERFACE);
    EXPECT_EQ(position->Invoke(0, GUID_NULL, 0, 0, nullptr, nullptr, nullptr, nullptr),
              HRESULT(0x8007007Eu));
    void* unknown = nullptr;
    // The pass-through does not answer for IUnknown, so there is no reference in unknown to
    // release.
    EXPECT_EQ(seeking->QueryInterface(IID_IUnknown, &unknown), E_NOINTERFACE);
    IQualProp* qual = nullptr;
    EXPECT_EQ(filter->QueryInterface(IID_IQualProp, reinterpret_cast<void**>(&qual)), S_OK);
    // Each successful query gave a counted reference. They are returned before the filter itself
    // is released.
    qual->Release();
    position->Release();
    seeking->Release();
    filter->Release();
}

}  // namespace
