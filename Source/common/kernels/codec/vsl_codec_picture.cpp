// The older picture decoder's kernels.
#include "common/kernels/codec/vsl_codec_picture.h"

#include <emmintrin.h>
#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "common/kernels/codec/vsl_codec_internal.h"
#include "common/kernels/vsl_processor.h"
#include "common/kernels/vsl_transform.h"
#include "platform/core/cpu.h"

namespace {

bool UseMmx() {
    return (vslEnabledProcessorType & VSL_PROCESSOR_MMX) != 0;
}

bool UseSse() {
    return (vslEnabledProcessorType & VSL_PROCESSOR_SSE) != 0;
}

int16_t Saturate16(int64_t v) {
    return int16_t(std::clamp<int64_t>(v, -32768, 32767));
}

// Plane a += plane b, byte by byte modulo 256.
void AddPlane(VSLBlockContext* c, uint32_t a, uint32_t b) {
    if (a >= c->nPlanes || b >= c->nPlanes)
        return;
    uint8_t* pa = c->pBlock + size_t(a) * c->nPlaneSize;
    const uint8_t* pb = c->pBlock + size_t(b) * c->nPlaneSize;
    uint32_t i = 0;
    for (; i + 16 <= c->nPlaneSize; i += 16) {
        const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pa + i));
        const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pb + i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(pa + i), _mm_add_epi8(va, vb));
    }
    for (; i < c->nPlaneSize; ++i)
        pa[i] = uint8_t(pa[i] + pb[i]);
}

// Running sums of 16 bytes from a carry byte, modulo 256: the sums of 1, 2,
// 4 and 8 neighbours to the left, then the carry added to each.
inline __m128i PictureRunningSum16(__m128i v, uint8_t carry) {
    v = _mm_add_epi8(v, _mm_slli_si128(v, 1));
    v = _mm_add_epi8(v, _mm_slli_si128(v, 2));
    v = _mm_add_epi8(v, _mm_slli_si128(v, 4));
    v = _mm_add_epi8(v, _mm_slli_si128(v, 8));
    return _mm_add_epi8(v, _mm_set1_epi8(char(carry)));
}

void OpNone(VSLBlockContext*) {}
void Op5(VSLBlockContext* c) {
    AddPlane(c, 1, 0);
}
void Op6(VSLBlockContext* c) {
    AddPlane(c, 2, 0);
}
void Op7(VSLBlockContext* c) {
    AddPlane(c, 1, 0);
    AddPlane(c, 2, 0);
}
void Op9(VSLBlockContext* c) {
    AddPlane(c, 0, 1);
}
void Op10(VSLBlockContext* c) {
    AddPlane(c, 2, 1);
}
void Op11(VSLBlockContext* c) {
    AddPlane(c, 0, 1);
    AddPlane(c, 2, 1);
}
void Op13(VSLBlockContext* c) {
    AddPlane(c, 0, 2);
}
void Op14(VSLBlockContext* c) {
    AddPlane(c, 1, 2);
}
void Op15(VSLBlockContext* c) {
    AddPlane(c, 0, 2);
    AddPlane(c, 1, 2);
}

// The transform matrix: row x, column u, close to 16384 cos((2x + 1) u pi / 16).
constexpr int32_t kIdct[8][8] = {
    {16385, 16069, 15137, 13623, 11585, 9103, 6271, 3197},
    {16385, 13623, 6271, -3196, -11585, -16069, -15137, -9102},
    {16385, 9103, -6270, -16069, -11585, 3197, 15137, 13623},
    {16385, 3197, -15137, -9102, 11585, 13623, -6270, -16069},
    {16385, -3196, -15137, 9103, 11585, -13623, -6270, 16069},
    {16385, -9102, -6270, 16069, -11585, -3196, 15137, -13623},
    {16385, -13623, 6271, 3197, -11585, 16069, -15137, 9103},
    {16385, -16069, 15137, -13623, 11585, -9102, 6271, -3196},
};

// Whether every value lies within +-16000: eight products with the matrix
// then sum within 32 bits, and the vector passes below give exactly the
// 64-bit sums' results.
bool SmallValues(const int16_t* p) {
    const __m128i hi = _mm_set1_epi16(16000), lo = _mm_set1_epi16(-16000);
    __m128i bad = _mm_setzero_si128();
    for (int i = 0; i < 64; i += 8) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        bad = _mm_or_si128(bad, _mm_or_si128(_mm_cmpgt_epi16(v, hi), _mm_cmplt_epi16(v, lo)));
    }
    return _mm_movemask_epi8(bad) == 0;
}

// The matrix in the layouts of the vector passes: for the rows, pair p of
// inputs (2p, 2p + 1) against outputs 4h..4h + 3; for the columns, the pair
// (T[y][2p], T[y][2p + 1]) repeated.
struct VectorMatrix {
    alignas(16) int16_t rows[4][2][8];
    alignas(16) int16_t columns[8][4][8];
    VectorMatrix() {
        for (int p = 0; p < 4; ++p)
            for (int h = 0; h < 2; ++h)
                for (int i = 0; i < 4; ++i) {
                    rows[p][h][2 * i] = int16_t(kIdct[4 * h + i][2 * p]);
                    rows[p][h][2 * i + 1] = int16_t(kIdct[4 * h + i][2 * p + 1]);
                }
        for (int y = 0; y < 8; ++y)
            for (int p = 0; p < 4; ++p)
                for (int i = 0; i < 4; ++i) {
                    columns[y][p][2 * i] = int16_t(kIdct[y][2 * p]);
                    columns[y][p][2 * i + 1] = int16_t(kIdct[y][2 * p + 1]);
                }
    }
};

const VectorMatrix& Matrix() {
    static const VectorMatrix m;
    return m;
}

__m128i LoadM(const int16_t* p) {
    return _mm_load_si128(reinterpret_cast<const __m128i*>(p));
}

// First pass on small values: out[v][x] = sat16((sum_u T[x][u] in[v][u]) >> s).
// Only the rows whose bit in nRows is set and the first kPairs column pairs
// hold non-zero values; the other rows transform to zeros.
template <int kPairs>
void RowsVector(const int16_t* in, int16_t* out, int nShift, uint32_t nRows) {
    const VectorMatrix& m = Matrix();
    const __m128i count = _mm_cvtsi32_si128(nShift);
    for (int v = 0; v < 8; ++v) {
        if (((nRows >> v) & 1) == 0) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + v * 8), _mm_setzero_si128());
            continue;
        }
        const __m128i row = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + v * 8));
        const __m128i pairs[4] = {_mm_shuffle_epi32(row, 0x00), _mm_shuffle_epi32(row, 0x55),
                                  _mm_shuffle_epi32(row, 0xAA), _mm_shuffle_epi32(row, 0xFF)};
        __m128i lo = _mm_madd_epi16(pairs[0], LoadM(m.rows[0][0]));
        __m128i hi = _mm_madd_epi16(pairs[0], LoadM(m.rows[0][1]));
        for (int p = 1; p < kPairs; ++p) {
            lo = _mm_add_epi32(lo, _mm_madd_epi16(pairs[p], LoadM(m.rows[p][0])));
            hi = _mm_add_epi32(hi, _mm_madd_epi16(pairs[p], LoadM(m.rows[p][1])));
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + v * 8),
                         _mm_packs_epi32(_mm_sra_epi32(lo, count), _mm_sra_epi32(hi, count)));
    }
}

// Second pass on small values: out[y][x] = sat16((sum_v T[y][v] in[v][x]) >> s).
// Only the first kPairs pairs of rows (2p, 2p + 1) hold non-zero values.
template <int kPairs>
void ColumnsVector(const int16_t* in, int16_t* out, int nShift) {
    const VectorMatrix& m = Matrix();
    const __m128i count = _mm_cvtsi32_si128(nShift);
    __m128i lo[kPairs], hi[kPairs];
    for (int p = 0; p < kPairs; ++p) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * p));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * p + 8));
        lo[p] = _mm_unpacklo_epi16(a, b);
        hi[p] = _mm_unpackhi_epi16(a, b);
    }
    for (int y = 0; y < 8; ++y) {
        __m128i l = _mm_madd_epi16(lo[0], LoadM(m.columns[y][0]));
        __m128i h = _mm_madd_epi16(hi[0], LoadM(m.columns[y][0]));
        for (int p = 1; p < kPairs; ++p) {
            const __m128i c = LoadM(m.columns[y][p]);
            l = _mm_add_epi32(l, _mm_madd_epi16(lo[p], c));
            h = _mm_add_epi32(h, _mm_madd_epi16(hi[p], c));
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + y * 8),
                         _mm_packs_epi32(_mm_sra_epi32(l, count), _mm_sra_epi32(h, count)));
    }
}

// The number of leading pairs (1 to 4) that hold every set bit of a 4-bit
// mask of pairs (at least one pair).
inline int PairsInUse(uint32_t nPairMask) {
    return nPairMask >= 8 ? 4 : nPairMask >= 4 ? 3 : nPairMask >= 2 ? 2 : 1;
}

// The rows of a block that hold a non-zero value (bit v for row v) and the
// column pairs that do (bit p for columns 2p and 2p + 1), and whether every
// value lies within +-16000 (as SmallValues).
uint32_t NonZeroRows(const int16_t* p, bool* pSmall, uint32_t* pColumnPairs) {
    const __m128i top = _mm_set1_epi16(16000), bottom = _mm_set1_epi16(-16000);
    const __m128i zero = _mm_setzero_si128();
    __m128i bad = zero, any = zero;
    uint32_t nRows = 0;
    for (int v = 0; v < 8; ++v) {
        const __m128i row = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 8 * v));
        bad = _mm_or_si128(bad,
                           _mm_or_si128(_mm_cmpgt_epi16(row, top), _mm_cmplt_epi16(row, bottom)));
        any = _mm_or_si128(any, row);
        nRows |= uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi16(row, zero)) != 0xFFFF) << v;
    }
    *pSmall = _mm_movemask_epi8(bad) == 0;
    *pColumnPairs = uint32_t(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(any, zero)))) ^ 0xFu;
    return nRows;
}

// The AVX2 forms of the vector passes (below), and whether they are used.
bool PictureUseAvx2();
__attribute__((target("avx2"))) void PictureRowsWide(const int16_t* in, int16_t* out, int nShift,
                                                     uint32_t nRows, int nPairs);
__attribute__((target("avx2"))) void PictureColumnsWide(const int16_t* in, int16_t* out, int nShift,
                                                        int nPairs);
// The looks of IdctInteger at a block, two rows a register: 0 when every
// value but the first is zero; otherwise 1 with the non-zero rows and column
// pairs and whether the values are small (as NonZeroRows).
__attribute__((target("avx2"))) int PictureScanWide(const int16_t* p, uint32_t* pRows,
                                                    uint32_t* pColumnPairs, bool* pSmall);
// SmallValues, two rows a register.
__attribute__((target("avx2"))) bool PictureSmallWide(const int16_t* p);

// A block holding a DC value alone transforms to one flat value (nothing to
// do for a block of zeros).
inline void PictureFlatDC(int16_t* b, int nShift1, int nShift2) {
    if (b[0] == 0)
        return;
    const int16_t t = Saturate16((int64_t(16385) * b[0]) >> nShift1);
    const int16_t v = Saturate16((int64_t(16385) * t) >> nShift2);
    const __m128i flat = _mm_set1_epi16(v);
    for (int i = 0; i < 64; i += 8)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(b + i), flat);
}

// The integer transform with the two stage shifts; sums are kept in 64 bits
// so that large coefficients saturate instead of wrapping. Blocks of small
// values take the vector passes, which give the same results; a block of
// zeros stays zero, and one of its DC value alone becomes flat (every
// matrix entry of column 0 is 16385).
void IdctInteger(int16_t* b, int nLimit, int nShift1, int nShift2) {
    int16_t tmp[8][8];
    bool bSmall = false;
    uint32_t nRows = 0xFF, nColumnPairs = 0xF;
    const bool bWide = nLimit == 8 && PictureUseAvx2();
    if (bWide) {
        if (PictureScanWide(b, &nRows, &nColumnPairs, &bSmall) == 0) {
            PictureFlatDC(b, nShift1, nShift2);
            return;
        }
    } else if (nLimit == 8) {
        // Blocks of zeros and of a DC value alone (the most common) are told
        // apart before the rows are looked at one by one.
        __m128i rest = _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b)),
                                     _mm_setr_epi16(0, -1, -1, -1, -1, -1, -1, -1));
        for (int i = 8; i < 64; i += 8)
            rest = _mm_or_si128(rest, _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i)));
        if (_mm_movemask_epi8(_mm_cmpeq_epi16(rest, _mm_setzero_si128())) == 0xFFFF) {
            PictureFlatDC(b, nShift1, nShift2);
            return;
        }
        nRows = NonZeroRows(b, &bSmall, &nColumnPairs);
    }
    if (nLimit == 8 && bSmall && bWide) {
        PictureRowsWide(b, &tmp[0][0], nShift1, nRows, PairsInUse(nColumnPairs));
    } else if (nLimit == 8 && bSmall) {
        switch (PairsInUse(nColumnPairs)) {
            case 1:
                RowsVector<1>(b, &tmp[0][0], nShift1, nRows);
                break;
            case 2:
                RowsVector<2>(b, &tmp[0][0], nShift1, nRows);
                break;
            case 3:
                RowsVector<3>(b, &tmp[0][0], nShift1, nRows);
                break;
            default:
                RowsVector<4>(b, &tmp[0][0], nShift1, nRows);
                break;
        }
    } else {
        for (int v = 0; v < 8; ++v) {
            for (int x = 0; x < 8; ++x) {
                int64_t sum = 0;
                if (v < nLimit)
                    for (int u = 0; u < nLimit; ++u)
                        sum += int64_t(kIdct[x][u]) * b[v * 8 + u];
                tmp[v][x] = Saturate16(sum >> nShift1);
            }
        }
    }
    if (nLimit == 8 && (bWide ? PictureSmallWide(&tmp[0][0]) : SmallValues(&tmp[0][0]))) {
        // A zero row of the block gives a zero row of the first pass.
        const uint32_t nRowPairs = (nRows | (nRows >> 1)) & 0x55u;
        const int nPairs = PairsInUse((nRowPairs & 1) | ((nRowPairs >> 1) & 2) |
                                      ((nRowPairs >> 2) & 4) | ((nRowPairs >> 3) & 8));
        if (bWide) {
            PictureColumnsWide(&tmp[0][0], b, nShift2, nPairs);
            return;
        }
        switch (nPairs) {
            case 1:
                ColumnsVector<1>(&tmp[0][0], b, nShift2);
                break;
            case 2:
                ColumnsVector<2>(&tmp[0][0], b, nShift2);
                break;
            case 3:
                ColumnsVector<3>(&tmp[0][0], b, nShift2);
                break;
            default:
                ColumnsVector<4>(&tmp[0][0], b, nShift2);
                break;
        }
        return;
    }
    for (int y = 0; y < 8; ++y) {
        for (int x = 0; x < 8; ++x) {
            int64_t sum = 0;
            for (int v = 0; v < nLimit; ++v)
                sum += int64_t(kIdct[y][v]) * tmp[v][x];
            b[y * 8 + x] = Saturate16(sum >> nShift2);
        }
    }
}

