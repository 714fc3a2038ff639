#include "common/base/text/vsl_charset.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/base/text/vsl_jis_tables.h"
#include "common/base/vsl_string.h"

const char* const vslEncodingNames[VSL_ENCODING_COUNT + 1] = {
    "shift_jis", "utf-8", "iso-2022-jp", "euc-jp", "utf-16", nullptr,
};

const char* const vslInvalidEncodingMessage = "不正な文字エンコーディングが指定されました。";

namespace {

constexpr uint32_t kUnmappedChar = '?';
constexpr uint32_t kIllFormedUTF8 = 0xFFFD;
constexpr uint8_t kEsc = 0x1B;

// Output policies. Every converter is written once over a sink, which it
// takes and returns by value so that the output pointer stays in a register;
// the entry points pick counting, bounded or unchecked writing.
template <class T>
struct CountSink {
    int n = 0;
    static constexpr bool Full() { return false; }
    void Put(uint32_t) { ++n; }
    void PutPair(uint32_t) { n += 2; }
    template <int kBytes>
    void PutBytes(uint64_t) {
        n += kBytes;
    }
    void PutWidened16(const uint8_t*) { n += 16; }
    int Count() const { return n; }
};

template <class T>
struct BoundedSink {
    T* p;
    T* pStart;
    T* pEnd;
    bool Full() const { return p >= pEnd; }
    void Put(uint32_t v) {
        if (p < pEnd) {
            *p++ = static_cast<T>(v);
        }
    }
    // Two bytes, the first in the low byte of v.
    void PutPair(uint32_t v) {
        Put(v & 0xFF);
        Put(v >> 8);
    }
    // kBytes bytes of w, the lowest first.
    template <int kBytes>
    void PutBytes(uint64_t w) {
        for (int k = 0; k < kBytes; ++k) {
            Put(static_cast<uint32_t>(w >> (8 * k)) & 0xFF);
        }
    }
    // Sixteen bytes, each a unit of its own.
    void PutWidened16(const uint8_t* s) {
        for (int k = 0; k < 16; ++k) {
            Put(s[k]);
        }
    }
    int Count() const { return static_cast<int>(p - pStart); }
};

// Used when the capacity covers the worst case of the whole input.
template <class T>
struct DirectSink {
    T* p;
    T* pStart;
    static constexpr bool Full() { return false; }
    void Put(uint32_t v) { *p++ = static_cast<T>(v); }
    void PutPair(uint32_t v) {
        static_assert(sizeof(T) == 1, "pairs are bytes");
        const uint16_t w =
            static_cast<uint16_t>(v);  // little-endian: the first byte is the low one
        std::memcpy(p, &w, sizeof(w));
        p += 2;
    }
    template <int kBytes>
    void PutBytes(uint64_t w) {
        static_assert(sizeof(T) == 1 && kBytes <= 8, "bytes of a word");
        std::memcpy(p, &w, kBytes);  // little-endian: the lowest byte first
        p += kBytes;
    }
    void PutWidened16(const uint8_t* s) {
#if defined(__SSE2__)
        if constexpr (sizeof(T) == 2) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
            const __m128i zero = _mm_setzero_si128();
            _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm_unpacklo_epi8(v, zero));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 8), _mm_unpackhi_epi8(v, zero));
            p += 16;
            return;
        }
#endif
        for (int k = 0; k < 16; ++k) {
            *p++ = static_cast<T>(s[k]);
        }
    }
    int Count() const {
        return static_cast<int>(p - pStart);
    }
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
int Convert(const TIn* pSrc, int nSrcLength, TOut* pDst, int nDstCapacity, int nWorst, int nSlack,
            TBody body) {
    const int n = InputLength(pSrc, nSrcLength);
    if (pDst == nullptr) {
        return body(pSrc, n, CountSink<TOut>{}).Count();
    }
    if (nDstCapacity <= 0 || n == 0) {
        return 0;
    }
    if (static_cast<int64_t>(nDstCapacity) >= static_cast<int64_t>(n) * nWorst + nSlack) {
        return body(pSrc, n, DirectSink<TOut>{pDst, pDst}).Count();
    }
    return body(pSrc, n, BoundedSink<TOut>{pDst, pDst, pDst + nDstCapacity}).Count();
}

