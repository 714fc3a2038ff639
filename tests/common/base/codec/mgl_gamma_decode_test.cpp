#include "common/base/codec/mgl_gamma_decode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>
#include <random>
#include <string>

#include "common/base/codec/codec_test_support.h"
#include "common/base/codec/gamma_reference_decode.h"

using namespace codec_test;
using Orvix::MGLDecodeBitStream;
using Orvix::MGLEncodeBitStream;
using Orvix::MGLGammaDecodeContext;
using Orvix::MGLHuffmanDecodeContext;

namespace {

// Bits given as text ("1 0 1 ..."), packed into words.
Bytes BitText(const char* text) {
    MemoryOutput out;
    MGLEncodeBitStream bits(64);
    bits.AttachOutputStream(&out);
    for (const char* p = text; *p != 0; ++p) {
        if (*p == '0' || *p == '1') {
            bits.PutBits(*p == '1' ? 0x80000000u : 0, 1);
        }
    }
    bits.Flush();
    return out.m_data;
}

// A reader over bytes, positioned after nSkip bits.
struct Reader {
    explicit Reader(Bytes data, uint32_t nSkip = 0) : in(std::move(data)), bits(64), gamma(&bits) {
        bits.AttachInputStream(&in);
        if (nSkip != 0) {
            bits.GetBits(int32_t(nSkip));
        }
    }
    MemoryInput in;
    MGLDecodeBitStream bits;
    MGLGammaDecodeContext gamma;
};

template <class F>
Bytes Encode(F&& f) {
    MemoryOutput out;
    MGLEncodeBitStream bits(256);
    bits.AttachOutputStream(&out);
    f(bits);
    bits.Flush();
    return out.m_data;
}

}  // namespace

TEST(MGLGammaDecodeContext, ClassRecords) {
    MGLDecodeBitStream bits(16);
    MGLGammaDecodeContext gamma(&bits);
    MGLHuffmanDecodeContext huffman(&bits);
    EXPECT_STREQ(gamma.GetClassName(), "Orvix::MGLGammaDecodeContext");
    EXPECT_STREQ(huffman.GetClassName(), "Orvix::MGLHuffmanDecodeContext");
    EXPECT_TRUE(huffman.IsKindOf(&MGLGammaDecodeContext::m_RuntimeClass));
    EXPECT_TRUE(huffman.IsKindOf(&Orvix::MGLAbstractDecodeContext::m_RuntimeClass));
    EXPECT_TRUE(huffman.IsKindOf(&SSystem::SInputStream::m_RuntimeClass));
    EXPECT_TRUE(huffman.IsKindOf(&VSLObject::m_RuntimeClass));
    EXPECT_FALSE(gamma.IsKindOf(&MGLHuffmanDecodeContext::m_RuntimeClass));
    EXPECT_EQ(vslDynamicCast<SSystem::SInputStream>(static_cast<VSLObject*>(&huffman)),
              static_cast<SSystem::SInputStream*>(&huffman));
}

TEST(MGLGammaDecodeContext, GammaCodes) {
    Reader r(BitText("0 100 110 10100 11110"));
    for (uint32_t v : {1u, 2u, 3u, 4u, 7u}) {
        EXPECT_EQ(r.gamma.GetGammaCode(), v);
    }
    // The rest of the word is zero padding: ones, then the end of the data.
    for (int i = 0; i < 32 - 17; ++i) {
        EXPECT_EQ(r.gamma.GetGammaCode(), 1u);
    }
    EXPECT_EQ(r.gamma.GetGammaCode(), 0u);
}

TEST(MGLGammaDecodeContext, LookupAndBitByBitAgreeEverywhere) {
    // Every value to 2^12 and some large ones, written at every bit offset of
    // a word, read back with the 8-bit lookup where it applies and without.
    std::vector<uint32_t> values;
    for (uint32_t v = 1; v < 4096; ++v) {
        values.push_back(v);
    }
    for (uint32_t v : {0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu, 0x12345678u}) {
        values.push_back(v);
    }
    for (uint32_t nOffset = 0; nOffset < 32; nOffset += 3) {
        Bytes data = Encode([&](MGLEncodeBitStream& bits) {
            if (nOffset != 0) {
                bits.PutBits(0, int32_t(nOffset));
            }
            for (uint32_t v : values) {
                PutGamma(bits, v);
            }
        });
        Reader r(data, nOffset);
        for (uint32_t v : values) {
            ASSERT_EQ(r.gamma.GetGammaCode(), v) << "offset " << nOffset;
        }
    }
}

TEST(MGLGammaDecodeContext, EndOfDataInsideACodeGivesZero) {
    Reader r(BitText("1 0 1 0 1 0 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1"));
    EXPECT_EQ(r.gamma.GetGammaCode(), 0u);
    EXPECT_EQ(r.gamma.GetGammaCode(), 0u);
}

TEST(MGLGammaDecodeContext, CodesBeyond32BitsAreRejected) {
    // A leading 1 and 33 pairs "data 0, continue 1": no 32-bit value.
    std::string text = "1";
    for (int i = 0; i < 40; ++i) {
        text += " 01";
    }
    text += " 00";
    Reader r(BitText(text.c_str()));
    EXPECT_EQ(r.gamma.GetGammaCode(), 0u);
}

TEST(MGLGammaDecodeContext, FirstBitGivesTheKindOfTheFirstRun) {
    Reader zeros(BitText("0 110"));  // a zero run of 3
    zeros.gamma.PrepareToDecode();
    EXPECT_EQ(zeros.gamma.m_nRunKind, 0);
    Reader values(BitText("1 100 0 0 1 100"));  // two values: +1, -2
    values.gamma.PrepareToDecode();
    EXPECT_NE(values.gamma.m_nRunKind, 0);
    int8_t out[2];
    EXPECT_EQ(values.gamma.Read(out, 2), 2u);
    EXPECT_EQ(out[0], 1);
    EXPECT_EQ(out[1], -2);
    Reader none(Bytes{});
    none.gamma.PrepareToDecode();
    EXPECT_EQ(none.gamma.m_nRunKind, 1);
    EXPECT_EQ(none.gamma.Read(out, 2), 0u);
}