// The floating-point transform: columns, then rows, then the factor.
void IdctFloat(int16_t* b, int nLimit, float fFactor) {
    float f[64], cols[64], out[64], src[8], work[8];
    for (int v = 0; v < 8; ++v)
        for (int u = 0; u < 8; ++u)
            f[v * 8 + u] = (v < nLimit && u < nLimit) ? float(b[v * 8 + u]) : 0.0f;
    for (int u = 0; u < 8; ++u) {
        float col[8];
        for (int v = 0; v < 8; ++v)
            src[v] = f[v * 8 + u];
        vslInverseDCT(col, src, 1, work, 3);
        for (int y = 0; y < 8; ++y)
            cols[y * 8 + u] = col[y];
    }
    for (int y = 0; y < 8; ++y) {
        std::memcpy(src, cols + y * 8, sizeof(src));
        vslInverseDCT(out + y * 8, src, 1, work, 3);
    }
    for (float& v : out)
        v *= fFactor;
    vslFloatToInt16(b, 1, out, 64);
}

// The table of block b of a macroblock: 0 luma (and alpha), 1 colour.
int BlockTable(uint32_t nSampling, uint32_t b) {
    if (b < 4)
        return 0;
    if (nSampling == VSL_SAMPLING_FULL_COLOR)
        return b < 12 ? 1 : 0;
    return b < 6 ? 1 : 0;
}

bool BlocksFit(const VSLBlockContext* c) {
    const uint32_t n = c->nBlocksPerMacroblock;
    if (n == 4 && c->nPlanes == 1 &&
        (c->nSampling == VSL_SAMPLING_FULL_COLOR || c->nSampling == VSL_SAMPLING_HALF_COLOR))
        return true;
    if (c->nSampling == VSL_SAMPLING_FULL_COLOR)
        return n == 12 || n == 16;
    if (c->nSampling == VSL_SAMPLING_HALF_COLOR)
        return n == 6 || n == 10;
    return false;
}

// The expansion of one quantisation table with scale code q.
void ExpandTable(const uint8_t* t, int32_t q, uint16_t* out) {
    const int32_t h = q >> 1, e = h + 3;
    for (int k = 0; k < 64; ++k) {
        uint64_t v = uint64_t(t[k]) + 1;
        if (e >= 0)
            v <<= std::min(e, 40);
        if (q & 1)
            v += v >> 1;
        if (e < 0)
            v >>= std::min(-e, 63);
        out[k] = uint16_t(v);
    }
}

// The folded expansion: the table value, and the right shift of the product.
void ExpandFolded(const uint8_t* t, int32_t q, uint16_t* out, int32_t* pShift) {
    const int32_t odd = q & 1;
    const int32_t left = q >= 0 ? q >> 1 : 0;
    *pShift = std::min(q >= 0 ? odd : odd - (q >> 1), 15);
    // Eight entries a step: (T + 1) (tripled) fits in 16 bits, and a 16-bit
    // shift keeps the low bits of the product as the cast does (a shift of
    // 16 or more gives 0).
    const __m128i one = _mm_set1_epi16(1), count = _mm_cvtsi32_si128(left);
    for (int k = 0; k < 64; k += 8) {
        const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(t + k));
        __m128i v = _mm_add_epi16(_mm_unpacklo_epi8(bytes, _mm_setzero_si128()), one);
        if (odd)
            v = _mm_add_epi16(_mm_add_epi16(v, v), v);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k), _mm_sll_epi16(v, count));
    }
}

// Whether every zigzag index is at most 63, and whether the indices name
// every position once. A macro block after another with the same order (the
// usual case) compares the order with the one checked last on its thread.
bool CheckZigzag(const uint8_t* zigzag, bool* pPermutation) {
    thread_local uint8_t lastOrder[64];
    thread_local int nLast = -1;  // -1 none, else 0 or 1: a permutation
    if (nLast >= 0) {
        __m128i diff = _mm_setzero_si128();
        for (int i = 0; i < 64; i += 16)
            diff = _mm_or_si128(
                diff,
                _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(zigzag + i)),
                              _mm_loadu_si128(reinterpret_cast<const __m128i*>(lastOrder + i))));
        if (_mm_movemask_epi8(_mm_cmpeq_epi8(diff, _mm_setzero_si128())) == 0xFFFF) {
            *pPermutation = nLast == 1;
            return true;
        }
    }
    uint64_t nNamed = 0;
    for (int i = 0; i < 64; ++i) {
        if (zigzag[i] > 63)
            return false;
        nNamed |= uint64_t(1) << zigzag[i];
    }
    std::memcpy(lastOrder, zigzag, 64);
    nLast = nNamed == ~uint64_t(0) ? 1 : 0;
    *pPermutation = nLast == 1;
    return true;
}

// The movie lapped step's rotation of one pair: a' = (p b + q a) >> 14,
// b' = (q b - p a) >> 14.
inline void LapRotate(int32_t& a, int32_t& b, int32_t p, int32_t q) {
    const int32_t na = (p * b + q * a) >> 14;
    const int32_t nb = (q * b - p * a) >> 14;
    a = na;
    b = nb;
}

// Lapped stage constants: the integer definition and the vector form's.
struct LotConstants {
    int64_t a, b, c, d, e, f;
    bool saturate;
};
constexpr LotConstants kLotInteger = {22236, 24068, 15103, 29080, 7931, 31794, false};
constexpr LotConstants kLotVector = {22237, 24069, 15103, 29081, 7931, 31795, true};

int16_t Store(const LotConstants& k, int64_t v) {
    return k.saturate ? Saturate16(v) : int16_t(uint16_t(uint64_t(v)));
}

void Lot(int16_t* X, int16_t* L, int16_t* U, const LotConstants& k) {
    // 1. Columns: the odd rows rotated.
    for (int j = 0; j < 8; ++j) {
        int16_t* r = X + j;
        const int64_t r1 = r[8], r3 = r[24], r5 = r[40], r7 = r[56];
        const int64_t t1 = (r5 * k.e + r7 * k.f) >> 11;
        const int64_t n7 = (r7 * k.e - r5 * k.f) >> 13;
        int64_t s = r3 * 16;
        const int64_t t2 = (s * k.c + t1 * k.d) >> 15;
        const int64_t n5 = (t1 * k.c - s * k.d) >> 17;
        s = r1 * 16;
        const int64_t n1 = (s * k.a + t2 * k.b) >> 17;
        const int64_t n3 = (t2 * k.a - s * k.b) >> 17;
        r[8] = Store(k, n1);
        r[24] = Store(k, n3);
        r[40] = Store(k, n5);
        r[56] = Store(k, n7);
    }
    // 2. Vertical overlap with the block above.
    for (int p = 0; p < 8; p += 2) {
        for (int j = 0; j < 8; ++j) {
            const int64_t x0 = X[p * 8 + j], x1 = X[(p + 1) * 8 + j];
            const int64_t sum = Store(k, 4 * x0 + x1), dif = Store(k, 4 * x0 - x1);
            const int64_t u = U[p * 8 + j];
            U[p * 8 + j] = int16_t(sum);
            U[(p + 1) * 8 + j] = int16_t(dif);
            X[p * 8 + j] = Store(k, u + dif);
            X[(p + 1) * 8 + j] = Store(k, u - dif);
        }
    }
    // 3. Rows: the odd columns rotated.
    for (int i = 0; i < 8; ++i) {
        int16_t* c = X + i * 8;
        const int64_t c1 = c[1], c3 = c[3], c5 = c[5], c7 = c[7];
        const int64_t t1 = (c5 * k.e + c7 * k.f) >> 15;
        const int64_t n7 = (c7 * k.e - c5 * k.f) >> 15;
        const int64_t t2 = (c3 * k.c + t1 * k.d) >> 15;
        const int64_t n5 = (t1 * k.c - c3 * k.d) >> 15;
        const int64_t n1 = (c1 * k.a + t2 * k.b) >> 15;
        const int64_t n3 = (t2 * k.a - c1 * k.b) >> 15;
        c[1] = Store(k, n1);
        c[3] = Store(k, n3);
        c[5] = Store(k, n5);
        c[7] = Store(k, n7);
    }
    // 4. Horizontal overlap with the block to the left.
    for (int p = 0; p < 64; p += 2) {
        const int64_t sum = Store(k, int64_t(X[p]) + X[p + 1]);
        const int64_t dif = Store(k, int64_t(X[p]) - X[p + 1]);
        const int64_t u = L[p];
        L[p] = int16_t(sum);
        L[p + 1] = int16_t(dif);
        X[p] = Store(k, (u + dif) >> 1);
        X[p + 1] = Store(k, (u - dif) >> 1);
    }
}

bool UseSse2() {
    return (vslEnabledProcessorType & VSL_PROCESSOR_SSE2) != 0;
}

// The lapped step's rotations of the odd rows (5, 7), (3, 5), (1, 3) of each
// column, in 32 bits, saturated at the end.
void LapRotateColumnsPlain(int16_t* X) {
    for (int j = 0; j < 8; ++j) {
        int32_t r1 = X[8 + j], r3 = X[24 + j], r5 = X[40 + j], r7 = X[56 + j];
        LapRotate(r5, r7, 15897, 3965);
        LapRotate(r3, r5, 14540, 7552);
        LapRotate(r1, r3, 12034, 11118);
        X[8 + j] = Saturate16(r1);
        X[24 + j] = Saturate16(r3);
        X[40 + j] = Saturate16(r5);
        X[56 + j] = Saturate16(r7);
    }
}

// The lapped step in 32 bits, saturated at each store (kLeftRows: the left
// storage row by row, else transposed).
template <bool kLeftRows>
void LapPlain(int16_t* X, int16_t* L, int16_t* U) {
    // 1. Columns: rows (5, 7), then (3, 5), then (1, 3) rotated.
    LapRotateColumnsPlain(X);
    // 2. Row pairs lapped with the block above.
    for (int p = 0; p < 8; p += 2) {
        for (int j = 0; j < 8; ++j) {
            const int32_t a = X[p * 8 + j], b = X[(p + 1) * 8 + j];
            const int32_t u = U[p * 8 + j];
            U[p * 8 + j] = Saturate16(a + b);
            U[(p + 1) * 8 + j] = Saturate16(a - b);
            X[p * 8 + j] = Saturate16((u + a - b) >> 1);
            X[(p + 1) * 8 + j] = Saturate16((u - (a - b)) >> 1);
        }
    }
    // 3. Rows: columns (5, 7), (3, 5), (1, 3) rotated, then the column pairs
    // lapped with the block to the left.
    for (int i = 0; i < 8; ++i) {
        int16_t* r = X + i * 8;
        int32_t c1 = r[1], c3 = r[3], c5 = r[5], c7 = r[7];
        LapRotate(c5, c7, 15897, 3965);
        LapRotate(c3, c5, 14540, 7552);
        LapRotate(c1, c3, 12034, 11118);
        r[1] = Saturate16(c1);
        r[3] = Saturate16(c3);
        r[5] = Saturate16(c5);
        r[7] = Saturate16(c7);
    }
    const auto left = [](int i, int p) { return kLeftRows ? i * 8 + p : p * 8 + i; };
    for (int i = 0; i < 8; ++i) {
        for (int p = 0; p < 8; p += 2) {
            const int32_t a = X[i * 8 + p], b = X[i * 8 + p + 1];
            const int32_t u = L[left(i, p)];
            L[left(i, p)] = Saturate16(a + b);
            L[left(i, p + 1)] = Saturate16(a - b);
            X[i * 8 + p] = Saturate16((u + a - b) >> 1);
            X[i * 8 + p + 1] = Saturate16((u - (a - b)) >> 1);
        }
    }
}

// Whether the values and storages of two lapped steps are all apart (64
// values each), so that the two may run at once.
inline bool LapApart(const int16_t* X0, const int16_t* L0, const int16_t* U0, const int16_t* X1,
                     const int16_t* L1, const int16_t* U1) {
    // |a - b| >= 128 bytes, without a branch.
    const auto far = [](const int16_t* a, const int16_t* b) {
        return uint32_t(uintptr_t(a) - uintptr_t(b) + 127 > 254);
    };
    return (far(X0, X1) & far(X0, L1) & far(X0, U1) & far(L0, X1) & far(L0, L1) & far(L0, U1) &
            far(U0, X1) & far(U0, L1) & far(U0, U1)) != 0;
}

// The lapped step's registers for SSE2: one block, a row a register.
struct VslPictureLapV128 {
    using T = __m128i;
    static constexpr int kBlocks = 1;
    // Row i of the block p[0].
    static T Load(const int16_t* const* p, int i) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p[0] + 8 * i));
    }
    static void Store(int16_t* const* p, int i, T v) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p[0] + 8 * i), v);
    }
    static T Zero() { return _mm_setzero_si128(); }
    static T Set16(int16_t v) { return _mm_set1_epi16(v); }
    static T Set32(int32_t v) { return _mm_set1_epi32(v); }
    static T Or(T a, T b) { return _mm_or_si128(a, b); }
    static T Gt16(T a, T b) { return _mm_cmpgt_epi16(a, b); }
    static bool Any(T m) { return _mm_movemask_epi8(m) != 0; }
    static T Unpacklo16(T a, T b) { return _mm_unpacklo_epi16(a, b); }
    static T Unpackhi16(T a, T b) { return _mm_unpackhi_epi16(a, b); }
    static T Unpacklo32(T a, T b) { return _mm_unpacklo_epi32(a, b); }
    static T Unpackhi32(T a, T b) { return _mm_unpackhi_epi32(a, b); }
    static T Unpacklo64(T a, T b) { return _mm_unpacklo_epi64(a, b); }
    static T Unpackhi64(T a, T b) { return _mm_unpackhi_epi64(a, b); }
    static T Adds16(T a, T b) { return _mm_adds_epi16(a, b); }
    static T Subs16(T a, T b) { return _mm_subs_epi16(a, b); }
    static T Add16(T a, T b) { return _mm_add_epi16(a, b); }
    static T Max16(T a, T b) { return _mm_max_epi16(a, b); }
    static T Min16(T a, T b) { return _mm_min_epi16(a, b); }
    static T Sub16(T a, T b) { return _mm_sub_epi16(a, b); }
    static T Sra16(T a, int n) { return _mm_srai_epi16(a, n); }
    static T And(T a, T b) { return _mm_and_si128(a, b); }
    static T AndNot(T a, T b) { return _mm_andnot_si128(a, b); }  // ~a & b
    static T Xor(T a, T b) { return _mm_xor_si128(a, b); }
    static T Add32(T a, T b) { return _mm_add_epi32(a, b); }
    static T Sub32(T a, T b) { return _mm_sub_epi32(a, b); }
    static T Sra32(T a, int n) { return _mm_srai_epi32(a, n); }
    static T Sll32(T a, int n) { return _mm_slli_epi32(a, n); }
    static T Madd16(T a, T b) { return _mm_madd_epi16(a, b); }
    static T Packs32(T a, T b) { return _mm_packs_epi32(a, b); }
};

