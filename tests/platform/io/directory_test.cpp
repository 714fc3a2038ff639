// Folders held open and the files reached through them: no link is
// followed, only regular files are opened, and no open waits.
#include "platform/io/directory.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/core/error_code.h"
#include "support/temp_directory.h"

namespace {

namespace fs = std::filesystem;
using namespace Platform;
using qgx_test::TempDirectory;

// The unnamed stream is destroyed at the end of the statement, which flushes and closes the file,
// so the bytes can be read back on the next line. Binary mode keeps them as given, and a path that
// cannot be opened is not reported.
void WriteText(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// A file that cannot be opened reads as an empty string, so compare against non-empty text when
// the file must be there.
std::string ReadText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Gives each test a fresh folder with a subfolder, two plain files, a link to a file, a link to a
// folder and a pipe, and holds that folder open in m_folder. LinksListingAndPermissions checks
// this exact set of six names, so an entry added in SetUp must be added there too.
class PlatformDirectory : public testing::Test {
public:
    void SetUp() override {
        fs::create_directory(m_dir.Path() / "Sub");
        WriteText(m_dir.Path() / "plain.txt", "plain");
        WriteText(m_dir.Path() / "outside.txt", "outside");
        fs::create_symlink(m_dir.Path() / "outside.txt", m_dir.Path() / "link.txt");
        fs::create_directory_symlink(m_dir.Path() / "Sub", m_dir.Path() / "linked");
        // A plain blocking open of a pipe waits until the other end is opened, so an open that
        // does not guard against this would hang the test instead of failing it. The single quotes
        // keep a path with spaces in one shell argument.
        ASSERT_EQ(std::system(("mkfifo '" + (m_dir.Path() / "pipe").string() + "'").c_str()), 0);
        ASSERT_EQ(OpenDirectory(m_dir.Path().c_str(), &m_folder), kErrorSuccess);
    }
    // Closes whichever handle m_folder holds by then, which need not be the one SetUp opened:
    // RenamesExchangesAndTheLock puts another in its place. GoogleTest runs TearDown even after a
    // fatal failure in SetUp, so the handle can still be null here.
    void TearDown() override { CloseDirectory(m_folder); }

    TempDirectory m_dir;
    // Owned by the fixture. A test that closes it early must set it to null or to another open
    // handle, since TearDown closes it again.
    DirectoryHandle m_folder = nullptr;
};

TEST_F(PlatformDirectory, OnlyRegularFilesOpenAndNoOpenWaits) {
    struct Case {
        const char* name;
        uint32_t access;
        uint32_t error;
    };
    // The pipe is tried with each access because reading and writing block in different ways on a
    // pipe with no other end. The name with a slash is refused for its form, with another error
    // than the name that is merely missing.
    const Case cases[] = {
        {"plain.txt", kFileAccessRead, kErrorSuccess},
        {"plain.txt", kFileAccessRead | kFileAccessWrite, kErrorSuccess},
        {"pipe", kFileAccessRead, kErrorAccessDenied},
        {"pipe", kFileAccessWrite, kErrorAccessDenied},
        {"pipe", kFileAccessRead | kFileAccessWrite, kErrorAccessDenied},
        {"Sub", kFileAccessRead, kErrorAccessDenied},
        {"link.txt", kFileAccessRead, kErrorCantResolveFilename},
        {"missing", kFileAccessRead, kErrorFileNotFound},
        {"../plain.txt", kFileAccessRead, kErrorInvalidParameter},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.access));
        // Reset for each case, so the check below closes a handle that this round opened,
        // including one from a case that should have failed.
        FileHandle file = nullptr;
        EXPECT_EQ(OpenRegularFileAt(m_folder, c.name, c.access, 0, &file), c.error);
        if (file != nullptr) {
            CloseFile(file);
        }
    }
    FileHandle file = nullptr;
    EXPECT_EQ(OpenRegularFile((m_dir / "pipe").c_str(), kFileAccessRead, 0, &file),
              kErrorAccessDenied);
    // The open by path ignores case in the file name, as the upper-case spelling of plain.txt
    // shows.
    ASSERT_EQ(OpenRegularFile((m_dir / "PLAIN.TXT").c_str(), kFileAccessRead, 0, &file),
              kErrorSuccess);
    // Larger than the five bytes of the file, so the read comes back short and got, not the buffer
    // size, gives the length of the text.
    char buffer[8];
    uint32_t got = 0;
    EXPECT_EQ(ReadFile(file, buffer, sizeof buffer, &got), kErrorSuccess);
    EXPECT_EQ(std::string(buffer, got), "plain");
    CloseFile(file);
}

