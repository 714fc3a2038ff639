/*
 * Plays video through a DirectShow graph that ends in the engine's own renderer filter. The
 * graph's streaming thread passes a sample to the input pin and on to the filter, which times it
 * against the clock, blocks until it is due, converts it into the frame image and tells the
 * player, which calls its listener or draws into its window. Inside the filter the interface lock
 * comes before the renderer lock, and the image and signal mutexes are innermost. Graph calls wait
 * for the streaming thread, so its notifications back out of waiting for the process-wide mutex
 * while a control call runs. The graph interfaces live from Open to Close.
 */
#include "common/media/graph/mgl_ds_render_media_player.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/media/audio/mgl_directshow_audio_player.h"
#include "common/media/audio/mgl_sound_player.h"
#include "common/image/mgl_image.h"
#include "common/image/paint/mgl_paint_context_interface.h"
#include "common/graphics/window/mgl_abstract_window.h"
#include "common/system/s_file.h"
#include "platform/video/media_timer.h"

namespace MirelGL {

VSL_IMPLEMENT_DYNAMIC(MGLDSRenderMediaPlayer, "MGLDSRenderMediaPlayer", MGLMediaPlayerInterface)

// {6BC096AB-0CE6-11D1-BAAE-00C04FC2E20D}
const IID IID_MGLQualityControl = {
    0x6BC096AB, 0x0CE6, 0x11D1, {0xBA, 0xAE, 0x00, 0xC0, 0x4F, 0xC2, 0xE2, 0x0D}};

namespace {

// Nulling the pointer makes a repeated call harmless, which Close relies on: it also runs at the
// start of Open and after an Open that got only part of the way.
template <class T>
void RenderPlayerRelease(T*& p) {
    if (p != nullptr) {
        p->Release();
        p = nullptr;
    }
}

// Holds one level of the process-wide mutex.
class RenderPlayerGlobalHold {
public:
    RenderPlayerGlobalHold() { SSystem::g_mutexGlobal->Wait(-1); }
    ~RenderPlayerGlobalHold() { SSystem::g_mutexGlobal->Release(); }
    RenderPlayerGlobalHold(const RenderPlayerGlobalHold&) = delete;
    RenderPlayerGlobalHold& operator=(const RenderPlayerGlobalHold&) = delete;
};

// The render context of a window is a paint context (its primary base).
MGLPaintContextInterface* RenderPlayerPaintContextOf(MGLRenderContext* pContext) {
    return reinterpret_cast<MGLPaintContextInterface*>(pContext);
}

// A media type whose subtype is in this list makes Filter::SetMediaType choose image format
// 0x4000001 for the frame, whatever the subtype table gave.
const GUID kRenderPlayerAlphaSubtypes[] = {
    // ARGB4444, ARGB32, AYUV, AI44, IA44, ARGB1555 and the render-target
    // subtypes 7A88, 7A44, 7A15, 9A88, 9A44, 9A15.
    {0x6E6415E6, 0x5C24, 0x425F, {0x93, 0xCD, 0x80, 0x10, 0x2B, 0x3D, 0x1C, 0xCA}},
    {0x773C9AC0, 0x3274, 0x11D0, {0xB7, 0x24, 0x00, 0xAA, 0x00, 0x6C, 0x1A, 0x01}},
    {0x56555941, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}},
    {0x34344941, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}},
    {0x34344149, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}},
    {0x297C55AF, 0xE209, 0x4CB3, {0xB7, 0x57, 0xC7, 0x6D, 0x6B, 0x9C, 0x88, 0xA8}},
    {0x32315353, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}},
};

}  // namespace

// While the caller changes the graph (which waits for the streaming thread),
// the streaming thread's notifications give up the process-wide mutex, which
// the caller may hold.
class MGLDSRenderMediaPlayer::ControlCall {
public:
    explicit ControlCall(MGLDSRenderMediaPlayer* pPlayer) : m_pPlayer(pPlayer) {
        // A count rather than a flag, because control calls can overlap: the loop restart thread
        // makes its own while the application's thread is inside another. TryGlobalMutex gives up
        // as long as the count is above zero.
        ++m_pPlayer->m_nControlCalls;
    }
    ~ControlCall() { --m_pPlayer->m_nControlCalls; }
    ControlCall(const ControlCall&) = delete;
    ControlCall& operator=(const ControlCall&) = delete;

private:
    MGLDSRenderMediaPlayer* m_pPlayer;
};

// ====================================================================== pass-through

MGLDSRenderMediaPlayer::PosPassThru::PosPassThru(Filter* pFilter, IPin* pInput)
    : m_pFilter(pFilter), m_pInput(pInput) {}

// IDispatch is answered through IMediaPosition, which derives from it. The reference is taken on
// this object's own count, so Release here and not the filter's Release pairs with it.
HRESULT MGLDSRenderMediaPlayer::PosPassThru::QueryInterface(REFIID riid, void** ppv) {
    if (ppv == nullptr) {
        return E_POINTER;
    }
    if (riid == IID_IMediaSeeking) {
        *ppv = static_cast<IMediaSeeking*>(this);
    } else if (riid == IID_IMediaPosition || riid == IID_IDispatch) {
        *ppv = static_cast<IMediaPosition*>(this);
    } else {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
}

ULONG MGLDSRenderMediaPlayer::PosPassThru::AddRef() {
    return m_ref.AddRef();
}

ULONG MGLDSRenderMediaPlayer::PosPassThru::Release() {
    const ULONG n = m_ref.Release();
    if (n == 0) {
        delete this;
    }
    return n;
}

// The peer is looked up at the time of the call instead of being cached, so a reconnected pin is
// followed. The result carries a reference that the caller must release; null means no connection,
// or a peer without seeking.
IMediaSeeking* MGLDSRenderMediaPlayer::PosPassThru::UpstreamSeeking() {
    IPin* pConnected = nullptr;
    if (m_pInput == nullptr || FAILED(m_pInput->ConnectedTo(&pConnected)) ||
        pConnected == nullptr) {
        return nullptr;
    }
    IMediaSeeking* pSeeking = nullptr;
    if (FAILED(
            pConnected->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(&pSeeking)))) {
        pSeeking = nullptr;
    }
    pConnected->Release();
    return pSeeking;
}

// The same lookup for IMediaPosition, with the same duty on the caller to release the result.
IMediaPosition* MGLDSRenderMediaPlayer::PosPassThru::UpstreamPosition() {
    IPin* pConnected = nullptr;
    if (m_pInput == nullptr || FAILED(m_pInput->ConnectedTo(&pConnected)) ||
        pConnected == nullptr) {
        return nullptr;
    }
    IMediaPosition* pPosition = nullptr;
    if (FAILED(
            pConnected->QueryInterface(IID_IMediaPosition, reinterpret_cast<void**>(&pPosition)))) {
        pPosition = nullptr;
    }
    pConnected->Release();
    return pPosition;
}

// Declares locals and returns, so it has to be the last thing in a method body. The result is kept
// in hr so that the upstream reference can be released before returning; without a seekable peer
// the method answers E_NOTIMPL.
#define MGL_PASS_SEEKING(call)              \
    IMediaSeeking* pUp = UpstreamSeeking(); \
    if (pUp == nullptr) {                   \
        return E_NOTIMPL;                   \
    }                                       \
    const HRESULT hr = pUp->call;           \
    pUp->Release();                         \
    return hr;

#define MGL_PASS_POSITION(call)               \
    IMediaPosition* pUp = UpstreamPosition(); \
    if (pUp == nullptr) {                     \
        return E_NOTIMPL;                     \
    }                                         \
    const HRESULT hr = pUp->call;             \
    pUp->Release();                           \
    return hr;

// The renderer has no seeking of its own: these methods are answered by the connected output pin
// upstream. GetCurrentPosition and SetRate are the two of this interface that do something before
// forwarding.
HRESULT MGLDSRenderMediaPlayer::PosPassThru::GetCapabilities(uint32_t* p){
    MGL_PASS_SEEKING(GetCapabilities(p))} HRESULT
    MGLDSRenderMediaPlayer::PosPassThru::CheckCapabilities(uint32_t* p){
        MGL_PASS_SEEKING(CheckCapabilities(p))} HRESULT
    MGLDSRenderMediaPlayer::PosPassThru::IsFormatSupported(const GUID* p){
        MGL_PASS_SEEKING(IsFormatSupported(p))} HRESULT
    MGLDSRenderMediaPlayer::PosPassThru::QueryPreferredFormat(GUID* p){
        MGL_PASS_SEEKING(QueryPreferredFormat(p))} HRESULT
    MGLDSRenderMediaPlayer::PosPassThru::GetTimeFormat(GUID* p){MGL_PASS_SEEKING(GetTimeFormat(
        p))} HRESULT MGLDSRenderMediaPlayer::PosPassThru::IsUsingTimeFormat(const GUID* p){
        MGL_PASS_SEEKING(IsUsingTimeFormat(p))} HRESULT
    MGLDSRenderMediaPlayer::PosPassThru::SetTimeFormat(const GUID* p){MGL_PASS_SEEKING(
        SetTimeFormat(p))} HRESULT MGLDSRenderMediaPlayer::PosPassThru::GetDuration(int64_t* p){
        MGL_PASS_SEEKING(GetDuration(p))} HRESULT
    MGLDSRenderMediaPlayer::PosPassThru::GetStopPosition(int64_t* p){
        MGL_PASS_SEEKING(GetStopPosition(p))} HRESULT
    MGLDSRenderMediaPlayer::PosPassThru::GetCurrentPosition(int64_t* pCurrent) {
    // Once a sample has been recorded, the position is the start of the last one, or the stop
    // position after EndReached. The null target format asks for conversion into the time format
    // in use. If that conversion fails, the question goes upstream like the others. The mutex is
    // let go before the conversion because that call leaves this object.
    if (m_bMediaTimes) {
        int64_t start = 0;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            start = m_nMediaStart;
        }
        if (pCurrent != nullptr &&
            SUCCEEDED(ConvertTimeFormat(pCurrent, nullptr, start, &TIME_FORMAT_MEDIA_TIME))) {
            return S_OK;
        }
    }
    MGL_PASS_SEEKING(GetCurrentPosition(pCurrent))
}
HRESULT MGLDSRenderMediaPlayer::PosPassThru::ConvertTimeFormat(int64_t* pTarget,
                                                               const GUID* pTargetFormat,
                                                               int64_t Source,
                                                               const GUID* pSourceFormat){
    MGL_PASS_SEEKING(ConvertTimeFormat(pTarget, pTargetFormat, Source, pSourceFormat))} HRESULT
    MGLDSRenderMediaPlayer::PosPassThru::SetPositions(int64_t* pCurrent, uint32_t nCurrentFlags,
                                                      int64_t* pStop, uint32_t nStopFlags){
        MGL_PASS_SEEKING(SetPositions(pCurrent, nCurrentFlags, pStop, nStopFlags))} HRESULT
    MGLDSRenderMediaPlayer::PosPassThru::GetPositions(int64_t* pCurrent, int64_t* pStop){
        MGL_PASS_SEEKING(GetPositions(pCurrent, pStop))} HRESULT
    MGLDSRenderMediaPlayer::PosPassThru::GetAvailable(int64_t* pEarliest, int64_t* pLatest){
        MGL_PASS_SEEKING(GetAvailable(pEarliest, pLatest))} HRESULT
    MGLDSRenderMediaPlayer::PosPassThru::SetRate(double dRate) {
    // Refused here without asking upstream, so a zero rate gives E_INVALIDARG even when the pin is
    // not connected.
    if (dRate == 0.0) {
        return E_INVALIDARG;
    }
    MGL_PASS_SEEKING(SetRate(dRate))
}
HRESULT MGLDSRenderMediaPlayer::PosPassThru::GetRate(double* p){
    MGL_PASS_SEEKING(GetRate(p))} HRESULT
    MGLDSRenderMediaPlayer::PosPassThru::GetPreroll(int64_t* p){MGL_PASS_SEEKING(GetPreroll(p))}