namespace VslPictureLap128 {
using V = VslPictureLapV128;
#include "common/kernels/codec/vsl_codec_picture_lap.inc"
}  // namespace VslPictureLap128

// The lapped step of one block with vectors (kLeftRows: the left storage row
// by row, else transposed).
template <bool kLeftRows>
void LapVector(int16_t* X, int16_t* L, int16_t* U) {
    using V = VslPictureLapV128;
    int16_t* const xs[1] = {X};
    int16_t* const ls[1] = {L};
    int16_t* const us[1] = {U};
    __m128i any = _mm_setzero_si128();
    for (int i = 0; i < 8; ++i)
        any = _mm_or_si128(
            any, _mm_or_si128(_mm_or_si128(V::Load(xs, i), V::Load(us, i)), V::Load(ls, i)));
    // A block of zeros between storages of zeros leaves all three so.
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(any, _mm_setzero_si128())) == 0xFFFF)
        return;
    VslPictureLap128::LapStep<kLeftRows>(xs, ls, us);
}

// ---------------------------------------------------------------------------
// AVX2 forms of the integer transform's vector passes and of the lapped step,
// where the processor has AVX2. Each 128-bit lane goes through the SSE2
// forms' operations in the same order (every instruction used works lane by
// lane), so the results are the same bits: the transform takes two rows (or
// two output rows) a register, the lapped step two blocks.

#define VSL_PICTURE_AVX2 __attribute__((target("avx2")))

bool g_bPictureWideOff = false;

bool PictureUseAvx2() {
    static const bool s_bAvx2 = Platform::GetVectorExtensions().bAvx2;
    return s_bAvx2 && !g_bPictureWideOff && UseSse2();
}

// The vector matrix with each 8-value row repeated in both lanes.
struct PictureWideMatrix {
    alignas(32) int16_t rows[4][2][16];
    alignas(32) int16_t columns[8][4][16];
    PictureWideMatrix() {
        const VectorMatrix& m = Matrix();
        for (int p = 0; p < 4; ++p)
            for (int h = 0; h < 2; ++h)
                for (int i = 0; i < 16; ++i)
                    rows[p][h][i] = m.rows[p][h][i % 8];
        for (int y = 0; y < 8; ++y)
            for (int p = 0; p < 4; ++p)
                for (int i = 0; i < 16; ++i)
                    columns[y][p][i] = m.columns[y][p][i % 8];
    }
};

const PictureWideMatrix& WideMatrix() {
    static const PictureWideMatrix m;
    return m;
}

// RowsVector on rows v and v + 1 together (a pair of zero rows stores zeros,
// as each zero row does there).
template <int kPairs>
VSL_PICTURE_AVX2 void PictureRowsAvx2(const int16_t* in, int16_t* out, int nShift, uint32_t nRows) {
    const PictureWideMatrix& m = WideMatrix();
    const __m128i count = _mm_cvtsi32_si128(nShift);
    for (int v = 0; v < 8; v += 2) {
        __m256i* pOut = reinterpret_cast<__m256i*>(out + v * 8);
        if (((nRows >> v) & 3) == 0) {
            _mm256_storeu_si256(pOut, _mm256_setzero_si256());
            continue;
        }
        const __m256i rows = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + v * 8));
        const __m256i pairs[4] = {
            _mm256_shuffle_epi32(rows, 0x00), _mm256_shuffle_epi32(rows, 0x55),
            _mm256_shuffle_epi32(rows, 0xAA), _mm256_shuffle_epi32(rows, 0xFF)};
        const __m256i* k = reinterpret_cast<const __m256i*>(m.rows);  // [p][h]
        __m256i lo = _mm256_madd_epi16(pairs[0], _mm256_load_si256(k));
        __m256i hi = _mm256_madd_epi16(pairs[0], _mm256_load_si256(k + 1));
        for (int p = 1; p < kPairs; ++p) {
            lo = _mm256_add_epi32(lo, _mm256_madd_epi16(pairs[p], _mm256_load_si256(k + 2 * p)));
            hi =
                _mm256_add_epi32(hi, _mm256_madd_epi16(pairs[p], _mm256_load_si256(k + 2 * p + 1)));
        }
        _mm256_storeu_si256(
            pOut, _mm256_packs_epi32(_mm256_sra_epi32(lo, count), _mm256_sra_epi32(hi, count)));
    }
}

// ColumnsVector with all eight columns of a row pair in one register (the
// columns 0-3 in the low lane, 4-7 in the high one), two output rows a store.
template <int kPairs>
VSL_PICTURE_AVX2 void PictureColumnsAvx2(const int16_t* in, int16_t* out, int nShift) {
    const PictureWideMatrix& m = WideMatrix();
    const __m128i count = _mm_cvtsi32_si128(nShift);
    __m256i x[kPairs];
    for (int p = 0; p < kPairs; ++p) {
        // Rows 2p and 2p + 1: their first halves in the low lane, their
        // second halves in the high one, then interleaved value by value.
        const __m256i t = _mm256_permute4x64_epi64(
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 16 * p)), 0xD8);
        x[p] = _mm256_unpacklo_epi16(t, _mm256_srli_si256(t, 8));
    }
    for (int y = 0; y < 8; y += 2) {
        __m256i sums[2];
        for (int k = 0; k < 2; ++k) {
            __m256i s = _mm256_madd_epi16(
                x[0], _mm256_load_si256(reinterpret_cast<const __m256i*>(m.columns[y + k][0])));
            for (int p = 1; p < kPairs; ++p)
                s = _mm256_add_epi32(
                    s, _mm256_madd_epi16(x[p], _mm256_load_si256(reinterpret_cast<const __m256i*>(
                                                   m.columns[y + k][p]))));
            sums[k] = _mm256_sra_epi32(s, count);
        }
        // Lanes: (y 0-3, y + 1 0-3) and (y 4-7, y + 1 4-7), put in row order.
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + y * 8),
                            _mm256_permute4x64_epi64(_mm256_packs_epi32(sums[0], sums[1]), 0xD8));
    }
}

VSL_PICTURE_AVX2 void PictureRowsWide(const int16_t* in, int16_t* out, int nShift, uint32_t nRows,
                                      int nPairs) {
    switch (nPairs) {
        case 1:
            PictureRowsAvx2<1>(in, out, nShift, nRows);
            break;
        case 2:
            PictureRowsAvx2<2>(in, out, nShift, nRows);
            break;
        case 3:
            PictureRowsAvx2<3>(in, out, nShift, nRows);
            break;
        default:
            PictureRowsAvx2<4>(in, out, nShift, nRows);
            break;
    }
}

VSL_PICTURE_AVX2 void PictureColumnsWide(const int16_t* in, int16_t* out, int nShift, int nPairs) {
    switch (nPairs) {
        case 1:
            PictureColumnsAvx2<1>(in, out, nShift);
            break;
        case 2:
            PictureColumnsAvx2<2>(in, out, nShift);
            break;
        case 3:
            PictureColumnsAvx2<3>(in, out, nShift);
            break;
        default:
            PictureColumnsAvx2<4>(in, out, nShift);
            break;
    }
}

VSL_PICTURE_AVX2 int PictureScanWide(const int16_t* p, uint32_t* pRows, uint32_t* pColumnPairs,
                                     bool* pSmall) {
    const __m256i* q = reinterpret_cast<const __m256i*>(p);
    const __m256i r0 = _mm256_loadu_si256(q), r1 = _mm256_loadu_si256(q + 1);
    const __m256i r2 = _mm256_loadu_si256(q + 2), r3 = _mm256_loadu_si256(q + 3);
    const __m256i any = _mm256_or_si256(_mm256_or_si256(r0, r1), _mm256_or_si256(r2, r3));
    const __m256i rest = _mm256_or_si256(
        _mm256_and_si256(
            r0, _mm256_setr_epi16(0, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1)),
        _mm256_or_si256(r1, _mm256_or_si256(r2, r3)));
    if (_mm256_testz_si256(rest, rest))
        return 0;
    const __m256i zero = _mm256_setzero_si256();
    const __m256i top = _mm256_set1_epi16(16000), bottom = _mm256_set1_epi16(-16000);
    const __m256i rows[4] = {r0, r1, r2, r3};
    __m256i bad = zero;
    uint32_t nRows = 0;
    for (int i = 0; i < 4; ++i) {
        bad = _mm256_or_si256(bad, _mm256_or_si256(_mm256_cmpgt_epi16(rows[i], top),
                                                   _mm256_cmpgt_epi16(bottom, rows[i])));
        // Bits 0-15 for row 2i, 16-31 for row 2i + 1: set where a value is zero.
        const uint32_t nZero = uint32_t(_mm256_movemask_epi8(_mm256_cmpeq_epi16(rows[i], zero)));
        nRows |= uint32_t((nZero & 0xFFFF) != 0xFFFF) << (2 * i);
        nRows |= uint32_t((nZero >> 16) != 0xFFFF) << (2 * i + 1);
    }
    *pSmall = _mm256_testz_si256(bad, bad) != 0;
    const __m128i any8 =
        _mm_or_si128(_mm256_castsi256_si128(any), _mm256_extracti128_si256(any, 1));
    *pColumnPairs =
        uint32_t(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(any8, _mm_setzero_si128())))) ^
        0xFu;
    *pRows = nRows;
    return 1;
}

VSL_PICTURE_AVX2 bool PictureSmallWide(const int16_t* p) {
    const __m256i top = _mm256_set1_epi16(16000), bottom = _mm256_set1_epi16(-16000);
    __m256i bad = _mm256_setzero_si256();
    for (int i = 0; i < 64; i += 16) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
        bad = _mm256_or_si256(
            bad, _mm256_or_si256(_mm256_cmpgt_epi16(v, top), _mm256_cmpgt_epi16(bottom, v)));
    }
    return _mm256_testz_si256(bad, bad) != 0;
}

// The lapped step's registers for AVX2: two blocks, one a lane, a row of
// each a register. Only AVX2 functions use them.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif
struct VslPictureLapV256 {
    using T = __m256i;
    static constexpr int kBlocks = 2;
    // Row i of the block p[0] in the low lane, of p[1] in the high one.
    [[gnu::always_inline]] static T Load(const int16_t* const* p, int i) {
        return _mm256_inserti128_si256(
            _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p[0] + 8 * i))),
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(p[1] + 8 * i)), 1);
    }
    [[gnu::always_inline]] static void Store(int16_t* const* p, int i, T v) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p[0] + 8 * i), _mm256_castsi256_si128(v));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p[1] + 8 * i), _mm256_extracti128_si256(v, 1));
    }
    [[gnu::always_inline]] static T Zero() { return _mm256_setzero_si256(); }
    [[gnu::always_inline]] static T Set16(int16_t v) { return _mm256_set1_epi16(v); }
    [[gnu::always_inline]] static T Set32(int32_t v) { return _mm256_set1_epi32(v); }
    [[gnu::always_inline]] static T Or(T a, T b) { return _mm256_or_si256(a, b); }
    [[gnu::always_inline]] static T Gt16(T a, T b) { return _mm256_cmpgt_epi16(a, b); }
    [[gnu::always_inline]] static bool Any(T m) { return !_mm256_testz_si256(m, m); }
    [[gnu::always_inline]] static T Unpacklo16(T a, T b) { return _mm256_unpacklo_epi16(a, b); }
    [[gnu::always_inline]] static T Unpackhi16(T a, T b) { return _mm256_unpackhi_epi16(a, b); }
    [[gnu::always_inline]] static T Unpacklo32(T a, T b) { return _mm256_unpacklo_epi32(a, b); }
    [[gnu::always_inline]] static T Unpackhi32(T a, T b) { return _mm256_unpackhi_epi32(a, b); }
    [[gnu::always_inline]] static T Unpacklo64(T a, T b) { return _mm256_unpacklo_epi64(a, b); }
    [[gnu::always_inline]] static T Unpackhi64(T a, T b) { return _mm256_unpackhi_epi64(a, b); }
    [[gnu::always_inline]] static T Adds16(T a, T b) { return _mm256_adds_epi16(a, b); }
    [[gnu::always_inline]] static T Subs16(T a, T b) { return _mm256_subs_epi16(a, b); }
    [[gnu::always_inline]] static T Add16(T a, T b) { return _mm256_add_epi16(a, b); }
    [[gnu::always_inline]] static T Max16(T a, T b) { return _mm256_max_epi16(a, b); }
    [[gnu::always_inline]] static T Min16(T a, T b) { return _mm256_min_epi16(a, b); }
    [[gnu::always_inline]] static T Sub16(T a, T b) { return _mm256_sub_epi16(a, b); }
    [[gnu::always_inline]] static T Sra16(T a, int n) { return _mm256_srai_epi16(a, n); }
    [[gnu::always_inline]] static T And(T a, T b) { return _mm256_and_si256(a, b); }
    [[gnu::always_inline]] static T AndNot(T a, T b) { return _mm256_andnot_si256(a, b); }
    [[gnu::always_inline]] static T Xor(T a, T b) { return _mm256_xor_si256(a, b); }
    [[gnu::always_inline]] static T Add32(T a, T b) { return _mm256_add_epi32(a, b); }
    [[gnu::always_inline]] static T Sub32(T a, T b) { return _mm256_sub_epi32(a, b); }
    [[gnu::always_inline]] static T Sra32(T a, int n) { return _mm256_srai_epi32(a, n); }
    [[gnu::always_inline]] static T Sll32(T a, int n) { return _mm256_slli_epi32(a, n); }
    [[gnu::always_inline]] static T Madd16(T a, T b) { return _mm256_madd_epi16(a, b); }
    [[gnu::always_inline]] static T Packs32(T a, T b) { return _mm256_packs_epi32(a, b); }
};

namespace VslPictureLap256 {
using V = VslPictureLapV256;
#include "common/kernels/codec/vsl_codec_picture_lap.inc"
}  // namespace VslPictureLap256
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

