// Plain forms of the row routines: the reference arithmetic that the SSE2
// and AVX2 forms reproduce byte for byte, and the choice of the table.
#include "common/image/mgl_pixel_rows.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "common/kernels/vsl_processor.h"
#include "common/image/mgl_pixel_functions.h"
#include "platform/core/cpu.h"

namespace MirelGL {

namespace {

// Works on rows of pixels in plain scalar loops and picks which set of row routines callers get.
// Pixels of 32 bits hold blue, green, red and alpha in bytes 0 to 3, and the word shifts agree
// with those byte positions on a little-endian processor. The loops are gathered in one constant
// table, to which the vector forms also hand the short ends of their rows, so a change of rounding
// here must be made in mgl_pixel_simd.h too. The choice is made anew on each call from the
// processor word and this flag, the one piece of state that changes.
std::atomic<bool> g_bWideRegisters{true};

// Goes through memcpy because rows may start at any byte address; a cast to uint32_t* would
// require alignment and break the aliasing rules.
inline uint32_t Load32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

inline void Store32(uint8_t* p, uint32_t v) {
    std::memcpy(p, &v, 4);
}

void Fill32(uint8_t* pRow, size_t n, uint32_t v) {
    for (size_t i = 0; i < n; ++i) {
        Store32(pRow + 4 * i, v);
    }
}

void Fill16(uint8_t* pRow, size_t n, uint16_t v) {
    for (size_t i = 0; i < n; ++i) {
        std::memcpy(pRow + 2 * i, &v, 2);
    }
}

void Fill24(uint8_t* p, size_t n, uint32_t v) {
    for (size_t i = 0; i < n; ++i) {
        p[3 * i] = static_cast<uint8_t>(v);
        p[3 * i + 1] = static_cast<uint8_t>(v >> 8);
        p[3 * i + 2] = static_cast<uint8_t>(v >> 16);
    }
}

void PutChannel(uint8_t* d, size_t nDstStep, size_t nDstChannel, const uint8_t* s, size_t nSrcStep,
                size_t nSrcChannel, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        d[i * nDstStep + nDstChannel] = s[i * nSrcStep + nSrcChannel];
    }
}

void Turn32(uint8_t* d, ptrdiff_t nDstPitch, const uint8_t* s, ptrdiff_t nStepX, ptrdiff_t nStepY,
            size_t w, size_t h) {
    for (size_t y = 0; y < h; ++y) {
        // Row and column indices are made signed before the multiplication, since the pitch and
        // both steps may be negative. A step of -4 in x, for example, walks a source row backward
        // from its last pixel.
        uint8_t* pRow = d + static_cast<ptrdiff_t>(y) * nDstPitch;
        const uint8_t* pFrom = s + static_cast<ptrdiff_t>(y) * nStepY;
        for (size_t x = 0; x < w; ++x) {
            std::memcpy(pRow + 4 * x, pFrom + static_cast<ptrdiff_t>(x) * nStepX, 4);
        }
    }
}

void Blend(uint8_t* d, const uint8_t* s, size_t n) {
    for (size_t i = 0; i < n; ++i, d += 4, s += 4) {
        // Source colours are taken as already multiplied by alpha, so only the destination is
        // scaled. Alpha 255 gives k = 1, which shifts any destination byte to 0; alpha 0 gives k =
        // 256, which keeps it. Source 100 with alpha 128 over 200 gives ((200 * 128) >> 8) + 100 =
        // 200.
        const uint32_t k = 256 - s[3];
        for (int c = 0; c < 3; ++c) {
            d[c] = static_cast<uint8_t>(std::min<uint32_t>(255, ((d[c] * k) >> 8) + s[c]));
        }
        // Alpha is blended through its distance from 255, so an opaque destination stays exactly
        // 255: its distance 0 scales to 0. Scaling d[3] directly would round it down.
        d[3] = static_cast<uint8_t>(255 - (((255 - d[3]) * k) >> 8));
    }
}

void Add(uint8_t* d, const uint8_t* s, size_t n) {
    for (size_t i = 0; i < 4 * n; ++i) {
        d[i] = static_cast<uint8_t>(std::min(255, d[i] + s[i]));
    }
}

void Multiply(uint8_t* d, const uint8_t* s, size_t n) {
    for (size_t i = 0; i < 4 * n; ++i) {
        // The added 1 makes 255 neutral on both sides: s = 80 over d = 255 gives (80 * 256) >> 8 =
        // 80, and s = 255 over d = 100 gives 25755 >> 8 = 100.
        d[i] = static_cast<uint8_t>((s[i] * (d[i] + 1)) >> 8);
    }
}

void Half(uint8_t* d, const uint8_t* s, size_t n) {
    for (size_t i = 0; i < 4 * n; ++i) {
        d[i] = static_cast<uint8_t>((d[i] + s[i]) >> 1);
    }
}

void MultiplyAlpha(uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i, p += 4) {
        // Alpha + 1 lets a shift by 8 stand for the division by 255: alpha 255 keeps a colour byte
        // and alpha 0 turns it into 0. The alpha byte itself is left as it is.
        const uint32_t a1 = p[3] + 1u;
        for (int c = 0; c < 3; ++c) {
            p[c] = static_cast<uint8_t>((p[c] * a1) >> 8);
        }
    }
}

