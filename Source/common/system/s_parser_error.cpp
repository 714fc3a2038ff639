/*
 * Collects and prints what a parser reports, at three levels that override one another. The
 * interface ignores every report, the tracer prints errors at once, and the logger turns each
 * report into a heap record before deciding whether to print. Records are built in one place for
 * errors and warnings alike, then handed to the matching list, which owns them. All printed text
 * passes through one helper that narrows UTF-16 for the printf-style debug output.
 */
#include "common/system/s_parser_error.h"

#include "common/system/s_string_parser.h"
#include "platform/core/debug_output.h"

namespace SSystem {

VSL_IMPLEMENT_DYNAMIC(SParserErrorInterface, "SSystem::SParserErrorInterface", VSLObject)
VSL_IMPLEMENT_DYNAMIC(SParserErrorTracer, "SSystem::SParserErrorTracer", SParserErrorInterface)
VSL_IMPLEMENT_DYNAMIC(SParserErrorLogger, "SSystem::SParserErrorLogger", SParserErrorTracer)

void vslDebugPrintTexts(const char* pszFormat, const char16_t* pwszFirst,
                        const char16_t* pwszSecond) {
    // These arrays hold the narrow bytes that the "%s" arguments point into, so they must live
    // until the output call returns.
    SArray<uint8_t> first;
    SArray<uint8_t> second;
    SString(pwszFirst != nullptr ? pwszFirst : u"").ToAnsi(first);
    SString(pwszSecond != nullptr ? pwszSecond : u"").ToAnsi(second);
    // An array without storage gives a null pointer, which "%s" must not receive; the empty
    // literal takes its place.
    const char* pFirst =
        first.GetData() != nullptr ? reinterpret_cast<const char*>(first.GetData()) : "";
    const char* pSecond =
        second.GetData() != nullptr ? reinterpret_cast<const char*>(second.GetData()) : "";
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    Platform::DebugOutputFormat(pszFormat, pFirst, pSecond);
#pragma GCC diagnostic pop
}

void SParserErrorInterface::ReportError(SStringParser*, const char16_t*) {}
void SParserErrorInterface::ReportWarning(SStringParser*, const char16_t*) {}

void SParserErrorTracer::ReportError(SStringParser*, const char16_t* pwszMessage) {
    // GetName is virtual, so a derived sink changes the printed prefix by overriding it alone.
    vslDebugPrintTexts("%s error: %s\n", GetName(), pwszMessage);
}

void SParserErrorTracer::ReportWarning(SStringParser*, const char16_t*) {}

const char16_t* SParserErrorTracer::GetName() const {
    return u"parser";
}

SParserErrorLogger::~SParserErrorLogger() = default;

SParserErrorLogger::Message* SParserErrorLogger::NewMessage(SStringParser* pParser,
                                                            const char16_t* pwszMessage) const {
    auto* p = new Message;
    if (pParser != nullptr) {
        if (pParser->GetFileName() != nullptr) {
            p->m_strFileName.AssignText(pParser->GetFileName());
        }
        // nColumn goes in as the parser's index and comes back as the column within the line, so
        // it is stored only after GetLineOf has run.
        uint32_t nColumn = pParser->GetIndex();
        p->m_nLine = pParser->GetLineOf(p->m_strLine, nColumn);
        p->m_nColumn = nColumn;
    }
    p->m_strMessage.AssignText(pwszMessage != nullptr ? pwszMessage : u"");
    p->m_nUserValue = m_nUserValue;
    return p;
}

void SParserErrorLogger::ReportError(SStringParser* pParser, const char16_t* pwszMessage) {
    Message* p = NewMessage(pParser, pwszMessage);
    // From here the list owns the record; p is only borrowed for the printing below.
    m_errors.Add(p);
    if (m_bPrintErrors != 0) {
        vslDebugPrintTexts("%s error: %s\n", GetName(), p->m_strMessage.GetText());
        SString strLine(u"(");
        strLine.Append(SString::FromInteger(p->m_nLine));
        strLine.AppendText(u"行 ");
        strLine.Append(SString::FromInteger(p->m_nColumn));
        strLine.AppendText(u"桁):");
        strLine.Append(p->m_strLine);
        vslDebugPrintTexts("%s\n", strLine.GetText());
    }
}

void SParserErrorLogger::ReportWarning(SStringParser* pParser, const char16_t* pwszMessage) {
    Message* p = NewMessage(pParser, pwszMessage);
    m_warnings.Add(p);
    // A warning prints its message only; its position stays available in the stored record.
    if (m_bPrintWarnings != 0) {
        vslDebugPrintTexts("%s warning: %s\n", GetName(), p->m_strMessage.GetText());
    }
}

}  // namespace SSystem
