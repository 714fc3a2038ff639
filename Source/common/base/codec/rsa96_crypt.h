// A small public-key cipher for streams: the receiver makes an RSA key pair
// with a 96-bit modulus and publishes the modulus masked with a value derived
// from a shared password; the sender unmasks it with the same password and
// encrypts 11-byte blocks into 12-byte blocks. The public exponent comes from
// the password too, so the 12-byte masked modulus is all that is exchanged.
//
// A 96-bit modulus is factored in moments on any computer, and the masks are
// fixed functions of the password's CRC-32: this is obfuscation between two
// programs that share a password, not protection. Never log or show the
// password.
#pragma once

#include <cstdint>

#include "common/base/vsl_object.h"
#include "common/system/s_file_interface.h"
#include "platform/core/qgx_export.h"

namespace Orvix {

// An unsigned 192-bit number, six 32-bit words, least significant first;
// the signed operations read it as two's complement.
struct RSA96Number {
    static constexpr uint32_t WORDS = 6;
    uint32_t m_nWords[WORDS];

    static RSA96Number Zero() { return RSA96Number{}; }
    static RSA96Number FromU64(uint64_t n) {
        RSA96Number r{};
        r.m_nWords[0] = uint32_t(n);
        r.m_nWords[1] = uint32_t(n >> 32);
        return r;
    }
    // Numbers of 12 bytes, little-endian.
    QGX_EXPORT static RSA96Number FromBytes(const uint8_t* p, uint32_t nBytes);
    QGX_EXPORT void ToBytes(uint8_t* p, uint32_t nBytes) const;

    bool IsZero() const { return FirstDifference(Zero()) < 0; }
    bool IsNegative() const { return (m_nWords[WORDS - 1] >> 31) != 0; }
    // -1, 0 or 1 as the number is below, equal to or above the value.
    QGX_EXPORT int CompareSmall(uint32_t nValue) const;
    // The index of the most significant word that differs, or -1 when equal.
    QGX_EXPORT int FirstDifference(const RSA96Number& other) const;
    QGX_EXPORT bool GreaterThan(const RSA96Number& other) const;  // unsigned
    bool operator==(const RSA96Number& other) const { return FirstDifference(other) < 0; }

    // In place, modulo 2^192; the carry or borrow out is returned.
    QGX_EXPORT uint32_t Add(const RSA96Number& other);
    QGX_EXPORT uint32_t Subtract(const RSA96Number& other);
    QGX_EXPORT void Decrement();
    QGX_EXPORT void Negate();
    // this += a * nWord * 2^(32 * nOffset), modulo 2^192.
    QGX_EXPORT void AddProduct(const RSA96Number& a, uint32_t nWord, uint32_t nOffset);
    // a * b modulo 2^192 (schoolbook, 32 x 32 -> 64-bit partial products).
    QGX_EXPORT static RSA96Number Multiply(const RSA96Number& a, const RSA96Number& b);
    // Unsigned quotient and remainder (shift and subtract); a divisor of 0
    // gives a quotient of 0 and the dividend as remainder.
    QGX_EXPORT static void Divide(const RSA96Number& a, const RSA96Number& b,
                                  RSA96Number* pQuotient, RSA96Number* pRemainder);
    // The remainder of a signed a by a positive m, in 0 .. m - 1.
    QGX_EXPORT static RSA96Number SignedRemainder(const RSA96Number& a, const RSA96Number& m);
    // a * b mod m (m not 0).
    QGX_EXPORT static RSA96Number ModMultiply(const RSA96Number& a, const RSA96Number& b,
                                              const RSA96Number& m);
    // b^e mod m by square and multiply on the exponent's bits (m not 0).
    QGX_EXPORT static RSA96Number ModPower(const RSA96Number& b, const RSA96Number& e,
                                           const RSA96Number& m);
    // The greatest common divisor of a and b (unsigned), with signed x and y
    // such that x * a + y * b is the divisor (modulo 2^192).
    QGX_EXPORT static RSA96Number ExtendedEuclid(const RSA96Number& a, const RSA96Number& b,
                                                 RSA96Number* pX, RSA96Number* pY);
    // The inverse of a modulo m, or 0 when they have a common divisor.
    QGX_EXPORT static RSA96Number ModInverse(const RSA96Number& a, const RSA96Number& m);
    // Miller-Rabin with the bases 2, 3, 5, ..., 71 (exact below 3.3 * 10^24).
    QGX_EXPORT bool IsProbablePrime() const;
};
static_assert(sizeof(RSA96Number) == 24);

// b^e mod m and the Miller-Rabin test on 64-bit numbers.
QGX_EXPORT uint64_t RSA96ModPower64(uint64_t b, uint64_t e, uint64_t m);
QGX_EXPORT bool RSA96IsProbablePrime64(uint64_t n);

class RSA96CryptContext {
public:
    QGX_EXPORT static VSLRuntimeClass m_RuntimeClass;
    static constexpr uint32_t PLAIN_BYTES = 11;
    static constexpr uint32_t CIPHER_BYTES = 12;
    static constexpr uint32_t KEY_BYTES = 12;