void Gray(uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i, p += 4) {
        // The weights sum to 256, so white stays 255 and the result fits a byte without a limit.
        // Pure red gives (75 * 255) >> 8 = 74.
        const auto g = static_cast<uint8_t>((75 * p[2] + 149 * p[1] + 32 * p[0]) >> 8);
        p[0] = p[1] = p[2] = g;
    }
}

void AlphaMask(uint8_t* d, const uint8_t* a, size_t n, int64_t nCoefficient, int64_t nIntercept) {
    for (size_t i = 0; i < n; ++i, d += 4) {
        // The factor is a linear function of the mask byte. At 0 or below the whole pixel is
        // cleared, alpha included; at 255 or above neither branch runs and the pixel stays as it
        // was.
        const int64_t f = a[i] * nCoefficient + nIntercept;
        if (f <= 0) {
            Store32(d, 0);
        } else if (f < 255) {
            // With f = 127 the factor is 128, and a byte of 200 becomes 100. All four bytes are
            // scaled, which keeps premultiplied colour in step with its alpha.
            const auto f1 = static_cast<uint32_t>(f + 1);
            for (int c = 0; c < 4; ++c) {
                d[c] = static_cast<uint8_t>((d[c] * f1) >> 8);
            }
        }
    }
}

void Halve32(uint8_t* d, const uint8_t* t, const uint8_t* b, size_t n) {
    for (size_t i = 0; i < n; ++i, d += 4, t += 8, b += 8) {
        for (int c = 0; c < 4; ++c) {
            // Three separate means, each rounded down, not one sum of four. Top 1, 2 and bottom 0,
            // 1 give means 1 and 0, then 0, where a single sum would give 4 >> 2 = 1. The vector
            // form depends on this nesting.
            d[c] = static_cast<uint8_t>((((t[c] + t[c + 4]) >> 1) + ((b[c] + b[c + 4]) >> 1)) >> 1);
        }
    }
}

void Halve8(uint8_t* d, const uint8_t* t, const uint8_t* b, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        // Here the four bytes are summed first and rounded once, unlike Halve32, so the two
        // results can differ by rounding.
        d[i] = static_cast<uint8_t>((t[2 * i] + t[2 * i + 1] + b[2 * i] + b[2 * i + 1]) >> 2);
    }
}

// The blur adds each tap's product rounded down, (s * k) >> 8; the weights
// sum to at most 256, so a sum never passes 255, and packing only limits it.
void BlurAccumulate(uint16_t* acc, const uint8_t* s, size_t n, uint32_t k) {
    // The row is added to what acc already holds, so the caller clears it before the first tap.
    // Weights 64, 128 and 64 over bytes of 255 add 63 + 127 + 63 = 253: each tap loses its own
    // fraction.
    for (size_t i = 0; i < n; ++i) {
        acc[i] = static_cast<uint16_t>(acc[i] + ((s[i] * k) >> 8));
    }
}

void BlurPack(uint8_t* d, const uint16_t* acc, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        d[i] = static_cast<uint8_t>(std::min<uint32_t>(acc[i], 255));
    }
}

void Premultiply(uint8_t* d, const uint8_t* s, size_t n) {
    for (size_t i = 0; i < n; ++i, d += 4, s += 4) {
        const uint32_t a = s[3];
        uint32_t v = Load32(s);
        if (a == 0) {
            v = 0;
        } else if (a != 255) {
            uint32_t r = a << 24;
            for (int c = 0; c < 3; ++c) {
                // Colour 200 with alpha 128 gives (200 * 129) >> 8 = 100. The result is built in r
                // and stored after all source bytes are read, so d may equal s.
                r |= ((s[c] * (a + 1)) >> 8) << (8 * c);
            }
            v = r;
        }
        Store32(d, v);
    }
}

