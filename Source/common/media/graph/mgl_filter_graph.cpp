/*
 * Builds a chain of filters outward from one output pin and drives it as a single player.
 * Rendering is recursive: RenderPin offers a pin to the filters already present, then to new
 * built-in ones, and TryFilterForPin renders whatever the accepting filter puts out. ChangeState
 * moves the filters between stopped, paused and running and keeps the clock values from which
 * CurrentPosition is worked out. Filters report back through Notify, which feeds the queue read by
 * GetEvent. Graph state is under m_lock, events under m_eventMutex and volume under m_audioMutex;
 * where two are held, m_lock is taken first.
 */
#include "common/media/graph/mgl_filter_graph.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "common/media/graph/mgl_ds_file_source.h"
#include "common/media/graph/mgl_graph_filters.h"
#include "common/system/s_file.h"

namespace MirelGL {

namespace {

// Steps of 100 ns in one second. The position methods multiply or divide by this to convert
// between REFERENCE_TIME and REFTIME seconds.
constexpr REFERENCE_TIME kUnits = 10000000;
// RenderPin works at depths 0 to 6 and refuses depth 7. This ends a chain in which each accepted
// filter exposes yet another pin to render.
constexpr int kMaxRenderDepth = 6;

// The pins returned carry the reference that Next gave them, so the caller must hand the vector to
// ReleaseAll. Pins of the other direction are released on the spot. A filter that cannot enumerate
// its pins yields an empty vector, just like one with no pins in that direction.
std::vector<IPin*> PinsOf(IBaseFilter* pFilter, PIN_DIRECTION dir) {
    std::vector<IPin*> pins;
    IEnumPins* pEnum = nullptr;
    if (FAILED(pFilter->EnumPins(&pEnum)) || pEnum == nullptr) {
        return pins;
    }
    IPin* pPin = nullptr;
    ULONG n = 0;
    while (pEnum->Next(1, &pPin, &n) == S_OK && n == 1) {
        PIN_DIRECTION d;
        if (SUCCEEDED(pPin->QueryDirection(&d)) && d == dir) {
            pins.push_back(pPin);
        } else {
            pPin->Release();
        }
    }
    pEnum->Release();
    return pins;
}

void ReleaseAll(std::vector<IPin*>& pins) {
    for (IPin* p : pins) {
        p->Release();
    }
    pins.clear();
}

// ConnectedTo hands back the peer with a reference. Its presence is all that matters here, so the
// reference is dropped at once. A failing call counts as not connected.
bool IsConnected(IPin* pPin) {
    IPin* pOther = nullptr;
    if (SUCCEEDED(pPin->ConnectedTo(&pOther)) && pOther != nullptr) {
        pOther->Release();
        return true;
    }
    return false;
}

// Returns a borrowed pointer, or null when the pin cannot be queried. RenderPin uses it for
// comparing addresses; keeping it longer than the pin would need an AddRef.
IBaseFilter* OwnerOf(IPin* pPin) {
    PIN_INFO info{};
    if (FAILED(pPin->QueryPinInfo(&info))) {
        return nullptr;
    }
    if (info.pFilter != nullptr) {
        info.pFilter->Release();  // the pin keeps it alive
    }
    return info.pFilter;
}

// Gives null for a filter that does not derive from MGLFilterBase, so the result must be tested
// before IsRenderer or GetPins is called on it.
MGLFilterBase* AsOurs(IBaseFilter* pFilter) {
    return dynamic_cast<MGLFilterBase*>(pFilter);
}

}  // namespace

MGLFilterGraph::MGLFilterGraph() = default;

MGLFilterGraph::~MGLFilterGraph() {
    // The filters are stopped while their pins are still connected and the clock is still held. On
    // a graph already stopped this does nothing.
    ChangeState(State_Stopped);
    // Connections hold the filters of both ends: they are broken first.
    for (Entry& e : m_filters) {
        // Walking the output pins is enough, as a connection has exactly one output end. Both ends
        // are told to disconnect because Disconnect acts on the pin it is called on, not on its
        // peer.
        std::vector<IPin*> pins = PinsOf(e.pFilter, PINDIR_OUTPUT);
        for (IPin* p : pins) {
            IPin* pOther = nullptr;
            if (SUCCEEDED(p->ConnectedTo(&pOther)) && pOther != nullptr) {
                p->Disconnect();
                pOther->Disconnect();
                pOther->Release();
            }
        }
        ReleaseAll(pins);
    }
    for (Entry& e : m_filters) {
        // The clock may be one of these filters, since ChooseClock prefers an audio renderer. The
        // filters let go of it before they are released, and the count held by m_pClock keeps that
        // renderer valid until the last step.
        e.pFilter->SetSyncSource(nullptr);
        e.pFilter->JoinFilterGraph(nullptr, nullptr);
        e.pFilter->Release();
    }
    if (m_pClock != nullptr) {
        m_pClock->Release();
    }
}

HRESULT MGLFilterGraph::QueryInterface(REFIID riid, void** ppv) {
    if (ppv == nullptr) {
        return E_POINTER;
    }
    // IUnknown must resolve through the same base on each request: COM compares objects by that
    // pointer, and this class inherits IUnknown along several bases.
    if (riid == IID_IUnknown || riid == IID_IFilterGraph || riid == IID_IGraphBuilder) {
        *ppv = static_cast<IGraphBuilder*>(this);
    } else if (riid == IID_IMediaControl || riid == IID_IDispatch) {
        *ppv = static_cast<IMediaControl*>(this);
    } else if (riid == IID_IMediaEvent) {
        *ppv = static_cast<IMediaEvent*>(this);
    } else if (riid == IID_IMediaEventSink) {
        *ppv = static_cast<IMediaEventSink*>(this);
    } else if (riid == IID_IMediaPosition) {
        *ppv = static_cast<IMediaPosition*>(this);
    } else if (riid == IID_IBasicAudio) {
        *ppv = static_cast<IBasicAudio*>(this);
    } else if (riid == IID_IVideoWindow || riid == IID_IBasicVideo) {
        // Those of the graph's video renderer, when it has one.
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        // The renderer answers for itself, so the reference is taken on the filter and the AddRef
        // at the end is not reached. The answer depends on timing: before a video renderer has
        // joined, the caller gets E_NOINTERFACE.
        for (const Entry& e : m_filters) {
            if (dynamic_cast<MGLVideoRendererFilter*>(e.pFilter) != nullptr) {
                return e.pFilter->QueryInterface(riid, ppv);
            }
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    } else {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
}

ULONG MGLFilterGraph::AddRef() {
    return m_ref.AddRef();
}

ULONG MGLFilterGraph::Release() {
    const ULONG n = m_ref.Release();
    if (n == 0) {
        // The destructor stops the filters, and a filter's streaming thread
        // may still send an event meanwhile (an end of stream): its sink
        // reference takes and drops a count on this graph. The count held
        // here keeps that pair from destroying the graph a second time.
        m_ref.AddRef();
        delete this;
    }
    return n;
}

// ---------------------------------------------------------------- filters

HRESULT MGLFilterGraph::AddFilter(IBaseFilter* pFilter, const char16_t* pName) {
    if (pFilter == nullptr) {
        return E_POINTER;
    }
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    std::u16string name = pName != nullptr ? pName : u"";
    for (const Entry& e : m_filters) {
        if (e.pFilter == pFilter) {
            return E_INVALIDARG;
        }
    }
    // Names are unique in a graph: a taken one gets a number.
    std::u16string unique = name;
    for (int n = 1; std::any_of(m_filters.begin(), m_filters.end(),
                                [&](const Entry& e) { return e.name == unique; });
         ++n) {
        // With "Audio Renderer" taken, "Audio Renderer 1" is tried next, then "Audio Renderer 2".
        // The suffix is a single digit, n % 10.
        unique = name + u" " + std::u16string(1, char16_t(u'0' + (n % 10)));
        if (n > 100) {
            return E_FAIL;
        }
    }
    // The filter joins before it is recorded, so a refusal leaves m_filters unchanged and takes no
    // reference. After success the graph holds a reference of its own, apart from the caller's.
    const HRESULT hr = pFilter->JoinFilterGraph(this, unique.c_str());
    if (FAILED(hr)) {
        return hr;
    }
    pFilter->AddRef();
    m_filters.push_back({pFilter, unique});
    if (auto* pAudio = dynamic_cast<MGLAudioRendererFilter*>(pFilter)) {
        // Listing the renderer and applying the stored levels under one lock closes a gap: a
        // put_Volume on another thread either finds the renderer in the list or has already stored
        // the value applied here.
        std::lock_guard<std::mutex> audio(m_audioMutex);
        m_audioRenderers.push_back(pAudio);
        pAudio->SetVolume(m_nVolume);
        pAudio->SetBalance(m_nBalance);
    }
    // This is a success code, so a caller testing with FAILED carries on. The filter is in the
    // graph, but under the numbered name.
    return unique == name ? S_OK : HRESULT(0x00040216);  // VFW_S_DUPLICATE_NAME
}

HRESULT MGLFilterGraph::RemoveFilter(IBaseFilter* pFilter) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    for (auto it = m_filters.begin(); it != m_filters.end(); ++it) {
        if (it->pFilter != pFilter) {
            continue;
        }
        // Both directions are unhooked, so the neighbours are left with free pins that can be
        // connected again.
        for (PIN_DIRECTION dir : {PINDIR_INPUT, PINDIR_OUTPUT}) {
            std::vector<IPin*> pins = PinsOf(pFilter, dir);
            for (IPin* p : pins) {
                IPin* pOther = nullptr;
                if (SUCCEEDED(p->ConnectedTo(&pOther)) && pOther != nullptr) {
                    p->Disconnect();
                    pOther->Disconnect();
                    pOther->Release();
                }
            }
            ReleaseAll(pins);
        }
        pFilter->SetSyncSource(nullptr);
        pFilter->JoinFilterGraph(nullptr, nullptr);
        {
            // The renderer leaves this list before the graph gives up its reference; otherwise
            // put_Volume could call a destroyed object. For other kinds of filter the cast gives
            // null, which matches no entry.
            std::lock_guard<std::mutex> audio(m_audioMutex);
            m_audioRenderers.erase(std::remove(m_audioRenderers.begin(), m_audioRenderers.end(),
                                               dynamic_cast<MGLAudioRendererFilter*>(pFilter)),
                                   m_audioRenderers.end());
        }
        m_filters.erase(it);
        // The filter may be destroyed here unless the caller holds its own reference, as RenderPin
        // and RenderFile do.
        pFilter->Release();
        return S_OK;
    }
    return VFW_E_NOT_FOUND;
}

HRESULT MGLFilterGraph::EnumFilters(IEnumFilters**) {
    return E_NOTIMPL;
}

std::vector<IBaseFilter*> MGLFilterGraph::GetFilters() {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    std::vector<IBaseFilter*> filters;
    for (const Entry& e : m_filters) {
        filters.push_back(e.pFilter);
    }
    return filters;
}

HRESULT MGLFilterGraph::FindFilterByName(const char16_t* pName, IBaseFilter** ppFilter) {
    if (pName == nullptr || ppFilter == nullptr) {
        return E_POINTER;
    }
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    for (const Entry& e : m_filters) {
        if (e.name == pName) {
            *ppFilter = e.pFilter;
            // This reference belongs to the caller, who has to release it.
            e.pFilter->AddRef();
            return S_OK;
        }
    }
    *ppFilter = nullptr;
    return VFW_E_NOT_FOUND;
}

HRESULT MGLFilterGraph::ConnectDirect(IPin* ppinOut, IPin* ppinIn, const AM_MEDIA_TYPE* pmt) {
    if (ppinOut == nullptr || ppinIn == nullptr) {
        return E_POINTER;
    }
    return ppinOut->Connect(ppinIn, pmt);
}

HRESULT MGLFilterGraph::Reconnect(IPin*) {
    return E_NOTIMPL;
}

HRESULT MGLFilterGraph::Disconnect(IPin* ppin) {
    if (ppin == nullptr) {
        return E_POINTER;
    }
    // Acts on the given pin alone; the pin at the other end needs a call of its own.
    return ppin->Disconnect();
}

HRESULT MGLFilterGraph::SetDefaultSyncSource() {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    ChooseClock();
    return S_OK;
}

HRESULT MGLFilterGraph::Connect(IPin* ppinOut, IPin* ppinIn) {
    if (ppinOut == nullptr || ppinIn == nullptr) {
        return E_POINTER;
    }
    // A null media type leaves the two pins to agree on one. No filter is inserted between them,
    // so pins that do not fit directly fail here; Render is the call that adds filters.
    return ppinOut->Connect(ppinIn, nullptr);
}

// -------------------------------------------------------------- rendering

HRESULT MGLFilterGraph::TryFilterForPin(IPin* pOut, IBaseFilter* pFilter, bool bAdded, int nDepth) {
    // Connects pOut to the first free input that accepts it, then renders the filter's outputs.
    // The result is S_OK when all of them were rendered, VFW_S_PARTIAL_RENDER when some were, or a
    // failure code.
    std::vector<IPin*> inputs = PinsOf(pFilter, PINDIR_INPUT);
    // This value stands when the filter has no free input pin, so a source or a fully connected
    // filter is turned down instead of passing for a success.
    HRESULT hr = VFW_E_CANNOT_CONNECT;
    for (IPin* pIn : inputs) {
        if (IsConnected(pIn)) {
            continue;
        }
        hr = pOut->Connect(pIn, nullptr);
        if (SUCCEEDED(hr)) {
            break;
        }
    }
    ReleaseAll(inputs);
    if (FAILED(hr)) {
        return hr;
    }
    // Everything the new filter puts out is rendered in turn.
    std::vector<IPin*> outputs = PinsOf(pFilter, PINDIR_OUTPUT);
    int nRendered = 0, nPartial = 0;
    for (IPin* p : outputs) {
        // An output that is already connected counts as rendered. The comparison with S_OK has to
        // be exact, because VFW_S_PARTIAL_RENDER also passes SUCCEEDED and is counted apart.
        const HRESULT r = IsConnected(p) ? S_OK : RenderPin(p, nDepth + 1);
        if (r == S_OK) {
            ++nRendered;
        } else if (SUCCEEDED(r)) {
            ++nPartial;
        }
    }
    const size_t nOutputs = outputs.size();
    ReleaseAll(outputs);
    // A filter without outputs ends the chain successfully. With two outputs of which one finds a
    // renderer, nRendered is 1 and nOutputs is 2, so the result is the partial one below.
    if (nOutputs == 0 || size_t(nRendered) == nOutputs) {
        return S_OK;
    }
    if (nRendered + nPartial > 0) {
        return VFW_S_PARTIAL_RENDER;
    }
    // Nothing downstream: the connection is undone.
    IPin* pOther = nullptr;
    // pOut has to be free again, or the next candidate tried by RenderPin could not connect to it.
    if (SUCCEEDED(pOut->ConnectedTo(&pOther)) && pOther != nullptr) {
        pOut->Disconnect();
        pOther->Disconnect();
        pOther->Release();
    }
    (void)bAdded;
    return VFW_E_CANNOT_RENDER;
}

HRESULT MGLFilterGraph::RenderPin(IPin* pOut, int nDepth) {
    if (nDepth > kMaxRenderDepth) {
        return VFW_E_CANNOT_RENDER;
    }
    if (IsConnected(pOut)) {
        return VFW_E_ALREADY_CONNECTED;
    }
    IBaseFilter* pOwner = OwnerOf(pOut);
    // The filters already in the graph first.
    std::vector<IBaseFilter*> existing = GetFilters();
    // The loop walks a copy of the list, because nested RenderPin calls add and remove entries in
    // m_filters and would invalidate iterators into it.
    for (IBaseFilter* f : existing) {
        // Skipping the owner keeps a filter's output from being fed into its own input.
        if (f == pOwner) {
            continue;
        }
        const HRESULT hr = TryFilterForPin(pOut, f, false, nDepth);
        if (SUCCEEDED(hr)) {
            return hr;
        }
    }
    // Then the built-in filters.
    HRESULT hrPartial = VFW_E_CANNOT_RENDER;
    // One filter of each kind is tried in turn: splitter, audio renderer, video renderer. A
    // splitter that connects has its own outputs rendered one level deeper before its result is
    // known here, so a single pass can build the rest of the chain.
    for (int kind = 0; kind < 3; ++kind) {
        IBaseFilter* pNew = nullptr;
        const char16_t* name = nullptr;
        switch (kind) {
            case 0:
                pNew = new MGLMediaSplitter();
                name = u"Media Splitter";
                break;
            case 1:
                pNew = new MGLAudioRendererFilter();
                name = u"Audio Renderer";
                break;
            default:
                pNew = new MGLVideoRendererFilter();
                name = u"Video Renderer";
                break;
        }
        if (FAILED(AddFilter(pNew, name))) {
            pNew->Release();
            continue;
        }
        const HRESULT hr = TryFilterForPin(pOut, pNew, true, nDepth);
        if (hr == S_OK) {
            // Drops the reference from creation. The one taken by AddFilter keeps the filter alive
            // in the graph.
            pNew->Release();
            return S_OK;
        }
        if (SUCCEEDED(hr)) {
            pNew->Release();
            return hr;
        }
        // A rejected filter is taken out before the next kind is tried, so failed attempts do not
        // pile up in the graph.
        RemoveFilter(pNew);
        pNew->Release();
        hrPartial = hr == VFW_E_CANNOT_RENDER ? hrPartial : hr;
    }
    return VFW_E_CANNOT_RENDER;
}

HRESULT MGLFilterGraph::Render(IPin* ppinOut) {
    if (ppinOut == nullptr) {
        return E_POINTER;
    }
    // RenderPin takes no lock itself and relies on its callers holding m_lock. The AddFilter,
    // GetFilters and RemoveFilter calls inside it lock again, which works because the mutex is
    // recursive.
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    if (m_state != State_Stopped) {
        return VFW_E_NOT_STOPPED;
    }
    return RenderPin(ppinOut, 0);
}

HRESULT MGLFilterGraph::AddSourceFilter(const char16_t* lpcwstrFileName,
                                        const char16_t* lpcwstrFilterName, IBaseFilter** ppFilter) {
    if (lpcwstrFileName == nullptr || ppFilter == nullptr) {
        return E_POINTER;
    }
    *ppFilter = nullptr;
    auto* pFile = new SSystem::SFile();
    if (pFile->Open(lpcwstrFileName, SSystem::SFILE_OPEN_READ | SSystem::SFILE_OPEN_SHARE_READ) !=
        0) {
        delete pFile;
        // The same code is returned whatever made Open fail.
        return HRESULT(0x80070002u);  // the file was not found
    }
    auto* pSource = new MGLDSFileSource(pFile, true);
    // Without a given name, the file path becomes the filter's name and is what FindFilterByName
    // has to be asked for.
    const HRESULT hr =
        AddFilter(pSource, lpcwstrFilterName != nullptr ? lpcwstrFilterName : lpcwstrFileName);
    if (FAILED(hr)) {
        pSource->Release();
        return hr;
    }
    *ppFilter = pSource;
    // The creation reference passes to the caller, who must release it; the graph holds a separate
    // one.
    return S_OK;
}

HRESULT MGLFilterGraph::RenderFile(const char16_t* lpcwstrFile, const char16_t*) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    IBaseFilter* pSource = nullptr;
    HRESULT hr = AddSourceFilter(lpcwstrFile, nullptr, &pSource);
    if (FAILED(hr)) {
        return hr;
    }
    std::vector<IPin*> outputs = PinsOf(pSource, PINDIR_OUTPUT);
    // Rendering starts from the first output pin. A partial render is a success code, so the
    // source and the streams that were connected stay in the graph; a failure takes the source out
    // again.
    hr = outputs.empty() ? VFW_E_CANNOT_RENDER : RenderPin(outputs[0], 0);
    ReleaseAll(outputs);
    if (FAILED(hr)) {
        RemoveFilter(pSource);
    }
    pSource->Release();
    return hr;
}

HRESULT MGLFilterGraph::SetLogFile(uintptr_t) {
    return S_OK;
}
HRESULT MGLFilterGraph::Abort() {
    return S_OK;
}
HRESULT MGLFilterGraph::ShouldOperationContinue() {
    return S_OK;
}

// ---------------------------------------------------------------- control

void MGLFilterGraph::ChooseClock() {
    // The caller must hold m_lock. An audio renderer qualifies when its first pin is connected;
    // one that is merely present is passed over, and the system clock is used instead.
    IReferenceClock* pClock = nullptr;
    for (const Entry& e : m_filters) {
        auto* pAudio = dynamic_cast<MGLAudioRendererFilter*>(e.pFilter);
        if (pAudio != nullptr && !pAudio->GetPins().empty() &&
            pAudio->GetPins()[0]->IsConnected()) {
            pClock = pAudio;
            // m_pClock owns one reference on whichever clock is chosen. CoCreateInstance delivers
            // its object with one, so the renderer needs this AddRef to match.
            pClock->AddRef();
            break;
        }
    }
    if (pClock == nullptr) {
        CoCreateInstance(CLSID_SystemClock, nullptr, CLSCTX_INPROC_SERVER, IID_IReferenceClock,
                         reinterpret_cast<void**>(&pClock));
    }
    // The new clock is already referenced at this point, so choosing the same renderer again
    // cannot destroy it between the two steps.
    if (m_pClock != nullptr) {
        m_pClock->Release();
    }
    m_pClock = pClock;
    for (const Entry& e : m_filters) {
        e.pFilter->SetSyncSource(m_pClock);
    }
}

// Gives the number of ends of stream that Notify waits for. A renderer counts once however many of
// its inputs are connected, and the test for a connected input must stay in step with the one in
// Notify.
int MGLFilterGraph::CountRenderers() {
    int n = 0;
    for (const Entry& e : m_filters) {
        MGLFilterBase* pOurs = AsOurs(e.pFilter);
        if (pOurs != nullptr && pOurs->IsRenderer()) {
            for (MGLPinBase* p : pOurs->GetPins()) {
                if (p->GetDirection() == PINDIR_INPUT && p->IsConnected()) {
                    ++n;
                    break;
                }
            }
        }
    }
    return n;
}

// The result carries a reference that the caller must release, and is null when no filter offers
// seeking.
IMediaSeeking* MGLFilterGraph::FindSeeking() {
    // A renderer passing seeking upstream answers only while connected: the
    // first seeking that answers for its capabilities is taken, else the
    // first one there is.
    IMediaSeeking* pFirst = nullptr;
    for (const Entry& e : m_filters) {
        IMediaSeeking* pSeeking = nullptr;
        if (FAILED(e.pFilter->QueryInterface(IID_IMediaSeeking,
                                             reinterpret_cast<void**>(&pSeeking))) ||
            pSeeking == nullptr) {
            continue;
        }
        uint32_t caps = 0;
        if (SUCCEEDED(pSeeking->GetCapabilities(&caps))) {
            // The fallback kept from an earlier filter is given up here, so that a single
            // reference leaves the method.
            if (pFirst != nullptr) {
                pFirst->Release();
            }
            return pSeeking;
        }
        if (pFirst == nullptr) {
            pFirst = pSeeking;
        } else {
            pSeeking->Release();
        }
    }
    return pFirst;
}

std::vector<IBaseFilter*> MGLFilterGraph::DownstreamFirst() const {
    // State changes reach the renderers first and then the other filters in
    // the reverse of the order they joined the graph (sources join before the
    // filters they feed), so that no filter delivers to one that has not
    // changed yet: a sample sent to a filter still stopped would be lost.
    std::vector<IBaseFilter*> order;
    order.reserve(m_filters.size());
    for (int pass = 0; pass < 2; ++pass) {
        // For filters joined as source, splitter, audio renderer, video renderer, pass 0 gives
        // video and audio, and pass 1 gives splitter and source. The pointers are borrowed, so the
        // list is good only while m_lock is held.
        for (auto it = m_filters.rbegin(); it != m_filters.rend(); ++it) {
            MGLFilterBase* pOurs = AsOurs(it->pFilter);
            const bool bRenderer = pOurs != nullptr && pOurs->IsRenderer();
            if (bRenderer == (pass == 0)) {
                order.push_back(it->pFilter);
            }
        }
    }
    return order;
}

// Going from stopped to running passes through paused: the middle block pauses the filters, and
// the code after it goes on to Run. Asking for the current state is a successful no-op.
HRESULT MGLFilterGraph::ChangeState(FILTER_STATE target) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    if (target == m_state) {
        return S_OK;
    }
    // Without a clock the time reads 0 throughout, and stream time then stays at 0 too.
    auto clockNow = [this]() {
        REFERENCE_TIME t = 0;
        if (m_pClock != nullptr) {
            m_pClock->GetTime(&t);
        }
        return t;
    };
    // Keeps the last failure, so that one refusing filter does not keep the loops below from
    // reaching the others.
    HRESULT hrAll = S_OK;
    if (target == State_Stopped) {
        // This must come before m_state changes, since CurrentPosition adds stream time only to a
        // graph that is not stopped. Stopping 3 s into a segment begun at 10 s stores 130,000,000,
        // and the next start resumes at 13 s.
        m_tSegment = CurrentPosition();
        for (IBaseFilter* pFilter : DownstreamFirst()) {
            pFilter->Stop();
        }
        m_state = State_Stopped;
        return S_OK;
    }
    if (m_state == State_Stopped) {
        ChooseClock();
        {
            std::lock_guard<std::mutex> events(m_eventMutex);
            // Counted before the filters are paused, so that Notify already knows how many ends to
            // expect if a short stream finishes early. Clearing the flag below lets this run
            // report its own EC_COMPLETE.
            m_nRenderersLeft = CountRenderers();
            m_bCompleteSent = false;
        }
        // Streaming resumes where it stopped (a graph that never ran starts
        // at the beginning as it is).
        if (m_bPausedOnce || m_tSegment != 0) {
            if (IMediaSeeking* pSeeking = FindSeeking()) {
                // This also serves a position set while stopped: put_CurrentPosition merely stores
                // m_tSegment then, and the seek itself happens here.
                int64_t at = m_tSegment;
                pSeeking->SetPositions(&at, AM_SEEKING_AbsolutePositioning, nullptr, 0);
                pSeeking->Release();
            }
        }
        m_bPausedOnce = true;
        for (IBaseFilter* pFilter : DownstreamFirst()) {
            const HRESULT hr = pFilter->Pause();
            if (FAILED(hr)) {
                hrAll = hr;
            }
        }
        m_state = State_Paused;
        // Equal values make the stream time 0, so the position stays at m_tSegment until the graph
        // runs.
        m_tStart = m_tPaused = clockNow();
        if (FAILED(hrAll)) {
            // m_state was set to paused just above, so this call is not taken for a no-op and
            // stops the filters that did pause. Calling it with m_lock held relies on the mutex
            // being recursive.
            ChangeState(State_Stopped);
            return hrAll;
        }
    }
    if (target == State_Paused) {
        if (m_state == State_Running) {
            for (IBaseFilter* pFilter : DownstreamFirst()) {
                pFilter->Pause();
            }
            // Freezes the position: CurrentPosition uses this value instead of the clock until the
            // next Run.
            m_tPaused = clockNow();
            m_state = State_Paused;
        }
        return S_OK;
    }
    // Running: the time spent paused does not count.
    m_tStart += clockNow() - m_tPaused;
    // Started at clock time 1000, paused at 1500 and resumed at 1800, m_tStart has become 1300, so
    // stream time continues from 500. The filters must get this same value to agree with
    // CurrentPosition.
    for (IBaseFilter* pFilter : DownstreamFirst()) {
        const HRESULT hr = pFilter->Run(m_tStart);
        if (FAILED(hr)) {
            hrAll = hr;
        }
    }
    m_state = State_Running;
    return hrAll;
}

