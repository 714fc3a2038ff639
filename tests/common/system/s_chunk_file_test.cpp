// File windows and chunk files, over memory.
#include "common/system/s_chunk_file.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "s_test_memory_file.h"

namespace s_chunk_file_test {

using namespace SSystem;
using s_test::MemoryFile;

SChunkFile::FILE_HEADER Header() {
    SChunkFile::FILE_HEADER h;
    h.Initialize(0x02000400, "Orvix-Archive file");
    return h;
}

// Assembles eight little-endian bytes from the highest down, so A6 followed by seven zeros gives
// 166. The offset needs eight bytes after it, as the indexing is unchecked.
uint64_t LengthAt(const MemoryFile& f, size_t nOffset) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) {
        v = (v << 8) | f.m_bytes[nOffset + static_cast<size_t>(i)];
    }
    return v;
}

TEST(SChunkFileTest, HeaderLayout) {
    SChunkFile::FILE_HEADER h = Header();
    uint8_t bytes[64];
    h.Store(bytes);
    // The 64-byte header has the signature at 0, the file type at 8 in little-endian order, and
    // the description from 16 on.
    EXPECT_EQ(std::memcmp(bytes, "Zavra\x1A\0\0", 8), 0);
    EXPECT_EQ(bytes[8], 0x00);
    EXPECT_EQ(bytes[9], 0x04);
    EXPECT_EQ(bytes[11], 0x02);
    EXPECT_EQ(std::memcmp(bytes + 16, "Orvix-Archive file\0", 19), 0);
    SChunkFile::FILE_HEADER full;
    // Sixty characters are cut to the 48 that fit at offsets 16 to 63.
    full.Initialize(1, std::string(60, 'd').c_str());
    full.Store(bytes);
    EXPECT_EQ(bytes[63], 'd');  // 48 bytes, no terminator
}

TEST(SChunkFileTest, WritingPatchesParentLengths) {
    MemoryFile file;
    SChunkFile chunk;
    SChunkFile::FILE_HEADER h = Header();
    ASSERT_EQ(chunk.Open(&file, false, SFileDomainInterface::modeWrite, &h), 0);
    ASSERT_EQ(chunk.DescendChunk("parent"), 0);
    std::vector<uint8_t> hundred(100, 0xAB);
    EXPECT_EQ(chunk.Write(hundred.data(), 100), 100u);
    ASSERT_EQ(chunk.DescendChunk("child"), 0);
    std::vector<uint8_t> fifty(50, 0xCD);
    EXPECT_EQ(chunk.Write(fifty.data(), 50), 50u);
    EXPECT_EQ(chunk.GetLength(), 50u);
    ASSERT_EQ(chunk.AscendChunk(), 0);
    // The parent counts its own 100 bytes, the child's 16-byte record header and the child's 50
    // bytes: 100 + 16 + 50 = 166.
    EXPECT_EQ(chunk.GetLength(), 166u);
    // The parent is still open here. Its final length is nevertheless in the file afterwards, as
    // the check at offset 72 shows.
    EXPECT_EQ(chunk.Close(), 0);
    // File header, the parent's record header, then everything inside the parent.
    ASSERT_EQ(file.m_bytes.size(), 64u + 16 + 166);
    EXPECT_EQ(std::memcmp(file.m_bytes.data() + 64, "parent  ", 8), 0);
    EXPECT_EQ(LengthAt(file, 72), 166u);
    EXPECT_EQ(std::memcmp(file.m_bytes.data() + 64 + 16 + 100, "child   ", 8), 0);
    EXPECT_EQ(LengthAt(file, 64 + 16 + 100 + 8), 50u);

    // Read back: records by tag, by null tag, skipping and clipping.
    file.m_nPos = 0;
    SChunkFile reader;
    ASSERT_EQ(reader.Open(&file, false, 0, nullptr), 0);
    EXPECT_EQ(reader.GetFileHeader().m_nFileType, 0x02000400u);
    // A null tag accepts whichever record comes next.
    ASSERT_EQ(reader.DescendChunk(nullptr), 0);
    EXPECT_TRUE(SChunkFile::MatchChunkId(reader.GetCurrentRecord()->m_tag, "parent"));
    EXPECT_EQ(reader.GetLength(), 166u);
    // The parent's own 100 bytes are not a record header.
    EXPECT_EQ(reader.DescendChunk("child"), 1);
    // Offset 100 inside the parent is where the child's record header begins. Descending needs the
    // position to be on a record header.
    reader.Seek(100, SFILE_SEEK_BEGIN);
    ASSERT_EQ(reader.DescendChunk("child"), 0);
    uint8_t buffer[80];
    EXPECT_EQ(reader.Read(buffer, 80), 50u);
    EXPECT_EQ(buffer[49], 0xCD);
    EXPECT_EQ(reader.Write(buffer, 1), 0u);  // read mode: nothing past the end
    EXPECT_EQ(reader.AscendChunk(), 0);
    // Leaving a record moves to its end as seen from the parent: 100 + 16 + 50 = 166, which is
    // also the parent's end.
    EXPECT_EQ(reader.GetPosition(), 166u);
    EXPECT_EQ(reader.AscendChunk(), 0);
    // Depth 1 is the file level itself, and ascending from there succeeds without changing
    // anything.
    EXPECT_EQ(reader.GetDepth(), 1u);
    EXPECT_EQ(reader.AscendChunk(), 0);  // nothing to leave
    EXPECT_EQ(reader.GetDepth(), 1u);
    EXPECT_EQ(reader.DescendChunk("nothing"), 1);
}

