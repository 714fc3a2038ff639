// Entries: opening, reading, writing and closing them with their check words.
#include "common/base/archive/orvix_archive.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "common/base/archive/archive_test_support.h"
#include "common/base/codec/codec_test_support.h"
#include "common/base/codec/mgl_orvix_n_coder.h"

using namespace archive_test;

namespace {

// Byte i is 7i plus i / 300, cut to 8 bits. On its own, 7i would repeat every 256 bytes; the slow
// second term breaks that up, so byte 299 is 45 and byte 300 is 53, a step of 8 instead of 7. No
// random source is involved, so a second call gives the expected data.
std::string Pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        s[i] = char((i * 7 + i / 300) & 0xFF);
    }
    return s;
}

// XOR with a nonzero mask changes the byte whatever its value was. The read moves the position on
// by one, hence the second seek before the write. The last seek leaves the file at its start,
// ready for an archive to open it. nAt must fit in an int32_t.
void Corrupt(EMemoryFile& memory, uint64_t nAt) {
    memory.Seek(int32_t(nAt), VSL_FILE_BEGIN);
    uint8_t b = 0;
    memory.Read(&b, 1);
    b ^= 0x5A;
    memory.Seek(int32_t(nAt), VSL_FILE_BEGIN);
    memory.Write(&b, 1);
    memory.Seek(0, VSL_FILE_BEGIN);
}

TEST(OrvixArchiveEntry, AStoredEntryReadsItsSizeThenNothingAndSeeksLikeAFile) {
    EMemoryFile memory;
    WriteArchive(memory, {File("s", "0123456789")});
    for (int bStreaming = 0; bStreaming <= 1; ++bStreaming) {
        memory.Seek(0, VSL_FILE_BEGIN);
        OrvixArchive archive;
        ASSERT_EQ(archive.Open(&memory, nullptr), 0);
        ASSERT_EQ(archive.OpenFile("s", nullptr, bStreaming), 0);
        EXPECT_EQ(archive.GetLength(), 10u);
        char buffer[16];
        EXPECT_EQ(archive.Read(buffer, 16), 10u);
        EXPECT_EQ(archive.Read(buffer, 16), 0u);
        // Four back from 10 is 6; the two bytes there are "67" and leave the position at 8. A seek
        // beyond the end stops at 10, since an entry open for reading does not grow.
        EXPECT_EQ(archive.Seek(-4, VSL_FILE_END), 6u);
        EXPECT_EQ(archive.Read(buffer, 2), 2u);
        EXPECT_EQ(std::string(buffer, 2), "67");
        EXPECT_EQ(archive.GetPosition(), 8u);
        EXPECT_EQ(archive.Seek(100, VSL_FILE_BEGIN), 10u);
        // Stored entries are read from the file even when decoding whole.
        VSLFileObject* pCopy = archive.Duplicate();
        ASSERT_NE(pCopy, nullptr);
        EXPECT_FALSE(pCopy->IsKindOf(&EMemoryFile::m_RuntimeClass));
        delete pCopy;
        EXPECT_EQ(archive.Write("no", 2), 0u);  // opened for reading
        EXPECT_EQ(archive.CloseFile(), 0);
    }
}

TEST(OrvixArchiveEntry, AStoredEntryWhoseBodyDisagreesWithItsSizeDoesNotOpen) {
    // The body holds 10 bytes, so 9 and 11 miss it by one on either side. The low 32 bits of 1 <<
    // 40 are all zero, which catches a comparison that drops the upper half.
    for (uint64_t nListed : {uint64_t(9), uint64_t(11), uint64_t(1) << 40}) {
        // Offsets count from the listing's own record and are stored inside the listing, so it is
        // built twice: with zeros to learn its length, then with the real values, which take the
        // same room. Here 16 + 93 puts the first data record at 109; the next follows 16 + 10
        // bytes later, at 135.
        std::string root = LE32(2) + EntryBytes("bad", nListed, ORVIX_ATTRIBUTE_UTF8_NAME, 0, 0) +
                           EntryBytes("good", 1, ORVIX_ATTRIBUTE_UTF8_NAME, 0, 0);
        uint64_t nFirst = 16 + root.size();
        root = LE32(2) + EntryBytes("bad", nListed, ORVIX_ATTRIBUTE_UTF8_NAME, 0, nFirst) +
               EntryBytes("good", 1, ORVIX_ATTRIBUTE_UTF8_NAME, 0, nFirst + 26);
        EMemoryFile memory;
        Load(memory, ArchiveHeader() + Record("DirEntry", root) + Record("filedata", "0123456789") +
                         Record("filedata", "G"));
        OrvixArchive archive;
        ASSERT_EQ(archive.Open(&memory, nullptr), 0);
        EXPECT_EQ(archive.OpenFile("bad", nullptr, 1), 1);
        EXPECT_FALSE(archive.IsFileOpen());
        // Nothing was left entered: the next entry opens normally.
        ASSERT_EQ(archive.OpenFile("good", nullptr, 1), 0);
        char c = 0;
        EXPECT_EQ(archive.Read(&c, 1), 1u);
        EXPECT_EQ(c, 'G');
    }
}

