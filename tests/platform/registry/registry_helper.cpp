// A second process for the registry tests. Uses the registry folder named by
// QGX_REGISTRY_DIR, under HKEY_LOCAL_MACHINE.
//
//   registry_helper write <key> <name prefix> <count>   writes <prefix>0.. = "v0"..
//   registry_helper read <key> <name> <expected text>   exits 0 when the value is that text
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/core/error_code.h"
#include "platform/registry/registry.h"

using namespace Platform;

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s write|read key name count|expected\n", argv[0]);
        return 2;
    }
    const std::string command = argv[1];
    if (command == "write") {
        RegistryKey key;
        if (RegistryCreateKey(kRegistryLocalMachine, argv[2], kRegistrySetValue, &key, nullptr) !=
            kErrorSuccess) {
            return 3;
        }
        const int count = std::atoi(argv[4]);
        for (int i = 0; i < count; ++i) {
            const std::string name = argv[3] + std::to_string(i);
            const std::string value = "v" + std::to_string(i);
            if (RegistrySetValue(key, name.c_str(), kRegistryString, value.c_str(),
                                 static_cast<uint32_t>(value.size() + 1)) != kErrorSuccess) {
                return 4;
            }
        }
        RegistryCloseKey(key);
        return 0;
    }
    if (command == "read") {
        RegistryKey key;
        if (RegistryOpenKey(kRegistryLocalMachine, argv[2], kRegistryQueryValue, &key) !=
            kErrorSuccess) {
            return 3;
        }
        char buffer[256] = {};
        uint32_t size = sizeof buffer - 1;
        uint32_t type = 0;
        if (RegistryQueryValue(key, argv[3], &type, buffer, &size) != kErrorSuccess ||
            type != kRegistryString) {
            return 4;
        }
        return std::strcmp(buffer, argv[4]) == 0 ? 0 : 5;
    }
    return 2;
}
