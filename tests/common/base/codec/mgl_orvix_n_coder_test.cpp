/*
 * Tests a pair of stream contexts that code bytes as phrases and literals under adaptive
 * probability models. Two fixtures chain a context to a bit stream and an in-memory byte stream,
 * and two helpers push whole buffers through them in pieces of a chosen size. The order is to
 * attach the byte stream, prepare the context, transfer data and, when encoding, flush before
 * taking the bytes. Several tests go below that interface: they inspect the model store, build
 * streams symbol by symbol, or cut and corrupt coded data. A subclass with a plain symbol search
 * serves as the reference for the decoder's arithmetic.
 */
#include "common/base/codec/mgl_orvix_n_coder.h"

#include "common/base/codec/crc32.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>

#include "common/base/codec/codec_test_support.h"

using namespace codec_test;
using Orvix::MGLDecodeBitStream;
using Orvix::MGLEncodeBitStream;
using Orvix::MGLOrvixNDecodeContext;
using Orvix::MGLOrvixNEncodeContext;

namespace {

// The members point at one another, enc to bits and bits to out, so their declaration order
// matters: each is built after the one it uses and destroyed before it.
struct NCoderEncoder {
    NCoderEncoder() : bits(0x4000), enc(&bits) {
        bits.AttachOutputStream(&out);
        EXPECT_EQ(enc.PrepareToEncode(nullptr), 0);
    }
    // Flush has to come first, since coded bits may still be held back until then. The bytes are
    // returned as a copy, so they outlive the encoder.
    Bytes Finish() {
        EXPECT_EQ(enc.Flush(), 0);
        return out.m_data;
    }
    MemoryOutput out;
    MGLEncodeBitStream bits;
    MGLOrvixNEncodeContext enc;
};

// Takes the coded bytes by value and moves them into its own input, so a caller may pass a
// temporary. The declaration order keeps in alive for as long as bits and dec refer to it.
struct NCoderDecoder {
    explicit NCoderDecoder(Bytes coded) : in(std::move(coded)), bits(0x10000), dec(&bits) {
        bits.AttachInputStream(&in);
        EXPECT_EQ(dec.PrepareToDecode(), 0);
    }
    MemoryInput in;
    MGLDecodeBitStream bits;
    MGLOrvixNDecodeContext dec;
};

// Splits data into Write calls of nPiece bytes with a shorter last one: 10 bytes in pieces of 7
// become calls of 7 and 3. nPiece must not be 0, or the loop would not advance. Empty data makes
// no call, so the result is just what Flush emits.
Bytes NCoderEncodeBytes(const Bytes& data, uint32_t nPiece) {
    auto e = std::make_unique<NCoderEncoder>();
    for (size_t i = 0; i < data.size(); i += nPiece) {
        uint32_t n = uint32_t(std::min<size_t>(nPiece, data.size() - i));
        EXPECT_EQ(e->enc.Write(data.data() + i, n), n);
    }
    return e->Finish();
}

// The caller has to supply the decoded size, because the encoder writes no end mark and the
// decoder could run on into padding. The result is cut to the bytes delivered, so a stream that
// stops early shows up as a shorter buffer.
Bytes NCoderDecodeBytes(const Bytes& coded, size_t nSize, uint32_t nPiece) {
    auto d = std::make_unique<NCoderDecoder>(coded);
    Bytes got(nSize);
    size_t nDone = 0;
    while (nDone < nSize) {
        uint32_t n = uint32_t(std::min<size_t>(nPiece, nSize - nDone));
        uint32_t nGot = d->dec.Read(got.data() + nDone, n);
        nDone += nGot;
        // A short count means the decoder has stopped; without this exit, a Read that returns 0
        // would repeat forever.
        if (nGot < n) {
            break;
        }
    }
    got.resize(nDone);
    return got;
}

}  // namespace

