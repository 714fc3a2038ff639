// Reading an SXMLDocument from XML text and writing it back.
//
// The reader walks the decoded UTF-16 text directly, with the string
// parser's token classes: a word is a run of units that are not punctuation
// (blanks, DEL and the ASCII symbols other than _ ? @); the special marks
// " ' ( ) , ; < > [ ] { } are one-unit tokens; a run of other symbols is an
// operator token. The parser object holds the text and is positioned at each
// fault before it is reported.
#include <cstring>
#include <string>
#include <vector>

#include "common/base/text/vsl_charset.h"
#include "common/system/s_file_interface.h"
#include "common/system/s_file_opener.h"
#include "common/system/s_string_parser.h"
#include "common/system/s_text_encoding.h"
#include "common/system/s_xml_document.h"

namespace SSystem {

namespace {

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
inline bool IsWordUnit(char16_t c) {
    return c >= 0x80 || g_tokens.m_kind[c] == 0;
}

// A view of the parser's text with a local cursor.
struct Cursor {
    SStringParser& m_parser;
    const char16_t* m_pText;
    uint32_t m_nLength;
    uint32_t m_i;

    explicit Cursor(SStringParser& parser)
        : m_parser(parser),
          m_pText(parser.GetTextBuffer()),
          m_nLength(parser.GetTextLength()),
          m_i(parser.GetIndex()) {}
    Cursor(const Cursor&) = delete;
    ~Cursor() { m_parser.SeekIndex(m_i); }

