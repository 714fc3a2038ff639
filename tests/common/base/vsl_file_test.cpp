/*
 * Checks the path functions of the wide and narrow strings, then the memory file, the disk file
 * and the defaults of their common base VSLFileObject. Paths may be written with a drive letter
 * and backslashes, while the files live on a system with slashes and case-sensitive names, so
 * several tests cover that translation. Reads and writes return byte counts, and Open, OpenSection
 * and SetEndOfFile return 0 for success and 1 for failure. The disk tests work in temporary
 * directories and compare what is left on disk once the files are closed.
 */
#include "common/base/vsl_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/elf_image.h"
#include "support/temp_directory.h"

namespace {

using qgx_test::TempDirectory;

// A missing file also reads as an empty string, so tests that care about the difference must check
// for existence separately.
std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The stream is a temporary that closes at the end of the statement, so the content is on disk
// before a test opens the path.
void WriteText(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

std::u16string Wide(const EWideString& s) {
    return std::u16string(s.GetText(), s.GetLength());
}

// Shrinks the buffer to the count that Read returned, so a short read shows up as a shorter string
// and a failed one as an empty string.
std::string ReadSome(VSLFileObject& file, uint32_t n) {
    std::string buffer(n, '\0');
    buffer.resize(file.Read(buffer.data(), n));
    return buffer;
}

// ---------------------------------------------------------------------------
// Paths

TEST(EWideStringPath, JoinPath) {
    struct Case {
        const char16_t* base;
        const char16_t* path;
        const char16_t* joined;
    };
    // A path with a drive of its own replaces the base. A path that starts with a separator keeps
    // only the drive of the base: "C:\dir" and "\x.txt" give "C:\x.txt", and a base without a
    // drive adds nothing. Otherwise the two are joined, with a backslash put in only if the base
    // does not already end in a separator of either kind. An empty base adds no separator, so the
    // result stays relative.
    const Case cases[] = {
        {u"C:\\dir\\", u"a\\b.txt", u"C:\\dir\\a\\b.txt"},
        {u"C:\\dir", u"\\x.txt", u"C:\\x.txt"},
        {u"C:\\dir", u"D:y.txt", u"D:y.txt"},
        {u"dir", u"file", u"dir\\file"},
        {u"", u"file", u"file"},
        {u"C:\\dir", u"", u"C:\\dir"},
        {u"/home/me/game/", u"data\\a.bin", u"/home/me/game/data\\a.bin"},
        {u"/home/me/game", u"/etc/x", u"/etc/x"},
        {u"C:\\dir", u"sub/x:y", u"C:\\dir\\sub/x:y"},  // ':' after a separator is no drive
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Wide(EWideString(c.base).JoinPath(c.path)), c.joined);
    }
    // A null path counts as empty and leaves the base unchanged.
    EXPECT_EQ(Wide(EWideString(u"C:\\dir").JoinPath(nullptr)), u"C:\\dir");
}

// The prefix runs up to and including the first ':', but only if no separator comes before it.
// That is why "\x:y" has none.
TEST(EWideStringPath, GetDrivePrefix) {
    EXPECT_EQ(Wide(EWideString(u"C:\\dir").GetDrivePrefix()), u"C:");
    EXPECT_EQ(Wide(EWideString(u"D:y.txt").GetDrivePrefix()), u"D:");
    EXPECT_EQ(Wide(EWideString(u"\\x:y").GetDrivePrefix()), u"");
    EXPECT_EQ(Wide(EWideString(u"dir").GetDrivePrefix()), u"");
    EXPECT_EQ(Wide(EWideString().GetDrivePrefix()), u"");
}

TEST(EStringPath, JoinPath) {
    struct Case {
        const char* base;
        const char* path;
        const char* joined;
    };
    // The narrow strings follow the same rules. The last row has multibyte characters on both
    // sides, whose bytes must not be taken for separators or a colon.
    const Case cases[] = {
        {"C:\\Games\\Quillmere\\", "uninst.log", "C:\\Games\\Quillmere\\uninst.log"},
        {"C:\\Games\\Quillmere", "uninst.log", "C:\\Games\\Quillmere\\uninst.log"},
        {"C:\\Games", "\\x\\y", "C:\\x\\y"},
        {"C:\\Games", "/x", "C:/x"},
        {"C:\\Games", "D:\\y", "D:\\y"},
        {"", "a", "a"},
        {"C:\\Games", "", "C:\\Games"},
        {"/home/me/game/", "uninst.log", "/home/me/game/uninst.log"},
        {"/home/me/game", "/etc/x", "/etc/x"},
        {"/home/me/game", "sub/x:y", "/home/me/game\\sub/x:y"},  // ':' after a separator
        {"/home/me/ゲーム", "ファイル", "/home/me/ゲーム\\ファイル"},
    };
    for (const Case& c : cases) {
        // Names the base and path of the row when a check fails, as the message alone shows only
        // the results.
        SCOPED_TRACE(std::string(c.base) + " + " + c.path);
        EXPECT_STREQ(EString(c.base).JoinPath(c.path).GetText(), c.joined);
    }
    EXPECT_STREQ(EString("C:\\Games").JoinPath(nullptr).GetText(), "C:\\Games");
}

TEST(EStringPath, GetDrivePartAndRight) {
    EXPECT_STREQ(EString("C:\\Games").GetDrivePart().GetText(), "C:");
    EXPECT_STREQ(EString("D:y.txt").GetDrivePart().GetText(), "D:");
    EXPECT_STREQ(EString("\\x:y").GetDrivePart().GetText(), "");
    EXPECT_STREQ(EString("/x:y").GetDrivePart().GetText(), "");
    EXPECT_STREQ(EString("dir").GetDrivePart().GetText(), "");
    EXPECT_STREQ(EString().GetDrivePart().GetText(), "");

    // Right takes the last characters and is limited to what is there: asking "log" for 10 gives
    // all of "log".
    EXPECT_STREQ(EString("uninst.log").Right(4).GetText(), ".log");
    EXPECT_STREQ(EString("log").Right(10).GetText(), "log");
    EXPECT_STREQ(EString("log").Right(3).GetText(), "log");
    EXPECT_STREQ(EString("log").Right(0).GetText(), "");
    EXPECT_STREQ(EString().Right(2).GetText(), "");
}

// ---------------------------------------------------------------------------
// EMemoryFile

TEST(EMemoryFile, GrowsInStepsOf4096WithHalfTheOldCapacity) {
    EMemoryFile file;
    EXPECT_EQ(file.Create(10), 0);
    // 7 is create, read and write together, the mode a memory file has once it is created.
    EXPECT_EQ(file.GetOpenMode(), 7u);
    EXPECT_EQ(file.Write("0123456789", 10), 10u);
    // Filling the buffer exactly does not make it grow; only the eleventh byte does.
    EXPECT_EQ(file.GetCapacity(), 10u);
    EXPECT_EQ(file.Write("A", 1), 1u);
    // 1 byte written, plus the new length 11, plus half of 10, is 17, which rounds up to one step
    // of 4096.
    EXPECT_EQ(file.GetCapacity(), 4096u);
    EXPECT_EQ(file.GetLength(), 11u);
    // count + new length + old capacity / 2 = 5000 + 5011 + 2048, rounded up.
    std::string big(5000, 'b');
    EXPECT_EQ(file.Write(big.data(), 5000), 5000u);
    // The sum is 12059, and three steps of 4096 are 12288.
    EXPECT_EQ(file.GetCapacity(), 12288u);
    EXPECT_EQ(file.GetLength(), 5011u);
    EXPECT_EQ(file.Seek(0, VSL_FILE_BEGIN), 0u);
    EXPECT_EQ(ReadSome(file, 11), "0123456789A");
}

TEST(EMemoryFile, ReadsSeeksAndCuts) {
    EMemoryFile file;
    file.Create(16);
    file.Write("abcdef", 6);
    EXPECT_EQ(ReadSome(file, 4), "");  // at the end
    // Four back from the end of 6 bytes is 2. The read that follows asks for 100 bytes and gets
    // the 4 that remain.
    EXPECT_EQ(file.Seek(-4, VSL_FILE_END), 2u);
    EXPECT_EQ(ReadSome(file, 100), "cdef");
    EXPECT_EQ(file.Seek(-100, VSL_FILE_CURRENT), 0u);  // clamped at 0
    EXPECT_EQ(file.Seek(3, 9), 0u);                    // unknown method: unchanged
    EXPECT_EQ(file.Seek(3, VSL_FILE_BEGIN), 3u);
    // The cut happens at position 3 and drops "def".
    EXPECT_EQ(file.SetEndOfFile(), 0);
    EXPECT_EQ(file.GetLength(), 3u);
    // The 64-bit calls must agree with the 32-bit ones and work on the same position.
    EXPECT_EQ(file.GetLargeLength(), 3u);
    EXPECT_EQ(file.SeekLarge(1, VSL_FILE_BEGIN), 1u);
    EXPECT_EQ(file.GetLargePosition(), 1u);
}

TEST(EMemoryFile, SeekingPastTheEndGrowsTheBufferWithZeros) {
    EMemoryFile file;
    file.Create(10);
    file.Write("abcdefghij", 10);
    // Cut, so that old bytes lie beyond the end inside the buffer.
    file.Seek(2, VSL_FILE_BEGIN);
    // After the cut the file is "ab", but "cdefghij" may still sit in the buffer. Growing the file
    // must overwrite those bytes with zeros.
    file.SetEndOfFile();
    // Seeking past the end lengthens the memory file at once, before anything is written.
    EXPECT_EQ(file.Seek(6000, VSL_FILE_BEGIN), 6000u);
    EXPECT_EQ(file.GetLength(), 6000u);
    EXPECT_GE(file.GetCapacity(), 6000u);
    EXPECT_EQ(file.Write("Z", 1), 1u);
    EXPECT_EQ(file.GetLength(), 6001u);
    file.Seek(0, VSL_FILE_BEGIN);
    // Asks for more than the file holds, so that a wrong length would show in the size.
    const std::string all = ReadSome(file, 7000);
    ASSERT_EQ(all.size(), 6001u);
    EXPECT_EQ(all.substr(0, 2), "ab");
    // The gap runs from 2 to 5999, which is 5998 bytes. Bytes of the old content would show up at
    // its start.
    EXPECT_EQ(all.substr(2, 5998), std::string(5998, '\0'));
    EXPECT_EQ(all.back(), 'Z');
}

TEST(EMemoryFile, BeforeCreateNothingIsWritten) {
    EMemoryFile file;
    EXPECT_EQ(file.GetOpenMode(), 0u);
    EXPECT_EQ(file.Write("x", 1), 0u);
    // Without a buffer the position still moves, but the length stays 0 and no memory is set
    // aside. Only Create makes the file usable.
    EXPECT_EQ(file.Seek(50, VSL_FILE_BEGIN), 50u);
    EXPECT_EQ(file.GetLength(), 0u);
    EXPECT_EQ(ReadSome(file, 4), "");
    EXPECT_EQ(file.SetEndOfFile(), 1);
}

TEST(EMemoryFile, CreateAgainDiscardsAndDuplicateCopies) {
    EMemoryFile file;
    file.Create(4);
    // Eight bytes into a capacity of 4 force the buffer to grow, so the second Create also has to
    // deal with a replaced buffer.
    file.Write("old data", 8);
    file.Create(4);
    EXPECT_EQ(file.GetLength(), 0u);
    file.Write("new", 3);
    VSLFileObject* copy = file.Duplicate();
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy->GetClassName(), "EMemoryFile");
    // The copy starts at 0 although the original stands at 3.
    EXPECT_EQ(copy->GetPosition(), 0u);
    EXPECT_EQ(copy->GetLength(), 3u);
    EXPECT_EQ(ReadSome(*copy, 10), "new");
    // The copy was read to its end, so this write appends to it. The original keeps its length of
    // 3.
    copy->Write("!", 1);
    EXPECT_EQ(file.GetLength(), 3u);  // independent
    delete copy;
}

