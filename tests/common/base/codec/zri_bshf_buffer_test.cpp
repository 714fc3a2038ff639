/*
 * Checks a password-keyed permutation of the bits in 32-byte blocks, from key stretching up to
 * decoding many blocks in one call. A typical test sets a password, fills the input block, encodes
 * or decodes, and reads the output block. The key position is state inside the buffer that moves
 * on with each block, so comparing two results means starting both from the same position. The
 * default password and the enabled processor features belong to the whole process, so tests that
 * change them put them back at the end.
 */
#include "common/base/codec/zri_bshf_buffer.h"

#include <gtest/gtest.h>

#include <bitset>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/kernels/vsl_processor.h"

namespace {

// The key is copied out before the local buffer is destroyed, so the result can be kept and
// compared. Null and empty passwords are passed on unchanged, which selects the default password.
std::vector<uint8_t> KeyOf(const char* pszPassword) {
    ZRIBshfBuffer buffer;
    EXPECT_TRUE(buffer.SetPassword(pszPassword));
    return std::vector<uint8_t>(buffer.GetKey(), buffer.GetKey() + buffer.GetKeyLength());
}

void FillRandom(uint8_t* p, size_t n, std::mt19937& rng) {
    for (size_t i = 0; i < n; ++i) {
        p[i] = uint8_t(rng());
    }
}

int CountBits(const uint8_t* p) {
    int n = 0;
    for (int i = 0; i < 32; ++i) {
        n += int(std::bitset<8>(p[i]).count());
    }
    return n;
}

// Restores the built-in default (or the environment's) after a test.
struct DefaultGuard {
    // A destructor runs on every way out of the test, so neither the variable nor a set password
    // leaks into later tests.
    ~DefaultGuard() {
        unsetenv("QGX_BSHF_DEFAULT_PASSWORD");
        vslSetBSHFDefaultPassword(nullptr);
    }
};

}  // namespace

TEST(ZRIBshfBuffer, ClassRecord) {
    ZRIBshfBuffer buffer;
    EXPECT_STREQ(buffer.GetClassName(), "ZRIBshfBuffer");
    EXPECT_TRUE(buffer.IsKindOf(&VSLObject::m_RuntimeClass));
}

TEST(ZRIBshfBuffer, ShortPasswordsAreStretchedToThirtyTwoBytes) {
    // "abc", the padding byte, then each byte the one L places back plus the
    // one before it (L = 4).
    std::vector<uint8_t> key = KeyOf("abc");
    ASSERT_EQ(key.size(), 32u);
    EXPECT_EQ(key[0], 'a');
    EXPECT_EQ(key[1], 'b');
    EXPECT_EQ(key[2], 'c');
    const uint32_t L = 4;
    // The index i % L stays within the first four bytes, while key[i - 1] carries the running sum:
    // key[4] = key[0] + key[3], key[5] = key[1] + key[4], key[8] = key[0] + key[7]. The cast keeps
    // each sum modulo 256.
    for (uint32_t i = L; i < 32; ++i) {
        EXPECT_EQ(key[i], uint8_t(key[i % L] + key[i - 1])) << i;
    }
    // 31 bytes: only the padding byte, which is the same byte as above.
    std::string s31(31, 'x');
    std::vector<uint8_t> key31 = KeyOf(s31.c_str());
    ASSERT_EQ(key31.size(), 32u);
    EXPECT_EQ(std::string(key31.begin(), key31.begin() + 31), s31);
    // The padding byte sits at the index equal to the password length: 31 here, 3 for "abc".
    EXPECT_EQ(key31[31], key[3]);
    // 32 and 40 bytes are used as they are.
    for (size_t n : {32u, 40u}) {
        std::string s(n, 'k');
        s[n - 1] = 'z';
        std::vector<uint8_t> k = KeyOf(s.c_str());
        EXPECT_EQ(std::string(k.begin(), k.end()), s);
    }
}

TEST(ZRIBshfBuffer, KeyPositionAdvancesPerBlockAndWrapsAtTheKeyLength) {
    std::string s40(40, 'q');
    ZRIBshfBuffer buffer;
    ASSERT_TRUE(buffer.SetPassword(s40.c_str()));
    // 81 blocks are two full passes over the 40-byte key plus one: the position is 0 after blocks
    // 40 and 80, and 1 after block 81.
    for (int i = 1; i <= 81; ++i) {
        buffer.EncodeBSHFBlock();
        EXPECT_EQ(buffer.m_nKeyPosition, i % 40);
    }
}

TEST(ZRIBshfBuffer, EveryBlockIsAPermutationOfItsBits) {
    std::mt19937 rng(7);
    // The first three passwords give stretched 32-byte keys, the empty one through the default.
    // The last has 35 characters, so its position wraps at 35 instead of 32.
    for (const char* pw : {"", "a", "password", "0123456789abcdef0123456789abcdef!!!"}) {
        ZRIBshfBuffer buffer;
        ASSERT_TRUE(buffer.SetPassword(pw));
        for (uint32_t nBlock = 0; nBlock < 2 * buffer.GetKeyLength(); ++nBlock) {
            std::set<uint32_t> positions;
            int32_t nStart = buffer.m_nKeyPosition;
            buffer.Permute([&](uint32_t, uint32_t p) { positions.insert(p); });
            // The set drops repeats, so 256 entries mean that no two of the block's 256 bits were
            // sent to the same position.
            EXPECT_EQ(positions.size(), 256u) << pw << " block " << nBlock;
            for (uint8_t b : buffer.m_usedMap) {
                EXPECT_EQ(b, 0xFF);
            }
            // Encoding restarts where Permute started, so the bit count below tests the same
            // permutation whose positions were just collected.
            buffer.m_nKeyPosition = nStart;
            FillRandom(buffer.m_inputBlock, 32, rng);
            buffer.EncodeBSHFBlock();
            EXPECT_EQ(CountBits(buffer.m_outputBlock), CountBits(buffer.m_inputBlock));
        }
    }
}

