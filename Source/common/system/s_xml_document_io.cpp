// Reading an SXMLDocument from XML text and writing it back.
//
// The reader walks the text directly (a UTF-8 document's bytes as they are,
// any other encoding decoded to UTF-16 first), with the string parser's
// token classes: a word is a run of units that are not punctuation
// (blanks, DEL and the ASCII symbols other than _ ? @); the special marks
// " ' ( ) , ; < > [ ] { } are one-unit tokens; a run of other symbols is an
// operator token. The parser object holds the text and is positioned at each
// fault before it is reported.
#include <emmintrin.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "common/base/text/vsl_charset.h"
#include "common/system/s_file_interface.h"
#include "common/system/s_file_opener.h"
#include "common/system/s_string_parser.h"
#include "common/system/s_text_encoding.h"
#include "common/system/s_xml_document.h"
#include "platform/core/page_memory.h"

namespace SSystem {

namespace {

// Asks for large pages under the whole large pages that a fresh block spans
// (a hint only; a text of a few megabytes often spans one).
void AdviseLargePages(void* pBlock, size_t nBytes) {
    constexpr uintptr_t kMask = Platform::kLargePageSize - 1;
    if (pBlock == nullptr || nBytes < Platform::kLargePageSize) {
        return;
    }
    const uintptr_t nStart = (reinterpret_cast<uintptr_t>(pBlock) + kMask) & ~kMask;
    const uintptr_t nEnd = (reinterpret_cast<uintptr_t>(pBlock) + nBytes) & ~kMask;
    if (nEnd > nStart) {
        Platform::PageAdviseLarge(reinterpret_cast<void*>(nStart), nEnd - nStart);
    }
}

// The block a file's bytes are read into (see SXMLArena::TakeReadBlock).
class XmlReadBlock {
public:
    XmlReadBlock() = default;
    explicit XmlReadBlock(size_t nBytes)
        : m_p(static_cast<uint8_t*>(SXMLArena::TakeReadBlock(nBytes))) {}
    XmlReadBlock(XmlReadBlock&& other) noexcept : m_p(other.m_p) { other.m_p = nullptr; }
    XmlReadBlock& operator=(XmlReadBlock&& other) noexcept {
        if (this != &other) {
            Free();
            m_p = other.m_p;
            other.m_p = nullptr;
        }
        return *this;
    }
    XmlReadBlock(const XmlReadBlock&) = delete;
    XmlReadBlock& operator=(const XmlReadBlock&) = delete;
    ~XmlReadBlock() { Free(); }
    uint8_t* get() const { return m_p; }
    // Gives the block up (to whoever gives it back with
    // SXMLArena::GiveReadBlock).
    void release() { m_p = nullptr; }

private:
    void Free() {
        SXMLArena::GiveReadBlock(m_p);
        m_p = nullptr;
    }
    uint8_t* m_p = nullptr;
};

// Token classes of the units below 0x80, taken from the parser's own tests.
struct TokenTable {
    uint8_t m_kind[128];  // 0 word unit, 1 operator symbol, 2 special mark, 3 blank
    TokenTable() {
        for (char16_t c = 0; c < 128; ++c) {
            m_kind[c] = c <= 0x20 ? 3 : vslIsSpecialMark(c) ? 2 : vslIsPunctuation(c) ? 1 : 0;
        }
    }
};
const TokenTable g_tokens;

inline bool IsXmlBlank(char16_t c) {
    return c <= 0x20;
}

// Narrows [a, b) of p to the part between its leading and trailing blanks
// (a reference's name between '&' and ';').
template <class Unit>
void TrimXmlBlanks(const Unit* p, uint32_t& a, uint32_t& b) {
    while (a < b && IsXmlBlank(p[a])) {
        ++a;
    }
    while (b > a && IsXmlBlank(p[b - 1])) {
        --b;
    }
}

// The text being read: the UTF-16 units of a parser, or the UTF-8 bytes of a
// document in memory, read as they are. Only ASCII units delimit anything,
// and the UTF-8 decoder never takes an ASCII byte into a sequence, so a
// piece between two delimiters decodes to exactly the units that decoding
// the whole text gives there. A report positions a UTF-16 parser at the same
// place (for bytes, one over the text decoded when the first report comes).
template <class Unit>
class XmlSource;

template <>
class XmlSource<char16_t> {
public:
    explicit XmlSource(SStringParser& parser)
        : m_pText(parser.GetTextBuffer()), m_nLength(parser.GetTextLength()), m_parser(parser) {}
    SStringParser& ParserAt(uint32_t i) {
        m_parser.SeekIndex(i);
        return m_parser;
    }
    const char16_t* m_pText;
    uint32_t m_nLength;

private:
    SStringParser& m_parser;
};

template <>
class XmlSource<uint8_t> {
public:
    XmlSource(const uint8_t* pText, uint32_t nLength) : m_pText(pText), m_nLength(nLength) {}
    SStringParser& ParserAt(uint32_t i) {
        if (!m_bDecoded) {
            m_bDecoded = true;
            if (m_nLength != 0) {
                char16_t* pOut = m_strDecoded.ReserveBuffer(m_nLength);
                const int nDone = vslUTF8ToUnicode(pOut, static_cast<int>(m_nLength),
                                                   reinterpret_cast<const char*>(m_pText),
                                                   static_cast<int>(m_nLength));
                m_strDecoded.SetBufferLength(nDone);
            }
            m_parser.AttachBuffer(m_strDecoded.GetText(),
                                  static_cast<int>(m_strDecoded.GetLength()));
        }
        const uint32_t nUnits =
            i == 0 ? 0
                   : static_cast<uint32_t>(vslUTF8ToUnicode(
                         nullptr, 0, reinterpret_cast<const char*>(m_pText), static_cast<int>(i)));
        m_parser.SeekIndex(nUnits);
        return m_parser;
    }
    const uint8_t* m_pText;
    uint32_t m_nLength;

private:
    bool m_bDecoded = false;
    SString m_strDecoded;
    SStringParser m_parser;
};

// The units of a piece of the text appended to a string.
inline void AppendUnits(SString& str, const char16_t* p, uint32_t n) {
    str.AppendText(p, static_cast<int>(n));
}
// Widens the ASCII bytes at the start of p[0, n) into pOut; returns how
// many there were.
inline uint32_t WidenAscii(char16_t* pOut, const uint8_t* p, uint32_t n) {
    uint32_t k = 0;
    // sixteen bytes a step, then the last eight (over bytes already done)
    const __m128i zero = _mm_setzero_si128();
    for (; k + 16 <= n; k += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k));
        if (_mm_movemask_epi8(v) != 0) {
            break;
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(pOut + k), _mm_unpacklo_epi8(v, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(pOut + k + 8), _mm_unpackhi_epi8(v, zero));
    }
    if (n >= 8 && k < n && k + 16 > n) {
        // the last eight bytes, which may go back over bytes done above
        const uint32_t nLast = n - 8;
        const __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + nLast));
        bool bAscii = (_mm_movemask_epi8(v) & 0xFF) == 0;
        if (bAscii && nLast > k) {
            // the eight bytes from k, before the last eight
            const __m128i w = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + k));
            bAscii = (_mm_movemask_epi8(w) & 0xFF) == 0;
            if (bAscii) {
                _mm_storeu_si128(reinterpret_cast<__m128i*>(pOut + k), _mm_unpacklo_epi8(w, zero));
            }
        }
        if (bAscii) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(pOut + nLast), _mm_unpacklo_epi8(v, zero));
            return n;
        }
    }
    for (; k + 8 <= n; k += 8) {
        uint64_t w;
        std::memcpy(&w, p + k, sizeof(w));
        if ((w & 0x8080808080808080ull) != 0) {
            break;
        }
        for (uint32_t j = 0; j < 8; ++j) {
            pOut[k + j] = static_cast<char16_t>(p[k + j]);
        }
    }
    for (; k < n && p[k] < 0x80; ++k) {
        pOut[k] = p[k];
    }
    return k;
}
// Decodes UTF-8 bytes p[0, n) into out (room for n units): the ASCII run
// widened at once, the rest through the decoder. Returns the units written.
inline int DecodeUnits(char16_t* pOut, const uint8_t* p, uint32_t n) {
    const uint32_t nAscii = WidenAscii(pOut, p, n);
    int nDone = static_cast<int>(nAscii);
    if (nAscii < n) {
        nDone += vslUTF8ToUnicode(pOut + nAscii, static_cast<int>(n - nAscii),
                                  reinterpret_cast<const char*>(p + nAscii),
                                  static_cast<int>(n - nAscii));
    }
    return nDone;
}
inline void AppendUnits(SString& str, const uint8_t* p, uint32_t n) {
    if (n == 0) {
        str.AppendText(u"", 0);
        return;
    }
    const uint32_t nOld = str.GetLength();
    char16_t* pOut = str.ReserveAppendBuffer(nOld + n);
    if (pOut == nullptr || str.GetLength() != nOld) {
        return;
    }
    pOut += nOld;
    const int nDone = DecodeUnits(pOut, p, n);
    str.SetBufferLength(static_cast<int>(nOld) + nDone);
}
inline void AssignUnits(SString& str, const char16_t* p, uint32_t n) {
    str.AssignText(p, static_cast<int>(n));
}
inline void AssignUnits(SString& str, const uint8_t* p, uint32_t n) {
    // One block of the exact size for a new string (not a block of one unit
    // that the append then grows).
    char16_t* pOut = n != 0 ? str.ReserveBuffer(n) : nullptr;
    if (pOut == nullptr || str.GetCapacity() < n + 1) {
        str.Resize(0);
        AppendUnits(str, p, n);
        return;
    }
    const int nDone = DecodeUnits(pOut, p, n);
    str.SetBufferLength(nDone);
}
inline void AppendUnits(std::u16string& str, const char16_t* p, uint32_t n) {
    str.append(p, n);
}
inline void AppendUnits(std::u16string& str, const uint8_t* p, uint32_t n) {
    const size_t nOld = str.size();
    str.resize(nOld + n);
    const int nDone = n == 0 ? 0 : DecodeUnits(&str[nOld], p, n);
    str.resize(nOld + static_cast<size_t>(nDone));
}

