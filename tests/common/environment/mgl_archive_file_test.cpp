// The environment's archive file: archives it writes read by the base
// library's archive and the other way round (every encoding), navigation,
// opener operations, listings read from hand-made bytes, and the checks.
#include "common/environment/mgl_archive_file.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "common/base/archive/archive_test_support.h"
#include "common/base/archive/orvix_archive.h"
#include "common/base/codec/codec_test_support.h"
#include "common/base/vsl_file_interface.h"
#include "common/system/s_byte_buffer.h"
#include "platform/io/child_process.h"
#include "support/temp_directory.h"

using Orvix::MGLArchiveFile;
using namespace archive_test;

namespace {

using Directory = MGLArchiveFile::Directory;
using FileInfo = MGLArchiveFile::FILE_INFO;

// Checks the archive class against the base library's archive in both directions and against
// archives put together byte by byte. A tree of nodes is turned into listings, written to a memory
// file, rewound and opened again. Reading takes one of two ways: the navigation, where descend and
// ascend calls come in pairs around one current directory and one open entry, or NewOpen, which
// returns a separate file that the caller deletes. The archive's open, descend and ascend calls
// return 0 on success and 1 on the failures tested here, while NewOpen returns null. These tests
// pass 0x85 with a root listing to write and 0x02 to read.
constexpr uint32_t kOurs[] = {MGLArchiveFile::encodeRaw, MGLArchiveFile::encodeCrypt32,
                              MGLArchiveFile::encodeOrvix, MGLArchiveFile::encodeOrvixCrypt32};

// The tests call this again with the same length and seed to get the expected content, so it must
// give equal bytes each time. Different seeds let a mix-up of two entries show.
std::string Data(size_t n, uint32_t nSeed) {
    codec_test::Bytes b = codec_test::RepetitiveBytes(n, nSeed);
    return std::string(b.begin(), b.end());
}

// The date is fixed and consistent: 5 June 2024 is a Wednesday, day 3 when Sunday is 0.
// QueryFileStateReportsSizeAndTime expects these very values, so both must change together. Size
// and offset stay 0 for the writer to fill in.
FileInfo MakeInfo(uint32_t nAttributes, uint32_t nEncoding, uint32_t nExtraLength = 0) {
    FileInfo info{};
    info.SetAttributes(nAttributes);
    info.SetEncoding(nEncoding);
    SSystem::DATE_TIME dt{};
    dt.m_nYear = 2024;
    dt.m_nMonth = 6;
    dt.m_nDay = 5;
    dt.m_nDayOfWeek = 3;
    dt.m_nHour = 10;
    dt.m_nMinute = 11;
    dt.m_nSecond = 12;
    info.SetDateTime(dt);
    info.SetExtraLength(nExtraLength);
    return info;
}

void ListingOf(const std::vector<Node>& nodes, Directory& directory) {
    for (const Node& n : nodes) {
        // A directory is listed with encoding 0, whatever its node says, and so takes the same
        // path as an entry without a check.
        uint32_t nEncoding = n.m_bDirectory ? 0 : n.m_nEncoding;
        // Entries with a check get 8 extra bytes reserved in the listing. The writer needs that
        // room: with an extra length of 0 it refuses an enciphered entry.
        uint32_t nExtra = OrvixEntryCoder::HasCrcExtraInfo(nEncoding) ? 8 : 0;
        FileInfo info = MakeInfo(n.m_bDirectory ? uint32_t(MGLArchiveFile::attrDirectory) : 0u,
                                 nEncoding, nExtra);
        directory.AddEntry(n.m_strName.c_str(), info, nullptr);
    }
}

// Writes one directory level and calls itself for the folders. Each name must already be in the
// listing of the current directory, which is why a folder's listing is built before descending
// into it.
void WriteLevel(MGLArchiveFile& archive, const std::vector<Node>& nodes, const char16_t* pwszKey) {
    for (const Node& n : nodes) {
        SSystem::SString name(n.m_strName.c_str());
        if (n.m_bDirectory) {
            // Stays alive until after the matching AscendDirectory, while the archive writes the
            // folder's children.
            Directory listing;
            ListingOf(n.m_children, listing);
            ASSERT_EQ(archive.DescendDirectory(name.GetText(), &listing), 0) << n.m_strName;
            WriteLevel(archive, n.m_children, pwszKey);
            ASSERT_EQ(archive.AscendDirectory(), 0) << n.m_strName;
            continue;
        }
        ASSERT_EQ(archive.DescendFile(name.GetText(), pwszKey, 1), 0) << n.m_strName;
        // Writes in pieces of 3000 bytes, so that an entry spans several calls: 40000 bytes take
        // 13 full pieces and one of 1000. An empty file skips the loop and is descended into and
        // ascended from without a Write.
        for (size_t i = 0; i < n.m_strData.size(); i += 3000) {
            uint32_t nCount = uint32_t(std::min<size_t>(3000, n.m_strData.size() - i));
            ASSERT_EQ(archive.Write(n.m_strData.data() + i, nCount), nCount);
        }
        ASSERT_EQ(archive.AscendFile(), 0) << n.m_strName;
    }
}

// Writes the tree with MGLArchiveFile into the memory file.
void WriteOurs(EMemoryFile& memory, const std::vector<Node>& nodes,
               const char16_t* pwszKey = nullptr) {
    memory.Create(0);
    SVSLFileInterface file(&memory, false);
    Directory root;
    ListingOf(nodes, root);
    MGLArchiveFile archive;
    ASSERT_EQ(archive.Open(&file, false, 0x85, &root), 0);
    WriteLevel(archive, nodes, pwszKey);
    ASSERT_EQ(archive.Close(), 0);
    // Rewound so that the next reader starts at the archive's header.
    memory.Seek(0, VSL_FILE_BEGIN);
}

// Writes the tree with the base library's archive, under a password.
void WriteBase(EMemoryFile& memory, const std::vector<Node>& nodes, const char* pszKey) {
    memory.Create(0);
    Entries listing;
    // Qualified because the function of the same name above fills the other library's kind of
    // listing.
    archive_test::ListingOf(nodes, listing);
    OrvixArchive archive;
    ASSERT_EQ(archive.Open(&memory, &listing), 0);
    for (const Node& n : nodes) {
        if (n.m_bDirectory) {
            Entries sub;
            archive_test::ListingOf(n.m_children, sub);
            ASSERT_EQ(archive.DescendDirectory(n.m_strName.c_str(), &sub), 0);
            // Handles one level of folders only: each child is opened as a file, so a tree for
            // this function must not nest folders.
            for (const Node& c : n.m_children) {
                ASSERT_EQ(archive.OpenFile(c.m_strName.c_str(), pszKey, 1), 0);
                ASSERT_EQ(archive.Write(c.m_strData.data(), uint32_t(c.m_strData.size())),
                          c.m_strData.size());
                ASSERT_EQ(archive.CloseFile(), 0);
            }
            ASSERT_EQ(archive.AscendDirectory(), 0);
            continue;
        }
        ASSERT_EQ(archive.OpenFile(n.m_strName.c_str(), pszKey, 1), 0);
        ASSERT_EQ(archive.Write(n.m_strData.data(), uint32_t(n.m_strData.size())),
                  n.m_strData.size());
        ASSERT_EQ(archive.CloseFile(), 0);
    }
    ASSERT_EQ(archive.Close(), 0);
    memory.Seek(0, VSL_FILE_BEGIN);
}

// Reads from the current position, not from the start, until a read returns 0. After a seek to
// 4000 in a 5000 byte entry it returns the last 1000 bytes.
std::string ReadAll(SSystem::SFileInterface* pFile) {
    std::string s;
    char block[4096];
    for (;;) {
        uint32_t n = pFile->Read(block, sizeof(block));
        if (n == 0) {
            break;
        }
        s.append(block, n);
    }
    return s;
}

// A tree with one file of each encoding at the root and in a folder.
std::vector<Node> TreeOf(uint32_t nEncoding) {
    // The sizes are chosen to differ in kind: 40000 bytes need many reads and writes, 777 fit in
    // one, and zero.dat has none. The mixed case of the names lets the lookups prove that case
    // does not matter.
    return {File("alpha.bin", Data(40000, 1), nEncoding),
            Folder("Data", {File("Inner.txt", Data(777, 2), nEncoding),
                            File("zero.dat", std::string(), nEncoding)}),
            File("beta.txt", "short", nEncoding)};
}

class ArchiveEncodings : public ::testing::TestWithParam<uint32_t> {};

TEST_P(ArchiveEncodings, WrittenHereReadByTheBaseLibrary) {
    const uint32_t nEncoding = GetParam();
    EMemoryFile memory;
    WriteOurs(memory, TreeOf(nEncoding), u"s3cret");
    // The header names this writer's description.
    ASSERT_GE(memory.GetLength(), 64u);
    // Compares 19 bytes: the 18 characters of the text and the zero after them.
    EXPECT_EQ(std::memcmp(memory.GetBuffer() + 16, "Orvix archive file\0", 19), 0);

    OrvixArchive base;
    ASSERT_EQ(base.Open(&memory, nullptr), 0);
    // Both passes use the same open archive, so the second also shows that closing the entries and
    // ascending left it fit to be read again.
    for (int bStreaming = 0; bStreaming <= 1; ++bStreaming) {
        for (const Node& n : TreeOf(nEncoding)) {
            if (n.m_bDirectory) {
                ASSERT_EQ(base.DescendDirectory(n.m_strName.c_str(), nullptr), 0);
                for (const Node& c : n.m_children) {
                    ASSERT_EQ(base.OpenFile(c.m_strName.c_str(), "s3cret", bStreaming), 0);
                    // Eight bytes more than the entry holds, so a read that runs past the entry's
                    // end returns too large a count. The spare bytes are cut off before the
                    // comparison.
                    std::string got(c.m_strData.size() + 8, '\0');
                    EXPECT_EQ(base.Read(got.data(), uint32_t(got.size())), c.m_strData.size());
                    got.resize(c.m_strData.size());
                    EXPECT_EQ(got, c.m_strData);
                    EXPECT_EQ(base.CloseFile(), 0) << c.m_strName;
                }
                ASSERT_EQ(base.AscendDirectory(), 0);
                continue;
            }
            ASSERT_EQ(base.OpenFile(n.m_strName.c_str(), "s3cret", bStreaming), 0) << n.m_strName;
            std::string got(n.m_strData.size() + 8, '\0');
            EXPECT_EQ(base.Read(got.data(), uint32_t(got.size())), n.m_strData.size());
            got.resize(n.m_strData.size());
            EXPECT_EQ(got, n.m_strData);
            EXPECT_EQ(base.CloseFile(), 0) << n.m_strName;
        }
    }
    EXPECT_EQ(base.Close(), 0);
}

TEST_P(ArchiveEncodings, WrittenByTheBaseLibraryReadHere) {
    const uint32_t nEncoding = GetParam();
    EMemoryFile memory;
    WriteBase(memory, TreeOf(nEncoding), "s3cret");
    SVSLFileInterface file(&memory, false);
    MGLArchiveFile archive;
    ASSERT_EQ(archive.Open(&file, false, 0x02, nullptr), 0);
    // NewOpen has no key parameter and uses this password; DescendFile below is given its key
    // directly.
    archive.SetPassword(u"s3cret");
    // Through the opener: every path, either separator, any ASCII case.
    struct Case {
        const char16_t* m_pwszPath;
        std::string m_strData;
    };
    const Case cases[] = {{u"alpha.bin", Data(40000, 1)},
                          {u"data/inner.TXT", Data(777, 2)},
                          {u"DATA\\zero.dat", std::string()},
                          {u"Beta.txt", "short"}};
    for (const Case& c : cases) {
        SSystem::SFileInterface* pFile = archive.NewOpen(c.m_pwszPath, 0x02);
        ASSERT_NE(pFile, nullptr);
        EXPECT_EQ(pFile->GetLength(), c.m_strData.size());
        EXPECT_EQ(ReadAll(pFile), c.m_strData);
        // A file from NewOpen belongs to the caller.
        delete pFile;
    }
    // The lookups left the navigation at the root.
    EXPECT_TRUE(archive.GetCurrentPath().IsEmpty());
    // Through the navigation, loaded and streamed.
    for (int bStream = 0; bStream <= 1; ++bStream) {
        // The first pass loads the entries, the second streams them; the content and the closing
        // result must be the same.
        ASSERT_EQ(archive.DescendDirectory(u"data", nullptr), 0);
        ASSERT_EQ(archive.DescendFile(u"inner.txt", u"s3cret", bStream), 0);
        EXPECT_EQ(archive.GetLength(), 777u);
        EXPECT_EQ(ReadAll(&archive), Data(777, 2));
        EXPECT_EQ(archive.AscendFile(), 0);
        ASSERT_EQ(archive.AscendDirectory(), 0);
        ASSERT_EQ(archive.DescendFile(u"ALPHA.BIN", u"s3cret", bStream), 0);
        EXPECT_EQ(ReadAll(&archive), Data(40000, 1));
        EXPECT_EQ(archive.AscendFile(), 0);
    }
    EXPECT_EQ(archive.Close(), 0);
}

class EncipheredEntries : public ::testing::TestWithParam<uint32_t> {};

// Where a wrong key is noticed depends on how the entry is opened. A loaded entry is decoded and
// checked at once, so opening fails; a streamed one opens, and only the ascend after reading it
// reports the mismatch.
TEST_P(EncipheredEntries, WrittenAndReadHereWithAWrongKeyFailsItsCheck) {
    const uint32_t nEncoding = GetParam();
    EMemoryFile memory;
    WriteOurs(memory, TreeOf(nEncoding), u"right");
    SVSLFileInterface file(&memory, false);
    MGLArchiveFile archive;
    ASSERT_EQ(archive.Open(&file, false, 0x02, nullptr), 0);
    archive.SetPassword(u"wrong");
    EXPECT_EQ(archive.NewOpen(u"alpha.bin", 0x02), nullptr);
    EXPECT_EQ(archive.DescendFile(u"alpha.bin", u"wrong", 0), 1);
    ASSERT_EQ(archive.DescendFile(u"alpha.bin", u"wrong", 1), 0);
    // The bytes are wrong and dropped, but the entry has to be read to its end for its check to be
    // compared.
    ReadAll(&archive);
    EXPECT_EQ(archive.AscendFile(), 1);
    // The new password takes effect on the archive already open, and the failed attempts before it
    // leave nothing behind that would stop this one.
    archive.SetPassword(u"right");
    SSystem::SFileInterface* pFile = archive.NewOpen(u"alpha.bin", 0x02);
    ASSERT_NE(pFile, nullptr);
    EXPECT_EQ(ReadAll(pFile), Data(40000, 1));
    delete pFile;
}

INSTANTIATE_TEST_SUITE_P(MGLArchiveFile, ArchiveEncodings, ::testing::ValuesIn(kOurs));
INSTANTIATE_TEST_SUITE_P(MGLArchiveFile, EncipheredEntries,
                         ::testing::Values(MGLArchiveFile::encodeCrypt32,
                                           MGLArchiveFile::encodeOrvixCrypt32));

TEST(MGLArchiveFile, EncodingsOfTheBaseLibraryOnlyAreRefused) {
    for (uint32_t nEncoding :
         {uint32_t(ORVIX_ENCODING_BIT_SHUFFLE), uint32_t(ORVIX_ENCODING_ORDER_N_SHUFFLE)}) {
        EMemoryFile memory;
        WriteBase(memory, {File("x.bin", "payload", nEncoding)}, "k");
        SVSLFileInterface file(&memory, false);
        MGLArchiveFile archive;
        ASSERT_EQ(archive.Open(&file, false, 0x02, nullptr), 0);
        // The entry is listed like the others; only opening it is refused.
        EXPECT_TRUE(archive.IsExistingFile(u"x.bin"));
        EXPECT_EQ(archive.NewOpen(u"x.bin", 0x02), nullptr);
        EXPECT_EQ(archive.DescendFile(u"x.bin", u"k", 0), 1);
        EXPECT_EQ(archive.GetOpenEntry(), nullptr);
    }
    // Nor are they written.
    EMemoryFile memory;
    memory.Create(0);
    SVSLFileInterface file(&memory, false);
    Directory root;
    // The 8 extra bytes are present, so the refusal comes from the encoding and not from missing
    // room for the check.
    root.AddEntry("x.bin", MakeInfo(0, ORVIX_ENCODING_BIT_SHUFFLE, 8), nullptr);
    MGLArchiveFile archive;
    ASSERT_EQ(archive.Open(&file, false, 0x85, &root), 0);
    EXPECT_EQ(archive.DescendFile(u"x.bin", nullptr, 1), 1);
}

TEST(MGLArchiveFile, EncipheredEntryWithoutItsExtraBytesIsNotWritten) {
    EMemoryFile memory;
    memory.Create(0);
    SVSLFileInterface file(&memory, false);
    Directory root;
    root.AddEntry("x.bin", MakeInfo(0, MGLArchiveFile::encodeCrypt32, 0), nullptr);
    MGLArchiveFile archive;
    ASSERT_EQ(archive.Open(&file, false, 0x85, &root), 0);
    EXPECT_EQ(archive.DescendFile(u"x.bin", u"k", 1), 1);
}

// On an archive that was not opened, lookups and descents fail with their usual values, while
// SetEndOfFile and Close still return 0.
TEST(MGLArchiveFile, RuntimeClassAndEmptyOperations) {
    MGLArchiveFile archive;
    EXPECT_STREQ(archive.GetRuntimeClass()->m_pszClassName, "Orvix::MGLArchiveFile");
    EXPECT_TRUE(archive.IsKindOf(&SSystem::SChunkFile::m_RuntimeClass));
    EXPECT_TRUE(archive.IsKindOf(&SSystem::SFileDomainInterface::m_RuntimeClass));
    EXPECT_STREQ(archive.GetClassName(), "Orvix::MGLArchiveFile");
    EXPECT_EQ(archive.SetEndOfFile(), 0);
    EXPECT_EQ(archive.AscendDirectory(), 1);
    EXPECT_EQ(archive.DescendFile(u"x", nullptr, 0), 1);
    EXPECT_FALSE(archive.IsExistingFile(u"x"));
    EXPECT_EQ(archive.NewOpen(u"x", 0), nullptr);
    EXPECT_EQ(archive.Close(), 0);
    // Creating needs a root listing.
    SSystem::SByteBuffer buffer;
    EXPECT_EQ(archive.Open(&buffer, false, 0x85, nullptr), 1);
    // The refused creation has written nothing, not even a header.
    EXPECT_EQ(buffer.GetLength(), 0u);
}

// A root listing and records written by hand: offsets count from the
// "DirEntry" record's header, which starts the body.
std::string HandArchive(const std::string& body) {
    return ArchiveHeader() + body;
}

// The buffer holds the bytes, positioned at its start.
void Fill(SSystem::SByteBuffer& buffer, const std::string& bytes) {
    // Emptied first, so that a buffer used for a second archive keeps no bytes of the longer first
    // one.
    buffer.SetLength(0);
    buffer.SetLength(uint32_t(bytes.size()));
    buffer.Seek(0, SSystem::SFILE_SEEK_BEGIN);
    buffer.Write(bytes.data(), uint32_t(bytes.size()));
    // The write moved the position to the end; readers start from the current position.
    buffer.Seek(0, SSystem::SFILE_SEEK_BEGIN);
}

void OpenBytes(MGLArchiveFile& archive, SSystem::SByteBuffer& buffer, const std::string& bytes,
               int nExpected = 0) {
    Fill(buffer, bytes);
    // Tests of broken archives pass 1 as the expected result; the default of 0 asserts that the
    // bytes open.
    ASSERT_EQ(archive.Open(&buffer, false, 0x02, nullptr), nExpected);
}

TEST(MGLArchiveFile, NamesFoldOnlyAsciiLetters) {
    std::string body =
        HandBody({{"readme.txt", 0, 3, 0}, {"\xC3\xA9t\xC3\xA9.txt", 0, 1, 1}}, {"abc", "xyz"});
    SSystem::SByteBuffer buffer;
    MGLArchiveFile archive;
    OpenBytes(archive, buffer, HandArchive(body));
    EXPECT_TRUE(archive.IsExistingFile(u"README.TXT"));
    // The accented letters match because they are written alike on both sides; only the
    // extension's ASCII letters differ in case.
    EXPECT_TRUE(archive.IsExistingFile(u"\u00E9t\u00E9.TXT"));
    EXPECT_FALSE(archive.IsExistingFile(u"\u00C9t\u00E9.txt"));  // É is not folded
    SSystem::SFileInterface* pFile = archive.NewOpen(u"ReadMe.Txt", 0);
    ASSERT_NE(pFile, nullptr);
    EXPECT_EQ(ReadAll(pFile), "abc");
    delete pFile;
}

// An entry whose record lies past the end opens nothing, and the archive in
// memory does not grow to where the entry points.
TEST(MGLArchiveFile, RecordPastTheEndOpensNothingAndGrowsNothing) {
    // One offset fits in 32 bits and two do not. The low 32 bits of 1 << 32 and 1 << 40 are zero,
    // so an offset cut to 32 bits would point to the start of the body instead of past the end.
    for (int64_t nOffset : {int64_t(1) << 20, int64_t(1) << 32, int64_t(1) << 40}) {
        std::string body =
            HandBody({{"far.txt", 0, 3, -1, nOffset}, {"near.txt", 0, 3, 0}}, {"abc"});
        EMemoryFile memory;
        Load(memory, HandArchive(body));
        // Taken before the lookup, since growth of the memory file is what the comparison below
        // has to detect.
        const uint64_t nLength = memory.GetLength();
        SVSLFileInterface file(&memory, false);
        MGLArchiveFile archive;
        ASSERT_EQ(archive.Open(&file, false, 0x02, nullptr), 0);
        EXPECT_EQ(archive.NewOpen(u"far.txt", 0), nullptr) << nOffset;
        EXPECT_EQ(memory.GetLength(), nLength);
        // A good entry still opens after the failed one, so the failure did not disturb the
        // archive.
        SSystem::SFileInterface* pFile = archive.NewOpen(u"near.txt", 0);
        ASSERT_NE(pFile, nullptr);
        EXPECT_EQ(ReadAll(pFile), "abc");
        delete pFile;
    }
}

TEST(MGLArchiveFile, PathsNameTheSameCachedDirectory) {
    EMemoryFile memory;
    WriteOurs(memory,
              {Folder("Dir", {Folder("Sub", {File("f.txt", "in sub")}), File("g.txt", "in dir")}),
               File("root.txt", "at root")});
    SVSLFileInterface file(&memory, false);
    MGLArchiveFile archive;
    ASSERT_EQ(archive.Open(&file, false, 0x02, nullptr), 0);
    Directory* pRoot = archive.FindDirectory(u"");
    ASSERT_NE(pRoot, nullptr);
    // A null path and an empty path both name the root.
    EXPECT_EQ(archive.FindDirectory(nullptr), pRoot);
    Directory* pSub = archive.FindDirectory(u"dir/sub/");
    ASSERT_NE(pSub, nullptr);
    // The same pointer comes back for other case, the other separator and no trailing slash, which
    // shows that the directory was found in the cache and not read into a second object.
    EXPECT_EQ(archive.FindDirectory(u"DIR\\SUB"), pSub);
    // A lookup that had to read the directory left the navigation at the root.
    EXPECT_EQ(archive.GetCurrentDirectory(), pRoot);
    EXPECT_TRUE(archive.GetCurrentPath().IsEmpty());
    EXPECT_EQ(archive.FindDirectory(u"dir/missing"), nullptr);

    SSystem::SStringArray names;
    // Each call replaces the array's content, so it can be reused; an unknown directory leaves it
    // empty. Files and directories are listed apart, and only those directly in the named
    // directory.
    archive.ListFiles(names, u"");
    ASSERT_EQ(names.GetLength(), 1u);
    EXPECT_EQ(std::u16string(names[0]->GetText()), u"root.txt");
    archive.ListDirectories(names, u"");
    ASSERT_EQ(names.GetLength(), 1u);
    EXPECT_EQ(std::u16string(names[0]->GetText()), u"Dir");
    archive.ListFiles(names, u"Dir");
    ASSERT_EQ(names.GetLength(), 1u);
    EXPECT_EQ(std::u16string(names[0]->GetText()), u"g.txt");
    archive.ListFiles(names, u"nowhere");
    EXPECT_EQ(names.GetLength(), 0u);

    SSystem::SFileInterface* pFile = archive.NewOpen(u"dir/SUB/f.txt", 0);
    ASSERT_NE(pFile, nullptr);
    EXPECT_EQ(ReadAll(pFile), "in sub");
    delete pFile;
}

// A lookup may have to read directories that the navigation has not visited. The current directory
// and path must come out unchanged, whether the lookup succeeds or fails, or the next descent
// would search in the wrong place.
TEST(MGLArchiveFile, OpenerOperationsKeepTheNavigationWhereItWas) {
    EMemoryFile memory;
    WriteOurs(memory, {Folder("Here", {File("h.txt", "here"), Folder("Deep", {})}),
                       Folder("There", {Folder("Sub", {File("s.txt", "sub")}), File("t.txt", "t")}),
                       File("root.txt", "root")});
    SVSLFileInterface file(&memory, false);
    MGLArchiveFile archive;
    ASSERT_EQ(archive.Open(&file, false, 0x02, nullptr), 0);
    ASSERT_EQ(archive.DescendDirectory(u"Here", nullptr), 0);
    Directory* pHere = archive.GetCurrentDirectory();
    // Each operation reads a directory not read before.
    SSystem::SStringArray names;
    archive.ListFiles(names, u"there");
    ASSERT_EQ(names.GetLength(), 1u);
    EXPECT_EQ(archive.GetCurrentDirectory(), pHere);
    EXPECT_TRUE(archive.IsExistingFile(u"there/sub/s.txt"));
    EXPECT_EQ(archive.GetCurrentDirectory(), pHere);
    archive.ListDirectories(names, u"here/deep");
    EXPECT_EQ(names.GetLength(), 0u);
    EXPECT_FALSE(archive.IsExistingFile(u"nowhere/x.txt"));
    EXPECT_EQ(archive.GetCurrentDirectory(), pHere);
    // The path is kept in lower case: the entry and the argument both say "Here", and the path
    // reads "here".
    EXPECT_EQ(std::u16string(archive.GetCurrentPath().GetText()), u"here");
    // The navigation goes on in its own directory.
    ASSERT_EQ(archive.DescendFile(u"h.txt", nullptr, 0), 0);
    EXPECT_EQ(ReadAll(&archive), "here");
    EXPECT_EQ(archive.AscendFile(), 0);
    // Back at the root, where root.txt is listed; it could not be found from inside "Here".
    ASSERT_EQ(archive.AscendDirectory(), 0);
    ASSERT_EQ(archive.DescendFile(u"root.txt", nullptr, 0), 0);
    EXPECT_EQ(ReadAll(&archive), "root");
}

TEST(MGLArchiveFile, ListingWithTooFewRecordsFails) {
    // The count promises two records; the data holds one.
    std::string listing = LE32(2) + EntryBytes("a.txt", 3, 0, 0, 100);
    SSystem::SByteBuffer buffer;
    MGLArchiveFile archive;
    OpenBytes(archive, buffer, HandArchive(Record("DirEntry", listing)), 1);
    // A failed open leaves no current directory.
    EXPECT_EQ(archive.GetCurrentDirectory(), nullptr);
    // A count far beyond the data fails without reserving for it.
    listing = LE32(0xFFFFFFFF) + EntryBytes("a.txt", 3, 0, 0, 100);
    // The same archive object is opened again after its first failure.
    OpenBytes(archive, buffer, HandArchive(Record("DirEntry", listing)), 1);
}

TEST(MGLArchiveFile, BrokenSubDirectoryIsNotCachedAndTheParentStays) {
    // "bad" points at a "filedata" record whose listing is cut short.
    std::string badListing = LE32(3) + EntryBytes("z.txt", 0);
    // The attribute 0x10 marks "bad" as a directory. Its data is a complete "DirEntry" record
    // whose count says three while only one entry follows.
    std::string body = HandBody({{"bad", 0x10, 0, 0}, {"ok.txt", 0, 2, 1}},
                                {Record("DirEntry", badListing), "ok"});
    SSystem::SByteBuffer buffer;
    MGLArchiveFile archive;
    OpenBytes(archive, buffer, HandArchive(body));
    Directory* pRoot = archive.GetCurrentDirectory();
    EXPECT_EQ(archive.DescendDirectory(u"bad", nullptr), 1);
    // The descent failed while reading the new listing, so the current directory must still be the
    // root.
    EXPECT_EQ(archive.GetCurrentDirectory(), pRoot);
    EXPECT_TRUE(archive.GetCurrentPath().IsEmpty());
    // A second attempt fails too: the partly read listing was not stored under the name.
    EXPECT_EQ(archive.FindDirectory(u"bad"), nullptr);
    EXPECT_EQ(archive.DescendDirectory(u"missing", nullptr), 1);
    // The navigation still reads the root's entries.
    ASSERT_EQ(archive.DescendFile(u"ok.txt", nullptr, 0), 0);
    EXPECT_EQ(ReadAll(&archive), "ok");
    EXPECT_EQ(archive.AscendFile(), 0);
}

TEST(MGLArchiveFile, RecordsOnAndOffEightByteBoundariesReadAlike) {
    // The first record starts at offset 4 (copied); an extra length of 4
    // puts the second at 4 + 36 + 4 + 4 + 8 = 56 (in place).
    std::string first = LE64(11) + LE32(0) + LE32(0) + LE64(0x40) +
                        std::string("\x01\x02\x03\x04\x05\x06\xE8\x07", 8) + LE32(4) + "XTRA" +
                        LE32(8) + std::string("one.bin", 8);
    // Size 22, attributes 0x10, offset 0x80 and no extra bytes; the values differ from the first
    // record's so that mixed-up fields would show.
    std::string second = EntryBytes("two.bin", 22, 0x10, 0, 0x80, "");
    std::string listing = LE32(2) + first + second;
    // Pins down the layout this test depends on: if the first record changed length, the second
    // would leave the 8 byte boundary and its case would go untested without notice.
    ASSERT_EQ(4 + first.size(), 56u);
    ASSERT_EQ((4 + first.size()) % 8, 0u);
    SSystem::SByteBuffer buffer;
    Fill(buffer, listing);
    Directory directory;
    // The second argument is how many bytes the listing may take, counted with the 4 bytes of the
    // entry count.
    ASSERT_EQ(directory.ReadEntries(&buffer, listing.size()), 0);
    ASSERT_EQ(directory.GetEntryCount(), 2u);
    const Directory::Entry* pOne = directory.FindEntry(u"ONE.BIN");
    ASSERT_NE(pOne, nullptr);
    EXPECT_EQ(pOne->m_pInfo->GetSize(), 11u);
    EXPECT_EQ(pOne->m_pInfo->GetOffset(), 0x40u);
    // The record began at offset 4, yet its info must be aligned to 16 bytes in memory.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(pOne->m_pInfo) % 16, 0u);
    ASSERT_NE(pOne->m_pExtra, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(pOne->m_pExtra), 4), "XTRA");
    // Seven letters and the zero that ends the name; the stored length counts both.
    EXPECT_EQ(pOne->m_nNameLength, 8u);
    SSystem::DATE_TIME dt = pOne->m_pInfo->GetDateTime();
    // The last two date bytes, E8 07, are the year with its low byte first: 0x07E8 is 2024. The
    // first byte, 01, is the second.
    EXPECT_EQ(dt.m_nYear, 2024);
    EXPECT_EQ(dt.m_nSecond, 1);
    const Directory::Entry* pTwo = directory.GetEntry(1);
    EXPECT_STREQ(pTwo->m_pszName, "two.bin");
    EXPECT_EQ(pTwo->m_pInfo->GetSize(), 22u);
    // An entry read without extra bytes has a null pointer here, unlike one made with AddEntry,
    // which gets room for 8.
    EXPECT_EQ(pTwo->m_pExtra, nullptr);
    // Written again, the bytes are the same.
    SSystem::SByteBuffer out;
    // The sink is given its full length beforehand; the shorter one below shows that a listing
    // that does not fit is an error.
    out.SetLength(uint32_t(listing.size()));
    ASSERT_EQ(directory.WriteEntries(&out), 0);
    EXPECT_EQ(out.GetLength(), listing.size());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.GetBuffer()), listing.size()), listing);
    // A sink that takes less fails.
    SSystem::SByteBuffer small;
    small.SetLength(10);
    EXPECT_EQ(directory.WriteEntries(&small), 1);
}

