// One open registry key with narrow-text access to its string values.
#pragma once

#include <cstdint>

#include "common/base/vsl_object.h"
#include "common/base/vsl_string.h"
#include "platform/registry/registry.h"

class ERegistryKey : public VSLObject {
    VSL_DECLARE_DYNAMIC(ERegistryKey)

public:
    ERegistryKey();
    ERegistryKey(const ERegistryKey&) = delete;
    ERegistryKey& operator=(const ERegistryKey&) = delete;
    ~ERegistryKey() override;

    // Opens an existing key below a root key (Platform::kRegistryLocalMachine,
    // ...) with the given rights, closing any key held before. Ask for the
    // rights the calls need: Platform::kRegistryRead to read values,
    // Platform::kRegistrySetValue to write them; rights that change a hive
    // this process may not change make the open fail. 0 on success, 1 on
    // failure.
    int Open(Platform::RegistryKey hRoot, const char* pszSubKey, uint32_t nAccess);
    // Closes the key when one is open.
    void Close();
    bool IsOpen() const { return m_bOpen != 0; }

    // The value's text (its bytes up to the first zero), or the default text
    // when the value cannot be read: a missing value, a key not open or a
    // key opened without read rights all give the default.
    EString GetString(const char* pszName, const char* pszDefault) const;
    // Writes the text with its terminating zero as a string value. 0 on
    // success; 1 on failure, and always when no key is open.
    int SetString(const char* pszName, const char* pszText);

private:
    Platform::RegistryKey m_hKey;
    uint32_t m_bOpen;
};