HRESULT MGLFilterGraph::Run() {
    return ChangeState(State_Running);
}

HRESULT MGLFilterGraph::Pause() {
    return ChangeState(State_Paused);
}

HRESULT MGLFilterGraph::Stop() {
    return ChangeState(State_Stopped);
}

// The timeout is unused, as ChangeState sets m_state before it returns and there is no pending
// change to wait for.
HRESULT MGLFilterGraph::GetState(LONG, OAFilterState* pfs) {
    if (pfs == nullptr) {
        return E_POINTER;
    }
    *pfs = m_state;
    return S_OK;
}

HRESULT MGLFilterGraph::RenderFile(const char16_t* strFilename) {
    return RenderFile(strFilename, nullptr);
}

HRESULT MGLFilterGraph::AddSourceFilter(const char16_t*, IDispatch** ppUnk) {
    if (ppUnk != nullptr) {
        *ppUnk = nullptr;
    }
    return E_NOTIMPL;
}

HRESULT MGLFilterGraph::get_FilterCollection(IDispatch** ppUnk) {
    if (ppUnk != nullptr) {
        *ppUnk = nullptr;
    }
    return E_NOTIMPL;
}

HRESULT MGLFilterGraph::get_RegFilterCollection(IDispatch** ppUnk) {
    if (ppUnk != nullptr) {
        *ppUnk = nullptr;
    }
    return E_NOTIMPL;
}

