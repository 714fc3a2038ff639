// The standard CRC-32 (reflected polynomial 0xEDB88320, initial register all
// ones, final complement) and its pass-through streams.
#pragma once

#include <cstdint>

#include "common/system/s_file_interface.h"
#include "common/base/vsl_object.h"
#include "platform/core/qgx_export.h"

namespace MirelCL {

// The register only; the owner sets it to 0xFFFFFFFF before use, and the
// CRC-32 of the bytes seen is its complement.
class CRC32Context {
public:
    QGX_EXPORT static VSLRuntimeClass m_RuntimeClass;

    uint32_t m_nRegister = 0xFFFFFFFF;

    // Runs the register over the bytes; returns the count.
    QGX_EXPORT uint32_t Update(const void* pBytes, uint32_t nCount);
    // The CRC-32 of the bytes seen so far: the register's complement.
    uint32_t GetCRC() const { return ~m_nRegister; }
};

}  // namespace MirelCL

namespace MirelCL {

// Checksums every byte that its inner stream delivers.
class CRC32InputStream : public SSystem::SInputStream, public CRC32Context {
public:
    QGX_EXPORT static VSLRuntimeClass m_RuntimeClass;
    QGX_EXPORT explicit CRC32InputStream(SSystem::SInputStream* pInner = nullptr);

    const VSLRuntimeClass* GetRuntimeClass() const override;
    const char* GetClassName() const override;
    bool IsKindOf(const VSLRuntimeClass* pClass) const override;
    void* DynamicCast(const VSLRuntimeClass* pClass) override;

    // The inner stream's Read, then Update over the bytes it delivered.
    QGX_EXPORT uint32_t Read(void* pBuffer, uint32_t nBytes) override;

    SSystem::SInputStream* m_pInner;  // not owned
};

// Checksums every byte that its inner stream accepts.
class CRC32OutputStream : public SSystem::SOutputStream, public CRC32Context {
public:
    QGX_EXPORT static VSLRuntimeClass m_RuntimeClass;
    QGX_EXPORT explicit CRC32OutputStream(SSystem::SOutputStream* pInner = nullptr);

    const VSLRuntimeClass* GetRuntimeClass() const override;
    const char* GetClassName() const override;
    bool IsKindOf(const VSLRuntimeClass* pClass) const override;
    void* DynamicCast(const VSLRuntimeClass* pClass) override;

    // The inner stream's Write, then Update over the bytes it accepted.
    QGX_EXPORT uint32_t Write(const void* pBytes, uint32_t nBytes) override;

    SSystem::SOutputStream* m_pInner;  // not owned
};

}  // namespace MirelCL