HRESULT MGLDSRenderMediaPlayer::PosPassThru::GetTypeInfoCount(uint32_t* pctinfo) {
    if (pctinfo == nullptr) {
        return E_POINTER;
    }
    *pctinfo = 1;
    return S_OK;
}

HRESULT MGLDSRenderMediaPlayer::PosPassThru::GetTypeInfo(uint32_t iTInfo, uint32_t,
                                                         void** ppTInfo) {
    if (ppTInfo == nullptr) {
        return E_POINTER;
    }
    *ppTInfo = nullptr;
    // GetTypeInfoCount reports one entry, so index 0 is the one legal number; other indexes get
    // the error for a missing element.
    if (iTInfo != 0) {
        return TYPE_E_ELEMENTNOTFOUND;
    }
    return E_MOD_NOT_FOUND;  // no type library can be loaded here
}

HRESULT MGLDSRenderMediaPlayer::PosPassThru::GetIDsOfNames(REFIID, char16_t**, uint32_t, uint32_t,
                                                           LONG*) {
    return E_MOD_NOT_FOUND;
}

HRESULT MGLDSRenderMediaPlayer::PosPassThru::Invoke(LONG, REFIID riid, uint32_t, uint16_t, void*,
                                                    void*, void*, uint32_t*) {
    // IDispatch reserves this parameter, and it has to be the null GUID.
    if (riid != GUID_NULL) {
        return DISP_E_UNKNOWNINTERFACE;
    }
    return E_MOD_NOT_FOUND;
}

HRESULT MGLDSRenderMediaPlayer::PosPassThru::get_Duration(REFTIME* p){MGL_PASS_POSITION(
    get_Duration(p))} HRESULT MGLDSRenderMediaPlayer::PosPassThru::put_CurrentPosition(REFTIME t){
    MGL_PASS_POSITION(put_CurrentPosition(t))} HRESULT
    MGLDSRenderMediaPlayer::PosPassThru::get_CurrentPosition(REFTIME* p){
        MGL_PASS_POSITION(get_CurrentPosition(p))} HRESULT
    MGLDSRenderMediaPlayer::PosPassThru::get_StopTime(REFTIME* p){MGL_PASS_POSITION(
        get_StopTime(p))} HRESULT MGLDSRenderMediaPlayer::PosPassThru::put_StopTime(REFTIME t){
        MGL_PASS_POSITION(put_StopTime(t))} HRESULT
    MGLDSRenderMediaPlayer::PosPassThru::get_PrerollTime(REFTIME* p){
        MGL_PASS_POSITION(get_PrerollTime(p))} HRESULT
    MGLDSRenderMediaPlayer::PosPassThru::put_PrerollTime(REFTIME t){
        MGL_PASS_POSITION(put_PrerollTime(t))} HRESULT
    MGLDSRenderMediaPlayer::PosPassThru::put_Rate(double d){MGL_PASS_POSITION(put_Rate(d))} HRESULT
    MGLDSRenderMediaPlayer::PosPassThru::get_Rate(double* p){MGL_PASS_POSITION(get_Rate(p))} HRESULT
    MGLDSRenderMediaPlayer::PosPassThru::CanSeekForward(LONG* p){MGL_PASS_POSITION(
        CanSeekForward(p))} HRESULT MGLDSRenderMediaPlayer::PosPassThru::CanSeekBackward(LONG* p) {
    MGL_PASS_POSITION(CanSeekBackward(p))
}

#undef MGL_PASS_SEEKING
#undef MGL_PASS_POSITION

// Called from PrepareReceive for an accepted sample. A sample without times changes nothing, so
// the position of the one before stays in use.
void MGLDSRenderMediaPlayer::PosPassThru::RecordMediaTimes(IMediaSample* pSample) {
    REFERENCE_TIME start = 0, stop = 0;
    if (pSample == nullptr || FAILED(pSample->GetTime(&start, &stop))) {
        return;
    }
    std::lock_guard<std::mutex> lock(m_lock);
    m_nMediaStart = start;
    m_nMediaStop = stop;
    m_bMediaTimes = true;
}

// Moves the recorded position to the stop position, so that a query after the end reports the end.
// If the last sample of a 10 second stream starts at 9.96 seconds, the position would otherwise
// stay at 9.96. The stop position is asked for before the mutex is taken, as the question goes
// upstream.
void MGLDSRenderMediaPlayer::PosPassThru::EndReached() {
    if (!m_bMediaTimes) {
        return;
    }
    int64_t stop = 0;
    if (SUCCEEDED(GetStopPosition(&stop))) {
        std::lock_guard<std::mutex> lock(m_lock);
        m_nMediaStart = m_nMediaStop = stop;
    }
}

// The recorded times belong to the old place in the stream, so a stop or a finished flush drops
// them. Until the next sample arrives, GetCurrentPosition asks upstream again.
void MGLDSRenderMediaPlayer::PosPassThru::ResetMediaTimes() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_nMediaStart = m_nMediaStop = 0;
    m_bMediaTimes = false;
}

// ====================================================================== input pin

MGLDSRenderMediaPlayer::InputPin::InputPin(Filter* pFilter)
    : MGLPinBase(pFilter, u"In", PINDIR_INPUT), m_pOwner(pFilter) {
    // The usual values of an empty DirectShow media type. ReceiveConnection puts them back when a
    // connection fails, so an unconnected pin looks the same before and after an attempt.
    m_mt.bFixedSizeSamples = 1;
    m_mt.lSampleSize = 1;
}

