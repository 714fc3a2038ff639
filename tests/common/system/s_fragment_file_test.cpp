// Fragment files over an opener of files held in memory: assembly across
// fragments and pages, seeking, the shared cache and its entries, duplicates,
// bad lists and the opener's base folder.
#include "common/system/s_fragment_file.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "common/system/s_file_opener.h"

#include "s_test_memory_file.h"

namespace s_fragment_file_test {

using namespace SSystem;
using s_test::MemoryFile;

// Tests that drive SFragmentFile and SFragmentFileOpener over MapOpener, whose map of names to
// contents plays the disk. The fixture fills the map, its Open hands one list and the opener to a
// new SFragmentFile, and fragments are then fetched by name through NewOpen. NewOpen counts its
// calls, so a test can tell a cached fragment from one loaded again. Names become map keys by
// keeping the low byte of each char16_t, which holds for ASCII names only. Each test deletes the
// files it opened.
std::string Utf8(const char16_t* p) {
    std::string s;
    for (; *p != 0; ++p) {
        s += static_cast<char>(*p);
    }
    return s;
}

// Opens names from a map of contents; counts the opens of each name.
class MapOpener : public SFileOpener {
public:
    // Keys are matched as whole strings, with no path clean-up: a fragment found under "dir/part"
    // proves that the code under test built exactly that path.
    std::map<std::string, std::string> m_files;
    std::map<std::string, int> m_opens;

    SFileInterface* NewOpen(const char16_t* p, uint32_t) override {
        std::string name = Utf8(p);
        // Counted before the look-up, so failed opens count too.
        ++m_opens[name];
        auto it = m_files.find(name);
        return it != m_files.end() ? new MemoryFile(it->second) : nullptr;
    }
    bool IsExistingFile(const char16_t* p) override { return m_files.count(Utf8(p)) != 0; }
    // The FILE_STATE is left unfilled; these tests need only NewOpen and IsExistingFile to give
    // real answers.
    int QueryFileState(const char16_t*, FILE_STATE&) override { return 1; }
    void ListFiles(SStringArray&, const char16_t*) override {}
    void ListDirectories(SStringArray&, const char16_t*) override {}
    int RemoveFile(const char16_t*) override { return 1; }
    int CreateDirectory(const char16_t*, uint32_t) override { return 1; }
    int RemoveDirectory(const char16_t*) override { return 1; }
    int RenameFile(const char16_t*, const char16_t*) override { return 1; }
    int GetFullPath(SString&, const char16_t*) override { return 1; }
};

// Repeats ten characters starting at c, so byte i is c + i % 10: Pattern('a', 100) is "abcdefghij"
// ten times. A read that starts at a wrong offset shows up unless it is off by a multiple of ten.
std::string Pattern(char c, size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += static_cast<char>(c + static_cast<char>(i % 10));
    }
    return s;
}

class SFragmentFileTest : public ::testing::Test {
protected:
    MapOpener m_opener;
    void SetUp() override {
        m_opener.m_files["a"] = Pattern('a', 100);
        // Has contents although the list gives it size 0, so wrongly reading it would put extra
        // bytes between a and c.
        m_opener.m_files["b"] = "unused";
        m_opener.m_files["c"] = Pattern('A', 50);
        // The sizes add up to 100 + 0 + 50 = 150. The element named other must be skipped: it
        // would add a fourth fragment and 5 bytes.
        m_opener.m_files["list.xml"] =
            "<fragments>\n"
            "  <fragment file=\"a\" size=\"100\"/>\n"
            "  <fragment file=\"b\" size=\"0\"/>\n"
            "  <other file=\"x\" size=\"5\"/>\n"
            "  <fragment file=\"c\" size=\"50\"/>\n"
            "</fragments>\n";
    }
    // Returns a file that the caller deletes, or nullptr when SFragmentFile::Open reports failure
    // with a nonzero result.
    SFragmentFile* Open(const char* pszList) {
        // The list file is gone when this helper returns, so the fragment file must take all it
        // needs from it during Open. The opener lives on in the fixture for later loads.
        MemoryFile list(m_opener.m_files[pszList]);
        auto* p = new SFragmentFile;
        if (p->Open(&list, &m_opener) != 0) {
            delete p;
            return nullptr;
        }
        return p;
    }
};

