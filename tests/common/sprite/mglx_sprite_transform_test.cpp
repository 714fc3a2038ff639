/*
 * Checks how a sprite turns its parameters into an affine transform, and what follows from it:
 * mapped points and rectangles, bounds, and the rectangles that invalidation passes up to the
 * parents. Expected numbers are worked out by hand for single changes of position, angle, shear,
 * zoom and depth. The later tests treat the results a sprite keeps between calls as a cache: they
 * fill it, change something, and compare with a new sprite of the same parameters bit for bit. Two
 * tests read one unchanging sprite from several threads at once. Rectangles have inclusive right
 * and bottom edges throughout.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "common/sprite/mglx_sprite.h"
#include "common/system/s_test_memory_file.h"
#include "mglx_sprite_test_support.h"

using MirelGL::MGLAffine;
using MirelGL::MGLBoundRect;
using MirelGL::MGLPaintParam;
using MirelGL::MGLRealPoint;
using MirelGL::MGLSprite;
using sprite_test::RecordingSprite;
using sprite_test::SameRect;
using sprite_test::TestImage;

namespace {

// The result of one GetTransform call. The affine counts only when bOk is true.
struct Transform {
    bool bOk;
    MGLPaintParam param;
    MGLAffine affine;
};

Transform TransformOf(MGLSprite& sprite, const MGLSprite::Perspective* pPerspective = nullptr,
                      int32_t iView = -1) {
    Transform t;
    // Cleared first, so a field that GetTransform doesn't write holds zero and not leftover
    // memory.
    t.param = MGLPaintParam{};
    t.bOk = sprite.GetTransform(&t.param, &t.affine, pPerspective, iView);
    return t;
}

// Takes the values in the order m0 to m5. A point maps to x' = m0 x + m2 y + m4 and y' = m1 x + m3
// y + m5, so {0, 1, -1, 0, 0, 0} sends (1, 0) to (0, 1).
void ExpectAffine(const MGLAffine& a, const std::array<double, 6>& expected, double tolerance) {
    const double actual[6] = {a.m0, a.m1, a.m2, a.m3, a.m4, a.m5};
    for (int i = 0; i < 6; ++i) {
        EXPECT_NEAR(actual[i], expected[i], tolerance) << "m" << i;
    }
}

MGLBoundRect MapRect(MGLSprite& sprite, MGLBoundRect r) {
    // A failed mapping is recorded but doesn't stop the test; the rectangle is returned either
    // way.
    EXPECT_TRUE(sprite.LocalRectToParent(&r));
    return r;
}

}  // namespace

TEST(SpriteTransform, DefaultsPlaceTheImageOriginAtTheDestination) {
    TestImage image(100, 50);
    MGLSprite sprite;
    sprite.SetImage(&image);
    sprite.SetPosition(10, 20);
    const Transform t = TransformOf(sprite);
    ASSERT_TRUE(t.bOk);
    ExpectAffine(t.affine, {1, 0, 0, 1, 10, 20}, 1e-6);
    EXPECT_EQ(t.param.nFlags, MirelGL::paintSmoothStretch | MirelGL::paintDelayable);
    EXPECT_EQ(t.param.zOrder, 0.0f);

    // The centre moves the image back by itself.
    sprite.SetCenterPosition(50, 25);
    // The centre is taken off the destination: 10 - 50 = -40 and 20 - 25 = -5.
    ExpectAffine(TransformOf(sprite).affine, {1, 0, 0, 1, -40, -5}, 1e-5);

    // The image origin counts as part of the centre.
    TestImage withOrigin(100, 50, MirelGL::formatARGB, 32, 4, 6);
    MGLSprite other;
    other.SetImage(&withOrigin);
    ExpectAffine(TransformOf(other).affine, {1, 0, 0, 1, -4, -6}, 1e-6);
}

TEST(SpriteTransform, AngleShearAndZoom) {
    // zAngle is the direction of the x axis, and xyCross the angle from there to the y axis, so 90
    // is unsheared. Each zoom scales its own axis. For "rotated 90, zoomed" the x axis points to
    // 90 degrees, (0, 1) times 2, and the y axis to 180 degrees, (-1, 0) times 3. In "collapsed"
    // both axes point the same way and the determinant is 0.
    struct Case {
        const char* name;
        double zAngle, xyCross, xZoom, yZoom;
        std::array<double, 6> expected;
    };
    const double c45 = std::sqrt(0.5);
    const Case cases[] = {
        {"rotated 90", 90, 90, 1, 1, {0, 1, -1, 0, 0, 0}},
        {"rotated 90, zoomed", 90, 90, 2, 3, {0, 2, -3, 0, 0, 0}},
        {"sheared 45", 0, 45, 1, 1, {1, 0, c45, c45, 0, 0}},
        {"collapsed", 0, 0, 1, 1, {1, 0, 1, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MGLSprite sprite;
        MGLSprite::Parameter p;
        p.zAngle = c.zAngle;
        p.xyCross = c.xyCross;
        p.vZoom = {c.xZoom, c.yZoom};
        sprite.SetParameter(p);
        ExpectAffine(TransformOf(sprite).affine, c.expected, 1e-6);
    }
}

TEST(SpriteTransform, PointsMapBothWays) {
    MGLSprite sprite;
    MGLSprite::Parameter p;
    p.vDst = {30, -7, 0};
    p.zAngle = 30;
    p.vZoom = {2, 0.5};
    sprite.SetParameter(p);
    MGLRealPoint pt = {3, 4};
    ASSERT_TRUE(sprite.LocalToParent(&pt));
    ASSERT_TRUE(sprite.ParentToLocal(&pt));
    // The tolerance allows for the affine being held in floats: the round trip gives back 3 and 4
    // only nearly.
    EXPECT_NEAR(pt.x, 3, 1e-4);
    EXPECT_NEAR(pt.y, 4, 1e-4);

    // A collapsed sprite uses its zero determinant itself as the factor.
    MGLSprite collapsed;
    p = MGLSprite::Parameter{};
    p.xyCross = 0;
    collapsed.SetParameter(p);
    pt = {5, 7};
    // With xyCross = 0 the determinant is 1 * 0 - 0 * 1 = 0. The call still succeeds, and every
    // point ends at the origin; a caller can't tell the collapse from the return value.
    ASSERT_TRUE(collapsed.ParentToLocal(&pt));
    EXPECT_EQ(pt.x, 0.0);
    EXPECT_EQ(pt.y, 0.0);
}

TEST(SpriteTransform, RectanglesMapToWholePixels) {
    struct Case {
        const char* name;
        double x, y, zAngle;
        MGLBoundRect in, out;
    };
    // The rectangle {0, 0, 9, 9} covers ten pixels each way. In the half-pixel case the near edges
    // are rounded down, -0.5 to -1 and 2.5 to 2, while the expected far edges fit an offset cut
    // towards zero: 0 + 9 = 9 and 2 + 9 = 11. The result is therefore one pixel wider in x but not
    // in y.
    const Case cases[] = {
        {"half-pixel translation", -0.5, 2.5, 0, {0, 0, 9, 9}, {-1, 2, 9, 11}},
        {"whole translation", 3, -4, 0, {0, 0, 9, 9}, {3, -4, 12, 5}},
        // corners (0,0), (10,0), (10,10), (0,10) turned: x in [-10, 0],
        // y in [0, 10]; right and bottom are the far edge plus one, truncated
        {"rotated 90", 0, 0, 90, {0, 0, 9, 9}, {-10, 0, 1, 11}},
        // coordinates beyond the integer range are held at its ends
        {"far away", 1e30, -1e30, 0, {0, 0, 9, 9}, {INT32_MAX, INT32_MIN, INT32_MAX, INT32_MIN}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MGLSprite sprite;
        MGLSprite::Parameter p;
        p.vDst = {c.x, c.y, 0};
        p.zAngle = c.zAngle;
        sprite.SetParameter(p);
        EXPECT_TRUE(SameRect(MapRect(sprite, c.in), c.out));
    }
}

TEST(SpriteTransform, PerspectiveProjectionAndStereoShift) {
    MGLSprite::Perspective P;  // screen (320, 240, 512), parallax a = 10
    MGLSprite sprite;
    MGLSprite::Parameter p;
    p.nSpriteFlags = MGLSprite::flagZScale;
    p.vDst = {0, 0, 512};
    sprite.SetParameter(p);
    // At the screen distance: no scaling.
    Transform t = TransformOf(sprite, &P, -1);
    ASSERT_TRUE(t.bOk);
    ExpectAffine(t.affine, {1, 0, 0, 1, 0, 0}, 1e-5);
    // The order of drawing takes the depth vDst.z as it is, not the projected scale.
    EXPECT_EQ(t.param.zOrder, 512.0f);

    // Twice as far: half size, halfway towards the screen point; the eyes
    // shift by (Z - distance) a / Z = 5: +5 for view 0, -5 for view 1.
    p.vDst = {0, 0, 1024};
    sprite.SetParameter(p);
    // The scale is 512 / 1024 = 0.5, so the origin lands at 320 - 320 * 0.5 = 160 and 240 - 240 *
    // 0.5 = 120. The shift is (1024 - 512) * 10 / 1024 = 5. View 2 is no eye and gets the same as
    // -1.
    const struct {
        int32_t iView;
        double x;
    } views[] = {{-1, 160}, {0, 165}, {1, 155}, {2, 160}};
    for (const auto& v : views) {
        SCOPED_TRACE(v.iView);
        t = TransformOf(sprite, &P, v.iView);
        ASSERT_TRUE(t.bOk);
        ExpectAffine(t.affine, {0.5, 0, 0, 0.5, v.x, 120}, 1e-4);
    }

    // In front of the eye: no transform.
    p.vDst = {0, 0, 0.5};
    sprite.SetParameter(p);
    EXPECT_FALSE(TransformOf(sprite, &P, 0).bOk);

    // Without flagZScale only the eyes' shift applies.
    p.nSpriteFlags = 0;
    p.vDst = {0, 0, 1024};
    sprite.SetParameter(p);
    // The depth still decides the shift, 5 at Z = 1024, while scale and position stay untouched.
    ExpectAffine(TransformOf(sprite, &P, 0).affine, {1, 0, 0, 1, 5, 0}, 1e-5);
    ExpectAffine(TransformOf(sprite, &P, 1).affine, {1, 0, 0, 1, -5, 0}, 1e-5);
    ExpectAffine(TransformOf(sprite, &P, -1).affine, {1, 0, 0, 1, 0, 0}, 1e-5);
}

TEST(SpriteTransform, MappingUsesTheParentsPerspectiveForProjectedSprites) {
    MGLSprite parent;
    parent.SetPerspectiveScreen(320, 240, 512, 1, 1);
    MGLSprite child;
    MGLSprite::Parameter p;
    p.nSpriteFlags = MGLSprite::flagZScale;
    p.vDst = {0, 0, 1024};
    child.SetParameter(p);
    parent.AddChild(&child);
    MGLRealPoint pt = {0, 0};
    // No perspective is passed here; the mapping has to fetch the parent's. The result is the
    // (160, 120) that Z = 1024 gives on a screen at 512.
    ASSERT_TRUE(child.LocalToParent(&pt));
    EXPECT_NEAR(pt.x, 160, 1e-4);
    EXPECT_NEAR(pt.y, 120, 1e-4);
    p.vDst = {0, 0, 0.25};
    child.SetParameter(p);
    MGLBoundRect r = {0, 0, 9, 9};
    // Too near to be projected, so the rectangle can't be mapped, and the caller must look at the
    // return value before using r.
    EXPECT_FALSE(child.LocalRectToParent(&r));
    parent.RemoveChild(&child);
}

TEST(SpriteBounds, ImageDrawerAndChildren) {
    TestImage image(100, 50);
    MGLSprite sprite;
    MGLBoundRect r;
    EXPECT_FALSE(sprite.GetBounds(&r));  // nothing to show

    sprite.SetImage(&image);
    sprite.SetPosition(10, 20);
    ASSERT_TRUE(sprite.GetBounds(&r));
    // 100 by 50 at (10, 20): the last column is 10 + 100 - 1 = 109, the last row 20 + 50 - 1 = 69.
    EXPECT_TRUE(SameRect(r, {10, 20, 109, 69}));

    // A drawer answers for the image (the plain one: the image's size).
    MirelGL::MGLSpriteDrawer drawer;
    sprite.SetDrawer(&drawer, false);
    ASSERT_TRUE(sprite.GetBounds(&r));
    EXPECT_TRUE(SameRect(r, {10, 20, 109, 69}));
    // The drawer is declared after the sprite and so destroyed before it; the sprite lets go of it
    // first.
    sprite.SetDrawer(nullptr, false);

    // Without image or drawer: the visible children's union, mapped.
    TestImage small(10, 10);
    MGLSprite group, a, b, hidden;
    for (MGLSprite* p : {&a, &b, &hidden}) {
        p->SetImage(&small);
    }
    a.SetPosition(0, 0);
    b.SetPosition(30, 5);
    hidden.SetPosition(-100, -100);
    hidden.SetVisible(false);
    group.AddChild(&a);
    group.AddChild(&b);
    group.AddChild(&hidden);
    group.SetPosition(100, 200);
    ASSERT_TRUE(group.GetBounds(&r));
    // a covers {0, 0, 9, 9} and b {30, 5, 39, 14}, together {0, 0, 39, 14}, moved by (100, 200).
    // The hidden sprite would have pulled the corner out to (0, 100).
    EXPECT_TRUE(SameRect(r, {100, 200, 139, 214}));
    // The children count only without an image.
    group.SetImage(&small);
    ASSERT_TRUE(group.GetBounds(&r));
    EXPECT_TRUE(SameRect(r, {100, 200, 109, 209}));
}

TEST(SpriteInvalidate, RectanglesAccumulateAndTravelUp) {
    TestImage image(100, 100);
    RecordingSprite parent;
    MGLSprite child;
    child.SetImage(&image);
    child.SetPosition(10, 20);
    parent.AddChild(&child);
    // Setting the image, moving and adding the child have left marks of their own. Clearing both
    // sprites and the record makes the counts below start from nothing.
    child.ClearDirty();
    parent.ClearDirty();
    parent.m_invalidated.clear();

    MGLBoundRect r;
    const MGLBoundRect first = {0, 0, 4, 4};
    child.Invalidate(&first);
    // 1 means that a rectangle is due, written to r; 2 means the whole sprite.
    EXPECT_EQ(child.GetDirty(&r), 1);
    EXPECT_TRUE(SameRect(r, {0, 0, 4, 4}));
    ASSERT_EQ(parent.m_invalidated.size(), 1u);
    EXPECT_TRUE(SameRect(parent.m_invalidated[0], {10, 20, 14, 24}));

    // The whole accumulated rectangle goes up, not only the new one.
    const MGLBoundRect second = {50, 50, 59, 59};
    child.Invalidate(&second);
    EXPECT_EQ(child.GetDirty(&r), 1);
    EXPECT_TRUE(SameRect(r, {0, 0, 59, 59}));
    ASSERT_EQ(parent.m_invalidated.size(), 2u);
    // The union {0, 0, 59, 59} moved by the child's position (10, 20).
    EXPECT_TRUE(SameRect(parent.m_invalidated[1], {10, 20, 69, 79}));

    // Everything: dirty 2, and the parent gets the child's bounds.
    child.Invalidate(nullptr);
    EXPECT_EQ(child.GetDirty(), 2);
    ASSERT_EQ(parent.m_invalidated.size(), 3u);
    EXPECT_TRUE(SameRect(parent.m_invalidated[2], {10, 20, 109, 119}));

    // Without a buffer, a rectangle after everything is due alone (the
    // whole sprite went up already), and only it goes up.
    child.Invalidate(&second);
    EXPECT_EQ(child.GetDirty(&r), 1);
    EXPECT_TRUE(SameRect(r, {50, 50, 59, 59}));
    ASSERT_EQ(parent.m_invalidated.size(), 4u);
    EXPECT_TRUE(SameRect(parent.m_invalidated[3], {60, 70, 69, 79}));
    parent.RemoveChild(&child);
}

// A one-pixel move of a small sprite inside a large container reaches the
// root as the small sprite's old and new places, however dirty the
// container was before.
TEST(SpriteInvalidate, OnePixelMoveReachesTheRootAsItsOldAndNewPlaces) {
    TestImage backdrop(509, 509);
    TestImage dot(3, 3);
    RecordingSprite root;
    MGLSprite container, background, mover;
    background.SetImage(&backdrop);
    mover.SetImage(&dot);
    mover.SetPosition(100, 200);
    container.SetPosition(7, 9);
    container.AddChild(&background);
    container.AddChild(&mover);
    root.AddChild(&container);
    // Adding the children left the container due as a whole. That is the state in which a small
    // rectangle could get lost in the large one.
    ASSERT_EQ(container.GetDirty(), 2);
    root.m_invalidated.clear();

    mover.SetPosition(101, 200);
    ASSERT_EQ(root.m_invalidated.size(), 2u);
    // Three pixels from (100, 200) are {100, 200, 102, 202} in the container, and its position (7,
    // 9) is added on the way to the root.
    EXPECT_TRUE(SameRect(root.m_invalidated[0], {107, 209, 109, 211}));
    // The container has gathered both places by now, 100 to 102 and 101 to 103, so their union
    // goes up and not the new place alone.
    EXPECT_TRUE(SameRect(root.m_invalidated[1], {107, 209, 110, 211}));
    MGLBoundRect r;
    EXPECT_EQ(container.GetDirty(&r), 1);
    EXPECT_TRUE(SameRect(r, {100, 200, 103, 202}));
    container.RemoveChild(&mover);
    container.RemoveChild(&background);
    root.RemoveChild(&container);
}

TEST(SpriteInvalidate, SpriteWithFilterInvalidatesAsAWhole) {
    TestImage image(100, 100);
    RecordingSprite parent;
    MGLSprite child;
    MirelGL::MGLSpriteFilter filter;
    child.SetImage(&image);
    child.AddFilter(&filter);
    parent.AddChild(&child);
    child.ClearDirty();
    parent.m_invalidated.clear();
    const MGLBoundRect r = {1, 1, 2, 2};
    child.Invalidate(&r);
    // The small rectangle was widened to everything: the child's state is 2, and the parent gets
    // its full bounds.
    EXPECT_EQ(child.GetDirty(), 2);
    ASSERT_EQ(parent.m_invalidated.size(), 1u);
    EXPECT_TRUE(SameRect(parent.m_invalidated[0], {0, 0, 99, 99}));
    parent.RemoveChild(&child);
}

TEST(SpriteInvalidate, UnchangedPositionInvalidatesNothing) {
    TestImage image(10, 10);
    RecordingSprite parent;
    MGLSprite child;
    child.SetImage(&image);
    parent.AddChild(&child);
    child.SetPosition(3, 4);
    parent.m_invalidated.clear();
    // The return value 0 reports that nothing changed. Zoom 1, 1 and centre 0, 0 are the values a
    // new sprite starts with, so these two calls change nothing either.
    EXPECT_EQ(child.SetPosition(3, 4), 0);
    EXPECT_EQ(child.SetZoom(1, 1), 0);
    EXPECT_EQ(child.SetCenterPosition(0, 0), 0);
    EXPECT_TRUE(parent.m_invalidated.empty());
    // A move invalidates the old and the new place.
    child.SetPosition(5, 4);
    ASSERT_EQ(parent.m_invalidated.size(), 2u);
    EXPECT_TRUE(SameRect(parent.m_invalidated[0], {3, 4, 12, 13}));
    // Recorded by the direct parent, which is told of each place separately. Joining the two
    // happens one level up, when the parent passes on what it has gathered.
    EXPECT_TRUE(SameRect(parent.m_invalidated[1], {5, 4, 14, 13}));
    parent.RemoveChild(&child);
}

TEST(SpriteTransform, FollowsAngleChangesAndReadsAlikeOnEveryThread) {
    MGLSprite sprite;
    MGLSprite::Parameter p;
    // 0 and 90 come up twice with other angles between them, so a result kept from an earlier
    // angle would show.
    const double angles[] = {90, 0, 33, 0, 90};
    for (double angle : angles) {
        SCOPED_TRACE(angle);
        p.zAngle = angle;
        sprite.SetParameter(p);
        const MGLAffine a = TransformOf(sprite).affine;
        // Degrees to radians, pi / 180.
        const double theta = angle * 0.017453292519943295;
        EXPECT_EQ(a.m0, static_cast<float>(std::cos(theta)));
        EXPECT_EQ(a.m1, static_cast<float>(std::sin(theta)));
        // Compared exactly, so the expected value has to repeat the sprite's order of steps: both
        // angles are converted first and then added, and only the result is narrowed to float.
        // Another order could differ in the last bit.
        EXPECT_EQ(a.m2, static_cast<float>(std::cos(theta + 90 * 0.017453292519943295)));
    }
    // Readers on several threads (the tree's lock held by none of them)
    // all get the same transform.
    p.zAngle = 21;
    sprite.SetParameter(p);
    // Worked out before the threads start. Nothing writes to the sprite while they run, and the
    // test is about such shared reading only.
    const MGLAffine expected = TransformOf(sprite).affine;
    std::vector<std::thread> threads;
    std::atomic<int> nDifferent{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                const MGLAffine a = TransformOf(sprite).affine;
                if (std::memcmp(&a, &expected, sizeof(a)) != 0) {
                    // The threads only count; the one check is made on the main thread after all
                    // have been joined.
                    ++nDifferent;
                }
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_EQ(nDifferent.load(), 0);
}

namespace {

// A sprite whose placement is written straight into its parameters, as
// derived sprites and actions do.
class DirectSprite : public MGLSprite {
public:
    // A write through this reference passes no setter, so no setter can mark a kept transform as
    // out of date. The sprite has to notice it from the parameters at the next reading.
    Parameter& Placement() { return m_param; }
};

// Everything a frame asks of a sprite's placement.
struct Mapped {
    Transform t;
    // rect and bounds mean something only when the flag before each is true.
    bool bRect;
    MGLBoundRect rect;
    bool bBounds;
    MGLBoundRect bounds;
};

Mapped MappedBy(MGLSprite& sprite, const MGLSprite::Perspective* pPerspective, int32_t iView) {
    Mapped m;
    // The perspective and the view are given for the transform only. The rectangle and the bounds
    // are mapped without them and depend on the sprite's own parent.
    m.t = TransformOf(sprite, pPerspective, iView);
    m.rect = {-3, 2, 40, 17};
    m.bRect = sprite.LocalRectToParent(&m.rect);
    m.bBounds = sprite.GetBounds(&m.bounds);
    return m;
}

// The same for a sprite that never worked anything out before: a new
// sprite with the same image, parameters and parent.
Mapped FreshlyMapped(const MGLSprite& sprite, MirelGL::MGLImageObject* pImage, MGLSprite* pParent,
                     const MGLSprite::Perspective* pPerspective, int32_t iView) {
    MGLSprite twin;
    twin.SetImage(pImage);
    // Position, angle, zoom, centre and flags all come over in one go; image and parent are not
    // among the parameters and are passed separately.
    twin.SetParameter(sprite.GetParameter());
    if (pParent != nullptr) {
        // The twin needs the same parent, because mapping a projected sprite uses the parent's
        // perspective. It is taken out again below, before it goes out of scope.
        pParent->AddChild(&twin);
    }
    Mapped m = MappedBy(twin, pPerspective, iView);
    if (pParent != nullptr) {
        pParent->RemoveChild(&twin);
    }
    return m;
}

// Compares a transform, rectangle or bounds only where both sides produced one; otherwise it is
// enough that both failed. A failed ASSERT leaves this helper but not the calling loop.
void ExpectSameBits(const Mapped& a, const Mapped& b) {
    ASSERT_EQ(a.t.bOk, b.t.bOk);
    if (a.t.bOk) {
        const float fa[6] = {a.t.affine.m0, a.t.affine.m1, a.t.affine.m2,
                             a.t.affine.m3, a.t.affine.m4, a.t.affine.m5};
        const float fb[6] = {b.t.affine.m0, b.t.affine.m1, b.t.affine.m2,
                             b.t.affine.m3, b.t.affine.m4, b.t.affine.m5};
        for (int i = 0; i < 6; ++i) {
            // bit for bit: -0 and 0 differ
            EXPECT_EQ(std::memcmp(&fa[i], &fb[i], sizeof(float)), 0)
                << "m" << i << ": " << fa[i] << " against " << fb[i];
        }
        EXPECT_EQ(a.t.param.zOrder, b.t.param.zOrder);
    }
    ASSERT_EQ(a.bRect, b.bRect);
    if (a.bRect) {
        EXPECT_TRUE(SameRect(a.rect, b.rect));
    }
    ASSERT_EQ(a.bBounds, b.bBounds);
    if (a.bBounds) {
        EXPECT_TRUE(SameRect(a.bounds, b.bounds));
    }
}

// A sprite in a parent with a perspective record, and another parent to
// move to.
struct Scene {
    // The images are declared before the sprite, so they outlive it. The two differ in size and
    // origin, and a mix-up changes both the bounds and the translation.
    TestImage image{20, 10, MirelGL::formatARGB, 32, 4, 6};
    TestImage other{30, 12, MirelGL::formatARGB, 32, -2, 3};
    MGLSprite parent;
    MGLSprite otherParent;
    DirectSprite sprite;
    // The current parent and image of the sprite. A change that replaces either must update these
    // too, since the twin is built from them and the destructor detaches from pParent.
    MGLSprite* pParent = &parent;
    MirelGL::MGLImageObject* pImage = &image;

    explicit Scene(bool bProjected) {
        parent.SetPerspectiveScreen(320, 240, 512, 1, 1);
        otherParent.SetPerspectiveScreen(100, 50, 256, 2, 1);
        sprite.SetImage(&image);
        MGLSprite::Parameter p;
        // Projected, Z = 1024 before a screen at 512 gives the scale 0.5; the fractional position
        // makes rounding count in the rectangles.
        p.vDst = {12.5, -7, bProjected ? 1024.0 : 0.0};
        p.nSpriteFlags = bProjected ? MGLSprite::flagZScale : 0;
        sprite.SetParameter(p);
        parent.AddChild(&sprite);
    }
    ~Scene() { pParent->RemoveChild(&sprite); }
    const MGLSprite::Perspective* Perspective() const { return pParent->GetPerspective(); }
};

}  // namespace

// The transform, the mapped rectangles and the bounds a sprite keeps from
// one call to the next are, after every kind of change, bit for bit what a
// sprite that never computed them gives.
TEST(SpriteTransformCache, EveryChangeIsSeen) {
    struct Case {
        const char* name;
        // Applied once to a scene whose results have already been asked for.
        std::function<void(Scene&)> change;
    };
    auto withParameter = [](std::function<void(MGLSprite::Parameter&)> f) {
        // f is captured by value, because the returned function is called long after withParameter
        // has ended.
        return [f](Scene& s) {
            MGLSprite::Parameter p = s.sprite.GetParameter();
            f(p);
            s.sprite.SetParameter(p);
        };
    };
    const Case cases[] = {
        {"SetPosition", [](Scene& s) { s.sprite.SetPosition(7.25, -3.5); }},
        {"SetCenterPosition", [](Scene& s) { s.sprite.SetCenterPosition(5, 2.5); }},
        {"SetZoom", [](Scene& s) { s.sprite.SetZoom(1.5, 0.75); }},
        {"SetZoom: x only", [](Scene& s) { s.sprite.SetZoom(1.5, 1); }},
        {"SetZoom: y only", [](Scene& s) { s.sprite.SetZoom(1, 0.75); }},
        {"SetParameter: depth", withParameter([](auto& p) { p.vDst.z = 700; })},
        {"SetParameter: angle", withParameter([](auto& p) { p.zAngle = 30; })},
        {"SetParameter: cross", withParameter([](auto& p) { p.xyCross = 60; })},
        {"SetParameter: angle -0", withParameter([](auto& p) { p.zAngle = -0.0; })},
        {"SetParameter: turned and back upright",
         [](Scene& s) {
             MGLSprite::Parameter p = s.sprite.GetParameter();
             p.zAngle = 30;
             s.sprite.SetParameter(p);
             // Asking here makes the sprite work out and keep the turned state. Without it the
             // angle would be back at 0 before anyone looked, and the results kept from the start
             // would pass.
             MappedBy(s.sprite, s.Perspective(), -1);
             p.zAngle = 0;
             s.sprite.SetParameter(p);
         }},
        {"SetParameter: zoom -0", withParameter([](auto& p) { p.vZoom.x = -0.0; })},
        {"SetParameter: projection on", withParameter([](auto& p) {
             // Toggled: the flag goes on in the plain run and off in the projected one, so both
             // directions are covered.
             p.nSpriteFlags ^= MGLSprite::flagZScale;
             p.vDst.z = 900;
         })},
        {"SetImage: another origin",
         [](Scene& s) {
             // The origin changes from (4, 6) to (-2, 3) while the parameters stay the same, so
             // comparing parameters alone would miss it.
             s.sprite.SetImage(&s.other);
             s.pImage = &s.other;
         }},
        {"SetImage: none",
         [](Scene& s) {
             s.sprite.SetImage(nullptr);
             s.pImage = nullptr;
         }},
        {"RegulateCenter",
         [](Scene& s) {
             s.sprite.RegulateCenter(MGLSprite::regRight | MGLSprite::regBottom, 0.5, 0);
         }},
        {"written directly: position", [](Scene& s) { s.sprite.Placement().vDst.x = 99; }},
        {"written directly: angle", [](Scene& s) { s.sprite.Placement().zAngle = 45; }},
        {"written directly: centre", [](Scene& s) { s.sprite.Placement().vCenter.y = -4; }},
        {"Load",
         [](Scene& s) {
             MGLSprite source;
             MGLSprite::Parameter p = s.sprite.GetParameter();
             p.vDst.x = -40;
             p.vZoom = {2, 3};
             p.zAngle = 10;
             source.SetParameter(p);
             s_test::MemoryFile file;
             ASSERT_EQ(source.Save(&file), 0);
             // Back to the start, so that Load reads what Save has just written.
             file.m_nPos = 0;
             ASSERT_EQ(s.sprite.Load(&file), 0);
         }},
        {"parent's screen", [](Scene& s) { s.parent.SetPerspectiveScreen(100, 80, 256, 2, 1); }},
        {"parent's camera",
         [](Scene& s) {
             s.parent.SetPerspectiveCamera({10, 0, 0}, {10, 30, 512});
         }},
        {"parent's parallax", [](Scene& s) { s.parent.SetPerspectiveParallax(4, 1, 0); }},
        {"another parent",
         [](Scene& s) {
             // Taken out of the old parent before it joins the new one. The new screen, (100, 50)
             // at 256, differs from the old, so a perspective kept from before would show in the
             // projected run.
             s.parent.RemoveChild(&s.sprite);
             s.otherParent.AddChild(&s.sprite);
             s.pParent = &s.otherParent;
         }},
    };
    for (const Case& c : cases) {
        for (bool bProjected : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (bProjected ? ", projected" : ""));
            Scene scene(bProjected);
            // Fills whatever the sprite keeps, for no eye and for both eyes, so that the change
            // below meets old results and not an empty start.
            for (int32_t iView : {-1, 0, 1}) {
                MappedBy(scene.sprite, scene.Perspective(), iView);
            }
            c.change(scene);
            for (int32_t iView : {-1, 0, 1}) {
                SCOPED_TRACE(iView);
                // The perspective is asked for again after the change, as the parent or its screen
                // may be another one now. The twin is new for each view and has nothing kept from
                // the view before.
                const Mapped fresh = FreshlyMapped(scene.sprite, scene.pImage, scene.pParent,
                                                   scene.Perspective(), iView);
                // once to work it out, once more from what was kept
                ExpectSameBits(MappedBy(scene.sprite, scene.Perspective(), iView), fresh);
                ExpectSameBits(MappedBy(scene.sprite, scene.Perspective(), iView), fresh);
            }
        }
    }
}

// An upright sprite's linear part is the product of the scales with the
// cosines and sines of 0 and 90 degrees, bit for bit, whatever the scales.
TEST(SpriteTransformCache, UprightSpritesTakeTheSameCosinesAndSines) {
    // (worked out at run time, as the sprite does)
    volatile double zero = 0.0;
    volatile double right = 90.0;
    // volatile stops the compiler from working out the cosines beforehand, where the last bit
    // could come out differently.
    const double theta = zero * 0.017453292519943295;
    const double phi = theta + right * 0.017453292519943295;
    // In floating point the cosine of 90 degrees is about 6e-17 and not 0. An upright sprite has
    // to carry this remainder along and may not put a plain 0 in its place.
    const double c[4] = {std::cos(theta), std::sin(theta), std::cos(phi), std::sin(phi)};
    // The large zoom makes the remainder visible: 6e-17 * 7e30 is about 4e14. The signed zeros and
    // negative zooms check that the sign of a zero product survives.
    const MGLRealPoint zooms[] = {{1, 1}, {2.5, -3}, {-0.0, 0.0}, {1e-30, 7e30}, {-1, 0.3}};
    for (const MGLRealPoint& zoom : zooms) {
        SCOPED_TRACE(::testing::Message() << zoom.x << ", " << zoom.y);
        MGLSprite sprite;
        sprite.SetZoom(zoom.x, zoom.y);
        const MGLAffine a = TransformOf(sprite).affine;
        const float expected[4] = {
            static_cast<float>(c[0] * zoom.x), static_cast<float>(c[1] * zoom.x),
            static_cast<float>(c[2] * zoom.y), static_cast<float>(c[3] * zoom.y)};
        const float got[4] = {a.m0, a.m1, a.m2, a.m3};
        EXPECT_EQ(std::memcmp(got, expected, sizeof(got)), 0)
            << got[0] << " " << got[1] << " " << got[2] << " " << got[3];
    }
}

// Readers on several threads that want different transforms and
// rectangles of one sprite (the tree's lock held by none of them) each get
// their own.
TEST(SpriteTransformCache, ReadersWithDifferentQuestionsGetTheirOwnAnswers) {
    TestImage image(20, 10);
    MGLSprite sprite;
    sprite.SetImage(&image);
    MGLSprite::Parameter p;
    p.nSpriteFlags = MGLSprite::flagZScale;
    p.vDst = {30, 40, 1024};
    p.zAngle = 17;
    sprite.SetParameter(p);
    constexpr int kThreads = 4;
    MGLSprite::Perspective perspectives[kThreads];
    Mapped expected[kThreads];
    for (int t = 0; t < kThreads; ++t) {
        // Screen distances 256, 384, 512 and 640, with the views alternating between 0 and 1, so
        // each thread expects a transform of its own.
        perspectives[t].zScreen = 256.0f + 128.0f * static_cast<float>(t);
        expected[t].t = TransformOf(sprite, &perspectives[t], t % 2);
        // For t = 2 this is {2, -2, 16, 14}; each thread later builds the same rectangle from its
        // t.
        expected[t].rect = {t, -t, 10 + 3 * t, 7 * t};
        expected[t].bRect = sprite.LocalRectToParent(&expected[t].rect);
        // Checked before any thread exists: leaving the test early with running threads would end
        // the whole program.
        ASSERT_TRUE(expected[t].t.bOk);
        ASSERT_TRUE(expected[t].bRect);
    }
    std::atomic<int> nDifferent{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value, because the loop changes it while the threads are already
        // running; everything else is shared by reference and outlives them.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 3000; ++i) {
                const Transform got = TransformOf(sprite, &perspectives[t], t % 2);
                MGLBoundRect r = {t, -t, 10 + 3 * t, 7 * t};
                const bool bRect = sprite.LocalRectToParent(&r);
                // An answer meant for another thread, or one mixed from two, differs from this
                // thread's own expected values and is counted.
                if (std::memcmp(&got.affine, &expected[t].t.affine, sizeof(MGLAffine)) != 0 ||
                    !bRect || !SameRect(r, expected[t].rect)) {
                    ++nDifferent;
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(nDifferent.load(), 0);
}
