/*
 * Checks SFile, which gives Windows-like file behaviour on a POSIX system: open modes, sharing,
 * drive letters, both separators, wildcards, local file times and special folders. Tests that
 * touch the disk work in a temporary directory of their own, pass paths through Wide, and often
 * confirm the outcome with std::filesystem instead of asking SFile again. Operations with an int
 * result give 0 for success and 1 for failure. The folder tests replace environment variables and
 * the registry for their own duration, since both are shared by the whole process.
 */
#include "common/system/s_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/base/vsl_registry_key.h"
#include "platform/registry/registry.h"
#include "support/scoped_environment.h"
#include "support/temp_directory.h"

namespace s_file_test {

using namespace SSystem;
namespace fs = std::filesystem;
using qgx_test::ScopedEnvironmentVariable;

// Builds a temporary at each use; its GetData() pointer is valid only within the call expression
// it appears in.
SString Wide(const std::string& text) {
    return SString(text.c_str());
}

// Uses the conversion SFile's own module provides, so backslashes survive and can be compared.
std::string Narrow(const SString& str) {
    return SFileNarrowPath(str.GetData());
}

// The stream is closed on return, so sizes and contents are settled before SFile looks at them.
void WriteText(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// Copies the names into a plain vector, so one assertion covers count, order and spelling and
// prints them all on failure.
std::vector<std::string> Names(const SStringArray& names) {
    std::vector<std::string> out;
    for (uint32_t i = 0; i < names.GetLength(); ++i) {
        out.push_back(Narrow(*names.GetAt(i)));
    }
    return out;
}

TEST(SFileTest, ClassAndKinds) {
    SFile f;
    EXPECT_STREQ(f.GetClassName(), "SSystem::SFile");
    EXPECT_TRUE(f.IsKindOf(&SFileInterface::m_RuntimeClass));
    EXPECT_TRUE(f.IsKindOf(&SInputStream::m_RuntimeClass));
    EXPECT_FALSE(f.IsOpen());
    // A null buffer is allowed when the count is 0.
    EXPECT_EQ(f.Read(nullptr, 0), 0u);
    char c = 0;
    EXPECT_EQ(f.Read(&c, 1), 0u);
    EXPECT_EQ(f.Write(&c, 1), 0u);
    EXPECT_FALSE(f.IsSeekable());
    EXPECT_EQ(f.GetLength(), 0u);
    EXPECT_EQ(f.Seek(5, SFILE_SEEK_BEGIN), 0u);
    // Without an open file, operations that report a status fail, while those that return a count
    // or position give 0.
    EXPECT_EQ(f.SetEndOfFile(), 1);
    EXPECT_EQ(f.Duplicate(), nullptr);
    DATE_TIME dt{};
    EXPECT_EQ(f.GetFileTime(dt), 1);
}

TEST(SFileTest, WriteReadSeekAndTruncate) {
    qgx_test::TempDirectory dir;
    SString path = Wide(dir / "a.bin");
    SFile f;
    // The file does not exist yet, so this mode has to create it, and both writing and reading
    // work through the one handle.
    ASSERT_EQ(f.Open(path.GetData(), 0x07), 0);
    EXPECT_EQ(f.GetMode(), 0x07u);
    EXPECT_TRUE(f.GetPath() == path.GetData());
    EXPECT_EQ(f.Write("hello world", 11), 11u);
    EXPECT_EQ(f.GetLength(), 11u);
    EXPECT_EQ(f.GetPosition(), 11u);
    // 11 - 5 puts the position at 6, the start of "world", and the read below gets the 5 bytes
    // that are left.
    EXPECT_EQ(f.Seek(-5, SFILE_SEEK_END), 6u);
    char buf[16] = {};
    EXPECT_EQ(f.Read(buf, sizeof buf), 5u);
    EXPECT_EQ(std::string(buf, 5), "world");
    EXPECT_EQ(f.Seek(2, 99), 2u);  // unknown origin: from the start
    // Counted from the 2 set just before: 2 + 3 = 5.
    EXPECT_EQ(f.Seek(3, SFILE_SEEK_CURRENT), 5u);
    // 5 - 10 would lie before the start. The 0 alone can't be told from a successful seek to the
    // start.
    EXPECT_EQ(f.Seek(-10, SFILE_SEEK_CURRENT), 0u);  // failure gives 0
    f.Seek(5, SFILE_SEEK_BEGIN);
    // Cuts the file at the position, so 11 bytes become 5; the seek just before is what chooses
    // the length.
    EXPECT_EQ(f.SetEndOfFile(), 0);
    EXPECT_EQ(f.GetLength(), 5u);
    f.Close();
    EXPECT_FALSE(f.IsOpen());
    // Path and mode stay after closing.
    EXPECT_TRUE(f.GetPath() == path.GetData());
    EXPECT_EQ(f.GetMode(), 0x07u);
    // Asked of the file system after closing, so it confirms the cut reached the disk and not just
    // the open object.
    EXPECT_EQ(fs::file_size(dir / "a.bin"), 5u);
}

TEST(SFileTest, OpenFailures) {
    qgx_test::TempDirectory dir;
    SFile f;
    // Without 0x01 the file must exist.
    EXPECT_EQ(f.Open(Wide(dir / "missing.bin").GetData(), 0x02), 1);
    // A drive letter names an unknown drive.
    EXPECT_EQ(f.Open(u"C:\\x\\y\\z.dat", 0x85), 1);
    // Mode 0x85 creates missing folders, so a drive letter taken for a plain name would leave a
    // folder "C:" in the working directory.
    EXPECT_FALSE(fs::exists(fs::path("C:")));
    // A failing open closes the file held before.
    ASSERT_EQ(f.Open(Wide(dir / "ok.bin").GetData(), 0x05), 0);
    EXPECT_EQ(f.Open(Wide(dir / "missing.bin").GetData(), 0x02), 1);
    // The file opened successfully two steps earlier is gone too: a failed open leaves the object
    // closed, not on its old file.
    EXPECT_FALSE(f.IsOpen());
}

// The regular-only bit: a regular file opens, a FIFO, a folder and the
// standard streams are refused at once (a FIFO would wait for a writer).
TEST(SFileTest, RegularOnlyRefusesWhatCouldBlock) {
    qgx_test::TempDirectory dir;
    WriteText(dir / "plain.bin", "abc");
    // A FIFO opened for reading waits for a writer, so if the check came after a blocking open,
    // this test would hang instead of failing.
    ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0600), 0);
    const uint32_t nMode = SFILE_OPEN_READ | SFILE_OPEN_SHARE_READ | SFILE_OPEN_REGULAR_ONLY;
    SFile f;
    EXPECT_EQ(f.Open(Wide(dir / "plain.bin").GetData(), nMode), 0);
    // The first pass starts with plain.bin still open, so the refusal also has to work on an
    // object in use.
    for (const std::string& path : {dir / "pipe", dir.Path().string(), std::string("<stdin>")}) {
        EXPECT_EQ(f.Open(Wide(path).GetData(), nMode), 1) << path;
    }
    // creating ignores the bit
    EXPECT_EQ(f.Open(Wide(dir / "new.bin").GetData(),
                     SFILE_OPEN_CREATE | SFILE_OPEN_WRITE | SFILE_OPEN_REGULAR_ONLY),
              0);
}