HRESULT MGLFilterGraph::StopWhenReady() {
    return Stop();
}

// ----------------------------------------------------------------- events

void MGLFilterGraph::PostEvent(LONG nCode, LONG_PTR nParam1, LONG_PTR nParam2) {
    // The caller must already hold m_eventMutex, as Notify does. Locking it here would lock a
    // non-recursive mutex twice on one thread.
    m_events.push_back({nCode, nParam1, nParam2});
    m_cvEvent.notify_all();
}

HRESULT MGLFilterGraph::Notify(LONG EventCode, LONG_PTR EventParam1, LONG_PTR EventParam2) {
    // m_lock is deliberately left alone here: a streaming thread can then report an event while
    // another thread holds m_lock in ChangeState.
    std::lock_guard<std::mutex> lock(m_eventMutex);
    if (EventCode == EC_COMPLETE) {
        // A renderer of ours with nothing connected was not counted.
        if (EventParam2 != 0) {
            // The second parameter is read as an IBaseFilter pointer, so the sender must pass
            // exactly that interface. A pointer to another base of the filter would make the cast
            // invalid.
            MGLFilterBase* pOurs = AsOurs(reinterpret_cast<IBaseFilter*>(EventParam2));
            if (pOurs != nullptr && pOurs->IsRenderer()) {
                bool bConnected = false;
                for (MGLPinBase* p : pOurs->GetPins()) {
                    bConnected |= p->GetDirection() == PINDIR_INPUT && p->IsConnected();
                }
                if (!bConnected) {
                    return S_OK;
                }
            }
        }
        // One EC_COMPLETE for the graph, once every renderer has ended.
        if (m_nRenderersLeft > 0) {
            --m_nRenderersLeft;
        }
        // With two renderers, the first end takes the count from 2 to 1 and queues nothing; the
        // second takes it to 0 and queues the event. Further ends are swallowed until a start or a
        // seek clears m_bCompleteSent.
        if (m_nRenderersLeft == 0 && !m_bCompleteSent) {
            m_bCompleteSent = true;
            PostEvent(EC_COMPLETE, S_OK, 0);
        }
        return S_OK;
    }
    PostEvent(EventCode, EventParam1, EventParam2);
    return S_OK;
}

