// The dynamic model item's animator list and the pose animators: a model
// item that keeps pose animators in ascending priority order, advances them
// every update (finished ones leave the list and hand on their successors)
// and applies them in priority order, each blending over the ones before.
// S3DModelPoseAnimator plays one pose with speed, looping, a cross-fade
// from another animator and an animator chained after it.
#pragma once

#include <cstdint>

#include "common/scene/collision/s3d_collision.h"
#include "common/scene/model/s3d_model_motion.h"
#include "common/scene/s3d_scene_model_item.h"
#include "common/system/s_array.h"
#include "common/system/s_file_interface.h"
#include "common/system/s_string.h"

namespace MirelGL {

class S3DModelBuffer;
class S3DModelPose;
class S3DModelPoseLibrary;
class S3DDynamicModelItem;

// Notifications of a dynamic model item's animator list.
class S3DDynamicModelListener {
public:
    // Why an animator left the list.
    enum : uint32_t {
        removedFinished = 0,
        removedAll = 3,
    };
    virtual ~S3DDynamicModelListener() = default;
    virtual void OnAnimationStep(S3DDynamicModelItem* pItem) = 0;
    virtual void OnAnimatorAdded(S3DDynamicModelItem* pItem, SSystem::SObject* pAnimator) = 0;
    virtual void OnAnimatorRemoved(S3DDynamicModelItem* pItem, SSystem::SObject* pAnimator,
                                   uint32_t nReason) = 0;
};

// The model frame's motion as a simulator gets it: single precision, rows
// of four floats (the fourth 0), zero where nothing is listed.
struct S3DModelMotionRecord {
    float matrix[3][4];
    float position[3];
    float prevMatrix[3][4];
    float prevPosition[3];
    float acceleration[3];
    float mediumVelocity[3];
};
static_assert(sizeof(S3DModelMotionRecord) == 144, "the motion record is 144 bytes");

// Something the dynamic model item steps with its physics (a cloth, for
// instance); the item owns the simulators given to it.
class QGX_EXPORT S3DModelSimulator : public SSystem::SObject {
public:
    // The item lets go of its simulators (the model is still bound).
    virtual void Unbind(S3DModelBuffer* pModel) = 0;
    // The item restarts its simulation.
    virtual void Reset() = 0;
    // One step of dt seconds; the collider holds the model's bone
    // colliders in model coordinates, or is null.
    virtual void Step(const S3DModelMotionRecord& motion, double dt, S3DCollider* pCollider) = 0;
};

class QGX_EXPORT S3DDynamicModelItem : public S3DScene::ModelItem {
    VSL_DECLARE_DYNAMIC(S3DDynamicModelItem)
public:
    // One animation source: priority, flags and weight, advanced by the
    // item and applied to its model. A bare animator finishes at once.
    class QGX_EXPORT PoseAnimator : public SSystem::SObject {
        VSL_DECLARE_DYNAMIC(S3DDynamicModelItem::PoseAnimator)
    public:
        PoseAnimator() = default;
        PoseAnimator(const PoseAnimator&) = delete;
        PoseAnimator& operator=(const PoseAnimator&) = delete;
        ~PoseAnimator() override = default;

        // True when the animator has finished and leaves the list.
        virtual bool Advance(S3DDynamicModelItem* pItem, uint32_t nElapsedMs);
        virtual void Apply(S3DModelBuffer* pModel);
        virtual void Finish();
        virtual void Stop();
        // Bits 0x3 of the flags: removed once it no longer plays.
        virtual bool IsAutoRemove();
        virtual PoseAnimator* Clone();

        int32_t m_priority = 0;
        uint32_t m_animatorFlags = 0;
        double m_weight = 1.0;
    };

    // The draw layer 11 and the prepare flag 0x8.
    S3DDynamicModelItem();
    S3DDynamicModelItem(const S3DDynamicModelItem&) = delete;
    S3DDynamicModelItem& operator=(const S3DDynamicModelItem&) = delete;
    // Removes all animators (with notifications).
    ~S3DDynamicModelItem() override;

    // With a model buffer: flags 0x4 and 0x8 and the model's item
    // reference point here.
    void SetVertexBuffer(S3DVertexBufferInterface* pBuffer) override;
    // Advances the animators and collects the elapsed time.
    void Update(S3DScene::UpdateContext* pContext, uint32_t nElapsedMs) override;
    // UpdateFrame on the model.
    void Prepare(S3DScene* pRenderer) override;
    // With collider kinds chosen and a model buffer: the collision groups
    // into the buffer's group word and the model's markers of each chosen
    // kind (0 to 4 in order) as shapes; then the model item's own shape.
    void RenderCollisionShape(S3DScene* pRenderer, S3DRenderBufferInterface* pCollision) override;
    // The bone matrices rebuilt first when the bones changed.
    void Render(S3DScene* pRenderer, S3DRenderContextInterface* pContext, uint32_t a,
                uint32_t b) override;