// Sixteen bytes at once: true when none has its high bit set.
inline bool SixteenAscii(const uint8_t* s) {
#if defined(__SSE2__)
    return _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s))) == 0;
#else
    uint64_t a, b;
    std::memcpy(&a, s, 8);
    std::memcpy(&b, s + 8, 8);
    return ((a | b) & 0x8080808080808080ull) == 0;
#endif
}

// Eight bytes at once: true when none has its high bit set.
inline bool EightAscii(const uint8_t* s, uint64_t* pWord) {
    uint64_t w;
    std::memcpy(&w, s, sizeof(w));
    *pWord = w;
    return (w & 0x8080808080808080ull) == 0;
}

// Eight units at once: true when all are below 0x80; their bytes then go to
// *pBytes, the first in the lowest byte.
inline bool EightAsciiUnits(const char16_t* s, uint64_t* pBytes) {
#if defined(__SSE2__)
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
    const __m128i high = _mm_and_si128(v, _mm_set1_epi16(static_cast<int16_t>(0xFF80)));
    if (_mm_movemask_epi8(_mm_cmpeq_epi16(high, _mm_setzero_si128())) != 0xFFFF) {
        return false;
    }
    *pBytes = static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_packus_epi16(v, v)));
    return true;
#else
    uint64_t a, b;
    std::memcpy(&a, s, 8);
    std::memcpy(&b, s + 4, 8);
    if (((a | b) & 0xFF80FF80FF80FF80ull) != 0) {
        return false;
    }
    uint64_t w = 0;
    for (int k = 0; k < 4; ++k) {
        w |= ((a >> (16 * k)) & 0xFF) << (8 * k);
        w |= ((b >> (16 * k)) & 0xFF) << (8 * (k + 4));
    }
    *pBytes = w;
    return true;
#endif
}

// Four units at once: true when all are below 0x80.
inline bool FourAscii(const char16_t* s, uint64_t* pWord) {
    uint64_t w;
    std::memcpy(&w, s, sizeof(w));
    *pWord = w;
    return (w & 0xFF80FF80FF80FF80ull) == 0;
}

// Puts a run of ASCII bytes or units from a word read by the tests above
// (little-endian: the first byte is the lowest).
template <class Sink>
inline void PutEightBytes(Sink& out, uint64_t w) {
    for (int k = 0; k < 8; ++k) {
        out.Put(static_cast<uint32_t>(w >> (8 * k)) & 0xFF);
    }
}

template <class Sink>
inline void PutFourUnits(Sink& out, uint64_t w) {
    for (int k = 0; k < 4; ++k) {
        out.Put(static_cast<uint32_t>(w >> (16 * k)) & 0xFF);
    }
}

inline uint32_t JISToUnicodeOrUnmapped(uint32_t nCode) {
    if (nCode < 0x80) {
        return nCode;
    }
    const uint32_t v = VSLJISTables::kJISToUnicodeRows[(nCode >> 8) & 0xFF][nCode & 0xFF];
    return v != 0 ? v : kUnmappedChar;
}

// The JIS code of a unit, or 0 when unmapped (U+0000 is code 0 itself and is
// handled before the tables).
inline uint32_t UnicodeToJISOrZero(uint32_t u) {
    return VSLJISTables::kUnicodeToJISRows[u >> 8][u & 0xFF];
}

inline bool IsHighSurrogate(uint32_t u) {
    return (u & 0xFC00) == 0xD800;
}
inline bool IsLowSurrogate(uint32_t u) {
    return (u & 0xFC00) == 0xDC00;
}

// Shift-JIS byte arithmetic, as tables so that the converters do not branch
// on the parity of rows or the position of the trail byte.
struct ShiftJISTables {
    uint8_t rowOfLead[256];       // JIS row of a lead byte with a trail below 0x9F
    uint8_t rowStepOfTrail[256];  // 1 when the trail byte selects the even row
    uint8_t cellOfTrail[256];
    uint8_t leadOfRow[256];
    uint8_t trailOfCell[2][256];  // [row & 1][cell]
};

