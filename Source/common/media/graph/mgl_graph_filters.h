// The graph's built-in filters: the splitter and decoder over the media
// codec service, the audio renderer on a streaming buffer of the engine's
// sound mixer, the default video renderer, and a null renderer.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/media/audio/mgl_sound_player.h"
#include "common/media/graph/mgl_ds_render_frame.h"
#include "common/media/graph/mgl_graph_base.h"
#include "common/media/graph/mgl_graph_video_window.h"
#include "platform/video/media_codec.h"

namespace MirelGL {

QGX_EXPORT extern const CLSID CLSID_MGLMediaSplitter;
QGX_EXPORT extern const CLSID CLSID_MGLAudioRenderer;
QGX_EXPORT extern const CLSID CLSID_MGLVideoRenderer;
QGX_EXPORT extern const CLSID CLSID_MGLNullRenderer;

// Splitter and decoder: pulls the file through IAsyncReader, probes the
// container itself (so it takes the generic stream type and any subtype),
// and offers one output pin per usable stream: 16-bit PCM at the source
// rate for sound, YUY2 (for YUV sources) then RGB32 for pictures, top row
// first (negative heights).
class QGX_EXPORT MGLMediaSplitter : public MGLFilterBase, public IMediaSeeking {
public:
    MGLMediaSplitter();

    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        return MGLFilterBase::QueryInterface(riid, ppv);
    }
    ULONG AddRef() override { return MGLFilterBase::AddRef(); }
    ULONG Release() override { return MGLFilterBase::Release(); }
    HRESULT QueryExtraInterface(REFIID riid, void** ppv) override;

    // IMediaSeeking (media time, 100-ns units)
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

    // Tests and the fuzz target: stop after this many samples delivered
    // (0: no limit).
    void SetSampleLimit(uint64_t nLimit) { m_nSampleLimit = nLimit; }
    uint64_t GetSamplesDelivered() const { return m_nDelivered; }

    class InputPin;
    class OutputPin;

protected:
    ~MGLMediaSplitter() override;
    HRESULT OnStop() override;
    HRESULT OnPause() override;

private:
    friend class InputPin;
    friend class OutputPin;
    HRESULT OpenReader(IAsyncReader* pReader);
    void CloseReader();
    void StartStreaming();
    void StopStreaming();
    void StreamingThread();
    static void StreamingEntry(void* pSplitter);
    // pSample: a buffer of the pin that the decoder may have written the
    // picture into already (ReceiveFrame); the delivery takes it over.
    bool DeliverFrame(OutputPin* pPin, const Platform::MediaFrame& frame,
                      IMediaSample* pSample = nullptr);
    // The decoder's next frame; a picture is decoded straight into a buffer
    // of the pin (*ppSample), so that it is not copied again.
    int ReceiveFrame(OutputPin* pPin, Platform::MediaFrame& frame, IMediaSample** ppSample);
    void EndAll();

    static int32_t ReadCallback(void* pContext, uint8_t* pBuffer, int32_t nSize);
    static int64_t SeekCallback(void* pContext, int64_t nOffset, int32_t nOrigin);
    static int64_t SizeCallback(void* pContext);

    IAsyncReader* m_pReader = nullptr;
    int64_t m_nReadPosition = 0;
    std::unique_ptr<Platform::MediaContainer> m_pContainer;
    std::vector<OutputPin*> m_outputs;  // also in m_pins
    // The streaming thread is the splitter's own, joined by StopStreaming:
    // once streaming has stopped (a player stopped, closed and destroyed)
    // no thread of the splitter is still finishing, so a library close that
    // follows finds none of its blocks in use. Streaming from
    // StartStreaming until StopStreaming has seen the thread finish.
    std::thread m_streamThread;
    bool m_bStreaming = false;
    bool m_bThreadDone = true;  // under m_streamMutex
    std::atomic<bool> m_bAbort{false};
    std::mutex m_streamMutex;
    std::condition_variable m_cvDone;
    REFERENCE_TIME m_tSegmentStart = 0;
    // Set under m_lock; the streaming thread reads it while it runs.
    std::atomic<REFERENCE_TIME> m_tStop{INT64_MAX};
    std::atomic<REFERENCE_TIME> m_tCurrent{0};
    // Nothing has been streamed since the container was opened: a stream
    // from the start needs no seek.
    bool m_bAtStart = true;
    uint64_t m_nSampleLimit = 0;
    std::atomic<uint64_t> m_nDelivered{0};
};

