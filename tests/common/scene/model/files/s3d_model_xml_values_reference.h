// The real-list writer and the number-list reader of the XML model file in
// their first, plain form (an exponent found by multiplying by ten one step
// at a time, every number read through std::from_chars), kept as the
// reference the faster forms must match unit for unit and bit for bit.
#pragma once

#include <charconv>
#include <cmath>
#include <cstdint>

#include "common/system/s_string.h"

namespace model_xml_reference {

// Turns floats into decimal text, and such text back into doubles or 32-bit integers, over 16-bit
// units. The functions share no state and do not call each other. The writer appends to the
// caller's string and returns how many values stand on the last, still open line. Both readers go
// once from left to right, skip blanks, store into the caller's array and end at nCount values or
// at the first unit that cannot start a number. They return the count stored and leave the rest of
// the array untouched.
inline uint32_t ReferenceFormatRealList(SSystem::SString& out, const float* pValues,
                                        uint32_t nCount, uint32_t nPerLine) {
    // A count of 0 would never equal the incremented nInLine, so no line would be ended.
    if (nPerLine == 0) {
        nPerLine = 1;
    }
    // "-d.dddddddde-dd" and a separator: 16 units at most
    char16_t* p = out.ReserveAppendBuffer(nCount * 17 + 1);
    char16_t* const pStart = p;
    uint32_t nInLine = 0;
    for (uint32_t i = 0; i < nCount; ++i) {
        double m = pValues[i];
        if (!std::isfinite(m)) {
            // a list keeps its length: a value that is no number is 0
            m = 0.0;
        }
        // Negative zero fails the second test and is written without a sign.
        if (std::signbit(m) && m != 0.0) {
            *p++ = u'-';
            m = -m;
        }
        int e = 0;
        if (m != 0.0) {
            if (m >= 10.0) {
                double rPower = 1.0;
                // For 1234.5 the power stops at 1000 with e = 3, and the one division below gives
                // 1.2345.
                while (m >= rPower * 10.0 && e < 99) {
                    rPower *= 10.0;
                    ++e;
                }
                m /= rPower;
            } else if (m < 1.0) {
                double rPower = 1.0;
                while (m * rPower < 1.0 && e > -99) {
                    rPower *= 10.0;
                    --e;
                }
                m *= rPower;
            }
        }
        // one digit, the point and eight digits, rounded half up
        uint64_t n = static_cast<uint64_t>(m * 100000000.0 + 0.5);
        const uint64_t nWhole = n / 100000000u;
        uint64_t nFraction = n % 100000000u;
        // Rounding can carry 9.999999995 or more up to 10. Both digits are then written and the
        // exponent stays as it is.
        if (nWhole >= 10) {
            *p++ = static_cast<char16_t>(u'0' + nWhole / 10 % 10);
        }
        *p++ = static_cast<char16_t>(u'0' + nWhole % 10);
        *p++ = u'.';
        // Filled from the last place back, so leading zeros stay: 5 becomes 00000005.
        for (int k = 7; k >= 0; --k) {
            p[k] = static_cast<char16_t>(u'0' + nFraction % 10);
            nFraction /= 10;
        }
        p += 8;
        if (e != 0) {
            *p++ = u'e';
            *p++ = e > 0 ? u'+' : u'-';
            const int a = e > 0 ? e : -e;
            if (a >= 10) {
                *p++ = static_cast<char16_t>(u'0' + a / 10);
            }
            *p++ = static_cast<char16_t>(u'0' + a % 10);
        }
        // A full line gets its break even after the last value, but a space is written only
        // between values. Three values at four to a line return 3; at three to a line, 0.
        if (++nInLine == nPerLine) {
            *p++ = u'\n';
            nInLine = 0;
        } else if (i + 1 < nCount) {
            *p++ = u' ';
        }
    }
    out.SetBufferLength(static_cast<int>(out.GetLength() + (p - pStart)));
    return nInLine;
}

inline uint32_t ReferenceReadNumberList(double* pValues, uint32_t nCount, const char16_t* pwszText,
                                        uint32_t nLength) {
    if (pwszText == nullptr) {
        return 0;
    }
    uint32_t i = 0;
    uint32_t n = 0;
    // At most 60 digits, a point, "e-" and six exponent digits are stored: 69 units.
    char narrow[80];
    while (n < nCount) {
        while (i < nLength && pwszText[i] <= 0x20) {
            ++i;
        }
        // an optional sign, digits, a fraction and an exponent
        uint32_t j = i;
        uint32_t k = 0;
        bool bNegative = false;
        // The sign is kept out of narrow because from_chars takes no leading '+'.
        if (j < nLength && (pwszText[j] == u'+' || pwszText[j] == u'-')) {
            bNegative = pwszText[j] == u'-';
            ++j;
        }
        // A digit must come first, so ".5" and "--6" end the list.
        if (j >= nLength || pwszText[j] < u'0' || pwszText[j] > u'9') {
            break;
        }
        while (j < nLength && pwszText[j] >= u'0' && pwszText[j] <= u'9') {
            if (k < 60) {
                narrow[k++] = static_cast<char>(pwszText[j]);
            }
            ++j;
        }
        uint32_t nIntegerDigits = k;
        if (j < nLength && pwszText[j] == u'.') {
            narrow[k++] = '.';
            ++j;
            while (j < nLength && pwszText[j] >= u'0' && pwszText[j] <= u'9') {
                if (k < 60) {
                    narrow[k++] = static_cast<char>(pwszText[j]);
                }
                ++j;
            }
        }
        if (j < nLength && (pwszText[j] == u'e' || pwszText[j] == u'E')) {
            uint32_t t = j + 1;
            if (t < nLength && (pwszText[t] == u'+' || pwszText[t] == u'-')) {
                ++t;
            }
            // An 'e' with no digit after it is not taken: "1e+" stores 1, and the next pass ends
            // at the 'e'.
            if (t < nLength && pwszText[t] >= u'0' && pwszText[t] <= u'9') {
                narrow[k++] = 'e';
                if (pwszText[j + 1] == u'-') {
                    narrow[k++] = '-';
                }
                uint32_t nExpDigits = 0;
                while (t < nLength && pwszText[t] >= u'0' && pwszText[t] <= u'9') {
                    if (nExpDigits < 6) {
                        narrow[k++] = static_cast<char>(pwszText[t]);
                        ++nExpDigits;
                    }
                    ++t;
                }
                j = t;
            }
        }
        // The standard has from_chars leave r untouched when the number is out of range, so 1e400
        // stays 0.0.
        double r = 0.0;
        if (nIntegerDigits >= 60) {
            // more digits than kept: beyond every float anyway
            r = HUGE_VAL;
        } else {
            std::from_chars(narrow, narrow + k, r);
        }
        // Negating the finished value makes "-0" a negative zero.
        pValues[n++] = bNegative ? -r : r;
        i = j;
    }
    return n;
}

// Decimal integers, one at a time over the units.
inline uint32_t ReferenceReadIntegerList(uint32_t* pValues, uint32_t nCount, const char16_t* p,
                                         uint32_t nLength) {
    uint32_t i = 0;
    uint32_t n = 0;
    while (n < nCount) {
        while (i < nLength && p[i] <= 0x20) {
            ++i;
        }
        bool bNegative = false;
        if (i < nLength && (p[i] == u'+' || p[i] == u'-')) {
            bNegative = p[i] == u'-';
            ++i;
        }
        if (i >= nLength || p[i] < u'0' || p[i] > u'9') {
            break;
        }
        uint32_t nValue = 0;
        while (i < nLength && p[i] >= u'0' && p[i] <= u'9') {
            // Wraps modulo 2^32: 4294967296 gives 0.
            nValue = nValue * 10u + static_cast<uint32_t>(p[i] - u'0');
            ++i;
        }
        // The unsigned subtraction turns -1 into 4294967295.
        pValues[n++] = bNegative ? 0u - nValue : nValue;
    }
    return n;
}

}  // namespace model_xml_reference
