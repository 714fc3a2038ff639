/*
 * Exercises a software triangle rasterizer through its free functions, from the choice of stages
 * to the stored pixels. A drawing test picks a pipeline, sets one triangle up into a slot, then
 * claims lines from the slot and draws them until none is left, and reads the colours and depths
 * back from plain vectors. Later tests take no expected image: they run two implementations on the
 * same random input and ask for equal results, first for the two triangle set-ups, then for the
 * plain, SSE2 and AVX2 line routines. The last test changes process-wide processor settings and
 * has to put them back for whatever runs after it.
 */
#include "common/graphics/s3d/s3d_software_rasterizer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "common/image/mgl_image_buffer.h"
#include "common/image/mgl_pixel_functions.h"
#include "common/graphics/s3d/s3d_material.h"
#include "common/kernels/vsl_processor.h"

using namespace MirelGL;

namespace {

// A small target with a depth buffer, filled with a background colour and
// the far depth.
struct TestTarget {
    int32_t w, h;
    std::vector<uint32_t> pixels;
    std::vector<float> depth;
    // The initial depth of 1e30 is far beyond the scenes drawn here, so the first triangle on a
    // pixel passes the depth test.
    TestTarget(int32_t width, int32_t height, uint32_t background)
        : w(width),
          h(height),
          pixels(size_t(width) * height, background),
          depth(size_t(width) * height, 1e30f) {}
    // The result only points into the two vectors, so this object has to outlive it and the
    // vectors must not be resized meanwhile. Pitches are in bytes, 4 for a pixel and 4 for a
    // float, and the clip's right and bottom are inclusive, hence w - 1 and h - 1. With bDepth
    // false the null depth pointer tells the rasterizer that there is no depth buffer.
    S3DRasterTarget Raster(bool bDepth = true) {
        S3DRasterTarget t;
        t.pPixels = reinterpret_cast<uint8_t*>(pixels.data());
        t.nPitch = w * 4;
        t.pDepth = bDepth ? reinterpret_cast<uint8_t*>(depth.data()) : nullptr;
        t.nDepthPitch = w * 4;
        t.clip = {0, 0, w - 1, h - 1};
        return t;
    }
    // Rows are stored top down without padding; x and y are not checked against the size.
    uint32_t At(int32_t x, int32_t y) const { return pixels[size_t(y) * w + x]; }
};

// The colour pair is a multiply colour, which sets how much of the target shows through, and an
// add colour laid on top. The defaults, 0xFFFFFF and 0, therefore give a triangle that leaves the
// pixels' colours as they were. Mind the order: depth comes before the texture coordinates s and t
// in the vertex, but after the colours in this parameter list.
S3DRasterVertex Vtx(float x, float y, float z, uint32_t mul = 0xFFFFFF, uint32_t add = 0,
                    float s = 0, float t = 0) {
    return S3DRasterVertex{x, y, z, s, t, {mul, add}};
}

// Sets up and draws one triangle on the calling thread; false when rejected.
bool DrawTriangle(TestTarget& target, const S3DRasterPipeline& pipe, uint64_t flags,
                  const S3DRasterVertex* v, float rNear = 1.0f) {
    S3DRasterSlot slot;
    S3DRasterProjection proj;
    // A point lands at column cx + 100 x / z. On a 64 wide target, x = -5 at z = 10 gives 32 - 50
    // = -18, so such a triangle reaches past the left edge and relies on the clip.
    proj.cx = target.w / 2.0f;
    proj.cy = target.h / 2.0f;
    proj.rFocal = 100.0f;
    proj.rNear = rNear;
    S3DRasterTarget t = target.Raster();
    // The set-up receives the clip, so the lines claimed below already lie within the target. A
    // rejected triangle returns before a pixel is touched.
    if (!s3dSetUpRasterTriangle(&slot, pipe, flags, v, proj, t.clip)) {
        return false;
    }
    S3DRasterWorkBuffers buffers;
    S3DRasterLine line;
    // Claiming moves the slot on to its next line that has pixels, which is what ends this loop.
    while (s3dClaimRasterLine(&slot, &line)) {
        s3dDrawRasterLine(slot, t, line, &buffers);
    }
    return true;
}

S3DRasterPipeline Untextured(uint64_t flags = 0, int32_t opacity = 256) {
    S3DRasterPipeline p;
    // An EXPECT is used because the fatal ASSERT macros need a function returning void. If the
    // choice failed, the test would be marked failed but would still go on with p.
    EXPECT_TRUE(s3dChooseRasterPipeline(&p, flags, opacity, false, true, nullptr, true));
    return p;
}

}  // namespace

