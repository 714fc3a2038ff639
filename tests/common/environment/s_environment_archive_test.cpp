// Archives mounted into an environment's file namespace: order and
// priority, folded names, listings, the entry password from "key", archives
// kept in fragment files, and what goes to the debug output.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "common/environment/mgl_archive_file.h"
#include "common/environment/s_environment.h"
#include "common/system/s_file.h"
#include "platform/core/debug_output.h"
#include "support/captured_debug_output.h"
#include "support/temp_directory.h"

namespace {

using Orvix::MGLArchiveFile;
using SSystem::SEnvironment;
using SSystem::SString;

// A node of the tree to be packed: the first constructor makes a file, the second a folder. The
// kind is read from children alone, so a folder built with an empty list would be written as an
// empty file.
struct Item {
    Item(std::string n, std::string d, uint32_t e = MGLArchiveFile::encodeRaw)
        : name(std::move(n)), data(std::move(d)), encoding(e) {}
    Item(std::string n, std::vector<Item> c) : name(std::move(n)), children(std::move(c)) {}
    std::string name;
    std::string data;
    uint32_t encoding = MGLArchiveFile::encodeRaw;
    std::vector<Item> children;  // a folder when not empty
};

// Adds one entry per item, in order, to the listing that the archive needs before any contents are
// written. A folder gets the directory attribute and encoding 0. A file with a nonzero encoding
// announces 8 extra bytes, a raw one none.
void ListingOf(const std::vector<Item>& items, MGLArchiveFile::Directory& directory) {
    for (const Item& item : items) {
        MGLArchiveFile::FILE_INFO info{};
        const bool bFolder = !item.children.empty();
        info.SetAttributes(bFolder ? uint32_t(MGLArchiveFile::attrDirectory) : 0u);
        info.SetEncoding(bFolder ? 0u : item.encoding);
        info.SetExtraLength(!bFolder && item.encoding != 0 ? 8 : 0);
        directory.AddEntry(item.name.c_str(), info, nullptr);
    }
}

// Writes one level depth first. The names must be those ListingOf entered for the same level,
// since every descend looks for an entry of the current listing.
void WriteLevel(MGLArchiveFile& archive, const std::vector<Item>& items, const char16_t* pwszKey) {
    for (const Item& item : items) {
        SString name(item.name.c_str());
        if (!item.children.empty()) {
            MGLArchiveFile::Directory listing;
            ListingOf(item.children, listing);
            ASSERT_EQ(archive.DescendDirectory(name, &listing), 0);
            // The recursion has to sit between descend and ascend, so that the children land in
            // this folder and the next sibling is written at the parent's level again.
            WriteLevel(archive, item.children, pwszKey);
            ASSERT_EQ(archive.AscendDirectory(), 0);
            continue;
        }
        ASSERT_EQ(archive.DescendFile(name, pwszKey, 1), 0);
        ASSERT_EQ(archive.Write(item.data.data(), uint32_t(item.data.size())), item.data.size());
        ASSERT_EQ(archive.AscendFile(), 0);
    }
}

// Creates the archive at path from the tree. The root listing is complete before Open receives it.
// Files then go in with pwszKey, which may be null for an archive without encoded entries.
void WriteArchive(const std::string& path, const std::vector<Item>& items,
                  const char16_t* pwszKey = nullptr) {
    SString wide(path.c_str());
    SSystem::SFile* pFile = SSystem::SFile::OpenPlainFile(
        wide, SSystem::SFILE_OPEN_CREATE | SSystem::SFILE_OPEN_READ | SSystem::SFILE_OPEN_WRITE);
    ASSERT_NE(pFile, nullptr);
    MGLArchiveFile::Directory root;
    ListingOf(items, root);
    MGLArchiveFile archive;
    ASSERT_EQ(archive.Open(pFile, true, 0x85, &root), 0);
    WriteLevel(archive, items, pwszKey);
    ASSERT_EQ(archive.Close(), 0);
}

// Drains the file in blocks of up to 256 bytes until Read returns 0, then deletes it. A null
// pointer gives "<null>", so a file that could not be opened differs from an empty one, which
// gives "".
std::string ReadAndClose(SSystem::SFileInterface* pFile) {
    if (pFile == nullptr) {
        return "<null>";
    }
    std::string text;
    char buffer[256];
    for (;;) {
        uint32_t n = pFile->Read(buffer, sizeof(buffer));
        if (n == 0) {
            break;
        }
        text.append(buffer, n);
    }
    delete pFile;
    return text;
}

// The member order matters: env is destroyed before temp and debug, so its mounts are released
// while their folder and the output capture still exist.
class EnvironmentArchives : public testing::Test {
protected:
    void SetUp() override {
        // Both archives hold same.txt and a data folder, spelled "Data" here and "data" in the
        // second, so the tests can tell priority and case folding apart. They must be finished
        // before LoadEnvironment opens them.
        WriteArchive(temp / "one.orvix",
                     {{"same.txt", "one"}, {"Data", {{"Sub.TXT", "sub one"}, {"a.png", "a1"}}}});
        // Covers two encodings under one password, with the images left raw.
        WriteArchive(temp / "two.orvix",
                     {{"same.txt", "two", MGLArchiveFile::encodeCrypt32},
                      {"only.txt", "only two", MGLArchiveFile::encodeOrvixCrypt32},
                      {"data", {{"a.png", "a2"}, {"b.png", "b2"}}}},
                     u"TopSecretKey");
        env.SetMacro(u"CURRENT", SString(temp.Path().string().c_str()));
        xml = "<script><save_dir path='" + (temp / "save") + "'/>" + "<archive id='one' path='" +
              (temp / "one.orvix") + "'/>" + "<archive id='two' path='" + (temp / "two.orvix") +
              "' key='TopSecretKey'/>" + "<archive id='gone' path='" + (temp / "missing.orvix") +
              "' key='TopSecretKey'/></script>";
        // The file object refers to the bytes of xml, which therefore must not change while it is
        // being loaded.
        SSystem::SMemoryReferenceFile file(xml.data(), uint32_t(xml.size()));
        env.LoadEnvironment(&file, nullptr);
    }
    std::string Read(const char16_t* path) {
        return ReadAndClose(env.OpenFile(path, SSystem::SFILE_OPEN_READ));
    }

