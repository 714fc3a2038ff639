// Building blocks of the graph's own filters: the memory allocator and its
// samples, the system clock, list enumerators, and base classes of filters
// and pins that do the connection, state and reference-count work, so that
// a filter only says which types it takes and what it does with samples.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "common/media/graph/mgl_graph_interfaces.h"
#include "platform/core/qgx_export.h"

namespace MirelGL {

// The automation part of the control interfaces: no type information.
#define MGL_GRAPH_NO_DISPATCH                                                                   \
    HRESULT GetTypeInfoCount(uint32_t* pctinfo) override {                                      \
        if (pctinfo == nullptr)                                                                 \
            return E_POINTER;                                                                   \
        *pctinfo = 0;                                                                           \
        return S_OK;                                                                            \
    }                                                                                           \
    HRESULT GetTypeInfo(uint32_t, uint32_t, void** ppTInfo) override {                          \
        if (ppTInfo != nullptr)                                                                 \
            *ppTInfo = nullptr;                                                                 \
        return E_MOD_NOT_FOUND;                                                                 \
    }                                                                                           \
    HRESULT GetIDsOfNames(REFIID, char16_t**, uint32_t, uint32_t, LONG*) override {             \
        return E_MOD_NOT_FOUND;                                                                 \
    }                                                                                           \
    HRESULT Invoke(LONG, REFIID, uint32_t, uint16_t, void*, void*, void*, uint32_t*) override { \
        return E_MOD_NOT_FOUND;                                                                 \
    }

class MGLMemAllocator;

// A sample of the memory allocator: a buffer with times and flags.
class QGX_EXPORT MGLMediaSample : public IMediaSample2 {
public:
    MGLMediaSample(MGLMemAllocator* pAllocator, uint8_t* pBuffer, LONG nSize);
    virtual ~MGLMediaSample();

    HRESULT QueryInterface(REFIID riid, void** ppv) override;
    ULONG AddRef() override;
    ULONG Release() override;

    HRESULT GetPointer(uint8_t** ppBuffer) override;
    LONG GetSize() override;
    HRESULT GetTime(REFERENCE_TIME* pTimeStart, REFERENCE_TIME* pTimeEnd) override;
    HRESULT SetTime(REFERENCE_TIME* pTimeStart, REFERENCE_TIME* pTimeEnd) override;
    HRESULT IsSyncPoint() override;
    HRESULT SetSyncPoint(BOOL bIsSyncPoint) override;
    HRESULT IsPreroll() override;
    HRESULT SetPreroll(BOOL bIsPreroll) override;
    LONG GetActualDataLength() override;
    HRESULT SetActualDataLength(LONG nLength) override;
    HRESULT GetMediaType(AM_MEDIA_TYPE** ppMediaType) override;
    HRESULT SetMediaType(AM_MEDIA_TYPE* pMediaType) override;
    HRESULT IsDiscontinuity() override;
    HRESULT SetDiscontinuity(BOOL bDiscontinuity) override;
    HRESULT GetMediaTime(int64_t* pTimeStart, int64_t* pTimeEnd) override;
    HRESULT SetMediaTime(int64_t* pTimeStart, int64_t* pTimeEnd) override;
    HRESULT GetProperties(uint32_t cbProperties, uint8_t* pbProperties) override;
    HRESULT SetProperties(uint32_t cbProperties, const uint8_t* pbProperties) override;

    // The allocator clears a sample it hands out.
    void ResetForUse();

private:
    MGLMemAllocator* m_pAllocator;
    std::atomic<ULONG> m_nRef{0};
    uint8_t* m_pBuffer;
    LONG m_nSize;
    LONG m_nActual = 0;
    REFERENCE_TIME m_tStart = 0;
    REFERENCE_TIME m_tEnd = 0;
    bool m_bTimeValid = false;
    bool m_bStopValid = false;
    bool m_bSync = false;
    bool m_bPreroll = false;
    bool m_bDiscontinuity = false;
    int64_t m_nMediaStart = 0;
    int64_t m_nMediaEnd = 0;
    bool m_bMediaTimeValid = false;
    AM_MEDIA_TYPE* m_pMediaType = nullptr;
};

// The memory allocator (CLSID_MemoryAllocator): buffers from the heap,
// handed out by GetBuffer while committed, back when their samples are
// released.
class QGX_EXPORT MGLMemAllocator : public IMemAllocator {
public:
    MGLMemAllocator();
    virtual ~MGLMemAllocator();

    HRESULT QueryInterface(REFIID riid, void** ppv) override;
    ULONG AddRef() override;
    ULONG Release() override;

    HRESULT SetProperties(ALLOCATOR_PROPERTIES* pRequest, ALLOCATOR_PROPERTIES* pActual) override;
    HRESULT GetProperties(ALLOCATOR_PROPERTIES* pProps) override;
    HRESULT Commit() override;
    HRESULT Decommit() override;
    HRESULT GetBuffer(IMediaSample** ppBuffer, REFERENCE_TIME* pStartTime, REFERENCE_TIME* pEndTime,
                      uint32_t dwFlags) override;
    HRESULT ReleaseBuffer(IMediaSample* pBuffer) override;

