// The value forms of the XML model file: the real-list writer, the number
// and hexadecimal list readers and the matrix reader. Nothing here depends
// on the C locale.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <emmintrin.h>

#include "common/scene/model/files/s3d_model_files.h"
#include "common/system/s_string.h"

namespace MirelGL {

namespace {

// The powers of ten as the real-list writer forms them: each the one before
// times ten, rounded (exact up to 10^22). The writer's exponent is the count
// of such steps, so the table, not the exact powers, decides it.
struct XmlValueSteppedPowers {
    double m_values[100];
    XmlValueSteppedPowers() {
        double r = 1.0;
        for (double& value : m_values) {
            value = r;
            r *= 10.0;
        }
    }
};

const double* XmlValueSteps() {
    static const XmlValueSteppedPowers s_powers;
    return s_powers.m_values;
}

// "00" to "99", two units a pair.
struct XmlValueDigitPairs {
    char16_t m_units[200];
    constexpr XmlValueDigitPairs() : m_units() {
        for (int i = 0; i < 100; ++i) {
            m_units[2 * i] = static_cast<char16_t>(u'0' + i / 10);
            m_units[2 * i + 1] = static_cast<char16_t>(u'0' + i % 10);
        }
    }
};
constexpr XmlValueDigitPairs g_xmlValueDigitPairs;

inline char16_t* XmlValuePutPair(char16_t* p, uint32_t n) {
    std::memcpy(p, g_xmlValueDigitPairs.m_units + 2 * n, 2 * sizeof(char16_t));
    return p + 2;
}

// The binary exponent of a positive finite double.
inline int XmlValueBinaryExponent(double m) {
    uint64_t nBits;
    std::memcpy(&nBits, &m, sizeof nBits);
    return static_cast<int>((nBits >> 52) & 0x7FF) - 1023;
}

// One value: the sign, one digit (two when the rounding carries to ten),
// the point, eight digits rounded half up and the exponent. The exponent
// is the number of steps by ten that bring the value to [1, 10): up, the
// last k with m >= 10^k; down, the first k with m * 10^k >= 1, each power
// as XmlValueSteps has it. The binary exponent gives k within one, and
// the steps on either side settle it, as both tests only grow with k.
char16_t* XmlValueFormat(char16_t* p, float fValue, const double* pSteps) {
    double m = fValue;
    if (!std::isfinite(m)) {
        // a list keeps its length: a value that is no number is 0
        m = 0.0;
    }
    if (std::signbit(m) && m != 0.0) {
        *p++ = u'-';
        m = -m;
    }
    if (m == 0.0) {
        static const char16_t s_zero[10] = {u'0', u'.', u'0', u'0', u'0',
                                            u'0', u'0', u'0', u'0', u'0'};
        std::memcpy(p, s_zero, sizeof s_zero);
        return p + 10;
    }
    int e = 0;
    if (m >= 10.0) {
        // floor(e2 log10 2): 10^k <= 2^e2 <= m
        int k = (XmlValueBinaryExponent(m) * 78913) >> 18;
        while (k > 0 && m < pSteps[k]) {
            --k;
        }
        while (k < 99 && m >= pSteps[k + 1]) {
            ++k;
        }
        e = k;
        m /= pSteps[k];
    } else if (m < 1.0) {
        int k = (-XmlValueBinaryExponent(m) * 78913) >> 18;
        k = k < 1 ? 1 : k > 99 ? 99 : k;
        while (k > 1 && m * pSteps[k - 1] >= 1.0) {
            --k;
        }
        while (k < 99 && m * pSteps[k] < 1.0) {
            ++k;
        }
        e = -k;
        m *= pSteps[k];
    }
    const uint64_t n = static_cast<uint64_t>(m * 100000000.0 + 0.5);
    const uint64_t nWhole = n / 100000000u;
    const uint32_t nFraction = static_cast<uint32_t>(n - nWhole * 100000000u);
    if (nWhole >= 10) {
        *p++ = static_cast<char16_t>(u'0' + nWhole / 10 % 10);
    }
    *p++ = static_cast<char16_t>(u'0' + nWhole % 10);
    *p++ = u'.';
    const uint32_t nHigh = nFraction / 10000;
    const uint32_t nLow = nFraction - nHigh * 10000;
    p = XmlValuePutPair(p, nHigh / 100);
    p = XmlValuePutPair(p, nHigh % 100);
    p = XmlValuePutPair(p, nLow / 100);
    p = XmlValuePutPair(p, nLow % 100);
    if (e != 0) {
        *p++ = u'e';
        *p++ = e > 0 ? u'+' : u'-';
        const int a = e > 0 ? e : -e;
        if (a >= 10) {
            *p++ = static_cast<char16_t>(u'0' + a / 10);
        }
        *p++ = static_cast<char16_t>(u'0' + a % 10);
    }
    return p;
}

// 10^0 to 10^22, every one exact.
constexpr double g_xmlValueExactPowers[23] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                              1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                              1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

inline bool XmlValueIsDigit(char16_t c) {
    return static_cast<uint32_t>(c) - u'0' < 10u;
}

// Eight decimal digits from p[0] to p[7] as one number, or -1 when one of
// the units is no digit: the digits in 16-bit lanes, paired (x 10 + y),
// the pairs paired (x 100 + y), the halves joined.
inline int64_t XmlValueEightDigitLanes(__m128i digits) {
    // a unit below '0' wraps to a large unsigned lane: compare as unsigned
    // through the saturating subtraction
    const __m128i over = _mm_subs_epu16(digits, _mm_set1_epi16(9));
    if (_mm_movemask_epi8(_mm_cmpeq_epi16(over, _mm_setzero_si128())) != 0xFFFF) {
        return -1;
    }
    const __m128i pairs = _mm_madd_epi16(digits, _mm_setr_epi16(10, 1, 10, 1, 10, 1, 10, 1));
    const __m128i quads =
        _mm_madd_epi16(_mm_packs_epi32(pairs, pairs), _mm_setr_epi16(100, 1, 100, 1, 0, 0, 0, 0));
    const uint32_t nHigh = static_cast<uint32_t>(_mm_cvtsi128_si32(quads));
    const uint32_t nLow = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(quads, 4)));
    return int64_t{nHigh} * 10000 + nLow;
}

