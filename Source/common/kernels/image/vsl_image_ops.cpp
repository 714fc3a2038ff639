// Whole-image operations: equal-size copy and average, format and colour
// model conversion, the single-pixel colour model converters and the
// tone-table builder.
#include "common/kernels/image/vsl_image_ops.h"

#include <emmintrin.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "common/kernels/image/vsl_image_internal.h"
#include "common/kernels/vsl_processor.h"
#include "common/kernels/vsl_processor_internal.h"

namespace {

using namespace VSLImageDetail;

int Clamp255(int v) {
    return v < 0 ? 0 : (v > 255 ? 255 : v);
}

// Copies n bytes in 8-byte steps whose stores bypass the caches.
void StreamCopy8(uint8_t* pDst, const uint8_t* pSrc, size_t n) {
    // The count must be a multiple of 8 and the target 8-byte aligned, since the head and tail
    // loops move whole 8-byte units; vslCopyImageData checks both before it chooses this path. A
    // target 8 bytes past a 16-byte boundary with n = 40 takes one head step and two 16-byte
    // steps.
    size_t i = 0;
    // Head up to the first 16-byte boundary of the target, then two
    // 8-byte streaming stores per 16 bytes read.
    for (; i < n && ((reinterpret_cast<uintptr_t>(pDst + i) & 15) != 0); i += 8) {
        long long v;
        std::memcpy(&v, pSrc + i, 8);
        _mm_stream_si64(reinterpret_cast<long long*>(pDst + i), v);
    }
    for (; i + 16 <= n; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pSrc + i));
        // This store faults on a target that is not 16-byte aligned, which is why the head loop
        // has to run first. The source may have any alignment.
        _mm_stream_si128(reinterpret_cast<__m128i*>(pDst + i), v);
    }
    for (; i < n; i += 8) {
        long long v;
        std::memcpy(&v, pSrc + i, 8);
        _mm_stream_si64(reinterpret_cast<long long*>(pDst + i), v);
    }
}

bool OpsIs24Or32(const VSLImageInfo* p) {
    return p->m_nBitsPerPixel == 24 || p->m_nBitsPerPixel == 32;
}

bool OpsSameSize(const VSLImageInfo* a, const VSLImageInfo* b) {
    return a->m_nWidth == b->m_nWidth && a->m_nHeight == b->m_nHeight;
}

// Drops the top byte of the format word, so that two formats differing only there compare as the
// same colour model.
uint32_t Model(uint32_t nFormat) {
    return nFormat & 0xFFFFFF;
}

// One byte-wise floor average of two 32-bit words.
inline uint32_t AverageWord(uint32_t a, uint32_t b) {
    // Halves both words and adds back the low bit that both share: 5 and 7 give 2 + 3 + 1 = 6, 5
    // and 6 give 2 + 3 + 0 = 5. The 7F mask removes the bit shifted in from the neighbouring byte,
    // and a byte sum reaches at most 127 + 127 + 1 = 255, so nothing carries across.
    return ((a >> 1) & 0x7F7F7F7Fu) + ((b >> 1) & 0x7F7F7F7Fu) + (a & b & 0x01010101u);
}

void AverageRow32Plain(uint8_t* pDst, const uint8_t* pA, const uint8_t* pB, int32_t nWidth) {
    for (int32_t x = 0; x < nWidth; ++x) {
        const uint32_t v = AverageWord(Load32(pA + 4 * x), Load32(pB + 4 * x));
        Store32(pDst + 4 * x, v);
    }
}

// Same arithmetic as AverageWord on four pixels at once. SSE2 has no 8-bit shift, so the 32-bit
// shift needs the same mask. The remaining zero to three pixels go to the plain form, which gives
// identical bytes.
void AverageRow32Sse(uint8_t* pDst, const uint8_t* pA, const uint8_t* pB, int32_t nWidth) {
    const __m128i mask7F = _mm_set1_epi8(0x7F);
    const __m128i mask01 = _mm_set1_epi8(0x01);
    int32_t x = 0;
    for (; x + 4 <= nWidth; x += 4) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pA + 4 * x));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pB + 4 * x));
        const __m128i r = _mm_add_epi8(_mm_add_epi8(_mm_and_si128(_mm_srli_epi32(a, 1), mask7F),
                                                    _mm_and_si128(_mm_srli_epi32(b, 1), mask7F)),
                                       _mm_and_si128(_mm_and_si128(a, b), mask01));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(pDst + 4 * x), r);
    }
    AverageRow32Plain(pDst + 4 * x, pA + 4 * x, pB + 4 * x, nWidth - x);
}