HRESULT MGLFilterGraph::GetEventHandle(uintptr_t* hEvent) {
    if (hEvent == nullptr) {
        return E_POINTER;
    }
    *hEvent = 0;
    // No waitable handle is offered; events are collected with GetEvent or WaitForCompletion.
    return E_NOTIMPL;
}

// A negative timeout waits without limit and zero just polls. When time runs out, the outputs are
// zeroed and E_ABORT is returned. An event is removed as it is read, so it reaches one caller.
HRESULT MGLFilterGraph::GetEvent(LONG* lEventCode, LONG_PTR* lParam1, LONG_PTR* lParam2,
                                 LONG msTimeout) {
    if (lEventCode == nullptr || lParam1 == nullptr || lParam2 == nullptr) {
        return E_POINTER;
    }
    std::unique_lock<std::mutex> lock(m_eventMutex);
    // Checked again after each wake-up, because a wait can end for no reason or another thread may
    // have taken the event first.
    auto ready = [this] { return !m_events.empty(); };
    if (msTimeout < 0) {
        m_cvEvent.wait(lock, ready);
    } else if (!m_cvEvent.wait_for(lock, std::chrono::milliseconds(msTimeout), ready)) {
        *lEventCode = 0;
        *lParam1 = *lParam2 = 0;
        return E_ABORT;
    }
    const Event e = m_events.front();
    m_events.pop_front();
    *lEventCode = e.nCode;
    *lParam1 = e.nParam1;
    *lParam2 = e.nParam2;
    return S_OK;
}

