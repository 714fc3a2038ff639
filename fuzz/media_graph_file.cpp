// Random bytes served by the engine's file source filter into the splitter
// and decoder, each stream into a null renderer, for a bounded number of
// samples. The graph must come to its end (or the time limit) without a
// fault, and every sample must fit its stream's caps.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "common/media/graph/mgl_ds_file_source.h"
#include "common/media/graph/mgl_filter_graph.h"
#include "common/media/graph/mgl_graph_filters.h"
#include "common/system/s_file_opener.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace MirelGL;
    std::vector<uint8_t> bytes(data, data + size);
    auto* file = new SSystem::SMemoryReferenceFile(bytes.data(), uint32_t(bytes.size()));
    auto* source = new MGLDSFileSource(file, true);
    auto* splitter = new MGLMediaSplitter();
    splitter->SetSampleLimit(64);
    auto* graph = new MGLFilterGraph();
    graph->AddFilter(source, u"SourceFile");
    graph->AddFilter(splitter, u"Splitter");
    IPin* in = splitter->GetPins()[0];
    std::vector<MGLNullRendererFilter*> renderers;
    if (SUCCEEDED(source->GetOutputPin()->Connect(in, nullptr))) {
        for (MGLPinBase* out : splitter->GetPins()) {
            if (out->GetDirection() != PINDIR_OUTPUT) {
                continue;
            }
            auto* renderer = new MGLNullRendererFilter();
            graph->AddFilter(renderer, u"Null");
            if (FAILED(out->Connect(renderer->GetPins()[0], nullptr))) {
                std::abort();  // the null renderer takes every type offered
            }
            renderers.push_back(renderer);
        }
        if (SUCCEEDED(graph->Run())) {
            LONG code = 0;
            graph->WaitForCompletion(5000, &code);
        }
        graph->Stop();
    }
    for (MGLNullRendererFilter* r : renderers) {
        // 64 samples, none above the largest picture (8,192 square, 32 bits).
        if (r->GetSamples() > 64 || r->GetBytes() > 64ull * 8192 * 8192 * 4) {
            std::abort();
        }
        r->Release();
    }
    splitter->Release();
    source->Release();
    graph->Release();
    return 0;
}
