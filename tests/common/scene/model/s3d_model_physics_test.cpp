// The bone physics step: single steps computed by hand, the limits (angle,
// stretch, hardness), the hold flag, effective bones, the contact counter,
// guarded inputs (attenuation and friction out of range, singular or
// broken frames), random runs keeping the invariants, and the stretch
// matrix against glm.
#include <gtest/gtest.h>

#include <cmath>
#include <glm/glm.hpp>
#define GLM_ENABLE_EXPERIMENTAL
#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtx/rotate_vector.hpp>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "common/scene/collision/s3d_collision.h"
#include "common/scene/model/s3d_model_bone_space.h"
#include "common/scene/model/s3d_model_buffer.h"
#include "common/scene/model/s3d_model_motion.h"
#include "common/scene/s3d_scene_test_support.h"

using namespace MirelGL;
using namespace scene_test;

namespace {

// A material whose gains are all off: only the limits act.
S3DBonePhysicsMaterial PhysicsQuietMaterial() {
    S3DBonePhysicsMaterial m;
    // With an attenuation of 1 the damping factor pow(1 - 1, dt) is 0 for every positive dt, so no
    // velocity is carried along. The stretch limits keep their defaults and still act.
    m.m_attenuation = 1.0;
    m.m_shrinkable = 0.0;
    m.m_elasticity = 0.0;
    m.m_hardness = 0.0;
    m.m_effect = 0.0;
    m.m_limitedAngle = 0.0;
    return m;
}

// plain space -> physics bone (handle (0, 1, 0)) -> physics child
struct PhysicsRig {
    // The members are destroyed in reverse order, the child first and the plain space last, so no
    // space goes away before those below it. The links made in the constructor point at these
    // members, so a rig must not be copied.
    S3DScene::Space plain;
    S3DModelBoneSpace bone;
    S3DModelBoneSpace child;
    S3DModelMotion motion;

    PhysicsRig() {
        plain.AddSpace(&bone);
        bone.AddSpace(&child);
        bone.m_boneFlags = S3DModelBoneSpace::boneFlagPhysics;
        child.m_boneFlags = S3DModelBoneSpace::boneFlagPhysics;
        bone.m_handle = {0, 1, 0};
        child.m_handle = {0, 1, 0};
        // Puts the child at the tip of the bone's handle, so that it hangs on the point the
        // simulation moves.
        child.m_position = {0, 1, 0};
        // Comes after the handles, because the reset starts the simulated handle from the rest
        // handle. A test that changes m_handle later has to reset again.
        bone.ResetPhysics();
    }
    void Step(double dt, S3DCollider* pCollider = nullptr) {
        // The parent frame is the identity at the origin, so movement in these tests comes from
        // the motion record alone. Stepping the bone also steps the child below it.
        bone.StepPhysics(motion, bone.m_physMaterial, S3DMatrix(), S3DVector(), pCollider, dt);
    }
};

double PhysicsAngle(const S3DVector& a, const S3DVector& b) {
    // Rounding can push the cosine of parallel vectors slightly past 1, where acos gives NaN. A
    // zero vector also ends up as an angle of 0, since std::min returns its first argument against
    // NaN, so the callers check the length as well.
    const double c = a.Dot(b) / (a.Length() * b.Length());
    return std::acos(std::max(-1.0, std::min(1.0, c)));
}

}  // namespace

TEST(S3DModelPhysics, TinyTimeOnlyReposes) {
    PhysicsRig rig;
    rig.bone.m_simHandle = {1, 0, 0};
    rig.bone.m_velocity = {0.5, 0, 0};
    // Zero, a time too small to divide by sensibly, and a negative one: each must leave handle and
    // velocity exactly as they were.
    for (double dt : {0.0, 1e-7, -1.0}) {
        rig.Step(dt);
        EXPECT_TRUE(VectorNear(rig.bone.m_simHandle, {1, 0, 0}, 0.0));
        EXPECT_TRUE(VectorNear(rig.bone.m_velocity, {0.5, 0, 0}, 0.0));
        // re-posed: the rest handle is turned onto the simulated one
        EXPECT_TRUE(VectorNear(rig.bone.m_matrix * rig.bone.m_handle, {1, 0, 0}, 1e-12));
    }
}

