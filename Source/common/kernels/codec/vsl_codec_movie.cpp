// Motion compensation of the older movie decoder.
#include "common/kernels/codec/vsl_codec_movie.h"

#include <emmintrin.h>

#include <algorithm>
#include <cstring>

#include "common/kernels/codec/vsl_codec_internal.h"
#include "common/kernels/image/vsl_image.h"
#include "common/kernels/image/vsl_image_ops.h"
#include "common/kernels/vsl_processor.h"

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

template <typename Op>
const uint8_t* Row(const uint8_t* s, intptr_t ls, uint8_t* d, Op op) {
    for (int k = 0; k < 64; k += 16)
        Put(d + k, op(s + k, ls, d + k));
    return s + ls;
}

// Entries 0-3 (SSE).
__m128i Copy(const uint8_t* s, intptr_t, const uint8_t*) {
    return Load(s);
}
__m128i Right(const uint8_t* s, intptr_t, const uint8_t*) {
    return _mm_avg_epu8(Load(s), Load(s + 4));
}
__m128i Below(const uint8_t* s, intptr_t ls, const uint8_t*) {
    return _mm_avg_epu8(Load(s), Load(s + ls));
}
__m128i Both(const uint8_t* s, intptr_t ls, const uint8_t*) {
    return _mm_avg_epu8(_mm_avg_epu8(Load(s), Load(s + 4)),
                        _mm_avg_epu8(Load(s + ls), Load(s + ls + 4)));
}
// The vertical-first four-way average.
__m128i BothVertical(const uint8_t* s, intptr_t ls, const uint8_t*) {
    return _mm_avg_epu8(_mm_avg_epu8(Load(s), Load(s + ls)),
                        _mm_avg_epu8(Load(s + 4), Load(s + ls + 4)));
}
// Entries 5-7 (MMX).
__m128i RightHalves(const uint8_t* s, intptr_t, const uint8_t*) {
    return HalfSum(Load(s), Load(s + 4));
}
__m128i BelowHalves(const uint8_t* s, intptr_t ls, const uint8_t*) {
    return HalfSum(Load(s), Load(s + ls));
}

template <__m128i (*F)(const uint8_t*, intptr_t, const uint8_t*)>
__m128i WithDest(const uint8_t* s, intptr_t ls, const uint8_t* d) {
    return _mm_avg_epu8(F(s, ls, d), Load(d));
}

template <__m128i (*F)(const uint8_t*, intptr_t, const uint8_t*)>
const uint8_t* Kernel(const uint8_t* s, intptr_t ls, uint8_t* d) {
    return Row(s, ls, d, F);
}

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
    Kernel<Copy>,
    Kernel<Right>,
    Kernel<Below>,
    Kernel<Both>,
    Kernel<Copy>,
    Kernel<RightHalves>,
    Kernel<BelowHalves>,
    Kernel<BelowHalves>,
    Kernel<WithDest<Copy>>,
    Kernel<WithDest<Right>>,
    Kernel<WithDest<Below>>,
    Kernel<WithDest<Both>>,
};

const PFN_VSL_MOTION_KERNEL vslMotionVerticalFirstKernels[2] = {
    Kernel<BothVertical>,
    Kernel<WithDest<BothVertical>>,
};

const uint8_t* vslMotionAverageRows(const uint8_t* pFirst, const uint8_t* pSecond,
                                    intptr_t nSecondStep, uint8_t* pDest) {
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
