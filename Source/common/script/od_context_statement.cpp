// Statement execution: the handler table and the statements' own rules
// for scopes and the control state.
#include "common/script/od_class.h"
#include "common/script/od_code.h"
#include "common/script/od_code_stream.h"
#include "common/script/od_context.h"

namespace Ondrel {

// --- statements ---
//
// The statement executor comes with its own Part; until then a body runs
// "return" statements and expression statements, enough for functions
// whose bodies compute a value.
// SEAM(statements): replaced by the statement executor.
void ODContext::ExecuteStatement(ODCodeStream& stream, ODClass* pClass) {
    ODCode* pCode = stream.PeekToken(0);
    if (pCode == nullptr) {
        return;
    }
    m_currentPosition = pCode->m_iSource;
    const int32_t iStart = stream.GetPosition();
    if (pCode->m_type == ODCode::codeOperator &&
        static_cast<ODCodeOperator*>(pCode)->m_idOperator == operatorSemicolon) {
        stream.NextToken(0);
        return;
    }
    if (pCode->m_type == ODCode::codeControl) {
        const int32_t idKeyword = static_cast<ODCodeControl*>(pCode)->m_idKeyword;
        if (idKeyword == keywordClass || idKeyword == keywordStruct ||
            idKeyword == keywordFunction ||
            (idKeyword >= keywordStatic && idKeyword <= keywordDouble) ||
            idKeyword == keywordExtern) {
            stream.NextToken(0);
            if (idKeyword == keywordClass) {
                ExecuteClass(stream, idKeyword, pClass);
            } else if (idKeyword == keywordStruct) {
                ExecuteStruct(stream, idKeyword, pClass);
            } else if (idKeyword == keywordFunction) {
                ExecuteFunction(stream, idKeyword, pClass);
            } else if (idKeyword >= keywordVar) {
                ExecuteTypedDeclaration(stream, idKeyword, pClass);
            } else {
                ExecuteModifiers(stream, idKeyword, pClass);
            }
            return;
        }
        if (idKeyword != keywordReturn) {
            ThrowError(u"構文エラーです");
            stream.SkipStatement();
            return;
        }
        stream.NextToken(0);
        ODObject* pValue = nullptr;
        if (stream.PassOperator(operatorSemicolon) == nullptr && !stream.IsEnd()) {
            pValue = Evaluate(stream, 0);
            stream.PassOperator(operatorSemicolon);
        }
        if (m_exception != nullptr) {
            ReleaseObject(pValue);
            return;
        }
        ODObject* pOld = m_returnValue;
        m_returnValue = pValue;
        ReleaseObject(pOld);
        ReplaceControl(controlNone, controlReturn);
        return;
    }
    if (ODClass* pType = ParseType(stream)) {
        ExecuteDeclaration(stream, 0, pType, declareVariables | declareFunctions, pClass,
                           m_currentComment);
        return;
    }
    ReleaseObject(Evaluate(stream, 0));
    stream.PassOperator(operatorSemicolon);
    if (stream.GetPosition() == iStart && m_exception == nullptr) {
        ThrowError(u"構文エラーです");
        stream.SkipStatement();
    }
}

void ODContext::ExecuteStatements(ODCodeStream& stream, ODClass* pClass) {
    ODParenthesis* pSavedGroup = m_currentGroup;
    m_currentGroup = stream.m_pGroup;
    while (!stream.IsEnd() && GetControl() == controlNone && m_exception == nullptr) {
        ExecuteStatement(stream, pClass);
    }
    m_currentGroup = pSavedGroup;
}

}  // namespace Ondrel
