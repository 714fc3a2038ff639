// Gamma run decoding of arbitrary bit streams, as bytes and as 16-bit values,
// held value for value and bit for bit to the tests' bit-by-bit decoder.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "codec_fuzz_input.h"
#include "common/base/codec/gamma_reference_decode.h"
#include "common/base/codec/mgl_gamma_decode.h"

// Decodes the same bytes with the gamma decoder and the plain one, each over its own input and bit
// reader, and traps on the first difference. The first byte sets the read chunk, reader size,
// piece size and value width; the rest is the coded stream. Both advance in equal pieces until one
// comes back short or the output limit is reached.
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
    codec_fuzz::InputBytes inPlain(data + 1, size - 1, nControl & 7);
    Orvix::MGLDecodeBitStream plainBits(16 << (nControl >> 6));
    plainBits.AttachInputStream(&inPlain);
    gamma_reference::Runs plain(plainBits);

    const bool bWords = (nControl & 0x20) != 0;
    std::vector<int16_t> out(4096), expected(4096);
    std::vector<uint8_t> bytes(4096), expectedBytes(4096);
    // Bit 5 also selects words, so bytes go in pieces of 1 to 1501 and words in pieces of 2001 to
    // 3501, all within the 4096 entries.
    uint32_t nPiece = 1 + ((nControl >> 3) & 7) * 500;
    size_t nTotal = 0;
    while (nTotal < codec_fuzz::kOutputLimit) {
        uint32_t n, nPlain;
        bool bSame = true;
        if (bWords) {
            n = gamma.ReadWords(out.data(), nPiece);
            nPlain = plain.Read<int16_t, 0xFFFF>(expected.data(), nPiece);
            for (uint32_t i = 0; i < n && i < nPlain; ++i) {
                bSame = bSame && out[i] == expected[i];
            }
        } else {
            n = gamma.Read(bytes.data(), nPiece);
            nPlain = plain.Read<uint8_t, 0xFF>(expectedBytes.data(), nPiece);
            for (uint32_t i = 0; i < n && i < nPlain; ++i) {
                bSame = bSame && bytes[i] == expectedBytes[i];
            }
        }
        // Matching values could still hide a decoder that consumed too many bits, so the reader
        // states must agree after every piece.
        if (!bSame || n != nPlain || bits.m_nBitsLeft != plainBits.m_nBitsLeft ||
            bits.m_nCurrentWord != plainBits.m_nCurrentWord ||
            bits.m_nBytesLeft != plainBits.m_nBytesLeft) {
            __builtin_trap();
        }
        nTotal += nPiece;
        if (n < nPiece) {
            break;
        }
    }
    return 0;
}
