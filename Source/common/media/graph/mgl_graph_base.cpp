/*
 * Implements the building blocks of a DirectShow-style filter graph: pooled samples, a steady
 * clock, list enumerators, and base classes for pins and filters. When two pins connect, the
 * output end settles a media type and then an allocator with the input end. Pausing a stopped
 * filter commits that allocator, after which data flows through GetDeliveryBuffer, Deliver and the
 * peer's Receive. A sample's last Release puts it back in its pool instead of destroying it. Pins
 * have no reference count of their own and forward to their filter, which owns and deletes them.
 */
#include "common/media/graph/mgl_graph_base.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <chrono>
#include <cstdlib>

namespace MirelGL {

// ---------------------------------------------------------------- samples

MGLMediaSample::MGLMediaSample(MGLMemAllocator* pAllocator, uint8_t* pBuffer, LONG nSize)
    : m_pAllocator(pAllocator), m_pBuffer(pBuffer), m_nSize(nSize) {}

MGLMediaSample::~MGLMediaSample() {
    DeleteMediaType(m_pMediaType);
}

// Clears what the previous user left behind, so that no old timestamp, flag or format change leaks
// into the next use. The count is set to one outright because GetBuffer hands the sample out
// already referenced. Call it only on a sample taken off the free list, as it overrides existing
// references.
void MGLMediaSample::ResetForUse() {
    m_nActual = 0;
    m_bTimeValid = m_bStopValid = m_bSync = m_bPreroll = m_bDiscontinuity = false;
    m_bMediaTimeValid = false;
    DeleteMediaType(m_pMediaType);
    m_pMediaType = nullptr;
    m_nRef = 1;
}

HRESULT MGLMediaSample::QueryInterface(REFIID riid, void** ppv) {
    if (ppv == nullptr) {
        return E_POINTER;
    }
    if (riid == IID_IUnknown || riid == IID_IMediaSample || riid == IID_IMediaSample2) {
        *ppv = static_cast<IMediaSample2*>(this);
        AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

ULONG MGLMediaSample::AddRef() {
    return ++m_nRef;
}

// The result is kept in a local because ReleaseBuffer may delete this sample, when the allocator
// is decommitted and this was the last buffer out. No member may be touched after that call.
ULONG MGLMediaSample::Release() {
    const ULONG n = --m_nRef;
    if (n == 0) {
        m_pAllocator->ReleaseBuffer(this);
    }
    return n;
}

HRESULT MGLMediaSample::GetPointer(uint8_t** ppBuffer) {
    if (ppBuffer == nullptr) {
        return E_POINTER;
    }
    *ppBuffer = m_pBuffer;
    return S_OK;
}

LONG MGLMediaSample::GetSize() {
    return m_nSize;
}

// A sample with a start but no stop still yields a usable range: the end is reported as start + 1
// with a success code that says the stop is missing. A start of 500 gives 500 to 501. Without a
// start nothing is written to the outputs.
HRESULT MGLMediaSample::GetTime(REFERENCE_TIME* pTimeStart, REFERENCE_TIME* pTimeEnd) {
    if (pTimeStart == nullptr || pTimeEnd == nullptr) {
        return E_POINTER;
    }
    if (!m_bTimeValid) {
        return VFW_E_SAMPLE_TIME_NOT_SET;
    }
    *pTimeStart = m_tStart;
    *pTimeEnd = m_bStopValid ? m_tEnd : m_tStart + 1;
    return m_bStopValid ? S_OK : HRESULT(0x00040270);  // VFW_S_NO_STOP_TIME
}

// A null start clears both times, even if an end is passed; a null end keeps the start and marks
// only the stop as unknown.
HRESULT MGLMediaSample::SetTime(REFERENCE_TIME* pTimeStart, REFERENCE_TIME* pTimeEnd) {
    if (pTimeStart == nullptr) {
        m_bTimeValid = m_bStopValid = false;
        return S_OK;
    }
    m_tStart = *pTimeStart;
    m_bTimeValid = true;
    m_bStopValid = pTimeEnd != nullptr;
    if (pTimeEnd != nullptr) {
        m_tEnd = *pTimeEnd;
    }
    return S_OK;
}

HRESULT MGLMediaSample::IsSyncPoint() {
    return m_bSync ? S_OK : S_FALSE;
}
HRESULT MGLMediaSample::SetSyncPoint(BOOL b) {
    m_bSync = b != 0;
    return S_OK;
}
HRESULT MGLMediaSample::IsPreroll() {
    return m_bPreroll ? S_OK : S_FALSE;
}
HRESULT MGLMediaSample::SetPreroll(BOOL b) {
    m_bPreroll = b != 0;
    return S_OK;
}
LONG MGLMediaSample::GetActualDataLength() {
    return m_nActual;
}
// Valid lengths run from 0 to m_nSize inclusive. With a 4096-byte buffer, 4096 is accepted, while
// 4097 is refused and the former length stays.
HRESULT MGLMediaSample::SetActualDataLength(LONG nLength) {
    if (nLength < 0 || nLength > m_nSize) {
        return VFW_E_BUFFER_OVERFLOW;
    }
    m_nActual = nLength;
    return S_OK;
}

// S_FALSE with a null pointer means that no type is attached to this sample. Otherwise the caller
// receives its own copy and must free it with DeleteMediaType.
HRESULT MGLMediaSample::GetMediaType(AM_MEDIA_TYPE** ppMediaType) {
    if (ppMediaType == nullptr) {
        return E_POINTER;
    }
    if (m_pMediaType == nullptr) {
        *ppMediaType = nullptr;
        return S_FALSE;
    }
    *ppMediaType = CreateMediaType(m_pMediaType);
    return *ppMediaType != nullptr ? S_OK : E_OUTOFMEMORY;
}

// Stores a private copy, so the caller keeps ownership of its argument. Null removes the attached
// type and counts as success.
HRESULT MGLMediaSample::SetMediaType(AM_MEDIA_TYPE* pMediaType) {
    DeleteMediaType(m_pMediaType);
    m_pMediaType = pMediaType != nullptr ? CreateMediaType(pMediaType) : nullptr;
    return pMediaType == nullptr || m_pMediaType != nullptr ? S_OK : E_OUTOFMEMORY;
}

HRESULT MGLMediaSample::IsDiscontinuity() {
    return m_bDiscontinuity ? S_OK : S_FALSE;
}
HRESULT MGLMediaSample::SetDiscontinuity(BOOL b) {
    m_bDiscontinuity = b != 0;
    return S_OK;
}

HRESULT MGLMediaSample::GetMediaTime(int64_t* pTimeStart, int64_t* pTimeEnd) {
    if (pTimeStart == nullptr || pTimeEnd == nullptr) {
        return E_POINTER;
    }
    if (!m_bMediaTimeValid) {
        return HRESULT(0x80040251);  // VFW_E_MEDIA_TIME_NOT_SET
    }
    *pTimeStart = m_nMediaStart;
    *pTimeEnd = m_nMediaEnd;
    return S_OK;
}

// Both ends are needed here, unlike in SetTime: if either pointer is null, the whole media time
// becomes invalid.
HRESULT MGLMediaSample::SetMediaTime(int64_t* pTimeStart, int64_t* pTimeEnd) {
    if (pTimeStart == nullptr || pTimeEnd == nullptr) {
        m_bMediaTimeValid = false;
        return S_OK;
    }
    m_nMediaStart = *pTimeStart;
    m_nMediaEnd = *pTimeEnd;
    m_bMediaTimeValid = true;
    return S_OK;
}

// Packs the separate members into one structure and copies at most cbProperties bytes, so a caller
// with a shorter structure gets just the leading fields. The media type and buffer pointers are
// lent: the caller neither frees them nor keeps them past its hold on the sample.
HRESULT MGLMediaSample::GetProperties(uint32_t cbProperties, uint8_t* pbProperties) {
    if (pbProperties == nullptr) {
        return E_POINTER;
    }
    AM_SAMPLE2_PROPERTIES p{};
    p.cbData = sizeof p;
    // Each validity flag has its own bit, and SetProperties reads the same bits back. A sync point
    // with start and stop times gives 0x1 + 0x10 + 0x100 = 0x111.
    p.dwSampleFlags = (m_bSync ? 1u : 0u) | (m_bPreroll ? 2u : 0u) | (m_bDiscontinuity ? 4u : 0u) |
                      (m_bTimeValid ? 0x10u : 0u) | (m_bStopValid ? 0x100u : 0u);
    p.lActual = m_nActual;
    p.tStart = m_tStart;
    p.tStop = m_tEnd;
    p.pMediaType = m_pMediaType;
    p.pbBuffer = m_pBuffer;
    p.cbBuffer = m_nSize;
    std::memcpy(pbProperties, &p, std::min<size_t>(cbProperties, sizeof p));
    return S_OK;
}

HRESULT MGLMediaSample::SetProperties(uint32_t cbProperties, const uint8_t* pbProperties) {
    if (pbProperties == nullptr) {
        return E_POINTER;
    }
    AM_SAMPLE2_PROPERTIES p{};
    std::memcpy(&p, pbProperties, std::min<size_t>(cbProperties, sizeof p));
    m_bSync = (p.dwSampleFlags & 1u) != 0;
    m_bPreroll = (p.dwSampleFlags & 2u) != 0;
    m_bDiscontinuity = (p.dwSampleFlags & 4u) != 0;
    m_bTimeValid = (p.dwSampleFlags & 0x10u) != 0;
    m_bStopValid = (p.dwSampleFlags & 0x100u) != 0;
    m_tStart = p.tStart;
    m_tEnd = p.tStop;
    // The length goes through SetActualDataLength so that it meets the same range check as a
    // direct call; its result becomes the result of the whole call.
    return SetActualDataLength(p.lActual);
}

// -------------------------------------------------------------- allocator

MGLMemAllocator::MGLMemAllocator() = default;

// Each sample handed out holds a reference on the allocator, so by the time the count reaches zero
// all of them are back and can be deleted.
MGLMemAllocator::~MGLMemAllocator() {
    std::lock_guard<std::mutex> lock(m_mutex);
    FreeBuffersLocked();
}

// The caller must hold m_mutex, and no sample may be in use. Samples and raw blocks are released
// separately because a sample's buffer pointer may lie inside its block, past the prefix and
// alignment gap, while m_memory keeps the addresses that malloc returned. The free list is emptied
// too, since its entries point to the deleted samples.
void MGLMemAllocator::FreeBuffersLocked() {
    for (MGLMediaSample* s : m_samples) {
        delete s;
    }
    for (uint8_t* p : m_memory) {
        std::free(p);
    }
    m_samples.clear();
    m_memory.clear();
    m_free.clear();
}

HRESULT MGLMemAllocator::QueryInterface(REFIID riid, void** ppv) {
    if (ppv == nullptr) {
        return E_POINTER;
    }
    if (riid == IID_IUnknown || riid == IID_IMemAllocator) {
        *ppv = static_cast<IMemAllocator*>(this);
        AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

ULONG MGLMemAllocator::AddRef() {
    return m_ref.AddRef();
}

ULONG MGLMemAllocator::Release() {
    const ULONG n = m_ref.Release();
    if (n == 0) {
        delete this;
    }
    return n;
}

// Sizes can change only while the pool is decommitted with no sample out. In that state Decommit
// or the last ReleaseBuffer has already freed the old buffers, so the next Commit builds new ones
// from these values.
HRESULT MGLMemAllocator::SetProperties(ALLOCATOR_PROPERTIES* pRequest,
                                       ALLOCATOR_PROPERTIES* pActual) {
    if (pRequest == nullptr || pActual == nullptr) {
        return E_POINTER;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_bCommitted) {
        return HRESULT(0x80040210);  // VFW_E_ALREADY_COMMITTED
    }
    if (m_nOutstanding != 0) {
        return HRESULT(0x80040225);  // VFW_E_BUFFERS_OUTSTANDING
    }
    if (pRequest->cBuffers <= 0 || pRequest->cbBuffer <= 0 || pRequest->cbAlign < 0 ||
        pRequest->cbPrefix < 0 || pRequest->cBuffers > kMaxBuffers ||
        pRequest->cbBuffer > kMaxBufferBytes || pRequest->cbPrefix > kMaxBufferBytes) {
        return E_INVALIDARG;
    }
    LONG align = pRequest->cbAlign == 0 ? 1 : pRequest->cbAlign;
    // A power of two shares no bits with the number below it: 16 & 15 is 0 and passes, while 12 &
    // 11 is 8 and is refused. Zero was turned into 1 above, which also passes.
    if ((align & (align - 1)) != 0) {
        return HRESULT(0x8004020E);  // VFW_E_BADALIGN
    }
    m_props = *pRequest;
    // Callers should size their data by pActual, as the buffer may exceed the request: 1000 bytes
    // at alignment 16 become (1000 + 15) / 16 * 16 = 1008.
    m_props.cbAlign = align;
    // The buffer grows to a whole number of alignment units.
    m_props.cbBuffer = (pRequest->cbBuffer + align - 1) / align * align;
    *pActual = m_props;
    return S_OK;
}

HRESULT MGLMemAllocator::GetProperties(ALLOCATOR_PROPERTIES* pProps) {
    if (pProps == nullptr) {
        return E_POINTER;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    *pProps = m_props;
    return S_OK;
}

HRESULT MGLMemAllocator::Commit() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_bCommitted) {
        return S_OK;
    }
    if (m_props.cBuffers <= 0 || m_props.cbBuffer <= 0) {
        return VFW_E_SIZENOTSET;
    }
    // The pool is still there if Decommit ran while samples were out and this Commit came before
    // the last one returned. Those buffers are then taken back into service instead of being
    // allocated again.
    if (m_samples.empty()) {
        for (LONG i = 0; i < m_props.cBuffers; ++i) {
            // The extra cbAlign bytes leave room to move the start up to an aligned address, a
            // shift of at most cbAlign - 1.
            const size_t bytes =
                size_t(m_props.cbBuffer) + size_t(m_props.cbPrefix) + size_t(m_props.cbAlign);
            auto* memory = static_cast<uint8_t*>(std::malloc(bytes));
            if (memory == nullptr) {
                FreeBuffersLocked();
                return E_OUTOFMEMORY;
            }
            m_memory.push_back(memory);
            // The prefix is skipped before rounding up, so at least cbPrefix bytes always lie in
            // front of the aligned buffer. For a block at 0x1008 with prefix 4 and alignment 16,
            // 0x100C rounds up to 0x1010, leaving 8 bytes before it.
            uintptr_t at = reinterpret_cast<uintptr_t>(memory) + uintptr_t(m_props.cbPrefix);
            at = (at + uintptr_t(m_props.cbAlign) - 1) / uintptr_t(m_props.cbAlign) *
                 uintptr_t(m_props.cbAlign);
            auto* sample =
                new MGLMediaSample(this, reinterpret_cast<uint8_t*>(at), m_props.cbBuffer);
            m_samples.push_back(sample);
            m_free.push_back(sample);
        }
    }
    m_bCommitted = true;
    return S_OK;
}

// The flag is cleared before the wake-up, so threads blocked in GetBuffer see it and leave with
// VFW_E_NOT_COMMITTED. Memory goes at once if no sample is out; otherwise the last ReleaseBuffer
// frees it.
HRESULT MGLMemAllocator::Decommit() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bCommitted = false;
    m_cvFree.notify_all();
    if (m_nOutstanding == 0) {
        FreeBuffersLocked();
    }
    return S_OK;
}

HRESULT MGLMemAllocator::GetBuffer(IMediaSample** ppBuffer, REFERENCE_TIME*, REFERENCE_TIME*,
                                   uint32_t dwFlags) {
    if (ppBuffer == nullptr) {
        return E_POINTER;
    }
    *ppBuffer = nullptr;
    std::unique_lock<std::mutex> lock(m_mutex);
    // Both conditions are tested again after each wake-up, because another thread may have taken
    // the buffer, the wait may have ended spuriously, or Decommit may have run. The committed test
    // comes first, so a decommitted pool hands out nothing even if it has free samples.
    for (;;) {
        if (!m_bCommitted) {
            return VFW_E_NOT_COMMITTED;
        }
        if (!m_free.empty()) {
            break;
        }
        if ((dwFlags & 2u) != 0) {       // AM_GBF_NOWAIT
            return HRESULT(0x80040235);  // VFW_E_TIMEOUT-like: none free
        }
        m_cvFree.wait(lock);
    }
    MGLMediaSample* sample = m_free.back();
    m_free.pop_back();
    ++m_nOutstanding;
    sample->ResetForUse();
    m_ref.AddRef();  // each sample out holds the allocator
    *ppBuffer = sample;
    return S_OK;
}

// Reached from the sample's final Release. Once the pool is decommitted, the last sample to return
// triggers the freeing that Decommit had to put off.
HRESULT MGLMemAllocator::ReleaseBuffer(IMediaSample* pBuffer) {
    if (pBuffer == nullptr) {
        return E_POINTER;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_free.push_back(static_cast<MGLMediaSample*>(pBuffer));
        --m_nOutstanding;
        if (!m_bCommitted && m_nOutstanding == 0) {
            FreeBuffersLocked();
        }
        m_cvFree.notify_one();
    }
    // Drops the reference that GetBuffer took for this sample. It must come after the lock's scope
    // ends, since it may delete the allocator and with it the mutex.
    Release();
    return S_OK;
}

// ------------------------------------------------------------------ clock

REFERENCE_TIME MGLSystemClock::Now() {
    using namespace std::chrono;
    // REFERENCE_TIME counts units of 100 ns, so one second of 1,000,000,000 ns becomes 10,000,000.
    // The steady clock never runs backwards, but its starting point is arbitrary: only differences
    // between readings mean anything.
    return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count() / 100;
}

HRESULT MGLSystemClock::QueryInterface(REFIID riid, void** ppv) {
    if (ppv == nullptr) {
        return E_POINTER;
    }
    if (riid == IID_IUnknown || riid == IID_IReferenceClock) {
        *ppv = static_cast<IReferenceClock*>(this);
        AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

ULONG MGLSystemClock::AddRef() {
    return m_ref.AddRef();
}

ULONG MGLSystemClock::Release() {
    const ULONG n = m_ref.Release();
    if (n == 0) {
        delete this;
    }
    return n;
}

HRESULT MGLSystemClock::GetTime(REFERENCE_TIME* pTime) {
    if (pTime == nullptr) {
        return E_POINTER;
    }
    *pTime = Now();
    return S_OK;
}

// The clock can only be read; timed notifications are not offered, so a caller has to do its own
// waiting.
HRESULT MGLSystemClock::AdviseTime(REFERENCE_TIME, REFERENCE_TIME, uintptr_t, uintptr_t*) {
    return E_NOTIMPL;
}
HRESULT MGLSystemClock::AdvisePeriodic(REFERENCE_TIME, REFERENCE_TIME, uintptr_t, uintptr_t*) {
    return E_NOTIMPL;
}
HRESULT MGLSystemClock::Unadvise(uintptr_t) {
    return E_NOTIMPL;
}

// ------------------------------------------------------------ enumerators

MGLEnumPinList::MGLEnumPinList(const std::vector<IPin*>& pins) : m_pins(pins) {
    // The enumerator works on its own copy of the list and holds a reference on each pin, so the
    // pins outlive later changes to the filter's list. The destructor gives these references back.
    for (IPin* p : m_pins) {
        p->AddRef();
    }
}

MGLEnumPinList::~MGLEnumPinList() {
    for (IPin* p : m_pins) {
        p->Release();
    }
}

HRESULT MGLEnumPinList::QueryInterface(REFIID riid, void** ppv) {
    if (ppv == nullptr) {
        return E_POINTER;
    }
    if (riid == IID_IUnknown || riid == IID_IEnumPins) {
        *ppv = static_cast<IEnumPins*>(this);
        AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}
ULONG MGLEnumPinList::AddRef() {
    return m_ref.AddRef();
}
ULONG MGLEnumPinList::Release() {
    const ULONG n = m_ref.Release();
    if (n == 0) {
        delete this;
    }
    return n;
}

// Each returned pin carries a reference that the caller must release. S_OK means the full number
// was delivered: asking for 3 with 2 left returns S_FALSE and a count of 2. The count pointer may
// be left out only when at most one pin is requested, as the result code then tells enough.
HRESULT MGLEnumPinList::Next(ULONG cPins, IPin** ppPins, ULONG* pcFetched) {
    if (ppPins == nullptr) {
        return E_POINTER;
    }
    if (pcFetched == nullptr && cPins > 1) {
        return E_INVALIDARG;
    }
    ULONG n = 0;
    while (n < cPins && m_nPosition < m_pins.size()) {
        ppPins[n] = m_pins[m_nPosition++];
        ppPins[n]->AddRef();
        ++n;
    }
    if (pcFetched != nullptr) {
        *pcFetched = n;
    }
    return n == cPins ? S_OK : S_FALSE;
}

// The position may move past the end, which Next treats as exhausted. With 3 pins and position 2,
// Skip(1) reaches 3 and returns S_OK, while Skip(2) reaches 4 and returns S_FALSE.
HRESULT MGLEnumPinList::Skip(ULONG cPins) {
    m_nPosition += cPins;
    return m_nPosition > m_pins.size() ? S_FALSE : S_OK;
}
HRESULT MGLEnumPinList::Reset() {
    m_nPosition = 0;
    return S_OK;
}
// The copy starts at the same position but then moves independently, with its own references on
// the pins.
HRESULT MGLEnumPinList::Clone(IEnumPins** ppEnum) {
    if (ppEnum == nullptr) {
        return E_POINTER;
    }
    auto* e = new MGLEnumPinList(m_pins);
    e->m_nPosition = m_nPosition;
    *ppEnum = e;
    return S_OK;
}

// Makes deep copies, so the caller remains free to release its own types afterwards. A type whose
// copy fails is left out of the list.
MGLEnumTypeList::MGLEnumTypeList(const std::vector<AM_MEDIA_TYPE>& types) {
    for (const AM_MEDIA_TYPE& t : types) {
        AM_MEDIA_TYPE copy;
        if (SUCCEEDED(CopyMediaType(&copy, &t))) {
            m_types.push_back(copy);
        }
    }
}

MGLEnumTypeList::~MGLEnumTypeList() {
    for (AM_MEDIA_TYPE& t : m_types) {
        FreeMediaType(t);
    }
}

HRESULT MGLEnumTypeList::QueryInterface(REFIID riid, void** ppv) {
    if (ppv == nullptr) {
        return E_POINTER;
    }
    if (riid == IID_IUnknown || riid == IID_IEnumMediaTypes) {
        *ppv = static_cast<IEnumMediaTypes*>(this);
        AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}
ULONG MGLEnumTypeList::AddRef() {
    return m_ref.AddRef();
}
ULONG MGLEnumTypeList::Release() {
    const ULONG n = m_ref.Release();
    if (n == 0) {
        delete this;
    }
    return n;
}

// Every entry returned is a separate allocation that the caller frees with DeleteMediaType. If a
// copy fails, the loop stops early, and the count covers just the entries before it.
HRESULT MGLEnumTypeList::Next(ULONG cTypes, AM_MEDIA_TYPE** ppTypes, ULONG* pcFetched) {
    if (ppTypes == nullptr) {
        return E_POINTER;
    }
    if (pcFetched == nullptr && cTypes > 1) {
        return E_INVALIDARG;
    }
    ULONG n = 0;
    while (n < cTypes && m_nPosition < m_types.size()) {
        ppTypes[n] = CreateMediaType(&m_types[m_nPosition++]);
        if (ppTypes[n] == nullptr) {
            break;
        }
        ++n;
    }
    if (pcFetched != nullptr) {
        *pcFetched = n;
    }
    return n == cTypes ? S_OK : S_FALSE;
}

HRESULT MGLEnumTypeList::Skip(ULONG cTypes) {
    m_nPosition += cTypes;
    return m_nPosition > m_types.size() ? S_FALSE : S_OK;
}
HRESULT MGLEnumTypeList::Reset() {
    m_nPosition = 0;
    return S_OK;
}
HRESULT MGLEnumTypeList::Clone(IEnumMediaTypes** ppEnum) {
    if (ppEnum == nullptr) {
        return E_POINTER;
    }
    auto* e = new MGLEnumTypeList(m_types);
    e->m_nPosition = m_nPosition;
    *ppEnum = e;
    return S_OK;
}

// ------------------------------------------------------------------- pins

namespace {

// Cuts the name to fit and always terminates it, so nCapacity must be at least 1. A five-character
// name with capacity 4 yields three characters and the terminator.
void CopyName(char16_t* pTarget, size_t nCapacity, const std::u16string& name) {
    const size_t n = std::min(name.size(), nCapacity - 1);
    std::copy(name.begin(), name.begin() + ptrdiff_t(n), pTarget);
    pTarget[n] = 0;
}

// A type is partial if its major type or format is open. An open subtype alone does not make it
// partial, so Connect tries such a type as given.
bool IsPartial(const AM_MEDIA_TYPE* pmt) {
    return pmt == nullptr || pmt->majortype == GUID_NULL || pmt->formattype == GUID_NULL;
}

}  // namespace

MGLPinBase::MGLPinBase(MGLFilterBase* pFilter, const char16_t* pszName, PIN_DIRECTION dir)
    : m_pFilter(pFilter), m_strName(pszName), m_dir(dir) {}

MGLPinBase::~MGLPinBase() {
    ClearConnection();
}

// IMemInputPin is offered by input pins alone. CompleteConnect on the peer relies on this query to
// find out whether samples can be delivered here.
HRESULT MGLPinBase::QueryInterface(REFIID riid, void** ppv) {
    if (ppv == nullptr) {
        return E_POINTER;
    }
    if (riid == IID_IUnknown || riid == IID_IPin) {
        *ppv = static_cast<IPin*>(this);
    } else if (riid == IID_IMemInputPin && m_dir == PINDIR_INPUT) {
        *ppv = static_cast<IMemInputPin*>(this);
    } else {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
}

// Counting on the filter means that a reference to any pin keeps the whole filter alive, and that
// a pin is never deleted by its own Release.
ULONG MGLPinBase::AddRef() {
    return m_pFilter->AddRef();
}

ULONG MGLPinBase::Release() {
    return m_pFilter->Release();
}

// Returns the pin to its unconnected state and can be called repeatedly, since each pointer is
// nulled once released. Decommit precedes the allocator's Release so that the pool stops handing
// out buffers even if others still hold it. The recursive mutex matters here, as Connect,
// ReceiveConnection and Disconnect already hold it when they call in.
void MGLPinBase::ClearConnection() {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (m_pAllocator != nullptr) {
        m_pAllocator->Decommit();
        m_pAllocator->Release();
        m_pAllocator = nullptr;
    }
    if (m_pInputPin != nullptr) {
        m_pInputPin->Release();
        m_pInputPin = nullptr;
    }
    if (m_pConnected != nullptr) {
        m_pConnected->Release();
        m_pConnected = nullptr;
    }
    FreeMediaType(m_mt);
    m_mt = AM_MEDIA_TYPE{};
}

// Tries one concrete type, with m_mutex held by Connect. The order is fixed: our own check, the
// peer's ReceiveConnection, then CompleteConnect for the allocator. On failure this end is fully
// reset, which lets Connect go on to the next type.
HRESULT MGLPinBase::AttemptConnection(IPin* pReceivePin, const AM_MEDIA_TYPE* pmt) {
    HRESULT hr = CheckMediaType(pmt);
    if (FAILED(hr)) {
        return hr;
    }
    // Two connected pins hold references on each other, so both ends must be disconnected before
    // either filter can go away.
    m_pConnected = pReceivePin;
    m_pConnected->AddRef();
    hr = CopyMediaType(&m_mt, pmt);
    if (SUCCEEDED(hr)) {
        hr = pReceivePin->ReceiveConnection(this, pmt);
    }
    if (SUCCEEDED(hr)) {
        hr = CompleteConnect(pReceivePin);
        if (FAILED(hr)) {
            // The peer had already accepted, so it has to be told; otherwise it would stay
            // connected to a pin that has dropped it and refuse the next attempt.
            pReceivePin->Disconnect();
        }
    }
    if (FAILED(hr)) {
        BreakConnect();
        ClearConnection();
    }
    return hr;
}

// Must be called on the output pin while its filter is stopped. A complete type is tried alone,
// with no fallback; a null or partial type acts as a filter over the types that GetMediaType
// lists.
HRESULT MGLPinBase::Connect(IPin* pReceivePin, const AM_MEDIA_TYPE* pmt) {
    if (pReceivePin == nullptr) {
        return E_POINTER;
    }
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (m_dir != PINDIR_OUTPUT) {
        return VFW_E_INVALID_DIRECTION;
    }
    if (m_pConnected != nullptr) {
        return VFW_E_ALREADY_CONNECTED;
    }
    if (m_pFilter->GetFilterState() != State_Stopped) {
        return VFW_E_NOT_STOPPED;
    }
    PIN_DIRECTION dir;
    if (FAILED(pReceivePin->QueryDirection(&dir)) || dir != PINDIR_INPUT) {
        return VFW_E_INVALID_DIRECTION;
    }
    if (!IsPartial(pmt)) {
        return AttemptConnection(pReceivePin, pmt);
    }
    // Our own types first (the receiving pin's seldom matter here).
    HRESULT hrKept = VFW_E_NO_ACCEPTABLE_TYPES;
    for (int i = 0;; ++i) {
        AM_MEDIA_TYPE mt{};
        if (GetMediaType(i, &mt) != S_OK) {
            break;
        }
        // An open field in the partial type matches anything. With the major type set and the
        // subtype open, each of our types of that major type is attempted.
        const bool bSkip =
            pmt != nullptr && ((pmt->majortype != GUID_NULL && pmt->majortype != mt.majortype) ||
                               (pmt->subtype != GUID_NULL && pmt->subtype != mt.subtype));
        HRESULT hr = bSkip ? VFW_E_NO_ACCEPTABLE_TYPES : AttemptConnection(pReceivePin, &mt);
        FreeMediaType(mt);
        if (SUCCEEDED(hr)) {
            return S_OK;
        }
        // The four codes listed here just say that a type did not suit. Any other error tells the
        // caller more, so the latest one is kept: failures of E_FAIL, VFW_E_NOT_STOPPED and
        // VFW_E_TYPE_NOT_ACCEPTED in turn make the call return VFW_E_NOT_STOPPED.
        if (hr != E_FAIL && hr != E_INVALIDARG && hr != VFW_E_TYPE_NOT_ACCEPTED &&
            hr != VFW_E_NO_ACCEPTABLE_TYPES) {
            hrKept = hr;
        }
    }
    return hrKept;
}

// The input half of the handshake, called from the peer's AttemptConnection. If it fails after
// storing the peer, it undoes its own state, so the caller need not call Disconnect on it.
HRESULT MGLPinBase::ReceiveConnection(IPin* pConnector, const AM_MEDIA_TYPE* pmt) {
    if (pConnector == nullptr || pmt == nullptr) {
        return E_POINTER;
    }
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (m_dir != PINDIR_INPUT) {
        return VFW_E_INVALID_DIRECTION;
    }
    if (m_pConnected != nullptr) {
        return VFW_E_ALREADY_CONNECTED;
    }
    if (m_pFilter->GetFilterState() != State_Stopped) {
        return VFW_E_NOT_STOPPED;
    }
    HRESULT hr = CheckMediaType(pmt);
    if (FAILED(hr)) {
        return VFW_E_TYPE_NOT_ACCEPTED;
    }
    m_pConnected = pConnector;
    m_pConnected->AddRef();
    hr = CopyMediaType(&m_mt, pmt);
    if (SUCCEEDED(hr)) {
        hr = CompleteConnect(pConnector);
    }
    if (FAILED(hr)) {
        BreakConnect();
        ClearConnection();
    }
    return hr;
}

// Undoes this end only; the peer keeps its state until its own Disconnect is called. S_FALSE
// reports that there was nothing to undo.
HRESULT MGLPinBase::Disconnect() {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (m_pFilter->GetFilterState() != State_Stopped) {
        return VFW_E_NOT_STOPPED;
    }
    if (m_pConnected == nullptr) {
        return S_FALSE;
    }
    BreakConnect();
    ClearConnection();
    return S_OK;
}

HRESULT MGLPinBase::ConnectedTo(IPin** pPin) {
    if (pPin == nullptr) {
        return E_POINTER;
    }
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    *pPin = m_pConnected;
    if (m_pConnected == nullptr) {
        return VFW_E_NOT_CONNECTED;
    }
    m_pConnected->AddRef();
    return S_OK;
}

// The caller gets its own copy and frees it with FreeMediaType. An unconnected pin writes an empty
// type, so freeing the result is harmless in that case too.
HRESULT MGLPinBase::ConnectionMediaType(AM_MEDIA_TYPE* pmt) {
    if (pmt == nullptr) {
        return E_POINTER;
    }
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (m_pConnected == nullptr) {
        *pmt = AM_MEDIA_TYPE{};
        return VFW_E_NOT_CONNECTED;
    }
    return CopyMediaType(pmt, &m_mt);
}

HRESULT MGLPinBase::QueryPinInfo(PIN_INFO* pInfo) {
    if (pInfo == nullptr) {
        return E_POINTER;
    }
    // The filter pointer goes out with a reference that the caller has to release.
    pInfo->pFilter = m_pFilter;
    m_pFilter->AddRef();
    pInfo->dir = m_dir;
    CopyName(pInfo->achName, MAX_PIN_NAME, m_strName);
    return S_OK;
}

HRESULT MGLPinBase::QueryDirection(PIN_DIRECTION* pPinDir) {
    if (pPinDir == nullptr) {
        return E_POINTER;
    }
    *pPinDir = m_dir;
    return S_OK;
}

// The id is simply the pin's name, which is what FindPin compares against. The caller frees the
// string with CoTaskMemFree; a five-character name takes six char16_t units with its terminator.
HRESULT MGLPinBase::QueryId(char16_t** Id) {
    if (Id == nullptr) {
        return E_POINTER;
    }
    *Id = static_cast<char16_t*>(CoTaskMemAlloc((m_strName.size() + 1) * sizeof(char16_t)));
    if (*Id == nullptr) {
        return E_OUTOFMEMORY;
    }
    CopyName(*Id, m_strName.size() + 1, m_strName);
    return S_OK;
}

HRESULT MGLPinBase::QueryAccept(const AM_MEDIA_TYPE* pmt) {
    if (pmt == nullptr) {
        return E_POINTER;
    }
    return SUCCEEDED(CheckMediaType(pmt)) ? S_OK : S_FALSE;
}

// Asks GetMediaType for index 0, 1, 2 and so on until it returns anything but S_OK, so an override
// must end its list that way or this loop never stops. The enumerator copies the types, hence the
// local ones are freed below.
HRESULT MGLPinBase::EnumMediaTypes(IEnumMediaTypes** ppEnum) {
    if (ppEnum == nullptr) {
        return E_POINTER;
    }
    std::vector<AM_MEDIA_TYPE> types;
    for (int i = 0;; ++i) {
        AM_MEDIA_TYPE mt{};
        if (GetMediaType(i, &mt) != S_OK) {
            break;
        }
        types.push_back(mt);
    }
    *ppEnum = new MGLEnumTypeList(types);
    for (AM_MEDIA_TYPE& mt : types) {
        FreeMediaType(mt);
    }
    return S_OK;
}

HRESULT MGLPinBase::QueryInternalConnections(IPin**, ULONG*) {
    return E_NOTIMPL;
}

HRESULT MGLPinBase::EndOfStream() {
    return m_dir == PINDIR_INPUT ? S_OK : E_UNEXPECTED;
}

// The base version merely sets a flag on an input pin and passes nothing on; forwarding to later
// pins takes a separate DeliverBeginFlush on the output pin.
HRESULT MGLPinBase::BeginFlush() {
    if (m_dir != PINDIR_INPUT) {
        return E_UNEXPECTED;
    }
    m_bFlushing = true;
    return S_OK;
}

HRESULT MGLPinBase::EndFlush() {
    if (m_dir != PINDIR_INPUT) {
        return E_UNEXPECTED;
    }
    m_bFlushing = false;
    return S_OK;
}

HRESULT MGLPinBase::NewSegment(REFERENCE_TIME, REFERENCE_TIME, double) {
    return m_dir == PINDIR_INPUT ? S_OK : E_UNEXPECTED;
}

// The base pin proposes no types, so unless this is overridden, Connect succeeds only with a
// complete type from the caller.
HRESULT MGLPinBase::GetMediaType(int, AM_MEDIA_TYPE*) {
    return S_FALSE;
}

// An override for an output pin should still call this one, as it alone sets m_pAllocator and
// m_pInputPin, on which GetDeliveryBuffer and Deliver depend.
HRESULT MGLPinBase::CompleteConnect(IPin* pReceivePin) {
    if (m_dir != PINDIR_OUTPUT) {
        return S_OK;
    }
    // Output pins agree on an allocator with the input pin.
    IMemInputPin* pInput = nullptr;
    if (FAILED(pReceivePin->QueryInterface(IID_IMemInputPin, reinterpret_cast<void**>(&pInput)))) {
        return S_OK;  // a pull-mode or other consumer: nothing to deliver to
    }
    ALLOCATOR_PROPERTIES props{0, 0, 0, 0};
    // The result is ignored on purpose-neutral grounds: a peer without wishes, such as the base
    // pin with E_NOTIMPL, leaves the zeros in place and DecideBufferSize fills them in.
    pInput->GetAllocatorRequirements(&props);
    IMemAllocator* pAllocator = nullptr;
    HRESULT hr = pInput->GetAllocator(&pAllocator);
    if (FAILED(hr)) {
        pAllocator = new MGLMemAllocator();
    }
    // The sizes must be set before NotifyAllocator, so that the peer is told of an allocator whose
    // properties are already settled.
    hr = DecideBufferSize(&props);
    ALLOCATOR_PROPERTIES actual{};
    if (SUCCEEDED(hr)) {
        hr = pAllocator->SetProperties(&props, &actual);
    }
    if (SUCCEEDED(hr)) {
        hr = pInput->NotifyAllocator(pAllocator, 0);
    }
    if (FAILED(hr)) {
        pAllocator->Release();
        pInput->Release();
        return hr;
    }
    // Both references obtained above pass to the members here, and ClearConnection releases them
    // later.
    m_pAllocator = pAllocator;
    m_pInputPin = pInput;
    return S_OK;
}

// Supplies defaults only where the peer asked for nothing: zeros become 4 buffers of 65536 bytes,
// while a request for 2 buffers of 1000 bytes stays as it is.
HRESULT MGLPinBase::DecideBufferSize(ALLOCATOR_PROPERTIES* pProps) {
    if (pProps->cBuffers <= 0) {
        pProps->cBuffers = 4;
    }
    if (pProps->cbBuffer <= 0) {
        pProps->cbBuffer = 65536;
    }
    return S_OK;
}

void MGLPinBase::CommitAllocator(bool bCommit) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (m_pAllocator != nullptr) {
        if (bCommit) {
            m_pAllocator->Commit();
        } else {
            m_pAllocator->Decommit();
        }
    }
}

// May block until a sample comes back. The wait happens without m_mutex held, so
// CommitAllocator(false) can still get in and wake it.
HRESULT MGLPinBase::GetDeliveryBuffer(IMediaSample** ppSample) {
    IMemAllocator* pAllocator = m_pAllocator;
    if (pAllocator == nullptr) {
        return VFW_E_NO_ALLOCATOR;
    }
    return pAllocator->GetBuffer(ppSample, nullptr, nullptr, 0);
}

HRESULT MGLPinBase::Deliver(IMediaSample* pSample) {
    return m_pInputPin != nullptr ? m_pInputPin->Receive(pSample) : VFW_E_NOT_CONNECTED;
}

// Stream events go through m_pConnected, the peer's IPin, not through m_pInputPin. They therefore
// also reach a peer that has no IMemInputPin, for which Deliver returns VFW_E_NOT_CONNECTED.
HRESULT MGLPinBase::DeliverEndOfStream() {
    return m_pConnected != nullptr ? m_pConnected->EndOfStream() : VFW_E_NOT_CONNECTED;
}

HRESULT MGLPinBase::DeliverBeginFlush() {
    return m_pConnected != nullptr ? m_pConnected->BeginFlush() : VFW_E_NOT_CONNECTED;
}

HRESULT MGLPinBase::DeliverEndFlush() {
    return m_pConnected != nullptr ? m_pConnected->EndFlush() : VFW_E_NOT_CONNECTED;
}

HRESULT MGLPinBase::DeliverNewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) {
    return m_pConnected != nullptr ? m_pConnected->NewSegment(tStart, tStop, dRate)
                                   : VFW_E_NOT_CONNECTED;
}

// Each call creates a new allocator and passes its reference to the caller; the pin itself keeps
// none.
HRESULT MGLPinBase::GetAllocator(IMemAllocator** ppAllocator) {
    if (ppAllocator == nullptr) {
        return E_POINTER;
    }
    *ppAllocator = new MGLMemAllocator();
    return S_OK;
}

HRESULT MGLPinBase::NotifyAllocator(IMemAllocator* pAllocator, BOOL) {
    if (pAllocator == nullptr) {
        return E_POINTER;
    }
    return S_OK;
}

HRESULT MGLPinBase::GetAllocatorRequirements(ALLOCATOR_PROPERTIES*) {
    return E_NOTIMPL;
}

HRESULT MGLPinBase::Receive(IMediaSample*) {
    return S_OK;
}

// Stops at the first result other than S_OK, so S_FALSE ends the batch as well. If the third of
// five samples returns S_FALSE, nProcessed is 2 and the call returns S_FALSE.
HRESULT MGLPinBase::ReceiveMultiple(IMediaSample** pSamples, LONG nSamples, LONG* nProcessed) {
    if (pSamples == nullptr || nProcessed == nullptr) {
        return E_POINTER;
    }
    *nProcessed = 0;
    HRESULT hr = S_OK;
    while (*nProcessed < nSamples) {
        hr = Receive(pSamples[*nProcessed]);
        if (hr != S_OK) {
            break;
        }
        ++*nProcessed;
    }
    return hr;
}

HRESULT MGLPinBase::ReceiveCanBlock() {
    return S_OK;
}

// ---------------------------------------------------------------- filters

MGLFilterBase::MGLFilterBase(const CLSID& clsid, const char16_t* pszName)
    : m_clsid(clsid), m_strName(pszName != nullptr ? pszName : u"") {}

// The filter owns its pins, and deleting them also drops any connection they still hold.
MGLFilterBase::~MGLFilterBase() {
    for (MGLPinBase* p : m_pins) {
        delete p;
    }
    if (m_pClock != nullptr) {
        m_pClock->Release();
    }
}

HRESULT MGLFilterBase::QueryInterface(REFIID riid, void** ppv) {
    if (ppv == nullptr) {
        return E_POINTER;
    }
    if (riid == IID_IUnknown || riid == IID_IPersist || riid == IID_IMediaFilter ||
        riid == IID_IBaseFilter) {
        *ppv = static_cast<IBaseFilter*>(this);
        AddRef();
        return S_OK;
    }
    return QueryExtraInterface(riid, ppv);
}

// The hook for derived filters with further interfaces. An override must set ppv and take the
// reference itself, because QueryInterface returns its result unchanged.
HRESULT MGLFilterBase::QueryExtraInterface(REFIID, void** ppv) {
    *ppv = nullptr;
    return E_NOINTERFACE;
}

ULONG MGLFilterBase::AddRef() {
    return m_ref.AddRef();
}

ULONG MGLFilterBase::Release() {
    const ULONG n = m_ref.Release();
    if (n == 0) {
        delete this;
    }
    return n;
}

HRESULT MGLFilterBase::GetClassID(CLSID* pClassID) {
    if (pClassID == nullptr) {
        return E_POINTER;
    }
    *pClassID = m_clsid;
    return S_OK;
}

// Does its work only when leaving the paused or running state, so repeated calls do not run OnStop
// again. Decommitting the output pins' allocators ends any wait for a buffer.
HRESULT MGLFilterBase::Stop() {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    HRESULT hr = S_OK;
    if (m_state != State_Stopped) {
        hr = OnStop();
        for (MGLPinBase* p : m_pins) {
            if (p->GetDirection() == PINDIR_OUTPUT) {
                p->CommitAllocator(false);
            }
        }
    }
    m_state = State_Stopped;
    return hr;
}

HRESULT MGLFilterBase::Pause() {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    if (m_state == State_Stopped) {
        // Allocators are committed before OnPause, so a source that begins producing there can
        // already get buffers. Going from running to paused skips this step, as they are still
        // committed.
        for (MGLPinBase* p : m_pins) {
            if (p->GetDirection() == PINDIR_OUTPUT) {
                p->CommitAllocator(true);
            }
        }
    }
    HRESULT hr = OnPause();
    m_state = State_Paused;
    return hr;
}

HRESULT MGLFilterBase::Run(REFERENCE_TIME tStart) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    // A stopped filter passes through Pause first, so the allocators are committed and OnPause has
    // run before OnRun. Pause takes m_lock again, which works because the mutex is recursive.
    if (m_state == State_Stopped) {
        Pause();
    }
    // Stored ahead of OnRun, so code started by that hook already finds the new start time.
    m_tStart = tStart;
    HRESULT hr = OnRun(tStart);
    m_state = State_Running;
    return hr;
}

HRESULT MGLFilterBase::GetState(uint32_t, FILTER_STATE* State) {
    if (State == nullptr) {
        return E_POINTER;
    }
    *State = m_state;
    return S_OK;
}

HRESULT MGLFilterBase::SetSyncSource(IReferenceClock* pClock) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    // The new clock is referenced before the old one is released. In the opposite order, passing
    // the clock already held could destroy it if ours were the last reference.
    if (pClock != nullptr) {
        pClock->AddRef();
    }
    if (m_pClock != nullptr) {
        m_pClock->Release();
    }
    m_pClock = pClock;
    return S_OK;
}

HRESULT MGLFilterBase::GetSyncSource(IReferenceClock** pClock) {
    if (pClock == nullptr) {
        return E_POINTER;
    }
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    *pClock = m_pClock;
    if (m_pClock != nullptr) {
        m_pClock->AddRef();
    }
    return S_OK;
}

// Returns -1 when no clock is set, so callers must test for that before calculating with the
// result. The reference from GetSyncSource keeps the clock alive during the read, even if
// SetSyncSource replaces it meanwhile.
REFERENCE_TIME MGLFilterBase::ClockTime() {
    IReferenceClock* pClock = nullptr;
    GetSyncSource(&pClock);
    if (pClock == nullptr) {
        return -1;
    }
    REFERENCE_TIME t = -1;
    pClock->GetTime(&t);
    pClock->Release();
    return t;
}

HRESULT MGLFilterBase::EnumPins(IEnumPins** ppEnum) {
    if (ppEnum == nullptr) {
        return E_POINTER;
    }
    std::vector<IPin*> pins(m_pins.begin(), m_pins.end());
    *ppEnum = new MGLEnumPinList(pins);
    return S_OK;
}

// Looks for an exact match with the name that QueryId reports; if two pins share a name, the first
// in the list wins. The pin found is returned with a reference.
HRESULT MGLFilterBase::FindPin(const char16_t* Id, IPin** ppPin) {
    if (ppPin == nullptr) {
        return E_POINTER;
    }
    *ppPin = nullptr;
    if (Id == nullptr) {
        return E_POINTER;
    }
    for (MGLPinBase* p : m_pins) {
        if (p->GetName() == Id) {
            *ppPin = p;
            p->AddRef();
            return S_OK;
        }
    }
    return VFW_E_NOT_FOUND;
}

HRESULT MGLFilterBase::QueryFilterInfo(FILTER_INFO* pInfo) {
    if (pInfo == nullptr) {
        return E_POINTER;
    }
    CopyName(pInfo->achName, MAX_FILTER_NAME, m_strName);
    pInfo->pGraph = m_pGraph;
    if (m_pGraph != nullptr) {
        m_pGraph->AddRef();
    }
    return S_OK;
}

// The graph pointer is stored without a reference, since a graph holds its filters and a counted
// pointer back would keep both alive. The graph therefore has to clear it with a null pGraph
// before it goes away. The name given here replaces the constructor's, and null makes it empty.
HRESULT MGLFilterBase::JoinFilterGraph(IFilterGraph* pGraph, const char16_t* pName) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    m_pGraph = pGraph;
    m_strName = pName != nullptr ? pName : u"";
    return S_OK;
}

HRESULT MGLFilterBase::QueryVendorInfo(char16_t**) {
    return E_NOTIMPL;
}

// The event is dropped silently if the filter is in no graph or the graph offers no
// IMediaEventSink. The sink is looked up for each event and released at once, so no lasting
// reference to the graph arises.
void MGLFilterBase::NotifyEvent(LONG nCode, LONG_PTR nParam1, LONG_PTR nParam2) {
    IFilterGraph* pGraph = m_pGraph;
    if (pGraph == nullptr) {
        return;
    }
    IMediaEventSink* pSink = nullptr;
    if (SUCCEEDED(pGraph->QueryInterface(IID_IMediaEventSink, reinterpret_cast<void**>(&pSink)))) {
        pSink->Notify(nCode, nParam1, nParam2);
        pSink->Release();
    }
}

}  // namespace MirelGL