HRESULT MGLDSRenderMediaPlayer::InputPin::QueryInterface(REFIID riid, void** ppv) {
    if (ppv == nullptr) {
        return E_POINTER;
    }
    if (riid == IID_IMemInputPin) {
        *ppv = static_cast<IMemInputPin*>(this);
    } else if (riid == IID_MGLQualityControl || riid == IID_IQualityControl) {
        *ppv = static_cast<IQualityControl*>(this);
    } else if (riid == IID_IPin) {
        *ppv = static_cast<IPin*>(this);
    } else {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
}

HRESULT MGLDSRenderMediaPlayer::InputPin::CheckMediaType(const AM_MEDIA_TYPE* pmt) {
    return mglDSRenderCheckMediaType(pmt);
}

HRESULT MGLDSRenderMediaPlayer::InputPin::ReceiveConnection(IPin* pConnector,
                                                            const AM_MEDIA_TYPE* pmt) {
    if (pConnector == nullptr || pmt == nullptr) {
        return E_POINTER;
    }
    // The filter's interface lock first, then its renderer lock: the order
    // of the filter's state changes.
    std::lock_guard<std::recursive_mutex> owner(m_pOwner->InterfaceLock());
    std::lock_guard<std::recursive_mutex> lock(m_pOwner->RendererLock());
    if (m_pConnected != nullptr) {
        return VFW_E_ALREADY_CONNECTED;
    }
    if (m_pOwner->GetFilterState() != State_Stopped) {
        return VFW_E_NOT_STOPPED;
    }
    PIN_DIRECTION dir = PINDIR_INPUT;
    if (FAILED(pConnector->QueryDirection(&dir)) || dir != PINDIR_OUTPUT) {
        return VFW_E_INVALID_DIRECTION;
    }
    HRESULT hr = CheckMediaType(pmt);
    if (hr != S_OK) {
        // S_FALSE from the type check counts as success for SUCCEEDED. It is turned into a failure
        // code here, as the connecting pin would otherwise take the refusal for a connection.
        if (SUCCEEDED(hr) || hr == E_FAIL || hr == E_INVALIDARG) {
            return VFW_E_TYPE_NOT_ACCEPTED;
        }
        return hr;
    }
    // The peer is stored before the filter is asked to complete, because the undo path depends on
    // it: the filter's BreakConnect does its cleanup only while the pin reports itself connected.
    m_pConnected = pConnector;
    m_pConnected->AddRef();
    FreeMediaType(m_mt);
    hr = CopyMediaType(&m_mt, pmt);
    if (SUCCEEDED(hr)) {
        hr = m_pOwner->SetMediaType(pmt);
    }
    if (SUCCEEDED(hr)) {
        hr = CompleteConnect(pConnector);
    }
    if (FAILED(hr)) {
        // BreakConnect has to come before ClearConnection. In the other order the filter would
        // find the pin unconnected and return early, without cancelling the end notification or
        // dropping a held sample.
        BreakConnect();
        ClearConnection();
        m_mt.bFixedSizeSamples = 1;
        m_mt.lSampleSize = 1;
    }
    return hr;
}

HRESULT MGLDSRenderMediaPlayer::InputPin::QueryAccept(const AM_MEDIA_TYPE* pmt) {
    if (pmt == nullptr) {
        return E_POINTER;
    }
    // Folds the answer into yes or no, since QueryAccept is a question and a refusal is not an
    // error.
    return CheckMediaType(pmt) == S_OK ? S_OK : S_FALSE;
}

HRESULT MGLDSRenderMediaPlayer::InputPin::Disconnect() {
    // The interface lock, the renderer lock, then the pin's own: the order of
    // a stream end, whose seeking asks this pin for its peer. The state only
    // changes under the interface lock; a running filter is refused by the
    // base without waiting for the renderer lock.
    std::lock_guard<std::recursive_mutex> owner(m_pOwner->InterfaceLock());
    std::unique_lock<std::recursive_mutex> renderer(m_pOwner->RendererLock(), std::defer_lock);
    if (m_pOwner->GetFilterState() == State_Stopped) {
        renderer.lock();
    }
    return MGLPinBase::Disconnect();
}

HRESULT MGLDSRenderMediaPlayer::InputPin::CompleteConnect(IPin*) {
    return m_pOwner->CompleteConnect();
}

void MGLDSRenderMediaPlayer::InputPin::BreakConnect() {
    m_pOwner->BreakConnect();
}

// The gate for samples and for the end of the stream. S_FALSE during a flush tells upstream to
// stop sending without reporting an error. The run-time error state lasts until Inactive or a
// successful EndFlush clears it, and until then samples are refused with VFW_E_RUNTIME_ERROR.
HRESULT MGLDSRenderMediaPlayer::InputPin::CheckStreaming() {
    if (m_pOwner->GetFilterState() == State_Stopped) {
        return VFW_E_WRONG_STATE;
    }
    if (m_bFlushing) {
        return S_FALSE;
    }
    if (m_bRunTimeError) {
        return VFW_E_RUNTIME_ERROR;
    }
    return S_OK;
}

HRESULT MGLDSRenderMediaPlayer::InputPin::ReceiveChecks(IMediaSample* pSample) {
    HRESULT hr = CheckStreaming();
    if (hr != S_OK) {
        return hr;
    }
    if (pSample == nullptr) {
        return E_POINTER;
    }
    AM_MEDIA_TYPE* pType = nullptr;
    // A sample carries a media type only when the format changes with it; S_OK with a pointer
    // marks that case. The structure then belongs to the caller, which is why both branches delete
    // it.
    if (pSample->GetMediaType(&pType) == S_OK && pType != nullptr) {
        if (CheckMediaType(pType) != S_OK) {
            DeleteMediaType(pType);
            // Besides blocking later samples through CheckStreaming, the flag keeps
            // InputPin::Receive from sending a second EC_ERRORABORT when the failure of this same
            // sample gets back to it.
            m_bRunTimeError = true;
            EndOfStream();
            m_pOwner->SendEvent(EC_ERRORABORT, VFW_E_TYPE_NOT_ACCEPTED, 0);
            return VFW_E_TYPE_NOT_ACCEPTED;
        }
        DeleteMediaType(pType);
    }
    return S_OK;
}

void MGLDSRenderMediaPlayer::InputPin::Inactive() {
    m_bRunTimeError = false;
    m_pOwner->Inactive();
}

// Takes both locks in the filter's usual order and holds them over the check and the call, so the
// state cannot change between them.
HRESULT MGLDSRenderMediaPlayer::InputPin::EndOfStream() {
    std::lock_guard<std::recursive_mutex> lockInterface(m_pOwner->InterfaceLock());
    std::lock_guard<std::recursive_mutex> lockRenderer(m_pOwner->RendererLock());
    HRESULT hr = CheckStreaming();
    if (hr == S_OK) {
        hr = m_pOwner->EndOfStream();
    }
    return hr;
}

HRESULT MGLDSRenderMediaPlayer::InputPin::BeginFlush() {
    std::lock_guard<std::recursive_mutex> lockInterface(m_pOwner->InterfaceLock());
    {
        // Held just for setting the flag. The filter's BeginFlush waits for the streaming thread
        // to leave Receive, and that thread takes the renderer lock on its way out, so keeping the
        // lock across the wait would stop both threads for good.
        std::lock_guard<std::recursive_mutex> lockRenderer(m_pOwner->RendererLock());
        m_bFlushing = true;
    }
    m_pOwner->BeginFlush();
    return m_pOwner->CancelNotification();
}

HRESULT MGLDSRenderMediaPlayer::InputPin::EndFlush() {
    std::lock_guard<std::recursive_mutex> lockInterface(m_pOwner->InterfaceLock());
    std::lock_guard<std::recursive_mutex> lockRenderer(m_pOwner->RendererLock());
    const HRESULT hr = m_pOwner->EndFlush();
    // The pin accepts samples again only after the filter has reset its release signal. A sample
    // let in earlier would find that signal still set and leave without being drawn.
    if (SUCCEEDED(hr)) {
        m_bFlushing = false;
        m_bRunTimeError = false;
    }
    return hr;
}

HRESULT MGLDSRenderMediaPlayer::InputPin::NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop,
                                                     double dRate) {
    m_tSegmentStart = tStart;
    m_tSegmentStop = tStop;
    m_dRate = dRate;
    return S_OK;
}

HRESULT MGLDSRenderMediaPlayer::InputPin::GetAllocator(IMemAllocator** ppAllocator) {
    if (ppAllocator == nullptr) {
        return E_POINTER;
    }
    std::lock_guard<std::recursive_mutex> lock(m_pOwner->RendererLock());
    // Made on the first request and then handed out again, unless NotifyAllocator has put another
    // one in its place. The pin keeps its own reference and the caller gets a separate one to
    // release.
    if (m_pAllocator == nullptr) {
        m_pAllocator = new MGLMemAllocator();
    }
    m_pAllocator->AddRef();
    *ppAllocator = m_pAllocator;
    return S_OK;
}

HRESULT MGLDSRenderMediaPlayer::InputPin::NotifyAllocator(IMemAllocator* pAllocator,
                                                          BOOL bReadOnly) {
    if (pAllocator == nullptr) {
        return E_POINTER;
    }
    std::lock_guard<std::recursive_mutex> lock(m_pOwner->RendererLock());
    // The new reference is taken before the old one is released, so being told of the same
    // allocator twice does not destroy it in between.
    pAllocator->AddRef();
    if (m_pAllocator != nullptr) {
        m_pAllocator->Release();
    }
    m_pAllocator = pAllocator;
    m_bReadOnly = bReadOnly != 0;
    return S_OK;
}

HRESULT MGLDSRenderMediaPlayer::InputPin::Receive(IMediaSample* pSample) {
    const HRESULT hr = m_pOwner->Receive(pSample);
    if (FAILED(hr)) {
        std::lock_guard<std::recursive_mutex> lockInterface(m_pOwner->InterfaceLock());
        // A failed sample is a natural result of a stop, a flush or an abort, and after a run-time
        // error it has been reported already. What remains is a real streaming failure, for which
        // the graph is told to abort.
        if (m_pOwner->GetFilterState() != State_Stopped && !m_bFlushing && !m_pOwner->m_bAbort &&
            !m_bRunTimeError) {
            m_pOwner->SendEvent(EC_ERRORABORT, hr, 0);
            {
                std::lock_guard<std::recursive_mutex> lockRenderer(m_pOwner->RendererLock());
                // After the abort the end is announced as well, unless that has happened already,
                // so that whoever waits for EC_COMPLETE is not left waiting. Setting the error
                // flag afterwards keeps the next failing sample from repeating both messages.
                if (m_pOwner->IsStreaming() && !m_pOwner->IsEndOfStreamDelivered()) {
                    m_pOwner->NotifyEndOfStream();
                }
            }
            m_bRunTimeError = true;
        }
    }
    return hr;
}

HRESULT MGLDSRenderMediaPlayer::InputPin::Notify(IBaseFilter* pSelf, Quality) {
    return pSelf != nullptr ? S_OK : E_POINTER;
}

HRESULT MGLDSRenderMediaPlayer::InputPin::SetSink(IQualityControl* piqc) {
    std::lock_guard<std::recursive_mutex> lock(m_pOwner->RendererLock());
    m_pSink = piqc;
    return S_OK;
}

// ====================================================================== filter

MGLDSRenderMediaPlayer::Filter::Filter(MGLDSRenderMediaPlayer* pPlayer)
    : MGLFilterBase(CLSID_MGLDSRenderer, u"Renderer"),
      m_pPlayer(pPlayer),
      m_eos(m_rendererLock, &Filter::ClockReader, &Filter::Deliverer, this),
      m_pImage(new MGLSmartImage()) {
    m_pInput = new InputPin(this);
    m_pins.push_back(m_pInput);
    m_schedule.ResetStreamingTimes();
}

MGLDSRenderMediaPlayer::Filter::~Filter() {
    // What can still call back into this object goes first: streaming is turned off, then the
    // advise timer and the end-of-stream timer are cancelled. The held sample, the pass-through
    // object, the quality sink and the image are given up after that.
    StopStreaming();
    ClearAdvise();
    m_eos.Cancel();
    ReleaseHeldSample();
    if (m_pPassThru != nullptr) {
        m_pPassThru->Release();
        m_pPassThru = nullptr;
    }
    RenderPlayerRelease(m_pQualitySink);
    delete m_pImage;
}

