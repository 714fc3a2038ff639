/*
 * Builds triangle lists on the CPU for ribbons, tubes, flat grids and camera-facing or oriented
 * billboards, and hands them to a sink. Ribbons and tubes follow one path: count the grid, have
 * the sink allocate its arrays, write the vertices ring by ring, write the indices, commit. The
 * counting and index functions share one vertex numbering, so the vertex writers must emit
 * vertices in exactly that order. Billboards are filled either straight into a render buffer's
 * arrays or into work arrays that the shaper keeps between calls, so their contents last only
 * until the next call that fills them.
 */
#include "common/graphics/s3d/s3d_mesh_shaper.h"

#include <emmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <new>

#include "common/image/mgl_image_object.h"
#include "common/graphics/s3d/mgl_image_no_shade_material.h"
#include "common/graphics/s3d/s3d_material.h"
#include "common/graphics/s3d/s3d_render_buffer.h"

VSL_IMPLEMENT_DYNAMIC(MirelGL::S3DMeshShaper, "MirelGL::S3DMeshShaper", VSLObject)

namespace {

constexpr double kShaperPi = 3.14159265358979323846;

struct ShaperVec3 {
    float x, y, z;
};

inline ShaperVec3 ShaperAdd(ShaperVec3 a, ShaperVec3 b) {
    return {a.x + b.x, a.y + b.y, a.z + b.z};
}
inline ShaperVec3 ShaperSub(ShaperVec3 a, ShaperVec3 b) {
    return {a.x - b.x, a.y - b.y, a.z - b.z};
}
inline ShaperVec3 ShaperScale(ShaperVec3 a, float k) {
    return {a.x * k, a.y * k, a.z * k};
}
inline float ShaperDot(ShaperVec3 a, ShaperVec3 b) {
    return a.x * b.x + a.y * b.y + a.z * b.z;
}
// Right-handed: the x axis crossed with the y axis gives the z axis. The signs of the ribbon's
// side vector and of the rotations below depend on this order of arguments.
inline ShaperVec3 ShaperCross(ShaperVec3 a, ShaperVec3 b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
inline float ShaperLength(ShaperVec3 a) {
    return std::sqrt(ShaperDot(a, a));
}
// The unit vector; a vector of length 1e-8 or less is kept as it is.
inline ShaperVec3 ShaperNormalize(ShaperVec3 a) {
    // The threshold avoids a division by zero for coincident points: a zero-length segment yields
    // a vector of about zero instead of NaN, and the callers carry on with that.
    const float n = ShaperLength(a);
    return n > 1e-8f ? ShaperScale(a, 1.0f / n) : a;
}
inline ShaperVec3 ShaperPoint(const S3DFloatVector4& v) {
    return {v.x, v.y, v.z};
}
// Treats v as a column vector and reads just the upper left 3 x 3 part, so a matrix is applied as
// a rotation without translation.
inline ShaperVec3 ShaperApply(const S3DFloatMatrix& m, ShaperVec3 v) {
    return {m.m[0][0] * v.x + m.m[0][1] * v.y + m.m[0][2] * v.z,
            m.m[1][0] * v.x + m.m[1][1] * v.y + m.m[1][2] * v.z,
            m.m[2][0] * v.x + m.m[2][1] * v.y + m.m[2][2] * v.z};
}
inline void ShaperStore(S3DFloatVector4& out, ShaperVec3 v, float w) {
    out = {v.x, v.y, v.z, w};
}

// Writes rows 0 to 2 and clears their fourth column, which leaves a pure rotation with no
// translation.
void ShaperSetRows(S3DFloatMatrix& m, const float (&r)[3][3]) {
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            m.m[i][j] = r[i][j];
        }
        m.m[i][3] = 0.0f;
    }
}

// The first two columns of R = B x E x Z for the orientation (x, y, z,
// roll): the corners lie in the plane z = 0, so the third column is never
// used. Each lane takes the operations one float of the column would.
[[gnu::always_inline]] inline void ShaperOrientation(const S3DFloatVector4& o, __m128& col0,
                                                     __m128& col1) {
    const float cr = std::cos(o.w);
    const float sr = std::sin(o.w);
    // h is the length of the direction's horizontal part and n its full length. B turns about the
    // y axis and E tilts up or down, so that the third column of B x E is the unit direction
    // itself.
    const float h = std::sqrt(o.x * o.x + o.z * o.z);
    const float n = std::sqrt(o.x * o.x + o.y * o.y + o.z * o.z);
    // B's columns: (z / h, 0, -x / h), (0, 1, 0), (x / h, 0, z / h), or the
    // identity's for a direction without horizontal length.
    __m128 b0 = _mm_setr_ps(1.0f, 0.0f, 0.0f, 0.0f);
    const __m128 b1 = _mm_setr_ps(0.0f, 1.0f, 0.0f, 0.0f);
    __m128 b2 = _mm_setr_ps(0.0f, 0.0f, 1.0f, 0.0f);
    // For a vertical direction the heading is undefined, and B stays the identity. With (0, 1, 0)
    // and no roll, e11 is 0 and e12 is 1, which gives the columns (1, 0, 0) and (0, 0, -1): the
    // billboard lies flat and its plane faces up.
    if (h > 1e-10f) {
        alignas(16) float q[4];
        _mm_store_ps(q, _mm_div_ps(_mm_setr_ps(o.z, o.x, -o.x, 0.0f), _mm_set1_ps(h)));
        b0 = _mm_setr_ps(q[0], 0.0f, q[2], 0.0f);
        b2 = _mm_setr_ps(q[1], 0.0f, q[0], 0.0f);
    }
    // A zero direction leaves E the identity as well, so that the roll alone turns the billboard.
    float e11 = 1.0f, e12 = 0.0f;
    if (n > 1e-10f) {
        e11 = h / n;
        e12 = o.y / n;
    }
    // B x E: E = ((1, 0, 0), (0, e11, e12), (0, -e12, e11)); only its first
    // two columns feed the first two of R. Then Z = ((cr, -sr, 0), (sr, cr,
    // 0), (0, 0, 1)).
    const __m128 be1 =
        _mm_sub_ps(_mm_mul_ps(b1, _mm_set1_ps(e11)), _mm_mul_ps(b2, _mm_set1_ps(e12)));
    // Flipping the sign bit negates the lanes exactly, zeros included. B's first column can stand
    // for that of B x E, because E's first column is (1, 0, 0).
    const __m128 minusB0 = _mm_xor_ps(b0, _mm_set1_ps(-0.0f));
    col0 = _mm_add_ps(_mm_mul_ps(b0, _mm_set1_ps(cr)), _mm_mul_ps(be1, _mm_set1_ps(sr)));
    col1 = _mm_add_ps(_mm_mul_ps(minusB0, _mm_set1_ps(sr)), _mm_mul_ps(be1, _mm_set1_ps(cr)));
}

