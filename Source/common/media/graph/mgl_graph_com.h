// The object model of the media graph: reference-counted objects that answer
// for interfaces by GUID, the result codes, the media-type and format records,
// and the class table that stands where a component system would create
// objects by class identifier. The names are the filter-graph interface
// names the engine's filters and players are written against; they live
// only here and in the graph's own files.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>

#include "platform/core/qgx_export.h"

namespace MirelGL {

using HRESULT = int32_t;
using ULONG = uint32_t;
using BOOL = int32_t;
using LONG = int32_t;
using REFERENCE_TIME = int64_t;  // 100-ns units
using REFTIME = double;          // seconds
using OAHWND = intptr_t;
using OAFilterState = int32_t;
using LONG_PTR = intptr_t;

constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_NOTIMPL = HRESULT(0x80004001u);
constexpr HRESULT E_NOINTERFACE = HRESULT(0x80004002u);
constexpr HRESULT E_POINTER = HRESULT(0x80004003u);
constexpr HRESULT E_ABORT = HRESULT(0x80004004u);
constexpr HRESULT E_FAIL = HRESULT(0x80004005u);
constexpr HRESULT E_UNEXPECTED = HRESULT(0x8000FFFFu);
constexpr HRESULT E_INVALIDARG = HRESULT(0x80070057u);
constexpr HRESULT E_OUTOFMEMORY = HRESULT(0x8007000Eu);
// Type information of the automation interfaces is not available, as if
// its library were missing.
constexpr HRESULT E_MOD_NOT_FOUND = HRESULT(0x8007007Eu);
constexpr HRESULT REGDB_E_CLASSNOTREG = HRESULT(0x80040154u);

constexpr HRESULT VFW_S_PARTIAL_RENDER = HRESULT(0x00040242u);
constexpr HRESULT VFW_S_STATE_INTERMEDIATE = HRESULT(0x00040237u);
constexpr HRESULT VFW_E_ALREADY_CONNECTED = HRESULT(0x80040204u);
constexpr HRESULT VFW_E_NO_ACCEPTABLE_TYPES = HRESULT(0x80040207u);
constexpr HRESULT VFW_E_INVALID_DIRECTION = HRESULT(0x80040208u);
constexpr HRESULT VFW_E_NOT_CONNECTED = HRESULT(0x80040209u);
constexpr HRESULT VFW_E_NO_ALLOCATOR = HRESULT(0x8004020Au);
constexpr HRESULT VFW_E_BUFFER_OVERFLOW = HRESULT(0x8004020Du);
constexpr HRESULT VFW_E_NOT_COMMITTED = HRESULT(0x80040211u);
constexpr HRESULT VFW_E_SAMPLE_TIME_NOT_SET = HRESULT(0x80040249u);
constexpr HRESULT VFW_E_SIZENOTSET = HRESULT(0x80040212u);
constexpr HRESULT VFW_E_NOT_FOUND = HRESULT(0x80040216u);
constexpr HRESULT VFW_E_CANNOT_CONNECT = HRESULT(0x80040217u);
constexpr HRESULT VFW_E_CANNOT_RENDER = HRESULT(0x80040218u);
constexpr HRESULT VFW_E_NOT_STOPPED = HRESULT(0x80040224u);
constexpr HRESULT VFW_E_WRONG_STATE = HRESULT(0x80040227u);
constexpr HRESULT VFW_E_TYPE_NOT_ACCEPTED = HRESULT(0x8004022Au);
constexpr HRESULT VFW_E_TIMEOUT = HRESULT(0x8004022Eu);
constexpr HRESULT VFW_E_NO_PALETTE_AVAILABLE = HRESULT(0x80040262u);
constexpr HRESULT VFW_E_NOT_IN_GRAPH = HRESULT(0x8004025Fu);
constexpr HRESULT VFW_E_UNSUPPORTED_STREAM = HRESULT(0x80040265u);

inline bool SUCCEEDED(HRESULT hr) {
    return hr >= 0;
}
inline bool FAILED(HRESULT hr) {
    return hr < 0;
}

// Event codes.
constexpr LONG EC_COMPLETE = 1;
constexpr LONG EC_USERABORT = 2;
constexpr LONG EC_ERRORABORT = 3;

struct GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};
using IID = GUID;
using CLSID = GUID;
using REFGUID = const GUID&;
using REFIID = const GUID&;
using REFCLSID = const GUID&;