TEST(OrvixArchiveEntry, AnOrderNEntryIsTheCodeThenTheXorWord) {
    const std::string plain = "ABCDEFGHIJ";
    EMemoryFile memory;
    WriteArchive(memory, {File("ten", plain, ORVIX_ENCODING_ORDER_N)});
    std::string body = StoredBody(memory, "ten");
    ASSERT_GT(body.size(), 4u);

    // Byte i goes into byte i % 4 of the word, taken from the plain data and not from the code.
    // For these ten letters the first byte is 'A' ^ 'E' ^ 'I' = 0x4D, and the whole word is 4D 4E
    // 04 0C.
    uint8_t xorWord[4] = {};
    for (size_t i = 0; i < plain.size(); ++i) {
        xorWord[i % 4] ^= uint8_t(plain[i]);
    }
    EXPECT_EQ(body.substr(body.size() - 4), std::string(reinterpret_cast<char*>(xorWord), 4));

    // The code is a plain order-N bit stream.
    codec_test::MemoryInput in(codec_test::Bytes(body.begin(), body.end() - 4));
    // The decoder runs without the archive, over the body less its last four bytes. A change in
    // the stored form shows up here even if the archive's own reader and writer still agree.
    Orvix::MGLDecodeBitStream bits(0x10000);
    bits.AttachInputStream(&in);
    Orvix::MGLOrvixNDecodeContext decoder(&bits);
    ASSERT_EQ(decoder.PrepareToDecode(), 0);
    char decoded[10];
    ASSERT_EQ(decoder.Read(decoded, 10), 10u);
    EXPECT_EQ(std::string(decoded, 10), plain);

    memory.Seek(0, VSL_FILE_BEGIN);
    OrvixArchive archive;
    ASSERT_EQ(archive.Open(&memory, nullptr), 0);
    const Info* pInfo = archive.GetCurrentDirectory()->Find(OrvixArchive::EFileName("ten"));
    ASSERT_NE(pInfo, nullptr);
    EXPECT_EQ(pInfo->m_nSize, 10u);
    EXPECT_EQ(pInfo->m_nEncoding, ORVIX_ENCODING_ORDER_N);
}

TEST(OrvixArchiveEntry, WhileWritingACodedEntryLengthAndPositionCountPlainBytes) {
    EMemoryFile memory;
    memory.Create(0);
    Entries root;
    AddEntry(root, "c", ORVIX_ATTRIBUTE_ARCHIVE, ORVIX_ENCODING_ORDER_N);
    AddEntry(root, "s", ORVIX_ATTRIBUTE_ARCHIVE);
    OrvixArchive archive;
    ASSERT_EQ(archive.Open(&memory, &root), 0);
    ASSERT_EQ(archive.OpenFile("c", nullptr, 1), 0);
    std::string data(5000, 'q');
    EXPECT_EQ(archive.Write(data.data(), 5000), 5000u);
    EXPECT_EQ(archive.GetLargeLength(), 5000u);
    EXPECT_EQ(archive.GetLargePosition(), 5000u);
    // The unchanged position comes back, which tells the caller that the seek to 0 did not happen.
    // The read below gives 0 because the entry is open for writing.
    EXPECT_EQ(archive.Seek(0, VSL_FILE_BEGIN), 5000u);  // a coded entry does not seek
    char c;
    EXPECT_EQ(archive.Read(&c, 1), 0u);
    ASSERT_EQ(archive.CloseFile(), 0);
    // A stored entry being written grows with seeks, like a file.
    ASSERT_EQ(archive.OpenFile("s", nullptr, 1), 0);
    archive.Write("abc", 3);
    // Seeking to 10 after three bytes extends the entry by seven, and going back to 0 does not
    // shrink it. Only the first three bytes are compared later, which leaves the content of the
    // gap open.
    EXPECT_EQ(archive.Seek(10, VSL_FILE_BEGIN), 10u);
    EXPECT_EQ(archive.GetLength(), 10u);
    archive.Seek(0, VSL_FILE_BEGIN);
    EXPECT_EQ(archive.GetLength(), 10u);
    ASSERT_EQ(archive.CloseFile(), 0);
    ASSERT_EQ(archive.Close(), 0);

    memory.Seek(0, VSL_FILE_BEGIN);
    Tree tree = ReadArchive(memory, 1);
    EXPECT_EQ(tree["c"], data);
    ASSERT_EQ(tree["s"].size(), 10u);
    EXPECT_EQ(tree["s"].substr(0, 3), "abc");
}

