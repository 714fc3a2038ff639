// Entries of every encoding: written and read back with the right and a
// wrong password, their check words, and the cipher encodings' extra info.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/base/archive/archive_test_support.h"
#include "common/base/archive/orvix_archive.h"
#include "common/base/codec/codec_test_support.h"
#include "common/base/codec/mgl_simple_crypt32.h"
#include "common/base/codec/zri_bshf_buffer.h"

using namespace archive_test;

namespace {

// All encodings used here but the stored one, whose body is not transformed.
const uint32_t kCoded[] = {ORVIX_ENCODING_CIPHER32, ORVIX_ENCODING_BIT_SHUFFLE,
                           ORVIX_ENCODING_ORDER_N, ORVIX_ENCODING_ORDER_N_CIPHER32,
                           ORVIX_ENCODING_ORDER_N_SHUFFLE};
// Leaves out plain order-N coding, because the tests that use this list need the password to
// matter.
const uint32_t kEnciphered[] = {ORVIX_ENCODING_CIPHER32, ORVIX_ENCODING_BIT_SHUFFLE,
                                ORVIX_ENCODING_ORDER_N_CIPHER32, ORVIX_ENCODING_ORDER_N_SHUFFLE};

std::string Data(size_t n, uint32_t nSeed) {
    codec_test::Bytes b = codec_test::RepetitiveBytes(n, nSeed);
    return std::string(b.begin(), b.end());
}

// Writes the entries, each with its encoding, under one password.
void WriteEntries(EMemoryFile& memory, const std::vector<Node>& nodes, const char* pszPassword,
                  uint32_t nPiece = 5000) {
    // Passing a listing to Open starts a new archive for writing; the readers below pass null
    // instead. A failed ASSERT returns from this helper alone, so the calling test carries on with
    // an incomplete file.
    memory.Create(0);
    Entries listing;
    ListingOf(nodes, listing);
    OrvixArchive archive;
    ASSERT_EQ(archive.Open(&memory, &listing), 0);
    for (const Node& n : nodes) {
        ASSERT_EQ(archive.OpenFile(n.m_strName.c_str(), pszPassword, 1), 0) << n.m_strName;
        for (size_t i = 0; i < n.m_strData.size(); i += nPiece) {
            // The last piece is what remains: 16385 bytes go out as 5000, 5000, 5000 and 1385. An
            // empty entry is opened and closed without a write.
            uint32_t nCount = uint32_t(std::min<size_t>(nPiece, n.m_strData.size() - i));
            ASSERT_EQ(archive.Write(n.m_strData.data() + i, nCount), nCount);
        }
        // Length and position count plain bytes, whatever the encoding makes of them in the file.
        EXPECT_EQ(archive.GetLargeLength(), n.m_strData.size());
        EXPECT_EQ(archive.GetLargePosition(), n.m_strData.size());
        ASSERT_EQ(archive.CloseFile(), 0) << n.m_strName;
    }
    ASSERT_EQ(archive.Close(), 0);
    // Several tests open the archive right after this call without seeking, so the file has to be
    // left at its start.
    memory.Seek(0, VSL_FILE_BEGIN);
}

struct ReadResult {
    int nOpen;
    std::string strData;
    // Stays -1 when the entry did not open, which sets it apart from the 0 and 1 of CloseFile.
    int nClose;
};

// Opens the entry with the password, reads everything it gives, closes it.
ReadResult ReadBack(EMemoryFile& memory, const char* pszName, const char* pszPassword,
                    int bStreaming, uint32_t nPiece = 0x10000) {
    // The same memory file is read many times, and each reader leaves it at some other position.
    memory.Seek(0, VSL_FILE_BEGIN);
    OrvixArchive archive;
    EXPECT_EQ(archive.Open(&memory, nullptr), 0);
    ReadResult r{archive.OpenFile(pszName, pszPassword, bStreaming), "", -1};
    if (r.nOpen != 0) {
        return r;
    }
    std::vector<char> block(nPiece);
    for (;;) {
        uint32_t n = archive.Read(block.data(), nPiece);
        // 0 can mean the end of the entry or a decoder that gave up; the result of CloseFile tells
        // the two apart.
        if (n == 0) {
            break;
        }
        r.strData.append(block.data(), n);
    }
    r.nClose = archive.CloseFile();
    return r;
}

// Searches the current directory, so the entry has to be in the one the archive stands in. The
// result is null when the name is not there.
const Info* FindInfo(OrvixArchive& archive, const char* pszName) {
    return archive.GetCurrentDirectory()->Find(OrvixArchive::EFileName(pszName));
}

void Flip(EMemoryFile& memory, uint64_t nAt) {
    memory.Seek(int32_t(nAt), VSL_FILE_BEGIN);
    uint8_t b = 0;
    memory.Read(&b, 1);
    // XOR with a nonzero value always changes the byte, whatever it was. The read moved the
    // position on, so a second seek must come before the write.
    b ^= 0x21;
    memory.Seek(int32_t(nAt), VSL_FILE_BEGIN);
    memory.Write(&b, 1);
    memory.Seek(0, VSL_FILE_BEGIN);
}

// One name per encoding, so a test can find an entry from its encoding alone. "e" and 8 hex digits
// take 10 bytes with the closing zero.
std::string Name(uint32_t nEncoding) {
    char buf[16];
    std::snprintf(buf, sizeof(buf), "e%08X", nEncoding);
    return buf;
}

}  // namespace

