// Feeds arbitrary bytes to the audio service's RIFF reader: the sample data it
// reports must lie inside the bytes given and hold whole frames of a format
// it handles.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/audio/wav_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Platform::WavInfo info;
    if (!Platform::ParseWav(data, size, &info))
        return 0;
    const uint32_t frameBytes = info.format.FrameBytes();
    if (frameBytes == 0 || info.dataOffset > size || info.dataBytes > size - info.dataOffset ||
        info.dataBytes != info.frames * frameBytes || info.format.rate == 0 ||
        info.format.channels == 0 || info.format.channels > 8)
        std::abort();
    // Touch every byte reported, so a wrong range shows under the sanitizers.
    volatile uint8_t sum = 0;
    for (uint64_t i = 0; i < info.dataBytes; ++i)
        sum = uint8_t(sum + data[info.dataOffset + i]);
    (void)sum;
    return 0;
}
