// The bullet particle controller ("bullet_particle"): spawns particles of a
// particle emitter item from the bullets of the bullet item it is attached
// to: once when a bullet is fired, at every hit, or continuously while the
// bullets fly. For each particle it picks a point on the bullet's track (or
// the hit point), three directions (emission, added speed, face) by
// selectable modes and optionally a colour, and hands the particle to the
// emitter's Emit; the emitter then owns, moves and draws it. Random draws
// come from the emitter's own state.
//
// Limit: at most kMaxHandedPerUpdate particles are handed to the emitter
// between two steps of the bullets (the emitter's own per-update limit);
// the generation count asks for at most that many.
#pragma once

#include <cstdint>

#include "common/composer/kinds/s3d_bullet_item.h"
#include "common/composer/kinds/s3d_instancing.h"
#include "common/composer/kinds/s3d_multi_instance_serializer.h"
#include "common/composer/kinds/s3d_particle_serializer.h"
#include "common/composer/s3d_composer_controller.h"
#include "common/system/s_object.h"
#include "common/system/s_string.h"

namespace MirelGL {

class QGX_EXPORT S3DBulletParticleController : public S3DSceneComposer::Controller,
                                               public S3DBulletItemInterface::BulletListener {
    VSL_DECLARE_DYNAMIC(S3DBulletParticleController)
public:
    using Bullet = S3DBulletItemInterface::Bullet;

    enum BulletParticleProperty : int32_t {
        propParticleTarget = 0,
        propGenCount,
        propTiming,
        propFlightTracks,
        propDirType,
        propDirection,
        propSpeedDirType,
        propGenSpeed,
        propFaceDirType,
        propUseColor,
        propColorMul,
        propColorAdd,
        propColorAlpha,
    };
    enum Timing : int32_t { timingFire = 0, timingHit, timingFlight, timingPreMove, timingCount };
    enum DirectionMode : int32_t {
        dirDefault = 0,
        dirFront,
        dirBack,
        dirHitNormal,
        dirHitReflect,
        dirOption,
        dirModeCount
    };
    static const char16_t* const kTimingNames[timingCount];
    static const char16_t* const kDirectionModeNames[dirModeCount];
    static constexpr uint32_t kMaxHandedPerUpdate = S3DParticleSerializer::kMaxEmittedPerUpdate;

    S3DBulletParticleController();
    // Releases the target reference.
    ~S3DBulletParticleController() override;

    S3DVector GetVector(int32_t nIndex) override;
    double GetReal(int32_t nIndex) override;
    int32_t GetInteger(int32_t nIndex) override;
    bool GetBoolean(int32_t nIndex) override;
    const char16_t* GetString(int32_t nIndex) override;
    void SetVector(int32_t nIndex, const S3DVector& vector) override;
    // 12: the multiplier's alpha byte, the nearest integer to x x 255
    // (clamped; NaN changes nothing).
    void SetReal(int32_t nIndex, double rValue) override;
    void SetInteger(int32_t nIndex, int32_t nValue) override;
    void SetBoolean(int32_t nIndex, bool bValue) override;
    // 0: a different path is stored and looked up; 2, 4, 6, 8: the first
    // exact match among the names, else 0.
    void SetString(int32_t nIndex, const char16_t* pwszText) override;
    bool ListChoices(int32_t nIndex, SSystem::SObjectArray<SSystem::SString>& choices) override;
    // False for the colour rows while "use_color" is off.
    bool IsPropertyAvailable(int32_t nIndex) override;
    const char16_t* GetPageName(int32_t nPage) override;
    // The base's result; with flag 2 the path is looked up again and 2 is
    // added when that fails.
    int LinkReferences(S3DSceneComposer::Composition* pComposition,
                       S3DSceneComposer::ItemSerializer* pItem, uint32_t nFlags) override;

    // --- the bullet listener ---
    void OnBulletAdded(S3DBulletItemInterface* pInterface, Bullet* pBullet) override;
    void OnBulletHit(S3DBulletItemInterface* pInterface, S3DSceneComposer::ItemSerializer* pHitItem,
                     uint32_t nClassLow, uint32_t nClassHigh, const float* pPosition,
                     const float* pNormal, Bullet* pBullet, uint32_t nTrackIndex) override;
    // A new update: the hand-off budget is renewed; with the "flight" and
    // "pre_move" timings the particles of this step.
    void OnStep(S3DBulletItemInterface* pInterface, float rDt, Bullet** ppBullets,
                uint32_t nCount) override;
    void OnRenderCollision(S3DScene*, S3DRenderBufferInterface*, S3DBulletItemInterface*, Bullet**,
                           uint32_t) override {}
    void OnDraw(S3DScene*, S3DBulletItemInterface*, Bullet**, uint32_t) override {}

    // Hands up to k particles of one bullet to the emitter: at the hit
    // position when one is given, else on the bullet's track.
    void EmitFor(float rDt, int64_t k, Bullet* pBullet, const float* pHitPosition,
                 const float* pHitNormal);
    // The direction of a mode from the base, the motion and the hit normal
    // (null when there is none).
    void ResolveDirection(int32_t nMode, const float* pBase, const float* pMotion,
                          const float* pNormal, float* pOut) const;

    // The target when it is a particle emitter, or null.
    S3DParticleSerializer* GetEmitter() const;
    S3DItemTargetPath& GetTargetPath() { return m_targetPath; }
    int32_t GetTiming() const { return m_nTiming; }

private:
    S3DItemTargetPath m_targetPath;
    int32_t m_nGenCount = 0;
    int32_t m_nFlightTracks = 1;
    int32_t m_nTiming = timingFire;
    int32_t m_nDirMode = dirFront;
    int32_t m_nSpeedDirMode = dirBack;
    int32_t m_nFaceDirMode = dirDefault;
    float m_option[3] = {0.0f, -1.0f, 0.0f};
    double m_rGenSpeed = 1.0;
    bool m_bUseColor = false;
    S3DInstanceColorPair m_colors = {0xFFFFFFFFu, 0x000000u};
    // Particles handed to the emitter since the last step.
    uint32_t m_nHandedThisUpdate = 0;
};

}  // namespace MirelGL
