#include "common/base/codec/zri_bshf_buffer.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

VSL_IMPLEMENT_DYNAMIC(ZRIBshfBuffer, "ZRIBshfBuffer", VSLObject)

namespace {

// The built-in default password (one character) and the byte that ends a
// short password before the key is stretched to 32 bytes.
constexpr char kBuiltInPassword[] = "\x5A";
constexpr uint8_t kPaddingByte = 0xA7;

std::mutex g_defaultMutex;
std::string g_strDefault;
bool g_bDefaultChosen = false;

std::string DefaultPassword() {
    std::lock_guard<std::mutex> lock(g_defaultMutex);
    if (!g_bDefaultChosen) {
        const char* pszEnv = std::getenv("QGX_BSHF_DEFAULT_PASSWORD");
        g_strDefault = pszEnv != nullptr && *pszEnv != 0 ? pszEnv : kBuiltInPassword;
        g_bDefaultChosen = true;
    }
    return g_strDefault;
}

}  // namespace

void vslSetBSHFDefaultPassword(const char* pszPassword) {
    std::lock_guard<std::mutex> lock(g_defaultMutex);
    if (pszPassword != nullptr && *pszPassword != 0) {
        g_strDefault = pszPassword;
        g_bDefaultChosen = true;
    } else {
        g_strDefault.clear();
        g_bDefaultChosen = false;  // chosen again at the next use
    }
}

ZRIBshfBuffer::ZRIBshfBuffer() : m_nKeyPosition(0) {
    std::memset(m_outputBlock, 0, sizeof(m_outputBlock));
    std::memset(m_inputBlock, 0, sizeof(m_inputBlock));
    std::memset(m_usedMap, 0, sizeof(m_usedMap));
}

ZRIBshfBuffer::~ZRIBshfBuffer() = default;

bool ZRIBshfBuffer::SetPassword(const char* pszPassword) {
    std::string strDefault;
    if (pszPassword == nullptr || *pszPassword == 0) {
        strDefault = DefaultPassword();
        pszPassword = strDefault.c_str();
    }
    uint32_t nLength = uint32_t(std::strlen(pszPassword));
    uint8_t* pKey = reinterpret_cast<uint8_t*>(
        m_strKey.GetBuffer(nLength < KEY_BYTES ? uint32_t(KEY_BYTES) : nLength));
    m_nKeyPosition = 0;
    if (pKey == nullptr) {
        m_strKey.Empty();
        return false;
    }
    std::memcpy(pKey, pszPassword, nLength);
    if (nLength < KEY_BYTES) {
        // A short password is ended by the padding byte; each further byte is
        // the byte L places back plus the byte before it.
        pKey[nLength++] = kPaddingByte;
        const uint32_t L = nLength;
        for (uint32_t i = L; i < KEY_BYTES; ++i) {
            pKey[i] = uint8_t(pKey[i % L] + pKey[i - 1]);
        }
        nLength = KEY_BYTES;
    }
    m_strKey.SetLength(int(nLength));
    return true;
}

void ZRIBshfBuffer::EncodeBSHFBlock() {
    if (GetKeyLength() == 0) {
        return;
    }
    std::memset(m_outputBlock, 0, sizeof(m_outputBlock));
    Permute([this](uint32_t j, uint32_t p) {
        if ((m_inputBlock[p >> 3] & (0x80u >> (p & 7))) != 0) {
            m_outputBlock[j >> 3] = uint8_t(m_outputBlock[j >> 3] | (0x80u >> (j & 7)));
        }
    });
}