HRESULT MGLFilterGraph::WaitForCompletion(LONG msTimeout, LONG* pEvCode) {
    if (pEvCode == nullptr) {
        return E_POINTER;
    }
    // The deadline is fixed once, so unrelated events do not prolong the wait: with 1000 ms
    // allowed and such an event after 300 ms, the next GetEvent gets about 700. Those events are
    // consumed on the way and a later GetEvent will not see them.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(msTimeout);
    for (;;) {
        LONG code = 0;
        LONG_PTR p1 = 0, p2 = 0;
        // Clamped at 0 because GetEvent takes a negative value as an endless wait, which is passed
        // on only when the caller asked for it.
        LONG left = LONG(std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  deadline - std::chrono::steady_clock::now())
                                                  .count()));
        if (GetEvent(&code, &p1, &p2, msTimeout < 0 ? -1 : left) != S_OK) {
            *pEvCode = 0;
            return E_ABORT;
        }
        if (code == EC_COMPLETE || code == EC_ERRORABORT || code == EC_USERABORT) {
            *pEvCode = code;
            return S_OK;
        }
    }
}

HRESULT MGLFilterGraph::CancelDefaultHandling(LONG) {
    return S_OK;
}

HRESULT MGLFilterGraph::RestoreDefaultHandling(LONG) {
    return S_OK;
}

