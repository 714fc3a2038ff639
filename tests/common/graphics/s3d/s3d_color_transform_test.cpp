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

// Plain transcriptions of the formulas, one channel at a time.
uint32_t ReferenceChannel(uint32_t c, uint32_t m, uint32_t a) {
    const uint32_t t = a + ((c * (m + 1)) >> 8);
    return t <= 255 ? t : 255;
}

uint32_t Byte(uint32_t word, int i) {
    return (word >> (8 * i)) & 0xFF;
}

// Every (colour, factor) pair of a channel with several add values, each
// channel given its own pair, against the transcription, bit for bit.
TEST(S3DColorTransform, ApplyMatchesTheFormulaForEveryPair) {
    for (uint32_t m = 0; m < 256; ++m) {
        for (uint32_t c = 0; c < 256; ++c) {
            for (uint32_t a : {0u, 1u, 0x80u, 0xFEu, 0xFFu}) {
                const uint32_t mul = 0xA5000000u | m | ((255 - m) << 8) | (c << 16);
                const uint32_t add = 0x5A000000u | a | ((a ^ 0x3Cu) << 8) | (m << 16);
                const uint32_t colour = 0xFF000000u | c | (m << 8) | ((c ^ 0x5Au) << 16);
                const S3DColorTransform t{mul, add};
                uint32_t expected = 0;
                for (int i = 0; i < 3; ++i) {
                    expected |= ReferenceChannel(Byte(colour, i), Byte(mul, i), Byte(add, i))
                                << (8 * i);
                }
                ASSERT_EQ(t.Apply(colour), expected) << std::hex << mul << " " << add;
            }
        }
    }
}

// Concatenate and Concatenated over every pair of factors: the add word is
// this applied to other's add word (top byte 0), each factor
// (other.m x (m + 1)) >> 8, and the multiply word's top byte kept.
TEST(S3DColorTransform, ConcatenateMatchesTheFormulaForEveryPair) {
    for (uint32_t m1 = 0; m1 < 256; ++m1) {
        for (uint32_t m2 = 0; m2 < 256; ++m2) {
            const uint32_t a1 = (m1 * 7) & 0xFF;
            const uint32_t a2 = (m2 * 13) & 0xFF;
            const S3DColorTransform self{0xC3000000u | m1 | (m2 << 8) | ((m1 ^ m2) << 16),
                                         0x7E000000u | a1 | (a2 << 8) | (m1 << 16)};
            const S3DColorTransform other{0x11000000u | m2 | (m1 << 8) | (m2 << 16),
                                          0x99000000u | a2 | (a1 << 8) | (m2 << 16)};
            uint32_t mul = self.m_rgbMul & 0xFF000000u;
            uint32_t add = 0;
            for (int i = 0; i < 3; ++i) {
                const uint32_t m = Byte(self.m_rgbMul, i);
                mul |= ((Byte(other.m_rgbMul, i) * (m + 1)) >> 8) << (8 * i);
                add |= ReferenceChannel(Byte(other.m_rgbAdd, i), m, Byte(self.m_rgbAdd, i))
                       << (8 * i);
            }
            const S3DColorTransform made = self.Concatenated(other);
            ASSERT_EQ(made.m_rgbMul, mul) << m1 << " " << m2;
            ASSERT_EQ(made.m_rgbAdd, add) << m1 << " " << m2;
            S3DColorTransform changed = self;
            EXPECT_EQ(&changed.Concatenate(other), &changed);
            ASSERT_EQ(changed.m_rgbMul, mul);
            ASSERT_EQ(changed.m_rgbAdd, add);
        }
    }
    // With a neutral operand the result keeps this transform's words.
    const S3DColorTransform a{0x336699, 0x102030};
    const S3DColorTransform b = a.Concatenated(S3DColorTransform{});
    EXPECT_EQ(b.m_rgbMul, a.m_rgbMul);
    EXPECT_EQ(b.m_rgbAdd, a.m_rgbAdd);
}

}  // namespace
