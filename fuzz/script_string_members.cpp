// Runs the String class's members on script-supplied text: the input is
// split at the first zero byte into this text and an argument text (both
// UTF-8), and the first byte picks the member and two small integers.
// Decoders (Base64, hex, escapes, CSV), path parts, search and replace,
// mapping, formatting and the members that give or read bytes through
// Uint8Pointer windows must end without a fault on any text.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/script/od_context.h"
#include "common/script/od_number.h"
#include "common/script/library/od_string_class_members.h"
#include "common/script/od_virtual_machine.h"
#include "common/system/s_array.h"
#include "common/system/s_string.h"

namespace {

Ondrel::ODVirtualMachine* Machine() {
    static Ondrel::ODVirtualMachine* s_pMachine = [] {
        auto* pMachine = new Ondrel::ODVirtualMachine;
        pMachine->Initialize(0);
        return pMachine;
    }();
    return s_pMachine;
}

// Expressions over s (this text), t (the argument text), i and j.
constexpr const char16_t* kExpressions[] = {
    u"s.decodeCLangString()",
    u"s.encodeCLangString()",
    u"s.decodeCSVString()",
    u"s.encodeCSVString()",
    u"s.indexOf(t, i)",
    u"s.replace(t, s)",
    u"s.substring(i, j)",
    u"s.charCodeAt(i)",
    u"s.compareToIgnoreCase(t)",
    u"s.getFileTitlePart(j)",
    u"s.getFileExtensionPart()",
    u"s.getFileDrivePart(j)",
    u"s.offsetFilePath(t, j)",
    u"String.format(s, i, t, j, t)",
    u"String.getEncodingType(s)",
    u"String.getEncodingName(i)",
    u"s.mappingFilter(m)",
    u"new String(s.toCharArray(), i, j)",
    u"s.trim().toUpperCase().toLowerCase()",
    u"String.encodeHex(s.decodeBase64(), i)",
    u"String.encodeBase64(s.decodeHex() + j, i)",
    u"String.decode(j, t.encodeTo(j), i)",
    u"String.analyzeEncoding(s.decodeHex(), i)",
    u"new String(new Uint16Pointer(s.encodeTo(j).getBuffer(), 0, i), i)",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    if (nSize < 3 || nSize > 1 << 13) {
        return 0;
    }
    using namespace Ondrel;
    ODVirtualMachine* pMachine = Machine();
    ODContext* pContext = pMachine->GetMainContext();
    const uint8_t nPick = pData[0];
    const int64_t nI = static_cast<int8_t>(pData[1]);
    const int64_t nJ = static_cast<int8_t>(pData[2]);
    const char* pBody = reinterpret_cast<const char*>(pData + 3);
    const size_t nBody = nSize - 3;
    const void* pZero = std::memchr(pBody, 0, nBody);
    const size_t nThis = pZero != nullptr ? static_cast<const char*>(pZero) - pBody : nBody;
    SSystem::SString strThis(pBody, static_cast<int>(nThis));
    SSystem::SString strArgument;
    if (nThis < nBody) {
        strArgument = SSystem::SString(pBody + nThis + 1, static_cast<int>(nBody - nThis - 1));
    }

    pContext->ReleaseObject(pMachine->SetMember(pContext, u"s", pContext->NewString(strThis)));
    pContext->ReleaseObject(pMachine->SetMember(pContext, u"t", pContext->NewString(strArgument)));
    pContext->ReleaseObject(
        pMachine->SetMember(pContext, u"i", pContext->NewInteger(nI, ODInteger::widthS64)));
    pContext->ReleaseObject(
        pMachine->SetMember(pContext, u"j", pContext->NewInteger(nJ, ODInteger::widthS64)));
    ODObject* pMap = pContext->EvaluateText(u"m = new HashMap()", nullptr, nullptr);
    pContext->ReleaseObject(pMap);
    SSystem::SString strKey(u"m[t] = s");
    pContext->ReleaseObject(pContext->EvaluateText(strKey.GetText(), nullptr, nullptr));
    pContext->ClearException();

    const size_t nCount = sizeof(kExpressions) / sizeof(kExpressions[0]);
    ODObject* pValue = pContext->EvaluateText(kExpressions[nPick % nCount], nullptr, nullptr);
    pContext->ReleaseObject(pValue);
    pContext->ClearException();

    // The byte steps on the raw bytes.
    SSystem::SArray<uint8_t> bytes;
    odStringDecodeBase64(bytes, strThis);
    odStringDecodeHex(bytes, strArgument);
    uint32_t nWindow = 0;
    odStringByteWindow(pContext, pData + 3, static_cast<uint32_t>(nBody), static_cast<int32_t>(nI),
                       &nWindow);
    pContext->ClearException();
    odStringAnalyzeEncoding(pData + 3, nWindow);
    for (int32_t nEncoding = -1; nEncoding <= 4; ++nEncoding) {
        odStringEncodeBytes(bytes, strThis, nEncoding);
    }
    return 0;
}