// The first of the units [i, n) equal to c (an ASCII unit), or n.
inline uint32_t FindUnit(const char16_t* p, uint32_t i, uint32_t n, char16_t c) {
    while (i < n && p[i] != c) {
        ++i;
    }
    return i;
}
inline uint32_t FindUnit(const uint8_t* p, uint32_t i, uint32_t n, char16_t c) {
    if (i >= n) {
        return n;
    }
    const void* q = std::memchr(p + i, static_cast<int>(c), n - i);
    return q != nullptr ? static_cast<uint32_t>(static_cast<const uint8_t*>(q) - p) : n;
}

// The first of the bytes [i, n) equal to the quote q or to '&', or n.
inline uint32_t FindQuoteOrAmp(const uint8_t* p, uint32_t i, uint32_t n, uint8_t q) {
    const __m128i quote = _mm_set1_epi8(static_cast<char>(q));
    const __m128i amp = _mm_set1_epi8('&');
    for (; i + 16 <= n; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        const int nMask =
            _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, amp)));
        if (nMask != 0) {
            return i + static_cast<uint32_t>(__builtin_ctz(static_cast<unsigned>(nMask)));
        }
    }
    for (; i < n; ++i) {
        if (p[i] == q || p[i] == '&') {
            return i;
        }
    }
    return n;
}

// A cursor in the text.
template <class Unit>
struct Cursor {
    XmlSource<Unit>& m_source;
    const Unit* m_pText;
    uint32_t m_nLength;
    uint32_t m_i;

    // The children of the elements being read, gathered here until each
    // element's end (one growing array for the whole read).
    std::vector<SXMLDocument*> m_pending;
    // The arena of the nodes read (null: each node on the heap), held for
    // the read.
    SXMLArena* m_pArena = nullptr;
    // Room for a name, value or short text before it goes into its node.
    SString m_strScratch;
    // The text stays where it is read until the end of the arena: a long
    // plain text may be kept as its bytes (see GetTextBytes); m_bViewed once
    // one is.
    bool m_bMayView = false;
    bool m_bViewed = false;
    // The attribute records of the element being read.
    std::vector<SXMLDocument::ATTRIBUTE_RECORD*> m_records;

    Cursor(XmlSource<Unit>& source, uint32_t i)
        : m_source(source), m_pText(source.m_pText), m_nLength(source.m_nLength), m_i(i) {}
    Cursor(const Cursor&) = delete;
    ~Cursor() {
        if (m_pArena != nullptr) {
            m_pArena->Release();
        }
    }
    void UseArena(SXMLArena* pArena) {
        if (pArena != nullptr) {
            pArena->AddRef();
        }
        if (m_pArena != nullptr) {
            m_pArena->Release();
        }
        m_pArena = pArena;
    }

    bool AtEnd() const { return m_i >= m_nLength; }
    char16_t Peek(uint32_t k = 0) const {
        return m_i + k < m_nLength ? static_cast<char16_t>(m_pText[m_i + k]) : char16_t(0);
    }
    void SkipBlanks() {
        uint32_t i = m_i;
        while (i < m_nLength && m_pText[i] <= 0x20) {
            ++i;
        }
        m_i = i;
    }
    // The ASCII text follows the cursor.
    bool Follows(const char16_t* pText, uint32_t n) const {
        if (m_nLength - m_i < n) {
            return false;
        }
        for (uint32_t k = 0; k < n; ++k) {
            if (static_cast<char16_t>(m_pText[m_i + k]) != pText[k]) {
                return false;
            }
        }
        return true;
    }
    // Index of the next occurrence of the ASCII text at or after the
    // cursor, or -1.
    int64_t Find(const char16_t* pText, uint32_t n) const {
        if (m_nLength < n) {
            return -1;
        }
        for (uint32_t k = m_i; k + n <= m_nLength; ++k) {
            k = FindUnit(m_pText, k, m_nLength - n + 1, pText[0]);
            if (k + n > m_nLength) {
                break;
            }
            uint32_t j = 1;
            while (j < n && static_cast<char16_t>(m_pText[k + j]) == pText[j]) {
                ++j;
            }
            if (j == n) {
                return k;
            }
        }
        return -1;
    }
    static bool IsWord(Unit c) { return c >= 0x80 || g_tokens.m_kind[c] == 0; }
    // The parser's token at the cursor (blanks skipped first): its kind
    // (-1 at the end) and its units.
    int Token(uint32_t& nStart) {
        SkipBlanks();
        nStart = m_i;
        return PassToken();
    }
    int PassToken() {
        if (m_i >= m_nLength) {
            return SStringParser::tokenInvalid;
        }
        const Unit c = m_pText[m_i++];
        if (c < 0x80) {
            uint8_t k = g_tokens.m_kind[c];
            if (k == 3) {
                return SStringParser::tokenInvalid;
            }
            if (k == 2) {
                return SStringParser::tokenSpecialMark;
            }
            if (k == 1) {
                uint32_t i = m_i;
                while (i < m_nLength && m_pText[i] < 0x80 && g_tokens.m_kind[m_pText[i]] == 1) {
                    ++i;
                }
                m_i = i;
                return SStringParser::tokenPunctuation;
            }
        }
        uint32_t i = m_i;
        while (i < m_nLength && IsWord(m_pText[i])) {
            ++i;
        }
        m_i = i;
        return SStringParser::tokenNormal;
    }
    void Report(SParserErrorInterface* pSink, const SString& strMessage, uint32_t nAt) {
        pSink->ReportError(&m_source.ParserAt(nAt), strMessage.GetText());
    }
    void Report(SParserErrorInterface* pSink, const char16_t* pwszMessage, uint32_t nAt) {
        pSink->ReportError(&m_source.ParserAt(nAt), pwszMessage);
    }
    void Warn(SParserErrorInterface* pSink, const char16_t* pwszMessage, uint32_t nAt) {
        pSink->ReportWarning(&m_source.ParserAt(nAt), pwszMessage);
    }
};

SParserErrorInterface g_silentSink;

inline SParserErrorInterface* SinkOr(SParserErrorInterface* pSink) {
    return pSink != nullptr ? pSink : &g_silentSink;
}

// The value of a character reference's digits (after "#" and the "x"),
// read as the string parser reads an integer in the radix.
template <class Unit>
int64_t ReferenceValue(const Unit* p, uint32_t n, int nRadix) {
    // plain digits, the usual form
    if (n != 0 && n <= 15) {
        uint64_t nValue = 0;
        uint32_t k = 0;
        for (; k < n; ++k) {
            const uint32_t c = p[k];
            uint32_t d;
            if (c >= u'0' && c <= u'9') {
                d = c - u'0';
            } else if (nRadix == 16 && c >= u'a' && c <= u'f') {
                d = c - u'a' + 10;
            } else if (nRadix == 16 && c >= u'A' && c <= u'F') {
                d = c - u'A' + 10;
            } else {
                break;
            }
            nValue = nValue * static_cast<uint64_t>(nRadix) + d;
        }
        if (k == n) {
            return static_cast<int64_t>(nValue);
        }
    }
    std::u16string strDigits;
    AppendUnits(strDigits, p, n);
    SStringParser number;
    number.AttachBuffer(strDigits.data(), static_cast<int>(strDigits.size()));
    return number.ReadInteger(nRadix);
}

// Appends the expansion of the reference named pName[0, n) (between '&'
// and ';', blanks trimmed); false, with nothing appended, when it is not
// expanded.
template <class Unit>
bool AppendReference(SString& strOut, const Unit* pName, uint32_t nName,
                     SXMLDocument::EntityMap& entities, std::u16string& strName) {
    bool bDone = false;
    if (nName >= 1 && pName[0] == u'#') {
        int nRadix = 10;
        uint32_t k = 1;
        if (nName >= 2 && (pName[1] == u'x' || pName[1] == u'X')) {
            nRadix = 16;
            k = 2;
        }
        const int64_t nValue = ReferenceValue(pName + k, nName - k, nRadix);
        strOut.AppendChar(static_cast<char16_t>(static_cast<uint64_t>(nValue) & 0xFFFF));
        bDone = true;
    } else {
        strName.clear();
        AppendUnits(strName, pName, nName);
        const SString* pValue = entities.Lookup(strName.c_str());
        if (pValue != nullptr) {
            if (pValue->GetLength() <= entities.m_nExpansionLeft) {
                entities.m_nExpansionLeft -= pValue->GetLength();
                strOut.Append(*pValue);
                bDone = true;
            } else {
                entities.m_bExhausted = true;
            }
        } else {
            static const struct {
                const char16_t* m_pName;
                char16_t m_wch;
            } kBuiltIn[] = {
                {u"lt", u'<'}, {u"gt", u'>'}, {u"quot", u'"'}, {u"amp", u'&'}, {u"nbsp", u' '}};
            for (const auto& e : kBuiltIn) {
                if (strName == e.m_pName) {
                    strOut.AppendChar(e.m_wch);
                    bDone = true;
                    break;
                }
            }
        }
    }
    return bDone;
}

// Appends the expansion of text[0, n) to the output.
template <class Unit>
void AppendExpanded(SString& strOut, const Unit* pText, uint32_t n,
                    SXMLDocument::EntityMap& entities) {
    uint32_t i = 0;
    std::u16string strName;
    while (i < n) {
        const uint32_t nAmp = FindUnit(pText, i, n, u'&');
        if (nAmp > i) {
            AppendUnits(strOut, pText + i, nAmp - i);
        }
        if (nAmp >= n) {
            return;
        }
        const uint32_t nSemi = FindUnit(pText, nAmp + 1, n, u';');
        if (nSemi >= n) {
            AppendUnits(strOut, pText + nAmp, n - nAmp);
            return;
        }
        uint32_t a = nAmp + 1;
        uint32_t b = nSemi;
        TrimXmlBlanks(pText, a, b);
        const bool bDone = AppendReference(strOut, pText + a, b - a, entities, strName);
        if (!bDone) {
            AppendUnits(strOut, pText + nAmp, nSemi + 1 - nAmp);
        }
        i = nSemi + 1;
    }
}

