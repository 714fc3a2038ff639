// Picks the language variant of arbitrary multi-language texts: the result
// always points into the text, at the start of a segment's text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "common/environment/s_shell_dialogs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    if (nSize < 1) {
        return 0;
    }
    std::vector<char16_t> text;
    for (size_t i = 1; i + 1 < nSize; i += 2) {
        text.push_back(char16_t(pData[i] | (pData[i + 1] << 8)));
    }
    text.push_back(0);  // the texts end with an empty segment
    text.push_back(0);
    SSystem::LanguageType saved = SSystem::g_languageTarget;
    SSystem::g_languageTarget = SSystem::LanguageType(pData[0] % 3);
    const char16_t* p = SSystem::SelectLanguageText(text.data());
    SSystem::g_languageTarget = saved;
    if (p < text.data() || p >= text.data() + text.size()) {
        std::abort();
    }
    return 0;
}
