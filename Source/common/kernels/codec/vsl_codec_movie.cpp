// Motion compensation of the older movie decoder.
#include "common/kernels/codec/vsl_codec_movie.h"

#include <emmintrin.h>
#include <immintrin.h>

#include <algorithm>
#include <cstring>
#include <iterator>

#include "common/kernels/codec/vsl_codec_internal.h"
#include "common/kernels/image/vsl_image.h"
#include "common/kernels/image/vsl_image_ops.h"
#include "common/kernels/vsl_processor.h"
#include "platform/core/cpu.h"

namespace {

__m128i Load(const uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

void Put(uint8_t* p, __m128i v) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}

// (a >> 1) + (b >> 1) per byte, the MMX kernels' average.
__m128i HalfSum(__m128i a, __m128i b) {
    const __m128i low7 = _mm_set1_epi8(0x7F);
    return _mm_add_epi8(_mm_and_si128(_mm_srli_epi16(a, 1), low7),
                        _mm_and_si128(_mm_srli_epi16(b, 1), low7));
}

// The row operations: every kind reads the pixel (a), its right neighbour
// (b), the one below (c) and the one below right (dd), 4 bytes a pixel.
enum MovieOp : int {
    kMovieCopy,
    kMovieRight,         // avg(a, b)
    kMovieBelow,         // avg(a, c)
    kMovieBoth,          // avg(avg(a, b), avg(c, dd))
    kMovieBothVertical,  // avg(avg(a, c), avg(b, dd))
    kMovieRightHalves,   // (a >> 1) + (b >> 1)
    kMovieBelowHalves,   // (a >> 1) + (c >> 1)
};

// The plain form, byte by byte: avg is the rounded average (a + b + 1) >> 1
// of the SSE2 forms, so the three forms give the same bits.
int MovieAvg(int a, int b) {
    return (a + b + 1) >> 1;
}

// kOpaque: the fourth byte of every pixel written is 255.
template <int kOp, bool kDest, bool kOpaque = false>
const uint8_t* MoviePlainRow(const uint8_t* s, intptr_t ls, uint8_t* d) {
    for (int i = 0; i < 64; ++i) {
        const int a = s[i];
        int v;
        switch (kOp) {
            case kMovieCopy:
                v = a;
                break;
            case kMovieRight:
                v = MovieAvg(a, s[i + 4]);
                break;
            case kMovieBelow:
                v = MovieAvg(a, s[i + ls]);
                break;
            case kMovieBoth:
                v = MovieAvg(MovieAvg(a, s[i + 4]), MovieAvg(s[i + ls], s[i + ls + 4]));
                break;
            case kMovieBothVertical:
                v = MovieAvg(MovieAvg(a, s[i + ls]), MovieAvg(s[i + 4], s[i + ls + 4]));
                break;
            case kMovieRightHalves:
                v = (a >> 1) + (s[i + 4] >> 1);
                break;
            default:  // kMovieBelowHalves
                v = (a >> 1) + (s[i + ls] >> 1);
                break;
        }
        d[i] = uint8_t(kDest ? MovieAvg(v, d[i]) : v);
        if (kOpaque && i % 4 == 3)
            d[i] = 255;
    }
    return s + ls;
}

// The SSE2 form, 16 bytes a step.
template <int kOp>
__attribute__((always_inline)) inline __m128i MovieSse2Op(const uint8_t* s, intptr_t ls) {
    switch (kOp) {
        case kMovieCopy:
            return Load(s);
        case kMovieRight:
            return _mm_avg_epu8(Load(s), Load(s + 4));
        case kMovieBelow:
            return _mm_avg_epu8(Load(s), Load(s + ls));
        case kMovieBoth:
            return _mm_avg_epu8(_mm_avg_epu8(Load(s), Load(s + 4)),
                                _mm_avg_epu8(Load(s + ls), Load(s + ls + 4)));
        case kMovieBothVertical:
            return _mm_avg_epu8(_mm_avg_epu8(Load(s), Load(s + ls)),
                                _mm_avg_epu8(Load(s + 4), Load(s + ls + 4)));
        case kMovieRightHalves:
            return HalfSum(Load(s), Load(s + 4));
        default:
            return HalfSum(Load(s), Load(s + ls));
    }
}

template <int kOp, bool kDest, bool kOpaque = false>
const uint8_t* MovieSse2Row(const uint8_t* s, intptr_t ls, uint8_t* d) {
    for (int k = 0; k < 64; k += 16) {
        __m128i v = MovieSse2Op<kOp>(s + k, ls);
        if (kDest)
            v = _mm_avg_epu8(v, Load(d + k));
        if (kOpaque)
            v = _mm_or_si128(v, _mm_set1_epi32(int32_t(0xFF000000u)));
        Put(d + k, v);
    }
    return s + ls;
}

// The AVX2 form, 32 bytes a step; every instruction works byte by byte as its
// SSE2 twin does, so the bits are the same.
#define VSL_MOVIE_AVX2 __attribute__((target("avx2")))

VSL_MOVIE_AVX2 __attribute__((always_inline)) inline __m256i MovieLoadWide(const uint8_t* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

VSL_MOVIE_AVX2 __attribute__((always_inline)) inline __m256i MovieHalfSumWide(__m256i a,
                                                                              __m256i b) {
    const __m256i low7 = _mm256_set1_epi8(0x7F);
    return _mm256_add_epi8(_mm256_and_si256(_mm256_srli_epi16(a, 1), low7),
                           _mm256_and_si256(_mm256_srli_epi16(b, 1), low7));
}

template <int kOp>
VSL_MOVIE_AVX2 __attribute__((always_inline)) inline __m256i MovieAvx2Op(const uint8_t* s,
                                                                         intptr_t ls) {
    switch (kOp) {
        case kMovieCopy:
            return MovieLoadWide(s);
        case kMovieRight:
            return _mm256_avg_epu8(MovieLoadWide(s), MovieLoadWide(s + 4));
        case kMovieBelow:
            return _mm256_avg_epu8(MovieLoadWide(s), MovieLoadWide(s + ls));
        case kMovieBoth:
            return _mm256_avg_epu8(
                _mm256_avg_epu8(MovieLoadWide(s), MovieLoadWide(s + 4)),
                _mm256_avg_epu8(MovieLoadWide(s + ls), MovieLoadWide(s + ls + 4)));
        case kMovieBothVertical:
            return _mm256_avg_epu8(
                _mm256_avg_epu8(MovieLoadWide(s), MovieLoadWide(s + ls)),
                _mm256_avg_epu8(MovieLoadWide(s + 4), MovieLoadWide(s + ls + 4)));
        case kMovieRightHalves:
            return MovieHalfSumWide(MovieLoadWide(s), MovieLoadWide(s + 4));
        default:
            return MovieHalfSumWide(MovieLoadWide(s), MovieLoadWide(s + ls));
    }
}

template <int kOp, bool kDest, bool kOpaque = false>
VSL_MOVIE_AVX2 __attribute__((always_inline)) inline const uint8_t* MovieAvx2Row(const uint8_t* s,
                                                                                 intptr_t ls,
                                                                                 uint8_t* d) {
    for (int k = 0; k < 64; k += 32) {
        __m256i v = MovieAvx2Op<kOp>(s + k, ls);
        if (kDest)
            v = _mm256_avg_epu8(v, MovieLoadWide(d + k));
        if (kOpaque)
            v = _mm256_or_si256(v, _mm256_set1_epi32(int32_t(0xFF000000u)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + k), v);
    }
    return s + ls;
}

// The form the row kernels take: the plain one without SSE2 in the processor
// word, AVX2 where the processor has it, and a test's choice within these.
enum MovieForm : int { kMoviePlain, kMovieSse2, kMovieAvx2 };

// The best form, found once (a kernel run before static initialisation takes
// the plain form: the same bits); a test's limit lowers it.
int MovieProbeForm() {
    return Platform::GetVectorExtensions().bAvx2 ? kMovieAvx2 : kMovieSse2;
}

int g_nMovieForm = MovieProbeForm();

__attribute__((always_inline)) inline int MovieRowForm() {
    return (vslEnabledProcessorType & VSL_PROCESSOR_SSE2) == 0 ? int(kMoviePlain) : g_nMovieForm;
}

// The AVX2 rows of a block, one function.
template <int kOp, bool kDest, bool kOpaque>
VSL_MOVIE_AVX2 const uint8_t* MovieAvx2Rows(const uint8_t* s, intptr_t ls, uint8_t* d, intptr_t ds,
                                            int32_t nRows) {
    for (int32_t y = 0; y < nRows; ++y, d += ds)
        s = MovieAvx2Row<kOp, kDest, kOpaque>(s, ls, d);
    return s;
}

template <int kOp, bool kDest>
const uint8_t* Kernel(const uint8_t* s, intptr_t ls, uint8_t* d) {
    switch (MovieRowForm()) {
        case kMovieAvx2:
            return MovieAvx2Rows<kOp, kDest, false>(s, ls, d, 0, 1);
        case kMovieSse2:
            return MovieSse2Row<kOp, kDest>(s, ls, d);
        default:
            return MoviePlainRow<kOp, kDest>(s, ls, d);
    }
}

// A block of rows: the row kernel kOp of one form called nRows times, the
// destination advancing by nDestStride, chosen once for the block. Every
// row is read and written in the row kernel's order, so the bits are those
// of the row-by-row calls even where the destination overlaps the source
// (kOpaque: then each pixel's fourth byte set to 255).
template <int kOp, bool kDest, bool kOpaque = false>
const uint8_t* MovieBlock(const uint8_t* s, intptr_t ls, uint8_t* d, intptr_t ds, int32_t nRows) {
    switch (MovieRowForm()) {
        case kMovieAvx2:
            return MovieAvx2Rows<kOp, kDest, kOpaque>(s, ls, d, ds, nRows);
        case kMovieSse2:
            for (int32_t y = 0; y < nRows; ++y, d += ds)
                s = MovieSse2Row<kOp, kDest, kOpaque>(s, ls, d);
            return s;
        default:
            for (int32_t y = 0; y < nRows; ++y, d += ds)
                s = MoviePlainRow<kOp, kDest, kOpaque>(s, ls, d);
            return s;
    }
}

using MovieBlockKernel = const uint8_t* (*)(const uint8_t*, intptr_t, uint8_t*, intptr_t, int32_t);

// In the order of vslMotionKernelTable, then vslMotionVerticalFirstKernels;
// [1] with the fourth byte of each pixel set.
template <bool kOpaque>
constexpr MovieBlockKernel kMovieBlockKernelsOf[14] = {
    MovieBlock<kMovieCopy, false, kOpaque>,         MovieBlock<kMovieRight, false, kOpaque>,
    MovieBlock<kMovieBelow, false, kOpaque>,        MovieBlock<kMovieBoth, false, kOpaque>,
    MovieBlock<kMovieCopy, false, kOpaque>,         MovieBlock<kMovieRightHalves, false, kOpaque>,
    MovieBlock<kMovieBelowHalves, false, kOpaque>,  MovieBlock<kMovieBelowHalves, false, kOpaque>,
    MovieBlock<kMovieCopy, true, kOpaque>,          MovieBlock<kMovieRight, true, kOpaque>,
    MovieBlock<kMovieBelow, true, kOpaque>,         MovieBlock<kMovieBoth, true, kOpaque>,
    MovieBlock<kMovieBothVertical, false, kOpaque>, MovieBlock<kMovieBothVertical, true, kOpaque>,
};
const MovieBlockKernel* const kMovieBlockKernels[2] = {kMovieBlockKernelsOf<false>,
                                                       kMovieBlockKernelsOf<true>};

bool MovieUseMmx() {
    return (vslEnabledProcessorType & VSL_PROCESSOR_MMX) != 0;
}

bool MovieUseSse() {
    return (vslEnabledProcessorType & VSL_PROCESSOR_SSE) != 0;
}

// A 48-byte view over w by h pixels at p.
VSLImageInfo View(uint32_t nFormat, uint32_t nBits, uint8_t* p, int32_t w, int32_t h,
                  int32_t nStride) {
    VSLImageInfo v{};
    v.m_nHeaderSize = VSL_IMAGE_VIEW_HEADER;
    v.m_nFormat = nFormat;
    v.m_pPixels = p;
    v.m_nWidth = w;
    v.m_nHeight = h;
    v.m_nBitsPerPixel = nBits;
    v.m_nStride = nStride;
    v.m_nSize = nStride * h;
    return v;
}

}  // namespace

extern "C" {

const PFN_VSL_MOTION_KERNEL vslMotionKernelTable[12] = {
    Kernel<kMovieCopy, false>,        Kernel<kMovieRight, false>,
    Kernel<kMovieBelow, false>,       Kernel<kMovieBoth, false>,
    Kernel<kMovieCopy, false>,        Kernel<kMovieRightHalves, false>,
    Kernel<kMovieBelowHalves, false>, Kernel<kMovieBelowHalves, false>,
    Kernel<kMovieCopy, true>,         Kernel<kMovieRight, true>,
    Kernel<kMovieBelow, true>,        Kernel<kMovieBoth, true>,
};

const PFN_VSL_MOTION_KERNEL vslMotionVerticalFirstKernels[2] = {
    Kernel<kMovieBothVertical, false>,
    Kernel<kMovieBothVertical, true>,
};

int32_t vslSetMotionKernelFormForTesting(int32_t nForm) {
    const int32_t nBest = MovieProbeForm();
    g_nMovieForm = std::clamp<int32_t>(nForm, kMoviePlain, nBest);
    return nBest;
}

const uint8_t* vslMotionBlock(const uint8_t* pSource, intptr_t nLineStep, uint8_t* pDest,
                              intptr_t nDestStride, int32_t nRows, uint32_t nKernel) {
    const uint32_t nOpaque = (nKernel & VSL_MOTION_BLOCK_OPAQUE) != 0 ? 1 : 0;
    nKernel &= ~uint32_t(VSL_MOTION_BLOCK_OPAQUE);
    if (nKernel >= 14 || nRows <= 0)
        return pSource;
    return kMovieBlockKernels[nOpaque][nKernel](pSource, nLineStep, pDest, nDestStride, nRows);
}

const uint8_t* vslMotionAverageRows(const uint8_t* pFirst, const uint8_t* pSecond,
                                    intptr_t nSecondStep, uint8_t* pDest) {
    if (MovieRowForm() == kMoviePlain) {
        for (int i = 0; i < 64; ++i)
            pDest[i] = uint8_t((pFirst[i] >> 1) + (pSecond[i] >> 1));
        return pSecond + nSecondStep;
    }
    for (int k = 0; k < 64; k += 16)
        Put(pDest + k, HalfSum(Load(pFirst + k), Load(pSecond + k)));
    return pSecond + nSecondStep;
}

void PredictMacroblockRow(VSLMovieContext* c) {
    if (!c || !c->pTarget || !c->pReferences || c->nWidth <= 0 || c->nRowHeight <= 0 ||
        (c->nBytesPerPixel != 3 && c->nBytesPerPixel != 4))
        return;
    const int32_t h = std::min(c->nRowHeight, 16);
    const uint32_t nBits = uint32_t(c->nBytesPerPixel) * 8;
    for (int32_t x = 0, k = 0; x < c->nWidth; x += 16, ++k) {
        const int32_t w = std::min(16, c->nWidth - x);
        const VSLMotionReference& r = c->pReferences[k];
        VSLImageInfo target = View(c->first.nFormat, nBits,
                                   c->pTarget + intptr_t(x) * c->nBytesPerPixel, w, h, c->nStride);
        VSLImageInfo a = View(c->first.nFormat, c->first.nBitsPerPixel,
                              const_cast<uint8_t*>(r.pFirst), w, h, c->first.nStride);
        VSLImageInfo b = View(c->second.nFormat, c->second.nBitsPerPixel,
                              const_cast<uint8_t*>(r.pSecond), w, h, c->second.nStride);
        if (r.pFirst && r.pSecond)
            vslAverageImages(&target, &a, &b);
        else if (r.pFirst)
            vslCopyImageData(&target, &a);
        else if (r.pSecond)
            vslCopyImageData(&target, &b);
        else {
            // The copy from a view without pixels writes zeros.
            VSLImageInfo none = View(c->first.nFormat, nBits, nullptr, w, h, 0);
            vslCopyImageData(&target, &none);
        }
    }
}

int32_t vslPredictMacroblocks(VSLMovieContext* c) {
    if (!c || !c->pTarget || !c->pReferences || c->nWidth < 0 || c->nRowHeight < 0)
        return 3;
    const int32_t h = std::min(c->nRowHeight, 16);
    if (c->nBytesPerPixel == 4 && c->nWidth % 16 == 0 && MovieUseMmx()) {
        const bool sse = MovieUseSse();
        const bool ignore = (c->nFlags & VSL_MOTION_IGNORE_HALF_PEL) != 0;
        alignas(16) uint8_t work[64];
        for (int32_t x = 0, k = 0; x < c->nWidth; x += 16, ++k) {
            const VSLMotionReference& r = c->pReferences[k];
            uint8_t* d = c->pTarget + intptr_t(x) * 4;
            const uint32_t k1 = ignore ? 0 : (r.nFirstHalfPel & 3);
            const uint32_t k2 = ignore ? 0 : (r.nSecondHalfPel & 3);
            const uint8_t* s1 = r.pFirst;
            const uint8_t* s2 = r.pSecond;
            // One reference of either kind takes the single-reference kernels.
            if (!s1 && s2) {
                s1 = s2;
                s2 = nullptr;
            }
            const uint32_t kFirst = r.pFirst ? k1 : k2;
            if (s1 && !s2) {
                // One reference: its kernel over the block's rows at once.
                vslMotionBlock(s1, r.pFirst ? c->first.nStride : c->second.nStride, d, c->nStride,
                               h, (sse ? 0 : 4) + kFirst);
                continue;
            }
            for (int32_t y = 0; y < h; ++y, d += c->nStride) {
                if (!s1) {
                    std::memset(d, 0, 64);
                } else if (!s2) {
                    s1 = vslMotionKernelTable[(sse ? 0 : 4) + kFirst](
                        s1, r.pFirst ? c->first.nStride : c->second.nStride, d);
                } else if (sse) {
                    s1 = vslMotionKernelTable[k1](s1, c->first.nStride, d);
                    s2 = vslMotionKernelTable[8 + k2](s2, c->second.nStride, d);
                } else {
                    s1 = vslMotionKernelTable[4 + k1](s1, c->first.nStride, work);
                    s2 = vslMotionAverageRows(work, s2, c->second.nStride, d);
                }
            }
        }
    } else {
        PredictMacroblockRow(c);
    }
    if (c->pOutput && c->nBytesPerPixel == 4) {
        for (int32_t y = 0; y < h; ++y) {
            const uint8_t* s = c->pTarget + intptr_t(y) * c->nStride;
            uint8_t* o = c->pOutput + intptr_t(y) * c->nOutputStride;
            for (int32_t x = 0; x < c->nWidth; ++x)
                VSLCodec::ConvertPixel(s + 4 * x, o + 4 * x, false);
        }
    }
    return 0;
}

}  // extern "C"