HRESULT MGLDSRenderMediaPlayer::Filter::QueryExtraInterface(REFIID riid, void** ppv) {
    if (riid == IID_IAMovieSetup) {
        *ppv = static_cast<IAMovieSetup*>(this);
    } else if (riid == IID_IQualProp) {
        *ppv = static_cast<IQualProp*>(this);
    } else if (riid == IID_MGLQualityControl || riid == IID_IQualityControl) {
        *ppv = static_cast<IQualityControl*>(this);
    } else if (riid == IID_IMediaPosition || riid == IID_IMediaSeeking || riid == IID_IDispatch) {
        PosPassThru* pPass = GetPassThru();
        if (pPass == nullptr) {
            *ppv = nullptr;
            return E_OUTOFMEMORY;
        }
        // Returns directly because the pass-through object has already counted the reference on
        // itself. Falling through to the AddRef below would add one to the filter that nobody
        // releases.
        return pPass->QueryInterface(riid, ppv);
    } else {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
}

MGLDSRenderMediaPlayer::PosPassThru* MGLDSRenderMediaPlayer::Filter::GetPassThru() {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    // Created on the first request for a seeking interface and then shared. If nobody has asked,
    // the pointer stays null, which is why the sample and end-of-stream paths test it before use.
    if (m_pPassThru == nullptr && m_pInput != nullptr) {
        m_pPassThru = new PosPassThru(this, m_pInput);
    }
    return m_pPassThru;
}

void MGLDSRenderMediaPlayer::Filter::SendEvent(LONG nCode, LONG_PTR p1, LONG_PTR p2) {
    IMediaEventSink* pSink = m_pSink;
    // Outside a graph there is no sink, and the event is dropped.
    if (pSink != nullptr) {
        pSink->Notify(nCode, p1, p2);
    }
}

// One condition variable serves waits with different conditions: GetState, Receive and
// WaitReceiveLeft. Waking a single waiter could reach the wrong one, so they are all woken and
// test again. The flag changes under the mutex, so a waiter cannot miss it between its test and
// its sleep.
void MGLDSRenderMediaPlayer::Filter::SetSignal(bool& flag) {
    {
        std::lock_guard<std::mutex> lock(m_sigMutex);
        flag = true;
    }
    m_sigCv.notify_all();
}

// Needs no wake-up, because the signals cleared through here are waited for to become set, not to
// become clear.
void MGLDSRenderMediaPlayer::Filter::ResetSignal(bool& flag) {
    std::lock_guard<std::mutex> lock(m_sigMutex);
    flag = false;
}

HRESULT MGLDSRenderMediaPlayer::Filter::GetState(uint32_t dwMilliSecsTimeout, FILTER_STATE* State) {
    if (State == nullptr) {
        return E_POINTER;
    }
    bool bReady;
    {
        std::unique_lock<std::mutex> lock(m_sigMutex);
        // Ready means that the last state change is complete. For a pause, that is when the first
        // sample or the end of the stream arrives; until then the answer is the intermediate
        // status. A timeout of 0 turns the call into a poll. The interface lock is not taken, so
        // waiting here does not hold up a state change on another thread.
        bReady = m_sigCv.wait_for(lock, std::chrono::milliseconds(dwMilliSecsTimeout),
                                  [this] { return m_bReady; });
    }
    *State = m_state;
    return bReady ? S_OK : VFW_S_STATE_INTERMEDIATE;
}

HRESULT MGLDSRenderMediaPlayer::Filter::JoinFilterGraph(IFilterGraph* pGraph,
                                                        const char16_t* pName) {
    // Leaving the graph: the event has to go out while the old sink is still known, since the
    // pointer is cleared just below.
    if (pGraph == nullptr && m_pGraph != nullptr && m_pSink != nullptr) {
        m_pSink->Notify(EC_WINDOW_DESTROYED,
                        reinterpret_cast<LONG_PTR>(static_cast<IBaseFilter*>(this)), 0);
    }
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    m_pGraph = pGraph;
    m_pSink = nullptr;
    if (pGraph != nullptr) {
        IMediaEventSink* pSink = nullptr;
        if (SUCCEEDED(
                pGraph->QueryInterface(IID_IMediaEventSink, reinterpret_cast<void**>(&pSink))) &&
            pSink != nullptr) {
            m_pSink = pSink;
            pSink->Release();  // used without a reference, as the graph holds us
        }
    }
    m_strName = pName != nullptr ? pName : u"";
    return S_OK;
}

// ---- clock, timers and events

bool MGLDSRenderMediaPlayer::Filter::ReadClock(REFERENCE_TIME* pNow) {
    IReferenceClock* pClock = m_pClock;
    return pClock != nullptr && SUCCEEDED(pClock->GetTime(pNow));
}

bool MGLDSRenderMediaPlayer::Filter::ClockReader(void* context, REFERENCE_TIME* pNow) {
    return static_cast<Filter*>(context)->ReadClock(pNow);
}

void MGLDSRenderMediaPlayer::Filter::Deliverer(void* context) {
    auto* self = static_cast<Filter*>(context);
    // The position is moved to the end before EC_COMPLETE is sent, so a client that asks for it in
    // answer to the event sees the end and not the start of the last sample.
    if (self->m_pPassThru != nullptr) {
        self->m_pPassThru->EndReached();
    }
    if (self->m_pSink == nullptr) {
        return;  // E_NOTIMPL without a sink
    }
    self->m_pSink->Notify(EC_COMPLETE, S_OK,
                          reinterpret_cast<LONG_PTR>(static_cast<IBaseFilter*>(self)));
}

void MGLDSRenderMediaPlayer::Filter::NotifyEndOfStream() {
    m_eos.Notify();
}

HRESULT MGLDSRenderMediaPlayer::Filter::CancelNotification() {
    m_eos.Cancel();
    return S_OK;
}

void MGLDSRenderMediaPlayer::Filter::AdviseFired(uint32_t id, void* context) {
    auto* self = static_cast<Filter*>(context);
    // A timer that was killed or replaced while its callback was already on the way no longer
    // matches the stored id. Without this test it would end the wait for a later sample too early.
    if (self->m_nAdviseTimer.load() != id) {
        return;
    }
    self->SetSignal(self->m_bRender);
}

void MGLDSRenderMediaPlayer::Filter::ClearAdvise() {
    // Taking the id out and zeroing it in one step means that two callers cannot kill the same
    // timer, and that a callback arriving from now on fails its comparison. The render signal is
    // cleared last, to discard a firing that had already set it.
    const uint32_t id = m_nAdviseTimer.exchange(0);
    if (id != 0) {
        Platform::MediaTimerKillEvent(id);
    }
    ResetSignal(m_bRender);
}

HRESULT MGLDSRenderMediaPlayer::Filter::SendQuality(void* context, const Quality& quality) {
    auto* self = static_cast<Filter*>(context);
    // A sink set through SetSink comes first. Otherwise the message goes to the connected output
    // pin, if it offers quality control, and S_FALSE reports that nobody took it.
    if (self->m_pQualitySink != nullptr) {
        return self->m_pQualitySink->Notify(self, quality);
    }
    IPin* pUp = self->m_pInput != nullptr ? self->m_pInput->GetConnected() : nullptr;
    if (pUp == nullptr) {
        return S_FALSE;
    }
    IQualityControl* pControl = nullptr;
    if (FAILED(pUp->QueryInterface(IID_IQualityControl, reinterpret_cast<void**>(&pControl))) ||
        pControl == nullptr) {
        return S_FALSE;
    }
    const HRESULT hr = pControl->Notify(self, quality);
    pControl->Release();
    return hr;
}

// ---- IQualProp and quality control

HRESULT MGLDSRenderMediaPlayer::Filter::get_FramesDroppedInRenderer(int* p) {
    if (p == nullptr) {
        return E_POINTER;
    }
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    *p = m_schedule.FramesDropped();
    return S_OK;
}

HRESULT MGLDSRenderMediaPlayer::Filter::get_FramesDrawn(int* p) {
    if (p == nullptr) {
        return E_POINTER;
    }
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    *p = m_schedule.FramesDrawn();
    return S_OK;
}

HRESULT MGLDSRenderMediaPlayer::Filter::get_AvgFrameRate(int* p) {
    if (p == nullptr) {
        return E_POINTER;
    }
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    // While streaming, the time runs from the start of the run to now. Afterwards the length
    // stored by StopStreaming is used, so the average does not sink while the filter stands idle.
    double ms = m_dStreamingMs;
    if (m_bStreaming) {
        ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() -
                                                       m_streamingStart)
                 .count();
    }
    *p = m_schedule.AvgFrameRate(ms);
    return S_OK;
}

HRESULT MGLDSRenderMediaPlayer::Filter::get_Jitter(int* p) {
    if (p == nullptr) {
        return E_POINTER;
    }
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    *p = m_schedule.Jitter(m_pClock != nullptr);
    return S_OK;
}

HRESULT MGLDSRenderMediaPlayer::Filter::get_AvgSyncOffset(int* p) {
    if (p == nullptr) {
        return E_POINTER;
    }
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    *p = m_schedule.AvgSyncOffset(m_pClock != nullptr);
    return S_OK;
}

HRESULT MGLDSRenderMediaPlayer::Filter::get_DevSyncOffset(int* p) {
    if (p == nullptr) {
        return E_POINTER;
    }
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    *p = m_schedule.DevSyncOffset(m_pClock != nullptr);
    return S_OK;
}

HRESULT MGLDSRenderMediaPlayer::Filter::Notify(IBaseFilter*, Quality q) {
    std::lock_guard<std::recursive_mutex> lock(m_rendererLock);
    m_schedule.Notify(q);
    return S_OK;
}

HRESULT MGLDSRenderMediaPlayer::Filter::SetSink(IQualityControl* piqc) {
    std::lock_guard<std::recursive_mutex> lock(m_rendererLock);
    // The new sink gets its reference before the old one loses its own, so setting the same sink
    // again does not free it. Null simply removes the sink.
    if (piqc != nullptr) {
        piqc->AddRef();
    }
    RenderPlayerRelease(m_pQualitySink);
    m_pQualitySink = piqc;
    return S_OK;
}

// ---- connection