    bool AtEnd() const { return m_i >= m_nLength; }
    char16_t Peek(uint32_t k = 0) const {
        return m_i + k < m_nLength ? m_pText[m_i + k] : char16_t(0);
    }
    void SkipBlanks() {
        while (m_i < m_nLength && m_pText[m_i] <= 0x20) {
            ++m_i;
        }
    }
    bool Follows(const char16_t* pText, uint32_t n) const {
        return m_nLength - m_i >= n && std::memcmp(m_pText + m_i, pText, n * sizeof(char16_t)) == 0;
    }
    // Index of the next occurrence of the text at or after the cursor, or -1.
    int64_t Find(const char16_t* pText, uint32_t n) const {
        if (m_nLength < n) {
            return -1;
        }
        for (uint32_t k = m_i; k + n <= m_nLength; ++k) {
            if (m_pText[k] == pText[0] &&
                std::memcmp(m_pText + k, pText, n * sizeof(char16_t)) == 0) {
                return k;
            }
        }
        return -1;
    }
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
        char16_t c = m_pText[m_i++];
        if (c < 0x80) {
            uint8_t k = g_tokens.m_kind[c];
            if (k == 3) {
                return SStringParser::tokenInvalid;
            }
            if (k == 2) {
                return SStringParser::tokenSpecialMark;
            }
            if (k == 1) {
                while (m_i < m_nLength && m_pText[m_i] < 0x80 &&
                       g_tokens.m_kind[m_pText[m_i]] == 1) {
                    ++m_i;
                }
                return SStringParser::tokenPunctuation;
            }
        }
        while (m_i < m_nLength && IsWordUnit(m_pText[m_i])) {
            ++m_i;
        }
        return SStringParser::tokenNormal;
    }
    void Report(SParserErrorInterface* pSink, const SString& strMessage, uint32_t nAt) {
        m_parser.SeekIndex(nAt);
        pSink->ReportError(&m_parser, strMessage.GetText());
    }
    void Report(SParserErrorInterface* pSink, const char16_t* pwszMessage, uint32_t nAt) {
        m_parser.SeekIndex(nAt);
        pSink->ReportError(&m_parser, pwszMessage);
    }
};

SParserErrorInterface g_silentSink;

inline SParserErrorInterface* SinkOr(SParserErrorInterface* pSink) {
    return pSink != nullptr ? pSink : &g_silentSink;
}

// Appends the expansion of text[0, n) to the output.
void AppendExpanded(SString& strOut, const char16_t* pText, uint32_t n,
                    SXMLDocument::EntityMap& entities) {
    uint32_t i = 0;
    while (i < n) {
        uint32_t nAmp = i;
        while (nAmp < n && pText[nAmp] != u'&') {
            ++nAmp;
        }
        if (nAmp > i) {
            strOut.AppendText(pText + i, static_cast<int>(nAmp - i));
        }
        if (nAmp >= n) {
            return;
        }
        uint32_t nSemi = nAmp + 1;
        while (nSemi < n && pText[nSemi] != u';') {
            ++nSemi;
        }
        if (nSemi >= n) {
            strOut.AppendText(pText + nAmp, static_cast<int>(n - nAmp));
            return;
        }
        uint32_t a = nAmp + 1;
        uint32_t b = nSemi;
        while (a < b && IsXmlBlank(pText[a])) {
            ++a;
        }
        while (b > a && IsXmlBlank(pText[b - 1])) {
            --b;
        }
        uint32_t nName = b - a;
        const char16_t* pName = pText + a;
        bool bDone = false;
        if (nName >= 1 && pName[0] == u'#') {
            int nCode = 10;
            uint32_t k = 1;
            if (nName >= 2 && (pName[1] == u'x' || pName[1] == u'X')) {
                nCode = 16;
                k = 2;
            }
            SStringParser number;
            number.AttachBuffer(pName + k, static_cast<int>(nName - k));
            int64_t nValue = number.ReadInteger(nCode);
            strOut.AppendChar(static_cast<char16_t>(static_cast<uint64_t>(nValue) & 0xFFFF));
            bDone = true;
        } else {
            std::u16string strName(pName, nName);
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
        if (!bDone) {
            strOut.AppendText(pText + nAmp, static_cast<int>(nSemi + 1 - nAmp));
        }
        i = nSemi + 1;
    }
}

// Sets the string to the expansion of text[0, n).
void AssignExpanded(SString& strOut, const char16_t* pText, uint32_t n,
                    SXMLDocument::EntityMap& entities) {
    if (n == 0) {
        strOut.Resize(0);
        return;
    }
    bool bAmp = false;
    for (uint32_t k = 0; k < n; ++k) {
        if (pText[k] == u'&') {
            bAmp = true;
            break;
        }
    }
    if (!bAmp) {
        strOut.AssignText(pText, static_cast<int>(n));
        return;
    }
    strOut.Resize(0);
    AppendExpanded(strOut, pText, n, entities);
}

const char16_t kTooDeep[] = u"要素の入れ子が深すぎます";
const char16_t kTooLarge[] = u"実体参照の展開が上限を超えました";

// Reports, once per read, that a reference was left unexpanded because the
// expansion allowance ran out.
uint32_t CheckExhausted(Cursor& cur, SParserErrorInterface* pSink,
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

}  // namespace

void SXMLDocument::ExpandEntities(SString& strText, EntityMap& entities) {
    SString strOut;
    AppendExpanded(strOut, strText.GetText(), strText.GetLength(), entities);
    strText = static_cast<SString&&>(strOut);
}

// ---------------------------------------------------------------------------
// names, values, attributes

uint32_t SXMLDocument::ReadName(SString& strName, SStringParser& parser,
                                SParserErrorInterface* pSink) {
    pSink = SinkOr(pSink);
    Cursor cur(parser);
    strName.Resize(0);
    uint32_t nStart;
    int nKind = cur.Token(nStart);
    if (nKind != SStringParser::tokenNormal) {
        SString strMessage(u"'");
        strMessage.AppendText(cur.m_pText + nStart, static_cast<int>(cur.m_i - nStart));
        strMessage.AppendText(u"' は不正な名前です");
        cur.Report(pSink, strMessage, nStart);
        return 1;
    }
    strName.AssignText(cur.m_pText + nStart, static_cast<int>(cur.m_i - nStart));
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
            SString strMessage(u"'");
            strMessage.AppendText(cur.m_pText + nStart, static_cast<int>(cur.m_i - nStart));
            strMessage.AppendText(u"' は不正な名前です");
            cur.Report(pSink, strMessage, nStart);
            return 1;
        }
        strName.AppendText(cur.m_pText + nStart, static_cast<int>(cur.m_i - nStart));
    }
}

