// A read-only view of one open registry key: lists its sub-keys and values
// and reads a value as text.
#pragma once

#include <cstdint>

#include "common/base/vsl_object.h"
#include "common/system/s_array.h"
#include "common/system/s_string.h"
#include "platform/core/qgx_export.h"
#include "platform/registry/registry.h"

namespace SSystem {

class QGX_EXPORT SRegistryKey : public VSLObject {
    VSL_DECLARE_DYNAMIC(SRegistryKey)
public:
    SRegistryKey() = default;
    SRegistryKey(const SRegistryKey&) = delete;
    SRegistryKey& operator=(const SRegistryKey&) = delete;
    ~SRegistryKey() override;

    // Opens the sub-key path below a root key (Platform::kRegistryCurrentUser,
    // ...) with the access mask, closing any key open before. 0 on success,
    // 1 on failure (the object is then closed).
    int Open(Platform::RegistryKey hRoot, const char16_t* pszSubKey, uint32_t nAccess);
    // Closes the key when one is open.
    void Close();
    bool IsOpen() const { return m_bOpen != 0; }

    // Append the names of the sub-keys (of the values) to the array, in the
    // registry's order, without clearing it first; 0. Nothing is appended
    // for a key that is not open.
    int EnumerateKeys(SObjectArray<SString>& arrayNames);
    int EnumerateValues(SObjectArray<SString>& arrayNames);

    // The value's data as text (up to its first zero, whatever its type); an
    // empty string for a missing or unreadable value or a key not open.
    SString QueryString(const char16_t* pszName);

private:
    Platform::RegistryKey m_hKey = 0;
    uint8_t m_bOpen = 0;
};

}  // namespace SSystem