// The random carry of the 16-bit dithering.
struct DitherState {
    // Fixed starting values make the dithering repeatable: the same image converts to the same
    // bits each time.
    uint32_t s = 0x87654321u;
    uint32_t w = 0;
    // Reduces an 8-bit channel to 5 bits, rounding up with a chance that grows with the three bits
    // lost. For c = 20 the base is 2 and the remainder 4, so the threshold w is at least half the
    // 32-bit range and about half the draws or more give 3.
    int Round(int c) {
        // The generator advances for exact channels too, so the sequence depends only on how many
        // channels came before. Overflow wraps modulo 2^32 by design of unsigned arithmetic.
        s = 9 * s + 0x843AB539u;
        w = (w >> 3) | (static_cast<uint32_t>(c & 7) << 29);
        // The word still holds bits of the channels before; a channel without
        // remainder is exact and never carries.
        const int d = (c & 7) != 0 && s < w ? 1 : 0;
        // The cap matters for c = 255, where 31 plus a carry would spill into the next 5-bit
        // field.
        return std::min(31, (c >> 3) + d);
    }
};

// The palette choice of conversions into palette images.
uint32_t NearestPaletteIndex(const VSLImageInfo* pTarget, uint32_t v, uint32_t* pSeed) {
    // The start value 262143 lies above the largest possible distance, 3 * 255 * 255 = 195075, so
    // a real entry replaces it. An empty palette leaves both indices at 0.
    uint32_t d1 = 0x3FFFF, d2 = 0x3FFFF, i1 = 0, i2 = 0;
    const int b = v & 0xFF, g = (v >> 8) & 0xFF, r = (v >> 16) & 0xFF;
    for (uint32_t i = 0; i < pTarget->m_nPaletteEntries; ++i) {
        const uint32_t e = pTarget->m_pPalette[i];
        const int db = int(e & 0xFF) - b, dg = int((e >> 8) & 0xFF) - g,
                  dr = int((e >> 16) & 0xFF) - r;
        const uint32_t d = static_cast<uint32_t>(db * db + dg * dg + dr * dr);
        // A new best pushes the old one down to second place. The strict comparison keeps the
        // earlier of two equal entries as the best.
        if (d < d1) {
            d2 = d1;
            i2 = i1;
            d1 = d;
            i1 = i;
        } else if (d < d2) {
            d2 = d;
            i2 = i;
        }
    }
    *pSeed = 5 * *pSeed + 0x351A29F3u;
    // Picks the runner-up with a probability of d1 / 262144, so poor matches are mixed and good
    // ones stay stable. A distance of 65536 picks it about one time in four; an exact match has d1
    // = 0 and is always kept.
    return (*pSeed & 0x3FFFF) < d1 ? i2 : i1;
}

// Runs one in-place pixel converter over the image. Both sides must be 24 or 32 bits deep; the
// loop takes its size from the target, so the caller must have checked that the sizes agree.
int ConvertColorModel(const VSLImageInfo* pTarget, const VSLImageInfo* pSource,
                      int (*pfnConvert)(uint32_t*)) {
    if (!OpsIs24Or32(pTarget) || !OpsIs24Or32(pSource)) {
        return 1;
    }
    const int nSrcBytes = pSource->m_nBitsPerPixel / 8, nDstBytes = pTarget->m_nBitsPerPixel / 8;
    for (int32_t y = 0; y < pTarget->m_nHeight; ++y) {
        const uint8_t* s = vslImageRow(pSource, y);
        uint8_t* d = vslImageRow(pTarget, y);
        for (int32_t x = 0; x < pTarget->m_nWidth; ++x, s += nSrcBytes, d += nDstBytes) {
            uint32_t v = s[0] | (uint32_t{s[1]} << 8) | (uint32_t{s[2]} << 16);
            // The converters in this file preserve the top byte, so a 32-bit source passes it on
            // to a 32-bit target, while a 24-bit source yields 0 there.
            if (nSrcBytes == 4) {
                v |= uint32_t{s[3]} << 24;
            }
            pfnConvert(&v);
            // Writes the low three or four bytes of the word, which relies on little-endian order
            // to match the way it was assembled above.
            std::memcpy(d, &v, nDstBytes);
        }
    }
    return 0;
}

