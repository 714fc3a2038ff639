/*
 * Defines the GUID constants the graph compares by value, turns GUIDs into text and back, manages
 * the memory of media-type records, and creates graph objects by class identifier. Creation looks
 * first in a process-wide list of replacement factories, guarded by one mutex, and then falls back
 * to the three built-in classes. Media-type records pair up: what CopyMediaType fills is emptied
 * by FreeMediaType, and what CreateMediaType returns is ended by DeleteMediaType, with format
 * blocks coming from CoTaskMemAlloc throughout.
 */
#include "common/media/graph/mgl_graph_com.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "common/media/graph/mgl_graph_base.h"
#include "common/media/graph/mgl_filter_graph.h"

namespace MirelGL {

const GUID GUID_NULL = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};

// A namespace-scope const has internal linkage by default; the extern declarations in the header
// make these constants visible elsewhere, so a GUID added here needs a declaration there too. The
// initializers are plain constants, so the values are ready before dynamic initialization of other
// statics runs.
#define MGL_DS_GUID(name, d1, d2, d3, b0, b1, b2, b3, b4, b5, b6, b7) \
    const GUID name = {d1, d2, d3, {b0, b1, b2, b3, b4, b5, b6, b7}};
// For the identifiers that differ only in their first field and share the remaining twelve bytes.
#define MGL_DS_BASE_GUID(name, d1) \
    MGL_DS_GUID(name, d1, 0x0AD4, 0x11CE, 0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70)

MGL_DS_GUID(IID_IUnknown, 0x00000000, 0x0000, 0x0000, 0xC0, 0, 0, 0, 0, 0, 0, 0x46)
MGL_DS_GUID(IID_IPersist, 0x0000010C, 0x0000, 0x0000, 0xC0, 0, 0, 0, 0, 0, 0, 0x46)
MGL_DS_GUID(IID_IDispatch, 0x00020400, 0x0000, 0x0000, 0xC0, 0, 0, 0, 0, 0, 0, 0x46)
MGL_DS_BASE_GUID(IID_IMediaFilter, 0x56A86899)
MGL_DS_BASE_GUID(IID_IBaseFilter, 0x56A86895)
MGL_DS_BASE_GUID(IID_IPin, 0x56A86891)
MGL_DS_BASE_GUID(IID_IEnumPins, 0x56A86892)
MGL_DS_GUID(IID_IEnumMediaTypes, 0x89C31040, 0x846B, 0x11CE, 0x97, 0xD3, 0x00, 0xAA, 0x00, 0x55,
            0x59, 0x5A)
MGL_DS_BASE_GUID(IID_IEnumFilters, 0x56A86893)
MGL_DS_BASE_GUID(IID_IMemInputPin, 0x56A8689D)
MGL_DS_BASE_GUID(IID_IMemAllocator, 0x56A8689C)
MGL_DS_BASE_GUID(IID_IMediaSample, 0x56A8689A)
MGL_DS_GUID(IID_IMediaSample2, 0x36B73884, 0xC2C8, 0x11CF, 0x8B, 0x46, 0x00, 0x80, 0x5F, 0x6C, 0xEF,
            0x60)
MGL_DS_BASE_GUID(IID_IAsyncReader, 0x56A868AA)
MGL_DS_GUID(IID_IAMAsyncReaderTimestampScaling, 0xCF7B26FC, 0x9A00, 0x485B, 0x81, 0x47, 0x3E, 0x78,
            0x9D, 0x5E, 0x8F, 0x67)
MGL_DS_BASE_GUID(IID_IReferenceClock, 0x56A86897)
MGL_DS_BASE_GUID(IID_IQualityControl, 0x56A868A5)
MGL_DS_GUID(IID_IQualProp, 0x1BD0ECB0, 0xF8E2, 0x11CE, 0xAA, 0xC6, 0x00, 0x20, 0xAF, 0x0B, 0x99,
            0xA3)
MGL_DS_GUID(IID_IAMovieSetup, 0xA3D8CEC0, 0x7E5A, 0x11CF, 0xBB, 0xC5, 0x00, 0x80, 0x5F, 0x6C, 0xEF,
            0x20)