// Sets the string to the expansion of text[0, n).
template <class Unit>
void AssignExpanded(SString& strOut, const Unit* pText, uint32_t n,
                    SXMLDocument::EntityMap& entities) {
    if (n == 0) {
        strOut.Resize(0);
        return;
    }
    if (FindUnit(pText, 0, n, u'&') >= n) {
        AssignUnits(strOut, pText, n);
        return;
    }
    strOut.Resize(0);
    AppendExpanded(strOut, pText, n, entities);
}

// The text content of a node from UTF-8 bytes t[i, nEnd) appended to a
// string with room for nEnd - i more units: line by line, each line trimmed
// of blanks, references expanded, as AppendExpanded over each trimmed line
// gives it. Runs of plain ASCII are widened 16 bytes a step straight into the
// string's buffer; a piece with other bytes is decoded as the same piece
// that AppendExpanded decodes. Returns false, with nothing appended, when the
// string lacks the room.
bool AppendTextContent(SString& strOut, const uint8_t* t, uint32_t i, uint32_t nEnd,
                       SXMLDocument::EntityMap& entities) {
    uint32_t o = strOut.GetLength();
    char16_t* pOut = strOut.GetBuffer();
    if (pOut == nullptr || strOut.GetCapacity() < o + (nEnd - i) + 1) {
        return false;
    }
    std::u16string strName;
    // After an operation through the string's own functions: the length
    // written so far taken back, room for the rest of the bytes again (each
    // byte gives at most one unit, except through a declared entity).
    auto resume = [&]() -> bool {
        o = strOut.GetLength();
        pOut = strOut.ReserveAppendBuffer(o + (nEnd - i));
        return pOut != nullptr && strOut.GetCapacity() >= o + (nEnd - i) + 1;
    };
    // The end of the line holding index k (its CR, LF or nEnd), and the end of
    // its text with the blanks before that trimmed.
    // Both remember their last answer: a long line with a reference or a
    // longer sequence every few bytes would otherwise be scanned to its end
    // again for each of them. No line break lies in [nLineFrom, nLineTo), so
    // any k inside has the same end; a trimmed end taken from nTrimFrom on
    // gives max(nFrom, it) for every later nFrom of that line.
    uint32_t nLineFrom = 1;
    uint32_t nLineTo = 0;
    auto lineEnd = [&](uint32_t k) {
        if (k >= nLineFrom && k <= nLineTo) {
            return nLineTo;
        }
        uint32_t e = k;
        while (e < nEnd && t[e] != '\r' && t[e] != '\n') {
            ++e;
        }
        nLineFrom = k;
        nLineTo = e;
        return e;
    };
    uint32_t nTrimLine = UINT32_MAX;
    uint32_t nTrimFrom = 0;
    uint32_t nTrimmed = 0;
    auto trimmedEnd = [&](uint32_t nFrom, uint32_t nLineEnd) {
        if (nLineEnd == nTrimLine && nFrom >= nTrimFrom) {
            return std::max(nFrom, nTrimmed);
        }
        uint32_t e = nLineEnd;
        while (e > nFrom && IsXmlBlank(t[e - 1])) {
            --e;
        }
        nTrimLine = nLineEnd;
        nTrimFrom = nFrom;
        nTrimmed = e;
        return e;
    };
    const __m128i kBlankLimit = _mm_set1_epi8(0x21);
    const __m128i kBlank = _mm_set1_epi8(0x20);
    const __m128i kAmp = _mm_set1_epi8('&');
    const __m128i kZero = _mm_setzero_si128();
    for (;;) {
        // plain units: ASCII above U+0020 other than '&', and a single space
        // before such a unit (a run of blanks without a line break that the
        // text goes on after, which is kept as it is)
        while (i + 17 <= nEnd) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t + i));
            const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t + i + 1));
            // signed: bytes from 0x80 count as below 0x21 too
            const __m128i kept =
                _mm_and_si128(_mm_cmpeq_epi8(v, kBlank), _mm_cmpgt_epi8(next, kBlank));
            const __m128i stop = _mm_or_si128(
                _mm_andnot_si128(kept, _mm_cmplt_epi8(v, kBlankLimit)), _mm_cmpeq_epi8(v, kAmp));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(pOut + o), _mm_unpacklo_epi8(v, kZero));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(pOut + o + 8), _mm_unpackhi_epi8(v, kZero));
            const uint32_t nMask = static_cast<uint32_t>(_mm_movemask_epi8(stop));
            if (nMask == 0) {
                i += 16;
                o += 16;
                continue;
            }
            const uint32_t n = static_cast<uint32_t>(__builtin_ctz(nMask));
            i += n;
            o += n;
            break;
        }
        while (i < nEnd && t[i] > 0x20 && t[i] < 0x80 && t[i] != '&') {
            pOut[o++] = t[i++];
        }
        if (i >= nEnd) {
            break;
        }
        const uint8_t c = t[i];
        if (c <= 0x20) {
            // Blanks: dropped where they end a line, run into a line break or
            // end the text; kept as they are between two pieces of a line.
            uint32_t j = i;
            bool bBreak = false;
            while (j < nEnd && t[j] <= 0x20) {
                bBreak = bBreak || t[j] == '\r' || t[j] == '\n';
                ++j;
            }
            if (!bBreak && j < nEnd) {
                for (; i < j; ++i) {
                    pOut[o++] = t[i];
                }
            }
            i = j;
            continue;
        }
        if (c == '&') {
            // The usual reference, "&#" and decimal digits closed at once by
            // its ';': one unit, without looking for the end of the line
            // (the ';' is the first one after the '&', and nothing in
            // between is blank).
            if (i + 2 < nEnd && t[i + 1] == '#' && t[i + 2] - uint32_t{'0'} < 10u) {
                uint32_t j = i + 2;
                uint32_t nValue = 0;
                while (j < nEnd && j < i + 9 && t[j] - uint32_t{'0'} < 10u) {
                    nValue = nValue * 10 + (t[j] - uint32_t{'0'});
                    ++j;
                }
                if (j < nEnd && t[j] == ';') {
                    pOut[o++] = static_cast<char16_t>(nValue & 0xFFFF);
                    i = j + 1;
                    continue;
                }
            }
            const uint32_t nLine = lineEnd(i + 1);
            const uint32_t nSemi = FindUnit(t, i + 1, nLine, u';');
            if (nSemi >= nLine) {
                // no ';' on the line: the rest of the line as it is
                const uint32_t nStop = trimmedEnd(i, nLine);
                strOut.SetBufferLength(static_cast<int>(o));
                AppendUnits(strOut, t + i, nStop - i);
                i = nStop;
                if (!resume()) {
                    return true;
                }
                continue;
            }
            uint32_t a = i + 1;
            uint32_t b = nSemi;
            TrimXmlBlanks(t, a, b);
            if (b > a && t[a] == '#') {
                // a character reference: one unit, never more than its text
                int nRadix = 10;
                uint32_t k = a + 1;
                if (b - a >= 2 && (t[a + 1] == 'x' || t[a + 1] == 'X')) {
                    nRadix = 16;
                    ++k;
                }
                const int64_t nValue = ReferenceValue(t + k, b - k, nRadix);
                pOut[o++] = static_cast<char16_t>(static_cast<uint64_t>(nValue) & 0xFFFF);
                i = nSemi + 1;
                continue;
            }
            strOut.SetBufferLength(static_cast<int>(o));
            if (!AppendReference(strOut, t + a, b - a, entities, strName)) {
                AppendUnits(strOut, t + i, nSemi + 1 - i);
            }
            i = nSemi + 1;
            if (!resume()) {
                return true;
            }
            continue;
        }
        // A byte of a longer sequence: the piece up to the next '&' or the
        // end of the line's text decoded at once.
        const uint32_t nStop = trimmedEnd(i, lineEnd(i + 1));
        const uint32_t nPiece = FindUnit(t, i + 1, nStop, u'&');
        o += static_cast<uint32_t>(vslUTF8ToUnicode(pOut + o, static_cast<int>(nPiece - i),
                                                    reinterpret_cast<const char*>(t + i),
                                                    static_cast<int>(nPiece - i)));
        i = nPiece;
    }
    strOut.SetBufferLength(static_cast<int>(o));
    return true;
}

// All ASCII, and every '&' the first unit of "&#" (a character reference or
// text left as it is; never an entity). Sixteen bytes a step, each '&' with
// the byte after it; the last bytes one at a time.
bool IsPlainBytes(const uint8_t* t, uint32_t n) {
    const __m128i kAmp = _mm_set1_epi8('&');
    const __m128i kHash = _mm_set1_epi8('#');
    uint32_t i = 0;
    // the byte after the sixteen is read too, so that one is left over
    while (n - i >= 17) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t + i));
        const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t + i + 1));
        const __m128i lone = _mm_andnot_si128(_mm_cmpeq_epi8(w, kHash), _mm_cmpeq_epi8(v, kAmp));
        if (_mm_movemask_epi8(_mm_or_si128(v, lone)) != 0) {
            return false;
        }
        i += 16;
    }
    for (; i < n; ++i) {
        if (t[i] >= 0x80 || (t[i] == '&' && (i + 1 >= n || t[i + 1] != '#'))) {
            return false;
        }
    }
    return true;
}

const char16_t kTooDeep[] = u"要素の入れ子が深すぎます";
const char16_t kTooLarge[] = u"実体参照の展開が上限を超えました";

// Reports, once per read, that a reference was left unexpanded because the
// expansion allowance ran out.
template <class Unit>
uint32_t CheckExhausted(Cursor<Unit>& cur, SParserErrorInterface* pSink,
                        SXMLDocument::EntityMap& entities, uint32_t nAt) {
    if (!entities.m_bExhausted) {
        return 0;
    }
    entities.m_bExhausted = false;
    if (entities.m_bReported) {
        return 0;
    }
    entities.m_bReported = true;
    cur.Report(pSink, kTooLarge, nAt);
    return 1;
}

