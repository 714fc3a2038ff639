/*
 * Runs the vertex arithmetic of the graphics code on the CPU: transforms and skinning, normals and
 * tangents, bounds, and weighted sums of floats and colours. Many entry points choose between an
 * SSE loop and a plain one by a CPU feature bit, and the small helpers of the two kinds mirror
 * each other. Vectors are four floats apart, while offsets are packed by threes and texture
 * coordinates by twos. The functions that add leave their result on top of what the destination
 * holds, so the caller must set its starting value. The normal and tangent builders keep their
 * sums in work arrays of their objects, which each computation sizes and clears again.
 */
#include "common/graphics/s3d/s3d_geometry.h"

#include <emmintrin.h>
#include <xmmintrin.h>

#include <bit>
#include <cmath>
#include <cstring>

#include "common/kernels/vsl_math_routines.h"
#include "common/system/s_system_info.h"

namespace {

// The feature word is read at each call and not cached here; the loops below test it once before
// they start where they can.
inline bool UseSse() {
    return (SSystem::g_cpuFeatures & 0x8) != 0;
}

// The index is widened before the multiplication: in 32 bits, 4 x 0x40000000 would wrap to 0.
inline float* Vec(float* base, uint32_t i) {
    return base + 4 * static_cast<size_t>(i);
}
inline const float* Vec(const float* base, uint32_t i) {
    return base + 4 * static_cast<size_t>(i);
}

// ---------------------------------------------------------------------------
// Transforms. The SSE vertex transform is the math table's TransformPoints of
// the SSE set: lane r is (m[r][0] x + m[r][1] y) + (m[r][2] z + t[r]). The
// plain path evaluates the same sums in the same order, so both agree bit
// for bit (the table's x87 set rounds once in extended precision instead).

inline void PlainTransform(float* out, const S3DFloatMatrix& m, const float* v, const float* t) {
    // out must not overlap v, because each row reads the whole of v after earlier rows have been
    // written; callers pass a local array.
    for (int r = 0; r < 3; ++r) {
        const float first = m.m[r][0] * v[0];
        const float second = m.m[r][1] * v[1];
        const float third = m.m[r][2] * v[2];
        // A null offset means 0, which turns a point transform into a direction transform.
        const float tr = t != nullptr ? t[r] : 0.0f;
        out[r] = (first + second) + (third + tr);
    }
}

// A matrix turned to columns, so that a transform is three broadcast products and no horizontal
// sums.
struct Columns {
    __m128 c0, c1, c2;
};

// The zero row fills lane 3 of each column. The matrix's own fourth column ends up in r3 and is
// dropped.
inline Columns LoadColumns(const S3DFloatMatrix& m) {
    __m128 r0 = _mm_loadu_ps(m.m[0]);
    __m128 r1 = _mm_loadu_ps(m.m[1]);
    __m128 r2 = _mm_loadu_ps(m.m[2]);
    __m128 r3 = _mm_setzero_ps();
    _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
    return {r0, r1, r2};
}

// Reads exactly 12 bytes and sets lane 3 to 0. Offsets are packed by threes, so a 16-byte load of
// the last one would run past the array.
inline __m128 Load3(const float* v) {
    const __m128 xy = _mm_castpd_ps(_mm_load_sd(reinterpret_cast<const double*>(v)));
    return _mm_movelh_ps(xy, _mm_load_ss(v + 2));
}

inline __m128 XyzMask() {
    return _mm_castsi128_ps(_mm_set_epi32(0, -1, -1, -1));
}

// Takes the bits of a where the mask is set and those of b elsewhere.
inline __m128 Select(__m128 mask, __m128 a, __m128 b) {
    return _mm_or_ps(_mm_and_ps(mask, a), _mm_andnot_ps(mask, b));
}

// Lane 3 multiplies by 0, yet an infinite or NaN coordinate would make it NaN, so users of the
// result mask that lane rather than rely on it.
inline __m128 SseTransform(const Columns& c, __m128 t, const float* p) {
    const __m128 first = _mm_mul_ps(c.c0, _mm_set1_ps(p[0]));
    const __m128 second = _mm_mul_ps(c.c1, _mm_set1_ps(p[1]));
    const __m128 third = _mm_mul_ps(c.c2, _mm_set1_ps(p[2]));
    return _mm_add_ps(_mm_add_ps(first, second), _mm_add_ps(third, t));
}

// d.xyz += p.xyz x w, d.w kept.
inline void SseAddWeighted(float* d, __m128 p, float w) {
    // The old vector is kept to give back its w after the four-lane sum.
    const __m128 dv = _mm_loadu_ps(d);
    const __m128 sum = _mm_add_ps(dv, _mm_mul_ps(p, _mm_set1_ps(w)));
    _mm_storeu_ps(d, Select(XyzMask(), sum, dv));
}

inline void PlainAddWeighted(float* d, const float* p, float w) {
    for (int r = 0; r < 3; ++r) {
        d[r] = d[r] + p[r] * w;
    }
}

// ---------------------------------------------------------------------------
// Bounds: ordered integers of the bit patterns.

inline int32_t Ordered(float f) {
    // Flips the low 31 bits of negative values so that signed integer order matches float order.
    // 1.0 stays 0x3F800000, -1.0 (0xBF800000) becomes 0xC07FFFFF and -2.0 (0xC0000000) becomes
    // 0xBFFFFFFF, which is smaller, as it should be. -0 sorts just below 0, and NaNs sort beyond
    // the infinities by their sign.
    int32_t n;
    std::memcpy(&n, &f, 4);
    return static_cast<int32_t>(static_cast<uint32_t>(n) ^
                                (static_cast<uint32_t>(n >> 31) & 0x7FFFFFFFu));
}

// The same mapping in four lanes: the arithmetic shift spreads the sign over the lane and the mask
// keeps the sign bit itself unflipped.
inline __m128i SseOrdered(__m128 v) {
    const __m128i n = _mm_castps_si128(v);
    return _mm_xor_si128(n, _mm_and_si128(_mm_srai_epi32(n, 31), _mm_set1_epi32(0x7FFFFFFF)));
}

inline __m128i SseSelect(__m128i mask, __m128i a, __m128i b) {
    return _mm_or_si128(_mm_and_si128(mask, a), _mm_andnot_si128(mask, b));
}

// Needs a count of at least 1, since the first vector seeds both limits. With a non-null dst the
// vectors are copied on the way, w included.
void PlainBounds(float* outMin, float* outMax, float* dst, const float* src, uint32_t count) {
    int32_t lo[3];
    int32_t hi[3];
    for (int c = 0; c < 3; ++c) {
        lo[c] = hi[c] = Ordered(src[c]);
    }
    // Starts at 0 although vector 0 is the seed, because it still has to be copied.
    for (uint32_t i = 0; i < count; ++i) {
        const float* s = Vec(src, i);
        if (dst != nullptr) {
            std::memcpy(Vec(dst, i), s, 16);
        }
        for (int c = 0; c < 3; ++c) {
            const int32_t o = Ordered(s[c]);
            lo[c] = o < lo[c] ? o : lo[c];
            hi[c] = o > hi[c] ? o : hi[c];
        }
    }
    for (int c = 0; c < 3; ++c) {
        // The mapping is its own inverse.
        const int32_t l = Ordered(std::bit_cast<float>(lo[c]));
        const int32_t h = Ordered(std::bit_cast<float>(hi[c]));
        outMin[c] = std::bit_cast<float>(l);
        outMax[c] = std::bit_cast<float>(h);
    }
    // The limits cover x, y and z; w of both results is 0.
    outMin[3] = 0.0f;
    outMax[3] = 0.0f;
}

// As PlainBounds, four lanes at once. The w lane is compared too, but the final mask clears it, so
// the outputs match the plain form.
void SseBounds(float* outMin, float* outMax, float* dst, const float* src, uint32_t count) {
    __m128i lo = SseOrdered(_mm_loadu_ps(src));
    __m128i hi = lo;
    for (uint32_t i = 0; i < count; ++i) {
        const __m128 v = _mm_loadu_ps(Vec(src, i));
        if (dst != nullptr) {
            _mm_storeu_ps(Vec(dst, i), v);
        }
        const __m128i o = SseOrdered(v);
        // SSE2 has no 32-bit integer minimum or maximum, so a comparison mask selects the value.
        lo = SseSelect(_mm_cmplt_epi32(o, lo), o, lo);
        hi = SseSelect(_mm_cmpgt_epi32(o, hi), o, hi);
    }
    const __m128 mask = XyzMask();
    _mm_storeu_ps(outMin, _mm_and_ps(_mm_castsi128_ps(SseOrdered(_mm_castsi128_ps(lo))), mask));
    _mm_storeu_ps(outMax, _mm_and_ps(_mm_castsi128_ps(SseOrdered(_mm_castsi128_ps(hi))), mask));
}

void Bounds(float* outMin, float* outMax, float* dst, const float* src, uint32_t count) {
    // An empty set gives zero bounds and leaves dst alone; both forms would otherwise read a first
    // vector that isn't there.
    if (count == 0) {
        std::memset(outMin, 0, 16);
        std::memset(outMax, 0, 16);
        return;
    }
    if (UseSse()) {
        SseBounds(outMin, outMax, dst, src, count);
    } else {
        PlainBounds(outMin, outMax, dst, src, count);
    }
}

// ---------------------------------------------------------------------------
// Colours.

inline uint32_t ColorFactor(float x) {
    // Turns a factor into 256ths: 0.5 gives 128, and 1.0 gives 256, with which (k x s) >> 8
    // returns the byte s unchanged. Factors above 1 are held at 256, so a colour can't be
    // amplified.
    const float t = std::nearbyint(x * 256.0f);
    // The negated test also catches NaN, whose conversion to an integer would be undefined.
    if (!(t > 0.0f)) {  // negative, zero or NaN
        return 0;
    }
    return t > 255.0f ? 256u : static_cast<uint32_t>(t);
}

// Adds the scaled bytes one by one, the top byte like the others, so no carry crosses channels.
// With k = 128 a source byte 128 adds 64; onto 200 that makes 264, held at 255.
inline uint32_t PlainScaleWord(uint32_t d, uint32_t s, uint32_t k) {
    uint32_t out = 0;
    for (int shift = 0; shift < 32; shift += 8) {
        const uint32_t v = ((d >> shift) & 0xFF) + ((k * ((s >> shift) & 0xFF)) >> 8);
        out |= (v > 255 ? 255u : v) << shift;
    }
    return out;
}

// Bytes of d plus (k x s >> 8), saturated; the lanes of d and s are bytes.
inline __m128i SseScaleBytes(__m128i d, __m128i s, uint32_t k) {
    // Widening to 16 bits suffices because k is at most 256: 255 x 256 = 65280 still fits, and the
    // logical shift brings it back to 0 to 255, so the packing loses nothing.
    const __m128i zero = _mm_setzero_si128();
    const __m128i kk = _mm_set1_epi16(static_cast<int16_t>(k));
    const __m128i lo = _mm_srli_epi16(_mm_mullo_epi16(_mm_unpacklo_epi8(s, zero), kk), 8);
    const __m128i hi = _mm_srli_epi16(_mm_mullo_epi16(_mm_unpackhi_epi8(s, zero), kk), 8);
    return _mm_adds_epu8(d, _mm_packus_epi16(lo, hi));
}

// Scales the multiply and add words of a record by the same k. The 8-byte record fits one
// half-register load, with the upper half zero and not stored.
inline void ScalePair(S3DColorTransform& d, const S3DColorTransform& s, uint32_t k, bool bSse) {
    if (bSse) {
        const __m128i dv = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(&d));
        const __m128i sv = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(&s));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(&d), SseScaleBytes(dv, sv, k));
    } else {
        d.m_rgbMul = PlainScaleWord(d.m_rgbMul, s.m_rgbMul, k);
        d.m_rgbAdd = PlainScaleWord(d.m_rgbAdd, s.m_rgbAdd, k);
    }
}

