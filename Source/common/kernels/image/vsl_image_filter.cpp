// Image filters and alpha-channel utilities.
#include "common/kernels/image/vsl_image_filter.h"

#include <emmintrin.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "common/base/vsl_heap.h"
#include "common/kernels/image/vsl_image_internal.h"
#include "common/kernels/image/vsl_image_ops.h"
#include "common/kernels/vsl_processor.h"

namespace {

using namespace VSLImageDetail;

// Argument checks run before pixel work in the functions below, so a call that returns kFailure or
// kBadSize leaves the target's pixels as they were.
enum : int { kSuccess = 0, kFailure = 1, kBadSize = 3 };

// A mask holding more than one bit is satisfied by one match. Several choices made through this
// test change rounding as well as speed, so output bytes can depend on vslEnabledProcessorType.
bool Has(uint32_t nBit) {
    return (vslEnabledProcessorType & nBit) != 0;
}

bool Is24Or32(const VSLImageInfo* p) {
    return p->m_nBitsPerPixel == 24 || p->m_nBitsPerPixel == 32;
}

bool SameSize(const VSLImageInfo* a, const VSLImageInfo* b) {
    return a->m_nWidth == b->m_nWidth && a->m_nHeight == b->m_nHeight;
}

// A bare cast would wrap instead of saturating: -4 would become 252 and 300 would become 44.
uint8_t FilterClamp255(int v) {
    return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
}

// ---------------------------------------------------------------------------
// Byte-wise averages of two rows: rounding down (plain and MMX forms) and
// rounding up (SSE form).

void AverageDownPlain(uint8_t* d, const uint8_t* a, const uint8_t* b, size_t n) {
    // The bytes are promoted to int before the addition, so 255 + 255 does not overflow.
    for (size_t i = 0; i < n; ++i) {
        d[i] = static_cast<uint8_t>((a[i] + b[i]) >> 1);
    }
}

// (a & b) + ((a ^ b) >> 1) per byte: the floor of the mean.
inline __m128i AverageDownVector(__m128i a, __m128i b) {
    // Uses a + b = 2 (a & b) + (a ^ b), so no sum needs a ninth bit. For 5 and 8 the common bits
    // are 0 and the differing bits 13, giving 0 + 6 = 6. SSE2 has no 8-bit shift. The 16-bit shift
    // lets a bit of the upper byte fall into the top of the lower one, and the 0x7F mask removes
    // it.
    const __m128i x = _mm_xor_si128(a, b);
    return _mm_add_epi8(_mm_and_si128(a, b),
                        _mm_and_si128(_mm_srli_epi16(x, 1), _mm_set1_epi8(0x7F)));
}

void AverageDownMmx(uint8_t* d, const uint8_t* a, const uint8_t* b, size_t n) {
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i));
        const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + i), AverageDownVector(va, vb));
    }
    // The tail rounds down just as the vector step does, so a pixel's result does not depend on
    // whether it falls in a full block of 16 bytes.
    AverageDownPlain(d + i, a + i, b + i, n - i);
}

void AverageUpSse(uint8_t* d, const uint8_t* a, const uint8_t* b, size_t n) {
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i));
        const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + i), _mm_avg_epu8(va, vb));
    }
    // _mm_avg_epu8 computes (a + b + 1) >> 1, and the tail must use the same rounding or the last
    // bytes of a row would differ from the rest.
    for (; i < n; ++i) {
        d[i] = static_cast<uint8_t>((a[i] + b[i] + 1) >> 1);
    }
}

using AverageRow = void (*)(uint8_t*, const uint8_t*, const uint8_t*, size_t);

// The smoothing's average for a rectangle nWidth pixels wide.
AverageRow SmoothingAverage(int32_t nWidth) {
    // An odd width takes the plain form whatever the processor, and with it rounding down. An even
    // width may round up under SSE. The width is that of the rectangle being filtered, so under a
    // tile mask only a run that reaches the right edge of an odd-width image can be odd.
    if ((nWidth & 1) == 0) {
        if (Has(VSL_PROCESSOR_SSE)) {
            return AverageUpSse;
        }
        if (Has(VSL_PROCESSOR_MMX)) {
            return AverageDownMmx;
        }
    }
    return AverageDownPlain;
}

// H of one row of w 32-bit pixels into pOut; pTemp holds w * 4 bytes.
void SmoothRowHorizontal(uint8_t* pOut, const uint8_t* p, int32_t w, AverageRow pfnAverage,
                         uint8_t* pTemp) {
    // Without a pixel that has both neighbours there is nothing to filter, and w - 2 would give no
    // usable length.
    if (w < 3) {
        std::memcpy(pOut, p, size_t(w) * 4);
        return;
    }
    // The two averages give weights 1/4, 1/2, 1/4. For neighbours 10, 20, 40 rounding down,
    // avg(10, 40) = 25 and avg(25, 20) = 22; rounding up gives 25 and then 23. Byte 0 of pTemp
    // belongs to pixel 1, hence the offset of 4 in the second call.
    const size_t nInner = size_t(w - 2) * 4;
    // avg(p[x-1], p[x+1]) for 0 < x < w - 1, then the average with p[x].
    pfnAverage(pTemp, p, p + 8, nInner);
    pfnAverage(pOut + 4, pTemp, p + 4, nInner);
    // The first and last pixels lack a neighbour on one side and pass through unfiltered.
    std::memcpy(pOut, p, 4);
    std::memcpy(pOut + size_t(w - 1) * 4, p + size_t(w - 1) * 4, 4);
}

