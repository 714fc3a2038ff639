// The standard software render context.
#include "common/graphics/s3d/mgl_standard_render_context.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "common/image/mgl_image.h"
#include "common/image/mgl_image_buffer.h"
#include "common/graphics/s3d/s3d_render_buffer.h"
#include "s3d_picture_support.h"

namespace {

using namespace MirelGL;

class StandardTestImage : public MGLImage {
public:
    StandardTestImage(int32_t w, int32_t h) { CreateImage(w, h, MirelGL::formatARGB, 32, 0, 1, 0); }
    uint32_t Pixel(int32_t x, int32_t y) {
        MGLImageBufferInfo info{};
        auto* p = static_cast<uint8_t*>(LockBuffer(&info, lockRead, nullptr));
        uint32_t v = 0;
        std::memcpy(&v, p + int64_t(y) * info.pitchLine + 4 * x, 4);
        UnlockBuffer(lockRead);
        return v;
    }
    std::vector<uint32_t> Pixels() {
        MGLImageBufferInfo info{};
        auto* p = static_cast<uint8_t*>(LockBuffer(&info, lockRead, nullptr));
        std::vector<uint32_t> out(size_t(info.width) * size_t(info.height));
        for (int32_t y = 0; y < info.height; ++y) {
            std::memcpy(&out[size_t(y) * size_t(info.width)], p + int64_t(y) * info.pitchLine,
                        size_t(info.width) * 4);
        }
        UnlockBuffer(lockRead);
        return out;
    }
};

TEST(MGLStandardRenderContext, RenderingCapacityWords) {
    MGLStandardRenderContext context;
    S3DRenderingCapacity capacity;
    std::memset(&capacity, 0xAB, sizeof(capacity));
    context.GetRenderingCapacity(&capacity);
    uint32_t words[32];
    std::memcpy(words, &capacity, sizeof(words));
    const uint32_t expected[10] = {2, 0, 275, 0, 0, 16384, 1, 65536, 65536, 3};
    for (int i = 0; i < 32; ++i) {
        EXPECT_EQ(words[i], i < 10 ? expected[i] : 0u) << i;
    }
}

// The paint interface's out records may be null, with a target and without
// one.
TEST(MGLStandardRenderContext, NullOutRecordsAnswerWithoutWriting) {
    MGLStandardRenderContext context;
    MGLPaintContextInterface* pPaint = &context;
    EXPECT_EQ(pPaint->GetViewPort(nullptr), 1);
    EXPECT_EQ(pPaint->CurrentAffine(nullptr), 1);
    StandardTestImage target(8, 4);
    ASSERT_EQ(context.AttachTargetImage(&target, nullptr, nullptr), 0);
    EXPECT_EQ(pPaint->GetViewPort(nullptr), 0);
    ASSERT_EQ(pPaint->SetTransformation(MGLAffine(), 256), 0);
    EXPECT_EQ(pPaint->CurrentAffine(nullptr), 0);
    MGLRect viewport{};
    EXPECT_EQ(pPaint->GetViewPort(&viewport), 0);
    EXPECT_EQ(viewport.width, 8);
    context.DetachTargetImage();
}

TEST(MGLStandardRenderContext, PaintingWithoutTargetFailsAndPaintedShapesAnswerZero) {
    MGLStandardRenderContext context;
    EXPECT_EQ(context.FillClearTarget(0xFF000000, 0), 1);
    EXPECT_EQ(context.FillRectangle(0, 0, 4, 4, 0xFFFFFFFF, 0, 0), 1);
    StandardTestImage target(32, 16);
    ASSERT_EQ(context.AttachTargetImage(&target, nullptr, nullptr), 0);
    MGLRect viewport{};
    ASSERT_EQ(context.GetViewPort(&viewport), 0);
    EXPECT_EQ(viewport.width, 32);
    EXPECT_EQ(viewport.height, 16);
    EXPECT_EQ(context.FillClearTarget(0xFF102030, 0), 0);
    // The engine's end steps report 1 and -1; a painted shape still answers 0.
    EXPECT_EQ(context.FillRectangle(2, 3, 4, 5, 0xFFFFFFFF, 0, 0), 0);
    const MGLVector2D triangle[3] = {{20, 2}, {30, 2}, {20, 12}};
    EXPECT_EQ(context.FillPolygon(triangle, 3, 0xFF0000FF, 0, 0), 0);
    context.Flush();
    EXPECT_EQ(target.Pixel(0, 0) & 0xFFFFFF, 0x102030u);
    EXPECT_EQ(target.Pixel(3, 4) & 0xFFFFFF, 0xFFFFFFu);
    EXPECT_EQ(target.Pixel(6, 4) & 0xFFFFFF, 0x102030u);  // inclusive end at x = 5
    EXPECT_EQ(target.Pixel(22, 4) & 0xFFFFFF, 0x0000FFu);
    context.DetachTargetImage();
}

TEST(MGLStandardRenderContext, RectangleUnderRotationIsPaintedAsPolygon) {
    MGLStandardRenderContext context;
    StandardTestImage target(64, 64);
    ASSERT_EQ(context.AttachTargetImage(&target, nullptr, nullptr), 0);
    context.FillClearTarget(0xFF000000, 0);
    // A quarter turn about the origin, then moved into the image: the
    // rectangle (0, 0, 20, 10) covers x in (40 - 10, 40) and y in (10, 30).
    context.SetTransformation(MGLAffine(0.0f, 1.0f, -1.0f, 0.0f, 40.0f, 10.0f), 0);
    EXPECT_EQ(context.FillRectangle(0, 0, 20, 10, 0xFFFFFFFF, 0, 0), 0);
    context.Flush();
    EXPECT_EQ(target.Pixel(35, 20) & 0xFFFFFF, 0xFFFFFFu);
    EXPECT_EQ(target.Pixel(45, 20) & 0xFFFFFF, 0u);
    EXPECT_EQ(target.Pixel(35, 35) & 0xFFFFFF, 0u);
    context.DetachTargetImage();
}

TEST(MGLStandardRenderContext, DrawImageTransparencyUnderThePaintState) {
    struct Row {
        uint32_t nParam;
        uint32_t nState;
        int nExpected;  // the drawn white's share of 255
    };
    // 300 draws nothing; 128 under a state of 128 draws at 192 (a quarter).
    const Row rows[] = {{300, 0, 0}, {0, 0, 255}, {128, 128, 64}, {128, 0, 128}};
    for (const Row& row : rows) {
        MGLStandardRenderContext context;
        StandardTestImage target(8, 8), source(4, 4);
        ASSERT_EQ(context.AttachTargetImage(&source, nullptr, nullptr), 0);
        context.FillClearTarget(0xFFFFFFFF, 0);
        context.DetachTargetImage();
        ASSERT_EQ(context.AttachTargetImage(&target, nullptr, nullptr), 0);
        context.FillClearTarget(0xFF000000, 0);
        context.SetTransformation(MGLAffine(), row.nState);
        MGLPaintParam param{};
        param.nFlags = 0x88000000u;  // no alpha blending: the transparency alone
        param.nTransparency = row.nParam;
        EXPECT_EQ(context.DrawImage(param, &source, nullptr), 0);
        context.Flush();
        const int v = int(target.Pixel(1, 1) & 0xFF);
        EXPECT_NEAR(v, row.nExpected, 3) << row.nParam << " " << row.nState;
        context.DetachTargetImage();
    }
}

// A source rectangle whose far edges lie past the 32-bit range (a VM
// program's record) is cut, not wrapped.
TEST(MGLStandardRenderContext, DrawImageClipReachingPastTheIntegerRange) {
    MGLStandardRenderContext context;
    StandardTestImage target(8, 8), source(4, 4);
    ASSERT_EQ(context.AttachTargetImage(&source, nullptr, nullptr), 0);
    context.FillClearTarget(0xFFFFFFFF, 0);
    context.DetachTargetImage();
    ASSERT_EQ(context.AttachTargetImage(&target, nullptr, nullptr), 0);
    context.FillClearTarget(0xFF000000, 0);
    MGLPaintParam param{};
    param.nFlags = 0x88000000u;
    for (const MGLRect& clip : {MGLRect{0, 0, INT32_MAX, INT32_MAX},
                                MGLRect{1633771873, 1633771873, 1633771873, 1633771873}}) {
        context.DrawImage(param, &source, &clip);
    }
    context.Flush();
    EXPECT_EQ(target.Pixel(1, 1) & 0xFF, 0xFFu);
    context.DetachTargetImage();
}

// An image's position is a point of the paint space, like a filled shape's
// corners: the paint transform turns it with the image.
TEST(MGLStandardRenderContext, DrawImagePositionGoesThroughThePaintTransform) {
    struct Row {
        const char* pszName;
        MGLAffine paint;
        MGLPoint position;
        uint32_t nFlags;
        bool bParamShift;  // the parameter's own affine moves the image 2 pixels right
        int32_t x0, y0;    // the image's 4 x 4 pixels in the target
    };
    // A quarter turn maps (u, v) to (40 - v, 10 + u): the source square
    // (10, 4)-(14, 8) lands on (32, 20)-(36, 24), which the engine's
    // transformed draw covers with the rows r of 20 < r <= 24.
    const MGLAffine quarter(0.0f, 1.0f, -1.0f, 0.0f, 40.0f, 10.0f);
    const Row rows[] = {
        {"turned", quarter, {10, 4}, 0, false, 32, 21},
        {"turned, 16.16", quarter, {10 << 16, 4 << 16}, 0x88000040u, false, 32, 21},
        {"turned, moved by the parameter", quarter, {10, 4}, 0, true, 32, 23},
        {"moved only", MGLAffine(1.0f, 0.0f, 0.0f, 1.0f, 5.0f, 7.0f), {10, 4}, 0, false, 15, 11},
    };
    for (const Row& row : rows) {
        MGLStandardRenderContext context;
        StandardTestImage target(64, 64), source(4, 4);
        ASSERT_EQ(context.AttachTargetImage(&source, nullptr, nullptr), 0);
        context.FillClearTarget(0xFFFFFFFF, 0);
        context.DetachTargetImage();
        ASSERT_EQ(context.AttachTargetImage(&target, nullptr, nullptr), 0);
        context.FillClearTarget(0xFF000000, 0);
        context.SetTransformation(row.paint, 0);
        const MGLAffine shift(1.0f, 0.0f, 0.0f, 1.0f, 2.0f, 0.0f);
        MGLPaintParam param{};
        param.nFlags = row.nFlags;
        param.ptPaint = row.position;
        param.pAffine = row.bParamShift ? &shift : nullptr;
        EXPECT_EQ(context.DrawImage(param, &source, nullptr), 0) << row.pszName;
        context.Flush();
        int nWhite = 0, nInside = 0;
        for (int32_t y = 0; y < 64; ++y) {
            for (int32_t x = 0; x < 64; ++x) {
                if ((target.Pixel(x, y) & 0xFFFFFF) != 0xFFFFFFu) {
                    continue;
                }
                ++nWhite;
                nInside += x >= row.x0 && x < row.x0 + 4 && y >= row.y0 && y < row.y0 + 4;
            }
        }
        EXPECT_EQ(nWhite, 16) << row.pszName;
        EXPECT_EQ(nInside, 16) << row.pszName;
        context.DetachTargetImage();
    }
}

// A mesh is drawn triangle by triangle: each triangle shows its own part of
// the source under its own mapping, clipped to itself. A grid whose border is
// pinned and whose inner points are bent sideways is drawn as the paint
// context draws it, under a paint transform too, and with a source rectangle
// that chooses the part of the image the regular source grid covers.
TEST(MGLStandardRenderContext, DrawMeshPaintsEveryTriangleOfAWarpedGrid) {
    struct Row {
        const char* pszName;
        MGLAffine paint;
        MGLRect clip;  // width 0: the whole source
    };
    const Row rows[] = {
        {"pinned border, bent inside", MGLAffine(), {0, 0, 0, 0}},
        {"under a moving paint transform",
         MGLAffine(1.0f, 0.0f, 0.0f, 1.0f, 5.0f, 3.0f),
         {0, 0, 0, 0}},
        {"source rectangle", MGLAffine(), {16, 8, 24, 16}},
    };
    constexpr int32_t kW = 48, kH = 32, kColumns = 6, kRows = 4;
    // Every source pixel tells where it comes from.
    StandardTestImage source(kW, kH);
    {
        MGLImageBufferInfo info{};
        auto* p = static_cast<uint8_t*>(source.LockBuffer(&info, lockWrite, nullptr));
        for (int32_t y = 0; y < kH; ++y) {
            auto* row = reinterpret_cast<uint32_t*>(p + int64_t(y) * info.pitchLine);
            for (int32_t x = 0; x < kW; ++x) {
                row[x] = 0xFF000000u | uint32_t(x) << 16 | uint32_t(y) << 8 | 0x5Au;
            }
        }
        source.UnlockBuffer(lockWrite);
    }
    std::vector<MGLVector2D> mesh;
    for (int32_t r = 0; r <= kRows; ++r) {
        for (int32_t c = 0; c <= kColumns; ++c) {
            const bool bBorder = r == 0 || r == kRows || c == 0 || c == kColumns;
            mesh.push_back(
                {float(c * kW / kColumns) + (bBorder ? 0.0f : 6.0f * std::sin(float(r) * 0.8f)),
                 float(r * kH / kRows)});
        }
    }
    for (const Row& row : rows) {
        const bool bClip = row.clip.width > 0;
        const MGLRect area = bClip ? row.clip : MGLRect{0, 0, kW, kH};
        MGLStandardRenderContext context;
        StandardTestImage target(kW + 8, kH + 8);
        ASSERT_EQ(context.AttachTargetImage(&target, nullptr, nullptr), 0);
        context.FillClearTarget(0, 0);
        context.SetTransformation(row.paint, 0);
        MGLPaintParam param{};
        EXPECT_EQ(context.DrawMesh(mesh.data(), nullptr, kColumns, kRows, param, &source,
                                   bClip ? &row.clip : nullptr),
                  0)
            << row.pszName;
        context.Finish();
        context.DetachTargetImage();
        const std::vector<uint32_t> pixels = target.Pixels();
        // Each pixel whose sample point lies well inside a triangle holds the
        // source pixel that point maps back to.
        size_t nChecked = 0, nWrong = 0;
        for (int32_t r = 0; r < kRows; ++r) {
            for (int32_t c = 0; c < kColumns; ++c) {
                auto at = [&](int32_t i, int32_t j) {
                    return mesh[size_t(i * (kColumns + 1) + j)];
                };
                auto from = [&](int32_t i, int32_t j) {
                    return MGLVector2D{float(area.x) + float(j * area.width) / float(kColumns),
                                       float(area.y) + float(i * area.height) / float(kRows)};
                };
                const MGLVector2D tris[2][2][3] = {
                    {{at(r, c), at(r, c + 1), at(r + 1, c)},
                     {from(r, c), from(r, c + 1), from(r + 1, c)}},
                    {{at(r, c + 1), at(r + 1, c), at(r + 1, c + 1)},
                     {from(r, c + 1), from(r + 1, c), from(r + 1, c + 1)}}};
                for (const auto& t : tris) {
                    const MGLVector2D* d = t[0];
                    const double area2 = double(d[1].x - d[0].x) * (d[2].y - d[0].y) -
                                         double(d[1].y - d[0].y) * (d[2].x - d[0].x);
                    for (int32_t y = 0; y < kH; ++y) {
                        for (int32_t x = 0; x < kW; ++x) {
                            const double px = x, py = y;
                            double b[3];
                            bool bInside = true;
                            for (int k = 0; k < 3; ++k) {
                                const MGLVector2D& e0 = d[(k + 1) % 3];
                                const MGLVector2D& e1 = d[(k + 2) % 3];
                                b[k] = (double(e1.x - e0.x) * (py - e0.y) -
                                        double(e1.y - e0.y) * (px - e0.x)) /
                                       area2;
                                // At least a pixel away from the edge.
                                const double len = std::hypot(e1.x - e0.x, e1.y - e0.y);
                                bInside = bInside && b[k] * std::fabs(area2) / len >= 1.0;
                            }
                            if (!bInside) {
                                continue;
                            }
                            const double sx =
                                b[0] * t[1][0].x + b[1] * t[1][1].x + b[2] * t[1][2].x;
                            const double sy =
                                b[0] * t[1][0].y + b[1] * t[1][1].y + b[2] * t[1][2].y;
                            const int32_t tx = x + int32_t(row.paint.m4);
                            const int32_t ty = y + int32_t(row.paint.m5);
                            const uint32_t v = pixels[size_t(ty * (kW + 8) + tx)];
                            const double gx = double((v >> 16) & 0xFF) + 0.5;
                            const double gy = double((v >> 8) & 0xFF) + 0.5;
                            ++nChecked;
                            nWrong += (v >> 24) != 0xFF || (v & 0xFF) != 0x5A ||
                                      std::fabs(gx - sx) > 1.0 || std::fabs(gy - sy) > 1.0;
                        }
                    }
                }
            }
        }
        EXPECT_GT(nChecked, size_t(kW * kH / 4)) << row.pszName;
        EXPECT_EQ(nWrong, 0u) << row.pszName;
        // The triangles tile the grid: every pixel whose sample point lies in
        // it is painted, and nothing else. (The engine samples column x at x
        // and row y on a line just above y, so the grid's pixels are the
        // columns 0 to 47 and the rows 1 to 32, and row 0 as well where the
        // grid's top lies on the target's top row.)
        size_t nOutside = 0, nHoles = 0;
        for (int32_t y = 0; y < kH + 8; ++y) {
            for (int32_t x = 0; x < kW + 8; ++x) {
                const int32_t gx = x - int32_t(row.paint.m4), gy = y - int32_t(row.paint.m5);
                const bool bGrid =
                    gx >= 0 && gx < kW && (gy > 0 || (gy == 0 && y == 0)) && gy <= kH;
                const bool bPainted = pixels[size_t(y * (kW + 8) + x)] != 0;
                nOutside += !bGrid && bPainted;
                nHoles += bGrid && !bPainted;
            }
        }
        EXPECT_EQ(nOutside, 0u) << row.pszName;
        EXPECT_EQ(nHoles, 0u) << row.pszName;
    }
}

// Colours are premultiplied, and the paint state's transparency scales all
// four channels: a blended fill adds the colour once over d * (256 - A) / 256.
TEST(MGLStandardRenderContext, TranslucentFillsBlendTheirPremultipliedColourOnce) {
    struct Row {
        const char* pszName;
        bool bTurned;  // painted through the polygon path
        uint32_t argb;
        uint32_t nState;
        uint32_t nExpected;
    };
    // Over 0x204060: 0xFFC0C000 at state 64 is 0xBF909000, giving
    // (0x20, 0x40, 0x60) * 65 / 256 + (0x90, 0x90, 0); 0x80402000 gives
    // (0x20, 0x40, 0x60) / 2 + (0x40, 0x20, 0).
    const Row rows[] = {
        {"opaque colour under a translucent state", false, 0xFFC0C000u, 64, 0x98A018u},
        {"the same through the polygon path", true, 0xFFC0C000u, 64, 0x98A018u},
        {"translucent colour", false, 0x80402000u, 0, 0x504030u},
        {"translucent colour, polygon path", true, 0x80402000u, 0, 0x504030u},
        {"opaque colour", false, 0xFFC0C000u, 0, 0xC0C000u},
    };
    for (const Row& row : rows) {
        MGLStandardRenderContext context;
        StandardTestImage target(64, 64);
        ASSERT_EQ(context.AttachTargetImage(&target, nullptr, nullptr), 0);
        context.FillClearTarget(0xFF204060, 0);
        // Both place the rectangle over (35, 20).
        context.SetTransformation(row.bTurned ? MGLAffine(0.0f, 1.0f, -1.0f, 0.0f, 40.0f, 10.0f)
                                              : MGLAffine(1.0f, 0.0f, 0.0f, 1.0f, 30.0f, 15.0f),
                                  row.nState);
        EXPECT_EQ(context.FillRectangle(0, 0, 20, 10, row.argb, 0, 0), 0) << row.pszName;
        context.Flush();
        EXPECT_EQ(target.Pixel(35, 20) & 0xFFFFFF, row.nExpected) << row.pszName;
        EXPECT_EQ(target.Pixel(2, 2) & 0xFFFFFF, 0x204060u) << row.pszName;
        context.DetachTargetImage();
    }
}

TEST(MGLStandardRenderContext, ComputedNormalsSumTheFaceNormals) {
    // Two triangles sharing vertex 0: one facing -z, one facing -x.
    const VSLPoint4 positions[5] = {
        {0, 0, 0, 0}, {0, 1, 0, 0}, {1, 0, 0, 0}, {0, 0, 1, 0}, {0, 1, 0, 0}};
    const uint32_t faces[6] = {0, 1, 2, 0, 3, 4};
    VSLPoint4 normals[5];
    MGLRenderPolygonInterface::ComputeVertexNormals(normals, positions, 5, faces, 2);
    const float s = 1.0f / std::sqrt(2.0f);
    EXPECT_NEAR(normals[0].x, -s, 1e-6);
    EXPECT_NEAR(normals[0].y, 0.0f, 1e-6);
    EXPECT_NEAR(normals[0].z, -s, 1e-6);
    EXPECT_NEAR(normals[2].z, -1.0f, 1e-6);
    EXPECT_NEAR(normals[3].x, -1.0f, 1e-6);
    // A degenerate face leaves its vertices at zero.
    const uint32_t flat[3] = {0, 1, 4};
    MGLRenderPolygonInterface::ComputeVertexNormals(normals, positions, 5, flat, 1);
    EXPECT_EQ(normals[0].x, 0.0f);
    EXPECT_EQ(normals[0].y, 0.0f);
    EXPECT_EQ(normals[0].z, 0.0f);
}

// One triangle in front of the eye.
const S3DFloatVector4 kTrianglePositions[3] = {
    {-50, -50, 400, 0}, {50, -50, 400, 0}, {0, 50, 400, 0}};
const uint32_t kTriangleIndices[3] = {0, 1, 2};

TEST(MGLStandardRenderContext, GeometryChecksAndSides) {
    MGLStandardRenderContext context;
    context.SetThreadMode(1);
    StandardTestImage target(64, 48);
    ASSERT_EQ(context.AttachTargetImage(&target, nullptr, nullptr), 0);
    context.SetProjectionScreen(S3DProjectionScreen{32.0f, 24.0f, 64.0f}, 1.0, 1.0);
    E3DRenderPolygon& polygon = context.GetPolygonRenderer();
    S3DMaterial single;
    S3DMaterial both;
    both.EnableBackSurfaceAttribute(true);
    struct Row {
        const char* pszName;
        S3DMaterial* pMaterial;
        uint32_t nKind, nIndices, nVertices;
        const uint32_t* pIndices;
        int nResult;
        uint32_t nRecords;
    };
    const uint32_t bad[3] = {0, 1, 3};
    const Row rows[] = {
        {"triangle", &single, 4, 3, 3, kTriangleIndices, 0, 1},
        {"two-sided", &both, 4, 3, 3, kTriangleIndices, 0, 2},
        {"null material: the stock lit one, both faces in one pass", nullptr, 4, 3, 3,
         kTriangleIndices, 0, 1},
        {"strip", &single, 5, 0, 3, nullptr, 0, 1},
        {"unknown kind", &single, 3, 3, 3, kTriangleIndices, 3, 0},
        {"index out of range", &single, 4, 3, 3, bad, 3, 0},
        {"huge vertex count", &single, 4, 3, 0xFFFFFFFFu, kTriangleIndices, 3, 0},
    };
    for (const Row& row : rows) {
        const uint32_t nBefore = polygon.GetListCount(E3DRenderPolygon::kDrawList);
        EXPECT_EQ(context.AddIndexedPrimitiveList(row.pMaterial, 0, row.nKind, row.nIndices,
                                                  row.nVertices, kTrianglePositions, nullptr,
                                                  nullptr, nullptr, row.pIndices),
                  row.nResult)
            << row.pszName;
        EXPECT_EQ(polygon.GetListCount(E3DRenderPolygon::kDrawList) - nBefore, row.nRecords)
            << row.pszName;
    }
    EXPECT_EQ(context.AddIndexedTriangleList(&single, 0, 1, 3, nullptr, nullptr, nullptr, nullptr,
                                             kTriangleIndices),
              3);
    context.Flush();
    EXPECT_EQ(polygon.GetListCount(E3DRenderPolygon::kDrawList), 0u);
    context.DetachTargetImage();
}

TEST(MGLStandardRenderContext, TexturedTriangleReadsTheImageThroughItsCache) {
    MGLStandardRenderContext context;
    context.SetThreadMode(1);
    StandardTestImage target(64, 48), texture(8, 8);
    ASSERT_EQ(context.AttachTargetImage(&texture, nullptr, nullptr), 0);
    context.FillClearTarget(0xFFFF0000, 0);  // red
    context.DetachTargetImage();
    ASSERT_EQ(context.AttachTargetImage(&target, nullptr, nullptr), 0);
    context.SetProjectionScreen(S3DProjectionScreen{32.0f, 24.0f, 64.0f}, 1.0, 1.0);
    context.FillClearTarget(0xFF000000, 0);
    S3DSurfaceAttribute a;
    a.nFlags = 0x1000;  // texture mapping
    S3DMaterial material(a);
    material.SetTexture(0, &texture, 0, 1.0f, 0.0f, nullptr);
    const float uv[6] = {0, 0, 7, 0, 3, 7};
    ASSERT_EQ(context.AddIndexedTriangleList(&material, 0, 1, 3, kTrianglePositions, nullptr, uv,
                                             nullptr, kTriangleIndices),
              0);
    context.Flush();
    const uint32_t v = target.Pixel(32, 24);
    EXPECT_GT((v >> 16) & 0xFF, 0x80u) << std::hex << v;
    EXPECT_LT(v & 0xFFFF, 0x4040u) << std::hex << v;
    // The image carries the cache now, and a second call reuses it.
    MGLImageBuffer* pBuffer = nullptr;
    EXPECT_NE(
        texture.GetBufferInterface(MGLImageE3DTexture::kInterfaceKind, &pBuffer, nullptr, false),
        nullptr);
    context.DetachTargetImage();
}

TEST(MGLStandardRenderContext, LightRecordsAmbientThenFogAllZeroedFirst) {
    MGLStandardRenderContext context;
    S3DLightEntry lights[2];
    lights[0].nKind = s3dLightPoint;
    lights[0].rgbColor = 0x808080;
    lights[0].rStrength = 2.0f;
    lights[0].vPosition[0] = 1.0f;
    lights[0].vPosition[1] = 2.0f;
    lights[0].vPosition[2] = 3.0f;
    lights[1].nKind = s3dLightAmbient;
    lights[1].rgbColor = 0x202020;
    context.SetLightEntries(lights, 2);
    context.SetFog(0x112233, 100.0, 300.0);
    context.EnableFog(true);
    uint32_t n = 0;
    const VSLLightEntry* p = context.GetLightRecords(&n);
    ASSERT_EQ(n, 3u);
    EXPECT_EQ(p[0].nKind, uint32_t(VSL_LIGHT_POINT));
    EXPECT_EQ(p[0].vector[2], 3.0f);
    EXPECT_EQ(p[1].nKind, uint32_t(VSL_LIGHT_AMBIENT));
    EXPECT_EQ(p[1].fIntensity, 1.0f);
    // Nothing carried over from the point light before it.
    EXPECT_EQ(p[1].fFogStart, 0.0f);
    EXPECT_EQ(p[1].vector[0], 0.0f);
    EXPECT_EQ(p[1].vector[2], 0.0f);
    EXPECT_EQ(p[2].nKind, uint32_t(VSL_LIGHT_FOG));
    EXPECT_EQ(p[2].fIntensity, 200.0f);
    EXPECT_EQ(p[2].fFogStart, 100.0f);
    EXPECT_EQ(p[2].vector[0], 0.0f);
    EXPECT_EQ(p[2].color[0], 0x33);
    context.EnableFog(false);
    context.GetLightRecords(&n);
    EXPECT_EQ(n, 2u);
}

// The fixed scene: 2D fills and an image under a rotated paint transform, a
// lit, fogged mesh and a two-sided one.
std::vector<uint32_t> RenderStandardScene(uint32_t nThreadMode, int32_t w, int32_t h) {
    MGLStandardRenderContext context;
    context.SetThreadMode(nThreadMode);
    StandardTestImage target(w, h), depth(w, h), source(16, 16);
    EXPECT_EQ(context.AttachTargetImage(&source, nullptr, nullptr), 0);
    context.FillClearTarget(0xFF30C060, 0);
    context.FillRectangle(4, 4, 8, 8, 0xFFE02020, 0, 0);
    context.DetachTargetImage();
    EXPECT_EQ(context.AttachTargetImage(&target, &depth, nullptr), 0);
    S3DTest::SetUpLitView(context, w, h, true);
    context.FillClearTarget(0xFF204060, 0);

    // A bumpy grid of 24 x 16 cells.
    const int nx = 24, ny = 16;
    std::vector<S3DFloatVector4> pos;
    std::vector<S3DColorTransform> colors;
    for (int j = 0; j <= ny; ++j) {
        for (int i = 0; i <= nx; ++i) {
            const float x = float(i - nx / 2) * 20.0f, y = float(j - ny / 2) * 20.0f;
            pos.push_back({x, y + 40.0f * std::sin(float(i) * 0.4f),
                           420.0f + 15.0f * float(j) + 30.0f * std::cos(float(j) * 0.7f), 0});
            S3DColorTransform c;
            c.m_rgbMul = 0;
            c.m_rgbAdd = 0x103050u + uint32_t(i * 8) * 0x10000u;
            colors.push_back(c);
        }
    }
    std::vector<uint32_t> idx = S3DTest::GridTriangleIndices(nx, ny);
    S3DSurfaceAttribute lit;
    lit.nFlags = 0x1;
    lit.nDiffusion = 256;
    lit.nSpecular = 64;
    lit.nSpecularSize = 8;
    S3DMaterial mesh(lit);
    EXPECT_EQ(
        context.AddIndexedTriangleList(&mesh, 0, uint32_t(idx.size() / 3), uint32_t(pos.size()),
                                       pos.data(), nullptr, nullptr, colors.data(), idx.data()),
        0);
    S3DMaterial twoSided(lit);
    twoSided.EnableBackSurfaceAttribute(true);
    const double turn[9] = {0.8, 0, 0.6, 0, 1, 0, -0.6, 0, 0.8};
    const double at[3] = {-60, -40, 300};
    context.PushTransformation();
    context.SetMatrixTransformation(turn, at, nullptr, 0);
    const S3DFloatVector4 quad[4] = {
        {-40, -40, 0, 0}, {40, -40, 0, 0}, {-40, 40, 0, 0}, {40, 40, 0, 0}};
    EXPECT_EQ(context.AddTriangleStrip(&twoSided, 0, 2, quad, nullptr, nullptr, nullptr), 0);
    context.PopTransformation();
    context.Flush();
    // 2D on top, under a rotated paint transform.
    context.SetTransformation(MGLAffine(0.8f, 0.6f, -0.6f, 0.8f, float(w) * 0.7f, 10.0f), 64);
    context.FillRectangle(0, 0, 40, 20, 0xC0FFFF00, 0, 0);
    MGLPaintParam param{};
    param.ptPaint = {10, 30};
    context.DrawImage(param, &source, nullptr);
    context.Flush();
    context.DetachTargetImage();
    return target.Pixels();
}

// The largest difference of one channel between two pictures, and the
// number of pixels that differ at all.
struct StandardPictureDifference {
    int nMaxChannel = 0;
    size_t nPixels = 0;
};

StandardPictureDifference CompareStandardPictures(const std::vector<uint32_t>& a,
                                                  const std::vector<uint32_t>& b) {
    StandardPictureDifference d;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
        if (a[i] == b[i]) {
            continue;
        }
        ++d.nPixels;
        for (int s = 0; s < 32; s += 8) {
            const int da = int((a[i] >> s) & 0xFF) - int((b[i] >> s) & 0xFF);
            d.nMaxChannel = std::max(d.nMaxChannel, da < 0 ? -da : da);
        }
    }
    return d;
}