// ---------------------------------------------------------------------------
// Floats: d += s x f over n floats.

void ScaledFloats(float* dst, const float* src, float factor, size_t n) {
    // Runs of four go through SSE and the last 0 to 3 floats through the plain loop, which on
    // other machines does the whole array.
    size_t i = 0;
    if (UseSse()) {
        const __m128 f = _mm_set1_ps(factor);
        for (; i + 4 <= n; i += 4) {
            const __m128 p = _mm_mul_ps(_mm_loadu_ps(src + i), f);
            _mm_storeu_ps(dst + i, _mm_add_ps(_mm_loadu_ps(dst + i), p));
        }
    }
    for (; i < n; ++i) {
        dst[i] = dst[i] + src[i] * factor;
    }
}

// Adds four floats, w included, unlike the weighted transform helpers, which keep the
// destination's w.
inline void ScaledVector(float* d, const float* s, float g, bool bSse) {
    if (bSse) {
        const __m128 p = _mm_mul_ps(_mm_loadu_ps(s), _mm_set1_ps(g));
        _mm_storeu_ps(d, _mm_add_ps(_mm_loadu_ps(d), p));
    } else {
        for (int c = 0; c < 4; ++c) {
            d[c] = d[c] + s[c] * g;
        }
    }
}

// Cofactor inverse of a row-major 3x3 double matrix; the identity when the
// determinant is 0 or not finite.
void InvertByCofactors(const double* n, double* out) {
    // Expansion along the first row, in double. out must not be n, as it is filled before the
    // cofactors are read.
    const double det = n[0] * (n[4] * n[8] - n[5] * n[7]) + n[1] * (n[5] * n[6] - n[3] * n[8]) +
                       n[2] * (n[3] * n[7] - n[4] * n[6]);
    for (int i = 0; i < 9; ++i) {
        // Indices 0, 4 and 8 are the diagonal; the identity written here is what the early return
        // leaves behind.
        out[i] = (i % 4 == 0) ? 1.0 : 0.0;
    }
    if (det == 0.0 || !std::isfinite(det)) {
        return;
    }
    // The cofactors are laid down transposed, which is what makes this the inverse: out[1] comes
    // from the cofactor of n[3].
    out[0] = (n[4] * n[8] - n[5] * n[7]) / det;
    out[1] = (n[2] * n[7] - n[1] * n[8]) / det;
    out[2] = (n[1] * n[5] - n[2] * n[4]) / det;
    out[3] = (n[5] * n[6] - n[3] * n[8]) / det;
    out[4] = (n[0] * n[8] - n[2] * n[6]) / det;
    out[5] = (n[2] * n[3] - n[0] * n[5]) / det;
    out[6] = (n[3] * n[7] - n[4] * n[6]) / det;
    out[7] = (n[1] * n[6] - n[0] * n[7]) / det;
    out[8] = (n[0] * n[4] - n[1] * n[3]) / det;
}