TEST(S3DSoftwareRasterizer, PipelineChoice) {
    std::vector<uint32_t> texels(16, 0xFF102030);
    // The fields are the address, the pitch in bytes (4 texels of 4 bytes), the width, the height
    // and the format word.
    S3DRasterTexture tex{reinterpret_cast<const uint8_t*>(texels.data()), 16, 4, 4,
                         MirelGL::formatARGB};
    const uint64_t tm = s3dSurfaceTextureMapping;
    // The first six fields are the input, the rest the expected outcome. Where ok is false the
    // loop stops before the last three fields, so their zeros mean nothing. The final row shows
    // that smoothing without tiling falls back to the clamped fetch, and the rows with opacity 254
    // and 256 lie on either side of the switch for the opacity stage.
    const struct {
        uint64_t flags;
        int32_t opacity;
        bool texCoords;
        bool pairs;
        bool texture;
        bool zbuffer;
        bool ok;
        uint32_t fetch;
        bool opacityStage;
        uint32_t writer;
    } cases[] = {
        {0, 256, false, false, false, true, true, s3dRasterFetchNone, false,
         s3dRasterWriteDepthTestWrite},
        {0, 0, false, false, false, true, false, 0, false, 0},  // transparency 300: opacity 0
        {0, 1, false, false, false, true, false, 0, false, 0},  // below 2
        {0, 2, false, false, false, true, true, s3dRasterFetchNone, true,
         s3dRasterWriteDepthTestWrite},
        {0, 254, false, false, false, false, true, s3dRasterFetchNone, true, s3dRasterWriteNoDepth},
        {s3dSurfaceNoZBuffer, 256, false, false, false, true, true, s3dRasterFetchNone, false,
         s3dRasterWriteNoDepth},
        {s3dSurfaceNoWriteZBuffer, 256, false, false, false, true, true, s3dRasterFetchNone, false,
         s3dRasterWriteDepthTest},
        {tm, 256, false, false, true, true, false, 0, false, 0},  // no texture coordinates
        {tm, 256, true, false, false, true, false, 0, false, 0},  // no texture
        {tm, 256, true, false, true, true, true, s3dRasterFetchClamped, false,
         s3dRasterWriteDepthTestWrite},
        {tm | s3dSurfaceTextureTiling, 256, true, false, true, true, true, s3dRasterFetchTiled,
         false, s3dRasterWriteDepthTestWrite},
        {tm | s3dSurfaceTextureTiling | s3dSurfaceTextureSmoothing, 256, true, true, true, true,
         true, s3dRasterFetchBilinear, false, s3dRasterWriteDepthTestWrite},
        {tm | s3dSurfaceTextureSmoothing, 256, true, true, true, true, true, s3dRasterFetchClamped,
         false, s3dRasterWriteDepthTestWrite},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        S3DRasterPipeline p;
        const bool ok = s3dChooseRasterPipeline(&p, c.flags, c.opacity, c.texCoords, c.pairs,
                                                c.texture ? &tex : nullptr, c.zbuffer);
        ASSERT_EQ(ok, c.ok) << i;
        if (!ok) {
            continue;
        }
        EXPECT_EQ(p.nFetch, c.fetch) << i;
        EXPECT_EQ(p.bOpacity, c.opacityStage) << i;
        EXPECT_EQ(p.nWriter, c.writer) << i;
        // Vertex colours are a stage of textured pipelines only: an untextured one takes its
        // colour straight from the pair and needs no extra step.
        EXPECT_EQ(p.bVertexColor, c.fetch != s3dRasterFetchNone && c.pairs) << i;
    }
    // Format conversion by the texture's format word.
    const struct {
        uint32_t format;
        uint32_t convert;
    } formats[] = {{MirelGL::formatRGB, s3dRasterConvertOpaque},
                   {MirelGL::formatBGR, s3dRasterConvertSwapOpaque},
                   {MirelGL::formatARGB, s3dRasterConvertNone},
                   {MirelGL::formatABGR, s3dRasterConvertSwap}};
    for (const auto& f : formats) {
        // Only the format word changes between rounds, so a difference in nConvert can come from
        // nothing else.
        tex.nFormat = f.format;
        S3DRasterPipeline p;
        ASSERT_TRUE(s3dChooseRasterPipeline(&p, tm, 256, true, false, &tex, true));
        EXPECT_EQ(p.nConvert, f.convert) << std::hex << f.format;
    }
}

TEST(S3DSoftwareRasterizer, TexelFetches) {
    // 256 x 2 texels numbered by column, and a 5 x 3 one numbered x + 10 y.
    std::vector<uint32_t> wide(512);
    for (uint32_t i = 0; i < 512; ++i) {
        // Both rows hold the same numbers, so a fetch from this texture tells the column and is
        // indifferent to the row. That lets the checks below pass odd values for the second
        // coordinate.
        wide[i] = i % 256;
    }
    const S3DRasterTexture w{reinterpret_cast<const uint8_t*>(wide.data()), 1024, 256, 2,
                             MirelGL::formatARGB};
    std::vector<uint32_t> odd(15);
    for (uint32_t i = 0; i < 15; ++i) {
        // The value names its own place: 12 is column 2 of row 1.
        odd[i] = (i % 5) + 10 * (i / 5);
    }
    const S3DRasterTexture o{reinterpret_cast<const uint8_t*>(odd.data()), 20, 5, 3,
                             MirelGL::formatARGB};
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Coordinates round to the nearest texel and are then held to the edges: 9.6 gives column 10,
    // not 9, and 1000.6 gives the last column, 255. Not a number has to end at column 0 instead of
    // becoming an arbitrary index.
    EXPECT_EQ(s3dFetchTexelClamped(w, -0.4f, 0), 0u);
    EXPECT_EQ(s3dFetchTexelClamped(w, 1000.6f, 0), 255u);
    EXPECT_EQ(s3dFetchTexelClamped(w, 9.6f, 0), 10u);
    EXPECT_EQ(s3dFetchTexelClamped(w, nan, inf), 0u);
    EXPECT_EQ(s3dFetchTexelClamped(w, inf, -inf), 255u);
    EXPECT_EQ(s3dFetchTexelTiled(w, 257.0f, 0), 1u);
    EXPECT_EQ(s3dFetchTexelTiled(w, -1.0f, 0), 255u);
    // Huge values are limited to plus or minus 2^30 before they become integers, since converting
    // an out-of-range float is undefined in C++. 2^30 is a multiple of 256, so these fetches wrap
    // to column 0; not a number is treated like the lower limit.
    EXPECT_EQ(s3dFetchTexelTiled(w, 3e30f, -3e30f), s3dFetchTexelTiled(w, 1073741824.0f, 0));
    EXPECT_EQ(s3dFetchTexelTiled(w, nan, nan), s3dFetchTexelTiled(w, -1073741824.0f, 0));
    // Sizes that are not powers of two wrap by modulo: column 7 of 5 is 2,
    // row -1 of 3 is 2.
    EXPECT_EQ(s3dFetchTexelTiled(o, 7.0f, 0), 2u);
    EXPECT_EQ(s3dFetchTexelTiled(o, 0, -1.0f), 20u);
    // Column 12 of 5 wraps to 2 and row 4 of 3 wraps to 1, so the texel is 2 + 10 = 12.
    EXPECT_EQ(s3dFetchTexelTiled(o, 12.0f, 4.0f), 12u);
    // Bilinear: half way between columns 4 and 0 (wrapped) of row 0.
    EXPECT_EQ(s3dFetchTexelBilinear(o, 4.5f, 0), 2u);
    // Whole coordinates have no fraction, so the neighbours get no weight and the texel comes back
    // unchanged.
    EXPECT_EQ(s3dFetchTexelBilinear(o, 1.0f, 1.0f), 11u);
    // Weights are in 256ths: 0.25 gives 64 against 192, and 0.5 gives 128 for each row. The rows
    // come to 320 and 2880, the sum is (320 + 2880) * 128 = 409600, and the shift by 16 cuts 6.25
    // down to 6.
    EXPECT_EQ(s3dFetchTexelBilinear(o, 1.25f, 0.5f),
              (uint32_t)((1 * 192 + 2 * 64) * 128 + (11 * 192 + 12 * 64) * 128) >> 16);
}

