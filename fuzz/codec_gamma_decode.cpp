// Gamma run decoding of arbitrary bit streams, as bytes and as 16-bit values.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "codec_fuzz_input.h"
#include "common/base/codec/mgl_gamma_decode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    uint8_t nControl = data[0];
    codec_fuzz::InputBytes in(data + 1, size - 1, nControl & 7);
    Orvix::MGLDecodeBitStream bits(16 << (nControl >> 6));
    bits.AttachInputStream(&in);
    Orvix::MGLGammaDecodeContext gamma(&bits);
    gamma.PrepareToDecode();
    std::vector<int16_t> out(4096);
    uint32_t nPiece = 1 + ((nControl >> 3) & 7) * 500;
    size_t nTotal = 0;
    while (nTotal < codec_fuzz::kOutputLimit) {
        uint32_t n = (nControl & 0x20) != 0 ? gamma.ReadWords(out.data(), nPiece)
                                            : gamma.Read(out.data(), nPiece);
        nTotal += nPiece;
        if (n < nPiece) {
            break;
        }
    }
    return 0;
}
