// The render media player: plays a movie through a media graph whose video
// ends in the engine's own renderer filter, so that every frame lands in an
// engine image the player draws into any paint context, scaled to a
// rectangle. A path is rendered by the graph with the renderer already in
// it; a stream is fed by the engine's file source filter.
//
// The renderer filter ("Renderer") takes uncompressed RGB and packed 4:2:2
// video, converts each sample into its frame image when the sample is due on
// the graph's clock (drops, quality messages and statistics by
// MGLDSRenderSchedule), and tells the player about frames and the end of the
// stream. The position pass-through hands seeking to the filter upstream.
//
// Positions are milliseconds (the sample frequency is 1000).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "common/media/audio/mgl_media_player_interface.h"
#include "common/media/graph/mgl_ds_file_source.h"
#include "common/media/graph/mgl_ds_render_end_of_stream.h"
#include "common/media/graph/mgl_ds_render_frame.h"
#include "common/media/graph/mgl_ds_render_schedule.h"
#include "common/media/graph/mgl_graph_base.h"
#include "common/system/s_file_opener.h"
#include "common/system/s_string.h"
#include "common/system/s_synchronism.h"
#include "platform/core/qgx_export.h"

namespace MirelGL {

class MGLImageObject;

QGX_EXPORT extern const IID IID_MGLQualityControl;  // the quality-control face
constexpr HRESULT VFW_E_SAMPLE_REJECTED = HRESULT(0x8004022Bu);
constexpr HRESULT VFW_E_STATE_CHANGED = HRESULT(0x80040223u);
constexpr HRESULT VFW_E_RUNTIME_ERROR = HRESULT(0x8004020Bu);
constexpr HRESULT TYPE_E_ELEMENTNOTFOUND = HRESULT(0x8002802Bu);
constexpr HRESULT DISP_E_UNKNOWNINTERFACE = HRESULT(0x80020001u);
constexpr LONG EC_WINDOW_DESTROYED = 21;

class QGX_EXPORT MGLDSRenderMediaPlayer : public MGLMediaPlayerInterface {
    VSL_DECLARE_DYNAMIC(MGLDSRenderMediaPlayer)
public:
    class Filter;
    class InputPin;
    class PosPassThru;

    MGLDSRenderMediaPlayer();
    MGLDSRenderMediaPlayer(const MGLDSRenderMediaPlayer&) = delete;
    MGLDSRenderMediaPlayer& operator=(const MGLDSRenderMediaPlayer&) = delete;
    ~MGLDSRenderMediaPlayer() override;

    intptr_t Open(const char16_t* pwszPath, uint64_t nFlags,
                  SSystem::SFileOpener* pOpener) override;
    intptr_t Open(SSystem::SFileInterface* pFile, bool bDelete, uint64_t nFlags) override;
    MGLAudioPlayerInterface* ClonePlayer() override;
    intptr_t Close() override;
    intptr_t Play(uint64_t nFlags) override;
    intptr_t Stop() override;
    intptr_t SetLoop(bool bLoop, int64_t nStart, int64_t nEnd) override;
    intptr_t Pause() override;
    intptr_t Restart() override;
    intptr_t GetVolume(float* pVolumes, uint32_t nCount) override;
    intptr_t SetVolume(const float* pVolumes, uint32_t nCount) override;
    bool IsPlaying() override;
    bool IsPaused() override;
    uint32_t GetSampleFrequency() override;
    int64_t GetTotalLength() override;
    int64_t GetPosition() override;
    void SeekPosition(int64_t nPosition) override;
    intptr_t GetVideoSize(MGLVideoSize& size) override;
    intptr_t SetVideoView(MGLAbstractWindow* pWindow, const MGLVideoRect& rect,
                          int64_t nParam) override;
    intptr_t DrawVideo(MGLPaintContextInterface* pContext, const MGLVideoRect& rect,
                       int32_t nParam1, int32_t nParam2) override;
    MGLMediaPlayerFrameNotification* SetNotificationListener(
        MGLMediaPlayerFrameNotification* pListener) override;

    // Called by the renderer on the streaming thread (its locks held): a
    // frame was converted into the frame image; the stream ended.
    void OnFrameReady();
    void OnStreamEnded();

    // Tests: the filters, the graph and the state.
    Filter* GetFilter() const { return m_pFilter; }
    IGraphBuilder* GetGraph() const { return m_pGraph; }
    const SSystem::SString& GetPath() const { return m_strPath; }
    bool IsPlayingFlagSet() const { return m_bPlaying != 0; }
    // How long Play and Restart wait for the graph to run (ms).
    static constexpr LONG kRunCheckMilliseconds = 1000;

private:
    void QueryGraphInterfaces();
    // Takes the process-wide mutex in tries of 10 ms; false when the stop
    // signal is set first.
    bool TryGlobalMutex();
    // The loop restart runs on a thread of its own: the end of the stream
    // arrives on the streaming thread, which a seek stops and waits for.
    void StartLoopRestart(uint32_t nGeneration);
    void JoinLoopRestart();
    intptr_t RunAndCheck();

