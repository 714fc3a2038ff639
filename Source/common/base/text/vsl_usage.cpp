// Usage patterns of the text scanner: compiling a pattern into a tree of
// nodes, matching it at the cursor, finding where it begins and replacing
// every occurrence.
#include <cstring>

#include "common/base/text/vsl_stream_wide_string.h"
#include "common/base/vsl_result.h"

// Compiles a pattern text into a tree of EUsage nodes and runs that tree against the scanner's
// text. MatchUsage, FindUsage and ReplaceUsage each build a tree on the stack with ParseUsage.
// MatchSequence then walks a node's children and hands single elements to MatchElement, while
// FindSequence and FindElement look ahead for the place where the next element matches. They share
// the scanner's cursor: a failed match puts it back, and a search leaves it as it was. Captures
// are appended in the order in which they close, so their place in the list is their number.
VSL_IMPLEMENT_DYNAMIC(EStreamWideString::EUsage, "EStreamWideString::EUsage", EPtrArray)

namespace {

// Fixed messages that a match returns are result texts of the library.
using EUsage = EStreamWideString::EUsage;
using ECaptureList = EObjArray<EWideString>;

// Patterns nested deeper than this do not compile: every level of groups is
// compiled, matched and searched by recursion.
constexpr int kMaxUsageDepth = 100;

// Texts in plain arrays go into a message string during compiling. Those declared with
// VSL_RESULT_TEXT are the ones whose own address goes back to the caller as the result.
const char kSyntaxErrorPrefix[] = "書式構文のエラー：";
VSL_RESULT_TEXT(kSyntaxError, "書式構文のエラー");
const char kBadCharCode[] = "%## による文字コードの書式が不正です。";
const char kUnknownTokenType[] = " は定義されていないトークンタイプの指定です。";
const char kDoubleOpen[] = "() 括弧が二重に定義されています。";
const char kCloseWithoutOpen[] = "')' 括弧に対応する '(' 括弧がありません。";
const char kUsageNestedTooDeep[] = "書式の入れ子が深すぎます。";
// Joined around the two texts that differ: with "foo" in the text and "bar" in the pattern the
// message reads "foo が bar と一致しません。".
const char16_t kMismatchMiddle[] = u" が ";
const char16_t kMismatchEnd[] = u" と一致しません。";
VSL_RESULT_TEXT(kMismatch, "文字列が一致しません。");
const char16_t kCloserMissingEnd[] = u" 記号が見つかりません。";
VSL_RESULT_TEXT(kCloserMissing, "閉じ記号が見つかりません。");
VSL_RESULT_TEXT(kNotDecimal, "10進数字列ではありません。");
VSL_RESULT_TEXT(kTrailingGarbage, "末尾に不正な文字を発見しました。");
VSL_RESULT_TEXT(kClassMismatch, "文字コードが適合しません。");
VSL_RESULT_TEXT(kNoMatchingForm, "適合する書式が見つかりません。");

inline int HexValue(char16_t ch) {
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

// 0-9 and A-F only.
inline int UpperHexValue(char16_t ch) {
    // Lower case is refused so that a letter after a finished code is not taken for its second
    // digit.
    return (ch >= u'a' && ch <= u'f') ? -1 : HexValue(ch);
}

// Folds a to z and leaves other characters as they are, so accented or full-width letters still
// have to be equal. For example 'a' (97) becomes 65, 'A'.
inline char16_t FoldAscii(char16_t ch) {
    return (ch >= u'a' && ch <= u'z') ? static_cast<char16_t>(ch - (u'a' - u'A')) : ch;
}

// A fixed message: copied into the message string when there is one.
intptr_t Fail(EString* pMessage, const char* pszText) {
    // Searches and repeat rounds pass no message string, since they expect many failures; the
    // address of the fixed text is result enough for them.
    if (pMessage != nullptr) {
        pMessage->Assign(pszText);
    }
    return reinterpret_cast<intptr_t>(pszText);
}

// A message built as wide text, held in the message string.
intptr_t FailWith(EString* pMessage, const EWideString& wstrText) {
    *pMessage = EString(wstrText.GetText(), static_cast<int>(wstrText.GetLength()));
    // The result points into the caller's string: it holds until that string is changed or
    // destroyed. The string must not be null, so MatchElement tests for that before it builds a
    // text.
    return reinterpret_cast<intptr_t>(pMessage->GetText());
}

int FailCompile(EString& strMessage, const char* pszText) {
    strMessage.Assign(pszText);
    return 1;
}

// Appends n empty captures.
void AppendEmpty(ECaptureList* pCaptures, int n) {
    // A null list means that the caller wants no captures; the three list helpers accept it so
    // that the matchers need not test each time.
    if (pCaptures == nullptr) {
        return;
    }
    for (int i = 0; i < n; ++i) {
        pCaptures->Add(new EWideString(u""));
    }
}

// Moves every entry of the list to the end of the captures.
void AppendList(ECaptureList* pCaptures, ECaptureList& list) {
    if (pCaptures != nullptr && list.GetCount() != 0) {
        pCaptures->MoveFrom(pCaptures->GetCount(), list);
    }
}

// Deletes the captures appended after the first nKeep.
void TruncateCaptures(ECaptureList* pCaptures, uint32_t nKeep) {
    if (pCaptures == nullptr) {
        return;
    }
    // Goes from the end, so no entry has to move. The entry leaves the array before it is deleted,
    // and the array holds no pointer to a dead string.
    while (pCaptures->GetCount() > nKeep) {
        const uint32_t n = pCaptures->GetCount() - 1;
        EWideString* p = pCaptures->GetAt(n);
        pCaptures->RemoveAt(n);
        delete p;
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// EUsage

EStreamWideString::EUsage::EUsage(int nKind, EUsage* pParent)
    : m_nKind(nKind), m_nFlags(0), m_pParent(pParent) {
    // A class starts with no members; AddClassMember sets the bits one by one.
    std::memset(m_anClass, 0, sizeof(m_anClass));
}

EStreamWideString::EUsage::~EUsage() = default;

// Tells how many captures a group stands for. MatchSequence appends that many empty ones for a
// group that did not match, so later captures keep their numbers. With "[(%n)](%t)" on the text
// "x" the group fails, capture 0 is empty and "x" is capture 1, as it would be after a number.
int EStreamWideString::EUsage::CountCaptures() const {
    if (m_nKind == kCaptureOpen) {
        return 1;
    }
    int n = 0;
    for (uint32_t i = 0; i < GetCount(); ++i) {
        n += GetAt(i)->CountCaptures();
    }
    return n;
}

// Characters below 0x80 are looked up as bits: '0' (48) is bit 16 of word 1. The others are listed
// in m_wstrLiteral, which in a class node is a set of characters and no text to match.
bool EStreamWideString::EUsage::IsClassMember(char16_t ch) const {
    if (ch < 0x80) {
        return ((m_anClass[ch >> 5] >> (ch & 31)) & 1) != 0;
    }
    return m_wstrLiteral.FindChar(ch) >= 0;
}

// Adding a member twice changes nothing: the bit is set again, and the list is searched before a
// character goes into it.
void EStreamWideString::EUsage::AddClassMember(char16_t ch) {
    if (ch < 0x80) {
        m_anClass[ch >> 5] |= 1u << (ch & 31);
    } else if (m_wstrLiteral.FindChar(ch) < 0) {
        m_wstrLiteral.AppendChar(ch);
    }
}

// Compares addresses, not contents, since two children may be alike. FindSequence uses the index
// to go on after a node when it climbs out of it.
int EStreamWideString::EUsage::IndexOf(const EUsage* pChild) const {
    for (uint32_t i = 0; i < GetCount(); ++i) {
        if (GetAt(i) == pChild) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// Follows the parent links, which the constructor sets, so the depth is right even before the node
// is added to its parent. The root has depth 0.
int EStreamWideString::EUsage::GetDepth() const {
    int n = 0;
    for (const EUsage* p = m_pParent; p != nullptr; p = p->m_pParent) {
        ++n;
    }
    return n;
}

// ---------------------------------------------------------------------------
// Compiling

int EStreamWideString::ParseUsage(EUsage* pTarget, EStreamWideString& pattern,
                                  EString& strMessage) {
    if (pTarget == nullptr) {
        return FailCompile(strMessage, kSyntaxError);
    }
    // An optional group adds one level and alternatives add two, the group and the sequence in it.
    // So 99 optional groups or 49 groups of alternatives can be nested; one more puts the target
    // at depth 100.
    if (pTarget->GetDepth() >= kMaxUsageDepth) {
        return FailCompile(strMessage, kUsageNestedTooDeep);
    }
    // Once added, the node belongs to the target. After a compile error the nodes built so far
    // stay in the tree and go when the caller's root is destroyed.
    const auto append = [pTarget](int nKind) -> EUsage* {
        EUsage* pNode = new EUsage(nKind, pTarget);
        if (pNode != nullptr && pTarget->Add(pNode) < 0) {
            delete pNode;
            pNode = nullptr;
        }
        return pNode;
    };
    // Compiles a part of the pattern from a scanner of its own, which holds
    // a copy of that part and the pattern's character classes.
    const auto compilePart = [this, &pattern, &strMessage](EUsage* pInto, uint32_t nStart,
                                                           uint32_t nEnd) -> int {
        // A scanner limited to the part keeps a token from running past the closing bracket. The
        // copied classes make it split tokens as the surrounding pattern does.
        EStreamWideString part;
        std::memcpy(part.m_anDelimiter, pattern.m_anDelimiter, sizeof(part.m_anDelimiter));
        std::memcpy(part.m_anMark, pattern.m_anMark, sizeof(part.m_anMark));
        if (nEnd > nStart) {
            part.AppendBuffer(pattern.m_pText + nStart, nEnd - nStart);
        }
        return ParseUsage(pInto, part, strMessage);
    };

    // Belongs to this call alone: a group inside a capture is compiled by a call of its own and
    // may hold captures again, while a capture cannot open in a group and close outside it.
    bool bCaptureOpen = false;
    while (!pattern.IsAtEnd()) {
        const char16_t ch = pattern.GetChar();
        EUsage* pNode = nullptr;
        // A run of spaces becomes one node. It also matches where the text has no space, so "a b"
        // in a pattern allows spaces between the tokens without asking for them.
        if (ch <= 0x20) {
            if (append(EUsage::kSpace) == nullptr) {
                return FailCompile(strMessage, kSyntaxError);
            }
            pattern.SkipSpace();
            continue;
        }
        switch (ch) {
            case u'%': {
                const char16_t chType = pattern.GetChar();
                int nKind = -1;
                switch (chType) {
                    case u'c':
                        nKind = EUsage::kSkipTo;
                        break;
                    case u'n':
                        nKind = EUsage::kNumber;
                        break;
                    case u's':
                        nKind = EUsage::kSkipAhead;
                        break;
                    case u't':
                        nKind = EUsage::kAnyToken;
                        break;
                    case u'x':
                        nKind = EUsage::kSkipTokens;
                        break;
                    default:
                        break;
                }
                if (nKind == EUsage::kSkipTo) {
                    pNode = append(nKind);
                    if (pNode == nullptr) {
                        return FailCompile(strMessage, kSyntaxError);
                    }
                    // The character after "%c" is taken as it stands, even when it has a meaning
                    // elsewhere in patterns: "%c(" skips to an opening parenthesis.
                    pNode->m_wstrLiteral.AssignChar(pattern.GetChar());
                    break;
                }
                if (nKind >= 0) {
                    if (append(nKind) == nullptr) {
                        return FailCompile(strMessage, kSyntaxError);
                    }
                    break;
                }
                // The letters above are tested first, so 'c' does not start a code and has to be
                // written 'C' there. The first digit may be lower case, the second may not: "%41"
                // gives 4 * 16 + 1 = 65, the letter 'A'.
                const int nHigh = HexValue(chType);
                if (nHigh >= 0) {
                    const int nLow = UpperHexValue(pattern.GetChar());
                    if (nLow < 0) {
                        return FailCompile(strMessage, kBadCharCode);
                    }
                    pNode = append(EUsage::kLiteral);
                    if (pNode == nullptr) {
                        return FailCompile(strMessage, kSyntaxError);
                    }
                    pNode->m_wstrLiteral.AssignChar(static_cast<char16_t>(nHigh * 16 + nLow));
                    break;
                }
                // A '%' at the very end of the pattern gives type 0, and the message then names
                // the '%' alone.
                EWideString wstrText(u"%");
                if (chType != 0) {
                    wstrText.AppendChar(chType);
                }
                wstrText.Append(EWideString(kUnknownTokenType));
                FailWith(&strMessage, wstrText);
                return 1;
            }
            // Quoted text in three forms: "&abc&" compares the text at the cursor exactly,
            // "&+abc&" ignores ASCII case, and "&!abc&" ignores case and asks for a whole token,
            // so it does not match the start of "abcd".
            case u'&': {
                pNode = append(EUsage::kLiteral);
                if (pNode == nullptr) {
                    return FailCompile(strMessage, kSyntaxError);
                }
                if (pattern.PeekChar() == u'+' && !pattern.IsAtEnd()) {
                    pattern.GetChar();
                    pNode->m_nFlags |= EUsage::kIgnoreCase;
                } else if (pattern.PeekChar() == u'!' && !pattern.IsAtEnd()) {
                    pattern.GetChar();
                    pNode->m_nFlags |= EUsage::kIgnoreCase;
                    pNode->m_nKind = EUsage::kToken;
                }
                // Up to the next '&', or to the end of the pattern.
                while (!pattern.IsAtEnd()) {
                    char16_t chLiteral = pattern.GetChar();
                    if (chLiteral == u'&') {
                        break;
                    }
                    // Lets the quoted text hold its own delimiter: "&a\&b&" stands for "a&b". A
                    // backslash that ends the pattern is dropped.
                    if (chLiteral == u'\\') {
                        if (pattern.IsAtEnd()) {
                            break;
                        }
                        chLiteral = pattern.GetChar();
                    }
                    pNode->m_wstrLiteral.AppendChar(chLiteral);
                }
                break;
            }
            case u'(':
                if (bCaptureOpen) {
                    return FailCompile(strMessage, kDoubleOpen);
                }
                bCaptureOpen = true;
                if (append(EUsage::kCaptureOpen) == nullptr) {
                    return FailCompile(strMessage, kSyntaxError);
                }
                break;
            case u')':
                if (!bCaptureOpen) {
                    return FailCompile(strMessage, kCloseWithoutOpen);
                }
                bCaptureOpen = false;
                if (append(EUsage::kCaptureClose) == nullptr) {
                    return FailCompile(strMessage, kSyntaxError);
                }
                break;
            case u'*':
                if (append(EUsage::kRepeat) == nullptr) {
                    return FailCompile(strMessage, kSyntaxError);
                }
                break;
            // Builds a set of characters: "<0-9>" is one digit, "<-0-9>" one character that is no
            // digit, "<0-9>*" a run of at least one digit.
            case u'<': {
                pNode = append(EUsage::kClass);
                if (pNode == nullptr) {
                    return FailCompile(strMessage, kSyntaxError);
                }
                if (pattern.PeekChar() == u'-' && !pattern.IsAtEnd()) {
                    pattern.GetChar();
                    pNode->m_nFlags |= EUsage::kNegated;
                }
                while (!pattern.IsAtEnd()) {
                    const char16_t chMember = pattern.GetChar();
                    if (chMember == u'>') {
                        break;
                    }
                    if (chMember == u'\\') {
                        if (!pattern.IsAtEnd()) {
                            pNode->AddClassMember(pattern.GetChar());
                        }
                        continue;
                    }
                    if (chMember == u'%') {
                        int nCode = 0;
                        int nDigits = 0;
                        // Takes one or two upper-case digits, so "%A" is 10 and "%0A" is 10 too. A
                        // '%' without a digit after it is itself a member.
                        while (nDigits < 2 && !pattern.IsAtEnd()) {
                            const int nDigit = UpperHexValue(pattern.PeekChar());
                            if (nDigit < 0) {
                                break;
                            }
                            pattern.GetChar();
                            nCode = nCode * 16 + nDigit;
                            ++nDigits;
                        }
                        pNode->AddClassMember(nDigits == 0 ? u'%' : static_cast<char16_t>(nCode));
                        continue;
                    }
                    // A range is seen when the character just read is followed by '-' and
                    // something other than '>'; in "<a->" the '-' is therefore a member. Escaped
                    // characters and codes do not get here, so they start no range: "<%30-9>"
                    // holds '0', '-' and '9'.
                    const uint32_t nAt = pattern.m_nCursor;
                    if (nAt + 1 < pattern.m_nLength && pattern.m_pText[nAt] == u'-' &&
                        pattern.m_pText[nAt + 1] != u'>') {
                        const char16_t chLast = pattern.m_pText[nAt + 1];
                        pattern.m_nCursor = nAt + 2;
                        // Rising ranges that end below 0x80 are filled in, so "0-9" adds ten
                        // members. From any other pair the two ends alone are added, which also
                        // keeps the list of higher characters short.
                        if (chLast > chMember && chLast < 0x80) {
                            for (char16_t c = chMember; c <= chLast; ++c) {
                                pNode->AddClassMember(c);
                            }
                        } else {
                            pNode->AddClassMember(chMember);
                            pNode->AddClassMember(chLast);
                        }
                        continue;
                    }
                    pNode->AddClassMember(chMember);
                }
                // A '*' right after the class becomes a flag of the class and no repeat node.
                // MatchElement then passes the whole run in one call.
                if (pattern.PeekChar() == u'*' && !pattern.IsAtEnd()) {
                    pattern.GetChar();
                    pNode->m_nFlags |= EUsage::kRepeated;
                }
                break;
            }
            case u'[':
            case u'{': {
                const bool bAlternatives = ch == u'{';
                const char16_t chClose = bAlternatives ? u'}' : u']';
                pNode = append(bAlternatives ? EUsage::kAlternatives : EUsage::kOptional);
                if (pNode == nullptr) {
                    return FailCompile(strMessage, kSyntaxError);
                }
                // Finds the bracket that closes this group by counting brackets of the same kind.
                // The text between is compiled afterwards by compilePart.
                int nLevel = 1;
                uint32_t nPartStart = pattern.m_nCursor;
                // Stands when no closing bracket comes: the group then reaches to the end of the
                // pattern.
                uint32_t nPartEnd = pattern.m_nLength;
                while (!pattern.IsAtEnd()) {
                    const char16_t chScan = pattern.GetChar();
                    // Characters after a backslash or "%c" are passed unread, so "\]" and "%c]" do
                    // not close the group.
                    if (chScan == u'\\') {
                        pattern.GetChar();
                    } else if (chScan == u'%') {
                        if (pattern.GetChar() == u'c') {
                            pattern.GetChar();
                        }
                    } else if (chScan == ch) {
                        ++nLevel;
                    } else if (chScan == chClose) {
                        if (--nLevel == 0) {
                            nPartEnd = pattern.m_nCursor - 1;
                            break;
                        }
                    } else if (chScan == u'|' && bAlternatives && nLevel == 1) {
                        EUsage* pAlternative = new EUsage(EUsage::kSequence, pNode);
                        if (pAlternative == nullptr || pNode->Add(pAlternative) < 0) {
                            delete pAlternative;
                            return FailCompile(strMessage, kSyntaxError);
                        }
                        if (compilePart(pAlternative, nPartStart, pattern.m_nCursor - 1) != 0) {
                            return 1;
                        }
                        nPartStart = pattern.m_nCursor;
                    }
                }
                // An optional group holds its elements itself, while each alternative has a
                // sequence node of its own. Both kinds are places where FindSequence can go on
                // when it climbs.
                EUsage* pInto = pNode;
                if (bAlternatives) {
                    pInto = new EUsage(EUsage::kSequence, pNode);
                    if (pInto == nullptr || pNode->Add(pInto) < 0) {
                        delete pInto;
                        return FailCompile(strMessage, kSyntaxError);
                    }
                }
                if (compilePart(pInto, nPartStart, nPartEnd) != 0) {
                    return 1;
                }
                break;
            }
            // As the last character a backslash asks for the end of the text, and compiling stops
            // there. Before another character it makes a literal of that one: "\*" is an asterisk.
            case u'\\': {
                if (pattern.IsAtEnd() || pattern.PeekChar() == 0) {
                    if (append(EUsage::kEnd) == nullptr) {
                        return FailCompile(strMessage, kSyntaxError);
                    }
                    return 0;
                }
                pNode = append(EUsage::kLiteral);
                if (pNode == nullptr) {
                    return FailCompile(strMessage, kSyntaxError);
                }
                pNode->m_wstrLiteral.AssignChar(pattern.GetChar());
                break;
            }
            default: {
                // The character goes back so that GetToken can read the token from its start. It
                // is above 0x20, so the SkipSpace in GetToken passes nothing.
                const uint32_t nAt = --pattern.m_nCursor;
                EWideString wstrToken = pattern.GetToken(nullptr);
                if (pattern.m_nCursor <= nAt) {
                    // A tokenizer that does not move: take the character.
                    pattern.m_nCursor = nAt + 1;
                    wstrToken.AssignChar(ch);
                }
                pNode = append(EUsage::kToken);
                if (pNode == nullptr) {
                    return FailCompile(strMessage, kSyntaxError);
                }
                // The pattern's own classes decide where this token ends, while ScanToken uses the
                // classes of the searched text. A token can match only when both break at the same
                // places.
                pNode->m_wstrLiteral = wstrToken;
                break;
            }
        }
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Matching

intptr_t EStreamWideString::MatchElement(EUsage* pNode, EString* pMessage,
                                         ECaptureList* pCaptures) {
    if (pNode == nullptr) {
        return kUsageFailed;
    }
    const uint32_t nStart = m_nCursor;
    switch (pNode->m_nKind) {
        case EUsage::kToken:
        case EUsage::kLiteral: {
            const EWideString& wstrLiteral = pNode->m_wstrLiteral;
            const uint32_t nLiteral = wstrLiteral.GetLength();
            if (pNode->m_nKind == EUsage::kToken) {
                ScanToken(nullptr);
            } else {
                // Compares with the characters that are left instead of adding first, so the sum
                // cannot overflow. With 3 left and a literal of 5 the cursor goes to the end, and
                // the length test below fails on 3 against 5.
                m_nCursor = nLiteral < m_nLength - nStart ? nStart + nLiteral : m_nLength;
            }
            // An empty literal does not match; it would otherwise succeed everywhere without
            // moving.
            bool bEqual = nLiteral != 0 && m_nCursor - nStart == nLiteral;
            const char16_t* pLiteral = wstrLiteral.GetText();
            for (uint32_t i = 0; bEqual && i < nLiteral; ++i) {
                char16_t a = m_pText[nStart + i];
                char16_t b = pLiteral[i];
                if ((pNode->m_nFlags & EUsage::kIgnoreCase) != 0) {
                    a = FoldAscii(a);
                    b = FoldAscii(b);
                }
                bEqual = a == b;
            }
            if (bEqual) {
                return 0;
            }
            // Kept before the cursor goes back, as the message quotes the characters that were
            // passed.
            const uint32_t nEnd = m_nCursor;
            m_nCursor = nStart;
            if (pMessage == nullptr) {
                return Fail(nullptr, kMismatch);
            }
            uint32_t nPassed = 0;
            while (nStart + nPassed < nEnd && m_pText[nStart + nPassed] != 0) {
                ++nPassed;
            }
            EWideString wstrText(m_pText + nStart, static_cast<int>(nPassed));
            wstrText.Append(kMismatchMiddle);
            wstrText.Append(wstrLiteral);
            wstrText.Append(kMismatchEnd);
            return FailWith(pMessage, wstrText);
        }
        case EUsage::kSpace:
            SkipSpace();
            return 0;
        case EUsage::kSkipTo: {
            const char16_t chWanted =
                pNode->m_wstrLiteral.IsEmpty() ? 0 : pNode->m_wstrLiteral.GetText()[0];
            // SkipToChar does not say whether it found the character, so the test below looks
            // again. The cursor stops in front of it: after "(%c,)" on "ab,cd" the capture is "ab"
            // and the comma is still to be passed by the next element.
            SkipToChar(chWanted, 0);
            if (m_nCursor < m_nLength && m_pText[m_nCursor] == chWanted) {
                return 0;
            }
            m_nCursor = nStart;
            if (pMessage == nullptr) {
                return Fail(nullptr, kCloserMissing);
            }
            EWideString wstrText(pNode->m_wstrLiteral);
            wstrText.Append(kCloserMissingEnd);
            return FailWith(pMessage, wstrText);
        }
        // Leading spaces are not skipped, so at a space this takes a token that starts with it; a
        // space before "%t" in the pattern avoids that. At the end of the text it succeeds without
        // moving.
        case EUsage::kAnyToken:
            SkipToken();
            return 0;
        case EUsage::kNumber: {
            if (SkipSpace() != 0) {
                return 0;
            }
            // A sign and spaces after it may come before the digits, so "- 12" matches as a whole.
            // Digits alone count: in "12.5" the cursor stops at the point.
            SkipOneOf(u"+-");
            SkipSpace();
            const uint32_t nDigits = m_nCursor;
            while (m_nCursor < m_nLength && m_pText[m_nCursor] >= u'0' &&
                   m_pText[m_nCursor] <= u'9') {
                ++m_nCursor;
            }
            if (m_nCursor != nDigits) {
                return 0;
            }
            m_nCursor = nStart;
            return Fail(pMessage, kNotDecimal);
        }
        case EUsage::kEnd:
            // Trailing spaces are passed, so on success the cursor is at the end of the text.
            if (SkipSpace() != 0) {
                return 0;
            }
            m_nCursor = nStart;
            return Fail(pMessage, kTrailingGarbage);
        case EUsage::kClass: {
            const bool bNegated = (pNode->m_nFlags & EUsage::kNegated) != 0;
            const bool bRepeated = (pNode->m_nFlags & EUsage::kRepeated) != 0;
            while (m_nCursor < m_nLength) {
                // True when the character does not fit: a member of a negated class, or a
                // character outside a plain one.
                if (pNode->IsClassMember(m_pText[m_nCursor]) == bNegated) {
                    break;
                }
                ++m_nCursor;
                if (!bRepeated) {
                    break;
                }
            }
            // Nothing passed means failure, also at the end of the text and for a repeated class.
            // The cursor has not moved then and need not be put back.
            if (m_nCursor != nStart) {
                return 0;
            }
            return Fail(pMessage, kClassMismatch);
        }
        // These have a meaning only among their neighbours and are handled in MatchSequence.
        // Failing here ends a repeat that was written right after one of them.
        case EUsage::kRepeat:
        case EUsage::kCaptureOpen:
        case EUsage::kCaptureClose:
            return kUsageFailed;
        case EUsage::kOptional: {
            // Reached when a repeat asks for another round. Unlike in MatchSequence, a group that
            // does not match is a failure here, because that is what ends the rounds.
            ECaptureList list;
            const intptr_t r =
                MatchSequence(pNode, 0, pMessage, pCaptures != nullptr ? &list : nullptr);
            if (r == 0) {
                AppendList(pCaptures, list);
            }
            return r;
        }
        case EUsage::kAlternatives: {
            intptr_t r = kUsageFailed;
            for (uint32_t i = 0; i < pNode->GetCount(); ++i) {
                r = MatchElement(pNode->GetAt(i), pMessage, pCaptures);
                if (r == 0) {
                    return 0;
                }
                m_nCursor = nStart;
            }
            return r;
        }
        default:
            return 0;
    }
}

// Matches the children in order from nFirst. Nothing is tried again: a repeat takes all it can and
// gives nothing back, so "&a&*&a&" fails on "aaa". On failure the cursor and the captures are as
// they were at the start. Success is told by the result alone, since an optional group that failed
// may have left text in the message string.
intptr_t EStreamWideString::MatchSequence(EUsage* pNode, int nFirst, EString* pMessage,
                                          ECaptureList* pCaptures) {
    if (pNode == nullptr) {
        return kUsageFailed;
    }
    const uint32_t nBegin = m_nCursor;
    const uint32_t nCapturesBefore = pCaptures != nullptr ? pCaptures->GetCount() : 0;
    bool bCaptureOpen = false;
    uint32_t nCaptureStart = 0;
    intptr_t r = 0;
    const uint32_t nCount = pNode->GetCount();
    for (uint32_t i = nFirst < 0 ? 0 : static_cast<uint32_t>(nFirst); i < nCount && r == 0; ++i) {
        EUsage* pChild = pNode->GetAt(i);
        switch (pChild->m_nKind) {
            case EUsage::kSkipAhead:
            case EUsage::kSkipTokens: {
                // Looks for the first element after the skip and goes there. When the elements
                // after it then fail, no later place is tried: "%s&a&&b&" on "acab" stops at the
                // first 'a' and fails on the 'c'. The node's kind serves as step mode, 5 for
                // characters and 6 for tokens.
                const int nPosition = FindSequence(pNode, static_cast<int>(i) + 1, pChild->m_nKind);
                if (nPosition < 0) {
                    r = Fail(pMessage, kNoMatchingForm);
                } else {
                    m_nCursor = static_cast<uint32_t>(nPosition);
                }
                break;
            }
            case EUsage::kRepeat: {
                // A repeat that opens a sequence has nothing to repeat and is passed over.
                if (i == 0) {
                    break;
                }
                // The element has had its own turn already, so these are further rounds: "&ab&*"
                // on "ababab" matches at 0, then at 2 and 4, and the failed try at 6 leaves the
                // cursor there. Captures of the rounds are appended as well, so what follows gets
                // higher numbers.
                EUsage* pRepeated = pNode->GetAt(i - 1);
                // A round that passes over nothing ends the repetition.
                for (;;) {
                    const uint32_t nRound = m_nCursor;
                    if (MatchElement(pRepeated, nullptr, pCaptures) != 0 || m_nCursor == nRound) {
                        break;
                    }
                }
                break;
            }
            case EUsage::kCaptureOpen:
                bCaptureOpen = true;
                nCaptureStart = m_nCursor;
                break;
            case EUsage::kCaptureClose:
                // A capture is added even when it is empty, which keeps the numbers of those after
                // it. Captures from a group inside this one have closed earlier and stand before
                // it in the list.
                if (bCaptureOpen && pCaptures != nullptr) {
                    const uint32_t nFrom = nCaptureStart < m_nCursor ? nCaptureStart : m_nCursor;
                    pCaptures->Add(
                        new EWideString(m_pText + nFrom, static_cast<int>(m_nCursor - nFrom)));
                }
                bCaptureOpen = false;
                break;
            case EUsage::kOptional: {
                // The group collects into a list of its own. Whether it matches or not the
                // sequence goes on; a failed group leaves the cursor where it was.
                ECaptureList list;
                if (MatchSequence(pChild, 0, pMessage, pCaptures != nullptr ? &list : nullptr) ==
                    0) {
                    AppendList(pCaptures, list);
                } else {
                    AppendEmpty(pCaptures, pChild->CountCaptures());
                }
                break;
            }
            case EUsage::kAlternatives: {
                const uint32_t nAlternatives = pChild->GetCount();
                // One list serves all tries, because a MatchSequence that fails takes its own
                // captures out again. At the end it holds those of the alternative that matched.
                ECaptureList list;
                uint32_t nMatched = nAlternatives;
                r = kUsageFailed;
                for (uint32_t j = 0; j < nAlternatives; ++j) {
                    r = MatchSequence(pChild->GetAt(j), 0, pMessage,
                                      pCaptures != nullptr ? &list : nullptr);
                    if (r == 0) {
                        nMatched = j;
                        break;
                    }
                }
                if (r == 0 && pCaptures != nullptr) {
                    // The captures of every alternative get a place, in the order of the pattern.
                    // In "{(%n)|(%t)}" the number is capture 0 and the token capture 1, whichever
                    // matched; the other one is empty.
                    for (uint32_t j = 0; j < nAlternatives; ++j) {
                        if (j == nMatched) {
                            AppendList(pCaptures, list);
                        } else {
                            AppendEmpty(pCaptures, pChild->GetAt(j)->CountCaptures());
                        }
                    }
                }
                break;
            }
            default:
                r = MatchElement(pChild, pMessage, pCaptures);
                break;
        }
    }
    if (r != 0) {
        m_nCursor = nBegin;
        TruncateCaptures(pCaptures, nCapturesBefore);
    }
    return r;
}

// ---------------------------------------------------------------------------
// Searching

void EStreamWideString::StepForSearch(int nKind, int nStepMode) {
    // Literals and classes may begin anywhere, so the step is one character unless mode 4 or 6
    // asks for tokens. Other elements step by tokens: the token "cat" is then found at 7 in
    // "concat cat", whereas steps of one character would stop at 3, inside the first word.
    if (nStepMode != 4 && nStepMode != 6 &&
        (nKind == EUsage::kLiteral || nKind == EUsage::kClass)) {
        if (m_nCursor < m_nLength) {
            ++m_nCursor;
        }
        return;
    }
    SkipToken();
    SkipSpace();
}

// Finds where the first element that needs something from the text would match, starting at child
// nFirst. Spaces and capture marks are passed over, since they match anywhere. The result is a
// candidate: the elements after it are not tested.
int EStreamWideString::FindSequence(EUsage* pNode, int nFirst, int nStepMode) {
    if (pNode == nullptr) {
        return -1;
    }
    EUsage* pCurrent = pNode;
    uint32_t i = nFirst < 0 ? 0 : static_cast<uint32_t>(nFirst);
    for (;;) {
        for (; i < pCurrent->GetCount(); ++i) {
            EUsage* pChild = pCurrent->GetAt(i);
            const int nKind = pChild->m_nKind;
            if (nKind == EUsage::kSpace || nKind == EUsage::kCaptureOpen ||
                nKind == EUsage::kCaptureClose) {
                continue;
            }
            if (nKind == EUsage::kRepeat) {
                // The element before it may come again. A search that climbed
                // out of that very element (or of a group it holds) would
                // only come back here: it passes the repeat over.
                if (i == 0 || (pChild->m_nFlags & EUsage::kSearching) != 0) {
                    continue;
                }
                // The mark is held in the tree while the search runs, so one tree serves one
                // search at a time. Without it an optional group before the repeat would lead back
                // here without end.
                pChild->m_nFlags |= EUsage::kSearching;
                const int nHere = FindElement(pCurrent, static_cast<int>(i) - 1,
                                              pCurrent->GetAt(i - 1), nStepMode);
                pChild->m_nFlags &= ~static_cast<uint32_t>(EUsage::kSearching);
                if (nHere < 0) {
                    continue;
                }
                // The nearer of the two wins. In "[&a&%s]*&b&" on "a..a..b" the skip after the
                // first 'a' finds the next 'a' at 3 and the 'b' at 6, and gives 3, so that the
                // group gets another round.
                const int nAfter = FindSequence(pCurrent, static_cast<int>(i) + 1, nStepMode);
                return (nAfter >= 0 && nAfter < nHere) ? nAfter : nHere;
            }
            return FindElement(pCurrent, static_cast<int>(i), pChild, nStepMode);
        }
        // The children are exhausted: go on after this node in the nearest
        // enclosing sequence or optional group.
        for (;;) {
            EUsage* pParent = pCurrent->m_pParent;
            if (pParent == nullptr) {
                return -1;
            }
            // The index is taken before pCurrent moves up. A group of alternatives is climbed
            // through without stopping, because what follows an alternative is the element after
            // the group and not the next alternative.
            const int nIndex = pParent->IndexOf(pCurrent);
            pCurrent = pParent;
            if (pParent->m_nKind == EUsage::kSequence || pParent->m_nKind == EUsage::kOptional) {
                i = static_cast<uint32_t>(nIndex + 1);
                break;
            }
        }
    }
}

// Searches forward for one element and gives the position where it matches, or -1. The cursor is
// back at its start on return, so callers can try several searches from the same place.
int EStreamWideString::FindElement(EUsage* pHolder, int nIndex, EUsage* pElement, int nStepMode) {
    if (pElement == nullptr) {
        return -1;
    }
    const uint32_t nSaved = m_nCursor;
    int nResult = -1;
    if (pElement->m_nKind == EUsage::kOptional) {
        // The group's own content comes first. What follows the group is searched for when the
        // content is found nowhere.
        nResult = FindSequence(pElement, 0, nStepMode);
        if (nResult == -1 && pHolder != nullptr) {
            m_nCursor = nSaved;
            nResult = FindSequence(pHolder, nIndex + 1, nStepMode);
        }
    } else if (pElement->m_nKind == EUsage::kAlternatives) {
        // Here the lowest position wins, not the first alternative as in matching: for "{&b&|&a&}"
        // in "xab" the 'b' is at 2 and the 'a' at 1, so the result is 1. Each alternative is
        // searched from the same cursor.
        uint32_t nBest = m_nLength;
        for (uint32_t i = 0; i < pElement->GetCount(); ++i) {
            m_nCursor = nSaved;
            const int n = FindSequence(pElement->GetAt(i), 0, nStepMode);
            if (n >= 0 && static_cast<uint32_t>(n) < nBest) {
                nBest = static_cast<uint32_t>(n);
            }
        }
        nResult = nBest < m_nLength ? static_cast<int>(nBest) : -1;
    } else {
        uint32_t nAt = m_nCursor;
        for (;;) {
            m_nCursor = nAt;
            // The try comes before the test for the end, so the end itself is a possible place. A
            // trailing backslash needs this: in "ab  " it fails at 0, the step goes over the word
            // and the spaces, and it matches at 4.
            if (MatchElement(pElement, nullptr, nullptr) == 0) {
                nResult = static_cast<int>(nAt);
                break;
            }
            if (nAt >= m_nLength) {
                break;
            }
            m_nCursor = nAt;
            StepForSearch(pElement->m_nKind, nStepMode);
            // Stops when a step did not move the cursor; the same place would otherwise be tried
            // for ever.
            if (m_nCursor <= nAt) {
                break;
            }
            nAt = m_nCursor;
        }
    }
    m_nCursor = nSaved;
    return nResult;
}

// ---------------------------------------------------------------------------
// Calls with a pattern text

intptr_t EStreamWideString::MatchUsage(EStreamWideString& pattern, EString& strMessage,
                                       ECaptureList* pCaptures) {
    // The root is a sequence so that a search climbing out of a group can go on in it; having no
    // parent, it is also where the climb ends.
    EUsage root(EUsage::kSequence, nullptr);
    EString strCompile;
    if (ParseUsage(&root, pattern, strCompile) != 0) {
        EString strText(kSyntaxErrorPrefix);
        strText.Append(strCompile);
        strMessage = strText;
        return reinterpret_cast<intptr_t>(strMessage.GetText());
    }
    // Done after compiling, so a pattern with a syntax error leaves the caller's captures
    // untouched.
    if (pCaptures != nullptr) {
        pCaptures->RemoveAll();
    }
    return MatchSequence(&root, 0, &strMessage, pCaptures);
}

int EStreamWideString::FindUsage(EStreamWideString& pattern, int nStepMode) {
    EUsage root(EUsage::kSequence, nullptr);
    EString strMessage;
    if (ParseUsage(&root, pattern, strMessage) != 0) {
        return -1;
    }
    // Tells where a match may begin, not that one does: "&a&&b&" in "acab" gives 0, though the
    // whole pattern matches at 2. ReplaceUsage tests each place with MatchSequence for this
    // reason.
    return FindSequence(&root, 0, nStepMode);
}

const char* EStreamWideString::ReplaceUsage(EWideString& wstrResult, EStreamWideString& pattern,
                                            const char16_t* pszReplacement, int nStepMode) {
    EUsage root(EUsage::kSequence, nullptr);
    EString strMessage;
    if (ParseUsage(&root, pattern, strMessage) != 0) {
        // The detailed message is in a local string that ends with this call, so the fixed text is
        // returned. wstrResult is unchanged then.
        return kSyntaxError;
    }
    const uint32_t nSaved = m_nCursor;
    EWideString wstrOut;
    // Everything before nLast has been written to the output or replaced. With "<0-9>*" and "#" on
    // "a1b22", the match at 1 writes "a#" and sets nLast to 2, the match at 3 writes "b#" and sets
    // it to 5, and the result is "a#b#".
    uint32_t nLast = m_nCursor;
    int nFound = FindSequence(&root, 0, nStepMode);
    while (nFound >= 0 && static_cast<uint32_t>(nFound) >= m_nCursor &&
           static_cast<uint32_t>(nFound) <= m_nLength) {
        const uint32_t nAt = static_cast<uint32_t>(nFound);
        m_nCursor = nAt;
        // A new list for each match, so the numbers in the replacement start at 0 again.
        ECaptureList captures;
        if (MatchSequence(&root, 0, nullptr, &captures) == 0) {
            if (nAt > nLast) {
                wstrOut.AppendBuffer(m_pText + nLast, nAt - nLast);
            }
            // A fresh copy each time, because ExpandCaptures changes the text it is given. A null
            // replacement deletes the matches.
            EWideString wstrReplacement(pszReplacement != nullptr ? pszReplacement : u"");
            ExpandCaptures(wstrReplacement, &captures);
            wstrOut.Append(wstrReplacement);
            nLast = m_nCursor;
        }
        if (m_nCursor <= nAt) {
            // No match here, or one that passed over nothing: the search
            // goes on one step further.
            m_nCursor = nAt;
            if (nAt >= m_nLength) {
                break;
            }
            if (nStepMode == 4 || nStepMode == 6) {
                SkipToken();
                SkipSpace();
            } else {
                ++m_nCursor;
            }
        }
        nFound = FindSequence(&root, 0, nStepMode);
    }
    if (nLast < m_nLength) {
        wstrOut.AppendBuffer(m_pText + nLast, m_nLength - nLast);
    }
    // The caller's cursor comes back. The result is written last, from a text of its own, and
    // holds nothing of what stood before the cursor.
    m_nCursor = nSaved;
    wstrResult = wstrOut;
    return nullptr;
}

void EStreamWideString::ExpandCaptures(EWideString& wstrText, const ECaptureList* pCaptures) {
    // Points into the text that is being expanded, which is why the output is built apart and
    // assigned at the end. Captured text goes straight to the output, so a '%' in it is not
    // expanded again.
    const char16_t* p = wstrText.GetText();
    const uint32_t n = wstrText.GetLength();
    const int nFirst = wstrText.FindChar(u'%');
    if (nFirst < 0) {
        return;
    }
    EWideString wstrOut;
    uint32_t i = 0;
    for (;;) {
        // Looks for the next pair of '%'. Any two form a pair, whatever stands between them, so a
        // percent sign in front of a reference has to be doubled: "5%% %0%" with "x" as capture 0
        // gives "5% x".
        const int nOpen = wstrText.FindChar(u'%', static_cast<int>(i));
        const int nClose = nOpen < 0 ? -1 : wstrText.FindChar(u'%', nOpen + 1);
        if (nClose < 0) {
            // No pair left: the rest, a lone '%' included, stays.
            if (i < n) {
                wstrOut.AppendBuffer(p + i, n - i);
            }
            break;
        }
        const uint32_t nOpenAt = static_cast<uint32_t>(nOpen);
        const uint32_t nCloseAt = static_cast<uint32_t>(nClose);
        if (nOpenAt > i) {
            wstrOut.AppendBuffer(p + i, nOpenAt - i);
        }
        if (nCloseAt == nOpenAt + 1) {
            wstrOut.AppendChar(u'%');
        } else {
            const EWideString wstrNumber(p + nOpenAt + 1, static_cast<int>(nCloseAt - nOpenAt - 1));
            const int32_t nIndex = wstrNumber.ToInteger(10, true);
            // Numbers count from 0. A reference to a capture that does not exist disappears from
            // the text.
            if (pCaptures != nullptr && nIndex >= 0 &&
                static_cast<uint32_t>(nIndex) < pCaptures->GetCount()) {
                const EWideString* pCapture = pCaptures->GetAt(static_cast<uint32_t>(nIndex));
                if (pCapture != nullptr) {
                    wstrOut.Append(*pCapture);
                }
            }
        }
        i = nCloseAt + 1;
    }
    wstrText = wstrOut;
}
