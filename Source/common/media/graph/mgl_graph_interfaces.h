// The interfaces of the media graph: filters and pins, allocators and
// samples, the pull-mode reader, clocks, and the graph's control, event,
// position, audio and video interfaces. Operation order and meanings are
// those of the filter-graph interfaces of the same names.
#pragma once

#include "common/media/graph/mgl_graph_com.h"

namespace MirelGL {

// Declares the contracts by which filters, pins and the graph talk to one another; apart from a
// few plain structs and constants, everything here is pure virtual and holds no state. A graph
// joins filters through their pins, which agree on a media type and an allocator. Samples then go
// from the allocator's GetBuffer into the next pin's Receive, while end of stream, flushes and
// segments travel through IPin. A renderer reports back through IMediaEventSink, and the
// application reads the result from IMediaEvent. The order of the virtual methods fixes their
// table slots, so inserting or moving one breaks callers that are not rebuilt.
class IBaseFilter;
class IPin;
class IEnumPins;
class IEnumMediaTypes;
class IFilterGraph;
class IReferenceClock;
class IMediaSample;

// A filter passes through Paused on its way between Stopped and Running. Paused is already a
// streaming state: buffers are committed and data flows until the renderers hold it back.
enum FILTER_STATE : int32_t { State_Stopped = 0, State_Paused = 1, State_Running = 2 };
enum PIN_DIRECTION : int32_t { PINDIR_INPUT = 0, PINDIR_OUTPUT = 1 };

// Counted in char16_t units with the terminating zero included, so a name has at most 127 units
// and the array takes 256 bytes.
constexpr size_t MAX_PIN_NAME = 128;
constexpr size_t MAX_FILTER_NAME = 128;

struct PIN_INFO {
    // The caller of QueryPinInfo releases this when it is not null, even if it wanted only the
    // name or the direction; otherwise the filter leaks.
    IBaseFilter* pFilter;  // referenced
    PIN_DIRECTION dir;
    char16_t achName[MAX_PIN_NAME];
};

struct FILTER_INFO {
    char16_t achName[MAX_FILTER_NAME];
    // Null while the filter belongs to no graph, so test it before releasing it.
    IFilterGraph* pGraph;  // referenced
};

// Serves both as the wish and as the answer in allocator negotiation. A 640 by 480 picture of 4
// bytes per pixel needs cbBuffer = 640 * 480 * 4 = 1228800.
struct ALLOCATOR_PROPERTIES {
    LONG cBuffers;
    LONG cbBuffer;
    // 1 means no special alignment; 0 is not a valid alignment.
    LONG cbAlign;
    // Bytes reserved in front of the address that GetPointer returns; cbBuffer does not include
    // them.
    LONG cbPrefix;
};

class IPersist : public IUnknown {
public:
    virtual HRESULT GetClassID(CLSID* pClassID) = 0;
};

class IMediaFilter : public IPersist {
public:
    virtual HRESULT Stop() = 0;
    virtual HRESULT Pause() = 0;
    // tStart is the clock time at which stream time 0 falls. With tStart 50000000, a sample
    // stamped 400000 is due at clock time 50400000. Resuming after a pause passes a later tStart,
    // so stream time does not advance during the pause.
    virtual HRESULT Run(REFERENCE_TIME tStart) = 0;
    // A state change may still be completing, for example while a paused renderer waits for its
    // first sample. The timeout bounds the wait, and an intermediate state is reported with a
    // success code.
    virtual HRESULT GetState(uint32_t dwMilliSecsTimeout, FILTER_STATE* State) = 0;
    // A null clock is valid and means running without synchronisation, as fast as the data comes.
    virtual HRESULT SetSyncSource(IReferenceClock* pClock) = 0;
    virtual HRESULT GetSyncSource(IReferenceClock** pClock) = 0;
};

class IBaseFilter : public IMediaFilter {
public:
    virtual HRESULT EnumPins(IEnumPins** ppEnum) = 0;
    virtual HRESULT FindPin(const char16_t* Id, IPin** ppPin) = 0;
    virtual HRESULT QueryFilterInfo(FILTER_INFO* pInfo) = 0;
    // A null pGraph tells the filter that it is leaving. The graph holds references to its
    // filters, so a filter keeps this pointer without one; a reference back would form a cycle
    // that never frees.
    virtual HRESULT JoinFilterGraph(IFilterGraph* pGraph, const char16_t* pName) = 0;
    virtual HRESULT QueryVendorInfo(char16_t** pVendorInfo) = 0;
};

class IPin : public IUnknown {
public:
    // Called on the output pin, which then offers the type to the other pin's ReceiveConnection.
    // pmt may be null or only partly specified, leaving the pins to find a common type.
    virtual HRESULT Connect(IPin* pReceivePin, const AM_MEDIA_TYPE* pmt) = 0;
    virtual HRESULT ReceiveConnection(IPin* pConnector, const AM_MEDIA_TYPE* pmt) = 0;
    // Breaks this pin's side only; the peer needs its own Disconnect, or it goes on believing that
    // it is connected.
    virtual HRESULT Disconnect() = 0;
    virtual HRESULT ConnectedTo(IPin** pPin) = 0;
    // Fills a copy whose format block the caller must free.
    virtual HRESULT ConnectionMediaType(AM_MEDIA_TYPE* pmt) = 0;
    virtual HRESULT QueryPinInfo(PIN_INFO* pInfo) = 0;
    virtual HRESULT QueryDirection(PIN_DIRECTION* pPinDir) = 0;
    virtual HRESULT QueryId(char16_t** Id) = 0;
    // A refused type is answered with S_FALSE, which is also a success code, so compare with S_OK
    // instead of using SUCCEEDED.
    virtual HRESULT QueryAccept(const AM_MEDIA_TYPE* pmt) = 0;
    virtual HRESULT EnumMediaTypes(IEnumMediaTypes** ppEnum) = 0;
    virtual HRESULT QueryInternalConnections(IPin** apPin, ULONG* nPin) = 0;
    // Belongs in sequence with the samples: it comes after the last Receive, so the data already
    // queued is still played.
    virtual HRESULT EndOfStream() = 0;
    // Arrives on another thread than the samples, often while Receive is blocked. It must free
    // that thread and have samples refused until EndFlush; waiting for the streaming thread first
    // would deadlock.
    virtual HRESULT BeginFlush() = 0;
    virtual HRESULT EndFlush() = 0;
    // Later sample times count from tStart. After a seek to 10 seconds tStart is 100000000, and a
    // sample stamped 0 shows the media at 10 seconds.
    virtual HRESULT NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) = 0;
};

