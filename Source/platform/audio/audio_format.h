// The sample format of the audio service: interleaved frames of 8-bit
// unsigned, 16-bit, 24-bit signed little-endian or 32-bit float samples.
#pragma once

#include <cstdint>

namespace Platform {

enum class AudioSampleKind : uint8_t {
    Integer,  // 8 bits unsigned, 16 or 24 bits signed, little-endian
    Float,    // 32-bit IEEE float, little-endian
};

struct AudioFormat {
    uint32_t rate = 0;
    uint16_t channels = 0;
    uint16_t bits = 0;
    AudioSampleKind kind = AudioSampleKind::Integer;

    uint32_t FrameBytes() const { return uint32_t(channels) * (bits / 8); }
    bool operator==(const AudioFormat&) const = default;
};

}  // namespace Platform