inline int64_t XmlValueEightDigits(const char16_t* p) {
    const __m128i units = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    return XmlValueEightDigitLanes(_mm_sub_epi16(units, _mm_set1_epi16(u'0')));
}

// The same over eight bytes.
inline int64_t XmlValueEightDigits(const uint8_t* p) {
    const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
    return XmlValueEightDigitLanes(
        _mm_sub_epi16(_mm_unpacklo_epi8(bytes, _mm_setzero_si128()), _mm_set1_epi16('0')));
}

// The writer's zero, "0.00000000", at p (ten units there).
inline bool XmlValueIsWriterZero(const char16_t* p) {
    const __m128i units = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i zero = _mm_setr_epi16(u'0', u'.', u'0', u'0', u'0', u'0', u'0', u'0');
    return _mm_movemask_epi8(_mm_cmpeq_epi16(units, zero)) == 0xFFFF && p[8] == u'0' &&
           p[9] == u'0';
}
inline bool XmlValueIsWriterZero(const uint8_t* p) {
    uint64_t nFirst;
    std::memcpy(&nFirst, p, sizeof nFirst);
    uint64_t nZero;
    std::memcpy(&nZero, "0.000000", sizeof nZero);
    return nFirst == nZero && p[8] == '0' && p[9] == '0';
}

// Whether "&#10;" (a line break to the units) stands at p (five bytes there).
inline bool XmlValueIsBreakMark(const uint8_t* p) {
    return std::memcmp(p, "&#10;", 5) == 0;
}

// Whether the unit at k may end a number of the writer's form there: it is
// no digit and no exponent's "e" (the end of the text, at k == n, too).
inline bool XmlValueEndsWriterForm(uint32_t c) {
    return c - '0' >= 10u && c != 'e' && c != 'E';
}

