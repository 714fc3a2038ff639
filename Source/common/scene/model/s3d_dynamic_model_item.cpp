/*
 * Drives a model's animation and physics frame by frame. Update advances the animators and adds up
 * elapsed milliseconds; Prepare later resets the local space, applies the animators in priority
 * order and steps physics bones and simulators with the time gathered; Render then rebuilds the
 * bone matrices if they were marked changed. The item owns its animators and simulators and
 * deletes them. An animator that finishes may hand its successor to AddAnimator, which queues it
 * until the walk over the list ends. The pose animator looks its library pose up again by name
 * when the model or its generation changes, so a deleted pose is not followed.
 */
#include "common/scene/model/s3d_dynamic_model_item.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/graphics/s3d/mgl_matrix3d.h"
#include "common/scene/model/s3d_model_buffer.h"
#include "common/scene/model/s3d_model_library.h"
#include "common/scene/pose/s3d_model_pose.h"

namespace MirelGL {

VSL_IMPLEMENT_DYNAMIC(S3DDynamicModelItem, "MirelGL::S3DDynamicModelItem", S3DScene::ModelItem)
VSL_IMPLEMENT_DYNAMIC(S3DDynamicModelItem::PoseAnimator,
                      "MirelGL::S3DDynamicModelItem::PoseAnimator", SSystem::SObject)
VSL_IMPLEMENT_DYNAMIC(S3DModelPoseAnimator, "MirelGL::S3DModelPoseAnimator",
                      S3DDynamicModelItem::PoseAnimator)

namespace {

// A partial write counts as failure, so Save stops with 1 at the first field that does not fit.
bool AnimatorWrite(SSystem::SOutputStream* pStream, const void* p, uint32_t n) {
    return pStream->Write(p, n) == n;
}

// Writes the value's raw bytes, so the argument's type fixes the size of the field in the stream;
// a changed member type changes the saved form and must change in LoadChain too.
template <class T>
bool AnimatorWriteValue(SSystem::SOutputStream* pStream, T value) {
    return AnimatorWrite(pStream, &value, sizeof(T));
}

template <class T>
bool AnimatorReadValue(SSystem::SInputStream* pStream, T& value) {
    // Reading goes through a local, so a short read leaves the caller's value as it was.
    T v;
    if (pStream->Read(&v, sizeof(T)) != sizeof(T)) {
        return false;
    }
    value = v;
    return true;
}

}  // namespace

// The base animator

bool S3DDynamicModelItem::PoseAnimator::Advance(S3DDynamicModelItem*, uint32_t) {
    // True means finished, so a derived animator has to override this to stay in the list beyond
    // its first update.
    return true;
}

void S3DDynamicModelItem::PoseAnimator::Apply(S3DModelBuffer*) {}

void S3DDynamicModelItem::PoseAnimator::Finish() {}

void S3DDynamicModelItem::PoseAnimator::Stop() {}

// Either low bit is enough: flags 1, 2 or 3 give true, flags 4 gives false.
bool S3DDynamicModelItem::PoseAnimator::IsAutoRemove() {
    return (m_animatorFlags & 0x3) != 0;
}

// The caller owns the copy. A derived class with fields of its own must override this, or its copy
// is a bare animator that does nothing.
S3DDynamicModelItem::PoseAnimator* S3DDynamicModelItem::PoseAnimator::Clone() {
    auto* p = new PoseAnimator();
    p->m_priority = m_priority;
    p->m_animatorFlags = m_animatorFlags;
    p->m_weight = m_weight;
    return p;
}

// The item's animator list

S3DDynamicModelItem::S3DDynamicModelItem() {
    m_flags |= s3dItemPrepare;
    m_drawLayer = s3dLayerDynamicItem1;
}

S3DDynamicModelItem::~S3DDynamicModelItem() {
    if (m_animators.GetLength() != 0) {
        RemoveAllAnimators();
    }
    // Queued animators were not yet announced as added, so they are deleted without a removal
    // notice.
    for (PoseAnimator* p : m_pendingAnimators) {
        delete p;
    }
    // Must come before m_pVertexBuffer is cleared: RemoveAllSimulators finds the model to unbind
    // from through that pointer.
    RemoveAllSimulators();
    m_flags &= ~uint32_t(s3dItemVisible | s3dItemCollision);
    S3DModelBuffer* pModel = GetModel();
    // Another item may have taken the model over since; its back reference is then left alone.
    if (pModel != nullptr && pModel->m_item.GetTarget() == this) {
        pModel->m_item.SetTarget(nullptr);
    }
    m_pVertexBuffer = nullptr;
    m_pCollisionSource = nullptr;
}

// Null both when there is no buffer and when the buffer is not a model, so callers handle the two
// cases alike.
S3DModelBuffer* S3DDynamicModelItem::GetModel() const {
    return m_pVertexBuffer != nullptr ? vslDynamicCast<S3DModelBuffer>(m_pVertexBuffer) : nullptr;
}

// Visibility depends on there being a buffer of whatever type; the update and prepare flags and
// the back reference are set just for a model.
void S3DDynamicModelItem::SetVertexBuffer(S3DVertexBufferInterface* pBuffer) {
    m_flags &= ~uint32_t(s3dItemVisible);
    m_pVertexBuffer = pBuffer;
    if (pBuffer != nullptr) {
        m_flags |= s3dItemVisible;
    }
    if (S3DModelBuffer* pModel = GetModel()) {
        m_flags |= s3dItemUpdate | s3dItemPrepare;
        pModel->m_item.SetTarget(this);
    }
}

void S3DDynamicModelItem::Update(S3DScene::UpdateContext* pContext, uint32_t nElapsedMs) {
    if (m_animate) {
        AdvanceAnimators(pContext, nElapsedMs);
    }
    // Time adds up until UpdateFrame uses it: updates of 16 and 17 ms before one Prepare give a
    // single physics step of 33 ms. The animators, in contrast, advance right away, even by 0 ms.
    if (m_simulate && nElapsedMs > 0) {
        m_elapsedMs += nElapsedMs;
        if (pContext != nullptr) {
            pContext->OnTimersAdvanced();
        }
    }
}

void S3DDynamicModelItem::Prepare(S3DScene*) {
    if (S3DModelBuffer* pModel = GetModel()) {
        UpdateFrame(pModel);
    }
}

void S3DDynamicModelItem::RenderCollisionShape(S3DScene* pRenderer,
                                               S3DRenderBufferInterface* pCollision) {
    if (m_collisionKinds != 0 && GetModel() != nullptr) {
        if (S3DCollision* pTarget = vslDynamicCast<S3DCollision>(pCollision)) {
            // The low 21 bits of the group word are kept and the item's groups go into bits 21 to
            // 52; higher bits end up zero. Groups of 3, for instance, become 0x600000.
            pTarget->m_groups = (pTarget->m_groups & 0x1FFFFF) |
                                ((uint64_t(m_collisionGroups) << 21) & ((uint64_t(1) << 53) - 1));
            // the model's markers of every chosen kind, kinds 0 to 4 in order
            S3DModelBuffer* pModel = GetModel();
            for (int32_t nKind = S3DModelMarker::kindPosition;
                 nKind <= S3DModelMarker::kindEffector; ++nKind) {
                // One bit per kind: a mask of 0x5 renders kinds 0 and 2.
                if ((m_collisionKinds & (uint32_t(1) << nKind)) != 0) {
                    pModel->RenderMarkerColliders(pTarget, nKind);
                }
            }
        }
    }
    ModelItem::RenderCollisionShape(pRenderer, pCollision);
}

void S3DDynamicModelItem::Render(S3DScene* pRenderer, S3DRenderContextInterface* pContext,
                                 uint32_t a, uint32_t b) {
    S3DModelBuffer* pModel = GetModel();
    // Simulate just marks the bones, so a pre-roll of many steps does not rebuild the matrices at
    // each step; that waits until the draw.
    if (pModel != nullptr && pModel->m_bonesChanged) {
        pModel->UpdateBoneMatrices();
    }
    ModelItem::Render(pRenderer, pContext, a, b);
}

void S3DDynamicModelItem::UpdateFrame(S3DModelBuffer* pModel) {
    if (pModel == nullptr) {
        return;
    }
    // Simulate reads the local space further down, so what the previous frame left in it must be
    // gone before the animators run.
    pModel->m_localSpace.m_matrix = S3DMatrix();
    pModel->m_localSpace.m_position = S3DVector();
    pModel->m_localSpace.m_positionOffset = S3DVector();
    pModel->m_rootSpace.m_physWeight = 1.0;
    for (uint32_t i = 0; i < pModel->m_rootSpace.m_spaces.GetLength(); ++i) {
        SSystem::SObject* pChild = pModel->m_rootSpace.m_spaces.GetAt(i);
        S3DModelBoneSpace* pBone =
            pChild != nullptr ? S3DModelBoneSpace::FromObject(
                                    static_cast<MGLObject*>(pModel->m_rootSpace.m_spaces.GetAt(i)))
                              : nullptr;
        // Null entries and children that are not bone spaces are passed over.
        if (pBone != nullptr) {
            pBone->ResetPhysicsWeights();
        }
    }
    // The pose goes first because Simulate derives the frame's motion from the local space as it
    // stands after the animators.
    ApplyAnimators(pModel);
    if (pModel->m_physicsBones || m_simulators.GetLength() != 0) {
        // A requested reset stays pending until a frame that has physics bones or simulators. The
        // step with the collected time runs before the pre-roll, because PreRoll overwrites
        // m_elapsedMs.
        if (m_resetPending) {
            m_resetPending = false;
            ResetSimulation();
            Simulate(pModel);
            if (m_preRollCount > 0) {
                PreRoll(m_preRollStep, m_preRollCount);
            }
        } else {
            Simulate(pModel);
        }
    }
    // Cleared even when no physics ran, so that a simulator added later does not start with one
    // huge step.
    m_elapsedMs = 0;
}

void S3DDynamicModelItem::GetFrameMotion(S3DMatrix& m, S3DVector& p) {
    GetWorldTransform(m, p);
    if ((m_frameFlags & 1) != 0) {
        m = S3DMatrix();
    }
    p = p * m_positionScale;
}

void S3DDynamicModelItem::Simulate(S3DModelBuffer* pModel) {
    if (pModel == nullptr) {
        return;
    }
    // The collision buffer is reused between steps. Without clearing it, colliders of the last
    // step would remain beside the new ones.
    m_physicsCollision.ClearBuffer();
    m_physicsCollision.ResetTransformation();
    // the model's bone colliders, in model coordinates; none: no collider
    S3DCollider* pCollider = nullptr;
    if (pModel->RenderMarkerColliders(&m_physicsCollision, S3DModelMarker::kindBoneCollider) != 0) {
        pCollider = m_physicsCollision.GetCollider();
    }
    // Saved before the new values are computed: the two states together tell the solver how the
    // frame moved during dt. While the transforms stand still, as between pre-roll steps, both are
    // equal and the bones can settle.
    m_motion.prevMatrix = m_motion.matrix;
    m_motion.prevPosition = m_motion.position;
    S3DMatrix w;
    S3DVector wp;
    GetWorldTransform(w, wp);
    const S3DModelBoneSpace& local = pModel->m_localSpace;
    // The local position is rotated into the world and then moved. With no rotation, world
    // position (10, 0, 0), local position (1, 0, 0), offset (0, 2, 0) and scale 0.1, the result
    // after scaling is (1.1, 0.2, 0).
    m_motion.position = wp + w * (local.m_position + local.m_positionOffset);
    m_motion.matrix = w * local.m_matrix;
    // Done after the position is computed, so the world rotation still acts on the local offset
    // even when the frame itself is kept unrotated.
    if ((m_frameFlags & 1) != 0) {
        m_motion.matrix = S3DMatrix();
    }
    m_motion.position = m_motion.position * m_positionScale;
    const double dt = m_elapsedMs * 0.001;
    pModel->m_rootSpace.StepPhysics(m_motion, pModel->m_rootSpace.m_physMaterial, S3DMatrix(),
                                    S3DVector(), pCollider, dt);
    if (m_simulators.GetLength() != 0) {
        // Zeroed first because the loops fill three columns of each four-float row; the fourth has
        // to stay 0.
        S3DModelMotionRecord record = {};
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c) {
                record.matrix[r][c] = static_cast<float>(m_motion.matrix.m[r][c]);
                record.prevMatrix[r][c] = static_cast<float>(m_motion.prevMatrix.m[r][c]);
            }
        }
        for (int i = 0; i < 3; ++i) {
            record.position[i] = static_cast<float>(m_motion.position.Data()[i]);
            record.prevPosition[i] = static_cast<float>(m_motion.prevPosition.Data()[i]);
            record.acceleration[i] = static_cast<float>(m_motion.acceleration.Data()[i]);
            record.mediumVelocity[i] = static_cast<float>(m_motion.mediumVelocity.Data()[i]);
        }
        // The simulators share one record and one collider. The collider's shapes are replaced at
        // the next step, so a simulator should not hold on to the pointer after Step returns.
        for (S3DModelSimulator* p : m_simulators) {
            p->Step(record, dt, pCollider);
        }
    }
    pModel->m_bonesChanged = true;
}

