/*
 * Checks RSA with a 96-bit modulus from the bottom up: 192-bit integer arithmetic, prime tests,
 * key contexts, and the streams that encrypt and decrypt through them. Expected values come from
 * tables of Python results, from trial division or from round trips. A receiver sets its password
 * and generates a key; the sender sets the same password, then takes the published key and
 * recovers the modulus from it. Send and Receive copy such a context into a stream and run data
 * through it, 11 plain bytes to each 12 coded ones.
 */
#include "common/base/codec/rsa96_crypt.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <iterator>
#include <vector>

#include "common/base/codec/codec_test_support.h"
#include "platform/io/child_process.h"

using codec_test::Bytes;
using codec_test::MemoryInput;
using codec_test::MemoryOutput;
using Orvix::MGLDecryptRSA96InputStream;
using Orvix::MGLEncryptRSA96OutputStream;
using Orvix::RSA96CryptContext;
using Orvix::RSA96Number;

namespace {

using Words = uint32_t[6];
using Words3 = uint32_t[3];

// One row of inputs and expected results, each a 192-bit value with its lowest word first. The
// structs must stand before the include below, whose tables are made of them.
struct ArithmeticVector {
    Words a, b, m, e, sum, diff, prod, quot, rem, srem, modmul, modpow, modinv, gcd;
};
struct PrimeVector {
    uint64_t n;
    bool bPrime;
};
struct WidePrimeVector {
    Words n;
    bool bPrime;
};
struct PasswordVector {
    const char16_t* pwsz;
    uint32_t e;
    Words3 maskA, maskB;
};
// A plain block has 11 bytes so that its value, below 2^88, is less than the modulus; a coded
// block can be as large as the modulus minus 1 and needs 12. The published bytes are what the
// sender receives, which with a password differ from n.
struct KeyVector {
    const char16_t* pwsz;
    uint64_t p, q;
    Words3 n, d;
    uint8_t published[12];
    uint8_t plain[11];
    uint8_t cipher[12];
};

// Made by data/make_rsa96_vectors.py with Python's integers.
#include "common/base/codec/data/rsa96_vectors.inc"

// Words beyond nWords stay zero. A Words3 array must be passed with 3, because the default of 6
// would read past its end.
RSA96Number N(const uint32_t* w, uint32_t nWords = 6) {
    RSA96Number r{};
    for (uint32_t i = 0; i < nWords; ++i) {
        r.m_nWords[i] = w[i];
    }
    return r;
}

std::string Hex(const RSA96Number& n) {
    // Highest word first, so the text reads as one number: 48 digits and the terminator fit the
    // buffer.
    char buf[64];
    std::snprintf(buf, sizeof(buf), "%08X%08X%08X%08X%08X%08X", n.m_nWords[5], n.m_nWords[4],
                  n.m_nWords[3], n.m_nWords[2], n.m_nWords[1], n.m_nWords[0]);
    return buf;
}

// A sender and a receiver that share a password.
struct Pair {
    // Both passwords come first: without an exponent GenerateKey yields only zeros, and the sender
    // needs its mask to turn the published key into the modulus.
    explicit Pair(const char16_t* pwsz) {
        receiver.SetPassword(pwsz);
        sender.SetPassword(pwsz);
        uint8_t key[12];
        receiver.GenerateKey(key);
        sender.SetPublicKey(key);
    }
    RSA96CryptContext receiver, sender;
};

Bytes Send(const RSA96CryptContext& key, const Bytes& plain, uint32_t nPiece) {
    MemoryOutput out;
    MGLEncryptRSA96OutputStream enc(&out);
    // Assigning through the base reference replaces the key context alone, so the stream keeps its
    // target.
    static_cast<RSA96CryptContext&>(enc) = key;
    for (size_t i = 0; i < plain.size(); i += nPiece) {
        uint32_t n = uint32_t(std::min<size_t>(nPiece, plain.size() - i));
        EXPECT_EQ(enc.Write(plain.data() + i, n), n);
    }
    // The flush pads and sends the last started block; without it up to 10 trailing bytes would be
    // missing. It returns 0 on success.
    EXPECT_EQ(enc.FlushData(), 0);
    return out.m_data;
}

Bytes Receive(const RSA96CryptContext& key, const Bytes& coded, uint32_t nChunk, uint32_t nPiece) {
    MemoryInput in(coded, nChunk);
    MGLDecryptRSA96InputStream dec(&in);
    static_cast<RSA96CryptContext&>(dec) = key;
    Bytes out;
    Bytes piece(nPiece);
    for (;;) {
        uint32_t n = dec.Read(piece.data(), nPiece);
        out.insert(out.end(), piece.begin(), piece.begin() + n);
        // A short read counts as the end, so this relies on Read filling the piece while data
        // remains. If the data ends exactly on a piece, one more call returns 0.
        if (n < nPiece) {
            break;
        }
    }
    return out;
}

}  // namespace

