/*
 * Compiles a usage, a small pattern language, into a tree of nodes and matches the tree against an
 * SStringParser's text from its current position. SetUsage builds the tree through Compile and
 * must come before Match or Find, which otherwise fail. MatchSequence walks a node's children and
 * hands single elements to MatchNode; for a wildcard it asks FindNext and FindElement where the
 * following element stands. A failed match puts the parser back where it started, and the searches
 * leave it in place.
 */
#include "common/system/s_usage_matcher.h"

#include <vector>

#include "common/system/s_string_parser.h"

VSL_IMPLEMENT_DYNAMIC(SSystem::SUsageMatcher, "SSystem::SUsageMatcher", VSLObject)

namespace SSystem {

namespace {

// Stands in for a null sink and takes the messages of trial matches whose failure is an ordinary
// outcome.
SParserErrorInterface g_ignore;

inline bool IsMatcherBlank(char16_t c) {
    return c <= 0x20;
}
inline bool IsDecimal(char16_t c) {
    return c >= u'0' && c <= u'9';
}
// Lower case digits give -1; Compile handles the ones it accepts itself.
inline int UpperHexValue(char16_t c) {
    if (c >= u'0' && c <= u'9') {
        return c - u'0';
    }
    if (c >= u'A' && c <= u'F') {
        return c - u'A' + 10;
    }
    return -1;
}

void Report(SParserErrorInterface* pSink, SStringParser& parser, const SString& strMessage) {
    pSink->ReportError(&parser, strMessage.GetText());
}

void Report(SParserErrorInterface* pSink, SStringParser& parser, const char16_t* pMessage) {
    pSink->ReportError(&parser, pMessage);
}

// The parent link set here is what FindNext climbs when a sequence is used up.
SUsageMatcher::Node* AddNode(SUsageMatcher::Node* pParent, int32_t nKind) {
    auto* p = new SUsageMatcher::Node;
    p->m_nKind = nKind;
    p->m_pParent = pParent;
    pParent->m_children.Add(p);
    return p;
}

// Units below 128 go into a bitmap of two 64-bit words: 'A' is 65, so word 65 >> 6 = 1, bit 65 &
// 63 = 1. The rest go to m_strText, which HasUnit scans.
void AddToSet(SUsageMatcher::Node* p, char16_t c) {
    if (c < 128) {
        p->m_set[c >> 6] |= uint64_t(1) << (c & 63);
    } else {
        p->m_strText.AppendChar(c);
    }
}

// Fills the places of parameters in a part that did not match, so that later parameters keep their
// index in the caller's list.
void AppendEmpty(SObjectArray<SString>* pOut, uint32_t n) {
    if (pOut == nullptr) {
        return;
    }
    for (uint32_t i = 0; i < n; ++i) {
        pOut->Add(new SString);
    }
}

// Captures of one match attempt, moved to the caller's list on success.
struct Captures {
    SObjectArray<SString> m_list;
    void MoveTo(SObjectArray<SString>* pOut) {
        if (pOut != nullptr) {
            for (uint32_t i = 0; i < m_list.GetLength(); ++i) {
                pOut->Add(m_list[i]);
                // The string now belongs to pOut; the slot is cleared so that emptying the list
                // below no longer reaches it.
                m_list[i] = nullptr;
            }
        }
        m_list.SetLength(0);
    }
};

}  // namespace

bool SUsageMatcher::Node::HasUnit(char16_t wch) const {
    if (wch < 128) {
        return (m_set[wch >> 6] >> (wch & 63) & 1) != 0;
    }
    for (uint32_t i = 0; i < m_strText.GetLength(); ++i) {
        if (m_strText.GetAt(i) == wch) {
            return true;
        }
    }
    return false;
}

SUsageMatcher::~SUsageMatcher() {
    Clear();
}

void SUsageMatcher::Clear() {
    delete m_pRoot;
    m_pRoot = nullptr;
    m_bUsage = 0;
}

// Counts '(' nodes at every depth, which is the number of strings AppendEmpty has to supply for
// the part.
uint32_t SUsageMatcher::CountParameters(const Node* pNode) {
    uint32_t n = 0;
    if (pNode == nullptr) {
        return 0;
    }
    for (const Node* p : pNode->m_children) {
        n += p->m_nKind == utParamBegin ? 1 : CountParameters(p);
    }
    return n;
}

// ---------------------------------------------------------------------------
// compiling

int SUsageMatcher::Compile(SStringParser& parser, Node* pNode, uint32_t nEnd,
                           SParserErrorInterface* pSink) {
    // Translates the usage from the parser's index up to nEnd (exclusive) into children of pNode,
    // calling itself for the inside of groups. Returns 0, or 1 with the parser back at nBegin.
    // bParamOpen belongs to one call, so a parameter has to open and close in the same sequence: a
    // ')' inside a group cannot close a '(' outside it.
    const char16_t* t = parser.GetTextBuffer();
    uint32_t nBegin = parser.GetIndex();
    bool bParamOpen = false;
    // The report comes before the rewind, so the sink still sees the parser at the offending unit.
    auto fail = [&](const SString& strMessage) {
        Report(pSink, parser, strMessage);
        parser.SeekIndex(nBegin);
        return 1;
    };
    while (parser.GetIndex() < nEnd) {
        uint32_t i = parser.GetIndex();
        char16_t c = t[i];
        // A run of blanks, however long, becomes one utSpace node.
        if (IsMatcherBlank(c)) {
            AddNode(pNode, utSpace);
            while (i < nEnd && IsMatcherBlank(t[i])) {
                ++i;
            }
            parser.SeekIndex(i);
            continue;
        }
        switch (c) {
            case u'%': {
                char16_t d = i + 1 < nEnd ? t[i + 1] : char16_t(0);
                int32_t nKind = d == u't'   ? utWildCardToken
                                : d == u'n' ? utNumber
                                : d == u's' ? utWildCardUsage
                                : d == u'x' ? utWildCardExpression
                                            : -1;
                if (nKind >= 0) {
                    AddNode(pNode, nKind);
                    parser.SeekIndex(i + 2);
                    continue;
                }
                if (d == u'c' && i + 2 < nEnd) {
                    Node* p = AddNode(pNode, utSeekChar);
                    p->m_strText.AssignText(t + i + 2, 1);
                    parser.SeekIndex(i + 3);
                    continue;
                }
                // The first digit may be lower case except 'c', which means seek; the second has
                // to be upper case. "%aF" gives 10 * 16 + 15 = 175, while "%af" is an error.
                bool bFirstHex = (d >= u'0' && d <= u'9') || (d >= u'A' && d <= u'F') ||
                                 d == u'a' || d == u'b' || d == u'd' || d == u'e' || d == u'f';
                if (bFirstHex && i + 1 < nEnd) {
                    char16_t e = i + 2 < nEnd ? t[i + 2] : char16_t(0);
                    if (UpperHexValue(e) < 0 || i + 2 >= nEnd) {
                        parser.SeekIndex(i);
                        return fail(SString(u"%## による文字コードの書式が不正です"));
                    }
                    int nHigh = d >= u'a' ? d - u'a' + 10 : UpperHexValue(d);
                    Node* p = AddNode(pNode, utText);
                    p->m_strText.AppendChar(static_cast<char16_t>(nHigh * 16 + UpperHexValue(e)));
                    parser.SeekIndex(i + 3);
                    continue;
                }
                SString strMessage(u"%");
                if (i + 1 < nEnd) {
                    strMessage.AppendChar(d);
                }
                strMessage.AppendText(u" は定義されていないトークンタイプの指定です");
                parser.SeekIndex(i);
                return fail(strMessage);
            }
            // Literal text up to the next '&'; a backslash takes the unit after it as it stands. A
            // leading '+' ignores ASCII case. A leading '!' does so too and makes the node a
            // token, compared with one whole token of the text.
            case u'&': {
                uint32_t k = i + 1;
                Node* p = AddNode(pNode, utText);
                if (k < nEnd && t[k] == u'+') {
                    p->m_nFlags |= flagNoCase;
                    ++k;
                } else if (k < nEnd && t[k] == u'!') {
                    p->m_nFlags |= flagNoCase;
                    p->m_nKind = utToken;
                    ++k;
                }
                bool bClosed = false;
                while (k < nEnd) {
                    char16_t u = t[k];
                    if (u == u'&') {
                        bClosed = true;
                        ++k;
                        break;
                    }
                    if (u == u'\\' && k + 1 < nEnd) {
                        ++k;
                        u = t[k];
                    }
                    p->m_strText.AppendChar(u);
                    ++k;
                }
                if (!bClosed && p->m_strText.GetLength() != 0) {
                    // Left open at the end: the last unit read is not taken.
                    p->m_strText.Resize(p->m_strText.GetLength() - 1);
                }
                parser.SeekIndex(k);
                continue;
            }
            case u'(':
                if (bParamOpen) {
                    parser.SeekIndex(i);
                    return fail(SString(u"() 括弧が二重に定義されています"));
                }
                bParamOpen = true;
                AddNode(pNode, utParamBegin);
                parser.SeekIndex(i + 1);
                continue;
            case u')':
                if (!bParamOpen) {
                    parser.SeekIndex(i);
                    return fail(SString(u"')' 括弧に対応する '(' 括弧がありません"));
                }
                bParamOpen = false;
                AddNode(pNode, utParamEnd);
                parser.SeekIndex(i + 1);
                continue;
            // A set of units; a '-' straight after '<' negates it.
            case u'<': {
                Node* p = AddNode(pNode, utCharSet);
                uint32_t k = i + 1;
                if (k < nEnd && t[k] == u'-') {
                    p->m_nFlags |= flagNegated;
                    ++k;
                }
                bool bClosed = false;
                bool bHavePrevious = false;
                char16_t wchPrevious = 0;
                while (k < nEnd) {
                    char16_t u = t[k];
                    if (u == u'>') {
                        bClosed = true;
                        ++k;
                        break;
                    }
                    // A '-' makes a range when a member stands before it and something other than
                    // '>' follows. In "<a-c-e>" the second one is a plain member, because a range
                    // clears bHavePrevious: the set is a, b, c, '-' and e.
                    if (u == u'-' && bHavePrevious && k + 1 < nEnd && t[k + 1] != u'>') {
                        ++k;
                        char16_t last = t[k];
                        if (last == u'\\' && k + 1 < nEnd) {
                            ++k;
                            last = t[k];
                        }
                        ++k;
                        for (uint32_t v = wchPrevious; v <= last && v < 128; ++v) {
                            AddToSet(p, static_cast<char16_t>(v));
                        }
                        bHavePrevious = false;
                        continue;
                    }
                    if (u == u'\\' && k + 1 < nEnd) {
                        ++k;
                        u = t[k];
                        ++k;
                    } else if (u == u'%') {
                        ++k;
                        int nDigits = 0;
                        int nValue = 0;
                        // Up to two upper case digits are read. A single one is the high half:
                        // "%4" before '>' gives 4 * 16 = 64. With none, the '%' stands for itself.
                        while (nDigits < 2 && k < nEnd && UpperHexValue(t[k]) >= 0) {
                            nValue = nValue * 16 + UpperHexValue(t[k]);
                            ++nDigits;
                            ++k;
                        }
                        u = nDigits == 0   ? u'%'
                            : nDigits == 1 ? static_cast<char16_t>(nValue * 16)
                                           : static_cast<char16_t>(nValue);
                    } else {
                        ++k;
                    }
                    if (!bClosed && k >= nEnd) {
                        break;  // left open: the last unit read is not taken
                    }
                    AddToSet(p, u);
                    wchPrevious = u;
                    bHavePrevious = true;
                }
                // The '*' becomes a flag of the set, not a utRepeat node, so MatchNode takes the
                // whole run at once.
                if (bClosed && k < nEnd && t[k] == u'*') {
                    p->m_nFlags |= flagRepeated;
                    ++k;
                }
                parser.SeekIndex(k);
                continue;
            }
            case u'[':
            case u'{': {
                char16_t closer = c == u'[' ? u']' : u'}';
                // The closing bracket is found first, so that the inside can be compiled with its
                // own end. Depth counts brackets of the same kind. Escaped units are stepped over,
                // but text between '&' marks is not, so a closing bracket there needs a backslash.
                uint32_t k = i + 1;
                uint32_t nDepth = 1;
                std::vector<uint32_t> splits;  // positions of '|' at this level
                while (k < nEnd) {
                    char16_t u = t[k];
                    if (u == u'\\' || u == u'%') {
                        k += (u == u'%' && k + 1 < nEnd && t[k + 1] == u'c') ? 3 : 2;
                        continue;
                    }
                    if (u == c) {
                        ++nDepth;
                    } else if (u == closer) {
                        if (--nDepth == 0) {
                            break;
                        }
                    } else if (u == u'|' && nDepth == 1 && c == u'{') {
                        splits.push_back(k);
                    }
                    ++k;
                }
                // A two- or three-unit step over an escape can overshoot the end.
                if (k > nEnd) {
                    k = nEnd;
                }
                uint32_t nClose = k;
                if (c == u'[') {
                    Node* p = AddNode(pNode, utOptional);
                    parser.SeekIndex(i + 1);
                    // The inner call has already reported the error, so this level rewinds without
                    // a second message.
                    if (Compile(parser, p, nClose, pSink) != 0) {
                        parser.SeekIndex(nBegin);
                        return 1;
                    }
                } else {
                    Node* p = AddNode(pNode, utChoice);
                    uint32_t nStart = i + 1;
                    // The group's end serves as the last split. In "{ab|c}" the splits are 3 and
                    // 5, so the alternatives cover units 1 to 2 and unit 4.
                    splits.push_back(nClose);
                    for (uint32_t nSplit : splits) {
                        Node* pAlternative = AddNode(p, utSequence);
                        parser.SeekIndex(nStart);
                        if (Compile(parser, pAlternative, nSplit, pSink) != 0) {
                            parser.SeekIndex(nBegin);
                            return 1;
                        }
                        nStart = nSplit + 1;
                    }
                }
                parser.SeekIndex(nClose < nEnd ? nClose + 1 : nEnd);
                continue;
            }
            case u'\\':
                // A backslash as the last unit demands that the text end here, trailing blanks
                // aside; without it a match may stop in the middle of the text.
                if (i + 1 >= nEnd) {
                    AddNode(pNode, utEnd);
                    parser.SeekIndex(nEnd);
                    return 0;
                } else {
                    Node* p = AddNode(pNode, utText);
                    p->m_strText.AssignText(t + i + 1, 1);
                    parser.SeekIndex(i + 2);
                }
                continue;
            case u'*':
                AddNode(pNode, utRepeat);
                parser.SeekIndex(i + 1);
                continue;
            default: {
                Node* p = AddNode(pNode, utToken);
                parser.ReadToken(p->m_strText);
                if (parser.GetIndex() > nEnd) {
                    // A token never runs past the group it stands in.
                    p->m_strText.Resize(nEnd - i);
                    parser.SeekIndex(nEnd);
                }
                // A unit that ReadToken does not pass is stepped over, or the loop would not end.
                if (parser.GetIndex() == i) {
                    parser.SeekIndex(i + 1);
                }
                continue;
            }
        }
    }
    return 0;
}

// Replaces any earlier usage. A null usage counts as an empty one, whose root has no children and
// so matches anywhere without consuming text.
int SUsageMatcher::SetUsage(const char16_t* pwszUsage, SParserErrorInterface* pSink) {
    Clear();
    if (pSink == nullptr) {
        pSink = &g_ignore;
    }
    m_pRoot = new Node;
    m_pRoot->m_nKind = utSequence;
    m_bUsage = 1;
    SStringParser parser(pwszUsage != nullptr ? pwszUsage : u"");
    return Compile(parser, m_pRoot, parser.GetTextLength(), pSink) != 0 ? 1 : 0;
}

int SUsageMatcher::SetUsageAndMatch(SStringParser& parser, const char16_t* pwszUsage,
                                    SObjectArray<SString>* pParameters,
                                    SParserErrorInterface* pSink) {
    if (pSink == nullptr) {
        pSink = &g_ignore;
    }
    if (SetUsage(pwszUsage, pSink) != 0) {
        return 1;
    }
    return Match(parser, pParameters, pSink);
}

int64_t SUsageMatcher::SetUsageAndFind(SStringParser& parser, const char16_t* pwszUsage,
                                       int32_t nKind, SParserErrorInterface* pSink) {
    SetUsage(pwszUsage, pSink);
    return Find(parser, nKind);
}

// ---------------------------------------------------------------------------
// matching

int SUsageMatcher::Match(SStringParser& parser, SObjectArray<SString>* pParameters,
                         SParserErrorInterface* pSink) {
    // Success moves the parser past the matched part and appends the parameters to the caller's
    // list; failure leaves both as they were.
    if (m_bUsage == 0 || m_pRoot == nullptr) {
        return 1;
    }
    return MatchSequence(parser, m_pRoot, 0, pParameters, pSink != nullptr ? pSink : &g_ignore);
}

// Matches one element at the parser's position: 0 on success, or 1 with the parser back at nStart.
// The repeat loop of MatchSequence and FindElement probe with it and count on that rewind.
int SUsageMatcher::MatchNode(SStringParser& parser, const Node* pNode,
                             SObjectArray<SString>* pParameters, SParserErrorInterface* pSink) {
    if (pSink == nullptr) {
        pSink = &g_ignore;
    }
    uint32_t nStart = parser.GetIndex();
    const char16_t* t = parser.GetTextBuffer();
    uint32_t n = parser.GetTextLength();
    auto failAt = [&](const SString* pMessage) {
        if (pMessage != nullptr) {
            Report(pSink, parser, *pMessage);
        }
        parser.SeekIndex(nStart);
        return 1;
    };
    switch (pNode->m_nKind) {
        case utToken:
        case utText: {
            uint32_t nFrom = nStart;
            uint32_t nTo;
            // A token has to be equal as a whole, so the usage token "ab" does not match the text
            // token "abc". utText compares as many units as it holds, wherever they end.
            if (pNode->m_nKind == utToken) {
                parser.PassToken();
                nTo = parser.GetIndex();
            } else {
                nTo = nStart + pNode->m_strText.GetLength();
                // Near the end of the text the piece is cut short, and the length test below then
                // rejects it.
                if (nTo > n) {
                    nTo = n;
                }
            }
            uint32_t nLength = nTo - nFrom;
            bool bEqual = nLength == pNode->m_strText.GetLength();
            for (uint32_t k = 0; bEqual && k < nLength; ++k) {
                char16_t a = t[nFrom + k];
                char16_t b = pNode->m_strText.GetAt(k);
                if ((pNode->m_nFlags & flagNoCase) != 0) {
                    a = vslToUpperAscii(a);
                    b = vslToUpperAscii(b);
                }
                bEqual = a == b;
            }
            if (!bEqual) {
                SString strMessage(t + nFrom, static_cast<int>(nLength));
                strMessage.AppendText(u" が ");
                strMessage.Append(pNode->m_strText);
                strMessage.AppendText(u" と一致しません");
                return failAt(&strMessage);
            }
            parser.SeekIndex(nTo);
            return 0;
        }
        // Finding no blank is a success too: a blank in the usage allows blanks without requiring
        // them.
        case utSpace:
            while (parser.GetIndex() < n && IsMatcherBlank(t[parser.GetIndex()])) {
                parser.SeekIndex(parser.GetIndex() + 1);
            }
            return 0;
        case utWildCardToken:
            parser.PassToken();
            return 0;
        // A wildcard's extent depends on the elements after it, which MatchSequence works out.
        // Succeeding here without moving lets FindElement place a wildcard that follows another at
        // the current position, so the first one takes nothing.
        case utWildCardUsage:
        case utWildCardExpression:
            return 0;
        case utSeekChar: {
            char16_t c = pNode->m_strText.GetAt(0);
            parser.PassEnclosedString(c, 0);
            // Success leaves the parser on the sought unit, not past it; consuming the unit takes
            // a further element in the usage.
            if (parser.IsEnd() || parser.PeekChar() != c) {
                SString strMessage(&c, 1);
                strMessage.AppendText(u" 記号が見つかりません");
                return failAt(&strMessage);
            }
            return 0;
        }
        // The sign and the blanks are optional, the digits are not: "- 12" matches and "-" alone
        // does not. Nothing is converted.
        case utNumber: {
            uint32_t i = nStart;
            if (i < n && (t[i] == u'+' || t[i] == u'-')) {
                ++i;
            }
            while (i < n && IsMatcherBlank(t[i])) {
                ++i;
            }
            uint32_t nDigits = i;
            while (i < n && IsDecimal(t[i])) {
                ++i;
            }
            if (i == nDigits) {
                SString strMessage(u"10進数文字列ではありません");
                return failAt(&strMessage);
            }
            parser.SeekIndex(i);
            return 0;
        }
        case utEnd: {
            uint32_t i = nStart;
            while (i < n && IsMatcherBlank(t[i])) {
                ++i;
            }
            if (i < n) {
                SString strMessage(u"末尾に不正な文字を発見しました");
                return failAt(&strMessage);
            }
            parser.SeekIndex(i);
            return 0;
        }
        case utCharSet: {
            bool bNegated = (pNode->m_nFlags & flagNegated) != 0;
            uint32_t i = nStart;
            // The test holds for a listed unit of a plain set and for an unlisted unit of a
            // negated one. At least one unit is required, even for a repeated set.
            while (i < n && pNode->HasUnit(t[i]) != bNegated) {
                ++i;
                if ((pNode->m_nFlags & flagRepeated) == 0) {
                    break;
                }
            }
            if (i == nStart) {
                SString strMessage(u"文字コードが適合しません");
                return failAt(&strMessage);
            }
            parser.SeekIndex(i);
            return 0;
        }
        // The repeat loop gets here when '*' follows a parameter mark or another '*', and the
        // failure ends it at once.
        case utRepeat:
        case utParamBegin:
        case utParamEnd:
            return failAt(nullptr);
        // Unlike in MatchSequence, an absent group is a failure here, which tells the repeat loop
        // to stop.
        case utOptional: {
            Captures captures;
            if (MatchSequence(parser, pNode, 0, &captures.m_list, &g_ignore) != 0) {
                return failAt(nullptr);
            }
            captures.MoveTo(pParameters);
            return 0;
        }
        // The first alternative that fits wins, and its captures alone are added, without the
        // empty strings that MatchSequence supplies for the others.
        case utChoice:
            for (const Node* pAlternative : pNode->m_children) {
                Captures captures;
                if (MatchSequence(parser, pAlternative, 0, &captures.m_list, &g_ignore) == 0) {
                    captures.MoveTo(pParameters);
                    return 0;
                }
            }
            return failAt(nullptr);
        default:
            return MatchSequence(parser, pNode, 0, pParameters, pSink);
    }
}

// Matches the children of pNode in order from nIndex without going back: once a wildcard, choice
// or repeat has settled on something, a later failure fails the whole sequence. Captures gather in
// a local list and reach pParameters after the last child has matched, so a failed attempt adds
// nothing.
int SUsageMatcher::MatchSequence(SStringParser& parser, const Node* pNode, uint32_t nIndex,
                                 SObjectArray<SString>* pParameters, SParserErrorInterface* pSink) {
    if (pSink == nullptr) {
        pSink = &g_ignore;
    }
    uint32_t nStart = parser.GetIndex();
    Captures captures;
    SObjectArray<SString>* pOut = pParameters != nullptr ? &captures.m_list : nullptr;
    int64_t nParamStart = -1;
    uint32_t nCount = pNode->m_children.GetLength();
    auto fail = [&](int nResult) {
        parser.SeekIndex(nStart);
        return nResult;
    };
    for (uint32_t i = nIndex; i < nCount; ++i) {
        const Node* p = pNode->m_children[i];
        switch (p->m_nKind) {
            case utWildCardUsage:
            case utWildCardExpression: {
                // The wildcard ends at the nearest place where the search finds the element after
                // it, and the loop then matches that element there. For "(%s)&;&" and the text
                // "ab;c" the search tries 0, 1 and 2; the parser moves to 2, the parameter becomes
                // "ab", and ';' is matched next. With nothing after the wildcard, here or in an
                // enclosing sequence, FindNext gives -1 and the match fails; a final backslash is
                // enough to follow it.
                int64_t nAt = FindNext(parser, pNode, i + 1, p->m_nKind);
                if (nAt < 0) {
                    Report(pSink, parser, u"適合する書式が見つかりません");
                    return fail(1);
                }
                parser.SeekIndex(static_cast<uint32_t>(nAt));
                break;
            }
            case utRepeat: {
                if (i == 0) {
                    break;
                }
                // The element has already had its turn as a child of its own, so '*' means one or
                // more times, or zero or more after an optional group. Each round appends its
                // captures, so the number of parameters can vary with the text.
                const Node* pPrevious = pNode->m_children[i - 1];
                for (;;) {
                    uint32_t nBefore = parser.GetIndex();
                    Captures again;
                    if (MatchNode(parser, pPrevious, &again.m_list, &g_ignore) != 0) {
                        break;
                    }
                    again.MoveTo(pOut);
                    // A repetition that consumed nothing would repeat forever.
                    if (parser.GetIndex() == nBefore) {
                        break;
                    }
                }
                break;
            }
            case utParamBegin:
                nParamStart = parser.GetIndex();
                break;
            case utParamEnd:
                if (nParamStart < 0) {
                    Report(pSink, parser, u"パラメータの開始位置が見つかりません");
                    break;
                }
                if (pOut != nullptr) {
                    pOut->Add(new SString(parser.GetTextBuffer() + nParamStart,
                                          static_cast<int>(parser.GetIndex() - nParamStart)));
                }
                nParamStart = -1;
                break;
            // Absence is no failure: the trial has put the parser back, and empty strings take the
            // places of the group's parameters.
            case utOptional: {
                Captures inner;
                if (MatchSequence(parser, p, 0, &inner.m_list, &g_ignore) == 0) {
                    inner.MoveTo(pOut);
                } else {
                    AppendEmpty(pOut, CountParameters(p));
                }
                break;
            }
            case utChoice: {
                uint32_t nAlternatives = p->m_children.GetLength();
                int32_t nMatched = -1;
                Captures inner;
                for (uint32_t k = 0; k < nAlternatives; ++k) {
                    // An earlier alternative's failure goes unreported; when none fits, the
                    // caller's sink hears from the last one.
                    SParserErrorInterface* pAltSink = k + 1 == nAlternatives ? pSink : &g_ignore;
                    if (MatchSequence(parser, p->m_children[k], 0, &inner.m_list, pAltSink) == 0) {
                        nMatched = static_cast<int32_t>(k);
                        break;
                    }
                    inner.m_list.SetLength(0);
                }
                if (nMatched < 0) {
                    return fail(1);
                }
                // Each alternative fills its own places in the list. For "{(&a&)|(&b&)}" and the
                // text "b" the parameters are an empty string and "b", so index 1 belongs to the
                // second alternative whichever one matches.
                for (uint32_t k = 0; k < nAlternatives; ++k) {
                    if (static_cast<int32_t>(k) == nMatched) {
                        inner.MoveTo(pOut);
                    } else {
                        AppendEmpty(pOut, CountParameters(p->m_children[k]));
                    }
                }
                break;
            }
            case utSequence: {
                Captures inner;
                if (MatchSequence(parser, p, 0, &inner.m_list, pSink) != 0) {
                    return fail(1);
                }
                inner.MoveTo(pOut);
                break;
            }
            default:
                if (MatchNode(parser, p, pOut, pSink) != 0) {
                    return fail(1);
                }
                break;
        }
    }
    captures.MoveTo(pParameters);
    return 0;
}

// ---------------------------------------------------------------------------
// finding

namespace {

// One step of a search: a term, a token or a unit, then blanks; always on.
void Step(SStringParser& parser, int32_t nKind, int32_t nElementKind) {
    // Text and sets can match in the middle of a token, so they are tried unit by unit unless
    // nKind asks for tokens or terms; other elements are tried token by token.
    uint32_t nBefore = parser.GetIndex();
    if (nKind == SUsageMatcher::utWildCardExpression) {
        parser.PassExpressionTerm(0);
    } else if (nKind == SUsageMatcher::utWildCardToken ||
               (nElementKind != SUsageMatcher::utText &&
                nElementKind != SUsageMatcher::utCharSet)) {
        parser.PassToken();
    } else {
        parser.SeekIndex(nBefore + 1);
    }
    // Without this, a pass that moved nothing would keep the search loops on the spot.
    if (parser.GetIndex() == nBefore) {
        parser.SeekIndex(nBefore + 1);
    }
    // Steps by token or term skip the blanks after them; unit steps do not, since text or a set
    // may itself begin with a blank.
    if (nKind == SUsageMatcher::utWildCardExpression || nKind == SUsageMatcher::utWildCardToken ||
        (nElementKind != SUsageMatcher::utText && nElementKind != SUsageMatcher::utCharSet)) {
        parser.PassSpace();
    }
}

// Negative means not found and loses to any position; the result is negative when both are.
int64_t Smaller(int64_t a, int64_t b) {
    if (a < 0) {
        return b;
    }
    if (b < 0) {
        return a;
    }
    return a < b ? a : b;
}

}  // namespace

// Gives the position, from the parser's index on, of the next element that can be searched for,
// starting with child nIndex, or -1. Blanks, '*' and parameter marks are passed over, as they
// offer nothing to look for.
int64_t SUsageMatcher::FindNext(SStringParser& parser, const Node* pNode, uint32_t nIndex,
                                int32_t nKind) {
    uint32_t nCount = pNode->m_children.GetLength();
    for (uint32_t i = nIndex; i < nCount; ++i) {
        const Node* p = pNode->m_children[i];
        switch (p->m_nKind) {
            case utSpace:
            case utRepeat:
            case utParamBegin:
            case utParamEnd:
                continue;
            default:
                break;
        }
        if (i + 1 < nCount && pNode->m_children[i + 1]->m_nKind == utRepeat) {
            return Smaller(FindElement(parser, pNode, i, p, nKind),
                           FindNext(parser, pNode, i + 2, nKind));
        }
        return FindElement(parser, pNode, i, p, nKind);
    }
    // Used up: go on after this node in the enclosing sequence or optional
    // group, passing over choices.
    const Node* pChild = pNode;
    // An alternative's siblings are rivals, not successors, so the climb goes on to the node that
    // holds the choice. In "{%s|&a&}&;&" the wildcard looks for ';', not for 'a'.
    const Node* pParent = pNode->m_pParent;
    while (pParent != nullptr && pParent->m_nKind == utChoice) {
        pChild = pParent;
        pParent = pParent->m_pParent;
    }
    if (pParent == nullptr) {
        return -1;
    }
    uint32_t nAt = 0;
    while (nAt < pParent->m_children.GetLength() && pParent->m_children[nAt] != pChild) {
        ++nAt;
    }
    return FindNext(parser, pParent, nAt + 1, nKind);
}

int64_t SUsageMatcher::FindElement(SStringParser& parser, const Node* pNode, uint32_t nIndex,
                                   const Node* pElement, int32_t nKind) {
    // The group's content is looked for first, and what follows the group when that is not found.
    if (pElement->m_nKind == utOptional) {
        int64_t nAt =
            pElement->m_children.GetLength() != 0 ? FindNext(parser, pElement, 0, nKind) : -1;
        return nAt >= 0 ? nAt : FindNext(parser, pNode, nIndex + 1, nKind);
    }
    if (pElement->m_nKind == utChoice) {
        // The nearest alternative counts. A hit at the very end of the text, where no unit is
        // left, is treated as not found.
        int64_t nBest = -1;
        for (const Node* pAlternative : pElement->m_children) {
            nBest = Smaller(nBest, FindNext(parser, pAlternative, 0, nKind));
        }
        return nBest >= 0 && nBest < parser.GetTextLength() ? nBest : -1;
    }
    uint32_t nSaved = parser.GetIndex();
    int64_t nResult = -1;
    // The end of the text is tried too, because IsEnd is asked after the match; utEnd can be found
    // there.
    for (;;) {
        uint32_t nTry = parser.GetIndex();
        if (MatchNode(parser, pElement, nullptr, &g_ignore) == 0) {
            nResult = nTry;
            break;
        }
        if (parser.IsEnd()) {
            break;
        }
        Step(parser, nKind, pElement->m_nKind);
    }
    parser.SeekIndex(nSaved);
    return nResult;
}

// Tries the whole usage at the current position and after each step, and returns the first
// position that fits, or -1. The parser goes back to where it was, so a caller that wants to match
// at the result has to seek there.
int64_t SUsageMatcher::Find(SStringParser& parser, int32_t nKind) {
    if (m_bUsage == 0 || m_pRoot == nullptr) {
        return -1;
    }
    uint32_t nSaved = parser.GetIndex();
    int64_t nResult = -1;
    for (;;) {
        uint32_t nTry = parser.GetIndex();
        if (MatchSequence(parser, m_pRoot, 0, nullptr, &g_ignore) == 0) {
            nResult = nTry;
            break;
        }
        if (parser.IsEnd()) {
            break;
        }
        // With utToken as the element kind the steps are tokens, or terms for
        // utWildCardExpression, so a match that begins inside a token is not found.
        Step(parser, nKind, utToken);
    }
    parser.SeekIndex(nSaved);
    return nResult;
}

}  // namespace SSystem