TEST_F(SFragmentFileTest, AssemblesAcrossFragments) {
    SFragmentFile* p = Open("list.xml");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->GetLength(), 150u);
    EXPECT_EQ(p->GetFragmentCount(), 3u);
    EXPECT_EQ(p->Seek(90, SFILE_SEEK_BEGIN), 90u);
    char b[40] = {};
    // Takes the last 10 bytes of a (90 to 99), passes over the empty b, and takes the first 20 of
    // c, ending at 120.
    EXPECT_EQ(p->Read(b, 30), 30u);
    EXPECT_EQ(std::string(b, 30), Pattern('a', 100).substr(90) + Pattern('A', 50).substr(0, 20));
    EXPECT_EQ(p->GetPosition(), 120u);
    EXPECT_EQ(p->Seek(-10, SFILE_SEEK_END), 140u);
    // Only 10 bytes remain after 140, so the read is cut short; the next one, at the end, gives 0.
    EXPECT_EQ(p->Read(b, 40), 10u);
    EXPECT_EQ(p->Read(b, 40), 0u);
    // The argument is a byte position in the assembled data, not a fragment index: 100 is the
    // first byte of c.
    EXPECT_EQ(p->SeekFragment(100), 0);
    EXPECT_EQ(p->GetPosition(), 100u);
    EXPECT_EQ(p->Read(b, 1), 1u);
    EXPECT_EQ(b[0], 'A');
    // 150 is one past the last byte and belongs to no fragment, hence the failure result.
    EXPECT_EQ(p->SeekFragment(150), 1);
    EXPECT_EQ(p->Write("x", 1), 0u);
    EXPECT_EQ(p->SetEndOfFile(), 1);
    EXPECT_EQ(m_opener.m_opens["b"], 0);  // a size-0 fragment is never loaded
    delete p;
}

TEST_F(SFragmentFileTest, CacheKeepsTheMostRecentFragments) {
    std::string list = "<fragments>";
    // Five fragments, one more than the default cache limit of 4, so reading them all must push
    // one out.
    for (int i = 0; i < 5; ++i) {
        std::string name = "f" + std::to_string(i);
        m_opener.m_files[name] = std::string(10, static_cast<char>('0' + i));
        list += "<fragment file=\"" + name + "\" size=\"10\"/>";
    }
    m_opener.m_files["five.xml"] = list + "</fragments>";
    SFragmentFile* p = Open("five.xml");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->GetCacheLimit(), 4);
    char b[50];
    EXPECT_EQ(p->Read(b, 50), 50u);
    // Most recently used first: loading fragment 4 drove out fragment 0.
    EXPECT_EQ(p->GetCachedIndices(), (std::vector<uint32_t>{4, 3, 2, 1}));
    EXPECT_EQ(m_opener.m_opens["f0"], 1);
    // Byte 5 lies in fragment 0. The seek alone loads it, without a read, and the cache becomes 0,
    // 4, 3, 2.
    p->Seek(5, SFILE_SEEK_BEGIN);
    EXPECT_EQ(m_opener.m_opens["f0"], 2);  // pushed out, loaded anew
    // Byte 25 lies in fragment 2, which only moves to the front.
    p->Seek(25, SFILE_SEEK_BEGIN);
    EXPECT_EQ(m_opener.m_opens["f2"], 1);  // still cached
    EXPECT_EQ(p->GetCachedIndices(), (std::vector<uint32_t>{2, 0, 4, 3}));
    delete p;
}

TEST_F(SFragmentFileTest, DuplicateOutlivesTheOriginal) {
    SFragmentFile* p = Open("list.xml");
    ASSERT_NE(p, nullptr);
    p->Seek(95, SFILE_SEEK_BEGIN);
    SFileInterface* pCopy = p->Duplicate();
    // Deleted before the copy is used: the copy must not depend on the original for its position,
    // list or cached data.
    delete p;
    char b[10];
    EXPECT_EQ(pCopy->GetPosition(), 95u);
    EXPECT_EQ(pCopy->Read(b, 10), 10u);
    // Bytes 95 to 99 come from a, so index 5 is the first byte of c.
    EXPECT_EQ(b[5], 'A');
    delete pCopy;
}

TEST_F(SFragmentFileTest, BadListsAndShortFragments) {
    m_opener.m_files["noroot.xml"] = "<list><fragment file=\"a\" size=\"100\"/></list>";
    m_opener.m_files["empty.xml"] = "<fragments><fragment file=\"a\" size=\"0\"/></fragments>";
    m_opener.m_files["none.xml"] = "<fragments/>";
    m_opener.m_files["missing.xml"] = "<fragments><fragment file=\"zz\" size=\"5\"/></fragments>";
    // false leaves m_opener with the fixture; it is a member, not made with new, so it must not be
    // deleted here.
    SFragmentFileOpener opener(&m_opener, false);
    // absent.xml is not in the map at all, so here the list itself cannot be opened.
    for (const char16_t* pName :
         {u"noroot.xml", u"empty.xml", u"none.xml", u"missing.xml", u"absent.xml"}) {
        EXPECT_EQ(opener.NewOpen(pName, SFILE_OPEN_READ), nullptr);
    }
    // A fragment file shorter than listed ends the data early, whatever the
    // size claims; a negative size counts as nothing.
    m_opener.m_files["short.xml"] =
        "<fragments><fragment file=\"c\" size=\"99999999999\"/>"
        "<fragment file=\"a\" size=\"-7\"/></fragments>";
    SFragmentFile* p = Open("short.xml");
    ASSERT_NE(p, nullptr);
    // The listed size exceeds 32 bits and must survive whole; the -7 takes nothing off it.
    EXPECT_EQ(p->GetLength(), 99999999999u);
    char b[100];
    EXPECT_EQ(p->Read(b, 100), 50u);
    EXPECT_EQ(p->Read(b, 100), 0u);
    delete p;
}