TEST(OrvixArchiveEncodings, EveryEncodingRoundTripsWholeAndStreamed) {
    const uint32_t encodings[] = {ORVIX_ENCODING_STORED,           ORVIX_ENCODING_CIPHER32,
                                  ORVIX_ENCODING_BIT_SHUFFLE,      ORVIX_ENCODING_ORDER_N,
                                  ORVIX_ENCODING_ORDER_N_CIPHER32, ORVIX_ENCODING_ORDER_N_SHUFFLE};
    // 0 and 1 are the smallest cases, 33 is one byte past a 32-byte cipher block, and 16385 is one
    // past the 16384-byte step of whole decoding.
    for (size_t nSize : {0u, 1u, 33u, 16385u, 100000u}) {
        std::vector<Node> nodes;
        for (uint32_t nEncoding : encodings) {
            nodes.push_back(
                File(Name(nEncoding), Data(nSize, nEncoding + uint32_t(nSize)), nEncoding));
        }
        EMemoryFile memory;
        WriteEntries(memory, nodes, "correct horse");
        for (const Node& n : nodes) {
            // With 0 the entry is decoded whole inside OpenFile; with 1 it is decoded as it is
            // read. The streamed piece of 777 bytes is no multiple of 32 or 4, so reads end inside
            // blocks and words.
            for (int bStreaming = 0; bStreaming <= 1; ++bStreaming) {
                ReadResult r = ReadBack(memory, n.m_strName.c_str(), "correct horse", bStreaming,
                                        bStreaming ? 777 : 0x10000);
                EXPECT_EQ(r.nOpen, 0) << n.m_strName << " " << nSize;
                EXPECT_EQ(r.strData, n.m_strData) << n.m_strName << " " << nSize;
                EXPECT_EQ(r.nClose, 0) << n.m_strName << " " << nSize;
            }
        }
    }
}

// Streamed reads in pieces of any length: whole cipher blocks go straight to
// the caller and the check word takes words, whatever the piece's offset.
TEST(OrvixArchiveEncodings, StreamedReadsInOddPiecesPassTheCheck) {
    const uint32_t encodings[] = {ORVIX_ENCODING_CIPHER32, ORVIX_ENCODING_BIT_SHUFFLE};
    std::vector<Node> nodes;
    for (uint32_t nEncoding : encodings) {
        // 5003 = 156 * 32 + 11, so the entry ends inside a block and inside a word.
        nodes.push_back(File(Name(nEncoding), Data(5003, nEncoding), nEncoding));
    }
    EMemoryFile memory;
    WriteEntries(memory, nodes, "pieces");
    for (const Node& n : nodes) {
        // Lengths below a word, around one block, one short of three blocks, and one that spans
        // many blocks at once.
        for (uint32_t nPiece : {1u, 3u, 31u, 32u, 33u, 95u, 4096u}) {
            ReadResult r = ReadBack(memory, n.m_strName.c_str(), "pieces", 1, nPiece);
            EXPECT_EQ(r.nOpen, 0) << n.m_strName << " " << nPiece;
            EXPECT_EQ(r.strData, n.m_strData) << n.m_strName << " " << nPiece;
            EXPECT_EQ(r.nClose, 0) << n.m_strName << " " << nPiece;
        }
    }
}

