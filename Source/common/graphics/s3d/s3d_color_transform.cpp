#include "common/graphics/s3d/s3d_color_transform.h"

#include <algorithm>

namespace {

inline uint32_t Channel(uint32_t word, int shift) {
    return (word >> shift) & 0xFF;
}

}  // namespace

uint32_t S3DColorTransform::Apply(uint32_t rgb) const {
    uint32_t out = 0;
    for (int shift = 0; shift <= 16; shift += 8) {
        const uint32_t c = Channel(rgb, shift);
        const uint32_t v = Channel(m_rgbAdd, shift) + c * (Channel(m_rgbMul, shift) + 1) / 256;
        out |= std::min<uint32_t>(v, 255) << shift;
    }
    return out;
}

// this(other(c)) = a1 + (a2 + c (m2 + 1) / 256) (m1 + 1) / 256: the new factor
// is (m1 + 1)(m2 + 1) / 256 and the new add a1 + a2 (m1 + 1) / 256.
void S3DColorTransform::Concatenate(const S3DColorTransform& other) {
    uint32_t mul = 0;
    uint32_t add = 0;
    for (int shift = 0; shift <= 16; shift += 8) {
        const uint32_t m1 = Channel(m_rgbMul, shift) + 1;
        const uint32_t m2 = Channel(other.m_rgbMul, shift) + 1;
        const uint32_t m = std::max<uint32_t>(m1 * m2 / 256, 1);  // 1 ... 256
        mul |= (m - 1) << shift;
        const uint32_t a = Channel(m_rgbAdd, shift) + Channel(other.m_rgbAdd, shift) * m1 / 256;
        add |= std::min<uint32_t>(a, 255) << shift;
    }
    m_rgbMul = mul;
    m_rgbAdd = add;
}
