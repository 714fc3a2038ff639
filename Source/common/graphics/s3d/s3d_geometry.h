// Geometry helpers shared by the geometry buffers and the renderers: strip
// indices, vertex normals and tangent frames, bounds taken while copying,
// the weighted-add kernels that blend morph targets and vertex colours, the
// 3x3-plus-offset vertex transforms and the inverse of a shadow orientation.
//
// Vector arrays hold four floats per vector (16 bytes); only x, y and z are
// results. Texture coordinates are float pairs; vertex colours are
// S3DColorTransform pairs whose words are treated as four independent bytes.
//
// Every vector kernel has a plain path and an SSE path, chosen per call by
// the SSE bit (0x8) of SSystem::g_cpuFeatures. The two give bit-equal
// results for every input, NaN, signed zeros and denormals included.
#pragma once

#include <cstdint>

#if defined(__SSE2__)
#include <xmmintrin.h>
#endif

#include "common/graphics/s3d/s3d_color_transform.h"
#include "common/system/s_array.h"
#include "platform/core/qgx_export.h"

// A four-float vector of the vertex arrays (the fourth float is padding).
struct S3DFloatVector4 {
    float x;
    float y;
    float z;
    float w;
};
static_assert(sizeof(S3DFloatVector4) == 16);

// Primitive kinds of the vertex arrays.
enum : uint32_t {
    S3D_PRIMITIVE_POINTS = 0,
    S3D_PRIMITIVE_POINT_SPRITES = 1,
    S3D_PRIMITIVE_LINE_LIST = 2,
    S3D_PRIMITIVE_LINE_STRIP = 3,
    S3D_PRIMITIVE_TRIANGLE_LIST = 4,
    S3D_PRIMITIVE_TRIANGLE_STRIP = 5,
};

// A 3x3 float matrix stored as three rows of four floats (the fourth float
// of each row is neither read nor written), used with a separate offset of
// three floats: v maps to (row0 . v + ox, row1 . v + oy, row2 . v + oz).
struct QGX_EXPORT S3DFloatMatrix {
    float m[3][4];

    // dst[i] = M x src[i] + offset (offset null: none); dst may be src. The
    // fourth float of each destination vector becomes 0.
    void TransformVectors(float* dst, const float* src, uint32_t count, const float* offset) const;
    // For weights w != 0: dst[i] += (M x src[i] + offset) x w (x, y, z).
    void TransformVectorsWeighted(float* dst, const float* src, const float* weights,
                                  uint32_t count, const float* offset) const;
    // The rotation by the angle of the sine and cosine about a unit axis
    // (three floats).
    void SetAxisRotation(float rSin, float rCos, const float* pAxis);
    // The rotation about from x to that turns from onto to (three floats
    // each); the identity when |from x to| is 1e-8 or less.
    void SetVectorRotation(const float* pFrom, const float* pTo);
    // this = the inverse of the source in single precision: the adjugate
    // over the determinant expanded along the first row. A determinant of 0
    // or one that is not finite gives the identity. The source may be this
    // record; the fourth float of each row is neither read nor written.
    void SetInverse(const S3DFloatMatrix& source);
};
static_assert(sizeof(S3DFloatMatrix) == 48, "float matrix record is 48 bytes");

// A three-float vector (12 bytes): the record of the script structure
// Vector3D.
struct QGX_EXPORT S3DFloatVector {
    float x = 0.0f;
    float y = 0.0f;
    float z = 0.0f;

    S3DFloatVector() = default;
    constexpr S3DFloatVector(float x0, float y0, float z0) : x(x0), y(y0), z(z0) {}
    // Copies the three floats.
    S3DFloatVector(const S3DFloatVector& other) = default;
    S3DFloatVector& operator=(const S3DFloatVector& other) = default;
};
static_assert(sizeof(S3DFloatVector) == 12, "float vector record is 12 bytes");

