// A fixed 2D scene painted into a 32-bit and a 16-bit target and compared
// byte for byte with the reference pictures in data/ (the arithmetic is
// exact: no tolerance). Every run writes its pictures to the build tree.
// With QGX_PAINT_WRITE_REFERENCE set, the run writes the references instead.
#include <gtest/gtest.h>
#include <png.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "common/image/mgl_image_convert.h"
#include "common/image/mgl_pixel_rows.h"
#include "paint_test_support.h"

using namespace MirelGL;
using namespace PaintTest;

namespace {

// Paints in a fixed order over one background. Later paints blend with what earlier ones left, so
// moving, adding or changing a call alters the pictures and calls for new references.
void PaintScene(MGLPaintBuffer& pb, Image& sprite, Image& rgb24) {
    pb.SetWorkSlotCount(1);
    pb.FillClearTarget(0xFF182030, 0);
    // Gradients.
    const uint32_t stops[4] = {0xFF2040C0, 0xFF20C040, 0xC0C02020, 0xFFF0F0F0};
    pb.SetLinearGradient(0, 0, 160, 30, stops, 4);
    pb.FillRectangle(0, 0, 160, 24, 0xFFFFFFFF, 0, 0);
    pb.SetConicGradient(130, 95, 0.3f, stops, 4);
    pb.FillEllipse(130, 95, 22, 18, 0xFFFFFFFF, 0, 0);
    // Ends the gradient fill; the shapes below are to be painted in the colours they pass.
    pb.SetSolidFill();
    // Convex polygons, one translucent, one under a rotation.
    const MGLVector2D tri[3] = {{10, 30}, {60, 40}, {25, 80}};
    pb.FillPolygon(tri, 3, 0xFFE0A020, 0, 0);
    const MGLVector2D quad[4] = {{30, 35}, {75, 30}, {80, 70}, {35, 75}};
    pb.FillPolygon(quad, 4, 0x80204080, 0, 0);
    // Saves the current transform, so that the 30 degree rotation and the transparency of 64 reach
    // just the one rectangle before the pop.
    pb.PushTransformation();
    pb.SetTransformation(MGLAffine(0.8660254f, 0.5f, -0.5f, 0.8660254f, 100, 28), 64);
    pb.FillRectangle(0, 0, 30, 14, 0xFF40E0E0, 0, 0);
    pb.PopTransformation();
    // Thin polylines, points, ellipses, arcs and Bezier curves.
    const MGLVector2D star[6] = {{90, 60}, {110, 100}, {70, 75}, {110, 75}, {70, 100}, {90, 60}};
    pb.DrawThinLines(star, 5, 0xFFFFFFFF, 0, 0);
    // Fractional coordinates make the picture depend on how points are placed on pixels.
    const MGLVector2D dots[4] = {{3.6f, 115.4f}, {6, 115}, {9.2f, 114.7f}, {150, 3}};
    pb.DrawPoints(dots, 4, 0xFFFF00FF, 0, 0);
    pb.DrawEllipse(40, 100, 30, 12, 0xFF80FF80, 0, 0);
    pb.DrawArc(40, 100, 18, 10, 0.2f, 2.4f, 0xFFFF8080, 0, 0);
    pb.FillArc(150, 40, 9, 9, 1.0f, 5.0f, 0xC08080FF, 0, 0);
    // Seven points are two cubic pieces that share (90, 110).
    const MGLVector2D bez[7] = {{5, 60},    {30, 120}, {60, 20},  {90, 110},
                                {100, 118}, {120, 80}, {158, 118}};
    pb.DrawBezier(bez, 7, 0xFFFFFF40, 0, 0);
    // Image paints: every function and apply mode along a row.
    const uint32_t modes[] = {0,
                              paintFunctionAdd,
                              paintFunctionSub,
                              paintFunctionMul,
                              paintFunctionDiv,
                              paintFunctionMax,
                              paintFunctionMin,
                              paintFunctionScreen,
                              paintFunctionMove,
                              paintMultipleByAlpha,
                              paintDstAlphaMask,
                              paintApplyColorAdd,
                              paintApplyColorMul,
                              paintApplyAlphaMul,
                              paintApplyColorMask};
    int x = 2;
    // The sprite is 9 pixels wide and x moves by 10, so neighbours stay one pixel apart. Fifteen
    // modes starting at 2 end at column 150, inside the 160.
    for (uint32_t mode : modes) {
        MGLPaintParam param{};
        param.nFlags = mode;
        param.ptPaint = MGLPoint{x, 84};
        // The colour mask drops only pixels whose colour equals the parameter, so it needs a
        // colour that the sprite really contains.
        param.rgbColorParam = mode == paintApplyColorMask ? sprite.Get(3, 3) : 0xFF60A0E0;
        // x / 10 counts the modes from 0, so every second one is painted with transparency 90.
        param.nTransparency = (x / 10) % 2 == 0 ? 0 : 90;
        pb.DrawImage(param, sprite.get(), nullptr);
        x += 10;
    }
    // Rotated and scaled bilinear paints, a scaled 24-bit source, a mesh.
    const MGLAffine rot(1.6f * 0.9396926f, 1.6f * 0.3420201f, -1.6f * 0.3420201f, 1.6f * 0.9396926f,
                        118, 52);
    MGLPaintParam param{};
    // The parameter keeps a pointer, so rot and big are locals that live through the Flush at the
    // end.
    param.pAffine = &rot;
    pb.DrawImage(param, sprite.get(), nullptr);
    const MGLAffine big(2.5f, 0, 0, 1.5f, 60.5f, 104.25f);
    param.pAffine = &big;
    param.nFlags = paintUnsmoothStretch;
    pb.DrawImage(param, rgb24.get(), nullptr);
    // Two by two cells need three rows of three points, listed row by row.
    const MGLVector2D mesh[9] = {{120, 100}, {135, 97},  {152, 101}, {118, 108}, {137, 110},
                                 {154, 106}, {121, 118}, {134, 116}, {155, 119}};
    // Clears the matrix and the stretch flag left from the paints above.
    param = MGLPaintParam{};
    pb.DrawMesh(mesh, nullptr, 2, 2, param, sprite.get(), nullptr);
    pb.Flush();
}

// The picture as 8-bit BGRA rows (16-bit pixels widened).
std::vector<uint8_t> Picture(Image& target) {
    std::vector<uint8_t> out;
    const MGLImageBuffer* b = target.buf();
    std::vector<uint8_t> row(static_cast<size_t>(b->width) * 4);
    // Goes row by row, since the rows of a buffer need not follow each other without a gap, while
    // the result is packed.
    for (int32_t y = 0; y < b->height; ++y) {
        const uint8_t* p = target.At(0, y);
        if (b->pitchPixel == 4) {
            out.insert(out.end(), p, p + row.size());
        } else {
            // Widens with the plain row functions, asked for by name, so the conversion does not
            // follow the set in force.
            mglPixelRowUnpacker(b->format, b->depth, b->pitchPixel, mglPixelRowsPlain())(
                row.data(), p, static_cast<size_t>(b->width));
            out.insert(out.end(), row.begin(), row.end());
        }
    }
    return out;
}

bool WritePng(const std::string& path, const std::vector<uint8_t>& bgra, int w, int h) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(w);
    image.height = static_cast<png_uint_32>(h);
    image.format = PNG_FORMAT_BGRA;
    // The zero after the pixels is the row stride, which libpng reads as tightly packed rows. A
    // nonzero return means success.
    return png_image_write_to_file(&image, path.c_str(), 0, bgra.data(), 0, nullptr) != 0;
}

