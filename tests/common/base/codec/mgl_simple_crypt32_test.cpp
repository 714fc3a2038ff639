/*
 * Checks a password-keyed stream cipher by encrypting into memory, decrypting again and comparing
 * the bytes. Data passes through a buffering output stream to a target, and the matching input
 * stream pulls it back from a source. The two sides share the password and one 32-bit word, which
 * the encryptor returns when it draws its multiplier and the decryptor must be given before it
 * reads. Other tests look into the key, the checksum and the modular inverse behind that word, and
 * the last one covers the random number generator.
 */
#include "common/base/codec/mgl_simple_crypt32.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/base/codec/codec_test_support.h"
#include "common/base/codec/mcl_randomizer.h"

using codec_test::Bytes;
using codec_test::MemoryInput;
using codec_test::MemoryOutput;
using Orvix::MGLDecrypt32InputStream;
using Orvix::MGLEncrypt32OutputStream;
using Orvix::MGLSimpleCrypt32Context;

namespace {

// The word is not part of the coded bytes, so it has to be carried beside them for decryption to
// succeed.
struct Encrypted {
    Bytes data;
    uint32_t nStoredWord;
};

// The password goes in before the multiplier is drawn, because the returned word is masked with
// the password checksum.
Encrypted Encrypt(const Bytes& plain, const char16_t* pwszPassword, uint32_t nPiece = 100) {
    MemoryOutput out;
    MGLEncrypt32OutputStream enc(&out);
    enc.SetPassword(pwszPassword);
    uint32_t nWord = enc.MakeRandomMultiplier();
    for (size_t i = 0; i < plain.size(); i += nPiece) {
        // The last piece may be short: 250 bytes in pieces of 100 go in as 100, 100 and 50.
        uint32_t n = uint32_t(std::min<size_t>(nPiece, plain.size() - i));
        EXPECT_EQ(enc.Write(plain.data() + i, n), n);
    }
    // Small inputs sit in the stream's buffer until this call, so the target's bytes are complete
    // only after it.
    EXPECT_EQ(enc.Flush(), 0);
    return {out.m_data, nWord};
}

// The result keeps the zero padding of the last word, so it can be up to three bytes longer than
// the plain data. Callers that compare must cut it back.
Bytes Decrypt(const Bytes& coded, const char16_t* pwszPassword, uint32_t nWord, uint32_t nChunk = 0,
              uint32_t nPiece = 1000) {
    MemoryInput in(coded, nChunk);
    MGLDecrypt32InputStream dec(&in);
    dec.SetPassword(pwszPassword);
    dec.SetDecryptKey(nWord);
    Bytes out;
    Bytes piece(nPiece);
    for (;;) {
        uint32_t n = dec.Read(piece.data(), nPiece);
        out.insert(out.end(), piece.begin(), piece.begin() + n);
        // A short read marks the end. When the length is a multiple of nPiece, as with 544 bytes
        // read in pieces of 544, a further read returning 0 ends the loop.
        if (n < nPiece) {
            break;
        }
    }
    return out;
}

uint32_t Crc(const std::string& s) {
    return uint32_t(crc32(0, reinterpret_cast<const Bytef*>(s.data()), uInt(s.size())));
}

}  // namespace

