/*
 * Takes a media byte stream apart, decodes it and plays it through filters in the DirectShow
 * manner: a splitter, an audio renderer that also serves as a reference clock, a video renderer
 * and a null renderer that counts samples. The splitter reads the upstream IAsyncReader through
 * container callbacks on one streaming thread; sound is delivered from that thread, while pictures
 * pass through a queue with its own thread. The audio renderer buffers bytes until the player asks
 * for them, and the video renderer holds each picture until the clock reaches its time. Stopping
 * and seeking share one order: raise the abort flag, flush downstream, join the threads, then end
 * the flush.
 */
#include "common/media/graph/mgl_graph_filters.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "common/media/audio/mgl_sound_mixer.h"
#include "common/image/mgl_image_buffer.h"
#include "common/system/s_synchronism.h"
#include "common/system/s_thread.h"

namespace MirelGL {

// Each filter passes its own id to MGLFilterBase in its constructor, so the four values have to
// stay distinct.
const CLSID CLSID_MGLMediaSplitter = {
    0x5C1E2A01, 0x7B3D, 0x4E21, {0x9A, 0x10, 0x51, 0x4D, 0x47, 0x53, 0x50, 0x4C}};
const CLSID CLSID_MGLAudioRenderer = {
    0x5C1E2A02, 0x7B3D, 0x4E21, {0x9A, 0x10, 0x51, 0x4D, 0x47, 0x41, 0x52, 0x44}};
const CLSID CLSID_MGLVideoRenderer = {
    0x5C1E2A03, 0x7B3D, 0x4E21, {0x9A, 0x10, 0x51, 0x4D, 0x47, 0x56, 0x52, 0x44}};
const CLSID CLSID_MGLNullRenderer = {
    0x5C1E2A04, 0x7B3D, 0x4E21, {0x9A, 0x10, 0x51, 0x4D, 0x47, 0x4E, 0x52, 0x44}};

namespace {

// REFERENCE_TIME counts 100 ns ticks, so one second is 10,000,000 of them. Sample counts become
// times by multiplying with this before dividing by the rate.
constexpr REFERENCE_TIME kGraphUnits = 10000000;

// Describes 16-bit PCM. The format block comes from CoTaskMemAlloc and belongs to the caller, who
// frees it with FreeMediaType. For 44,100 Hz stereo a block is 4 bytes and the byte rate 176,400.
// If the allocation fails, the type comes back with no format block and cbFormat 0.
AM_MEDIA_TYPE AudioType(uint32_t nRate, uint32_t nChannels) {
    AM_MEDIA_TYPE mt{};
    mt.majortype = MEDIATYPE_Audio;
    mt.subtype = MEDIASUBTYPE_PCM;
    mt.bFixedSizeSamples = 1;
    mt.lSampleSize = nChannels * 2;
    mt.formattype = FORMAT_WaveFormatEx;
    auto* wfx = static_cast<WAVEFORMATEX*>(CoTaskMemAlloc(sizeof(WAVEFORMATEX)));
    if (wfx != nullptr) {
        // OutputPin::CheckMediaType compares format blocks with memcmp, so bytes left unset could
        // make equal formats look different.
        std::memset(wfx, 0, sizeof *wfx);
        *wfx = WAVEFORMATEX{WAVE_FORMAT_PCM,
                            uint16_t(nChannels),
                            nRate,
                            nRate * nChannels * 2,
                            uint16_t(nChannels * 2),
                            16,
                            0};
        mt.cbFormat = sizeof(WAVEFORMATEX);
        mt.pbFormat = reinterpret_cast<uint8_t*>(wfx);
    }
    return mt;
}

// Describes one picture of the stream as YUY2 or RGB32. As with AudioType, the caller owns the
// format block. The sizes set here decide the buffer size later, since DecideBufferSize takes
// lSampleSize of the connected type.
AM_MEDIA_TYPE VideoType(const Platform::MediaStreamInfo& info, bool bYUY2) {
    AM_MEDIA_TYPE mt{};
    mt.majortype = MEDIATYPE_Video;
    mt.subtype = bYUY2 ? MEDIASUBTYPE_YUY2 : MEDIASUBTYPE_RGB32;
    mt.bFixedSizeSamples = 1;
    // YUY2 stores two pixels in four bytes, so an odd width is rounded up to a full pair: 321
    // pixels give 322 * 2 = 644 bytes a row. In RGB32 the same row is 321 * 4 = 1284 bytes.
    const uint32_t stride = bYUY2 ? ((info.width + 1) & ~1u) * 2 : info.width * 4;
    mt.lSampleSize = stride * info.height;
    mt.formattype = FORMAT_VideoInfo;
    auto* vih = static_cast<VIDEOINFOHEADER*>(CoTaskMemAlloc(sizeof(VIDEOINFOHEADER)));
    if (vih != nullptr) {
        // The whole header takes part in the memcmp of CheckMediaType, including the rectangles
        // and rates that are not set below.
        std::memset(vih, 0, sizeof *vih);
        vih->AvgTimePerFrame = info.frameDuration;
        vih->bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
        vih->bmiHeader.biWidth = LONG(info.width);
        vih->bmiHeader.biHeight = -LONG(info.height);  // top row first
        vih->bmiHeader.biPlanes = 1;
        vih->bmiHeader.biBitCount = bYUY2 ? 16 : 32;
        vih->bmiHeader.biCompression = bYUY2 ? kFourCC_YUY2 : BI_RGB;
        vih->bmiHeader.biSizeImage = mt.lSampleSize;
        mt.cbFormat = sizeof(VIDEOINFOHEADER);
        mt.pbFormat = reinterpret_cast<uint8_t*>(vih);
    }
    return mt;
}

// Gives a view into the block that pmt owns, valid as long as pmt is, or null if the type carries
// no complete WAVEFORMATEX. The length is checked before the cast so that a short block is not
// read past its end.
const WAVEFORMATEX* WaveFormat(const AM_MEDIA_TYPE* pmt) {
    if (pmt == nullptr || pmt->formattype != FORMAT_WaveFormatEx || pmt->pbFormat == nullptr ||
        pmt->cbFormat < sizeof(WAVEFORMATEX)) {
        return nullptr;
    }
    return reinterpret_cast<const WAVEFORMATEX*>(pmt->pbFormat);
}

// The video counterpart of WaveFormat, with the same borrowed pointer and the same null result for
// a missing, short or differently tagged block.
const VIDEOINFOHEADER* VideoInfo(const AM_MEDIA_TYPE* pmt) {
    if (pmt == nullptr || pmt->formattype != FORMAT_VideoInfo || pmt->pbFormat == nullptr ||
        pmt->cbFormat < sizeof(VIDEOINFOHEADER)) {
        return nullptr;
    }
    return reinterpret_cast<const VIDEOINFOHEADER*>(pmt->pbFormat);
}

}  // namespace

// ================================================================ splitter

class MGLMediaSplitter::InputPin : public MGLPinBase {
public:
    explicit InputPin(MGLMediaSplitter* pFilter)
        : MGLPinBase(pFilter, u"Input", PINDIR_INPUT), m_pSplitter(pFilter) {}
    // Takes any byte stream whatever its subtype; whether the content can be opened is found out
    // in CompleteConnect.
    HRESULT CheckMediaType(const AM_MEDIA_TYPE* pmt) override {
        return pmt != nullptr && pmt->majortype == MEDIATYPE_Stream ? S_OK
                                                                    : VFW_E_TYPE_NOT_ACCEPTED;
    }
    // The splitter pulls its data, so the upstream pin must offer IAsyncReader. OpenReader then
    // creates the output pins, which means they exist only once this connection has succeeded.
    HRESULT CompleteConnect(IPin* pConnector) override {
        IAsyncReader* pReader = nullptr;
        if (FAILED(
                pConnector->QueryInterface(IID_IAsyncReader, reinterpret_cast<void**>(&pReader)))) {
            return VFW_E_TYPE_NOT_ACCEPTED;
        }
        const HRESULT hr = m_pSplitter->OpenReader(pReader);
        // OpenReader has taken a reference of its own, so the one from QueryInterface is given
        // back whether or not opening worked.
        pReader->Release();
        return hr;
    }
    // Losing the input also disconnects and deletes the output pins, so pointers to them must not
    // be kept across this call.
    void BreakConnect() override { m_pSplitter->CloseReader(); }

private:
    // Not a counted reference: the splitter owns this pin and deletes it in its destructor.
    MGLMediaSplitter* m_pSplitter;
};

// One output per usable stream. It holds the stream's decoder and timing state, which the
// streaming thread works on, and for video a delivery queue with its own thread.
class MGLMediaSplitter::OutputPin : public MGLPinBase {
public:
    OutputPin(MGLMediaSplitter* pFilter, const char16_t* pszName,
              const Platform::MediaStreamInfo& info)
        : MGLPinBase(pFilter, pszName, PINDIR_OUTPUT), m_info(info), m_pSplitter(pFilter) {}
    // Destroying a std::thread that is still joinable ends the process, so the queue thread is
    // joined first.
    ~OutputPin() override { StopQueue(); }

    // Seeking through an output pin reaches the splitter (renderers pass
    // their seeking upstream).
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (ppv != nullptr && riid == IID_IMediaSeeking) {
            return m_pFilter->QueryInterface(riid, ppv);
        }
        return MGLPinBase::QueryInterface(riid, ppv);
    }

    // Enumerates the types on offer by index, S_FALSE marking the end; CheckMediaType depends on
    // that to finish its loop. Each S_OK hands the caller a format block to free.
    HRESULT GetMediaType(int i, AM_MEDIA_TYPE* pmt) override {
        if (m_info.kind == Platform::MediaStreamKind::Audio) {
            if (i != 0) {
                return S_FALSE;
            }
            *pmt = AudioType(m_info.sampleRate, m_info.channels);
            return S_OK;
        }
        // RGB32 first: the codec service converts it with the stream's own
        // matrix and range, where the renderers' YUY2 rule takes every
        // picture as full-range YUV of its own. YUY2 (the stream's samples
        // as they are) second, for YUV sources, for a renderer that takes
        // only that.
        const int nCount = m_info.yuv ? 2 : 1;
        if (i < 0 || i >= nCount) {
            return S_FALSE;
        }
        *pmt = VideoType(m_info, i == 1);
        return S_OK;
    }
    // Accepts just what GetMediaType offers, by building each offer in turn and comparing the
    // format block byte for byte. A type that differs in frame duration or in the sign of the
    // height is therefore refused, even if the subtype matches.
    HRESULT CheckMediaType(const AM_MEDIA_TYPE* pmt) override {
        for (int i = 0;; ++i) {
            AM_MEDIA_TYPE mt{};
            if (GetMediaType(i, &mt) != S_OK) {
                return VFW_E_TYPE_NOT_ACCEPTED;
            }
            const bool bSame = mt.majortype == pmt->majortype && mt.subtype == pmt->subtype &&
                               mt.formattype == pmt->formattype && mt.cbFormat == pmt->cbFormat &&
                               pmt->pbFormat != nullptr &&
                               std::memcmp(mt.pbFormat, pmt->pbFormat, mt.cbFormat) == 0;
            // GetMediaType allocated a block for this round, so it is freed before either leaving
            // or trying the next offer.
            FreeMediaType(mt);
            if (bSame) {
                return S_OK;
            }
        }
    }
    // Sets how far decoding may run ahead: a full set of outstanding buffers makes the streaming
    // thread wait for one to return.
    HRESULT DecideBufferSize(ALLOCATOR_PROPERTIES* pProps) override {
        if (m_info.kind == Platform::MediaStreamKind::Audio) {
            // A tenth of a second a buffer.
            const LONG block = LONG(m_info.channels * 2);
            // At 44,100 Hz stereo this is 4410 * 4 = 17,640 bytes, and eight such buffers hold 0.8
            // s. The 4096-byte floor applies to very low rates.
            pProps->cbBuffer = std::max<LONG>(4096, LONG(m_info.sampleRate / 10) * block);
            pProps->cBuffers = 8;
        } else {
            // Pictures queue ahead of the renderer (see QueuedDeliver). Beside
            // sound, a quarter of a second or so, so that the sound decoded
            // with them keeps ahead of the device (at most 64 MiB of them).
            pProps->cbBuffer = LONG(m_mt.lSampleSize);
            // A usable sound stream counts here even if its pin is not connected.
            bool bSound = false;
            for (const OutputPin* p : m_pSplitter->m_outputs) {
                bSound = bSound ||
                         (p->m_info.kind == Platform::MediaStreamKind::Audio && p->m_info.usable);
            }
            // Number of pictures that fit in 64 MiB, with the divisor kept at 1 or more. At
            // 1920x1080 RGB32 a picture has 8,294,400 bytes and 8 fit.
            const int64_t nFit = (int64_t(64) << 20) / std::max<int64_t>(1, m_mt.lSampleSize);
            // The floor of three wins over the memory budget: at 3840x2160 RGB32 two pictures fit,
            // yet three buffers are asked for.
            pProps->cBuffers = bSound ? LONG(std::clamp<int64_t>(nFit, 3, 8)) : 3;
        }
        pProps->cbAlign = 1;
        pProps->cbPrefix = 0;
        return S_OK;
    }

