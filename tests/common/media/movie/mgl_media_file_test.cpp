/*
 * Builds small movie files in memory from nested chunk records and checks what MGLMediaFile makes
 * of them when it opens them. The body builders supply fixed record contents, Movie wraps header
 * records and one stream record into a whole file, and Opened runs Open and keeps the result
 * beside the file object. The tests then read the parsed fields and the m_nFoundRecords bits,
 * which show the header records that were accepted. They cover the order of records, damaged or
 * missing records, text encodings, false lengths and reopening.
 */
#include "common/media/movie/mgl_media_file.h"

#include <gtest/gtest.h>

#include "common/system/s_test_memory_file.h"
#include "support/chunk_bytes.h"

using namespace QgxTest;
using Orvix::MGLMediaFile;
using s_test::MemoryFile;

namespace {

// Five 32-bit values make a body of 20 bytes. The fourth is read back as the frame count (10) and
// the fifth as the total time (1000), so changing either one breaks the first test.
ByteVector FileHeaderBody(uint32_t nVersion) {
    ByteVector b;
    for (uint32_t v : {nVersion, 0u, 1u, 10u, 1000u}) {
        AppendU32(b, v);
    }
    return b;
}

// Ten 32-bit values, 40 bytes in all. The negative architecture is cast to unsigned to be stored
// and must read back as -16. The short-record case cuts this body to 39 bytes, so its size
// matters.
ByteVector SoundInfoBody() {
    ByteVector b;
    for (uint32_t v : {0u, 0x105u, uint32_t(-16), 2u, 44100u, 0u, 10u, 0u, 1u, 16u}) {
        AppendU32(b, v);
    }
    return b;
}

// The nine values fill bytes 0 to 35, zeros pad up to offset 52 where the block size 3 is stored,
// and more zeros bring the body to 68 bytes. The padding keeps the block size at the offset it is
// read from.
ByteVector ImageInfoBody() {
    ByteVector b;
    for (uint32_t v : {0u, 1u, uint32_t(-4), 1u, 64u, uint32_t(-48), 32u, 0u, 0x40101u}) {
        AppendU32(b, v);
    }
    b.resize(52, 0);
    AppendU32(b, 3);
    b.resize(68, 0);
    return b;
}

// A movie file with the header records given and a stream record with a
// frame record inside.
ByteVector Movie(const ByteVector& headerRecords) {
    // The stream record follows the header record as a sibling, not inside it. The frame's three
    // bytes are what the first test measures after descending into it.
    return Concat({ChunkFileHeader(), ChunkRecord("Header", headerRecords),
                   ChunkRecord("Stream", ChunkRecord("Frame", ByteVector{1, 2, 3}))});
}

struct Opened {
    MGLMediaFile file;
    int nResult;
    // The result is stored, not asserted, so tests that expect a failure can still look at the
    // fields filled in before it.
    explicit Opened(const ByteVector& bytes) { nResult = file.Open(new MemoryFile(bytes), true); }
};

}  // namespace

TEST(MGLMediaFile, OpensWithSoundOnlyOrImageOnlyAndStandsInTheStream) {
    for (bool bSound : {true, false}) {
        ByteVector info = bSound ? ChunkRecord("SoundInf", SoundInfoBody())
                                 : ChunkRecord("ImageInf", ImageInfoBody());
        Opened o(Movie(Concat({ChunkRecord("FileHdr", FileHeaderBody(0x00020100)), info})));
        ASSERT_EQ(o.nResult, 0) << bSound;
        // The file header accounts for bit 0x01, sound information for 0x08 and image information
        // for 0x04. Header plus sound therefore gives 0x09, header plus image 0x05.
        EXPECT_EQ(o.file.m_nFoundRecords, bSound ? 0x09u : 0x05u);
        ASSERT_NE(o.file.GetCurrentRecord(), nullptr);
        EXPECT_TRUE(MGLMediaFile::MatchChunkId(o.file.GetCurrentRecord()->m_tag, "Stream"));
        // The position counts from the start of the stream record's body, so 0 means that no frame
        // has been read yet and DescendChunk finds the first one.
        EXPECT_EQ(o.file.GetPosition(), 0u);
        ASSERT_EQ(o.file.DescendChunk("Frame"), 0);
        EXPECT_EQ(o.file.GetLength(), 3u);
        if (bSound) {
            EXPECT_EQ(o.file.m_soundInfo.m_nTransformation, 0x105u);
            EXPECT_EQ(o.file.m_soundInfo.m_nArchitecture, -16);
            EXPECT_EQ(o.file.m_soundInfo.m_nBitsPerSample, 16u);
        } else {
            EXPECT_EQ(o.file.m_imageInfo.m_nArchitecture, -4);
            EXPECT_EQ(o.file.m_imageInfo.m_nHeight, -48);
            EXPECT_EQ(o.file.m_imageInfo.m_nSampling, 0x40101u);
            EXPECT_EQ(o.file.m_imageInfo.m_nBlockSize, 3u);
        }
        EXPECT_EQ(o.file.m_header.m_nFrameCount, 10u);
        EXPECT_EQ(o.file.m_header.m_nTotalTime, 1000u);
    }
    EXPECT_STREQ(Orvix::MGLMediaFile().GetClassName(), "Orvix::MGLMediaFile");
    MGLMediaFile f;
    EXPECT_TRUE(f.IsKindOf(&SSystem::SChunkFile::m_RuntimeClass));
    EXPECT_TRUE(f.IsKindOf(&SSystem::SFileDomainInterface::m_RuntimeClass));
}