TEST(S3DModelPhysics, OneStepByHand) {
    PhysicsRig rig;
    // A stretch of 2 percent lies inside the default limits of 0.95 and 1.05, so the clamp does
    // not interfere and the result is that of the springs alone.
    rig.bone.m_simHandle = {0, 1.02, 0};
    const S3DBonePhysicsMaterial& m = rig.bone.m_physMaterial;  // the defaults
    const double dt = 1.0 / 60.0;
    rig.Step(dt);
    // k = 1; the frame does not move, so u = 0 and only the springs act
    const double d = (1.0 - 1.02) * m.m_elasticity;
    // The hardness takes back a share of the deviation in one step, so it is divided by dt to
    // become a velocity. With the defaults pow(0.005, 1/60) is about 0.915 and g about 0.092,
    // which gives 0.02 * g * 60, or about 0.11, towards rest.
    const double g = std::pow(1.0 - m.m_attenuation, dt) * m.m_hardness;
    double v = d - 0.02 * g / dt;
    // The damping acts on the sum of both spring terms, and the handle then moves with the damped
    // velocity. Changing that order would change both results checked below.
    v *= std::pow(1.0 - m.m_attenuation, dt);
    const double y = 1.02 + v * dt;
    EXPECT_NEAR(rig.bone.m_velocity.y, v, 1e-12);
    EXPECT_NEAR(rig.bone.m_simHandle.y, y, 1e-12);
    EXPECT_NEAR(rig.bone.m_simHandle.x, 0.0, 1e-15);
    // the local matrix stretches the rest handle onto the simulated one
    EXPECT_TRUE(VectorNear(rig.bone.m_matrix * rig.bone.m_handle, rig.bone.m_simHandle, 1e-12));
    // the model frame moving right leaves the tip behind: the velocity
    // points left
    PhysicsRig moved;
    moved.motion.position = {0.1, 0, 0};
    moved.Step(dt);
    // The frame moves 0.1 in 1/60 of a second, so u is -6. The bone's velocity takes this scaled
    // by the effect and damped, while m_parentVelocity stores it raw.
    const double u = -0.1 / dt;
    const double expected = u * m.m_effect * std::pow(1.0 - m.m_attenuation, dt);
    EXPECT_NEAR(moved.bone.m_velocity.x, expected, 1e-9);
    EXPECT_NEAR(moved.bone.m_parentVelocity.x, u, 1e-9);
}

TEST(S3DModelPhysics, AngleLimit) {
    struct Case {
        double limited;
        double degrees;  // the handle's angle from rest after the step
    };
    // The handle may stray 180 - limited degrees from rest. It starts at 90: a limit of 120 leaves
    // a cone of 60 and pulls it in, 180 leaves none, and 60 gives a cone of 120 that does not
    // touch it. Zero and negative limits do not restrict it.
    const Case cases[] = {{180.0, 0.0}, {120.0, 60.0}, {0.0, 90.0}, {-5.0, 90.0}, {60.0, 90.0}};
    for (const Case& k : cases) {
        PhysicsRig rig;
        rig.bone.m_physMaterial = PhysicsQuietMaterial();
        rig.bone.m_physMaterial.m_limitedAngle = k.limited;
        rig.bone.m_simHandle = {1, 0, 0};
        rig.Step(0.02);
        EXPECT_NEAR(PhysicsAngle(rig.bone.m_simHandle, rig.bone.m_handle) * 180.0 / M_PI, k.degrees,
                    1e-9)
            << k.limited;
        // The limit turns the handle and must not shorten it, as moving it straight towards the
        // cone would.
        EXPECT_NEAR(rig.bone.m_simHandle.Length(), 1.0, 1e-12) << k.limited;
    }
}

TEST(S3DModelPhysics, HardnessIsClamped) {
    auto run = [](double hardness) {
        PhysicsRig rig;
        rig.bone.m_physMaterial.m_hardness = hardness;
        rig.bone.m_simHandle = {0.3, 1, 0};
        rig.Step(0.02);
        return rig.bone.m_simHandle;
    };
    // The hardness is held between 0 and 0.99 during the step, so values outside must give exactly
    // the results of the bounds.
    EXPECT_TRUE(VectorNear(run(5.0), run(0.99), 0.0));
    EXPECT_TRUE(VectorNear(run(-3.0), run(0.0), 0.0));
    // Shows that the hardness matters for this start at all; if it did not, the two comparisons
    // above would hold without any clamp.
    EXPECT_FALSE(VectorNear(run(0.5), run(0.99), 1e-9));
}