    virtual void NotifyAnimationStep();
    virtual void NotifyAnimatorAdded(PoseAnimator* pAnimator);
    virtual void NotifyAnimatorRemoved(PoseAnimator* pAnimator, uint32_t nReason);
    // Applies the animators in ascending priority order (the list is
    // sorted in place by selection).
    virtual void ApplyAnimators(S3DModelBuffer* pModel);
    // The frame's work: the local space reset, the physics weights reset,
    // the animators applied, the physics stepped with the collected time
    // (reset and pre-rolled first when asked), the time dropped.
    virtual void UpdateFrame(S3DModelBuffer* pModel);
    // One physics step of the collected time and one step of every
    // simulator, both against the model's bone colliders (markers of kind
    // 1, rendered afresh into m_physicsCollision in model coordinates; no
    // collider when there are none); the bones are marked changed.
    virtual void Simulate(S3DModelBuffer* pModel);

    // Takes ownership of the simulator (null is ignored).
    void AddSimulator(S3DModelSimulator* pSimulator);
    // Unbinds (with a model) and deletes every simulator.
    void RemoveAllSimulators();
    // The motion and the bones back at rest, every simulator reset.
    void ResetSimulation();
    // count steps of max(step, 1 ms) each.
    void PreRoll(double rStepSeconds, uint32_t nCount);

    // Takes ownership and inserts the animator in front of those of the
    // same or a higher priority. Called while AdvanceAnimators walks the
    // list (a finished animator handing on its successor), the animator is
    // queued and inserted once the walk is over.
    void AddAnimator(PoseAnimator* pAnimator);
    // Advances every animator once; finished ones are deleted, then the
    // animators added meanwhile go in, in the order they were added.
    void AdvanceAnimators(S3DScene::UpdateContext* pContext, uint32_t nElapsedMs);
    void RemoveAllAnimators();

    uint32_t GetAnimatorCount() const { return m_animators.GetLength(); }
    PoseAnimator* GetAnimator(uint32_t nIndex) const {
        return nIndex < m_animators.GetLength() ? m_animators[nIndex] : nullptr;
    }

    S3DModelMotion m_motion;
    uint32_t m_elapsedMs = 0;
    bool m_animate = true;
    bool m_simulate = true;
    bool m_resetPending = false;
    uint32_t m_preRollCount = 0;
    double m_preRollStep = 0.033;
    S3DCollision m_physicsCollision;
    uint32_t m_frameFlags = 0;  // bit 0: the frame's rotation is the identity
    double m_positionScale = 1.0;
    S3DDynamicModelListener* m_modelListener = nullptr;
    uint32_t m_collisionKinds = 0;

private:
    S3DModelBuffer* GetModel() const;
    void GetFrameMotion(S3DMatrix& m, S3DVector& p);

    SSystem::SArray<S3DModelSimulator*> m_simulators;
    void InsertAnimator(PoseAnimator* pAnimator);

    SSystem::SArray<PoseAnimator*> m_animators;
    SSystem::SArray<PoseAnimator*> m_pendingAnimators;
    bool m_advancing = false;
};

class QGX_EXPORT S3DModelPoseAnimator : public S3DDynamicModelItem::PoseAnimator {
    VSL_DECLARE_DYNAMIC(S3DModelPoseAnimator)
public:
    // The deepest chain of next animators Load accepts.
    static constexpr uint32_t kMaxChainDepth = 1024;

    S3DModelPoseAnimator() = default;
    // Deletes the fading and the next animators.
    ~S3DModelPoseAnimator() override;

    bool Advance(S3DDynamicModelItem* pItem, uint32_t nElapsedMs) override;
    void Apply(S3DModelBuffer* pModel) override;
    void Finish() override;
    void Stop() override;
    PoseAnimator* Clone() override;

    // The saved form (priority, flags, weight, pose name, mode, speed,
    // times, then the next animator behind a marker). 0, or 1 when the
    // stream takes less.
    int Save(SSystem::SOutputStream* pStream) const;
    // The pose is found by name in the library (null library or unknown
    // name: none). 0; 1 when the stream ends early or the chain of next
    // animators is deeper than kMaxChainDepth.
    int Load(S3DModelPoseLibrary* pLibrary, SSystem::SInputStream* pStream);

    SSystem::SString m_poseName;
    S3DModelPose* m_pose = nullptr;
    bool m_playing = false;
    bool m_loop = false;
    double m_speed = 1.0;
    double m_time = 0.0;
    double m_endTime = 0.0;
    double m_loopStart = 0.0;
    double m_loopEnd = 0.0;
    PoseAnimator* m_fadeFrom = nullptr;
    double m_fadeTime = 0.0;
    double m_fadeDuration = 0.0;
    SSystem::SArray<double> m_fadeCurve;
    PoseAnimator* m_next = nullptr;

private:
    int LoadChain(S3DModelPoseLibrary* pLibrary, SSystem::SInputStream* pStream, uint32_t nDepth);
    // Before a pose is applied: a pose that the model's pose library held
    // is looked up again (by the name it was held under) once the model
    // has been cleared or read since, or when it is another model, since
    // the library deleted its poses then; a pose from elsewhere is kept.
    void CheckPose(S3DModelBuffer* pModel);

    // The state of the last check: the model, its generation, the pose,
    // whether that pose came from the model's pose library and its name
    // there.
    S3DModelBuffer* m_checkedModel = nullptr;
    uint32_t m_checkedGeneration = 0;
    S3DModelPose* m_checkedPose = nullptr;
    bool m_poseFromModel = false;
    SSystem::SString m_checkedPoseName;
};

}  // namespace MirelGL