// Every thread mode draws the scene, an unknown mode (5) too.
TEST(MGLStandardRenderContext, EveryThreadModeRendersTheScene) {
    const std::vector<uint32_t> one = RenderStandardScene(1, 320, 240);
    // Something was drawn besides the clear colour.
    size_t nOther = 0;
    for (uint32_t v : one) {
        nOther += (v & 0xFFFFFF) != 0x204060u;
    }
    EXPECT_GT(nOther, size_t(320 * 240 / 4));
    for (uint32_t nMode : {2u, 0u, 5u}) {
        const std::vector<uint32_t> other = RenderStandardScene(nMode, 320, 240);
        ASSERT_EQ(other.size(), one.size());
        EXPECT_LT(CompareStandardPictures(one, other).nPixels, one.size() / 10)
            << "thread mode " << nMode;
    }
}

// The render threads draw slabs of the target; the engine sets up a primitive
// that crosses a slab's edge against the whole frame, so that every mode
// gives the bits of the one-thread picture.
TEST(MGLStandardRenderContext, EveryThreadModeRendersTheSameBits) {
    const std::vector<uint32_t> one = RenderStandardScene(1, 320, 240);
    for (uint32_t nMode : {2u, 0u}) {
        const std::vector<uint32_t> other = RenderStandardScene(nMode, 320, 240);
        EXPECT_EQ(CompareStandardPictures(one, other).nPixels, 0u) << "thread mode " << nMode;
    }
}