TEST(MGLGammaDecodeContext, RunsCarryAcrossReads) {
    // Five zeros, then the values 3, -1.
    Bytes data = Encode([](MGLEncodeBitStream& bits) {
        EncodeGammaRuns<int32_t>(bits, {0, 0, 0, 0, 0, 3, -1});
    });
    Reader r(data);
    r.gamma.PrepareToDecode();
    int8_t out[4];
    std::memset(out, 0x55, sizeof(out));
    EXPECT_EQ(r.gamma.Read(out, 0), 0u);
    EXPECT_EQ(r.gamma.Read(out, 2), 2u);
    EXPECT_EQ(r.gamma.Read(out, 2), 2u);
    EXPECT_EQ(out[0] | out[1], 0);
    EXPECT_EQ(r.gamma.Read(out, 2), 2u);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[1], 3);
    EXPECT_EQ(r.gamma.Read(out, 1), 1u);
    EXPECT_EQ(out[0], -1);
}

TEST(MGLGammaDecodeContext, RoundTripsBytesAndWordsInPiecesOfAnySize) {
    std::mt19937 rng(21);
    std::vector<int32_t> words;
    for (int i = 0; i < 20000; ++i) {
        uint32_t nKind = rng() % 3;
        int32_t v = nKind == 0 ? 0 : int32_t(rng() % (nKind == 1 ? 5 : 30000)) + 1;
        words.push_back(rng() % 2 ? v : -v);
    }
    // Bytes: magnitudes whose low 8 bits are not zero.
    std::vector<int32_t> bytes;
    for (int32_t v : words) {
        int8_t b = int8_t(v);
        bytes.push_back(b == -128 ? 127 : b);
    }
    Bytes codedWords = Encode([&](MGLEncodeBitStream& bits) { EncodeGammaRuns(bits, words); });
    Bytes codedBytes = Encode([&](MGLEncodeBitStream& bits) { EncodeGammaRuns(bits, bytes); });
    for (uint32_t nPiece : {1u, 7u, 300u, 100000u}) {
        Reader rw(codedWords);
        rw.gamma.PrepareToDecode();
        Reader rb(codedBytes);
        rb.gamma.PrepareToDecode();
        std::vector<int16_t> gotWords;
        std::vector<int8_t> gotBytes;
        while (gotWords.size() < words.size()) {
            int16_t buf[512];
            uint32_t n =
                std::min<uint32_t>(nPiece, std::min<size_t>(512, words.size() - gotWords.size()));
            ASSERT_EQ(rw.gamma.ReadWords(buf, n), n);
            gotWords.insert(gotWords.end(), buf, buf + n);
        }
        while (gotBytes.size() < bytes.size()) {
            int8_t buf[512];
            uint32_t n =
                std::min<uint32_t>(nPiece, std::min<size_t>(512, bytes.size() - gotBytes.size()));
            ASSERT_EQ(rb.gamma.Read(buf, n), n);
            gotBytes.insert(gotBytes.end(), buf, buf + n);
        }
        for (size_t i = 0; i < words.size(); ++i) {
            ASSERT_EQ(gotWords[i], words[i]) << i;
            ASSERT_EQ(gotBytes[i], bytes[i]) << i;
        }
    }
}

TEST(MGLGammaDecodeContext, AMagnitudeWithZeroLowBitsEndsTheCall) {
    Bytes data = Encode([](MGLEncodeBitStream& bits) {
        EncodeGammaRuns<int32_t>(bits, {5, 256, 7});
    });
    Reader r(data);
    r.gamma.PrepareToDecode();
    uint8_t out[3];
    EXPECT_EQ(r.gamma.Read(out, 3), 1u);
    EXPECT_EQ(out[0], 5);
}

// ------------------------------------------------------------------ Huffman

namespace {

Bytes HuffmanEncode(const Bytes& data, int32_t nMode) {
    MemoryOutput out;
    MGLEncodeBitStream bits(1024);
    bits.AttachOutputStream(&out);
    HuffmanEncoder enc(bits, nMode);
    enc.Encode(data);
    bits.Flush();
    return out.m_data;
}

Bytes HuffmanDecode(const Bytes& coded, int32_t nMode, size_t nSize, uint32_t nPiece) {
    MemoryInput in(coded);
    MGLDecodeBitStream bits(0x10000);
    bits.AttachInputStream(&in);
    MGLHuffmanDecodeContext dec(&bits);
    EXPECT_EQ(dec.PrepareToDecode(nMode), 0);
    Bytes got(nSize);
    size_t nDone = 0;
    while (nDone < nSize) {
        uint32_t n = uint32_t(std::min<size_t>(nPiece, nSize - nDone));
        uint32_t nGot = dec.Read(got.data() + nDone, n);
        nDone += nGot;
        if (nGot < n) {
            break;
        }
    }
    got.resize(nDone);
    return got;
}

}  // namespace

TEST(MGLHuffmanDecodeContext, FirstSymbolIsEightRawBits) {
    Bytes data = BitText("01000001");  // 'A' from the empty tree
    MemoryInput in(data);
    MGLDecodeBitStream bits(64);
    bits.AttachInputStream(&in);
    MGLHuffmanDecodeContext dec(&bits);
    dec.PrepareToDecode(1);
    EXPECT_EQ(dec.DecodeSymbol(dec.m_pCurrentTree), uint32_t('A'));
    const OrvixHuffmanTree& t = *dec.m_pCurrentTree;
    EXPECT_EQ(t.m_nodes[512].m_nWeight, 2);
    EXPECT_EQ(t.m_nodes[t.m_nSymbolNode[static_cast<int>('A')]].m_nWeight, 1);
    EXPECT_EQ(t.m_nodes[t.m_nEscapeNode].m_nWeight, 1);
}