void S3DDynamicModelItem::AddSimulator(S3DModelSimulator* pSimulator) {
    if (pSimulator == nullptr) {
        return;
    }
    const uint32_t n = m_simulators.GetLength();
    m_simulators.AddElement(pSimulator);
    // The count shows whether the pointer was stored. If not, it is deleted here, since the caller
    // has already given up ownership.
    if (m_simulators.GetLength() != n + 1) {
        delete pSimulator;
    }
}

void S3DDynamicModelItem::RemoveAllSimulators() {
    S3DModelBuffer* pModel = GetModel();
    if (pModel != nullptr) {
        // Unbinding is finished for the whole list before the first delete, so no simulator is
        // unbound after another has been destroyed.
        for (S3DModelSimulator* p : m_simulators) {
            p->Unbind(pModel);
        }
    }
    for (S3DModelSimulator* p : m_simulators) {
        delete p;
    }
    // Emptying the list keeps a later call, such as the destructor's, from deleting the same
    // pointers again.
    m_simulators.SetCount(0);
}

void S3DDynamicModelItem::ResetSimulation() {
    S3DModelBuffer* pModel = GetModel();
    if (pModel == nullptr) {
        return;
    }
    Lock(-1);
    GetFrameMotion(m_motion.matrix, m_motion.position);
    // Previous and current state are made equal so that the jump to the new place does not count
    // as movement.
    m_motion.prevMatrix = m_motion.matrix;
    m_motion.prevPosition = m_motion.position;
    pModel->m_rootSpace.ResetPhysics();
    for (S3DModelSimulator* p : m_simulators) {
        p->Reset();
    }
    Unlock();
}