MGL_DS_BASE_GUID(IID_IFilterGraph, 0x56A8689F)
MGL_DS_BASE_GUID(IID_IGraphBuilder, 0x56A868A9)
MGL_DS_BASE_GUID(IID_IMediaControl, 0x56A868B1)
MGL_DS_BASE_GUID(IID_IMediaEvent, 0x56A868B6)
MGL_DS_BASE_GUID(IID_IMediaEventSink, 0x56A868A2)
MGL_DS_BASE_GUID(IID_IMediaPosition, 0x56A868B2)
MGL_DS_GUID(IID_IMediaSeeking, 0x36B73880, 0xC2C8, 0x11CF, 0x8B, 0x46, 0x00, 0x80, 0x5F, 0x6C, 0xEF,
            0x60)
MGL_DS_BASE_GUID(IID_IBasicAudio, 0x56A868B3)
MGL_DS_BASE_GUID(IID_IBasicVideo, 0x56A868B5)
MGL_DS_BASE_GUID(IID_IVideoWindow, 0x56A868B4)

MGL_DS_GUID(CLSID_FilterGraph, 0xE436EBB3, 0x524F, 0x11CE, 0x9F, 0x53, 0x00, 0x20, 0xAF, 0x0B, 0xA7,
            0x70)
MGL_DS_GUID(CLSID_MemoryAllocator, 0x1E651CC0, 0xB199, 0x11D0, 0x82, 0x12, 0x00, 0xC0, 0x4F, 0xC3,
            0x2C, 0x45)
MGL_DS_GUID(CLSID_SystemClock, 0xE436EBB1, 0x524F, 0x11CE, 0x9F, 0x53, 0x00, 0x20, 0xAF, 0x0B, 0xA7,
            0x70)

MGL_DS_GUID(MEDIATYPE_Stream, 0xE436EB83, 0x524F, 0x11CE, 0x9F, 0x53, 0x00, 0x20, 0xAF, 0x0B, 0xA7,
            0x70)
MGL_DS_GUID(MEDIATYPE_Audio, 0x73647561, 0x0000, 0x0010, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B,
            0x71)
MGL_DS_GUID(MEDIATYPE_Video, 0x73646976, 0x0000, 0x0010, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B,
            0x71)
MGL_DS_GUID(MEDIASUBTYPE_PCM, 0x00000001, 0x0000, 0x0010, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B,
            0x71)
MGL_DS_GUID(MEDIASUBTYPE_YUY2, 0x32595559, 0x0000, 0x0010, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B,
            0x71)
MGL_DS_GUID(MEDIASUBTYPE_RGB32, 0xE436EB7E, 0x524F, 0x11CE, 0x9F, 0x53, 0x00, 0x20, 0xAF, 0x0B,
            0xA7, 0x70)
MGL_DS_GUID(FORMAT_WaveFormatEx, 0x05589F81, 0xC356, 0x11CE, 0xBF, 0x01, 0x00, 0xAA, 0x00, 0x55,
            0x59, 0x5A)
MGL_DS_GUID(FORMAT_VideoInfo, 0x05589F80, 0xC356, 0x11CE, 0xBF, 0x01, 0x00, 0xAA, 0x00, 0x55, 0x59,
            0x5A)
MGL_DS_GUID(TIME_FORMAT_MEDIA_TIME, 0x7B785574, 0x8C82, 0x11CF, 0xBC, 0x0C, 0x00, 0xAA, 0x00, 0xAC,
            0x74, 0xF6)

void mglGUIDToString(const GUID& g, char (&text)[39]) {
    // The text is 38 characters: 32 digits, four dashes and two braces. With the terminating zero
    // it exactly fills the 39-byte array the signature demands.
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  unsigned(g.Data1), unsigned(g.Data2), unsigned(g.Data3), g.Data4[0], g.Data4[1],
                  g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
}

namespace {

// Returns 0 to 15 for a digit in either case, or -1 for any other character, which the parser uses
// to reject the text.
int HexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

}  // namespace

