#include "common/system/s_file_interface.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace s_file_interface_test {

using namespace SSystem;

// A memory-backed file that implements only what a file must.
class VectorFile : public SFileInterface {
public:
    std::vector<uint8_t> m_bytes;
    uint64_t m_nPos = 0;
    int* m_pDestroyed = nullptr;
    ~VectorFile() override {
        if (m_pDestroyed != nullptr) {
            ++*m_pDestroyed;
        }
    }

    uint32_t Read(void* p, uint32_t n) override {
        uint64_t nLeft = m_nPos < m_bytes.size() ? m_bytes.size() - m_nPos : 0;
        uint32_t k = static_cast<uint32_t>(n < nLeft ? n : nLeft);
        if (k != 0) {
            std::memcpy(p, m_bytes.data() + m_nPos, k);
        }
        m_nPos += k;
        return k;
    }
    uint32_t Write(const void* p, uint32_t n) override {
        if (m_bytes.size() < m_nPos + n) {
            m_bytes.resize(m_nPos + n);
        }
        if (n != 0) {
            std::memcpy(m_bytes.data() + m_nPos, p, n);
        }
        m_nPos += n;
        return n;
    }
    SFileInterface* Duplicate() override {
        auto* p = new VectorFile;
        p->m_bytes = m_bytes;
        return p;
    }
    bool IsSeekable() override { return true; }
    uint64_t GetLength() override { return m_bytes.size(); }
    uint64_t Seek(int64_t nOffset, int32_t nOrigin) override {
        int64_t base = nOrigin == SFILE_SEEK_CURRENT ? static_cast<int64_t>(m_nPos)
                       : nOrigin == SFILE_SEEK_END   ? static_cast<int64_t>(m_bytes.size())
                                                     : 0;
        m_nPos = static_cast<uint64_t>(base + nOffset);
        return m_nPos;
    }
    uint64_t GetPosition() override { return m_nPos; }
    int SetEndOfFile() override {
        m_bytes.resize(m_nPos);
        return 0;
    }
};

TEST(SFileInterfaceTest, ClassNamesAndKinds) {
    VectorFile f;
    EXPECT_STREQ(f.GetClassName(), "SSystem::SFileInterface");
    EXPECT_STREQ(SInputStream::m_RuntimeClass.m_pszClassName, "SSystem::SInputStream");
    EXPECT_STREQ(SOutputStream::m_RuntimeClass.m_pszClassName, "SSystem::SOutputStream");
    EXPECT_STREQ(SFileOpener::m_RuntimeClass.m_pszClassName, "SSystem::SFileOpener");
    for (const VSLRuntimeClass* p :
         {&SFileInterface::m_RuntimeClass, &SFileOpener::m_RuntimeClass, &SObject::m_RuntimeClass,
          &VSLObject::m_RuntimeClass, &SInputStream::m_RuntimeClass,
          &SOutputStream::m_RuntimeClass}) {
        EXPECT_TRUE(f.IsKindOf(p)) << p->m_pszClassName;
    }
    EXPECT_FALSE(f.IsKindOf(&SReference::m_RuntimeClass));
    // The first four give the object itself, the streams their parts.
    EXPECT_EQ(vslDynamicCast<SFileInterface>(&f), &f);
    EXPECT_EQ(vslDynamicCast<SFileOpener>(&f), static_cast<SFileOpener*>(&f));
    EXPECT_EQ(vslDynamicCast<SObject>(&f), static_cast<SObject*>(&f));
    EXPECT_EQ(static_cast<void*>(vslDynamicCast<VSLObject>(&f)), static_cast<void*>(&f));
    EXPECT_EQ(vslDynamicCast<SInputStream>(&f), static_cast<SInputStream*>(&f));
    EXPECT_EQ(vslDynamicCast<SOutputStream>(&f), static_cast<SOutputStream*>(&f));
    EXPECT_NE(static_cast<void*>(vslDynamicCast<SOutputStream>(&f)), static_cast<void*>(&f));
    EXPECT_EQ(f.GetFileInterface(), &f);
}