// A context in the given thread mode drawing to a w x h target with depth,
// its view lit (fogged or not) and the target cleared.
struct StandardLitTarget {
    StandardLitTarget(uint32_t nThreadMode, int32_t w, int32_t h, bool bFog)
        : target(w, h), depth(w, h) {
        context.SetThreadMode(nThreadMode);
        EXPECT_EQ(context.AttachTargetImage(&target, &depth, nullptr), 0);
        S3DTest::SetUpLitView(context, w, h, bFog);
        context.FillClearTarget(0xFF204060, 0);
    }
    MGLStandardRenderContext context;
    StandardTestImage target, depth;
};

// A fogged grid of 120 x 80 cells (9,801 vertices: its transform, copies
// and lighting are shared with the render threads) with the given highlight,
// with normals of its own or computed ones.
std::vector<uint32_t> RenderStandardLargeMesh(uint32_t nThreadMode, int32_t nSpecular,
                                              bool bNormals) {
    const int32_t w = 320, h = 240;
    StandardLitTarget scene(nThreadMode, w, h, true);
    MGLStandardRenderContext& context = scene.context;
    StandardTestImage& target = scene.target;
    const int nx = 120, ny = 80;
    std::vector<S3DFloatVector4> pos;
    std::vector<S3DFloatVector4> normals;
    std::vector<S3DColorTransform> colors;
    for (int j = 0; j <= ny; ++j) {
        for (int i = 0; i <= nx; ++i) {
            const float x = float(i - nx / 2) * 4.0f, y = float(j - ny / 2) * 4.0f;
            normals.push_back(
                {0.3f * std::cos(float(i) * 0.15f), 0.2f * std::sin(float(j)), -1, 0});
            pos.push_back({x, y + 30.0f * std::sin(float(i) * 0.15f),
                           420.0f + 3.0f * float(j) + 30.0f * std::cos(float(j) * 0.2f), 0});
            S3DColorTransform c;
            c.m_rgbMul = 0;
            c.m_rgbAdd = 0x103050u + uint32_t(i * 2) * 0x10000u;
            colors.push_back(c);
        }
    }
    std::vector<uint32_t> idx = S3DTest::GridTriangleIndices(nx, ny);
    S3DSurfaceAttribute lit;
    lit.nFlags = 0x1;
    lit.nDiffusion = 256;
    lit.nSpecular = nSpecular;
    lit.nSpecularSize = 8;
    S3DMaterial mesh(lit);
    EXPECT_EQ(context.AddIndexedTriangleList(
                  &mesh, 0, uint32_t(idx.size() / 3), uint32_t(pos.size()), pos.data(),
                  bNormals ? normals.data() : nullptr, nullptr, colors.data(), idx.data()),
              0);
    context.Flush();
    context.DetachTargetImage();
    return target.Pixels();
}