    IGraphBuilder* m_pGraph = nullptr;
    IMediaControl* m_pMediaControl = nullptr;
    IVideoWindow* m_pVideoWindow = nullptr;
    IBasicAudio* m_pBasicAudio = nullptr;
    IBasicVideo* m_pBasicVideo = nullptr;
    IMediaPosition* m_pMediaPosition = nullptr;
    IMediaEvent* m_pMediaEvent = nullptr;
    MGLDSFileSource* m_pSource = nullptr;
    Filter* m_pFilter = nullptr;
    SSystem::SSignalEvent m_evStop;
    SSystem::SString m_strPath;
    // Read by IsPlaying/IsPaused without a lock while the stream thread
    // ends a pass.
    std::atomic<uint8_t> m_bPlaying{0};
    std::atomic<uint8_t> m_bPaused{0};
    uint8_t m_bLoop = 0;
    int64_t m_nLoopStart = 0;
    int64_t m_nLoopEnd = 0;
    MGLAbstractWindow* m_pWindow = nullptr;
    MGLVideoRect m_rectView{0, 0, 0, 0};
    MGLMediaPlayerFrameNotification* m_pListener = nullptr;

    class ControlCall;
    std::atomic<int> m_nControlCalls{0};
    std::mutex m_loopMutex;
    std::thread m_loopThread;
    std::atomic<bool> m_bLoopBusy{false};
    // A loop's restart runs the graph again only when no Stop or Pause came
    // after the end it answers; the run and the count change under one lock.
    std::mutex m_restartRunMutex;
    std::atomic<uint32_t> m_nControlGeneration{0};
    void EndPendingRestart();
};

// The position pass-through: IMediaSeeking and IMediaPosition of the
// renderer, forwarded to the pin upstream of its input.
class QGX_EXPORT MGLDSRenderMediaPlayer::PosPassThru : public IMediaSeeking, public IMediaPosition {
public:
    PosPassThru(Filter* pFilter, IPin* pInput);
    Filter* GetOwner() const { return m_pFilter; }

    HRESULT QueryInterface(REFIID riid, void** ppv) override;
    ULONG AddRef() override;
    ULONG Release() override;

    // IMediaSeeking
    HRESULT GetCapabilities(uint32_t* pCapabilities) override;
    HRESULT CheckCapabilities(uint32_t* pCapabilities) override;
    HRESULT IsFormatSupported(const GUID* pFormat) override;
    HRESULT QueryPreferredFormat(GUID* pFormat) override;
    HRESULT GetTimeFormat(GUID* pFormat) override;
    HRESULT IsUsingTimeFormat(const GUID* pFormat) override;
    HRESULT SetTimeFormat(const GUID* pFormat) override;
    HRESULT GetDuration(int64_t* pDuration) override;
    HRESULT GetStopPosition(int64_t* pStop) override;
    HRESULT GetCurrentPosition(int64_t* pCurrent) override;
    HRESULT ConvertTimeFormat(int64_t* pTarget, const GUID* pTargetFormat, int64_t Source,
                              const GUID* pSourceFormat) override;
    HRESULT SetPositions(int64_t* pCurrent, uint32_t dwCurrentFlags, int64_t* pStop,
                         uint32_t dwStopFlags) override;
    HRESULT GetPositions(int64_t* pCurrent, int64_t* pStop) override;
    HRESULT GetAvailable(int64_t* pEarliest, int64_t* pLatest) override;
    HRESULT SetRate(double dRate) override;
    HRESULT GetRate(double* pdRate) override;
    HRESULT GetPreroll(int64_t* pllPreroll) override;

    // IDispatch: no type libraries here, so the type information fails as
    // when its library is missing.
    HRESULT GetTypeInfoCount(uint32_t* pctinfo) override;
    HRESULT GetTypeInfo(uint32_t iTInfo, uint32_t lcid, void** ppTInfo) override;
    HRESULT GetIDsOfNames(REFIID riid, char16_t** rgszNames, uint32_t cNames, uint32_t lcid,
                          LONG* rgDispId) override;
    HRESULT Invoke(LONG dispIdMember, REFIID riid, uint32_t lcid, uint16_t wFlags,
                   void* pDispParams, void* pVarResult, void* pExcepInfo,
                   uint32_t* puArgErr) override;