    // Largest buffer and count the allocator agrees to.
    static constexpr LONG kMaxBufferBytes = 256 << 20;
    static constexpr LONG kMaxBuffers = 64;

private:
    void FreeBuffersLocked();

    MGLRefCount m_ref;
    std::mutex m_mutex;
    std::condition_variable m_cvFree;
    ALLOCATOR_PROPERTIES m_props{0, 0, 0, 0};
    bool m_bCommitted = false;
    std::vector<uint8_t*> m_memory;
    std::vector<MGLMediaSample*> m_samples;
    std::vector<MGLMediaSample*> m_free;
    LONG m_nOutstanding = 0;
};

// The system clock: CLOCK_MONOTONIC in 100-ns units.
class QGX_EXPORT MGLSystemClock : public IReferenceClock {
public:
    HRESULT QueryInterface(REFIID riid, void** ppv) override;
    ULONG AddRef() override;
    ULONG Release() override;
    HRESULT GetTime(REFERENCE_TIME* pTime) override;
    HRESULT AdviseTime(REFERENCE_TIME, REFERENCE_TIME, uintptr_t, uintptr_t*) override;
    HRESULT AdvisePeriodic(REFERENCE_TIME, REFERENCE_TIME, uintptr_t, uintptr_t*) override;
    HRESULT Unadvise(uintptr_t) override;
    static REFERENCE_TIME Now();

private:
    virtual ~MGLSystemClock() = default;
    MGLRefCount m_ref;
};

// Enumerators over a copied list.
class QGX_EXPORT MGLEnumPinList : public IEnumPins {
public:
    explicit MGLEnumPinList(const std::vector<IPin*>& pins);
    HRESULT QueryInterface(REFIID riid, void** ppv) override;
    ULONG AddRef() override;
    ULONG Release() override;
    HRESULT Next(ULONG cPins, IPin** ppPins, ULONG* pcFetched) override;
    HRESULT Skip(ULONG cPins) override;
    HRESULT Reset() override;
    HRESULT Clone(IEnumPins** ppEnum) override;

private:
    virtual ~MGLEnumPinList();
    MGLRefCount m_ref;
    std::vector<IPin*> m_pins;
    size_t m_nPosition = 0;
};

class QGX_EXPORT MGLEnumTypeList : public IEnumMediaTypes {
public:
    explicit MGLEnumTypeList(const std::vector<AM_MEDIA_TYPE>& types);
    HRESULT QueryInterface(REFIID riid, void** ppv) override;
    ULONG AddRef() override;
    ULONG Release() override;
    HRESULT Next(ULONG cTypes, AM_MEDIA_TYPE** ppTypes, ULONG* pcFetched) override;
    HRESULT Skip(ULONG cTypes) override;
    HRESULT Reset() override;
    HRESULT Clone(IEnumMediaTypes** ppEnum) override;

private:
    virtual ~MGLEnumTypeList();
    MGLRefCount m_ref;
    std::vector<AM_MEDIA_TYPE> m_types;
    size_t m_nPosition = 0;
};

class MGLFilterBase;

// A pin of a graph filter. Its references are the filter's.
class QGX_EXPORT MGLPinBase : public IPin, public IMemInputPin {
public:
    MGLPinBase(MGLFilterBase* pFilter, const char16_t* pszName, PIN_DIRECTION dir);
    virtual ~MGLPinBase();

    HRESULT QueryInterface(REFIID riid, void** ppv) override;
    ULONG AddRef() override;
    ULONG Release() override;

    // IPin
    HRESULT Connect(IPin* pReceivePin, const AM_MEDIA_TYPE* pmt) override;
    HRESULT ReceiveConnection(IPin* pConnector, const AM_MEDIA_TYPE* pmt) override;
    HRESULT Disconnect() override;
    HRESULT ConnectedTo(IPin** pPin) override;
    HRESULT ConnectionMediaType(AM_MEDIA_TYPE* pmt) override;
    HRESULT QueryPinInfo(PIN_INFO* pInfo) override;
    HRESULT QueryDirection(PIN_DIRECTION* pPinDir) override;
    HRESULT QueryId(char16_t** Id) override;
    HRESULT QueryAccept(const AM_MEDIA_TYPE* pmt) override;
    HRESULT EnumMediaTypes(IEnumMediaTypes** ppEnum) override;
    HRESULT QueryInternalConnections(IPin** apPin, ULONG* nPin) override;
    HRESULT EndOfStream() override;
    HRESULT BeginFlush() override;
    HRESULT EndFlush() override;
    HRESULT NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) override;

    // IMemInputPin (input pins)
    HRESULT GetAllocator(IMemAllocator** ppAllocator) override;
    HRESULT NotifyAllocator(IMemAllocator* pAllocator, BOOL bReadOnly) override;
    HRESULT GetAllocatorRequirements(ALLOCATOR_PROPERTIES* pProps) override;
    HRESULT Receive(IMediaSample* pSample) override;
    HRESULT ReceiveMultiple(IMediaSample** pSamples, LONG nSamples, LONG* nProcessed) override;
    HRESULT ReceiveCanBlock() override;

