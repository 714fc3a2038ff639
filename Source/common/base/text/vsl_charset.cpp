#include "common/base/text/vsl_charset.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/base/vsl_string.h"

const char* const vslEncodingNames[VSL_ENCODING_COUNT + 1] = {
    "shift_jis", "utf-8", "iso-2022-jp", "euc-jp", "utf-16", nullptr,
};

const char* const vslInvalidEncodingMessage = "不正な文字エンコーディングが指定されました。";

namespace {

constexpr uint32_t kUnmappedChar = '?';
constexpr uint32_t kIllFormedUTF8 = 0xFFFD;
constexpr uint8_t kEsc = 0x1B;

// Output policies. Every converter is written once over a sink; the entry
// points pick counting, bounded or unchecked writing.
template <class T>
struct CountSink {
    int n = 0;
    static constexpr bool Full() { return false; }
    void Put(uint32_t) { ++n; }
};

template <class T>
struct BoundedSink {
    T* p;
    int nCapacity;
    int n = 0;
    bool Full() const { return n >= nCapacity; }
    void Put(uint32_t v) {
        if (n < nCapacity) {
            p[n++] = static_cast<T>(v);
        }
    }
};

// Used when the capacity covers the worst case of the whole input.
template <class T>
struct DirectSink {
    T* p;
    int n = 0;
    static constexpr bool Full() { return false; }
    void Put(uint32_t v) { p[n++] = static_cast<T>(v); }
};

int InputLength(const char* p, int n) {
    if (p == nullptr || (n < 0 && n != -1)) {
        return 0;
    }
    if (n == -1) {
        const size_t len = std::strlen(p) + 1;
        return len > INT32_MAX ? INT32_MAX : static_cast<int>(len);
    }
    return n;
}

int InputLength(const char16_t* p, int n) {
    if (p == nullptr || (n < 0 && n != -1)) {
        return 0;
    }
    if (n == -1) {
        size_t len = 0;
        while (p[len] != 0 && len < INT32_MAX - 1) {
            ++len;
        }
        return static_cast<int>(len + 1);
    }
    return n;
}

// Runs a converter body over the right sink. nWorst is the most output units
// one input unit can give, nSlack what the end of the input can add.
template <class TIn, class TOut, class TBody>
int Convert(const TIn* pSrc, int nSrcLength, TOut* pDst, int nDstCapacity, int nWorst, int nSlack, TBody body) {
    const int n = InputLength(pSrc, nSrcLength);
    if (pDst == nullptr) {
        CountSink<TOut> sink;
        body(pSrc, n, sink);
        return sink.n;
    }
    if (nDstCapacity <= 0 || n == 0) {
        return 0;
    }
    if (static_cast<int64_t>(nDstCapacity) >= static_cast<int64_t>(n) * nWorst + nSlack) {
        DirectSink<TOut> sink{pDst};
        body(pSrc, n, sink);
        return sink.n;
    }
    BoundedSink<TOut> sink{pDst, nDstCapacity};
    body(pSrc, n, sink);
    return sink.n;
}

inline uint32_t JISToUnicodeOrUnmapped(uint32_t nCode) {
    if (nCode < 0x80) {
        return nCode;
    }
    const uint16_t* pRow = vslJISToUnicodeTable[(nCode >> 8) & 0xFF];
    if (pRow == nullptr) {
        return kUnmappedChar;
    }
    const uint32_t v = pRow[nCode & 0xFF];
    return v != 0 ? v : kUnmappedChar;
}

// The JIS code of a unit, or 0 when unmapped (U+0000 is code 0 itself and is
// handled before the tables).
inline uint32_t UnicodeToJISOrZero(uint32_t u) {
    const uint16_t* pRow = vslUnicodeToJISTable[u >> 8];
    return pRow != nullptr ? pRow[u & 0xFF] : 0;
}

inline bool IsHighSurrogate(uint32_t u) { return (u & 0xFC00) == 0xD800; }
inline bool IsLowSurrogate(uint32_t u) { return (u & 0xFC00) == 0xDC00; }

inline uint32_t ShiftJISOfJIS(uint32_t nCode) {
    const uint32_t h = (nCode >> 8) & 0xFF;
    const uint32_t l = nCode & 0xFF;
    uint32_t nTrail = (l + ((h & 1) != 0 ? 0x1F : 0x7D)) & 0xFF;
    if (nTrail >= 0x7F) {
        nTrail = (nTrail + 1) & 0xFF;
    }
    uint32_t nLead = (((h - 0x21) & 0xFF) >> 1) + 0x81;
    if (nLead > 0x9F) {
        nLead += 0x40;
    }
    return ((nLead & 0xFF) << 8) | nTrail;
}

// The JIS code of a unit for the byte encoders: 0 and up, or -1 when the
// unit has no code. A surrogate pair, which never has one, is consumed whole
// so that it gives a single '?'.
inline int64_t JISCodeOfUnit(const char16_t* s, int n, int& i) {
    const uint32_t u = s[i];
    if (u < 0x80) {
        return u;
    }
    const uint32_t nCode = UnicodeToJISOrZero(u);
    if (nCode != 0) {
        return nCode;
    }
    if (IsHighSurrogate(u) && i + 1 < n && IsLowSurrogate(s[i + 1])) {
        ++i;
    }
    return -1;
}

// ---------------------------------------------------------------------------
// Shift-JIS

template <class Sink>
void DecodeShiftJIS(const char* pSrc, int n, Sink& out) {
    const auto* s = reinterpret_cast<const uint8_t*>(pSrc);
    const uint16_t* pRow0 = vslJISToUnicodeTable[0];
    int i = 0;
    while (i < n && !out.Full()) {
        const uint32_t b = s[i];
        if (b < 0x80) {
            out.Put(b);
            ++i;
            continue;
        }
        if (b >= 0xA0 && b <= 0xDF) {
            out.Put(pRow0[b]);
            ++i;
            continue;
        }
        if (i + 1 >= n) {
            // A lead byte without its trail byte.
            out.Put(kUnmappedChar);
            break;
        }
        uint32_t t = s[i + 1];
        i += 2;
        uint32_t nRow = (((b <= 0x9F ? b + 0x8F : b + 0x4F) & 0xFF) * 2 + 1) & 0xFF;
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
        out.Put(JISToUnicodeOrUnmapped((nRow << 8) | nCell));
    }
}

template <class Sink>
void EncodeShiftJIS(const char16_t* s, int n, Sink& out) {
    for (int i = 0; i < n && !out.Full(); ++i) {
        const int64_t nCode = JISCodeOfUnit(s, n, i);
        if (nCode < 0) {
            out.Put(kUnmappedChar);
        } else if (nCode >= 0x100) {
            const uint32_t nSJIS = ShiftJISOfJIS(static_cast<uint32_t>(nCode));
            out.Put(nSJIS >> 8);
            out.Put(nSJIS & 0xFF);
        } else {
            out.Put(static_cast<uint32_t>(nCode));
        }
    }
}

// ---------------------------------------------------------------------------
// EUC-JP

template <class Sink>
void DecodeEUCJP(const char* pSrc, int n, Sink& out) {
    const auto* s = reinterpret_cast<const uint8_t*>(pSrc);
    int i = 0;
    while (i < n && !out.Full()) {
        const uint32_t b = s[i];
        if (b < 0x80 || i + 1 >= n) {
            out.Put(b);
            ++i;
            continue;
        }
        const uint32_t t = s[i + 1];
        i += 2;
        uint32_t nCode;
        if (b == 0x8E) {
            nCode = t;
        } else if (t >= 0xA0) {
            nCode = ((b & 0x7F) << 8) | (t & 0x7F);
        } else {
            nCode = (b << 8) | t;  // no table row holds it
        }
        out.Put(JISToUnicodeOrUnmapped(nCode));
    }
}

template <class Sink>
void EncodeEUCJP(const char16_t* s, int n, Sink& out) {
    for (int i = 0; i < n && !out.Full(); ++i) {
        const int64_t nCode = JISCodeOfUnit(s, n, i);
        if (nCode < 0) {
            out.Put(kUnmappedChar);
        } else if (nCode >= 0x100) {
            out.Put(((nCode >> 8) & 0xFF) | 0x80);
            out.Put((nCode & 0xFF) | 0x80);
        } else if (nCode >= 0xA0 && nCode <= 0xDF) {
            out.Put(0x8E);
            out.Put(static_cast<uint32_t>(nCode));
        } else {
            out.Put(static_cast<uint32_t>(nCode));
        }
    }
}

// ---------------------------------------------------------------------------
// UTF-8

inline bool IsContinuation(uint8_t b) { return (b & 0xC0) == 0x80; }

template <class Sink>
void DecodeUTF8(const char* pSrc, int n, Sink& out) {
    const auto* s = reinterpret_cast<const uint8_t*>(pSrc);
    int i = 0;
    while (i < n && !out.Full()) {
        const uint32_t b = s[i];
        if (b < 0x80) {
            out.Put(b);
            ++i;
        } else if (b < 0xC2) {
            // A continuation byte out of place, or the lead of an overlong
            // two-byte form.
            out.Put(kIllFormedUTF8);
            ++i;
        } else if (b < 0xE0) {
            if (i + 1 < n && IsContinuation(s[i + 1])) {
                out.Put(((b & 0x1F) << 6) | (s[i + 1] & 0x3F));
                i += 2;
            } else {
                out.Put(kIllFormedUTF8);
                ++i;
            }
        } else if (b < 0xF0) {
            // E0 needs A0-BF (no overlong form); ED takes A0-BF too, the
            // surrogates written one unit at a time.
            const uint32_t nLow = b == 0xE0 ? 0xA0 : 0x80;
            if (i + 1 >= n || s[i + 1] < nLow || s[i + 1] > 0xBF) {
                out.Put(kIllFormedUTF8);
                ++i;
            } else if (i + 2 >= n || !IsContinuation(s[i + 2])) {
                out.Put(kIllFormedUTF8);
                i += 2;
            } else {
                out.Put(((b & 0x0F) << 12) | ((s[i + 1] & 0x3Fu) << 6) | (s[i + 2] & 0x3F));
                i += 3;
            }
        } else if (b < 0xF5) {
            const uint32_t nLow = b == 0xF0 ? 0x90 : 0x80;
            const uint32_t nHigh = b == 0xF4 ? 0x8F : 0xBF;
            if (i + 1 >= n || s[i + 1] < nLow || s[i + 1] > nHigh) {
                out.Put(kIllFormedUTF8);
                ++i;
            } else if (i + 2 >= n || !IsContinuation(s[i + 2])) {
                out.Put(kIllFormedUTF8);
                i += 2;
            } else if (i + 3 >= n || !IsContinuation(s[i + 3])) {
                out.Put(kIllFormedUTF8);
                i += 3;
            } else {
                const uint32_t nScalar = ((b & 0x07) << 18) | ((s[i + 1] & 0x3Fu) << 12) |
                                         ((s[i + 2] & 0x3Fu) << 6) | (s[i + 3] & 0x3F);
                const uint32_t nOffset = nScalar - 0x10000;
                out.Put(0xD800 | (nOffset >> 10));
                out.Put(0xDC00 | (nOffset & 0x3FF));
                i += 4;
            }
        } else {
            out.Put(kIllFormedUTF8);
            ++i;
        }
    }
}

template <class Sink>
void EncodeUTF8(const char16_t* s, int n, Sink& out) {
    for (int i = 0; i < n && !out.Full(); ++i) {
        const uint32_t u = s[i];
        if (u < 0x80) {
            out.Put(u);
        } else if (u < 0x800) {
            out.Put(0xC0 | (u >> 6));
            out.Put(0x80 | (u & 0x3F));
        } else if (IsHighSurrogate(u) && i + 1 < n && IsLowSurrogate(s[i + 1])) {
            const uint32_t nScalar = 0x10000 + ((u - 0xD800) << 10) + (s[i + 1] - 0xDC00u);
            ++i;
            out.Put(0xF0 | (nScalar >> 18));
            out.Put(0x80 | ((nScalar >> 12) & 0x3F));
            out.Put(0x80 | ((nScalar >> 6) & 0x3F));
            out.Put(0x80 | (nScalar & 0x3F));
        } else {
            out.Put(0xE0 | (u >> 12));
            out.Put(0x80 | ((u >> 6) & 0x3F));
            out.Put(0x80 | (u & 0x3F));
        }
    }
}

// ---------------------------------------------------------------------------
// ISO-2022-JP

template <class Sink>
void DecodeISO2022JP(const char* pSrc, int n, Sink& out) {
    const auto* s = reinterpret_cast<const uint8_t*>(pSrc);
    const uint16_t* pRow0 = vslJISToUnicodeTable[0];
    bool bDoubleByte = false;
    int i = 0;
    while (i < n && !out.Full()) {
        if (s[i] == kEsc && i + 3 <= n) {
            const uint8_t a = s[i + 1];
            const uint8_t c = s[i + 2];
            if (a == '$' && (c == 'B' || c == '@')) {
                bDoubleByte = true;
                i += 3;
                continue;
            }
            if (a == '(' && (c == 'B' || c == 'J')) {
                bDoubleByte = false;
                i += 3;
                continue;
            }
        }
        if (!bDoubleByte) {
            const uint32_t b = s[i++];
            // The writer puts katakana and the other single-byte codes out
            // as 8-bit bytes; read them back as their characters.
            const uint32_t v = b >= 0x80 ? pRow0[b] : b;
            out.Put(v != 0 ? v : b);
            continue;
        }
        const uint32_t nHigh = s[i];
        const uint32_t nLow = i + 1 < n ? s[i + 1] : 0;
        i = i + 2 <= n ? i + 2 : n;
        out.Put(JISToUnicodeOrUnmapped((nHigh << 8) | nLow));
    }
}

template <class Sink>
void EncodeISO2022JP(const char16_t* s, int n, Sink& out) {
    bool bInRun = false;
    for (int i = 0; i < n && !out.Full(); ++i) {
        const int64_t nCode = JISCodeOfUnit(s, n, i);
        if (nCode >= 0x100) {
            if (!bInRun) {
                out.Put(kEsc);
                out.Put('$');
                out.Put('B');
                bInRun = true;
            }
            out.Put((nCode >> 8) & 0xFF);
            out.Put(nCode & 0xFF);
            continue;
        }
        if (bInRun) {
            out.Put(kEsc);
            out.Put('(');
            out.Put('B');
            bInRun = false;
        }
        out.Put(nCode < 0 ? kUnmappedChar : static_cast<uint32_t>(nCode));
    }
    if (bInRun) {
        out.Put(kEsc);
        out.Put('(');
        out.Put('B');
    }
}

// ---------------------------------------------------------------------------
// Whole strings

// Replaces a string's text with nCount units made by convert(buffer, count).
template <class TString, class TConvert>
void ReplaceText(TString& target, int nCount, TConvert convert) {
    if (nCount <= 0) {
        target.Empty();
        return;
    }
    auto* pBuffer = target.GetBuffer(static_cast<uint32_t>(nCount));
    if (pBuffer == nullptr) {
        return;
    }
    target.SetLength(convert(pBuffer, nCount));
}

int Utf8ContinuationCount(uint32_t b) {
    int n = 1;
    for (uint32_t nBit = 0x20; nBit != 0 && (b & nBit) != 0; nBit >>= 1) {
        ++n;
    }
    return n;
}

}  // namespace

