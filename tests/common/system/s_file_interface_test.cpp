/*
 * Checks what a file gets from its base classes when it implements little itself: type queries and
 * casts between its parts, default answers for path operations, opening through a replaceable
 * function, and strings stored in binary or encoded form. A memory file stands in for real
 * storage, and its byte vector is filled or inspected directly. Strings pass through the input and
 * output stream parts, which work on the same object and position. The default opener is global,
 * so tests that replace it put the old one back.
 */
#include "common/system/s_file_interface.h"

#include "common/system/s_string.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "s_test_memory_file.h"

namespace s_file_interface_test {

using namespace SSystem;

// A memory-backed file that implements only what a file must.
using VectorFile = s_test::MemoryFile;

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
    // Being held by references does not make a file a reference.
    EXPECT_FALSE(f.IsKindOf(&SReference::m_RuntimeClass));
    // The first four give the object itself, the streams their parts.
    EXPECT_EQ(vslDynamicCast<SFileInterface>(&f), &f);
    EXPECT_EQ(vslDynamicCast<SFileOpener>(&f), static_cast<SFileOpener*>(&f));
    EXPECT_EQ(vslDynamicCast<SObject>(&f), static_cast<SObject*>(&f));
    // Compared as raw addresses, since equal typed pointers could hide an adjustment made by the
    // conversion.
    EXPECT_EQ(static_cast<void*>(vslDynamicCast<VSLObject>(&f)), static_cast<void*>(&f));
    EXPECT_EQ(vslDynamicCast<SInputStream>(&f), static_cast<SInputStream*>(&f));
    EXPECT_EQ(vslDynamicCast<SOutputStream>(&f), static_cast<SOutputStream*>(&f));
    // The output stream part lies at another address inside the object, so a cast to it has to
    // move the pointer. Reinterpreting the file's address would not do.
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
    // Goes from one stream part to the other, which are unrelated types, by way of the whole
    // object.
    SInputStream* pIn = vslDynamicCast<SInputStream>(pOut);
    EXPECT_EQ(pIn, static_cast<SInputStream*>(pFile));
    EXPECT_EQ(vslDynamicCast<SFileInterface>(pIn), pFile);
    EXPECT_STREQ(pIn->GetClassName(), "SSystem::SFileInterface");
    // The write left the shared position at 3, so reading needs a seek back first.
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
    // An arbitrary mark that shows a failed query leaves the caller's record as it was.
    st.m_nValidFlags = 0x55;
    EXPECT_EQ(f.QueryFileState(u"a.txt", st), 1);
    EXPECT_EQ(st.m_nValidFlags, 0x55u);
    EXPECT_EQ(f.RemoveFile(u"a.txt"), 1);
    EXPECT_EQ(f.CreateDirectory(u"d", 0), 1);
    EXPECT_EQ(f.RemoveDirectory(u"d"), 1);
    EXPECT_EQ(f.RenameFile(u"a", u"b"), 1);
    SString full(u"unchanged");
    EXPECT_EQ(f.GetFullPath(full, u"x"), 1);
    EXPECT_TRUE(full == u"unchanged");
    // The listings empty the array they are given (its strings deleted).
    SStringArray names;
    names.Add(new SString(u"old"));
    // An array may hold null entries, and emptying it has to cope with them.
    names.Add(nullptr);
    f.ListFiles(names, u"d");
    EXPECT_EQ(names.GetLength(), 0u);
    names.Add(new SString(u"older"));
    f.ListDirectories(names, u"d");
    EXPECT_EQ(names.GetLength(), 0u);
    // Nothing installed: opening goes to the plain file system, where the
    // name does not exist.
    PFN_SFILE_DEFAULT_OPEN pfnOld = SetDefaultFileOpen(nullptr);
    EXPECT_EQ(f.NewOpen(u"/nonexistent-folder/a.txt", SFILE_OPEN_READ), nullptr);
    // Restores the previous opener, because the setting outlives this test.
    SetDefaultFileOpen(pfnOld);
}