// A run of numbers of the writer's own form after the one just read: each
// after a single space or, over the bytes of a document text, after a
// line's end as the writer makes it ("&#10;", then blanks); an optional '-',
// one digit, the point, eight digits and an exponent of a sign and at most
// two digits, with a power of ten within 10^22. Read as the general steps
// below read them, while room is left for all of the run's values; the
// first number of another form ends the run, for those steps to read. i is
// past the number read before; returns the new count.
inline uint32_t XmlValueWriterRun(double* pValues, uint32_t n, uint32_t nCount, const uint8_t* p,
                                  uint32_t& i, uint32_t nLength) {
    const __m128i zero =
        _mm_setr_epi8('0', '.', '0', '0', '0', '0', '0', '0', '0', '0', 0, 0, 0, 0, 0, 0);
    while (n < nCount && nLength - i >= 17) {
        // as in the general steps: memory the caches no longer hold asked
        // for some way ahead (a hint; it never faults)
        __builtin_prefetch(p + i + 512);
        uint32_t k;
        if (p[i] == ' ') {
            k = i + 1;
        } else if (XmlValueIsBreakMark(p + i)) {
            // the blanks after a break mark, however many lines they span,
            // are one separator to the units as well
            k = i + 5;
            while (k < nLength && p[k] <= 0x20) {
                ++k;
            }
            if (nLength - k < 16) {
                break;
            }
        } else {
            break;
        }
        // the sixteen bytes from k hold the number and the byte after it
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k));
        if ((_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, zero)) & 0x3FF) == 0x3FF &&
            XmlValueEndsWriterForm(p[k + 10])) {
            // the writer's zero, most weights
            pValues[n++] = 0.0;
            i = k + 10;
            continue;
        }
        const bool bNegative = p[k] == '-';
        const uint32_t j = bNegative ? k + 1 : k;
        if (static_cast<uint32_t>(p[j] - '0') >= 10u || p[j + 1] != '.') {
            break;
        }
        const int64_t nEight = XmlValueEightDigits(p + j + 2);
        if (nEight < 0) {
            break;
        }
        uint32_t t = j + 10;
        int32_t nExponent = -8;
        if (p[t] == 'e' || p[t] == 'E') {
            const uint8_t cSign = p[t + 1];
            const uint32_t nFirst = static_cast<uint32_t>(p[t + 2] - '0');
            if ((cSign != '+' && cSign != '-') || nFirst >= 10u) {
                break;
            }
            uint32_t nValue = nFirst;
            uint32_t u = t + 3;
            const uint32_t nSecond = static_cast<uint32_t>(p[u] - '0');
            if (nSecond < 10u) {
                nValue = nValue * 10 + nSecond;
                ++u;
            }
            if (static_cast<uint32_t>(p[u] - '0') < 10u) {
                break;  // three digits or more
            }
            nExponent +=
                cSign == '-' ? -static_cast<int32_t>(nValue) : static_cast<int32_t>(nValue);
            t = u;
        } else if (static_cast<uint32_t>(p[t] - '0') < 10u) {
            break;
        }
        if (nExponent < -22 || nExponent > 22) {
            break;
        }
        const uint64_t nMantissa =
            static_cast<uint64_t>(p[j] - '0') * 100000000u + static_cast<uint64_t>(nEight);
        const double rMantissa = static_cast<double>(nMantissa);
        const double r = nMantissa == 0  ? 0.0
                         : nExponent < 0 ? rMantissa / g_xmlValueExactPowers[-nExponent]
                                         : rMantissa * g_xmlValueExactPowers[nExponent];
        pValues[n++] = bNegative ? -r : r;
        i = t;
    }
    return n;
}
inline uint32_t XmlValueWriterRun(double* pValues, uint32_t n, uint32_t nCount, const char16_t* p,
                                  uint32_t& i, uint32_t nLength) {
    static const char16_t s_zero[11] = {u' ', u'0', u'.', u'0', u'0', u'0',
                                        u'0', u'0', u'0', u'0', u'0'};
    while (n < nCount && nLength - i >= 12 && std::memcmp(p + i, s_zero, sizeof s_zero) == 0 &&
           XmlValueEndsWriterForm(p[i + 11])) {
        pValues[n++] = 0.0;
        i += 11;
    }
    return n;
}

