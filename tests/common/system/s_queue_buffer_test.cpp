/*
 * Checks a first-in, first-out byte queue that keeps its contents in blocks and gives them back
 * once drained. Bytes enter through Write, a fill from a stream or a reservation that a later
 * write commits, and leave through Read or through a peek followed by Consume. Peeked bytes still
 * count in the length until they are consumed, while reserved bytes do not count until they are
 * committed. Pattern makes data whose order can be verified, and StepStream hands it over in short
 * reads.
 */
#include "common/system/s_queue_buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/system/s_file_opener.h"

namespace s_queue_buffer_test {

using namespace SSystem;

// The step 7 shares no factor with 256, so the bytes repeat after 256 places and not sooner: index
// 0 gives 3, index 36 gives 255, index 37 wraps to 6. Lost or swapped runs therefore show up in a
// comparison.
std::vector<uint8_t> Pattern(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) {
        v[i] = static_cast<uint8_t>(i * 7 + 3);
    }
    return v;
}

// A stream that gives at most `step` bytes a read.
class StepStream : public SMemoryReferenceFile {
public:
    StepStream(std::vector<uint8_t>& bytes, uint32_t step)
        : SMemoryReferenceFile(bytes.data(), static_cast<uint32_t>(bytes.size())), m_nStep(step) {}
    uint32_t Read(void* p, uint32_t n) override {
        // A request for 1000 with a step of 700 becomes 700, and a smaller request passes
        // unchanged. A short read thus does not mean the end of the stream; a reader has to go on
        // until it gets 0.
        return SMemoryReferenceFile::Read(p, n < m_nStep ? n : m_nStep);
    }
    uint32_t m_nStep;
};

TEST(SQueueBufferTest, FileFace) {
    SQueueBuffer q;
    EXPECT_STREQ(q.GetClassName(), "SSystem::SQueueBuffer");
    EXPECT_TRUE(q.IsKindOf(&SFileOpener::m_RuntimeClass));
    EXPECT_FALSE(q.IsSeekable());
    EXPECT_EQ(q.Write("abc", 3), 3u);
    // Seek answers 0 whatever the target, and the length of 3 checked below shows that neither it
    // nor SetEndOfFile, which reports failure with 1, dropped a byte.
    EXPECT_EQ(q.Seek(1, SFILE_SEEK_BEGIN), 0u);
    EXPECT_EQ(q.GetPosition(), 0u);
    EXPECT_EQ(q.SetEndOfFile(), 1);
    EXPECT_EQ(q.GetLength(), 3u);
    SFileInterface* pCopy = q.Duplicate();
    ASSERT_NE(pCopy, nullptr);
    EXPECT_EQ(pCopy->GetLength(), 0u);  // contents are not copied
    delete pCopy;
    char c;
    SQueueBuffer empty;
    EXPECT_EQ(empty.Read(&c, 1), 0u);
}

TEST(SQueueBufferTest, WritesComeBackInOrder) {
    // The largest size is more than 16 bits can count.
    for (size_t total : {size_t(1), size_t(1024), size_t(3000), size_t(70000)}) {
        SQueueBuffer q;
        std::vector<uint8_t> data = Pattern(total);
        // Written in uneven pieces.
        size_t done = 0;
        // The pieces are 1, 4, 13, 40, 121, 364, 1093 and so on, the last one clipped. For a total
        // of 1024 the first six add up to 543 and the seventh is cut to 481.
        for (size_t piece = 1; done < total; piece = piece * 3 + 1) {
            size_t n = std::min(piece, total - done);
            EXPECT_EQ(q.Write(data.data() + done, static_cast<uint32_t>(n)), n);
            done += n;
        }
        EXPECT_EQ(q.GetLength(), total);
        std::vector<uint8_t> back(total);
        size_t got = 0;
        while (got < total) {
            // The request may exceed the room left in back, but the queue then holds just total -
            // got bytes. For 3000 the reads can give 999, 999, 999 and 3.
            uint32_t n = q.Read(back.data() + got, 999);
            ASSERT_GT(n, 0u);
            got += n;
        }
        EXPECT_EQ(back, data);
        EXPECT_EQ(q.GetLength(), 0u);
        EXPECT_EQ(q.GetBlockCount(), 0u);
    }
}