// Face normal (B - A) x (C - A), divided by its length when that is above 0.
inline void FaceNormal(float* n, const float* a, const float* b, const float* c) {
    // For A = (0, 0, 0), B = (1, 0, 0) and C = (0, 1, 0) the result is (0, 0, 1). Unit length
    // gives a small face the same say as a large one in a vertex sum, and a face without area
    // stays a zero vector that adds nothing.
    const float e1[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
    const float e2[3] = {c[0] - a[0], c[1] - a[1], c[2] - a[2]};
    n[0] = e1[1] * e2[2] - e1[2] * e2[1];
    n[1] = e1[2] * e2[0] - e1[0] * e2[2];
    n[2] = e1[0] * e2[1] - e1[1] * e2[0];
    const float len = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    if (len > 0.0f) {
        n[0] /= len;
        n[1] /= len;
        n[2] /= len;
    }
}

inline void AddTo(S3DFloatVector4& v, const float* n) {
    v.x += n[0];
    v.y += n[1];
    v.z += n[2];
}

inline void Normalize(S3DFloatVector4& v) {
    const float len = std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
    // A vertex that no face reached keeps its zero vector instead of being divided by 0.
    if (len > 0.0f) {
        v.x /= len;
        v.y /= len;
        v.z /= len;
    }
}

// Grows a work array to n zeroed elements; false when there is no memory.
template <class T>
bool Zeroed(SSystem::SArray<T>& array, uint32_t n) {
    // Going through a count of 0 drops the sums of an earlier computation; the length is then
    // compared because a failed growth shows only there.
    array.SetCount(0);
    array.SetCount(n);
    return array.GetLength() == n;
}

// Vertices of strip triangle i, odd triangles swapped so that all faces share
// one orientation.
inline void StripTriangle(uint32_t i, uint32_t* v) {
    // Triangle 0 is 0, 1, 2, triangle 1 is 1, 3, 2 and triangle 2 is 2, 3, 4.
    // MakeStripTriangleIndices writes the same order.
    v[0] = i;
    v[1] = i + 1 + (i & 1);
    v[2] = i + 2 - (i & 1);
}

}  // namespace

