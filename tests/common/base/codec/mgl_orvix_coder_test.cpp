/*
 * Exercises an adaptive arithmetic coder for bytes and 16-bit values in three ways: by round
 * trips, by checking its output bits with separate arithmetic, and by comparing it step by step
 * with a plainly written reference decoder. Values pass from the encode context through its bit
 * stream into a memory sink, which holds the whole stream once Flush has run; those bytes then
 * feed a decode context through a memory input. A stream is attached before the coder writes or
 * reads, preparation starts fresh models, and RestartCode starts a new code while keeping the
 * models. The tests also read and set the coder's own fields, such as range, code, pending bits
 * and padding, so the exact state counts and not just the decoded values. The random engines have
 * fixed seeds, so a failing round can be repeated.
 */
#include "common/base/codec/mgl_orvix_coder.h"

#include "common/base/codec/crc32.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "common/base/codec/codec_test_support.h"
#include "common/base/codec/orvix_reference_decode.h"

using namespace codec_test;
using Orvix::MGLDecodeBitStream;
using Orvix::MGLEncodeBitStream;
using Orvix::MGLOrvixDecodeContext;
using Orvix::MGLOrvixEncodeContext;

namespace {

// An encoder over a memory sink, prepared.
struct Encoder {
    // The members are declared in the order they depend on each other: enc points at bits and bits
    // at out. They are built in that order and destroyed in reverse. A copied Encoder would have a
    // coder still pointing at the first one's bit stream, so it is used in place.
    Encoder() : bits(0x4000), enc(&bits) {
        bits.AttachOutputStream(&out);
        EXPECT_EQ(enc.PrepareToEncode(), 0);
    }
    // Flush pushes out the bits the coder still holds back, so the sink is complete only after it.
    // The bytes are returned as a copy and outlive the Encoder.
    Bytes Finish() {
        EXPECT_EQ(enc.Flush(), 0);
        return out.m_data;
    }
    MemoryOutput out;
    MGLEncodeBitStream bits;
    MGLOrvixEncodeContext enc;
};

struct Decoder {
    // The coded bytes are moved into the input, which therefore owns them for as long as bits
    // reads from it. The input is attached before PrepareToDecode, because preparing starts the
    // code from the stream.
    explicit Decoder(Bytes coded, uint32_t nChunk = 0)
        : in(std::move(coded), nChunk), bits(0x10000), dec(&bits) {
        bits.AttachInputStream(&in);
        EXPECT_EQ(dec.PrepareToDecode(), 0);
    }
    MemoryInput in;
    MGLDecodeBitStream bits;
    MGLOrvixDecodeContext dec;
};

// The next got.size() values, as words or as bytes widened.
uint32_t ReadPiece(Decoder& d, std::vector<int16_t>& got, bool bWords) {
    const uint32_t n = uint32_t(got.size());
    if (bWords) {
        return d.dec.ReadWords(got.data(), n);
    }
    // Bytes come back as 0 to 255 without a sign, so -3 written as a byte is compared as 253. The
    // whole buffer is copied even after a short read, so callers cut got down to the returned
    // count before they compare it.
    Bytes bytes(n);
    const uint32_t nGot = d.dec.Read(bytes.data(), n);
    std::copy(bytes.begin(), bytes.end(), got.begin());
    return nGot;
}

// Splits the data over several Write calls: 2500 bytes with nPiece 1000 go in as 1000, 1000 and
// 500. nPiece must not be 0, or the loop would not advance. Empty data makes no Write call and
// gives just what Flush emits.
Bytes EncodeBytes(const Bytes& data, uint32_t nPiece) {
    Encoder e;
    for (size_t i = 0; i < data.size(); i += nPiece) {
        uint32_t n = uint32_t(std::min<size_t>(nPiece, data.size() - i));
        EXPECT_EQ(e.enc.Write(data.data() + i, n), n);
    }
    return e.Finish();
}

// Stops at the first short read, which is how the decoder reports failure, and returns only what
// was decoded. A stream that fails early thus gives a shorter result and compares unequal to the
// original. nPiece must not be 0 here either, since reads of nothing would repeat without end.
Bytes DecodeBytes(const Bytes& coded, size_t nSize, uint32_t nPiece) {
    Decoder d(coded);
    Bytes got(nSize);
    size_t nDone = 0;
    while (nDone < nSize) {
        uint32_t n = uint32_t(std::min<size_t>(nPiece, nSize - nDone));
        uint32_t nGot = d.dec.Read(got.data() + nDone, n);
        nDone += nGot;
        if (nGot < n) {
            break;
        }
    }
    got.resize(nDone);
    return got;
}

}  // namespace

// Neither context is prepared and no stream is attached: class names and base class lookups have
// to work on a coder that was merely constructed.
TEST(MGLOrvixCoder, ClassRecords) {
    MGLEncodeBitStream wbits(16);
    MGLDecodeBitStream rbits(16);
    MGLOrvixEncodeContext enc(&wbits);
    MGLOrvixDecodeContext dec(&rbits);
    EXPECT_STREQ(enc.GetClassName(), "Orvix::MGLOrvixEncodeContext");
    EXPECT_STREQ(dec.GetClassName(), "Orvix::MGLOrvixDecodeContext");
    EXPECT_TRUE(enc.IsKindOf(&Orvix::MGLAbstractEncodeContext::m_RuntimeClass));
    EXPECT_TRUE(enc.IsKindOf(&SSystem::SOutputStream::m_RuntimeClass));
    EXPECT_TRUE(dec.IsKindOf(&Orvix::MGLAbstractDecodeContext::m_RuntimeClass));
    EXPECT_TRUE(dec.IsKindOf(&SSystem::SInputStream::m_RuntimeClass));
    // The one negative case: without it, an IsKindOf that said yes to everything would pass.
    EXPECT_FALSE(dec.IsKindOf(&SSystem::SOutputStream::m_RuntimeClass));
}

// With no symbol coded the interval's base is still 0 and no shifts have happened, so the code is
// 32 zero bits, the shortest stream the encoder produces.
TEST(MGLOrvixCoder, AnEmptyStreamIsFourZeroBytes) {
    Encoder e;
    EXPECT_EQ(e.Finish(), (Bytes{0, 0, 0, 0}));
}

