// The bit-shuffle cipher: a password-keyed permutation of the 256 bits of
// each 32-byte block.
//
// This is obfuscation for the archive format, not protection: the key is a
// password stretched by a fixed rule, every block is only a permutation of its
// own bits (the count of one bits, and every all-zero or all-one block, shows
// through), and anyone with this source reads the data back. Do not use it to
// keep secrets.
#pragma once

#include <cstdint>

#include "common/base/vsl_object.h"
#include "common/base/vsl_string.h"

class ZRIBshfBuffer : public VSLObject {
    VSL_DECLARE_DYNAMIC(ZRIBshfBuffer)
public:
    static constexpr uint32_t BLOCK_BYTES = 32;
    static constexpr uint32_t BLOCK_BITS = 256;
    static constexpr uint32_t KEY_BYTES =
        32;  // shortest key; longer passwords are used as they are

    QGX_EXPORT ZRIBshfBuffer();
    QGX_EXPORT ~ZRIBshfBuffer() override;
    ZRIBshfBuffer(const ZRIBshfBuffer&) = delete;
    ZRIBshfBuffer& operator=(const ZRIBshfBuffer&) = delete;

    // Derives the key from the password (null or empty: the default password,
    // see vslSetBSHFDefaultPassword) and starts at key position 0. False when
    // the key cannot be allocated.
    QGX_EXPORT bool SetPassword(const char* pszPassword);

    // Encrypts the input block into the output block with the key position,
    // and moves the key position on by one.
    QGX_EXPORT void EncodeBSHFBlock();
    // The inverse: decrypts the input block into the output block (a tuned
    // kernel of the processor kernels).
    QGX_EXPORT void DecodeBSHFBlock();
    // Decrypts nBlocks whole blocks from pIn to pOut, as DecodeBSHFBlock does
    // one after the other (the key position moves on by nBlocks), without
    // copying them through the input and output blocks; those end holding
    // the last block, as block by block would leave them.
    QGX_EXPORT void DecodeBSHFBlocks(const uint8_t* pIn, uint8_t* pOut, uint32_t nBlocks);

    uint32_t GetKeyLength() const { return m_strKey.GetLength(); }
    const uint8_t* GetKey() const { return reinterpret_cast<const uint8_t*>(m_strKey.GetText()); }

    EString m_strKey;        // the key bytes (at least 32)
    int32_t m_nKeyPosition;  // key byte that starts the next block
    uint8_t m_outputBlock[BLOCK_BYTES];
    uint8_t m_inputBlock[BLOCK_BYTES];
    uint8_t m_usedMap[BLOCK_BYTES];  // one bit per bit position taken

    // The permutation of each key position, made by SetPassword for keys of
    // up to CACHED_KEY_BYTES bytes (owned; null otherwise).
    uint8_t* m_pPermutations;
    static constexpr uint32_t CACHED_KEY_BYTES = 4096;

    // Byte-gather tables of each key position for the vector path, made on
    // first use from the permutations (encoding 0, decoding 1; owned; null
    // when not made). A block then costs a few dozen byte shuffles instead of
    // 256 single-bit moves.
    static constexpr uint32_t GATHER_BYTES = 8 * 2 * 48;  // per key position
    static constexpr uint32_t GATHER_KEY_BYTES = 1024;
    uint8_t* m_pGather[2] = {nullptr, nullptr};
    // The table of the next block for direction nDirection when the vector
    // path can serve it (the key position then moves on and the used map ends
    // full, as with NextPermutation), else null and nothing moves.
    const uint8_t* NextGather(int nDirection);
    // Gathers one 32-byte block through a table of NextGather.
    static void GatherBlock(const uint8_t* pTable, const uint8_t* pIn, uint8_t* pOut);

    // The bit positions p(0) .. p(255) of a block that starts at key
    // position n (probing as the cipher does; the used map ends full).
    QGX_EXPORT void ComputePermutation(uint32_t n, uint8_t pPositions[BLOCK_BITS]);
    // The permutation of the next block, from the table or computed into the
    // scratch; the key position moves on by one and the used map ends full.
    const uint8_t* NextPermutation(uint8_t pScratch[BLOCK_BITS]) {
        const uint32_t n = uint32_t(m_nKeyPosition);
        m_nKeyPosition = n + 1 >= GetKeyLength() ? 0 : int32_t(n + 1);
        if (m_pPermutations != nullptr) {
            for (uint8_t& b : m_usedMap) {
                b = 0xFF;
            }
            return m_pPermutations + size_t(n) * BLOCK_BITS;
        }
        ComputePermutation(n, pScratch);
        return pScratch;
    }
    // Calls visit(j, p(j)) for j from 0 to 255 for the next block.
    template <class Visit>
    void Permute(Visit&& visit) {
        uint8_t scratch[BLOCK_BITS];
        const uint8_t* p = NextPermutation(scratch);
        for (uint32_t j = 0; j < BLOCK_BITS; ++j) {
            visit(j, uint32_t(p[j]));
        }
    }
};

extern "C" {

// The password that the bit-shuffle cipher uses for a null or empty password.
// A non-empty text replaces it. Without one (at start-up, or after a call
// with null or an empty text), the next use takes the environment variable
// QGX_BSHF_DEFAULT_PASSWORD when it is set and not empty, else the built-in
// one-character default. Data written under one default reads back only
// under the same default.
QGX_EXPORT void vslSetBSHFDefaultPassword(const char* pszPassword);

}  // extern "C"
