/*
 * Turns a file's bytes into wide text and then reads words, tokens and numbers from it at a moving
 * cursor. The loaders settle the encoding, replace the text and set the cursor to 0. The text
 * getters note where the cursor stood, let a scanning method advance it and return what lies
 * between. With radix 0, numbers take two passes: GetNumberRadix looks ahead and restores the
 * cursor, then the value is built digit by digit. Token borders depend on two character classes
 * held by each object, delimiters and marks.
 */
#include "common/base/text/vsl_stream_wide_string.h"

#include <cstring>

#include "common/base/text/vsl_charset.h"
#include "common/base/text/vsl_stream_buffer.h"
#include "common/base/vsl_file.h"

VSL_IMPLEMENT_DYNAMIC(EStreamWideString, "EStreamWideString", EWideString)

namespace {

// The value of a hexadecimal digit (0-9, A-F, a-f), or -1.
inline int WideHexValue(char16_t ch) {
    if (ch >= u'0' && ch <= u'9') {
        return ch - u'0';
    }
    if (ch >= u'A' && ch <= u'F') {
        return ch - u'A' + 10;
    }
    if (ch >= u'a' && ch <= u'f') {
        return ch - u'a' + 10;
    }
    return -1;
}

inline bool IsDecimal(char16_t ch) {
    return ch >= u'0' && ch <= u'9';
}

inline bool IsRadixSuffix(char16_t ch) {
    switch (ch) {
        case u'B':
        case u'H':
        case u'O':
        case u'T':
        case u'b':
        case u'h':
        case u'o':
        case u't':
            return true;
        default:
            return false;
    }
}

constexpr uint32_t kReadStep = 4096;

}  // namespace

EStreamWideString::EStreamWideString() : m_nCursor(0) {
    InitClasses();
}

EStreamWideString::EStreamWideString(const EWideString& wstrText)
    : EWideString(wstrText), m_nCursor(0) {
    InitClasses();
}

EStreamWideString::EStreamWideString(const char16_t* pszText) : EWideString(pszText), m_nCursor(0) {
    InitClasses();
}

EStreamWideString::EStreamWideString(const EStreamWideString& other)
    : EWideString(other), m_nCursor(other.m_nCursor) {
    std::memcpy(m_anDelimiter, other.m_anDelimiter, sizeof(m_anDelimiter));
    std::memcpy(m_anMark, other.m_anMark, sizeof(m_anMark));
    SetPosition(m_nCursor);
}

EStreamWideString::~EStreamWideString() = default;

// Sets the default classes. Characters in neither list, such as letters, digits, '_', '?' and '@',
// form words. Each default mark is also a delimiter, so it ends a word as well as being a token of
// its own.
void EStreamWideString::InitClasses() {
    std::memset(m_anDelimiter, 0, sizeof(m_anDelimiter));
    std::memset(m_anMark, 0, sizeof(m_anMark));
    for (char16_t ch = 0; ch <= 0x20; ++ch) {
        SetDelimiter(ch, true);
    }
    for (const char16_t* p = u"!#$%&'()*+,-./:;<=>[\\]^{|}~\"`\x7F"; *p != 0; ++p) {
        SetDelimiter(*p, true);
    }
    for (const char16_t* p = u"\"'(),;<>[]{}"; *p != 0; ++p) {
        SetMark(*p, true);
    }
}

EWideString EStreamWideString::TextFrom(uint32_t nStart) const {
    if (nStart >= m_nCursor) {
        return EWideString();
    }
    return EWideString(m_pText + nStart, static_cast<int>(m_nCursor - nStart));
}

// ---------------------------------------------------------------------------
// Loading

void EStreamWideString::ClearText() {
    AssignChar(0);
    m_nCursor = 0;
}

// Neither this nor DecodeBytes touches the cursor; the loaders reset it afterwards.
void EStreamWideString::AssignAnsiBytes(const char* pBytes, uint32_t nCount) {
    if (nCount == 0) {
        Empty();
        return;
    }
    EWideString wstrText(pBytes, static_cast<int>(nCount));
    AssignString(wstrText);
}