TEST(MGLHuffmanDecodeContext, ModeZeroSharesTreeZero) {
    MGLDecodeBitStream bits(64);
    MGLHuffmanDecodeContext dec(&bits);
    dec.PrepareToDecode(0);
    for (int i = 1; i < 256; ++i) {
        ASSERT_EQ(dec.GetTree(i), dec.GetTree(0));
    }
    EXPECT_NE(dec.GetTree(256), dec.GetTree(0));
    dec.PrepareToDecode(1);
    EXPECT_NE(dec.GetTree(1), dec.GetTree(0));
    EXPECT_NE(dec.GetTree(255), dec.GetTree(254));
}

TEST(MGLHuffmanDecodeContext, ZeroBytesCarryRunLengths) {
    // 0 with run 1 (no more zeros), 7, 0 with run 4 (three more zeros).
    Bytes plain = {0, 7, 0, 0, 0, 0};
    Bytes coded = HuffmanEncode(plain, 1);
    EXPECT_EQ(HuffmanDecode(coded, 1, plain.size(), 1000), plain);
    // Pending zeros come out across reads.
    EXPECT_EQ(HuffmanDecode(coded, 1, plain.size(), 1), plain);
}

TEST(MGLHuffmanDecodeContext, RoundTripsInBothModes) {
    struct Case {
        const char* name;
        Bytes data;
    };
    const Case cases[] = {
        {"empty", {}},
        {"one", {42}},
        {"random", RandomBytes(30000, 31)},
        {"repetitive", RepetitiveBytes(60000, 32)},
        {"text", RealText()},
        {"binary", RealBinary(80000)},
        {"zeros", Bytes(5000, 0)},
    };
    for (const Case& c : cases) {
        for (int32_t nMode : {0, 1}) {
            Bytes coded = HuffmanEncode(c.data, nMode);
            for (uint32_t nPiece : {1u, 333u, 65536u}) {
                if (nPiece == 1 && c.data.size() > 20000) {
                    continue;
                }
                ASSERT_EQ(HuffmanDecode(coded, nMode, c.data.size(), nPiece), c.data)
                    << c.name << " mode " << nMode << " piece " << nPiece;
            }
        }
    }
}

TEST(MGLHuffmanDecodeContext, ModeOneRescalesAndModeZeroFreezes) {
    // Enough of one symbol to push the root past 0x3FFF.
    Bytes data(0x5000, 'x');
    for (size_t i = 0; i < data.size(); i += 7) {
        data[i] = 'y';
    }
    for (int32_t nMode : {0, 1}) {
        Bytes coded = HuffmanEncode(data, nMode);
        MemoryInput in(coded);
        MGLDecodeBitStream bits(0x10000);
        bits.AttachInputStream(&in);
        MGLHuffmanDecodeContext dec(&bits);
        dec.PrepareToDecode(nMode);
        Bytes got(data.size());
        ASSERT_EQ(dec.Read(got.data(), uint32_t(got.size())), got.size());
        EXPECT_EQ(got, data);
        uint16_t nRoot = dec.GetTree('x')->m_nodes[512].m_nWeight;
        if (nMode == 0) {
            EXPECT_EQ(nRoot, 0x3FFF);  // stopped adapting
        } else {
            EXPECT_LE(nRoot, 0x3FFF);  // halved on passing it
            EXPECT_GT(nRoot, 0x1000);
        }
    }
}

TEST(MGLHuffmanDecodeContext, RunLengthTreeFillsUpAndGoesOn) {
    // More than 256 distinct zero-run lengths: the run-length tree gets full
    // and later lengths overwrite its lowest leaf on both sides.
    Bytes data;
    std::mt19937 rng(41);
    for (int i = 0; i < 700; ++i) {
        data.push_back(uint8_t(1 + rng() % 200));
        data.insert(data.end(), 1 + rng() % 600, 0);
    }
    for (int32_t nMode : {0, 1}) {
        Bytes coded = HuffmanEncode(data, nMode);
        EXPECT_EQ(HuffmanDecode(coded, nMode, data.size(), 4096), data) << nMode;
    }
}

TEST(MGLHuffmanDecodeContext, EndOfDataEndsTheRead) {
    Bytes data = RandomBytes(100, 42);
    Bytes coded = HuffmanEncode(data, 1);
    coded.resize(coded.size() / 2);
    Bytes got = HuffmanDecode(coded, 1, 100000, 100000);
    EXPECT_LT(got.size(), 100000u);
}

TEST(MGLHuffmanDecodeContext, WithoutPreparationNothingIsRead) {
    MemoryInput in(RandomBytes(64, 1));
    MGLDecodeBitStream bits(64);
    bits.AttachInputStream(&in);
    MGLHuffmanDecodeContext dec(&bits);
    uint8_t buf[8];
    EXPECT_EQ(dec.Read(buf, 8), 0u);
}

TEST(MGLHuffmanDecodeContext, RunLengthsBeyondTheLeafRangeEndTheRead) {
    // An escaped run length of 0xFFFFFFFF cannot be a leaf (its link would
    // read as the escape's): the read ends there.
    Bytes data = Encode([](MGLEncodeBitStream& bits) {
        bits.PutBits(0, 8);  // byte 0 from the empty byte tree
        PutGamma(bits, 0xFFFFFFFFu);
    });
    MemoryInput in(data);
    MGLDecodeBitStream bits(64);
    bits.AttachInputStream(&in);
    MGLHuffmanDecodeContext dec(&bits);
    dec.PrepareToDecode(1);
    uint8_t out[16];
    EXPECT_EQ(dec.Read(out, 16), 1u);
    EXPECT_TRUE(dec.GetTree(MGLHuffmanDecodeContext::RUN_LENGTH_TREE)->IsEmpty());
}

TEST(MGLHuffmanDecodeContext, RoundTripsManySizes) {
    for (uint32_t nSize : kSweepSizes) {
        for (const Bytes& data : {RandomBytes(nSize, nSize), RepetitiveBytes(nSize, nSize + 1)}) {
            for (int32_t nMode : {0, 1}) {
                ASSERT_EQ(HuffmanDecode(HuffmanEncode(data, nMode), nMode, data.size(), 4096), data)
                    << nSize << " mode " << nMode;
            }
        }
    }
}

