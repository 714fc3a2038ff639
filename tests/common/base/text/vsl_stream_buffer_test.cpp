/*
 * Checks a byte queue kept as a chain of blocks. Bytes enter at the end, either through
 * GetWriteBuffer followed by Commit or from a file, and leave at the front through Read, which
 * frees the blocks it empties. GetBuffer shows the bytes in one piece without consuming them and
 * merges blocks when the request spans several. The tests look at the chain itself as well as the
 * bytes, so they depend on block capacities being multiples of 4096.
 */
#include "common/base/text/vsl_stream_buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/base/vsl_file.h"

namespace {

// Writes the bytes through GetWriteBuffer and Commit.
void Put(EStreamBuffer& buffer, const std::string& bytes) {
    // GetWriteBuffer only provides room. The bytes count from Commit on, so the copy has to come
    // between the two calls.
    uint8_t* pRoom = buffer.GetWriteBuffer(static_cast<uint32_t>(bytes.size()));
    ASSERT_NE(pRoom, nullptr);
    std::memcpy(pRoom, bytes.data(), bytes.size());
    buffer.Commit(static_cast<uint32_t>(bytes.size()));
}

// The pointers are valid only while the chain stays as it is. Tests that read or gather call this
// again instead of using an older list.
std::vector<const EStreamBuffer::Block*> Blocks(const EStreamBuffer& buffer) {
    std::vector<const EStreamBuffer::Block*> blocks;
    for (const EStreamBuffer::Block* p = buffer.GetFirstBlock(); p != nullptr; p = p->m_pNext) {
        blocks.push_back(p);
    }
    return blocks;
}

// A file that hands out its bytes in reads no larger than the step.
class CountingFile : public EMemoryFile {
public:
    explicit CountingFile(const std::string& bytes) {
        // 4096 does not bound the contents: the largest case below stores 20000 bytes.
        Create(4096);
        Write(bytes.data(), static_cast<uint32_t>(bytes.size()));
        Seek(0, VSL_FILE_BEGIN);
    }
    uint32_t Read(void* pBuffer, uint32_t nBytes) override {
        // The request is passed on unchanged and only counted, so the number of reads shows how
        // ReadFromFile splits its work.
        ++m_nReads;
        return EMemoryFile::Read(pBuffer, nBytes);
    }
    int m_nReads = 0;
};

std::string Pattern(size_t n, int nSeed = 0) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        // Since 131 is odd, the values repeat only after 256 bytes, and seeds 1 and 2 differ at
        // every index. With seed 1 the bytes start 1, 132, 7, as 2 * 131 + 1 = 263 is cut to 7.
        // Swapped or shifted pieces therefore show up in a comparison.
        s[i] = static_cast<char>((i * 131 + nSeed) & 0xFF);
    }
    return s;
}

TEST(StreamBuffer, EmptyBufferGivesNullView) {
    EStreamBuffer buffer;
    const EStreamBuffer::View view = buffer.GetBuffer(0);
    EXPECT_EQ(view.m_pData, nullptr);
    EXPECT_EQ(view.m_nCount, 0u);
    char c;
    EXPECT_EQ(buffer.Read(&c, 1), 0u);
}

TEST(StreamBuffer, TwoWritesThatDoNotShareABlockAreGatheredOnce) {
    EStreamBuffer buffer;
    const std::string first = Pattern(5000, 1);
    const std::string second = Pattern(5000, 2);
    Put(buffer, first);
    Put(buffer, second);
    std::vector<const EStreamBuffer::Block*> blocks = Blocks(buffer);
    // 5000 bytes are rounded up to a block of 8192. That leaves 3192 bytes of room, too little for
    // the second 5000, so a second block is made.
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[0]->m_nCapacity, 8192u);
    EXPECT_EQ(blocks[1]->m_nCapacity, 8192u);
    EXPECT_EQ(buffer.GetCount(), 10000u);

    // A count of 0 asks for everything. The 10000 bytes lie in two blocks and are copied into a
    // single one of 12288, the next multiple of 4096.
    const EStreamBuffer::View view = buffer.GetBuffer(0);
    ASSERT_EQ(view.m_nCount, 10000u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(view.m_pData), view.m_nCount), first + second);
    blocks = Blocks(buffer);
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0]->m_nCapacity, 12288u);
    EXPECT_EQ(buffer.GetCount(), 10000u);

    // A view within the first block copies nothing.
    const EStreamBuffer::View again = buffer.GetBuffer(10);
    EXPECT_EQ(again.m_pData, view.m_pData);
    EXPECT_EQ(again.m_nCount, 10u);
}