// A 3x3 float matrix of nine floats stored row by row (36 bytes, the record
// of the script structure Matrix3D), acting on column vectors (v' = M v).
// Unlike S3DFloatMatrix it has no padding floats; the two are distinct
// records and both stay.
//
// The rotation factors are built from a sine s and a cosine c, used as they
// are (no test that they lie on the unit circle):
//   RotX(s, c) rows (1, 0, 0), (0, c, s), (0, -s, c)
//   RotY(s, c) rows (c, 0, s), (0, 1, 0), (-s, 0, c)
//   RotZ(s, c) rows (c, -s, 0), (s, c, 0), (0, 0, 1)
// RotY and RotZ turn by the angle of the sine, RotX by the opposite angle.
struct QGX_EXPORT S3DFloatMatrix3 {
    float m[3][3];

    static S3DFloatMatrix3 Identity();
    static S3DFloatMatrix3 RotX(float s, float c);
    static S3DFloatMatrix3 RotY(float s, float c);
    static S3DFloatMatrix3 RotZ(float s, float c);

    // True when the nine floats are equal (float comparison).
    bool Equals(const S3DFloatMatrix3& other) const;
    // out = the adjugate times 1 / determinant (out cleared first); there is
    // no test for a zero determinant. Returns out.
    S3DFloatMatrix3& GetInverse(S3DFloatMatrix3& out) const;
    // out = this x other; this is unchanged. Returns out.
    S3DFloatMatrix3& Multiplied(S3DFloatMatrix3& out, const S3DFloatMatrix3& other) const;
    // this x v in float.
    S3DFloatVector Transform(const S3DFloatVector& v) const;
    // Vertex records of four floats (16 bytes apart, any alignment):
    // destination i = (this x source i's x, y, z + offset, source i's w),
    // each row summed left to right in float. Each source record is read
    // before its destination is written, so pDst may be pSrc.
    void TransformVertices(void* pDst, const void* pSrc, uint64_t nCount,
                           const S3DFloatVector& offset) const;
    // this = this x RotX(s, c), RotY(s, c), RotZ(s, c): each row's two
    // elements computed in double from the floats.
    void RotateOnX(double s, double c);
    void RotateOnY(double s, double c);
    void RotateOnZ(double s, double c);
    // this = this x (the rotation taking the direction of v onto the z axis):
    // a pitch about x when |v| > 1e-10, then a yaw about y when
    // sqrt(vx^2 + vz^2) > 1e-10.
    void RotateByAngleOn(const S3DFloatVector& v);
    // this = this x (the rotation taking the z axis onto the direction of v),
    // the inverse of RotateByAngleOn.
    void RotateForAngle(const S3DFloatVector& v);
    // The scaling by s along v (I + (s - 1) u u^T, u = v / |v|); unchanged
    // when |v| is at most 1e-8.
    void SetMagnificationOnVector(float s, const S3DFloatVector& v);
    // The rotation about v by the angle of the sine and cosine (counter-
    // clockwise seen from v's tip), built by turning v onto z, rotating
    // about z and turning back: a v of length at most 1e-10 gives the
    // rotation about z.
    void SetRotationOnVector(float rSin, float rCos, const S3DFloatVector& v);
    // The rotation about v0 x v1 turning the direction of v0 onto that of
    // v1; the identity when |v0 x v1| is at most 1e-8.
    void SetVectorRotation(const S3DFloatVector& v0, const S3DFloatVector& v1);
    // The camera rotation from world axes into camera axes for a view point
    // looking at the target with the top vector up (the view direction
    // becomes +z, the top vector lies on the negative y side); out = this x
    // vView. Returns out.
    S3DFloatVector& SetCameraAngle(S3DFloatVector& out, const S3DFloatVector& vTarget,
                                   const S3DFloatVector& vView, const S3DFloatVector& vTop);
};
static_assert(sizeof(S3DFloatMatrix3) == 36, "3x3 float matrix record is 36 bytes");

// A 4x4 float matrix of sixteen floats stored row by row (64 bytes, the
// record of the script structure Matrix4D), acting on column vectors
// (v' = M v) with the translation in the fourth column. A new record is all
// 0, not the identity.
struct QGX_EXPORT S3DFloatMatrix4 {
    float m[4][4];