    QGX_EXPORT RSA96CryptContext();

    // The masks and the public exponent from the password (null: empty);
    // the key pair is left as it is.
    QGX_EXPORT void SetPassword(const char16_t* pwszPassword);
    // Makes n and d for e from two random 48-bit primes and gives the key to
    // publish: n XOR mask B, 12 bytes little-endian. Without an exponent (no
    // password set yet) no pair can exist: the key is all zero bytes and the
    // pair is left as it is.
    QGX_EXPORT void GenerateKey(uint8_t pKey[KEY_BYTES]);
    // True once a password has given the public exponent.
    bool HasExponent() const { return m_e.CompareSmall(2) > 0; }
    // The key pair for the given primes (each below 2^48, distinct); false
    // when e has no inverse modulo (p - 1)(q - 1). GenerateKey retries then.
    QGX_EXPORT bool MakeKeyPair(const RSA96Number& p, const RSA96Number& q);
    // n from a published key.
    QGX_EXPORT void SetPublicKey(const uint8_t pKey[KEY_BYTES]);
    bool HasPublicKey() const { return m_n.CompareSmall(1) > 0; }

    QGX_EXPORT void EncryptBlock(const uint8_t pPlain[PLAIN_BYTES],
                                 uint8_t pCipher[CIPHER_BYTES]) const;
    QGX_EXPORT void DecryptBlock(const uint8_t pCipher[CIPHER_BYTES],
                                 uint8_t pPlain[PLAIN_BYTES]) const;

    RSA96Number m_maskA;  // applied to every ciphertext block
    RSA96Number m_maskB;  // applied to the published modulus
    RSA96Number m_e;
    RSA96Number m_d;
    RSA96Number m_n;
};

class MGLEncryptRSA96OutputStream : public SSystem::SOutputStream, public RSA96CryptContext {
public:
    QGX_EXPORT static VSLRuntimeClass m_RuntimeClass;
    static constexpr uint32_t BLOCKS = 12;

    QGX_EXPORT explicit MGLEncryptRSA96OutputStream(SSystem::SOutputStream* pTarget = nullptr);

    const VSLRuntimeClass* GetRuntimeClass() const override;
    const char* GetClassName() const override;
    bool IsKindOf(const VSLRuntimeClass* pClass) const override;
    void* DynamicCast(const VSLRuntimeClass* pClass) override;

    // Takes the bytes; every 132 of them go out as 144. Returns the count;
    // 0 without a target or public key, and less once the target has refused
    // data (after which every write gives 0).
    QGX_EXPORT uint32_t Write(const void* pBytes, uint32_t nCount) override;
    // Pads the last block with 0xFF bytes and writes what is held. 0, or 1
    // when the target has refused any of the stream's data.
    QGX_EXPORT int FlushData();

    SSystem::SOutputStream* m_pTarget;  // not owned
    uint8_t m_input[BLOCKS * PLAIN_BYTES];
    uint8_t m_output[BLOCKS * CIPHER_BYTES];
    uint32_t m_nInputFill;
    uint8_t m_bFailed;
};

class MGLDecryptRSA96InputStream : public SSystem::SInputStream, public RSA96CryptContext {
public:
    QGX_EXPORT static VSLRuntimeClass m_RuntimeClass;
    static constexpr uint32_t BLOCKS = 12;

    QGX_EXPORT explicit MGLDecryptRSA96InputStream(SSystem::SInputStream* pSource = nullptr);

    const VSLRuntimeClass* GetRuntimeClass() const override;
    const char* GetClassName() const override;
    bool IsKindOf(const VSLRuntimeClass* pClass) const override;
    void* DynamicCast(const VSLRuntimeClass* pClass) override;

    // Decrypted bytes, 11 per whole 12-byte block; a trailing partial block
    // is ignored.
    QGX_EXPORT uint32_t Read(void* pBuffer, uint32_t nCount) override;

    SSystem::SInputStream* m_pSource;  // not owned
    uint8_t m_input[BLOCKS * CIPHER_BYTES];
    uint8_t m_output[BLOCKS * PLAIN_BYTES];
    uint32_t m_nInputFill;
    uint32_t m_nOutputCount;
    uint32_t m_nOutputPosition;
    uint8_t m_bEnd;
};

}  // namespace Orvix
