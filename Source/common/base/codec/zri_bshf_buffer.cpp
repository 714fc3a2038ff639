#include "common/base/codec/zri_bshf_buffer.h"

#include <immintrin.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "common/kernels/vsl_processor.h"
#include "platform/core/cpu.h"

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

ZRIBshfBuffer::ZRIBshfBuffer() : m_nKeyPosition(0), m_pPermutations(nullptr) {
    std::memset(m_outputBlock, 0, sizeof(m_outputBlock));
    std::memset(m_inputBlock, 0, sizeof(m_inputBlock));
    std::memset(m_usedMap, 0, sizeof(m_usedMap));
}

ZRIBshfBuffer::~ZRIBshfBuffer() {
    delete[] m_pPermutations;
    delete[] m_pGather[0];
    delete[] m_pGather[1];
}

namespace {

bool HasByteShuffle() {
    static const bool bHas = [] {
        return (Platform::CpuId(1).ecx & (1u << 9)) != 0;  // SSSE3
    }();
    return bHas;
}

// The table of one key position: for each output bit plane i (the bit 0x80 >> i
// of every output byte) and each half of the block, the index of the input
// byte holding that bit within the low and the high 16 input bytes (0x80 where
// the other half holds it) and the mask of the bit in that byte.
void MakeGather(const uint8_t pSource[ZRIBshfBuffer::BLOCK_BITS], uint8_t* pTable) {
    for (uint32_t i = 0; i < 8; ++i) {
        for (uint32_t h = 0; h < 2; ++h) {
            uint8_t* t = pTable + (i * 2 + h) * 48;
            for (uint32_t b = 0; b < 16; ++b) {
                const uint32_t s = pSource[8 * (16 * h + b) + i];
                const uint32_t nByte = s >> 3;
                t[b] = nByte < 16 ? uint8_t(nByte) : uint8_t(0x80);
                t[16 + b] = nByte >= 16 ? uint8_t(nByte - 16) : uint8_t(0x80);
                t[32 + b] = uint8_t(0x80u >> (s & 7));
            }
        }
    }
}

}  // namespace

const uint8_t* ZRIBshfBuffer::NextGather(int nDirection) {
    if (m_pPermutations == nullptr || GetKeyLength() > GATHER_KEY_BYTES ||
        (vslEnabledProcessorType & VSL_PROCESSOR_SSE2) == 0 || !HasByteShuffle()) {
        return nullptr;
    }
    const uint32_t nLength = GetKeyLength();
    if (m_pGather[nDirection] == nullptr) {
        uint8_t* pTables = new (std::nothrow) uint8_t[size_t(nLength) * GATHER_BYTES];
        if (pTables == nullptr) {
            return nullptr;
        }
        uint8_t source[BLOCK_BITS];
        for (uint32_t n = 0; n < nLength; ++n) {
            const uint8_t* p = m_pPermutations + size_t(n) * BLOCK_BITS;
            if (nDirection == 0) {
                std::memcpy(source, p, BLOCK_BITS);  // output bit j is input bit p(j)
            } else {
                for (uint32_t j = 0; j < BLOCK_BITS; ++j) {
                    source[p[j]] = uint8_t(j);  // output bit p(j) is input bit j
                }
            }
            MakeGather(source, pTables + size_t(n) * GATHER_BYTES);
        }
        m_pGather[nDirection] = pTables;
    }
    uint8_t scratch[BLOCK_BITS];
    const uint32_t n = uint32_t(m_nKeyPosition);
    NextPermutation(scratch);  // moves the position, fills the used map
    return m_pGather[nDirection] + size_t(n) * GATHER_BYTES;
}

namespace {

__attribute__((target("ssse3"))) void GatherBlockSsse3(const uint8_t* pTable, const uint8_t* pIn,
                                                       uint8_t* pOut) {
    const __m128i x0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pIn));
    const __m128i x1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pIn + 16));
    for (uint32_t h = 0; h < 2; ++h) {
        __m128i acc = _mm_setzero_si128();
        for (uint32_t i = 0; i < 8; ++i) {
            const uint8_t* t = pTable + (i * 2 + h) * 48;
            const __m128i g = _mm_or_si128(
                _mm_shuffle_epi8(x0, _mm_loadu_si128(reinterpret_cast<const __m128i*>(t))),
                _mm_shuffle_epi8(x1, _mm_loadu_si128(reinterpret_cast<const __m128i*>(t + 16))));
            const __m128i m = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t + 32));
            const __m128i bit = _mm_cmpeq_epi8(_mm_and_si128(g, m), m);
            acc = _mm_or_si128(acc, _mm_and_si128(bit, _mm_set1_epi8(char(0x80u >> i))));
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(pOut + 16 * h), acc);
    }
}

}  // namespace

void ZRIBshfBuffer::GatherBlock(const uint8_t* pTable, const uint8_t* pIn, uint8_t* pOut) {
    GatherBlockSsse3(pTable, pIn, pOut);
}

void ZRIBshfBuffer::ComputePermutation(uint32_t n, uint8_t pPositions[BLOCK_BITS]) {
    const uint8_t* pKey = GetKey();
    const uint32_t nLength = GetKeyLength();
    std::memset(m_usedMap, 0, sizeof(m_usedMap));
    uint32_t a = 0;
    for (uint32_t j = 0; j < BLOCK_BITS; ++j) {
        a = (a + pKey[n]) & 0xFF;
        if (++n == nLength) {
            n = 0;
        }
        while (m_usedMap[a >> 3] == 0xFF) {
            a = (a + 8) & 0xFF;
        }
        while ((m_usedMap[a >> 3] & (0x80u >> (a & 7))) != 0) {
            ++a;
            if ((a & 7) == 0) {
                a += 8;  // on to the first bit of the byte after next
            }
            a &= 0xFF;
        }
        m_usedMap[a >> 3] = uint8_t(m_usedMap[a >> 3] | (0x80u >> (a & 7)));
        pPositions[j] = uint8_t(a);
    }
}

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
    // Each block's permutation depends only on the key and the key
    // position: made once per position here.
    delete[] m_pPermutations;
    m_pPermutations = nullptr;
    for (uint8_t*& pGather : m_pGather) {
        delete[] pGather;
        pGather = nullptr;
    }
    if (nLength <= CACHED_KEY_BYTES) {
        m_pPermutations = new (std::nothrow) uint8_t[size_t(nLength) * BLOCK_BITS];
        if (m_pPermutations != nullptr) {
            for (uint32_t n = 0; n < nLength; ++n) {
                ComputePermutation(n, m_pPermutations + size_t(n) * BLOCK_BITS);
            }
        }
    }
    return true;
}

void ZRIBshfBuffer::EncodeBSHFBlock() {
    if (GetKeyLength() == 0) {
        return;
    }
    if (const uint8_t* pTable = NextGather(0)) {
        GatherBlock(pTable, m_inputBlock, m_outputBlock);
        return;
    }
    // Output bit j is input bit p(j): each output byte gathers eight bits.
    uint8_t scratch[BLOCK_BITS];
    const uint8_t* p = NextPermutation(scratch);
    for (uint32_t k = 0; k < BLOCK_BYTES; ++k) {
        uint32_t b = 0;
        for (uint32_t i = 0; i < 8; ++i) {
            uint32_t q = p[8 * k + i];
            b = (b << 1) | ((uint32_t(m_inputBlock[q >> 3]) >> (7 - (q & 7))) & 1);
        }
        m_outputBlock[k] = uint8_t(b);
    }
}