// The arena of the nodes read through a parser entry: the node's own, or a
// new one when the node's is placed in its own room (which no other node may
// hold).
template <class Unit>
void UseEntryArena(Cursor<Unit>& cur, SXMLArena* pArena) {
    if (pArena == nullptr || !pArena->IsInline()) {
        cur.UseArena(pArena);
        return;
    }
    SXMLArena* pFresh = SXMLArena::Create(1024, false);
    cur.UseArena(pFresh);
    if (pFresh != nullptr) {
        pFresh->Release();
    }
}

// The first block of a read's arena: about what the nodes of a document of
// n units take, within bounds (long texts have buffers of their own).
size_t ReadArenaBytes(uint32_t n) {
    size_t nBytes = static_cast<size_t>(n) * 6 + 1024;
    return nBytes < (size_t(256) << 10) ? nBytes : (size_t(256) << 10);
}

}  // namespace

// The reading steps over either kind of text; the sink is never null here.
template <class Unit>
struct SXMLDocument::Reading {
    using Cur = Cursor<Unit>;

    static uint32_t Name(SString& strName, Cur& cur, SParserErrorInterface* pSink) {
        uint32_t nStart;
        int nKind = cur.Token(nStart);
        auto reportBad = [&]() {
            SString strMessage(u"'");
            AppendUnits(strMessage, cur.m_pText + nStart, cur.m_i - nStart);
            strMessage.AppendText(u"' は不正な名前です");
            cur.Report(pSink, strMessage, nStart);
        };
        if (nKind != SStringParser::tokenNormal) {
            strName.Resize(0);
            reportBad();
            return 1;
        }
        AssignUnits(strName, cur.m_pText + nStart, cur.m_i - nStart);
        for (;;) {
            uint32_t nSave = cur.m_i;
            cur.SkipBlanks();
            char16_t c = cur.Peek();
            if (cur.AtEnd() || (c != u':' && c != u'-')) {
                cur.m_i = nSave;
                return 0;
            }
            ++cur.m_i;
            strName.AppendChar(c);
            nKind = cur.Token(nStart);
            if (nKind != SStringParser::tokenNormal) {
                reportBad();
                return 1;
            }
            AppendUnits(strName, cur.m_pText + nStart, cur.m_i - nStart);
        }
    }

    // Names of at most this many units may be read in place.
    static constexpr uint32_t kShortName = 64;

    // The word [nStart, cursor) as a name's units when it is a whole name
    // (the next unit past blanks is cEnd, or with cEnd 0 neither ':' nor '-')
    // of at most kShortName ASCII units: the text's own units or the word
    // widened into room; null otherwise. The cursor does not move.
    static const char16_t* ShortName(const Cur& cur, uint32_t nStart, char16_t* pRoom,
                                     char16_t cEnd) {
        const uint32_t n = cur.m_i - nStart;
        if (n > kShortName) {
            return nullptr;
        }
        uint32_t k = cur.m_i;
        while (k < cur.m_nLength && cur.m_pText[k] <= 0x20) {
            ++k;
        }
        if (cEnd != 0) {
            if (k >= cur.m_nLength || cur.m_pText[k] != cEnd) {
                return nullptr;
            }
        } else if (k < cur.m_nLength && (cur.m_pText[k] == u':' || cur.m_pText[k] == u'-')) {
            return nullptr;
        }
        if constexpr (sizeof(Unit) == 1) {
            return WidenAscii(pRoom, cur.m_pText + nStart, n) == n ? pRoom : nullptr;
        } else {
            return cur.m_pText + nStart;
        }
    }

    static uint32_t AttributeValue(SString& strValue, Cur& cur, EntityMap& entities,
                                   SParserErrorInterface* pSink) {
        uint32_t nErrors = 0;
        uint32_t nAt = cur.m_i;
        char16_t c = cur.Peek();
        if (!cur.AtEnd() && (c == u'"' || c == u'\'')) {
            uint32_t nStart = ++cur.m_i;
            uint32_t k = FindUnit(cur.m_pText, nStart, cur.m_nLength, c);
            AssignExpanded(strValue, cur.m_pText + nStart, k - nStart, entities);
            if (k >= cur.m_nLength) {
                cur.m_i = cur.m_nLength;
                cur.Report(pSink, u"タグ属性がクォーテーションで閉じられていません", nAt);
                ++nErrors;
            } else {
                cur.m_i = k + 1;
            }
        } else {
            cur.Warn(pSink, u"タグ属性がクォーテーションで囲まれていません", nAt);
            uint32_t nStart = cur.m_i;
            uint32_t nStop = cur.m_i;
            if (!cur.AtEnd() && (c == u'+' || c == u'-')) {
                ++cur.m_i;
                nStop = cur.m_i;
                char16_t d = cur.Peek();
                if (!cur.AtEnd() && ((d >= u'0' && d <= u'9') || (d >= u'A' && d <= u'Z') ||
                                     (d >= u'a' && d <= u'f'))) {
                    cur.PassToken();
                    nStop = cur.m_i;
                }
            } else if (cur.Token(nStart) != SStringParser::tokenInvalid) {
                nStop = cur.m_i;
            } else {
                nStop = nStart;
            }
            AssignExpanded(strValue, cur.m_pText + nStart, nStop - nStart, entities);
        }
        nErrors += CheckExhausted(cur, pSink, entities, nAt);
        return nErrors;
    }

    // A quoted value without references, closed on its line or later, in a
    // short enough run: decoded straight into the node's arena (as
    // AttributeValue reads it). False, with the cursor unmoved, otherwise.
    static bool PlainValue(SXMLDocument& node, ATTRIBUTE_RECORD& record, Cur& cur,
                           EntityMap& entities, SParserErrorInterface* pSink, uint32_t& nErrors) {
        const char16_t c = cur.Peek();
        if (cur.AtEnd() || (c != u'"' && c != u'\'')) {
            return false;
        }
        const uint32_t nAt = cur.m_i;
        const uint32_t nStart = nAt + 1;
        uint32_t k;
        if constexpr (sizeof(Unit) == 1) {
            // the closing quote and any '&' before it, sixteen bytes a step
            const uint32_t nAmp = FindQuoteOrAmp(cur.m_pText, nStart, cur.m_nLength, c);
            if (nAmp < cur.m_nLength && cur.m_pText[nAmp] == u'&') {
                return false;
            }
            k = nAmp;
        } else {
            k = FindUnit(cur.m_pText, nStart, cur.m_nLength, c);
            if (FindUnit(cur.m_pText, nStart, k, u'&') < k) {
                return false;
            }
        }
        const uint32_t n = k - nStart;
        if (k >= cur.m_nLength || n == 0 || n > kArenaTextUnits) {
            return false;
        }
        SXMLArena* pArena = node.GetArena();
        void* pRoom = pArena != nullptr
                          ? pArena->Allocate((static_cast<size_t>(n) + 1) * sizeof(char16_t))
                          : nullptr;
        if (pRoom == nullptr) {
            return false;
        }
        auto* pOut = static_cast<char16_t*>(pRoom);
        uint32_t nDone;
        if constexpr (sizeof(Unit) == 1) {
            nDone = static_cast<uint32_t>(DecodeUnits(pOut, cur.m_pText + nStart, n));
        } else {
            std::memcpy(pOut, cur.m_pText + nStart, static_cast<size_t>(n) * sizeof(char16_t));
            nDone = n;
        }
        pOut[nDone] = 0;
        record.m_value->m_strText.Borrow(pOut, nDone, n + 1);
        cur.m_i = k + 1;
        nErrors += CheckExhausted(cur, pSink, entities, nAt);
        return true;
    }

    static uint32_t Attributes(SXMLDocument& node, Cur& cur, EntityMap& entities,
                               SParserErrorInterface* pSink) {
        uint32_t nErrors = 0;
        // Names are gathered outside the library's heap: they are copied into
        // the map, and short-lived blocks there would leave holes among the
        // tree's own blocks.
        std::u16string strName;
        // Attributes are appended as they come and put in order once at the
        // end (an element may carry very many); the last of a name stays.
        // The records are gathered and stored in one array of the exact size.
        struct SortAtEnd {
            SXMLDocument& node;
            std::vector<ATTRIBUTE_RECORD*>& records;
            ~SortAtEnd() {
                const uint32_t nFirst = node.m_attributes.m_nLength;
                if (!records.empty()) {
                    node.AdoptRecords(records.data(), static_cast<uint32_t>(records.size()));
                    records.clear();
                }
                node.SortRecords(nFirst);
            }
        } sortAtEnd{node, cur.m_records};
        cur.m_records.clear();
        for (;;) {
            cur.SkipBlanks();
            if (cur.AtEnd()) {
                return nErrors;
            }
            char16_t c = cur.Peek();
            if (c == u'>' || c == u'/' || c == u'?') {
                return nErrors;
            }
            // A token other than a name inside the attribute's name.
            auto reportBadToken = [&](int nBadKind, uint32_t nAt) {
                if (nBadKind == SStringParser::tokenInvalid) {
                    cur.Report(pSink, u"タグ属性解釈中に終端に到達しました", nAt);
                } else {
                    SString strMessage(u"タグ属性解釈中に \"");
                    AppendUnits(strMessage, cur.m_pText + nAt, cur.m_i - nAt);
                    strMessage.AppendText(u"\" を発見しました");
                    cur.Report(pSink, strMessage, nAt);
                }
            };
            uint32_t nStart;
            int nKind = cur.Token(nStart);
            if (nKind != SStringParser::tokenNormal) {
                reportBadToken(nKind, nStart);
                return nErrors + 1;
            }
            // The usual name, one short word of ASCII units before its '=',
            // is taken from where it stands.
            char16_t shortName[kShortName];
            const char16_t* pName = ShortName(cur, nStart, shortName, u'=');
            uint32_t nName = cur.m_i - nStart;
            if (pName != nullptr) {
                cur.SkipBlanks();
                ++cur.m_i;  // the '='
            } else {
                strName.clear();
                AppendUnits(strName, cur.m_pText + nStart, cur.m_i - nStart);
                for (;;) {
                    cur.SkipBlanks();
                    c = cur.Peek();
                    if (!cur.AtEnd() && c == u'=') {
                        ++cur.m_i;
                        break;
                    }
                    if (cur.AtEnd() || (c != u':' && c != u'-')) {
                        cur.Report(pSink, u"タグ属性に = が見つかりません", cur.m_i);
                        return nErrors + 1;
                    }
                    ++cur.m_i;
                    strName.push_back(c);
                    nKind = cur.Token(nStart);
                    if (nKind != SStringParser::tokenNormal) {
                        reportBadToken(nKind, nStart);
                        return nErrors + 1;
                    }
                    AppendUnits(strName, cur.m_pText + nStart, cur.m_i - nStart);
                }
                pName = strName.data();
                nName = static_cast<uint32_t>(strName.size());
            }
            ATTRIBUTE_RECORD* pRecord = node.NewRecord();
            if (pRecord != nullptr && PlainValue(node, *pRecord, cur, entities, pSink, nErrors)) {
                node.SetReadName(pRecord->m_strName, pName, nName);
                cur.m_records.push_back(pRecord);
                continue;
            }
            SString& strValue = cur.m_strScratch;
            nErrors += AttributeValue(strValue, cur, entities, pSink);
            if (pRecord != nullptr) {
                node.SetReadName(pRecord->m_strName, pName, nName);
                node.SetNodeText(pRecord->m_value->m_strText, strValue.GetText(),
                                 strValue.GetLength(), false);
                cur.m_records.push_back(pRecord);
            }
        }
    }