inline bool operator==(const GUID& a, const GUID& b) {
    return std::memcmp(&a, &b, sizeof(GUID)) == 0;
}
inline bool operator!=(const GUID& a, const GUID& b) {
    return !(a == b);
}
inline bool IsEqualGUID(const GUID& a, const GUID& b) {
    return a == b;
}

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (upper case) and back. The parse
// takes the braced form in either case and fails (E_INVALIDARG) otherwise.
QGX_EXPORT void mglGUIDToString(const GUID& guid, char (&text)[39]);
QGX_EXPORT HRESULT CLSIDFromString(const char* pszText, CLSID* pclsid);

QGX_EXPORT extern const GUID GUID_NULL;

// Interface identifiers.
QGX_EXPORT extern const IID IID_IUnknown;
QGX_EXPORT extern const IID IID_IPersist;
QGX_EXPORT extern const IID IID_IMediaFilter;
QGX_EXPORT extern const IID IID_IBaseFilter;
QGX_EXPORT extern const IID IID_IPin;
QGX_EXPORT extern const IID IID_IEnumPins;
QGX_EXPORT extern const IID IID_IEnumMediaTypes;
QGX_EXPORT extern const IID IID_IEnumFilters;
QGX_EXPORT extern const IID IID_IMemInputPin;
QGX_EXPORT extern const IID IID_IMemAllocator;
QGX_EXPORT extern const IID IID_IMediaSample;
QGX_EXPORT extern const IID IID_IMediaSample2;
QGX_EXPORT extern const IID IID_IAsyncReader;
QGX_EXPORT extern const IID IID_IAMAsyncReaderTimestampScaling;
QGX_EXPORT extern const IID IID_IReferenceClock;
QGX_EXPORT extern const IID IID_IQualityControl;
QGX_EXPORT extern const IID IID_IQualProp;
QGX_EXPORT extern const IID IID_IAMovieSetup;
QGX_EXPORT extern const IID IID_IFilterGraph;
QGX_EXPORT extern const IID IID_IGraphBuilder;
QGX_EXPORT extern const IID IID_IDispatch;
QGX_EXPORT extern const IID IID_IMediaControl;
QGX_EXPORT extern const IID IID_IMediaEvent;
QGX_EXPORT extern const IID IID_IMediaEventSink;
QGX_EXPORT extern const IID IID_IMediaPosition;
QGX_EXPORT extern const IID IID_IMediaSeeking;
QGX_EXPORT extern const IID IID_IBasicAudio;
QGX_EXPORT extern const IID IID_IBasicVideo;
QGX_EXPORT extern const IID IID_IVideoWindow;

// Class identifiers of the class table.
QGX_EXPORT extern const CLSID CLSID_FilterGraph;
QGX_EXPORT extern const CLSID CLSID_MemoryAllocator;
QGX_EXPORT extern const CLSID CLSID_SystemClock;

// Media types, subtypes and format types.
QGX_EXPORT extern const GUID MEDIATYPE_Stream;
QGX_EXPORT extern const GUID MEDIATYPE_Audio;
QGX_EXPORT extern const GUID MEDIATYPE_Video;
QGX_EXPORT extern const GUID MEDIASUBTYPE_PCM;
QGX_EXPORT extern const GUID MEDIASUBTYPE_YUY2;
QGX_EXPORT extern const GUID MEDIASUBTYPE_RGB32;
QGX_EXPORT extern const GUID FORMAT_WaveFormatEx;
QGX_EXPORT extern const GUID FORMAT_VideoInfo;
QGX_EXPORT extern const GUID TIME_FORMAT_MEDIA_TIME;

class IUnknown {
public:
    virtual HRESULT QueryInterface(REFIID riid, void** ppv) = 0;
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;

protected:
    ~IUnknown() = default;
};

struct AM_MEDIA_TYPE {
    GUID majortype;
    GUID subtype;
    BOOL bFixedSizeSamples;
    BOOL bTemporalCompression;
    ULONG lSampleSize;
    GUID formattype;
    IUnknown* pUnk;
    ULONG cbFormat;
    uint8_t* pbFormat;
};

#pragma pack(push, 1)
struct WAVEFORMATEX {
    uint16_t wFormatTag;
    uint16_t nChannels;
    uint32_t nSamplesPerSec;
    uint32_t nAvgBytesPerSec;
    uint16_t nBlockAlign;
    uint16_t wBitsPerSample;
    uint16_t cbSize;
};
#pragma pack(pop)
static_assert(sizeof(WAVEFORMATEX) == 18, "wave format record layout");
constexpr uint16_t WAVE_FORMAT_PCM = 1;

struct RECT {
    LONG left, top, right, bottom;
};