TEST(OrvixArchiveEntry, ADamagedXorWordFailsTheCheck) {
    EMemoryFile memory;
    WriteArchive(memory, {File("c", Pattern(20000), ORVIX_ENCODING_ORDER_N)});
    std::string body = StoredBody(memory, "c");
    // The word takes the last four bytes, so size - 2 is its third. The code before it stays
    // intact: decoding yields the right data and only the final comparison fails.
    Corrupt(memory, BodyOffset(memory, "c") + body.size() - 2);

    OrvixArchive archive;
    ASSERT_EQ(archive.Open(&memory, nullptr), 0);
    // Decoded whole, the entry does not open.
    EXPECT_EQ(archive.OpenFile("c", nullptr, 0), 1);
    EXPECT_FALSE(archive.IsFileOpen());
    // Streamed, it reads fully and the check fails when it is closed.
    const Info* pInfo = archive.GetCurrentDirectory()->Find(OrvixArchive::EFileName("c"));
    int nClose = 0;
    // All 20000 bytes come out before the fault is known. Code that streams an entry has to look
    // at the result of CloseFile before it relies on what it read.
    EXPECT_EQ(ReadEntry(archive, *pInfo, 1, &nClose), Pattern(20000));
    EXPECT_EQ(nClose, 1);
}

TEST(OrvixArchiveEntry, DamagedCodeFailsOpenedWholeOrStreamed) {
    EMemoryFile memory;
    WriteArchive(memory, {File("c", Pattern(30000), ORVIX_ENCODING_ORDER_N)});
    Corrupt(memory, BodyOffset(memory, "c") + 40);
    for (int bStreaming = 0; bStreaming <= 1; ++bStreaming) {
        memory.Seek(0, VSL_FILE_BEGIN);
        OrvixArchive archive;
        ASSERT_EQ(archive.Open(&memory, nullptr), 0);
        if (bStreaming == 0) {
            EXPECT_EQ(archive.OpenFile("c", nullptr, 0), 1);
            continue;
        }
        ASSERT_EQ(archive.OpenFile("c", nullptr, 1), 0);
        // The spare room lets a read that went past the entry's size land in the buffer and be
        // caught by the count below: started at 30000, it would end at 34096.
        std::string data(40000, '\0');
        uint32_t nTotal = 0;
        for (uint32_t n; (n = archive.Read(data.data() + nTotal, 4096)) != 0;) {
            nTotal += n;
        }
        EXPECT_LE(nTotal, 30000u);
        EXPECT_EQ(archive.CloseFile(), 1);
    }
}

TEST(OrvixArchiveEntry, ClosingAHalfReadCodedEntryFailsItsCheck) {
    EMemoryFile memory;
    // Zeros after the first half: the XOR word of the half read equals the
    // whole one, so only the count tells the two apart.
    std::string data = Pattern(1000) + std::string(1000, '\0');
    WriteArchive(memory, {File("c", data, ORVIX_ENCODING_ORDER_N)});
    OrvixArchive archive;
    ASSERT_EQ(archive.Open(&memory, nullptr), 0);
    ASSERT_EQ(archive.OpenFile("c", nullptr, 1), 0);
    std::string half(1000, '\0');
    ASSERT_EQ(archive.Read(half.data(), 1000), 1000u);
    EXPECT_EQ(archive.GetPosition(), 1000u);
    // Closing does not decode the rest to catch up: 1000 of 2000 bytes were counted, and that
    // gives 1. A reader that stops early on purpose gets the same result.
    EXPECT_EQ(archive.CloseFile(), 1);
}

