// The software paint buffer: attaching and locking the targets, the span
// pipeline, the primitives and fills, the span painter, and image paints.
#include "common/image/paint/mgl_paint_buffer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#include "common/image/mgl_image_object.h"
#include "common/image/mgl_pixel_functions.h"
#include "common/image/mgl_pixel_rows.h"
#include "common/system/s_system_info.h"
#include "common/system/s_thread.h"

namespace MirelGL {

// Paints shapes and images in software into a locked target image, with an optional depth image
// beside it. Attaching must come first: it locks the images, moves the pixel pointers to pixel (0,
// 0) and sizes the row buffers of the work slots. A paint call picks its stages in
// PrepareSpanPipeline, reduces its shape to a span list or a rectangle, and sends the rows through
// a source step and RunPipeline, while opaque fills and plain copies take shorter paths. Large
// paints are dealt out to workers in batches of rows, each worker with its own slot. Stages, spans
// and vertices are members that the next paint overwrites, so paints on one buffer must not
// overlap.
VSL_IMPLEMENT_DYNAMIC(MGLPaintBuffer, "MGLPaintBuffer", MGLPaintParameterContext,
                      MGLDrawContextInterface)

namespace {

// Paints of this many pixels or more are spread over the work slots.
constexpr int64_t kParallelPixels = 16384;
// A worker takes whole rows of at least this many pixels at a time, and of
// about an eighth of its share of a large paint: a hand-out moves the
// lock's cache line between processors, which costs as much as painting a
// few thousand pixels of a solid fill.
constexpr int64_t kBatchPixels = 4096;
constexpr int64_t kHandOutsPerWorker = 8;

// The larger of the fixed minimum and an eighth of one worker's share. With 4 workers, 1,000,000
// pixels give 1,000,000 / 32 = 31,250 a batch, while 16,384 pixels give 512 and are raised to
// 4,096. The worker count must not be zero; SetWorkSlotCount keeps it between 1 and 4.
int64_t BatchPixels(int64_t nTotal, uint32_t nWorkers) {
    return std::max(kBatchPixels, nTotal / (int64_t{nWorkers} * kHandOutsPerWorker));
}

// Copied byte by byte in effect, so the pointer needs no 4-byte alignment.
inline uint32_t Load32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// A float limited to a range that an int64 16.16 value holds with room for
// the products of a row walk.
inline int64_t Fixed64(float v) {
    // As a 16.16 value this limit is 2^30 pixels. Clamping comes before the cast because
    // converting a float that int64 cannot hold is undefined, and NaN needs its own test because
    // it passes through the clamp unchanged.
    const float lim = 70368744177664.0f;  // 2^46
    if (std::isnan(v))
        return 0;  // the inverse of an overflowing placement
    return static_cast<int64_t>(std::clamp(v * 65536.0f, -lim, lim));
}

}  // namespace

// Row-by-row parallel painting of a span list: the calling thread and up to
// three workers take the next non-empty row under the procedure's lock.
class MGLPaintBuffer::SpanProc : public SSystem::SParallelProcedure {
public:
    // The batch size is fixed here from the list's pixel total, so the span list and the slot
    // count must stay as they are until the procedure has run.
    explicit SpanProc(MGLPaintBuffer* p)
        : m_p(p),
          m_y(p->m_spans.yFirst),
          m_nBatch(BatchPixels(p->m_spans.nTotal, p->m_nWorkSlots)) {}
    // Hands out a run of consecutive rows by moving the shared row counter, and records the run in
    // the caller's slot for DoTask. Runs never overlap, which is what lets workers paint without a
    // lock.
    bool NextTask(void* pParam) override {
        const MGLPaintSpanList& list = m_p->m_spans;
        // Whole rows, as many as make a batch, so that short rows do not
        // spend their time at the lock.
        WorkSlot& slot = *static_cast<WorkSlot*>(pParam);
        int64_t nPixels = 0;
        slot.y = m_y;
        while (m_y <= list.yLast && nPixels < m_nBatch) {
            const MGLPaintSpan& s = list.Row(m_y++);
            // A span covers the whole pixels from x0 rounded up to the last one below x1. For x0 =
            // 1.5 and x1 = 4.0 that is pixels 2 to 3, a count of 2. An empty span can come out at
            // zero or below and is held at zero, so it cannot take pixels off the batch. The
            // 64-bit sums keep the rounding from overflowing near the ends of int32.
            nPixels += std::max<int64_t>(
                0, ((int64_t{s.x1} - 1) >> 16) - ((int64_t{s.x0} + 0xFFFF) >> 16) + 1);
        }
        // Empty rows belong to the run as well, so a run may hold more rows than its pixel count
        // suggests. Zero rows means that the list is used up and ends this worker's loop.
        slot.nRows = m_y - slot.y;
        return slot.nRows > 0;
    }
    void DoTask(void* pParam) override {
        WorkSlot& slot = *static_cast<WorkSlot*>(pParam);
        m_p->PaintSpanRows(slot, slot.y, slot.y + slot.nRows - 1);
    }

private:
    MGLPaintBuffer* m_p;
    int32_t m_y;
    int64_t m_nBatch;
};

// Row-by-row parallel rectangle paints.
class MGLPaintBuffer::RectProc : public SSystem::SParallelProcedure {
public:
    RectProc(MGLPaintBuffer* p, const uint8_t* pSrc, int32_t srcPitch, uint8_t* pDst, float* pDepth,
             int32_t w, int32_t h, bool bSimple)
        : m_p(p),
          m_pSrc(pSrc),
          m_srcPitch(srcPitch),
          m_pDst(pDst),
          m_pDepth(pDepth),
          m_w(w),
          m_h(h),
          m_bSimple(bSimple) {}
    // Deals out rows from the top and leaves the row pointers in the worker's slot. The width must
    // be above zero because the batch is divided by it; DrawImageRect checks that before it
    // paints.
    bool NextTask(void* pParam) override {
        if (m_row >= m_h)
            return false;
        WorkSlot& slot = *static_cast<WorkSlot*>(pParam);
        const int32_t r = m_row;
        const int64_t nBatch = BatchPixels(int64_t{m_w} * m_h, m_p->m_nWorkSlots);
        // At least one row, even when a single row is wider than a batch, and no more than are
        // left. A 1000 x 1000 paint with 4 workers has batches of 31,250 pixels, hence 31 rows at
        // a time and 8 rows in the last hand-out.
        slot.nRows =
            static_cast<int32_t>(std::min<int64_t>(m_h - r, std::max<int64_t>(1, nBatch / m_w)));
        m_row += slot.nRows;
        slot.pSourceRow = m_pSrc + int64_t{r} * m_srcPitch;
        slot.pTargetRow = m_pDst + int64_t{r} * m_p->m_infoTarget.pitchLine;
        // The line pitch counts bytes, so the step is taken on a byte pointer and not on the float
        // pointer. Without a depth image the pointer stays null, and DoTask leaves it so.
        slot.pDepthRow = m_pDepth != nullptr
                             ? reinterpret_cast<float*>(reinterpret_cast<uint8_t*>(m_pDepth) +
                                                        int64_t{r} * m_p->m_infoDepth.pitchLine)
                             : nullptr;
        return true;
    }
    // Steps the slot's own pointers from row to row, so the slot must not be shared with another
    // running worker.
    void DoTask(void* pParam) override {
        WorkSlot& slot = *static_cast<WorkSlot*>(pParam);
        for (int32_t i = 0; i < slot.nRows; ++i) {
            m_p->PaintRectRow(slot, m_w, m_bSimple);
            slot.pSourceRow += m_srcPitch;
            slot.pTargetRow += m_p->m_infoTarget.pitchLine;
            if (slot.pDepthRow != nullptr) {
                slot.pDepthRow = reinterpret_cast<float*>(
                    reinterpret_cast<uint8_t*>(slot.pDepthRow) + m_p->m_infoDepth.pitchLine);
            }
        }
    }

private:
    MGLPaintBuffer* m_p;
    const uint8_t* m_pSrc;
    int32_t m_srcPitch;
    uint8_t* m_pDst;
    float* m_pDepth;
    int32_t m_w, m_h;
    bool m_bSimple;
    // The next row not yet handed out. Workers share it, so it is changed in NextTask, under the
    // procedure's lock, and not in DoTask.
    int32_t m_row = 0;
};

MGLPaintBuffer::MGLPaintBuffer() : m_pStages(&mglPaintStages()) {
    m_nPaintFlags = paintSmoothStretch;
}

// Gives back locks that are still held. The qualified call states which version runs, as a class
// derived from this one is already gone by now.
MGLPaintBuffer::~MGLPaintBuffer() {
    MGLPaintBuffer::DetachTargetImage();
}

// Turns the viewport's origin and size into inclusive edges: x = 0 with a width of 640 ends at
// column 639. An empty viewport therefore ends before it starts.
MGLPaintClip MGLPaintBuffer::ViewportClip() const {
    const MGLRect& v = m_rectViewPort;
    return MGLPaintClip{v.x, v.y, v.x + v.width - 1, v.y + v.height - 1};
}

// Sizes the row buffers to the viewport's width, the longest row a clipped paint can produce. It
// has to run again whenever the viewport changes, and after the new viewport is set, or a row
// could run past its buffers.
void MGLPaintBuffer::SetWorkSlotCount(uint32_t nCount) {
    m_nWorkSlots = std::clamp(nCount, 1u, 4u);
    const auto w = static_cast<size_t>(std::max(0, m_rectViewPort.width));
    for (uint32_t i = 0; i < m_nWorkSlots; ++i) {
        WorkSlot& s = m_slots[i];
        s.a.resize(w);
        s.b.resize(w);
        s.c.resize(w);
        s.d.resize(w);
    }
}

// Returns 0 on success and a non-zero code on refusal. The order matters: old images are released
// first, new ones are normalized before they are locked, and the base class settles the viewport
// that the locks and the buffer sizes depend on.
int MGLPaintBuffer::AttachTargetImage(MGLImageObject* pTarget, MGLImageObject* pZBuffer,
                                      const MGLRect* pViewPort) {
    DetachTargetImage();
    if (pTarget != nullptr)
        pTarget->NormalizeToTexture(bufferNonPowerOf2);
    if (pZBuffer != nullptr)
        pZBuffer->NormalizeToTexture(bufferNonPowerOf2);
    // A refused attach leaves the buffer detached: nothing stays locked and
    // no pixel pointer, description or viewport of the refused images is
    // left for a later paint to write through.
    auto refuse = [&](int nCode) {
        DetachTargetImage();
        m_rectViewPort = MGLRect{};
        return nCode;
    };
    const int nResult = MGLPaintParameterContext::AttachTargetImage(pTarget, pZBuffer, pViewPort);
    if (nResult != 0)
        return refuse(nResult);
    const MGLRect view = m_rectViewPort;
    auto lock = [&](MGLImageObject* pImage, MGLImageBufferInfo* pInfo) -> uint8_t* {
        // Just the viewport is locked, and the pointer is then moved back so that paints can
        // address pixels by image coordinates. For a viewport at (10, 5) with a line pitch of 1024
        // and 4-byte pixels, that is 5 * 1024 + 10 * 4 = 5160 bytes.
        auto* p = static_cast<uint8_t*>(pImage->LockBuffer(pInfo, lockReadWrite, &view));
        if (p == nullptr)
            return nullptr;
        // Back from the viewport's first pixel to pixel (0, 0).
        p -= int64_t{view.y} * pInfo->pitchLine + int64_t{view.x} * pInfo->pitchPixel;
        // The pointer now stands for pixel (0, 0) of the whole image, so the size has to be that
        // of the whole image too; the depth check below and FillClearTarget both use it.
        const MGLSize size = pImage->GetImageSize();
        pInfo->width = size.width;
        pInfo->height = size.height;
        return p;
    };
    m_pTargetPixels = lock(pTarget, &m_infoTarget);
    if (m_pTargetPixels == nullptr)
        return refuse(1);
    // Pixels must be packed: a 24-bit target stored at 4 bytes a pixel has a pitch of 4 against a
    // depth of 3 bytes and is refused. The pixel pointer is already stored in the member, so the
    // refusal also unlocks the image.
    if (m_infoTarget.pitchPixel < 1 || m_infoTarget.pitchPixel > 4 ||
        m_infoTarget.pitchPixel != static_cast<int32_t>(m_infoTarget.depth / 8)) {
        return refuse(1);
    }
    if (pZBuffer != nullptr) {
        m_pDepthPixels = lock(pZBuffer, &m_infoDepth);
        if (m_pDepthPixels == nullptr)
            return refuse(1);
        // The depth image must cover the viewport with 32-bit values.
        if (m_infoDepth.pitchPixel != 4 || int64_t{view.x} + view.width > m_infoDepth.width ||
            int64_t{view.y} + view.height > m_infoDepth.height) {
            return refuse(1);
        }
    }
    m_bTargetWritten = m_bDepthWritten = false;
    // One span for each viewport row. DrawPoints writes its row straight into this list, so the
    // list must have its full height before the first paint.
    m_spans.spans.resize(static_cast<size_t>(view.height));
    SetWorkSlotCount(std::min<uint32_t>(SSystem::g_cpuLogicalCount, 4));
    return 0;
}

// Unlocks what was locked and tells each image whether it was written. The base class comes last
// because the image pointers are still needed here. With the pixel pointers cleared, a second call
// unlocks nothing.
int MGLPaintBuffer::DetachTargetImage() {
    if (m_pTargetPixels != nullptr && m_pTargetImage != nullptr) {
        m_pTargetImage->UnlockBuffer(m_bTargetWritten ? uint32_t{lockWrite} : 0u);
    }
    if (m_pDepthPixels != nullptr && m_pZBufferImage != nullptr) {
        m_pZBufferImage->UnlockBuffer(m_bDepthWritten ? uint32_t{lockWrite} : 0u);
    }
    m_bTargetWritten = m_bDepthWritten = false;
    m_pTargetPixels = m_pDepthPixels = nullptr;
    return MGLPaintParameterContext::DetachTargetImage();
}

// Passes on what has been written so far but keeps the locks and pixel pointers, so painting can
// go on afterwards. The written flags start again from false, and the next paint or clear sets
// them.
int MGLPaintBuffer::Flush() {
    if (m_pTargetPixels != nullptr && m_pTargetImage != nullptr) {
        m_pTargetImage->FlushBuffer(m_bTargetWritten ? uint32_t{lockWrite} : 0u);
    }
    if (m_pDepthPixels != nullptr && m_pZBufferImage != nullptr) {
        m_pZBufferImage->FlushBuffer(m_bDepthWritten ? uint32_t{lockWrite} : 0u);
    }
    m_bTargetWritten = m_bDepthWritten = false;
    return 0;
}

int MGLPaintBuffer::Finish() {
    return Flush();
}

// Clears the target, the depth image or both, inside the viewport. Flags of 0 mean both, and an
// image that is not attached is passed over.
int MGLPaintBuffer::FillClearTarget(uint32_t argbColor, uint64_t nClearFlags) {
    auto fill = [&](uint8_t* pPixels, const MGLImageBufferInfo& info, uint32_t nValue) {
        MGLImageBuffer b{};
        b.format = info.format;
        b.depth = info.depth;
        b.width = info.width;
        b.height = info.height;
        b.pitchPixel = info.pitchPixel;
        b.pitchLine = info.pitchLine;
        b.pImage = pPixels;
        mglFillImageBuffer(&b, &nValue, &m_rectViewPort);
    };
    if (m_pTargetPixels != nullptr && (nClearFlags == 0 || (nClearFlags & clearTargetColor))) {
        // The colour in the target's own pixel form.
        uint32_t nValue = argbColor;
        // Packs a row of one pixel to get the colour's stored form. Formats without a packer take
        // the ARGB value as it is; for short pixels, the bytes that the packer does not write stay
        // zero.
        if (MGLPixelRowFn pack =
                mglPixelRowPacker(m_infoTarget.format, m_infoTarget.depth, mglPixelRowsPlain())) {
            uint8_t packed[4] = {};
            pack(packed, reinterpret_cast<const uint8_t*>(&argbColor), 1);
            nValue = Load32(packed);
        }
        fill(m_pTargetPixels, m_infoTarget, nValue);
        m_bTargetWritten = true;
    }
    if (m_pDepthPixels != nullptr && (nClearFlags == 0 || (nClearFlags & clearTargetZBuffer))) {
        // The far depth is given as the bits of the stored value, since the same integer fill
        // serves the colour and the depth image.
        fill(m_pDepthPixels, m_infoDepth, kPaintDepthFarBits);
        m_bDepthWritten = true;
    }
    return 0;
}

// Chooses the stages for one paint and fills the context they read. Returns true when a row needs
// more than the single blend, false when source rows can be blended straight onto the target. It
// leaves the source function null, so callers that paint spans must set it afterwards.
bool MGLPaintBuffer::PrepareSpanPipeline(uint32_t nFlags, const MGLImageBufferInfo& src,
                                         MGLImageObject* pSource, uint32_t nTransparency, float z,
                                         uint32_t rgbColorParam) {
    const MGLPaintStageSet& st = *m_pStages;
    const MGLPixelRows& rows = mglPixelRows();
    uint32_t t = mglClampTransparency(nTransparency);
    if (const TransformEntry* pTop = Top())
        t = mglCombineTransparency(pTop->nTransparency, t);

    // Everything a former paint chose is cleared first. PrepareFill sets the two solid flags after
    // this call, and an image paint relies on finding them false, or it would be painted as a
    // plain colour.
    m_pfnSource = nullptr;
    m_bSolidDirect = false;
    m_bSolidOver = false;
    m_pfnLoad = nullptr;
    m_convert = MGLPixelRowRoute{};
    m_pfnTargetLoad = m_pfnStore = nullptr;
    m_bDepthLoad = false;
    m_nApply = 0;
    m_pfnBlend = m_pfnBlend2 = nullptr;
    // Apply stages in running order; a stage put in front runs first.
    auto putFirst = [&](MGLApplyStage f) {
        // The conditions below call this in reverse running order. With all of them met, the row
        // passes through the palette, then the colour mask, then the alpha product, then the stage
        // the caller asked for.
        std::memmove(m_apply + 1, m_apply, sizeof(MGLApplyStage) * static_cast<size_t>(m_nApply));
        m_apply[0] = f;
        ++m_nApply;
    };

    const uint32_t srcType = src.format & formatTypeMask;
    const uint32_t dstType = m_infoTarget.format & formatTypeMask;
    // Gray sources are left out of the conversion. Others get one when their colour type differs
    // from the target's, or when they carry no alpha flag.
    if (srcType != formatGray && (srcType != dstType || !(src.format & formatFlagAlpha))) {
        mglPixelRowConverter(&m_convert, m_infoTarget.format, src.format, rows);
    }
    m_pfnLoad = mglPixelRowUnpacker(src.format, src.depth, src.pitchPixel, rows);
    // The blend stages work on 32-bit pixels, so a target of another size is unpacked into a row
    // buffer, blended there and packed again.
    if (m_infoTarget.pitchPixel != 4) {
        m_pfnTargetLoad = mglPixelRowUnpacker(m_infoTarget.format, m_infoTarget.depth,
                                              m_infoTarget.pitchPixel, rows);
        m_pfnStore = mglPixelRowPacker(m_infoTarget.format, m_infoTarget.depth, rows);
    }
    const uint32_t apply = (nFlags & paintMaskApply) >> paintApplyShifter;
    static const int kApplyOf[16] = {paintStageColorAdd,
                                     -1,
                                     paintStageColorMul,
                                     -1,
                                     -1,
                                     -1,
                                     -1,
                                     -1,
                                     paintStageAlphaMul,
                                     paintStageColorMask,
                                     -1,
                                     -1,
                                     -1,
                                     -1,
                                     -1,
                                     -1};
    // The low four bits of the code pick the stage: 0x88 gives entry 8, the alpha product, and
    // 0x89 gives entry 9, the colour mask. Code 0 is tested apart because entry 0 is a real stage,
    // and entries of -1 add nothing.
    if (apply != 0 && kApplyOf[apply & 0xF] >= 0)
        putFirst(st.apply[kApplyOf[apply & 0xF]]);
    // The source's colours have not been multiplied by their alpha yet. Code 0x88 has already put
    // that stage in, and a second one would multiply twice.
    if ((src.format & formatFlagNoProductOfAlpha) && apply != 0x88) {
        putFirst(st.apply[paintStageAlphaMul]);
    }
    uint32_t color = rgbColorParam;
    // The context holds a single colour, so the source's clip colour replaces the caller's for
    // this paint. With code 0x89 the mask is already in place and the caller's colour stays.
    if ((src.format & formatFlagClipping) && apply != 0x89) {
        putFirst(st.apply[paintStageColorMask]);
        color = src.colorClip;
    }
    // Put in front last and so run first: the stages after it need colours, not palette indexes.
    // The table is zeroed beforehand, so entries that the image does not supply read as 0.
    if ((src.format & formatFlagPalette) && pSource != nullptr) {
        std::memset(m_palette, 0, sizeof(m_palette));
        pSource->GetPaletteTable(m_palette, 256);
        putFirst(st.apply[paintStagePalette]);
    }
    const uint32_t function = (nFlags & paintMaskFunction) >> paintFunctionShifter;
    static const int kBlendOf[16] = {paintStageAdd,
                                     paintStageSub,
                                     paintStageMul,
                                     paintStageDiv,
                                     paintStageMax,
                                     paintStageMin,
                                     paintStageScreen,
                                     -1,
                                     paintStageMove,
                                     paintStageMultipleByAlpha,
                                     paintStageDstAlphaMask,
                                     -1,
                                     -1,
                                     -1,
                                     -1,
                                     -1};
    int nBlend = -1;
    if (function != 0 && kBlendOf[function & 0xF] >= 0)
        nBlend = kBlendOf[function & 0xF];
    // Without a depth image the request for depth order is dropped, and the paint falls back to an
    // ordinary blend.
    if (m_pDepthPixels == nullptr)
        nFlags &= ~uint32_t{paintWithZOrder};
    m_ctx.nTransparency = t;
    m_ctx.zOrder = z;
    m_ctx.rgbColorParam = color;
    m_ctx.pOpacity = m_opacity;
    m_ctx.pTransparency = m_transparency;
    m_ctx.pPalette = m_palette;
    bool bTables = false;
    // With neither a blend function nor depth order, the blend follows from two questions: whether
    // the source has alpha (over or copy), and whether the paint is transparent. Among these four,
    // the transparent copy is the one that needs the tables below.
    if (nBlend < 0 && !(nFlags & paintWithZOrder)) {
        const bool bAlpha = (src.format & formatFlagAlpha) != 0;
        nBlend = bAlpha ? (t != 0 ? paintStageOverTransparent : paintStageOver)
                        : (t != 0 ? paintStageCopyTransparent : paintStageCopyOpaque);
        bTables = nBlend == paintStageCopyTransparent;
    } else {
        if (t > 0) {
            if (nBlend == paintStageMove) {
                nBlend = paintStageMoveTransparent;
            } else {
                // Added at the end, not in front, so that transparency acts on the finished colour
                // just before the blend. The move blend has a transparent form of its own and
                // needs no such stage.
                m_apply[m_nApply++] = st.apply[paintStageTransparency];
            }
            bTables = true;
        }
        if (nFlags & paintWithZOrder) {
            // Without a blend function, the depth-aware over blend does the whole work. With one,
            // that blend runs first and the depth copy follows it as a second blend.
            if (nBlend < 0) {
                nBlend = paintStageDepthOver;
            } else {
                m_pfnBlend2 = st.blend[paintStageDepthCopy];
            }
            // For a test without writing, the row's depth values are copied and the blends get the
            // copy, so whatever they store there never reaches the depth image.
            if (nFlags & paintWithZOrderNoWrite) {
                m_bDepthLoad = true;
            } else {
                m_bDepthWritten = true;
            }
        }
    }
    m_pfnBlend = st.blend[nBlend];
    if (bTables) {
        // Both products round down. For t = 64, entry 255 gives 255 * 192 >> 8 = 191 and 255 * 64
        // >> 8 = 63, which add up to 254 and so cannot overflow a byte when summed.
        for (uint32_t i = 0; i < 256; ++i) {
            m_opacity[i] = static_cast<uint8_t>((i * (256 - t)) >> 8);
            m_transparency[i] = static_cast<uint8_t>((i * t) >> 8);
        }
    }
    // Set before clipping is known, so an image paint that ends up outside the viewport still
    // marks the target as written.
    m_bTargetWritten = true;
    return m_pfnLoad != nullptr || m_convert.nSteps > 0 || m_pfnTargetLoad != nullptr ||
           m_pfnStore != nullptr || m_nApply > 0 || m_pfnBlend2 != nullptr || m_bDepthLoad ||
           (nFlags & paintWithZOrder) != 0;
}

// Takes n source pixels from the slot's first row buffer and carries them to the target. The
// pixels are changed in place, so the buffer has to be filled again for the next row.
void MGLPaintBuffer::RunPipeline(WorkSlot& slot, uint8_t* pTarget, float* pDepth, int32_t n) {
    const auto count = static_cast<size_t>(n);
    uint32_t* a = slot.a.data();
    if (m_convert.nSteps > 0) {
        m_convert.Run(reinterpret_cast<uint8_t*>(a), reinterpret_cast<uint8_t*>(a), count);
    }
    uint32_t* pRow = reinterpret_cast<uint32_t*>(pTarget);
    // A 32-bit target skips this, and the blends then write straight into the image.
    if (m_pfnTargetLoad != nullptr) {
        m_pfnTargetLoad(reinterpret_cast<uint8_t*>(slot.b.data()), pTarget, count);
        pRow = slot.b.data();
    }
    float* pZ = pDepth;
    if (m_bDepthLoad && pDepth != nullptr) {
        std::memcpy(slot.c.data(), pDepth, count * 4);
        pZ = slot.c.data();
    }
    for (int i = 0; i < m_nApply; ++i)
        m_apply[i](m_ctx, a, count);
    // Both blends get the same rows, so the second one sees what the first has left in them.
    m_pfnBlend(m_ctx, pRow, pZ, a, count);
    if (m_pfnBlend2 != nullptr)
        m_pfnBlend2(m_ctx, pRow, pZ, a, count);
    if (m_pfnStore != nullptr) {
        m_pfnStore(pTarget, reinterpret_cast<const uint8_t*>(slot.b.data()), count);
    }
}

// Paints one row of the span list. The edges are rounded as in SpanProc::NextTask, and the two
// must agree, or the batches would be measured by pixels that are not painted.
void MGLPaintBuffer::PaintSpanRow(WorkSlot& slot, int32_t y) {
    const MGLPaintSpan& s = m_spans.Row(y);
    const auto xs = static_cast<int32_t>((int64_t{s.x0} + 0xFFFF) >> 16);
    const auto xe = static_cast<int32_t>((int64_t{s.x1} - 1) >> 16);
    if (xs > xe)
        return;
    const int32_t n = xe - xs + 1;
    uint8_t* pTarget = m_pTargetPixels + int64_t{y} * m_infoTarget.pitchLine +
                       int64_t{xs} * m_infoTarget.pitchPixel;
    if (m_bSolidDirect) {
        // An opaque solid colour over 32-bit pixels: what Over and the opaque
        // copy would write, stored at once.
        m_pfnFill32(pTarget, static_cast<size_t>(n), m_nFillColor | 0xFF000000u);
        return;
    }
    if (m_bSolidOver) {
        // A translucent solid colour: the Over formula with the colour
        // already scaled by the transparency.
        m_pStages->pfnOverSolid(reinterpret_cast<uint32_t*>(pTarget), m_nSolidOver,
                                static_cast<size_t>(n));
        return;
    }
    // The source function leaves n pixels in the slot's first buffer, as RunPipeline expects; xs
    // and y tell it where in the gradient or image the row begins.
    m_pfnSource(this, slot, xs, y, n);
    float* pDepth = m_pDepthPixels != nullptr
                        ? reinterpret_cast<float*>(
                              m_pDepthPixels + int64_t{y} * m_infoDepth.pitchLine + int64_t{xs} * 4)
                        : nullptr;
    RunPipeline(slot, pTarget, pDepth, n);
}

// Paints an inclusive range of rows. The range must hold at least one row, since the first row is
// read before the loop; both callers see to that.
void MGLPaintBuffer::PaintSpanRows(WorkSlot& slot, int32_t yFirst, int32_t yLast) {
    if (!m_bSolidDirect) {
        for (int32_t y = yFirst; y <= yLast; ++y)
            PaintSpanRow(slot, y);
        return;
    }
    // An opaque solid colour: each row's edges are read before the row
    // before is stored, so that the reading never waits behind the stores
    // (whose addresses repeat the span list's low address bits).
    const uint32_t nColor = m_nFillColor | 0xFF000000u;
    int32_t x0 = m_spans.Row(yFirst).x0, x1 = m_spans.Row(yFirst).x1;
    for (int32_t y = yFirst; y <= yLast; ++y) {
        const auto xs = static_cast<int32_t>((int64_t{x0} + 0xFFFF) >> 16);
        const auto xe = static_cast<int32_t>((int64_t{x1} - 1) >> 16);
        // The last row has no successor in the range, so reading ahead stops here and stays within
        // the list.
        if (y < yLast) {
            x0 = m_spans.Row(y + 1).x0;
            x1 = m_spans.Row(y + 1).x1;
        }
        if (xs <= xe) {
            m_pfnFill32(m_pTargetPixels + int64_t{y} * m_infoTarget.pitchLine +
                            int64_t{xs} * m_infoTarget.pitchPixel,
                        static_cast<size_t>(xe - xs + 1), nColor);
        }
    }
}

void MGLPaintBuffer::PaintSpans() {
    if (m_spans.nTotal <= 0 || m_spans.yLast < m_spans.yFirst)
        return;
    // The threshold is met by a square of 128 x 128 pixels. Smaller paints, and those with a
    // single slot, run on the calling thread with the first slot.
    if (m_spans.nTotal >= kParallelPixels && m_nWorkSlots >= 2) {
        SpanProc proc(this);
        void* params[4];
        for (uint32_t i = 0; i < m_nWorkSlots; ++i)
            params[i] = &m_slots[i];
        proc.Execute(params, m_nWorkSlots);
        ++m_nParallelPaints;
        return;
    }
    PaintSpanRows(m_slots[0], m_spans.yFirst, m_spans.yLast);
}

void MGLPaintBuffer::PaintRectRow(WorkSlot& slot, int32_t w, bool bSimple) {
    const auto n = static_cast<size_t>(w);
    // The source row goes to the blend as it lies in the image, with no copy. This holds just for
    // 32-bit sources and targets whose pipeline is the one blend.
    if (bSimple) {
        m_pfnBlend(m_ctx, reinterpret_cast<uint32_t*>(slot.pTargetRow), slot.pDepthRow,
                   reinterpret_cast<const uint32_t*>(slot.pSourceRow), n);
        return;
    }
    if (m_pfnLoad != nullptr) {
        m_pfnLoad(reinterpret_cast<uint8_t*>(slot.a.data()), slot.pSourceRow, n);
    } else {
        std::memcpy(slot.a.data(), slot.pSourceRow, n * 4);
    }
    RunPipeline(slot, slot.pTargetRow, slot.pDepthRow, w);
}

// Paints w x h pixels from pointers to the first pixel of each side. Clipping must be done
// already, as nothing here checks the viewport.
void MGLPaintBuffer::PaintRect(const uint8_t* pSrc, int32_t srcPitch, uint8_t* pDst, float* pDepth,
                               int32_t w, int32_t h, bool bSimple) {
    if (int64_t{w} * h >= kParallelPixels && m_nWorkSlots >= 2) {
        RectProc proc(this, pSrc, srcPitch, pDst, pDepth, w, h, bSimple);
        void* params[4];
        for (uint32_t i = 0; i < m_nWorkSlots; ++i)
            params[i] = &m_slots[i];
        proc.Execute(params, m_nWorkSlots);
        ++m_nParallelPaints;
        return;
    }
    WorkSlot& slot = m_slots[0];
    for (int32_t r = 0; r < h; ++r) {
        slot.pSourceRow = pSrc + int64_t{r} * srcPitch;
        slot.pTargetRow = pDst + int64_t{r} * m_infoTarget.pitchLine;
        slot.pDepthRow = pDepth != nullptr
                             ? reinterpret_cast<float*>(reinterpret_cast<uint8_t*>(pDepth) +
                                                        int64_t{r} * m_infoDepth.pitchLine)
                             : nullptr;
        PaintRectRow(slot, w, bSimple);
    }
}

// ---- primitives and fills ----

bool MGLPaintBuffer::ResolveDrawResult(uint32_t argbColor, uint32_t, int* pResult) {
    // In solid mode a colour of 0 paints nothing and is answered with code 3. In the gradient
    // modes the colour argument is not looked at; there an empty list of stops gives the same
    // code.
    if (m_nFillMode == 0 && argbColor == 0) {
        *pResult = 3;
        return false;
    }
    if (m_nFillMode != 0 && m_stops.empty()) {
        *pResult = 3;
        return false;
    }
    *pResult = 0;
    // Without a target this returns false with a result of 0, so a draw call ends early but
    // reports success.
    return m_pTargetPixels != nullptr;
}

// Fills the shared vertex list with the points under the top transform, or with the points as
// given when the transform stack is empty. The list is overwritten by the next shape.
void MGLPaintBuffer::MapVertices(const MGLVector2D* p, uint32_t n) {
    m_vertices.resize(n);
    const TransformEntry* pTop = Top();
    for (uint32_t i = 0; i < n; ++i)
        m_vertices[i] = pTop != nullptr ? pTop->affine.Map(p[i].x, p[i].y) : p[i];
}

// Sets up a fill as though its source were a 32-bit ARGB image with no transparency of its own;
// the transparency of the top transform still counts. It must run before PaintSpans, which uses
// the source function chosen here.
void MGLPaintBuffer::PrepareFill(uint32_t argbColor, uint32_t nFlags) {
    MGLImageBufferInfo src{};
    src.format = formatARGB;
    src.depth = 32;
    src.pitchPixel = 4;
    PrepareSpanPipeline(nFlags, src, nullptr, 0, 0.0f, 0);
    m_nFillColor = argbColor;
    if (m_nFillMode == 1) {
        m_pfnSource = FillLinear;
    } else if (m_nFillMode == 2 && m_stops.size() >= 2) {
        m_pfnSource = FillConic;
    } else {
        // A conic gradient of one stop is that stop's colour.
        if (m_nFillMode == 2)
            m_nFillColor = m_stops[0];
        m_pfnSource = FillSolid;
    }
    const MGLPaintStageSet& st = *m_pStages;
    m_pfnFill32 = mglPixelRows().pfnFill32;
    // The direct store is allowed when the pipeline has come down to a single blend on 32-bit
    // pixels. Under the over blend an alpha of 254 already counts as opaque: 0xFE80C0FF is stored
    // as 0xFF80C0FF.
    m_bSolidDirect = m_pfnSource == FillSolid && m_infoTarget.pitchPixel == 4 && m_nApply == 0 &&
                     m_convert.nSteps == 0 && m_pfnBlend2 == nullptr && !m_bDepthLoad &&
                     m_pfnStore == nullptr &&
                     ((m_pfnBlend == st.blend[paintStageOver] && (m_nFillColor >> 24) >= 254) ||
                      m_pfnBlend == st.blend[paintStageCopyOpaque]);
    // Translucent solid colours under the Over blends, on 32-bit targets.
    if (!m_bSolidDirect && m_pfnSource == FillSolid && m_infoTarget.pitchPixel == 4 &&
        m_nApply == 0 && m_convert.nSteps == 0 && m_pfnBlend2 == nullptr && !m_bDepthLoad &&
        m_pfnStore == nullptr && m_nFillColor != 0) {
        if (m_pfnBlend == st.blend[paintStageOver]) {
            m_bSolidOver = true;
            m_nSolidOver = m_nFillColor;
        } else if (m_pfnBlend == st.blend[paintStageOverTransparent]) {
            // Scales all four channels once here instead of for each pixel. With a transparency of
            // 128, the colour 0x80402010 becomes 0x40201008.
            uint32_t scaled = 0;
            for (int c = 0; c < 4; ++c) {
                scaled |= ((((m_nFillColor >> (8 * c)) & 0xFF) * (256 - m_ctx.nTransparency)) >> 8)
                          << (8 * c);
            }
            m_bSolidOver = true;
            m_nSolidOver = scaled;
        }
    }
}

int MGLPaintBuffer::FillRectangle(int32_t x, int32_t y, int32_t w, int32_t h, uint32_t argbColor,
                                  double z, uint32_t nFlags) {
    return MGLDrawContextInterface::FillRectangle(x, y, w, h, argbColor, z, nFlags);
}

int MGLPaintBuffer::FillPolygon(const MGLVector2D* pVertices, uint32_t nCount, uint32_t argbColor,
                                double, uint32_t nFlags) {
    int nResult = 0;
    if (pVertices == nullptr || nCount < 3)
        return 3;
    if (!ResolveDrawResult(argbColor, nFlags, &nResult))
        return nResult;
    MapVertices(pVertices, nCount);
    // Returns false when no part of the polygon is left inside the viewport. The pipeline is then
    // not set up, and the target is not marked as written.
    if (mglScanConvertPolygon(&m_spans, ViewportClip(), m_vertices.data(), nCount, nullptr)) {
        PrepareFill(argbColor, nFlags);
        PaintSpans();
    }
    return 0;
}

// Draws nLines joined lines, so p must hold nLines + 1 points. A null p is answered with 3, while
// zero lines is a success that paints nothing.
int MGLPaintBuffer::DrawThinLines(const MGLVector2D* p, uint32_t nLines, uint32_t argbColor, double,
                                  uint32_t nFlags) {
    int nResult = 0;
    if (!ResolveDrawResult(argbColor, nFlags, &nResult) || p == nullptr || nLines == 0) {
        return p == nullptr && nResult == 0 ? 3 : nResult;
    }
    MapVertices(p, nLines + 1);
    bool bPrepared = false;
    for (uint32_t i = 0; i < nLines; ++i) {
        // Marks end points that another line already covers, since a translucent colour would be
        // blended twice there. A closed triangle given as 4 points passes 0, then 1 for the shared
        // start, then 3 for the last line, which also ends on the first point.
        uint32_t skip = i > 0 ? 1u : 0u;
        if (p[i + 1].x == p[0].x && p[i + 1].y == p[0].y)
            skip |= 2;
        if (mglRasteriseThinLine(&m_spans, ViewportClip(), m_vertices[i], m_vertices[i + 1],
                                 skip)) {
            // The stages are the same for each line and are set up once, for the first line that
            // shows. The spans must be painted inside the loop because the next line reuses the
            // list.
            if (!bPrepared)
                PrepareFill(argbColor, nFlags);
            bPrepared = true;
            PaintSpans();
        }
    }
    return 0;
}

int MGLPaintBuffer::DrawPoints(const MGLVector2D* p, uint32_t nCount, uint32_t argbColor, double,
                               uint32_t nFlags) {
    int nResult = 0;
    if (p == nullptr)
        return 3;
    if (!ResolveDrawResult(argbColor, nFlags, &nResult))
        return nResult;
    MapVertices(p, nCount);
    const MGLRect& v = m_rectViewPort;
    bool bPrepared = false;
    for (uint32_t i = 0; i < nCount; ++i) {
        // In the default rounding mode, halves go to the even neighbour: 2.5 becomes 2 and 3.5
        // becomes 4.
        const double X = std::nearbyint(static_cast<double>(m_vertices[i].x));
        const double Y = std::nearbyint(static_cast<double>(m_vertices[i].y));
        // The test is written as a negation so that a NaN coordinate fails it and is skipped. It
        // also comes before the casts, which are undefined for values outside int32.
        if (!(X >= v.x && X < static_cast<double>(v.x) + v.width && Y >= v.y &&
              Y < static_cast<double>(v.y) + v.height)) {
            continue;
        }
        const auto x = static_cast<int32_t>(X), y = static_cast<int32_t>(Y);
        if (!bPrepared)
            PrepareFill(argbColor, nFlags);
        bPrepared = true;
        // Builds by hand a span list of one row and one pixel. The total of 1 is needed, as
        // PaintSpans ignores a list without pixels.
        m_spans.yBase = v.y;
        m_spans.yFirst = m_spans.yLast = y;
        m_spans.nTotal = 1;
        MGLPaintSpan& s = m_spans.Row(y);
        // For x = 5 the span runs from 327680 to 393215; the painter's rounding makes both the
        // first and the last pixel 5.
        s.x0 = x * 65536;
        s.x1 = x * 65536 + 0xFFFF;
        PaintSpans();
    }
    return 0;
}

int MGLPaintBuffer::SetSolidFill() {
    m_nFillMode = 0;
    return 0;
}

// Scales the direction so that the projection of a point gives its position among the stops, from
// 0 at the start to the stop count less one at the end. From (0, 0) to (100, 0) with 3 stops the
// step is 0.02 a pixel, so x = 50 lies at position 1, the middle stop. A null list leaves no
// stops, and later draws answer 3.
int MGLPaintBuffer::SetLinearGradient(float x0, float y0, float x1, float y1,
                                      const uint32_t* pColors, uint32_t nCount) {
    m_stops.assign(pColors, pColors != nullptr ? pColors + nCount : pColors);
    const float dx = x1 - x0, dy = y1 - y0;
    const float len2 = dx * dx + dy * dy;
    // Coinciding end points would divide by zero. With the factor 1 both steps are zero, which
    // places the whole fill at position 0. The signed count keeps an empty list from wrapping
    // round to a huge number.
    const float h =
        len2 != 0.0f ? static_cast<float>(static_cast<int64_t>(m_stops.size()) - 1) / len2 : 1.0f;
    m_gx0 = x0;
    m_gy0 = y0;
    m_gdx = dx * h;
    m_gdy = dy * h;
    m_nFillMode = 1;
    return 0;
}

int MGLPaintBuffer::SetConicGradient(float xc, float yc, float radStart, const uint32_t* pColors,
                                     uint32_t nCount) {
    m_stops.assign(pColors, pColors != nullptr ? pColors + nCount : pColors);
    constexpr double kPi = std::numbers::pi;
    m_cx = xc;
    m_cy = yc;
    // Whole turns are taken out of the start angle, leaving an offset above 2 pi and up to 4 pi.
    // Start angles of pi / 2 and 5 pi / 2 both give 3.5 pi. Since atan2 returns at least -pi, the
    // sum in FillConic stays positive.
    m_cOffset =
        static_cast<float>((2.0 * std::floor(radStart / (2.0 * kPi)) + 4.0) * kPi - radStart);
    m_nFillMode = 2;
    return 0;
}

void MGLPaintBuffer::FillSolid(MGLPaintBuffer* p, WorkSlot& slot, int32_t, int32_t, int32_t n) {
    std::fill_n(slot.a.data(), n, p->m_nFillColor);
}

void MGLPaintBuffer::FillLinear(MGLPaintBuffer* p, WorkSlot& slot, int32_t x, int32_t y,
                                int32_t n) {
    MGLPaintLinearRow g;
    // The part of the projection that is constant along the row is worked out once, in double; the
    // row function is left with the steps in x.
    g.base = (y - static_cast<double>(p->m_gy0)) * p->m_gdy;
    g.gx = p->m_gdx;
    g.x0 = p->m_gx0;
    g.x = x;
    g.pStops = p->m_stops.data();
    g.nStops = p->m_stops.size();
    p->m_pStages->pfnLinearRow(slot.a.data(), g, static_cast<size_t>(n));
}

void MGLPaintBuffer::FillConic(MGLPaintBuffer* p, WorkSlot& slot, int32_t x, int32_t y, int32_t n) {
    const std::vector<uint32_t>& stops = p->m_stops;
    const auto count = static_cast<int64_t>(stops.size());
    constexpr double kPi = std::numbers::pi;
    const double scale = static_cast<double>(count - 2) / (2.0 * kPi);
    uint32_t* a = slot.a.data();
    // The sign is turned so that angles grow towards lower row numbers.
    const double dy = -(y - static_cast<double>(p->m_cy));
    for (int32_t k = 0; k < n; ++k) {
        const double angle = std::atan2(dy, (x + k) - static_cast<double>(p->m_cx));
        const float pos = static_cast<float>(scale * (angle + p->m_cOffset));
        // The position gets 8 fraction bits: 2.25 becomes 576, which is stop 2 with a weight of 64
        // out of 256 towards stop 3. A position that is not finite is replaced by 0, as it cannot
        // be rounded to an integer.
        const int64_t q = std::isfinite(pos) ? std::llround(static_cast<double>(pos) * 256.0) : 0;
        // The ring of stops: the position wraps around all of them.
        int64_t i = (q >> 8) % count;
        if (i < 0)
            i += count;
        // After the last stop comes the first, which closes the ring.
        const int64_t j = i + 1 == count ? 0 : i + 1;
        a[k] = mglPaintMix(stops[static_cast<size_t>(i)], stops[static_cast<size_t>(j)],
                           static_cast<uint32_t>(q & 0xFF));
    }
}

// ---- image paints ----

// Walks the n source pixels of a row through the inverse placement, edges
// clamped: 1- and 2-byte pixels go to the row's raw bytes for the load stage,
// 3- and 4-byte pixels straight to its ARGB words.
template <int Bytes>
void MGLPaintBuffer::SampleNearest(MGLPaintBuffer* p, WorkSlot& slot, int32_t x, int32_t y,
                                   int32_t n) {
    const MGLImageBufferInfo& si = p->m_infoSource;
    // The source position of the row's first pixel, in 16.16. It is computed afresh for each row,
    // so workers can take rows in any order and rounding errors do not build up down the image.
    int64_t u = x * p->m_dudx + y * p->m_dudy + p->m_ou;
    int64_t v = x * p->m_dvdx + y * p->m_dvdy + p->m_ov;
    // 4-byte pixels are left to the stage set's row function, which writes ARGB words without a
    // load stage.
    if constexpr (Bytes == 4) {
        MGLPaintSampleRow r;
        r.pPixels = p->m_pSourcePixels;
        r.pitch = si.pitchLine;
        r.width = si.width;
        r.height = si.height;
        r.pixelBytes = si.pitchPixel;
        r.u = u;
        r.v = v;
        r.dudx = p->m_dudx;
        r.dvdx = p->m_dvdx;
        p->m_pStages->pfnNearestRow32(slot.a.data(), r, static_cast<size_t>(n));
        return;
    }
    auto* d = reinterpret_cast<uint8_t*>(slot.d.data());
    uint32_t* a = slot.a.data();
    for (int32_t k = 0; k < n; ++k, u += p->m_dudx, v += p->m_dvdx) {
        int64_t cx = u >> 16, cy = v >> 16;
        // Seen as unsigned, a negative column is a huge number, so one comparison finds both
        // overruns. With a width of 100, column -1 becomes 0 and column 100 becomes 99.
        if (static_cast<uint64_t>(cx) >= static_cast<uint64_t>(si.width))
            cx = u < 0 ? 0 : si.width - 1;
        if (static_cast<uint64_t>(cy) >= static_cast<uint64_t>(si.height))
            cy = v < 0 ? 0 : si.height - 1;
        const uint8_t* s = p->m_pSourcePixels + cy * si.pitchLine + cx * si.pitchPixel;
        if constexpr (Bytes == 1) {
            d[k] = *s;
        } else if constexpr (Bytes == 2) {
            std::memcpy(d + 2 * k, s, 2);
        } else if constexpr (Bytes == 3) {
            // Three-byte pixels have no alpha, so they are made opaque here.
            a[k] = 0xFF000000u | (uint32_t{s[2]} << 16) | (uint32_t{s[1]} << 8) | s[0];
        } else {
            a[k] = Load32(s);
        }
    }
    if constexpr (Bytes <= 2) {
        if (p->m_pfnLoad != nullptr)
            p->m_pfnLoad(reinterpret_cast<uint8_t*>(a), d, static_cast<size_t>(n));
    }
}

void MGLPaintBuffer::SampleBilinear(MGLPaintBuffer* p, WorkSlot& slot, int32_t x, int32_t y,
                                    int32_t n) {
    const MGLImageBufferInfo& si = p->m_infoSource;
    MGLPaintSampleRow r;
    r.pPixels = p->m_pSourcePixels;
    r.pitch = si.pitchLine;
    r.width = si.width;
    r.height = si.height;
    // Fixed at 4 because DrawImageTransformed chooses this function just for sources with 4-byte
    // pixels.
    r.pixelBytes = 4;
    r.u = x * p->m_dudx + y * p->m_dudy + p->m_ou;
    r.v = x * p->m_dvdx + y * p->m_dvdy + p->m_ov;
    r.dudx = p->m_dudx;
    r.dvdx = p->m_dvdx;
    p->m_pStages->pfnBilinearRow(slot.a.data(), r, static_cast<size_t>(n));
}

// Places an image and sends it down one of two ways: a plain copy of rows when the placement is a
// shift by whole pixels, or sampling through the inverse placement otherwise. Returns 3 without a
// source or a target, and 1 when the image gives no information.
int MGLPaintBuffer::DrawImage(const MGLPaintParam& param, MGLImageObject* pSource,
                              const MGLRect* pClip) {
    if (pSource == nullptr || m_pTargetPixels == nullptr)
        return 3;
    // The two sets of flags are joined, so a call can add flags but not remove any. That is why
    // smooth stretching, on by default, is turned off by a flag of its own.
    const uint32_t nFlags = static_cast<uint32_t>(m_nPaintFlags) | param.nFlags;
    MGLAffine e = param.pAffine != nullptr ? *param.pAffine : MGLAffine();
    float px = static_cast<float>(param.ptPaint.x), py = static_cast<float>(param.ptPaint.y);
    // Fixed positions carry 16 fraction bits: 98304 stands for 1.5.
    if (nFlags & paintFixedPosition) {
        px /= 65536.0f;
        py /= 65536.0f;
    }
    e.m4 += px;
    e.m5 += py;
    const TransformEntry* pTop = Top();
    const MGLAffine m = pTop != nullptr ? pTop->affine.ComposedWith(e) : e;
    for (float c : {m.m0, m.m1, m.m2, m.m3, m.m4, m.m5}) {
        if (!std::isfinite(c))
            return 0;  // nothing of it can be placed
    }
    bool bNonTrivial = false;
    if (pTop != nullptr || param.pAffine != nullptr) {
        // Scales within 1e-5 of 1 and shears within 1e-5 of 0 count as no transform. Over 1000
        // pixels such a deviation moves a pixel by about a hundredth of its width.
        bNonTrivial = std::fabs(static_cast<double>(m.m3) - 1.0) > 1e-5 ||
                      std::fabs(static_cast<double>(m.m0) - 1.0) > 1e-5 ||
                      std::fabs(static_cast<double>(m.m2)) > 1e-5 ||
                      std::fabs(static_cast<double>(m.m1)) > 1e-5;
    }
    MGLImageBufferInfo info{};
    if (pSource->GetImageInfo(&info) != 0)
        return 1;
    // Both ways of painting use these stages, so they are chosen before the way is. The image can
    // be locked later, since the stages need its format and not its pixels.
    const bool bSimple = !PrepareSpanPipeline(nFlags, info, pSource, param.nTransparency,
                                              param.zOrder, param.rgbColorParam);
    const bool bPolygon = param.pVertices != nullptr && (nFlags & paintPolygonShaped);
    const bool bSmooth = (nFlags & paintSmoothStretch) && !(nFlags & paintUnsmoothStretch);
    if (bSmooth) {
        auto frac = [](float t) {
            // Looks at the shift in steps of 1/128 pixel. 10.5 * 128 = 1344 leaves 64 in the low 7
            // bits and asks for sampling; 10.004 is cut to 1280, leaves 0 and counts as whole. The
            // clamp keeps the cast to int64 defined. Without smoothing the test is not made, and
            // DrawImageRect rounds the shift.
            const double v = std::clamp(static_cast<double>(t) * 128.0, -4.0e18, 4.0e18);
            return (static_cast<int64_t>(v) & 0x7F) != 0;
        };
        if (frac(m.m4) || frac(m.m5))
            bNonTrivial = true;
    }
    if (bPolygon || bNonTrivial) {
        return DrawImageTransformed(param, pSource, pClip, m, nFlags);
    }
    (void)bSimple;
    return DrawImageRect(pSource, pClip, info, m.m4, m.m5);
}

// Copies an unscaled image. The source rectangle is cut by the clip and then by the viewport, and
// what remains is locked and painted. An image that lies wholly outside returns 0 before anything
// is locked.
int MGLPaintBuffer::DrawImageRect(MGLImageObject* pSource, const MGLRect* pClip,
                                  const MGLImageBufferInfo& info, float tx, float ty) {
    const bool bSimple = m_pfnLoad == nullptr && m_convert.nSteps == 0 &&
                         m_pfnTargetLoad == nullptr && m_pfnStore == nullptr && m_nApply == 0 &&
                         m_pfnBlend2 == nullptr && !m_bDepthLoad &&
                         m_pfnBlend != m_pStages->blend[paintStageDepthOver];
    const double lim = 1.0e12;
    // The clamp to 1e12 keeps the cast defined and leaves the 64-bit sums below far from overflow.
    int64_t x = static_cast<int64_t>(std::nearbyint(std::clamp<double>(tx, -lim, lim)));
    int64_t y = static_cast<int64_t>(std::nearbyint(std::clamp<double>(ty, -lim, lim)));
    int64_t sx = 0, sy = 0, w = info.width, h = info.height;
    if (pClip != nullptr) {
        const int64_t l = std::max<int64_t>(pClip->x, 0), t = std::max<int64_t>(pClip->y, 0);
        const int64_t r =
            std::min<int64_t>(int64_t{pClip->x} + pClip->width - 1, int64_t{info.width} - 1);
        const int64_t b =
            std::min<int64_t>(int64_t{pClip->y} + pClip->height - 1, int64_t{info.height} - 1);
        // The clip moves the source start but not the target position, so its first pixel lands on
        // the paint point. For a clip with x = -5 and a width of 20, columns 0 to 14 remain and w
        // is 15.
        sx = l;
        sy = t;
        w = std::max<int64_t>(0, r - l + 1);
        h = std::max<int64_t>(0, b - t + 1);
    }
    const MGLRect& vp = m_rectViewPort;
    // What sticks out on the left is taken from the source as well, so the rest keeps its place: x
    // = -10 in a viewport starting at 0 skips 10 source columns and leaves w - 10. The width may
    // go negative here; the test below catches it.
    if (x < vp.x) {
        sx += vp.x - x;
        w -= vp.x - x;
        x = vp.x;
    }
    if (y < vp.y) {
        sy += vp.y - y;
        h -= vp.y - y;
        y = vp.y;
    }
    w = std::min<int64_t>(w, int64_t{vp.x} + vp.width - x);
    h = std::min<int64_t>(h, int64_t{vp.y} + vp.height - y);
    if (w <= 0 || h <= 0)
        return 0;
    const MGLRect rect{static_cast<int32_t>(sx), static_cast<int32_t>(sy), static_cast<int32_t>(w),
                       static_cast<int32_t>(h)};
    MGLImageBufferInfo locked{};
    auto* pSrc = static_cast<const uint8_t*>(pSource->LockBuffer(&locked, lockRead, &rect));
    if (pSrc == nullptr)
        return 1;
    // The lock may describe a smaller area than was asked for, and painting must stay within it.
    const auto pw = static_cast<int32_t>(std::min<int64_t>(w, locked.width));
    const auto ph = static_cast<int32_t>(std::min<int64_t>(h, locked.height));
    uint8_t* pDst = m_pTargetPixels + y * m_infoTarget.pitchLine + x * m_infoTarget.pitchPixel;
    float* pDepth =
        m_pDepthPixels != nullptr
            ? reinterpret_cast<float*>(m_pDepthPixels + y * m_infoDepth.pitchLine + x * 4)
            : nullptr;
    // Without a load stage the rows are read as 32-bit words, so shorter pixels cannot be painted
    // that way. Whether or not anything is painted, the unlock below still has to run.
    if (pw > 0 && ph > 0 && (locked.pitchPixel == 4 || m_pfnLoad != nullptr)) {
        PaintRect(pSrc, locked.pitchLine, pDst, pDepth, pw, ph, bSimple);
    }
    pSource->UnlockBuffer(lockRead);
    return 0;
}

// Paints an image under any placement: the outline is mapped to the target and turned into spans,
// and each covered pixel is looked up in the source through the inverse placement. The stages must
// already have been chosen by DrawImage.
int MGLPaintBuffer::DrawImageTransformed(const MGLPaintParam& param, MGLImageObject* pSource,
                                         const MGLRect* pClip, const MGLAffine& m,
                                         uint32_t nFlags) {
    MGLImageBufferInfo si{};
    auto* pPixels = static_cast<const uint8_t*>(pSource->LockBuffer(&si, lockRead, nullptr));
    if (pPixels == nullptr)
        return 1;
    // Unlocks the source on each of the returns below, the early ones included.
    struct Unlock {
        MGLImageObject* p;
        ~Unlock() { p->UnlockBuffer(lockRead); }
    } unlock{pSource};
    const uint32_t bpp = si.depth / 8;
    if (bpp < 1 || bpp > 4 || si.pitchPixel < static_cast<int32_t>(bpp))
        return 3;
    if (pClip != nullptr) {
        const int64_t l = std::max<int64_t>(pClip->x, 0), t = std::max<int64_t>(pClip->y, 0);
        const int64_t r =
            std::min<int64_t>(int64_t{pClip->x} + pClip->width - 1, int64_t{si.width} - 1);
        const int64_t b =
            std::min<int64_t>(int64_t{pClip->y} + pClip->height - 1, int64_t{si.height} - 1);
        if (l > r || t > b)
            return 0;
        // The clip's first pixel becomes pixel (0, 0) of a smaller image. Outline and sampling
        // then work in the clip's own coordinates, and edge clamping cannot reach pixels outside
        // the clip.
        pPixels += t * si.pitchLine + l * si.pitchPixel;
        si.width = static_cast<int32_t>(r - l + 1);
        si.height = static_cast<int32_t>(b - t + 1);
    }
    if (si.width <= 0 || si.height <= 0)
        return 0;
    const bool bPolygon = param.pVertices != nullptr && (nFlags & paintPolygonShaped);
    const MGLVector2D* pOutline = param.pVertices;
    uint32_t nOutline = param.countVertex;
    const auto W = static_cast<float>(si.width), H = static_cast<float>(si.height);
    const MGLVector2D corners[4] = {{0, 0}, {W, 0}, {W, H}, {0, H}};
    // Without a polygon the outline is the rectangle of the image, or of its clipped part. A
    // polygon replaces it, with its points given in source pixels.
    if (!bPolygon) {
        pOutline = corners;
        nOutline = 4;
    }
    if (nOutline < 3)
        return 3;
    m_vertices.resize(nOutline);
    for (uint32_t i = 0; i < nOutline; ++i)
        m_vertices[i] = m.Map(pOutline[i].x, pOutline[i].y);
    if (!mglScanConvertPolygon(&m_spans, ViewportClip(), m_vertices.data(), nOutline, nullptr)) {
        return 0;
    }
    // The samplers read these members, and the pointer is good just as long as the lock.
    // PaintSpans therefore has to finish before this function returns.
    m_infoSource = si;
    m_pSourcePixels = pPixels;
    const bool bSmooth = (nFlags & paintSmoothStretch) && !(nFlags & paintUnsmoothStretch);
    switch (bpp) {
        case 1:
            m_pfnSource = SampleNearest<1>;
            break;
        case 2:
            m_pfnSource = SampleNearest<2>;
            break;
        case 3:
            m_pfnSource = SampleNearest<3>;
            break;
        default:
            // Smoothing is done for 4-byte pixels alone; smaller ones are sampled at the nearest
            // pixel whatever the flags say.
            m_pfnSource = (si.pitchPixel == 4 && bSmooth) ? SampleBilinear : SampleNearest<4>;
            break;
    }
    // The inverse placement; the translation terms in 64 bits.
    const float det = m.m3 * m.m0 - m.m2 * m.m1;
    // When the placement flattens the image to almost nothing, the tiny determinant itself is used
    // as the factor. The steps then come out near zero instead of overflowing, and the division by
    // zero is avoided.
    const float k = (det > 1e-8 || det < -1e-8) ? 1.0f / det : det;
    const float tx = m.m4, ty = m.m5;
    m_dudx = Fixed64(m.m3 * k);
    m_dvdx = Fixed64(-m.m1 * k);
    m_dudy = Fixed64(-m.m2 * k);
    m_dvdy = Fixed64(m.m0 * k);
    // For a scale of 2 and a shift of 10, the step is 0.5 (32768) and this offset is -5 (-327680).
    // Target column 30 then reads 30 * 32768 - 327680 = 655360, which is source column 10.
    m_ou = Fixed64(-(m.m3 * k * tx - m.m2 * k * ty));
    m_ov = Fixed64(-(m.m0 * k * ty - m.m1 * k * tx));
    PaintSpans();
    return 0;
}

}  // namespace MirelGL