// Collects 16 bytes in a local array and writes the result only once the whole text has matched,
// so on failure the caller's CLSID keeps its old value.
HRESULT CLSIDFromString(const char* pszText, CLSID* pclsid) {
    if (pszText == nullptr || pclsid == nullptr) {
        return E_INVALIDARG;
    }
    // {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}
    static const char kShape[] = "{________-____-____-____-____________}";
    // Checking for exactly 38 characters first keeps the loop below inside the text and rules out
    // trailing characters.
    if (std::strlen(pszText) != sizeof kShape - 1) {
        return E_INVALIDARG;
    }
    uint8_t bytes[16];
    int nDigits = 0;
    for (size_t i = 0; i < sizeof kShape - 1; ++i) {
        // Braces and dashes must stand exactly where the shape has them; they do not advance
        // nDigits, so digit pairs continue across a dash.
        if (kShape[i] != '_') {
            if (pszText[i] != kShape[i]) {
                return E_INVALIDARG;
            }
            continue;
        }
        const int v = HexValue(pszText[i]);
        if (v < 0) {
            return E_INVALIDARG;
        }
        // The even digit is the high half and assigns the byte, which is uninitialized until then;
        // the odd digit is merged into it. For "E4" the byte becomes 0xE0, then 0xE4.
        if (nDigits % 2 == 0) {
            bytes[nDigits / 2] = uint8_t(v << 4);
        } else {
            bytes[nDigits / 2] = uint8_t(bytes[nDigits / 2] | v);
        }
        ++nDigits;
    }
    // The text gives the numeric fields with the highest byte first, so they are built by shifts,
    // whatever the machine's byte order: bytes E4 36 EB B3 give Data1 = 0xE436EBB3. Data4 is a
    // byte array and is copied as it stands.
    pclsid->Data1 =
        uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | bytes[3];
    pclsid->Data2 = uint16_t(bytes[4] << 8 | bytes[5]);
    pclsid->Data3 = uint16_t(bytes[6] << 8 | bytes[7]);
    std::memcpy(pclsid->Data4, bytes + 8, 8);
    return S_OK;
}

void* CoTaskMemAlloc(size_t nBytes) {
    // malloc(0) may return null, so at least one byte is requested; a null result then means only
    // that memory ran out.
    return std::malloc(nBytes != 0 ? nBytes : 1);
}

void CoTaskMemFree(void* p) {
    std::free(p);
}

// Overwrites the target without freeing what it held, so pass a fresh record or one already
// emptied by FreeMediaType. Both pointers must be non-null.
HRESULT CopyMediaType(AM_MEDIA_TYPE* pTarget, const AM_MEDIA_TYPE* pSource) {
    *pTarget = *pSource;
    if (pSource->cbFormat != 0 && pSource->pbFormat != nullptr) {
        pTarget->pbFormat = static_cast<uint8_t*>(CoTaskMemAlloc(pSource->cbFormat));
        if (pTarget->pbFormat == nullptr) {
            pTarget->cbFormat = 0;
            return E_OUTOFMEMORY;
        }
        std::memcpy(pTarget->pbFormat, pSource->pbFormat, pSource->cbFormat);
    } else {
        // A size without a block, or a block without a size, is copied as no format at all, so the
        // two target fields agree.
        pTarget->cbFormat = 0;
        pTarget->pbFormat = nullptr;
    }
    // Both records now point to the same object, and FreeMediaType releases it once for each
    // record.
    if (pTarget->pUnk != nullptr) {
        pTarget->pUnk->AddRef();
    }
    return S_OK;
}

// Frees the contents but not the record itself. The fields are cleared as they are freed, so a
// second call on the same record does nothing.
void FreeMediaType(AM_MEDIA_TYPE& mt) {
    if (mt.pbFormat != nullptr) {
        CoTaskMemFree(mt.pbFormat);
        mt.pbFormat = nullptr;
    }
    mt.cbFormat = 0;
    if (mt.pUnk != nullptr) {
        mt.pUnk->Release();
        mt.pUnk = nullptr;
    }
}

AM_MEDIA_TYPE* CreateMediaType(const AM_MEDIA_TYPE* pSource) {
    auto* pmt = static_cast<AM_MEDIA_TYPE*>(CoTaskMemAlloc(sizeof(AM_MEDIA_TYPE)));
    if (pmt == nullptr) {
        return nullptr;
    }
    if (FAILED(CopyMediaType(pmt, pSource))) {
        FreeMediaType(*pmt);
        CoTaskMemFree(pmt);
        return nullptr;
    }
    return pmt;
}