// The corners of count billboards: what FillBillboards has made ready,
// and the arrays to write.
struct ShaperCornerJob {
    // The four corners relative to the billboard's position, already turned towards the viewer;
    // read when there are no orientations.
    __m128 planeV[4];
    // With orientations, the x and y of a corner are spread over all lanes instead, so that each
    // can be multiplied with a whole rotation column.
    __m128 planeX[4];
    __m128 planeY[4];
    __m128 normal;
    // Texture coordinates of the whole image in pixels: the first vector holds u and v of corners
    // 0 and 1, the second those of corners 2 and 3.
    __m128 wholeTex0;
    __m128 wholeTex1;
    ShaperVec3 eye;
    // Added to the distance between the eye and the position; 0 leaves the positions alone.
    float rOffset;
    MirelGL::S3DPrimitiveArraySet out;
    // False when the receiver of the arrays writes the indices itself.
    bool bIndices;
    // One texture rectangle per frame, or null to use the whole image for each billboard.
    const MirelGL::MGLRect* pRects;
    uint32_t nRects;
    uint32_t nCount;
    const S3DFloatVector4* pPositions;
    const int32_t* pFrames;
    const S3DColorTransform* pColors;
    const float* pScales;
    const S3DFloatVector4* pOrientations;
};

// Each lane of a corner takes the same operations in the same order as one
// float would: the corner in the plane (scaled), turned by the orientation's
// two columns (c0 x + c1 y), plus the position; the fourth lane is the
// position's w. The job is copied, so the arrays are written through local
// pointers that no store can change, four corners at a time. With kBounds
// the positions' bounds (minimum, maximum: six floats) are kept on the way,
// as GetVectorBounds gives them.
template <bool kBounds>
void ShaperWriteCorners(const ShaperCornerJob& job, float* pBounds) {
    const ShaperCornerJob j = job;
    const __m128 xyz = _mm_castsi128_ps(_mm_setr_epi32(-1, -1, -1, 0));
    S3DFloatVector4* const outPositions = j.out.pPositions;
    S3DFloatVector4* const outNormals = j.out.pNormals;
    float* const outTex = j.out.pTexCoords;
    S3DColorTransform* const outColors = j.out.pColors;
    uint32_t* const outIndices = j.out.pIndices;
    const S3DFloatVector4* const pPositions = j.pPositions;
    const S3DFloatVector4* const pOrientations = j.pOrientations;
    const float* const pScales = j.pScales;
    const S3DColorTransform* const pColors = j.pColors;
    // The bounds by value, and whether a NaN went by. Without NaNs the
    // smallest and largest values are the bounds, unless one is a zero,
    // whose sign the comparison by value leaves open: then, as after a NaN,
    // the positions are read again.
    __m128 lo = _mm_set1_ps(INFINITY);
    __m128 hi = _mm_set1_ps(-INFINITY);
    __m128 nan = _mm_setzero_ps();
    for (uint32_t k = 0; k < j.nCount; ++k) {
        const S3DFloatVector4 source = pPositions[k];
        ShaperVec3 p = {source.x, source.y, source.z};
        // Slides the position along the ray from the eye. At distance 10 an offset of -2 gives the
        // factor 8 / 10, which puts the billboard at distance 8. A position exactly at the eye has
        // no ray and stays where it is.
        if (j.rOffset != 0.0f) {
            const ShaperVec3 d = ShaperSub(p, j.eye);
            const float rDistance = ShaperLength(d);
            if (rDistance > 0.0f) {
                p = ShaperAdd(j.eye, ShaperScale(d, (rDistance + j.rOffset) / rDistance));
            }
        }
        __m128 col0 = _mm_setzero_ps();
        __m128 col1 = _mm_setzero_ps();
        if (pOrientations != nullptr) {
            ShaperOrientation(pOrientations[k], col0, col1);
        }
        const __m128 scale = _mm_set1_ps(pScales != nullptr ? pScales[k] : 1.0f);
        const __m128 at = _mm_setr_ps(p.x, p.y, p.z, 0.0f);
        // Keeps the source's w in the fourth lane and zeros in the others. The sum below is masked
        // to x, y and z, so the OR joins the two without arithmetic on w.
        const __m128 w = _mm_andnot_ps(xyz, _mm_set1_ps(source.w));
        S3DFloatVector4* pOut = outPositions + size_t(k) * 4;
        __m128 o[4];
#pragma GCC unroll 4
        for (int i = 0; i < 4; ++i) {
            __m128 corner;
            if (pOrientations != nullptr) {
                __m128 x = j.planeX[i];
                __m128 y = j.planeY[i];
                if (pScales != nullptr) {
                    // The scale is applied in the billboard's own plane before the turn, so it
                    // grows or shrinks about the position, which stays fixed.
                    x = _mm_mul_ps(x, scale);
                    y = _mm_mul_ps(y, scale);
                }
                corner = _mm_add_ps(_mm_mul_ps(col0, x), _mm_mul_ps(col1, y));
            } else {
                corner = pScales != nullptr ? _mm_mul_ps(j.planeV[i], scale) : j.planeV[i];
            }
            const __m128 v = _mm_or_ps(_mm_and_ps(_mm_add_ps(corner, at), xyz), w);
            _mm_storeu_ps(&pOut[i].x, v);
            o[i] = v;
        }
        // NaNs are collected separately because the SSE minimum and maximum return their second
        // operand when either one is NaN, so a NaN could drop out of lo and hi unnoticed.
        if constexpr (kBounds) {
            const __m128 lo4 = _mm_min_ps(_mm_min_ps(o[0], o[1]), _mm_min_ps(o[2], o[3]));
            const __m128 hi4 = _mm_max_ps(_mm_max_ps(o[0], o[1]), _mm_max_ps(o[2], o[3]));
            const __m128 nan4 = _mm_or_ps(_mm_cmpunord_ps(o[0], o[1]), _mm_cmpunord_ps(o[2], o[3]));
            lo = _mm_min_ps(lo, lo4);
            hi = _mm_max_ps(hi, hi4);
            nan = _mm_or_ps(nan, nan4);
        }
        float* pNormal = &outNormals[size_t(k) * 4].x;
        for (int i = 0; i < 4; ++i) {
            _mm_storeu_ps(pNormal + 4 * i, j.normal);
        }
        __m128 tex0 = j.wholeTex0;
        __m128 tex1 = j.wholeTex1;
        if (j.pRects != nullptr) {
            // A negative frame number becomes a huge unsigned one, so the single comparison below
            // catches both ends of the range: -1 turns into 4294967295 and falls back to rectangle
            // 0, as does a number of nRects or more.
            const uint32_t nFrame = j.pFrames != nullptr ? uint32_t(j.pFrames[k]) : 0;
            const MirelGL::MGLRect& rc = j.pRects[nFrame < j.nRects ? nFrame : 0];
            const float x0 = float(rc.x);
            const float y0 = float(rc.y);
            const float x1 = float(rc.x) + float(rc.width);
            const float y1 = float(rc.y) + float(rc.height);
            // Corners run left to right, then down: 0 and 1 share y0, 2 and 3 share y1. A
            // rectangle at x 64 with width 32 gives u from 64 to 96, in pixels and not in the
            // range 0 to 1.
            tex0 = _mm_setr_ps(x0, y0, x1, y0);
            tex1 = _mm_setr_ps(x0, y1, x1, y1);
        }
        float* pTex = outTex + size_t(k) * 8;
        _mm_storeu_ps(pTex, tex0);
        _mm_storeu_ps(pTex + 4, tex1);
        // Without colours the multiplier is full white with full alpha and the added colour is
        // zero, which leaves the texture as it is.
        const S3DColorTransform color =
            pColors != nullptr ? pColors[k] : S3DColorTransform{0xFFFFFFFF, 0};
        // Two transforms fill one 16-byte vector, so two stores cover the four corners. This
        // relies on a transform being two 32-bit words, the multiplier first.
        const __m128i colorPair = _mm_setr_epi32(int32_t(color.m_rgbMul), int32_t(color.m_rgbAdd),
                                                 int32_t(color.m_rgbMul), int32_t(color.m_rgbAdd));
        auto* pColor = reinterpret_cast<__m128i*>(outColors + size_t(k) * 4);
        _mm_storeu_si128(pColor, colorPair);
        _mm_storeu_si128(pColor + 1, colorPair);
        if (j.bIndices) {
            // Two triangles, (0, 1, 2) and (1, 3, 2), share the diagonal from corner 1 to corner 2
            // and wind the same way. The numbers start from the first billboard of this call.
            uint32_t* q = outIndices + size_t(k) * 6;
            const uint32_t b = k * 4;
            q[0] = b;
            q[1] = b + 1;
            q[2] = b + 2;
            q[3] = b + 1;
            q[4] = b + 3;
            q[5] = b + 2;
        }
    }
    if constexpr (kBounds) {
        const __m128 zero =
            _mm_or_ps(_mm_cmpeq_ps(lo, _mm_setzero_ps()), _mm_cmpeq_ps(hi, _mm_setzero_ps()));
        // The mask 7 looks at x, y and z; the w lane has no part in the bounds, so a zero or NaN
        // there does not force the second pass.
        if ((_mm_movemask_ps(_mm_or_ps(nan, zero)) & 7) != 0) {
            float lo4[4];
            float hi4[4];
            GetVectorBounds(lo4, hi4, &outPositions->x, j.nCount * 4);
            // Three floats each: the minimum goes to pBounds[0] to [2], the maximum to pBounds[3]
            // to [5].
            std::memcpy(pBounds, lo4, 12);
            std::memcpy(pBounds + 3, hi4, 12);
        } else {
            float lo4[4];
            float hi4[4];
            _mm_storeu_ps(lo4, lo);
            _mm_storeu_ps(hi4, hi);
            std::memcpy(pBounds, lo4, 12);
            std::memcpy(pBounds + 3, hi4, 12);
        }
    }
}

