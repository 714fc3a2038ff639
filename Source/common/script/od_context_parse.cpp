// The context's calls with an argument container, its operations for the
// source parser (evaluation, types, names and definitions, until the
// evaluator provides them) and the report of a pending exception to a
// parser error sink.
#include "common/script/od_code_stream.h"
#include "common/script/od_context.h"
#include "common/script/od_script.h"
#include "common/system/s_parser_error.h"
#include "common/system/s_string.h"

namespace Ondrel {

using SSystem::SString;

ODObject* ODContext::CallFunctionWithArray(ODObject* pFunction, ODObject* pThis,
                                           ODObject* pArguments, int32_t nCastFlag,
                                           bool* pMatched) {
    // Up to 31 arguments live in the call's frame, more are allocated.
    constexpr int32_t kFrameArguments = 31;
    ODObject* frame[kFrameArguments];
    int64_t nCount = pArguments != nullptr ? pArguments->GetElementCount() : 0;
    if (nCount < 0) {
        nCount = 0;
    }
    if (nCount > INT32_MAX) {
        nCount = INT32_MAX;
    }
    SSystem::SArray<ODObject*> heap;
    ODObject** ppArgs = frame;
    if (nCount > kFrameArguments) {
        heap.SetCount(static_cast<uint32_t>(nCount));
        if (heap.GetLength() != nCount) {
            if (pMatched != nullptr) {
                *pMatched = false;
            }
            return nullptr;
        }
        ppArgs = heap.GetData();
    }
    for (int64_t i = 0; i < nCount; ++i) {
        ppArgs[i] = pArguments->GetElementAt(this, i);
    }
    ODObject* pResult =
        CallFunction(pFunction, pThis, ppArgs, static_cast<int32_t>(nCount), nCastFlag, pMatched);
    for (int64_t i = 0; i < nCount; ++i) {
        ReleaseObject(ppArgs[i]);
    }
    return pResult;
}

ODObject* ODContext::EvaluateSource(SSystem::SStringParser*, SSystem::SParserErrorInterface*) {
    return nullptr;
}

ODObject* ODContext::Evaluate(ODCodeStream&, int32_t) {
    return nullptr;
}

ODClass* ODContext::ParseType(ODCodeStream&) {
    return nullptr;
}

ODObject* ODContext::LookupName(const char16_t*) {
    return nullptr;
}

void ODContext::DefineVariable(const char16_t* pwszName, ODObject* pValue) {
    uint32_t nScopes = m_scopes.GetLength();
    if (nScopes == 0 || m_scopes[nScopes - 1].m_pScope == nullptr) {
        if (m_exception == nullptr) {
            ThrowError(u"名前空間が存在しない為、変数を作成できません");
        }
        ReleaseObject(pValue);
        return;
    }
    ReleaseObject(m_scopes[nScopes - 1].m_pScope->DefineMember(this, pwszName, pValue));
}

void ODContext::ReportException(SSystem::SParserErrorInterface* pTracer) {
    if (m_exception == nullptr) {
        return;
    }
    SString strMessage;
    if (!m_exception->ToString(strMessage)) {
        strMessage.AssignText(m_exception->GetTypeName());
    }
    if (pTracer != nullptr) {
        ODScript::ReportAt(pTracer, m_errorGroup, m_errorPosition, strMessage.GetText());
    }
    ClearException();
}

}  // namespace Ondrel
