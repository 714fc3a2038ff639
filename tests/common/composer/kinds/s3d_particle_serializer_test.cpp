// The particle emitter: its random sequence against the plain step, the
// hand-over lifetime cases, the rate draw and its statistics, attenuation,
// transparency, the emission cone, the disc, the emission limits, the
// matrix hand-over, and particle collisions beside Bullet's convexSweepTest
// with a tiny sphere (hit or miss, and the point within Bullet's cast
// tolerance) and its ray test (the point within 1e-4) on the same mesh.
#include "common/composer/kinds/s3d_particle_serializer.h"

#include <btBulletCollisionCommon.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "common/composer/s3d_composer_composition.h"
#include "common/scene/collision/s3d_collision.h"
#include "common/scene/s3d_scene.h"
#include "common/sprite/mglx_object.h"
#include "s3d_particle_test_support.h"

namespace particle_test {

// Registers the two recording targets with the runtime type system, then drives the emitter
// through them. Most tests build a PtRig, set properties, add particles with Emit or EmitByRate,
// age them with Simulate, and then read either the particle records or what OnLayerPass handed to
// the target. Simulate and OnLayerPass are called by hand, so the order and the milliseconds in
// each test are part of what it checks. The seed is fixed, which lets several tests step the same
// generator beside the emitter and predict its draws. Collision tests pass geometry straight to
// Simulate, or through an update context that is itself a collider.
VSL_IMPLEMENT_DYNAMIC(ParticleRecordingTarget, "ParticleTest::ParticleRecordingTarget",
                      SC::ItemBasicSerializer, S3DParticleSerializer::RenderTarget)
VSL_IMPLEMENT_DYNAMIC(InstanceRecordingTarget, "ParticleTest::InstanceRecordingTarget",
                      SC::ItemBasicSerializer, S3DInstancingItemInterface)

}  // namespace particle_test

namespace {

using namespace MirelGL;
using namespace particle_test;
using PS = S3DParticleSerializer;

// A composition with an emitter "e" and a recording target "t".
struct PtRig {
    // The rig creates both items with new and never deletes them; it only registers them here
    // under the names by which they find each other.
    SC::Composition composition;
    PS* pEmitter = new PS();
    ParticleRecordingTarget* pTarget = new ParticleRecordingTarget();

