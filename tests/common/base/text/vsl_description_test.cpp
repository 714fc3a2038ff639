// The description tree: reading the XML subset and the plain form, the
// reader's hooks, attributes, and the indented writer.
#include "common/base/text/vsl_description.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/base/text/vsl_charset.h"
#include "common/base/text/vsl_stream_buffer.h"
#include "common/base/vsl_file.h"
#include "common/base/vsl_heap.h"
#include "common/base/vsl_string.h"

namespace {

std::u16string DescriptionStr(const EWideString& w) {
    return std::u16string(w.GetText(), w.GetLength());
}

std::string Utf8(const std::u16string& s) {
    EString bytes(s.c_str(), static_cast<int>(s.size()));
    return std::string(bytes.GetText(), bytes.GetLength());
}

// A tree that records what the reader reports, and whose nodes are its own.
class RecordingTree : public EDescription {
public:
    explicit RecordingTree(std::vector<std::string>* pLog = nullptr) : m_pLog(pLog) {}
    EDescription* CreateContent() override { return new RecordingTree(m_pLog); }
    int OnParseError(const char16_t* psz) override {
        Record("error: ", psz);
        return 0;
    }
    int OnParseWarning(const char16_t* psz) override {
        Record("warning: ", psz);
        return 0;
    }
    std::vector<std::string> m_log;

private:
    void Record(const char* pszKind, const char16_t* psz) {
        std::vector<std::string>* pLog = m_pLog != nullptr ? m_pLog : &m_log;
        pLog->push_back(pszKind + Utf8(psz));
    }
    std::vector<std::string>* m_pLog;
};

void Fill(EStreamBuffer& buffer, const std::string& bytes) {
    if (bytes.empty()) {
        return;
    }
    uint8_t* p = buffer.GetWriteBuffer(static_cast<uint32_t>(bytes.size()));
    std::memcpy(p, bytes.data(), bytes.size());
    buffer.Commit(static_cast<uint32_t>(bytes.size()));
}

intptr_t Read(EDescription& tree, const std::string& bytes, int nFormat = 0, int nEncoding = 1) {
    EStreamBuffer buffer;
    Fill(buffer, bytes);
    const intptr_t r = tree.ReadDescription(buffer, nFormat, nEncoding);
    EXPECT_EQ(buffer.GetCount(), 0u) << "every byte is taken";
    return r;
}

std::string Write(EDescription& tree, int nFormat = 0, int nEncoding = 1, int nIndent = 0) {
    EMemoryFile file;
    file.Create(64);
    EXPECT_EQ(tree.WriteDescription(&file, nIndent, nFormat, nEncoding), 0);
    return std::string(reinterpret_cast<const char*>(file.GetBuffer()), file.GetLength());
}

// A compact picture of a tree: elements as tag{attributes}(children), text
// in quotes, comments as written.
std::string Dump(const EDescription& node) {
    std::string out;
    if (node.IsComment()) {
        return "<" + Utf8(DescriptionStr(node.GetContentText()));
    }
    if (node.IsText()) {
        return "\"" + Utf8(DescriptionStr(node.GetContentText())) + "\"";
    }
    out += Utf8(DescriptionStr(node.GetTag()));
    const EWStrTagArray<EWideString>& attributes = node.GetAttributes();
    if (attributes.GetCount() != 0) {
        out += "{";
        for (uint32_t i = 0; i < attributes.GetCount(); ++i) {
            const auto* p = attributes.GetElement(i);
            out += (i != 0 ? "," : "") + Utf8(DescriptionStr(*p)) + "=" +
                   Utf8(DescriptionStr(*p->GetValue()));
        }
        out += "}";
    }
    if (node.GetContentCount() != 0) {
        out += "(";
        for (uint32_t i = 0; i < node.GetContentCount(); ++i) {
            out += (i != 0 ? " " : "") + Dump(*node.GetContentAt(i));
        }
        out += ")";
    }
    return out;
}

TEST(Description, ReadsElementsAttributesAndText) {
    RecordingTree tree;
    EXPECT_EQ(Read(tree, "<a x=\"1\">hi</A>"), 0);
    EXPECT_EQ(Dump(tree), "(a{x=1}(\"hi\"))");
    EXPECT_TRUE(tree.m_log.empty());
    EDescription* pA = tree.GetContentAt(0);
    ASSERT_NE(pA, nullptr);
    EXPECT_EQ(pA->GetParent(), &tree);
    EXPECT_NE(dynamic_cast<RecordingTree*>(pA), nullptr) << "made by CreateContent";
    EXPECT_EQ(pA->GetContentAt(0)->GetParent(), pA);
    EXPECT_EQ(pA->GetContentAt(1), nullptr);
}

// A node of a derived class, on the global heap, whose destructor needs
// another thread to get a block of the heap: added to a tree that was read
// into the arena, it is deleted by its own destructor, with nothing held.
class NodeThatWaitsForTheHeap : public EDescription {
public:
    explicit NodeThatWaitsForTheHeap(bool* pServed) : m_pServed(pServed) {}
    ~NodeThatWaitsForTheHeap() override {
        auto done = std::make_shared<std::atomic<bool>>(false);
        std::thread([done] {
            vslHeapFree(nullptr, vslHeapAllocate(nullptr, 8, 0), 0);
            *done = true;
        }).detach();
        for (int i = 0; i < 2000 && !*done; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        *m_pServed = *done;
    }

private:
    bool* m_pServed;
};

TEST(Description, DerivedNodesInAReadTreeAreDeletedByTheirOwnDestructor) {
    bool bServed = false;
    auto* pRoot = new EDescription();
    ASSERT_EQ(Read(*pRoot, "<a><b x=\"1\"/><c><d/></c></a>", 2), 0);
    EDescription* pA = pRoot->GetContentAt(0);
    ASSERT_NE(pA, nullptr);
    EDescription* pC = pA->FindContentByTag(0, u"c", nullptr);
    ASSERT_NE(pC, nullptr);
    ASSERT_TRUE(pC->AddContent(new NodeThatWaitsForTheHeap(&bServed)));
    delete pRoot;
    EXPECT_TRUE(bServed);
}

TEST(Description, TextAroundAnEmptyElement) {
    EDescription tree;
    EXPECT_EQ(Read(tree, "<a>x<b/>y</a>"), 0);
    EXPECT_EQ(Dump(tree), "(a(\"x\" b \"y\"))");
}

TEST(Description, MismatchedClosingTagsAreReportedAndTheTreeKept) {
    std::vector<std::string> log;
    RecordingTree tree(&log);
    EXPECT_EQ(Read(tree, "<a><b></c></a>"), 1);
    EXPECT_EQ(log, (std::vector<std::string>{
                       "error: </c> に対応するタグがありません。",
                       "error: </a> に対応するタグがありません。",
                   }));
    EXPECT_EQ(Dump(tree), "(a(b))");
}

TEST(Description, ReaderErrors) {
    struct Case {
        const char* pszText;
        const char* pszTree;
        std::vector<std::string> log;
    };
    const Case cases[] = {
        {"<a></a", "(a)", {"error: </a> の閉じ括弧がありません。"}},
        {"<a / b>t</a>",
         "(a \"b>t\")",
         {"error: 書式中に不正な / 記号を見つけました。",
          "error: </a> に対応するタグがありません。"}},
        {"<a =x>t</a>z",
         "(a(\"t\") \"z\")",
         {"error: <a> タグに不正なタグ属性 '=' が指定されています。"}},
        {"<a><b>text", "(a(b(\"text\")))", {}},  // open at the end: accepted
        {"</x>after", "(\"after\")", {"error: </x> に対応するタグがありません。"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> log;
        RecordingTree tree(&log);
        const intptr_t r = Read(tree, c.pszText);
        EXPECT_EQ(r, c.log.empty() ? 0 : 1) << c.pszText;
        EXPECT_EQ(Dump(tree), c.pszTree) << c.pszText;
        EXPECT_EQ(log, c.log) << c.pszText;
    }
}

TEST(Description, EntitiesAndCharacterReferencesInContent) {
    struct Case {
        const char* pszText;
        std::u16string text;
        std::vector<std::string> log;
    };
    const Case cases[] = {
        {"<a>&#65;&#41h;</a>", u"AA", {}},
        {"<a>&lt;&gt;&quot;&amp;x&nbsp;y</a>", u"<>\"&x y", {}},
        {"<a>&#x41;</a>", u"&#x41;", {"warning: &#xxx; 構文で文字コードの指定が不正です。\n"}},
        {"<a>&apos;</a>", u"&apos;", {"warning: & 記号は &amp; と記述しなければなりません。\n"}},
        {"<a>&lt x</a>",
         u"<x",
         {"warning: 特殊文字の終端はセミコロンで終わらなければなりません。\n"}},
        {"<a>&#65 x</a>", u"Ax", {"warning: &#xxx; 構文がセミコロンで閉じられていません。\n"}},
        {"<a>AT&T</a>", u"AT&T", {"warning: & 記号は &amp; と記述しなければなりません。\n"}},
        // References to 0, beyond UTF-16, or that wrap around stay as text.
        {"<a>&#0;</a>", u"&#0;", {"warning: &#xxx; 構文で文字コードの指定が不正です。\n"}},
        {"<a>&#1114112;</a>",
         u"&#1114112;",
         {"warning: &#xxx; 構文で文字コードの指定が不正です。\n"}},
        {"<a>&#4294967361;</a>",
         u"&#4294967361;",
         {"warning: &#xxx; 構文で文字コードの指定が不正です。\n"}},
        {"<a>&#18446744073709551681;</a>",
         u"&#18446744073709551681;",
         {"warning: &#xxx; 構文で文字コードの指定が不正です。\n"}},
        {"<a>&#-5;</a>", u"&#-5;", {"warning: &#xxx; 構文で文字コードの指定が不正です。\n"}},
        // Beyond the 16-bit range: a surrogate pair.
        {"<a>&#128512;&#10FFFFh;</a>", u"\xD83D\xDE00\xDBFF\xDFFF", {}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> log;
        RecordingTree tree(&log);
        EXPECT_EQ(Read(tree, c.pszText), 0) << c.pszText;
        ASSERT_EQ(tree.GetContentCount(), 1u);
        const EDescription* pText = tree.GetContentAt(0)->GetContentAt(0);
        ASSERT_NE(pText, nullptr) << c.pszText;
        EXPECT_EQ(DescriptionStr(pText->GetContentText()), c.text) << c.pszText;
        EXPECT_EQ(log, c.log) << c.pszText;
    }
}

TEST(Description, WhitespaceInContent) {
    EDescription tree;
    EXPECT_EQ(Read(tree, "<a>\r\n\t\tword one  two\r\n\t\tthree\r\n</a>"), 0);
    EXPECT_EQ(Dump(tree), "(a(\"word one  twothree\"))");
    EDescription indented;
    EXPECT_EQ(Read(indented, "<a>\n\t<b/>\n\t<c/>\n</a>\n"), 0);
    EXPECT_EQ(Dump(indented), "(a(b c))");
    // Spaces after text are kept across an element.
    EDescription mixed;
    EXPECT_EQ(Read(mixed, "<a>x <b/> y</a>"), 0);
    EXPECT_EQ(Dump(mixed), "(a(\"x \" b \" y\"))");
}

TEST(Description, CommentsInstructionsAndDocumentTypes) {
    EDescription tree;
    EXPECT_EQ(Read(tree, "<?pi skipped?><!DOCTYPE a><a><!-- a > b -- c --><![CDATA[x]]>t</a>"), 0);
    EXPECT_EQ(Dump(tree), "(a(<!-- a > b -- c --> \"t\"))");
    const EDescription* pComment = tree.GetContentAt(0)->GetContentAt(0);
    EXPECT_STREQ(pComment->GetClassName(), "EDescription");
    EXPECT_EQ(DescriptionStr(pComment->GetTag()), u"!--");
}

TEST(Description, EntityDefinitionsAreNotExpanded) {
    // The internal subset is skipped up to its first '>', so nothing that it
    // defines is expanded: the references stay as text, once each.
    std::string text =
        "<!DOCTYPE lolz [<!ENTITY lol \"lol\">"
        "<!ENTITY lol1 \"&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;\">"
        "<!ENTITY lol2 \"&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;\">]>"
        "<lolz>&lol2;</lolz>";
    RecordingTree tree;
    Read(tree, text);
    size_t nText = 0;
    for (uint32_t i = 0; i < tree.GetContentCount(); ++i) {
        nText += Dump(*tree.GetContentAt(i)).size();
    }
    EXPECT_LT(nText, text.size());
    EXPECT_EQ(Dump(*tree.GetContentAt(tree.GetContentCount() - 1)), "lolz(\"&lol2;\")");
}

TEST(Description, DeepNestingIsAnError) {
    std::string deep;
    for (int i = 0; i < 100000; ++i) {
        deep += "<e>";
    }
    std::vector<std::string> log;
    RecordingTree tree(&log);
    EXPECT_EQ(Read(tree, deep), 1);
    EXPECT_EQ(log, std::vector<std::string>{"error: 要素の入れ子が深すぎます。"});
    int nDepth = 0;
    for (const EDescription* p = &tree; p->GetContentCount() != 0; p = p->GetContentAt(0)) {
        ++nDepth;
    }
    EXPECT_EQ(nDepth, EDescription::kMaxDepth);

    std::string fine;
    for (int i = 0; i < 200; ++i) {
        fine += "<e>";
    }
    EDescription ok;
    EXPECT_EQ(Read(ok, fine), 0);
}

TEST(Description, StrayAngleBrackets) {
    EDescription tree;
    EXPECT_EQ(Read(tree, "<a>x<>y</a><"), 0);
    // "<>" makes no node: the text around it is one (as written and read
    // again).
    EXPECT_EQ(Dump(tree), "(a(\"xy\"))");
}

TEST(Description, DeclarationSelectsTheEncoding) {
    struct Case {
        std::string bytes;
        int nDefault;
        std::u16string text;
    };
    const Case cases[] = {
        {"<?xml version=\"1.0\" encoding=\"euc-jp\"?><a>\xA4\xA2</a>", 1, u"\x3042"},
        {"<?xml version=\"1.0\" encoding=\"Shift_JIS\" ?><a>\x82\xA0</a>", 1, u"\x3042"},
        {"<?xml version=\"1.0\"?><a>\xE3\x81\x82</a>", 1, u"\x3042"},
        // Single quotes keep their quotes: an unknown name, Shift-JIS.
        {"<?xml version='1.0' encoding='utf-8'?><a>\x82\xA0</a>", 1, u"\x3042"},
        {"<?xml version=\"1.0\"?><a>\xA4\xA2</a>", 3, u"\x3042"},  // no name: the default
        {"\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"utf-8\"?><a>\xE3\x81\x82</a>", 0, u"\x3042"},
    };
    for (const Case& c : cases) {
        EDescription tree;
        EXPECT_EQ(Read(tree, c.bytes, 2, c.nDefault), 0) << c.bytes;
        ASSERT_GE(tree.GetContentCount(), 1u) << c.bytes;
        const EDescription* pA = tree.GetContentAt(tree.GetContentCount() - 1);
        ASSERT_EQ(pA->GetContentCount(), 1u) << c.bytes;
        EXPECT_EQ(DescriptionStr(pA->GetContentAt(0)->GetContentText()), c.text) << c.bytes;
    }
}

TEST(Description, PlainFormatEscapesAttributeValues) {
    EDescription tree;
    EXPECT_EQ(Read(tree, "<a v=\"a\\\"b\" w=\"x\\ty&amp;\"/>", 2, 1), 0);
    EXPECT_EQ(Dump(tree), "(a{v=a\"b,w=x\ty&amp;})");
    // The same text read as XML: a backslash does not hide the quote.
    EDescription xml;
    EXPECT_EQ(Read(xml, "<a w=\"x&amp;&#65;&#0;\"/>", 0, 1), 0);
    EXPECT_EQ(Dump(xml), "(a{w=x&A&#0;})");
}

TEST(Description, PlainEscapeOfCharacterZeroIsAReadError) {
    // The escapes \0, \x0 and \000 decode to a character 0, which the writer can
    // only give as "&#0;" (read back as that text): the value is kept, the
    // read reports the error, as a character 0 in the bytes does.
    for (const char* pszText : {"<a v=\"x\\0\"/>", "<a v=\"\\x0y\"/>", "<a v=\\000/>"}) {
        std::vector<std::string> log;
        RecordingTree tree(&log);
        EXPECT_EQ(Read(tree, pszText, 2, 1), 1) << pszText;
        EXPECT_EQ(log, (std::vector<std::string>{"error: 文字コード 0 の文字は使えません。"}))
            << pszText;
        ASSERT_EQ(tree.GetContentCount(), 1u) << pszText;
    }
    // The fuzz input that found it: a log whose first line is no XML
    // declaration reads in the plain form.
    std::vector<std::string> log;
    RecordingTree tree(&log);
    EXPECT_EQ(Read(tree, "<?\"1.0\"?><e k=.\\\\\\0\" j=\"1\"/>", 2, 1), 1);
    EXPECT_EQ(log, (std::vector<std::string>{"error: 文字コード 0 の文字は使えません。"}));
}

TEST(Description, UnquotedValuesRunToTheNextSpace) {
    EDescription tree;
    EXPECT_EQ(Read(tree, "<a x=1 y z=2/>"), 0);
    EXPECT_EQ(Dump(tree), "(a{x=1,y=,z=2/>})");
}

TEST(Description, RepeatedAttributeKeepsTheLastValue) {
    EDescription tree;
    EXPECT_EQ(Read(tree, "<a k=\"1\" k=\"2\"/>"), 0);
    EXPECT_EQ(Dump(tree), "(a{k=2})");
}

// Attributes read in any order come out sorted by name, with values and
// names that can be changed, copied and outlive the text they were read from;
// a derived tree gets nodes of its own class and the same attributes.
TEST(Description, ReadAttributesAreSortedAndOwnTheirText) {
    const std::string text =
        "<e b=\"2\" ab=\"x&amp;y\" a=\"1\" ba=\"\" a=\"one\" c=d ></E>"
        "<f path=\"C:\\dir\\file.png\"/>";
    const std::string dumped = "(e{a=one,ab=x&y,b=2,ba=,c=d} f{path=C:\\dir\\file.png})";
    RecordingTree derived;
    EXPECT_EQ(Read(derived, text), 0);
    EXPECT_EQ(Dump(derived), dumped);
    EXPECT_NE(dynamic_cast<RecordingTree*>(derived.GetContentAt(0)), nullptr);

    EWideString wstrCopy;
    {
        EDescription tree;
        EXPECT_EQ(Read(tree, text), 0);
        EXPECT_EQ(Dump(tree), dumped);
        EDescription* pE = tree.GetContentAt(0);
        EDescription* pF = tree.GetContentAt(1);
        EWideString* pPath = const_cast<EWideString*>(pF->FindAttribute(u"path"));
        ASSERT_NE(pPath, nullptr);
        pPath->Append(u".bak");
        wstrCopy = *pPath;
        pF->SetTag(u"file");
        pE->SetAttrString(u"ab", u"changed");
        pE->SetAttrString(u"aa", u"new");
        EXPECT_EQ(Dump(tree),
                  "(e{a=one,aa=new,ab=changed,b=2,ba=,c=d} file{path=C:\\dir\\file.png.bak})");
        EXPECT_EQ(DescriptionStr(pF->GetTag()), u"file");
    }
    EXPECT_EQ(DescriptionStr(wstrCopy), u"C:\\dir\\file.png.bak");
}

// A plain tree is read into its arena by the reader's own path; a tree of
// derived nodes is read node by node. Both give the same tree, the same
// result, for every form of input.
TEST(Description, PlainTreesReadLikeTreesOfDerivedNodes) {
    struct Case {
        const char* pszText;
        int nFormat;
    };
    const Case cases[] = {
        {"<a x=\"1\" b=2 c>hi<b/>there<!-- note --><?pi x?><!DOCTYPE a>&lt;&#65;</a>", 0},
        {"<a><b></c></a>", 0},
        {"<a></a", 0},
        {"<a / b>t</a>", 0},
        {"<a =x>t</a>z", 0},
        {"<a><b>text", 0},
        {"</x>after", 0},
        {"<a v=\"x&amp;y&#65;&bad;\" w=\"&quot;\" v=\"again\"/>", 0},
        {"<a v=\"unterminated/>", 0},
        {"<a v=\"1\"", 0},
        {"<a v=", 0},
        {"<%x>t</%x><>u< >v", 0},
        {"<a p=\"C:\\\\dir\\\" x\" q=\"\\x41\\n\"/>", 1},
        {"<a p=\"\\0\"/>", 1},
        {"<a><!-- open", 0},
        {"text  with \t spaces\r\n\tand lines<a/>  ", 0},
        {"<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<s>\r\n\t<f p=\"1\"/>\r\n</s>\r\n", 2},
        {"<a:b-c.d e:f=\"1\"></a:b-c.d>", 0},
    };
    for (const Case& c : cases) {
        RecordingTree derived;
        EDescription plain;
        EXPECT_EQ(Read(plain, c.pszText, c.nFormat), Read(derived, c.pszText, c.nFormat))
            << c.pszText;
        EXPECT_EQ(Dump(plain), Dump(derived)) << c.pszText;
        EXPECT_EQ(Write(plain, c.nFormat), Write(derived, c.nFormat)) << c.pszText;
    }
}

// Every change after the reading goes through the tree's functions, which
// mark the arena changed: its nodes are then deleted one by one, and what
// the changes put on the global heap goes back to it.
TEST(Description, ChangesAfterReadingAreKeptAndFreed) {
    const std::string text = "<r><a x=\"1\"><b/>text</a><c y=\"2\" z=\"3\"/><!--c--></r>";
    struct Change {
        const char* pszName;
        void (*pfnChange)(EDescription& r);
        const char* pszTree;
    };
    const Change changes[] = {
        {"none", [](EDescription&) {}, "(r(a{x=1}(b \"text\") c{y=2,z=3} <!--c-->))"},
        {"tag", [](EDescription& r) { r.GetContentAt(1)->SetTag(u"d"); },
         "(r(a{x=1}(b \"text\") d{y=2,z=3} <!--c-->))"},
        {"text",
         [](EDescription& r) { r.GetContentAt(0)->GetContentAt(1)->SetContentText(u"new"); },
         "(r(a{x=1}(b \"new\") c{y=2,z=3} <!--c-->))"},
        {"attributes",
         [](EDescription& r) {
             r.GetContentAt(1)->SetAttrString(u"y", u"two");
             r.GetContentAt(1)->SetAttrInteger(u"w", 7);
             r.GetContentAt(0)->SetAttrHex(u"x", 0x1F);
         },
         "(r(a{x=0000001F}(b \"text\") c{w=7,y=two,z=3} <!--c-->))"},
        {"removed", [](EDescription& r) { r.GetContentAt(1)->RemoveAllAttributes(); },
         "(r(a{x=1}(b \"text\") c <!--c-->))"},
        {"added",
         [](EDescription& r) {
             for (int i = 0; i < 3; ++i) {
                 auto* pNew = new EDescription();
                 pNew->SetTag(u"n");
                 ASSERT_TRUE(r.GetContentAt(0)->GetContentAt(0)->AddContent(pNew));
             }
         },
         "(r(a{x=1}(b(n n n) \"text\") c{y=2,z=3} <!--c-->))"},
        {"read again",
         [](EDescription& r) { EXPECT_EQ(Read(*r.GetContentAt(0), "<p q=\"1\"><s/></p>t"), 0); },
         "(r(a(p{q=1}(s) \"t\") c{y=2,z=3} <!--c-->))"},
    };
    for (const Change& change : changes) {
        auto* pTree = new EDescription();
        ASSERT_EQ(Read(*pTree, text), 0);
        EDescription* pR = pTree->GetContentAt(0);
        change.pfnChange(*pR);
        EXPECT_EQ(Dump(*pTree), change.pszTree) << change.pszName;
        // Written and read again, the change is there.
        EDescription again;
        ASSERT_EQ(Read(again, Write(*pTree)), 0);
        EXPECT_EQ(Dump(again), change.pszTree) << change.pszName;
        delete pTree;
    }
}

// A derived tree that keeps the base class's nodes: each plain node that it
// gets from CreateContent owns the arena of its own subtree, so a child
// taken out of the tree keeps its nodes when the tree is gone.
class TreeThatLetsGo : public EDescription {
public:
    EDescription* TakeContentAt(uint32_t nIndex) {
        EDescription* pChild = m_contents.GetAt(nIndex);
        m_contents.RemoveAt(nIndex);
        return pChild;
    }
};

TEST(Description, ChildrenTakenOutOfADerivedTreeKeepTheirNodes) {
    auto* pTree = new TreeThatLetsGo();
    ASSERT_EQ(Read(*pTree, "<a x=\"1\"><b y=\"2\">t</b><!--c--></a><d><e/></d>"), 0);
    EXPECT_EQ(Dump(*pTree), "(a{x=1}(b{y=2}(\"t\") <!--c-->) d(e))");
    std::unique_ptr<EDescription> pA(pTree->TakeContentAt(0));
    delete pTree;
    // Trees read meanwhile take the blocks that the tree gave back.
    for (int i = 0; i < 4; ++i) {
        EDescription other;
        ASSERT_EQ(Read(other, "<q w=\"zzzzzzzzzzzz\"><r v=\"yyyyyyyy\">ssssssss</r></q>"), 0);
    }
    EXPECT_EQ(Dump(*pA), "a{x=1}(b{y=2}(\"t\") <!--c-->)");
    pA->GetContentAt(0)->SetAttrString(u"z", u"3");  // and it can still change
    EXPECT_EQ(Dump(*pA), "a{x=1}(b{y=2,z=3}(\"t\") <!--c-->)");
}

// Nodes read again into a node that was read: the node's new children live
// in an arena of its own, its old ones went with the document's.
TEST(Description, ReadingAgainIntoAReadNode) {
    EDescription tree;
    ASSERT_EQ(Read(tree, "<a><b/><c/></a>"), 0);
    EDescription* pA = tree.GetContentAt(0);
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(Read(*pA, "<x v=\"" + std::to_string(i) + "\"/>"), 0);
        EXPECT_EQ(Dump(tree), "(a(x{v=" + std::to_string(i) + "}))");
    }
    ASSERT_EQ(Read(tree, "<d/>"), 0);
    EXPECT_EQ(Dump(tree), "(d)");
}

// A document that fills several chunks of the arena, with a long value and
// a long text, reads as a tree of derived nodes does.
TEST(Description, LargeDocuments) {
    std::string text = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<setup>\r\n";
    for (int i = 0; i < 4000; ++i) {
        text += "\t<file path=\"dir" + std::to_string(i % 7) + "\\file_" + std::to_string(i) +
                ".png\" size=\"" + std::to_string(i * 31) + "\" ref=\"&lt;" + std::to_string(i) +
                "&gt;\">" + (i % 100 == 0 ? "note &amp; text" : "") + "</file>\r\n";
    }
    text += "\t<big value=\"" + std::string(100000, 'v') + "\">" + std::string(70000, 't') +
            "</big>\r\n</setup>\r\n";
    EDescription plain;
    RecordingTree derived;
    ASSERT_EQ(Read(plain, text, 2), 0);
    ASSERT_EQ(Read(derived, text, 2), 0);
    const EDescription* pSetup = plain.GetContentAt(0);
    ASSERT_NE(pSetup, nullptr);
    ASSERT_EQ(pSetup->GetContentCount(), 4001u);
    EXPECT_EQ(Dump(plain), Dump(derived));
    const EDescription* pFile = pSetup->GetContentAt(1234);
    EXPECT_EQ(DescriptionStr(pFile->GetAttribute(u"path")), u"dir2\\file_1234.png");
    EXPECT_EQ(pFile->GetAttrInteger(u"size", -1), 1234 * 31);
    EXPECT_EQ(DescriptionStr(pFile->GetAttribute(u"ref")), u"<1234>");
    const EDescription* pBig = pSetup->GetContentAt(4000);
    EXPECT_EQ(pBig->GetAttribute(u"value").GetLength(), 100000u);
    EXPECT_EQ(pBig->GetContentAt(0)->GetContentText().GetLength(), 70000u);
    EXPECT_EQ(Write(plain, 2), Write(derived, 2));
}

TEST(Description, InvalidEncodingLeavesTheNodeUnchanged) {
    EDescription tree;
    EXPECT_EQ(Read(tree, "<a/>"), 0);
    const intptr_t r = Read(tree, "<b/>", 0, 9);
    ASSERT_NE(r, 0);
    ASSERT_NE(r, 1);
    EXPECT_STREQ(reinterpret_cast<const char*>(r), "不正な文字エンコーディングが指定されました。");
    EXPECT_EQ(Dump(tree), "(a)");
}

TEST(Description, ReadingReplacesAttributesAndChildrenButNotTheTag) {
    EDescription tree;
    tree.SetTag(u"root");
    tree.SetAttrString(u"old", u"1");
    EXPECT_EQ(Read(tree, "<x/>"), 0);
    EXPECT_EQ(Dump(tree), "root(x)");
    // A closing tag of the node itself ends the reading.
    EXPECT_EQ(Read(tree, "<y/></ROOT><z/>"), 0);
    EXPECT_EQ(Dump(tree), "root(y)");
}

TEST(Description, IntegerAttributes) {
    struct Case {
        int32_t nValue;
        const char16_t* pszText;
    };
    const Case cases[] = {
        {40000, u"00009C40H"},
        {-1, u"-1"},
        {static_cast<int32_t>(0xA0000000u), u"0A0000000H"},
        {static_cast<int32_t>(0x9FFFFFFFu), u"9FFFFFFFH"},
        {32768, u"32768"},
        {-32768, u"-32768"},
        {-32769, u"0FFFF7FFFH"},
        {0, u"0"},
    };
    EDescription node;
    for (const Case& c : cases) {
        node.SetAttrInteger(u"v", c.nValue);
        EXPECT_EQ(DescriptionStr(node.GetAttribute(u"v")), c.pszText);
        EXPECT_EQ(node.GetAttrInteger(u"v", 7), c.nValue) << c.nValue;
    }
    EXPECT_EQ(node.GetAttributes().GetCount(), 1u);
}

TEST(Description, OtherAttributeForms) {
    EDescription node;
    node.SetAttrHex(u"h", 0xBEEF);
    EXPECT_EQ(DescriptionStr(node.GetAttribute(u"h")), u"0000BEEF");
    EXPECT_EQ(node.GetAttrHex(u"h", 1), 0xBEEFu);
    EXPECT_EQ(node.GetAttrHex(u"missing", 1), 1u);
    node.SetAttrString(u"empty", u"");
    EXPECT_EQ(node.GetAttrHex(u"empty", 1), 0x80000000u);

    node.SetAttrReal(u"r", 2.5);
    EXPECT_EQ(DescriptionStr(node.GetAttribute(u"r")), u"2.5");
    EXPECT_DOUBLE_EQ(node.GetAttrReal(u"r", 0.0), 2.5);
    node.SetAttrString(u"r16", u"1.8h");
    EXPECT_DOUBLE_EQ(node.GetAttrReal(u"r16", 0.0), 1.5);
    node.SetAttrString(u"bad", u"x");
    EXPECT_DOUBLE_EQ(node.GetAttrReal(u"bad", 9.0), 9.0);
    EXPECT_EQ(node.GetAttrInteger(u"bad", 9), 9);
    node.SetAttrString(u"hex", u" 1Fh");
    EXPECT_EQ(node.GetAttrInteger(u"hex", 9), 31);
    node.SetAttrString(u"oct", u"17o");
    EXPECT_EQ(node.GetAttrInteger(u"oct", 9), 15);
    node.SetAttrString(u"digits", u"1e");
    EXPECT_EQ(node.GetAttrInteger(u"digits", 9), 9) << "a hexadecimal digit in a decimal number";

    EWideString value;
    node.GetAttrString(value, u"none", u"dflt");
    EXPECT_EQ(DescriptionStr(value), u"dflt");
    node.GetAttrString(value, u"none", nullptr);
    EXPECT_EQ(DescriptionStr(value), u"");
    EXPECT_EQ(DescriptionStr(node.GetAttribute(u"R")), u"") << "names are case-sensitive";
}

TEST(Description, FindContent) {
    EDescription tree;
    EXPECT_EQ(Read(tree, "<setup><Directory/>text<directory/><file/></setup>"), 0);
    const EDescription* pSetup = tree.FindContentByTag(0, u"SETUP", nullptr);
    ASSERT_NE(pSetup, nullptr);
    int nNext = 0;
    EXPECT_EQ(pSetup->FindContentByTag(0, u"directory", &nNext), pSetup->GetContentAt(0));
    EXPECT_EQ(nNext, 1);
    EXPECT_EQ(pSetup->FindContentByTag(nNext, u"directory", &nNext), pSetup->GetContentAt(2));
    EXPECT_EQ(nNext, 3);
    EXPECT_EQ(pSetup->FindContentByTag(nNext, u"directory", &nNext), nullptr);
    EXPECT_EQ(nNext, -1);
    EXPECT_EQ(pSetup->FindContentIndex(0, nullptr), 1);
    EXPECT_EQ(pSetup->FindContentIndex(-5, u"file"), 3);
}

// The install log of the patch program: a declaration naming UTF-8, the
// "setup" element, "directory" elements with "file" elements.
TEST(Description, WritesAnInstallLogLineByLine) {
    EDescription log;
    auto* pSetup = new EDescription();
    pSetup->SetTag(u"setup");
    auto* pDirectory = new EDescription();
    pDirectory->SetTag(u"directory");
    pDirectory->SetAttribute(u"path", u"C:\\Games\\Quillmere");
    pSetup->AddContent(pDirectory);
    log.AddContent(pSetup);
    EXPECT_EQ(Write(log, 2, 1),
              "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
              "<setup>\r\n"
              "\t<directory path=\"C:\\Games\\Quillmere\"/>\r\n"
              "</setup>\r\n");

    for (const char16_t* pszName : {u"data\\a.dat", u"Program Files\\b.dat"}) {
        auto* pFile = new EDescription();
        pFile->SetTag(u"file");
        pFile->SetAttribute(u"path", pszName);
        pDirectory->AddContent(pFile);
    }
    EXPECT_EQ(Write(log, 2, 1),
              "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
              "<setup>\r\n"
              "\t<directory path=\"C:\\Games\\Quillmere\">\r\n"
              "\t\t<file path=\"data\\a.dat\"/>\r\n"
              "\t\t<file path=\"Program&#32;Files\\b.dat\"/>\r\n"
              "\t</directory>\r\n"
              "</setup>\r\n");

    // Read back with detection and UTF-8 as the default, as the log is loaded.
    EDescription again;
    EXPECT_EQ(Read(again, Write(log, 2, 1), 2, 1), 0);
    EXPECT_EQ(Dump(again), Dump(log));
    EXPECT_EQ(DescriptionStr(
                  again.GetContentAt(0)->GetContentAt(0)->GetContentAt(1)->GetAttribute(u"path")),
              u"Program Files\\b.dat");
}

TEST(Description, WriterLayout) {
    EDescription root;
    auto* pA = new EDescription();
    pA->SetTag(u"a");
    pA->SetAttrString(u"z", u"<&\">");
    pA->SetAttrString(u"b", u"2");
    pA->SetAttrString(u"m", u"line1\nline2");
    root.AddContent(pA);
    auto* pText = new EDescription();
    pText->SetContentText(u"one & two");
    pA->AddContent(pText);
    // Attributes in name order; a lone one-line text child on the same line.
    EXPECT_EQ(
        Write(root),
        "<a b=\"2\" m=\"line1&#10;line2\" z=\"&lt;&amp;&quot;&gt;\">one&#32;&amp;&#32;two</a>\r\n");
    // The plain form escapes values with backslashes.
    EXPECT_EQ(Write(root, 1),
              "<a b=\"2\" m=\"line1\\nline2\" z=\"<&\\\">\">one&#32;&amp;&#32;two</a>\r\n");

    // A text of several lines goes on lines of its own, indented.
    pText->SetContentText(u"x\ny");
    auto* pComment = new EDescription();
    pComment->SetTag(u"!--");
    pComment->SetContentText(u"!-- note -->");
    pA->AddContent(pComment);
    EXPECT_EQ(Write(root, 0, 1, 1),
              "\t<a b=\"2\" m=\"line1&#10;line2\" z=\"&lt;&amp;&quot;&gt;\">\r\n"
              "\t\tx&#10;\r\n\t\ty\r\n"
              "\t\t<!-- note -->\r\n"
              "\t</a>\r\n");
}

// The writer escapes values and texts as vslEncodeXMLText does, whatever
// the place of the escaped character in a long run of plain ones, and a
// large tree comes out whole across the pieces it is converted in.
TEST(Description, WriterEscapesLikeTheTextEncoder) {
    const char16_t kEscaped[] = {u'<', u'>', u'"', u'&', u'\t', u'\n', u'\r', 1, 0x1F, u' '};
    for (const char16_t ch : kEscaped) {
        for (size_t nAt = 0; nAt < 20; ++nAt) {
            std::u16string value(19, u'x');
            value[3] = u'=';
            value[nAt < value.size() ? nAt : 0] = ch;
            value.push_back(u'\x3042');
            EDescription root;
            auto* pA = new EDescription();
            pA->SetTag(u"a");
            pA->SetAttrString(u"v", value.c_str());
            root.AddContent(pA);
            auto* pText = new EDescription();
            pText->SetContentText((value + u"y").c_str());
            pA->AddContent(pText);
            EWideString wstrValue;
            vslEncodeXMLText(wstrValue, EWideString(value.c_str()), -1);
            EWideString wstrText;
            vslEncodeXMLText(wstrText, EWideString((value + u"y").c_str()), 2);
            std::u16string expected = u"\t<a v=\"" + DescriptionStr(wstrValue) + u"\"";
            if (ch == u'\n' || ch == u'\r') {
                expected += u">\r\n\t\t" + DescriptionStr(wstrText) + u"\r\n\t</a>\r\n";
            } else {
                expected += u">" + DescriptionStr(wstrText) + u"</a>\r\n";
            }
            EXPECT_EQ(Write(root, 0, 1, 1), Utf8(expected))
                << static_cast<int>(ch) << " at " << nAt;
        }
    }

    EDescription root;
    std::string expected;
    for (int i = 0; i < 5000; ++i) {
        auto* pFile = new EDescription();
        pFile->SetTag(u"file");
        const std::u16string path = u"dir\\name_" + std::u16string(i % 37, u'n') + u".png";
        pFile->SetAttrString(u"path", path.c_str());
        root.AddContent(pFile);
        expected += "<file path=\"" + Utf8(path) + "\"/>\r\n";
    }
    EXPECT_TRUE(Write(root) == expected);
    EXPECT_TRUE(Write(root, 2, 1) == "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n" + expected);
}

TEST(Description, LongAttributeLinesAreBroken) {
    EDescription root;
    auto* pA = new EDescription();
    pA->SetTag(u"element");
    const std::u16string value(30, u'v');
    pA->SetAttrString(u"first", value.c_str());
    pA->SetAttrString(u"second", value.c_str());
    pA->SetAttrString(u"third", value.c_str());
    root.AddContent(pA);
    const std::string v(30, 'v');
    // Level 0: "<element first=..." is 47 characters; the second attribute
    // would reach 80. A continuation line starts with a space, and the
    // attribute brings its own.
    EXPECT_EQ(Write(root), "<element first=\"" + v + "\"\r\n  second=\"" + v + "\"\r\n  third=\"" +
                               v + "\"/>\r\n");
    // Level 2 allows 78 columns.
    EXPECT_EQ(Write(root, 0, 1, 2), "\t\t<element first=\"" + v + "\"\r\n\t\t  second=\"" + v +
                                        "\"\r\n\t\t  third=\"" + v + "\"/>\r\n");
    // A value too long for the first line moves to a line of its own.
    const std::u16string longValue(100, u'w');
    pA->RemoveAllAttributes();
    pA->SetAttrString(u"x", longValue.c_str());
    pA->SetAttrString(u"y", longValue.c_str());
    const std::string w(100, 'w');
    EXPECT_EQ(Write(root), "<element\r\n  x=\"" + w + "\"\r\n  y=\"" + w + "\"/>\r\n");
}

TEST(Description, HandMadeCommentsAreClosed) {
    EDescription root;
    auto* pComment = new EDescription();
    pComment->SetTag(u"!--");
    pComment->SetContentText(u" open");
    root.AddContent(pComment);
    auto* pB = new EDescription();
    pB->SetTag(u"b");
    root.AddContent(pB);
    EXPECT_EQ(Write(root), "<!-- open-->\r\n<b/>\r\n");
    // An unclosed comment read from a document is an error (written back it
    // would read as another text); it is kept, and closed when written.
    EDescription read;
    EXPECT_EQ(Read(read, "<a/><!-- cut"), 1);
    EXPECT_EQ(Write(read), "<a/>\r\n<!-- cut-->\r\n");
}

TEST(Description, RoundTripsInEveryEncoding) {
    const std::string document =
        "<root kind=\"x&amp;y\" path=\"C:\\Program&#32;Files\\日本語\">"
        "<item id=\"1\">テキスト &lt;one&gt;</item>"
        "<item id=\"2\"/><!-- comment -->"
        "<group><item q=\"&quot;quoted&quot; 'single'\">a&#10;b</item></group>"
        "</root>";
    EDescription original;
    ASSERT_EQ(Read(original, document), 0);
    const std::string picture = Dump(original);
    for (int nEncoding = 0; nEncoding < VSL_ENCODING_COUNT; ++nEncoding) {
        for (int nFormat : {0, 1, 2}) {
            const std::string bytes = Write(original, nFormat, nEncoding);
            EDescription again;
            // A UTF-16 file does not begin with the ASCII declaration, so its
            // format is named rather than detected.
            const int nReadFormat = nEncoding == VSL_ENCODING_UTF16 && nFormat == 2 ? 0 : nFormat;
            EXPECT_EQ(Read(again, bytes, nReadFormat, nEncoding), 0);
            EXPECT_EQ(Dump(again), picture) << "encoding " << nEncoding << " format " << nFormat;
        }
    }
}

TEST(Description, Utf16FilesAreUtf16Throughout) {
    EDescription root;
    auto* pA = new EDescription();
    pA->SetTag(u"a");
    root.AddContent(pA);
    const std::string bytes = Write(root, 2, VSL_ENCODING_UTF16);
    const std::string expected = "<?xml version=\"1.0\" encoding=\"utf-16\"?>\r\n<a/>\r\n";
    ASSERT_EQ(bytes.size(), expected.size() * 2);
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(bytes[2 * i], expected[i]);
        EXPECT_EQ(bytes[2 * i + 1], 0);
    }
}

}  // namespace