HRESULT MGLFilterGraph::FreeEventParams(LONG, LONG_PTR, LONG_PTR) {
    return S_OK;  // parameters own nothing
}

// --------------------------------------------------------------- position

REFERENCE_TIME MGLFilterGraph::CurrentPosition() {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    // Remains 0 for a stopped graph or one without a clock, and the position is then m_tSegment
    // itself. While running, a segment begun at 10 s whose m_tStart lies 2 s back gives 12 s.
    REFERENCE_TIME streamTime = 0;
    if (m_state != State_Stopped && m_pClock != nullptr) {
        REFERENCE_TIME now = 0;
        if (m_state == State_Running) {
            m_pClock->GetTime(&now);
        } else {
            now = m_tPaused;
        }
        // A clock reading earlier than m_tStart must not move the position back before the start
        // of the segment.
        streamTime = std::max<REFERENCE_TIME>(0, now - m_tStart);
    }
    REFERENCE_TIME position = m_tSegment + streamTime;
    REFERENCE_TIME end = 0;
    if (IMediaSeeking* pSeeking = FindSeeking()) {
        pSeeking->GetStopPosition(&end);
        pSeeking->Release();
        // The clock runs on after the media has ended, so the position is held at the stop
        // position. A stop position of 0 is taken as no limit.
        if (end > 0) {
            position = std::min(position, end);
        }
    }
    return position;
}