TEST(S3DSoftwareRasterizer, NearPlaneClipping) {
    const S3DRasterVertex behind[3] = {Vtx(0, 0, 0.5f), Vtx(1, 0, 0.2f), Vtx(0, 1, -3)};
    // Cutting a triangle with one plane leaves at most four corners, so the caller's array needs
    // four places.
    S3DRasterVertex out[4];
    EXPECT_EQ(s3dClipRasterTriangle(behind, 1.0f, out), 0u);
    // One vertex behind: a quadrilateral; the new vertices sit on the plane
    // with positions and colour pairs interpolated.
    const S3DRasterVertex one[3] = {Vtx(0, 0, 3, 0xFF0000, 0), Vtx(4, 0, 3, 0xFF0000, 0),
                                    Vtx(0, 4, -1, 0x0000FF, 0x800000)};
    ASSERT_EQ(s3dClipRasterTriangle(one, 1.0f, out), 4u);
    int onPlane = 0;
    // Walking the whole array is right only because the count was just asserted to be 4.
    for (const S3DRasterVertex& v : out) {
        EXPECT_GE(v.z, 1.0f);
        // The exact comparison is deliberate in effect: a new corner must carry the near distance
        // itself, not a value a rounding step away. The crossing is at (3 - 1) / (3 - -1) = 0.5 of
        // the edge.
        if (v.z == 1.0f) {
            ++onPlane;
            // Half way from z 3 to z -1: colour bytes half of each.
            EXPECT_EQ(v.pair[0], 0x7F007Fu);
            // The add colour's red runs from 0 to 0x80, so half way is 0x40. In the multiply
            // colour half of 255 is 127.5, cut to 0x7F.
            EXPECT_EQ(v.pair[1], 0x400000u);
            EXPECT_FLOAT_EQ(v.y, 2.0f);
        }
    }
    EXPECT_EQ(onPlane, 2);
    // With all corners in front the triangle passes through as three vertices.
    const S3DRasterVertex all[3] = {Vtx(0, 0, 3), Vtx(1, 0, 3), Vtx(0, 1, 3)};
    EXPECT_EQ(s3dClipRasterTriangle(all, 1.0f, out), 3u);
}

TEST(S3DSoftwareRasterizer, CullingAndNearClipDrawing) {
    // Counter-clockwise as seen (y down): P0 . ((P1 - P0) x (P2 - P0)) > 0
    // for the first order, so it faces away.
    const S3DRasterVertex away[3] = {Vtx(-5, -5, 10, 0, 0xFF0000), Vtx(5, -5, 10, 0, 0xFF0000),
                                     Vtx(0, 5, 10, 0, 0xFF0000)};
    // Swapping two corners reverses the winding and keeps the outline, so both triangles would
    // cover the same pixels. For the first order the product is 10 * (10 * 10) = 1000, which is
    // positive.
    const S3DRasterVertex toward[3] = {away[0], away[2], away[1]};
    for (const bool single : {true, false}) {
        const uint64_t flags = single ? s3dSurfaceSingleSide : 0;
        TestTarget a(64, 64, 0xFF000000), b(64, 64, 0xFF000000);
        // Facing away matters only with the single-side flag: then the set-up returns false and
        // the target keeps its background, otherwise the triangle is drawn like the other one. The
        // flag goes both to the pipeline choice and to the set-up, and it is the set-up that
        // rejects.
        EXPECT_EQ(DrawTriangle(a, Untextured(flags), flags, away), !single);
        EXPECT_TRUE(DrawTriangle(b, Untextured(flags), flags, toward));
        EXPECT_EQ(b.At(32, 32), 0xFFFF0000u);
        EXPECT_EQ(a.At(32, 32), single ? 0xFF000000u : 0xFFFF0000u);
    }
    // Wholly behind the near plane: rejected. A near clip of 0 is raised to
    // 1e-3, so a vertex at z = 0 is clipped rather than divided by.
    TestTarget t(64, 64, 0);
    const S3DRasterVertex behind[3] = {Vtx(-5, -5, 0.5f), Vtx(5, -5, 0.5f), Vtx(0, 5, 0.5f)};
    EXPECT_FALSE(DrawTriangle(t, Untextured(), 0, behind));
    const S3DRasterVertex atEye[3] = {Vtx(-5, -5, 0, 0, 0xFF), Vtx(0, 5, 10, 0, 0xFF),
                                      Vtx(5, -5, 10, 0, 0xFF)};
    EXPECT_TRUE(DrawTriangle(t, Untextured(), 0, atEye, 0.0f));
    // A negative near clip is raised in the same way as 0.
    EXPECT_TRUE(DrawTriangle(t, Untextured(), 0, atEye, -5.0f));
    // Where exactly the clipped triangle ends is left open. Each pixel must be either untouched or
    // the opaque blue, which a division by a zero depth could easily break.
    for (uint32_t p : t.pixels) {
        EXPECT_TRUE(p == 0 || p == 0xFF0000FFu) << std::hex << p;
    }
}

TEST(S3DSoftwareRasterizer, UntexturedColoursAndDepth) {
    const S3DRasterVertex tri[3] = {Vtx(-50, -50, 10, 0xFFFFFF, 0x204060),
                                    Vtx(0, 50, 10, 0xFFFFFF, 0x204060),
                                    Vtx(50, -50, 10, 0xFFFFFF, 0x204060)};
    // Multiply 0xFFFFFF: alpha 0, the add colour is added onto the target.
    TestTarget t(32, 32, 0xFF101010);
    ASSERT_TRUE(DrawTriangle(t, Untextured(), 0, tri));
    EXPECT_EQ(t.At(16, 16), 0xFF305070u);
    // Depth is written even though the pixel has alpha 0; a fully see-through triangle still hides
    // what is drawn behind it later.
    EXPECT_FLOAT_EQ(t.depth[16 * 32 + 16], 10.0f);
    // Multiply 0: opaque add colour. A nearer triangle wins, a farther one
    // loses the depth test; with no_write_zbuffer the depth stays.
    const S3DRasterVertex opaque[3] = {Vtx(-50, -50, 10, 0, 0x00FF00), Vtx(0, 50, 10, 0, 0x00FF00),
                                       Vtx(50, -50, 10, 0, 0x00FF00)};
    TestTarget d(32, 32, 0xFF000000);
    ASSERT_TRUE(DrawTriangle(d, Untextured(), 0, opaque));
    S3DRasterVertex far[3] = {opaque[0], opaque[1], opaque[2]};
    for (auto& v : far) {
        // Scaling x and y together with z leaves the projected outline as it was (x / z is
        // unchanged), so only the depth test decides between this triangle and the first one.
        v.x *= 2, v.y *= 2, v.z = 20, v.pair[1] = 0xFF0000;
    }
    ASSERT_TRUE(DrawTriangle(d, Untextured(), 0, far));
    EXPECT_EQ(d.At(16, 16), 0xFF00FF00u);
    S3DRasterVertex nearer[3] = {opaque[0], opaque[1], opaque[2]};
    for (auto& v : nearer) {
        v.x *= 0.5f, v.y *= 0.5f, v.z = 5, v.pair[1] = 0x0000FF;
    }
    // The no-write flag acts through the pipeline, so the set-up is given 0. Depth 5 beats the
    // stored 10 and the pixel turns blue, but the stored 10 remains.
    ASSERT_TRUE(DrawTriangle(d, Untextured(s3dSurfaceNoWriteZBuffer), 0, nearer));
    EXPECT_EQ(d.At(16, 16), 0xFF0000FFu);
    EXPECT_FLOAT_EQ(d.depth[16 * 32 + 16], 10.0f);
    // Opacity 128 halves every byte of the pixel before the blend.
    TestTarget o(32, 32, 0xFF000000);
    ASSERT_TRUE(DrawTriangle(o, Untextured(0, 128), 0, opaque));
    // The source becomes alpha 0x7F with green 0x7F. Over opaque black the target's alpha
    // contributes the missing 0x80, so the result is opaque again with green at half.
    EXPECT_EQ(o.At(16, 16), 0xFF007F00u);
}