HRESULT MGLDSRenderMediaPlayer::Filter::SetMediaType(const AM_MEDIA_TYPE* pmt) {
    MGLDSRenderFormat format;
    if (mglDSRenderSetMediaType(pmt, &format) != 0) {
        return 1;
    }
    // Widens the choice made by the subtype table: a type from the alpha list gets the alpha image
    // format even where the table row names another.
    for (const GUID& alpha : kRenderPlayerAlphaSubtypes) {
        if (pmt->subtype == alpha) {
            format.imageFormat = 0x4000001;
        }
    }
    // One lock covers the format and the image together. DoRenderSample converts with m_format
    // into m_pImage under the same lock, so it cannot pair a new format with an image of the old
    // size. GetVideoSize and DrawVideo rely on it too.
    std::lock_guard<std::mutex> lock(m_imageLock);
    m_format = format;
    m_pImage->ReleaseBuffer();
    if (m_pImage->CreateImage(format.Width(), format.Height(), format.imageFormat,
                              format.imageDepth, 0, 1, 0) != 0) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

HRESULT MGLDSRenderMediaPlayer::Filter::CompleteConnect() {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    m_bAbort = false;
    if (m_state == State_Running) {
        StartStreaming();
        m_bRepaint = false;
    } else {
        m_bRepaint = true;
    }
    return S_OK;
}

HRESULT MGLDSRenderMediaPlayer::Filter::BreakConnect() {
    RenderPlayerRelease(m_pQualitySink);
    if (m_pInput == nullptr || !m_pInput->IsConnected()) {
        return S_FALSE;
    }
    if (m_state != State_Stopped) {
        return VFW_E_NOT_STOPPED;
    }
    m_bRepaint = false;
    // A pending end and a held sample belong to the connection that is going away. Left in place,
    // they would be announced or drawn under the next one.
    CancelNotification();
    ReleaseHeldSample();
    m_bAbort = false;
    return S_OK;
}

// Reached from Stop through the pin, with the interface lock held. Dropping the held sample here
// means that a streaming thread woken later finds nothing to draw.
void MGLDSRenderMediaPlayer::Filter::Inactive() {
    if (m_pPassThru != nullptr) {
        m_pPassThru->ResetMediaTimes();
    }
    ReleaseHeldSample();
}

void MGLDSRenderMediaPlayer::Filter::ReleaseHeldSample() {
    std::lock_guard<std::recursive_mutex> lock(m_rendererLock);
    RenderPlayerRelease(m_pHeld);
}

bool MGLDSRenderMediaPlayer::Filter::HaveCurrentSample() {
    std::lock_guard<std::recursive_mutex> lock(m_rendererLock);
    return m_pHeld != nullptr;
}

// Blocks until the streaming thread has passed its wait in Receive. The caller must have set the
// release signal first, and must not hold the renderer lock, because Receive takes it before
// clearing m_bInReceive. The interface lock may be held, as Receive takes that one again only
// afterwards.
void MGLDSRenderMediaPlayer::Filter::WaitReceiveLeft() {
    std::unique_lock<std::mutex> lock(m_sigMutex);
    m_sigCv.wait(lock, [this] { return !m_bInReceive; });
}

// ---- state

HRESULT MGLDSRenderMediaPlayer::Filter::Stop() {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    if (m_state == State_Stopped) {
        return S_OK;
    }
    // Without a connection there is no streaming thread, no allocator in use and no sample to give
    // up, so the state is all that changes.
    if (!m_pInput->IsConnected()) {
        m_state = State_Stopped;
        return S_OK;
    }
    m_pInput->Inactive();
    // The state changes before the waiting thread is released. When that thread gets the interface
    // lock after its wait, it sees a stopped filter and does not draw.
    m_state = State_Stopped;
    m_pInput->CommitAllocator(false);
    m_bRepaint = true;
    StopStreaming();
    // Wakes a Receive that is waiting for its render time. The release signal outweighs the render
    // signal there, so the sample goes undrawn even if its timer fired at the same moment.
    SetSignal(m_bRelease);
    CancelNotification();
    ClearAdvise();
    SetSignal(m_bReady);
    WaitReceiveLeft();
    m_bAbort = false;
    return S_OK;
}

HRESULT MGLDSRenderMediaPlayer::Filter::Pause() {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    const FILTER_STATE old = m_state;
    if (old != State_Paused) {
        if (!m_pInput->IsConnected()) {
            m_state = State_Paused;
        } else {
            m_state = State_Paused;
            m_bRepaint = true;
            StopStreaming();
            // With the release signal cleared, the next sample blocks in Receive again. That holds
            // back the thread upstream for as long as the filter is paused.
            ResetSignal(m_bRelease);
            CancelNotification();
            ClearAdvise();
            m_pInput->CommitAllocator(true);
            if (old == State_Stopped) {
                // Coming from stopped, leftovers of the last run are removed. Coming from running,
                // a sample still held is kept, so that it can be scheduled again when streaming
                // resumes.
                m_bAbort = false;
                ReleaseHeldSample();
            }
        }
    }
    // The pause is complete at once when no sample will come, or when one is held already from
    // running. Otherwise S_FALSE tells the graph that the change is still under way, and the ready
    // signal is set later by Receive or EndOfStream.
    if (!m_pInput->IsConnected() || m_eos.IsEndOfStream() ||
        (old != State_Stopped && HaveCurrentSample())) {
        SetSignal(m_bReady);
        return S_OK;
    }
    ResetSignal(m_bReady);
    return S_FALSE;
}

HRESULT MGLDSRenderMediaPlayer::Filter::Run(REFERENCE_TIME tStart) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    if (m_state == State_Running) {
        // The graph seeks a running stream by telling its filters a new
        // stream start: the samples after the seek, and the end of the
        // stream, are timed from it. Kept from the first run, every sample
        // of a second pass would be late, shown at once, and the end of
        // that pass announced long before its time.
        std::lock_guard<std::recursive_mutex> renderer(m_rendererLock);
        m_tStart = tStart;
        m_eos.SetStreamStart(tStart);
        return S_OK;
    }
    if (!m_pInput->IsConnected()) {
        // An unconnected renderer gets no end of stream, yet the filter graph waits for
        // EC_COMPLETE from its renderers before it reports the end. Reporting it right away lets a
        // file without video finish when its sound does.
        SendEvent(EC_COMPLETE, S_OK, reinterpret_cast<LONG_PTR>(static_cast<IBaseFilter*>(this)));
        m_state = State_Running;
        return S_OK;
    }
    SetSignal(m_bReady);
    m_tStart = tStart;
    m_eos.SetStreamStart(tStart);
    const FILTER_STATE old = m_state;
    // A stopped filter passes through paused first, which commits the allocator and clears old
    // state. The S_FALSE of an unfinished pause is no failure here, and the run goes on.
    if (old == State_Stopped) {
        const HRESULT hr = Pause();
        if (FAILED(hr)) {
            return hr;
        }
    }
    m_state = State_Running;
    ResetSignal(m_bRelease);
    m_bRepaint = false;
    m_pInput->CommitAllocator(true);
    if (old == State_Stopped) {
        m_bAbort = false;
        ReleaseHeldSample();
    }
    return StartStreaming();
}

HRESULT MGLDSRenderMediaPlayer::Filter::StartStreaming() {
    std::lock_guard<std::recursive_mutex> lock(m_rendererLock);
    // A second call does nothing. This keeps the timer period below balanced, since the begin and
    // the end of the period both depend on m_bStreaming changing.
    if (m_bStreaming) {
        return S_OK;
    }
    m_bStreaming = true;
    m_eos.SetStreaming(true);
    Platform::MediaTimerBeginPeriod(1);
    // OnStartStreaming
    m_schedule.ResetStreamingTimes();
    m_streamingStart = std::chrono::steady_clock::now();
    m_dStreamingMs = 0;
    // A sample that arrived during the pause was held without being scheduled, as the stream start
    // was not known then. It gets its time now; if no time can be set, the render signal is raised
    // so that the thread waiting in Receive goes on.
    if (m_pHeld != nullptr) {
        if (!ScheduleSample(m_pHeld)) {
            SetSignal(m_bRender);
        }
    } else {
        // The end may have been signalled while paused with nothing left to draw. No further
        // sample would trigger its delivery, so it is started here.
        SendEndOfStream();
    }
    return S_OK;
}

HRESULT MGLDSRenderMediaPlayer::Filter::StopStreaming() {
    std::lock_guard<std::recursive_mutex> lock(m_rendererLock);
    // Cleared even when streaming had already stopped, so that the next run can announce its end
    // again.
    m_eos.ClearDelivered();
    if (m_bStreaming) {
        m_bStreaming = false;
        m_eos.SetStreaming(false);
        // Keeps the length of the run just ended, which get_AvgFrameRate uses until the next start
        // resets it.
        m_dStreamingMs = std::chrono::duration<double, std::milli>(
                             std::chrono::steady_clock::now() - m_streamingStart)
                             .count();
        Platform::MediaTimerEndPeriod(1);
    }
    return S_OK;
}

// ---- samples

bool MGLDSRenderMediaPlayer::Filter::ScheduleSample(IMediaSample* pSample) {
    REFERENCE_TIME now = 0;
    const bool bClock = ReadClock(&now);
    // Decides when a sample is drawn. True means that the render signal is set or a timer will set
    // it; false means that no drawing is arranged, and the caller chooses what to do with the
    // sample.
    MGLDSRenderSchedule::Inputs in;
    in.clockNow = now;
    in.millisecondNow = Platform::MediaTimerGetTime();
    in.streamStart = m_tStart;
    in.sendQuality = &Filter::SendQuality;
    in.sendContext = this;
    REFERENCE_TIME start = 0, end = 0;
    const HRESULT hr = m_schedule.GetSampleTimes(pSample, bClock, in, &start, &end);
    if (FAILED(hr)) {
        // Of the failures, E_FAIL alone is entered in the statistics as a dropped frame.
        if (hr == E_FAIL) {
            m_schedule.CountDropped();
        }
        return false;
    }
    if (hr == S_OK) {
        SetSignal(m_bRender);
        return true;
    }
    // Due later: a one-shot media timer stands for the clock's advise.
    const int64_t delay = (m_tStart + start - now) / 10000;
    // Times are in units of 100 ns, so dividing by 10000 gives milliseconds. With a stream start
    // of 20000000, a sample start of 400000 and a clock at 20050000, 350000 units remain, which is
    // 35 ms. Less than a whole millisecond comes out as 0 and is drawn at once.
    if (delay <= 0) {
        SetSignal(m_bRender);
        return true;
    }
    // Removes an older timer and its render signal, so that the coming wait ends by the timer set
    // here.
    ClearAdvise();
    const uint32_t ms = delay > int64_t(UINT32_MAX) ? UINT32_MAX : uint32_t(delay);
    // The id is stored before the timer can fire: the callback compares it.
    std::lock_guard<std::mutex> lock(m_sigMutex);
    const uint32_t id = Platform::MediaTimerSetEvent(ms, 1, &Filter::AdviseFired, this,
                                                     Platform::kMediaTimerOneShot);
    // No timer could be set, so nothing would end the wait. Returning false makes PrepareReceive
    // reject the sample, and StartStreaming raise the render signal itself.
    if (id == 0) {
        return false;
    }
    m_nAdviseTimer = id;
    return true;
}