HRESULT MGLFilterGraph::get_Duration(REFTIME* plength) {
    if (plength == nullptr) {
        return E_POINTER;
    }
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    IMediaSeeking* pSeeking = FindSeeking();
    if (pSeeking == nullptr) {
        return E_NOINTERFACE;
    }
    int64_t d = 0;
    const HRESULT hr = pSeeking->GetDuration(&d);
    pSeeking->Release();
    if (FAILED(hr)) {
        return hr;
    }
    *plength = double(d) / double(kUnits);
    return S_OK;
}

HRESULT MGLFilterGraph::put_CurrentPosition(REFTIME llTime) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    // NaN and infinities are refused first: clamp cannot order a NaN, and converting one to an
    // integer is undefined.
    if (!std::isfinite(llTime)) {
        return E_INVALIDARG;
    }
    // The upper bound of 9.0e11 s becomes 9.0e18 units, which still fits below the 64-bit limit of
    // about 9.22e18. Negative times become 0, and adding 0.5 rounds to the nearest unit: 1.5 s
    // gives 15,000,000.
    const REFERENCE_TIME target =
        REFERENCE_TIME(std::clamp(llTime, 0.0, 9.0e11) * double(kUnits) + 0.5);
    m_tSegment = target;
    if (m_state == State_Stopped) {
        return S_OK;
    }
    IMediaSeeking* pSeeking = FindSeeking();
    if (pSeeking == nullptr) {
        return E_NOINTERFACE;
    }
    {
        // Reset ahead of the seek, so that ends reported after it count towards a new completion.
        // A graph that has already played to its end can complete again this way.
        std::lock_guard<std::mutex> events(m_eventMutex);
        m_nRenderersLeft = CountRenderers();
        m_bCompleteSent = false;
    }
    int64_t at = target;
    const HRESULT hr = pSeeking->SetPositions(&at, AM_SEEKING_AbsolutePositioning, nullptr, 0);
    pSeeking->Release();
    REFERENCE_TIME now = 0;
    if (m_pClock != nullptr) {
        m_pClock->GetTime(&now);
    }
    // Stream time restarts at 0 at the new m_tSegment, so the position read next is the target.
    // Setting m_tPaused as well makes this hold for a paused graph.
    m_tStart = now;
    m_tPaused = now;
    if (m_state == State_Running) {
        // Filters already running must be given the new start time. A paused graph passes it on
        // with its next Run.
        for (const Entry& e : m_filters) {
            e.pFilter->Run(m_tStart);
        }
    }
    return hr;
}

