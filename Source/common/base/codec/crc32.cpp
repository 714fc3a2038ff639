#include "common/base/codec/crc32.h"

#include <array>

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

}  // namespace

VSLRuntimeClass CRC32Context::m_RuntimeClass = {"MirelCL::CRC32Context", nullptr, nullptr};

uint32_t CRC32Context::Update(const void* pBytes, uint32_t nCount) {
    const uint8_t* p = static_cast<const uint8_t*>(pBytes);
    uint32_t c = m_nRegister;
    uint32_t n = nCount;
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

VSLRuntimeClass CRC32InputStream::m_RuntimeClass = {"MirelCL::CRC32InputStream",
                                                    &SSystem::SInputStream::m_RuntimeClass, nullptr};
VSLRuntimeClass CRC32OutputStream::m_RuntimeClass = {
    "MirelCL::CRC32OutputStream", &SSystem::SOutputStream::m_RuntimeClass, nullptr};

CRC32InputStream::CRC32InputStream(SSystem::SInputStream* pInner) : m_pInner(pInner) {
    m_nRegister = 0xFFFFFFFF;
}

const VSLRuntimeClass* CRC32InputStream::GetRuntimeClass() const { return &m_RuntimeClass; }
const char* CRC32InputStream::GetClassName() const { return m_RuntimeClass.m_pszClassName; }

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

const VSLRuntimeClass* CRC32OutputStream::GetRuntimeClass() const { return &m_RuntimeClass; }
const char* CRC32OutputStream::GetClassName() const { return m_RuntimeClass.m_pszClassName; }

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