    // Pictures go downstream from a thread of their own, in order with the
    // segment and end-of-stream calls, so that a renderer waiting for a
    // picture's time holds up neither the sound nor the decoding of the
    // next picture. The allocator's buffers bound the queue. Sound goes
    // from the streaming thread (its renderer queues it).
    bool IsQueued() const { return m_info.kind == Platform::MediaStreamKind::Video; }
    // Does nothing for sound or if the thread already runs. The Queued calls test joinable() and
    // deliver directly while there is no thread.
    void StartQueue() {
        if (!IsQueued() || m_queueThread.joinable()) {
            return;
        }
        // No other thread uses these two yet, so they are reset without the lock, before the
        // thread that reads them is created.
        m_bQueueQuit = false;
        m_hrQueue = S_OK;
        m_queueThread = std::thread([this] { QueueThread(); });
    }
    // Can be called repeatedly. The thread leaves once its queue is empty, so it still delivers
    // what is queued when the quit flag goes up; StopStreaming flushes first, which empties the
    // queue and frees a blocked delivery.
    void StopQueue() {
        if (!m_queueThread.joinable()) {
            return;
        }
        {
            // Setting the flag under the lock keeps the wake-up from falling between the thread's
            // test of the flag and its sleep.
            std::lock_guard<std::mutex> lock(m_queueMutex);
            m_bQueueQuit = true;
        }
        m_queueCv.notify_all();
        m_queueThread.join();
        DropQueued();
    }
    // S_OK means the picture was queued, not that downstream took it. A refusal is seen by a later
    // call, through m_hrQueue, and stays in force until the flush ends or the queue is started
    // anew.
    HRESULT QueuedDeliver(IMediaSample* pSample) {
        if (!m_queueThread.joinable()) {
            return Deliver(pSample);
        }
        std::lock_guard<std::mutex> lock(m_queueMutex);
        if (m_bQueueFlushing) {
            return S_FALSE;
        }
        if (m_hrQueue != S_OK) {
            return m_hrQueue;  // downstream refused a picture before
        }
        // The queue holds its own reference, which QueueThread releases after delivery or
        // DropQueued when the item is discarded. The caller may let go of its reference at once.
        pSample->AddRef();
        m_queue.push_back({QueueItem::Sample, pSample, 0, 0, 0.0});
        m_queueCv.notify_all();
        return S_OK;
    }
    // Travels in the same queue as the pictures, so that a new segment cannot overtake pictures
    // belonging to the one before it.
    void QueuedNewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) {
        if (!m_queueThread.joinable()) {
            DeliverNewSegment(tStart, tStop, dRate);
            return;
        }
        std::lock_guard<std::mutex> lock(m_queueMutex);
        m_queue.push_back({QueueItem::NewSegment, nullptr, tStart, tStop, dRate});
        m_queueCv.notify_all();
    }
    // An end of stream raised during a flush belongs to data being thrown away and is not queued.
    void QueuedEndOfStream() {
        if (!m_queueThread.joinable()) {
            DeliverEndOfStream();
            return;
        }
        std::lock_guard<std::mutex> lock(m_queueMutex);
        if (!m_bQueueFlushing) {
            m_queue.push_back({QueueItem::EndOfStream, nullptr, 0, 0, 0.0});
            m_queueCv.notify_all();
        }
    }
    // What is queued is dropped, then the flush goes downstream (which lets
    // a picture waiting there go).
    void QueuedBeginFlush() {
        {
            std::lock_guard<std::mutex> lock(m_queueMutex);
            // The flag goes up before the queue is emptied; otherwise the streaming thread could
            // add a picture between the two steps and it would survive the flush.
            m_bQueueFlushing = true;
        }
        DropQueued();
        DeliverBeginFlush();
    }
    // Downstream leaves its flush first and the queue opens afterwards, so no new picture reaches
    // a pin that still refuses samples. The remembered refusal is cleared too, as it came from the
    // old data.
    void QueuedEndFlush() {
        DeliverEndFlush();
        std::lock_guard<std::mutex> lock(m_queueMutex);
        m_bQueueFlushing = false;
        m_hrQueue = S_OK;
    }

    Platform::MediaStreamInfo m_info;
    // Kept from run to run (a new run flushes it) while it delivers the
    // connected form.
    std::unique_ptr<Platform::MediaStreamDecoder> m_pDecoder;
    // The form the decoder was opened for. StartStreaming compares it with the connected subtype
    // and opens a new decoder for video if they differ.
    Platform::MediaPictureFormat m_decoderFormat = Platform::MediaPictureFormat::YUY2;
    // Relative to the segment start, and updated for pictures as well. It gives a frame without a
    // timestamp its place directly after the one before.
    REFERENCE_TIME m_tNext = 0;  // audio: time after the last delivered sample
    // Set when this pin wants no more data: not connected, no decoder, or the stop time reached.
    // The streaming loop finishes once it is set on every output.
    bool m_bEnded = false;

private:
    // pSample is set for Sample items and then carries a reference; the times and the rate have a
    // meaning for NewSegment items.
    struct QueueItem {
        enum Kind { Sample, NewSegment, EndOfStream } kind;
        IMediaSample* pSample;
        REFERENCE_TIME tStart, tStop;
        double dRate;
    };
    // Takes the whole queue out under the lock and releases the samples after it, so that whatever
    // Release sets off runs without m_queueMutex held.
    void DropQueued() {
        std::deque<QueueItem> dropped;
        {
            std::lock_guard<std::mutex> lock(m_queueMutex);
            dropped.swap(m_queue);
        }
        for (const QueueItem& item : dropped) {
            if (item.pSample != nullptr) {
                item.pSample->Release();
            }
        }
    }
    // Delivers the items one at a time in the order queued. The lock is open during each delivery,
    // since a renderer may hold a picture until its time and both QueuedDeliver and a flush need
    // the lock meanwhile.
    void QueueThread() {
        std::unique_lock<std::mutex> lock(m_queueMutex);
        for (;;) {
            m_queueCv.wait(lock, [this] { return m_bQueueQuit || !m_queue.empty(); });
            // The wait ends for an item or for quit, so an empty queue here can only mean quit.
            if (m_queue.empty()) {
                return;  // quit
            }
            const QueueItem item = m_queue.front();
            m_queue.pop_front();
            lock.unlock();
            HRESULT hr = S_OK;
            switch (item.kind) {
                case QueueItem::Sample:
                    hr = Deliver(item.pSample);
                    // Pairs with the AddRef in QueuedDeliver, whatever the delivery returned.
                    item.pSample->Release();
                    break;
                case QueueItem::NewSegment:
                    DeliverNewSegment(item.tStart, item.tStop, item.dRate);
                    break;
                case QueueItem::EndOfStream:
                    DeliverEndOfStream();
                    break;
            }
            lock.lock();
            // Keeps the first refusal for the streaming thread to see. A refusal during a flush is
            // expected and is not kept, or it would stop the stream that follows.
            if (hr != S_OK && !m_bQueueFlushing && m_hrQueue == S_OK) {
                m_hrQueue = hr;
            }
        }
    }

    MGLMediaSplitter* m_pSplitter;
    std::thread m_queueThread;
    // Guards the queue, both flags and m_hrQueue once the thread runs.
    std::mutex m_queueMutex;
    std::condition_variable m_queueCv;
    std::deque<QueueItem> m_queue;
    bool m_bQueueQuit = false;
    bool m_bQueueFlushing = false;
    HRESULT m_hrQueue = S_OK;
};

// Starts with the input pin alone; the outputs depend on the content and are added by OpenReader.
MGLMediaSplitter::MGLMediaSplitter() : MGLFilterBase(CLSID_MGLMediaSplitter, u"Media Splitter") {
    m_pins.push_back(new InputPin(this));
}

// The threads use the pins, so they are stopped before any pin is deleted. Output pins are listed
// in m_outputs and in m_pins; deleting through m_pins frees each one once.
MGLMediaSplitter::~MGLMediaSplitter() {
    StopStreaming();
    for (MGLPinBase* p : m_pins) {
        delete p;
    }
    m_pins.clear();
    if (m_pReader != nullptr) {
        m_pReader->Release();
    }
}

