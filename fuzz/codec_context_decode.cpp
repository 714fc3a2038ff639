// The older archive decode context over arbitrary bytes in each of its modes:
// order-N arithmetic code, gamma runs, adaptive Huffman bytes, and order-N
// code read through a bit-shuffle context.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "codec_fuzz_input.h"
#include "common/base/codec/orvix_codec_context.h"

namespace {

// Reads its input from a stream instead of a file.
class StreamDecodeContext : public OrvixDecodeContext {
public:
    explicit StreamDecodeContext(SSystem::SInputStream* pIn) : m_pIn(pIn) {}
    uint32_t ReadNextData(void* pBuffer, uint32_t nCount) override {
        return m_pIn != nullptr ? m_pIn->Read(pBuffer, nCount)
                                : OrvixDecodeContext::ReadNextData(pBuffer, nCount);
    }
    SSystem::SInputStream* m_pIn;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    uint8_t nControl = data[0];
    codec_fuzz::InputBytes in(data + 1, size - 1, nControl & 7);
    StreamDecodeContext ctx(&in);
    StreamDecodeContext cipher(&in);
    int nPrepared = 1;
    switch ((nControl >> 3) & 3) {
        case 0:
            nPrepared = ctx.PrepareToDecodeOrvixCode();
            break;
        case 1:
            nPrepared = ctx.PrepareToDecodeGammaCode();
            break;
        case 2:
            nPrepared = ctx.PrepareToDecodeHuffmanCode();
            break;
        case 3:
            ctx.m_pIn = nullptr;
            ctx.SetPreviousContext(&cipher);
            if (cipher.PrepareToDecodeBSHFCode("fuzz") == 0) {
                nPrepared = ctx.PrepareToDecodeOrvixCode();
            }
            break;
    }
    if (nPrepared != 0) {
        return 0;
    }
    std::vector<uint8_t> out(8192);
    uint32_t nPiece = 1 + ((nControl >> 5) & 7) * 1000;
    size_t nTotal = 0;
    while (nTotal < codec_fuzz::kOutputLimit) {
        uint32_t n = ctx.Decode(out.data(), nPiece);
        nTotal += nPiece;
        if (n < nPiece) {
            break;
        }
    }
    return 0;
}
