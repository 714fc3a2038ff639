// The registry: keys holding typed values under five root keys.
//
// Each root key is one hive, a UTF-8 text file in the registry export format
// ("Windows Registry Editor Version 5.00"), named after the root key
// (HKEY_LOCAL_MACHINE.reg, ...) in the folder named by QGX_REGISTRY_DIR, or
// else $XDG_CONFIG_HOME/qgx/registry (~/.config/qgx/registry). Key and value
// names compare ignoring ASCII case. A change takes a lock on the folder,
// reads the hive again, and replaces it with a new file renamed over the old
// one, so concurrent writers lose nothing and a crash leaves the old or the
// new hive, never a torn one. A hive that holds lines this service cannot
// read is still read, but is not rewritten (changes fail with
// kErrorBadDatabase), so nothing in it is lost. A change that would make a
// hive larger than the reader accepts (64 MiB) fails with
// kErrorNotEnoughQuota and leaves the hive as it was. Comment lines and the
// form of the text (UTF-8, with or without a byte-order mark, or UTF-16)
// survive a rewrite.
//
// Every function returns an ErrorCode (kErrorSuccess, 0, on success).
#pragma once

#include <cstdint>
#include <string>

namespace Platform {

using RegistryKey = uintptr_t;

constexpr RegistryKey kRegistryClassesRoot = 0x80000000u;
constexpr RegistryKey kRegistryCurrentUser = 0x80000001u;
constexpr RegistryKey kRegistryLocalMachine = 0x80000002u;
constexpr RegistryKey kRegistryUsers = 0x80000003u;
constexpr RegistryKey kRegistryCurrentConfig = 0x80000005u;

// Access rights of an open key.
enum RegistryAccess : uint32_t {
    kRegistryQueryValue = 0x0001,
    kRegistrySetValue = 0x0002,
    kRegistryCreateSubKey = 0x0004,
    kRegistryEnumerateSubKeys = 0x0008,
    kRegistryNotify = 0x0010,
    kRegistryCreateLink = 0x0020,
    kRegistryDelete = 0x10000,
    kRegistryReadControl = 0x20000,
    kRegistryWriteDac = 0x40000,
    kRegistryWriteOwner = 0x80000,
    kRegistryRead = 0x20019,
    kRegistryWrite = 0x20006,
    kRegistryAllAccess = 0xF003F,
};

enum RegistryValueType : uint32_t {
    kRegistryNone = 0,
    kRegistryString = 1,
    kRegistryExpandString = 2,
    kRegistryBinary = 3,
    kRegistryDword = 4,
    kRegistryMultiString = 7,
    kRegistryQword = 11,
};

// Opens an existing key below an open key or a root key. Asking for any
// right that changes the hive fails with kErrorAccessDenied when the hive
// cannot be written.
uint32_t RegistryOpenKey(RegistryKey parent, const char* subKey, uint32_t access, RegistryKey* key);
// Opens a key, creating it and any missing key above it.
uint32_t RegistryCreateKey(RegistryKey parent, const char* subKey, uint32_t access,
                           RegistryKey* key, bool* created);
// Closing a root key does nothing and succeeds.
uint32_t RegistryCloseKey(RegistryKey key);

// Reads a value (null or "" names the key's default value). With data null,
// *size receives the value's size; when *size is smaller than the value,
// the result is kErrorMoreData and *size the size needed.
uint32_t RegistryQueryValue(RegistryKey key, const char* name, uint32_t* type, void* data,
                            uint32_t* size);
uint32_t RegistrySetValue(RegistryKey key, const char* name, uint32_t type, const void* data,
                          uint32_t size);
uint32_t RegistryDeleteValue(RegistryKey key, const char* name);
// Deletes a key that has no sub-keys.
uint32_t RegistryDeleteKey(RegistryKey parent, const char* subKey);

// Listing: the name of the sub-key (the key needs kRegistryEnumerateSubKeys)
// or of the value (kRegistryQueryValue) at index 0, 1, ... in the order the
// hive holds them; kErrorNoMoreItems past the last one.
uint32_t RegistryEnumKey(RegistryKey key, uint32_t index, std::string* name);
uint32_t RegistryEnumValue(RegistryKey key, uint32_t index, std::string* name);

// The folder that holds the hives, as the environment names it now.
std::string RegistryDirectory();

}  // namespace Platform
