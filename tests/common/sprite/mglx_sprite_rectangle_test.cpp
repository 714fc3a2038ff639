/*
 * Tests a rectangle-filling sprite drawer, the sprite that creates it on demand, and the affine
 * helpers next to it. The drawer tests set its colour and size directly, hand it a zeroed paint
 * parameter with a few fields filled in, and compare the calls a recording paint context
 * collected. The sprite tests go through the style setters instead and look at the drawer behind
 * them, including after duplication, creation by class name and a save and load. The affine tests
 * compare the transform with hand-worked sums and with a plain scalar loop.
 */
#include "common/sprite/mglx_sprite_rectangle.h"

#include "common/sprite/mglx_letterer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/image/paint/mgl_paint_context.h"
#include "common/system/s_test_memory_file.h"
#include "mglx_sprite_test_support.h"

using namespace MirelGL;

namespace {

// Records the calls a drawer makes.
class RecordingPaint : public MGLPaintContext {
public:
    // Kept in call order, because the affine test depends on the transformation calls enclosing
    // the fill.
    std::vector<std::string> m_calls;
    struct Fill {
        int32_t x, y, w, h;
        uint32_t color;
    };
    std::vector<Fill> m_fills;

    int AddTransformation(const MGLAffine&, uint32_t t) override {
        m_calls.push_back("add " + std::to_string(t));
        return 0;
    }
    int PushTransformation() override {
        m_calls.push_back("push");
        return 0;
    }
    int PopTransformation() override {
        m_calls.push_back("pop");
        return 0;
    }
    // Keeps the geometry and colour for later checks. The last two arguments are dropped, so a
    // test using this class cannot see what was passed there.
    int FillRectangle(int32_t x, int32_t y, int32_t w, int32_t h, uint32_t color, double,
                      uint32_t) override {
        m_calls.push_back("fill");
        m_fills.push_back(Fill{x, y, w, h, color});
        return 0;
    }
    int DrawImage(const MGLPaintParam&, MGLImageObject*, const MGLRect*) override {
        m_calls.push_back("image");
        return 0;
    }
};

// Zeroing the whole structure gives a null affine pointer, no flags and transparency 0, so a test
// sets only the fields it exercises.
MGLPaintParam Param() {
    MGLPaintParam param;
    std::memset(&param, 0, sizeof(param));
    return param;
}

}  // namespace

TEST(MGLRectDrawer, DrawScalesTheColourByTheTransparency) {
    // Transparency runs from 0 (opaque) to 256 (invisible) and scales each channel by (256 -
    // transparency) / 256, rounding down. At 128 the alpha 0xFF becomes 0x7F and 0x20, 0x40, 0x80
    // become 0x10, 0x20, 0x40. When the resulting colour is zero the fill is skipped altogether,
    // which is why two rows expect no "fill".
    struct Case {
        uint32_t color, transparency;
        bool withImage;
        const char* calls;
        uint32_t filled;
    } cases[] = {
        {0xFF204080, 0, false, "fill", 0xFF204080},
        {0xFF204080, 128, false, "fill", 0x7F102040},
        {0xFF204080, 256, false, "", 0},
        {0xFF204080, 256, true, "image", 0},  // the image is still drawn
        {0, 0, true, "image", 0},
    };
    sprite_test::TestImage image(4, 4);
    for (const Case& c : cases) {
        MGLSpriteRectangle::MGLRectDrawer drawer;
        drawer.m_color = c.color;
        drawer.m_width = 10;
        drawer.m_height = 5;
        RecordingPaint paint;
        MGLPaintParam param = Param();
        param.nTransparency = c.transparency;
        param.ptPaint = MGLPoint{3, 4};
        EXPECT_EQ(drawer.Draw(&paint, param, c.withImage ? &image : nullptr), 0);
        // The call names are joined with single spaces so that both the order and the absence of
        // calls show in one string comparison.
        std::string calls;
        for (const std::string& s : paint.m_calls) {
            calls += (calls.empty() ? "" : " ") + s;
        }
        EXPECT_EQ(calls, c.calls) << c.transparency;
        // Rows without a fill leave m_fills empty, so the index below is only valid under this
        // check.
        if (!paint.m_fills.empty()) {
            EXPECT_EQ(paint.m_fills[0].color, c.filled);
            EXPECT_EQ(paint.m_fills[0].x, 3);
            EXPECT_EQ(paint.m_fills[0].w, 10);
        }
    }
}

