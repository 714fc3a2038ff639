// Random bytes opened by the engine's standard audio decoder as a stream:
// a sound that opens has 16-bit PCM of one or two channels at a rate above
// zero, every block holds whole frames, and seeks (to a place taken from the
// input, to the start, past the end) and the decoding after them end
// without a fault.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "common/media/audio/mgl_media_audio_decoder.h"
#include "common/system/s_file_opener.h"

namespace {

// Decodes up to `blocks` blocks, checking each; the sample frames given.
uint64_t DecodeSome(MirelGL::MGLMediaAudioDecoder& decoder, uint32_t frameBytes, int blocks) {
    uint64_t frames = 0;
    std::vector<uint8_t> copy;
    for (int i = 0; i < blocks; ++i) {
        const uint32_t n = decoder.DecodeNext();
        if (n == 0) {
            break;
        }
        if (n % frameBytes != 0) {
            std::abort();
        }
        copy.resize(n);
        if (decoder.ReadDecodedBuffer(copy.data(), n, 0) != n ||
            decoder.ReadDecodedBuffer(copy.data(), n, n) != 0) {
            std::abort();
        }
        frames += n / frameBytes;
    }
    return frames;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace MirelGL;
    std::vector<uint8_t> bytes(data, data + size);
    SSystem::SMemoryReferenceFile file(bytes.data(), uint32_t(bytes.size()));
    MGLMediaAudioDecoder decoder;
    if (decoder.OpenStream(&file, 0) != 0) {
        return 0;
    }
    MGLSoundFormat format;
    if (decoder.GetFormat(format) != 0 || format.bitsPerSample != 16 || format.frequency == 0 ||
        (format.channels != 1 && format.channels != 2) || decoder.GetTotalLength() < 0) {
        std::abort();
    }
    const uint32_t frameBytes = 2 * format.channels;
    DecodeSome(decoder, frameBytes, 64);
    const int64_t total = decoder.GetTotalLength();
    const int64_t place = size >= 4 ? int64_t(data[size - 1]) * (total / 256 + 1) : 1;
    for (const int64_t at : {place, int64_t(0), total + 1000}) {
        if (decoder.SeekPosition(at) == 0) {
            DecodeSome(decoder, frameBytes, 16);
        }
    }
    decoder.Close();
    return 0;
}
