// Adaptive Huffman decoding of arbitrary bit streams in both modes: the
// register-held fast reader and the bit-by-bit decoding give the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "codec_fuzz_input.h"
#include "common/base/codec/mgl_gamma_decode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    uint8_t nControl = data[0];
    codec_fuzz::InputBytes inFast(data + 1, size - 1, nControl & 7);
    codec_fuzz::InputBytes inPlain(data + 1, size - 1, nControl & 7);
    Orvix::MGLDecodeBitStream bitsFast(0x1000), bitsPlain(0x1000);
    bitsFast.AttachInputStream(&inFast);
    bitsPlain.AttachInputStream(&inPlain);
    Orvix::MGLHuffmanDecodeContext fast(&bitsFast), plain(&bitsPlain);
    if (fast.PrepareToDecode((nControl >> 3) & 1) != 0 ||
        plain.PrepareToDecode((nControl >> 3) & 1) != 0) {
        return 0;
    }
    std::vector<uint8_t> outFast(8192), outPlain(8192);
    uint32_t nPiece = 1 + ((nControl >> 4) & 15) * 500;
    size_t nTotal = 0;
    while (nTotal < codec_fuzz::kOutputLimit) {
        uint32_t n = fast.Read(outFast.data(), nPiece);
        uint32_t nPlain = plain.ReadBitByBit(outPlain.data(), nPiece);
        if (n != nPlain || std::memcmp(outFast.data(), outPlain.data(), n) != 0 ||
            bitsFast.m_nBitsLeft != bitsPlain.m_nBitsLeft ||
            bitsFast.m_nCurrentWord != bitsPlain.m_nCurrentWord) {
            std::abort();
        }
        nTotal += nPiece;
        if (n < nPiece) {
            break;
        }
    }
    return 0;
}
