// The description reader and writer checked against public tools: expat reads
// a table of documents (within the subset the reader accepts) into the same
// trees, and xmllint finds what the writer produces well-formed.
#include <expat.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "common/base/text/vsl_description.h"
#include "common/base/text/vsl_stream_buffer.h"
#include "common/base/vsl_file.h"
#include "common/base/vsl_string.h"
#include "support/temp_directory.h"

namespace {

// The result is compared with names and text from expat, which hands them out in UTF-8, so the
// conversion has to give UTF-8 as well.
std::string Utf8(const EWideString& w) {
    EString bytes(w.GetText(), static_cast<int>(w.GetLength()));
    return std::string(bytes.GetText(), bytes.GetLength());
}

// Elements as tag{name=value,...}(children), text in quotes, comments as
// <!--data-->; attributes in name order.
std::string DumpExpat(const EDescription& node) {
    if (node.IsComment()) {
        // The node's text has to hold everything after the opening bracket, from "!--" to "-->",
        // for this to match what OnComment builds.
        return "<" + Utf8(node.GetContentText());
    }
    if (node.IsText()) {
        return "\"" + Utf8(node.GetContentText()) + "\"";
    }
    // The node that stands for the document has no tag, so its picture begins with the bracket of
    // its children: <a x="1">hi</a> gives (a{x=1}("hi")).
    std::string out = Utf8(node.GetTag());
    const EWStrTagArray<EWideString>& attributes = node.GetAttributes();
    if (attributes.GetCount() != 0) {
        out += "{";
        // The attributes are printed in the order the array holds them, so that order has to equal
        // the sorted one in OnStart.
        for (uint32_t i = 0; i < attributes.GetCount(); ++i) {
            const auto* p = attributes.GetElement(i);
            out += (i != 0 ? "," : "") + Utf8(*p) + "=" + Utf8(*p->GetValue());
        }
        out += "}";
    }
    if (node.GetContentCount() != 0) {
        out += "(";
        for (uint32_t i = 0; i < node.GetContentCount(); ++i) {
            out += (i != 0 ? " " : "") + DumpExpat(*node.GetContentAt(i));
        }
        out += ")";
    }
    return out;
}

// Builds the same picture from expat's events. Character data goes through
// the reader's rule for text: line breaks and other controls are dropped,
// spaces and tabs are kept only after a text character since the last line
// break, counted per element.
class ExpatTree {
public:
    // False when expat finds the document malformed.
    bool Parse(const std::string& text) {
        // An encoding named here takes precedence over the one in the document's declaration.
        XML_Parser parser = XML_ParserCreate("UTF-8");
        XML_SetUserData(parser, this);
        XML_SetElementHandler(parser, &ExpatTree::OnStart, &ExpatTree::OnEnd);
        XML_SetCharacterDataHandler(parser, &ExpatTree::OnText);
        XML_SetCommentHandler(parser, &ExpatTree::OnComment);
        XML_SetProcessingInstructionHandler(parser, &ExpatTree::OnInstruction);
        // The bottom level stands for the document and has no head. It must exist before parsing
        // starts, because the handlers use m_stack.back() without a check. Assigning it also
        // clears the result of an earlier call.
        m_stack.assign(1, Level());
        // The final 1 marks the text as complete, so expat reports an element left open as an
        // error.
        const bool bOk =
            XML_Parse(parser, text.data(), static_cast<int>(text.size()), 1) == XML_STATUS_OK;
        XML_ParserFree(parser);
        Flush();
        return bOk;
    }
    // Only the bottom level is read, so after a failed parse nodes still inside an open element
    // are missing. A document without nodes gives an empty string, as DumpExpat does for an empty
    // tree.
    std::string Picture() const {
        return m_stack.empty() || m_stack[0].children.empty()
                   ? std::string()
                   : "(" + Join(m_stack[0].children) + ")";
    }

private:
    // One open element. Its head is finished when the element starts, and its children are added
    // as they close, until OnEnd joins both into one string for the parent.
    struct Level {
        std::string head;
        std::vector<std::string> children;
        std::string text;
        // Flush leaves this set, so a child element does not restart the rule: in <a>x <b/> y</a>
        // the space before y is kept, and the picture is (a("x " b " y")).
        bool bTextSeen = false;
    };