// The opener is a plain function pointer and cannot carry state, so its result and the arguments
// it saw are kept in globals.
VectorFile* g_pOpened = nullptr;
const char16_t* g_pwszAsked = nullptr;
uint32_t g_nModeAsked = 0;
SFileInterface* FakeOpen(const char16_t* pwszPath, uint32_t nMode) {
    // Keeps the pointer and not the text, so the path must still exist when a test looks at it.
    // The string literals used here do.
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
    // Each call overwrites the record, so these values belong to OpenFile, the later of the two.
    EXPECT_EQ(g_nModeAsked, 0x02u);
    EXPECT_EQ(g_pwszAsked[0], u'y');
    // Putting the old opener back also returns the one it replaces, which proves that the fake was
    // installed.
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
        // The reference tracks the object by its SObject part and converts back to the stream part
        // on Get, so the two results are different parts of one file.
        EXPECT_EQ(refIn.GetTarget(), static_cast<SObject*>(pFile));
        EXPECT_EQ(refIn.Get(), static_cast<SInputStream*>(pFile));
        SSmartReference<SFileInterface> refFile(pFile);
        EXPECT_EQ(refFile->GetLength(), 0u);
    }
    // The file does not release itself: SObject's release does nothing.
    EXPECT_EQ(destroyed, 0);
    // Both references are gone by now and the file still exists, so whoever created it has to
    // delete it.
    delete pFile;
    EXPECT_EQ(destroyed, 1);
}

TEST(SFileInterfaceTest, RecordLayouts) {
    // 16 bytes of flags and size, then three times of 16 bytes each: 16 + 3 * 16 = 64.
    EXPECT_EQ(sizeof(FILE_STATE), 64u);
    EXPECT_EQ(offsetof(FILE_STATE, m_nSize), 8u);
    EXPECT_EQ(offsetof(FILE_STATE, m_dtAccess), 16u);
    EXPECT_EQ(offsetof(FILE_STATE, m_dtWrite), 32u);
    EXPECT_EQ(offsetof(FILE_STATE, m_dtCreation), 48u);
    // The last of eight 16-bit fields, so 7 * 2 = 14.
    EXPECT_EQ(offsetof(DATE_TIME, m_nMillisecond), 14u);
}

// ------------------------------------------------------ binary strings

TEST(SStreamStringTest, ReadsCountsAndUnits) {
    SString str(u"before");
    {
        VectorFile f;
        // A little-endian 32-bit count of units, then the units in UTF-16LE: the bytes 42 30 make
        // U+3042.
        f.m_bytes = {3, 0, 0, 0, 'a', 0, 0x42, 0x30, 'c', 0};
        EXPECT_EQ(f.ReadString(str), 0);
        EXPECT_TRUE(str == u"a\u3042c");
        EXPECT_EQ(str.GetLength(), 3u);
    }
    {
        // Count 0: an empty string with a buffer.
        VectorFile f;
        f.m_bytes = {0, 0, 0, 0};
        EXPECT_EQ(f.ReadString(str), 0);
        EXPECT_EQ(str.GetLength(), 0u);
        EXPECT_NE(str.GetBuffer(), nullptr);
    }
    {
        // 0xFFFFFFFF: a null string, no buffer.
        VectorFile f;
        f.m_bytes = {0xFF, 0xFF, 0xFF, 0xFF};
        // Gives the string a buffer first, so the checks below show that reading a null string
        // drops it.
        str = u"x";
        EXPECT_EQ(f.ReadString(str), 0);
        EXPECT_EQ(str.GetLength(), 0u);
        EXPECT_EQ(str.GetBuffer(), nullptr);
        EXPECT_EQ(str.GetCapacity(), 0u);
    }
}

TEST(SStreamStringTest, ShortOrImpossibleRecordsFail) {
    SString str(u"keep");
    {
        VectorFile f;
        f.m_bytes = {2, 0, 0};  // not even a count
        EXPECT_EQ(f.ReadString(str), 1);
        // With no complete count the target is left alone. Once a count has been read, as in the
        // next case, a failure leaves the string empty instead.
        EXPECT_TRUE(str == u"keep");
    }
    {
        VectorFile f;
        f.m_bytes = {2, 0, 0, 0, 'a', 0};  // cut after one unit
        EXPECT_EQ(f.ReadString(str), 1);
        EXPECT_EQ(str.GetLength(), 0u);
        EXPECT_EQ(str.GetText()[0], u'\0');
    }
    // Counts whose bytes cannot be sized in 32 bits are refused, and a
    // large count on a short stream makes no large buffer.
    for (uint32_t nCount : {0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFEu, 0x7FFFFFFEu, 0x10000000u}) {
        VectorFile f;
        // The count is followed by a single unit. Doubling 0x80000000 wraps to 0 in 32 bits, while
        // 0x10000000 doubles without wrapping and fails only because the stream runs out.
        f.m_bytes = {static_cast<uint8_t>(nCount),
                     static_cast<uint8_t>(nCount >> 8),
                     static_cast<uint8_t>(nCount >> 16),
                     static_cast<uint8_t>(nCount >> 24),
                     'z',
                     0};
        str = u"keep";
        EXPECT_EQ(f.ReadString(str), 1) << std::hex << nCount;
        // The bound is the same for every claimed count, so the buffer must grow with the data
        // that arrives and not with the claim.
        EXPECT_LE(str.GetCapacity(), 32769u);
    }
}

