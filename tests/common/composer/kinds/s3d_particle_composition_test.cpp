// A composition with a particle emitter feeding a recording target, a
// turned shooter feeding the emitter, and a moving multi-instance item
// feeding an instancing target, played for 300 frames. The particles handed
// over and the instances added are checked every frame against a trace
// made by a plain transcription of the motion, emission and random draws,
// and of the instance transform.
#include <gtest/gtest.h>

#include <cmath>
#include <glm/glm.hpp>
#include <vector>

#include "common/composer/kinds/s3d_multi_instance_serializer.h"
#include "common/composer/kinds/s3d_particle_serializer.h"
#include "common/composer/kinds/s3d_particle_shooter.h"
#include "common/composer/kinds/s3d_sub_composition_serializer.h"
#include "common/composer/s3d_composer_composition.h"
#include "common/scene/s3d_scene.h"
#include "s3d_particle_test_support.h"

namespace {

using namespace MirelGL;
using namespace particle_test;
using PS = S3DParticleSerializer;
using SH = S3DParticleShootSerializer;
using MI = S3DMultiInstanceSerializer;

// The plain transcription of an emitter without rotation switches.
struct TracePlain {
    struct P {
        float pos[3];
        float vel[3];
        float age;
    };
    // The random state that every draw advances. Emitter and shooter particles both draw from it,
    // so one draw too many or in the wrong order shifts everything after it.
    uint32_t x = 0;
    // Kept in birth order: Emit appends and Step drops the expired without reordering the rest.
    // The tests compare by index, so this order matters.
    std::vector<P> particles;