// Filters the rectangle (x0, y0, w, h) of pSource into pTarget (possibly the
// same image): rows are written only after the rows they depend on were read.
void SmoothRectangle(const VSLImageInfo* pTarget, const VSLImageInfo* pSource, int32_t x0,
                     int32_t y0, int32_t w, int32_t h, uint8_t* pRows[3], uint8_t* pTemp) {
    // One average is chosen for the whole rectangle, so the horizontal and vertical passes round
    // alike.
    const AverageRow pfnAverage = SmoothingAverage(w);
    const size_t nBytes = size_t(w) * 4;
    // Rows are addressed relative to the rectangle, and pixels outside it are not read. Its edges
    // therefore behave like image borders, even when it is a run of tiles inside a larger image.
    auto src = [&](int32_t r) { return vslImageRow(pSource, y0 + r) + size_t(x0) * 4; };
    auto dst = [&](int32_t r) { return vslImageRow(pTarget, y0 + r) + size_t(x0) * 4; };
    uint8_t* pPrev = pRows[0];
    uint8_t* pCur = pRows[1];
    uint8_t* pNext = pRows[2];
    SmoothRowHorizontal(pCur, src(0), w, pfnAverage, pTemp);
    // A single row has no row below it, so reading src(1) would leave the rectangle. This happens
    // under a mask when the image height is one more than a multiple of 16, such as 17.
    if (h == 1) {
        std::memcpy(dst(0), pCur, nBytes);
        return;
    }
    SmoothRowHorizontal(pNext, src(1), w, pfnAverage, pTemp);
    // The top row gets the horizontal filter alone, as does the bottom row after the loop.
    std::memcpy(dst(0), pCur, nBytes);
    // On entry pCur holds H(r - 1) and pNext holds H(r). The two swaps move them to pPrev and pCur
    // and leave the oldest buffer in pNext to be overwritten. Source row r + 1 is read before
    // target row r is stored, and row r itself was already taken into a buffer, which is what
    // makes filtering in place work.
    for (int32_t r = 1; r < h - 1; ++r) {
        std::swap(pPrev, pCur);  // prev = H(r - 1)
        std::swap(pCur, pNext);  // cur = H(r)
        SmoothRowHorizontal(pNext, src(r + 1), w, pfnAverage, pTemp);
        // The vertical pass repeats the 1/4, 1/2, 1/4 weighting on the rows already filtered
        // horizontally. pTemp is free again here because SmoothRowHorizontal has finished with it.
        pfnAverage(pTemp, pPrev, pNext, nBytes);
        pfnAverage(dst(r), pTemp, pCur, nBytes);
    }
    // pNext holds H(h - 1) here, also for h == 2, when the loop body does not run.
    std::memcpy(dst(h - 1), pNext, nBytes);
}

// ---------------------------------------------------------------------------

void DifferenceRow32Mmx(uint8_t* d, const uint8_t* s, int32_t nWidth) {
    // s + 2 (d - 128) in 16-bit lanes, packed back with saturation.
    const __m128i bias = _mm_set1_epi16(256);
    // Serves both to widen bytes to 16 bits and as the source pixels when s is null.
    const __m128i zero = _mm_setzero_si128();
    int32_t x = 0;
    for (; x + 4 <= nWidth; x += 4) {
        const __m128i vd = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + 4 * x));
        const __m128i vs =
            s != nullptr ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 4 * x)) : zero;
        // The lane value s + 2d - 256 lies between -256 and 509, which fits a signed 16-bit lane,
        // so clamping can wait for the pack.
        const __m128i lo =
            _mm_sub_epi16(_mm_add_epi16(_mm_unpacklo_epi8(vs, zero),
                                        _mm_slli_epi16(_mm_unpacklo_epi8(vd, zero), 1)),
                          bias);
        const __m128i hi =
            _mm_sub_epi16(_mm_add_epi16(_mm_unpackhi_epi8(vs, zero),
                                        _mm_slli_epi16(_mm_unpackhi_epi8(vd, zero), 1)),
                          bias);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 4 * x), _mm_packus_epi16(lo, hi));
    }
    // Finishes the last width mod 4 pixels with the same arithmetic and clamp as the vector step.
    for (size_t i = size_t(x) * 4; i < size_t(nWidth) * 4; ++i) {
        d[i] = FilterClamp255((s != nullptr ? s[i] : 0) + 2 * (d[i] - 128));
    }
}

// Requires n to be a multiple of 8, since what remains after the 16-byte steps is read with one
// 8-byte load. The row sum is returned modulo 2^32.
uint32_t SumRowSse(const uint8_t* a, const uint8_t* b, size_t n, bool bAlpha, bool b32) {
    __m128i mask = _mm_set1_epi32(-1);
    // Clears byte 3 of each pixel in both rows, so an unused fourth byte adds nothing to the sum.
    // For 24-bit rows the mask stays all ones because each byte there is a colour.
    if (b32 && !bAlpha) {
        mask = _mm_set1_epi32(0x00FFFFFF);
    }
    __m128i sum = _mm_setzero_si128();
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m128i va =
            _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i)), mask);
        const __m128i vb =
            _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i)), mask);
        sum = _mm_add_epi64(sum, _mm_sad_epu8(va, vb));
    }
    if (i < n) {  // one 8-byte step left
        const __m128i va =
            _mm_and_si128(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(a + i)), mask);
        const __m128i vb =
            _mm_and_si128(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(b + i)), mask);
        sum = _mm_add_epi64(sum, _mm_sad_epu8(va, vb));
    }
    // _mm_sad_epu8 leaves one partial sum in each 64-bit half, so the upper half is shifted down
    // and added.
    return static_cast<uint32_t>(_mm_cvtsi128_si32(sum) +
                                 _mm_cvtsi128_si32(_mm_srli_si128(sum, 8)));
}

}  // namespace

