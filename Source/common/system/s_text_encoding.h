// Byte encodings of text, and the text codings built on strings: Base64,
// hexadecimal, backslash escapes and CSV fields.
#pragma once

#include <cstdint>

#include "common/system/s_array.h"
#include "common/system/s_string.h"
#include "platform/core/qgx_export.h"

namespace SSystem {

// Encoding numbers, wherever an encoding is passed.
enum : int {
    encodingUnknown = -1,
    encodingShiftJIS = 0,
    encodingUTF8 = 1,  // the default where a choice must be made
    encodingISO2022JP = 2,
    encodingEUCJP = 3,
    encodingUTF16 = 4,  // little-endian
};

// The five names in number order, then null.
QGX_EXPORT extern const char16_t* const g_encodingNames[6];

// The number of a name (ASCII letters compared without case), or -1.
QGX_EXPORT int vslFindEncodingName(const char16_t* pName);
// A guess at the encoding of bytes (length -1: up to the first zero byte);
// -1 for null or when nothing fits.
QGX_EXPORT int vslDetectEncoding(const uint8_t* pBytes, int nLength);

// Replaces the bytes by the text (count -1: up to its zero) in the encoding
// (numbers outside 0 to 4 write UTF-8); returns the byte count.
QGX_EXPORT uint32_t vslEncodeText(SArray<uint8_t>& bytes, int nEncoding, const char16_t* pText,
                                  int nCount = -1);
// Replaces the string by the decoded bytes (length -1: up to the first zero
// byte; numbers outside 0 to 4 read UTF-8); returns the new length.
QGX_EXPORT uint32_t vslDecodeText(SString& str, int nEncoding, const uint8_t* pBytes,
                                  int nLength = -1);

// Base64 (RFC 4648 alphabet, '=' padding, no line breaks).
QGX_EXPORT void vslEncodeBase64(SString& str, const uint8_t* pBytes, uint32_t nCount);
// 0, or 1 for a malformed text (the bytes decoded before the fault stay).
// Count below 0: up to the terminating zero.
QGX_EXPORT int vslDecodeBase64(SArray<uint8_t>& bytes, const char16_t* pText, int nCount = -1);

// Two upper-case hexadecimal digits per byte; returns 0.
QGX_EXPORT int vslEncodeHex(SString& str, const uint8_t* pBytes, uint32_t nCount);
// One byte per pair of digits (other units count as 0); returns 0. Count
// below 0: up to the terminating zero.
QGX_EXPORT int vslDecodeHex(SArray<uint8_t>& bytes, const char16_t* pText, int nCount = -1);

// Control characters written as backslash escapes; returns 0.
QGX_EXPORT int vslEscapeText(SString& str, const char16_t* pText);
// Backslash escapes decoded; 0, or 3 when an unknown escape was kept as it is.
QGX_EXPORT int vslUnescapeText(SString& str, const char16_t* pText);

// The text with every quotation mark doubled; *pNeedsQuotes tells whether
// the field must be enclosed in quotation marks. Returns 0.
QGX_EXPORT int vslEncodeCSVField(SString& str, const char16_t* pText, bool* pNeedsQuotes);

}  // namespace SSystem
