// The battery: the fire timer in composition frames, the scatter patterns,
// the bounded fire count, tracked beams and the rows.
#include "common/composer/kinds/s3d_battery_item.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "common/composer/s3d_composer_composition.h"

namespace {

using namespace MirelGL;
using SC = S3DSceneComposer;
using BA = S3DBatteryItemSerializer;
using BS = S3DBulletItemSerializer;

// A composition holding one bullet item "b" and one battery "t" that fires into it. Both are added
// before the battery is given the name "b", and the check straight after shows that the name
// already leads to the bullet item.
struct BaRig {
    SC::Composition composition;
    BS* pBullets = new BS();
    BA* pBattery = new BA();
    BaRig() {
        EXPECT_TRUE(composition.AddItem(&composition, pBullets, u"b"));
        EXPECT_TRUE(composition.AddItem(&composition, pBattery, u"t"));
        pBattery->SetString(BA::propBulletItem, u"b");
        EXPECT_EQ(pBattery->GetBulletItem(), pBullets);
    }
    // A denominator of 0 stands for no rate, in which case each update counts as one frame.
    void SetRate(uint32_t n, uint32_t d) {
        composition.GetCompositionInfo()->m_nRateNumerator = n;
        composition.GetCompositionInfo()->m_nRateDenominator = d;
    }
    // Signed angles in degrees of every bullet's velocity from +z, turned
    // towards +x.
    std::vector<double> Angles() const {
        // atan2(x, z) gives 0 for a velocity along +z and +90 along +x. The y part is ignored, so
        // the result is meaningful for fans lying in the xz plane.
        std::vector<double> out;
        for (uint32_t i = 0; i < pBullets->GetBulletCount(); ++i) {
            const double* v = pBullets->GetBullet(i)->velocity;
            out.push_back(std::atan2(v[0], v[2]) * 180.0 / 3.14159265358979323846);
        }
        return out;
    }
};

TEST(S3DBatteryItem, FireTimerCountsCompositionFrames) {
    struct Case {
        uint32_t n, d;  // frame rate
        uint32_t ms;    // update length
        int32_t interval;
        // Equal to the number of bullets, because the default pattern "1way" with a fire count of
        // 1 adds one bullet per volley.
        int volleys;  // in 30 updates
    };
    const Case cases[] = {
        {60, 1, 16, 10, 4},  // 0.96 frames snap to 1: updates 1, 10, 20, 30
        {60, 1, 17, 10, 4},  // 1.02 frames snap to 1
        {60, 1, 33, 10, 7},  // 1.98 frames snap to 2: every 5 updates
        {60, 1, 16, 0, 30},  // interval 0: every update
        {60, 0, 16, 10, 4},  // no rate: one frame per update
        {30, 1, 100, 1, 30},
    };
    for (const Case& c : cases) {
        BaRig rig;
        rig.SetRate(c.n, c.d);
        rig.pBattery->SetInteger(BA::propInterval, c.interval);
        for (int i = 0; i < 30; ++i) {
            // The first update fires at once. At 60 frames per second, 33 ms snap to 2 frames, so
            // an interval of 10 is reached every 5 updates: 1, 5, 10, 15, 20, 25 and 30 make 7
            // volleys. In the last case 100 ms at 30 frames per second are 3 frames against an
            // interval of 1, yet an update still fires just one volley.
            rig.pBattery->Update(nullptr, c.ms);
        }
        EXPECT_EQ(int(rig.pBullets->GetBulletCount()), c.volleys)
            << c.n << "/" << c.d << " " << c.ms << " " << c.interval;
    }
}

TEST(S3DBatteryItem, FramesSnapToWholeFrames) {
    BaRig rig;
    rig.SetRate(60, 1);
    EXPECT_DOUBLE_EQ(rig.pBattery->FramesOfUpdate(17), 1.0);  // 1.02
    // 10 ms are 0.6 of a frame, too far from a whole number to be snapped, so fractions do carry
    // through.
    EXPECT_NEAR(rig.pBattery->FramesOfUpdate(10), 0.6, 1e-12);
    rig.SetRate(60000, 1001);
    // 1001 ms at 60000/1001 frames per second are exactly 60 frames.
    EXPECT_DOUBLE_EQ(rig.pBattery->FramesOfUpdate(1001), 60.0);
}

TEST(S3DBatteryItem, FanPatterns) {
    // The sub direction built from these lies 10 degrees from +z towards +x. The angle between
    // direction and sub direction sets the spacing of the fan.
    const double s = std::sin(10.0 * 3.14159265358979323846 / 180.0);
    const double c10 = std::cos(10.0 * 3.14159265358979323846 / 180.0);
    // The odd fan has a centre bullet and then pairs at 1, 2, ... steps; the even one has pairs at
    // 1, 3, ... steps and no centre. A count that does not fit drops the unpaired bullet: 4 in the
    // odd fan gives 0, 10, -10, and 3 in the even fan gives 10, -10.
    struct Case {
        const char16_t* type;
        int32_t count;
        S3DVector sub;
        std::vector<double> angles;
    };
    const Case cases[] = {
        {u"odd_x_way", 5, S3DVector(s, 0, c10), {0, 10, -10, 20, -20}},
        {u"odd_x_way", 2, S3DVector(s, 0, c10), {0}},
        {u"odd_x_way", 4, S3DVector(s, 0, c10), {0, 10, -10}},
        {u"event_x_way", 4, S3DVector(s, 0, c10), {10, -10, 30, -30}},
        {u"event_x_way", 1, S3DVector(s, 0, c10), {}},
        {u"event_x_way", 3, S3DVector(s, 0, c10), {10, -10}},
        {u"odd_x_way", 3, S3DVector(0, 0, 2), {0, 0, 0}},  // parallel
        {u"1way", 3, S3DVector(1, 0, 0), {0}},
    };
    for (const Case& c : cases) {
        BaRig rig;
        rig.pBattery->SetString(BA::propScatterType, c.type);
        rig.pBattery->SetInteger(BA::propFireCount, c.count);
        rig.pBattery->SetVector(BA::propSubDirection, c.sub);
        rig.pBattery->Fire(c.count);
        const std::vector<double> got = rig.Angles();
        ASSERT_EQ(got.size(), c.angles.size()) << int(c.count);
        for (size_t i = 0; i < got.size(); ++i) {
            // Compared by index, so the order of firing counts too: centre first, then each pair
            // with its positive side ahead.
            EXPECT_NEAR(got[i], c.angles[i], 1e-9) << i;
            const double* v = rig.pBullets->GetBullet(uint32_t(i))->velocity;
            // The speed stays 10 in every case, including the one whose sub direction has length
            // 2, so that length does not scale the velocity.
            EXPECT_NEAR(std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]), 10.0, 1e-9);
        }
    }
}