// ---------------------------------------------------------------------------
// Lower layer

int vslShiftJISToUnicode(const char* pSrc, int nSrcLength, char16_t* pDst, int nDstCapacity) {
    return Convert(pSrc, nSrcLength, pDst, nDstCapacity, 1, 0,
                   [](const char* s, int n, auto& out) { DecodeShiftJIS(s, n, out); });
}

int vslUnicodeToShiftJIS(const char16_t* pSrc, int nSrcLength, char* pDst, int nDstCapacity) {
    return Convert(pSrc, nSrcLength, pDst, nDstCapacity, 2, 0,
                   [](const char16_t* s, int n, auto& out) { EncodeShiftJIS(s, n, out); });
}

int vslEUCJPToUnicode(const char* pSrc, int nSrcLength, char16_t* pDst, int nDstCapacity) {
    return Convert(pSrc, nSrcLength, pDst, nDstCapacity, 1, 0,
                   [](const char* s, int n, auto& out) { DecodeEUCJP(s, n, out); });
}

int vslUnicodeToEUCJP(const char16_t* pSrc, int nSrcLength, char* pDst, int nDstCapacity) {
    return Convert(pSrc, nSrcLength, pDst, nDstCapacity, 2, 0,
                   [](const char16_t* s, int n, auto& out) { EncodeEUCJP(s, n, out); });
}

