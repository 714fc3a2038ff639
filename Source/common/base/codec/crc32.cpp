#include "common/base/codec/crc32.h"

#include <array>

#include "platform/cpu.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace MirelCL {

namespace {

// Eight tables of the reflected polynomial: table 0 is the byte step, table k
// the step of a byte followed by k zero bytes, so eight bytes fold at once.
constexpr std::array<std::array<uint32_t, 256>, 8> MakeTables() {
    std::array<std::array<uint32_t, 256>, 8> tables{};
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n;
        for (int k = 0; k < 8; ++k) {
            c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        }
        tables[0][n] = c;
    }
    for (uint32_t n = 0; n < 256; ++n) {
        for (int t = 1; t < 8; ++t) {
            uint32_t c = tables[t - 1][n];
            tables[t][n] = (c >> 8) ^ tables[0][c & 0xFF];
        }
    }
    return tables;
}

constexpr auto kTables = MakeTables();

inline uint32_t LoadLE32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

#if defined(__x86_64__)

// Carry-less multiplication folding (the reflected-domain method of Intel's
// "Fast CRC Computation for Generic Polynomials Using PCLMULQDQ"): four
// 128-bit lanes are folded 64 bytes at a time, then into one lane, and the
// remainder is Barrett-reduced to the register. n >= 64, a multiple of 16.
#define QGX_CLMUL_TARGET __attribute__((target("pclmul,sse4.1")))

QGX_CLMUL_TARGET inline __m128i Load128(const uint8_t* q) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
}

// x times the two halves of k, plus the next 128 bits.
QGX_CLMUL_TARGET inline __m128i Fold128(__m128i x, __m128i k, __m128i next) {
    __m128i lo = _mm_clmulepi64_si128(x, k, 0x00);
    __m128i hi = _mm_clmulepi64_si128(x, k, 0x11);
    return _mm_xor_si128(_mm_xor_si128(lo, hi), next);
}

QGX_CLMUL_TARGET uint32_t FoldCarryless(const uint8_t* p, size_t n, uint32_t c) {
    // x^(4*128+32) and x^(4*128-32) mod P, x^(128+32) and x^(128-32) mod P,
    // x^64 mod P, all bit-reflected; then P itself and floor(x^64 / P).
    const __m128i k1k2 = _mm_set_epi64x(0x01c6e41596, 0x0154442bd4);
    const __m128i k3k4 = _mm_set_epi64x(0x00ccaa009e, 0x01751997d0);
    const __m128i k5 = _mm_set_epi64x(0, 0x0163cd6124);
    const __m128i poly = _mm_set_epi64x(0x01f7011641, 0x01db710641);
    const __m128i low32 = _mm_setr_epi32(-1, 0, -1, 0);

    __m128i x1 = _mm_xor_si128(Load128(p), _mm_cvtsi32_si128(int(c)));
    __m128i x2 = Load128(p + 16);
    __m128i x3 = Load128(p + 32);
    __m128i x4 = Load128(p + 48);
    p += 64;
    n -= 64;
    while (n >= 64) {
        x1 = Fold128(x1, k1k2, Load128(p));
        x2 = Fold128(x2, k1k2, Load128(p + 16));
        x3 = Fold128(x3, k1k2, Load128(p + 32));
        x4 = Fold128(x4, k1k2, Load128(p + 48));
        p += 64;
        n -= 64;
    }
    x1 = Fold128(x1, k3k4, x2);
    x1 = Fold128(x1, k3k4, x3);
    x1 = Fold128(x1, k3k4, x4);
    while (n >= 16) {
        x1 = Fold128(x1, k3k4, Load128(p));
        p += 16;
        n -= 16;
    }
    // 128 bits to 64, then the Barrett reduction to 32.
    __m128i x2b = _mm_clmulepi64_si128(x1, k3k4, 0x10);
    x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), x2b);
    __m128i hi = _mm_srli_si128(x1, 4);
    x1 = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, low32), k5, 0x00), hi);
    __m128i t = _mm_clmulepi64_si128(_mm_and_si128(x1, low32), poly, 0x10);
    t = _mm_clmulepi64_si128(_mm_and_si128(t, low32), poly, 0x00);
    return uint32_t(_mm_extract_epi32(_mm_xor_si128(x1, t), 1));
}

bool HasCarrylessMultiply() {
    static const bool bHas = [] {
        Platform::CpuIdResult r = Platform::CpuId(1);
        return (r.ecx & (1u << 1)) != 0 && (r.ecx & (1u << 19)) != 0;  // PCLMULQDQ, SSE4.1
    }();
    return bHas;
}

#endif

}  // namespace

VSLRuntimeClass CRC32Context::m_RuntimeClass = {"MirelCL::CRC32Context", nullptr, nullptr};

