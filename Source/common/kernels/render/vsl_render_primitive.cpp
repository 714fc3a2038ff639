// Primitive preparation, sorting, draw set-up and single-polygon draws of the
// render engine.
#include <emmintrin.h>

#include <cmath>
#include <cstring>

#include "common/kernels/render/vsl_polygon_list.h"
#include "common/kernels/render/vsl_render_engine_internal.h"
#include "common/kernels/render/vsl_render_light.h"
#include "common/kernels/vsl_processor.h"

namespace VSLRender {

// The engine's AND mask is applied before its OR mask, so a bit in both ends up set. The low byte
// follows the material: if its own low byte is zero, the OR mask cannot switch those bits on. With
// a full AND mask and an OR mask of 0x4, flags 0x1000 stay 0x1000, while 0x1001 become 0x1005.
uint32_t EffectiveFlags(const VSLRenderEngine* e, const VSLSurfaceRecord* m) {
    uint32_t f = (m->nFlags & e->nMaterialAndMask) | e->nMaterialOrMask;
    if ((m->nFlags & 0xFF) == 0)
        f &= ~0xFFu;
    return f;
}

// Checks the polygon list that follows the per-vertex entries of a mesh: its
// size covers the count words and every polygon, and every index names a
// vertex. The size word rounded down to whole words is what is kept.
bool ValidPolygonList(const uint32_t* pList, uint32_t nVertices) {
    // Word 0 is the list's size in bytes, word 1 the polygon count, and then each polygon is a
    // vertex count followed by that many indices. One triangle needs 2 + 4 words, so its size word
    // is at least 24; a size of 27 also gives 6 words.
    const uint32_t nWords = pList[0] / 4;
    if (nWords < 2)
        return false;
    uint32_t at = 2;
    for (uint32_t k = 0; k < pList[1]; ++k) {
        if (at >= nWords)
            return false;
        const uint32_t n = pList[at++];
        // The count is compared with the words left, not at + n with the total, because a huge n
        // could wrap the sum around and pass. The subtraction cannot go below zero, since at was
        // below nWords before it moved on by one. A polygon of zero vertices is accepted.
        if (n > nWords - at)
            return false;
        for (uint32_t i = 0; i < n; ++i)
            if (pList[at + i] >= nVertices)
                return false;
        at += n;
    }
    return true;
}

namespace {

// The least length of the edge cross product that the x87 polygon path accepts before it divides
// by that length.
constexpr float kDegenerateX87 = 5.9604644775390625e-08f;  // 2^-24
// 3/128, the least ratio of the eye's distance from the plane to its distance from the centroid.
// As the sine of the viewing angle this is about 1.3 degrees.
constexpr float kEdgeOnX87 = 0.0234375f;
constexpr float kTinySSE = 1e-13f;

// Takes room for nCount items plus 16 spare bytes, so three 16-byte points take 64 bytes. No
// constructor runs, so the caller has to fill the items, and it must check for null before doing
// so.
template <typename T>
T* TakeItems(HVSLSTACKHEAP h, size_t nCount) {
    return static_cast<T*>(vslStackHeapAllocate(h, nCount * sizeof(T) + 16));
}

// Copies the packed colours byte by byte in memory order, so on this little-endian platform the
// lowest byte of c1 lands in c.c1[0].
void SplitColors(VSLVertexColor& c, uint32_t c1, uint32_t c2) {
    std::memcpy(c.c1, &c1, 4);
    std::memcpy(c.c2, &c2, 4);
}

// 2^trunc(level exponent), the exponent held within the float range.
float LevelScale(float fExponent) {
    // Truncation goes toward zero: 2.7 gives level 2 and a scale of 4, while -1.5 gives level -1
    // and a scale of 0.5.
    const float level = std::trunc(fExponent);
    const float clamped = level < -126 ? -126 : (level > 127 ? 127 : level);
    // A NaN passes through both clamps unchanged, because comparisons with it are false. It is the
    // one value that differs from itself, so it is caught here and gives a scale of 1 instead of
    // an undefined conversion to int.
    return std::ldexp(1.0f, int(clamped == clamped ? clamped : 0));
}

// The prepared record with nothing in it, or null when the stack heap is out.
VSLPreparedPrimitive* NewRecord(HVSLSTACKHEAP h) {
    auto* p =
        static_cast<VSLPreparedPrimitive*>(vslStackHeapAllocate(h, sizeof(VSLPreparedPrimitive)));
    // The zero fill is relied on later: a null pNormals, pTexCoords or pTexture means the
    // primitive has none, and the preparers set just the fields that apply to their kind.
    if (p)
        std::memset(static_cast<void*>(p), 0, sizeof(*p));
    return p;
}

// The common way out for a rejected record: it gives the stack heap back from the record on and
// returns null, so a preparer can leave in one statement. The record must not be touched
// afterwards.
VSLPreparedPrimitive* Cull(HVSLSTACKHEAP h, VSLPreparedPrimitive* p) {
    vslStackHeapLeave(h, p);
    return nullptr;
}

using PrimitiveShadeVertices = int (*)(VSLRenderEngine*, const VSLSurfaceRecord*, const VSLPoint4*,
                                       const VSLPoint4*, VSLVertexColor*, uint32_t);

// The per-vertex copies of a prepared mesh: positions and normals with w 0,
// and the colour pairs (the record's, or the material's colours).
struct PrimitiveMeshCopy {
    // The source record; its colour or texture entries start directly behind it, at r + 1.
    const VSLMeshRecord* r;
    VSLPreparedPrimitive* p;
    // With a lighting routine, each range is lit as soon as it is copied
    // (the mesh step of the shading entry, vertex by vertex).
    VSLRenderEngine* e;
    // Null when the mesh is just to be copied and lit in a later step.
    PrimitiveShadeVertices shade;
    bool bSSE;
};

// Handles vertices nFirst up to but not including nEnd. It writes to the arrays at those indices
// alone, so separate ranges do not overlap. Positions, normals and colours of the range must be in
// place before the lighting at the end reads them.
void PrimitiveCopyMeshVertices(void* pContext, uint32_t nFirst, uint32_t nEnd) {
    const auto* c = static_cast<const PrimitiveMeshCopy*>(pContext);
    const VSLMeshRecord* r = c->r;
    VSLPreparedPrimitive* p = c->p;
    // Equal pointers mean the arrays were lent by the record and are used in place, so there is
    // nothing to copy.
    if (p->pPositions != r->pPositions)
        for (uint32_t i = nFirst; i < nEnd; ++i)
            p->pPositions[i] = {r->pPositions[i].x, r->pPositions[i].y, r->pPositions[i].z, 0.0f};
    if (p->pNormals && p->pNormals != r->pNormals)
        for (uint32_t i = nFirst; i < nEnd; ++i)
            p->pNormals[i] = {r->pNormals[i].x, r->pNormals[i].y, r->pNormals[i].z, 0.0f};
    if (p->pColors == reinterpret_cast<const VSLVertexColor*>(r + 1)) {
        // Lent colour entries: lit where they are.
        if (!(r->nKind & VSL_PRIMITIVE_COLORED))
            for (uint32_t i = nFirst; i < nEnd; ++i)
                SplitColors(p->pColors[i], r->pMaterial->rgbColor1, r->pMaterial->rgbColor2);
    } else if (r->nKind & VSL_PRIMITIVE_COLORED) {
        // An entry is 8 bytes, two packed colours of 4 bytes each, which is why the byte count
        // below is the vertex count times 8.
        const auto* entries = reinterpret_cast<const VSLVertexColor*>(r + 1);
        std::memcpy(p->pColors + nFirst, entries + nFirst, size_t(nEnd - nFirst) * 8);
    } else {
        for (uint32_t i = nFirst; i < nEnd; ++i)
            SplitColors(p->pColors[i], r->pMaterial->rgbColor1, r->pMaterial->rgbColor2);
    }
    // Not lit: a mesh without normals, and one the SSE walkers light per
    // pixel (flag 0x4).
    if (c->shade && p->pNormals && !(c->bSSE && (p->nFlags & 0x4)) && nEnd > nFirst)
        c->shade(c->e, p->pMaterial, p->pNormals + nFirst, p->pPositions + nFirst,
                 p->pColors + nFirst, nEnd - nFirst);
}

// Works from cheap to costly: it checks the layout, finds the bounds, rejects by depth and clip,
// and allocates arrays only for a mesh that survives. The polygon list is validated first because
// sorting and drawing index the vertices through it. The vertex copy comes last, since it needs
// the array pointers and final flags in p.
VSLPreparedPrimitive* PrepareMesh(VSLRenderEngine* e, HVSLSTACKHEAP h, const VSLMeshRecord* r,
                                  VSLPreparedPrimitive* p, PFN_VSL_RANGE_RUNNER pfnRunner,
                                  void* pRunner, PrimitiveShadeVertices shade) {
    const uint32_t n = r->nVertexCount;
    if (n < 3 || !r->pPositions || n > 0x1000000u)
        return Cull(h, p);
    const auto* entries = reinterpret_cast<const VSLVertexColor*>(r + 1);
    // The list follows n entries of 8 bytes; for 4 vertices it begins 32 bytes after the end of
    // the record.
    const auto* list = reinterpret_cast<const uint32_t*>(entries + n);
    if (!ValidPolygonList(list, n))
        return Cull(h, p);
    int32_t mn[3], mx[3];
    float fmn[3], fmx[3];
    {
        // The four coordinates of a vertex at once: sign-magnitude keys, and
        // the first vertex holding the least and the greatest key of each.
        static_assert(sizeof(VSLPoint4) == 16, "four floats a vertex");
        const auto* at = reinterpret_cast<const __m128i*>(r->pPositions);
        const __m128i magnitude = _mm_set1_epi32(0x7FFFFFFF);
        // Turns float bits into signed integers with the same order, so the integer compare of
        // SSE2 can be used. Positive values stay as they are; for negative ones s is -1 and the
        // magnitude is negated: -2.0 (0xC0000000) becomes -0x40000000. Both zeros become 0.
        auto keyOf = [&](__m128i v) {
            const __m128i s = _mm_srai_epi32(v, 31);
            return _mm_sub_epi32(_mm_xor_si128(_mm_and_si128(v, magnitude), s), s);
        };
        // Takes a where the mask lane is all ones and b where it is all zeros. SSE2 has no blend
        // instruction, so it is built from and, andnot and or.
        auto select = [](__m128i m, __m128i a, __m128i b) {
            return _mm_or_si128(_mm_and_si128(m, a), _mm_andnot_si128(m, b));
        };
        __m128i lo = _mm_loadu_si128(at), hi = lo;
        __m128i loKey = keyOf(lo), hiKey = loKey;
        for (uint32_t i = 1; i < n; ++i) {
            const __m128i v = _mm_loadu_si128(at + i);
            const __m128i k = keyOf(v);
            // Strict compares keep the earlier vertex on a tie. Both masks are formed before
            // either key changes, and they then move the key and the original float bits together,
            // so the values need no conversion back from keys.
            const __m128i less = _mm_cmpgt_epi32(loKey, k), more = _mm_cmpgt_epi32(k, hiKey);
            loKey = select(less, k, loKey), lo = select(less, v, lo);
            hiKey = select(more, k, hiKey), hi = select(more, v, hi);
        }
        alignas(16) int32_t keys[2][4];
        alignas(16) float values[2][4];
        _mm_store_si128(reinterpret_cast<__m128i*>(keys[0]), loKey);
        _mm_store_si128(reinterpret_cast<__m128i*>(keys[1]), hiKey);
        _mm_store_si128(reinterpret_cast<__m128i*>(values[0]), lo);
        _mm_store_si128(reinterpret_cast<__m128i*>(values[1]), hi);
        // The fourth lane is w. It went through the loop with the others but has no bound to give.
        for (int c = 0; c < 3; ++c) {
            mn[c] = keys[0][c], mx[c] = keys[1][c];
            fmn[c] = values[0][c], fmx[c] = values[1][c];
        }
    }
    // The extended sums in a loop of their own, so that they stay in
    // registers: storing and reloading them every vertex stalls on each one.
    long double sumX = 0, sumY = 0, sumZ = 0;
    for (uint32_t i = 0; i < n; ++i) {
        sumX += r->pPositions[i].x;
        sumY += r->pPositions[i].y;
        sumZ += r->pPositions[i].z;
    }
    const long double sum[3] = {sumX, sumY, sumZ};
    // Rejects a mesh whose nearest vertex is at or beyond the far distance, or whose farthest is
    // at or before the near one. A mesh that straddles either distance goes on. The bounds are
    // already keys, so the limits are turned into keys too.
    if (mn[2] >= SignMagnitude(e->fFar) || mx[2] <= SignMagnitude(e->fNear))
        return Cull(h, p);
    const VSLIntRect& clip = e->engine2D.state.clip;
    // The scale at the greatest depth of the mesh, used for all four box edges. With a projection
    // distance of 500 and a greatest depth of 1000, q is 0.5 and x = 200 lands 100 pixels right of
    // the projection centre. The right and bottom clip edges are exclusive, hence >= there and <
    // for left and top.
    const float q = e->projectionDistance / fmx[2];
    if (fmx[0] * q + e->projectionCx < float(clip.left) ||
        fmx[1] * q + e->projectionCy < float(clip.top) ||
        fmn[0] * q + e->projectionCx >= float(clip.right) ||
        fmn[1] * q + e->projectionCy >= float(clip.bottom))
        return Cull(h, p);

    // Lent arrays are used in place (their w is 0, as a copy's is); the
    // polygon list too, which a depth sort may rewrite.
    const bool bLent = (r->nKind & VSL_PRIMITIVE_LENT_ARRAYS) != 0;
    p->nKind &= ~VSL_PRIMITIVE_LENT_ARRAYS;
    // Lent arrays are not just read: colours are lit in them and the polygon list may be
    // reordered. They must therefore be writable and stay alive as long as the prepared primitive
    // is in use.
    p->pPositions = bLent ? const_cast<VSLPoint4*>(r->pPositions) : TakeItems<VSLPoint4>(h, n);
    // The entries are colours unless the record is textured.
    p->pColors = bLent && !(r->nKind & VSL_PRIMITIVE_TEXTURED)
                     ? const_cast<VSLVertexColor*>(entries)
                     : TakeItems<VSLVertexColor>(h, n);
    if (!p->pPositions || !p->pColors)
        return Cull(h, p);
    // The centroid is the mean of the vertices, not the middle of the box: x values 0, 0 and 3
    // give 1, where the box middle is 1.5. Its z later gives the sort key and the choice between
    // near and far textures.
    for (int c = 0; c < 3; ++c) {
        p->boxMin[c] = fmn[c];
        p->boxMax[c] = fmx[c];
        p->centroid[c] = float(sum[c] / n);
    }
    const long double dx = (long double)fmx[0] - fmn[0], dy = (long double)fmx[1] - fmn[1],
                      dz = (long double)fmx[2] - fmn[2];
    // The whole diagonal of the bounding box, not half of it: extents of 3, 4 and 12 give 13.
    p->fRadius = float(std::sqrt(dx * dx + dy * dy + dz * dz));
    p->nVertexCount = n;

    if ((r->nKind & VSL_PRIMITIVE_NORMALS) && r->pNormals) {
        p->pNormals = bLent ? const_cast<VSLPoint4*>(r->pNormals) : TakeItems<VSLPoint4>(h, n);
        if (!p->pNormals)
            return Cull(h, p);
    } else {
        // The flag goes when the record has no normal array, and pNormals stays null. The vertex
        // copy takes that as the sign not to light the mesh.
        p->nKind &= ~VSL_PRIMITIVE_NORMALS;
    }
    // Texturing needs both the record's kind bit and the effective material flag. If either is
    // absent, both are cleared in p, so later code can test one of them and get the same answer.
    if ((r->nKind & VSL_PRIMITIVE_TEXTURED) && (p->nFlags & VSL_MATERIAL_TEXTURE_MAPPING)) {
        auto* uv = TakeItems<float>(h, size_t(n) * 2);
        if (!uv)
            return Cull(h, p);
        // The entries of a textured record are two floats per vertex, 8 bytes. They are copied
        // even when the other arrays are lent.
        std::memcpy(uv, entries, size_t(n) * 8);
        p->pTexCoords = uv;
        // The near textures are a starting choice; SetUpDraw swaps in the far ones when the
        // centroid lies beyond the switch distance.
        p->pTexture = r->pMaterial->pNearTexture;
        p->pTexture2 = r->pMaterial->pNearTexture2;
    } else {
        p->nKind &= ~VSL_PRIMITIVE_TEXTURED;
        p->nFlags &= ~VSL_MATERIAL_TEXTURE_MAPPING;
    }
    if (bLent) {
        p->pPolygonList = list;
    } else {
        // Rounds down to whole words as ValidPolygonList does, so just the checked part is copied:
        // a size of 30 copies 28 bytes.
        const size_t nListBytes = list[0] & ~3u;
        auto* listCopy = TakeItems<uint32_t>(h, nListBytes / 4);
        if (!listCopy)
            return Cull(h, p);
        std::memcpy(listCopy, list, nListBytes);
        p->pPolygonList = listCopy;
    }
    // The vertex copies, handed to the runner in ranges when there is one.
    PrimitiveMeshCopy copy{r, p, e, shade, shade == ShadeVerticesSSE};
    if (pfnRunner) {
        // The context is a local of this function, so the runner must have finished all ranges
        // before it returns. It has to cover 0 to n completely, since nothing else fills the
        // copies.
        pfnRunner(pRunner, n, PrimitiveCopyMeshVertices, &copy);
    } else {
        // In slices, as the runner's ranges are: each slice is lit while its
        // copies are still in the cache rather than after the whole mesh has
        // gone through it. Every vertex is copied and lit on its own, so the
        // slices change no result.
        constexpr uint32_t kSlice = 1024;
        // 2500 vertices give the ranges 0 to 1024, 1024 to 2048 and 2048 to 2500.
        for (uint32_t i = 0; i < n; i += kSlice)
            PrimitiveCopyMeshVertices(&copy, i, n - i < kSlice ? n : i + kSlice);
    }
    return p;
}

// Keeps one position and turns the sprite's size into pixels. Two depths are in play: the third
// size value is tested against near and far and used as the drawing depth, while the centre's z
// gives the scale and the sort key.
VSLPreparedPrimitive* PrepareSprite(VSLRenderEngine* e, HVSLSTACKHEAP h, const VSLSpriteRecord* r,
                                    VSLPreparedPrimitive* p) {
    if (!r->pCentre || !r->pSize)
        return Cull(h, p);
    const float depth = r->pSize[2];
    // The limits themselves are inside: a sprite exactly at the near or far distance is kept,
    // unlike a mesh that merely touches one.
    if (SignFlipped(depth) < SignFlipped(e->fNear) || SignFlipped(depth) > SignFlipped(e->fFar))
        return Cull(h, p);
    p->pPositions = TakeItems<VSLPoint4>(h, 1);
    if (!p->pPositions)
        return Cull(h, p);
    p->pPositions[0] = {r->pCentre[0], r->pCentre[1], r->pCentre[2], 0.0f};
    p->nVertexCount = 1;
    p->centroid[0] = r->pCentre[0];
    p->centroid[1] = r->pCentre[1];
    p->centroid[2] = r->pCentre[2];
    // With a projection distance of 500 and a centre at z = 250 the scale is 2, so a width of 30
    // becomes 60 pixels.
    const float q = e->projectionDistance / r->pCentre[2];
    p->spriteSize[0] = r->pSize[0] * q;
    p->spriteSize[1] = r->pSize[1] * q;
    p->spriteAnchor[0] = r->anchor[0];
    p->spriteAnchor[1] = r->anchor[1];
    p->fSpriteDepth = depth;
    p->nTransparency = r->nTransparency;
    p->fSpriteAngle = r->fAngle;
    // The record's own texture wins; the material's near texture is the fallback.
    p->pTexture = r->pTexture ? r->pTexture : r->pMaterial->pNearTexture;
    return p;
}

// Stores a point of the plane and its two direction vectors as positions 0, 1 and 2, in that
// order. Just the first is a place in space; SetUpDraw later reads the three as the rows of the
// texture frame.
VSLPreparedPrimitive* PreparePlane(HVSLSTACKHEAP h, const VSLPlaneRecord* r,
                                   VSLPreparedPrimitive* p) {
    if (!r->pPoint || !r->pU || !r->pV)
        return Cull(h, p);
    p->nKind = VSL_PRIMITIVE_PLANE;
    // Transparency and flags are cleared, so the material's effective flags have no say in how a
    // plane is sorted or drawn.
    p->nTransparency = 0;
    p->nFlags = 0;
    p->pPositions = TakeItems<VSLPoint4>(h, 3);
    if (!p->pPositions)
        return Cull(h, p);
    const float* src[3] = {r->pPoint, r->pU, r->pV};
    for (int i = 0; i < 3; ++i)
        p->pPositions[i] = {src[i][0], src[i][1], src[i][2], 0.0f};
    p->nVertexCount = 3;
    p->fFogFactor = r->fFogFactor;
    p->rgbFogColor = r->rgbFogColor;
    p->pTexture = r->pMaterial->pNearTexture;
    p->pTexture2 = r->pMaterial->pNearTexture2;
    const long double U[3] = {r->pU[0], r->pU[1], r->pU[2]};
    const long double V[3] = {r->pV[0], r->pV[1], r->pV[2]};
    // The plane normal is U x V. U = (1, 0, 0) and V = (0, 1, 0) give (0, 0, 1), and a point (0,
    // 0, 5) then gives w = -5, so that normal times position plus w is zero on the plane.
    const long double nx = U[1] * V[2] - U[2] * V[1], ny = U[2] * V[0] - U[0] * V[2],
                      nz = U[0] * V[1] - U[1] * V[0];
    const long double w = -(nx * r->pPoint[0] + ny * r->pPoint[1] + nz * r->pPoint[2]);
    const long double len = std::sqrt(nx * nx + ny * ny + nz * nz);
    p->facePlane[0] = float(nx / len);
    p->facePlane[1] = float(ny / len);
    p->facePlane[2] = float(nz / len);
    p->facePlane[3] = float(w / len);
    return p;
}

// Copies the vertices, derives the face plane from three of them and rejects polygons that are
// degenerate or seen edge-on, then fills normals, colours and texture frame. The x87 and SSE paths
// use different precision and limits, so the same polygon may be kept by one and dropped by the
// other.
VSLPreparedPrimitive* PreparePolygon(HVSLSTACKHEAP h, const VSLPrimitivePolygon* r,
                                     VSLPreparedPrimitive* p, bool bSSE) {
    const uint32_t n = r->nVertexCount;
    if (n < 3 || n > 0x100000u)
        return Cull(h, p);
    for (uint32_t i = 0; i < n; ++i)
        if (!r->vertices[i].pPosition)
            return Cull(h, p);
    p->pPositions = TakeItems<VSLPoint4>(h, n);
    p->pNormals = TakeItems<VSLPoint4>(h, n);
    p->pColors = TakeItems<VSLVertexColor>(h, n);
    if (!p->pPositions || !p->pNormals || !p->pColors)
        return Cull(h, p);
    long double sum[3] = {0, 0, 0};
    for (uint32_t i = 0; i < n; ++i) {
        const float* v = r->vertices[i].pPosition;
        p->pPositions[i] = {v[0], v[1], v[2], 0.0f};
        sum[0] += v[0], sum[1] += v[1], sum[2] += v[2];
    }
    for (int c = 0; c < 3; ++c)
        p->centroid[c] = float(sum[c] / n);
    p->nVertexCount = n;

    // Picks two more vertices well apart round the outline, about 5/16 and 5/8 of the way. For n =
    // 3 they are 1 and 2, for n = 4 they are 1 and 3, for n = 8 they are 3 and 5. With n at least
    // 3 both are below n and differ from 0 and from each other.
    const uint32_t a = (5 * n + 8) / 16, b = (5 * n + 4) / 8;
    const VSLPoint4 &P0 = p->pPositions[0], &Pa = p->pPositions[a], &Pb = p->pPositions[b];
    float nrm[3];
    float w;
    if (!bSSE) {
        const long double ax = (long double)Pa.x - P0.x, ay = (long double)Pa.y - P0.y,
                          az = (long double)Pa.z - P0.z;
        const long double bx = (long double)Pb.x - P0.x, by = (long double)Pb.y - P0.y,
                          bz = (long double)Pb.z - P0.z;
        const long double nx = ay * bz - az * by, ny = az * bx - ax * bz, nz = ax * by - ay * bx;
        const long double len = std::sqrt(nx * nx + ny * ny + nz * nz);
        // Written as a negated >= so that a NaN length, from positions that are not finite, is
        // rejected as well.
        if (!(len >= kDegenerateX87))
            return Cull(h, p);
        nrm[0] = float(nx / len), nrm[1] = float(ny / len), nrm[2] = float(nz / len);
        // Uses the unrounded normal, so the plane distance does not pick up the rounding of the
        // three floats stored above.
        const long double wl = -(nx * P0.x + ny * P0.y + nz * P0.z) / len;
        w = float(wl);
        const long double c = std::sqrt((long double)p->centroid[0] * p->centroid[0] +
                                        (long double)p->centroid[1] * p->centroid[1] +
                                        (long double)p->centroid[2] * p->centroid[2]);
        // The eye is at the origin, so |w| is its distance from the plane. A plane 2 units away
        // with its centroid 100 away gives 0.02 and is dropped; 3 units give 0.03 and it stays.
        if (std::fabs(wl) / c < kEdgeOnX87)
            return Cull(h, p);
    } else {
        float plane[4];
        if (!ComputeFacePlane(plane, &P0.x, &Pa.x, &Pb.x))
            return Cull(h, p);
        nrm[0] = plane[0], nrm[1] = plane[1], nrm[2] = plane[2];
        w = plane[3];
        const float p0 = std::sqrt(P0.x * P0.x + P0.y * P0.y + P0.z * P0.z);
        // The SSE test measures against vertex 0 instead of the centroid and has a far smaller
        // limit, so it drops planes that practically pass through the eye. The negated form also
        // rejects the NaN of 0 / 0 when vertex 0 is at the origin.
        if (!(std::fabs(w) / p0 >= kTinySSE))
            return Cull(h, p);
    }

    const bool bNormals = (r->nKind & VSL_PRIMITIVE_NORMALS) != 0;
    if (bNormals) {
        for (uint32_t i = 0; i < n; ++i)
            if (!r->vertices[i].pNormal)
                return Cull(h, p);
        const float* N0 = r->vertices[0].pNormal;
        const float dot = nrm[0] * N0[0] + nrm[1] * N0[1] + nrm[2] * N0[2];
        if (!bSSE) {
            // w is positive when the computed normal points to the eye's side, and dot tells
            // whether vertex 0's normal agrees with the computed one. Signs that differ mean the
            // vertex normal points away from the eye: dot = 0.9 with w = -4 is dropped, dot = -0.9
            // with w = -4 is kept.
            if ((p->nFlags & VSL_MATERIAL_ONE_SIDED) && ((dot < 0) != (w < 0)))
                return Cull(h, p);
        } else if (dot < 0) {  // turned to face the way vertex 0's normal does
            // Negating all four numbers describes the same plane with its sides exchanged.
            // Changing the normal without w would move the plane.
            nrm[0] = -nrm[0], nrm[1] = -nrm[1], nrm[2] = -nrm[2], w = -w;
        }
        for (uint32_t i = 0; i < n; ++i) {
            const float* N = r->vertices[i].pNormal;
            const float len = std::sqrt(N[0] * N[0] + N[1] * N[1] + N[2] * N[2]);
            p->pNormals[i] = {N[0] / len, N[1] / len, N[2] / len, 0.0f};
        }
    } else {
        // Without vertex normals the face normal is given to all vertices, so lighting has normals
        // to work with and sees a flat surface.
        for (uint32_t i = 0; i < n; ++i)
            p->pNormals[i] = {nrm[0], nrm[1], nrm[2], 0.0f};
    }
    p->facePlane[0] = nrm[0], p->facePlane[1] = nrm[1], p->facePlane[2] = nrm[2];
    p->facePlane[3] = w;

    const VSLSurfaceRecord* m = r->pMaterial;
    for (uint32_t i = 0; i < n; ++i) {
        if (r->nKind & VSL_PRIMITIVE_COLORED)
            p->pColors[i] = r->vertices[i].color;
        else
            SplitColors(p->pColors[i], m->rgbColor1, m->rgbColor2);
    }
    if (!(p->nFlags & VSL_MATERIAL_TEXTURE_MAPPING) || !(r->nKind & VSL_PRIMITIVE_TEXTURED)) {
        p->nKind &= ~VSL_PRIMITIVE_TEXTURED;
        p->nFlags &= ~VSL_MATERIAL_TEXTURE_MAPPING;
    } else {
        auto* uv = TakeItems<float>(h, size_t(n) * 2);
        if (!uv)
            return Cull(h, p);
        for (uint32_t i = 0; i < n; ++i)
            uv[2 * i] = r->vertices[i].uv[0], uv[2 * i + 1] = r->vertices[i].uv[1];
        p->pTexCoords = uv;
        // The texture frame: origin and directions from the vertices 0, a, b.
        const float* t0 = uv;
        // Coordinates come in pairs, so vertex a starts at float 2 * a. These must be the same
        // vertices that gave Pa and Pb, or the frame would pair positions with the wrong texture
        // points.
        const float* ta = uv + 2 * size_t(a);
        const float* tb = uv + 2 * size_t(b);
        if (bSSE)
            BuildTextureFrameSSE(p->textureFrame, &P0.x, &Pa.x, &Pb.x, t0, ta, tb);
        else
            BuildTextureFrameX87(p->textureFrame, &P0.x, &Pa.x, &Pb.x, t0, ta, tb);
        // The far textures are taken just beyond the switch distance; a centroid exactly on it
        // keeps the near ones.
        if (SignFlipped(p->centroid[2]) <= SignFlipped(m->fSwitchDistance)) {
            p->pTexture = m->pNearTexture;
            p->pTexture2 = m->pNearTexture2;
        } else {
            p->pTexture = m->pFarTexture;
            p->pTexture2 = m->pFarTexture2;
            const float scale = LevelScale(m->fLevelExponent);
            // The frame is three rows of four floats: the origin in 0 to 3, then the two
            // directions. Only the directions are scaled, so a level exponent of 1 doubles both
            // and leaves the origin in place.
            for (int i = 4; i < 12; ++i)
                p->textureFrame[i] *= scale;
        }
        p->nTextureParam[0] = m->nTextureParam[0];
        p->nTextureParam[1] = m->nTextureParam[1];
        p->fFogFactor = 0.0f;
        if (m->nAngleTransparency == 0)
            p->nTransparency = uint32_t(m->nTransparency);
    }
    return p;
}

// Shared entry for both instruction sets: it makes the empty record, fills the common fields and
// hands it to the preparer of its kind. The runner and the lighting routine reach meshes alone,
// and bSSE matters directly to polygons alone.
VSLPreparedPrimitive* Prepare(VSLRenderEngine* e, HVSLSTACKHEAP h, const void* pRecord, bool bSSE,
                              PFN_VSL_RANGE_RUNNER pfnRunner = nullptr, void* pRunner = nullptr,
                              PrimitiveShadeVertices shade = nullptr) {
    if (!h || !pRecord)
        return nullptr;
    const uint32_t nKind = *static_cast<const uint32_t*>(pRecord);
    // Every record kind keeps its material in the second field.
    const VSLSurfaceRecord* m = static_cast<const VSLMeshRecord*>(pRecord)->pMaterial;
    if (!m)
        return nullptr;
    VSLPreparedPrimitive* p = NewRecord(h);
    if (!p)
        return nullptr;
    p->nKind = nKind;
    p->pMaterial = m;
    p->nFlags = EffectiveFlags(e, m);
    // Mesh is tested as a bit because other kind bits may stand beside it, while sprite and plane
    // must match exactly. Whatever matches none of the three is read as a polygon record.
    if (nKind & VSL_PRIMITIVE_MESH)
        return PrepareMesh(e, h, static_cast<const VSLMeshRecord*>(pRecord), p, pfnRunner, pRunner,
                           shade);
    if (nKind == VSL_PRIMITIVE_SPRITE)
        return PrepareSprite(e, h, static_cast<const VSLSpriteRecord*>(pRecord), p);
    if (nKind == VSL_PRIMITIVE_PLANE)
        return PreparePlane(h, static_cast<const VSLPlaneRecord*>(pRecord), p);
    return PreparePolygon(h, static_cast<const VSLPrimitivePolygon*>(pRecord), p, bSSE);
}

// ---- sorting ----

struct SortEntry {
    int32_t nKey;
    VSLPreparedPrimitive* p;
};

// Quicksort by key, farthest (largest) first, the last element as pivot.
template <typename T>
void QuickSortDescending(T* a, int64_t lo, int64_t hi) {
    while (lo < hi) {
        const int32_t pivot = a[hi].nKey;
        int64_t i = lo;
        for (int64_t j = lo; j < hi; ++j) {
            // Entries larger than the pivot gather at the front, and i counts them. Keys 3, 9, 5
            // with pivot 5 become 9, 3, 5, and the final swap gives 9, 5, 3. Equal keys may change
            // their order, as the sort is not stable.
            if (a[j].nKey > pivot) {
                std::swap(a[i], a[j]);
                ++i;
            }
        }
        std::swap(a[i], a[hi]);
        // Recurse into the smaller side to bound the depth.
        if (i - lo < hi - i) {
            // The larger side is left to the loop, so a recursive call gets less than half of the
            // range and the depth stays within log2 of the count. The signed 64-bit indices
            // matter: i - 1 is -1 when the pivot ends at the start.
            QuickSortDescending(a, lo, i - 1);
            lo = i + 1;
        } else {
            QuickSortDescending(a, i + 1, hi);
            hi = i - 1;
        }
    }
}

bool HasAlpha(const VSLImageInfo* pImage) {
    return pImage && (pImage->m_nFormat & formatFlagAlpha);
}

// Decides which group SortPrimitives puts a primitive in. Sprites and planes go by texture alpha
// and transparency alone; for the rest the flags, the material and finally the vertex colours
// count.
bool IsBlended(const VSLPreparedPrimitive* p) {
    if (p->nKind == VSL_PRIMITIVE_SPRITE || p->nKind == VSL_PRIMITIVE_PLANE)
        return HasAlpha(p->pTexture) || p->nTransparency != 0;
    // With both bits set the primitive counts as opaque, whatever its transparency, texture or
    // colours say.
    if ((p->nFlags & 0x4) && (p->nFlags & 0x40))
        return false;
    bool blended = p->nTransparency != 0;
    if ((p->nKind & VSL_PRIMITIVE_TEXTURED) && p->pTexture) {
        // Alpha in a texture drawn with trimming does not count as blending, so such a primitive
        // can still be sorted with the opaque ones.
        if (HasAlpha(p->pTexture) && !(p->nFlags & VSL_MATERIAL_TEXTURE_TRIMMING))
            blended = true;
    } else if ((p->nFlags & 0x4) && p->pMaterial &&
               (p->pMaterial->nTransparency != 0 || p->pMaterial->nAngleTransparency != 0)) {
        blended = true;
    }
    if (p->pColors) {
        // A single vertex with a nonzero first colour is enough, and the scan stops there. It is
        // skipped when an earlier test has already decided.
        for (uint32_t i = 0; i < p->nVertexCount && !blended; ++i) {
            const VSLVertexColor& c = p->pColors[i];
            if (c.c1[0] | c.c1[1] | c.c1[2])
                blended = true;
        }
    }
    return blended;
}

// Larger keys are drawn first. 0x7F000000 is the bit pattern of the float 2^127, above the key of
// any smaller depth, so planes come before the other primitives of their group.
int32_t SortKey(const VSLPreparedPrimitive* p) {
    return p->nKind == VSL_PRIMITIVE_PLANE ? 0x7F000000 : SignMagnitude(p->centroid[2]);
}

// The buffer grows but does not shrink, and its old contents are lost when it grows. The new block
// is taken before the old one is freed, so a failure leaves the old buffer and its size valid.
bool GrowMeshWork(VSLRenderEngine* e, size_t nBytes) {
    if (e->nMeshWorkBytes >= nBytes)
        return true;
    HVSLHEAP heap = e->engine2D.state.hHeap;
    void* p = vslHeapAllocate(heap, nBytes, VSL_HEAP_NULL_ON_FAILURE);
    if (!p)
        return false;
    if (e->pMeshWork)
        vslHeapFree(heap, e->pMeshWork, 0);
    e->pMeshWork = static_cast<uint8_t*>(p);
    e->nMeshWorkBytes = nBytes;
    return true;
}

// Reorders a mesh's polygons by the average depth of their vertices,
// farthest first. The prepared copy of the list is rewritten in place.
void SortMeshPolygons(VSLRenderEngine* e, VSLPreparedPrimitive* p) {
    uint32_t* list = const_cast<uint32_t*>(p->pPolygonList);
    if (!list)
        return;
    const uint32_t nCount = list[1];
    const size_t nListBytes = list[0] & ~3u;
    struct Entry {
        int32_t nKey;
        const uint32_t* pPolygon;
    };
    // The buffer holds the sort entries first and a copy of the list behind them. Without memory
    // the polygons simply keep their order, and the list stays valid.
    if (!GrowMeshWork(e, size_t(nCount) * sizeof(Entry) + nListBytes))
        return;
    Entry* entries = reinterpret_cast<Entry*>(e->pMeshWork);
    uint32_t* copy = reinterpret_cast<uint32_t*>(e->pMeshWork + size_t(nCount) * sizeof(Entry));
    // The entries point into this copy, because the list itself is overwritten while they are
    // still being read.
    std::memcpy(copy, list, nListBytes);
    uint32_t at = 2;
    for (uint32_t k = 0; k < nCount; ++k) {
        const uint32_t n = copy[at];
        long double z = 0;
        for (uint32_t i = 0; i < n; ++i)
            z += p->pPositions[copy[at + 1 + i]].z;
        // A polygon without vertices gets depth 0, which avoids a division by zero.
        entries[k] = {SignMagnitude(n ? float(z / n) : 0.0f), copy + at};
        at += 1 + n;
    }
    QuickSortDescending(entries, 0, int64_t(nCount) - 1);
    // The two header words stay. The same polygons are written back in another order, so together
    // they take up as many words as before.
    uint32_t* out = list + 2;
    for (uint32_t k = 0; k < nCount; ++k) {
        const uint32_t n = entries[k].pPolygon[0];
        std::memcpy(out, entries[k].pPolygon, (size_t(n) + 1) * 4);
        out += n + 1;
    }
}

void SortGroup(VSLRenderEngine* e, VSLPreparedPrimitive** pp, uint32_t nFirst, uint32_t nEnd) {
    // Drop the null entries of the group (they move to its end).
    uint32_t nLive = nFirst;
    for (uint32_t i = nFirst; i < nEnd; ++i)
        if (pp[i])
            pp[nLive++] = pp[i];
    for (uint32_t i = nLive; i < nEnd; ++i)
        pp[i] = nullptr;
    const uint32_t n = nLive - nFirst;
    if (n == 0)
        return;
    // SortPrimitives has made room for as many entries as there are primitives in total, so either
    // group fits. The array must not be used before that.
    auto* keys = reinterpret_cast<SortEntry*>(e->pSortKeys);
    for (uint32_t i = 0; i < n; ++i) {
        VSLPreparedPrimitive* p = pp[nFirst + i];
        // A mesh is ordered twice: its polygons among themselves here, and the mesh as a whole by
        // its centroid below.
        if (p->nKind & VSL_PRIMITIVE_MESH)
            SortMeshPolygons(e, p);
        keys[i] = {SortKey(p), p};
    }
    QuickSortDescending(keys, 0, int64_t(n) - 1);
    for (uint32_t i = 0; i < n; ++i)
        pp[nFirst + i] = keys[i].p;
}

// ---- draw set-up ----

int SetUpSprite(VSLRenderEngine* e, const VSLPreparedPrimitive* p) {
    const VSLImageInfo* tex = p->pTexture;
    if (!tex)
        return 3;
    if (!p->pProjected || tex->m_nWidth <= 0 || tex->m_nHeight <= 0)
        return 0;
    VSLDraw2DState& st = e->engine2D.state;
    // Position and pivot in 16.16; a sprite whose screen place or size cannot
    // be held there has nothing to draw.
    const double px = std::nearbyint(double(p->pProjected[0].x) * 65536.0);
    const double py = std::nearbyint(double(p->pProjected[0].y) * 65536.0);
    // The anchor is a fraction of the texture's size: 0.5 on a texture 64 pixels wide puts the
    // pivot at 32 pixels, 2097152 in 16.16.
    const double ax = std::nearbyint(double(p->spriteAnchor[0]) * tex->m_nWidth * 65536.0);
    const double ay = std::nearbyint(double(p->spriteAnchor[1]) * tex->m_nHeight * 65536.0);
    // The scale from texture to screen pixels: a sprite 60 pixels wide with a texture of 32 gives
    // 1.875.
    const float sx = p->spriteSize[0] / float(tex->m_nWidth);
    const float sy = p->spriteSize[1] / float(tex->m_nHeight);
    // A NaN fails both comparisons, so it is turned away like a value out of range.
    auto fits = [](double v) { return v >= -2147483648.0 && v <= 2147483647.0; };
    VSLMatrix2D m;
    vslMakeRotationMatrix2D(&m, nullptr, nullptr, sx, sy, p->fSpriteAngle, 1.5707963267948966f, 1);
    // The pivot lands on the position.
    const double ox = std::nearbyint(px - (ax * m.a + ay * m.c));
    // With no turn and a scale of 1, a sprite at y = 100 whose pivot is 32 rows down starts at row
    // 68.
    const double oy = std::nearbyint(py - (ax * m.b + ay * m.d));
    // This has to come before the casts to int32_t below, since converting a double outside that
    // range is undefined.
    if (!fits(px) || !fits(py) || !fits(ax) || !fits(ay) || !fits(ox) || !fits(oy)) {
        e->ops.pfnRunPrimitiveDraw = RunReturnsZero;
        return 0;
    }
    const VSLIntPoint pos{int32_t(ox), int32_t(oy)};
    const float matrix[4] = {m.a, m.b, m.c, m.d};
    VSLDrawImageParam d{};
    d.nFlags = paintFixedPosition | paintTransformed;
    // A sprite without a material still uses the depth buffer; just a material with the no-depth
    // flag turns it off.
    if (st.pDepth && !(p->pMaterial && (p->pMaterial->nFlags & VSL_MATERIAL_NO_DEPTH)))
        d.nFlags |= paintDepth;
    d.x = pos.x;
    d.y = pos.y;
    d.pSource = tex;
    d.nTransparency = p->nTransparency;
    // Copies the bits of the float depth; an assignment would convert the value instead if the
    // types differ.
    std::memcpy(&d.zOrder, &p->fSpriteDepth, 4);
    d.pMatrix = matrix;
    // A band copy walks the outline over the frame's rows, as RasterizeForDraw
    // does for polygons.
    st.bOutlineFrame = true;
    st.outlineFrame = {st.clip.left, std::min(st.clip.top, e->frameClip.top), st.clip.right,
                       std::max(st.clip.bottom, e->frameClip.bottom)};
    const int n = e->engine2D.ops.pfnPrepareImageDraw(&e->engine2D, &d);
    // The frame applies to this one preparation. If the flag stayed set, later image draws on the
    // same 2D state would pick it up.
    st.bOutlineFrame = false;
    e->ops.pfnRunPrimitiveDraw = [](VSLRenderEngine* en) {
        return en->engine2D.ops.pfnRunImageDraw(&en->engine2D);
    };
    return n;
}

// The stage choice and the walker of a count for the engine's set.
uint32_t ChooseStages(VSLRenderEngine* e, const VSLPreparedPrimitive* p, bool bSSE) {
    return bSSE ? VSLSpanSSE::ChooseStages(e, p) : ChooseSpanStagesX87(e, p);
}

// The SSE table is read for counts 1 to 4. Zero, which means no stages were chosen, and larger
// counts give a routine that draws nothing.
PFN_VSL_WALKER WalkerOfCount(uint32_t nCount, bool bSSE) {
    if (!bSSE)
        return X87WalkerOfCount(nCount);
    return nCount < 5 && nCount != 0 ? VSLSpanSSE::kWalkers[nCount] : RunReturnsZero;
}

// The set-up state is shared by successive draws, so an untextured one clears both views to keep
// those of an earlier draw from being seen.
void MarkTextureAbsent(VSLRenderEngine* e) {
    std::memset(static_cast<void*>(&e->spanSetUp.texture), 0, sizeof(e->spanSetUp.texture));
    std::memset(static_cast<void*>(&e->spanSetUp.texture2), 0, sizeof(e->spanSetUp.texture2));
}

// Fills the engine's per-draw state and leaves the routine that does the drawing in
// ops.pfnRunPrimitiveDraw. Sprites go to the 2D engine, meshes leave their polygons to the list
// drawer, and single polygons and planes are rasterized into spans here. An early return of 0
// after the sprite branch leaves a routine that draws nothing.
int SetUpDraw(VSLRenderEngine* e, const VSLPreparedPrimitive* p, bool bSSE) {
    e->ops.pfnRunPrimitiveDraw = RunReturnsOne;
    // These fields are reset before any check, so a set-up that stops early does not leave the
    // spans or walker of the previous draw behind.
    e->pDrawPrimitive = p;
    e->pDrawSpans = nullptr;
    e->nWalkerCount = 0;
    e->pfnSpanWalker = nullptr;
    if (!e->bTargetReady || !p)
        return 1;
    if (p->nKind == VSL_PRIMITIVE_SPRITE)
        return SetUpSprite(e, p);
    e->pDrawTexture = p->pTexture;
    e->pDrawTexture2 = p->pTexture2;
    e->fLevelScale = e->fInverseLevelScale = 1.0f;
    e->nSecondTextureWeight = 0;
    const VSLSurfaceRecord* m = p->pMaterial;
    const bool bDouble = bSSE && (e->nRenderFlags & VSL_RENDER_PIXEL_SHADING);
    VSLSpanSetUpState& su = e->spanSetUp;
    if (p->nKind & VSL_PRIMITIVE_MESH) {
        const bool bTextured = (p->nKind & VSL_PRIMITIVE_TEXTURED) != 0;
        // Same rule as in PreparePolygon: near textures up to and including the switch distance,
        // far ones beyond it.
        if (bTextured && m && SignFlipped(p->centroid[2]) > SignFlipped(m->fSwitchDistance)) {
            e->pDrawTexture = m->pFarTexture;
            e->pDrawTexture2 = m->pFarTexture2;
            // A mesh has no texture frame that could be scaled, so the factor and its inverse are
            // kept in the engine: a level exponent of 2 gives 4 and 0.25.
            e->fLevelScale = LevelScale(m->fLevelExponent);
            e->fInverseLevelScale = 1.0f / e->fLevelScale;
        }
        e->ops.pfnRunPrimitiveDraw = RunReturnsZero;
        if (SetUpTextureViews(e, m, bTextured ? e->pDrawTexture : nullptr,
                              bTextured ? e->pDrawTexture2 : nullptr) != 0)
            return 0;
        if (!bTextured)
            MarkTextureAbsent(e);
        su.fFogFactor = 0.0f;
        e->nWalkerCount = ChooseStages(e, p, bSSE);
        if (e->nWalkerCount != 0) {
            e->pfnSpanWalker = WalkerOfCount(e->nWalkerCount, bSSE);
            e->ops.pfnRunPrimitiveDraw = bSSE ? DrawPolygonListSSE : DrawPolygonListX87;
        }
        return 0;
    }
    VSLDraw2DState& st = e->engine2D.state;
    e->ops.pfnRunPrimitiveDraw = RunReturnsZero;
    if (p->nProjectedCount < 3 || !p->pProjected || !st.pSpans)
        return 0;
    const bool bPlane = p->nKind == VSL_PRIMITIVE_PLANE;
    const uint8_t* colors = reinterpret_cast<const uint8_t*>(p->pColors);
    // Normals are passed on for the SSE set alone, and not for planes.
    const float* normals = bSSE && p->pNormals && !bPlane ? &p->pNormals[0].x : nullptr;
    e->pDrawSpans = RasterizeForDraw(e, bSSE, p->nProjectedCount, p->pProjected, colors, normals);
    if (!e->pDrawSpans)
        return 0;
    // A plane counts as textured without the kind bit, because PreparePlane sets its kind to
    // exactly the plane value.
    const bool bTextured = bPlane || (p->nKind & VSL_PRIMITIVE_TEXTURED);
    if (SetUpTextureViews(e, m, bTextured ? p->pTexture : nullptr,
                          bTextured ? p->pTexture2 : nullptr) != 0)
        return 0;
    if (bPlane && !p->pTexture)
        return 0;
    if (!bTextured || !p->pTexture)
        MarkTextureAbsent(e);
    // Fog is cleared even for untextured polygons, since the values of an earlier draw would
    // otherwise remain in the shared state.
    su.fFogFactor = 0.0f;
    std::memset(su.fogColor, 0, sizeof(su.fogColor));
    if (bTextured) {
        if (bPlane)
            e->nSecondTextureWeight = 256;
        su.fFogFactor = FogFactorTimes256(p->fFogFactor);
        // Unpacks the colour from the lowest byte up: 0x112233 gives 0x33, 0x22, 0x11.
        for (int c = 0; c < 3; ++c)
            su.fogColor[c] = uint16_t((p->rgbFogColor >> (8 * c)) & 0xFF);
        float frame[12];
        if (bPlane) {
            // Lays out point, U and V as three rows of four floats, the same form as the frame
            // PreparePolygon stores, so both kinds can use the same plane set-up.
            for (int i = 0; i < 3; ++i) {
                frame[4 * i] = p->pPositions[i].x;
                frame[4 * i + 1] = p->pPositions[i].y;
                frame[4 * i + 2] = p->pPositions[i].z;
                frame[4 * i + 3] = 0.0f;
            }
        } else {
            std::memcpy(frame, p->textureFrame, sizeof(frame));
        }
        const int r =
            bSSE ? SetUpTexturePlanesSSE(e, frame, bDouble) : SetUpTexturePlanesX87(e, frame);
        if (r != 0)
            return 0;
    } else if (bSSE) {
        // Without a texture frame the depth across the polygon is set up from the face plane
        // alone.
        SetUpDepthPlaneSSE(e, p->facePlane, bDouble);
    } else {
        SetUpDepthPlaneX87(e, p->facePlane);
    }
    if (bPlane) {
        // Infinite planes: their own stages and the fog walker.
        if (bSSE) {
            e->nWalkerCount = VSLSpanSSE::ChoosePlaneStages(e, p);
            if (e->nWalkerCount != 0)
                e->ops.pfnRunPrimitiveDraw = VSLSpanSSE::FogWalker;
            return 0;
        }
        if (!ChoosePlaneStagesX87(e, p))
            return 0;
        e->nWalkerCount = 1;
        e->ops.pfnRunPrimitiveDraw = X87FogWalker;
        return 0;
    }
    e->nWalkerCount = ChooseStages(e, p, bSSE);
    e->ops.pfnRunPrimitiveDraw = WalkerOfCount(e->nWalkerCount, bSSE);
    return 0;
}

}  // namespace

// Gives the rasterizer two sets of rows: the whole frame and the band to be kept. With a clip from
// row 100 to 200 and a frame from 0 to 480, the outline is walked over 0 to 480 and the band is
// 100 to 200. nFrameFirstRow starts at the clip's top and is passed by address, so the rasterizer
// can change it.
VSLSpanList* RasterizeForDraw(VSLRenderEngine* e, bool bSSE, uint32_t nCount,
                              const VSLFloatPoint* pPositions, const uint8_t* pColors,
                              const float* pNormals) {
    VSLDraw2DState& st = e->engine2D.state;
    const VSLIntRect& c = st.clip;
    const VSLIntRect frame{c.left, std::min(c.top, e->frameClip.top), c.right,
                           std::max(c.bottom, e->frameClip.bottom)};
    e->nFrameFirstRow = c.top;
    return vslRasterizePolygonBand(st.pSpans, &frame, c.top, c.bottom, &e->nFrameFirstRow, bSSE,
                                   nCount, pPositions, pColors, bSSE ? pNormals : nullptr);
}

// Also serves as a marker: the range entry points below compare the table entry with this address
// to learn which set the engine uses.
VSLPreparedPrimitive* PreparePrimitiveX87(VSLRenderEngine* e, HVSLSTACKHEAP h, const void* r) {
    return Prepare(e, h, r, false);
}

VSLPreparedPrimitive* PreparePrimitiveSSE(VSLRenderEngine* e, HVSLSTACKHEAP h, const void* r) {
    return Prepare(e, h, r, true);
}

// Splits the array into opaque and blended primitives, then sorts the groups asked for, farthest
// first. It returns 1 when the key array cannot grow, and the order of pp is then untouched.
int SortPrimitives(VSLRenderEngine* e, VSLPreparedPrimitive** pp, uint32_t nCount,
                   uint32_t nFlags) {
    if (!pp || nCount == 0)
        return 0;
    // The capacity counts entries, not bytes. The new array is taken before the old one goes, so a
    // failure leaves the old one usable.
    if (e->nSortCapacity < nCount) {
        HVSLHEAP heap = e->engine2D.state.hHeap;
        void* keys =
            vslHeapAllocate(heap, size_t(nCount) * sizeof(SortEntry), VSL_HEAP_NULL_ON_FAILURE);
        if (!keys)
            return 1;
        if (e->pSortKeys)
            vslHeapFree(heap, e->pSortKeys, 0);
        e->pSortKeys = static_cast<uint32_t*>(keys);
        e->nSortCapacity = nCount;
    }
    // Opaque primitives to the front, blended ones to the back.
    int64_t i = 0, j = int64_t(nCount) - 1;
    while (true) {
        // Null entries are passed over from both ends and may end up in either part; SortGroup
        // packs them. For blended, opaque, null, opaque, the first and last are swapped, i then
        // runs to index 3, and the split is 3.
        while (i <= j && (!pp[i] || !IsBlended(pp[i])))
            ++i;
        while (j >= i && (!pp[j] || IsBlended(pp[j])))
            --j;
        if (i >= j)
            break;
        std::swap(pp[i], pp[j]);
    }
    const uint32_t nSplit = uint32_t(i);
    // Bit 0x2 sorts the opaque part and bit 0x1 the blended one. A part that is not sorted keeps
    // the order the split left it in, null entries included.
    if (nFlags & 0x2)
        SortGroup(e, pp, 0, nSplit);
    if (nFlags & 0x1)
        SortGroup(e, pp, nSplit, nCount);
    return 0;
}

int SetUpPrimitiveDrawX87(VSLRenderEngine* e, const VSLPreparedPrimitive* p) {
    return SetUpDraw(e, p, false);
}

int SetUpPrimitiveDrawSSE(VSLRenderEngine* e, const VSLPreparedPrimitive* p) {
    return SetUpDraw(e, p, true);
}

// Builds a temporary material and polygon record, then runs them through the engine's prepare,
// shade and set-up steps. The polygon is not drawn yet; that is left to the routine the set-up
// installs. It returns 1 when its own allocations fail, 0 when there is nothing to draw, and
// otherwise the set-up's result.
int DrawPolygonRecord(VSLRenderEngine* e, const VSLPolygonRecord* r) {
    if (!e->hPolygonHeap) {
        e->hPolygonHeap = vslStackHeapCreate(16384, 0, 0);
        if (!e->hPolygonHeap)
            return 1;
    } else {
        // The heap is kept from call to call and emptied here, which also clears what an early
        // return of the previous call left on it.
        vslStackHeapFree(e->hPolygonHeap);
    }
    HVSLSTACKHEAP h = e->hPolygonHeap;
    // Set before any early return, so running the draw after one does not repeat the previous
    // draw.
    e->ops.pfnRunPrimitiveDraw = RunReturnsZero;

    // The material lives in the engine, not on the stack, because the prepared primitive keeps a
    // pointer to it.
    VSLSurfaceRecord& m = e->polygonMaterial;
    m = VSLSurfaceRecord{};
    m.nFlags = (r->nFlags & VSL_POLYGON_MATERIAL_BITS) | (r->pTexture ? 0x1000u : 0u);
    m.rgbColor1 = r->rgbColor1;
    m.rgbColor2 = r->rgbColor2;
    m.pNearTexture = m.pFarTexture = r->pTexture;
    m.pNearTexture2 = m.pFarTexture2 = r->pTexture2;
    // The bit pattern of 2^127 as a float: any smaller depth is on the near side of the switch, so
    // the far textures, set to the same images, and the level scale do not come into play.
    const uint32_t nSwitch = 0x7F000000;
    std::memcpy(&m.fSwitchDistance, &nSwitch, 4);
    m.nTextureParam[0] = r->nTextureParam[0];
    m.nTextureParam[1] = r->nTextureParam[1];
    m.nTransparency = int32_t(r->nTransparency);

    // Coordinates are made relative to the projection centre unless they already are: with a
    // centre of 320, x = 400 becomes 80.
    const float cx = (r->nFlags & VSL_POLYGON_ABSOLUTE) ? 0.0f : e->projectionCx;
    const float cy = (r->nFlags & VSL_POLYGON_ABSOLUTE) ? 0.0f : e->projectionCy;
    const bool bAtScreen = (r->nFlags & VSL_POLYGON_AT_SCREEN) != 0;
    uint32_t n;
    VSLPoint4* pos;
    const VSLFloatPoint* uv;
    const VSLVertexColor* colors;
    uint32_t nColors;
    VSLFloatPoint corners[4];
    if (r->nFlags & VSL_POLYGON_TEXTURE_POINTS) {
        const VSLFloatPoint* pts = r->pTexturePoints;
        n = uint32_t(r->nTexturePointCount);
        if (r->nTexturePointCount < 3 || !pts) {
            const float w = r->pTexture ? float(r->pTexture->m_nWidth - 1) : 0.0f;
            const float hh = r->pTexture ? float(r->pTexture->m_nHeight - 1) : 0.0f;
            // With fewer than three points the whole texture is the shape: a texture of 64 by 32
            // gives corners at (0, 0), (63, 0), (63, 31) and (0, 31).
            corners[0] = {0, 0}, corners[1] = {w, 0}, corners[2] = {w, hh}, corners[3] = {0, hh};
            pts = corners;
            n = 4;
        }
        if (n > 0x100000u)
            return 0;
        auto* points = TakeItems<VSLFloatPoint>(h, n);
        pos = TakeItems<VSLPoint4>(h, n);
        if (!points || !pos)
            return 1;
        for (uint32_t i = 0; i < n; ++i) {
            // The shifted points are used twice: as positions in the plane z = 0 and, further
            // down, as texture coordinates.
            points[i] = {pts[i].x - r->offset[0], pts[i].y - r->offset[1]};
            pos[i] = {points[i].x, points[i].y, 0.0f, 0.0f};
        }
        // A depth equal to the projection distance makes the projection scale 1, so one unit is
        // one pixel on the screen.
        float t[3] = {r->translation[0] - cx, r->translation[1] - cy,
                      bAtScreen ? e->projectionDistance : r->translation[2]};
        if (r->pModelMatrix) {
            e->ops.pfnSetModelTransform(e, r->pModelMatrix, t, nullptr);
            e->ops.pfnTransformPoints(e, pos, pos, n);
        } else {
            for (uint32_t i = 0; i < n; ++i)
                pos[i].x += t[0], pos[i].y += t[1], pos[i].z += t[2];
        }
        uv = points;
        colors = r->pTexturePointColors;
        // This is the number of colours given, which may differ from n when the corners were
        // filled in: with two colours, just the first two corners take one. A negative count
        // becomes 0.
        nColors = r->nTexturePointCount > 0 ? uint32_t(r->nTexturePointCount) : 0;
    } else {
        if (r->nVertexCount < 3 || !r->pVertices || r->nVertexCount > 0x100000)
            return 0;
        n = uint32_t(r->nVertexCount);
        pos = TakeItems<VSLPoint4>(h, n);
        if (!pos)
            return 1;
        for (uint32_t i = 0; i < n; ++i)
            pos[i] = {r->pVertices[i].x - cx, r->pVertices[i].y - cy,
                      bAtScreen ? e->projectionDistance : r->pVertices[i].z, 0.0f};
        uv = r->pTexCoords;
        colors = r->pVertexColors;
        nColors = n;
    }

    auto* rec = static_cast<VSLPrimitivePolygon*>(
        vslStackHeapAllocate(h, vslPrimitivePolygonBytes(n) + 16));
    if (!rec)
        return 1;
    // Neither the normal nor the colour bit is set, so preparation uses the face normal and the
    // material's colours; given vertex colours replace the latter below.
    rec->nKind = r->pTexture ? uint32_t(VSL_PRIMITIVE_TEXTURED) : 0u;
    rec->pMaterial = &m;
    rec->nVertexCount = n;
    rec->nReserved = 0;
    for (uint32_t i = 0; i < n; ++i) {
        VSLPolygonVertex& v = rec->vertices[i];
        v = VSLPolygonVertex{};
        v.pPosition = &pos[i].x;
        if (uv)
            v.uv[0] = uv[i].x, v.uv[1] = uv[i].y;
    }
    VSLPreparedPrimitive* p = e->ops.pfnPreparePrimitive(e, h, rec);
    if (!p)
        return 0;
    // Set after preparation, because PreparePolygon takes over the material's transparency on its
    // textured path alone.
    p->nTransparency = r->nTransparency;
    // The colours must go in before shading, which works on them. Vertices beyond nColors keep the
    // material's colours.
    if (colors)
        for (uint32_t i = 0; i < nColors && i < p->nVertexCount; ++i)
            p->pColors[i] = colors[i];
    p = e->ops.pfnShadePrimitive(e, h, p);
    if (!p)
        return 0;
    VSLDraw2DState& st = e->engine2D.state;
    VSLImageInfo* pDepth = st.pDepth;
    // The depth buffer is hidden during set-up unless the record asks to keep it, so the stages
    // are chosen without it. It is put back right after, as the state is shared with other draws.
    if (!(r->nFlags & VSL_POLYGON_KEEP_DEPTH))
        st.pDepth = nullptr;
    const int nResult = e->ops.pfnSetUpPrimitiveDraw(e, p);
    st.pDepth = pDepth;
    vslStackHeapFree(h);
    e->pDrawPrimitive = nullptr;  // it lived in the emptied stack heap
    return nResult;
}

}  // namespace VSLRender

