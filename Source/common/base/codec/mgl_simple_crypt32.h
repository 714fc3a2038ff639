// The 32-bit stream cipher of the archive: 32-byte blocks of eight
// little-endian words, each combined with a password-derived key word by
// exclusive or and multiplied by an odd multiplier (decryption multiplies by
// its inverse modulo 2^32). The encryptor draws a fresh multiplier for every
// stream and hands back a word that must be stored beside the data.
//
// This is obfuscation for the file formats, not protection: the key is a
// simple function of the password, and equal plaintext words at the same
// place of a block give equal ciphertext words. Do not rely on it to keep
// anything secret; never log or show the password it is given.
#pragma once

#include <cstdint>

#include "common/base/vsl_object.h"
#include "common/system/s_file_interface.h"
#include "platform/core/qgx_export.h"

namespace Orvix {

// The greatest common divisor of a (below 2^32) and 2^32, with x and y such
// that x * a + y * 2^32 is the divisor; for an odd a the low 32 bits of x are
// its inverse modulo 2^32.
QGX_EXPORT uint64_t ExtendedEuclid64(uint64_t a, int64_t* pX, int64_t* pY);

class MGLSimpleCrypt32Context {
public:
    QGX_EXPORT static VSLRuntimeClass m_RuntimeClass;
    static constexpr uint32_t BLOCK_BYTES = 32;
    static constexpr uint32_t BLOCK_WORDS = 8;

    QGX_EXPORT MGLSimpleCrypt32Context();

    // Keys the cipher from the password's UTF-8 form (null: empty) and
    // empties the block.
    QGX_EXPORT void SetPassword(const char16_t* pwszPassword);
    // Picks a random multiplier pair and keeps the encryption multiplier;
    // returns the word to store with the data.
    QGX_EXPORT uint32_t MakeRandomMultiplier();
    // The decryption multiplier from the stored word (after SetPassword).
    void SetDecryptKey(uint32_t nStoredWord) { m_nMultiplier = m_nPasswordChecksum ^ nStoredWord; }
    // Encrypts the first (fill + 3) / 4 words in place and empties the block;
    // returns the bytes produced.
    QGX_EXPORT uint32_t EncryptBlock();
    // Decrypts the first nWords words in place.
    QGX_EXPORT void DecryptWords(uint32_t nWords);
    // Whole blocks at once, block by block as above (nWords a multiple of
    // 8): encrypted from pIn to pOut, or decrypted in place.
    void EncryptWords(const uint8_t* pIn, uint8_t* pOut, uint32_t nWords);
    void DecryptWordsAt(uint8_t* pBytes, uint32_t nWords);

    uint8_t m_block[BLOCK_BYTES];  // the block being filled or processed
    uint8_t m_key[BLOCK_BYTES];    // derived from the password
    uint32_t m_nPasswordChecksum;  // CRC-32 of the password's UTF-8 bytes
    // Odd: the encryption multiplier in an encryptor, the decryption one in a
    // decryptor (1 until set, so an unkeyed stream only applies the key).
    uint32_t m_nMultiplier;
    uint32_t m_nBlockFill;  // bytes in the block (0 to 32)
};

class MGLEncrypt32OutputStream : public SSystem::SOutputStream, public MGLSimpleCrypt32Context {
public:
    QGX_EXPORT static VSLRuntimeClass m_RuntimeClass;
    // Encrypted blocks are gathered and handed to the target this many bytes
    // at a time (a file below then sees one write per 64 KiB, not one per
    // block).
    static constexpr uint32_t WRITE_BYTES = 0x10000;

    QGX_EXPORT explicit MGLEncrypt32OutputStream(SSystem::SOutputStream* pTarget = nullptr);

    const VSLRuntimeClass* GetRuntimeClass() const override;
    const char* GetClassName() const override;
    bool IsKindOf(const VSLRuntimeClass* pClass) const override;
    void* DynamicCast(const VSLRuntimeClass* pClass) override;

    // Takes the bytes; full blocks are encrypted into the pending buffer,
    // which goes to the target whenever it is full. Returns the count, or
    // less when the target refused pending bytes (the bytes of this call
    // after the last accepted buffer are not counted); after a refusal every
    // write gives 0.
    QGX_EXPORT uint32_t Write(const void* pBytes, uint32_t nCount) override;
    // Zero-fills the last block, encrypts its filled words and writes
    // everything pending. 0, or 1 when the target has refused any of the
    // stream's data.
    QGX_EXPORT int Flush();

    SSystem::SOutputStream* m_pTarget;  // not owned
    uint8_t m_bFailed;

private:
    // Hands the pending bytes to the target; false when it refused them.
    bool WritePending();

    uint32_t m_nPendingFill = 0;
    uint8_t m_pending[WRITE_BYTES];  // encrypted bytes not yet written
};

class MGLDecrypt32InputStream : public SSystem::SInputStream, public MGLSimpleCrypt32Context {
public:
    QGX_EXPORT static VSLRuntimeClass m_RuntimeClass;
    // Ciphertext is read from the source this many bytes at a time.
    static constexpr uint32_t READ_BYTES = 0x10000;
    static constexpr uint32_t OUTPUT_BYTES = READ_BYTES + BLOCK_BYTES;

    QGX_EXPORT explicit MGLDecrypt32InputStream(SSystem::SInputStream* pSource = nullptr);

    const VSLRuntimeClass* GetRuntimeClass() const override;
    const char* GetClassName() const override;
    bool IsKindOf(const VSLRuntimeClass* pClass) const override;
    void* DynamicCast(const VSLRuntimeClass* pClass) override;

    // Decrypted bytes; a final partial block comes out as whole words (its
    // padding zeros included).
    QGX_EXPORT uint32_t Read(void* pBuffer, uint32_t nCount) override;

    SSystem::SInputStream* m_pSource;  // not owned
    uint8_t m_output[OUTPUT_BYTES];    // decrypted bytes waiting to be read
    uint32_t m_nOutputFill;
    uint32_t m_nOutputPosition;
    uint8_t m_bEnd;  // the source returned 0
};

}  // namespace Orvix