HRESULT MGLDSRenderMediaPlayer::Filter::PrepareReceive(IMediaSample* pSample) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    {
        std::lock_guard<std::mutex> sig(m_sigMutex);
        // Marks the streaming thread as inside Receive, which Stop and BeginFlush wait on. The
        // failing exits below have to call leave, or those waits would not end. On success the
        // mark stays set, and Receive clears it after its own wait.
        m_bInReceive = true;
    }
    auto leave = [this] {
        {
            std::lock_guard<std::mutex> sig(m_sigMutex);
            m_bInReceive = false;
        }
        m_sigCv.notify_all();
    };
    if (m_pInput->ReceiveChecks(pSample) != S_OK) {
        leave();
        return E_FAIL;
    }
    AM_MEDIA_TYPE* pType = nullptr;
    if (pSample->GetMediaType(&pType) == S_OK && pType != nullptr) {
        HRESULT hr;
        {
            std::lock_guard<std::recursive_mutex> renderer(m_rendererLock);
            hr = SetMediaType(pType);
            if (hr == S_OK) {
                // The pin's type is replaced only after the filter has accepted the new format, so
                // a refused type leaves the pin with the one it had.
                m_pInput->StoreType(pType);
            }
        }
        DeleteMediaType(pType);
        if (hr != S_OK) {
            leave();
            // SetMediaType can answer 1, which SUCCEEDED would accept. It is turned into E_FAIL so
            // that Receive does not go on with the sample.
            return FAILED(hr) ? hr : E_FAIL;
        }
    }
    std::lock_guard<std::recursive_mutex> renderer(m_rendererLock);
    // One sample is held at a time, and after the end none is taken. The ready signal is raised
    // before refusing, so that a caller waiting in GetState for the pause to finish is let go.
    if (m_pHeld != nullptr || m_eos.IsEndOfStream() || m_bAbort) {
        SetSignal(m_bReady);
        leave();
        return E_UNEXPECTED;
    }
    if (m_pPassThru != nullptr) {
        m_pPassThru->RecordMediaTimes(pSample);
    }
    // While paused there is no running stream time to schedule against; the sample is kept and
    // StartStreaming schedules it later.
    if (m_bStreaming && !ScheduleSample(pSample)) {
        leave();
        return VFW_E_SAMPLE_REJECTED;
    }
    m_pHeld = pSample;
    // This reference keeps the sample alive while Receive waits. It is given back after drawing,
    // or by ReleaseHeldSample when a stop or a flush comes first.
    m_pHeld->AddRef();
    REFERENCE_TIME start = 0, stop = 0;
    if (SUCCEEDED(pSample->GetTime(&start, &stop))) {
        // The end of the stream is timed from the stop time of the latest sample, so the last
        // picture stays for its full duration before EC_COMPLETE.
        m_eos.SetEndTime(stop);
    }
    if (!m_bStreaming) {
        m_bRepaint = true;
    }
    return S_OK;
}

HRESULT MGLDSRenderMediaPlayer::Filter::Receive(IMediaSample* pSample) {
    if (pSample == nullptr) {
        return E_POINTER;
    }
    // Runs on the graph's streaming thread and blocks it until the sample is due, which is what
    // sets the pace for the filters upstream.
    HRESULT hr = PrepareReceive(pSample);
    if (FAILED(hr)) {
        // A rejected sample is a dropped frame and not an error, so upstream gets S_OK and
        // continues with the next one.
        return hr == VFW_E_SAMPLE_REJECTED ? S_OK : hr;
    }
    if (m_state == State_Paused) {
        // Only the renderer lock: Stop holds the interface lock while it
        // waits for this thread to leave.
        std::lock_guard<std::recursive_mutex> renderer(m_rendererLock);
        SetSignal(m_bReady);  // the pause is complete
    }
    // Wait for the render time in slices, so that a state change is seen.
    bool bRender = false;
    {
        std::unique_lock<std::mutex> lock(m_sigMutex);
        while (!m_bRender && !m_bRelease) {
            m_sigCv.wait_for(lock, std::chrono::milliseconds(100));
        }
        // Release wins when both signals are set: a stop or a flush must not be followed by the
        // old picture.
        bRender = m_bRender && !m_bRelease;
    }
    {
        std::lock_guard<std::recursive_mutex> renderer(m_rendererLock);
        // The schedule learns when the wait ended even if the sample is not drawn afterwards.
        m_schedule.OnWaitEnd(Platform::MediaTimerGetTime(), m_tStart);
    }
    if (bRender) {
        // The one-shot timer has done its work. Clearing the id keeps ClearAdvise from killing a
        // timer that is already over.
        m_nAdviseTimer = 0;
    }
    {
        // The mark is cleared before the interface lock is requested below. Stop and BeginFlush
        // wait for it while holding that lock, so the opposite order would deadlock.
        std::lock_guard<std::mutex> sig(m_sigMutex);
        m_bInReceive = false;
    }
    m_sigCv.notify_all();
    if (!bRender) {
        return S_OK;  // the state changed: the sample is not drawn
    }
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    // Tested again because a stop may have gone through between the end of the wait and getting
    // the lock.
    if (m_state != State_Stopped) {
        std::lock_guard<std::recursive_mutex> renderer(m_rendererLock);
        IMediaSample* pHeld = m_pHeld;
        // Taken out of the member first, so that the slot is free and the reference is released
        // exactly here. It can be null, since a flush drops the held sample.
        m_pHeld = nullptr;
        if (pHeld != nullptr) {
            Render(pHeld);
            pHeld->Release();
        }
        // An end signalled while the sample was still held was put off by EndOfStream; now that
        // the sample is drawn, it can be sent.
        SendEndOfStream();
        ClearAdvise();
    }
    return S_OK;
}

HRESULT MGLDSRenderMediaPlayer::Filter::Render(IMediaSample* pSample) {
    if (pSample == nullptr || !m_bStreaming) {
        return S_FALSE;
    }
    m_schedule.OnRenderStart();
    const auto begin = std::chrono::steady_clock::now();
    DoRenderSample(pSample);
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
    // The schedule gets the drawing time and answers with a number of milliseconds to rest, 0 for
    // none. The rest is spent on the streaming thread, which delays the next sample.
    const uint32_t sleep = m_schedule.OnRenderEnd(ms);
    if (sleep != 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(sleep));
    }
    return S_OK;
}

HRESULT MGLDSRenderMediaPlayer::Filter::DoRenderSample(IMediaSample* pSample) {
    uint8_t* pData = nullptr;
    HRESULT hr = pSample->GetPointer(&pData);
    if (FAILED(hr)) {
        return hr;
    }
    if (pData == nullptr) {
        return E_POINTER;
    }
    const LONG nLength = pSample->GetActualDataLength();
    HRESULT drawn = S_FALSE;
    {
        // Covers the conversion, so that DrawVideo on another thread does not read a half-written
        // frame. The scope ends before the player is told, because OnFrameReady may call
        // DrawVideo, which takes this same non-recursive mutex.
        std::lock_guard<std::mutex> lock(m_imageLock);
        MGLImageBufferInfo info{};
        if (m_pImage->LockBuffer(&info, 2, nullptr) != nullptr) {
            MGLImageBuffer* pFrame = m_pImage->GetImageBuffer();
            if (pFrame != nullptr) {
                drawn = mglDSRenderConvertSample(m_format, pData, nLength, pFrame);
            }
            m_pImage->UnlockBuffer(2);
        }
    }
    // A sample too short for the picture is not drawn, and no frame is told.
    if (drawn == S_OK && m_pPlayer != nullptr) {
        m_pPlayer->OnFrameReady();
    }
    return hr;
}

HRESULT MGLDSRenderMediaPlayer::Filter::EndOfStream() {
    std::lock_guard<std::recursive_mutex> renderer(m_rendererLock);
    if (m_state == State_Stopped) {
        return S_OK;
    }
    m_eos.SetEndOfStream();
    if (m_pHeld != nullptr) {
        return S_OK;  // delivered once the held sample is drawn
    }
    // A pause waiting for its first sample is complete now, since none will follow.
    SetSignal(m_bReady);
    if (m_bStreaming) {
        SendEndOfStream();
        // The player hears of the end directly from here. It reads EC_COMPLETE from the graph only
        // when this filter has no connection, in IsPlaying.
        if (m_pPlayer != nullptr) {
            m_pPlayer->OnStreamEnded();
        }
    }
    return S_OK;
}

HRESULT MGLDSRenderMediaPlayer::Filter::BeginFlush() {
    // The sample that completed the pause is about to be thrown away, so the pause counts as
    // unfinished until a new sample arrives.
    if (m_state == State_Paused) {
        ResetSignal(m_bReady);
    }
    // Set before the wait below, because it is what makes a thread blocked in Receive go on to the
    // point where the wait ends.
    SetSignal(m_bRelease);
    ClearAdvise();
    ReleaseHeldSample();
    // A thread inside Receive leaves once the release signal is seen.
    WaitReceiveLeft();
    return S_OK;
}

HRESULT MGLDSRenderMediaPlayer::Filter::EndFlush() {
    if (m_pPassThru != nullptr) {
        m_pPassThru->ResetMediaTimes();
    }
    // Left set, the signal would make each following Receive return without drawing.
    ResetSignal(m_bRelease);
    return S_OK;
}

// ====================================================================== player

MGLDSRenderMediaPlayer::MGLDSRenderMediaPlayer() {
    m_evStop.Create(false);
}

MGLDSRenderMediaPlayer::~MGLDSRenderMediaPlayer() {
    // Closing joins the restart thread and stops the graph. Both can still look at the stop event,
    // so the event is closed after them.
    Close();
    m_strPath.FreeBuffer();
    m_evStop.Close();
}

