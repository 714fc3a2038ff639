// Conversions between UTF-16 and the byte encodings the library reads and
// writes: Shift-JIS (the Windows code page 932 flavour), EUC-JP, ISO-2022-JP,
// UTF-8 and a byte-for-byte UTF-16 form.
//
// Lower layer: each converter takes an input with a length in input units and
// an output with a capacity in output units, and returns the number of output
// units.
//   * An input length of -1 means the input is zero-terminated; the
//     terminator is converted and counted too. A null input converts nothing.
//     Any other negative length is taken as 0.
//   * A null output counts: nothing is written and the result is the number
//     of units the whole input needs.
//   * Otherwise at most the capacity is written and the result is the number
//     of units written; a double-byte character or a UTF-8 sequence that does
//     not fit is cut.
//   * Nothing fails: characters without a form in the target become '?',
//     ill-formed input is consumed as documented below, and nothing is read
//     beyond the given length.
//
// Upper layer: whole strings by encoding number, the encoding names and a
// guess of the encoding of a byte text (EString::DetectEncoding).
#pragma once

#include <cstdint>

#include "platform/core/qgx_export.h"

class EString;
class EWideString;

// Encoding numbers, the index of each name in vslEncodingNames.
enum : int {
    VSL_ENCODING_SHIFT_JIS = 0,    // "shift_jis"
    VSL_ENCODING_UTF8 = 1,         // "utf-8", no byte-order mark
    VSL_ENCODING_ISO_2022_JP = 2,  // "iso-2022-jp"
    VSL_ENCODING_EUC_JP = 3,       // "euc-jp"
    VSL_ENCODING_UTF16 = 4,        // "utf-16", little-endian, no byte-order mark
    VSL_ENCODING_COUNT = 5,
};

// The two code tables, in the order the system layer expects them.
struct VSLJISCodeTables {
    const uint16_t* const* pUnicodeToJIS;
    const uint16_t* const* pJISToUnicode;
};

extern "C" {

// "shift_jis", "utf-8", "iso-2022-jp", "euc-jp", "utf-16", then null.
QGX_EXPORT extern const char* const vslEncodingNames[VSL_ENCODING_COUNT + 1];

// Two-level code tables: 256 row pointers indexed by the high byte of the
// key, each row 256 entries indexed by the low byte; a null row or a 0 entry
// is unmapped. JIS codes are row-and-cell codes 0x2121-0x7E7E for double-byte
// characters and codes below 0x100 for single bytes (ASCII, JIS X 0201
// katakana 0xA1-0xDF, 0x80, 0xA0, 0xFD-0xFF). Row 0 maps ASCII to itself.
QGX_EXPORT extern const uint16_t* const vslJISToUnicodeTable[256];
QGX_EXPORT extern const uint16_t* const vslUnicodeToJISTable[256];
QGX_EXPORT extern const VSLJISCodeTables vslJISCodeTables;

// Shift-JIS: a byte below 0x80 or in 0xA0-0xDF is one character; any other
// byte leads a pair with the byte after it, whatever that is. A lead byte in
// the last position reads as '?'.
QGX_EXPORT int vslShiftJISToUnicode(const char* pSrc, int nSrcLength, char16_t* pDst,
                                    int nDstCapacity);
QGX_EXPORT int vslUnicodeToShiftJIS(const char16_t* pSrc, int nSrcLength, char* pDst,
                                    int nDstCapacity);

// EUC-JP: a byte of 0x80 or more pairs with the next one (0x8E before a
// JIS X 0201 katakana byte); such a byte in the last position is one unit of
// its own value. The three-byte JIS X 0212 form is not read (0x8F and the
// byte after it give '?').
QGX_EXPORT int vslEUCJPToUnicode(const char* pSrc, int nSrcLength, char16_t* pDst,
                                 int nDstCapacity);
QGX_EXPORT int vslUnicodeToEUCJP(const char16_t* pSrc, int nSrcLength, char* pDst,
                                 int nDstCapacity);

// UTF-8 (the output comes first in this one). Well-formed UTF-8 is read
// strictly: a four-byte sequence becomes a surrogate pair, and a surrogate
// written in three bytes is read as that unit, so text whose pairs were
// written one surrogate at a time reads back. Overlong forms, stray
// continuation bytes and cut sequences read as one U+FFFD per ill-formed
// part.
QGX_EXPORT int vslUTF8ToUnicode(char16_t* pDst, int nDstCapacity, const char* pSrc, int nSrcLength);
// A surrogate pair becomes one four-byte sequence; a lone surrogate is
// written in three bytes, so every UTF-16 text round-trips.
QGX_EXPORT int vslUnicodeToUTF8(const char16_t* pSrc, int nSrcLength, char* pDst, int nDstCapacity);

// ISO-2022-JP: ESC $ B and ESC $ @ switch to double-byte mode, ESC ( B and
// ESC ( J to single-byte mode; any other ESC is data. In double-byte mode two
// bytes form a JIS code. Single-byte mode passes bytes through, except the
// 8-bit single-byte codes the writer emits (JIS X 0201 katakana and the other
// codes of row 0), which read as their characters.
QGX_EXPORT int vslISO2022JPToUnicode(const char* pSrc, int nSrcLength, char16_t* pDst,
                                     int nDstCapacity);
// Double-byte characters are written in runs opened by ESC $ B and closed by
// ESC ( B; single-byte codes (katakana too, as 8-bit bytes) are written as
// they are. The text always ends in single-byte mode.
QGX_EXPORT int vslUnicodeToISO2022JP(const char16_t* pSrc, int nSrcLength, char* pDst,
                                     int nDstCapacity);

// The Shift-JIS code of a JIS code (lead byte high); codes below 0x100 are
// returned unchanged.
QGX_EXPORT uint16_t vslJISToShiftJIS(uint32_t nJISCode);
// One value looked up: below 0x80 the value itself, else the table entry, or
// -1 when unmapped.
QGX_EXPORT int vslJISToUnicode(uint32_t nJISCode);
QGX_EXPORT int vslUnicodeToJIS(uint32_t nUnicode);

// The number of the name (ASCII letters compared without case); 0 for an
// unknown name or null.
QGX_EXPORT int vslEncodingFromName(const char* pszName);

}  // extern "C"

// The message of an encoding number outside 0-4.
QGX_EXPORT extern const char* const vslInvalidEncodingMessage;

// Replaces the target's text with the source's bytes decoded (the source's
// length bounds the input). Null on success; vslInvalidEncodingMessage for an
// unknown number, the target left unchanged.
QGX_EXPORT const char* vslDecodeString(EWideString& wstrTarget, const EString& strSource,
                                       int nEncoding);
// Replaces the target's bytes with the source encoded; same results.
QGX_EXPORT const char* vslEncodeString(EString& strTarget, const EWideString& wstrSource,
                                       int nEncoding);