// Picks a loop by the two bit depths, with the specific pairs first and the per-pixel fallback
// last. Returns 1 when an 8-, 4- or 1-bit source in one of the dedicated branches has no palette.
// Sizes are taken from the target and must already match.
int ConvertGeneral(const VSLImageInfo* pTarget, const VSLImageInfo* pSource) {
    const uint32_t nSrcBits = pSource->m_nBitsPerPixel, nDstBits = pTarget->m_nBitsPerPixel;
    const int32_t nWidth = pTarget->m_nWidth, nHeight = pTarget->m_nHeight;
    const bool bSrcKey = (pSource->m_nFormat & formatFlagClipping) != 0;
    const bool bSrcAlpha = (pSource->m_nFormat & formatFlagAlpha) != 0;
    const bool bDstAlpha = (pTarget->m_nFormat & formatFlagAlpha) != 0;
    const bool bDst24or32 = OpsIs24Or32(pTarget);

    if (nSrcBits == 8 && bDst24or32) {
        if (pSource->m_pPalette == nullptr) {
            return 1;
        }
        for (int32_t y = 0; y < nHeight; ++y) {
            const uint8_t* s = vslImageRow(pSource, y);
            uint8_t* d = vslImageRow(pTarget, y);
            for (int32_t x = 0; x < nWidth; ++x) {
                const uint32_t i = s[x];
                // An index beyond the palette reads as 0.
                uint32_t e = i < pSource->m_nPaletteEntries ? pSource->m_pPalette[i] : 0;
                // A 24-bit target has no room for alpha, so the colour key plays no part here and
                // keyed pixels show their palette colour.
                if (nDstBits == 24) {
                    d[3 * x] = e & 0xFF;
                    d[3 * x + 1] = (e >> 8) & 0xFF;
                    d[3 * x + 2] = (e >> 16) & 0xFF;
                    continue;
                }
                if (bDstAlpha) {
                    // With an alpha target the keyed index becomes fully transparent zero and the
                    // rest become opaque.
                    e = (bSrcKey && i == pSource->m_nColorKey) ? 0 : (e | 0xFF000000u);
                }
                Store32(d + 4 * x, e);
            }
        }
        return 0;
    }
    if (nSrcBits == 16 && bDst24or32) {
        const int nDstBytes = nDstBits / 8;
        for (int32_t y = 0; y < nHeight; ++y) {
            const uint8_t* s = vslImageRow(pSource, y);
            uint8_t* d = vslImageRow(pTarget, y);
            for (int32_t x = 0; x < nWidth; ++x, d += nDstBytes) {
                // The word is read as three 5-bit fields with blue lowest; bit 15 is ignored.
                const uint32_t v = s[2 * x] | (uint32_t{s[2 * x + 1]} << 8);
                const uint32_t b = v & 31, g = (v >> 5) & 31, r = (v >> 10) & 31;
                // Repeats the top bits in the gap below, so the full range is reached: 31 becomes
                // 248 + 7 = 255 and 16 becomes 128 + 4 = 132.
                d[0] = static_cast<uint8_t>((b << 3) | (b >> 2));
                d[1] = static_cast<uint8_t>((g << 3) | (g >> 2));
                d[2] = static_cast<uint8_t>((r << 3) | (r >> 2));
                if (nDstBytes == 4) {
                    d[3] = 0;
                }
            }
        }
        return 0;
    }
    if (OpsIs24Or32(pSource) && nDstBits == 16) {
        // One state runs through the entire image, so each pixel depends on those before it.
        // Converting rows separately, or calling Round in another channel order, would change the
        // pattern.
        DitherState dither;
        const int nSrcBytes = nSrcBits / 8;
        for (int32_t y = 0; y < nHeight; ++y) {
            const uint8_t* s = vslImageRow(pSource, y);
            uint8_t* d = vslImageRow(pTarget, y);
            for (int32_t x = 0; x < nWidth; ++x, s += nSrcBytes) {
                const uint32_t b = dither.Round(s[0]);
                const uint32_t g = dither.Round(s[1]);
                const uint32_t r = dither.Round(s[2]);
                const uint32_t v = (r << 10) | (g << 5) | b;
                d[2 * x] = static_cast<uint8_t>(v);
                d[2 * x + 1] = static_cast<uint8_t>(v >> 8);
            }
        }
        return 0;
    }
    // Palette sources of 4 or 1 bits go through the pixel accessors. Targets of 24 bits and more
    // receive the palette colour; shallower ones receive the bare index, without any matching
    // between palettes.
    if (nSrcBits == 4 || nSrcBits == 1) {
        if (pSource->m_pPalette == nullptr) {
            return 1;
        }
        for (int32_t y = 0; y < nHeight; ++y) {
            for (int32_t x = 0; x < nWidth; ++x) {
                const uint32_t i = vslGetPixel(pSource, x, y);
                uint32_t v;
                // Tested on the raw index before the lookup, and gives 0 at whatever depth the
                // target has.
                if (bSrcKey && i == pSource->m_nColorKey) {
                    v = 0;
                } else if (nDstBits >= 24) {
                    v = i < pSource->m_nPaletteEntries ? pSource->m_pPalette[i] : 0;
                    if (bDstAlpha) {
                        v |= 0xFF000000u;
                    }
                } else {
                    v = i;
                }
                vslSetPixel(const_cast<VSLImageInfo*>(pTarget), x, y, v);
            }
        }
        return 0;
    }
    if (OpsIs24Or32(pSource) && bDst24or32) {
        const int nSrcBytes = nSrcBits / 8, nDstBytes = nDstBits / 8;
        // ORed into each pixel: a source without alpha comes out opaque, while one with alpha
        // keeps its own top byte.
        const uint32_t nAlpha = bSrcAlpha ? 0 : 0xFF000000u;
        for (int32_t y = 0; y < nHeight; ++y) {
            const uint8_t* s = vslImageRow(pSource, y);
            uint8_t* d = vslImageRow(pTarget, y);
            if (nSrcBytes == 4 && nDstBytes == 4) {
                for (int32_t x = 0; x < nWidth; ++x) {
                    Store32(d + 4 * x, Load32(s + 4 * x) | nAlpha);
                }
                continue;
            }
            if (nSrcBytes == 3 && nDstBytes == 4) {
                // Four bytes read at each pixel, the fourth masked off; the
                // last pixel reads its three bytes alone.
                int32_t x = 0;
                // The wide read takes one byte of the next pixel, which the last pixel does not
                // have within the row. At width 5 pixels 0 to 3 are read this way and pixel 4
                // takes only bytes 12 to 14.
                for (; x + 1 < nWidth; ++x) {
                    Store32(d + 4 * x, (Load32(s + 3 * x) & 0x00FFFFFFu) | nAlpha);
                }
                for (; x < nWidth; ++x) {
                    const uint8_t* p = s + 3 * x;
                    Store32(d + 4 * x,
                            (p[0] | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16)) | nAlpha);
                }
                continue;
            }
            for (int32_t x = 0; x < nWidth; ++x, s += nSrcBytes, d += nDstBytes) {
                uint32_t v = s[0] | (uint32_t{s[1]} << 8) | (uint32_t{s[2]} << 16);
                if (nSrcBytes == 4) {
                    v |= uint32_t{s[3]} << 24;
                }
                v |= nAlpha;
                // For a 24-bit target only the three colour bytes are stored and the alpha just
                // merged is dropped.
                std::memcpy(d, &v, nDstBytes);
            }
        }
        return 0;
    }
    // Every other pairing, pixel by pixel.
    const bool bSrcPalette = pSource->m_pPalette != nullptr;
    // Compares the whole format word, so a gray format carrying extra flag bits does not take the
    // gray branch below.
    const bool bDstGray = pTarget->m_nFormat == formatGray;
    const bool bDstPalette =
        (pTarget->m_nFormat & formatFlagPalette) != 0 && pTarget->m_pPalette != nullptr;
    uint32_t nSeed = 0x2545F491u;
    for (int32_t y = 0; y < nHeight; ++y) {
        for (int32_t x = 0; x < nWidth; ++x) {
            uint32_t v = vslGetPixel(pSource, x, y);
            // The key is compared with the stored value before any palette lookup. The resulting 0
            // still runs through the gray or palette step, so a keyed pixel ends up as black or as
            // a palette choice for black.
            if (bSrcKey && v == pSource->m_nColorKey) {
                v = 0;
            } else if (bSrcPalette) {
                v = v < pSource->m_nPaletteEntries ? (pSource->m_pPalette[v] | 0xFF000000u) : 0;
            } else if (!bSrcAlpha) {
                v |= 0xFF000000u;
            }
            if (bDstGray) {
                const uint32_t b = v & 0xFF, g = (v >> 8) & 0xFF, r = (v >> 16) & 0xFF;
                // Weights 1, 3 and 2 for blue, green and red, with 43 / 256 standing in for one
                // sixth. That is slightly too large: white gives 65790 >> 8 = 256, hence the limit
                // at 255.
                v = std::min<uint32_t>(255, ((b + 2 * r + 3 * g) * 43) >> 8);
            } else if (bDstPalette) {
                v = NearestPaletteIndex(pTarget, v, &nSeed);
            }
            vslSetPixel(const_cast<VSLImageInfo*>(pTarget), x, y, v);
        }
    }
    return 0;
}

}  // namespace