TEST(S3DSoftwareRasterizer, EmptySpanAdvances) {
    // The slot is filled by hand so that the claiming step is tested apart from the set-up. Span
    // ends are 16.16 fixed point: 0x18000 is 1.5 and 0x10000 is 1.
    S3DRasterSlot slot;
    slot.spans.yBase = 0;
    slot.spans.yFirst = 0;
    slot.spans.yLast = 2;
    slot.spans.spans.resize(3);
    // Row 0: 1.5 .. 1.9 rounds to left 2 > right 1; rows 1 and 2 draw.
    slot.spans.spans[0] = {0x18000, 0x1E666, {0, 0}, {0, 0}};
    // The right end is exclusive: 1.0 to 4.0 covers columns 1, 2 and 3. Likewise 2.0 to 3.0 on the
    // next row covers column 2 alone.
    slot.spans.spans[1] = {0x10000, 0x40000, {0, 0}, {0, 0}};
    slot.spans.spans[2] = {0x20000, 0x30000, {0, 0}, {0, 0}};
    slot.nNextLine = 0;
    S3DRasterLine line;
    ASSERT_TRUE(s3dClaimRasterLine(&slot, &line));
    EXPECT_EQ(line.y, 1);
    EXPECT_EQ(line.xLeft, 1);
    EXPECT_EQ(line.nCount, 3);
    // The claim skipped the empty row 0 and took row 1, so the counter has moved by two.
    EXPECT_EQ(slot.nNextLine, 2);
    ASSERT_TRUE(s3dClaimRasterLine(&slot, &line));
    EXPECT_EQ(line.y, 2);
    EXPECT_EQ(line.nCount, 1);
    EXPECT_FALSE(s3dClaimRasterLine(&slot, &line));
    // A failed claim leaves the counter just past the last row, and the empty row has not cut the
    // drawing short.
    EXPECT_EQ(slot.nNextLine, 3);
}

TEST(S3DSoftwareRasterizer, TexturedPerspective) {
    // A 4 x 4 checker mapped on a square seen at an angle: texel
    // coordinates follow the plane, so pixel columns near and far differ in
    // texel size but every pixel is one of the two texels.
    std::vector<uint32_t> texels(16);
    for (int i = 0; i < 16; ++i) {
        // The colour follows the parity of column plus row, so neighbouring texels differ in both
        // directions.
        texels[i] = ((i % 4 + i / 4) % 2) ? 0xFFFFFFFF : 0xFF0000FF;
    }
    const S3DRasterTexture tex{reinterpret_cast<const uint8_t*>(texels.data()), 16, 4, 4,
                               MirelGL::formatARGB};
    S3DRasterPipeline p;
    ASSERT_TRUE(s3dChooseRasterPipeline(&p, s3dSurfaceTextureMapping | s3dSurfaceTextureTiling, 256,
                                        true, false, &tex, true));
    // The left side stands at z 10 and the right at z 40. Coordinates run to 8 on a texture 4
    // wide, so tiling has to repeat it twice each way.
    const S3DRasterVertex quad[4] = {Vtx(-10, -10, 10, 0, 0, 0, 0), Vtx(10, -10, 40, 0, 0, 8, 0),
                                     Vtx(10, 10, 40, 0, 0, 8, 8), Vtx(-10, 10, 10, 0, 0, 0, 8)};
    TestTarget t(64, 64, 0);
    // The quad is split along the diagonal from corner 0 to corner 2, which both triangles share.
    const S3DRasterVertex a[3] = {quad[0], quad[1], quad[2]};
    const S3DRasterVertex b[3] = {quad[0], quad[2], quad[3]};
    ASSERT_TRUE(DrawTriangle(t, p, 0, a));
    ASSERT_TRUE(DrawTriangle(t, p, 0, b));
    int white = 0, blue = 0;
    for (uint32_t px : t.pixels) {
        white += px == 0xFFFFFFFF;
        blue += px == 0xFF0000FF;
        // Background pixels are allowed because the quad does not fill the target: its right side
        // lands at column 32 + 100 * 10 / 40 = 57.
        EXPECT_TRUE(px == 0 || px == 0xFFFFFFFF || px == 0xFF0000FF) << std::hex << px;
    }
    // The lower bounds keep the test from passing when nothing was drawn or when one texel colour
    // was smeared over the quad.
    EXPECT_GT(white, 100);
    EXPECT_GT(blue, 100);
    // Depth follows the plane z = 25 + 1.5 x: through column c the ray has
    // x = (c - 32) / 100 z, so z = 25 / (1 - 1.5 (c - 32) / 100).
    EXPECT_NEAR(t.depth[32 * 64 + 2], 25.0f / 1.45f, 0.01f);
    // Column 36 gives 1 - 1.5 * 0.04 = 0.94, so z is about 26.6. Depth interpolated linearly over
    // the screen would miss this tolerance.
    EXPECT_NEAR(t.depth[32 * 64 + 36], 25.0f / 0.94f, 0.01f);
}