// Takes one good record, changes a single field at a time and expects the reader to refuse each
// result.
TEST(MGLArchiveFile, MalformedListingsFail) {
    const std::string good = EntryBytes("a.txt", 3);
    struct Case {
        const char* m_pszWhat;
        std::string m_strListing;
    };
    std::string noZero = good;
    // The last byte of the record is the zero that ends the name.
    noZero.back() = 'x';
    std::string zeroLength = good;
    // Without extra bytes the name length stands at offset 36, behind 8 + 4 + 4 + 8 + 8 bytes of
    // info and the 4 byte extra length.
    zeroLength.replace(36, 4, LE32(0));
    std::string longName = good;
    // Claims 100 bytes where "a.txt" and its zero leave 6.
    longName.replace(36, 4, LE32(100));
    std::string longExtra = good;
    // The extra length stands at offset 32, right before the name length.
    longExtra.replace(32, 4, LE32(1000));
    const Case cases[] = {
        {"cut short", LE32(1) + good.substr(0, 30)},  {"name without its zero", LE32(1) + noZero},
        {"empty name length", LE32(1) + zeroLength},  {"name past the data", LE32(1) + longName},
        {"extra past the data", LE32(1) + longExtra}, {"no count", std::string("\x01\x00", 2)},
    };
    {
        // The unchanged record has to read well first; otherwise the cases below could fail for a
        // reason they share.
        SSystem::SByteBuffer buffer;
        Fill(buffer, LE32(1) + good);
        Directory directory;
        EXPECT_EQ(directory.ReadEntries(&buffer, 4 + good.size()), 0);
        EXPECT_EQ(directory.GetEntryCount(), 1u);
    }
    for (const Case& c : cases) {
        SSystem::SByteBuffer buffer;
        Fill(buffer, c.m_strListing);
        Directory directory;
        EXPECT_EQ(directory.ReadEntries(&buffer, c.m_strListing.size()), 1) << c.m_pszWhat;
        // A length beyond the data reads what is there.
        buffer.Seek(0, SSystem::SFILE_SEEK_BEGIN);
        Directory other;
        // With no useful limit given, the reader has to stop at the end of the data itself and
        // still report the damage.
        EXPECT_EQ(other.ReadEntries(&buffer, ~uint64_t(0)), 1) << c.m_pszWhat;
    }
}