VSLPreparedPrimitive* vslPreparePrimitiveInRanges(VSLRenderEngine* e, HVSLSTACKHEAP hHeap,
                                                  const void* pRecord,
                                                  PFN_VSL_RANGE_RUNNER pfnRunner, void* pRunner) {
    using namespace VSLRender;
    const bool bSSE = e->ops.pfnPreparePrimitive == PreparePrimitiveSSE;
    // When the table holds some other preparer, that one is called as it is and the runner goes
    // unused.
    if (!bSSE && e->ops.pfnPreparePrimitive != PreparePrimitiveX87)
        return e->ops.pfnPreparePrimitive(e, hHeap, pRecord);
    return Prepare(e, hHeap, pRecord, bSSE, pfnRunner, pRunner);
}

VSLPreparedPrimitive* vslPrepareAndShadeInRanges(VSLRenderEngine* e, HVSLSTACKHEAP hHeap,
                                                 const void* pRecord,
                                                 PFN_VSL_RANGE_RUNNER pfnRunner, void* pRunner) {
    using namespace VSLRender;
    const bool bSSE = e->ops.pfnPreparePrimitive == PreparePrimitiveSSE;
    // Copying and lighting can be merged just when both table entries belong to the same set.
    // Otherwise, and for records that are not meshes, the two steps run one after the other
    // through the table.
    const bool bOwn = bSSE ? e->ops.pfnShadePrimitive == ShadePrimitiveSSE
                           : e->ops.pfnPreparePrimitive == PreparePrimitiveX87 &&
                                 e->ops.pfnShadePrimitive == ShadePrimitiveX87;
    if (!bOwn || !pRecord || !(*static_cast<const uint32_t*>(pRecord) & VSL_PRIMITIVE_MESH)) {
        VSLPreparedPrimitive* p = e->ops.pfnPreparePrimitive(e, hHeap, pRecord);
        return p ? e->ops.pfnShadePrimitive(e, hHeap, p) : nullptr;
    }
    // The mesh step of the shading entry (the projected count, the vertices
    // lit) with each range lit right after it is copied.
    VSLPreparedPrimitive* p = Prepare(e, hHeap, pRecord, bSSE, pfnRunner, pRunner,
                                      bSSE ? ShadeVerticesSSE : ShadeVerticesX87);
    if (p)
        p->nProjectedCount = p->nVertexCount;
    return p;
}

