// Order-N arithmetic decoding (context tree and phrases) of arbitrary bit streams.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "codec_fuzz_input.h"
#include "common/base/codec/mgl_orvix_n_coder.h"

// Drives the order-N decoder over the input in equal pieces and discards the output, so only a
// fault while decoding shows up. It stops at a short read or the output limit.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    uint8_t nControl = data[0];
    codec_fuzz::InputBytes in(data + 1, size - 1, nControl & 7);
    Orvix::MGLDecodeBitStream bits(0x10000);
    bits.AttachInputStream(&in);
    auto decoder = std::make_unique<Orvix::MGLOrvixNDecodeContext>(&bits);
    if (decoder->PrepareToDecode() != 0) {
        return 0;
    }
    std::vector<uint8_t> out(8192);
    // Bits 3 to 6 give 1 to 7501, within the 8192-byte buffer.
    uint32_t nPiece = 1 + ((nControl >> 3) & 15) * 500;
    size_t nTotal = 0;
    while (nTotal < codec_fuzz::kOutputLimit) {
        uint32_t n = decoder->Read(out.data(), nPiece);
        nTotal += nPiece;
        if (n < nPiece) {
            break;
        }
    }
    return 0;
}