// Seeking is offered by the filter object itself, so the reference handed out is one on the
// filter.
HRESULT MGLMediaSplitter::QueryExtraInterface(REFIID riid, void** ppv) {
    if (riid == IID_IMediaSeeking) {
        *ppv = static_cast<IMediaSeeking*>(this);
        AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

// Reads for the container from m_nReadPosition, because SyncRead wants absolute positions and
// keeps none. Returns the number of bytes read, 0 at the end of the data and -1 on failure.
int32_t MGLMediaSplitter::ReadCallback(void* pContext, uint8_t* pBuffer, int32_t nSize) {
    auto* self = static_cast<MGLMediaSplitter*>(pContext);
    int64_t total = 0, available = 0;
    if (FAILED(self->m_pReader->Length(&total, &available)) || nSize <= 0) {
        return -1;
    }
    if (self->m_nReadPosition >= total) {
        return 0;
    }
    // Cuts the request at the end: with 1000 bytes in all and the position at 900, a request for
    // 4096 reads 100.
    const int32_t n = int32_t(std::min<int64_t>(nSize, total - self->m_nReadPosition));
    const HRESULT hr = self->m_pReader->SyncRead(self->m_nReadPosition, n, pBuffer);
    if (FAILED(hr)) {
        return -1;
    }
    self->m_nReadPosition += n;
    return n;
}

// Origin 1 counts from the current position, 2 from the end, and any other value from the start.
// Moving past the end is allowed; the next read then returns 0.
int64_t MGLMediaSplitter::SeekCallback(void* pContext, int64_t nOffset, int32_t nOrigin) {
    auto* self = static_cast<MGLMediaSplitter*>(pContext);
    int64_t total = 0, available = 0;
    self->m_pReader->Length(&total, &available);
    int64_t base = nOrigin == 1 ? self->m_nReadPosition : nOrigin == 2 ? total : 0;
    // Tests for overflow before adding. A negative offset needs no such test, as base is not
    // negative and the sum can only shrink.
    if ((nOffset > 0 && base > INT64_MAX - nOffset) || base + nOffset < 0) {
        return -1;
    }
    self->m_nReadPosition = base + nOffset;
    return self->m_nReadPosition;
}

// -1 tells the container that the length is not known.
int64_t MGLMediaSplitter::SizeCallback(void* pContext) {
    auto* self = static_cast<MGLMediaSplitter*>(pContext);
    int64_t total = 0, available = 0;
    return SUCCEEDED(self->m_pReader->Length(&total, &available)) ? total : -1;
}

// Opens the container on the reader and makes an output pin for each usable stream. Each failure
// path goes through CloseReader, which leaves the splitter empty and able to be connected again.
HRESULT MGLMediaSplitter::OpenReader(IAsyncReader* pReader) {
    CloseReader();
    m_pReader = pReader;
    m_pReader->AddRef();
    // The reader and the position have to be in place before Open, which may call back into
    // ReadCallback and SeekCallback through the source below.
    m_nReadPosition = 0;
    Platform::MediaByteSource source;
    source.context = this;
    source.read = &ReadCallback;
    source.seek = &SeekCallback;
    source.size = &SizeCallback;
    m_pContainer = Platform::MediaContainer::Open(source);
    if (!m_pContainer) {
        CloseReader();
        return VFW_E_TYPE_NOT_ACCEPTED;
    }
    // Counted by kind for the pin names: the first is plain, the next ones carry a number, as in
    // "Audio", "Audio 2", "Audio 3".
    int nAudio = 0, nVideo = 0;
    for (const Platform::MediaStreamInfo& info : m_pContainer->Streams()) {
        if (!info.usable) {
            continue;  // outside the caps, or no decoder
        }
        std::u16string name;
        if (info.kind == Platform::MediaStreamKind::Audio) {
            name =
                nAudio++ == 0 ? u"Audio" : u"Audio " + std::u16string(1, char16_t(u'0' + nAudio));
        } else {
            name =
                nVideo++ == 0 ? u"Video" : u"Video " + std::u16string(1, char16_t(u'0' + nVideo));
        }
        // Stops at nine outputs, which also keeps the number in a name to the single digit it is
        // built from.
        if (nAudio + nVideo > 9) {
            break;
        }
        auto* pin = new OutputPin(this, name.c_str(), info);
        m_outputs.push_back(pin);
        m_pins.push_back(pin);
    }
    if (m_outputs.empty()) {
        CloseReader();
        return VFW_E_UNSUPPORTED_STREAM;
    }
    m_tSegmentStart = 0;
    // INT64_MAX stands for no stop time, here and wherever m_tStop is tested.
    m_tStop = INT64_MAX;
    // A container just opened stands at its beginning, so the first run from time 0 can do without
    // a Seek.
    m_bAtStart = true;
    return S_OK;
}

// Undoes OpenReader, and works on a half-opened or empty splitter too. Streaming ends first
// because its threads use the pins, the container and the reader that go away here.
void MGLMediaSplitter::CloseReader() {
    StopStreaming();
    for (OutputPin* p : m_outputs) {
        if (p->IsConnected()) {
            IPin* pOther = p->GetConnected();
            // Disconnecting our side may drop the last reference to the other pin, so one is held
            // until its own Disconnect has returned.
            pOther->AddRef();
            p->Disconnect();
            pOther->Disconnect();
            pOther->Release();
        }
        // The pin is in both lists; taking it out of m_pins keeps the destructor from deleting it
        // a second time.
        m_pins.erase(std::remove(m_pins.begin(), m_pins.end(), p), m_pins.end());
        delete p;
    }
    m_outputs.clear();
    // The container's callbacks use m_pReader, so the container goes before the reader is
    // released.
    m_pContainer.reset();
    if (m_pReader != nullptr) {
        m_pReader->Release();
        m_pReader = nullptr;
    }
}

// Data starts to flow on the way from stopped to paused, so that the renderers have something
// ready when the graph runs. m_state still holds the state being left.
HRESULT MGLMediaSplitter::OnPause() {
    if (m_state == State_Stopped) {
        StartStreaming();
    }
    return S_OK;
}

HRESULT MGLMediaSplitter::OnStop() {
    StopStreaming();
    return S_OK;
}

// Prepares each output, then the queue threads, and the streaming thread last, so that the thread
// finds everything set up. Does nothing if already streaming or without a container.
void MGLMediaSplitter::StartStreaming() {
    if (m_bStreaming || !m_pContainer) {
        return;
    }
    for (OutputPin* p : m_outputs) {
        // An unconnected output counts as ended from the start; otherwise the loop would read to
        // the end of the file waiting for it.
        p->m_bEnded = !p->IsConnected();
        if (!p->IsConnected()) {
            p->m_pDecoder.reset();
        } else {
            // For sound this comes out as RGB32 and plays no part in the test below.
            const Platform::MediaPictureFormat format =
                p->GetConnectionType().subtype == MEDIASUBTYPE_YUY2
                    ? Platform::MediaPictureFormat::YUY2
                    : Platform::MediaPictureFormat::RGB32;
            const bool bAudio = p->m_info.kind == Platform::MediaStreamKind::Audio;
            // A decoder is reused across runs and seeks while it yields the connected form;
            // StreamingThread flushes it.
            if (!p->m_pDecoder || (!bAudio && p->m_decoderFormat != format)) {
                p->m_pDecoder = m_pContainer->OpenDecoder(p->m_info.index, format);
                p->m_decoderFormat = format;
            }
            // StopStreaming withdrew the buffers, so they are made available again before any
            // delivery asks for one.
            p->CommitAllocator(true);
            if (!p->m_pDecoder) {
                // Without a decoder the pin will produce nothing, but EndAll still sends it an end
                // of stream so that its renderer can finish.
                p->m_bEnded = true;
            }
        }
    }
    for (OutputPin* p : m_outputs) {
        if (p->IsConnected() && p->m_pDecoder) {
            p->StartQueue();
        }
    }
    // The flags of the previous run are cleared before the new thread exists to read them.
    m_bAbort = false;
    {
        std::lock_guard<std::mutex> lock(m_streamMutex);
        m_bThreadDone = false;
    }
    m_bStreaming = true;
    m_streamThread = std::thread(&StreamingEntry, this);
}

void MGLMediaSplitter::StreamingEntry(void* pSplitter) {
    auto* self = static_cast<MGLMediaSplitter*>(pSplitter);
    self->StreamingThread();
    // The last touch of the splitter: notified under the lock, so that the
    // waiter cannot go on (and free the splitter) before the notice is out.
    std::lock_guard<std::mutex> lock(self->m_streamMutex);
    self->m_bThreadDone = true;
    self->m_cvDone.notify_all();
}

// Ends the threads and leaves the connections usable. It waits for the streaming thread, so it
// must not be called from that thread. m_bStreaming stays true after the thread has finished by
// itself, so the flush and the join still take place then.
void MGLMediaSplitter::StopStreaming() {
    if (!m_bStreaming) {
        return;
    }
    // Raised before the flush, so that a thread the flush sets free sees it and leaves instead of
    // going on to the next frame.
    m_bAbort = true;
    // Samples the renderers hold back are let go; buffers refuse to be
    // handed out.
    for (OutputPin* p : m_outputs) {
        if (p->IsConnected()) {
            p->QueuedBeginFlush();
            p->CommitAllocator(false);
        }
    }
    {
        // StreamingEntry announces the end under this mutex; the join below then has next to
        // nothing left to wait for.
        std::unique_lock<std::mutex> lock(m_streamMutex);
        m_cvDone.wait(lock, [this] { return m_bThreadDone; });
    }
    if (m_streamThread.joinable()) {
        m_streamThread.join();
    }
    m_bStreaming = false;
    // The queue threads are joined while the flush is still in force, so that they cannot block in
    // a renderer again. After that the flush is ended, and the pins can take a new segment.
    for (OutputPin* p : m_outputs) {
        p->StopQueue();
        if (p->IsConnected()) {
            p->QueuedEndFlush();
        }
    }
}

// Runs on the streaming thread after the last packet. All decoders are drained before the first
// end of stream is sent.
void MGLMediaSplitter::EndAll() {
    for (OutputPin* p : m_outputs) {
        if (p->IsConnected() && p->m_pDecoder) {
            // Drain what the decoder still holds.
            p->m_pDecoder->Send(nullptr);
            Platform::MediaFrame frame;
            IMediaSample* pSample = nullptr;
            // m_bEnded is tested after a frame has arrived, so a buffer may be left over when the
            // loop ends; it is released below.
            while (!m_bAbort && ReceiveFrame(p, frame, &pSample) == 1 && !p->m_bEnded) {
                if (!DeliverFrame(p, frame, pSample)) {
                    // DeliverFrame has used up the reference even when it returns false, so it
                    // must not be released again here.
                    pSample = nullptr;
                    break;
                }
                pSample = nullptr;
            }
            if (pSample != nullptr) {
                pSample->Release();
            }
        }
    }
    // Goes to connected pins without a decoder as well. After an abort nothing is sent, as the
    // flush has already told the renderers to drop this run.
    for (OutputPin* p : m_outputs) {
        if (p->IsConnected() && !m_bAbort) {
            p->QueuedEndOfStream();
        }
    }
}

// Gets one frame and, for video, has it decoded straight into a downstream buffer to spare a copy.
// The result is the decoder's, 1 meaning a frame; *ppSample is set only for a video frame decoded
// this way, and the caller then owns it.
int MGLMediaSplitter::ReceiveFrame(OutputPin* pPin, Platform::MediaFrame& frame,
                                   IMediaSample** ppSample) {
    *ppSample = nullptr;
    if (pPin->m_info.kind == Platform::MediaStreamKind::Audio) {
        // Sound goes through the decoder's own memory, because DeliverFrame trims it and may
        // spread it over several samples.
        return pPin->m_pDecoder->Receive(frame);
    }
    IMediaSample* pSample = nullptr;
    uint8_t* pBuffer = nullptr;
    // Without a buffer the frame is still taken from the decoder, into the decoder's memory.
    // DeliverFrame asks for a buffer again and reports the failure.
    if (FAILED(pPin->GetDeliveryBuffer(&pSample)) || FAILED(pSample->GetPointer(&pBuffer))) {
        if (pSample != nullptr) {
            pSample->Release();
        }
        return pPin->m_pDecoder->Receive(frame);  // the delivery sees the failure
    }
    const int got =
        pPin->m_pDecoder->Receive(frame, pBuffer, uint32_t(std::max<LONG>(0, pSample->GetSize())));
    if (got == 1) {
        *ppSample = pSample;
    } else {
        // No frame came out, so the empty buffer goes back to the allocator at once.
        pSample->Release();
    }
    return got;
}

// Trims a frame to the segment, stamps it relative to the segment start and sends it on. False
// ends the streaming loop; a frame that is skipped for lying outside the segment gives true. The
// reference in pSample is used up on each path.
bool MGLMediaSplitter::DeliverFrame(OutputPin* pPin, const Platform::MediaFrame& frame,
                                    IMediaSample* pSample) {
    // The buffer handed in is let go when this ends (a receiver keeps its
    // own reference).
    struct Held {
        // A reference to the parameter, not a copy, so a buffer fetched later in this function is
        // released as well.
        IMediaSample*& p;
        ~Held() {
            if (p != nullptr) {
                p->Release();
            }
        }
    } held{pSample};
    // A limit of 0 means none. Sound and picture samples of all outputs count together.
    if (m_nSampleLimit != 0 && m_nDelivered >= m_nSampleLimit) {
        return false;
    }
    const bool bAudio = pPin->m_info.kind == Platform::MediaStreamKind::Audio;
    const uint8_t* data = frame.data;
    uint64_t bytes = frame.bytes;
    REFERENCE_TIME t = frame.time;
    if (bAudio) {
        const uint32_t block = pPin->m_info.channels * 2;
        const uint32_t rate = pPin->m_info.sampleRate;
        // m_tNext is relative to the segment, so the start is added to put it on the same scale as
        // the container's times.
        if (t == Platform::kMediaNoTime) {
            t = pPin->m_tNext + m_tSegmentStart;
        }
        // Cut what lies before the segment start and after the stop time.
        if (t < m_tSegmentStart) {
            // Counts whole sample blocks so that channels stay aligned. At 44,100 Hz stereo, data
            // 100,000 ticks before the start gives 441 blocks, or 1764 bytes to skip.
            const uint64_t skip = uint64_t((m_tSegmentStart - t) * rate / kGraphUnits) * block;
            if (skip >= bytes) {
                return true;
            }
            data += skip;
            bytes -= skip;
            t = m_tSegmentStart;
        }
        // The stop time may be moved while the stream runs: read it once.
        const REFERENCE_TIME tStop = m_tStop.load();
        if (tStop != INT64_MAX) {
            // Nothing of this frame is wanted. The pin is marked as ended, but the result is true
            // because the other outputs may have data to come.
            if (t >= tStop) {
                pPin->m_bEnded = true;
                return true;
            }
            // The part before the stop time, again in whole blocks: 5000 ticks at 48,000 Hz are 24
            // blocks. If the frame is no longer than that, it is sent whole and the pin goes on.
            const uint64_t keep = uint64_t((tStop - t) * rate / kGraphUnits) * block;
            if (keep < bytes) {
                bytes = keep;
                pPin->m_bEnded = true;
            }
        }
        REFERENCE_TIME tRel = t - m_tSegmentStart;
        // One decoded frame may need several buffers. GetDeliveryBuffer can wait for a free one,
        // hence the look at the abort flag each time round.
        while (bytes > 0 && !m_bAbort) {
            IMediaSample* pChunk = nullptr;
            if (FAILED(pPin->GetDeliveryBuffer(&pChunk))) {
                return false;
            }
            // Rounded down to whole blocks: a 4096-byte buffer with 12-byte blocks takes 4092
            // bytes, so a block is not split between two samples.
            const uint64_t room = uint64_t(pChunk->GetSize()) / block * block;
            const uint64_t n = std::min<uint64_t>(room, bytes);
            uint8_t* pBuffer = nullptr;
            pChunk->GetPointer(&pBuffer);
            std::memcpy(pBuffer, data, size_t(n));
            pChunk->SetActualDataLength(LONG(n));
            // 4410 blocks at 44,100 Hz last 1,000,000 ticks. The end becomes the next chunk's
            // start, so chunks follow one another without a gap in their times.
            REFERENCE_TIME tEnd = tRel + REFERENCE_TIME(n / block) * kGraphUnits / rate;
            pChunk->SetTime(&tRel, &tEnd);
            pChunk->SetSyncPoint(1);
            const HRESULT hr = pPin->Deliver(pChunk);
            pChunk->Release();
            ++m_nDelivered;
            // The current position follows the sound handed to the renderer, which can be ahead of
            // what is heard.
            m_tCurrent = m_tSegmentStart + tEnd;
            pPin->m_tNext = tEnd;
            // S_FALSE, which a flushing or stopped receiver returns, ends the loop just as an
            // error does.
            if (hr != S_OK) {
                return false;
            }
            data += n;
            bytes -= n;
            tRel = tEnd;
        }
        return true;
    }
    // Pictures.
    if (t == Platform::kMediaNoTime) {
        t = pPin->m_tNext + m_tSegmentStart;
    }
    // A stream that gives no frame duration is taken as 25 pictures a second, 400,000 ticks each.
    const REFERENCE_TIME frameDuration =
        pPin->m_info.frameDuration > 0 ? pPin->m_info.frameDuration : kGraphUnits / 25;
    // Pictures that end before the segment start have been decoded because later ones may depend
    // on them, but they are not shown. One that reaches over the start is kept.
    if (t + frameDuration <= m_tSegmentStart) {
        return true;
    }
    if (t >= m_tStop.load()) {
        pPin->m_bEnded = true;
        return true;
    }
    // Reached with no buffer when ReceiveFrame could not get one; the picture then lies in the
    // decoder's memory and is copied below.
    if (pSample == nullptr && FAILED(pPin->GetDeliveryBuffer(&pSample))) {
        return false;
    }
    if (uint64_t(pSample->GetSize()) < bytes) {
        return true;  // not the negotiated picture
    }
    uint8_t* pBuffer = nullptr;
    pSample->GetPointer(&pBuffer);
    if (pBuffer != data) {  // not decoded into the buffer
        std::memcpy(pBuffer, data, size_t(bytes));
    }
    pSample->SetActualDataLength(LONG(bytes));
    // A picture that began before the segment is moved to its start: with t 9,900,000 and the
    // segment at 10,000,000 it gets 0 to 400,000 for a 400,000-tick duration.
    REFERENCE_TIME tRel = std::max<REFERENCE_TIME>(0, t - m_tSegmentStart);
    REFERENCE_TIME tEnd = tRel + frameDuration;
    pSample->SetTime(&tRel, &tEnd);
    pSample->SetSyncPoint(1);
    const HRESULT hr = pPin->QueuedDeliver(pSample);
    ++m_nDelivered;
    pPin->m_tNext = tEnd;
    return hr == S_OK;
}

// Seeks, announces the segment, then reads packets and hands each to its stream's decoder until
// the outputs have ended, the data runs out or a delivery fails. Leaving for any reason but an
// abort goes through EndAll.
void MGLMediaSplitter::StreamingThread() {
    // Skipped just for the first run from time 0 after opening; a later run from 0 has to rewind
    // the container.
    if (m_tSegmentStart > 0 || !m_bAtStart) {
        m_pContainer->Seek(m_tSegmentStart);
    }
    m_bAtStart = false;
    for (OutputPin* p : m_outputs) {
        p->m_tNext = 0;
        if (p->IsConnected()) {
            // The decoder may hold frames from before the seek or the last stop; without this they
            // would appear in the new segment.
            if (p->m_pDecoder) {
                p->m_pDecoder->Flush();
            }
            // Sent ahead of any sample, since the sample times that follow are relative to this
            // start.
            p->QueuedNewSegment(m_tSegmentStart, m_tStop.load(), 1.0);
        }
    }
    m_tCurrent = m_tSegmentStart;
    bool bFailed = false;
    while (!m_bAbort) {
        bool bAllEnded = true;
        for (OutputPin* p : m_outputs) {
            bAllEnded = bAllEnded && p->m_bEnded;
        }
        if (bAllEnded || (m_nSampleLimit != 0 && m_nDelivered >= m_nSampleLimit)) {
            break;
        }
        Platform::MediaPacket packet;
        const int r = m_pContainer->ReadPacket(packet);
        // End of data and a read error are treated alike: what has been decoded is played out and
        // the renderers get their end of stream.
        if (r <= 0) {
            break;
        }
        OutputPin* pPin = nullptr;
        for (OutputPin* p : m_outputs) {
            if (p->m_info.index == packet.stream) {
                pPin = p;
            }
        }
        // Packets of streams without a pin, of outputs that have ended and of outputs with no
        // decoder are read and dropped.
        if (pPin == nullptr || pPin->m_bEnded || !pPin->m_pDecoder) {
            continue;
        }
        // A result of 1 means the decoder is full and has not taken the packet. The loop below
        // then empties it and sends the same packet again, so that nothing is lost.
        int sent = pPin->m_pDecoder->Send(&packet);
        for (;;) {
            Platform::MediaFrame frame;
            IMediaSample* pSample = nullptr;
            while (!m_bAbort && ReceiveFrame(pPin, frame, &pSample) == 1) {
                // From here DeliverFrame owns the buffer, so the variable is cleared before the
                // next round.
                IMediaSample* pTaken = pSample;
                pSample = nullptr;
                // The stop time may be reached in the middle of a packet. The remaining frames are
                // still taken out, and their buffers given back, so that the decoder can empty.
                if (pPin->m_bEnded) {
                    if (pTaken != nullptr) {
                        pTaken->Release();
                    }
                } else if (!DeliverFrame(pPin, frame, pTaken)) {
                    bFailed = true;
                    break;
                }
            }
            // Either the packet was accepted or refused with an error, or streaming has to end;
            // only a full decoder goes round again.
            if (sent != 1 || bFailed || m_bAbort) {
                break;
            }
            sent = pPin->m_pDecoder->Send(&packet);  // the decoder was full
        }
        if (sent < 0 || bFailed) {
            break;
        }
    }
    if (!m_bAbort) {
        EndAll();
    }
}

HRESULT MGLMediaSplitter::GetCapabilities(uint32_t* pCapabilities) {
    if (pCapabilities == nullptr) {
        return E_POINTER;
    }
    *pCapabilities = AM_SEEKING_CanSeekAbsolute | AM_SEEKING_CanSeekForwards |
                     AM_SEEKING_CanSeekBackwards | AM_SEEKING_CanGetCurrentPos |
                     AM_SEEKING_CanGetStopPos | AM_SEEKING_CanGetDuration;
    return S_OK;
}

// Narrows the caller's flags to those supported. S_OK means all asked for are there, S_FALSE some,
// E_FAIL none; asking for nothing gives S_OK.
HRESULT MGLMediaSplitter::CheckCapabilities(uint32_t* pCapabilities) {
    if (pCapabilities == nullptr) {
        return E_POINTER;
    }
    uint32_t mine = 0;
    GetCapabilities(&mine);
    const uint32_t asked = *pCapabilities;
    *pCapabilities &= mine;
    return *pCapabilities == asked ? S_OK : (*pCapabilities != 0 ? S_FALSE : E_FAIL);
}

// Media time is the one format supported, so the other format calls all come down to this test.
HRESULT MGLMediaSplitter::IsFormatSupported(const GUID* pFormat) {
    if (pFormat == nullptr) {
        return E_POINTER;
    }
    return *pFormat == TIME_FORMAT_MEDIA_TIME ? S_OK : S_FALSE;
}

HRESULT MGLMediaSplitter::QueryPreferredFormat(GUID* pFormat) {
    return GetTimeFormat(pFormat);
}

HRESULT MGLMediaSplitter::GetTimeFormat(GUID* pFormat) {
    if (pFormat == nullptr) {
        return E_POINTER;
    }
    *pFormat = TIME_FORMAT_MEDIA_TIME;
    return S_OK;
}

HRESULT MGLMediaSplitter::IsUsingTimeFormat(const GUID* pFormat) {
    return IsFormatSupported(pFormat);
}

HRESULT MGLMediaSplitter::SetTimeFormat(const GUID* pFormat) {
    return IsFormatSupported(pFormat) == S_OK ? S_OK : E_INVALIDARG;
}

HRESULT MGLMediaSplitter::GetDuration(int64_t* pDuration) {
    if (pDuration == nullptr) {
        return E_POINTER;
    }
    if (!m_pContainer) {
        return E_UNEXPECTED;
    }
    *pDuration = m_pContainer->Duration();
    return S_OK;
}

// With no stop time set, the end of the stream is reported. If no container is open, GetDuration
// leaves d at 0 and that is returned.
HRESULT MGLMediaSplitter::GetStopPosition(int64_t* pStop) {
    if (pStop == nullptr) {
        return E_POINTER;
    }
    int64_t d = 0;
    GetDuration(&d);
    const REFERENCE_TIME tStop = m_tStop.load();
    *pStop = tStop == INT64_MAX ? d : tStop;
    return S_OK;
}

HRESULT MGLMediaSplitter::GetCurrentPosition(int64_t* pCurrent) {
    if (pCurrent == nullptr) {
        return E_POINTER;
    }
    *pCurrent = m_tCurrent;
    return S_OK;
}

// Source and target are both in media time, so the value passes through and the two format
// arguments are ignored.
HRESULT MGLMediaSplitter::ConvertTimeFormat(int64_t* pTarget, const GUID*, int64_t Source,
                                            const GUID*) {
    if (pTarget == nullptr) {
        return E_POINTER;
    }
    *pTarget = Source;
    return S_OK;
}

// Moves the stop time, the position or both. A new position stops streaming with a flush and
// starts it again from the target, so sample times count from 0 again.
HRESULT MGLMediaSplitter::SetPositions(int64_t* pCurrent, uint32_t dwCurrentFlags, int64_t* pStop,
                                       uint32_t dwStopFlags) {
    // The lock is recursive, so code called from here may take it again on this thread.
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    const uint32_t currentMode = dwCurrentFlags & AM_SEEKING_PositioningBitsMask;
    const uint32_t stopMode = dwStopFlags & AM_SEEKING_PositioningBitsMask;
    if ((currentMode != 0 && pCurrent == nullptr) || (stopMode != 0 && pStop == nullptr)) {
        return E_POINTER;
    }
    if (stopMode == AM_SEEKING_AbsolutePositioning) {
        // A negative stop time removes the stop.
        m_tStop = *pStop < 0 ? INT64_MAX : *pStop;
    } else if (stopMode == AM_SEEKING_RelativePositioning && m_tStop.load() != INT64_MAX) {
        // A relative move needs a stop time to start from; without one it is ignored.
        m_tStop = m_tStop.load() + *pStop;
    }
    // A change of the stop time alone needs no restart, because DeliverFrame reads m_tStop afresh
    // for each frame.
    if (currentMode == AM_SEEKING_NoPositioning) {
        return S_OK;
    }
    // Any other mode counts as relative to the current position. The result is held at 0 or above,
    // so a step back past the beginning lands on it.
    REFERENCE_TIME target =
        currentMode == AM_SEEKING_AbsolutePositioning ? *pCurrent : m_tCurrent.load() + *pCurrent;
    target = std::max<REFERENCE_TIME>(0, target);
    // Flush, seek, and a new segment from there.
    const bool bStreaming = m_bStreaming;
    StopStreaming();
    m_tSegmentStart = target;
    m_tCurrent = target;
    if (bStreaming || m_state != State_Stopped) {
        StartStreaming();
    }
    return S_OK;
}

// Either pointer may be null if the caller does not want that value.
HRESULT MGLMediaSplitter::GetPositions(int64_t* pCurrent, int64_t* pStop) {
    if (pCurrent != nullptr) {
        GetCurrentPosition(pCurrent);
    }
    if (pStop != nullptr) {
        GetStopPosition(pStop);
    }
    return S_OK;
}

HRESULT MGLMediaSplitter::GetAvailable(int64_t* pEarliest, int64_t* pLatest) {
    if (pEarliest != nullptr) {
        *pEarliest = 0;
    }
    if (pLatest != nullptr) {
        GetDuration(pLatest);
    }
    return S_OK;
}

// Normal speed is the only one; the new segment is announced with rate 1.0 as well.
HRESULT MGLMediaSplitter::SetRate(double dRate) {
    return dRate == 1.0 ? S_OK : E_NOTIMPL;
}

HRESULT MGLMediaSplitter::GetRate(double* pdRate) {
    if (pdRate == nullptr) {
        return E_POINTER;
    }
    *pdRate = 1.0;
    return S_OK;
}

HRESULT MGLMediaSplitter::GetPreroll(int64_t* pllPreroll) {
    if (pllPreroll == nullptr) {
        return E_POINTER;
    }
    *pllPreroll = 0;
    return S_OK;
}

// ========================================================== audio renderer

class MGLAudioRendererFilter::InputPin : public MGLPinBase {
public:
    explicit InputPin(MGLAudioRendererFilter* pFilter)
        : MGLPinBase(pFilter, u"Audio Input pin (rendered)", PINDIR_INPUT), m_pRenderer(pFilter) {}
    // Takes 16-bit PCM that the mixer can play. The block size and byte rate are worked out from
    // the channels and the rate, so what the incoming header says about them has no influence.
    HRESULT CheckMediaType(const AM_MEDIA_TYPE* pmt) override {
        const WAVEFORMATEX* wfx = WaveFormat(pmt);
        if (pmt->majortype != MEDIATYPE_Audio || pmt->subtype != MEDIASUBTYPE_PCM ||
            wfx == nullptr || wfx->wFormatTag != WAVE_FORMAT_PCM || wfx->wBitsPerSample != 16) {
            return VFW_E_TYPE_NOT_ACCEPTED;
        }
        VSLPCMFormat f{};
        f.wFormatTag = 1;
        f.nChannels = wfx->nChannels;
        f.nSamplesPerSec = wfx->nSamplesPerSec;
        f.wBitsPerSample = 16;
        f.nBlockAlign = uint16_t(wfx->nChannels * 2);
        f.nAvgBytesPerSec = f.nSamplesPerSec * f.nBlockAlign;
        return mglIsMixablePCMFormat(f) ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
    }
    // m_mt has passed CheckMediaType at this point, so the format block is there. The same derived
    // values are kept for the player, the queue limit and the clock.
    HRESULT CompleteConnect(IPin*) override {
        const WAVEFORMATEX* wfx = WaveFormat(&m_mt);
        VSLPCMFormat& f = m_pRenderer->m_format;
        f = VSLPCMFormat{};
        f.wFormatTag = 1;
        f.nChannels = wfx->nChannels;
        f.nSamplesPerSec = wfx->nSamplesPerSec;
        f.wBitsPerSample = 16;
        f.nBlockAlign = uint16_t(wfx->nChannels * 2);
        f.nAvgBytesPerSec = f.nSamplesPerSec * f.nBlockAlign;
        return S_OK;
    }
    HRESULT Receive(IMediaSample* pSample) override { return m_pRenderer->Receive(pSample); }
    HRESULT EndOfStream() override {
        m_pRenderer->EndOfStream();
        return S_OK;
    }
    // The pin is marked as flushing before the renderer lets a waiting Receive go.
    HRESULT BeginFlush() override {
        MGLPinBase::BeginFlush();
        m_pRenderer->BeginFlush();
        return S_OK;
    }
    // The reverse of BeginFlush: the renderer's queue is emptied and reset before the pin takes
    // samples again.
    HRESULT EndFlush() override {
        m_pRenderer->EndFlush();
        return MGLPinBase::EndFlush();
    }

private:
    MGLAudioRendererFilter* m_pRenderer;
};

namespace {

// Shared by all audio renderers of the process. It is atomic because the command thread reads it
// while another thread may set it.
std::atomic<MGLAudioRendererFilter::TestHook> g_audioRendererTestHook{nullptr};

void AudioRendererTestPoint(MGLAudioRendererFilter::TestPoint point) {
    // Loaded once into a local, so that a hook removed at this moment cannot turn null between the
    // test and the call.
    if (MGLAudioRendererFilter::TestHook hook = g_audioRendererTestHook.load()) {
        hook(point);
    }
}

}  // namespace

void MGLAudioRendererFilter::SetTestHook(TestHook hook) {
    g_audioRendererTestHook = hook;
}

MGLAudioRendererFilter::MGLAudioRendererFilter()
    : MGLFilterBase(CLSID_MGLAudioRenderer, u"Audio Renderer") {
    m_pInput = new InputPin(this);
    m_pins.push_back(m_pInput);
}

// Lets a waiting Receive go, then ends the command thread before the player is closed, as that
// thread calls the player.
MGLAudioRendererFilter::~MGLAudioRendererFilter() {
    m_bRefuse = true;
    m_cvSpace.notify_all();
    if (m_commandThread.joinable()) {
        // Steps still queued (a renderer never stopped) are dropped, and a
        // play step waiting for the process-wide mutex gives up.
        {
            std::lock_guard<std::mutex> lock(m_commandMutex);
            m_commands.clear();
            m_bStopPending = true;
        }
        // The queue has just been cleared, so Quit is the next command after a step that may still
        // be running.
        Post(Command::Quit);
        m_commandThread.join();
    }
    // Without a listener the player cannot call OnStream on a renderer that is being destroyed.
    m_player.SetListener(nullptr);
    m_player.Close();
}

// Queues a player call for the command thread, which is created with the first one. State changes
// thus return without waiting for the process-wide mutex that a play step needs.
void MGLAudioRendererFilter::Post(Command command) {
    std::lock_guard<std::mutex> lock(m_commandMutex);
    if (!m_commandThread.joinable()) {
        m_commandThread = std::thread([this] { CommandThread(); });
    }
    m_commands.push_back(command);
    m_cvCommand.notify_one();
}

// Runs the commands one after another in the order posted, each with m_commandMutex open, so that
// more can be posted meanwhile.
void MGLAudioRendererFilter::CommandThread() {
    for (;;) {
        Command command;
        {
            std::unique_lock<std::mutex> lock(m_commandMutex);
            m_cvCommand.wait(lock, [this] { return !m_commands.empty(); });
            command = m_commands.front();
            m_commands.pop_front();
            if (command == Command::Quit) {
                return;
            }
            // Set under the same lock as the removal from the queue. StopOutput therefore either
            // finds a command still queued and clears it, or sees it running and waits.
            m_bStepRunning = true;
        }
        AudioRendererTestPoint(TestPoint::BeforeStep);
        switch (command) {
            case Command::Play:
                // A second Play while already started does nothing. On success
                // TakeGlobalMutexForPlay returns with the mutex held, and it is released after the
                // start.
                if (!m_bStarted && TakeGlobalMutexForPlay()) {
                    // The player's start takes another level of the mutex.
                    m_bStarted = m_player.Play(0) == 0;
                    SSystem::g_mutexGlobal->Release();
                    ApplyVolume();
                    // The end of the stream may have been announced before playback began, so it
                    // is checked again now that a playing position exists.
                    CheckComplete();
                }
                break;
            case Command::Pause:
                if (m_bStarted) {
                    m_player.Pause();
                }
                break;
            case Command::Restart:
                // Restart continues a paused player; if the play step did not succeed there is
                // nothing to continue.
                if (m_bStarted && m_player.IsPaused()) {
                    m_player.Restart();
                }
                break;
            case Command::Quit:
                break;
        }
        {
            std::lock_guard<std::mutex> lock(m_commandMutex);
            m_bStepRunning = false;
        }
        // StopOutput may be waiting for the step to finish.
        m_cvStepDone.notify_all();
    }
}

bool MGLAudioRendererFilter::TakeGlobalMutexForPlay() {
    // In waits of 10 ms: a stop waits for this step, and the stopping caller
    // may hold the mutex. A play that a stop overtook is not started.
    for (;;) {
        if (m_bStopPending) {
            return false;
        }
        if (SSystem::g_mutexGlobal->Wait(10) == SSystem::SWAIT_SIGNALED) {
            // Looked at again, because a stop may have come in during the wait; the mutex is then
            // handed back and nothing is started.
            if (!m_bStopPending) {
                return true;
            }
            SSystem::g_mutexGlobal->Release();
            return false;
        }
    }
}

// Brings playback to a halt in a fixed order: drop queued commands, wait for the running one, save
// the clock, stop the player, reset the byte count. Callers clear m_bStartPosted afterwards so
// that the next run posts Play again.
void MGLAudioRendererFilter::StopOutput() {
    {
        std::unique_lock<std::mutex> lock(m_commandMutex);
        m_commands.clear();
        m_bStopPending = true;
        // A step can send an event whose handler stops the renderer on the command thread itself.
        // Waiting there for its own step would not end, so that case goes straight on.
        if (std::this_thread::get_id() != m_commandThread.get_id()) {
            m_cvStepDone.wait(lock, [this] { return !m_bStepRunning; });
        }
    }
    {
        // The clock keeps what was played; it stands still from here.
        std::lock_guard<std::mutex> lock(m_queueMutex);
        // Has to come before m_bStarted is cleared and the player stops, because PlayedTimeLocked
        // gives 0 without a started player. With both done under one lock, GetTime cannot catch
        // the time missing or counted twice.
        m_tClockBase += PlayedTimeLocked();
        m_bStarted = false;
    }
    // Ends the feeding thread too.
    m_player.Stop();
    {
        // Reset after the feeding thread has gone, so that a last OnStream cannot add to the new
        // count.
        std::lock_guard<std::mutex> lock(m_queueMutex);
        m_nWrittenBytes = 0;
    }
    // Lowered last, so that a play step from before the stop cannot slip through.
    m_bStopPending = false;
}

HRESULT MGLAudioRendererFilter::QueryExtraInterface(REFIID riid, void** ppv) {
    if (riid == IID_IReferenceClock) {
        *ppv = static_cast<IReferenceClock*>(this);
        AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

// Opens the player, sets up its ring and registers for OnStream; done once, after which it returns
// at once. False means the sound output could not be opened, and a later call tries again.
bool MGLAudioRendererFilter::PrepareOutput() {
    if (m_bPrepared) {
        return true;
    }
    MGLSoundFormat format;
    format.frequency = m_format.nSamplesPerSec;
    format.channels = m_format.nChannels;
    format.bitsPerSample = 16;
    if (m_player.Open(format) != 0) {
        return false;
    }
    // A ring of about 0.4 s, which rides out a busy machine.
    const uint32_t ring = std::max<uint32_t>(4096, m_format.nAvgBytesPerSec / 5 * 2);
    if (m_player.PrepareStream(ring) != 0) {
        return false;
    }
    m_player.SetListener(this);
    // A quarter of a second, 44,100 bytes at 44,100 Hz stereo, held in addition to the ring.
    // Receive waits when this much is queued.
    m_nQueueLimit = std::max<size_t>(m_format.nAvgBytesPerSec / 4, 16384);
    m_bPrepared = true;
    // Volume and balance may have been set before there was a buffer to apply them to.
    ApplyVolume();
    return true;
}

// Coming from stopped it clears the leftovers of the last run and lets Receive accept data again;
// coming from running it posts a pause.
HRESULT MGLAudioRendererFilter::OnPause() {
    if (m_state == State_Stopped) {
        std::lock_guard<std::mutex> lock(m_queueMutex);
        m_queue.clear();
        m_bEndOfStream = false;
        m_bCompleteSent = false;
        m_bRefuse = false;
        // An unconnected renderer succeeds, so that it does not keep the rest of the graph from
        // pausing.
        if (!m_pInput->IsConnected()) {
            return S_OK;
        }
    }
    if (m_state == State_Running && m_bStartPosted) {
        Post(Command::Pause);
    }
    // Fails only if there is a connection but no sound output.
    return PrepareOutput() || !m_pInput->IsConnected() ? S_OK : E_FAIL;
}

// The first run after a stop or a flush posts Play, a run after a pause posts Restart. A missing
// sound output is no error here.
HRESULT MGLAudioRendererFilter::OnRun(REFERENCE_TIME) {
    if (!m_pInput->IsConnected() || !PrepareOutput()) {
        return S_OK;
    }
    Post(m_bStartPosted ? Command::Restart : Command::Play);
    m_bStartPosted = true;
    return S_OK;
}

HRESULT MGLAudioRendererFilter::OnStop() {
    {
        std::lock_guard<std::mutex> lock(m_queueMutex);
        // Raised before the wake-up below, so that a Receive waiting for room sees it and returns
        // S_FALSE instead of queuing more.
        m_bRefuse = true;
        m_queue.clear();
    }
    m_cvSpace.notify_all();
    if (m_bStartPosted) {
        StopOutput();
        m_bStartPosted = false;
    }
    return S_OK;
}

// The same steps as OnStop, while the filter keeps its state. With m_bStartPosted cleared, either
// EndFlush or the next OnRun posts Play.
void MGLAudioRendererFilter::BeginFlush() {
    {
        std::lock_guard<std::mutex> lock(m_queueMutex);
        m_bRefuse = true;
        m_queue.clear();
    }
    m_cvSpace.notify_all();
    // The old segment stops sounding before the new one arrives.
    if (m_bStartPosted) {
        StopOutput();
        m_bStartPosted = false;
    }
}

void MGLAudioRendererFilter::EndFlush() {
    {
        std::lock_guard<std::mutex> lock(m_queueMutex);
        m_queue.clear();
        m_bEndOfStream = false;
        m_bCompleteSent = false;
        // In a stopped filter samples stay refused; OnPause opens it again.
        m_bRefuse = m_state == State_Stopped;
    }
    // A running filter starts its output again by itself, as no OnRun will follow. A paused one
    // waits for OnRun.
    if (m_state == State_Running && m_bPrepared) {
        Post(Command::Play);
        m_bStartPosted = true;
    }
}

// Copies the sample into the byte queue and waits while the queue is full, which is how playback
// slows the splitter down. S_FALSE means stopped or flushing.
HRESULT MGLAudioRendererFilter::Receive(IMediaSample* pSample) {
    uint8_t* pData = nullptr;
    if (pSample == nullptr || FAILED(pSample->GetPointer(&pData))) {
        return E_POINTER;
    }
    const LONG n = pSample->GetActualDataLength();
    std::unique_lock<std::mutex> lock(m_queueMutex);
    if (m_bRefuse) {
        return S_FALSE;
    }
    // Waits while a quarter of a second is queued (as a renderer holds its
    // samples while paused).
    m_cvSpace.wait(lock, [&] { return m_bRefuse || m_queue.size() < m_nQueueLimit; });
    if (m_bRefuse) {
        return S_FALSE;
    }
    m_queue.insert(m_queue.end(), pData, pData + n);
    return S_OK;
}

void MGLAudioRendererFilter::EndOfStream() {
    {
        std::lock_guard<std::mutex> lock(m_queueMutex);
        if (m_bRefuse) {
            return;
        }
        m_bEndOfStream = true;
    }
    // If everything has already been played or nothing came at all, this call reports the end
    // without waiting for the next OnStream.
    CheckComplete();
}

// Called by the player when it wants data. Moves queued bytes into its ring until the queue is
// empty or the ring is full, then wakes a waiting Receive.
void MGLAudioRendererFilter::OnStream(MGLSoundPlayerInterface* pPlayer) {
    {
        std::lock_guard<std::mutex> lock(m_queueMutex);
        while (!m_queue.empty()) {
            // The deque's first contiguous run.
            uint8_t chunk[8192];
            // Whole blocks only: with 12-byte blocks 8192 is cut to 8184, so that a sample frame
            // is not split between two writes.
            const size_t n = std::min<size_t>(
                sizeof chunk / m_format.nBlockAlign * m_format.nBlockAlign, m_queue.size());
            std::copy(m_queue.begin(), m_queue.begin() + ptrdiff_t(n), chunk);
            const uint32_t taken = pPlayer->Write(chunk, uint32_t(n));
            // Just what the player took is removed; the rest stays at the front for the next call.
            m_queue.erase(m_queue.begin(), m_queue.begin() + taken);
            m_nWrittenBytes += taken;
            if (taken < n) {
                break;
            }
        }
    }
    m_cvSpace.notify_all();
    // Once the queue is empty, these repeated calls are what notices that the playing position has
    // reached the end.
    CheckComplete();
}

// Reports the end when the stream has ended, the queue is empty and the player has played what was
// written. With 176,400 bytes in 4-byte blocks that is position 44,100. Without a started player
// the position counts as 0, so it completes only if nothing was written.
void MGLAudioRendererFilter::CheckComplete() {
    bool bNotify = false;
    {
        std::lock_guard<std::mutex> lock(m_queueMutex);
        if (m_bEndOfStream && !m_bCompleteSent && m_queue.empty()) {
            const uint64_t nPlayed =
                m_bStarted ? uint64_t(std::max<int64_t>(0, m_player.GetPlayingPosition())) : 0;
            const uint64_t nWritten = m_nWrittenBytes / std::max<uint16_t>(1, m_format.nBlockAlign);
            if (nPlayed >= nWritten) {
                // Marked under the lock, so that two threads arriving together send one event
                // between them.
                m_bCompleteSent = true;
                bNotify = true;
            }
        }
    }
    // Sent after the lock is released, because the receiver of the event may call back into the
    // renderer.
    if (bNotify) {
        SendEvent(EC_COMPLETE);
    }
}

void MGLAudioRendererFilter::SendEvent(LONG nCode) {
    // Held during Notify, so that JoinFilterGraph cannot finish taking the sink away while it is
    // in use.
    std::lock_guard<std::mutex> lock(m_sinkMutex);
    if (m_pSink != nullptr) {
        m_pSink->Notify(nCode, S_OK, reinterpret_cast<LONG_PTR>(static_cast<IBaseFilter*>(this)));
        AudioRendererTestPoint(TestPoint::AfterEvent);
    }
}

// A null graph clears the sink. The exchange waits for an event being sent, after which the old
// sink is no longer used.
HRESULT MGLAudioRendererFilter::JoinFilterGraph(IFilterGraph* pGraph, const char16_t* pName) {
    IMediaEventSink* pSink = nullptr;
    if (pGraph != nullptr &&
        SUCCEEDED(pGraph->QueryInterface(IID_IMediaEventSink, reinterpret_cast<void**>(&pSink))) &&
        pSink != nullptr) {
        pSink->Release();  // used without a reference, as the graph holds us
    }
    {
        std::lock_guard<std::mutex> lock(m_sinkMutex);
        m_pSink = pSink;
    }
    return MGLFilterBase::JoinFilterGraph(pGraph, pName);
}

REFERENCE_TIME MGLAudioRendererFilter::PlayedTime() {
    std::lock_guard<std::mutex> lock(m_queueMutex);
    return PlayedTimeLocked();
}

// Playing time since the current start, in ticks. The caller holds m_queueMutex, which also guards
// the byte count; PlayedTime is the form that takes the lock.
REFERENCE_TIME MGLAudioRendererFilter::PlayedTimeLocked() {
    if (!m_bStarted || m_format.nSamplesPerSec == 0) {
        return 0;
    }
    const uint64_t nWritten = m_nWrittenBytes / std::max<uint16_t>(1, m_format.nBlockAlign);
    // The position is kept between 0 and what was written, so that the clock does not run on if
    // the player reports more than it was given.
    const uint64_t nPlayed =
        std::min<uint64_t>(uint64_t(std::max<int64_t>(0, m_player.GetPlayingPosition())), nWritten);
    // 22,050 blocks at 44,100 Hz give 5,000,000 ticks, half a second.
    return REFERENCE_TIME(nPlayed * uint64_t(kGraphUnits) / m_format.nSamplesPerSec);
}

// The sum of earlier playback, saved by StopOutput, and the present one. The clock therefore
// carries on from its old value after a stop or a seek and does not fall back to 0.
HRESULT MGLAudioRendererFilter::GetTime(REFERENCE_TIME* pTime) {
    if (pTime == nullptr) {
        return E_POINTER;
    }
    std::lock_guard<std::mutex> lock(m_queueMutex);
    *pTime = m_tClockBase + PlayedTimeLocked();
    return S_OK;
}

// The clock offers no timed notifications; a user of it has to read GetTime repeatedly, as this
// and the next two calls refuse.
HRESULT MGLAudioRendererFilter::AdviseTime(REFERENCE_TIME, REFERENCE_TIME, uintptr_t, uintptr_t*) {
    return E_NOTIMPL;
}
HRESULT MGLAudioRendererFilter::AdvisePeriodic(REFERENCE_TIME, REFERENCE_TIME, uintptr_t,
                                               uintptr_t*) {
    return E_NOTIMPL;
}
HRESULT MGLAudioRendererFilter::Unadvise(uintptr_t) {
    return E_NOTIMPL;
}

// Held to DirectShow's range in hundredths of a decibel, from -10,000 for silence to 0 for full
// volume. The value is kept, so it may be set before playback.
void MGLAudioRendererFilter::SetVolume(LONG nVolume) {
    m_nVolume = std::clamp<LONG>(nVolume, -10000, 0);
    ApplyVolume();
}

void MGLAudioRendererFilter::SetBalance(LONG nBalance) {
    m_nBalance = std::clamp<LONG>(nBalance, -10000, 10000);
    ApplyVolume();
}

// Before the player has a buffer this does nothing; PrepareOutput and the play step call it again.
void MGLAudioRendererFilter::ApplyVolume() {
    if (MGLMixerBuffer* pBuffer = m_player.GetBuffer()) {
        pBuffer->SetVolume(m_nVolume);
        pBuffer->SetPan(m_nBalance);
    }
}

// ========================================================== video renderer

class MGLVideoRendererFilter::InputPin : public MGLPinBase {
public:
    explicit InputPin(MGLVideoRendererFilter* pFilter)
        : MGLPinBase(pFilter, u"Input", PINDIR_INPUT), m_pRenderer(pFilter) {}
    // Takes YUY2 or RGB32 with a width from 1 to 8192. The height may be negative, which means top
    // row first, but not 0 and not beyond 8192 either way.
    HRESULT CheckMediaType(const AM_MEDIA_TYPE* pmt) override {
        const VIDEOINFOHEADER* vih = VideoInfo(pmt);
        if (pmt->majortype != MEDIATYPE_Video || vih == nullptr ||
            (pmt->subtype != MEDIASUBTYPE_YUY2 && pmt->subtype != MEDIASUBTYPE_RGB32)) {
            return VFW_E_TYPE_NOT_ACCEPTED;
        }
        const int64_t w = vih->bmiHeader.biWidth, h = vih->bmiHeader.biHeight;
        return w > 0 && w <= 8192 && h != 0 && h >= -8192 && h <= 8192 ? S_OK
                                                                       : VFW_E_TYPE_NOT_ACCEPTED;
    }
    // Takes over the size and timing of the agreed type and sets up the conversion to RGB.
    HRESULT CompleteConnect(IPin*) override {
        const VIDEOINFOHEADER* vih = VideoInfo(&m_mt);
        m_pRenderer->m_nWidth = vih->bmiHeader.biWidth;
        m_pRenderer->m_nHeight = std::abs(vih->bmiHeader.biHeight);
        m_pRenderer->m_tFrame = vih->AvgTimePerFrame;
        std::lock_guard<std::mutex> lock(m_pRenderer->m_mutex);
        // If the converter refuses the type, the connection still stands and samples are timed and
        // kept, but ShowFrameLocked shows none.
        m_pRenderer->m_bFormat = mglDSRenderSetMediaType(&m_mt, &m_pRenderer->m_format) == 0;
        // The right and bottom members hold a width and a height, not edges. A width of 0 means
        // none was set yet, so the window takes the picture's size; one chosen by the user is
        // kept.
        if (m_pRenderer->m_window.right == 0) {
            m_pRenderer->m_window.right = m_pRenderer->m_nWidth;
            m_pRenderer->m_window.bottom = m_pRenderer->m_nHeight;
            m_pRenderer->ApplyWindowLocked();
        }
        return S_OK;
    }
    HRESULT Receive(IMediaSample* pSample) override { return m_pRenderer->Receive(pSample); }
    // Comes in the same order as the samples, so the pictures before it have been through Receive.
    // It is ignored while flushing or stopped, since that run is being given up.
    HRESULT EndOfStream() override {
        if (!IsFlushing() && m_pRenderer->GetFilterState() != State_Stopped) {
            m_pRenderer->NotifyEvent(
                EC_COMPLETE, S_OK,
                reinterpret_cast<LONG_PTR>(static_cast<IBaseFilter*>(m_pRenderer)));
        }
        return S_OK;
    }
    HRESULT BeginFlush() override {
        MGLPinBase::BeginFlush();
        // Taking the lock orders the flag before a stream thread's next look
        // at it, so the wake-up below cannot fall between look and sleep.
        { std::lock_guard<std::mutex> lock(m_pRenderer->m_mutex); }
        m_pRenderer->m_cv.notify_all();
        return S_OK;
    }

private:
    MGLVideoRendererFilter* m_pRenderer;
};

MGLVideoRendererFilter::MGLVideoRendererFilter()
    : MGLFilterBase(CLSID_MGLVideoRenderer, u"Video Renderer") {
    m_pInput = new InputPin(this);
    m_pins.push_back(m_pInput);
}

MGLVideoRendererFilter::~MGLVideoRendererFilter() {
    m_videoWindow.Destroy();
}

// m_streamState is a copy of the state under m_mutex, which lets Receive test it together with its
// waits. The wake-up makes a held picture return S_FALSE.
HRESULT MGLVideoRendererFilter::OnStop() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_streamState = State_Stopped;
    }
    m_cv.notify_all();
    return S_OK;
}

// No wake-up is needed here: a Receive waiting for its time looks at the state again within 5 ms.
// With auto-show on and an owner set, the window appears now, ready for the first picture.
HRESULT MGLVideoRendererFilter::OnPause() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_streamState = State_Paused;
    if (m_bAutoShow != OAFALSE && m_bVisible == OAFALSE && m_hOwner != 0) {
        m_bVisible = OATRUE;
        ApplyWindowLocked();
    }
    return S_OK;
}

HRESULT MGLVideoRendererFilter::OnRun(REFERENCE_TIME) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_streamState = State_Running;
        if (m_bAutoShow != OAFALSE && m_bVisible == OAFALSE && m_hOwner != 0) {
            m_bVisible = OATRUE;
            ApplyWindowLocked();
        }
    }
    // Frees a Receive that was held by the pause.
    m_cv.notify_all();
    return S_OK;
}