// ---------------------------------------------------------------------------

void S3DFloatMatrix::TransformVectors(float* dst, const float* src, uint32_t count,
                                      const float* offset) const {
    // This transform overwrites dst instead of adding to it.
    if (UseSse()) {
        vslMathRoutinesSSE().TransformPoints(&m[0][0], dst, src, offset, count);
        return;
    }
    for (uint32_t i = 0; i < count; ++i) {
        // The result is formed in a local array, so in this loop dst may be src.
        float out[3];
        PlainTransform(out, *this, Vec(src, i), offset);
        float* d = Vec(dst, i);
        d[0] = out[0];
        d[1] = out[1];
        d[2] = out[2];
        d[3] = 0.0f;
    }
}

// Inverts the 3x3 part by cofactors and leaves this matrix's fourth column as it is. A determinant
// that is 0, infinite or NaN gives the identity.
void S3DFloatMatrix::SetInverse(const S3DFloatMatrix& source) {
    const float(*n)[4] = source.m;
    // The three cofactors of the first row give the determinant and, divided by it, the first
    // column of the inverse.
    const float c00 = n[1][1] * n[2][2] - n[1][2] * n[2][1];
    const float c01 = n[1][2] * n[2][0] - n[1][0] * n[2][2];
    const float c02 = n[1][0] * n[2][1] - n[1][1] * n[2][0];
    const float det = n[0][0] * c00 + n[0][1] * c01 + n[0][2] * c02;
    if (det == 0.0f || !std::isfinite(det)) {
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c) {
                m[r][c] = r == c ? 1.0f : 0.0f;
            }
        }
        return;
    }
    // Collected apart and copied at the end, so source may be this matrix.
    float r[3][3];
    r[0][0] = c00 / det;
    r[0][1] = (n[0][2] * n[2][1] - n[0][1] * n[2][2]) / det;
    r[0][2] = (n[0][1] * n[1][2] - n[0][2] * n[1][1]) / det;
    r[1][0] = c01 / det;
    r[1][1] = (n[0][0] * n[2][2] - n[0][2] * n[2][0]) / det;
    r[1][2] = (n[0][2] * n[1][0] - n[0][0] * n[1][2]) / det;
    r[2][0] = c02 / det;
    r[2][1] = (n[0][1] * n[2][0] - n[0][0] * n[2][1]) / det;
    r[2][2] = (n[0][0] * n[1][1] - n[0][1] * n[1][0]) / det;
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            m[i][j] = r[i][j];
        }
    }
}

// Adds weight x (matrix x vector + offset) to each xyz of dst and keeps its w. Calling it once per
// bone over the same dst blends the bones, provided dst was cleared first.
void S3DFloatMatrix::TransformVectorsWeighted(float* dst, const float* src, const float* weights,
                                              uint32_t count, const float* offset) const {
    if (UseSse()) {
        const Columns c = LoadColumns(*this);
        const __m128 t = offset != nullptr ? Load3(offset) : _mm_setzero_ps();
        for (uint32_t i = 0; i < count; ++i) {
            // A zero weight leaves the vector unread and unwritten; besides saving time, this
            // keeps an infinite source from adding NaN.
            if (weights[i] != 0.0f) {
                SseAddWeighted(Vec(dst, i), SseTransform(c, t, Vec(src, i)), weights[i]);
            }
        }
        return;
    }
    for (uint32_t i = 0; i < count; ++i) {
        if (weights[i] != 0.0f) {
            float out[3];
            PlainTransform(out, *this, Vec(src, i), offset);
            PlainAddWeighted(Vec(dst, i), out, weights[i]);
        }
    }
}

// Turns a strip of n triangles into 3n list indices, swapping the last two of odd triangles to
// keep one orientation: n = 3 gives 0, 1, 2, 1, 3, 2, 2, 3, 4.
bool MakeStripTriangleIndices(SSystem::SArray<uint32_t>& indices, uint32_t n) {
    // Counted in 64 bits because the array length is 32-bit; the largest n that passes is
    // 1431655765.
    const uint64_t total = 3 * static_cast<uint64_t>(n);
    if (total > 0xFFFFFFFFu) {
        return false;
    }
    indices.SetCount(static_cast<uint32_t>(total));
    // A length short of the request means that memory ran out, and nothing may be written.
    if (indices.GetLength() != total) {
        return false;
    }
    uint32_t* p = indices.GetData();
    for (uint32_t i = 0; i < n; ++i) {
        p[3 * static_cast<size_t>(i)] = i;
        p[3 * static_cast<size_t>(i) + 1] = (i & 1) != 0 ? i + 2 : i + 1;
        p[3 * static_cast<size_t>(i) + 2] = (i & 1) != 0 ? i + 1 : i + 2;
    }
    return true;
}

