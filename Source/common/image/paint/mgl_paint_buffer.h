// The software 2D paint engine. It paints into an image held in system
// memory one span (a run of pixels of one row) at a time, through a pipeline
// of optional stages chosen once per paint from the paint flags and the
// pixel formats: source, convert, target load, depth load, apply stages,
// blend, second blend, store. Polygons and lines become span lists (16.16
// edges, left and top inclusive, right and bottom exclusive); images are
// painted by whole-pixel rectangles or sampled through the inverse
// placement. Paints of 16,384 pixels or more are spread over up to four
// workers, one row at a time.
#pragma once

#include <cstdint>
#include <vector>

#include "common/image/mgl_image_buffer.h"
#include "common/image/mgl_image_convert.h"
#include "common/image/paint/mgl_paint_parameter_context.h"
#include "common/image/paint/mgl_paint_stages.h"
#include "platform/core/qgx_export.h"

namespace MirelGL {

// One row of a span list: edges in 16.16 and a colour pair at each end
// (used only by scan conversions with vertex colours). The row's pixels are
// the columns (x0 + 0xFFFF) >> 16 to (x1 - 1) >> 16.
struct MGLPaintSpan {
    int32_t x0, x1;
    uint32_t colorLeft[2], colorRight[2];
};

// A span list: first and last row, total pixel count, and one record per
// row of the clip (pSpans[0] is the clip's first row).
struct MGLPaintSpanList {
    int32_t yFirst = 0, yLast = -1, nTotal = 0;
    int32_t yBase = 0;  // the row of pSpans[0]
    std::vector<MGLPaintSpan> spans;
    MGLPaintSpan& Row(int32_t y) { return spans[static_cast<size_t>(y - yBase)]; }
    const MGLPaintSpan& Row(int32_t y) const { return spans[static_cast<size_t>(y - yBase)]; }
};

// The inclusive clip rectangle of the rasterisers.
struct MGLPaintClip {
    int32_t x0, y0, x1, y1;
};

// Scan-converts a convex polygon; true when a span was produced. pColors
// holds a colour pair per vertex, or is null. Non-finite coordinates give
// no span.
QGX_EXPORT bool mglScanConvertPolygon(MGLPaintSpanList* pList, const MGLPaintClip& clip,
                                      const MGLVector2D* pVertices, uint32_t nCount,
                                      const uint32_t (*pColors)[2]);
// A one-pixel line from S to E; skip flag 1 leaves out S's pixel, 2 E's.
QGX_EXPORT bool mglRasteriseThinLine(MGLPaintSpanList* pList, const MGLPaintClip& clip,
                                     MGLVector2D s, MGLVector2D e, uint32_t nSkipFlags);

class QGX_EXPORT MGLPaintBuffer : public MGLPaintParameterContext, public MGLDrawContextInterface {
    VSL_DECLARE_DYNAMIC(MGLPaintBuffer)
public:
    MGLPaintBuffer();
    ~MGLPaintBuffer() override;

    // MGLPaintContextInterface
    int AttachTargetImage(MGLImageObject* pTarget, MGLImageObject* pZBuffer,
                          const MGLRect* pViewPort) override;
    int DetachTargetImage() override;
    int FillClearTarget(uint32_t argbColor, uint64_t nClearFlags) override;
    int FillRectangle(int32_t x, int32_t y, int32_t nWidth, int32_t nHeight, uint32_t argbColor,
                      double z, uint32_t nFlags) override;
    int FillPolygon(const MGLVector2D* pVertices, uint32_t nCount, uint32_t argbColor, double z,
                    uint32_t nFlags) override;
    int DrawImage(const MGLPaintParam& param, MGLImageObject* pSource,
                  const MGLRect* pClip) override;
    int Flush() override;
    int Finish() override;

    // MGLDrawContextInterface
    int DrawPoints(const MGLVector2D* pPoints, uint32_t nCount, uint32_t argbColor, double z,
                   uint32_t nFlags) override;
    int DrawThinLines(const MGLVector2D* pLines, uint32_t nLines, uint32_t argbColor, double z,
                      uint32_t nFlags) override;
    int SetSolidFill() override;
    int SetLinearGradient(float x0, float y0, float x1, float y1, const uint32_t* pColors,
                          uint32_t nCount) override;
    int SetConicGradient(float xCenter, float yCenter, float radStart, const uint32_t* pColors,
                         uint32_t nCount) override;

    // The number of workers of large paints (1 to 4; attach sets it from
    // the logical processor count). For tests and measurements.
    void SetWorkSlotCount(uint32_t nCount);
    uint32_t GetWorkSlotCount() const { return m_nWorkSlots; }
    // The stage set the pipeline takes its stages from (plain, SSE2 or AVX2);
    // defaults to the processor set in force.
    void SetStageSet(const MGLPaintStageSet* pSet) { m_pStages = pSet; }
    // How many paints ran on more than one worker; for tests.
    uint64_t GetParallelPaintCount() const { return m_nParallelPaints; }

    // Chooses the stages of a paint; true when more than the blend stage is
    // needed.
    bool PrepareSpanPipeline(uint32_t nFlags, const MGLImageBufferInfo& srcInfo,
                             MGLImageObject* pSource, uint32_t nTransparency, float z,
                             uint32_t rgbColorParam);
    // Paints the span list through the prepared pipeline.
    void PaintSpans();