// Copies colours between 24- and 32-bit images of equal size; any other depth, a null record or a
// size mismatch returns 1. A source without pixels counts as black, and the target is cleared row
// by row so that bytes between rows stay untouched.
int vslCopyImageData(const VSLImageInfo* pTarget, const VSLImageInfo* pSource) {
    if (pTarget == nullptr || pSource == nullptr || !OpsSameSize(pTarget, pSource) ||
        !OpsIs24Or32(pTarget) || !OpsIs24Or32(pSource)) {
        return 1;
    }
    const int32_t nWidth = pTarget->m_nWidth, nHeight = pTarget->m_nHeight;
    const size_t nDstBytes = pTarget->m_nBitsPerPixel / 8;
    if (pSource->m_pPixels == nullptr) {
        for (int32_t y = 0; y < nHeight; ++y) {
            std::memset(vslImageRow(pTarget, y), 0, nDstBytes * size_t(nWidth));
        }
        return 0;
    }
    if (pTarget->m_nBitsPerPixel == pSource->m_nBitsPerPixel) {
        const size_t nRow = nDstBytes * size_t(nWidth);
        // With SSE, rows of whole 8-byte steps are written past the caches
        // when the image would fill most of the largest one.
        const bool bStream = (vslEnabledProcessorType & VSL_PROCESSOR_SSE) && (nRow % 8) == 0 &&
                             (reinterpret_cast<uintptr_t>(pTarget->m_pPixels) & 7) == 0 &&
                             (pTarget->m_nStride & 7) == 0 &&
                             nRow * uint64_t(nHeight) >= vslGetMemoryThresholds().nStreamThreshold;
        // The stride is widened before abs so that the most negative value cannot overflow.
        // Streaming is excluded because it works through the row loop and its final fence.
        if (pTarget->m_nStride == pSource->m_nStride &&
            size_t(std::abs(int64_t{pTarget->m_nStride})) == nRow && !bStream) {
            // Rows back to back in both: one move from the lowest rows.
            const int32_t nLowest = pTarget->m_nStride < 0 ? nHeight - 1 : 0;
            vslMoveMemory(vslImageRow(pTarget, nLowest), vslImageRow(pSource, nLowest),
                          nRow * nHeight);
            return 0;
        }
        for (int32_t y = 0; y < nHeight; ++y) {
            uint8_t* d = vslImageRow(pTarget, y);
            const uint8_t* s = vslImageRow(pSource, y);
            if (bStream) {
                // The stream condition has established what StreamCopy8 needs: row lengths, the
                // pixel base and the stride are all multiples of 8.
                StreamCopy8(d, s, nRow);
            } else {
                std::memmove(d, s, nRow);
            }
        }
        if (bStream) {
            // Streaming stores are weakly ordered; the fence makes them visible before later
            // stores, such as a flag telling another thread that the image is ready.
            _mm_sfence();
        }
        return 0;
    }
    // Differing depths copy three colour bytes per pixel. The fourth byte of a 32-bit target keeps
    // its old value.
    const size_t nSrcBytes = pSource->m_nBitsPerPixel / 8;
    for (int32_t y = 0; y < nHeight; ++y) {
        uint8_t* d = vslImageRow(pTarget, y);
        const uint8_t* s = vslImageRow(pSource, y);
        for (int32_t x = 0; x < nWidth; ++x, d += nDstBytes, s += nSrcBytes) {
            d[0] = s[0];
            d[1] = s[1];
            d[2] = s[2];
        }
    }
    return 0;
}