TEST(S3DModelPhysics, StretchClamps) {
    struct Case {
        S3DVector start;
        double length;
    };
    // The default limits are 0.95 and 1.05 times the rest length of 1. The third start is about
    // 0.85 long and off the rest axis, so it shows that the length is corrected along the handle's
    // own direction.
    const Case cases[] = {{{0, 0.5, 0}, 0.95}, {{0, 2, 0}, 1.05}, {{0.6, 0.6, 0}, 0.95}};
    for (const Case& k : cases) {
        PhysicsRig rig;
        rig.bone.m_physMaterial = PhysicsQuietMaterial();
        rig.bone.m_simHandle = k.start;
        rig.Step(0.02);
        EXPECT_NEAR(rig.bone.m_simHandle.Length(), k.length, 1e-12);
        // in its own direction
        EXPECT_NEAR(PhysicsAngle(rig.bone.m_simHandle, k.start), 0.0, 1e-9);
    }
}

TEST(S3DModelPhysics, ZeroRestHandleStaysZero) {
    PhysicsRig rig;
    rig.bone.m_handle = {};
    // Needed again because the rig's constructor had reset the bone with its handle of length 1.
    rig.bone.ResetPhysics();
    for (int i = 0; i < 5; ++i) {
        rig.motion.position = {0.1 * i, 0, 0};
        rig.Step(0.02);
        // Moves the previous position along, so each step sees a single movement of 0.1 and not
        // the whole way from the origin.
        rig.motion.prevPosition = rig.motion.position;
    }
    EXPECT_EQ(rig.bone.m_simHandle.Length(), 0.0);
    // A handle without length has no direction to turn or stretch, so the matrix stays the
    // identity. A division by the length would show here as NaN.
    EXPECT_TRUE(MatrixNear(rig.bone.m_matrix, S3DMatrix(), 0.0));
}

TEST(S3DModelPhysics, HoldFlagKeepsTheHandleAndStepsTheChildren) {
    PhysicsRig rig;
    // The flag freezes this bone's handle, not the walk down the tree: the child must still be
    // stepped, although the moving frame leaves the held handle untouched.
    rig.bone.m_boneFlags |= S3DModelBoneSpace::boneFlagHoldHandle;
    rig.bone.m_simHandle = {1, 0, 0};
    rig.child.m_simHandle = {0, 1.03, 0};
    rig.motion.position = {0.2, 0, 0};
    rig.Step(0.02);
    EXPECT_TRUE(VectorNear(rig.bone.m_simHandle, {1, 0, 0}, 0.0));
    // (its velocity still takes the child's reaction)
    EXPECT_TRUE(VectorNear(rig.bone.m_matrix * rig.bone.m_handle, {1, 0, 0}, 1e-12));
    EXPECT_FALSE(VectorNear(rig.child.m_simHandle, {0, 1.03, 0}, 1e-6));
}

TEST(S3DModelPhysics, NoColliderCountsContactsDown) {
    PhysicsRig rig;
    rig.bone.m_contactCount = 3;
    // A step without a collider takes one off the counter instead of clearing it.
    rig.Step(0.02);
    EXPECT_EQ(rig.bone.m_contactCount, 2);
    // a sphere around the tip: contact, the counter goes to 4
    S3DCollision collision;
    // The sphere is centred on the tip of the resting handle, so the bone's collision radius of
    // 0.1 is well inside it.
    const float centre[3] = {0, 1, 0};
    ASSERT_EQ(collision.AddSphere(centre, 0.5f), 0);
    rig.bone.m_physMaterial.m_collisionRadius = 0.1;
    rig.Step(0.02, &collision);
    EXPECT_EQ(rig.bone.m_contactCount, 4);
    // excluded by class: no contact
    PhysicsRig other;
    other.bone.m_physMaterial.m_collisionRadius = 0.1;
    other.bone.m_physMaterial.m_exFlags1 = 0x10000 | 0x1;  // class 0: group bit 21
    other.Step(0.02, &collision);
    EXPECT_EQ(other.bone.m_contactCount, 0);
}