namespace {

// Converts UTF-16 to UTF-8 for the window title. The pair D83D DE00 becomes U+1F600 and comes out
// as F0 9F 98 80; half a pair is replaced by U+FFFD.
std::string VrUtf8(const std::u16string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        uint32_t c = text[i];
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] < 0xE000) {
            // The increment of i skips the low half, so that the loop does not meet it again as an
            // unpaired one.
            c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
        } else if (c >= 0xD800 && c < 0xE000) {
            c = 0xFFFD;  // an unpaired surrogate
        }
        if (c < 0x80) {
            out += char(c);
        } else if (c < 0x800) {
            out += char(0xC0 | (c >> 6));
            out += char(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += char(0xE0 | (c >> 12));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        } else {
            out += char(0xF0 | (c >> 18));
            out += char(0x80 | ((c >> 12) & 0x3F));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        }
    }
    return out;
}

}  // namespace

// Rebuilds the complete placement from the stored settings, so callers change a field and then
// call this. m_mutex must be held.
void MGLVideoRendererFilter::ApplyWindowLocked() {
    MGLVideoWindowPlacement placement;
    placement.owner = reinterpret_cast<void*>(m_hOwner);
    placement.drain = reinterpret_cast<void*>(m_hDrain);
    placement.title = VrUtf8(m_strCaption);
    placement.window = {m_window.left, m_window.top, m_window.right, m_window.bottom};
    placement.source = {m_source.left, m_source.top, m_source.right, m_source.bottom};
    placement.destination = {m_destination.left, m_destination.top, m_destination.right,
                             m_destination.bottom};
    placement.visible = m_bVisible != OAFALSE;
    m_videoWindow.Apply(placement);
    // The window may have just become visible, so a picture that was put off is converted now.
    if (m_bFramePending) {
        ShowFrameLocked();
    }
}