TEST(SFileTest, StandardStreams) {
    struct Case {
        const char16_t* m_pwszPath;
        uint32_t m_nMode;
        int m_nResult;
    };
    // The stream names are case-sensitive and tied to a direction: <stdout> can't be read. Empty
    // and null paths fail.
    const Case cases[] = {
        {u"<stdout>", 0x04, 0}, {u"<stdout>", 0x02, 1}, {u"<stdin>", 0x02, 0},
        {u"", 0x04, 1},         {nullptr, 0x02, 1},     {u"<STDOUT>", 0x04, 1},
    };
    for (const Case& c : cases) {
        // A new object for each case, so IsOpen reflects this open alone.
        SFile f;
        EXPECT_EQ(f.Open(c.m_pwszPath, c.m_nMode), c.m_nResult)
            << (c.m_pwszPath ? Narrow(SString(c.m_pwszPath)) : "null") << " " << c.m_nMode;
        EXPECT_EQ(f.IsOpen(), c.m_nResult == 0);
    }
    SFile out;
    // The loop already opened and closed <stdout>, so this succeeds only if closing left the
    // stream available.
    ASSERT_EQ(out.Open(u"<stdout>", 0x04), 0);
    // Zero bytes, so nothing is mixed into the test output.
    EXPECT_EQ(out.Write("", 0), 0u);
    SFileInterface* pCopy = out.Duplicate();
    ASSERT_NE(pCopy, nullptr);
    EXPECT_EQ(static_cast<SFile*>(pCopy)->GetMode(), 0x04u);
    delete pCopy;
}