TEST(OrvixArchiveEncodings, AWrongPasswordFailsTheCheck) {
    std::vector<Node> nodes;
    for (uint32_t nEncoding : kEnciphered) {
        nodes.push_back(File(Name(nEncoding), Data(20000, nEncoding), nEncoding));
    }
    EMemoryFile memory;
    WriteEntries(memory, nodes, "right");
    for (const Node& n : nodes) {
        // Decoded whole, the entry does not open; streamed, it reads other
        // bytes (or stops early) and fails when it is closed.
        EXPECT_EQ(ReadBack(memory, n.m_strName.c_str(), "wrong", 0).nOpen, 1) << n.m_strName;
        ReadResult r = ReadBack(memory, n.m_strName.c_str(), "wrong", 1);
        ASSERT_EQ(r.nOpen, 0) << n.m_strName;
        // Streaming hands out bytes before the check is complete, so a caller must not rely on
        // them until CloseFile has returned 0.
        EXPECT_NE(r.strData, n.m_strData) << n.m_strName;
        EXPECT_EQ(r.nClose, 1) << n.m_strName;
        // No password is a wrong password too.
        EXPECT_EQ(ReadBack(memory, n.m_strName.c_str(), nullptr, 0).nOpen, 1) << n.m_strName;
    }
}

TEST(OrvixArchiveEncodings, NoPasswordIsTheEmptyPassword) {
    std::vector<Node> nodes;
    for (uint32_t nEncoding : kEnciphered) {
        nodes.push_back(File(Name(nEncoding), Data(3000, nEncoding), nEncoding));
    }
    EMemoryFile memory;
    // Written with null and read back below with "", so the two must lead to the same key.
    WriteEntries(memory, nodes, nullptr);
    for (const Node& n : nodes) {
        ReadResult r = ReadBack(memory, n.m_strName.c_str(), "", 0);
        EXPECT_EQ(r.nOpen, 0) << n.m_strName;
        EXPECT_EQ(r.strData, n.m_strData);
    }
    // The bit-shuffle cipher's default password stands in for an empty one:
    // with another default, those entries no longer check out.
    vslSetBSHFDefaultPassword("another default");
    EXPECT_EQ(ReadBack(memory, Name(ORVIX_ENCODING_BIT_SHUFFLE).c_str(), nullptr, 0).nOpen, 1);
    // The 32-bit cipher takes no notice of that default, so its entry still opens.
    EXPECT_EQ(ReadBack(memory, Name(ORVIX_ENCODING_CIPHER32).c_str(), nullptr, 0).nOpen, 0);
    // The default is shared by the whole process, so it must be put back for the tests that
    // follow. EXPECT rather than ASSERT above makes sure this line is reached.
    vslSetBSHFDefaultPassword(nullptr);
    EXPECT_EQ(ReadBack(memory, Name(ORVIX_ENCODING_BIT_SHUFFLE).c_str(), nullptr, 0).nOpen, 0);
}