// Leaves the normals in m_arrayNormal. Indexed lists and strips get smooth normals, the unit sum
// of the face normals at a vertex; lists without indices get flat ones. Other combinations, and a
// lack of memory, return false. For a strip the array holds only the vertices that the strip uses,
// which can be fewer than nVertices.
bool S3DNormalWork::Compute(uint32_t nKind, uint32_t nPrimitives, uint32_t nVertices,
                            const float* positions, const uint32_t* indices) {
    float n[3];
    if (indices != nullptr) {
        if (nKind != S3D_PRIMITIVE_TRIANGLE_LIST || !Zeroed(m_arrayNormal, nVertices)) {
            return false;
        }
        S3DFloatVector4* out = m_arrayNormal.GetData();
        for (uint32_t t = 0; t < nPrimitives; ++t) {
            const uint32_t* v = indices + 3 * static_cast<size_t>(t);
            // A triangle with an index out of range is left out whole, before any position is
            // read.
            if (v[0] >= nVertices || v[1] >= nVertices || v[2] >= nVertices) {
                continue;
            }
            FaceNormal(n, Vec(positions, v[0]), Vec(positions, v[1]), Vec(positions, v[2]));
            AddTo(out[v[0]], n);
            AddTo(out[v[1]], n);
            AddTo(out[v[2]], n);
        }
        // Normalising has to wait until the sums are complete, or later faces would weigh more
        // than earlier ones.
        for (uint32_t i = 0; i < nVertices; ++i) {
            Normalize(out[i]);
        }
        return true;
    }
    if (nKind == S3D_PRIMITIVE_TRIANGLE_STRIP) {
        // n triangles use n + 2 vertices; triangles past the vertices given are
        // skipped.
        const uint64_t nNeeded = static_cast<uint64_t>(nPrimitives) + 2;
        // Summed in 64 bits so that a huge primitive count can't wrap. With 10 triangles and 8
        // vertices, 12 are needed, 8 are used and 6 triangles are computed.
        const uint32_t nCount = nNeeded > nVertices ? nVertices : static_cast<uint32_t>(nNeeded);
        if (!Zeroed(m_arrayNormal, nCount)) {
            return false;
        }
        S3DFloatVector4* out = m_arrayNormal.GetData();
        // Guards the unsigned subtraction, which for 0 or 1 vertices would wrap to a huge count.
        const uint32_t nTriangles = nCount >= 2 ? nCount - 2 : 0;
        for (uint32_t t = 0; t < nTriangles; ++t) {
            uint32_t v[3];
            StripTriangle(t, v);
            FaceNormal(n, Vec(positions, v[0]), Vec(positions, v[1]), Vec(positions, v[2]));
            AddTo(out[v[0]], n);
            AddTo(out[v[1]], n);
            AddTo(out[v[2]], n);
        }
        for (uint32_t i = 0; i < nCount; ++i) {
            Normalize(out[i]);
        }
        return true;
    }
    if (nKind == S3D_PRIMITIVE_TRIANGLE_LIST) {
        if (!Zeroed(m_arrayNormal, nVertices)) {
            return false;
        }
        S3DFloatVector4* out = m_arrayNormal.GetData();
        // Only whole triangles count: 7 vertices make at most 2, and the seventh keeps its zero
        // normal.
        const uint32_t nTriangles = nPrimitives < nVertices / 3 ? nPrimitives : nVertices / 3;
        for (uint32_t t = 0; t < nTriangles; ++t) {
            const uint32_t a = 3 * t;
            FaceNormal(n, Vec(positions, a), Vec(positions, a + 1), Vec(positions, a + 2));
            for (uint32_t k = 0; k < 3; ++k) {
                // Assigned, not summed, because without indices a vertex belongs to one triangle.
                // The face normal is already unit length or zero.
                out[a + k] = {n[0], n[1], n[2], 0.0f};
            }
        }
        return true;
    }
    return false;
}

// Solves each triangle's tangent and bitangent from its texture coordinates and averages them per
// vertex. Only indexed lists and strips without indices are taken. The averages aren't normalised,
// so their lengths still carry the scale of the mapping.
bool S3DTangentWork::Compute(uint32_t nKind, uint32_t nPrimitives, uint32_t nVertices,
                             const float* positions, const float* texCoords,
                             const uint32_t* indices) {
    if (indices != nullptr ? nKind != S3D_PRIMITIVE_TRIANGLE_LIST
                           : nKind != S3D_PRIMITIVE_TRIANGLE_STRIP) {
        return false;
    }
    // Three arrays run in parallel by vertex: the two sums and the number of triangles added to
    // them.
    if (!Zeroed(m_arrayTangent, nVertices) || !Zeroed(m_arrayBitangent, nVertices) ||
        !Zeroed(m_arrayCount, nVertices)) {
        return false;
    }
    S3DFloatVector4* tan = m_arrayTangent.GetData();
    S3DFloatVector4* bit = m_arrayBitangent.GetData();
    uint32_t* cnt = m_arrayCount.GetData();
    for (uint32_t t = 0; t < nPrimitives; ++t) {
        uint32_t v[3];
        if (indices != nullptr) {
            std::memcpy(v, indices + 3 * static_cast<size_t>(t), sizeof(v));
        } else {
            StripTriangle(t, v);
        }
        // For a strip this check also drops the triangles that run past the last vertex.
        if (v[0] >= nVertices || v[1] >= nVertices || v[2] >= nVertices) {
            continue;
        }
        const float* ta = texCoords + 2 * static_cast<size_t>(v[0]);
        const float* tb = texCoords + 2 * static_cast<size_t>(v[1]);
        const float* tc = texCoords + 2 * static_cast<size_t>(v[2]);
        const float du1 = tb[0] - ta[0];
        const float dv1 = tb[1] - ta[1];
        const float du2 = tc[0] - ta[0];
        const float dv2 = tc[1] - ta[1];
        // The determinant of the texture edges, twice the signed area of the triangle in texture
        // space; a mirrored mapping makes it negative.
        const float f = dv2 * du1 - dv1 * du2;
        float tg[3] = {0.0f, 0.0f, 0.0f};
        float bt[3] = {0.0f, 0.0f, 0.0f};
        // A triangle with next to no texture area has no defined tangent. Its vectors stay zero
        // but are still counted below, so they shorten the average at its vertices.
        if (std::fabs(f) > 1e-8f) {
            const double r = 1.0 / static_cast<double>(f);
            const float* a = Vec(positions, v[0]);
            const float* b = Vec(positions, v[1]);
            const float* c = Vec(positions, v[2]);
            for (int k = 0; k < 3; ++k) {
                const double e1 = static_cast<double>(b[k]) - a[k];
                const double e2 = static_cast<double>(c[k]) - a[k];
                // Solves e1 = du1 T + dv1 B and e2 = du2 T + dv2 B for T and B. With texture
                // points (0, 0), (1, 0) and (0, 1), f is 1, T is the first edge and B the second.
                tg[k] = static_cast<float>((e1 * dv2 - e2 * dv1) * r);
                bt[k] = static_cast<float>((e2 * du1 - e1 * du2) * r);
            }
        }
        for (uint32_t k = 0; k < 3; ++k) {
            AddTo(tan[v[k]], tg);
            AddTo(bit[v[k]], bt);
            ++cnt[v[k]];
        }
    }
    for (uint32_t i = 0; i < nVertices; ++i) {
        // Vertices outside every used triangle keep zero vectors, and the division by a count of 0
        // is avoided.
        if (cnt[i] != 0) {
            const float s = 1.0f / static_cast<float>(cnt[i]);
            tan[i] = {tan[i].x * s, tan[i].y * s, tan[i].z * s, 0.0f};
            bit[i] = {bit[i].x * s, bit[i].y * s, bit[i].z * s, 0.0f};
        }
    }
    return true;
}