    static uint32_t MarkupDeclaration(Cur& cur, EntityMap& entities, SParserErrorInterface* pSink) {
        uint32_t nErrors = 0;
        uint32_t nDepth = 1;
        ++cur.m_i;  // the '!'
        while (!cur.AtEnd()) {
            char16_t c = static_cast<char16_t>(cur.m_pText[cur.m_i]);
            if (c == u'<' && cur.Peek(1) == u'!') {
                ++nDepth;
                ++cur.m_i;
                if (cur.Follows(u"!ENTITY", 7)) {
                    cur.m_i += 7;
                    cur.SkipBlanks();
                    uint32_t nStart = cur.m_i;
                    while (!cur.AtEnd() && !IsXmlBlank(cur.m_pText[cur.m_i])) {
                        ++cur.m_i;
                    }
                    if (cur.m_i - nStart == 1 && cur.m_pText[nStart] == u'>') {
                        cur.Report(pSink, u"<!ENTITY> で定義名が見つかりません", nStart);
                        ++nErrors;
                        cur.m_i = nStart;  // the '>' still closes the definition
                        continue;
                    }
                    SString strName;
                    AssignUnits(strName, cur.m_pText + nStart, cur.m_i - nStart);
                    cur.SkipBlanks();
                    auto* pValue = new SString;
                    nErrors += AttributeValue(*pValue, cur, entities, pSink);
                    entities.SetAt(strName.GetText(), pValue);
                } else {
                    ++cur.m_i;
                }
                continue;
            }
            ++cur.m_i;
            if (c == u'>') {
                if (nDepth == 1) {
                    return nErrors;
                }
                --nDepth;
            }
        }
        return nErrors;
    }

    // The end tag's name follows the cursor exactly and is this element's
    // tag (only tags of ASCII units are compared here).
    static bool FollowsTag(const Cur& cur, const SString& strTag) {
        const uint32_t n = strTag.GetLength();
        if (n == 0 || cur.m_nLength - cur.m_i < n) {
            return false;
        }
        const char16_t* pTag = strTag.GetText();
        for (uint32_t k = 0; k < n; ++k) {
            if (sizeof(Unit) == 1 && pTag[k] >= 0x80) {
                return false;
            }
            if (static_cast<char16_t>(cur.m_pText[cur.m_i + k]) != pTag[k]) {
                return false;
            }
        }
        return true;
    }

    static uint32_t Content(SXMLDocument& node, Cur& cur, EntityMap& entities,
                            SParserErrorInterface* pSink, uint32_t nDepth) {
        uint32_t nErrors = 0;
        cur.SkipBlanks();
        if (cur.AtEnd()) {
            return 0;
        }
        // The children are gathered first and stored in one block of the
        // exact size: a growing array would leave a freed block behind at
        // every step.
        struct Gathered {
            SObjectArray<SXMLDocument>& m_children;
            std::vector<SXMLDocument*>& m_nodes;
            size_t m_nFirst;
            ~Gathered() {
                const size_t n = m_nodes.size() - m_nFirst;
                if (n != 0) {
                    m_children.Reserve(m_children.GetLength() + static_cast<uint32_t>(n));
                    for (size_t k = m_nFirst; k < m_nodes.size(); ++k) {
                        m_children.Add(m_nodes[k]);
                    }
                    m_nodes.resize(m_nFirst);
                }
            }
        } gathered{node.m_children, cur.m_pending, cur.m_pending.size()};
        for (;;) {
            cur.SkipBlanks();
            if (cur.AtEnd()) {
                return nErrors;
            }
            if (cur.Follows(u"</", 2)) {
                cur.m_i += 2;
                break;
            }
            SXMLDocument* pNode = NewInArena(cur.m_pArena);
            nErrors += Node(*pNode, cur, entities, pSink, nDepth + 1, true);
            if (pNode->m_nNodeType != nodeDocument || !pNode->m_strTag.IsEmpty() ||
                pNode->m_children.GetLength() != 0 || pNode->m_attributes.GetLength() != 0 ||
                !pNode->m_strText.IsEmpty()) {
                gathered.m_nodes.push_back(pNode);
            } else {
                delete pNode;
            }
        }
        {
            // The usual case: the end tag names this element.
            cur.SkipBlanks();
            const uint32_t n = node.m_strTag.GetLength();
            if (FollowsTag(cur, node.m_strTag)) {
                uint32_t k = cur.m_i + n;
                bool bWordGoesOn = k < cur.m_nLength && Cur::IsWord(cur.m_pText[k]);
                while (k < cur.m_nLength && IsXmlBlank(cur.m_pText[k])) {
                    ++k;
                }
                bool bJoined =
                    k < cur.m_nLength && (cur.m_pText[k] == u':' || cur.m_pText[k] == u'-');
                if (!bWordGoesOn && !bJoined) {
                    cur.m_i = cur.m_i + n;
                    int64_t nClose = cur.Find(u">", 1);
                    if (nClose >= 0) {
                        cur.m_i = static_cast<uint32_t>(nClose) + 1;
                        return nErrors;
                    }
                    cur.m_i = cur.m_i - n;  // no '>': the full path reports it
                }
            }
        }
        SString strName;
        uint32_t nNameAt = cur.m_i;
        nErrors += Name(strName, cur, pSink);
        if (strName.Compare(node.m_strTag) != 0) {
            SString strMessage(u"<");
            strMessage.Append(node.m_strTag);
            strMessage.AppendText(u"> に対応しない </");
            strMessage.Append(strName);
            strMessage.AppendText(u"> です");
            cur.Report(pSink, strMessage, nNameAt);
            ++nErrors;
        }
        int64_t nClose = cur.Find(u">", 1);
        if (nClose >= 0) {
            cur.m_i = static_cast<uint32_t>(nClose) + 1;
        } else {
            SString strMessage(u"</");
            strMessage.Append(strName);
            strMessage.AppendText(u" が > で閉じられていません");
            cur.Report(pSink, strMessage, cur.m_i);
            ++nErrors;
        }
        return nErrors;
    }