// Whether a digit at k, looked for after a sign or an exponent's "e" (not
// after blanks), is there in the units of the text exactly when it is there
// in the bytes. Not so where blanks with a line break follow and the text
// goes on: the document joins the lines, so that the sign or "e" runs into
// what the next line begins with; nor where a reference other than "&#10;"
// stands.
inline bool XmlValueSameAhead(const char16_t*, uint32_t, uint32_t) {
    return true;
}
inline bool XmlValueSameAhead(const uint8_t* p, uint32_t k, uint32_t n) {
    if (k >= n || (p[k] > 0x20 && p[k] != '&')) {
        return true;
    }
    if (p[k] == '&') {
        return n - k >= 5 && std::memcmp(p + k, "&#10;", 5) == 0;
    }
    bool bBreak = false;
    while (k < n && p[k] <= 0x20) {
        bBreak = bBreak || p[k] == '\r' || p[k] == '\n';
        ++k;
    }
    return !bBreak || k == n;
}

// Past the blanks at i. Over the bytes of a document text, "&#10;" is one
// more blank (the line break it stands for). False where the units of the
// text would differ in words from the bytes: any other '&', or a run of
// blanks with a line break in it that no "&#10;" comes right before and that
// does not end the text (the document joins the lines on either side).
inline bool XmlValueSkipBlanks(const char16_t* p, uint32_t& i, uint32_t n) {
    while (i < n && p[i] <= 0x20) {
        ++i;
    }
    return true;
}
inline bool XmlValueSkipBlanks(const uint8_t* p, uint32_t& i, uint32_t n) {
    // the usual case first: one space between two numbers
    if (n - i >= 2 && p[i] == ' ' && p[i + 1] > 0x20 && p[i + 1] != '&') {
        ++i;
        return true;
    }
    for (;;) {
        const uint32_t nStart = i;
        bool bBreak = false;
        while (i < n && p[i] <= 0x20) {
            bBreak = bBreak || p[i] == '\r' || p[i] == '\n';
            ++i;
        }
        if (bBreak && i < n && nStart != 0 &&
            (nStart < 5 || !XmlValueIsBreakMark(p + nStart - 5))) {
            return false;
        }
        if (i < n && p[i] == '&') {
            if (n - i < 5 || !XmlValueIsBreakMark(p + i)) {
                return false;
            }
            i += 5;
            continue;
        }
        return true;
    }
}

template <class Unit>
uint32_t XmlValueReadNumbers(double* pValues, uint32_t nCount, const Unit* pwszText,
                             uint32_t nLength);
template <class Unit>
uint32_t XmlValueReadHex(uint32_t* pValues, uint32_t nCount, const Unit* pwszText,
                         uint32_t nLength);

template <class Unit>
uint32_t XmlValueReadIntegers(uint32_t* pValues, uint32_t nCount, const Unit* pwszText,
                              uint32_t nLength);

}  // namespace

uint32_t s3dReadIntegerList(uint32_t* pValues, uint32_t nCount, const char16_t* pwszText,
                            uint32_t nLength) {
    return XmlValueReadIntegers(pValues, nCount, pwszText, nLength);
}
uint32_t s3dReadIntegerList(uint32_t* pValues, uint32_t nCount, const uint8_t* pText,
                            uint32_t nLength) {
    return XmlValueReadIntegers(pValues, nCount, pText, nLength);
}

uint32_t s3dReadNumberList(double* pValues, uint32_t nCount, const char16_t* pwszText,
                           uint32_t nLength) {
    return XmlValueReadNumbers(pValues, nCount, pwszText, nLength);
}
uint32_t s3dReadNumberList(double* pValues, uint32_t nCount, const uint8_t* pText,
                           uint32_t nLength) {
    return XmlValueReadNumbers(pValues, nCount, pText, nLength);
}
uint32_t s3dReadHexList(uint32_t* pValues, uint32_t nCount, const char16_t* pwszText,
                        uint32_t nLength) {
    return XmlValueReadHex(pValues, nCount, pwszText, nLength);
}
uint32_t s3dReadHexList(uint32_t* pValues, uint32_t nCount, const uint8_t* pText,
                        uint32_t nLength) {
    return XmlValueReadHex(pValues, nCount, pText, nLength);
}

