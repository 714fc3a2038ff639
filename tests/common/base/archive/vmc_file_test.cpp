/*
 * Exercises VMCFile over in-memory files in both directions. Reading tests assemble a byte image
 * with the helpers, load it, open it with a null header and walk it with DescendRecord and
 * AscendRecord; writing tests pass a header to Open, write through the container and inspect the
 * bytes left in the EMemoryFile. An image is a 64-byte header followed by records, each an 8-byte
 * tag, an 8-byte little-endian length and a body that may itself hold records. Open,
 * DescendRecord, AscendRecord and Close return 0 on success, and a failed Open or search returns
 * 1. A record has to be left with AscendRecord before its next sibling can be entered.
 */
#include "common/base/archive/vmc_file.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>

namespace {

std::string Contents(EMemoryFile& file) {
    return std::string(reinterpret_cast<const char*>(file.GetBuffer()), file.GetLength());
}

// Takes the lowest byte first by shifting, so the result does not depend on the host's byte order:
// 26 becomes 1A followed by seven zero bytes.
std::string LE64(uint64_t n) {
    std::string s;
    for (int i = 0; i < 8; ++i) {
        s.push_back(char(n >> (8 * i)));
    }
    return s;
}

// Copies exactly eight bytes from pszTag, so callers pad shorter tags with spaces themselves. The
// length counts the body alone, without the 16 bytes of tag and length before it.
std::string Record(const char* pszTag, const std::string& body) {
    return std::string(pszTag, 8) + LE64(body.size()) + body;
}

// The null description makes MakeFileHeader fill in the default text for nType.
std::string Header(uint32_t nType = VMC_FILE_TYPE_ARCHIVE) {
    uint8_t header[VMCFile::HEADER_SIZE];
    VMCFile::MakeFileHeader(header, nType, nullptr);
    return std::string(reinterpret_cast<char*>(header), sizeof(header));
}

// A memory file holding the bytes, positioned at 0.
void Load(EMemoryFile& file, const std::string& bytes) {
    file.Create(uint32_t(bytes.size()));
    file.Write(bytes.data(), uint32_t(bytes.size()));
    file.Seek(0, VSL_FILE_BEGIN);
}

// Reads from the current position in a single call and shrinks the string to the count returned.
// The default limit of 1 MiB is larger than the bodies used here, so the result shows where the
// record stops.
std::string ReadAll(VSLFileObject& file, uint32_t nMax = 1 << 20) {
    std::string s(nMax, '\0');
    s.resize(file.Read(s.data(), nMax));
    return s;
}

TEST(VMCFile, OneRecordMakesTheDocumentedNinetyByteFile) {
    EMemoryFile memory;
    memory.Create(0);
    VMCFile container;
    uint8_t header[VMCFile::HEADER_SIZE];
    VMCFile::MakeFileHeader(header, VMC_FILE_TYPE_ARCHIVE, nullptr);
    ASSERT_EQ(container.Open(&memory, header), 0);
    ASSERT_EQ(container.DescendRecord("filedata"), 0);
    EXPECT_EQ(container.Write("0123456789", 10), 10u);
    EXPECT_EQ(container.AscendRecord(), 0);
    EXPECT_EQ(container.Close(), 0);

    // The explicit length keeps the two zero bytes, at which a plain C string would end.
    std::string expected("Zavra\x1A\0\0", 8);
    // The type 0x02000400 is stored low byte first, and the four bytes after it at offset 12 are
    // zero.
    expected += std::string("\x00\x04\x00\x02", 4) + std::string(4, '\0');
    // The description field is 32 bytes from offset 16; this text has 18 characters and zeros fill
    // the rest.
    expected += std::string("Orvix-Archive file") + std::string(32 - 18, '\0');
    // The root length at offset 56 leaves out the file header: 16 bytes of record head plus 10 of
    // body make 26, and with the 64-byte header the file has 90 bytes.
    expected += std::string(8, '\0') + LE64(26);
    expected += Record("filedata", "0123456789");
    ASSERT_EQ(Contents(memory).size(), 90u);
    EXPECT_EQ(Contents(memory), expected);
}

TEST(VMCFile, DescriptionsAreCutTo41AndThenTo32Characters) {
    const std::string description(50, 'd');
    uint8_t header[VMCFile::HEADER_SIZE];
    VMCFile::MakeFileHeader(header, 0x12345678, description.c_str());
    // MakeFileHeader lets 41 characters run from offset 16 to 56, so the last nine lie past the
    // 32-byte description field, over bytes that the finished file needs for zeros and the root
    // length.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(header) + 16, 48),
              std::string(41, 'd') + std::string(7, '\0'));