    // The target is registered before the emitter is told its name. The rig never calls
    // LinkReferences, so the hand-over tests depend on the name being resolved from the items
    // already in the composition.
    PtRig() {
        EXPECT_TRUE(composition.AddItem(&composition, pTarget, u"t"));
        EXPECT_TRUE(composition.AddItem(&composition, pEmitter, u"e"));
        pEmitter->SetString(PS::propRenderTarget, u"t");
        // A fixed seed makes every rig start from the same state, so the statistical tests give
        // the same result on each run.
        pEmitter->SetRandomState(12345);
        // still particles: no acceleration, no spread in speed
        pEmitter->SetReal(PS::propAccelerationVelocity, 0.0);
        // With a rate of 0, Simulate adds no particles of its own, so a test sees just those it
        // asked for. Tests of the rate set this property again.
        pEmitter->SetReal(PS::propEmissionCount, 0.0);
    }
    // Emits n particles from the origin with the optional arguments left null, and returns how
    // many the emitter accepted, which can be fewer than n once its limits are reached.
    int Emit(uint32_t n) {
        const float p[3] = {0.0f, 0.0f, 0.0f};
        return pEmitter->Emit(n, p, nullptr, nullptr, nullptr, nullptr);
    }
};

float PtAngleDeg(const float* a, const float* b) {
    const double d = double(a[0]) * b[0] + double(a[1]) * b[1] + double(a[2]) * b[2];
    const double la = std::sqrt(double(a[0]) * a[0] + double(a[1]) * a[1] + double(a[2]) * a[2]);
    const double lb = std::sqrt(double(b[0]) * b[0] + double(b[1]) * b[1] + double(b[2]) * b[2]);
    // Rounding can push the cosine of two parallel vectors slightly past 1, where acos gives NaN,
    // hence the clamp. A zero-length vector makes the quotient NaN; with this argument order
    // std::min then returns 1.0, so the angle comes out as 0 degrees.
    return float(std::acos(std::max(-1.0, std::min(1.0, d / (la * lb)))) * 180.0 / M_PI);
}

TEST(S3DParticleSerializer, NewEmitter) {
    PS e;
    EXPECT_STREQ(PS::m_RuntimeClass.m_pszClassName, "MirelGL::S3DParticleSerializer");
    // The count and the bare row numbers below depend on the order of the property table, so
    // inserting a row shifts them and these lines must change with it.
    EXPECT_EQ(e.GetPropertyCount(), 47);
    EXPECT_EQ(e.FindProperty(u"reaction"), PS::propReaction);
    EXPECT_EQ(e.m_drawLayer, s3dLayerPrerender);
    EXPECT_NE(e.m_flags & s3dItemUpdate, 0u);
    // Attenuation is held as a float, so it reads back as double(0.99f), which differs from the
    // double 0.99 by more than EXPECT_DOUBLE_EQ allows. The 9.8 below is compared as a plain
    // double.
    EXPECT_DOUBLE_EQ(e.GetReal(PS::propAttenuation), double(0.99f));
    EXPECT_DOUBLE_EQ(e.GetReal(PS::propAccelerationVelocity), 9.8);
    EXPECT_EQ(e.GetVector(PS::propEmissionDirection).y, -1.0);
    EXPECT_EQ(std::u16string(e.GetString(PS::propEmissionShape)), u"sphere");
    EXPECT_EQ(std::u16string(e.GetString(PS::propRotationType)), u"no_rotation");
    EXPECT_EQ(std::u16string(e.GetPageName(3)), u"物理設定");
    EXPECT_TRUE(e.IsPropertyAvailable(3));
    EXPECT_FALSE(e.IsPropertyAvailable(1));
    EXPECT_FALSE(e.IsPropertyAvailable(17));
    EXPECT_TRUE(e.IsPropertyAvailable(46));
    // the object factory knows the kind
    std::unique_ptr<VSLObject> p(MGLObject::CreateObject(u"MirelGL::S3DParticleSerializer"));
    ASSERT_NE(p, nullptr);
    EXPECT_NE(vslDynamicCast<PS>(p.get()), nullptr);
}

TEST(S3DParticleSerializer, TextRows) {
    PS e;
    struct Case {
        const char16_t* text;
        uint32_t bits;
        const char16_t* back;
    };
    // Names are matched with case: "Rotation_2d" is as unknown as "anything". An unknown rotation
    // type resets the switches to none, so the text reads back as no_rotation whatever was set
    // before.
    for (const Case& c :
         {Case{u"rotation_3d", PS::particleRotation3D, u"rotation_3d"},
          Case{u"rotation_2d", PS::particleRotation2D, u"rotation_2d"},
          Case{u"Rotation_2d", 0, u"no_rotation"}, Case{u"anything", 0, u"no_rotation"}}) {
        e.SetString(PS::propRotationType, c.text);
        // The mask 6 keeps bits 1 and 2, where the rotation types show, so other switches do not
        // disturb the comparison.
        EXPECT_EQ(e.GetParticleSwitches() & 6u, c.bits);
        EXPECT_EQ(std::u16string(e.GetString(PS::propRotationType)), c.back);
    }
    e.SetString(PS::propEmissionShape, u"disc");
    EXPECT_EQ(std::u16string(e.GetString(PS::propEmissionShape)), u"disc");
    // Unlike the rotation type, an unknown shape name is ignored and the previous shape stays.
    e.SetString(PS::propEmissionShape, u"cube");
    EXPECT_EQ(std::u16string(e.GetString(PS::propEmissionShape)), u"disc");
    // the acceleration vector follows direction and strength
    e.SetVector(PS::propAccelerationDirection, S3DVector(0.0, 0.0, -1.0));
    e.SetReal(PS::propAccelerationVelocity, 2.0);
    // Setting the strength to 2 must not leak into the stored direction, which still reads -1 and
    // not -2.
    EXPECT_EQ(e.GetVector(PS::propAccelerationDirection).z, -1.0);
}

TEST(S3DParticleSerializer, RandomSequenceIsThePlainStep) {
    PS e;
    // The seeds include 0 and values with the top bit set, so that both the wrap at 32 bits and
    // the negative half of the signed draw are reached.
    for (uint32_t seed : {1u, 0u, 0x80000000u, 0xFFFFFFFFu, 123456789u}) {
        e.SetRandomState(seed);
        uint32_t x = seed;
        for (int i = 0; i < 1000; ++i) {
            // From seed 0 the first state is 9685387, a signed draw of about 0.0045. The second is
            // 9685387 x 252 = 2440717524; shifted right by 8 that is 9534052, a fraction of about
            // 0.568.
            x = x * 251u + 9685387u;
            // Alternating the two kinds of draw shows that they share one state and that each
            // takes exactly one step. The fraction uses the top 24 bits, which a float holds
            // exactly, so it stays below 1.
            if (i % 2 == 0) {
                EXPECT_EQ(e.SignedDraw(), float(double(int32_t(x)) / 2147483648.0));
            } else {
                EXPECT_EQ(e.FractionDraw(), float(x >> 8) / 16777216.0f);
            }
            ASSERT_EQ(e.GetRandomState(), x);
        }
    }
}

TEST(S3DParticleSerializer, HandedOverOnceWithoutDurationOrAnimation) {
    PtRig rig;
    EXPECT_EQ(rig.Emit(5), 5);
    rig.pEmitter->OnLayerPass(nullptr, s3dLayerPrerender);
    ASSERT_EQ(rig.pTarget->m_handOvers.size(), 1u);
    EXPECT_EQ(rig.pTarget->m_handOvers[0].nCount, 5u);
    // the next update retires them all (life 0)
    rig.pEmitter->Simulate(nullptr, 16);
    EXPECT_EQ(rig.pEmitter->GetParticleCount(), 0u);
    rig.pEmitter->OnLayerPass(nullptr, s3dLayerPrerender);
    // An emitter without particles still hands over, with a count of 0; it does not skip the call.
    EXPECT_EQ(rig.pTarget->m_handOvers.back().nCount, 0u);
    // other layers hand nothing over
    rig.Emit(1);
    // The count is taken after the extra particle was emitted, so the layer pass below has
    // something it could hand over and the test is not passed by an empty emitter.
    const size_t n = rig.pTarget->m_handOvers.size();
    rig.pEmitter->OnLayerPass(nullptr, s3dLayerPrerender + 1);
    EXPECT_EQ(rig.pTarget->m_handOvers.size(), n);
}

TEST(S3DParticleSerializer, LifeLengthCases) {
    struct Case {
        bool animated;
        double length;
        double speed;
        bool useDuration;
        uint32_t alive;  // after 100 steps of 100 ms
    };
    for (const Case& c : {
             // The loop below runs for 100 x 100 ms = 10 s, so 5 s of life ends inside it and 50 s
             // does not. The last case sets only the switch and relies on the default
             // life_duration of 1 s.
             Case{true, 10.0, 0.0, false, 3},  // speed 0: never expires
             Case{true, 5.0, 1.0, false, 0},   // 5 s of life
             Case{true, 50.0, 1.0, false, 3},  // 50 s of life
             Case{false, 0.0, 1.0, true, 0},   // life_duration 1
         }) {
        PtRig rig;
        rig.pTarget->m_bAnimated = c.animated;
        rig.pTarget->m_rLength = c.length;
        rig.pEmitter->SetReal(PS::propAnimationSpeed, c.speed);
        rig.pEmitter->SetBoolean(PS::propUseDuration, c.useDuration);
        rig.Emit(3);
        for (int i = 0; i < 100; ++i) {
            rig.pEmitter->Simulate(nullptr, 100);
        }
        EXPECT_EQ(rig.pEmitter->GetParticleCount(), c.alive) << c.length << " " << c.speed;
    }
}

TEST(S3DParticleSerializer, RateDrawEmitsZeroOrOne) {
    PtRig rig;
    uint32_t nTotal = 0;
    for (int i = 0; i < 10000; ++i) {
        // EmitByRate draws for the count before it draws for the particle, so one step from the
        // current state predicts the decision. A rate of 0.5 has whole part 0 and fraction 0.5:
        // one particle appears when the draw is below 0.5.
        const uint32_t x = rig.pEmitter->GetRandomState() * 251u + 9685387u;
        const bool bExpected = 0.5 > double(float(x >> 8) / 16777216.0f);
        const uint32_t nBefore = rig.pEmitter->GetParticleCount();
        rig.pEmitter->EmitByRate(0.5);
        const uint32_t n = rig.pEmitter->GetParticleCount() - nBefore;
        ASSERT_EQ(n, bExpected ? 1u : 0u) << i;
        nTotal += n;
        rig.pEmitter->Simulate(nullptr, 0);  // ages 0: nothing retired at life 0? yes, 0 >= 0
    }
    // 10,000 draws of p = 0.5: within three standard deviations (50)
    EXPECT_NEAR(double(nTotal), 5000.0, 150.0);
}

TEST(S3DParticleSerializer, EmittedCountPerUpdateMatchesTheRate) {
    struct Case {
        double perSecond;
        uint32_t ms;
    };
    for (const Case& c : {Case{30.0, 17}, Case{100.0, 16}, Case{1234.5, 33}}) {
        PtRig rig;
        rig.pEmitter->SetReal(PS::propEmissionCount, c.perSecond);
        // Expected particles per update: 30 x 0.017 = 0.51 gives 0 or 1, 100 x 0.016 = 1.6 gives 1
        // or 2, and 1234.5 x 0.033 = 40.74 gives 40 or 41. The fraction is the chance of the extra
        // one.
        const double x = double(float(c.perSecond)) * double(float(c.ms) / 1000.0f);
        const double frac = x - std::floor(x);
        double nTotal = 0.0;
        for (int i = 0; i < 10000; ++i) {
            // Particles have no life here, so an update retires the old ones before it emits. New
            // ones survive the update that made them, and the count below is that of a single
            // update.
            rig.pEmitter->Simulate(nullptr, c.ms);  // the previous update's particles go
            const uint32_t n = rig.pEmitter->GetParticleCount();
            ASSERT_TRUE(n == uint32_t(std::floor(x)) || n == uint32_t(std::floor(x)) + 1);
            nTotal += n;
        }
        // Only the extra particle is random, so the total spreads like 10,000 yes-or-no draws. For
        // 1.6 per update sigma is sqrt(10000 x 0.6 x 0.4) = 49. The added 1.0 below keeps the
        // tolerance usable when the fraction is close to 0 or 1.
        const double sigma = std::sqrt(10000.0 * frac * (1.0 - frac));
        EXPECT_NEAR(nTotal, 10000.0 * x, 3.0 * sigma + 1.0) << c.perSecond;
    }
}

TEST(S3DParticleSerializer, Attenuation) {
    struct Case {
        double attenuation;
        double expectRelative;  // share of the velocity relative to the stream left
    };
    for (const Case& c : {Case{0.99, 0.01}, Case{0.0, 1.0}, Case{1.0, 0.0}}) {
        PtRig rig;
        PS& e = *rig.pEmitter;
        e.SetReal(PS::propAttenuation, c.attenuation);
        e.SetVector(PS::propStreamDirection, S3DVector(0.0, 0.0, 1.0));
        e.SetReal(PS::propStreamVelocity, 2.0);
        e.SetVector(PS::propEmissionBaseSpeed, S3DVector(3.0, 0.0, 6.0));
        // With no emission speed and no scale, the particle starts at the origin with exactly the
        // base speed (3, 0, 6).
        e.SetReal(PS::propEmissionSpeed, 0.0);
        e.SetReal(PS::propEmissionScale, 0.0);
        e.SetBoolean(PS::propUseDuration, true);
        e.SetReal(PS::propLifeDuration, 100.0);
        rig.Emit(1);
        // One step of a whole second makes the share left equal to 1 - attenuation. Relative to
        // the stream (0, 0, 2) the start velocity is (3, 0, 4); with 0.99 a hundredth remains,
        // giving (0.03, 0, 2.04).
        e.Simulate(nullptr, 1000);
        const S3DParticleRecord& p = e.GetParticle(0);
        EXPECT_NEAR(p.velocity[0], 3.0 * c.expectRelative, 1e-5) << c.attenuation;
        EXPECT_NEAR(p.velocity[2], 2.0 + 4.0 * c.expectRelative, 1e-5) << c.attenuation;
        // The position moves by the velocity after damping, not before it: x is 0.03 with
        // attenuation 0.99, where the old velocity would have given 3.
        EXPECT_NEAR(p.position[0], 3.0 * c.expectRelative, 1e-5);
    }
}

TEST(S3DParticleSerializer, TransparencyAndOpacity) {
    struct Case {
        double transparency;
        uint32_t word;
        bool handed;
        uint32_t opacity;
    };
    // The word is the transparency in 256ths: 0.996 x 256 = 254.98 becomes 255, and 0.5 becomes
    // 128. Where there is a hand-over, opacity is 255 minus the word. Only 256 suppresses the
    // hand-over; a word of 255 still hands over, at opacity 0.
    for (const Case& c : {Case{1.0, 256, false, 0}, Case{0.996, 255, true, 0},
                          Case{0.0, 0, true, 255}, Case{0.5, 128, true, 127}}) {
        PtRig rig;
        rig.pEmitter->SetReal(SC::CommonSerializer::propTransparency, c.transparency);
        EXPECT_EQ(rig.pEmitter->GetTransparencyWord(), c.word);
        rig.Emit(2);
        rig.pEmitter->OnLayerPass(nullptr, s3dLayerPrerender);
        ASSERT_EQ(rig.pTarget->m_handOvers.size(), c.handed ? 1u : 0u);
        if (c.handed) {
            EXPECT_EQ(rig.pTarget->m_handOvers[0].colors[0].nMultiply >> 24, c.opacity);
            // Transparency changes only the top byte; the colour bytes stay white.
            EXPECT_EQ(rig.pTarget->m_handOvers[0].colors[0].nMultiply & 0xFFFFFFu, 0xFFFFFFu);
        }
    }
}

TEST(S3DParticleSerializer, FadeOutAndGrowth) {
    PtRig rig;
    PS& e = *rig.pEmitter;
    e.SetBoolean(PS::propUseDuration, true);
    e.SetReal(PS::propLifeDuration, 2.0);
    e.SetReal(PS::propFadeoutDuration, 1.0);
    e.SetReal(PS::propParticleScaleEnd, 3.0);
    rig.Emit(1);
    e.Simulate(nullptr, 1500);
    e.OnLayerPass(nullptr, s3dLayerPrerender);
    // A reference into the target's list, usable because no further hand-over follows in this
    // test. The expected opacity is 255 x 0.5 = 127.5, which nearbyint takes to the even 128 in
    // the default rounding mode.
    const HandOver& h = rig.pTarget->m_handOvers.back();
    // age 1.5 of 2: half faded, size (1.5 / 2 x 2 + 1) = 2.5
    EXPECT_EQ(h.colors[0].nMultiply >> 24, uint32_t(std::nearbyint(255.0f * 0.5f)));
    EXPECT_FLOAT_EQ(h.sizes[0], 2.5f);
    EXPECT_TRUE(h.orientations.empty());
}

TEST(S3DParticleSerializer, EmissionCone) {
    struct Case {
        double minAngle;
        double meanDeg;   // mean of |theta| for theta uniform on [m - 30, m + 30)
        double lowShare;  // share below |m - 30|
    };
    // The half-width of 30 degrees is the emitter's default. For m = 20, theta runs over [-10,
    // 50): a sixth of the draws average 5 degrees and five sixths average 25, so the mean is 130 /
    // 6 = 21.67. Values within 10 degrees of the axis come from both signs, 20 of the 60 degrees.
    for (const Case& c : {Case{0.0, 15.0, 0.0}, Case{20.0, 1300.0 / 60.0, 20.0 / 60.0}}) {
        PtRig rig;
        PS& e = *rig.pEmitter;
        // A unit vector away from the coordinate axes, since 1/9 + 4/9 + 4/9 = 1, so a mix-up of
        // components in the cone's frame would show.
        const float D[3] = {1.0f / 3, 2.0f / 3, -2.0f / 3};
        e.SetVector(PS::propEmissionDirection, S3DVector(D[0], D[1], D[2]));
        e.SetReal(PS::propEmissionMinAngle, c.minAngle);
        e.SetReal(PS::propEmissionFluctuation, 0.0);
        e.SetReal(PS::propEmissionSpeed, 1.0);
        rig.Emit(10000);
        double sum = 0.0;
        double low = 0.0;
        float maxDeg = 0.0f;
        for (uint32_t i = 0; i < e.GetParticleCount(); ++i) {
            const float a = PtAngleDeg(e.GetParticle(i).velocity, D);
            sum += a;
            maxDeg = std::max(maxDeg, a);
            low += a < std::fabs(c.minAngle - 30.0) ? 1.0 : 0.0;
            // a sphere's offset is the flight direction
            EXPECT_NEAR(PtAngleDeg(e.GetParticle(i).position, D), a, 0.05f);
        }
        EXPECT_LE(maxDeg, float(c.minAngle + 30.0) + 0.01f);
        // The cone must also be filled to its rim. For m = 20 the last half degree is 0.5 / 60 of
        // the range, about 83 of the 10,000 draws.
        EXPECT_GT(maxDeg, float(c.minAngle + 30.0) - 0.5f);
        // A uniform range of width w has a standard deviation of w / sqrt(12), and the mean of
        // 10,000 samples has a hundredth of that. For m = 0 this gives 0.087 degrees, so the
        // tolerance below is about 0.35.
        const double sigma = (c.minAngle + 30.0) / std::sqrt(12.0) / 100.0;
        EXPECT_NEAR(sum / 10000.0, c.meanDeg, 4.0 * sigma);
        if (c.minAngle > 0.0) {
            EXPECT_NEAR(low / 10000.0, c.lowShare, 0.02);
        }
    }
}

TEST(S3DParticleSerializer, DiscWithScaleZeroEmitsFromThePosition) {
    PtRig rig;
    PS& e = *rig.pEmitter;
    e.SetString(PS::propEmissionShape, u"disc");
    e.SetReal(PS::propEmissionScale, 0.0);
    // EmitByRate starts from the item's own position, unlike the rig's Emit, which passes the
    // origin.
    e.SetVector(SC::CommonSerializer::propPosition, S3DVector(1.0, 2.0, 3.0));
    const uint32_t s0 = e.GetRandomState();
    // A rate of 20.0 has no fraction, so exactly 20 particles appear, yet the draw for the count
    // is still taken, as is the disc's share of draws at scale 0. Skipping either would shift
    // every later random number.
    e.EmitByRate(20.0);
    ASSERT_EQ(e.GetParticleCount(), 20u);
    for (uint32_t i = 0; i < 20; ++i) {
        EXPECT_EQ(e.GetParticle(i).position[0], 1.0f);
        EXPECT_EQ(e.GetParticle(i).position[1], 2.0f);
        EXPECT_EQ(e.GetParticle(i).position[2], 3.0f);
        // Serial numbers start at 1, not 0.
        EXPECT_EQ(e.GetParticle(i).nSerial, i + 1);
    }
    // 1 draw for the count, then 4 + 1 + 1 per particle
    uint32_t x = s0;
    for (int i = 0; i < 1 + 20 * 6; ++i) {
        x = x * 251u + 9685387u;
    }
    EXPECT_EQ(e.GetRandomState(), x);
}

TEST(S3DParticleSerializer, RatesFromFilesAreBounded) {
    PtRig rig;
    PS& e = *rig.pEmitter;
    // A huge finite rate, an infinite one and one merely above the limit must all end at the same
    // cap.
    for (double rate : {1e30, std::numeric_limits<double>::infinity(), 5e6}) {
        e.SetReal(PS::propEmissionCount, rate);
        // No life is set yet, so the particles of the previous round are retired first and the
        // count does not add up over the loop.
        e.Simulate(nullptr, 1000);
        EXPECT_EQ(e.GetParticleCount(), PS::kMaxEmittedPerUpdate) << rate;
        // emission outside the update shares the same budget
        const float p[3] = {0, 0, 0};
        EXPECT_EQ(e.Emit(10, p, nullptr, nullptr, nullptr, nullptr), 0);
    }
    // A NaN rate emits nothing, and the particles from the loop above are retired in the same
    // update, hence the 0.
    e.SetReal(PS::propEmissionCount, std::nan(""));
    e.Simulate(nullptr, 1000);
    EXPECT_EQ(e.GetParticleCount(), 0u);
    // the live limit: particles that never die
    e.SetBoolean(PS::propUseDuration, true);
    e.SetReal(PS::propLifeDuration, 1e9);
    e.SetReal(PS::propEmissionCount, 1e9);
    // Each update can add at most kMaxEmittedPerUpdate, and 17 s is far short of the life of 1e9
    // s, so nothing is retired. The live limit must therefore be within 17 budgets, or this loop
    // needs more rounds.
    for (int i = 0; i < 17; ++i) {
        e.Simulate(nullptr, 1000);
    }
    EXPECT_EQ(e.GetParticleCount(), PS::kMaxLiveParticles);
}

TEST(S3DParticleSerializer, MatrixHandOver) {
    PtRig rig;
    PS& e = *rig.pEmitter;
    // This flag on the target selects the matrix form of the hand-over, with an index range per
    // particle into a shared list of positions.
    rig.pTarget->m_bMatrices = true;
    e.SetBoolean(PS::propUseDuration, true);
    e.SetReal(PS::propLifeDuration, 100.0);
    e.SetBoolean(PS::propUseFaceDir, true);
    e.SetVector(PS::propFaceDir, S3DVector(0.0, 1.0, 0.0));
    e.SetReal(PS::propParticleZoom, 2.0);
    const float p[3] = {0, 0, 0};
    const float face[3] = {1.0f, 0.0f, 0.0f};
    // The face direction passed here differs from the property (0, 1, 0) on purpose: the matrix
    // columns below show that the argument wins.
    e.Emit(2, p, nullptr, nullptr, face, nullptr);
    e.Simulate(nullptr, 100);
    // Two updates leave two history points per particle. With the current position that makes 3
    // entries each, so the second particle starts at index 3 and the list holds 6.
    e.Simulate(nullptr, 100);
    e.OnLayerPass(nullptr, s3dLayerPrerender);
    const HandOver& h = rig.pTarget->m_handOvers.back();
    ASSERT_EQ(h.nCount, 2u);
    EXPECT_EQ(h.indices[0].nFirst, 0u);
    EXPECT_EQ(h.indices[0].nCount, 3u);
    EXPECT_EQ(h.indices[1].nFirst, 3u);
    EXPECT_EQ(h.indices[1].nSerial, 2u);
    ASSERT_EQ(h.positions.size(), 6u);
    EXPECT_EQ(h.positions[0].x, e.GetParticle(0).position[0]);
    EXPECT_EQ(h.positions[1].y, e.GetParticle(0).history[0][1]);
    // z column along the face direction (1, 0, 0), scaled by the size,
    // then turned by w = 1 radian about it
    const S3DParticleMatrix& m = h.matrices[0];
    EXPECT_NEAR(m.m[0][2], 2.0f, 1e-6);
    EXPECT_NEAR(m.m[1][2], 0.0f, 1e-6);
    EXPECT_NEAR(m.m[2][2], 0.0f, 1e-6);
    // Matrices are indexed [row][column], so a column is gathered across the three rows. Turning
    // about the face direction must leave x and y perpendicular and at the length of the size, 2.
    const float x[3] = {m.m[0][0], m.m[1][0], m.m[2][0]};
    const float y[3] = {m.m[0][1], m.m[1][1], m.m[2][1]};
    EXPECT_NEAR(x[0] * y[0] + x[1] * y[1] + x[2] * y[2], 0.0f, 1e-5);
    EXPECT_NEAR(std::sqrt(x[0] * x[0] + x[1] * x[1] + x[2] * x[2]), 2.0f, 1e-5);
    // unturned frame: x column (0, 0, -1) for (1, 0, 0); turned by 1 rad
    EXPECT_NEAR(x[2], -2.0f * std::cos(1.0f), 1e-5);
}

TEST(S3DParticleSerializer, LinkReportsAnUnresolvedTarget) {
    SC::Composition composition;
    auto* pEmitter = new PS();
    ASSERT_TRUE(composition.AddItem(&composition, pEmitter, u"e"));
    pEmitter->SetString(PS::propRenderTarget, u"missing");
    EXPECT_EQ(pEmitter->GetRenderTarget(), nullptr);
    // Bit 2 of the result reports a reference that could not be resolved. It clears once an item
    // of that name has been added and the link is repeated.
    EXPECT_EQ(pEmitter->LinkReferences(&composition, 0x2) & 2, 2);
    auto* pTarget = new ParticleRecordingTarget();
    ASSERT_TRUE(composition.AddItem(&composition, pTarget, u"missing"));
    EXPECT_EQ(pEmitter->LinkReferences(&composition, 0x2) & 2, 0);
    EXPECT_NE(pEmitter->GetRenderTarget(), nullptr);
    SSystem::SObjectArray<SSystem::SString> choices;
    EXPECT_TRUE(pEmitter->ListChoices(PS::propRenderTarget, choices));
    // One choice for two items: the emitter is not offered as its own render target.
    ASSERT_EQ(choices.GetLength(), 1u);
    EXPECT_EQ(std::u16string(choices.GetAt(0)->GetText()), u"missing");
}

// ---------------------------------------------------------------- collisions

struct PtTerrain {
    std::vector<S3DFloatVector4> vertices;
    std::vector<uint32_t> indices;
    S3DCollision buffer;
    PtTerrain() {
        // 20 x 20 cells give 21 x 21 = 441 vertices and 800 triangles. FaceNormal has the row
        // length 21 written out, so it must change together with this value.
        constexpr int kSide = 20;
        for (int j = 0; j <= kSide; ++j) {
            for (int i = 0; i <= kSide; ++i) {
                vertices.push_back(
                    {float(i), float(j), 0.8f * std::sin(i * 0.4f) * std::cos(j * 0.3f), 1.0f});
            }
        }
        for (int j = 0; j < kSide; ++j) {
            for (int i = 0; i < kSide; ++i) {
                // The cell's corners, for example 0, 1, 21 and 22 in the first cell. Both
                // triangles share the diagonal a to d and run counter-clockwise seen from +z;
                // FaceNormal relies on this split.
                const uint32_t a = j * (kSide + 1) + i, b = a + 1, c = a + kSide + 1, d = c + 1;
                indices.insert(indices.end(), {a, b, d, a, d, c});
            }
        }
        AddTo(buffer);
    }
    void AddTo(S3DCollision& b) {
        b.AddIndexedTriangleList(nullptr, 0, uint32_t(indices.size() / 3),
                                 uint32_t(vertices.size()), vertices.data(), nullptr, nullptr,
                                 nullptr, indices.data());
    }
    // The unit normal of the face under (x, y); bNearEdge when the point
    // lies within 1e-3 of the face's edges.
    btVector3 FaceNormal(float x, float y, bool& bNearEdge) const {
        const int i = int(std::floor(x));
        const int j = int(std::floor(y));
        const float fx = x - float(i);
        const float fy = y - float(j);
        // The diagonal fx = fy counts as an edge too, because the two triangles of a cell meet
        // there with different normals.
        bNearEdge = fx < 1e-3f || fx > 1 - 1e-3f || fy < 1e-3f || fy > 1 - 1e-3f ||
                    std::fabs(fx - fy) < 1e-3f;
        // There is no range check, so i + 1 and j + 1 must stay within 0 to 20. The sweep test
        // starts in 3 to 17 and moves at most 4 x 0.25 = 1 sideways, which keeps it inside.
        const auto at = [this](int ii, int jj) {
            const S3DFloatVector4& v = vertices[size_t(jj) * 21 + size_t(ii)];
            return btVector3(v.x, v.y, v.z);
        };
        const btVector3 A = at(i, j);
        const btVector3 D = at(i + 1, j + 1);
        const btVector3 other = fx >= fy ? at(i + 1, j) : at(i, j + 1);
        // The order of the cross product is swapped between the two triangles so that the normal
        // points towards +z for both.
        btVector3 n = fx >= fy ? (other - A).cross(D - A) : (D - A).cross(other - A);
        return n.normalized();
    }
};

TEST(S3DParticleSerializer, CollisionsMatchBulletSweeps) {
    PtTerrain terrain;
    std::vector<btScalar> points;
    for (const auto& v : terrain.vertices) {
        points.insert(points.end(), {v.x, v.y, v.z});
    }
    std::vector<int> triangles(terrain.indices.begin(), terrain.indices.end());
    // Bullet's array keeps pointers to the vertex and index data and does not copy them, so points
    // and triangles must stay alive and must not be resized while the shape is in use.
    btTriangleIndexVertexArray array(int(triangles.size() / 3), triangles.data(),
                                     3 * int(sizeof(int)), int(terrain.vertices.size()),
                                     points.data(), 3 * int(sizeof(btScalar)));
    btBvhTriangleMeshShape shape(&array, true);
    // Bullet's default margin would thicken the triangles and move its contacts away from the bare
    // mesh that the emitter tests.
    shape.setMargin(0);
    btDefaultCollisionConfiguration config;
    btCollisionDispatcher dispatcher(&config);
    btDbvtBroadphase broadphase;
    btCollisionWorld world(&dispatcher, &broadphase, &config);
    btCollisionObject object;
    object.setCollisionShape(&shape);
    world.addCollisionObject(&object);
    world.updateAabbs();
    const float r = PS::kCollisionRadius;
    btSphereShape sphere(r);

    std::mt19937 rng(7);
    std::uniform_real_distribution<float> pos(3.0f, 17.0f);
    std::uniform_real_distribution<float> height(-0.5f, 2.0f);
    std::uniform_real_distribution<float> speed(-4.0f, 4.0f);
    int nHits = 0;
    int nMisses = 0;
    int nCompared = 0;
    for (int k = 0; k < 400; ++k) {
        PtRig rig;
        PS& e = *rig.pEmitter;
        e.SetBoolean(PS::propWithCollision, true);
        e.SetBoolean(PS::propUseDuration, true);
        e.SetReal(PS::propLifeDuration, 100.0);
        // With attenuation and acceleration both 0 the velocity stays constant, so a free particle
        // ends at exactly start + v x dt. The float comparison for bMoved below depends on that.
        e.SetReal(PS::propAttenuation, 0.0);
        e.SetReal(PS::propReaction, 0.0);
        rig.Emit(1);
        S3DParticleRecord& p = e.GetParticle(0);
        // Heights start between 0.5 and 3 and the downward speed reaches 20, so a step drops at
        // most 5 units over terrain within 0.8 of zero. That yields a mix of hits and misses.
        const float start[3] = {pos(rng), pos(rng), height(rng) + 1.0f};
        const float v[3] = {speed(rng), speed(rng), -std::fabs(speed(rng)) * 5.0f};
        for (int c = 0; c < 3; ++c) {
            p.position[c] = start[c];
            p.velocity[c] = v[c];
        }
        const float dt = 0.25f;
        float end[3];
        for (int c = 0; c < 3; ++c) {
            end[c] = start[c] + v[c] * dt;
        }
        // 250 ms is the same step as dt = 0.25 above; the two must change together, or Bullet
        // sweeps a different path.
        e.Simulate(&terrain.buffer, 250);

        btTransform from, to;
        from.setIdentity();
        to.setIdentity();
        from.setOrigin({start[0], start[1], start[2]});
        to.setOrigin({end[0], end[1], end[2]});
        btCollisionWorld::ClosestConvexResultCallback hit(from.getOrigin(), to.getOrigin());
        world.convexSweepTest(&sphere, from, to, hit);
        const bool bMoved =
            p.position[0] == end[0] && p.position[1] == end[1] && p.position[2] == end[2];
        if (!hit.hasHit()) {
            EXPECT_TRUE(bMoved) << k;
            ++nMisses;
            continue;
        }
        ASSERT_FALSE(bMoved) << k;
        ++nHits;
        // where the centre's path crosses the face: Bullet's touching
        // centre moved on by r / |N . u| along the path (N the face's
        // normal; sweeps that touch near an edge or graze are not compared)
        bool bNearEdge = false;
        const btVector3 N = terrain.FaceNormal(p.position[0], p.position[1], bNearEdge);
        const btVector3 a = from.getOrigin();
        const btVector3 b = to.getOrigin();
        const btVector3 u = (b - a).normalized();
        // Below 0.3 the path is more than about 72 degrees off the normal, and r / |N . u|
        // stretches small differences in the contact too far to compare.
        if (bNearEdge || std::fabs(N.dot(u)) < 0.3) {
            continue;
        }
        ++nCompared;
        const double cosine = std::fabs(N.dot(u));
        const btVector3 q(p.position[0], p.position[1], p.position[2]);
        const btVector3 crossing = a + (b - a) * hit.m_closestHitFraction + u * (r / cosine);
        // Bullet's cast stops once the gap is below its tolerance of 0.001,
        // so its crossing may come short by up to 0.001 / |N . u| along the
        // path; never long. Across the path the two agree within 1e-4.
        const double along = (q - crossing).dot(u);
        EXPECT_GE(along, -1e-4) << k;
        EXPECT_LE(along, 1e-3 / cosine + 1e-4) << k;
        EXPECT_LE((q - crossing - u * along).length(), 1e-4) << k;
        // the exact crossing: Bullet's ray test on the same mesh
        btCollisionWorld::ClosestRayResultCallback ray(a, b);
        world.rayTest(a, b, ray);
        ASSERT_TRUE(ray.hasHit()) << k;
        EXPECT_LE((q - ray.m_hitPointWorld).length(), 1e-4) << k;
        // reaction 0: no speed into the face is left
        const float vn = p.velocity[0] * N.x() + p.velocity[1] * N.y() + p.velocity[2] * N.z();
        EXPECT_NEAR(vn, 0.0f, 1e-5f * (1.0f + std::fabs(v[2]))) << k;
    }
    // These minimums keep the test from passing without having compared anything, for instance if
    // every sweep missed or was skipped near an edge.
    EXPECT_GT(nCompared, 50);
    EXPECT_GT(nHits, 50);
    EXPECT_GT(nMisses, 50);
}

TEST(S3DParticleSerializer, CollisionResponses) {
    struct Case {
        bool extinction;
        double reaction;
        uint32_t alive;
        float vz;
    };
    for (const Case& c :
         {Case{true, 0.5, 0, 0.0f}, Case{false, 0.5, 1, 5.0f}, Case{false, 1.0, 1, 10.0f}}) {
        // the plane z = 0 as two triangles
        const S3DFloatVector4 v[4] = {
            {-10, -10, 0, 1}, {10, -10, 0, 1}, {10, 10, 0, 1}, {-10, 10, 0, 1}};
        const uint32_t idx[6] = {0, 1, 2, 0, 2, 3};
        S3DCollision plane;
        plane.AddIndexedTriangleList(nullptr, 0, 2, 4, v, nullptr, nullptr, nullptr, idx);
        PtRig rig;
        PS& e = *rig.pEmitter;
        e.SetBoolean(PS::propWithCollision, true);
        e.SetBoolean(PS::propWithExtinction, c.extinction);
        e.SetReal(PS::propReaction, c.reaction);
        e.SetReal(PS::propAttenuation, 0.0);
        e.SetBoolean(PS::propUseDuration, true);
        e.SetReal(PS::propLifeDuration, 100.0);
        rig.Emit(1);
        S3DParticleRecord& p = e.GetParticle(0);
        // The point (0.5, 0.5) lies on the diagonal shared by both triangles, so the response must
        // be right on an edge where either triangle may report the contact.
        p.position[0] = 0.5f;
        p.position[1] = 0.5f;
        p.position[2] = 1.0f;
        p.velocity[0] = 0.0f;
        p.velocity[1] = 0.0f;
        // The step would carry the particle from z = 1 to -1 in 0.2 s. It meets the plane after
        // 0.1 s and is left there, and its normal speed is reversed and scaled by the reaction:
        // -10 becomes 5 at 0.5.
        p.velocity[2] = -10.0f;
        e.Simulate(&plane, 200);
        ASSERT_EQ(e.GetParticleCount(), c.alive);
        if (c.alive != 0) {
            EXPECT_NEAR(e.GetParticle(0).velocity[2], c.vz, 1e-4);
            EXPECT_NEAR(e.GetParticle(0).position[2], 0.0f, 1e-4);
        }
    }
}

// The update context gives the collision geometry when it is a collider.
struct PtCollidingContext : S3DScene::UpdateContext, S3DCollider {
    // A borrowed pointer that is never deleted here; the collider must outlive the context. The
    // collision queries below pass straight through to it.
    S3DCollider* pInner;
    explicit PtCollidingContext(S3DCollider* p) : pInner(p) {}
    void OnTimersAdvanced() override {}
    bool GetBoundingSphere(double* c, double* r) override {
        return pInner->GetBoundingSphere(c, r);
    }
    bool IsSphereColliding(const double* c, float r, S3DCollisionContact* p) override {
        return pInner->IsSphereColliding(c, r, p);
    }
    bool FindSphereContact(const double* c, float r, S3DCollisionContact* p) override {
        return pInner->FindSphereContact(c, r, p);
    }
    bool FindSweptSphereContact(const double* a, const double* b, float r,
                                S3DCollisionContact* p) override {
        return pInner->FindSweptSphereContact(a, b, r, p);
    }
};

TEST(S3DParticleSerializer, StepsThatAreNotFiniteAreNotTested) {
    // attenuation above 1 makes the relaxation factor NaN: the particles
    // go on without a collision query, and nothing hangs
    PtTerrain terrain;
    PtRig rig;
    PS& e = *rig.pEmitter;
    e.SetBoolean(PS::propWithCollision, true);
    e.SetBoolean(PS::propUseDuration, true);
    e.SetReal(PS::propLifeDuration, 100.0);
    // The share of velocity kept is built on 1 - 3 = -2, and a negative base has no real power for
    // a fraction of a second, which is where the NaN comes from.
    e.SetReal(PS::propAttenuation, 3.0);
    rig.Emit(4);
    for (int i = 0; i < 3; ++i) {
        e.Simulate(&terrain.buffer, 16);
    }
    EXPECT_EQ(e.GetParticleCount(), 4u);
    // A null position is refused: Emit returns 0 and adds nothing.
    EXPECT_EQ(e.Emit(1, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
}

TEST(S3DParticleSerializer, UpdateCollidesThroughTheContext) {
    PtTerrain terrain;
    PtCollidingContext context(&terrain.buffer);
    PtRig rig;
    PS& e = *rig.pEmitter;
    e.SetBoolean(PS::propWithCollision, true);
    e.SetBoolean(PS::propWithExtinction, true);
    e.SetBoolean(PS::propUseDuration, true);
    e.SetReal(PS::propLifeDuration, 100.0);
    rig.Emit(1);
    S3DParticleRecord& p = e.GetParticle(0);
    p.position[0] = 5.5f;
    p.position[1] = 5.5f;
    p.position[2] = 3.0f;
    // Before damping this is 10 units in the 100 ms step, starting at z = 3 above terrain that
    // stays within 0.8 of zero, so the path must cross it. The life of 100 s rules out expiry,
    // leaving extinction on contact as the cause of the count of 0.
    p.velocity[2] = -100.0f;
    e.Update(&context, 100);
    EXPECT_EQ(e.GetParticleCount(), 0u);
}

}  // namespace
