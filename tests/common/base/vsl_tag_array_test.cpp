/*
 * Checks a sorted array that owns its tagged values, under an ordinal order for wide strings and
 * an order that folds ASCII letters for file names. SetTagged replaces the value of an equal tag
 * or inserts a new element, InsertTagged adds one even beside an equal tag, and SetAt works by
 * index. The values count their own deletions, which makes the array's ownership visible from
 * outside.
 */
#include "common/base/vsl_tag_array.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/base/archive/orvix_archive.h"
#include "common/base/vsl_string.h"

namespace {

// A value that counts its deletions.
struct Counted {
    // The destructor writes through pnDeleted, so the counter must outlive every array holding
    // such a value.
    explicit Counted(int* pnDeleted, int nValue = 0) : m_pnDeleted(pnDeleted), m_nValue(nValue) {}
    ~Counted() { ++*m_pnDeleted; }
    int* m_pnDeleted;
    int m_nValue;
};

using WideArray = ETagSortArray<EWideString, Counted>;
using NameArray = ETagSortArray<OrvixArchive::EFileName, Counted>;

std::u16string Tags(const WideArray& array) {
    std::u16string s;
    for (uint32_t i = 0; i < array.GetCount(); ++i) {
        s += array.GetAt(i)->GetText();
        s += u',';
    }
    return s;
}

TEST(ETagSortArray, KeepsElementsSortedAndReplacesEqualTags) {
    // Declared outside the block so that the deletions made by the array's destructor can still be
    // counted.
    int nDeleted = 0;
    {
        WideArray array;
        EXPECT_EQ(array.SetTagged(new Counted(&nDeleted, 1), EWideString(u"m")), 0);
        EXPECT_EQ(array.SetTagged(new Counted(&nDeleted, 2), EWideString(u"b")), 0);
        EXPECT_EQ(array.SetTagged(new Counted(&nDeleted, 3), EWideString(u"z")), 2);
        EXPECT_EQ(array.SetTagged(new Counted(&nDeleted, 4), EWideString(u"M")), 0);
        EXPECT_EQ(Tags(array), u"M,b,m,z,");  // ordinal: upper case first
        EXPECT_EQ(array.SetTagged(new Counted(&nDeleted, 5), EWideString(u"m")), 2);
        EXPECT_EQ(nDeleted, 1);  // the value it replaced
        EXPECT_EQ(array.Find(EWideString(u"m"))->m_nValue, 5);
        EXPECT_EQ(array.Find(EWideString(u"q")), nullptr);
        // Inserting never replaces: an equal tag goes in front.
        EXPECT_EQ(array.InsertTagged(new Counted(&nDeleted, 6), EWideString(u"m")), 2);
        EXPECT_EQ(Tags(array), u"M,b,m,m,z,");
        // The new value 6 sits at index 2 and pushes the older "m", with value 5, to index 3.
        EXPECT_EQ(array.GetAt(2)->m_pValue->m_nValue, 6);
        // SetAt replaces the element at an index and grows past the end.
        EXPECT_TRUE(
            array.SetAt(5, new WideArray::Element(EWideString(u"zz"), new Counted(&nDeleted, 7))));
        EXPECT_EQ(array.GetCount(), 6u);
        EXPECT_TRUE(
            array.SetAt(0, new WideArray::Element(EWideString(u"A"), new Counted(&nDeleted, 8))));
        // Replacing "M" deletes its value 4; together with value 1, replaced earlier, that makes
        // 2.
        EXPECT_EQ(nDeleted, 2);
        EXPECT_EQ(Tags(array), u"A,b,m,m,z,zz,");
    }
    // Eight values were made: two were deleted by replacement and the other six go with the array.
    EXPECT_EQ(nDeleted, 8);
}

TEST(ETagSortArray, FileNamesCompareWithAsciiLettersFolded) {
    int nDeleted = 0;
    NameArray array;
    array.SetTagged(new Counted(&nDeleted, 1), OrvixArchive::EFileName("data.bin"));
    array.SetTagged(new Counted(&nDeleted, 2), OrvixArchive::EFileName("_under"));
    array.SetTagged(new Counted(&nDeleted, 3), OrvixArchive::EFileName("Zeta"));
    array.SetTagged(new Counted(&nDeleted, 4), OrvixArchive::EFileName("é"));
    // '_' (0x5F) sorts after the folded letters A-Z; bytes above 0x7F last.
    std::vector<std::string> order;
    for (uint32_t i = 0; i < array.GetCount(); ++i) {
        order.push_back(array.GetAt(i)->GetText());
    }
    EXPECT_EQ(order, (std::vector<std::string>{"data.bin", "Zeta", "_under", "é"}));
    ASSERT_NE(array.Find(OrvixArchive::EFileName("DATA.BIN")), nullptr);
    EXPECT_EQ(array.Find(OrvixArchive::EFileName("zeta"))->m_nValue, 3);
    // Only ASCII letters are folded, so the bytes of "É" and "é" stay different.
    EXPECT_EQ(array.Find(OrvixArchive::EFileName("É")), nullptr);
    // "ZETA" equals "Zeta" once folded, so this replaces the value at index 1 and adds no element.
    EXPECT_EQ(array.SetTagged(new Counted(&nDeleted, 5), OrvixArchive::EFileName("ZETA")), 1);
    EXPECT_EQ(array.GetCount(), 4u);
    EXPECT_STREQ(array.GetAt(1)->GetText(), "Zeta");  // the element keeps its tag
    EXPECT_EQ(array.GetAt(1)->m_pValue->m_nValue, 5);
}

}  // namespace