uint32_t SXMLDocument::ReadAttributeValue(SString& strValue, SStringParser& parser,
                                          EntityMap& entities, SParserErrorInterface* pSink) {
    pSink = SinkOr(pSink);
    Cursor cur(parser);
    uint32_t nErrors = 0;
    uint32_t nAt = cur.m_i;
    char16_t c = cur.Peek();
    if (!cur.AtEnd() && (c == u'"' || c == u'\'')) {
        uint32_t nStart = ++cur.m_i;
        uint32_t k = nStart;
        while (k < cur.m_nLength && cur.m_pText[k] != c) {
            ++k;
        }
        AssignExpanded(strValue, cur.m_pText + nStart, k - nStart, entities);
        if (k >= cur.m_nLength) {
            cur.m_i = cur.m_nLength;
            cur.Report(pSink, u"タグ属性がクォーテーションで閉じられていません", nAt);
            ++nErrors;
        } else {
            cur.m_i = k + 1;
        }
    } else {
        parser.SeekIndex(nAt);
        pSink->ReportWarning(&parser, u"タグ属性がクォーテーションで囲まれていません");
        std::u16string strRaw;
        if (!cur.AtEnd() && (c == u'+' || c == u'-')) {
            ++cur.m_i;
            strRaw.push_back(c);
            char16_t d = cur.Peek();
            if (!cur.AtEnd() && ((d >= u'0' && d <= u'9') || (d >= u'A' && d <= u'Z') ||
                                 (d >= u'a' && d <= u'f'))) {
                uint32_t nStart = cur.m_i;
                cur.PassToken();
                strRaw.append(cur.m_pText + nStart, cur.m_i - nStart);
            }
        } else {
            uint32_t nStart;
            if (cur.Token(nStart) != SStringParser::tokenInvalid) {
                strRaw.assign(cur.m_pText + nStart, cur.m_i - nStart);
            }
        }
        AssignExpanded(strValue, strRaw.data(), static_cast<uint32_t>(strRaw.size()), entities);
    }
    nErrors += CheckExhausted(cur, pSink, entities, nAt);
    return nErrors;
}

uint32_t SXMLDocument::ReadAttributes(SStringParser& parser, EntityMap& entities,
                                      SParserErrorInterface* pSink) {
    pSink = SinkOr(pSink);
    uint32_t nErrors = 0;
    // Names are gathered outside the library's heap: they are copied into
    // the map, and short-lived blocks there would leave holes among the
    // tree's own blocks.
    std::u16string strName;
    // Attributes are appended as they come and put in order once at the
    // end (an element may carry very many); the last of a name stays.
    struct SortAtEnd {
        AttributeMap& map;
        uint32_t nFirst;
        ~SortAtEnd() { map.SortAppended(nFirst); }
    } sortAtEnd{m_attributes, m_attributes.GetLength()};
    for (;;) {
        Cursor cur(parser);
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
                strMessage.AppendText(cur.m_pText + nAt, static_cast<int>(cur.m_i - nAt));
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
        strName.assign(cur.m_pText + nStart, cur.m_i - nStart);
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
            strName.append(cur.m_pText + nStart, cur.m_i - nStart);
        }
        auto* pValue = new ATTRIBUTE_VALUE;
        parser.SeekIndex(cur.m_i);
        nErrors += ReadAttributeValue(pValue->m_strText, parser, entities, pSink);
        cur.m_i = parser.GetIndex();
        m_attributes.Append(strName.c_str(), pValue);
    }
}

