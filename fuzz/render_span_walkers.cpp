// Random span lists, colours, depth planes and stored depths through the
// standard SSE span walker of untextured opaque primitives, once with its
// stages (the untextured stage and the opaque output stage through the
// pixel-pair buffer) and once fused: both must leave the same colour and
// depth bits. Any float the input spells (zeros, infinities, not-a-numbers)
// is allowed in the stored depths, and in the planes with one not-a-number.
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/kernels/image/vsl_image.h"
#include "common/kernels/render/vsl_rasterizer.h"
#include "common/kernels/render/vsl_render_engine.h"
#include "common/kernels/render/vsl_span_sse.h"

namespace {

struct SpanWalkersInput {
    const uint8_t* p;
    size_t n;
    template <class T>
    T Take() {
        T v{};
        const size_t k = n < sizeof(T) ? n : sizeof(T);
        std::memcpy(&v, p, k);
        p += k;
        n -= k;
        return v;
    }
    // Mostly ordinary values, sometimes any bit pattern.
    float Float() {
        const uint32_t w = Take<uint32_t>();
        if ((w & 7) == 0) {
            float f;
            const uint32_t bits = Take<uint32_t>();
            std::memcpy(&f, &bits, 4);
            return f;
        }
        return float(int32_t(w) >> 12) / 65536.0f;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    SpanWalkersInput in{pData, nSize};
    const int32_t w = 1 + in.Take<uint8_t>() % 64, h = 1 + in.Take<uint8_t>() % 6;
    VSLImageInfo* target = vslCreateImage(0, w, h, 32, 0);
    VSLImageInfo* depth = vslCreateImage(formatZ, w, h, 32, 0);
    VSLRenderEngine* e = vslCreateRenderEngine();
    std::vector<uint8_t> spans(vslSpanListBytes(uint64_t(h)));
    auto* list = reinterpret_cast<VSLSpanList*>(spans.data());
    const VSLIntArea all{0, 0, w, h};
    if (!target || !depth || !e ||
        e->ops.pfnAttachTarget(e, target, nullptr, depth, nullptr) != 0 ||
        vslGetImageView(&e->spanSetUp.targetView, target, &all) != 0 ||
        vslGetImageView(&e->spanSetUp.depthView, depth, &all) != 0) {
        if (e)
            e->ops.pfnDestroy(e);
        vslReleaseImage(target);
        vslReleaseImage(depth);
        return 0;
    }
    list->nFirstRow = in.Take<uint8_t>() % h;
    list->nLastRow = list->nFirstRow + in.Take<uint8_t>() % (h - list->nFirstRow);
    for (int32_t y = list->nFirstRow; y <= list->nLastRow; ++y) {
        VSLSpanRecord& r = list->records[y - list->nFirstRow];
        r = {};
        // Spans within the row (the rasteriser's clip), some empty.
        r.nLeftX = in.Take<uint8_t>() % w;
        r.nRightX = r.nLeftX - 2 + int32_t(in.Take<uint8_t>() % uint32_t(w + 2 - r.nLeftX));
        r.nLeftFraction = in.Take<uint32_t>();
        r.nRightFraction = in.Take<uint32_t>();
        for (int k = 0; k < 8; ++k) {
            r.leftColors[k] = in.Take<uint8_t>();
            r.rightColors[k] = in.Take<uint8_t>();
        }
    }
    // A plane value that is not a number becomes the processor's own (the one
    // invalid operations give): where two different not-a-numbers meet in a
    // sum or product, which one comes out follows the operand order the
    // compiler chose, in either form.
    auto plane = [&in]() {
        const float f = in.Float();
        if (f == f)
            return f;
        const uint32_t bits = 0xFFC00000u;
        float q;
        std::memcpy(&q, &bits, 4);
        return q;
    };
    VSLPerspectivePlanes& pl = e->spanSetUp.planes;
    pl.Q0 = plane();
    pl.N[0] = plane();
    pl.N[1] = plane();
    pl.Sz = plane();
    for (int32_t y = 0; y < h; ++y) {
        for (int32_t x = 0; x < w; ++x) {
            const uint32_t c = in.Take<uint32_t>();
            const float z = in.Float();
            std::memcpy(vslImageRow(target, y) + 4 * x, &c, 4);
            std::memcpy(vslImageRow(depth, y) + 4 * x, &z, 4);
        }
    }
    const size_t nColorBytes = size_t(target->m_nStride) * size_t(h);
    const size_t nDepthBytes = size_t(depth->m_nStride) * size_t(h);
    const std::vector<uint8_t> color0(target->m_pPixels, target->m_pPixels + nColorBytes);
    const std::vector<uint8_t> depth0(depth->m_pPixels, depth->m_pPixels + nDepthBytes);
    e->pDrawSpans = list;
    VSLSSESpanState& ss = e->sseSpan;
    ss.pfnTexelStage = VSLSpanSSE::kUntexturedStages[0];
    ss.pfnOutputStage = VSLSpanSSE::kOutputStages[0].pfnStage;
    ss.pfnEdgeStage = nullptr;
    ss.bDoublePrecision = false;
    ss.bFusedSpans = false;
    VSLSpanSSE::kWalkers[1](e);
    const std::vector<uint8_t> color1(target->m_pPixels, target->m_pPixels + nColorBytes);
    const std::vector<uint8_t> depth1(depth->m_pPixels, depth->m_pPixels + nDepthBytes);
    std::memcpy(target->m_pPixels, color0.data(), nColorBytes);
    std::memcpy(depth->m_pPixels, depth0.data(), nDepthBytes);
    ss.bFusedSpans = true;
    VSLSpanSSE::kWalkers[1](e);
    if (std::memcmp(target->m_pPixels, color1.data(), nColorBytes) != 0 ||
        std::memcmp(depth->m_pPixels, depth1.data(), nDepthBytes) != 0)
        __builtin_trap();
    e->ops.pfnDestroy(e);
    vslReleaseImage(target);
    vslReleaseImage(depth);
    return 0;
}
