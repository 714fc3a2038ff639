// The XML tree: attribute caches, enumeration and flag tables, path lookup,
// child lookups, copies and key names.
#include "common/system/s_xml_document.h"

#include <gtest/gtest.h>

#include <string>

namespace s_xml_document_test {

using namespace SSystem;

std::u16string U(const SString& s) {
    return std::u16string(s.GetText(), s.GetLength());
}
std::u16string U(const SString* p) {
    return p != nullptr ? U(*p) : u"<null>";
}

SXMLDocument* Element(const char16_t* pTag) {
    auto* p = new SXMLDocument;
    p->SetNodeType(SXMLDocument::nodeElement);
    p->SetTag(pTag);
    return p;
}

const NamedValue kFlags[] = {
    {u"none", 0}, {u"read", 1}, {u"write", 2}, {u"exec", 4}, {u"all", 7}, {nullptr, 0},
};
const NamedValue kNoZero[] = {{u"a", 1}, {u"b", 2}, {nullptr, 0}};

TEST(SXMLDocumentTest, ClassAndKinds) {
    SXMLDocument doc;
    EXPECT_STREQ(static_cast<SObject&>(doc).GetClassName(), "SSystem::SXMLDocument");
    EXPECT_EQ(doc.GetNodeType(), SXMLDocument::nodeDocument);
    for (const VSLRuntimeClass* p :
         {&SXMLDocument::m_RuntimeClass, &SObject::m_RuntimeClass, &VSLObject::m_RuntimeClass,
          &SParserErrorInterface::m_RuntimeClass}) {
        EXPECT_TRUE(static_cast<SObject&>(doc).IsKindOf(p)) << p->m_pszClassName;
    }
    EXPECT_EQ(static_cast<SObject&>(doc).DynamicCast(&SXMLDocument::m_RuntimeClass),
              static_cast<void*>(&doc));
    EXPECT_EQ(static_cast<SObject&>(doc).DynamicCast(&SParserErrorInterface::m_RuntimeClass),
              static_cast<void*>(static_cast<SParserErrorInterface*>(&doc)));
    EXPECT_EQ(std::u16string(doc.GetName()), u"xml parser");
}

TEST(SXMLDocumentTest, PathPrefersTheAttributeToTheChildText) {
    SXMLDocument doc;
    SXMLDocument* a = doc.AppendChild(Element(u"a"));
    a->SetAttribute(u"b", u"1");
    SXMLDocument* b = a->AppendChild(Element(u"b"));
    b->AppendText(u"2");
    EXPECT_EQ(U(doc.FindPathText(u"a\\b")), u"1");
    a->RemoveAttribute(u"b");
    EXPECT_EQ(U(doc.FindPathText(u"a\\b")), u"2");
    b->AppendText(u"3");
    EXPECT_EQ(doc.FindPathText(u"a\\b"), nullptr);
    EXPECT_EQ(doc.FindPathText(u"x\\b"), nullptr);
    EXPECT_EQ(U(doc.GetPathText(u"a\\c", u"dflt")), u"dflt");
    // Segments are taken verbatim.
    EXPECT_EQ(doc.FindPathText(u" a\\b"), nullptr);
}

TEST(SXMLDocumentTest, NumericGettersCacheAndFallBack) {
    SXMLDocument e;
    e.SetAttributeInteger(u"n", 10);
    EXPECT_EQ(U(e.FindAttribute(u"n")), u"10");
    EXPECT_EQ(e.GetAttributeInteger(u"n", -1), 10);
    EXPECT_EQ(e.GetAttributeHex(u"n", 0), 16u);
    e.SetAttribute(u"bad", u"12a");
    EXPECT_EQ(e.GetAttributeInteger(u"bad", -7), -7);
    e.SetAttribute(u"bad", u"");
    EXPECT_EQ(e.GetAttributeInteger(u"bad", -8), -8);
    EXPECT_EQ(e.GetAttributeInteger(u"missing", 5), 5);
    e.SetAttribute(u"neg", u"-42");
    EXPECT_EQ(e.GetAttributeInteger(u"neg", 0), -42);
    e.SetAttribute(u"r", u"2.5");
    EXPECT_DOUBLE_EQ(e.GetAttributeReal(u"r", 0.0), 2.5);
    e.SetAttributeReal(u"r2", 0.125);
    EXPECT_EQ(U(e.FindAttribute(u"r2")), u"0.125");
    EXPECT_DOUBLE_EQ(e.GetAttributeReal(u"r2", 0.0), 0.125);
    struct Case {
        const char16_t* text;
        int64_t expected;
    } cases[] = {{u"0x1F", 31}, {u"017", 15}, {u"12", 12}, {u"-3", -3}, {u"abc", 99}};
    for (const Case& c : cases) {
        e.SetAttribute(u"num", c.text);
        EXPECT_EQ(e.GetAttributeNumber(u"num", 99), c.expected) << std::string(c.text, c.text + 3);
    }
}

TEST(SXMLDocumentTest, HexWriterHasNoPrefixAndNoLeadingZeros) {
    SXMLDocument e;
    e.SetAttributeHex(u"h", 0);
    EXPECT_EQ(U(e.FindAttribute(u"h")), u"0");
    e.SetAttributeHex(u"h", 255);
    EXPECT_EQ(U(e.FindAttribute(u"h")), u"FF");
    EXPECT_EQ(e.GetAttributeHex(u"h", 0), 255u);
}

TEST(SXMLDocumentTest, EnumerationsAndFlags) {
    SXMLDocument e;
    e.SetAttribute(u"f", u"read, write|exec bogus");
    EXPECT_EQ(e.GetAttributeFlags(u"f", kFlags), 7u);
    EXPECT_EQ(e.GetAttributeFlags(u"absent", kFlags), 0u);

    EXPECT_EQ(e.SetAttributeFlags(u"g", kFlags, 3), 0);
    EXPECT_EQ(U(e.FindAttribute(u"g")), u"read write");
    EXPECT_EQ(e.SetAttributeFlags(u"g", kFlags, 0x13), 1);
    EXPECT_EQ(U(e.FindAttribute(u"g")), u"read write");
    EXPECT_EQ(e.SetAttributeFlags(u"g", kFlags, 0), 0);
    EXPECT_EQ(U(e.FindAttribute(u"g")), u"none");
    EXPECT_EQ(e.SetAttributeFlags(u"g", kNoZero, 0), 0);
    EXPECT_EQ(U(e.FindAttribute(u"g")), u"");

    EXPECT_EQ(e.SetAttributeEnum(u"e", kFlags, 4), 0);
    EXPECT_EQ(U(e.FindAttribute(u"e")), u"exec");
    EXPECT_EQ(e.GetAttributeEnum(u"e", kFlags, -1), 4);
    EXPECT_EQ(e.SetAttributeEnum(u"e", kFlags, 99), 1);
    EXPECT_EQ(e.FindAttribute(u"e"), nullptr);
    EXPECT_EQ(e.GetAttributeEnum(u"e", kFlags, -1), -1);

    int32_t nIndex = 5;
    EXPECT_EQ(vslLookupEnumValue(kFlags, u"all", -1, &nIndex), 7);
    EXPECT_EQ(nIndex, 4);
    EXPECT_EQ(vslLookupEnumValue(kFlags, u"ALL", -1, &nIndex), -1);
    EXPECT_EQ(nIndex, -1);
    EXPECT_EQ(vslLookupEnumValue(kFlags, nullptr, -2), -2);
    EXPECT_EQ(std::u16string(vslLookupEnumName(kFlags, 2)), u"write");
    EXPECT_EQ(vslLookupEnumName(kFlags, 3), nullptr);
}

TEST(SXMLDocumentTest, AttributesAreSortedAndReplaced) {
    SXMLDocument e;
    e.SetAttribute(u"b", u"1");
    e.SetAttribute(u"a", u"2");
    e.SetAttribute(u"B", u"3");
    e.SetAttribute(u"b", u"4");
    const auto& map = e.GetAttributes();
    ASSERT_EQ(map.GetLength(), 3u);
    EXPECT_EQ(U(map[0]->m_strName), u"B");
    EXPECT_EQ(U(map[1]->m_strName), u"a");
    EXPECT_EQ(U(map[2]->m_strName), u"b");
    EXPECT_EQ(U(map[2]->m_value->m_strText), u"4");
    EXPECT_EQ(map[2]->m_value->m_nFlags, 1u);
    EXPECT_EQ(U(e.GetAttribute(u"zz", u"d")), u"d");
}

TEST(SXMLDocumentTest, ChildLookupsAndCreation) {
    SXMLDocument doc;
    SXMLDocument* first = doc.AppendChild(Element(u"x"));
    doc.AppendText(u"t");
    SXMLDocument* second = doc.AppendChild(Element(u"x"));
    EXPECT_EQ(doc.GetOrCreateElement(u"x"), first);
    EXPECT_EQ(doc.FindChild(SXMLDocument::nodeElement, u"x", 1), 2);
    EXPECT_EQ(doc.GetChildAt(2), second);
    EXPECT_EQ(doc.GetChildAt(3), nullptr);
    EXPECT_EQ(U(doc.FindTextContent()), u"t");
    SXMLDocument* created = doc.GetOrCreateElement(u"y");
    EXPECT_EQ(doc.GetChildAt(3), created);
    EXPECT_EQ(created->GetNodeType(), SXMLDocument::nodeElement);
    EXPECT_EQ(doc.GetChildElement(u"z"), nullptr);
    EXPECT_EQ(doc.GetChildCount(), 4u);
}

TEST(SXMLDocumentTest, CopyIsDeepAndRemoveAllEmpties) {
    SXMLDocument doc;
    SXMLDocument* a = doc.AppendChild(Element(u"a"));
    a->SetAttributeInteger(u"n", 3);
    a->AppendText(u"hello");
    SXMLDocument copy(doc);
    a->SetAttribute(u"n", u"4");
    a->GetChildAt(0)->SetText(u"changed");
    EXPECT_EQ(copy.GetChildElement(u"a")->GetAttributeInteger(u"n", 0), 3);
    EXPECT_EQ(U(copy.FindPathText(u"a")), u"hello");
    SXMLDocument* p = SXMLDocument::SXMLDocumentCopy(copy);
    EXPECT_EQ(p->GetChildCount(), 1u);
    delete p;
    doc.RemoveAll();
    EXPECT_EQ(doc.GetChildCount(), 0u);
    EXPECT_EQ(doc.GetNodeType(), SXMLDocument::nodeDocument);
}

// A child list replaced by deep copies of another node's, even when that
// node is one of the children being replaced.
TEST(SXMLDocumentTest, ChildListsAreReplacedByDeepCopies) {
    SXMLDocument from;
    SXMLDocument* a = from.AppendChild(Element(u"a"));
    a->SetAttribute(u"k", u"v");
    a->AppendChild(Element(u"inner"))->AppendText(u"deep");
    from.AppendChild(Element(u"b"));

    SXMLDocument to;
    to.AppendChild(Element(u"old"));
    to.GetChildren().AssignDocuments(from.GetChildren());
    ASSERT_EQ(to.GetChildCount(), 2u);
    EXPECT_EQ(to.GetChildElement(u"old"), nullptr);
    EXPECT_NE(to.GetChildAt(0), a);
    EXPECT_EQ(U(to.FindPathText(u"a\\inner")), u"deep");
    a->GetChildAt(0)->GetChildAt(0)->SetText(u"changed");
    a->SetAttribute(u"k", u"w");
    EXPECT_EQ(U(to.FindPathText(u"a\\inner")), u"deep");
    EXPECT_EQ(U(to.GetChildElement(u"a")->FindAttribute(u"k")), u"v");

    // The list of one of the node's own children.
    SXMLDocument* pA = to.GetChildElement(u"a");
    to.GetChildren().AssignDocuments(pA->GetChildren());
    ASSERT_EQ(to.GetChildCount(), 1u);
    EXPECT_EQ(U(to.GetChildAt(0)->GetTag()), u"inner");
    EXPECT_EQ(U(to.FindPathText(u"inner")), u"deep");
}

TEST(SXMLDocumentTest, KeyCodes) {
    struct Case {
        const char16_t* name;
        uint32_t code;
    } cases[] = {
        {u"A", 'A'},
        {u"z", 'Z'},
        {u"7", '7'},
        {u"LClick", 1},
        {u"lbutton", 1},
        {u"RButton", 2},
        {u"MClick", 4},
        {u"Return", 0x0D},
        {u"Help", 0x2F},
        {u"NumPad0", 0x60},
        {u"NUMPADDIVIDE", 0x6F},
        {u"Function1", 0x70},
        {u"Function12", 0x7B},
        {u"NumLock", 0x90},
        {u"Scroll", 0x91},
        {u"Play", 0xFA},
        {u"Space", 0x20},
        {u"Nothing", 0},
        {u"", 0},
        {u"AB", 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(vslLookupKeyCode(c.name), c.code);
    }
    EXPECT_EQ(vslLookupKeyCode(nullptr), 0u);
}

}  // namespace s_xml_document_test
