// Adaptive Huffman decoding of arbitrary bit streams in both modes.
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
    Orvix::MGLDecodeBitStream bits(0x1000);
    bits.AttachInputStream(&in);
    Orvix::MGLHuffmanDecodeContext huffman(&bits);
    if (huffman.PrepareToDecode((nControl >> 3) & 1) != 0) {
        return 0;
    }
    std::vector<uint8_t> out(8192);
    uint32_t nPiece = 1 + ((nControl >> 4) & 15) * 500;
    size_t nTotal = 0;
    while (nTotal < codec_fuzz::kOutputLimit) {
        uint32_t n = huffman.Read(out.data(), nPiece);
        nTotal += nPiece;
        if (n < nPiece) {
            break;
        }
    }
    return 0;
}