// Converts the stored sample to RGB and hands it to the window; m_mutex must be held. While the
// window is hidden the conversion is put off, which saves its cost.
void MGLVideoRendererFilter::ShowFrameLocked() {
    if (m_frame.empty() || !m_bFormat) {
        return;
    }
    if (!m_videoWindow.IsShowing()) {
        m_bFramePending = true;  // converted when the window shows
        return;
    }
    m_bFramePending = false;
    const int32_t width = m_format.Width(), height = m_format.Height();
    // The buffer is a member, so pictures of the same size reuse its memory.
    m_pixels.resize(size_t(width) * size_t(height));
    MGLImageBuffer picture;
    mglInitEmptyImageBuffer(&picture);
    picture.format = formatRGB;
    picture.depth = 32;
    picture.width = width;
    picture.height = height;
    // Both pitches are in bytes, 4 for a pixel and 4 * width for a row, with no padding between
    // rows.
    picture.pitchPixel = 4;
    picture.pitchLine = width * 4;
    picture.pImage = reinterpret_cast<uint8_t*>(m_pixels.data());
    // A sample too short for the picture is not shown.
    if (mglDSRenderConvertSample(m_format, m_frame.data(), int32_t(m_frame.size()), &picture) ==
        S_OK) {
        m_videoWindow.SetPicture(m_pixels.data(), width, height);
    }
}