TEST_F(PlatformDirectory, NewFilesAreMadeOnceAndNeverThroughALink) {
    FileHandle file = nullptr;
    // The link's own name counts as taken. Following it would find outside.txt, which must stay
    // untouched.
    EXPECT_EQ(CreateNewFileAt(m_folder, "link.txt", 0600, &file), kErrorFileExists);
    EXPECT_EQ(CreateNewFileAt(m_folder, "plain.txt", 0600, &file), kErrorFileExists);
    ASSERT_EQ(CreateNewFileAt(m_folder, ".new", 0600, &file), kErrorSuccess);
    // Written and given its permissions through the handle, whatever the
    // name leads to meanwhile.
    fs::remove(m_dir.Path() / ".new");
    // From here on the name .new leads to outside.txt while the handle still refers to the removed
    // file. A write or a permission change that went back to the name would show up in
    // outside.txt.
    fs::create_symlink(m_dir.Path() / "outside.txt", m_dir.Path() / ".new");
    uint32_t written = 0;
    EXPECT_EQ(WriteFile(file, "new", 3, &written), kErrorSuccess);
    EntryInformation outside;
    // The mode is taken before SetFileOwnership, to be compared with the one read after it.
    ASSERT_EQ(QueryEntryAt(m_folder, "outside.txt", &outside), kErrorSuccess);
    EXPECT_EQ(SetFileOwnership(file, 0640, nullptr), kErrorSuccess);
    CloseFile(file);
    EXPECT_EQ(ReadText(m_dir.Path() / "outside.txt"), "outside");
    EntryInformation after;
    ASSERT_EQ(QueryEntryAt(m_folder, "outside.txt", &after), kErrorSuccess);
    EXPECT_EQ(after.mode, outside.mode);
    EntryInformation link;
    ASSERT_EQ(QueryEntryAt(m_folder, ".new", &link), kErrorSuccess);
    // The query describes the link itself and not the regular file it points to.
    EXPECT_TRUE(link.exists && link.link && !link.regular);
}

TEST_F(PlatformDirectory, FoldersAreEnteredWithoutLinksAndNamesFoundIgnoringCase) {
    DirectoryHandle sub = nullptr;
    EXPECT_EQ(OpenDirectoryAt(m_folder, "linked", &sub), kErrorCantResolveFilename);
    // An existing name that is no folder gives a different error from a link, so a caller can tell
    // the two apart.
    EXPECT_EQ(OpenDirectoryAt(m_folder, "plain.txt", &sub), kErrorPathNotFound);
    ASSERT_EQ(OpenDirectoryAt(m_folder, "sub", &sub), kErrorSuccess);
    // The folder was asked for as "sub", but its path carries the spelling found on disk.
    EXPECT_EQ(DirectoryPath(sub), (m_dir.Path() / "Sub").string());
    CloseDirectory(sub);
    EXPECT_EQ(FindNameAt(m_folder, "PLAIN.txt"), "plain.txt");
    // A name without a match comes back as given, so the result alone does not show that the entry
    // exists.
    EXPECT_EQ(FindNameAt(m_folder, "none"), "none");
    DirectoryHandle viaLink = nullptr;
    EXPECT_EQ(OpenDirectory((m_dir / "linked").c_str(), &viaLink), kErrorCantResolveFilename);
}