    EMemoryFile memory;
    memory.Create(0);
    VMCFile container;
    ASSERT_EQ(container.Open(&memory, header), 0);
    EXPECT_EQ(container.Close(), 0);
    std::string finished = Contents(memory);
    ASSERT_EQ(finished.size(), 64u);
    EXPECT_EQ(finished.substr(16, 32), std::string(32, 'd'));
    // The nine surplus characters are gone: offset 48 holds eight zeros, and the root length is 0
    // because no record was written.
    EXPECT_EQ(finished.substr(48), std::string(8, '\0') + LE64(0));
}

TEST(VMCFile, DefaultDescriptionsFollowTheType) {
    const struct {
        uint32_t nType;
        const char* pszDescription;
    } cases[] = {
        {0x02000400, "Orvix-Archive file"},
        {0x03000100, "Zavra Rasterized Image format"},
        {0x03001100, "ZGL-3D surface attribute file"},
        {0x03001200, "ZGL-3D model object file"},
        {0x7, "undefined VMC file"},
    };
    // A type without a text of its own, such as 0x7, gets the fallback description instead of an
    // empty one.
    for (const auto& c : cases) {
        uint8_t header[VMCFile::HEADER_SIZE];
        VMCFile::MakeFileHeader(header, c.nType, nullptr);
        EXPECT_STREQ(reinterpret_cast<char*>(header) + 16, c.pszDescription);
    }
}

TEST(VMCFile, HeadersThatAreNotChunkFilesFail) {
    std::string good = Header() + Record("filedata", "x");
    std::string zeroWord = good;
    zeroWord[12] = 1;
    std::string signature = good;
    signature[7] = 1;
    std::string lowerCase = good;
    lowerCase[0] = 'z';
    // Each case breaks one rule: the word at offset 12 must be zero, the signature must match to
    // its eighth byte and in letter case, and all 64 header bytes must be present, so 63 bytes or
    // none fail.
    const std::string cases[] = {zeroWord, signature, lowerCase, good.substr(0, 63), ""};
    for (const std::string& bytes : cases) {
        EMemoryFile memory;
        Load(memory, bytes);
        VMCFile container;
        EXPECT_EQ(container.Open(&memory, nullptr), 1);
        // A failed Open must not leave a root record open, hence depth 0 and not 1.
        EXPECT_EQ(container.GetRecordDepth(), 0u);
    }
    // The unchanged bytes open, which shows that the failures above come from the single change in
    // each case.
    EMemoryFile memory;
    Load(memory, good);
    VMCFile container;
    EXPECT_EQ(container.Open(&memory, nullptr), 0);
}

TEST(VMCFile, RootLengthIsTheFileLessItsHeaderWhateverTheHeaderSays) {
    std::string bytes = Header() + Record("filedata", "abc");
    bytes.replace(56, 8, LE64(5));  // wrong on purpose
    EMemoryFile memory;
    Load(memory, bytes);
    VMCFile container;
    ASSERT_EQ(container.Open(&memory, nullptr), 0);
    // 16 bytes of record head plus 3 of body give 19, the file's 83 bytes less the 64-byte header;
    // the stored 5 is ignored.
    EXPECT_EQ(container.GetLargeLength(), 19u);
}

TEST(VMCFile, FindingATagSkipsTheRecordsBeforeIt) {
    std::string bytes =
        Header() + Record("DirEntry", std::string(363, 'L')) + Record("filedata", "payload");
    EMemoryFile memory;
    Load(memory, bytes);
    VMCFile container;
    ASSERT_EQ(container.Open(&memory, nullptr), 0);
    ASSERT_EQ(container.DescendRecord("filedata"), 0);
    // The body start counts from the beginning of the file, not of the parent: header, then the
    // skipped record's head and body, then this record's head, 459 in all.
    EXPECT_EQ(container.GetRecordBodyStart(), 64u + 16 + 363 + 16);
    EXPECT_EQ(container.GetLargeLength(), 7u);
    EXPECT_EQ(ReadAll(container), "payload");
    container.AscendRecord();
    // Nothing after it: a search fails without leaving the root.
    EXPECT_EQ(container.DescendRecord(nullptr), 1);
    EXPECT_EQ(container.GetRecordDepth(), 1u);
}

TEST(VMCFile, AnAllOnesLengthReachesTheEndOfTheFile) {
    std::string bytes = Header() + "filedata" + std::string(8, '\xFF') + "rest of the file";
    EMemoryFile memory;
    Load(memory, bytes);
    VMCFile container;
    ASSERT_EQ(container.Open(&memory, nullptr), 0);
    ASSERT_EQ(container.DescendRecord(nullptr), 0);
    // The stored length is cut to the 16 bytes that really follow the record head.
    EXPECT_EQ(container.GetLargeLength(), 16u);
    EXPECT_EQ(ReadAll(container), "rest of the file");
}

