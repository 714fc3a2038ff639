// The bullet draw controller: the point along the track, the animation
// frame, the fade-out opacity, matrix targets and the wiring through the
// bullet item's controller list.
#include "common/composer/kinds/s3d_bullet_draw_controller.h"

#include <cmath>
#include <gtest/gtest.h>

#include <vector>

#include <memory>
#include <string>

#include "common/composer/kinds/s3d_battery_item.h"
#include "common/composer/s3d_composer_composition.h"
#include "../s3d_composer_test_support.h"

namespace {

using namespace MirelGL;
using SC = S3DSceneComposer;
using BI = S3DBulletItemInterface;
using BS = S3DBulletItemSerializer;
using BD = S3DBulletDrawController;

// A render target that records what it is handed; its local space is the
// world moved by (10, 0, 0).
class BdTarget : public S3DParticleSerializer::RenderTarget {
public:
    // The length is written even when the return value is false, so a test turns animation on with
    // bAnimated alone and keeps the one-second length.
    bool GetAnimationLength(double& r) override {
        r = rLength;
        return bAnimated;
    }
    int GetFrameCount() override { return nFrames; }
    // The shift makes a missing world-to-local step visible: a head at world x = 3 must arrive
    // here as 13.
    void GetWorldToLocal(S3DMatrix& m, S3DVector& t) override {
        m = S3DMatrix();
        t = S3DVector(10, 0, 0);
    }
    // Copies the arrays, because the tests read them after the draw has returned. Each call
    // replaces the previous data, while nCalls keeps adding up, so a second call would show in the
    // count only.
    void AddParticles(uint32_t n, const S3DParticleVector4* p, const uint32_t* f,
                      const S3DInstanceColorPair* c, const float*,
                      const S3DParticleVector4*) override {
        ++nCalls;
        positions.assign(p, p + n);
        frames.assign(f, f + n);
        colors.assign(c, c + n);
    }
    bool WantsMatrices() override { return bMatrices; }
    void AddParticleMatrices(uint32_t n, const S3DParticleVector4* p,
                             const S3DParticleIndexRecord* idx, const uint32_t* f,
                             const S3DInstanceColorPair* c, const S3DParticleMatrix*) override {
        ++nCalls;
        // No position count is passed, only n index records, so the length to copy is the largest
        // end of any record. Records {0, 3} and {3, 1} end at 3 and 4, which gives 4 positions.
        uint32_t e = 0;
        for (uint32_t i = 0; i < n; ++i) {
            e = std::max(e, idx[i].nFirst + idx[i].nCount);
        }
        positions.assign(p, p + e);
        indices.assign(idx, idx + n);
        frames.assign(f, f + n);
        colors.assign(c, c + n);
    }
    bool bAnimated = false;
    double rLength = 1.0;
    int nFrames = 1;
    bool bMatrices = false;
    int nCalls = 0;
    std::vector<S3DParticleVector4> positions;
    std::vector<uint32_t> frames;
    std::vector<S3DInstanceColorPair> colors;
    std::vector<S3DParticleIndexRecord> indices;
};

// A bullet with track count 2: origin = head (3, 0, 0), track[1] (2, 0, 0),
// track[2] (1, 0, 0).
struct BdRig {
    BS bullets;
    BD drawer;
    BdTarget target;
    // Each step of 1/60 s at 60 units a second moves the bullet by one unit, so three steps put
    // the head at x = 3. The third step adds no track point, since the item's default maximum is
    // 2.
    BdRig() {
        drawer.SetRenderTarget(&target, u"t");
        bullets.AddListener(&drawer);
        const double p[3] = {0, 0, 0};
        const double v[3] = {60, 0, 0};
        bullets.AddBullet(p, v, 1.0f, nullptr);
        for (int i = 0; i < 3; ++i) {
            // The qualified name picks the interface's Update, which takes a collider and a time
            // step, instead of the item's own frame update that the loader test calls.
            bullets.BI::Update(nullptr, nullptr, nullptr, 1.0f / 60.0f);
        }
    }
    BI::Bullet* Bullet() { return bullets.GetBullet(0); }
    // Draws through the interface directly, so these tests do not depend on the layer pass that
    // normally leads to it.
    void Draw() { bullets.BI::Draw(nullptr); }
};

TEST(S3DBulletDrawController, RenderPositionAlongTheTrack) {
    struct Case {
        double position;
        float x;  // world x; the target adds 10
    };
    // Past the last point (even beyond 32 bits) gives the last point; NaN
    // counts as the origin.
    for (const Case& c : {Case{0.0, 3.0f}, Case{1.5, 1.5f}, Case{1.0, 2.0f}, Case{5.0, 1.0f},
                          Case{5e9, 1.0f}, Case{1e300, 1.0f}, Case{std::nan(""), 3.0f}}) {
        BdRig rig;
        // The clamped cases rest on this count: with 2 as the last track index, 5.0 must end at
        // track[2]. Position 1.5 lies halfway between x = 2 and x = 1, so the target sees 11.5.
        ASSERT_EQ(rig.Bullet()->nTrackCount, 2u);
        rig.drawer.SetReal(BD::propRenderPosition, c.position);
        rig.Draw();
        ASSERT_EQ(rig.target.positions.size(), 1u);
        EXPECT_NEAR(rig.target.positions[0].x, c.x + 10.0f, 1e-5f) << c.position;
    }
}

TEST(S3DBulletDrawController, AnimationFrameNearestToAge) {
    struct Case {
        float age;
        uint32_t frame;
    };
    // With 8 frames over one second, age 0.3 gives 2.4 and frame 2, while 0.45 gives 3.6 and frame
    // 4, which cutting off the fraction would miss. Age 1.0 gives 8, which wraps round to frame 0.
    for (const Case& c : {Case{0.3f, 2}, Case{1.0f, 0}, Case{0.0f, 0}, Case{0.45f, 4}}) {
        BdRig rig;
        rig.target.bAnimated = true;
        rig.target.nFrames = 8;
        rig.Bullet()->rAge = c.age;
        rig.Draw();
        ASSERT_EQ(rig.target.frames.size(), 1u);
        EXPECT_EQ(rig.target.frames[0], c.frame) << c.age;
    }
}

TEST(S3DBulletDrawController, FadeOutOpacity) {
    struct Case {
        bool fading;
        float phase;
        uint32_t alpha;
    };
    // The fade lasts the item's default 0.5 s, so a phase of 0.25 leaves half of 255, and 127.5 is
    // cut to 127. Without the fading flag the same phase must not change the opacity.
    for (const Case& c : {Case{false, 0.25f, 255}, Case{true, 0.25f, 127}, Case{true, 0.5f, 0},
                          Case{true, 0.0f, 255}}) {
        BdRig rig;
        if (c.fading) {
            rig.Bullet()->nFlags |= BI::bulletFading;
        }
        rig.Bullet()->rPhaseTime = c.phase;
        rig.Draw();
        ASSERT_EQ(rig.target.colors.size(), 1u);
        // The opacity sits in the top byte of the multiply colour. The other three bytes stay full
        // and the add colour stays zero, so fading changes alpha alone.
        EXPECT_EQ(rig.target.colors[0].nMultiply >> 24, c.alpha);
        EXPECT_EQ(rig.target.colors[0].nMultiply & 0xFFFFFFu, 0xFFFFFFu);
        EXPECT_EQ(rig.target.colors[0].nAdd, 0u);
    }
}

TEST(S3DBulletDrawController, MatrixTargetsGetIndexRecordsOfThreePositions) {
    BdRig rig;
    rig.target.bMatrices = true;
    const double p[3] = {0, 5, 0};
    const double v[3] = {0, 0, 0};
    // Added after the rig's three steps, this bullet has not been moved yet, so its record holds
    // the head alone.
    rig.bullets.AddBullet(p, v, 1.0f, nullptr);  // track count 0: one position
    rig.Draw();
    ASSERT_EQ(rig.target.indices.size(), 2u);
    EXPECT_EQ(rig.target.indices[0].nFirst, 0u);
    EXPECT_EQ(rig.target.indices[0].nCount, 3u);
    // Records share one position array, so each starts where the one before it ended: 0 + 3 = 3,
    // and 3 + 1 makes the four positions checked below.
    EXPECT_EQ(rig.target.indices[1].nFirst, 3u);
    EXPECT_EQ(rig.target.indices[1].nCount, 1u);
    ASSERT_EQ(rig.target.positions.size(), 4u);
    const float xs[3] = {13.0f, 12.0f, 11.0f};
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(rig.target.positions[size_t(i)].x, xs[i], 1e-5f);
    }
}