    struct WorkSlot {
        std::vector<uint32_t> a, b, d;
        std::vector<float> c;
        int32_t xs = 0, xe = 0, y = 0;
        int32_t nRows = 0;  // rows of the current hand-out
        uint8_t* pTargetRow = nullptr;
        float* pDepthRow = nullptr;
        const uint8_t* pSourceRow = nullptr;
    };
    using SourceStage = void (*)(MGLPaintBuffer* pThis, WorkSlot& slot, int32_t x, int32_t y,
                                 int32_t n);

protected:
    // The attached target's pixels at (0, 0) and its description, and the z
    // buffer's (null without one), for engines drawing beside the paints.
    uint8_t* GetAttachedPixels(MGLImageBufferInfo* pInfo, uint8_t** ppDepth,
                               MGLImageBufferInfo* pDepthInfo) const {
        *pInfo = m_infoTarget;
        *ppDepth = m_pDepthPixels;
        *pDepthInfo = m_infoDepth;
        return m_pTargetPixels;
    }

private:
    friend struct MGLPaintBufferAccess;
    class SpanProc;
    class RectProc;

    bool ResolveDrawResult(uint32_t argbColor, uint32_t nFlags, int* pResult);
    void MapVertices(const MGLVector2D* pVertices, uint32_t nCount);
    MGLPaintClip ViewportClip() const;
    void PrepareFill(uint32_t argbColor, uint32_t nFlags);
    // Runs convert ... store on slot.a (already filled) over n pixels.
    void RunPipeline(WorkSlot& slot, uint8_t* pTarget, float* pDepth, int32_t n);
    void PaintSpanRow(WorkSlot& slot, int32_t y);
    void PaintSpanRows(WorkSlot& slot, int32_t yFirst, int32_t yLast);
    void PaintRectRow(WorkSlot& slot, int32_t w, bool bSimple);
    void PaintRect(const uint8_t* pSrc, int32_t srcPitch, uint8_t* pDst, float* pDepth, int32_t w,
                   int32_t h, bool bSimple);
    int DrawImageTransformed(const MGLPaintParam& param, MGLImageObject* pSource,
                             const MGLRect* pClip, const MGLAffine& m, uint32_t nFlags);
    int DrawImageRect(MGLImageObject* pSource, const MGLRect* pClip, const MGLImageBufferInfo& info,
                      float tx, float ty);

    static void FillSolid(MGLPaintBuffer* p, WorkSlot& slot, int32_t x, int32_t y, int32_t n);
    static void FillLinear(MGLPaintBuffer* p, WorkSlot& slot, int32_t x, int32_t y, int32_t n);
    static void FillConic(MGLPaintBuffer* p, WorkSlot& slot, int32_t x, int32_t y, int32_t n);
    // Nearest sampling of a source of 1, 2, 3 or 4 bytes per pixel.
    template <int Bytes>
    static void SampleNearest(MGLPaintBuffer* p, WorkSlot& slot, int32_t x, int32_t y, int32_t n);
    static void SampleBilinear(MGLPaintBuffer* p, WorkSlot& slot, int32_t x, int32_t y, int32_t n);

    const MGLPaintStageSet* m_pStages;
    MGLImageBufferInfo m_infoTarget{};
    MGLImageBufferInfo m_infoDepth{};
    uint8_t* m_pTargetPixels = nullptr;
    uint8_t* m_pDepthPixels = nullptr;
    bool m_bTargetWritten = false;
    bool m_bDepthWritten = false;
    MGLImageBufferInfo m_infoSource{};
    const uint8_t* m_pSourcePixels = nullptr;
    uint32_t m_palette[256] = {};
    uint8_t m_opacity[256] = {};
    uint8_t m_transparency[256] = {};
    std::vector<MGLVector2D> m_vertices;
    MGLPaintSpanList m_spans;
    // Fill state.
    int m_nFillMode = 0;
    uint32_t m_nFillColor = 0;
    std::vector<uint32_t> m_stops;
    float m_gx0 = 0, m_gy0 = 0, m_gdx = 0, m_gdy = 0;  // linear: start and increments
    float m_cx = 0, m_cy = 0, m_cOffset = 0;           // conic: centre and angle offset
    // Work slots.
    uint32_t m_nWorkSlots = 1;
    WorkSlot m_slots[4];
    // Inverse placement (16.16, translation terms in 64 bits).
    int64_t m_dudx = 0, m_dvdx = 0, m_dudy = 0, m_dvdy = 0, m_ou = 0, m_ov = 0;
    // The stage set of the current paint.
    MGLPaintStageContext m_ctx{};
    SourceStage m_pfnSource = nullptr;
    bool m_bSolidDirect = false;
    void (*m_pfnFill32)(uint8_t* pRow, size_t nPixels, uint32_t nValue) = nullptr;
    bool m_bSolidOver = false;
    uint32_t m_nSolidOver = 0;
    MGLPixelRowFn m_pfnLoad = nullptr;
    MGLPixelRowRoute m_convert{};
    MGLPixelRowFn m_pfnTargetLoad = nullptr;
    MGLPixelRowFn m_pfnStore = nullptr;
    bool m_bDepthLoad = false;
    MGLApplyStage m_apply[6] = {};
    int m_nApply = 0;
    MGLBlendStage m_pfnBlend = nullptr;
    MGLBlendStage m_pfnBlend2 = nullptr;
    uint64_t m_nParallelPaints = 0;
};

}  // namespace MirelGL