TEST(RSA96Number, ArithmeticMatchesPythonIntegers) {
    for (const ArithmeticVector& v : kArithmetic) {
        RSA96Number a = N(v.a), b = N(v.b), m = N(v.m), e = N(v.e);
        // Add and Subtract change their object, so each starts from a fresh copy of a.
        RSA96Number x = a;
        x.Add(b);
        EXPECT_EQ(Hex(x), Hex(N(v.sum)));
        x = a;
        x.Subtract(b);
        EXPECT_EQ(Hex(x), Hex(N(v.diff)));
        EXPECT_EQ(Hex(RSA96Number::Multiply(a, b)), Hex(N(v.prod)));
        RSA96Number q, r;
        RSA96Number::Divide(a, b, &q, &r);
        EXPECT_EQ(Hex(q), Hex(N(v.quot)));
        EXPECT_EQ(Hex(r), Hex(N(v.rem)));
        EXPECT_EQ(Hex(RSA96Number::SignedRemainder(a, m)), Hex(N(v.srem)));
        EXPECT_EQ(Hex(RSA96Number::ModMultiply(a, b, m)), Hex(N(v.modmul)));
        EXPECT_EQ(Hex(RSA96Number::ModPower(a, e, m)), Hex(N(v.modpow))) << Hex(a) << " " << Hex(m);
        EXPECT_EQ(Hex(RSA96Number::ModInverse(a, m)), Hex(N(v.modinv)));
        // The coefficients are not compared with a table, since many pairs give the same gcd; the
        // identity below checks them instead. One of them may be negative, stored as two's
        // complement, which the wrapping products handle.
        RSA96Number gx, gy;
        RSA96Number g = RSA96Number::ExtendedEuclid(a, m, &gx, &gy);
        EXPECT_EQ(Hex(g), Hex(N(v.gcd)));
        // x * a + y * m = gcd, modulo 2^192.
        RSA96Number s = RSA96Number::Multiply(gx, a);
        s.Add(RSA96Number::Multiply(gy, m));
        EXPECT_EQ(Hex(s), Hex(g));
    }
}

TEST(RSA96Number, ComparisonsAndSmallSteps) {
    // The low word is 0 and the next one is 1, so comparing low words alone would call this less
    // than 5. The decrement then has to borrow across the word boundary.
    RSA96Number a = RSA96Number::FromU64(0x100000000ull);
    EXPECT_EQ(a.CompareSmall(5), 1);
    EXPECT_EQ(RSA96Number::FromU64(5).CompareSmall(5), 0);
    EXPECT_EQ(RSA96Number::FromU64(4).CompareSmall(5), -1);
    a.Decrement();
    EXPECT_EQ(a.m_nWords[0], 0xFFFFFFFFu);
    EXPECT_EQ(a.m_nWords[1], 0u);
    RSA96Number b = a;
    b.m_nWords[4] = 1;
    // The two differ in word 4 alone, and that index is the result; -1 stands for equal numbers.
    EXPECT_EQ(a.FirstDifference(b), 4);
    EXPECT_EQ(a.FirstDifference(a), -1);
    EXPECT_TRUE(b.GreaterThan(a));
    EXPECT_FALSE(a.GreaterThan(b));
    EXPECT_FALSE(a.GreaterThan(a));
    RSA96Number z = RSA96Number::Zero();
    // Zero minus 1 wraps to all ones, which reads as -1, and negating that gives 1.
    z.Decrement();
    EXPECT_TRUE(z.IsNegative());
    z.Negate();
    EXPECT_EQ(z.CompareSmall(1), 0);
    RSA96Number c = RSA96Number::FromU64(3);
    // The factor is 2 and the shift is five words. 2 * 0xFFFFFFFF is 0x1FFFFFFFE, so word 5
    // receives 0xFFFFFFFE and the carry falls off the top.
    c.AddProduct(RSA96Number::FromU64(0xFFFFFFFFull), 2, 5);  // 2 * (2^32 - 1) * 2^160
    EXPECT_EQ(c.m_nWords[5], 0xFFFFFFFEu);
    EXPECT_EQ(c.m_nWords[0], 3u);
    uint8_t bytes[12];
    // Bytes go out lowest first, and those above the value are filled with zeros.
    RSA96Number::FromU64(0x0102030405060708ull).ToBytes(bytes, 12);
    EXPECT_EQ(bytes[0], 0x08);
    EXPECT_EQ(bytes[7], 0x01);
    EXPECT_EQ(bytes[8], 0);
    EXPECT_EQ(RSA96Number::FromBytes(bytes, 12), RSA96Number::FromU64(0x0102030405060708ull));
}