TEST(S3DBulletDrawController, StoppedBulletsAndNoTargetGiveNoCall) {
    BdRig rig;
    // The only bullet is stopped, so nothing is left to draw. The target must then get no call at
    // all, not a call with zero particles.
    rig.Bullet()->nFlags |= BI::bulletStopped;
    rig.Draw();
    EXPECT_EQ(rig.target.nCalls, 0);
    // The flag is cleared again so that the missing target is the only reason left for the second
    // draw to make no call.
    rig.Bullet()->nFlags &= ~uint32_t(BI::bulletStopped);
    rig.drawer.SetRenderTarget(nullptr, u"");
    rig.Draw();
    EXPECT_EQ(rig.target.nCalls, 0);
}

TEST(S3DBulletDrawController, AttachedToTheBulletItemItDrawsInThePrerenderPass) {
    SC::Composition composition;
    BS* pBullets = new BS();
    ASSERT_TRUE(composition.AddItem(&composition, pBullets, u"b"));
    auto* pDrawer = new BD();
    // No AddListener call follows: adding the controller must itself make the drawer a listener,
    // or the prerender pass below would reach nobody.
    pBullets->AddController(pDrawer);
    BdTarget target;
    pDrawer->SetRenderTarget(&target, u"x");
    const double p[3] = {1, 2, 3};
    const double v[3] = {0, 0, 0};
    pBullets->AddBullet(p, v, 1.0f, nullptr);
    pBullets->OnLayerPass(nullptr, s3dLayerPrerender);
    EXPECT_EQ(target.nCalls, 1);
    // A pass for another layer leaves the count at 1, so a bullet is not drawn twice in one frame.
    pBullets->OnLayerPass(nullptr, s3dLayerStaticItem1);
    EXPECT_EQ(target.nCalls, 1);
    // detached: no longer a listener
    SC::Controller* pDetached = pBullets->DetachController(0);
    ASSERT_EQ(pDetached, pDrawer);
    pBullets->OnLayerPass(nullptr, s3dLayerPrerender);
    EXPECT_EQ(target.nCalls, 1);
    // Detaching hands the controller back to the caller, who has to delete it.
    delete pDetached;
}

