// Fixtures of the image buffer tests: owned records, random contents, pixel
// access and the processor sets the row routines can be forced to.
#pragma once

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/kernels/vsl_processor.h"
#include "common/image/mgl_image_buffer.h"
#include "common/image/mgl_pixel_functions.h"
#include "platform/core/cpu.h"
#include "support/processor_word.h"

namespace ImageBufferTest {

using namespace MirelGL;

// An owned record released at the end of the scope.
class Buffer {
public:
    Buffer(uint32_t nFormat, uint32_t nDepth, int32_t nWidth, int32_t nHeight, int32_t nFlags = 0) {
        MGLImageBufferInfo info;
        mglInitImageBufferInfo(&info);
        info.format = nFormat;
        info.depth = nDepth;
        info.width = nWidth;
        info.height = nHeight;
        m_p = mglCreateImageBuffer(&info, nFlags);
    }
    ~Buffer() {
        if (m_p != nullptr) {
            mglReleaseImageBuffer(m_p);
        }
    }
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    MGLImageBuffer* get() const { return m_p; }
    MGLImageBuffer* operator->() const { return m_p; }

private:
    MGLImageBuffer* m_p;
};

inline uint8_t* PixelAt(const MGLImageBuffer* p, int32_t x, int32_t y) {
    return p->pImage + int64_t{y} * p->pitchLine + int64_t{x} * p->pitchPixel;
}

inline uint32_t Get(const MGLImageBuffer* p, int32_t x, int32_t y) {
    uint32_t v = 0;
    std::memcpy(&v, PixelAt(p, x, y), static_cast<size_t>(p->pitchPixel));
    return v;
}

inline void Set(const MGLImageBuffer* p, int32_t x, int32_t y, uint32_t v) {
    std::memcpy(PixelAt(p, x, y), &v, static_cast<size_t>(p->pitchPixel));
}

// Every byte of the record's rows (pitch included) from a seed.
inline void Randomize(const MGLImageBuffer* p, uint32_t nSeed) {
    std::mt19937 rng(nSeed);
    for (int32_t y = 0; y < p->height; ++y) {
        uint8_t* r = p->pImage + int64_t{y} * p->pitchLine;
        for (int32_t i = 0; i < p->pitchLine; ++i) {
            r[i] = static_cast<uint8_t>(rng());
        }
    }
}

// Random premultiplied pixels: colour bytes never above alpha.
inline void RandomizePremultiplied(const MGLImageBuffer* p, uint32_t nSeed) {
    std::mt19937 rng(nSeed);
    for (int32_t y = 0; y < p->height; ++y) {
        for (int32_t x = 0; x < p->width; ++x) {
            const uint32_t pick = rng() % 8;
            const uint32_t a = pick == 0 ? 0 : pick == 1 ? 255 : rng() & 0xFF;
            uint32_t v = a << 24;
            for (int c = 0; c < 3; ++c) {
                v |= (a == 0 ? 0 : rng() % (a + 1)) << (8 * c);
            }
            Set(p, x, y, v);
        }
    }
}

inline std::vector<uint32_t> Pixels(const MGLImageBuffer* p) {
    std::vector<uint32_t> v;
    for (int32_t y = 0; y < p->height; ++y) {
        for (int32_t x = 0; x < p->width; ++x) {
            v.push_back(Get(p, x, y));
        }
    }
    return v;
}

inline int Byte(uint32_t v, int i) {
    return (v >> (8 * i)) & 0xFF;
}

inline uint32_t Bytes(int b0, int b1, int b2, int b3) {
    return uint32_t(b0) | (uint32_t(b1) << 8) | (uint32_t(b2) << 16) | (uint32_t(b3) << 24);
}

// A processor set: the processor-type word and the wide-register switch.
struct ProcessorSet {
    std::string name;
    uint32_t nWord;
    bool bWide;
};

// Plain, SSE2 and, where the processor has it, AVX2.
inline std::vector<ProcessorSet> ProcessorSets() {
    std::vector<ProcessorSet> sets = {
        {"plain", 0, false},
        {"sse2", VSL_PROCESSOR_MMX | VSL_PROCESSOR_SSE | VSL_PROCESSOR_SSE2, false}};
    if (Platform::GetVectorExtensions().bAvx2) {
        sets.push_back({"avx2", VSL_PROCESSOR_MMX | VSL_PROCESSOR_SSE | VSL_PROCESSOR_SSE2, true});
    }
    return sets;
}

// Forces one processor set for the life of the scope.
class ForcedSet {
public:
    explicit ForcedSet(const ProcessorSet& set)
        : m_word(set.nWord), m_bSavedWide(mglSetImageWideRegisters(set.bWide)) {}
    ~ForcedSet() { mglSetImageWideRegisters(m_bSavedWide); }
    ForcedSet(const ForcedSet&) = delete;
    ForcedSet& operator=(const ForcedSet&) = delete;

private:
    QgxTest::ProcessorWord m_word;
    bool m_bSavedWide;
};

}  // namespace ImageBufferTest