// The target holds the encoded difference on entry and the result on return. A stored 128 means no
// change: with source 100 a stored 138 gives 100 + 2 * 10 = 120, and a stored 0 gives -156,
// clamped to 0. Sizes are checked before depths, so a mismatch in both returns kBadSize.
int vslApplyDifference(const VSLImageInfo* pTarget, const VSLImageInfo* pSource) {
    if (pTarget == nullptr) {
        return kFailure;
    }
    if (pSource != nullptr && !SameSize(pTarget, pSource)) {
        return kBadSize;
    }
    if (!Is24Or32(pTarget) || (pSource != nullptr && !Is24Or32(pSource))) {
        return kFailure;
    }
    // A null source, or one without pixels, counts as zero in each channel; the function still
    // runs and rewrites the target.
    const bool bHaveSource = pSource != nullptr && pSource->m_pPixels != nullptr;
    const int32_t nWidth = pTarget->m_nWidth;
    // Four channels are processed only if no 24-bit image takes part. Otherwise three are, and a
    // 32-bit target keeps its fourth byte.
    const bool b32 =
        pTarget->m_nBitsPerPixel == 32 && (pSource == nullptr || pSource->m_nBitsPerPixel == 32);
    // The row function and the loop below compute the same bytes, so this choice affects speed
    // alone.
    const bool bMmx = Has(VSL_PROCESSOR_MMX) && b32 && (nWidth & 1) == 0;
    const int nD = pTarget->m_nBitsPerPixel / 8;
    const int nS = pSource != nullptr ? int(pSource->m_nBitsPerPixel / 8) : nD;
    for (int32_t y = 0; y < pTarget->m_nHeight; ++y) {
        uint8_t* d = vslImageRow(pTarget, y);
        const uint8_t* s = bHaveSource ? vslImageRow(pSource, y) : nullptr;
        if (bMmx) {
            DifferenceRow32Mmx(d, s, nWidth);
            continue;
        }
        const int nChannels = b32 ? 4 : 3;
        for (int32_t x = 0; x < nWidth; ++x) {
            for (int c = 0; c < nChannels; ++c) {
                const int sv = s != nullptr ? s[x * nS + c] : 0;
                d[x * nD + c] = FilterClamp255(sv + 2 * (d[x * nD + c] - 128));
            }
        }
    }
    return kSuccess;
}

uint32_t vslSumAbsDifference(const VSLImageInfo* pFirst, const VSLImageInfo* pSecond) {
    // Null images are answered with the same value as unequal sizes, so a caller cannot tell the
    // causes apart.
    if (pFirst == nullptr || pSecond == nullptr || !SameSize(pFirst, pSecond) ||
        !Is24Or32(pFirst) || !Is24Or32(pSecond)) {
        return 0x7FFFFFFF;
    }
    const int32_t nWidth = pFirst->m_nWidth;
    const size_t nRowBytes = size_t(nWidth) * (pFirst->m_nBitsPerPixel / 8);
    uint32_t nSum = 0;
    // SumRowSse needs equal layouts and row lengths divisible by 8. That means an even width at 32
    // bits, or a width divisible by 8 at 24 bits.
    if (Has(VSL_PROCESSOR_SSE) && pFirst->m_nBitsPerPixel == pSecond->m_nBitsPerPixel &&
        nRowBytes % 8 == 0) {
        const bool bAlpha = (pFirst->m_nFormat & formatFlagAlpha) != 0;
        const bool b32 = pFirst->m_nBitsPerPixel == 32;
        for (int32_t y = 0; y < pFirst->m_nHeight; ++y) {
            nSum +=
                SumRowSse(vslImageRow(pFirst, y), vslImageRow(pSecond, y), nRowBytes, bAlpha, b32);
        }
        return nSum;
    }
    // Separate strides let a 24-bit image be compared with a 32-bit one through the three bytes
    // they share.
    const int nA = pFirst->m_nBitsPerPixel / 8, nB = pSecond->m_nBitsPerPixel / 8;
    for (int32_t y = 0; y < pFirst->m_nHeight; ++y) {
        const uint8_t* a = vslImageRow(pFirst, y);
        const uint8_t* b = vslImageRow(pSecond, y);
        for (int32_t x = 0; x < nWidth; ++x, a += nA, b += nB) {
            nSum += std::abs(a[0] - b[0]) + std::abs(a[1] - b[1]) + std::abs(a[2] - b[2]);
        }
    }
    return nSum;
}

