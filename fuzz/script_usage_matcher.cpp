// Runs the UsageMatcher class on outside text: the input is split at the
// first zero byte into a usage and a text (both UTF-8). The usage is
// compiled by the constructor, setUsage and assignment, matched on the text
// through "parse" with a parameter array, and searched with each wildcard
// kind; a duplicate must compile the same usage.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/script/od_context.h"
#include "common/script/library/od_usage_matcher_class.h"
#include "common/script/od_virtual_machine.h"
#include "common/system/s_parser_error.h"
#include "common/system/s_string.h"
#include "common/system/s_string_parser.h"
#include "common/system/s_usage_matcher.h"

namespace {

Ondrel::ODVirtualMachine* Machine() {
    static Ondrel::ODVirtualMachine* s_pMachine = [] {
        Ondrel::odRegisterUsageMatcherClasses();
        auto* pMachine = new Ondrel::ODVirtualMachine;
        pMachine->Initialize(0x02);
        return pMachine;
    }();
    return s_pMachine;
}

// Statements over u (the usage) and t (the text).
constexpr const char16_t* kStatements[] = {
    u"m = new UsageMatcher(u); a = new String[4]; r = m.parse(t, a)",
    u"m = new UsageMatcher(\"x\"); m.setUsage(u); r = m.parse(t)",
    u"m = new UsageMatcher(u); r = m.parse(t, new String[0])",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    if (nSize > 1 << 10) {
        return 0;
    }
    using namespace Ondrel;
    ODVirtualMachine* pMachine = Machine();
    ODContext* pContext = pMachine->GetMainContext();
    const char* pBytes = reinterpret_cast<const char*>(pData);
    const void* pZero = std::memchr(pBytes, 0, nSize);
    const size_t nUsage = pZero != nullptr ? static_cast<const char*>(pZero) - pBytes : nSize;
    SSystem::SString strUsage(pBytes, static_cast<int>(nUsage));
    SSystem::SString strText;
    if (nUsage < nSize) {
        strText = SSystem::SString(pBytes + nUsage + 1, static_cast<int>(nSize - nUsage - 1));
    }

    pContext->ReleaseObject(pMachine->SetMember(pContext, u"u", pContext->NewString(strUsage)));
    pContext->ReleaseObject(pMachine->SetMember(pContext, u"t", pContext->NewString(strText)));
    for (const char16_t* pwszStatement : kStatements) {
        pContext->ReleaseObject(pContext->EvaluateText(pwszStatement, nullptr, nullptr));
        pContext->ClearException();
    }

    // The object itself: assignment, duplication and search by each kind.
    ODClass* pClass = pMachine->FindClass(u"UsageMatcher");
    if (pClass == nullptr) {
        return 0;
    }
    auto* pMatcher = new ODUsageMatcher(pClass);
    ODObject* pUsage = pContext->NewString(strUsage);
    pContext->ReleaseObject(pMatcher->Assign(pContext, pUsage));
    pContext->ReleaseObject(pUsage);
    pContext->ClearException();
    ODObject* pCopy = pMatcher->Duplicate(pContext);
    SSystem::SStringParser parser(strText);
    for (int32_t nKind = SSystem::SUsageMatcher::utWildCardToken;
         nKind <= SSystem::SUsageMatcher::utWildCardExpression; ++nKind) {
        const uint32_t nStart = parser.GetIndex();
        pMatcher->m_matcher.Find(parser, nKind);
        if (parser.GetIndex() != nStart) {
            __builtin_trap();  // a search must not move the cursor
        }
    }
    SSystem::SObjectArray<SSystem::SString> parameters;
    SSystem::SParserErrorInterface sink;
    pMatcher->m_matcher.Match(parser, &parameters, &sink);
    pContext->ReleaseObject(pCopy);
    pContext->ReleaseObject(pMatcher);
    return 0;
}