TEST(OrvixArchiveEntry, CodedReadsStopAtTheEntrysSize) {
    EMemoryFile memory;
    WriteArchive(memory, {File("c", "exactly this", ORVIX_ENCODING_ORDER_N)});
    OrvixArchive archive;
    ASSERT_EQ(archive.Open(&memory, nullptr), 0);
    ASSERT_EQ(archive.OpenFile("c", nullptr, 1), 0);
    EXPECT_EQ(archive.GetLength(), 12u);
    char buffer[64];
    // Asking for 64 gives 12, because the listed size bounds the read; the check word that follows
    // the code is not handed out as data. Reading to the end is what lets the close succeed.
    EXPECT_EQ(archive.Read(buffer, 64), 12u);
    EXPECT_EQ(archive.Read(buffer, 64), 0u);
    EXPECT_EQ(archive.CloseFile(), 0);
}

// Records each progress call and answers the second with 7, a value unlike the 0 and 1 that
// OpenFile returns in the other tests, so it can be seen to pass through unchanged. The list
// itself serves as the call counter.
class CountingArchive : public OrvixArchive {
public:
    int OnProgress(uint32_t nDone, uint32_t nTotal) override {
        m_calls.push_back({nDone, nTotal});
        return m_calls.size() == 2 ? 7 : 0;
    }
    // Public so that a test can fill it beforehand: with two entries already in it, the next call
    // makes three, the size is not 2 at any later check, and nothing is aborted.
    std::vector<std::pair<uint32_t, uint32_t>> m_calls;
};

TEST(OrvixArchiveEntry, ProgressCanAbortWholeDecodingWithItsValue) {
    EMemoryFile memory;
    WriteArchive(memory, {File("c", Pattern(50000), ORVIX_ENCODING_ORDER_N)});
    CountingArchive archive;
    ASSERT_EQ(archive.Open(&memory, nullptr), 0);
    EXPECT_EQ(archive.OpenFile("c", nullptr, 0), 7);
    EXPECT_FALSE(archive.IsFileOpen());
    ASSERT_EQ(archive.m_calls.size(), 2u);
    // Progress counts plain bytes, in steps of 16384, against the entry's size. The second call
    // returns 7 at 32768, and the lack of a third shows that decoding stopped there.
    EXPECT_EQ(archive.m_calls[0], std::make_pair(16384u, 50000u));
    EXPECT_EQ(archive.m_calls[1], std::make_pair(32768u, 50000u));
    // After the abort, the entry can be opened again.
    archive.m_calls.clear();
    archive.m_calls.push_back({0, 0});
    archive.m_calls.push_back({0, 0});
    ASSERT_EQ(archive.OpenFile("c", nullptr, 0), 0);
    EXPECT_EQ(archive.GetLength(), 50000u);
    EXPECT_EQ(archive.Seek(-10, VSL_FILE_END), 49990u);
    // Seeks stop at both ends. Cut to 32 bits, 1 << 40 would be 0 and land at the start instead of
    // at 50000. INT64_MIN plus the position 50000 is still far below zero and gives 0.
    EXPECT_EQ(archive.SeekLarge(int64_t(1) << 40, VSL_FILE_BEGIN), 50000u);
    EXPECT_EQ(archive.SeekLarge(INT64_MIN, VSL_FILE_CURRENT), 0u);
    VSLFileObject* pCopy = archive.Duplicate();
    ASSERT_NE(pCopy, nullptr);
    EXPECT_TRUE(pCopy->IsKindOf(&EMemoryFile::m_RuntimeClass));
    EXPECT_EQ(pCopy->GetLength(), 50000u);
    delete pCopy;
    EXPECT_EQ(archive.CloseFile(), 0);
}