TEST(MGLOrvixNCoder, ClassRecords) {
    MGLEncodeBitStream wbits(16);
    MGLDecodeBitStream rbits(16);
    MGLOrvixNEncodeContext enc(&wbits);
    MGLOrvixNDecodeContext dec(&rbits);
    EXPECT_STREQ(enc.GetClassName(), "Orvix::MGLOrvixNEncodeContext");
    // The names are compared literally, and this one carries no namespace prefix although the
    // encoder's does.
    EXPECT_STREQ(dec.GetClassName(), "MGLOrvixNDecodeContext");
    EXPECT_TRUE(enc.IsKindOf(&Orvix::MGLOrvixEncodeContext::m_RuntimeClass));
    EXPECT_TRUE(enc.IsKindOf(&SSystem::SOutputStream::m_RuntimeClass));
    EXPECT_TRUE(dec.IsKindOf(&Orvix::MGLOrvixDecodeContext::m_RuntimeClass));
    EXPECT_TRUE(dec.IsKindOf(&Orvix::MGLAbstractDecodeContext::m_RuntimeClass));
    EXPECT_TRUE(dec.IsKindOf(&SSystem::SInputStream::m_RuntimeClass));
    EXPECT_TRUE(dec.IsKindOf(&VSLObject::m_RuntimeClass));
    // The cast starts from a base pointer and must lead back to the address of the complete
    // object.
    SSystem::SInputStream* pStream = &dec;
    EXPECT_EQ(vslDynamicCast<MGLOrvixNDecodeContext>(pStream), &dec);
}

TEST(MGLOrvixNCoder, AnEmptyStreamIsFourZeroBytes) {
    NCoderEncoder e;
    uint8_t b = 0;
    // A zero-length write must leave no trace; the four bytes come from the flush alone.
    EXPECT_EQ(e.enc.Write(&b, 0), 0u);
    EXPECT_EQ(e.Finish(), (Bytes{0, 0, 0, 0}));
}

TEST(MGLOrvixNCoder, RoundTripsInPiecesOfAnySize) {
    struct Case {
        const char* name;
        Bytes data;
    };
    const Case cases[] = {
        {"empty", {}},
        {"one", {'x'}},
        {"two", {0, 0}},
        {"random", RandomBytes(40000, 61)},
        {"repetitive", RepetitiveBytes(150000, 62)},  // the history wraps
        {"text", RealText()},
        {"binary", RealBinary(100000)},
        {"zeros", Bytes(90000, 0)},
    };
    for (const Case& c : cases) {
        for (uint32_t nPiece : {7u, 4096u, 1u << 20}) {
            // Pieces of 7 are used only for inputs of up to 50000 bytes, so the 90000 zeros, for
            // example, run with the two larger sizes only.
            if (nPiece == 7 && c.data.size() > 50000) {
                continue;
            }
            Bytes coded = NCoderEncodeBytes(c.data, nPiece);
            EXPECT_EQ(coded.size() % 4, 0u);
            // Data written in sevens is read back in thousands, so piece boundaries must not
            // influence the coded form or the decoding.
            ASSERT_EQ(NCoderDecodeBytes(coded, c.data.size(), nPiece == 7 ? 1000 : 65536), c.data)
                << c.name << " " << nPiece;
        }
    }
}

// With one byte per call, a phrase longer than that has to be carried over from one Read to the
// next.
TEST(MGLOrvixNCoder, ReadsInSingleBytesToo) {
    Bytes data = RepetitiveBytes(5000, 63);
    Bytes coded = NCoderEncodeBytes(data, 5000);
    EXPECT_EQ(NCoderDecodeBytes(coded, data.size(), 1), data);
}

TEST(MGLOrvixNCoder, CompressesTextAndRepeats) {
    Bytes text = RealText();
    EXPECT_LT(NCoderEncodeBytes(text, 1 << 20).size(), text.size() / 2);
    Bytes zeros(90000, 0);
    // 1200 bytes for 90000 zeros asks for a ratio of at least 75 to 1.
    EXPECT_LT(NCoderEncodeBytes(zeros, 1 << 20).size(), 1200u);
}

