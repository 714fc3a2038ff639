/*
 * Checks the CRC-32 code against zlib at three levels: the CRC32Context register, the input and
 * output streams that checksum what passes through them, and the single computation paths chosen
 * by CRC32Path. The running register starts at all ones and is inverted only to give the final
 * checksum, so data may be split over several updates as long as the raw register is carried
 * along. Random data comes from fixed seeds, which makes a failure repeatable. Paths the processor
 * lacks are skipped.
 */
#include "common/base/codec/crc32.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include "common/base/codec/codec_test_support.h"
#include "common/base/codec/crc32_paths.h"

using namespace codec_test;
using MirelCL::CRC32Context;

namespace {

// Computes the checksum of one block in a single Update, setting the register explicitly to the
// all-ones start value.
uint32_t Crc(const void* p, size_t n) {
    CRC32Context ctx;
    ctx.m_nRegister = 0xFFFFFFFF;
    ctx.Update(p, uint32_t(n));
    return ctx.GetCRC();
}

}  // namespace

TEST(CRC32Context, KnownValues) {
    EXPECT_EQ(Crc("123456789", 9), 0xCBF43926u);
    // With no data the register stays at all ones, and GetCRC returns its complement, 0.
    EXPECT_EQ(Crc("", 0), 0u);
    EXPECT_EQ(Crc("a", 1), 0xE8B7BE43u);
    EXPECT_EQ(Crc("The quick brown fox jumps over the lazy dog", 43), 0x414FA339u);
    EXPECT_STREQ(CRC32Context::m_RuntimeClass.m_pszClassName, "MirelCL::CRC32Context");
}

TEST(CRC32Context, UpdateReturnsTheCount) {
    CRC32Context ctx;
    EXPECT_EQ(ctx.Update("abc", 3), 3u);
    EXPECT_EQ(ctx.Update("", 0), 0u);
}

TEST(CRC32Context, MatchesZlibOnManyLengthsOffsetsAndSplits) {
    // Large enough for the longest case: 69990 bytes at offset 7 end at 69997.
    Bytes data = RandomBytes(70000, 1);
    for (size_t nLength :
         {0, 1, 2, 3, 7, 8, 9, 15, 16, 17, 31, 63, 64, 65, 255, 1000, 4097, 65536, 69990}) {
        for (size_t nOffset : {0, 1, 3, 5, 7}) {
            const uint8_t* p = data.data() + nOffset;
            // zlib starts from 0 and does the inversions inside crc32, so its result compares with
            // GetCRC and not with the raw register.
            uint32_t nZlib = uint32_t(crc32(0L, p, uInt(nLength)));
            ASSERT_EQ(Crc(p, nLength), nZlib) << nLength << " at " << nOffset;
            // The same bytes in two pieces.
            CRC32Context ctx;
            // For lengths below 3 the cut is 0, so the first Update is empty and must leave the
            // register alone.
            size_t nCut = nLength / 3;
            // The context is used as constructed, which also checks that it starts from the same
            // register value that Crc sets by hand.
            ctx.Update(p, uint32_t(nCut));
            ctx.Update(p + nCut, uint32_t(nLength - nCut));
            ASSERT_EQ(ctx.GetCRC(), nZlib);
        }
    }
}

TEST(CRC32Streams, ChecksumWhatPassesThrough) {
    Bytes data = RandomBytes(5000, 2);
    uint32_t nExpected = uint32_t(crc32(0L, data.data(), uInt(data.size())));

    // The source gives at most 333 bytes for each request of 1000, so the 5000 bytes arrive in 16
    // reads, the last of 5 bytes. The checksum has to follow the returned counts, not the
    // requested ones.
    MemoryInput source(data, 333);
    MirelCL::CRC32InputStream in(&source);
    Bytes got(data.size() + 10);
    size_t nGot = 0;
    for (;;) {
        uint32_t n = in.Read(got.data() + nGot, 1000);
        if (n == 0) {
            break;
        }
        nGot += n;
    }
    EXPECT_EQ(nGot, data.size());
    EXPECT_EQ(in.GetCRC(), nExpected);

    MemoryOutput sink;
    MirelCL::CRC32OutputStream out(&sink);
    EXPECT_EQ(out.Write(data.data(), 1234), 1234u);
    EXPECT_EQ(out.Write(data.data() + 1234, uint32_t(data.size() - 1234)), data.size() - 1234);
    EXPECT_EQ(sink.m_data, data);
    EXPECT_EQ(out.GetCRC(), nExpected);
}