TEST(SQueueBufferTest, FillFromStream) {
    std::vector<uint8_t> data = Pattern(2500);
    {
        StepStream s(data, 700);
        SQueueBuffer q;
        // A limit of -1 takes everything up to the end of the stream. With a step of 700, a fill
        // that stopped at its first short read would return far less than 2500.
        EXPECT_EQ(q.FillFromStream(&s, -1), 2500u);
        EXPECT_EQ(q.GetLength(), 2500u);
        std::vector<uint8_t> back(2500);
        EXPECT_EQ(q.Read(back.data(), 2500), 2500u);
        EXPECT_EQ(back, data);
    }
    {
        // The step is larger than the data, so the limit of 1000 is what ends this fill, not a
        // short read.
        StepStream s(data, 4096);
        SQueueBuffer q;
        EXPECT_EQ(q.FillFromStream(&s, 1000), 1000u);
        EXPECT_EQ(q.GetLength(), 1000u);
        EXPECT_EQ(s.GetPosition(), 1000u);  // the rest stays in the stream
    }
    SQueueBuffer q;
    EXPECT_EQ(q.FillFromStream(nullptr, -1), 0u);
    std::vector<uint8_t> none;
    StepStream empty(none, 10);
    EXPECT_EQ(q.FillFromStream(&empty, -1), 0u);
    // A fill that brings in nothing must not leave an empty block in the queue.
    EXPECT_EQ(q.GetBlockCount(), 0u);
}

TEST(SQueueBufferTest, FillTextStopsAtTheEndMark) {
    std::vector<uint8_t> text = {'A', 'B', 0x1A, 'C', 'D'};
    StepStream s(text, 100);
    SQueueBuffer q;
    q.FillTextFromStream(&s);
    // The mark itself is dropped together with what follows it, so neither 0x1A nor "CD" is
    // counted.
    EXPECT_EQ(q.GetLength(), 2u);
    char buf[4] = {};
    EXPECT_EQ(q.Read(buf, 4), 2u);
    EXPECT_EQ(std::string(buf, 2), "AB");
    // Without a mark the whole stream, read 1,024 bytes at a time.
    std::vector<uint8_t> longText(5000, 'x');
    StepStream s2(longText, 100000);
    SQueueBuffer q2;
    q2.FillTextFromStream(&s2);
    EXPECT_EQ(q2.GetLength(), 5000u);
}

TEST(SQueueBufferTest, PeekAndConsume) {
    SQueueBuffer q;
    // The argument works both ways: it carries the wanted count in and the available count out. It
    // has to be set again before the next peek, since this one leaves it at 0.
    uint32_t n = 10;
    EXPECT_EQ(q.PeekContiguous(n), nullptr);
    EXPECT_EQ(n, 0u);
    q.Write("abcd", 4);
    n = 10;
    uint8_t* p = q.PeekContiguous(n);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(std::memcmp(p, "abcd", 4), 0);
    // With -1 the whole peeked range is taken. The result 0 tells that the block was used up and
    // is gone, while a nonzero result tells that it stays.
    EXPECT_EQ(q.Consume(-1), 0);
    EXPECT_EQ(q.GetLength(), 0u);
    EXPECT_EQ(q.GetBlockCount(), 0u);

    // A peek across blocks joins them.
    std::vector<uint8_t> data = Pattern(5000);
    for (size_t i = 0; i < data.size(); i += 500) {
        q.ReserveWrite(0);  // a reservation that is never filled is given back
        q.Write(data.data() + i, 500);
    }
    // A read of zero bytes must leave data untouched, because it is the reference for the
    // comparisons below.
    q.Read(data.data(), 0);
    uint8_t first[10];
    // Moves the front of the queue into the middle of a block, so the peek has to start at byte
    // 10.
    q.Read(first, 10);
    n = 3000;
    p = q.PeekContiguous(n);
    ASSERT_EQ(n, 3000u);
    EXPECT_EQ(std::memcmp(p, data.data() + 10, 3000), 0);
    EXPECT_EQ(q.Consume(100), 1);  // only part of the first block
    // The 110 are the 10 bytes read and the 100 consumed. The other 2900 peeked bytes remain in
    // the queue, and the peek is over, which is why the next Consume takes nothing.
    EXPECT_EQ(q.GetLength(), 5000u - 110u);
    EXPECT_EQ(q.Consume(50), 1);  // nothing peeked: nothing taken
    EXPECT_EQ(q.GetLength(), 5000u - 110u);
    std::vector<uint8_t> rest(4890);
    EXPECT_EQ(q.Read(rest.data(), 5000), 4890u);
    EXPECT_EQ(std::memcmp(rest.data(), data.data() + 110, 4890), 0);
}