// The renderer's set-up by rows gives every triangle the rows, lines, colour
// pairs and plane terms of the span-table set-up: random triangles, large
// and small, across the near plane and the clip's edges, with one colour
// pair or one a vertex, untextured and textured.
TEST(S3DSoftwareRasterizer, RowSetUpMatchesSpanTableSetUp) {
    std::vector<uint32_t> texels(16, 0xFF102030);
    const S3DRasterTexture tex{reinterpret_cast<const uint8_t*>(texels.data()), 16, 4, 4,
                               MirelGL::formatARGB};
    S3DRasterPipeline untextured, textured;
    ASSERT_TRUE(s3dChooseRasterPipeline(&untextured, 0, 256, false, true, nullptr, true));
    ASSERT_TRUE(
        s3dChooseRasterPipeline(&textured, s3dSurfaceTextureMapping, 256, true, true, &tex, true));
    S3DRasterProjection proj;
    proj.cx = 48.0f;
    proj.cy = 40.5f;
    proj.rFocal = 90.0f;
    proj.rNear = 1.0f;
    // A clip that starts away from 0 and stops short of round numbers shows errors in its offsets
    // that a clip at the origin would hide.
    const MGLPaintClip clip = {5, 3, 90, 70};
    // The fixed seed lets a failing index i be repeated on the same build. The standard does not
    // fix the output of uniform_real_distribution, so another library may draw other triangles.
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    // One pool serves all triangles, so later ones have their rows at growing offsets instead of
    // at the start.
    S3DRasterPool pool;
    int accepted = 0, quads = 0;
    for (int i = 0; i < 4000; ++i) {
        const float size = (i % 3 == 0) ? 120.0f : 6.0f;
        // Every seventh triangle is centred between z 0.2 and 3.2, about the near distance of 1;
        // the others start from 2 to 62.
        const float z0 = (i % 7 == 0) ? 0.2f + 3.0f * unit(rng) : 2.0f + 60.0f * unit(rng);
        // Offsets up to 0.8 z0 project to 0.8 * 90 = 72 pixels from the centre, so centres range
        // from about column -24 to 120 and many triangles cross the clip's edges.
        const float cx = (unit(rng) - 0.5f) * z0 * 1.6f, cy = (unit(rng) - 0.5f) * z0 * 1.6f;
        S3DRasterVertex v[3];
        const bool bUniform = i % 2 == 0;
        const uint32_t pair[2] = {uint32_t(rng()), uint32_t(rng())};
        for (auto& vertex : v) {
            // The factor z0 / 40 makes the size independent of distance on screen: size 6 spreads
            // corners by up to about 6 * 0.5 * 90 / 40 = 6.75 pixels either way, size 120 by 135.
            vertex = Vtx(cx + size * (unit(rng) - 0.5f) * z0 / 40.0f,
                         cy + size * (unit(rng) - 0.5f) * z0 / 40.0f,
                         z0 + (i % 7 == 0 ? 4.0f : 1.0f) * (unit(rng) - 0.3f) * z0,
                         bUniform ? pair[0] : uint32_t(rng()), bUniform ? pair[1] : uint32_t(rng()),
                         unit(rng) * 30.0f, unit(rng) * 30.0f);
        }
        // Together with i % 2 above this runs through the four mixes of uniform or varying colour
        // and untextured or textured pipeline.
        const S3DRasterPipeline& pipe = (i % 4 < 2) ? untextured : textured;
        const uint64_t flags = (i % 5 == 0) ? s3dSurfaceSingleSide : 0;
        S3DRasterSlot slot;
        const bool bSlot = s3dSetUpRasterTriangle(&slot, pipe, flags, v, proj, clip);
        S3DRasterTriangle tri;
        const size_t nBefore = pool.nUsed;
        const bool bRows = s3dSetUpRasterRows(&tri, &pool, pipe, flags, v, proj, clip);
        ASSERT_EQ(bRows, bSlot) << i;
        if (!bRows) {
            // A rejected triangle must give back the rows it may have taken, or the pool would
            // grow with triangles that are never drawn.
            EXPECT_EQ(pool.nUsed, nBefore) << i;
            continue;
        }
        ++accepted;
        S3DRasterVertex clipped[4];
        // Clipping is repeated here just to count the quadrilaterals among the accepted triangles.
        quads += s3dClipRasterTriangle(v, proj.rNear, clipped) == 4;
        ASSERT_EQ(tri.yFirst, slot.spans.yFirst) << i;
        ASSERT_EQ(tri.yLast, slot.spans.yLast) << i;
        // Comparing bytes is stricter than comparing floats: it tells 0 from -0 and accepts equal
        // patterns of not a number.
        EXPECT_EQ(std::memcmp(tri.plane.n, slot.n, sizeof(slot.n)), 0) << i;
        EXPECT_EQ(std::memcmp(&tri.plane.d, &slot.d, sizeof(slot.d)), 0) << i;
        // The texture gradients are compared only when the slot says it has them.
        if (slot.bTexture) {
            EXPECT_EQ(std::memcmp(tri.plane.gu, slot.gu, sizeof(slot.gu)), 0) << i;
            EXPECT_EQ(std::memcmp(tri.plane.gv, slot.gv, sizeof(slot.gv)), 0) << i;
            EXPECT_EQ(std::memcmp(&tri.plane.uOff, &slot.uOff, sizeof(float)), 0) << i;
            EXPECT_EQ(std::memcmp(&tri.plane.vOff, &slot.vOff, sizeof(float)), 0) << i;
        }
        // One row is added at each end, so that both forms are also asked about a row outside the
        // triangle and have to agree on the answer.
        for (int32_t y = tri.yFirst - 1; y <= tri.yLast + 1; ++y) {
            S3DRasterLine a{}, b{};
            const bool bA = s3dRasterLineAt(slot, y, &a);
            // The triangle alone is not enough here: its rows live in the pool, which has to be
            // passed along.
            const bool bB = s3dRasterRowLine(tri, pool.Data(), y, &b);
            ASSERT_EQ(bA, bB) << i << " row " << y;
            if (bA) {
                EXPECT_EQ(a.xLeft, b.xLeft) << i << " row " << y;
                EXPECT_EQ(a.nCount, b.nCount) << i << " row " << y;
                EXPECT_EQ(a.pairLeft[0], b.pairLeft[0]) << i << " row " << y;
                EXPECT_EQ(a.pairLeft[1], b.pairLeft[1]) << i << " row " << y;
                EXPECT_EQ(a.pairRight[0], b.pairRight[0]) << i << " row " << y;
                EXPECT_EQ(a.pairRight[1], b.pairRight[1]) << i << " row " << y;
            }
        }
    }
    // Enough of every kind was compared.
    EXPECT_GT(accepted, 1000);
    EXPECT_GT(quads, 50);
}