// ---------------------------------------------------------------------------
// ERawFile

TEST(ERawFile, AnUnknownDriveFailsWithoutTouchingAnything) {
    TempDirectory dir;
    const auto before = std::filesystem::current_path();
    // The working directory is moved into the empty temporary folder, so a file made by taking the
    // drive path for a relative name would show up there.
    std::filesystem::current_path(dir.Path());
    ERawFile file;
    EXPECT_EQ(file.Open("Q:\\quillmere\\log.txt", VSL_FILE_CREATE | VSL_FILE_WRITE), 1);
    EXPECT_EQ(file.Open("Q:log.txt", VSL_FILE_CREATE | VSL_FILE_WRITE), 1);
    EXPECT_FALSE(file.IsOpen());
    EXPECT_EQ(file.GetOpenMode(), 0u);
    EXPECT_TRUE(std::filesystem::is_empty(dir.Path()));
    // The working directory belongs to the whole process, so it is put back before the temporary
    // folder is removed and other tests run.
    std::filesystem::current_path(before);
}

TEST(ERawFile, OpenModes) {
    TempDirectory dir;
    const std::string path = dir / "target.bin";
    struct Case {
        uint32_t mode;
        bool exists;
        int result;
        std::string contentAfter;  // of the file once closed ("-" missing)
    };
    // The modes are sums of bits: 1 create, 2 read, 4 write and 0x10 shared reading. So 5 replaces
    // the file for writing, and 6 opens an existing file for both.
    const Case cases[] = {
        {5, true, 0, ""},                             // create, write: replaces and truncates
        {5, false, 0, ""},                            // ... or makes it
        {6, true, 0, "old"},                          // read and write an existing file
        {6, false, 1, "-"},                           // which must exist
        {0x12, true, 0, "old"},                       // read, shared read
        {0x02, false, 1, "-"},  {0x01, true, 0, ""},  // create without access still replaces
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        // Each row starts from a known state, because the row before may have made, emptied or
        // left the file.
        std::filesystem::remove(path);
        if (c.exists) {
            WriteText(path, "old");
        }
        ERawFile file;
        EXPECT_EQ(file.Open(path.c_str(), c.mode), c.result);
        EXPECT_EQ(file.IsOpen(), c.result == 0);
        // The mode is stored only when opening succeeds; a failed open on a new object leaves 0.
        EXPECT_EQ(file.GetOpenMode(), c.result == 0 ? c.mode : 0u);
        // Closed before the content is read back, so that the check sees the final state on disk.
        file.Close();
        if (c.contentAfter == "-") {
            EXPECT_FALSE(std::filesystem::exists(path));
        } else {
            EXPECT_EQ(ReadText(path), c.contentAfter);
        }
    }
    ERawFile file;
    // Neither null nor an empty name can be opened, and both give the ordinary failure result.
    EXPECT_EQ(file.Open(nullptr, 2), 1);
    EXPECT_EQ(file.Open("", 2), 1);
}

