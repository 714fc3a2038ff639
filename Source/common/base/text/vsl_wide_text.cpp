// Text helpers of the description tree's reader and writer: entity and
// escape decoding, escape and XML encoding, number radix detection and real
// numbers of attribute values.
#include <cstdint>

#include "common/base/text/vsl_description.h"
#include "common/base/vsl_string.h"

namespace {

// Yields 0 to 15 for a hexadecimal digit of either case and -1 for anything else, so callers test
// for >= 0 before they use the value. 'b' gives 98 - 97 + 10 = 11.
inline int TextHexValue(char16_t ch) {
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

const char16_t kUpperHex[] = u"0123456789ABCDEF";

// Whether the n characters at p equal the zero-terminated name.
bool NameEquals(const char16_t* p, uint32_t n, const char16_t* pszName) {
    uint32_t i = 0;
    for (; i < n; ++i) {
        // The test for the zero comes first, so a run longer than pszName never reads past its
        // end.
        if (pszName[i] == 0 || pszName[i] != p[i]) {
            return false;
        }
    }
    // Rejects a mere prefix: "l" against "lt" leaves the loop at i = 1, where pszName still holds
    // 't'.
    return pszName[i] == 0;
}

// Writes the code point as one unit or a surrogate pair; returns the count.
uint32_t PutCodePoint(char16_t* pOut, uint32_t nCode) {
    if (nCode < 0x10000) {
        pOut[0] = static_cast<char16_t>(nCode);
        return 1;
    }
    // The caller must pass at most 0x10FFFF and give room for two units. 0x1F600 becomes 0xF600
    // here; its upper ten bits, 0x3D, make 0xD83D and its lower ten, 0x200, make 0xDE00.
    nCode -= 0x10000;
    pOut[0] = static_cast<char16_t>(0xD800 | (nCode >> 10));
    pOut[1] = static_cast<char16_t>(0xDC00 | (nCode & 0x3FF));
    return 2;
}

}  // namespace

// Decodes in a single pass, and what a reference produced is not read again: "&amp;lt;" becomes
// the text "&lt;", not "<".
void EWideString::DecodeXMLEntities() {
    if (m_nLength == 0 || FindChar(u'&') < 0) {
        return;
    }
    // The result is never longer than the text: write it over the text,
    // behind the read position.
    if (!OwnText()) {
        return;
    }
    char16_t* p = m_pText;
    const uint32_t n = m_nLength;
    uint32_t nOut = 0;
    uint32_t i = 0;
    while (i < n) {
        const char16_t ch = p[i];
        if (ch != u'&') {
            p[nOut++] = ch;
            ++i;
            continue;
        }
        // The search runs to the next ';' however far away it is, so the name found may be
        // ordinary text with further '&' in it. Such a name matches nothing below.
        uint32_t nSemicolon = i + 1;
        while (nSemicolon < n && p[nSemicolon] != u';') {
            ++nSemicolon;
        }
        if (nSemicolon >= n) {
            // No ';' after it: the rest stays as it is.
            while (i < n) {
                p[nOut++] = p[i++];
            }
            break;
        }
        uint32_t nFrom = i + 1;
        uint32_t nTo = nSemicolon;
        // Blanks and control characters around the name are ignored, so "& lt ;" counts as "&lt;".
        while (nFrom < nTo && p[nFrom] <= 0x20) {
            ++nFrom;
        }
        while (nTo > nFrom && p[nTo - 1] <= 0x20) {
            --nTo;
        }
        const char16_t* pName = p + nFrom;
        const uint32_t nName = nTo - nFrom;
        char16_t chNamed = 0;
        uint32_t nCode = 0;
        if (NameEquals(pName, nName, u"lt")) {
            chNamed = u'<';
        } else if (NameEquals(pName, nName, u"gt")) {
            chNamed = u'>';
        } else if (NameEquals(pName, nName, u"quot")) {
            chNamed = u'"';
        } else if (NameEquals(pName, nName, u"amp")) {
            chNamed = u'&';
        } else if (NameEquals(pName, nName, u"nbsp")) {
            chNamed = u' ';
        } else if (nName >= 1 && pName[0] == u'#') {
            // Only decimal references are decoded: "#65" runs through 6 to 65, while the 'x' of
            // "#x41" clears bDigits. Adding digits stops once the value has passed 0x10FFFF, so a
            // long row of digits cannot wrap nCode round to a valid code.
            bool bDigits = true;
            for (uint32_t k = 1; k < nName && bDigits; ++k) {
                const char16_t d = pName[k];
                if (d < u'0' || d > u'9') {
                    bDigits = false;
                } else if (nCode <= 0x10FFFF) {
                    nCode = nCode * 10 + (d - u'0');
                }
            }
            // A reference to 0 or beyond the range of UTF-16 stays as text.
            if (!bDigits || nCode == 0 || nCode > 0x10FFFF) {
                nCode = 0;
            }
        }
        // Only the '&' is copied and reading goes on right behind it, not behind the ';'. In "A &
        // B &lt; C" the first '&' finds the name "B &lt", stays as text, and the real reference
        // after it is still decoded.
        if (chNamed == 0 && nCode == 0) {
            p[nOut++] = ch;
            ++i;
            continue;
        }
        if (chNamed != 0) {
            p[nOut++] = chNamed;
        } else {
            // Two units at most, from a reference of at least four.
            char16_t units[2];
            const uint32_t nUnits = PutCodePoint(units, nCode);
            for (uint32_t k = 0; k < nUnits; ++k) {
                p[nOut++] = units[k];
            }
        }
        i = nSemicolon + 1;
    }
    m_nLength = nOut;
    p[nOut] = 0;
}

// Each escape takes at least two units and leaves at most one, so nOut stays behind i and the text
// can be decoded in place. A doubled backslash is consumed as a pair: backslash, backslash, 'n'
// gives a backslash and an 'n', not a line feed.
void EWideString::DecodeEscapes() {
    if (m_nLength == 0 || FindChar(u'\\') < 0) {
        return;
    }
    if (!OwnText()) {
        return;
    }
    char16_t* p = m_pText;
    const uint32_t n = m_nLength;
    uint32_t nOut = 0;
    uint32_t i = 0;
    while (i < n) {
        const char16_t ch = p[i++];
        if (ch != u'\\') {
            p[nOut++] = ch;
            continue;
        }
        if (i >= n) {
            break;  // a backslash at the very end is dropped
        }
        const char16_t chNext = p[i++];
        switch (chNext) {
            case u'n':
                p[nOut++] = u'\n';
                break;
            case u'r':
                p[nOut++] = u'\r';
                break;
            case u't':
                p[nOut++] = u'\t';
                break;
            case u'v':
                p[nOut++] = u'\v';
                break;
            case u'b':
                p[nOut++] = u'\b';
                break;
            case u'a':
                p[nOut++] = u'\a';
                break;
            case u'f':
                p[nOut++] = u'\f';
                break;
            // Takes up to three hexadecimal digits, so the value stays within 0xFFF: \x41G gives
            // 'A' and then 'G', but \x01B is the single unit 0x1B. EncodeEscapes pads its output
            // because of this. Without any digit the 'x' itself remains.
            case u'x': {
                uint32_t nCode = 0;
                int nDigits = 0;
                while (nDigits < 3 && i < n && TextHexValue(p[i]) >= 0) {
                    nCode = nCode * 16 + static_cast<uint32_t>(TextHexValue(p[i]));
                    ++i;
                    ++nDigits;
                }
                p[nOut++] = nDigits == 0 ? u'x' : static_cast<char16_t>(nCode);
                break;
            }
            default:
                // Octal, with the digit already read as the first of at most three: \101 runs
                // through 1 and 8 to 65, 'A'. The largest value is \777, 511. \8 is not octal and
                // gives '8'.
                if (chNext >= u'0' && chNext <= u'7') {
                    uint32_t nCode = chNext - u'0';
                    int nDigits = 1;
                    while (nDigits < 3 && i < n && p[i] >= u'0' && p[i] <= u'7') {
                        nCode = nCode * 8 + (p[i] - u'0');
                        ++i;
                        ++nDigits;
                    }
                    p[nOut++] = static_cast<char16_t>(nCode);
                } else {
                    // \? \\ \" \' and any other character: the character.
                    p[nOut++] = chNext;
                }
                break;
        }
    }
    m_nLength = nOut;
    p[nOut] = 0;
}

// Writes escapes that DecodeEscapes turns back into the same characters. The first loop only looks
// for something to escape, so text without any is left untouched and no second string is built.
void EWideString::EncodeEscapes() {
    const char16_t* p = GetText();
    const uint32_t n = m_nLength;
    bool bAny = false;
    for (uint32_t i = 0; i < n && !bAny; ++i) {
        bAny = p[i] < 0x20 || p[i] == u'"' || p[i] == u'\'' || p[i] == u'\\';
    }
    if (!bAny) {
        return;
    }
    // p points into this string's own text, so the result grows in a separate string and replaces
    // the text only at the end.
    EWideString wstrOut;
    wstrOut.GetBuffer(n + n / 2 + 8);
    for (uint32_t i = 0; i < n; ++i) {
        const char16_t ch = p[i];
        switch (ch) {
            case u'"':
                wstrOut.Append(u"\\\"");
                break;
            case u'\'':
                wstrOut.Append(u"\\'");
                break;
            case u'\n':
                wstrOut.Append(u"\\n");
                break;
            case u'\r':
                wstrOut.Append(u"\\r");
                break;
            case u'\t':
                wstrOut.Append(u"\\t");
                break;
            case u'\\':
                wstrOut.Append(u"\\\\");
                break;
            default:
                if (ch < 0x20) {
                    wstrOut.Append(u"\\x");
                    // A hexadecimal digit behind the escape would be read as its third digit. The
                    // extra '0' fills that place: unit 1 followed by 'B' is written as \x001B and
                    // decodes as 1 and 'B', whereas \x01B would decode as 0x1B.
                    if (i + 1 < n && TextHexValue(p[i + 1]) >= 0) {
                        wstrOut.AppendChar(u'0');
                    }
                    wstrOut.AppendChar(kUpperHex[ch >> 4]);
                    wstrOut.AppendChar(kUpperHex[ch & 15]);
                } else {
                    wstrOut.AppendChar(ch);
                }
                break;
        }
    }
    AssignString(wstrOut);
}

// Returns 16, 8 or 10, or -1 if the text does not start as a number. The first character behind
// the digits decides: "1Fh" gives 16, "17o" gives 8, "25px" gives 10. Hexadecimal letters count as
// digits but do not select 16 themselves, so a bare "FF" gives 10.
int EWideString::DetectRadix(bool bFractions) const {
    const char16_t* p = GetText();
    bool bDigit = false;
    bool bSignOpen = true;
    bool bDot = false;
    for (uint32_t i = 0; i < m_nLength; ++i) {
        const char16_t ch = p[i];
        if (ch <= 0x20) {
            continue;
        }
        if (TextHexValue(ch) >= 0) {
            bDigit = true;
            bSignOpen = false;
            continue;
        }
        // One sign is accepted, and only before the first digit; in "-+5" the second sign falls
        // through to the -1 below.
        if ((ch == u'+' || ch == u'-') && bSignOpen && !bDigit) {
            bSignOpen = false;
            continue;
        }
        // Without bFractions the point ends the number like any other character: "1.5" gives 10,
        // but ".5" gives -1 because no digit came before it.
        if (ch == u'.' && bFractions && !bDot) {
            bDot = true;
            continue;
        }
        if (!bDigit) {
            return -1;
        }
        if (ch == u'H' || ch == u'h') {
            return 16;
        }
        if (ch == u'O' || ch == u'o') {
            return 8;
        }
        return 10;
    }
    return bDigit ? 10 : -1;
}

// Reads up to the first character that cannot belong to the number, so a suffix such as 'h' or
// "px" ends it without an error. nRadix may be 16 at most, the limit of TextHexValue. The value
// read so far is returned even when *pnError is set to 1.
double EWideString::ToReal(int nRadix, int* pnError) const {
    const char16_t* p = GetText();
    double dValue = 0.0;
    double dScale = 1.0;
    bool bNegative = false;
    bool bSignOpen = true;
    bool bDigit = false;
    bool bFraction = false;
    bool bError = false;
    for (uint32_t i = 0; i < m_nLength; ++i) {
        const char16_t ch = p[i];
        if (ch <= 0x20) {
            continue;
        }
        const int nDigit = TextHexValue(ch);
        if (nDigit >= 0) {
            // Letters are tried as digits before anything else, so there is no exponent form:
            // "12e3" in radix 10 meets 'e' as 14, stops with an error and returns 12.
            if (nDigit >= nRadix) {
                bError = true;
                break;
            }
            if (bFraction) {
                // Each digit behind the point weighs one nRadix-th of the one before: "2.5" in
                // radix 10 adds 5 * 0.1 to 2, and ".8" in radix 16 adds 8 / 16 = 0.5.
                dScale /= nRadix;
                dValue += nDigit * dScale;
            } else {
                dValue = dValue * nRadix + nDigit;
            }
            bDigit = true;
            bSignOpen = false;
            continue;
        }
        if ((ch == u'+' || ch == u'-') && bSignOpen) {
            bNegative = ch == u'-';
            bSignOpen = false;
            continue;
        }
        if (ch == u'.' && !bFraction) {
            bFraction = true;
            bSignOpen = false;
            continue;
        }
        break;
    }
    if (pnError != nullptr) {
        *pnError = (bError || !bDigit) ? 1 : 0;
    }
    return bNegative ? -dValue : dValue;
}

void EWideString::TrimLeft() {
    const char16_t* p = GetText();
    uint32_t n = 0;
    while (n < m_nLength && p[n] <= 0x20) {
        ++n;
    }
    if (n == 0) {
        return;
    }
    if (n == m_nLength) {
        Empty();
        return;
    }
    // The rest is copied out first because p points into the text that AssignString is about to
    // replace.
    EWideString wstrRest(p + n, static_cast<int>(m_nLength - n));
    AssignString(wstrRest);
}

void vslEncodeXMLText(EWideString& wstrResult, const EWideString& wstrText, int nIndent) {
    // Emptying the result below would wipe out the source if both were the same string, so the
    // text is copied and the call repeated with the copy.
    if (&wstrResult == &wstrText) {
        const EWideString wstrCopy(wstrText);
        vslEncodeXMLText(wstrResult, wstrCopy, nIndent);
        return;
    }
    const char16_t* p = wstrText.GetText();
    const uint32_t n = wstrText.GetLength();
    // The result's buffer is reused from call to call.
    wstrResult.Empty();
    uint32_t nRun = 0;  // start of the characters kept as they are
    char16_t reference[8];
    for (uint32_t i = 0; i < n; ++i) {
        const char16_t ch = p[i];
        // Nothing above '>' is escaped: most characters stop here.
        if (ch > u'>') {
            continue;
        }
        const char16_t* pszEntity = nullptr;
        switch (ch) {
            case u'<':
                pszEntity = u"&lt;";
                break;
            case u'>':
                pszEntity = u"&gt;";
                break;
            case u'"':
                pszEntity = u"&quot;";
                break;
            case u'&':
                pszEntity = u"&amp;";
                break;
            default:
                // The space is included, so "a b" becomes "a&#32;b" and leading or trailing blanks
                // stay explicit. For 32 the digits are 32 / 10 = 3 and 32 % 10 = 2; a tab needs
                // one digit, "&#9;". With the final zero at most six units of reference are used.
                if (ch <= 0x20) {
                    // "&#", the decimal value (at most two digits), ';'.
                    int k = 0;
                    reference[k++] = u'&';
                    reference[k++] = u'#';
                    if (ch >= 10) {
                        reference[k++] = static_cast<char16_t>(u'0' + ch / 10);
                    }
                    reference[k++] = static_cast<char16_t>(u'0' + ch % 10);
                    reference[k++] = u';';
                    reference[k] = 0;
                    pszEntity = reference;
                }
                break;
        }
        // Other characters up to '>' stay in the run, the apostrophe among them, so an attribute
        // value must be put between double quotes.
        if (pszEntity == nullptr) {
            continue;
        }
        // Kept characters are appended as a block when an entity interrupts them: for "ab<c", "ab"
        // goes out at i = 2, nRun moves to 3, and "c" follows after the loop.
        if (i > nRun) {
            wstrResult.AppendBuffer(p + nRun, i - nRun);
        }
        nRun = i + 1;
        wstrResult.Append(pszEntity);
        // The line feed is already written as "&#10;"; the raw line break and tabs only lay out
        // the output, and DecodeXMLEntities does not remove them. A negative nIndent turns this
        // off, 0 breaks without tabs, and a line feed at the very end gets no break.
        if (ch == u'\n' && nIndent >= 0 && i + 1 < n) {
            wstrResult.Append(u"\r\n");
            for (int t = 0; t < nIndent; ++t) {
                wstrResult.AppendChar(u'\t');
            }
        }
    }
    if (n > nRun) {
        wstrResult.AppendBuffer(p + nRun, n - nRun);
    }
}
