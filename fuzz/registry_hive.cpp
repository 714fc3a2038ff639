// Feeds arbitrary bytes to the registry hive reader; whatever it keeps must
// format and read back to the same tree.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/registry/registry_hive.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    Platform::RegistryNode root;
    Platform::ParseRegistryHive(text, "HKEY_LOCAL_MACHINE", &root);
    const std::string formatted = Platform::FormatRegistryHive(root, "HKEY_LOCAL_MACHINE");
    Platform::RegistryNode again;
    if (!Platform::ParseRegistryHive(formatted, "HKEY_LOCAL_MACHINE", &again) ||
        Platform::FormatRegistryHive(again, "HKEY_LOCAL_MACHINE") != formatted) {
        std::abort();
    }
    return 0;
}