TEST(MGLRectDrawer, FixedPointPositionAndAffine) {
    MGLSpriteRectangle::MGLRectDrawer drawer;
    drawer.m_color = 0x80808080;
    drawer.m_width = 2;
    drawer.m_height = 3;
    RecordingPaint paint;
    MGLPaintParam param = Param();
    param.nFlags = paintFixedPosition;
    // With paintFixedPosition the point is in 16.16 fixed point. The x value is one unit below -5,
    // so shifting right by 16 gives -6, where a division would truncate to -5.
    param.ptPaint = MGLPoint{-5 * 65536 - 1, 7 * 65536};
    const MGLAffine affine;
    param.pAffine = &affine;
    param.nTransparency = 300;  // the affine path leaves the colour alone
    drawer.Draw(&paint, param, nullptr);
    // The push comes before the transformation is added and the pop after the fill, so the context
    // is left with the transformation it had. The transparency travels with the transformation,
    // even at 300, which is above the 256 used for invisible.
    ASSERT_EQ(paint.m_calls, (std::vector<std::string>{"push", "add 300", "fill", "pop"}));
    EXPECT_EQ(paint.m_fills[0].x, -6);  // arithmetic shift
    EXPECT_EQ(paint.m_fills[0].y, 7);
    EXPECT_EQ(paint.m_fills[0].color, 0x80808080u);
}

TEST(MGLRectDrawer, BoundsAndHits) {
    MGLSpriteRectangle::MGLRectDrawer drawer;
    drawer.m_width = 10;
    drawer.m_height = 5;
    // Filled with ones first, so that a zero x can only come from GetBounds writing it.
    MGLRect r = {1, 1, 1, 1};
    EXPECT_TRUE(drawer.GetBounds(&r, nullptr));
    EXPECT_EQ(r.x, 0);
    EXPECT_EQ(r.width, 10);
    EXPECT_EQ(r.height, 5);
    // A hit needs an alpha of at least 0x80 and a point whose truncated coordinates lie inside the
    // size. So -0.5 becomes 0 and hits while -1 misses, and 9.9 becomes 9 and hits while 10
    // misses. The value 1e300 fits no 32-bit integer, so it has to be rejected without relying on
    // the conversion.
    struct Case {
        uint32_t color;
        int32_t width;
        double x, y;
        bool hit;
    } cases[] = {
        {0x7FFFFFFF, 10, 1, 1, false},                                       // drawn, never hit
        {0x80000000, 10, 1, 1, true},      {0xFF000000, 10, 10, 1, false},   // x = width is outside
        {0xFF000000, 10, 9.9, 4.9, true},  {0xFF000000, 10, -0.5, 0, true},  // truncates to 0
        {0xFF000000, 10, -1, 0, false},    {0xFF000000, 0, 0, 0, false},     // width 0 is never hit
        {0xFF000000, 10, 1e300, 0, false},
    };
    for (const Case& c : cases) {
        drawer.m_color = c.color;
        drawer.m_width = c.width;
        EXPECT_EQ(drawer.HitTest(nullptr, c.x, c.y), c.hit) << c.color << " " << c.x;
    }
}

TEST(MGLSpriteRectangle, StyleCallsMakeTheDrawer) {
    MGLSpriteRectangle sprite;
    EXPECT_EQ(sprite.GetDrawer(), nullptr);
    // The first style call creates the drawer. Only the colour is given here, so the size starts
    // at 0 x 0.
    sprite.SetRectangleColor(0xFF112233);
    auto* pDrawer = dynamic_cast<MGLSpriteRectangle::MGLRectDrawer*>(sprite.GetDrawer());
    ASSERT_NE(pDrawer, nullptr);
    EXPECT_EQ(pDrawer->m_width, 0);
    EXPECT_EQ(pDrawer->m_height, 0);
    EXPECT_EQ(pDrawer->m_color, 0xFF112233u);
    sprite.SetRectangleSize(30, 40);
    // The same pointer must remain, since a fresh drawer would lose the colour set before the
    // size.
    EXPECT_EQ(sprite.GetDrawer(), pDrawer);  // kept
    EXPECT_EQ(pDrawer->m_width, 30);
    EXPECT_EQ(pDrawer->m_color, 0xFF112233u);

    // A drawer of another kind is replaced.
    sprite.SetDrawer(new MGLSpriteDrawer, true);
    // The style setter must check the drawer's runtime class, because a plain MGLSpriteDrawer has
    // no size or colour to store into. The second value is the height, read back as 2 from the
    // copy below.
    sprite.SetRectStyle(MGLSpriteRectangle::RectStyle{1, 2, 3});
    ASSERT_TRUE(sprite.GetDrawer()->IsKindOf(&MGLSpriteRectangle::MGLRectDrawer::m_RuntimeClass));

    // A duplicate gets a rectangle drawer of its own.
    MGLObject* pCopy = sprite.Duplicate();
    auto* pRect = dynamic_cast<MGLSpriteRectangle*>(pCopy);
    ASSERT_NE(pRect, nullptr);
    EXPECT_NE(pRect->GetDrawer(), sprite.GetDrawer());
    auto* pCopyDrawer = dynamic_cast<MGLSpriteRectangle::MGLRectDrawer*>(pRect->GetDrawer());
    ASSERT_NE(pCopyDrawer, nullptr);
    EXPECT_EQ(pCopyDrawer->m_height, 2);
    delete pCopy;

    // Creation by name yields a sprite with no drawer, just like the constructor.
    VSLObject* pMade = MGLObject::CreateObject(u"MirelGL::MGLSpriteRectangle");
    ASSERT_NE(pMade, nullptr);
    EXPECT_EQ(static_cast<MGLSpriteRectangle*>(pMade)->GetDrawer(), nullptr);
    delete pMade;
}

