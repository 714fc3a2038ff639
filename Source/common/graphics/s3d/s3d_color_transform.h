// The colour transform: a multiply colour and an add colour, 8 bits per
// channel. A colour c becomes add + c x (multiply + 1) / 256 per channel,
// saturated at 255. The record is the script structure Color3D's: the
// multiply word, then the add word, each 0x00RRGGBB (channel i is byte i).
#pragma once

#include <cstdint>

#include "platform/core/qgx_export.h"

struct QGX_EXPORT S3DColorTransform {
    uint32_t m_rgbMul = 0xFFFFFF;  // 0x00RRGGBB, neutral 0xFFFFFF
    uint32_t m_rgbAdd = 0;         // 0x00RRGGBB, neutral 0

    // The transformed colour (alpha byte 0).
    uint32_t Apply(uint32_t rgb) const;
    // Makes this transform the composition of `other` followed by this one:
    // the add word becomes this applied to other's add word (top byte 0), and
    // each factor (other.m x (m + 1)) >> 8 (the multiply word's top byte is
    // kept). Returns this.
    S3DColorTransform& Concatenate(const S3DColorTransform& other);
    // A copy of this transform concatenated with `other`; this is unchanged.
    S3DColorTransform Concatenated(const S3DColorTransform& other) const;
};
static_assert(sizeof(S3DColorTransform) == 8, "colour transform record is 8 bytes");
