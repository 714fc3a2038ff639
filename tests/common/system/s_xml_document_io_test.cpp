// Reading and writing XML text: encodings, white space, attributes,
// references, comments, CDATA, errors, limits; round trips; the writer's
// output checked by xmllint; the reader compared with expat on real files.
#include <expat.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/system/s_allocator_hooks.h"
#include "common/system/s_environment_interface.h"
#include "common/system/s_string_parser.h"
#include "common/system/s_text_encoding.h"
#include "common/system/s_xml_document.h"
#include "s_test_memory_file.h"
#include "support/temp_directory.h"

namespace s_xml_document_io_test {

using namespace SSystem;
using s_test::MemoryFile;

std::u16string U(const SString& s) {
    return std::u16string(s.GetText(), s.GetLength());
}
std::u16string U(const SString* p) {
    return p != nullptr ? U(*p) : u"<null>";
}

std::string Utf8(const std::u16string& s) {
    SString str(s.data(), static_cast<int>(s.size()));
    SArray<uint8_t> bytes;
    str.ToAnsi(bytes);
    return bytes.GetData() != nullptr ? std::string(reinterpret_cast<char*>(bytes.GetData()))
                                      : std::string();
}

struct Parsed {
    SXMLDocument doc;
    SParserErrorLogger log;
    int result = -1;
    explicit Parsed(const std::string& text) {
        MemoryFile file(text);
        result = doc.Read(&file, &log);
    }
    std::u16string FirstError() const {
        return log.GetErrorCount() != 0 ? U(log.GetError(0)->m_strMessage) : u"";
    }
};

std::string Written(SXMLDocument& doc) {
    MemoryFile file;
    EXPECT_EQ(doc.Write(&file), 0);
    return file.Text();
}

TEST(SXMLDocumentIOTest, EncodingFromTheDeclaration) {
    // "日本" in Shift-JIS and in EUC-JP.
    struct Case {
        std::string declaration;
        std::string body;
    } cases[] = {
        {"", "<a>\xE6\x97\xA5\xE6\x9C\xAC</a>"},
        {"<?xml version=\"1.0\"?>\r\n", "<a>\xE6\x97\xA5\xE6\x9C\xAC</a>"},
        {"<?xml version=\"1.0\" encoding=\"Shift_JIS\"?>\n", "<a>\x93\xfa\x96\x7b</a>"},
        {"<?xml version=\"1.0\" encoding=\"euc-jp\"?>\n", "<a>\xc6\xfc\xcb\xdc</a>"},
        // An unknown name: the whole file goes through detection.
        {"<?xml version=\"1.0\" encoding=\"latin-9\"?>\n",
         "<a>\xc6\xfc\xcb\xdc\xb8\xec\xa4\xce\xca\xb8\xbb\xfa</a>"},
    };
    for (const Case& c : cases) {
        Parsed p(c.declaration + c.body);
        EXPECT_EQ(p.result, 0) << c.declaration;
        EXPECT_EQ(U(p.doc.FindPathText(u"a")).substr(0, 2), u"日本") << c.declaration;
        // The declaration itself leaves no node.
        EXPECT_EQ(p.doc.GetChildCount(), 1u);
    }
    // A declaration that is not on the first line is a processing instruction
    // and the text is read as UTF-8.
    Parsed p("\n<?xml version=\"1.0\" encoding=\"shift_jis\"?><a>\xE6\x97\xA5</a>");
    EXPECT_EQ(U(p.doc.FindPathText(u"a")), u"日");
}

TEST(SXMLDocumentIOTest, TextLinesAreTrimmedAndJoined) {
    Parsed p("<a>  one  two  \r\n   three\n\n</a>");
    EXPECT_EQ(p.result, 0);
    EXPECT_EQ(U(p.doc.FindPathText(u"a")), u"one  twothree");
    Parsed q("<a>   \n\t </a>");
    EXPECT_EQ(q.doc.GetChildElement(u"a")->GetChildCount(), 0u);
}

TEST(SXMLDocumentIOTest, WhiteSpaceRoundTripsThroughReferences) {
    SXMLDocument doc;
    SXMLDocument* a = doc.GetOrCreateElement(u"a");
    a->AppendText(u" lead and  double\ttab trail ");
    SXMLDocument* b = doc.GetOrCreateElement(u"b");
    b->AppendText(u"line1\nline2");
    b->SetAttribute(u"v", u" x\ny ");
    std::string out = Written(doc);
    EXPECT_NE(out.find("<a>&#32;lead and&#32; double&#9;tab trail&#32;</a>\r\n"), std::string::npos)
        << out;
    EXPECT_NE(out.find("<b v=\"&#32;x&#10;y&#32;\">\r\n\tline1&#10;\r\n\tline2\r\n</b>"),
              std::string::npos)
        << out;
    Parsed back(out);
    EXPECT_EQ(back.result, 0);
    EXPECT_EQ(U(back.doc.FindPathText(u"a")), u" lead and  double\ttab trail ");
    EXPECT_EQ(U(back.doc.GetChildElement(u"b")->FindTextContent()), u"line1\nline2");
    EXPECT_EQ(U(back.doc.FindPathText(u"b\\v")), u" x\ny ");
}

TEST(SXMLDocumentIOTest, WriterForm) {
    SXMLDocument doc;
    SXMLDocument* root = doc.GetOrCreateElement(u"root");
    root->SetAttribute(u"z", u"<&\">");
    root->SetAttribute(u"a", u"1");
    root->GetOrCreateElement(u"empty");
    SXMLDocument* c = new SXMLDocument;
    c->SetNodeType(SXMLDocument::nodeCDATA);
    c->SetText(u"x]]>y");
    root->AppendChild(c);
    SXMLDocument* m = new SXMLDocument;
    m->SetNodeType(SXMLDocument::nodeComment);
    m->SetText(u"a-->b");
    root->AppendChild(m);
    EXPECT_EQ(Written(doc),
              "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
              "<root a=\"1\" z=\"&lt;&amp;&quot;&gt;\">\r\n"
              "\t<empty/>\r\n"
              "<![CDATA[x]]&gt;y]]>\r\n"
              "<!--a--&gt;b-->\r\n"
              "</root>\r\n");
    SString str;
    EXPECT_EQ(root->GetChildElement(u"empty")->ToString(str), 0);
    EXPECT_EQ(U(str), u"<empty/>\r\n");
    // The comment comes back as written: comments are not expanded.
    Parsed back(Written(doc));
    const SXMLDocument* r = back.doc.GetChildElement(u"root");
    EXPECT_EQ(U(r->GetChildAt(1)->GetText()), u"x]]&gt;y");
    EXPECT_EQ(U(r->GetChildAt(2)->GetText()), u"a--&gt;b");
}

TEST(SXMLDocumentIOTest, LongAttributeListsWrap) {
    SXMLDocument doc;
    SXMLDocument* e = doc.GetOrCreateElement(u"element");
    e->SetAttribute(u"alpha", std::u16string(30, u'a').c_str());
    e->SetAttribute(u"beta", std::u16string(30, u'b').c_str());
    e->SetAttribute(u"gamma", u"g");
    SString str;
    e->ToString(str);
    std::u16string expected = u"<element alpha=\"" + std::u16string(30, u'a') +
                              u"\"\r\n   beta=\"" + std::u16string(30, u'b') +
                              u"\" gamma=\"g\"/>\r\n";
    EXPECT_EQ(U(str), expected);
}

TEST(SXMLDocumentIOTest, AttributeSyntax) {
    Parsed p("<a x='1' y =\"2\" x=\"3\" n=-5 m=+ />");
    EXPECT_EQ(p.result, 0);
    const SXMLDocument* a = p.doc.GetChildElement(u"a");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(U(a->FindAttribute(u"x")), u"3");
    EXPECT_EQ(U(a->FindAttribute(u"y")), u"2");
    EXPECT_EQ(U(a->FindAttribute(u"n")), u"-5");
    EXPECT_EQ(U(a->FindAttribute(u"m")), u"+");
    EXPECT_EQ(p.log.GetWarningCount(), 2u);
    EXPECT_EQ(U(p.log.GetWarning(0)->m_strMessage),
              u"タグ属性がクォーテーションで囲まれていません");

    // Blanks after '=' make the value the lone quote.
    Parsed q("<a b= \"v\"/>");
    EXPECT_EQ(q.result, 1);
    EXPECT_EQ(U(q.doc.FindPathText(u"a\\b")), u"\"");
    EXPECT_EQ(q.FirstError(), u"タグ属性に = が見つかりません");

    Parsed r("<a b=\"open/>");
    EXPECT_EQ(r.FirstError(), u"タグ属性がクォーテーションで閉じられていません");
    Parsed s("<a b");
    EXPECT_EQ(s.FirstError(), u"タグ属性に = が見つかりません");
    Parsed t("<a (=1/>");
    EXPECT_EQ(t.FirstError(), u"タグ属性解釈中に \"(\" を発見しました");
    Parsed u2("<a xml:lang=\"ja\" data-x=\"1\"/>");
    EXPECT_EQ(u2.result, 0);
    EXPECT_EQ(U(u2.doc.FindPathText(u"a\\xml:lang")), u"ja");
    EXPECT_EQ(U(u2.doc.FindPathText(u"a\\data-x")), u"1");
}

TEST(SXMLDocumentIOTest, References) {
    Parsed p("<a>&#65;&#x41;&apos;&bogus;&lt;&gt;&quot;&amp;&nbsp;|&#x1F600;&a b</a>");
    EXPECT_EQ(p.result, 0);
    EXPECT_EQ(U(p.doc.FindPathText(u"a")), u"AA&apos;&bogus;<>\"& |\xF600&a b");
    Parsed d(
        "<!DOCTYPE d [ <!ENTITY who \"world\"> <!ENTITY both '&who; &who;'> ]>\n"
        "<d v=\"&who;\">hello &both;</d>");
    EXPECT_EQ(d.result, 0);
    EXPECT_EQ(U(d.doc.FindPathText(u"d\\v")), u"world");
    EXPECT_EQ(U(d.doc.GetChildElement(u"d")->FindTextContent()), u"hello world world");
    Parsed e("<!DOCTYPE d [ <!ENTITY > ]><d/>");
    EXPECT_EQ(e.FirstError(), u"<!ENTITY> で定義名が見つかりません");
    EXPECT_NE(e.doc.GetChildElement(u"d"), nullptr);
}

TEST(SXMLDocumentIOTest, StructureErrors) {
    struct Case {
        std::string text;
        std::u16string error;
    } cases[] = {
        {"<a><b></a>", u"<b> に対応しない </a> です"},
        {"<a></a", u"</a が > で閉じられていません"},
        {"<a><!-- open", u"<!-- に対応する --> が見つかりません"},
        {"<a><![CDATA[ open", u"<![CDATA[ に対応する ]]> が見つかりません"},
        {"<a><? open", u"<? に対応する ?> が見つかりません"},
        {"<a b=\"1\" <c/>", u"タグ属性解釈中に \"<\" を発見しました"},
        {"<.a/>", u"'.' は不正な名前です"},
        {"</x>", u"<> に対応しない </x> です"},
    };
    for (const Case& c : cases) {
        Parsed p(c.text);
        EXPECT_EQ(p.result, 1) << c.text;
        EXPECT_EQ(p.FirstError(), c.error) << c.text;
    }
    // An element left open at the end is accepted.
    Parsed open("<a><b>text");
    EXPECT_EQ(open.result, 0);
    EXPECT_EQ(U(open.doc.FindPathText(u"a\\b")), u"text");
    // A mismatched end tag still ends the open element.
    Parsed m("<a><b>x</c><d/></a>");
    EXPECT_EQ(m.result, 1);
    EXPECT_NE(m.doc.GetChildElement(u"a")->GetChildElement(u"d"), nullptr);
}

TEST(SXMLDocumentIOTest, ErrorPositionsReachTheLogger) {
    Parsed p("<a>\n  <b x=\"1\" y/>\n</a>");
    ASSERT_EQ(p.log.GetErrorCount(), 1u);
    const SParserErrorLogger::Message* m = p.log.GetError(0);
    EXPECT_EQ(U(m->m_strMessage), u"タグ属性に = が見つかりません");
    EXPECT_EQ(m->m_nLine, 2u);
    EXPECT_EQ(m->m_nColumn, 13u);
    EXPECT_EQ(U(m->m_strLine), u"  <b x=\"1\" y/>\n");
}

TEST(SXMLDocumentIOTest, NestingDepthIsCapped) {
    std::string deep;
    for (int i = 0; i < 100000; ++i) {
        deep += "<a>";
    }
    Parsed p(deep);
    EXPECT_EQ(p.result, 1);
    EXPECT_EQ(p.FirstError(), u"要素の入れ子が深すぎます");
    // Documents within the limit read in full.
    std::string ok;
    for (uint32_t i = 0; i < SXMLDocument::kMaxDepth; ++i) {
        ok += "<a>";
    }
    Parsed q(ok + "x");
    EXPECT_EQ(q.result, 0);
}

TEST(SXMLDocumentIOTest, EntityExpansionIsBounded) {
    std::string text = "<!DOCTYPE l [<!ENTITY e0 \"0123456789abcdef\">";
    for (int i = 1; i < 30; ++i) {
        std::string prev = "&e" + std::to_string(i - 1) + ";";
        text += "<!ENTITY e" + std::to_string(i) + " \"" + prev + prev + "\">";
    }
    text += "]><l>&e29;</l>";
    Parsed p(text);
    EXPECT_EQ(p.result, 1);
    EXPECT_EQ(p.FirstError(), u"実体参照の展開が上限を超えました");
    const SString* pText = p.doc.FindPathText(u"l");
    ASSERT_NE(pText, nullptr);
    EXPECT_LE(pText->GetLength(), SXMLDocument::kMaxEntityExpansion);
}

// One long entity referenced many times: reading costs time in proportion
// to the text it produces, not to its square. The bound is far above any
// machine's speed (a linear read takes a fraction of a second even in the
// sanitizer build; the quadratic one took close to a minute).
TEST(SXMLDocumentIOTest, RepeatedLongEntityReadsInLinearTime) {
    std::string text = "<!DOCTYPE d [<!ENTITY e \"" + std::string(5000, 'x') + "\">]><d>";
    for (int i = 0; i < 2000; ++i) {
        text += "&e;";
    }
    text += "</d>";
    std::clock_t nStart = std::clock();
    Parsed p(text);
    double rSeconds = static_cast<double>(std::clock() - nStart) / CLOCKS_PER_SEC;
    EXPECT_LT(rSeconds, 10.0);
    // 2,000 x 5,000 units pass the allowance: the text stops there.
    EXPECT_EQ(p.result, 1);
    EXPECT_EQ(p.FirstError(), u"実体参照の展開が上限を超えました");
    const SString* pText = p.doc.FindPathText(u"d");
    ASSERT_NE(pText, nullptr);
    EXPECT_LE(pText->GetLength(), SXMLDocument::kMaxEntityExpansion);
    EXPECT_GE(pText->GetLength(), SXMLDocument::kMaxEntityExpansion - 5000);
}

TEST(SXMLDocumentIOTest, ShortWritesAreReported) {
    SXMLDocument doc;
    doc.GetOrCreateElement(u"a")->AppendText(u"some text");
    MemoryFile file;
    file.m_nTotalLimit = 10;
    EXPECT_EQ(doc.Write(&file), 1);
    MemoryFile good;
    EXPECT_EQ(doc.Write(&good), 0);
}

TEST(SXMLDocumentIOTest, LoadAndSaveOpenPlainFilesWithoutAnEnvironment) {
    // No hook is needed: the path functions open plain files.
    PFN_SFILE_DEFAULT_OPEN pfnOld = SetDefaultFileOpen(nullptr);
    qgx_test::TempDirectory dir;
    SString path((dir / "made/on/save.xml").c_str());
    SXMLDocument doc;
    doc.GetOrCreateElement(u"a")->SetAttribute(u"k", u"v");
    EXPECT_EQ(doc.SaveFile(path.GetData()), 0);  // missing folders are made
    SXMLDocument back;
    EXPECT_EQ(back.LoadFile(path.GetData()), 0);
    EXPECT_EQ(U(back.FindPathText(u"a\\k")), u"v");
    EXPECT_EQ(back.LoadFile(SString((dir / "absent.xml").c_str()).GetData()), 1);
    EXPECT_EQ(back.LoadFile(nullptr), 1);
    SetDefaultFileOpen(pfnOld);
}

// Records what the path functions ask of the default environment.
class OpenRecorder : public SEnvironmentInterface {
public:
    std::vector<std::pair<std::u16string, uint32_t>> m_opens;
    SFileInterface* OpenFile(const char16_t* pwszPath, uint32_t nMode) override {
        m_opens.emplace_back(pwszPath, nMode);
        return nullptr;
    }
};

TEST(SXMLDocumentIOTest, LoadAndSaveGoThroughTheDefaultEnvironment) {
    qgx_test::TempDirectory dir;
    SString path((dir / "doc.xml").c_str());
    {
        std::ofstream f(dir / "doc.xml", std::ios::binary);
        f << "<a/>";
    }
    OpenRecorder env;
    SEnvironmentInterface* pOld = SEnvironmentInterface::m_pDefault;
    SEnvironmentInterface::m_pDefault = &env;
    SXMLDocument doc;
    // The environment's answer is final: no fall-back to the plain file.
    EXPECT_EQ(doc.LoadFile(path.GetData()), 1);
    EXPECT_EQ(doc.SaveFile(path.GetData()), 1);
    SEnvironmentInterface::m_pDefault = pOld;
    ASSERT_EQ(env.m_opens.size(), 2u);
    EXPECT_EQ(env.m_opens[0].second, 0x12u);
    EXPECT_EQ(env.m_opens[1].second, 0x85u);
    EXPECT_EQ(env.m_opens[0].first, std::u16string(path.GetData()));
}

// --- comparison with public tools ------------------------------------------

std::filesystem::path TempPath(const char* pszName) {
    std::random_device random;
    auto dir = std::filesystem::temp_directory_path() /
               ("qgx_xml_test_" + std::to_string(random()) + std::to_string(random()));
    std::filesystem::create_directories(dir);
    return dir / pszName;
}

std::string ReadAll(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::filesystem::path> Corpus() {
    std::vector<std::filesystem::path> files;
    const std::pair<const char*, const char*> kPlaces[] = {
        {"/usr/share/mime/packages", ".xml"},
        {"/etc/fonts", ".conf"},
        {"/etc/fonts/conf.d", ".conf"},
        {"/usr/share/fontconfig/conf.avail", ".conf"},
        {"/usr/share/dbus-1", ".conf"},
        {"/usr/share/dbus-1/system.d", ".conf"},
        {"/usr/share/polkit-1/actions", ".policy"},
    };
    for (const auto& [dir, ext] : kPlaces) {
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
            if (entry.is_regular_file() && entry.path().extension() == ext) {
                files.push_back(entry.path());
            }
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

// Text as the reader keeps it: each line trimmed, lines joined.
std::string TrimLines(const std::string& s) {
    std::string out;
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && static_cast<unsigned char>(s[i]) <= 0x20) {
            ++i;
        }
        size_t start = i;
        while (i < s.size() && s[i] != '\r' && s[i] != '\n') {
            ++i;
        }
        size_t stop = i;
        while (stop > start && static_cast<unsigned char>(s[stop - 1]) <= 0x20) {
            --stop;
        }
        out.append(s, start, stop - start);
    }
    return out;
}

std::string Blanked(std::string s) {
    std::replace_if(
        s.begin(), s.end(), [](char c) { return c == '\t' || c == '\n' || c == '\r'; }, ' ');
    return s;
}

// A canonical form: elements with sorted attributes, texts, CDATA sections.
struct ExpatCanon {
    XML_Parser parser = nullptr;
    std::ostringstream out;
    std::string text;
    bool inCData = false;
    void FlushText() {
        std::string t = inCData ? text : TrimLines(text);
        if (!t.empty()) {
            out << (inCData ? "C[" : "T[") << t << "]";
        }
        text.clear();
    }
    static void OnStart(void* p, const XML_Char* name, const XML_Char** attrs) {
        auto* self = static_cast<ExpatCanon*>(p);
        self->FlushText();
        // Only the attributes written in the element: defaults that a DTD
        // supplies are not part of the document's own tree.
        std::map<std::string, std::string> sorted;
        int nSpecified = XML_GetSpecifiedAttributeCount(self->parser);
        for (int i = 0; i < nSpecified && attrs[i] != nullptr; i += 2) {
            sorted[attrs[i]] = Blanked(attrs[i + 1]);
        }
        self->out << "<" << name;
        for (const auto& [k, v] : sorted) {
            self->out << " " << k << "=" << v;
        }
        self->out << ">";
    }
    static void OnEnd(void* p, const XML_Char*) {
        auto* self = static_cast<ExpatCanon*>(p);
        self->FlushText();
        self->out << "</>";
    }
    static void OnText(void* p, const XML_Char* s, int n) {
        static_cast<ExpatCanon*>(p)->text.append(s, static_cast<size_t>(n));
    }
    static void OnComment(void* p, const XML_Char*) { static_cast<ExpatCanon*>(p)->FlushText(); }
    static void OnCDataStart(void* p) {
        auto* self = static_cast<ExpatCanon*>(p);
        self->FlushText();
        self->inCData = true;
    }
    static void OnCDataEnd(void* p) {
        auto* self = static_cast<ExpatCanon*>(p);
        self->FlushText();
        self->inCData = false;
    }
};

bool ExpatCanonical(const std::string& bytes, std::string& canon) {
    ExpatCanon c;
    XML_Parser parser = XML_ParserCreate(nullptr);
    c.parser = parser;
    XML_SetUserData(parser, &c);
    XML_SetElementHandler(parser, ExpatCanon::OnStart, ExpatCanon::OnEnd);
    XML_SetCharacterDataHandler(parser, ExpatCanon::OnText);
    XML_SetCommentHandler(parser, ExpatCanon::OnComment);
    XML_SetCdataSectionHandler(parser, ExpatCanon::OnCDataStart, ExpatCanon::OnCDataEnd);
    bool ok =
        XML_Parse(parser, bytes.data(), static_cast<int>(bytes.size()), 1) != XML_STATUS_ERROR;
    XML_ParserFree(parser);
    c.FlushText();
    canon = c.out.str();
    return ok;
}

void OurCanonical(const SXMLDocument& node, std::ostringstream& out) {
    for (uint32_t i = 0; i < node.GetChildCount(); ++i) {
        const SXMLDocument* p = const_cast<SXMLDocument&>(node).GetChildAt(i);
        switch (p->GetNodeType()) {
            case SXMLDocument::nodeElement: {
                out << "<" << Utf8(U(p->GetTag()));
                for (const auto* a : p->GetAttributes()) {
                    out << " " << Utf8(U(a->m_strName)) << "="
                        << Blanked(Utf8(U(a->m_value->m_strText)));
                }
                out << ">";
                OurCanonical(*p, out);
                out << "</>";
                break;
            }
            case SXMLDocument::nodeText:
                out << "T[" << Utf8(U(p->GetText())) << "]";
                break;
            case SXMLDocument::nodeCDATA:
                out << "C[" << Utf8(U(p->GetText())) << "]";
                break;
            default:
                break;
        }
    }
}

TEST(SXMLDocumentIOTest, SameTreeAsExpatOnRealDocuments) {
    std::vector<std::filesystem::path> files = Corpus();
    if (files.empty()) {
        GTEST_SKIP() << "no system XML files found";
    }
    int nCompared = 0;
    for (const auto& path : files) {
        std::string bytes = ReadAll(path);
        std::string expected;
        if (!ExpatCanonical(bytes, expected)) {
            continue;  // not well-formed for expat either
        }
        Parsed p(bytes);
        EXPECT_EQ(p.result, 0) << path << ": " << Utf8(p.FirstError());
        std::ostringstream ours;
        OurCanonical(p.doc, ours);
        EXPECT_EQ(ours.str(), expected) << path;

        ++nCompared;
    }
    EXPECT_GE(nCompared, 3);
}

TEST(SXMLDocumentIOTest, WrittenDocumentsPassXmllintAndReadBackTheSame) {
    if (std::system("xmllint --version >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "xmllint is not installed";
    }
    std::vector<std::filesystem::path> files = Corpus();
    SXMLDocument made;
    SXMLDocument* root = made.GetOrCreateElement(u"root");
    root->SetAttribute(u"q", u"\"quoted\" <and> & 'apostrophe'");
    root->SetAttribute(u"ws", u"  \t\r\n  ");
    root->GetOrCreateElement(u"t")->AppendText(u"日本語 text\nsecond line\twith tab  ");
    SXMLDocument* c = new SXMLDocument;
    c->SetNodeType(SXMLDocument::nodeCDATA);
    c->SetText(u"]]>]]>");
    root->AppendChild(c);
    SXMLDocument* m = new SXMLDocument;
    m->SetNodeType(SXMLDocument::nodeComment);
    m->SetText(u" note > done ");
    root->AppendChild(m);

    std::vector<SXMLDocument*> docs = {&made};
    std::vector<std::unique_ptr<Parsed>> parsed;
    for (size_t i = 0; i < files.size() && i < 20; ++i) {
        parsed.push_back(std::make_unique<Parsed>(ReadAll(files[i])));
        docs.push_back(&parsed.back()->doc);
    }
    std::filesystem::path path = TempPath("written.xml");
    for (SXMLDocument* doc : docs) {
        std::string out = Written(*doc);
        {
            std::ofstream f(path, std::ios::binary);
            f << out;
        }
        std::string command = "xmllint --noout '" + path.string() + "' 2>&1";
        EXPECT_EQ(std::system(command.c_str()), 0) << out.substr(0, 2000);
        Parsed back(out);
        EXPECT_EQ(back.result, 0);
        EXPECT_EQ(Written(back.doc), out);
    }
    std::filesystem::remove_all(path.parent_path());
}

// The attributes of an element as (name, value) pairs, in the map's order.
std::vector<std::pair<std::u16string, std::u16string>> AttributePairs(const SXMLDocument* e) {
    std::vector<std::pair<std::u16string, std::u16string>> pairs;
    for (const auto* pAttribute : e->GetAttributes()) {
        pairs.emplace_back(U(pAttribute->m_strName), U(pAttribute->m_value->m_strText));
    }
    return pairs;
}

// Attributes in any order, many written more than once, some names beyond
// U+7FFF (ordered as unsigned units): the map holds the last value of each
// name in ordinal order, as a sorted map filled in input order does, and
// finds each one; attributes read before an error are kept the same way.
TEST(SXMLDocumentIOTest, RepeatedAttributesKeepTheLastValueInNameOrder) {
    std::mt19937 random(98);
    const std::u16string letters = u"abz_\u00e9\u3042\uff21";
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        std::map<std::u16string, std::u16string> expected;
        std::u16string text = u"<e";
        const int nAttributes = 1 + int(random() % 60);
        for (int i = 0; i < nAttributes; ++i) {
            std::u16string name;
            const size_t nLength = 1 + random() % 2;
            for (size_t k = 0; k < nLength; ++k) {
                name += letters[random() % letters.size()];
            }
            const std::u16string value = u"v" + std::u16string(1, char16_t(u'0' + i % 10)) +
                                         std::u16string(size_t(i / 10), u'x');
            expected[name] = value;
            text += u" " + name + u"='" + value + u"'";
        }
        const bool bError = round % 4 == 3;
        text += bError ? u" (=1/>" : u"/>";
        Parsed p(Utf8(text));
        EXPECT_EQ(p.result, bError ? 1 : 0);
        if (bError) {
            EXPECT_EQ(p.FirstError(), u"タグ属性解釈中に \"(\" を発見しました");
        }
        const SXMLDocument* e = p.doc.GetChildElement(u"e");
        ASSERT_NE(e, nullptr);
        const std::vector<std::pair<std::u16string, std::u16string>> want(expected.begin(),
                                                                          expected.end());
        EXPECT_EQ(AttributePairs(e), want);
        for (const auto& [name, value] : expected) {
            EXPECT_EQ(U(e->FindAttribute(name.c_str())), value);
        }
        EXPECT_EQ(e->FindAttribute(u"missing"), nullptr);
    }
    // Lists that come in order, or nearly: the order check before the sort
    // must leave exactly what the sort leaves.
    const struct {
        const char* m_pText;
        std::vector<std::pair<std::u16string, std::u16string>> m_want;
    } kOrdered[] = {
        {"<e a='1' b='2' c='3'/>", {{u"a", u"1"}, {u"b", u"2"}, {u"c", u"3"}}},
        {"<e a='1' b='2' b='3'/>", {{u"a", u"1"}, {u"b", u"3"}}},
        {"<e a='1' a='2'/>", {{u"a", u"2"}}},
        {"<e b='1' c='2' a='3'/>", {{u"a", u"3"}, {u"b", u"1"}, {u"c", u"2"}}},
        {"<e a='1' ab='2' b='3' B='4'/>",
         {{u"B", u"4"}, {u"a", u"1"}, {u"ab", u"2"}, {u"b", u"3"}}},
        {"<e x='1'/>", {{u"x", u"1"}}},
    };
    for (const auto& c : kOrdered) {
        Parsed p(c.m_pText);
        EXPECT_EQ(AttributePairs(p.doc.GetChildElement(u"e")), c.m_want) << c.m_pText;
    }
    // Attributes read onto a node that has some already.
    for (const auto& [pText, want] : std::vector<
             std::pair<const char16_t*, std::vector<std::pair<std::u16string, std::u16string>>>>{
             {u" c='3' d='4'", {{u"b", u"0"}, {u"c", u"3"}, {u"d", u"4"}}},
             {u" b='3' d='4'", {{u"b", u"3"}, {u"d", u"4"}}},
             {u" a='3' b='4'", {{u"a", u"3"}, {u"b", u"4"}}},
         }) {
        SXMLDocument e;
        e.SetNodeType(SXMLDocument::nodeElement);
        e.SetAttribute(u"b", u"0");
        SStringParser parser;
        parser.AttachBuffer(pText, -1);
        SXMLDocument::EntityMap entities;
        EXPECT_EQ(e.ReadAttributes(parser, entities, nullptr), 0u);
        EXPECT_EQ(AttributePairs(&e), want);
    }
    // Setting an attribute after reading still finds its place.
    Parsed p("<e b='1' a='2' b='3'/>");
    SXMLDocument* e = p.doc.GetChildElement(u"e");
    ASSERT_NE(e, nullptr);
    e->SetAttribute(u"ab", u"4");
    e->SetAttribute(u"a", u"5");
    const std::vector<std::pair<std::u16string, std::u16string>> want = {
        {u"a", u"5"}, {u"ab", u"4"}, {u"b", u"3"}};
    EXPECT_EQ(AttributePairs(e), want);
}

// An element with 200,000 attributes in reverse order of their names, every
// thousandth written again further on, reads (one sort, not an insertion
// each) and finds each value.
TEST(SXMLDocumentIOTest, ElementWithVeryManyAttributesReads) {
    constexpr int kCount = 200000;
    std::string text = "<e";
    auto add = [&text](int nName, int nValue) {
        char name[16];
        std::snprintf(name, sizeof name, "n%06d", nName);
        text += std::string(" ") + name + "='" + std::to_string(nValue) + "'";
    };
    for (int i = kCount - 1; i >= 0; --i) {
        add(i, i);
    }
    for (int i = 0; i < kCount; i += 1000) {
        add(i, i + kCount);
    }
    text += "/>";
    Parsed p(text);
    EXPECT_EQ(p.result, 0);
    const SXMLDocument* e = p.doc.GetChildElement(u"e");
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(e->GetAttributes().GetLength(), uint32_t(kCount));
    EXPECT_EQ(U(e->GetAttributes().GetAt(0)->m_strName), u"n000000");
    EXPECT_EQ(U(e->GetAttributes().GetAt(kCount - 1)->m_strName), u"n199999");
    EXPECT_EQ(U(e->FindAttribute(u"n000000")), u"200000");
    EXPECT_EQ(U(e->FindAttribute(u"n123000")), u"323000");
    EXPECT_EQ(U(e->FindAttribute(u"n123456")), u"123456");
    EXPECT_EQ(U(e->FindAttribute(u"n199999")), u"199999");
}

// ---------------------------------------------------------------------------
// A UTF-8 document is read from its bytes as they are; everything else goes
// through the decoded UTF-16 text. Both must give the same tree and the same
// reports (message, line, column, line text).

struct Reading {
    SXMLDocument doc;
    SParserErrorLogger log;
    int result = -1;
};

// The content read from the bytes (the path of ReadBytes for UTF-8).
void ReadFromBytes(const std::string& bytes, Reading& r) {
    r.result = r.doc.ReadBytes(reinterpret_cast<const uint8_t*>(bytes.data()),
                               static_cast<uint32_t>(bytes.size()), &r.log);
}

// The same content read from the decoded text through the parser.
void ReadFromDecodedText(const std::string& bytes, Reading& r) {
    SString text;
    if (!bytes.empty()) {
        vslDecodeText(text, encodingUTF8, reinterpret_cast<const uint8_t*>(bytes.data()),
                      static_cast<int>(bytes.size()));
    }
    SStringParser parser;
    parser.AttachBuffer(text.GetText(), static_cast<int>(text.GetLength()));
    SXMLDocument::EntityMap entities;
    r.doc.RemoveAll();
    r.result = r.doc.ReadContent(parser, entities, &r.log, 0) != 0 ? 1 : 0;
}

// The tree (every unit of every tag, text and attribute) and the reports.
std::u16string Described(const Reading& r) {
    std::u16string out;
    std::vector<const SXMLDocument*> stack{&r.doc};
    auto put = [&](const SString& s) {
        out.append(s.GetText() != nullptr ? s.GetText() : u"", s.GetLength());
        out.push_back(u'|');
    };
    std::function<void(const SXMLDocument&)> walk = [&](const SXMLDocument& n) {
        out += u"(" + std::u16string(1, char16_t(u'0' + n.GetNodeType()));
        put(n.GetTag());
        put(n.GetText());
        for (const auto* a : n.GetAttributes()) {
            put(a->m_strName);
            put(a->m_value->m_strText);
        }
        for (uint32_t i = 0; i < n.GetChildCount(); ++i) {
            walk(*n.GetChildAt(i));
        }
        out += u")";
    };
    walk(r.doc);
    out += u"\nresult " + std::u16string(1, char16_t(u'0' + r.result));
    for (uint32_t i = 0; i < r.log.GetErrorCount(); ++i) {
        const SParserErrorLogger::Message* m = r.log.GetError(i);
        out += u"\n";
        put(m->m_strMessage);
        out += std::u16string(1, char16_t(u'0' + m->m_nLine % 10)) + u":";
        for (uint32_t c = m->m_nColumn; c != 0; c /= 10) {
            out.push_back(char16_t(u'0' + c % 10));
        }
        out.push_back(u'|');
        put(m->m_strLine);
    }
    return out;
}

void ExpectSameReading(const std::string& bytes) {
    Reading direct;
    Reading decoded;
    ReadFromBytes(bytes, direct);
    ReadFromDecodedText(bytes, decoded);
    EXPECT_EQ(Described(direct), Described(decoded)) << bytes;
}

// Values and texts of every length up to 40 bytes, plain and with a
// two-byte sequence at each place: the same units from bytes and from
// decoded text.
TEST(SXMLDocumentIOTest, ValuesOfEveryLengthReadLikeTheDecodedText) {
    for (size_t n = 0; n <= 40; ++n) {
        std::string plain;
        for (size_t k = 0; k < n; ++k) {
            plain.push_back(static_cast<char>('a' + k % 26));
        }
        ExpectSameReading("<a v=\"" + plain + "\"/>");
        SXMLDocument doc;
        const std::string text = "<a v=\"" + plain + "\">" + plain + "</a>";
        ASSERT_EQ(doc.ReadBytes(reinterpret_cast<const uint8_t*>(text.data()),
                                static_cast<uint32_t>(text.size())),
                  0);
        const std::u16string units(plain.begin(), plain.end());
        EXPECT_EQ(U(doc.GetChildAt(0)->FindAttribute(u"v")), n == 0 ? u"" : units);
        if (n != 0) {
            EXPECT_EQ(U(doc.GetChildAt(0)->FindTextContent()), units);
        }
        for (size_t k = 0; k < n; ++k) {
            std::string mixed = plain;
            mixed.replace(k, 1, "\xC3\xA9");
            ExpectSameReading("<a v=\"" + mixed + "\">" + mixed + "</a>");
            mixed.replace(k, 2, "\xC3");  // cut short
            ExpectSameReading("<a v=\"" + mixed + "\">" + mixed + "</a>");
        }
    }
}

// Names of tags and attributes of every form: short ones read where they
// stand, long, joined, non-ASCII and cut ones, the same from bytes and from
// decoded text.
TEST(SXMLDocumentIOTest, NamesOfEveryFormRead) {
    const std::string n64(64, 'n');
    const std::string n65(65, 'n');
    struct Case {
        std::string text;
        std::u16string tag;
        std::u16string name;  // of the element's one attribute
    };
    const Case cases[] = {
        {"<a b=\"1\"/>", u"a", u"b"},
        {"<a\tb\n=\"1\"/>", u"a", u"b"},
        {"<" + n64 + " " + n64 + "='1'/>", std::u16string(64, u'n'), std::u16string(64, u'n')},
        {"<" + n65 + " " + n65 + "='1'/>", std::u16string(65, u'n'), std::u16string(65, u'n')},
        {"<a:b c-d=\"1\"/>", u"a:b", u"c-d"},
        {"<a : b c - d =\"1\"></a : b>", u"a:b", u"c-d"},
        {"<a\n:b c\n-d=\"1\"/>", u"a:b", u"c-d"},
        {"<\xC3\xA9t\xC3\xA9 \xC3\xA9=\"1\"/>", u"\u00e9t\u00e9", u"\u00e9"},
        {"<a \xC3\xA9:b=\"1\"/>", u"a", u"\u00e9:b"},
        {"<a b=\"1\">", u"a", u"b"},
    };
    for (const Case& c : cases) {
        ExpectSameReading(c.text);
        SXMLDocument doc;
        doc.ReadBytes(reinterpret_cast<const uint8_t*>(c.text.data()),
                      static_cast<uint32_t>(c.text.size()));
        ASSERT_EQ(doc.GetChildCount(), 1u) << c.text;
        const SXMLDocument* e = doc.GetChildAt(0);
        EXPECT_EQ(U(e->GetTag()), c.tag) << c.text;
        if (c.name.empty()) {
            EXPECT_EQ(e->GetAttributes().GetLength(), 0u) << c.text;
        } else {
            ASSERT_EQ(e->GetAttributes().GetLength(), 1u) << c.text;
            EXPECT_EQ(U(e->GetAttributes()[0]->m_strName), c.name) << c.text;
        }
    }
    // names cut by the end of the text, and a name with nothing after it
    for (const std::string& s :
         {std::string("<a"), std::string("<a b"), std::string("<a b "), std::string("<a b="),
          std::string("<ab:"), std::string("<a b -"), std::string("<a- b:=\"1\"/>"),
          std::string("<a :"), "<" + n65, "<a " + n65 + " ="}) {
        ExpectSameReading(s);
    }
}

TEST(SXMLDocumentIOTest, BytesReadLikeTheDecodedText) {
    const std::string cases[] = {
        "<a x=\"1\" y='2'>text &amp; more &#10;next<b/><!-- c --><![CDATA[ d ]]></a>",
        "<名前 属性=\"値 &lt;\">日本語のテキスト\r\n  二行目 &#x41;</名前>",
        "<a>\xF0\x9F\x98\x80 four-byte \xF0\x9F\x98\x80</a><b v=\"\xF0\x9F\x98\x80\"/>",
        // ill-formed UTF-8: a lone continuation byte, a lead cut short by
        // markup, an overlong form, a surrogate's form, bytes at the end
        "<a>\x80\xBF x \xE3\x81<b/>\xC0\xAF \xED\xA0\x80</a>\xE3",
        "<a v=\"\xE3\x81\">\xF0\x9F\x98</a>",
        // reports after non-ASCII text: their columns count UTF-16 units
        "<ルート>\n  <要素 x=\"1\" y/>\n</ルート>",
        "<a>\xF0\x9F\x98\x80<b></c></a>",
        "<要素><子></要素>",
        "<要素>text</要素 >",
        "<a:b-c>x</a:b-c><a : b>y</a : b>",
        "<a v=unquoted w=-x z=+5 q=値>t</a>",
        "<!DOCTYPE d [<!ENTITY 名 \"値\"><!ENTITY e 'E&amp;'>]><a v=\"&名;&e;\">&名; &e; &apos; "
        "&unknown; &# 65 ;</a>",
        "<!DOCTYPE d [<!ENTITY >]><a/>",
        "<?pi stuff?><a><?inner?></a><? open",
        "<a>x\0y</a>",
        "\xEF\xBB\xBF<a>after a byte order mark</a>",
        "<a>  \r\n\r\n   </a>   ",
        "<a><b x=\"1\" <c/>",
        "<a b=\"open",
        "<.a/><a></a",
        "",
        "plain text only",
    };
    for (const std::string& c : cases) {
        ExpectSameReading(c);
    }
    // mutated documents: markup, references and broken sequences anywhere
    std::mt19937 rng(20261216);
    const char pieces[] = {'<', '>', '&',  ';',    '"',    '\'',   '=',   '/', '!',
                           '-', '?', '[',  ']',    ' ',    '\n',   '\r',  'a', '#',
                           'x', '1', '\0', '\x80', '\xE3', '\x81', '\xF0'};
    for (int i = 0; i < 400; ++i) {
        std::string s = cases[rng() % std::size(cases)];
        const int nEdits = 1 + static_cast<int>(rng() % 6);
        for (int k = 0; k < nEdits; ++k) {
            const size_t at = s.empty() ? 0 : rng() % (s.size() + 1);
            const char c = pieces[rng() % sizeof(pieces)];
            switch (rng() % 3) {
                case 0:
                    s.insert(s.begin() + static_cast<std::ptrdiff_t>(at), c);
                    break;
                case 1:
                    if (at < s.size()) {
                        s[at] = c;
                    }
                    break;
                default:
                    if (at < s.size()) {
                        s.erase(at, 1);
                    }
                    break;
            }
        }
        ExpectSameReading(s);
    }
}

// Text content with runs longer than the reader's 16-byte steps: blanks kept
// inside a line and dropped at its ends, references and other bytes at and
// across step boundaries, a declared entity longer than the whole text.
TEST(SXMLDocumentIOTest, LongTextRunsReadLikeTheDecodedText) {
    const std::string k16 = "0123456789abcdef";
    const std::string cases[] = {
        "<a>" + k16 + k16 + "x</a>",
        "<a>  " + k16 + " \t " + k16 + "  \r\n\t\t" + k16 + "&#10;\r\n  </a>",
        "<a>" + k16.substr(0, 15) + "&#65;" + k16 + "&amp;&lt;" + k16 + "&#x3042;</a>",
        "<a>" + k16 + "&unknown;" + k16 + "& no semicolon " + k16 + " \r\n" + k16 + "</a>",
        "<a>" + k16.substr(0, 13) + "\xE6\x97\xA5\xE6\x9C\xAC " + k16 + "&#10;\xF0\x9F\x98\x80" +
            k16 + "</a>",
        "<a>" + k16 + "\x80\xBF" + k16 + " \xE3\x81&amp;" + k16 + "\xE3</a>",
        "<a>" + k16 + "\x01\x02" + k16 + "\x1F \r" + k16 + "\t\n\t</a>",
        "<a>" + k16 + "& #  10 ;" + k16 + "&#;&#x;" + k16 + "</a>",
        // decimal references of one to nine digits, past 16 bits, cut short
        "<a>" + k16 + "&#9;&#0000065;&#00000066;&#000000067;&#65601;&#12a;&#12" + k16 +
            "&#4294967361;&#1\r\n2;" + k16 + "&#7</a>",
        "<!DOCTYPE d [<!ENTITY e \"" + k16 + k16 + k16 + k16 + "\">]><a>&e;&e;" + k16 +
            "&e;x&e;</a>",
        "<!DOCTYPE d [<!ENTITY e \"" + k16 + k16 + "\">]><a>" + k16 + "&e;&e;&e;\r\n" + k16 + k16 +
            "&e;</a>",
    };
    for (const std::string& c : cases) {
        ExpectSameReading(c);
    }
    {
        Parsed p("<a>  " + k16 + " \t " + k16 + "  \r\n\t\t" + k16 + "&#10;\r\n  </a>");
        std::u16string expected;
        for (char c : k16 + " \t " + k16 + k16 + "\n") {
            expected.push_back(static_cast<char16_t>(c));
        }
        EXPECT_EQ(U(p.doc.FindPathText(u"a")), expected);
    }
    // Single spaces between words (a list of numbers), at every offset of the
    // 16-byte steps: before a word, before another blank, a reference, a
    // longer sequence, a line break and the end of the text.
    const std::string list = "0.5 1.25 -3 x y  z \ty &amp; \xE6\x97\xA5 w \r\n v &#10; u ";
    for (size_t nPad = 0; nPad <= 17; ++nPad) {
        const std::string pad = k16.substr(0, nPad % 16) + (nPad >= 16 ? "g" : "");
        ExpectSameReading("<a>" + pad + list + list + k16 + " " + k16 + " </a>");
        ExpectSameReading("<a>" + pad + " " + list + k16 + "  " + k16 + " \r\n" + k16 + "</a>");
    }
    {
        Parsed p("<a>" + k16 + " " + k16 + "  x \ty &amp; z \r\n w</a>");
        std::u16string expected;
        for (char c : k16 + " " + k16 + "  x \ty & zw") {
            expected.push_back(static_cast<char16_t>(c));
        }
        EXPECT_EQ(U(p.doc.FindPathText(u"a")), expected);
    }
    std::mt19937 rng(20261217);
    const char pieces[] = {'&',  ';', '#', 'x',    '1',    ' ',    '\t',   '\n',
                           '\r', 'a', '<', '\x80', '\xE3', '\x81', '\xF0', '\x01'};
    for (int i = 0; i < 400; ++i) {
        std::string s = cases[rng() % std::size(cases)];
        const int nEdits = 1 + static_cast<int>(rng() % 8);
        for (int k = 0; k < nEdits; ++k) {
            const size_t at = s.empty() ? 0 : rng() % (s.size() + 1);
            const char c = pieces[rng() % sizeof(pieces)];
            if (rng() % 2 == 0) {
                s.insert(s.begin() + static_cast<std::ptrdiff_t>(at), c);
            } else if (at < s.size()) {
                s[at] = c;
            }
        }
        ExpectSameReading(s);
    }
}

// A large text is read into one string of its size, and a file whose stream
// reports its length is read in one block: both still give every unit.
TEST(SXMLDocumentIOTest, LargeTextsAndFilesReadWhole) {
    std::string list;
    for (int i = 0; i < 40000; ++i) {
        list += "\t\t" + std::to_string(i) + " 1.5 -2.25e-3&#10;\r\n";
    }
    const std::string text = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<m><v>" + list +
                             "</v><w>\xE6\x97\xA5\xE6\x9C\xAC</w></m>";
    Parsed p(text);
    EXPECT_EQ(p.result, 0);
    const SString* v = p.doc.FindPathText(u"m\\v");
    ASSERT_NE(v, nullptr);
    std::u16string expected;
    for (int i = 0; i < 40000; ++i) {
        for (char c : std::to_string(i) + " 1.5 -2.25e-3\n") {
            expected.push_back(static_cast<char16_t>(c));
        }
    }
    EXPECT_EQ(U(*v), expected);
    EXPECT_EQ(U(p.doc.FindPathText(u"m\\w")), u"日本");
    // streams that cannot tell their length, or tell too little
    struct Unsized : MemoryFile {
        using MemoryFile::MemoryFile;
        bool IsSeekable() override { return false; }
    };
    struct Understated : MemoryFile {
        using MemoryFile::MemoryFile;
        uint64_t GetLength() override { return 10; }
    };
    Unsized unsized(text);
    Understated understated(text);
    for (SFileInterface* pFile :
         {static_cast<SFileInterface*>(&unsized), static_cast<SFileInterface*>(&understated)}) {
        SXMLDocument doc;
        EXPECT_EQ(doc.Read(pFile), 0);
        EXPECT_EQ(U(doc.FindPathText(u"m\\v")), expected);
        EXPECT_EQ(U(doc.FindPathText(u"m\\w")), u"日本");
    }
}

// The escaped form, unit by unit: units above U+0020 other than markup as
// they are, a space as it is after a unit written as it is or an escape
// and before a unit above U+0020, every other unit as a
// reference; a line feed that is not last also breaks the line and indents.
std::u16string EscapedUnitByUnit(const std::u16string& text, int nDepth) {
    std::u16string out;
    char16_t wchLast = 0;
    for (size_t k = 0; k < text.size(); ++k) {
        const char16_t c = text[k];
        const bool bNextAbove = k + 1 < text.size() && text[k + 1] > 0x20;
        const bool bMarkup = c == u'<' || c == u'>' || c == u'"' || c == u'&';
        if (c > 0x20 && !bMarkup) {
            out.push_back(c);
            wchLast = c;
            continue;
        }
        if (c == u' ' && wchLast > 0x20 && bNextAbove) {
            out.push_back(c);
            wchLast = c;
            continue;
        }
        switch (c) {
            case u'<':
                out += u"&lt;";
                break;
            case u'>':
                out += u"&gt;";
                break;
            case u'"':
                out += u"&quot;";
                break;
            case u'&':
                out += u"&amp;";
                break;
            default:
                out += u"&#";
                for (char ch : std::to_string(static_cast<unsigned>(c))) {
                    out.push_back(static_cast<char16_t>(ch));
                }
                out.push_back(u';');
                if (c == u'\n' && nDepth >= 0 && k + 1 < text.size()) {
                    out += u"\r\n" + std::u16string(static_cast<size_t>(nDepth), u'\t');
                    wchLast = nDepth > 0 ? u'\t' : u'\n';
                    continue;
                }
                break;
        }
        wchLast = u';';
    }
    return out;
}

// Long texts escape as they do unit by unit, at every offset of the
// writer's eight-unit steps.
TEST(SXMLDocumentIOTest, EscapingLongTextsUnitByUnit) {
    const char16_t alphabet[] = u"ab1.  \t\n<>&\"\u00e9\u3042\x01\x7f";
    std::mt19937 rng(20261218);
    for (int i = 0; i < 3000; ++i) {
        std::u16string text;
        const size_t n = rng() % 48;
        const int nMostlyPlain = static_cast<int>(rng() % 4);
        for (size_t k = 0; k < n; ++k) {
            text.push_back(rng() % 4 < static_cast<unsigned>(nMostlyPlain)
                               ? u'a' + static_cast<char16_t>(rng() % 3)
                               : alphabet[rng() % (std::size(alphabet) - 1)]);
        }
        for (int nDepth : {-1, 0, 2}) {
            SString out;
            SXMLDocument::EscapeText(out, SString(text.c_str(), static_cast<int>(text.size())),
                                     nDepth);
            EXPECT_EQ(U(out), EscapedUnitByUnit(text, nDepth)) << i << " depth " << nDepth;
        }
    }
}

// A text node can take over a string without a copy.
TEST(SXMLDocumentIOTest, AppendTextTakesTheString) {
    SXMLDocument e;
    e.SetNodeType(SXMLDocument::nodeElement);
    e.SetTag(u"e");
    SString str(u"one\ntwo");
    const char16_t* pBuffer = str.GetText();
    SXMLDocument* pText = e.AppendText(static_cast<SString&&>(str));
    ASSERT_NE(pText, nullptr);
    EXPECT_EQ(pText->GetNodeType(), SXMLDocument::nodeText);
    EXPECT_EQ(pText->GetText().GetText(), pBuffer);
    EXPECT_TRUE(str.IsEmpty());
    EXPECT_EQ(Written(e).find("<e>"), 40u);
    SXMLDocument back;
    MemoryFile file(Written(e));
    ASSERT_EQ(back.Read(&file), 0);
    EXPECT_EQ(U(back.FindPathText(u"e")), u"one\ntwo");
}

// The nodes of a read share one arena with their names and values: edits of
// every kind on a read tree must give what the same edits give on a tree
// built node by node.
TEST(SXMLDocumentIOTest, EditsOfAReadTreeMatchEditsOfABuiltTree) {
    const std::string text =
        "<root b=\"two\" a=\"1\"><item id=\"x\" v=\"0.5\">text</item>"
        "<item id=\"y\"/><!--note--></root>";
    auto edit = [](SXMLDocument& doc) {
        SXMLDocument* root = doc.GetChildElement(u"root");
        ASSERT_NE(root, nullptr);
        root->SetAttribute(u"a", u"9");                                // same length, in place
        root->SetAttribute(u"b", u"a much longer value than before");  // longer
        root->SetAttribute(u"b", u"s");                                // shorter again
        root->SetAttributeInteger(u"c", -42);
        root->SetAttributeHex(u"d", 0xBEEF);
        root->SetAttributeReal(u"e", 0.25);
        root->RemoveAttribute(u"a");
        root->SetAttribute(u"a", u"back");
        SXMLDocument* item = root->GetChildElement(u"item");
        item->SetTag(u"thing");
        item->GetChildAt(0)->SetText(u"other text, longer than the first");
        item->RemoveAttribute(u"v");
        // Many replacements of one value: the arena's room is bounded.
        for (int i = 0; i < 3000; ++i) {
            std::u16string v(static_cast<size_t>(i % 97) + 1, static_cast<char16_t>(u'a' + i % 26));
            item->SetAttribute(u"id", v.c_str());
        }
        root->GetOrCreateElement(u"added")->SetAttribute(u"k", u"v");
        EXPECT_EQ(root->GetAttributeInteger(u"c", 0), -42);
        EXPECT_EQ(root->GetAttributeHex(u"d", 0), 0xBEEFu);
        EXPECT_EQ(root->GetAttributeReal(u"e", 0), 0.25);
    };
    Parsed read(text);
    ASSERT_EQ(read.result, 0);
    edit(read.doc);
    // The same tree built by the setters on nodes of their own.
    SXMLDocument built;
    {
        SXMLDocument* root = built.GetOrCreateElement(u"root");
        root->SetAttribute(u"b", u"two");
        root->SetAttribute(u"a", u"1");
        SXMLDocument* item = root->GetOrCreateElement(u"item");
        item->SetAttribute(u"id", u"x");
        item->SetAttribute(u"v", u"0.5");
        item->AppendText(u"text");
        auto* second = new SXMLDocument;
        second->SetNodeType(SXMLDocument::nodeElement);
        second->SetTag(u"item");
        second->SetAttribute(u"id", u"y");
        root->AppendChild(second);
        auto* comment = new SXMLDocument;
        comment->SetNodeType(SXMLDocument::nodeComment);
        comment->SetText(u"note");
        root->AppendChild(comment);
    }
    edit(built);
    EXPECT_EQ(Written(read.doc), Written(built));
    const std::string written = Written(read.doc);
    EXPECT_NE(written.find("<root a=\"back\" b=\"s\" c=\"-42\" d=\"BEEF\" e=\"0.25\">"),
              std::string::npos)
        << written;
    EXPECT_NE(written.find("<thing id=\""), std::string::npos) << written;
    EXPECT_NE(written.find("other text, longer than the first"), std::string::npos) << written;
}

// Elements appended in a document's memory: on a node on the stack, on a
// node of its own (whose memory lies in its own room), on a node of a read;
// written as the same tree of nodes of their own; one taken out of its tree
// outlives the tree.
TEST(SXMLDocumentIOTest, AppendedElementsWriteAsNodesOfTheirOwn) {
    auto build = [](SXMLDocument& root, bool bAppend) {
        auto add = [bAppend](SXMLDocument& parent, const char16_t* pTag) {
            if (bAppend) {
                return parent.AppendElement(pTag);
            }
            auto* p = new SXMLDocument;
            p->SetNodeType(SXMLDocument::nodeElement);
            p->SetTag(pTag);
            return parent.AppendChild(p);
        };
        for (int i = 0; i < 40; ++i) {
            SXMLDocument* e = add(root, i % 3 == 0 ? u"key" : u"value");
            e->SetAttributeInteger(u"frame", i);
            e->SetAttributeReal(u"speed", i * 0.25);
            e->SetAttribute(u"text", std::u16string(static_cast<size_t>(i) * 7, u'x').c_str());
            SXMLDocument* inner = add(*e, u"inner");
            inner->AppendText(u"some text");
            add(*inner, u"deepest")->SetAttribute(u"k", u"v");
        }
    };
    SXMLDocument expected;
    build(*expected.GetOrCreateElement(u"r"), false);
    const std::string want = Written(expected);

    SXMLDocument onStack;
    SXMLDocument* r = onStack.AppendElement(u"r");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->GetNodeType(), SXMLDocument::nodeElement);
    build(*r, true);
    EXPECT_EQ(Written(onStack), want);

    auto own = std::make_unique<SXMLDocument>();
    build(*own->AppendElement(u"r"), true);
    EXPECT_EQ(Written(*own), want);

    Parsed read("<r/>");
    ASSERT_EQ(read.result, 0);
    read.doc.GetChildAt(0)->RemoveAll();
    read.doc.GetChildAt(0)->SetNodeType(SXMLDocument::nodeElement);
    read.doc.GetChildAt(0)->SetTag(u"r");
    build(*read.doc.GetChildAt(0), true);
    EXPECT_EQ(Written(read.doc), want);

    // taken out of the tree on the stack, which then goes
    SXMLDocument* kept = nullptr;
    {
        SXMLDocument doc;
        build(*doc.AppendElement(u"r"), true);
        SObjectArray<SXMLDocument>& children = doc.GetChildAt(0)->GetChildren();
        kept = children[5];
        children[5] = nullptr;
    }
    kept->AppendElement(u"later")->SetAttribute(u"a", u"b");
    SString str;
    kept->ToString(str);
    EXPECT_EQ(U(str),
              u"<value frame=\"5\" speed=\"1.25\" text=\"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\">"
              u"\r\n\t<inner>\r\n\t\tsome text\r\n\t\t<deepest k=\"v\"/>\r\n\t</inner>\r\n"
              u"\t<later a=\"b\"/>\r\n</value>\r\n");
    delete kept;
}

// A node taken out of a read tree (through the child array) stays whole after
// the document is gone, and moves into another document.
TEST(SXMLDocumentIOTest, NodeTakenOutOfAReadTreeOutlivesIt) {
    SXMLDocument* kept = nullptr;
    SXMLDocument other;
    SXMLDocument* moved = nullptr;
    {
        Parsed read("<r><a x=\"1\" y=\"two\"><b>text</b></a><c z=\"3\"/></r>");
        ASSERT_EQ(read.result, 0);
        SObjectArray<SXMLDocument>& children = read.doc.GetChildAt(0)->GetChildren();
        ASSERT_EQ(children.GetLength(), 2u);
        kept = children[0];
        children[0] = nullptr;
        moved = children[1];
        children[1] = nullptr;
        other.AppendChild(moved);
    }
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(U(kept->GetTag()), u"a");
    EXPECT_EQ(U(kept->FindAttribute(u"y")), u"two");
    EXPECT_EQ(U(kept->GetChildText(u"b")), u"text");
    kept->SetAttribute(u"y", u"changed after the document went");
    kept->GetOrCreateElement(u"new")->SetAttribute(u"k", u"v");
    SString str;
    kept->ToString(str);
    EXPECT_EQ(U(str),
              u"<a x=\"1\" y=\"changed after the document went\">\r\n\t<b>text</b>\r\n"
              u"\t<new k=\"v\"/>\r\n</a>\r\n");
    delete kept;
    EXPECT_EQ(Written(other), "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<c z=\"3\"/>\r\n");
    // A copy of a read node is independent of the read.
    std::unique_ptr<SXMLDocument> copy;
    {
        Parsed read("<r q=\"1\"><s t=\"u\">v</s></r>");
        copy.reset(SXMLDocument::SXMLDocumentCopy(*read.doc.GetChildAt(0)));
        SXMLDocument assigned;
        assigned.Assign(*read.doc.GetChildAt(0));
        read.doc.RemoveAll();
        EXPECT_EQ(U(assigned.GetChildText(u"s")), u"v");
    }
    EXPECT_EQ(U(copy->FindAttribute(u"q")), u"1");
    EXPECT_EQ(U(copy->GetChildElement(u"s")->FindAttribute(u"t")), u"u");
}

// Reading again into the same document, and reading a node of a read tree
// again through the parser entry.
TEST(SXMLDocumentIOTest, ReadingAgainReplacesTheTree) {
    SXMLDocument doc;
    for (int i = 0; i < 3; ++i) {
        std::string text = "<r n=\"" + std::to_string(i) + "\"><e a=\"b\"/></r>";
        MemoryFile file(text);
        ASSERT_EQ(doc.Read(&file), 0);
        ASSERT_EQ(doc.GetChildCount(), 1u);
        EXPECT_EQ(doc.GetChildAt(0)->GetAttributeInteger(u"n", -1), i);
    }
    SXMLDocument* e = doc.GetChildAt(0)->GetChildElement(u"e");
    SString strText(u"<f g=\"h\"><i>j</i></f>");
    SStringParser parser;
    parser.AttachBuffer(strText.GetText(), static_cast<int>(strText.GetLength()));
    SXMLDocument::EntityMap entities;
    EXPECT_EQ(e->ReadNode(parser, entities, nullptr), 0u);
    EXPECT_EQ(U(e->GetTag()), u"f");
    EXPECT_EQ(U(e->FindAttribute(u"a")), u"<null>");
    EXPECT_EQ(U(e->FindAttribute(u"g")), u"h");
    EXPECT_EQ(U(e->GetChildText(u"i")), u"j");
    SString str;
    doc.ToString(str);
    EXPECT_EQ(U(str),
              u"<r n=\"2\">\r\n"
              u"\t<f g=\"h\">\r\n\t\t<i>j</i>\r\n\t</f>\r\n</r>\r\n");
}

// Counts the blocks live through the allocator hooks while an instance
// lives (one thread).
class LiveBlockCount {
public:
    LiveBlockCount() {
        s_nLive = 0;
        m_pfnMalloc = s_pfnMalloc = vsl_stub_malloc;
        m_pfnRealloc = s_pfnRealloc = vsl_stub_relloc;
        m_pfnFree = s_pfnFree = vsl_stub_free;
        vsl_stub_malloc = [](size_t n) -> void* {
            void* p = s_pfnMalloc(n);
            s_nLive += p != nullptr ? 1 : 0;
            return p;
        };
        vsl_stub_relloc = [](void* p, size_t n) -> void* {
            void* q = s_pfnRealloc(p, n);
            s_nLive += p == nullptr && q != nullptr ? 1 : 0;
            return q;
        };
        vsl_stub_free = [](void* p) {
            s_nLive -= p != nullptr ? 1 : 0;
            s_pfnFree(p);
        };
    }
    ~LiveBlockCount() {
        vsl_stub_malloc = m_pfnMalloc;
        vsl_stub_relloc = m_pfnRealloc;
        vsl_stub_free = m_pfnFree;
    }
    LiveBlockCount(const LiveBlockCount&) = delete;
    LiveBlockCount& operator=(const LiveBlockCount&) = delete;
    int64_t Live() const { return s_nLive; }

private:
    static inline int64_t s_nLive = 0;
    static inline void* (*s_pfnMalloc)(size_t) = nullptr;
    static inline void* (*s_pfnRealloc)(void*, size_t) = nullptr;
    static inline void (*s_pfnFree)(void*) = nullptr;
    void* (*m_pfnMalloc)(size_t);
    void* (*m_pfnRealloc)(void*, size_t);
    void (*m_pfnFree)(void*);
};

// A tree gives back every block it took when it goes: texts, values, comments
// and sections too long for the arena in buffers of their own, read from
// bytes and from decoded text, replaced, copied, taken out of the tree, and
// built in code.
TEST(SXMLDocumentIOTest, TreesGiveBackEveryBlock) {
    const std::string kLong(40000, 'x');
    const std::string text = "<r a=\"" + kLong + "\"><t>" + kLong + " " + kLong + "</t><!--" +
                             kLong + "--><![CDATA[" + kLong + "]]><s v=\"1\">short</s></r>";
    const std::string shiftJis =
        "<?xml version=\"1.0\" encoding=\"Shift_JIS\"?>\n<r a=\"" + kLong + "\">" + kLong + "</r>";
    const std::u16string longUnits(40000, u'y');
    auto cycle = [&]() {
        for (const std::string& document : {text, shiftJis}) {
            SXMLDocument doc;
            MemoryFile file(document);
            EXPECT_EQ(doc.Read(&file), 0);
            SXMLDocument* r = doc.GetChildAt(0);
            ASSERT_NE(r, nullptr);
            EXPECT_EQ(r->FindAttribute(u"a")->GetLength(), 40000u);
            // a long text replaced, an attribute replaced by a long one
            r->SetText(longUnits.c_str());
            r->SetAttribute(u"b", longUnits.c_str());
            std::unique_ptr<SXMLDocument> copy(SXMLDocument::SXMLDocumentCopy(*r));
            SXMLDocument* taken = r->GetChildren()[0];
            r->GetChildren()[0] = nullptr;
            delete taken;
            // read again into the same document
            MemoryFile again(document);
            EXPECT_EQ(doc.Read(&again), 0);
        }
        SXMLDocument built;
        SXMLDocument* e = built.GetOrCreateElement(u"e");
        e->SetAttribute(u"a", longUnits.c_str());
        e->AppendText(longUnits.c_str());
        e->AppendText(SString(longUnits.c_str()));
    };
    cycle();  // whatever is made once and kept
    LiveBlockCount count;
    cycle();
    EXPECT_EQ(count.Live(), 0);
}

// The block a large file is read into waits, after its tree is gone, for
// the next read of a file of about its size (at most twice as large); a
// read while it is taken gets a block of its own; the bytes read are always
// those of the file read, never what the block held before.
TEST(SXMLDocumentIOTest, LargeReadBlocksWaitForTheNextRead) {
    auto document = [](size_t nBytes, char c) {
        const std::string head = "<r><t>";
        const std::string tail = "</t><u a=\"1\"/></r>";
        return head + std::string(nBytes - head.size() - tail.size(), c) + tail;
    };
    auto textOf = [](const SXMLDocument& doc, std::string& out) {
        const SXMLDocument* t = doc.GetChildAt(0)->GetChildElement(u"t")->GetChildAt(0);
        const uint8_t* p;
        uint32_t n;
        if (!t->GetTextBytes(p, n)) {
            return false;
        }
        out.assign(reinterpret_cast<const char*>(p), n);
        return true;
    };
    const std::string large = document(size_t(6) << 20, 'a');
    const std::string sameSize = document(size_t(6) << 20, 'b');
    const std::string smaller = document(size_t(5) << 20, 'c');
    const std::string small = document(100000, 'd');
    SXMLArena::ReleaseReadBlocks();
    EXPECT_EQ(SXMLArena::WaitingReadBlockBytes(), 0u);
    std::string text;
    {
        SXMLDocument first;
        MemoryFile file(large);
        ASSERT_EQ(first.Read(&file), 0);
        ASSERT_TRUE(textOf(first, text));
        EXPECT_EQ(text, std::string(text.size(), 'a'));
        {
            // taken by the first tree: the second read has a block of its own
            SXMLDocument second;
            MemoryFile again(sameSize);
            ASSERT_EQ(second.Read(&again), 0);
            ASSERT_TRUE(textOf(second, text));
            EXPECT_EQ(text, std::string(text.size(), 'b'));
            EXPECT_EQ(SXMLArena::WaitingReadBlockBytes(), 0u);
        }
        EXPECT_GE(SXMLArena::WaitingReadBlockBytes(), sameSize.size());
        ASSERT_TRUE(textOf(first, text));
        EXPECT_EQ(text, std::string(text.size(), 'a'));
    }
    // one block waits, not two
    const size_t nWaiting = SXMLArena::WaitingReadBlockBytes();
    EXPECT_GE(nWaiting, large.size());
    EXPECT_LT(nWaiting, 2 * large.size());
    {
        // taken again: the bytes are those of this file
        SXMLDocument doc;
        MemoryFile file(sameSize);
        ASSERT_EQ(doc.Read(&file), 0);
        EXPECT_EQ(SXMLArena::WaitingReadBlockBytes(), 0u);
        ASSERT_TRUE(textOf(doc, text));
        EXPECT_EQ(text, std::string(text.size(), 'b'));
        // a small file does not take it, nor give anything back
        SXMLDocument other;
        MemoryFile smallFile(small);
        ASSERT_EQ(other.Read(&smallFile), 0);
        EXPECT_EQ(SXMLArena::WaitingReadBlockBytes(), 0u);
    }
    EXPECT_EQ(SXMLArena::WaitingReadBlockBytes(), nWaiting);
    {
        // a block not too large for a smaller file is taken by it
        SXMLDocument doc;
        MemoryFile file(smaller);
        ASSERT_EQ(doc.Read(&file), 0);
        EXPECT_EQ(SXMLArena::WaitingReadBlockBytes(), 0u);
        ASSERT_TRUE(textOf(doc, text));
        EXPECT_EQ(text, std::string(text.size(), 'c'));
        EXPECT_EQ(U(doc.GetChildAt(0)->GetChildElement(u"u")->GetAttribute(u"a", u"")), u"1");
    }
    EXPECT_EQ(SXMLArena::WaitingReadBlockBytes(), nWaiting);
    {
        // a tree that keeps no bytes gives the block back at once
        const std::string words = "<r><t>" + std::string(size_t(6) << 20, 'e') + "&amp;</t></r>";
        SXMLDocument doc;
        MemoryFile file(words);
        ASSERT_EQ(doc.Read(&file), 0);
        EXPECT_FALSE(textOf(doc, text));
        EXPECT_EQ(SXMLArena::WaitingReadBlockBytes(), nWaiting);
        const SString* pText = doc.GetChildAt(0)->GetChildText(u"t");
        ASSERT_NE(pText, nullptr);
        EXPECT_EQ(pText->GetLength(), (size_t(6) << 20) + 1);
    }
    SXMLArena::ReleaseReadBlocks();
    EXPECT_EQ(SXMLArena::WaitingReadBlockBytes(), 0u);
}

// A large file read after a larger one takes its waiting block, whose
// earlier bytes lie past the new end: a document cut anywhere reads and
// fails exactly as the same bytes read from memory, never reaching them.
TEST(SXMLDocumentIOTest, CutDocumentsInAWaitingBlockReadLikeTheirBytes) {
    std::string whole = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<r><t>";
    for (int i = 0; whole.size() < (size_t(6) << 20); ++i) {
        whole += std::to_string(i % 1000) + (i % 7 == 0 ? "&#10;" : " ");
    }
    whole += "</t><u a=\"1\">x</u></r>\n";
    SXMLArena::ReleaseReadBlocks();
    const size_t cuts[] = {whole.size() - 1, whole.size() - 9, whole.size() - 20,
                           whole.size() * 3 / 4, whole.size() * 3 / 5};
    for (const size_t nCut : cuts) {
        SCOPED_TRACE(nCut);
        {
            // the whole document first: its block waits after it
            SXMLDocument doc;
            MemoryFile file(whole);
            ASSERT_EQ(doc.Read(&file), 0);
        }
        ASSERT_GE(SXMLArena::WaitingReadBlockBytes(), whole.size());
        const std::string cut = whole.substr(0, nCut);
        SXMLDocument fromFile;
        MemoryFile file(cut);
        const int nFile = fromFile.Read(&file);
        SXMLDocument fromMemory;
        const int nMemory = fromMemory.ReadBytes(reinterpret_cast<const uint8_t*>(cut.data()),
                                                 static_cast<uint32_t>(cut.size()));
        EXPECT_EQ(nFile, nMemory);
        EXPECT_EQ(Written(fromFile), Written(fromMemory));
    }
    SXMLArena::ReleaseReadBlocks();
}

// A long plain text read from a file's UTF-8 bytes is kept as those bytes
// until its units are asked for; its units, its writing, copies, edits and a
// node taken out of the tree are what reading the same bytes from memory (the
// units made at once) gives. References other than "&#", and other than
// ASCII, keep the units made at once.
TEST(SXMLDocumentIOTest, LongTextsKeptAsTheirBytes) {
    auto repeat = [](const std::string& chunk) {
        std::string out;
        while (out.size() <= 20000) {
            out += chunk;
        }
        return out;
    };
    struct Case {
        std::string text;
        bool bKept;
    };
    std::vector<Case> cases = {
        {repeat("1.00000000 -2.5e-3 3&#10;\r\n\t\t"), true},
        {repeat("plain words  with\tblanks \r\n  lines "), true},
        {repeat("a&#x41;b&#65c;&#65 d "), true},
        {repeat("a & d ;"), false},
        {repeat("x&amp;y "), false},
        {repeat("caf\xC3\xA9 "), false},
        {repeat("1 2") + "&#10;", true},
        {std::string(16384, 'z'), false},  // short: made at once
        {std::string(16385, 'z'), true},
    };
    // what makes a text plain or not at every place among the 16-byte steps
    // of the search for its end, and right before the end
    for (size_t nPad = 0; nPad < 18; ++nPad) {
        const std::string pad = std::string(16385 + nPad, 'z');
        cases.push_back({pad + "&#10;", true});
        cases.push_back({pad + "&#", true});
        cases.push_back({pad + "&", false});
        cases.push_back({pad + "& ", false});
        cases.push_back({pad + "\xC3\xA9", false});
        cases.push_back({pad + "&#10;" + pad.substr(0, nPad) + "\x7F", true});
    }
    for (const Case& c : cases) {
        const std::string document = "<r><t k=\"v\">" + c.text + "</t><u/></r>";
        SXMLDocument units;
        ASSERT_EQ(units.ReadBytes(reinterpret_cast<const uint8_t*>(document.data()),
                                  static_cast<uint32_t>(document.size())),
                  0);
        const SXMLDocument* pUnits = units.GetChildAt(0)->GetChildElement(u"t")->GetChildAt(0);
        const uint8_t* p;
        uint32_t n;
        EXPECT_FALSE(pUnits->GetTextBytes(p, n));
        const std::u16string expected = U(pUnits->GetText());
        SString strExpected;
        units.ToString(strExpected);

        auto read = [&](SXMLDocument& doc) -> SXMLDocument* {
            MemoryFile file(document);
            EXPECT_EQ(doc.Read(&file), 0);
            return doc.GetChildAt(0)->GetChildElement(u"t")->GetChildAt(0);
        };
        {
            // written without asking for the units first
            SXMLDocument doc;
            SXMLDocument* t = read(doc);
            EXPECT_EQ(t->GetTextBytes(p, n), c.bKept) << c.text.substr(0, 40);
            if (c.bKept) {
                EXPECT_EQ(std::string(reinterpret_cast<const char*>(p), n), c.text);
            }
            EXPECT_EQ(t->GetNodeType(), SXMLDocument::nodeText);
            SString str;
            doc.ToString(str);
            EXPECT_EQ(U(str), U(strExpected));
            EXPECT_EQ(U(t->GetText()), expected);
            EXPECT_FALSE(t->GetTextBytes(p, n));
            EXPECT_EQ(U(doc.GetChildAt(0)->GetChildText(u"t")), expected);
        }
        {
            // a copy, an assignment and a path read of a kept text
            SXMLDocument doc;
            read(doc);
            std::unique_ptr<SXMLDocument> copy(SXMLDocument::SXMLDocumentCopy(doc));
            SXMLDocument assigned;
            assigned.Assign(*doc.GetChildAt(0));
            EXPECT_EQ(U(copy->GetChildAt(0)->GetChildText(u"t")), expected);
            EXPECT_EQ(U(assigned.GetChildText(u"t")), expected);
            EXPECT_EQ(U(doc.FindPathText(u"r\\t")), expected);
        }
        {
            // edits over a kept text
            SXMLDocument doc;
            SXMLDocument* t = read(doc);
            t->SetText(u"replaced");
            EXPECT_FALSE(t->GetTextBytes(p, n));
            EXPECT_EQ(U(t->GetText()), u"replaced");
            SXMLDocument* t2 = read(doc);
            SXMLDocument other;
            other.SetText(u"other");
            t2->Assign(other);
            EXPECT_FALSE(t2->GetTextBytes(p, n));
            EXPECT_EQ(U(t2->GetText()), u"other");
            SXMLDocument* t3 = read(doc);
            t3->RemoveAll();
            EXPECT_FALSE(t3->GetTextBytes(p, n));
            EXPECT_EQ(U(t3->GetText()), u"");
            // read onto itself: the text taken before the units go
            SXMLDocument* t4 = read(doc);
            t4->Assign(*t4);
            EXPECT_EQ(U(t4->GetText()), expected);
        }
        {
            // a node taken out of the tree outlives the document
            SXMLDocument* kept = nullptr;
            {
                SXMLDocument doc;
                read(doc);
                SObjectArray<SXMLDocument>& children = doc.GetChildAt(0)->GetChildren();
                kept = children[0];
                children[0] = nullptr;
            }
            EXPECT_EQ(U(kept->FindTextContent()), expected);
            delete kept;
        }
        {
            // two readers ask for the units at once: made once, the same
            SXMLDocument doc;
            SXMLDocument* t = read(doc);
            const SString* pSeen[2] = {};
            std::thread other([&] { pSeen[0] = &t->GetText(); });
            pSeen[1] = &t->GetText();
            other.join();
            EXPECT_EQ(pSeen[0], pSeen[1]);
            EXPECT_EQ(U(*pSeen[0]), expected);
        }
    }
}

}  // namespace s_xml_document_io_test