// Plays 16-bit PCM through a streaming sound player of the mixer; its
// clock is the sound played. Volume and balance follow the DirectSound law.
class QGX_EXPORT MGLAudioRendererFilter : public MGLFilterBase,
                                          public IReferenceClock,
                                          public MGLSoundPlayerListener {
public:
    MGLAudioRendererFilter();

    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        return MGLFilterBase::QueryInterface(riid, ppv);
    }
    ULONG AddRef() override { return MGLFilterBase::AddRef(); }
    ULONG Release() override { return MGLFilterBase::Release(); }
    HRESULT QueryExtraInterface(REFIID riid, void** ppv) override;
    bool IsRenderer() const override { return true; }
    HRESULT JoinFilterGraph(IFilterGraph* pGraph, const char16_t* pName) override;

    // IReferenceClock
    HRESULT GetTime(REFERENCE_TIME* pTime) override;
    HRESULT AdviseTime(REFERENCE_TIME, REFERENCE_TIME, uintptr_t, uintptr_t*) override;
    HRESULT AdvisePeriodic(REFERENCE_TIME, REFERENCE_TIME, uintptr_t, uintptr_t*) override;
    HRESULT Unadvise(uintptr_t) override;

    // MGLSoundPlayerListener: moves queued PCM into the stream.
    void OnStream(MGLSoundPlayerInterface* pPlayer) override;

    // Attenuation (-10000..0) and balance (-10000..10000), hundredths of a dB.
    void SetVolume(LONG nVolume);
    void SetBalance(LONG nBalance);
    LONG GetVolume() const { return m_nVolume; }
    LONG GetBalance() const { return m_nBalance; }

    // The stream time of what has been played since the segment began.
    REFERENCE_TIME PlayedTime();

    // Tests: a hook called at these points of every audio renderer, to
    // widen the windows between its threads. BeforeStep: on the command
    // thread, before a queued step runs. AfterEvent: on the thread that sent
    // an event of the renderer, once the graph has taken it. Set while no
    // renderer runs.
    enum class TestPoint { BeforeStep, AfterEvent };
    using TestHook = void (*)(TestPoint point);
    static void SetTestHook(TestHook hook);

    class InputPin;

protected:
    ~MGLAudioRendererFilter() override;
    HRESULT OnStop() override;
    HRESULT OnPause() override;
    HRESULT OnRun(REFERENCE_TIME tStart) override;