class IEnumPins : public IUnknown {
public:
    // Returns S_FALSE when fewer pins than asked for remain, with the number delivered in
    // pcFetched. Each returned pin carries a reference for the caller to release.
    virtual HRESULT Next(ULONG cPins, IPin** ppPins, ULONG* pcFetched) = 0;
    virtual HRESULT Skip(ULONG cPins) = 0;
    virtual HRESULT Reset() = 0;
    virtual HRESULT Clone(IEnumPins** ppEnum) = 0;
};

class IEnumMediaTypes : public IUnknown {
public:
    // Each returned type is a separate allocation: the caller frees both its format block and the
    // structure.
    virtual HRESULT Next(ULONG cMediaTypes, AM_MEDIA_TYPE** ppMediaTypes, ULONG* pcFetched) = 0;
    virtual HRESULT Skip(ULONG cMediaTypes) = 0;
    virtual HRESULT Reset() = 0;
    virtual HRESULT Clone(IEnumMediaTypes** ppEnum) = 0;
};

class IEnumFilters : public IUnknown {
public:
    virtual HRESULT Next(ULONG cFilters, IBaseFilter** ppFilter, ULONG* pcFetched) = 0;
    virtual HRESULT Skip(ULONG cFilters) = 0;
    virtual HRESULT Reset() = 0;
    virtual HRESULT Clone(IEnumFilters** ppEnum) = 0;
};

