// 96-bit RSA deciphering of arbitrary bytes with a fixed key pair: 11 bytes
// come out for every whole 12-byte block, and enciphering a block that
// deciphers below 2^88 gives it back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "codec_fuzz_input.h"
#include "common/base/codec/rsa96_crypt.h"

namespace {

const Orvix::RSA96CryptContext& Key() {
    static const Orvix::RSA96CryptContext s_key = [] {
        Orvix::RSA96CryptContext key;
        key.SetPassword(u"fuzz");
        // Two 48-bit primes.
        if (!key.MakeKeyPair(Orvix::RSA96Number::FromU64(0xFFFFFFFFFFC5ull),
                             Orvix::RSA96Number::FromU64(0x800000000005ull))) {
            std::abort();
        }
        return key;
    }();
    return s_key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    uint8_t nControl = data[0];
    codec_fuzz::InputBytes in(data + 1, size - 1, nControl & 15);
    Orvix::MGLDecryptRSA96InputStream dec(&in);
    static_cast<Orvix::RSA96CryptContext&>(dec) = Key();
    size_t nText = size - 1;
    std::vector<uint8_t> out(nText + 64);
    uint32_t nPiece = 1 + ((nControl >> 4) & 15) * 23;
    size_t nTotal = 0;
    for (;;) {
        uint32_t n = dec.Read(out.data() + nTotal, nPiece);
        nTotal += n;
        if (n < nPiece) {
            break;
        }
    }
    if (nTotal != nText / 12 * 11) {
        std::abort();
    }
    // Blocks below the modulus (after the mask) round-trip exactly.
    const Orvix::RSA96CryptContext& key = Key();
    for (size_t b = 0; b + 12 <= nText && b < 12 * 8; b += 12) {
        Orvix::RSA96Number c = Orvix::RSA96Number::FromBytes(data + 1 + b, 12);
        for (int i = 0; i < 3; ++i) {
            c.m_nWords[i] ^= key.m_maskA.m_nWords[i];
        }
        if (!key.m_n.GreaterThan(c)) {
            continue;
        }
        uint8_t plain[11], cipher[12];
        key.DecryptBlock(data + 1 + b, plain);
        Orvix::RSA96Number m = Orvix::RSA96Number::ModPower(c, key.m_d, key.m_n);
        if (m.m_nWords[2] >> 24 != 0) {
            continue;  // its top byte does not survive the 11-byte block
        }
        key.EncryptBlock(plain, cipher);
        if (std::memcmp(cipher, data + 1 + b, 12) != 0) {
            std::abort();
        }
    }
    return 0;
}