TEST(S3DModelPhysics, EffectiveBonesSetTheTarget) {
    // the target shows as the direction an angle limit of 180 holds the
    // handle on
    struct Case {
        const char* name;
        const char16_t* boneName;
        double weight;
        S3DVector direction;
    };
    // The turner is rotated by 90 degrees about z, which takes the handle (0, 1, 0) to (-1, 0, 0).
    // At half weight the rest handle fills the other half: (-0.5, 0.5, 0), in direction (-r, r,
    // 0). At 1.5 the rest share would be negative and is held at 0.
    const double r = std::sqrt(0.5);
    const Case cases[] = {
        {"unknown name: the own rest handle", u"nobody", 1.0, {0, 1, 0}},
        {"weight 1", u"turner", 1.0, {-1, 0, 0}},
        {"weights above 1 leave no rest share", u"turner", 1.5, {-1, 0, 0}},
        {"half weight", u"turner", 0.5, {-r, r, 0}},
    };
    for (const Case& k : cases) {
        S3DModelBuffer model;
        auto* pBone = new S3DModelBoneSpace();
        auto* pTurner = new S3DModelBoneSpace();
        model.m_rootSpace.AddSpace(pBone);
        model.m_rootSpace.AddSpace(pTurner);
        // The effective bone is given by name, so the turner has to be registered in the model and
        // the bone has to know its model. Without this the name would count as unknown, as in the
        // first case.
        model.m_bones.SetAt(u"bone", pBone);
        model.m_bones.SetAt(u"turner", pTurner);
        pBone->m_modelBuffer = &model;
        pTurner->m_matrix = RotationMatrix({0, 0, 1}, M_PI / 2);
        pBone->m_boneFlags = S3DModelBoneSpace::boneFlagPhysics;
        pBone->m_handle = {0, 1, 0};
        auto* pEntry = new S3DEffectiveBone();
        pEntry->m_boneName = SSystem::SString(k.boneName);
        pEntry->m_weight = k.weight;
        pBone->m_effectiveBones.Add(pEntry);
        pBone->ResetPhysics();
        pBone->m_physMaterial = PhysicsQuietMaterial();
        pBone->m_physMaterial.m_limitedAngle = 180.0;
        // Opens the stretch limits wide, since a blended target can be shorter than the rest
        // handle: about 0.71 at half weight. For the same reason only the normalised direction is
        // compared.
        pBone->m_physMaterial.m_minStretch = 0.0;
        pBone->m_physMaterial.m_maxStretch = 10.0;
        S3DModelMotion motion;
        pBone->StepPhysics(motion, pBone->m_physMaterial, S3DMatrix(), S3DVector(), nullptr, 0.02);
        const S3DVector h = pBone->m_simHandle * (1.0 / pBone->m_simHandle.Length());
        EXPECT_TRUE(VectorNear(h, k.direction, 1e-9)) << k.name;
    }
}

TEST(S3DModelPhysics, AttenuationAndFrictionAreClampedForTheStep) {
    struct Case {
        const char* name;
        double attenuation;
        double friction;
        double attenuationUsed;
        double frictionUsed;
    };
    // Each case runs once with the value out of range and once with the bound it should be held
    // at; the results must be identical. Unclamped, an attenuation of 1.5 would make pow(-0.5, dt)
    // NaN.
    const Case cases[] = {{"attenuation above 1", 1.5, 0.001, 1.0, 0.001},
                          {"negative attenuation", -0.5, 0.001, 0.0, 0.001},
                          {"negative friction", 0.995, -2.0, 0.995, 0.0}};
    S3DCollision collision;
    const float centre[3] = {0, 1, 0};
    ASSERT_EQ(collision.AddSphere(centre, 0.5f), 0);
    auto run = [&](double attenuation, double friction, S3DModelBoneSpace* pOut) {
        PhysicsRig rig;
        rig.bone.m_physMaterial.m_attenuation = attenuation;
        rig.bone.m_physMaterial.m_frictionalResistance = friction;
        rig.bone.m_physMaterial.m_collisionRadius = 0.1;
        rig.bone.m_contactCount = 2;
        // The child starts off its rest handle, so its reaction on the bone is part of the
        // comparison as well.
        rig.child.m_simHandle = {0.2, 1, 0};
        rig.motion.position = {0.1, 0, 0};
        // The previous position is not moved along here, so the frame's movement of 0.1 acts anew
        // in each of the three steps.
        for (int i = 0; i < 3; ++i) {
            rig.Step(0.0167, &collision);
        }
        pOut->m_simHandle = rig.bone.m_simHandle;
        pOut->m_velocity = rig.bone.m_velocity;
        pOut->m_contactCount = rig.bone.m_contactCount;
        // the stored record keeps the file's values
        EXPECT_EQ(rig.bone.m_physMaterial.m_attenuation, attenuation);
    };
    for (const Case& k : cases) {
        S3DModelBoneSpace given;
        S3DModelBoneSpace used;
        run(k.attenuation, k.friction, &given);
        run(k.attenuationUsed, k.frictionUsed, &used);
        EXPECT_TRUE(VectorNear(given.m_simHandle, used.m_simHandle, 0.0)) << k.name;
        EXPECT_TRUE(VectorNear(given.m_velocity, used.m_velocity, 0.0)) << k.name;
        // A count of 4 means the last step had contact. Without contact the friction case would
        // not exercise the friction.
        EXPECT_EQ(given.m_contactCount, 4) << k.name;
    }
}

