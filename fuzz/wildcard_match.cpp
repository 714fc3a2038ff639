// Matches arbitrary file-name patterns against arbitrary names: the input is
// UTF-16 units, the pattern up to the first zero unit and the name after it.
// A pattern matches itself when it holds no wildcard.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/system/s_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<char16_t> units(size / 2 + 2, 0);
    if (size >= 2) {
        std::memcpy(units.data(), data, size / 2 * 2);
    }
    const char16_t* pattern = units.data();
    size_t split = 0;
    while (units[split] != 0) {
        ++split;
    }
    const char16_t* name = units.data() + split + (split < size / 2 ? 1 : 0);
    SSystem::vslMatchWildcard(pattern, name);
    bool plain = true;
    for (const char16_t* p = pattern; *p != 0; ++p) {
        if (*p == u'*' || *p == u'?' || *p == u'.') {
            plain = false;
        }
    }
    if (plain && !SSystem::vslMatchWildcard(pattern, pattern)) {
        std::abort();
    }
    return 0;
}
