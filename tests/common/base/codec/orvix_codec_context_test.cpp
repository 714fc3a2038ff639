#include "common/base/codec/orvix_codec_context.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <vector>

#include "common/base/codec/cipher_test_support.h"
#include "common/base/codec/codec_test_support.h"

using cipher_test::BytesFile;
using codec_test::Bytes;

namespace {

// Encodes the data in pieces of nPiece bytes into a file.
Bytes EncodeBshf(const Bytes& data, const char* pszPassword, uint32_t nPiece = 1000,
                 uint32_t nBuffer = 0x4000) {
    BytesFile file;
    OrvixEncodeContext ctx(nBuffer);
    ctx.SetTarget(&file);
    EXPECT_EQ(ctx.PrepareToEncodeBSHFCode(pszPassword), 0);
    for (size_t i = 0; i < data.size(); i += nPiece) {
        uint32_t n = uint32_t(std::min<size_t>(nPiece, data.size() - i));
        EXPECT_EQ(ctx.Encode(data.data() + i, n), n);
    }
    EXPECT_EQ(ctx.Finish(), 0);
    return file.m_data;
}

Bytes EncodeOrderN(const Bytes& data) {
    BytesFile file;
    OrvixEncodeContext ctx(0x4000);
    ctx.SetTarget(&file);
    EXPECT_EQ(ctx.PrepareToEncodeOrvixCode(), 0);
    if (!data.empty()) {
        EXPECT_EQ(ctx.Encode(data.data(), uint32_t(data.size())), data.size());
    }
    EXPECT_EQ(ctx.Finish(), 0);
    return file.m_data;
}

// Arithmetic code into the cipher, finished in the given order.
Bytes EncodeChained(const Bytes& data, const char* pszPassword, bool bRightOrder = true) {
    BytesFile file;
    OrvixEncodeContext coder(0x4000), cipher(0x4000);
    cipher.SetTarget(&file);
    coder.SetNextContext(&cipher);
    EXPECT_EQ(coder.PrepareToEncodeOrvixCode(), 0);
    EXPECT_EQ(cipher.PrepareToEncodeBSHFCode(pszPassword), 0);
    if (!data.empty()) {
        EXPECT_EQ(coder.Encode(data.data(), uint32_t(data.size())), data.size());
    }
    if (bRightOrder) {
        EXPECT_EQ(coder.Finish(), 0);
        EXPECT_EQ(cipher.Finish(), 0);
    } else {
        cipher.Finish();
        coder.Finish();
    }
    return file.m_data;
}

Bytes DecodeAll(OrvixDecodeContext& ctx, size_t nWant, uint32_t nPiece) {
    Bytes out(nWant + 64);
    size_t nDone = 0;
    while (nDone < nWant) {
        uint32_t n = uint32_t(std::min<size_t>(nPiece, nWant - nDone));
        uint32_t nGot = ctx.Decode(out.data() + nDone, n);
        nDone += nGot;
        if (nGot < n) {
            break;
        }
    }
    out.resize(nDone);
    return out;
}

Bytes DecodeBshf(const Bytes& coded, const char* pszPassword, size_t nWant, uint32_t nChunk = 0,
                 uint32_t nPiece = 777) {
    BytesFile file(coded, nChunk);
    OrvixDecodeContext ctx;
    ctx.SetSource(&file);
    EXPECT_EQ(ctx.PrepareToDecodeBSHFCode(pszPassword), 0);
    return DecodeAll(ctx, nWant, nPiece);
}

Bytes DecodeOrderN(const Bytes& coded, size_t nWant, uint32_t nPiece = 4096) {
    BytesFile file(coded);
    OrvixDecodeContext ctx;
    ctx.SetSource(&file);
    EXPECT_EQ(ctx.PrepareToDecodeOrvixCode(), 0);
    return DecodeAll(ctx, nWant, nPiece);
}

Bytes DecodeChained(const Bytes& coded, const char* pszPassword, size_t nWant) {
    BytesFile file(coded);
    OrvixDecodeContext cipher, coder;
    cipher.SetSource(&file);
    coder.SetPreviousContext(&cipher);
    EXPECT_EQ(cipher.PrepareToDecodeBSHFCode(pszPassword), 0);
    EXPECT_EQ(coder.PrepareToDecodeOrvixCode(), 0);
    return DecodeAll(coder, nWant, 5000);
}

// The order-N code of the data as MGLOrvixNEncodeContext writes it.
Bytes ReferenceOrderN(const Bytes& data) {
    codec_test::MemoryOutput out;
    Orvix::MGLEncodeBitStream bits(0x4000);
    bits.AttachOutputStream(&out);
    Orvix::MGLOrvixNEncodeContext enc(&bits);
    EXPECT_EQ(enc.PrepareToEncode(nullptr), 0);
    enc.Write(data.data(), uint32_t(data.size()));
    EXPECT_EQ(enc.Flush(), 0);
    return out.m_data;
}

}  // namespace

