// The XML tree: attribute caches, enumeration and flag tables, path lookup,
// child lookups, copies and key names.
#include "common/system/s_xml_document.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace s_xml_document_test {

using namespace SSystem;

// Copies by length, not up to a terminator, so a wrong stored length shows up in a comparison.
std::u16string U(const SString& s) {
    return std::u16string(s.GetText(), s.GetLength());
}
// A failed lookup becomes the visible text <null>, which no test expects, so it fails as a
// mismatch and stays distinct from an attribute that is present but empty.
std::u16string U(const SString* p) {
    return p != nullptr ? U(*p) : u"<null>";
}

// Returns a heap node that the caller owns until AppendChild takes it over. Tests never delete a
// node they have appended; one that stays unattached needs an owner of its own.
SXMLDocument* Element(const char16_t* pTag) {
    auto* p = new SXMLDocument;
    p->SetNodeType(SXMLDocument::nodeElement);
    p->SetTag(pTag);
    return p;
}

// The entry with a null name ends the table, and lookups are given no length, so it must stay
// last. Zero has a name here, and 7 is both a named value and the union of 1, 2 and 4.
const NamedValue kFlags[] = {
    {u"none", 0}, {u"read", 1}, {u"write", 2}, {u"exec", 4}, {u"all", 7}, {nullptr, 0},
};
// Without an entry for zero, a flag value of 0 has no word to be written as.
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
    // The inner cast comes first because it moves the pointer to the SParserErrorInterface part of
    // the object, which may lie at another address. Casting &doc straight to void* would lose that
    // adjustment.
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
    // The last segment is tried as an attribute of the element reached so far, and only then as a
    // child element. Here a has both, so the attribute's 1 hides the child's 2.
    EXPECT_EQ(U(doc.FindPathText(u"a\\b")), u"1");
    a->RemoveAttribute(u"b");
    EXPECT_EQ(U(doc.FindPathText(u"a\\b")), u"2");
    // A second text under b leaves the path without a result: the lookup gives neither the first
    // text nor the two joined as 23.
    b->AppendText(u"3");
    EXPECT_EQ(doc.FindPathText(u"a\\b"), nullptr);
    EXPECT_EQ(doc.FindPathText(u"x\\b"), nullptr);
    EXPECT_EQ(U(doc.GetPathText(u"a\\c", u"dflt")), u"dflt");
    // Segments are taken verbatim.
    EXPECT_EQ(doc.FindPathText(u" a\\b"), nullptr);
}

// The same attribute is read in several number forms and rewritten between reads, so a value
// remembered from an earlier read must not leak into another base or survive a new text.
TEST(SXMLDocumentTest, NumericGettersCacheAndFallBack) {
    SXMLDocument e;
    e.SetAttributeInteger(u"n", 10);
    EXPECT_EQ(U(e.FindAttribute(u"n")), u"10");
    EXPECT_EQ(e.GetAttributeInteger(u"n", -1), 10);
    // The text 10 was just read as decimal ten; read as hexadecimal it must give 16, not the
    // number found before.
    EXPECT_EQ(e.GetAttributeHex(u"n", 0), 16u);
    // The whole text must be a number. The leading 12 of 12a is not used, and an empty text counts
    // as a failure too, not as zero. Each check passes a different default, so a stale answer
    // would be noticed.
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
        // The message copies three units of the text, so a case needs at least two characters plus
        // its terminator. A one-character case would read past its end.
        EXPECT_EQ(e.GetAttributeNumber(u"num", 99), c.expected) << std::string(c.text, c.text + 3);
    }
}

TEST(SXMLDocumentTest, HexWriterHasNoPrefixAndNoLeadingZeros) {
    SXMLDocument e;
    // Zero must still produce one digit, although leading zeros are dropped.
    e.SetAttributeHex(u"h", 0);
    EXPECT_EQ(U(e.FindAttribute(u"h")), u"0");
    e.SetAttributeHex(u"h", 255);
    EXPECT_EQ(U(e.FindAttribute(u"h")), u"FF");
    EXPECT_EQ(e.GetAttributeHex(u"h", 0), 255u);
}

