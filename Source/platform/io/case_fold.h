// Simple Unicode case folding, as the file layer uses it to find names
// whose case differs (ASCII and full-width letters alike).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace Platform {

// The simple case folding of one code point (itself when it has none).
char32_t FoldCase(char32_t codePoint);

// The folded form of a UTF-8 name, for comparing names ignoring case. Bytes
// that are not part of a valid UTF-8 sequence are kept apart (each maps to a
// value above the Unicode range), so they only ever match themselves.
std::u32string FoldName(std::string_view name);

// True when two UTF-8 names are equal ignoring case.
bool NamesEqualIgnoringCase(std::string_view a, std::string_view b);

}  // namespace Platform
