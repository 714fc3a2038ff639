// The buffered file: the end-of-file byte, switching between reading and
// writing, positions and lengths, lines, text output, short writes, what it
// takes over from the smart file and the standard text streams.
#include "common/system/s_buffered_file.h"

#include <gtest/gtest.h>

#include <string>

#include "common/system/s_file_opener.h"
#include "s_test_memory_file.h"

namespace s_buffered_file_test {

using namespace SSystem;
using s_test::MemoryFile;

std::u16string U(const SString& s) {
    return std::u16string(s.GetText(), s.GetLength());
}

TEST(SBufferedFileTest, ReadStopsAfterTheEndOfFileByte) {
    MemoryFile file(std::string("\x41\x1A\x42\x43", 4));
    SBufferedFile buffered(nullptr, &file, false);
    uint8_t b[10] = {};
    EXPECT_EQ(buffered.Read(b, 10), 2u);
    EXPECT_EQ(b[0], 0x41);
    EXPECT_EQ(b[1], 0x1A);
    EXPECT_EQ(buffered.Read(b, 10), 2u);
    EXPECT_EQ(b[0], 0x42);
    EXPECT_EQ(buffered.Read(b, 10), 0u);
}

TEST(SBufferedFileTest, SwitchingBetweenReadingAndWriting) {
    MemoryFile file(std::string("abcdefghij"));
    {
        SBufferedFile buffered(nullptr, &file, false);
        EXPECT_EQ(buffered.Write("XYZ", 3), 3u);
        EXPECT_EQ(file.Text(), "abcdefghij");  // still buffered
        uint8_t b[3];
        EXPECT_EQ(buffered.Read(b, 3), 3u);  // writes first
        EXPECT_EQ(file.Text(), "XYZdefghij");
        EXPECT_EQ(std::string(b, b + 3), "def");
        EXPECT_EQ(buffered.GetPosition(), 6u);
        EXPECT_EQ(file.m_nPos, 10u);             // read ahead
        EXPECT_EQ(buffered.Write("12", 2), 2u);  // moves the file back first
        EXPECT_EQ(buffered.Flush(), 0);
        EXPECT_EQ(file.Text(), "XYZdef12ij");
    }
}

TEST(SBufferedFileTest, PositionAndLengthWhileWriting) {
    MemoryFile file(std::string(100, 'x'));
    file.m_nPos = 100;
    SBufferedFile buffered(nullptr, &file, false);
    buffered.Write("12345", 5);
    EXPECT_EQ(buffered.GetPosition(), 105u);
    EXPECT_EQ(buffered.GetLength(), 105u);
    EXPECT_EQ(buffered.Seek(0, SFILE_SEEK_BEGIN), 0u);
    EXPECT_EQ(file.m_bytes.size(), 105u);
    // Large writes from an empty buffer go straight through.
    std::string big(300, 'b');
    EXPECT_EQ(buffered.Write(big.data(), 300), 300u);
    EXPECT_EQ(file.m_nPos, 300u);
    EXPECT_EQ(buffered.SetEndOfFile(), 0);
    EXPECT_EQ(file.m_bytes.size(), 300u);
}

TEST(SBufferedFileTest, ReadLineKeepsLineEnds) {
    MemoryFile file(std::string("ab\r\ncd"));
    SBufferedFile buffered(nullptr, &file, false);
    SString line;
    EXPECT_NE(buffered.ReadLine(line), 0);
    EXPECT_EQ(U(line), u"ab\r\n");
    EXPECT_NE(buffered.ReadLine(line), 0);
    EXPECT_EQ(U(line), u"cd");
    EXPECT_EQ(buffered.ReadLine(line), 0);
    EXPECT_EQ(U(line), u"");
    // Lines longer than the buffer, in Shift-JIS.
    std::string longLine(600, 'q');
    MemoryFile sjis(longLine + "\n\x93\xfa\x96\x7b\n");
    SBufferedFile reader(nullptr, &sjis, false);
    reader.m_nLineEncoding = 0;
    EXPECT_NE(reader.ReadLine(line), 0);
    EXPECT_EQ(line.GetLength(), 601u);
    EXPECT_NE(reader.ReadLine(line), 0);
    EXPECT_EQ(U(line), u"日本\n");
}

TEST(SBufferedFileTest, WriteTextFlushesAtALineFeed) {
    MemoryFile file;
    SBufferedFile buffered(nullptr, &file, false);
    EXPECT_EQ(buffered.WriteText(u"日本"), 6u);
    EXPECT_EQ(file.Text(), "");
    EXPECT_EQ(buffered.WriteText(u"!\n", -1), 2u);
    EXPECT_EQ(file.Text(), "\xE6\x97\xA5\xE6\x9C\xAC!\n");
}

TEST(SBufferedFileTest, ShortWritesAreReported) {
    MemoryFile file;
    file.m_nTotalLimit = 100;
    SBufferedFile buffered(nullptr, &file, false);
    std::string data(200, 'z');
    EXPECT_EQ(buffered.Write(data.data(), 200), 200u);  // all buffered
    EXPECT_EQ(buffered.Flush(), 1);                     // the file took 100
    EXPECT_EQ(file.m_bytes.size(), 100u);
    EXPECT_EQ(buffered.GetPosition(), 200u);  // the rest is still pending
    // A full buffer that cannot be emptied refuses further bytes.
    EXPECT_LT(buffered.Write(data.data(), 200), 200u);
}

TEST(SBufferedFileTest, WithoutAFile) {
    SBufferedFile buffered;
    uint8_t b[4];
    EXPECT_EQ(buffered.Read(b, 4), 0u);
    EXPECT_EQ(buffered.Write(b, 4), 0u);
    EXPECT_EQ(buffered.GetLength(), 0u);
    EXPECT_EQ(buffered.Seek(2, 0), 0u);
    EXPECT_EQ(buffered.GetPosition(), 0u);
    EXPECT_EQ(buffered.SetEndOfFile(), 1);
    EXPECT_EQ(buffered.Duplicate(), nullptr);
}

TEST(SBufferedFileTest, PathOperationsAndDuplicatesAreTheSmartFiles) {
    auto* pOpener = new SStandardFileOpener;
    MemoryFile file(std::string("abcdef"));
    SBufferedFile buffered(pOpener, &file, false);
    EXPECT_NE(vslDynamicCast<SSmartFile>(&buffered), nullptr);
    SString full;
    EXPECT_EQ(buffered.GetFullPath(full, u"x/y"), 0);  // the opener's answer
    EXPECT_EQ(U(full), u"x/y");
    // A duplicate starts at the logical position, not where reading ahead
    // left the file, and wraps the file's duplicate with the same opener.
    uint8_t b[4] = {};
    EXPECT_EQ(buffered.Read(b, 2), 2u);
    EXPECT_EQ(file.m_nPos, 6u);
    SFileInterface* pCopy = buffered.Duplicate();
    ASSERT_NE(pCopy, nullptr);
    EXPECT_STREQ(pCopy->GetClassName(), "SSystem::SSmartFile");
    EXPECT_EQ(pCopy->GetPosition(), 2u);
    EXPECT_EQ(pCopy->Read(b, 4), 4u);
    EXPECT_EQ(std::string(b, b + 4), "cdef");
    EXPECT_EQ(pCopy->GetFullPath(full, u"z"), 0);
    delete pCopy;
    // Pending bytes reach the file before it is duplicated.
    EXPECT_EQ(buffered.Write("XY", 2), 2u);
    pCopy = buffered.Duplicate();
    ASSERT_NE(pCopy, nullptr);
    EXPECT_EQ(file.Text(), "abXYef");
    delete pCopy;
    // The opener going first empties the reference.
    delete pOpener;
    EXPECT_EQ(buffered.GetFullPath(full, u"x"), 1);
    EXPECT_FALSE(buffered.IsExistingFile(u"x"));
}

TEST(SBufferedFileTest, StandardStreams) {
    uint8_t b[4];
    EXPECT_EQ(MirelGL::cin.Read(b, 4), 0u);
    EXPECT_EQ(MirelGL::cout.WriteText(u"lost\n"), 5u);
    EXPECT_STREQ(MirelGL::cout.GetClassName(), "SSystem::SSyncBufferedFile");
    auto* pFile = new MemoryFile;
    int nDestroyed = 0;
    pFile->m_pDestroyed = &nDestroyed;
    MirelGL::cout.AttachFile(pFile, true);
    MirelGL::cout.WriteText(u"hello\n");
    EXPECT_EQ(pFile->Text(), "hello\n");
    MirelGL::cout.WriteText(u"pending");
    MirelGL::cout.AttachFile(nullptr, false);  // flushes the old file, then deletes it
    EXPECT_EQ(nDestroyed, 1);
    EXPECT_EQ(MirelGL::cout.GetFile(), nullptr);
}

}  // namespace s_buffered_file_test