TEST(MGLOrvixNCoder, ZerosAtTheStartAreAPhraseFromTheZeroedHistory) {
    auto e = std::make_unique<NCoderEncoder>();
    Bytes zeros(40, 0);
    e->enc.Write(zeros.data(), 40);
    // The first step was a phrase: the root's escape was coded, and no
    // literal grew the tree.
    const OrvixProbabilityModel& root = e->enc.m_state.m_pStore->m_root;
    uint32_t nCum;
    // The two counts tell the paths apart: coding a symbol raises its count, so the escape is
    // above 1 while byte 0 still stands at 1. nCum is just an output argument that the test
    // ignores.
    EXPECT_GT(root.m_entries[root.FindSymbol(-1, &nCum)].m_nCount, 1);
    EXPECT_EQ(root.m_entries[root.FindSymbol(0, &nCum)].m_nCount, 1);
    EXPECT_EQ(e->enc.m_state.m_pStore->m_nPoolCount, 0u);
    Bytes coded = e->Finish();
    EXPECT_EQ(NCoderDecodeBytes(coded, 40, 40), zeros);
}

TEST(MGLOrvixNCoder, DecoderAcceptsRepeatPhrasesAndStopsAtTheEndMark) {
    // Kind 0 (repeat the last byte) is never written by the encoder; build it
    // with the coder's own steps: the root's escape, kind 0, length 5, then
    // the literal 'A', then the end mark (the escape as a phrase kind).
    auto e = std::make_unique<NCoderEncoder>();
    OrvixProbabilityModel* root = &e->enc.m_state.m_pStore->m_root;
    e->enc.EncodeValue(root, OrvixProbabilityModel::ESCAPE);
    e->enc.EncodeValue(e->enc.m_pSecondModel, 0);
    e->enc.EncodeValue(e->enc.m_pThirdModel, 5);
    e->enc.EncodeValue(root, 'A');
    e->enc.EncodeValue(root, OrvixProbabilityModel::ESCAPE);
    e->enc.EncodeValue(e->enc.m_pSecondModel, OrvixProbabilityModel::ESCAPE);
    auto d = std::make_unique<NCoderDecoder>(e->Finish());
    // The 0x55 fill makes the five expected zeros meaningful, as they can only come from the
    // decoder. They are zeros because the last byte before any output is taken from a zeroed
    // history.
    Bytes got(100, 0x55);
    EXPECT_EQ(d->dec.Read(got.data(), 100), 6u);
    EXPECT_EQ(Bytes(got.begin(), got.begin() + 6), (Bytes{0, 0, 0, 0, 0, 'A'}));
    EXPECT_EQ(d->dec.m_bEnd, 1);
    EXPECT_EQ(d->dec.Read(got.data(), 100), 0u);
    // A new preparation leaves the end state.
    d->in.m_nPos = 0;
    d->bits.AttachInputStream(&d->in);
    EXPECT_EQ(d->dec.PrepareToDecode(), 0);
    EXPECT_EQ(d->dec.Read(got.data(), 3), 3u);
}

TEST(MGLOrvixNCoder, ThePoolFillsAndCodingGoesOn) {
    // Varied data creates every one of the 2048 pool models; after that no
    // hit count grows and no model is made, and the data still round-trips.
    Bytes data = RandomBytes(150000, 64);
    // Each block of 5000 bytes uses 40 values, shifted up by 3 from the block before: bytes 10000
    // to 14999 lie in 6 to 45. New contexts therefore keep turning up, and the highest value is 39
    // + 29 * 3 = 126, so nothing wraps.
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = uint8_t(data[i] % 40 + (i / 5000) * 3);
    }
    auto e = std::make_unique<NCoderEncoder>();
    size_t nSplit = 100000;
    e->enc.Write(data.data(), uint32_t(nSplit));
    Orvix::MGLOrvixNContextStore& store = *e->enc.m_state.m_pStore;
    ASSERT_EQ(store.m_nPoolCount, 2048u);
    std::vector<uint16_t> hits;
    // Lists the hit counts in a fixed order, root first and then the pool, so an index means the
    // same slot in both snapshots.
    auto collect = [&]() {
        std::vector<uint16_t> v;
        for (const OrvixChildSlot& s : store.m_root.m_children) {
            v.push_back(s.m_nCount);
        }
        for (const OrvixProbabilityModel& m : store.m_pool) {
            for (const OrvixChildSlot& s : m.m_children) {
                v.push_back(s.m_nCount);
            }
        }
        return v;
    };
    hits = collect();
    // The pool was already full at the split, so this write codes entirely in the full state, and
    // the two snapshots bracket it.
    e->enc.Write(data.data() + nSplit, uint32_t(data.size() - nSplit));
    EXPECT_EQ(store.m_nPoolCount, 2048u);
    std::vector<uint16_t> after = collect();
    for (size_t i = 0; i < hits.size(); ++i) {
        ASSERT_LE(after[i], hits[i]) << i;  // only halving changes them
    }
    Bytes coded = e->Finish();
    EXPECT_EQ(NCoderDecodeBytes(coded, data.size(), 65536), data);
}