// The lapped step of two blocks, one a lane: LapVector's stages.
template <bool kLeftRows>
VSL_PICTURE_AVX2 void LapVectorPair(int16_t* X0, int16_t* L0, int16_t* U0, int16_t* X1, int16_t* L1,
                                    int16_t* U1) {
    int16_t* const xs[2] = {X0, X1};
    int16_t* const ls[2] = {L0, L1};
    int16_t* const us[2] = {U0, U1};
    VslPictureLap256::LapStep<kLeftRows>(xs, ls, us);
}

// Whether 64 values each of the given blocks are all zeros.
template <int N>
VSL_PICTURE_AVX2 __attribute__((always_inline)) inline bool LapAllZero(
    const int16_t* const (&blocks)[N]) {
    __m256i any = _mm256_setzero_si256();
    for (const int16_t* p : blocks) {
        for (int i = 0; i < 4; ++i) {
            any = _mm256_or_si256(any,
                                  _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 16 * i)));
        }
    }
    return _mm256_testz_si256(any, any) != 0;
}

// LapVectorPair, or nothing for two blocks that are zeros between storages of
// zeros (a lapped step leaves such a block and its storages as they are:
// most of a difference frame's blocks). The blocks are looked at first, as
// they are mostly not zeros in a key frame.
VSL_PICTURE_AVX2 void LapVectorPairOrSkip(int16_t* X0, int16_t* L0, int16_t* U0, int16_t* X1,
                                          int16_t* L1, int16_t* U1) {
    if (LapAllZero<2>({X0, X1}) && LapAllZero<4>({L0, U0, L1, U1})) {
        return;
    }
    LapVectorPair<false>(X0, L0, U0, X1, L1, U1);
}

// Line nLine of blocks b and b + 1 side by side (pixels 0-7, then 8-15).
VSL_PICTURE_AVX2 __attribute__((always_inline)) inline __m256i PictureRowPair(
    const VSLBlockContext* c, uint32_t b, uint32_t nLine) {
    return _mm256_inserti128_si256(
        _mm256_castsi128_si256(
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(c->pBlocks[b] + nLine))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(c->pBlocks[b + 1] + nLine)), 1);
}

// A half-resolution colour line, each sample twice (values 0-3 doubled in
// the low lane, 4-7 in the high one).
VSL_PICTURE_AVX2 __attribute__((always_inline)) inline __m256i PictureHalfRow(
    const VSLBlockContext* c, uint32_t b, uint32_t nLine) {
    const __m256i v = _mm256_permute4x64_epi64(
        _mm256_castsi128_si256(
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(c->pBlocks[b] + nLine))),
        0x50);
    return _mm256_unpacklo_epi16(v, v);
}

// Row y's two chroma rows of a macro block (full colour: its own rows of the
// U and V blocks; 4:2:0: the shared half rows), saturated to -128..127.
VSL_PICTURE_AVX2 __attribute__((always_inline)) inline void PictureChromaRows(
    const VSLBlockContext* c, bool full, uint32_t y, __m256i* pU, __m256i* pV) {
    const uint32_t nPair = (y / 8) * 2, nLine = (y % 8) * 8;
    const __m256i low = _mm256_set1_epi16(-128), high = _mm256_set1_epi16(127);
    const __m256i U =
        full ? PictureRowPair(c, 4 + nPair, nLine) : PictureHalfRow(c, 4, (y / 2) * 8);
    const __m256i V =
        full ? PictureRowPair(c, 8 + nPair, nLine) : PictureHalfRow(c, 5, (y / 2) * 8);
    *pU = _mm256_min_epi16(_mm256_max_epi16(U, low), high);
    *pV = _mm256_min_epi16(_mm256_max_epi16(V, low), high);
}

// The colour terms of PictureConvert8 for a row of U and V (saturated):
// R = Y + (3V >> 1), G = Y - ((3U + 6V) >> 3), B = Y + (7U >> 2).
struct PictureColorTerms {
    __m256i r, g, b;
};

VSL_PICTURE_AVX2 __attribute__((always_inline)) inline PictureColorTerms PictureTerms(__m256i U,
                                                                                      __m256i V) {
    const __m256i v3 = _mm256_add_epi16(_mm256_add_epi16(V, V), V);
    const __m256i u3 = _mm256_add_epi16(_mm256_add_epi16(U, U), U);
    const __m256i u7 = _mm256_sub_epi16(_mm256_slli_epi16(U, 3), U);
    return PictureColorTerms{_mm256_srai_epi16(v3, 1),
                             _mm256_srai_epi16(_mm256_add_epi16(u3, _mm256_add_epi16(v3, v3)), 3),
                             _mm256_srai_epi16(u7, 2)};
}

// Two rows of 8 values (the blocks side by side) in one register.
VSL_PICTURE_AVX2 __attribute__((always_inline)) inline __m256i PictureRows(const int16_t* p0,
                                                                           const int16_t* p1) {
    return _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p0))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(p1)), 1);
}

// One row of 16 pixels from its luma (0..255), alpha and colour terms, as
// PictureJoin lane by lane, then the lanes' halves in pixel order.
VSL_PICTURE_AVX2 __attribute__((always_inline)) inline void PictureStoreRow(
    uint8_t* pDest, __m256i Y, __m256i A, const PictureColorTerms& t) {
    const __m256i r = _mm256_add_epi16(Y, t.r);
    const __m256i g = _mm256_sub_epi16(Y, t.g);
    const __m256i b = _mm256_add_epi16(Y, t.b);
    const __m256i bg8 = _mm256_packus_epi16(b, g), ra8 = _mm256_packus_epi16(r, A);
    const __m256i bg = _mm256_unpacklo_epi8(bg8, _mm256_srli_si256(bg8, 8));
    const __m256i ra = _mm256_unpacklo_epi8(ra8, _mm256_srli_si256(ra8, 8));
    const __m256i lo = _mm256_unpacklo_epi16(bg, ra), hi = _mm256_unpackhi_epi16(bg, ra);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(pDest), _mm256_permute2x128_si256(lo, hi, 0x20));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(pDest + 32),
                        _mm256_permute2x128_si256(lo, hi, 0x31));
}

// vslConvertMacroblockToRGB on whole rows of 16 pixels, a row a register
// (pixels 0-7 in the low lane, 8-15 in the high one), with its operations:
// for each half of the macro block (8 rows of two luma blocks), its block
// rows; half-resolution colour terms are made once for each pair of rows.
// Luma or alpha rows saturated to 0..255, colour rows to -128..127.
VSL_PICTURE_AVX2 __attribute__((always_inline)) inline __m256i PictureUnsigned(__m256i v) {
    return _mm256_min_epi16(_mm256_max_epi16(v, _mm256_setzero_si256()), _mm256_set1_epi16(255));
}
VSL_PICTURE_AVX2 __attribute__((always_inline)) inline __m256i PictureSigned(__m256i v) {
    return _mm256_min_epi16(_mm256_max_epi16(v, _mm256_set1_epi16(-128)), _mm256_set1_epi16(127));
}

// A half-resolution colour line, each sample twice (values 0-3 doubled in
// the low lane, 4-7 in the high one), saturated.
VSL_PICTURE_AVX2 __attribute__((always_inline)) inline __m256i PictureHalfLine(const int16_t* p) {
    const __m256i v = _mm256_permute4x64_epi64(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))), 0x50);
    return PictureSigned(_mm256_unpacklo_epi16(v, v));
}

template <bool kFull, bool kGrey, bool kAlpha>
VSL_PICTURE_AVX2 void PictureConvertMacroblockAvx2(const VSLBlockContext* c, uint8_t* pDest,
                                                   intptr_t nStride, uint32_t nLines) {
    const __m256i zero = _mm256_setzero_si256(), byteMax = _mm256_set1_epi16(255);
    const uint32_t first = kFull ? 12 : 6;
    const PictureColorTerms grey{zero, zero, zero};
    for (uint32_t h = 0; h < 2 && 8 * h < nLines; ++h) {
        const int16_t* const y0 = c->pBlocks[2 * h];
        const int16_t* const y1 = c->pBlocks[2 * h + 1];
        const int16_t* const a0 = kAlpha ? c->pBlocks[first + 2 * h] : nullptr;
        const int16_t* const a1 = kAlpha ? c->pBlocks[first + 2 * h + 1] : nullptr;
        const uint32_t nRows = std::min<uint32_t>(8, nLines - 8 * h);
        uint8_t* const pHalf = pDest + intptr_t(8 * h) * nStride;
#define VSL_PICTURE_LUMA(r) PictureUnsigned(PictureRows(y0 + 8 * (r), y1 + 8 * (r)))
#define VSL_PICTURE_ALPHA(r) \
    (kAlpha ? PictureUnsigned(PictureRows(a0 + 8 * (r), a1 + 8 * (r))) : byteMax)
        if (kGrey) {
            for (uint32_t r = 0; r < nRows; ++r)
                PictureStoreRow(pHalf + intptr_t(r) * nStride, VSL_PICTURE_LUMA(r),
                                VSL_PICTURE_ALPHA(r), grey);
        } else if (kFull) {
            const int16_t* const u0 = c->pBlocks[4 + 2 * h];
            const int16_t* const u1 = c->pBlocks[5 + 2 * h];
            const int16_t* const v0 = c->pBlocks[8 + 2 * h];
            const int16_t* const v1 = c->pBlocks[9 + 2 * h];
            for (uint32_t r = 0; r < nRows; ++r) {
                const PictureColorTerms t =
                    PictureTerms(PictureSigned(PictureRows(u0 + 8 * r, u1 + 8 * r)),
                                 PictureSigned(PictureRows(v0 + 8 * r, v1 + 8 * r)));
                PictureStoreRow(pHalf + intptr_t(r) * nStride, VSL_PICTURE_LUMA(r),
                                VSL_PICTURE_ALPHA(r), t);
            }
        } else {
            const int16_t* const u = c->pBlocks[4] + 32 * h;
            const int16_t* const v = c->pBlocks[5] + 32 * h;
            for (uint32_t r = 0; r < nRows; r += 2) {
                const PictureColorTerms t =
                    PictureTerms(PictureHalfLine(u + 4 * r), PictureHalfLine(v + 4 * r));
                PictureStoreRow(pHalf + intptr_t(r) * nStride, VSL_PICTURE_LUMA(r),
                                VSL_PICTURE_ALPHA(r), t);
                if (r + 1 < nRows)
                    PictureStoreRow(pHalf + intptr_t(r + 1) * nStride, VSL_PICTURE_LUMA(r + 1),
                                    VSL_PICTURE_ALPHA(r + 1), t);
            }
        }
#undef VSL_PICTURE_LUMA
#undef VSL_PICTURE_ALPHA
    }
}

VSL_PICTURE_AVX2 void PictureConvertMacroblockWide(const VSLBlockContext* c, uint8_t* pDest,
                                                   intptr_t nStride, uint32_t nLines) {
    const uint32_t B = c->nBlocksPerMacroblock;
    const bool full = c->nSampling == VSL_SAMPLING_FULL_COLOR;
    const bool alpha = c->nPlanes == 4 && B == (full ? 16u : 10u);
    if (B == 4)
        PictureConvertMacroblockAvx2<false, true, false>(c, pDest, nStride, nLines);
    else if (full && alpha)
        PictureConvertMacroblockAvx2<true, false, true>(c, pDest, nStride, nLines);
    else if (full)
        PictureConvertMacroblockAvx2<true, false, false>(c, pDest, nStride, nLines);
    else if (alpha)
        PictureConvertMacroblockAvx2<false, false, true>(c, pDest, nStride, nLines);
    else
        PictureConvertMacroblockAvx2<false, false, false>(c, pDest, nStride, nLines);
}

// vslAddMacroblockToRGB on whole rows of 16 pixels, a row a register, with
// its operations (PictureSplit and PictureJoin lane by lane).
VSL_PICTURE_AVX2 void PictureAddMacroblockAvx2(const VSLBlockContext* c, uint8_t* pPixels,
                                               intptr_t nStride, uint32_t nLines) {
    const uint32_t B = c->nBlocksPerMacroblock;
    const bool full = c->nSampling == VSL_SAMPLING_FULL_COLOR;
    const bool grey = B == 4;
    const bool alphaBlocks = c->nPlanes == 4 && B == (full ? 16u : 10u);
    const bool addAlpha = c->nPlanes == 4;
    const uint32_t first = full ? 12 : 6;
    const __m256i zero = _mm256_setzero_si256();
    const __m256i low = _mm256_set1_epi16(-128), high = _mm256_set1_epi16(127);
    for (uint32_t y = 0; y < nLines; ++y) {
        const uint32_t nPair = (y / 8) * 2, nLine = (y % 8) * 8;
        const __m256i Y =
            _mm256_min_epi16(_mm256_max_epi16(PictureRowPair(c, nPair, nLine), low), high);
        __m256i U = zero, V = zero;
        if (!grey) {
            PictureChromaRows(c, full, y, &U, &V);
        }
        uint8_t* d = pPixels + intptr_t(y) * nStride;
        // The pixels: 0-3 and 8-11, then 4-7 and 12-15, split by channel.
        const __m256i p0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(d));
        const __m256i p1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(d + 32));
        const __m256i lo = _mm256_permute2x128_si256(p0, p1, 0x20);
        const __m256i hi = _mm256_permute2x128_si256(p0, p1, 0x31);
        const __m256i u1 = _mm256_unpacklo_epi8(lo, hi), u2 = _mm256_unpackhi_epi8(lo, hi);
        const __m256i w1 = _mm256_unpacklo_epi8(u1, u2), w2 = _mm256_unpackhi_epi8(u1, u2);
        const __m256i bgIn = _mm256_unpacklo_epi8(w1, w2), raIn = _mm256_unpackhi_epi8(w1, w2);
        const __m256i o0 = _mm256_unpacklo_epi8(bgIn, zero), o1 = _mm256_unpackhi_epi8(bgIn, zero);
        const __m256i o2 = _mm256_unpacklo_epi8(raIn, zero), o3 = _mm256_unpackhi_epi8(raIn, zero);
        // As PictureAdd8.
        const __m256i yy = _mm256_add_epi16(Y, Y);
        const __m256i u14 = _mm256_slli_epi16(_mm256_sub_epi16(_mm256_slli_epi16(U, 3), U), 1);
        const __m256i b = _mm256_add_epi16(_mm256_add_epi16(o0, yy), _mm256_srai_epi16(u14, 2));
        const __m256i u6 = _mm256_slli_epi16(_mm256_add_epi16(_mm256_add_epi16(U, U), U), 1);
        const __m256i v12 = _mm256_slli_epi16(_mm256_add_epi16(_mm256_add_epi16(V, V), V), 2);
        const __m256i g = _mm256_sub_epi16(_mm256_add_epi16(o1, yy),
                                           _mm256_srai_epi16(_mm256_add_epi16(u6, v12), 3));
        const __m256i r =
            _mm256_add_epi16(_mm256_add_epi16(o2, yy), _mm256_add_epi16(_mm256_add_epi16(V, V), V));
        __m256i a = o3;
        if (addAlpha) {
            __m256i A = _mm256_set1_epi16(-1);
            if (alphaBlocks)
                A = _mm256_min_epi16(_mm256_max_epi16(PictureRowPair(c, first + nPair, nLine), low),
                                     high);
            a = _mm256_add_epi16(a, _mm256_add_epi16(A, A));
        }
        const __m256i bg8 = _mm256_packus_epi16(b, g), ra8 = _mm256_packus_epi16(r, a);
        const __m256i bg = _mm256_unpacklo_epi8(bg8, _mm256_srli_si256(bg8, 8));
        const __m256i ra = _mm256_unpacklo_epi8(ra8, _mm256_srli_si256(ra8, 8));
        const __m256i q0 = _mm256_unpacklo_epi16(bg, ra), q1 = _mm256_unpackhi_epi16(bg, ra);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(d), _mm256_permute2x128_si256(q0, q1, 0x20));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + 32),
                            _mm256_permute2x128_si256(q0, q1, 0x31));
    }
}