// Replaces the top byte and keeps the colour. nAlpha must be at most 255, since higher bits are
// shifted out: 256 would come out as alpha 0. The callers clamp or scale it beforehand.
inline uint32_t ShaperWithAlpha(uint32_t argb, uint32_t nAlpha) {
    return (argb & 0x00FFFFFFu) | (nAlpha << 24);
}

}  // namespace

// Builds the rotation matrix from the sine and cosine of the angle. The axis must have unit
// length, or the result also scales and skews. With the axis (0, 0, 1), sine 1 and cosine 0, the
// rows start (0, -1, 0) and (1, 0, 0), so the x axis turns onto the y axis.
void S3DFloatMatrix::SetAxisRotation(float rSin, float rCos, const float* pAxis) {
    const float x = pAxis[0];
    const float y = pAxis[1];
    const float z = pAxis[2];
    const float t = 1.0f - rCos;
    ShaperSetRows(*this, {{rCos + t * x * x, t * x * y - rSin * z, t * x * z + rSin * y},
                          {t * x * y + rSin * z, rCos + t * y * y, t * y * z - rSin * x},
                          {t * x * z - rSin * y, t * y * z + rSin * x, rCos + t * z * z}});
}

// Makes the rotation that takes the direction of pFrom to that of pTo. The cross product's length
// is the sine times both lengths and the dot product the cosine times both lengths, so dividing by
// the lengths gives the angle without any trigonometric call.
void S3DFloatMatrix::SetVectorRotation(const float* pFrom, const float* pTo) {
    const ShaperVec3 from = {pFrom[0], pFrom[1], pFrom[2]};
    const ShaperVec3 to = {pTo[0], pTo[1], pTo[2]};
    const ShaperVec3 axis = ShaperCross(from, to);
    const float rCross = ShaperLength(axis);
    const float rLengths = ShaperLength(from) * ShaperLength(to);
    // Without a usable cross product there is no axis to turn about. Parallel, opposite and zero
    // vectors therefore all give the identity. The limit is absolute, so it suits inputs of about
    // unit length. The negated comparison also sends a NaN length here.
    if (rCross <= 1e-8f || !(rLengths > 0.0f)) {
        ShaperSetRows(*this, {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}});
        return;
    }
    const float unit[3] = {axis.x / rCross, axis.y / rCross, axis.z / rCross};
    SetAxisRotation(rCross / rLengths, ShaperDot(from, to) / rLengths, unit);
}

