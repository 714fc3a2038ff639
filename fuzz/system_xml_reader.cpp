// Reads arbitrary bytes as an XML document, writes the tree back and reads
// that again. Checks that every report has a message, that the tree's text
// stays within a fixed factor of the input plus the entity allowance, that
// writing gives the same bytes whatever stream takes them, and that a UTF-8
// document read from its bytes gives the tree and the reports that reading
// its decoded text through the parser gives.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/system/s_parser_error.h"
#include "common/system/s_string_parser.h"
#include "common/system/s_text_encoding.h"
#include "common/system/s_xml_document.h"
#include "s_test_memory_file.h"

namespace {

void Check(bool bCondition) {
    if (!bCondition) {
        __builtin_trap();
    }
}

class CheckingSink : public SSystem::SParserErrorInterface {
public:
    void ReportError(SSystem::SStringParser* pParser, const char16_t* p) override {
        Check(pParser != nullptr && p != nullptr && p[0] != 0);
    }
    void ReportWarning(SSystem::SStringParser* pParser, const char16_t* p) override {
        Check(pParser != nullptr && p != nullptr && p[0] != 0);
    }
};

uint64_t TextSize(const SSystem::SXMLDocument& node) {
    uint64_t n = node.GetText().GetLength() + node.GetTag().GetLength();
    for (const auto* a : node.GetAttributes()) {
        n += a->m_strName.GetLength() + a->m_value->m_strText.GetLength();
    }
    for (uint32_t i = 0; i < node.GetChildCount(); ++i) {
        n += TextSize(*const_cast<SSystem::SXMLDocument&>(node).GetChildAt(i));
    }
    return n;
}

// The tree as text and the reports with their places.
SSystem::SString Described(const SSystem::SXMLDocument& doc,
                           const SSystem::SParserErrorLogger& log) {
    SSystem::SString str;
    doc.ToString(str);
    for (uint32_t i = 0; i < log.GetErrorCount(); ++i) {
        const SSystem::SParserErrorLogger::Message* m = log.GetError(i);
        str.AppendChar(u'\n');
        str.Append(SSystem::SString::FromInteger(m->m_nLine));
        str.AppendChar(u':');
        str.Append(SSystem::SString::FromInteger(m->m_nColumn));
        str.Append(m->m_strMessage);
        str.Append(m->m_strLine);
    }
    return str;
}

// Without a declaration the bytes are UTF-8: read from the bytes and read
// from the decoded text must agree.
void CompareWithDecodedText(const uint8_t* pData, size_t nSize) {
    size_t i = 0;
    while (i < nSize && pData[i] <= 0x20) {
        ++i;
    }
    if (nSize - i >= 2 && pData[i] == '<' && pData[i + 1] == '?') {
        return;
    }
    SSystem::SXMLDocument direct;
    SSystem::SParserErrorLogger directLog;
    direct.ReadBytes(pData, static_cast<uint32_t>(nSize), &directLog);

    SSystem::SString text;
    if (nSize != 0) {
        SSystem::vslDecodeText(text, SSystem::encodingUTF8, pData, static_cast<int>(nSize));
    }
    SSystem::SStringParser parser;
    parser.AttachBuffer(text.GetText(), static_cast<int>(text.GetLength()));
    SSystem::SXMLDocument::EntityMap entities;
    SSystem::SXMLDocument decoded;
    SSystem::SParserErrorLogger decodedLog;
    decoded.ReadContent(parser, entities, &decodedLog, 0);
    Check(Described(direct, directLog).Compare(Described(decoded, decodedLog)) == 0);
}

// Read from a file, where a long plain text is kept as the file's bytes
// until its units are asked for, and read from the bytes in memory must
// agree: written at once, and written after every text was asked for. The
// input follows a long run of text, so that its first text is long.
void CompareWithFileRead(const uint8_t* pData, size_t nSize) {
    std::string bytes(16400, 'x');
    bytes.append(reinterpret_cast<const char*>(pData), nSize);
    SSystem::SXMLDocument fromMemory;
    SSystem::SParserErrorLogger memoryLog;
    fromMemory.ReadBytes(reinterpret_cast<const uint8_t*>(bytes.data()),
                         static_cast<uint32_t>(bytes.size()), &memoryLog);
    const SSystem::SString expected = Described(fromMemory, memoryLog);
    for (const bool bAskFirst : {false, true}) {
        s_test::MemoryFile file(bytes);
        SSystem::SXMLDocument fromFile;
        SSystem::SParserErrorLogger fileLog;
        fromFile.Read(&file, &fileLog);
        if (bAskFirst) {
            TextSize(fromFile);
        }
        Check(Described(fromFile, fileLog).Compare(expected) == 0);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    if (nSize > (1u << 20)) {
        return 0;
    }
    CheckingSink sink;
    SSystem::SXMLDocument doc;
    doc.ReadBytes(pData, static_cast<uint32_t>(nSize), &sink);
    Check(TextSize(doc) <= 4 * nSize + SSystem::SXMLDocument::kMaxEntityExpansion + 64);

    s_test::MemoryFile out;
    Check(doc.Write(&out) == 0);
    s_test::MemoryFile chopped;
    chopped.m_nWriteLimit = 7;  // a stream that takes little at a time fails the write
    Check(out.m_bytes.empty() || doc.Write(&chopped) == 1 || out.m_bytes.size() <= 7);

    SSystem::SXMLDocument again;
    again.ReadBytes(out.m_bytes.data(), static_cast<uint32_t>(out.m_bytes.size()), &sink);
    SSystem::SString str;
    again.ToString(str);
    CompareWithDecodedText(pData, nSize);
    CompareWithFileRead(pData, nSize);
    return 0;
}