// Holds the caller until the picture is due and then shows it. For the splitter the caller is the
// queue thread, so this wait delays neither sound nor decoding. S_FALSE means the picture was
// dropped for a flush or a stop.
HRESULT MGLVideoRendererFilter::Receive(IMediaSample* pSample) {
    REFERENCE_TIME tStart = 0, tEnd = 0;
    const bool bTimed = SUCCEEDED(pSample->GetTime(&tStart, &tEnd));
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_pInput->IsFlushing() || m_streamState == State_Stopped) {
        return S_FALSE;
    }
    // Paused: the first picture is shown and the stream waits. Running:
    // each picture waits for its time on the clock.
    if (m_streamState == State_Paused && m_nShown > 0) {
        m_cv.wait(lock, [&] { return m_streamState != State_Paused || m_pInput->IsFlushing(); });
    }
    while (bTimed && m_streamState == State_Running && !m_pInput->IsFlushing()) {
        // The clock is read without the lock: it takes the filter's lock,
        // which a state change holds while it takes this one.
        lock.unlock();
        const REFERENCE_TIME now = ClockTime();
        lock.lock();
        // The state may have changed while the lock was open. Going round again tests it: after a
        // pause the loop ends and this picture is shown.
        if (m_streamState != State_Running) {
            continue;
        }
        // A negative time means there is no clock to wait for, so the picture is shown at once.
        // Otherwise it is due when the time since the start of the run reaches tStart.
        if (now < 0 || now - m_tStart >= tStart) {
            break;
        }
        // Sleeps at most 50,000 ticks, or 5 ms, at a time, because the clock may not keep pace
        // with the system's. A picture due in 200,000 ticks is looked at about four times.
        // Dividing by 10 turns ticks into microseconds.
        const REFERENCE_TIME wait = std::min<REFERENCE_TIME>(tStart - (now - m_tStart), 50000);
        m_cv.wait_for(lock, std::chrono::microseconds(wait / 10));
    }
    // The waits above also end for a flush or a stop, and the picture is then no longer wanted.
    if (m_pInput->IsFlushing() || m_streamState == State_Stopped) {
        return S_FALSE;
    }
    uint8_t* pData = nullptr;
    pSample->GetPointer(&pData);
    // Copied, so that the buffer can go back to the splitter. The copy also serves GetCurrentImage
    // and a window that is shown later.
    m_frame.assign(pData, pData + pSample->GetActualDataLength());
    ++m_nShown;
    ShowFrameLocked();
    return S_OK;
}

