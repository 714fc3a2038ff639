// The colour transform: a multiply colour and an add colour, 8 bits per
// channel. A colour c becomes add + c x (multiply + 1) / 256 per channel,
// saturated at 255.
#pragma once

#include <cstdint>

#include "platform/core/qgx_export.h"

struct QGX_EXPORT S3DColorTransform {
    uint32_t m_rgbMul = 0xFFFFFF;  // 0x00RRGGBB, neutral 0xFFFFFF
    uint32_t m_rgbAdd = 0;         // 0x00RRGGBB, neutral 0

    // The transformed colour (alpha byte 0).
    uint32_t Apply(uint32_t rgb) const;
    // Makes this transform the composition of `other` followed by this one.
    void Concatenate(const S3DColorTransform& other);
};
static_assert(sizeof(S3DColorTransform) == 8, "colour transform record is 8 bytes");