TEST(MGLOrvixCoder, ZeroLengthCallsDoNothing) {
    Encoder e;
    uint8_t b = 1;
    EXPECT_EQ(e.enc.Write(&b, 0), 0u);
    // These are the values of a freshly prepared encoder. An empty Write must not code a symbol or
    // disturb the bits held for a carry, or the four zero bytes below would change.
    EXPECT_EQ(e.enc.m_nRange, 0xFFFFu);
    EXPECT_EQ(e.enc.m_nPending, -1);
    EXPECT_EQ(e.Finish(), (Bytes{0, 0, 0, 0}));

    Decoder d(RandomBytes(16, 1));
    // The code register is compared before and after, because an empty Read that took even one bit
    // would put every later symbol out of step.
    uint32_t nCode = d.dec.m_nCode;
    EXPECT_EQ(d.dec.Read(&b, 0), 0u);
    EXPECT_EQ(d.dec.m_nCode, nCode);
}

TEST(MGLOrvixCoder, ThreeHundredZerosAreTwoZerosWithRuns) {
    Encoder e;
    Bytes zeros(300, 0);
    EXPECT_EQ(e.enc.Write(zeros.data(), 300), 300u);
    Decoder d(e.Finish());
    Orvix::MGLOrvixModelTable& table = *d.dec.m_pModelTable;
    // Decodes the raw symbols instead of calling Read, which would expand the runs. A zero is
    // followed by the number of further zeros, at most 255, coded with a model of its own: 1 + 255
    // covers 256 zeros, and 1 + 43 covers the remaining 44. Both zeros use table model 0, the
    // first because coding starts there and the second because a zero came before it.
    EXPECT_EQ(d.dec.DecodeSymbol(table.m_pModels[0]), 0);
    EXPECT_EQ(d.dec.DecodeSymbol(d.dec.m_pThirdModel), 255);
    EXPECT_EQ(d.dec.DecodeSymbol(table.m_pModels[0]), 0);
    EXPECT_EQ(d.dec.DecodeSymbol(d.dec.m_pThirdModel), 43);
}

TEST(MGLOrvixCoder, RoundTripsBytesInPiecesOfAnySize) {
    struct Case {
        const char* name;
        Bytes data;
    };
    const Case cases[] = {
        {"empty", {}},
        {"one", {0}},
        {"random", RandomBytes(50000, 51)},
        {"repetitive", RepetitiveBytes(100000, 52)},
        {"text", RealText()},
        {"binary", RealBinary(200000)},
        {"zeros", Bytes(70000, 0)},
        {"ones", Bytes(70000, 0xFF)},
    };
    for (const Case& c : cases) {
        // The pieces are single bytes, a middling size and one larger than the 70000-byte and
        // 100000-byte inputs, so the last codes those in one call. Single-byte pieces are skipped
        // for data above 60000 bytes to limit the number of calls.
        for (uint32_t nPiece : {1u, 1000u, 1u << 20}) {
            if (nPiece == 1 && c.data.size() > 60000) {
                continue;
            }
            Bytes coded = EncodeBytes(c.data, nPiece);
            EXPECT_EQ(coded.size() % 4, 0u);
            // Decoding uses pieces of 777 whatever the encoder used, so the boundaries on the two
            // sides differ. For 70000 zeros coded in one call, the first read ends inside a run:
            // three runs make 768 zeros and 9 come from the fourth, whose other 247 the decoder
            // must keep for the next read.
            ASSERT_EQ(DecodeBytes(coded, c.data.size(), 777), c.data) << c.name << " " << nPiece;
        }
    }
}

TEST(MGLOrvixCoder, CompressesWhatIsPredictable) {
    Bytes data = RepetitiveBytes(100000, 53);
    EXPECT_LT(EncodeBytes(data, 100000).size(), data.size() / 3);
    Bytes text = RealText();
    // Multiplying before dividing matters here: 7 / 10 on its own is 0 in integer arithmetic.
    EXPECT_LT(EncodeBytes(text, 100000).size(), text.size() * 7 / 10);
}

TEST(MGLOrvixCoder, RoundTripsSixteenBitValues) {
    std::mt19937 rng(54);
    std::vector<int16_t> values;
    // These are 60000 draws, not values. One draw in five adds 0 to 399 zeros, which can exceed
    // the 256 that one zero and its run length cover; two in five add a value from -128 to 127;
    // the rest use the full 16 bits, most of which lie outside that small range.
    for (int i = 0; i < 60000; ++i) {
        uint32_t nKind = rng() % 5;
        if (nKind == 0) {
            values.insert(values.end(), rng() % 400, 0);
        } else if (nKind <= 2) {
            values.push_back(int16_t(int32_t(rng() % 256) - 128));
        } else {
            values.push_back(int16_t(rng()));
        }
    }
    Encoder e;
    EXPECT_EQ(e.enc.WriteWords(values.data(), uint32_t(values.size())), values.size());
    Decoder d(e.Finish());
    std::vector<int16_t> got(values.size());
    size_t nDone = 0;
    while (nDone < got.size()) {
        uint32_t n = uint32_t(std::min<size_t>(999, got.size() - nDone));
        ASSERT_EQ(d.dec.ReadWords(got.data() + nDone, n), n);
        nDone += n;
    }
    EXPECT_EQ(got, values);
}