constexpr ShiftJISTables MakeShiftJISTables() {
    ShiftJISTables t{};
    for (uint32_t b = 0; b < 256; ++b) {
        t.rowOfLead[b] =
            static_cast<uint8_t>((((b <= 0x9F ? b + 0x8F : b + 0x4F) & 0xFF) * 2 + 1) & 0xFF);
        uint32_t nTrail = b > 0x7F ? b - 1 : b;
        if (nTrail >= 0x9E) {
            t.cellOfTrail[b] = static_cast<uint8_t>((nTrail - 0x7D) & 0xFF);
            t.rowStepOfTrail[b] = 1;
        } else {
            t.cellOfTrail[b] = static_cast<uint8_t>((nTrail - 0x1F) & 0xFF);
            t.rowStepOfTrail[b] = 0;
        }
        uint32_t nLead = (((b - 0x21) & 0xFF) >> 1) + 0x81;
        if (nLead > 0x9F) {
            nLead += 0x40;
        }
        t.leadOfRow[b] = static_cast<uint8_t>(nLead);
        for (uint32_t nOdd = 0; nOdd < 2; ++nOdd) {
            uint32_t v = (b + (nOdd != 0 ? 0x1F : 0x7D)) & 0xFF;
            if (v >= 0x7F) {
                v = (v + 1) & 0xFF;
            }
            t.trailOfCell[nOdd][b] = static_cast<uint8_t>(v);
        }
    }
    return t;
}

constexpr ShiftJISTables kShiftJIS = MakeShiftJISTables();

inline uint32_t ShiftJISOfJIS(uint32_t nCode) {
    const uint32_t h = (nCode >> 8) & 0xFF;
    return (static_cast<uint32_t>(kShiftJIS.leadOfRow[h]) << 8) |
           kShiftJIS.trailOfCell[h & 1][nCode & 0xFF];
}

// The JIS code of a unit for the byte encoders: 0 and up, or -1 when the
// unit has no code. Each unit is looked up by itself, so the two halves of
// a surrogate pair give two '?'.
inline int64_t JISCodeOfUnit(char16_t u) {
    if (u < 0x80) {
        return u;
    }
    const uint32_t nCode = UnicodeToJISOrZero(u);
    return nCode != 0 ? static_cast<int64_t>(nCode) : int64_t{-1};
}

// Flat tables for the Shift-JIS and EUC-JP converters, derived once from the
// code tables on first use: one load per character, no row arithmetic.
//   * byte-pair tables, indexed by (lead & 0x7F) << 8 | trail for a lead byte
//     of 0x80 or more: the character, '?' when unmapped;
//   * unit tables: the bytes to write, the first in the low byte (a value
//     below 0x100 is one byte), '?' when unmapped (the surrogates among
//     them).

struct FlatTables {
    uint16_t shiftJISToUnicode[0x8000];
    uint16_t eucJPToUnicode[0x8000];
    uint16_t jisToUnicode[0x8000];  // JIS codes below 0x8000; codes below 0x80 are themselves
    uint16_t unicodeToShiftJIS[0x10000];
    uint16_t unicodeToEUCJP[0x10000];
};

