// Small helpers shared by the image kernels.
#pragma once

#include <cstdint>
#include <cstring>

#include "common/kernels/image/vsl_image.h"

namespace VSLImageDetail {

inline uint32_t Load32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

inline void Store32(uint8_t* p, uint32_t v) {
    std::memcpy(p, &v, 4);
}

}  // namespace VSLImageDetail
