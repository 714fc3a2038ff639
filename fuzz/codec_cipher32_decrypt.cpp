// 32-bit stream deciphering of arbitrary bytes: the output has the size the
// format gives, and enciphering it with the inverse multiplier gives the
// input back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "codec_fuzz_input.h"
#include "common/base/codec/mgl_simple_crypt32.h"

namespace {

class Collect : public SSystem::SOutputStream {
public:
    uint32_t Write(const void* pBuffer, uint32_t nBytes) override {
        const uint8_t* p = static_cast<const uint8_t*>(pBuffer);
        m_data.insert(m_data.end(), p, p + nBytes);
        return nBytes;
    }
    std::vector<uint8_t> m_data;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 6) {
        return 0;
    }
    // Control byte, password length, the stored word, the password (UTF-16
    // units from byte pairs), then the cipher text.
    uint8_t nControl = data[0];
    size_t nUnits = data[1] % 40;
    uint32_t nWord;
    std::memcpy(&nWord, data + 2, 4);
    if (size < 6 + 2 * nUnits) {
        return 0;
    }
    std::u16string strPassword;
    for (size_t i = 0; i < nUnits; ++i) {
        char16_t c = char16_t(data[6 + 2 * i] | (data[7 + 2 * i] << 8));
        if (c == 0) {
            break;
        }
        strPassword.push_back(c);
    }
    const uint8_t* pText = data + 6 + 2 * nUnits;
    size_t nText = size - 6 - 2 * nUnits;
    codec_fuzz::InputBytes in(pText, nText, nControl & 7);
    Orvix::MGLDecrypt32InputStream dec(&in);
    dec.SetPassword(strPassword.c_str());
    dec.SetDecryptKey(nWord);
    std::vector<uint8_t> out(nText + 64);
    uint32_t nPiece = 1 + ((nControl >> 3) & 31) * 37;
    size_t nTotal = 0;
    for (;;) {
        uint32_t n = dec.Read(out.data() + nTotal, nPiece);
        nTotal += n;
        if (n < nPiece) {
            break;
        }
    }
    size_t nTail = nText % 32;
    if (nTotal != nText / 32 * 32 + ((nTail + 3) & ~size_t(3))) {
        std::abort();
    }
    if ((dec.m_nMultiplier & 1) == 0) {
        return 0;  // an even multiplier has no inverse: the bytes are lost
    }
    Collect sink;
    Orvix::MGLEncrypt32OutputStream enc(&sink);
    enc.SetPassword(strPassword.c_str());
    int64_t x, y;
    Orvix::ExtendedEuclid64(dec.m_nMultiplier, &x, &y);
    enc.m_nMultiplier = uint32_t(x);
    enc.Write(out.data(), uint32_t(nText / 4 * 4));
    enc.Flush();
    if (sink.m_data.size() != nText / 4 * 4 ||
        (!sink.m_data.empty() && std::memcmp(sink.m_data.data(), pText, sink.m_data.size()) != 0)) {
        std::abort();
    }
    return 0;
}
