/*
 * Checks the file layer against real files in temporary folders, from opens and share modes to
 * path lookup and replacement of files. The tests prepare files with the standard library, act on
 * them through the layer, then read the result back with the standard library, so a mistake in the
 * layer cannot hide itself. Handles opened in one process take part in sharing checks against each
 * other, so a handle left open can make a later open, delete or replacement of that file fail.
 * Several tests are one sequence in which a step relies on the position, names or contents left by
 * the step before.
 */
#include "platform/io/file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/core/error_code.h"
#include "support/temp_directory.h"

namespace {

using namespace Platform;
using qgx_test::TempDirectory;

// The unnamed stream closes the file at the end of the statement, so no standard library stream is
// still open when the layer opens the same file.
void WriteText(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Returns an empty string for a file that cannot be opened as well as for an empty one.
std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Reads the whole file through the file layer.
std::string ReadAll(const char* path) {
    FileHandle h;
    if (OpenFile(path, kFileAccessRead, kFileShareRead, FileCreation::OpenExisting, &h) !=
        kErrorSuccess) {
        // A text that no test writes, so a failed open shows up as a mismatch instead of passing
        // for an empty file.
        return "<cannot open>";
    }
    // One read of up to 4096 bytes, so a longer file would come back cut. The files read this way
    // hold a few bytes each.
    std::string text(4096, '\0');
    uint32_t got = 0;
    ReadFile(h, text.data(), static_cast<uint32_t>(text.size()), &got);
    CloseFile(h);
    // Drops the zeros behind the bytes that were read.
    text.resize(got);
    return text;
}

// Tries the five ways of opening on a file that exists and on one that does not. The existing file
// holds 5 bytes, so a size of 5 afterwards means it was kept and 0 means it was emptied or newly
// made.
TEST(PlatformFile, CreationDispositions) {
    TempDirectory dir;
    const std::string existing = dir / "existing.bin";
    const std::string missing = dir / "missing.bin";
    struct Case {
        FileCreation creation;
        bool onExisting;
        uint32_t expected;
        // Meaningful for successful opens alone; the failing cases carry a 0 that is not compared.
        uint64_t sizeAfter;  // of the file after a successful open
    };
    const Case cases[] = {
        {FileCreation::CreateNew, true, kErrorFileExists, 0},
        {FileCreation::CreateNew, false, kErrorSuccess, 0},
        {FileCreation::CreateAlways, true, kErrorSuccess, 0},
        {FileCreation::CreateAlways, false, kErrorSuccess, 0},
        {FileCreation::OpenExisting, true, kErrorSuccess, 5},
        {FileCreation::OpenExisting, false, kErrorFileNotFound, 0},
        {FileCreation::OpenAlways, true, kErrorSuccess, 5},
        {FileCreation::OpenAlways, false, kErrorSuccess, 0},
        {FileCreation::TruncateExisting, true, kErrorSuccess, 0},
        {FileCreation::TruncateExisting, false, kErrorFileNotFound, 0},
    };
    for (const Case& c : cases) {
        // Both files are put back for each round, because the round before may have emptied the
        // one and created the other.
        WriteText(existing, "hello");
        std::filesystem::remove(missing);
        const std::string& path = c.onExisting ? existing : missing;
        FileHandle h = nullptr;
        uint32_t error =
            OpenFile(path.c_str(), kFileAccessRead | kFileAccessWrite, 0, c.creation, &h);
        // Makes one number out of the case: the creation value times ten, plus 1 when the file
        // existed.
        SCOPED_TRACE(static_cast<int>(c.creation) * 10 + c.onExisting);
        ASSERT_EQ(error, c.expected);
        if (error == kErrorSuccess) {
            // Starts at a value that no case expects, so a call that leaves it unset is noticed.
            uint64_t size = 99;
            EXPECT_EQ(GetFileSize(h, &size), kErrorSuccess);
            EXPECT_EQ(size, c.sizeAfter);
            EXPECT_EQ(CloseFile(h), kErrorSuccess);
        } else {
            EXPECT_EQ(h, nullptr);
            // A refused open neither creates the missing file nor removes the existing one, whose
            // text must also be intact.
            EXPECT_EQ(std::filesystem::exists(path), c.onExisting);
            if (c.onExisting) {
                EXPECT_EQ(ReadText(path), "hello");
            }
        }
    }
}

// A missing folder on the way is told apart from a missing file in an existing folder: the first
// is kErrorPathNotFound, the second kErrorFileNotFound in the tests above.
TEST(PlatformFile, MissingFolderIsPathNotFoundAndFolderIsNotAFile) {
    TempDirectory dir;
    FileHandle h;
    EXPECT_EQ(
        OpenFile((dir / "no/such.txt").c_str(), kFileAccessRead, 0, FileCreation::OpenExisting, &h),
        kErrorPathNotFound);
    // Creating a file does not create the folders that lead to it.
    EXPECT_EQ(OpenFile((dir / "no/such.txt").c_str(), kFileAccessWrite, 0,
                       FileCreation::CreateAlways, &h),
              kErrorPathNotFound);
    EXPECT_EQ(OpenFile(dir.Path().c_str(), kFileAccessRead, 0, FileCreation::OpenExisting, &h),
              kErrorAccessDenied);
    // An empty path is a path that leads nowhere, while a null one is a wrong argument, hence the
    // two errors.
    EXPECT_EQ(OpenFile("", kFileAccessRead, 0, FileCreation::OpenExisting, &h), kErrorPathNotFound);
    EXPECT_EQ(OpenFile(nullptr, kFileAccessRead, 0, FileCreation::OpenExisting, &h),
              kErrorInvalidParameter);
}

TEST(PlatformFile, ExactCreationTakesTheNameAsGivenAndOnlyWhenNew) {
    TempDirectory dir;
    WriteText(dir / "Temp.txt", "old");
    FileHandle h = nullptr;
    // No case-ignoring lookup: a name that differs in case is another file.
    ASSERT_EQ(CreateNewFileExact((dir / "temp.txt").c_str(), kFileAccessWrite, &h), kErrorSuccess);
    uint32_t written = 0;
    EXPECT_EQ(WriteFile(h, "new", 3, &written), kErrorSuccess);
    CloseFile(h);
    EXPECT_EQ(ReadText(dir / "temp.txt"), "new");
    EXPECT_EQ(ReadText(dir / "Temp.txt"), "old");
    // Separators are converted; an existing name, a missing folder and bad
    // arguments fail.
    const std::string backslashed = dir.Path().string() + "\\temp.txt";
    // The backslash becomes a separator, so this names the temp.txt made above. Taken literally it
    // would have been a new file name and the call would have succeeded.
    EXPECT_EQ(CreateNewFileExact(backslashed.c_str(), kFileAccessWrite, &h), kErrorFileExists);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(CreateNewFileExact((dir / "no/such.txt").c_str(), kFileAccessWrite, &h),
              kErrorPathNotFound);
    // A folder under the name counts as an existing entry here, while OpenFile answers
    // kErrorAccessDenied for a folder.
    EXPECT_EQ(CreateNewFileExact(dir.Path().c_str(), kFileAccessWrite, &h), kErrorFileExists);
    EXPECT_EQ(CreateNewFileExact("", kFileAccessWrite, &h), kErrorPathNotFound);
    EXPECT_EQ(CreateNewFileExact(nullptr, kFileAccessWrite, &h), kErrorInvalidParameter);
    EXPECT_EQ(CreateNewFileExact((dir / "x").c_str(), kFileAccessWrite, nullptr),
              kErrorInvalidParameter);
}

TEST(PlatformFile, TruncateExistingNeedsWriteAccess) {
    TempDirectory dir;
    WriteText(dir / "a", "abc");
    FileHandle h;
    // Emptying is a change of the file, so asking for it with read access alone is a contradiction
    // in the arguments. The refusal has to come before the file is touched.
    EXPECT_EQ(OpenFile((dir / "a").c_str(), kFileAccessRead, 0, FileCreation::TruncateExisting, &h),
              kErrorInvalidParameter);
    EXPECT_EQ(ReadText(dir / "a"), "abc");
}

// Two opens can coexist when each one's access is covered by what the other shares. With a first
// open that writes and shares reading, a reader that shares reading alone is refused, because it
// does not tolerate the writer; sharing writing as well lets it in.
TEST(PlatformFile, ShareModesBetweenHandlesOfThisProcess) {
    TempDirectory dir;
    const std::string path = dir / "shared.bin";
    constexpr uint32_t R = kFileAccessRead, W = kFileAccessWrite;
    constexpr uint32_t SR = kFileShareRead, SW = kFileShareWrite;
    struct Case {
        uint32_t firstAccess, firstShare;
        uint32_t secondAccess, secondShare;
        // CreateAlways empties the file, so it is checked as a write even when the access asked
        // for is just reading.
        FileCreation secondCreation;
        bool allowed;
    };
    // The check runs in both directions, so some cases fail because of what the first open shares
    // and others because of what the second does. The first open always succeeds, as nothing else
    // holds the file then.
    const Case cases[] = {
        // Readers that share reading.
        {R, SR, R, SR, FileCreation::OpenExisting, true},
        // The first does not share reading.
        {R, 0, R, SR | SW, FileCreation::OpenExisting, false},
        // The second wants to write, the first shares only reading.
        {R, SR, R | W, SR, FileCreation::OpenExisting, false},
        // The first shares both; the second's sharing covers the first's reading.
        {R, SR | SW, R | W, SR, FileCreation::OpenExisting, true},
        // The first writes; the second must share writing.
        {W, SR, R, SR, FileCreation::OpenExisting, false},
        {W, SR, R, SR | SW, FileCreation::OpenExisting, true},
        // Both write with full sharing.
        {R | W, SR | SW, R | W, SR | SW, FileCreation::OpenExisting, true},
        // Replacing the file counts as writing it.
        {R, SR, R, SR, FileCreation::CreateAlways, false},
        {R, SR | SW, R, SR, FileCreation::CreateAlways, true},
        // A handle without data access takes part in no sharing check.
        {0, 0, R | W, 0, FileCreation::OpenExisting, true},
        {R | W, 0, 0, 0, FileCreation::OpenExisting, true},
        // The patch program's own executable (read, shared read) while a
        // writer without sharing holds it.
        {W, 0, R, SR, FileCreation::OpenExisting, false},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(i);
        // Written again for each case, because an allowed CreateAlways leaves the file empty.
        WriteText(path, "data");
        FileHandle first = nullptr;
        ASSERT_EQ(
            OpenFile(path.c_str(), c.firstAccess, c.firstShare, FileCreation::OpenExisting, &first),
            kErrorSuccess);
        FileHandle second = nullptr;
        uint32_t error =
            OpenFile(path.c_str(), c.secondAccess, c.secondShare, c.secondCreation, &second);
        // The expected refusal is the sharing error in each case. Access rights and the creation
        // mode would allow the second open by themselves.
        EXPECT_EQ(error, c.allowed ? kErrorSuccess : kErrorSharingViolation);
        if (second != nullptr) {
            CloseFile(second);
        } else {
            EXPECT_EQ(ReadText(path), "data");  // a refused replacement truncates nothing
        }
        CloseFile(first);
        // Once the first is closed, anything goes.
        FileHandle again;
        // The same request as the second open, now without a rival. It shows that the refusal came
        // from the first handle and that closing a handle removes its claim.
        ASSERT_EQ(OpenFile(path.c_str(), c.secondAccess, c.secondShare, c.secondCreation, &again),
                  kErrorSuccess);
        CloseFile(again);
    }
}

// Sharing is tracked by the file's identity. A hard link is a second name of the same file, so an
// open through it must meet the claims made through the first name.
TEST(PlatformFile, ShareModesFollowTheFileNotTheName) {
    TempDirectory dir;
    WriteText(dir / "Real.txt", "x");
    std::filesystem::create_hard_link(dir / "Real.txt", dir / "link.txt");
    FileHandle first;
    ASSERT_EQ(OpenFile((dir / "Real.txt").c_str(), kFileAccessWrite, 0, FileCreation::OpenExisting,
                       &first),
              kErrorSuccess);
    FileHandle second;
    // This reader shares everything it can; the refusal comes from the writer, which shares
    // nothing.
    EXPECT_EQ(OpenFile((dir / "link.txt").c_str(), kFileAccessRead,
                       kFileShareRead | kFileShareWrite, FileCreation::OpenExisting, &second),
              kErrorSharingViolation);
    // Different case, same file.
    EXPECT_EQ(OpenFile((dir / "REAL.TXT").c_str(), kFileAccessRead,
                       kFileShareRead | kFileShareWrite, FileCreation::OpenExisting, &second),
              kErrorSharingViolation);
    // Deleting is refused too while an open handle does not permit it, and works once that handle
    // is closed.
    EXPECT_EQ(DeleteFile((dir / "Real.txt").c_str()), kErrorSharingViolation);
    CloseFile(first);
    EXPECT_EQ(DeleteFile((dir / "Real.txt").c_str()), kErrorSuccess);
}

// A duplicate is a second handle to the same open, unlike a second OpenFile, which would have a
// position of its own and pass through the sharing check.
TEST(PlatformFile, DuplicatedHandlesShareThePositionAndTheOpen) {
    TempDirectory dir;
    WriteText(dir / "d.bin", "0123456789");
    FileHandle a;
    ASSERT_EQ(OpenFile((dir / "d.bin").c_str(), kFileAccessRead, 0, FileCreation::OpenExisting, &a),
              kErrorSuccess);
    FileHandle b;
    ASSERT_EQ(DuplicateFileHandle(a, &b), kErrorSuccess);
    char buffer[4] = {};
    uint32_t got = 0;
    EXPECT_EQ(ReadFile(a, buffer, 3, &got), kErrorSuccess);
    uint64_t position = 0;
    EXPECT_EQ(SeekFile(b, 0, kFileCurrent, &position), kErrorSuccess);
    // Three bytes were read through a, and b reports the position that read left.
    EXPECT_EQ(position, 3u);
    ASSERT_EQ(CloseFile(a), kErrorSuccess);
    // The duplicate keeps the open (and its sharing) alive.
    FileHandle c;
    // a was opened with no sharing and is closed by now, so the refusal can come from b alone.
    EXPECT_EQ(OpenFile((dir / "d.bin").c_str(), kFileAccessRead, kFileShareRead,
                       FileCreation::OpenExisting, &c),
              kErrorSharingViolation);
    EXPECT_EQ(ReadFile(b, buffer, 2, &got), kErrorSuccess);
    // Reading goes on at offset 3, where a stopped.
    EXPECT_EQ(std::string(buffer, got), "34");
    ASSERT_EQ(CloseFile(b), kErrorSuccess);
    // The second close of a handle is reported as an error, and the open below confirms that the
    // first one gave the file up.
    EXPECT_EQ(CloseFile(b), kErrorInvalidHandle);
    EXPECT_EQ(OpenFile((dir / "d.bin").c_str(), kFileAccessRead, kFileShareRead,
                       FileCreation::OpenExisting, &c),
              kErrorSuccess);
    CloseFile(c);
}

// One handle is taken through a whole sequence. The steps depend on the position left before them,
// so a new step in the middle shifts what the later ones see.
TEST(PlatformFile, ReadWriteSeekAndTruncate) {
    TempDirectory dir;
    FileHandle h;
    ASSERT_EQ(OpenFile((dir / "rw.bin").c_str(), kFileAccessRead | kFileAccessWrite, 0,
                       FileCreation::CreateAlways, &h),
              kErrorSuccess);
    uint32_t done = 0;
    EXPECT_EQ(WriteFile(h, "abcdefgh", 8, &done), kErrorSuccess);
    EXPECT_EQ(done, 8u);
    uint64_t position = 0;
    EXPECT_EQ(SeekFile(h, -3, kFileEnd, &position), kErrorSuccess);
    // 8 - 3 = 5, which leaves "fgh" to be read.
    EXPECT_EQ(position, 5u);
    char buffer[16] = {};
    EXPECT_EQ(ReadFile(h, buffer, sizeof buffer, &done), kErrorSuccess);
    EXPECT_EQ(std::string(buffer, done), "fgh");  // short at the end of the file
    EXPECT_EQ(ReadFile(h, buffer, sizeof buffer, &done), kErrorSuccess);
    // At the end of the file a read succeeds with 0 bytes; callers recognize the end by the count
    // and not by an error.
    EXPECT_EQ(done, 0u);
    // A position below 0 is refused and leaves the position alone.
    EXPECT_EQ(SeekFile(h, -9, kFileCurrent, &position), kErrorNegativeSeek);
    // The refused seek would have gone to 8 - 9 = -1. Moving by 0 reads the position without
    // changing it.
    EXPECT_EQ(SeekFile(h, 0, kFileCurrent, &position), kErrorSuccess);
    EXPECT_EQ(position, 8u);
    // 7 is none of the three origins, which is an argument error and not a seek error.
    EXPECT_EQ(SeekFile(h, 0, 7, &position), kErrorInvalidParameter);
    // Cut at 4, then extend to 6 with zeros.
    EXPECT_EQ(SeekFile(h, 4, kFileBegin, nullptr), kErrorSuccess);
    // The new length is taken from the handle's position, so the seek before it decides where the
    // file is cut.
    EXPECT_EQ(SetEndOfFile(h), kErrorSuccess);
    uint64_t size = 0;
    EXPECT_EQ(GetFileSize(h, &size), kErrorSuccess);
    EXPECT_EQ(size, 4u);
    // Seeking past the end is allowed and does not lengthen the file by itself; SetEndOfFile below
    // does.
    EXPECT_EQ(SeekFile(h, 6, kFileBegin, nullptr), kErrorSuccess);
    EXPECT_EQ(SetEndOfFile(h), kErrorSuccess);
    CloseFile(h);
    // The length is given because the text holds zero bytes, at which a plain literal would end.
    EXPECT_EQ(ReadText(dir / "rw.bin"), std::string("abcd\0\0", 6));
}

// Every change of a file's bytes or length moves the count; reads, seeks and
// opens that keep the bytes do not.
TEST(PlatformFile, ChangeCountMovesWithEveryChange) {
    TempDirectory dir;
    FileHandle h;
    ASSERT_EQ(OpenFile((dir / "c.bin").c_str(), kFileAccessRead | kFileAccessWrite,
                       kFileShareRead | kFileShareWrite, FileCreation::CreateAlways, &h),
              kErrorSuccess);
    uint32_t done = 0;
    // Taken after the file was created, so the creation has no part in the comparisons below. The
    // count is asked for without a file, and changes made through different handles are seen in
    // it.
    uint64_t count = GetFileChangeCount();
    // Tells whether the count changed since the last call and takes the new value as the baseline.
    // Each check below therefore covers just the steps after the previous check.
    auto moved = [&count]() {
        const uint64_t now = GetFileChangeCount();
        const bool bMoved = now != count;
        count = now;
        return bMoved;
    };
    EXPECT_EQ(WriteFile(h, "abcdefgh", 8, &done), kErrorSuccess);
    EXPECT_TRUE(moved());
    char buffer[8];
    EXPECT_EQ(SeekFile(h, 0, kFileBegin, nullptr), kErrorSuccess);
    EXPECT_EQ(ReadFile(h, buffer, 4, &done), kErrorSuccess);
    // A write of no bytes changes nothing and must not move the count.
    EXPECT_EQ(WriteFile(h, "", 0, &done), kErrorSuccess);
    FileHandle reader;
    ASSERT_EQ(OpenFile((dir / "c.bin").c_str(), kFileAccessRead, kFileShareRead | kFileShareWrite,
                       FileCreation::OpenExisting, &reader),
              kErrorSuccess);
    // Covers the seek, the read, the empty write and the second open together.
    EXPECT_FALSE(moved());
    // The read above left the position at 4, so this cuts the file from 8 bytes to 4.
    EXPECT_EQ(SetEndOfFile(h), kErrorSuccess);
    EXPECT_TRUE(moved());
    FileHandle copy;
    ASSERT_EQ(
        OpenFile((dir / "d.bin").c_str(), kFileAccessWrite, 0, FileCreation::CreateAlways, &copy),
        kErrorSuccess);
    EXPECT_FALSE(moved());  // a new, empty file: nothing changed
    // Bytes that arrive through a copy count as a change, just like a write.
    EXPECT_EQ(CopyFileData(reader, 0, copy, 2, nullptr), kErrorSuccess);
    EXPECT_TRUE(moved());
    CloseFile(copy);
    ASSERT_EQ(
        OpenFile((dir / "d.bin").c_str(), kFileAccessWrite, 0, FileCreation::CreateAlways, &copy),
        kErrorSuccess);
    EXPECT_TRUE(moved());  // emptied by the open
    CloseFile(copy);
    CloseFile(reader);
    CloseFile(h);
}

// The right to read or write belongs to the handle. Both opens share everything, so the refusals
// come from each handle's own access and not from sharing.
TEST(PlatformFile, AccessIsEnforcedPerHandle) {
    TempDirectory dir;
    WriteText(dir / "a", "abc");
    FileHandle reader;
    ASSERT_EQ(OpenFile((dir / "a").c_str(), kFileAccessRead, kFileShareRead | kFileShareWrite,
                       FileCreation::OpenExisting, &reader),
              kErrorSuccess);
    // Starts at 7 so that the refused write has to set the count to 0 itself.
    uint32_t done = 7;
    EXPECT_EQ(WriteFile(reader, "x", 1, &done), kErrorAccessDenied);
    EXPECT_EQ(done, 0u);
    EXPECT_EQ(SetEndOfFile(reader), kErrorAccessDenied);
    FileHandle writer;
    ASSERT_EQ(OpenFile((dir / "a").c_str(), kFileAccessWrite, kFileShareRead | kFileShareWrite,
                       FileCreation::OpenExisting, &writer),
              kErrorSuccess);
    char c;
    EXPECT_EQ(ReadFile(writer, &c, 1, &done), kErrorAccessDenied);
    CloseFile(writer);
    CloseFile(reader);
}

// Positions and sizes beyond 4 GiB must survive each call. Cut to 32 bits, 5 GiB would turn into 1
// GiB.
TEST(PlatformFile, LargeOffsetsInASparseFile) {
    TempDirectory dir;
    FileHandle h;
    ASSERT_EQ(OpenFile((dir / "big.bin").c_str(), kFileAccessRead | kFileAccessWrite, 0,
                       FileCreation::CreateAlways, &h),
              kErrorSuccess);
    const uint64_t fiveGiB = 5ull << 30;
    uint64_t position = 0;
    // Four bytes short of 5 GiB, so writing "tail" ends the file exactly there. On a file system
    // with sparse files the gap before it takes hardly any space.
    ASSERT_EQ(SeekFile(h, static_cast<int64_t>(fiveGiB - 4), kFileBegin, &position), kErrorSuccess);
    EXPECT_EQ(position, fiveGiB - 4);
    uint32_t done = 0;
    // A file system that cannot hold such a file is no failure of the layer, so the test is
    // skipped. The handle is closed first, because the skip returns from the test.
    if (WriteFile(h, "tail", 4, &done) != kErrorSuccess) {
        CloseFile(h);
        GTEST_SKIP() << "the temporary folder's file system holds no 5 GiB file";
    }
    uint64_t size = 0;
    EXPECT_EQ(GetFileSize(h, &size), kErrorSuccess);
    EXPECT_EQ(size, fiveGiB);
    CloseFile(h);

    ASSERT_EQ(
        OpenFile((dir / "big.bin").c_str(), kFileAccessRead, 0, FileCreation::OpenExisting, &h),
        kErrorSuccess);
    // Six from the end reaches two bytes into the unwritten gap, which reads as zeros in front of
    // "tail".
    ASSERT_EQ(SeekFile(h, -6, kFileEnd, &position), kErrorSuccess);
    EXPECT_EQ(position, fiveGiB - 6);
    char buffer[8] = {};
    EXPECT_EQ(ReadFile(h, buffer, 8, &done), kErrorSuccess);
    // The expected text starts with zero bytes and so needs its length spelled out.
    EXPECT_EQ(std::string(buffer, done), std::string("\0\0tail", 6));
    CloseFile(h);
}

// Paths may use either separator, and each part is matched without regard to case against what is
// on disk.
TEST(PlatformFile, BackslashesAndCaseInsensitiveLookup) {
    TempDirectory dir;
    std::filesystem::create_directories(dir.Path() / "Data" / "Sub");
    WriteText(dir / "Data/Sub/File.TXT", "found");
    const std::string base = dir.Path().string();
    // The exact spelling, where just the separators differ from the native path.
    EXPECT_EQ(ReadAll((base + "\\Data\\Sub\\File.TXT").c_str()), "found");
    EXPECT_EQ(ReadAll((base + "\\data\\SUB\\file.txt").c_str()), "found");
    EXPECT_EQ(ReadAll((base + "/DATA/sub/FILE.txt").c_str()), "found");
    std::string native;
    EXPECT_EQ(ResolvePath((base + "\\data\\sub\\FILE.TXT").c_str(), &native), kErrorSuccess);
    // The result is the native path with the spelling found on disk, and the temporary folder's
    // own part comes through unchanged.
    EXPECT_EQ(native, base + "/Data/Sub/File.TXT");
    // A missing tail keeps its spelling; the part that exists is resolved.
    EXPECT_EQ(ResolvePath((base + "\\DATA\\New\\x.TXT").c_str(), &native), kErrorSuccess);
    // "DATA" exists as "Data" and is corrected. "New" does not exist, so it and what follows it
    // are left as typed.
    EXPECT_EQ(native, base + "/Data/New/x.TXT");
    // Creating through a differently cased folder lands in the folder.
    FileHandle h;
    ASSERT_EQ(OpenFile((base + "\\DATA\\sub\\Made.txt").c_str(), kFileAccessWrite, 0,
                       FileCreation::CreateNew, &h),
              kErrorSuccess);
    CloseFile(h);
    // Looked up by the exact spelling on disk, so a second folder named "DATA" would not satisfy
    // this.
    EXPECT_TRUE(std::filesystem::exists(dir.Path() / "Data" / "Sub" / "Made.txt"));
}

// File names are UTF-8 here. The names compared differ in bytes outside ASCII, so folding A to Z
// alone would not match them.
TEST(PlatformFile, CaseFoldingCoversFullWidthAndOtherScripts) {
    TempDirectory dir;
    WriteText(dir / "\xEF\xBC\xA1\xEF\xBC\xA2.txt", "fullwidth");          // U+FF21 U+FF22
    WriteText(dir / "\xCE\xA3\xCE\xBF\xCF\x86\xCE\xAF\xCE\xB1", "greek");  // Σοφία
    // The extension differs in case too, so ASCII and full-width letters have to be folded in the
    // same name.
    EXPECT_EQ(ReadAll((dir / "\xEF\xBD\x81\xEF\xBD\x82.TXT").c_str()),
              "fullwidth");  // U+FF41 U+FF42
    EXPECT_EQ(ReadAll((dir / "\xCF\x83\xCE\x9F\xCE\xA6\xCE\x8A\xCE\x91").c_str()),
              "greek");  // σΟΦΊΑ
}

// The two names are equal when case is ignored, so the lookup needs a fixed rule. An exact match
// wins; otherwise the smallest name in byte order does, and capital letters have smaller bytes
// than small ones, so "Name.txt" finds "NAME.txt".
TEST(PlatformFile, ExactNameWinsOverFoldedOne) {
    TempDirectory dir;
    WriteText(dir / "name.txt", "lower");
    WriteText(dir / "NAME.txt", "upper");
    EXPECT_EQ(ReadAll((dir / "name.txt").c_str()), "lower");
    EXPECT_EQ(ReadAll((dir / "NAME.txt").c_str()), "upper");
    // No exact match: the byte-wise smallest of the equal names.
    EXPECT_EQ(ReadAll((dir / "Name.txt").c_str()), "upper");
}

// A folder listing remembered from an earlier lookup must not outlive changes to the folder. The
// changes here are made with the standard library, so the layer is not told of them.
TEST(PlatformFile, LookupSeesFilesMadeAfterTheFolderWasListed) {
    TempDirectory dir;
    WriteText(dir / "First.txt", "1");
    EXPECT_EQ(ReadAll((dir / "first.txt").c_str()), "1");  // lists the folder
    WriteText(dir / "Second.txt", "2");
    // "second.txt" has no exact match, so it is found just when the folder's present content is
    // consulted.
    EXPECT_EQ(ReadAll((dir / "second.txt").c_str()), "2");
    std::filesystem::remove(dir / "First.txt");
    WriteText(dir / "FIRST.txt", "3");
    // The name differs from the one found the first time. A remembered "First.txt" would lead to a
    // file that is gone.
    EXPECT_EQ(ReadAll((dir / "first.txt").c_str()), "3");
}

// There are no drives to map letters to. Such a path counts as a missing folder, and must not turn
// into a file with a colon in its name.
TEST(PlatformFile, DriveLettersAreUnknownDrives) {
    EXPECT_EQ(GetDriveType("Q:\\"), kDriveUnknown);
    EXPECT_EQ(GetDriveType("c:\\"), kDriveUnknown);
    EXPECT_EQ(GetDriveType("/"), kDriveFixed);
    FileHandle h;
    EXPECT_EQ(OpenFile("Q:\\file.txt", kFileAccessWrite, 0, FileCreation::CreateAlways, &h),
              kErrorPathNotFound);
    // A path without a leading slash is relative, so a wrongly created file would lie in the
    // current folder, under either spelling of the separator.
    EXPECT_FALSE(std::filesystem::exists("Q:\\file.txt"));
    EXPECT_FALSE(std::filesystem::exists("Q:/file.txt"));
}

// A full name has single forward slashes, with "." and ".." worked out from the text; the paths in
// the table need not exist.
TEST(PlatformFile, FullPathNames) {
    struct Case {
        const char* path;
        const char* full;
        // Index in the full name where the last part begins. In "/a/b/c.txt" that is 5, the "c".
        // After a trailing slash there is no last part and the index equals the length, as in
        // "/a/b/" with 5.
        size_t namePos;
    };
    // The ".." in the second case removes "b", giving "/a/c.txt" with the name at 3. At the root
    // there is nothing left to remove, so "/../x" is "/x".
    const Case cases[] = {
        {"/a/b/c.txt", "/a/b/c.txt", 5},
        {"\\a\\b\\..\\c.txt", "/a/c.txt", 3},
        {"/a/./b//c", "/a/b/c", 5},
        {"/a/b/", "/a/b/", 5},
        {"/../x", "/x", 1},
        {"/", "/", 1},
    };
    for (const Case& c : cases) {
        std::string full;
        size_t namePos = 0;
        EXPECT_EQ(GetFullPathName(c.path, &full, &namePos), kErrorSuccess);
        EXPECT_EQ(full, c.full) << c.path;
        EXPECT_EQ(namePos, c.namePos) << c.path;
    }
    std::string full;
    size_t namePos;
    EXPECT_EQ(GetFullPathName("rel\\x.txt", &full, &namePos), kErrorSuccess);
    // Relative paths are completed with the current folder of the process.
    EXPECT_EQ(full, (std::filesystem::current_path() / "rel" / "x.txt").string());
    EXPECT_EQ(full.substr(namePos), "x.txt");
    // Longer than 255 characters: kept whole.
    std::string longPath = "/" + std::string(300, 'a') + "/b.txt";
    // The path has 1 + 300 + 6 = 307 characters, so a fixed buffer of 255 or 260 would cut it.
    EXPECT_EQ(GetFullPathName(longPath.c_str(), &full, &namePos), kErrorSuccess);
    EXPECT_EQ(full, longPath);
}

// Follows one folder from creation to removal. The order matters: files are added, moved and
// deleted so that each error is met in the state that causes it.
TEST(PlatformFile, PathOperations) {
    TempDirectory dir;
    const std::string base = dir.Path().string();
    EXPECT_EQ(CreateDirectory((base + "\\Sub").c_str()), kErrorSuccess);
    // The name differs in case from the folder just made and still counts as the same one.
    EXPECT_EQ(CreateDirectory((base + "\\sub").c_str()), kErrorAlreadyExists);
    // One level is created at a time; the missing parent x is not made along the way.
    EXPECT_EQ(CreateDirectory((base + "\\x\\y").c_str()), kErrorPathNotFound);
    WriteText(dir / "Sub/a.txt", "a");
    FileInformation info;
    EXPECT_EQ(QueryFileInformation((base + "\\SUB\\A.TXT").c_str(), &info), kErrorSuccess);
    EXPECT_EQ(info.size, 1u);
    EXPECT_EQ(info.attributes & kFileAttributeDirectory, 0u);
    EXPECT_EQ(QueryFileInformation((base + "\\sub").c_str(), &info), kErrorSuccess);
    // The folder and the file are told apart by the directory bit, and the other bits are left out
    // of the comparison.
    EXPECT_NE(info.attributes & kFileAttributeDirectory, 0u);
    EXPECT_EQ(QueryFileInformation((base + "\\nothing").c_str(), &info), kErrorFileNotFound);

    WriteText(dir / "Sub/b.txt", "b");
    // A move does not replace an existing target. The source must stay where it is, as the next
    // move uses it again.
    EXPECT_EQ(MoveFile((base + "\\sub\\A.txt").c_str(), (base + "\\sub\\b.txt").c_str()),
              kErrorAlreadyExists);
    EXPECT_EQ(MoveFile((base + "\\sub\\A.txt").c_str(), (base + "\\sub\\c.txt").c_str()),
              kErrorSuccess);
    std::vector<std::string> names;
    EXPECT_EQ(ListDirectory((base + "\\SUB").c_str(), &names), kErrorSuccess);
    // The listing is sorted here so that the comparison does not depend on its order.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"b.txt", "c.txt"}));
    // A folder is removed just when it is empty, which is why both files are deleted before the
    // second try.
    EXPECT_EQ(RemoveDirectory((base + "\\sub").c_str()), kErrorDirNotEmpty);
    EXPECT_EQ(DeleteFile((base + "\\sub\\B.TXT").c_str()), kErrorSuccess);
    EXPECT_EQ(DeleteFile((base + "\\sub\\B.TXT").c_str()), kErrorFileNotFound);
    EXPECT_EQ(DeleteFile((base + "\\sub\\c.txt").c_str()), kErrorSuccess);
    EXPECT_EQ(RemoveDirectory((base + "\\sub").c_str()), kErrorSuccess);
    EXPECT_FALSE(std::filesystem::exists(dir.Path() / "Sub"));
}

// Resolving is no test for existence: it succeeds for names that are missing and corrects just the
// parts that it finds on disk.
TEST(PlatformFile, MissingNamesInExistingFolders) {
    TempDirectory dir;
    std::filesystem::create_directories(dir.Path() / "Game/Data");
    WriteText(dir / "Game/Data/Table.bin", "t");
    const std::string base = dir.Path().string();
    struct Case {
        std::string path;
        std::string resolved;
    };
    // Folders are matched first, and the last name is matched inside the folder found. A name
    // without a match, and whatever comes after it, keeps its spelling, and a trailing ".." is
    // passed through and not worked out.
    const Case cases[] = {
        {base + "/Game/Data/new.bin", base + "/Game/Data/new.bin"},      // kept as given
        {base + "/Game/Data/TABLE.BIN", base + "/Game/Data/Table.bin"},  // the folded name
        {base + "\\game\\data\\table.bin", base + "/Game/Data/Table.bin"},
        {base + "/game/data/new.bin", base + "/Game/Data/new.bin"},  // folders folded first
        {base + "/Game/Data/x/y", base + "/Game/Data/x/y"},
        {base + "/Game/Data/..", base + "/Game/Data/.."},
    };
    for (const Case& c : cases) {
        std::string resolved;
        ASSERT_EQ(ResolvePath(c.path.c_str(), &resolved), kErrorSuccess) << c.path;
        EXPECT_EQ(resolved, c.resolved) << c.path;
    }
}

// The replacement takes over the target's name and permissions, and the old file moves to the
// backup name. The fresh name is gone afterwards, because the file was moved and not copied.
TEST(PlatformFile, ReplaceFileKeepsTheOldFileAsBackup) {
    TempDirectory dir;
    const std::string target = dir / "game.dat";
    const std::string fresh = dir / "fresh.tmp";
    const std::string backup = dir / "game.bak";
    WriteText(target, "old");
    WriteText(fresh, "new");
    // Set explicitly so that the mode differs from what new files usually get, which makes the
    // check on the replaced file meaningful.
    std::filesystem::permissions(target, std::filesystem::perms(0750));
    ASSERT_EQ(ReplaceFile(target.c_str(), fresh.c_str(), backup.c_str()), kErrorSuccess);
    EXPECT_EQ(ReadText(target), "new");
    EXPECT_EQ(ReadText(backup), "old");
    EXPECT_FALSE(std::filesystem::exists(fresh));
    // The new file has the old one's permissions.
    EXPECT_EQ(std::filesystem::status(target).permissions(), std::filesystem::perms(0750));

    // Putting the backup back, without a backup of its own.
    ASSERT_EQ(ReplaceFile(target.c_str(), backup.c_str(), nullptr), kErrorSuccess);
    EXPECT_EQ(ReadText(target), "old");
    // With a null backup the old target is dropped, and the replacement's own name disappears as
    // before.
    EXPECT_FALSE(std::filesystem::exists(backup));
}

// Passing the replacement's name as the backup name too would otherwise run into the rule that a
// backup must not exist yet. In this case the two files trade names and both contents survive.
TEST(PlatformFile, ReplaceFileCanTradeNames) {
    TempDirectory dir;
    const std::string target = dir / "game.dat";
    const std::string fresh = dir / "fresh.tmp";
    WriteText(target, "old");
    WriteText(fresh, "new");
    std::filesystem::permissions(target, std::filesystem::perms(0700));
    // The replacement's name as the backup: the old file stays under it.
    ASSERT_EQ(ReplaceFile(target.c_str(), fresh.c_str(), fresh.c_str()), kErrorSuccess);
    EXPECT_EQ(ReadText(target), "new");
    EXPECT_EQ(ReadText(fresh), "old");
    // The new content carries the permissions that belonged to the target name.
    EXPECT_EQ(std::filesystem::status(target).permissions(), std::filesystem::perms(0700));
    // And back.
    ASSERT_EQ(ReplaceFile(target.c_str(), fresh.c_str(), fresh.c_str()), kErrorSuccess);
    EXPECT_EQ(ReadText(target), "old");
    EXPECT_EQ(ReadText(fresh), "new");
    // A missing target is an error in this form as well; the replacement is not simply moved into
    // place.
    EXPECT_EQ(ReplaceFile((dir / "none").c_str(), fresh.c_str(), fresh.c_str()),
              kErrorFileNotFound);
}

// Goes through the refusals one by one on the same files and checks at the end that both still
// hold their text. A refusal that had already moved something would be caught there.
TEST(PlatformFile, ReplaceFileFailuresChangeNothing) {
    TempDirectory dir;
    const std::string target = dir / "game.dat";
    const std::string fresh = dir / "fresh.tmp";
    const std::string backup = dir / "game.bak";
    WriteText(target, "old");
    WriteText(fresh, "new");
    WriteText(backup, "earlier backup");
    // An earlier backup is not overwritten.
    EXPECT_EQ(ReplaceFile(target.c_str(), fresh.c_str(), backup.c_str()), kErrorAlreadyExists);
    std::filesystem::remove(backup);
    // A check that follows links would call this name free. The backup name has to be judged by
    // the entry itself.
    std::filesystem::create_symlink("nowhere", backup);  // a name, though it leads nowhere
    EXPECT_EQ(ReplaceFile(target.c_str(), fresh.c_str(), backup.c_str()), kErrorAlreadyExists);
    std::filesystem::remove(backup);
    EXPECT_EQ(ReplaceFile((dir / "none").c_str(), fresh.c_str(), backup.c_str()),
              kErrorFileNotFound);
    EXPECT_EQ(ReplaceFile(target.c_str(), (dir / "none").c_str(), backup.c_str()),
              kErrorFileNotFound);
    // The target must be a file; a folder is refused.
    EXPECT_EQ(ReplaceFile(dir.Path().c_str(), fresh.c_str(), nullptr), kErrorAccessDenied);

    // A handle of this process that does not share deletion keeps either file
    // in place.
    FileHandle h = nullptr;
    ASSERT_EQ(
        OpenFile(target.c_str(), kFileAccessRead, kFileShareRead, FileCreation::OpenExisting, &h),
        kErrorSuccess);
    // The target is held open for reading with reading shared, which does not allow it to be
    // renamed away.
    EXPECT_EQ(ReplaceFile(target.c_str(), fresh.c_str(), backup.c_str()), kErrorSharingViolation);
    CloseFile(h);
    ASSERT_EQ(
        OpenFile(fresh.c_str(), kFileAccessRead, kFileShareRead, FileCreation::OpenExisting, &h),
        kErrorSuccess);
    // The same holds for the replacement file, even when no backup is asked for.
    EXPECT_EQ(ReplaceFile(target.c_str(), fresh.c_str(), nullptr), kErrorSharingViolation);
    CloseFile(h);

    EXPECT_EQ(ReadText(target), "old");
    EXPECT_EQ(ReadText(fresh), "new");
    // The status is taken without following links, so a leftover link that leads nowhere would be
    // noticed as well.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(backup)));
}

// A name that is a link is replaced as an entry. The link moves to the backup name, the new file
// takes its place, and the file it led to keeps its text.
TEST(PlatformFile, ReplaceFileReplacesALinkItselfNotWhatItLeadsTo) {
    TempDirectory dir;
    WriteText(dir / "outside.txt", "outside");
    std::filesystem::create_symlink(dir / "outside.txt", dir / "link.txt");
    WriteText(dir / "fresh.tmp", "new");
    ASSERT_EQ(ReplaceFile((dir / "link.txt").c_str(), (dir / "fresh.tmp").c_str(),
                          (dir / "link.bak").c_str()),
              kErrorSuccess);
    EXPECT_EQ(ReadText(dir / "outside.txt"), "outside");
    EXPECT_EQ(ReadText(dir / "link.txt"), "new");
    EXPECT_FALSE(std::filesystem::is_symlink(dir / "link.txt"));
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "link.bak"));
}