    QgxTest::CapturedDebugOutput debug;  // from before the archives are opened
    qgx_test::TempDirectory temp;
    SEnvironment env;
    std::string xml;
};

TEST_F(EnvironmentArchives, MountedInOrderWithTheKeyAsPassword) {
    ASSERT_EQ(env.GetArchiveCount(), 2u);  // the missing one is not mounted
    EXPECT_EQ(env.FindArchive(u"gone"), -1);
    EXPECT_NE(vslDynamicCast<MGLArchiveFile>(env.GetArchive(0)), nullptr);
    // Both archives have this name, and the one listed first in the XML answers.
    EXPECT_EQ(Read(u"same.txt"), "one");
    EXPECT_EQ(Read(u"only.txt"), "only two");  // deciphered with the key
    env.EnableArchive(u"one", false);
    EXPECT_EQ(Read(u"same.txt"), "two");
    EXPECT_EQ(Read(u"data\\sub.txt"), "<null>");        // only in the disabled one...
    EXPECT_TRUE(env.IsExistingFile(u"data\\sub.txt"));  // ...which still answers here
    // Enabled again first, so that the next read shows the effect of removal and not of the
    // earlier disabling.
    env.EnableArchive(u"one", true);
    EXPECT_EQ(env.RemoveArchive(u"one"), 0);
    EXPECT_EQ(Read(u"same.txt"), "two");
}

TEST_F(EnvironmentArchives, NamesFoldCase) {
    // The entry is stored as Data/Sub.TXT; neither its spelling nor the kind of separator has to
    // match. The size checked below is the 7 characters of "sub one".
    EXPECT_EQ(Read(u"DATA\\SUB.txt"), "sub one");
    EXPECT_EQ(Read(u"data/sub.TXT"), "sub one");
    SSystem::FILE_STATE state{};
    ASSERT_EQ(env.QueryFileState(u"Data\\Sub.txt", state), 0);
    EXPECT_EQ(state.m_nSize, 7u);
}

TEST_F(EnvironmentArchives, ListingsJoinTheArchives) {
    SSystem::SStringArray names;
    // Matches are appended mount by mount and not merged, so a.png appears twice. The folder part
    // is spelled as in the pattern, not as the first archive stores it.
    env.ListFiles(names, u"data\\*.png");
    std::string listed;
    for (SString* p : names) {
        // Declared outside the append expression, so the buffer passed to ToAnsi is still alive
        // when the returned text is copied.
        SSystem::SArray<uint8_t> bytes;
        listed += reinterpret_cast<const char*>(p->ToAnsi(bytes));
        listed += ";";
    }
    EXPECT_EQ(listed, "data\\a.png;data\\a.png;data\\b.png;");
}

TEST_F(EnvironmentArchives, TheKeyIsNeverLoggedAndFailuresAre) {
    EXPECT_NE(debug.Text().find("open archive " + (temp / "one.orvix") + " : "), std::string::npos)
        << debug.Text();
    EXPECT_NE(debug.Text().find("failed to open archive " + (temp / "missing.orvix") + "\n"),
              std::string::npos)
        << debug.Text();
    // SetUp gives this key both to an archive that opens and to one that fails, so the success and
    // the failure message are both covered.
    EXPECT_EQ(debug.Text().find("TopSecretKey"), std::string::npos) << debug.Text();
}

TEST_F(EnvironmentArchives, AWrongKeyMountsButCannotRead) {
    SEnvironment other;
    // Opening succeeds because the password is not checked at that point; it shows only when an
    // encoded entry such as same.txt is opened, which then gives null.
    Orvix::MGLArchiveFile* pArchive =
        other.OpenArchive(SString((temp / "two.orvix").c_str()), u"wrong", false, -1);
    ASSERT_NE(pArchive, nullptr);
    other.AddArchive(pArchive, u"two");
    EXPECT_EQ(ReadAndClose(other.OpenFile(u"same.txt", SSystem::SFILE_OPEN_READ)), "<null>");
    EXPECT_EQ(other.OpenArchive(SString((temp / "same-not-archive").c_str()), u"", false, -1),
              nullptr);
    // The temporary stream closes at the end of the statement, so the text is on disk before
    // OpenArchive reads it. Being longer than sixty-four bytes, it has to be refused for its
    // contents, not for its length.
    std::ofstream(temp.Path() / "junk.orvix") << "not an archive at all, but long enough to "
                                                 "hold a header of sixty-four bytes ..........";
    EXPECT_EQ(other.OpenArchive(SString((temp / "junk.orvix").c_str()), u"", false, -1), nullptr);
}

TEST_F(EnvironmentArchives, AnArchiveMayLieInAnEarlierMount) {
    std::filesystem::create_directories(temp.Path() / "mounted");
    std::filesystem::rename(temp.Path() / "one.orvix", temp.Path() / "mounted/inner.orvix");
    SEnvironment outer;
    outer.AddArchive(outer.CreateDirectoryOpener(SString((temp / "mounted").c_str()), false, -1),
                     u"dir");
    // The relative name inner.orvix is found through the default environment, so outer must be the
    // default while it opens an archive lying in its own "dir" mount.
    SSystem::SEnvironmentInterface::m_pDefault = &outer;
    Orvix::MGLArchiveFile* pArchive = outer.OpenArchive(u"inner.orvix", u"", false, -1);
    // Cleared before the assertion, so that an early return does not leave the global pointing at
    // a local object.
    SSystem::SEnvironmentInterface::m_pDefault = nullptr;
    ASSERT_NE(pArchive, nullptr);
    outer.AddArchive(pArchive, u"inner");
    EXPECT_EQ(ReadAndClose(outer.OpenFile(u"data\\sub.txt", SSystem::SFILE_OPEN_READ)), "sub one");
}

TEST_F(EnvironmentArchives, FragmentArchivesShareTheirFolderOpener) {
    // The archive cut into two fragments, listed by two fragment lists.
    std::ifstream in(temp.Path() / "one.orvix", std::ios::binary);
    // The extra parentheses keep this from being parsed as a function declaration.
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // With an odd size the second fragment takes the spare byte: 101 bytes would split into 50 and
    // 51. The sizes in the list must add up to the whole archive.
    const size_t half = bytes.size() / 2;
    std::filesystem::create_directories(temp.Path() / "frag");
    std::ofstream(temp.Path() / "frag/p0.bin", std::ios::binary) << bytes.substr(0, half);
    std::ofstream(temp.Path() / "frag/p1.bin", std::ios::binary) << bytes.substr(half);
    // The fragments are named without a folder, so they are looked up beside the list, which is
    // why both lists work from frag/.
    const std::string list = "<fragments><fragment file='p0.bin' size='" + std::to_string(half) +
                             "'/><fragment file='p1.bin' size='" +
                             std::to_string(bytes.size() - half) + "'/></fragments>";
    std::ofstream(temp.Path() / "frag/a.xml") << list;
    std::ofstream(temp.Path() / "frag/b.xml") << list;
    SEnvironment fragments;
    const std::string xml2 = "<script><save_dir path='" + (temp / "save") +
                             "'/><archive id='a' fragment='true' fragment_cache='1' path='" +
                             (temp / "frag/a.xml") + "'/><archive id='b' fragment='true' path='" +
                             (temp / "frag/b.xml") + "'/></script>";
    SSystem::SMemoryReferenceFile file(const_cast<char*>(xml2.data()), uint32_t(xml2.size()));
    fragments.LoadEnvironment(&file, nullptr);
    ASSERT_EQ(fragments.GetArchiveCount(), 2u);
    EXPECT_EQ(ReadAndClose(fragments.OpenFile(u"data\\sub.txt", SSystem::SFILE_OPEN_READ)),
              "sub one");
    // Pointers are compared: asking again for the same folder must give the same opener and not a
    // new one.
    EXPECT_EQ(fragments.GetFragmentDirectoryOpener(SString((temp / "frag/").c_str())),
              fragments.GetFragmentDirectoryOpener(SString((temp / "frag/").c_str())));
}

}  // namespace