// "A" and "a", and "b" and "B", are equal once case is folded. All six entries stay, in sorted
// order, so equal names end up next to each other and "c" comes last.
TEST(MGLArchiveFile, DirectoryKeepsNameOrderAndDuplicates) {
    Directory directory;
    const char* names[] = {"b", "A", "c", "B", "ab", "a"};
    for (const char* psz : names) {
        directory.AddEntry(psz, MakeInfo(0, 0), nullptr);
    }
    ASSERT_EQ(directory.GetEntryCount(), 6u);
    // Only neighbours need comparing, and 0 is allowed because duplicates compare equal.
    for (uint32_t i = 1; i < directory.GetEntryCount(); ++i) {
        EXPECT_LE(Directory::CompareNames(directory.GetEntry(i - 1)->m_pszName,
                                          directory.GetEntry(i)->m_pszName),
                  0);
    }
    EXPECT_STREQ(directory.GetEntry(5)->m_pszName, "c");
    // An added entry has room for 8 extra bytes.
    Directory::Entry* pEntry = directory.FindEntry(u"AB");
    ASSERT_NE(pEntry, nullptr);
    ASSERT_NE(pEntry->m_pExtra, nullptr);
    // Fills the reserved room although the entry's extra length is 0. The copy made below takes
    // over only the stated length, so its bytes are still zero.
    std::memset(pEntry->m_pExtra, 0x55, 8);
    // The wide form converts the name; copies keep everything.
    directory.AddEntry(u"\u65E5\u672C.txt", MakeInfo(0, 0));
    Directory copy(directory);
    // The six short names and the one added in its wide form.
    EXPECT_EQ(copy.GetEntryCount(), 7u);
    EXPECT_NE(copy.FindEntry(u"\u65E5\u672C.TXT"), nullptr);
    EXPECT_EQ(copy.FindEntry(u"ab")->m_pExtra[7], 0);  // extra length 0: nothing copied
}