TEST(MGLOrvixNCoder, PhrasesNeverReachTheBytesBeingWritten) {
    // A long period-1 and period-3 input: every phrase source lies behind the
    // write position, so the decoder copies only bytes that exist.
    Bytes data;
    for (int i = 0; i < 3000; ++i) {
        data.push_back('a');
    }
    for (int i = 0; i < 3000; ++i) {
        data.push_back("xyz"[i % 3]);
    }
    Bytes coded = NCoderEncodeBytes(data, 1 << 20);
    // Reads of 17 bytes do not line up with either period or with the 6000-byte total, whose last
    // read is 16 bytes.
    EXPECT_EQ(NCoderDecodeBytes(coded, data.size(), 17), data);
}

TEST(MGLOrvixNCoder, DamagedStreamsEndWithoutOverrun) {
    std::mt19937 rng(65);
    Bytes data = RealText();
    data.resize(20000);
    Bytes coded = NCoderEncodeBytes(data, 1 << 20);
    for (int round = 0; round < 20; ++round) {
        Bytes bad = coded;
        // Rounds 0 to 5 cut the stream, possibly to nothing. Later rounds alter two to five bytes;
        // the XOR value is never 0, so each step changes the byte it hits.
        if (round < 6) {
            bad.resize(rng() % bad.size());
        } else {
            for (int k = 0; k < 1 + round / 4; ++k) {
                bad[rng() % bad.size()] ^= uint8_t(1 + rng() % 255);
            }
        }
        auto d = std::make_unique<NCoderDecoder>(bad);
        Bytes out(1 << 16);
        // Damaged data can decode to far more than the original, so the number of reads is capped.
        // The decoded bytes are not compared; what matters is that each Read returns.
        for (int i = 0; i < 1000; ++i) {
            uint32_t n = d->dec.Read(out.data(), uint32_t(out.size()));
            if (n < out.size()) {
                break;
            }
        }
    }
}

// A decoder that finds each symbol the plain way: a walk over the entries
// one by one and the interval renormalised one bit at a time, zero bits
// counted as padding past the end of the data. The decoder's own quicker
// steps must give the same bytes, the same end and the same padding count.
class WalkingDecoder : public MGLOrvixNDecodeContext {
public:
    explicit WalkingDecoder(MGLDecodeBitStream* pBits) : MGLOrvixNDecodeContext(pBits) {}
    // Scales the code to the model's total, walks the counts to the entry holding that target,
    // then narrows and renormalises the interval. With counts 3, 1, 4, range 32768 and code 14000,
    // the target is 14000 * 8 / 32768 = 3; entry 0 uses up 3, so entry 1 is chosen. The code
    // becomes 14000 - 12288 = 1712 and the range 4096, which takes three more bits to reach 32768.
    // It returns false for an empty range or total, a target beyond the entries, or too much
    // padding.
    bool DecodeEntry(OrvixProbabilityModel* pModel, int32_t* pSymbol) {
        const uint32_t nTotal = pModel->m_nTotal;
        uint32_t nRange = m_nRange;
        if (nRange == 0 || nTotal == 0) {
            return false;
        }
        uint32_t t = ((m_nCode * nTotal) / nRange) & 0xFFFF;
        uint32_t nCumulative = 0;
        uint32_t i = 0;
        for (;; ++i) {
            if (i >= pModel->m_nEntryCount) {
                return false;
            }
            if (t < pModel->m_entries[i].m_nCount) {
                break;
            }
            t -= pModel->m_entries[i].m_nCount;
            nCumulative += pModel->m_entries[i].m_nCount;
        }
        // The lower bound is rounded up to match the rounding down of the target. With range
        // 32769, total 8 and 3 counts below, the bound is 12289: code 12288 still gives target 2,
        // and 12289 gives 3.
        uint32_t nCode = m_nCode - ((nCumulative & 0xFFFF) * nRange + nTotal - 1) / nTotal;
        nRange = (pModel->m_entries[i].m_nCount * nRange) / nTotal;
        if (nRange == 0) {
            return false;
        }
        while (nRange < 0x8000) {
            int32_t nBit = m_pBitStream->GetBit();
            // The value 1 signals that the data has run out, so a set data bit has to arrive as
            // some other odd value for the mask below to yield 1.
            if (nBit == 1) {
                // The count is not reset between symbols. 255 padding bits are used as zeros and
                // the 256th ends decoding, with the half-renormalised state stored because the
                // comparison test checks it.
                if (++m_nPadding >= 256) {
                    m_nCode = nCode;
                    m_nRange = nRange;
                    return false;
                }
                nBit = 0;
            }
            nCode = (nCode << 1) | uint32_t(nBit & 1);
            nRange <<= 1;
        }
        m_nCode = nCode & 0xFFFF;
        m_nRange = nRange;
        *pSymbol = pModel->m_entries[i].m_nSymbol;
        // Adapting comes last, because the interval and the symbol must be taken from the counts
        // as they stood before this symbol.
        pModel->IncreaseSymbol(i);
        return true;
    }
    // Passing *this makes the byte loop take its symbols from the DecodeEntry above.
    uint32_t Read(void* pBuffer, uint32_t nCount) override {
        return ReadBytes(*this, static_cast<uint8_t*>(pBuffer), nCount);
    }
};

