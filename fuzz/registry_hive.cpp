// Feeds arbitrary bytes to the registry hive reader; whatever it keeps must
// format, in the form it was read in, and read back to the same tree.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/registry/registry_hive.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    Platform::RegistryNode root;
    Platform::RegistryHiveEncoding form = Platform::RegistryHiveEncoding::kUtf8;
    Platform::ParseRegistryHive(text, "HKEY_LOCAL_MACHINE", &root, &form);
    const std::string formatted = Platform::FormatRegistryHive(root, "HKEY_LOCAL_MACHINE", form);
    Platform::RegistryNode again;
    Platform::RegistryHiveEncoding formAgain = Platform::RegistryHiveEncoding::kUtf8;
    if (!Platform::ParseRegistryHive(formatted, "HKEY_LOCAL_MACHINE", &again, &formAgain) ||
        formAgain != form ||
        Platform::FormatRegistryHive(again, "HKEY_LOCAL_MACHINE", form) != formatted) {
        std::abort();
    }
    return 0;
}
