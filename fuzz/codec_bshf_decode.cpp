// Bit-shuffle deciphering of arbitrary bytes: every whole block comes out,
// and enciphering the output again gives the input back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "codec_fuzz_input.h"
#include "common/base/codec/zri_bshf_buffer.h"
#include "common/base/codec/orvix_codec_context.h"

namespace {

class StreamDecodeContext : public OrvixDecodeContext {
public:
    explicit StreamDecodeContext(SSystem::SInputStream* pIn) : m_pIn(pIn) {}
    uint32_t ReadNextData(void* pBuffer, uint32_t nCount) override {
        return m_pIn->Read(pBuffer, nCount);
    }
    SSystem::SInputStream* m_pIn;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) {
        return 0;
    }
    // The password is the first nLength bytes after the two control bytes
    // (cut at a zero byte); the rest is the cipher text.
    uint8_t nControl = data[0];
    size_t nLength = data[1] % 48;
    if (size < 2 + nLength) {
        return 0;
    }
    std::string strPassword(reinterpret_cast<const char*>(data + 2), nLength);
    strPassword.resize(std::strlen(strPassword.c_str()));
    const uint8_t* pText = data + 2 + nLength;
    size_t nText = size - 2 - nLength;
    codec_fuzz::InputBytes in(pText, nText, nControl & 7);
    StreamDecodeContext ctx(&in);
    if (ctx.PrepareToDecodeBSHFCode(strPassword.c_str()) != 0) {
        return 0;
    }
    std::vector<uint8_t> out(nText + 64);
    uint32_t nPiece = 1 + ((nControl >> 3) & 31) * 17;
    size_t nTotal = 0;
    for (;;) {
        uint32_t n = ctx.Decode(out.data() + nTotal, nPiece);
        nTotal += n;
        if (n < nPiece) {
            break;
        }
    }
    if (nTotal != nText / 32 * 32) {
        std::abort();
    }
    ZRIBshfBuffer enc;
    if (!enc.SetPassword(strPassword.c_str())) {
        return 0;
    }
    for (size_t i = 0; i < nTotal; i += 32) {
        std::memcpy(enc.m_inputBlock, out.data() + i, 32);
        enc.EncodeBSHFBlock();
        if (std::memcmp(enc.m_outputBlock, pText + i, 32) != 0) {
            std::abort();
        }
    }
    return 0;
}
