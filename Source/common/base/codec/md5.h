// The MD5 message digest (RFC 1321).
#pragma once

#include <cstdint>

#include "common/base/vsl_object.h"
#include "platform/core/qgx_export.h"

namespace SSystem {
class SString;
}

namespace MirelCL {

class MD5Context {
public:
    QGX_EXPORT static VSLRuntimeClass m_RuntimeClass;

    uint32_t m_nA = 0x67452301;
    uint32_t m_nB = 0xEFCDAB89;
    uint32_t m_nC = 0x98BADCFE;
    uint32_t m_nD = 0x10325476;
    uint8_t m_bufBlock[64] = {};
    uint32_t m_nBlockFill = 0;  // 0 to 63
    uint64_t m_nLength = 0;     // message bytes so far

    // The initial state of RFC 1321, an empty block and a length of 0.
    QGX_EXPORT void Initialize();
    QGX_EXPORT void Update(const void* pBytes, uint32_t nCount);
    // Pads the message, appends its bit length and compresses the last block(s).
    QGX_EXPORT void Finish();
    // The compression step over one 64-byte block, added into A, B, C and D.
    QGX_EXPORT void Compress(const uint8_t* pBlock);
    // A, B, C, D as 16 bytes, little-endian (after Finish).
    QGX_EXPORT void GetDigest(uint8_t digest[16]) const;
    // The 32 uppercase hexadecimal digits of a digest, high nibble first, and a
    // terminating 0.
    QGX_EXPORT static void FormatDigestHex(const uint8_t digest[16], char16_t szHex[33]);
    // The same digits as the whole text of a system-layer string (room for 33
    // characters, length 32, narrow copy cleared); returns the string's text.
    QGX_EXPORT static const char16_t* GetDigestHex(const uint8_t digest[16], SSystem::SString& str);
};

}  // namespace MirelCL