TEST(SFileTest, CreateDirectoriesWithMode0x85) {
    qgx_test::TempDirectory dir;
    for (const char* sep : {"/", "\\"}) {
        // The roots end in "ts" for slashes and "tb" for backslashes, so the second pass can't
        // find folders made by the first.
        std::string root = dir / (std::string("t") + (sep[0] == '/' ? "s" : "b"));
        std::string path = root + sep + "x" + sep + "y" + sep + "z.dat";
        SFile f;
        // The root and both folders below it are missing, so three levels have to be made before
        // the file.
        ASSERT_EQ(f.Open(Wide(path).GetData(), 0x85), 0) << path;
        EXPECT_EQ(f.Write("z", 1), 1u);
        f.Close();
        // Built from separate parts, so a single file with backslashes in its name would not pass.
        EXPECT_TRUE(fs::is_regular_file(fs::path(root) / "x" / "y" / "z.dat"));
    }
    // Without 0x80 nothing is made.
    SFile g;
    // 0x05 differs from 0x85 only in the 0x80 bit, and "n" is the first folder that would have
    // been made.
    EXPECT_EQ(g.Open(Wide(dir / "n/o/p.dat").GetData(), 0x05), 1);
    EXPECT_FALSE(fs::exists(dir / "n"));
}

TEST(SFileTest, CreateDirectoryTree) {
    qgx_test::TempDirectory dir;
    // Mixed separators and one at the end still give three nested folders.
    EXPECT_EQ(SFile::CreateDirectoryTree(Wide(dir / "a/b\\c\\").GetData()), 0);
    EXPECT_TRUE(fs::is_directory(dir / "a/b/c"));
    EXPECT_EQ(SFile::CreateDirectoryTree(Wide(dir / "a/b").GetData()), 0);  // exists
    // A bare drive and an empty path leave nothing to create, which counts as success.
    EXPECT_EQ(SFile::CreateDirectoryTree(u"C:"), 0);
    EXPECT_EQ(SFile::CreateDirectoryTree(u""), 0);
    WriteText(dir / "file", "x");
    // A regular file stands where a folder is needed, so the tree can't be completed.
    EXPECT_EQ(SFile::CreateDirectoryTree(Wide(dir / "file/sub").GetData()), 1);
}

