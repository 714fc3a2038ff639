/*
 * Moves a cursor over the sibling tokens of one bracket group, where a nested group counts as a
 * single token. The pass methods test the token at the cursor and step over it only on a match,
 * the seek methods scan ahead and restore the position on failure, and SkipStatement combines both
 * to step over a statement without running it. All of them share m_iPos, which counts from
 * m_iStart. The group is borrowed, so it has to outlive the stream.
 */
#include "common/script/od_code_stream.h"

VSL_IMPLEMENT_DYNAMIC(Ondrel::ODCodeStream, "Ondrel::ODCodeStream", VSLObject)

namespace Ondrel {

namespace {

// Statements nested deeper than this (an "if" whose statement is an "if"
// ...) are skipped as plain statements, so that skipping never exhausts
// the stack.
constexpr int32_t kMaxSkipDepth = kODMaxGroupDepth;

}  // namespace

// The end is taken once here, so tokens appended to the group later stay outside the range.
ODCodeStream::ODCodeStream(ODParenthesis* pGroup)
    : m_pGroup(pGroup),
      m_pCodes(pGroup != nullptr ? &pGroup->m_codes : nullptr),
      m_iEnd(pGroup != nullptr ? static_cast<int32_t>(pGroup->m_codes.GetLength()) : 0) {}

// nEnd may exceed the group's length, since GetLimit takes the smaller of the two. With the range
// [3, 8) and position 2, the next token read is number 5.
ODCodeStream::ODCodeStream(ODParenthesis* pGroup, int32_t nStart, int32_t nEnd)
    : m_pGroup(pGroup),
      m_pCodes(pGroup != nullptr ? &pGroup->m_codes : nullptr),
      m_iStart(nStart),
      m_iEnd(nEnd) {}

ODCode* ODCodeStream::NextToken(int32_t n) {
    int32_t i = m_iStart + m_iPos + n;
    ODCode* pCode = TokenAt(i);
    // At the end the position stays put. Unlike PeekToken(0), this call does not step over
    // statement markers, so it can return one.
    if (pCode != nullptr) {
        m_iPos += n + 1;
    }
    return pCode;
}

ODParenthesis* ODCodeStream::PassParenthesis(int32_t nBracket) {
    // Peeking consumes statement markers, so the position can move even when null is returned.
    ODCode* pCode = PeekToken(0);
    if (pCode == nullptr || !pCode->IsParenthesis(nBracket)) {
        return nullptr;
    }
    ++m_iPos;
    return static_cast<ODParenthesis*>(pCode);
}

ODCodeOperator* ODCodeStream::PassOperator(int32_t idOperator) {
    ODCode* pCode = PeekToken(0);
    if (pCode == nullptr || !pCode->IsOperator(idOperator)) {
        return nullptr;
    }
    ++m_iPos;
    return static_cast<ODCodeOperator*>(pCode);
}

bool ODCodeStream::PassKeyword(int32_t idKeyword) {
    ODCode* pCode = PeekToken(0);
    if (pCode == nullptr || !pCode->IsControl(idKeyword)) {
        return false;
    }
    ++m_iPos;
    return true;
}

ODParenthesis* ODCodeStream::SeekParenthesis(int32_t nBracket) {
    int32_t iSaved = m_iPos;
    for (;;) {
        ODCode* pCode = NextToken(0);
        // A semicolon bounds the search to the current statement; those inside nested groups are
        // not seen here.
        if (pCode == nullptr || pCode->IsOperator(operatorSemicolon)) {
            break;
        }
        if (pCode->IsParenthesis(nBracket)) {
            return static_cast<ODParenthesis*>(pCode);
        }
    }
    m_iPos = iSaved;
    return nullptr;
}

ODCodeOperator* ODCodeStream::SeekColon() {
    int32_t iSaved = m_iPos;
    for (;;) {
        ODCode* pCode = NextToken(0);
        if (pCode == nullptr || pCode->IsOperator(operatorSemicolon)) {
            break;
        }
        if (pCode->IsOperator(operatorColon)) {
            return static_cast<ODCodeOperator*>(pCode);
        }
    }
    m_iPos = iSaved;
    return nullptr;
}

void ODCodeStream::SkipStatement() {
    SkipStatementAt(0);
}

void ODCodeStream::SkipStatementAt(int32_t nDepth) {
    ODCode* pFirst = PeekToken(0);
    if (pFirst == nullptr) {
        return;
    }
    // Stepping over the first token guarantees progress, so a caller looping until IsEnd
    // terminates.
    ++m_iPos;
    if (pFirst->m_type == ODCode::codeControl && nDepth < kMaxSkipDepth) {
        switch (static_cast<ODCodeControl*>(pFirst)->m_idKeyword) {
            case keywordClass:
                SeekParenthesis(ODParenthesis::bracketCurly);
                PassOperator(operatorSemicolon);
                return;
            case keywordFunction:
                if (SeekParenthesis(ODParenthesis::bracketParenthesis) != nullptr) {
                    PassParenthesis(ODParenthesis::bracketCurly);
                    PassOperator(operatorSemicolon);
                }
                return;
            case keywordFor:
            case keywordWhile:
            case keywordSwitch:
            case keywordWith:
                if (PassParenthesis(ODParenthesis::bracketParenthesis) != nullptr) {
                    SkipStatementAt(nDepth + 1);
                }
                return;
            case keywordDo:
                SkipStatementAt(nDepth + 1);
                // The trailing while belongs to the do; left unread, it would be skipped as a
                // separate loop together with the statement after it.
                if (PassKeyword(keywordWhile)) {
                    PassParenthesis(ODParenthesis::bracketParenthesis);
                    PassOperator(operatorSemicolon);
                }
                return;
            case keywordIf:
                PassParenthesis(ODParenthesis::bracketParenthesis);
                SkipStatementAt(nDepth + 1);
                // In "if (a) x; else if (b) y; else z;" the nested call starts at the second if
                // and takes the last else too.
                while (PassKeyword(keywordElse)) {
                    SkipStatementAt(nDepth + 1);
                }
                return;
            case keywordCase:
                // A label counts as a statement by itself; what follows the colon is left for the
                // next call.
                SeekColon();
                return;
            case keywordDefault:
                PassOperator(operatorColon);
                return;
            case keywordTry:
                SkipStatementAt(nDepth + 1);
                while (PassKeyword(keywordCatch)) {
                    // "(e) {...}" after catch has no leading keyword, so the plain scan below
                    // consumes it as a parenthesis followed by a block.
                    SkipStatementAt(nDepth + 1);
                }
                return;
            default:
                break;
        }
    }
    if (pFirst->IsParenthesis(ODParenthesis::bracketCurly)) {
        return;
    }
    // Up to and including the next ";", or to the end of a "(...) {...}".
    for (ODCode* pCode = pFirst; pCode != nullptr; pCode = NextToken(0)) {
        if (pCode->IsOperator(operatorSemicolon)) {
            return;
        }
        if (pCode->IsParenthesis(ODParenthesis::bracketParenthesis)) {
            // The cursor is already past pCode, so this looks at the token after the parenthesis.
            // "f(1);" finds no block there and runs on to the semicolon.
            ODCode* pNext = TokenAt(m_iStart + m_iPos);
            if (pNext != nullptr && pNext->IsParenthesis(ODParenthesis::bracketCurly)) {
                ++m_iPos;
                PassOperator(operatorSemicolon);
                return;
            }
        }
    }
}

ODCodeComment* ODCodeStream::FindComment(int32_t nFrom) const {
    int32_t iEnd = m_iStart + m_iPos;
    // SetPosition does not check its argument, and the list's index operator does not either, so
    // the end is clamped before the loop.
    if (iEnd > GetLimit()) {
        iEnd = GetLimit();
    }
    for (int32_t i = m_iStart + (nFrom > 0 ? nFrom : 0); i < iEnd; ++i) {
        ODCode* pCode = (*m_pCodes)[static_cast<uint32_t>(i)];
        if (ODCodeComment* pComment = pCode != nullptr ? pCode->GetComment() : nullptr) {
            return pComment;
        }
    }
    return nullptr;
}

}  // namespace Ondrel