// The query follows the link for kind and size but marks that a link was passed. A link to a
// folder therefore carries both bits, and code that walks folders can recognize it before going
// in.
TEST(PlatformFile, LinksAreMarkedAsReparsePoints) {
    TempDirectory dir;
    WriteText(dir / "file.txt", "x");
    std::filesystem::create_directory(dir / "folder");
    std::filesystem::create_symlink(dir / "file.txt", dir / "file-link");
    std::filesystem::create_directory_symlink(dir / "folder", dir / "folder-link");
    FileInformation info;
    ASSERT_EQ(QueryFileInformation((dir / "file-link").c_str(), &info), kErrorSuccess);
    EXPECT_EQ(info.attributes, uint32_t(kFileAttributeReparsePoint));
    // The size is that of the one-byte target and not the length of the link's text.
    EXPECT_EQ(info.size, 1u);
    ASSERT_EQ(QueryFileInformation((dir / "folder-link").c_str(), &info), kErrorSuccess);
    EXPECT_EQ(info.attributes, uint32_t(kFileAttributeDirectory | kFileAttributeReparsePoint));
    ASSERT_EQ(QueryFileInformation((dir / "folder").c_str(), &info), kErrorSuccess);
    EXPECT_EQ(info.attributes, uint32_t(kFileAttributeDirectory));
}