TEST(ERawFile, SharingBetweenOpeners) {
    TempDirectory dir;
    const std::string path = dir / "shared.bin";
    WriteText(path, "data");
    ERawFile writer;
    ASSERT_EQ(writer.Open(path.c_str(), 6), 0);  // no sharing
    ERawFile reader;
    EXPECT_EQ(reader.Open(path.c_str(), 0x12), 1);  // read, shared read
    // The refusal has to come before the file is emptied. The last line of the test finds "data"
    // still in place.
    EXPECT_EQ(reader.Open(path.c_str(), 5), 1);     // replacing is refused too
    writer.Close();
    // The same reader object can be opened after its failed attempts, once the writer has let go.
    EXPECT_EQ(reader.Open(path.c_str(), 0x12), 0);
    ERawFile second;
    EXPECT_EQ(second.Open(path.c_str(), 0x12), 0);  // readers that share reading
    // The two readers share reading only, so an opener that wants to write is refused while they
    // are open.
    EXPECT_EQ(writer.Open(path.c_str(), 6), 1);
    EXPECT_EQ(ReadText(path), "data");
}

TEST(ERawFile, ReadWriteAndCloseKeepsModeAndPath) {
    TempDirectory dir;
    const std::string path = dir / "rw.txt";
    ERawFile file;
    ASSERT_EQ(file.Open(path.c_str(), VSL_FILE_CREATE | VSL_FILE_READ | VSL_FILE_WRITE), 0);
    EXPECT_EQ(file.Write("hello world", 11), 11u);
    EXPECT_EQ(file.GetLength(), 11u);
    // Back from 11 to the start of "world". Reading and writing use one position, so the seek is
    // needed between them.
    EXPECT_EQ(file.Seek(6, VSL_FILE_BEGIN), 6u);
    EXPECT_EQ(ReadSome(file, 100), "world");
    EXPECT_EQ(file.Seek(5, VSL_FILE_BEGIN), 5u);
    EXPECT_EQ(file.SetEndOfFile(), 0);
    EXPECT_EQ(file.GetLength(), 5u);
    EXPECT_EQ(std::string(file.GetFullPath().GetText()), path);
    EXPECT_STREQ(file.GetFileName(), "rw.txt");
    file.Close();
    // Closing keeps the mode and the path, so these cannot tell whether a file is open. IsOpen
    // does that, and the length and write calls below act as on a closed file.
    EXPECT_EQ(file.GetOpenMode(), 7u);
    EXPECT_EQ(std::string(file.GetFullPath().GetText()), path);
    EXPECT_EQ(file.GetLength(), 0u);
    EXPECT_EQ(file.Write("x", 1), 0u);
    EXPECT_EQ(file.SetEndOfFile(), 1);
    EXPECT_EQ(ReadText(path), "hello");
    // A write-only file reads nothing.
    ASSERT_EQ(file.Open(path.c_str(), VSL_FILE_WRITE), 0);
    EXPECT_EQ(ReadSome(file, 5), "");
}