namespace {

// The reader and trees of two decoders after the same steps compare equal:
// the bits left, the position in the buffer and every tree in use.
void ExpectSameState(const MGLDecodeBitStream& a, const MGLDecodeBitStream& b,
                     const MGLHuffmanDecodeContext& da, const MGLHuffmanDecodeContext& db,
                     const std::string& where) {
    ASSERT_EQ(a.m_nBitsLeft, b.m_nBitsLeft) << where;
    ASSERT_EQ(a.m_nCurrentWord, b.m_nCurrentWord) << where;
    ASSERT_EQ(a.m_nBytesLeft, b.m_nBytesLeft) << where;
    ASSERT_EQ(a.m_pReadPointer - a.m_pBuffer, b.m_pReadPointer - b.m_pBuffer) << where;
    ASSERT_EQ(da.m_nRunLength, db.m_nRunLength) << where;
    for (int i = 0; i < MGLHuffmanDecodeContext::TREE_COUNT; ++i) {
        if (da.m_nMode == 0 && i != 0 && i != MGLHuffmanDecodeContext::RUN_LENGTH_TREE) {
            continue;
        }
        const OrvixHuffmanTree& ta = *da.GetTree(i);
        const OrvixHuffmanTree& tb = *db.GetTree(i);
        ASSERT_EQ(ta.m_nNextFree, tb.m_nNextFree) << where << " tree " << i;
        ASSERT_EQ(ta.m_nEscapeNode, tb.m_nEscapeNode) << where << " tree " << i;
        ASSERT_EQ(std::memcmp(ta.m_nSymbolNode, tb.m_nSymbolNode, sizeof(ta.m_nSymbolNode)), 0)
            << where << " tree " << i;
        for (int32_t k = ta.m_nNextFree; k <= OrvixHuffmanTree::ROOT; ++k) {
            ASSERT_EQ(ta.m_nodes[k].m_nWeight, tb.m_nodes[k].m_nWeight) << where << " node " << k;
            ASSERT_EQ(ta.m_nodes[k].m_nLink, tb.m_nodes[k].m_nLink) << where << " node " << k;
            ASSERT_EQ(ta.m_nodes[k].m_nParent, tb.m_nodes[k].m_nParent) << where << " node " << k;
        }
    }
    ASSERT_EQ(da.m_pCurrentTree - da.GetTree(0), db.m_pCurrentTree - db.GetTree(0)) << where;
}

// Bytes whose zero runs take many lengths and whose other values skew to a
// few, long enough for mode-0 trees to stop adapting.
Bytes SkewedBytes(size_t n, uint32_t nSeed) {
    std::mt19937 rng(nSeed);
    std::geometric_distribution<int> small(0.35);
    Bytes b;
    while (b.size() < n) {
        if (rng() % 5 == 0) {
            b.insert(b.end(), 1 + rng() % (rng() % 8 == 0 ? 2000 : 40), 0);
        } else {
            const int v = small(rng);
            b.push_back(uint8_t(rng() % 2 ? v + 1 : -v - 1));
        }
    }
    b.resize(n);
    return b;
}

}  // namespace

// The bytes of a ReadNonZero: zeros with the stored values at their
// places. Fails the test when the places do not rise within the count or a
// stored value is zero.
void ExpandNonZero(const std::vector<uint32_t>& entries, uint32_t nStored, uint32_t nCount,
                   Bytes& out, const std::string& where) {
    std::memset(out.data(), 0, nCount);
    for (uint32_t k = 0; k < nStored; ++k) {
        const uint32_t nAt = entries[k] >> 8;
        ASSERT_LT(nAt, nCount) << where;
        ASSERT_TRUE(k == 0 || nAt > (entries[k - 1] >> 8)) << where;
        ASSERT_NE(entries[k] & 0xFF, 0u) << where;
        out[nAt] = uint8_t(entries[k]);
    }
}

TEST(MGLHuffmanDecodeContext, FastReadMatchesBitByBitDecoding) {
    // Coded data of both modes and bytes that were never coded (any tree
    // shapes, escapes and endings), handed over in pieces and through
    // readers with small buffers and sources that deliver a few bytes at a
    // time; outputs, reader positions and trees agree after every read, both
    // for Read and for ReadNonZero (its non-zero bytes with their places).
    struct Input {
        const char* name;
        Bytes coded;
        int32_t nMode;
    };
    std::vector<Input> inputs;
    for (int32_t nMode : {0, 1}) {
        inputs.push_back({"skewed", HuffmanEncode(SkewedBytes(400000, 7 + nMode), nMode), nMode});
        inputs.push_back({"repetitive", HuffmanEncode(RepetitiveBytes(150000, 9), nMode), nMode});
        inputs.push_back({"random", HuffmanEncode(RandomBytes(60000, 11), nMode), nMode});
        inputs.push_back({"text", HuffmanEncode(RealText(), nMode), nMode});
        inputs.push_back({"uncoded", RandomBytes(20000, 13 + nMode), nMode});
        inputs.push_back({"uncoded sparse", SkewedBytes(20000, 17 + nMode), nMode});
    }
    struct Reading {
        uint32_t nBuffer;
        uint32_t nChunk;
    };
    const Reading readings[] = {{0x4000, 0}, {64, 0}, {4, 0}, {0x1000, 7}, {12, 3}};
    const uint32_t pieces[] = {1, 768, 3, 65536, 100, 9000};
    for (const Input& in : inputs) {
        for (const Reading& r : readings) {
            if (r.nBuffer < 64 && in.coded.size() > 100000) {
                continue;
            }
            for (bool bNonZero : {false, true}) {
                MemoryInput srcA(in.coded, r.nChunk), srcB(in.coded, r.nChunk);
                MGLDecodeBitStream bitsA(r.nBuffer), bitsB(r.nBuffer);
                bitsA.AttachInputStream(&srcA);
                bitsB.AttachInputStream(&srcB);
                MGLHuffmanDecodeContext fast(&bitsA), plain(&bitsB);
                ASSERT_EQ(fast.PrepareToDecode(in.nMode), 0);
                ASSERT_EQ(plain.PrepareToDecode(in.nMode), 0);
                Bytes outA(65536), outB(65536);
                std::vector<uint32_t> entries(65536);
                size_t nTotal = 0;
                for (int k = 0; nTotal < 2000000; ++k) {
                    const uint32_t n = pieces[k % std::size(pieces)];
                    uint32_t nStored = 0;
                    const uint32_t nA = bNonZero ? fast.ReadNonZero(n, entries.data(), &nStored)
                                                 : fast.Read(outA.data(), n);
                    const uint32_t nB = plain.ReadBitByBit(outB.data(), n);
                    const std::string where = std::string(in.name) + " mode " +
                                              std::to_string(in.nMode) + " buffer " +
                                              std::to_string(r.nBuffer) + " read " +
                                              std::to_string(k) + (bNonZero ? " non-zero" : "");
                    if (bNonZero) {
                        ASSERT_LE(nStored, nA) << where;
                        ExpandNonZero(entries, nStored, nA, outA, where);
                    }
                    ASSERT_EQ(nA, nB) << where;
                    ASSERT_EQ(std::memcmp(outA.data(), outB.data(), nA), 0) << where;
                    ExpectSameState(bitsA, bitsB, fast, plain, where);
                    nTotal += nA;
                    if (nA < n) {
                        break;
                    }
                    // Reads of the caller's own between the decoder's.
                    if (k % 7 == 3) {
                        ASSERT_EQ(bitsA.GetBits(5), bitsB.GetBits(5)) << where;
                    }
                }
            }
        }
    }
}