HRESULT MGLFilterGraph::get_CurrentPosition(REFTIME* pllTime) {
    if (pllTime == nullptr) {
        return E_POINTER;
    }
    *pllTime = double(CurrentPosition()) / double(kUnits);
    return S_OK;
}

HRESULT MGLFilterGraph::get_StopTime(REFTIME* pllTime) {
    if (pllTime == nullptr) {
        return E_POINTER;
    }
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    IMediaSeeking* pSeeking = FindSeeking();
    if (pSeeking == nullptr) {
        return E_NOINTERFACE;
    }
    int64_t stop = 0;
    pSeeking->GetStopPosition(&stop);
    pSeeking->Release();
    *pllTime = double(stop) / double(kUnits);
    return S_OK;
}

HRESULT MGLFilterGraph::put_StopTime(REFTIME llTime) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    if (!std::isfinite(llTime)) {
        return E_INVALIDARG;
    }
    IMediaSeeking* pSeeking = FindSeeking();
    if (pSeeking == nullptr) {
        return E_NOINTERFACE;
    }
    int64_t stop = REFERENCE_TIME(std::clamp(llTime, 0.0, 9.0e11) * double(kUnits) + 0.5);
    // The null pointer with AM_SEEKING_NoPositioning leaves the current position alone, so just
    // the stop position moves.
    const HRESULT hr = pSeeking->SetPositions(nullptr, AM_SEEKING_NoPositioning, &stop,
                                              AM_SEEKING_AbsolutePositioning);
    pSeeking->Release();
    m_tStopPosition = stop;
    return hr;
}

HRESULT MGLFilterGraph::get_PrerollTime(REFTIME* pllTime) {
    if (pllTime == nullptr) {
        return E_POINTER;
    }
    *pllTime = 0;
    return S_OK;
}

HRESULT MGLFilterGraph::put_PrerollTime(REFTIME) {
    // Accepted without effect; get_PrerollTime goes on reporting 0.
    return S_OK;
}

HRESULT MGLFilterGraph::put_Rate(double dRate) {
    // Normal speed is the one rate supported, which is why get_Rate can answer with a constant.
    return dRate == 1.0 ? S_OK : E_NOTIMPL;
}

HRESULT MGLFilterGraph::get_Rate(double* pdRate) {
    if (pdRate == nullptr) {
        return E_POINTER;
    }
    *pdRate = 1.0;
    return S_OK;
}

HRESULT MGLFilterGraph::CanSeekForward(LONG* pCanSeekForward) {
    if (pCanSeekForward == nullptr) {
        return E_POINTER;
    }
    *pCanSeekForward = OATRUE;
    return S_OK;
}

HRESULT MGLFilterGraph::CanSeekBackward(LONG* pCanSeekBackward) {
    if (pCanSeekBackward == nullptr) {
        return E_POINTER;
    }
    *pCanSeekBackward = OATRUE;
    return S_OK;
}

// ------------------------------------------------------------------ audio

HRESULT MGLFilterGraph::put_Volume(LONG lVolume) {
    // The IBasicAudio scale is in hundredths of a decibel, from 0 for full volume down to -10000
    // for silence. A value outside it leaves the stored level as it was.
    if (lVolume < -10000 || lVolume > 0) {
        return E_INVALIDARG;
    }
    // The level is stored as well as sent out, so a renderer that joins later receives it in
    // AddFilter.
    std::lock_guard<std::mutex> lock(m_audioMutex);
    m_nVolume = lVolume;
    for (MGLAudioRendererFilter* pAudio : m_audioRenderers) {
        pAudio->SetVolume(lVolume);
    }
    return S_OK;
}

HRESULT MGLFilterGraph::get_Volume(LONG* plVolume) {
    if (plVolume == nullptr) {
        return E_POINTER;
    }
    *plVolume = m_nVolume;
    return S_OK;
}

HRESULT MGLFilterGraph::put_Balance(LONG lBalance) {
    // Balance runs from -10000 through 0, the centre, to 10000. It is stored and passed on in the
    // same way as the volume.
    if (lBalance < -10000 || lBalance > 10000) {
        return E_INVALIDARG;
    }
    std::lock_guard<std::mutex> lock(m_audioMutex);
    m_nBalance = lBalance;
    for (MGLAudioRendererFilter* pAudio : m_audioRenderers) {
        pAudio->SetBalance(lBalance);
    }
    return S_OK;
}

HRESULT MGLFilterGraph::get_Balance(LONG* plBalance) {
    if (plBalance == nullptr) {
        return E_POINTER;
    }
    *plBalance = m_nBalance;
    return S_OK;
}

}  // namespace MirelGL
