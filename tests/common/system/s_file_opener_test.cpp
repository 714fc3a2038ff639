/*
 * Puts each kind of path opener through its operations: the plain file system, a table of URL
 * prefixes, an opener that puts a base directory in front, and files over memory. A recording
 * opener stands behind the table and the base-directory opener, and its log shows which path
 * arrived after prefixes were cut or directories joined. The path functions at the end ask a
 * default environment before they turn to the disk. The prefix table and the default environment
 * are process-wide, so two scope guards change them and undo the change when a test ends.
 */
#include "common/system/s_file_opener.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/system/s_file.h"
#include "support/temp_directory.h"

namespace s_file_opener_test {

using namespace SSystem;
namespace fs = std::filesystem;

// In calls such as Wide(x).GetData() the temporary lives to the end of the full expression, long
// enough for the call but not for a stored pointer.
SString Wide(const std::string& text) {
    return SString(text.c_str());
}

// The conversion keeps separators as they are, so expected strings below may mix slashes and
// backslashes.
std::string Narrow(const SString& str) {
    return SFileNarrowPath(str.GetData());
}

// Binary mode keeps the file size equal to the text length. The stream closes on return, so the
// content is on disk before a test opens the path.
void WriteText(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// An opener that records what it was asked and answers from a table of
// names; it opens memory files over one static block.
class RecordingOpener : public SFileOpener {
public:
    // One "operation:path" entry per call in call order; a rename adds two.
    std::vector<std::string> m_calls;
    // Steers opening, the existence check and the state query only; the other operations succeed
    // whatever it holds.
    bool m_bExists = true;
    // Optional counter in the test, raised by the destructor, so it has to outlive this opener.
    int* m_pDestroyed = nullptr;
    // Four characters without a terminator, which is why the length is passed along with the
    // pointer.
    char m_bytes[4] = {'m', 'e', 'm', '!'};
    ~RecordingOpener() override {
        if (m_pDestroyed != nullptr) {
            ++*m_pDestroyed;
        }
    }
    // A null path is logged as the word "null", so a string is never built from a null pointer.
    void Note(const char* op, const char16_t* path) {
        m_calls.push_back(std::string(op) + ":" + (path ? Narrow(SString(path)) : "null"));
    }
    SFileInterface* NewOpen(const char16_t* p, uint32_t) override {
        Note("open", p);
        return m_bExists ? new SMemoryReferenceFile(m_bytes, 4) : nullptr;
    }
    bool IsExistingFile(const char16_t* p) override {
        Note("exists", p);
        return m_bExists;
    }
    // The size 77 is filled in even when the result is 1; a test that sees it knows the query
    // reached this opener.
    int QueryFileState(const char16_t* p, FILE_STATE& st) override {
        Note("query", p);
        st.m_nSize = 77;
        return m_bExists ? 0 : 1;
    }
    // Clearing first keeps index 0 meaningful when a test passes the same array to both listings.
    void ListFiles(SStringArray& names, const char16_t* p) override {
        Note("files", p);
        names.RemoveAll();
        names.Add(new SString(u"f"));
    }
    void ListDirectories(SStringArray& names, const char16_t* p) override {
        Note("dirs", p);
        names.RemoveAll();
        names.Add(new SString(u"d"));
    }
    int RemoveFile(const char16_t* p) override {
        Note("remove", p);
        return 0;
    }
    int CreateDirectory(const char16_t* p, uint32_t) override {
        Note("mkdir", p);
        return 0;
    }
    int RemoveDirectory(const char16_t* p) override {
        Note("rmdir", p);
        return 0;
    }
    // Both paths are logged so that a test can see the prefix was cut from the target as well as
    // from the source.
    int RenameFile(const char16_t* a, const char16_t* b) override {
        Note("rename", a);
        Note("to", b);
        return 0;
    }
    int GetFullPath(SString& s, const char16_t* p) override {
        Note("full", p);
        s = u"full";
        return 0;
    }
};

// Registers a prefix on the process-wide table for the life of the object.
class ScopedPrefix {
public:
    // The opener may be null, which registers a prefix that has nothing behind it.
    ScopedPrefix(const char16_t* prefix, uint32_t flags, SFileOpener* opener) : m_prefix(prefix) {
        g_defURLOpener->AddURLOpener(prefix, flags, opener);
    }
    ~ScopedPrefix() { g_defURLOpener->RemoveURLOpener(m_prefix); }

private:
    // Only the pointer is kept and it is used again for removal, so the string must outlive the
    // guard; the tests pass literals.
    const char16_t* m_prefix;
};

TEST(SFileOpenerTest, ClassNames) {
    SStandardFileOpener standard;
    SOffsetFileOpener offset(u"", u'/', nullptr, false);
    SMemoryReferenceFile memory;
    EXPECT_STREQ(g_defURLOpener->GetClassName(), "SSystem::SVirtualURLOpener");
    EXPECT_STREQ(standard.GetClassName(), "SSystem::SStandardFileOpener");
    EXPECT_STREQ(offset.GetClassName(), "SSystem::SOffsetFileOpener");
    EXPECT_STREQ(memory.GetClassName(), "SSystem::SMemoryReferenceFile");
    EXPECT_TRUE(memory.IsKindOf(&SFileInterface::m_RuntimeClass));
    // Holds only while no other test leaves a prefix behind, which is what ScopedPrefix ensures.
    EXPECT_EQ(g_defURLOpener->GetEntryCount(), 0u);
}

TEST(SFileOpenerTest, StandardOpenerIsThePlainFileSystemWithAnEmptyTable) {
    qgx_test::TempDirectory dir;
    WriteText(dir / "a.txt", "abc");
    SStandardFileOpener opener;
    SString path = Wide(dir / "a.txt");
    EXPECT_TRUE(opener.IsExistingFile(path.GetData()));
    FILE_STATE st{};
    EXPECT_EQ(opener.QueryFileState(path.GetData(), st), 0);
    EXPECT_EQ(st.m_nSize, 3u);
    // The caller owns the returned file. It is deleted before the rename and removal below, so no
    // open handle can get in their way.
    SFileInterface* pFile = opener.NewOpen(path.GetData(), 0x12);
    ASSERT_NE(pFile, nullptr);
    EXPECT_STREQ(pFile->GetClassName(), "SSystem::SFile");
    delete pFile;
    SStringArray names;
    opener.ListFiles(names, Wide(dir.Path().string()).GetData());
    ASSERT_EQ(names.GetLength(), 1u);
    SString full;
    // Nothing exists at this path; it comes back unchanged, neither made absolute nor looked up.
    EXPECT_EQ(opener.GetFullPath(full, u"rel/x"), 0);
    EXPECT_TRUE(full == u"rel/x");
    EXPECT_EQ(opener.RenameFile(path.GetData(), Wide(dir / "b.txt").GetData()), 0);
    EXPECT_EQ(opener.CreateDirectory(Wide(dir / "d").GetData(), 0), 0);
    EXPECT_EQ(opener.RemoveDirectory(Wide(dir / "d").GetData()), 0);
    EXPECT_EQ(opener.RemoveFile(Wide(dir / "b.txt").GetData()), 0);
    EXPECT_FALSE(opener.IsExistingFile(Wide(dir / "b.txt").GetData()));
}

TEST(SFileOpenerTest, PrefixRouting) {
    qgx_test::TempDirectory dir;
    SVirtualURLOpener table;
    // The table deletes this opener, so the test keeps the pointer just to read the log and to
    // switch the answers.
    auto* pOpener = new RecordingOpener;
    table.AddURLOpener(u"mem://", 0x01, pOpener);
    table.AddURLOpener(u"none:", 0, nullptr);
    const char16_t* pwszRest = nullptr;
    // The prefix matches without regard to case. What is left is "/\data/x.bin", and the leading
    // separators of both kinds are dropped, giving "data/x.bin".
    const SVirtualURLOpener::Entry* pEntry = table.FindPrefix(u"MEM:///\\data/x.bin", &pwszRest);
    ASSERT_NE(pEntry, nullptr);
    EXPECT_EQ(pEntry->m_nFlags, 0x01u);
    EXPECT_EQ(Narrow(SString(pwszRest)), "data/x.bin");
    // A path shorter than the prefix does not match, and the second argument may be null when the
    // rest is not wanted.
    EXPECT_EQ(table.FindPrefix(u"me", nullptr), nullptr);

    SFileInterface* pFile = table.NewOpen(u"mem://a", 0x02);
    ASSERT_NE(pFile, nullptr);
    EXPECT_STREQ(pFile->GetClassName(), "SSystem::SMemoryReferenceFile");
    delete pFile;
    FILE_STATE st{};
    EXPECT_EQ(table.QueryFileState(u"mem://q", st), 0);
    EXPECT_EQ(st.m_nSize, 77u);
    EXPECT_TRUE(table.IsExistingFile(u"mem://e"));
    SStringArray names;
    table.ListFiles(names, u"mem://dir");
    EXPECT_TRUE(*names.GetAt(0) == u"f");
    table.ListDirectories(names, u"mem://dir");
    EXPECT_TRUE(*names.GetAt(0) == u"d");
    EXPECT_EQ(table.RemoveFile(u"mem://r"), 0);
    EXPECT_EQ(table.CreateDirectory(u"mem://m", 0), 0);
    EXPECT_EQ(table.RemoveDirectory(u"mem://rd"), 0);
    EXPECT_EQ(table.RenameFile(u"mem://old", u"mem://new"), 0);
    SString full;
    EXPECT_EQ(table.GetFullPath(full, u"mem://g"), 0);
    EXPECT_TRUE(full == u"full");
    EXPECT_EQ(pOpener->m_calls,
              (std::vector<std::string>{"open:a", "query:q", "exists:e", "files:dir", "dirs:dir",
                                        "remove:r", "mkdir:m", "rmdir:rd", "rename:old", "to:new",
                                        "full:g"}));

    // A prefixed opener that fails does not end the search: the whole path
    // goes to the file system.
    pOpener->m_bExists = false;
    // Emptied so that the count below covers only the three failing calls.
    pOpener->m_calls.clear();
    EXPECT_EQ(table.NewOpen(u"mem://a", 0x02), nullptr);
    EXPECT_FALSE(table.IsExistingFile(u"mem://a"));
    EXPECT_EQ(table.QueryFileState(u"mem://a", st), 1);
    EXPECT_EQ(pOpener->m_calls.size(), 3u);
    // Rename across entries goes to the file system.
    EXPECT_EQ(table.RenameFile(u"mem://a", u"none:b"), 1);
    // Still three: a rename whose two paths belong to different entries does not ask the opener at
    // all.
    EXPECT_EQ(pOpener->m_calls.size(), 3u);
    // An entry without opener and unmatched paths: the plain file system.
    WriteText(dir / "p.txt", "p");
    pFile = table.NewOpen(Wide(dir / "p.txt").GetData(), 0x02);
    ASSERT_NE(pFile, nullptr);
    delete pFile;
    // The path keeps its "none:" in the result, because the fallback gets the whole path and not
    // the part after the prefix.
    EXPECT_EQ(table.GetFullPath(full, u"none:zz"), 0);
    EXPECT_TRUE(full == u"none:zz");
    // Removal compares case, unlike the lookup above, and returns 1 when nothing was removed.
    EXPECT_EQ(table.RemoveURLOpener(u"MEM://"), 1);  // exact prefixes only
    EXPECT_EQ(table.RemoveURLOpener(u"mem://"), 0);
    EXPECT_EQ(table.GetEntryCount(), 1u);
}

TEST(SFileOpenerTest, TableDeletesItsOpeners) {
    // Declared outside the inner block because the opener's destructor writes to it while the
    // table is being destroyed.
    int destroyed = 0;
    {
        SVirtualURLOpener table;
        auto* pOpener = new RecordingOpener;
        pOpener->m_pDestroyed = &destroyed;
        table.AddURLOpener(u"x:", 0, pOpener);
    }
    EXPECT_EQ(destroyed, 1);
}

TEST(SFileOpenerTest, OffsetOpenerJoinsPaths) {
    auto* pInner = new RecordingOpener;
    // The last argument hands pInner over, so the test does not delete it.
    SOffsetFileOpener opener(u"C:\\game", u'/', pInner, true);
    // The leading backslash is dropped and one '/' joins the parts, while the backslash inside the
    // path stays.
    EXPECT_EQ(Narrow(opener.MakeInnerPath(u"\\data\\a.bin")), "C:\\game/data\\a.bin");
    EXPECT_EQ(Narrow(opener.MakeInnerPath(u"//x")), "C:\\game/x");
    // An empty path gives the base directory itself, with no separator at its end.
    EXPECT_EQ(Narrow(opener.MakeInnerPath(u"")), "C:\\game");
    opener.IsExistingFile(u"/a");
    SString full;
    opener.GetFullPath(full, u"b");
    EXPECT_EQ(pInner->m_calls, (std::vector<std::string>{"exists:C:\\game/a", "full:C:\\game/b"}));
    // The inner opener lives on the stack here, so ownership must not be passed on.
    SOffsetFileOpener nested(u"sub", u'/', &opener, false);
    // The base of a nested opener includes the base of the opener inside it, and the inner one
    // keeps its own.
    EXPECT_EQ(Narrow(nested.GetBaseDirectory()), "C:\\game/sub");
    EXPECT_EQ(Narrow(opener.GetBaseDirectory()), "C:\\game");

    // Without an inner opener every operation fails.
    SOffsetFileOpener empty(u"base", u'/', nullptr, false);
    FILE_STATE st{};
    SStringArray names;
    // This entry shows that a listing without an inner opener leaves the array alone instead of
    // clearing it.
    names.Add(new SString(u"kept"));
    EXPECT_EQ(empty.NewOpen(u"a", 0x02), nullptr);
    EXPECT_FALSE(empty.IsExistingFile(u"a"));
    EXPECT_EQ(empty.QueryFileState(u"a", st), 1);
    empty.ListFiles(names, u"");
    EXPECT_EQ(names.GetLength(), 1u);
    EXPECT_EQ(empty.RemoveFile(u"a"), 1);
    EXPECT_EQ(empty.CreateDirectory(u"a", 0), 1);
    EXPECT_EQ(empty.RemoveDirectory(u"a"), 1);
    EXPECT_EQ(empty.RenameFile(u"a", u"b"), 1);
    EXPECT_EQ(empty.GetFullPath(full, u"a"), 1);
}

TEST(SFileOpenerTest, DirectoryOpener) {
    qgx_test::TempDirectory dir;
    fs::create_directory(dir.Path() / "sub");
    WriteText(dir / "sub/in.txt", "inside");
    SOffsetFileOpener* pOpener = vslCreateDirectoryOpener(Wide(dir.Path().string()).GetData());
    ASSERT_NE(pOpener, nullptr);
    // The leading backslash and the backslash inside the path lead to the same file that the next
    // open names with a slash.
    EXPECT_TRUE(pOpener->IsExistingFile(u"\\sub\\in.txt"));
    SFileInterface* pFile = pOpener->NewOpen(u"sub/in.txt", 0x12);
    ASSERT_NE(pFile, nullptr);
    char buf[8] = {};
    // Eight bytes are asked for and the six of "inside" arrive.
    EXPECT_EQ(pFile->Read(buf, 8), 6u);
    delete pFile;
    EXPECT_STREQ(pOpener->GetInnerOpener()->GetClassName(), "SSystem::SStandardFileOpener");
    delete pOpener;

    // Under a registered prefix the opener is rooted in that prefix's opener.
    auto* pMem = new RecordingOpener;
    // Declared before pUrl is made and still alive when it is deleted, because pUrl points at the
    // opener held by the table.
    ScopedPrefix prefix(u"mem://", 0, pMem);
    SOffsetFileOpener* pUrl = vslCreateDirectoryOpener(u"mem://root/dir");
    ASSERT_NE(pUrl, nullptr);
    EXPECT_EQ(pUrl->GetInnerOpener(), pMem);
    EXPECT_EQ(Narrow(pUrl->GetBaseDirectory()), "root/dir");
    pUrl->IsExistingFile(u"x");
    EXPECT_EQ(pMem->m_calls.back(), "exists:root/dir/x");
    delete pUrl;  // does not own the prefix's opener
    // Reading the log after the delete needs the opener to be alive. The single entry also shows
    // that creating the directory opener asked it nothing.
    EXPECT_EQ(pMem->m_calls.size(), 1u);
}

TEST(SFileOpenerTest, MemoryReferenceFile) {
    uint8_t bytes[10];
    for (int i = 0; i < 10; ++i) {
        // Each byte equals its offset, so a value read back tells where it came from.
        bytes[i] = static_cast<uint8_t>(i);
    }
    SMemoryReferenceFile f;
    f.AttachMemory(bytes, 10);
    EXPECT_TRUE(f.IsSeekable());
    EXPECT_EQ(f.GetLength(), 10u);
    EXPECT_EQ(f.Seek(4, SFILE_SEEK_BEGIN), 4u);
    uint8_t buf[16] = {};
    // Sixteen bytes are asked for at position 4 of 10, so 6 arrive, and the next read at the end
    // gives 0.
    EXPECT_EQ(f.Read(buf, 16), 6u);
    EXPECT_EQ(buf[0], 4);
    EXPECT_EQ(buf[5], 9);
    EXPECT_EQ(f.Read(buf, 16), 0u);
    // Seeks are clamped to the block: -3 becomes 0 and 10 + 5 becomes 10, while 10 - 2 gives 8 as
    // usual.
    EXPECT_EQ(f.Seek(-3, SFILE_SEEK_BEGIN), 0u);
    EXPECT_EQ(f.Seek(5, SFILE_SEEK_END), 10u);
    EXPECT_EQ(f.Seek(-2, SFILE_SEEK_CURRENT), 8u);
    // 8 + INT64_MAX does not fit in 64 signed bits; the result must still be the end of the block,
    // not a wrapped value.
    EXPECT_EQ(f.Seek(INT64_MAX, SFILE_SEEK_CURRENT), 10u);
    // Writes stay inside the block.
    f.Seek(8, SFILE_SEEK_BEGIN);
    // From position 8 only two of the four bytes fit; the block does not grow.
    EXPECT_EQ(f.Write("ABCD", 4), 2u);
    EXPECT_EQ(bytes[8], 'A');
    EXPECT_EQ(bytes[9], 'B');
    EXPECT_EQ(f.GetLength(), 10u);
    // A duplicate sees the same memory at the same place.
    f.Seek(2, SFILE_SEEK_BEGIN);
    SFileInterface* pCopy = f.Duplicate();
    ASSERT_NE(pCopy, nullptr);
    EXPECT_EQ(pCopy->GetPosition(), 2u);
    EXPECT_EQ(pCopy->GetLength(), 10u);
    delete pCopy;
    f.Seek(4, SFILE_SEEK_BEGIN);
    // The length becomes the current position, 4.
    EXPECT_EQ(f.SetEndOfFile(), 0);
    EXPECT_EQ(f.GetLength(), 4u);
    // Attaching keeps the position, which may now lie beyond the end.
    f.AttachMemory(bytes, 2);
    EXPECT_EQ(f.GetPosition(), 4u);
    EXPECT_EQ(f.Read(buf, 1), 0u);
    // The position 4 lies beyond the length 2, and the end can't be moved outward.
    EXPECT_EQ(f.SetEndOfFile(), 1);
    // Path operations are the interface's defaults.
    EXPECT_FALSE(f.IsExistingFile(u"x"));
}

// An environment that answers every open with one memory file and keeps a
// save directory and one mount.
class TestEnvironment : public SEnvironmentInterface {
public:
    RecordingOpener m_save;
    RecordingOpener m_mount;
    int m_nOpens = 0;
    // Counts the call and returns null, so a file that does exist on disk still fails to open
    // through this environment.
    SFileInterface* OpenFile(const char16_t*, uint32_t) override {
        ++m_nOpens;
        return nullptr;
    }
    // Hands out the address of a member, so callers must not delete it.
    SFileOpener* GetSaveDirectory() override { return &m_save; }
    uint32_t GetArchiveCount() override { return 1; }
    SFileOpener* GetArchive(uint32_t i) override { return i == 0 ? &m_mount : nullptr; }
};

// Installs a default environment and puts the former one back. Declare it after the environment it
// points to, so that it is destroyed first.
class ScopedEnvironment {
public:
    explicit ScopedEnvironment(SEnvironmentInterface* p)
        : m_pOld(SEnvironmentInterface::m_pDefault) {
        SEnvironmentInterface::m_pDefault = p;
    }
    ~ScopedEnvironment() { SEnvironmentInterface::m_pDefault = m_pOld; }

private:
    SEnvironmentInterface* m_pOld;
};

TEST(SFileOpenerTest, PathFunctionsWithoutEnvironment) {
    qgx_test::TempDirectory dir;
    WriteText(dir / "f.txt", "x");
    SString path = Wide(dir / "f.txt");
    SFileInterface* pFile = vslOpenFile(path.GetData(), 0x12);
    ASSERT_NE(pFile, nullptr);
    delete pFile;
    SString full;
    EXPECT_EQ(vslGetFullPath(full, u"a/b"), 0);
    EXPECT_TRUE(full == u"a/b");
    // Null means that no opener claims the path, which leaves it to the plain file system.
    EXPECT_EQ(vslFindFileOpener(path.GetData(), 0), nullptr);
    vslRemoveFile(path.GetData());
    EXPECT_FALSE(fs::exists(dir / "f.txt"));
    EXPECT_EQ(vslOpenFile(path.GetData(), 0x12), nullptr);
}

TEST(SFileOpenerTest, PathFunctionsWithEnvironment) {
    qgx_test::TempDirectory dir;
    WriteText(dir / "f.txt", "x");
    SString path = Wide(dir / "f.txt");
    TestEnvironment env;
    ScopedEnvironment scope(&env);
    // The environment's answer is final, null included.
    EXPECT_EQ(vslOpenFile(path.GetData(), 0x12), nullptr);
    EXPECT_EQ(env.m_nOpens, 1);
    // The save directory holds the path: it answers.
    EXPECT_EQ(vslFindFileOpener(u"s", 1), &env.m_save);
    SString full;
    EXPECT_EQ(vslGetFullPath(full, u"s"), 0);
    EXPECT_TRUE(full == u"full");
    vslRemoveFile(u"s");
    EXPECT_EQ(env.m_save.m_calls.back(), "remove:s");
    // Not in the save directory: the mounts, unless only it was asked for.
    env.m_save.m_bExists = false;
    EXPECT_EQ(vslFindFileOpener(u"m", 1), nullptr);
    // 0x101 has the low byte 0x01, so only the save directory is asked; 0x100 has the low byte 0,
    // so the mounts count too.
    EXPECT_EQ(vslFindFileOpener(u"m", 0x101), nullptr);
    EXPECT_EQ(vslFindFileOpener(u"m", 0x100), &env.m_mount);  // only the low byte counts
    EXPECT_EQ(vslFindFileOpener(u"m", 0), &env.m_mount);
    EXPECT_EQ(vslGetFullPath(full, u"m"), 0);
    EXPECT_EQ(env.m_mount.m_calls.back(), "full:m");
    env.m_mount.m_bExists = false;
    // When neither the save directory nor the mount has the path, it is returned as given and
    // still counts as success.
    EXPECT_EQ(vslGetFullPath(full, u"nowhere"), 0);
    EXPECT_TRUE(full == u"nowhere");
    // Removal falls back to the file system.
    vslRemoveFile(path.GetData());
    EXPECT_FALSE(fs::exists(dir / "f.txt"));
    // Prefixed paths are not the environment's.
    env.m_save.m_bExists = true;
    // The save directory now claims every path, so the null result below can only come from the
    // prefix being checked first.
    ScopedPrefix prefix(u"net:", 0x01, nullptr);
    EXPECT_EQ(vslFindFileOpener(u"net:x", 0), nullptr);
    EXPECT_EQ(vslGetFullPath(full, u"net:x"), 0);
    EXPECT_TRUE(full == u"net:x");
}

}  // namespace s_file_opener_test