// Large meshes: their vertices moved, copied and lit by every render thread
// and their polygons passed over outside a thread's slab, every mode gives
// the bits of mode 1, with and without highlights and normals.
TEST(MGLStandardRenderContext, LargeMeshesGiveTheSameBitsInEveryThreadMode) {
    for (int32_t nSpecular : {0, 64}) {
        const bool bNormals = nSpecular != 0;
        const std::vector<uint32_t> one = RenderStandardLargeMesh(1, nSpecular, bNormals);
        // The grid covers much of the target.
        size_t nCovered = 0;
        for (uint32_t px : one) {
            nCovered += (px & 0xFFFFFF) != 0x204060;
        }
        EXPECT_GT(nCovered, one.size() / 3);
        for (uint32_t nMode : {2u, 0u}) {
            const std::vector<uint32_t> other = RenderStandardLargeMesh(nMode, nSpecular, bNormals);
            EXPECT_EQ(CompareStandardPictures(one, other).nPixels, 0u)
                << "thread mode " << nMode << ", specular " << nSpecular;
        }
    }
}

// A large colour clear of a 32-bit target, written four pixels at a time and
// shared by the render threads, paints exactly the view port with the
// colour's bits, as the engine's own fill does for a smaller clear; the
// pixels around it keep theirs, in every thread mode.
TEST(MGLStandardRenderContext, SharedColourClearPaintsTheBitsOfTheEngineFill) {
    const int32_t w = 700, h = 500;
    const MGLRect ports[] = {
        {13, 7, 638, 464},  // 296,032 pixels: written directly
        {13, 7, 501, 498},  // 249,498 pixels: the engine's fill
        {0, 0, w, h},
    };
    auto pattern = [](int32_t x, int32_t y) {
        return uint32_t(x * 2654435761u) ^ uint32_t(y * 40503u);
    };
    auto render = [&](uint32_t nThreadMode, const MGLRect& port) {
        MGLStandardRenderContext context;
        context.SetThreadMode(nThreadMode);
        StandardTestImage target(w, h), depth(w, h);
        MGLImageBufferInfo info{};
        auto* p = static_cast<uint8_t*>(target.LockBuffer(&info, lockReadWrite, nullptr));
        for (int32_t y = 0; y < h; ++y) {
            for (int32_t x = 0; x < w; ++x) {
                const uint32_t v = pattern(x, y);
                std::memcpy(p + int64_t(y) * info.pitchLine + 4 * x, &v, 4);
            }
        }
        target.UnlockBuffer(lockReadWrite);
        EXPECT_EQ(context.AttachTargetImage(&target, &depth, &port), 0);
        EXPECT_EQ(context.FillClearTarget(0x80A1B2C3, 1), 0);
        context.DetachTargetImage();
        return target.Pixels();
    };
    for (const MGLRect& port : ports) {
        const std::vector<uint32_t> one = render(1, port);
        size_t nWrong = 0;
        for (int32_t y = 0; y < h; ++y) {
            for (int32_t x = 0; x < w; ++x) {
                const bool bInside = x >= port.x && x < port.x + port.width && y >= port.y &&
                                     y < port.y + port.height;
                nWrong += one[size_t(y) * w + size_t(x)] != (bInside ? 0x80A1B2C3u : pattern(x, y));
            }
        }
        EXPECT_EQ(nWrong, 0u) << port.width << " x " << port.height;
        for (uint32_t nMode : {2u, 0u}) {
            EXPECT_EQ(CompareStandardPictures(one, render(nMode, port)).nPixels, 0u)
                << "thread mode " << nMode << ", " << port.width << " x " << port.height;
        }
    }
}