// Block stores.
void StoreBytes(const uint8_t* s, uint8_t* base, int32_t col, int32_t row, int32_t ps, int32_t ls) {
    uint8_t* d = base + intptr_t(col) * 8 * ps + intptr_t(row) * 8 * ls;
    for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 8; ++j)
            d[intptr_t(i) * ls + intptr_t(j) * ps] = s[i * 8 + j];
}

void StoreGroups(const uint8_t* s, uint8_t* base, int32_t col, int32_t row, int32_t ps,
                 int32_t ls) {
    uint8_t* d = base + intptr_t(col) * 8 * ps + intptr_t(row) * 8 * ls;
    for (int i = 0; i < 8; ++i) {
        uint8_t* line = d + intptr_t(i) * ls;
        std::memcpy(line, s + i * 8, 4);
        std::memcpy(line + intptr_t(4) * ps, s + i * 8 + 4, 4);
    }
}

void StoreEnlargedBytes(const uint8_t* s, uint8_t* base, int32_t col, int32_t row, int32_t ps,
                        int32_t ls) {
    uint8_t* d = base + intptr_t(col) * 16 * ps + intptr_t(row) * 16 * ls;
    for (int i = 0; i < 16; ++i)
        for (int j = 0; j < 16; ++j)
            d[intptr_t(i) * ls + intptr_t(j) * ps] = s[(i / 2) * 8 + j / 2];
}

void StoreEnlargedGroups(const uint8_t* s, uint8_t* base, int32_t col, int32_t row, int32_t ps,
                         int32_t ls) {
    uint8_t* d = base + intptr_t(col) * 16 * ps + intptr_t(row) * 16 * ls;
    for (int i = 0; i < 8; ++i) {
        uint8_t doubled[16];
        for (int j = 0; j < 8; ++j)
            doubled[2 * j] = doubled[2 * j + 1] = s[i * 8 + j];
        for (int line = 0; line < 2; ++line) {
            uint8_t* p = d + intptr_t(2 * i + line) * ls;
            for (int g = 0; g < 4; ++g)
                std::memcpy(p + intptr_t(4 * g) * ps, doubled + 4 * g, 4);
        }
    }
}

int8_t PackSignedOne(int16_t v) {
    return int8_t(std::clamp<int32_t>(v, -128, 127));
}

uint8_t Avg(uint32_t a, uint32_t b) {
    return uint8_t((a + b + 1) >> 1);
}

// The 8 by 8 colour samples enlarged to 16 by 16: repeated 2 by 2, or (SSE
// form) interpolated between rows and between columns.
void EnlargeColor(const uint8_t* s, uint8_t* out, bool interpolate) {
    if (!interpolate) {
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 16; ++x)
                out[y * 16 + x] = s[(y / 2) * 8 + x / 2];
        return;
    }
    uint8_t u[64];
    for (int i = 0; i < 64; ++i)
        u[i] = uint8_t(s[i] ^ 0x80);
    for (int y = 0; y < 16; ++y) {
        const int m = y / 2;
        uint8_t row[8];
        for (int i = 0; i < 8; ++i)
            row[i] = (y & 1) ? Avg(u[m * 8 + i], u[std::min(m + 1, 7) * 8 + i]) : u[m * 8 + i];
        for (int i = 0; i < 8; ++i) {
            out[y * 16 + 2 * i] = uint8_t(row[i] ^ 0x80);
            out[y * 16 + 2 * i + 1] = uint8_t(Avg(row[std::max(i - 1, 0)], row[i]) ^ 0x80);
        }
    }
}

// A 16 by 16 plane from four 8 by 8 blocks (0 top left, 1 top right,
// 2 bottom left, 3 bottom right).
void Assemble(const uint8_t* const* blocks, uint8_t* out) {
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x)
            out[y * 16 + x] = blocks[(y / 8) * 2 + x / 8][(y % 8) * 8 + x % 8];
}

uint8_t ClampByte(int32_t v, bool bSigned) {
    return bSigned ? uint8_t(int8_t(std::clamp(v, -128, 127))) : uint8_t(std::clamp(v, 0, 255));
}

// Eight 4-byte pixels split into 16-bit lanes: the middle bytes signed (the
// colour differences of macroblock pixels) or unsigned (picture pixels), the
// first and last as given.
struct PictureLanes {
    __m128i b0, b1, b2, b3;
};

inline PictureLanes PictureSplit(const uint8_t* p, bool bSigned0, bool bSigned12, bool bSigned3) {
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
    // Bytes gathered by channel in three rounds: pixels 0-3 with 4-7, then
    // even with odd, then the channels' halves together.
    const __m128i u1 = _mm_unpacklo_epi8(lo, hi), u2 = _mm_unpackhi_epi8(lo, hi);
    const __m128i v1 = _mm_unpacklo_epi8(u1, u2), v2 = _mm_unpackhi_epi8(u1, u2);
    const __m128i bg = _mm_unpacklo_epi8(v1, v2), ra = _mm_unpackhi_epi8(v1, v2);
    const __m128i zero = _mm_setzero_si128();
    auto widenLow = [&](__m128i v, bool bSigned) {
        return bSigned ? _mm_srai_epi16(_mm_unpacklo_epi8(zero, v), 8) : _mm_unpacklo_epi8(v, zero);
    };
    auto widenHigh = [&](__m128i v, bool bSigned) {
        return bSigned ? _mm_srai_epi16(_mm_unpackhi_epi8(zero, v), 8) : _mm_unpackhi_epi8(v, zero);
    };
    return PictureLanes{widenLow(bg, bSigned0), widenHigh(bg, bSigned12), widenLow(ra, bSigned12),
                        widenHigh(ra, bSigned3)};
}

// Eight pixels from 16-bit B, G, R, A lanes, each clamped to 0..255.
inline void PictureJoin(uint8_t* d, __m128i b, __m128i g, __m128i r, __m128i a) {
    const __m128i bg8 = _mm_packus_epi16(b, g), ra8 = _mm_packus_epi16(r, a);
    const __m128i bg = _mm_unpacklo_epi8(bg8, _mm_srli_si128(bg8, 8));
    const __m128i ra = _mm_unpacklo_epi8(ra8, _mm_srli_si128(ra8, 8));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d), _mm_unpacklo_epi16(bg, ra));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 16), _mm_unpackhi_epi16(bg, ra));
}

// ConvertPixel (Y unsigned) for eight pixels: every intermediate value fits
// in 16 bits, so the saturations of the scalar form never act.
inline void PictureConvert8(const uint8_t* s, uint8_t* d) {
    const PictureLanes l = PictureSplit(s, false, true, false);
    const __m128i y = l.b0, u = l.b1, v = l.b2;
    const __m128i v3 = _mm_add_epi16(_mm_add_epi16(v, v), v);
    const __m128i r = _mm_add_epi16(y, _mm_srai_epi16(v3, 1));
    const __m128i u3 = _mm_add_epi16(_mm_add_epi16(u, u), u);
    const __m128i g = _mm_sub_epi16(y, _mm_srai_epi16(_mm_add_epi16(u3, _mm_add_epi16(v3, v3)), 3));
    const __m128i u7 = _mm_sub_epi16(_mm_slli_epi16(u, 3), u);
    const __m128i b = _mm_add_epi16(y, _mm_srai_epi16(u7, 2));
    PictureJoin(d, b, g, r, l.b3);
}

// vslAddYUVToRGB for eight pixels (all lanes within 16 bits).
inline void PictureAdd8(const uint8_t* s, uint8_t* d, bool bAlpha) {
    const PictureLanes l = PictureSplit(s, true, true, true);
    const PictureLanes o = PictureSplit(d, false, false, false);
    const __m128i y2 = _mm_add_epi16(l.b0, l.b0), u = l.b1, v = l.b2;
    const __m128i u14 = _mm_slli_epi16(_mm_sub_epi16(_mm_slli_epi16(u, 3), u), 1);
    const __m128i b = _mm_add_epi16(_mm_add_epi16(o.b0, y2), _mm_srai_epi16(u14, 2));
    const __m128i u6 = _mm_slli_epi16(_mm_add_epi16(_mm_add_epi16(u, u), u), 1);
    const __m128i v12 = _mm_slli_epi16(_mm_add_epi16(_mm_add_epi16(v, v), v), 2);
    const __m128i g =
        _mm_sub_epi16(_mm_add_epi16(o.b1, y2), _mm_srai_epi16(_mm_add_epi16(u6, v12), 3));
    const __m128i r = _mm_add_epi16(_mm_add_epi16(o.b2, y2), _mm_add_epi16(_mm_add_epi16(v, v), v));
    const __m128i a = bAlpha ? _mm_add_epi16(o.b3, _mm_add_epi16(l.b3, l.b3)) : o.b3;
    PictureJoin(d, b, g, r, a);
}

}  // namespace

namespace VSLCodec {

// One pixel Y, U, V, A converted to B, G, R, A.
void ConvertPixel(const uint8_t* in, uint8_t* out, bool bSignedY) {
    const int32_t y = bSignedY ? int8_t(in[0]) : in[0];
    const int32_t u = int8_t(in[1]), v = int8_t(in[2]);
    const int32_t r = Saturate16(y + Saturate16((3 * v) >> 1));
    const int32_t g = Saturate16(y - Saturate16((3 * u + 6 * v) >> 3));
    const int32_t b = Saturate16(y + Saturate16((7 * u) >> 2));
    const uint8_t a = in[3];
    out[0] = ClampByte(b, bSignedY);
    out[1] = ClampByte(g, bSignedY);
    out[2] = ClampByte(r, bSignedY);
    out[3] = a;
}

}  // namespace VSLCodec

using VSLCodec::ConvertPixel;

extern "C" {

const PFN_VSL_COLOR_PLANE_OPERATION vslColorPlaneOperation[16] = {
    OpNone, OpNone, OpNone, OpNone, OpNone, Op5,  Op6,  Op7,
    OpNone, Op9,    Op10,   Op11,   OpNone, Op13, Op14, Op15,
};

const PFN_VSL_STORE_BLOCK vslStoreBlock8x8[7] = {
    StoreBytes,         StoreBytes,          StoreGroups,         StoreGroups,
    StoreEnlargedBytes, StoreEnlargedGroups, StoreEnlargedGroups,
};

int32_t vslRestoreBlock(VSLBlockContext* c, uint32_t nFlags, uint32_t nRows, uint8_t* pCarryRows) {
    if (!c || !c->pBlock || c->nBlockWidth == 0 || c->nBlockWidth > VSL_RESTORE_MAX_BLOCK_WIDTH ||
        (c->nBlockWidth & (c->nBlockWidth - 1)) != 0 ||
        c->nPlaneSize != c->nBlockWidth * c->nBlockWidth || c->nPlanes == 0 || c->nPlanes > 4)
        return 3;
    const uint32_t W = c->nBlockWidth, P = c->nPlaneSize, nTotal = c->nPlanes * P;
    const uint32_t* order =
        c->pScanOrders[(nFlags & VSL_RESTORE_SCAN_ORDER_MASK) >> VSL_RESTORE_SCAN_ORDER_SHIFT];
    if (c->nSampleCount > nTotal || (c->nSampleCount && (!order || !c->pSamples)) ||
        nRows > c->nPlanes * W || (nRows && !c->pCarryColumn) ||
        ((nFlags & VSL_RESTORE_DIFFERENTIAL_COLUMNS) && !pCarryRows))
        return 3;
    for (uint32_t i = 0; i < c->nSampleCount; ++i)
        if (order[i] >= nTotal)
            return 3;
    // 1. Scatter.
    for (uint32_t i = 0; i < c->nSampleCount; ++i)
        c->pBlock[order[i]] = c->pSamples[i];
    // 2. Colour planes.
    vslColorPlaneOperation[nFlags & VSL_RESTORE_PLANE_OPERATION_MASK](c);
    // 3. Rows: running sums from the carry byte, or the carry recorded.
    for (uint32_t r = 0; r < nRows; ++r) {
        uint8_t* row = c->pBlock + size_t(r) * W;
        if (nFlags & VSL_RESTORE_DIFFERENTIAL_ROWS) {
            uint8_t sum = c->pCarryColumn[r];
            uint32_t x = 0;
            for (; x + 16 <= W; x += 16) {
                const __m128i v = PictureRunningSum16(
                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + x)), sum);
                _mm_storeu_si128(reinterpret_cast<__m128i*>(row + x), v);
                sum = uint8_t(_mm_extract_epi16(v, 7) >> 8);
            }
            for (; x < W; ++x)
                row[x] = sum = uint8_t(sum + row[x]);
        }
        c->pCarryColumn[r] = row[W - 1];
    }
    // 4. Columns: each row adds the row above, the first the carry row.
    if (nFlags & VSL_RESTORE_DIFFERENTIAL_COLUMNS) {
        for (uint32_t p = 0; p < c->nPlanes; ++p) {
            uint8_t* plane = c->pBlock + size_t(p) * P;
            uint8_t* carry = pCarryRows + size_t(p) * W;
            // Each line adds the one above it. Where a line holds whole
            // registers, a strip of 16 columns runs down the plane with the
            // line above kept in a register (the same wrap-around as bytes).
            if (W % 16 == 0) {
                for (uint32_t x = 0; x < W; x += 16) {
                    __m128i above = _mm_loadu_si128(reinterpret_cast<const __m128i*>(carry + x));
                    for (uint32_t y = 0; y < W; ++y) {
                        __m128i* q = reinterpret_cast<__m128i*>(plane + size_t(y) * W + x);
                        above = _mm_add_epi8(_mm_loadu_si128(q), above);
                        _mm_storeu_si128(q, above);
                    }
                }
            } else {
                const uint8_t* above = carry;
                for (uint32_t y = 0; y < W; ++y) {
                    uint8_t* line = plane + size_t(y) * W;
                    for (uint32_t x = 0; x < W; ++x)
                        line[x] = uint8_t(line[x] + above[x]);
                    above = line;
                }
            }
            std::memcpy(carry, plane + size_t(W - 1) * W, W);
        }
    }
    return 0;
}