// The writer's blend is the paint engine's premultiplied blend: translucent
// untextured triangles (alpha 255 minus the multiply colour's grey) over
// every kind of destination.
TEST(S3DSoftwareRasterizer, TranslucentPixelsBlendAsThePaintEngine) {
    const int32_t w = 64, h = 64;
    std::mt19937 rng(9);
    // The greys run from nearly opaque to clear: 0x01 gives alpha 254, 0x40 gives 191, 0xFD gives
    // 2 and 0xFF gives 0.
    for (uint32_t grey : {0x010101u, 0x404040u, 0x808080u, 0xC0C0C0u, 0xFDFDFDu, 0xFFFFFFu}) {
        TestTarget t(w, h, 0);
        for (uint32_t& p : t.pixels) {
            p = uint32_t(rng());
        }
        // The blend overwrites the target, so the expected values have to be worked out from this
        // copy.
        const std::vector<uint32_t> before = t.pixels;
        const S3DRasterVertex tri[3] = {Vtx(-200, -200, 10, grey, 0xF08010),
                                        Vtx(0, 200, 10, grey, 0xF08010),
                                        Vtx(200, -200, 10, grey, 0xF08010)};
        S3DRasterPipeline p;
        // Without a depth buffer the pipeline gets the writer that ignores depth, which matches
        // the null depth pointer of Raster(false) below.
        ASSERT_TRUE(s3dChooseRasterPipeline(&p, 0, 256, false, true, nullptr, false));
        S3DRasterSlot slot;
        S3DRasterProjection proj;
        proj.cx = w / 2.0f;
        proj.cy = h / 2.0f;
        proj.rFocal = 100.0f;
        const S3DRasterTarget target = t.Raster(false);
        ASSERT_TRUE(s3dSetUpRasterTriangle(&slot, p, 0, tri, proj, target.clip));
        S3DRasterWorkBuffers buffers;
        S3DRasterLine line;
        while (s3dClaimRasterLine(&slot, &line)) {
            s3dDrawRasterLine(slot, target, line, &buffers);
        }
        // Green counts twice against red and blue. With equal channels the weighting cancels: 0x40
        // gives (64 + 128 + 64) / 4 = 64.
        const uint32_t lum = ((grey & 0xFF) + 2 * ((grey >> 8) & 0xFF) + ((grey >> 16) & 0xFF)) / 4;
        const uint32_t c = 0xF08010u | ((255u - lum) << 24);
        for (size_t i = 0; i < t.pixels.size(); ++i) {
            // From alpha 0xFE upwards the writer stores the colour as opaque without blending. The
            // first grey, with alpha 254, takes this path.
            const uint32_t want =
                (c >> 24) >= 0xFE ? (c | 0xFF000000u) : mglBlendPremultipliedPixel(before[i], c);
            ASSERT_EQ(t.pixels[i], want) << std::hex << grey << " pixel " << std::dec << i;
        }
    }
}

// Triangles sharing edges, set up and drawn through slots: the diagonal of
// a square and the vertical edge at a whole x to a neighbouring quad are
// each drawn by one triangle only, so each translucent pixel is blended once
// and none is left out.
TEST(S3DSoftwareRasterizer, SharedEdgesAreDrawnOnce) {
    TestTarget target(40, 24, 0xFF404040);
    // Alpha 127 (multiply grey 0x80): 0x40 below becomes 0x20 once, 0x10 twice.
    const S3DRasterPipeline pipe = Untextured();
    auto at = [&](float x, float y) {
        // Screen (x, y) at z 100 through the centre (20, 12) and focal 100.
        return Vtx(x - 20.0f, y - 12.0f, 100.0f, 0x808080, 0x00FF00);
    };
    const S3DRasterVertex tris[4][3] = {
        {at(0, 0), at(16, 0), at(16, 16)},
        {at(0, 0), at(16, 16), at(0, 16)},
        {at(16, 0), at(32, 0), at(32, 16)},
        {at(16, 0), at(32, 16), at(16, 16)},
    };
    for (const auto& tri : tris) {
        ASSERT_TRUE(DrawTriangle(target, pipe, 0, tri));
    }
    for (int32_t y = 0; y < target.h; ++y) {
        for (int32_t x = 0; x < target.w; ++x) {
            // One blend gives 0x40 * 128 / 255 = 0x20 in red and blue, while green 0xFF plus 0x20
            // is held at 0xFF. Column 32 and row 16 must stay background, because right and bottom
            // edges do not belong to the shape.
            const uint32_t want = x < 32 && y < 16 ? 0xFF20FF20u : 0xFF404040u;
            EXPECT_EQ(target.At(x, y), want) << x << "," << y;
        }
    }
}

// ---------------------------------------------------------------------------
// The processor sets of the line routines.

// One line drawn by every set into copies of the same target: the same
// pixels and depths bit for bit.
struct SpanFormLine {
    // The addresses in here are not used for drawing: DrawSpanForm puts its own in their place.
    // Whether the depth address is null does count, as the mark for a target with depth.
    S3DRasterSpanContext ctx;
    S3DRasterPlane plane;
    S3DRasterLine line;
    // Starting contents of the target, copied for each run and left unchanged.
    std::vector<uint32_t> pixels;
    std::vector<float> depth;
    std::vector<uint32_t> texels;
};

// Lines are at most 300 pixels long, which leaves room for many different starting columns in a
// row.
constexpr int32_t kSpanFormWidth = 700;

// Copies the starting contents first, so that each set blends over and tests against the same
// values. The context is copied too, since its addresses have to point at this run's buffers.
void DrawSpanForm(const SpanFormLine& in, uint32_t nSet, std::vector<uint32_t>* pPixels,
                  std::vector<float>* pDepth) {
    *pPixels = in.pixels;
    *pDepth = in.depth;
    S3DRasterSpanContext ctx = in.ctx;
    ctx.target.pPixels = reinterpret_cast<uint8_t*>(pPixels->data());
    // A null depth address stays null, which keeps the choice of routine the same as for the
    // caller's context.
    if (ctx.target.pDepth != nullptr) {
        ctx.target.pDepth = reinterpret_cast<uint8_t*>(pDepth->data());
    }
    // A texture stored bottom up starts at its last row, its pitch negative.
    const S3DRasterTexture& tex = ctx.pipeline.texture;
    // For a texture 32 wide and 8 high the pitch is -128, so the start is 7 * 128 = 896 bytes in,
    // and each step down a row moves back towards the front of the array.
    ctx.pipeline.texture.pPixels =
        reinterpret_cast<const uint8_t*>(in.texels.data()) +
        (tex.nPitch < 0 ? static_cast<ptrdiff_t>(tex.nHeight - 1) * -tex.nPitch : 0);
    const S3DRasterSpanFunction pfn = s3dRasterSpanFunctionOfSet(ctx.pipeline, ctx.target, nSet);
    ASSERT_NE(pfn, nullptr);
    pfn(ctx, in.plane, in.line);
}