TEST(S3DModelPhysics, SingularParentSkipsTheSpringsAndBrokenBonesRestart) {
    PhysicsRig rig;
    rig.bone.m_simHandle = {0.5, 1, 0};
    rig.bone.m_velocity = {1, 0, 0};
    S3DMatrix flat;
    // Flattens the identity along y. The matrix then has no inverse to bring the movement into the
    // bone's space, so the step must leave handle and velocity exactly as they are.
    flat.m[1][1] = 0.0;
    rig.bone.StepPhysics(rig.motion, rig.bone.m_physMaterial, flat, S3DVector(), nullptr, 0.02);
    EXPECT_TRUE(VectorNear(rig.bone.m_simHandle, {0.5, 1, 0}, 0.0));
    EXPECT_TRUE(VectorNear(rig.bone.m_velocity, {1, 0, 0}, 0.0));
    // a frame that jumps beyond the range of doubles: the bone restarts
    PhysicsRig broken;
    broken.bone.m_simHandle = {0.5, 1, 0};
    broken.bone.m_contactCount = 3;
    // Each position is finite, but their difference of 2e308 is beyond the largest double, about
    // 1.8e308, and becomes infinite. The bone then starts over with its rest handle, no velocity
    // and no contacts.
    broken.motion.position = {1e308, 0, 0};
    broken.motion.prevPosition = {-1e308, 0, 0};
    broken.Step(0.02);
    EXPECT_TRUE(VectorNear(broken.bone.m_simHandle, broken.bone.m_handle, 0.0));
    EXPECT_TRUE(VectorNear(broken.bone.m_velocity, {}, 0.0));
    EXPECT_EQ(broken.bone.m_contactCount, 0);
}

TEST(S3DModelPhysics, RandomStepsKeepTheInvariants) {
    // A fixed seed, so that a failure at step i comes back at the same step.
    std::mt19937 rng(17);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    std::uniform_real_distribution<double> dtDist(0.001, 0.05);
    S3DCollision collision;
    const float centre[3] = {0.5f, 1.5f, 0.0f};
    ASSERT_EQ(collision.AddSphere(centre, 0.4f), 0);
    PhysicsRig rig;
    for (S3DModelBoneSpace* p : {&rig.bone, &rig.child}) {
        p->m_physMaterial.m_collisionRadius = 0.2;
        p->m_physMaterial.m_limitedAngle = 150.0;
        p->m_physMaterial.m_minStretch = 0.9;
        p->m_physMaterial.m_maxStretch = 1.2;
    }
    // A limit of 150 degrees leaves a cone of 30 around the rest handle.
    const double cone = (180.0 - 150.0) * M_PI / 180.0;
    for (int i = 0; i < 10000; ++i) {
        // The old frame is saved before the new one is drawn, so each step sees the jump between
        // two consecutive frames. The axis has z = 1 and can therefore not be zero.
        rig.motion.prevMatrix = rig.motion.matrix;
        rig.motion.prevPosition = rig.motion.position;
        rig.motion.matrix = RotationMatrix({unit(rng), unit(rng), 1.0}, 0.3 * unit(rng));
        rig.motion.position = {unit(rng), unit(rng), unit(rng)};
        rig.Step(dtDist(rng), &collision);
        for (S3DModelBoneSpace* p : {&rig.bone, &rig.child}) {
            // Every bound is checked for both bones after each step, because the state carries
            // over and one bad step would feed all later ones. The rest length is 1, so the
            // stretch limits are lengths here.
            const double l = p->m_simHandle.Length();
            ASSERT_TRUE(std::isfinite(l)) << i;
            ASSERT_GE(l, 0.9 - 1e-9) << i;
            ASSERT_LE(l, 1.2 + 1e-9) << i;
            ASSERT_LE(PhysicsAngle(p->m_simHandle, p->m_handle), cone + 1e-7) << i;
            for (int c = 0; c < 3; ++c) {
                ASSERT_TRUE(std::isfinite(p->m_velocity.Data()[c])) << i;
            }
        }
    }
}