void Unpremultiply(uint8_t* d, const uint8_t* s, size_t n) {
    for (size_t i = 0; i < n; ++i, d += 4, s += 4) {
        const uint32_t a = s[3];
        uint32_t v = Load32(s);
        if (a != 0 && a != 255) {
            // A reciprocal with 14 fraction bits, of which 6 remain after the product with the
            // byte's scale of 255 is taken in. Alpha 128 gives q = 128, and colour 100 returns to
            // (100 * 128) >> 6 = 200. Colour 200 with alpha 100 would give 509 and is limited to
            // 255. Alpha 0 has no reciprocal, so that pixel passes unchanged.
            const uint32_t q = 16384 / a;
            uint32_t r = a << 24;
            for (int c = 0; c < 3; ++c) {
                r |= std::min<uint32_t>(255, (s[c] * q) >> 6) << (8 * c);
            }
            v = r;
        }
        Store32(d, v);
    }
}

void SwapRedBlue(uint8_t* d, const uint8_t* s, size_t n) {
    for (size_t i = 0; i < n; ++i, d += 4, s += 4) {
        const uint32_t v = Load32(s);
        Store32(d, (v & 0xFF00FF00u) | ((v >> 16) & 0xFF) | ((v & 0xFF) << 16));
    }
}

void SwapRedBlueOpaque(uint8_t* d, const uint8_t* s, size_t n) {
    for (size_t i = 0; i < n; ++i, d += 4, s += 4) {
        const uint32_t v = Load32(s);
        Store32(d, 0xFF000000u | (v & 0x0000FF00u) | ((v >> 16) & 0xFF) | ((v & 0xFF) << 16));
    }
}

void Opaque(uint8_t* d, const uint8_t* s, size_t n) {
    for (size_t i = 0; i < n; ++i, d += 4, s += 4) {
        Store32(d, Load32(s) | 0xFF000000u);
    }
}

void GrayToRgb(uint8_t* d, const uint8_t* s, size_t n) {
    for (size_t i = 0; i < n; ++i, d += 4, s += 4) {
        // Byte 0 is copied to all four bytes, alpha included, so a grey of 128 also becomes an
        // alpha of 128.
        Store32(d, s[0] * 0x01010101u);
    }
}

void RgbToGray(uint8_t* d, const uint8_t* s, size_t n) {
    for (size_t i = 0; i < n; ++i, d += 4, s += 4) {
        const uint32_t g = (75 * s[2] + 149 * s[1] + 32 * s[0]) >> 8;
        Store32(d, (uint32_t(s[3]) << 24) | (g * 0x010101u));
    }
}

int Clamp255(int v) {
    return v < 0 ? 0 : (v > 255 ? 255 : v);
}

void RgbToYuv(uint8_t* d, const uint8_t* s, size_t n) {
    for (size_t i = 0; i < n; ++i, d += 4, s += 4) {
        const int b = s[0], g = s[1], r = s[2];
        const int y = std::min(149 * g + 75 * r + 32 * b, 0xFF00) >> 8;
        // Each chroma has weights that cancel on grey, leaving the offset 32768, which is 128
        // after the shift. Pure blue reaches 128 * 255 + 32768 = 65408, above 0xFF00, and is
        // limited so that the byte is 255.
        const int u = std::clamp(128 * b + 32768 - 85 * g - 43 * r, 0, 0xFF00) >> 8;
        const int v = std::clamp(121 * r - 100 * g - 21 * b + 0x8000, 0, 0xFF00) >> 8;
        Store32(d, (uint32_t(s[3]) << 24) | (uint32_t(v) << 16) | (uint32_t(u) << 8) | uint32_t(y));
    }
}

void YuvToRgb(uint8_t* d, const uint8_t* s, size_t n) {
    for (size_t i = 0; i < n; ++i, d += 4, s += 4) {
        const int y = s[0], u = s[1] - 128, v = s[2] - 128;
        const int r = Clamp255(y + ((3 * v) >> 1));
        // The shifts round toward minus infinity for negative chroma, and the vector forms use
        // arithmetic shifts to match. With y = 100, u = 128 and v = 148 the result is red 130,
        // green 100 - 15 = 85 and blue 100.
        const int g = Clamp255(y - ((3 * u) >> 3) - (((3 * v) >> 1) >> 1));
        const int b = Clamp255(y + ((7 * u) >> 2));
        Store32(d, (uint32_t(s[3]) << 24) | (uint32_t(r) << 16) | (uint32_t(g) << 8) | uint32_t(b));
    }
}