// Every prime among the bases (3 to 71) divides that base, so testing it
// with that base gives b^s mod n = 0, which is never 1 or n - 1: run through
// all twenty bases, the test would call each of them composite. Like the
// 64-bit test, the wide one stops with success at the first base that is not
// below n, and both agree with trial division on every small number.
TEST(RSA96Number, MillerRabinKnowsTheSmallPrimes) {
    // The range passes well beyond the largest base, 71, so it covers numbers equal to a base,
    // between bases and above them all. 0 and 1 count as not prime.
    for (uint64_t n = 0; n < 600; ++n) {
        bool bPrime = n >= 2;
        for (uint64_t d = 2; d * d <= n; ++d) {
            if (n % d == 0) {
                bPrime = false;
                break;
            }
        }
        EXPECT_EQ(RSA96Number::FromU64(n).IsProbablePrime(), bPrime) << n;
        EXPECT_EQ(Orvix::RSA96IsProbablePrime64(n), bPrime) << n;
    }
}

TEST(RSA96Number, MillerRabinMatchesPython) {
    for (const PrimeVector& v : kPrimes) {
        // Each 64-bit value goes through both implementations, which must agree with the table and
        // so with each other.
        EXPECT_EQ(Orvix::RSA96IsProbablePrime64(v.n), v.bPrime) << v.n;
        EXPECT_EQ(RSA96Number::FromU64(v.n).IsProbablePrime(), v.bPrime) << v.n;
    }
    for (const WidePrimeVector& v : kWidePrimes) {
        EXPECT_EQ(N(v.n).IsProbablePrime(), v.bPrime) << Hex(N(v.n));
    }
    EXPECT_EQ(Orvix::RSA96ModPower64(3, 200, 1000000007), 136318165ull);
    // Modulo 1 every result is 0, even for exponent 0, so a starting value of 1 must not be
    // returned unreduced.
    EXPECT_EQ(Orvix::RSA96ModPower64(5, 0, 1), 0ull);
}

TEST(RSA96CryptContext, PasswordsGiveTheExponentAndMasks) {
    EXPECT_STREQ(RSA96CryptContext::m_RuntimeClass.m_pszClassName, "Orvix::RSA96CryptContext");
    for (const PasswordVector& v : kPasswords) {
        RSA96CryptContext ctx;
        ctx.SetPassword(v.pwsz);
        EXPECT_EQ(Hex(ctx.m_e), Hex(RSA96Number::FromU64(v.e)));
        EXPECT_EQ(Hex(ctx.m_maskA), Hex(N(v.maskA, 3)));
        EXPECT_EQ(Hex(ctx.m_maskB), Hex(N(v.maskB, 3)));
    }
    RSA96CryptContext ctx;
    // A null password is valid: it gives the exponent 65537 and zero masks, so the published key
    // is the modulus itself.
    ctx.SetPassword(nullptr);
    EXPECT_EQ(ctx.m_e, RSA96Number::FromU64(65537));
    EXPECT_TRUE(ctx.m_maskA.IsZero());
    EXPECT_TRUE(ctx.m_maskB.IsZero());
    // Code units that combine to 2 give 0x10003, a prime.
    ctx.SetPassword(u"\u0102\u0100");
    // The context is used again here, so this also shows that a new password replaces the earlier
    // exponent.
    EXPECT_EQ(ctx.m_e, RSA96Number::FromU64(0x10003));
}

