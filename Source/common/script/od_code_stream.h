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

    bool IsEnd() const;
    // The token n places after the cursor (and its absolute index), or null
    // past the end; with n = 0 statement markers at the cursor are consumed
    // first.
    ODCode* PeekToken(int32_t n = 0, int32_t* pIndex = nullptr);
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
    SSystem::SPointerArray<ODCode>* m_pCodes = nullptr;
    int32_t m_iPos = 0;
    int32_t m_iStart = 0;
    int32_t m_iEnd = 0;

private:
    // Consumes statement markers at the cursor.
    void PassMarkers();
    int32_t GetLimit() const;
    ODCode* TokenAt(int32_t iAbsolute) const;
    bool PassKeyword(int32_t idKeyword);
    void SkipStatementAt(int32_t nDepth);
};

}  // namespace Ondrel
