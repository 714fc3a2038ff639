/*
 * Exercises two in-memory files through the common file calls. SByteBuffer holds one block whose
 * length plain writes cannot extend, while SSmartBuffer grows as it is written, keeps its bytes in
 * pages and can share those pages with a duplicate. The data comes from patterned vectors wrapped
 * as streams, and a fake stream can claim a length that differs from the bytes it delivers. Both
 * buffers keep a position that reads and writes advance, so many checks seek first.
 */
#include "common/system/s_byte_buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/system/s_file_opener.h"

namespace s_byte_buffer_test {

using namespace SSystem;

// A stream of `size` bytes (i & 0xFF) that claims a length of its own.
class FakeFile : public SMemoryReferenceFile {
public:
    // The base class works directly on the vector's memory, so the vector has to outlive the
    // stream and must not be resized meanwhile.
    FakeFile(std::vector<uint8_t>& bytes, uint64_t claimed, bool seekable)
        : SMemoryReferenceFile(bytes.data(), static_cast<uint32_t>(bytes.size())),
          m_nClaimed(claimed),
          m_bSeekable(seekable) {}
    // Only the claim changes here; reading still ends where the vector ends. That lets a test
    // overstate the length (0xFFFFFFF0 over 40 bytes) or understate it (0).
    uint64_t GetLength() override { return m_nClaimed; }
    bool IsSeekable() override { return m_bSeekable; }
    uint64_t m_nClaimed;
    bool m_bSeekable;
};

// Values wrap every 256 bytes, so index 300 holds 44.
std::vector<uint8_t> Pattern(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) {
        v[i] = static_cast<uint8_t>(i);
    }
    return v;
}

TEST(SByteBufferTest, ReadWriteWithinTheLength) {
    SByteBuffer b;
    EXPECT_STREQ(b.GetClassName(), "SSystem::SByteBuffer");
    EXPECT_TRUE(b.IsSeekable());
    EXPECT_EQ(b.Write("0123456789", 10), 0u);  // never lengthens
    b.SetLength(10);
    EXPECT_EQ(b.Write("0123456789", 10), 10u);
    // The position now equals the length of 10, so there is no room for even one byte.
    EXPECT_EQ(b.Write("x", 1), 0u);
    // 10 - 4 = 6, which leaves four bytes for the read of 16 that follows.
    EXPECT_EQ(b.Seek(-4, SFILE_SEEK_END), 6u);
    char buf[16] = {};
    EXPECT_EQ(b.Read(buf, 16), 4u);
    EXPECT_EQ(std::string(buf, 4), "6789");
    EXPECT_EQ(b.Read(buf, 1), 0u);
    b.Seek(5, SFILE_SEEK_BEGIN);
    // Cuts the buffer at position 5. Later seeks are held between 0 and this new length: 9 becomes
    // 5, and 9 back from there becomes 0.
    EXPECT_EQ(b.SetEndOfFile(), 0);
    EXPECT_EQ(b.GetLength(), 5u);
    EXPECT_EQ(b.Seek(9, SFILE_SEEK_BEGIN), 5u);
    EXPECT_EQ(b.Seek(-9, SFILE_SEEK_CURRENT), 0u);
    EXPECT_EQ(b.Seek(2, SFILE_SEEK_CURRENT), 2u);
    // A duplicate copies bytes and position.
    SFileInterface* pCopy = b.Duplicate();
    ASSERT_NE(pCopy, nullptr);
    EXPECT_EQ(pCopy->GetPosition(), 2u);
    pCopy->Write("AB", 2);
    // The copy wrote "A" at its own position 2, yet the original still has its '2' there.
    EXPECT_EQ(b.GetBuffer()[2], '2');
    delete pCopy;
}