// Averages two images with the halves rounded down. When all three are 32 bits deep, all four
// bytes are averaged; in mixed or 24-bit cases only the three colour bytes are, and the fourth
// byte of a 32-bit target stays as it was.
int vslAverageImages(const VSLImageInfo* pTarget, const VSLImageInfo* pFirst,
                     const VSLImageInfo* pSecond) {
    if (pTarget == nullptr || pFirst == nullptr || pSecond == nullptr ||
        !OpsSameSize(pTarget, pFirst) || !OpsSameSize(pTarget, pSecond) || !OpsIs24Or32(pTarget) ||
        !OpsIs24Or32(pFirst) || !OpsIs24Or32(pSecond)) {
        return 1;
    }
    const int32_t nWidth = pTarget->m_nWidth, nHeight = pTarget->m_nHeight;
    if (pTarget->m_nBitsPerPixel == 32 && pFirst->m_nBitsPerPixel == 32 &&
        pSecond->m_nBitsPerPixel == 32) {
        // Tests the SSE2 bit, since the row kernel uses integer operations on 128-bit registers.
        const bool bSse = (vslEnabledProcessorType & VSL_PROCESSOR_SSE2) != 0;
        for (int32_t y = 0; y < nHeight; ++y) {
            (bSse ? AverageRow32Sse : AverageRow32Plain)(
                vslImageRow(pTarget, y), vslImageRow(pFirst, y), vslImageRow(pSecond, y), nWidth);
        }
        return 0;
    }
    const int nD = pTarget->m_nBitsPerPixel / 8, nA = pFirst->m_nBitsPerPixel / 8,
              nB = pSecond->m_nBitsPerPixel / 8;
    for (int32_t y = 0; y < nHeight; ++y) {
        uint8_t* d = vslImageRow(pTarget, y);
        const uint8_t* a = vslImageRow(pFirst, y);
        const uint8_t* b = vslImageRow(pSecond, y);
        for (int32_t x = 0; x < nWidth; ++x, d += nD, a += nA, b += nB) {
            for (int c = 0; c < 3; ++c) {
                d[c] = static_cast<uint8_t>((a[c] + b[c]) >> 1);
            }
        }
    }
    return 0;
}

