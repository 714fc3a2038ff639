#include "common/base/vsl_registry_key.h"

#include <cstring>

#include "platform/core/error_code.h"

VSL_IMPLEMENT_DYNAMIC(ERegistryKey, "ERegistryKey", VSLObject)

ERegistryKey::ERegistryKey() : m_hKey(0), m_bOpen(0) {}

ERegistryKey::~ERegistryKey() {
    Close();
}

void ERegistryKey::Close() {
    // A key whose close is refused stays counted as open and is closed again
    // at the next opportunity.
    if (m_bOpen != 0 && Platform::RegistryCloseKey(m_hKey) == Platform::kErrorSuccess) {
        m_bOpen = 0;
        m_hKey = 0;
    }
}

int ERegistryKey::Open(Platform::RegistryKey hRoot, const char* pszSubKey, uint32_t nAccess) {
    Close();
    Platform::RegistryKey hKey = 0;
    if (Platform::RegistryOpenKey(hRoot, pszSubKey, nAccess, &hKey) != Platform::kErrorSuccess) {
        return 1;
    }
    m_hKey = hKey;
    m_bOpen = 1;
    return 0;
}

EString ERegistryKey::GetString(const char* pszName, const char* pszDefault) const {
    const Platform::RegistryKey hKey = m_bOpen != 0 ? m_hKey : 0;
    // The size first (its answer is not checked: a failure keeps 256 and the
    // read below fails the same way).
    uint32_t nSize = 256;
    Platform::RegistryQueryValue(hKey, pszName, nullptr, nullptr, &nSize);
    if (nSize >= EString::kMaxCapacity - 1) {
        return EString(pszDefault);
    }
    EString strValue;
    char* pBuffer = strValue.GetBuffer(nSize + 1);
    if (pBuffer == nullptr) {
        return EString(pszDefault);
    }
    uint32_t nRead = nSize;
    if (Platform::RegistryQueryValue(hKey, pszName, nullptr, pBuffer, &nRead) !=
        Platform::kErrorSuccess) {
        return EString(pszDefault);
    }
    // The text ends at the first zero byte, or with the value's last byte.
    const void* pZero = std::memchr(pBuffer, 0, nRead);
    const uint32_t nLength =
        pZero != nullptr ? static_cast<uint32_t>(static_cast<const char*>(pZero) - pBuffer) : nRead;
    return EString(pBuffer, static_cast<int>(nLength));
}

int ERegistryKey::SetString(const char* pszName, const char* pszText) {
    if (m_bOpen == 0) {
        return 1;
    }
    const char* pszData = pszText != nullptr ? pszText : "";
    const auto nBytes = static_cast<uint32_t>(std::strlen(pszData) + 1);
    return Platform::RegistrySetValue(m_hKey, pszName, Platform::kRegistryString, pszData,
                                      nBytes) == Platform::kErrorSuccess
               ? 0
               : 1;
}