TEST(MGLSimpleCrypt32, ClassRecordsAndCasts) {
    MGLEncrypt32OutputStream enc;
    MGLDecrypt32InputStream dec;
    EXPECT_STREQ(enc.GetClassName(), "Orvix::MGLEncrypt32OutputStream");
    EXPECT_STREQ(dec.GetClassName(), "Orvix::MGLDecrypt32InputStream");
    EXPECT_STREQ(MGLSimpleCrypt32Context::m_RuntimeClass.m_pszClassName,
                 "Orvix::MGLSimpleCrypt32Context");
    // Both pointers enter through the stream base, so the runtime check has to find the cipher
    // context among the object's other bases.
    for (VSLObject* p : {static_cast<VSLObject*>(static_cast<SSystem::SOutputStream*>(&enc)),
                         static_cast<VSLObject*>(static_cast<SSystem::SInputStream*>(&dec))}) {
        EXPECT_TRUE(p->IsKindOf(&MGLSimpleCrypt32Context::m_RuntimeClass));
        EXPECT_TRUE(p->IsKindOf(&VSLObject::m_RuntimeClass));
    }
    EXPECT_TRUE(enc.IsKindOf(&SSystem::SOutputStream::m_RuntimeClass));
    EXPECT_FALSE(enc.IsKindOf(&SSystem::SInputStream::m_RuntimeClass));
    // The cast crosses from one base to another, and the address must equal the one the compiler
    // computes. Returning the incoming pointer unadjusted would not do if the bases lie at
    // different offsets.
    EXPECT_EQ(vslDynamicCast<MGLSimpleCrypt32Context>(static_cast<SSystem::SOutputStream*>(&enc)),
              static_cast<MGLSimpleCrypt32Context*>(&enc));
    EXPECT_EQ(vslDynamicCast<MGLSimpleCrypt32Context>(static_cast<SSystem::SInputStream*>(&dec)),
              static_cast<MGLSimpleCrypt32Context*>(&dec));
}

TEST(MGLSimpleCrypt32, CiphertextIsWholeBlocksThenWholeWords) {
    // Each pair is the plain size and the coded size, which is rounded up to a multiple of 4: 5
    // gives 8 and 33 gives 36.
    const size_t kSizes[][2] = {{0, 0},   {1, 4},   {4, 4},   {5, 8},
                                {31, 32}, {32, 32}, {33, 36}, {100, 100}};
    for (const auto& c : kSizes) {
        Encrypted e = Encrypt(codec_test::RandomBytes(c[0], 1), u"pw");
        EXPECT_EQ(e.data.size(), c[1]) << c[0];
    }
    // 33 bytes come back as 36: the data and three zeros.
    Bytes plain = codec_test::RandomBytes(33, 2);
    Encrypted e = Encrypt(plain, u"pw");
    Bytes back = Decrypt(e.data, u"pw", e.nStoredWord);
    ASSERT_EQ(back.size(), 36u);
    EXPECT_EQ(Bytes(back.begin(), back.begin() + 33), plain);
    EXPECT_EQ(Bytes(back.begin() + 33, back.end()), Bytes(3, 0));
}

TEST(MGLSimpleCrypt32, RoundTripsInAnyPieces) {
    struct Case {
        size_t nSize;
        uint32_t nWritePiece, nChunk, nReadPiece;
    };
    // Odd sizes such as 7, 13, 17 and 333 make the pieces straddle words and blocks, so leftovers
    // must be carried between calls.
    const Case cases[] = {{1000, 1, 0, 1},     {100000, 4096, 0, 65536}, {70001, 333, 7, 511},
                          {5000, 5000, 1, 13}, {544, 17, 512, 544},      {100, 7, 3, 100}};
    for (const Case& c : cases) {
        Bytes plain = codec_test::RepetitiveBytes(c.nSize, uint32_t(c.nSize));
        Encrypted e = Encrypt(plain, u"パスワード", c.nWritePiece);
        Bytes back = Decrypt(e.data, u"パスワード", e.nStoredWord, c.nChunk, c.nReadPiece);
        // The padding is still there at this point: 70001 bytes come back as 70004.
        ASSERT_EQ(back.size(), e.data.size());
        back.resize(c.nSize);
        EXPECT_EQ(back, plain) << c.nSize;
    }
}

