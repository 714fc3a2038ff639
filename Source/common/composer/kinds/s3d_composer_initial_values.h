// Initial values of records that composer kinds own: the beam renderer's
// tube record and the particle emitter's two parameter records, as the
// 32-bit words of each record in order (floats as their bit patterns; the
// words marked "integer" are integers). The kinds that declare the records
// copy these words into them.
#pragma once

#include <bit>
#include <cstdint>

namespace MirelGL {

namespace S3DComposerInitialValues {

constexpr uint32_t Float(float r) {
    return std::bit_cast<uint32_t>(r);
}

// tube record of the beam renderer: 0 (integer), 1.0, 16 (integer), 8
// (integer), 1.0, 1.0, 0, 0, 1.0, 0xFFFFFFFF (integer), 0
inline constexpr uint32_t kBeamTube[11] = {0,           Float(1.0f), 16,          8,
                                           Float(1.0f), Float(1.0f), Float(0.0f), Float(0.0f),
                                           Float(1.0f), 0xFFFFFFFFu, Float(0.0f)};

// first parameter record of the particle emitter
inline constexpr uint32_t kParticleFirst[13] = {
    Float(0.0f),  Float(-1.0f),  Float(0.0f),  Float(0.0f), Float(0.0f), Float(0.0f), Float(0.0f),
    Float(30.0f), Float(100.0f), Float(10.0f), Float(0.5f), Float(1.0f), Float(0.0f)};

// second parameter record of the particle emitter
inline constexpr uint32_t kParticleSecond[13] = {
    Float(0.0f), Float(1.0f), Float(0.5f), Float(1.0f), Float(0.0f), Float(1.0f), Float(1.0f),
    Float(0.0f), Float(0.0f), Float(0.0f), Float(1.0f), Float(0.0f), Float(10.0f)};

}  // namespace S3DComposerInitialValues

}  // namespace MirelGL