TEST(S3DBulletDrawController, Rows) {
    BD d;
    EXPECT_EQ(d.GetPropertyCount(), 2);
    EXPECT_EQ(d.GetPropertyType(BD::propRenderTarget), int32_t(SC::typeCommand));
    EXPECT_EQ(std::u16string(d.GetPropertyLabel(BD::propRenderPosition)), u"描画位置");
    EXPECT_EQ(d.GetReal(BD::propRenderPosition), 0.0);
    // Index 5 lies beyond the two rows, and reading it gives 0.0 instead of failing.
    EXPECT_EQ(d.GetReal(5), 0.0);
    // no owner: a path finds nothing, but is kept
    d.SetString(BD::propRenderTarget, u"nowhere");
    EXPECT_EQ(std::u16string(d.GetString(BD::propRenderTarget)), u"nowhere");
    EXPECT_EQ(d.GetRenderTarget(), nullptr);
}

// A document with a bullet item, its drawer and a battery, read through
// the loader: the drawer is a listener, the battery fires into the item.
TEST(S3DBulletDrawController, ReadThroughTheLoader) {
    const std::string text =
        "<composition id=\"\" frame_rate=\"60\" frame_rate_denominator=\"1\"><children>"
        "<bullet id=\"b\"><max_track_count value=\"5\"/><enable_pierce value=\"true\"/>"
        "<controllers><bullet_drawer id=\"d\"><render_position value=\"1.5\"/>"
        "</bullet_drawer></controllers></bullet>"
        "<battery id=\"a\"><bullet_item value=\"b\"/><interval value=\"2\"/>"
        "<fire_count value=\"3\"/><scatter_type value=\"odd_x_way\"/>"
        "<sub_direction value=\"1 0 1\"/></battery>"
        "</children></composition>";
    auto document = composer_test::ReadXml(text);
    S3DCompositionLoader loader;
    std::unique_ptr<SC::Composition> pComposition(
        loader.Load(*composer_test::RootElement(*document)));
    ASSERT_NE(pComposition, nullptr);
    // The battery names its bullet item by the id "b", so the pointer checked below can be relied
    // on only after the links have been made.
    pComposition->LinkAll(pComposition.get());
    auto* pBullets = vslDynamicCast<BS>(pComposition->FindItem(u"b"));
    auto* pBattery = vslDynamicCast<S3DBatteryItemSerializer>(pComposition->FindItem(u"a"));
    ASSERT_NE(pBullets, nullptr);
    ASSERT_NE(pBattery, nullptr);
    // The value 5 differs from the default of 2, so it shows that the row was really read from the
    // text.
    EXPECT_EQ(pBullets->GetMaxTrackCount(), 5u);
    EXPECT_EQ(pBattery->GetBulletItem(), pBullets);
    auto* pDrawer = vslDynamicCast<BD>(pBullets->GetController(0));
    ASSERT_NE(pDrawer, nullptr);
    EXPECT_TRUE(pBullets->HasListener(pDrawer));
    EXPECT_DOUBLE_EQ(pDrawer->GetReal(BD::propRenderPosition), 1.5);
    BdTarget target;
    pDrawer->SetRenderTarget(&target, u"x");
    // The battery goes first in each round, so a volley fired in a round is also moved by the
    // bullet update of that round.
    for (int i = 0; i < 4; ++i) {
        pBattery->Update(nullptr, 16);
        pBullets->Update(nullptr, 16);
    }
    // volleys of 3 (a centre and one pair) in updates 1, 2 and 4: the
    // first fire leaves the timer at interval - 1
    EXPECT_EQ(pBullets->GetBulletCount(), 9u);
    pBullets->OnLayerPass(nullptr, s3dLayerPrerender);
    EXPECT_EQ(target.nCalls, 1);
    // Three volleys of three bullets make nine. They all reach the target in one call with a
    // single position each, since render position picks one point on a track.
    EXPECT_EQ(target.positions.size(), 9u);
}

}  // namespace
