/*
 * Checks a wrapper that joins a file and an opener in one object and passes each call to the part
 * concerned. Reads, writes and positions go to the file; listings, state queries and opening go to
 * the opener. With either part absent the calls give empty or failing answers, except that opening
 * falls back to the default opener. The file may be owned or borrowed, which decides who deletes
 * it, while the opener is not owned and may be destroyed before the wrapper.
 */
#include "common/system/s_smart_file.h"

#include <gtest/gtest.h>

#include <string>

#include "common/system/s_byte_buffer.h"
#include "common/system/s_file_opener.h"

namespace s_smart_file_test {

using namespace SSystem;

// An opener whose listings tell the two apart.
class ListingOpener : public SFileOpener {
public:
    // The new object belongs to the caller, which has to delete it.
    SFileInterface* NewOpen(const char16_t*, uint32_t) override { return new SByteBuffer; }
    bool IsExistingFile(const char16_t*) override { return true; }
    int QueryFileState(const char16_t*, FILE_STATE& st) override {
        // A size that differs from the 8 and 5 of the wrapped buffer, so the test can see that the
        // state came from the opener.
        st.m_nSize = 9;
        return 0;
    }
    void ListFiles(SStringArray& names, const char16_t*) override {
        // A listing replaces what the array held, which lets a test use one array for several
        // calls.
        names.RemoveAll();
        names.Add(new SString(u"file"));
    }
    void ListDirectories(SStringArray& names, const char16_t*) override {
        names.RemoveAll();
        names.Add(new SString(u"folder"));
    }
    int RemoveFile(const char16_t*) override { return 0; }
    int CreateDirectory(const char16_t*, uint32_t) override { return 0; }
    int RemoveDirectory(const char16_t*) override { return 0; }
    int RenameFile(const char16_t*, const char16_t*) override { return 0; }
    int GetFullPath(SString& s, const char16_t* p) override {
        s = p;
        return 0;
    }
};

class CountedBuffer : public SByteBuffer {
public:
    explicit CountedBuffer(int* p) : m_pDeleted(p) {}
    // Counts deletions through a pointer to the test's own variable, so that variable must outlive
    // the buffer.
    ~CountedBuffer() override { ++*m_pDeleted; }
    int* m_pDeleted;
};

TEST(SSmartFileTest, EmptyWrapperGivesEmptyAnswers) {
    SSmartFile f;
    EXPECT_STREQ(f.GetClassName(), "SSystem::SSmartFile");
    EXPECT_TRUE(f.IsKindOf(&SFileInterface::m_RuntimeClass));
    char c = 0;
    EXPECT_EQ(f.Read(&c, 1), 0u);
    EXPECT_EQ(f.Write(&c, 1), 0u);
    EXPECT_FALSE(f.IsSeekable());
    EXPECT_EQ(f.GetLength(), 0u);
    EXPECT_EQ(f.Seek(4, SFILE_SEEK_BEGIN), 0u);
    EXPECT_EQ(f.GetPosition(), 0u);
    EXPECT_EQ(f.SetEndOfFile(), 1);
    EXPECT_EQ(f.Duplicate(), nullptr);
    FILE_STATE st{};
    SString full;
    EXPECT_FALSE(f.IsExistingFile(u"a"));
    EXPECT_EQ(f.QueryFileState(u"a", st), 1);
    EXPECT_EQ(f.RemoveFile(u"a"), 1);
    EXPECT_EQ(f.CreateDirectory(u"a", 0), 1);
    EXPECT_EQ(f.RemoveDirectory(u"a"), 1);
    EXPECT_EQ(f.RenameFile(u"a", u"b"), 1);
    EXPECT_EQ(f.GetFullPath(full, u"a"), 1);
    SStringArray names;
    // The entry is there to be removed: a listing without an opener must still empty the array, or
    // the caller would take old names for results.
    names.Add(new SString(u"x"));
    f.ListFiles(names, u"");
    EXPECT_EQ(names.GetLength(), 0u);
    names.Add(new SString(u"x"));
    f.ListDirectories(names, u"");
    EXPECT_EQ(names.GetLength(), 0u);
    // Opening without an opener goes to the default opener: the plain file
    // system here, where the name does not exist.
    EXPECT_EQ(f.NewOpen(u"/nonexistent/dir/file", 0x02), nullptr);
}

TEST(SSmartFileTest, ForwardsToTheFileAndTheOpener) {
    ListingOpener opener;
    auto* pBuffer = new SByteBuffer;
    pBuffer->SetLength(8);
    // With true the wrapper takes over the buffer. The test keeps using pBuffer to look inside,
    // which works as long as f holds it.
    SSmartFile f(&opener, pBuffer, true);
    EXPECT_EQ(f.GetFile(), pBuffer);
    EXPECT_EQ(f.GetOpener(), &opener);
    EXPECT_EQ(f.Write("abcdefgh", 8), 8u);
    EXPECT_EQ(f.GetPosition(), 8u);
    // From position 2 a read of 3 gives "cde" and leaves the position at 5, where SetEndOfFile
    // then cuts the file from 8 bytes to 5.
    EXPECT_EQ(f.Seek(2, SFILE_SEEK_BEGIN), 2u);
    char buf[4] = {};
    EXPECT_EQ(f.Read(buf, 3), 3u);
    EXPECT_EQ(std::string(buf, 3), "cde");
    EXPECT_TRUE(f.IsSeekable());
    EXPECT_EQ(f.GetLength(), 8u);
    EXPECT_EQ(f.SetEndOfFile(), 0);
    EXPECT_EQ(f.GetLength(), 5u);
    // Through the stream parts the calls act on the whole object.
    SOutputStream* pOut = vslDynamicCast<SOutputStream>(static_cast<SFileOpener*>(&f));
    ASSERT_NE(pOut, nullptr);
    // Back to the start, so that the "Z" written through the stream part lands in byte 0.
    f.Seek(0, SFILE_SEEK_BEGIN);
    EXPECT_EQ(pOut->Write("Z", 1), 1u);
    EXPECT_EQ(pBuffer->GetBuffer()[0], 'Z');

    SStringArray names;
    f.ListFiles(names, u"");
    EXPECT_TRUE(*names.GetAt(0) == u"file");
    // The directory listing is the opener's directory listing.
    f.ListDirectories(names, u"");
    EXPECT_TRUE(*names.GetAt(0) == u"folder");
    FILE_STATE st{};
    EXPECT_EQ(f.QueryFileState(u"q", st), 0);
    EXPECT_EQ(st.m_nSize, 9u);
    SFileInterface* pOpened = f.NewOpen(u"x", 0x02);
    ASSERT_NE(pOpened, nullptr);
    EXPECT_STREQ(pOpened->GetClassName(), "SSystem::SByteBuffer");
    delete pOpened;

    // A duplicate wraps the file's duplicate (owned) with the same opener.
    SFileInterface* pCopy = f.Duplicate();
    ASSERT_NE(pCopy, nullptr);
    auto* pSmart = static_cast<SSmartFile*>(pCopy);
    EXPECT_TRUE(pSmart->IsOwned());
    EXPECT_EQ(pSmart->GetOpener(), &opener);
    EXPECT_NE(pSmart->GetFile(), pBuffer);
    EXPECT_EQ(pCopy->GetLength(), 5u);
    // Deletes the copy and the duplicate it owns. The original buffer and the shared opener are
    // unaffected, the latter being a local variable.
    delete pCopy;
}

TEST(SSmartFileTest, OpenerMayGoFirst) {
    // On the heap so that it can be destroyed while the wrapper still refers to it.
    auto* pOpener = new ListingOpener;
    SSmartFile f(pOpener, nullptr, false);
    EXPECT_TRUE(f.IsExistingFile(u"a"));
    delete pOpener;
    // The wrapper must see that its opener is gone and give null, not the old address; file
    // queries then answer as if no opener had been set.
    EXPECT_EQ(f.GetOpener(), nullptr);
    EXPECT_FALSE(f.IsExistingFile(u"a"));
    // A target that is no opener is not used.
    SByteBuffer notOpener;
    f.SetOpener(static_cast<SFileOpener*>(&notOpener));
    EXPECT_TRUE(f.GetOpener() != nullptr);  // a byte buffer is an opener too
    // SetOpener accepts this type, but the object is no opener, so the wrapper ends up with none.
    SReference plain;
    f.SetOpener(&plain);
    EXPECT_EQ(f.GetOpener(), nullptr);
    // The two locals set as openers were declared after f and are destroyed before it, so the link
    // is cleared first.
    f.SetOpener(nullptr);
}

TEST(SSmartFileTest, OwnershipOfTheWrappedFile) {
    int deleted = 0;
    { SSmartFile owner(nullptr, new CountedBuffer(&deleted), true); }
    EXPECT_EQ(deleted, 1);
    // Lives on the stack and shares the counter. Its own destruction comes after the last check,
    // so it does not disturb the counts.
    CountedBuffer borrowed(&deleted);
    {
        SSmartFile borrower(nullptr, &borrowed, false);
        // Releasing a borrowed file just forgets it, and the count stays at 1.
        borrower.ReleaseFile();
        EXPECT_EQ(borrower.GetFile(), nullptr);
    }
    EXPECT_EQ(deleted, 1);
    SSmartFile f(nullptr, new CountedBuffer(&deleted), true);
    f.AttachFile(&borrowed, false);  // lets the owned one go
    EXPECT_EQ(deleted, 2);
    f.AttachFile(new CountedBuffer(&deleted), true);
    // Replacing a borrowed file deletes nothing, so the count stays at 2.
    EXPECT_EQ(deleted, 2);
    // Releasing an owned file deletes it instead of handing it to the caller, and the ownership
    // flag is cleared with it.
    f.ReleaseFile();
    EXPECT_EQ(deleted, 3);
    EXPECT_FALSE(f.IsOwned());
}

}  // namespace s_smart_file_test