// Projects part of a mesh ahead of drawing, writing to pOut at the vertices' own indices, so
// separate ranges can share one array. It returns false without writing when the range or
// primitive does not fit, or when the engine's set-up entry is not the SSE one.
bool vslProjectMeshVertices(const VSLRenderEngine* e, const VSLPreparedPrimitive* p,
                            VSLFloatPoint* pOut, uint32_t nFirst, uint32_t nEnd) {
    using namespace VSLRender;
    if (!e || !p || !pOut || !(p->nKind & VSL_PRIMITIVE_MESH) || !p->pPositions ||
        e->ops.pfnSetUpPrimitiveDraw != SetUpPrimitiveDrawSSE || nFirst > nEnd ||
        nEnd > p->nVertexCount)
        return false;
    // Point by point as the drawer's ProjectPointsSSE, which reads x, y, z.
    ProjectSSE(e->projectionCx, e->projectionCy, e->projectionDistance, pOut + nFirst,
               &p->pPositions[nFirst].x, nEnd - nFirst);
    // A vertex nearer than the near distance is marked with a NaN y, while one exactly on it stays
    // valid. The mark has to be written after the projection, which would overwrite it.
    const int32_t nNear = SignMagnitude(e->fNear);
    for (uint32_t v = nFirst; v < nEnd; ++v)
        if (SignMagnitude(p->pPositions[v].z) < nNear)
            pOut[v].y = NAN;
    return true;
}
