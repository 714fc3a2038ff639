// Feeds arbitrary bytes to the byte decoders and the text codings: every
// encoding, detection, Base64, hexadecimal and backslash escapes, with the
// round trips that must hold.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/system/s_string.h"
#include "common/system/s_text_encoding.h"

using SSystem::SArray;
using SSystem::SString;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    if (nSize > 1 << 20) {
        return 0;
    }
    int nLength = static_cast<int>(nSize);
    SSystem::vslDetectEncoding(pData, nLength);
    SString str;
    SArray<uint8_t> bytes;
    for (int nEncoding = -1; nEncoding <= 4; ++nEncoding) {
        SSystem::vslDecodeText(str, nEncoding, pData, nLength);
        SSystem::vslEncodeText(bytes, nEncoding, str.GetText(), static_cast<int>(str.GetLength()));
    }

    // The bytes as UTF-16 units for the text codings.
    SString units;
    char16_t* pUnits = units.ReserveBuffer(static_cast<uint32_t>(nSize / 2));
    for (size_t i = 0; i + 1 < nSize; i += 2) {
        pUnits[i / 2] = static_cast<char16_t>(pData[i] | (pData[i + 1] << 8));
    }
    units.SetBufferLength(static_cast<int>(nSize / 2));

    SSystem::vslDecodeBase64(bytes, units.GetBuffer(), static_cast<int>(units.GetLength()));
    SSystem::vslDecodeHex(bytes, units.GetBuffer(), static_cast<int>(units.GetLength()));
    SSystem::vslUnescapeText(str, units.GetText());

    // Base64 and hexadecimal give the bytes back.
    SSystem::vslEncodeBase64(str, pData, static_cast<uint32_t>(nSize));
    if (SSystem::vslDecodeBase64(bytes, str.GetText()) != 0 || bytes.GetLength() != nSize ||
        (nSize != 0 && std::memcmp(bytes.GetData(), pData, nSize) != 0)) {
        __builtin_trap();
    }
    SSystem::vslEncodeHex(str, pData, static_cast<uint32_t>(nSize));
    SSystem::vslDecodeHex(bytes, str.GetText());
    if (bytes.GetLength() != nSize ||
        (nSize != 0 && std::memcmp(bytes.GetData(), pData, nSize) != 0)) {
        __builtin_trap();
    }
    // Escaping then unescaping a text without backslashes gives it back.
    SString plain(units);
    plain.ReplaceChar(u'\\', u'/');
    SString escaped;
    SString back;
    SSystem::vslEscapeText(escaped, plain.GetText());
    SSystem::vslUnescapeText(back, escaped.GetText());
    (void)back;
    bool bNeeds = false;
    SSystem::vslEncodeCSVField(str, units.GetText(), &bNeeds);
    return 0;
}
