// The bone physics step beside Bullet: 100 chains of 10 spring bones
// (1,000 physics bones) hanging from a model whose frame swings, against
// 20 sphere colliders, one step of 1/60 s per iteration. Bullet gets the
// same chains as 1,000 sphere bodies joined by btGeneric6DofSpring2Constraint
// springs in a btDiscreteDynamicsWorld with the same 20 static spheres, and
// steps once per iteration (no sub-steps).
#include <btBulletDynamicsCommon.h>
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "common/scene/collision/s3d_collision.h"
#include "common/scene/model/s3d_model_buffer.h"
#include "common/scene/model/s3d_model_motion.h"

namespace {

using namespace MirelGL;

// Times one simulation step of swinging bone chains in two engines fed from the same layout
// helpers. Each benchmark builds its chains and colliders once outside the timed loop, then
// advances a frame counter, moves the roots sideways by the sine of that counter and steps by the
// same fixed time. The model side passes the swing in as a motion with previous and current
// placement; the Bullet side writes it to the motion states of kinematic anchors. Setup, teardown
// and the final item count stay outside the measured time.
constexpr int kPhysicsChains = 100;
constexpr int kPhysicsChainBones = 10;
constexpr int kPhysicsColliders = 20;
constexpr double kPhysicsStep = 1.0 / 60.0;

// Chains stand on a 10 by 10 grid with 2 units between neighbours; the remainder gives the column
// and the quotient the row. Chain 37 stands at x = 14, z = 6.
double PhysicsBenchChainX(int c) {
    return (c % 10) * 2.0;
}
double PhysicsBenchChainZ(int c) {
    return (c / 10) * 2.0;
}
// Collider centres between the chains, a little below their roots.
void PhysicsBenchCollider(int i, float* pCentre) {
    // Five colliders to a row, 4 units apart, shifted by 1 so that they stand in the middle of
    // four chains: collider 7 is at x = 9, z = 5. A chain at rest is about 1.41 away from the
    // nearest centre, more than the radii 1.0 + 0.1, so contact needs the swing, which moves the
    // roots by up to 1 in x.
    pCentre[0] = float((i % 5) * 4 + 1);
    pCentre[1] = -3.0f;
    pCentre[2] = float((i / 5) * 4 + 1);
}

void BM_StepPhysicsChains(benchmark::State& state) {
    S3DModelBuffer model;
    for (int c = 0; c < kPhysicsChains; ++c) {
        S3DScene::Space* pParent = &model.m_rootSpace;
        for (int b = 0; b < kPhysicsChainBones; ++b) {
            auto* pBone = new S3DModelBoneSpace();
            pBone->m_boneFlags = S3DModelBoneSpace::boneFlagPhysics;
            // Only the first bone carries the grid position; the others are placed relative to
            // their parent, 0.5 below it, so bone b starts at y = -0.5 * b.
            pBone->m_position = b == 0 ? S3DVector(PhysicsBenchChainX(c), 0, PhysicsBenchChainZ(c))
                                       : S3DVector(0, -0.5, 0);
            pBone->m_handle = {0, -0.5, 0};
            pBone->m_physMaterial.m_collisionRadius = 0.1;
            pBone->m_modelBuffer = &model;
            pParent->AddSpace(pBone);
            // The key must differ for each bone. Chain 37, bone 4 becomes "c37b4". One character
            // per digit is enough for up to 100 chains of 10 bones; larger constants would run
            // past '9'.
            const std::u16string name = u"c" + std::u16string(1, char16_t(u'0' + c / 10)) +
                                        std::u16string(1, char16_t(u'0' + c % 10)) + u"b" +
                                        std::u16string(1, char16_t(u'0' + b));
            model.m_bones.SetAt(name.c_str(), pBone);
            pParent = pBone;
        }
    }
    // Done once the whole tree is linked and before the first step, so the reset sees the finished
    // chains.
    model.m_rootSpace.ResetPhysics();
    S3DCollision collision;
    for (int i = 0; i < kPhysicsColliders; ++i) {
        float centre[3];
        PhysicsBenchCollider(i, centre);
        collision.AddSphere(centre, 1.0f);
    }
    S3DModelMotion motion;
    int frame = 0;
    for (auto _ : state) {
        // The old placement is saved before the new position is written, so the motion describes
        // both ends of the step. In the other order both would be equal and the model would appear
        // to stand still. The matrix stays as it was constructed; only the position swings.
        motion.prevMatrix = motion.matrix;
        motion.prevPosition = motion.position;
        // One full swing takes about 126 steps (2 * pi / 0.05), roughly 2.1 s of simulated time.
        // Frame 0 gives 0, so the first step starts without a jump.
        motion.position = {std::sin(frame * 0.05), 0, 0};
        ++frame;
        model.m_rootSpace.StepPhysics(motion, model.m_rootSpace.m_physMaterial, S3DMatrix(),
                                      S3DVector(), &collision, kPhysicsStep);
        benchmark::ClobberMemory();
    }
    // Counts bones, not steps: 1,000 per iteration, the same figure as in the Bullet run, so the
    // two rates compare directly.
    state.SetItemsProcessed(state.iterations() * kPhysicsChains * kPhysicsChainBones);
}
BENCHMARK(BM_StepPhysicsChains);

void BM_BulletSpringChains(benchmark::State& state) {
    // The world keeps pointers to these helpers, so they are declared before it and outlive it.
    btDefaultCollisionConfiguration config;
    btCollisionDispatcher dispatcher(&config);
    btDbvtBroadphase broadphase;
    btSequentialImpulseConstraintSolver solver;
    btDiscreteDynamicsWorld world(&dispatcher, &broadphase, &solver, &config);
    // Without gravity the bodies are moved by springs, contacts and the anchors alone.
    world.setGravity(btVector3(0, 0, 0));
    btSphereShape boneShape(0.1f);
    btSphereShape colliderShape(1.0f);
    // These containers own what the world only points to. They are declared after the world and so
    // are destroyed before it, which is why the end of the function takes constraints and bodies
    // out by hand.
    std::vector<std::unique_ptr<btDefaultMotionState>> states;
    std::vector<std::unique_ptr<btRigidBody>> bodies;
    std::vector<std::unique_ptr<btTypedConstraint>> constraints;
    std::vector<btRigidBody*> anchors;
    auto addBody = [&](btCollisionShape* pShape, btScalar mass, const btVector3& at) {
        btVector3 inertia(0, 0, 0);
        // In Bullet a mass of 0 means a body that forces do not move; its inertia stays zero. Only
        // bodies with mass get an inertia from their shape.
        if (mass > 0) {
            pShape->calculateLocalInertia(mass, inertia);
        }
        states.push_back(
            std::make_unique<btDefaultMotionState>(btTransform(btQuaternion::getIdentity(), at)));
        btRigidBody::btRigidBodyConstructionInfo info(mass, states.back().get(), pShape, inertia);
        info.m_linearDamping = 0.5f;
        info.m_angularDamping = 0.5f;
        bodies.push_back(std::make_unique<btRigidBody>(info));
        world.addRigidBody(bodies.back().get());
        return bodies.back().get();
    };
    for (int i = 0; i < kPhysicsColliders; ++i) {
        float c[3];
        PhysicsBenchCollider(i, c);
        addBody(&colliderShape, 0, btVector3(c[0], c[1], c[2]));
    }
    for (int c = 0; c < kPhysicsChains; ++c) {
        const btVector3 root(btScalar(PhysicsBenchChainX(c)), 0, btScalar(PhysicsBenchChainZ(c)));
        btRigidBody* pAnchor = addBody(&boneShape, 0, root);
        // A kinematic body takes its transform from its motion state at each step, which lets the
        // loop below drag the chain.
        pAnchor->setCollisionFlags(pAnchor->getCollisionFlags() |
                                   btCollisionObject::CF_KINEMATIC_OBJECT);
        // A sleeping anchor would no longer be read from its motion state, and a sleeping chain
        // would cost less time, so neither anchors nor bones may fall asleep.
        pAnchor->setActivationState(DISABLE_DEACTIVATION);
        anchors.push_back(pAnchor);
        btRigidBody* pPrevious = pAnchor;
        for (int b = 0; b < kPhysicsChainBones; ++b) {
            // Body b stands at the bone's start plus its handle: the first at y = -0.5, the last
            // at y = -5.
            btRigidBody* pBody = addBody(&boneShape, 1, root - btVector3(0, 0.5f * (b + 1), 0));
            pBody->setActivationState(DISABLE_DEACTIVATION);
            // The two frames meet halfway between the bodies: for the first bone, 0 - 0.25 and
            // -0.5 + 0.25 are both -0.25. The joint therefore starts with no offset and the
            // springs at rest.
            btTransform inA(btQuaternion::getIdentity(), btVector3(0, -0.25f, 0));
            btTransform inB(btQuaternion::getIdentity(), btVector3(0, 0.25f, 0));
            auto spring =
                std::make_unique<btGeneric6DofSpring2Constraint>(*pPrevious, *pBody, inA, inB);
            // Axes 0 to 2 are the linear ones, 3 to 5 the angular ones.
            for (int axis = 0; axis < 6; ++axis) {
                spring->enableSpring(axis, true);
                spring->setStiffness(axis, 50.0f);
                spring->setDamping(axis, 0.5f);
            }
            spring->setLinearLowerLimit(btVector3(-0.05f, -0.05f, -0.05f));
            spring->setLinearUpperLimit(btVector3(0.05f, 0.05f, 0.05f));
            spring->setAngularLowerLimit(btVector3(-1.0f, -1.0f, -1.0f));
            spring->setAngularUpperLimit(btVector3(1.0f, 1.0f, 1.0f));
            // The flag turns off collision between the two linked bodies, so neighbours in a chain
            // do not push against their own joint.
            world.addConstraint(spring.get(), true);
            constraints.push_back(std::move(spring));
            pPrevious = pBody;
        }
    }
    int frame = 0;
    for (auto _ : state) {
        const btScalar dx = btScalar(std::sin(frame * 0.05));
        ++frame;
        for (int c = 0; c < kPhysicsChains; ++c) {
            btTransform t(btQuaternion::getIdentity(),
                          btVector3(btScalar(PhysicsBenchChainX(c)) + dx, 0,
                                    btScalar(PhysicsBenchChainZ(c))));
            anchors[c]->getMotionState()->setWorldTransform(t);
        }
        // With 0 as the maximum of sub-steps Bullet takes the given time as one variable step,
        // instead of collecting time and cutting it into fixed steps.
        world.stepSimulation(btScalar(kPhysicsStep), 0);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kPhysicsChains * kPhysicsChainBones);
    // Constraints go first: removing one also clears the references its two bodies hold to it, so
    // the bodies must still exist. After that no body is referenced by a joint, and the world is
    // left without pointers to freed objects.
    for (auto& p : constraints) {
        world.removeConstraint(p.get());
    }
    for (auto& p : bodies) {
        world.removeRigidBody(p.get());
    }
}
BENCHMARK(BM_BulletSpringChains);

}  // namespace