const FlatTables& Flat() {
    static FlatTables s_tables;
    static const bool s_bBuilt = [] {
        for (uint32_t b = 0x80; b < 0x100; ++b) {
            for (uint32_t t = 0; t < 0x100; ++t) {
                const uint32_t nIndex = (b & 0x7F) << 8 | t;
                const uint32_t nRow = (kShiftJIS.rowOfLead[b] + kShiftJIS.rowStepOfTrail[t]) & 0xFF;
                const uint32_t v = VSLJISTables::kJISToUnicodeRows[nRow][kShiftJIS.cellOfTrail[t]];
                s_tables.shiftJISToUnicode[nIndex] =
                    static_cast<uint16_t>(v != 0 ? v : kUnmappedChar);
                uint32_t nCode;
                if (b == 0x8E) {
                    nCode = t;
                } else if (t >= 0xA0) {
                    nCode = ((b & 0x7F) << 8) | (t & 0x7F);
                } else {
                    nCode = (b << 8) | t;  // no table row holds it
                }
                s_tables.eucJPToUnicode[nIndex] =
                    static_cast<uint16_t>(JISToUnicodeOrUnmapped(nCode));
                s_tables.jisToUnicode[nIndex] =
                    static_cast<uint16_t>(JISToUnicodeOrUnmapped(nIndex));
            }
        }
        for (uint32_t u = 0; u < 0x10000; ++u) {
            const uint32_t nCode = u < 0x80 ? u : UnicodeToJISOrZero(u);
            uint32_t nSJIS = kUnmappedChar;
            uint32_t nEUC = kUnmappedChar;
            if (nCode >= 0x100) {
                const uint32_t h = nCode >> 8;
                nSJIS = kShiftJIS.leadOfRow[h] |
                        (static_cast<uint32_t>(kShiftJIS.trailOfCell[h & 1][nCode & 0xFF]) << 8);
                nEUC = (h | 0x80) | ((nCode & 0xFF) | 0x80) << 8;
            } else if (nCode != 0 || u == 0) {
                nSJIS = nCode;
                nEUC = (nCode >= 0xA0 && nCode <= 0xDF) ? (0x8E | nCode << 8) : nCode;
            }
            s_tables.unicodeToShiftJIS[u] = static_cast<uint16_t>(nSJIS);
            s_tables.unicodeToEUCJP[u] = static_cast<uint16_t>(nEUC);
        }
        return true;
    }();
    static_cast<void>(s_bBuilt);
    return s_tables;
}

// Writes a unit through a unit table: one byte or two bytes.
template <class Sink>
inline void PutFromUnitTable(Sink& out, const uint16_t* pTable, char16_t u) {
    const uint32_t v = pTable[u];
    if (v < 0x100) {
        out.Put(v);
    } else {
        out.PutPair(v);
    }
}

// Byte-pair decoding shared by Shift-JIS and EUC-JP: ASCII runs, single
// bytes that stand alone (Shift-JIS katakana), pairs through a flat table,
// and a lead byte in the last position.
template <bool kShiftJISSingles, class Sink>
inline Sink DecodePairs(const char* pSrc, int n, Sink out, const uint16_t* pPairs) {
    const auto* s = reinterpret_cast<const uint8_t*>(pSrc);
    const uint16_t* pRow0 = VSLJISTables::kJISToUnicodeRows[0];
    int i = 0;
    while (i < n && !out.Full()) {
        const uint32_t b = s[i];
        if (b < 0x80) {
            uint64_t w;
            if (i + 16 <= n && SixteenAscii(s + i)) {
                out.PutWidened16(s + i);
                i += 16;
            } else if (i + 8 <= n && EightAscii(s + i, &w)) {
                PutEightBytes(out, w);
                i += 8;
            } else {
                out.Put(b);
                ++i;
            }
        } else if (kShiftJISSingles && b - 0xA0 < 0x40) {
            out.Put(pRow0[b]);
            ++i;
        } else if (i + 3 < n && s[i + 2] >= 0x80 &&
                   (!kShiftJISSingles || s[i + 2] - 0xA0u >= 0x40)) {
            // Two pairs in a row in one step.
            out.Put(pPairs[(b & 0x7F) << 8 | s[i + 1]]);
            out.Put(pPairs[(s[i + 2] & 0x7Fu) << 8 | s[i + 3]]);
            i += 4;
        } else if (i + 1 < n) {
            out.Put(pPairs[(b & 0x7F) << 8 | s[i + 1]]);
            i += 2;
        } else {
            // Shift-JIS: a lead byte without its trail byte; EUC-JP: a high
            // byte in the last position stands for itself.
            out.Put(kShiftJISSingles ? kUnmappedChar : b);
            ++i;
        }
    }
    return out;
}

template <class Sink>
inline Sink EncodeWithUnitTable(const char16_t* s, int n, Sink out, const uint16_t* pTable) {
    for (int i = 0; i < n && !out.Full(); ++i) {
        // Two double-byte characters in a row, the common case of Japanese
        // text, in one step.
        if (i + 2 <= n) {
            const uint32_t v0 = pTable[s[i]];
            const uint32_t v1 = pTable[s[i + 1]];
            if (v0 >= 0x100 && v1 >= 0x100) {
                out.PutPair(v0);
                out.PutPair(v1);
                ++i;
                continue;
            }
        }
        uint64_t w;
        if (s[i] < 0x80 && i + 4 <= n && FourAscii(s + i, &w)) {
            PutFourUnits(out, w);
            i += 3;
            continue;
        }
        PutFromUnitTable(out, pTable, s[i]);
    }
    return out;
}

