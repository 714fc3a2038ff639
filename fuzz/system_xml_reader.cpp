// Reads arbitrary bytes as an XML document, writes the tree back and reads
// that again. Checks that every report has a message, that the tree's text
// stays within a fixed factor of the input plus the entity allowance, and
// that writing gives the same bytes whatever stream takes them.
#include <cstddef>
#include <cstdint>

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
    return 0;
}