// Data coded in parts, each part a stream of its own: the coder restarts
// for each part and the models carry over. Restarting the decoder's models
// instead (or not restarting the code) loses the second part.
TEST(MGLOrvixCoder, RestartKeepsTheModelsAcrossParts) {
    std::vector<std::vector<int16_t>> parts;
    std::mt19937 rng(7);
    // Six values in seven lie between -4 and 4 and the others spread from -2500 to 2499. The
    // models learn this skew in the first part, so the later parts depend on models carried over.
    for (int p = 0; p < 3; ++p) {
        std::vector<int16_t> v;
        for (int i = 0; i < 3000; ++i) {
            v.push_back(
                int16_t(rng() % 7 == 0 ? int32_t(rng() % 5000) - 2500 : int32_t(rng() % 9) - 4));
        }
        parts.push_back(v);
    }
    MGLEncodeBitStream bits(0x4000);
    MGLOrvixEncodeContext enc(&bits);
    ASSERT_EQ(enc.PrepareToEncode(), 0);
    std::vector<Bytes> coded;
    for (size_t p = 0; p < parts.size(); ++p) {
        MemoryOutput out;
        bits.AttachOutputStream(&out);
        // The first part runs on the code begun by PrepareToEncode. Later parts attach their own
        // sink first and then restart the code. Flush has to finish each part before the next sink
        // is attached, or bits of one part would land in another.
        if (p != 0) {
            enc.RestartCode();
        }
        enc.WriteWords(parts[p].data(), uint32_t(parts[p].size()));
        ASSERT_EQ(enc.Flush(), 0);
        coded.push_back(out.m_data);
    }
    MGLDecodeBitStream dbits(0x4000);
    MGLOrvixDecodeContext dec(&dbits);
    // Restarting needs models to keep, so on a decoder that has none it reports 1 instead of
    // starting. Preparation afterwards still works, as the loop's first pass shows.
    EXPECT_EQ(dec.RestartCode(), 1);  // never prepared
    for (size_t p = 0; p < parts.size(); ++p) {
        MemoryInput in(coded[p]);
        dbits.AttachInputStream(&in);
        // Mirrors the encoder: prepare for the first part, restart for the others. Preparing each
        // time would put fresh models against a code made with trained ones.
        ASSERT_EQ(p == 0 ? dec.PrepareToDecode() : dec.RestartCode(), 0);
        std::vector<int16_t> got(parts[p].size());
        ASSERT_EQ(dec.ReadWords(got.data(), uint32_t(got.size())), got.size());
        EXPECT_EQ(got, parts[p]) << p;
    }
    // A fresh decoder on the second part alone does not give it back.
    MemoryInput in(coded[1]);
    MGLDecodeBitStream fbits(0x4000);
    MGLOrvixDecodeContext fresh(&fbits);
    fbits.AttachInputStream(&in);
    ASSERT_EQ(fresh.PrepareToDecode(), 0);
    std::vector<int16_t> got(parts[1].size());
    // The returned count is ignored, since decoding with the wrong models may fail or may run to
    // the end with wrong values. This check is what proves that the encoder kept its models: if
    // both sides had reset them, the loop above would pass all the same.
    fresh.ReadWords(got.data(), uint32_t(got.size()));
    EXPECT_NE(got, parts[1]);
}

// With no input at all, the decoder runs on padding bits alone. The buffer of 65536 bytes is
// larger than those bits can fill, so the short read must come from the padding limit and not from
// a full buffer.
TEST(MGLOrvixCoder, DecoderTakesAtMost255PaddingBits) {
    Decoder d(Bytes{});
    Bytes out(1 << 16);
    uint32_t n = d.dec.Read(out.data(), uint32_t(out.size()));
    EXPECT_LT(n, out.size());
    // The counter stands at 256 because the request that goes over the limit is counted before it
    // fails.
    EXPECT_EQ(d.dec.m_nPadding, 256u);
    // Failed for good: the next read fails at once.
    EXPECT_EQ(d.dec.Read(out.data(), 10), 0u);
}

TEST(MGLOrvixCoder, AnEscapedZeroRunIsAnError) {
    // A zero followed by the escape where its run length belongs: damaged data.
    Encoder e;
    // EncodeValue is called directly, with the model a first value would use and then the run
    // length model, to build a sequence that names no valid run length.
    e.enc.EncodeValue(e.enc.m_pCurrentModel, 0);
    e.enc.EncodeValue(e.enc.m_pThirdModel, OrvixProbabilityModel::ESCAPE);
    Decoder d(e.Finish());
    Bytes out(100000, 0x77);
    // The zero itself was decoded before its run length failed, so it is delivered and counted.
    // The run must be left at 0, or a later read would hand out zeros that were not in the stream.
    EXPECT_EQ(d.dec.Read(out.data(), uint32_t(out.size())), 1u);
    EXPECT_EQ(d.dec.m_nZeroRun, 0u);
}

TEST(MGLOrvixCoder, DamagedStreamsEndWithoutOverrun) {
    std::mt19937 rng(55);
    Bytes data = RandomBytes(20000, 56);
    Bytes coded = EncodeBytes(data, 20000);
    for (int round = 0; round < 30; ++round) {
        Bytes bad = coded;
        // The first ten rounds cut the stream to a random shorter length, possibly 0. The other
        // twenty damage 3 bytes in round 10 and up to 6 in round 29; the XOR value is 1 to 255, so
        // each hit changes the byte it lands on.
        if (round < 10) {
            bad.resize(rng() % bad.size());
        } else {
            for (int k = 0; k < 1 + round / 5; ++k) {
                bad[rng() % bad.size()] ^= uint8_t(1 + rng() % 255);
            }
        }
        Decoder d(bad);
        Bytes out(1 << 18);
        uint32_t nTotal = 0;
        for (int i = 0; i < 64; ++i) {
            uint32_t n = d.dec.Read(out.data(), uint32_t(out.size()));
            nTotal += n;
            if (n < out.size()) {
                break;
            }
        }
        // The bound is 64 reads of 262144 bytes, 16777216 in all. The total stays below it only if
        // some read came up short, so this proves that a damaged stream comes to an end. The
        // decoded values are not checked, since damage may change them freely.
        EXPECT_LT(nTotal, 64u << 18);
    }
}

// Before preparation both calls report 0 values done, whether a stream is attached, as for the
// encoder here, or not, as for the decoder.
TEST(MGLOrvixCoder, WithoutPreparationNothingHappens) {
    MemoryOutput out;
    MGLEncodeBitStream wbits(16);
    wbits.AttachOutputStream(&out);
    MGLOrvixEncodeContext enc(&wbits);
    uint8_t b = 5;
    EXPECT_EQ(enc.Write(&b, 1), 0u);
    MGLDecodeBitStream rbits(16);
    MGLOrvixDecodeContext dec(&rbits);
    EXPECT_EQ(dec.Read(&b, 1), 0u);
}