TEST(MGLMediaFile, RecordsBeforeTheFileHeaderAreSkipped) {
    Opened o(Movie(Concat(
        {ChunkRecord("SoundInf", SoundInfoBody()), ChunkRecord("cpyright", ByteVector{'x'}),
         ChunkRecord("FileHdr", FileHeaderBody(1)), ChunkRecord("ImageInf", ImageInfoBody())})));
    ASSERT_EQ(o.nResult, 0);
    // The sound record came before the file header, so its bit 0x08 is absent: 0x01 + 0x04 = 0x05,
    // not 0x0D.
    EXPECT_EQ(o.file.m_nFoundRecords, 0x05u);
    EXPECT_EQ(o.file.m_strCopyright.GetLength(), 0u);
}

TEST(MGLMediaFile, Failures) {
    struct Case {
        const char* name;
        ByteVector bytes;
    };
    const ByteVector sound = ChunkRecord("SoundInf", SoundInfoBody());
    const ByteVector hdr = ChunkRecord("FileHdr", FileHeaderBody(0x00020100));
    ByteVector badSignature = Movie(Concat({hdr, sound}));
    badSignature[0] = 'X';
    ByteVector shortSound = SoundInfoBody();
    // One byte less than the 40 bytes of a full sound body.
    shortSound.resize(39);
    // Each case breaks one condition for opening. The version case is one above 0x00020100, which
    // the first test opens, and the short file header has 19 bytes instead of 20. A sound record
    // that is too short does not count as information, so a file with nothing else fails.
    const Case cases[] = {
        {"signature", badSignature},
        {"version above",
         Movie(Concat({ChunkRecord("FileHdr", FileHeaderBody(0x00020101)), sound}))},
        {"no file header", Movie(sound)},
        {"short file header", Movie(Concat({ChunkRecord("FileHdr", ByteVector(19, 0)), sound}))},
        {"no information", Movie(Concat({hdr, ChunkRecord("PrevwInf", ByteVector(68, 0))}))},
        {"short sound only", Movie(Concat({hdr, ChunkRecord("SoundInf", shortSound)}))},
        {"no stream", Concat({ChunkFileHeader(), ChunkRecord("Header", Concat({hdr, sound}))})},
        {"no header", Concat({ChunkFileHeader(), ChunkRecord("Stream", ByteVector{})})},
    };
    for (const Case& c : cases) {
        Opened o(c.bytes);
        EXPECT_NE(o.nResult, 0) << c.name;
    }
}

TEST(MGLMediaFile, Texts) {
    struct Case {
        ByteVector body;
        std::u16string expected;
    };
    // FF FE selects little-endian UTF-16 and EF BB BF selects UTF-8. Without a mark, 41 00 becomes
    // two characters, A and a zero, so the expected string needs an explicit length.
    const Case cases[] = {
        {{0xFF, 0xFE, 0x41, 0x00}, u"A"},
        {{0x41, 0x00}, std::u16string(u"A\0", 2)},
        {{0xFF, 0xFE, 0x41, 0x00, 0x42}, u"A"},  // an odd last byte is ignored
        {{0xEF, 0xBB, 0xBF, 0xE3, 0x81, 0x82}, u"\u3042"},
        {{0xFF}, u"\uFFFD"},
    };
    for (const Case& c : cases) {
        Opened o(Movie(
            Concat({ChunkRecord("FileHdr", FileHeaderBody(1)), ChunkRecord("cpyright", c.body),
                    ChunkRecord("descript", c.body), ChunkRecord("SoundInf", SoundInfoBody())})));
        ASSERT_EQ(o.nResult, 0);
        EXPECT_EQ(o.file.m_nFoundRecords, 0x39u);
        if (c.body.size() > 1) {
            // Building the string from pointer and length keeps an embedded zero in the
            // comparison; a zero-terminated read would stop at it.
            EXPECT_EQ(std::u16string(o.file.m_strCopyright.GetText(),
                                     size_t(o.file.m_strCopyright.GetLength())),
                      c.expected);
            EXPECT_EQ(o.file.m_strDescription.Compare(o.file.m_strCopyright), 0);
        }
    }
}