struct BITMAPINFOHEADER {
    uint32_t biSize;
    LONG biWidth;
    LONG biHeight;  // negative: the top row first
    uint16_t biPlanes;
    uint16_t biBitCount;
    uint32_t biCompression;
    uint32_t biSizeImage;
    LONG biXPelsPerMeter;
    LONG biYPelsPerMeter;
    uint32_t biClrUsed;
    uint32_t biClrImportant;
};
static_assert(sizeof(BITMAPINFOHEADER) == 40, "bitmap information header layout");

struct VIDEOINFOHEADER {
    RECT rcSource;
    RECT rcTarget;
    uint32_t dwBitRate;
    uint32_t dwBitErrorRate;
    REFERENCE_TIME AvgTimePerFrame;
    BITMAPINFOHEADER bmiHeader;
};

constexpr uint32_t BI_RGB = 0;
constexpr uint32_t kFourCC_YUY2 = 0x32595559u;  // 'YUY2'

// The heap stands for the task allocator.
QGX_EXPORT void* CoTaskMemAlloc(size_t nBytes);
QGX_EXPORT void CoTaskMemFree(void* p);

// Media-type records: a deep copy (its own format block, one more reference
// on pUnk; E_OUTOFMEMORY and an empty block when the block cannot be
// allocated), freeing the parts, and whole records from the task allocator.
QGX_EXPORT HRESULT CopyMediaType(AM_MEDIA_TYPE* pTarget, const AM_MEDIA_TYPE* pSource);
QGX_EXPORT void FreeMediaType(AM_MEDIA_TYPE& mt);
QGX_EXPORT AM_MEDIA_TYPE* CreateMediaType(const AM_MEDIA_TYPE* pSource);
QGX_EXPORT void DeleteMediaType(AM_MEDIA_TYPE* pmt);

// Component set-up has no counterpart: these do nothing.
constexpr uint32_t CLSCTX_INPROC_SERVER = 0x1;
constexpr uint32_t CLSCTX_INPROC_HANDLER = 0x2;
QGX_EXPORT HRESULT CoInitialize(void* pReserved);
QGX_EXPORT void CoUninitialize();

// Creates an object of the class table (CLSID_FilterGraph,
// CLSID_MemoryAllocator, CLSID_SystemClock) and asks it for the interface.
// REGDB_E_CLASSNOTREG for any other class.
QGX_EXPORT HRESULT CoCreateInstance(REFCLSID rclsid, IUnknown* pOuter, uint32_t nContext,
                                    REFIID riid, void** ppv);

// Tests: a class factory replacing a class of the table (null: the built-in
// one again); returns the previous one.
using PFN_GRAPH_CLASS_FACTORY = HRESULT (*)(REFIID riid, void** ppv);
QGX_EXPORT PFN_GRAPH_CLASS_FACTORY mglSetGraphClassFactory(REFCLSID rclsid,
                                                           PFN_GRAPH_CLASS_FACTORY pfnFactory);

// A reference count shared by the implementations.
class MGLRefCount {
public:
    ULONG AddRef() { return m_nRef.fetch_add(1, std::memory_order_relaxed) + 1; }
    // The count after the release; 0 means the object must go.
    ULONG Release() { return m_nRef.fetch_sub(1, std::memory_order_acq_rel) - 1; }
    ULONG Get() const { return m_nRef.load(); }

private:
    std::atomic<ULONG> m_nRef{1};
};

// Holds one reference.
template <class T>
class MGLComPtr {
public:
    MGLComPtr() = default;
    explicit MGLComPtr(T* p, bool bAddRef = true) : m_p(p) {
        if (m_p != nullptr && bAddRef) {
            m_p->AddRef();
        }
    }
    MGLComPtr(const MGLComPtr& other) : MGLComPtr(other.m_p) {}
    MGLComPtr& operator=(const MGLComPtr& other) {
        Reset(other.m_p);
        return *this;
    }
    ~MGLComPtr() { Reset(); }
    void Reset(T* p = nullptr) {
        if (p != nullptr) {
            p->AddRef();
        }
        T* old = m_p;
        m_p = p;
        if (old != nullptr) {
            old->Release();
        }
    }
    // Takes over a reference the caller holds.
    void Attach(T* p) {
        Reset();
        m_p = p;
    }
    T* Detach() {
        T* p = m_p;
        m_p = nullptr;
        return p;
    }
    T** Receive() {
        Reset();
        return &m_p;
    }
    T* Get() const { return m_p; }
    T* operator->() const { return m_p; }
    explicit operator bool() const { return m_p != nullptr; }

private:
    T* m_p = nullptr;
};

}  // namespace MirelGL