TEST(MGLArchiveFile, NameWithByteOrderMarkListsWithoutIt) {
    // The bytes EF BB BF are the UTF-8 byte order mark. One name starts with it and the other is
    // nothing else, so they list as "marked.txt" and as an empty name.
    std::string body =
        HandBody({{"\xEF\xBB\xBFmarked.txt", 0, 1, 0}, {"\xEF\xBB\xBF", 0, 0, 1}}, {"m", ""});
    SSystem::SByteBuffer buffer;
    MGLArchiveFile archive;
    OpenBytes(archive, buffer, HandArchive(body));
    SSystem::SStringArray names;
    archive.ListFiles(names, nullptr);
    ASSERT_EQ(names.GetLength(), 2u);
    std::vector<std::u16string> got{names[0]->GetText(), names[1]->GetText()};
    // Sorted so that the test does not depend on the order of the listing; the empty name comes
    // first.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got[0], u"");
    EXPECT_EQ(got[1], u"marked.txt");
}

TEST(MGLArchiveFile, QueryFileStateReportsSizeAndTime) {
    EMemoryFile memory;
    WriteOurs(memory, {File("a.bin", Data(1234, 9), MGLArchiveFile::encodeOrvix)});
    SVSLFileInterface file(&memory, false);
    MGLArchiveFile archive;
    ASSERT_EQ(archive.Open(&file, false, 0x02, nullptr), 0);
    SSystem::FILE_STATE state;
    // Filled with a pattern so that a field the call leaves untouched cannot pass for a zero; the
    // attributes and the milliseconds are both expected to be 0.
    std::memset(&state, 0xCC, sizeof(state));
    ASSERT_EQ(archive.QueryFileState(u"A.BIN", state), 0);
    EXPECT_EQ(state.m_nValidFlags, 0x22u);
    EXPECT_EQ(state.m_nAttributes, 0u);
    // The length of the content before encoding, not the bytes stored in the archive.
    EXPECT_EQ(state.m_nSize, 1234u);
    EXPECT_EQ(state.m_dtWrite.m_nYear, 2024);
    EXPECT_EQ(state.m_dtWrite.m_nMonth, 6);
    EXPECT_EQ(state.m_dtWrite.m_nDay, 5);
    EXPECT_EQ(state.m_dtWrite.m_nDayOfWeek, 3);
    EXPECT_EQ(state.m_dtWrite.m_nHour, 10);
    EXPECT_EQ(state.m_dtWrite.m_nMinute, 11);
    EXPECT_EQ(state.m_dtWrite.m_nSecond, 12);
    EXPECT_EQ(state.m_dtWrite.m_nMillisecond, 0);
    EXPECT_EQ(archive.QueryFileState(u"b.bin", state), 1);
}