class IMediaSample : public IUnknown {
public:
    virtual HRESULT GetPointer(uint8_t** ppBuffer) = 0;
    // The capacity of the buffer, not the amount of valid data, which GetActualDataLength gives.
    // Both return the number itself, not an HRESULT.
    virtual LONG GetSize() = 0;
    virtual HRESULT GetTime(REFERENCE_TIME* pTimeStart, REFERENCE_TIME* pTimeEnd) = 0;
    // Null pointers remove the times; a sample without times is rendered as soon as it arrives.
    virtual HRESULT SetTime(REFERENCE_TIME* pTimeStart, REFERENCE_TIME* pTimeEnd) = 0;
    virtual HRESULT IsSyncPoint() = 0;
    virtual HRESULT SetSyncPoint(BOOL bIsSyncPoint) = 0;
    // Preroll data is decoded because later samples depend on it, but it is not presented.
    virtual HRESULT IsPreroll() = 0;
    virtual HRESULT SetPreroll(BOOL bIsPreroll) = 0;
    virtual LONG GetActualDataLength() = 0;
    virtual HRESULT SetActualDataLength(LONG nLength) = 0;
    // Returns S_FALSE and null when the type is the same as for the previous sample. Otherwise the
    // caller owns the returned copy.
    virtual HRESULT GetMediaType(AM_MEDIA_TYPE** ppMediaType) = 0;
    virtual HRESULT SetMediaType(AM_MEDIA_TYPE* pMediaType) = 0;
    virtual HRESULT IsDiscontinuity() = 0;
    virtual HRESULT SetDiscontinuity(BOOL bDiscontinuity) = 0;
    // A position in the source, such as a frame number, independent of the presentation times of
    // GetTime.
    virtual HRESULT GetMediaTime(int64_t* pTimeStart, int64_t* pTimeEnd) = 0;
    virtual HRESULT SetMediaTime(int64_t* pTimeStart, int64_t* pTimeEnd) = 0;
};

struct AM_SAMPLE2_PROPERTIES {
    uint32_t cbData;
    uint32_t dwTypeSpecificFlags;
    uint32_t dwSampleFlags;
    LONG lActual;
    REFERENCE_TIME tStart;
    REFERENCE_TIME tStop;
    uint32_t dwStreamId;
    AM_MEDIA_TYPE* pMediaType;
    uint8_t* pbBuffer;
    LONG cbBuffer;
};

class IMediaSample2 : public IMediaSample {
public:
    // Copies at most cbProperties bytes from the front of AM_SAMPLE2_PROPERTIES, so the order of
    // its fields matters. With a 32-bit LONG, asking for 16 bytes yields the fields up to and
    // including lActual.
    virtual HRESULT GetProperties(uint32_t cbProperties, uint8_t* pbProperties) = 0;
    virtual HRESULT SetProperties(uint32_t cbProperties, const uint8_t* pbProperties) = 0;
};

class IMemAllocator : public IUnknown {
public:
    // Works only while the allocator is decommitted and no buffers are outstanding. pActual can
    // differ from the request, so the caller must check it before relying on the sizes.
    virtual HRESULT SetProperties(ALLOCATOR_PROPERTIES* pRequest,
                                  ALLOCATOR_PROPERTIES* pActual) = 0;
    virtual HRESULT GetProperties(ALLOCATOR_PROPERTIES* pProps) = 0;
    virtual HRESULT Commit() = 0;
    // Makes a GetBuffer that is waiting for a free buffer fail, which lets the streaming thread
    // end. Buffers still held elsewhere are freed once they come back.
    virtual HRESULT Decommit() = 0;
    virtual HRESULT GetBuffer(IMediaSample** ppBuffer, REFERENCE_TIME* pStartTime,
                              REFERENCE_TIME* pEndTime, uint32_t dwFlags) = 0;
    // Called by a sample when its last reference goes; filters release the sample instead of
    // calling this.
    virtual HRESULT ReleaseBuffer(IMediaSample* pBuffer) = 0;
};

class IMemInputPin : public IUnknown {
public:
    virtual HRESULT GetAllocator(IMemAllocator** ppAllocator) = 0;
    // Tells the input pin which allocator was finally chosen, which need not be the one it
    // offered. With bReadOnly set, the receiver must not alter the sample data in place.
    virtual HRESULT NotifyAllocator(IMemAllocator* pAllocator, BOOL bReadOnly) = 0;
    virtual HRESULT GetAllocatorRequirements(ALLOCATOR_PROPERTIES* pProps) = 0;
    // S_FALSE means that no more data is wanted, so the sender must stop on it as well as on
    // failures. A receiver that keeps the sample after returning needs its own reference.
    virtual HRESULT Receive(IMediaSample* pSample) = 0;
    virtual HRESULT ReceiveMultiple(IMediaSample** pSamples, LONG nSamples,
                                    LONG* nSamplesProcessed) = 0;
    virtual HRESULT ReceiveCanBlock() = 0;
};