void vslSmoothImage(const VSLImageInfo* pTarget, const VSLImageInfo* pSource,
                    const uint8_t* pMask) {
    if (pTarget == nullptr) {
        return;
    }
    // Images that cannot be filtered are still copied from the source when there is one. That copy
    // covers the whole image even if a mask was passed.
    if (pTarget->m_nBitsPerPixel != 32 || pTarget->m_nWidth < 2 || pTarget->m_nHeight < 2) {
        if (pSource != nullptr) {
            vslCopyImageData(pTarget, pSource);
        }
        return;
    }
    // With a mask the caller's source is ignored and the target is filtered in place, so tiles
    // with a nonzero mask byte keep the target's own pixels.
    if (pSource == nullptr || pMask != nullptr) {
        pSource = pTarget;
    }
    // A source of another size or depth cannot be filtered into the target.
    if (!SameSize(pTarget, pSource) || pSource->m_nBitsPerPixel != 32) {
        return;
    }
    // Rounds the row up to a multiple of 16 bytes: a width of 5 needs 20 bytes and gets 32.
    const size_t nBufferBytes = (size_t(pTarget->m_nWidth) * 4 + 15) & ~size_t{15};
    // Three row buffers and a work row; when memory runs out nothing changes.
    auto* pMemory =
        static_cast<uint8_t*>(vslHeapAllocate(nullptr, nBufferBytes * 4, VSL_HEAP_NULL_ON_FAILURE));
    if (pMemory == nullptr) {
        return;
    }
    uint8_t* pRows[3] = {pMemory, pMemory + nBufferBytes, pMemory + 2 * nBufferBytes};
    uint8_t* pTemp = pMemory + 3 * nBufferBytes;
    if (pMask == nullptr) {
        SmoothRectangle(pTarget, pSource, 0, 0, pTarget->m_nWidth, pTarget->m_nHeight, pRows,
                        pTemp);
    } else {
        // Partial tiles at the right and bottom count as whole ones, so pMask must hold nTilesX *
        // nTilesY bytes, row by row. An image 40 pixels wide has 3 tiles per row.
        const int32_t nTilesX = (pTarget->m_nWidth + 15) / 16;
        const int32_t nTilesY = (pTarget->m_nHeight + 15) / 16;
        for (int32_t ty = 0; ty < nTilesY; ++ty) {
            const uint8_t* pTileRow = pMask + size_t(ty) * nTilesX;
            const int32_t y0 = ty * 16;
            const int32_t h = std::min(16, pTarget->m_nHeight - y0);
            for (int32_t tx = 0; tx < nTilesX;) {
                if (pTileRow[tx] != 0) {
                    ++tx;
                    continue;
                }
                // Adjacent zero tiles in a tile row are joined into one rectangle, so the columns
                // where they meet are filtered with both neighbours. Tile rows are not joined, so
                // the first and last pixel row of each get the horizontal pass alone.
                int32_t tEnd = tx;
                while (tEnd < nTilesX && pTileRow[tEnd] == 0) {
                    ++tEnd;
                }
                const int32_t x0 = tx * 16;
                // The end is cut at the image edge. At width 40 with mask bytes 1, 0, 0 the run
                // starts at x0 = 16 and is min(48, 40) - 16 = 24 pixels wide.
                const int32_t w = std::min(tEnd * 16, pTarget->m_nWidth) - x0;
                SmoothRectangle(pTarget, pTarget, x0, y0, w, h, pRows, pTemp);
                tx = tEnd;
            }
        }
    }
    vslHeapFree(nullptr, pMemory, 0);
}

// The colour of nOver is added unscaled, so it must already be multiplied by its alpha. With under
// 0xFF646464 and over 0x80404040 the inverse is 127, each channel becomes ((100 * 127 + 128) >> 8)
// + 64 = 114, and the result is 0xFF727272.
uint32_t vslComposePixel(uint32_t nUnder, uint32_t nOver) {
    const uint32_t nOverA = nOver >> 24;
    const uint32_t nInverse = 255 - nOverA;
    uint32_t nResult = 0;
    for (int shift = 0; shift < 24; shift += 8) {
        const uint32_t u = (nUnder >> shift) & 0xFF, o = (nOver >> shift) & 0xFF;
        // The limit keeps a colour larger than its alpha allows from carrying into the next
        // channel of the packed result.
        const uint32_t c = std::min<uint32_t>(255, ((u * nInverse + 128) >> 8) + o);
        nResult |= c << shift;
    }
    const uint32_t nUnderA = nUnder >> 24;
    // Transparencies multiply, so the result is opaque whenever either pixel is opaque.
    const uint32_t a = 255 - (((255 - nUnderA) * nInverse + 128) >> 8);
    return nResult | (a << 24);
}

int vslApplyToneTables(const VSLImageInfo* pTarget, const VSLImageInfo* pSource,
                       const uint8_t* pTable0, const uint8_t* pTable1, const uint8_t* pTable2,
                       const uint8_t* pTable3) {
    if (pTarget == nullptr || pSource == nullptr) {
        return kFailure;
    }
    if (!SameSize(pTarget, pSource)) {
        return kBadSize;
    }
    const uint32_t nBits = pTarget->m_nBitsPerPixel;
    if (nBits != pSource->m_nBitsPerPixel || (nBits != 8 && nBits != 24 && nBits != 32)) {
        return kFailure;
    }
    // Tables go by byte position in the pixel. Only those the depth uses must be given: pTable0
    // alone for 8 bits, the first three for 24, all four for 32.
    const uint8_t* tables[4] = {pTable0, pTable1, pTable2, pTable3};
    const int nChannels = nBits / 8;
    for (int c = 0; c < nChannels; ++c) {
        if (tables[c] == nullptr) {
            return kFailure;
        }
    }
    for (int32_t y = 0; y < pTarget->m_nHeight; ++y) {
        uint8_t* d = vslImageRow(pTarget, y);
        const uint8_t* s = vslImageRow(pSource, y);
        const size_t n = size_t(pTarget->m_nWidth) * nChannels;
        for (size_t i = 0; i < n; ++i) {
            // Each byte depends only on the source byte at the same place, so target and source
            // may be the same image.
            d[i] = tables[i % nChannels][s[i]];
        }
    }
    return kSuccess;
}