private:
    friend class InputPin;
    HRESULT Receive(IMediaSample* pSample);
    void EndOfStream();
    void BeginFlush();
    void EndFlush();
    void ApplyVolume();
    void CheckComplete();
    bool PrepareOutput();
    REFERENCE_TIME PlayedTimeLocked();
    // Sends an event to the graph through the sink that JoinFilterGraph
    // keeps.
    void SendEvent(LONG nCode);

    // The sound player is started, paused and restarted from a thread of
    // the renderer's own: its start takes the process-wide mutex, which a
    // caller holding the graph's locks must never wait for. A stop is done
    // on the stopping thread itself (StopOutput): the queued steps are
    // dropped, a running one is waited for, and the sound player is
    // stopped, its feeding thread ended, before the stop returns, so that
    // nothing of the renderer touches its sound buffer or the mixer
    // afterwards. The play step's wait for the process-wide mutex gives up
    // when a stop is pending, as the stopping caller may hold it.
    enum class Command { Play, Pause, Restart, Quit };
    void Post(Command command);
    void CommandThread();
    bool TakeGlobalMutexForPlay();
    void StopOutput();

    InputPin* m_pInput;
    MGLDirectSoundPlayer m_player;
    bool m_bPrepared = false;
    std::atomic<bool> m_bStarted{false};
    bool m_bStartPosted = false;
    std::mutex m_commandMutex;
    std::condition_variable m_cvCommand;
    std::deque<Command> m_commands;
    std::thread m_commandThread;
    bool m_bStepRunning = false;  // under m_commandMutex
    std::condition_variable m_cvStepDone;
    std::atomic<bool> m_bStopPending{false};
    // The graph's event sink, not referenced (the graph holds the filter):
    // the renderer's threads never hold the graph, so that its last release,
    // and with it the renderer's end, is the releasing caller's. Under
    // m_sinkMutex, which JoinFilterGraph takes to change it: no event of the
    // renderer reaches a graph it has left.
    std::mutex m_sinkMutex;
    IMediaEventSink* m_pSink = nullptr;
    VSLPCMFormat m_format{};
    std::mutex m_queueMutex;
    std::condition_variable m_cvSpace;
    std::deque<uint8_t> m_queue;
    size_t m_nQueueLimit = 0;
    uint64_t m_nWrittenBytes = 0;  // under m_queueMutex
    bool m_bEndOfStream = false;
    bool m_bCompleteSent = false;
    std::atomic<bool> m_bRefuse{true};
    REFERENCE_TIME m_tClockBase = 0;  // under m_queueMutex
    LONG m_nVolume = 0;
    LONG m_nBalance = 0;
};

