// The per-command and per-triangle half of the software renderer: choosing
// the pixel pipeline of a draw command from its material flags, setting a
// triangle up in a work slot (culling, near-plane clipping, projection,
// span table, plane and texture gradients), handing the slot's lines out to
// drawing threads under the slot's spin lock, and computing and writing the
// pixels of a line with a perspective-correct walk.
//
// Targets are 32-bit premultiplied ARGB; depth buffers hold float view-space
// z. A work slot is written only while no thread draws from it (its user
// count is 0).
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <vector>

#include "common/image/paint/mgl_paint_buffer.h"
#include "platform/core/qgx_export.h"

namespace MirelGL {

// Where pixels go: 4 bytes a pixel, the depth buffer (or null) one float a
// pixel; pitches in bytes; the clip is inclusive.
struct S3DRasterTarget {
    uint8_t* pPixels = nullptr;
    int32_t nPitch = 0;
    uint8_t* pDepth = nullptr;
    int32_t nDepthPitch = 0;
    MGLPaintClip clip = {0, 0, -1, -1};
};

// A texture locked for reading: 32-bit texels.
struct S3DRasterTexture {
    const uint8_t* pPixels = nullptr;
    int32_t nPitch = 0;
    int32_t nWidth = 0;
    int32_t nHeight = 0;
    uint32_t nFormat = 0;
};

enum : uint32_t {
    s3dRasterFetchNone = 0,
    s3dRasterFetchClamped = 1,
    s3dRasterFetchTiled = 2,
    s3dRasterFetchBilinear = 3,
};

enum : uint32_t {
    s3dRasterWriteNoDepth = 0,
    s3dRasterWriteDepthTest = 1,
    s3dRasterWriteDepthTestWrite = 2,
};

enum : uint32_t {
    s3dRasterConvertNone = 0,
    s3dRasterConvertOpaque = 1,      // alpha set to 0xFF
    s3dRasterConvertSwapOpaque = 2,  // red and blue swapped, alpha 0xFF
    s3dRasterConvertSwap = 3,        // red and blue swapped, alpha kept
};

// A command's pixel pipeline: untextured colour, or texel fetch + format
// conversion (+ vertex colour); then opacity; then the span writer.
struct S3DRasterPipeline {
    uint32_t nFetch = s3dRasterFetchNone;
    uint32_t nConvert = s3dRasterConvertNone;
    bool bVertexColor = false;
    bool bOpacity = false;
    int32_t nOpacity = 256;
    uint32_t nWriter = s3dRasterWriteNoDepth;
    S3DRasterTexture texture;
};

// Chooses the pipeline; false (the command cannot be drawn) for texture
// mapping without texture coordinates or without a texture, or an opacity
// below 2. pTexture is the locked texture or null.
QGX_EXPORT bool s3dChooseRasterPipeline(S3DRasterPipeline* pPipeline, uint64_t nSurfaceFlags,
                                        int32_t nOpacity, bool bTexCoords, bool bColorPairs,
                                        const S3DRasterTexture* pTexture, bool bZBuffer);

// Texel fetches (texel units; the result is the raw texel). Clamped rounds
// and clamps to 0 .. size - 1; tiled rounds and wraps (masking for powers of
// two, modulo otherwise); bilinear takes the four neighbours, wrapped, in
// 1/256 steps. Coordinates are clamped before they become integers.
QGX_EXPORT uint32_t s3dFetchTexelClamped(const S3DRasterTexture& tex, float u, float v);
QGX_EXPORT uint32_t s3dFetchTexelTiled(const S3DRasterTexture& tex, float u, float v);
QGX_EXPORT uint32_t s3dFetchTexelBilinear(const S3DRasterTexture& tex, float u, float v);

// A vertex as the set-up takes it: view-space position, texture
// coordinates, colour pair (multiply, add; 0xAARRGGBB).
struct S3DRasterVertex {
    float x, y, z;
    float s, t;
    uint32_t pair[2];
};

// The projection of the set-up: centre, focal length (distance x scale) and
// the near clip (raised to 1e-3 when not above 0).
struct S3DRasterProjection {
    float cx = 320.0f;
    float cy = 240.0f;
    float rFocal = 512.0f;
    float rNear = 10.0f;
};

// A line claimed from a slot.
struct S3DRasterLine {
    int32_t y;
    int32_t xLeft;
    int32_t nCount;
    uint32_t pairLeft[2];
    uint32_t pairRight[2];
};

// One triangle in flight.
struct S3DRasterSlot {
    bool bActive = false;
    S3DRasterPipeline pipeline;
    bool bTexture = false;
    MGLPaintSpanList spans;
    // Set when every vertex has the same colour pair (kept here).
    bool bUniformPair = true;
    uint32_t uniformPair[2] = {0xFFFFFF, 0};
    float cx = 0, cy = 0, rFocal = 1;
    float n[3] = {0, 0, 0};
    float d = 0;
    float gu[3] = {0, 0, 0};
    float gv[3] = {0, 0, 0};
    float uOff = 0, vOff = 0;
    // The threads drawing from the slot, and the spin lock guarding nNextLine.
    std::atomic<int32_t> nUsers{0};
    std::atomic<uint32_t> nLock{0};
    int32_t nNextLine = 0;
};

// The per-thread span buffers.
struct S3DRasterWorkBuffers {
    std::vector<uint32_t> colors;
    std::vector<float> depths;
};

// The terms of a triangle's perspective walk: the plane n . P = d through
// its view-space vertices and, with texture mapping, the texture gradients
// (a point P of the plane has coordinates P . gu + uOff, P . gv + vOff).
struct S3DRasterPlane {
    float n[3];
    float d;
    float gu[3];
    float gv[3];
    float uOff, vOff;
};

// What a line of a command is drawn with: the pipeline (with its texture),
// the target and the projection.
struct S3DRasterSpanContext {
    S3DRasterPipeline pipeline;
    S3DRasterTarget target;
    float cx = 0, cy = 0, rFocal = 1;
};

// Computes and writes the pixels of one line of a triangle.
using S3DRasterSpanFunction = void (*)(const S3DRasterSpanContext& context,
                                       const S3DRasterPlane& plane, const S3DRasterLine& line);

// The line routine of a pipeline, chosen once per command: one routine per
// fetch, vertex-colour stage and writer, each the pipeline's stages fused
// into one pass over the line's pixels.
QGX_EXPORT S3DRasterSpanFunction s3dRasterSpanFunction(const S3DRasterPipeline& pipeline,
                                                       const S3DRasterTarget& target);

// The processor sets of the line routines: one pixel at a time, four pixels
// a step on 128-bit registers (SSE2), eight on 256-bit ones (AVX2). All give
// the same pixels. s3dRasterSpanFunction takes the set s3dRasterSpanSet
// names: the one the paint engine's stages use (AVX2 where the processor has
// it and wide registers are allowed, else SSE2 when the processor-type word
// has it, else plain).
enum : uint32_t {
    s3dRasterSetPlain = 0,
    s3dRasterSetSse2 = 1,
    s3dRasterSetAvx2 = 2,
};
QGX_EXPORT uint32_t s3dRasterSpanSet();
// The line routine of a pipeline in a given set; null for a set the
// processor lacks (or an unknown one).
QGX_EXPORT S3DRasterSpanFunction s3dRasterSpanFunctionOfSet(const S3DRasterPipeline& pipeline,
                                                            const S3DRasterTarget& target,
                                                            uint32_t nSet);

// A triangle set up for drawing by rows (64 bytes): the plane terms, the
// rows of its span table and where its lines are kept in a pool of 32-bit
// words: with one colour pair for the whole triangle, that pair (two words)
// and then left and right x of each row; otherwise, for each row, left and
// right x and the left and right colour pairs (six words). A row whose left
// x is above its right x has no pixels.
struct alignas(64) S3DRasterTriangle {
    S3DRasterPlane plane;
    int32_t yFirst, yLast;
    uint32_t nOffset;
    uint16_t nPool;
    uint8_t bUniformPair;
    uint8_t nReserved;
};

// The words of the lines of triangles set up by rows. Emptying keeps the
// memory, and the words a triangle takes are not cleared first.
struct S3DRasterPool {
    std::vector<uint32_t> words;
    size_t nUsed = 0;
    void Clear() { nUsed = 0; }
    const uint32_t* Data() const { return words.data(); }
    // n more words at the end (the pool grows by doubling).
    uint32_t* Append(size_t n) {
        if (words.size() - nUsed < n) {
            words.resize(std::max({words.size() * 2, nUsed + n, size_t{4096}}));
        }
        uint32_t* p = words.data() + nUsed;
        nUsed += n;
        return p;
    }
};

// Sets a triangle up as s3dSetUpRasterTriangle does (the same rows, lines
// and terms), appending its lines to *pPool (nPool is left to the caller).
// False (and *pPool unchanged) when the triangle is rejected.
QGX_EXPORT bool s3dSetUpRasterRows(S3DRasterTriangle* pTriangle, S3DRasterPool* pPool,
                                   const S3DRasterPipeline& pipeline, uint64_t nSurfaceFlags,
                                   const S3DRasterVertex* pVertices,
                                   const S3DRasterProjection& projection, const MGLPaintClip& clip);
// The line of row y of a triangle set up by rows, its lines in pPool (the
// pool it was set up into); false when the row has no pixels or lies
// outside the triangle's rows.
inline bool s3dRasterRowLine(const S3DRasterTriangle& tri, const uint32_t* pPool, int32_t y,
                             S3DRasterLine* pLine) {
    if (y < tri.yFirst || y > tri.yLast) {
        return false;
    }
    const auto row = static_cast<uint32_t>(y - tri.yFirst);
    const uint32_t* p = pPool + tri.nOffset;
    if (tri.bUniformPair != 0) {
        const uint32_t* r = p + 2 + 2 * row;
        const auto left = static_cast<int32_t>(r[0]), right = static_cast<int32_t>(r[1]);
        if (left > right) {
            return false;
        }
        pLine->y = y;
        pLine->xLeft = left;
        pLine->nCount = right - left + 1;
        pLine->pairLeft[0] = pLine->pairRight[0] = p[0];
        pLine->pairLeft[1] = pLine->pairRight[1] = p[1];
        return true;
    }
    const uint32_t* r = p + 6 * row;
    const auto left = static_cast<int32_t>(r[0]), right = static_cast<int32_t>(r[1]);
    if (left > right) {
        return false;
    }
    pLine->y = y;
    pLine->xLeft = left;
    pLine->nCount = right - left + 1;
    pLine->pairLeft[0] = r[2];
    pLine->pairLeft[1] = r[3];
    pLine->pairRight[0] = r[4];
    pLine->pairRight[1] = r[5];
    return true;
}

// Tests whether the triangle survives culling and clipping and covers a
// line; if so fills the slot (which must have no users) and returns true.
// The slot is left inactive otherwise.
QGX_EXPORT bool s3dSetUpRasterTriangle(S3DRasterSlot* pSlot, const S3DRasterPipeline& pipeline,
                                       uint64_t nSurfaceFlags, const S3DRasterVertex* pVertices,
                                       const S3DRasterProjection& projection,
                                       const MGLPaintClip& clip);
// Near-plane clipping of a triangle (exposed for tests): at most four
// vertices result; returns their number (below 3: rejected).
QGX_EXPORT uint32_t s3dClipRasterTriangle(const S3DRasterVertex* pIn, float rNear,
                                          S3DRasterVertex* pOut);
// Claims the slot's next line under its spin lock; lines whose span is
// empty are passed over. False when none is left.
QGX_EXPORT bool s3dClaimRasterLine(S3DRasterSlot* pSlot, S3DRasterLine* pLine);
// The line of row y of a set-up slot; false when the row's span is empty
// (or y is outside the slot's rows).
QGX_EXPORT bool s3dRasterLineAt(const S3DRasterSlot& slot, int32_t y, S3DRasterLine* pLine);
// Computes and writes the pixels of a claimed line.
QGX_EXPORT void s3dDrawRasterLine(const S3DRasterSlot& slot, const S3DRasterTarget& target,
                                  const S3DRasterLine& line, S3DRasterWorkBuffers* pBuffers);

}  // namespace MirelGL