namespace {

// Sound-like planes: a plane of mostly zeros and small values of either sign,
// then a plane of widely spread bytes whose spread follows the byte before.
Bytes PlaneBytes(size_t n, uint32_t nSeed) {
    std::mt19937 rng(nSeed);
    std::geometric_distribution<int> small(0.45);
    Bytes b;
    b.reserve(n);
    while (b.size() < n / 2) {
        if (rng() % 3 != 0) {
            b.push_back(0);
        } else {
            const int v = small(rng);
            b.push_back(uint8_t(rng() % 2 != 0 ? v + 1 : -v - 1));
        }
    }
    while (b.size() < n) {
        const uint32_t nSpread = 2u + (b.back() & 0x3F) * 4u;
        b.push_back(uint8_t(b.back() + rng() % nSpread - nSpread / 2));
    }
    return b;
}

// Bytes that nearly all follow one context, so that its tree passes the
// root limit (rescaled in mode 1, frozen in mode 0).
Bytes OneContextBytes(size_t n, uint32_t nSeed) {
    std::mt19937 rng(nSeed);
    Bytes b(n);
    for (uint8_t& x : b) {
        const uint32_t r = rng() % 64;
        x = r < 40 ? 1 : r < 60 ? uint8_t(2 + r % 5) : uint8_t(rng());
    }
    return b;
}

// The tree at index nTree of two decoders is the same: the nodes in use, the
// leaf entries, the escape and the free position.
testing::AssertionResult SameTreeAt(const MGLHuffmanDecodeContext& a,
                                    const MGLHuffmanDecodeContext& b, int nTree) {
    const OrvixHuffmanTree& ta = *a.GetTree(nTree);
    const OrvixHuffmanTree& tb = *b.GetTree(nTree);
    if (ta.m_nNextFree != tb.m_nNextFree || ta.m_nEscapeNode != tb.m_nEscapeNode) {
        return testing::AssertionFailure() << "tree " << nTree << " free/escape differ";
    }
    if (std::memcmp(ta.m_nSymbolNode, tb.m_nSymbolNode, sizeof(ta.m_nSymbolNode)) != 0) {
        return testing::AssertionFailure() << "tree " << nTree << " leaf entries differ";
    }
    for (int32_t k = ta.m_nNextFree; k <= OrvixHuffmanTree::ROOT; ++k) {
        const OrvixHuffmanNode& na = ta.m_nodes[k];
        const OrvixHuffmanNode& nb = tb.m_nodes[k];
        if (na.m_nWeight != nb.m_nWeight || na.m_nParent != nb.m_nParent ||
            na.m_nLink != nb.m_nLink) {
            return testing::AssertionFailure() << "tree " << nTree << " node " << k << " differs";
        }
    }
    return testing::AssertionSuccess();
}

}  // namespace