TEST(MGLSimpleCrypt32, WrongPasswordsAndWordsGiveOtherBytes) {
    Bytes plain = codec_test::RealText();
    // 4096 is a whole number of words, so no padding is added and the comparisons below turn on
    // content, not length.
    plain.resize(4096);
    Encrypted e = Encrypt(plain, u"right");
    EXPECT_NE(Decrypt(e.data, u"wrong", e.nStoredWord), plain);
    // Flipping bit 1 leaves the lowest bit alone, so the decryptor still gets an odd multiplier,
    // only the wrong one.
    EXPECT_NE(Decrypt(e.data, u"right", e.nStoredWord ^ 2), plain);
    EXPECT_EQ(Decrypt(e.data, u"right", e.nStoredWord), plain);
    // Two streams of the same data get different multipliers.
    Encrypted f = Encrypt(plain, u"right");
    EXPECT_NE(e.nStoredWord, f.nStoredWord);
    EXPECT_NE(e.data, f.data);
}

TEST(MGLSimpleCrypt32, PasswordChecksumIsTheCrcOfTheUtf8Bytes) {
    MGLSimpleCrypt32Context ctx;
    ctx.SetPassword(u"Grüße, 世界");
    // The literal is split after \x9f because a hex escape takes in every hex digit that follows,
    // and the "e" would become part of it.
    EXPECT_EQ(ctx.m_nPasswordChecksum, Crc("Grü\xc3\x9f"
                                           "e, 世界"));
    // The context still holds the previous password, so this covers replacing a key as well as
    // setting one.
    ctx.SetPassword(nullptr);
    EXPECT_EQ(ctx.m_nPasswordChecksum, 0u);
    EXPECT_EQ(Bytes(ctx.m_key, ctx.m_key + 32), Bytes(32, 0));
    ctx.SetPassword(u"");
    EXPECT_EQ(ctx.m_nPasswordChecksum, 0u);
    EXPECT_EQ(Bytes(ctx.m_key, ctx.m_key + 32), Bytes(32, 0));
}

TEST(MGLSimpleCrypt32, KeyMixesThePasswordTwice) {
    // The first pass puts each complemented byte at its place modulo 32; the
    // second mixes the places from n mod 32 to the end once more.
    for (size_t n : {1u, 5u, 31u, 32u, 33u, 64u, 70u}) {
        std::u16string pw;
        std::string bytes;
        for (size_t i = 0; i < n; ++i) {
            // Plain ASCII letters take one byte each in UTF-8, so character i is also byte i of
            // the key input.
            pw += char16_t('A' + i % 26);
            bytes += char('A' + i % 26);
        }
        uint8_t first[32] = {};
        for (size_t i = 0; i < n; ++i) {
            // With n = 33, bytes 0 and 32 both land on place 0: 'A' gives 0xBE, 'G' gives 0xB8,
            // and together they leave 0x06.
            first[i % 32] ^= uint8_t(~bytes[i]);
        }
        MGLSimpleCrypt32Context ctx;
        ctx.SetPassword(pw.c_str());
        for (size_t j = 0; j < 32; ++j) {
            // Places below n mod 32 keep their first-pass value. For 32 and 64 there are none, and
            // the whole key falls to the count below.
            if (j < n % 32) {
                EXPECT_EQ(ctx.m_key[j], first[j]) << n << " " << j;
            }
        }
        size_t nDiffer = 0;
        for (size_t j = n % 32; j < 32; ++j) {
            nDiffer += ctx.m_key[j] != first[j];
        }
        // A mixed byte may match its old value by chance, so only more than half must differ. For
        // n = 5 that is at least 14 of 27 places.
        EXPECT_GT(nDiffer, (32 - n % 32) / 2) << n;
    }
}

TEST(MGLSimpleCrypt32, MultiplierPairsAreInverse) {
    for (int i = 0; i < 200; ++i) {
        MGLSimpleCrypt32Context enc, dec;
        enc.SetPassword(u"pair");
        dec.SetPassword(u"pair");
        uint32_t nWord = enc.MakeRandomMultiplier();
        dec.SetDecryptKey(nWord);
        // The product wraps modulo 2^32. For example, 3 and 0xAAAAAAAB multiply to 0x200000001,
        // which leaves 1.
        EXPECT_EQ(enc.m_nMultiplier * dec.m_nMultiplier, 1u);
        EXPECT_EQ(nWord ^ enc.m_nPasswordChecksum, dec.m_nMultiplier);
        // Only odd numbers have an inverse modulo 2^32, so an even multiplier could not be undone.
        EXPECT_EQ(dec.m_nMultiplier & 1, 1u);
    }
}