    // bFresh: the node has just been made in the read's arena (empty, and
    // holding that arena already).
    static uint32_t Node(SXMLDocument& node, Cur& cur, EntityMap& entities,
                         SParserErrorInterface* pSink, uint32_t nDepth, bool bFresh = false) {
        if (!bFresh || node.m_arena.m_p != cur.m_pArena) {
            node.RemoveAll();
            node.SetArena(cur.m_pArena);
        }
        cur.SkipBlanks();
        if (cur.AtEnd() || cur.Follows(u"</", 2)) {
            return 0;
        }
        uint32_t nAt = cur.m_i;
        if (cur.Peek() == u'<') {
            ++cur.m_i;
            if (cur.Peek() == u'!') {
                // A comment or a CDATA section: the text up to its
                // three-character end.
                auto readEnclosed = [&](uint32_t nOpen, const char16_t* pszClose,
                                        const char16_t* pszMissing, int nType) -> uint32_t {
                    cur.m_i += nOpen;
                    int64_t nEnd = cur.Find(pszClose, 3);
                    if (nEnd < 0) {
                        cur.Report(pSink, pszMissing, nAt);
                        return 1;
                    }
                    node.m_nNodeType = nType;
                    const uint32_t nUnits = static_cast<uint32_t>(nEnd) - cur.m_i;
                    if (nUnits <= kArenaTextUnits) {
                        AssignUnits(cur.m_strScratch, cur.m_pText + cur.m_i, nUnits);
                        node.SetNodeText(node.m_strText, cur.m_strScratch.GetText(),
                                         cur.m_strScratch.GetLength(), false);
                    } else {
                        AssignUnits(node.m_strText, cur.m_pText + cur.m_i, nUnits);
                    }
                    cur.m_i = static_cast<uint32_t>(nEnd) + 3;
                    return 0;
                };
                if (cur.Follows(u"!--", 3)) {
                    return readEnclosed(3, u"-->", u"<!-- に対応する --> が見つかりません",
                                        nodeComment);
                }
                if (cur.Follows(u"![CDATA[", 8)) {
                    return readEnclosed(8, u"]]>", u"<![CDATA[ に対応する ]]> が見つかりません",
                                        nodeCDATA);
                }
                return MarkupDeclaration(cur, entities, pSink);
            }
            if (cur.Peek() == u'?') {
                ++cur.m_i;
                int64_t nEnd = cur.Find(u"?>", 2);
                if (nEnd < 0) {
                    cur.Report(pSink, u"<? に対応する ?> が見つかりません", nAt);
                    return 1;
                }
                cur.m_i = static_cast<uint32_t>(nEnd) + 2;
                return 0;
            }
            if (nDepth > kMaxDepth) {
                cur.Report(pSink, kTooDeep, nAt);
                cur.m_i = cur.m_nLength;  // nothing more is read
                return 1;
            }
            node.m_nNodeType = nodeElement;
            uint32_t nErrors = 0;
            // The usual tag, one short word of ASCII units, is taken from
            // where it stands.
            const uint32_t nBefore = cur.m_i;
            uint32_t nStart;
            char16_t shortName[kShortName];
            const char16_t* pTag = cur.Token(nStart) == SStringParser::tokenNormal
                                       ? ShortName(cur, nStart, shortName, 0)
                                       : nullptr;
            if (pTag != nullptr) {
                node.SetReadName(node.m_strTag, pTag, cur.m_i - nStart);
            } else {
                cur.m_i = nBefore;
                nErrors += Name(cur.m_strScratch, cur, pSink);
                node.SetNodeText(node.m_strTag, cur.m_strScratch.GetText(),
                                 cur.m_strScratch.GetLength(), true);
            }
            nErrors += Attributes(node, cur, entities, pSink);
            cur.SkipBlanks();
            if (cur.Peek() == u'>' && !cur.AtEnd()) {
                ++cur.m_i;
                nErrors += Content(node, cur, entities, pSink, nDepth);
            } else if (cur.Follows(u"/>", 2)) {
                cur.m_i += 2;
            } else {
                cur.Report(pSink, u"タグを閉じる > が見つかりません", cur.m_i);
                ++nErrors;
            }
            return nErrors;
        }
        // Text up to the next '<', line by line, each line trimmed. The
        // cursor is at a unit above U+0020, so there is text: the string is
        // sized once for all of it (trimming and references only shrink it).
        const uint32_t nEnd = FindUnit(cur.m_pText, cur.m_i, cur.m_nLength, u'<');
        const Unit* t = cur.m_pText;
        uint32_t i = cur.m_i;
        if constexpr (sizeof(Unit) == 1) {
            // A long plain text is kept as its bytes; its units are made when
            // they are first asked for, exactly as below (no reference in it
            // needs the entities of this read).
            if (cur.m_bMayView && nEnd - i > kArenaTextUnits && IsPlainBytes(t + i, nEnd - i)) {
                node.m_nTextBytes = nEnd - i;
                node.m_pTextBytes.store(t + i, std::memory_order_release);
                node.m_nNodeType = nodeText;
                cur.m_bViewed = true;
                cur.m_i = nEnd;
                return CheckExhausted(cur, pSink, entities, nAt);
            }
        }
        // A short text is put together in the cursor's room and then copied
        // into the arena; a long one is made in a buffer of its own.
        const bool bShort = nEnd - i <= kArenaTextUnits;
        SString& strText = bShort ? static_cast<SString&>(cur.m_strScratch) : node.m_strText;
        if (bShort) {
            strText.ReserveBuffer(nEnd - i);
        } else {
            AdviseLargePages(strText.ReserveBuffer(nEnd - i),
                             static_cast<size_t>(nEnd - i) * sizeof(char16_t));
        }
        strText.Resize(0);
        if constexpr (sizeof(Unit) == 1) {
            if (AppendTextContent(strText, t, i, nEnd, entities)) {
                i = nEnd;
            }
        }
        while (i < nEnd) {
            while (i < nEnd && IsXmlBlank(t[i])) {
                ++i;
            }
            if (i >= nEnd) {
                break;
            }
            uint32_t nStart = i;
            while (i < nEnd && t[i] != u'\r' && t[i] != u'\n') {
                ++i;
            }
            uint32_t nStop = i;
            while (nStop > nStart && IsXmlBlank(t[nStop - 1])) {
                --nStop;
            }
            AppendExpanded(strText, t + nStart, nStop - nStart, entities);
        }
        cur.m_i = nEnd;
        if (bShort) {
            node.SetNodeText(node.m_strText, strText.GetText(), strText.GetLength(), false);
        }
        if (!node.m_strText.IsEmpty()) {
            node.m_nNodeType = nodeText;
        }
        return CheckExhausted(cur, pSink, entities, nAt);
    }
};

void SXMLDocument::DecodeTextBytes() const {
    // One lock for every node: the units are made once per text, and two
    // readers of one tree may ask for them at the same time.
    static std::mutex s_lock;
    std::lock_guard<std::mutex> hold(s_lock);
    const uint8_t* p = m_pTextBytes.load(std::memory_order_acquire);
    if (p == nullptr) {
        return;
    }
    const uint32_t n = m_nTextBytes;
    SString strText;
    AdviseLargePages(strText.ReserveBuffer(n), static_cast<size_t>(n) * sizeof(char16_t));
    strText.Resize(0);
    EntityMap entities;
    uint32_t i = AppendTextContent(strText, p, 0, n, entities) ? n : 0;
    // as the reader does it without the room for all of it at once
    while (i < n) {
        while (i < n && IsXmlBlank(p[i])) {
            ++i;
        }
        if (i >= n) {
            break;
        }
        const uint32_t nStart = i;
        while (i < n && p[i] != '\r' && p[i] != '\n') {
            ++i;
        }
        uint32_t nStop = i;
        while (nStop > nStart && IsXmlBlank(p[nStop - 1])) {
            --nStop;
        }
        AppendExpanded(strText, p + nStart, nStop - nStart, entities);
    }
    const_cast<SXMLText&>(m_strText).Take(static_cast<SString&&>(strText));
    m_pTextBytes.store(nullptr, std::memory_order_release);
}

void SXMLDocument::ExpandEntities(SString& strText, EntityMap& entities) {
    SString strOut;
    AppendExpanded(strOut, strText.GetText(), strText.GetLength(), entities);
    strText = static_cast<SString&&>(strOut);
}

// ---------------------------------------------------------------------------
// the reading steps over a parser's text

uint32_t SXMLDocument::ReadName(SString& strName, SStringParser& parser,
                                SParserErrorInterface* pSink) {
    XmlSource<char16_t> source(parser);
    Cursor<char16_t> cur(source, parser.GetIndex());
    const uint32_t n = Reading<char16_t>::Name(strName, cur, SinkOr(pSink));
    parser.SeekIndex(cur.m_i);
    return n;
}

uint32_t SXMLDocument::ReadAttributeValue(SString& strValue, SStringParser& parser,
                                          EntityMap& entities, SParserErrorInterface* pSink) {
    XmlSource<char16_t> source(parser);
    Cursor<char16_t> cur(source, parser.GetIndex());
    const uint32_t n = Reading<char16_t>::AttributeValue(strValue, cur, entities, SinkOr(pSink));
    parser.SeekIndex(cur.m_i);
    return n;
}

uint32_t SXMLDocument::ReadAttributes(SStringParser& parser, EntityMap& entities,
                                      SParserErrorInterface* pSink) {
    XmlSource<char16_t> source(parser);
    Cursor<char16_t> cur(source, parser.GetIndex());
    UseEntryArena(cur, GetArena());
    const uint32_t n = Reading<char16_t>::Attributes(*this, cur, entities, SinkOr(pSink));
    parser.SeekIndex(cur.m_i);
    return n;
}

uint32_t SXMLDocument::ReadMarkupDeclaration(SStringParser& parser, EntityMap& entities,
                                             SParserErrorInterface* pSink) {
    XmlSource<char16_t> source(parser);
    Cursor<char16_t> cur(source, parser.GetIndex());
    const uint32_t n = Reading<char16_t>::MarkupDeclaration(cur, entities, SinkOr(pSink));
    parser.SeekIndex(cur.m_i);
    return n;
}

uint32_t SXMLDocument::ReadContent(SStringParser& parser, EntityMap& entities,
                                   SParserErrorInterface* pSink, uint32_t nDepth) {
    XmlSource<char16_t> source(parser);
    Cursor<char16_t> cur(source, parser.GetIndex());
    UseEntryArena(cur, GetArena());
    const uint32_t n = Reading<char16_t>::Content(*this, cur, entities, SinkOr(pSink), nDepth);
    parser.SeekIndex(cur.m_i);
    return n;
}

uint32_t SXMLDocument::ReadNode(SStringParser& parser, EntityMap& entities,
                                SParserErrorInterface* pSink, uint32_t nDepth) {
    XmlSource<char16_t> source(parser);
    Cursor<char16_t> cur(source, parser.GetIndex());
    UseEntryArena(cur, GetArena());
    const uint32_t n = Reading<char16_t>::Node(*this, cur, entities, SinkOr(pSink), nDepth);
    parser.SeekIndex(cur.m_i);
    return n;
}

// ---------------------------------------------------------------------------
// whole files

int SXMLDocument::Read(SFileInterface* pFile, SParserErrorInterface* pSink) {
    // The bytes are read into one block, sized at once from the file's
    // length where the stream can tell it.
    using Bytes = XmlReadBlock;
    auto allocate = [](uint64_t n) { return XmlReadBlock(static_cast<size_t>(n)); };
    Bytes bytes;
    uint64_t nCapacity = 0;
    uint64_t nLength = 0;
    if (pFile != nullptr) {
        SInputStream* pStream = pFile->GetInputStream();
        if (pFile->IsSeekable()) {
            const uint64_t nEnd = pFile->GetLength();
            const uint64_t nAt = pFile->GetPosition();
            if (nEnd > nAt && nEnd - nAt < 0xFFFFFFFFu) {
                nCapacity = nEnd - nAt + 1;  // one more: the end shows at once
                bytes = allocate(nCapacity);
                if (bytes.get() == nullptr) {
                    nCapacity = 0;
                }
            }
        }
        constexpr uint64_t kStep = 65536;
        for (;;) {
            if (nCapacity - nLength == 0) {
                uint64_t nWant = nCapacity * 2;
                if (nWant < nLength + kStep) {
                    nWant = nLength + kStep;
                }
                if (nWant > 0xFFFFFFFFu) {
                    nWant = 0xFFFFFFFFu;
                }
                if (nWant <= nCapacity) {
                    break;
                }
                Bytes grown = allocate(nWant);
                if (grown.get() == nullptr) {
                    break;
                }
                if (nLength != 0) {
                    std::memcpy(grown.get(), bytes.get(), nLength);
                }
                bytes = std::move(grown);
                nCapacity = nWant;
            }
            const uint64_t nChunk = nCapacity - nLength < kStep ? nCapacity - nLength : kStep;
            const uint32_t nGot =
                pStream->Read(bytes.get() + nLength, static_cast<uint32_t>(nChunk));
            if (nGot == 0) {
                break;
            }
            nLength += nGot;
        }
    }
    // The tree may keep the block: long plain texts are then made into
    // units only when asked for.
    void* pKeep = bytes.get();
    const int nResult =
        ReadBytesKeeping(bytes.get(), static_cast<uint32_t>(nLength), pSink, &pKeep);
    if (pKeep == nullptr) {
        bytes.release();
    }
    return nResult;
}