void RgbToHsb(uint8_t* d, const uint8_t* s, size_t n) {
    for (size_t i = 0; i < n; ++i, d += 4, s += 4) {
        int c[3] = {s[2], s[1], s[0]};  // r, g, b
        const int mn = std::min({c[0], c[1], c[2]}), mx = std::max({c[0], c[1], c[2]});
        const int l = (mn + mx + 1) >> 1;
        int sat = 0;
        // Both branches rescale the bytes to what they would be at middle lightness 128, measuring
        // from 255 for bright pixels and from 0 for dark ones. At l = 64 the factor k is 512,
        // which doubles each byte. Lightness 0 is black and skips both, which also avoids dividing
        // by zero.
        if (l > 128) {
            const int k = (((256 - l) >> 1) + 0x8000) / (256 - l);
            for (int& e : c) {
                e = (((e - 255) * k) >> 8) + 256;
            }
            sat = -128 - (((mn - 255) * k) >> 8);
        } else if (l > 0) {
            const int k = ((l >> 1) + 0x8000) / l;
            for (int& e : c) {
                e = (e * k) >> 8;
            }
            sat = ((mx * k) >> 8) - 128;
        }
        const int S = (2 * sat >= 256 || 2 * sat < 0) ? 255 : 2 * sat;
        if (S != 0) {
            // Stretches the distances from 128 so that the hue is read at full saturation. Pure
            // red has l = 128 and S = 254, so k2 = 257; its 255 stays 255 and its 0 becomes -1,
            // limited to 0.
            const int k2 = ((S >> 1) + 0xFF00) / S;
            for (int& e : c) {
                e = Clamp255((((e - 128) * k2) >> 8) + 128);
            }
        }
        const int r = c[0], g = c[1], b = c[2];
        int h;
        // The hue circle has 256 steps with red at 0, green at 85 and blue near 171. The middle
        // channel moves the hue by up to 42 steps from the nearest of these. Red with blue 128
        // gives -21, which the mask at the store wraps to 235.
        if (r < g) {
            h = g < b ? 171 - ((g * 43) >> 8) : b < r ? 85 - ((r * 43) >> 8) : 85 + ((b * 43) >> 8);
        } else {
            h = r < b ? 171 + ((r * 43) >> 8) : g < b ? 0 - ((b * 43) >> 8) : (g * 43) >> 8;
        }
        Store32(d, (uint32_t(s[3]) << 24) | (uint32_t(h & 0xFF) << 16) | (uint32_t(S) << 8) |
                       uint32_t(l));
    }
}

void HsbToRgb(uint8_t* d, const uint8_t* s, size_t n) {
    for (size_t i = 0; i < n; ++i, d += 4, s += 4) {
        const int l = s[0], sat = s[1], h = s[2];
        int out[3];
        const int centres[3] = {0, 85, 170};  // red, green, blue
        for (int j = 0; j < 3; ++j) {
            int dh = h - centres[j];
            // Red lies at both ends of the circle, so hue 200 must count as 56 steps before red,
            // not 200 after it.
            if (j == 0 && h > 128) {
                dh = h - 256;
            }
            // A flat-topped slope around each centre: 255 up to a distance of 42, 5 at a distance
            // of 85 and 0 from 86 on.
            const int base = Clamp255(((86 - std::abs(dh)) * 1518) >> 8) - 128;
            // Saturation pulls the channel toward 128, and lightness then scales it from 0 or from
            // 255. Saturation 0 gives v = 128, so l = 100 comes back as 100 and l = 200 as 200 in
            // each channel.
            const int v = ((sat * base) >> 8) + 128;
            out[j] = l <= 128 ? (l * v) >> 7 : (((v - 255) * (255 - l)) >> 7) + 255;
        }
        Store32(d, (uint32_t(s[3]) << 24) | (uint32_t(out[0]) << 16) | (uint32_t(out[1]) << 8) |
                       uint32_t(out[2]));
    }
}

void Unpack8(uint8_t* d, const uint8_t* s, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        Store32(d + 4 * i, 0xFF000000u | (s[i] * 0x010101u));
    }
}