void EStreamWideString::DecodeBytes(const EString& strBytes, int nEncoding) {
    if (nEncoding < 0) {
        AssignAnsiBytes(strBytes.GetText(), strBytes.GetLength());
        return;
    }
    Empty();
    // A non-null result counts as failure. The same bytes are then taken as ANSI, so a failed
    // decode does not fail the load.
    if (vslDecodeString(*this, strBytes, nEncoding) != nullptr) {
        AssignAnsiBytes(strBytes.GetText(), strBytes.GetLength());
    }
}

// Chooses the encoding in this order: the caller's name, a byte order mark, then detection from
// the bytes. Marks are looked for only when no name was given. A short read is not an error here;
// the text is made of what arrived.
int EStreamWideString::LoadText(VSLFileObject* pFile, const char* pszEncoding) {
    if (pFile == nullptr) {
        return 1;
    }
    const uint32_t nPosition = pFile->GetPosition();
    const uint32_t nLength = pFile->GetLength();
    EString strBytes;
    uint32_t nCount = 0;
    if (nPosition < nLength) {
        const uint32_t nWant = nLength - nPosition;
        char* pBuffer = strBytes.GetBuffer(nWant);
        if (pBuffer == nullptr) {
            return 1;
        }
        // The first two bytes are read apart so that a mark can be dropped without shifting the
        // rest.
        const uint32_t nFirst = nWant < 2 ? nWant : 2;
        nCount = pFile->Read(pBuffer, nFirst);
        if (nCount == 2 && pszEncoding == nullptr && static_cast<uint8_t>(pBuffer[0]) == 0xFF &&
            static_cast<uint8_t>(pBuffer[1]) == 0xFE) {
            // Count 0 makes the next read overwrite the mark: of 10 bytes, the remaining 8 land at
            // the start of the buffer.
            nCount = 0;
            pszEncoding = "utf-16";
        }
        if (nCount == nFirst || nCount == 0) {
            nCount += pFile->Read(pBuffer + nCount, nWant - nFirst);
        }
        strBytes.SetLength(static_cast<int>(nCount));
    } else {
        // Length unknown: gather the bytes until a read comes back short.
        EStreamBuffer buffer;
        uint8_t* pRoom = buffer.GetWriteBuffer(2);
        if (pRoom == nullptr) {
            return 1;
        }
        const uint32_t nFirst = pFile->Read(pRoom, 2);
        if (nFirst == 2 && pszEncoding == nullptr && pRoom[0] == 0xFF && pRoom[1] == 0xFE) {
            // Left uncommitted, the mark is not counted, and the next request returns the same
            // room again.
            pszEncoding = "utf-16";
        } else {
            buffer.Commit(nFirst);
        }
        for (;;) {
            pRoom = buffer.GetWriteBuffer(kReadStep);
            if (pRoom == nullptr) {
                return 1;
            }
            const uint32_t nRead = pFile->Read(pRoom, kReadStep);
            buffer.Commit(nRead);
            if (nRead < kReadStep) {
                break;
            }
        }
        const EStreamBuffer::View view = buffer.GetBuffer(0);
        if (view.m_nCount != 0) {
            if (view.m_pData == nullptr) {
                return 1;
            }
            strBytes = EString(reinterpret_cast<const char*>(view.m_pData),
                               static_cast<int>(view.m_nCount));
            if (strBytes.GetLength() != view.m_nCount) {
                return 1;
            }
        }
    }
    // Both ways of reading meet here. The bytes EF BB BF 41 become the single letter A, decoded as
    // UTF-8.
    if (pszEncoding == nullptr && strBytes.GetLength() >= 3) {
        const auto* p = reinterpret_cast<const uint8_t*>(strBytes.GetText());
        if (p[0] == 0xEF && p[1] == 0xBB && p[2] == 0xBF) {
            strBytes = strBytes.Middle(3);
            pszEncoding = "utf-8";
        }
    }
    const int nEncoding =
        pszEncoding != nullptr ? vslEncodingFromName(pszEncoding) : strBytes.DetectEncoding();
    DecodeBytes(strBytes, nEncoding);
    m_nCursor = 0;
    return 0;
}