TEST(PlatformFile, ListDirectoryEntriesSortedWithKinds) {
    TempDirectory dir;
    WriteText(dir / "b", "");
    WriteText(dir / "B", "");
    WriteText(dir / "a.txt", "");
    std::filesystem::create_directory(dir.Path() / "sub");
    std::filesystem::create_directory_symlink(dir.Path() / "sub", dir.Path() / "to-sub");
    // A link to a name that does not exist. It has to be listed all the same, as something that is
    // no folder.
    std::filesystem::create_symlink(dir.Path() / "gone", dir.Path() / "broken");
    std::vector<DirectoryEntry> entries;
    ASSERT_EQ(ListDirectoryEntries(dir.Path().c_str(), &entries), kErrorSuccess);
    std::vector<std::string> names;
    std::vector<bool> kinds;
    for (const DirectoryEntry& e : entries) {
        names.push_back(e.name);
        kinds.push_back(e.isDirectory);
    }
    // The entries come sorted by bytes, so "B" stands before "a.txt". No sorting is done here,
    // because the order is part of what is tested.
    EXPECT_EQ(names, (std::vector<std::string>{"B", "a.txt", "b", "broken", "sub", "to-sub"}));
    // A link to a folder counts as a folder, so "to-sub" is true like "sub".
    EXPECT_EQ(kinds, (std::vector<bool>{false, false, false, false, true, true}));
    EXPECT_EQ(ListDirectoryEntries((dir / "missing").c_str(), &entries), kErrorFileNotFound);
    // The vector still held the earlier listing, so a failure has to clear it.
    EXPECT_TRUE(entries.empty());
    EXPECT_EQ(ListDirectoryEntries((dir / "b").c_str(), &entries), kErrorDirectoryNameInvalid);
    EXPECT_EQ(ListDirectoryEntries(dir.Path().c_str(), nullptr), kErrorInvalidParameter);
}

