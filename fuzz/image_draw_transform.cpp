// Transformed image draws with matrices, positions, source rectangles, flags
// and transparencies from the input, on every processor set: no fault, and
// nothing outside the clip rectangle changes.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/kernels/image/vsl_draw2d.h"
#include "common/kernels/image/vsl_image.h"
#include "common/kernels/vsl_processor.h"

namespace {

// Decodes the input into draw parameters with Take, draws one small source image onto a 24 by 20
// target and aborts if a byte outside the clip rectangle has changed. Fields are taken in a fixed
// order, so adding or moving a Take call changes what existing inputs mean. The enabled processor
// word is a global: it is replaced before the images are created and put back at the end.
template <class T>
T Take(const uint8_t*& p, size_t& n) {
    // v starts at zero, so bytes missing at the end of the input read as zero: 0x34 0x12 alone
    // give a uint32_t of 0x1234 on a little-endian machine.
    T v{};
    size_t k = n < sizeof(T) ? n : sizeof(T);
    std::memcpy(&v, p, k);
    p += k;
    n -= k;
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    const uint8_t* p = pData;
    size_t n = nSize;
    const uint8_t nWord = Take<uint8_t>(p, n);
    const uint8_t nSizes = Take<uint8_t>(p, n);
    const uint8_t nBits = Take<uint8_t>(p, n);
    float m[4];
    for (float& f : m)
        f = Take<float>(p, n);
    VSLDrawImageParam param{};
    param.nFlags = Take<uint32_t>(p, n) | paintTransformed;
    param.x = Take<int32_t>(p, n);
    param.y = Take<int32_t>(p, n);
    VSLIntRect sr;
    sr.left = Take<int8_t>(p, n);
    sr.top = Take<int8_t>(p, n);
    sr.right = Take<int8_t>(p, n);
    sr.bottom = Take<int8_t>(p, n);
    param.nTransparency = Take<uint16_t>(p, n);
    param.zOrder = Take<uint32_t>(p, n);
    param.rgbColorParam = Take<uint32_t>(p, n);
    param.rgbColor0 = Take<uint32_t>(p, n);
    param.rgbColor1 = Take<uint32_t>(p, n);
    VSLFloatPoint vertices[6];
    // Braced initialisers are evaluated left to right, so the first coordinate comes from the
    // earlier bytes.
    for (VSLFloatPoint& v : vertices)
        v = {Take<float>(p, n), Take<float>(p, n)};
    // The remainder is 0 to 6, which never exceeds the six vertices filled above.
    param.countVertex = int32_t(Take<uint8_t>(p, n) % 7);
    param.pVertices = vertices;
    param.pMatrix = m;
    param.pSourceRect = (nSizes & 0x80) ? &sr : nullptr;

    static const uint32_t kWords[4] = {0, VSL_PROCESSOR_MMX, VSL_PROCESSOR_MMX | VSL_PROCESSOR_SSE,
                                       VSL_PROCESSOR_MMX | VSL_PROCESSOR_SSE | VSL_PROCESSOR_SSE2};
    static const uint32_t kSourceBits[4] = {8, 16, 24, 32};
    static const uint32_t kTargetBits[3] = {8, 24, 32};
    const uint32_t nSaved = vslEnabledProcessorType;
    vslEnabledProcessorType = kWords[nWord & 3];

    // Both sides are 1 to 8: nSizes 0x0A gives width 1 + 2 = 3 and height 1 + 1 = 2.
    const int32_t sw = 1 + (nSizes & 7), sh = 1 + ((nSizes >> 3) & 7);
    const uint32_t sb = kSourceBits[nBits & 3], tb = kTargetBits[(nBits >> 2) % 3];
    VSLImageInfo* pSrc = vslCreateImage((nBits & 0x40) ? formatARGB : formatRGB, sw, sh, sb, 0);
    VSLImageInfo* pDst = vslCreateImage(formatARGB, 24, 20, tb, 0);
    VSLImageInfo* pDepth = vslCreateImage(formatRGB, 24, 20, 32, 0);
    if (pSrc && pDst && pDepth) {
        if (nBits & 0x80)
            pSrc->m_nFormat |= formatFlagClipping;
        // The input left over is repeated across the rows; with none left, i + j is used, which
        // also avoids a remainder by zero.
        for (int32_t i = 0; i < sh; ++i)
            for (int32_t j = 0; j < sw * int32_t(sb / 8); ++j)
                pSrc->m_pPixels[i * pSrc->m_nStride + j] = uint8_t(n ? p[(i + j) % n] : i + j);
        // The fill word repeats one byte, so the check below can compare single bytes at each
        // target depth.
        vslFillImage(pDst, 0x5A5A5A5A);
        VSLDraw2DState st;
        vslDraw2DInitialize(&st, nullptr);
        const VSLIntRect clip{2, 3, 20, 16};
        if (vslDraw2DAttachTarget(&st, pDst, &clip, (nBits & 0x20) ? pDepth : nullptr) == 0) {
            // Each origin coordinate is -1 to 2. Bit 7 of nSizes also chooses the source
            // rectangle, so one is passed exactly when the horizontal origin is 1 or 2.
            st.origin = {int32_t(nSizes >> 6) - 1, int32_t(nWord >> 6) - 1};
            vslDraw2DSetPaintFlags(&st, nWord);
            if (vslPrepareImageDraw(&st, &param) == 0)
                vslRunImageDraw(&st);
        }
        vslDraw2DRelease(&st);
        const int32_t bpp = int32_t(tb / 8);
        // The clip edges are inclusive: columns 2 to 20 and rows 3 to 16 may change.
        for (int32_t y = 0; y < 20; ++y)
            for (int32_t x = 0; x < 24; ++x)
                if (x < clip.left || x > clip.right || y < clip.top || y > clip.bottom)
                    for (int32_t k = 0; k < bpp; ++k)
                        if (pDst->m_pPixels[y * pDst->m_nStride + x * bpp + k] != 0x5A)
                            std::abort();
    }
    if (pSrc)
        vslReleaseImage(pSrc);
    if (pDst)
        vslReleaseImage(pDst);
    if (pDepth)
        vslReleaseImage(pDepth);
    vslEnabledProcessorType = nSaved;
    return 0;
}