// ---------------------------------------------------------------------------
// Shift-JIS

template <class Sink>
Sink DecodeShiftJIS(const char* pSrc, int n, Sink out) {
    return DecodePairs<true>(pSrc, n, out, Flat().shiftJISToUnicode);
}

template <class Sink>
Sink EncodeShiftJIS(const char16_t* s, int n, Sink out) {
    return EncodeWithUnitTable(s, n, out, Flat().unicodeToShiftJIS);
}

// ---------------------------------------------------------------------------
// EUC-JP

template <class Sink>
Sink DecodeEUCJP(const char* pSrc, int n, Sink out) {
    return DecodePairs<false>(pSrc, n, out, Flat().eucJPToUnicode);
}

template <class Sink>
Sink EncodeEUCJP(const char16_t* s, int n, Sink out) {
    return EncodeWithUnitTable(s, n, out, Flat().unicodeToEUCJP);
}

// ---------------------------------------------------------------------------
// UTF-8

inline bool IsContinuation(uint32_t b) {
    return (b & 0xC0) == 0x80;
}

inline uint32_t Load32(const uint8_t* s) {
    uint32_t w;
    std::memcpy(&w, s, sizeof(w));
    return w;
}

// The common three-byte form, tested on four bytes read at once: a lead
// 1110xxxx and two continuation bytes, not the overlong E0 80-9F.
inline bool IsPlainThreeByte(const uint8_t* s) {
    const uint32_t w = Load32(s);
    return (w & 0xC0C0F0u) == 0x8080E0u && (w & 0x200Fu) != 0;
}

inline uint64_t Load64(const uint8_t* s) {
    uint64_t w;
    std::memcpy(&w, s, sizeof(w));
    return w;
}

// Four plain three-byte characters in the next twelve bytes, tested on two
// words: leads at bytes 0, 3, 6 and 9, continuation bytes elsewhere, and no
// overlong E0 80-9F (a lead's low four bits or its next byte's bit 5 set).
inline bool AreFourPlainThreeBytes(const uint8_t* s) {
    const uint64_t w = Load64(s);
    const uint32_t x = Load32(s + 8);
    if ((w & 0xC0F0C0C0F0C0C0F0ull) != 0x80E08080E08080E0ull || (x & 0xC0C0F0C0u) != 0x8080E080u) {
        return false;
    }
    const uint64_t v = (w & 0x000F00000F00000Full) | ((w >> 8) & 0x0020000020000020ull);
    return (v & 0xFF) != 0 && ((v >> 24) & 0xFF) != 0 && ((v >> 48) & 0xFF) != 0 &&
           (((x >> 8) & 0x0F) | ((x >> 16) & 0x20)) != 0;
}

inline uint32_t ThreeByteValue(uint32_t w) {
    return ((w & 0x0F) << 12) | ((w >> 2) & 0x0FC0) | ((w >> 16) & 0x3F);
}

