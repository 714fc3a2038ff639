/*
 * Wraps one registry key handle and converts between the UTF-16 of its callers and the UTF-8 of
 * the registry store. Open replaces the handle, and the listing and query methods answer with
 * nothing while no key is open. Both listings share one loop that differs only in the platform
 * function it is given. m_bOpen, not the handle's value, decides whether a key is held and must be
 * closed.
 */
#include "common/system/s_registry_key.h"

#include <cstring>
#include <string>

#include "platform/core/error_code.h"

namespace SSystem {

VSL_IMPLEMENT_DYNAMIC(SRegistryKey, "SSystem::SRegistryKey", VSLObject)

namespace {

// Names as long as this (in UTF-16 units) or longer end a listing, as a
// name that does not fit the listing's buffer does.
constexpr uint32_t kNameBufferUnits = 1024;

using EnumFunction = uint32_t (*)(Platform::RegistryKey, uint32_t, std::string*);

// Asks for index 0, 1, 2 and so on until a call does not succeed. An error midway therefore looks
// like the end of the list, and the names found so far stay in the array.
void Enumerate(Platform::RegistryKey hKey, EnumFunction pfnEnum, SObjectArray<SString>& names) {
    std::string name;
    for (uint32_t i = 0;; ++i) {
        if (pfnEnum(hKey, i, &name) != Platform::kErrorSuccess) {
            return;
        }
        auto* pName = new SString(name.c_str(), static_cast<int>(name.size()));
        // A name of 1023 units is still added; one of 1024 stops the listing. It was not handed to
        // the array, so it is freed here.
        if (pName->GetLength() >= kNameBufferUnits) {
            SString::DeleteString(pName);
            return;
        }
        names.Add(pName);
    }
}

// The UTF-8 form of a UTF-16 text (the registry store speaks UTF-8).
std::string Narrow(const char16_t* pszText) {
    // Owns the bytes p points to, so the result is copied into a std::string before returning.
    SArray<uint8_t> bytes;
    const uint8_t* p = SString(pszText).ToAnsi(bytes);
    return p != nullptr ? std::string(reinterpret_cast<const char*>(p)) : std::string();
}

}  // namespace

SRegistryKey::~SRegistryKey() {
    Close();
}

void SRegistryKey::Close() {
    // Clearing the flag makes repeated calls harmless, including the one from the destructor after
    // an explicit Close.
    if (m_bOpen != 0) {
        Platform::RegistryCloseKey(m_hKey);
        m_bOpen = 0;
        m_hKey = 0;
    }
}

int SRegistryKey::Open(Platform::RegistryKey hRoot, const char16_t* pszSubKey, uint32_t nAccess) {
    // The old key goes first, whatever follows. The new handle stays in a local until the call
    // succeeds, so a failure leaves the object closed.
    Close();
    Platform::RegistryKey hKey = 0;
    const std::string subKey = Narrow(pszSubKey);
    if (Platform::RegistryOpenKey(hRoot, subKey.c_str(), nAccess, &hKey) !=
        Platform::kErrorSuccess) {
        return 1;
    }
    m_hKey = hKey;
    m_bOpen = 1;
    return 0;
}

int SRegistryKey::EnumerateKeys(SObjectArray<SString>& arrayNames) {
    if (m_bOpen != 0) {
        Enumerate(m_hKey, &Platform::RegistryEnumKey, arrayNames);
    }
    return 0;
}

int SRegistryKey::EnumerateValues(SObjectArray<SString>& arrayNames) {
    if (m_bOpen != 0) {
        Enumerate(m_hKey, &Platform::RegistryEnumValue, arrayNames);
    }
    return 0;
}

SString SRegistryKey::QueryString(const char16_t* pszName) {
    SString strValue;
    if (m_bOpen == 0) {
        return strValue;
    }
    const std::string name = Narrow(pszName);
    // The first query passes no buffer and only learns the size; the second fetches the data. A
    // failure in either gives the empty string.
    uint32_t nSize = 0;
    if (Platform::RegistryQueryValue(m_hKey, name.c_str(), nullptr, nullptr, &nSize) !=
            Platform::kErrorSuccess ||
        nSize == 0) {
        return strValue;
    }
    std::string data(nSize, '\0');
    // Passes the buffer size in and afterwards bounds the search for the zero, so it is kept apart
    // from nSize.
    uint32_t nRead = nSize;
    if (Platform::RegistryQueryValue(m_hKey, name.c_str(), nullptr, data.data(), &nRead) !=
        Platform::kErrorSuccess) {
        return strValue;
    }
    // The text ends at the first zero byte, or with the data.
    const void* pZero = std::memchr(data.data(), 0, nRead);
    // Six bytes "ab", zero, "cd", zero give length 2; data without a zero is used up to nRead.
    const size_t nLength = pZero != nullptr
                               ? static_cast<size_t>(static_cast<const char*>(pZero) - data.data())
                               : nRead;
    strValue.AssignAnsi(data.data(), static_cast<int>(nLength));
    return strValue;
}

}  // namespace SSystem