int vslUTF8ToUnicode(char16_t* pDst, int nDstCapacity, const char* pSrc, int nSrcLength) {
    return Convert(pSrc, nSrcLength, pDst, nDstCapacity, 1, 0,
                   [](const char* s, int n, auto& out) { DecodeUTF8(s, n, out); });
}

int vslUnicodeToUTF8(const char16_t* pSrc, int nSrcLength, char* pDst, int nDstCapacity) {
    return Convert(pSrc, nSrcLength, pDst, nDstCapacity, 3, 0,
                   [](const char16_t* s, int n, auto& out) { EncodeUTF8(s, n, out); });
}

int vslISO2022JPToUnicode(const char* pSrc, int nSrcLength, char16_t* pDst, int nDstCapacity) {
    return Convert(pSrc, nSrcLength, pDst, nDstCapacity, 1, 0,
                   [](const char* s, int n, auto& out) { DecodeISO2022JP(s, n, out); });
}

int vslUnicodeToISO2022JP(const char16_t* pSrc, int nSrcLength, char* pDst, int nDstCapacity) {
    // A unit opens a run (3 bytes) and writes 2, or closes one and writes 1;
    // the end may close the last run.
    return Convert(pSrc, nSrcLength, pDst, nDstCapacity, 5, 3,
                   [](const char16_t* s, int n, auto& out) { EncodeISO2022JP(s, n, out); });
}