TEST(OrvixCodecContext, ClassRecords) {
    OrvixEncodeContext enc(16);
    OrvixDecodeContext dec;
    EXPECT_STREQ(enc.GetClassName(), "OrvixEncodeContext");
    EXPECT_STREQ(dec.GetClassName(), "OrvixDecodeContext");
    EXPECT_TRUE(dec.IsKindOf(&VSLObject::m_RuntimeClass));
    EXPECT_FALSE(dec.IsKindOf(&SSystem::SInputStream::m_RuntimeClass));
}

TEST(OrvixCodecContext, UnpreparedContextsCodeNothing) {
    BytesFile file({1, 2, 3, 4});
    OrvixEncodeContext enc(16);
    enc.SetTarget(&file);
    uint8_t b[4] = {1, 2, 3, 4};
    EXPECT_EQ(enc.Encode(b, 4), 0u);
    EXPECT_EQ(enc.EncodeBSHFCode(b, 4), 0u);
    EXPECT_EQ(enc.Finish(), 1);
    OrvixDecodeContext dec;
    dec.SetSource(&file);
    EXPECT_EQ(dec.Decode(b, 4), 0u);
    EXPECT_EQ(dec.DecodeOrvixCode(b, 4), 0u);
}

TEST(OrvixCodecContext, BitShuffleTakesWholeBlocks) {
    Bytes data = codec_test::RandomBytes(33, 1);
    Bytes coded = EncodeBshf(data, "pw");
    EXPECT_EQ(coded.size(), 64u);
    // Asked for more, the decoder hands out the 31 zero bytes that completed
    // the last block, and then nothing.
    Bytes plain = DecodeBshf(coded, "pw", 100);
    ASSERT_EQ(plain.size(), 64u);
    EXPECT_EQ(Bytes(plain.begin(), plain.begin() + 33), data);
    EXPECT_EQ(Bytes(plain.begin() + 33, plain.end()), Bytes(31, 0));
    EXPECT_TRUE(EncodeBshf({}, "pw").empty());
    EXPECT_EQ(EncodeBshf(Bytes(32, 7), "pw").size(), 32u);
}

TEST(OrvixCodecContext, BitShuffleRoundTrips) {
    struct Case {
        size_t nSize;
        uint32_t nPiece;      // bytes per Encode call
        uint32_t nBuffer;     // encoder's byte buffer
        uint32_t nChunk;      // bytes per read of the source (0: all)
        uint32_t nReadPiece;  // bytes per Decode call
    };
    const Case cases[] = {
        {1, 1, 0x4000, 0, 1},
        {31, 3, 0x4000, 0, 7},
        {100000, 4096, 0x4000, 0, 65536},
        {100000, 999, 40, 13, 333},
        {70001, 70001, 0x4000, 1, 70001},
        {4096, 17, 12, 0, 32},
    };
    for (const Case& c : cases) {
        Bytes data = codec_test::RepetitiveBytes(c.nSize, uint32_t(c.nSize));
        Bytes coded = EncodeBshf(data, "round trip", c.nPiece, c.nBuffer);
        EXPECT_EQ(coded.size(), (c.nSize + 31) / 32 * 32);
        Bytes plain = DecodeBshf(coded, "round trip", c.nSize, c.nChunk, c.nReadPiece);
        EXPECT_EQ(plain, data) << c.nSize << " " << c.nChunk;
        // Another password gives other bytes of the same length.
        Bytes wrong = DecodeBshf(coded, "round trap", c.nSize);
        EXPECT_EQ(wrong.size(), data.size());
        EXPECT_NE(wrong, data);
    }
}

TEST(OrvixCodecContext, BitShuffleOutputIsNotThePlainText) {
    Bytes data = codec_test::RealText();
    data.resize(4096);
    Bytes coded = EncodeBshf(data, nullptr);
    size_t nSame = 0;
    for (size_t i = 0; i < data.size(); ++i) {
        nSame += coded[i] == data[i];
    }
    EXPECT_LT(nSame, data.size() / 8);
}