void ExpectSameSpanForms(const SpanFormLine& in, const std::string& what) {
    std::vector<uint32_t> plainPixels, pixels;
    std::vector<float> plainDepth, depth;
    // The plain routine is the reference for the others; no expected values are written down.
    DrawSpanForm(in, s3dRasterSetPlain, &plainPixels, &plainDepth);
    for (const uint32_t nSet : {s3dRasterSetSse2, s3dRasterSetAvx2}) {
        // Only AVX2 may be missing. A null routine for SSE2 is not skipped and fails the assertion
        // in DrawSpanForm.
        if (nSet == s3dRasterSetAvx2 &&
            s3dRasterSpanFunctionOfSet(in.ctx.pipeline, in.ctx.target, nSet) == nullptr) {
            continue;  // the processor lacks AVX2
        }
        DrawSpanForm(in, nSet, &pixels, &depth);
        ASSERT_EQ(pixels, plainPixels) << what << " set " << nSet;
        // Depths are compared as bytes because a float comparison would call not a number unequal
        // to itself and would let -0 pass for 0.
        ASSERT_EQ(std::memcmp(depth.data(), plainDepth.data(), depth.size() * 4), 0)
            << what << " set " << nSet;
    }
}

// A random line of a random plane: a range of slopes and distances (the
// denominator may pass through zero within the line), lines far from the
// centre (the ray values change exponent), depths that pass and fail, any
// colours, translucent targets.
SpanFormLine RandomSpanFormLine(std::mt19937& rng, const S3DRasterPipeline& pipe, bool bDepth,
                                int32_t texW, int32_t texH, bool bBottomUp = false) {
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    SpanFormLine s;
    s.ctx.pipeline = pipe;
    const int32_t nCount = 1 + static_cast<int32_t>(rng() % 300);
    s.line.y = static_cast<int32_t>(rng() % 2);
    // The remainder keeps the line inside the row: a line of 300 starts at column 400 at the
    // latest and ends at 699.
    s.line.xLeft = static_cast<int32_t>(rng() % (kSpanFormWidth - nCount + 1));
    s.line.nCount = nCount;
    s.line.pairLeft[0] = rng();
    s.line.pairLeft[1] = rng();
    // Half of the lines have equal colours at both ends, so both constant and interpolated colours
    // are met.
    const bool bLerp = rng() % 2 != 0;
    s.line.pairRight[0] = bLerp ? static_cast<uint32_t>(rng()) : s.line.pairLeft[0];
    s.line.pairRight[1] = bLerp ? static_cast<uint32_t>(rng()) : s.line.pairLeft[1];
    // A quarter of the lines have a centre up to 3000 columns to the left, the others one within 0
    // to 700.
    s.ctx.cx = (rng() % 4 == 0) ? -3000.0f * std::fabs(unit(rng)) : 350.0f * (1 + unit(rng));
    s.ctx.cy = 50.0f * unit(rng);
    s.ctx.rFocal = 10.0f + 500.0f * std::fabs(unit(rng));
    // In a third of the lines the slopes shrink to a hundredth, which gives planes almost parallel
    // to the screen unless n[2] is small as well.
    const float scale = (rng() % 3 == 0) ? 0.01f : 1.0f;
    s.plane.n[0] = scale * unit(rng);
    s.plane.n[1] = scale * unit(rng);
    s.plane.n[2] = unit(rng);
    s.plane.d = (rng() % 5 == 0 ? -1.0f : 1.0f) * (1.0f + 300.0f * std::fabs(unit(rng)));
    for (int k = 0; k < 3; ++k) {
        s.plane.gu[k] = 0.05f * unit(rng);
        s.plane.gv[k] = 0.05f * unit(rng);
    }
    s.plane.uOff = 40.0f * unit(rng);
    s.plane.vOff = 40.0f * unit(rng);
    s.pixels.resize(size_t{2} * kSpanFormWidth);
    s.depth.resize(size_t{2} * kSpanFormWidth);
    const bool bOpaque = rng() % 2 != 0;
    for (uint32_t& p : s.pixels) {
        p = bOpaque ? static_cast<uint32_t>(rng()) | 0xFF000000u : static_cast<uint32_t>(rng());
    }
    // Depths around the plane's own: rz / den at the middle of the line.
    const float mid = static_cast<float>(s.line.xLeft + nCount / 2) - s.ctx.cx;
    // This is the plane's normal times the ray through the middle pixel. The depth there is rFocal
    // * d / den, and a value of den too close to zero is replaced by a depth of 1.
    const float den =
        s.plane.n[0] * mid + s.plane.n[1] * (s.line.y - s.ctx.cy) + s.plane.n[2] * s.ctx.rFocal;
    const float typical = std::fabs(den) > 1e-6f ? s.ctx.rFocal * s.plane.d / den : 1.0f;
    for (float& z : s.depth) {
        // Stored depths run from 0.5 to 1.5 times the typical one, so within a line some pixels
        // pass the test and others fail.
        z = typical * (1.0f + 0.5f * unit(rng));
    }
    s.texels.resize(size_t(texW) * texH);
    for (uint32_t& t : s.texels) {
        t = rng();
        // About one texel in eight is made wholly zero, so that texels with no colour and no alpha
        // turn up among the random ones.
        if (rng() % 8 == 0) {
            t = 0;
        }
    }
    s.ctx.pipeline.texture.nWidth = texW;
    s.ctx.pipeline.texture.nHeight = texH;
    s.ctx.pipeline.texture.nPitch = bBottomUp ? -texW * 4 : texW * 4;
    s.ctx.target.pPixels = nullptr;
    s.ctx.target.nPitch = kSpanFormWidth * 4;
    // This address serves only to show that depth is wanted; it is replaced before drawing.
    s.ctx.target.pDepth = bDepth ? reinterpret_cast<uint8_t*>(s.depth.data()) : nullptr;
    s.ctx.target.nDepthPitch = kSpanFormWidth * 4;
    s.ctx.target.clip = {0, 0, kSpanFormWidth - 1, 1};
    return s;
}