void MGLDSRenderMediaPlayer::QueryGraphInterfaces() {
    auto query = [this](REFIID riid, auto** pp) {
        // A failed query leaves null in the member, and the methods that use these interfaces test
        // for it. The references obtained are released in Close.
        if (FAILED(m_pGraph->QueryInterface(riid, reinterpret_cast<void**>(pp)))) {
            *pp = nullptr;
        }
    };
    query(IID_IVideoWindow, &m_pVideoWindow);
    query(IID_IBasicAudio, &m_pBasicAudio);
    query(IID_IBasicVideo, &m_pBasicVideo);
    query(IID_IMediaPosition, &m_pMediaPosition);
    query(IID_IMediaEvent, &m_pMediaEvent);
}

intptr_t MGLDSRenderMediaPlayer::Open(const char16_t* pwszPath, uint64_t,
                                      SSystem::SFileOpener* pOpener) {
    Close();
    if (pwszPath == nullptr) {
        return 1;
    }
    if (FAILED(CoCreateInstance(CLSID_FilterGraph, nullptr,
                                CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER, IID_IGraphBuilder,
                                reinterpret_cast<void**>(&m_pGraph))) ||
        m_pGraph == nullptr) {
        m_pGraph = nullptr;
        return 1;
    }
    // The graph needs a path it can open itself. If none can be resolved, the file is opened
    // through the engine just to learn its path and is deleted again. A file object that is not a
    // plain SFile has no such path, and opening fails.
    if (SSystem::vslGetFullPath(m_strPath, pwszPath) != 0) {
        SSystem::SFileInterface* pFile = pOpener != nullptr ? pOpener->NewOpen(pwszPath, 0x12)
                                                            : SSystem::vslOpenFile(pwszPath, 0x12);
        SSystem::SFile* pPlain = vslDynamicCast<SSystem::SFile>(pFile);
        if (pPlain == nullptr) {
            delete pFile;
            Close();
            return 1;
        }
        m_strPath.Assign(pPlain->GetPath());
        delete pFile;
    }
    // The filter joins the graph before the file is rendered, because the graph tries filters it
    // already contains before looking for others. The video stream therefore ends here and not in
    // the system's default renderer.
    m_pFilter = new Filter(this);
    m_pGraph->AddFilter(m_pFilter, u"Renderer");
    // A partly rendered file also returns a success code other than S_OK and is treated as a
    // failure here.
    if (m_pGraph->RenderFile(m_strPath.GetText(), nullptr) != S_OK) {
        Close();
        return 1;
    }
    if (FAILED(m_pGraph->QueryInterface(IID_IMediaControl,
                                        reinterpret_cast<void**>(&m_pMediaControl)))) {
        m_pMediaControl = nullptr;
        return 1;
    }
    QueryGraphInterfaces();
    if (m_pVideoWindow != nullptr) {
        m_pVideoWindow->put_AutoShow(OAFALSE);
        m_pVideoWindow->put_Visible(OATRUE);
    }
    return 0;
}

intptr_t MGLDSRenderMediaPlayer::Open(SSystem::SFileInterface* pFile, bool bDelete, uint64_t) {
    Close();
    if (pFile == nullptr) {
        return 1;
    }
    if (FAILED(CoCreateInstance(CLSID_FilterGraph, nullptr,
                                CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER, IID_IGraphBuilder,
                                reinterpret_cast<void**>(&m_pGraph))) ||
        m_pGraph == nullptr) {
        m_pGraph = nullptr;
        return 1;
    }
    // The source filter receives the file together with the delete flag, so the graph reads from
    // the engine's file object and needs no path.
    m_pSource = new MGLDSFileSource(pFile, bDelete);
    m_pGraph->AddFilter(m_pSource, u"SourceFile");
    m_pFilter = new Filter(this);
    m_pGraph->AddFilter(m_pFilter, u"Renderer");
    IPin* pOut = m_pSource->GetOutputPin();
    // Building starts from the source's output pin, and the graph adds the filters needed between
    // it and the renderer.
    if (pOut == nullptr || m_pGraph->Render(pOut) != S_OK) {
        Close();
        return 1;
    }
    if (FAILED(m_pGraph->QueryInterface(IID_IMediaControl,
                                        reinterpret_cast<void**>(&m_pMediaControl)))) {
        m_pMediaControl = nullptr;
        return 1;
    }
    QueryGraphInterfaces();
    if (m_pVideoWindow != nullptr) {
        m_pVideoWindow->put_AutoShow(OAFALSE);
        m_pVideoWindow->put_Visible(OAFALSE);
    }
    return 0;
}

MGLAudioPlayerInterface* MGLDSRenderMediaPlayer::ClonePlayer() {
    auto* pClone = new MGLDSRenderMediaPlayer();
    // The path is filled by the Open that takes one. A player opened from a file object leaves it
    // empty, so its clone comes back unopened. The caller owns the new player.
    if (!m_strPath.IsEmpty()) {
        pClone->Open(m_strPath.GetText(), 0, nullptr);
    }
    return pClone;
}

intptr_t MGLDSRenderMediaPlayer::Close() {
    if (m_bPlaying != 0) {
        Stop();
    }
    // The restart thread uses the media control and position interfaces, so it has to be finished
    // before they are released below.
    JoinLoopRestart();
    if (m_pMediaControl != nullptr) {
        // A graph still running after its end: stopped the way Stop does.
        m_evStop.SetSignal();
        {
            ControlCall call(this);
            m_pMediaControl->Stop();
        }
        m_evStop.ResetSignal();
    }
    RenderPlayerRelease(m_pMediaEvent);
    RenderPlayerRelease(m_pMediaPosition);
    RenderPlayerRelease(m_pBasicVideo);
    RenderPlayerRelease(m_pBasicAudio);
    RenderPlayerRelease(m_pVideoWindow);
    RenderPlayerRelease(m_pMediaControl);
    if (m_pFilter != nullptr) {
        // The graph may outlive this player in a caller's reference.
        m_pFilter->DetachPlayer();
    }
    RenderPlayerRelease(m_pGraph);
    RenderPlayerRelease(m_pFilter);
    RenderPlayerRelease(m_pSource);
    m_strPath.FreeBuffer();
    return 0;
}

intptr_t MGLDSRenderMediaPlayer::RunAndCheck() {
    intptr_t result = 0;
    HRESULT hrRun;
    {
        ControlCall call(this);
        hrRun = m_pMediaControl->Run();
    }
    if (hrRun == S_OK) {
        OAFilterState state = 0;
        // Run may return before the filters have got there. This waits up to
        // kRunCheckMilliseconds, and a graph still changing state or in a state other than running
        // gives 1.
        const HRESULT hr = m_pMediaControl->GetState(kRunCheckMilliseconds, &state);
        result = hr != S_OK || state != State_Running ? 1 : 0;
    }
    return result;
}

intptr_t MGLDSRenderMediaPlayer::Play(uint64_t) {
    if (m_pMediaControl == nullptr) {
        return 1;
    }
    const intptr_t result = RunAndCheck();
    // Taken after the graph has started, so the mutex is not held by this call while the graph
    // waits for its streaming thread.
    RenderPlayerGlobalHold lock;
    // Playing only when the graph runs.
    m_bPlaying = result == 0 ? 1 : 0;
    return result;
}

intptr_t MGLDSRenderMediaPlayer::Stop() {
    if (m_pMediaControl == nullptr) {
        return 1;
    }
    // The event is set before the restart is cancelled and the graph stopped: a streaming thread
    // polling in TryGlobalMutex sees it within about 10 ms and leaves, which lets the graph's Stop
    // finish.
    m_evStop.SetSignal();
    EndPendingRestart();
    {
        ControlCall call(this);
        m_pMediaControl->Stop();
    }
    RenderPlayerGlobalHold lock;
    m_bPlaying = 0;
    // Reset once the graph has stopped and the playing flag is cleared; left set, it would silence
    // the notifications of the next run.
    m_evStop.ResetSignal();
    return 0;
}

intptr_t MGLDSRenderMediaPlayer::SetLoop(bool bLoop, int64_t nStart, int64_t nEnd) {
    // Declared before the mutex hold, so it is counted while this thread waits for the mutex and
    // is released after the mutex is.
    ControlCall call(this);
    RenderPlayerGlobalHold lock;
    m_bLoop = bLoop ? 1 : 0;
    m_nLoopStart = nStart;
    m_nLoopEnd = nEnd;
    REFTIME duration = 0;
    if (m_pMediaPosition != nullptr && SUCCEEDED(m_pMediaPosition->get_Duration(&duration))) {
        // Loop limits are milliseconds and the graph counts seconds. An end of 5000 in a file of
        // 3.2 seconds gives a stop time of 3.2, an end of 2000 gives 2.0, and an end of 0 or below
        // plays to the full duration.
        const REFTIME stop = nEnd > 0 ? std::min(double(nEnd) / 1000.0, duration) : duration;
        m_pMediaPosition->put_StopTime(stop);
    }
    return 0;
}

intptr_t MGLDSRenderMediaPlayer::Pause() {
    if (m_pMediaControl == nullptr) {
        return 1;
    }
    // Without this, a loop restart on its way could run the graph again right after it was paused.
    EndPendingRestart();
    {
        ControlCall call(this);
        m_pMediaControl->Pause();
    }
    RenderPlayerGlobalHold lock;
    // The playing flag is left alone, so a player paused during playback reports both playing and
    // paused.
    m_bPaused = 1;
    return 0;
}

intptr_t MGLDSRenderMediaPlayer::Restart() {
    if (m_pMediaControl == nullptr) {
        return 1;
    }
    const intptr_t result = RunAndCheck();
    RenderPlayerGlobalHold lock;
    // Cleared whatever the result is; a failure to resume shows in the returned value.
    m_bPaused = 0;
    return result;
}

intptr_t MGLDSRenderMediaPlayer::GetVolume(float* pVolumes, uint32_t nCount) {
    return MGLDirectShowAudioPlayer::GetGraphVolume(m_pBasicAudio, pVolumes, nCount);
}

intptr_t MGLDSRenderMediaPlayer::SetVolume(const float* pVolumes, uint32_t nCount) {
    return MGLDirectShowAudioPlayer::SetGraphVolume(m_pBasicAudio, pVolumes, nCount);
}