    // Advances the state modulo 2^32, then reads its bits as a signed number and divides by 2^31,
    // which gives a value from -1 to 1.
    float Signed() {
        x = x * 251u + 9685387u;
        return float(double(int32_t(x)) / 2147483648.0);
    }
    // Dropping the low 8 bits leaves 24, which a float holds exactly, so the result stays below 1.
    // From state 0 the next state is 9685387, shifted to 37833, giving about 0.00226.
    float Fraction() {
        x = x * 251u + 9685387u;
        return float(x >> 8) / 16777216.0f;
    }
    // Rounds the expected number up or down at random so that the average is right: 0.72 gives one
    // particle when the draw is below 0.72, else none. One draw is used even when the expected
    // number is whole.
    uint32_t Count(double expected) {
        const double f = std::floor(expected);
        return uint32_t(f) + (expected - f > double(Fraction()) ? 1u : 0u);
    }
    // Sphere emission with the frame turning z onto D; scale 1, no
    // fluctuation of the size.
    void Emit(uint32_t n, const float* at, const float* D, const float* B, float angleDeg,
              float speed, float fluctuation) {
        float q[3][3];
        PS::DirectionFrame(D, q);
        // Each particle takes four draws in a fixed order: theta, phi, speed, size. With n of 0
        // the state is left alone.
        for (uint32_t i = 0; i < n; ++i) {
            // The angle is the largest tilt away from the local z axis, so 30 degrees gives theta
            // within about 0.524 radians either way.
            const float theta = angleDeg * 0.017453292f * Signed();
            const float phi = 3.14159265f * Signed();
            const float u[3] = {std::cos(phi) * std::sin(theta), std::sin(phi) * std::sin(theta),
                                std::cos(theta)};
            // The fluctuation only slows a particle down: speed 10 with fluctuation 0.5 gives
            // speeds above 5 and up to 10.
            const float v = (1.0f - Fraction() * fluctuation) * speed;
            // The value is not needed, but the draw must be made or the next particle would start
            // from a different state.
            Fraction();  // size
            P p{};
            for (int r = 0; r < 3; ++r) {
                // The rotated unit direction is also the offset from the emission point, so a
                // particle is born one unit away from it, already moving outwards.
                const float o = q[r][0] * u[0] + q[r][1] * u[1] + q[r][2] * u[2];
                const float w = q[r][0] * (v * u[0]) + q[r][1] * (v * u[1]) + q[r][2] * (v * u[2]);
                p.pos[r] = o + at[r];
                p.vel[r] = w + B[r];
            }
            particles.push_back(p);
        }
    }
    void Step(float dt, const float* accel, float attenuation, float life) {
        // Attenuation is the share of speed lost per second, spread over the step: 0.99 with dt
        // 0.016 gives 0.01^0.016, about 0.929 per frame.
        const float k = std::pow(1.0f - attenuation, dt);
        std::vector<P> kept;
        for (P p : particles) {
            p.age += dt;
            // Age is tested after it has been advanced. With life 0.5 and steps of 0.016 a
            // particle survives 31 steps (0.496) and goes at the 32nd (0.512).
            if (p.age >= life) {
                continue;
            }
            for (int c = 0; c < 3; ++c) {
                // The velocity is updated first and the position then uses the new velocity.
                // Swapping the two would shift every position.
                p.vel[c] = ((p.vel[c] + accel[c] * dt) - 0.0f) * k + 0.0f;
                p.pos[c] += p.vel[c] * dt;
            }
            kept.push_back(p);
        }
        particles.swap(kept);
    }
};

TEST(S3DParticleComposition, ThreeHundredFramesMatchThePlainTrace) {
    SC::Composition composition;
    auto* pTarget = new ParticleRecordingTarget();
    auto* pEmitter = new PS();
    auto* pShooter = new SH();
    auto* pFeeder = new MI();
    auto* pInstances = new InstanceRecordingTarget();
    ASSERT_TRUE(composition.AddItem(&composition, pTarget, u"t"));
    ASSERT_TRUE(composition.AddItem(&composition, pEmitter, u"e"));
    ASSERT_TRUE(composition.AddItem(&composition, pShooter, u"s"));
    ASSERT_TRUE(composition.AddItem(&composition, pFeeder, u"m"));
    ASSERT_TRUE(composition.AddItem(&composition, pInstances, u"i"));
    composition.LinkAllItems();

    pEmitter->SetString(PS::propRenderTarget, u"t");
    pEmitter->SetReal(PS::propEmissionCount, 45.0);
    pEmitter->SetBoolean(PS::propUseDuration, true);
    pEmitter->SetReal(PS::propLifeDuration, 0.5);
    pEmitter->SetVector(PS::propEmissionDirection, S3DVector(0.0, 1.0, 0.0));
    pEmitter->SetVector(SC::CommonSerializer::propPosition, S3DVector(0.0, 1.0, 0.0));
    // Must equal the starting state given to the trace below.
    pEmitter->SetRandomState(2024);
    pShooter->SetString(SH::propParticleItem, u"e");
    pShooter->SetReal(SH::propGenCount, 30.0);
    pShooter->SetBoolean(SH::propUseDirection, true);
    pShooter->SetVector(SH::propDirection, S3DVector(1.0, 0.0, 0.0));
    pShooter->SetVector(SC::CommonSerializer::propPosition, S3DVector(4.0, 0.0, -2.0));
    S3DMatrix turn;
    turn.SetAxisRotation(1.0, 0.0, S3DVector(0.0, 1.0, 0.0));
    pShooter->SetMatrix(SC::CommonSerializer::propRotation, turn);
    pFeeder->SetString(MI::propInstancingTarget, u"i");
    auto* pEntry = new S3DInstanceEntryController();
    pEntry->SetVector(S3DInstanceEntryController::propPosition, S3DVector(1.0, 0.0, 0.0));
    pFeeder->AddController(pEntry);
    pInstances->SetVector(SC::CommonSerializer::propPosition, S3DVector(0.0, 0.0, 5.0));

    TracePlain plain;
    plain.x = 2024;
    // The test sets no acceleration, attenuation, spread angle, speed or fluctuation on the
    // emitter or shooter, so the figures used for them in the trace stand for the defaults.
    const float accel[3] = {0.0f, 9.8f, 0.0f};
    const float emitterAt[3] = {0.0f, 1.0f, 0.0f};
    const float up[3] = {0.0f, 1.0f, 0.0f};
    const float none[3] = {0.0f, 0.0f, 0.0f};
    // the shooter's direction (1, 0, 0) turned 90 degrees about y
    const float shooterDir[3] = {0.0f, 0.0f, -1.0f};
    const float shooterAt[3] = {4.0f, 0.0f, -2.0f};
    size_t nHandOvers = 0;
    uint32_t nMost = 0;
    for (int frame = 0; frame < 300; ++frame) {
        // Drives only the feeder's path. The particles advance by the 16 ms passed to Update, not
        // by 1/60 s.
        const double t = frame / 60.0;
        pFeeder->SetVector(SC::CommonSerializer::propPosition,
                           S3DVector(std::cos(t), 0.5 * t, std::sin(t)));
        composition.Update(nullptr, 16);
        const float dt = 16 / 1000.0f;
        // Stepping comes before emission, so a particle is not aged or moved in the frame of its
        // birth.
        plain.Step(dt, accel, 0.99f, 0.5f);
        // Expects 45 x 0.016 = 0.72 particles a frame. Count is an argument, so its draw comes
        // before those Emit makes.
        plain.Emit(plain.Count(double(45.0f) * double(dt)), emitterAt, up, none, 30.0f, 10.0f,
                   0.5f);
        // Expects 0.48 particles a frame. It must follow the emitter's own emission, as both use
        // the same random state.
        plain.Emit(plain.Count(16.0 * 30.0 / 1000.0), shooterAt, shooterDir, none, 30.0f, 10.0f,
                   0.5f);
        for (S3DScene::Item* p :
             {static_cast<S3DScene::Item*>(pTarget), static_cast<S3DScene::Item*>(pEmitter),
              static_cast<S3DScene::Item*>(pShooter), static_cast<S3DScene::Item*>(pFeeder),
              static_cast<S3DScene::Item*>(pInstances)}) {
            if ((p->m_flags & s3dItemPrepare) != 0) {
                p->Prepare(nullptr);
            }
            p->OnLayerPass(nullptr, s3dLayerPrerender);
        }
        ASSERT_EQ(pTarget->m_handOvers.size(), ++nHandOvers);
        const HandOver& h = pTarget->m_handOvers.back();
        ASSERT_EQ(h.nCount, plain.particles.size()) << frame;
        // Catches a missing or extra draw even when the particle counts happen to agree.
        ASSERT_EQ(plain.x, pEmitter->GetRandomState()) << frame;
        nMost = std::max(nMost, h.nCount);
        for (uint32_t i = 0; i < h.nCount; ++i) {
            EXPECT_NEAR(h.positions[i].x, plain.particles[i].pos[0], 1e-4) << frame << " " << i;
            EXPECT_NEAR(h.positions[i].y, plain.particles[i].pos[1], 1e-4) << frame << " " << i;
            EXPECT_NEAR(h.positions[i].z, plain.particles[i].pos[2], 1e-4) << frame << " " << i;
        }
        // the feeder's one instance in the target's space
        ASSERT_EQ(pInstances->m_batches.size(), size_t(frame + 1));
        const S3DInstanceMatrix& m = pInstances->m_batches.back().matrices[0];
        // The feeder's position plus the entry's offset of 1 in x, less the target's 5 in z. Frame
        // 0 gives (2, 0, -5).
        const glm::dvec4 expected =
            glm::dvec4(std::cos(t), 0.5 * t, std::sin(t), 1.0) + glm::dvec4(1.0, 0.0, -5.0, 0.0);
        EXPECT_NEAR(m.m[3], expected.x, 1e-5) << frame;
        EXPECT_NEAR(m.m[7], expected.y, 1e-5) << frame;
        EXPECT_NEAR(m.m[11], expected.z, 1e-5) << frame;
    }
    // the population settles at about (45 + 30) x 0.5
    EXPECT_GT(nMost, 25u);
}

// The same emitter feeding a turned, displaced sub-composition item: each
// frame the item places one copy of its definition per particle handed over
// in the frame before, at the particle's world position, and keeps the
// copies it no longer needs as spares.
TEST(S3DParticleComposition, SubCompositionTargetPlacesOneCopyPerParticle) {
    SC::Composition composition;
    auto* pDefinition = new SC::Composition();
    pDefinition->GetCompositionInfo()->m_nLengthFrames = 30;
    composition.GetCompositionInfo()->AddComposition(u"spark", pDefinition);
    auto* pSub = new S3DSubCompositionSerializer();
    auto* pEmitter = new PS();
    ASSERT_TRUE(composition.AddItem(&composition, pSub, u"sub"));
    ASSERT_TRUE(composition.AddItem(&composition, pEmitter, u"e"));
    composition.LinkAllItems();
    pSub->SetString(S3DSubCompositionSerializer::propRefComposition, u"spark");
    S3DMatrix turn;
    turn.SetAxisRotation(0.4, 0.0, S3DVector(0.0, 0.0, 1.0));
    pSub->SetMatrix(SC::CommonSerializer::propRotation, turn);
    pSub->SetVector(SC::CommonSerializer::propPosition, S3DVector(-2.0, 3.0, 1.0));
    ASSERT_NE(pSub->GetMainInstance(), nullptr);

    pEmitter->SetString(PS::propRenderTarget, u"sub");
    pEmitter->SetReal(PS::propEmissionCount, 45.0);
    pEmitter->SetBoolean(PS::propUseDuration, true);
    pEmitter->SetReal(PS::propLifeDuration, 0.5);
    pEmitter->SetVector(PS::propEmissionDirection, S3DVector(0.0, 1.0, 0.0));
    pEmitter->SetVector(SC::CommonSerializer::propPosition, S3DVector(0.0, 1.0, 0.0));
    pEmitter->SetRandomState(77);

    TracePlain plain;
    plain.x = 77;
    const float accel[3] = {0.0f, 9.8f, 0.0f};
    const float emitterAt[3] = {0.0f, 1.0f, 0.0f};
    const float up[3] = {0.0f, 1.0f, 0.0f};
    const float none[3] = {0.0f, 0.0f, 0.0f};
    // Empty at the start, so the first frame must place no copies.
    std::vector<TracePlain::P> before;
    uint32_t nMost = 0;
    for (int frame = 0; frame < 300; ++frame) {
        composition.Update(nullptr, 16);
        const float dt = 16 / 1000.0f;
        plain.Step(dt, accel, 0.99f, 0.5f);
        plain.Emit(plain.Count(double(45.0f) * double(dt)), emitterAt, up, none, 30.0f, 10.0f,
                   0.5f);
        // The sub-composition item goes first, so it places the previous frame's particles before
        // the emitter hands over new ones. The checks below rely on this order.
        for (S3DScene::Item* p :
             {static_cast<S3DScene::Item*>(pSub), static_cast<S3DScene::Item*>(pEmitter)}) {
            if ((p->m_flags & s3dItemPrepare) != 0) {
                p->Prepare(nullptr);
            }
            p->OnLayerPass(nullptr, s3dLayerPrerender);
        }
        // the copies placed now are the particles of the frame before
        ASSERT_EQ(pSub->GetInstanceCount(), before.size()) << frame;
        for (uint32_t i = 0; i < before.size(); ++i) {
            SC::Composition* pCopy = pSub->GetInstance(i);
            ASSERT_NE(pCopy, nullptr);
            EXPECT_NEAR(pCopy->m_position.x, before[i].pos[0], 1e-4) << frame << " " << i;
            EXPECT_NEAR(pCopy->m_position.y, before[i].pos[1], 1e-4) << frame << " " << i;
            EXPECT_NEAR(pCopy->m_position.z, before[i].pos[2], 1e-4) << frame << " " << i;
        }
        ASSERT_EQ(pSub->GetAddedCount(), plain.particles.size()) << frame;
        // Counts placed particles, not those just handed over, because the last frame's hand-over
        // never gets copies.
        nMost = std::max(nMost, uint32_t(before.size()));
        before = plain.particles;
    }
    // Also keeps the check on created copies from passing with hardly any particles. The average
    // here is about 0.72 x 32 = 23.
    EXPECT_GT(nMost, 10u);
    // the copies ever made: the main one and the most needed at once
    EXPECT_EQ(pSub->GetCreatedCount(), 1u + nMost);
}

}  // namespace