void S3DDynamicModelItem::PreRoll(double rStepSeconds, uint32_t nCount) {
    S3DModelBuffer* pModel = GetModel();
    if (pModel == nullptr) {
        return;
    }
    Lock(-1);
    // Steps are rounded to whole milliseconds with a floor of one: 0.0166 s gives 17 ms and 0.0004
    // s gives 1 ms.
    const double step = rStepSeconds > 0.001 ? rStepSeconds : 0.001;
    // a step past the 32-bit millisecond count is cut to it
    const double ms = std::min(std::round(step * 1000.0), 4294967295.0);
    for (uint32_t i = 0; i < nCount; ++i) {
        // Simulate takes its step length from m_elapsedMs, so collected time is overwritten here;
        // the last step's value stays until UpdateFrame clears it.
        m_elapsedMs = static_cast<uint32_t>(ms);
        Simulate(pModel);
    }
    Unlock();
}

void S3DDynamicModelItem::NotifyAnimationStep() {
    if (m_modelListener != nullptr) {
        m_modelListener->OnAnimationStep(this);
    }
}

void S3DDynamicModelItem::NotifyAnimatorAdded(PoseAnimator* pAnimator) {
    if (m_modelListener != nullptr) {
        m_modelListener->OnAnimatorAdded(this, pAnimator);
    }
}

