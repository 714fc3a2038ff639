/*
 * Turns a password into a 32-byte key and a checksum, and uses them to encrypt an output stream or
 * decrypt an input stream in blocks of eight words. The password has to be set first: the
 * encryptor then draws a multiplier and gets a word to store, from which the decryptor recovers
 * the matching multiplier. Both streams inherit the key, the multiplier and the part-filled block
 * from one context class and add a large buffer of their own. Writing has to end with a flush,
 * because the last block and the pending bytes are held back until then.
 */
#include "common/base/codec/mgl_simple_crypt32.h"

#include <cstring>
#include <string>

#include "common/base/codec/crc32.h"
#include "common/base/codec/mcl_randomizer.h"
#include "common/base/text/vsl_charset.h"

namespace Orvix {

namespace {

// The factor of the second key pass starts here and, each time the password
// has been read to its end, becomes factor * kFactorMultiplier + kFactorAddend
// (modulo 256).
constexpr uint8_t kStartFactor = 0x6D;
constexpr uint8_t kFactorMultiplier = 0x1D;
constexpr uint8_t kFactorAddend = 0x35;

// Assembled byte by byte, so the result is little-endian on every host and p needs no alignment.
inline uint32_t LoadWord(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

inline void StoreWord(uint8_t* p, uint32_t w) {
    p[0] = uint8_t(w);
    p[1] = uint8_t(w >> 8);
    p[2] = uint8_t(w >> 16);
    p[3] = uint8_t(w >> 24);
}

}  // namespace

// Each step keeps r0 = x0 * a + y0 * 2^32, and the same for r1, so x0 and y0 fit the divisor when
// r1 reaches 0. For a = 3 the remainders run 3, 2^32, 3, 1, 0 and x0 ends as -1431655765, whose
// low 32 bits are 0xAAAAAAAB; 3 * 0xAAAAAAAB is 0x200000001, which is 1 modulo 2^32.
uint64_t ExtendedEuclid64(uint64_t a, int64_t* pX, int64_t* pY) {
    uint64_t r0 = a, r1 = uint64_t(1) << 32;
    int64_t x0 = 1, x1 = 0;
    int64_t y0 = 0, y1 = 1;
    while (r1 != 0) {
        uint64_t q = r0 / r1;
        uint64_t r = r0 - q * r1;
        r0 = r1;
        r1 = r;
        int64_t x = x0 - int64_t(q) * x1;
        x0 = x1;
        x1 = x;
        int64_t y = y0 - int64_t(q) * y1;
        y0 = y1;
        y1 = y;
    }
    *pX = x0;
    *pY = y0;
    return r0;
}

// ---------------------------------------------------------------- context

VSLRuntimeClass MGLSimpleCrypt32Context::m_RuntimeClass = {"Orvix::MGLSimpleCrypt32Context",
                                                           nullptr, nullptr};

MGLSimpleCrypt32Context::MGLSimpleCrypt32Context()
    : m_nPasswordChecksum(0), m_nMultiplier(1), m_nBlockFill(0) {
    std::memset(m_block, 0, sizeof(m_block));
    std::memset(m_key, 0, sizeof(m_key));
}

// Leaves m_nMultiplier alone, but MakeRandomMultiplier and SetDecryptKey both use the checksum
// computed here, so this call comes before either. An empty password gives an all-zero key.
void MGLSimpleCrypt32Context::SetPassword(const char16_t* pwszPassword) {
    std::string strUtf8;
    if (pwszPassword != nullptr) {
        int nBytes = vslUnicodeToUTF8(pwszPassword, -1, nullptr, 0);
        if (nBytes > 0) {
            strUtf8.resize(size_t(nBytes));
            vslUnicodeToUTF8(pwszPassword, -1, strUtf8.data(), nBytes);
            strUtf8.resize(size_t(nBytes - 1));  // without the terminator
        }
    }
    const uint8_t* b = reinterpret_cast<const uint8_t*>(strUtf8.data());
    const uint32_t n = uint32_t(strUtf8.size());

    MirelCL::CRC32Context crc;
    crc.m_nRegister = 0xFFFFFFFF;
    crc.Update(b, n);
    m_nPasswordChecksum = crc.GetCRC();

    std::memset(m_key, 0, sizeof(m_key));
    // First pass: the inverted password bytes are folded into the key, so byte 32 of a long
    // password lands on key byte 0 again.
    for (uint32_t i = 0; i < n; ++i) {
        m_key[i % BLOCK_BYTES] ^= uint8_t(~b[i]);
    }
    if (n != 0) {
        uint8_t nFactor = kStartFactor;
        uint32_t k = 0;
        // Second pass: starts where the password ended modulo 32 and runs to the end of the key.
        // With 5 characters it fills bytes 5 to 31; with 40 it alters bytes 8 to 31 once more;
        // with 32 it alters all of them.
        for (uint32_t j = n % BLOCK_BYTES; j < BLOCK_BYTES; ++j) {
            m_key[j] ^= uint8_t(nFactor * uint8_t(~b[k]));
            if (++k == n) {
                k = 0;
                // The first change gives 0x6D * 0x1D + 0x35 = 3214, which is 0x8E modulo 256.
                nFactor = uint8_t(nFactor * kFactorMultiplier + kFactorAddend);
            }
        }
    }
    m_nBlockFill = 0;
}

// The encryptor keeps the inverse and the stored word carries a itself, masked with the password
// checksum; SetDecryptKey removes the mask. With a = 3 the word 2 is encrypted as 2 * 0xAAAAAAAB =
// 0x55555556, and multiplying that by 3 gives 2 again.
uint32_t MGLSimpleCrypt32Context::MakeRandomMultiplier() {
    MirelCL::MCLRandomizer random;
    random.Randomize();
    // The lowest bit is forced on because only odd numbers have an inverse modulo 2^32.
    uint32_t a = MirelCL::MCLRandomizer::Step(random.m_nState) | 1u;
    uint32_t nInverse;
    for (;;) {
        int64_t x, y;
        ExtendedEuclid64(a, &x, &y);
        nInverse = uint32_t(x);
        if (nInverse != 0 && a * nInverse == 1) {
            break;
        }
        a += 2;
    }
    m_nMultiplier = nInverse;
    return a ^ m_nPasswordChecksum;
}

// The fill is rounded up to whole words: 5 bytes give 2 words and a result of 8. The bytes after
// the fill in the last word are encrypted too, so the caller has to zero them first, as Flush
// does.
uint32_t MGLSimpleCrypt32Context::EncryptBlock() {
    uint32_t nWords = (m_nBlockFill + 3) / 4;
    for (uint32_t i = 0; i < nWords; ++i) {
        uint32_t w = LoadWord(m_block + 4 * i) ^ LoadWord(m_key + 4 * i);
        StoreWord(m_block + 4 * i, w * m_nMultiplier);
    }
    m_nBlockFill = 0;
    return nWords * 4;
}

void MGLSimpleCrypt32Context::DecryptWords(uint32_t nWords) {
    for (uint32_t i = 0; i < nWords; ++i) {
        // Encryption applies the key and then multiplies, so the multiplication has to be undone
        // first.
        uint32_t w = LoadWord(m_block + 4 * i) * m_nMultiplier;
        StoreWord(m_block + 4 * i, w ^ LoadWord(m_key + 4 * i));
    }
}

// Works past m_block and starts at key word 0, so it fits only where a block begins.
void MGLSimpleCrypt32Context::EncryptWords(const uint8_t* pIn, uint8_t* pOut, uint32_t nWords) {
    // nWords is a whole number of blocks: key word i % 8 for word i.
    uint32_t key[BLOCK_WORDS];
    for (uint32_t k = 0; k < BLOCK_WORDS; ++k) {
        key[k] = LoadWord(m_key + 4 * k);
    }
    const uint32_t nMultiplier = m_nMultiplier;
    for (uint32_t i = 0; i < nWords; ++i) {
        StoreWord(pOut + 4 * i, (LoadWord(pIn + 4 * i) ^ key[i % BLOCK_WORDS]) * nMultiplier);
    }
}

void MGLSimpleCrypt32Context::DecryptWordsAt(uint8_t* pBytes, uint32_t nWords) {
    // nWords is a whole number of blocks, decrypted in place.
    uint32_t key[BLOCK_WORDS];
    for (uint32_t k = 0; k < BLOCK_WORDS; ++k) {
        key[k] = LoadWord(m_key + 4 * k);
    }
    const uint32_t nMultiplier = m_nMultiplier;
    for (uint32_t i = 0; i < nWords; ++i) {
        StoreWord(pBytes + 4 * i, (LoadWord(pBytes + 4 * i) * nMultiplier) ^ key[i % BLOCK_WORDS]);
    }
}

// ---------------------------------------------------------------- encryptor

VSL_IMPLEMENT_DYNAMIC(MGLEncrypt32OutputStream, "Orvix::MGLEncrypt32OutputStream",
                      SSystem::SOutputStream, MGLSimpleCrypt32Context)

MGLEncrypt32OutputStream::MGLEncrypt32OutputStream(SSystem::SOutputStream* pTarget)
    : m_pTarget(pTarget), m_bFailed(0) {}

bool MGLEncrypt32OutputStream::WritePending() {
    if (m_nPendingFill == 0) {
        return true;
    }
    const uint32_t nFill = m_nPendingFill;
    // Emptied before the write, so a refused buffer is dropped and not sent a second time.
    m_nPendingFill = 0;
    if (m_pTarget->Write(m_pending, nFill) < nFill) {
        m_bFailed = 1;
    }
    return m_bFailed == 0;
}

uint32_t MGLEncrypt32OutputStream::Write(const void* pBytes, uint32_t nCount) {
    if (m_pTarget == nullptr || nCount == 0 || m_bFailed != 0) {
        return 0;
    }
    const uint8_t* p = static_cast<const uint8_t*>(pBytes);
    uint32_t nDone = 0;     // bytes of this call taken
    // Stays at the last point where the target accepted a buffer; it is the result when a later
    // buffer is refused.
    uint32_t nCounted = 0;  // of those, the ones before the pending buffer
    while (nDone < nCount) {
        // Whole blocks can skip m_block only while it is empty, otherwise bytes would overtake
        // those waiting there. With 10 bytes waiting and 100 written, 22 complete the block, 64 go
        // straight through and 14 stay behind.
        if (m_nBlockFill == 0 && nCount - nDone >= BLOCK_BYTES) {
            // Whole blocks straight from the caller into the pending buffer.
            uint32_t n = (nCount - nDone) & ~(BLOCK_BYTES - 1);
            if (n > WRITE_BYTES - m_nPendingFill) {
                n = WRITE_BYTES - m_nPendingFill;
            }
            EncryptWords(p + nDone, m_pending + m_nPendingFill, n / 4);
            m_nPendingFill += n;
            nDone += n;
        } else {
            uint32_t n = BLOCK_BYTES - m_nBlockFill;
            if (n > nCount - nDone) {
                n = nCount - nDone;
            }
            std::memcpy(m_block + m_nBlockFill, p + nDone, n);
            m_nBlockFill += n;
            nDone += n;
            if (m_nBlockFill == BLOCK_BYTES) {
                uint32_t nBytes = EncryptBlock();
                // Always fits: the pending fill grows by 32 or a multiple of it, and a full buffer
                // is emptied at the end of the same round.
                std::memcpy(m_pending + m_nPendingFill, m_block, nBytes);
                m_nPendingFill += nBytes;
            }
        }
        if (m_nPendingFill == WRITE_BYTES) {
            if (!WritePending()) {
                return nCounted;
            }
            nCounted = nDone;
        }
    }
    return nDone;
}

// Belongs at the end of the stream. A part-filled block is written as whole words only, and a
// later write would start at key word 0 again while the decryptor goes on counting within the
// block.
int MGLEncrypt32OutputStream::Flush() {
    if (m_nBlockFill != 0) {
        std::memset(m_block + m_nBlockFill, 0, BLOCK_BYTES - m_nBlockFill);
        uint32_t nBytes = EncryptBlock();
        if (m_pTarget != nullptr && m_bFailed == 0) {
            std::memcpy(m_pending + m_nPendingFill, m_block, nBytes);
            m_nPendingFill += nBytes;
        }
    }
    if (m_pTarget != nullptr && m_bFailed == 0) {
        WritePending();
    }
    m_nPendingFill = 0;
    return m_bFailed != 0 ? 1 : 0;
}

// ---------------------------------------------------------------- decryptor

VSL_IMPLEMENT_DYNAMIC(MGLDecrypt32InputStream, "Orvix::MGLDecrypt32InputStream",
                      SSystem::SInputStream, MGLSimpleCrypt32Context)

MGLDecrypt32InputStream::MGLDecrypt32InputStream(SSystem::SInputStream* pSource)
    : m_pSource(pSource), m_nOutputFill(0), m_nOutputPosition(0), m_bEnd(0) {}

uint32_t MGLDecrypt32InputStream::Read(void* pBuffer, uint32_t nCount) {
    uint8_t* pOut = static_cast<uint8_t*>(pBuffer);
    uint32_t nDone = 0;
    while (nDone < nCount) {
        if (m_nOutputPosition < m_nOutputFill) {
            uint32_t n = m_nOutputFill - m_nOutputPosition;
            if (n > nCount - nDone) {
                n = nCount - nDone;
            }
            std::memcpy(pOut + nDone, m_output + m_nOutputPosition, n);
            m_nOutputPosition += n;
            nDone += n;
            continue;
        }
        if (m_pSource == nullptr || m_bEnd != 0) {
            break;
        }
        // The bytes of a block begun by the last read come first; then one
        // read of the source. Whole blocks are decrypted where they lie, the
        // bytes of a block left unfinished wait in the block.
        uint32_t nCarry = m_nBlockFill;
        // At most 31 bytes are carried, so they and a full read fit in the 32 bytes that m_output
        // has beyond READ_BYTES.
        std::memcpy(m_output, m_block, nCarry);
        m_nBlockFill = 0;
        uint32_t nRead = m_pSource->Read(m_output + nCarry, READ_BYTES);
        if (nRead > READ_BYTES) {
            nRead = READ_BYTES;
        }
        // Only an empty read marks the end; a short one just leads to another read.
        if (nRead == 0) {
            m_bEnd = 1;
        }
        uint32_t nHave = nCarry + nRead;
        // With 10 bytes carried and 100 read, 96 are decrypted now and 14 wait for the next round.
        uint32_t nWhole = nHave & ~(BLOCK_BYTES - 1);
        DecryptWordsAt(m_output, nWhole / 4);
        m_nOutputFill = nWhole;
        m_nOutputPosition = 0;
        if (nHave != nWhole) {
            m_nBlockFill = nHave - nWhole;
            std::memcpy(m_block, m_output + nWhole, m_nBlockFill);
        }
        // Here nothing was read, so the output is empty and the carried bytes are all that is
        // left. Five of them give two words, 8 bytes.
        if (m_bEnd != 0 && m_nBlockFill != 0) {
            std::memset(m_block + m_nBlockFill, 0, BLOCK_BYTES - m_nBlockFill);
            uint32_t nWords = (m_nBlockFill + 3) / 4;
            DecryptWords(nWords);
            std::memcpy(m_output + m_nOutputFill, m_block, nWords * 4);
            m_nOutputFill += nWords * 4;
            m_nBlockFill = 0;
        }
    }
    return nDone;
}

}  // namespace Orvix