TEST(S3DModelPhysics, StretchAlongAgainstGlm) {
    std::mt19937 rng(9);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    for (int i = 0; i < 100; ++i) {
        const S3DVector v(unit(rng), unit(rng), unit(rng));
        // The sum unit + 1 runs from 0 to 2, so s runs from 0.2 to 4.2 and covers both shrinking
        // and stretching.
        const double s = 0.2 + 2.0 * (unit(rng) + 1.0);
        S3DMatrix m;
        m.SetStretchAlong(s, v);
        const glm::dvec3 n = glm::normalize(glm::dvec3(v.x, v.y, v.z));
        // The rotation that takes the z axis onto n. Going back through its inverse, scaling z by
        // s and rotating forward again stretches along n and leaves the directions across it
        // alone.
        const glm::dmat4 frame = glm::orientation(n, glm::dvec3(0, 0, 1));
        const glm::dmat4 ref =
            frame * glm::scale(glm::dmat4(1.0), glm::dvec3(1, 1, s)) * glm::inverse(frame);
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c) {
                // glm indexes by column first, hence the swapped indices.
                EXPECT_NEAR(m.m[r][c], ref[c][r], 1e-9) << i;
            }
        }
    }
    // An axis too short to have a usable direction must leave the matrix as it was. Starting from
    // a rotation shows that it is not set to the identity instead.
    S3DMatrix keep = RotationMatrix({1, 0, 0}, 0.4);
    const S3DMatrix before = keep;
    keep.SetStretchAlong(3.0, {0, 1e-9, 0});
    EXPECT_TRUE(MatrixNear(keep, before, 0.0));
}

TEST(S3DModelPhysics, MaterialAndClothRecordsInXml) {
    S3DBonePhysicsMaterial m;
    // These values are exact in binary, so they can be compared for equality after the way through
    // text. The second flag word has its top bit set and would not fit a signed 32-bit number.
    m.m_attenuation = 0.5;
    m.m_limitedAngle = 90.0;
    m.m_frictionalResistance = 0.25;
    m.m_exFlags1 = 0x10003;
    m.m_exFlags2 = 0xABCDEF01;
    SSystem::SXMLDocument element;
    m.Write(&element);
    const char16_t* names[] = {u"attenuation",      u"shrinkable",
                               u"elasticity",       u"min_stretch",
                               u"max_stretch",      u"hardness",
                               u"effect",           u"limited_angle",
                               u"collision_radius", u"frictional_resistance",
                               u"ex_flags1",        u"ex_flags2"};
    for (const char16_t* name : names) {
        // Each attribute is written, also those still at their defaults, so the file does not
        // depend on what the defaults are.
        EXPECT_NE(element.FindAttribute(name), nullptr);
    }
    S3DBonePhysicsMaterial read;
    read.Read(&element);
    EXPECT_EQ(read.m_attenuation, 0.5);
    EXPECT_EQ(read.m_limitedAngle, 90.0);
    EXPECT_EQ(read.m_frictionalResistance, 0.25);
    EXPECT_EQ(read.m_exFlags1, 0x10003u);
    EXPECT_EQ(read.m_exFlags2, 0xABCDEF01u);
    // missing or unparsable attributes keep the values
    SSystem::SXMLDocument partial;
    partial.SetAttribute(u"hardness", u"not a number");
    partial.SetAttribute(u"effect", u"0.75");
    S3DBonePhysicsMaterial kept;
    kept.Read(&partial);
    // The text that is no number leaves the default 0.1, and the valid attribute next to it is
    // still read. Attenuation, absent from the element, keeps 0.995.
    EXPECT_EQ(kept.m_hardness, 0.1);
    EXPECT_DOUBLE_EQ(kept.m_effect, 0.75);
    EXPECT_EQ(kept.m_attenuation, 0.995);

    S3DClothPhysicsParameter cloth;
    cloth.m_frictionalResistance = 0.125f;
    cloth.m_framePerSec = 30.0f;
    SSystem::SXMLDocument clothElement;
    cloth.Write(&clothElement);
    S3DClothPhysicsParameter clothRead;
    clothRead.Read(&clothElement);
    EXPECT_EQ(clothRead.m_frictionalResistance, 0.125f);
    EXPECT_EQ(clothRead.m_framePerSec, 30.0f);
    EXPECT_EQ(clothRead.m_collisionRadius, 0.001f);
}