HRESULT MGLVideoRendererFilter::QueryExtraInterface(REFIID riid, void** ppv) {
    if (riid == IID_IVideoWindow) {
        *ppv = static_cast<IVideoWindow*>(this);
    } else if (riid == IID_IBasicVideo) {
        *ppv = static_cast<IBasicVideo*>(this);
    } else {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
}

// The setters and getters below come from these macros. This one stores the value and leaves the
// window alone; MGL_VR_WINDOW_PROPERTY is the one that applies it.
#define MGL_VR_PUT(Name, field)                              \
    HRESULT MGLVideoRendererFilter::put_##Name(LONG value) { \
        std::lock_guard<std::mutex> lock(m_mutex);           \
        field = value;                                       \
        return S_OK;                                         \
    }
// The pointer is tested before the lock is taken, and the value is read under it.
#define MGL_VR_GET(Name, field)                                \
    HRESULT MGLVideoRendererFilter::get_##Name(LONG* pValue) { \
        if (pValue == nullptr)                                 \
            return E_POINTER;                                  \
        std::lock_guard<std::mutex> lock(m_mutex);             \
        *pValue = field;                                       \
        return S_OK;                                           \
    }
#define MGL_VR_PROPERTY(Name, field) MGL_VR_PUT(Name, field) MGL_VR_GET(Name, field)
// A setting of the window or of the picture's place in it.
#define MGL_VR_WINDOW_PROPERTY(Name, field)                  \
    HRESULT MGLVideoRendererFilter::put_##Name(LONG value) { \
        std::lock_guard<std::mutex> lock(m_mutex);           \
        field = value;                                       \
        ApplyWindowLocked();                                 \
        return S_OK;                                         \
    }                                                        \
    MGL_VR_GET(Name, field)

// WS_VISIBLE in a style shows the window; get_WindowStyle tells whether it
// is shown.
constexpr LONG kVrStyleVisible = 0x10000000;

// The visible bit is kept in m_bVisible and not in m_nStyle, so that there is one place for it. A
// style without the bit does not hide the window.
HRESULT MGLVideoRendererFilter::put_WindowStyle(LONG value) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_nStyle = value & ~kVrStyleVisible;
    if ((value & kVrStyleVisible) != 0) {
        m_bVisible = OATRUE;
    }
    ApplyWindowLocked();
    return S_OK;
}

HRESULT MGLVideoRendererFilter::get_WindowStyle(LONG* pValue) {
    if (pValue == nullptr) {
        return E_POINTER;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    *pValue = m_nStyle | (m_bVisible != OAFALSE ? kVrStyleVisible : 0);
    return S_OK;
}

// 0 (hide) hides the window; the show commands show it.
HRESULT MGLVideoRendererFilter::put_WindowState(LONG value) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_nWindowState = value;
    // 0 hides and 1, 5 and 9 show; other values are stored and leave the visibility as it is.
    if (value == 0) {
        m_bVisible = OAFALSE;
    } else if (value == 1 || value == 5 || value == 9) {
        m_bVisible = OATRUE;
    }
    ApplyWindowLocked();
    return S_OK;
}
MGL_VR_GET(WindowState, m_nWindowState)

MGL_VR_PROPERTY(WindowStyleEx, m_nStyleEx)
MGL_VR_PROPERTY(BackgroundPalette, m_nBackgroundPalette)
MGL_VR_WINDOW_PROPERTY(Left, m_window.left)
MGL_VR_WINDOW_PROPERTY(Top, m_window.top)
MGL_VR_WINDOW_PROPERTY(Width, m_window.right)
MGL_VR_WINDOW_PROPERTY(Height, m_window.bottom)
MGL_VR_PROPERTY(BorderColor, m_nBorderColor)
MGL_VR_WINDOW_PROPERTY(SourceLeft, m_source.left)
MGL_VR_WINDOW_PROPERTY(SourceTop, m_source.top)
MGL_VR_WINDOW_PROPERTY(SourceWidth, m_source.right)
MGL_VR_WINDOW_PROPERTY(SourceHeight, m_source.bottom)
MGL_VR_WINDOW_PROPERTY(DestinationLeft, m_destination.left)
MGL_VR_WINDOW_PROPERTY(DestinationTop, m_destination.top)
MGL_VR_WINDOW_PROPERTY(DestinationWidth, m_destination.right)
MGL_VR_WINDOW_PROPERTY(DestinationHeight, m_destination.bottom)
MGL_VR_GET(VideoWidth, m_nWidth)
MGL_VR_GET(VideoHeight, m_nHeight)

HRESULT MGLVideoRendererFilter::put_AutoShow(LONG value) {
    // Any value but 0 counts as true. The setting does not show the window itself; OnPause and
    // OnRun act on it.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bAutoShow = value != 0 ? OATRUE : OAFALSE;
    return S_OK;
}
MGL_VR_GET(AutoShow, m_bAutoShow)

HRESULT MGLVideoRendererFilter::put_Visible(LONG value) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bVisible = value != 0 ? OATRUE : OAFALSE;
    ApplyWindowLocked();
    return S_OK;
}
MGL_VR_GET(Visible, m_bVisible)

HRESULT MGLVideoRendererFilter::put_Caption(const char16_t* strCaption) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // A null caption is taken as an empty one, since a std::u16string cannot be built from a null
    // pointer.
    m_strCaption = strCaption != nullptr ? strCaption : u"";
    ApplyWindowLocked();
    return S_OK;
}