TEST(SStreamStringTest, WritesAndReadsBack) {
    VectorFile f;
    SString empty;
    SString longText;
    // 40000 units exceed the capacity bound checked above, so reading them back needs further
    // growth. The values run from 0x100 to 0x1487 and so contain neither a zero nor a surrogate.
    for (int i = 0; i < 40000; ++i) {
        longText.AppendChar(static_cast<char16_t>(0x100 + i % 5000));
    }
    SOutputStream* pOut = vslDynamicCast<SOutputStream>(&f);
    ASSERT_NE(pOut, nullptr);
    EXPECT_EQ(pOut->WriteString(empty), 0);
    EXPECT_EQ(f.m_bytes, (std::vector<uint8_t>{0, 0, 0, 0}));  // never 0xFFFFFFFF
    EXPECT_EQ(pOut->WriteString(SString(u"hi")), 0);
    EXPECT_EQ(pOut->WriteString(longText), 0);
    // The empty string takes only its count, "hi" takes 4 + 2 * 2 and the long text 4 + 2 * 40000.
    EXPECT_EQ(f.m_bytes.size(), 4u + 8u + 4u + 80000u);
    EXPECT_EQ(f.m_bytes[4], 2);
    EXPECT_EQ(f.m_bytes[8], 'h');
    f.Seek(0, SFILE_SEEK_BEGIN);
    // Starts with text so that reading the empty string has something to replace.
    SString a(u"x"), b, c;
    EXPECT_EQ(f.ReadString(a), 0);
    EXPECT_EQ(a.GetLength(), 0u);
    EXPECT_EQ(f.ReadString(b), 0);
    EXPECT_TRUE(b == u"hi");
    EXPECT_EQ(f.ReadString(c), 0);
    EXPECT_EQ(c.Compare(longText), 0);
    EXPECT_EQ(f.ReadString(c), 1);  // nothing left
}

// A sink that takes only so many bytes.
class ShortSink : public SOutputStream {
public:
    uint32_t m_nLeft;
    explicit ShortSink(uint32_t n) : m_nLeft(n) {}
    // Accepts what still fits and reports that number. With 4 left, a first write of 4 is taken
    // whole and the next gets 0.
    uint32_t Write(const void*, uint32_t n) override {
        uint32_t k = n < m_nLeft ? n : m_nLeft;
        m_nLeft -= k;
        return k;
    }
};

TEST(SStreamStringTest, ShortWritesFail) {
    SString str(u"abc");
    // "abc" needs 4 + 3 * 2 = 10 bytes. The first sink fails within the count, the second takes
    // the count but no text, and the third just suffices.
    ShortSink none(2), countOnly(4), all(10);
    EXPECT_EQ(none.WriteString(str), 1);
    EXPECT_EQ(countOnly.WriteString(str), 1);
    EXPECT_EQ(all.WriteString(str), 0);
}

TEST(SStreamStringTest, WriteTextEncodes) {
    VectorFile f;
    // A length of -1 runs to the terminator. The characters take 1, 2 and 3 bytes, and the result
    // counts bytes, not units.
    EXPECT_EQ(f.WriteText(u"a\u00e9\u3042", -1, 1), 6u);  // UTF-8
    EXPECT_EQ(f.m_bytes, (std::vector<uint8_t>{'a', 0xC3, 0xA9, 0xE3, 0x81, 0x82}));
    VectorFile g;
    // Here the length is given in units, so "cdef" is not written. The two-byte mark counts
    // towards the result: 2 + 2 * 2 = 6.
    EXPECT_EQ(g.WriteText(u"abcdef", 2, 4), 6u);  // mark and two units, UTF-16LE
    EXPECT_EQ(g.m_bytes, (std::vector<uint8_t>{0xFF, 0xFE, 'a', 0, 'b', 0}));
    VectorFile h;
    // Null text is accepted and writes nothing.
    EXPECT_EQ(h.WriteText(nullptr, -1, 1), 0u);
    EXPECT_TRUE(h.m_bytes.empty());
}

}  // namespace s_file_interface_test