// The view transform of a mesh's vertices, two at a time, gives the floats of
// its definition worked one coordinate at a time: any range start and length,
// negative zeros, huge, tiny and non-finite coordinates.
TEST(MGLStandardRenderContext, VertexTransformGivesTheFloatsOfItsDefinition) {
    uint64_t state = 99;
    auto next = [&state]() {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return uint32_t(state >> 32);
    };
    auto value = [&]() {
        const uint32_t r = next();
        if (r % 17 == 0) {
            const float special[] = {-0.0f, 0.0f, INFINITY, -INFINITY, NAN, 1e30f, -1e-30f, 3e38f};
            return special[r / 17 % 8];
        }
        return std::ldexp(float(int32_t(next()) >> 8), int(r % 40) - 30);
    };
    const uint32_t n = 301;
    std::vector<S3DFloatVector4> pos(n), nrm(n);
    for (uint32_t i = 0; i < n; ++i) {
        pos[i] = {value(), value(), value(), value()};
        nrm[i] = {value(), value(), value(), value()};
    }
    size_t nDiffering = 0;
    for (int nCase = 0; nCase < 40; ++nCase) {
        double m[9], o[3];
        for (double& d : m) {
            d = nCase == 0 ? 0.0 : double(value()) * (1.0 + double(next()) * 0x1p-40);
        }
        for (double& d : o) {
            d = nCase % 3 == 0 ? -0.0 : double(value()) * 1.000001;
        }
        const uint32_t nFirst = uint32_t(nCase) % 5, nEnd = n - uint32_t(nCase) % 4;
        std::vector<VSLPoint4> gotPos(n, VSLPoint4{7, 7, 7, 7}), gotNrm(n, VSLPoint4{7, 7, 7, 7});
        MGLRenderPolygonInterface::TransformVertices(m, o, pos.data(), nrm.data(), gotPos.data(),
                                                     gotNrm.data(), nFirst, nEnd);
        for (uint32_t i = 0; i < n; ++i) {
            VSLPoint4 wantPos{7, 7, 7, 7}, wantNrm{7, 7, 7, 7};
            if (i >= nFirst && i < nEnd) {
                const float* p = &pos[i].x;
                const float* v = &nrm[i].x;
                for (int r = 0; r < 3; ++r) {
                    (&wantPos.x)[r] =
                        float(m[3 * r] * p[0] + m[3 * r + 1] * p[1] + m[3 * r + 2] * p[2] + o[r]);
                    (&wantNrm.x)[r] =
                        float(m[3 * r] * v[0] + m[3 * r + 1] * v[1] + m[3 * r + 2] * v[2]);
                }
                wantPos.w = wantNrm.w = 0.0f;
            }
            // Bit for bit; a NaN is a NaN (its payload aside).
            auto same = [](const VSLPoint4& a, const VSLPoint4& b) {
                for (int k = 0; k < 4; ++k) {
                    const float x = (&a.x)[k], y = (&b.x)[k];
                    if (!(std::isnan(x) && std::isnan(y)) && std::memcmp(&x, &y, 4) != 0) {
                        return false;
                    }
                }
                return true;
            };
            nDiffering += !same(gotPos[i], wantPos);
            nDiffering += !same(gotNrm[i], wantNrm);
        }
    }
    EXPECT_EQ(nDiffering, 0u);
}