TEST(OrvixArchiveEntry, UnknownEncodingsFailToOpen) {
    const uint32_t encodings[] = {0x12345, 0x80000000, 0x20000010, 0xE0000010, 0x00000010};
    for (uint32_t nEncoding : encodings) {
        EXPECT_FALSE(OrvixArchive::IsEncodingAvailable(nEncoding));
        // Writing: the entry does not open and nothing is entered.
        EMemoryFile memory;
        memory.Create(0);
        Entries root;
        AddEntry(root, "x", ORVIX_ATTRIBUTE_ARCHIVE, nEncoding);
        AddEntry(root, "y", ORVIX_ATTRIBUTE_ARCHIVE);
        OrvixArchive writer;
        // An unknown encoding does not make Open fail. It is refused entry by entry in OpenFile,
        // so the other entries stay within reach.
        ASSERT_EQ(writer.Open(&memory, &root), 0);
        EXPECT_EQ(writer.OpenFile("x", nullptr, 1), 1);
        ASSERT_EQ(writer.OpenFile("y", nullptr, 1), 0);
        writer.Write("y", 1);
        ASSERT_EQ(writer.CloseFile(), 0);
        // "x" was listed but never written: the archive is incomplete.
        EXPECT_EQ(writer.Close(), 1);
        // Reading: the same (the entry's record made by hand; the writer
        // made none).
        EMemoryFile stored;
        Load(stored,
             ArchiveHeader() + HandBody({{"x", ORVIX_ATTRIBUTE_ARCHIVE, 1, 0, 0, false, nEncoding},
                                         {"y", ORVIX_ATTRIBUTE_ARCHIVE, 1, 1}},
                                        {"x", "y"}));
        OrvixArchive reader;
        ASSERT_EQ(reader.Open(&stored, nullptr), 0);
        EXPECT_EQ(reader.OpenFile("x", nullptr, 1), 1);
        EXPECT_EQ(reader.OpenFile("x", nullptr, 0), 1);
        ASSERT_EQ(reader.OpenFile("y", nullptr, 1), 0);
        char c = 0;
        EXPECT_EQ(reader.Read(&c, 1), 1u);
    }
    for (uint32_t nEncoding : {ORVIX_ENCODING_STORED, ORVIX_ENCODING_CIPHER32,
                               ORVIX_ENCODING_BIT_SHUFFLE, ORVIX_ENCODING_ORDER_N,
                               ORVIX_ENCODING_ORDER_N_CIPHER32, ORVIX_ENCODING_ORDER_N_SHUFFLE}) {
        EXPECT_TRUE(OrvixArchive::IsEncodingAvailable(nEncoding)) << nEncoding;
    }
}

TEST(OrvixArchiveEntry, ACodedEntryWithoutRoomForItsCheckWordDoesNotOpen) {
    for (const std::string& body : {std::string(), std::string("abc")}) {
        // An entry of size 0 does open when its word is present, so the short body is what counts
        // here: "abc" is one byte less than the word needs. The first listing only measures the
        // length; the offset comes to 16 + 46 = 62.
        std::string root =
            LE32(1) + EntryBytes("c", 0, ORVIX_ATTRIBUTE_UTF8_NAME, ORVIX_ENCODING_ORDER_N, 0);
        root = LE32(1) + EntryBytes("c", 0, ORVIX_ATTRIBUTE_UTF8_NAME, ORVIX_ENCODING_ORDER_N,
                                    16 + root.size());
        EMemoryFile memory;
        Load(memory, ArchiveHeader() + Record("DirEntry", root) + Record("filedata", body));
        OrvixArchive archive;
        ASSERT_EQ(archive.Open(&memory, nullptr), 0);
        EXPECT_EQ(archive.OpenFile("c", nullptr, 1), 1);
        EXPECT_EQ(archive.OpenFile("c", nullptr, 0), 1);
    }
}

TEST(OrvixArchiveEntry, ACodedEntryOf4GiBOrMoreIsStreamedEvenWhenAskedWhole) {
    // Listed as 4 GiB; its body is the code of 3 bytes and their XOR word.
    EMemoryFile probe;
    WriteArchive(probe, {File("c", "abc", ORVIX_ENCODING_ORDER_N)});
    std::string body = StoredBody(probe, "c");
    std::string root = LE32(1) + EntryBytes("c", uint64_t(1) << 32, ORVIX_ATTRIBUTE_UTF8_NAME,
                                            ORVIX_ENCODING_ORDER_N, 0);
    root = LE32(1) + EntryBytes("c", uint64_t(1) << 32, ORVIX_ATTRIBUTE_UTF8_NAME,
                                ORVIX_ENCODING_ORDER_N, 16 + root.size());
    EMemoryFile memory;
    Load(memory, ArchiveHeader() + Record("DirEntry", root) + Record("filedata", body));
    OrvixArchive archive;
    ASSERT_EQ(archive.Open(&memory, nullptr), 0);
    for (int bStreaming = 0; bStreaming <= 1; ++bStreaming) {
        ASSERT_EQ(archive.OpenFile("c", nullptr, bStreaming), 0);
        EXPECT_EQ(archive.GetLargeLength(), uint64_t(1) << 32);
        VSLFileObject* pCopy = archive.Duplicate();
        ASSERT_NE(pCopy, nullptr);
        EXPECT_FALSE(pCopy->IsKindOf(&EMemoryFile::m_RuntimeClass));  // nothing in memory
        delete pCopy;
        char buffer[16];
        // The listed size no longer ends the read after the real data, so the decoder may hand out
        // more than three bytes. Only the first three are certain.
        EXPECT_GE(archive.Read(buffer, 16), 3u);
        EXPECT_EQ(std::string(buffer, 3), "abc");
        // Its data ends long before the listed size: the check fails.
        EXPECT_EQ(archive.CloseFile(), 1);
    }
}