// A folder opened from "/" by exact names, with no link anywhere on the
// way: a link at any level is refused, wherever it leads, and so are "."
// and ".." and a name whose case differs.
TEST_F(PlatformDirectory, FoldersAreOpenedFromTheTopWithoutAnyLink) {
    // The temporary folder may itself lie behind a link. Without the canonical path, the cases
    // that should succeed would then be refused for that link.
    const fs::path real = fs::canonical(m_dir.Path());
    fs::create_directories(real / "Sub" / "deep" / "er");
    fs::create_directory_symlink(real / "Sub" / "deep", real / "Sub" / "deep-link");
    struct Case {
        std::string path;
        uint32_t error;
    };
    // Links are tried as the last part and in the middle. "linked/deep" leads to a real folder and
    // is still refused. The "/" operator of the path class joins parts without normalizing them,
    // so "." and ".." reach the call unchanged.
    const Case cases[] = {
        {(real / "Sub" / "deep" / "er").string(), kErrorSuccess},
        {(real / "Sub" / "deep" / "er").string() + "/", kErrorSuccess},
        {"/" + (real / "Sub" / "deep").string(), kErrorSuccess},  // "//" is "/"
        {"/", kErrorSuccess},
        {(real / "linked").string(), kErrorCantResolveFilename},
        {(real / "linked" / "deep").string(), kErrorCantResolveFilename},
        {(real / "Sub" / "deep-link" / "er").string(), kErrorCantResolveFilename},
        {(real / "sub" / "deep").string(), kErrorFileNotFound},  // no case folding
        {(real / "Sub" / ".." / "Sub").string(), kErrorBadPathname},
        {(real / "Sub" / "." / "deep").string(), kErrorBadPathname},
        {(real / "plain.txt").string(), kErrorPathNotFound},
        {(real / "missing").string(), kErrorFileNotFound},
    };
    for (const Case& c : cases) {
        DirectoryHandle folder = nullptr;
        EXPECT_EQ(OpenDirectoryWithoutLinks(c.path.c_str(), &folder), c.error) << c.path;
        if (folder != nullptr) {
            std::string where;
            EXPECT_EQ(GetDirectoryRealPath(folder, &where), kErrorSuccess);
            // Comparing canonical forms lets the spellings with a trailing or a doubled slash
            // match the real path of the same folder.
            EXPECT_EQ(fs::path(where), fs::canonical(c.path)) << c.path;
            CloseDirectory(folder);
        }
    }
    DirectoryHandle folder = nullptr;
    EXPECT_EQ(OpenDirectoryWithoutLinks("relative", &folder), kErrorInvalidParameter);
    // Unlike OpenDirectoryAt, which finds "Sub" for "sub", the exact form takes the name as
    // spelled.
    EXPECT_EQ(OpenDirectoryExactAt(m_folder, "sub", &folder), kErrorFileNotFound);
    EXPECT_EQ(OpenDirectoryExactAt(m_folder, "linked", &folder), kErrorCantResolveFilename);
    EXPECT_EQ(OpenDirectoryExactAt(m_folder, "..", &folder), kErrorInvalidParameter);
    // None of the four refused opens above left a handle behind.
    EXPECT_EQ(folder, nullptr);
}

