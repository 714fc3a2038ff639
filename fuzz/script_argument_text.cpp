// Reads arbitrary text as a function's argument list (the first byte
// picks the encoding), then writes its declaration text, copies it and
// asks whether it accepts a few argument counts.
#include <cstddef>
#include <cstdint>

#include "common/script/od_function.h"
#include "common/system/s_parser_error.h"
#include "common/system/s_string_parser.h"
#include "script_parse_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    if (nSize < 1 || nSize > 1 << 16) {
        return 0;
    }
    SSystem::SStringParser decoder;
    decoder.LoadBytes(pData + 1, static_cast<uint32_t>(nSize - 1),
                      static_cast<int>(pData[0] % 6) - 1);
    SSystem::SString strText(decoder.GetTextBuffer(), static_cast<int>(decoder.GetTextLength()));
    ScriptTest::ParseMachine machine;
    Ondrel::ODContext& context = machine.Context();
    SSystem::SParserErrorInterface sink;
    Ondrel::ODFunctionPrototype prototype;
    int32_t nResult = prototype.ParseArgumentText(&context, strText.GetText(), &sink);
    context.ClearException();
    SSystem::SString strDeclaration;
    prototype.GetArgumentText(strDeclaration);
    Ondrel::ODFunctionPrototype copy(prototype);
    if (!copy.IsSameSignature(prototype)) {
        __builtin_trap();
    }
    Ondrel::ODObject* args[4] = {nullptr, nullptr, nullptr, nullptr};
    for (int32_t n = 0; n <= 4; ++n) {
        prototype.AcceptsArguments(args, n);
    }
    // A list read without error reads the same from its own text when it
    // has no defaults.
    if (nResult == 0 && prototype.m_argDefaults.GetLength() == 0) {
        Ondrel::ODFunctionPrototype again;
        if (again.ParseArgumentText(&context, strDeclaration.GetText(), &sink) == 0 &&
            again.GetArgumentCount() != prototype.GetArgumentCount()) {
            __builtin_trap();
        }
        context.ClearException();
    }
    return 0;
}
