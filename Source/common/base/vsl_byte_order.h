// Little-endian words of the engine's file formats, read and written a byte
// at a time so that any alignment works.
#pragma once

#include <cstdint>

inline uint16_t vslLoadLE16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

inline uint32_t vslLoadLE32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline uint64_t vslLoadLE64(const uint8_t* p) {
    return uint64_t(vslLoadLE32(p)) | uint64_t(vslLoadLE32(p + 4)) << 32;
}
