// Pixel functions on image buffer records, the tone table makers and the
// mapping affine.
#include "common/image/mgl_pixel_functions.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "common/kernels/image/vsl_image.h"
#include "common/kernels/image/vsl_image_filter.h"
#include "common/kernels/image/vsl_image_ops.h"
#include "common/kernels/vsl_processor.h"
#include "common/image/mgl_pixel_rows.h"

namespace MirelGL {

namespace {

// Results that mglClipImageBufferPair returns other than 0 are passed through unchanged by its
// callers here, so its codes must keep the same meaning as these.
enum : int { kSuccess = 0, kFailure = 1, kBadParameter = 3 };

// The row number is 64 bits wide, so the product with the line pitch cannot overflow 32 bits. A
// negative pitch works too: row 1 then lies below row 0 in memory.
inline uint8_t* Row(const MGLImageBuffer& b, int64_t y) {
    return b.pImage + y * b.pitchLine;
}

bool HasPixels(const MGLImageBuffer* p) {
    return p != nullptr && p->pImage != nullptr;
}

// Both values count: a 24-bit picture stored in 4-byte pixels is refused here, although the blends
// accept it because they look at the pixel pitch alone.
bool Is32(const MGLImageBuffer* p) {
    return p->depth == 32 && p->pitchPixel == 4;
}

// Bytes of a row of width pixels, and the byte where pixel x starts; sub-byte
// depths count bits.
size_t RowBytes(const MGLImageBuffer& b, int64_t nWidth) {
    // Bits are rounded up to whole bytes: 10 pixels of 1 bit give (10 + 7) / 8 = 2 bytes.
    return b.depth < 8 ? static_cast<size_t>((nWidth * b.depth + 7) / 8)
                       : static_cast<size_t>(nWidth * b.pitchPixel);
}

// Rounds down to the byte that contains the pixel: at 1 bit per pixel, x = 10 gives byte 1.
int64_t PixelOffset(const MGLImageBuffer& b, int64_t x) {
    return b.depth < 8 ? x * b.depth / 8 : x * b.pitchPixel;
}

// First and one-past-last byte a view's rows touch.
std::pair<uintptr_t, uintptr_t> SpanOf(const MGLImageBuffer& v) {
    // With a negative line pitch the last row has the lowest address, hence the min and max below.
    // The height must be at least 1, which mglDetachOverlappingSource checks before it asks for a
    // span.
    const auto first = reinterpret_cast<uintptr_t>(v.pImage);
    const auto last = reinterpret_cast<uintptr_t>(Row(v, int64_t{v.height} - 1));
    return {std::min(first, last), std::max(first, last) + RowBytes(v, v.width)};
}

using TwoRowFn = void (*)(uint8_t*, const uint8_t*, size_t);

// Shared body of the blends: checks, clips both views to the same size, then runs one row function
// over each pair of rows. Only the pixel pitch has to be 4; the depth is not looked at.
int BlendRows(MGLImageBuffer* pDst, const MGLImageBuffer* pSrc, int32_t x, int32_t y,
              const MGLRect* pSrcRect, TwoRowFn pfnRow) {
    if (!HasPixels(pDst) || !HasPixels(pSrc) || pDst->pitchPixel != 4 || pSrc->pitchPixel != 4) {
        return kBadParameter;
    }
    MGLImageBuffer dv, sv;
    const int r = mglClipImageBufferPair(&dv, &sv, pDst, pSrc, x, y, pSrcRect);
    if (r != 0) {
        return r;
    }
    // The source view may point into this store after the next call, so the store has to live
    // until the row loop is done.
    std::vector<uint8_t> store;
    mglDetachOverlappingSource(&sv, dv, &store);
    for (int32_t j = 0; j < dv.height; ++j) {
        pfnRow(Row(dv, j), Row(sv, j), static_cast<size_t>(dv.width));
    }
    return kSuccess;
}

}  // namespace

// Redirects the source view to a packed copy when its memory span meets the destination's, and
// returns whether it did. The caller owns the store and must keep it as long as the view is used.
// Only the pixel pointer and line pitch of the view change; its size and clip rectangle stay as
// they were.
bool mglDetachOverlappingSource(MGLImageBuffer* pSrcView, const MGLImageBuffer& dstView,
                                std::vector<uint8_t>* pStore) {
    if (pSrcView->width <= 0 || pSrcView->height <= 0 || dstView.width <= 0 ||
        dstView.height <= 0) {
        return false;
    }
    const auto s = SpanOf(*pSrcView), d = SpanOf(dstView);
    // The spans are half open, so views that merely touch do not count as overlapping. The test is
    // on whole address ranges: two rectangles side by side in one image share no pixel, yet their
    // spans interleave and the source is copied.
    if (s.first >= d.second || d.first >= s.second) {
        return false;
    }
    const size_t nRow = RowBytes(*pSrcView, pSrcView->width);
    pStore->resize(nRow * static_cast<size_t>(pSrcView->height));
    for (int32_t j = 0; j < pSrcView->height; ++j) {
        std::memcpy(pStore->data() + nRow * size_t(j), Row(*pSrcView, j), nRow);
    }
    // Row j of the copy is row j of the view even if the source had a negative pitch, so callers
    // go on indexing rows as before; only the new, positive pitch must be set along with the
    // pointer.
    pSrcView->pImage = pStore->data();
    pSrcView->pitchLine = static_cast<int32_t>(nRow);
    return true;
}

// Runs the plain row blend on a row of one pixel, so that a single pixel gets exactly the
// arithmetic of that row function. The values pass through byte arrays because row functions work
// on bytes in memory order.
uint32_t mglBlendPremultipliedPixel(uint32_t nDst, uint32_t nSrc) {
    uint8_t d[4], s[4];
    std::memcpy(d, &nDst, 4);
    std::memcpy(s, &nSrc, 4);
    mglPixelRowsPlain().pfnBlend(d, s, 1);
    uint32_t v;
    std::memcpy(&v, d, 4);
    return v;
}

int mglFillImageBuffer(MGLImageBuffer* pBuffer, const uint32_t* pValue, const MGLRect* pRect) {
    if (!HasPixels(pBuffer) || pValue == nullptr) {
        return kBadParameter;
    }
    const int32_t pp = pBuffer->pitchPixel;
    if (pp < 1 || pp > 4) {
        return kFailure;
    }
    MGLImageBuffer v;
    mglInitEmptyImageBuffer(&v);
    const MGLRect whole{0, 0, pBuffer->width, pBuffer->height};
    if (!mglSetImageBufferView(&v, pBuffer, pRect != nullptr ? pRect : &whole)) {
        return kFailure;
    }
    // The value is read before the first write, so it may even lie inside the buffer being filled.
    const uint32_t nValue = *pValue;
    const MGLPixelRows& rows = mglPixelRows();
    auto n = static_cast<size_t>(v.width);
    int32_t nRows = v.height;
    // Rows that follow each other without a gap are filled as one.
    if (pp >= 2 && static_cast<int64_t>(v.pitchLine) == int64_t{v.width} * pp) {
        // For example 100 x 50 pixels of 4 bytes with a line pitch of 400 become one run of 5000
        // pixels. One-byte pitches stay out of this because their branch below finds each row
        // again from the clip rectangle, and a negative pitch never equals the positive row size.
        n *= static_cast<size_t>(nRows);
        nRows = 1;
    }
    for (int32_t j = 0; j < nRows; ++j) {
        uint8_t* p = Row(v, j);
        switch (pp) {
            case 4:
                rows.pfnFill32(p, n, nValue);
                break;
            case 3:
                rows.pfnFill24(p, n, nValue);
                break;
            case 2:
                // Only the low 16 bits of the value are used.
                rows.pfnFill16(p, n, static_cast<uint16_t>(nValue));
                break;
            default: {
                // Sub-byte pixels: the bytes that hold the rectangle's bits.
                uint8_t* pRow = Row(*pBuffer, v.rectClip.y + j);
                // The start rounds down and the end rounds up. At 1 bit per pixel, x = 5 and width
                // 6 give start 5 / 8 = 0 and end (11 + 7) / 8 = 2, so bytes 0 and 1 are written.
                // Whole bytes are set, so the low byte of the value is a bit pattern and not a
                // pixel number.
                const int64_t nStart = PixelOffset(*pBuffer, v.rectClip.x);
                const int64_t nEnd =
                    pBuffer->depth < 8
                        ? ((int64_t{v.rectClip.x} + v.width) * pBuffer->depth + 7) / 8
                        : nStart + v.width;
                vslFillMemory(pRow + nStart, static_cast<int>(nValue & 0xFF),
                              static_cast<size_t>(nEnd - nStart));
                break;
            }
        }
    }
    return kSuccess;
}

// Copies bytes without converting, which is why both pixel pitches must agree. Source and
// destination may be the same image: unlike the blends this makes no temporary copy but relies on
// the order of the rows.
int mglCopyImageBuffer(MGLImageBuffer* pDst, const MGLImageBuffer* pSrc, int32_t x, int32_t y,
                       const MGLRect* pSrcRect) {
    if (!HasPixels(pDst) || !HasPixels(pSrc) || pDst->pitchPixel != pSrc->pitchPixel) {
        return kBadParameter;
    }
    // Sub-byte rows are measured in bits: both sides must count alike.
    if ((pDst->depth < 8 || pSrc->depth < 8) && pDst->depth != pSrc->depth) {
        return kBadParameter;
    }
    MGLImageBuffer dv, sv;
    const int r = mglClipImageBufferPair(&dv, &sv, pDst, pSrc, x, y, pSrcRect);
    if (r != 0) {
        return r;
    }
    const size_t nBytes = RowBytes(*pDst, dv.width);
    const int64_t nDstX = PixelOffset(*pDst, dv.rectClip.x);
    const int64_t nSrcX = PixelOffset(*pSrc, sv.rectClip.x);
    // Rows go in the order that reads every source row of an overlapping
    // copy before it is written.
    const uint8_t* pFirstDst = Row(*pDst, dv.rectClip.y) + nDstX;
    const uint8_t* pFirstSrc = Row(*pSrc, sv.rectClip.y) + nSrcX;
    // If the destination lies further along in row order than the source, the last row must go
    // first. Moving a picture down one row with pitch 400 puts the destination 400 bytes higher,
    // so true == true and the loop starts at the bottom. With a negative pitch the same move gives
    // a lower address, and false == false again starts at the bottom.
    const bool bUpward = (pFirstDst > pFirstSrc) == (pDst->pitchLine > 0);
    // Rows that follow each other without a gap on both sides are one move.
    if (pDst->pitchLine == pSrc->pitchLine && static_cast<size_t>(pDst->pitchLine) == nBytes) {
        // A negative pitch turns into a huge number in the size_t comparison above, so such
        // buffers go row by row instead.
        vslMoveMemory(Row(*pDst, dv.rectClip.y) + nDstX, pFirstSrc, nBytes * size_t(dv.height));
        return kSuccess;
    }
    for (int32_t i = 0; i < dv.height; ++i) {
        const int32_t j = bUpward ? dv.height - 1 - i : i;
        vslMoveMemory(Row(*pDst, int64_t{dv.rectClip.y} + j) + nDstX,
                      Row(*pSrc, int64_t{sv.rectClip.y} + j) + nSrcX, nBytes);
    }
    return kSuccess;
}

// This blend and the three after it differ only in the row function they hand to BlendRows, which
// does the checking, clipping and overlap handling for them.
int mglBlendImageBuffer(MGLImageBuffer* pDst, const MGLImageBuffer* pSrc, int32_t x, int32_t y,
                        const MGLRect* pSrcRect) {
    return BlendRows(pDst, pSrc, x, y, pSrcRect, mglPixelRows().pfnBlend);
}

int mglAdditionalBlendImageBuffer(MGLImageBuffer* pDst, const MGLImageBuffer* pSrc, int32_t x,
                                  int32_t y, const MGLRect* pSrcRect) {
    return BlendRows(pDst, pSrc, x, y, pSrcRect, mglPixelRows().pfnAdd);
}

int mglMultiplierBlendImageBuffer(MGLImageBuffer* pDst, const MGLImageBuffer* pSrc, int32_t x,
                                  int32_t y, const MGLRect* pSrcRect) {
    return BlendRows(pDst, pSrc, x, y, pSrcRect, mglPixelRows().pfnMultiply);
}

int mglHalfBlendImageBuffer(MGLImageBuffer* pDst, const MGLImageBuffer* pSrc, int32_t x, int32_t y,
                            const MGLRect* pSrcRect) {
    return BlendRows(pDst, pSrc, x, y, pSrcRect, mglPixelRows().pfnHalf);
}

// Channels are byte positions inside a pixel, bounded by the pixel pitch and not the depth, so the
// fourth byte of a 24-bit picture in 4-byte pixels can be reached. The two pixel pitches may
// differ.
int mglPutImageChannelTo(MGLImageBuffer* pDst, int32_t nDstChannel, const MGLImageBuffer* pSrc,
                         int32_t nSrcChannel, int32_t x, int32_t y, const MGLRect* pSrcRect) {
    if (!HasPixels(pDst) || !HasPixels(pSrc) || pDst->depth < 8 || pSrc->depth < 8 ||
        nDstChannel < 0 || nSrcChannel < 0 || nDstChannel >= pDst->pitchPixel ||
        nSrcChannel >= pSrc->pitchPixel) {
        return kBadParameter;
    }
    MGLImageBuffer dv, sv;
    const int r = mglClipImageBufferPair(&dv, &sv, pDst, pSrc, x, y, pSrcRect);
    if (r != 0) {
        return r;
    }
    // A channel copy between pixels that share memory reads the source as it was.
    std::vector<uint8_t> store;
    mglDetachOverlappingSource(&sv, dv, &store);
    const auto pfn = mglPixelRows().pfnPutChannel;
    for (int32_t j = 0; j < dv.height; ++j) {
        // To take byte 3 of 4-byte pixels into an 8-bit mask, the destination steps 1 byte at
        // channel 0 while the source steps 4 bytes at channel 3.
        pfn(Row(dv, j), static_cast<size_t>(dv.pitchPixel), static_cast<size_t>(nDstChannel),
            Row(sv, j), static_cast<size_t>(sv.pitchPixel), static_cast<size_t>(nSrcChannel),
            static_cast<size_t>(dv.width));
    }
    return kSuccess;
}

// Works in place on the whole buffer. Missing pixels give 3, while a buffer that exists but is not
// true 32-bit gives 1.
int mglMultiplyImageRGBAlpha(MGLImageBuffer* pBuffer) {
    if (!HasPixels(pBuffer)) {
        return kBadParameter;
    }
    if (!Is32(pBuffer)) {
        return kFailure;
    }
    const auto pfn = mglPixelRows().pfnMultiplyAlpha;
    for (int32_t j = 0; j < pBuffer->height; ++j) {
        pfn(Row(*pBuffer, j), static_cast<size_t>(pBuffer->width));
    }
    return kSuccess;
}

// In place like the alpha product above, with the same two error results.
int mglMakeGrayImageFromRGB(MGLImageBuffer* pBuffer) {
    if (!HasPixels(pBuffer)) {
        return kBadParameter;
    }
    if (!Is32(pBuffer)) {
        return kFailure;
    }
    const auto pfn = mglPixelRows().pfnGray;
    for (int32_t j = 0; j < pBuffer->height; ++j) {
        pfn(Row(*pBuffer, j), static_cast<size_t>(pBuffer->width));
    }
    return kSuccess;
}

int mglApplyToneImageFilter(MGLImageBuffer* pBuffer, const MGLRect* pRect, const uint8_t* pRed,
                            const uint8_t* pGreen, const uint8_t* pBlue, const uint8_t* pAlpha) {
    if (!HasPixels(pBuffer)) {
        return kBadParameter;
    }
    MGLImageBuffer v;
    mglInitEmptyImageBuffer(&v);
    const MGLRect whole{0, 0, pBuffer->width, pBuffer->height};
    if (!mglSetImageBufferView(&v, pBuffer, pRect != nullptr ? pRect : &whole) || !Is32(pBuffer)) {
        return kFailure;
    }
    // Stands in for null tables, so both paths below can look up four channels without testing for
    // null.
    uint8_t identity[256];
    for (int i = 0; i < 256; ++i) {
        identity[i] = static_cast<uint8_t>(i);
    }
    // The order is that of the bytes in a pixel, blue first, and not that of the parameters; the
    // shift below and the renderer call both depend on it.
    const uint8_t* tables[4] = {
        pBlue != nullptr ? pBlue : identity, pGreen != nullptr ? pGreen : identity,
        pRed != nullptr ? pRed : identity, pAlpha != nullptr ? pAlpha : identity};
    // The chosen set of row functions may have no tone function; the pointer is then null and the
    // work falls to the renderer's tables further down.
    if (const auto pfnTone = mglPixelRows().pfnTone32) {
        // The vector forms look up 32-bit entries already in their byte's place.
        uint32_t shifted[4 * 256];
        for (size_t c = 0; c < 4; ++c) {
            for (size_t i = 0; i < 256; ++i) {
                // Channel 1 with a table value of 0x80 is stored as 0x8000. The four entries of a
                // pixel occupy separate bytes, so they can be merged without further shifting.
                shifted[256 * c + i] = uint32_t{tables[c][i]} << (8 * c);
            }
        }
        for (int32_t j = 0; j < v.height; ++j) {
            pfnTone(Row(v, j), static_cast<size_t>(v.width), shifted);
        }
        return kSuccess;
    }
    // The renderer's per-channel tables do this lookup; they see the
    // rectangle as a view of their own, in place.
    VSLImageInfo view{};
    view.m_nHeaderSize = VSL_IMAGE_VIEW_HEADER;
    view.m_nFormat = v.format;
    view.m_pPixels = v.pImage;
    view.m_nWidth = v.width;
    view.m_nHeight = v.height;
    view.m_nBitsPerPixel = 32;
    view.m_nStride = v.pitchLine;
    // The product is taken in 64 bits and then limited to the 32-bit field: 30000 rows of 120000
    // bytes would be 3600000000 and are stored as 2147483647. With a negative pitch the size is
    // negative as well.
    view.m_nSize = static_cast<int32_t>(
        std::clamp<int64_t>(int64_t{v.height} * v.pitchLine, INT32_MIN, INT32_MAX));
    return vslApplyToneTables(&view, &view, tables[0], tables[1], tables[2], tables[3]) == 0
               ? kSuccess
               : kFailure;
}

// The mask must have exactly one byte per pixel and the destination four; both are clipped
// together, so mask row j always goes with destination row j of the views.
int mglBlendWithAlphaChannel(MGLImageBuffer* pDst, const MGLImageBuffer* pAlpha,
                             int32_t nCoefficient, int32_t nIntercept, int32_t x, int32_t y,
                             const MGLRect* pAlphaRect) {
    if (!HasPixels(pDst) || !HasPixels(pAlpha) || pDst->pitchPixel != 4 ||
        pAlpha->pitchPixel != 1 || pAlpha->depth < 8) {
        return kBadParameter;
    }
    MGLImageBuffer dv, av;
    const int r = mglClipImageBufferPair(&dv, &av, pDst, pAlpha, x, y, pAlphaRect);
    if (r != 0) {
        return r;
    }
    // Only the upper end is limited: 0x20000 becomes 0xFFFF, while a negative coefficient reaches
    // the row function unchanged.
    const int64_t nLimited = std::min<int64_t>(nCoefficient, 0xFFFF);
    const auto pfn = mglPixelRows().pfnAlphaMask;
    for (int32_t j = 0; j < dv.height; ++j) {
        pfn(Row(dv, j), Row(av, j), static_cast<size_t>(dv.width), nLimited, nIntercept);
    }
    return kSuccess;
}

// Writes the source at half size, averaging blocks of 2 x 2 pixels. Odd sizes round up, so a 5 x 3
// source gives 3 x 2 pixels. A smaller destination cuts the result off, and in a larger one the
// remaining pixels are left alone.
int mglEnlargeHalfImageBuffer(MGLImageBuffer* pDst, const MGLImageBuffer* pSrc) {
    if (!HasPixels(pDst) || !HasPixels(pSrc) || pDst->pitchPixel != pSrc->pitchPixel ||
        (pDst->pitchPixel != 4 && pDst->pitchPixel != 1) || pDst->depth < 8 || pSrc->depth < 8) {
        return kBadParameter;
    }
    const int64_t sw = pSrc->width, sh = pSrc->height;
    const int64_t w = std::min<int64_t>(pDst->width, (sw + 1) / 2);
    const int64_t h = std::min<int64_t>(pDst->height, (sh + 1) / 2);
    if (w <= 0 || h <= 0) {
        return kSuccess;
    }
    // Halving onto its own pixels reads from a copy of the source.
    MGLImageBuffer source = *pSrc;
    std::vector<uint8_t> store;
    mglDetachOverlappingSource(&source, *pDst, &store);
    // All reads below go through this pointer, so they see the copy if one was made.
    pSrc = &source;
    // Counts the columns and rows that have a complete pair in the source. For 5 x 3 these are 2
    // and 1; the third column and second row are left over and handled separately, since reading a
    // partner for them would run past the source.
    const int64_t nFullX = std::min(w, sw / 2), nFullY = std::min(h, sh / 2);
    const bool b32 = pDst->pitchPixel == 4;
    const int64_t pp = pDst->pitchPixel;
    const MGLPixelRows& rows = mglPixelRows();
    // Average of two pixels, byte by byte, rounding down.
    auto pair = [pp](uint8_t* d, const uint8_t* a, const uint8_t* b) {
        for (int64_t c = 0; c < pp; ++c) {
            d[c] = static_cast<uint8_t>((a[c] + b[c]) >> 1);
        }
    };
    for (int64_t j = 0; j < nFullY; ++j) {
        uint8_t* d = Row(*pDst, j);
        const uint8_t* t = Row(*pSrc, 2 * j);
        const uint8_t* b = Row(*pSrc, 2 * j + 1);
        if (b32) {
            rows.pfnHalve32(d, t, b, static_cast<size_t>(nFullX));
        } else {
            rows.pfnHalve8(d, t, b, static_cast<size_t>(nFullX));
        }
        if (w > nFullX) {
            // The width exceeds the full pairs only when the source width is odd, so column 2 *
            // nFullX is the last one. It has no right neighbour, and only the two pixels above
            // each other are averaged.
            pair(d + nFullX * pp, t + 2 * nFullX * pp, b + 2 * nFullX * pp);
        }
    }
    if (h > nFullY) {
        uint8_t* d = Row(*pDst, nFullY);
        const uint8_t* s = Row(*pSrc, 2 * nFullY);
        for (int64_t i = 0; i < nFullX; ++i) {
            // The last row of an odd height has no row below it, so pixels are averaged across
            // only.
            pair(d + i * pp, s + 2 * i * pp, s + (2 * i + 1) * pp);
        }
        if (w > nFullX) {
            // The corner of a source odd in both directions has no partner at all and is copied.
            std::memcpy(d + nFullX * pp, s + 2 * nFullX * pp, static_cast<size_t>(pp));
        }
    }
    return kSuccess;
}

// Turns by the multiple of 90 degrees nearest to the angle. The destination must already have the
// exact turned size; nothing is clipped or scaled.
int mglOrthogonalRotateImageBuffer(MGLImageBuffer* pDst, const MGLImageBuffer* pSrc,
                                   int32_t nAngle) {
    if (!HasPixels(pDst) || !HasPixels(pSrc)) {
        return kBadParameter;
    }
    const int64_t a = nAngle;
    // Rounds away from zero at the half and wraps to 0..3: 44 gives 0, 45 gives 1, 450 gives 5 & 3
    // = 1, and -90 gives -1 & 3 = 3. The 64-bit copy keeps the 45 from overflowing at the ends of
    // the range.
    const int n = static_cast<int>((a >= 0 ? (a + 45) / 90 : (a - 45) / 90) & 3);
    const int32_t W = pSrc->width, H = pSrc->height;
    const bool bOdd = (n & 1) != 0;
    if ((bOdd && (pDst->width != H || pDst->height != W)) ||
        (!bOdd && (pDst->width != W || pDst->height != H))) {
        return kFailure;
    }
    const uint32_t nDepth = pSrc->depth;
    if (pDst->depth != nDepth || (nDepth != 32 && nDepth != 24 && nDepth != 16 && nDepth != 8)) {
        return kFailure;
    }
    const auto nBytes = static_cast<size_t>(nDepth / 8);
    // Pixels may be wider than their depth, such as 24 bits in 4 bytes, but never narrower,
    // because nBytes are read and written at each pixel.
    if (pSrc->pitchPixel < static_cast<int32_t>(nBytes) ||
        pDst->pitchPixel < static_cast<int32_t>(nBytes)) {
        return kFailure;
    }
    if (n == 0) {
        // The copy can also answer 3, for instance for unequal pixel pitches; here that becomes a
        // plain failure.
        return mglCopyImageBuffer(pDst, pSrc, 0, 0, nullptr) == kSuccess ? kSuccess : kFailure;
    }
    // A turn onto its own pixels reads from a copy of the source.
    MGLImageBuffer source = *pSrc;
    std::vector<uint8_t> copy;
    mglDetachOverlappingSource(&source, *pDst, &copy);
    const int32_t dw = pDst->width, dh = pDst->height;
    if (nBytes == 4 && pDst->pitchPixel == 4 && source.pitchPixel == 4) {
        // Destination pixel (x, y) is read at pFirst + x * nStepX + y * nStepY.
        const ptrdiff_t pitch = source.pitchLine;
        const uint8_t* pBase = source.pImage;
        ptrdiff_t nStepX, nStepY;
        const uint8_t* pFirst;
        if (n == 1) {
            // With W = 3 the first pixel read is column 2 of row 0, at byte 8. Going right in the
            // destination goes one row down in the source, and going down goes one pixel left, so
            // the source's last column becomes the first row.
            pFirst = pBase + ptrdiff_t{W - 1} * 4, nStepX = pitch, nStepY = -4;
        } else if (n == 2) {
            // A half turn starts at the last pixel and walks backwards both ways.
            pFirst = pBase + ptrdiff_t{H - 1} * pitch + ptrdiff_t{W - 1} * 4, nStepX = -4,
            nStepY = -pitch;
        } else {
            // Starts at the first pixel of the last row: going right in the destination climbs the
            // source rows, so the source's first column, read upwards, becomes the first row.
            pFirst = pBase + ptrdiff_t{H - 1} * pitch, nStepX = -pitch, nStepY = 4;
        }
        mglPixelRows().pfnTurn32(pDst->pImage, pDst->pitchLine, pFirst, nStepX, nStepY,
                                 static_cast<size_t>(dw), static_cast<size_t>(dh));
        return kSuccess;
    }
    // General form of the same three mappings for other depths and mixed pixel pitches. Only the
    // depth's bytes are copied, so a padding byte in a wider destination pixel keeps its value.
    for (int32_t y = 0; y < dh; ++y) {
        uint8_t* d = Row(*pDst, y);
        for (int32_t x = 0; x < dw; ++x, d += pDst->pitchPixel) {
            int32_t sx, sy;
            if (n == 1) {
                sx = W - 1 - y, sy = x;
            } else if (n == 2) {
                sx = W - 1 - x, sy = H - 1 - y;
            } else {
                sx = y, sy = H - 1 - x;
            }
            std::memcpy(d, Row(source, sy) + int64_t{sx} * source.pitchPixel, nBytes);
        }
    }
    return kSuccess;
}

int mglMakeToneBrightness(uint8_t* pTable, int32_t nValue) {
    // The renderer's brightness table has this arithmetic.
    vslMakeToneTable(pTable, nValue, VSL_TONE_BRIGHTNESS);
    return kSuccess;
}

// The value is a factor in 1/256 steps, so 0x100 leaves a channel as it is. With 0x180, entry 100
// is 38400 >> 8 = 150, and entry 200 is 76800, limited to 0xFF00, which gives 255. Negative
// factors count as 0.
int mglMakeToneMultiple(uint8_t* pTable, int32_t nValue) {
    const int64_t a = std::max<int32_t>(0, nValue);
    for (int64_t i = 0; i < 256; ++i) {
        pTable[i] = static_cast<uint8_t>(std::min<int64_t>(i * a, 0xFF00) >> 8);
    }
    return kSuccess;
}

int mglMakeToneAdditional(uint8_t* pTable, int32_t nValue) {
    // The renderer's offset table has this arithmetic.
    vslMakeToneTable(pTable, nValue, VSL_TONE_OFFSET);
    return kSuccess;
}

// Scales the distance from the middle value 128, again in 1/256 steps. With 0x200, entry 100
// becomes -56 + 128 = 72 and entry 200 becomes 272, limited to 255. A negative factor mirrors the
// table around 128.
int mglMakeToneOffsetMultiple(uint8_t* pTable, int32_t nValue) {
    for (int64_t i = 0; i < 256; ++i) {
        pTable[i] =
            static_cast<uint8_t>(std::clamp<int64_t>(((nValue * (i - 128)) >> 8) + 128, 0, 255));
    }
    return kSuccess;
}

// The exponent is 256 / value: 0x100 changes nothing and larger values brighten. With 0x200 the
// exponent is 0.5 and entry 64 becomes 127.75, rounded to 128. Zero is refused before it could
// divide, and the table is then left unwritten.
int mglMakeToneGamma(uint8_t* pTable, int32_t nValue) {
    if (nValue <= 0) {
        return kBadParameter;
    }
    const double dExponent = 256.0 / nValue;
    pTable[0] = 0;
    for (int i = 1; i < 256; ++i) {
        const auto f = static_cast<float>(255.0 * std::pow(i / 255.0, dExponent));
        pTable[i] = static_cast<uint8_t>(std::clamp<long>(std::lrint(f), 0, 255));
    }
    return kSuccess;
}

// Finds the affine map that takes three source points to three destination points, each array
// holding x, y pairs. A point maps to x' = m0 * x + m2 * y + m4 and y' = m1 * x + m3 * y + m5. For
// sources (0,0), (10,0), (0,10) and destinations (5,5), (25,5), (5,25) the determinant is 100, m0
// and m3 are 2, m1 and m2 are 0, and m4 and m5 are 5.
void MGLAffine::MappingOf(const float* d, const float* s) {
    const float dx1 = s[2] - s[0], dy1 = s[3] - s[1];
    const float dx2 = s[4] - s[0], dy2 = s[5] - s[1];
    const float det = dy2 * dx1 - dx2 * dy1;
    // Source points on one line have no unique map. The near-zero determinant is then used as the
    // factor instead of being divided by; at exactly 0 the four factors vanish and every point
    // lands on the first destination point.
    const float h = std::fabs(det) > 1e-8 ? 1.0f / det : det;
    m0 = ((d[2] - d[0]) * dy2 - (d[4] - d[0]) * dy1) * h;
    m1 = ((d[3] - d[1]) * dy2 - (d[5] - d[1]) * dy1) * h;
    m2 = -((d[2] - d[0]) * dx2 - (d[4] - d[0]) * dx1) * h;
    m3 = -((d[3] - d[1]) * dx2 - (d[5] - d[1]) * dx1) * h;
    // The offsets make the first source point land on the first destination point, so they need
    // the four factors above to be set already.
    m4 = d[0] - (m2 * s[1] + m0 * s[0]);
    m5 = d[1] - (m3 * s[1] + m1 * s[0]);
}

}  // namespace MirelGL