namespace MirelGL {

// Works out how many vertices and triangles a grid needs and where its parts start. A row of
// vertices holds nColumns + 1 of them. Returns the triangle count, or 0 when there is nothing to
// build, when the caps need more rows than there are, or when a limit is exceeded; the description
// then keeps its defaults. Callers size their arrays from it, and MakeGridIndices must be given
// the same flags and columns.
uint32_t MakeGridCounts(S3DGridDescription* pGrid, uint32_t nFlags, uint32_t nColumns,
                        uint32_t nRows) {
    *pGrid = S3DGridDescription();
    const uint64_t c = nColumns;
    // Triangles in one row of quads: two per column, and two more when the last column is joined
    // back to the first.
    const uint64_t e = 2 * c + ((nFlags & s3dGridWrapColumns) != 0 ? 2 : 0);
    uint64_t nTriangles = 0;
    uint64_t nVertices = 0;
    uint64_t nFirstRing = 0;
    uint64_t nEndCenter = 0;
    uint64_t nQuadRows = 0;
    // Joining the last row of vertices to the first adds one row of quads but no vertices. With 2
    // columns and 2 rows there are 3 rows of quads, 9 vertices and 12 triangles. The cap flags
    // have no effect in this mode.
    if ((nFlags & s3dGridWrapRows) != 0) {
        nQuadRows = uint64_t(nRows) + 1;
        nVertices = (c + 1) * nQuadRows;
        nTriangles = e * nQuadRows;
        // There is no centre vertex here; the value marks the end of the vertices, and
        // MakeGridIndices uses it to see when to return to the first ring.
        nEndCenter = nVertices;
    } else {
        int64_t q = nRows;
        uint64_t nFans = 0;
        uint64_t nCenters = 0;
        // A cap uses up one of the rows: a fan round a single centre vertex replaces the quads.
        // The start centre takes number 0 and pushes the first ring to 1. With 3 wrapped columns,
        // 3 rows and both caps, one row of quads is left: 8 ring vertices and 2 centres, 8 quad
        // triangles and 8 fan triangles.
        if ((nFlags & s3dGridStartCap) != 0) {
            if (q < 1) {
                return 0;
            }
            --q;
            nFirstRing = 1;
            nFans += e / 2;
            ++nCenters;
        }
        if ((nFlags & s3dGridEndCap) != 0) {
            if (q < 1) {
                return 0;
            }
            --q;
            nFans += e / 2;
            ++nCenters;
        }
        nQuadRows = uint64_t(q);
        const uint64_t nRing = (c + 1) * (nQuadRows + 1);
        nVertices = nRing + nCenters;
        // The end centre follows the last ring, so in the example above it has number 9.
        nEndCenter = nFirstRing + nRing;
        nTriangles = e * nQuadRows + nFans;
    }
    // The test is made on the 64-bit values, before they are narrowed below. Triangles count three
    // times because the limit applies to indices.
    if (nTriangles * 3 > kS3DMeshShaperMaxElements || nVertices > kS3DMeshShaperMaxElements) {
        return 0;
    }
    pGrid->nTriangles = static_cast<uint32_t>(nTriangles);
    pGrid->nVertices = static_cast<uint32_t>(nVertices);
    pGrid->nFirstRing = static_cast<uint32_t>(nFirstRing);
    pGrid->nEndCenter = static_cast<uint32_t>(nEndCenter);
    pGrid->nQuadRows = static_cast<uint32_t>(nQuadRows);
    return pGrid->nTriangles;
}

// Writes three indices per triangle, grid.nTriangles of them, in the order start fan, quads row by
// row, end fan. pIndices needs room for them all. An empty grid writes nothing.
void MakeGridIndices(uint32_t nFlags, uint32_t nColumns, const S3DGridDescription& grid,
                     uint32_t* pIndices) {
    if (grid.nTriangles == 0) {
        return;
    }
    const bool bWrap = (nFlags & s3dGridWrapColumns) != 0;
    const bool bReversed = (nFlags & s3dGridReversed) != 0;
    const uint32_t c = nColumns;
    uint32_t* p = pIndices;
    // Swapping the last two corners turns the triangle over, so the reversed flag acts on quads
    // and fans alike.
    auto put = [&](uint32_t i0, uint32_t i1, uint32_t i2) {
        p[0] = i0;
        p[1] = bReversed ? i2 : i1;
        p[2] = bReversed ? i1 : i2;
        p += 3;
    };
    // The fan runs against the ring's numbering, (0, 2, 1) first, while the quads run along it. A
    // shared edge is thus passed in opposite directions, which keeps the fan facing the same side
    // as the quads next to it.
    if ((nFlags & s3dGridStartCap) != 0 && (nFlags & s3dGridWrapRows) == 0) {
        for (uint32_t i = 0; i < c; ++i) {
            put(0, i + 2, i + 1);
        }
        if (bWrap) {
            put(0, 1, c + 1);
        }
    }
    uint32_t a = grid.nFirstRing;
    for (uint32_t row = 0; row < grid.nQuadRows; ++row) {
        uint32_t b = a + c + 1;
        // Happens in the last row of a grid with wrapped rows, whose far side is the first ring.
        // With 9 vertices in rings of 3, the row starting at 6 would look for vertex 9 and gets 0.
        // Without wrapped rows b stays below the end centre.
        if (b >= grid.nEndCenter) {
            b = grid.nFirstRing;
        }
        for (uint32_t j = 0; j < c; ++j) {
            put(a + j, a + j + 1, b + j);
            put(a + j + 1, b + j + 1, b + j);
        }
        if (bWrap) {
            put(a + c, a, b + c);
            put(a, b, b + c);
        }
        a += c + 1;
    }
    // After the loop a is the start of the last ring, which the end fan is built on.
    if ((nFlags & s3dGridEndCap) != 0 && (nFlags & s3dGridWrapRows) == 0) {
        for (uint32_t j = 0; j < c; ++j) {
            put(a + j, a + j + 1, grid.nEndCenter);
        }
        if (bWrap) {
            put(a + c, a, grid.nEndCenter);
        }
    }
}

// Gives the unit vector that is horizontal and at right angles to the line from p0 to p1: the y
// axis crossed with the direction. A line along +z gives (1, 0, 0), a line along +x gives (0, 0,
// -1). The height difference plays no part.
void HorizontalSideVector(float* pOut, const float* p0, const float* p1) {
    const float dx = p1[0] - p0[0];
    const float dz = p1[2] - p0[2];
    const float n = std::sqrt(dx * dx + dz * dz);
    // A vertical line, or two equal points, has no horizontal direction; the x axis stands in for
    // it.
    if (n <= 1e-10f) {
        pOut[0] = 1.0f;
        pOut[1] = 0.0f;
        pOut[2] = 0.0f;
        return;
    }
    pOut[0] = dz / n;
    pOut[1] = 0.0f;
    pOut[2] = -dx / n;
}

// Builds a flat strip along the points that faces against the eye direction. pWidths needs one
// entry per point, and pAlphas too if it is given. style.pColors, and the lateral offsets if
// given, need nLateral entries, counted from the centre line outwards and used for both halves.
// Returns 0, 1 for unusable input, or the sink's own error.
int AddRibbon(S3DVertexBufferInterface* pSink, const float* pEyeDirection,
              const S3DRibbonStyle& style, uint32_t nPoints, const S3DFloatVector4* pPoints,
              const float* pWidths, const int32_t* pAlphas) {
    if (pSink == nullptr || nPoints < 2 || style.nLateral < 2 || style.pColors == nullptr ||
        pPoints == nullptr || pWidths == nullptr || style.nLateral > kS3DMeshShaperMaxElements) {
        return 1;
    }
    const uint32_t n = style.nLateral;
    // The two halves share the centre vertex: nLateral 3 gives 5 vertices and 4 columns across,
    // with j below running from -2 to 2.
    const uint32_t nColumns = 2 * n - 2;
    const uint32_t nRow = 2 * n - 1;
    const bool bLoop = (style.nFlags & s3dRibbonLoop) != 0;
    S3DGridDescription grid;
    // One row of vertices per point. A loop adds a closing row of quads between the last point and
    // the first without repeating a vertex: 4 points with 5 vertices across make 20 vertices
    // either way, but 32 triangles instead of 24.
    if (MakeGridCounts(&grid, bLoop ? s3dGridWrapRows : 0, nColumns, nPoints - 1) == 0) {
        return 1;
    }
    S3DPrimitiveArraySet arrays;
    int nResult = pSink->AllocatePrimitiveBuffer(&arrays, S3D_PRIMITIVE_TRIANGLE_LIST,
                                                 3 * grid.nTriangles, grid.nVertices);
    if (nResult != 0) {
        return nResult;
    }
    // Positions and indices are indispensable, so an allocation without them is given back before
    // leaving. Normals, colours and texture coordinates are optional and are tested where they are
    // written.
    if (arrays.pPositions == nullptr || arrays.pIndices == nullptr) {
        pSink->ReleasePrimitiveBuffer(&arrays);
        return 1;
    }
    const ShaperVec3 eye = ShaperNormalize({pEyeDirection[0], pEyeDirection[1], pEyeDirection[2]});
    const ShaperVec3 normal = ShaperScale(eye, -1.0f);
    // The direction of the segment arriving at the current point. The first point has none, so it
    // starts with the leaving segment; in a loop the closing segment is blended in, so that the
    // seam is angled between the two.
    ShaperVec3 incoming =
        ShaperNormalize(ShaperSub(ShaperPoint(pPoints[1]), ShaperPoint(pPoints[0])));
    if (bLoop) {
        const ShaperVec3 closing =
            ShaperNormalize(ShaperSub(ShaperPoint(pPoints[0]), ShaperPoint(pPoints[nPoints - 1])));
        incoming = ShaperNormalize(ShaperAdd(incoming, closing));
    }
    float v = style.rVStart;
    for (uint32_t i = 0; i < nPoints; ++i) {
        const ShaperVec3 p = ShaperPoint(pPoints[i]);
        ShaperVec3 tangent = incoming;
        float rSegment = 0.0f;
        if (i + 1 < nPoints) {
            const ShaperVec3 d = ShaperSub(ShaperPoint(pPoints[i + 1]), p);
            rSegment = ShaperLength(d);
            const ShaperVec3 next = ShaperNormalize(d);
            // The sum of two unit vectors points halfway between them, so the strip's cross line
            // at a bend splits the angle. The last point keeps the arriving direction.
            tangent = ShaperNormalize(ShaperAdd(incoming, next));
            incoming = next;
        }
        // At right angles to both the view and the path, which is what turns the strip's width
        // towards the viewer. Where the path runs straight along the view the product vanishes and
        // the strip narrows to almost a line.
        const ShaperVec3 side = ShaperNormalize(ShaperCross(eye, tangent));
        const ShaperVec3 centre = ShaperAdd(p, ShaperScale(eye, style.rCenterOffset));
        const size_t nBase = size_t(i) * nRow;
        // Here a point's alpha replaces the alpha of the style colour; the tube multiplies the two
        // instead.
        const uint32_t nAlpha =
            pAlphas != nullptr ? uint32_t(std::clamp<int32_t>(pAlphas[i], 0, 255)) : 0;
        for (uint32_t k = 0; k < nRow; ++k) {
            const int32_t j = int32_t(k) - int32_t(n - 1);
            const uint32_t aj = uint32_t(j < 0 ? -j : j);
            float o = 0.0f;
            if (aj != 0) {
                // Without a table the vertices are spaced evenly by width / nLateral. Width 6 and
                // nLateral 3 give 2 and 4, so the outermost vertex lies short of the full width.
                // The centre is fixed at 0, and the table's entry 0 is not read.
                o = style.pLateralOffsets != nullptr ? style.pLateralOffsets[aj] * pWidths[i]
                                                     : float(aj) * pWidths[i] / float(n);
            }
            const ShaperVec3 q = ShaperAdd(centre, ShaperScale(side, j < 0 ? -o : o));
            ShaperStore(arrays.pPositions[nBase + k], q, pPoints[i].w);
            if (arrays.pNormals != nullptr) {
                ShaperStore(arrays.pNormals[nBase + k], normal, 0.0f);
            }
            if (arrays.pColors != nullptr) {
                S3DColorTransform color = style.pColors[aj];
                if (pAlphas != nullptr) {
                    color.m_rgbMul = ShaperWithAlpha(color.m_rgbMul, nAlpha);
                }
                arrays.pColors[nBase + k] = color;
            }
            if (arrays.pTexCoords != nullptr) {
                arrays.pTexCoords[2 * (nBase + k)] = float(k) * style.rUSpan / float(nColumns);
                arrays.pTexCoords[2 * (nBase + k) + 1] = v;
            }
        }
        // v grows with the distance travelled, so the texture is not stretched where points lie
        // further apart.
        v += style.rVStep * rSegment;
    }
    MakeGridIndices(bLoop ? s3dGridWrapRows : 0, nColumns, grid, arrays.pIndices);
    return pSink->CommitPrimitiveBuffer(nullptr, 0, S3D_PRIMITIVE_TRIANGLE_LIST, &arrays,
                                        3 * grid.nTriangles, grid.nVertices);
}

namespace {

// Writes one tube ring of s vertices: the side vector turned about the axis
// by k x 2 pi / s, scaled by the radius, around the point.
struct ShaperTubeWriter {
    const S3DTubeStyle& style;
    const S3DPrimitiveArraySet& arrays;
    // The number of the next vertex. It just counts up, so the calls must come in the order of the
    // grid's numbering: start centre, rings from first to last, end centre.
    uint32_t nNext = 0;