// An open folder stays the same folder when it moves, and a link put in its
// old place changes nothing reached through it; its real path follows it.
TEST_F(PlatformDirectory, AnOpenFolderIsFollowedWhereItMoves) {
    const fs::path real = fs::canonical(m_dir.Path());
    fs::create_directories(real / "x" / "etc");
    fs::create_directories(real / "decoy" / "etc");
    DirectoryHandle x = nullptr, copy = nullptr, etc = nullptr;
    ASSERT_EQ(OpenDirectoryWithoutLinks((real / "x").c_str(), &x), kErrorSuccess);
    // Duplicated before the rename, so the checks below show that a duplicate follows the moved
    // folder too.
    ASSERT_EQ(DuplicateDirectory(x, &copy), kErrorSuccess);
    fs::rename(real / "x", real / "x.real");
    // The old path now leads to decoy, which has an etc of its own. Work done by path would land
    // there without an error.
    fs::create_directory_symlink(real / "decoy", real / "x");
    std::string where;
    EXPECT_EQ(GetDirectoryRealPath(copy, &where), kErrorSuccess);
    EXPECT_EQ(where, (real / "x.real").string());
    EXPECT_EQ(DirectoryPath(copy), (real / "x").string()) << "the path it was opened by";
    ASSERT_EQ(OpenDirectoryExactAt(copy, "etc", &etc), kErrorSuccess);
    ASSERT_EQ(CreateDirectoryAt(etc, "made", 0700), kErrorSuccess);
    EXPECT_TRUE(fs::is_directory(real / "x.real" / "etc" / "made"));
    EXPECT_FALSE(fs::exists(real / "decoy" / "etc" / "made"));
    // Device and id together identify a folder, so two handles can be compared without relying on
    // paths.
    uint64_t device = 0, id = 0, copyDevice = 0, copyId = 0;
    EXPECT_EQ(GetDirectoryId(x, &device, &id), kErrorSuccess);
    EXPECT_EQ(GetDirectoryId(copy, &copyDevice, &copyId), kErrorSuccess);
    EXPECT_EQ(std::make_pair(device, id), std::make_pair(copyDevice, copyId));
    EXPECT_EQ(GetDirectoryId(nullptr, &device, &id), kErrorInvalidHandle);
    CloseDirectory(etc);
    CloseDirectory(copy);
    // A removed folder has no path.
    fs::remove_all(real / "x.real");
    // x is still open here although its folder has been removed, so the handle is valid and it is
    // the path that is missing.
    EXPECT_EQ(GetDirectoryRealPath(x, &where), kErrorFileNotFound);
    CloseDirectory(x);
}

TEST_F(PlatformDirectory, FoldersAreMadeInsideAnOpenFolder) {
    ASSERT_EQ(CreateDirectoryAt(m_folder, "made", 0700), kErrorSuccess);
    EXPECT_TRUE(fs::is_directory(m_dir.Path() / "made"));
    EXPECT_EQ(CreateDirectoryAt(m_folder, "made", 0700), kErrorFileExists);
    // A link to an existing folder does not pass for that folder: the name is taken, and that is
    // the error.
    EXPECT_EQ(CreateDirectoryAt(m_folder, "linked", 0700), kErrorFileExists);
    EXPECT_EQ(CreateDirectoryAt(m_folder, "a/b", 0700), kErrorInvalidParameter);
    EXPECT_EQ(CreateDirectoryAt(nullptr, "x", 0700), kErrorInvalidParameter);
}

TEST_F(PlatformDirectory, RenamesExchangesAndTheLock) {
    WriteText(m_dir.Path() / "a", "A");
    WriteText(m_dir.Path() / "b", "B");
    // Both names exist before and after the exchange, and their contents trade places. The rename
    // below instead replaces b and leaves no a behind.
    ASSERT_EQ(ExchangeAt(m_folder, "a", "b"), kErrorSuccess);
    EXPECT_EQ(ReadText(m_dir.Path() / "a"), "B");
    EXPECT_EQ(ReadText(m_dir.Path() / "b"), "A");
    ASSERT_EQ(RenameAt(m_folder, "a", "b"), kErrorSuccess);
    EXPECT_EQ(ReadText(m_dir.Path() / "b"), "B");
    EXPECT_FALSE(fs::exists(m_dir.Path() / "a"));
    EXPECT_EQ(DeleteFileAt(m_folder, "b"), kErrorSuccess);
    EXPECT_EQ(DeleteFileAt(m_folder, "b"), kErrorFileNotFound);

    DirectoryHandle second = nullptr;
    // Opened separately rather than duplicated, because the lock belongs to one open of the folder
    // and must hold off another open even in the same process.
    ASSERT_EQ(OpenDirectory(m_dir.Path().c_str(), &second), kErrorSuccess);
    ASSERT_EQ(TryLockDirectory(m_folder), kErrorSuccess);
    EXPECT_EQ(TryLockDirectory(second), kErrorSharingViolation);
    CloseDirectory(m_folder);
    // Cleared at once, so that TearDown cannot close the same handle a second time.
    m_folder = nullptr;
    EXPECT_EQ(TryLockDirectory(second), kErrorSuccess);
    // TearDown closes this handle in place of the first one.
    m_folder = second;
}