TEST(PlatformFile, StandardStreamsAndWriteTimes) {
    FileHandle out = nullptr;
    ASSERT_EQ(OpenStandardStream(1, kFileAccessWrite, &out), kErrorSuccess);
    uint32_t done = 7;
    // Writing no bytes proves that the stream can be used without putting anything into the test's
    // own output.
    EXPECT_EQ(WriteFile(out, "", 0, &done), kErrorSuccess);
    EXPECT_EQ(done, 0u);
    EXPECT_EQ(CloseFile(out), kErrorSuccess);
    FileHandle in = nullptr;
    ASSERT_EQ(OpenStandardStream(0, kFileAccessRead, &in), kErrorSuccess);
    EXPECT_EQ(CloseFile(in), kErrorSuccess);
    // Stream 2, the error output, cannot be opened for reading.
    EXPECT_EQ(OpenStandardStream(2, kFileAccessRead, &in), kErrorInvalidParameter);

    TempDirectory dir;
    FileHandle h = nullptr;
    ASSERT_EQ(OpenFile((dir / "t").c_str(), kFileAccessWrite, 0, FileCreation::CreateAlways, &h),
              kErrorSuccess);
    // Nanoseconds since 1970. The fraction of 123 milliseconds would be lost if the time were kept
    // in whole seconds.
    const int64_t when = 1'600'000'000'123'000'000;
    EXPECT_EQ(SetFileWriteTime(h, when), kErrorSuccess);
    int64_t back = 0;
    EXPECT_EQ(GetFileWriteTime(h, &back), kErrorSuccess);
    EXPECT_EQ(back, when);
    CloseFile(h);
    FileInformation info;
    ASSERT_EQ(QueryFileInformation((dir / "t").c_str(), &info), kErrorSuccess);
    // The query by path must report the same time as the handle did, after the handle has been
    // closed.
    EXPECT_EQ(info.lastWriteNanoseconds, when);
    EXPECT_NE(info.lastAccessNanoseconds, 0);
    EXPECT_NE(info.creationNanoseconds, 0);
    EXPECT_EQ(GetFileWriteTime(nullptr, &back), kErrorInvalidHandle);
}