TEST(MGLHuffmanDecodeContext, AdaptiveTreesMatchThePlainDecoderAfterEverySymbol) {
    // Coded sound-like planes, one-context data whose tree passes the root
    // limit, and the same streams with flipped bits, cut short or replaced by
    // noise, in both modes, read one byte at a time (by Read and ReadNonZero
    // in turn, with a longer read now and then) through small buffers and
    // sources that deliver a few bytes at a time: after every symbol the byte,
    // the reader's position, the tree it came from, the run-length tree, the
    // current tree and the pending run are those of the bit-by-bit decoder
    // (whose update sums the children instead of counting up, and walks one
    // bit at a time).
    std::mt19937 rng(7272);
    int nRescaled = 0, nFrozen = 0;
    for (int nRound = 0; nRound < 12; ++nRound) {
        const int32_t nMode = nRound % 2;
        const bool bOneContext = nRound % 4 >= 2;
        const Bytes plain =
            bOneContext ? OneContextBytes(28000, 31 + nRound) : PlaneBytes(8000, 37 + nRound);
        Bytes coded = HuffmanEncode(plain, nMode);
        const int nDamage = (nRound / 4) % 3;  // 0 whole, 1 flipped bits, 2 cut/noise
        if (nDamage == 1) {
            for (int k = 0; k < 4; ++k) {
                coded[coded.size() / 8 + rng() % (coded.size() * 7 / 8)] ^=
                    uint8_t(1u << (rng() % 8));
            }
        } else if (nDamage == 2) {
            coded.resize(coded.size() / 3 + rng() % (coded.size() / 2));
            if (nRound % 8 >= 4) {
                const size_t nFrom = coded.size() / 2;
                for (size_t k = nFrom; k < coded.size(); ++k) {
                    coded[k] = uint8_t(rng());
                }
            }
        }
        const uint32_t nChunk = nRound % 3 == 0 ? 0 : 1 + rng() % 7;
        const uint32_t nBuffer = nRound % 3 == 1 ? 4u << (rng() % 3) : 0x1000;
        MemoryInput inFast(coded, nChunk), inPlain(coded, nChunk);
        MGLDecodeBitStream bitsFast(nBuffer), bitsPlain(nBuffer);
        bitsFast.AttachInputStream(&inFast);
        bitsPlain.AttachInputStream(&inPlain);
        MGLHuffmanDecodeContext fast(&bitsFast), plainDec(&bitsPlain);
        ASSERT_EQ(fast.PrepareToDecode(nMode), 0);
        ASSERT_EQ(plainDec.PrepareToDecode(nMode), 0);
        Bytes outFast(64), outPlain(64);
        std::vector<uint32_t> entries(64);
        const std::string where = "round " + std::to_string(nRound);
        for (uint32_t nStep = 0;; ++nStep) {
            const uint32_t n = nStep % 97 == 96 ? 1 + rng() % 64 : 1;
            const int nTree = int(fast.m_pCurrentTree - fast.GetTree(0));
            uint32_t nGot;
            if (nStep % 2 == 0) {
                nGot = fast.Read(outFast.data(), n);
            } else {
                uint32_t nStored = 0;
                nGot = fast.ReadNonZero(n, entries.data(), &nStored);
                ExpandNonZero(entries, nStored, nGot, outFast, where);
            }
            const uint32_t nWant = plainDec.ReadBitByBit(outPlain.data(), n);
            ASSERT_EQ(nGot, nWant) << where << " step " << nStep;
            ASSERT_EQ(std::memcmp(outFast.data(), outPlain.data(), nGot), 0)
                << where << " step " << nStep;
            ASSERT_EQ(bitsFast.m_nBitsLeft, bitsPlain.m_nBitsLeft) << where << " step " << nStep;
            ASSERT_EQ(bitsFast.m_nCurrentWord, bitsPlain.m_nCurrentWord)
                << where << " step " << nStep;
            ASSERT_EQ(bitsFast.m_nBytesLeft, bitsPlain.m_nBytesLeft) << where << " step " << nStep;
            ASSERT_EQ(fast.m_nRunLength, plainDec.m_nRunLength) << where << " step " << nStep;
            ASSERT_EQ(fast.m_pCurrentTree - fast.GetTree(0),
                      plainDec.m_pCurrentTree - plainDec.GetTree(0))
                << where << " step " << nStep;
            ASSERT_TRUE(SameTreeAt(fast, plainDec, nTree)) << where << " step " << nStep;
            ASSERT_TRUE(SameTreeAt(fast, plainDec, MGLHuffmanDecodeContext::RUN_LENGTH_TREE))
                << where << " step " << nStep;
            if (nGot < n) {
                break;
            }
        }
        ExpectSameState(bitsFast, bitsPlain, fast, plainDec, where + " at the end");
        if (bOneContext && nDamage == 0) {
            // More symbols than the root limit followed byte 1: its tree was
            // rescaled (mode 1) or stopped counting at the limit (mode 0).
            uint32_t nAfterOne = 0;
            for (size_t k = 1; k < plain.size(); ++k) {
                nAfterOne += plain[k - 1] == 1 ? 1 : 0;
            }
            const uint32_t nRoot = fast.GetTree(1)->m_nodes[OrvixHuffmanTree::ROOT].m_nWeight;
            ASSERT_GT(nAfterOne, uint32_t(OrvixHuffmanTree::ROOT_LIMIT) + 1000) << where;
            if (nMode == 1 && nRoot <= OrvixHuffmanTree::ROOT_LIMIT) {
                ++nRescaled;
            }
            if (nMode == 0 && nRoot >= OrvixHuffmanTree::ROOT_LIMIT && nRoot < nAfterOne) {
                ++nFrozen;
            }
        }
    }
    EXPECT_EQ(nRescaled, 1);
    EXPECT_EQ(nFrozen, 1);
}

namespace {

// Coefficient-like bytes for mode 0: a few small values and short zero runs,
// so that the shared tree stops adapting early and then serves many symbols;
// from nLateFrom on, a value never seen before or a long zero run (a new run
// length) now and then, each changing the frozen tree's codes.
Bytes FrozenThenGrowingBytes(size_t n, size_t nLateFrom, uint32_t nSeed) {
    std::mt19937 rng(nSeed);
    Bytes b;
    b.reserve(n + 128);
    while (b.size() < n) {
        const uint32_t r = rng() % 100;
        if (r < 45) {
            b.push_back(1);
        } else if (r < 60) {
            b.push_back(255);
        } else if (r < 65) {
            b.push_back(2);
        } else {
            b.insert(b.end(), 1 + rng() % 3, 0);
        }
        if (b.size() > nLateFrom && rng() % 5000 == 0) {
            b.push_back(uint8_t(3 + rng() % 200));
        }
        if (b.size() > nLateFrom && rng() % 5000 == 0) {
            b.insert(b.end(), 40 + rng() % 50, 0);
        }
    }
    return b;
}

}  // namespace