TEST(CRC32Streams, ShortTransfersAreChecksummedOverTheBytesMoved) {
    Bytes data = RandomBytes(100, 3);
    // The sink takes 60 bytes in all, so the first write of 100 is cut short and the 40 refused
    // bytes must stay out of the checksum.
    MemoryOutput sink(60);
    MirelCL::CRC32OutputStream out(&sink);
    EXPECT_EQ(out.Write(data.data(), 100), 60u);
    EXPECT_EQ(out.GetCRC(), uint32_t(crc32(0L, data.data(), 60)));
    EXPECT_EQ(out.Write(data.data(), 10), 0u);  // the sink is full: register unchanged
    EXPECT_EQ(out.GetCRC(), uint32_t(crc32(0L, data.data(), 60)));

    MemoryInput empty({});
    MirelCL::CRC32InputStream in(&empty);
    uint8_t buf[4];
    EXPECT_EQ(in.Read(buf, 4), 0u);
    // A read that returns nothing leaves the register at its start value.
    EXPECT_EQ(in.m_nRegister, 0xFFFFFFFFu);

    // Without a source stream, Read returns 0 instead of calling through the null pointer.
    MirelCL::CRC32InputStream orphan(nullptr);
    EXPECT_EQ(orphan.Read(buf, 4), 0u);
    EXPECT_EQ(in.Read(buf, 0), 0u);
}

TEST(CRC32Streams, KindTestsAndCastsReachTheContext) {
    MemoryInput source({});
    MirelCL::CRC32InputStream in(&source);
    SSystem::SInputStream* pStream = &in;
    EXPECT_STREQ(pStream->GetClassName(), "MirelCL::CRC32InputStream");
    EXPECT_TRUE(pStream->IsKindOf(&MirelCL::CRC32InputStream::m_RuntimeClass));
    EXPECT_TRUE(pStream->IsKindOf(&SSystem::SInputStream::m_RuntimeClass));
    EXPECT_TRUE(pStream->IsKindOf(&VSLObject::m_RuntimeClass));
    // The stream derives from both SInputStream and CRC32Context, so the kind test has to follow
    // the second base as well.
    EXPECT_TRUE(pStream->IsKindOf(&CRC32Context::m_RuntimeClass));
    EXPECT_FALSE(pStream->IsKindOf(&SSystem::SOutputStream::m_RuntimeClass));
    // The context part may lie at another address than the stream part. DynamicCast must return
    // the adjusted pointer, which static_cast supplies for the comparison.
    EXPECT_EQ(pStream->DynamicCast(&CRC32Context::m_RuntimeClass), static_cast<CRC32Context*>(&in));

    MemoryOutput sink;
    MirelCL::CRC32OutputStream out(&sink);
    SSystem::SOutputStream* pOut = &out;
    EXPECT_STREQ(pOut->GetClassName(), "MirelCL::CRC32OutputStream");
    EXPECT_TRUE(pOut->IsKindOf(&CRC32Context::m_RuntimeClass));
    EXPECT_TRUE(pOut->IsKindOf(&SSystem::SOutputStream::m_RuntimeClass));
    EXPECT_EQ(pOut->DynamicCast(&CRC32Context::m_RuntimeClass), static_cast<CRC32Context*>(&out));
    EXPECT_EQ(vslDynamicCast<MirelCL::CRC32OutputStream>(pOut), &out);
}

TEST(CRC32Context, EveryLengthAndPieceSizeAgrees) {
    // Long runs take the folding path where the processor has one; pieces
    // under 128 bytes always take the table path; both must match zlib.
    Bytes data = RandomBytes(3000, 4);
    // Shifting the start by n % 13 varies the alignment along with the length, and the furthest
    // byte stays well within the 3000.
    for (size_t n = 0; n <= 1100; ++n) {
        ASSERT_EQ(Crc(data.data() + n % 13, n), uint32_t(crc32(0L, data.data() + n % 13, uInt(n))))
            << n;
    }
    for (size_t nPiece : {1, 5, 64, 127}) {
        CRC32Context ctx;
        for (size_t i = 0; i < data.size(); i += nPiece) {
            // The minimum shortens the last piece: with 127 bytes, 23 full pieces cover 2921 and
            // the last one has 79.
            ctx.Update(data.data() + i, uint32_t(std::min(nPiece, data.size() - i)));
        }
        ASSERT_EQ(ctx.GetCRC(), uint32_t(crc32(0L, data.data(), uInt(data.size())))) << nPiece;
    }
}