TEST(OrvixCodecContext, ATrailingPartialBlockIsNotData) {
    Bytes data = codec_test::RandomBytes(64, 3);
    Bytes coded = EncodeBshf(data, "x");
    coded.insert(coded.end(), {1, 2, 3, 4});  // e.g. a check word after the data
    EXPECT_EQ(DecodeBshf(coded, "x", 1000), data);
}

TEST(OrvixCodecContext, BitShuffleStopsAtARefusingTarget) {
    Bytes data = codec_test::RandomBytes(1000, 4);
    BytesFile file({}, 0, 100);
    OrvixEncodeContext ctx(64);
    ctx.SetTarget(&file);
    ASSERT_EQ(ctx.PrepareToEncodeBSHFCode("pw"), 0);
    uint32_t n = ctx.Encode(data.data(), 1000);
    EXPECT_LT(n, 1000u);
    EXPECT_EQ(n % 32, 0u);
    EXPECT_EQ(ctx.Encode(data.data(), 10), 0u);
    EXPECT_EQ(ctx.Finish(), 1);
    EXPECT_EQ(file.m_data.size(), 100u);
}

TEST(OrvixCodecContext, OrderNStreamsMatchTheOrderNCoder) {
    for (size_t nSize : {0u, 1u, 5u, 4096u, 70001u}) {
        Bytes data = codec_test::RepetitiveBytes(nSize, uint32_t(nSize) + 9);
        Bytes coded = EncodeOrderN(data);
        EXPECT_EQ(coded, ReferenceOrderN(data)) << nSize;
        // Read by the order-N decoder over a bit reader...
        codec_test::MemoryInput in(coded);
        Orvix::MGLDecodeBitStream bits(0x10000);
        bits.AttachInputStream(&in);
        Orvix::MGLOrvixNDecodeContext dec(&bits);
        ASSERT_EQ(dec.PrepareToDecode(), 0);
        Bytes plain(nSize + 1);
        EXPECT_EQ(dec.Read(plain.data(), uint32_t(nSize)), nSize);
        plain.resize(nSize);
        EXPECT_EQ(plain, data);
        // ...and by the older context, with bytes after the code as in the archive.
        EXPECT_EQ(DecodeOrderN(cipher_test::Concat(coded, {0, 0, 0, 0}), nSize), data) << nSize;
    }
}

TEST(OrvixCodecContext, OrderNReadsInAnyPieces) {
    Bytes data = codec_test::RealText();
    data.resize(200000);
    Bytes coded = cipher_test::Concat(EncodeOrderN(data), {0, 0, 0, 0});
    for (uint32_t nPiece : {1u, 7u, 255u, 65536u}) {
        EXPECT_EQ(DecodeOrderN(coded, nPiece == 1 ? 5000 : data.size(), nPiece),
                  Bytes(data.begin(), data.begin() + (nPiece == 1 ? 5000 : data.size())));
    }
}

TEST(OrvixCodecContext, OrderNFinishReportsARefusingTarget) {
    Bytes data = codec_test::RandomBytes(50000, 5);
    BytesFile file({}, 0, 1000);
    OrvixEncodeContext ctx(256);
    ctx.SetTarget(&file);
    ASSERT_EQ(ctx.PrepareToEncodeOrvixCode(), 0);
    // Coding goes on whatever the target does...
    EXPECT_EQ(ctx.Encode(data.data(), uint32_t(data.size())), data.size());
    // ...and the failure shows when it is finished, even if the target
    // would take the last bytes.
    file.m_nCapacity = SIZE_MAX;
    EXPECT_EQ(ctx.Finish(), 1);
}

TEST(OrvixCodecContext, ChainedCodeAndCipherRoundTrip) {
    for (size_t nSize : {0u, 1u, 33u, 1000u, 100000u}) {
        Bytes data = codec_test::RepetitiveBytes(nSize, uint32_t(nSize) + 1);
        Bytes coded = EncodeChained(data, "chain");
        EXPECT_EQ(coded.size() % 32, 0u);
        EXPECT_EQ(DecodeChained(coded, "chain", nSize), data) << nSize;
        if (nSize >= 1000) {
            EXPECT_NE(DecodeChained(coded, "chainz", nSize), data);
        }
    }
}