// Returns a copy from CoTaskMemAlloc that the caller frees with CoTaskMemFree.
HRESULT MGLVideoRendererFilter::get_Caption(char16_t** strCaption) {
    if (strCaption == nullptr) {
        return E_POINTER;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    // One element more than the text, for the closing zero.
    auto* p = static_cast<char16_t*>(CoTaskMemAlloc((m_strCaption.size() + 1) * sizeof(char16_t)));
    if (p == nullptr) {
        return E_OUTOFMEMORY;
    }
    std::copy(m_strCaption.begin(), m_strCaption.end(), p);
    p[m_strCaption.size()] = 0;
    *strCaption = p;
    return S_OK;
}

HRESULT MGLVideoRendererFilter::put_Owner(OAHWND Owner) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // An owner of 0 also keeps auto-show from taking effect, as OnPause and OnRun ask for one.
    m_hOwner = Owner;
    ApplyWindowLocked();
    return S_OK;
}

HRESULT MGLVideoRendererFilter::get_Owner(OAHWND* Owner) {
    if (Owner == nullptr) {
        return E_POINTER;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    *Owner = m_hOwner;
    return S_OK;
}

HRESULT MGLVideoRendererFilter::put_MessageDrain(OAHWND Drain) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_hDrain = Drain;
    ApplyWindowLocked();
    return S_OK;
}

HRESULT MGLVideoRendererFilter::get_MessageDrain(OAHWND* Drain) {
    if (Drain == nullptr) {
        return E_POINTER;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    *Drain = m_hDrain;
    return S_OK;
}

HRESULT MGLVideoRendererFilter::get_FullScreenMode(LONG* FullScreenMode) {
    if (FullScreenMode == nullptr) {
        return E_POINTER;
    }
    *FullScreenMode = OAFALSE;
    return S_OK;
}

// Turning full screen off is accepted, since it is the state reported above; turning it on is
// refused.
HRESULT MGLVideoRendererFilter::put_FullScreenMode(LONG FullScreenMode) {
    return FullScreenMode == OAFALSE ? S_OK : E_NOTIMPL;
}

HRESULT MGLVideoRendererFilter::SetWindowForeground(LONG) {
    return S_OK;
}

HRESULT MGLVideoRendererFilter::NotifyOwnerMessage(OAHWND, LONG, LONG_PTR, LONG_PTR) {
    return S_OK;
}

// Sets all four values under one lock and applies them once, where separate setters would move the
// window four times.
HRESULT MGLVideoRendererFilter::SetWindowPosition(LONG Left, LONG Top, LONG Width, LONG Height) {
    if (Width < 0 || Height < 0) {
        return E_INVALIDARG;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    // Width and height go into right and bottom unchanged: 10, 20, 320, 240 is stored with right
    // 320, not 330.
    m_window = RECT{Left, Top, Width, Height};
    ApplyWindowLocked();
    return S_OK;
}

HRESULT MGLVideoRendererFilter::GetWindowPosition(LONG* pLeft, LONG* pTop, LONG* pWidth,
                                                  LONG* pHeight) {
    if (pLeft == nullptr || pTop == nullptr || pWidth == nullptr || pHeight == nullptr) {
        return E_POINTER;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    *pLeft = m_window.left;
    *pTop = m_window.top;
    *pWidth = m_window.right;
    *pHeight = m_window.bottom;
    return S_OK;
}

// The smallest and the largest ideal size are both the size of the video itself.
HRESULT MGLVideoRendererFilter::GetMinIdealImageSize(LONG* pWidth, LONG* pHeight) {
    return GetVideoSize(pWidth, pHeight);
}

HRESULT MGLVideoRendererFilter::GetMaxIdealImageSize(LONG* pWidth, LONG* pHeight) {
    return GetVideoSize(pWidth, pHeight);
}

// There is no minimized or maximized state with a place of its own, so the present position is
// given.
HRESULT MGLVideoRendererFilter::GetRestorePosition(LONG* pLeft, LONG* pTop, LONG* pWidth,
                                                   LONG* pHeight) {
    return GetWindowPosition(pLeft, pTop, pWidth, pHeight);
}

HRESULT MGLVideoRendererFilter::HideCursor(LONG value) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Remembered for IsCursorHidden; the window is not told.
    m_bCursorHidden = value != 0 ? OATRUE : OAFALSE;
    return S_OK;
}

HRESULT MGLVideoRendererFilter::IsCursorHidden(LONG* CursorHidden) {
    if (CursorHidden == nullptr) {
        return E_POINTER;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    *CursorHidden = m_bCursorHidden;
    return S_OK;
}

HRESULT MGLVideoRendererFilter::get_AvgTimePerFrame(REFTIME* pAvgTimePerFrame) {
    if (pAvgTimePerFrame == nullptr) {
        return E_POINTER;
    }
    if (!m_pInput->IsConnected()) {
        return VFW_E_NOT_CONNECTED;
    }
    *pAvgTimePerFrame = double(m_tFrame) / 10000000.0;
    return S_OK;
}

HRESULT MGLVideoRendererFilter::get_BitRate(LONG* pBitRate) {
    if (pBitRate == nullptr) {
        return E_POINTER;
    }
    *pBitRate = 0;
    return S_OK;
}

HRESULT MGLVideoRendererFilter::get_BitErrorRate(LONG* pBitErrorRate) {
    return get_BitRate(pBitErrorRate);
}

// The part must have an area and lie inside the picture. With a width of 320, left 300 and width
// 40 end at 340 and are refused.
HRESULT MGLVideoRendererFilter::SetSourcePosition(LONG Left, LONG Top, LONG Width, LONG Height) {
    if (Left < 0 || Top < 0 || Width <= 0 || Height <= 0 || Left + Width > m_nWidth ||
        Top + Height > m_nHeight) {
        return E_INVALIDARG;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_source = RECT{Left, Top, Width, Height};
    ApplyWindowLocked();
    return S_OK;
}

HRESULT MGLVideoRendererFilter::GetSourcePosition(LONG* pLeft, LONG* pTop, LONG* pWidth,
                                                  LONG* pHeight) {
    if (pLeft == nullptr || pTop == nullptr || pWidth == nullptr || pHeight == nullptr) {
        return E_POINTER;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    // A stored width of 0 marks the default, which the setter above cannot produce as it demands a
    // positive width. The whole picture is then reported.
    const bool bDefault = m_source.right == 0;
    *pLeft = bDefault ? 0 : m_source.left;
    *pTop = bDefault ? 0 : m_source.top;
    *pWidth = bDefault ? m_nWidth : m_source.right;
    *pHeight = bDefault ? m_nHeight : m_source.bottom;
    return S_OK;
}

HRESULT MGLVideoRendererFilter::SetDefaultSourcePosition() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_source = RECT{0, 0, 0, 0};
    ApplyWindowLocked();
    return S_OK;
}

// Needs an area, but may lie partly or wholly outside the window, as neither position is checked.
HRESULT MGLVideoRendererFilter::SetDestinationPosition(LONG Left, LONG Top, LONG Width,
                                                       LONG Height) {
    if (Width <= 0 || Height <= 0) {
        return E_INVALIDARG;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_destination = RECT{Left, Top, Width, Height};
    ApplyWindowLocked();
    return S_OK;
}

HRESULT MGLVideoRendererFilter::GetDestinationPosition(LONG* pLeft, LONG* pTop, LONG* pWidth,
                                                       LONG* pHeight) {
    if (pLeft == nullptr || pTop == nullptr || pWidth == nullptr || pHeight == nullptr) {
        return E_POINTER;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    // By default the picture fills the window, so the window's present size is reported with its
    // origin at 0, 0.
    const bool bDefault = m_destination.right == 0;
    *pLeft = bDefault ? 0 : m_destination.left;
    *pTop = bDefault ? 0 : m_destination.top;
    *pWidth = bDefault ? m_window.right : m_destination.right;
    *pHeight = bDefault ? m_window.bottom : m_destination.bottom;
    return S_OK;
}

HRESULT MGLVideoRendererFilter::SetDefaultDestinationPosition() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_destination = RECT{0, 0, 0, 0};
    ApplyWindowLocked();
    return S_OK;
}

// The size comes from the connected type, so there is none to give without a connection.
HRESULT MGLVideoRendererFilter::GetVideoSize(LONG* pWidth, LONG* pHeight) {
    if (pWidth == nullptr || pHeight == nullptr) {
        return E_POINTER;
    }
    if (!m_pInput->IsConnected()) {
        return VFW_E_NOT_CONNECTED;
    }
    *pWidth = m_nWidth;
    *pHeight = m_nHeight;
    return S_OK;
}

HRESULT MGLVideoRendererFilter::GetVideoPaletteEntries(LONG, LONG, LONG*, LONG*) {
    return VFW_E_NO_PALETTE_AVAILABLE;
}

// Called first with a null image to learn the size, then with a buffer of that size. What comes
// back is a BITMAPINFOHEADER and the last sample as received, not converted to RGB.
HRESULT MGLVideoRendererFilter::GetCurrentImage(LONG* pBufferSize, LONG* pDIBImage) {
    if (pBufferSize == nullptr) {
        return E_POINTER;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    // For 320x240 in RGB32 that is 40 + 307,200 = 307,240 bytes.
    const LONG needed = LONG(sizeof(BITMAPINFOHEADER) + m_frame.size());
    if (pDIBImage == nullptr) {
        *pBufferSize = needed;
        return S_OK;
    }
    // No picture has arrived yet, although the size request above succeeds even then, with the
    // header's size alone.
    if (m_frame.empty()) {
        return E_UNEXPECTED;
    }
    if (*pBufferSize < needed) {
        return E_OUTOFMEMORY;
    }
    const AM_MEDIA_TYPE& mt = m_pInput->GetConnectionType();
    BITMAPINFOHEADER header{};
    if (mt.pbFormat != nullptr && mt.cbFormat >= sizeof(VIDEOINFOHEADER)) {
        // The header of the connected type tells the caller whether the bytes are YUY2 or RGB32
        // and in which direction the rows run.
        header = reinterpret_cast<const VIDEOINFOHEADER*>(mt.pbFormat)->bmiHeader;
    }
    std::memcpy(pDIBImage, &header, sizeof header);
    std::memcpy(reinterpret_cast<uint8_t*>(pDIBImage) + sizeof header, m_frame.data(),
                m_frame.size());
    *pBufferSize = needed;
    return S_OK;
}

HRESULT MGLVideoRendererFilter::IsUsingDefaultSource() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_source.right == 0 ? S_OK : S_FALSE;
}

HRESULT MGLVideoRendererFilter::IsUsingDefaultDestination() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_destination.right == 0 ? S_OK : S_FALSE;
}

// Returned by value, so that the caller can use it while Receive replaces the stored one.
std::vector<uint8_t> MGLVideoRendererFilter::GetLastFrame() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_frame;
}

// =========================================================== null renderer

class MGLNullRendererFilter::InputPin : public MGLPinBase {
public:
    explicit InputPin(MGLNullRendererFilter* pFilter)
        : MGLPinBase(pFilter, u"In", PINDIR_INPUT), m_pRenderer(pFilter) {}
    // Takes sound and pictures in any format, as the content is not looked at.
    HRESULT CheckMediaType(const AM_MEDIA_TYPE* pmt) override {
        return pmt->majortype == MEDIATYPE_Audio || pmt->majortype == MEDIATYPE_Video
                   ? S_OK
                   : VFW_E_TYPE_NOT_ACCEPTED;
    }
    // Counts the sample and returns without waiting for its time, so a graph ending here runs as
    // fast as it can decode.
    HRESULT Receive(IMediaSample* pSample) override {
        if (IsFlushing()) {
            return S_FALSE;
        }
        ++m_pRenderer->m_nSamples;
        m_pRenderer->m_nBytes += uint64_t(std::max<LONG>(0, pSample->GetActualDataLength()));
        return S_OK;
    }
    // Nothing is held back, so the end can be reported the moment it arrives.
    HRESULT EndOfStream() override {
        m_pRenderer->NotifyEvent(
            EC_COMPLETE, S_OK, reinterpret_cast<LONG_PTR>(static_cast<IBaseFilter*>(m_pRenderer)));
        return S_OK;
    }

private:
    MGLNullRendererFilter* m_pRenderer;
};

MGLNullRendererFilter::MGLNullRendererFilter()
    : MGLFilterBase(CLSID_MGLNullRenderer, u"Null Renderer") {
    m_pins.push_back(new InputPin(this));
}

}  // namespace MirelGL