// The image arguments are checked by vslApplyToneTables, whose code is returned. All four tables
// are built whatever the depth; those beyond the channel count go unused.
int vslAdjustTone(const VSLImageInfo* pTarget, const VSLImageInfo* pSource, int32_t nAmount0,
                  int32_t nAmount1, int32_t nAmount2, int32_t nAmount3) {
    uint8_t tables[4][256];
    const int32_t amounts[4] = {nAmount0, nAmount1, nAmount2, nAmount3};
    for (int c = 0; c < 4; ++c) {
        vslMakeToneTable(tables[c], amounts[c], VSL_TONE_BRIGHTNESS);
    }
    return vslApplyToneTables(pTarget, pSource, tables[0], tables[1], tables[2], tables[3]);
}

int vslGrayscaleImage(const VSLImageInfo* pTarget, const VSLImageInfo* pSource) {
    if (pTarget == nullptr || pSource == nullptr) {
        return kFailure;
    }
    if (!SameSize(pTarget, pSource)) {
        return kBadSize;
    }
    if (!Is24Or32(pTarget) || !Is24Or32(pSource)) {
        return kFailure;
    }
    const int nD = pTarget->m_nBitsPerPixel / 8, nS = pSource->m_nBitsPerPixel / 8;
    for (int32_t y = 0; y < pTarget->m_nHeight; ++y) {
        uint8_t* d = vslImageRow(pTarget, y);
        const uint8_t* s = vslImageRow(pSource, y);
        for (int32_t x = 0; x < pTarget->m_nWidth; ++x, d += nD, s += nS) {
            // Weights 1, 3 and 2 add up to 6, and 10922 / 65536 is just under 1/6, with 32768
            // added to round. Bytes 0, 100, 0 give 300 * 10922 + 32768, which shifts down to 50,
            // and three bytes of 255 still give 255.
            const uint8_t g =
                static_cast<uint8_t>((10922u * (s[0] + 3u * s[1] + 2u * s[2]) + 32768u) >> 16);
            // The grey value is complete before the first store, so filtering in place works. A
            // 32-bit target keeps its fourth byte.
            d[0] = d[1] = d[2] = g;
        }
    }
    return kSuccess;
}

int vslDoubleImage(const VSLImageInfo* pTarget, const VSLImageInfo* pSource) {
    if (pTarget == nullptr || pSource == nullptr) {
        return kFailure;
    }
    const int32_t tw = pTarget->m_nWidth, th = pTarget->m_nHeight;
    // The source must be half the target rounded up: a target 5 wide needs a source 3 wide. A
    // depth mismatch is reported as kBadSize here, not as kFailure.
    if (pSource->m_nWidth != (tw + 1) / 2 || pSource->m_nHeight != (th + 1) / 2 ||
        pSource->m_nBitsPerPixel != pTarget->m_nBitsPerPixel) {
        return kBadSize;
    }
    const uint32_t nBits = pTarget->m_nBitsPerPixel;
    if (nBits != 8 && nBits != 16 && nBits != 24 && nBits != 32) {
        return kFailure;
    }
    const size_t nPixel = nBits / 8;
    const int32_t sh = pSource->m_nHeight;
    const bool bSse = Has(VSL_PROCESSOR_SSE) && nBits == 32;
    const int32_t nPairs = tw / 2;
    // Even rows from the source rows.
    for (int32_t y = 0; y < sh && 2 * y < th; ++y) {
        const uint8_t* s = vslImageRow(pSource, y);
        uint8_t* d = vslImageRow(pTarget, 2 * y);
        int32_t x = 0;
        if (bSse) {
            // Each source pixel x yields target pixel 2x, the average of pixels x - 1 and x, and
            // target pixel 2x + 1, pixel x itself. A row starting 10, 20 becomes 10, 10, 15, 20.
            for (; x + 4 <= nPairs; x += 4) {
                const __m128i cur = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 4 * x));
                // Source pixels x-1 .. x+2, pixel -1 being pixel 0.
                __m128i prev = _mm_slli_si128(cur, 4);
                // Fills the lane the shift left empty. Reading pixel 0 again at x == 0 avoids an
                // access before the row and makes the first average equal to that pixel.
                const uint32_t nBefore = Load32(s + 4 * (x > 0 ? x - 1 : 0));
                prev = _mm_or_si128(prev, _mm_cvtsi32_si128(static_cast<int>(nBefore)));
                const __m128i avg = _mm_avg_epu8(prev, cur);
                _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 8 * x),
                                 _mm_unpacklo_epi32(avg, cur));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 8 * x + 16),
                                 _mm_unpackhi_epi32(avg, cur));
            }
        }
        // Pixels outside the groups of four, and all pixels without the SSE form, are repeated
        // instead of averaged.
        for (; x < nPairs; ++x) {
            std::memcpy(d + 2 * x * nPixel, s + x * nPixel, nPixel);
            std::memcpy(d + (2 * x + 1) * nPixel, s + x * nPixel, nPixel);
        }
        // An odd width leaves one target pixel without a partner; it takes the last source pixel,
        // the one the pairs did not use.
        if (tw & 1) {
            std::memcpy(d + size_t(tw - 1) * nPixel, s + size_t(pSource->m_nWidth - 1) * nPixel,
                        nPixel);
        }
    }
    // Odd rows between them.
    const size_t nRowBytes = size_t(tw) * nPixel;
    // Works on target rows alone, so the even rows must be finished first.
    for (int32_t y = 0; y + 1 < sh; ++y) {
        const uint8_t* a = vslImageRow(pTarget, 2 * y);
        const uint8_t* b = vslImageRow(pTarget, 2 * y + 2);
        uint8_t* d = vslImageRow(pTarget, 2 * y + 1);
        size_t i = 0;
        if (bSse) {
            for (; i + 32 <= nRowBytes; i += 32) {
                for (size_t k = 0; k < 32; k += 16) {
                    const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i + k));
                    const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i + k));
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + i + k), _mm_avg_epu8(va, vb));
                }
            }
        }
        // Whatever the 32-byte blocks did not cover repeats the row above; without the SSE form
        // that is the whole row.
        std::memcpy(d + i, a + i, nRowBytes - i);
    }
    // With an even height the last row is an odd one with no row below it, so it repeats the row
    // above. With an odd height the first loop has already written the last row.
    if ((th & 1) == 0) {
        std::memcpy(vslImageRow(pTarget, th - 1), vslImageRow(pTarget, th - 2), nRowBytes);
    }
    return kSuccess;
}

