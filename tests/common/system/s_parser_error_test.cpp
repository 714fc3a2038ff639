// The parser error sinks: the tracer's line, the logger's records and its
// printed lines.
#include "common/system/s_parser_error.h"

#include <gtest/gtest.h>

#include <string>

#include "common/system/s_string_parser.h"
#include "platform/core/debug_output.h"

namespace s_parser_error_test {

using namespace SSystem;

// Takes the length from the string, so the copy does not depend on a terminator.
std::u16string U(const SString& s) {
    return std::u16string(s.GetText(), s.GetLength());
}

// Captures the debug output while it lives.
class Capture {
public:
    // Installing the sink returns the previous one and stores its context in m_pOldContext. The
    // destructor puts both back, so captures must end in the reverse order of their making.
    Capture() { m_pOld = Platform::SetDebugOutputSink(&Capture::Sink, this, &m_pOldContext); }
    ~Capture() { Platform::SetDebugOutputSink(m_pOld, m_pOldContext); }
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;
    std::string m_text;

private:
    // Static, as the sink is called with a context pointer, which is the this given at
    // installation.
    static void Sink(void* p, const char* text) { static_cast<Capture*>(p)->m_text += text; }
    Platform::DebugOutputSink m_pOld;
    void* m_pOldContext = nullptr;
};

TEST(SParserErrorTest, TracerPrintsErrorsOnly) {
    SParserErrorTracer tracer;
    SStringParser parser(u"text");
    Capture capture;
    tracer.ReportWarning(&parser, u"ignored");
    tracer.ReportError(&parser, u"記号がありません");
    EXPECT_EQ(capture.m_text, "parser error: 記号がありません\n");
    EXPECT_EQ(std::u16string(tracer.GetName()), u"parser");
}

TEST(SParserErrorTest, LoggerKeepsPositionsAndPrintsWhenAsked) {
    SStringParser parser(u"first line\r\nab cdef\nlast");
    SParserErrorLogger logger;
    logger.m_nUserValue = 7;
    {
        Capture capture;
        // The first line takes 12 characters with its CR and LF, so index 14 is offset 2 in the
        // second line. Lines and columns count from 1.
        parser.SeekIndex(14);  // line 2, column 3
        logger.ReportError(&parser, u"quiet");
        logger.ReportWarning(&parser, u"quiet warning");
        EXPECT_EQ(capture.m_text, "");
    }
    ASSERT_EQ(logger.GetErrorCount(), 1u);
    ASSERT_EQ(logger.GetWarningCount(), 1u);
    const SParserErrorLogger::Message* m = logger.GetError(0);
    EXPECT_EQ(m->m_nLine, 2u);
    EXPECT_EQ(m->m_nColumn, 3u);
    EXPECT_EQ(U(m->m_strLine), u"ab cdef\n");
    EXPECT_EQ(U(m->m_strMessage), u"quiet");
    EXPECT_EQ(U(m->m_strFileName), u"");
    EXPECT_EQ(m->m_nUserValue, 7u);
    EXPECT_EQ(logger.GetError(1), nullptr);

    // The flags affect printing from now on; the two reports above were recorded without output.
    logger.m_bPrintErrors = 1;
    logger.m_bPrintWarnings = 1;
    Capture capture;
    logger.ReportError(&parser, u"bad");
    logger.ReportWarning(&parser, u"odd");
    // The error's source line keeps its own line break and another follows, hence the two at the
    // end. A warning prints neither position nor source line.
    EXPECT_EQ(capture.m_text, "parser error: bad\n(2行 3桁):ab cdef\n\nparser warning: odd\n");
}

TEST(SParserErrorTest, EndOfTextWithoutLineBreak) {
    SStringParser parser(u"one\ntwo");
    // Index 7 is the end of the text. The second line starts at 4, so the column is 7 - 4 + 1 = 4.
    parser.SeekIndex(7);
    SParserErrorLogger logger;
    logger.ReportError(&parser, u"end");
    EXPECT_EQ(logger.GetError(0)->m_nLine, 2u);
    EXPECT_EQ(logger.GetError(0)->m_nColumn, 4u);
    EXPECT_EQ(U(logger.GetError(0)->m_strLine), u"two");
}

TEST(SParserErrorTest, BaseInterfaceDoesNothing) {
    SParserErrorInterface sink;
    Capture capture;
    // The base sink accepts a null parser because it does nothing with its arguments.
    sink.ReportError(nullptr, u"x");
    sink.ReportWarning(nullptr, u"y");
    EXPECT_EQ(capture.m_text, "");
}

}  // namespace s_parser_error_test
