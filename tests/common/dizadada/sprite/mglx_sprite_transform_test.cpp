/*
 * Checks how a sprite maps its local space into its parent's and how that mapping feeds bounds and
 * redraw requests. The transform tests set position, angle, shear, zoom and perspective, then
 * compare the resulting affine, or points and rectangles sent through it, with values worked out
 * by hand. The bounds and invalidation tests use the same mapping: a child's rectangle is moved
 * into parent coordinates before the parent sees it. Rectangles are inclusive, so a 100 by 50
 * image at the origin ends at 99, 49. The last test reads one sprite from several threads.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "common/dizadada/sprite/mglx_sprite.h"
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

// Carries the success flag together with both outputs, so a test can check a refused transform as
// well as the values of a successful one.
struct Transform {
    bool bOk;
    MGLPaintParam param;
    MGLAffine affine;
};

// Starts from a fresh paint parameter on each call, so flags or a z order from an earlier call
// cannot leak into the result. The defaults ask for no perspective and, with view -1, no eye
// shift.
Transform TransformOf(MGLSprite& sprite, const MGLSprite::Perspective* pPerspective = nullptr,
                      int32_t iView = -1) {
    Transform t;
    t.param = MGLPaintParam{};
    t.bOk = sprite.GetTransform(&t.param, &t.affine, pPerspective, iView);
    return t;
}

// The components are two axis vectors and an offset: x' = m0 x + m2 y + m4 and y' = m1 x + m3 y +
// m5. The tolerance is absolute and applies to each component separately.
void ExpectAffine(const MGLAffine& a, const std::array<double, 6>& expected, double tolerance) {
    const double actual[6] = {a.m0, a.m1, a.m2, a.m3, a.m4, a.m5};
    for (int i = 0; i < 6; ++i) {
        EXPECT_NEAR(actual[i], expected[i], tolerance) << "m" << i;
    }
}

// Takes the rectangle by value because the mapping overwrites it in place. A failed mapping is
// reported without ending the test, since the fatal gtest assertions need a function returning
// void.
MGLBoundRect MapRect(MGLSprite& sprite, MGLBoundRect r) {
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
    // The centre is subtracted from the position: 10 - 50 = -40 and 20 - 25 = -5.
    ExpectAffine(TransformOf(sprite).affine, {1, 0, 0, 1, -40, -5}, 1e-5);

    // The image origin counts as part of the centre.
    TestImage withOrigin(100, 50, MirelGL::formatARGB, 32, 4, 6);
    MGLSprite other;
    other.SetImage(&withOrigin);
    ExpectAffine(TransformOf(other).affine, {1, 0, 0, 1, -4, -6}, 1e-6);
}

TEST(SpriteTransform, AngleShearAndZoom) {
    // The local y axis points at zAngle + xyCross degrees, so an xyCross of 90 means no shear.
    // Each zoom factor scales its own axis before the turn: at 90 degrees with zoom 2, 3 the x
    // axis becomes (0, 2) and the y axis (-3, 0). With xyCross 0 both axes coincide and the
    // determinant is 0.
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
    // On the way out the point is scaled to (6, 2), turned by 30 degrees to about (4.196, 4.732)
    // and moved to about (34.196, -2.268). The inverse has to undo these steps in the opposite
    // order.
    ASSERT_TRUE(sprite.LocalToParent(&pt));
    ASSERT_TRUE(sprite.ParentToLocal(&pt));
    EXPECT_NEAR(pt.x, 3, 1e-4);
    EXPECT_NEAR(pt.y, 4, 1e-4);

    // A collapsed sprite uses its zero determinant itself as the factor.
    MGLSprite collapsed;
    // Resets the angle, zoom and position left from the first half, so that the shear alone makes
    // the matrix singular.
    p = MGLSprite::Parameter{};
    p.xyCross = 0;
    collapsed.SetParameter(p);
    pt = {5, 7};
    // The inverse still reports success here, and the result is exactly zero rather than infinity
    // or NaN.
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
        // A whole translation keeps the 10 pixel size, 3 to 12, while the turned rectangle spans
        // -10 to 1 and so covers two pixels more in each direction.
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
    // The z order is taken from the sprite's Z, unlike the 0 of a sprite with default parameters.
    EXPECT_EQ(t.param.zOrder, 512.0f);

    // Twice as far: half size, halfway towards the screen point; the eyes
    // shift by (Z - distance) a / Z = 5: +5 for view 0, -5 for view 1.
    p.vDst = {0, 0, 1024};
    sprite.SetParameter(p);
    // The scale is 512 / 1024 = 0.5, and the offset is the rest of the way to the screen point:
    // 320 * 0.5 = 160 and 240 * 0.5 = 120. View 2 gets no shift, just like -1.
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
    // Z still feeds the shift, (1024 - 512) * 10 / 1024 = 5, but size and position stay
    // unprojected.
    ExpectAffine(TransformOf(sprite, &P, 0).affine, {1, 0, 0, 1, 5, 0}, 1e-5);
    ExpectAffine(TransformOf(sprite, &P, 1).affine, {1, 0, 0, 1, -5, 0}, 1e-5);
    ExpectAffine(TransformOf(sprite, &P, -1).affine, {1, 0, 0, 1, 0, 0}, 1e-5);
}

TEST(SpriteTransform, MappingUsesTheParentsPerspectiveForProjectedSprites) {
    MGLSprite parent;
    // The screen is set on the parent because the mapping calls below take no perspective
    // argument; the child's projection depends on the sprite it is attached to.
    parent.SetPerspectiveScreen(320, 240, 512, 1, 1);
    MGLSprite child;
    MGLSprite::Parameter p;
    p.nSpriteFlags = MGLSprite::flagZScale;
    p.vDst = {0, 0, 1024};
    child.SetParameter(p);
    parent.AddChild(&child);
    MGLRealPoint pt = {0, 0};
    ASSERT_TRUE(child.LocalToParent(&pt));
    EXPECT_NEAR(pt.x, 160, 1e-4);
    EXPECT_NEAR(pt.y, 120, 1e-4);
    p.vDst = {0, 0, 0.25};
    child.SetParameter(p);
    MGLBoundRect r = {0, 0, 9, 9};
    // A projection that cannot be made has to surface as a failed mapping, here for rectangles.
    EXPECT_FALSE(child.LocalRectToParent(&r));
    // Locals are destroyed in reverse order, so the child would go before the parent; it is
    // detached while both are alive.
    parent.RemoveChild(&child);
}

TEST(SpriteBounds, ImageDrawerAndChildren) {
    // Declared before the sprites that hold its address, so that it outlives them.
    TestImage image(100, 50);
    MGLSprite sprite;
    MGLBoundRect r;
    EXPECT_FALSE(sprite.GetBounds(&r));  // nothing to show

    sprite.SetImage(&image);
    sprite.SetPosition(10, 20);
    ASSERT_TRUE(sprite.GetBounds(&r));
    // Inclusive edges: 10 + 100 - 1 = 109 and 20 + 50 - 1 = 69.
    EXPECT_TRUE(SameRect(r, {10, 20, 109, 69}));

    // A drawer answers for the image (the plain one: the image's size).
    MirelGL::MGLSpriteDrawer drawer;
    sprite.SetDrawer(&drawer, false);
    ASSERT_TRUE(sprite.GetBounds(&r));
    EXPECT_TRUE(SameRect(r, {10, 20, 109, 69}));
    // The drawer is declared after the sprite and dies first, so the sprite lets go of it here.
    sprite.SetDrawer(nullptr, false);

    // Without image or drawer: the visible children's union, mapped.
    TestImage small(10, 10);
    MGLSprite group, a, b, hidden;
    for (MGLSprite* p : {&a, &b, &hidden}) {
        p->SetImage(&small);
    }
    a.SetPosition(0, 0);
    b.SetPosition(30, 5);
    // Placed far out so that counting it would show: the group's left edge would become 0 and its
    // top 100. The visible two unite to (0, 0, 39, 14), which the group's position moves to (100,
    // 200, 139, 214).
    hidden.SetPosition(-100, -100);
    hidden.SetVisible(false);
    group.AddChild(&a);
    group.AddChild(&b);
    group.AddChild(&hidden);
    group.SetPosition(100, 200);
    ASSERT_TRUE(group.GetBounds(&r));
    EXPECT_TRUE(SameRect(r, {100, 200, 139, 214}));
    // The children count only without an image.
    group.SetImage(&small);
    // The children are still attached, yet the result is just the 10 by 10 image at the group's
    // position.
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
    // Attaching and positioning may already have marked things dirty, so both sprites and the
    // record are cleared to make the counts below start from zero.
    child.ClearDirty();
    parent.ClearDirty();
    parent.m_invalidated.clear();

    MGLBoundRect r;
    const MGLBoundRect first = {0, 0, 4, 4};
    child.Invalidate(&first);
    // GetDirty returns 1 when a partial rectangle is due, in the child's own coordinates, and 2
    // when the whole sprite is.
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
    // The union (0, 0, 59, 59) moved by the child's position (10, 20).
    EXPECT_TRUE(SameRect(parent.m_invalidated[1], {10, 20, 69, 79}));

    // Everything: dirty 2, and the parent gets the child's bounds.
    child.Invalidate(nullptr);
    EXPECT_EQ(child.GetDirty(), 2);
    ASSERT_EQ(parent.m_invalidated.size(), 3u);
    EXPECT_TRUE(SameRect(parent.m_invalidated[2], {10, 20, 109, 119}));

    // A rectangle does not narrow what is already due as a whole.
    child.Invalidate(&second);
    EXPECT_EQ(child.GetDirty(), 2);
    // The parent is notified again even though the child's own state did not change.
    ASSERT_EQ(parent.m_invalidated.size(), 4u);
    EXPECT_TRUE(SameRect(parent.m_invalidated[3], {10, 20, 109, 119}));
    parent.RemoveChild(&child);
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
    // The 2 by 2 request is widened to the whole sprite, and the parent receives the full 100 by
    // 100 bounds.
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
    // The setters return 0 when the value is already in place. Zoom 1, 1 and centre 0, 0 are the
    // defaults, so these calls change nothing either.
    EXPECT_EQ(child.SetPosition(3, 4), 0);
    EXPECT_EQ(child.SetZoom(1, 1), 0);
    EXPECT_EQ(child.SetCenterPosition(0, 0), 0);
    EXPECT_TRUE(parent.m_invalidated.empty());
    // A move invalidates the old and the new place.
    child.SetPosition(5, 4);
    // The old place comes first, so its rectangle must be obtained before the new position takes
    // effect.
    ASSERT_EQ(parent.m_invalidated.size(), 2u);
    EXPECT_TRUE(SameRect(parent.m_invalidated[0], {3, 4, 12, 13}));
    EXPECT_TRUE(SameRect(parent.m_invalidated[1], {5, 4, 14, 13}));
    parent.RemoveChild(&child);
}

TEST(SpriteTransform, FollowsAngleChangesAndReadsAlikeOnEveryThread) {
    MGLSprite sprite;
    MGLSprite::Parameter p;
    // Values repeat after a different one in between, so a sine or cosine kept from an earlier
    // angle would be caught.
    const double angles[] = {90, 0, 33, 0, 90};
    for (double angle : angles) {
        SCOPED_TRACE(angle);
        p.zAngle = angle;
        sprite.SetParameter(p);
        const MGLAffine a = TransformOf(sprite).affine;
        const double theta = angle * 0.017453292519943295;
        // Compared exactly: the trigonometry has to be done in double and rounded to float once at
        // the end. The y axis uses the angle plus the default 90 degree cross, added in radians.
        EXPECT_EQ(a.m0, static_cast<float>(std::cos(theta)));
        EXPECT_EQ(a.m1, static_cast<float>(std::sin(theta)));
        EXPECT_EQ(a.m2, static_cast<float>(std::cos(theta + 90 * 0.017453292519943295)));
    }
    // Readers on several threads (the tree's lock held by none of them)
    // all get the same transform.
    p.zAngle = 21;
    sprite.SetParameter(p);
    const MGLAffine expected = TransformOf(sprite).affine;
    std::vector<std::thread> threads;
    std::atomic<int> nDifferent{0};
    // Each call has its own output structures, so the threads share just the sprite, which they
    // read, and the atomic counter. The parameters are set before the threads start and stay
    // untouched while they run.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                const MGLAffine a = TransformOf(sprite).affine;
                // A bitwise comparison, stricter than a numeric one: it would also count 0 against
                // -0 as a difference.
                if (std::memcmp(&a, &expected, sizeof(a)) != 0) {
                    ++nDifferent;
                }
            }
        });
    }
    for (std::thread& t : threads) {
        // Joining must come before the counter is read and before the locals captured by reference
        // go out of scope.
        t.join();
    }
    EXPECT_EQ(nDifferent.load(), 0);
}