uint32_t s3dFormatRealList(SSystem::SString& out, const float* pValues, uint32_t nCount,
                           uint32_t nPerLine) {
    if (nPerLine == 0) {
        nPerLine = 1;
    }
    const double* const pSteps = XmlValueSteps();
    uint32_t nInLine = 0;
    // "-d.dddddddde-dd" and a separator: 16 units at most; at most a million
    // values a reservation, so that the count can never overflow it
    constexpr uint32_t kBlock = 1u << 20;
    uint32_t i = 0;
    do {
        const uint32_t nEnd = nCount - i > kBlock ? i + kBlock : nCount;
        const uint32_t nOld = out.GetLength();
        char16_t* const pStart = out.ReserveAppendBuffer(nOld + (nEnd - i) * 17 + 1) + nOld;
        char16_t* p = pStart;
        for (; i < nEnd; ++i) {
            p = XmlValueFormat(p, pValues[i], pSteps);
            if (++nInLine == nPerLine) {
                *p++ = u'\n';
                nInLine = 0;
            } else if (i + 1 < nCount) {
                *p++ = u' ';
            }
        }
        out.SetBufferLength(static_cast<int>(nOld + (p - pStart)));
    } while (i < nCount);
    return nInLine;
}

namespace {

template <class Unit>
uint32_t XmlValueReadNumbers(double* pValues, uint32_t nCount, const Unit* pwszText,
                             uint32_t nLength) {
    if (pwszText == nullptr) {
        return 0;
    }
    uint32_t i = 0;
    uint32_t n = 0;
    while (n < nCount) {
        // a long list is read from memory that the caches no longer hold:
        // asked for some way ahead (a hint; it never faults)
        __builtin_prefetch(pwszText + i + 512);
        if (!XmlValueSkipBlanks(pwszText, i, nLength)) {
            return UINT32_MAX;
        }
        // an optional sign, digits, a fraction and an exponent
        uint32_t j = i;
        bool bNegative = false;
        if (j < nLength && (pwszText[j] == u'+' || pwszText[j] == u'-')) {
            bNegative = pwszText[j] == u'-';
            ++j;
        }
        if (j >= nLength || !XmlValueIsDigit(pwszText[j])) {
            if (j != i && !XmlValueSameAhead(pwszText, j, nLength)) {
                return UINT32_MAX;
            }
            break;
        }
        // The writer's own form first: one digit, the point, eight digits
        // and an exponent of at most two digits. The nine digits are exact,
        // and so is the power of ten while it stays within 10^22.
        if (nLength - j >= 10 && pwszText[j + 1] == u'.') {
            // most weights: the writer's zero, with no exponent after it
            if (XmlValueIsWriterZero(pwszText + j) &&
                (j + 10 == nLength || (!XmlValueIsDigit(pwszText[j + 10]) &&
                                       pwszText[j + 10] != u'e' && pwszText[j + 10] != u'E'))) {
                pValues[n++] = bNegative ? -0.0 : 0.0;
                i = j + 10;
                n = XmlValueWriterRun(pValues, n, nCount, pwszText, i, nLength);
                continue;
            }
            const int64_t nEight = XmlValueEightDigits(pwszText + j + 2);
            uint32_t t = j + 10;
            if (nEight >= 0 && (t == nLength || !XmlValueIsDigit(pwszText[t]))) {
                int32_t nExponent = -8;
                bool bPlain = true;
                if (t < nLength && (pwszText[t] == u'e' || pwszText[t] == u'E')) {
                    uint32_t u = t + 1;
                    const bool bNegativeExponent = u < nLength && pwszText[u] == u'-';
                    if (u < nLength && (pwszText[u] == u'+' || pwszText[u] == u'-')) {
                        ++u;
                    }
                    if (u < nLength && XmlValueIsDigit(pwszText[u])) {
                        int32_t nValue = pwszText[u++] - u'0';
                        if (u < nLength && XmlValueIsDigit(pwszText[u])) {
                            nValue = nValue * 10 + (pwszText[u++] - u'0');
                        }
                        // three digits or more: the general form
                        bPlain = u == nLength || !XmlValueIsDigit(pwszText[u]);
                        nExponent += bNegativeExponent ? -nValue : nValue;
                        t = u;
                    } else if (!XmlValueSameAhead(pwszText, u, nLength)) {
                        return UINT32_MAX;
                    }
                }
                if (bPlain && nExponent >= -22 && nExponent <= 22) {
                    const uint64_t nMantissa =
                        static_cast<uint64_t>(pwszText[j] - u'0') * 100000000u +
                        static_cast<uint64_t>(nEight);
                    const double rMantissa = static_cast<double>(nMantissa);
                    const double r = nMantissa == 0  ? 0.0
                                     : nExponent < 0 ? rMantissa / g_xmlValueExactPowers[-nExponent]
                                                     : rMantissa * g_xmlValueExactPowers[nExponent];
                    pValues[n++] = bNegative ? -r : r;
                    i = t;
                    n = XmlValueWriterRun(pValues, n, nCount, pwszText, i, nLength);
                    continue;
                }
            }
        }
        // the digits as one integer while it is exact (19 digits at most)
        uint64_t nMantissa = 0;
        const uint32_t nIntegerStart = j;
        while (j < nLength && XmlValueIsDigit(pwszText[j])) {
            nMantissa = nMantissa * 10 + (pwszText[j] - u'0');
            ++j;
        }
        const uint32_t nIntegerEnd = j;
        uint32_t nFractionStart = j;
        uint32_t nFractionEnd = j;
        if (j < nLength && pwszText[j] == u'.') {
            ++j;
            nFractionStart = j;
            // the writer's eight decimals in one step
            if (nLength - j >= 8) {
                const int64_t nEight = XmlValueEightDigits(pwszText + j);
                if (nEight >= 0) {
                    nMantissa = nMantissa * 100000000u + static_cast<uint64_t>(nEight);
                    j += 8;
                }
            }
            while (j < nLength && XmlValueIsDigit(pwszText[j])) {
                nMantissa = nMantissa * 10 + (pwszText[j] - u'0');
                ++j;
            }
            nFractionEnd = j;
        }
        uint32_t nExponentStart = j;  // the exponent's first digit
        uint32_t nExponentEnd = j;
        if (j < nLength && (pwszText[j] == u'e' || pwszText[j] == u'E')) {
            uint32_t t = j + 1;
            if (t < nLength && (pwszText[t] == u'+' || pwszText[t] == u'-')) {
                ++t;
            }
            if (t < nLength && XmlValueIsDigit(pwszText[t])) {
                nExponentStart = t;
                while (t < nLength && XmlValueIsDigit(pwszText[t])) {
                    ++t;
                }
                nExponentEnd = t;
            } else if (!XmlValueSameAhead(pwszText, t, nLength)) {
                return UINT32_MAX;
            }
        }
        const uint32_t nDigits = (nIntegerEnd - nIntegerStart) + (nFractionEnd - nFractionStart);
        const uint32_t nExponentDigits = nExponentEnd - nExponentStart;
        double r = 0.0;
        bool bDone = false;
        if (nDigits <= 19 && nExponentDigits <= 6) {
            // the decimal exponent of the integer: every digit read exactly
            int32_t nExponent = 0;
            for (uint32_t t = nExponentStart; t < nExponentEnd; ++t) {
                nExponent = nExponent * 10 + (pwszText[t] - u'0');
            }
            if (nExponentDigits != 0 && pwszText[nExponentStart - 1] == u'-') {
                nExponent = -nExponent;
            }
            nExponent -= static_cast<int32_t>(nFractionEnd - nFractionStart);
            if (nMantissa == 0) {
                r = 0.0;
                bDone = true;
            } else if (nMantissa <= (uint64_t{1} << 53) && nExponent >= -22 && nExponent <= 22) {
                // both exact: the one rounding of the quotient or product is
                // the correctly rounded value, as from_chars gives it
                const double rMantissa = static_cast<double>(nMantissa);
                r = nExponent < 0 ? rMantissa / g_xmlValueExactPowers[-nExponent]
                                  : rMantissa * g_xmlValueExactPowers[nExponent];
                bDone = true;
            }
        }
        if (!bDone) {
            // the general form through from_chars: at most 60 digits kept and
            // six digits of the exponent
            char narrow[80];
            uint32_t k = 0;
            for (uint32_t t = nIntegerStart; t < nIntegerEnd; ++t) {
                if (k < 60) {
                    narrow[k++] = static_cast<char>(pwszText[t]);
                }
            }
            const uint32_t nIntegerDigits = k;
            if (nFractionStart != nIntegerEnd) {
                narrow[k++] = '.';
                for (uint32_t t = nFractionStart; t < nFractionEnd; ++t) {
                    if (k < 60) {
                        narrow[k++] = static_cast<char>(pwszText[t]);
                    }
                }
            }
            if (nExponentDigits != 0) {
                narrow[k++] = 'e';
                // the sign after the "e", which stands where the fraction ends
                if (pwszText[nFractionEnd + 1] == u'-') {
                    narrow[k++] = '-';
                }
                for (uint32_t t = nExponentStart; t < nExponentEnd && t < nExponentStart + 6; ++t) {
                    narrow[k++] = static_cast<char>(pwszText[t]);
                }
            }
            if (nIntegerDigits >= 60) {
                // more digits than kept: beyond every float anyway
                r = HUGE_VAL;
            } else {
                std::from_chars(narrow, narrow + k, r);
            }
        }
        if (nExponentDigits != 0) {
            j = nExponentEnd;
        }
        pValues[n++] = bNegative ? -r : r;
        i = j;
    }
    // what follows the last number read must not join it to the next line
    return XmlValueSkipBlanks(pwszText, i, nLength) ? n : UINT32_MAX;
}

template <class Unit>
uint32_t XmlValueReadIntegers(uint32_t* pValues, uint32_t nCount, const Unit* pwszText,
                              uint32_t nLength) {
    if (pwszText == nullptr) {
        return 0;
    }
    uint32_t i = 0;
    uint32_t n = 0;
    while (n < nCount) {
        __builtin_prefetch(pwszText + i + 512);
        if (!XmlValueSkipBlanks(pwszText, i, nLength)) {
            return UINT32_MAX;
        }
        uint32_t j = i;
        bool bNegative = false;
        if (j < nLength && (pwszText[j] == u'+' || pwszText[j] == u'-')) {
            bNegative = pwszText[j] == u'-';
            ++j;
        }
        if (j >= nLength || !XmlValueIsDigit(pwszText[j])) {
            if (j != i && !XmlValueSameAhead(pwszText, j, nLength)) {
                return UINT32_MAX;
            }
            i = j;
            break;
        }
        uint32_t nValue = 0;
        while (j < nLength && XmlValueIsDigit(pwszText[j])) {
            nValue = nValue * 10u + static_cast<uint32_t>(pwszText[j] - u'0');
            ++j;
        }
        pValues[n++] = bNegative ? 0u - nValue : nValue;
        i = j;
    }
    // what follows the last number read must not join it to the next line
    return XmlValueSkipBlanks(pwszText, i, nLength) ? n : UINT32_MAX;
}

template <class Unit>
uint32_t XmlValueReadHex(uint32_t* pValues, uint32_t nCount, const Unit* pwszText,
                         uint32_t nLength) {
    if (pwszText == nullptr) {
        return 0;
    }
    uint32_t i = 0;
    uint32_t n = 0;
    while (n < nCount) {
        if (!XmlValueSkipBlanks(pwszText, i, nLength)) {
            return UINT32_MAX;
        }
        uint32_t nValue = 0;
        uint32_t nDigits = 0;
        for (; i < nLength; ++i, ++nDigits) {
            const char16_t c = pwszText[i];
            uint32_t d;
            if (c >= u'0' && c <= u'9') {
                d = c - u'0';
            } else if (c >= u'A' && c <= u'F') {
                d = c - u'A' + 10;
            } else if (c >= u'a' && c <= u'f') {
                d = c - u'a' + 10;
            } else {
                break;
            }
            nValue = (nValue << 4) | d;
        }
        if (nDigits == 0) {
            break;
        }
        pValues[n++] = nValue;
    }
    return XmlValueSkipBlanks(pwszText, i, nLength) ? n : UINT32_MAX;
}

}  // namespace

void s3dParseMatrixText(float* pOut, const char16_t* pwszText) {
    double values[16];
    const uint32_t nLength = pwszText != nullptr ? SSystem::vslTextLength(pwszText) : 0;
    if (s3dReadNumberList(values, 16, pwszText, nLength) == 16) {
        for (int k = 0; k < 16; ++k) {
            pOut[k] = static_cast<float>(values[k]);
        }
        return;
    }
    for (int k = 0; k < 16; ++k) {
        pOut[k] = k % 5 == 0 ? 1.0f : 0.0f;
    }
}

}  // namespace MirelGL