TEST(MGLSimpleCrypt32, ExtendedEuclid) {
    std::mt19937 rng(3);
    for (int i = 0; i < 10000; ++i) {
        uint64_t a = rng();
        int64_t x, y;
        uint64_t g = Orvix::ExtendedEuclid64(a, &x, &y);
        // x * a + y * 2^32 = g, in exact arithmetic.
        __int128 lhs = (__int128)x * (__int128)a + (__int128)y * ((__int128)1 << 32);
        EXPECT_EQ(lhs, (__int128)g);
        // The only prime factor of 2^32 is 2, so the divisor is the lowest set bit of a: 12 gives
        // 4. Zero has no set bit and gives 2^32 itself.
        uint64_t nExpected = a == 0 ? (uint64_t(1) << 32) : (a & (0 - a));
        EXPECT_EQ(g, nExpected);
        if ((a & 1) != 0) {
            // Modulo 2^32 the y term vanishes, so for odd a the low half of x is the inverse, even
            // when x is negative.
            EXPECT_EQ(uint32_t(a) * uint32_t(x), 1u);
        }
    }
}

TEST(MGLSimpleCrypt32, AnUnkeyedDecryptorOnlyRemovesTheKey) {
    // Without SetDecryptKey the multiplier is 1.
    MemoryInput in(Bytes(8, 0));
    MGLDecrypt32InputStream dec(&in);
    dec.SetPassword(u"k");
    Bytes out(8);
    ASSERT_EQ(dec.Read(out.data(), 8), 8u);
    // Zero input shows the key directly: the eight bytes read are the first eight of m_key.
    EXPECT_EQ(Bytes(dec.m_key, dec.m_key + 8), out);
}

TEST(MGLSimpleCrypt32, StreamsWithoutTargetOrSourceMoveNothing) {
    MGLEncrypt32OutputStream enc;
    uint8_t b[40] = {};
    EXPECT_EQ(enc.Write(b, 40), 0u);
    MGLDecrypt32InputStream dec;
    EXPECT_EQ(dec.Read(b, 40), 0u);
    MemoryOutput out;
    MGLEncrypt32OutputStream enc2(&out);
    // An empty stream gets no padding block, so the flush succeeds and writes nothing.
    EXPECT_EQ(enc2.Write(b, 0), 0u);
    EXPECT_EQ(enc2.Flush(), 0);
    EXPECT_TRUE(out.m_data.empty());
}

TEST(MGLSimpleCrypt32, ARefusingTargetIsReported) {
    Bytes plain = codec_test::RandomBytes(3 * MGLEncrypt32OutputStream::WRITE_BYTES, 4);
    {
        // Small writes wait in the buffer: the refusal shows at the flush.
        MemoryOutput out(40);
        MGLEncrypt32OutputStream enc(&out);
        enc.SetPassword(u"pw");
        enc.MakeRandomMultiplier();
        EXPECT_EQ(enc.Write(plain.data(), 100), 100u);
        EXPECT_EQ(enc.Flush(), 1);
        // The failure sticks: ten bytes would fit in the buffer, yet nothing more is accepted.
        EXPECT_EQ(enc.Write(plain.data(), 10), 0u);
    }
    {
        // The first full buffer goes out, the second is refused: the bytes
        // of the call after the first buffer are not counted.
        MemoryOutput out(MGLEncrypt32OutputStream::WRITE_BYTES + 10);
        MGLEncrypt32OutputStream enc(&out);
        enc.SetPassword(u"pw");
        enc.MakeRandomMultiplier();
        EXPECT_EQ(enc.Write(plain.data(), uint32_t(plain.size())),
                  MGLEncrypt32OutputStream::WRITE_BYTES);
        EXPECT_EQ(enc.Write(plain.data(), 10), 0u);
        EXPECT_EQ(enc.Flush(), 1);
    }
}

