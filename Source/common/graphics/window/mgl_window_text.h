// UTF-16 texts of the window layer to and from the UTF-8 of the window
// service (unpaired surrogates become U+FFFD).
#pragma once

#include <string>

namespace MirelGL {

std::string WindowTextToUtf8(const char16_t* pwszText);
std::u16string WindowTextFromUtf8(const std::string& text);

}  // namespace MirelGL