TEST(MGLOrvixNCoder, DecodingMatchesAWalkingDecoderOnWholeCutAndDamagedStreams) {
    std::mt19937 rng(68);
    Bytes text = RealText();
    text.resize(12000);
    Bytes mixed = RandomBytes(3000, 69);
    Bytes more = RepetitiveBytes(6000, 70);
    mixed.insert(mixed.end(), more.begin(), more.end());
    for (const Bytes& data : {text, mixed}) {
        const Bytes coded = NCoderEncodeBytes(data, 1 << 20);
        // Round 0 keeps the stream whole, rounds 1 to 11 cut it, rounds 12 to 17 make three byte
        // changes and rounds 18 to 23 make four.
        for (int round = 0; round < 24; ++round) {
            Bytes input = coded;
            if (round >= 1 && round < 12) {
                input.resize(rng() % input.size());
            } else if (round >= 12) {
                for (int k = 0; k < 1 + round / 6; ++k) {
                    input[rng() % input.size()] ^= uint8_t(1 + rng() % 255);
                }
            }
            NCoderDecoder quick(input);
            MemoryInput in(input);
            MGLDecodeBitStream bits(0x10000);
            bits.AttachInputStream(&in);
            auto walking = std::make_unique<WalkingDecoder>(&bits);
            ASSERT_EQ(walking->PrepareToDecode(), 0);
            // The 64 spare bytes drive both decoders past the end of the data and into the
            // padding. Both buffers start zeroed, so they can be compared whole even after a short
            // read.
            Bytes a(data.size() + 64), b(data.size() + 64);
            const uint32_t nA = quick.dec.Read(a.data(), uint32_t(a.size()));
            const uint32_t nB = walking->Read(b.data(), uint32_t(b.size()));
            ASSERT_EQ(nA, nB) << "round " << round;
            EXPECT_EQ(a, b) << "round " << round;
            // Comparing the internal state as well catches a difference in renormalising that has
            // not yet reached the output bytes.
            EXPECT_EQ(quick.dec.m_nPadding, walking->m_nPadding) << "round " << round;
            EXPECT_EQ(quick.dec.m_nCode, walking->m_nCode) << "round " << round;
            EXPECT_EQ(quick.dec.m_nRange, walking->m_nRange) << "round " << round;
            if (round == 0) {
                // The whole stream (without an end mark: zero bits follow).
                ASSERT_GE(nA, data.size());
                EXPECT_EQ(Bytes(a.begin(), a.begin() + data.size()), data);
            }
        }
    }
}

