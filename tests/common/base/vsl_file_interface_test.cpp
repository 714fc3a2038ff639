/*
 * Runs SVSLFileInterface, an adapter that offers a VSLFileObject as SSystem input stream, output
 * stream and file, over memory files, disk files and no file at all. Reads, writes and seeks pass
 * straight to the wrapped file, so adapter and file share one position and one length. The second
 * constructor argument settles ownership: with false the caller keeps the file, while adapters
 * returned by Duplicate and OpenRelativeFile delete the file they made. Callers delete those
 * returned adapters themselves.
 */
#include "common/base/vsl_file_interface.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/temp_directory.h"

namespace {

// A memory file that tells when it is destroyed.
class TrackedFile : public EMemoryFile {
public:
    explicit TrackedFile(int* pnAlive) : m_pnAlive(pnAlive) {
        ++*m_pnAlive;
        Create(16);
    }
    ~TrackedFile() override { --*m_pnAlive; }
    // Overridden so that duplicates are counted as well. It makes a fresh empty file and copies no
    // content, which is enough for checking lifetimes.
    VSLFileObject* Duplicate() override { return new TrackedFile(m_pnAlive); }

private:
    int* m_pnAlive;
};

TEST(SVSLFileInterface, KindsAndCasts) {
    EMemoryFile file;
    file.Create(8);
    SVSLFileInterface adapter(&file, false);
    EXPECT_STREQ(adapter.GetClassName(), "SVSLFileInterface");
    EXPECT_EQ(adapter.GetRuntimeClass(), &SVSLFileInterface::m_RuntimeClass);
    for (const VSLRuntimeClass* record :
         {&SVSLFileInterface::m_RuntimeClass, &SSystem::SFileInterface::m_RuntimeClass,
          &SSystem::SFileOpener::m_RuntimeClass, &SSystem::SObject::m_RuntimeClass,
          &VSLObject::m_RuntimeClass, &SSystem::SInputStream::m_RuntimeClass,
          &SSystem::SOutputStream::m_RuntimeClass}) {
        EXPECT_TRUE(adapter.IsKindOf(record)) << record->m_pszClassName;
    }
    // The adapter holds a file but is not one, so a cast to the wrapped type must fail.
    EXPECT_FALSE(adapter.IsKindOf(&VSLFileObject::m_RuntimeClass));
    EXPECT_EQ(adapter.DynamicCast(&SVSLFileInterface::m_RuntimeClass), &adapter);
    // The cast must return the address of the stream base, which need not be the address of the
    // adapter itself.
    EXPECT_EQ(vslDynamicCast<SSystem::SInputStream>(&adapter),
              static_cast<SSystem::SInputStream*>(&adapter));
    // Identification through a stream part answers for the whole adapter.
    SSystem::SOutputStream* pOut = adapter.GetOutputStream();
    EXPECT_STREQ(pOut->GetClassName(), "SVSLFileInterface");
    EXPECT_TRUE(adapter.IsSeekable());
    EXPECT_FALSE(adapter.IsExistingFile(u"anything"));
    EXPECT_FALSE(adapter.IsExistingFile(u""));
}

TEST(SVSLFileInterface, StreamsAndPositionsGoToTheFile) {
    EMemoryFile file;
    file.Create(8);
    SVSLFileInterface adapter(&file, false);
    SSystem::SOutputStream* pOut = vslDynamicCast<SSystem::SOutputStream>(&adapter);
    ASSERT_NE(pOut, nullptr);
    EXPECT_EQ(pOut->Write("stream data", 11), 11u);
    EXPECT_EQ(file.GetLength(), 11u);
    EXPECT_EQ(adapter.GetLength(), 11u);
    // Four back from the end of 11 bytes is 7, so the read below asks for 8 bytes and gets only
    // the 4 of "data".
    EXPECT_EQ(adapter.Seek(-4, SSystem::SFILE_SEEK_END), 7u);
    EXPECT_EQ(adapter.GetPosition(), 7u);
    char buffer[8] = {};
    EXPECT_EQ(adapter.GetInputStream()->Read(buffer, 8), 4u);
    EXPECT_EQ(std::string(buffer, 4), "data");
    adapter.Seek(6, SSystem::SFILE_SEEK_BEGIN);
    // Cuts at the current position, so the seek to 6 has to come first. 0 means success.
    EXPECT_EQ(adapter.SetEndOfFile(), 0);
    EXPECT_EQ(file.GetLength(), 6u);
}

TEST(SVSLFileInterface, AdaptersThatMadeTheirFileDeleteIt) {
    int alive = 0;
    {
        TrackedFile file(&alive);
        {
            SVSLFileInterface adapter(&file, false);
            SSystem::SFileInterface* copy = adapter.Duplicate();
            ASSERT_NE(copy, nullptr);
            // The duplicate has a file of its own, so two tracked files are alive until the copy
            // is deleted.
            EXPECT_EQ(alive, 2);
            auto* copyAdapter = vslDynamicCast<SVSLFileInterface>(copy);
            ASSERT_NE(copyAdapter, nullptr);
            EXPECT_TRUE(copyAdapter->IsMadeHere());
            EXPECT_NE(copyAdapter->GetFile(), &file);
            // Deleting the adapter also deletes the file it made, which brings the count back to
            // 1.
            delete copy;
            EXPECT_EQ(alive, 1);
        }
        // The adapter that was handed the file leaves it alone.
        EXPECT_EQ(alive, 1);
    }
    EXPECT_EQ(alive, 0);

    // A file whose Duplicate fails gives no adapter.
    ERawFile closed;
    SVSLFileInterface adapter(&closed, false);
    EXPECT_EQ(adapter.Duplicate(), nullptr);
    EXPECT_EQ(adapter.OpenRelativeFile(u"x.bin", 2), nullptr);
}

TEST(SVSLFileInterface, OpenRelativeFile) {
    qgx_test::TempDirectory dir;
    std::ofstream(dir / "base.bin") << "base";
    std::ofstream(dir / "other.bin") << "other";
    ERawFile file;
    ASSERT_EQ(file.Open((dir / "base.bin").c_str(), 0x12), 0);
    SVSLFileInterface adapter(&file, false);
    // The name differs in case from "other.bin" on disk and must still be found, in the folder of
    // the wrapped file.
    SVSLFileInterface* other = adapter.OpenRelativeFile(u"OTHER.bin", 0x12);
    ASSERT_NE(other, nullptr);
    EXPECT_TRUE(other->IsMadeHere());
    char buffer[8] = {};
    EXPECT_EQ(other->Read(buffer, 8), 5u);
    EXPECT_EQ(std::string(buffer, 5), "other");
    delete other;  // deletes the ERawFile it made
    EXPECT_EQ(adapter.OpenRelativeFile(u"missing.bin", 0x12), nullptr);
}

TEST(SVSLFileInterface, WithoutAFileNothingHappens) {
    // The adapter is told that it owns a file but has none, so its destructor must cope with null
    // too.
    SVSLFileInterface adapter(nullptr, true);
    char c;
    EXPECT_EQ(adapter.Read(&c, 1), 0u);
    EXPECT_EQ(adapter.Write(&c, 1), 0u);
    EXPECT_EQ(adapter.GetLength(), 0u);
    EXPECT_EQ(adapter.Seek(1, 0), 0u);
    // 1 is failure here, unlike the 0 of a successful cut.
    EXPECT_EQ(adapter.SetEndOfFile(), 1);
    EXPECT_EQ(adapter.Duplicate(), nullptr);
}

}  // namespace