TEST(SXMLDocumentTest, EnumerationsAndFlags) {
    SXMLDocument e;
    // Space, comma and bar all separate words, alone or mixed, and a word missing from the table
    // adds nothing: 1 | 2 | 4 = 7.
    e.SetAttribute(u"f", u"read, write|exec bogus");
    EXPECT_EQ(e.GetAttributeFlags(u"f", kFlags), 7u);
    EXPECT_EQ(e.GetAttributeFlags(u"absent", kFlags), 0u);

    EXPECT_EQ(e.SetAttributeFlags(u"g", kFlags, 3), 0);
    EXPECT_EQ(U(e.FindAttribute(u"g")), u"read write");
    // 0x13 is 16 + 2 + 1, and 16 has no name. The result 1 reports the leftover bit, yet the words
    // that are known are still written.
    EXPECT_EQ(e.SetAttributeFlags(u"g", kFlags, 0x13), 1);
    EXPECT_EQ(U(e.FindAttribute(u"g")), u"read write");
    // Zero is written as the table's word for it when there is one. Otherwise the text is empty,
    // and that still counts as success.
    EXPECT_EQ(e.SetAttributeFlags(u"g", kFlags, 0), 0);
    EXPECT_EQ(U(e.FindAttribute(u"g")), u"none");
    EXPECT_EQ(e.SetAttributeFlags(u"g", kNoZero, 0), 0);
    EXPECT_EQ(U(e.FindAttribute(u"g")), u"");

    EXPECT_EQ(e.SetAttributeEnum(u"e", kFlags, 4), 0);
    EXPECT_EQ(U(e.FindAttribute(u"e")), u"exec");
    EXPECT_EQ(e.GetAttributeEnum(u"e", kFlags, -1), 4);
    // An enumeration value without a name removes the attribute, so the earlier exec does not
    // linger and the next read falls back to its default.
    EXPECT_EQ(e.SetAttributeEnum(u"e", kFlags, 99), 1);
    EXPECT_EQ(e.FindAttribute(u"e"), nullptr);
    EXPECT_EQ(e.GetAttributeEnum(u"e", kFlags, -1), -1);

    int32_t nIndex = 5;
    // The index reports the position of the match in the table, and a miss overwrites it with -1
    // instead of leaving the old 4. Names are compared with case.
    EXPECT_EQ(vslLookupEnumValue(kFlags, u"all", -1, &nIndex), 7);
    EXPECT_EQ(nIndex, 4);
    EXPECT_EQ(vslLookupEnumValue(kFlags, u"ALL", -1, &nIndex), -1);
    EXPECT_EQ(nIndex, -1);
    EXPECT_EQ(vslLookupEnumValue(kFlags, nullptr, -2), -2);
    EXPECT_EQ(std::u16string(vslLookupEnumName(kFlags, 2)), u"write");
    // 3 is read plus write, but a name lookup matches one entry exactly and does not combine
    // flags.
    EXPECT_EQ(vslLookupEnumName(kFlags, 3), nullptr);
}

