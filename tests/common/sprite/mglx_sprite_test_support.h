// Helpers of the sprite tests: images of a size and format, and a parent
// that records what its children invalidate.
#pragma once

#include <cstdint>
#include <vector>

#include "common/sprite/mglx_sprite.h"
#include "common/image/mgl_image.h"

namespace sprite_test {

// An image of one frame, created on construction.
class TestImage : public MirelGL::MGLImage {
public:
    TestImage(int32_t nWidth, int32_t nHeight, uint32_t nFormat = MirelGL::formatARGB,
              uint32_t nDepth = 32, int32_t xOrigin = 0, int32_t yOrigin = 0) {
        CreateImage(nWidth, nHeight, nFormat, nDepth, 0, 1, 0);
        if (xOrigin != 0 || yOrigin != 0) {
            SetImageOrigin(xOrigin, yOrigin);
        }
    }
};

// A sprite that records every rectangle passed to its Invalidate (a null
// rectangle as {1, 1, 0, 0}).
class RecordingSprite : public MirelGL::MGLSprite {
public:
    std::vector<MirelGL::MGLBoundRect> m_invalidated;
    void Invalidate(const MirelGL::MGLBoundRect* pRect) override {
        m_invalidated.push_back(pRect != nullptr ? *pRect : MirelGL::MGLBoundRect{1, 1, 0, 0});
        MGLSprite::Invalidate(pRect);
    }
};

inline bool SameRect(const MirelGL::MGLBoundRect& a, const MirelGL::MGLBoundRect& b) {
    return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

}  // namespace sprite_test