TEST(RSA96CryptContext, KeyPairsAndBlocksMatchPython) {
    for (const KeyVector& v : kKeys) {
        RSA96CryptContext receiver;
        receiver.SetPassword(v.pwsz);
        // Fixed primes make the pair repeatable, so n and d can be compared with the table, which
        // freshly generated keys would not allow. The rest needs a valid pair, hence the ASSERT.
        ASSERT_TRUE(receiver.MakeKeyPair(RSA96Number::FromU64(v.p), RSA96Number::FromU64(v.q)));
        EXPECT_EQ(Hex(receiver.m_n), Hex(N(v.n, 3)));
        EXPECT_EQ(Hex(receiver.m_d), Hex(N(v.d, 3)));
        RSA96CryptContext sender;
        sender.SetPassword(v.pwsz);
        // The sender gets only the password and the published bytes, and must arrive at the same
        // modulus as the receiver.
        sender.SetPublicKey(v.published);
        EXPECT_EQ(Hex(sender.m_n), Hex(N(v.n, 3)));
        uint8_t cipher[12], plain[11];
        // The same block under the same key gives the same cipher bytes, so they can be checked
        // against fixed ones.
        sender.EncryptBlock(v.plain, cipher);
        EXPECT_EQ(Bytes(cipher, cipher + 12), Bytes(v.cipher, v.cipher + 12));
        receiver.DecryptBlock(cipher, plain);
        EXPECT_EQ(Bytes(plain, plain + 11), Bytes(v.plain, v.plain + 11));
    }
}

TEST(RSA96CryptContext, GeneratedKeysWork) {
    std::mt19937 rng(1);
    // The cast gives the null entry the same type as the strings; a bare nullptr would keep the
    // list's element type from being deduced.
    for (const char16_t* pwsz : {static_cast<const char16_t*>(nullptr), u"x", u"共有"}) {
        RSA96CryptContext receiver;
        receiver.SetPassword(pwsz);
        uint8_t key[12];
        receiver.GenerateKey(key);
        // A 96-bit modulus of two 48-bit primes.
        EXPECT_GE(receiver.m_n.m_nWords[2], 0x40000000u);
        EXPECT_EQ(receiver.m_n.m_nWords[3], 0u);
        RSA96Number published = RSA96Number::FromBytes(key, 12);
        if (pwsz == nullptr) {
            EXPECT_EQ(published, receiver.m_n);  // no mask without a password
        } else {
            EXPECT_NE(published, receiver.m_n);
        }
        RSA96CryptContext sender;
        sender.SetPassword(pwsz);
        sender.SetPublicKey(key);
        EXPECT_EQ(sender.m_n, receiver.m_n);
        for (int i = 0; i < 20; ++i) {
            uint8_t plain[11], cipher[12], back[11];
            for (uint8_t& b : plain) {
                // Any byte values will do: 11 bytes stay below 2^88 and therefore below the
                // modulus.
                b = uint8_t(rng());
            }
            sender.EncryptBlock(plain, cipher);
            receiver.DecryptBlock(cipher, back);
            EXPECT_EQ(std::memcmp(plain, back, 11), 0);
        }
        // A second key replaces the first.
        uint8_t key2[12];
        receiver.GenerateKey(key2);
        EXPECT_NE(std::memcmp(key, key2, 12), 0);
    }
}

TEST(RSA96CryptContext, GeneratedKeysCheckOutWithPython) {
    // Python checks the freshly made pair: n has 95 or 96 bits, and both
    // directions invert each other on random blocks.
    RSA96CryptContext ctx;
    ctx.SetPassword(u"python");
    uint8_t key[12];
    ctx.GenerateKey(key);
    // Writes a number as a Python hexadecimal literal; its leading zeros do no harm.
    auto big = [](const RSA96Number& n) {
        std::ostringstream s;
        s << "0x" << Hex(n);
        return s.str();
    };
    // The script raises each value with Python's own integers, so the key is judged without the
    // library's arithmetic. Its 88-bit values match the size of a plain block.
    std::string script = "n, e, d = " + big(ctx.m_n) + ", " + big(ctx.m_e) + ", " + big(ctx.m_d) +
                         "\n"
                         "import random\n"
                         "assert 95 <= n.bit_length() <= 96\n"
                         "for _ in range(50):\n"
                         "    m = random.getrandbits(88)\n"
                         "    assert pow(pow(m, e, n), d, n) == m\n"
                         "print('ok')\n";
    Platform::ChildProcess child;
    // A machine without Python skips the test rather than failing it.
    if (!child.StartProgram({"python3", "-c", script})) {
        GTEST_SKIP() << "python3 cannot be started";
    }
    // A failed assert in the script gives a nonzero exit code, and the printed ok shows that it
    // ran to its end.
    EXPECT_EQ(child.Wait(60000), 0) << child.Errors();
    EXPECT_EQ(child.Output(), "ok\n");
}