TEST(VMCFile, ReadsAndSeeksStayInsideAReadRecord) {
    std::string body(100, '\0');
    for (int i = 0; i < 100; ++i) {
        body[i] = char(i);
    }
    std::string bytes = Header() + Record("filedata", body) + Record("next    ", "N");
    EMemoryFile memory;
    Load(memory, bytes);
    VMCFile container;
    ASSERT_EQ(container.Open(&memory, nullptr), 0);
    ASSERT_EQ(container.DescendRecord(nullptr), 0);
    // In a record being read, positions are relative to its body and held between 0 and its
    // length, so 150 becomes 100.
    EXPECT_EQ(container.Seek(150, VSL_FILE_BEGIN), 100u);
    EXPECT_EQ(container.Seek(-5, VSL_FILE_END), 95u);
    char buffer[10];
    // From position 95 only five bytes of the record are left, so the read comes up short and does
    // not run on into the next tag.
    EXPECT_EQ(container.Read(buffer, 10), 5u);
    EXPECT_EQ(buffer[0], 95);
    EXPECT_EQ(container.Seek(-1000, VSL_FILE_CURRENT), 0u);
    // The most extreme offsets must end at the nearer limit as well, without wrapping round to the
    // other side.
    EXPECT_EQ(container.SeekLarge(INT64_MIN, VSL_FILE_END), 0u);
    EXPECT_EQ(container.SeekLarge(INT64_MAX, VSL_FILE_CURRENT), 100u);
    // Overwriting inside a read record never spills into the next one.
    container.Seek(98, VSL_FILE_BEGIN);
    // Two bytes of room remain at position 98. The other two would have landed on the tag of the
    // record that is read next.
    EXPECT_EQ(container.Write("XYZW", 4), 2u);
    container.AscendRecord();
    ASSERT_EQ(container.DescendRecord(nullptr), 0);
    EXPECT_EQ(ReadAll(container), "N");
}

TEST(VMCFile, LeavingAHalfReadRecordMovesToItsEnd) {
    std::string bytes = Header() + Record("first   ", "0123456789") + Record("second  ", "S");
    EMemoryFile memory;
    Load(memory, bytes);
    VMCFile container;
    ASSERT_EQ(container.Open(&memory, nullptr), 0);
    ASSERT_EQ(container.DescendRecord(nullptr), 0);
    char buffer[4];
    container.Read(buffer, 4);
    // Six bytes are still unread. Were they not skipped, the next tag would be taken from
    // "456789se".
    container.AscendRecord();
    ASSERT_EQ(container.DescendRecord(nullptr), 0);
    EXPECT_EQ(std::memcmp(container.GetRecordTag(), "second  ", 8), 0);
}

TEST(VMCFile, AChildRecordNeverReachesBeyondItsParent) {
    // The child claims 1000 bytes inside a parent of 40.
    std::string child = std::string("child   ") + LE64(1000) + std::string(24, 'c');
    std::string bytes = Header() + Record("parent  ", child) + Record("after   ", "AFTER");
    EMemoryFile memory;
    Load(memory, bytes);
    VMCFile container;
    ASSERT_EQ(container.Open(&memory, nullptr), 0);
    ASSERT_EQ(container.DescendRecord("parent"), 0);
    ASSERT_EQ(container.DescendRecord("child"), 0);
    // The child's head uses 16 of the parent's 40 bytes, which leaves 24 for its body whatever it
    // claims.
    EXPECT_EQ(container.GetLargeLength(), 24u);
    EXPECT_EQ(ReadAll(container), std::string(24, 'c'));
    EXPECT_EQ(container.Seek(0, VSL_FILE_END), 24u);
    container.AscendRecord();
    // Leaving the parent has to end at the parent's own end; going by the child's claimed 1000
    // bytes would miss the record "after".
    container.AscendRecord();
    ASSERT_EQ(container.DescendRecord(nullptr), 0);
    EXPECT_EQ(ReadAll(container), "AFTER");
}

TEST(VMCFile, SearchingPastRecordsWithHugeLengthsEnds) {
    // Lengths that would move backwards or far beyond the file if taken as
    // they are.
    const uint64_t lengths[] = {~uint64_t(0) - 15, ~uint64_t(0), uint64_t(1) << 63, 1u << 30};
    // The first length is 2^64 - 16; adding the 16-byte head wraps to 0, which would find the same
    // record again without end. 2^63 turns negative as a signed offset, and 2^30 lies far beyond
    // the file.
    for (uint64_t nLength : lengths) {
        std::string bytes = Header() + "skipme  " + LE64(nLength) + std::string(64, 's');
        EMemoryFile memory;
        Load(memory, bytes);
        VMCFile container;
        ASSERT_EQ(container.Open(&memory, nullptr), 0);
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(container.DescendRecord("missing"), 1);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
        EXPECT_EQ(container.GetRecordDepth(), 1u);
    }
}