class IAsyncReader : public IUnknown {
public:
    virtual HRESULT RequestAllocator(IMemAllocator* pPreferred, ALLOCATOR_PROPERTIES* pProps,
                                     IMemAllocator** ppActual) = 0;
    // The byte range travels in the sample's times, scaled by 10000000: bytes 4096 to 8192 become
    // 40960000000 to 81920000000. Completed reads are collected with WaitForNext.
    virtual HRESULT Request(IMediaSample* pSample, uintptr_t dwUser) = 0;
    virtual HRESULT WaitForNext(uint32_t dwTimeout, IMediaSample** ppSample,
                                uintptr_t* pdwUser) = 0;
    virtual HRESULT SyncReadAligned(IMediaSample* pSample) = 0;
    // Needs no alignment and no allocator. A read that runs past the end returns S_FALSE with
    // fewer bytes, so SUCCEEDED alone does not prove a full buffer.
    virtual HRESULT SyncRead(int64_t llPosition, LONG lLength, uint8_t* pBuffer) = 0;
    virtual HRESULT Length(int64_t* pTotal, int64_t* pAvailable) = 0;
    virtual HRESULT BeginFlush() = 0;
    virtual HRESULT EndFlush() = 0;
};

// In raw mode the sample times are plain byte positions. The usual scaling by 10000000 overflows a
// signed 64-bit time beyond about 922 billion bytes.
class IAMAsyncReaderTimestampScaling : public IUnknown {
public:
    virtual HRESULT GetTimestampMode(BOOL* pfRaw) = 0;
    virtual HRESULT SetTimestampMode(BOOL fRaw) = 0;
};

class IReferenceClock : public IUnknown {
public:
    virtual HRESULT GetTime(REFERENCE_TIME* pTime) = 0;
    // The event is signalled once, when the clock reaches baseTime + streamTime.
    virtual HRESULT AdviseTime(REFERENCE_TIME baseTime, REFERENCE_TIME streamTime, uintptr_t hEvent,
                               uintptr_t* pdwAdviseCookie) = 0;
    // Uses a semaphore, not an event, so that periods which elapse before the waiter wakes are
    // counted instead of merged.
    virtual HRESULT AdvisePeriodic(REFERENCE_TIME startTime, REFERENCE_TIME periodTime,
                                   uintptr_t hSemaphore, uintptr_t* pdwAdviseCookie) = 0;
    virtual HRESULT Unadvise(uintptr_t dwAdviseCookie) = 0;
};

struct Quality {
    int32_t Type;  // 0 famine, 1 flood
    // Suggested rate in thousandths of the present one: 1000 keeps it, and 500 asks for half the
    // data.
    LONG Proportion;
    REFERENCE_TIME Late;
    REFERENCE_TIME TimeStamp;
};

class IQualityControl : public IUnknown {
public:
    virtual HRESULT Notify(IBaseFilter* pSelf, Quality q) = 0;
    virtual HRESULT SetSink(IQualityControl* piqc) = 0;
};

class IQualProp : public IUnknown {
public:
    virtual HRESULT get_FramesDroppedInRenderer(int* pcFrames) = 0;
    virtual HRESULT get_FramesDrawn(int* pcFramesDrawn) = 0;
    // In hundredths of a frame per second: 2997 stands for 29.97.
    virtual HRESULT get_AvgFrameRate(int* piAvgFrameRate) = 0;
    virtual HRESULT get_Jitter(int* iJitter) = 0;
    virtual HRESULT get_AvgSyncOffset(int* piAvg) = 0;
    virtual HRESULT get_DevSyncOffset(int* piDev) = 0;
};

class IAMovieSetup : public IUnknown {
public:
    virtual HRESULT Register() = 0;
    virtual HRESULT Unregister() = 0;
};