uint16_t vslJISToShiftJIS(uint32_t nJISCode) {
    nJISCode &= 0xFFFF;
    if (nJISCode < 0x100) {
        return static_cast<uint16_t>(nJISCode);
    }
    return static_cast<uint16_t>(ShiftJISOfJIS(nJISCode));
}

int vslJISToUnicode(uint32_t nJISCode) {
    if (nJISCode < 0x80) {
        return static_cast<int>(nJISCode);
    }
    if (nJISCode > 0xFFFF) {
        return -1;
    }
    const uint16_t* pRow = vslJISToUnicodeTable[nJISCode >> 8];
    const uint32_t v = pRow != nullptr ? pRow[nJISCode & 0xFF] : 0;
    return v != 0 ? static_cast<int>(v) : -1;
}

int vslUnicodeToJIS(uint32_t nUnicode) {
    if (nUnicode < 0x80) {
        return static_cast<int>(nUnicode);
    }
    if (nUnicode > 0xFFFF) {
        return -1;
    }
    const uint32_t v = UnicodeToJISOrZero(nUnicode);
    return v != 0 ? static_cast<int>(v) : -1;
}

int vslEncodingFromName(const char* pszName) {
    if (pszName == nullptr) {
        return 0;
    }
    const auto upper = [](unsigned char ch) { return (ch >= 'a' && ch <= 'z') ? ch - ('a' - 'A') : ch; };
    for (int nEncoding = 0; vslEncodingNames[nEncoding] != nullptr; ++nEncoding) {
        const char* pszKnown = vslEncodingNames[nEncoding];
        size_t i = 0;
        while (pszName[i] != 0 && upper(static_cast<unsigned char>(pszName[i])) ==
                                      upper(static_cast<unsigned char>(pszKnown[i]))) {
            ++i;
        }
        if (pszName[i] == 0 && pszKnown[i] == 0) {
            return nEncoding;
        }
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Upper layer

const char* vslDecodeString(EWideString& wstrTarget, const EString& strSource, int nEncoding) {
    const char* pSrc = strSource.GetText();
    const int n = static_cast<int>(strSource.GetLength());
    using Decoder = int (*)(const char*, int, char16_t*, int);
    Decoder pfnDecode = nullptr;
    switch (nEncoding) {
        case VSL_ENCODING_SHIFT_JIS:
            pfnDecode = vslShiftJISToUnicode;
            break;
        case VSL_ENCODING_UTF8:
            pfnDecode = [](const char* s, int len, char16_t* d, int cap) { return vslUTF8ToUnicode(d, cap, s, len); };
            break;
        case VSL_ENCODING_ISO_2022_JP:
            pfnDecode = vslISO2022JPToUnicode;
            break;
        case VSL_ENCODING_EUC_JP:
            pfnDecode = vslEUCJPToUnicode;
            break;
        case VSL_ENCODING_UTF16: {
            // The bytes as little-endian units; an odd last byte is ignored.
            const auto* s = reinterpret_cast<const uint8_t*>(pSrc);
            ReplaceText(wstrTarget, n / 2, [s](char16_t* d, int nUnits) {
                for (int i = 0; i < nUnits; ++i) {
                    d[i] = static_cast<char16_t>(s[2 * i] | (s[2 * i + 1] << 8));
                }
                return nUnits;
            });
            return nullptr;
        }
        default:
            return vslInvalidEncodingMessage;
    }
    const int nCount = pfnDecode(pSrc, n, nullptr, 0);
    ReplaceText(wstrTarget, nCount,
                [&](char16_t* d, int nCapacity) { return pfnDecode(pSrc, n, d, nCapacity); });
    return nullptr;
}

const char* vslEncodeString(EString& strTarget, const EWideString& wstrSource, int nEncoding) {
    const char16_t* pSrc = wstrSource.GetText();
    const int n = static_cast<int>(wstrSource.GetLength());
    using Encoder = int (*)(const char16_t*, int, char*, int);
    Encoder pfnEncode = nullptr;
    switch (nEncoding) {
        case VSL_ENCODING_SHIFT_JIS:
            pfnEncode = vslUnicodeToShiftJIS;
            break;
        case VSL_ENCODING_UTF8:
            pfnEncode = vslUnicodeToUTF8;
            break;
        case VSL_ENCODING_ISO_2022_JP:
            pfnEncode = vslUnicodeToISO2022JP;
            break;
        case VSL_ENCODING_EUC_JP:
            pfnEncode = vslUnicodeToEUCJP;
            break;
        case VSL_ENCODING_UTF16: {
            if (n > INT32_MAX / 2) {
                strTarget.Empty();
                return nullptr;
            }
            ReplaceText(strTarget, n * 2, [pSrc](char* d, int nBytes) {
                for (int i = 0; i < nBytes / 2; ++i) {
                    d[2 * i] = static_cast<char>(pSrc[i] & 0xFF);
                    d[2 * i + 1] = static_cast<char>(pSrc[i] >> 8);
                }
                return nBytes;
            });
            return nullptr;
        }
        default:
            return vslInvalidEncodingMessage;
    }
    const int nCount = pfnEncode(pSrc, n, nullptr, 0);
    ReplaceText(strTarget, nCount, [&](char* d, int nCapacity) { return pfnEncode(pSrc, n, d, nCapacity); });
    return nullptr;
}

int EString::DetectEncoding() const {
    enum : unsigned { kShiftJIS = 1, kUTF8 = 2, kJIS = 4, kEUCJP = 8 };
    const auto* s = reinterpret_cast<const uint8_t*>(GetText());
    const uint32_t n = GetLength();
    unsigned nCandidates = kShiftJIS | kUTF8 | kJIS | kEUCJP;
    bool bJISSeen = false;
    bool bTrailExpected = false;
    bool bEUCOdd = false;
    int nPending = 0;
    const auto count = [](unsigned bits) { return __builtin_popcount(bits); };
    for (uint32_t i = 0; i < n && count(nCandidates) >= 2; ++i) {
        const uint32_t a = s[i];
        if (a < 0x80) {
            if (bTrailExpected && a < 0x40) {
                nCandidates &= ~kShiftJIS;
            }
            bTrailExpected = false;
            if (bEUCOdd) {
                nCandidates &= ~kEUCJP;
                bEUCOdd = false;
            }
            if (nPending != 0) {
                nCandidates &= ~kUTF8;
            }
            if ((nCandidates & kJIS) != 0 && a == kEsc && i + 2 < n && s[i + 1] == '$' && s[i + 2] == 'B') {
                bJISSeen = true;
            }
            continue;
        }
        nCandidates &= ~kJIS;
        if (a >= 0xA0 || a == 0x8E || a == 0x8F) {
            bEUCOdd = !bEUCOdd;
        } else {
            nCandidates &= ~kEUCJP;
        }
        if (bTrailExpected) {
            if (a > 0xFC) {
                nCandidates &= ~kShiftJIS;
            }
            bTrailExpected = false;
        } else {
            if (a >= 0xF0) {
                nCandidates &= ~kShiftJIS;
            }
            bTrailExpected = a <= 0x9F || a >= 0xE0;
        }
        if ((nCandidates & kUTF8) != 0) {
            nPending = nPending > 0 ? nPending - 1 : Utf8ContinuationCount(a);
        }
    }
    if ((nCandidates & kJIS) != 0 && bJISSeen) {
        return VSL_ENCODING_ISO_2022_JP;
    }
    if ((nCandidates & (kShiftJIS | kUTF8 | kEUCJP)) == (kShiftJIS | kUTF8 | kEUCJP)) {
        return VSL_ENCODING_SHIFT_JIS;
    }
    if ((nCandidates & kEUCJP) != 0) {
        return VSL_ENCODING_EUC_JP;
    }
    if ((nCandidates & kShiftJIS) != 0) {
        return VSL_ENCODING_SHIFT_JIS;
    }
    if ((nCandidates & kUTF8) != 0) {
        return VSL_ENCODING_UTF8;
    }
    return -1;
}