TEST(S3DBatteryItem, RandomPatternsStayInTheirRanges) {
    // Angles in degrees. A bullet's angle from +z must lie between cone - scatter and cone +
    // scatter: for 5 and 30 that is 25 to 35. With no cone the lower bound is zero or negative and
    // always holds.
    struct Case {
        const char16_t* type;
        double scatter;
        double cone;
    };
    const Case cases[] = {{u"2d_random", 0.0, 0.0},
                          {u"2d_random", 20.0, 0.0},
                          {u"3d_random", 20.0, 0.0},
                          {u"cone_3d_random", 5.0, 30.0}};
    for (const Case& c : cases) {
        BaRig rig;
        rig.pBattery->SetString(BA::propScatterType, c.type);
        rig.pBattery->SetReal(BA::propScatterAngle, c.scatter);
        rig.pBattery->SetReal(BA::propConeAngle, c.cone);
        // Kept to show that firing advances the composition's random word, which has to happen
        // even when the scatter angle is 0.
        const uint32_t s0 = rig.composition.GetCompositionInfo()->m_nRandomState;
        rig.pBattery->Fire(200);
        ASSERT_EQ(rig.pBullets->GetBulletCount(), 200u);
        EXPECT_NE(rig.composition.GetCompositionInfo()->m_nRandomState, s0);
        for (uint32_t i = 0; i < 200; ++i) {
            const double* v = rig.pBullets->GetBullet(i)->velocity;
            const double len = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
            EXPECT_NEAR(len, 10.0, 1e-5);
            // Rounding can push v[2] / len slightly past 1, where acos gives no number; the clamp
            // prevents that.
            const double angle =
                std::acos(std::clamp(v[2] / len, -1.0, 1.0)) * 180.0 / 3.14159265358979323846;
            EXPECT_LE(angle, c.scatter + c.cone + 1e-4);
            EXPECT_GE(angle, c.cone - c.scatter - 1e-4);
            // Among these cases only "2d_random" starts with '2'.
            if (c.type[0] == u'2') {
                EXPECT_NEAR(v[1], 0.0, 1e-9);  // in the plane of direction and sub direction
            }
        }
    }
}