TEST(MGLArchiveFile, StreamedEntriesAreNotSeekableAndCheckTheirEnd) {
    // The raw encoding is not in the list: the limits checked here are those of coded entries,
    // which are decoded in sequence when streamed.
    for (uint32_t nEncoding : {MGLArchiveFile::encodeOrvix, MGLArchiveFile::encodeCrypt32,
                               MGLArchiveFile::encodeOrvixCrypt32}) {
        EMemoryFile memory;
        WriteOurs(memory, {File("a.bin", Data(5000, 3), nEncoding)}, u"k");
        SVSLFileInterface file(&memory, false);
        MGLArchiveFile archive;
        ASSERT_EQ(archive.Open(&file, false, 0x02, nullptr), 0);
        ASSERT_EQ(archive.DescendFile(u"a.bin", u"k", 1), 0);
        EXPECT_FALSE(archive.IsSeekable());
        // A refused seek and an unknown position are both reported as all bits set.
        EXPECT_EQ(archive.Seek(0, SSystem::SFILE_SEEK_BEGIN), ~uint64_t(0));
        EXPECT_EQ(archive.GetPosition(), ~uint64_t(0));
        EXPECT_EQ(archive.Duplicate(), nullptr);
        char half[2500];
        // Half of the 5000 bytes, so the end, where the check is compared, is not reached.
        EXPECT_EQ(archive.Read(half, sizeof(half)), sizeof(half));
        EXPECT_EQ(archive.AscendFile(), 1) << std::hex << nEncoding;  // closed before its end
        // Loaded: seekable, and Duplicate copies it.
        ASSERT_EQ(archive.DescendFile(u"a.bin", u"k", 0), 0);
        EXPECT_TRUE(archive.IsSeekable());
        // Seek returns the new position, and the read after it yields only the last 1000 bytes.
        EXPECT_EQ(archive.Seek(4000, SSystem::SFILE_SEEK_BEGIN), 4000u);
        EXPECT_EQ(ReadAll(&archive), Data(5000, 3).substr(4000));
        SSystem::SFileInterface* pCopy = archive.Duplicate();
        ASSERT_NE(pCopy, nullptr);
        // The copy has a position of its own; it is set to the start to read the whole entry while
        // the archive's own position is at the end.
        pCopy->Seek(0, SSystem::SFILE_SEEK_BEGIN);
        EXPECT_EQ(ReadAll(pCopy), Data(5000, 3));
        delete pCopy;
        EXPECT_EQ(archive.AscendFile(), 0);
    }
}