    S3DFloatMatrix4();

    // True when the sixteen floats are equal (float comparison).
    bool Equals(const S3DFloatMatrix4& other) const;
    // this = the transpose of other; other must be another record. Returns
    // this.
    S3DFloatMatrix4& SetTranspose(const S3DFloatMatrix4& other);
    // this = the inverse of other: the adjugate (cofactors from the 2x2
    // minors of the rows, in float) times 1 / determinant formed in double
    // and rounded to float, the determinant expanded along the first row.
    // There is no test for a zero determinant: a singular matrix gives
    // non-finite elements. other must be another record. Returns this.
    S3DFloatMatrix4& SetInverse(const S3DFloatMatrix4& other);
    // this = this x other: element (r, c) is the sum over k of this(r, k) x
    // other(k, c) in float, summed from k = 0. The rows of this are replaced
    // one after the other, each from that row's old values, so other must be
    // another record (this itself is read partly replaced). Returns this.
    S3DFloatMatrix4& Multiply(const S3DFloatMatrix4& other) {
#if defined(__SSE2__)
        if (&other != this) {
            // The rows of other are read once, before any row of this
            // changes; each row of the result is a sum of other's rows
            // weighted by the row of this, from k = 0.
            const __m128 b0 = _mm_loadu_ps(other.m[0]);
            const __m128 b1 = _mm_loadu_ps(other.m[1]);
            const __m128 b2 = _mm_loadu_ps(other.m[2]);
            const __m128 b3 = _mm_loadu_ps(other.m[3]);
            const auto product = [&](const float* pRow) {
                const __m128 r = _mm_loadu_ps(pRow);
                __m128 sum = _mm_mul_ps(_mm_shuffle_ps(r, r, 0x00), b0);
                sum = _mm_add_ps(sum, _mm_mul_ps(_mm_shuffle_ps(r, r, 0x55), b1));
                sum = _mm_add_ps(sum, _mm_mul_ps(_mm_shuffle_ps(r, r, 0xAA), b2));
                return _mm_add_ps(sum, _mm_mul_ps(_mm_shuffle_ps(r, r, 0xFF), b3));
            };
            const __m128 s0 = product(m[0]);
            const __m128 s1 = product(m[1]);
            const __m128 s2 = product(m[2]);
            const __m128 s3 = product(m[3]);
            _mm_storeu_ps(m[0], s0);
            _mm_storeu_ps(m[1], s1);
            _mm_storeu_ps(m[2], s2);
            _mm_storeu_ps(m[3], s3);
            return *this;
        }
#endif
        for (auto& row : m) {
            const float a0 = row[0];
            const float a1 = row[1];
            const float a2 = row[2];
            const float a3 = row[3];
            for (int c = 0; c < 4; ++c) {
                row[c] = a0 * other.m[0][c] + a1 * other.m[1][c] + a2 * other.m[2][c] +
                         a3 * other.m[3][c];
            }
        }
        return *this;
    }
    // The determinant expanded along the first row, in float (the value
    // SetInverse divides by).
    float Determinant() const;
};
static_assert(sizeof(S3DFloatMatrix4) == 64, "4x4 float matrix record is 64 bytes");

// Grows the index array to 3n indices of n strip triangles: triangle i is
// (i, i + 1, i + 2) for even i and (i, i + 2, i + 1) for odd i. False when
// the array cannot grow (n above 0x55555555 or no memory).
QGX_EXPORT bool MakeStripTriangleIndices(SSystem::SArray<uint32_t>& indices, uint32_t n);

// One normal per vertex.
class QGX_EXPORT S3DNormalWork {
public:
    // Kinds: indexed triangle list (4); unindexed triangle list (4) and strip
    // (5). False for other kinds, leaving the array alone. Triangles with an
    // index at or above the vertex count are skipped.
    bool Compute(uint32_t nKind, uint32_t nPrimitives, uint32_t nVertices, const float* positions,
                 const uint32_t* indices);

    SSystem::SArray<S3DFloatVector4> m_arrayNormal;
};