void Unpack565(uint8_t* d, const uint8_t* s, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        const uint32_t w = s[2 * i] | (s[2 * i + 1] << 8);
        const uint32_t r5 = w >> 11, g6 = (w >> 5) & 0x3F, b5 = w & 0x1F;
        // The top bits are repeated below the value so that the full range is reached: 31 becomes
        // 255 and 16 becomes 132, where a bare shift would end at 248.
        const uint32_t r = (r5 << 3) | (r5 >> 2), g = (g6 << 2) | (g6 >> 4),
                       b = (b5 << 3) | (b5 >> 2);
        Store32(d + 4 * i, 0xFF000000u | (r << 16) | (g << 8) | b);
    }
}

void Unpack4444(uint8_t* d, const uint8_t* s, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        const uint32_t w = s[2 * i] | (s[2 * i + 1] << 8);
        // Times 17 repeats the nibble, so 15 becomes 255 and 8 becomes 136. Red sits in the top
        // nibble and alpha in the lowest.
        const uint32_t r = (w >> 12) * 17, g = ((w >> 8) & 15) * 17, b = ((w >> 4) & 15) * 17,
                       a = (w & 15) * 17;
        Store32(d + 4 * i, (a << 24) | (r << 16) | (g << 8) | b);
    }
}

void Unpack24(uint8_t* d, const uint8_t* s, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        Store32(d + 4 * i, 0xFF000000u | (uint32_t(s[3 * i + 2]) << 16) |
                               (uint32_t(s[3 * i + 1]) << 8) | s[3 * i]);
    }
}

// A 4:2:2 unpacker: byte positions of Y0, U, Y1 and V in a pair.
template <int Y0, int U, int Y1, int V>
void Unpack422(uint8_t* d, const uint8_t* s, size_t n) {
    size_t i = 0;
    for (; i + 2 <= n; i += 2, s += 4, d += 8) {
        // Both pixels of a pair share this chroma; alpha is set to 255 because the source has
        // none.
        const uint32_t uv = (uint32_t(s[U]) << 8) | (uint32_t(s[V]) << 16) | 0xFF000000u;
        const uint32_t p0 = uv | s[Y0], p1 = uv | s[Y1];
        std::memcpy(d, &p0, 4);
        std::memcpy(d + 4, &p1, 4);
    }
    if (i < n) {
        // A lone last pixel owns the first two bytes of its pair only; the
        // chroma it lacks is neutral.
        const uint32_t u = U < 2 ? s[U] : 128, v = V < 2 ? s[V] : 128;
        const uint32_t y = Y0 < 2 ? s[Y0] : s[Y1];
        const uint32_t p = 0xFF000000u | (v << 16) | (u << 8) | y;
        std::memcpy(d, &p, 4);
    }
}

// A 4:2:2 row to 32-bit RGB, through a short run of unpacked pixels at a time.
template <int Y0, int U, int Y1, int V>
void Yuv422ToRgb(uint8_t* d, const uint8_t* s, size_t n) {
    constexpr size_t kRun = 64;  // even: whole pairs but for the row's last
    uint8_t run[kRun * 4];
    // Rows are cut at an even pixel count so that no pair is split between runs; a split pair
    // would take neutral chroma in mid-row.
    for (size_t i = 0; i < n; i += kRun) {
        const size_t k = std::min(kRun, n - i);
        Unpack422<Y0, U, Y1, V>(run, s + 2 * i, k);
        YuvToRgb(d + 4 * i, run, k);
    }
}

void ApplyPalette(uint8_t* p, size_t n, const uint32_t* pPalette) {
    for (size_t i = 0; i < n; ++i) {
        // The index is read from byte 0 before the entry overwrites the pixel. The palette must
        // reach the highest index present, 255 at most.
        Store32(p + 4 * i, pPalette[p[4 * i]]);
    }
}

void UnpackPalette8(uint8_t* d, const uint8_t* s, size_t n, const uint32_t* pPalette) {
    for (size_t i = 0; i < n; ++i) {
        Store32(d + 4 * i, pPalette[s[i]]);
    }
}

void Pack8(uint8_t* d, const uint8_t* s, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        d[i] = s[4 * i];
    }
}