    // Scales the style's alpha by the point's, where 256 means full. With a style alpha of 255, a
    // point alpha of 256 keeps 255 and 128 gives 127. The product fits the alpha byte because
    // neither factor exceeds its range.
    uint32_t Multiply(const int32_t* pAlphas, uint32_t i) const {
        if (pAlphas == nullptr) {
            return style.argbMultiply;
        }
        const uint32_t a = uint32_t(std::clamp<int32_t>(pAlphas[i], 0, 256));
        return ShaperWithAlpha(style.argbMultiply, (a * (style.argbMultiply >> 24)) >> 8);
    }
    // unit doubles as the normal, since it points from the tube's axis, or from a cap's centre,
    // straight outwards.
    void Vertex(ShaperVec3 position, ShaperVec3 unit, float w, float u, float v, uint32_t mul) {
        ShaperStore(arrays.pPositions[nNext], position, w);
        if (arrays.pNormals != nullptr) {
            ShaperStore(arrays.pNormals[nNext], unit, 0.0f);
        }
        if (arrays.pTexCoords != nullptr) {
            arrays.pTexCoords[2 * nNext] = u;
            arrays.pTexCoords[2 * nNext + 1] = v;
        }
        if (arrays.pColors != nullptr) {
            arrays.pColors[nNext] = {mul, style.argbAdd};
        }
        ++nNext;
    }
    void Ring(ShaperVec3 point, float w, ShaperVec3 axis, ShaperVec3 side, float rRadius, float v,
              uint32_t mul) {
        const uint32_t s = style.nSegments;
        const float a[3] = {axis.x, axis.y, axis.z};
        for (uint32_t k = 0; k < s; ++k) {
            // Each angle is computed afresh from k, in double precision, so no rounding error
            // builds up round the ring. The ring has no repeated vertex at the seam; the wrapped
            // columns of the grid close it.
            const double rAngle = double(k) * 2.0 * kShaperPi / double(s);
            S3DFloatMatrix rot;
            rot.SetAxisRotation(float(std::sin(rAngle)), float(std::cos(rAngle)), a);
            const ShaperVec3 unit = ShaperNormalize(ShaperApply(rot, side));
            Vertex(ShaperAdd(point, ShaperScale(unit, rRadius)), unit, w,
                   style.rUStart + float(k) * style.rUStep / float(s), v, mul);
        }
    }
};

// The side vector tilted by the angle towards the direction (negative
// angles tilt away from it).
ShaperVec3 ShaperTilt(ShaperVec3 side, ShaperVec3 direction, double rAngle) {
    ShaperVec3 axis = ShaperCross(side, direction);
    const float n = ShaperLength(axis);
    // If side and direction are parallel there is no plane to tilt in, and the side is returned
    // unchanged.
    if (n <= 1e-8f) {
        return side;
    }
    axis = ShaperScale(axis, 1.0f / n);
    const float a[3] = {axis.x, axis.y, axis.z};
    S3DFloatMatrix rot;
    rot.SetAxisRotation(float(std::sin(rAngle)), float(std::cos(rAngle)), a);
    return ShaperNormalize(ShaperApply(rot, side));
}

}  // namespace

// Sweeps a circle along the points and can close the ends with hemispheres. pSideVector tells
// where on the first ring the vertices begin; it is normalised here but should be at right angles
// to the first segment, or the ring does not lie squarely across it. Null radius scales mean 1,
// null alphas leave the style's alpha. Returns 0, 1 for unusable input, or the sink's own error.
int AddTube(S3DVertexBufferInterface* pSink, const S3DTubeStyle& style, const float* pSideVector,
            uint32_t nPoints, const S3DFloatVector4* pPoints, const float* pRadiusScales,
            const int32_t* pAlphas) {
    if (pSink == nullptr || pPoints == nullptr || pSideVector == nullptr || nPoints < 2 ||
        style.nSegments < 2) {
        return 1;
    }
    const uint32_t h = style.nCapRings;
    // Caps without rings have nothing to build.
    const bool bStartCap = (style.nFlags & s3dTubeStartCap) != 0 && h > 0;
    const bool bEndCap = (style.nFlags & s3dTubeEndCap) != 0 && h > 0;
    // Each cap adds nCapRings rows, one of which becomes the fan at its pole. With 2 points, 3 cap
    // rings, 8 segments and both caps there are 7 rows: 5 of quads and 2 fans. That makes 6 rings
    // and 2 poles, 50 vertices, which is what the code below writes.
    const uint64_t nRows = uint64_t(nPoints - 1) + (bStartCap ? h : 0) + (bEndCap ? h : 0);
    if (nRows > kS3DMeshShaperMaxElements) {
        return 1;
    }
    const uint32_t nFlags =
        s3dGridWrapColumns | (bStartCap ? s3dGridStartCap : 0) | (bEndCap ? s3dGridEndCap : 0);
    // One column fewer than segments, because the wrapped column joins the last segment to the
    // first.
    const uint32_t nColumns = style.nSegments - 1;
    S3DGridDescription grid;
    if (MakeGridCounts(&grid, nFlags, nColumns, uint32_t(nRows)) == 0) {
        return 1;
    }
    S3DPrimitiveArraySet arrays;
    int nResult = pSink->AllocatePrimitiveBuffer(&arrays, S3D_PRIMITIVE_TRIANGLE_LIST,
                                                 3 * grid.nTriangles, grid.nVertices);
    if (nResult != 0) {
        return nResult;
    }
    if (arrays.pPositions == nullptr || arrays.pIndices == nullptr) {
        pSink->ReleasePrimitiveBuffer(&arrays);
        return 1;
    }
    ShaperTubeWriter writer{style, arrays};
    auto radius = [&](uint32_t i) {
        return style.rRadius * (pRadiusScales != nullptr ? pRadiusScales[i] : 1.0f);
    };
    ShaperVec3 side = ShaperNormalize({pSideVector[0], pSideVector[1], pSideVector[2]});
    ShaperVec3 direction =
        ShaperNormalize(ShaperSub(ShaperPoint(pPoints[1]), ShaperPoint(pPoints[0])));
    const double rHalfPi = kShaperPi / 2.0;
    float v = style.rVStart;
    if (bStartCap) {
        // Ring 0 would be the pole: the start-centre vertex takes its place.
        const ShaperVec3 p0 = ShaperPoint(pPoints[0]);
        const ShaperVec3 back = ShaperScale(direction, -1.0f);
        const uint32_t mul = writer.Multiply(pAlphas, 0);
        writer.Vertex(ShaperAdd(p0, ShaperScale(back, radius(0))), back, pPoints[0].w,
                      style.rUStart, v, mul);
        // The rings go from near the pole to the body, tilted less each time: with 3 cap rings
        // they stand at 60 and 30 degrees. The ring at 0 degrees is left out, as the first ring of
        // the body takes that place.
        for (uint32_t k = 1; k < h; ++k) {
            v += style.rCapVSpan / float(h);
            const ShaperVec3 tilted = ShaperTilt(side, back, (1.0 - double(k) / h) * rHalfPi);
            writer.Ring(p0, pPoints[0].w, direction, tilted, radius(0), v,
                        writer.Multiply(pAlphas, 0));
        }
        // The last step of the cap's span. The loop made one step fewer than there are cap rings,
        // so the body starts exactly rCapVSpan after the pole.
        v += style.rCapVSpan / float(h);
    }
    for (uint32_t i = 0; i < nPoints; ++i) {
        const ShaperVec3 p = ShaperPoint(pPoints[i]);
        ShaperVec3 axis = direction;
        ShaperVec3 ringSide = side;
        float rSegment = 0.0f;
        if (i + 1 < nPoints) {
            const ShaperVec3 d = ShaperSub(ShaperPoint(pPoints[i + 1]), p);
            rSegment = ShaperLength(d);
            // At the first point direction already belongs to the segment that leaves it. From the
            // second on, the side vector is turned by the same rotation that takes the old
            // direction to the new one, so it follows the bend without adding a twist between
            // neighbouring rings.
            if (i > 0) {
                const ShaperVec3 next = ShaperNormalize(d);
                const float from[3] = {direction.x, direction.y, direction.z};
                const float to[3] = {next.x, next.y, next.z};
                S3DFloatMatrix rot;
                rot.SetVectorRotation(from, to);
                const ShaperVec3 carried = ShaperNormalize(ShaperApply(rot, side));
                axis = ShaperNormalize(ShaperAdd(direction, next));
                // The ring at a bend takes the average of both axes and both side vectors, which
                // sets it midway between the segments. The carried values, not the averages, go on
                // to the next point, so the averaging does not pile up.
                ringSide = ShaperNormalize(ShaperAdd(side, carried));
                side = carried;
                direction = next;
            }
        }
        // At the last point axis and side are still those of the final segment, and the end cap
        // continues from the same values.
        writer.Ring(p, pPoints[i].w, axis, ringSide, radius(i), v, writer.Multiply(pAlphas, i));
        v += style.rVStep * rSegment;
    }
    if (bEndCap) {
        const uint32_t last = nPoints - 1;
        const ShaperVec3 pn = ShaperPoint(pPoints[last]);
        const uint32_t mul = writer.Multiply(pAlphas, last);
        // Mirrors the start cap: with 3 cap rings the tilts are 30 and 60 degrees towards the
        // direction of travel, and the pole follows as a single vertex.
        for (uint32_t k = 0; k + 1 < h; ++k) {
            v += style.rCapVSpan / float(h);
            const ShaperVec3 tilted = ShaperTilt(side, direction, double(k + 1) * rHalfPi / h);
            writer.Ring(pn, pPoints[last].w, direction, tilted, radius(last), v, mul);
        }
        v += style.rCapVSpan / float(h);
        writer.Vertex(ShaperAdd(pn, ShaperScale(direction, radius(last))), direction,
                      pPoints[last].w, style.rUStart, v, mul);
    }
    MakeGridIndices(nFlags, nColumns, grid, arrays.pIndices);
    return pSink->CommitPrimitiveBuffer(nullptr, 0, S3D_PRIMITIVE_TRIANGLE_LIST, &arrays,
                                        3 * grid.nTriangles, grid.nVertices);
}

// Gathers the current storage of the work arrays. It is called after they have been grown, so that
// the pointers belong to storage large enough for the call.
S3DPrimitiveArraySet S3DMeshShaper::WorkArrays() const {
    S3DPrimitiveArraySet set;
    set.pPositions = m_positions.GetData();
    set.pNormals = m_normals.GetData();
    set.pTexCoords = m_texCoords.GetData();
    set.pColors = m_colors.GetData();
    set.pIndices = m_indices.GetData();
    return set;
}

// Sends a grid of nColumns by nRows quads with the caller's positions. pPositions must hold
// (nColumns + 1) x (nRows + 1) points, row after row, because the indices are built for that
// layout.
int S3DMeshShaper::AddGridMesh(S3DRenderBufferInterface* pSink, S3DMaterial* pMaterial,
                               uint32_t /*nReserved*/, uint32_t nColumns, uint32_t nRows,
                               const S3DFloatVector4* pPositions, const S3DFloatVector4*,
                               const float*, const S3DColorTransform*) {
    S3DGridDescription grid;
    if (pSink == nullptr || pPositions == nullptr ||
        MakeGridCounts(&grid, 0, nColumns, nRows) == 0) {
        return 1;
    }
    uint32_t* pIndices = m_indices.Grow(uint64_t(grid.nTriangles) * 3);
    MakeGridIndices(0, nColumns, grid, pIndices);
    return pSink->AddIndexedTriangleList(pMaterial, 0, grid.nTriangles, grid.nVertices, pPositions,
                                         nullptr, nullptr, nullptr, pIndices);
}

// Makes room for four vertices and six indices per billboard, with two texture floats to a vertex.
// Returns false when the counts exceed the limit or memory runs out, so the exception stays inside
// and the callers can report an error code.
bool S3DMeshShaper::GrowForBillboards(uint32_t nCount) {
    const uint64_t nVertices = uint64_t(nCount) * 4;
    const uint64_t nIndices = uint64_t(nCount) * 6;
    if (nVertices > kS3DMeshShaperMaxElements || nIndices > kS3DMeshShaperMaxElements) {
        return false;
    }
    try {
        // Every call writes what it reads; a call writing into a render
        // buffer's own arrays touches none of these.
        m_positions.GrowStorage(nVertices);
        m_normals.GrowStorage(nVertices);
        m_texCoords.GrowStorage(nVertices * 2);
        m_colors.GrowStorage(nVertices);
        m_indices.GrowStorage(nIndices);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

// Prepares what is the same for every billboard, above all the four corners relative to the
// position, and leaves the loop to ShaperWriteCorners. The arrays must have room for nCount
// billboards. Passing pBounds selects the variant that also gathers the bounds.
void S3DMeshShaper::FillBillboards(const S3DPrimitiveArraySet& arrays, const S3DFloatMatrix& view,
                                   const float* pEye, const S3DBillboardShape& shape, float rWidth,
                                   float rHeight, const MGLRect* pRects, uint32_t nRects,
                                   uint32_t nCount, const S3DFloatVector4* pPositions,
                                   const int32_t* pFrames, const S3DColorTransform* pColors,
                                   const float* pScales, const S3DFloatVector4* pOrientations,
                                   bool bIndices, float* pBounds) {
    // The corner template.
    const double rTheta = double(shape.rAngle) * kShaperPi / 180.0;
    const float c = float(std::cos(rTheta));
    const float s = float(std::sin(rTheta));
    const float corners[4][2] = {{0.0f, 0.0f}, {rWidth, 0.0f}, {0.0f, rHeight}, {rWidth, rHeight}};
    ShaperVec3 plane[4];
    for (int i = 0; i < 4; ++i) {
        // The origin is subtracted first, then come scale and rotation, so the origin is the point
        // that stays on the billboard's position. A 64 x 32 image with origin (32, 16) spans -32
        // to 32 and -16 to 16; at 90 degrees its corner (32, -16) moves to (16, 32).
        const float x = corners[i][0] - shape.xOrigin;
        const float y = corners[i][1] - shape.yOrigin;
        const float X = shape.xScale * c * x - shape.yScale * s * y;
        const float Y = shape.xScale * s * x + shape.yScale * c * y;
        // Oriented corners stay in the plane z = 0, since each billboard has its own turn.
        // Otherwise the first two columns of the view matrix turn the template once for all the
        // billboards.
        if (pOrientations != nullptr) {
            plane[i] = {X, Y, 0.0f};
        } else {
            plane[i] = {X * view.m[0][0] + Y * view.m[0][1], X * view.m[1][0] + Y * view.m[1][1],
                        X * view.m[2][0] + Y * view.m[2][1]};
        }
    }
    ShaperCornerJob job;
    for (int i = 0; i < 4; ++i) {
        job.planeV[i] = _mm_setr_ps(plane[i].x, plane[i].y, plane[i].z, 0.0f);
        job.planeX[i] = _mm_set1_ps(plane[i].x);
        job.planeY[i] = _mm_set1_ps(plane[i].y);
    }
    // The third column of the view matrix, negated; this one normal is written to all the
    // vertices.
    job.normal = _mm_setr_ps(-view.m[0][2], -view.m[1][2], -view.m[2][2], 0.0f);
    job.wholeTex0 = _mm_setr_ps(0.0f, 0.0f, rWidth, 0.0f);
    job.wholeTex1 = _mm_setr_ps(0.0f, rHeight, rWidth, rHeight);
    job.eye = {pEye[0], pEye[1], pEye[2]};
    job.rOffset = shape.rDistanceOffset;
    job.out = arrays;
    job.bIndices = bIndices;
    job.pRects = pRects;
    job.nRects = nRects;
    job.nCount = nCount;
    job.pPositions = pPositions;
    job.pFrames = pFrames;
    job.pColors = pColors;
    job.pScales = pScales;
    job.pOrientations = pOrientations;
    if (pBounds != nullptr) {
        ShaperWriteCorners<true>(job, pBounds);
    } else {
        ShaperWriteCorners<false>(job, nullptr);
    }
}

// Draws one image at each position in a single batch. Colours, scales and orientations are
// optional and need nCount entries when given. An empty call succeeds without looking at the other
// arguments; otherwise a missing image, sink, position array or eye gives 1.
int S3DMeshShaper::AddBillboards(S3DRenderBufferInterface* pSink, const S3DFloatMatrix& view,
                                 const float* pEye, uint64_t nMaterialFlags,
                                 const S3DBillboardShape& shape, uint32_t nCount,
                                 const S3DFloatVector4* pPositions,
                                 const S3DColorTransform* pColors, const float* pScales,
                                 const S3DFloatVector4* pOrientations) {
    if (nCount == 0) {
        return 0;
    }
    if (shape.pImage == nullptr || pSink == nullptr || pPositions == nullptr || pEye == nullptr) {
        return 1;
    }
    // Vertex colours can carry alpha, so the material is asked for with the flag that says so.
    if (pColors != nullptr) {
        nMaterialFlags |= s3dSurfaceVertexAlpha;
    }
    // The work arrays keep their size for the calls that fill them.
    if (!GrowForBillboards(nCount)) {
        return 1;
    }
    const uint64_t nVertices = uint64_t(nCount) * 4;
    const uint64_t nIndices = uint64_t(nCount) * 6;
    const MGLSize size = shape.pImage->GetImageSize();
    const uint64_t nFlags = nMaterialFlags | s3dSurfaceTextureSmoothing;
    MGLRect placement = {0, 0, 0, 0};
    // The 64-bit flags are passed as a low and a high half. The placement starts at zero and, if
    // it comes back otherwise, shifts the texture coordinates further down.
    S3DMaterial* pMaterial = MGLImageNoShadeMaterialInterface::GetNoShadeMaterial(
        shape.pImage, &placement, uint32_t(nFlags), uint32_t(nFlags >> 32));
    // A render buffer that does not pool its primitives hands out arrays
    // that become the mesh's own: the corners are written there once
    // instead of being copied from the work arrays. (Pooled arrays join the
    // pool's mesh and its material, so they are not used.)
    S3DPrimitiveArraySet arrays;
    auto* pBuffer = vslDynamicCast<S3DRenderBuffer>(pSink);
    bool bInPlace = false;
    if (pBuffer != nullptr && (pBuffer->GetUserObject() & 1) == 0 &&
        pBuffer->AllocatePrimitiveBuffer(&arrays, S3D_PRIMITIVE_TRIANGLE_LIST, uint32_t(nIndices),
                                         uint32_t(nVertices)) == 0) {
        // All five arrays are needed, because the fill writes them without testing for null. A
        // partial allocation is released, and the work arrays are used instead.
        bInPlace = arrays.pPositions != nullptr && arrays.pNormals != nullptr &&
                   arrays.pTexCoords != nullptr && arrays.pColors != nullptr &&
                   arrays.pIndices != nullptr;
        if (!bInPlace) {
            pBuffer->ReleasePrimitiveBuffer(&arrays);
        }
    }
    if (!bInPlace) {
        arrays = WorkArrays();
    }
    // In place, the buffer writes the indices and takes the bounds found
    // while the corners were written, so nothing is read back.
    float bounds[6];
    FillBillboards(arrays, view, pEye, shape, float(size.width), float(size.height), nullptr, 0,
                   nCount, pPositions, nullptr, pColors, pScales, pOrientations, !bInPlace,
                   bInPlace ? bounds : nullptr);
    // The corners were written as if the image began at (0, 0). A placement at (128, 64) moves the
    // coordinate (0, 0) to (128, 64); the size is unaffected.
    if (placement.x != 0 || placement.y != 0) {
        for (uint64_t i = 0; i < nVertices; ++i) {
            arrays.pTexCoords[2 * i] += float(placement.x);
            arrays.pTexCoords[2 * i + 1] += float(placement.y);
        }
    }
    if (bInPlace) {
        return pBuffer->CommitQuadList(pMaterial, 0, &arrays, nCount, bounds, bounds + 3);
    }
    return pSink->AddIndexedTriangleList(pMaterial, 0, nCount * 2, nCount * 4, arrays.pPositions,
                                         arrays.pNormals, arrays.pTexCoords, arrays.pColors,
                                         arrays.pIndices);
}

// Lends out the shaper's own rectangle array, grown to nCount entries. The caller fills it but
// does not own it, and the next call reuses it. Null means that memory ran out.
MGLRect* S3DMeshShaper::GetFrameRectangles(uint32_t nCount) {
    try {
        return m_frameRects.Grow(nCount);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// Writes billboards whose texture rectangle is picked by frame number, into arrays supplied by the
// caller, without drawing them. The arrays need four vertices and six indices per billboard. The
// image in the shape is not used; the rectangles alone describe the texture.
int S3DMeshShaper::MakeFrameBillboards(const S3DPrimitiveArraySet& arrays,
                                       const S3DFloatMatrix& view, const float* pEye,
                                       const S3DBillboardShape& shape, const MGLRect* pRects,
                                       uint32_t nRects, uint32_t nCount,
                                       const S3DFloatVector4* pPositions, const int32_t* pFrames,
                                       const S3DColorTransform* pColors, const float* pScales,
                                       const S3DFloatVector4* pOrientations) {
    if (nCount == 0) {
        return 0;
    }
    if (pRects == nullptr || nRects == 0 || pPositions == nullptr || pEye == nullptr ||
        arrays.pPositions == nullptr || arrays.pNormals == nullptr ||
        arrays.pTexCoords == nullptr || arrays.pColors == nullptr || arrays.pIndices == nullptr) {
        return 1;
    }
    // The first rectangle sets the size of every billboard; the rectangles of the other frames
    // change just the texture coordinates.
    FillBillboards(arrays, view, pEye, shape, float(pRects[0].width), float(pRects[0].height),
                   pRects, nRects, nCount, pPositions, pFrames, pColors, pScales, pOrientations);
    return 0;
}

// Draws billboards that each show their own frame of an animated image. If the image can supply an
// atlas of its frames, everything goes out as one batch; otherwise the billboards are split into
// runs of equal frames and sent through AddBillboards. The order of the billboards is kept in both
// cases.
int S3DMeshShaper::AddFrameBillboards(S3DRenderBufferInterface* pSink, const S3DFloatMatrix& view,
                                      const float* pEye, uint64_t nMaterialFlags,
                                      const S3DBillboardShape& shape, uint32_t nCount,
                                      const S3DFloatVector4* pPositions, const int32_t* pFrames,
                                      const S3DColorTransform* pColors, const float* pScales,
                                      const S3DFloatVector4* pOrientations) {
    if (nCount == 0) {
        return 0;
    }
    if (shape.pImage == nullptr || pSink == nullptr || pPositions == nullptr ||
        pFrames == nullptr || pEye == nullptr) {
        return 1;
    }
    const uint32_t nFrames = shape.pImage->GetFrameCount();
    if (nFrames == 0) {
        return 1;
    }
    MGLRect* pRects = GetFrameRectangles(nFrames);
    if (pRects == nullptr) {
        return 1;
    }
    if (MGLImageObject* pAtlas = shape.pImage->NewAnimationReference(pRects, nFrames)) {
        // The atlas is handed to the sink straight away, so the early return just below has
        // nothing to clean up.
        pSink->AttachObject(pAtlas);
        if (!GrowForBillboards(nCount)) {
            return 1;
        }
        uint64_t nFlags = nMaterialFlags | s3dSurfaceTextureSmoothing;
        if (pColors != nullptr) {
            nFlags |= s3dSurfaceVertexAlpha;
        }
        const S3DPrimitiveArraySet arrays = WorkArrays();
        // The copy keeps the caller's shape unchanged while the image is replaced by the atlas.
        S3DBillboardShape atlasShape = shape;
        atlasShape.pImage = pAtlas;
        MakeFrameBillboards(arrays, view, pEye, atlasShape, pRects, nFrames, nCount, pPositions,
                            pFrames, pColors, pScales, pOrientations);
        MGLRect placement = {0, 0, 0, 0};
        S3DMaterial* pMaterial = MGLImageNoShadeMaterialInterface::GetNoShadeMaterial(
            pAtlas, &placement, uint32_t(nFlags), uint32_t(nFlags >> 32));
        if (placement.x != 0 || placement.y != 0) {
            for (uint64_t i = 0; i < uint64_t(nCount) * 4; ++i) {
                arrays.pTexCoords[2 * i] += float(placement.x);
                arrays.pTexCoords[2 * i + 1] += float(placement.y);
            }
        }
        return pSink->AddIndexedTriangleList(pMaterial, 0, nCount * 2, nCount * 4,
                                             arrays.pPositions, arrays.pNormals, arrays.pTexCoords,
                                             arrays.pColors, arrays.pIndices);
    }
    // One reference per frame number, handed to the sink; each run of equal
    // frame numbers is one batch.
    std::map<int32_t, MGLImageObject*> frames;
    int nResult = 0;
    uint32_t nStart = 0;
    // Only neighbours are joined, which preserves the drawing order. The frames 3, 3, 5, 3 make
    // three batches but need just two references, because the map finds frame 3 again.
    while (nStart < nCount) {
        uint32_t nEnd = nStart + 1;
        while (nEnd < nCount && pFrames[nEnd] == pFrames[nStart]) {
            ++nEnd;
        }
        // A new map entry starts as null, which triggers the creation. If that fails the entry
        // stays null, and a later run of the same frame tries again.
        MGLImageObject*& pFrame = frames[pFrames[nStart]];
        if (pFrame == nullptr) {
            pFrame = shape.pImage->NewReference(nullptr, pFrames[nStart], 0);
            if (pFrame != nullptr) {
                pSink->AttachObject(pFrame);
            }
        }
        S3DBillboardShape frameShape = shape;
        // A null image makes AddBillboards return 1, so a frame that could not be created is
        // reported through the same path as other errors.
        frameShape.pImage = pFrame;
        const int n =
            AddBillboards(pSink, view, pEye, nMaterialFlags, frameShape, nEnd - nStart,
                          pPositions + nStart, pColors != nullptr ? pColors + nStart : nullptr,
                          pScales != nullptr ? pScales + nStart : nullptr,
                          pOrientations != nullptr ? pOrientations + nStart : nullptr);
        // The first error is remembered, but the remaining runs are still drawn.
        if (n != 0 && nResult == 0) {
            nResult = n;
        }
        nStart = nEnd;
    }
    return nResult;
}

}  // namespace MirelGL