TEST(SByteBufferTest, ReadFromFile) {
    std::vector<uint8_t> data = Pattern(40);
    {
        // Count 100 over 40 bytes: 40 read, 100 long, the rest zero.
        FakeFile f(data, 40, true);
        SByteBuffer b;
        EXPECT_EQ(b.ReadFromFile(&f, 100), 40u);
        ASSERT_EQ(b.GetLength(), 100u);
        EXPECT_EQ(std::memcmp(b.GetBuffer(), data.data(), 40), 0);
        for (int i = 40; i < 100; ++i) {
            ASSERT_EQ(b.GetBuffer()[i], 0) << i;
        }
        EXPECT_EQ(b.GetPosition(), 0u);
    }
    {
        // A negative count takes the file's length.
        FakeFile f(data, 40, true);
        SByteBuffer b;
        EXPECT_EQ(b.ReadFromFile(&f, -1), 40u);
        EXPECT_EQ(b.GetLength(), 40u);
    }
    {
        // A length below 1 reads the whole stream.
        FakeFile f(data, 0, false);
        SByteBuffer b;
        EXPECT_EQ(b.ReadFromFile(&f, -1), 40u);
        EXPECT_EQ(b.GetLength(), 40u);
        EXPECT_EQ(b.GetBuffer()[39], 39);
    }
    {
        // A count far beyond the bytes present is not allocated.
        FakeFile f(data, 0xFFFFFFF0u, true);
        // Unlike the count of 100 above, which was zero-filled to its full length, this claim of
        // almost 4 GiB ends as 40 bytes.
        SByteBuffer b;
        EXPECT_EQ(b.ReadFromFile(&f, -1), 40u);
        EXPECT_EQ(b.GetLength(), 40u);
        FakeFile g(data, 40, false);
        // This count is beyond the signed 32-bit range, so it has to travel as 64 bits. The buffer
        // is reused, and its earlier 40 bytes are replaced rather than added to.
        EXPECT_EQ(b.ReadFromFile(&g, 3000000000ll), 40u);
        EXPECT_EQ(b.GetLength(), 40u);
    }
    {
        // A large stream arrives whole.
        std::vector<uint8_t> big = Pattern(300000);
        FakeFile f(big, 300000, false);
        SByteBuffer b;
        EXPECT_EQ(b.ReadFromFile(&f, 300000), 300000u);
        EXPECT_EQ(std::memcmp(b.GetBuffer(), big.data(), big.size()), 0);
    }
}

TEST(SByteBufferTest, ReadTextFromStream) {
    std::vector<uint8_t> text = {0x41, 0x42, 0x1A, 0x43};
    SMemoryReferenceFile f(text.data(), 4);
    SByteBuffer b;
    // An old length of 50 and position of 30 show that the text replaces the contents and that the
    // position does not stay beyond the new end.
    b.SetLength(50);
    b.Seek(30, SFILE_SEEK_BEGIN);
    // Reading ends at the 0x1A byte, which is not stored, so neither it nor the 0x43 after it is
    // in the buffer.
    EXPECT_EQ(b.ReadTextFromStream(&f), 2u);
    ASSERT_EQ(b.GetLength(), 2u);
    EXPECT_EQ(b.GetBuffer()[0], 0x41);
    EXPECT_EQ(b.GetBuffer()[1], 0x42);
    EXPECT_LE(b.GetPosition(), 2u);
}

TEST(SSmartBufferTest, WriteGrowsAndGapsReadAsZero) {
    SSmartBuffer b;
    EXPECT_STREQ(b.GetClassName(), "SSystem::SSmartBuffer");
    EXPECT_EQ(b.Write("hello", 5), 5u);
    // Seeking past the end is allowed. The write at 9 leaves offsets 5 to 8 as a gap and makes the
    // length 10.
    EXPECT_EQ(b.Seek(9, SFILE_SEEK_BEGIN), 9u);
    EXPECT_EQ(b.Write("!", 1), 1u);
    EXPECT_EQ(b.GetLength(), 10u);
    b.Seek(0, SFILE_SEEK_BEGIN);
    char buf[16];
    EXPECT_EQ(b.Read(buf, 16), 10u);
    EXPECT_EQ(std::memcmp(buf, "hello\0\0\0\0!", 10), 0);
    EXPECT_EQ(b.Seek(-100, SFILE_SEEK_CURRENT), 0u);
    EXPECT_EQ(b.Seek(100000, SFILE_SEEK_END), 100010u);  // no upper limit
    EXPECT_EQ(b.Read(buf, 1), 0u);
    // Across pages, with a page in the middle never written.
    SSmartBuffer c;
    std::vector<uint8_t> data = Pattern(20000);
    c.Write(data.data(), 20000);
    c.Seek(3 * SSmartBuffer::kPageSize + 5, SFILE_SEEK_BEGIN);
    c.Write("z", 1);
    // The last write landed in page 3, so the count covers indices 0 to 3, holes included.
    EXPECT_EQ(c.GetPageCount(), 4u);
    c.Seek(0, SFILE_SEEK_BEGIN);
    std::vector<uint8_t> back(c.GetLength());
    // Read passes over a missing page and delivers zeros for it, whereas WriteToStream stops at
    // one.
    EXPECT_EQ(c.Read(back.data(), static_cast<uint32_t>(back.size())), back.size());
    EXPECT_EQ(std::memcmp(back.data(), data.data(), 20000), 0);
    EXPECT_EQ(back[2 * SSmartBuffer::kPageSize + 1], 0);
    EXPECT_EQ(back.back(), 'z');
    c.Seek(3, SFILE_SEEK_BEGIN);
    EXPECT_EQ(c.SetEndOfFile(), 0);
    EXPECT_EQ(c.GetLength(), 3u);
    EXPECT_EQ(c.GetPageCount(), 4u);  // the pages stay
}