template <class Sink>
Sink DecodeUTF8(const char* pSrc, int n, Sink out) {
    const auto* s = reinterpret_cast<const uint8_t*>(pSrc);
    int i = 0;
    while (i < n && !out.Full()) {
        const uint32_t b = s[i];
        if (b < 0x80) {
            uint64_t w;
            if (i + 16 <= n && SixteenAscii(s + i)) {
                out.PutWidened16(s + i);
                i += 16;
            } else if (i + 8 <= n && EightAscii(s + i, &w)) {
                PutEightBytes(out, w);
                i += 8;
            } else {
                out.Put(b);
                ++i;
            }
        } else if (i + 12 <= n && AreFourPlainThreeBytes(s + i)) {
            const uint64_t w = Load64(s + i);
            const uint32_t x = Load32(s + i + 8);
            out.Put(ThreeByteValue(static_cast<uint32_t>(w)));
            out.Put(ThreeByteValue(static_cast<uint32_t>(w >> 24)));
            out.Put(ThreeByteValue(static_cast<uint32_t>(w >> 48) | (x << 16)));
            out.Put(ThreeByteValue(x >> 8));
            i += 12;
        } else if (i + 4 <= n && IsPlainThreeByte(s + i)) {
            out.Put(ThreeByteValue(Load32(s + i)));
            i += 3;
            // Japanese text runs of three-byte characters: the next one too.
            if (i + 4 <= n && IsPlainThreeByte(s + i)) {
                out.Put(ThreeByteValue(Load32(s + i)));
                i += 3;
            }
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
    return out;
}

inline bool IsThreeByteUnit(uint32_t u) {
    return u >= 0x800 && (u & 0xF800) != 0xD800;
}

// The three UTF-8 bytes of a unit, the first in the lowest byte.
inline uint64_t ThreeBytesOf(uint32_t u) {
    return (0xE0 | (u >> 12)) | (0x80 | ((u >> 6) & 0x3F)) << 8 | (0x80 | (u & 0x3F)) << 16;
}

template <class Sink>
inline void PutThreeBytes(Sink& out, uint32_t u) {
    out.PutPair((0xE0 | (u >> 12)) | (0x80 | ((u >> 6) & 0x3F)) << 8);
    out.Put(0x80 | (u & 0x3F));
}

template <class Sink>
Sink EncodeUTF8(const char16_t* s, int n, Sink out) {
    for (int i = 0; i < n && !out.Full(); ++i) {
        const uint32_t u = s[i];
        if (u < 0x80) {
            uint64_t w;
            if (i + 8 <= n && EightAsciiUnits(s + i, &w)) {
                out.template PutBytes<8>(w);
                i += 7;
            } else if (i + 4 <= n && FourAscii(s + i, &w)) {
                PutFourUnits(out, w);
                i += 3;
            } else {
                out.Put(u);
            }
        } else if (u < 0x800) {
            out.Put(0xC0 | (u >> 6));
            out.Put(0x80 | (u & 0x3F));
        } else if (i + 4 <= n && IsThreeByteUnit(u) && IsThreeByteUnit(s[i + 1]) &&
                   IsThreeByteUnit(s[i + 2]) && IsThreeByteUnit(s[i + 3])) {
            // Four characters of three bytes each: twelve bytes in two words.
            const uint64_t t0 = ThreeBytesOf(u);
            const uint64_t t1 = ThreeBytesOf(s[i + 1]);
            const uint64_t t2 = ThreeBytesOf(s[i + 2]);
            const uint64_t t3 = ThreeBytesOf(s[i + 3]);
            out.template PutBytes<8>(t0 | t1 << 24 | t2 << 48);
            out.template PutBytes<4>(t2 >> 16 | t3 << 8);
            i += 3;
        } else if ((u & 0xF800) != 0xD800) {
            PutThreeBytes(out, u);
            // Japanese text runs of three-byte characters: the next one too.
            if (i + 1 < n && s[i + 1] >= 0x800 && (s[i + 1] & 0xF800) != 0xD800) {
                PutThreeBytes(out, s[++i]);
            }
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
    return out;
}

// ---------------------------------------------------------------------------
// ISO-2022-JP

// A two-byte JIS code through the flat table (rows from 0x80 on hold
// nothing).
inline uint32_t JISCodeToUnicode(const uint16_t* pJIS, uint32_t nHigh, uint32_t nLow) {
    return nHigh < 0x80 ? pJIS[nHigh << 8 | nLow] : kUnmappedChar;
}

template <class Sink>
Sink DecodeISO2022JP(const char* pSrc, int n, Sink out) {
    const auto* s = reinterpret_cast<const uint8_t*>(pSrc);
    const uint16_t* pRow0 = VSLJISTables::kJISToUnicodeRows[0];
    const uint16_t* pJIS = Flat().jisToUnicode;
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
        // Two codes in a row without an escape in one step.
        if (i + 4 <= n && s[i] != kEsc && s[i + 2] != kEsc) {
            out.Put(JISCodeToUnicode(pJIS, s[i], s[i + 1]));
            out.Put(JISCodeToUnicode(pJIS, s[i + 2], s[i + 3]));
            i += 4;
            continue;
        }
        const uint32_t nHigh = s[i];
        if (i + 1 >= n) {
            out.Put(JISToUnicodeOrUnmapped(nHigh << 8));  // a missing second byte counts as 0
            break;
        }
        const uint32_t nLow = s[i + 1];
        i += 2;
        out.Put(JISToUnicodeOrUnmapped((nHigh << 8) | nLow));
    }
    return out;
}

template <class Sink>
Sink EncodeISO2022JP(const char16_t* s, int n, Sink out) {
    bool bInRun = false;
    for (int i = 0; i < n && !out.Full(); ++i) {
        const int64_t nCode = JISCodeOfUnit(s[i]);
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
    return out;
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
                   [](const char* s, int n, auto out) { return DecodeShiftJIS(s, n, out); });
}

int vslUnicodeToShiftJIS(const char16_t* pSrc, int nSrcLength, char* pDst, int nDstCapacity) {
    return Convert(pSrc, nSrcLength, pDst, nDstCapacity, 2, 0,
                   [](const char16_t* s, int n, auto out) { return EncodeShiftJIS(s, n, out); });
}

int vslEUCJPToUnicode(const char* pSrc, int nSrcLength, char16_t* pDst, int nDstCapacity) {
    return Convert(pSrc, nSrcLength, pDst, nDstCapacity, 1, 0,
                   [](const char* s, int n, auto out) { return DecodeEUCJP(s, n, out); });
}

int vslUnicodeToEUCJP(const char16_t* pSrc, int nSrcLength, char* pDst, int nDstCapacity) {
    return Convert(pSrc, nSrcLength, pDst, nDstCapacity, 2, 0,
                   [](const char16_t* s, int n, auto out) { return EncodeEUCJP(s, n, out); });
}

int vslUTF8ToUnicode(char16_t* pDst, int nDstCapacity, const char* pSrc, int nSrcLength) {
    return Convert(pSrc, nSrcLength, pDst, nDstCapacity, 1, 0,
                   [](const char* s, int n, auto out) { return DecodeUTF8(s, n, out); });
}

int vslUnicodeToUTF8(const char16_t* pSrc, int nSrcLength, char* pDst, int nDstCapacity) {
    return Convert(pSrc, nSrcLength, pDst, nDstCapacity, 3, 0,
                   [](const char16_t* s, int n, auto out) { return EncodeUTF8(s, n, out); });
}

int vslISO2022JPToUnicode(const char* pSrc, int nSrcLength, char16_t* pDst, int nDstCapacity) {
    return Convert(pSrc, nSrcLength, pDst, nDstCapacity, 1, 0,
                   [](const char* s, int n, auto out) { return DecodeISO2022JP(s, n, out); });
}

int vslUnicodeToISO2022JP(const char16_t* pSrc, int nSrcLength, char* pDst, int nDstCapacity) {
    // A unit opens a run (3 bytes) and writes 2, or closes one and writes 1;
    // the end may close the last run.
    return Convert(pSrc, nSrcLength, pDst, nDstCapacity, 5, 3,
                   [](const char16_t* s, int n, auto out) { return EncodeISO2022JP(s, n, out); });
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
    const auto upper = [](unsigned char ch) {
        return (ch >= 'a' && ch <= 'z') ? ch - ('a' - 'A') : ch;
    };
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
            pfnDecode = [](const char* s, int len, char16_t* d, int cap) {
                return vslUTF8ToUnicode(d, cap, s, len);
            };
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
    // Every decoder gives at most one unit per byte: one pass into a buffer
    // of the input's length, cut down afterwards when the text came out much
    // shorter (three-byte characters, say).
    ReplaceText(wstrTarget, n,
                [&](char16_t* d, int nCapacity) { return pfnDecode(pSrc, n, d, nCapacity); });
    if (wstrTarget.GetCapacity() > 2 * wstrTarget.GetLength() + 64) {
        wstrTarget.SetCapacity(wstrTarget.GetLength());
    }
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
    ReplaceText(strTarget, nCount,
                [&](char* d, int nCapacity) { return pfnEncode(pSrc, n, d, nCapacity); });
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
    const auto count = [](unsigned bits) { return std::popcount(bits); };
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
            if ((nCandidates & kJIS) != 0 && a == kEsc && i + 2 < n && s[i + 1] == '$' &&
                s[i + 2] == 'B') {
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