// Called before the animator is deleted: the listener may still read it, but must not keep the
// pointer.
void S3DDynamicModelItem::NotifyAnimatorRemoved(PoseAnimator* pAnimator, uint32_t nReason) {
    if (m_modelListener != nullptr) {
        m_modelListener->OnAnimatorRemoved(this, pAnimator, nReason);
    }
}

// Keeps the list ascending. Adding priority 3 to 1, 3, 5 puts it at index 1, so the older 3 is
// applied later and blends over the newcomer. Takes ownership even on failure, so the caller must
// not use the pointer unless it knows the insert succeeded.
void S3DDynamicModelItem::InsertAnimator(PoseAnimator* pAnimator) {
    const uint32_t n = m_animators.GetLength();
    uint32_t at = n;
    for (uint32_t i = 0; i < n; ++i) {
        if (m_animators[i] != nullptr && m_animators[i]->m_priority >= pAnimator->m_priority) {
            at = i;
            break;
        }
    }
    m_animators.SetCount(n + 1);
    if (m_animators.GetLength() != n + 1) {
        delete pAnimator;  // no room: the animator cannot be kept
        return;
    }
    // Shifts from the end downwards, so an entry is copied on before its slot is overwritten.
    for (uint32_t i = n; i > at; --i) {
        m_animators[i] = m_animators[i - 1];
    }
    m_animators[at] = pAnimator;
    NotifyAnimatorAdded(pAnimator);
}