int SXMLDocument::ReadBytes(const uint8_t* pBytes, uint32_t nBytes, SParserErrorInterface* pSink) {
    return ReadBytesKeeping(pBytes, nBytes, pSink, nullptr);
}

int SXMLDocument::ReadBytesKeeping(const uint8_t* pBytes, uint32_t nBytes,
                                   SParserErrorInterface* pSink, void** ppKeep) {
    if (pSink == nullptr) {
        pSink = GetErrorSink();
    }
    if (pBytes == nullptr) {
        nBytes = 0;
    }
    uint32_t nErrors = 0;
    EntityMap entities;
    // The encoding named by a declaration on the first line.
    uint32_t nFirst = 0;
    while (nFirst < nBytes && pBytes[nFirst] != '\r' && pBytes[nFirst] != '\n') {
        ++nFirst;
    }
    int nEncoding = 1;
    bool bDeclaration = false;
    {
        SString strLine;
        if (nFirst != 0) {
            vslDecodeText(strLine, 1, pBytes, static_cast<int>(nFirst));
        }
        SStringParser line;
        line.AttachBuffer(strLine.GetText(), static_cast<int>(strLine.GetLength()));
        XmlSource<char16_t> source(line);
        Cursor<char16_t> cur(source, 0);
        cur.SkipBlanks();
        if (cur.Follows(u"<?xml", 5)) {
            int64_t nEnd = cur.Find(u"?>", 2);
            if (nEnd >= 0) {
                bDeclaration = true;
                SStringParser inner;
                inner.AttachBuffer(cur.m_pText + cur.m_i + 5,
                                   static_cast<int>(static_cast<uint32_t>(nEnd) - cur.m_i - 5));
                SXMLDocument declaration;
                nErrors += declaration.ReadAttributes(inner, entities, pSink);
                const SString* pName = declaration.FindAttribute(u"encoding");
                if (pName != nullptr) {
                    nEncoding = vslFindEncodingName(pName->GetText());
                }
            }
        }
    }
    if (nEncoding < 0) {
        nEncoding = vslDetectEncoding(pBytes, static_cast<int>(nBytes));
        if (nEncoding < 0) {
            nEncoding = 1;
        }
    }
    // Past the declaration when the first line held a whole one.
    auto skipDeclaration = [bDeclaration](auto& cur) {
        if (bDeclaration) {
            cur.SkipBlanks();
            if (cur.Follows(u"<?xml", 5)) {
                int64_t nEnd = cur.Find(u"?>", 2);
                if (nEnd >= 0) {
                    cur.m_i = static_cast<uint32_t>(nEnd) + 2;
                }
            }
        }
    };
    if (nEncoding != encodingShiftJIS && nEncoding != encodingEUCJP && nEncoding != encodingUTF16 &&
        nEncoding != encodingISO2022JP) {
        // UTF-8 (the decoder's choice for every other number): read the
        // bytes as they are, past a byte order mark.
        uint32_t nSkip = 0;
        if (nBytes >= 3 && pBytes[0] == 0xEF && pBytes[1] == 0xBB && pBytes[2] == 0xBF) {
            nSkip = 3;
        }
        XmlSource<uint8_t> source(nBytes != 0 ? pBytes + nSkip : nullptr, nBytes - nSkip);
        Cursor<uint8_t> cur(source, 0);
        skipDeclaration(cur);
        RemoveAll();
        {
            SXMLArena* pArena = SXMLArena::Create(ReadArenaBytes(nBytes), true);
            SetArena(pArena);
            cur.UseArena(pArena);
            if (pArena != nullptr) {
                pArena->Release();
            }
        }
        cur.m_bMayView = ppKeep != nullptr && *ppKeep != nullptr && cur.m_pArena != nullptr;
        nErrors += Reading<uint8_t>::Content(*this, cur, entities, pSink, 0);
        if (cur.m_bViewed && cur.m_pArena->KeepBlock(*ppKeep)) {
            *ppKeep = nullptr;
        }
        return nErrors != 0 ? 1 : 0;
    }
    SString strText;
    if (nBytes != 0) {
        vslDecodeText(strText, nEncoding, pBytes, static_cast<int>(nBytes));
    }
    SStringParser parser;
    parser.AttachBuffer(strText.GetText(), static_cast<int>(strText.GetLength()));
    XmlSource<char16_t> source(parser);
    Cursor<char16_t> cur(source, 0);
    skipDeclaration(cur);
    RemoveAll();
    {
        SXMLArena* pArena = SXMLArena::Create(ReadArenaBytes(strText.GetLength()), true);
        SetArena(pArena);
        cur.UseArena(pArena);
        if (pArena != nullptr) {
            pArena->Release();
        }
    }
    nErrors += Reading<char16_t>::Content(*this, cur, entities, pSink, 0);
    return nErrors != 0 ? 1 : 0;
}

int SXMLDocument::LoadFile(const char16_t* pwszPath, SParserErrorInterface* pSink) {
    SFileInterface* pFile = pwszPath != nullptr
                                ? vslOpenFile(pwszPath, SFILE_OPEN_READ | SFILE_OPEN_SHARE_READ)
                                : nullptr;
    if (pFile == nullptr) {
        return 1;
    }
    int nResult = Read(pFile, pSink);
    delete pFile;
    return nResult;
}

// ---------------------------------------------------------------------------
// writing

namespace {

// Of the eight units at p (p[8] readable too), how many lead that the
// escaping writes as they are: above U+0020 and no markup, or a space before
// such a unit (inside a run, where the unit before it is written too).
inline size_t PlainUnits(const char16_t* p) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1));
    const __m128i kBlank = _mm_set1_epi16(0x20);
    const __m128i kZero = _mm_setzero_si128();
    const __m128i blankV = _mm_cmpeq_epi16(_mm_subs_epu16(v, kBlank), kZero);
    const __m128i blankW = _mm_cmpeq_epi16(_mm_subs_epu16(w, kBlank), kZero);
    const __m128i markup = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi16(v, _mm_set1_epi16(u'<')),
                                                     _mm_cmpeq_epi16(v, _mm_set1_epi16(u'>'))),
                                        _mm_or_si128(_mm_cmpeq_epi16(v, _mm_set1_epi16(u'"')),
                                                     _mm_cmpeq_epi16(v, _mm_set1_epi16(u'&'))));
    const __m128i spaceKept = _mm_andnot_si128(blankW, _mm_cmpeq_epi16(v, kBlank));
    const __m128i stop = _mm_or_si128(_mm_andnot_si128(spaceKept, blankV), markup);
    const uint32_t nMask = static_cast<uint32_t>(_mm_movemask_epi8(stop));
    return nMask == 0 ? 8 : static_cast<size_t>(__builtin_ctz(nMask)) / 2;
}

// Whether text[0, n) holds the unit.
inline bool HoldsUnit(const char16_t* p, size_t n, char16_t c) {
    size_t k = 0;
    const __m128i vc = _mm_set1_epi16(static_cast<short>(c));
    for (; k + 8 <= n; k += 8) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k));
        if (_mm_movemask_epi8(_mm_cmpeq_epi16(v, vc)) != 0) {
            return true;
        }
    }
    for (; k < n; ++k) {
        if (p[k] == c) {
            return true;
        }
    }
    return false;
}

}  // namespace

// Collects the output as UTF-16 lines and hands whole lines to the stream in
// large pieces, in the chosen encoding.
class SXMLDocument::Writer {
public:
    Writer(SOutputStream* pStream, int32_t nEncoding) : m_pStream(pStream), m_nEncoding(nEncoding) {
        m_out.reserve(kFlushUnits + 1024);
    }
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    void Indent(int32_t nDepth) {
        m_out.append(static_cast<size_t>(nDepth < 0 ? 0 : nDepth), u'\t');
    }
    void Append(const char16_t* p) { m_out.append(p); }
    void Append(const char16_t* p, size_t n) { m_out.append(p, n); }
    void Append(const SString& str) { m_out.append(str.GetText(), str.GetLength()); }
    void AppendChar(char16_t c) { m_out.push_back(c); }
    size_t LineLength() const { return m_out.size() - m_nLineStart; }
    void EndLine() {
        m_out.append(u"\r\n", 2);
        m_nLineStart = m_out.size();
        if (m_out.size() >= kFlushUnits) {
            Flush();
        }
    }
    // Puts a line end and the continuation indent of an attribute (nDepth
    // tabs and two spaces) at index nAt of the held text, which then starts
    // a new line there.
    void BreakLineAt(size_t nAt, int32_t nDepth) {
        char16_t units[2 + 64 + 2];
        size_t n = 0;
        units[n++] = u'\r';
        units[n++] = u'\n';
        const size_t nTabs = static_cast<size_t>(nDepth < 0 ? 0 : nDepth);
        if (nTabs > 64) {
            m_out.insert(nAt, u"  ", 2);
            m_out.insert(nAt, nTabs, u'\t');
            m_out.insert(nAt, u"\r\n", 2);
        } else {
            for (size_t k = 0; k < nTabs; ++k) {
                units[n++] = u'\t';
            }
            units[n++] = u' ';
            units[n++] = u' ';
            m_out.insert(nAt, units, n);
        }
        m_nLineStart = nAt + 2;
    }
    // Writes what is held; false once any write fell short.
    bool Flush() {
        if (m_pStream != nullptr && !m_out.empty()) {
            const uint32_t n = static_cast<uint32_t>(m_out.size());
            uint32_t nBytes = 0;
            bool bDone = false;
            if (m_nEncoding == encodingUTF8 && n <= kMaxOnePassUnits) {
                // One pass into room for the worst case, three bytes a unit;
                // the room is kept from one flush to the next.
                m_bytes.Reserve(3 * n);
                if (m_bytes.GetCapacity() >= 3 * n) {
                    nBytes = static_cast<uint32_t>(vslUnicodeToUTF8(
                        m_out.data(), static_cast<int>(n),
                        reinterpret_cast<char*>(m_bytes.GetData()), static_cast<int>(3 * n)));
                    bDone = true;
                }
            }
            if (!bDone) {
                nBytes = vslEncodeText(m_bytes, m_nEncoding, m_out.data(), static_cast<int>(n));
            }
            const uint8_t* pBytes = m_bytes.GetData();
            if (nBytes != 0 && m_pStream->Write(pBytes, nBytes) != nBytes) {
                m_bFailed = true;
            }
            m_out.clear();
            m_nLineStart = 0;
        }
        return !m_bFailed;
    }
    std::u16string& Text() { return m_out; }