class IFilterGraph : public IUnknown {
public:
    virtual HRESULT AddFilter(IBaseFilter* pFilter, const char16_t* pName) = 0;
    virtual HRESULT RemoveFilter(IBaseFilter* pFilter) = 0;
    virtual HRESULT EnumFilters(IEnumFilters** ppEnum) = 0;
    virtual HRESULT FindFilterByName(const char16_t* pName, IBaseFilter** ppFilter) = 0;
    // Joins exactly these two pins; unlike IGraphBuilder::Connect, it puts no converting filters
    // between them.
    virtual HRESULT ConnectDirect(IPin* ppinOut, IPin* ppinIn, const AM_MEDIA_TYPE* pmt) = 0;
    virtual HRESULT Reconnect(IPin* ppin) = 0;
    virtual HRESULT Disconnect(IPin* ppin) = 0;
    virtual HRESULT SetDefaultSyncSource() = 0;
};

class IGraphBuilder : public IFilterGraph {
public:
    virtual HRESULT Connect(IPin* ppinOut, IPin* ppinIn) = 0;
    virtual HRESULT Render(IPin* ppinOut) = 0;
    // Can succeed only in part, for instance with sound but no picture, and reports that with a
    // success code other than S_OK.
    virtual HRESULT RenderFile(const char16_t* lpcwstrFile, const char16_t* lpcwstrPlayList) = 0;
    virtual HRESULT AddSourceFilter(const char16_t* lpcwstrFileName,
                                    const char16_t* lpcwstrFilterName, IBaseFilter** ppFilter) = 0;
    virtual HRESULT SetLogFile(uintptr_t hFile) = 0;
    virtual HRESULT Abort() = 0;
    virtual HRESULT ShouldOperationContinue() = 0;
};

// Automation base of the control interfaces. Type information is not
// available (E_MOD_NOT_FOUND); dispatching by identifier is not offered.
class IDispatch : public IUnknown {
public:
    // IVideoWindow and IBasicVideo both inherit this base non-virtually, so MGLVideoRendererFilter
    // contains two IDispatch bases. A direct cast to IDispatch is ambiguous there and must go
    // through one of the two interfaces.
    virtual HRESULT GetTypeInfoCount(uint32_t* pctinfo) = 0;
    virtual HRESULT GetTypeInfo(uint32_t iTInfo, uint32_t lcid, void** ppTInfo) = 0;
    virtual HRESULT GetIDsOfNames(REFIID riid, char16_t** rgszNames, uint32_t cNames, uint32_t lcid,
                                  LONG* rgDispId) = 0;
    virtual HRESULT Invoke(LONG dispIdMember, REFIID riid, uint32_t lcid, uint16_t wFlags,
                           void* pDispParams, void* pVarResult, void* pExcepInfo,
                           uint32_t* puArgErr) = 0;
};

class IMediaControl : public IDispatch {
public:
    virtual HRESULT Run() = 0;
    virtual HRESULT Pause() = 0;
    virtual HRESULT Stop() = 0;
    virtual HRESULT GetState(LONG msTimeout, OAFilterState* pfs) = 0;
    virtual HRESULT RenderFile(const char16_t* strFilename) = 0;
    virtual HRESULT AddSourceFilter(const char16_t* strFilename, IDispatch** ppUnk) = 0;
    virtual HRESULT get_FilterCollection(IDispatch** ppUnk) = 0;
    virtual HRESULT get_RegFilterCollection(IDispatch** ppUnk) = 0;
    // Pauses the graph first, so that the renderers receive data for the current position, and
    // then stops it. After a seek this refreshes the picture without playing.
    virtual HRESULT StopWhenReady() = 0;
};

class IMediaEvent : public IDispatch {
public:
    // The handle stays the graph's own, so the caller must not close it.
    virtual HRESULT GetEventHandle(uintptr_t* hEvent) = 0;
    // Each event obtained here needs a FreeEventParams call with the same three values, because
    // the parameters of some codes own memory or references.
    virtual HRESULT GetEvent(LONG* lEventCode, LONG_PTR* lParam1, LONG_PTR* lParam2,
                             LONG msTimeout) = 0;
    virtual HRESULT WaitForCompletion(LONG msTimeout, LONG* pEvCode) = 0;
    virtual HRESULT CancelDefaultHandling(LONG lEvCode) = 0;
    virtual HRESULT RestoreDefaultHandling(LONG lEvCode) = 0;
    virtual HRESULT FreeEventParams(LONG lEvCode, LONG_PTR lParam1, LONG_PTR lParam2) = 0;
};