bool ReadPng(const std::string& path, std::vector<uint8_t>* pBgra, int* pw, int* ph) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str()))
        return false;
    // Has to come after the header is read, which sets the format of the file, and before
    // PNG_IMAGE_SIZE, which depends on the format asked for.
    image.format = PNG_FORMAT_BGRA;
    *pw = static_cast<int>(image.width);
    *ph = static_cast<int>(image.height);
    pBgra->resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, pBgra->data(), 0, nullptr)) {
        png_image_free(&image);
        return false;
    }
    return true;
}

}  // namespace

TEST(MGLPaintGolden, SceneMatchesTheReferencePictures) {
    Image sprite(9, 9);
    for (int y = 0; y < 9; ++y)
        for (int x = 0; x < 9; ++x) {
            // Alpha runs from 80 to 240 along the diagonals.
            const uint32_t a = 80 + 20 * ((x + y) % 9);
            // Colours are multiplied by alpha. At (1, 0) alpha is 100, red 100 * 28 >> 8 = 10,
            // green 0 and blue 100 * 200 >> 8 = 78.
            const uint32_t r = (a * (x * 28)) >> 8, g = (a * (y * 28)) >> 8, b = (a * 200) >> 8;
            sprite.Set(x, y, (a << 24) | (r << 16) | (g << 8) | b);
        }
    Image rgb24(6, 4, formatRGB, 24);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 6; ++x)
            rgb24.Set(x, y, 0x102030u * static_cast<uint32_t>(x + 2 * y));
    struct {
        const char* name;
        uint32_t format, depth;
    } const targets[] = {{"paint_scene_32.png", formatARGB, 32},
                         {"paint_scene_16.png", formatRGB, 16}};
    // Only the presence of the variable counts; its value is not read.
    const bool bWrite = std::getenv("QGX_PAINT_WRITE_REFERENCE") != nullptr;
    for (const auto& t : targets) {
        Image target(160, 120, t.format, t.depth);
        MGLPaintBuffer pb;
        ASSERT_EQ(pb.AttachTargetImage(target.get(), nullptr, nullptr), 0);
        PaintScene(pb, sprite, rgb24);
        pb.DetachTargetImage();
        const std::vector<uint8_t> picture = Picture(target);
        // Written before the comparison, so a failing run leaves its picture to look at.
        EXPECT_TRUE(WritePng(std::string(QGX_PAINT_PICTURE_DIR) + "/" + t.name, picture, 160, 120));
        const std::string ref = std::string(QGX_PAINT_REFERENCE_DIR) + "/" + t.name;
        if (bWrite) {
            ASSERT_TRUE(WritePng(ref, picture, 160, 120));
            continue;
        }
        std::vector<uint8_t> want;
        int w = 0, h = 0;
        ASSERT_TRUE(ReadPng(ref, &want, &w, &h)) << ref;
        // The size checks also keep the index into picture within its bounds below.
        ASSERT_EQ(w, 160);
        ASSERT_EQ(h, 120);
        // Counts differing bytes, so a mismatch gives one message and not up to 76800.
        size_t nDiff = 0;
        for (size_t i = 0; i < want.size(); ++i)
            nDiff += want[i] != picture[i];
        EXPECT_EQ(nDiff, 0u) << t.name << ": see " << QGX_PAINT_PICTURE_DIR;
    }
}