    // The escaped form of text[0, n) appended; nDepth >= 0 re-indents after
    // every line feed that is not the last unit.
    void Escape(const char16_t* pText, size_t n, int32_t nDepth) {
        EscapeTo(m_out, pText, n, nDepth);
    }
    static void EscapeTo(std::u16string& out, const char16_t* pText, size_t n, int32_t nDepth) {
        char16_t wchLast = 0;  // the last unit produced for this text (0: none yet)
        size_t k = 0;
        while (k < n) {
            // A run of units written as they are: above U+0020 and not
            // markup, or a single space between two such units.
            size_t r = k;
            while (r < n) {
                if (r > k && r + 9 <= n) {
                    // eight units a step while they are all plain
                    const size_t nPlain = PlainUnits(pText + r);
                    r += nPlain;
                    if (nPlain == 8) {
                        continue;
                    }
                }
                char16_t c = pText[r];
                if (c > 0x20) {
                    if (c == u'<' || c == u'>' || c == u'"' || c == u'&') {
                        break;
                    }
                    ++r;
                    continue;
                }
                if (c == u' ' && (r > k || wchLast > 0x20) && r + 1 < n && pText[r + 1] > 0x20) {
                    ++r;
                    continue;
                }
                break;
            }
            if (r > k) {
                out.append(pText + k, r - k);
                wchLast = pText[r - 1];
                k = r;
                if (k >= n) {
                    break;
                }
            }
            char16_t c = pText[k++];
            switch (c) {
                case u'<':
                    out.append(u"&lt;", 4);
                    break;
                case u'>':
                    out.append(u"&gt;", 4);
                    break;
                case u'"':
                    out.append(u"&quot;", 6);
                    break;
                case u'&':
                    out.append(u"&amp;", 5);
                    break;
                default: {
                    char16_t digits[4];
                    int nDigits = 0;
                    for (unsigned v = c; nDigits == 0 || v != 0; v /= 10) {
                        digits[nDigits++] = static_cast<char16_t>(u'0' + v % 10);
                    }
                    out.append(u"&#", 2);
                    while (nDigits > 0) {
                        out.push_back(digits[--nDigits]);
                    }
                    out.push_back(u';');
                    if (c == u'\n' && nDepth >= 0 && k < n) {
                        out.append(u"\r\n", 2);
                        out.append(static_cast<size_t>(nDepth), u'\t');
                        wchLast = nDepth > 0 ? u'\t' : u'\n';
                        continue;
                    }
                    break;
                }
            }
            wchLast = u';';
        }
    }
    // Text with every occurrence of "]]>" or "-->" (pattern) written with
    // "&gt;" for its last unit.
    void AppendGuarded(const SString& str, const char16_t* pPattern) {
        const char16_t* p = str.GetText();
        size_t n = str.GetLength();
        size_t k = 0;
        while (k < n) {
            if (k + 3 <= n && p[k] == pPattern[0] && p[k + 1] == pPattern[1] && p[k + 2] == u'>') {
                m_out.push_back(p[k]);
                m_out.push_back(p[k + 1]);
                m_out.append(u"&gt;", 4);
                k += 3;
            } else {
                m_out.push_back(p[k++]);
            }
        }
    }

private:
    static constexpr size_t kFlushUnits = 32768;
    // Longest held text converted in one pass (its worst case fits 32 bits).
    static constexpr uint32_t kMaxOnePassUnits = 1u << 28;
    SOutputStream* m_pStream;
    int32_t m_nEncoding;
    std::u16string m_out;
    size_t m_nLineStart = 0;
    SArray<uint8_t> m_bytes;
    bool m_bFailed = false;
};

void SXMLDocument::EscapeText(SString& strOut, const SString& strText, int32_t nDepth) {
    Writer writer(nullptr, 1);
    writer.Text().reserve(strText.GetLength() + 16);
    writer.Escape(strText.GetText(), strText.GetLength(), nDepth);
    strOut.AssignText(writer.Text().data(), static_cast<int>(writer.Text().size()));
}

void SXMLDocument::WriteNodeTo(Writer& w, int32_t nDepth) const {
    switch (m_nNodeType) {
        case nodeElement: {
            w.Indent(nDepth);
            w.AppendChar(u'<');
            w.Append(m_strTag);
            bool bFirst = true;
            std::u16string& out = w.Text();
            for (const auto* pAttribute : m_attributes) {
                const SString& strName = pAttribute->m_strName;
                const SString& strValue = pAttribute->m_value->m_strText;
                // Written in place; an attribute that makes the line too long
                // then gets a line of its own before it.
                const size_t nAt = out.size();
                const size_t nLine = w.LineLength();
                out.push_back(u' ');
                out.append(strName.GetText(), strName.GetLength());
                out.append(u"=\"", 2);
                const size_t nValueAt = out.size();
                Writer::EscapeTo(out, strValue.GetText(), strValue.GetLength(), -1);
                const size_t nEscaped = out.size() - nValueAt;
                out.push_back(u'"');
                if (!bFirst && nLine + strName.GetLength() + nEscaped + 5 >= 80) {
                    w.BreakLineAt(nAt, nDepth);
                }
                bFirst = false;
            }
            uint32_t nChildren = m_children.GetLength();
            if (nChildren == 0) {
                w.Append(u"/>", 2);
                w.EndLine();
                return;
            }
            const SXMLDocument* pOnly = nChildren == 1 ? m_children[0] : nullptr;
            if (pOnly != nullptr && pOnly->m_nNodeType == nodeText &&
                !HoldsUnit(pOnly->GetText().GetText(), pOnly->GetText().GetLength(), u'\n')) {
                w.AppendChar(u'>');
                w.Escape(pOnly->m_strText.GetText(), pOnly->m_strText.GetLength(), nDepth);
                w.Append(u"</", 2);
                w.Append(m_strTag);
                w.AppendChar(u'>');
                w.EndLine();
                return;
            }
            w.AppendChar(u'>');
            w.EndLine();
            WriteChildrenTo(w, nDepth + 1);
            w.Indent(nDepth);
            w.Append(u"</", 2);
            w.Append(m_strTag);
            w.AppendChar(u'>');
            w.EndLine();
            return;
        }
        case nodeText:
            w.Indent(nDepth);
            w.Escape(GetText().GetText(), GetText().GetLength(), nDepth);
            w.EndLine();
            return;
        case nodeCDATA:
            w.Append(u"<![CDATA[", 9);
            w.AppendGuarded(GetText(), u"]]");
            w.Append(u"]]>", 3);
            w.EndLine();
            return;
        case nodeComment:
            w.Append(u"<!--", 4);
            w.AppendGuarded(GetText(), u"--");
            w.Append(u"-->", 3);
            w.EndLine();
            return;
        default:
            WriteChildrenTo(w, nDepth);
            return;
    }
}

void SXMLDocument::WriteChildrenTo(Writer& w, int32_t nDepth) const {
    for (const SXMLDocument* p : m_children) {
        if (p != nullptr) {
            p->WriteNodeTo(w, nDepth);
        }
    }
}

int SXMLDocument::WriteNode(SOutputStream* pStream, int32_t nDepth, int32_t nEncoding) const {
    Writer w(pStream, nEncoding);
    WriteNodeTo(w, nDepth);
    return w.Flush() ? 0 : 1;
}

int SXMLDocument::WriteChildren(SOutputStream* pStream, int32_t nDepth, int32_t nEncoding) const {
    Writer w(pStream, nEncoding);
    WriteChildrenTo(w, nDepth);
    return w.Flush() ? 0 : 1;
}

int SXMLDocument::Write(SFileInterface* pFile) {
    if (pFile == nullptr) {
        return 1;
    }
    Writer w(pFile->GetOutputStream(), 1);
    w.Append(u"<?xml version=\"1.0\" encoding=\"utf-8\"?>");
    w.EndLine();
    WriteNodeTo(w, 0);
    return w.Flush() ? 0 : 1;
}

int SXMLDocument::ToString(SString& strOut) const {
    Writer w(nullptr, 1);
    WriteNodeTo(w, 0);
    strOut.AssignText(w.Text().data(), static_cast<int>(w.Text().size()));
    return 0;
}

int SXMLDocument::SaveFile(const char16_t* pwszPath) {
    SFileInterface* pFile =
        pwszPath != nullptr
            ? vslOpenFile(pwszPath, SFILE_OPEN_CREATE | SFILE_OPEN_WRITE | SFILE_OPEN_CREATE_DIRS)
            : nullptr;
    if (pFile == nullptr) {
        return 1;
    }
    int nResult = Write(pFile);
    delete pFile;
    return nResult;
}

}  // namespace SSystem