// All or nothing, unlike LoadText: a short read returns 1 before the text is touched. No mark is
// looked for and no encoding is detected.
int EStreamWideString::LoadAnsiText(VSLFileObject* pFile) {
    if (pFile == nullptr) {
        return 1;
    }
    const uint32_t nPosition = pFile->GetPosition();
    const uint32_t nLength = pFile->GetLength();
    const uint32_t nWant = nPosition < nLength ? nLength - nPosition : 0;
    EString strBytes;
    if (nWant != 0) {
        char* pBuffer = strBytes.GetBuffer(nWant);
        if (pBuffer == nullptr || pFile->Read(pBuffer, nWant) != nWant) {
            return 1;
        }
        strBytes.SetLength(static_cast<int>(nWant));
    }
    AssignAnsiBytes(strBytes.GetText(), strBytes.GetLength());
    m_nCursor = 0;
    return 0;
}

// Takes the bytes as 16-bit units without looking for a mark, so a leading FF FE becomes the
// character U+FEFF. An odd last byte is ignored: 7 bytes give 3 units. The text is replaced only
// after the full read succeeded.
int EStreamWideString::LoadUnicodeText(VSLFileObject* pFile) {
    if (pFile == nullptr) {
        return 1;
    }
    const uint32_t nPosition = pFile->GetPosition();
    const uint32_t nLength = pFile->GetLength();
    const uint32_t nUnits = (nPosition < nLength ? nLength - nPosition : 0) / 2;
    EWideString wstrText;
    if (nUnits != 0) {
        char16_t* pBuffer = wstrText.GetBuffer(nUnits);
        if (pBuffer == nullptr) {
            return 1;
        }
        uint8_t* pBytes = reinterpret_cast<uint8_t*>(pBuffer);
        if (pFile->Read(pBytes, nUnits * 2) != nUnits * 2) {
            return 1;
        }
        // Little-endian units, whatever the host's order.
        for (uint32_t i = 0; i < nUnits; ++i) {
            // Converts in place: both bytes of unit i are read before the unit is written over
            // them.
            const char16_t ch = static_cast<char16_t>(
                pBytes[2 * i] | (static_cast<unsigned>(pBytes[2 * i + 1]) << 8));
            std::memcpy(pBuffer + i, &ch, sizeof(ch));
        }
        wstrText.SetLength(static_cast<int>(nUnits));
    }
    AssignString(wstrText);
    if (nUnits == 0) {
        Empty();
    }
    m_nCursor = 0;
    return 0;
}

// ---------------------------------------------------------------------------
// Scanning

int EStreamWideString::SkipSpace() {
    // Everything up to 0x20 counts as space, so control characters and a zero unit are skipped
    // too.
    while (m_nCursor < m_nLength && m_pText[m_nCursor] <= 0x20) {
        ++m_nCursor;
    }
    return m_nCursor >= m_nLength ? 1 : 0;
}

int EStreamWideString::SkipLine() {
    while (m_nCursor < m_nLength) {
        const char16_t ch = m_pText[m_nCursor++];
        if (ch == u'\r' || ch == u'\n') {
            // A CR LF or LF CR pair ends one line, while two equal characters end two, so LF LF
            // takes two calls.
            const char16_t chOther = ch == u'\r' ? u'\n' : u'\r';
            if (m_nCursor < m_nLength && m_pText[m_nCursor] == chOther) {
                ++m_nCursor;
            }
            break;
        }
    }
    return m_nCursor >= m_nLength ? 1 : 0;
}

int EStreamWideString::SkipToSpace() {
    while (m_nCursor < m_nLength && m_pText[m_nCursor] > 0x20) {
        ++m_nCursor;
    }
    return m_nCursor >= m_nLength ? 1 : 0;
}

void EStreamWideString::SkipToChar(char16_t ch, int /*nMode*/) {
    while (m_nCursor < m_nLength && m_pText[m_nCursor] != ch) {
        ++m_nCursor;
    }
}

