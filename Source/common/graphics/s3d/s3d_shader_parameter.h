// A typed shader value: the value types of custom-shader uniforms (int,
// float, vec2, vec3, vec4, mat2, mat3, mat4 and texture image pointers),
// with an element count; values up to 64 bytes live inline, larger ones in
// a heap block owned by the record.
#pragma once

#include <cstdint>

#include "platform/core/qgx_export.h"

namespace MirelGL {

// Value types; the numbers are part of the interface.
enum S3DShaderValueType : uint32_t {
    s3dShaderInt = 0,
    s3dShaderFloat = 1,
    s3dShaderVec2 = 2,
    s3dShaderVec3 = 3,
    s3dShaderVec4 = 4,
    s3dShaderMat2 = 5,
    s3dShaderMat3 = 6,
    s3dShaderMat4 = 7,
    s3dShaderTexture = 8,
    s3dShaderTypeCount = 9
};

// Bytes per element of each type (a texture is an image pointer, counted
// as 4 bytes in saved forms).
inline constexpr uint32_t kS3DShaderValueBytes[s3dShaderTypeCount] = {4,  4,  8,  12, 16,
                                                                      16, 36, 64, 4};

// Bytes one element of a type takes in memory (a texture element is a
// pointer); 0 for an unknown type.
QGX_EXPORT uint32_t s3dShaderValueStride(uint32_t nType);

class QGX_EXPORT S3DShaderParameter {
public:
    static constexpr uint32_t kInlineBytes = 64;

    S3DShaderParameter() = default;
    ~S3DShaderParameter();
    S3DShaderParameter(const S3DShaderParameter& other);
    S3DShaderParameter& operator=(const S3DShaderParameter& other);

    // Stores count elements of the type (values copied; null values store
    // zeros). False for an unknown type, or when the block cannot be made
    // (the record is then empty).
    bool SetValue(uint32_t nType, const void* pValues, uint32_t nCount);
    // Makes room for count elements of the type and zeroes them.
    bool Allocate(uint32_t nType, uint32_t nCount);

    uint32_t GetType() const { return m_nType; }
    uint32_t GetCount() const { return m_nCount; }
    const void* GetData() const { return m_pData; }
    void* GetData() { return m_pData; }
    // Bytes the value takes (count x element stride).
    uint32_t GetBytes() const;
    bool IsOnHeap() const { return m_bHeap != 0; }

private:
    void Free();

    uint32_t m_nType = 0;
    uint32_t m_nCount = 0;
    uint8_t* m_pData = m_inline;
    alignas(8) uint8_t m_inline[kInlineBytes] = {};
    uint8_t m_bHeap = 0;
    uint32_t m_nHeapBytes = 0;
};

}  // namespace MirelGL
