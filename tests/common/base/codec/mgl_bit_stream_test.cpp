#include "common/base/codec/mgl_bit_stream.h"

#include <gtest/gtest.h>

#include <random>

#include "common/base/codec/codec_test_support.h"

using namespace codec_test;
using Orvix::MGLDecodeBitStream;
using Orvix::MGLEncodeBitStream;

namespace {

Bytes WriteBits(const std::vector<std::pair<uint32_t, int>>& puts, uint32_t nBuffer = 64) {
    MemoryOutput out;
    MGLEncodeBitStream bits(nBuffer);
    bits.AttachOutputStream(&out);
    for (auto [v, n] : puts) {
        EXPECT_EQ(bits.PutBits(v, n), 0);
    }
    EXPECT_EQ(bits.Flush(), 0);
    return out.m_data;
}

}  // namespace

TEST(MGLBitStream, ClassRecords) {
    MGLDecodeBitStream reader(16);
    MGLEncodeBitStream writer(16);
    EXPECT_STREQ(reader.GetClassName(), "Orvix::MGLDecodeBitStream");
    EXPECT_STREQ(writer.GetClassName(), "Orvix::MGLEncodeBitStream");
    EXPECT_TRUE(reader.IsKindOf(&VSLObject::m_RuntimeClass));
    EXPECT_FALSE(reader.IsKindOf(&MGLEncodeBitStream::m_RuntimeClass));
    EXPECT_EQ(vslDynamicCast<MGLDecodeBitStream>(static_cast<VSLObject*>(&reader)), &reader);
}