// i / B for i < 1,024 as (i * PictureReciprocal(B)) >> 16, exact for the
// block counts that fit (at most 16), without a division.
static uint32_t PictureReciprocal(uint32_t B) {
    static constexpr auto kReciprocals = [] {
        std::array<uint32_t, 17> a{};
        for (uint32_t b = 1; b <= 16; ++b)
            a[b] = (65536 + b - 1) / b;
        return a;
    }();
    return kReciprocals[std::min<uint32_t>(B, 16)];
}

// DC prediction: the first block of each group of four is added to the
// other three (bytes, wrapping).
static void PictureAddDCPrediction(const VSLBlockContext* c, uint32_t B, int8_t* dc) {
    uint32_t groups[4];
    uint32_t nGroups = 0;
    groups[nGroups++] = 0;
    if (c->nSampling == VSL_SAMPLING_FULL_COLOR) {
        groups[nGroups++] = 4;
        groups[nGroups++] = 8;
        if (B == 16)
            groups[nGroups++] = 12;
    } else if (B == 10) {
        groups[nGroups++] = 6;
    }
    for (uint32_t g = 0; g < nGroups; ++g)
        for (uint32_t k = 1; k < 4; ++k)
            dc[groups[g] + k] = int8_t(uint8_t(dc[groups[g] + k] + dc[groups[g]]));
}

int32_t vslDequantizeMacroblock(VSLBlockContext* c, const int8_t* pQuantized, int32_t nLumaScale,
                                int32_t nColorScale) {
    if (!c || !pQuantized || !BlocksFit(c))
        return 3;
    const uint32_t B = c->nBlocksPerMacroblock;
    for (uint32_t b = 0; b < B; ++b)
        if (!c->pBlocks[b])
            return 3;
    bool bPermutation;
    if (!CheckZigzag(c->zigzag, &bPermutation))
        return 3;
    const bool folded = (c->nFlags & VSL_CODEC_FOLDED_SCALE) != 0;
    int32_t shifts[2] = {3, 3};
    if (folded) {
        ExpandFolded(c->quantTables[0], nLumaScale, c->expandedTables[0], &shifts[0]);
        ExpandFolded(c->quantTables[1], nColorScale, c->expandedTables[1], &shifts[1]);
    } else {
        ExpandTable(c->quantTables[0], nLumaScale, c->expandedTables[0]);
        ExpandTable(c->quantTables[1], nColorScale, c->expandedTables[1]);
    }
    // DC values, with the first block of each group of four added to the
    // other three.
    int8_t dc[16];
    for (uint32_t b = 0; b < B; ++b)
        dc[b] = pQuantized[b];
    if (c->nDCPrediction)
        PictureAddDCPrediction(c, B, dc);
    const bool mmx = UseMmx();
    if (folded || mmx) {
        // The 16-bit products. With any other zigzag than one that names
        // every position once they are made eight at a time and placed one
        // by one in coefficient order (the later of two coefficients naming
        // a position wins, unnamed positions keep theirs).
        if (bPermutation) {
            // Every position is named once: the blocks start as zeros (what
            // a zero coefficient gives) and only the non-zero coefficients,
            // found sixteen bytes at a time, are multiplied and placed.
            int32_t nShift[16];
            const uint16_t* pTable[16];
            for (uint32_t b = 0; b < B; ++b) {
                const int nTable = BlockTable(c->nSampling, b);
                nShift[b] = folded ? shifts[nTable] : 3;
                pTable[b] = c->expandedTables[nTable];
                int16_t* out = c->pBlocks[b];
                // Eight stores of a register the compiler cannot see is zero:
                // as a fill it would become a string instruction, several
                // times slower for 128 bytes.
                __m128i zero = _mm_setzero_si128();
                __asm__("" : "+x"(zero));
                for (int i = 0; i < 64; i += 8)
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), zero);
                out[c->zigzag[0]] = int16_t(
                    int16_t(uint16_t(uint32_t(dc[b] * int32_t(pTable[b][0])))) >> nShift[b]);
            }
            // i / B for i < 1,024 by a multiplication (exact for B <= 16).
            const uint32_t nReciprocal = PictureReciprocal(B);
            const uint32_t nTotal = 64 * B;
            for (uint32_t o = B; o < nTotal; o += 16) {
                uint32_t nMask;
                if (o + 16 <= nTotal) {
                    const __m128i v =
                        _mm_loadu_si128(reinterpret_cast<const __m128i*>(pQuantized + o));
                    nMask = uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_setzero_si128()))) ^
                            0xFFFFu;
                } else {
                    nMask = 0;
                    for (uint32_t i = o; i < nTotal; ++i)
                        nMask |= uint32_t(pQuantized[i] != 0) << (i - o);
                }
                while (nMask != 0) {
                    const uint32_t i = o + uint32_t(__builtin_ctz(nMask));
                    nMask &= nMask - 1;
                    const uint32_t k = (i * nReciprocal) >> 16, b = i - k * B;
                    const int32_t v =
                        int16_t(uint16_t(uint32_t(pQuantized[i] * int32_t(pTable[b][k]))));
                    c->pBlocks[b][c->zigzag[k]] = int16_t(v >> nShift[b]);
                }
            }
            return 0;
        }
        for (uint32_t b = 0; b < B; ++b) {
            const int nTable = BlockTable(c->nSampling, b);
            const uint16_t* table = c->expandedTables[nTable];
            const __m128i count = _mm_cvtsi32_si128(folded ? shifts[nTable] : 3);
            int16_t* out = c->pBlocks[b];
            alignas(16) int16_t q[64];
            q[0] = dc[b];
            for (uint32_t k = 1; k < 64; ++k)
                q[k] = pQuantized[k * B + b];
            for (uint32_t k = 0; k < 64; k += 8) {
                const __m128i v =
                    _mm_mullo_epi16(_mm_load_si128(reinterpret_cast<const __m128i*>(q + k)),
                                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(table + k)));
                _mm_store_si128(reinterpret_cast<__m128i*>(q + k), _mm_sra_epi16(v, count));
            }
            for (uint32_t k = 0; k < 64; ++k)
                out[c->zigzag[k]] = q[k];
        }
        return 0;
    }
    for (uint32_t b = 0; b < B; ++b) {
        const int nTable = BlockTable(c->nSampling, b);
        const uint16_t* table = c->expandedTables[nTable];
        int16_t* out = c->pBlocks[b];
        for (uint32_t k = 0; k < 64; ++k) {
            const int32_t q = k == 0 ? dc[b] : pQuantized[k * B + b];
            int32_t v;
            if (folded)
                v = int16_t(uint16_t(uint32_t(q * int32_t(table[k])))) >> shifts[nTable];
            else if (mmx)
                v = int16_t(uint16_t(uint32_t(q * int32_t(table[k])))) >> 3;
            else
                v = Saturate16((q * int32_t(table[k])) >> 3);
            out[c->zigzag[k]] = int16_t(v);
        }
    }
    return 0;
}

int32_t vslDequantizeMacroblockSparse(VSLBlockContext* c, const uint32_t* pEntries,
                                      uint32_t nEntries, uint32_t nBase, int32_t nLumaScale,
                                      int32_t nColorScale) {
    if (!c || (nEntries != 0 && !pEntries) || !BlocksFit(c))
        return 3;
    const uint32_t B = c->nBlocksPerMacroblock;
    const uint32_t nTotal = 64 * B;
    for (uint32_t n = 0; n < nEntries; ++n)
        if ((pEntries[n] >> 8) - nBase >= nTotal)
            return 3;
    for (uint32_t b = 0; b < B; ++b)
        if (!c->pBlocks[b])
            return 3;
    bool bPermutation;
    if (!CheckZigzag(c->zigzag, &bPermutation))
        return 3;
    const bool folded = (c->nFlags & VSL_CODEC_FOLDED_SCALE) != 0;
    if (!bPermutation || !(folded || UseMmx())) {
        // Any other form: through the dense bytes.
        alignas(16) int8_t q[64 * 16] = {};
        for (uint32_t n = 0; n < nEntries; ++n)
            q[(pEntries[n] >> 8) - nBase] = int8_t(uint8_t(pEntries[n]));
        return vslDequantizeMacroblock(c, q, nLumaScale, nColorScale);
    }
    // The permutation path of vslDequantizeMacroblock, with the non-zero
    // coefficients handed over instead of found.
    int32_t shifts[2] = {3, 3};
    if (folded) {
        ExpandFolded(c->quantTables[0], nLumaScale, c->expandedTables[0], &shifts[0]);
        ExpandFolded(c->quantTables[1], nColorScale, c->expandedTables[1], &shifts[1]);
    } else {
        ExpandTable(c->quantTables[0], nLumaScale, c->expandedTables[0]);
        ExpandTable(c->quantTables[1], nColorScale, c->expandedTables[1]);
    }
    // The DC values come first (places 0 to B - 1).
    int8_t dc[16] = {};
    uint32_t n = 0;
    for (; n < nEntries && (pEntries[n] >> 8) - nBase < B; ++n)
        dc[(pEntries[n] >> 8) - nBase] = int8_t(uint8_t(pEntries[n]));
    if (c->nDCPrediction)
        PictureAddDCPrediction(c, B, dc);
    int32_t nShift[16];
    const uint16_t* pTable[16];
    for (uint32_t b = 0; b < B; ++b) {
        const int nTable = BlockTable(c->nSampling, b);
        nShift[b] = shifts[nTable];
        pTable[b] = c->expandedTables[nTable];
        int16_t* out = c->pBlocks[b];
        __m128i zero = _mm_setzero_si128();
        __asm__("" : "+x"(zero));
        for (int i = 0; i < 64; i += 8)
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), zero);
        out[c->zigzag[0]] =
            int16_t(int16_t(uint16_t(uint32_t(dc[b] * int32_t(pTable[b][0])))) >> nShift[b]);
    }
    const uint32_t nReciprocal = PictureReciprocal(B);
    for (; n < nEntries; ++n) {
        const uint32_t i = (pEntries[n] >> 8) - nBase;
        const int32_t q = int8_t(uint8_t(pEntries[n]));
        const uint32_t k = (i * nReciprocal) >> 16, b = i - k * B;
        const int32_t v = int16_t(uint16_t(uint32_t(q * int32_t(pTable[b][k]))));
        c->pBlocks[b][c->zigzag[k]] = int16_t(v >> nShift[b]);
    }
    return 0;
}

extern "C++" {

// Whether every entry's place, less nBase, is below nTotal: four entries a
// step, the places compared without sign through the flipped top bit.
static bool PictureEntriesInside(const uint32_t* pEntries, uint32_t nEntries, uint32_t nBase,
                                 uint32_t nTotal) {
    const __m128i flip = _mm_set1_epi32(int32_t(0x80000000u));
    const __m128i base = _mm_set1_epi32(int32_t(nBase));
    const __m128i limit = _mm_set1_epi32(int32_t((nTotal - 1) ^ 0x80000000u));
    __m128i outside = _mm_setzero_si128();
    uint32_t n = 0;
    for (; n + 4 <= nEntries; n += 4) {
        const __m128i e = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pEntries + n));
        const __m128i place = _mm_xor_si128(_mm_sub_epi32(_mm_srli_epi32(e, 8), base), flip);
        outside = _mm_or_si128(outside, _mm_cmpgt_epi32(place, limit));
    }
    bool bInside = _mm_movemask_epi8(outside) == 0;
    for (; n < nEntries; ++n)
        bInside = bInside && (pEntries[n] >> 8) - nBase < nTotal;
    return bInside;
}