TEST(MGLSpriteRectangle, AffineMapsPointsInPlace) {
    // With these coefficients x' = m0*x + m2*y + m4 and y' = m1*x + m3*y + m5. The point (1, 2)
    // gives 2 - 2 + 10 = 10 and 0.5 + 6 + 20 = 26.5. Source and destination are the same array, so
    // both inputs must be read before either result is stored.
    const MGLAffine a(2.0f, 0.5f, -1.0f, 3.0f, 10.0f, 20.0f);
    MGLVector2D points[2] = {{1.0f, 2.0f}, {-4.0f, 0.25f}};
    mglTransformVectorsByAffine(a, points, points, 2);
    EXPECT_FLOAT_EQ(points[0].x, 2.0f - 2.0f + 10.0f);
    EXPECT_FLOAT_EQ(points[0].y, 0.5f + 6.0f + 20.0f);
    EXPECT_FLOAT_EQ(points[1].x, -8.0f - 0.25f + 10.0f);
    EXPECT_FLOAT_EQ(points[1].y, -2.0f + 0.75f + 20.0f);
    // The union takes the smaller left and top and the larger right and bottom: -3, 5, 10, 9.
    const MGLBoundRect u = mglUnionBoundRect(MGLBoundRect{0, 5, 10, 6}, MGLBoundRect{-3, 7, 4, 9});
    EXPECT_TRUE(sprite_test::SameRect(u, MGLBoundRect{-3, 5, 10, 9}));
}

// The paired path gives the point-by-point results bit for bit, in place, into
// another array and over an odd count; an overlapping destination keeps the
// point-by-point order.
TEST(MGLSpriteRectangle, AffineMapsPointsLikeThePointByPointLoop) {
    // The fixed seed makes a failure repeatable.
    std::mt19937 random(12);
    std::uniform_real_distribution<float> value(-1e4f, 1e4f);
    const MGLAffine a(value(random), value(random), value(random), value(random), value(random),
                      value(random));
    // Takes the points by value, so each case starts from the same unmodified input. Both
    // coordinates are loaded before the write, as the in-place cases require.
    auto reference = [&](std::vector<MGLVector2D> v, size_t nDst, size_t nSrc, uint32_t n) {
        for (uint32_t i = 0; i < n; ++i) {
            const float x = v[nSrc + i].x;
            const float y = v[nSrc + i].y;
            v[nDst + i].x = a.m0 * x + a.m2 * y + a.m4;
            v[nDst + i].y = a.m1 * x + a.m3 * y + a.m5;
        }
        return v;
    };
    std::vector<MGLVector2D> points(1003);
    for (MGLVector2D& p : points) {
        p = MGLVector2D{value(random), value(random)};
    }
    struct Case {
        size_t nDst, nSrc;
        uint32_t nCount;
    };
    // Offsets are in points. Case {1, 0} writes one point ahead of its reads, so each result
    // becomes the next input and handling two points at once would change the outcome. Cases {0,
    // 1} and {0, 2} write behind their reads. Case {500, 0, 499} does not overlap, and the counts
    // 1003, 7, 499 and 1001 are odd.
    for (const Case& c : {Case{0, 0, 1003}, Case{0, 0, 7}, Case{500, 0, 499}, Case{1, 0, 1002},
                          Case{0, 1, 1002}, Case{0, 2, 1001}}) {
        std::vector<MGLVector2D> actual = points;
        mglTransformVectorsByAffine(a, actual.data() + c.nDst, actual.data() + c.nSrc, c.nCount);
        const std::vector<MGLVector2D> expected = reference(points, c.nDst, c.nSrc, c.nCount);
        // The whole array is compared, so a write outside the destination range fails as well.
        EXPECT_EQ(std::memcmp(actual.data(), expected.data(), actual.size() * sizeof(MGLVector2D)),
                  0)
            << c.nDst << " " << c.nSrc << " " << c.nCount;
    }
}

// A rectangle sprite written as an object record comes back with its drawer's
// size and colour.
TEST(MGLSpriteRectangle, SavedAndLoadedWithTheSpriteBody) {
    MGLSpriteRectangle sprite;
    sprite.SetRectangleColor(0xFF112233);
    sprite.SetRectangleSize(30, 40);
    s_test::MemoryFile file;
    ASSERT_EQ(MGLObject::WriteObject(&sprite, &file), 0);
    // Writing leaves the position at the end of the file, so it is rewound before reading.
    file.m_nPos = 0;
    MGLObject* pRead = MGLObject::ReadObject(&file);
    auto* pRect = dynamic_cast<MGLSpriteRectangle*>(pRead);
    ASSERT_NE(pRect, nullptr);
    auto* pDrawer = dynamic_cast<MGLSpriteRectangle::MGLRectDrawer*>(pRect->GetDrawer());
    ASSERT_NE(pDrawer, nullptr);
    EXPECT_EQ(pDrawer->m_width, 30);
    EXPECT_EQ(pDrawer->m_height, 40);
    EXPECT_EQ(pDrawer->m_color, 0xFF112233u);
    delete pRead;
}