    // What a filter says about its pin.
    virtual HRESULT CheckMediaType(const AM_MEDIA_TYPE* pmt) = 0;
    // The offered type i: S_OK, or S_FALSE past the last.
    virtual HRESULT GetMediaType(int i, AM_MEDIA_TYPE* pmt);
    // Connection made (after the type was agreed); a failure undoes it.
    virtual HRESULT CompleteConnect(IPin* pReceivePin);
    virtual void BreakConnect() {}
    // Output pins: the buffers the connection needs.
    virtual HRESULT DecideBufferSize(ALLOCATOR_PROPERTIES* pProps);

    // Output pins: a sample from the connection's allocator, and handing
    // samples and stream events to the connected input pin.
    HRESULT GetDeliveryBuffer(IMediaSample** ppSample);
    HRESULT Deliver(IMediaSample* pSample);
    HRESULT DeliverEndOfStream();
    HRESULT DeliverBeginFlush();
    HRESULT DeliverEndFlush();
    HRESULT DeliverNewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate);

    bool IsConnected() const { return m_pConnected != nullptr; }
    IPin* GetConnected() const { return m_pConnected; }
    const AM_MEDIA_TYPE& GetConnectionType() const { return m_mt; }
    PIN_DIRECTION GetDirection() const { return m_dir; }
    const std::u16string& GetName() const { return m_strName; }
    IMemAllocator* GetConnectionAllocator() const { return m_pAllocator; }
    // Input pins: whether a flush is in progress.
    bool IsFlushing() const { return m_bFlushing; }
    // Commits (true) or decommits the connection's allocator.
    void CommitAllocator(bool bCommit);

protected:
    HRESULT AttemptConnection(IPin* pReceivePin, const AM_MEDIA_TYPE* pmt);
    void ClearConnection();

    MGLFilterBase* m_pFilter;
    std::u16string m_strName;
    PIN_DIRECTION m_dir;
    std::recursive_mutex m_mutex;
    IPin* m_pConnected = nullptr;  // referenced
    AM_MEDIA_TYPE m_mt{};
    IMemInputPin* m_pInputPin = nullptr;  // output pins: the connected input
    IMemAllocator* m_pAllocator = nullptr;
    std::atomic<bool> m_bFlushing{false};
};

// A filter of the graph: name, graph, state, clock and pins.
class QGX_EXPORT MGLFilterBase : public IBaseFilter {
public:
    MGLFilterBase(const CLSID& clsid, const char16_t* pszName);
    virtual ~MGLFilterBase();

    HRESULT QueryInterface(REFIID riid, void** ppv) override;
    ULONG AddRef() override;
    ULONG Release() override;

    HRESULT GetClassID(CLSID* pClassID) override;
    HRESULT Stop() override;
    HRESULT Pause() override;
    HRESULT Run(REFERENCE_TIME tStart) override;
    HRESULT GetState(uint32_t dwMilliSecsTimeout, FILTER_STATE* State) override;
    HRESULT SetSyncSource(IReferenceClock* pClock) override;
    HRESULT GetSyncSource(IReferenceClock** pClock) override;
    HRESULT EnumPins(IEnumPins** ppEnum) override;
    HRESULT FindPin(const char16_t* Id, IPin** ppPin) override;
    HRESULT QueryFilterInfo(FILTER_INFO* pInfo) override;
    HRESULT JoinFilterGraph(IFilterGraph* pGraph, const char16_t* pName) override;
    HRESULT QueryVendorInfo(char16_t** pVendorInfo) override;

    // Whether the filter ends streams (it then sends EC_COMPLETE).
    virtual bool IsRenderer() const { return false; }
    // Interfaces beyond the filter's own.
    virtual HRESULT QueryExtraInterface(REFIID riid, void** ppv);

    FILTER_STATE GetFilterState() const { return m_state; }
    REFERENCE_TIME GetStartTime() const { return m_tStart; }
    IFilterGraph* GetGraph() const { return m_pGraph; }
    const std::vector<MGLPinBase*>& GetPins() const { return m_pins; }
    // Sends an event to the graph (when it takes events).
    void NotifyEvent(LONG nCode, LONG_PTR nParam1, LONG_PTR nParam2);
    // The clock time now, or -1 without a clock.
    REFERENCE_TIME ClockTime();

protected:
    // State hooks, called with the filter lock held, before the state is
    // changed.
    virtual HRESULT OnStop() { return S_OK; }
    virtual HRESULT OnPause() { return S_OK; }
    virtual HRESULT OnRun(REFERENCE_TIME) { return S_OK; }

    MGLRefCount m_ref;
    CLSID m_clsid;
    std::u16string m_strName;
    std::recursive_mutex m_lock;
    // Changed under m_lock; streaming threads read it without the lock.
    std::atomic<FILTER_STATE> m_state{State_Stopped};
    REFERENCE_TIME m_tStart = 0;
    IReferenceClock* m_pClock = nullptr;
    IFilterGraph* m_pGraph = nullptr;  // not referenced
    std::vector<MGLPinBase*> m_pins;   // owned
};

}  // namespace MirelGL