TEST(OrvixArchiveEncodings, EncipheredBodiesDoNotShowThePlainBytes) {
    // Text (a block of zeros would stay zeros under the bit shuffle).
    codec_test::Bytes text = codec_test::RealText();
    std::string plain(text.begin(), text.begin() + 4096);
    std::vector<Node> nodes;
    for (uint32_t nEncoding : {ORVIX_ENCODING_CIPHER32, ORVIX_ENCODING_BIT_SHUFFLE}) {
        nodes.push_back(File(Name(nEncoding), plain, nEncoding));
    }
    EMemoryFile memory;
    WriteEntries(memory, nodes, "pw");
    for (const Node& n : nodes) {
        std::string body = StoredBody(memory, n.m_strName.c_str());
        // The body may be longer than the text: the bit-shuffle encoding adds its 4-byte XOR word.
        ASSERT_GE(body.size(), plain.size());
        size_t nSame = 0;
        for (size_t i = 0; i < plain.size(); ++i) {
            nSame += body[i] == plain[i];
        }
        // Unrelated bytes agree about once in 256, some 16 times in 4096. The limit of 512 leaves
        // ample room for chance but not for text that shows through.
        EXPECT_LT(nSame, plain.size() / 8) << n.m_strName;
    }
}

TEST(OrvixArchiveEncodings, CipherEntriesKeepTheCrcAndTheCipherWordInTheirExtraInfo) {
    std::string plain = Data(33, 4);
    EMemoryFile memory;
    WriteEntries(memory, {File("c", plain, ORVIX_ENCODING_CIPHER32)}, "pw");
    OrvixArchive archive;
    ASSERT_EQ(archive.Open(&memory, nullptr), 0);
    const Info* pInfo = FindInfo(archive, "c");
    ASSERT_NE(pInfo, nullptr);
    // Two words of 4 bytes: the CRC-32 first, the cipher word after it.
    ASSERT_EQ(pInfo->m_nExtraInfoLength, 8u);
    EXPECT_EQ(pInfo->m_nSize, 33u);
    uint32_t nCrc;
    std::memcpy(&nCrc, pInfo->m_pExtraInfo, 4);
    // The CRC covers the 33 plain bytes, without the cipher's padding.
    EXPECT_EQ(nCrc, uint32_t(crc32(0, reinterpret_cast<const Bytef*>(plain.data()), 33)));
    // The body is the 32-bit cipher's: one block and one word.
    std::string body = StoredBody(memory, "c");
    // 33 is rounded up to a multiple of 4: 32 + 4 = 36. The listed size stays 33, and it alone
    // tells where the padding begins.
    EXPECT_EQ(body.size(), 36u);
    // Deciphered with the stored word, it gives the plain bytes and padding.
    uint32_t nWord;
    std::memcpy(&nWord, pInfo->m_pExtraInfo + 4, 4);
    codec_test::MemoryInput in(codec_test::Bytes(body.begin(), body.end()));
    Orvix::MGLDecrypt32InputStream dec(&in);
    dec.SetPassword(u"pw");
    // The password and the stored word are both set before the first read, since the deciphering
    // depends on them.
    dec.SetDecryptKey(nWord);
    char out[40];
    ASSERT_EQ(dec.Read(out, 40), 36u);
    // The last three of the 36 bytes are padding and are left out of the comparison.
    EXPECT_EQ(std::string(out, 33), plain);
}

TEST(OrvixArchiveEncodings, BitShuffleBodiesAreWholeBlocksThenTheXorWord) {
    std::string plain = Data(33, 5);
    EMemoryFile memory;
    WriteEntries(memory, {File("b", plain, ORVIX_ENCODING_BIT_SHUFFLE)}, "pw");
    std::string body = StoredBody(memory, "b");
    // 33 bytes fill up to 64, and the 4-byte check word comes on top.
    ASSERT_EQ(body.size(), 64u + 4u);
    uint8_t xorWord[4] = {};
    for (size_t i = 0; i < plain.size(); ++i) {
        // Byte i goes into place i % 4, the same as XORing whole words with the last one filled up
        // with zeros. Here byte 32 falls on place 0.
        xorWord[i % 4] ^= uint8_t(plain[i]);
    }
    // The word is computed from the plain bytes and stored as it is, not enciphered.
    EXPECT_EQ(body.substr(64), std::string(reinterpret_cast<char*>(xorWord), 4));
}