TEST(ERawFile, LargeOffsetsAndSignExtendedSeeks) {
    TempDirectory dir;
    ERawFile file;
    ASSERT_EQ(
        file.Open((dir / "large.bin").c_str(), VSL_FILE_CREATE | VSL_FILE_READ | VSL_FILE_WRITE),
        0);
    // Seeking far past the end is allowed and adds nothing to the disk file until something is
    // written.
    EXPECT_EQ(file.SeekLarge(5000000000ll, VSL_FILE_BEGIN), 5000000000ull);
    EXPECT_EQ(file.GetLargePosition(), 5000000000ull);
    // The 32-bit call returns the low half of the position: 5000000000 less 4294967296 is
    // 705032704.
    EXPECT_EQ(file.GetPosition(), static_cast<uint32_t>(5000000000ull));
    if (file.Write("end", 3) != 3) {
        GTEST_SKIP() << "the temporary folder's file system holds no 5 GB file";
    }
    EXPECT_EQ(file.GetLargeLength(), 5000000003ull);
    EXPECT_EQ(file.GetLength(), static_cast<uint32_t>(5000000003ull));
    // The 32-bit offset -1 must be widened with its sign. Read as unsigned it would be 4294967295
    // and move forward instead of one byte back.
    EXPECT_EQ(file.Seek(-1, VSL_FILE_END), static_cast<uint32_t>(5000000002ull));
    EXPECT_EQ(file.GetLargePosition(), 5000000002ull);
    // The last of the three bytes "end". Reading it leaves the position at 5000000003, which the
    // next two checks rely on.
    EXPECT_EQ(ReadSome(file, 8), "d");
    // A position below 0 fails as 0 and leaves the position alone.
    EXPECT_EQ(file.SeekLarge(-6000000000ll, VSL_FILE_CURRENT), 0u);
    EXPECT_EQ(file.GetLargePosition(), 5000000003ull);
}

