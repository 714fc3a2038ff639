// The particle emitter ("particle_emitter"): a scene item that emits, moves
// and retires point particles and hands them, once per frame in the
// "prerender" layer pass, to another item that draws one copy of itself per
// particle (its render target, any item that implements
// S3DParticleSerializer::RenderTarget).
//
// Particles come from a sphere or disc around the emitter at a rate per
// second, fly in a random spread about the emission direction, are pulled by
// a constant acceleration, relax towards a stream velocity, may bounce off
// or vanish at the collision geometry of the update context, grow or shrink
// over their life and fade before they die. Other items (the particle
// shooter) emit into an emitter through Emit.
//
// The update context gives the collision geometry when it is also an
// S3DCollider; otherwise particles never collide.
//
// Limits: at most kMaxEmittedPerUpdate particles are emitted between two
// updates of an emitter and at most kMaxLiveParticles live at once; emission
// beyond either is dropped.
#pragma once

#include <cstdint>

#include "common/base/codec/mcl_randomizer.h"
#include "common/composer/kinds/s3d_instancing.h"
#include "common/composer/s3d_composer_scene_items.h"
#include "common/system/s_array.h"
#include "common/system/s_object.h"
#include "common/system/s_string.h"

namespace MirelGL {

class S3DCollider;

// One live particle (positions in world space, speeds in units per second).
struct S3DParticleRecord {
    float position[3];
    float velocity[3];
    float angle[3];         // radians about x, y, z
    float angularSpeed[3];  // radians per update
    float faceDirection[3];
    S3DInstanceColorPair colors;
    float rSize;
    float rAge;            // seconds
    float rAnimationTime;  // animation-time units
    uint32_t nSerial;
    uint32_t nHistory;    // valid history positions, 0 to 4
    float history[4][3];  // most recent first
};
static_assert(sizeof(S3DParticleRecord) == 136, "a particle record is 136 bytes");

// A position or orientation entry of the hand-off: x, y, z and a fourth
// value (not read for positions; the angle about the direction for
// orientations).
struct S3DParticleVector4 {
    float x;
    float y;
    float z;
    float w;
};
static_assert(sizeof(S3DParticleVector4) == 16, "a hand-off entry is four floats");

// The positions of one particle in the matrix hand-off: the first index in
// the positions list, how many (the particle's position and its history)
// and the particle's serial number.
struct S3DParticleIndexRecord {
    uint32_t nFirst;
    uint32_t nCount;
    uint32_t nSerial;
};
static_assert(sizeof(S3DParticleIndexRecord) == 12, "an index record is three words");

// Three rows of four floats: the 3x3 part in the first three columns, the
// particle's position in the fourth.
struct S3DParticleMatrix {
    float m[3][4];
};
static_assert(sizeof(S3DParticleMatrix) == 48, "a particle matrix is twelve floats");

class QGX_EXPORT S3DParticleSerializer : public S3DSceneComposer::ItemBasicSerializer {
    VSL_DECLARE_DYNAMIC(S3DParticleSerializer)
public:
    using S3DScene::Item::operator new;
    using S3DScene::Item::operator delete;

    class RenderTarget;

    enum ParticleProperty : int32_t {
        propRenderTarget = 18,
        propUseDuration,
        propLifeDuration,
        propFadeoutDuration,
        propParticleZoom,
        propParticleZoomFluctuation,
        propParticleScaleEnd,
        propAnimationSpeed,
        propRotationType,
        propRotationSpeed,
        propUseFaceDir,
        propFaceDir,
        propEmissionDirection,
        propEmissionBaseSpeed,
        propEmissionMinAngle,
        propEmissionAngle,
        propEmissionCount,
        propEmissionSpeed,
        propEmissionFluctuation,
        propEmissionScale,
        propEmissionShape,
        propAccelerationDirection,
        propAccelerationVelocity,
        propStreamDirection,
        propStreamVelocity,
        propAttenuation,
        propWithCollision,
        propWithExtinction,
        propReaction,
    };
    enum CollisionSwitch : uint32_t { collisionOn = 0x1, collisionExtinction = 0x2 };
    enum ParticleSwitch : uint32_t {
        particleUseDuration = 0x1,
        particleRotation2D = 0x2,
        particleRotation3D = 0x4,
        particleUseFaceDir = 0x8,
    };
    enum EmissionShape : uint32_t { shapeSphere = 0, shapeDisc = 1 };