// Unlike RestartCode, preparing again also discards the models. They were trained on random bytes
// by the first stream; if anything survived, the second stream would differ from the one a new
// encoder makes of the same data.
TEST(MGLOrvixCoder, PreparingAgainStartsANewStream) {
    Bytes a = RandomBytes(3000, 57);
    Bytes b = RepetitiveBytes(3000, 58);
    MemoryOutput out1, out2;
    MGLEncodeBitStream bits(0x4000);
    MGLOrvixEncodeContext enc(&bits);
    bits.AttachOutputStream(&out1);
    enc.PrepareToEncode();
    enc.Write(a.data(), uint32_t(a.size()));
    enc.Flush();
    bits.AttachOutputStream(&out2);
    enc.PrepareToEncode();
    enc.Write(b.data(), uint32_t(b.size()));
    enc.Flush();
    EXPECT_EQ(out2.m_data, EncodeBytes(b, 5000));
    EXPECT_EQ(DecodeBytes(out2.m_data, b.size(), 5000), b);
}

// The code is the binary expansion of the interval's base: the sum of every
// step's rounded-up share, each at the scale of its step. Summed here with
// plain big-number arithmetic, it must equal the coder's bits, carries and all.
TEST(MGLOrvixCoder, TheCodeIsTheExactBaseOfTheInterval) {
    std::mt19937 rng(59);
    for (int round = 0; round < 6; ++round) {
        Encoder e;
        auto model = std::make_unique<OrvixProbabilityModel>();
        model->Initialize();
        // One coded symbol: the amount it adds to the interval's base, and how many doublings came
        // before it, which fixes the bit position where that amount is added.
        struct Step {
            uint32_t nIncrement;
            uint32_t nShiftsBefore;
        };
        std::vector<Step> steps;
        uint32_t nShifts = 0;
        uint32_t nRange = 0xFFFF;
        for (int i = 0; i < 20000; ++i) {
            // Often the last entries, whose bases push long runs of 1 bits
            // that a carry later turns over.
            uint32_t nIndex = rng() % 3 != 0 ? model->m_nEntryCount - 1 - rng() % 2
                                             : rng() % model->m_nEntryCount;
            // Count sum and total are taken from the model before EncodeSymbol is called, so the
            // expected step uses the same counts that the coder is given.
            uint32_t nCum = 0;
            for (uint32_t k = 0; k < nIndex; ++k) {
                nCum += model->m_entries[k].m_nCount;
            }
            uint32_t nTotal = model->m_nTotal;
            // The base is rounded up and the range below is rounded down, so neighbouring symbols
            // cannot overlap. For entry 1 of a fresh model with 257 counts of 1 and range 0xFFFF,
            // the base grows by 255 and the new range is 255; 8 doublings bring it to 65280, and
            // the next step is added 8 bits further right.
            steps.push_back({(nCum * nRange + nTotal - 1) / nTotal, nShifts});
            uint32_t r = model->m_entries[nIndex].m_nCount * nRange / nTotal;
            // The share must not be 0, or this loop would not end. That holds as long as count
            // times range is at least the total.
            while (r < 0x8000) {
                r <<= 1;
                ++nShifts;
            }
            e.enc.EncodeSymbol(model.get(), nIndex, nCum);
            // Comparing the range after every symbol shows the first step that goes wrong, where
            // the bits at the end would only show that something did.
            ASSERT_EQ(e.enc.m_nRange, r);
            nRange = r;
        }
        Bytes coded = e.Finish();

        // Bit i of the sum: most significant first, 32 + shifts bits in all.
        size_t nBits = 32 + nShifts;
        std::vector<uint8_t> sum(nBits, 0);
        for (const Step& s : steps) {
            // The first step's unit is bit 31, the last of the initial 32; after 8 shifts it is
            // bit 39. The addition then works leftwards from there, one bit at a time, for as long
            // as value bits or a carry remain.
            size_t nLsb = 31 + s.nShiftsBefore;  // the step's unit
            uint32_t nCarry = 0;
            uint64_t v = s.nIncrement;
            for (size_t pos = nLsb; pos < nBits && (v != 0 || nCarry != 0); --pos) {
                uint32_t t = sum[pos] + uint32_t(v & 1) + nCarry;
                sum[pos] = uint8_t(t & 1);
                nCarry = t >> 1;
                v >>= 1;
                // A carry out of bit 0 would mean that the base had reached 1, outside the
                // starting interval. The break also keeps the unsigned pos from being decremented
                // below 0.
                if (pos == 0) {
                    ASSERT_EQ(nCarry, 0u);
                    break;
                }
            }
        }
        // The stream is filled up to whole 32-bit words: 42 bits take 8 bytes. The bits after the
        // last real one must be 0, which the loop checks as well.
        ASSERT_EQ(coded.size(), (nBits + 31) / 32 * 4);
        for (size_t i = 0; i < coded.size() * 8; ++i) {
            uint32_t nBit = (coded[i / 8] >> (7 - i % 8)) & 1;
            ASSERT_EQ(nBit, i < nBits ? sum[i] : 0u) << "bit " << i << " of " << nBits;
        }
        // The first 16 bits are always zero.
        EXPECT_EQ(coded[0] | coded[1], 0);
    }
}