TEST(MGLHuffmanDecodeContext, FastReadMatchesBitByBitWhileAFrozenTreeGainsValues) {
    // Mode 0: the shared tree stops adapting after its first symbols and the
    // fast reader then looks most codes up (two at a time where a value and
    // the symbol after it fit the table's bits); values and run lengths first
    // seen long after that change the codes again and again. Read and
    // ReadNonZero, in pieces of one and two bytes (a pair that would not fit
    // the piece), odd sizes and whole rows, give the bit-by-bit decoder's
    // bytes, reader position and trees after every read.
    const Bytes plain = FrozenThenGrowingBytes(140000, 30000, 5);
    const Bytes coded = HuffmanEncode(plain, 0);
    const uint32_t pieces[] = {1, 2, 1, 3, 46080, 2, 777, 1, 4096};
    for (bool bNonZero : {false, true}) {
        MemoryInput srcA(coded), srcB(coded);
        MGLDecodeBitStream bitsA(0x1000), bitsB(0x1000);
        bitsA.AttachInputStream(&srcA);
        bitsB.AttachInputStream(&srcB);
        MGLHuffmanDecodeContext fast(&bitsA), slow(&bitsB);
        ASSERT_EQ(fast.PrepareToDecode(0), 0);
        ASSERT_EQ(slow.PrepareToDecode(0), 0);
        Bytes outA(46080), outB(46080);
        std::vector<uint32_t> entries(46080);
        size_t nTotal = 0;
        for (int k = 0;; ++k) {
            const uint32_t n = pieces[k % std::size(pieces)];
            uint32_t nStored = 0;
            const std::string where =
                "read " + std::to_string(k) + (bNonZero ? " non-zero" : " bytes");
            const uint32_t nA = bNonZero ? fast.ReadNonZero(n, entries.data(), &nStored)
                                         : fast.Read(outA.data(), n);
            if (bNonZero) {
                ExpandNonZero(entries, nStored, nA, outA, where);
            }
            const uint32_t nB = slow.ReadBitByBit(outB.data(), n);
            ASSERT_EQ(nA, nB) << where;
            ASSERT_EQ(std::memcmp(outA.data(), outB.data(), nA), 0) << where;
            ASSERT_TRUE(SameTreeAt(fast, slow, 0)) << where;
            ASSERT_TRUE(SameTreeAt(fast, slow, MGLHuffmanDecodeContext::RUN_LENGTH_TREE)) << where;
            ExpectSameState(bitsA, bitsB, fast, slow, where);
            ASSERT_EQ(std::memcmp(outA.data(), plain.data() + nTotal,
                                  std::min<size_t>(nA, plain.size() - nTotal)),
                      0)
                << where;
            nTotal += nA;
            if (nA < n || nTotal >= plain.size()) {
                break;
            }
        }
        EXPECT_GE(nTotal, plain.size());
    }
}

TEST(MGLGammaDecodeContext, RoundTripsManySizes) {
    for (uint32_t nSize : kSweepSizes) {
        std::mt19937 rng(nSize);
        std::vector<int32_t> values(nSize);
        for (int32_t& v : values) {
            v = rng() % 3 == 0 ? 0 : int32_t(rng() % 255) - 127;
        }
        Bytes coded = Encode([&](MGLEncodeBitStream& bits) { EncodeGammaRuns(bits, values); });
        Reader r(coded);
        r.gamma.PrepareToDecode();
        std::vector<int16_t> got(nSize + 1);
        ASSERT_EQ(r.gamma.ReadWords(got.data(), nSize), nSize);
        for (uint32_t i = 0; i < nSize; ++i) {
            ASSERT_EQ(got[i], values[i]) << nSize << " at " << i;
        }
    }
}

TEST(MGLGammaDecodeContext, RunsMatchTheBitByBitDecoder) {
    // Runs of short and long codes (magnitudes past 8 bits, past 16 bits,
    // with zero low bits), then damaged and truncated streams and noise, read
    // in pieces of any size from sources that deliver a few bytes at a time
    // into buffers of 4 to 64 bytes: the values, their number and the
    // reader's state after each piece agree with the bit-by-bit decoder.
    std::mt19937 rng(1772);
    for (int nRound = 0; nRound < 400; ++nRound) {
        const bool bWords = nRound % 2 == 0;
        const uint32_t nSpread = 1u << (rng() % (bWords ? 18 : 10));
        std::vector<int32_t> values(rng() % 3000);
        for (int32_t& v : values) {
            const uint32_t r = rng();
            v = r % 5 < 2 ? 0 : int32_t(1 + (r >> 4) % nSpread) * (r % 2 != 0 ? -1 : 1);
        }
        Bytes coded = Encode([&](MGLEncodeBitStream& bits) { EncodeGammaRuns(bits, values); });
        switch (nRound % 5) {
            case 3:
                for (int k = 0; k < 3 && !coded.empty(); ++k) {
                    coded[rng() % coded.size()] ^= uint8_t(1u << (rng() % 8));
                }
                break;
            case 4:
                coded.resize(rng() % (coded.size() + 1));
                for (uint8_t& b : coded) {
                    b = rng() % 2 == 0 ? b : uint8_t(rng());
                }
                break;
            default:
                break;
        }
        const uint32_t nChunk = rng() % 4 == 0 ? 0 : 1 + rng() % 9;
        const uint32_t nBuffer = 4u << (rng() % 5);
        MemoryInput inGot(coded, nChunk), inWant(coded, nChunk);
        MGLDecodeBitStream bitsGot(nBuffer), bitsWant(nBuffer);
        bitsGot.AttachInputStream(&inGot);
        bitsWant.AttachInputStream(&inWant);
        MGLGammaDecodeContext got(&bitsGot);
        got.PrepareToDecode();
        gamma_reference::Runs want(bitsWant);
        std::vector<int16_t> gotWords(700), wantWords(700);
        Bytes gotBytes(700), wantBytes(700);
        for (int nPiece = 0; nPiece < 40; ++nPiece) {
            const uint32_t n = rng() % 5 == 0 ? 1 : rng() % 700;
            uint32_t nGot, nWant;
            if (bWords) {
                nGot = got.ReadWords(gotWords.data(), n);
                nWant = want.Read<int16_t, 0xFFFF>(wantWords.data(), n);
                ASSERT_EQ(nGot, nWant) << nRound << " piece " << nPiece;
                ASSERT_TRUE(
                    std::equal(gotWords.begin(), gotWords.begin() + nGot, wantWords.begin()))
                    << nRound << " piece " << nPiece;
            } else {
                nGot = got.Read(gotBytes.data(), n);
                nWant = want.Read<uint8_t, 0xFF>(wantBytes.data(), n);
                ASSERT_EQ(nGot, nWant) << nRound << " piece " << nPiece;
                ASSERT_TRUE(
                    std::equal(gotBytes.begin(), gotBytes.begin() + nGot, wantBytes.begin()))
                    << nRound << " piece " << nPiece;
            }
            ASSERT_EQ(bitsGot.m_nBitsLeft, bitsWant.m_nBitsLeft) << nRound << " piece " << nPiece;
            ASSERT_EQ(bitsGot.m_nCurrentWord, bitsWant.m_nCurrentWord) << nRound;
            ASSERT_EQ(bitsGot.m_nBytesLeft, bitsWant.m_nBytesLeft) << nRound;
            ASSERT_EQ(bitsGot.m_pReadPointer - bitsGot.m_pBuffer,
                      bitsWant.m_pReadPointer - bitsWant.m_pBuffer)
                << nRound;
            if (nGot < n && nPiece > 30) {
                break;
            }
        }
    }
}