TEST(SFileTest, ResolvesPathsAgainstItsFolder) {
    qgx_test::TempDirectory dir;
    fs::create_directory(dir.Path() / "data");
    WriteText(dir / "data/b.bin", "bee");
    SFile f;
    // Opening this file fixes the folder against which the relative paths below are resolved; its
    // content does not matter.
    ASSERT_EQ(f.Open(Wide(dir / "data/a.bin").GetData(), 0x05), 0);
    SString full;
    EXPECT_EQ(f.GetFullPath(full, u"b.bin"), 0);
    EXPECT_EQ(Narrow(full), dir / "data/b.bin");
    // A leading separator of either kind marks the path as not relative, so it is returned as
    // given, without the folder.
    EXPECT_EQ(f.GetFullPath(full, u"\\c.bin"), 0);
    EXPECT_EQ(Narrow(full), "\\c.bin");
    EXPECT_EQ(f.GetFullPath(full, u"/c.bin"), 0);
    EXPECT_EQ(Narrow(full), "/c.bin");
    SFileInterface* pB = f.NewOpen(u"b.bin", 0x02);
    ASSERT_NE(pB, nullptr);
    char buf[4] = {};
    EXPECT_EQ(pB->Read(buf, 4), 3u);
    // Closed before the file is renamed and removed below, since a file opened with 0x02 can't be
    // removed while it is held.
    delete pB;
    EXPECT_EQ(f.NewOpen(u"none.bin", 0x02), nullptr);
    EXPECT_TRUE(f.IsExistingFile(u"B.BIN"));  // the case-ignoring lookup
    EXPECT_FALSE(f.IsExistingFile(u"none.bin"));
    EXPECT_EQ(f.RenameFile(u"b.bin", u"c.bin"), 0);
    EXPECT_TRUE(fs::exists(dir / "data/c.bin"));
    EXPECT_EQ(f.CreateDirectory(u"sub", 0), 0);
    EXPECT_TRUE(fs::is_directory(dir / "data/sub"));
    SStringArray names;
    // An empty path means the folder of the open file. "a.bin" is listed because f created it, and
    // "sub" is left out as a folder.
    f.ListFiles(names, u"");
    EXPECT_EQ(Names(names), (std::vector<std::string>{"a.bin", "c.bin"}));
    f.ListDirectories(names, u"");
    // The two dot entries are part of a folder listing, so a caller that walks a tree has to skip
    // them.
    EXPECT_EQ(Names(names), (std::vector<std::string>{".", "..", "sub"}));
    EXPECT_EQ(f.RemoveDirectory(u"sub"), 0);
    EXPECT_EQ(f.RemoveFile(u"c.bin"), 0);
    // The file is already gone; removing a missing file is a failure.
    EXPECT_EQ(f.RemoveFile(u"c.bin"), 1);
    // A file that was never opened takes paths as given.
    SFile g;
    EXPECT_EQ(g.GetFullPath(full, u"rel\\x"), 0);
    EXPECT_EQ(Narrow(full), "rel\\x");
}

TEST(SFileTest, DuplicateIsIndependent) {
    qgx_test::TempDirectory dir;
    WriteText(dir / "d.bin", "0123456789");
    SFile f;
    ASSERT_EQ(f.Open(Wide(dir / "d.bin").GetData(), 0x12), 0);
    f.Seek(4, SFILE_SEEK_BEGIN);
    SFileInterface* pCopy = f.Duplicate();
    ASSERT_NE(pCopy, nullptr);
    auto* pFile = static_cast<SFile*>(pCopy);
    EXPECT_EQ(pFile->GetMode(), 0x12u);
    // The copy starts at 0 although f stands at 4, because it opened the file again and has a
    // position of its own.
    EXPECT_EQ(pCopy->GetPosition(), 0u);
    char c = 0;
    EXPECT_EQ(pCopy->Read(&c, 1), 1u);
    EXPECT_EQ(c, '0');
    // Reading from the copy did not move the original.
    EXPECT_EQ(f.GetPosition(), 4u);
    delete pCopy;
    // A file opened for writing without sharing cannot be opened again: the
    // duplicate then shares the handle (and its position) and keeps the mode.
    SFile w;
    ASSERT_EQ(w.Open(Wide(dir / "w.bin").GetData(), 0x07), 0);
    w.Write("abc", 3);
    SFileInterface* pShared = w.Duplicate();
    ASSERT_NE(pShared, nullptr);
    EXPECT_EQ(static_cast<SFile*>(pShared)->GetMode(), 0x07u);
    // Position 3 is where the write of "abc" ended, which shows the shared handle; a fresh open
    // would report 0.
    EXPECT_EQ(pShared->GetPosition(), 3u);
    delete pShared;
}