uint32_t SXMLDocument::ReadMarkupDeclaration(SStringParser& parser, EntityMap& entities,
                                             SParserErrorInterface* pSink) {
    pSink = SinkOr(pSink);
    Cursor cur(parser);
    uint32_t nErrors = 0;
    uint32_t nDepth = 1;
    ++cur.m_i;  // the '!'
    while (!cur.AtEnd()) {
        char16_t c = cur.m_pText[cur.m_i];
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
                SString strName(cur.m_pText + nStart, static_cast<int>(cur.m_i - nStart));
                cur.SkipBlanks();
                auto* pValue = new SString;
                parser.SeekIndex(cur.m_i);
                nErrors += ReadAttributeValue(*pValue, parser, entities, pSink);
                cur.m_i = parser.GetIndex();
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

// ---------------------------------------------------------------------------
// nodes and content

uint32_t SXMLDocument::ReadContent(SStringParser& parser, EntityMap& entities,
                                   SParserErrorInterface* pSink, uint32_t nDepth) {
    pSink = SinkOr(pSink);
    uint32_t nErrors = 0;
    {
        Cursor cur(parser);
        cur.SkipBlanks();
        if (cur.AtEnd()) {
            return 0;
        }
    }
    // The children are gathered first and stored in one block of the exact
    // size: a growing array would leave a freed block behind at every step.
    struct Gathered {
        SObjectArray<SXMLDocument>& m_children;
        std::vector<SXMLDocument*> m_nodes;
        ~Gathered() {
            m_children.Reserve(m_children.GetLength() + static_cast<uint32_t>(m_nodes.size()));
            for (SXMLDocument* p : m_nodes) {
                m_children.Add(p);
            }
        }
    } gathered{m_children, {}};
    for (;;) {
        {
            Cursor cur(parser);
            cur.SkipBlanks();
            if (cur.AtEnd()) {
                return nErrors;
            }
            if (cur.Follows(u"</", 2)) {
                cur.m_i += 2;
                break;
            }
        }
        auto* pNode = new SXMLDocument;
        nErrors += pNode->ReadNode(parser, entities, pSink, nDepth + 1);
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
        Cursor cur(parser);
        cur.SkipBlanks();
        uint32_t n = m_strTag.GetLength();
        if (n != 0 && cur.Follows(m_strTag.GetText(), n)) {
            uint32_t k = cur.m_i + n;
            bool bWordGoesOn = k < cur.m_nLength && IsWordUnit(cur.m_pText[k]);
            while (k < cur.m_nLength && IsXmlBlank(cur.m_pText[k])) {
                ++k;
            }
            bool bJoined = k < cur.m_nLength && (cur.m_pText[k] == u':' || cur.m_pText[k] == u'-');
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
    uint32_t nNameAt = parser.GetIndex();
    nErrors += ReadName(strName, parser, pSink);
    Cursor cur(parser);
    if (strName.Compare(m_strTag) != 0) {
        SString strMessage(u"<");
        strMessage.Append(m_strTag);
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

uint32_t SXMLDocument::ReadNode(SStringParser& parser, EntityMap& entities,
                                SParserErrorInterface* pSink, uint32_t nDepth) {
    pSink = SinkOr(pSink);
    RemoveAll();
    Cursor cur(parser);
    cur.SkipBlanks();
    if (cur.AtEnd() || cur.Follows(u"</", 2)) {
        return 0;
    }
    uint32_t nAt = cur.m_i;
    if (cur.Peek() == u'<') {
        ++cur.m_i;
        if (cur.Peek() == u'!') {
            // A comment or a CDATA section: the text up to its three-character end.
            auto readEnclosed = [&](uint32_t nOpen, const char16_t* pszClose,
                                    const char16_t* pszMissing, int nType) -> uint32_t {
                cur.m_i += nOpen;
                int64_t nEnd = cur.Find(pszClose, 3);
                if (nEnd < 0) {
                    cur.Report(pSink, pszMissing, nAt);
                    return 1;
                }
                m_nNodeType = nType;
                m_strText.AssignText(cur.m_pText + cur.m_i,
                                     static_cast<int>(static_cast<uint32_t>(nEnd) - cur.m_i));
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
            parser.SeekIndex(cur.m_i);
            uint32_t nErrors = ReadMarkupDeclaration(parser, entities, pSink);
            cur.m_i = parser.GetIndex();
            return nErrors;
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
        m_nNodeType = nodeElement;
        parser.SeekIndex(cur.m_i);
        uint32_t nErrors = ReadName(m_strTag, parser, pSink);
        nErrors += ReadAttributes(parser, entities, pSink);
        cur.m_i = parser.GetIndex();
        cur.SkipBlanks();
        if (cur.Peek() == u'>' && !cur.AtEnd()) {
            ++cur.m_i;
            parser.SeekIndex(cur.m_i);
            nErrors += ReadContent(parser, entities, pSink, nDepth);
            cur.m_i = parser.GetIndex();
        } else if (cur.Follows(u"/>", 2)) {
            cur.m_i += 2;
        } else {
            cur.Report(pSink, u"タグを閉じる > が見つかりません", cur.m_i);
            ++nErrors;
        }
        return nErrors;
    }
    // Text up to the next '<', line by line, each line trimmed.
    uint32_t nEnd = cur.m_i;
    while (nEnd < cur.m_nLength && cur.m_pText[nEnd] != u'<') {
        ++nEnd;
    }
    const char16_t* t = cur.m_pText;
    uint32_t i = cur.m_i;
    bool bFirst = true;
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
        if (bFirst) {
            AssignExpanded(m_strText, t + nStart, nStop - nStart, entities);
            bFirst = false;
        } else {
            AppendExpanded(m_strText, t + nStart, nStop - nStart, entities);
        }
    }
    cur.m_i = nEnd;
    if (!m_strText.IsEmpty()) {
        m_nNodeType = nodeText;
    }
    return CheckExhausted(cur, pSink, entities, nAt);
}

// ---------------------------------------------------------------------------
// whole files

int SXMLDocument::Read(SFileInterface* pFile, SParserErrorInterface* pSink) {
    SArray<uint8_t> bytes;
    if (pFile != nullptr) {
        constexpr uint32_t kStep = 65536;
        for (;;) {
            uint32_t nOld = bytes.GetLength();
            if (bytes.GetCapacity() - nOld < kStep) {
                uint64_t nWant = static_cast<uint64_t>(bytes.GetCapacity()) * 2;
                if (nWant < static_cast<uint64_t>(nOld) + kStep) {
                    nWant = static_cast<uint64_t>(nOld) + kStep;
                }
                if (nWant > 0xFFFFFFFFu) {
                    break;
                }
                bytes.Reserve(static_cast<uint32_t>(nWant));
                if (bytes.GetCapacity() - nOld < kStep) {
                    break;
                }
            }
            bytes.SetCount(nOld + kStep);
            uint32_t nGot = pFile->GetInputStream()->Read(bytes.GetData() + nOld, kStep);
            bytes.SetCount(nOld + nGot);
            if (nGot == 0) {
                break;
            }
        }
    }
    return ReadBytes(bytes.GetData(), bytes.GetLength(), pSink);
}

int SXMLDocument::ReadBytes(const uint8_t* pBytes, uint32_t nBytes, SParserErrorInterface* pSink) {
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
        Cursor cur(line);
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
    SString strText;
    if (nBytes != 0) {
        vslDecodeText(strText, nEncoding, pBytes, static_cast<int>(nBytes));
    }
    SStringParser parser;
    parser.AttachBuffer(strText.GetText(), static_cast<int>(strText.GetLength()));
    if (bDeclaration) {
        Cursor cur(parser);
        cur.SkipBlanks();
        if (cur.Follows(u"<?xml", 5)) {
            int64_t nEnd = cur.Find(u"?>", 2);
            if (nEnd >= 0) {
                cur.m_i = static_cast<uint32_t>(nEnd) + 2;
            }
        }
    }
    RemoveAll();
    nErrors += ReadContent(parser, entities, pSink, 0);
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
    std::u16string& Scratch() { return m_scratch; }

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
    std::u16string m_scratch;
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
            std::u16string& escaped = w.Scratch();
            for (const auto* pAttribute : m_attributes) {
                const SString& strName = pAttribute->m_strName;
                const SString& strValue = pAttribute->m_value->m_strText;
                escaped.clear();
                Writer::EscapeTo(escaped, strValue.GetText(), strValue.GetLength(), -1);
                if (!bFirst && w.LineLength() + strName.GetLength() + escaped.size() + 5 >= 80) {
                    w.EndLine();
                    w.Indent(nDepth);
                    w.Append(u"  ", 2);
                }
                w.AppendChar(u' ');
                w.Append(strName);
                w.Append(u"=\"", 2);
                w.Append(escaped.data(), escaped.size());
                w.AppendChar(u'"');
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
                pOnly->m_strText.FindChar(u'\n') < 0) {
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
            w.Escape(m_strText.GetText(), m_strText.GetLength(), nDepth);
            w.EndLine();
            return;
        case nodeCDATA:
            w.Append(u"<![CDATA[", 9);
            w.AppendGuarded(m_strText, u"]]");
            w.Append(u"]]>", 3);
            w.EndLine();
            return;
        case nodeComment:
            w.Append(u"<!--", 4);
            w.AppendGuarded(m_strText, u"--");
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