uint32_t CRC32Context::Update(const void* pBytes, uint32_t nCount) {
    const uint8_t* p = static_cast<const uint8_t*>(pBytes);
    uint32_t c = m_nRegister;
    uint32_t n = nCount;
#if defined(__x86_64__)
    if (n >= 128 && HasCarrylessMultiply()) {
        uint32_t nBulk = n & ~15u;
        c = FoldCarryless(p, nBulk, c);
        p += nBulk;
        n -= nBulk;
    }
#endif
    // Byte steps up to an 8-byte boundary, then eight bytes per step: the same
    // register as the byte-by-byte definition, folded with the shifted tables.
    while (n != 0 && (reinterpret_cast<uintptr_t>(p) & 7) != 0) {
        c = (c >> 8) ^ kTables[0][(c ^ *p++) & 0xFF];
        --n;
    }
    while (n >= 8) {
        uint32_t lo = LoadLE32(p) ^ c;
        uint32_t hi = LoadLE32(p + 4);
        c = kTables[7][lo & 0xFF] ^ kTables[6][(lo >> 8) & 0xFF] ^ kTables[5][(lo >> 16) & 0xFF] ^
            kTables[4][lo >> 24] ^ kTables[3][hi & 0xFF] ^ kTables[2][(hi >> 8) & 0xFF] ^
            kTables[1][(hi >> 16) & 0xFF] ^ kTables[0][hi >> 24];
        p += 8;
        n -= 8;
    }
    while (n != 0) {
        c = (c >> 8) ^ kTables[0][(c ^ *p++) & 0xFF];
        --n;
    }
    m_nRegister = c;
    return nCount;
}

}  // namespace MirelCL

namespace MirelCL {

// ---------------------------------------------------------------- streams

VSLRuntimeClass CRC32InputStream::m_RuntimeClass = {
    "MirelCL::CRC32InputStream", &SSystem::SInputStream::m_RuntimeClass, nullptr};
VSLRuntimeClass CRC32OutputStream::m_RuntimeClass = {
    "MirelCL::CRC32OutputStream", &SSystem::SOutputStream::m_RuntimeClass, nullptr};

CRC32InputStream::CRC32InputStream(SSystem::SInputStream* pInner) : m_pInner(pInner) {
    m_nRegister = 0xFFFFFFFF;
}

const VSLRuntimeClass* CRC32InputStream::GetRuntimeClass() const {
    return &m_RuntimeClass;
}
const char* CRC32InputStream::GetClassName() const {
    return m_RuntimeClass.m_pszClassName;
}

bool CRC32InputStream::IsKindOf(const VSLRuntimeClass* pClass) const {
    return pClass == &m_RuntimeClass || pClass == &CRC32Context::m_RuntimeClass ||
           SSystem::SInputStream::IsKindOf(pClass);
}

void* CRC32InputStream::DynamicCast(const VSLRuntimeClass* pClass) {
    if (pClass == &m_RuntimeClass) {
        return this;
    }
    if (pClass == &CRC32Context::m_RuntimeClass) {
        return static_cast<CRC32Context*>(this);
    }
    return SSystem::SInputStream::DynamicCast(pClass);
}

uint32_t CRC32InputStream::Read(void* pBuffer, uint32_t nBytes) {
    if (nBytes == 0 || m_pInner == nullptr) {
        return 0;
    }
    uint32_t n = m_pInner->Read(pBuffer, nBytes);
    Update(pBuffer, n < nBytes ? n : nBytes);
    return n;
}

CRC32OutputStream::CRC32OutputStream(SSystem::SOutputStream* pInner) : m_pInner(pInner) {
    m_nRegister = 0xFFFFFFFF;
}

const VSLRuntimeClass* CRC32OutputStream::GetRuntimeClass() const {
    return &m_RuntimeClass;
}
const char* CRC32OutputStream::GetClassName() const {
    return m_RuntimeClass.m_pszClassName;
}

bool CRC32OutputStream::IsKindOf(const VSLRuntimeClass* pClass) const {
    return pClass == &m_RuntimeClass || pClass == &CRC32Context::m_RuntimeClass ||
           SSystem::SOutputStream::IsKindOf(pClass);
}

void* CRC32OutputStream::DynamicCast(const VSLRuntimeClass* pClass) {
    if (pClass == &m_RuntimeClass) {
        return this;
    }
    if (pClass == &CRC32Context::m_RuntimeClass) {
        return static_cast<CRC32Context*>(this);
    }
    return SSystem::SOutputStream::DynamicCast(pClass);
}

uint32_t CRC32OutputStream::Write(const void* pBytes, uint32_t nBytes) {
    if (nBytes == 0 || m_pInner == nullptr) {
        return 0;
    }
    uint32_t n = m_pInner->Write(pBytes, nBytes);
    Update(pBytes, n < nBytes ? n : nBytes);
    return n;
}

}  // namespace MirelCL