    // Rows 18 to 46, next node the "item_class" node.
    static const PropertyTable kParticleTable;
    static const char16_t* const kRotationNames[3];
    static const char16_t* const kShapeNames[2];
    // The emission limits (see the file comment).
    static constexpr uint32_t kMaxEmittedPerUpdate = 65536;
    static constexpr uint32_t kMaxLiveParticles = uint32_t(1) << 20;
    // The radius of the swept-sphere test of a particle's step.
    static constexpr float kCollisionRadius = 0.0001f;

    S3DParticleSerializer();
    ~S3DParticleSerializer() override;

    // --- rows ---
    S3DVector GetVector(int32_t nIndex) override;
    void SetVector(int32_t nIndex, const S3DVector& vector) override;
    double GetReal(int32_t nIndex) override;
    void SetReal(int32_t nIndex, double rValue) override;
    bool GetBoolean(int32_t nIndex) override;
    void SetBoolean(int32_t nIndex, bool bValue) override;
    const char16_t* GetString(int32_t nIndex) override;
    void SetString(int32_t nIndex, const char16_t* pwszText) override;
    bool ListChoices(int32_t nIndex, SSystem::SObjectArray<SSystem::SString>& choices) override;
    bool IsPropertyAvailable(int32_t nIndex) override;
    const char16_t* GetPageName(int32_t nPage) override;
    // The base's result; with flag 2 and a path, the target looked up again
    // (| 2 when no render target is found).
    int LinkReferences(S3DSceneComposer::Composition* pComposition, uint32_t nFlags) override;

    // --- per frame ---
    // The simulation, the emitter's own emission, then the controllers.
    void Update(S3DScene::UpdateContext* pContext, uint32_t nElapsedMs) override;
    // The simulation of one step with the collider (may be null).
    void Simulate(S3DCollider* pCollider, uint32_t nElapsedMs);
    // The controllers, then in the "prerender" layer HandOff.
    void OnLayerPass(S3DScene* pRenderer, int32_t nLayer) override;
    void HandOff(S3DScene* pRenderer);

    // --- emission ---
    // The emitter's own emission for an expected count.
    void EmitByRate(double rExpected);
    // Appends up to n particles at P; null direction, base speed, face
    // direction or colour pairs take the emitter's own settings (not
    // rotated). The number emitted (fewer than n at the limits; 0 without
    // a position).
    int Emit(uint32_t nCount, const float* pPosition, const float* pDirection,
             const float* pBaseSpeed, const float* pFaceDirection,
             const S3DInstanceColorPair* pColors);

    // --- random numbers ---
    // The state stepped, read as a signed fraction (-1 to just below 1).
    float SignedDraw();
    // The state stepped, read as a fraction (0 to just below 1).
    float FractionDraw();
    uint32_t GetRandomState() const { return m_random.m_nState; }
    void SetRandomState(uint32_t nState) { m_random.m_nState = nState; }

    // The render target's part, or null.
    RenderTarget* GetRenderTarget() const;
    // The target of the path (null when nothing is found or there is no
    // composition), stored with the path.
    bool ResolveRenderTarget();

    uint32_t GetParticleCount() const { return m_particles.GetLength(); }
    S3DParticleRecord& GetParticle(uint32_t i) { return m_particles[i]; }
    const S3DParticleRecord* GetParticles() const { return m_particles.GetData(); }
    uint32_t GetParticleSwitches() const { return m_nParticleSwitches; }
    uint32_t GetCollisionSwitches() const { return m_nCollisionSwitches; }
    uint32_t GetTransparencyWord() const { return m_info.m_transparency; }

