// The particle shooter: a zero rate, the emitter's own settings where a
// switch is off, the shooter's turned settings where it is on, the random
// numbers it takes from the emitter, the bounded rate and the rows.
#include "common/composer/kinds/s3d_particle_shooter.h"

#include <gtest/gtest.h>

#include <cmath>

#include "common/composer/s3d_composer_composition.h"
#include "common/scene/s3d_scene.h"

namespace {

using namespace MirelGL;
using SC = S3DSceneComposer;
using PS = S3DParticleSerializer;
using SH = S3DParticleShootSerializer;

// An emitter "e" that emits straight along (0, 0, 1) at speed 1 with the
// base speed (1, 0, 0), and a shooter "s" turned 90 degrees about z at
// (2, 3, 4).
struct ShRig {
    SC::Composition composition;
    PS* pEmitter = new PS();
    SH* pShooter = new SH();
    ShRig() {
        EXPECT_TRUE(composition.AddItem(&composition, pEmitter, u"e"));
        EXPECT_TRUE(composition.AddItem(&composition, pShooter, u"s"));
        pEmitter->SetReal(PS::propEmissionCount, 0.0);
        pEmitter->SetReal(PS::propEmissionAngle, 0.0);
        pEmitter->SetReal(PS::propEmissionFluctuation, 0.0);
        pEmitter->SetReal(PS::propEmissionSpeed, 1.0);
        pEmitter->SetReal(PS::propEmissionScale, 0.0);
        pEmitter->SetVector(PS::propEmissionDirection, S3DVector(0.0, 0.0, 1.0));
        pEmitter->SetVector(PS::propEmissionBaseSpeed, S3DVector(1.0, 0.0, 0.0));
        pEmitter->SetRandomState(99);
        pShooter->SetString(SH::propParticleItem, u"e");
        pShooter->SetVector(SC::CommonSerializer::propPosition, S3DVector(2.0, 3.0, 4.0));
        S3DMatrix r;
        r.SetAxisRotation(1.0, 0.0, S3DVector(0.0, 0.0, 1.0));
        pShooter->SetMatrix(SC::CommonSerializer::propRotation, r);
    }
};

TEST(S3DParticleShootSerializer, NewShooter) {
    SH s;
    EXPECT_EQ(s.GetPropertyCount(), 27);
    EXPECT_EQ(s.GetVector(SH::propFaceDir).z, -1.0);
    EXPECT_EQ(s.GetReal(SH::propGenCount), 0.0);
    for (int i = 0; i < 27; ++i) {
        EXPECT_EQ(s.IsPropertyAvailable(i), i == 0 || (i >= 12 && i <= 14) || i >= 18) << i;
    }
    EXPECT_EQ(std::u16string(s.GetPropertyDescription(SH::propGenCount)),
              u"パーティクル生成数 [個/秒]");
}

TEST(S3DParticleShootSerializer, ZeroRateEmitsNothing) {
    ShRig rig;
    const uint32_t s0 = rig.pEmitter->GetRandomState();
    rig.pShooter->Update(nullptr, 1000);
    EXPECT_EQ(rig.pEmitter->GetParticleCount(), 0u);
    EXPECT_EQ(rig.pEmitter->GetRandomState(), s0);
}

TEST(S3DParticleShootSerializer, SwitchesChooseTheSettings) {
    struct Case {
        bool useDirection;
        bool useSpeed;
        float v[3];
    };
    for (const Case& c :
         {Case{false, false, {1.0f, 0.0f, 1.0f}}, Case{false, true, {0.0f, 2.0f, 1.0f}},
          Case{true, false, {1.0f, 1.0f, 0.0f}}, Case{true, true, {0.0f, 3.0f, 0.0f}}}) {
        ShRig rig;
        rig.pShooter->SetReal(SH::propGenCount, 1.0);
        rig.pShooter->SetBoolean(SH::propUseDirection, c.useDirection);
        rig.pShooter->SetBoolean(SH::propUseSpeed, c.useSpeed);
        rig.pShooter->SetVector(SH::propDirection, S3DVector(1.0, 0.0, 0.0));
        rig.pShooter->SetVector(SH::propSpeedDir, S3DVector(1.0, 0.0, 0.0));
        rig.pShooter->SetReal(SH::propSpeed, 2.0);
        rig.pShooter->Update(nullptr, 1000);
        ASSERT_EQ(rig.pEmitter->GetParticleCount(), 1u);
        const S3DParticleRecord& p = rig.pEmitter->GetParticle(0);
        for (int k = 0; k < 3; ++k) {
            EXPECT_NEAR(p.velocity[k], c.v[k], 1e-6) << c.useDirection << c.useSpeed << k;
        }
        EXPECT_EQ(p.position[0], 2.0f);
        EXPECT_EQ(p.position[2], 4.0f);
        // no face direction given: (0, 0, 1)
        EXPECT_EQ(p.faceDirection[2], 1.0f);
    }
}

TEST(S3DParticleShootSerializer, ConsumesTheEmittersRandomNumbers) {
    ShRig rig;
    rig.pShooter->SetReal(SH::propGenCount, 60.0);
    rig.pShooter->SetBoolean(SH::propUseFaceDir, true);
    const uint32_t s0 = rig.pEmitter->GetRandomState();
    rig.pShooter->Update(nullptr, 1000);
    ASSERT_EQ(rig.pEmitter->GetParticleCount(), 60u);
    // the count draw, then shape (2), speed and size per particle
    uint32_t x = s0;
    for (int i = 0; i < 1 + 60 * 4; ++i) {
        x = x * 251u + 9685387u;
    }
    EXPECT_EQ(rig.pEmitter->GetRandomState(), x);
    // face direction (0, 0, -1) turned: still (0, 0, -1)
    EXPECT_EQ(rig.pEmitter->GetParticle(0).faceDirection[2], -1.0f);
}

TEST(S3DParticleShootSerializer, RateFromAFileIsBounded) {
    ShRig rig;
    rig.pShooter->SetReal(SH::propGenCount, 1e300);
    rig.pShooter->Update(nullptr, 1000);
    EXPECT_EQ(rig.pEmitter->GetParticleCount(), PS::kMaxEmittedPerUpdate);
    rig.pShooter->Update(nullptr, 1000);
    EXPECT_EQ(rig.pEmitter->GetParticleCount(), PS::kMaxEmittedPerUpdate);
    rig.pShooter->SetReal(SH::propGenCount, std::nan(""));
    EXPECT_EQ(rig.pShooter->Shoot(1000), 0u);
}

// The frames of a composition: the emitter's update, then the shooter's, at
// a rate from a file. Each frame adds exactly the per-update limit (the
// emitter's update starts a new budget; nothing dies within half a second);
// the live limit is the emitter's own test.
TEST(S3DParticleShootSerializer, FramesKeepTheEmittersLimit) {
    ShRig rig;
    rig.pEmitter->SetBoolean(PS::propUseDuration, true);
    rig.pEmitter->SetReal(PS::propLifeDuration, 0.5);
    rig.pShooter->SetReal(SH::propGenCount, 1e300);
    for (uint32_t i = 1; i <= 4; ++i) {
        rig.pEmitter->Update(nullptr, 16);
        rig.pShooter->Update(nullptr, 16);
        rig.pShooter->Update(nullptr, 16);
        EXPECT_EQ(rig.pEmitter->GetParticleCount(), i * PS::kMaxEmittedPerUpdate) << i;
    }
}

TEST(S3DParticleShootSerializer, TargetAndChoices) {
    ShRig rig;
    EXPECT_EQ(rig.pShooter->GetEmitter(), rig.pEmitter);
    SSystem::SObjectArray<SSystem::SString> choices;
    EXPECT_TRUE(rig.pShooter->ListChoices(SH::propParticleItem, choices));
    ASSERT_EQ(choices.GetLength(), 1u);
    EXPECT_EQ(std::u16string(choices.GetAt(0)->GetText()), u"e");
    rig.pShooter->SetString(SH::propParticleItem, u"s");
    EXPECT_EQ(rig.pShooter->GetEmitter(), nullptr);
    EXPECT_EQ(rig.pShooter->LinkReferences(&rig.composition, 0x2) & 2, 0);
    rig.pShooter->SetString(SH::propParticleItem, u"none");
    EXPECT_EQ(rig.pShooter->LinkReferences(&rig.composition, 0x2) & 2, 2);
}

}  // namespace