TEST(SFileTest, FileTimesInLocalTime) {
    qgx_test::TempDirectory dir;
    SFile f;
    ASSERT_EQ(f.Open(Wide(dir / "t.bin").GetData(), 0x07), 0);
    // The day of the week is passed as 0 but comes back as 3, so it is worked out from the date
    // and the given value is not used.
    DATE_TIME dt{2021, 7, 14, 0, 13, 45, 30, 250};
    EXPECT_EQ(f.SetFileTime(dt), 0);
    DATE_TIME back{};
    EXPECT_EQ(f.GetFileTime(back), 0);
    EXPECT_EQ(back.m_nYear, 2021);
    EXPECT_EQ(back.m_nMonth, 7);
    EXPECT_EQ(back.m_nDay, 14);
    EXPECT_EQ(back.m_nDayOfWeek, 3);  // a Wednesday
    EXPECT_EQ(back.m_nHour, 13);
    EXPECT_EQ(back.m_nMinute, 45);
    EXPECT_EQ(back.m_nSecond, 30);
    // The milliseconds survive, so the time is stored more finely than in whole seconds.
    EXPECT_EQ(back.m_nMillisecond, 250);
    FILE_STATE st{};
    EXPECT_EQ(SFile::PlainQueryFileState(Wide(dir / "t.bin").GetData(), st), 0);
    // The query by path converts to local time just as the open file does, so the hour is 13 in
    // whatever zone the test runs.
    EXPECT_EQ(st.m_dtWrite.m_nHour, 13);
    // Month 13 has to be refused, not carried over into January of the next year.
    DATE_TIME bad{2021, 13, 1, 0, 0, 0, 0, 0};
    EXPECT_EQ(f.SetFileTime(bad), 1);
}

TEST(SFileTest, QueryFileState) {
    qgx_test::TempDirectory dir;
    WriteText(dir / "one.txt", "12345");
    WriteText(dir / "two.txt", "12");
    fs::create_directory(dir.Path() / "sub");
    FILE_STATE st{};
    // A marker value, so that a failed query which wrote to the structure would be noticed.
    st.m_nValidFlags = 0xABCD;
    EXPECT_EQ(SFile::PlainQueryFileState(Wide(dir / "none").GetData(), st), 1);
    EXPECT_EQ(st.m_nValidFlags, 0xABCDu);  // untouched
    ASSERT_EQ(SFile::PlainQueryFileState(Wide(dir / "one.txt").GetData(), st), 0);
    EXPECT_EQ(st.m_nValidFlags, 0x73u);
    EXPECT_EQ(st.m_nAttributes, 0x1C0u);
    EXPECT_EQ(st.m_nSize, 5u);
    ASSERT_EQ(SFile::PlainQueryFileState(Wide(dir / "sub").GetData(), st), 0);
    // A folder differs from the file above by the top bit alone: 0x1C0 becomes 0x800001C0.
    EXPECT_EQ(st.m_nAttributes, 0x800001C0u);
    // A pattern that matches two entries: the first, and 1.
    EXPECT_EQ(SFile::PlainQueryFileState(Wide(dir / "*.txt").GetData(), st), 1);
    // The structure is filled with the first match in sorted order, "one.txt" with 5 bytes,
    // although the result is 1; the result alone does not tell this from a missing file.
    EXPECT_EQ(st.m_nSize, 5u);
    // Only "two.txt" fits, with case ignored, so a pattern with a single match succeeds.
    EXPECT_EQ(SFile::PlainQueryFileState(Wide(dir / "t?o.TXT").GetData(), st), 0);
    EXPECT_EQ(st.m_nSize, 2u);
}

TEST(SFileTest, ListingsAreSortedAndSplitByKind) {
    qgx_test::TempDirectory dir;
    // Created out of order, and chosen to show a sort by character code: 'A' is 65, '_' is 95 and
    // 'b' is 98. A sort that ignored case would put "_x" elsewhere.
    for (const char* name : {"b.txt", "A.txt", "c", "_x"}) {
        WriteText(dir / name, "x");
    }
    fs::create_directory(dir.Path() / "zdir");
    fs::create_directory(dir.Path() / "adir");
    // A link to a folder belongs with the folders and must not appear among the files.
    fs::create_directory_symlink(dir.Path() / "zdir", dir.Path() / "link");
    SStringArray names;
    // A listing replaces what the array held, so this entry has to vanish.
    names.Add(new SString(u"stale"));
    SFile::PlainListFiles(names, Wide(dir.Path().string()).GetData());
    EXPECT_EQ(Names(names), (std::vector<std::string>{"A.txt", "_x", "b.txt", "c"}));
    SFile::PlainListDirectories(names, Wide(dir.Path().string() + "\\").GetData());
    EXPECT_EQ(Names(names), (std::vector<std::string>{".", "..", "adir", "link", "zdir"}));
    SFile::PlainListFiles(names, Wide(dir / "missing").GetData());
    // A missing folder gives an empty list, not the names from the previous call.
    EXPECT_EQ(names.GetLength(), 0u);
}

