// The separable Gaussian blur: the kernel, the two passes and their split
// over parallel work items.
#include <algorithm>
#include <cmath>
#include <vector>

#include "common/image/mgl_pixel_functions.h"
#include "common/image/mgl_pixel_rows.h"
#include "common/system/s_system_info.h"
#include "common/system/s_thread.h"

namespace MirelGL {

namespace {

constexpr int32_t kMaxRadius = 126;
constexpr uint32_t kMaxJobSlots = 16;
// Columns of one work item of the horizontal pass.
constexpr int32_t kColumnsPerItem = 64;

struct BlurPass {
    const MGLImageBuffer* pSrc;
    MGLImageBuffer* pDst;
    const uint32_t* pWeights;  // radius + 1, centre first
    int32_t nRadius;
    bool bHorizontal;
    const MGLPixelRows* pRows;
};

// Scratch of one worker: the padded source row and the accumulators.
struct BlurScratch {
    std::vector<uint8_t> padded;
    std::vector<uint16_t> acc;
};

// Output columns [x0, x1) of every row: each row's source span, widened by
// the radius and padded with the edge pixels, is summed tap by tap.
void HorizontalColumns(const BlurPass& p, int32_t x0, int32_t x1, BlurScratch& s) {
    const int32_t r = p.nRadius, w = p.pSrc->width;
    const size_t nOut = static_cast<size_t>(x1 - x0);
    s.padded.resize((nOut + 2 * size_t(r)) * 4);
    s.acc.resize(nOut * 4);
    for (int32_t y = 0; y < p.pSrc->height; ++y) {
        const uint8_t* pRow = p.pSrc->pImage + int64_t{y} * p.pSrc->pitchLine;
        // The columns inside the row in one copy, the edge pixels repeated
        // on either side.
        const int32_t nSpan = int32_t(nOut) + 2 * r;
        const int32_t iIn0 = std::clamp(r - x0, 0, nSpan);
        const int32_t iIn1 = std::clamp(w - (x0 - r), iIn0, nSpan);
        for (int32_t i = 0; i < iIn0; ++i) {
            std::copy_n(pRow, 4, &s.padded[size_t(i) * 4]);
        }
        std::copy_n(pRow + int64_t{x0 - r + iIn0} * 4, size_t(iIn1 - iIn0) * 4,
                    &s.padded[size_t(iIn0) * 4]);
        for (int32_t i = iIn1; i < nSpan; ++i) {
            std::copy_n(pRow + int64_t{w - 1} * 4, 4, &s.padded[size_t(i) * 4]);
        }
        std::fill(s.acc.begin(), s.acc.end(), uint16_t{0});
        for (int32_t t = -r; t <= r; ++t) {
            p.pRows->pfnBlurAccumulate(s.acc.data(), &s.padded[size_t(t + r) * 4], nOut * 4,
                                       p.pWeights[std::abs(t)]);
        }
        p.pRows->pfnBlurPack(p.pDst->pImage + int64_t{y} * p.pDst->pitchLine + int64_t{x0} * 4,
                             s.acc.data(), nOut * 4);
    }
}

// Output row y: the rows around it (the edge rows repeated) summed tap by
// tap.
void VerticalRow(const BlurPass& p, int32_t y, BlurScratch& s) {
    const int32_t r = p.nRadius, h = p.pSrc->height;
    const size_t nBytes = size_t(p.pSrc->width) * 4;
    s.acc.assign(nBytes, 0);
    for (int32_t t = -r; t <= r; ++t) {
        const int32_t sy = std::clamp(y + t, 0, h - 1);
        p.pRows->pfnBlurAccumulate(s.acc.data(), p.pSrc->pImage + int64_t{sy} * p.pSrc->pitchLine,
                                   nBytes, p.pWeights[std::abs(t)]);
    }
    p.pRows->pfnBlurPack(p.pDst->pImage + int64_t{y} * p.pDst->pitchLine, s.acc.data(), nBytes);
}

struct BlurSlot {
    int32_t nItem = -1;
    BlurScratch scratch;
};

// The horizontal pass hands out strips of columns, the vertical pass rows.
class BlurProcedure : public SSystem::SParallelProcedure {
public:
    BlurProcedure(const BlurPass& pass, int32_t nItems) : m_pass(pass), m_nItems(nItems) {}
    bool NextTask(void* pParam) override {
        if (m_nNext >= m_nItems) {
            return false;
        }
        static_cast<BlurSlot*>(pParam)->nItem = m_nNext++;
        return true;
    }
    void DoTask(void* pParam) override {
        auto* pSlot = static_cast<BlurSlot*>(pParam);
        RunItem(m_pass, pSlot->nItem, pSlot->scratch);
    }
    static void RunItem(const BlurPass& p, int32_t nItem, BlurScratch& s) {
        if (p.bHorizontal) {
            const int32_t x0 = nItem * kColumnsPerItem;
            HorizontalColumns(p, x0, std::min(p.pSrc->width, x0 + kColumnsPerItem), s);
        } else {
            VerticalRow(p, nItem, s);
        }
    }

private:
    const BlurPass& m_pass;
    int32_t m_nItems;
    int32_t m_nNext = 0;
};

int RunPass(const MGLImageBuffer* pSrc, MGLImageBuffer* pDst, const uint32_t* pWeights,
            int32_t nRadius, bool bHorizontal) {
    if (pSrc->pitchPixel != 4 || pDst->pitchPixel != 4) {
        return -1;
    }
    if (pSrc->width != pDst->width || pSrc->height != pDst->height) {
        return 3;
    }
    if (pSrc->width <= 0 || pSrc->height <= 0) {
        return 0;
    }
    const BlurPass pass{pSrc, pDst, pWeights, nRadius, bHorizontal, &mglPixelRows()};
    const int32_t nItems =
        bHorizontal ? (pSrc->width + kColumnsPerItem - 1) / kColumnsPerItem : pSrc->height;
    const uint32_t nLogical = SSystem::g_cpuLogicalCount;
    if (nLogical < 2) {
        BlurScratch scratch;
        for (int32_t i = 0; i < nItems; ++i) {
            BlurProcedure::RunItem(pass, i, scratch);
        }
        return 0;
    }
    const uint32_t nSlots = std::min(nLogical, kMaxJobSlots);
    std::vector<BlurSlot> slots(nSlots);
    std::vector<void*> params(nSlots);
    for (uint32_t i = 0; i < nSlots; ++i) {
        params[i] = &slots[i];
    }
    BlurProcedure procedure(pass, nItems);
    procedure.Execute(params.data(), nSlots);
    return 0;
}

}  // namespace

int32_t mglGaussianKernel(uint32_t* pWeights, float fSpread, int32_t nRadius) {
    if (!(fSpread > 0.0f)) {
        return -1;
    }
    const int32_t r = std::clamp(nRadius, 0, kMaxRadius);
    uint32_t w[kMaxRadius + 1];
    uint64_t nSum = 0;
    for (int32_t i = 0; i <= r; ++i) {
        const float e = std::exp(-(float((2 * i + 1) * (2 * i + 1)) * 0.5f) / fSpread) * 256.0f;
        const auto v = static_cast<uint32_t>(std::lrint(e));
        w[i] = v <= 1 ? 1 : v;
        nSum += i == 0 ? w[i] : 2 * uint64_t{w[i]};
    }
    // Each weight is rounded down on its own; the taps may sum to less than
    // 256, and a blurred image is then a little darker than its source.
    int32_t nUsed = r;
    for (int32_t j = 0; j <= r; ++j) {
        pWeights[j] = static_cast<uint32_t>((uint64_t{w[j]} * 256) / nSum);
        if (pWeights[j] == 0) {
            nUsed = j == 0 ? 0 : j - 1;
            break;
        }
    }
    return nUsed;
}

int mglGaussianBlur(MGLImageBuffer* pDst, const MGLImageBuffer* pSrc, MGLImageBuffer* pTemp,
                    float fSpread, int32_t nRadius) {
    if (pDst == nullptr || pSrc == nullptr || pTemp == nullptr || pDst->pImage == nullptr ||
        pSrc->pImage == nullptr || pTemp->pImage == nullptr) {
        return 3;
    }
    // Each pass reads pixels beside the ones it writes: the temporary image
    // must be neither of the others.
    if (pTemp->pImage == pSrc->pImage || pTemp->pImage == pDst->pImage) {
        return 3;
    }
    uint32_t weights[kMaxRadius + 1];
    const int32_t r = mglGaussianKernel(weights, fSpread, nRadius);
    if (r < 0) {
        return 3;
    }
    const int nResult = RunPass(pSrc, pTemp, weights, r, true);
    if (nResult != 0) {
        return nResult;
    }
    return RunPass(pTemp, pDst, weights, r, false);
}

}  // namespace MirelGL