class IMediaEventSink : public IUnknown {
public:
    // Called from streaming threads, among others, so the receiver should queue the event and
    // return without waiting for the sender.
    virtual HRESULT Notify(LONG EventCode, LONG_PTR EventParam1, LONG_PTR EventParam2) = 0;
};

class IMediaPosition : public IDispatch {
public:
    // REFTIME is in seconds as floating point, while IMediaSeeking counts 100-ns units by default:
    // 2.5 here is 25000000 there.
    virtual HRESULT get_Duration(REFTIME* plength) = 0;
    virtual HRESULT put_CurrentPosition(REFTIME llTime) = 0;
    virtual HRESULT get_CurrentPosition(REFTIME* pllTime) = 0;
    virtual HRESULT get_StopTime(REFTIME* pllTime) = 0;
    virtual HRESULT put_StopTime(REFTIME llTime) = 0;
    virtual HRESULT get_PrerollTime(REFTIME* pllTime) = 0;
    virtual HRESULT put_PrerollTime(REFTIME llTime) = 0;
    virtual HRESULT put_Rate(double dRate) = 0;
    virtual HRESULT get_Rate(double* pdRate) = 0;
    virtual HRESULT CanSeekForward(LONG* pCanSeekForward) = 0;
    virtual HRESULT CanSeekBackward(LONG* pCanSeekBackward) = 0;
};

// Seeking flags of SetPositions.
constexpr uint32_t AM_SEEKING_NoPositioning = 0;
constexpr uint32_t AM_SEEKING_AbsolutePositioning = 1;
constexpr uint32_t AM_SEEKING_RelativePositioning = 2;
// The low two bits hold one mode, not independent flags, so mask before comparing: 5 & 3 is 1,
// absolute positioning.
constexpr uint32_t AM_SEEKING_PositioningBitsMask = 3;
// These capability bits are a separate set from the positioning modes above; 1 and 2 occur in both
// with different meanings.
constexpr uint32_t AM_SEEKING_CanSeekAbsolute = 1;
constexpr uint32_t AM_SEEKING_CanSeekForwards = 2;
constexpr uint32_t AM_SEEKING_CanSeekBackwards = 4;
constexpr uint32_t AM_SEEKING_CanGetCurrentPos = 8;
constexpr uint32_t AM_SEEKING_CanGetStopPos = 16;
constexpr uint32_t AM_SEEKING_CanGetDuration = 32;

class IMediaSeeking : public IUnknown {
public:
    virtual HRESULT GetCapabilities(uint32_t* pCapabilities) = 0;
    // Both input and output: bits that are not supported are cleared. Asking for 33 (absolute
    // seeking and duration) where only the duration is available leaves 32 and returns S_FALSE.
    virtual HRESULT CheckCapabilities(uint32_t* pCapabilities) = 0;
    virtual HRESULT IsFormatSupported(const GUID* pFormat) = 0;
    virtual HRESULT QueryPreferredFormat(GUID* pFormat) = 0;
    virtual HRESULT GetTimeFormat(GUID* pFormat) = 0;
    virtual HRESULT IsUsingTimeFormat(const GUID* pFormat) = 0;
    virtual HRESULT SetTimeFormat(const GUID* pFormat) = 0;
    virtual HRESULT GetDuration(int64_t* pDuration) = 0;
    virtual HRESULT GetStopPosition(int64_t* pStop) = 0;
    virtual HRESULT GetCurrentPosition(int64_t* pCurrent) = 0;
    virtual HRESULT ConvertTimeFormat(int64_t* pTarget, const GUID* pTargetFormat, int64_t Source,
                                      const GUID* pSourceFormat) = 0;
    // Each position is read according to its own flags, so one can be left unchanged with
    // AM_SEEKING_NoPositioning while the other moves.
    virtual HRESULT SetPositions(int64_t* pCurrent, uint32_t dwCurrentFlags, int64_t* pStop,
                                 uint32_t dwStopFlags) = 0;
    virtual HRESULT GetPositions(int64_t* pCurrent, int64_t* pStop) = 0;
    virtual HRESULT GetAvailable(int64_t* pEarliest, int64_t* pLatest) = 0;
    virtual HRESULT SetRate(double dRate) = 0;
    virtual HRESULT GetRate(double* pdRate) = 0;
    virtual HRESULT GetPreroll(int64_t* pllPreroll) = 0;
};

