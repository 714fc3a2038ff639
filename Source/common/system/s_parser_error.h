// Error sinks of the engine's parsers. A parser reports each syntax error or
// warning, positioned at the fault, to the sink its caller supplied: the
// tracer prints errors to the debug output, the logger keeps every report
// with its file, line and column and prints only when asked.
#pragma once

#include <cstdint>

#include "common/base/vsl_object.h"
#include "common/system/s_array.h"
#include "common/system/s_string.h"
#include "platform/core/qgx_export.h"

namespace SSystem {

class SStringParser;

// The sink interface. The base operations do nothing.
class QGX_EXPORT SParserErrorInterface : public VSLObject {
    VSL_DECLARE_DYNAMIC(SParserErrorInterface)
public:
    SParserErrorInterface() = default;
    SParserErrorInterface(const SParserErrorInterface&) = default;
    SParserErrorInterface& operator=(const SParserErrorInterface&) = default;
    ~SParserErrorInterface() override = default;

    // pParser stands at the fault; pwszMessage is zero-terminated UTF-16.
    virtual void ReportError(SStringParser* pParser, const char16_t* pwszMessage);
    virtual void ReportWarning(SStringParser* pParser, const char16_t* pwszMessage);
};

// Writes "<name> error: <message>" to the debug output; ignores warnings.
class QGX_EXPORT SParserErrorTracer : public SParserErrorInterface {
    VSL_DECLARE_DYNAMIC(SParserErrorTracer)
public:
    SParserErrorTracer() = default;
    SParserErrorTracer(const SParserErrorTracer&) = default;
    SParserErrorTracer& operator=(const SParserErrorTracer&) = default;
    ~SParserErrorTracer() override = default;

    void ReportError(SStringParser* pParser, const char16_t* pwszMessage) override;
    void ReportWarning(SStringParser* pParser, const char16_t* pwszMessage) override;
    // The parser's name in the printed lines: "parser" here.
    virtual const char16_t* GetName() const;
};

// Keeps every error and warning; prints them as they come when asked to.
class QGX_EXPORT SParserErrorLogger : public SParserErrorTracer {
    VSL_DECLARE_DYNAMIC(SParserErrorLogger)
public:
    // One report, owned by its list.
    struct Message {
        SString m_strFileName;   // the parser's file, or empty
        uint32_t m_nLine = 0;    // 1-based
        uint32_t m_nColumn = 0;  // 1-based
        SString m_strLine;       // the whole line, line break included
        SString m_strMessage;
        uint32_t m_nUserValue = 0;
    };

    SParserErrorLogger() = default;
    SParserErrorLogger(const SParserErrorLogger&) = delete;
    SParserErrorLogger& operator=(const SParserErrorLogger&) = delete;
    ~SParserErrorLogger() override;

    void ReportError(SStringParser* pParser, const char16_t* pwszMessage) override;
    void ReportWarning(SStringParser* pParser, const char16_t* pwszMessage) override;

    // The error record at the index, or null.
    const Message* GetError(uint32_t nIndex) const { return m_errors.GetAt(nIndex); }
    const Message* GetWarning(uint32_t nIndex) const { return m_warnings.GetAt(nIndex); }
    uint32_t GetErrorCount() const { return m_errors.GetLength(); }
    uint32_t GetWarningCount() const { return m_warnings.GetLength(); }

    SObjectArray<Message> m_errors;
    SObjectArray<Message> m_warnings;
    uint32_t m_nUserValue = 0;     // copied into every record
    uint8_t m_bPrintErrors = 0;    // print errors as they are reported
    uint8_t m_bPrintWarnings = 0;  // print warnings as they are reported

private:
    Message* NewMessage(SStringParser* pParser, const char16_t* pwszMessage) const;
};

// Writes UTF-16 text through the debug output in a printf format that has
// one "%s" per text (converted to narrow text first).
QGX_EXPORT void vslDebugPrintTexts(const char* pszFormat, const char16_t* pwszFirst,
                                   const char16_t* pwszSecond = nullptr);

}  // namespace SSystem
