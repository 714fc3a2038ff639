/*
 * Exercises ODMemberArray, the table of unique names and their values, first on its own and then
 * through the dump, binary and XML forms of an ODGenericObject that contains it. The table stays
 * sorted, so the tests read names by index and compare them with the expected order. The binary
 * tests pin down the exact bytes, read them back and then feed in damaged counts; the XML tests do
 * the round trip and a document with a repeated name. Values are counted: Define and Find hand
 * back a count that the caller releases, while GetAt only lends the entry.
 */
#include "common/script/od_member_array.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/script/od_context.h"
#include "common/script/od_generic_object.h"
#include "common/script/od_number.h"
#include "common/script/od_object_record.h"
#include "common/script/od_reference.h"
#include "common/system/s_byte_buffer.h"
#include "common/system/s_xml_document.h"
#include "od_member_test_support.h"
#include "script_test_support.h"

using namespace Ondrel;
using ScriptTest::FileBytes;
using ScriptTest::FillFile;
using ScriptTest::Text;
using ScriptTest::Utf8;
using SSystem::SSmartBuffer;
using SSystem::SString;
using SSystem::SXMLDocument;

namespace {

class MemberArrayTest : public ::testing::Test {
protected:
    // Defines name = value (the table takes the count) and drops the count
    // that Define hands back.
    void Put(ODMemberArray& table, const char16_t* pwszName, ODObject* pValue) {
        m_context.ReleaseObject(table.Define(&m_context, pwszName, pValue));
    }
    // Lists names in table order, so comparing the result checks the sorting as well as the
    // content.
    std::vector<std::string> Names(const ODMemberArray& table) {
        std::vector<std::string> names;
        for (uint32_t i = 0; i < table.GetCount(); ++i) {
            names.push_back(Utf8(table.GetAt(i)->m_strName));
        }
        return names;
    }
    std::string DumpText(ODObject* pObject, const char16_t* pwszIndent = u"") {
        ScriptTest::VectorOutput out;
        pObject->Dump(&out, 1, pwszIndent);
        return std::string(out.m_bytes.begin(), out.m_bytes.end());
    }