// Reading at an offset is independent of the handle's position, so it can be mixed with ordinary
// reads. The position is put at 2 first and must still be there after the cases.
TEST(PlatformFile, ReadAtAnOffsetLeavesThePosition) {
    TempDirectory dir;
    const std::string path = dir / "at.bin";
    WriteText(path, "0123456789");
    FileHandle h;
    ASSERT_EQ(
        OpenFile(path.c_str(), kFileAccessRead, kFileShareRead, FileCreation::OpenExisting, &h),
        kErrorSuccess);
    uint64_t position = 0;
    ASSERT_EQ(SeekFile(h, 2, kFileBegin, &position), kErrorSuccess);
    struct Case {
        uint64_t offset;
        uint32_t count;
        // From offset 8, ten bytes are asked for and two are left, which gives "89". At the end
        // (10) and far beyond it (1000), the read succeeds with nothing.
        const char* read;
    } cases[] = {{5, 3, "567"}, {8, 10, "89"}, {10, 4, ""}, {1000, 4, ""}, {0, 0, ""}};
    for (const Case& c : cases) {
        char buffer[16] = {};
        // Starts at a count that no case returns, so the empty reads have to set it to 0
        // themselves.
        uint32_t got = 99;
        EXPECT_EQ(ReadFileAt(h, c.offset, buffer, c.count, &got), kErrorSuccess);
        EXPECT_EQ(std::string(buffer, got), c.read) << c.offset;
    }
    char buffer[4] = {};
    uint32_t got = 0;
    ASSERT_EQ(ReadFile(h, buffer, 2, &got), kErrorSuccess);  // the position did not move
    EXPECT_EQ(std::string(buffer, got), "23");
    // 2 to the power of 63 does not fit a signed 64-bit offset and would turn negative, so it is
    // refused with the seek error.
    EXPECT_EQ(ReadFileAt(h, uint64_t(1) << 63, buffer, 2, &got), kErrorNegativeSeek);
    EXPECT_EQ(ReadFileAt(nullptr, 0, buffer, 2, &got), kErrorInvalidHandle);
    CloseFile(h);
    ASSERT_EQ(
        OpenFile(path.c_str(), kFileAccessWrite, kFileShareRead, FileCreation::OpenExisting, &h),
        kErrorSuccess);
    // The access check applies to this way of reading too: a handle opened for writing alone is
    // refused.
    EXPECT_EQ(ReadFileAt(h, 0, buffer, 2, &got), kErrorAccessDenied);
    CloseFile(h);
}

}  // namespace