TEST(SFileTest, PlainOperations) {
    qgx_test::TempDirectory dir;
    WriteText(dir / "a", "1");
    WriteText(dir / "b", "2");
    // The target exists, and a rename must not replace it, although a plain POSIX rename would.
    EXPECT_EQ(SFile::PlainRenameFile(Wide(dir / "a").GetData(), Wide(dir / "b").GetData()), 1);
    EXPECT_EQ(SFile::PlainRenameFile(Wide(dir / "a").GetData(), Wide(dir / "c").GetData()), 0);
    EXPECT_EQ(SFile::PlainCreateDirectory(Wide(dir / "d").GetData()), 0);
    // An existing folder is a failure here, whereas CreateDirectoryTree accepts it.
    EXPECT_EQ(SFile::PlainCreateDirectory(Wide(dir / "d").GetData()), 1);
    EXPECT_EQ(SFile::PlainRemoveFile(Wide(dir / "d").GetData()), 1);  // a folder
    EXPECT_EQ(SFile::PlainRemoveDirectory(Wide(dir / "d").GetData()), 0);
    EXPECT_EQ(SFile::PlainRemoveFile(Wide(dir / "c").GetData()), 0);
    // A file held without delete sharing cannot be removed.
    SFile* pOpen = SFile::OpenPlainFile(Wide(dir / "b").GetData(), 0x02);
    ASSERT_NE(pOpen, nullptr);
    // POSIX itself allows removing an open file, so the refusal comes from the sharing rules SFile
    // keeps.
    EXPECT_EQ(SFile::PlainRemoveFile(Wide(dir / "b").GetData()), 1);
    // Releases the hold, after which the same removal succeeds.
    delete pOpen;
    EXPECT_EQ(SFile::PlainRemoveFile(Wide(dir / "b").GetData()), 0);
    EXPECT_EQ(SFile::OpenPlainFile(Wide(dir / "b").GetData(), 0x02), nullptr);
}

TEST(SFileTest, MatchWildcard) {
    struct Case {
        const char16_t* m_pwszPattern;
        const char16_t* m_pwszName;
        bool m_bMatch;
    };
    // The rules differ from common globbing. "*.*" and "a.*" also match names without a dot, and
    // '?' may stand for no character, so "a?c" matches "ac". Case is ignored except for the
    // character right after '*', so "*A" rejects "ba" while "*.txt" accepts "A.TXT". A '?' right
    // after '*' is taken literally, so "*?" matches "a?" but not "ab".
    const Case cases[] = {
        {u"*.*", u"abc", true},
        {u"*.*", u"a.b.c", true},
        {u"*.*", u"", true},
        {u"*.txt", u"A.TXT", true},
        {u"*.txt", u"a.txt.bak", false},
        {u"*.txt", u"atxt", false},
        {u"a?c", u"abc", true},
        {u"a?c", u"ac", true},
        {u"a?c", u"abbc", false},
        {u"*A", u"ba", false},
        {u"*A", u"bA", true},
        {u"*?", u"ab", false},
        {u"*?", u"a?", true},
        {u"abc", u"ABC", true},
        {u"abc", u"abcd", false},
        {u"abc", u"ab", false},
        {u"a*", u"a", true},
        {u"a*", u"abcdef", true},
        {u"*", u"anything", true},
        {u"a.*", u"a", true},
        {u"a.*", u"a.b", true},
        {u"?", u"", true},
        {u"a?", u"a", true},
        {u"a??d", u"abcd", true},
        {u"", u"", true},
        {u"", u"a", false},
        {u"*b*", u"abc", true},
        {u"x*.dat", u"X1.DAT", true},
    };
    for (const Case& c : cases) {
        // The pattern and name are printed with a failure, since all cases share this one
        // assertion.
        EXPECT_EQ(vslMatchWildcard(c.m_pwszPattern, c.m_pwszName), c.m_bMatch)
            << Narrow(SString(c.m_pwszPattern)) << " / " << Narrow(SString(c.m_pwszName));
    }
}

