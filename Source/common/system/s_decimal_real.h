// SDecimalReal: the digits of a decimal number as a reader meets them, turned
// into the nearest double (correctly rounded, ties to even) whatever their
// count. The number readers of SString and SStringParser keep their own
// grammar and hand the digits here.
#pragma once

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <system_error>

namespace SSystem {

class SDecimalReal {
public:
    // A digit before the decimal point.
    void IntegerDigit(int d) {
        if (m_nDigits == 0 && d == 0) {
            return;  // a leading zero
        }
        Keep(d);
        ++m_nPointShift;
    }
    // A digit after the decimal point.
    void FractionDigit(int d) {
        if (m_nDigits == 0 && d == 0) {
            --m_nPointShift;  // a zero before the first significant digit
            return;
        }
        Keep(d);
    }
    // The power of ten the digits are scaled by (signed).
    void SetExponent(int64_t nExponent) { m_nExponent = nExponent; }

    // The nearest double of the digits (+0 or -0 without a significant
    // digit; infinity or zero far outside the range).
    double Value(bool bNegative) const {
        double r = 0.0;
        if (m_nDigits != 0) {
            // value = 0.d1 d2 d3 ... x 10^e
            const int64_t e = m_nPointShift + m_nExponent;
            const int64_t nPower = e - static_cast<int64_t>(m_nDigits);
            if (m_nDigits <= 15 && nPower >= -22 && nPower <= 22) {
                // The usual short number: the digits and the power of ten
                // are exact doubles, and one multiplication or division
                // rounds once.
                static constexpr double kPowers[23] = {
                    1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                    1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
                const double m = static_cast<double>(m_nMantissa);
                r = nPower >= 0 ? m * kPowers[nPower] : m / kPowers[-nPower];
            } else if (e > 400) {
                r = HUGE_VAL;
            } else if (e >= -400) {
                char text[kKeptDigits + 2 + 16];
                uint32_t n = 0;
                for (uint32_t i = 0; i < m_nDigits; ++i) {
                    text[n++] = static_cast<char>('0' + m_digits[i]);
                }
                if (m_bSticky) {
                    // Digits beyond those kept are not all zero: one more
                    // non-zero digit past every halfway point decides the
                    // rounding the same way.
                    text[n++] = '1';
                }
                const int64_t nScale = e - static_cast<int64_t>(n);
                text[n++] = 'e';
                const std::to_chars_result w = std::to_chars(text + n, text + sizeof(text), nScale);
                n = static_cast<uint32_t>(w.ptr - text);
                const std::from_chars_result f = std::from_chars(text, text + n, r);
                if (f.ec != std::errc()) {
                    // out of range: the C reader gives infinity, zero or a
                    // subnormal (no decimal point, so no locale is involved)
                    text[n] = 0;
                    r = std::strtod(text, nullptr);
                }
            }
        }
        return bNegative ? -r : r;
    }

private:
    // Enough significant digits to decide the rounding of every double
    // (767 may matter), with a mark for any non-zero digit past them.
    static constexpr uint32_t kKeptDigits = 800;

    void Keep(int d) {
        if (m_nDigits < 15) {
            m_nMantissa = m_nMantissa * 10 + static_cast<uint64_t>(d);
        }
        if (m_nDigits < kKeptDigits) {
            m_digits[m_nDigits++] = static_cast<uint8_t>(d);
        } else if (d != 0) {
            m_bSticky = true;
        }
    }

    uint8_t m_digits[kKeptDigits];
    uint64_t m_nMantissa = 0;  // the first 15 digits
    uint32_t m_nDigits = 0;
    bool m_bSticky = false;
    int64_t m_nPointShift = 0;  // integer digits counted, leading fraction zeros subtracted
    int64_t m_nExponent = 0;
};

}  // namespace SSystem