int vslHalveImage(const VSLImageInfo* pTarget, const VSLImageInfo* pSource) {
    if (pTarget == nullptr || pSource == nullptr) {
        return kFailure;
    }
    // Halves are rounded down, so the last column or row of an odd-sized source is not used.
    if (pTarget->m_nWidth != pSource->m_nWidth / 2 ||
        pTarget->m_nHeight != pSource->m_nHeight / 2 ||
        pSource->m_nBitsPerPixel != pTarget->m_nBitsPerPixel) {
        return kBadSize;
    }
    const uint32_t nBits = pTarget->m_nBitsPerPixel;
    const int32_t tw = pTarget->m_nWidth, th = pTarget->m_nHeight;
    // Only this path averages 2 x 2 blocks. formatZ images, other depths and processors without
    // SSE go to the loop below, which keeps the top left pixel of each block.
    if (nBits == 32 && Has(VSL_PROCESSOR_SSE) && (pSource->m_nFormat & formatTypeMask) != formatZ) {
        const __m128i zero = _mm_setzero_si128();
        for (int32_t y = 0; y < th; ++y) {
            const uint8_t* s0 = vslImageRow(pSource, 2 * y);
            const uint8_t* s1 = vslImageRow(pSource, 2 * y + 1);
            uint8_t* d = vslImageRow(pTarget, y);
            for (int32_t x = 0; x < tw; ++x) {
                // Two source pixels of each row, summed in 16-bit lanes.
                const __m128i r0 = _mm_unpacklo_epi8(
                    _mm_loadl_epi64(reinterpret_cast<const __m128i*>(s0 + 8 * x)), zero);
                const __m128i r1 = _mm_unpacklo_epi8(
                    _mm_loadl_epi64(reinterpret_cast<const __m128i*>(s1 + 8 * x)), zero);
                __m128i sum = _mm_add_epi16(r0, r1);
                // Adds the second column to the first, leaving the four-pixel sums in the low
                // lanes. They reach at most 4 * 255 = 1020.
                sum = _mm_add_epi16(sum, _mm_srli_si128(sum, 8));
                // Divides by four rounding down: 10, 11, 11, 11 sum to 43 and give 10.
                sum = _mm_srli_epi16(sum, 2);
                Store32(d + 4 * x,
                        static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_packus_epi16(sum, zero))));
            }
        }
        return kSuccess;
    }
    for (int32_t y = 0; y < th; ++y) {
        if (nBits >= 8) {
            const size_t nPixel = nBits / 8;
            const uint8_t* s = vslImageRow(pSource, 2 * y);
            uint8_t* d = vslImageRow(pTarget, y);
            for (int32_t x = 0; x < tw; ++x) {
                std::memcpy(d + x * nPixel, s + 2 * x * nPixel, nPixel);
            }
            continue;
        }
        // Pixels narrower than a byte cannot be copied with memcpy, so they go through the
        // single-pixel accessors.
        for (int32_t x = 0; x < tw; ++x) {
            vslSetPixel(const_cast<VSLImageInfo*>(pTarget), x, y,
                        vslGetPixel(pSource, 2 * x, 2 * y));
        }
    }
    return kSuccess;
}

namespace {

// Premultiplication in place of a formatARGB image.
void PremultiplyInPlace(const VSLImageInfo* pImage) {
    const bool bSse = Has(VSL_PROCESSOR_SSE);
    for (int32_t y = 0; y < pImage->m_nHeight; ++y) {
        uint8_t* p = vslImageRow(pImage, y);
        for (int32_t x = 0; x < pImage->m_nWidth; ++x, p += 4) {
            const uint32_t a = p[3];
            for (int c = 0; c < 3; ++c) {
                // The first form truncates and the second rounds c * a / 255, as 257 / 65536 is
                // close to 1 / 255. Colour 3 with alpha 128 gives 1 in the first and 2 in the
                // second. Both keep the colour at alpha 255 and give 0 at alpha 0.
                p[c] = static_cast<uint8_t>(bSse ? (p[c] * (a + 1)) >> 8
                                                 : (p[c] * 257u * a + 32768u) >> 16);
            }
        }
    }
}

}  // namespace

