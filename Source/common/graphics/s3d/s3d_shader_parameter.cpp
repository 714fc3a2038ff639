// Typed shader values.
#include "common/graphics/s3d/s3d_shader_parameter.h"

#include <cstring>
#include <new>

namespace MirelGL {

uint32_t s3dShaderValueStride(uint32_t nType) {
    // Keeps the table index in range; the 0 makes Allocate refuse the type.
    if (nType >= s3dShaderTypeCount) {
        return 0;
    }
    return nType == s3dShaderTexture ? uint32_t(sizeof(void*)) : kS3DShaderValueBytes[nType];
}

S3DShaderParameter::~S3DShaderParameter() {
    Free();
}

S3DShaderParameter::S3DShaderParameter(const S3DShaderParameter& other) {
    // The member initialisers have already pointed m_pData at this object's own inline bytes, so
    // SetValue copies the values and the two records share no block.
    SetValue(other.m_nType, other.m_pData, other.m_nCount);
}

S3DShaderParameter& S3DShaderParameter::operator=(const S3DShaderParameter& other) {
    if (this != &other) {
        SetValue(other.m_nType, other.m_pData, other.m_nCount);
    }
    return *this;
}

void S3DShaderParameter::Free() {
    // Returns to inline storage but leaves type and count for the caller to set.
    if (m_bHeap != 0) {
        delete[] m_pData;
        m_bHeap = 0;
        m_nHeapBytes = 0;
    }
    m_pData = m_inline;
}

uint32_t S3DShaderParameter::GetBytes() const {
    return m_nCount * s3dShaderValueStride(m_nType);
}

bool S3DShaderParameter::Allocate(uint32_t nType, uint32_t nCount) {
    const uint32_t nStride = s3dShaderValueStride(nType);
    if (nStride == 0) {
        return false;
    }
    const uint64_t nBytes = uint64_t(nCount) * nStride;
    // The 64-bit product cannot wrap. A refusal here or above leaves the old value in place.
    if (nBytes > 0x7FFFFFFFu) {
        return false;
    }
    if (nBytes <= kInlineBytes) {
        // One mat4 takes 64 bytes and stays inline; two take 128 and need the heap. A heap block
        // that is already large enough is reused.
        Free();
    } else if (m_bHeap == 0 || m_nHeapBytes < nBytes) {
        Free();
        uint8_t* p = new (std::nothrow) uint8_t[size_t(nBytes)];
        if (p == nullptr) {
            // The old block is gone by now, so the record is made empty to match.
            m_nType = 0;
            m_nCount = 0;
            return false;
        }
        m_pData = p;
        m_bHeap = 1;
        m_nHeapBytes = uint32_t(nBytes);
    }
    m_nType = nType;
    m_nCount = nCount;
    std::memset(m_pData, 0, size_t(nBytes));
    return true;
}

bool S3DShaderParameter::SetValue(uint32_t nType, const void* pValues, uint32_t nCount) {
    if (!Allocate(nType, nCount)) {
        return false;
    }
    if (pValues != nullptr && pValues != m_pData) {
        std::memmove(m_pData, pValues, GetBytes());
    }
    return true;
}

}  // namespace MirelGL