// Shows pictures at their times on the graph clock. The frames land in
// memory, where tests read them, and in the video window: after put_Owner
// with a window of the window service, a child window of it (made on a
// window thread of the renderer's own), hidden until put_Visible(OATRUE)
// (or a style with WS_VISIBLE, or AutoShow when the graph pauses or runs).
// Each picture is shown scaled from the source rectangle onto the
// destination rectangle of the child, which SetWindowPosition places in the
// owner's client area. Without an owner (or with one that is not a window)
// there is no window; put_Owner(0) and the renderer's end destroy it.
class QGX_EXPORT MGLVideoRendererFilter : public MGLFilterBase,
                                          public IVideoWindow,
                                          public IBasicVideo {
public:
    MGLVideoRendererFilter();
    bool IsRenderer() const override { return true; }

    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        return MGLFilterBase::QueryInterface(riid, ppv);
    }
    ULONG AddRef() override { return MGLFilterBase::AddRef(); }
    ULONG Release() override { return MGLFilterBase::Release(); }
    HRESULT QueryExtraInterface(REFIID riid, void** ppv) override;
    MGL_GRAPH_NO_DISPATCH

    // IVideoWindow
    HRESULT put_Caption(const char16_t* strCaption) override;
    HRESULT get_Caption(char16_t** strCaption) override;
    HRESULT put_WindowStyle(LONG WindowStyle) override;
    HRESULT get_WindowStyle(LONG* WindowStyle) override;
    HRESULT put_WindowStyleEx(LONG WindowStyleEx) override;
    HRESULT get_WindowStyleEx(LONG* WindowStyleEx) override;
    HRESULT put_AutoShow(LONG AutoShow) override;
    HRESULT get_AutoShow(LONG* AutoShow) override;
    HRESULT put_WindowState(LONG WindowState) override;
    HRESULT get_WindowState(LONG* WindowState) override;
    HRESULT put_BackgroundPalette(LONG BackgroundPalette) override;
    HRESULT get_BackgroundPalette(LONG* pBackgroundPalette) override;
    HRESULT put_Visible(LONG Visible) override;
    HRESULT get_Visible(LONG* pVisible) override;
    HRESULT put_Left(LONG Left) override;
    HRESULT get_Left(LONG* pLeft) override;
    HRESULT put_Width(LONG Width) override;
    HRESULT get_Width(LONG* pWidth) override;
    HRESULT put_Top(LONG Top) override;
    HRESULT get_Top(LONG* pTop) override;
    HRESULT put_Height(LONG Height) override;
    HRESULT get_Height(LONG* pHeight) override;
    HRESULT put_Owner(OAHWND Owner) override;
    HRESULT get_Owner(OAHWND* Owner) override;
    HRESULT put_MessageDrain(OAHWND Drain) override;
    HRESULT get_MessageDrain(OAHWND* Drain) override;
    HRESULT get_BorderColor(LONG* Color) override;
    HRESULT put_BorderColor(LONG Color) override;
    HRESULT get_FullScreenMode(LONG* FullScreenMode) override;
    HRESULT put_FullScreenMode(LONG FullScreenMode) override;
    HRESULT SetWindowForeground(LONG Focus) override;
    HRESULT NotifyOwnerMessage(OAHWND hwnd, LONG uMsg, LONG_PTR wParam, LONG_PTR lParam) override;
    HRESULT SetWindowPosition(LONG Left, LONG Top, LONG Width, LONG Height) override;
    HRESULT GetWindowPosition(LONG* pLeft, LONG* pTop, LONG* pWidth, LONG* pHeight) override;
    HRESULT GetMinIdealImageSize(LONG* pWidth, LONG* pHeight) override;
    HRESULT GetMaxIdealImageSize(LONG* pWidth, LONG* pHeight) override;
    HRESULT GetRestorePosition(LONG* pLeft, LONG* pTop, LONG* pWidth, LONG* pHeight) override;
    HRESULT HideCursor(LONG HideCursor) override;
    HRESULT IsCursorHidden(LONG* CursorHidden) override;

    // IBasicVideo
    HRESULT get_AvgTimePerFrame(REFTIME* pAvgTimePerFrame) override;
    HRESULT get_BitRate(LONG* pBitRate) override;
    HRESULT get_BitErrorRate(LONG* pBitErrorRate) override;
    HRESULT get_VideoWidth(LONG* pVideoWidth) override;
    HRESULT get_VideoHeight(LONG* pVideoHeight) override;
    HRESULT put_SourceLeft(LONG SourceLeft) override;
    HRESULT get_SourceLeft(LONG* pSourceLeft) override;
    HRESULT put_SourceWidth(LONG SourceWidth) override;
    HRESULT get_SourceWidth(LONG* pSourceWidth) override;
    HRESULT put_SourceTop(LONG SourceTop) override;
    HRESULT get_SourceTop(LONG* pSourceTop) override;
    HRESULT put_SourceHeight(LONG SourceHeight) override;
    HRESULT get_SourceHeight(LONG* pSourceHeight) override;
    HRESULT put_DestinationLeft(LONG DestinationLeft) override;
    HRESULT get_DestinationLeft(LONG* pDestinationLeft) override;
    HRESULT put_DestinationWidth(LONG DestinationWidth) override;
    HRESULT get_DestinationWidth(LONG* pDestinationWidth) override;
    HRESULT put_DestinationTop(LONG DestinationTop) override;
    HRESULT get_DestinationTop(LONG* pDestinationTop) override;
    HRESULT put_DestinationHeight(LONG DestinationHeight) override;
    HRESULT get_DestinationHeight(LONG* pDestinationHeight) override;
    HRESULT SetSourcePosition(LONG Left, LONG Top, LONG Width, LONG Height) override;
    HRESULT GetSourcePosition(LONG* pLeft, LONG* pTop, LONG* pWidth, LONG* pHeight) override;
    HRESULT SetDefaultSourcePosition() override;
    HRESULT SetDestinationPosition(LONG Left, LONG Top, LONG Width, LONG Height) override;
    HRESULT GetDestinationPosition(LONG* pLeft, LONG* pTop, LONG* pWidth, LONG* pHeight) override;
    HRESULT SetDefaultDestinationPosition() override;
    HRESULT GetVideoSize(LONG* pWidth, LONG* pHeight) override;
    HRESULT GetVideoPaletteEntries(LONG StartIndex, LONG Entries, LONG* pRetrieved,
                                   LONG* pPalette) override;
    HRESULT GetCurrentImage(LONG* pBufferSize, LONG* pDIBImage) override;
    HRESULT IsUsingDefaultSource() override;
    HRESULT IsUsingDefaultDestination() override;

    // The last picture shown and the count shown.
    std::vector<uint8_t> GetLastFrame();
    uint64_t GetFramesShown() const { return m_nShown; }
    // The child window (a window of the window service), or null.
    void* GetVideoWindowHandle() const { return m_videoWindow.Handle(); }
    LONG GetWidth() const { return m_nWidth; }
    LONG GetHeight() const { return m_nHeight; }

    class InputPin;