TEST(ERawFile, ALongPathIsKeptWhole) {
    TempDirectory dir;
    std::filesystem::path deep = dir.Path();
    // The length is built up from folders of 40 characters, because file systems limit a single
    // name far more tightly than a whole path.
    while (deep.string().size() < 300) {
        deep /= std::string(40, 'd');
    }
    std::filesystem::create_directories(deep);
    const std::string path = (deep / "file.txt").string();
    ERawFile file;
    ASSERT_EQ(file.Open(path.c_str(), VSL_FILE_CREATE | VSL_FILE_WRITE), 0);
    // Makes sure the test really goes beyond 255 characters; with a short path it would prove
    // nothing.
    EXPECT_GT(path.size(), 255u);
    EXPECT_EQ(std::string(file.GetFullPath().GetText()), path);
    EXPECT_STREQ(file.GetFileName(), "file.txt");
}

TEST(ERawFile, DuplicatesOfReadersMoveAloneAndOfWritersTogether) {
    TempDirectory dir;
    const std::string path = dir / "dup.txt";
    WriteText(path, "0123456789");
    {
        ERawFile file;
        // A reader that shares reading can be opened a second time, so its duplicate gets a
        // position of its own that starts at 0.
        ASSERT_EQ(file.Open(path.c_str(), 0x12), 0);
        EXPECT_EQ(ReadSome(file, 4), "0123");
        VSLFileObject* copy = file.Duplicate();
        ASSERT_NE(copy, nullptr);
        EXPECT_STREQ(copy->GetClassName(), "ERawFile");
        EXPECT_EQ(copy->GetOpenMode(), 0x12u);
        EXPECT_EQ(copy->GetPosition(), 0u);
        EXPECT_EQ(ReadSome(*copy, 2), "01");
        EXPECT_EQ(file.GetPosition(), 4u);
        delete copy;
    }
    {
        ERawFile file;
        // A writer's duplicate shares the position of the original. From 3, "xy" written through
        // the copy moves both to 5, and "z" written through the original lands there, which gives
        // "012xyz6789".
        ASSERT_EQ(file.Open(path.c_str(), VSL_FILE_WRITE), 0);
        file.Seek(3, VSL_FILE_BEGIN);
        VSLFileObject* copy = file.Duplicate();
        ASSERT_NE(copy, nullptr);
        EXPECT_EQ(copy->GetPosition(), 3u);
        copy->Write("xy", 2);
        EXPECT_EQ(file.GetPosition(), 5u);
        // Deleting the copy must not close the original, which still writes the "z" afterwards.
        delete copy;
        file.Write("z", 1);
    }
    EXPECT_EQ(ReadText(path), "012xyz6789");
    {
        // Read without sharing: it cannot be opened again, so the handle is
        // duplicated and the position shared.
        ERawFile file;
        ASSERT_EQ(file.Open(path.c_str(), VSL_FILE_READ), 0);
        ReadSome(file, 2);
        VSLFileObject* copy = file.Duplicate();
        ASSERT_NE(copy, nullptr);
        // The shared position is 2, where the original stopped reading, and not 0 as for a reader
        // that could be opened again.
        EXPECT_EQ(copy->GetPosition(), 2u);
        delete copy;
    }
    ERawFile closed;
    // A file that was not opened gives null, which callers of Duplicate have to check for.
    EXPECT_EQ(closed.Duplicate(), nullptr);
}