    static std::string Join(const std::vector<std::string>& parts) {
        std::string out;
        for (size_t i = 0; i < parts.size(); ++i) {
            out += (i != 0 ? " " : "") + parts[i];
        }
        return out;
    }
    // Expat may deliver one stretch of text in several calls, so text is gathered and becomes a
    // node only when an element or comment interrupts it. Text that was dropped entirely makes no
    // node.
    void Flush() {
        Level& level = m_stack.back();
        if (!level.text.empty()) {
            level.children.push_back("\"" + level.text + "\"");
            level.text.clear();
        }
    }
    static void OnStart(void* pData, const XML_Char* pszName, const XML_Char** ppAttributes) {
        auto* self = static_cast<ExpatTree*>(pData);
        // The parent's pending text has to be stored before the new level goes on top, or it would
        // end up after the child.
        self->Flush();
        std::vector<std::pair<std::string, std::string>> attributes;
        // Expat passes names and values in turn and ends the list with a null.
        for (int i = 0; ppAttributes[i] != nullptr; i += 2) {
            attributes.emplace_back(ppAttributes[i], ppAttributes[i + 1]);
        }
        // Expat keeps document order. Sorting brings the list into name order, so crc comes before
        // path and size in the install log.
        std::sort(attributes.begin(), attributes.end());
        Level level;
        level.head = pszName;
        if (!attributes.empty()) {
            level.head += "{";
            for (size_t i = 0; i < attributes.size(); ++i) {
                level.head +=
                    (i != 0 ? "," : "") + attributes[i].first + "=" + attributes[i].second;
            }
            level.head += "}";
        }
        self->m_stack.push_back(level);
    }
    static void OnEnd(void* pData, const XML_Char* /*pszName*/) {
        auto* self = static_cast<ExpatTree*>(pData);
        self->Flush();
        // Copied because pop_back destroys the element that a reference would point to.
        Level level = self->m_stack.back();
        self->m_stack.pop_back();
        std::string node = level.head;
        if (!level.children.empty()) {
            node += "(" + Join(level.children) + ")";
        }
        self->m_stack.back().children.push_back(node);
    }
    static void OnText(void* pData, const XML_Char* p, int n) {
        auto* self = static_cast<ExpatTree*>(pData);
        Level& level = self->m_stack.back();
        for (int i = 0; i < n; ++i) {
            // Bytes of multi-byte UTF-8 characters are 0x80 and above. In a signed char they would
            // be negative and be dropped as controls.
            const auto ch = static_cast<unsigned char>(p[i]);
            if (ch > 0x20) {
                level.text += static_cast<char>(ch);
                level.bTextSeen = true;
            } else if (ch == ' ' || ch == '\t') {
                if (level.bTextSeen) {
                    level.text += static_cast<char>(ch);
                }
            } else {
                // "line one", a line break and "line two" therefore become "line oneline two", and
                // the indentation after a break disappears until the next text character.
                level.bTextSeen = false;
            }
        }
    }
    static void OnComment(void* pData, const XML_Char* pszData) {
        auto* self = static_cast<ExpatTree*>(pData);
        self->Flush();
        self->m_stack.back().children.push_back(std::string("<!--") + pszData + "-->");
    }
    // An instruction makes no node: the text on both sides of it is one, as
    // it is once the tree is written and read again.
    static void OnInstruction(void*, const XML_Char*, const XML_Char*) {}