// Takes null, and otherwise expects a record allocated with CoTaskMemAlloc, since the record
// itself is freed too. For a record on the stack or inside another object use FreeMediaType.
void DeleteMediaType(AM_MEDIA_TYPE* pmt) {
    if (pmt != nullptr) {
        FreeMediaType(*pmt);
        CoTaskMemFree(pmt);
    }
}

HRESULT CoInitialize(void*) {
    return S_OK;
}

void CoUninitialize() {}

namespace {

// The list holds at most one entry for a class, and its factory is non-null, because setting null
// removes the entry.
struct FactoryEntry {
    GUID clsid;
    PFN_GRAPH_CLASS_FACTORY pfnFactory;
};

// Created on first use and never deleted, so the mutex, like the list below, stays usable while
// other statics are being constructed or destroyed.
std::mutex& FactoryMutex() {
    static auto* mutex = new std::mutex();
    return *mutex;
}

std::vector<FactoryEntry>& Replacements() {
    static auto* entries = new std::vector<FactoryEntry>();
    return *entries;
}

template <class T>
HRESULT CreateAndQuery(T* pObject, REFIID riid, void** ppv) {
    if (pObject == nullptr) {
        return E_OUTOFMEMORY;
    }
    const HRESULT hr = pObject->QueryInterface(riid, ppv);
    // Drops the reference the object was created with. After a successful query the caller's
    // interface pointer holds its own reference; after a failed one this release lets the object
    // go.
    pObject->Release();
    return hr;
}

}  // namespace

// Passing the returned value back in restores the earlier state: an older factory is put back,
// while null removes the entry and so brings back the built-in class.
PFN_GRAPH_CLASS_FACTORY mglSetGraphClassFactory(REFCLSID rclsid, PFN_GRAPH_CLASS_FACTORY pfn) {
    std::lock_guard<std::mutex> lock(FactoryMutex());
    auto& entries = Replacements();
    for (auto it = entries.begin(); it != entries.end(); ++it) {
        if (it->clsid == rclsid) {
            // Read before the erase, which invalidates the iterator; the function returns without
            // advancing it.
            PFN_GRAPH_CLASS_FACTORY previous = it->pfnFactory;
            if (pfn == nullptr) {
                entries.erase(it);
            } else {
                it->pfnFactory = pfn;
            }
            return previous;
        }
    }
    if (pfn != nullptr) {
        entries.push_back({rclsid, pfn});
    }
    return nullptr;
}

// The caller's pointer is cleared before any other check, so it is null when aggregation is
// refused or the class is unknown.
HRESULT CoCreateInstance(REFCLSID rclsid, IUnknown* pOuter, uint32_t, REFIID riid, void** ppv) {
    if (ppv == nullptr) {
        return E_POINTER;
    }
    *ppv = nullptr;
    if (pOuter != nullptr) {
        return E_NOINTERFACE;  // no aggregation
    }
    PFN_GRAPH_CLASS_FACTORY pfn = nullptr;
    {
        // The lock covers only the lookup. The factory runs after it is released, so it can itself
        // call CoCreateInstance or mglSetGraphClassFactory without deadlocking on this
        // non-recursive mutex.
        std::lock_guard<std::mutex> lock(FactoryMutex());
        for (const FactoryEntry& e : Replacements()) {
            if (e.clsid == rclsid) {
                pfn = e.pfnFactory;
            }
        }
    }
    // Replacements are asked before the built-in classes, so a factory can also supply a class the
    // table lacks. Its result is final: a failure does not fall back to the built-in class.
    if (pfn != nullptr) {
        return pfn(riid, ppv);
    }
    if (rclsid == CLSID_FilterGraph) {
        return CreateAndQuery(static_cast<IGraphBuilder*>(new MGLFilterGraph()), riid, ppv);
    }
    if (rclsid == CLSID_MemoryAllocator) {
        return CreateAndQuery(static_cast<IMemAllocator*>(new MGLMemAllocator()), riid, ppv);
    }
    if (rclsid == CLSID_SystemClock) {
        return CreateAndQuery(static_cast<IReferenceClock*>(new MGLSystemClock()), riid, ppv);
    }
    return REGDB_E_CLASSNOTREG;
}

}  // namespace MirelGL