TEST_F(SFragmentFileTest, OpenerResolvesFragmentsInTheListFolder) {
    m_opener.m_files["dir/list.xml"] =
        "<fragments><fragment file=\"part\" size=\"4\"/></fragments>";
    // There is no plain "part" in the map, so dropping the list's folder would make the open fail.
    m_opener.m_files["dir/part"] = "wxyz";
    SFragmentFileOpener opener(&m_opener, false, 2);
    SFileInterface* p = opener.NewOpen(u"dir/list.xml", SFILE_OPEN_READ);
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p->GetClassName(), "SSystem::SFragmentFile");
    EXPECT_EQ(static_cast<SFragmentFile*>(p)->GetCacheLimit(), 2);
    char b[4];
    EXPECT_EQ(p->Read(b, 4), 4u);
    EXPECT_EQ(std::string(b, 4), "wxyz");
    delete p;
}

TEST_F(SFragmentFileTest, LargeFragmentsReadAcrossPages) {
    // Fragments longer than a page of the buffers they are held in.
    std::string big = Pattern('0', 40000);
    m_opener.m_files["big"] = big;
    m_opener.m_files["big.xml"] =
        "<fragments><fragment file=\"big\" size=\"40000\"/>"
        "<fragment file=\"c\" size=\"50\"/></fragments>";
    SFragmentFile* p = Open("big.xml");
    ASSERT_NE(p, nullptr);
    std::string got(40050, '\0');
    // Bytes 16380 to 16389 straddle 16384, a boundary for any power-of-two page size up to that
    // value.
    EXPECT_EQ(p->Seek(16380, SFILE_SEEK_BEGIN), 16380u);
    EXPECT_EQ(p->Read(got.data(), 10), 10u);
    EXPECT_EQ(got.substr(0, 10), big.substr(16380, 10));
    EXPECT_EQ(p->Seek(0, SFILE_SEEK_BEGIN), 0u);
    EXPECT_EQ(p->Read(got.data(), 40050), 40050u);
    EXPECT_EQ(got, big + Pattern('A', 50));
    // Both reads, and the seek back to 0, were served by one load.
    EXPECT_EQ(m_opener.m_opens["big"], 1);
    delete p;
}

TEST(SFragmentFileCacheEntryTest, DuplicatesSharePages) {
    SFragmentFile::CacheEntry entry;
    EXPECT_NE(vslDynamicCast<SSmartBuffer>(&entry), nullptr);
    EXPECT_EQ(entry.Write("abc", 3), 3u);
    entry.m_nOffset = 5;
    entry.m_nIndex = 2;
    auto* pCopy = vslDynamicCast<SFragmentFile::CacheEntry>(entry.Duplicate());
    ASSERT_NE(pCopy, nullptr);
    EXPECT_EQ(pCopy->m_nOffset, 5u);
    EXPECT_EQ(pCopy->m_nIndex, 2u);
    // Writing left the position at 3; without going back, X would be appended instead of replacing
    // a.
    entry.Seek(0, SFILE_SEEK_BEGIN);
    entry.Write("X", 1);
    pCopy->Seek(0, SFILE_SEEK_BEGIN);
    char b[3];
    EXPECT_EQ(pCopy->Read(b, 3), 3u);
    // The copy was made before X was written, yet sees it: the bytes are shared, not copied.
    EXPECT_EQ(std::string(b, 3), "Xbc");
    delete pCopy;
}

TEST_F(SFragmentFileTest, OpenerIsAnOffsetOpenerWithABase) {
    m_opener.m_files["root/dir/list.xml"] =
        "<fragments><fragment file=\"part\" size=\"4\"/></fragments>";
    m_opener.m_files["root/dir/part"] = "wxyz";
    SFragmentFileOpener opener(u"root", u'/', &m_opener, false);
    EXPECT_NE(vslDynamicCast<SOffsetFileOpener>(&opener), nullptr);
    EXPECT_TRUE(opener.IsExistingFile(u"/dir/part"));  // the offset opener's path work
    // The leading backslash must be accepted like a slash, giving root/dir/list.xml; the fragment
    // is then sought beside it as root/dir/part.
    SFileInterface* p = opener.NewOpen(u"\\dir/list.xml", SFILE_OPEN_READ);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(static_cast<SFragmentFile*>(p)->GetCacheLimit(), SFragmentFile::kDefaultCacheLimit);
    char b[4];
    EXPECT_EQ(p->Read(b, 4), 4u);
    EXPECT_EQ(std::string(b, 4), "wxyz");
    delete p;
    // An owned inner opener goes with the fragment opener.
    auto* pInner = new MapOpener;
    { SFragmentFileOpener owning(pInner, true); }
}

}  // namespace s_fragment_file_test