    // The frame built by Emit from a direction (columns as rows of the
    // returned matrix's transpose: m[r][c] acts on column vectors).
    static void DirectionFrame(const float* d, float q[3][3]);

private:
    void UpdateAcceleration();
    void UpdateStream();
    // Opacity byte scaled by f (and the fade), for one particle.
    uint32_t HandOffOpacity(const S3DParticleRecord& p, uint32_t nFactor) const;

    MirelCL::MCLRandomizer m_random;
    float m_emissionDirection[3] = {0.0f, -1.0f, 0.0f};
    float m_emissionBaseSpeed[3] = {0.0f, 0.0f, 0.0f};
    float m_rEmissionMinAngle = 0.0f;
    float m_rEmissionAngle = 30.0f;
    float m_rEmissionCount = 100.0f;
    float m_rEmissionSpeed = 10.0f;
    float m_rEmissionFluctuation = 0.5f;
    float m_rEmissionScale = 1.0f;
    uint32_t m_nEmissionShape = shapeSphere;
    uint32_t m_nCollisionSwitches = 0;
    float m_acceleration[3] = {0.0f, 9.8f, 0.0f};
    float m_stream[3] = {0.0f, 0.0f, 0.0f};
    float m_rAttenuation = 0.99f;
    float m_rReaction = 0.5f;
    uint32_t m_nParticleSwitches = 0;
    float m_rLifeDuration = 1.0f;
    float m_rFadeoutDuration = 0.5f;
    float m_rParticleZoom = 1.0f;
    float m_rParticleZoomFluctuation = 0.0f;
    float m_rScaleEnd = 1.0f;
    float m_rAnimationSpeed = 1.0f;
    float m_rRotationSpeed = 0.0f;
    float m_faceDirection[3] = {0.0f, 0.0f, 1.0f};
    SSystem::SSyncReference m_target;
    SSystem::SString m_strTarget;
    S3DVector m_accelerationDirection{0.0, 1.0, 0.0};
    double m_rAccelerationStrength = 9.8;
    S3DVector m_streamDirection{0.0, 0.0, 1.0};
    double m_rStreamStrength = 0.0;
    uint32_t m_nSerial = 1;
    // Particles emitted since the last update (bounded by the limit).
    uint32_t m_nEmittedThisUpdate = 0;

    SSystem::SArray<S3DParticleRecord> m_particles;
    SSystem::SArray<S3DParticleVector4> m_handPositions;
    SSystem::SArray<uint32_t> m_handFrames;
    SSystem::SArray<S3DInstanceColorPair> m_handColors;
    SSystem::SArray<float> m_handSizes;
    SSystem::SArray<S3DParticleVector4> m_handOrientations;
    SSystem::SArray<S3DParticleIndexRecord> m_handIndices;
    SSystem::SArray<S3DParticleMatrix> m_handMatrices;
};

// What an item that draws particles offers the emitter.
class QGX_EXPORT S3DParticleSerializer::RenderTarget : public SSystem::SObject {
    VSL_DECLARE_DYNAMIC(S3DParticleSerializer::RenderTarget)
public:
    RenderTarget() = default;
    ~RenderTarget() override;

    // True with the length of the target's image animation (in animation
    // time units) when the target animates.
    virtual bool GetAnimationLength(double& rLength) = 0;
    // Animation frames (0 is read as 1).
    virtual int GetFrameCount() = 0;
    // The affine map from world space into the target's local space.
    virtual void GetWorldToLocal(S3DMatrix& matrix, S3DVector& translation) = 0;
    // The particles of this frame (used when WantsMatrices is false); sizes
    // and orientations may be null.
    virtual void AddParticles(uint32_t nCount, const S3DParticleVector4* pPositions,
                              const uint32_t* pFrames, const S3DInstanceColorPair* pColors,
                              const float* pSizes, const S3DParticleVector4* pOrientations) = 0;
    virtual bool WantsMatrices() = 0;
    virtual void AddParticleMatrices(uint32_t nCount, const S3DParticleVector4* pPositions,
                                     const S3DParticleIndexRecord* pIndices,
                                     const uint32_t* pFrames, const S3DInstanceColorPair* pColors,
                                     const S3DParticleMatrix* pMatrices) = 0;
};

}  // namespace MirelGL