TEST(ERawFile, OpenRelativeFileUsesTheFolderOfTheFile) {
    TempDirectory dir;
    std::filesystem::create_directories(dir.Path() / "Game" / "Data");
    WriteText(dir / "Game/Data/Level.bin", "level");
    WriteText(dir / "Game/main.bin", "main");
    ERawFile file;
    ASSERT_EQ(file.Open((dir / "Game/main.bin").c_str(), 0x12), 0);
    // The backslash is taken as a separator, and folder and file are both found despite their
    // different case: the real path is "Game/Data/Level.bin", looked up from the folder of
    // main.bin.
    VSLFileObject* sibling = file.OpenRelativeFile(u"data\\level.BIN", 0x12);
    ASSERT_NE(sibling, nullptr);
    EXPECT_EQ(ReadSome(*sibling, 10), "level");
    delete sibling;
    EXPECT_EQ(file.OpenRelativeFile(u"missing.bin", 0x12), nullptr);
    // A rooted path keeps only the drive prefix, which this system lacks.
    const std::u16string rooted = u"/" + std::u16string(u"nonexistent-root-file");
    EXPECT_EQ(file.OpenRelativeFile(rooted.c_str(), 0x12), nullptr);
}

TEST(VSLFileObject, DefaultsOfTheAbstractFile) {
    // A file that only has the 32-bit operations.
    class SmallFile : public VSLFileObject {
    public:
        VSLFileObject* Duplicate() override { return nullptr; }
        uint32_t Read(void*, uint32_t) override { return 0; }
        uint32_t Write(const void*, uint32_t) override { return 0; }
        // The values returned here are above the signed 32-bit range, so a default that widened
        // them with a sign would give a wrong 64-bit result.
        uint32_t GetLength() override { return 0xFFFFFFF0u; }
        uint32_t Seek(int32_t nOffset, int32_t) override {
            m_nLastOffset = nOffset;
            return 0x80000000u;
        }
        uint32_t GetPosition() override { return 0x80000001u; }
        int32_t m_nLastOffset = 0;
    };
    SmallFile file;
    EXPECT_EQ(file.SetEndOfFile(), 1);
    EXPECT_EQ(file.GetLargeLength(), 0xFFFFFFF0ull);
    // The default passes only the low 32 bits of the offset on, so 0x100000005 arrives as 5. The
    // result is widened with zeros to 0x80000000.
    EXPECT_EQ(file.SeekLarge(0x100000005ll, VSL_FILE_BEGIN), 0x80000000ull);
    EXPECT_EQ(file.m_nLastOffset, 5);
    EXPECT_EQ(file.GetLargePosition(), 0x80000001ull);
    // The base class knows no folder, opener or mode, so it answers with null and 0.
    EXPECT_EQ(file.OpenRelativeFile(u"x", 2), nullptr);
    EXPECT_EQ(file.GetOpener(), nullptr);
    EXPECT_EQ(file.GetOpenMode(), 0u);
    EXPECT_TRUE(file.IsKindOf(&VSLFileObject::m_RuntimeClass));
}