// Takes the maximum before the minimum, the reverse of GetVectorBounds and of Bounds; the call
// below swaps them back.
void CopyVectorsWithBounds(float* outMax, float* outMin, float* dst, const float* src,
                           uint32_t count) {
    Bounds(outMin, outMax, dst, src, count);
}

// The null destination switches off the copying in the shared loop.
void GetVectorBounds(float* outMin, float* outMax, const float* vectors, uint32_t count) {
    Bounds(outMin, outMax, nullptr, vectors, count);
}

void AddScaledColors(uint32_t* dst, const uint32_t* src, float factor, uint32_t count) {
    // Converted once for the whole run, so the SSE groups and the leftover colours use the same
    // integer factor and round alike.
    const uint32_t k = ColorFactor(factor);
    uint32_t i = 0;
    if (UseSse()) {
        for (; i + 4 <= count; i += 4) {
            const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(dst + i));
            const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), SseScaleBytes(d, s, k));
        }
    }
    // Finishes the last 0 to 3 colours, or does the whole run without SSE.
    for (; i < count; ++i) {
        dst[i] = PlainScaleWord(dst[i], src[i], k);
    }
}

void AddScaledColorPairsByWeights(S3DColorTransform* dst, const S3DColorTransform* src,
                                  float factor, const float* weights, uint32_t count) {
    const bool bSse = UseSse();
    for (uint32_t i = 0; i < count; ++i) {
        if (weights[i] != 0.0f) {
            ScalePair(dst[i], src[i], ColorFactor(weights[i] * factor), bSse);
        }
    }
}

// Adds the share that a weight leaves over: 0.25 gives the factor 0.75, k = 192. A weight of 1
// leaves nothing and is skipped; one above 1 gives a negative remainder, which ColorFactor turns
// into 0.
void AddColorPairsByRemainder(S3DColorTransform* dst, const S3DColorTransform* src,
                              const float* weights, uint32_t count) {
    const bool bSse = UseSse();
    for (uint32_t i = 0; i < count; ++i) {
        if (weights[i] != 1.0f) {
            ScalePair(dst[i], src[i], ColorFactor(1.0f - weights[i]), bSse);
        }
    }
}

void AddScaledFloats(float* dst, const float* src, float factor, uint32_t count) {
    ScaledFloats(dst, src, factor, count);
}

void AddScaledPairs(float* dst, const float* src, float factor, uint32_t count) {
    // Pairs are taken as 2 x count plain floats, widened first so that the product can't wrap in
    // 32 bits.
    ScaledFloats(dst, src, factor, 2 * static_cast<size_t>(count));
}

void AddScaledVectors(float* dst, const float* src, float factor, uint32_t count) {
    // Runs over all four floats of each vector, so w is scaled and added as well.
    ScaledFloats(dst, src, factor, 4 * static_cast<size_t>(count));
}

namespace {

// d += s x (k lane L), four floats.
template <int L>
inline void WeightedLane(float* d, const float* s, __m128 k) {
    // The shuffle needs its lane number at compile time, hence the template parameter in place of
    // an argument.
    const __m128 kl = _mm_shuffle_ps(k, k, _MM_SHUFFLE(L, L, L, L));
    _mm_storeu_ps(d, _mm_add_ps(_mm_loadu_ps(d), _mm_mul_ps(_mm_loadu_ps(s), kl)));
}

}  // namespace