TEST(MGLEncodeBitStream, WordsAreBigEndianAndPaddedWithZeros) {
    struct Case {
        std::vector<std::pair<uint32_t, int>> puts;
        Bytes expected;
    };
    const Case cases[] = {
        // bits 1, 0, 1
        {{{0x80000000u, 1}, {0, 1}, {0x80000000u, 1}}, {0xA0, 0, 0, 0}},
        // nothing at all: Flush writes no word
        {{}, {}},
        // 32 bits and then a 33rd: two words, the 33rd bit on top of the second
        {{{0x12345678u, 32}, {0x80000000u, 1}}, {0x12, 0x34, 0x56, 0x78, 0x80, 0, 0, 0}},
        // only the top n bits of the value count
        {{{0xFFFFFFFFu, 4}, {0x0FFFFFFFu, 4}}, {0xF0, 0, 0, 0}},
        // a put that spans a word boundary
        {{{0xABCDEFu << 8, 24}, {0x12345678u, 16}}, {0xAB, 0xCD, 0xEF, 0x12, 0x34, 0, 0, 0}},
        // n = 0 does nothing
        {{{0xFFFFFFFFu, 0}, {0xC0000000u, 2}}, {0xC0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(WriteBits(c.puts), c.expected);
    }
}

TEST(MGLEncodeBitStream, BufferRoundsUpAndIsWrittenWhole) {
    MemoryOutput out;
    MGLEncodeBitStream bits(10);
    EXPECT_EQ(bits.m_nBufferSize, 12u);
    bits.AttachOutputStream(&out);
    for (int i = 0; i < 7; ++i) {
        bits.PutBits(uint32_t(i) * 0x01010101u, 32);
    }
    // Six words filled the buffer twice; the seventh waits for Flush.
    EXPECT_EQ(out.m_writes, (std::vector<uint32_t>{12, 12}));
    EXPECT_EQ(bits.Flush(), 0);
    EXPECT_EQ(out.m_writes, (std::vector<uint32_t>{12, 12, 4}));
    EXPECT_EQ(out.m_data.size(), 28u);
    EXPECT_EQ(out.m_data[24], 6);
}

TEST(MGLEncodeBitStream, ShortWritesAreReportedAndNeverOverrunTheBuffer) {
    MemoryOutput out(0);  // accepts nothing
    MGLEncodeBitStream bits(8);
    bits.AttachOutputStream(&out);
    EXPECT_EQ(bits.PutBits(0x11111111u, 32), 0);
    EXPECT_EQ(bits.PutBits(0x22222222u, 32), 1);  // the full buffer failed to go out
    EXPECT_EQ(bits.m_nBufferFill, 8u);
    // Further words find the buffer still full: reported, dropped, never stored past the end.
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(bits.PutBits(0x33333333u, 32), 1);
        EXPECT_EQ(bits.m_nBufferFill, 8u);
    }
    EXPECT_EQ(bits.PutBits(0xC0000000u, 2), 0);  // held bits need no room yet
    EXPECT_EQ(bits.Flush(), 1);
    EXPECT_EQ(bits.m_nBitsHeld, 2);  // kept for a later Flush

    // Once the target takes bytes again, Flush offers the same bytes.
    out.m_nCapacity = SIZE_MAX;
    EXPECT_EQ(bits.Flush(), 0);
    EXPECT_EQ(out.m_data, (Bytes{0x11, 0x11, 0x11, 0x11, 0x22, 0x22, 0x22, 0x22, 0xC0, 0, 0, 0}));
}

TEST(MGLEncodeBitStream, WithoutTargetEveryWriteIsShort) {
    MGLEncodeBitStream bits(4);
    EXPECT_EQ(bits.PutBits(0xFFFFFFFFu, 32), 1);
    EXPECT_EQ(bits.Flush(), 1);
    MGLEncodeBitStream empty(4);
    EXPECT_EQ(empty.Flush(), 0);  // nothing offered, nothing short
}

TEST(MGLDecodeBitStream, ReadsBitsMostSignificantFirst) {
    MemoryInput in({0xA5, 0x0F, 0xFF, 0x00, 0x80, 0x00, 0x00, 0x01});
    MGLDecodeBitStream bits(64);
    bits.AttachInputStream(&in);
    EXPECT_EQ(bits.GetBit(), -1);
    EXPECT_EQ(bits.GetBit(), 0);
    EXPECT_EQ(bits.GetBits(6), 0x25u);
    EXPECT_EQ(bits.GetBits(12), 0x0FFu);
    // Spans into the second word.
    EXPECT_EQ(bits.GetBits(13), uint32_t(0xF00 << 1 | 1));
    EXPECT_EQ(bits.GetBits(31), 1u);
    EXPECT_EQ(bits.GetBit(), 1);  // end of data
}

TEST(MGLDecodeBitStream, SourceCountsArePaddedToWholeWords) {
    MemoryInput in({1, 2, 3, 4, 5});
    MGLDecodeBitStream bits(64);
    bits.AttachInputStream(&in);
    EXPECT_EQ(bits.GetBits(32), 0x01020304u);
    EXPECT_EQ(bits.GetBits(32), 0x05000000u);
    EXPECT_EQ(bits.GetBit(), 1);
    EXPECT_EQ(bits.GetBits(32), 0u);
}

TEST(MGLDecodeBitStream, EmptySourceEndsAtOnce) {
    MemoryInput in({});
    MGLDecodeBitStream bits(64);
    bits.AttachInputStream(&in);
    EXPECT_EQ(bits.GetBit(), 1);
    EXPECT_EQ(bits.GetBits(17), 0u);
    EXPECT_EQ(bits.FetchWord(), 1);

    MGLDecodeBitStream unattached(64);
    EXPECT_EQ(unattached.GetBit(), 1);
}

TEST(MGLDecodeBitStream, RunningDryMidRequestGivesTheBitsGathered) {
    MemoryInput in({0xFF, 0xFF, 0xFF, 0xFF});
    MGLDecodeBitStream bits(64);
    bits.AttachInputStream(&in);
    EXPECT_EQ(bits.GetBits(28), 0x0FFFFFFFu);
    EXPECT_EQ(bits.GetBits(8), 0xFu);  // four bits, then the end
}

// A source may deliver fewer bytes than asked before its end: the words must
// come out the same as from a source that fills the buffer. Padding such a
// read with zeros at once would put zero bytes into the middle of the data
// (with reads of 5 bytes: 5 data bytes, 3 zeros, 5 data bytes, ...), so a
// count that stops inside a word is completed from the source first; only
// the data's end is padded.
TEST(MGLDecodeBitStream, ShortReadsInsideTheDataAreNotPadded) {
    Bytes data = RandomBytes(1003, 7);
    for (uint32_t nChunk : {1u, 3u, 5u, 6u, 7u, 64u}) {
        MemoryInput in(data, nChunk);
        MGLDecodeBitStream bits(16);
        bits.AttachInputStream(&in);
        Bytes got;
        while (got.size() < 1004) {
            uint32_t w = bits.GetBits(32);
            for (int k = 3; k >= 0; --k) {
                got.push_back(uint8_t(w >> (8 * k)));
            }
        }
        Bytes expected = data;
        expected.push_back(0);  // the last word's padding
        EXPECT_EQ(got, expected) << "chunk " << nChunk;
        EXPECT_EQ(bits.GetBit(), 1);
    }
}

TEST(MGLDecodeBitStream, AttachDiscardsBufferedBits) {
    MemoryInput a({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
    MemoryInput b({0x00, 0x00, 0x00, 0x01});
    MGLDecodeBitStream bits(64);
    bits.AttachInputStream(&a);
    EXPECT_EQ(bits.GetBits(3), 7u);
    bits.AttachInputStream(&b);
    EXPECT_EQ(bits.GetBits(32), 1u);
}

TEST(MGLBitStream, RandomPutsReadBackExactly) {
    std::mt19937 rng(99);
    for (uint32_t nBuffer : {4u, 12u, 4096u}) {
        std::vector<std::pair<uint32_t, int>> puts;
        for (int i = 0; i < 5000; ++i) {
            int n = 1 + int(rng() % 32);
            uint32_t v = uint32_t(rng());
            puts.push_back({v, n});
        }
        MemoryInput in(WriteBits(puts, nBuffer));
        EXPECT_EQ(in.m_data.size() % 4, 0u);
        MGLDecodeBitStream bits(nBuffer);
        bits.AttachInputStream(&in);
        for (auto [v, n] : puts) {
            uint32_t nExpected = n == 32 ? v : v >> (32 - n);
            if (n == 1) {
                ASSERT_EQ(bits.GetBit(), nExpected ? -1 : 0);
            } else {
                ASSERT_EQ(bits.GetBits(n), nExpected);
            }
        }
    }
}