class IBasicAudio : public IDispatch {
public:
    // An attenuation in hundredths of a decibel, from -10000 (silence) to 0 (full volume). -600 is
    // -6 dB, about half the amplitude.
    virtual HRESULT put_Volume(LONG lVolume) = 0;
    virtual HRESULT get_Volume(LONG* plVolume) = 0;
    // From -10000 to 10000 with 0 in the centre; a negative value attenuates the right channel and
    // a positive one the left.
    virtual HRESULT put_Balance(LONG lBalance) = 0;
    virtual HRESULT get_Balance(LONG* plBalance) = 0;
};

class IBasicVideo : public IDispatch {
public:
    // Seconds per frame: 0.04 means 25 frames per second.
    virtual HRESULT get_AvgTimePerFrame(REFTIME* pAvgTimePerFrame) = 0;
    virtual HRESULT get_BitRate(LONG* pBitRate) = 0;
    virtual HRESULT get_BitErrorRate(LONG* pBitErrorRate) = 0;
    virtual HRESULT get_VideoWidth(LONG* pVideoWidth) = 0;
    virtual HRESULT get_VideoHeight(LONG* pVideoHeight) = 0;
    virtual HRESULT put_SourceLeft(LONG SourceLeft) = 0;
    virtual HRESULT get_SourceLeft(LONG* pSourceLeft) = 0;
    virtual HRESULT put_SourceWidth(LONG SourceWidth) = 0;
    virtual HRESULT get_SourceWidth(LONG* pSourceWidth) = 0;
    virtual HRESULT put_SourceTop(LONG SourceTop) = 0;
    virtual HRESULT get_SourceTop(LONG* pSourceTop) = 0;
    virtual HRESULT put_SourceHeight(LONG SourceHeight) = 0;
    virtual HRESULT get_SourceHeight(LONG* pSourceHeight) = 0;
    virtual HRESULT put_DestinationLeft(LONG DestinationLeft) = 0;
    virtual HRESULT get_DestinationLeft(LONG* pDestinationLeft) = 0;
    virtual HRESULT put_DestinationWidth(LONG DestinationWidth) = 0;
    virtual HRESULT get_DestinationWidth(LONG* pDestinationWidth) = 0;
    virtual HRESULT put_DestinationTop(LONG DestinationTop) = 0;
    virtual HRESULT get_DestinationTop(LONG* pDestinationTop) = 0;
    virtual HRESULT put_DestinationHeight(LONG DestinationHeight) = 0;
    virtual HRESULT get_DestinationHeight(LONG* pDestinationHeight) = 0;
    // Sets the four values together, avoiding the intermediate rectangles that separate put calls
    // pass through, which may be invalid for the picture.
    virtual HRESULT SetSourcePosition(LONG Left, LONG Top, LONG Width, LONG Height) = 0;
    virtual HRESULT GetSourcePosition(LONG* pLeft, LONG* pTop, LONG* pWidth, LONG* pHeight) = 0;
    virtual HRESULT SetDefaultSourcePosition() = 0;
    virtual HRESULT SetDestinationPosition(LONG Left, LONG Top, LONG Width, LONG Height) = 0;
    virtual HRESULT GetDestinationPosition(LONG* pLeft, LONG* pTop, LONG* pWidth,
                                           LONG* pHeight) = 0;
    virtual HRESULT SetDefaultDestinationPosition() = 0;
    virtual HRESULT GetVideoSize(LONG* pWidth, LONG* pHeight) = 0;
    virtual HRESULT GetVideoPaletteEntries(LONG StartIndex, LONG Entries, LONG* pRetrieved,
                                           LONG* pPalette) = 0;
    // With a null image only the required size is returned. It includes the bitmap header: 640 by
    // 480 at 32 bits takes 40 + 1228800 = 1228840 bytes.
    virtual HRESULT GetCurrentImage(LONG* pBufferSize, LONG* pDIBImage) = 0;
    // Answers with S_OK for yes and S_FALSE for no; SUCCEEDED is true for both.
    virtual HRESULT IsUsingDefaultSource() = 0;
    virtual HRESULT IsUsingDefaultDestination() = 0;
};