TEST(MGLGammaDecodeContext, SingleCodesAcrossWordsMatchTheBitByBitDecoder) {
    // GetGammaCode alone at every offset, codes that run into the next
    // buffered word or past the buffer: value and reader state as bit by bit.
    std::mt19937 rng(1872);
    for (int nRound = 0; nRound < 2000; ++nRound) {
        Bytes data(4 + rng() % 24);
        for (uint8_t& b : data) {
            b = uint8_t(rng() % 3 == 0 ? 0xAA : rng());
        }
        const uint32_t nBuffer = 4u << (rng() % 3);
        MemoryInput inGot(data), inWant(data);
        MGLDecodeBitStream bitsGot(nBuffer), bitsWant(nBuffer);
        bitsGot.AttachInputStream(&inGot);
        bitsWant.AttachInputStream(&inWant);
        const int32_t nSkip = int32_t(rng() % 40);
        if (nSkip != 0) {
            bitsGot.GetBits(nSkip > 32 ? 32 : nSkip);
            bitsWant.GetBits(nSkip > 32 ? 32 : nSkip);
        }
        MGLGammaDecodeContext got(&bitsGot);
        for (int k = 0; k < 8; ++k) {
            ASSERT_EQ(got.GetGammaCode(), gamma_reference::GammaCode(bitsWant)) << nRound;
            ASSERT_EQ(bitsGot.m_nBitsLeft, bitsWant.m_nBitsLeft) << nRound;
            ASSERT_EQ(bitsGot.m_nCurrentWord, bitsWant.m_nCurrentWord) << nRound;
            ASSERT_EQ(bitsGot.m_nBytesLeft, bitsWant.m_nBytesLeft) << nRound;
        }
    }
}

TEST(MGLGammaDecodeContext, LongCodesFromTheWindowMatchTheBitByBitDecoder) {
    // Codes of every length (1 to 31 value bits, the smallest and largest
    // value of each and one between), alone and as run values, at every bit
    // offset of a word and through buffers of 4 to 16 bytes, also cut off
    // inside the code: value, count and reader state as bit by bit.
    std::vector<uint32_t> values;
    for (uint32_t k = 0; k < 32; ++k) {
        const uint32_t nLow = 1u << k;
        values.push_back(nLow);
        values.push_back(nLow | (nLow - 1));
        values.push_back(k == 0 ? nLow : nLow | ((0x9E3779B9u >> (32 - k)) & (nLow - 1)));
    }
    for (uint32_t nOffset = 0; nOffset < 40; ++nOffset) {
        for (uint32_t v : values) {
            for (const bool bRun : {false, true}) {
                Bytes data = Encode([&](MGLEncodeBitStream& bits) {
                    if (nOffset != 0) {
                        bits.PutBits(0, int32_t(nOffset));
                    }
                    if (bRun) {
                        // A value run of three: the long value between short ones.
                        bits.PutBits(0x80000000u, 1);
                        PutGamma(bits, 3);
                        bits.PutBits(0, 1);
                        PutGamma(bits, 5);
                        bits.PutBits(v % 2 != 0 ? 0x80000000u : 0, 1);
                        PutGamma(bits, v);
                        bits.PutBits(0, 1);
                        PutGamma(bits, 2);
                    } else {
                        PutGamma(bits, v);
                        PutGamma(bits, v);
                    }
                });
                for (const size_t nKeep : {data.size(), data.size() - 2, data.size() / 2}) {
                    Bytes cut(data.begin(), data.begin() + long(nKeep));
                    for (const uint32_t nBuffer : {4u, 8u, 16u}) {
                        const std::string where = "value " + std::to_string(v) + " offset " +
                                                  std::to_string(nOffset) + " kept " +
                                                  std::to_string(nKeep) + " buffer " +
                                                  std::to_string(nBuffer) + (bRun ? " run" : "");
                        MemoryInput inGot(cut), inWant(cut);
                        MGLDecodeBitStream bitsGot(nBuffer), bitsWant(nBuffer);
                        bitsGot.AttachInputStream(&inGot);
                        bitsWant.AttachInputStream(&inWant);
                        for (uint32_t n = nOffset; n > 0;) {
                            const uint32_t m = n > 32 ? 32 : n;
                            bitsGot.GetBits(int32_t(m));
                            bitsWant.GetBits(int32_t(m));
                            n -= m;
                        }
                        MGLGammaDecodeContext got(&bitsGot);
                        if (bRun) {
                            got.PrepareToDecode();
                            gamma_reference::Runs want(bitsWant);
                            std::vector<int16_t> gotWords(4), wantWords(4);
                            const uint32_t nGot = got.ReadWords(gotWords.data(), 3);
                            const uint32_t nWant = want.Read<int16_t, 0xFFFF>(wantWords.data(), 3);
                            ASSERT_EQ(nGot, nWant) << where;
                            ASSERT_TRUE(std::equal(gotWords.begin(), gotWords.begin() + nGot,
                                                   wantWords.begin()))
                                << where;
                        } else {
                            for (int k = 0; k < 2; ++k) {
                                ASSERT_EQ(got.GetGammaCode(), gamma_reference::GammaCode(bitsWant))
                                    << where;
                            }
                        }
                        ASSERT_EQ(bitsGot.m_nBitsLeft, bitsWant.m_nBitsLeft) << where;
                        ASSERT_EQ(bitsGot.m_nCurrentWord, bitsWant.m_nCurrentWord) << where;
                        ASSERT_EQ(bitsGot.m_nBytesLeft, bitsWant.m_nBytesLeft) << where;
                    }
                }
            }
        }
    }
}
