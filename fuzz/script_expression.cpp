// Evaluates arbitrary text as one script expression in a machine with the
// built-in classes and a few variables. The first byte picks the encoding
// of the text and a nesting prefix (none, a chain of prefix "-", a chain of
// "(" or a chain of skipped "false && -"), the second the prefix's length.
// Every run ends with a value or a pending exception.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/script/od_array.h"
#include "common/script/od_context.h"
#include "common/script/od_number.h"
#include "common/script/od_virtual_machine.h"
#include "common/system/s_string.h"
#include "common/system/s_string_parser.h"

namespace {

Ondrel::ODVirtualMachine* Machine() {
    static Ondrel::ODVirtualMachine* s_pMachine = [] {
        using namespace Ondrel;
        auto* pMachine = new ODVirtualMachine;
        pMachine->Initialize(0);
        return pMachine;
    }();
    return s_pMachine;
}

// Fresh variables for each run: two integers, a number, a string and an
// array of three integers.
void DefineVariables(Ondrel::ODVirtualMachine* pMachine, Ondrel::ODContext* pContext) {
    using namespace Ondrel;
    pContext->ReleaseObject(
        pMachine->SetMember(pContext, u"i", pContext->NewInteger(7, ODInteger::widthS64)));
    pContext->ReleaseObject(
        pMachine->SetMember(pContext, u"j", pContext->NewInteger(-3, ODInteger::widthS32)));
    pContext->ReleaseObject(pMachine->SetMember(pContext, u"x", pContext->NewNumber(2.5)));
    pContext->ReleaseObject(
        pMachine->SetMember(pContext, u"s", pContext->NewString(SSystem::SString(u"text"))));
    ODArray* pArray = pContext->NewArray(kODArrayDefaultMaxLength, nullptr);
    for (int64_t n = 0; n < 3; ++n) {
        ODObject* pElement = pContext->NewInteger(n + 1, ODInteger::widthS64);
        pContext->ReleaseObject(pArray->SetElementAt(pContext, n, pElement));
    }
    pContext->ReleaseObject(pMachine->SetMember(pContext, u"a", pArray));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    if (nSize < 2 || nSize > 1 << 14) {
        return 0;
    }
    using namespace Ondrel;
    ODVirtualMachine* pMachine = Machine();
    ODContext* pContext = pMachine->GetMainContext();
    DefineVariables(pMachine, pContext);

    SSystem::SStringParser decoder;
    decoder.LoadBytes(pData + 2, static_cast<uint32_t>(nSize - 2),
                      static_cast<int>(pData[0] % 6) - 1);
    std::u16string text;
    static constexpr const char16_t* kPrefixes[] = {u"", u"-", u"(", u"false && -"};
    const char16_t* pwszPrefix = kPrefixes[(pData[0] / 6) % 4];
    const size_t nRepeat = static_cast<size_t>(pData[1]) * 40;
    for (size_t n = 0; *pwszPrefix != 0 && n < nRepeat; ++n) {
        text += pwszPrefix;
    }
    text.append(decoder.GetTextBuffer(), decoder.GetTextLength());

    ODObject* pValue = pContext->EvaluateText(text.c_str(), nullptr, nullptr);
    pContext->ReleaseObject(pValue);
    pContext->ClearException();
    return 0;
}