TEST(MGLSimpleCrypt32, StreamsMoveSixtyFourKiBPerCallOfTheirTargetOrSource) {
    // A file below sees one call per 64 KiB, not one per block or per 512
    // bytes, whatever the pieces the caller uses.
    const uint32_t kBuffer = MGLEncrypt32OutputStream::WRITE_BYTES;
    // The 13 extra bytes are padded to 16, which makes a 21st, short write after 20 full ones.
    Bytes plain = codec_test::RandomBytes(20 * kBuffer + 13, 9);
    for (uint32_t nPiece : {1u, 32u, 100u, 4096u, 0x10000u, 0x30001u}) {
        MemoryOutput out;
        MGLEncrypt32OutputStream enc(&out);
        enc.SetPassword(u"pw");
        uint32_t nWord = enc.MakeRandomMultiplier();
        for (size_t i = 0; i < plain.size(); i += nPiece) {
            uint32_t n = uint32_t(std::min<size_t>(nPiece, plain.size() - i));
            ASSERT_EQ(enc.Write(plain.data() + i, n), n);
        }
        ASSERT_EQ(enc.Flush(), 0);
        EXPECT_EQ(out.m_writes.size(), 21u) << nPiece;
        // The bound leaves out the last write, the only one allowed to be short.
        for (size_t i = 0; i + 1 < out.m_writes.size(); ++i) {
            EXPECT_EQ(out.m_writes[i], kBuffer) << nPiece;
        }
        EXPECT_EQ(out.m_data.size(), 20 * size_t(kBuffer) + 16);

        MemoryInput in(out.m_data);
        MGLDecrypt32InputStream dec(&in);
        dec.SetPassword(u"pw");
        dec.SetDecryptKey(nWord);
        Bytes back;
        Bytes piece(nPiece);
        // Reading goes on until 0 because pieces of one byte never come back short. The source has
        // then been asked once past its end, which the count below includes.
        for (uint32_t n; (n = dec.Read(piece.data(), nPiece)) != 0;) {
            back.insert(back.end(), piece.begin(), piece.begin() + n);
        }
        EXPECT_EQ(in.m_nReads, 22) << nPiece;  // 21 with data, 1 at the end
        back.resize(plain.size());             // the padding of the last word
        EXPECT_EQ(back, plain) << nPiece;
    }
}

TEST(MCLRandomizer, DrawsStayInTheirRange) {
    EXPECT_STREQ(MirelCL::MCLRandomizer::m_RuntimeClass.m_pszClassName, "MirelCL::MCLRandomizer");
    MirelCL::MCLRandomizer r;
    r.Randomize();
    EXPECT_EQ(r.m_nCounter, 0u);
    std::set<uint32_t> seen;
    for (int i = 0; i < 10000; ++i) {
        uint32_t v = r.QuickInt(10);
        ASSERT_LT(v, 10u);
        seen.insert(v);
        // This limit is one above 2^24, so the range check also covers draws wider than 24 bits.
        ASSERT_LT(r.QuickInt(0x1000001), 0x1000001u);
    }
    // In 10000 even draws, missing one of ten values by chance is practically impossible.
    EXPECT_EQ(seen.size(), 10u);
    // Seeds taken at different moments differ.
    std::set<uint32_t> seeds;
    for (int i = 0; i < 20; ++i) {
        MirelCL::MCLRandomizer s;
        s.Randomize();
        // A limit of 0 does not pin the result to one value, since the check below needs at least
        // 16 distinct draws out of 20.
        seeds.insert(s.QuickInt(0));
    }
    EXPECT_GT(seeds.size(), 15u);
}