protected:
    ~MGLVideoRendererFilter() override;
    HRESULT OnStop() override;
    HRESULT OnPause() override;
    HRESULT OnRun(REFERENCE_TIME tStart) override;

private:
    friend class InputPin;
    HRESULT Receive(IMediaSample* pSample);
    // Under m_mutex: the window as the settings say, and the last picture in
    // it when it is shown.
    void ApplyWindowLocked();
    void ShowFrameLocked();

    InputPin* m_pInput;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    // The state the stream thread waits on, under m_mutex. The filter's own
    // state changes only after OnRun returns, so a stream thread woken by
    // OnRun would still read it as paused and sleep for good.
    FILTER_STATE m_streamState = State_Stopped;
    std::vector<uint8_t> m_frame;
    std::atomic<uint64_t> m_nShown{0};
    LONG m_nWidth = 0;
    LONG m_nHeight = 0;
    REFERENCE_TIME m_tFrame = 0;
    // Window settings.
    std::u16string m_strCaption = u"Video Renderer";
    LONG m_nStyle = 0x06CF0000;  // overlapped window, clip children and siblings
    LONG m_nStyleEx = 0;
    LONG m_bAutoShow = OATRUE;
    LONG m_nWindowState = 0;
    LONG m_bVisible = OAFALSE;
    LONG m_nBackgroundPalette = OAFALSE;
    RECT m_window{0, 0, 0, 0};  // left, top, width, height
    OAHWND m_hOwner = 0;
    OAHWND m_hDrain = 0;
    LONG m_nBorderColor = 0;
    LONG m_bCursorHidden = OAFALSE;
    // Picture settings (left, top, width, height; 0 width: the default).
    RECT m_source{0, 0, 0, 0};
    RECT m_destination{0, 0, 0, 0};
    // The connection's format, and the last picture as B, G, R, A words
    // when it has not reached the window yet (the window was hidden).
    MGLDSRenderFormat m_format{};
    bool m_bFormat = false;
    bool m_bFramePending = false;
    std::vector<uint32_t> m_pixels;
    MGLGraphVideoWindow m_videoWindow;
};

// Takes every type and discards the samples (fuzzing, tests).
class QGX_EXPORT MGLNullRendererFilter : public MGLFilterBase {
public:
    MGLNullRendererFilter();
    bool IsRenderer() const override { return true; }
    uint64_t GetSamples() const { return m_nSamples; }
    uint64_t GetBytes() const { return m_nBytes; }
    class InputPin;

protected:
    ~MGLNullRendererFilter() override = default;

private:
    friend class InputPin;
    std::atomic<uint64_t> m_nSamples{0};
    std::atomic<uint64_t> m_nBytes{0};
};

}  // namespace MirelGL