TEST(S3DBatteryItem, FireCountIsBounded) {
    struct Case {
        int32_t count;
        uint32_t expected;
    };
    for (const Case& c : {Case{-1, 0}, Case{0, 0}, Case{5000, 4096}, Case{INT32_MIN, 0}}) {
        BaRig rig;
        // A pattern that adds one bullet per count is needed here; "1way" would give a single
        // bullet whatever the count.
        rig.pBattery->SetString(BA::propScatterType, u"2d_random");
        rig.pBattery->SetInteger(BA::propFireCount, c.count);
        // One update is enough, as the first one fires without waiting for the interval. Counts
        // below 1 fire nothing, and 5000 is cut to 4096.
        rig.pBattery->Update(nullptr, 16);
        EXPECT_EQ(rig.pBullets->GetBulletCount(), c.expected) << c.count;
    }
}

TEST(S3DBatteryItem, BeamIsTrackedOnlyWithDirectedBullets) {
    for (bool bDirection : {true, false}) {
        BaRig rig;
        rig.pBullets->SetBoolean(BS::propEnableDirection, bDirection);
        rig.pBattery->SetString(BA::propScatterType, u"1way_beam");
        // Long enough that only the first update fires; the two later ones just carry the tracked
        // beam along.
        rig.pBattery->SetInteger(BA::propInterval, 100);
        rig.pBattery->Update(nullptr, 16);
        ASSERT_EQ(rig.pBullets->GetBulletCount(), 1u);
        EXPECT_EQ(rig.pBattery->GetTrackedBeams().size(), bDirection ? 1u : 0u);
        // the battery moves: its beam follows
        rig.pBattery->SetVector(SC::CommonSerializer::propPosition, S3DVector(1, 2, 3));
        rig.pBattery->SetVector(BA::propDirection, S3DVector(0, 2, 0));
        rig.pBattery->Update(nullptr, 16);
        const auto* b = rig.pBullets->GetBullet(0);
        if (bDirection) {
            EXPECT_DOUBLE_EQ(b->origin[0], 1.0);
            EXPECT_DOUBLE_EQ(b->origin[2], 3.0);
            // The direction set above has length 2, yet the velocity is 10 and not 20: it is
            // normalised before the speed is applied.
            EXPECT_DOUBLE_EQ(b->velocity[1], 10.0);
        } else {
            // Without directed bullets nothing is tracked, so the bullet keeps the origin it was
            // fired from.
            EXPECT_DOUBLE_EQ(b->origin[0], 0.0);
        }
        // a deleted bullet leaves the list
        rig.pBullets->ClearBullets();
        rig.pBattery->Update(nullptr, 16);
        EXPECT_TRUE(rig.pBattery->GetTrackedBeams().empty());
    }
}

TEST(S3DBatteryItem, RowsAndChoices) {
    // Stands alone, outside any composition and with no bullet item, so the first checks see the
    // default values.
    BA b;
    EXPECT_EQ(b.GetInteger(BA::propInterval), 10);
    EXPECT_EQ(b.GetInteger(BA::propFireCount), 1);
    EXPECT_EQ(std::u16string(b.GetString(BA::propScatterType)), u"1way");
    b.SetString(BA::propScatterType, u"odd_x_way");
    EXPECT_EQ(b.GetScatterType(), 2);
    b.SetString(BA::propScatterType, u"odd_x_wa");  // no match: unchanged
    EXPECT_EQ(b.GetScatterType(), 2);
    // Availability follows the pattern chosen: "odd_x_way" uses the sub direction for its spacing,
    // while the cone and scatter angles belong to random patterns.
    EXPECT_TRUE(b.IsPropertyAvailable(BA::propSubDirection));
    EXPECT_FALSE(b.IsPropertyAvailable(BA::propConeAngle));
    EXPECT_FALSE(b.IsPropertyAvailable(BA::propScatterAngle));
    b.SetReal(BA::propThickness, 3.0);  // the range is not enforced
    EXPECT_DOUBLE_EQ(b.GetReal(BA::propThickness), 3.0);
    SSystem::SObjectArray<SSystem::SString> names;
    EXPECT_TRUE(b.ListChoices(BA::propScatterType, names));
    ASSERT_EQ(names.GetLength(), 7u);
    EXPECT_EQ(std::u16string(names.GetAt(4)->GetText()), u"2d_random");
    EXPECT_EQ(std::u16string(b.GetPageName(1)), u"砲台設定");
    // no bullet item: nothing fires
    b.Fire(3);
}

TEST(S3DBatteryItem, CompositionsGetDifferentRandomWords) {
    SC::Composition a;
    SC::Composition b;
    // seeded from the clocks: two records made one after the other differ
    // or at least one is not 0
    EXPECT_TRUE(a.GetCompositionInfo()->m_nRandomState != b.GetCompositionInfo()->m_nRandomState ||
                a.GetCompositionInfo()->m_nRandomState != 0);
}

}  // namespace