TEST(OrvixArchiveEncodings, ADamagedBitShuffleXorWordFailsWholeAndAtTheClose) {
    std::string plain = Data(5000, 6);
    EMemoryFile memory;
    WriteEntries(memory, {File("b", plain, ORVIX_ENCODING_BIT_SHUFFLE)}, "pw");
    std::string body = StoredBody(memory, "b");
    // The body's last byte belongs to the XOR word, so the data itself is untouched: streaming
    // gives the right bytes and still fails at the close.
    Flip(memory, BodyOffset(memory, "b") + body.size() - 1);
    EXPECT_EQ(ReadBack(memory, "b", "pw", 0).nOpen, 1);
    ReadResult r = ReadBack(memory, "b", "pw", 1);
    ASSERT_EQ(r.nOpen, 0);
    EXPECT_EQ(r.strData, plain);
    EXPECT_EQ(r.nClose, 1);
}

TEST(OrvixArchiveEncodings, DamagedCodeOrCipherTextFailsTheCheck) {
    for (uint32_t nEncoding : kCoded) {
        std::string plain = Data(30000, nEncoding);
        EMemoryFile memory;
        WriteEntries(memory, {File("x", plain, nEncoding)}, "pw");
        // Offset 100 lies in the code or cipher text, far from the check word at the end.
        Flip(memory, BodyOffset(memory, "x") + 100);
        EXPECT_EQ(ReadBack(memory, "x", "pw", 0).nOpen, 1) << std::hex << nEncoding;
        ReadResult r = ReadBack(memory, "x", "pw", 1);
        ASSERT_EQ(r.nOpen, 0);
        // Damaged code may decode to other bytes or stop early, so the amount has an upper bound
        // but no exact value.
        EXPECT_LE(r.strData.size(), plain.size());
        EXPECT_EQ(r.nClose, 1) << std::hex << nEncoding;
    }
}

TEST(OrvixArchiveEncodings, ReadingHalfACodedEntryFailsAtTheClose) {
    for (uint32_t nEncoding : kCoded) {
        // The half left unread is all zeros, which do not change an XOR word. Comparing that word
        // alone would pass after 1000 bytes, so the close has to notice the missing bytes as well.
        std::string plain = Data(1000, 7) + std::string(1000, '\0');
        EMemoryFile memory;
        WriteEntries(memory, {File("x", plain, nEncoding)}, "pw");
        OrvixArchive archive;
        ASSERT_EQ(archive.Open(&memory, nullptr), 0);
        ASSERT_EQ(archive.OpenFile("x", "pw", 1), 0);
        std::string half(1000, '\0');
        ASSERT_EQ(archive.Read(half.data(), 1000), 1000u);
        EXPECT_EQ(archive.GetPosition(), 1000u);
        EXPECT_EQ(archive.CloseFile(), 1) << std::hex << nEncoding;
    }
}

TEST(OrvixArchiveEncodings, CipherReadsStopAtTheEntrysSize) {
    // The 32-bit cipher gives 36 bytes for 33; the entry gives 33.
    EMemoryFile memory;
    WriteEntries(memory, {File("c", Data(33, 8), ORVIX_ENCODING_CIPHER32)}, "pw");
    OrvixArchive archive;
    ASSERT_EQ(archive.Open(&memory, nullptr), 0);
    ASSERT_EQ(archive.OpenFile("c", "pw", 1), 0);
    EXPECT_EQ(archive.GetLength(), 33u);
    char buffer[64];
    EXPECT_EQ(archive.Read(buffer, 64), 33u);
    EXPECT_EQ(archive.Read(buffer, 64), 0u);
    // The 3 padding bytes were never handed out, and that does not count as an incomplete read.
    EXPECT_EQ(archive.CloseFile(), 0);
}