void S3DDynamicModelItem::AddAnimator(PoseAnimator* pAnimator) {
    if (pAnimator == nullptr) {
        return;
    }
    // A finishing animator calls this while AdvanceAnimators already holds the lock, so the lock
    // must allow nesting on one thread.
    Lock(-1);
    if (m_advancing) {
        // the walk of AdvanceAnimators must not see the list move
        m_pendingAnimators.AddElement(pAnimator);
    } else {
        InsertAnimator(pAnimator);
    }
    Unlock();
}

void S3DDynamicModelItem::AdvanceAnimators(S3DScene::UpdateContext* pContext, uint32_t nElapsedMs) {
    Lock(-1);
    if (m_animators.GetLength() == 0) {
        S3DModelBuffer* pModel = vslDynamicCast<S3DModelBuffer>(m_pVertexBuffer);
        // Physics bones can move without animators, so the listener and the context are still told
        // of the step; for other models an empty list stays silent.
        if (pModel != nullptr && pModel->m_physicsBones) {
            NotifyAnimationStep();
            if (pContext != nullptr) {
                pContext->OnTimersAdvanced();
            }
        }
        Unlock();
        return;
    }
    // From here to the end of the walk AddAnimator only queues, which keeps the count and the
    // indices used by the loop valid.
    m_advancing = true;
    const uint32_t n = m_animators.GetLength();
    for (uint32_t i = 0; i < n; ++i) {
        PoseAnimator* p = m_animators[i];
        if (p != nullptr && p->Advance(this, nElapsedMs)) {
            // By now a pose animator has handed on its successor and cleared its own pointer to
            // it, so the delete does not take the successor along. The slot becomes null and is
            // closed up after the walk.
            NotifyAnimatorRemoved(p, S3DDynamicModelListener::removedFinished);
            delete p;
            m_animators[i] = nullptr;
        }
    }
    m_advancing = false;
    // Closes the gaps in order: A, null, C becomes A, C. The write index is never ahead of the
    // read index, so no unread entry is lost. ApplyAnimators relies on the list having no nulls.
    uint32_t kept = 0;
    for (uint32_t i = 0; i < m_animators.GetLength(); ++i) {
        if (m_animators[i] != nullptr) {
            m_animators[kept++] = m_animators[i];
        }
    }
    m_animators.SetCount(kept);
    // the animators handed on during the walk, in the order they came
    for (uint32_t i = 0; i < m_pendingAnimators.GetLength(); ++i) {
        // These were not advanced in this update; they begin with the next one, and the time by
        // which the finished animator overshot its end is not passed on.
        InsertAnimator(m_pendingAnimators[i]);
    }
    m_pendingAnimators.SetCount(0);
    NotifyAnimationStep();
    if (pContext != nullptr) {
        pContext->OnTimersAdvanced();
    }
    Unlock();
}