// Routes by colour model: gray first, then RGB to RGB, then the pairs with RGB on one side. The
// third argument is ignored. The gray test has to come early, because the later check would refuse
// gray paired with anything but RGB.
int vslConvertImage(const VSLImageInfo* pTarget, const VSLImageInfo* pSource, uint32_t) {
    if (pTarget == nullptr || pSource == nullptr || !OpsSameSize(pTarget, pSource)) {
        return 1;
    }
    const uint32_t t = Model(pTarget->m_nFormat), s = Model(pSource->m_nFormat);
    if (t == formatGray || s == formatGray) {
        // Direct path with weights 1, 3, 2 and rounding, where ConvertGeneral rounds down. The
        // weights sum to 6 * 10922 = 65532, so white gives 16743428 >> 16 = 255 and no limit is
        // needed. Pure red gives 85.
        if (t == formatGray && s == formatRGB && pTarget->m_nBitsPerPixel == 8 &&
            OpsIs24Or32(pSource)) {
            const int nSrcBytes = pSource->m_nBitsPerPixel / 8;
            for (int32_t y = 0; y < pTarget->m_nHeight; ++y) {
                const uint8_t* p = vslImageRow(pSource, y);
                uint8_t* d = vslImageRow(pTarget, y);
                for (int32_t x = 0; x < pTarget->m_nWidth; ++x, p += nSrcBytes) {
                    d[x] = static_cast<uint8_t>(
                        (10922u * (p[0] + 3u * p[1] + 2u * p[2]) + 32768u) >> 16);
                }
            }
            return 0;
        }
        return ConvertGeneral(pTarget, pSource);
    }
    if (t == formatRGB && s == formatRGB) {
        return ConvertGeneral(pTarget, pSource);
    }
    // Two different non-RGB models have no direct route. Past this point exactly one side is RGB,
    // so testing the other side alone settles the direction.
    if (t != formatRGB && s != formatRGB) {
        return 1;
    }
    if (t == formatYUV) {
        return ConvertColorModel(pTarget, pSource, vslRGBToYUV);
    }
    if (t == formatHSB) {
        return ConvertColorModel(pTarget, pSource, vslRGBToHSB);
    }
    if (s == formatYUV) {
        return ConvertColorModel(pTarget, pSource, vslYUVToRGB);
    }
    if (s == formatHSB) {
        return ConvertColorModel(pTarget, pSource, vslHSBToRGB);
    }
    return 1;
}

// Leaves luma in the low byte, the blue difference above it and the red difference in the third
// byte, with the top byte preserved. The two branches scale differently and are not bit-identical:
// white has luma 254 in the SSE form and 255 in the plain one.
int vslRGBToYUV(uint32_t* pPixel) {
    const uint32_t v = *pPixel;
    const int b = v & 0xFF, g = (v >> 8) & 0xFF, r = (v >> 16) & 0xFF;
    int y, u, w;
    if (vslEnabledProcessorType & VSL_PROCESSOR_SSE) {
        // Products of 16-bit weights, each scaled by 1/512 with the floor.
        auto term = [](int c, int weight) { return (c * weight) >> 9; };
        // The luma weights sum to 16384, which the shifts by 9 and 5 divide out. Flooring each
        // product first can lose a step: white sums to 1020 + 4759 + 2380 = 8159, and 8159 >> 5 is
        // 254.
        y = Clamp255((term(b, 2048) + term(g, 9557) + term(r, 4779)) >> 5);
        u = Clamp255(((term(b, 8192) + term(g, -5461) + term(r, -2731)) >> 5) + 128);
        w = Clamp255(((term(b, -1365) + term(g, -6372) + term(r, 7737)) >> 5) + 128);
    } else {
        y = std::min(255, (32 * b + 149 * g + 75 * r) >> 8);
        // The weights of each difference sum to zero, so any gray leaves just 32768 >> 8 = 128,
        // the neutral value.
        u = Clamp255((128 * b - 85 * g - 43 * r + 32768) >> 8);
        w = Clamp255((121 * r - 100 * g - 21 * b + 32768) >> 8);
    }
    *pPixel = (v & 0xFF000000u) | (uint32_t(w) << 16) | (uint32_t(u) << 8) | uint32_t(y);
    return 0;
}