// Moves over one token and reports its kind. With the default classes, a+=(b splits into the word
// a, the punctuation +=, the mark ( and the word b. Leading blanks are not skipped here.
void EStreamWideString::ScanToken(int* pnKind) {
    const char16_t ch = PeekChar();
    int nKind;
    // Marks are tested first because the default ones are delimiters too and would otherwise start
    // a punctuation run.
    if (IsMark(ch)) {
        nKind = kTokenMark;
        if (m_nCursor < m_nLength) {
            ++m_nCursor;
        }
    } else if (IsDelimiter(ch)) {
        nKind = kTokenPunctuation;
        if (m_nCursor < m_nLength) {
            ++m_nCursor;
            while (m_nCursor < m_nLength) {
                const char16_t next = m_pText[m_nCursor];
                if (next <= 0x20 || !IsDelimiter(next) || IsMark(next)) {
                    break;
                }
                ++m_nCursor;
            }
        }
    } else {
        nKind = kTokenWord;
        ++m_nCursor;
        while (m_nCursor < m_nLength && !IsDelimiter(m_pText[m_nCursor])) {
            ++m_nCursor;
        }
    }
    if (pnKind != nullptr) {
        *pnKind = nKind;
    }
}

// Starting on a blank, this passes the blank and any punctuation right behind it, not the next
// word; GetToken skips blanks first.
void EStreamWideString::SkipToken() {
    ScanToken(nullptr);
}

EWideString EStreamWideString::GetWord() {
    if (SkipSpace() != 0) {
        return EWideString();
    }
    const uint32_t nStart = m_nCursor;
    SkipToSpace();
    return TextFrom(nStart);
}

// Leading blanks are kept. From key=val with '=' it returns key and leaves the cursor on v;
// without a match it returns the rest of the text.
EWideString EStreamWideString::GetToChar(char16_t ch, int nMode) {
    const uint32_t nStart = m_nCursor;
    SkipToChar(ch, nMode);
    EWideString wstrText = TextFrom(nStart);
    if (m_nCursor < m_nLength) {
        ++m_nCursor;
    }
    return wstrText;
}

EWideString EStreamWideString::GetToken(int* pnKind) {
    if (pnKind != nullptr) {
        *pnKind = -1;
    }
    if (SkipSpace() != 0) {
        return EWideString();
    }
    const uint32_t nStart = m_nCursor;
    ScanToken(pnKind);
    return TextFrom(nStart);
}

// The blanks stay skipped even when nothing matches, so the cursor then rests on the next
// character.
char16_t EStreamWideString::SkipOneOf(const char16_t* pszList) {
    SkipSpace();
    const char16_t ch = PeekChar();
    if (ch == 0 || pszList == nullptr) {
        return 0;
    }
    for (const char16_t* p = pszList; *p != 0; ++p) {
        if (*p == ch) {
            ++m_nCursor;
            return ch;
        }
    }
    return 0;
}

// Returns the radix of the number ahead: 2, 8, 10 or 16 by its suffix, 0 for a plain number and -1
// for none. Every path puts the cursor back. After its sign a number must begin with a decimal
// digit or a dot, so 0FFh is hexadecimal while FFh gives -1.
int EStreamWideString::GetNumberRadix() {
    const uint32_t nSaved = m_nCursor;
    const auto finish = [this, nSaved](int nRadix) {
        m_nCursor = nSaved;
        return nRadix;
    };
    if (SkipSpace() != 0) {
        return finish(-1);
    }
    char16_t ch = GetChar();
    if (ch == u'+' || ch == u'-') {
        if (SkipSpace() != 0) {
            return finish(-1);
        }
        ch = GetChar();
    }
    if (ch != u'.' && !IsDecimal(ch)) {
        return finish(-1);
    }
    int nLow = -1;   // largest digit before the last one
    int nHigh = -1;  // largest digit of all
    bool bDot = false;
    char16_t chLast = 0;
    char16_t chStop = 0;
    for (;;) {
        const int nDigit = WideHexValue(ch);
        if (nDigit >= 0) {
            // B is itself a hexadecimal digit, so a binary suffix is counted among the digits. The
            // largest digit before the last one tells the cases apart: 101b ends with nLow 1 and
            // nHigh 11, which gives radix 2.
            nLow = nHigh;
            if (nDigit > nHigh) {
                nHigh = nDigit;
            }
        } else if (ch == u'.' && !bDot) {
            bDot = true;
        } else {
            chStop = ch;
            break;
        }
        chLast = ch;
        if (m_nCursor >= m_nLength) {
            chStop = chLast;
            break;
        }
        ch = GetChar();
    }
    m_nCursor = nSaved;
    if (nHigh < 0) {
        return -1;
    }
    // O, T and H are tested before B, so 101bh is hexadecimal, not binary.
    if ((chStop == u'O' || chStop == u'o') && nHigh < 8) {
        return 8;
    }
    if ((chStop == u'T' || chStop == u't') && nHigh < 10) {
        return 10;
    }
    if ((chStop == u'H' || chStop == u'h') && nHigh < 16) {
        return 16;
    }
    if ((chLast == u'B' || chLast == u'b') && nLow < 2) {
        return 2;
    }
    // A letter among the digits rules out a plain number: 1A5 has nLow 10 and gives -1, and so
    // does 1e5.
    if ((IsDecimal(chLast) || chLast == u'.') && nLow < 10) {
        return 0;
    }
    return -1;
}