// Automation's true has all bits set, so comparing such a value with 1 or TRUE fails.
constexpr LONG OATRUE = -1;
constexpr LONG OAFALSE = 0;

class IVideoWindow : public IDispatch {
public:
    virtual HRESULT put_Caption(const char16_t* strCaption) = 0;
    virtual HRESULT get_Caption(char16_t** strCaption) = 0;
    virtual HRESULT put_WindowStyle(LONG WindowStyle) = 0;
    virtual HRESULT get_WindowStyle(LONG* WindowStyle) = 0;
    virtual HRESULT put_WindowStyleEx(LONG WindowStyleEx) = 0;
    virtual HRESULT get_WindowStyleEx(LONG* WindowStyleEx) = 0;
    virtual HRESULT put_AutoShow(LONG AutoShow) = 0;
    virtual HRESULT get_AutoShow(LONG* AutoShow) = 0;
    virtual HRESULT put_WindowState(LONG WindowState) = 0;
    virtual HRESULT get_WindowState(LONG* WindowState) = 0;
    virtual HRESULT put_BackgroundPalette(LONG BackgroundPalette) = 0;
    virtual HRESULT get_BackgroundPalette(LONG* pBackgroundPalette) = 0;
    virtual HRESULT put_Visible(LONG Visible) = 0;
    virtual HRESULT get_Visible(LONG* pVisible) = 0;
    virtual HRESULT put_Left(LONG Left) = 0;
    virtual HRESULT get_Left(LONG* pLeft) = 0;
    virtual HRESULT put_Width(LONG Width) = 0;
    virtual HRESULT get_Width(LONG* pWidth) = 0;
    virtual HRESULT put_Top(LONG Top) = 0;
    virtual HRESULT get_Top(LONG* pTop) = 0;
    virtual HRESULT put_Height(LONG Height) = 0;
    virtual HRESULT get_Height(LONG* pHeight) = 0;
    // Clear the owner with 0 before destroying its window, because a child window is destroyed
    // along with its parent.
    virtual HRESULT put_Owner(OAHWND Owner) = 0;
    virtual HRESULT get_Owner(OAHWND* Owner) = 0;
    virtual HRESULT put_MessageDrain(OAHWND Drain) = 0;
    virtual HRESULT get_MessageDrain(OAHWND* Drain) = 0;
    virtual HRESULT get_BorderColor(LONG* Color) = 0;
    virtual HRESULT put_BorderColor(LONG Color) = 0;
    virtual HRESULT get_FullScreenMode(LONG* FullScreenMode) = 0;
    virtual HRESULT put_FullScreenMode(LONG FullScreenMode) = 0;
    virtual HRESULT SetWindowForeground(LONG Focus) = 0;
    virtual HRESULT NotifyOwnerMessage(OAHWND hwnd, LONG uMsg, LONG_PTR wParam,
                                       LONG_PTR lParam) = 0;
    // The position is in screen coordinates without an owner and in the owner's client area with
    // one.
    virtual HRESULT SetWindowPosition(LONG Left, LONG Top, LONG Width, LONG Height) = 0;
    virtual HRESULT GetWindowPosition(LONG* pLeft, LONG* pTop, LONG* pWidth, LONG* pHeight) = 0;
    virtual HRESULT GetMinIdealImageSize(LONG* pWidth, LONG* pHeight) = 0;
    virtual HRESULT GetMaxIdealImageSize(LONG* pWidth, LONG* pHeight) = 0;
    virtual HRESULT GetRestorePosition(LONG* pLeft, LONG* pTop, LONG* pWidth, LONG* pHeight) = 0;
    virtual HRESULT HideCursor(LONG HideCursor) = 0;
    virtual HRESULT IsCursorHidden(LONG* CursorHidden) = 0;
};

}  // namespace MirelGL