    // IMediaPosition (seconds)
    HRESULT get_Duration(REFTIME* plength) override;
    HRESULT put_CurrentPosition(REFTIME llTime) override;
    HRESULT get_CurrentPosition(REFTIME* pllTime) override;
    HRESULT get_StopTime(REFTIME* pllTime) override;
    HRESULT put_StopTime(REFTIME llTime) override;
    HRESULT get_PrerollTime(REFTIME* pllTime) override;
    HRESULT put_PrerollTime(REFTIME llTime) override;
    HRESULT put_Rate(double dRate) override;
    HRESULT get_Rate(double* pdRate) override;
    HRESULT CanSeekForward(LONG* pCanSeekForward) override;
    HRESULT CanSeekBackward(LONG* pCanSeekBackward) override;

    // Used by the renderer.
    void RecordMediaTimes(IMediaSample* pSample);
    void EndReached();
    void ResetMediaTimes();
    bool HasMediaTimes() const { return m_bMediaTimes; }

private:
    virtual ~PosPassThru() = default;
    IMediaSeeking* UpstreamSeeking();
    IMediaPosition* UpstreamPosition();

    MGLRefCount m_ref;
    Filter* m_pFilter;
    IPin* m_pInput;  // not referenced: the filter's own pin
    int64_t m_nMediaStart = 0;
    int64_t m_nMediaStop = 0;
    bool m_bMediaTimes = false;
    std::mutex m_lock;
};

// The renderer's input pin "In".
class QGX_EXPORT MGLDSRenderMediaPlayer::InputPin : public MGLPinBase, public IQualityControl {
public:
    explicit InputPin(Filter* pFilter);

    HRESULT QueryInterface(REFIID riid, void** ppv) override;
    ULONG AddRef() override { return MGLPinBase::AddRef(); }
    ULONG Release() override { return MGLPinBase::Release(); }

    HRESULT ReceiveConnection(IPin* pConnector, const AM_MEDIA_TYPE* pmt) override;
    HRESULT QueryAccept(const AM_MEDIA_TYPE* pmt) override;
    // Takes the filter's interface lock before the pin's, as the stream's
    // end does.
    HRESULT Disconnect() override;
    HRESULT EndOfStream() override;
    HRESULT BeginFlush() override;
    HRESULT EndFlush() override;
    HRESULT NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) override;
    HRESULT GetAllocator(IMemAllocator** ppAllocator) override;
    HRESULT NotifyAllocator(IMemAllocator* pAllocator, BOOL bReadOnly) override;
    HRESULT Receive(IMediaSample* pSample) override;

    // IQualityControl: messages from downstream are ignored.
    HRESULT Notify(IBaseFilter* pSelf, Quality q) override;
    HRESULT SetSink(IQualityControl* piqc) override;

    HRESULT CheckMediaType(const AM_MEDIA_TYPE* pmt) override;
    HRESULT CompleteConnect(IPin* pReceivePin) override;
    void BreakConnect() override;

    // VFW_E_WRONG_STATE stopped, S_FALSE flushing, VFW_E_RUNTIME_ERROR after
    // an error, else S_OK.
    HRESULT CheckStreaming();
    // The checks of a sample's arrival (streaming, properties, type change).
    HRESULT ReceiveChecks(IMediaSample* pSample);
    void Inactive();
    // The type a sample brought becomes the connection's.
    void StoreType(const AM_MEDIA_TYPE* pmt) {
        FreeMediaType(m_mt);
        CopyMediaType(&m_mt, pmt);
    }
    void SetRunTimeError(bool b) { m_bRunTimeError = b; }
    bool HasRunTimeError() const { return m_bRunTimeError; }
    IQualityControl* GetSink() const { return m_pSink; }

private:
    Filter* m_pOwner;
    REFERENCE_TIME m_tSegmentStart = 0;
    REFERENCE_TIME m_tSegmentStop = INT64_MAX;
    double m_dRate = 1.0;
    bool m_bReadOnly = false;
    bool m_bRunTimeError = false;
    IQualityControl* m_pSink = nullptr;  // not referenced
};

