// The byte-level steps of the String class's members, shared with the
// System class: the byte window of a pointer argument, the encoders and
// decoders behind encodeTo, analyzeEncoding, decode and the Base64 and hex
// members, and the Uint8Pointer result.
#pragma once

#include <cstdint>

#include "common/system/s_array.h"
#include "common/system/s_string.h"
#include "platform/core/qgx_export.h"

namespace Ondrel {

class ODContext;
class ODObject;

// Raised when a byte count passes the pointer's window.
inline constexpr const char16_t* kODBufferTooShort = u"引数がバッファ長を超えています";

// The bytes a native reads from a window of nWindow bytes: nLength < 0
// gives those up to the first zero byte (the whole window without one);
// nLength beyond the window raises kODBufferTooShort as an
// "IndexOutOfBoundsException" and gives false; else exactly nLength.
QGX_EXPORT bool odStringByteWindow(ODContext* pContext, const uint8_t* pData, uint32_t nWindow,
                                   int32_t nLength, uint32_t* pnCount);

// The text in an encoding: 0 Shift-JIS, 2 ISO-2022-JP, 3 EUC-JP, 4 UTF-16LE
// after the mark FF FE, any other number UTF-8 without a mark.
QGX_EXPORT void odStringEncodeBytes(SSystem::SArray<uint8_t>& bytes,
                                    const SSystem::SString& strText, int32_t nEncoding);
// 1 after the mark EF BB BF, 4 after FF FE, else the guess among 0-3, or -1.
QGX_EXPORT int32_t odStringAnalyzeEncoding(const uint8_t* pBytes, uint32_t nCount);
// Base64 of the text decoded (spaces and control units skipped; up to the
// first bad unit).
QGX_EXPORT void odStringDecodeBase64(SSystem::SArray<uint8_t>& bytes,
                                     const SSystem::SString& strText);
// One byte per pair of units (non-digits count as 0; an odd last unit is
// ignored).
QGX_EXPORT void odStringDecodeHex(SSystem::SArray<uint8_t>& bytes, const SSystem::SString& strText);

// A Uint8Pointer over a new ArrayBuffer holding a copy of the bytes
// (counted), or null with an error pending.
QGX_EXPORT ODObject* odNewUint8Pointer(ODContext* pContext, const uint8_t* pBytes, uint32_t nCount);

}  // namespace Ondrel