// Adds src x (weight x factor) to dst, w included. Weight and factor are multiplied first in both
// paths; grouping them otherwise could change the last bit.
void AddScaledVectorsByWeights(float* dst, const float* src, float factor, const float* weights,
                               uint32_t count) {
    if (UseSse()) {
        // Four weights at a time: a group of four zeros is skipped, and
        // otherwise only the vectors of non-zero weights are read and
        // written, one bit test each, as the plain path does. Each lane's
        // w x factor is the same single product as the plain path's, so the
        // results are bit-equal. (Rewriting all four vectors of a group
        // through a mask, without branches, costs about twice the straight
        // add per vector: it wins only on zeros scattered at random. A
        // separate branch for groups without zeros mispredicts on those, too.)
        const __m128 f = _mm_set1_ps(factor);
        uint32_t i = 0;
        // Written as a subtraction because i never exceeds count, whereas i + 4 could wrap for
        // counts near the 32-bit limit.
        for (; count - i >= 4; i += 4) {
            const __m128 w = _mm_loadu_ps(weights + i);
            // NaN weights add too, as in the plain path.
            const int add = _mm_movemask_ps(_mm_cmpneq_ps(w, _mm_setzero_ps()));
            if (add == 0) {
                continue;
            }
            const __m128 k = _mm_mul_ps(w, f);
            float* d = Vec(dst, i);
            const float* s = Vec(src, i);
            // Bit n of the mask stands for weight n, whose vector begins at float 4n. Weights 0,
            // 0.5, 0, 1 give the mask 10, so vectors 1 and 3 are added.
            if ((add & 1) != 0) {
                WeightedLane<0>(d, s, k);
            }
            if ((add & 2) != 0) {
                WeightedLane<1>(d + 4, s + 4, k);
            }
            if ((add & 4) != 0) {
                WeightedLane<2>(d + 8, s + 8, k);
            }
            if ((add & 8) != 0) {
                WeightedLane<3>(d + 12, s + 12, k);
            }
        }
        // The last 0 to 3 vectors, with the same test and the same single product as in the
        // groups.
        for (; i < count; ++i) {
            const float w = weights[i];
            if (w != 0.0f) {
                ScaledVector(Vec(dst, i), Vec(src, i), w * factor, true);
            }
        }
        return;
    }
    for (uint32_t i = 0; i < count; ++i) {
        if (weights[i] != 0.0f) {
            ScaledVector(Vec(dst, i), Vec(src, i), weights[i] * factor, false);
        }
    }
}

void AddVectorsByRemainder(float* dst, const float* src, const float* weights, uint32_t count) {
    const bool bSse = UseSse();
    for (uint32_t i = 0; i < count; ++i) {
        if (weights[i] != 1.0f) {
            ScaledVector(Vec(dst, i), Vec(src, i), 1.0f - weights[i], bSse);
        }
    }
}

namespace {

// A bone's matrix columns and offset as the SSE transform takes them.
struct GeometryPreparedBone {
    // Four registers make 64 bytes a bone. Lane 3 is 0 in the columns and in the offset alike.
    Columns c;
    __m128 t;
};

// Bones whose columns are prepared once per call on the SSE path (4 KB of
// stack); bones above them are prepared for each vector.
constexpr uint32_t kGeometryPreparedBones = 64;

}  // namespace

// Each vector names one bone; its transform, times the weight, is added to the xyz of dst and w is
// kept. Several influences per vector take several calls over the same dst. A null offsets pointer
// means no translation.
void AddBoneTransformedVectors(float* dst, const S3DFloatMatrix* bones, const float* offsets,
                               uint32_t nBones, const float* src, const uint32_t* boneIndices,
                               const float* weights, uint32_t count) {
    if (UseSse()) {
        // Transposing a bone's rows into columns costs as much as the
        // transform itself, so the bones are prepared once when the vectors
        // outnumber them.
        GeometryPreparedBone prepared[kGeometryPreparedBones];
        uint32_t nPrepared = nBones < kGeometryPreparedBones ? nBones : kGeometryPreparedBones;
        // Preparing pays only with at least two vectors per prepared bone: 64 bones and 100
        // vectors give 50 < 64, so none is prepared, while 128 vectors prepare all 64.
        if (count / 2 < nPrepared) {
            nPrepared = 0;
        }
        for (uint32_t b = 0; b < nPrepared; ++b) {
            prepared[b].c = LoadColumns(bones[b]);
            prepared[b].t =
                offsets != nullptr ? Load3(offsets + 3 * static_cast<size_t>(b)) : _mm_setzero_ps();
        }
        for (uint32_t i = 0; i < count; ++i) {
            const uint32_t b = boneIndices[i];
            // Tested before any bone is read, so an index outside the array skips the vector
            // instead of reading past the end.
            if (weights[i] == 0.0f || b >= nBones) {
                continue;
            }
            if (b < nPrepared) {
                SseAddWeighted(Vec(dst, i), SseTransform(prepared[b].c, prepared[b].t, Vec(src, i)),
                               weights[i]);
            } else {
                // Reached by bones above the prepared range, or by each bone when none was
                // prepared; the sums are the same, just set up per vector.
                const __m128 tv = offsets != nullptr ? Load3(offsets + 3 * static_cast<size_t>(b))
                                                     : _mm_setzero_ps();
                SseAddWeighted(Vec(dst, i), SseTransform(LoadColumns(bones[b]), tv, Vec(src, i)),
                               weights[i]);
            }
        }
        return;
    }
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t b = boneIndices[i];
        if (weights[i] == 0.0f || b >= nBones) {
            continue;
        }
        const float* t = offsets != nullptr ? offsets + 3 * static_cast<size_t>(b) : nullptr;
        float out[3];
        PlainTransform(out, bones[b], Vec(src, i), t);
        PlainAddWeighted(Vec(dst, i), out, weights[i]);
    }
}