TEST(OrvixArchiveEncodings, ACipherEntryWithoutItsExtraInfoDoesNotOpen) {
    // Listed with only 4 bytes of extra info: neither the cipher word nor
    // the CRC-32 is there, so the entry can be neither read nor checked.
    for (uint32_t nEncoding : {ORVIX_ENCODING_CIPHER32, ORVIX_ENCODING_ORDER_N_CIPHER32}) {
        for (const std::string& extra : {std::string(), std::string(4, '\0')}) {
            std::string root =
                LE32(1) + EntryBytes("c", 4, ORVIX_ATTRIBUTE_UTF8_NAME, nEncoding, 0, extra);
            // Built a second time because the body's offset depends on the listing's own size: the
            // first pass measures it, this one fills in 16 bytes of record header plus that size.
            // The offset field has a fixed width, so the size does not change between the passes.
            root = LE32(1) + EntryBytes("c", 4, ORVIX_ATTRIBUTE_UTF8_NAME, nEncoding,
                                        16 + root.size(), extra);
            EMemoryFile memory;
            Load(memory, ArchiveHeader() + Record("DirEntry", root) + Record("filedata", "abcd"));
            OrvixArchive archive;
            ASSERT_EQ(archive.Open(&memory, nullptr), 0);
            EXPECT_EQ(archive.OpenFile("c", nullptr, 1), 1);
            EXPECT_EQ(archive.OpenFile("c", nullptr, 0), 1);
            // A refused open leaves no entry half open, in either mode.
            EXPECT_FALSE(archive.IsFileOpen());
        }
    }
}

TEST(OrvixArchiveEncodings, EntriesOfFourGigabytesAndMoreAreStreamed) {
    // An entry whose listed size is 2^32 + 10 (its body holds only the first
    // bytes): asked to decode it whole, the archive streams it instead of
    // sizing a memory file by the low 32 bits.
    for (uint32_t nEncoding : kCoded) {
        std::string plain = Data(10, 9);
        EMemoryFile memory;
        WriteEntries(memory, {File("big", plain, nEncoding)}, "pw");
        // The one entry's size field follows the listing's record header and
        // its count.
        const uint64_t nHuge = (uint64_t(1) << 32) + 10;
        // The low 32 bits of this size are 10, exactly the true length. Code that cut the size to
        // 32 bits would read the entry without any error, which is what the checks below would
        // reveal.
        std::string size = LE64(nHuge);
        // 64 bytes of archive header, 16 of record header and 4 of count: the size field is at
        // offset 84.
        memory.Seek(64 + 16 + 4, VSL_FILE_BEGIN);
        memory.Write(size.data(), 8);
        memory.Seek(0, VSL_FILE_BEGIN);
        OrvixArchive archive;
        ASSERT_EQ(archive.Open(&memory, nullptr), 0);
        ASSERT_EQ(FindInfo(archive, "big")->m_nSize, nHuge);
        ASSERT_EQ(archive.OpenFile("big", "pw", 0), 0) << std::hex << nEncoding;
        EXPECT_EQ(archive.GetLargeLength(), nHuge);
        char buffer[64];
        // The listed size no longer cuts off the cipher's padding, so more than 10 bytes may come:
        // the 32-bit cipher fills 10 up to 12.
        EXPECT_GE(archive.Read(buffer, 64), 10u);
        EXPECT_EQ(std::string(buffer, 10), plain);
        EXPECT_EQ(archive.CloseFile(), 1);  // far from all of it was there
    }
}

TEST(OrvixArchiveEncodings, ARefusingFileFailsTheEntryAndTheArchive) {
    for (uint32_t nEncoding : kEnciphered) {
        // Both budgets are far below the data's size, so the file runs out early in one case and
        // well into the entry in the other.
        for (uint64_t nBudget : {uint64_t(300), uint64_t(30000)}) {
            ShortMemoryFile memory(nBudget);
            memory.Create(0);
            Entries root;
            AddEntry(root, "big", ORVIX_ATTRIBUTE_ARCHIVE, nEncoding);
            OrvixArchive archive;
            ASSERT_EQ(archive.Open(&memory, &root), 0);
            ASSERT_EQ(archive.OpenFile("big", "pw", 1), 0);
            // Random bytes hardly shrink under order-N coding, so the coded entries also exceed
            // 30000 bytes.
            codec_test::Bytes data = codec_test::RandomBytes(100000, 3);
            for (size_t i = 0; i < data.size(); i += 10000) {
                // The result is ignored on purpose: encoders may hold data back, so the failure
                // need not show in the write that caused it. CloseFile must report it in any case.
                archive.Write(data.data() + i, 10000);
            }
            EXPECT_EQ(archive.CloseFile(), 1) << std::hex << nEncoding << " " << nBudget;
            // The failure stays with the archive after its entry is closed.
            EXPECT_EQ(archive.Close(), 1);
        }
    }
}

