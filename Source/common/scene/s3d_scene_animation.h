// The scene's animations: timers that turn elapsed time into a curve
// parameter between 0 and 1 (duration, loops, a there-and-back mode and
// optional segment durations) and write the value of cubic Bezier curves
// into a local transform block (orientation by quaternion or by angles,
// scale, position, transparency, colours), and the timer that animates a
// space's layered-drawing parameter.
#pragma once

#include <cstdint>

#include "common/scene/s3d_scene_space.h"
#include "common/system/s_array.h"
#include "common/system/s_object.h"

namespace MirelGL {

// One quaternion control point (w, x, y, z).
struct S3DBezierQuaternion {
    double w;
    double x;
    double y;
    double z;
};
static_assert(sizeof(S3DBezierQuaternion) == 32);
// One position control point.
struct S3DBezierVector {
    double x;
    double y;
    double z;
};
static_assert(sizeof(S3DBezierVector) == 24);
// One control point of three floats (angles in degrees, scale factors, or
// the R, G, B of a colour).
struct S3DBezierFloat3 {
    float x;
    float y;
    float z;
};
static_assert(sizeof(S3DBezierFloat3) == 12);

class QGX_EXPORT S3DScene::Animation : public S3DScene::Timer {
    VSL_DECLARE_DYNAMIC(S3DScene::Animation)
public:
    Animation() = default;
    ~Animation() override = default;

    // The body: auto-delete, the target's name and offset word, the segment
    // durations, duration, time, mode and loops. 1 (after the auto-delete
    // word alone) when there is a target and no current saving mapper.
    int Save(SSystem::SFileInterface* pFile) override;
    // 1 when the target name is not empty and there is no current saving
    // mapper; otherwise 0, whatever was short.
    int Load(SSystem::SFileInterface* pFile) override;

    bool Advance(UpdateContext* pContext, Space* pSpace, uint32_t nElapsedMs) override;
    bool Finish(UpdateContext* pContext, Space* pSpace) override;
    // Writes the curve's value at t into the target (nothing here).
    virtual void Apply(UpdateContext* pContext, SpaceInfo* pTarget, double t);

    // Targets the local block of an item (null: the advancing space's own
    // block); the item's name is what the body saves.
    void SetTargetItem(Item* pItem);
    // Targets any block; it is saved without a name unless it is the block
    // of the item given last to SetTargetItem.
    void SetTarget(SpaceInfo* pTarget);
    // The block Advance and Finish write: the target, else the space's.
    SpaceInfo* ResolveTarget(Space* pSpace);

    // The offset word that marks an item's local block in the body.
    static constexpr uint32_t kItemBlockOffset = 152;

    SpaceInfo* m_target = nullptr;
    SSystem::SArray<uint32_t> m_segmentDurations;
    uint32_t m_duration = 0;
    uint32_t m_time = 0;
    uint32_t m_mode = 0;
    uint32_t m_loops = 1;

protected:
    // The parameter of the end: 1.0 forward, 0.0 otherwise.
    double FinalValue() const { return m_mode == 0 ? 1.0 : 0.0; }

private:
    // The item whose block is the target (it empties when the item dies,
    // and the target with it).
    SSystem::SSyncReference m_targetItem;
    bool m_bTargetIsItem = false;
};

class QGX_EXPORT S3DScene::RotationBezier : public S3DScene::Animation {
    VSL_DECLARE_DYNAMIC(S3DScene::RotationBezier)
public:
    int Save(SSystem::SFileInterface* pFile) override;
    int Load(SSystem::SFileInterface* pFile) override;
    // The rotation matrix of the curve's quaternion, not normalised (zero
    // without a value).
    void Apply(UpdateContext* pContext, SpaceInfo* pTarget, double t) override;

    SSystem::SArray<S3DBezierQuaternion> m_points;
};

class QGX_EXPORT S3DScene::AngleBezier : public S3DScene::Animation {
    VSL_DECLARE_DYNAMIC(S3DScene::AngleBezier)
public:
    AngleBezier();
    int Save(SSystem::SFileInterface* pFile) override;
    int Load(SSystem::SFileInterface* pFile) override;
    // Rz(az) Rx(ax) Ry(ay) times the base matrix.
    void Apply(UpdateContext* pContext, SpaceInfo* pTarget, double t) override;

    S3DMatrix m_baseMatrix;  // all zero after construction
    SSystem::SArray<S3DBezierFloat3> m_points;
};

class QGX_EXPORT S3DScene::ZoomBezier : public S3DScene::Animation {
    VSL_DECLARE_DYNAMIC(S3DScene::ZoomBezier)
public:
    ZoomBezier();
    int Save(SSystem::SFileInterface* pFile) override;
    int Load(SSystem::SFileInterface* pFile) override;
    // diag(sx, sy, sz) times the base matrix.
    void Apply(UpdateContext* pContext, SpaceInfo* pTarget, double t) override;

    S3DMatrix m_baseMatrix;  // all zero after construction
    SSystem::SArray<S3DBezierFloat3> m_points;
};

class QGX_EXPORT S3DScene::MoveBezier : public S3DScene::Animation {
    VSL_DECLARE_DYNAMIC(S3DScene::MoveBezier)
public:
    int Save(SSystem::SFileInterface* pFile) override;
    int Load(SSystem::SFileInterface* pFile) override;
    // The position, when the curve has a value there.
    void Apply(UpdateContext* pContext, SpaceInfo* pTarget, double t) override;

    SSystem::SArray<S3DBezierVector> m_points;
};

class QGX_EXPORT S3DScene::TransparencyBezier : public S3DScene::Animation {
    VSL_DECLARE_DYNAMIC(S3DScene::TransparencyBezier)
public:
    int Save(SSystem::SFileInterface* pFile) override;
    int Load(SSystem::SFileInterface* pFile) override;
    // The curve's value (the parameter itself with fewer than four points),
    // rounded and clamped to 0 to 256.
    void Apply(UpdateContext* pContext, SpaceInfo* pTarget, double t) override;

    SSystem::SArray<double> m_points;
};

class QGX_EXPORT S3DScene::ColorBezier : public S3DScene::Animation {
    VSL_DECLARE_DYNAMIC(S3DScene::ColorBezier)
public:
    int Save(SSystem::SFileInterface* pFile) override;
    int Load(SSystem::SFileInterface* pFile) override;
    // The R, G and B bytes of both colour words, each rounded and clamped to
    // 0 to 255; the top bytes stay.
    void Apply(UpdateContext* pContext, SpaceInfo* pTarget, double t) override;

    SSystem::SArray<S3DBezierFloat3> m_mulPoints;
    SSystem::SArray<S3DBezierFloat3> m_addPoints;
};

class QGX_EXPORT S3DScene::LayeredParamBezier : public S3DScene::Timer {
    VSL_DECLARE_DYNAMIC(S3DScene::LayeredParamBezier)
public:
    // auto-delete, duration, time, the points. 0.
    int Save(SSystem::SFileInterface* pFile) override;
    // The points read replace the start of the array, which never shrinks.
    // 0.
    int Load(SSystem::SFileInterface* pFile) override;
    bool Advance(UpdateContext* pContext, Space* pSpace, uint32_t nElapsedMs) override;
    bool Finish(UpdateContext* pContext, Space* pSpace) override;

    uint32_t m_duration = 0;
    uint32_t m_time = 0;
    SSystem::SArray<double> m_points;
};

}  // namespace MirelGL
