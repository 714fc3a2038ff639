/*
 * Reads text unit by unit through a cursor and splits it into lines, words, tokens, quoted
 * strings, bracketed expressions, numbers and CSV records. The text is a view (m_pText,
 * m_nTextLength) that points either at the parser's own string buffer or at units borrowed from
 * elsewhere; loading from a file runs from LoadFile through LoadStream to LoadBytes, which decodes
 * into the own buffer. The Pass methods just move the cursor, the Read methods note the start,
 * pass and then copy the range with CopyRange, and the Get methods wrap a Read and return the
 * string. For numbers, CheckNumber looks ahead and yields a code that ReadInteger or ReadReal
 * needs to choose the radix. After a change to the own buffer, UseOwnedText has to run before
 * reading goes on.
 */
#include "common/system/s_string_parser.h"

#include <cstring>

#include "common/system/s_allocator_hooks.h"
#include "common/system/s_decimal_real.h"
#include "common/system/s_file_interface.h"
#include "common/system/s_file_opener.h"
#include "common/system/s_text_encoding.h"

VSL_IMPLEMENT_DYNAMIC(SSystem::SStringParser, "SSystem::SStringParser", VSLObject)

namespace SSystem {

namespace {

// Bit per ASCII unit: punctuation and special marks.
constexpr bool IsPunctuationAscii(char16_t wch) {
    // Control units, the space and DEL count as punctuation here, which is what makes a blank end
    // a run of ordinary units in PassToken.
    if (wch < 0x21 || wch == 0x7F) {
        return true;
    }
    // The marks '?', '@' and '_' are not in the list, so they belong to ordinary tokens: "a_b" is
    // one token, while "a-b" is three.
    switch (wch) {
        case u'!':
        case u'"':
        case u'#':
        case u'$':
        case u'%':
        case u'&':
        case u'\'':
        case u'(':
        case u')':
        case u'*':
        case u'+':
        case u',':
        case u'-':
        case u'.':
        case u'/':
        case u':':
        case u';':
        case u'<':
        case u'=':
        case u'>':
        case u'[':
        case u'\\':
        case u']':
        case u'^':
        case u'`':
        case u'{':
        case u'|':
        case u'}':
        case u'~':
            return true;
        default:
            return false;
    }
}

// Takes in tab, CR, LF and the zero unit as well as the space. Wider Unicode spaces such as U+00A0
// are not blanks for the parser.
bool IsParserBlank(char16_t wch) {
    return wch <= 0x20;
}

bool IsDecimalDigit(char16_t wch) {
    return wch >= u'0' && wch <= u'9';
}

// Value of a hexadecimal digit, or -1.
int HexDigitValue(char16_t wch) {
    if (wch >= u'0' && wch <= u'9') {
        return wch - u'0';
    }
    if (wch >= u'A' && wch <= u'F') {
        return wch - u'A' + 10;
    }
    if (wch >= u'a' && wch <= u'f') {
        return wch - u'a' + 10;
    }
    return -1;
}

// Value of a digit in the radix (letters only for radix 16), or -1.
int DigitInRadix(char16_t wch, int nRadix) {
    int d = -1;
    if (IsDecimalDigit(wch)) {
        d = wch - u'0';
    } else if (nRadix == 16) {
        d = HexDigitValue(wch);
    }
    // The range test rejects decimal digits too large for the radix: '9' in radix 8 gives d = 9
    // and so -1, which ends the literal.
    return d >= 0 && d < nRadix ? d : -1;
}

// A null set matches nothing, and since the set ends at its terminator, a zero unit in the text
// can't match either.
bool IsOneOf(char16_t wch, const char16_t* pSet) {
    if (pSet == nullptr) {
        return false;
    }
    for (; *pSet != 0; ++pSet) {
        if (*pSet == wch) {
            return true;
        }
    }
    return false;
}

// The result 0 doubles as the answer "not an opening bracket", which PassExpressionTerm relies on.
// '<' is a special mark but does not nest.
char16_t ClosingBracket(char16_t wch) {
    switch (wch) {
        case u'(':
            return u')';
        case u'[':
            return u']';
        case u'{':
            return u'}';
        default:
            return 0;
    }
}

// The suffix letter that a number code accepts, lower case, or 0.
char16_t RadixSuffix(int nCode) {
    // The code is compared whole, so a caller has to take off a real flag first, as ReadReal does.
    // Code 0, plain decimal, accepts no suffix.
    switch (nCode) {
        case 2:
            return u'b';
        case 8:
            return u'o';
        case 10:
            return u't';
        case 16:
            return u'h';
        default:
            return 0;
    }
}

}  // namespace

// Units from 0x80 up are not punctuation, so accented letters and ideographs join ordinary tokens.
bool vslIsPunctuation(char16_t wch) {
    return wch < 0x80 && IsPunctuationAscii(wch);
}

// These marks are tokens of one unit even when they touch other punctuation: "<=" is read as "<"
// and then "=". All of them are punctuation too, so PassToken has to test for them first.
bool vslIsSpecialMark(char16_t wch) {
    switch (wch) {
        case u'"':
        case u'\'':
        case u'(':
        case u')':
        case u',':
        case u';':
        case u'<':
        case u'>':
        case u'[':
        case u']':
        case u'{':
        case u'}':
            return true;
        default:
            return false;
    }
}

// ---------------------------------------------------------------------------
// construction and text

SStringParser::SStringParser() = default;

// Assigning fills just the string base; without the UseOwnedText call the reading view would not
// point at the new text.
SStringParser::SStringParser(const char16_t* pText) {
    AssignText(pText);
    UseOwnedText();
}

SStringParser::SStringParser(const SString& str) {
    Assign(str);
    UseOwnedText();
}

// The file name is a raw allocation held by pointer, so it has to be released explicitly; passing
// null to SetFileName does that.
SStringParser::~SStringParser() {
    SetFileName(nullptr);
}

// Points the view at the string's own buffer and rewinds. A step that may reallocate m_pData has
// to be followed by this call, or m_pText keeps the address of the former buffer.
void SStringParser::UseOwnedText() {
    m_pText = m_pData;
    m_nTextLength = m_nLength;
    m_nCursor = 0;
    m_nMark = 0;
}

// The old name is freed before pPath is read, so pPath must not point into the name held now. Null
// just clears it.
void SStringParser::SetFileName(const char16_t* pPath) {
    if (m_pszFileName != nullptr) {
        vsl_stub_free(m_pszFileName);
        m_pszFileName = nullptr;
    }
    if (pPath != nullptr) {
        uint32_t n = vslTextLength(pPath);
        // One unit more than the length makes room for the terminator, which the copy below brings
        // along: a name of 2 units takes 3 units, or 6 bytes.
        m_pszFileName = static_cast<char16_t*>(vsl_stub_malloc((n + 1) * sizeof(char16_t)));
        std::memcpy(m_pszFileName, pPath, (n + 1) * sizeof(char16_t));
    }
}

// Borrows the units of str without copying them, so str has to stay alive and unchanged while the
// parser reads.
void SStringParser::AttachText(const SString& str) {
    // Attaching the parser to its own string must not reach FreeBuffer, which would release the
    // very text to be read; a rewind is enough.
    if (&str == static_cast<const SString*>(this)) {
        UseOwnedText();
        return;
    }
    FreeBuffer();
    m_pText = str.GetBuffer();
    m_nTextLength = str.GetLength();
    m_nCursor = 0;
    m_nMark = 0;
}

// Views a part of another parser's text without copying, so the units have to outlive this view. A
// negative or too large nEnd means the end of the text, and a reversed range becomes empty: with
// length 10, start 12 and end 4, the start is cut to 10 and the stop raised to 10.
void SStringParser::AttachRange(const SStringParser& parser, uint32_t nStart, int nEnd) {
    const char16_t* pText = parser.m_pText;
    uint32_t nLength = parser.m_nTextLength;
    uint32_t nStop =
        (nEnd < 0 || static_cast<uint32_t>(nEnd) > nLength) ? nLength : static_cast<uint32_t>(nEnd);
    if (nStart > nLength) {
        nStart = nLength;
    }
    if (nStop < nStart) {
        nStop = nStart;
    }
    // When a parser narrows its own view, the buffer has to stay, because the new view may point
    // into it.
    if (&parser != this) {
        FreeBuffer();
    }
    m_pText = pText != nullptr ? pText + nStart : nullptr;
    m_nTextLength = nStop - nStart;
    m_nCursor = 0;
    m_nMark = 0;
    SetFileName(nullptr);
}

// Borrows the caller's units. A negative length means zero-terminated text to be measured here; a
// null pointer gives length 0 whatever nLength says.
void SStringParser::AttachBuffer(const char16_t* pUnits, int nLength) {
    FreeBuffer();
    m_pText = pUnits;
    m_nTextLength = pUnits == nullptr ? 0
                    : nLength < 0     ? vslTextLength(pUnits)
                                      : static_cast<uint32_t>(nLength);
    m_nCursor = 0;
    m_nMark = 0;
}

// Drops the view and the own buffer but keeps the file name, which has its own life through
// SetFileName.
void SStringParser::Release() {
    FreeBuffer();
    m_pText = nullptr;
    m_nTextLength = 0;
    m_nCursor = 0;
    m_nMark = 0;
}

// Takes over the text that the other parser views, into the own buffer, so this parser no longer
// depends on where the other one borrowed it. The cursor stays valid because the copy begins at
// the same unit as the view.
void SStringParser::CopyState(const SStringParser& other) {
    if (&other == this) {
        return;
    }
    if (other.m_pText != nullptr) {
        uint32_t nCursor = other.m_nCursor;
        AssignText(other.m_pText, static_cast<int>(other.m_nTextLength));
        UseOwnedText();
        // UseOwnedText has just set the cursor to 0, so the copied position can be restored only
        // after it.
        m_nCursor = nCursor;
        m_nMark = 0;
    } else {
        Release();
        m_nCursor = other.m_nCursor;
        m_nMark = other.m_nMark;
    }
}

// Passing the parser's own string skips the assignment and simply starts reading from the
// beginning again.
void SStringParser::SetText(const SString& str) {
    if (&str != static_cast<const SString*>(this)) {
        Assign(str);
    }
    UseOwnedText();
}

// An encoding of -1 asks for detection from the bytes; if that gives no answer either, the bytes
// are taken as UTF-8. The decoded text goes into the parser's own string.
void SStringParser::LoadBytes(const uint8_t* pBytes, uint32_t nBytes, int nEncoding) {
    if (nEncoding == -1) {
        nEncoding = vslDetectEncoding(pBytes, static_cast<int>(nBytes));
        if (nEncoding == -1) {
            nEncoding = encodingUTF8;
        }
    }
    vslDecodeText(*this, nEncoding, pBytes, static_cast<int>(nBytes));
    if (m_pData == nullptr) {
        Resize(0);
    }
    UseOwnedText();
}

// Returns 1 when the path is null or the file can't be opened, leaving the present text and file
// name as they were; otherwise 0. An opener set as the default goes before vslOpenFile.
int SStringParser::LoadFile(const char16_t* pPath, int nEncoding) {
    PFN_SFILE_DEFAULT_OPEN pfnOpen = GetDefaultFileOpen();
    if (pfnOpen == nullptr) {
        pfnOpen = &vslOpenFile;
    }
    SFileInterface* pFile =
        pPath != nullptr ? pfnOpen(pPath, SFILE_OPEN_READ | SFILE_OPEN_SHARE_READ) : nullptr;
    if (pFile == nullptr) {
        return 1;
    }
    LoadStream(pFile, nEncoding);
    // LoadStream doesn't take ownership of the file, so it is deleted here once its bytes have
    // been read.
    delete pFile;
    SetFileName(pPath);
    return 0;
}

int SStringParser::LoadStream(SFileInterface* pFile, int nEncoding) {
    // Read in steps until the file gives nothing more.
    constexpr uint32_t kStep = 8192;
    SArray<uint8_t> bytes;
    if (pFile != nullptr) {
        for (;;) {
            uint32_t nOld = bytes.GetLength();
            if (bytes.GetCapacity() - nOld < kStep) {
                // Grows by half, but by no less than one step. If Reserve gives exactly what is
                // asked, the capacities run 8192, 16384, 24576, 36864: from the last one on the
                // factor exceeds the step. The 64-bit product keeps a large capacity from wrapping
                // before the limit test.
                uint64_t nWant = static_cast<uint64_t>(bytes.GetCapacity()) * 3 / 2;
                if (nWant < nOld + kStep) {
                    nWant = nOld + kStep;
                }
                if (nWant > 0xFFFFFFFFu) {
                    break;
                }
                bytes.Reserve(static_cast<uint32_t>(nWant));
                // If the room was not obtained, reading ends here and the bytes gathered so far
                // are decoded.
                if (bytes.GetCapacity() - nOld < kStep) {
                    break;
                }
            }
            // The count is raised first so that the read lands inside the array's elements, then
            // cut back to what really came.
            bytes.SetCount(nOld + kStep);
            uint32_t nRead = pFile->Read(bytes.GetData() + nOld, kStep);
            // More bytes than were asked for can't be a real count; an error value of -1, for
            // instance, would appear as 0xFFFFFFFF. It is treated as the end of the file.
            if (nRead > kStep) {
                nRead = 0;
            }
            bytes.SetCount(nOld + nRead);
            if (nRead == 0) {
                break;
            }
        }
    }
    // An array that got no bytes may have no buffer, so a non-null pointer goes along with the
    // length 0. A null pFile takes this path too and yields an empty text.
    LoadBytes(bytes.GetData() != nullptr ? bytes.GetData() : reinterpret_cast<const uint8_t*>(""),
              bytes.GetLength(), nEncoding);
    return 0;
}

// An index past the end is cut to the text length, which is a valid cursor position meaning "at
// the end". The result is the position really reached.
uint32_t SStringParser::SeekIndex(uint32_t nIndex) {
    m_nCursor = nIndex > m_nTextLength ? m_nTextLength : nIndex;
    return m_nCursor;
}

// Searches forward from the cursor, case-sensitively, and stops on the first unit of the match,
// not behind it. Calling again without moving on finds the same place. On failure the cursor stays
// put.
bool SStringParser::SeekText(const char16_t* pText) {
    if (pText == nullptr || pText[0] == 0 || m_pText == nullptr) {
        return false;
    }
    uint32_t n = vslTextLength(pText);
    // The first condition keeps the subtraction from wrapping, and the second keeps memcmp inside
    // the text.
    for (uint32_t i = m_nCursor; i < m_nTextLength && n <= m_nTextLength - i; ++i) {
        if (m_pText[i] == pText[0] && std::memcmp(m_pText + i, pText, n * sizeof(char16_t)) == 0) {
            m_nCursor = i;
            return true;
        }
    }
    return false;
}

// Copies from nStart up to the cursor, so a Read method calls it right after passing and before it
// accepts a closing unit. An empty or reversed range empties str, so no old content is left in it.
void SStringParser::CopyRange(SString& str, uint32_t nStart) const {
    uint32_t nEnd = m_nCursor < m_nTextLength ? m_nCursor : m_nTextLength;
    if (nStart >= nEnd || m_pText == nullptr) {
        str.Resize(0);
        return;
    }
    str.AssignText(m_pText + nStart, static_cast<int>(nEnd - nStart));
}

// ---------------------------------------------------------------------------
// marks and parts

void SStringParser::MarkIndex() {
    m_nMark = m_nCursor;
}

// The mark stays where it is, so the same place can be returned to repeatedly.
void SStringParser::SeekToMark() {
    m_nCursor = m_nMark;
}

void SStringParser::SaveIndex() {
    m_nMark = m_nCursor;
}

// Works by index and ignores the cursor. A negative or too large count means the rest: with 10
// units, start 7 and count 5 give 3 units. A start at or past the end gives an empty string.
SString SStringParser::GetTextPart(uint32_t nStart, int nCount) const {
    SString str;
    if (nStart >= m_nTextLength) {
        return str;
    }
    uint32_t nRest = m_nTextLength - nStart;
    uint32_t n = (nCount < 0 || static_cast<uint32_t>(nCount) > nRest)
                     ? nRest
                     : static_cast<uint32_t>(nCount);
    str.AssignText(m_pText + nStart, static_cast<int>(n));
    return str;
}

// The mark moves up to the cursor afterwards, so successive calls return adjoining pieces without
// gap or overlap. If the cursor has gone back behind the mark, the result is empty and the mark
// follows it back.
SString SStringParser::SubStringFromMark() {
    SString str;
    if (m_nMark < m_nCursor) {
        CopyRange(str, m_nMark);
    }
    m_nMark = m_nCursor;
    return str;
}

SString SStringParser::SubStringFrom(uint32_t nStart) const {
    SString str;
    if (nStart < m_nTextLength && nStart < m_nCursor) {
        CopyRange(str, nStart);
    }
    return str;
}

uint32_t SStringParser::GetLineNumberOf(uint32_t nIndex, uint32_t* pLineStart) const {
    uint32_t nBound = nIndex < m_nTextLength ? nIndex : m_nTextLength;
    uint32_t nLine = 1;
    uint32_t nStart = 0;
    for (uint32_t i = 0; i < nBound; ++i) {
        char16_t wch = m_pText[i];
        if (wch == u'\r') {
            if (i + 1 < nBound && m_pText[i + 1] == u'\n') {
                ++i;
            }
            ++nLine;
            nStart = i + 1;
        } else if (wch == u'\n') {
            ++nLine;
            nStart = i + 1;
        }
    }
    if (pLineStart != nullptr) {
        *pLineStart = nStart;
    }
    return nLine;
}

// nPosition goes in as an index into the text and comes back as a column counted from 1. For
// "ab\ncd" and index 4 the line starts at 3, so the column is 4 - 3 + 1 = 2, strLine is "cd" and
// the result is 2.
uint32_t SStringParser::GetLineOf(SString& strLine, uint32_t& nPosition) const {
    uint32_t nStart = 0;
    uint32_t nLine = GetLineNumberOf(nPosition, &nStart);
    uint32_t nEnd = nStart;
    while (nEnd < m_nTextLength && m_pText[nEnd] != u'\r' && m_pText[nEnd] != u'\n') {
        ++nEnd;
    }
    // The line break belongs to the returned line, with both units of a CRLF.
    if (nEnd < m_nTextLength) {
        if (m_pText[nEnd] == u'\r' && nEnd + 1 < m_nTextLength && m_pText[nEnd + 1] == u'\n') {
            ++nEnd;
        }
        ++nEnd;
    }
    if (nEnd > nStart) {
        strLine.AssignText(m_pText + nStart, static_cast<int>(nEnd - nStart));
    } else {
        strLine.Resize(0);
    }
    nPosition = nPosition - nStart + 1;
    return nLine;
}

// ---------------------------------------------------------------------------
// blanks, lines, words

bool SStringParser::PassSpace() {
    SkipBlanks();
    return m_nCursor < m_nTextLength;
}

// Leaves the cursor behind the break and tells which kind it was; 0 means that the text ended
// without one.
uint32_t SStringParser::SeekToNextLine() {
    while (m_nCursor < m_nTextLength) {
        char16_t wch = m_pText[m_nCursor++];
        if (wch == u'\r') {
            if (m_nCursor < m_nTextLength && m_pText[m_nCursor] == u'\n') {
                ++m_nCursor;
                return lineBreakCRLF;
            }
            return lineBreakCR;
        }
        if (wch == u'\n') {
            return lineBreakLF;
        }
    }
    return 0;
}

// Does not skip leading blanks, so on a blank it passes nothing; ReadWord skips them first. Quotes
// have no meaning here.
void SStringParser::PassString() {
    while (m_nCursor < m_nTextLength && !IsParserBlank(m_pText[m_nCursor])) {
        ++m_nCursor;
    }
}

// Expects the cursor behind the opening quote and stops on the closing one without passing it, or
// at the end of the text if none comes.
void SStringParser::PassEnclosedString(char16_t wchCloser, uint32_t nFlags) {
    bool bCSV = wchCloser == u'"' && (nFlags & ctrlEscCSVInDQuote) != 0;
    bool bEscapes = (wchCloser == u'"' && (nFlags & ctrlNoEscInDQuote) == 0) ||
                    (wchCloser == u'\'' && (nFlags & ctrlNoEscInQuote) == 0);
    while (m_nCursor < m_nTextLength) {
        char16_t wch = m_pText[m_nCursor];
        if (wch == wchCloser) {
            // A doubled quote is content under the CSV rule: in a""b" the pair at 1 and 2 is
            // stepped over and the method stops at index 4.
            if (bCSV && m_nCursor + 1 < m_nTextLength && m_pText[m_nCursor + 1] == u'"') {
                m_nCursor += 2;
                continue;
            }
            return;
        }
        // The backslash takes the following unit along, whatever it is, so an escaped quote
        // doesn't close the string. A backslash as the last unit just leads to the end.
        if (wch == u'\\' && bEscapes) {
            m_nCursor = m_nCursor + 2 < m_nTextLength ? m_nCursor + 2 : m_nTextLength;
            continue;
        }
        ++m_nCursor;
    }
}

// Consumes at least one unit unless the text has ended, so loops over it make progress. A blank is
// consumed as tokenInvalid, which is why callers skip blanks first. "a+=b;" gives "a", "+=", "b"
// and ";".
int SStringParser::PassToken() {
    if (m_nCursor >= m_nTextLength) {
        return tokenInvalid;
    }
    char16_t wch = m_pText[m_nCursor++];
    if (IsParserBlank(wch)) {
        return tokenInvalid;
    }
    if (vslIsSpecialMark(wch)) {
        return tokenSpecialMark;
    }
    if (vslIsPunctuation(wch)) {
        while (m_nCursor < m_nTextLength) {
            char16_t next = m_pText[m_nCursor];
            // The blank test is needed on its own because blanks count as punctuation and would
            // otherwise join the run, as in "+ -".
            if (!vslIsPunctuation(next) || IsParserBlank(next) || vslIsSpecialMark(next)) {
                break;
            }
            ++m_nCursor;
        }
        return tokenPunctuation;
    }
    while (m_nCursor < m_nTextLength && !vslIsPunctuation(m_pText[m_nCursor])) {
        ++m_nCursor;
    }
    return tokenNormal;
}

// Passes one term: a quoted string, a bracket group with all it contains, or a single token. In
// "(a[1])x" the stack holds ')' and then ']' as well; ']' and ')' each take one level off, and the
// cursor ends on 'x'.
void SStringParser::PassExpressionTerm(uint32_t nFlags) {
    SkipBlanks();
    if (m_nCursor >= m_nTextLength) {
        return;
    }
    // Brackets nest through an explicit stack of the closers awaited, so
    // deep nesting in outside text cannot exhaust the call stack.
    SArray<char16_t> closers;
    for (;;) {
        // Reading here is within the text: the test before the loop covers the first round, and
        // the inner loop breaks to a further round only while the cursor is before the end.
        char16_t wch = m_pText[m_nCursor];
        if (wch == u'"' || wch == u'\'') {
            // The opening quote has to be passed first, or PassEnclosedString would stop on it at
            // once.
            ++m_nCursor;
            PassEnclosedString(wch, nFlags);
            const char16_t quote[2] = {wch, 0};
            AcceptChar(quote);
        } else if (ClosingBracket(wch) != 0) {
            ++m_nCursor;
            closers.AddElement(ClosingBracket(wch));
        } else {
            PassToken();
        }
        // Close every bracket level whose closer (or the end) has come.
        for (;;) {
            // With no bracket open, the term is complete after one string or token.
            if (closers.GetLength() == 0) {
                return;
            }
            SkipBlanks();
            char16_t wchCloser = closers[closers.GetLength() - 1];
            char16_t next = PeekChar();
            // Content other than the awaited closer means another round. At the end of the text
            // the levels are taken off one by one with nothing accepted, so unclosed brackets
            // still let the method return.
            if (m_nCursor < m_nTextLength && next != wchCloser && next != 0) {
                break;
            }
            const char16_t closer[2] = {wchCloser, 0};
            AcceptChar(closer);
            closers.SetCount(closers.GetLength() - 1);
        }
    }
}

// Closers are looked for only where a term begins, so those inside quotes or brackets don't count:
// "f(a,b),c" with the closer ',' stops at index 6. With null closers it runs to the end or to a
// zero unit.
void SStringParser::PassExpression(const char16_t* pClosers, uint32_t nFlags) {
    SkipBlanks();
    while (m_nCursor < m_nTextLength) {
        char16_t wch = m_pText[m_nCursor];
        if (wch == 0 || IsOneOf(wch, pClosers)) {
            break;
        }
        PassExpressionTerm(nFlags);
        SkipBlanks();
    }
}

// The copied line includes its break, because the cursor is already behind it. A code of 0 comes
// both with a last line that has no break and with an empty string at the end of the text.
uint32_t SStringParser::ReadLine(SString& str) {
    uint32_t nStart = m_nCursor;
    uint32_t nCode = SeekToNextLine();
    CopyRange(str, nStart);
    return nCode;
}

SString SStringParser::GetLine(uint32_t* pCode) {
    SString str;
    uint32_t nCode = ReadLine(str);
    if (pCode != nullptr) {
        *pCode = nCode;
    }
    return str;
}

// False means that nothing but blanks was left; str is then empty.
bool SStringParser::ReadWord(SString& str) {
    SkipBlanks();
    if (m_nCursor >= m_nTextLength) {
        str.Resize(0);
        return false;
    }
    uint32_t nStart = m_nCursor;
    PassString();
    CopyRange(str, nStart);
    return true;
}

SString SStringParser::GetString() {
    SString str;
    ReadWord(str);
    return str;
}

// The cursor has to be behind the opening quote. The text is copied raw, with escapes still
// undecoded, before the closer is accepted, so str doesn't contain it. The result is the closer,
// or 0 if the text ended first.
char16_t SStringParser::ReadEnclosedString(SString& str, char16_t wchCloser, uint32_t nFlags) {
    uint32_t nStart = m_nCursor;
    PassEnclosedString(wchCloser, nFlags);
    CopyRange(str, nStart);
    const char16_t closer[2] = {wchCloser, 0};
    return wchCloser != 0 ? AcceptChar(closer) : 0;
}

SString SStringParser::GetEnclosedString(char16_t wchCloser, uint32_t nFlags, char16_t* pClosed) {
    SString str;
    char16_t wch = ReadEnclosedString(str, wchCloser, nFlags);
    if (pClosed != nullptr) {
        *pClosed = wch;
    }
    return str;
}

int SStringParser::ReadToken(SString& str) {
    SkipBlanks();
    if (m_nCursor >= m_nTextLength) {
        str.Resize(0);
        return tokenInvalid;
    }
    uint32_t nStart = m_nCursor;
    int nKind = PassToken();
    CopyRange(str, nStart);
    return nKind;
}

SString SStringParser::GetToken(int* pKind) {
    SString str;
    int nKind = ReadToken(str);
    if (pKind != nullptr) {
        *pKind = nKind;
    }
    return str;
}

// A quoted string loses its quotes and may be empty, as in "", yet still returns 1; 0 is kept for
// the end of the text. An unquoted term is a word up to the next blank.
int SStringParser::ReadStringTerm(SString& str, uint32_t nFlags) {
    SkipBlanks();
    char16_t wch = PeekChar();
    if (m_nCursor < m_nTextLength && (wch == u'"' || wch == u'\'')) {
        ++m_nCursor;
        ReadEnclosedString(str, wch, nFlags);
        return 1;
    }
    return ReadWord(str) ? 1 : 0;
}

SString SStringParser::GetStringTerm(uint32_t nFlags) {
    SString str;
    ReadStringTerm(str, nFlags);
    return str;
}

// Unlike ReadStringTerm, this keeps the quotes or brackets around the term in str.
bool SStringParser::ReadExpressionTerm(SString& str, uint32_t nFlags) {
    SkipBlanks();
    if (m_nCursor >= m_nTextLength) {
        str.Resize(0);
        return false;
    }
    uint32_t nStart = m_nCursor;
    PassExpressionTerm(nFlags);
    CopyRange(str, nStart);
    return true;
}

SString SStringParser::GetExpressionTerm(uint32_t nFlags) {
    SString str;
    ReadExpressionTerm(str, nFlags);
    return str;
}

// The closer is consumed and returned but is not part of str; 0 means that none was found. Blanks
// before the closer do get into str, since PassExpression skips them before the copy: "a b ;"
// gives "a b ".
char16_t SStringParser::ReadExpression(SString& str, const char16_t* pClosers, uint32_t nFlags) {
    SkipBlanks();
    uint32_t nStart = m_nCursor;
    PassExpression(pClosers, nFlags);
    CopyRange(str, nStart);
    return AcceptChar(pClosers);
}

SString SStringParser::GetExpression(const char16_t* pClosers, uint32_t nFlags, char16_t* pClosed) {
    SString str;
    char16_t wch = ReadExpression(str, pClosers, nFlags);
    if (pClosed != nullptr) {
        *pClosed = wch;
    }
    return str;
}

// Blanks are skipped before the test and stay skipped on refusal, so a failed call can still move
// the cursor.
char16_t SStringParser::AcceptChar(const char16_t* pCharacters) {
    SkipBlanks();
    if (m_nCursor >= m_nTextLength) {
        return 0;
    }
    char16_t wch = m_pText[m_nCursor];
    if (!IsOneOf(wch, pCharacters)) {
        return 0;
    }
    ++m_nCursor;
    return wch;
}

// Compares units, not whole tokens: "in" also comes in "int". Use AcceptToken where the word has
// to end there. Leading blanks stay skipped even on failure.
bool SStringParser::HasToComeString(const char16_t* pText) {
    SkipBlanks();
    uint32_t n = vslTextLength(pText);
    if (n == 0) {
        return false;  // an empty text never "comes": loops over it end
    }
    // Subtracting rather than adding avoids overflow; it needs the cursor not to be beyond the
    // text length.
    if (n > m_nTextLength - m_nCursor) {
        return false;
    }
    if (n != 0 && std::memcmp(m_pText + m_nCursor, pText, n * sizeof(char16_t)) != 0) {
        return false;
    }
    m_nCursor += n;
    return true;
}

bool SStringParser::HasToComeNoCaseString(const char16_t* pText) {
    SkipBlanks();
    uint32_t n = vslTextLength(pText);
    if (n == 0) {
        return false;  // an empty text never "comes": loops over it end
    }
    if (n > m_nTextLength - m_nCursor) {
        return false;
    }
    for (uint32_t i = 0; i < n; ++i) {
        if (vslToUpperAscii(m_pText[m_nCursor + i]) != vslToUpperAscii(pText[i])) {
            return false;
        }
    }
    m_nCursor += n;
    return true;
}

// The whole next token has to equal pText, so "in" is refused before "int". On refusal the cursor
// returns to where it was, in front of skipped blanks as well.
bool SStringParser::AcceptToken(const char16_t* pText) {
    if (pText == nullptr || pText[0] == 0) {
        return false;  // no token is empty
    }
    uint32_t nSaved = m_nCursor;
    SString str = GetToken();
    if (str.CompareText(pText) == 0) {
        return true;
    }
    m_nCursor = nSaved;
    return false;
}

// ---------------------------------------------------------------------------
// numbers

int SStringParser::CheckNumber(uint32_t nFlags) {
    // Just a look ahead: all the returns put the cursor back here, so the reader that gets the
    // code sees the sign and digits again.
    uint32_t nSaved = m_nCursor;
    bool bCStyle = (nFlags & ctrlCStyleNumber) != 0;
    SkipBlanks();
    char16_t wch = NextChar();
    if (wch == u'-' || wch == u'+') {
        SkipBlanks();
        wch = NextChar();
    }
    // A number has to begin with a decimal digit, even in radix 16: "0FFh" is one, "FFh" is not.
    if (!IsDecimalDigit(wch)) {
        m_nCursor = nSaved;
        return numberInvalid;
    }
    int nCode = 0;
    if (bCStyle && wch == u'0') {
        char16_t next = PeekChar();
        if (next == u'x' || next == u'X') {
            m_nCursor = nSaved;
            return numberStyleHex;
        }
        nCode = numberStyleOct;
    }
    // The largest digit decides later whether a leading 0 really meant octal: "017" stays octal,
    // while "089" has a 9 and is read as decimal 89.
    int nLargest = wch - u'0';
    bool bReal = false;
    char16_t wchLast = wch;
    while (m_nCursor < m_nTextLength) {
        char16_t next = m_pText[m_nCursor];
        // This has to come before the hexadecimal test, which would take 'e' as the digit 14
        // instead of the start of an exponent.
        if (bCStyle && (next == u'e' || next == u'E')) {
            bReal = true;
            break;
        }
        int d = HexDigitValue(next);
        // Hexadecimal letters are passed in all styles, because the suffix that settles the radix
        // comes last. In "101b" the 'b' is passed as a digit but remains in wchLast, so the code
        // becomes 2.
        if (d >= 0) {
            if (d > nLargest) {
                nLargest = d;
            }
            wchLast = next;
            ++m_nCursor;
            continue;
        }
        if (next == u'.' && !bReal) {
            bReal = true;
            wchLast = next;
            ++m_nCursor;
            continue;
        }
        switch (next) {
            case u't':
            case u'o':
            case u'h':
            case u'b':
            case u'T':
            case u'O':
            case u'H':
            case u'B':
                wchLast = next;
                break;
            default:
                break;
        }
        break;
    }
    m_nCursor = nSaved;
    if (bCStyle) {
        // A C-style real drops the octal guess and takes no radix suffix: "012.5" is decimal 12.5.
        if (bReal) {
            return numberFlagReal;
        }
        if (nCode == numberStyleOct && nLargest >= 8) {
            nCode = 0;
        }
    }
    // A suffix outweighs what the leading 0 suggested, so this comes after the C-style choice.
    if ((nFlags & ctrlNoRadixPostfix) == 0) {
        switch (wchLast) {
            case u'h':
            case u'H':
                nCode = 16;
                break;
            case u't':
            case u'T':
                nCode = 10;
                break;
            case u'o':
            case u'O':
                nCode = 8;
                break;
            case u'b':
            case u'B':
                nCode = 2;
                break;
            default:
                break;
        }
    }
    if (bReal) {
        nCode += numberFlagReal;
    }
    return nCode;
}

// Reads sign, optional prefix, digits and suffix as the code directs. "101b" with code 2 gives 5
// and "1Bh" with code 16 gives 1 * 16 + 11 = 27, with the suffix consumed. Blanks may stand
// between the sign and the digits.
int64_t SStringParser::ReadInteger(int nCode) {
    int nRadix = nCode & numberRadixMask;
    if (nRadix == 0) {
        nRadix = 10;
    }
    SkipBlanks();
    if (m_nCursor >= m_nTextLength) {
        return 0;
    }
    bool bNegative = false;
    char16_t wch = m_pText[m_nCursor];
    if (wch == u'-' || wch == u'+') {
        bNegative = wch == u'-';
        ++m_nCursor;
        SkipBlanks();
        if (m_nCursor >= m_nTextLength) {
            return 0;
        }
        wch = m_pText[m_nCursor];
    }
    // A unit that can't start the literal is consumed and read as 0, so a loop of readings doesn't
    // stick on it.
    if (!IsDecimalDigit(wch) && !(nRadix == 16 && HexDigitValue(wch) >= 0)) {
        ++m_nCursor;
        return 0;
    }
    // Where the literal starts: a reading that passes nothing else (not even
    // a "0x" prefix) consumes the unit there below.
    const uint32_t nFirst = m_nCursor;
    if (nCode == numberStyleHex && wch == u'0' && m_nCursor + 1 < m_nTextLength &&
        (m_pText[m_nCursor + 1] == u'x' || m_pText[m_nCursor + 1] == u'X')) {
        m_nCursor += 2;
    }
    // Unsigned arithmetic makes an overlong literal wrap modulo 2^64, where signed overflow would
    // be undefined.
    uint64_t nValue = 0;
    while (m_nCursor < m_nTextLength) {
        int d = DigitInRadix(m_pText[m_nCursor], nRadix);
        if (d < 0) {
            break;
        }
        nValue = nValue * static_cast<uint64_t>(nRadix) + static_cast<uint64_t>(d);
        ++m_nCursor;
    }
    char16_t wchSuffix = RadixSuffix(nCode);
    if (wchSuffix != 0 && vslToLowerAscii(PeekChar()) == wchSuffix && m_nCursor < m_nTextLength) {
        ++m_nCursor;
    }
    if (m_nCursor == nFirst) {
        // A first digit that is not a digit of the radix ("2" in radix 2) is
        // consumed like any rejected unit, so that a reading loop moves on.
        ++m_nCursor;
    }
    // Negating while still unsigned lets "-9223372036854775808" come out as the smallest 64-bit
    // value without a signed overflow.
    if (bNegative) {
        nValue = 0 - nValue;
    }
    return static_cast<int64_t>(nValue);
}

// If no number comes, the cursor doesn't move and the result is 0, the same as for a real zero;
// the code in pCode tells the two apart.
int64_t SStringParser::NextIntegerOf(int* pCode, uint32_t nFlags) {
    int nCode = CheckNumber(nFlags);
    if (pCode != nullptr) {
        *pCode = nCode;
    }
    return nCode == numberInvalid ? 0 : ReadInteger(nCode);
}

// Follows the course of ReadInteger, with a fraction and an exponent added. Example: "1.8h" with
// the radix 16 gives 1 + 8/16 = 1.5.
double SStringParser::ReadReal(int nCode) {
    int nRadix = nCode & numberRadixMask;
    if (nRadix == 0) {
        nRadix = 10;
    }
    SkipBlanks();
    if (m_nCursor >= m_nTextLength) {
        return 0.0;
    }
    bool bNegative = false;
    char16_t wch = m_pText[m_nCursor];
    if (wch == u'-' || wch == u'+') {
        bNegative = wch == u'-';
        ++m_nCursor;
        SkipBlanks();
        if (m_nCursor >= m_nTextLength) {
            // A lone minus sign keeps its sign in the result as negative zero.
            return bNegative ? -0.0 : 0.0;
        }
        wch = m_pText[m_nCursor];
    }
    if (!IsDecimalDigit(wch)) {
        ++m_nCursor;
        return bNegative ? -0.0 : 0.0;
    }
    const uint32_t nFirst = m_nCursor;
    if ((nCode & ~numberFlagReal) == numberStyleHex && wch == u'0' &&
        m_nCursor + 1 < m_nTextLength &&
        (m_pText[m_nCursor + 1] == u'x' || m_pText[m_nCursor + 1] == u'X')) {
        m_nCursor += 2;
    }
    // Decimal digits go to a collector that rounds them correctly at the
    // end; other radixes are summed as they come.
    SDecimalReal decimal;
    const bool bDecimal = nRadix == 10;
    double rValue = 0.0;
    while (m_nCursor < m_nTextLength) {
        int d = DigitInRadix(m_pText[m_nCursor], nRadix);
        if (d < 0) {
            break;
        }
        if (bDecimal) {
            decimal.IntegerDigit(d);
        } else {
            rValue = rValue * nRadix + d;
        }
        ++m_nCursor;
    }
    if (PeekChar() == u'.' && m_nCursor < m_nTextLength) {
        ++m_nCursor;
        double rScale = 1.0;
        while (m_nCursor < m_nTextLength) {
            int d = DigitInRadix(m_pText[m_nCursor], nRadix);
            if (d < 0) {
                break;
            }
            if (bDecimal) {
                decimal.FractionDigit(d);
            } else {
                // The scale shrinks by the radix with each digit: in radix 2 the fraction "11"
                // adds 0.5 and then 0.25.
                rScale /= nRadix;
                rValue += d * rScale;
            }
            ++m_nCursor;
        }
    }
    // In radix 16 the 'e' is a digit and has been consumed above, so there is no exponent. An 'e'
    // with no digits behind it is consumed and counts as exponent 0.
    if (nRadix != 16 && m_nCursor < m_nTextLength &&
        (m_pText[m_nCursor] == u'e' || m_pText[m_nCursor] == u'E')) {
        ++m_nCursor;
        bool bExpNegative = false;
        if (m_nCursor < m_nTextLength &&
            (m_pText[m_nCursor] == u'-' || m_pText[m_nCursor] == u'+')) {
            bExpNegative = m_pText[m_nCursor] == u'-';
            ++m_nCursor;
        }
        int nExp = 0;
        while (m_nCursor < m_nTextLength && IsDecimalDigit(m_pText[m_nCursor])) {
            // Beyond any double's range; kept from overflowing.
            if (nExp < 100000) {
                nExp = nExp * 10 + (m_pText[m_nCursor] - u'0');
            }
            ++m_nCursor;
        }
        if (bDecimal) {
            decimal.SetExponent(bExpNegative ? -nExp : nExp);
        } else {
            // The exponent is a power of ten in the other radixes too.
            rValue *= vslPowInteger(10.0, bExpNegative ? -nExp : nExp);
        }
    }
    if (bDecimal) {
        rValue = decimal.Value(false);
    }
    // The real flag is taken off so that RadixSuffix sees the bare radix.
    char16_t wchSuffix = RadixSuffix(nCode & ~numberFlagReal);
    if (wchSuffix != 0 && m_nCursor < m_nTextLength && vslToLowerAscii(PeekChar()) == wchSuffix) {
        ++m_nCursor;
    }
    if (m_nCursor == nFirst) {
        ++m_nCursor;  // as in ReadInteger: a reading loop always moves on
    }
    return bNegative ? -rValue : rValue;
}

double SStringParser::NextRealNumberOf(int* pCode, uint32_t nFlags) {
    int nCode = CheckNumber(nFlags);
    if (pCode != nullptr) {
        *pCode = nCode;
    }
    return nCode == numberInvalid ? 0.0 : ReadReal(nCode);
}

// ---------------------------------------------------------------------------
// arrays

int SStringParser::ReadIntegerArray(int64_t* pValues, int nCount, uint32_t nFlags,
                                    const char16_t* pDelimiters) {
    // Stops at the first thing that isn't a number and returns the index reached. With null
    // delimiters, blanks alone separate the values. No delimiter is looked for behind the last
    // value, so a trailing one is left to the caller. A negative count gives 0.
    for (int i = 0; i < nCount; ++i) {
        int nCode = CheckNumber(nFlags);
        if (nCode == numberInvalid) {
            return i;
        }
        pValues[i] = ReadInteger(nCode);
        if (i + 1 < nCount && pDelimiters != nullptr && AcceptChar(pDelimiters) == 0) {
            return i;
        }
    }
    return nCount < 0 ? 0 : nCount;
}

int SStringParser::ReadHexArray(int64_t* pValues, int nCount, const char16_t* pDelimiters) {
    for (int i = 0; i < nCount; ++i) {
        SkipBlanks();
        // CheckNumber is bypassed, so a value may begin with a letter, as in "FF", while a sign
        // ends the array.
        if (m_nCursor >= m_nTextLength || HexDigitValue(m_pText[m_nCursor]) < 0) {
            return i;
        }
        pValues[i] = ReadInteger(16);
        if (i + 1 < nCount && pDelimiters != nullptr && AcceptChar(pDelimiters) == 0) {
            return i;
        }
    }
    return nCount < 0 ? 0 : nCount;
}

int SStringParser::ReadRealArray(double* pValues, int nCount, uint32_t nFlags,
                                 const char16_t* pDelimiters) {
    for (int i = 0; i < nCount; ++i) {
        int nCode = CheckNumber(nFlags);
        if (nCode == numberInvalid) {
            return i;
        }
        // Literals without a point are accepted as well; they are simply read as doubles.
        pValues[i] = ReadReal(nCode);
        if (i + 1 < nCount && pDelimiters != nullptr && AcceptChar(pDelimiters) == 0) {
            return i;
        }
    }
    return nCount < 0 ? 0 : nCount;
}

// ---------------------------------------------------------------------------
// comma-separated values

int SStringParser::ReadCSVFields(SObjectArray<SString>& strings) {
    // Reads one record per call and leaves the cursor behind its line break. Quoted fields keep
    // their quotes. The result is 1 if a quote was left open or something other than a comma or
    // break follows a closing quote, else 0.
    strings.RemoveAll();
    if (m_nCursor >= m_nTextLength) {
        return 0;
    }
    auto add = [&strings](const char16_t* pText, uint32_t n) {
        SString* pField = new SString;
        if (n != 0) {
            pField->AssignText(pText, static_cast<int>(n));
        } else {
            pField->Resize(0);
        }
        strings.Add(pField);
    };
    int nIrregular = 0;
    while (m_nCursor < m_nTextLength) {
        char16_t wch = m_pText[m_nCursor];
        if (wch == u'\r' || wch == u'\n') {
            ++m_nCursor;
            if (wch == u'\r' && PeekChar() == u'\n' && m_nCursor < m_nTextLength) {
                ++m_nCursor;
            }
            return nIrregular;
        }
        // A comma where a field should begin stands for an empty field: in "a,,b" the first comma
        // is consumed after "a", the second one adds the empty field, and three fields result.
        if (wch == u',') {
            ++m_nCursor;
            add(nullptr, 0);
            continue;
        }
        // The start lies on the opening quote, so ParseCommaSeparatedValues can tell a quoted
        // field by its first unit.
        uint32_t nStart = m_nCursor;
        if (wch == u'"') {
            ++m_nCursor;
            PassEnclosedString(u'"', ctrlEscCSVInDQuote);
            // PassEnclosedString stopped on the closing quote, which is passed here to become part
            // of the field; at the end of the text it was missing.
            if (m_nCursor < m_nTextLength) {
                ++m_nCursor;
            } else {
                nIrregular = 1;
            }
            add(m_pText + nStart, m_nCursor - nStart);
            char16_t next = PeekChar();
            // What stands between the closing quote and the next comma is reported but not stored:
            // "a"x,b gives the fields "a" (with its quotes) and b, and the result 1.
            if (m_nCursor < m_nTextLength && next != u',' && next != u'\r' && next != u'\n') {
                nIrregular = 1;
            }
        } else {
            while (m_nCursor < m_nTextLength) {
                char16_t next = m_pText[m_nCursor];
                if (next == u',' || next == u'\r' || next == u'\n') {
                    break;
                }
                ++m_nCursor;
            }
            add(m_pText + nStart, m_nCursor - nStart);
        }
        // On to the next comma (consumed) or line break (left for the loop).
        while (m_nCursor < m_nTextLength) {
            char16_t next = m_pText[m_nCursor];
            if (next == u',') {
                ++m_nCursor;
                break;
            }
            if (next == u'\r' || next == u'\n') {
                break;
            }
            ++m_nCursor;
        }
    }
    return nIrregular;
}

// Turns the raw fields into their values: outer quotes go and doubled ones are decoded, while
// fields without an opening quote stay as read.
int SStringParser::ParseCommaSeparatedValues(SObjectArray<SString>& strings) {
    int nIrregular = ReadCSVFields(strings);
    for (uint32_t i = 0; i < strings.GetLength(); ++i) {
        SString* pField = strings.GetAt(i);
        if (pField == nullptr || pField->GetAt(0) != u'"') {
            continue;
        }
        uint32_t n = pField->GetLength();
        // The length test keeps a field that is a lone quote from having it taken as both the
        // opening and the closing one.
        if (n >= 2 && pField->GetAt(n - 1) == u'"') {
            pField->Resize(n - 1);
        }
        // The closing quote is cut first, then the opening one: "a""b" becomes "a""b without its
        // end, then a""b, and decoding gives a"b. The source lies in the field's own buffer, so
        // this relies on AssignPart accepting an overlap.
        pField->AssignPart(pField->GetBuffer() + 1, -1);
        pField->DecodeCSVQuotes();
    }
    return nIrregular;
}

}  // namespace SSystem