// The names a file has, its listing through the folder, and permissions set
// on new content that never carry the set-user-ID or set-group-ID bit.
TEST_F(PlatformDirectory, LinksListingAndPermissions) {
    // The second name goes into Sub, which raises the link count to 2 without adding an entry to
    // the listing checked below.
    fs::create_hard_link(m_dir.Path() / "plain.txt", m_dir.Path() / "Sub" / "second");
    EntryInformation info;
    ASSERT_EQ(QueryEntryAt(m_folder, "plain.txt", &info), kErrorSuccess);
    EXPECT_EQ(info.links, 2u);
    ASSERT_EQ(QueryEntryAt(m_folder, "outside.txt", &info), kErrorSuccess);
    EXPECT_EQ(info.links, 1u);

    std::vector<std::string> names;
    ASSERT_EQ(ListDirectoryAt(m_folder, &names), kErrorSuccess);
    // The listing is sorted here so that the comparison does not depend on its order. In byte
    // order the capital S of "Sub" comes before the small letters.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Sub", "link.txt", "linked", "outside.txt", "pipe",
                                               "plain.txt"}));
    ASSERT_EQ(ListDirectoryAt(m_folder, &names), kErrorSuccess) << "read again from the start";
    // Six and not twelve: the second listing replaces what the vector held.
    EXPECT_EQ(names.size(), 6u);
    EXPECT_EQ(ListDirectoryAt(nullptr, &names), kErrorInvalidParameter);

    struct Case {
        uint32_t asked, set;
    };
    // Octal 4000 and 2000 are the set-user-ID and set-group-ID bits. 06711 has both and becomes
    // 0711, while the sticky bit in 01777 is kept.
    for (const Case& c : {Case{04755, 0755}, Case{02750, 0750}, Case{06711, 0711},
                          Case{01777, 01777}, Case{0640, 0640}}) {
        FileHandle file = nullptr;
        ASSERT_EQ(CreateNewFileAt(m_folder, "made", 0600, &file), kErrorSuccess);
        EXPECT_EQ(SetFileOwnership(file, c.asked, nullptr), kErrorSuccess);
        CloseFile(file);
        ASSERT_EQ(QueryEntryAt(m_folder, "made", &info), kErrorSuccess);
        EXPECT_EQ(info.mode, c.set) << std::oct << c.asked;
        // The name is used again in the next round, where CreateNewFileAt would fail with
        // kErrorFileExists if the file were still there.
        ASSERT_EQ(DeleteFileAt(m_folder, "made"), kErrorSuccess);
    }
}

// A file's lock is held by one open of it at a time, and given up when that
// open is closed.
TEST_F(PlatformDirectory, FileLock) {
    // Both opens share reading and writing, so the sharing check lets them coexist and the lock
    // alone decides between them.
    FileHandle first = nullptr, second = nullptr;
    ASSERT_EQ(OpenRegularFileAt(m_folder, "plain.txt", kFileAccessRead,
                                kFileShareRead | kFileShareWrite, &first),
              kErrorSuccess);
    ASSERT_EQ(OpenRegularFileAt(m_folder, "plain.txt", kFileAccessRead,
                                kFileShareRead | kFileShareWrite, &second),
              kErrorSuccess);
    EXPECT_EQ(TryLockFile(first), kErrorSuccess);
    EXPECT_EQ(TryLockFile(first), kErrorSuccess) << "held already";
    EXPECT_EQ(TryLockFile(second), kErrorSharingViolation);
    CloseFile(first);
    EXPECT_EQ(TryLockFile(second), kErrorSuccess);
    CloseFile(second);
    EXPECT_EQ(TryLockFile(nullptr), kErrorInvalidHandle);
}

}  // namespace