    // The framework builds a new fixture for each test, so the pool starts without numbers
    // released by another test, and an exact pooled count can be expected.
    ODContext m_context;
};

// Names sort by UTF-16 units as unsigned values, then by length.
TEST_F(MemberArrayTest, NamesSortByUnitsThenLength) {
    struct Case {
        std::vector<const char16_t*> insert;
        std::vector<std::string> expected;
    };
    // "B" (0x42) comes before "a" (0x61), so case is not folded. U+FF21 comes after "z" only when
    // units compare as unsigned: as a signed 16-bit value it would be negative and sort first. Its
    // expected text is the three UTF-8 bytes.
    const Case cases[] = {
        {{u"a", u"B"}, {"B", "a"}},
        {{u"ab", u"a"}, {"a", "ab"}},
        {{u"b", u"", u"a"}, {"", "a", "b"}},
        {{u"\uFF21", u"z", u"Z"}, {"Z", "z", "\xEF\xBC\xA1"}},
    };
    for (const Case& c : cases) {
        ODMemberArray table;
        for (const char16_t* p : c.insert) {
            Put(table, p, m_context.NewNumberFromInt32(1));
        }
        EXPECT_EQ(Names(table), c.expected);
        // Looks up every inserted name, since a search that ordered names differently from the
        // insertion would miss some.
        for (const char16_t* p : c.insert) {
            EXPECT_GE(table.FindIndex(p), 0) << Utf8(p);
        }
        EXPECT_EQ(table.FindIndex(u"missing"), -1);
    }
}

// A name inserted at the index that FindInsertIndex gave lands at its
// sorted place, as Insert puts it, and changes the table's version.
TEST_F(MemberArrayTest, InsertAtTheFoundIndexKeepsTheOrder) {
    struct Case {
        std::vector<const char16_t*> insert;
        std::vector<std::string> expected;
    };
    // In the first row m goes to 0, a to 0 before it, z to 2 and b to 1. In the second, the empty
    // name added last goes to 0 and moves the other three up.
    const Case cases[] = {
        {{u"m", u"a", u"z", u"b"}, {"a", "b", "m", "z"}},
        {{u"ab", u"a", u"abc", u""}, {"", "a", "ab", "abc"}},
    };
    for (const Case& c : cases) {
        ODMemberArray table;
        for (const char16_t* p : c.insert) {
            const auto n = static_cast<uint32_t>(std::char_traits<char16_t>::length(p));
            // The index holds only for the table as it is now; another insertion could shift the
            // place, so it is used before anything else changes.
            const int32_t i = table.FindInsertIndex(p, n);
            // Read before the insertion, so the check below sees the change made by InsertAt
            // alone.
            const uint32_t nVersion = table.GetVersion();
            EXPECT_EQ(table.InsertAt(i, p, n, m_context.NewNumberFromInt32(1)), i) << Utf8(p);
            EXPECT_NE(table.GetVersion(), nVersion);
        }
        EXPECT_EQ(Names(table), c.expected);
        for (const char16_t* p : c.insert) {
            ODObject* pFound = table.Find(p);
            EXPECT_NE(pFound, nullptr) << Utf8(p);
            m_context.ReleaseObject(pFound);
        }
    }
}

TEST_F(MemberArrayTest, DefineReplacesAndCounts) {
    ODMemberArray table;
    ODNumber* pFirst = m_context.NewNumberFromInt32(1);
    ODObject* pBack = table.Define(&m_context, u"x", pFirst);
    EXPECT_EQ(pBack, pFirst);
    // One count belongs to the table and one to the pointer that Define returned.
    EXPECT_EQ(pFirst->GetRefCount(), 2);
    // Leaves the table as the only holder, so replacing x below ends the first number and lets it
    // reach the pool.
    m_context.ReleaseObject(pBack);

    ODNumber* pSecond = m_context.NewNumberFromInt32(2);
    m_context.ReleaseObject(table.Define(&m_context, u"x", pSecond));
    // The second Define reuses the entry instead of adding another x.
    EXPECT_EQ(table.GetCount(), 1u);
    ODObject* pFound = table.Find(u"x");
    EXPECT_EQ(pFound, pSecond);
    m_context.ReleaseObject(pFound);
    // The replaced value went back to the pool.
    EXPECT_EQ(m_context.GetPooledCount(ODObject::typeNumber), 1);

    // null stays null.
    EXPECT_EQ(table.Define(&m_context, u"n", nullptr), nullptr);
    // The null member takes an entry of its own, so a null result from Define does not mean that
    // nothing was defined.
    EXPECT_EQ(table.GetCount(), 2u);
}

// CopyCloned makes a new object for each value and carries its attribute flags along; a null value
// stays null.
TEST_F(MemberArrayTest, CopyClonedKeepsOrderAndAttributes) {
    ODMemberArray source;
    ODNumber* pValue = m_context.NewNumberFromInt32(7);
    pValue->m_attributes = ODObject::attrConst | ODObject::attrPrivate;
    Put(source, u"b", pValue);
    Put(source, u"a", nullptr);
    ODMemberArray copy;
    copy.CopyCloned(&m_context, source);
    ASSERT_EQ(Names(copy), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(copy.GetAt(0)->m_pValue, nullptr);
    // b is at index 1, although it was put first, because a sorts before it.
    ODObject* pCopied = copy.GetAt(1)->m_pValue;
    ASSERT_NE(pCopied, nullptr);
    EXPECT_NE(pCopied, pValue);
    EXPECT_EQ(pCopied->m_attributes, ODObject::attrConst | ODObject::attrPrivate);
    double rValue = 0;
    EXPECT_TRUE(pCopied->GetDouble(rValue));
    EXPECT_EQ(rValue, 7.0);
}

// Each member starts with a line break and the indent, and nothing follows the last one.
TEST_F(MemberArrayTest, DumpWritesOneLinePerMember) {
    ODGenericObject object(nullptr);
    Put(object.m_members, u"n", nullptr);
    Put(object.m_members, u"v", m_context.NewNumberFromInt32(3));
    // A null member: the name, " = " and " : null" (two blanks in between).
    EXPECT_EQ(DumpText(&object, u"\t"), "\r\n\tn =  : null\r\n\tv = Number : 3");
}

// The count alone is written, as four bytes; no end mark follows it.
TEST_F(MemberArrayTest, BinaryBodyOfAnEmptyTableIsFourBytes) {
    ODGenericObject object(nullptr);
    SSmartBuffer file;
    EXPECT_EQ(object.WriteBinary(&m_context, &file), 0);
    EXPECT_EQ(FileBytes(file), (std::vector<uint8_t>{0, 0, 0, 0}));
}

TEST_F(MemberArrayTest, BinaryBodyLayout) {
    ODGenericObject object(nullptr);
    Put(object.m_members, u"ab", m_context.NewNumberFromInt32(5));
    Put(object.m_members, u"z", nullptr);
    SSmartBuffer file;
    ASSERT_EQ(object.WriteBinary(&m_context, &file), 0);
    // Numbers are 32-bit with the low byte first. A name's length counts UTF-16 units, so "ab" has
    // length 2 and takes 4 bytes, while a record's length counts bytes and includes the tag: 1 + 1
    // + 4 = 6. The whole body is 4 + 8 + 10 + 6 + 5 = 33 bytes.
    const std::vector<uint8_t> expected = {
        2, 0, 0, 0,                        // count
        2, 0, 0, 0, 'a', 0, 'b', 0,        // name
        6, 0, 0, 0, 0,   1, 5,   0, 0, 0,  // record: length 6, tag 0, integral, 5
        1, 0, 0, 0, 'z', 0,                // name
        1, 0, 0, 0, 255,                   // record of null
    };
    EXPECT_EQ(FileBytes(file), expected);
}

TEST_F(MemberArrayTest, BinaryBodyRoundTrip) {
    ODGenericObject object(nullptr);
    Put(object.m_members, u"int", m_context.NewNumberFromInt32(-4));
    Put(object.m_members, u"real", m_context.NewNumber(2.5));
    Put(object.m_members, u"flag", m_context.NewBoolean(true));
    Put(object.m_members, u"none", nullptr);
    Put(object.m_members, u"ref", m_context.NewReference(m_context.NewNumberFromInt32(9)));
    SSmartBuffer file;
    ASSERT_EQ(object.WriteBinary(&m_context, &file), 0);
    file.Seek(0, SSystem::SFILE_SEEK_BEGIN);

    ODGenericObject copy(nullptr);
    // Must be gone after the read, which replaces the table's content rather than merging into it.
    Put(copy.m_members, u"old", m_context.NewNumberFromInt32(1));
    ASSERT_EQ(copy.ReadBinary(&m_context, &file), 0);
    // The reader has to stop exactly behind the last record, since data of an enclosing record
    // could follow.
    EXPECT_EQ(file.GetPosition(), file.GetLength());
    EXPECT_EQ(Text(&copy), Text(&object));
    // The reference prints the 9 it leads to, and none is missing from the text because it is
    // null.
    EXPECT_EQ(Text(&copy), "{flag:true,int:-4,real:2.5,ref:9,}");
}

// A count that the bytes left cannot hold fails without trusting it.
TEST_F(MemberArrayTest, BinaryBodyCountsAreBoundedByTheData) {
    struct Case {
        std::vector<uint8_t> bytes;
        int32_t result;
        uint32_t members;
    };
    // A complete count empties the table before members are read, so the fourth row ends with 0.
    // The fifth holds one whole member, a, which stays although the read then fails. In the last,
    // a name of 0x7FFFFFFE units would need 0xFFFFFFFC bytes where 6 are left.
    const Case cases[] = {
        // Fewer than 4 bytes: the table is left as it was.
        {{}, 1, 1},
        {{0, 0}, 1, 1},
        {{0, 0, 0, 0}, 0, 0},
        {{0xFF, 0xFF, 0xFF, 0xFF}, 1, 0},
        {{0xFF, 0xFF, 0xFF, 0xFF, 1, 0, 0, 0, 'a', 0, 1, 0, 0, 0, 255}, 1, 1},
        // A name length far beyond the data.
        {{1, 0, 0, 0, 0xFE, 0xFF, 0xFF, 0x7F, 'a', 0, 0, 0, 0, 0}, 1, 0},
    };
    for (const Case& c : cases) {
        ODGenericObject object(nullptr);
        // Gives the table one member beforehand, so an untouched table (1) differs from an emptied
        // one (0).
        Put(object.m_members, u"kept", m_context.NewNumberFromInt32(1));
        SSmartBuffer file;
        FillFile(file, c.bytes);
        EXPECT_EQ(object.ReadBinary(&m_context, &file), c.result);
        EXPECT_EQ(object.m_members.GetCount(), c.members);
    }
}

TEST_F(MemberArrayTest, XmlBodyRoundTrip) {
    ODGenericObject object(nullptr);
    Put(object.m_members, u"n", m_context.NewNumberFromInt32(12));
    Put(object.m_members, u"p", m_context.NewPointer(m_context.NewNumber(0.5), nullptr));
    Put(object.m_members, u"z", nullptr);
    SXMLDocument element;
    // The caller prepares the element and its tag; WriteXML adds the count and the children.
    element.SetNodeType(SXMLDocument::nodeElement);
    element.SetTag(u"Object");
    ASSERT_EQ(object.WriteXML(&m_context, &element), 0);
    // The default of -1 shows a missing attribute. The null member is counted too.
    EXPECT_EQ(element.GetAttributeInteger(u"count", -1), 3);
    ASSERT_EQ(element.GetChildCount(), 3u);
    SXMLDocument* pFirst = element.GetChildAt(0);
    EXPECT_EQ(Utf8(pFirst->GetTag()), "member");
    EXPECT_EQ(Utf8(pFirst->GetAttribute(u"id")), "n");
    ASSERT_EQ(pFirst->GetChildCount(), 1u);
    EXPECT_EQ(Utf8(pFirst->GetChildAt(0)->GetTag()), "Number");
    EXPECT_EQ(Utf8(element.GetChildAt(1)->GetChildAt(0)->GetTag()), "Pointer");
    EXPECT_EQ(Utf8(element.GetChildAt(2)->GetChildAt(0)->GetTag()), "null");

    ODGenericObject copy(nullptr);
    ASSERT_EQ(copy.ReadXML(&m_context, &element), 0);
    EXPECT_EQ(Text(&copy), "{n:12,p:0.5,}");
    // The text leaves out the null z, so only the count shows that it came back.
    EXPECT_EQ(copy.m_members.GetCount(), 3u);
}

// A repeated "id" replaces the member read before it: names stay unique.
TEST_F(MemberArrayTest, XmlReaderReplacesARepeatedId) {
    SXMLDocument element;
    // Three member elements carry two distinct names: the second a replaces the number 1 with
    // null, b has no value element but still gives a name, and the element other is passed over.
    SString strText(
        u"<Object count=\"2\"><member id=\"a\"><Number integral=\"1\" value=\"1\"/></member>"
        u"<member id=\"a\"><null/></member><member id=\"b\"/><other id=\"c\"/></Object>");
    SSystem::SArray<uint8_t> bytes;
    strText.ToAnsi(bytes);
    ASSERT_EQ(element.ReadBytes(bytes.GetData(), bytes.GetLength()), 0);
    // The parsed Object element sits below the document node, and ReadXML needs that element
    // itself.
    SXMLDocument* pRoot = odFirstChildElement(&element);
    ASSERT_NE(pRoot, nullptr);
    ODGenericObject object(nullptr);
    ASSERT_EQ(object.ReadXML(&m_context, pRoot), 0);
    EXPECT_EQ(Names(object.m_members), (std::vector<std::string>{"a", "b"}));
    // The later a wins, even though its value is null.
    EXPECT_EQ(object.m_members.GetAt(0)->m_pValue, nullptr);
    EXPECT_EQ(object.m_members.FindIndex(u"a"), 0);
}

}  // namespace