TEST(S3DModelPhysics, ChainsLongerThanTheCallStackStepLikeShortOnes) {
    // A chain's first two bones step the same whatever hangs below the
    // second (a bone feels only its own child's reaction): a chain of three
    // and one of 20,000 bones, every one simulated, against a moving frame.
    auto chain = [](uint32_t n, std::vector<std::unique_ptr<S3DModelBoneSpace>>& bones,
                    S3DScene::Space& top) {
        for (uint32_t i = 0; i < n; ++i) {
            bones.push_back(std::make_unique<S3DModelBoneSpace>());
            S3DModelBoneSpace& b = *bones.back();
            b.m_boneFlags = S3DModelBoneSpace::boneFlagPhysics;
            b.m_handle = {0, 1, 0};
            b.m_position = {0, i == 0 ? 0.0 : 1.0, 0};
        }
        // linked from the bottom up: each link looks for a cycle above the
        // parent, which has none yet
        for (uint32_t i = n - 1; i > 0; --i) {
            bones[i - 1]->AddSpace(bones[i].get());
        }
        top.AddSpace(bones.front().get());
        for (auto& b : bones) {
            b->m_simHandle = {0.1, 1.05, 0};
        }
    };
    S3DScene::Space shortTop;
    S3DScene::Space longTop;
    std::vector<std::unique_ptr<S3DModelBoneSpace>> shortBones;
    std::vector<std::unique_ptr<S3DModelBoneSpace>> longBones;
    chain(3, shortBones, shortTop);
    chain(20000, longBones, longTop);
    S3DModelMotion motion;
    motion.position = {0.1, 0, 0};
    // The second step starts from velocities and handles left by the first, so a difference passed
    // on between steps would show as well.
    for (double dt : {0.02, 0.016}) {
        for (auto* pBones : {&shortBones, &longBones}) {
            S3DModelBoneSpace& first = *pBones->front();
            // Only the top bone is called and the step finds its own way down. It must do so
            // without one nested call per bone, which 20,000 levels could take beyond the stack.
            first.StepPhysics(motion, first.m_physMaterial, S3DMatrix(), S3DVector(), nullptr, dt);
        }
    }
    // The comparison stops before the third bone: it is the last one in the short chain but has a
    // child, and so a reaction, in the long one.
    for (uint32_t i = 0; i < 2; ++i) {
        EXPECT_TRUE(VectorNear(longBones[i]->m_simHandle, shortBones[i]->m_simHandle, 0.0)) << i;
        EXPECT_TRUE(VectorNear(longBones[i]->m_velocity, shortBones[i]->m_velocity, 0.0)) << i;
    }
    // the whole chain stepped: the last bone moved off its start
    EXPECT_FALSE(VectorNear(longBones.back()->m_simHandle, {0.1, 1.05, 0}, 1e-9));
    EXPECT_TRUE(std::isfinite(longBones.back()->m_simHandle.Length()));
    for (auto* pBones : {&shortBones, &longBones}) {
        // The last element is the deepest bone, so each bone destroyed has no children left. The
        // vector's own destructor promises no such order.
        while (!pBones->empty()) {  // leaves first, as a chain is taken down
            pBones->pop_back();
        }
    }
}