// Settles radix and sign before the digits are read. A radix given by the caller is not checked
// against the text. The sign flag is written only when a sign is there, so callers set it to false
// first.
bool EStreamWideString::BeginNumber(int* pnRadix, bool* pbNegative) {
    if (*pnRadix == 0) {
        *pnRadix = GetNumberRadix();
        if (*pnRadix < 0) {
            return false;
        }
        if (*pnRadix == 0) {
            *pnRadix = 10;
        }
    }
    if (SkipSpace() != 0) {
        return false;
    }
    const char16_t chSign = PeekChar();
    if (chSign == u'+' || chSign == u'-') {
        *pbNegative = chSign == u'-';
        ++m_nCursor;
        if (SkipSpace() != 0) {
            return false;
        }
    }
    return true;
}

double EStreamWideString::GetReal(int nRadix) {
    bool bNegative = false;
    if (!BeginNumber(&nRadix, &bNegative)) {
        return 0.0;
    }
    double dValue = 0.0;
    double dScale = 1.0;
    bool bFraction = false;
    while (m_nCursor < m_nLength) {
        const char16_t ch = m_pText[m_nCursor];
        const int nDigit = WideHexValue(ch);
        if (nDigit >= 0 && nDigit < nRadix) {
            if (bFraction) {
                // Each further digit weighs one radix step less: 1.25 grows from 1 to 1.2 to 1.25,
                // and 1.1b gives 1.5.
                dScale /= nRadix;
                dValue += nDigit * dScale;
            } else {
                dValue = dValue * nRadix + nDigit;
            }
        } else if (ch == u'.' && !bFraction) {
            bFraction = true;
        } else {
            // The suffix is consumed with the number. In radix 2 the letter b has the digit value
            // 11, which is too large, and so comes here.
            if (IsRadixSuffix(ch)) {
                ++m_nCursor;
            }
            break;
        }
        ++m_nCursor;
    }
    return bNegative ? -dValue : dValue;
}

// A dot ends the number, so 3.7 gives 3 and leaves the cursor on the dot.
int64_t EStreamWideString::GetInteger64(int nRadix) {
    bool bNegative = false;
    if (!BeginNumber(&nRadix, &bNegative)) {
        return 0;
    }
    uint64_t nValue = 0;
    while (m_nCursor < m_nLength) {
        const char16_t ch = m_pText[m_nCursor];
        const int nDigit = WideHexValue(ch);
        if (nDigit >= 0 && nDigit < nRadix) {
            // Unsigned arithmetic makes an overflow wrap modulo 2^64 instead of being undefined.
            nValue = nValue * static_cast<uint64_t>(nRadix) + static_cast<uint64_t>(nDigit);
            ++m_nCursor;
            continue;
        }
        if (IsRadixSuffix(ch)) {
            ++m_nCursor;
        }
        break;
    }
    if (bNegative) {
        // Negating the unsigned value avoids signed overflow for the lowest 64-bit number, whose
        // magnitude has no positive signed form.
        nValue = 0 - nValue;
    }
    return static_cast<int64_t>(nValue);
}

// Keeps the low 32 bits without limiting the range: 4294967297 gives 1, and 0FFFFFFFFh gives -1.
int32_t EStreamWideString::GetInteger(int nRadix) {
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(GetInteger64(nRadix))));
}