TEST(SChunkFileTest, TagsMatchWithSpacePaddingOnly) {
    uint8_t abc[8] = {'a', 'b', 'c', ' ', ' ', ' ', ' ', ' '};
    uint8_t abcd[8] = {'a', 'b', 'c', 'd', ' ', ' ', ' ', ' '};
    EXPECT_TRUE(SChunkFile::MatchChunkId(abc, "abc"));
    // Every tag byte after the given name has to be a space, so the 'd' rules this out.
    EXPECT_FALSE(SChunkFile::MatchChunkId(abcd, "abc"));
    uint8_t eight[8] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};
    // A tag has eight bytes, so characters of the name beyond the eighth do not count.
    EXPECT_TRUE(SChunkFile::MatchChunkId(eight, "abcdefghij"));
}

TEST(SChunkFileTest, SignatureIsCheckedOnly) {
    MemoryFile bad(std::string(64, 'x'));
    SChunkFile chunk;
    EXPECT_EQ(chunk.Open(&bad, false, 0, nullptr), 1);
    // The signature is right while the type and description are all 0xFF, which opening for
    // reading accepts.
    std::string header = std::string("Zavra\x1A\0\0", 8) + std::string(56, '\xFF');
    MemoryFile good(header);
    EXPECT_EQ(chunk.Open(&good, false, 0, nullptr), 0);
    MemoryFile shortFile(std::string("Zavra", 5));
    EXPECT_EQ(chunk.Open(&shortFile, false, 0, nullptr), 1);
    MemoryFile out;
    // Write mode has to store a header, so opening without one fails.
    EXPECT_EQ(chunk.Open(&out, false, SFileDomainInterface::modeWrite, nullptr), 1);
}

TEST(SChunkFileTest, OverlongRecordIsClippedToItsParent) {
    // parent (length 20) holding a child that claims 1000 bytes, then more.
    MemoryFile file;
    SChunkFile::FILE_HEADER h = Header();
    uint8_t bytes[64];
    h.Store(bytes);
    file.m_bytes.assign(bytes, bytes + 64);
    // Appends a 16-byte record header: the tag padded with spaces to eight bytes, then the length
    // in little-endian order. Tags passed in must fit those eight bytes, because memcpy copies
    // without clipping.
    auto record = [&](const char* tag, uint64_t length) {
        uint8_t r[16];
        std::memset(r, ' ', 8);
        std::memcpy(r, tag, std::strlen(tag));
        for (int i = 0; i < 8; ++i) {
            r[8 + i] = static_cast<uint8_t>(length >> (8 * i));
        }
        file.m_bytes.insert(file.m_bytes.end(), r, r + 16);
    };
    // The 20 bytes are the child's 16-byte header and 4 bytes of data, so the child's claim of
    // 1000 is reduced to 4.
    record("parent", 20);
    record("child", 1000);
    file.m_bytes.insert(file.m_bytes.end(), 4, 0x11);
    record("next", 2);
    file.m_bytes.insert(file.m_bytes.end(), 2, 0x22);
    SChunkFile reader;
    ASSERT_EQ(reader.Open(&file, false, 0, nullptr), 0);
    ASSERT_EQ(reader.DescendChunk("parent"), 0);
    ASSERT_EQ(reader.DescendChunk("child"), 0);
    EXPECT_EQ(reader.GetLength(), 4u);
    uint8_t buffer[100];
    EXPECT_EQ(reader.Read(buffer, 100), 4u);
    ASSERT_EQ(reader.AscendChunk(), 0);
    // The clipped child ends exactly where the parent does, so "next" must not be found as a child
    // of this parent.
    EXPECT_EQ(reader.DescendChunk(nullptr), 1);
    ASSERT_EQ(reader.AscendChunk(), 0);
    // Leaving the parent continues at 64 + 16 + 20 = 100, where "next" starts, regardless of the
    // child's claim.
    ASSERT_EQ(reader.DescendChunk("next"), 0);
    EXPECT_EQ(reader.Read(buffer, 100), 2u);
    // A length of all ones reads as the rest of its parent.
    MemoryFile all(file.m_bytes);
    // The child's record starts at 80, so its length occupies bytes 88 to 95. Added to an offset,
    // a length of all ones would wrap around, so the clipping has to hold without such a sum.
    all.m_bytes[64 + 16 + 8] = 0xFF;
    for (int i = 0; i < 8; ++i) {
        all.m_bytes[64 + 16 + 8 + i] = 0xFF;
    }
    SChunkFile wide;
    ASSERT_EQ(wide.Open(&all, false, 0, nullptr), 0);
    ASSERT_EQ(wide.DescendChunk("parent"), 0);
    ASSERT_EQ(wide.DescendChunk("child"), 0);
    EXPECT_EQ(wide.GetLength(), 4u);
}

