#include "common/graphics/s3d/s3d_color_transform.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>

namespace {

TEST(S3DColorTransform, ApplyPerChannelWithSaturation) {
    struct Case {
        uint32_t mul, add, in, out;
    };
    const Case cases[] = {
        {0xFFFFFF, 0x000000, 0x123456, 0x123456},    // neutral
        {0x7F7F7F, 0x000000, 0xFFFFFF, 0x7F7F7F},    // 255 x 128 / 256 = 127
        {0x000000, 0x102030, 0xFFFFFF, 0x102030},    // 255 x 1 / 256 = 0
        {0xFFFFFF, 0x808080, 0x90FF01, 0xFFFF81},    // saturates at 255
        {0xFFFFFF, 0x000000, 0xAB123456, 0x123456},  // alpha becomes 0
    };
    for (const Case& c : cases) {
        const S3DColorTransform t{c.mul, c.add};
        EXPECT_EQ(t.Apply(c.in), c.out) << std::hex << c.mul << " " << c.add << " " << c.in;
    }
}

TEST(S3DColorTransform, ConcatenateAppliesTheOtherFirst) {
    S3DColorTransform outer{0x7F7F7F, 0x101010};
    const S3DColorTransform inner{0xFFFFFF, 0x404040};
    S3DColorTransform both = outer;
    both.Concatenate(inner);
    // outer(inner(0)) = 0x10 + 0x40 x 128 / 256 = 0x30, not inner(outer(0)) = 0x50.
    EXPECT_EQ(both.Apply(0), 0x303030u);
    // Applying the two in turn floors twice, so channels may differ by 1 (and
    // the inner saturation is not kept, so inputs stay below it).
    for (uint32_t c : {0x000000u, 0x808080u, 0xBFBFBFu, 0x12AB7Fu}) {
        const uint32_t once = both.Apply(c);
        const uint32_t twice = outer.Apply(inner.Apply(c));
        for (int shift = 0; shift <= 16; shift += 8) {
            const int a = static_cast<int>((once >> shift) & 0xFF);
            const int b = static_cast<int>((twice >> shift) & 0xFF);
            EXPECT_LE(std::abs(a - b), 1) << std::hex << c;
        }
    }
    // Two zero multipliers keep a factor of 1/256, never wrap.
    S3DColorTransform dark{0, 0};
    dark.Concatenate(S3DColorTransform{0, 0});
    EXPECT_EQ(dark.m_rgbMul, 0u);
}

}  // namespace