// Sorts again because m_priority is public and may change after insertion. Priorities 5, 1, 3
// become 1, 5, 3 and then 1, 3, 5. Slot i is final once chosen, so Apply can run inside the sort,
// but it must not change the list.
void S3DDynamicModelItem::ApplyAnimators(S3DModelBuffer* pModel) {
    const uint32_t n = m_animators.GetLength();
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t best = i;
        for (uint32_t j = i + 1; j < n; ++j) {
            if (m_animators[j]->m_priority < m_animators[best]->m_priority) {
                best = j;
            }
        }
        if (best != i) {
            PoseAnimator* p = m_animators[i];
            m_animators[i] = m_animators[best];
            m_animators[best] = p;
        }
        m_animators[i]->Apply(pModel);
    }
}

void S3DDynamicModelItem::RemoveAllAnimators() {
    Lock(-1);
    if (m_modelListener != nullptr) {
        // The notices all go out before the first delete, so during each of them the other
        // animators still exist.
        for (PoseAnimator* p : m_animators) {
            NotifyAnimatorRemoved(p, S3DDynamicModelListener::removedAll);
        }
    }
    for (PoseAnimator* p : m_animators) {
        delete p;
    }
    m_animators.SetCount(0);
    Unlock();
}

// The pose animator

S3DModelPoseAnimator::~S3DModelPoseAnimator() {
    delete m_fadeFrom;
    // a long chain of successors goes one by one, not by recursion
    PoseAnimator* pNext = m_next;
    m_next = nullptr;
    while (pNext != nullptr) {
        // Clearing m_next before the delete leaves the nested destructor no chain to follow. A
        // successor of another type ends this walk, and its own destructor answers for what it
        // holds.
        auto* pPose = vslDynamicCast<S3DModelPoseAnimator>(pNext);
        PoseAnimator* pAfter = nullptr;
        if (pPose != nullptr) {
            pAfter = pPose->m_next;
            pPose->m_next = nullptr;
        }
        delete pNext;
        pNext = pAfter;
    }
}

bool S3DModelPoseAnimator::Advance(S3DDynamicModelItem* pItem, uint32_t nElapsedMs) {
    // The fade runs on elapsed time without m_speed, and continues while playback is stopped. The
    // animator being faded from is not advanced, so its pose stands still until it is deleted at
    // the end of the fade.
    if (m_fadeFrom != nullptr) {
        m_fadeTime += nElapsedMs * 0.001;
        if (m_fadeTime >= m_fadeDuration) {
            delete m_fadeFrom;
            m_fadeFrom = nullptr;
            m_fadeTime = m_fadeDuration;
        }
    }
    // A stopped animator without the auto-remove bits stays in the list and keeps applying its
    // pose at the current time.
    if (!m_playing) {
        return IsAutoRemove();
    }
    // Milliseconds to scaled seconds: 500 ms at speed 2 adds 1.0.
    m_time += nElapsedMs * m_speed * 0.001;
    if (m_loop) {
        // The overshoot is dropped: with a loop from 1.0 to 3.0, a time of 3.2 goes back to 1.0,
        // not 1.2. A looping animator does not finish by itself, so its successor waits.
        if (m_time >= m_loopEnd) {
            m_time = m_loopStart;
        }
        return false;
    }
    if (m_time > m_endTime) {
        m_time = m_endTime;
        m_playing = false;
        if (m_next != nullptr) {
            // Detached first, because the item deletes this animator after the true result and the
            // destructor would delete the successor too. Without an item nobody can take it over,
            // so it is deleted.
            PoseAnimator* pNext = m_next;
            m_next = nullptr;
            if (pItem != nullptr) {
                pItem->AddAnimator(pNext);
            } else {
                delete pNext;
            }
        }
        // Playing to the end removes the animator whatever its flags say; the auto-remove bits
        // matter after Stop or Finish.
        return true;
    }
    return false;
}