TEST(SChunkFileTest, WindowSeeksAndEnds) {
    MemoryFile file(std::string(100, 'a'));
    // The window covers file offsets 10 to 29, and its own positions count from 0, so position 5
    // is file offset 15.
    SFileDomainInterface read(&file, false, 0, 10, 20);
    EXPECT_EQ(read.Seek(5, SFILE_SEEK_BEGIN), 5u);
    EXPECT_EQ(file.m_nPos, 15u);
    EXPECT_EQ(read.Seek(-100, SFILE_SEEK_CURRENT), 0u);
    EXPECT_EQ(read.Seek(50, SFILE_SEEK_BEGIN), 20u);  // clipped
    EXPECT_EQ(read.Seek(-5, SFILE_SEEK_END), 15u);
    // From position 15 only five bytes remain in the window. Without write mode it can overwrite
    // its bytes but not grow.
    EXPECT_EQ(read.Write("xxxxxxxxxx", 10), 5u);
    EXPECT_EQ(read.SetEndOfFile(), 1);

    SFileDomainInterface write(&file, false, SFileDomainInterface::modeWrite, 10, 0);
    // Both windows move the same file, so this puts it back at offset 10 before the new window is
    // used.
    write.Seek(0, SFILE_SEEK_BEGIN);
    EXPECT_EQ(write.SetEndOfFile(), 0);  // at the start: length unchanged
    EXPECT_EQ(write.GetLength(), 0u);
    EXPECT_EQ(write.Write("abc", 3), 3u);
    EXPECT_EQ(write.GetLength(), 3u);
    // In write mode a seek past the end is not clipped but lengthens the window to that position.
    EXPECT_EQ(write.Seek(40, SFILE_SEEK_BEGIN), 40u);
    EXPECT_EQ(write.GetLength(), 40u);
    EXPECT_EQ(write.Seek(5, SFILE_SEEK_BEGIN), 5u);
    EXPECT_EQ(write.SetEndOfFile(), 0);
    EXPECT_EQ(write.GetLength(), 5u);
    // Setting the end cuts the underlying file too: 10 + 5 = 15 bytes are left of the original
    // 100.
    EXPECT_EQ(file.m_bytes.size(), 15u);

    SFileDomainInterface empty;
    uint8_t b[4];
    EXPECT_EQ(empty.Read(b, 4), 0u);
    EXPECT_EQ(empty.Seek(3, 0), 0u);
    EXPECT_EQ(empty.SetEndOfFile(), 1);
    EXPECT_FALSE(empty.IsSeekable());
}

TEST(SChunkFileTest, DuplicateIsAnIndependentWindowOverTheRecord) {
    auto* pFile = new MemoryFile;
    int nDestroyed = 0;
    pFile->m_pDestroyed = &nDestroyed;
    {
        SChunkFile chunk;
        SChunkFile::FILE_HEADER h = Header();
        // The second argument hands the file over to the chunk file, which deletes it when the
        // scope ends.
        ASSERT_EQ(chunk.Open(pFile, true, SFileDomainInterface::modeWrite, &h), 0);
        chunk.DescendChunk("data");
        chunk.Write("0123456789", 10);
        SFileInterface* pCopy = chunk.Duplicate();
        ASSERT_NE(pCopy, nullptr);
        EXPECT_STREQ(pCopy->GetClassName(), "SSystem::SFileDomainInterface");
        EXPECT_EQ(pCopy->GetLength(), 10u);
        char text[11] = {};
        // The copy starts at the beginning of the record although the chunk file stands at its
        // end, so all ten bytes can be read.
        EXPECT_EQ(pCopy->Read(text, 10), 10u);
        EXPECT_STREQ(text, "0123456789");
        // Reading through the copy does not disturb the chunk file's position.
        EXPECT_EQ(chunk.GetPosition(), 10u);
        delete pCopy;
    }
    EXPECT_EQ(nDestroyed, 1);  // the owned file went with the chunk file
}

}  // namespace s_chunk_file_test