TEST(MGLArchiveFile, DamagedEntryFailsItsCheck) {
    EMemoryFile memory;
    WriteOurs(memory, {File("a.bin", Data(3000, 4), MGLArchiveFile::encodeOrvixCrypt32),
                       File("b.bin", Data(3000, 5), MGLArchiveFile::encodeOrvix)});
    // Flip a byte near the end of each body (the XOR word of b, coded bytes of a).
    std::string bytes = Contents(memory);
    size_t nA = bytes.find("filedata");
    // Starts one past the first match. Had the first search found nothing, npos + 1 would wrap to
    // 0 and this search would fail as well, so the single assertion covers both.
    size_t nB = bytes.find("filedata", nA + 1);
    ASSERT_NE(nB, std::string::npos);
    // Skips the 16 byte record header and goes 100 bytes into the body of a.bin.
    bytes[nA + 16 + 100] ^= 0x01;
    bytes[bytes.size() - 1] ^= 0x01;
    Load(memory, bytes);
    SVSLFileInterface file(&memory, false);
    MGLArchiveFile archive;
    ASSERT_EQ(archive.Open(&file, false, 0x02, nullptr), 0);
    EXPECT_EQ(archive.NewOpen(u"b.bin", 0), nullptr);
    EXPECT_EQ(archive.DescendFile(u"b.bin", nullptr, 0), 1);
    // Streaming puts the check off: the damaged entry opens, and the ascend after the full read
    // reports the error.
    ASSERT_EQ(archive.DescendFile(u"b.bin", nullptr, 1), 0);
    ReadAll(&archive);
    EXPECT_EQ(archive.AscendFile(), 1);
    EXPECT_EQ(archive.NewOpen(u"a.bin", 0), nullptr);
}