void Pack565(uint8_t* d, const uint8_t* s, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        const uint32_t v = Load32(s + 4 * i);
        // Low bits are dropped, not rounded: red 135 becomes 16, which Unpack565 turns into 132.
        const auto w =
            static_cast<uint16_t>(((v >> 8) & 0xF800) | ((v >> 5) & 0x07E0) | ((v >> 3) & 0x001F));
        std::memcpy(d + 2 * i, &w, 2);
    }
}

void Pack4444(uint8_t* d, const uint8_t* s, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        const uint32_t v = Load32(s + 4 * i);
        const auto w = static_cast<uint16_t>(((v >> 8) & 0xF000) | ((v >> 4) & 0x0F00) |
                                             (v & 0x00F0) | (v >> 28));
        std::memcpy(d + 2 * i, &w, 2);
    }
}

void Pack24(uint8_t* d, const uint8_t* s, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        d[3 * i] = s[4 * i];
        d[3 * i + 1] = s[4 * i + 1];
        d[3 * i + 2] = s[4 * i + 2];
    }
}

}  // namespace

const MGLPixelRows& mglPixelRowsPlain() {
    // Built once on first use and constant from then on, so references to it stay valid. The null
    // pfnTone32 must be tested before it is called.
    static const MGLPixelRows rows = {
        .pName = "plain",
        .pfnFill32 = Fill32,
        .pfnFill16 = Fill16,
        .pfnFill24 = Fill24,
        .pfnBlend = Blend,
        .pfnAdd = Add,
        .pfnMultiply = Multiply,
        .pfnHalf = Half,
        .pfnPutChannel = PutChannel,
        .pfnTurn32 = Turn32,
        .pfnTone32 = nullptr,
        .pfnMultiplyAlpha = MultiplyAlpha,
        .pfnGray = Gray,
        .pfnAlphaMask = AlphaMask,
        .pfnHalve32 = Halve32,
        .pfnHalve8 = Halve8,
        .pfnBlurAccumulate = BlurAccumulate,
        .pfnBlurPack = BlurPack,
        .pfnPremultiply = Premultiply,
        .pfnUnpremultiply = Unpremultiply,
        .pfnSwapRedBlue = SwapRedBlue,
        .pfnSwapRedBlueOpaque = SwapRedBlueOpaque,
        .pfnOpaque = Opaque,
        .pfnGrayToRgb = GrayToRgb,
        .pfnRgbToGray = RgbToGray,
        .pfnRgbToYuv = RgbToYuv,
        .pfnYuvToRgb = YuvToRgb,
        .pfnRgbToHsb = RgbToHsb,
        .pfnHsbToRgb = HsbToRgb,
        .pfnUnpack8 = Unpack8,
        .pfnUnpack565 = Unpack565,
        .pfnUnpack4444 = Unpack4444,
        .pfnUnpack24 = Unpack24,
        .pfnUnpackYuyv = Unpack422<0, 1, 2, 3>,
        .pfnUnpackYvyu = Unpack422<0, 3, 2, 1>,
        .pfnUnpackUyvy = Unpack422<1, 0, 3, 2>,
        .pfnApplyPalette = ApplyPalette,
        .pfnUnpackPalette8 = UnpackPalette8,
        .pfnPack8 = Pack8,
        .pfnPack565 = Pack565,
        .pfnPack4444 = Pack4444,
        .pfnPack24 = Pack24,
        .pfnYuyvToRgb = Yuv422ToRgb<0, 1, 2, 3>,
        .pfnYvyuToRgb = Yuv422ToRgb<0, 3, 2, 1>,
        .pfnUyvyToRgb = Yuv422ToRgb<1, 0, 3, 2>,
    };
    return rows;
}

const MGLPixelRows& mglPixelRows() {
    if (vslEnabledProcessorType & VSL_PROCESSOR_SSE2) {
        // Relaxed order is enough because the flag guards no other data. The AVX2 table is
        // considered only when the SSE2 bit is set, so clearing that bit forces the plain form; a
        // null AVX2 table falls through to SSE2.
        if (g_bWideRegisters.load(std::memory_order_relaxed)) {
            if (const MGLPixelRows* pAvx2 = mglPixelRowsAvx2()) {
                return *pAvx2;
            }
        }
        return mglPixelRowsSse2();
    }
    return mglPixelRowsPlain();
}

// Returns the previous setting, so that a caller can restore it. A table reference obtained
// earlier is not affected; the next call of mglPixelRows sees the change.
bool mglSetImageWideRegisters(bool bUse) {
    return g_bWideRegisters.exchange(bUse);
}

}  // namespace MirelGL
