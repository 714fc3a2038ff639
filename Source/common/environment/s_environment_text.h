// Conversions between the engine's UTF-16 texts and the UTF-8 texts of the
// platform's dialogs, shared by the environment's dialogs.
#pragma once

#include <string>

#include "common/system/s_string.h"

namespace SSystem {

// UTF-8 ("ANSI") form of a UTF-16 text; empty for null.
inline std::string EnvironmentNarrow(const char16_t* pText) {
    if (pText == nullptr || pText[0] == 0) {
        return {};
    }
    SArray<uint8_t> bytes = SString(pText).GetAnsiString();
    if (bytes.GetLength() == 0) {
        return {};
    }
    return std::string(reinterpret_cast<const char*>(bytes.GetData()), bytes.GetLength() - 1);
}

inline SString EnvironmentWide(const std::string& text) {
    return SString(text.c_str(), int(text.size()));
}

}  // namespace SSystem
