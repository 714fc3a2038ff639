/*
 * Converts null-terminated UTF-16 text to UTF-8 and counted UTF-8 back to UTF-16 with two
 * stateless functions; a malformed unit or byte becomes U+FFFD and the scan goes on right after
 * it.
 */
#include "common/graphics/window/mgl_window_text.h"

namespace MirelGL {

std::string WindowTextToUtf8(const char16_t* pwszText) {
    std::string out;
    if (pwszText == nullptr) {
        return out;
    }
    for (const char16_t* p = pwszText; *p != 0; ++p) {
        char32_t c = *p;
        // Reading p[1] stays inside the text: *p is not the terminator, so p[1] is at worst the
        // terminator, which fails the test. D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
        if (c >= 0xD800 && c <= 0xDBFF && p[1] >= 0xDC00 && p[1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (p[1] - 0xDC00);
            ++p;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::u16string WindowTextFromUtf8(const std::string& text) {
    std::u16string out;
    for (size_t i = 0; i < text.size();) {
        unsigned char b = static_cast<unsigned char>(text[i]);
        char32_t c = 0xFFFD;
        // A stray continuation byte or a byte from 0xF8 up gives length 0; that byte alone becomes
        // U+FFFD, as does a lead byte whose sequence would run past the end.
        size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
        if (n == 0 || i + n > text.size()) {
            ++i;
        } else {
            // The mask keeps the payload bits of the lead byte: for C3 A9, 0xC3 & 0x1F is 3, then
            // (3 << 6) | 0x29 is 0xE9.
            c = n == 1 ? b : (b & (0x7F >> n));
            bool ok = true;
            for (size_t k = 1; k < n; ++k) {
                unsigned char t = static_cast<unsigned char>(text[i + k]);
                ok = ok && (t >> 6) == 2;
                c = (c << 6) | (t & 0x3F);
            }
            // After a bad continuation byte the scan moves by one, so a valid character inside the
            // broken span is still decoded.
            i += ok ? n : 1;
            if (!ok) {
                c = 0xFFFD;
            }
        }
        if (c >= 0x10000) {
            out += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
            out += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            out += static_cast<char16_t>(c);
        }
    }
    return out;
}

}  // namespace MirelGL
