// ODCodeStream: the cursor through which the interpreter, the prototype
// parser and the compiler walk the tokens of one group, with the peek,
// pass and seek operations, the statement skipper and the comment finder.
#pragma once

#include <cstdint>

#include "common/base/vsl_object.h"
#include "common/script/od_code.h"
#include "platform/core/qgx_export.h"

namespace Ondrel {

class QGX_EXPORT ODCodeStream : public VSLObject {
    VSL_DECLARE_DYNAMIC(ODCodeStream)
public:
    ODCodeStream() = default;
    // Over the whole group (null: an empty cursor).
    explicit ODCodeStream(ODParenthesis* pGroup);
    // Over [nStart, nEnd) of the group's tokens.
    ODCodeStream(ODParenthesis* pGroup, int32_t nStart, int32_t nEnd);
    ODCodeStream(const ODCodeStream& other) = default;
    ODCodeStream& operator=(const ODCodeStream& other) = default;
    ~ODCodeStream() override = default;

    bool IsEnd() const { return m_pCodes == nullptr || m_iStart + m_iPos >= GetLimit(); }
    // The token n places after the cursor (and its absolute index), or null
    // past the end; with n = 0 statement markers at the cursor are consumed
    // first.
    ODCode* PeekToken(int32_t n = 0, int32_t* pIndex = nullptr) {
        if (n == 0) {
            PassMarkers();
        }
        const int32_t i = m_iStart + m_iPos + n;
        if (pIndex != nullptr) {
            *pIndex = i;
        }
        return TokenAt(i);
    }
    // The token n places after the cursor, which moves just past it.
    ODCode* NextToken(int32_t n = 0);
    ODParenthesis* PassParenthesis(int32_t nBracket);
    ODCodeOperator* PassOperator(int32_t idOperator);
    ODParenthesis* SeekParenthesis(int32_t nBracket);
    ODCodeOperator* SeekColon();
    // Skips one whole statement.
    void SkipStatement();
    // The first comment of the tokens from position nFrom up to the cursor.
    ODCodeComment* FindComment(int32_t nFrom) const;

    int32_t GetPosition() const { return m_iPos; }
    void SetPosition(int32_t iPos) { m_iPos = iPos; }
    int32_t GetAbsoluteIndex() const { return m_iStart + m_iPos; }

    ODParenthesis* m_pGroup = nullptr;
    ODCodeList* m_pCodes = nullptr;
    int32_t m_iPos = 0;
    int32_t m_iStart = 0;
    int32_t m_iEnd = 0;

private:
    // The cursor reads, inline: the interpreter makes them for every token.
    // Consumes statement markers at the cursor.
    void PassMarkers() {
        for (;;) {
            ODCode* pCode = TokenAt(m_iStart + m_iPos);
            if (pCode == nullptr || !pCode->IsStatementMarker()) {
                return;
            }
            ++m_iPos;
        }
    }
    int32_t GetLimit() const {
        if (m_pCodes == nullptr) {
            return 0;
        }
        const auto nCount = static_cast<int32_t>(m_pCodes->GetLength());
        return m_iEnd < nCount ? m_iEnd : nCount;
    }
    ODCode* TokenAt(int32_t iAbsolute) const {
        if (iAbsolute < 0 || iAbsolute >= GetLimit()) {
            return nullptr;
        }
        return (*m_pCodes)[static_cast<uint32_t>(iAbsolute)];
    }
    bool PassKeyword(int32_t idKeyword);
    void SkipStatementAt(int32_t nDepth);
};

}  // namespace Ondrel