    std::vector<Level> m_stack;
};

std::string ReadWithLibrary(const std::string& text, intptr_t* pnResult) {
    EStreamBuffer buffer;
    if (!text.empty()) {
        std::memcpy(buffer.GetWriteBuffer(static_cast<uint32_t>(text.size())), text.data(),
                    text.size());
        // The bytes are first copied into the space obtained above and then committed; the reader
        // gets the buffer only after both steps.
        buffer.Commit(static_cast<uint32_t>(text.size()));
    }
    EDescription tree;
    *pnResult = tree.ReadDescription(buffer, 0, 1);
    // The picture is returned even when reading failed, so callers have to check *pnResult as
    // well.
    return DumpExpat(tree);
}

std::string WriteWithLibrary(EDescription& tree, int nFormat, int nEncoding) {
    EMemoryFile file;
    file.Create(256);
    tree.WriteDescription(&file, 0, nFormat, nEncoding);
    // The bytes belong to the file object, which ends with this function, so they are copied into
    // the returned string.
    return std::string(reinterpret_cast<const char*>(file.GetBuffer()), file.GetLength());
}

// Both the comparison with expat and the xmllint test run through this table, so an entry must be
// well-formed and within what the reader accepts. &#128512; is U+1F600 and needs two units in a
// wide string, and &#38;amp; must end as the text &amp; without being resolved a second time.
const char* const kDocuments[] = {
    "<a/>",
    "<a x=\"1\">hi</a>",
    ("<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<setup>\r\n\t<directory path=\"C:\\Games\">\r\n"
     "\t\t<file path=\"data\\a.dat\"/>\r\n\t</directory>\r\n</setup>\r\n"),
    "<a>x<b/>y</a>",
    "<a>x <b/> y</a>",
    "<root><item id=\"1\" name=\"first\"/><item id=\"2\" name=\"second\">two</item></root>",
    "<a href=\"a&amp;b&lt;c&gt;d&quot;e\">1 &lt; 2 &amp;&amp; 3 &gt; 2</a>",
    "<a q=\"it's\">&#65;&#12354;&#128512;</a>",
    "<a><!-- a comment --><b/><!----></a>",
    "<?xml version=\"1.0\"?><?pi data?><a>x<?pi?>y</a>",
    "<ns:a xmlns:ns=\"urn:x\"><ns:b-c.d e_f=\"1\"/></ns:a>",
    "<a>\n  <b>one</b>\n  <c>two words</c>\n</a>\n",
    "<a>line one\nline two</a>",
    "<a k = \"v\"   m=\"w\" ><b\n/></a>",
    "<日本語 属性=\"値\">テキスト</日本語>",
    "<a x=\"&#60;tag&#62;\">&#38;amp;</a>",
    "<a>\t leading and trailing \t</a>",
    "<a><b><c><d><e>deep</e></d></c></b></a>",
    "<a>mixed <b>bold</b> and <i>italic</i> text.</a>",
};

TEST(DescriptionExpat, SameTreesAsExpat) {
    for (const char* pszDocument : kDocuments) {
        ExpatTree expat;
        // Stops here because the picture of a malformed document would be incomplete and the
        // comparison below would say nothing.
        ASSERT_TRUE(expat.Parse(pszDocument)) << pszDocument;
        intptr_t nResult = -1;
        EXPECT_EQ(ReadWithLibrary(pszDocument, &nResult), expat.Picture()) << pszDocument;
        EXPECT_EQ(nResult, 0) << pszDocument;
    }
}

// A generated install log: the writer's output is read by expat into the
// same tree, and by this reader back into the tree it came from.
TEST(DescriptionExpat, WrittenInstallLogReadsTheSameInExpat) {
    EDescription log;
    auto* pSetup = new EDescription();
    pSetup->SetTag(u"setup");
    log.AddContent(pSetup);
    for (int d = 0; d < 20; ++d) {
        auto* pDirectory = new EDescription();
        pDirectory->SetTag(u"directory");
        // Backslash, ampersand, angle brackets and quotes all sit in an attribute value, where the
        // writer has to escape those that would break the markup.
        const std::string path = "C:\\Program Files\\Game & <Co> \"" + std::to_string(d) + "\"";
        pDirectory->SetAttribute(u"path", EWideString(path.c_str()).GetText());
        pSetup->AddContent(pDirectory);
        for (int f = 0; f < 30; ++f) {
            auto* pFile = new EDescription();
            pFile->SetTag(u"file");
            const std::string name = "data\\ファイル " + std::to_string(f) + ".dat";
            pFile->SetAttribute(u"path", EWideString(name.c_str()).GetText());
            pFile->SetAttrInteger(u"size", f * 4099);
            pFile->SetAttrHex(u"crc", 0x1234567u * static_cast<uint32_t>(f));
            // Files 0, 7, 14, 21 and 28 of each directory get a text child, so elements with and
            // without content stand side by side.
            if (f % 7 == 0) {
                auto* pNote = new EDescription();
                pNote->SetContentText(u"a note & more");
                pFile->AddContent(pNote);
            }
            pDirectory->AddContent(pFile);
        }
    }
    // Taken from the tree in memory before anything is written, so both readers are measured
    // against the source and not against each other.
    const std::string picture = DumpExpat(log);
    const std::string written = WriteWithLibrary(log, 2, 1);
    ExpatTree expat;
    ASSERT_TRUE(expat.Parse(written));
    EXPECT_EQ(expat.Picture(), picture);
    intptr_t nResult = -1;
    EXPECT_EQ(ReadWithLibrary(written, &nResult), picture);
    EXPECT_EQ(nResult, 0);
}

// xmllint (libxml2) on what the writer makes of trees read from the table,
// and of awkward values: controls, quotes, long lines, nested texts.
TEST(DescriptionExpat, WriterOutputIsWellFormedForXmllint) {
    qgx_test::TempDirectory dir;
    std::vector<std::string> outputs;
    for (const char* pszDocument : kDocuments) {
        EStreamBuffer buffer;
        const size_t n = std::strlen(pszDocument);
        std::memcpy(buffer.GetWriteBuffer(static_cast<uint32_t>(n)), pszDocument, n);
        buffer.Commit(static_cast<uint32_t>(n));
        EDescription tree;
        ASSERT_EQ(tree.ReadDescription(buffer, 0, 1), 0);
        outputs.push_back(WriteWithLibrary(tree, 2, 1));
    }
    {
        EDescription root;
        auto* pA = new EDescription();
        pA->SetTag(u"a");
        // Unlike the table's documents, this tree is checked only for being well-formed. What the
        // line breaks and tabs become when read again is not compared.
        pA->SetAttribute(u"tabs", u"\t\r\n x \"'<>&");
        pA->SetAttribute(u"long", std::u16string(200, u'z').c_str());
        pA->SetAttrReal(u"real", -2.25);
        root.AddContent(pA);
        auto* pText = new EDescription();
        pText->SetContentText(u"first line\n  second & third\n");
        pA->AddContent(pText);
        auto* pB = new EDescription();
        pB->SetTag(u"b");
        pA->AddContent(pB);
        // The values in this tree are all ASCII, so the loop tests the form of the document under
        // each encoding number, not the conversion of characters.
        for (int nEncoding : {0, 1, 2, 3}) {
            outputs.push_back(WriteWithLibrary(root, 2, nEncoding));
        }
    }
    int nFile = 0;
    for (const std::string& output : outputs) {
        const std::string path = dir / ("out" + std::to_string(nFile++) + ".xml");
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before xmllint opens it. Binary mode keeps the line breaks as the writer made
        // them.
        std::ofstream(path, std::ios::binary) << output;
        const std::string command = "xmllint --noout '" + path + "' 2>'" + path + ".err'";
        // The shell returns a nonzero status when xmllint is not installed too, so the test needs
        // the program on the search path.
        EXPECT_EQ(std::system(command.c_str()), 0) << output;
    }
}

}  // namespace