// Works in shifts with factors 1.5 for red, 0.75 and 0.375 for green and 1.75 for blue, each with
// a rounding term. Luma 100 with differences u = 0 and w = 20 gives red 130, green 85 and blue
// 100. The limits are needed because many input triples lie outside the RGB range.
int vslYUVToRGB(uint32_t* pPixel) {
    const uint32_t v = *pPixel;
    const int y = v & 0xFF, u = int((v >> 8) & 0xFF) - 128, w = int((v >> 16) & 0xFF) - 128;
    const int r = Clamp255(y + ((3 * w + 1) >> 1));
    const int g = Clamp255(y - ((((3 * w) >> 1) + 1) >> 1) - ((3 * u + 4) >> 3));
    const int b = Clamp255(y + ((7 * u + 2) >> 2));
    *pPixel = (v & 0xFF000000u) | (uint32_t(r) << 16) | (uint32_t(g) << 8) | uint32_t(b);
    return 0;
}

namespace {

// a / b rounded to nearest: one more when the remainder exceeds half b.
int RoundedQuotient(int a, int b) {
    // 32768 / 100 leaves 327 and a remainder of 68, above 50, so the result is 328. An exact half
    // is not rounded up. The divisor must not be zero, which the callers' tests on l and s rule
    // out.
    const int q = a / b, rem = a % b;
    return rem > b / 2 ? q + 1 : q;
}

}  // namespace

// Packs lightness in the low byte, saturation above it and hue in the third, keeping the top byte.
// Hue is found by first undoing lightness and saturation, so that just the position between the
// primary colours remains.
int vslRGBToHSB(uint32_t* pPixel) {
    const uint32_t v = *pPixel;
    int b = v & 0xFF, g = (v >> 8) & 0xFF, r = (v >> 16) & 0xFF;
    const int mx = std::max({r, g, b}), mn = std::min({r, g, b});
    // Lightness comes from the largest and smallest channel with weights 128 and 127, which places
    // a pure primary exactly at the middle: 128 * 255 = 32640 takes the lower branch and gives l =
    // 128, s = 255.
    const int x = 128 * mx + 127 * mn;
    int l, s;
    if (x <= 32640) {
        l = (257 * x + 32768) >> 16;
        s = (l == 0 || mx == mn) ? 0 : 255 * (l - mn) / l;
    } else {
        // The upper half maps 32640 to 65025 onto 128 to 255. For a maximum of 255 and a minimum
        // of 128, x is 48896, l is 192 and s is 253. At l = 255 the divisor would be zero, hence
        // the test in the next line.
        l = 255 + 128 * (x - 65025) / 32385;
        s = (l == 255 || mx == mn) ? 0 : 256 * (128 * mn - 127 * l) / (128 * (l - 255));
    }
    // The colour stretched to lightness 128 and full saturation.
    int c[3] = {r, g, b};
    // Dark colours are scaled up from black: l = 64 gives k = 512 and doubles each channel. Light
    // ones are scaled away from white instead, and pure black and white are left alone to avoid
    // dividing by zero.
    if (l <= 128 && l != 0) {
        const int k = RoundedQuotient(32768, l);
        for (int& e : c) {
            e = (e * k) >> 8;
        }
    } else if (l > 128 && l != 255) {
        const int k = RoundedQuotient(32768, 255 - l);
        for (int& e : c) {
            e = (((e - 255) * k) >> 8) + 255;
        }
    }
    // Spreads the channels around 128 by 255 / s. Grays have s = 0 and skip it, as there is no
    // divisor and no colour to stretch.
    if (s != 0) {
        const int k2 = RoundedQuotient(65280, s);
        for (int& e : c) {
            e = ((((e - 128) * k2) + 128) >> 8) + 128;
        }
    }
    int base, p, q;
    // The largest channel picks the base on a circle of 256 steps; red wins its ties, and green
    // wins against blue. p is the channel that pulls the hue upward and q the one that pulls it
    // down.
    if (c[0] >= c[1] && c[0] >= c[2]) {
        base = 0, p = c[1], q = c[2];
    } else if (c[0] < c[1] && c[1] >= c[2]) {
        base = 85, p = c[2], q = c[0];
    } else {
        base = 171, p = c[0], q = c[1];
    }
    // A full neighbour moves the hue by 43, about a sixth of the circle. Yellow gives 0 + 43;
    // magenta gives 0 - 43, which the byte mask below wraps to 213.
    const int h = p >= q ? base + ((43 * p + 128) >> 8) : base - ((43 * q + 128) >> 8);
    *pPixel = (v & 0xFF000000u) | (uint32_t(h & 0xFF) << 16) | (uint32_t(s & 0xFF) << 8) |
              uint32_t(l & 0xFF);
    return 0;
}