TEST(RSA96Streams, ClassRecordsAndCasts) {
    MGLEncryptRSA96OutputStream enc;
    MGLDecryptRSA96InputStream dec;
    EXPECT_STREQ(enc.GetClassName(), "Orvix::MGLEncryptRSA96OutputStream");
    EXPECT_STREQ(dec.GetClassName(), "Orvix::MGLDecryptRSA96InputStream");
    EXPECT_TRUE(enc.IsKindOf(&RSA96CryptContext::m_RuntimeClass));
    EXPECT_TRUE(dec.IsKindOf(&RSA96CryptContext::m_RuntimeClass));
    EXPECT_TRUE(dec.IsKindOf(&SSystem::SInputStream::m_RuntimeClass));
    // The cast goes sideways, from the stream base to the context base of one object. The two
    // bases lie at different addresses, so the result must equal the properly adjusted pointer.
    EXPECT_EQ(vslDynamicCast<RSA96CryptContext>(static_cast<SSystem::SOutputStream*>(&enc)),
              static_cast<RSA96CryptContext*>(&enc));
    EXPECT_EQ(vslDynamicCast<RSA96CryptContext>(static_cast<SSystem::SInputStream*>(&dec)),
              static_cast<RSA96CryptContext*>(&dec));
}

TEST(RSA96Streams, BlockCounts) {
    Pair pair(u"blocks");
    struct Case {
        size_t nIn;
        uint32_t nPiece;
        size_t nOut;
    };
    // Every started group of 11 bytes costs 12: 132 bytes make 12 blocks or 144 bytes, and 133
    // make 13 blocks or 156. The 7-byte pieces of the last case straddle block borders.
    for (const Case& c : {Case{0, 1, 0}, Case{11, 11, 12}, Case{12, 12, 24}, Case{132, 132, 144},
                          Case{133, 7, 156}}) {
        Bytes plain = codec_test::RandomBytes(c.nIn, uint32_t(c.nIn));
        EXPECT_EQ(Send(pair.sender, plain, c.nPiece).size(), c.nOut) << c.nIn;
    }
    // 12 bytes: the second block holds one data byte and ten 0xFF bytes.
    Bytes plain = codec_test::RandomBytes(12, 5);
    Bytes back = Receive(pair.receiver, Send(pair.sender, plain, 12), 0, 100);
    // The coded data carries no length, so the reader gets the padding too and has to know the
    // real size by other means.
    ASSERT_EQ(back.size(), 22u);
    EXPECT_EQ(Bytes(back.begin(), back.begin() + 12), plain);
    EXPECT_EQ(Bytes(back.begin() + 12, back.end()), Bytes(10, 0xFF));
}

TEST(RSA96Streams, WholeBuffersGoOutAtOnceAndFlushWritesNothingMore) {
    Pair pair(u"buffers");
    MemoryOutput out;
    MGLEncryptRSA96OutputStream enc(&out);
    static_cast<RSA96CryptContext&>(enc) = pair.sender;
    Bytes plain = codec_test::RandomBytes(132, 6);
    // 132 bytes are twelve full blocks, exactly one buffer, so the write itself delivers all 144
    // coded bytes before any flush.
    EXPECT_EQ(enc.Write(plain.data(), 132), 132u);
    EXPECT_EQ(out.m_data.size(), 144u);
    EXPECT_EQ(enc.FlushData(), 0);
    EXPECT_EQ(out.m_data.size(), 144u);
    ASSERT_EQ(out.m_writes.size(), 2u);
    EXPECT_EQ(out.m_writes[1], 0u);  // the flush of an empty buffer
}