// ---------------------------------------------------------------------------
// A section of an executable as a file

TEST(ERawFile, OpenSectionReadsOnlyTheSection) {
    TempDirectory dir;
    const std::string path = dir / "program";
    // Builds an executable image with two named sections, so the wanted one does not begin at the
    // start of the file.
    WriteText(path, qgx_test::MakeElf({{".text", "code"}, {".qgx.rsrc", "resource bytes"}}));
    ERawFile file;
    ASSERT_EQ(file.OpenSection(path.c_str(), ".qgx.rsrc", VSL_FILE_READ | VSL_FILE_SHARE_READ), 0);
    EXPECT_EQ(file.GetOpenMode(), uint32_t(VSL_FILE_READ | VSL_FILE_SHARE_READ));
    EXPECT_STREQ(file.GetFileName(), "program");
    // "resource bytes" has 14 characters. The length, the positions and the end all refer to the
    // section and not to the program.
    EXPECT_EQ(file.GetLength(), 14u);
    EXPECT_EQ(ReadSome(file, 8), "resource");
    // Five back from the section's end is 9. The next read asks for 100 bytes and must stop after
    // "bytes", although the program file is larger.
    EXPECT_EQ(file.Seek(-5, VSL_FILE_END), 9u);
    EXPECT_EQ(ReadSome(file, 100), "bytes");
    EXPECT_EQ(file.Write("x", 1), 0u);

    // A duplicate is the same section with a position of its own.
    VSLFileObject* copy = file.Duplicate();
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->GetLength(), 14u);
    EXPECT_EQ(ReadSome(*copy, 3), "res");
    // The original has read to its end at 14, and the three bytes read through the copy do not
    // move it.
    EXPECT_EQ(file.GetPosition(), 14u);
    delete copy;

    // Opening a whole file afterwards forgets the section.
    ASSERT_EQ(file.Open(path.c_str(), VSL_FILE_READ), 0);
    // Any length above 14 shows that the bounds of the section no longer apply.
    EXPECT_GT(file.GetLength(), 14u);
}