// A depth buffer large enough for the render threads to clear it together
// gets the far depth inside the view port, and nothing outside it, in every
// thread mode: the view port's rows are split anywhere along a row.
TEST(MGLStandardRenderContext, LargeDepthClearsFillTheViewPortInEveryThreadMode) {
    const int32_t w = 700, h = 500;
    const MGLRect viewport{31, 17, 601, 451};  // 271,051 pixels: shared
    for (uint32_t nMode : {1u, 2u, 0u}) {
        MGLStandardRenderContext context;
        context.SetThreadMode(nMode);
        StandardTestImage target(w, h), depth(w, h);
        MGLImageBufferInfo info{};
        auto* p = static_cast<uint8_t*>(depth.LockBuffer(&info, lockWrite, nullptr));
        ASSERT_NE(p, nullptr);
        for (int32_t y = 0; y < h; ++y) {
            std::fill_n(reinterpret_cast<uint32_t*>(p + int64_t(y) * info.pitchLine), w,
                        0x11223344u);
        }
        depth.UnlockBuffer(lockWrite);
        ASSERT_EQ(context.AttachTargetImage(&target, &depth, &viewport), 0);
        EXPECT_EQ(context.FillClearTarget(0xFF000000, 2), 0);
        context.DetachTargetImage();
        const std::vector<uint32_t> z = depth.Pixels();
        size_t nWrong = 0;
        for (int32_t y = 0; y < h; ++y) {
            for (int32_t x = 0; x < w; ++x) {
                const bool bInside = x >= viewport.x && x < viewport.x + viewport.width &&
                                     y >= viewport.y && y < viewport.y + viewport.height;
                nWrong += z[size_t(y) * w + x] != (bInside ? 0x7F000000u : 0x11223344u);
            }
        }
        EXPECT_EQ(nWrong, 0u) << "thread mode " << nMode;
    }
}