bool MGLDSRenderMediaPlayer::IsPlaying() {
    // With the renderer unconnected, as for a file without video, the end does not come through
    // the filter. The graph's event queue is polled here instead, without waiting and one event
    // per call, so such a player notices its end only if this method is called repeatedly.
    if (m_bPlaying != 0 && m_pFilter != nullptr && !m_pFilter->GetInputPin()->IsConnected()) {
        bool bComplete = false;
        {
            RenderPlayerGlobalHold lock;
            LONG nCode = 0;
            LONG_PTR p1 = 0, p2 = 0;
            if (m_pMediaEvent != nullptr && m_pMediaEvent->GetEvent(&nCode, &p1, &p2, 0) == S_OK) {
                m_pMediaEvent->FreeEventParams(nCode, p1, p2);
                bComplete = nCode == EC_COMPLETE;
            }
        }
        if (bComplete) {
            // Called after the hold is gone. OnStreamEnded takes the mutex itself, and for a loop
            // it has to be free before an earlier restart thread is joined.
            OnStreamEnded();
        }
    }
    return m_bPlaying != 0;
}

bool MGLDSRenderMediaPlayer::IsPaused() {
    return m_bPaused != 0;
}

uint32_t MGLDSRenderMediaPlayer::GetSampleFrequency() {
    // Positions and lengths of this player are in milliseconds, so a second has 1000 units.
    return 1000;
}

int64_t MGLDSRenderMediaPlayer::GetTotalLength() {
    return MGLDirectShowAudioPlayer::GetGraphMilliseconds(m_pMediaPosition, true);
}

int64_t MGLDSRenderMediaPlayer::GetPosition() {
    return MGLDirectShowAudioPlayer::GetGraphMilliseconds(m_pMediaPosition, false);
}

void MGLDSRenderMediaPlayer::SeekPosition(int64_t nPosition) {
    if (m_pMediaPosition == nullptr) {
        return;
    }
    // A seek flushes the graph and waits for the streaming thread. Counting it as a control call
    // lets that thread give up the mutex held here.
    ControlCall call(this);
    RenderPlayerGlobalHold lock;
    // A position of 2500 becomes 2.5 seconds.
    m_pMediaPosition->put_CurrentPosition(double(nPosition) / 1000.0);
}

intptr_t MGLDSRenderMediaPlayer::GetVideoSize(MGLVideoSize& size) {
    size.w = size.h = 0;
    if (m_pFilter == nullptr) {
        return 1;
    }
    // A format change during playback releases and recreates the image, so its size is read under
    // the image lock.
    std::lock_guard<std::mutex> lock(m_pFilter->ImageLock());
    const MGLSize s = m_pFilter->GetFrameImage()->GetImageSize();
    size.w = s.width;
    size.h = s.height;
    return 0;
}

intptr_t MGLDSRenderMediaPlayer::SetVideoView(MGLAbstractWindow* pWindow, const MGLVideoRect& rect,
                                              int64_t) {
    // OnFrameReady reads the window and the rectangle under the same mutex, so a frame is not
    // drawn with the new window and the old rectangle. A null window turns this drawing off.
    RenderPlayerGlobalHold lock;
    m_pWindow = pWindow;
    m_rectView = rect;
    return 0;
}

intptr_t MGLDSRenderMediaPlayer::DrawVideo(MGLPaintContextInterface* pContext,
                                           const MGLVideoRect& rect, int32_t nParam1,
                                           int32_t nParam2) {
    if (m_pFilter == nullptr) {
        return 1;
    }
    if (pContext == nullptr) {
        return 1;
    }
    // Held until the image has been drawn, which keeps the streaming thread from converting the
    // next sample into it meanwhile.
    std::lock_guard<std::mutex> lock(m_pFilter->ImageLock());
    MGLImageObject* pImage = m_pFilter->GetFrameImage();
    MGLImageBufferInfo info{};
    if (pImage->GetImageInfo(&info) != 0 || info.width <= 0 || info.height <= 0) {
        return 1;  // no frame image yet: nothing to scale
    }
    // A 640 by 360 frame in a 1280 by 720 rectangle gives a factor of 2 both ways. The two factors
    // are independent, so a rectangle of another shape stretches the picture.
    const double sx = double(rect.w) / double(info.width);
    const double sy = double(rect.h) / double(info.height);
    const double kHalfPi = 1.5707963267948966;
    // The second axis is the first turned by a quarter circle: its cosine is practically 0 and its
    // sine 1, which leaves an upright scaling by sx and sy, moved to the corner of the rectangle.
    const MGLAffine affine(float(sx), float(sx * 0.0), float(sy * std::cos(kHalfPi)),
                           float(sy * std::sin(kHalfPi)), float(rect.x), float(rect.y));
    MGLPaintParam param{};
    param.nFlags = uint32_t(nParam1);
    param.zOrder = float(nParam2);
    param.pAffine = &affine;
    return pContext->DrawImage(param, pImage, nullptr);
}

MGLMediaPlayerFrameNotification* MGLDSRenderMediaPlayer::SetNotificationListener(
    MGLMediaPlayerFrameNotification* pListener) {
    RenderPlayerGlobalHold lock;
    MGLMediaPlayerFrameNotification* pPrevious = m_pListener;
    m_pListener = pListener;
    // The caller gets the earlier listener back and can restore it later.
    return pPrevious;
}

bool MGLDSRenderMediaPlayer::TryGlobalMutex() {
    // A control thread may hold this mutex while the graph call it makes waits for the streaming
    // thread. A plain wait here would leave both stuck, so the wait runs in steps of 10 ms and
    // gives up once a stop or a control call is seen. After true, the caller has to release the
    // mutex.
    while (SSystem::g_mutexGlobal->Wait(10) != SSystem::SWAIT_SIGNALED) {
        if (m_evStop.Value() != 0 || m_nControlCalls.load() > 0) {
            return false;
        }
    }
    return true;
}

void MGLDSRenderMediaPlayer::OnFrameReady() {
    if (!TryGlobalMutex()) {
        return;
    }
    // A listener takes over the display completely: the window is drawn into only when no listener
    // is set.
    if (m_pListener != nullptr) {
        m_pListener->OnFrameReady(this);
    } else if (m_pWindow != nullptr) {
        if (MGLRenderContext* pContext = m_pWindow->GetRenderContext(uint32_t(-1))) {
            DrawVideo(RenderPlayerPaintContextOf(pContext), m_rectView, 0, 0);
            m_pWindow->ReleaseRenderContext(pContext);
        }
    }
    SSystem::g_mutexGlobal->Release();
}

void MGLDSRenderMediaPlayer::OnStreamEnded() {
    // The control generation is read before the stop flag: a Stop or Pause
    // that this end overlaps either is seen here or moves the generation on
    // after this reading, so the restart below does not run the graph again
    // after it has returned.
    const uint32_t nGeneration = m_nControlGeneration.load();
    if (!TryGlobalMutex()) {
        return;
    }
    // Looked at with the mutex held; once a stop has begun, its end is neither reported to the
    // listener nor looped.
    if (m_evStop.Value() != 0) {
        SSystem::g_mutexGlobal->Release();
        return;
    }
    if (m_pListener != nullptr) {
        // The listener is called before the loop flag is read, so a SetLoop made inside the
        // callback already decides about this end.
        m_pListener->OnPlaybackEnd(this);
    }
    if (m_bLoop != 0) {
        // StartLoopRestart may join the previous restart thread, whose seek needs this mutex, so
        // it is released first.
        SSystem::g_mutexGlobal->Release();
        StartLoopRestart(nGeneration);
        return;
    }
    m_bPlaying = 0;
    SSystem::g_mutexGlobal->Release();
}

void MGLDSRenderMediaPlayer::StartLoopRestart(uint32_t nGeneration) {
    std::lock_guard<std::mutex> lock(m_loopMutex);
    // An end reported twice for one pass starts a single restart, as the second finds the first
    // still busy.
    if (m_bLoopBusy) {
        return;  // a restart is on its way
    }
    // A finished std::thread stays joinable, and assigning a new one over it would terminate the
    // program.
    if (m_loopThread.joinable()) {
        m_loopThread.join();
    }
    m_bLoopBusy = true;
    // The seek and the run need a thread of their own. They wait for the streaming thread, and
    // this function can be running on that very thread.
    m_loopThread = std::thread([this, nGeneration] {
        SeekPosition(m_nLoopStart > 0 ? m_nLoopStart : 0);
        {
            // Held from the comparison until Run has returned. A Stop or Pause therefore either
            // raises the generation first, and the graph is not run, or waits for Run to finish
            // and then takes effect after it.
            std::lock_guard<std::mutex> run(m_restartRunMutex);
            if (m_pMediaControl != nullptr && m_evStop.Value() == 0 &&
                m_nControlGeneration.load() == nGeneration) {
                ControlCall call(this);
                m_pMediaControl->Run();
            }
        }
        m_bLoopBusy = false;
    });
}

void MGLDSRenderMediaPlayer::EndPendingRestart() {
    // A restart running the graph may wait for the process-wide mutex, which
    // the caller may hold.
    const uint32_t nLevels = SSystem::g_mutexGlobal->ReleaseAll();
    {
        std::lock_guard<std::mutex> run(m_restartRunMutex);
        // Restarts begun under the earlier generation fail their comparison from here on. Taking
        // the run mutex first makes sure that none is between its comparison and its Run.
        ++m_nControlGeneration;
    }
    // Takes back as many levels as were given up, so the caller's own releases still match.
    SSystem::g_mutexGlobal->Reacquire(nLevels);
}

void MGLDSRenderMediaPlayer::JoinLoopRestart() {
    // Keeps StartLoopRestart from replacing the thread object during the join. The restart thread
    // does not take this mutex itself, so the join cannot block on it.
    std::lock_guard<std::mutex> lock(m_loopMutex);
    if (m_loopThread.joinable()) {
        // The restart takes the process-wide mutex, which the caller may hold.
        const uint32_t nLevels = SSystem::g_mutexGlobal->ReleaseAll();
        m_loopThread.join();
        SSystem::g_mutexGlobal->Reacquire(nLevels);
    }
}

}  // namespace MirelGL
