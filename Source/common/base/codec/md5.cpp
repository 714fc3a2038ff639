/*
 * Computes MD5 digests incrementally and formats them as hexadecimal text. Update feeds whole
 * 64-byte blocks to Compress and keeps any remainder in m_bufBlock; Finish pads that remainder and
 * compresses it, after which the four chaining words hold the digest for GetDigest to serialize.
 * The chaining words, block fill and length carry over between calls, so an object that has
 * finished one message needs Initialize before the next.
 */
#include "common/base/codec/md5.h"

#include <cstring>

#include "common/system/s_string.h"
#include "common/base/vsl_byte_order.h"

namespace MirelCL {

namespace {

// Needs n from 1 to 31, since n = 0 would shift a 32-bit value by 32, which is undefined. The
// steps below use 4 to 23.
inline uint32_t RotateLeft(uint32_t x, int n) {
    return (x << n) | (x >> (32 - n));
}

// Writes byte by byte, so the result doesn't depend on the host's byte order or on the alignment
// of p.
inline void StoreLE32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

}  // namespace

VSLRuntimeClass MD5Context::m_RuntimeClass = {"MirelCL::MD5Context", nullptr, nullptr};

void MD5Context::Initialize() {
    m_nA = 0x67452301;
    m_nB = 0xEFCDAB89;
    m_nC = 0x98BADCFE;
    m_nD = 0x10325476;
    // m_bufBlock needs no clearing: bytes past the fill are overwritten by Update or zeroed by
    // Finish before the block is compressed.
    m_nBlockFill = 0;
    m_nLength = 0;
}

void MD5Context::Update(const void* pBytes, uint32_t nCount) {
    const uint8_t* p = static_cast<const uint8_t*>(pBytes);
    m_nLength += nCount;
    uint32_t n = nCount;
    // A partial block must be completed first to keep the bytes in message order. With a fill of
    // 60 and 100 new bytes, 4 complete the block, 64 are compressed straight from the input and 32
    // are kept.
    if (m_nBlockFill != 0) {
        uint32_t nTake = 64 - m_nBlockFill;
        if (nTake > n) {
            nTake = n;
        }
        std::memcpy(m_bufBlock + m_nBlockFill, p, nTake);
        m_nBlockFill += nTake;
        p += nTake;
        n -= nTake;
        // The input ran out before the block was full, so it stays buffered for the next Update or
        // Finish.
        if (m_nBlockFill < 64) {
            return;
        }
        Compress(m_bufBlock);
        m_nBlockFill = 0;
    }
    while (n >= 64) {
        Compress(p);
        p += 64;
        n -= 64;
    }
    // Fewer than 64 bytes remain and the buffer is empty here, so they go to its start and the
    // fill stays below 64.
    if (n != 0) {
        std::memcpy(m_bufBlock, p, n);
        m_nBlockFill = n;
    }
}

void MD5Context::Finish() {
    // The length is counted in Update, and the padding below bypasses Update, so only message
    // bytes enter it. The product is kept modulo 2^64, as MD5 defines.
    uint64_t nBits = m_nLength * 8;
    m_bufBlock[m_nBlockFill++] = 0x80;
    // The bit length needs the last 8 bytes of a block. A fill of 55 becomes 56 with the 0x80
    // marker and still fits in one block; a fill of 56 becomes 57, so this block is zero-filled
    // and compressed and the length goes into a second one.
    if (m_nBlockFill > 56) {
        std::memset(m_bufBlock + m_nBlockFill, 0, 64 - m_nBlockFill);
        Compress(m_bufBlock);
        m_nBlockFill = 0;
    }
    std::memset(m_bufBlock + m_nBlockFill, 0, 56 - m_nBlockFill);
    StoreLE32(m_bufBlock + 56, uint32_t(nBits));
    StoreLE32(m_bufBlock + 60, uint32_t(nBits >> 32));
    Compress(m_bufBlock);
    m_nBlockFill = 0;
}

// The four rounds of RFC 1321 with their sine-derived constants and shifts.
#define QGX_MD5_STEP(f, a, b, c, d, x, t, s) \
    a += (x) + (t);                          \
    a += f(b, c, d);                         \
    a = RotateLeft(a, s) + b;
// Takes the bit of y where x is 1 and the bit of z where x is 0: z ^ (y ^ z) leaves y, and z ^ 0
// leaves z.
#define QGX_MD5_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
// G as the sum of two disjoint masks: the half that waits for x starts late.
#define QGX_MD5_G(x, y, z) (((y) & ~(z)) + ((x) & (z)))
#define QGX_MD5_H(x, y, z) ((x) ^ (y) ^ (z))
#define QGX_MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))

void MD5Context::Compress(const uint8_t* pBlock) {
    uint32_t x[16];
    for (int i = 0; i < 16; ++i) {
        x[i] = vslLoadLE32(pBlock + 4 * i);
    }
    // The steps work on copies because the old chaining values are added back at the end, which
    // links each block to those before it.
    uint32_t a = m_nA, b = m_nB, c = m_nC, d = m_nD;

    // The argument order rotates from step to step instead of the values moving between variables,
    // so each step updates one variable and four steps return to the starting order. The macro
    // supplies its own semicolons.
    QGX_MD5_STEP(QGX_MD5_F, a, b, c, d, x[0], 0xd76aa478, 7)
    QGX_MD5_STEP(QGX_MD5_F, d, a, b, c, x[1], 0xe8c7b756, 12)
    QGX_MD5_STEP(QGX_MD5_F, c, d, a, b, x[2], 0x242070db, 17)
    QGX_MD5_STEP(QGX_MD5_F, b, c, d, a, x[3], 0xc1bdceee, 22)
    QGX_MD5_STEP(QGX_MD5_F, a, b, c, d, x[4], 0xf57c0faf, 7)
    QGX_MD5_STEP(QGX_MD5_F, d, a, b, c, x[5], 0x4787c62a, 12)
    QGX_MD5_STEP(QGX_MD5_F, c, d, a, b, x[6], 0xa8304613, 17)
    QGX_MD5_STEP(QGX_MD5_F, b, c, d, a, x[7], 0xfd469501, 22)
    QGX_MD5_STEP(QGX_MD5_F, a, b, c, d, x[8], 0x698098d8, 7)
    QGX_MD5_STEP(QGX_MD5_F, d, a, b, c, x[9], 0x8b44f7af, 12)
    QGX_MD5_STEP(QGX_MD5_F, c, d, a, b, x[10], 0xffff5bb1, 17)
    QGX_MD5_STEP(QGX_MD5_F, b, c, d, a, x[11], 0x895cd7be, 22)
    QGX_MD5_STEP(QGX_MD5_F, a, b, c, d, x[12], 0x6b901122, 7)
    QGX_MD5_STEP(QGX_MD5_F, d, a, b, c, x[13], 0xfd987193, 12)
    QGX_MD5_STEP(QGX_MD5_F, c, d, a, b, x[14], 0xa679438e, 17)
    QGX_MD5_STEP(QGX_MD5_F, b, c, d, a, x[15], 0x49b40821, 22)

    QGX_MD5_STEP(QGX_MD5_G, a, b, c, d, x[1], 0xf61e2562, 5)
    QGX_MD5_STEP(QGX_MD5_G, d, a, b, c, x[6], 0xc040b340, 9)
    QGX_MD5_STEP(QGX_MD5_G, c, d, a, b, x[11], 0x265e5a51, 14)
    QGX_MD5_STEP(QGX_MD5_G, b, c, d, a, x[0], 0xe9b6c7aa, 20)
    QGX_MD5_STEP(QGX_MD5_G, a, b, c, d, x[5], 0xd62f105d, 5)
    QGX_MD5_STEP(QGX_MD5_G, d, a, b, c, x[10], 0x02441453, 9)
    QGX_MD5_STEP(QGX_MD5_G, c, d, a, b, x[15], 0xd8a1e681, 14)
    QGX_MD5_STEP(QGX_MD5_G, b, c, d, a, x[4], 0xe7d3fbc8, 20)
    QGX_MD5_STEP(QGX_MD5_G, a, b, c, d, x[9], 0x21e1cde6, 5)
    QGX_MD5_STEP(QGX_MD5_G, d, a, b, c, x[14], 0xc33707d6, 9)
    QGX_MD5_STEP(QGX_MD5_G, c, d, a, b, x[3], 0xf4d50d87, 14)
    QGX_MD5_STEP(QGX_MD5_G, b, c, d, a, x[8], 0x455a14ed, 20)
    QGX_MD5_STEP(QGX_MD5_G, a, b, c, d, x[13], 0xa9e3e905, 5)
    QGX_MD5_STEP(QGX_MD5_G, d, a, b, c, x[2], 0xfcefa3f8, 9)
    QGX_MD5_STEP(QGX_MD5_G, c, d, a, b, x[7], 0x676f02d9, 14)
    QGX_MD5_STEP(QGX_MD5_G, b, c, d, a, x[12], 0x8d2a4c8a, 20)

    QGX_MD5_STEP(QGX_MD5_H, a, b, c, d, x[5], 0xfffa3942, 4)
    QGX_MD5_STEP(QGX_MD5_H, d, a, b, c, x[8], 0x8771f681, 11)
    QGX_MD5_STEP(QGX_MD5_H, c, d, a, b, x[11], 0x6d9d6122, 16)
    QGX_MD5_STEP(QGX_MD5_H, b, c, d, a, x[14], 0xfde5380c, 23)
    QGX_MD5_STEP(QGX_MD5_H, a, b, c, d, x[1], 0xa4beea44, 4)
    QGX_MD5_STEP(QGX_MD5_H, d, a, b, c, x[4], 0x4bdecfa9, 11)
    QGX_MD5_STEP(QGX_MD5_H, c, d, a, b, x[7], 0xf6bb4b60, 16)
    QGX_MD5_STEP(QGX_MD5_H, b, c, d, a, x[10], 0xbebfbc70, 23)
    QGX_MD5_STEP(QGX_MD5_H, a, b, c, d, x[13], 0x289b7ec6, 4)
    QGX_MD5_STEP(QGX_MD5_H, d, a, b, c, x[0], 0xeaa127fa, 11)
    QGX_MD5_STEP(QGX_MD5_H, c, d, a, b, x[3], 0xd4ef3085, 16)
    QGX_MD5_STEP(QGX_MD5_H, b, c, d, a, x[6], 0x04881d05, 23)
    QGX_MD5_STEP(QGX_MD5_H, a, b, c, d, x[9], 0xd9d4d039, 4)
    QGX_MD5_STEP(QGX_MD5_H, d, a, b, c, x[12], 0xe6db99e5, 11)
    QGX_MD5_STEP(QGX_MD5_H, c, d, a, b, x[15], 0x1fa27cf8, 16)
    QGX_MD5_STEP(QGX_MD5_H, b, c, d, a, x[2], 0xc4ac5665, 23)

    QGX_MD5_STEP(QGX_MD5_I, a, b, c, d, x[0], 0xf4292244, 6)
    QGX_MD5_STEP(QGX_MD5_I, d, a, b, c, x[7], 0x432aff97, 10)
    QGX_MD5_STEP(QGX_MD5_I, c, d, a, b, x[14], 0xab9423a7, 15)
    QGX_MD5_STEP(QGX_MD5_I, b, c, d, a, x[5], 0xfc93a039, 21)
    QGX_MD5_STEP(QGX_MD5_I, a, b, c, d, x[12], 0x655b59c3, 6)
    QGX_MD5_STEP(QGX_MD5_I, d, a, b, c, x[3], 0x8f0ccc92, 10)
    QGX_MD5_STEP(QGX_MD5_I, c, d, a, b, x[10], 0xffeff47d, 15)
    QGX_MD5_STEP(QGX_MD5_I, b, c, d, a, x[1], 0x85845dd1, 21)
    QGX_MD5_STEP(QGX_MD5_I, a, b, c, d, x[8], 0x6fa87e4f, 6)
    QGX_MD5_STEP(QGX_MD5_I, d, a, b, c, x[15], 0xfe2ce6e0, 10)
    QGX_MD5_STEP(QGX_MD5_I, c, d, a, b, x[6], 0xa3014314, 15)
    QGX_MD5_STEP(QGX_MD5_I, b, c, d, a, x[13], 0x4e0811a1, 21)
    QGX_MD5_STEP(QGX_MD5_I, a, b, c, d, x[4], 0xf7537e82, 6)
    QGX_MD5_STEP(QGX_MD5_I, d, a, b, c, x[11], 0xbd3af235, 10)
    QGX_MD5_STEP(QGX_MD5_I, c, d, a, b, x[2], 0x2ad7d2bb, 15)
    QGX_MD5_STEP(QGX_MD5_I, b, c, d, a, x[9], 0xeb86d391, 21)

    m_nA += a;
    m_nB += b;
    m_nC += c;
    m_nD += d;
}

#undef QGX_MD5_STEP
#undef QGX_MD5_F
#undef QGX_MD5_G
#undef QGX_MD5_H
#undef QGX_MD5_I

void MD5Context::GetDigest(uint8_t digest[16]) const {
    StoreLE32(digest, m_nA);
    StoreLE32(digest + 4, m_nB);
    StoreLE32(digest + 8, m_nC);
    StoreLE32(digest + 12, m_nD);
}

void MD5Context::FormatDigestHex(const uint8_t digest[16], char16_t szHex[33]) {
    static const char kDigits[] = "0123456789ABCDEF";
    // Each byte yields two characters: 0xD4 gives 13 and 4, so "D4".
    for (int i = 0; i < 16; ++i) {
        szHex[2 * i] = char16_t(kDigits[digest[i] >> 4]);
        szHex[2 * i + 1] = char16_t(kDigits[digest[i] & 15]);
    }
    szHex[32] = 0;
}

const char16_t* MD5Context::GetDigestHex(const uint8_t digest[16], SSystem::SString& str) {
    char16_t* pBuffer = str.ReserveBuffer(32);
    // When no buffer is returned, formatting is skipped and the caller gets whatever text the
    // string reports. The length is set only after the digits are written.
    if (pBuffer != nullptr) {
        FormatDigestHex(digest, pBuffer);
        str.SetBufferLength(32);
    }
    return str.GetText();
}

}  // namespace MirelCL
