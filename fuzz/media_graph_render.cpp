// Random bytes served by the engine's file source filter into the splitter
// and decoder, the video into the engine's video renderer (other streams
// into null renderers), for a bounded number of samples. The renderer runs
// without a clock (every frame drawn at once) or on a scripted clock an hour
// ahead of the graph's that moves 40 ms a reading, as the first byte says.
// The graph must come to its end (or the time limit) without a fault; the
// frame image keeps the size of the connection's type within the caps.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "common/media/graph/mgl_ds_file_source.h"
#include "common/media/graph/mgl_ds_render_media_player.h"
#include "common/media/graph/mgl_filter_graph.h"
#include "common/media/graph/mgl_graph_filters.h"
#include "common/image/mgl_image_object.h"
#include "common/system/s_file_opener.h"

namespace {

// 40 ms further at every reading.
class RenderFuzzClock : public MirelGL::IReferenceClock {
public:
    MirelGL::HRESULT QueryInterface(MirelGL::REFIID, void** ppv) override {
        *ppv = nullptr;
        return MirelGL::E_NOINTERFACE;
    }
    MirelGL::ULONG AddRef() override { return 2; }
    MirelGL::ULONG Release() override { return 1; }
    MirelGL::HRESULT GetTime(MirelGL::REFERENCE_TIME* p) override {
        *p = m_now.fetch_add(400000);
        return MirelGL::S_OK;
    }
    MirelGL::HRESULT AdviseTime(MirelGL::REFERENCE_TIME, MirelGL::REFERENCE_TIME, uintptr_t,
                                uintptr_t*) override {
        return MirelGL::E_NOTIMPL;
    }
    MirelGL::HRESULT AdvisePeriodic(MirelGL::REFERENCE_TIME, MirelGL::REFERENCE_TIME, uintptr_t,
                                    uintptr_t*) override {
        return MirelGL::E_NOTIMPL;
    }
    MirelGL::HRESULT Unadvise(uintptr_t) override { return MirelGL::E_NOTIMPL; }

private:
    // An hour ahead of the graph's clock, which gave the stream its start:
    // frames are late (drawn or dropped at once) and the end is delivered
    // without a timer.
    std::atomic<MirelGL::REFERENCE_TIME> m_now{MirelGL::MGLSystemClock::Now() + 36000000000};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace MirelGL;
    std::vector<uint8_t> bytes(data, data + size);
    const bool bScripted = size > 0 && (data[0] & 1) != 0;
    RenderFuzzClock clock;
    auto* file = new SSystem::SMemoryReferenceFile(bytes.data(), uint32_t(bytes.size()));
    auto* source = new MGLDSFileSource(file, true);
    auto* splitter = new MGLMediaSplitter();
    splitter->SetSampleLimit(64);
    auto* renderer = new MGLDSRenderMediaPlayer::Filter(nullptr);
    auto* graph = new MGLFilterGraph();
    graph->AddFilter(renderer, u"Renderer");
    graph->AddFilter(source, u"SourceFile");
    graph->AddFilter(splitter, u"Splitter");
    IPin* in = splitter->GetPins()[0];
    std::vector<MGLNullRendererFilter*> nulls;
    if (SUCCEEDED(source->GetOutputPin()->Connect(in, nullptr))) {
        for (MGLPinBase* out : splitter->GetPins()) {
            if (out->GetDirection() != PINDIR_OUTPUT) {
                continue;
            }
            if (!renderer->GetInputPin()->IsConnected() &&
                SUCCEEDED(out->Connect(renderer->GetInputPin(), nullptr))) {
                continue;
            }
            auto* null = new MGLNullRendererFilter();
            graph->AddFilter(null, u"Null");
            if (FAILED(out->Connect(null->GetPins()[0], nullptr))) {
                std::abort();  // the null renderer takes every type offered
            }
            nulls.push_back(null);
        }
        if (SUCCEEDED(graph->Run())) {
            renderer->SetSyncSource(bScripted ? &clock : nullptr);
            LONG code = 0;
            graph->WaitForCompletion(5000, &code);
        }
        graph->Stop();
        renderer->SetSyncSource(nullptr);
        if (renderer->GetInputPin()->IsConnected()) {
            std::lock_guard<std::mutex> lock(renderer->ImageLock());
            const MGLSize s = renderer->GetFrameImage()->GetImageSize();
            if (s.width != renderer->GetFormat().Width() ||
                s.height != renderer->GetFormat().Height() || s.width > 8192 || s.height > 8192) {
                std::abort();
            }
        }
        int drawn = 0;
        renderer->get_FramesDrawn(&drawn);
        if (drawn > 64) {
            std::abort();
        }
    }
    for (MGLNullRendererFilter* r : nulls) {
        r->Release();
    }
    renderer->Release();
    splitter->Release();
    source->Release();
    graph->Release();
    return 0;
}
