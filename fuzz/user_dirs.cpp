// Feeds arbitrary text to the reader of the user-directory file; a value it
// finds is always an absolute path.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/io/user_folders.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    for (const char* key : {"XDG_DOCUMENTS_DIR", "XDG_DESKTOP_DIR", "XDG_MUSIC_DIR"}) {
        std::string value;
        if (Platform::FindUserDirsValue(text, key, "/home/user", &value) &&
            (value.empty() || value[0] != '/')) {
            std::abort();
        }
    }
    return 0;
}