// A write while a peek is pending fills the last block's spare room as any
// write does; the peeked bytes stay where the peek showed them.
TEST(SQueueBufferTest, AWriteDuringAPeekFillsTheLastBlock) {
    SQueueBuffer q;
    q.Write("abcd", 4);
    uint32_t n = 4;
    uint8_t* p = q.PeekContiguous(n);
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(n, 4u);
    q.Write("ef", 2);
    EXPECT_EQ(q.GetBlockCount(), 1u);
    EXPECT_EQ(q.GetLength(), 6u);
    // Looks two bytes past the peeked count: the write put them directly behind "abcd" in the same
    // block.
    EXPECT_EQ(std::memcmp(p, "abcdef", 6), 0);
    // The block still holds the two written bytes: it stays.
    EXPECT_NE(q.Consume(-1), 0);
    EXPECT_EQ(q.GetLength(), 2u);
    char back[2];
    EXPECT_EQ(q.Read(back, 2), 2u);
    EXPECT_EQ(std::memcmp(back, "ef", 2), 0);
    EXPECT_EQ(q.GetBlockCount(), 0u);
    // Past the spare room, the rest goes into a new block.
    std::vector<uint8_t> data = Pattern(1500);
    q.Write(data.data(), 1000);
    n = 1000;
    ASSERT_NE(q.PeekContiguous(n), nullptr);
    q.Write(data.data() + 1000, 500);
    EXPECT_EQ(q.GetBlockCount(), 2u);
    EXPECT_EQ(q.GetLength(), 1500u);
    // Nonzero because the start of the second write sits in the first block's spare room, behind
    // the 1000 bytes consumed here.
    EXPECT_NE(q.Consume(-1), 0);
    std::vector<uint8_t> rest(500);
    EXPECT_EQ(q.Read(rest.data(), 500), 500u);
    EXPECT_EQ(std::memcmp(rest.data(), data.data() + 1000, 500), 0);
}

TEST(SQueueBufferTest, ReservationsCountOnlyWhenCommitted) {
    SQueueBuffer q;
    uint8_t* p = q.ReserveWrite(2000);
    ASSERT_NE(p, nullptr);
    std::memset(p, 'r', 2000);
    // The memory can be filled, yet it is no part of the queue until the next write commits it at
    // its full 2000 bytes.
    EXPECT_EQ(q.GetLength(), 0u);
    q.Write("w", 1);  // commits the reservation first
    EXPECT_EQ(q.GetLength(), 2001u);
    std::vector<char> back(2001);
    EXPECT_EQ(q.Read(back.data(), 2001), 2001u);
    EXPECT_EQ(back[0], 'r');
    EXPECT_EQ(back[1999], 'r');
    EXPECT_EQ(back[2000], 'w');
}

}  // namespace s_queue_buffer_test
