// Feeds arbitrary bytes to the ELF section finder: whatever it finds must lie
// inside the file, and it never reads outside it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/core/error_code.h"
#include "platform/io/executable_section.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto readAt = [&](uint64_t at, void* buffer, size_t count) {
        if (at > size || count > size - at) {
            std::abort();  // the finder checks every range against the file first
        }
        std::memcpy(buffer, data + at, count);
        return true;
    };
    for (const char* name : {".qgx.rsrc", ".text", ""}) {
        uint64_t offset = 0, length = 0;
        if (Platform::FindElfSection(readAt, size, name, &offset, &length) ==
                Platform::kErrorSuccess &&
            (offset > size || length > size - offset)) {
            std::abort();
        }
    }
    return 0;
}