TEST(ERawFile, CopyRangeToAnotherFile) {
    TempDirectory dir;
    const std::string path = dir / "program";
    WriteText(path, qgx_test::MakeElf({{".text", "code"}, {".qgx.rsrc", "0123456789"}}));
    ERawFile section;
    ASSERT_EQ(section.OpenSection(path.c_str(), ".qgx.rsrc", VSL_FILE_READ), 0);
    ERawFile target;
    ASSERT_EQ(target.Open((dir / "copy").c_str(), VSL_FILE_CREATE | VSL_FILE_WRITE), 0);
    // Copies bytes 2 to 6 of the section, "23456", to the current position of the target, so the
    // next call appends "89".
    EXPECT_EQ(section.CopyRangeTo(&target, 2, 5), 5u);
    EXPECT_EQ(section.CopyRangeTo(&target, 8, 2), 2u);
    // 8 plus 3 exceeds the 10 bytes of the section. The range is refused as a whole, with no
    // partial copy, as the target's content shows below.
    EXPECT_EQ(section.CopyRangeTo(&target, 8, 3), 0u);  // beyond the section
    // Copying a file onto itself is refused, as is a null target.
    EXPECT_EQ(section.CopyRangeTo(&section, 0, 1), 0u);
    EXPECT_EQ(section.CopyRangeTo(nullptr, 0, 1), 0u);
    target.Close();
    EXPECT_EQ(ReadText(dir / "copy"), "2345689");
    // The source still reads from 0, so copying a range does not disturb its own position.
    EXPECT_EQ(ReadSome(section, 3), "012");
}

TEST(ERawFile, OpenSectionFailures) {
    TempDirectory dir;
    const std::string path = dir / "program";
    WriteText(path, qgx_test::MakeElf({{".text", "code"}}));
    ERawFile file;
    // The program exists but has no section of that name. The file must end up closed with mode 0,
    // not open on the whole program.
    EXPECT_EQ(file.OpenSection(path.c_str(), ".qgx.rsrc", VSL_FILE_READ), 1);
    EXPECT_FALSE(file.IsOpen());
    EXPECT_EQ(file.GetOpenMode(), 0u);
    EXPECT_EQ(file.OpenSection((dir / "none").c_str(), ".text", VSL_FILE_READ), 1);
    EXPECT_EQ(file.OpenSection(nullptr, ".text", VSL_FILE_READ), 1);
    EXPECT_EQ(file.OpenSection(path.c_str(), nullptr, VSL_FILE_READ), 1);
    // Only reading, with share bits, is allowed.
    EXPECT_EQ(file.OpenSection(path.c_str(), ".text", VSL_FILE_READ | VSL_FILE_WRITE), 1);
    EXPECT_EQ(file.OpenSection(path.c_str(), ".text", VSL_FILE_READ | VSL_FILE_CREATE), 1);
    EXPECT_EQ(file.OpenSection(path.c_str(), ".text", VSL_FILE_SHARE_READ), 1);
    // The same object opens normally after the failures, so none of them leaves state behind that
    // gets in the way.
    EXPECT_EQ(file.OpenSection(path.c_str(), ".text", VSL_FILE_READ), 0);
    EXPECT_EQ(ReadSome(file, 10), "code");
}

}  // namespace