TEST(ZRIBshfBuffer, DecryptionInvertsEncryptionAtTheSameKeyPositionOnly) {
    std::mt19937 rng(11);
    ZRIBshfBuffer enc, dec;
    ASSERT_TRUE(enc.SetPassword("secret words"));
    ASSERT_TRUE(dec.SetPassword("secret words"));
    uint8_t plain[32];
    for (uint32_t n = 0; n < enc.GetKeyLength(); ++n) {
        FillRandom(plain, 32, rng);
        std::memcpy(enc.m_inputBlock, plain, 32);
        enc.m_nKeyPosition = int32_t(n);
        enc.EncodeBSHFBlock();
        std::memcpy(dec.m_inputBlock, enc.m_outputBlock, 32);
        dec.m_nKeyPosition = int32_t(n);
        dec.DecodeBSHFBlock();
        EXPECT_EQ(std::memcmp(dec.m_outputBlock, plain, 32), 0) << n;
        // The neighbouring position must not recover the plaintext. The modulo takes the last
        // position, 31, back to 0, and the input block still holds the ciphertext loaded above.
        dec.m_nKeyPosition = int32_t((n + 1) % dec.GetKeyLength());
        dec.DecodeBSHFBlock();
        EXPECT_NE(std::memcmp(dec.m_outputBlock, plain, 32), 0) << n;
    }
}

TEST(ZRIBshfBuffer, EmptyPasswordsUseTheDefaultPassword) {
    DefaultGuard guard;
    vslSetBSHFDefaultPassword(nullptr);
    std::vector<uint8_t> builtIn = KeyOf(nullptr);
    EXPECT_EQ(KeyOf(""), builtIn);
    // The built-in default is one character.
    EXPECT_EQ(KeyOf(std::string(1, char(builtIn[0])).c_str()), builtIn);

    vslSetBSHFDefaultPassword("replacement");
    EXPECT_EQ(KeyOf(""), KeyOf("replacement"));
    EXPECT_NE(KeyOf(""), builtIn);

    // From here the order of precedence is tested: a set password, then the environment variable,
    // then the built-in default.
    setenv("QGX_BSHF_DEFAULT_PASSWORD", "from the environment", 1);
    EXPECT_EQ(KeyOf(""), KeyOf("replacement"));  // a set password wins
    vslSetBSHFDefaultPassword(nullptr);
    EXPECT_EQ(KeyOf(""), KeyOf("from the environment"));
    unsetenv("QGX_BSHF_DEFAULT_PASSWORD");
    // An empty string counts as no password set, just like null. The variable is removed first,
    // since it would otherwise take precedence over the built-in default.
    vslSetBSHFDefaultPassword("");
    EXPECT_EQ(KeyOf(nullptr), builtIn);
}

// Whole blocks decrypted straight from input to output give what block by
// block gives, on the byte-gather path and the plain one, at odd addresses;
// the key position and the two blocks end alike.
TEST(ZRIBshfBuffer, DecodingWholeBlocksMatchesBlockByBlock) {
    const uint32_t nSaved = vslEnabledProcessorType;
    std::mt19937 rng(5);
    // The spare byte lets the nine blocks start at offset 1, off the vector's own alignment.
    std::vector<uint8_t> input(32 * 9 + 1);
    FillRandom(input.data(), input.size(), rng);
    for (bool bGather : {true, false}) {
        vslDetectProcessorType(0);
        if (!bGather) {
            // Clearing the SSE2 bit after detection is what selects the plain path for the second
            // round.
            vslEnabledProcessorType &= ~uint32_t{VSL_PROCESSOR_SSE2};
        }
        for (uint32_t nBlocks : {1u, 2u, 3u, 9u}) {
            ZRIBshfBuffer one;
            ZRIBshfBuffer many;
            ASSERT_TRUE(one.SetPassword("blocks"));
            ASSERT_TRUE(many.SetPassword("blocks"));
            std::vector<uint8_t> expected(32 * nBlocks);
            for (uint32_t b = 0; b < nBlocks; ++b) {
                std::memcpy(one.m_inputBlock, input.data() + 1 + 32 * b, 32);
                one.DecodeBSHFBlock();
                std::memcpy(expected.data() + 32 * b, one.m_outputBlock, 32);
            }
            std::vector<uint8_t> actual(32 * nBlocks + 1);
            many.DecodeBSHFBlocks(input.data() + 1, actual.data() + 1, nBlocks);
            EXPECT_EQ(std::vector<uint8_t>(actual.begin() + 1, actual.end()), expected)
                << nBlocks << (bGather ? " gather" : " plain");
            // Equal end states let a caller switch between single-block and multi-block decoding
            // on one buffer.
            EXPECT_EQ(many.m_nKeyPosition, one.m_nKeyPosition);
            EXPECT_EQ(std::memcmp(many.m_inputBlock, one.m_inputBlock, 32), 0);
            EXPECT_EQ(std::memcmp(many.m_outputBlock, one.m_outputBlock, 32), 0);
        }
    }
    vslEnabledProcessorType = nSaved;
}