TEST(VMCFile, WrittenRecordsGrowWithSeeksAndNest) {
    EMemoryFile memory;
    memory.Create(0);
    VMCFile container;
    uint8_t header[VMCFile::HEADER_SIZE];
    VMCFile::MakeFileHeader(header, 0x7, "nest");
    ASSERT_EQ(container.Open(&memory, header), 0);
    ASSERT_TRUE(container.IsWriting());
    ASSERT_EQ(container.DescendRecord("outer"), 0);
    ASSERT_EQ(container.DescendRecord("inner"), 0);
    container.Write("abc", 3);
    // A seek beyond the end makes the record that long.
    EXPECT_EQ(container.Seek(150, VSL_FILE_BEGIN), 150u);
    // Unlike a record being read, one being written grows with a seek past its end, although only
    // three bytes were written to it.
    EXPECT_EQ(container.GetLargeLength(), 150u);
    // Going back and overwriting does not shorten it.
    container.Seek(0, VSL_FILE_BEGIN);
    container.Write("A", 1);
    // The position is 1 here. Ascending must still go to the record's end at 150, or "tail" would
    // overwrite the inner body.
    EXPECT_EQ(container.AscendRecord(), 0);
    // Goes straight into the body of "outer", so one record can hold both a child and plain bytes
    // after it.
    container.Write("tail", 4);
    EXPECT_EQ(container.AscendRecord(), 0);
    EXPECT_EQ(container.Close(), 0);

    std::string bytes = Contents(memory);
    ASSERT_EQ(bytes.size(), 64u + 16 + 16 + 150 + 4);
    // Each length covers everything nested below it: 186 for the root, 170 for "outer" with the
    // inner head, body and tail, and 150 for "inner".
    EXPECT_EQ(bytes.substr(56, 8), LE64(16 + 16 + 150 + 4));
    EXPECT_EQ(bytes.substr(64, 16), std::string("outer   ") + LE64(16 + 150 + 4));
    EXPECT_EQ(bytes.substr(80, 16), std::string("inner   ") + LE64(150));
    EXPECT_EQ(bytes.substr(96, 3), "Abc");
    EXPECT_EQ(bytes.substr(246), "tail");
}

TEST(VMCFile, DuplicatesMoveIndependently) {
    std::string bytes = Header() + Record("a       ", "0123456789");
    EMemoryFile memory;
    Load(memory, bytes);
    VMCFile container;
    ASSERT_EQ(container.Open(&memory, nullptr), 0);
    ASSERT_EQ(container.DescendRecord(nullptr), 0);
    char c;
    container.Seek(3, VSL_FILE_BEGIN);
    // The copy starts in the same record at the same position, but then keeps a position of its
    // own. The caller owns it and deletes it below.
    VSLFileObject* pCopy = container.Duplicate();
    ASSERT_NE(pCopy, nullptr);
    EXPECT_TRUE(pCopy->IsKindOf(&VMCFile::m_RuntimeClass));
    EXPECT_EQ(pCopy->GetLength(), 10u);
    EXPECT_EQ(pCopy->GetPosition(), 3u);
    pCopy->Read(&c, 1);
    EXPECT_EQ(c, '3');
    pCopy->Read(&c, 1);
    // The copy has already read two bytes and stands at 5; the original still reads from 3.
    container.Read(&c, 1);
    EXPECT_EQ(c, '3');
    // The root counts as one level, so standing inside "a" is depth 2.
    EXPECT_EQ(static_cast<VMCFile*>(pCopy)->GetRecordDepth(), 2u);
    delete pCopy;
    // Deleting the copy leaves the original open and where its own single read put it.
    EXPECT_EQ(container.GetPosition(), 4u);
}

TEST(VMCFile, TagsShorterThanEightCharactersArePaddedWithSpaces) {
    uint8_t tag[8];
    VMCFile::MakeTag(tag, "header");
    // A tag fills all eight bytes and has no terminating zero, so it is compared with memcmp and
    // not as a string.
    EXPECT_EQ(std::memcmp(tag, "header  ", 8), 0);
    VMCFile::MakeTag(tag, "toolongtag");
    EXPECT_EQ(std::memcmp(tag, "toolongt", 8), 0);
}

}  // namespace