TEST(MGLOrvixNCoder, PreparingAgainStartsANewStream) {
    Bytes a = RandomBytes(2000, 66);
    Bytes b = RepetitiveBytes(8000, 67);
    MemoryOutput out1, out2;
    MGLEncodeBitStream bits(0x4000);
    auto enc = std::make_unique<MGLOrvixNEncodeContext>(&bits);
    bits.AttachOutputStream(&out1);
    enc->PrepareToEncode(nullptr);
    enc->Write(a.data(), uint32_t(a.size()));
    enc->Flush();
    bits.AttachOutputStream(&out2);
    enc->PrepareToEncode(nullptr);
    enc->Write(b.data(), uint32_t(b.size()));
    enc->Flush();
    // The reused encoder must match a fresh one byte for byte, so preparation has to clear all
    // that coding a left in the models and the history.
    EXPECT_EQ(out2.m_data, NCoderEncodeBytes(b, 8000));
}

TEST(MGLOrvixNCoder, WithoutPreparationNothingHappens) {
    MGLEncodeBitStream wbits(16);
    MGLOrvixNEncodeContext enc(&wbits);
    uint8_t b = 5;
    EXPECT_EQ(enc.Write(&b, 1), 0u);
    MGLDecodeBitStream rbits(16);
    MGLOrvixNDecodeContext dec(&rbits);
    EXPECT_EQ(dec.Read(&b, 1), 0u);
}

// The coded form is what archives hold: it must not drift.
TEST(MGLOrvixNCoder, CodedFormIsStable) {
    Bytes data = RepetitiveBytes(30000, 81);
    const char* text =
        "the archive entry is coded with phrases and literals; the archive entry is read back. ";
    for (int i = 0; i < 200; ++i) {
        // Dropping 0 to 6 characters from the end of the sentence varies the distance between
        // repeats.
        data.insert(data.end(), text, text + std::strlen(text) - (i % 7));
    }
    Bytes coded = NCoderEncodeBytes(data, 1 << 20);
    MirelCL::CRC32Context crc;
    crc.Update(coded.data(), uint32_t(coded.size()));
    // Size and checksum depend on the generated input too, so a change to RepetitiveBytes would
    // alter them just as a change to the coder would.
    EXPECT_EQ(coded.size(), 5288u);
    EXPECT_EQ(crc.GetCRC(), 0xC0CE5993u);
}

TEST(MGLOrvixNCoder, ABytePastAFullNodeIsAnError) {
    // A node that already holds all 256 bytes cannot take a new one: data
    // that escapes from it and then names a root byte is damaged, and must
    // not grow the node past its 257 entries.
    auto e = std::make_unique<NCoderEncoder>();
    auto full = std::make_unique<OrvixProbabilityModel>();
    full->Initialize();
    auto root = std::make_unique<OrvixProbabilityModel>();
    root->Initialize();
    // Stand-alone models are used so that each symbol is coded with the same counts the decoder
    // will hold: first a full node, then a fresh root.
    e->enc.EncodeValue(full.get(), OrvixProbabilityModel::ESCAPE);
    e->enc.EncodeValue(root.get(), 'A');
    auto d = std::make_unique<NCoderDecoder>(e->Finish());
    Orvix::MGLOrvixNContextStore& store = *d->dec.m_state.m_pStore;
    // The node is planted after the fixture has prepared the decoder and before the first Read, so
    // it is in place for the very first symbol. Slot 0 of the root is the one followed because the
    // preceding byte in an empty history is 0.
    store.m_pool[0].Initialize();  // every byte and the escape
    store.m_nPoolCount = 1;
    store.m_root.m_children[0].m_nChild = 0;  // the context of an empty ring
    uint8_t out[8];
    EXPECT_EQ(d->dec.Read(out, 8), 0u);
    EXPECT_EQ(store.m_pool[0].m_nEntryCount, 257u);
}

TEST(MGLOrvixNCoder, RoundTripsManySizes) {
    for (uint32_t nSize : kSweepSizes) {
        // The seeds derive from the size, so the size printed on failure is enough to rebuild the
        // input.
        for (const Bytes& data : {RandomBytes(nSize, nSize), RepetitiveBytes(nSize, nSize + 1)}) {
            ASSERT_EQ(NCoderDecodeBytes(NCoderEncodeBytes(data, 4096), data.size(), 65536), data)
                << nSize;
        }
    }
}