// The open entry and the files from NewOpen come from one underlying file. Reading them in between
// must not move the position of the entry that the navigation has open.
TEST(MGLArchiveFile, OpenedFilesAreIndependentOfTheNavigation) {
    EMemoryFile memory;
    WriteOurs(memory, {File("a.txt", Data(9000, 6)), File("b.txt", Data(7000, 7)),
                       File("c.bin", Data(6000, 8), MGLArchiveFile::encodeOrvix)});
    SVSLFileInterface file(&memory, false);
    MGLArchiveFile archive;
    ASSERT_EQ(archive.Open(&file, false, 0x02, nullptr), 0);
    ASSERT_EQ(archive.DescendFile(u"a.txt", nullptr, 0), 0);
    EXPECT_EQ(archive.GetLength(), 9000u);
    // Kept to be joined with the rest later, which proves that no byte was skipped or read twice
    // around the two NewOpen calls.
    std::string first(1000, '\0');
    ASSERT_EQ(archive.Read(first.data(), 1000), 1000u);
    SSystem::SFileInterface* pB = archive.NewOpen(u"b.txt", 0);
    SSystem::SFileInterface* pC = archive.NewOpen(u"c.bin", 0);
    ASSERT_NE(pB, nullptr);
    ASSERT_NE(pC, nullptr);
    EXPECT_EQ(ReadAll(pB), Data(7000, 7));
    EXPECT_EQ(ReadAll(pC), Data(6000, 8));
    // The open entry reads on where it was.
    EXPECT_EQ(first + ReadAll(&archive), Data(9000, 6));
    EXPECT_EQ(archive.AscendFile(), 0);
    // The files outlive the archive's navigation and hold it as their opener.
    EXPECT_TRUE(pB->IsExistingFile(u"c.bin"));
    // Deleted while the archive still exists, since the files refer to it as their opener.
    delete pB;
    delete pC;
}

TEST(MGLArchiveFile, OwnedFileIsDeletedOnCloseAndKeptOnFailure) {
    EMemoryFile memory;
    WriteOurs(memory, {File("a.txt", "x")});
    auto* pFile = new SVSLFileInterface(&memory, false);
    {
        MGLArchiveFile archive;
        // The second argument hands the file over, but only if the open succeeds. That is why
        // pFile is not deleted in this test and pJunk is.
        ASSERT_EQ(archive.Open(pFile, true, 0x02, nullptr), 0);
    }  // deletes pFile (the sanitizer build would see a leak otherwise)
    SSystem::SByteBuffer* pJunk = new SSystem::SByteBuffer;
    pJunk->Write("Zavra\x1A\0\0", 8);
    MGLArchiveFile archive;
    EXPECT_NE(archive.Open(pJunk, true, 0x02, nullptr), 0);
    delete pJunk;  // still the caller's
}

TEST(MGLArchiveFile, AscendDirectoryAtTheRootChangesNothing) {
    EMemoryFile memory;
    WriteOurs(memory, {File("a.txt", "x")});
    SVSLFileInterface file(&memory, false);
    MGLArchiveFile archive;
    ASSERT_EQ(archive.Open(&file, false, 0x02, nullptr), 0);
    Directory* pRoot = archive.GetCurrentDirectory();
    // There is no parent to return to, so the call reports 1 and the root stays current.
    EXPECT_EQ(archive.AscendDirectory(), 1);
    EXPECT_EQ(archive.GetCurrentDirectory(), pRoot);
    EXPECT_EQ(archive.SetEndOfFile(), 0);
    ASSERT_EQ(archive.DescendFile(u"a.txt", nullptr, 0), 0);
    // Read after the SetEndOfFile call to show that it cut nothing off.
    EXPECT_EQ(ReadAll(&archive), "x");
}