namespace {

struct NamedPath {
    MirelCL::CRC32Path path;
    const char* pszName;
};

// Pairs each path with the name shown in failure messages, from narrowest to widest.
constexpr NamedPath kPaths[] = {
    {MirelCL::CRC32Path::Tables, "tables"},
    {MirelCL::CRC32Path::Clmul128, "128-bit folding"},
    {MirelCL::CRC32Path::Clmul256, "256-bit folding"},
    {MirelCL::CRC32Path::Clmul512, "512-bit folding"},
};

// CRC32UpdateBy takes and returns the raw register, so the start value and the final inversion are
// supplied here.
uint32_t CrcBy(MirelCL::CRC32Path path, const uint8_t* p, size_t n) {
    return ~MirelCL::CRC32UpdateBy(path, 0xFFFFFFFF, p, n);
}

}  // namespace

TEST(CRC32Paths, EveryAvailablePathMatchesZlibOnEveryShortLengthAndMisalignment) {
    // The 16 extra bytes leave room for the largest offset, 15, with the full length of 1024.
    Bytes data = RandomBytes(1024 + 16, 5);
    for (const NamedPath& path : kPaths) {
        // Running a path whose instructions the processor lacks would crash the test, so it is
        // passed over.
        if (!MirelCL::CRC32PathAvailable(path.path)) {
            continue;
        }
        // Sixteen successive offsets cover each alignment relative to a 16-byte boundary.
        for (size_t nOffset = 0; nOffset < 16; ++nOffset) {
            const uint8_t* p = data.data() + nOffset;
            for (size_t n = 0; n <= 1024; ++n) {
                ASSERT_EQ(CrcBy(path.path, p, n), uint32_t(crc32(0L, p, uInt(n))))
                    << path.pszName << ": " << n << " bytes at offset " << nOffset;
            }
        }
    }
}

TEST(CRC32Paths, EveryAvailablePathMatchesZlibOnLongRunsAndContinuedRegisters) {
    // The longest run ends 22 bytes past 1 MiB, within the 64 spare bytes.
    Bytes data = RandomBytes((1 << 20) + 64, 6);
    for (const NamedPath& path : kPaths) {
        if (!MirelCL::CRC32PathAvailable(path.path)) {
            continue;
        }
        for (size_t nLength : {4095, 4096, 65536 + 13, 300001, (1 << 20) + 7}) {
            for (size_t nOffset : {0, 1, 8, 15}) {
                const uint8_t* p = data.data() + nOffset;
                uLong nZlib = crc32(0L, p, uInt(nLength));
                ASSERT_EQ(CrcBy(path.path, p, nLength), uint32_t(nZlib))
                    << path.pszName << ": " << nLength << " bytes at offset " << nOffset;
                // A register carried over from earlier bytes, cut where the
                // wide paths change their step.
                for (size_t nCut : {63, 255, 511, 4097}) {
                    // Applies to the cut at 4097 with the length 4095, where nLength - nCut would
                    // wrap to a huge size.
                    if (nCut > nLength) {
                        continue;
                    }
                    uint32_t c = MirelCL::CRC32UpdateBy(path.path, 0xFFFFFFFF, p, nCut);
                    // The register goes into the second call uninverted; inverting it between the
                    // pieces would give a different checksum.
                    c = MirelCL::CRC32UpdateBy(path.path, c, p + nCut, nLength - nCut);
                    ASSERT_EQ(~c, uint32_t(nZlib)) << path.pszName << ": cut at " << nCut;
                }
            }
        }
    }
}

TEST(CRC32Paths, UpdateTakesTheWidestPathTheProcessorOffers) {
    using MirelCL::CRC32Path;
    // The table path has to be present on every processor, so there is always one to select.
    EXPECT_TRUE(MirelCL::CRC32PathAvailable(CRC32Path::Tables));
    // Each wider path needs every instruction of the narrower ones.
    if (MirelCL::CRC32PathAvailable(CRC32Path::Clmul512)) {
        EXPECT_TRUE(MirelCL::CRC32PathAvailable(CRC32Path::Clmul256));
    }
    if (MirelCL::CRC32PathAvailable(CRC32Path::Clmul256)) {
        EXPECT_TRUE(MirelCL::CRC32PathAvailable(CRC32Path::Clmul128));
    }
    CRC32Path selected = MirelCL::CRC32SelectedPath();
    EXPECT_TRUE(MirelCL::CRC32PathAvailable(selected));
    for (const NamedPath& path : kPaths) {
        if (MirelCL::CRC32PathAvailable(path.path)) {
            // Relies on the enumerators of CRC32Path rising with width, so no available path may
            // have a higher value than the selected one.
            EXPECT_GE(int(selected), int(path.path)) << path.pszName;
        }
    }
}