TEST(SFileTest, SpecialFoldersFollowXdg) {
    qgx_test::TempDirectory dir;
    std::string home = dir / "home";
    fs::create_directories(fs::path(home) / "cfg");
    // Only two folders are named here: one relative to $HOME, which has to be expanded, and one
    // absolute. Pictures and videos are left out to reach the default names.
    WriteText(home + "/cfg/user-dirs.dirs",
              "# written by xdg-user-dirs-update\nXDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n"
              "XDG_MUSIC_DIR=\"/srv/music\"\n");
    ScopedEnvironmentVariable envHome("HOME", home.c_str());
    ScopedEnvironmentVariable envConfig("XDG_CONFIG_HOME", (home + "/cfg").c_str());
    ScopedEnvironmentVariable envData("XDG_DATA_HOME", (home + "/data").c_str());
    // Holds two directories; the common start menu is expected under the first.
    ScopedEnvironmentVariable envDirs("XDG_DATA_DIRS", "/usr/local/share:/usr/share");
    struct Case {
        const char16_t* m_pwszName;
        std::string m_strPath;
    };
    // Several of these folders, such as data and Pictures, are never created, so a path is
    // returned without checking that it exists.
    const Case cases[] = {
        {u"AppData", home + "/data"},
        {u"UserDocuments", home + "/Dokumente"},
        {u"UserMusic", "/srv/music"},
        {u"UserPictures", home + "/Pictures"},
        {u"UserVideos", home + "/Videos"},
        {u"WindowsDesktop", home + "/Desktop"},
        {u"WindowsStartMenu", home + "/data/applications"},
        {u"WindowsCommonStartMenu", "/usr/local/share/applications"},
        {u"WindowsProgramFiles", "/opt"},
        {u"Windows", "/usr"},
        {u"WindowsSystem", "/usr/lib"},
        {u"Current", fs::current_path().string()},
    };
    for (const Case& c : cases) {
        SString str;
        EXPECT_EQ(SFile::GetDefaultDirectory(str, c.m_pwszName, nullptr), 0);
        EXPECT_EQ(Narrow(str), c.m_strPath) << Narrow(SString(c.m_pwszName));
    }
    SString untouched(u"keep");
    // Folder names are case-sensitive, and a failed lookup leaves the output string as it was.
    EXPECT_EQ(SFile::GetDefaultDirectory(untouched, u"appdata", nullptr), 1);
    EXPECT_EQ(SFile::GetDefaultDirectory(untouched, u"Unknown", nullptr), 1);
    EXPECT_EQ(SFile::GetDefaultDirectory(untouched, nullptr, nullptr), 1);
    EXPECT_TRUE(untouched == u"keep");
}

TEST(SFileTest, AppInstalledReadsTheUninstallKey) {
    // Gives the test a registry of its own for its duration, so the first lookup finds no key.
    qgx_test::ScopedRegistryDirectory registry;
    SString str(u"keep");
    EXPECT_EQ(SFile::GetDefaultDirectory(str, u"AppInstalled", u"Quillmere"), 1);
    Platform::RegistryKey key = 0;
    ASSERT_EQ(Platform::RegistryCreateKey(
                  Platform::kRegistryLocalMachine,
                  "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Quillmere",
                  Platform::kRegistryAllAccess, &key, nullptr),
              0u);
    // The key exists now but has no value yet. That is success with an empty string, so "keep" is
    // overwritten, unlike when the key is missing.
    EXPECT_EQ(SFile::GetDefaultDirectory(str, u"AppInstalled", u"Quillmere"), 0);
    EXPECT_TRUE(str.IsEmpty());  // a missing value gives an empty string
    const char szPath[] = "/games/quillmere";
    // The size includes the terminator, which must not show up in the path read back below.
    ASSERT_EQ(Platform::RegistrySetValue(key, "InstallLocation", Platform::kRegistryString, szPath,
                                         sizeof szPath),
              0u);
    Platform::RegistryCloseKey(key);
    EXPECT_EQ(SFile::GetDefaultDirectory(str, u"AppInstalled", u"Quillmere"), 0);
    EXPECT_EQ(Narrow(str), "/games/quillmere");
}

}  // namespace s_file_test