int vslHSBToRGB(uint32_t* pPixel) {
    const uint32_t v = *pPixel;
    const int l = v & 0xFF, s = (v >> 8) & 0xFF, h = (v >> 16) & 0xFF;
    // Distances from the hue to red at 0, green at 85 and blue at 170. Only red needs the wrap,
    // since it sits where the circle closes.
    const int d[3] = {h <= 128 ? h : 256 - h, std::abs(h - 85), std::abs(h - 170)};
    int out[3];
    for (int i = 0; i < 3; ++i) {
        // Turns distance into a ramp that is full up to 42 and reaches zero at 86. Hue 0 has
        // distances 0, 85 and 170 and gives 255, 5 and 0 before the shift to a signed value.
        int c = Clamp255(((86 - d[i]) * 1518) >> 8) - 128;
        // Saturation shrinks the offset from middle gray; at s = 0 all three channels become 128,
        // whatever the hue.
        c = ((c * s) >> 8) + 128;
        // Up to 128 the channel is scaled toward black, above it toward white. l = 0 gives 0, l =
        // 128 keeps the channel and l = 255 gives 255.
        out[i] = l <= 128 ? (c * l) >> 7 : 255 + (((c - 255) * (255 - l)) >> 7);
    }
    *pPixel = (v & 0xFF000000u) | (uint32_t(out[0] & 0xFF) << 16) | (uint32_t(out[1] & 0xFF) << 8) |
              uint32_t(out[2] & 0xFF);
    return 0;
}

int vslMakeToneTable(uint8_t* pTable, int32_t nAmount, int32_t nMode) {
    int32_t k = nAmount;
    // A zero amount means no change except in contrast mode, where zero is a real setting with a
    // flat result. The mode is not checked here, so an unknown one also receives the identity
    // table.
    if (k == 0 && nMode != VSL_TONE_CONTRAST) {
        for (int i = 0; i < 256; ++i) {
            pTable[i] = static_cast<uint8_t>(i);
        }
        return 0;
    }
    uint32_t nStart, nStep;
    switch (nMode) {
        case VSL_TONE_BRIGHTNESS:
            // Positive amounts raise the start and flatten the slope: 256 makes every entry 255,
            // and 128 runs from 127 to 254. Negative amounts keep 0 fixed and lower the slope,
            // down to all zeros at -256.
            if (k > 0) {
                k = std::min(k, 256);
                nStart = static_cast<uint32_t>((k - 1) * 256);
                nStep = static_cast<uint32_t>(256 - k);
            } else {
                k = std::max(k, -256);
                nStart = 0;
                nStep = static_cast<uint32_t>(256 + k);
            }
            break;
        case VSL_TONE_CONTRAST:
            k = std::clamp(k, -256, 256);
            // The slope is -k / 256 around the middle, so -256 is the identity, 0 fills the table
            // with 127 and 256 inverts it to 255 - i. The negative step of positive amounts relies
            // on unsigned wraparound in the loop below.
            nStart = static_cast<uint32_t>(((k >> 1) + 128 - (k >= 0 ? 1 : 0)) * 256);
            nStep = static_cast<uint32_t>(-k);
            break;
        case VSL_TONE_OFFSET:
            for (int i = 0; i < 256; ++i) {
                // The sum is formed in 64 bits, so amounts near the ends of the 32-bit range
                // cannot overflow before the limit is applied.
                pTable[i] = static_cast<uint8_t>(std::clamp<int64_t>(int64_t{i} + k, 0, 255));
            }
            return 0;
        default:
            return 1;
    }
    for (uint32_t i = 0; i < 256; ++i) {
        // Start and step carry eight fraction bits, which the shift removes by rounding down.
        pTable[i] = static_cast<uint8_t>((nStart + i * nStep) >> 8);
    }
    return 0;
}
