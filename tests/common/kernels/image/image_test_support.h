// Fixtures shared by the image kernel tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/kernels/image/vsl_image.h"
#include "common/kernels/vsl_processor.h"
#include "support/processor_word.h"

namespace ImageTest {

// The processor sets a kernel can be forced to: plain, MMX, MMX with SSE,
// and everything the processor has.
struct ProcessorSet {
    const char* pName;
    uint32_t nWord;
};

inline std::vector<ProcessorSet> ProcessorSets() {
    return {{"plain", 0},
            {"mmx", VSL_PROCESSOR_MMX},
            {"sse", VSL_PROCESSOR_MMX | VSL_PROCESSOR_SSE},
            {"sse2", VSL_PROCESSOR_MMX | VSL_PROCESSOR_SSE | VSL_PROCESSOR_SSE2}};
}

using QgxTest::ProcessorWord;

// An owned record released at the end of the scope.
class Image {
public:
    Image(uint32_t nFormat, int32_t nWidth, int32_t nHeight, uint32_t nBits, uint32_t nOptions = 0)
        : m_pImage(vslCreateImage(nFormat, nWidth, nHeight, nBits, nOptions)) {}
    explicit Image(VSLImageInfo* pImage) : m_pImage(pImage) {}
    ~Image() {
        if (m_pImage != nullptr) {
            vslReleaseImage(m_pImage);
        }
    }
    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;
    VSLImageInfo* get() const { return m_pImage; }
    VSLImageInfo* operator->() const { return m_pImage; }

private:
    VSLImageInfo* m_pImage;
};

// Fills every pixel of a 24- or 32-bit (or 8-bit) image from a seed.
inline void FillPattern(VSLImageInfo* pImage, uint32_t nSeed) {
    uint32_t s = nSeed;
    for (int32_t y = 0; y < pImage->m_nHeight; ++y) {
        for (int32_t x = 0; x < pImage->m_nWidth; ++x) {
            s = s * 1664525u + 1013904223u;
            vslSetPixel(pImage, x, y, s >> 3);
        }
    }
}

// Every pixel value in row order.
inline std::vector<uint32_t> Pixels(const VSLImageInfo* pImage) {
    std::vector<uint32_t> v;
    for (int32_t y = 0; y < pImage->m_nHeight; ++y) {
        for (int32_t x = 0; x < pImage->m_nWidth; ++x) {
            v.push_back(vslGetPixel(pImage, x, y));
        }
    }
    return v;
}

}  // namespace ImageTest
