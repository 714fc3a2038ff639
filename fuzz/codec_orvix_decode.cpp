// Order-1 arithmetic decoding of arbitrary bit streams, as bytes and as
// 16-bit values, held value for value and model for model to the plainly
// written decoder of the tests.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "codec_fuzz_input.h"
#include "common/base/codec/mgl_orvix_coder.h"
#include "common/base/codec/orvix_reference_decode.h"

// Runs the order-1 decoder and the plain one side by side on separate copies of the input state,
// trapping when counts or values differ. Control bits choose the read chunk, the value width and
// the piece size. Once the stream ends or the output limit is reached, the adaptive models of both
// are compared as well.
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
    codec_fuzz::InputBytes inPlain(data + 1, size - 1, nControl & 7);
    Orvix::MGLDecodeBitStream plainBits(0x1000);
    plainBits.AttachInputStream(&inPlain);
    orvix_reference::Order1Decoder plain(plainBits);

    const bool bWords = (nControl & 8) != 0;
    std::vector<int16_t> out(4096), expected(4096);
    std::vector<uint8_t> bytes(4096);
    // Bits 4 to 6 give 1, 501 and so on up to 3501, which stays inside the 4096-entry buffers.
    uint32_t nPiece = 1 + ((nControl >> 4) & 7) * 500;
    size_t nTotal = 0;
    while (nTotal < codec_fuzz::kOutputLimit) {
        uint32_t n =
            bWords ? decoder.ReadWords(out.data(), nPiece) : decoder.Read(bytes.data(), nPiece);
        uint32_t nPlain = plain.Read(expected.data(), nPiece, bWords);
        if (n != nPlain) {
            __builtin_trap();
        }
        for (uint32_t i = 0; i < n; ++i) {
            // The plain decoder stores 16-bit values in both modes, so byte output is held to the
            // low byte: an expected 0xFFFF matches 0xFF.
            if (bWords ? out[i] != expected[i] : bytes[i] != uint8_t(expected[i])) {
                __builtin_trap();
            }
        }
        nTotal += nPiece;
        if (n < nPiece) {
            break;
        }
    }
    // Models 0 to 256 come from the table and the last three are held apart; comparing them finds
    // drift that has not yet changed a decoded value.
    for (uint32_t m = 0; m < 260; ++m) {
        const OrvixProbabilityModel* pModel =
            m < 257                                      ? decoder.m_pModelTable->m_pModels[m]
            : m == orvix_reference::Order1Decoder::kLow  ? decoder.m_pFirstModel
            : m == orvix_reference::Order1Decoder::kHigh ? decoder.m_pSecondModel
                                                         : decoder.m_pThirdModel;
        if (std::memcmp(pModel, &plain.Model(m), sizeof(OrvixProbabilityModel)) != 0) {
            __builtin_trap();
        }
    }
    return 0;
}