TEST(OrvixArchiveEncodings, ProgressReportsWholeDecodingOfCipherEntries) {
    class Counting : public OrvixArchive {
    public:
        int OnProgress(uint32_t nDone, uint32_t) override {
            m_done.push_back(nDone);
            // The call is recorded before the test, so the second call is the one that returns 7.
            // A nonzero value stops the decoding, and OpenFile hands that same value back.
            return m_done.size() == 2 ? 7 : 0;
        }
        std::vector<uint32_t> m_done;
    };
    for (uint32_t nEncoding : kEnciphered) {
        EMemoryFile memory;
        WriteEntries(memory, {File("p", Data(50000, 10), nEncoding)}, "pw");
        Counting archive;
        ASSERT_EQ(archive.Open(&memory, nullptr), 0);
        // Mode 0 is needed here, because whole decoding takes place inside OpenFile.
        EXPECT_EQ(archive.OpenFile("p", "pw", 0), 7);
        // One call per 16384 decoded bytes. The next would come at 49152, still inside the 50000,
        // so its absence shows that decoding stopped.
        EXPECT_EQ(archive.m_done, (std::vector<uint32_t>{16384, 32768}));
        EXPECT_FALSE(archive.IsFileOpen());
    }
}

TEST(OrvixArchiveEncodings, ACodeThatEndsOnAWholeBlockReadsBack) {
    // Input whose order-N code is exactly 64 bytes and whose last symbol
    // needs no further code bits (found by search; see the codec context
    // tests): the decoder looks for a word after the code before that
    // symbol, finds none in the bit-shuffle encoding (nothing is added after
    // the code), and still decodes it.
    std::mt19937 rng(1);
    // The C++ standard fixes the sequence of mt19937 for a given seed. Plain % is used because the
    // library's distributions may differ between implementations.
    std::string data;
    // The input of the last round, 4002, is the one kept. The earlier rounds must still be run,
    // since their draws bring the generator to the right state.
    for (int i = 0; i <= 4002; ++i) {
        data.clear();
        size_t n = 1 + rng() % 400;
        for (size_t k = 0; k < n; ++k) {
            // "aab" makes 'a' twice as likely as 'b', an uneven mix that codes into few bits.
            data.push_back("aab"[rng() % 3]);
        }
    }
    for (uint32_t nEncoding : {ORVIX_ENCODING_ORDER_N, ORVIX_ENCODING_ORDER_N_SHUFFLE,
                               ORVIX_ENCODING_ORDER_N_CIPHER32}) {
        EMemoryFile memory;
        WriteEntries(memory, {File("w", data, nEncoding)}, "pw");
        if (nEncoding != ORVIX_ENCODING_ORDER_N_CIPHER32) {
            // Also guards the search result: if the coder changed so that this input no longer
            // gave 64 bytes, the test would fail here instead of silently missing its case. The
            // cipher variant is left out because its body is laid out differently.
            EXPECT_EQ(StoredBody(memory, "w").size(), 64u + 4u);  // the code, the XOR word
        }
        for (int bStreaming = 0; bStreaming <= 1; ++bStreaming) {
            ReadResult r = ReadBack(memory, "w", "pw", bStreaming);
            EXPECT_EQ(r.nOpen, 0) << std::hex << nEncoding;
            EXPECT_EQ(r.strData, data) << std::hex << nEncoding;
        }
    }
}
