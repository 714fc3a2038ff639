// The bullet particle controller: a composition with a bullet item that
// carries the controller and a particle emitter set so that a particle
// lands exactly where it is handed (no spread, no scatter): the rows, the
// per-second draw of the "flight" timing at its boundaries (seeds picked
// here so that the draw falls on either side), the point on the track, the
// three directions by mode, the colour pair and the per-update limit.
#include "common/composer/kinds/s3d_bullet_particle_controller.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <memory>
#include <string>

#include "common/base/codec/mcl_randomizer.h"
#include "common/composer/s3d_composer_composition.h"
#include "common/sprite/mglx_object.h"

namespace {

using namespace MirelGL;
using SC = S3DSceneComposer;
using BI = S3DBulletItemInterface;
using BS = S3DBulletItemSerializer;
using BPC = S3DBulletParticleController;
using PE = S3DParticleSerializer;

// A seed whose next draw, read as ((x >> 8) mod m), is the value.
uint32_t BpSeedFor(uint32_t nValue, uint32_t m) {
    for (uint32_t s = 1;; ++s) {
        if ((MirelCL::MCLRandomizer::Step(s) >> 8) % m == nValue) {
            return s;
        }
    }
}

// A composition with the emitter "e" (no spread: a particle starts at the
// point and with the speed it is handed) and the bullet item "b" carrying
// the controller.
struct BpRig {
    SC::Composition composition;
    PE* pEmitter = new PE();
    BS* pBullets = new BS();
    BPC* pController = new BPC();

