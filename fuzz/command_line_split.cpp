// Splits arbitrary text as a command line: every argument comes from the
// text (never longer than it), and splitting the quoted form of the result
// gives the same arguments again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/ui/desktop.h"

namespace {

// Quotes an argument so that the splitter reads it back unchanged.
std::string Quote(const std::string& argument) {
    std::string out = "\"";
    size_t slashes = 0;
    for (char c : argument) {
        if (c == '\\') {
            ++slashes;
            continue;
        }
        if (c == '"') {
            out.append(slashes * 2 + 1, '\\');
        } else {
            out.append(slashes, '\\');
        }
        slashes = 0;
        out += c;
    }
    out.append(slashes * 2, '\\');
    return out + "\"";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    std::string text(reinterpret_cast<const char*>(pData), nSize);
    std::vector<std::string> arguments = Platform::SplitCommandLine(text);
    std::string joined;
    for (const std::string& argument : arguments) {
        if (argument.size() > text.size()) {
            std::abort();
        }
        joined += Quote(argument) + " ";
    }
    if (Platform::SplitCommandLine(joined) != arguments) {
        std::abort();
    }
    return 0;
}