// Blends all bones per vertex and overwrites the destinations with w = 0. weights holds one array
// per bone, read as weights[bone][vertex]. The weights aren't brought to a sum of 1, so a vertex
// without any lands at the origin. Blended normals aren't normalised either.
void SkinVectorsByBoneWeights(float* dst, float* nrmDst, const S3DFloatMatrix* bones,
                              const float* offsets, const float* const* weights, uint32_t nBones,
                              const float* src, const float* nrmSrc, uint32_t count) {
    // Normals are done only when both their source and their destination are given.
    const bool bNormals = nrmDst != nullptr && nrmSrc != nullptr;
    // The bone limit is also the size of the stack array below; more bones take the general loop
    // at the end.
    if (UseSse() && nBones <= kGeometryPreparedBones) {
        GeometryPreparedBone prepared[kGeometryPreparedBones];
        for (uint32_t b = 0; b < nBones; ++b) {
            prepared[b].c = LoadColumns(bones[b]);
            prepared[b].t =
                offsets != nullptr ? Load3(offsets + 3 * static_cast<size_t>(b)) : _mm_setzero_ps();
        }
        const __m128 xyz = XyzMask();
        const __m128 zero = _mm_setzero_ps();
        for (uint32_t i = 0; i < count; ++i) {
            // the sums start from zero as the cleared destination did
            __m128 pos = zero;
            __m128 nrm = zero;
            const float* p = Vec(src, i);
            const float* q = bNormals ? Vec(nrmSrc, i) : nullptr;
            // Adds one bone's share in registers, so dst is written once per vertex. Normals pass
            // a zero offset, since a direction must not be moved.
            auto add = [&](uint32_t b, float w) {
                const __m128 wv = _mm_set1_ps(w);
                pos =
                    _mm_add_ps(pos, _mm_mul_ps(SseTransform(prepared[b].c, prepared[b].t, p), wv));
                if (q != nullptr) {
                    nrm = _mm_add_ps(nrm, _mm_mul_ps(SseTransform(prepared[b].c, zero, q), wv));
                }
            };
            // The mask has 32 bits, and shifting by 32 or more would be undefined; larger counts
            // test bone by bone.
            if (nBones <= 32) {
                // the bones that weight the vertex as bits, visited in bone
                // order: one branch a weighting bone rather than one per bone
                uint32_t nMask = 0;
                for (uint32_t b = 0; b < nBones; ++b) {
                    nMask |= static_cast<uint32_t>(weights[b][i] != 0.0f) << b;
                }
                while (nMask != 0) {
                    // Takes the lowest set bit, then clears it: bones 1 and 4 give the mask 0x12,
                    // visited as 1, then 4. Keeping bone order keeps the float sums equal to those
                    // of the other loops. The count of trailing zeros is undefined for 0, which
                    // the loop condition rules out.
                    const auto b = static_cast<uint32_t>(__builtin_ctz(nMask));
                    nMask &= nMask - 1;
                    add(b, weights[b][i]);
                }
            } else {
                for (uint32_t b = 0; b < nBones; ++b) {
                    const float w = weights[b][i];
                    if (w != 0.0f) {
                        add(b, w);
                    }
                }
            }
            // Clears lane 3, where an infinite coordinate could have left a NaN.
            _mm_storeu_ps(Vec(dst, i), _mm_and_ps(xyz, pos));
            if (q != nullptr) {
                _mm_storeu_ps(Vec(nrmDst, i), _mm_and_ps(xyz, nrm));
            }
        }
        return;
    }
    // The general loop, for machines without SSE and for more than 64 bones. It sums in local
    // vectors and stores at the end, so the results replace dst here too.
    for (uint32_t i = 0; i < count; ++i) {
        float pos[4] = {0.0f, 0.0f, 0.0f, 0.0f};
        float nrm[4] = {0.0f, 0.0f, 0.0f, 0.0f};
        for (uint32_t b = 0; b < nBones; ++b) {
            const float w = weights[b][i];
            if (w == 0.0f) {
                continue;
            }
            const float* t = offsets != nullptr ? offsets + 3 * static_cast<size_t>(b) : nullptr;
            if (UseSse()) {
                // more bones than are prepared at once: the same sums
                const __m128 tv = t != nullptr ? Load3(t) : _mm_setzero_ps();
                SseAddWeighted(pos, SseTransform(LoadColumns(bones[b]), tv, Vec(src, i)), w);
                if (bNormals) {
                    SseAddWeighted(
                        nrm, SseTransform(LoadColumns(bones[b]), _mm_setzero_ps(), Vec(nrmSrc, i)),
                        w);
                }
                continue;
            }
            float out[3];
            PlainTransform(out, bones[b], Vec(src, i), t);
            PlainAddWeighted(pos, out, w);
            if (bNormals) {
                PlainTransform(out, bones[b], Vec(nrmSrc, i), nullptr);
                PlainAddWeighted(nrm, out, w);
            }
        }
        // Copies all 16 bytes; the w of the local sums is still the 0 they started with.
        std::memcpy(Vec(dst, i), pos, 16);
        if (bNormals) {
            std::memcpy(Vec(nrmDst, i), nrm, 16);
        }
    }
}

// Reads three columns of three floats from the words of the block and writes the inverse to out as
// nine doubles by rows. A matrix that can't be inverted gives the identity.
void InvertShadowOrientation(const uint32_t* block, double* out) {
    double n[9];
    // The first word of each column, in the order the matrix takes them: column 0 is words 12 to
    // 14, column 1 words 16 to 18 and column 2 words 4 to 6.
    static constexpr int kColumn[3] = {12, 16, 4};
    for (int c = 0; c < 3; ++c) {
        for (int r = 0; r < 3; ++r) {
            // The words hold float bit patterns, so they are reinterpreted, not converted, and
            // then widened exactly to double. Word 18, for instance, is row 2 of column 1 and goes
            // to n[7].
            n[3 * r + c] = std::bit_cast<float>(block[kColumn[c] + r]);
        }
    }
    InvertByCofactors(n, out);
}
