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

// this(other(c)) = a1 + (a2 + c (m2 + 1) / 256) (m1 + 1) / 256: the new add
// is a1 + a2 (m1 + 1) / 256 (saturated) and the new factor m2 (m1 + 1) / 256,
// which never exceeds 255.
S3DColorTransform& S3DColorTransform::Concatenate(const S3DColorTransform& other) {
    const uint32_t add = Apply(other.m_rgbAdd);
    uint32_t mul = m_rgbMul & 0xFF000000u;
    for (int shift = 0; shift <= 16; shift += 8) {
        const uint32_t m1 = Channel(m_rgbMul, shift) + 1;
        const uint32_t m2 = Channel(other.m_rgbMul, shift);
        mul |= ((m2 * m1) >> 8) << shift;
    }
    m_rgbMul = mul;
    m_rgbAdd = add;
    return *this;
}

S3DColorTransform S3DColorTransform::Concatenated(const S3DColorTransform& other) const {
    S3DColorTransform result = *this;
    result.Concatenate(other);
    return result;
}