    explicit BpRig(float rEmissionSpeed = 0.0f) {
        EXPECT_TRUE(composition.AddItem(&composition, pEmitter, u"e"));
        EXPECT_TRUE(composition.AddItem(&composition, pBullets, u"b"));
        pBullets->AddController(pController);
        EXPECT_TRUE(pBullets->HasListener(pController));
        pController->SetString(BPC::propParticleTarget, u"e");
        pEmitter->SetReal(PE::propEmissionAngle, 0.0);
        pEmitter->SetReal(PE::propEmissionMinAngle, 0.0);
        pEmitter->SetReal(PE::propEmissionScale, 0.0);
        pEmitter->SetReal(PE::propEmissionFluctuation, 0.0);
        pEmitter->SetReal(PE::propEmissionSpeed, rEmissionSpeed);
    }
    BI::Bullet* Fire(const S3DVector& position, const S3DVector& velocity) {
        return pBullets->AddBullet(position.Data(), velocity.Data(), 1.0f, nullptr);
    }
    void Step(float rDt) { pBullets->BI::Update(nullptr, nullptr, nullptr, rDt); }
    uint32_t Count() const { return pEmitter->GetParticleCount(); }
    const S3DParticleRecord& Particle(uint32_t i) { return pEmitter->GetParticle(i); }
};

void BpExpectVector(const float* a, float x, float y, float z, float tolerance = 1e-5f) {
    EXPECT_NEAR(a[0], x, tolerance);
    EXPECT_NEAR(a[1], y, tolerance);
    EXPECT_NEAR(a[2], z, tolerance);
}

TEST(S3DBulletParticleController, Rows) {
    BPC c;
    EXPECT_STREQ(c.GetClassName(), "MirelGL::S3DBulletParticleController");
    EXPECT_EQ(std::u16string(c.GetTypeKey()), u"bullet_particle");
    ASSERT_EQ(c.GetPropertyCount(), 13);
    const char16_t* const keys[13] = {
        u"particle_target", u"gen_count",      u"timing",     u"flight_tracks", u"dir_type",
        u"direction",       u"speed_dir_type", u"gen_speed",  u"face_dir_type", u"use_color",
        u"color_mul",       u"color_add",      u"color_alpha"};
    const int32_t types[13] = {10, 7, 10, 7, 10, 2, 10, 6, 10, 8, 5, 5, 6};
    const uint32_t flags[13] = {4, 0, 4, 0, 4, 0, 4, 0, 4, 0x10, 0, 0, 0};
    for (int32_t i = 0; i < 13; ++i) {
        EXPECT_EQ(std::u16string(c.GetPropertyKey(i)), keys[i]) << i;
        EXPECT_EQ(c.GetPropertyType(i), types[i]) << i;
        EXPECT_EQ(c.GetPropertyFlags(i), flags[i]) << i;
        EXPECT_EQ(c.IsPropertyAvailable(i), i < 10) << i;
        EXPECT_EQ(std::u16string(c.GetPageName(i)), u"パーティクル生成");
    }
    EXPECT_EQ(std::u16string(c.GetPropertyDescription(BPC::propGenCount)),
              u"パーティクル生成数[個]\nfight の場合には[個/秒]");
    // defaults
    EXPECT_EQ(std::u16string(c.GetString(BPC::propParticleTarget)), u"");
    EXPECT_EQ(std::u16string(c.GetString(BPC::propTiming)), u"fire");
    EXPECT_EQ(std::u16string(c.GetString(BPC::propDirType)), u"front");
    EXPECT_EQ(std::u16string(c.GetString(BPC::propSpeedDirType)), u"back");
    EXPECT_EQ(std::u16string(c.GetString(BPC::propFaceDirType)), u"default");
    EXPECT_EQ(c.GetInteger(BPC::propGenCount), 0);
    EXPECT_EQ(c.GetInteger(BPC::propFlightTracks), 1);
    EXPECT_EQ(c.GetVector(BPC::propDirection).y, -1.0);
    EXPECT_EQ(c.GetReal(BPC::propGenSpeed), 1.0);
    EXPECT_FALSE(c.GetBoolean(BPC::propUseColor));
    EXPECT_EQ(c.GetVector(BPC::propColorMul).x, 255.0);
    EXPECT_EQ(c.GetReal(BPC::propColorAlpha), 1.0);
    EXPECT_EQ(c.GetVector(BPC::propColorAdd).z, 0.0);
    // other indices read nothing and take nothing
    EXPECT_EQ(c.GetString(BPC::propGenCount), nullptr);
    EXPECT_EQ(c.GetInteger(BPC::propTiming), 0);
    c.SetInteger(BPC::propTiming, 3);
    EXPECT_EQ(std::u16string(c.GetString(BPC::propTiming)), u"fire");
    c.SetBoolean(BPC::propUseColor, true);
    EXPECT_TRUE(c.IsPropertyAvailable(BPC::propColorAlpha));

    // choice texts: the first exact match, else the first choice
    struct Choice {
        int32_t nIndex;
        const char16_t* pwszText;
        const char16_t* pwszRead;
    };
    const Choice choices[] = {
        {BPC::propTiming, u"pre_move", u"pre_move"},
        {BPC::propTiming, u"Flight", u"fire"},
        {BPC::propTiming, u"hit", u"hit"},
        {BPC::propTiming, nullptr, u"fire"},
        {BPC::propDirType, u"option", u"option"},
        {BPC::propDirType, u"pre_move", u"default"},
        {BPC::propSpeedDirType, u"hit_reflect", u"hit_reflect"},
        {BPC::propFaceDirType, u"hit_normal", u"hit_normal"},
    };
    for (const Choice& ch : choices) {
        c.SetString(ch.nIndex, ch.pwszText);
        EXPECT_EQ(std::u16string(c.GetString(ch.nIndex)), ch.pwszRead);
    }
    SSystem::SObjectArray<SSystem::SString> names;
    EXPECT_TRUE(c.ListChoices(BPC::propFaceDirType, names));
    ASSERT_EQ(names.GetLength(), 6u);
    EXPECT_EQ(std::u16string(names.GetAt(3)->GetText()), u"hit_normal");
    EXPECT_FALSE(c.ListChoices(BPC::propGenCount, names));

    // the opacity: nearest of x * 255, clamped; NaN changes nothing
    struct Alpha {
        double x;
        uint32_t a;
    };
    for (const Alpha& a : {Alpha{0.5, 128}, Alpha{1.7, 255}, Alpha{-0.2, 0}, Alpha{0.1, 26},
                           Alpha{std::nan(""), 26}}) {
        c.SetReal(BPC::propColorAlpha, a.x);
        EXPECT_EQ(c.GetReal(BPC::propColorAlpha), a.a / 255.0) << a.x;
    }
    c.SetVector(BPC::propColorMul, S3DVector(10, 20, 30));
    EXPECT_EQ(c.GetReal(BPC::propColorAlpha), 26 / 255.0);
    EXPECT_EQ(c.GetVector(BPC::propColorMul).y, 20.0);

    // made by name and by the composition loader
    std::unique_ptr<VSLObject> pMade(
        MGLObject::CreateObject(u"MirelGL::S3DBulletParticleController"));
    EXPECT_NE(vslDynamicCast<BPC>(pMade.get()), nullptr);
    S3DCompositionLoader loader;
    std::unique_ptr<SC::Controller> pLoaded(loader.CreateController(u"bullet_particle"));
    EXPECT_NE(vslDynamicCast<BPC>(pLoaded.get()), nullptr);
}

TEST(S3DBulletParticleController, TargetPath) {
    BpRig rig;
    EXPECT_EQ(rig.pController->GetEmitter(), rig.pEmitter);
    EXPECT_EQ(rig.pController->LinkReferences(&rig.composition, rig.pBullets, 0x2) & 2, 0);
    SSystem::SObjectArray<SSystem::SString> paths;
    EXPECT_TRUE(rig.pController->ListChoices(BPC::propParticleTarget, paths));
    ASSERT_EQ(paths.GetLength(), 1u);
    EXPECT_EQ(std::u16string(paths.GetAt(0)->GetText()), u"e");
    // any item is kept; only an emitter is emitted into
    rig.pController->SetString(BPC::propParticleTarget, u"b");
    EXPECT_NE(rig.pController->GetTargetPath().GetTarget(), nullptr);
    EXPECT_EQ(rig.pController->GetEmitter(), nullptr);
    rig.pController->SetInteger(BPC::propGenCount, 3);
    rig.Fire(S3DVector(), S3DVector(1, 0, 0));
    EXPECT_EQ(rig.Count(), 0u);
    rig.pController->SetString(BPC::propParticleTarget, u"nothing");
    EXPECT_EQ(rig.pController->LinkReferences(&rig.composition, rig.pBullets, 0x2) & 2, 2);
    rig.pController->SetString(BPC::propParticleTarget, u"");
    EXPECT_EQ(rig.pController->LinkReferences(&rig.composition, rig.pBullets, 0x2) & 2, 0);
    EXPECT_EQ(rig.pController->GetTargetPath().GetTarget(), nullptr);
}

TEST(S3DBulletParticleController, FlightDrawsTheFractionPerHundred) {
    struct Case {
        int32_t nCount;  // per second, at 1/60 s
        uint32_t nDraw;  // the step's draw, (x >> 8) mod 100
        uint32_t nPerBullet;
    };
    // x = count x dt in single precision: 30 / 60 is 0.5 exactly, while
    // 150 x (1 / 60) rounds to just above 2.5, so a draw of 50 still adds one
    const Case cases[] = {
        {30, 49, 1},  {30, 50, 0},  {30, 0, 1},   {150, 49, 3}, {150, 50, 3},
        {150, 51, 2}, {150, 99, 2}, {300, 99, 5}, {0, 0, 0},    {-30, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.nCount << " " << c.nDraw);
        BpRig rig;
        rig.pController->SetString(BPC::propTiming, u"flight");
        rig.pController->SetInteger(BPC::propGenCount, c.nCount);
        rig.Fire(S3DVector(), S3DVector(6, 0, 0));
        rig.Fire(S3DVector(0, 1, 0), S3DVector(6, 0, 0));
        ASSERT_EQ(rig.Count(), 0u);
        rig.pEmitter->SetRandomState(BpSeedFor(c.nDraw, 100));
        rig.Step(1.0f / 60.0f);
        // the same count for every bullet of the step
        EXPECT_EQ(rig.Count(), 2 * c.nPerBullet);
    }
}

TEST(S3DBulletParticleController, PointOnTheTrack) {
    // track count 5 after five steps of 1 along x: head (5, 0, 0), track[1]
    // (4, 0, 0); flight tracks 1 gives w = 2
    struct Case {
        const char* name;
        const char16_t* pwszTiming;
        int32_t nFlightTracks;
        uint32_t c;  // the drawn track point
        float x;     // expected position, from t of the next draw
        float vx;    // the added speed ("back")
        bool bFromT;
    };
    const Case cases[] = {
        // on the stretch from track[0] towards track[1]
        {"flight c 0", u"flight", 1, 0, 5.0f, -1.0f, true},
        // at track[1], with the bullet's own speed
        {"flight c 1", u"flight", 1, 1, 4.0f, -60.0f, false},
        // ahead of the head by dt x v
        {"pre_move c 0", u"pre_move", 1, 0, 5.0f, -1.0f, true},
        // from track[1] towards the head
        {"pre_move c 1", u"pre_move", 1, 1, 4.0f, -1.0f, true},
        // no track setting below 0: the head alone
        {"flight tracks -5", u"flight", -5, 0, 5.0f, -60.0f, false},
        {"flight tracks 0", u"flight", 0, 0, 5.0f, -60.0f, false},
    };
    for (const Case& cs : cases) {
        SCOPED_TRACE(cs.name);
        BpRig rig;
        rig.pBullets->SetMaxTrackCount(8);
        rig.pController->SetString(BPC::propTiming, cs.pwszTiming);
        rig.pController->SetInteger(BPC::propFlightTracks, cs.nFlightTracks);
        BI::Bullet* b = rig.Fire(S3DVector(), S3DVector(60, 0, 0));
        for (int i = 0; i < 5; ++i) {
            rig.Step(1.0f / 60.0f);
        }
        ASSERT_EQ(b->nTrackCount, 5u);
        const uint32_t w = cs.nFlightTracks > 0 ? 2 : 1;
        const uint32_t s = BpSeedFor(cs.c, w);
        const uint32_t g = MirelCL::MCLRandomizer::Step(MirelCL::MCLRandomizer::Step(s));
        const float t = static_cast<float>((g >> 8) % 1000) / 1000.0f;
        rig.pEmitter->SetRandomState(s);
        rig.pController->EmitFor(1.0f / 60.0f, 1, b, nullptr, nullptr);
        ASSERT_EQ(rig.Count(), 1u);
        const S3DParticleRecord& p = rig.Particle(0);
        float x = cs.x;
        if (cs.bFromT) {
            const bool bPreMove = cs.pwszTiming[0] == u'p';
            x = bPreMove ? cs.x + t * 1.0f : cs.x - t * 1.0f;
        }
        BpExpectVector(p.position, x, 0.0f, 0.0f);
        BpExpectVector(p.velocity, cs.vx, 0.0f, 0.0f);
    }
}

TEST(S3DBulletParticleController, HitReflectSendsTheBulletBackAlongTheNormal) {
    BpRig rig(1.0f);
    rig.pController->SetString(BPC::propTiming, u"hit");
    rig.pController->SetString(BPC::propDirType, u"hit_reflect");
    rig.pController->SetString(BPC::propFaceDirType, u"hit_reflect");
    rig.pController->SetString(BPC::propSpeedDirType, u"default");
    rig.pController->SetInteger(BPC::propGenCount, 2);
    BI::Bullet* b = rig.Fire(S3DVector(), S3DVector(0, 0, -7));
    EXPECT_EQ(rig.Count(), 0u);  // not at the fire
    const float position[3] = {1, 2, 3};
    const float normal[3] = {0, 0, 2};
    rig.pController->OnBulletHit(rig.pBullets, nullptr, 0, 0, position, normal, b, 0);
    ASSERT_EQ(rig.Count(), 2u);
    for (uint32_t i = 0; i < 2; ++i) {
        const S3DParticleRecord& p = rig.Particle(i);
        BpExpectVector(p.position, 1, 2, 3);
        // the face direction is the reflected motion itself: (0, 0, 1) x 7
        BpExpectVector(p.faceDirection, 0, 0, 7);
        // emitted along it (speed 1), with the emitter's base speed (zero)
        BpExpectVector(p.velocity, 0, 0, 1);
    }
    // without a normal the base is used; a zero normal reflects nothing
    const float base[3] = {4, 5, 6};
    const float motion[3] = {0, 0, -7};
    const float zero[3] = {0, 0, 0};
    float out[3];
    rig.pController->ResolveDirection(BPC::dirHitReflect, base, motion, nullptr, out);
    BpExpectVector(out, 4, 5, 6);
    rig.pController->ResolveDirection(BPC::dirHitReflect, base, motion, zero, out);
    BpExpectVector(out, 0, 0, -7);
    rig.pController->ResolveDirection(BPC::dirHitNormal, base, motion, zero, out);
    BpExpectVector(out, 0, 0, 0);
}

TEST(S3DBulletParticleController, FireWithHitNormalUsesTheEmittersTurnedDirection) {
    BpRig rig(1.0f);
    S3DMatrix turn;
    turn.SetAxisRotation(1.0, 0.0, S3DVector(0.0, 1.0, 0.0));  // 90 degrees about y
    rig.pEmitter->SetMatrix(SC::CommonSerializer::propRotation, turn);
    rig.pEmitter->SetVector(PE::propEmissionDirection, S3DVector(1, 0, 0));
    rig.pEmitter->SetVector(PE::propFaceDir, S3DVector(0, 1, 1));
    rig.pController->SetString(BPC::propDirType, u"hit_normal");
    rig.pController->SetString(BPC::propFaceDirType, u"hit_normal");
    rig.pController->SetString(BPC::propSpeedDirType, u"option");
    rig.pController->SetVector(BPC::propDirection, S3DVector(0, 0.5, 0));
    rig.pController->SetInteger(BPC::propGenCount, 1);
    rig.Fire(S3DVector(2, 0, 0), S3DVector(5, 0, 0));
    ASSERT_EQ(rig.Count(), 1u);
    S3DMatrix m;
    S3DVector p;
    rig.pEmitter->GetTransform(m, p);
    const S3DVector e = m * S3DVector(1, 0, 0);
    const S3DVector f = m * S3DVector(0, 1, 1);
    ASSERT_GT(std::fabs(e.z), 0.99);  // the turn is not the identity
    const S3DParticleRecord& r = rig.Particle(0);
    // at the firing point (track[0]), along the turned emission direction
    BpExpectVector(r.position, 2, 0, 0);
    BpExpectVector(r.velocity, float(e.x), float(e.y) + 0.5f, float(e.z));
    BpExpectVector(r.faceDirection, float(f.x), float(f.y), float(f.z));
}

TEST(S3DBulletParticleController, DefaultModesFrontAndBackWithTheColourPair) {
    struct Case {
        bool bUseColor;
        S3DInstanceColorPair expected;
    };
    for (const Case& c : {Case{false, {0xFFFFFFFFu, 0}}, Case{true, {0x800A141Eu, 0x010203u}}}) {
        BpRig rig(2.0f);
        rig.pController->SetInteger(BPC::propGenCount, 3);
        rig.pController->SetBoolean(BPC::propUseColor, c.bUseColor);
        rig.pController->SetVector(BPC::propColorMul, S3DVector(10, 20, 30));
        rig.pController->SetReal(BPC::propColorAlpha, 0.5);
        rig.pController->SetVector(BPC::propColorAdd, S3DVector(1, 2, 3));
        rig.Fire(S3DVector(0, 0, 1), S3DVector(3, 0, 4));
        ASSERT_EQ(rig.Count(), 3u);
        for (uint32_t i = 0; i < 3; ++i) {
            const S3DParticleRecord& r = rig.Particle(i);
            BpExpectVector(r.position, 0, 0, 1);
            // "front": along the bullet (speed 2); "back": minus its velocity
            BpExpectVector(r.velocity, 2 * 0.6f - 3, 0, 2 * 0.8f - 4);
            EXPECT_EQ(r.colors.nMultiply, c.expected.nMultiply);
            EXPECT_EQ(r.colors.nAdd, c.expected.nAdd);
        }
    }
}

TEST(S3DBulletParticleController, GenerationCountIsCappedPerUpdate) {
    BpRig rig;
    rig.pController->SetInteger(BPC::propGenCount, INT_MAX);
    rig.Fire(S3DVector(), S3DVector(1, 0, 0));
    EXPECT_EQ(rig.Count(), BPC::kMaxHandedPerUpdate);
    // the budget of this update is spent: a second bullet draws nothing
    const uint32_t nState = rig.pEmitter->GetRandomState();
    rig.Fire(S3DVector(), S3DVector(1, 0, 0));
    EXPECT_EQ(rig.pEmitter->GetRandomState(), nState);
    // the next update hands again (the emitter, not updated, drops them)
    rig.Step(1.0f / 60.0f);
    rig.Fire(S3DVector(), S3DVector(1, 0, 0));
    EXPECT_NE(rig.pEmitter->GetRandomState(), nState);
    EXPECT_EQ(rig.Count(), BPC::kMaxHandedPerUpdate);
    // "flight" at a huge count per second hands the capped count too
    BpRig flight;
    flight.pController->SetString(BPC::propTiming, u"flight");
    flight.pController->SetInteger(BPC::propGenCount, INT_MAX);
    flight.Fire(S3DVector(), S3DVector(1, 0, 0));
    flight.Fire(S3DVector(), S3DVector(2, 0, 0));
    flight.Step(1.0f);
    EXPECT_EQ(flight.Count(), BPC::kMaxHandedPerUpdate);
}

}  // namespace
