// Fixtures of the paint engine tests: images made in memory, pixel access,
// and a paint buffer attached to a target.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "common/image/mgl_image.h"
#include "common/image/paint/mgl_paint_buffer.h"

namespace PaintTest {

using namespace MirelGL;

inline MGLImageBufferInfo Info(uint32_t nFormat, uint32_t nDepth, int32_t w, int32_t h) {
    MGLImageBufferInfo info;
    mglInitImageBufferInfo(&info);
    info.format = nFormat;
    info.depth = nDepth;
    info.width = w;
    info.height = h;
    return info;
}

// A one-buffer image that keeps its format when the paint buffer asks it to
// become a texture, so that 8-, 16- and 24-bit targets stay what they are.
class KeptImage : public MGLSmartImage {
public:
    int NormalizeToTexture(uint32_t) override { return 0; }
};

// An image of one buffer with pixel access.
class Image {
public:
    Image(int32_t w, int32_t h, uint32_t nFormat = MirelGL::formatARGB, uint32_t nDepth = 32) {
        const MGLImageBufferInfo info = Info(nFormat, nDepth, w, h);
        m_image.CreateBuffer(&info, 0, 0, 0);
    }
    MGLImageObject* get() { return &m_image; }
    MGLImageBuffer* buf() { return m_image.GetImageBuffer(); }
    uint8_t* At(int32_t x, int32_t y) {
        MGLImageBuffer* b = buf();
        return b->pImage + int64_t{y} * b->pitchLine + int64_t{x} * b->pitchPixel;
    }
    uint32_t Get(int32_t x, int32_t y) {
        uint32_t v = 0;
        std::memcpy(&v, At(x, y), static_cast<size_t>(buf()->pitchPixel));
        return v;
    }
    float GetZ(int32_t x, int32_t y) {
        float v;
        std::memcpy(&v, At(x, y), 4);
        return v;
    }
    void Set(int32_t x, int32_t y, uint32_t v) {
        std::memcpy(At(x, y), &v, static_cast<size_t>(buf()->pitchPixel));
    }
    void Fill(uint32_t v) {
        for (int32_t y = 0; y < buf()->height; ++y)
            for (int32_t x = 0; x < buf()->width; ++x)
                Set(x, y, v);
    }
    int32_t width() { return buf()->width; }
    int32_t height() { return buf()->height; }
    // Pixels equal to v.
    int Count(uint32_t v) {
        int n = 0;
        for (int32_t y = 0; y < height(); ++y)
            for (int32_t x = 0; x < width(); ++x)
                n += Get(x, y) == v;
        return n;
    }
    std::vector<uint8_t> Bytes() {
        std::vector<uint8_t> out;
        for (int32_t y = 0; y < height(); ++y) {
            const uint8_t* p = At(0, y);
            out.insert(out.end(), p, p + int64_t{width()} * buf()->pitchPixel);
        }
        return out;
    }

private:
    KeptImage m_image;
};

// A depth image (32-bit floats).
inline std::unique_ptr<Image> DepthImage(int32_t w, int32_t h) {
    return std::make_unique<Image>(w, h, MirelGL::formatZ, 32);
}

}  // namespace PaintTest
