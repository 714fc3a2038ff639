/*
 * Serves the bytes of an SFileInterface to a DirectShow graph in pull mode: the connected pin asks
 * for ranges instead of being sent them. The constructor compares the file's first bytes with
 * patterns in the registry and stores the resulting stream types in the single output pin, which
 * offers them while connecting. After that, data moves either directly through SyncRead and
 * SyncReadAligned, or through Request, a reader thread and WaitForNext. m_csQueue guards both
 * request lists and the flush state, m_csFile the file position and known length, and
 * m_csConnection the pin's connection.
 */
#include "common/media/graph/mgl_ds_file_source.h"

#include <algorithm>
#include <cstring>

#include "common/media/graph/mgl_graph_base.h"
#include "platform/registry/registry.h"
#include "platform/thread/waitable.h"

namespace MirelGL {

const CLSID CLSID_MGLDSFileSource = {
    0xA117CA82, 0xDF84, 0x45CE, {0xA9, 0x22, 0x3F, 0x01, 0x3D, 0x94, 0xC7, 0x23}};

namespace {

// Sample times stand for byte positions, scaled by this factor unless raw timestamps are on. Byte
// 500 is therefore time 5000000000.
constexpr int64_t kUnitsPerByte = 10000000;

// The type carries no format block, so the returned structure can be copied plainly into a list
// without two entries owning the same memory.
AM_MEDIA_TYPE StreamType(const GUID& subtype) {
    AM_MEDIA_TYPE mt{};
    mt.majortype = MEDIATYPE_Stream;
    mt.subtype = subtype;
    mt.bFixedSizeSamples = 1;
    mt.bTemporalCompression = 0;
    mt.lSampleSize = 1;
    mt.formattype = GUID_NULL;
    return mt;
}

// Truncates to nCapacity - 1 characters so that the terminator fits. nCapacity must be at least 1,
// since 0 would wrap around in the subtraction.
void CopyText(char16_t* pTarget, size_t nCapacity, const SSystem::SString& str) {
    const size_t n = std::min<size_t>(str.GetLength(), nCapacity - 1);
    std::memcpy(pTarget, str.GetText(), n * sizeof(char16_t));
    pTarget[n] = 0;
}

// Gives 0 to 15 for a digit of either case, for example 11 for 'b', and -1 for any other
// character, which ReadHexBytes takes as the end of valid input.
int HexDigit(char16_t c) {
    if (c >= u'0' && c <= u'9') {
        return c - u'0';
    }
    if (c >= u'A' && c <= u'F') {
        return c - u'A' + 10;
    }
    if (c >= u'a' && c <= u'f') {
        return c - u'a' + 10;
    }
    return -1;
}

// An integer in the parser's notation (decimal, or hexadecimal after 0x),
// then blanks and a comma.
bool ReadNumberAndComma(SSystem::SStringParser& parser, int64_t& value) {
    using P = SSystem::SStringParser;
    // The call reports which notation the number is in, and ReadInteger below needs that code.
    // Reals are refused because offsets and counts are whole bytes.
    int code = parser.CheckNumber(P::ctrlCStyleNumber | P::ctrlNoRadixPostfix);
    if (code == P::numberInvalid || (code & P::numberFlagReal) != 0) {
        return false;
    }
    // Without this change "010" would be read as 8 instead of 10.
    if (code == P::numberStyleOct) {
        code = P::numberRadix10;  // a leading zero is decimal here
    }
    value = parser.ReadInteger(code);
    parser.PassSpace();
    // The comma is consumed here, so the parser stands right behind it for the next field. On
    // failure the parser has already moved; callers drop the whole text and do not retry.
    return parser.NextChar() == u',';
}

// count bytes as 2 x count hexadecimal digits.
bool ReadHexBytes(SSystem::SStringParser& parser, int64_t nCount, std::vector<uint8_t>& bytes) {
    // The memory is taken before a digit has been seen, so the caller must have limited nCount
    // first, as ParseCheckEntry does. With a count of 2, "5249" gives the bytes 0x52 and 0x49;
    // blanks between the digits are refused.
    bytes.resize(size_t(nCount));
    for (int64_t i = 0; i < nCount; ++i) {
        const int hi = HexDigit(parser.NextChar());
        // The second digit is read only when the first was valid, so one test of lo covers a
        // failure in either place.
        const int lo = hi < 0 ? -1 : HexDigit(parser.NextChar());
        if (lo < 0) {
            return false;
        }
        bytes[size_t(i)] = uint8_t(hi << 4 | lo);
    }
    return true;
}

}  // namespace

// ---------------------------------------------------------------- filter

MGLDSFileSource::MGLDSFileSource(SSystem::SFileInterface* pFile, bool bOwned)
    : m_strName(u"SourceFile"), m_pFile(pFile), m_bOwned(bOwned ? 1 : 0) {
    m_evFlushing.Create(false);
    m_evRequestQueued.Create(false);
    m_evRequestDone.Create(false);
    m_evStop.Create(false);
    m_proc.m_pOwner = this;
    // The pin must exist before DetectMediaTypes runs, because detection appends its matches to
    // the pin's type list.
    m_pPin = new FileOutPin(this);
    if (m_pFile != nullptr) {
        // The header is read once for the pattern checks, and the file is then put back at its
        // start for the reads that follow.
        m_pFile->Seek(0, SSystem::SFILE_SEEK_BEGIN);
        m_pFile->Read(m_header, kHeaderBytes);
        m_pFile->Seek(0, SSystem::SFILE_SEEK_BEGIN);
    }
    DetectMediaTypes();
    // The generic type, with a null subtype, goes in last, so types recognised from the content
    // are offered ahead of it. It is there even when detection finds nothing.
    AM_MEDIA_TYPE copy;
    if (SUCCEEDED(CopyMediaType(&copy, &m_pPin->m_genericType))) {
        m_pPin->m_types.push_back(copy);
    }
}

MGLDSFileSource::~MGLDSFileSource() {
    delete m_pPin;
    if (m_pClock != nullptr) {
        m_pClock->Release();
    }
    // The reader thread uses the file and waits on these events, so it has to end before the file
    // is deleted and the events are closed. The stop signal makes ReaderThreadProc return; without
    // a first Request there is no thread to wait for.
    m_evStop.SetSignal();
    if (m_bThreadStarted) {
        m_thread.Wait(-1);
        m_thread.Close();
    }
    // A file that was passed in without ownership stays open for its owner.
    if (m_bOwned && m_pFile != nullptr) {
        delete m_pFile;
    }
    m_evFlushing.Close();
    m_evRequestQueued.Close();
    m_evRequestDone.Close();
    m_evStop.Close();
}

const std::vector<AM_MEDIA_TYPE>& MGLDSFileSource::GetOfferedTypes() const {
    return m_pPin->m_types;
}

// Walks the subkeys of "Media Type\{stream GUID}" under the classes root. Each subkey is named
// after a subtype and its values hold check patterns. Subtypes whose patterns fit the header are
// added in enumeration order, so several may be offered. A missing or unreadable key just leaves
// the list without detected types.
void MGLDSFileSource::DetectMediaTypes() {
    // Room for the 38 characters of a GUID in braces and the terminator.
    char guid[39];
    mglGUIDToString(MEDIATYPE_Stream, guid);
    SSystem::SString strKey(u"Media Type\\");
    strKey.AppendText(SSystem::SString(guid).GetText());
    // Read access is all that detection needs.
    SSystem::SRegistryKey key;
    if (key.Open(Platform::kRegistryClassesRoot, strKey.GetText(), Platform::kRegistryRead) != 0) {
        return;
    }
    SSystem::SObjectArray<SSystem::SString> names;
    key.EnumerateKeys(names);
    for (uint32_t i = 0; i < names.GetLength(); ++i) {
        const SSystem::SString* pName = names.GetAt(i);
        if (pName == nullptr) {
            continue;
        }
        GUID subtype;
        SSystem::SArray<uint8_t> narrow = pName->GetAnsiString();
        // The length is found with strnlen, so the conversion works whether or not the narrow
        // array contains a terminating zero.
        std::string text(
            reinterpret_cast<const char*>(narrow.GetData()),
            strnlen(reinterpret_cast<const char*>(narrow.GetData()), narrow.GetLength()));
        // A subkey whose name is not a GUID cannot name a subtype and is passed over.
        if (FAILED(CLSIDFromString(text.c_str(), &subtype))) {
            continue;
        }
        SSystem::SString strSub(strKey);
        strSub.AppendChar(u'\\');
        strSub.AppendText(pName->GetText());
        SSystem::SRegistryKey sub;
        if (sub.Open(Platform::kRegistryClassesRoot, strSub.GetText(), Platform::kRegistryRead) !=
            0) {
            continue;
        }
        if (MatchCheckBytes(sub, m_header)) {
            m_pPin->m_types.push_back(StreamType(subtype));
        }
    }
}

// Reads one "offset, count, mask, value" group. The mask may be left empty, and then all bits
// count. For "0,4,,52494646" the result is offset 0, count 4, mask FF FF FF FF and value 52 49 46
// 46. The parser is left behind the last value digit, and MatchCheckText handles a comma that
// follows.
bool MGLDSFileSource::ParseCheckEntry(SSystem::SStringParser& parser, CheckEntry& entry) {
    if (!ReadNumberAndComma(parser, entry.nOffset) || !ReadNumberAndComma(parser, entry.nCount)) {
        return false;
    }
    // A count beyond the header can never match: refused before anything
    // of its size is made.
    if (entry.nCount <= 0 || entry.nCount > kMaxCheckCount) {
        return false;
    }
    parser.PassSpace();
    // A comma right here means the mask field is empty, since the comma after the count has
    // already been consumed.
    if (parser.PeekChar() == u',') {
        parser.NextChar();
        entry.mask.assign(size_t(entry.nCount), 0xFF);
    } else {
        if (!ReadHexBytes(parser, entry.nCount, entry.mask)) {
            return false;
        }
        parser.PassSpace();
        if (parser.NextChar() != u',') {
            return false;
        }
    }
    parser.PassSpace();
    return ReadHexBytes(parser, entry.nCount, entry.value);
}

// Compares the masked header bytes with the masked value bytes. Both sides are masked, so value
// bits outside the mask do not matter: with mask F0, a header byte 47 fits a value of 4F, as both
// become 40.
bool MGLDSFileSource::MatchEntry(const CheckEntry& entry, const uint8_t* pHeader) {
    for (int64_t k = 0; k < entry.nCount; ++k) {
        // The unsigned sum turns a negative offset into a huge position, so the one range test
        // refuses it along with entries that run past the header.
        const uint64_t at = uint64_t(entry.nOffset) + uint64_t(k);
        if (at >= kHeaderBytes) {
            return false;
        }
        const uint8_t m = entry.mask[size_t(k)];
        if ((pHeader[at] & m) != (entry.value[size_t(k)] & m)) {
            return false;
        }
    }
    return true;
}

// All groups in one text must match. "0,4,,52494646,8,4,,57415645" asks for 52 49 46 46 at bytes 0
// to 3 and also 57 41 56 45 at bytes 8 to 11. A malformed group fails the whole text, even after
// earlier groups matched. Null, empty or blank text matches nothing, because bAny is still false
// at the end.
bool MGLDSFileSource::MatchCheckText(const char16_t* pszText, const uint8_t* pHeader) {
    SSystem::SStringParser parser(pszText != nullptr ? pszText : u"");
    bool bAny = false;
    for (;;) {
        parser.PassSpace();
        if (parser.IsEnd()) {
            return bAny;
        }
        CheckEntry entry;
        if (!ParseCheckEntry(parser, entry) || !MatchEntry(entry, pHeader)) {
            return false;
        }
        bAny = true;
        parser.PassSpace();
        // The comma between groups is skipped if present, so a trailing comma after the last group
        // does no harm.
        if (parser.PeekChar() == u',') {
            parser.NextChar();
        }
    }
}

// The values of a key are alternatives: one matching text is enough, whereas inside a text every
// group has to match.
bool MGLDSFileSource::MatchCheckBytes(SSystem::SRegistryKey& key, const uint8_t* pHeader) {
    SSystem::SObjectArray<SSystem::SString> names;
    key.EnumerateValues(names);
    for (uint32_t i = 0; i < names.GetLength(); ++i) {
        const SSystem::SString* pName = names.GetAt(i);
        // By DirectShow convention this value names the filter that reads the type; it is not a
        // byte pattern and must not be parsed as one.
        if (pName == nullptr || pName->CompareTextNoCase(u"Source Filter") == 0) {
            continue;
        }
        SSystem::SString text = key.QueryString(pName->GetText());
        if (text.IsEmpty()) {
            continue;
        }
        if (MatchCheckText(text.GetText(), pHeader)) {
            return true;
        }
    }
    return false;
}

// The filter answers for its own interfaces and for the reader interfaces. IPin is the exception:
// it leads to the output pin and takes the reference on the pin, hence the separate return.
HRESULT MGLDSFileSource::QueryInterface(REFIID riid, void** ppv) {
    if (ppv == nullptr) {
        return E_POINTER;
    }
    if (riid == IID_IUnknown || riid == IID_IPersist || riid == IID_IMediaFilter ||
        riid == IID_IBaseFilter) {
        *ppv = static_cast<IBaseFilter*>(this);
    } else if (riid == IID_IAMAsyncReaderTimestampScaling) {
        *ppv = static_cast<IAMAsyncReaderTimestampScaling*>(this);
    } else if (riid == IID_IAsyncReader) {
        // AttemptConnection looks at this flag to learn whether the other side means to pull data,
        // so a request made on the filter counts the same as one made on the pin.
        m_pPin->m_bReaderRequested = 1;
        *ppv = static_cast<IAsyncReader*>(this);
    } else if (riid == IID_IPin) {
        *ppv = static_cast<IPin*>(m_pPin);
        m_pPin->AddRef();
        return S_OK;
    } else {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
}

ULONG MGLDSFileSource::AddRef() {
    return m_ref.AddRef();
}

ULONG MGLDSFileSource::Release() {
    const ULONG n = m_ref.Release();
    if (n == 0) {
        delete this;
    }
    return n;
}

HRESULT MGLDSFileSource::GetClassID(CLSID* pClassID) {
    if (pClassID == nullptr) {
        return E_POINTER;
    }
    *pClassID = CLSID_MGLDSFileSource;
    return S_OK;
}

// Stop, Pause and Run only record the state. No data flow is started or ended by them, since the
// consumer pulls. The state still matters to the pin, whose Connect and Disconnect refuse unless
// it is State_Stopped.
HRESULT MGLDSFileSource::Stop() {
    SSystem::SCriticalSectionLock lock(m_csFilter);
    m_state = State_Stopped;
    return S_OK;
}

HRESULT MGLDSFileSource::Pause() {
    SSystem::SCriticalSectionLock lock(m_csFilter);
    m_state = State_Paused;
    return S_OK;
}

HRESULT MGLDSFileSource::Run(REFERENCE_TIME) {
    SSystem::SCriticalSectionLock lock(m_csFilter);
    m_state = State_Running;
    return S_OK;
}

HRESULT MGLDSFileSource::GetState(uint32_t, FILTER_STATE* State) {
    if (State == nullptr) {
        return E_POINTER;
    }
    *State = m_state;
    return S_OK;
}

HRESULT MGLDSFileSource::SetSyncSource(IReferenceClock* pClock) {
    SSystem::SCriticalSectionLock lock(m_csFilter);
    // The new clock is referenced before the old one is released, so setting the same clock again
    // cannot drop its last reference in between. Null removes the clock.
    if (pClock != nullptr) {
        pClock->AddRef();
    }
    if (m_pClock != nullptr) {
        m_pClock->Release();
    }
    m_pClock = pClock;
    return S_OK;
}

// The caller receives its own reference and must release it. Without a clock the result is S_OK
// with a null pointer.
HRESULT MGLDSFileSource::GetSyncSource(IReferenceClock** pClock) {
    if (pClock == nullptr) {
        return E_POINTER;
    }
    SSystem::SCriticalSectionLock lock(m_csFilter);
    *pClock = m_pClock;
    if (m_pClock != nullptr) {
        m_pClock->AddRef();
    }
    return S_OK;
}

// The Id is the text that the pin's QueryId returns, compared with its case. The pin comes back
// with a reference for the caller.
HRESULT MGLDSFileSource::FindPin(const char16_t* Id, IPin** ppPin) {
    if (ppPin == nullptr) {
        return E_POINTER;
    }
    SSystem::SCriticalSectionLock lock(m_csFilter);
    if (Id != nullptr && m_pPin->m_strName.CompareText(Id) == 0) {
        *ppPin = m_pPin;
        m_pPin->AddRef();
        return S_OK;
    }
    *ppPin = nullptr;
    return VFW_E_NOT_FOUND;
}

HRESULT MGLDSFileSource::QueryFilterInfo(FILTER_INFO* pInfo) {
    if (pInfo == nullptr) {
        return E_POINTER;
    }
    CopyText(pInfo->achName, MAX_FILTER_NAME, m_strName);
    // The graph is handed out with a reference that the caller has to release; it is null while
    // the filter is in no graph.
    pInfo->pGraph = m_pGraph;
    if (m_pGraph != nullptr) {
        m_pGraph->AddRef();
    }
    return S_OK;
}

HRESULT MGLDSFileSource::JoinFilterGraph(IFilterGraph* pGraph, const char16_t* pName) {
    SSystem::SCriticalSectionLock lock(m_csFilter);
    // The graph is kept without a reference. A graph holds references on its filters, so a counted
    // pointer back would form a cycle that keeps both alive. Null is passed when the filter leaves
    // the graph.
    m_pGraph = pGraph;
    m_strName.AssignText(pName != nullptr ? pName : u"");
    return S_OK;
}

HRESULT MGLDSFileSource::QueryVendorInfo(char16_t**) {
    return E_NOTIMPL;
}

HRESULT MGLDSFileSource::GetTimestampMode(BOOL* pfRaw) {
    if (pfRaw == nullptr) {
        return E_POINTER;
    }
    *pfRaw = m_bRawTimestamps;
    return S_OK;
}

HRESULT MGLDSFileSource::SetTimestampMode(BOOL fRaw) {
    m_bRawTimestamps = fRaw;
    return S_OK;
}

// Uses the caller's preferred allocator if there is one, otherwise creates the standard memory
// allocator. Either way ppActual receives a reference that the caller releases. If the allocator
// refuses the properties, the call fails and does not try another one, and ppActual stays null.
HRESULT MGLDSFileSource::RequestAllocator(IMemAllocator* pPreferred, ALLOCATOR_PROPERTIES* pProps,
                                          IMemAllocator** ppActual) {
    if (ppActual == nullptr) {
        return E_POINTER;
    }
    *ppActual = nullptr;
    IMemAllocator* pAllocator = pPreferred;
    if (pAllocator != nullptr) {
        pAllocator->AddRef();
    } else {
        const HRESULT hr = CoCreateInstance(
            CLSID_MemoryAllocator, nullptr, CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER,
            IID_IMemAllocator, reinterpret_cast<void**>(&pAllocator));
        if (FAILED(hr)) {
            return hr;
        }
    }
    ALLOCATOR_PROPERTIES want = pProps != nullptr ? *pProps : ALLOCATOR_PROPERTIES{0, 0, 0, 0};
    // Zero fields mean no preference and get defaults. A request of {0, 65536, 0, 0} becomes 4
    // buffers of 65536 bytes with alignment 1; the prefix is passed on as given.
    if (want.cBuffers == 0) {
        want.cBuffers = 4;
    }
    if (want.cbBuffer == 0) {
        want.cbBuffer = 16384;
    }
    if (want.cbAlign == 0) {
        want.cbAlign = 1;
    }
    ALLOCATOR_PROPERTIES actual{};
    const HRESULT hr = pAllocator->SetProperties(&want, &actual);
    if (FAILED(hr)) {
        pAllocator->Release();
        return hr;
    }
    *ppActual = pAllocator;
    return S_OK;
}

// Queues a read and returns at once; its outcome arrives through WaitForNext together with dwUser.
// No reference is taken on the sample, so the caller has to keep it alive until it comes back.
HRESULT MGLDSFileSource::Request(IMediaSample* pSample, uintptr_t dwUser) {
    if (pSample == nullptr) {
        return E_POINTER;
    }
    SSystem::SCriticalSectionLock lock(m_csQueue);
    // Tested under the same lock that BeginFlush takes, so a flush cannot begin between this test
    // and the push.
    if (m_evFlushing.Value() != 0) {
        return VFW_E_WRONG_STATE;
    }
    m_queue.push_back({pSample, dwUser, S_OK});
    m_evRequestQueued.SetSignal();
    // The thread starts with the first request, so a filter used only for synchronous reads has
    // none. If the start fails, the flag stays false, the request stays queued and the next
    // Request tries again.
    if (!m_bThreadStarted) {
        if (m_thread.BeginThread(&m_proc) == 0) {
            m_bThreadStarted = true;
        }
    }
    return S_OK;
}

uint32_t MGLDSFileSource::AsyncReaderProc::Run() {
    if (m_pOwner != nullptr) {
        m_pOwner->ReaderThreadProc();
    }
    return 0;
}

// Takes requests in the order they were queued, reads each one and moves it to the done list with
// its result. Failed reads are passed on too, so the requester gets its sample back with the
// error. The loop ends on the stop event.
void MGLDSFileSource::ReaderThreadProc() {
    const Platform::Handle handles[2] = {m_evStop.GetHandle(), m_evRequestQueued.GetHandle()};
    for (;;) {
        const uint32_t r = Platform::WaitForMultipleObjects(2, handles, false, 10);
        if (r == Platform::kWaitTimeout) {
            continue;
        }
        if (r != Platform::kWaitObject0 + 1) {
            return;  // the stop signal, or a failed wait
        }
        RequestRecord record{nullptr, 0, S_OK};
        {
            // The event is reset under the lock in which the queue was seen empty. Outside it, a
            // Request could push and signal just before the reset, and its record would wait
            // unnoticed for the next one.
            SSystem::SCriticalSectionLock lock(m_csQueue);
            if (m_queue.empty()) {
                m_evRequestQueued.ResetSignal();
                continue;
            }
            record = m_queue.front();
            m_queue.erase(m_queue.begin());
            if (m_queue.empty()) {
                m_evRequestQueued.ResetSignal();
            }
        }
        // The read runs without the queue lock, so Request, WaitForNext and the flush calls are
        // not held up by a slow file.
        record.hr = SyncReadAligned(record.pSample);
        SSystem::SCriticalSectionLock lock(m_csQueue);
        m_done.push_back(record);
        m_evRequestDone.SetSignal();
    }
}

// Waits for a finished request or a flush, then hands out the oldest finished record. During a
// flush, finished samples are returned with VFW_E_WRONG_STATE so that the caller gets them back
// one by one; once none is left the result is VFW_E_TIMEOUT with a null sample.
HRESULT MGLDSFileSource::WaitForNext(uint32_t dwTimeout, IMediaSample** ppSample,
                                     uintptr_t* pdwUser) {
    if (ppSample == nullptr || pdwUser == nullptr) {
        return E_POINTER;
    }
    const Platform::Handle handles[2] = {m_evRequestDone.GetHandle(), m_evFlushing.GetHandle()};
    const uint32_t r = Platform::WaitForMultipleObjects(2, handles, false, dwTimeout);
    RequestRecord record{nullptr, 0, S_OK};
    bool bHave = false;
    {
        SSystem::SCriticalSectionLock lock(m_csQueue);
        // The list is checked whatever the wait reported, so a request that finishes just after
        // the timeout is still delivered by this call.
        if (!m_done.empty()) {
            record = m_done.front();
            m_done.erase(m_done.begin());
            bHave = true;
        }
        if (m_done.empty()) {
            m_evRequestDone.ResetSignal();
        }
    }
    if (r == Platform::kWaitObject0 + 1) {
        if (bHave && record.pSample != nullptr) {
            *ppSample = record.pSample;
            *pdwUser = record.dwUser;
            return VFW_E_WRONG_STATE;
        }
        *ppSample = nullptr;
        *pdwUser = 0;
        return VFW_E_TIMEOUT;
    }
    if (bHave && record.pSample != nullptr) {
        *ppSample = record.pSample;
        *pdwUser = record.dwUser;
        // A read cut short at the end of the file counts as success here; the sample's actual data
        // length tells how much arrived.
        return record.hr == S_FALSE ? S_OK : record.hr;
    }
    *ppSample = nullptr;
    *pdwUser = 0;
    return VFW_E_TIMEOUT;
}

// Reads the byte range given by the sample's times and writes the range really read back into it.
// With scaled times 0 to 10240000000 the range is bytes 0 to 1024. In a file of 1000 bytes the end
// is cut to 1000, the new end time is 10000000000, the actual length is 1000 and the result is
// S_FALSE. Also called by the reader thread, so the file lock covers length, position and read
// together.
HRESULT MGLDSFileSource::SyncReadAligned(IMediaSample* pSample) {
    if (pSample == nullptr) {
        return E_POINTER;
    }
    REFERENCE_TIME tStart = 0, tEnd = 0;
    if (FAILED(pSample->GetTime(&tStart, &tEnd))) {
        return E_FAIL;
    }
    int64_t start = tStart, end = tEnd;
    if (m_bRawTimestamps == 0) {
        start /= kUnitsPerByte;
        end /= kUnitsPerByte;
    }
    SSystem::SCriticalSectionLock lock(m_csFile);
    const int64_t L = FileLength(end);
    if (L < 0) {
        return E_FAIL;
    }
    HRESULT hr = S_OK;
    if (end > L) {
        end = L;
        hr = S_FALSE;
    }
    // A negative start, or none before the end, reads nothing.
    if (start < 0 || start >= end || int64_t(pSample->GetSize()) < end - start) {
        return E_FAIL;
    }
    uint8_t* pBuffer = nullptr;
    const HRESULT hrPointer = pSample->GetPointer(&pBuffer);
    if (FAILED(hrPointer)) {
        return hrPointer;
    }
    // The cast cannot lose bits: the size test above limits the range to what GetSize, a LONG, can
    // express.
    const uint32_t nWanted = uint32_t(end - start);
    const uint32_t nRead = ReadAt(start, pBuffer, nWanted);
    // A short read tells the bytes it got, not the ones it was asked for.
    if (nRead < nWanted) {
        end = start + nRead;
        hr = S_FALSE;
    }
    REFERENCE_TIME tNewStart = start, tNewEnd = end;
    if (m_bRawTimestamps == 0) {
        tNewStart *= kUnitsPerByte;
        tNewEnd *= kUnitsPerByte;
    }
    pSample->SetTime(&tNewStart, &tNewEnd);
    pSample->SetActualDataLength(LONG(nRead));
    pSample->SetSyncPoint(1);
    return hr;
}

// Reads at a byte position without a sample. A range that crosses the end is shortened and gives
// S_FALSE, while one that starts at or beyond the end and asks for data gives E_FAIL. For 100
// bytes at position 950 of a 1000-byte file, 50 are read. A null buffer is accepted only for a
// length of 0.
HRESULT MGLDSFileSource::SyncRead(int64_t llPosition, LONG lLength, uint8_t* pBuffer) {
    if (pBuffer == nullptr && lLength > 0) {
        return E_POINTER;
    }
    if (llPosition < 0 || lLength < 0) {
        return E_FAIL;
    }
    SSystem::SCriticalSectionLock lock(m_csFile);
    const int64_t L = FileLength(llPosition + lLength);
    if (L < 0) {
        return E_FAIL;
    }
    int64_t length = lLength;
    HRESULT hr = S_OK;
    if (llPosition + length > L) {
        if (llPosition >= L) {
            return E_FAIL;
        }
        length = L - llPosition;
        hr = S_FALSE;
    }
    const uint32_t nRead = length > 0 ? ReadAt(llPosition, pBuffer, uint32_t(length)) : 0;
    if (int64_t(nRead) < length) {
        hr = S_FALSE;
    }
    return hr;
}

// Asks the file for its length only when nothing is known yet or the wanted end lies beyond the
// known length, so a file that has grown is noticed. With 1000 known, a read up to 800 uses the
// stored value and one up to 1200 asks again. Returns -1 for no file or a length that does not fit
// int64_t. Call it with m_csFile held.
int64_t MGLDSFileSource::FileLength(int64_t nEnd) {
    if (m_pFile == nullptr) {
        return -1;
    }
    if (m_nKnownLength < 0 || nEnd > m_nKnownLength) {
        const uint64_t nLength = m_pFile->GetLength();
        m_nKnownLength = nLength > uint64_t(INT64_MAX) ? -1 : int64_t(nLength);
    }
    return m_nKnownLength;
}

// Skips the seek when the read continues where the last one ended. Needs m_csFile held and a file
// present, which callers establish through FileLength.
uint32_t MGLDSFileSource::ReadAt(int64_t nPosition, uint8_t* pBuffer, uint32_t nBytes) {
    if (nPosition != m_nFilePosition) {
        m_pFile->Seek(nPosition, SSystem::SFILE_SEEK_BEGIN);
    }
    const uint32_t nRead = m_pFile->Read(pBuffer, nBytes);
    // After a short read the position is not relied on. The value -1 equals no valid position, so
    // the next read seeks first.
    m_nFilePosition = nRead == nBytes ? nPosition + nRead : -1;
    return nRead;
}

// Asks the file afresh each time and refreshes the length that FileLength uses. Total and
// available are the same, since the whole file can be read at once. Without a file both are 0.
HRESULT MGLDSFileSource::Length(int64_t* pTotal, int64_t* pAvailable) {
    if (pTotal == nullptr || pAvailable == nullptr) {
        return E_POINTER;
    }
    SSystem::SCriticalSectionLock lock(m_csFile);
    const int64_t L = m_pFile != nullptr ? int64_t(m_pFile->GetLength()) : 0;
    m_nKnownLength = L;
    *pTotal = L;
    *pAvailable = L;
    return S_OK;
}

// From here until EndFlush, Request refuses new work and WaitForNext wakes up. Queued requests are
// not discarded; the caller collects them through WaitForNext. S_FALSE means a flush was already
// under way.
HRESULT MGLDSFileSource::BeginFlush() {
    SSystem::SCriticalSectionLock lock(m_csQueue);
    if (m_evFlushing.Value() == 0) {
        m_evFlushing.SetSignal();
        return S_OK;
    }
    return S_FALSE;
}

// Lets Request accept work again. S_FALSE means no flush was active.
HRESULT MGLDSFileSource::EndFlush() {
    SSystem::SCriticalSectionLock lock(m_csQueue);
    if (m_evFlushing.Value() != 0) {
        m_evFlushing.ResetSignal();
        return S_OK;
    }
    return S_FALSE;
}

// ------------------------------------------------------------ enumerators

class MGLDSFileSource::EnumMediaTypes : public IEnumMediaTypes {
public:
    explicit EnumMediaTypes(FileOutPin* pPin) : m_pPin(pPin) {}
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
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
    ULONG AddRef() override { return m_ref.AddRef(); }
    ULONG Release() override {
        const ULONG n = m_ref.Release();
        if (n == 0) {
            delete this;
        }
        return n;
    }
    // Without pcFetched the caller could not learn of a partial result, so the call is refused
    // unless enough types remain. With 3 types and position 2, asking for 2 gives E_INVALIDARG
    // without a counter, and one type with S_FALSE with a counter. Each entry is a new allocation
    // to be freed with DeleteMediaType.
    HRESULT Next(ULONG cTypes, AM_MEDIA_TYPE** ppTypes, ULONG* pcFetched) override {
        if (ppTypes == nullptr) {
            return E_POINTER;
        }
        const size_t nTypes = m_pPin->m_types.size();
        if (pcFetched == nullptr && m_nPosition + cTypes > nTypes) {
            return E_INVALIDARG;
        }
        ULONG n = 0;
        while (n < cTypes) {
            const size_t at = m_nPosition++;
            if (at >= nTypes) {
                break;
            }
            ppTypes[n] = CreateMediaType(&m_pPin->m_types[at]);
            if (ppTypes[n] == nullptr) {
                break;
            }
            ++n;
        }
        if (pcFetched != nullptr) {
            *pcFetched = n;
        }
        return n < cTypes ? S_FALSE : S_OK;
    }
    HRESULT Skip(ULONG cTypes) override {
        m_nPosition += cTypes;
        // Landing exactly behind the last type still counts as a full skip; only going further
        // gives S_FALSE.
        return m_nPosition > m_pPin->m_types.size() ? S_FALSE : S_OK;
    }
    HRESULT Reset() override {
        m_nPosition = 0;
        return S_OK;
    }
    HRESULT Clone(IEnumMediaTypes** ppEnum) override {
        if (ppEnum == nullptr) {
            return E_POINTER;
        }
        *ppEnum = new EnumMediaTypes(m_pPin);
        return S_OK;
    }

private:
    // Private, so that an enumerator ends through Release and cannot be deleted from outside or
    // placed on the stack.
    virtual ~EnumMediaTypes() = default;
    MGLRefCount m_ref;
    FileOutPin* m_pPin;  // not referenced
    size_t m_nPosition = 0;
};

// Enumerates the filter's one output pin. The reference on the filter, held until the destructor,
// also keeps the pin alive, as the pin lives as long as the filter.
class MGLDSFileSource::EnumOutPins : public IEnumPins {
public:
    explicit EnumOutPins(MGLDSFileSource* pFilter) : m_pFilter(pFilter) { m_pFilter->AddRef(); }
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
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
    ULONG AddRef() override { return m_ref.AddRef(); }
    ULONG Release() override {
        const ULONG n = m_ref.Release();
        if (n == 0) {
            delete this;
        }
        return n;
    }
    HRESULT Next(ULONG cPins, IPin** ppPins, ULONG* pcFetched) override {
        if (ppPins == nullptr) {
            return E_POINTER;
        }
        if (pcFetched == nullptr && cPins > 1) {
            return E_INVALIDARG;
        }
        ULONG n = 0;
        // Position 0 means the pin has not been given out yet. Asking for 2 pins gives 1 and
        // S_FALSE; asking for 0 gives S_OK and leaves the position alone.
        if (cPins > 0 && m_nPosition == 0) {
            ppPins[0] = m_pFilter->m_pPin;
            ppPins[0]->AddRef();
            m_nPosition = 1;
            n = 1;
        }
        if (pcFetched != nullptr) {
            *pcFetched = n;
        }
        return n < cPins ? S_FALSE : S_OK;
    }
    HRESULT Skip(ULONG cPins) override {
        m_nPosition += cPins;
        return m_nPosition > 1 ? S_FALSE : S_OK;
    }
    HRESULT Reset() override {
        m_nPosition = 0;
        return S_OK;
    }
    HRESULT Clone(IEnumPins** ppEnum) override {
        if (ppEnum == nullptr) {
            return E_POINTER;
        }
        *ppEnum = new EnumOutPins(m_pFilter);
        return S_OK;
    }

private:
    virtual ~EnumOutPins() { m_pFilter->Release(); }
    MGLRefCount m_ref;
    MGLDSFileSource* m_pFilter;
    size_t m_nPosition = 0;
};

HRESULT MGLDSFileSource::EnumPins(IEnumPins** ppEnum) {
    if (ppEnum == nullptr) {
        return E_POINTER;
    }
    *ppEnum = new EnumOutPins(this);
    return S_OK;
}

// -------------------------------------------------------------------- pin

MGLDSFileSource::FileOutPin::FileOutPin(MGLDSFileSource* pOwner)
    : m_strName(u"Out"), m_genericType(StreamType(GUID_NULL)), m_pOwner(pOwner) {}

// Frees the format blocks of the offered types and of the last connection type, which Disconnect
// leaves in place.
MGLDSFileSource::FileOutPin::~FileOutPin() {
    for (AM_MEDIA_TYPE& mt : m_types) {
        FreeMediaType(mt);
    }
    if (m_pConnected != nullptr) {
        m_pConnected->Release();
    }
    FreeMediaType(m_connectionType);
}

// The reader interfaces belong to the filter, so for them the reference is taken on the filter and
// not on the pin.
HRESULT MGLDSFileSource::FileOutPin::QueryInterface(REFIID riid, void** ppv) {
    if (ppv == nullptr) {
        return E_POINTER;
    }
    if (riid == IID_IUnknown || riid == IID_IPin) {
        *ppv = static_cast<IPin*>(this);
        AddRef();
        return S_OK;
    }
    if (riid == IID_IAMAsyncReaderTimestampScaling) {
        *ppv = static_cast<IAMAsyncReaderTimestampScaling*>(m_pOwner);
        m_pOwner->AddRef();
        return S_OK;
    }
    if (riid == IID_IAsyncReader) {
        // Tells AttemptConnection that the receiving side wants to pull data.
        m_bReaderRequested = 1;
        *ppv = static_cast<IAsyncReader*>(m_pOwner);
        m_pOwner->AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

ULONG MGLDSFileSource::FileOutPin::AddRef() {
    return m_ref.AddRef();
}

ULONG MGLDSFileSource::FileOutPin::Release() {
    // The filter owns the pin: it goes with the filter.
    const ULONG n = m_ref.Release();
    return n;
}

// Connects while the filter is stopped and the pin is free. A complete type is tried alone.
// Otherwise the receiver's types are tried first and then this pin's own, both narrowed by the
// partial type if one is given. Any success from the lists is reported as S_OK.
HRESULT MGLDSFileSource::FileOutPin::Connect(IPin* pReceivePin, const AM_MEDIA_TYPE* pmt) {
    SSystem::SCriticalSectionLock lock(m_pOwner->m_csConnection);
    if (pReceivePin == nullptr) {
        return E_POINTER;
    }
    if (m_pConnected != nullptr) {
        return VFW_E_ALREADY_CONNECTED;
    }
    if (m_pOwner->m_state != State_Stopped) {
        return VFW_E_NOT_STOPPED;
    }
    // The types this pin offers have a null format type, so passing one of them here counts as
    // partial and goes through the lists below.
    if (pmt != nullptr && pmt->majortype != GUID_NULL && pmt->formattype != GUID_NULL) {
        return AttemptConnection(pReceivePin, pmt);
    }
    HRESULT hrKept = S_OK;
    bool bKept = false;
    // Remembers a failure only if it says more than a plain refusal. The second list's code
    // replaces the first's, and with none kept the result is VFW_E_NO_ACCEPTABLE_TYPES.
    auto keep = [&](HRESULT hr) {
        if (hr != E_FAIL && hr != E_INVALIDARG && hr != VFW_E_TYPE_NOT_ACCEPTED) {
            hrKept = hr;
            bKept = true;
        }
    };
    IEnumMediaTypes* pEnum = nullptr;
    if (SUCCEEDED(pReceivePin->EnumMediaTypes(&pEnum)) && pEnum != nullptr) {
        const HRESULT hr = TryMediaTypes(pReceivePin, pmt, pEnum);
        pEnum->Release();
        if (SUCCEEDED(hr)) {
            return S_OK;
        }
        keep(hr);
    }
    pEnum = nullptr;
    if (SUCCEEDED(EnumMediaTypes(&pEnum)) && pEnum != nullptr) {
        const HRESULT hr = TryMediaTypes(pReceivePin, pmt, pEnum);
        pEnum->Release();
        if (SUCCEEDED(hr)) {
            return S_OK;
        }
        keep(hr);
    }
    return bKept ? hrKept : VFW_E_NO_ACCEPTABLE_TYPES;
}

// Tries the enumerator's types in order until one connects. Null major type or subtype in pmt
// matches anything. On failure it returns the first error that is more than a plain refusal. The
// enumerator stays the caller's to release.
HRESULT MGLDSFileSource::FileOutPin::TryMediaTypes(IPin* pReceivePin, const AM_MEDIA_TYPE* pmt,
                                                   IEnumMediaTypes* pEnum) {
    HRESULT hr = pEnum->Reset();
    if (FAILED(hr)) {
        return hr;
    }
    HRESULT hrFirst = S_OK;
    bool bFirst = false;
    for (;;) {
        AM_MEDIA_TYPE* pType = nullptr;
        ULONG nFetched = 0;
        if (pEnum->Next(1, &pType, &nFetched) != S_OK || nFetched != 1 || pType == nullptr) {
            break;
        }
        if (pmt != nullptr &&
            ((pmt->majortype != GUID_NULL && pmt->majortype != pType->majortype) ||
             (pmt->subtype != GUID_NULL && pmt->subtype != pType->subtype))) {
            hr = VFW_E_NO_ACCEPTABLE_TYPES;
        } else {
            hr = AttemptConnection(pReceivePin, pType);
        }
        // The type was allocated by Next and is freed on each pass; AttemptConnection has made its
        // own copy where it needed one.
        DeleteMediaType(pType);
        if (hr == S_OK || SUCCEEDED(hr)) {
            return hr;
        }
        if (!bFirst && hr != E_FAIL && hr != VFW_E_TYPE_NOT_ACCEPTED && hr != E_INVALIDARG) {
            hrFirst = hr;
            bFirst = true;
        }
    }
    return bFirst ? hrFirst : VFW_E_NO_ACCEPTABLE_TYPES;
}

// Offers one type to the receiver and undoes everything if that fails. The caller must hold
// m_csConnection and have checked that the pin is free.
HRESULT MGLDSFileSource::FileOutPin::AttemptConnection(IPin* pReceivePin,
                                                       const AM_MEDIA_TYPE* pmt) {
    PIN_DIRECTION dir = PINDIR_INPUT;
    if (SUCCEEDED(pReceivePin->QueryDirection(&dir)) && dir == PINDIR_OUTPUT) {
        return VFW_E_INVALID_DIRECTION;
    }
    // The connection and its type are recorded before ReceiveConnection, so the receiver can
    // already query them from within that call.
    m_pConnected = pReceivePin;
    m_pConnected->AddRef();
    FreeMediaType(m_connectionType);
    const HRESULT hrCopy = CopyMediaType(&m_connectionType, pmt);
    m_bConnectionType = SUCCEEDED(hrCopy) ? 1 : 0;
    HRESULT hr = hrCopy;
    if (SUCCEEDED(hr)) {
        // Cleared just before the offer, so a reader request from earlier does not pass for one
        // made by this receiver.
        m_bReaderRequested = 0;
        hr = pReceivePin->ReceiveConnection(this, pmt);
        if (SUCCEEDED(hr)) {
            if (m_bReaderRequested != 0) {
                return hr;
            }
            // Only pull-mode consumers can read from this pin.
            pReceivePin->Disconnect();
            // Connect treats E_FAIL as a plain refusal, so the next type is still tried.
            hr = E_FAIL;
        }
    }
    // Undoes the record made above. The copied type stays in m_connectionType, marked invalid by
    // the flag, until the next attempt or the destructor frees it.
    m_pConnected->Release();
    m_pConnected = nullptr;
    m_bConnectionType = 0;
    return hr;
}

// An output pin starts connections itself and does not receive them.
HRESULT MGLDSFileSource::FileOutPin::ReceiveConnection(IPin*, const AM_MEDIA_TYPE*) {
    return E_NOTIMPL;
}

// Ends this side of the connection only; the other pin is told by its own Disconnect. Returns
// S_FALSE if nothing was connected.
HRESULT MGLDSFileSource::FileOutPin::Disconnect() {
    SSystem::SCriticalSectionLock lock(m_pOwner->m_csConnection);
    if (m_pOwner->m_state != State_Stopped) {
        return VFW_E_NOT_STOPPED;
    }
    m_bConnectionType = 0;
    if (m_pConnected == nullptr) {
        return S_FALSE;
    }
    m_pConnected->Release();
    m_pConnected = nullptr;
    return S_OK;
}

HRESULT MGLDSFileSource::FileOutPin::ConnectedTo(IPin** pPin) {
    if (pPin == nullptr) {
        return E_POINTER;
    }
    *pPin = m_pConnected;
    if (m_pConnected == nullptr) {
        return VFW_E_NOT_CONNECTED;
    }
    // The reference belongs to the caller, who has to release it.
    m_pConnected->AddRef();
    return S_OK;
}

HRESULT MGLDSFileSource::FileOutPin::ConnectionMediaType(AM_MEDIA_TYPE* pmt) {
    if (pmt == nullptr) {
        return E_POINTER;
    }
    SSystem::SCriticalSectionLock lock(m_pOwner->m_csConnection);
    if (m_pConnected == nullptr || m_bConnectionType == 0) {
        return VFW_E_NOT_CONNECTED;
    }
    // The caller gets a separate copy, format block included, and frees it with FreeMediaType.
    return CopyMediaType(pmt, &m_connectionType);
}

HRESULT MGLDSFileSource::FileOutPin::QueryPinInfo(PIN_INFO* pInfo) {
    if (pInfo == nullptr) {
        return E_POINTER;
    }
    // The filter pointer is returned with a reference that the caller must release.
    pInfo->pFilter = m_pOwner;
    m_pOwner->AddRef();
    pInfo->dir = PINDIR_OUTPUT;
    CopyText(pInfo->achName, MAX_PIN_NAME, m_strName);
    return S_OK;
}

HRESULT MGLDSFileSource::FileOutPin::QueryDirection(PIN_DIRECTION* pPinDir) {
    if (pPinDir == nullptr) {
        return E_POINTER;
    }
    *pPinDir = PINDIR_OUTPUT;
    return S_OK;
}

HRESULT MGLDSFileSource::FileOutPin::QueryId(char16_t** Id) {
    if (Id == nullptr) {
        return E_POINTER;
    }
    // The terminator is counted in, so CopyText does not cut the name. The caller frees the text
    // with CoTaskMemFree.
    const size_t n = m_strName.GetLength() + 1;
    *Id = static_cast<char16_t*>(CoTaskMemAlloc(n * sizeof(char16_t)));
    if (*Id == nullptr) {
        return E_OUTOFMEMORY;
    }
    CopyText(*Id, n, m_strName);
    return S_OK;
}

HRESULT MGLDSFileSource::FileOutPin::QueryAccept(const AM_MEDIA_TYPE*) {
    return E_NOTIMPL;
}

HRESULT MGLDSFileSource::FileOutPin::EnumMediaTypes(IEnumMediaTypes** ppEnum) {
    if (ppEnum == nullptr) {
        return E_POINTER;
    }
    *ppEnum = new MGLDSFileSource::EnumMediaTypes(this);
    return S_OK;
}

HRESULT MGLDSFileSource::FileOutPin::QueryInternalConnections(IPin**, ULONG*) {
    return E_NOTIMPL;
}

// This call and the three below travel downstream into input pins. An output pin is not their
// target, so they are answered with an error.
HRESULT MGLDSFileSource::FileOutPin::EndOfStream() {
    return E_UNEXPECTED;
}

HRESULT MGLDSFileSource::FileOutPin::BeginFlush() {
    return E_UNEXPECTED;
}

HRESULT MGLDSFileSource::FileOutPin::EndFlush() {
    return E_UNEXPECTED;
}

HRESULT MGLDSFileSource::FileOutPin::NewSegment(REFERENCE_TIME, REFERENCE_TIME, double) {
    return E_UNEXPECTED;
}

}  // namespace MirelGL
