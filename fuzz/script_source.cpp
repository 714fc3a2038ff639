// Parses arbitrary bytes as script source: the first byte picks the
// encoding, the second the parse context's option bits and the statement
// markers, the rest is the text. #import reads the same bytes again (a few
// times per input). The tree is then walked statement by statement, and
// the top-level tokens are read as an argument list.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/script/od_code_stream.h"
#include "common/script/od_function.h"
#include "common/script/od_script.h"
#include "common/system/s_byte_buffer.h"
#include "common/system/s_parser_error.h"
#include "script_parse_support.h"

namespace {

const uint8_t* g_pInput = nullptr;
size_t g_nInput = 0;
int g_nOpens = 0;

// Serves the input itself for every name, up to a few opens per input.
SSystem::SFileInterface* OpenInput(void*, const char16_t*) {
    if (g_nOpens >= 4) {
        return nullptr;
    }
    ++g_nOpens;
    auto* pBuffer = new SSystem::SByteBuffer;
    pBuffer->SetLength(static_cast<uint32_t>(g_nInput));
    if (g_nInput != 0) {
        std::memcpy(pBuffer->GetBuffer(), g_pInput, g_nInput);
    }
    return pBuffer;
}

// Skips statement after statement in every group; each step must move.
void Walk(Ondrel::ODParenthesis* pRoot) {
    using namespace Ondrel;
    SSystem::SPointerArray<ODParenthesis> groups;
    groups.Add(pRoot);
    while (groups.GetLength() != 0) {
        ODParenthesis* pGroup = groups[groups.GetLength() - 1];
        groups.SetCount(groups.GetLength() - 1);
        ODCodeStream stream(pGroup);
        while (!stream.IsEnd()) {
            int32_t nBefore = stream.GetPosition();
            stream.SkipStatement();
            if (stream.GetPosition() <= nBefore && !stream.IsEnd()) {
                __builtin_trap();
            }
            stream.FindComment(nBefore);
        }
        for (ODCode* pCode : pGroup->m_codes) {
            if (pCode->m_type == ODCode::codeParenthesis) {
                groups.Add(static_cast<ODParenthesis*>(pCode));
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    if (nSize < 2 || nSize > 1 << 18) {
        return 0;
    }
    int nEncoding = static_cast<int>(pData[0] % 6) - 1;
    uint32_t nOptions = pData[1] & 0x3;
    bool bMark = (pData[1] & 0x4) != 0;
    g_pInput = pData + 2;
    g_nInput = nSize - 2;
    g_nOpens = 0;
    void* pOldUserData = nullptr;
    Ondrel::PFN_OD_OPEN_SCRIPT pfnOld =
        Ondrel::ODScript::SetScriptOpener(&OpenInput, nullptr, &pOldUserData);
    {
        ScriptTest::ParseMachine machine;
        Ondrel::ODContext& context = machine.Context();
        context.SetOptions(nOptions);
        SSystem::SParserErrorInterface sink;
        Ondrel::ODSourceParser parser;
        parser.LoadBytes(g_pInput, static_cast<uint32_t>(g_nInput), nEncoding);
        Ondrel::ODScript script;
        script.m_flagMarkStatements = bMark ? 1 : 0;
        script.Parse(&context, &parser, &sink);
        Walk(&script);
        Ondrel::ODFunctionPrototype prototype;
        Ondrel::ODCodeStream stream(&script);
        prototype.ParseArguments(&context, stream, &sink);
        context.ClearException();
    }
    Ondrel::ODScript::SetScriptOpener(pfnOld, pOldUserData);
    return 0;
}