void S3DModelPoseAnimator::CheckPose(S3DModelBuffer* pModel) {
    if (pModel == nullptr) {
        return;
    }
    const uint32_t nGeneration = pModel->GetGeneration();
    // The usual case: nothing changed since the last check. After Load m_checkedModel is null, so
    // the first Apply gets past this test and looks the pose up in the actual model.
    if (m_pose == m_checkedPose && pModel == m_checkedModel && nGeneration == m_checkedGeneration) {
        return;
    }
    S3DModelPoseLibrary* pLibrary = pModel->GetPoseLibrary();
    if (m_pose != m_checkedPose) {
        // set since the last check: the pointer is compared, never followed
        const char16_t* pwszName = pLibrary->FindPoseName(m_pose, false);
        // A name found means the library owns the pose, which must then be looked up again after
        // changes. A pose from elsewhere has no name here and is kept as it is.
        m_poseFromModel = pwszName != nullptr;
        m_checkedPoseName.AssignText(pwszName);
    } else if (m_poseFromModel) {
        // the library may have deleted it: the pose of that name now (none
        // while the library holds none; the name is kept for later)
        m_pose = !m_checkedPoseName.IsEmpty()
                     ? pLibrary->FindPose(m_checkedPoseName.GetText(), false)
                     : nullptr;
    }
    m_checkedModel = pModel;
    m_checkedGeneration = nGeneration;
    // Stores the pose just found, so that a replacement is not mistaken next time for one set from
    // outside. A failed lookup stores null but keeps the name, and is tried again at the next
    // generation.
    m_checkedPose = m_pose;
}

void S3DModelPoseAnimator::Apply(S3DModelBuffer* pModel) {
    CheckPose(pModel);
    if (m_pose == nullptr) {
        return;
    }
    double w = m_weight;
    // The old animator is applied first and this pose blends over it with a growing share. At 0.5
    // s of a 2 s fade the curve is evaluated at 0.25 and scales m_weight. A zero duration skips
    // the division and leaves the weight whole.
    if (m_fadeFrom != nullptr) {
        m_fadeFrom->Apply(pModel);
        if (m_fadeDuration > 0.0) {
            w *= mglEvaluateBezierCurve(m_fadeCurve.GetData(), m_fadeCurve.GetLength(),
                                        m_fadeTime / m_fadeDuration);
        }
    }
    if (w < 1e-8) {
        return;
    }
    m_pose->BindModel(pModel);
    m_pose->ApplyJointAnimation(w, m_time, pModel);
    m_pose->ApplyMorphing(w, m_time, pModel);
    // Mesh and material choices are switches that cannot be blended, so they wait for full weight;
    // the limit just below 1 allows for rounding in the curve.
    if (w >= 0.99999) {
        m_pose->ApplyMeshSelector(m_time, pModel);
        m_pose->ApplyMaterialSelector(m_time, pModel);
    }
}

// Jumps to the end pose but leaves the list alone: the next Advance decides by the auto-remove
// bits. An animator already stopped keeps its time.
void S3DModelPoseAnimator::Finish() {
    if (m_playing) {
        m_time = m_endTime;
        m_playing = false;
    }
}

void S3DModelPoseAnimator::Stop() {
    m_playing = false;
}

S3DDynamicModelItem::PoseAnimator* S3DModelPoseAnimator::Clone() {
    auto* p = new S3DModelPoseAnimator();
    p->m_priority = m_priority;
    p->m_animatorFlags = m_animatorFlags;
    p->m_weight = m_weight;
    p->m_poseName = m_poseName;
    // The pose itself is shared, not copied. The check state is copied with it, so the clone can
    // also find the pose again by name.
    p->m_pose = m_pose;
    p->m_checkedModel = m_checkedModel;
    p->m_checkedGeneration = m_checkedGeneration;
    p->m_checkedPose = m_checkedPose;
    p->m_poseFromModel = m_poseFromModel;
    p->m_checkedPoseName = m_checkedPoseName;
    p->m_playing = m_playing;
    p->m_loop = m_loop;
    p->m_speed = m_speed;
    p->m_time = m_time;
    p->m_endTime = m_endTime;
    p->m_loopStart = m_loopStart;
    p->m_loopEnd = m_loopEnd;
    // The fade source and the successor are cloned because each animator deletes its own; shared
    // pointers would be deleted twice.
    p->m_fadeFrom = m_fadeFrom != nullptr ? m_fadeFrom->Clone() : nullptr;
    p->m_fadeTime = m_fadeTime;
    p->m_fadeDuration = m_fadeDuration;
    p->m_fadeCurve.Assign(m_fadeCurve);
    p->m_next = m_next != nullptr ? m_next->Clone() : nullptr;
    return p;
}

