// The bone IK solver: moves a chain of bones so that the tip of an end bone
// reaches a target position in the model frame and the end bone takes a
// target orientation. Two bones are solved at a time by the law of cosines,
// climbing the chain one bone a round; only the local matrices of the
// chain's bones change (through SetModelMatrix). The solver keeps no state.
#pragma once

#include <cstdint>

#include "common/scene/model/s3d_model_bone_space.h"
#include "common/scene/s3d_math.h"
#include "platform/core/qgx_export.h"

namespace MirelGL {

// Climbs up to nJoints bones above the end bone (stopping at a parent that
// is no bone space or that has the flag 0x100), solving one two-bone step
// per joint with the twist weight raised to the round's power, then gives
// the end bone the target matrix.
QGX_EXPORT void SolveIK(S3DModelBoneSpace* pEnd, const S3DVector& target,
                        const S3DMatrix& targetMatrix, uint32_t nJoints, double rTwistWeight);
// One step with the joint as the middle bone; true when the chain needs no
// further climbing (the joint is the end bone, the single-bone case, the
// target reached, or the target at the root joint). False when the target
// is out of reach or the chain is folded.
QGX_EXPORT bool SolveIKStep(S3DModelBoneSpace* pEnd, const S3DVector& target,
                            const S3DMatrix& targetMatrix, S3DModelBoneSpace* pJoint,
                            double rWeight);
// Turns the bone so that the child's origin lies on the line from the
// bone's origin toward the point, with its twist moved toward the target's.
QGX_EXPORT void AimBone(S3DModelBoneSpace* pBone, S3DModelBoneSpace* pChild, const S3DVector& point,
                        const S3DMatrix& targetMatrix, double rWeight);
// m turned about the axis so that its twist about the axis moves toward
// that of the target by the weight (1: equal). m unchanged when either
// twist is degenerate.
QGX_EXPORT S3DMatrix TwistToward(const S3DMatrix& m, const S3DVector& axis, double rWeight,
                                 const S3DMatrix& target);

}  // namespace MirelGL