TEST(OrvixCodecContext, ChainedStreamsReadBackWhateverTheirLength) {
    // Many short inputs give arithmetic codes of every length modulo 32,
    // including codes that end on a whole cipher block.
    std::mt19937 rng(12);
    for (int i = 0; i < 100; ++i) {
        Bytes data = codec_test::RandomBytes(rng() % 200, uint32_t(i));
        if (i % 3 == 0) {
            data = Bytes(rng() % 3000, uint8_t(i));
        }
        Bytes coded = EncodeChained(data, "lengths");
        ASSERT_EQ(DecodeChained(coded, "lengths", data.size()), data) << i;
    }
}

TEST(OrvixCodecContext, ChainFinishedInTheWrongOrderLosesTheCodeTail) {
    Bytes data = codec_test::RepetitiveBytes(5000, 2);
    Bytes right = EncodeChained(data, "order");
    Bytes wrong = EncodeChained(data, "order", false);
    EXPECT_LT(wrong.size(), right.size());
    Bytes plain = DecodeChained(wrong, "order", data.size());
    EXPECT_NE(plain, data);
}
namespace {

// Input whose order-N code is two whole cipher blocks (64 bytes) and whose
// last symbol needs no further code bits.
Bytes CodeEndingOnABlock() {
    std::mt19937 rng(1);
    Bytes data;
    for (int i = 0; i <= 4002; ++i) {
        data.clear();
        size_t n = 1 + rng() % 400;
        for (size_t k = 0; k < n; ++k) {
            data.push_back(uint8_t("aab"[rng() % 3]));
        }
    }
    return data;
}

}  // namespace

// A code that ends on a word boundary with nothing after it: fetching the
// next word ahead of the last symbol finds nothing, yet that symbol needs no
// bit and is decoded (failing it there would lose the entry's last byte).
TEST(OrvixCodecContext, ACodeEndingOnAWordReadsBackWithNothingAfterIt) {
    Bytes data = CodeEndingOnABlock();
    Bytes coded = EncodeOrderN(data);
    ASSERT_EQ(coded.size(), 64u);
    EXPECT_EQ(DecodeOrderN(coded, data.size()), data);
    EXPECT_EQ(DecodeOrderN(cipher_test::Concat(coded, {0}), data.size()), data);
    // The order-N decoder, which pads with zero bits, agrees.
    codec_test::MemoryInput in(coded);
    Orvix::MGLDecodeBitStream bits(0x10000);
    bits.AttachInputStream(&in);
    Orvix::MGLOrvixNDecodeContext dec(&bits);
    ASSERT_EQ(dec.PrepareToDecode(), 0);
    Bytes plain(data.size());
    EXPECT_EQ(dec.Read(plain.data(), uint32_t(plain.size())), plain.size());
    EXPECT_EQ(plain, data);
}

// Chained into the cipher, the code is enciphered as it stands: no word is
// added when it ends on a whole block, and the stream reads back.
TEST(OrvixCodecContext, AChainedCodeEndingOnABlockIsEncipheredAsItStands) {
    Bytes data = CodeEndingOnABlock();
    Bytes coded = EncodeChained(data, "blocks");
    EXPECT_EQ(coded.size(), 64u);
    EXPECT_EQ(DecodeBshf(coded, "blocks", 64), ReferenceOrderN(data));
    EXPECT_EQ(DecodeChained(coded, "blocks", data.size()), data);
    // A stream with one more enciphered block after the code (as earlier
    // writers made them) reads back the same.
    Bytes longer = EncodeBshf(cipher_test::Concat(ReferenceOrderN(data), Bytes(32, 0)), "blocks");
    ASSERT_EQ(longer.size(), 96u);
    EXPECT_EQ(DecodeChained(longer, "blocks", data.size()), data);
}

// Every chained stream is the cipher over the order-N code, completed to a
// whole block with zero bytes.
TEST(OrvixCodecContext, ChainedStreamsAreTheCipherOverTheCode) {
    std::mt19937 rng(5);
    for (int i = 0; i < 40; ++i) {
        Bytes data = codec_test::RandomBytes(rng() % 300, uint32_t(i));
        Bytes code = ReferenceOrderN(data);
        code.resize((code.size() + 31) / 32 * 32, 0);
        ASSERT_EQ(EncodeChained(data, "same"), EncodeBshf(code, "same")) << i;
    }
}