TEST(MGLOrvixCoder, CarryRunsIntoTheHeldBits) {
    // high 0xFFFF and low 0xFFF0 with range 0x8000: coding entry 1 of a fresh
    // model adds 128 to low, and the carry runs through high into the held
    // bits (0 followed by `pending` ones), which turn into 1 0...0.
    struct Case {
        int32_t nPending;
        Bytes expected;
    };
    const Case cases[] = {
        // held 011 -> 100; then 16 zero bits of high, low 0x0070, 9 shifts
        {2, {0x80, 0x00, 0x00, 0x0E, 0, 0, 0, 0}},
        // held 0 -> 1
        {0, {0x80, 0x00, 0x00, 0x38, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        Encoder e;
        auto model = std::make_unique<OrvixProbabilityModel>();
        model->Initialize();
        // The state is set by hand, since ordinary data would seldom line up a full high half, a
        // low half about to overflow and a chosen number of held bits.
        e.enc.m_nPending = c.nPending;
        e.enc.m_nHigh = 0xFFFF;
        e.enc.m_nLow = 0xFFF0;
        e.enc.m_nRange = 0x8000;
        // The step adds 1 * 0x8000 / 257 rounded up, which is 128: 0xFFF0 + 0x80 leaves 0x0070 in
        // low and carries into high, which goes from 0xFFFF to 0 and carries again into the held
        // bits. The new range is 127, and 9 doublings bring it to 65024.
        e.enc.EncodeSymbol(model.get(), 1, 1);
        EXPECT_EQ(e.enc.m_nHigh, 0u);
        EXPECT_EQ(e.Finish(), c.expected) << c.nPending;
    }
}

// The coded form is what archives and media files hold: it must not drift.
TEST(MGLOrvixCoder, CodedFormIsStable) {
    // Round trips cannot notice a change made to encoder and decoder alike, but it would make
    // stored data unreadable. The size and checksum pin the exact bytes, so a difference here
    // means the format has changed.
    Bytes data = RepetitiveBytes(20000, 80);
    Bytes coded = EncodeBytes(data, 20000);
    MirelCL::CRC32Context crc;
    crc.Update(coded.data(), uint32_t(coded.size()));
    EXPECT_EQ(coded.size(), 4980u);
    EXPECT_EQ(crc.GetCRC(), 0xBB2FB52Du);
}

TEST(MGLOrvixCoder, RoundTripsManySizes) {
    for (uint32_t nSize : kSweepSizes) {
        // Both inputs depend on nSize alone, so the size printed on a failure is enough to repeat
        // it.
        for (const Bytes& data : {RandomBytes(nSize, nSize), RepetitiveBytes(nSize, nSize + 1)}) {
            ASSERT_EQ(DecodeBytes(EncodeBytes(data, 4096), data.size(), 65536), data) << nSize;
        }
    }
}

TEST(MGLOrvixCoder, DecodeSymbolIndexMatchesThePlainArithmetic) {
    // Any model (counts in falling order or not, totals that disagree with
    // them, entry counts of 1 to 257), any code and range (the 32 code bits
    // of a fresh start included) and streams that end early: index, code,
    // range, padding and the bits left agree with divisions and a walk.
    std::mt19937 rng(1672);
    auto pModel = std::make_unique<OrvixProbabilityModel>();
    for (int nRound = 0; nRound < 20000; ++nRound) {
        // Kind 0 keeps the fresh model. Kind 1 uses all 257 entries and the others a random number
        // of them, kind 3 replaces the total with one unrelated to the counts, and kind 4 allows
        // counts up to 65535. If nCountLimit comes out as 1, every count is 0, and kinds 1 and 2
        // then have a total of 0 on which both decoders must still agree.
        pModel->Initialize();
        const uint32_t nKind = uint32_t(nRound % 5);
        if (nKind != 0) {
            pModel->m_nEntryCount = nKind == 1 ? 257 : 1 + rng() % 257;
            pModel->m_nTotal = 0;
            const uint32_t nCountLimit = nKind == 4 ? 0x10000 : 1 + rng() % 300;
            for (uint32_t i = 0; i < pModel->m_nEntryCount; ++i) {
                pModel->m_entries[i].m_nCount = uint16_t(rng() % nCountLimit);
                pModel->m_nTotal += pModel->m_entries[i].m_nCount;
            }
            if (nKind == 3) {
                pModel->m_nTotal = 1 + rng() % (rng() % 2 == 0 ? 3 : 0x20000);
            }
        }
        // With 0 to 11 bytes read through a 4-byte buffer, refills and the end of the data fall in
        // the middle of the six steps, and the length need not be a multiple of 4.
        Bytes data(rng() % 12);
        for (uint8_t& b : data) {
            b = uint8_t(rng() % 3 == 0 ? 0 : rng());
        }
        MemoryInput inGot(data), inWant(data);
        MGLDecodeBitStream bitsGot(4), bitsWant(4);
        bitsGot.AttachInputStream(&inGot);
        bitsWant.AttachInputStream(&inWant);
        // The context is not prepared: its state is written directly below, and the model is
        // passed in, so DecodeSymbolIndex can be tried from states that decoding a real stream
        // would not reach.
        MGLOrvixDecodeContext dec(&bitsGot);
        orvix_reference::State want;
        // In order: a 32-bit code with the starting range; a code that may exceed its range; the
        // regular state, with range from 0x8000 to 0xFFFF and the code below it; and unrestricted
        // 17-bit values, where the range can even be 0.
        switch (rng() % 4) {
            case 0:
                want.nCode = uint32_t(rng());
                want.nRange = 0xFFFF;
                break;
            case 1:
                want.nCode = rng() % 0x10000;
                want.nRange = 1 + rng() % 0x10000;
                break;
            case 2:
                want.nRange = 0x8000 + rng() % 0x8000;
                want.nCode = rng() % want.nRange;
                break;
            default:
                want.nCode = rng() % 0x20000;
                want.nRange = rng() % 0x20000;
                break;
        }
        // Half of the rounds begin with 250 to 255 padding bits already used, so that a few more
        // bits past the end of the data reach the limit.
        want.nPadding = rng() % 2 == 0 ? 0 : 250 + rng() % 6;
        dec.m_nCode = want.nCode;
        dec.m_nRange = want.nRange;
        dec.m_nPadding = want.nPadding;
        for (int nStep = 0; nStep < 6; ++nStep) {
            const int32_t nWant = orvix_reference::DecodeSymbolIndex(want, bitsWant, *pModel);
            ASSERT_EQ(dec.DecodeSymbolIndex(pModel.get()), nWant) << nRound << " step " << nStep;
            ASSERT_EQ(dec.m_nCode, want.nCode) << nRound << " step " << nStep;
            ASSERT_EQ(dec.m_nRange, want.nRange) << nRound << " step " << nStep;
            ASSERT_EQ(dec.m_nPadding, want.nPadding) << nRound << " step " << nStep;
            // The reader's position must match too. A decoder that read ahead could return the
            // right index and still leave the bit stream in a different place.
            ASSERT_EQ(bitsGot.m_nBitsLeft, bitsWant.m_nBitsLeft) << nRound << " step " << nStep;
            ASSERT_EQ(bitsGot.m_nCurrentWord, bitsWant.m_nCurrentWord) << nRound;
            ASSERT_EQ(bitsGot.m_nBytesLeft, bitsWant.m_nBytesLeft) << nRound;
            // A negative index means failure. The break comes after the comparisons, so the state
            // left behind by a failing step is checked as well.
            if (nWant < 0) {
                break;
            }
        }
    }
}

TEST(MGLOrvixCoder, ReadsInPiecesKeepThePlainDecodersState) {
    // Sound-like values (mostly small, zero runs, a few literals), whole,
    // damaged and cut short, and noise, read in pieces of 1 to 700 values
    // through a 4-byte buffer, and reads that go on after a failure: after
    // every piece the values, their number, code, range, padding and the
    // reader's bits agree with the plainly written decoder.
    std::mt19937 rng(3672);
    for (int nRound = 0; nRound < 48; ++nRound) {
        // The round number modulo 8 picks the treatment: 3 flips one bit, 5 cuts the stream in
        // half, 7 is noise, and the others stay whole. Only remainders 1 and 5 use bytes, so the
        // halved streams are the byte ones.
        const bool bWords = nRound % 4 != 1;
        const size_t nSize = 1 + rng() % 12000;
        std::vector<int16_t> values(nSize);
        for (int16_t& v : values) {
            const uint32_t r = rng();
            v = r % 5 < 2 ? 0 : int16_t(int32_t(r >> 8) % 7 - 3);
            if (r % 97 == 0) {
                v = int16_t(r >> 12);
            }
            // Bytes are kept as 0 to 255 so that the values equal what Read gives back after
            // widening.
            if (!bWords) {
                v = int16_t(uint8_t(v));
            }
        }
        Bytes coded;
        if (nRound % 8 == 7) {
            coded.resize(rng() % 600);
            for (uint8_t& b : coded) {
                b = uint8_t(rng());
            }
        } else {
            Encoder e;
            if (bWords) {
                EXPECT_EQ(e.enc.WriteWords(values.data(), uint32_t(nSize)), nSize);
            } else {
                Bytes bytes(values.begin(), values.end());
                EXPECT_EQ(e.enc.Write(bytes.data(), uint32_t(nSize)), nSize);
            }
            coded = e.Finish();
            if (nRound % 8 == 3) {
                coded[rng() % coded.size()] ^= uint8_t(1u << (rng() % 8));
            } else if (nRound % 8 == 5) {
                coded.resize(coded.size() / 2);
            }
        }
        MemoryInput inGot(coded), inWant(coded);
        MGLDecodeBitStream bitsGot(4), bitsWant(4);
        bitsGot.AttachInputStream(&inGot);
        bitsWant.AttachInputStream(&inWant);
        MGLOrvixDecodeContext dec(&bitsGot);
        ASSERT_EQ(dec.PrepareToDecode(), 0);
        orvix_reference::Order1Decoder want(bitsWant);
        size_t nTotal = 0;
        int nFailures = 0;
        // Reading goes on past nSize, into values made from the flushed and padding bits, because
        // both decoders must agree there too. It stops 2000 values beyond the data or after three
        // short reads, so at least two reads are tried on a decoder that has already failed.
        for (int nPiece = 0; nTotal < nSize + 2000 && nFailures < 3; ++nPiece) {
            const uint32_t n = 1 + rng() % 700;
            std::vector<int16_t> got(n), expected(n);
            uint32_t nGot;
            if (bWords) {
                nGot = dec.ReadWords(got.data(), n);
            } else {
                Bytes bytes(n);
                nGot = dec.Read(bytes.data(), n);
                std::copy(bytes.begin(), bytes.end(), got.begin());
            }
            const uint32_t nWant = want.Read(expected.data(), n, bWords);
            ASSERT_EQ(nGot, nWant) << nRound << " piece " << nPiece;
            got.resize(nGot);
            expected.resize(nWant);
            ASSERT_EQ(got, expected) << nRound << " piece " << nPiece;
            const orvix_reference::State& state = want.CoderState();
            ASSERT_EQ(dec.m_nCode, state.nCode) << nRound << " piece " << nPiece;
            ASSERT_EQ(dec.m_nRange, state.nRange) << nRound << " piece " << nPiece;
            ASSERT_EQ(dec.m_nPadding, state.nPadding) << nRound << " piece " << nPiece;
            ASSERT_EQ(bitsGot.m_nBitsLeft, bitsWant.m_nBitsLeft) << nRound << " piece " << nPiece;
            ASSERT_EQ(bitsGot.m_nCurrentWord, bitsWant.m_nCurrentWord) << nRound;
            ASSERT_EQ(bitsGot.m_nBytesLeft, bitsWant.m_nBytesLeft) << nRound;
            nTotal += nGot;
            nFailures += nGot < n ? 1 : 0;
        }
        if (nRound % 8 < 3) {
            EXPECT_GE(nTotal, nSize) << nRound;
        }
    }
}

TEST(MGLOrvixCoder, DecodingMatchesThePlainDecoder) {
    // Coded streams of skewed and flat values, large values that escape,
    // long zero runs and totals that halve, then the same streams damaged
    // and plain noise: values, their number and all 260 models agree with
    // the plainly written decoder.
    std::mt19937 rng(2672);
    for (int nRound = 0; nRound < 60; ++nRound) {
        const bool bWords = nRound % 2 == 0;
        const size_t nSize = 1 + rng() % 30000;
        // The spread runs from 1 to 2048. At 1 every value is 0 and the stream is nothing but zero
        // runs; at 2048 the values reach from -1024 to 1023, and most of the nonzero ones do not
        // fit a byte.
        const uint32_t nSpread = 1u << (rng() % 12);
        std::vector<int16_t> values(nSize);
        for (int16_t& v : values) {
            const uint32_t r = rng();
            v = r % 7 < 3 ? 0 : int16_t(int32_t(r >> 8) % int32_t(nSpread) - int32_t(nSpread / 2));
            if (!bWords) {
                v = int16_t(uint8_t(v));
            }
        }
        Bytes coded;
        // Remainder 5 is noise and remainder 3 gets up to four flipped bits. Both occur in odd
        // rounds, so in this test damaged input is read as bytes.
        if (nRound % 6 == 5) {
            coded.resize(rng() % 4000);
            for (uint8_t& b : coded) {
                b = uint8_t(rng());
            }
        } else {
            Encoder e;
            if (bWords) {
                EXPECT_EQ(e.enc.WriteWords(values.data(), uint32_t(nSize)), nSize);
            } else {
                Bytes bytes(values.begin(), values.end());
                EXPECT_EQ(e.enc.Write(bytes.data(), uint32_t(nSize)), nSize);
            }
            coded = e.Finish();
            if (nRound % 6 == 3) {
                for (int k = 0; k < 4 && !coded.empty(); ++k) {
                    coded[rng() % coded.size()] ^= uint8_t(1u << (rng() % 8));
                }
            }
        }
        Decoder d(coded);
        MemoryInput in(coded);
        MGLDecodeBitStream bits(0x10000);
        bits.AttachInputStream(&in);
        orvix_reference::Order1Decoder want(bits);
        std::vector<int16_t> got(nSize + 64), expected(nSize + 64);
        uint32_t nGot;
        if (bWords) {
            nGot = d.dec.ReadWords(got.data(), uint32_t(got.size()));
        } else {
            Bytes bytes(got.size());
            nGot = d.dec.Read(bytes.data(), uint32_t(bytes.size()));
            std::copy(bytes.begin(), bytes.end(), got.begin());
        }
        const uint32_t nWant = want.Read(expected.data(), uint32_t(expected.size()), bWords);
        ASSERT_EQ(nGot, nWant) << nRound;
        got.resize(nGot);
        expected.resize(nWant);
        ASSERT_EQ(got, expected) << nRound;
        // The remainders 0 to 2 are undamaged, so the start of the result must also equal the
        // original values. Agreement with the reference alone would not show that either decoder
        // is right.
        if (nRound % 6 < 3) {
            EXPECT_GE(nGot, nSize) << nRound;
            EXPECT_TRUE(std::equal(values.begin(), values.end(), got.begin())) << nRound;
        }
        // Models 0 to 256 are the table and the other three are the separate models. memcmp
        // compares the whole struct, order of entries included, so any field added to the model
        // must be kept identical by both decoders.
        for (uint32_t m = 0; m < 260; ++m) {
            const OrvixProbabilityModel* pModel =
                m < 257                                      ? d.dec.m_pModelTable->m_pModels[m]
                : m == orvix_reference::Order1Decoder::kLow  ? d.dec.m_pFirstModel
                : m == orvix_reference::Order1Decoder::kHigh ? d.dec.m_pSecondModel
                                                             : d.dec.m_pThirdModel;
            ASSERT_EQ(std::memcmp(pModel, &want.Model(m), sizeof(OrvixProbabilityModel)), 0)
                << nRound << " model " << m;
        }
    }
}

TEST(MGLOrvixCoder, EntriesSeenForTheFirstTimeMatchThePlainDecoder) {
    // Contexts that meet most byte values for the first time (entries found
    // among the last ones, which still count 1, and moved in front of them),
    // then so many that no entry counts 1 until the counts halve, in bytes
    // and in words with escapes; read in pieces: after every piece the
    // values, the coder state and all 260 models agree with the plainly
    // written decoder.
    std::mt19937 rng(7207);
    for (int nRound = 0; nRound < 12; ++nRound) {
        const bool bWords = nRound % 2 == 1;
        const size_t nSize = nRound < 4 ? 3000 : 60000;
        std::vector<int16_t> values(nSize);
        for (size_t i = 0; i < nSize; ++i) {
            const uint32_t r = rng();
            // Uniform bytes, or a few contexts and a skewed spread.
            int32_t v = nRound % 3 == 0 ? int32_t(r % 256) - 128
                                        : int32_t(r % 4) * int32_t((r >> 8) % 64) - 96;
            if (bWords && r % 53 == 0) {
                v = int16_t(r >> 7);
            }
            values[i] = int16_t(bWords ? v : int32_t(uint8_t(v)));
        }
        Encoder e;
        if (bWords) {
            EXPECT_EQ(e.enc.WriteWords(values.data(), uint32_t(nSize)), nSize);
        } else {
            Bytes bytes(values.begin(), values.end());
            EXPECT_EQ(e.enc.Write(bytes.data(), uint32_t(nSize)), nSize);
        }
        Bytes coded = e.Finish();
        // Rounds 8 to 11 flip one bit somewhere between one third and five sixths of the stream,
        // so the models are well filled by the time decoding goes wrong.
        if (nRound >= 8) {
            coded[coded.size() / 3 + rng() % (coded.size() / 2)] ^= 0x10;
        }
        Decoder d(coded);
        MemoryInput in(coded);
        MGLDecodeBitStream bits(0x10000);
        bits.AttachInputStream(&in);
        orvix_reference::Order1Decoder want(bits);
        size_t nDone = 0;
        while (nDone < nSize + 100) {
            const uint32_t n = 1 + rng() % 5000;
            std::vector<int16_t> got(n), expected(n);
            const uint32_t nGot = ReadPiece(d, got, bWords);
            const uint32_t nWant = want.Read(expected.data(), n, bWords);
            ASSERT_EQ(nGot, nWant) << nRound;
            got.resize(nGot);
            expected.resize(nWant);
            ASSERT_EQ(got, expected) << nRound;
            if (nRound < 8) {
                // Limits the comparison to values that exist, as the last piece may run past the
                // data: with 58000 of 60000 done and 5000 read, 2000 are compared. The inner min
                // keeps the unsigned subtraction from wrapping.
                const size_t nCheck = std::min(got.size(), nSize - std::min(nDone, nSize));
                EXPECT_TRUE(std::equal(got.begin(), got.begin() + nCheck, values.begin() + nDone))
                    << nRound;
            }
            ASSERT_EQ(d.dec.m_nCode, want.CoderState().nCode) << nRound;
            ASSERT_EQ(d.dec.m_nRange, want.CoderState().nRange) << nRound;
            for (uint32_t m = 0; m < 260; ++m) {
                const OrvixProbabilityModel* pModel =
                    m < 257                                      ? d.dec.m_pModelTable->m_pModels[m]
                    : m == orvix_reference::Order1Decoder::kLow  ? d.dec.m_pFirstModel
                    : m == orvix_reference::Order1Decoder::kHigh ? d.dec.m_pSecondModel
                                                                 : d.dec.m_pThirdModel;
                ASSERT_EQ(std::memcmp(pModel, &want.Model(m), sizeof(OrvixProbabilityModel)), 0)
                    << nRound << " model " << m;
            }
            nDone += nGot;
            if (nGot < n) {
                break;
            }
            if (nDone >= nSize) {
                break;
            }
        }
        if (nRound < 8) {
            EXPECT_GE(nDone, nSize) << nRound;
        }
    }
}

TEST(MGLOrvixCoder, ModelsOfEveryShapeMatchThePlainDecoder) {
    // Every model starts in a state the updates can reach (counts of at
    // least 1 in falling order summing to the total, symbols in any order)
    // with the entries that count 1 beginning at each place from 0 to 257
    // (none), ties among the first entries, and totals just below the
    // halving. Noise read through them finds entries everywhere: first
    // entries, their ties moving forward, the middle, and the stretch that
    // counts 1 from either side of its first entry. After every piece the
    // values and the coder state, and at the end all 260 models, agree with
    // the plainly written decoder.
    std::mt19937 rng(7216);
    const uint32_t nEntries = OrvixProbabilityModel::ENTRY_LIMIT;
    for (uint32_t nRound = 0; nRound < nEntries + 1; ++nRound) {
        const uint32_t nTailStart = nRound;  // the first entry that counts 1
        const bool bWords = nRound % 2 == 1;
        Bytes noise(2000 + rng() % 3000);
        for (uint8_t& b : noise) {
            b = uint8_t(rng());
        }
        // Both decoders are set up before the models are replaced, since preparation would put
        // fresh ones back. No symbol has been decoded at that point, so every decision is made
        // with the shapes built below.
        Decoder d(noise);
        MemoryInput in(noise);
        MGLDecodeBitStream bits(0x10000);
        bits.AttachInputStream(&in);
        orvix_reference::Order1Decoder want(bits);
        int16_t symbols[nEntries];
        for (uint32_t i = 0; i < nEntries; ++i) {
            symbols[i] = int16_t(int32_t(i) - 1);
        }
        // One shuffled order of the symbols -1 to 255 serves all models of the round; each model
        // starts reading it at a different offset, m, which wraps around after 257.
        std::shuffle(symbols, symbols + nEntries, rng);
        for (uint32_t m = 0; m < 260; ++m) {
            OrvixProbabilityModel& model = want.MutableModel(m);
            // Counts above 1 fall from a top of 2 to 30 in steps of 0 to 2,
            // so that runs of equal counts are common (all equal when the
            // step is 0), or stay at the top near the total's limit.
            const uint32_t nTop = m % 7 == 0 ? 31 : 2 + rng() % 29;
            // With step 0 and no tail, a top of 31 gives 257 * 31 = 7967, the largest total built
            // here; the assertion below confirms that it is under the limit.
            const uint32_t nStep = rng() % 3;
            uint32_t nCount = nTop, nTotal = 0;
            for (uint32_t i = 0; i < nEntries; ++i) {
                if (i >= nTailStart) {
                    nCount = 1;
                } else if (i > 0 && (i * 7 + m) % 4 == 0) {
                    // Every fourth entry may step down. The floor of 2 keeps counts of 1 out of
                    // the part before nTailStart, and the inner min prevents an unsigned wrap: a
                    // count of 3 with step 2 would become 1 and is held at 2.
                    nCount = std::max(2u, nCount - std::min(nCount, nStep));
                }
                model.m_entries[i].m_nCount = uint16_t(nCount);
                model.m_entries[i].m_nSymbol = symbols[(i + m) % nEntries];
                nTotal += nCount;
            }
            ASSERT_LT(nTotal, uint32_t(OrvixProbabilityModel::TOTAL_LIMIT));
            model.m_nTotal = nTotal;
            OrvixProbabilityModel* pModel =
                m < 257                                      ? d.dec.m_pModelTable->m_pModels[m]
                : m == orvix_reference::Order1Decoder::kLow  ? d.dec.m_pFirstModel
                : m == orvix_reference::Order1Decoder::kHigh ? d.dec.m_pSecondModel
                                                             : d.dec.m_pThirdModel;
            // The whole struct is copied, so both decoders start with identical bytes and the
            // memcmp at the end is meaningful. m_nEntryCount is not set here and keeps its
            // initialized value.
            std::memcpy(pModel, &model, sizeof(OrvixProbabilityModel));
        }
        for (int nPiece = 0; nPiece < 40; ++nPiece) {
            const uint32_t n = 1 + rng() % 300;
            std::vector<int16_t> got(n), expected(n);
            const uint32_t nGot = ReadPiece(d, got, bWords);
            const uint32_t nWant = want.Read(expected.data(), n, bWords);
            ASSERT_EQ(nGot, nWant) << nRound << " piece " << nPiece;
            got.resize(nGot);
            expected.resize(nWant);
            ASSERT_EQ(got, expected) << nRound << " piece " << nPiece;
            ASSERT_EQ(d.dec.m_nCode, want.CoderState().nCode) << nRound << " piece " << nPiece;
            ASSERT_EQ(d.dec.m_nRange, want.CoderState().nRange) << nRound << " piece " << nPiece;
            ASSERT_EQ(d.dec.m_nPadding, want.CoderState().nPadding) << nRound;
            // Noise has no proper end, so a short read simply means that the input and the allowed
            // padding are used up. The models are still compared afterwards, including any update
            // made just before the failure.
            if (nGot < n) {
                break;
            }
        }
        for (uint32_t m = 0; m < 260; ++m) {
            const OrvixProbabilityModel* pModel =
                m < 257                                      ? d.dec.m_pModelTable->m_pModels[m]
                : m == orvix_reference::Order1Decoder::kLow  ? d.dec.m_pFirstModel
                : m == orvix_reference::Order1Decoder::kHigh ? d.dec.m_pSecondModel
                                                             : d.dec.m_pThirdModel;
            ASSERT_EQ(std::memcmp(pModel, &want.Model(m), sizeof(OrvixProbabilityModel)), 0)
                << nRound << " model " << m;
        }
    }
}