int vslMergeAlphaChannel(VSLImageInfo* pTarget, const VSLImageInfo* pColor,
                         const VSLImageInfo* pAlpha, uint32_t nFlags, int32_t nIntercept,
                         int32_t nCoefficient) {
    if (pTarget == nullptr) {
        return kFailure;
    }
    // Without a colour or an alpha image the call premultiplies the target in place by its own
    // alpha, and the flags, intercept and coefficient are ignored.
    if (pColor == nullptr || pAlpha == nullptr) {
        if (pTarget->m_nBitsPerPixel != 32 || pTarget->m_nFormat != formatARGB) {
            return kFailure;
        }
        PremultiplyInPlace(pTarget);
        return kSuccess;
    }
    if (pTarget->m_nBitsPerPixel != 32 || pAlpha->m_nBitsPerPixel != 8 || !Is24Or32(pColor)) {
        return kFailure;
    }
    // Sizes need not match. The common top left area is merged and target pixels outside it stay
    // as they are.
    const int32_t w = std::min({pTarget->m_nWidth, pColor->m_nWidth, pAlpha->m_nWidth});
    const int32_t h = std::min({pTarget->m_nHeight, pColor->m_nHeight, pAlpha->m_nHeight});
    pTarget->m_nFormat = formatARGB;
    const bool bColorAlpha = (pColor->m_nFormat & formatFlagAlpha) != 0;
    const bool bLinear = (nFlags & (VSL_ALPHA_INTERCEPT | VSL_ALPHA_COEFFICIENT)) != 0;
    const bool bScale = bColorAlpha || bLinear;
    const int32_t b = (nFlags & VSL_ALPHA_INTERCEPT) ? nIntercept : 0;
    // 16 is 1.0 in 4.4 fixed point, so a missing coefficient leaves alpha unscaled.
    const int32_t k = (nFlags & VSL_ALPHA_COEFFICIENT) ? nCoefficient : 16;
    const int nC = pColor->m_nBitsPerPixel / 8;
    const bool b32 = nC == 4;
    // The SSE form: four pixels per step in the scaling cases and the plain
    // premultiplication, with the row's last width mod 4 pixels as below.
    const bool bSse =
        Has(VSL_PROCESSOR_SSE) && b32 && (bScale || (nFlags & VSL_ALPHA_PREMULTIPLY) != 0);
    // Only whole groups of four go to the vector loop: w = 10 gives 8 pixels there and 2 in the
    // scalar tail.
    const int32_t nVector = bSse ? (w & ~3) : 0;

    // Computes alpha * k / 16 + b, limited to 0..255. Alpha 100 with k = 24 and b = 10 gives (2408
    // >> 4) + 10 = 160. The vector caller floors and the scalar caller rounds, so alpha 5 with k =
    // 8 gives 2 or 3. The 64-bit product leaves room for a large k.
    auto alphaOf = [&](uint32_t alpha, bool bFloor) -> uint32_t {
        if (!bScale) {
            return alpha;
        }
        const int64_t p = int64_t{alpha} * k;
        const int64_t v = (bFloor ? (p >> 4) : ((p + 8) >> 4)) + b;
        return v < 0 ? 0 : (v > 255 ? 255 : static_cast<uint32_t>(v));
    };
    auto scalarPixel = [&](const uint8_t* c, uint32_t alpha) -> uint32_t {
        const uint32_t a = alphaOf(alpha, false);
        const uint32_t cb = c[0], cg = c[1], cr = c[2];
        const uint32_t ca = b32 ? c[3] : 0;
        // A zero alpha clears the colour too, whatever the flags.
        if (a == 0) {
            return 0;
        }
        // Full alpha bypasses the multiplication, since (e * 255 + 128) >> 8 would turn 255 into
        // 254.
        if (a == 255) {
            if (b32 && bColorAlpha) {
                return cb | (cg << 8) | (cr << 16) | (ca << 24);
            }
            return cb | (cg << 8) | (cr << 16) | 0xFF000000u;
        }
        uint32_t ch[3] = {cb, cg, cr};
        uint32_t outA;
        if (bColorAlpha) {
            for (uint32_t& e : ch) {
                e = (e * a + 128) >> 8;
            }
            // Adding x >> 8 brings the division by 256 close to one by 255: ca = 200 and a = 128
            // give (25600 + 100 + 128) >> 8 = 100.
            const uint32_t x = ca * a;
            outA = (x + (x >> 8) + 128) >> 8;
        } else if (bLinear) {
            for (uint32_t& e : ch) {
                e = (e * a + 128) >> 8;
            }
            outA = a;
        } else if (nFlags & VSL_ALPHA_PREMULTIPLY) {
            for (uint32_t& e : ch) {
                e = (e * 257u * a + 32768u) >> 16;
            }
            outA = a;
        } else {
            // With no scaling and no premultiplication the colour is stored unchanged beside its
            // alpha.
            outA = alpha;
        }
        return ch[0] | (ch[1] << 8) | (ch[2] << 16) | (outA << 24);
    };
    // Four pixels: x = (x * a + 255) >> 8 when scaling (alpha byte too with a
    // colour alpha channel, else A = a), c = (c * (a + 1)) >> 8 otherwise.
    const __m128i zero = _mm_setzero_si128();
    // Adding 255 makes a multiplier of 255 return the colour exactly, as (x * 255 + 255) >> 8 = x.
    // The unscaled case gets the same effect from the multiplier a + 1.
    const __m128i round = _mm_set1_epi16(bScale ? 255 : 0);
    const __m128i colorMask = _mm_set1_epi32(0x00FFFFFF);
    auto vectorGroup = [&](const uint8_t* c, const uint8_t* al, uint8_t* d) {
        int16_t m[4];
        uint32_t a[4];
        for (int i = 0; i < 4; ++i) {
            a[i] = alphaOf(al[i], true);
            // The largest lane value is 65280 in both cases, from 255 * 255 + 255 or 255 * 256. It
            // fits 16 unsigned bits, which is why the later shift must be the logical one.
            m[i] = static_cast<int16_t>(bScale ? a[i] : a[i] + 1);
        }
        const __m128i px = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c));
        const __m128i mLo = _mm_setr_epi16(m[0], m[0], m[0], m[0], m[1], m[1], m[1], m[1]);
        const __m128i mHi = _mm_setr_epi16(m[2], m[2], m[2], m[2], m[3], m[3], m[3], m[3]);
        const __m128i lo = _mm_srli_epi16(
            _mm_add_epi16(_mm_mullo_epi16(_mm_unpacklo_epi8(px, zero), mLo), round), 8);
        const __m128i hi = _mm_srli_epi16(
            _mm_add_epi16(_mm_mullo_epi16(_mm_unpackhi_epi8(px, zero), mHi), round), 8);
        __m128i out = _mm_packus_epi16(lo, hi);
        // With a colour alpha channel the alpha byte was scaled along with the colours and is
        // kept. Otherwise that byte is replaced by the computed alpha.
        if (!(bScale && bColorAlpha)) {
            const __m128i alphas =
                _mm_setr_epi32(static_cast<int>(a[0] << 24), static_cast<int>(a[1] << 24),
                               static_cast<int>(a[2] << 24), static_cast<int>(a[3] << 24));
            out = _mm_or_si128(_mm_and_si128(out, colorMask), alphas);
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d), out);
    };

    for (int32_t y = 0; y < h; ++y) {
        const uint8_t* c = vslImageRow(pColor, y);
        const uint8_t* al = vslImageRow(pAlpha, y);
        uint8_t* d = vslImageRow(pTarget, y);
        int32_t x = 0;
        for (; x < nVector; x += 4) {
            const uint32_t nGroup = Load32(al + x);
            // The test looks at the raw alpha bytes, before k and b are applied.
            if (nGroup == 0 || nGroup == 0xFFFFFFFFu) {
                // A group all 0 or all 255 is handled as single pixels are.
                for (int i = 0; i < 4; ++i) {
                    Store32(d + 4 * (x + i), scalarPixel(c + 4 * (x + i), al[x + i]));
                }
                continue;
            }
            vectorGroup(c + 4 * x, al + x, d + 4 * x);
        }
        // Handles the remainder of a vector row, or the entire row when nVector is 0, including
        // 24-bit colour through the stride nC.
        for (; x < w; ++x) {
            Store32(d + 4 * x, scalarPixel(c + size_t(x) * nC, al[x]));
        }
    }
    return kSuccess;
}