// Small triangles packed into the top quarter of a 320 x 240 target in two
// layers (12,720 vertices) over a quad that covers the whole target; the
// slab lines of the draw in *pLines.
std::vector<uint32_t> RenderStandardTopHeavyMesh(uint32_t nThreadMode,
                                                 std::vector<int32_t>* pLines) {
    const int32_t w = 320, h = 240;
    StandardLitTarget scene(nThreadMode, w, h, false);
    MGLStandardRenderContext& context = scene.context;
    StandardTestImage& target = scene.target;
    // Screen points back into view space at depth z (centre w/2, h/2,
    // distance 0.8 w).
    const float d = float(w) * 0.8f;
    auto at = [&](float sx, float sy, float z) {
        return S3DFloatVector4{(sx - float(w) / 2) * z / d, (sy - float(h) / 2) * z / d, z, 0};
    };
    const S3DFloatVector4 quad[4] = {at(-10, -10, 600), at(330, -10, 640), at(-10, 250, 600),
                                     at(330, 250, 640)};
    S3DSurfaceAttribute lit;
    lit.nFlags = 0x1;
    lit.nDiffusion = 256;
    S3DMaterial material(lit);
    EXPECT_EQ(context.AddTriangleStrip(&material, 0, 2, quad, nullptr, nullptr, nullptr), 0);
    std::vector<S3DFloatVector4> pos, normals;
    std::vector<S3DColorTransform> colors;
    std::vector<uint32_t> idx;
    for (int layer = 0; layer < 2; ++layer) {
        const float z = layer == 0 ? 300.0f : 310.0f;
        for (int cy = 0; cy < 20; ++cy) {
            for (int cx = 0; cx < 106; ++cx) {
                const float sx = 1.0f + 3.0f * float(cx) + 0.5f * float(layer);
                const float sy = 1.0f + 3.0f * float(cy);
                const uint32_t base = uint32_t(pos.size());
                pos.push_back(at(sx, sy, z));
                pos.push_back(at(sx + 2.5f, sy + 0.3f, z + 1.0f));
                pos.push_back(at(sx + 0.4f, sy + 2.5f, z + 2.0f));
                for (int k = 0; k < 3; ++k) {
                    normals.push_back({0.2f * std::sin(float(cx + k)), 0.1f, -1, 0});
                    S3DColorTransform c;
                    c.m_rgbMul = 0;
                    c.m_rgbAdd = 0x304050u + uint32_t((cx * 5 + cy * 3 + k) & 0x7F) * 0x010201u;
                    colors.push_back(c);
                }
                idx.insert(idx.end(), {base, base + 1, base + 2});
            }
        }
    }
    EXPECT_EQ(context.AddIndexedTriangleList(&material, 0, uint32_t(idx.size() / 3),
                                             uint32_t(pos.size()), pos.data(), normals.data(),
                                             nullptr, colors.data(), idx.data()),
              0);
    context.Flush();
    *pLines = context.GetPolygonRenderer().GetLastSlabLines();
    context.DetachTargetImage();
    return target.Pixels();
}