TEST(RSA96Streams, RoundTripsInAnyPieces) {
    Pair pair(u"pieces");
    for (uint32_t nPiece : {1u, 11u, 100u, 1000u}) {
        Bytes plain = codec_test::RepetitiveBytes(1500, nPiece);
        Bytes back = Receive(pair.receiver, Send(pair.sender, plain, nPiece), nPiece % 7, nPiece);
        // The length rounds up to whole blocks: 1500 bytes come back as 137 * 11 = 1507, and only
        // the first 1500 are compared.
        ASSERT_EQ(back.size(), (plain.size() + 10) / 11 * 11);
        EXPECT_EQ(Bytes(back.begin(), back.begin() + 1500), plain);
    }
}

TEST(RSA96Streams, ATrailingPartialBlockIsIgnored) {
    Pair pair(u"partial");
    // 22 bytes are two full blocks, so no padding comes back and the result can be compared whole.
    // The five extra bytes never complete a third block.
    Bytes plain = codec_test::RandomBytes(22, 7);
    Bytes coded = Send(pair.sender, plain, 22);
    coded.insert(coded.end(), {1, 2, 3, 4, 5});
    EXPECT_EQ(Receive(pair.receiver, coded, 0, 100), plain);
}

TEST(RSA96Streams, AWrongPasswordGivesOtherBytes) {
    RSA96CryptContext receiver;
    receiver.SetPassword(u"right");
    uint8_t key[12];
    receiver.GenerateKey(key);
    RSA96CryptContext sender;
    sender.SetPassword(u"wrong");
    sender.SetPublicKey(key);
    Bytes plain = codec_test::RandomBytes(110, 8);
    Bytes back = Receive(receiver, Send(sender, plain, 110), 0, 200);
    // No error is reported for a password mismatch: all ten blocks still decode, to the usual
    // length but with other contents.
    EXPECT_EQ(back.size(), 110u);
    EXPECT_NE(back, plain);
}

TEST(RSA96Streams, NoTargetKeyOrRoomMeansNoWrite) {
    Bytes plain = codec_test::RandomBytes(300, 9);
    MGLEncryptRSA96OutputStream noTarget;
    EXPECT_EQ(noTarget.Write(plain.data(), 10), 0u);
    EXPECT_EQ(noTarget.FlushData(), 1);
    MemoryOutput out;
    // A password alone supplies the exponent but no modulus, so nothing can be encrypted until a
    // public key is set.
    MGLEncryptRSA96OutputStream noKey(&out);
    noKey.SetPassword(u"k");
    EXPECT_EQ(noKey.Write(plain.data(), 10), 0u);
    // A target that takes only the first 144 bytes.
    Pair pair(u"room");
    MemoryOutput small(150);
    MGLEncryptRSA96OutputStream enc(&small);
    static_cast<RSA96CryptContext&>(enc) = pair.sender;
    // The first buffer's 132 bytes are delivered and counted. The next 144 coded bytes do not fit
    // in the 6 that remain, so the count stops there, and later calls report failure as well.
    EXPECT_EQ(enc.Write(plain.data(), 300), 132u);
    EXPECT_EQ(enc.Write(plain.data(), 1), 0u);
    EXPECT_EQ(enc.FlushData(), 1);
    MGLDecryptRSA96InputStream noSource;
    EXPECT_EQ(noSource.Read(plain.data(), 10), 0u);
}

TEST(RSA96CryptContext, AKeyWithoutAPasswordIsZeroAndReturns) {
    // No exponent yet: no pair exists, so the search must not start.
    Orvix::RSA96CryptContext receiver;
    uint8_t key[Orvix::RSA96CryptContext::KEY_BYTES];
    // The nonzero fill proves that the zeros found below were written by GenerateKey.
    std::memset(key, 0xAB, sizeof(key));
    EXPECT_FALSE(receiver.HasExponent());
    receiver.GenerateKey(key);
    EXPECT_EQ(std::count(std::begin(key), std::end(key), uint8_t{0}), 12);
    // Setting a null password is not the same as setting none: it does supply an exponent.
    receiver.SetPassword(nullptr);
    EXPECT_TRUE(receiver.HasExponent());
}