int vslSplitAlphaChannel(const VSLImageInfo* pColorTarget, const VSLImageInfo* pAlphaTarget,
                         const VSLImageInfo* pSource, uint32_t nFlags) {
    if (pSource == nullptr || pSource->m_nBitsPerPixel != 32) {
        return kFailure;
    }
    // An empty source counts as success, and this is decided before the targets are checked.
    if (pSource->m_pPixels == nullptr || pSource->m_nWidth <= 0 || pSource->m_nHeight <= 0) {
        return kSuccess;
    }
    // Either target may be null, in which case that half of the split is skipped.
    if (pAlphaTarget != nullptr &&
        (pAlphaTarget->m_nBitsPerPixel != 8 || !SameSize(pAlphaTarget, pSource))) {
        return kFailure;
    }
    if (pColorTarget != nullptr && (!Is24Or32(pColorTarget) || !SameSize(pColorTarget, pSource))) {
        return kFailure;
    }
    const bool bUndo = (nFlags & VSL_ALPHA_PREMULTIPLY) != 0;
    const int nC = pColorTarget != nullptr ? int(pColorTarget->m_nBitsPerPixel / 8) : 0;
    for (int32_t y = 0; y < pSource->m_nHeight; ++y) {
        const uint8_t* s = vslImageRow(pSource, y);
        uint8_t* a = pAlphaTarget != nullptr ? vslImageRow(pAlphaTarget, y) : nullptr;
        uint8_t* c = pColorTarget != nullptr ? vslImageRow(pColorTarget, y) : nullptr;
        for (int32_t x = 0; x < pSource->m_nWidth; ++x, s += 4) {
            const uint32_t nA = s[3];
            if (a != nullptr) {
                a[x] = static_cast<uint8_t>(nA);
            }
            if (c == nullptr) {
                continue;
            }
            uint8_t* p = c + size_t(x) * nC;
            // With premultiplication to undo, a pixel of alpha 0 has no recoverable colour and
            // would divide by zero, so neither branch writes it and the colour target keeps its
            // bytes. The fourth byte of a 32-bit colour target is not written either.
            if (!bUndo || nA == 255) {
                p[0] = s[0], p[1] = s[1], p[2] = s[2];
            } else if (nA != 0) {
                // The fixed-point factor amounts to 256 / nA. Colour 64 at alpha 128 gives 64 *
                // 131072 >> 16 = 128, while colour 128 at alpha 128 reaches 256 and needs the
                // limit of 255.
                const uint64_t nScale = (uint64_t{1} << 24) / nA;
                for (int i = 0; i < 3; ++i) {
                    p[i] = static_cast<uint8_t>(std::min<uint64_t>(255, (s[i] * nScale) >> 16));
                }
            }
        }
    }
    return kSuccess;
}
