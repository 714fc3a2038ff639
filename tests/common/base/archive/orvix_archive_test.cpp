// Archive format, listings and directories.
#include "common/base/archive/orvix_archive.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>

#include "common/base/archive/archive_test_support.h"

using namespace archive_test;

namespace {

// mt19937 gives the same sequence for a seed on every platform, so a failure can be repeated. Each
// byte is the low 8 bits of one draw; any value may occur, zero included.
std::string RandomText(size_t n, uint32_t nSeed) {
    std::mt19937 rng(nSeed);
    std::string s(n, '\0');
    for (char& c : s) {
        c = char(rng());
    }
    return s;
}

TEST(OrvixArchive, RootListingOfSevenEntriesPutsTheFirstEntryAt379) {
    // Seven names of 72 characters in all: a listing body of
    // 4 + 7 * 40 + 72 + 7 = 363 bytes.
    std::vector<Node> nodes;
    for (int i = 1; i <= 6; ++i) {
        nodes.push_back(File("file0" + std::to_string(i) + ".bin", std::string(size_t(i), 'x')));
    }
    nodes.push_back(File("manifest.xml", "<m/>"));
    EMemoryFile memory;
    WriteArchive(memory, nodes);
    std::string bytes = Contents(memory);

    // The file header takes 64 bytes, and a record starts with an 8-byte tag and an 8-byte length.
    // The listing's body therefore begins at 80 with its count, and the first entry at 84.
    EXPECT_EQ(bytes.substr(64, 8), "DirEntry");
    EXPECT_EQ(GetLE64(bytes, 72), 363u);
    EXPECT_EQ(GetLE32(bytes, 80), 7u);
    // The first entry: size, attributes with the UTF-8 bit, encoding, offset.
    EXPECT_EQ(GetLE64(bytes, 84), 1u);
    EXPECT_EQ(GetLE32(bytes, 92), uint32_t(ORVIX_ATTRIBUTE_ARCHIVE | ORVIX_ATTRIBUTE_UTF8_NAME));
    // 379 is 16 + 363: offsets count from the listing's record, not from the start of the file.
    // Hence the 64 added below, which finds the first data record at 443.
    EXPECT_EQ(GetLE64(bytes, 100), 379u);
    EXPECT_EQ(bytes.substr(64 + 379, 8), "filedata");
    EXPECT_EQ(GetLE64(bytes, 64 + 379 + 8), 1u);
    EXPECT_EQ(GetLE64(bytes, 56), bytes.size() - 64);

    OrvixArchive archive;
    ASSERT_EQ(archive.Open(&memory, nullptr), 0);
    const OrvixArchive::EDirectory* pRoot = archive.GetCurrentDirectory();
    ASSERT_NE(pRoot, nullptr);
    ASSERT_EQ(pRoot->GetCount(), 7u);
    EXPECT_STREQ(pRoot->GetAt(0)->GetText(), "file01.bin");
    EXPECT_EQ(pRoot->GetAt(0)->GetValue()->m_nOffset, 379u);
    EXPECT_STREQ(pRoot->GetAt(6)->GetText(), "manifest.xml");
}

TEST(OrvixArchive, ListingsKeepNamesInFoldedOrder) {
    Entries listing;
    // Names compare with a to z folded to capitals, so "Zeta" counts as "ZETA" and its letters, up
    // to 0x5A, come before '_'. Folded to small letters, '_' would come first.
    for (const char* pszName : {"data.bin", "_under", "Zeta", "é"}) {
        EXPECT_GE(listing.SetTagged(MakeInfo(pszName, 0), OrvixArchive::EFileName(pszName)), 0);
    }
    // '_' (0x5F) sorts after the folded letters; bytes above 0x7F last.
    std::string order;
    for (uint32_t i = 0; i < listing.GetCount(); ++i) {
        order += std::string(listing.GetAt(i)->GetText()) + ",";
    }
    EXPECT_EQ(order, "data.bin,Zeta,_under,é,");
    ASSERT_NE(listing.Find(OrvixArchive::EFileName("DATA.BIN")), nullptr);
    // In UTF-8 "É" is C3 89 and "é" is C3 A9. Only ASCII letters fold, so the bytes differ and
    // nothing is found.
    EXPECT_EQ(listing.Find(OrvixArchive::EFileName("É")), nullptr);
    // Setting an equal name replaces the record; the element keeps its name.
    Info* pNew = MakeInfo("ZETA", ORVIX_ATTRIBUTE_HIDDEN);
    // The result is the element's index and not a status: "Zeta" stands at 1, behind "data.bin".
    EXPECT_EQ(listing.SetTagged(pNew, OrvixArchive::EFileName("ZETA")), 1);
    EXPECT_EQ(listing.GetCount(), 4u);
    EXPECT_STREQ(listing.GetAt(1)->GetText(), "Zeta");
    EXPECT_EQ(listing.Find(OrvixArchive::EFileName("zeta")), pNew);
    // Inserting keeps both; SetAt replaces by index and grows the array.
    EXPECT_EQ(listing.InsertTagged(MakeInfo("zeta", 0), OrvixArchive::EFileName("zeta")), 1);
    // The new "zeta" went in at index 1, in front of the equal one. A listing in memory can hold
    // equal names this way, though an archive that stores them does not open.
    EXPECT_EQ(listing.GetCount(), 5u);
    EXPECT_TRUE(listing.SetAt(
        6, new OrvixArchive::EFileEntry(OrvixArchive::EFileName("~"), MakeInfo("~", 0))));
    EXPECT_EQ(listing.GetCount(), 7u);
    // Setting index 6 in an array of 5 makes it 7 long and leaves index 5 null, so code that walks
    // such a listing has to expect null elements. SetAt puts an element where it is told; keeping
    // the order is up to the caller.
    EXPECT_EQ(listing.GetAt(5), nullptr);
    EXPECT_TRUE(listing.SetAt(
        0, new OrvixArchive::EFileEntry(OrvixArchive::EFileName("a"), MakeInfo("a", 0))));
    EXPECT_STREQ(listing.GetAt(0)->GetText(), "a");
}

// One run of the round trip. nPiece goes to WriteArchive as the size of the pieces: 100000 bytes
// in pieces of 777 leave a last one of 544, so the borders do not fall on round positions.
struct RoundTripCase {
    const char* pszLabel;
    uint32_t nEncoding;
    size_t nBigSize;
    uint32_t nPiece;
};

class OrvixArchiveRoundTrip : public testing::TestWithParam<RoundTripCase> {};

TEST_P(OrvixArchiveRoundTrip, NestedFoldersComeBackByteForByte) {
    const RoundTripCase& c = GetParam();
    const uint32_t e = c.nEncoding;
    std::string big = RandomText(c.nBigSize / 2, 7) + std::string(c.nBigSize / 2, 'z');
    // The names are not given in folded order, so the result is compared by path and not by
    // position. Empty folders count too: a folder appears in a tree as a path ending in '/'.
    std::vector<Node> nodes = {
        File("readme.txt", "Quillmere\r\n", e),
        File("empty.bin", "", e),
        Folder("data",
               {
                   File("日本語のファイル名.txt", "本文です。", e),
                   File("big.bin", big, e),
                   Folder("empty folder", {}),
                   Folder("深い", {Folder("さらに深い", {File("x", "x", e)})}),
               }),
        Folder("Zeta", {File("zero", std::string(1000, '\0'), e)}),
    };
    EMemoryFile memory;
    WriteArchive(memory, nodes, c.nPiece);
    Tree expected;
    Flatten(nodes, "", expected);
    EXPECT_EQ(ReadArchive(memory, 1), expected);
    memory.Seek(0, VSL_FILE_BEGIN);
    EXPECT_EQ(ReadArchive(memory, 0), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Encodings, OrvixArchiveRoundTrip,
    testing::Values(RoundTripCase{"stored", ORVIX_ENCODING_STORED, 3u << 20, 0x10000},
                    RoundTripCase{"stored_odd_pieces", ORVIX_ENCODING_STORED, 100000, 777},
                    RoundTripCase{"order_n", ORVIX_ENCODING_ORDER_N, 1u << 20, 0x10000},
                    RoundTripCase{"order_n_odd_pieces", ORVIX_ENCODING_ORDER_N, 50000, 333}),
    [](const testing::TestParamInfo<RoundTripCase>& info) { return info.param.pszLabel; });

TEST(OrvixArchive, NamesDifferingOnlyInAsciiCaseFindEachOther) {
    EMemoryFile memory;
    WriteArchive(memory, {File("data.bin", "lower"), File("é.txt", "accent"),
                          Folder("Sub", {File("a", "A")})});
    OrvixArchive archive;
    ASSERT_EQ(archive.Open(&memory, nullptr), 0);
    EXPECT_EQ(archive.OpenFile("DATA.BIN", nullptr, 1), 0);
    char buffer[8];
    EXPECT_EQ(archive.Read(buffer, 8), 5u);
    EXPECT_EQ(archive.CloseFile(), 0);
    EXPECT_EQ(archive.OpenFile("É.TXT", nullptr, 1), 1);  // only a to z fold
    // Folders are found by the same folding as files. The depth counts levels below the root, so
    // the root is 0 and this folder is 1.
    EXPECT_EQ(archive.DescendDirectory("sub", nullptr), 0);
    EXPECT_EQ(archive.GetDirectoryDepth(), 1u);
}

TEST(OrvixArchive, ListingsStoredOutOfOrderAreSorted) {
    // Names and records both out of order: each entry still has its own. A
    // name in the system code page (no UTF-8 bit) is read as it is.
    std::string body = HandBody({{"b", ORVIX_ATTRIBUTE_ARCHIVE, 1, 2},
                                 {"X", ORVIX_ATTRIBUTE_ARCHIVE, 1, 0},
                                 {"a", ORVIX_ATTRIBUTE_ARCHIVE, 1, 3},
                                 {"c", ORVIX_ATTRIBUTE_ARCHIVE, 1, 1},
                                 {"plain", ORVIX_ATTRIBUTE_ARCHIVE, 0, 4, 0, true}},
                                {"X", "c", "b", "a", ""});
    EMemoryFile memory;
    Load(memory, ArchiveHeader() + body);
    OrvixArchive archive;
    ASSERT_EQ(archive.Open(&memory, nullptr), 0);
    const OrvixArchive::EDirectory* pRoot = archive.GetCurrentDirectory();
    ASSERT_EQ(pRoot->GetCount(), 5u);
    std::string order;
    for (uint32_t i = 0; i < pRoot->GetCount(); ++i) {
        order += std::string(pRoot->GetAt(i)->GetText()) + ",";
    }
    EXPECT_EQ(order, "a,b,c,plain,X,");
    // Each of these records holds the name of its entry, so a record that lost its name in the
    // sort shows up as a wrong byte. "X", for one, is listed second but owns record 0.
    for (const char* pszName : {"a", "b", "c", "X"}) {
        ASSERT_EQ(archive.OpenFile(pszName, nullptr, 1), 0) << pszName;
        char c = 0;
        EXPECT_EQ(archive.Read(&c, 1), 1u);
        EXPECT_EQ(c, pszName[0]);
    }
    Entries copy;
    ASSERT_EQ(archive.GetFileEntries(copy), 0);
    EXPECT_EQ(copy.GetCount(), 5u);
    const Info* pTime = copy.Find(OrvixArchive::EFileName("a"));
    ASSERT_NE(pTime, nullptr);
    EXPECT_EQ(pTime->m_timeStamp.m_nYear, 2010u);
    EXPECT_EQ(pTime->m_timeStamp.m_nMonth, 7u);
    EXPECT_EQ(pTime->m_timeStamp.m_nSecond, 5u);
}

TEST(OrvixArchive, NamesEqualIgnoringCaseMakeAListingDamaged) {
    // A lookup finds only one of two such names: the other (a folder with
    // all its files, say) would never be listed, checked or extracted.
    const uint32_t kDir = ORVIX_ATTRIBUTE_DIRECTORY;
    const uint32_t kFile = ORVIX_ATTRIBUTE_ARCHIVE;
    // The sets differ in where the equal names stand. In "apart", "x" and "X" have "a" between
    // them, so comparing neighbours as stored would miss them; they only meet after sorting.
    const struct {
        const char* pszLabel;
        std::vector<HandEntry> entries;
    } cases[] = {
        {"in order", {{"Data", kFile, 0, 0}, {"data", kFile, 0, 1}}},
        {"out of order", {{"b", kFile, 0, 0}, {"DATA", kFile, 0, 1}, {"data", kFile, 0, 2}}},
        {"apart", {{"x", kFile, 0, 0}, {"a", kFile, 0, 1}, {"X", kFile, 0, 2}}},
        {"a folder and a file", {{"Save", kDir, 0, 0}, {"save", kFile, 0, 1}}},
        {"the same name twice", {{"same", kFile, 0, 0}, {"same", kFile, 0, 1}}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> records(c.entries.size());
        for (size_t i = 0; i < c.entries.size(); ++i) {
            // A folder's record has to begin with a listing of its own. An empty one is enough,
            // and leaves the equal names as the fault under test.
            if ((c.entries[i].m_nAttributes & kDir) != 0) {
                records[i] = Record("DirEntry", LE32(0));
            }
        }
        EMemoryFile memory;
        Load(memory, ArchiveHeader() + HandBody(c.entries, records));
        OrvixArchive archive;
        EXPECT_EQ(archive.Open(&memory, nullptr), 1) << c.pszLabel;
        EXPECT_EQ(archive.GetCurrentDirectory(), nullptr) << c.pszLabel;
    }
    // The same in a subfolder: the folder cannot be entered.
    std::string inner = HandBody({{"k", kFile, 0, 0}, {"K", kFile, 0, 1}}, {"", ""});
    EMemoryFile memory;
    Load(memory, ArchiveHeader() + HandBody({{"sub", kDir, 0, 0}}, {inner}));
    OrvixArchive archive;
    // The root opens because a folder's listing is checked on entering the folder, not before. The
    // refusal leaves the depth at 0, so the archive stays at the level where it was.
    ASSERT_EQ(archive.Open(&memory, nullptr), 0);
    EXPECT_EQ(archive.DescendDirectory("sub", nullptr), 1);
    EXPECT_EQ(archive.GetDirectoryDepth(), 0u);
}

TEST(OrvixArchive, EntriesThatShareOrOverlapRecordsMakeAListingDamaged) {
    const uint32_t kDir = ORVIX_ATTRIBUTE_DIRECTORY;
    const uint32_t kFile = ORVIX_ATTRIBUTE_ARCHIVE;
    const std::string emptyListing = Record("DirEntry", LE32(0));
    const std::string data(64, 'd');
    // A record covers its 16-byte header and its body, 80 bytes here. A shift of -8 starts the
    // second record inside the last 8 bytes of the first; a shift of 16 lands on the first byte of
    // its body. The all-ones offset is the largest 64-bit value: adding a header's 16 bytes wraps
    // round to 15, so a limit check must not rely on that sum.
    const struct {
        const char* pszLabel;
        // An entry gives its name, attributes, size, the index of its record and a shift added to
        // that record's offset. Index -1 stands for the listing's own offset, 0, so -1 with 20
        // points at byte 20 of the listing.
        std::vector<HandEntry> entries;
        std::vector<std::string> records;
        int nOpens;  // 0: the listing is good
    } cases[] = {
        {"own records", {{"a", kFile, 64, 0}, {"b", kFile, 64, 1}}, {data, data}, 0},
        {"two files on one record", {{"a", kFile, 64, 0}, {"b", kFile, 64, 0}}, {data}, 1},
        {"two folders on one record", {{"a", kDir, 0, 0}, {"b", kDir, 0, 0}}, {emptyListing}, 1},
        {"a folder and a file on one record",
         {{"a", kDir, 0, 0}, {"b", kFile, 0, 0}},
         {emptyListing},
         1},
        {"a record inside another's body",
         {{"a", kFile, 64, 0}, {"b", kFile, 0, 0, 16}},
         {data},
         1},
        {"records overlapping at the end",
         {{"a", kFile, 64, 0}, {"b", kFile, 64, 1, -8}},
         {data, data},
         1},
        {"a record on the listing itself", {{"a", kFile, 0, -1, 0}}, {}, 1},
        {"a record inside the listing", {{"a", kFile, 0, -1, 20}}, {}, 1},
        {"a record beyond the body", {{"a", kFile, 0, 0, 1000}}, {""}, 1},
        {"a record header cut by the body's end", {{"a", kFile, 0, 0, 8}}, {""}, 1},
        {"a record at the all-ones offset", {{"a", kFile, 0, -1, -1}}, {}, 1},
    };
    for (const auto& c : cases) {
        EMemoryFile memory;
        Load(memory, ArchiveHeader() + HandBody(c.entries, c.records));
        OrvixArchive archive;
        EXPECT_EQ(archive.Open(&memory, nullptr), c.nOpens) << c.pszLabel;

        // The same listing one level down refuses its folder.
        EMemoryFile nested;
        Load(nested,
             ArchiveHeader() + HandBody({{"sub", kDir, 0, 0}}, {HandBody(c.entries, c.records)}));
        OrvixArchive outer;
        ASSERT_EQ(outer.Open(&nested, nullptr), 0) << c.pszLabel;
        EXPECT_EQ(outer.DescendDirectory("sub", nullptr), c.nOpens) << c.pszLabel;
    }
}

TEST(OrvixArchive, AnEntryListedButNeverWrittenFailsTheWriter) {
    // Its offset stays 0, the listing's own record: a reader would refuse
    // the listing, so the writer does not report success.
    EMemoryFile memory;
    memory.Create(0);
    Entries root;
    AddEntry(root, "written", ORVIX_ATTRIBUTE_ARCHIVE);
    AddEntry(root, "sub", ORVIX_ATTRIBUTE_DIRECTORY);
    OrvixArchive archive;
    ASSERT_EQ(archive.Open(&memory, &root), 0);
    ASSERT_EQ(archive.OpenFile("written", nullptr, 1), 0);
    // Opening and closing without writing a byte is enough: the entry then has its record, with an
    // empty body, and counts as written.
    ASSERT_EQ(archive.CloseFile(), 0);
    Entries sub;
    AddEntry(sub, "inner", ORVIX_ATTRIBUTE_ARCHIVE);
    ASSERT_EQ(archive.DescendDirectory("sub", &sub), 0);
    // The failure is reported, but the folder is left all the same, as the depth shows. Close does
    // not repeat it and returns 0 below, so a writer has to look at the result of each
    // AscendDirectory.
    EXPECT_EQ(archive.AscendDirectory(), 1);  // "inner" never written
    EXPECT_EQ(archive.GetDirectoryDepth(), 0u);
    EXPECT_EQ(archive.Close(), 0);  // the root's entries all have records

    memory.Seek(0, VSL_FILE_BEGIN);
    OrvixArchive reader;
    ASSERT_EQ(reader.Open(&memory, nullptr), 0);
    EXPECT_EQ(reader.DescendDirectory("sub", nullptr), 1);

    EMemoryFile other;
    other.Create(0);
    OrvixArchive unfinished;
    ASSERT_EQ(unfinished.Open(&other, &root), 0);
    EXPECT_EQ(unfinished.Close(), 1);  // neither entry written
}

TEST(OrvixArchive, HostileArchivesAreRefusedWhenOpened) {
    // Made by data/make_hostile_archives.py; also seeds of the
    // archive_directory fuzz target.
    const std::string dataDir = QGX_TEST_DATA_DIR "/common/base/archive/data/";
    for (const char* pszFile : {"shared_folders.orvix", "shared_file_record.orvix"}) {
        ERawFile file;
        ASSERT_EQ(file.Open((dataDir + pszFile).c_str(), VSL_FILE_READ | VSL_FILE_SHARE_READ), 0)
            << pszFile;
        // The refusal also has to come quickly, since following shared folders can multiply the
        // work at each level. A steady clock keeps changes of the system time out of the
        // measurement.
        auto start = std::chrono::steady_clock::now();
        OrvixArchive archive;
        EXPECT_EQ(archive.Open(&file, nullptr), 1) << pszFile;
        EXPECT_EQ(archive.GetCurrentDirectory(), nullptr) << pszFile;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << pszFile;
    }
}

TEST(OrvixArchive, ManyEntriesStoredAgainstTheOrderOfTheirRecordsOpen) {
    // 20,000 entries, each with its own empty record, listed in the reverse
    // order of their records.
    const uint32_t kCount = 20000;
    std::vector<HandEntry> entries;
    std::vector<std::string> records(kCount);
    for (uint32_t i = 0; i < kCount; ++i) {
        char name[16];
        std::snprintf(name, sizeof(name), "f%06u", i);
        // Entry 0 owns record 19999 and the last entry owns record 0, so the offsets fall as the
        // names rise. A check for overlaps has to allow for this, or it would refuse a good
        // listing.
        entries.push_back({name, ORVIX_ATTRIBUTE_ARCHIVE, 0, int(kCount - 1 - i)});
    }
    EMemoryFile memory;
    Load(memory, ArchiveHeader() + HandBody(entries, records));
    OrvixArchive archive;
    ASSERT_EQ(archive.Open(&memory, nullptr), 0);
    EXPECT_EQ(archive.GetCurrentDirectory()->GetCount(), kCount);
    ASSERT_EQ(archive.OpenFile("f000000", nullptr, 1), 0);
    EXPECT_EQ(archive.CloseFile(), 0);
}

TEST(OrvixArchive, ListingsWithUnsafeNamesAreRefused) {
    // Names that are empty, lead elsewhere through dots or either kind of slash, contain a colon,
    // or hold control characters. U+0085 is stored as the two bytes C2 85, both above 0x7F, so a
    // test for low byte values alone does not find it.
    const std::string names[] = {"",        ".",          "..",    "a/b",
                                 "a\\b",    "c:",         "a\x01", "tab\there",
                                 "del\x7F", "c1\xC2\x85", "/etc",  "..\\..\\x"};
    for (const std::string& name : names) {
        EMemoryFile memory;
        Load(memory,
             ArchiveHeader() + Record("DirEntry", LE32(2) + EntryBytes("good") + EntryBytes(name)));
        OrvixArchive archive;
        EXPECT_EQ(archive.Open(&memory, nullptr), 1) << name;
        EXPECT_EQ(archive.GetCurrentDirectory(), nullptr);

        EMemoryFile target;
        target.Create(0);
        Entries listing;
        AddEntry(listing, name.c_str(), ORVIX_ATTRIBUTE_ARCHIVE);
        OrvixArchive writer;
        // The rule holds on both sides: the writer refuses such a listing when it opens, before an
        // entry can be written.
        EXPECT_EQ(writer.Open(&target, &listing), 1) << name;
        EXPECT_FALSE(OrvixArchive::IsValidEntryName(name.c_str())) << name;
    }
    // An entry without a name at all.
    std::string noName = EntryBytes("n");
    // The entry is cut before the name's length at byte 36, and a length of 0 is put there. That
    // differs from the empty name in the list above, which still has its terminating zero and so a
    // length of 1.
    noName = noName.substr(0, 36) + LE32(0);
    EMemoryFile memory;
    Load(memory, ArchiveHeader() + Record("DirEntry", LE32(1) + noName));
    OrvixArchive archive;
    EXPECT_EQ(archive.Open(&memory, nullptr), 1);
    EXPECT_TRUE(OrvixArchive::IsValidEntryName("名前 with spaces.txt"));
}

TEST(OrvixArchive, ListingCountsAndLengthsAreBoundedByTheRecord) {
    std::string entry = EntryBytes("name");
    std::string withBigName = entry.substr(0, 36) + LE32(0x7FFFFFFF) + "name";
    // The extra info's length is at byte 32 of an entry, the name's at 36. In 32 bits, 0xFFFFFFF0
    // plus the 40 fixed bytes wraps round to 24 and would seem to fit, so a length has to be
    // compared with what is left of the record.
    std::string withBigExtra = entry.substr(0, 32) + LE32(0xFFFFFFF0) + entry.substr(36);
    const struct {
        const char* pszLabel;
        std::string body;
    } cases[] = {
        {"count far beyond the record", LE32(0xFFFFFFFF) + entry},
        {"count one beyond", LE32(2) + entry},
        {"name longer than the record", LE32(1) + withBigName},
        {"extra info longer than the record", LE32(1) + withBigExtra},
        {"cut inside an entry", LE32(1) + entry.substr(0, 20)},
        {"cut inside the name", LE32(1) + entry.substr(0, entry.size() - 2)},
        {"no count", ""},
    };
    for (const auto& c : cases) {
        EMemoryFile memory;
        // The record behind the listing gives a reader bytes to run into, so the limit under test
        // is the end of the listing's own record and not the end of the file.
        Load(memory, ArchiveHeader() + Record("DirEntry", c.body) + Record("filedata", "tail"));
        OrvixArchive archive;
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(archive.Open(&memory, nullptr), 1) << c.pszLabel;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << c.pszLabel;
    }
}

TEST(OrvixArchive, AnyChunkFileWhoseFirstRecordIsAListingOpens) {
    std::string body = LE32(1) + EntryBytes("only", 3, ORVIX_ATTRIBUTE_UTF8_NAME, 0, 16 + 4 + 45);
    uint8_t header[VMCFile::HEADER_SIZE];
    // Opening does not depend on the type text in the file header. The tag of the first record
    // decides: the second file below has the same header but starts with "filedata", and is
    // refused.
    VMCFile::MakeFileHeader(header, 0x7, "another type");
    std::string bytes = std::string(reinterpret_cast<char*>(header), 64) +
                        Record("DirEntry", body) + Record("filedata", "abc");
    EMemoryFile memory;
    Load(memory, bytes);
    OrvixArchive archive;
    ASSERT_EQ(archive.Open(&memory, nullptr), 0);
    ASSERT_EQ(archive.OpenFile("only", nullptr, 1), 0);
    char buffer[4];
    EXPECT_EQ(archive.Read(buffer, 4), 3u);
    EXPECT_EQ(std::string(buffer, 3), "abc");

    EMemoryFile other;
    Load(other, bytes.substr(0, 64) + Record("filedata", "abc"));
    OrvixArchive notArchive;
    EXPECT_EQ(notArchive.Open(&other, nullptr), 1);
}

TEST(OrvixArchive, DescendingIntoAFileOrNothingLeavesTheLevelAlone) {
    EMemoryFile memory;
    WriteArchive(memory, {File("file", "f"), Folder("dir", {File("inner", "i")})});
    OrvixArchive archive;
    ASSERT_EQ(archive.Open(&memory, nullptr), 0);
    const OrvixArchive::EDirectory* pRoot = archive.GetCurrentDirectory();
    EXPECT_EQ(archive.DescendDirectory("file", nullptr), 1);
    EXPECT_EQ(archive.DescendDirectory("missing", nullptr), 1);
    EXPECT_EQ(archive.GetCurrentDirectory(), pRoot);
    EXPECT_EQ(archive.OpenFile("dir", nullptr, 1), 1);  // a folder is not a file
    // The root is left only by closing.
    EXPECT_EQ(archive.AscendDirectory(), 1);
    EXPECT_EQ(archive.GetCurrentDirectory(), pRoot);
    ASSERT_EQ(archive.DescendDirectory("dir", nullptr), 0);
    EXPECT_EQ(archive.AscendDirectory(), 0);
    EXPECT_EQ(archive.GetCurrentDirectory(), pRoot);
    ASSERT_EQ(archive.OpenFile("file", nullptr, 1), 0);
}

TEST(OrvixArchive, AFolderWhoseListingIsDamagedCannotBeEntered) {
    // The folder's "filedata" body starts with something other than a listing.
    std::string root =
        LE32(2) +
        EntryBytes("bad", 0, ORVIX_ATTRIBUTE_DIRECTORY | ORVIX_ATTRIBUTE_UTF8_NAME, 0, 0) +
        EntryBytes("next", 1, ORVIX_ATTRIBUTE_UTF8_NAME, 0, 0);
    size_t nFirst = 16 + root.size();
    std::string folderBody = Record("notalist", "zz");
    size_t nSecond = nFirst + 16 + folderBody.size();
    root = LE32(2) +
           EntryBytes("bad", 0, ORVIX_ATTRIBUTE_DIRECTORY | ORVIX_ATTRIBUTE_UTF8_NAME, 0, nFirst) +
           EntryBytes("next", 1, ORVIX_ATTRIBUTE_UTF8_NAME, 0, nSecond);
    EMemoryFile memory;
    Load(memory, ArchiveHeader() + Record("DirEntry", root) + Record("filedata", folderBody) +
                     Record("filedata", "N"));
    OrvixArchive archive;
    ASSERT_EQ(archive.Open(&memory, nullptr), 0);
    const OrvixArchive::EDirectory* pRoot = archive.GetCurrentDirectory();
    EXPECT_EQ(archive.DescendDirectory("bad", nullptr), 1);
    EXPECT_EQ(archive.GetCurrentDirectory(), pRoot);
    // The archive is still usable.
    ASSERT_EQ(archive.OpenFile("next", nullptr, 1), 0);
    char c = 0;
    EXPECT_EQ(archive.Read(&c, 1), 1u);
    EXPECT_EQ(c, 'N');
}

TEST(OrvixArchive, LeavingAWrittenFolderRewritesItsListingInPlace) {
    EMemoryFile memory;
    memory.Create(0);
    Entries root;
    AddEntry(root, "sub", ORVIX_ATTRIBUTE_DIRECTORY);
    OrvixArchive archive;
    ASSERT_EQ(archive.Open(&memory, &root), 0);
    Entries sub;
    AddEntry(sub, "a.txt", ORVIX_ATTRIBUTE_ARCHIVE);
    ASSERT_EQ(archive.DescendDirectory("sub", &sub), 0);
    ASSERT_EQ(archive.OpenFile("a.txt", nullptr, 1), 0);
    archive.Write("hello", 5);
    ASSERT_EQ(archive.CloseFile(), 0);
    // By now the data is in the file. Leaving the folder and closing the archive only fill in
    // listings whose room was taken when they were first written. That works because a listing's
    // length does not depend on the sizes and offsets in it.
    uint32_t nBefore = memory.GetLength();
    ASSERT_EQ(archive.AscendDirectory(), 0);
    EXPECT_EQ(memory.GetLength(), nBefore);
    ASSERT_EQ(archive.Close(), 0);
    EXPECT_EQ(memory.GetLength(), nBefore);

    memory.Seek(0, VSL_FILE_BEGIN);
    Tree tree = ReadArchive(memory, 1);
    EXPECT_EQ(tree, (Tree{{"sub/", ""}, {"sub/a.txt", "hello"}}));
}

TEST(OrvixArchive, EntriesWithCheckWordsInTheListingReserveThemFromTheStart) {
    EMemoryFile memory;
    memory.Create(0);
    Entries root;
    AddEntry(root, "c", ORVIX_ATTRIBUTE_ARCHIVE, ORVIX_ENCODING_CIPHER32);
    OrvixArchive archive;
    ASSERT_EQ(archive.Open(&memory, &root), 0);
    // The bytes are taken before any entry is written. The 8 bytes have to be there already, since
    // the listing is later rewritten in place and cannot grow without running into the record
    // behind it.
    std::string bytes = Contents(memory);
    // Count, then the entry: its extra info is 8 zero bytes.
    EXPECT_EQ(GetLE32(bytes, 80 + 4 + 32), 8u);
    EXPECT_EQ(bytes.substr(80 + 4 + 36, 8), std::string(8, '\0'));
    EXPECT_EQ(GetLE32(bytes, 80 + 4 + 44), 2u);
    EXPECT_EQ(bytes.substr(80 + 4 + 48, 2), std::string("c\0", 2));
}

TEST(OrvixArchive, NamesReadFromListingsAreWrittenAsUtf8) {
    // These bytes are already UTF-8; only the attribute bit that says so is missing. Reading keeps
    // them as they are, and writing sets the bit without converting them a second time.
    std::string plain = "\xE6\x97\xA5.txt";  // stored without the UTF-8 bit
    std::string body = HandBody({{plain, ORVIX_ATTRIBUTE_ARCHIVE, 0, 0, 0, true}}, {""});
    EMemoryFile source;
    Load(source, ArchiveHeader() + body);
    OrvixArchive reader;
    ASSERT_EQ(reader.Open(&source, nullptr), 0);
    Entries entries;
    ASSERT_EQ(reader.GetFileEntries(entries), 0);

    EMemoryFile target;
    target.Create(0);
    OrvixArchive writer;
    ASSERT_EQ(writer.Open(&target, &entries), 0);
    ASSERT_EQ(writer.Close(), 0);
    std::string bytes = Contents(target);
    EXPECT_EQ(GetLE32(bytes, 84 + 8),
              uint32_t(ORVIX_ATTRIBUTE_ARCHIVE | ORVIX_ATTRIBUTE_UTF8_NAME));
    EXPECT_EQ(bytes.substr(84 + 40, plain.size()), plain);
}

TEST(OrvixArchive, NestingIsCappedWhenWritingAndReading) {
    EMemoryFile memory;
    memory.Create(0);
    Entries root;
    AddEntry(root, "d", ORVIX_ATTRIBUTE_DIRECTORY);
    OrvixArchive archive;
    ASSERT_EQ(archive.Open(&memory, &root), 0);
    // Each level lists a "d" of its own, so there is always a folder to enter and a refusal can
    // only come from the cap. The last one allowed has a "d" as well, which is refused next.
    for (uint32_t i = 0; i < OrvixArchive::kMaxDirectoryDepth; ++i) {
        Entries level;
        AddEntry(level, "d", ORVIX_ATTRIBUTE_DIRECTORY);
        ASSERT_EQ(archive.DescendDirectory("d", &level), 0) << i;
    }
    Entries level;
    AddEntry(level, "d", ORVIX_ATTRIBUTE_DIRECTORY);
    EXPECT_EQ(archive.DescendDirectory("d", &level), 1);
    // The innermost "d" could not be entered, so it was never written.
    EXPECT_EQ(archive.Close(), 1);

    // Reading: one level more than the cap, made by hand.
    std::string body = HandBody({}, {});
    // The nesting is built from the inside out: each turn makes what exists so far the record of a
    // folder in a new listing. The <= gives one turn more than the cap, so the folder refused at
    // the end has a good listing and fails for its depth alone.
    for (uint32_t i = 0; i <= OrvixArchive::kMaxDirectoryDepth; ++i) {
        body = HandBody({{"d", ORVIX_ATTRIBUTE_DIRECTORY, 0, 0}}, {body});
    }
    EMemoryFile deep;
    Load(deep, ArchiveHeader() + body);
    OrvixArchive reader;
    ASSERT_EQ(reader.Open(&deep, nullptr), 0);
    for (uint32_t i = 0; i < OrvixArchive::kMaxDirectoryDepth; ++i) {
        ASSERT_EQ(reader.DescendDirectory("d", nullptr), 0) << i;
    }
    EXPECT_EQ(reader.DescendDirectory("d", nullptr), 1);
}

TEST(OrvixArchive, ARawViewOfAnEntryIsItsStoredBody) {
    EMemoryFile memory;
    WriteArchive(
        memory, {File("plain", "stored bytes"), File("coded", "aaaaaaaa", ORVIX_ENCODING_ORDER_N)});
    OrvixArchive archive;
    ASSERT_EQ(archive.Open(&memory, nullptr), 0);
    // The name is UTF-16 here and still finds "plain" without regard to ASCII case. The view
    // belongs to the caller, who deletes it.
    VSLFileObject* pView = archive.OpenRelativeFile(u"PLAIN", VSL_FILE_READ);
    ASSERT_NE(pView, nullptr);
    char buffer[32];
    // Both arguments are evaluated before the string is built, so buffer is already filled when
    // its bytes are copied.
    EXPECT_EQ(std::string(buffer, pView->Read(buffer, 32)), "stored bytes");
    delete pView;
    pView = archive.OpenRelativeFile(u"coded", VSL_FILE_READ);
    ASSERT_NE(pView, nullptr);
    EXPECT_GT(pView->GetLength(), 4u);  // the code and the XOR word
    delete pView;
    EXPECT_EQ(archive.OpenRelativeFile(u"none", VSL_FILE_READ), nullptr);
}

TEST(OrvixArchive, GetFileEntriesNeedsAnOpenArchive) {
    OrvixArchive archive;
    Entries entries;
    EXPECT_EQ(archive.GetFileEntries(entries), 1);
    EXPECT_EQ(archive.OpenFile("x", nullptr, 1), 1);
    EXPECT_EQ(archive.DescendDirectory("x", nullptr), 1);
    // With nothing open there is nothing to leave or close, so these three return 0, while the
    // calls above that need a listing return 1. Cleanup code may call them without asking first.
    EXPECT_EQ(archive.AscendDirectory(), 0);
    EXPECT_EQ(archive.CloseFile(), 0);
    EXPECT_EQ(archive.Close(), 0);
}

}  // namespace