TEST(SFileInterfaceTest, CallsThroughAStreamPartActOnTheWholeFile) {
    int destroyed = 0;
    auto* pFile = new VectorFile;
    pFile->m_pDestroyed = &destroyed;
    SOutputStream* pOut = vslDynamicCast<SOutputStream>(pFile);
    ASSERT_NE(pOut, nullptr);
    EXPECT_EQ(pOut->Write("abc", 3), 3u);
    EXPECT_EQ(pFile->GetLength(), 3u);
    // Type queries through a part answer for the whole file.
    EXPECT_TRUE(pOut->IsKindOf(&SFileInterface::m_RuntimeClass));
    SInputStream* pIn = vslDynamicCast<SInputStream>(pOut);
    EXPECT_EQ(pIn, static_cast<SInputStream*>(pFile));
    EXPECT_EQ(vslDynamicCast<SFileInterface>(pIn), pFile);
    EXPECT_STREQ(pIn->GetClassName(), "SSystem::SFileInterface");
    pFile->Seek(0, SFILE_SEEK_BEGIN);
    char buf[4] = {};
    EXPECT_EQ(pIn->Read(buf, 4), 3u);
    EXPECT_STREQ(buf, "abc");
    // Deleting through a part deletes the whole file.
    delete pIn;
    EXPECT_EQ(destroyed, 1);
}

TEST(SFileInterfaceTest, DefaultPathOperations) {
    VectorFile f;
    EXPECT_FALSE(f.IsExistingFile(u"a.txt"));
    FILE_STATE st{};
    st.m_nValidFlags = 0x55;
    EXPECT_EQ(f.QueryFileState(u"a.txt", st), 1);
    EXPECT_EQ(st.m_nValidFlags, 0x55u);
    EXPECT_EQ(f.RemoveFile(u"a.txt"), 1);
    EXPECT_EQ(f.CreateDirectory(u"d", 0), 1);
    EXPECT_EQ(f.RemoveDirectory(u"d"), 1);
    EXPECT_EQ(f.RenameFile(u"a", u"b"), 1);
    // Nothing installed: opening gives null.
    EXPECT_EQ(GetDefaultFileOpen(), nullptr);
    EXPECT_EQ(f.NewOpen(u"a.txt", SFILE_OPEN_READ), nullptr);
}

VectorFile* g_pOpened = nullptr;
const char16_t* g_pwszAsked = nullptr;
uint32_t g_nModeAsked = 0;
SFileInterface* FakeOpen(const char16_t* pwszPath, uint32_t nMode) {
    g_pwszAsked = pwszPath;
    g_nModeAsked = nMode;
    return g_pOpened;
}

TEST(SFileInterfaceTest, OpeningGoesToTheDefaultOpener) {
    VectorFile f;
    VectorFile target;
    g_pOpened = &target;
    PFN_SFILE_DEFAULT_OPEN pfnOld = SetDefaultFileOpen(&FakeOpen);
    EXPECT_EQ(f.NewOpen(u"x", 0x06), &target);
    EXPECT_EQ(f.OpenFile(u"y", 0x02), &target);
    EXPECT_EQ(g_nModeAsked, 0x02u);
    EXPECT_EQ(g_pwszAsked[0], u'y');
    EXPECT_EQ(SetDefaultFileOpen(pfnOld), &FakeOpen);
}

TEST(SFileInterfaceTest, ReferencesHoldFilesAndStreams) {
    int destroyed = 0;
    auto* pFile = new VectorFile;
    pFile->m_pDestroyed = &destroyed;
    {
        // A typed reference to an input stream attaches to the file's
        // SObject part.
        SSmartReference<SInputStream> refIn(static_cast<SInputStream*>(pFile));
        EXPECT_EQ(refIn.GetTarget(), static_cast<SObject*>(pFile));
        EXPECT_EQ(refIn.Get(), static_cast<SInputStream*>(pFile));
        SSmartReference<SFileInterface> refFile(pFile);
        EXPECT_EQ(refFile->GetLength(), 0u);
    }
    // The file does not release itself: SObject's release does nothing.
    EXPECT_EQ(destroyed, 0);
    delete pFile;
    EXPECT_EQ(destroyed, 1);
}

TEST(SFileInterfaceTest, RecordLayouts) {
    EXPECT_EQ(sizeof(FILE_STATE), 64u);
    EXPECT_EQ(offsetof(FILE_STATE, m_nSize), 8u);
    EXPECT_EQ(offsetof(FILE_STATE, m_dtAccess), 16u);
    EXPECT_EQ(offsetof(FILE_STATE, m_dtWrite), 32u);
    EXPECT_EQ(offsetof(FILE_STATE, m_dtCreation), 48u);
    EXPECT_EQ(offsetof(DATE_TIME, m_nMillisecond), 14u);
}

}  // namespace s_file_interface_test