// The renderer filter.
class QGX_EXPORT MGLDSRenderMediaPlayer::Filter : public MGLFilterBase,
                                                  public IQualProp,
                                                  public IQualityControl,
                                                  public IAMovieSetup {
public:
    explicit Filter(MGLDSRenderMediaPlayer* pPlayer);

    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        return MGLFilterBase::QueryInterface(riid, ppv);
    }
    ULONG AddRef() override { return MGLFilterBase::AddRef(); }
    ULONG Release() override { return MGLFilterBase::Release(); }
    HRESULT QueryExtraInterface(REFIID riid, void** ppv) override;
    bool IsRenderer() const override { return true; }

    HRESULT Stop() override;
    HRESULT Pause() override;
    HRESULT Run(REFERENCE_TIME tStart) override;
    HRESULT GetState(uint32_t dwMilliSecsTimeout, FILTER_STATE* State) override;
    HRESULT JoinFilterGraph(IFilterGraph* pGraph, const char16_t* pName) override;

    // IQualProp
    HRESULT get_FramesDroppedInRenderer(int* pcFrames) override;
    HRESULT get_FramesDrawn(int* pcFramesDrawn) override;
    HRESULT get_AvgFrameRate(int* piAvgFrameRate) override;
    HRESULT get_Jitter(int* iJitter) override;
    HRESULT get_AvgSyncOffset(int* piAvg) override;
    HRESULT get_DevSyncOffset(int* piDev) override;
    // IQualityControl: a message from downstream sets the throttle.
    HRESULT Notify(IBaseFilter* pSelf, Quality q) override;
    HRESULT SetSink(IQualityControl* piqc) override;
    // IAMovieSetup
    HRESULT Register() override { return S_OK; }
    HRESULT Unregister() override { return S_OK; }

    // The base renderer's steps.
    HRESULT SetMediaType(const AM_MEDIA_TYPE* pmt);
    HRESULT CompleteConnect();
    HRESULT BreakConnect();
    HRESULT EndOfStream();
    HRESULT BeginFlush();
    HRESULT EndFlush();
    HRESULT Receive(IMediaSample* pSample);
    HRESULT DoRenderSample(IMediaSample* pSample);
    HRESULT StartStreaming();
    HRESULT StopStreaming();
    HRESULT CancelNotification();
    void SendEndOfStream() { m_eos.Send(); }
    void Inactive();

    bool IsStreaming() const { return m_bStreaming; }
    bool IsEndOfStream() const { return m_eos.IsEndOfStream(); }
    bool IsEndOfStreamDelivered() const { return m_eos.IsDelivered(); }
    bool HaveCurrentSample();
    InputPin* GetInputPin() const { return m_pInput; }
    PosPassThru* GetPassThru();
    // The frame image (under the image lock).
    MGLImageObject* GetFrameImage() const { return m_pImage; }
    std::mutex& ImageLock() { return m_imageLock; }
    std::recursive_mutex& InterfaceLock() { return m_lock; }
    std::recursive_mutex& RendererLock() { return m_rendererLock; }
    const MGLDSRenderFormat& GetFormat() const { return m_format; }
    MGLDSRenderSchedule& Schedule() { return m_schedule; }
    void DetachPlayer() { m_pPlayer = nullptr; }
    void SendEvent(LONG nCode, LONG_PTR p1, LONG_PTR p2);

protected:
    ~Filter() override;

private:
    friend class InputPin;
    HRESULT PrepareReceive(IMediaSample* pSample);
    bool ScheduleSample(IMediaSample* pSample);
    void ClearAdvise();
    void ReleaseHeldSample();
    void WaitReceiveLeft();
    HRESULT Render(IMediaSample* pSample);
    void NotifyEndOfStream();
    bool ReadClock(REFERENCE_TIME* pNow);
    static bool ClockReader(void* context, REFERENCE_TIME* pNow);
    static void Deliverer(void* context);
    static void AdviseFired(uint32_t id, void* context);
    static HRESULT SendQuality(void* context, const Quality& quality);
    // The signals (manual reset).
    void SetSignal(bool& flag);
    void ResetSignal(bool& flag);

    MGLDSRenderMediaPlayer* m_pPlayer;
    std::recursive_mutex m_rendererLock;
    std::mutex m_imageLock;
    PosPassThru* m_pPassThru = nullptr;
    InputPin* m_pInput;  // in m_pins
    IMediaSample* m_pHeld = nullptr;
    IMediaEventSink* m_pSink = nullptr;  // not referenced
    IQualityControl* m_pQualitySink = nullptr;
    bool m_bAbort = false;
    bool m_bStreaming = false;
    bool m_bRepaint = true;
    std::atomic<uint32_t> m_nAdviseTimer{0};
    MGLDSRenderEndOfStream m_eos;
    MGLDSRenderSchedule m_schedule;
    std::chrono::steady_clock::time_point m_streamingStart{};
    double m_dStreamingMs = 0;
    MGLDSRenderFormat m_format{};
    MGLImageObject* m_pImage;

    // Signals and the in-receive flag share one mutex; Stop and BeginFlush
    // wait on it for a thread inside Receive to leave.
    std::mutex m_sigMutex;
    std::condition_variable m_sigCv;
    bool m_bReady = true;
    bool m_bRender = false;
    bool m_bRelease = true;
    bool m_bInReceive = false;
};

}  // namespace MirelGL
