// The shared read-only file: duplicates share the handle and keep their own
// positions; it refuses writes and standard streams.
#include "common/environment/s_shared_read_file.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_directory.h"

namespace {

using SSystem::SSharedReadFile;

// Allocates the full request, then shrinks the string to the count Read reports. A short read
// therefore gives a shorter string and a read at the end gives an empty one.
std::string ReadSome(SSystem::SFileInterface* pFile, uint32_t nBytes) {
    std::string text(nBytes, '\0');
    text.resize(pFile->Read(text.data(), nBytes));
    return text;
}

TEST(SharedReadFile, DuplicatesReadAtTheirOwnPositions) {
    qgx_test::TempDirectory temp;
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is opened below.
    std::ofstream(temp / "f.bin", std::ios::binary) << "abcdefghij";
    SSystem::SString path((temp / "f.bin").c_str());
    SSharedReadFile* pFile = SSharedReadFile::OpenShared(path);
    ASSERT_NE(pFile, nullptr);
    EXPECT_EQ(pFile->GetPath(), path);
    EXPECT_EQ(pFile->GetLength(), 10u);
    EXPECT_TRUE(pFile->IsSeekable());
    EXPECT_EQ(ReadSome(pFile, 3), "abc");
    SSystem::SFileInterface* pCopy = pFile->Duplicate();
    ASSERT_NE(pCopy, nullptr);
    // A duplicate starts at the position its source had reached, here 3, and moves independently
    // from then on.
    EXPECT_EQ(pCopy->GetPosition(), 3u);
    // Two bytes before the end of 10 is 8, so the request for 5 bytes gets only "ij".
    EXPECT_EQ(pCopy->Seek(-2, SSystem::SFILE_SEEK_END), 8u);
    EXPECT_EQ(ReadSome(pCopy, 5), "ij");
    EXPECT_EQ(ReadSome(pCopy, 5), "");
    EXPECT_EQ(ReadSome(pFile, 2), "de");  // the original kept its own position
    EXPECT_EQ(pFile->Seek(2, SSystem::SFILE_SEEK_CURRENT), 7u);
    // 7 - 20 would fall before the start. The call returns 0 but the position stays 7, so a result
    // of 0 alone doesn't mean the file was rewound.
    EXPECT_EQ(pFile->Seek(-20, SSystem::SFILE_SEEK_CURRENT), 0u);  // refused
    EXPECT_EQ(pFile->GetPosition(), 7u);
    // Seeking past the end is allowed; reads from there simply return nothing.
    EXPECT_EQ(pFile->Seek(100, SSystem::SFILE_SEEK_BEGIN), 100u);
    EXPECT_EQ(ReadSome(pFile, 1), "");
    EXPECT_EQ(pFile->Write("x", 1), 0u);
    EXPECT_EQ(pFile->SetEndOfFile(), 1);
    delete pFile;  // the duplicate keeps the handle open
    pCopy->Seek(0, SSystem::SFILE_SEEK_BEGIN);
    EXPECT_EQ(ReadSome(pCopy, 4), "abcd");
    delete pCopy;
}

TEST(SharedReadFile, DuplicatesReadFromSeveralThreads) {
    qgx_test::TempDirectory temp;
    std::string bytes;
    for (int i = 0; i < 4096; ++i) {
        bytes.push_back(char('a' + i % 26));
    }
    std::ofstream(temp / "f.bin", std::ios::binary) << bytes;
    SSharedReadFile* pFile =
        SSharedReadFile::OpenShared(SSystem::SString((temp / "f.bin").c_str()));
    ASSERT_NE(pFile, nullptr);
    std::vector<std::thread> threads;
    std::vector<int> good(4, 0);
    for (int t = 0; t < 4; ++t) {
        // Duplicated on this thread before the worker starts; the worker then owns its copy and
        // deletes it.
        SSystem::SFileInterface* pCopy = pFile->Duplicate();
        threads.emplace_back([pCopy, t, &bytes, &good] {
            for (int k = 0; k < 200; ++k) {
                // Offsets stay below 4000, so a 64-byte read ends by 4064 at the latest, inside
                // the 4096 bytes, and is never cut short.
                const uint32_t nAt = uint32_t((t * 997 + k * 31) % 4000);
                pCopy->Seek(nAt, SSystem::SFILE_SEEK_BEGIN);
                // Each worker adds only to its own element, so the counters need no lock; they are
                // read after the joins.
                good[size_t(t)] += ReadSome(pCopy, 64) == bytes.substr(nAt, 64) ? 1 : 0;
            }
            delete pCopy;
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    delete pFile;
    for (int n : good) {
        EXPECT_EQ(n, 200);
    }
}

TEST(SharedReadFile, MissingFilesAndStandardStreamsAreRefused) {
    qgx_test::TempDirectory temp;
    // The cast gives the null entry the same type as the literals, which the braced list needs to
    // deduce its element type.
    for (const char16_t* path :
         {static_cast<const char16_t*>(nullptr), u"", u"<stdin>", u"<stdout>"}) {
        EXPECT_EQ(SSharedReadFile::OpenShared(path), nullptr);
    }
    EXPECT_EQ(SSharedReadFile::OpenShared(SSystem::SString((temp / "missing").c_str())), nullptr);
}

}  // namespace