TEST(SXMLDocumentTest, AttributesAreSortedAndReplaced) {
    SXMLDocument e;
    e.SetAttribute(u"b", u"1");
    e.SetAttribute(u"a", u"2");
    // Names are case-sensitive and ordered by code unit, so B (0x42) comes before a (0x61). The
    // second write to b replaces its value, which leaves three entries from four writes.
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

// Attributes written in any order, replaced by longer and shorter texts,
// removed and written again, on a node of its own, on a large element and
// on a node of a read: the map stays in name order with the last values.
TEST(SXMLDocumentTest, AttributeWritesInAnyOrderKeepTheMap) {
    // Lengths far beyond the other steps, so that storage has to grow and later take a short text
    // again in the same attribute.
    const std::u16string longText(20000, u'x');
    const std::u16string longName(300, u'n');
    // A text of a single dash means removal, so no step can store a dash as a value. The name is a
    // borrowed pointer, which is why longName must outlive the steps.
    struct Step {
        const char16_t* name;
        std::u16string text;  // "-": removed
    };
    const Step steps[] = {
        {u"value", u"1"},          {u"frame", u"0"},
        {u"flags", u""},           {u"value", u"a longer value than before"},
        {u"in_speed", u"1."},      {u"value", u"s"},
        {u"a", longText},          {u"frame", u"-"},
        {longName.c_str(), u"ln"}, {u"frame", u"40"},
        {u"", u"empty name"},      {u"z\u00e9", u"\u00e9t\u00e9"},
        {u"a", u"short again"},    {u"flags", u"-"},
        {u"flags", u"x y"},
    };
    // The reference model: replays the first nSteps steps into a std::map, whose ordering of the
    // names is the order the node has to keep.
    auto expected = [&](size_t nSteps) {
        std::map<std::u16string, std::u16string> map;
        for (size_t i = 0; i < nSteps; ++i) {
            if (steps[i].text == u"-") {
                map.erase(steps[i].name);
            } else {
                map[steps[i].name] = steps[i].text;
            }
        }
        return map;
    };
    // Lists the attributes in the order the node yields them, without sorting, so a misplaced
    // entry fails the comparison as surely as a wrong value.
    auto actual = [](const SXMLDocument& e) {
        std::vector<std::pair<std::u16string, std::u16string>> list;
        for (const SXMLDocument::ATTRIBUTE_RECORD* p : e.GetAttributes()) {
            list.emplace_back(U(p->m_strName), U(p->m_value->m_strText));
        }
        return list;
    };
    SXMLDocument onStack;
    std::unique_ptr<SXMLDocument> pOwn(Element(u"e"));
    SXMLDocument read;
    // The 17 is the exact byte count of the markup without its terminator: 3 for the opening r, 10
    // for e and 4 for the closing r.
    ASSERT_EQ(read.ReadBytes(reinterpret_cast<const uint8_t*>("<r><e q=\"1\"/></r>"), 17), 0);
    SXMLDocument* pRead = read.GetChildAt(0)->GetChildAt(0);
    ASSERT_NE(pRead, nullptr);
    // Takes away the attribute that came with the read, so all three nodes start from an empty map
    // and can share one expectation.
    pRead->RemoveAttribute(u"q");
    for (SXMLDocument* p : {&onStack, pOwn.get(), pRead}) {
        for (size_t i = 0; i < std::size(steps); ++i) {
            if (steps[i].text == u"-") {
                p->RemoveAttribute(steps[i].name);
            } else {
                p->SetAttribute(steps[i].name, steps[i].text.c_str());
            }
            // Comparing after each step, not just at the end, makes the printed index name the
            // write that broke the map.
            const auto map = expected(i + 1);
            const std::vector<std::pair<std::u16string, std::u16string>> want(map.begin(),
                                                                              map.end());
            ASSERT_EQ(actual(*p), want) << i;
        }
        const SXMLDocument copy(*p);
        EXPECT_EQ(actual(copy), actual(*p));
    }
}

// Numbers written into attributes read as the string formatter makes them.
TEST(SXMLDocumentTest, NumberAttributesAreTheFormattersText) {
    // Chosen edges: signed zeros, neighbours of 1 and of a billion, 32-bit limits, the smallest
    // subnormal and normal values, the largest finite ones, infinities and NaN.
    std::vector<double> values = {0.0,
                                  -0.0,
                                  1.0,
                                  -1.0,
                                  2.0,
                                  10.0,
                                  100.0,
                                  999999999.0,
                                  -999999999.0,
                                  1e9,
                                  -1e9,
                                  2147483647.0,
                                  -2147483648.0,
                                  4294967296.0,
                                  9.2e9,
                                  9.99e9,
                                  1e10,
                                  1e12,
                                  -1e12,
                                  1e300,
                                  0.5,
                                  0.1,
                                  1.5,
                                  -2.5,
                                  1.001e-4,
                                  1e-4,
                                  1e-5,
                                  4.9e-324,
                                  -4.9e-324,
                                  2.2250738585072014e-308,
                                  1.7976931348623157e308,
                                  -1.7976931348623157e308,
                                  std::numeric_limits<double>::infinity(),
                                  -std::numeric_limits<double>::infinity(),
                                  std::numeric_limits<double>::quiet_NaN(),
                                  -std::numeric_limits<double>::quiet_NaN(),
                                  std::nextafter(1.0, 0.0),
                                  std::nextafter(1.0, 2.0),
                                  std::nextafter(1e9, 0.0),
                                  0.999999999,
                                  0.9999999999};
    // The fixed seed repeats the same values on each run, so a failure can be reproduced.
    std::mt19937_64 rng(20261216);
    for (int i = 0; i < 20000; ++i) {
        // Raw bit patterns reach the whole range of exponents, including subnormals and NaN, which
        // a uniform range of reals would hardly touch.
        uint64_t bits = rng();
        double r;
        std::memcpy(&r, &bits, sizeof(r));
        values.push_back(r);
        // Whole numbers from -2000000000 to 2000000000, since the remainder runs from 0 to
        // 4000000000 before the shift.
        values.push_back(
            static_cast<double>(static_cast<int64_t>(rng() % 4000000001) - 2000000000));
        // Eighths from -125 to 125, which a double holds exactly and which need at most three
        // decimals.
        values.push_back(static_cast<double>(static_cast<int32_t>(rng() % 2001) - 1000) / 8.0);
    }
    SXMLDocument e;
    for (double r : values) {
        e.SetAttributeReal(u"r", r);
        SString str;
        str.SetReal(r, 0);
        ASSERT_EQ(U(e.FindAttribute(u"r")), U(str)) << r;
        // Only NaN differs from itself, and it could not pass an equality check after the round
        // trip. Its written text has been compared above all the same.
        if (r == r) {
            EXPECT_EQ(e.GetAttributeReal(u"r", 7.0), r);
        }
        const auto n = static_cast<int64_t>(rng());
        e.SetAttributeInteger(u"i", n);
        str.SetInteger(n, 0, 10);
        ASSERT_EQ(U(e.FindAttribute(u"i")), U(str));
    }
}

// Reals read from attribute texts as the string's number reader reads them.
TEST(SXMLDocumentTest, RealAttributesReadAsTheNumberReaderReads) {
    // Covers a trailing point, signs, leading zeros, outer spaces and broken forms, and 15 against
    // 16 digits. The table holds no results because ParseReal decides what is a number.
    const char16_t* texts[] = {u"1.",
                               u"1",
                               u"-1.",
                               u"0.",
                               u"-0.",
                               u"-0",
                               u"0",
                               u"123456789012345.",
                               u"1234567890123456.",
                               u"-999999999999999",
                               u"12.5",
                               u"1e3",
                               u".",
                               u"-.",
                               u"-",
                               u"..",
                               u"1..",
                               u"+1.",
                               u" 1.",
                               u"1. ",
                               u"1a",
                               u"--1",
                               u"00012."};
    for (const char16_t* t : texts) {
        SXMLDocument e;
        e.SetAttribute(u"r", t);
        // Starts as true, so a text counts as readable only if the reader clears it.
        bool bError = true;
        const double want = SString(t).ParseReal(&bError);
        const double got = e.GetAttributeReal(u"r", 777.0);
        if (bError) {
            EXPECT_EQ(got, 777.0) << std::u16string(t).size();
        } else {
            EXPECT_EQ(got, want);
            // Negative zero equals zero, so the equality check alone would miss a lost sign in
            // texts such as -0 and -0. with a point.
            EXPECT_EQ(std::signbit(got), std::signbit(want));
        }
    }
}

// Integers read from attribute texts as the string's integer reader reads
// them.
TEST(SXMLDocumentTest, IntegerAttributesReadAsTheIntegerReaderReads) {
    // Lengths step from 18 to 19 to 20 digits around the 64-bit limits, where the last text no
    // longer fits. A alone would be a digit only in a higher base.
    const char16_t* texts[] = {u"0",
                               u"-0",
                               u"7",
                               u"-7",
                               u"007",
                               u"-",
                               u"--1",
                               u"+5",
                               u" 5",
                               u"5 ",
                               u"1a",
                               u"A",
                               u"1.",
                               u"",
                               u"123456789012345678",
                               u"-123456789012345678",
                               u"1234567890123456789",
                               u"9223372036854775807",
                               u"-9223372036854775808",
                               u"99999999999999999999"};
    for (const char16_t* t : texts) {
        SXMLDocument e;
        e.SetAttribute(u"i", t);
        bool bError = true;
        const SString str(t);
        // an empty text is no number
        const int64_t want = str.IsEmpty() ? 0 : str.ParseInteger(10, true, &bError);
        EXPECT_EQ(e.GetAttributeInteger(u"i", 777), bError ? 777 : want)
            << std::u16string(t).size();
    }
}

// Flag words longer than the writer's room on the stack.
TEST(SXMLDocumentTest, LongFlagTextsAreWhole) {
    // The table borrows pointers from these strings. All words are added before the first pointer
    // is taken, because growth of the vector could move them.
    std::vector<std::u16string> words;
    std::vector<NamedValue> table;
    for (int i = 0; i < 40; ++i) {
        // Indexes 0 to 25 give A to Z and 26 to 39 give a to n, so the 40 words differ. Each has
        // 18 characters, which makes 40 * 18 + 39 spaces = 759 in all.
        words.push_back(u"flag_word_number_" +
                        std::u16string(1, char16_t(i < 26 ? u'A' + i : u'a' + i - 26)));
    }
    for (int i = 0; i < 40; ++i) {
        // The one must be 64 bits wide, as shifts up to 39 would overflow an int.
        table.push_back({words[static_cast<size_t>(i)].c_str(), int64_t{1} << i});
    }
    table.push_back({nullptr, 0});
    SXMLDocument e;
    EXPECT_EQ(e.SetAttributeFlags(u"f", table.data(), (uint64_t{1} << 40) - 1), 0);
    std::u16string want;
    for (const auto& w : words) {
        want += (want.empty() ? u"" : u" ") + w;
    }
    EXPECT_EQ(U(e.FindAttribute(u"f")), want);
    EXPECT_EQ(e.GetAttributeFlags(u"f", table.data()), (uint64_t{1} << 40) - 1);
    // Bit 50 has no word, so the call reports 1. Unlike the enumeration writer, it keeps the
    // attribute, now with an empty text.
    EXPECT_EQ(e.SetAttributeFlags(u"f", table.data(), uint64_t{1} << 50), 1);
    EXPECT_EQ(U(e.FindAttribute(u"f")), u"");
}

TEST(SXMLDocumentTest, ChildLookupsAndCreation) {
    SXMLDocument doc;
    SXMLDocument* first = doc.AppendChild(Element(u"x"));
    // The text takes index 1 among the children, which puts the second x at index 2.
    doc.AppendText(u"t");
    SXMLDocument* second = doc.AppendChild(Element(u"x"));
    EXPECT_EQ(doc.GetOrCreateElement(u"x"), first);
    // The search starts at index 1 and so passes over the first x. The result counts all children,
    // not just the matching ones.
    EXPECT_EQ(doc.FindChild(SXMLDocument::nodeElement, u"x", 1), 2);
    EXPECT_EQ(doc.GetChildAt(2), second);
    EXPECT_EQ(doc.GetChildAt(3), nullptr);
    EXPECT_EQ(U(doc.FindTextContent()), u"t");
    // A missing element is appended at the end, whereas GetChildElement only looks: asking for z
    // leaves the count at four.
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
    // The original changes after the copy was made, in an attribute and in a nested text, so any
    // sharing between the two trees would show.
    a->SetAttribute(u"n", u"4");
    a->GetChildAt(0)->SetText(u"changed");
    EXPECT_EQ(copy.GetChildElement(u"a")->GetAttributeInteger(u"n", 0), 3);
    EXPECT_EQ(U(copy.FindPathText(u"a")), u"hello");
    // This copy comes back on the heap and belongs to the caller, hence the delete below.
    SXMLDocument* p = SXMLDocument::SXMLDocumentCopy(copy);
    EXPECT_EQ(p->GetChildCount(), 1u);
    delete p;
    // Clearing removes the children but leaves the kind of the node as it was.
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
    // Changes the source at two depths after the assignment. The copies must keep deep and v.
    a->GetChildAt(0)->GetChildAt(0)->SetText(u"changed");
    a->SetAttribute(u"k", u"w");
    EXPECT_EQ(U(to.FindPathText(u"a\\inner")), u"deep");
    EXPECT_EQ(U(to.GetChildElement(u"a")->FindAttribute(u"k")), u"v");

    // The list of one of the node's own children.
    SXMLDocument* pA = to.GetChildElement(u"a");
    // The source list lives inside a child that this call replaces, so its contents must be copied
    // before that child goes. pA is not used again afterwards.
    to.GetChildren().AssignDocuments(pA->GetChildren());
    ASSERT_EQ(to.GetChildCount(), 1u);
    EXPECT_EQ(U(to.GetChildAt(0)->GetTag()), u"inner");
    EXPECT_EQ(U(to.FindPathText(u"inner")), u"deep");
}

TEST(SXMLDocumentTest, KeyCodes) {
    // A single letter or digit maps to its upper-case character code, so z gives 'Z'. Longer names
    // ignore case and may share a code. Function keys count up from 0x70, so Function12 is 0x70 +
    // 11 = 0x7B.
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
    // Zero is the answer for no key, whether the name is null, empty or unknown.
    EXPECT_EQ(vslLookupKeyCode(nullptr), 0u);
}

}  // namespace s_xml_document_test