int S3DModelPoseAnimator::Save(SSystem::SOutputStream* pStream) const {
    const S3DModelPoseAnimator* p = this;
    while (p != nullptr) {
        // Bit 0 is playing and bit 1 looping, so a playing loop is saved as 3.
        const uint32_t mode = (p->m_playing ? 1u : 0u) | (p->m_loop ? 2u : 0u);
        // A successor of another type gives null here, which ends the saved chain. Fade state is
        // not written either.
        const auto* pNext = vslDynamicCast<S3DModelPoseAnimator>(p->m_next);
        // The order of fields must match LoadChain exactly, as the stream carries no tags. The
        // last value is 1 when another record follows.
        if (!AnimatorWriteValue(pStream, p->m_priority) ||
            !AnimatorWriteValue(pStream, p->m_animatorFlags) ||
            !AnimatorWriteValue(pStream, p->m_weight) || pStream->WriteString(p->m_poseName) != 0 ||
            !AnimatorWriteValue(pStream, mode) || !AnimatorWriteValue(pStream, p->m_speed) ||
            !AnimatorWriteValue(pStream, p->m_time) || !AnimatorWriteValue(pStream, p->m_endTime) ||
            !AnimatorWriteValue(pStream, p->m_loopStart) ||
            !AnimatorWriteValue(pStream, p->m_loopEnd) ||
            !AnimatorWriteValue(pStream, uint32_t(pNext != nullptr ? 1 : 0))) {
            return 1;
        }
        p = pNext;
    }
    return 0;
}

int S3DModelPoseAnimator::Load(S3DModelPoseLibrary* pLibrary, SSystem::SInputStream* pStream) {
    return LoadChain(pLibrary, pStream, 0);
}

int S3DModelPoseAnimator::LoadChain(S3DModelPoseLibrary* pLibrary, SSystem::SInputStream* pStream,
                                    uint32_t nDepth) {
    // the chain is read in a loop: its depth is bounded, not the stack
    S3DModelPoseAnimator* p = this;
    for (uint32_t depth = nDepth;; ++depth) {
        uint32_t mode = 0;
        uint32_t marker = 0;
        // On failure the fields read so far keep their new values, so the animator should not be
        // used after a result of 1.
        if (!AnimatorReadValue(pStream, p->m_priority) ||
            !AnimatorReadValue(pStream, p->m_animatorFlags) ||
            !AnimatorReadValue(pStream, p->m_weight) || pStream->ReadString(p->m_poseName) != 0) {
            return 1;
        }
        p->m_pose = pLibrary != nullptr && !p->m_poseName.IsEmpty()
                        ? pLibrary->FindPose(p->m_poseName.GetText(), false)
                        : nullptr;
        // a pose of the (model's) library, found by its name: looked up
        // again in the model it is first applied to
        p->m_checkedModel = nullptr;
        // Equal to m_pose on purpose: CheckPose then searches by the kept name instead of treating
        // the pose as newly set. If the name was not found here, m_poseFromModel is false and no
        // later search takes place.
        p->m_checkedPose = p->m_pose;
        p->m_poseFromModel = p->m_pose != nullptr;
        p->m_checkedPoseName = p->m_poseName;
        if (!AnimatorReadValue(pStream, mode) || !AnimatorReadValue(pStream, p->m_speed) ||
            !AnimatorReadValue(pStream, p->m_time) || !AnimatorReadValue(pStream, p->m_endTime) ||
            !AnimatorReadValue(pStream, p->m_loopStart) ||
            !AnimatorReadValue(pStream, p->m_loopEnd) || !AnimatorReadValue(pStream, marker)) {
            return 1;
        }
        p->m_playing = (mode & 1) != 0;
        p->m_loop = (mode & 2) != 0;
        if (marker != 1) {
            return 0;
        }
        // The first animator and up to 1024 successors are accepted; a marker announcing one more
        // fails before it is allocated.
        if (depth + 1 > kMaxChainDepth) {
            return 1;
        }
        auto* pNext = new S3DModelPoseAnimator();
        // Linked in before it is read, so if its record is cut short the new animator already has
        // an owner that will delete it.
        delete p->m_next;
        p->m_next = pNext;
        p = pNext;
    }
}

}  // namespace MirelGL