TEST(S3DSoftwareRasterizer, EveryProcessorSetDrawsTheSamePixels) {
    struct Case {
        const char* szName;
        uint32_t nFetch;
        uint32_t nConvert;
        bool bVertexColor;
        int32_t nOpacity;
        uint32_t nWriter;
        int32_t texW, texH;
        bool bBottomUp = false;
    };
    // Sizes such as 13 by 7 or 24 by 10 are not powers of two, so wrapping cannot be done with a
    // mask. Untextured rows get a 1 by 1 texture to keep the texel array from being empty.
    const Case cases[] = {
        {"untextured", s3dRasterFetchNone, 0, false, 256, s3dRasterWriteDepthTestWrite, 1, 1},
        {"untextured translucent", s3dRasterFetchNone, 0, false, 100, s3dRasterWriteNoDepth, 1, 1},
        {"untextured test only", s3dRasterFetchNone, 0, false, 256, s3dRasterWriteDepthTest, 1, 1},
        {"clamped", s3dRasterFetchClamped, s3dRasterConvertNone, false, 256,
         s3dRasterWriteDepthTestWrite, 16, 8},
        {"clamped odd size swap", s3dRasterFetchClamped, s3dRasterConvertSwap, true, 200,
         s3dRasterWriteDepthTest, 13, 7},
        {"tiled vertex colour", s3dRasterFetchTiled, s3dRasterConvertOpaque, true, 256,
         s3dRasterWriteDepthTestWrite, 64, 64},
        {"tiled odd size", s3dRasterFetchTiled, s3dRasterConvertSwapOpaque, false, 256,
         s3dRasterWriteNoDepth, 24, 10},
        {"tiled translucent", s3dRasterFetchTiled, s3dRasterConvertNone, true, 77,
         s3dRasterWriteDepthTestWrite, 32, 16},
        {"bilinear", s3dRasterFetchBilinear, s3dRasterConvertNone, true, 256,
         s3dRasterWriteDepthTestWrite, 32, 32},
        {"bilinear odd size", s3dRasterFetchBilinear, s3dRasterConvertSwap, false, 180,
         s3dRasterWriteNoDepth, 9, 5},
        {"tiled bottom up", s3dRasterFetchTiled, s3dRasterConvertNone, true, 256,
         s3dRasterWriteDepthTestWrite, 32, 8, true},
        {"clamped bottom up", s3dRasterFetchClamped, s3dRasterConvertOpaque, false, 256,
         s3dRasterWriteNoDepth, 20, 6, true},
    };
    // One generator runs through all cases, so adding or moving a case changes the lines that the
    // later ones draw.
    std::mt19937 rng(2024);
    for (const Case& c : cases) {
        S3DRasterPipeline pipe;
        pipe.nFetch = c.nFetch;
        pipe.nConvert = c.nConvert;
        pipe.bVertexColor = c.bVertexColor;
        pipe.nOpacity = c.nOpacity;
        // The pipeline is put together by hand instead of by s3dChooseRasterPipeline, so this flag
        // has to be kept in step with nOpacity here.
        pipe.bOpacity = c.nOpacity < 255;
        pipe.nWriter = c.nWriter;
        for (int nLine = 0; nLine < 150; ++nLine) {
            const SpanFormLine s = RandomSpanFormLine(rng, pipe, c.nWriter != s3dRasterWriteNoDepth,
                                                      c.texW, c.texH, c.bBottomUp);
            ExpectSameSpanForms(s, std::string(c.szName) + " line " + std::to_string(nLine));
            // An ASSERT inside a helper leaves only that helper. Without this check the loops
            // would go on and repeat the failure for many more lines.
            if (HasFatalFailure()) {
                return;
            }
        }
    }
}

// Lines whose running values the vector forms cannot take a register at a
// time: a ray value starting at -0, a step that is an exact half unit of the
// start (ties), a denominator that reaches exactly zero within the line,
// values not a number or infinite.
TEST(S3DSoftwareRasterizer, ProcessorSetsAgreeOnSpecialLines) {
    S3DRasterPipeline pipe;
    pipe.nFetch = s3dRasterFetchTiled;
    pipe.bVertexColor = true;
    pipe.nWriter = s3dRasterWriteNoDepth;
    std::mt19937 rng(11);
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Special {
        const char* szName;
        float cx, rFocal, n0, n2, d;
    };
    // In the ties row the first ray value is 2^24, where neighbouring floats are 2 apart, so a
    // step of 1 falls exactly half way between them. In the zero denominator row the denominator
    // is x - 20, which reaches zero at column 20 of the line.
    const Special specials[] = {
        {"minus zero start", 0.0f, 100.0f, 0.001f, 1.0f, -2.0f},
        {"ties", -16777216.0f, 100.0f, 1.0f, 0.0f, 0.5f},
        {"zero denominator", 20.0f, 1.0f, 1.0f, 0.0f, 3.0f},
        {"infinite step", 10.0f, 100.0f, inf, 1.0f, 1.0f},
        {"not a number", 10.0f, 100.0f, nan, 1.0f, nan},
        {"huge", -1e30f, 1e30f, 1e-3f, 1.0f, 1e8f},
    };
    for (const Special& sp : specials) {
        // The random line supplies the colours, texels and texture gradients; the values that make
        // the line special are then written over it.
        SpanFormLine s = RandomSpanFormLine(rng, pipe, false, 16, 16);
        s.line.xLeft = 0;
        s.line.nCount = 200;
        s.ctx.cx = sp.cx;
        s.ctx.rFocal = sp.rFocal;
        s.plane.n[0] = sp.n0;
        // With no vertical slope the random row and cy drop out, and the denominator depends on
        // the column alone.
        s.plane.n[1] = 0.0f;
        s.plane.n[2] = sp.n2;
        s.plane.d = sp.d;
        ExpectSameSpanForms(s, sp.szName);
    }
}

TEST(S3DSoftwareRasterizer, TheSetInForceFollowsTheProcessor) {
    // This setting is shared by the whole process. The checks below are EXPECTs, which carry on
    // after a failure, so the restoring lines at the end are reached.
    const uint32_t saved = vslEnabledProcessorType;
    vslEnabledProcessorType = 0;
    EXPECT_EQ(s3dRasterSpanSet(), s3dRasterSetPlain);
    vslEnabledProcessorType = saved | VSL_PROCESSOR_SSE2;
    // The call returns the previous setting, which is kept to be put back later.
    const bool bWide = mglSetImageWideRegisters(true);
    S3DRasterPipeline pipe;
    S3DRasterTarget target;
    // Asking for the AVX2 routine shows whether this processor can run it, so the test holds on
    // machines with and without AVX2.
    const bool bAvx2 = s3dRasterSpanFunctionOfSet(pipe, target, s3dRasterSetAvx2) != nullptr;
    EXPECT_EQ(s3dRasterSpanSet(), bAvx2 ? s3dRasterSetAvx2 : s3dRasterSetSse2);
    EXPECT_EQ(s3dRasterSpanFunction(pipe, target),
              s3dRasterSpanFunctionOfSet(pipe, target, s3dRasterSpanSet()));
    mglSetImageWideRegisters(false);
    // Turning wide registers off must bring the choice down to SSE2 even where AVX2 is available.
    EXPECT_EQ(s3dRasterSpanSet(), s3dRasterSetSse2);
    mglSetImageWideRegisters(bWide);
    vslEnabledProcessorType = saved;
    // An unknown set number gives null instead of some default routine.
    EXPECT_EQ(s3dRasterSpanFunctionOfSet(pipe, target, 7), nullptr);
}