// The one-pass form of vslDequantizeTransformSparse (see there) once the
// entries, the zigzag and the blocks are known to fit. kFolded: the folded
// table expansion, whose entry k is the low 16 bits of (T[k] + 1) m 2^h (m 3
// for an odd code, else 1; 0 from h = 16 on), so that a product's low 16 bits
// are those of q (T[k] + 1) times that factor; otherwise the expanded tables.
template <bool kFolded>
static void PictureDequantizeTransform(VSLBlockContext* c, int16_t* pFirst,
                                       const uint32_t* pEntries, uint32_t nEntries, uint32_t nBase,
                                       const int32_t nScale[2]) {
    const uint32_t B = c->nBlocksPerMacroblock;
    const bool bFull = c->nSampling == VSL_SAMPLING_FULL_COLOR;
    // Blocks 4 to nColorEnd - 1 take the colour table, the others the luma one.
    const uint32_t nColorEnd = bFull ? 12 : 6;
    uint32_t nFactor[2] = {0, 0};
    int32_t nShift[2] = {3, 3};
    uint16_t nFirstEntry[2];  // entry 0 of each expanded table
    for (int t = 0; t < 2; ++t) {
        if (kFolded) {
            const int32_t q = nScale[t], odd = q & 1, left = q >= 0 ? q >> 1 : 0;
            nShift[t] = std::min(q >= 0 ? odd : odd - (q >> 1), 15);
            nFactor[t] = left < 16 ? uint32_t(odd ? 3 : 1) << left : 0;
            nFirstEntry[t] = uint16_t((uint32_t(c->quantTables[t][0]) + 1) * nFactor[t]);
        } else {
            ExpandTable(c->quantTables[t], nScale[t], c->expandedTables[t]);
            nFirstEntry[t] = c->expandedTables[t][0];
        }
    }
    // The DC values come first (places 0 to B - 1), then their prediction:
    // the first block of each group of four added to the other three. At
    // full colour the groups are the four bytes of each 32-bit lane.
    // The DC values are gathered as the bytes of two 64-bit words (bytes
    // stored one by one and read back as a vector would wait for the stores).
    uint64_t nLow = 0, nHigh = 0;
    uint32_t n = 0;
    for (; n < nEntries; ++n) {
        const uint32_t i = (pEntries[n] >> 8) - nBase;
        if (i >= B)
            break;
        const uint32_t nAt = 8 * (i & 7);
        const uint64_t nKeep = ~(uint64_t(0xFF) << nAt), v = uint64_t(uint8_t(pEntries[n])) << nAt;
        if (i < 8)
            nLow = (nLow & nKeep) | v;
        else
            nHigh = (nHigh & nKeep) | v;
    }
    __m128i dcBytes = _mm_set_epi64x(int64_t(nHigh), int64_t(nLow));
    if (c->nDCPrediction && bFull) {
        __m128i t = _mm_slli_epi32(_mm_and_si128(dcBytes, _mm_set1_epi32(0xFF)), 8);
        t = _mm_or_si128(t, _mm_slli_epi32(t, 8));
        t = _mm_or_si128(t, _mm_slli_epi32(t, 16));
        dcBytes = _mm_add_epi8(dcBytes, t);
    } else if (c->nDCPrediction) {
        // The groups start at 0 and, with 10 blocks, at 6 (bytes 7 to 9).
        const uint64_t b0 = nLow & 0xFF, b6 = (nLow >> 48) & 0xFF;
        uint64_t tLow = b0 * 0x01010100u, tHigh = 0;
        if (B == 10) {
            tLow |= b6 << 56;
            tHigh = b6 * 0x0101u;
        }
        dcBytes = _mm_add_epi8(dcBytes, _mm_set_epi64x(int64_t(tHigh), int64_t(tLow)));
    }
    // The DC products of the blocks, and the transforms of each DC value
    // alone: flat, t = sat16((16385 d) >> 14) = sat16(d + (d >> 14)) and
    // (16385 t) >> 16, which is the high half of the product.
    alignas(16) int16_t nDCProduct[16], nFlat[16];
    const __m128i count0 = _mm_cvtsi32_si128(nShift[0]), count1 = _mm_cvtsi32_si128(nShift[1]);
    for (int h = 0; h < 2; ++h) {
        const __m128i lanes =
            _mm_add_epi16(_mm_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7), _mm_set1_epi16(int16_t(8 * h)));
        const __m128i color =
            _mm_and_si128(_mm_cmpgt_epi16(lanes, _mm_set1_epi16(3)),
                          _mm_cmplt_epi16(lanes, _mm_set1_epi16(int16_t(nColorEnd))));
        const __m128i entry =
            _mm_or_si128(_mm_andnot_si128(color, _mm_set1_epi16(int16_t(nFirstEntry[0]))),
                         _mm_and_si128(color, _mm_set1_epi16(int16_t(nFirstEntry[1]))));
        const __m128i bytes = h == 0 ? dcBytes : _mm_srli_si128(dcBytes, 8);
        const __m128i d = _mm_srai_epi16(_mm_unpacklo_epi8(bytes, bytes), 8);
        const __m128i p = _mm_mullo_epi16(d, entry);
        const __m128i v = _mm_or_si128(_mm_andnot_si128(color, _mm_sra_epi16(p, count0)),
                                       _mm_and_si128(color, _mm_sra_epi16(p, count1)));
        _mm_store_si128(reinterpret_cast<__m128i*>(nDCProduct + 8 * h), v);
        const __m128i t = _mm_adds_epi16(v, _mm_srai_epi16(v, 14));
        _mm_store_si128(reinterpret_cast<__m128i*>(nFlat + 8 * h),
                        _mm_mulhi_epi16(t, _mm_set1_epi16(16385)));
    }
    // A block that the further coefficients reach starts as zeros and its DC
    // product, and is transformed; the others hold their DC value alone.
    const uint8_t* const zigzag = c->zigzag;
    const uint8_t nDCPlace = zigzag[0];
    uint32_t nTouched = 0;
    const uint32_t nReciprocal = PictureReciprocal(B);
    // Eight stores of a register the compiler cannot see is zero: as a fill
    // it would become a string instruction, several times slower for 128
    // bytes.
    __m128i zero = _mm_setzero_si128();
    __asm__("" : "+x"(zero));
    for (; n < nEntries; ++n) {
        const uint32_t e = pEntries[n], i = (e >> 8) - nBase;
        const uint32_t k = (i * nReciprocal) >> 16, b = i - k * B;
        int16_t* const out = pFirst + 64 * b;
        if ((nTouched >> b & 1) == 0) {
            nTouched |= 1u << b;
            for (int j = 0; j < 64; j += 8)
                _mm_storeu_si128(reinterpret_cast<__m128i*>(out + j), zero);
            out[nDCPlace] = nDCProduct[b];
        }
        const uint32_t t = b - 4 < nColorEnd - 4 ? 1 : 0;
        const uint32_t q = uint32_t(int32_t(int8_t(uint8_t(e))));
        const uint32_t v = kFolded ? q * (uint32_t(c->quantTables[t][k]) + 1) * nFactor[t]
                                   : q * uint32_t(c->expandedTables[t][k]);
        out[zigzag[k]] = int16_t(int16_t(uint16_t(v)) >> nShift[t]);
    }
    for (uint32_t b = 0; b < B; ++b) {
        int16_t* const out = pFirst + 64 * b;
        if ((nTouched >> b & 1) == 0 && nDCPlace != 0 && nDCProduct[b] != 0) {
            // The DC value elsewhere than at 0: the whole transform.
            for (int j = 0; j < 64; j += 8)
                _mm_storeu_si128(reinterpret_cast<__m128i*>(out + j), zero);
            out[nDCPlace] = nDCProduct[b];
            nTouched |= 1u << b;
        }
        if ((nTouched >> b & 1) != 0) {
            IdctInteger(out, 8, 14, 16);
            continue;
        }
        // Every entry of the matrix's column 0 is 16385.
        const __m128i flat = _mm_set1_epi16(nFlat[b]);
        __m128i* const o = reinterpret_cast<__m128i*>(out);
        _mm_storeu_si128(o, flat);
        _mm_storeu_si128(o + 1, flat);
        _mm_storeu_si128(o + 2, flat);
        _mm_storeu_si128(o + 3, flat);
        _mm_storeu_si128(o + 4, flat);
        _mm_storeu_si128(o + 5, flat);
        _mm_storeu_si128(o + 6, flat);
        _mm_storeu_si128(o + 7, flat);
    }
}

}  // extern "C++"

int32_t vslDequantizeTransformSparse(VSLBlockContext* c, const uint32_t* pEntries,
                                     uint32_t nEntries, uint32_t nBase, int32_t nLumaScale,
                                     int32_t nColorScale, uint32_t nTransformFlags) {
    // The forms this takes in one pass: 16-bit products, the full integer
    // transform, the blocks one after another in one buffer, every place
    // inside the macro block and a zigzag that names every position once.
    // Anything else goes the two steps.
    const bool bFolded = c != nullptr && (c->nFlags & VSL_CODEC_FOLDED_SCALE) != 0;
    bool bOnePass = c != nullptr && BlocksFit(c) && (bFolded || UseMmx()) &&
                    (UseMmx() || (nTransformFlags & VSL_CODEC_INTEGER_TRANSFORM) != 0) &&
                    (nTransformFlags & VSL_CODEC_LOW_FREQUENCY) == 0 &&
                    (nEntries == 0 || pEntries != nullptr);
    int16_t* const pFirst = bOnePass ? c->pBlocks[0] : nullptr;
    if (bOnePass) {
        uintptr_t nApart = pFirst == nullptr ? 1 : 0;
        for (uint32_t b = 1; b < c->nBlocksPerMacroblock; ++b)
            nApart |= reinterpret_cast<uintptr_t>(c->pBlocks[b]) ^
                      reinterpret_cast<uintptr_t>(pFirst + 64 * b);
        bOnePass = nApart == 0 &&
                   PictureEntriesInside(pEntries, nEntries, nBase, 64 * c->nBlocksPerMacroblock);
    }
    bool bPermutation = false;
    if (!bOnePass || !CheckZigzag(c->zigzag, &bPermutation) || !bPermutation) {
        const int32_t nResult =
            vslDequantizeMacroblockSparse(c, pEntries, nEntries, nBase, nLumaScale, nColorScale);
        if (c != nullptr)
            for (uint32_t b = 0; b < c->nBlocksPerMacroblock && b < 16; ++b)
                if (c->pBlocks[b] != nullptr)
                    vslInverseDCT8x8(c->pBlocks[b], nTransformFlags);
        return nResult;
    }
    const int32_t nScale[2] = {nLumaScale, nColorScale};
    if (bFolded)
        PictureDequantizeTransform<true>(c, pFirst, pEntries, nEntries, nBase, nScale);
    else
        PictureDequantizeTransform<false>(c, pFirst, pEntries, nEntries, nBase, nScale);
    return 0;
}

void vslInverseDCT8x8(int16_t* pBlock, uint32_t nFlags) {
    const int nLimit = (nFlags & VSL_CODEC_LOW_FREQUENCY) ? 4 : 8;
    if (UseMmx() || (nFlags & VSL_CODEC_INTEGER_TRANSFORM))
        IdctInteger(pBlock, nLimit, 14, 16);
    else
        IdctFloat(pBlock, nLimit, 0.25f);
}

int32_t vslInverseDCTBlocks(VSLBlockContext* c) {
    if (!c || !BlocksFit(c))
        return 3;
    for (uint32_t b = 0; b < c->nBlocksPerMacroblock; ++b)
        if (!c->pBlocks[b])
            return 3;
    for (uint32_t b = 0; b < c->nBlocksPerMacroblock; ++b)
        vslInverseDCT8x8(c->pBlocks[b], c->nFlags);
    return 0;
}

void vslInverseLOT8x8(int16_t* pBlock, int16_t* pLeft, int16_t* pUpper) {
    if (UseMmx()) {
        Lot(pBlock, pLeft, pUpper, kLotVector);
        IdctInteger(pBlock, 8, 16, 17);
    } else {
        Lot(pBlock, pLeft, pUpper, kLotInteger);
        IdctFloat(pBlock, 8, 1.0f / 32);
    }
}

int32_t vslInverseLOTMacroblock(VSLBlockContext* c, int16_t* pUpperRow) {
    if (!c || !pUpperRow || !c->pLeftStorage || !BlocksFit(c))
        return 3;
    for (uint32_t b = 0; b < c->nBlocksPerMacroblock; ++b)
        if (!c->pBlocks[b])
            return 3;
    int16_t* left = c->pLeftStorage;
    int16_t* upper = pUpperRow;
    uint32_t b = 0;
    // A plane of 2 by 2 blocks or of one block.
    auto plane = [&](int nSide) {
        for (int by = 0; by < nSide; ++by)
            for (int bx = 0; bx < nSide; ++bx)
                vslInverseLOT8x8(c->pBlocks[b++], left + by * 64, upper + bx * 64);
        left += nSide * 64;
        upper += nSide * 64;
    };
    plane(2);
    const bool full = c->nSampling == VSL_SAMPLING_FULL_COLOR;
    if (c->nPlanes >= 3) {
        plane(full ? 2 : 1);
        plane(full ? 2 : 1);
    }
    if (c->nPlanes == 4 && c->nBlocksPerMacroblock == (full ? 16u : 10u))
        plane(2);
    return 0;
}

void vslLappedStep8x8(int16_t* X, int16_t* L, int16_t* U) {
    if (UseSse2()) {
        LapVector<true>(X, L, U);
        return;
    }
    LapPlain<true>(X, L, U);
}

void vslLappedStep8x8Pair(int16_t* X0, int16_t* L0, int16_t* U0, int16_t* X1, int16_t* L1,
                          int16_t* U1) {
    if (PictureUseAvx2() && LapApart(X0, L0, U0, X1, L1, U1)) {
        LapVectorPair<true>(X0, L0, U0, X1, L1, U1);
        return;
    }
    vslLappedStep8x8(X0, L0, U0);
    vslLappedStep8x8(X1, L1, U1);
}

void vslLappedStepBlocks(const VSLLappedBlock* pBlocks, uint32_t nBlocks) {
    if (!UseSse2()) {
        for (uint32_t i = 0; i < nBlocks; ++i)
            LapPlain<false>(pBlocks[i].pBlock, pBlocks[i].pLeft, pBlocks[i].pUpper);
        return;
    }
    const bool bWide = PictureUseAvx2();
    uint32_t i = 0;
    while (i < nBlocks) {
        const VSLLappedBlock& a = pBlocks[i];
        if (bWide && i + 1 < nBlocks) {
            const VSLLappedBlock& b = pBlocks[i + 1];
            if (LapApart(a.pBlock, a.pLeft, a.pUpper, b.pBlock, b.pLeft, b.pUpper)) {
                LapVectorPairOrSkip(a.pBlock, a.pLeft, a.pUpper, b.pBlock, b.pLeft, b.pUpper);
                i += 2;
                continue;
            }
        }
        LapVector<false>(a.pBlock, a.pLeft, a.pUpper);
        ++i;
    }
}

bool vslSetPictureWideKernelsForTesting(bool bOn) {
    g_bPictureWideOff = !bOn;
    return Platform::GetVectorExtensions().bAvx2;
}

void vslPackSigned(const int16_t* pValues, uint8_t* pBytes) {
    for (int i = 0; i < 64; ++i)
        pBytes[i] = uint8_t(PackSignedOne(pValues[i]));
}

void vslPackUnsigned(const int16_t* pValues, uint8_t* pBytes) {
    for (int i = 0; i < 64; ++i)
        pBytes[i] = uint8_t(std::clamp<int32_t>(pValues[i], 0, 255));
}