// One tangent, bitangent and reference count per vertex; the tangent and
// bitangent are averages over the triangles that use the vertex (zero for a
// vertex that no triangle uses).
class QGX_EXPORT S3DTangentWork {
public:
    // Kinds: indexed triangle list (4) and unindexed strip (5).
    bool Compute(uint32_t nKind, uint32_t nPrimitives, uint32_t nVertices, const float* positions,
                 const float* texCoords, const uint32_t* indices);

    SSystem::SArray<S3DFloatVector4> m_arrayTangent;
    SSystem::SArray<S3DFloatVector4> m_arrayBitangent;
    SSystem::SArray<uint32_t> m_arrayCount;
};

// Bounds of four-float vectors; both are zero vectors for a count of 0.
// Components are ordered as the signed integers b ^ ((b >> 31) & 0x7FFFFFFF)
// of their bit patterns: -0 below +0, NaN with the sign bit below -inf and
// NaN without it above +inf.
QGX_EXPORT void CopyVectorsWithBounds(float* outMax, float* outMin, float* dst, const float* src,
                                      uint32_t count);
QGX_EXPORT void GetVectorBounds(float* outMin, float* outMax, const float* vectors, uint32_t count);

// Colour kernels. A factor x becomes k = x x 256 rounded to the nearest
// integer, below 0 (or NaN) 0 and above 255 256; each byte becomes
// min(255, d + (k x s >> 8)).
QGX_EXPORT void AddScaledColors(uint32_t* dst, const uint32_t* src, float factor, uint32_t count);
QGX_EXPORT void AddScaledColorPairsByWeights(S3DColorTransform* dst, const S3DColorTransform* src,
                                             float factor, const float* weights, uint32_t count);
QGX_EXPORT void AddColorPairsByRemainder(S3DColorTransform* dst, const S3DColorTransform* src,
                                         const float* weights, uint32_t count);

// Float kernels.
QGX_EXPORT void AddScaledFloats(float* dst, const float* src, float factor, uint32_t count);
QGX_EXPORT void AddScaledPairs(float* dst, const float* src, float factor, uint32_t count);
QGX_EXPORT void AddScaledVectors(float* dst, const float* src, float factor, uint32_t count);
// For weights w != 0: dst[i] += src[i] x (w x factor), four floats.
QGX_EXPORT void AddScaledVectorsByWeights(float* dst, const float* src, float factor,
                                          const float* weights, uint32_t count);
// For weights w != 1: dst[i] += src[i] x (1 - w), four floats.
QGX_EXPORT void AddVectorsByRemainder(float* dst, const float* src, const float* weights,
                                      uint32_t count);
// For weights w != 0 whose bone index b is below nBones:
// dst[i] += (M_b x src[i] + offset_b) x w (x, y, z); offsets may be null.
QGX_EXPORT void AddBoneTransformedVectors(float* dst, const S3DFloatMatrix* bones,
                                          const float* offsets, uint32_t nBones, const float* src,
                                          const uint32_t* boneIndices, const float* weights,
                                          uint32_t count);

// One pass over the vectors for per-bone weight arrays: for each vector i,
// dst[i].xyz = the sum, in bone order from zero, of (M_b x src[i] + offset_b)
// x w_b[i] over the bones b < nBones whose weight w_b[i] != 0, and
// dst[i].w = 0: the same bits as zeroing dst and running
// TransformVectorsWeighted for each bone in turn. The normals (nrmDst and
// nrmSrc, both or neither) take the same sums without the offsets; offsets
// may be null.
QGX_EXPORT void SkinVectorsByBoneWeights(float* dst, float* nrmDst, const S3DFloatMatrix* bones,
                                         const float* offsets, const float* const* weights,
                                         uint32_t nBones, const float* src, const float* nrmSrc,
                                         uint32_t count);

// The inverse of the orientation of a shadow parameter block (30 32-bit
// words): words 12-14, 16-18 and 4-6 are the columns of N; out (nine doubles,
// row by row) is N^-1, or the identity when det N is 0 or not finite.
QGX_EXPORT void InvertShadowOrientation(const uint32_t* block, double* out);