// A large mesh whose polygons crowd into the top rows: with two or more
// render threads the slabs follow the work (the first slab ends in the
// crowded rows, not halfway down), and every mode gives the bits of mode 1.
TEST(MGLStandardRenderContext, SlabsFollowTheWorkOfLargeMeshesWithTheSameBits) {
    std::vector<int32_t> lines;
    const std::vector<uint32_t> one = RenderStandardTopHeavyMesh(1, &lines);
    size_t nLit = 0;
    for (size_t i = 0; i < 60 * 320; ++i) {
        nLit += (one[i] & 0xFFFFFF) != 0x204060;
    }
    EXPECT_GT(nLit, size_t(50 * 320));
    for (uint32_t nMode : {2u, 0u}) {
        const std::vector<uint32_t> other = RenderStandardTopHeavyMesh(nMode, &lines);
        EXPECT_EQ(CompareStandardPictures(one, other).nPixels, 0u) << "thread mode " << nMode;
        if (lines.size() < 3) {
            continue;  // one slab (one processor)
        }
        EXPECT_EQ(lines.front(), 0);
        EXPECT_EQ(lines.back(), 240);
        // Half the work lies in the top quarter.
        EXPECT_LT(lines[lines.size() / 2], 60) << "thread mode " << nMode;
        for (size_t i = 1; i < lines.size(); ++i) {
            EXPECT_GE(lines[i] - lines[i - 1], 1);
        }
    }
}

}  // namespace

namespace {

// A render buffer that notes the range it is asked to draw.
class StandardRangeSpyBuffer : public S3DRenderBuffer {
public:
    int RenderBufferTo(S3DRenderBufferInterface* pTarget, uint64_t nMaterialMask, uint32_t nFirst,
                       int32_t nEnd, uint32_t nInstances, const float* pInstanceMatrices,
                       const S3DColorTransform* pInstanceColors) override {
        ranges.push_back({int32_t(nFirst), nEnd});
        return S3DRenderBuffer::RenderBufferTo(pTarget, nMaterialMask, nFirst, nEnd, nInstances,
                                               pInstanceMatrices, pInstanceColors);
    }
    std::vector<std::pair<int32_t, int32_t>> ranges;
};

}  // namespace

// A vertex buffer's range arrives as render buffers hand on their references
// and runs: a first and an end mesh, the end not drawn (negative: all).
TEST(MGLStandardRenderContext, VertexBufferRangeIsAFirstAndAnEndMesh) {
    MGLStandardRenderContext context;
    StandardRangeSpyBuffer buffer;
    const struct {
        uint32_t nFirst;
        int32_t nEnd;
    } kCases[] = {{1, 3}, {0, 3}, {2, -1}, {0, 0}};
    for (const auto& c : kCases) {
        buffer.ranges.clear();
        EXPECT_EQ(
            context.AddVertexBuffer(nullptr, 0, &buffer, c.nFirst, c.nEnd, 0, nullptr, nullptr), 0);
        ASSERT_EQ(buffer.ranges.size(), 1u);
        EXPECT_EQ(buffer.ranges[0].first, int32_t(c.nFirst));
        EXPECT_EQ(buffer.ranges[0].second, c.nEnd);
    }
    EXPECT_EQ(context.AddVertexBuffer(nullptr, 0, nullptr, 0, -1, 0, nullptr, nullptr), 3);
}

// A picture with straight alpha (the PNG codec's ARGB, alpha not multiplied
// into the colour) blends by its alpha, as the OpenGL renderer and the paint
// buffer draw it: a transparent pixel leaves the target, whatever colour it
// carries; a half-transparent white mixes half and half; an opaque red
// covers. Placed and turned, smoothed and not.
TEST(MGLStandardRenderContext, DrawImageOfStraightAlphaBlendsByItsAlpha) {
    const struct {
        const char* pszName;
        MGLAffine affine;
        uint32_t nFlags;
        int32_t xHalf, yHalf, xRed, yRed;  // where those source pixels land
    } rows[] = {
        {"placed", MGLAffine(1, 0, 0, 1, 4, 4), 0, 5, 5, 6, 6},
        {"placed, unsmoothed", MGLAffine(1, 0, 0, 1, 4, 4), MirelGL::paintUnsmoothStretch, 5, 5, 6,
         6},
        // (the turned draw samples source pixel i at 13 - i)
        {"half turn", MGLAffine(-1, 0, 0, -1, 12, 12), MirelGL::paintUnsmoothStretch, 11, 11, 10,
         10},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.pszName);
        MGLStandardRenderContext context;
        MGLImage source;
        ASSERT_EQ(source.CreateImage(8, 8, formatARGB | formatFlagNoProductOfAlpha, 32, 0, 1, 0),
                  0);
        MGLImageBufferInfo info{};
        auto* p = static_cast<uint8_t*>(source.LockBuffer(&info, lockWrite, nullptr));
        ASSERT_NE(p, nullptr);
        for (int32_t y = 0; y < 8; ++y) {
            for (int32_t x = 0; x < 8; ++x) {
                const uint32_t v = x == 1 && y == 1   ? 0x80FFFFFFu   // half white
                                   : x == 2 && y == 2 ? 0xFFFF0000u   // opaque red
                                                      : 0x00FFE080u;  // transparent, light
                std::memcpy(p + y * info.pitchLine + x * 4, &v, 4);
            }
        }
        source.UnlockBuffer(lockWrite);
        StandardTestImage target(16, 16);
        ASSERT_EQ(context.AttachTargetImage(&target, nullptr, nullptr), 0);
        context.FillClearTarget(0xFF102030, 0);
        MGLPaintParam param{};
        param.nFlags = row.nFlags;
        param.pAffine = &row.affine;
        EXPECT_EQ(context.DrawImage(param, &source, nullptr), 0);
        context.Flush();
        // Away from the two pixels (and their smoothed neighbours) the
        // target is as it was.
        EXPECT_EQ(target.Pixel(0, 0) & 0xFFFFFF, 0x102030u);
        EXPECT_EQ(target.Pixel(15, 15) & 0xFFFFFF, 0x102030u);
        // A transparent pixel of the picture, inside its square.
        const int32_t xInside = row.xHalf < row.xRed ? row.xHalf + 4 : row.xHalf - 4;
        EXPECT_EQ(target.Pixel(xInside, xInside) & 0xFFFFFF, 0x102030u) << xInside;
        if (row.nFlags == MirelGL::paintUnsmoothStretch) {
            const uint32_t half = target.Pixel(row.xHalf, row.yHalf);
            EXPECT_NEAR(int((half >> 16) & 0xFF), (0x10 + 0xFF) / 2, 3);
            EXPECT_NEAR(int((half >> 8) & 0xFF), (0x20 + 0xFF) / 2, 3);
            EXPECT_NEAR(int(half & 0xFF), (0x30 + 0xFF) / 2, 3);
            EXPECT_EQ(target.Pixel(row.xRed, row.yRed) & 0xFFFFFF, 0xFF0000u);
        }
        context.DetachTargetImage();
    }
}