TEST(SSmartBufferTest, DuplicatesSharePages) {
    SSmartBuffer a;
    a.Write("page zero", 9);
    SFileInterface* pCopy = a.Duplicate();
    ASSERT_NE(pCopy, nullptr);
    EXPECT_EQ(pCopy->GetLength(), 9u);
    EXPECT_EQ(pCopy->GetPosition(), 9u);
    // A write to a shared page is seen by both.
    pCopy->Seek(0, SFILE_SEEK_BEGIN);
    pCopy->Write("P", 1);
    char c = 0;
    a.Seek(0, SFILE_SEEK_BEGIN);
    a.Read(&c, 1);
    EXPECT_EQ(c, 'P');
    // A page made after the duplication belongs to its buffer alone.
    pCopy->Seek(SSmartBuffer::kPageSize, SFILE_SEEK_BEGIN);
    pCopy->Write("Q", 1);
    // The pages are shared but the list of pages is not: the copy's second page does not appear
    // here.
    EXPECT_EQ(a.GetPageCount(), 1u);
    // The shared page outlives the buffer that made it.
    delete static_cast<SSmartBuffer*>(pCopy);
    a.Seek(0, SFILE_SEEK_BEGIN);
    char buf[9];
    EXPECT_EQ(a.Read(buf, 9), 9u);
    EXPECT_EQ(std::memcmp(buf, "Page zero", 9), 0);
}

TEST(SSmartBufferTest, FillAndWriteStreams) {
    std::vector<uint8_t> data = Pattern(40000);
    SMemoryReferenceFile in(data.data(), 40000);
    SSmartBuffer b;
    b.Seek(7, SFILE_SEEK_BEGIN);
    // Filling starts at offset 0 whatever the position is, so the length is 40000 and not 40007,
    // and the position of 7 is kept.
    EXPECT_EQ(b.FillFromStream(&in, -1), 40000u);
    EXPECT_EQ(b.GetLength(), 40000u);
    EXPECT_EQ(b.GetPosition(), 7u);
    in.Seek(0, SFILE_SEEK_BEGIN);
    SSmartBuffer part;
    // A count of zero or more limits how much is taken, and the source is left just after the last
    // byte used.
    EXPECT_EQ(part.FillFromStream(&in, 20000), 20000u);
    EXPECT_EQ(in.GetPosition(), 20000u);

    std::vector<uint8_t> out(50000, 0xEE);
    SMemoryReferenceFile sink(out.data(), 50000);
    // Writing out also starts at offset 0, although the buffer's position is still 7.
    EXPECT_EQ(b.WriteToStream(&sink, -1), 40000u);
    EXPECT_EQ(std::memcmp(out.data(), data.data(), 40000), 0);
    sink.Seek(0, SFILE_SEEK_BEGIN);
    EXPECT_EQ(b.WriteToStream(&sink, 100), 100u);
    // A sink that fills up stops the writing.
    SMemoryReferenceFile small(out.data(), 1000);
    EXPECT_EQ(b.WriteToStream(&small, -1), 1000u);
    // A missing page stops it too.
    SSmartBuffer gap;
    gap.Seek(SSmartBuffer::kPageSize, SFILE_SEEK_BEGIN);
    gap.Write("x", 1);
    sink.Seek(0, SFILE_SEEK_BEGIN);
    EXPECT_EQ(gap.WriteToStream(&sink, -1), 0u);
    // Asking for page 0 creates it at full length, which closes the hole. The same call that wrote
    // nothing before now delivers that page and the one byte after it.
    ASSERT_NE(gap.GetPage(0), nullptr);
    EXPECT_EQ(gap.GetPage(0)->GetLength(), SSmartBuffer::kPageSize);
    EXPECT_EQ(gap.WriteToStream(&sink, -1), SSmartBuffer::kPageSize + 1);
}

}  // namespace s_byte_buffer_test