int32_t vslInterleaveMacroblock(VSLBlockContext* c, uint32_t nColumn, uint32_t nRow,
                                uint32_t nFlags) {
    if (!c || !c->pMacroblocks || !BlocksFit(c) || nColumn >= c->nMacroblocksPerRow ||
        nRow >= c->nMacroblockRows || c->nPlanes == 2 || c->nPlanes > 4)
        return 3;
    const uint32_t B = c->nBlocksPerMacroblock;
    for (uint32_t b = 0; b < B; ++b)
        if (!c->pBlocks[b])
            return 3;
    const bool full = c->nSampling == VSL_SAMPLING_FULL_COLOR;
    const bool alpha = c->nPlanes == 4 && B == (full ? 16u : 10u);
    const bool grey = B == 4;
    const bool interpolate = !full && UseSse() && !(c->nFlags & VSL_CODEC_LOW_FREQUENCY) &&
                             !(nFlags & VSL_CODEC_REPEAT_COLOR);
    uint8_t* out = c->pMacroblocks + (size_t(nRow) * c->nMacroblocksPerRow + nColumn) * 1024;
    if (!grey && !interpolate) {
        // Line by line in vectors: the packing, the assembly of 2 by 2
        // blocks, colour lines repeated 2 by 2 and the interleaving.
        const bool bSignedY = (nFlags & VSL_CODEC_SIGNED_SAMPLES) != 0;
        const uint32_t first = full ? 12 : 6;
        for (int y = 0; y < 16; ++y) {
            const uint32_t nPair = uint32_t(y / 8) * 2, nLine = uint32_t(y % 8) * 8;
            auto line = [&](uint32_t b, bool bSigned) {
                const __m128i l =
                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(c->pBlocks[b] + nLine));
                const __m128i r =
                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(c->pBlocks[b + 1] + nLine));
                return bSigned ? _mm_packs_epi16(l, r) : _mm_packus_epi16(l, r);
            };
            auto half = [&](uint32_t b) {
                const __m128i v = _mm_loadu_si128(
                    reinterpret_cast<const __m128i*>(c->pBlocks[b] + uint32_t(y / 2) * 8));
                const __m128i p = _mm_packs_epi16(v, v);
                return _mm_unpacklo_epi8(p, p);
            };
            const __m128i Y = line(nPair, bSignedY);
            const __m128i U = full ? line(4 + nPair, true) : half(4);
            const __m128i V = full ? line(8 + nPair, true) : half(5);
            const __m128i A = alpha ? line(first + nPair, bSignedY) : _mm_set1_epi8(char(0xFF));
            const __m128i yuLo = _mm_unpacklo_epi8(Y, U), yuHi = _mm_unpackhi_epi8(Y, U);
            const __m128i vaLo = _mm_unpacklo_epi8(V, A), vaHi = _mm_unpackhi_epi8(V, A);
            __m128i* o = reinterpret_cast<__m128i*>(out + y * 64);
            _mm_storeu_si128(o, _mm_unpacklo_epi16(yuLo, vaLo));
            _mm_storeu_si128(o + 1, _mm_unpackhi_epi16(yuLo, vaLo));
            _mm_storeu_si128(o + 2, _mm_unpacklo_epi16(yuHi, vaHi));
            _mm_storeu_si128(o + 3, _mm_unpackhi_epi16(yuHi, vaHi));
        }
        return 0;
    }
    uint8_t packed[16][64];
    for (uint32_t b = 0; b < B; ++b) {
        const bool color = full ? (b >= 4 && b < 12) : (b >= 4 && b < 6);
        if (color || (nFlags & VSL_CODEC_SIGNED_SAMPLES))
            vslPackSigned(c->pBlocks[b], packed[b]);
        else
            vslPackUnsigned(c->pBlocks[b], packed[b]);
    }
    uint8_t Y[256], U[256], V[256], A[256];
    const uint8_t* q[4] = {packed[0], packed[1], packed[2], packed[3]};
    Assemble(q, Y);
    if (grey) {
        std::memset(U, 0, sizeof(U));
        std::memset(V, 0, sizeof(V));
    } else if (full) {
        const uint8_t* qu[4] = {packed[4], packed[5], packed[6], packed[7]};
        const uint8_t* qv[4] = {packed[8], packed[9], packed[10], packed[11]};
        Assemble(qu, U);
        Assemble(qv, V);
    } else {
        EnlargeColor(packed[4], U, interpolate);
        EnlargeColor(packed[5], V, interpolate);
    }
    if (alpha) {
        const uint32_t first = full ? 12 : 6;
        const uint8_t* qa[4] = {packed[first], packed[first + 1], packed[first + 2],
                                packed[first + 3]};
        Assemble(qa, A);
    } else {
        std::memset(A, 0xFF, sizeof(A));
    }
    for (int i = 0; i < 256; ++i) {
        out[4 * i] = Y[i];
        out[4 * i + 1] = U[i];
        out[4 * i + 2] = V[i];
        out[4 * i + 3] = A[i];
    }
    return 0;
}

int32_t vslConvertYUVToRGB(VSLBlockContext* c, uint32_t nFlags) {
    if (!c || !c->pMacroblocks || !c->pPicture || c->nPictureWidth < 0 || c->nPictureHeight < 0 ||
        uint64_t(c->nPictureWidth) > uint64_t(c->nMacroblocksPerRow) * 16 ||
        uint64_t(c->nPictureHeight) > uint64_t(c->nMacroblockRows) * 16 ||
        (c->nPictureBytesPerPixel != 3 && c->nPictureBytesPerPixel != 4))
        return 3;
    const bool fast =
        c->nPictureBytesPerPixel == 4 && (UseMmx() || (nFlags & VSL_CODEC_INTEGER_TRANSFORM));
    const int32_t bpp = c->nPictureBytesPerPixel;
    for (int32_t y = 0; y < c->nPictureHeight; ++y) {
        uint8_t* dst = c->pPicture + intptr_t(y) * c->nPictureStride;
        const uint8_t* mbRow =
            c->pMacroblocks + size_t(y / 16) * c->nMacroblocksPerRow * 1024 + size_t(y % 16) * 64;
        int32_t x = 0;
        if (fast) {
            // Eight pixels a step, never across a macroblock.
            for (; x + 8 <= c->nPictureWidth; x += 8)
                PictureConvert8(mbRow + size_t(x / 16) * 1024 + size_t(x % 16) * 4,
                                dst + intptr_t(x) * 4);
        }
        for (; x < c->nPictureWidth; ++x) {
            const uint8_t* src = mbRow + size_t(x / 16) * 1024 + size_t(x % 16) * 4;
            uint8_t* d = dst + intptr_t(x) * bpp;
            if (fast) {
                ConvertPixel(src, d, false);
            } else {
                uint8_t px[4];
                std::memcpy(px, src, 4);
                if (nFlags & VSL_CODEC_SIGNED_SAMPLES)
                    ConvertPixel(src, px, true);
                std::memcpy(d, px, size_t(bpp));
            }
        }
    }
    return 0;
}

int32_t vslConvertMacroblockToRGB(const VSLBlockContext* c, uint8_t* pDest, intptr_t nStride,
                                  uint32_t nWidth, uint32_t nLines) {
    if (!c || !pDest || !BlocksFit(c) || nWidth > 16 || nLines > 16 || c->nPlanes == 2 ||
        c->nPlanes > 4)
        return 3;
    const uint32_t B = c->nBlocksPerMacroblock;
    for (uint32_t b = 0; b < B; ++b)
        if (!c->pBlocks[b])
            return 3;
    if (nWidth == 16 && PictureUseAvx2()) {
        PictureConvertMacroblockWide(c, pDest, nStride, nLines);
        return 0;
    }
    const bool full = c->nSampling == VSL_SAMPLING_FULL_COLOR;
    const bool grey = B == 4;
    const bool alpha = c->nPlanes == 4 && B == (full ? 16u : 10u);
    const uint32_t first = full ? 12 : 6;
    const __m128i zero = _mm_setzero_si128(), byteMax = _mm_set1_epi16(255);
    const __m128i low = _mm_set1_epi16(-128), high = _mm_set1_epi16(127);
    // The packing's saturations on 16-bit lanes: unsigned for luma and
    // alpha, signed for colour.
    auto unsignedRow = [&](uint32_t b, uint32_t nLine) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c->pBlocks[b] + nLine));
        return _mm_min_epi16(_mm_max_epi16(v, zero), byteMax);
    };
    auto signedRow = [&](uint32_t b, uint32_t nLine) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c->pBlocks[b] + nLine));
        return _mm_min_epi16(_mm_max_epi16(v, low), high);
    };
    for (uint32_t y = 0; y < nLines; ++y) {
        const uint32_t nPair = (y / 8) * 2, nLine = (y % 8) * 8;
        uint8_t* d = pDest + intptr_t(y) * nStride;
        __m128i halfU = zero, halfV = zero;
        if (!grey && !full) {
            halfU = signedRow(4, (y / 2) * 8);
            halfV = signedRow(5, (y / 2) * 8);
        }
        for (uint32_t h = 0; h < 2 && h * 8 < nWidth; ++h) {
            const __m128i Y = unsignedRow(nPair + h, nLine);
            __m128i U = zero, V = zero;
            if (!grey) {
                if (full) {
                    U = signedRow(4 + nPair + h, nLine);
                    V = signedRow(8 + nPair + h, nLine);
                } else {
                    U = h == 0 ? _mm_unpacklo_epi16(halfU, halfU)
                               : _mm_unpackhi_epi16(halfU, halfU);
                    V = h == 0 ? _mm_unpacklo_epi16(halfV, halfV)
                               : _mm_unpackhi_epi16(halfV, halfV);
                }
            }
            const __m128i A = alpha ? unsignedRow(first + nPair + h, nLine) : byteMax;
            // As PictureConvert8.
            const __m128i v3 = _mm_add_epi16(_mm_add_epi16(V, V), V);
            const __m128i r = _mm_add_epi16(Y, _mm_srai_epi16(v3, 1));
            const __m128i u3 = _mm_add_epi16(_mm_add_epi16(U, U), U);
            const __m128i g =
                _mm_sub_epi16(Y, _mm_srai_epi16(_mm_add_epi16(u3, _mm_add_epi16(v3, v3)), 3));
            const __m128i u7 = _mm_sub_epi16(_mm_slli_epi16(U, 3), U);
            const __m128i b = _mm_add_epi16(Y, _mm_srai_epi16(u7, 2));
            if ((h + 1) * 8 <= nWidth) {
                PictureJoin(d + h * 32, b, g, r, A);
            } else {
                uint8_t part[32];
                PictureJoin(part, b, g, r, A);
                std::memcpy(d + h * 32, part, size_t(nWidth - h * 8) * 4);
            }
        }
    }
    return 0;
}

int32_t vslAddMacroblockToRGB(const VSLBlockContext* c, uint8_t* pPixels, intptr_t nStride,
                              uint32_t nWidth, uint32_t nLines) {
    if (!c || !pPixels || !BlocksFit(c) || nWidth > 16 || nLines > 16 || c->nPlanes == 2 ||
        c->nPlanes > 4)
        return 3;
    const uint32_t B = c->nBlocksPerMacroblock;
    for (uint32_t b = 0; b < B; ++b)
        if (!c->pBlocks[b])
            return 3;
    if (nWidth == 16 && PictureUseAvx2()) {
        PictureAddMacroblockAvx2(c, pPixels, nStride, nLines);
        return 0;
    }
    const bool full = c->nSampling == VSL_SAMPLING_FULL_COLOR;
    const bool grey = B == 4;
    const bool alphaBlocks = c->nPlanes == 4 && B == (full ? 16u : 10u);
    // The conversion adds alpha for every four-plane picture; without alpha
    // blocks the interleave's byte 0xFF reads as -1.
    const bool addAlpha = c->nPlanes == 4;
    const uint32_t first = full ? 12 : 6;
    const __m128i zero = _mm_setzero_si128(), minusOne = _mm_set1_epi16(-1);
    const __m128i low = _mm_set1_epi16(-128), high = _mm_set1_epi16(127);
    // The signed packing's saturation on 16-bit lanes.
    auto row = [&](uint32_t b, uint32_t nLine) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c->pBlocks[b] + nLine));
        return _mm_min_epi16(_mm_max_epi16(v, low), high);
    };
    for (uint32_t y = 0; y < nLines; ++y) {
        const uint32_t nPair = (y / 8) * 2, nLine = (y % 8) * 8;
        uint8_t* d = pPixels + intptr_t(y) * nStride;
        __m128i halfU = zero, halfV = zero;
        if (!grey && !full) {
            halfU = row(4, (y / 2) * 8);
            halfV = row(5, (y / 2) * 8);
        }
        for (uint32_t h = 0; h < 2 && h * 8 < nWidth; ++h) {
            const __m128i Y = row(nPair + h, nLine);
            __m128i U = zero, V = zero;
            if (!grey) {
                if (full) {
                    U = row(4 + nPair + h, nLine);
                    V = row(8 + nPair + h, nLine);
                } else {
                    U = h == 0 ? _mm_unpacklo_epi16(halfU, halfU)
                               : _mm_unpackhi_epi16(halfU, halfU);
                    V = h == 0 ? _mm_unpacklo_epi16(halfV, halfV)
                               : _mm_unpackhi_epi16(halfV, halfV);
                }
            }
            const bool bWhole = (h + 1) * 8 <= nWidth;
            uint8_t part[32] = {};
            uint8_t* q = bWhole ? d + h * 32 : part;
            if (!bWhole)
                std::memcpy(part, d + h * 32, size_t(nWidth - h * 8) * 4);
            // As PictureAdd8.
            const PictureLanes o = PictureSplit(q, false, false, false);
            const __m128i y2 = _mm_add_epi16(Y, Y);
            const __m128i u14 = _mm_slli_epi16(_mm_sub_epi16(_mm_slli_epi16(U, 3), U), 1);
            const __m128i b = _mm_add_epi16(_mm_add_epi16(o.b0, y2), _mm_srai_epi16(u14, 2));
            const __m128i u6 = _mm_slli_epi16(_mm_add_epi16(_mm_add_epi16(U, U), U), 1);
            const __m128i v12 = _mm_slli_epi16(_mm_add_epi16(_mm_add_epi16(V, V), V), 2);
            const __m128i g =
                _mm_sub_epi16(_mm_add_epi16(o.b1, y2), _mm_srai_epi16(_mm_add_epi16(u6, v12), 3));
            const __m128i r =
                _mm_add_epi16(_mm_add_epi16(o.b2, y2), _mm_add_epi16(_mm_add_epi16(V, V), V));
            __m128i a = o.b3;
            if (addAlpha) {
                const __m128i A = alphaBlocks ? row(first + nPair + h, nLine) : minusOne;
                a = _mm_add_epi16(a, _mm_add_epi16(A, A));
            }
            PictureJoin(q, b, g, r, a);
            if (!bWhole)
                std::memcpy(d + h * 32, part, size_t(nWidth - h * 8) * 4);
        }
    }
    return 0;
}

int32_t vslAddYUVToRGB(VSLBlockContext* c) {
    if (!c || !c->pMacroblocks || !c->pPicture || c->nPictureWidth < 0 || c->nPictureHeight < 0 ||
        uint64_t(c->nPictureWidth) > uint64_t(c->nMacroblocksPerRow) * 16 ||
        uint64_t(c->nPictureHeight) > uint64_t(c->nMacroblockRows) * 16 ||
        c->nPictureBytesPerPixel != 4)
        return 3;
    const bool alpha = c->nPlanes == 4;
    for (int32_t y = 0; y < c->nPictureHeight; ++y) {
        uint8_t* dst = c->pPicture + intptr_t(y) * c->nPictureStride;
        const uint8_t* mbRow =
            c->pMacroblocks + size_t(y / 16) * c->nMacroblocksPerRow * 1024 + size_t(y % 16) * 64;
        int32_t x = 0;
        for (; x + 8 <= c->nPictureWidth; x += 8)
            PictureAdd8(mbRow + size_t(x / 16) * 1024 + size_t(x % 16) * 4, dst + intptr_t(x) * 4,
                        alpha);
        for (; x < c->nPictureWidth; ++x) {
            const uint8_t* s = mbRow + size_t(x / 16) * 1024 + size_t(x % 16) * 4;
            uint8_t* d = dst + intptr_t(x) * 4;
            const int32_t Y = int8_t(s[0]), U = int8_t(s[1]), V = int8_t(s[2]), A = int8_t(s[3]);
            d[0] = ClampByte(d[0] + 2 * Y + ((14 * U) >> 2), false);
            d[1] = ClampByte(d[1] + 2 * Y - ((6 * U + 12 * V) >> 3), false);
            d[2] = ClampByte(d[2] + 2 * Y + 3 * V, false);
            if (alpha)
                d[3] = ClampByte(d[3] + 2 * A, false);
        }
    }
    return 0;
}

}  // extern "C"
