// Decoders of the character-set converters on arbitrary bytes: no read past
// the input, no write past the capacity, counting agrees with converting, a
// smaller capacity gives a prefix, and what a decoder produces survives the
// byte encoders and a UTF-8 round trip.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/base/text/vsl_charset.h"
#include "common/base/vsl_string.h"

namespace {

using Decoder = int (*)(const char*, int, char16_t*, int);
using Encoder = int (*)(const char16_t*, int, char*, int);

// Puts the arguments in the order the Decoder type expects; vslUTF8ToUnicode takes its destination
// first.
int DecodeUTF8(const char* s, int n, char16_t* d, int cap) {
    return vslUTF8ToUnicode(d, cap, s, n);
}

// Works in every build, unlike assert, which NDEBUG removes. Callers rely on that, since they put
// the conversion calls themselves inside the condition.
void Check(bool bCondition) {
    if (!bCondition) {
        __builtin_trap();
    }
}

// Runs a decoder up to three times: a null destination asks for the count, then come a full and a
// half-size conversion. The count may not exceed n because no input byte may yield more than one
// unit; four UTF-8 bytes give at most a surrogate pair.
std::vector<char16_t> RunDecoder(Decoder fn, const char* p, int n) {
    const int nCount = fn(p, n, nullptr, 0);
    Check(nCount >= 0 && nCount <= n);
    // Exact-size buffers, so the sanitizer sees any write beyond them.
    std::vector<char16_t> out(static_cast<size_t>(nCount));
    Check(fn(p, n, out.data(), nCount) == nCount);
    // A count of 1 would give a half of 0, and an empty vector's data() may be null, which would
    // ask for the count again. The cut may split a surrogate pair, and the half must still be
    // filled completely.
    if (nCount > 1) {
        const int nHalf = nCount / 2;
        std::vector<char16_t> part(static_cast<size_t>(nHalf));
        Check(fn(p, n, part.data(), nHalf) == nHalf);
        Check(std::memcmp(part.data(), out.data(), part.size() * sizeof(char16_t)) == 0);
    }
    return out;
}

// Same count-then-convert protocol, but with no upper bound on the count, as one unit can take
// several bytes.
std::vector<char> RunEncoder(Encoder fn, const std::vector<char16_t>& units) {
    const int n = static_cast<int>(units.size());
    const int nCount = fn(units.data(), n, nullptr, 0);
    Check(nCount >= 0);
    std::vector<char> out(static_cast<size_t>(nCount));
    Check(fn(units.data(), n, out.data(), nCount) == nCount);
    return out;
}

// Plain one-character-at-a-time decoders, written straight from the rules,
// against which the converters (with their word-at-a-time steps) are checked.
char16_t Lookup(uint32_t nCode) {
    const int v = vslJISToUnicode(nCode);
    return static_cast<char16_t>(v < 0 ? '?' : v);
}

std::vector<char16_t> PlainShiftJIS(const uint8_t* s, size_t n) {
    std::vector<char16_t> out;
    for (size_t i = 0; i < n;) {
        uint32_t b = s[i];
        // 0x80 and 0xA0 differ here: 0x80 is taken as a lead byte, 0xA0 stands alone.
        if (b < 0x80 || (b >= 0xA0 && b <= 0xDF)) {
            out.push_back(Lookup(b));
            ++i;
            continue;
        }
        if (i + 1 >= n) {
            out.push_back('?');
            break;
        }
        uint32_t t = s[i + 1];
        i += 2;
        // Each lead byte covers two rows, and this is the odd one. For 82 A0: 0x82 + 0x8F wraps to
        // 0x11, giving row 0x23; the trail drops to 0x9F, so the cell is 0x22 and the row moves on
        // to 0x24, code 0x2422.
        uint32_t nRow = (((b <= 0x9F ? b + 0x8F : b + 0x4F) & 0xFF) * 2 + 1) & 0xFF;
        // Closes the gap at 0x7F, so trail 0x80 follows 0x7E directly: cells 0x60 and 0x5F.
        if (t > 0x7F) {
            --t;
        }
        uint32_t nCell;
        if (t >= 0x9E) {
            nCell = (t - 0x7D) & 0xFF;
            nRow = (nRow + 1) & 0xFF;
        } else {
            nCell = (t - 0x1F) & 0xFF;
        }
        out.push_back(Lookup(nRow << 8 | nCell));
    }
    return out;
}

std::vector<char16_t> PlainEUCJP(const uint8_t* s, size_t n) {
    std::vector<char16_t> out;
    for (size_t i = 0; i < n;) {
        const uint32_t b = s[i];
        // A lead byte with nothing after it is passed through by value, not replaced by '?' as in
        // PlainShiftJIS.
        if (b < 0x80 || i + 1 >= n) {
            out.push_back(static_cast<char16_t>(b));
            ++i;
            continue;
        }
        const uint32_t t = s[i + 1];
        i += 2;
        // After 0x8E the trail is looked up alone with its high bit kept, so this test must come
        // first. Otherwise A4 A2 becomes 0x2422, and a trail below 0xA0 leaves the pair as it is.
        out.push_back(Lookup(b == 0x8E   ? t
                             : t >= 0xA0 ? ((b & 0x7F) << 8 | (t & 0x7F))
                                         : (b << 8 | t)));
    }
    return out;
}

std::vector<char16_t> PlainUTF8(const uint8_t* s, size_t n) {
    std::vector<char16_t> out;
    for (size_t i = 0; i < n;) {
        const uint32_t b = s[i];
        size_t nNeed = 0;
        // nLow and nHigh bound the first continuation byte only; they shut out overlong forms and
        // values above 0x10FFFF.
        uint32_t nLow = 0x80, nHigh = 0xBF, v = 0;
        if (b < 0x80) {
            out.push_back(static_cast<char16_t>(b));
            ++i;
            continue;
        } else if (b >= 0xC2 && b <= 0xDF) {
            nNeed = 1, v = b & 0x1F;
        } else if (b >= 0xE0 && b <= 0xEF) {
            // Encoded surrogates are accepted: ED A0 80 gives the lone unit 0xD800. The round trip
            // in the entry point needs this, as decoded units may hold unpaired surrogates.
            nNeed = 2, v = b & 0x0F, nLow = b == 0xE0 ? 0xA0 : 0x80;
        } else if (b >= 0xF0 && b <= 0xF4) {
            nNeed = 3, v = b & 0x07, nLow = b == 0xF0 ? 0x90 : 0x80,
            nHigh = b == 0xF4 ? 0x8F : 0xBF;
        } else {
            out.push_back(0xFFFD);
            ++i;
            continue;
        }
        size_t k = 1;
        for (; k <= nNeed; ++k) {
            const uint32_t c = i + k < n ? s[i + k] : 0;
            const bool bOk = i + k < n && (k == 1 ? (c >= nLow && c <= nHigh) : (c & 0xC0) == 0x80);
            if (!bOk) {
                break;
            }
            v = v << 6 | (c & 0x3F);
        }
        // One 0xFFFD replaces the lead and the continuation bytes accepted so far; the byte that
        // failed is read again as a new start. E3 81 41 gives 0xFFFD and 'A'.
        if (k <= nNeed) {
            out.push_back(0xFFFD);
            i += k;
            continue;
        }
        i += nNeed + 1;
        if (v >= 0x10000) {
            // For 0x1F600 this gives 0xD83D and 0xDE00. The low half needs no subtraction because
            // the low ten bits of 0x10000 are zero.
            out.push_back(static_cast<char16_t>(0xD800 | ((v - 0x10000) >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 | (v & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(v));
        }
    }
    return out;
}

std::vector<char16_t> PlainISO2022JP(const uint8_t* s, size_t n) {
    std::vector<char16_t> out;
    bool bDouble = false;
    for (size_t i = 0; i < n;) {
        // Escapes are looked for only between characters. An unknown or cut-off one falls through
        // and is decoded as data in the current mode.
        if (s[i] == 0x1B && i + 3 <= n) {
            if (s[i + 1] == '$' && (s[i + 2] == 'B' || s[i + 2] == '@')) {
                bDouble = true;
                i += 3;
                continue;
            }
            if (s[i + 1] == '(' && (s[i + 2] == 'B' || s[i + 2] == 'J')) {
                bDouble = false;
                i += 3;
                continue;
            }
        }
        if (!bDouble) {
            const uint32_t b = s[i++];
            // Unlike Lookup, an unmapped high byte keeps its own value here.
            const int v = b >= 0x80 ? vslJISToUnicode(b) : static_cast<int>(b);
            out.push_back(static_cast<char16_t>(v < 0 ? b : static_cast<uint32_t>(v)));
            continue;
        }
        // An odd last byte is paired with zero; i then passes n, which ends the loop.
        const uint32_t nCode = static_cast<uint32_t>(s[i]) << 8 | (i + 1 < n ? s[i + 1] : 0);
        i += 2;
        out.push_back(Lookup(nCode));
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 16)) {
        return 0;
    }
    const char* p = reinterpret_cast<const char*>(data);
    const int n = static_cast<int>(size);
    const Decoder decoders[] = {vslShiftJISToUnicode, vslEUCJPToUnicode, DecodeUTF8,
                                vslISO2022JPToUnicode};
    const Encoder encoders[] = {vslUnicodeToShiftJIS, vslUnicodeToEUCJP, vslUnicodeToUTF8,
                                vslUnicodeToISO2022JP};
    for (Decoder decode : decoders) {
        const std::vector<char16_t> units = RunDecoder(decode, p, n);
        // The encoded bytes are dropped; the checks inside RunEncoder are the test.
        for (Encoder encode : encoders) {
            RunEncoder(encode, units);
        }
        // Any UTF-16 text comes back unchanged through UTF-8.
        const std::vector<char> utf8 = RunEncoder(vslUnicodeToUTF8, units);
        const std::vector<char16_t> back =
            RunDecoder(DecodeUTF8, utf8.data(), static_cast<int>(utf8.size()));
        Check(back == units);
    }
    // The converters agree with the plain decoders.
    Check(RunDecoder(vslShiftJISToUnicode, p, n) == PlainShiftJIS(data, size));
    Check(RunDecoder(vslEUCJPToUnicode, p, n) == PlainEUCJP(data, size));
    Check(RunDecoder(DecodeUTF8, p, n) == PlainUTF8(data, size));
    Check(RunDecoder(vslISO2022JPToUnicode, p, n) == PlainISO2022JP(data, size));

    // Shift-JIS text read once reads the same after a write.
    const std::vector<char16_t> sjis = RunDecoder(vslShiftJISToUnicode, p, n);
    // Text is compared, not bytes, because a malformed input such as a lone lead byte decodes to
    // '?' and is written as that.
    const std::vector<char> written = RunEncoder(vslUnicodeToShiftJIS, sjis);
    Check(RunDecoder(vslShiftJISToUnicode, written.data(), static_cast<int>(written.size())) ==
          sjis);

    // The string layer and detection.
    const EString source(p, n);
    const int nDetected = source.DetectEncoding();
    Check(nDetected >= -1 && nDetected <= 3);
    // A null return is the success value; the converted contents are not compared here.
    for (int nEncoding = 0; nEncoding < VSL_ENCODING_COUNT; ++nEncoding) {
        EWideString wide;
        Check(vslDecodeString(wide, source, nEncoding) == nullptr);
        EString bytes;
        Check(vslEncodeString(bytes, wide, nEncoding) == nullptr);
    }
    return 0;
}