TEST(MGLMediaFile, SequenceEntriesAndTheirBit) {
    ByteVector body;
    AppendU64(body, 0x1122334455667788ull);
    AppendU64(body, 7);
    AppendU32(body, 0xFFFFFFFF);  // 20 bytes: the last 4 are not an entry
    Opened o(Movie(Concat({ChunkRecord("FileHdr", FileHeaderBody(1)), ChunkRecord("Sequence", body),
                           ChunkRecord("SoundInf", SoundInfoBody())})));
    ASSERT_EQ(o.nResult, 0);
    ASSERT_EQ(o.file.m_sequence.GetLength(), 2u);
    EXPECT_EQ(o.file.m_sequence[0], 0x1122334455667788ull);
    EXPECT_EQ(o.file.m_sequence[1], 7u);
    // The sequence adds bit 0x80 to the 0x09 of header and sound, even though its body ends in a
    // partial entry.
    EXPECT_EQ(o.file.m_nFoundRecords, 0x89u);
}

// The lengths of records are not trusted: a sequence or a text that claims
// more than the file holds (or more than 4 GiB, whose low 32 bits are small)
// reads what is there and allocates no more.
TEST(MGLMediaFile, LengthsBeyondTheBytesPresent) {
    ByteVector body;
    AppendU64(body, 5);
    AppendU64(body, 6);
    // The middle value has 8 as its low 32 bits, so a length cut to 32 bits would yield one entry
    // instead of two. The last value still fits in 32 bits but far exceeds the 16 bytes present.
    for (uint64_t nClaimed : {uint64_t(1) << 40, (uint64_t(1) << 32) + 8, uint64_t(0xFFFFFFF0)}) {
        // The claimed record is last inside "Header  ", which is cut there too.
        ByteVector header = Concat({ChunkRecord("FileHdr", FileHeaderBody(1)),
                                    ChunkRecord("SoundInf", SoundInfoBody()),
                                    ChunkRecord("Sequence", body, nClaimed)});
        Opened o(Concat({ChunkFileHeader(), ChunkRecord("Header", header)}));
        // No stream record after it: the open fails, but the list holds what
        // the file had.
        EXPECT_NE(o.nResult, 0);
        ASSERT_EQ(o.file.m_sequence.GetLength(), 2u) << nClaimed;
        EXPECT_EQ(o.file.m_sequence[1], 6u);
        ByteVector text = {0xFF, 0xFE, 'B', 0};
        header = Concat({ChunkRecord("FileHdr", FileHeaderBody(1)),
                         ChunkRecord("SoundInf", SoundInfoBody()),
                         ChunkRecord("descript", text, nClaimed)});
        Opened t(Concat({ChunkFileHeader(), ChunkRecord("Header", header)}));
        EXPECT_EQ(std::u16string(t.file.m_strDescription.GetText(),
                                 size_t(t.file.m_strDescription.GetLength())),
                  u"B");
    }
}

TEST(MGLMediaFile, TextsAreCappedAtOneMebibyte) {
    // With no byte order mark each 'a' becomes one character, so the length in characters equals
    // the number of bytes read.
    ByteVector body(MGLMediaFile::kTextLimit + 100, 'a');
    Opened o(Movie(Concat({ChunkRecord("FileHdr", FileHeaderBody(1)), ChunkRecord("cpyright", body),
                           ChunkRecord("SoundInf", SoundInfoBody())})));
    ASSERT_EQ(o.nResult, 0);
    EXPECT_EQ(uint32_t(o.file.m_strCopyright.GetLength()), MGLMediaFile::kTextLimit);
    // A text cut at the limit still counts as found: 0x01 + 0x08 + 0x10.
    EXPECT_EQ(o.file.m_nFoundRecords, 0x19u);
}

TEST(MGLMediaFile, CanBeOpenedAgainAfterAFailure) {
    MGLMediaFile f;
    // Ten zero bytes are no movie file. The same object must then open a good file, and its bits
    // must be exactly those of the second file.
    EXPECT_NE(f.Open(new MemoryFile(ByteVector(10, 0)), true), 0);
    ByteVector good = Movie(Concat(
        {ChunkRecord("FileHdr", FileHeaderBody(1)), ChunkRecord("SoundInf", SoundInfoBody())}));
    EXPECT_EQ(f.Open(new MemoryFile(good), true), 0);
    EXPECT_EQ(f.m_nFoundRecords, 0x09u);
}
