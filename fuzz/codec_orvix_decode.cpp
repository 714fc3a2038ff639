// Order-1 arithmetic decoding of arbitrary bit streams, as bytes and as
// 16-bit values.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "codec_fuzz_input.h"
#include "common/base/codec/mgl_orvix_coder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    uint8_t nControl = data[0];
    codec_fuzz::InputBytes in(data + 1, size - 1, nControl & 7);
    Orvix::MGLDecodeBitStream bits(0x1000);
    bits.AttachInputStream(&in);
    Orvix::MGLOrvixDecodeContext decoder(&bits);
    if (decoder.PrepareToDecode() != 0) {
        return 0;
    }
    std::vector<int16_t> out(4096);
    uint32_t nPiece = 1 + ((nControl >> 4) & 7) * 500;
    size_t nTotal = 0;
    while (nTotal < codec_fuzz::kOutputLimit) {
        uint32_t n = (nControl & 8) != 0 ? decoder.ReadWords(out.data(), nPiece)
                                         : decoder.Read(out.data(), nPiece);
        nTotal += nPiece;
        if (n < nPiece) {
            break;
        }
    }
    return 0;
}
