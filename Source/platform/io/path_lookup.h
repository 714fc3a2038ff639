// Internal to the file layer: the case-ignoring name lookup behind
// ResolvePath.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace Platform {

// The entry of the directory whose name equals the given one ignoring case
// (the directory's listing is cached), or nothing. The directory "" is the
// current directory.
std::optional<std::string> FindNameIgnoringCase(const std::string& directory,
                                                std::string_view name);

// True for a path whose second character is ':' after a letter.
bool IsDrivePath(const char* path);

}  // namespace Platform