TEST(OrvixArchiveEntry, AnEmptyCodedEntryChecksOut) {
    EMemoryFile memory;
    WriteArchive(memory, {File("e", "", ORVIX_ENCODING_ORDER_N)});
    EXPECT_EQ(StoredBody(memory, "e").substr(StoredBody(memory, "e").size() - 4),
              std::string(4, '\0'));
    memory.Seek(0, VSL_FILE_BEGIN);
    EXPECT_EQ(ReadArchive(memory, 0), (Tree{{"e", ""}}));
}

// One way to run out of room while writing. The label becomes part of the test's name, so it has
// to be unique and made of letters, digits and underscores.
struct FailingWriteCase {
    const char* pszLabel;
    uint32_t nEncoding;
    uint64_t nBudget;  // bytes the file takes before it fails
};

class OrvixArchiveFailingWrite : public testing::TestWithParam<FailingWriteCase> {};

TEST_P(OrvixArchiveFailingWrite, ClosingTheEntryOrTheArchiveReportsIt) {
    const FailingWriteCase& c = GetParam();
    ShortMemoryFile memory(c.nBudget);
    memory.Create(0);
    Entries root;
    AddEntry(root, "big", ORVIX_ATTRIBUTE_ARCHIVE, c.nEncoding);
    OrvixArchive archive;
    ASSERT_EQ(archive.Open(&memory, &root), 0);
    ASSERT_EQ(archive.OpenFile("big", nullptr, 1), 0);
    // Random bytes hardly compress, so the code of 100000 of them exceeds a budget of 50000 as
    // well. The results of Write are ignored on purpose: whichever call meets the failure, both
    // closes must still report it.
    codec_test::Bytes data = codec_test::RandomBytes(100000, 3);
    for (size_t i = 0; i < data.size(); i += 10000) {
        archive.Write(data.data() + i, 10000);
    }
    EXPECT_EQ(archive.CloseFile(), 1);
    EXPECT_EQ(archive.Close(), 1);
}

// Even the budget of 200 has to cover the file header, the listing and the opening of the entry,
// which must succeed; it then runs out early in the code.
INSTANTIATE_TEST_SUITE_P(
    Encodings, OrvixArchiveFailingWrite,
    testing::Values(FailingWriteCase{"stored_in_data", ORVIX_ENCODING_STORED, 50000},
                    FailingWriteCase{"order_n_in_code", ORVIX_ENCODING_ORDER_N, 50000},
                    FailingWriteCase{"order_n_early", ORVIX_ENCODING_ORDER_N, 200}),
    [](const testing::TestParamInfo<FailingWriteCase>& info) { return info.param.pszLabel; });

TEST(OrvixArchiveEntry, TheCheckWordIsWrittenLastSoAFullDiskAtItFails) {
    // Find how many bytes a good archive needs, then allow one fewer than
    // the entry's end (the last byte of its XOR word).
    EMemoryFile probe;
    WriteArchive(probe, {File("c", Pattern(3000), ORVIX_ENCODING_ORDER_N)});
    std::string body = StoredBody(probe, "c");
    uint64_t nEnd = BodyOffset(probe, "c") + body.size();

    // Name, encoding and data match the probe, so the layout does too. All of the code fits and
    // only the end of the word does not; a close that ignored the result of its last write would
    // return 0.
    ShortMemoryFile memory(nEnd - 1);
    memory.Create(0);
    Entries root;
    AddEntry(root, "c", ORVIX_ATTRIBUTE_ARCHIVE, ORVIX_ENCODING_ORDER_N);
    OrvixArchive archive;
    ASSERT_EQ(archive.Open(&memory, &root), 0);
    ASSERT_EQ(archive.OpenFile("c", nullptr, 1), 0);
    std::string data = Pattern(3000);
    archive.Write(data.data(), uint32_t(data.size()));
    EXPECT_EQ(archive.CloseFile(), 1);
}

}  // namespace