TEST(MGLArchiveFile, WriterStoresSizesOffsetsAndChecks) {
    // Entries left unwritten keep offset 0; written ones point at their
    // records, and a second pass of the tree reads them back here too.
    EMemoryFile memory;
    const std::vector<Node> tree = {
        File("a.bin", Data(20000, 10), MGLArchiveFile::encodeOrvixCrypt32),
        Folder("f", {File("b.bin", Data(300, 11), MGLArchiveFile::encodeCrypt32)})};
    WriteOurs(memory, tree, u"key");
    SVSLFileInterface file(&memory, false);
    MGLArchiveFile archive;
    ASSERT_EQ(archive.Open(&file, false, 0x02, nullptr), 0);
    Directory* pRoot = archive.GetCurrentDirectory();
    const Directory::Entry* pA = pRoot->FindEntry(u"a.bin");
    ASSERT_NE(pA, nullptr);
    // The listing was built with size 0 and offset 0; these values were filled in while the entry
    // was written.
    EXPECT_EQ(pA->m_pInfo->GetSize(), 20000u);
    EXPECT_NE(pA->m_pInfo->GetOffset(), 0u);
    // The room for the check that ListingOf reserved is recorded in the file.
    EXPECT_EQ(pA->m_pInfo->GetExtraLength(), 8u);
    archive.SetPassword(u"key");
    SSystem::SFileInterface* pB = archive.NewOpen(u"f\\b.bin", 0);
    ASSERT_NE(pB, nullptr);
    EXPECT_EQ(ReadAll(pB), Data(300, 11));
    delete pB;
}

}  // namespace

namespace {

// One coded entry of the given size over a short body: a size above the
// load limit is streamed; at the limit the entry is decoded whole, which
// fails on the short body.
TEST(MGLArchiveFile, EntriesAboveTheLoadLimitAreStreamed) {
    // The first size is one byte above the limit, the second exactly on it, so the pair fixes on
    // which side the limit itself falls.
    for (uint64_t nSize : {MGLArchiveFile::kLoadLimit + 1, MGLArchiveFile::kLoadLimit}) {
        const std::string extra(8, '\0');
        // Measured with offset 0, because the real offset depends on the listing's own length. The
        // offset field has a fixed width, so the length stays the same when the listing is built
        // again: 4 + 56 = 60 bytes, which puts the data record at 16 + 60 = 76.
        const size_t nListing = 4 + EntryBytes("big.bin", nSize, 0, 0, 0, extra).size();
        const std::string listing =
            LE32(1) +
            EntryBytes("big.bin", nSize, 0, MGLArchiveFile::encodeCrypt32, 16 + nListing, extra);
        const std::string body =
            Record("DirEntry", listing) + Record("filedata", std::string(64, 'x'));
        SSystem::SByteBuffer buffer;
        MGLArchiveFile archive;
        OpenBytes(archive, buffer, HandArchive(body));
        if (nSize > MGLArchiveFile::kLoadLimit) {
            // The last argument asks for loading, yet the entry comes back streamed because of its
            // size. Opening succeeds although only 64 bytes of data follow, since nothing has been
            // decoded yet.
            ASSERT_EQ(archive.DescendFile(u"big.bin", nullptr, 0), 0);
            EXPECT_FALSE(archive.IsSeekable());
            EXPECT_EQ(archive.Seek(0, SSystem::SFILE_SEEK_BEGIN), ~uint64_t(0));
            EXPECT_EQ(archive.GetLength(), nSize);
            EXPECT_EQ(archive.AscendFile(), 1);  // not read to its end
        } else {
            EXPECT_EQ(archive.DescendFile(u"big.bin", nullptr, 0), 1);
            // The failed load leaves no entry open.
            EXPECT_EQ(archive.GetOpenEntry(), nullptr);
        }
    }
}

}  // namespace

namespace {

// An archive that qgx-archive made with order-n: the entry that order-n
// does not shrink falls back to cipher32 without a password (which keeps a
// check), and the environment reads it as the game does, without a key;
// with one flipped byte it is refused.
TEST(MGLArchiveFile, ReadsTheEntriesOfAnOrderNArchiveThatFellBack) {
    namespace fs = std::filesystem;
    qgx_test::TempDirectory temp;
    fs::create_directories(temp.Path() / "source");
    // A fixed seed gives the same bytes on each run, and random bytes are what order-n cannot
    // shrink.
    std::mt19937 rng(17);
    std::string random(100000, '\0');
    for (char& ch : random) {
        ch = char(rng());
    }
    const std::string text = Data(50000, 3);
    std::ofstream(temp.Path() / "source" / "random.bin", std::ios::binary) << random;
    std::ofstream(temp.Path() / "source" / "text.txt", std::ios::binary) << text;
    const fs::path archivePath = temp.Path() / "out.orvix";
    Platform::ChildProcess child;
    ASSERT_TRUE(child.StartProgram({QGX_ARCHIVE_TOOL, "create", "-q", "-e", "order-n",
                                    archivePath.string(), (temp.Path() / "source").string()},
                                   {"QGX_ARCHIVE_PASSWORD"}));
    // The tool gets an end of input at once if it reads from there, so it cannot wait for an
    // answer.
    child.CloseInput();
    ASSERT_EQ(child.Wait(120000), 0) << child.Errors();
    std::ifstream in(archivePath, std::ios::binary);
    // The empty braces stand for the end-of-stream iterator, so the whole file is read.
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});

    for (bool bDamaged : {false, true}) {
        SCOPED_TRACE(bDamaged ? "damaged" : "whole");
        std::string image = bytes;
        // The archive holds at least the 100000 random bytes. Even if the text were stored in
        // full, a third of about 150000 would be near 50000, still inside random.bin.
        if (bDamaged) {
            // Inside random.bin's body (it comes first, and is most of the file).
            image[image.size() / 3] = char(image[image.size() / 3] ^ 0x01);
        }
        EMemoryFile memory;
        ASSERT_EQ(memory.Create(uint32_t(image.size())), 0);
        memory.Write(image.data(), uint32_t(image.size()));
        memory.Seek(0, VSL_FILE_BEGIN);
        SVSLFileInterface file(&memory, false);
        MGLArchiveFile archive;
        ASSERT_EQ(archive.Open(&file, false, 0x02, nullptr), 0);
        archive.SetPassword(u"");
        SSystem::SFileInterface* pRandom = archive.NewOpen(u"random.bin", 0x02);
        if (bDamaged) {
            // The entry is checked when it is opened, so the damage shows as a null file and not
            // as wrong bytes.
            EXPECT_EQ(pRandom, nullptr);
        } else {
            ASSERT_NE(pRandom, nullptr);
            EXPECT_EQ(ReadAll(pRandom), random);
        }
        // Null in the damaged pass, where delete does nothing.
        delete pRandom;
        // Read in both passes: the flipped byte lies in the other entry and must not affect this
        // one.
        SSystem::SFileInterface* pText = archive.NewOpen(u"text.txt", 0x02);
        ASSERT_NE(pText, nullptr);
        EXPECT_EQ(ReadAll(pText), text);
        delete pText;
        EXPECT_EQ(archive.Close(), 0);
    }
}

}  // namespace
