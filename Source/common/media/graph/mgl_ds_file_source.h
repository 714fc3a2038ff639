// The engine's own source filter: it lets a media graph read a file that
// the engine holds as a file object (an archive entry, memory, anything
// behind an opener) rather than as a path. Its one output pin offers the
// stream subtypes whose check bytes, registered under
// HKEY_CLASSES_ROOT\Media Type\{E436EB83-...}, match the file's first 256
// bytes, then the generic stream type; pull-mode consumers read through
// IAsyncReader, asynchronously on a worker thread or synchronously.
#pragma once

#include <cstdint>
#include <vector>

#include "common/media/graph/mgl_graph_interfaces.h"
#include "common/system/s_file_interface.h"
#include "common/system/s_registry_key.h"
#include "common/system/s_string.h"
#include "common/system/s_string_parser.h"
#include "common/system/s_synchronism.h"
#include "common/system/s_thread.h"
#include "platform/core/qgx_export.h"

namespace MirelGL {

QGX_EXPORT extern const CLSID CLSID_MGLDSFileSource;

class QGX_EXPORT MGLDSFileSource : public IBaseFilter,
                                   public IAMAsyncReaderTimestampScaling,
                                   public IAsyncReader {
public:
    static constexpr uint32_t kHeaderBytes = 256;
    // A check entry longer than the header can never match.
    static constexpr int64_t kMaxCheckCount = 256;

    // One check entry: count bytes at offset, compared under the mask.
    struct CheckEntry {
        int64_t nOffset = 0;
        int64_t nCount = 0;
        std::vector<uint8_t> mask;
        std::vector<uint8_t> value;
    };

    MGLDSFileSource(SSystem::SFileInterface* pFile, bool bOwned);
    MGLDSFileSource(const MGLDSFileSource&) = delete;
    MGLDSFileSource& operator=(const MGLDSFileSource&) = delete;

    // IUnknown
    HRESULT QueryInterface(REFIID riid, void** ppv) override;
    ULONG AddRef() override;
    ULONG Release() override;

    // IBaseFilter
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

    // IAMAsyncReaderTimestampScaling
    HRESULT GetTimestampMode(BOOL* pfRaw) override;
    HRESULT SetTimestampMode(BOOL fRaw) override;

    // IAsyncReader
    HRESULT RequestAllocator(IMemAllocator* pPreferred, ALLOCATOR_PROPERTIES* pProps,
                             IMemAllocator** ppActual) override;
    HRESULT Request(IMediaSample* pSample, uintptr_t dwUser) override;
    HRESULT WaitForNext(uint32_t dwTimeout, IMediaSample** ppSample, uintptr_t* pdwUser) override;
    HRESULT SyncReadAligned(IMediaSample* pSample) override;
    HRESULT SyncRead(int64_t llPosition, LONG lLength, uint8_t* pBuffer) override;
    HRESULT Length(int64_t* pTotal, int64_t* pAvailable) override;
    HRESULT BeginFlush() override;
    HRESULT EndFlush() override;

    // Check bytes. ParseCheckEntry reads one entry at the parser's cursor;
    // false when the text is not an entry. MatchCheckText: whether a value's
    // text is a non-empty list of entries that all match the header.
    static bool ParseCheckEntry(SSystem::SStringParser& parser, CheckEntry& entry);
    static bool MatchEntry(const CheckEntry& entry, const uint8_t* pHeader);
    static bool MatchCheckText(const char16_t* pszText, const uint8_t* pHeader);
    // Whether a value of the sub-key matches the header.
    static bool MatchCheckBytes(SSystem::SRegistryKey& key, const uint8_t* pHeader);

    class FileOutPin;
    class EnumMediaTypes;
    class EnumOutPins;

    // Tests: the header and the offered types.
    const uint8_t* GetHeader() const { return m_header; }
    const std::vector<AM_MEDIA_TYPE>& GetOfferedTypes() const;
    FileOutPin* GetOutputPin() const { return m_pPin; }

private:
    struct RequestRecord {
        IMediaSample* pSample;
        uintptr_t dwUser;
        HRESULT hr;
    };
    class AsyncReaderProc : public SSystem::SProcedure {
    public:
        MGLDSFileSource* m_pOwner = nullptr;
        uint32_t Run() override;
    };

    virtual ~MGLDSFileSource();
    void DetectMediaTypes();
    void ReaderThreadProc();

    MGLRefCount m_ref;
    SSystem::SString m_strName;
    FILTER_STATE m_state = State_Stopped;
    BOOL m_bRawTimestamps = 0;
    FileOutPin* m_pPin = nullptr;
    IReferenceClock* m_pClock = nullptr;
    IFilterGraph* m_pGraph = nullptr;
    SSystem::SSignalEvent m_evFlushing;
    SSystem::SSignalEvent m_evRequestQueued;
    SSystem::SSignalEvent m_evRequestDone;
    SSystem::SCriticalSection m_csFilter;
    SSystem::SCriticalSection m_csConnection;
    SSystem::SCriticalSection m_csQueue;
    SSystem::SCriticalSection m_csFile;
    std::vector<RequestRecord> m_queue;
    std::vector<RequestRecord> m_done;
    SSystem::SThread m_thread;
    bool m_bThreadStarted = false;
    AsyncReaderProc m_proc;
    SSystem::SSignalEvent m_evStop;
    SSystem::SFileInterface* m_pFile;
    uint8_t m_bOwned;
    // Under the file lock: the length last read (a read past it reads the
    // length again), and where the file stands after the last read (-1:
    // unknown), so that sequential reads need no seek.
    int64_t m_nKnownLength = -1;
    int64_t m_nFilePosition = -1;
    // The length of the file, read again when `nEnd` lies beyond the one
    // known; -1 when it cannot be told. File lock held.
    int64_t FileLength(int64_t nEnd);
    // Reads at a position (file lock held); the bytes read.
    uint32_t ReadAt(int64_t nPosition, uint8_t* pBuffer, uint32_t nBytes);
    uint8_t m_header[kHeaderBytes] = {};

    friend class FileOutPin;
};

class QGX_EXPORT MGLDSFileSource::FileOutPin : public IPin {
public:
    explicit FileOutPin(MGLDSFileSource* pOwner);
    virtual ~FileOutPin();
    FileOutPin(const FileOutPin&) = delete;
    FileOutPin& operator=(const FileOutPin&) = delete;

    HRESULT QueryInterface(REFIID riid, void** ppv) override;
    ULONG AddRef() override;
    ULONG Release() override;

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

    const SSystem::SString& GetName() const { return m_strName; }
    bool IsConnected() const { return m_pConnected != nullptr; }

private:
    friend class MGLDSFileSource;
    friend class MGLDSFileSource::EnumMediaTypes;
    HRESULT TryMediaTypes(IPin* pReceivePin, const AM_MEDIA_TYPE* pmt, IEnumMediaTypes* pEnum);
    HRESULT AttemptConnection(IPin* pReceivePin, const AM_MEDIA_TYPE* pmt);

    MGLRefCount m_ref;
    SSystem::SString m_strName;
    std::vector<AM_MEDIA_TYPE> m_types;
    AM_MEDIA_TYPE m_genericType{};
    MGLDSFileSource* m_pOwner;
    uint8_t m_bReaderRequested = 0;
    IPin* m_pConnected = nullptr;
    uint8_t m_bConnectionType = 0;
    AM_MEDIA_TYPE m_connectionType{};
};

}  // namespace MirelGL
