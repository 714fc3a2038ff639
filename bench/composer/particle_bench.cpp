// One update of 100,000 live particles of the particle emitter (gravity,
// relaxation by attenuation, no emission), without collisions and with the
// swept-sphere test of every step against a terrain of 800 triangles, beside
// OpenSceneGraph's osgParticle doing the same motion: a ModularProgram with
// an AccelOperator and a FluidFrictionOperator over a ParticleSystem of the
// same 100,000 starting particles, then the system's own update (ages and
// positions); with collisions, a Bullet convexSweepTest of a 0.0001 sphere
// per particle step on the same terrain.
#include <benchmark/benchmark.h>
#include <btBulletCollisionCommon.h>

#include <cmath>
#include <memory>
#include <osg/NodeVisitor>
#include <osgParticle/AccelOperator>
#include <osgParticle/FluidFrictionOperator>
#include <osgParticle/ModularProgram>
#include <osgParticle/ParticleSystem>
#include <vector>

#include "common/composer/kinds/s3d_particle_serializer.h"
#include "common/scene/collision/s3d_collision.h"

namespace {

using namespace MirelGL;

constexpr uint32_t kParticleBenchCount = 100000;
// Milliseconds per step, passed as they are to the emitter and divided by 1000 for osgParticle,
// which counts in seconds.
constexpr uint32_t kParticleBenchMs = 16;

// A grid of 21 by 21 vertices, 5 units apart, covers -50 to 50 in x and z and gives 20 * 20 * 2 =
// 800 triangles. The height waves along x only, between -2.8 and -1.2, below the emission origin
// at y = 3.
struct ParticleBenchTerrain {
    std::vector<S3DFloatVector4> vertices;
    std::vector<uint32_t> indices;
    S3DCollision buffer;
    ParticleBenchTerrain() {
        constexpr int kSide = 20;
        for (int j = 0; j <= kSide; ++j) {
            for (int i = 0; i <= kSide; ++i) {
                vertices.push_back({float(i * 5 - 50), -2.0f + 0.8f * std::sin(i * 0.4f),
                                    float(j * 5 - 50), 1.0f});
            }
        }
        for (int j = 0; j < kSide; ++j) {
            for (int i = 0; i < kSide; ++i) {
                // Each row holds kSide + 1 vertices, so c lies one row after a. For j = 1 and i =
                // 2 the corners are a = 23, b = 24, c = 44, d = 45, giving triangles 23, 45, 24
                // and 23, 44, 45. Both wind the same way, with (second - first) x (third - first)
                // pointing up.
                const uint32_t a = j * (kSide + 1) + i, b = a + 1, c = a + kSide + 1, d = c + 1;
                indices.insert(indices.end(), {a, d, b, a, c, d});
            }
        }
        buffer.AddIndexedTriangleList(nullptr, 0, uint32_t(indices.size() / 3),
                                      uint32_t(vertices.size()), vertices.data(), nullptr, nullptr,
                                      nullptr, indices.data());
    }
};

// The emitter filled with long-lived particles spread over the terrain.
std::unique_ptr<S3DParticleSerializer> ParticleBenchEmitter(bool bCollide) {
    std::unique_ptr<S3DParticleSerializer> p(new S3DParticleSerializer());
    using PS = S3DParticleSerializer;
    p->SetVector(PS::propAccelerationDirection, S3DVector(0.0, -1.0, 0.0));
    // With the emission count at zero, the particles come from the explicit Emit calls below, so
    // the timed updates work on a fixed population.
    p->SetReal(PS::propEmissionCount, 0.0);
    p->SetBoolean(PS::propUseDuration, true);
    // The life is far longer than a benchmark run, so ageing does not thin out the particles
    // between iterations.
    p->SetReal(PS::propLifeDuration, 1e9);
    p->SetBoolean(PS::propWithCollision, bCollide);
    p->SetReal(PS::propEmissionScale, 45.0);
    p->SetReal(PS::propEmissionAngle, 90.0);
    // A fixed seed repeats the same starting particles on every call, which lets the osgParticle
    // benchmark start from the same set as the emitter's.
    p->SetRandomState(17);
    const float origin[3] = {0.0f, 3.0f, 0.0f};
    for (uint32_t n = 0; n < kParticleBenchCount; n += PS::kMaxEmittedPerUpdate) {
        p->Simulate(nullptr, 0);  // opens a new emission budget
        // One update accepts a limited number of particles, so the total is emitted in batches and
        // the last takes the remainder. With a limit of 30,000 the batches would be 30,000 three
        // times and then 10,000.
        p->Emit(std::min(PS::kMaxEmittedPerUpdate, kParticleBenchCount - n), origin, nullptr,
                nullptr, nullptr, nullptr);
    }
    return p;
}

void BM_ParticleEmitterUpdate(benchmark::State& state) {
    const bool bCollide = state.range(0) != 0;
    ParticleBenchTerrain terrain;
    auto pEmitter = ParticleBenchEmitter(bCollide);
    for (auto _ : state) {
        // The terrain is passed in both runs; the collision property set when the emitter was
        // built is what tells them apart. The particles are not reset, so each iteration continues
        // from the positions the last one left.
        pEmitter->Simulate(&terrain.buffer, kParticleBenchMs);
        benchmark::DoNotOptimize(pEmitter->GetParticles());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * pEmitter->GetParticleCount());
}
BENCHMARK(BM_ParticleEmitterUpdate)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The using declaration makes the protected execute public, so the benchmark can run the operators
// directly instead of through a scene traversal.
struct ParticleBenchProgram : osgParticle::ModularProgram {
    using osgParticle::ModularProgram::execute;
};

void BM_OsgParticleUpdate(benchmark::State& state) {
    const bool bCollide = state.range(0) != 0;
    ParticleBenchTerrain terrain;
    osg::ref_ptr<osgParticle::ParticleSystem> system = new osgParticle::ParticleSystem();
    osgParticle::Particle particleTemplate;
    particleTemplate.setLifeTime(1e9);
    // the emitter's own starting particles
    const auto pSource = ParticleBenchEmitter(false);
    for (uint32_t i = 0; i < pSource->GetParticleCount(); ++i) {
        const S3DParticleRecord& r = pSource->GetParticles()[i];
        // The new particle is a copy of the template, so only position and velocity need filling
        // in. The pointer is used at once, because creating further particles can move the
        // system's storage.
        osgParticle::Particle* p = system->createParticle(&particleTemplate);
        p->setPosition({r.position[0], r.position[1], r.position[2]});
        p->setVelocity({r.velocity[0], r.velocity[1], r.velocity[2]});
    }
    osg::ref_ptr<ParticleBenchProgram> program = new ParticleBenchProgram();
    program->setParticleSystem(system.get());
    // In the absolute frame the acceleration is applied as given, without a transformation from a
    // parent node; this program has none.
    program->setReferenceFrame(osgParticle::ParticleProcessor::ABSOLUTE_RF);
    osg::ref_ptr<osgParticle::AccelOperator> accel = new osgParticle::AccelOperator();
    accel->setAcceleration({0.0f, -9.8f, 0.0f});
    program->addOperator(accel.get());
    osg::ref_ptr<osgParticle::FluidFrictionOperator> friction =
        new osgParticle::FluidFrictionOperator();
    friction->setFluidToAir();
    program->addOperator(friction.get());
    osg::NodeVisitor visitor;

    // Bullet on the same terrain, for the sweeps
    std::vector<btScalar> points;
    // The fourth component is dropped, leaving three tightly packed scalars per vertex, which is
    // the stride given to Bullet below.
    for (const auto& v : terrain.vertices) {
        points.insert(points.end(), {v.x, v.y, v.z});
    }
    std::vector<int> triangles(terrain.indices.begin(), terrain.indices.end());
    // Bullet keeps pointers to these arrays and does not copy them, so points and triangles must
    // stay alive and unresized as long as the shape is used.
    btTriangleIndexVertexArray array(int(triangles.size() / 3), triangles.data(),
                                     3 * int(sizeof(int)), int(terrain.vertices.size()),
                                     points.data(), 3 * int(sizeof(btScalar)));
    btBvhTriangleMeshShape shape(&array, true);
    btDefaultCollisionConfiguration config;
    btCollisionDispatcher dispatcher(&config);
    btDbvtBroadphase broadphase;
    btCollisionWorld world(&dispatcher, &broadphase, &config);
    btCollisionObject object;
    object.setCollisionShape(&shape);
    world.addCollisionObject(&object);
    world.updateAabbs();
    // The radius is the emitter's own constant, so both sides sweep a sphere of the same size.
    btSphereShape sphere(S3DParticleSerializer::kCollisionRadius);
    std::vector<osg::Vec3> previous(kParticleBenchCount);

    const double dt = kParticleBenchMs / 1000.0;
    for (auto _ : state) {
        if (bCollide) {
            for (uint32_t i = 0; i < kParticleBenchCount; ++i) {
                // The update overwrites the positions, so the start of each sweep has to be saved
                // before it.
                previous[i] = system->getParticle(int(i))->getPosition();
            }
        }
        // The operators change the velocities first and the system then moves the particles with
        // them. Gravity alone adds -9.8 * 0.016 = -0.1568 to the y velocity per step.
        program->execute(dt);
        system->update(dt, visitor);
        if (bCollide) {
            for (uint32_t i = 0; i < kParticleBenchCount; ++i) {
                osgParticle::Particle* p = system->getParticle(int(i));
                const osg::Vec3& a = previous[i];
                const osg::Vec3& b = p->getPosition();
                btTransform from, to;
                from.setIdentity();
                to.setIdentity();
                from.setOrigin({a.x(), a.y(), a.z()});
                to.setOrigin({b.x(), b.y(), b.z()});
                btCollisionWorld::ClosestConvexResultCallback hit(from.getOrigin(), to.getOrigin());
                world.convexSweepTest(&sphere, from, to, hit);
                if (hit.hasHit()) {
                    const btVector3 n = hit.m_hitNormalWorld;
                    osg::Vec3 v = p->getVelocity();
                    // A factor of 1 would cancel the velocity along the normal and 2 would mirror
                    // it; 1.5 sends half of it back. With v = (2, -4, 0) and n = (0, 1, 0), d is
                    // -6 and the new velocity is (2, 2, 0).
                    const float d = (v.x() * n.x() + v.y() * n.y() + v.z() * n.z()) * 1.5f;
                    v -= osg::Vec3(n.x(), n.y(), n.z()) * d;
                    p->setVelocity(v);
                    // The particle stops at the contact point: a step from y = 1 to y = -1 hit at
                    // fraction 0.25 ends at y = 0.5. b refers to the particle's own position, so
                    // the sum is formed before it is overwritten.
                    p->setPosition(a + (b - a) * hit.m_closestHitFraction);
                }
            }
        }
        benchmark::DoNotOptimize(system.get());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kParticleBenchCount);
}
BENCHMARK(BM_OsgParticleUpdate)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
