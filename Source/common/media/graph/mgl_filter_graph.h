// The graph manager (CLSID_FilterGraph): filters and their connections,
// RenderFile and Render with intelligent connect, run, pause and stop of
// every filter, the event queue with EC_COMPLETE once every renderer has
// ended, seeking through the splitter, and volume through the audio
// renderers. The clock is the audio renderer's when there is one, else the
// system clock.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

#include "common/media/graph/mgl_graph_base.h"
#include "platform/core/qgx_export.h"

namespace MirelGL {

class MGLAudioRendererFilter;

class QGX_EXPORT MGLFilterGraph : public IGraphBuilder,
                                  public IMediaControl,
                                  public IMediaEvent,
                                  public IMediaEventSink,
                                  public IMediaPosition,
                                  public IBasicAudio {
public:
    MGLFilterGraph();

    HRESULT QueryInterface(REFIID riid, void** ppv) override;
    ULONG AddRef() override;
    ULONG Release() override;
    MGL_GRAPH_NO_DISPATCH

    // IFilterGraph
    HRESULT AddFilter(IBaseFilter* pFilter, const char16_t* pName) override;
    HRESULT RemoveFilter(IBaseFilter* pFilter) override;
    HRESULT EnumFilters(IEnumFilters** ppEnum) override;
    HRESULT FindFilterByName(const char16_t* pName, IBaseFilter** ppFilter) override;
    HRESULT ConnectDirect(IPin* ppinOut, IPin* ppinIn, const AM_MEDIA_TYPE* pmt) override;
    HRESULT Reconnect(IPin* ppin) override;
    HRESULT Disconnect(IPin* ppin) override;
    HRESULT SetDefaultSyncSource() override;
    // IGraphBuilder
    HRESULT Connect(IPin* ppinOut, IPin* ppinIn) override;
    HRESULT Render(IPin* ppinOut) override;
    HRESULT RenderFile(const char16_t* lpcwstrFile, const char16_t* lpcwstrPlayList) override;
    HRESULT AddSourceFilter(const char16_t* lpcwstrFileName, const char16_t* lpcwstrFilterName,
                            IBaseFilter** ppFilter) override;
    HRESULT SetLogFile(uintptr_t hFile) override;
    HRESULT Abort() override;
    HRESULT ShouldOperationContinue() override;

    // IMediaControl
    HRESULT Run() override;
    HRESULT Pause() override;
    HRESULT Stop() override;
    HRESULT GetState(LONG msTimeout, OAFilterState* pfs) override;
    HRESULT RenderFile(const char16_t* strFilename) override;
    HRESULT AddSourceFilter(const char16_t* strFilename, IDispatch** ppUnk) override;
    HRESULT get_FilterCollection(IDispatch** ppUnk) override;
    HRESULT get_RegFilterCollection(IDispatch** ppUnk) override;
    HRESULT StopWhenReady() override;

    // IMediaEvent
    HRESULT GetEventHandle(uintptr_t* hEvent) override;
    HRESULT GetEvent(LONG* lEventCode, LONG_PTR* lParam1, LONG_PTR* lParam2,
                     LONG msTimeout) override;
    HRESULT WaitForCompletion(LONG msTimeout, LONG* pEvCode) override;
    HRESULT CancelDefaultHandling(LONG lEvCode) override;
    HRESULT RestoreDefaultHandling(LONG lEvCode) override;
    HRESULT FreeEventParams(LONG lEvCode, LONG_PTR lParam1, LONG_PTR lParam2) override;

    // IMediaEventSink
    HRESULT Notify(LONG EventCode, LONG_PTR EventParam1, LONG_PTR EventParam2) override;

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

    // IBasicAudio (applies to every audio renderer of the graph)
    HRESULT put_Volume(LONG lVolume) override;
    HRESULT get_Volume(LONG* plVolume) override;
    HRESULT put_Balance(LONG lBalance) override;
    HRESULT get_Balance(LONG* plBalance) override;

    // Tests: the filters of the graph (referenced by the graph).
    std::vector<IBaseFilter*> GetFilters();
    // The current position in 100-ns units.
    REFERENCE_TIME CurrentPosition();

private:
    struct Event {
        LONG nCode;
        LONG_PTR nParam1;
        LONG_PTR nParam2;
    };
    struct Entry {
        IBaseFilter* pFilter;
        std::u16string name;
    };

    virtual ~MGLFilterGraph();
    HRESULT RenderPin(IPin* pOut, int nDepth);
    HRESULT TryFilterForPin(IPin* pOut, IBaseFilter* pFilter, bool bAdded, int nDepth);
    IMediaSeeking* FindSeeking();
    void ChooseClock();
    HRESULT ChangeState(FILTER_STATE target);
    // The graph's filters in the order state changes reach them.
    std::vector<IBaseFilter*> DownstreamFirst() const;
    int CountRenderers();
    void PostEvent(LONG nCode, LONG_PTR nParam1, LONG_PTR nParam2);

    MGLRefCount m_ref;
    std::recursive_mutex m_lock;
    std::vector<Entry> m_filters;
    FILTER_STATE m_state = State_Stopped;
    IReferenceClock* m_pClock = nullptr;
    REFERENCE_TIME m_tStart = 0;    // clock time of stream time 0
    REFERENCE_TIME m_tPaused = 0;   // clock time when paused
    REFERENCE_TIME m_tSegment = 0;  // media time where the stream began
    REFERENCE_TIME m_tStopPosition = -1;
    bool m_bPausedOnce = false;

    std::mutex m_eventMutex;
    std::condition_variable m_cvEvent;
    std::deque<Event> m_events;
    int m_nRenderersLeft = 0;
    bool m_bCompleteSent = false;

    // Volume and balance reach the audio renderers without the graph's lock,
    // so that a caller holding the process-wide mutex never waits for it.
    std::mutex m_audioMutex;
    std::vector<MGLAudioRendererFilter*> m_audioRenderers;  // in m_filters
    LONG m_nVolume = 0;
    LONG m_nBalance = 0;
};

}  // namespace MirelGL