TEST(StreamBuffer, ReadAcrossBlocksFreesTheEmptiedOne) {
    EStreamBuffer buffer;
    Put(buffer, "ab");
    // The second write does not fit the first block's room.
    uint8_t* pRoom = buffer.GetWriteBuffer(8000);
    ASSERT_NE(pRoom, nullptr);
    std::memcpy(pRoom, "cdef", 4);
    // Committing fewer bytes than were asked for is allowed: 8000 were requested and only these 4
    // count.
    buffer.Commit(4);
    ASSERT_EQ(Blocks(buffer).size(), 2u);

    char out[3];
    // "ab" empties the first block, which leaves the chain, and "c" comes from the second, where
    // "def" remains.
    EXPECT_EQ(buffer.Read(out, 3), 3u);
    EXPECT_EQ(std::string(out, 3), "abc");
    const std::vector<const EStreamBuffer::Block*> blocks = Blocks(buffer);
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0]->m_nCount, 3u);
    EXPECT_EQ(buffer.GetCount(), 3u);

    char rest[8];
    // Asking for 8 with 3 left returns 3. The last block goes as well, so the chain is empty
    // afterwards.
    EXPECT_EQ(buffer.Read(rest, 8), 3u);
    EXPECT_EQ(std::string(rest, 3), "def");
    EXPECT_TRUE(Blocks(buffer).empty());
    // The buffer can be used again after running empty.
    Put(buffer, "xyz");
    EXPECT_EQ(buffer.GetCount(), 3u);
}

TEST(StreamBuffer, SmallWritesShareTheLastBlock) {
    EStreamBuffer buffer;
    std::string all;
    for (int i = 0; i < 100; ++i) {
        const std::string piece = Pattern(40, i);
        Put(buffer, piece);
        all += piece;
    }
    // 100 pieces of 40 bytes make 4000, which fits into one block of 4096.
    EXPECT_EQ(Blocks(buffer).size(), 1u);
    // Reading from the front and writing at the end compacts the block.
    std::string front(1000, '\0');
    EXPECT_EQ(buffer.Read(&front[0], 1000), 1000u);
    Put(buffer, "tail");
    all += "tail";
    const EStreamBuffer::View view = buffer.GetBuffer(0);
    EXPECT_EQ(front + std::string(reinterpret_cast<char*>(view.m_pData), view.m_nCount), all);
}

TEST(StreamBuffer, CommitCannotCountBeyondTheRoom) {
    EStreamBuffer buffer;
    ASSERT_NE(buffer.GetWriteBuffer(10), nullptr);
    buffer.Commit(1u << 20);  // more than the block holds
    // The limit is the block's capacity, not the request: 10 bytes were asked for, the block has
    // 4096, and the count stops there.
    EXPECT_EQ(buffer.GetCount(), 4096u);
    EXPECT_EQ(Blocks(buffer)[0]->m_nCount, 4096u);
}

TEST(StreamBuffer, ReadFromFileStopsAtTheFirstShortRead) {
    struct Case {
        size_t nSize;
        int nReads;
    };
    // Reading goes in steps of 8192 and ends when a read returns less. 20000 bytes take 8192, 8192
    // and 3616, so three reads. Exactly 8192 needs a second read, which returns 0 and so reveals
    // the end.
    for (const Case& c : {Case{0, 1}, Case{100, 1}, Case{8192, 2}, Case{8193, 2}, Case{20000, 3}}) {
        const std::string bytes = Pattern(c.nSize, 7);
        CountingFile file(bytes);
        EStreamBuffer buffer;
        EXPECT_EQ(buffer.ReadFromFile(&file), 0);
        EXPECT_EQ(file.m_nReads, c.nReads) << c.nSize;
        EXPECT_EQ(buffer.GetCount(), c.nSize);
        const EStreamBuffer::View view = buffer.GetBuffer(0);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(view.m_pData), view.m_nCount), bytes);
    }
}

TEST(StreamBuffer, ClearEmptiesTheChain) {
    EStreamBuffer buffer;
    Put(buffer, Pattern(5000));
    Put(buffer, Pattern(5000));
    // After Clear the buffer must look like a new one: no count, no first block and a null view.
    buffer.Clear();
    EXPECT_EQ(buffer.GetCount(), 0u);
    EXPECT_EQ(buffer.GetFirstBlock(), nullptr);
    EXPECT_EQ(buffer.GetBuffer(0).m_pData, nullptr);
}

}  // namespace
