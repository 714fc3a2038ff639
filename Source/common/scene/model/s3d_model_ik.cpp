/*
 * Turns a chain of bones so that its end bone reaches a target point and takes on a target matrix.
 * SolveIK climbs from the end bone through its parents and lets SolveIKStep place one joint
 * together with its parent by triangle geometry. Each bone is turned through AimBone, which points
 * it at a position and then uses TwistToward to roll it about that direction. The results are
 * written into the bones at once, so later steps read the transforms that earlier ones left.
 */
#include "common/scene/model/s3d_model_ik.h"

#include <algorithm>
#include <cmath>

#include "common/graphics/s3d/mgl_matrix3d.h"

namespace MirelGL {

namespace {

void IkNormalize(S3DVector& v) {
    const double l = v.Length();
    if (l > 0.0) {
        v = v * (1.0 / l);
    }
}

S3DMatrix IkTranspose(const S3DMatrix& m) {
    S3DMatrix t;
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            t.m[r][c] = m.m[c][r];
        }
    }
    return t;
}

}  // namespace

S3DMatrix TwistToward(const S3DMatrix& m, const S3DVector& axis, double rWeight,
                      const S3DMatrix& target) {
    S3DMatrix f;
    // The rotation brings the axis onto z, so that the twist can be read from the upper left 2x2
    // part of each matrix.
    mglRotateMatrix3DByAngleOn(f.Data(), axis.Data());
    const S3DMatrix x = f * m;
    const S3DMatrix y = f * target;
    double cx = x.m[0][0] + x.m[1][1];
    double sx = x.m[1][0] - x.m[0][1];
    double cy = y.m[0][0] + y.m[1][1];
    double sy = y.m[1][0] - y.m[0][1];
    const double lx = std::sqrt(cx * cx + sx * sx);
    const double ly = std::sqrt(cy * cy + sy * sy);
    // With so short a vector the twist angle is ill defined, and m is returned as it came. The
    // negated comparisons catch a NaN too.
    if (!(lx >= 0.1) || !(ly >= 0.1)) {
        return m;
    }
    cx /= lx;
    sx /= lx;
    cy /= ly;
    sy /= ly;
    double c = cx * cy + sx * sy;
    double s = cx * sy - sx * cy;
    if (rWeight < 1.0) {
        const bool negative = s < 0.0;
        // The weight scales 1 - cosine, not the angle: a twist of 90 degrees at weight 0.5 gives c
        // = 0.5, which is 60 degrees. The sine is rebuilt from c with its old sign.
        c = 1.0 - (1.0 - c) * rWeight;
        s = std::sqrt(std::max(0.0, 1.0 - c * c));
        if (negative) {
            s = -s;
        }
    }
    S3DMatrix z;
    z.m[0][0] = c;
    z.m[0][1] = -s;
    z.m[1][0] = s;
    z.m[1][1] = c;
    // F is a rotation: its inverse is its transpose
    return IkTranspose(f) * (z * x);
}

void AimBone(S3DModelBoneSpace* pBone, S3DModelBoneSpace* pChild, const S3DVector& point,
             const S3DMatrix& targetMatrix, double rWeight) {
    S3DMatrix mb;
    S3DVector ob;
    pBone->GetModelTransform(mb, ob);
    S3DMatrix mc;
    S3DVector oc;
    pChild->GetModelTransform(mc, oc);
    const S3DVector toPoint = point - ob;
    S3DMatrix r;
    // The turn is taken from the child's present direction, so both transforms must be read before
    // the bone is changed.
    r.SetRotationBetween(oc - ob, toPoint);
    pBone->SetModelMatrix(TwistToward(r * mb, toPoint, rWeight, targetMatrix));
}

bool SolveIKStep(S3DModelBoneSpace* pEnd, const S3DVector& target, const S3DMatrix& targetMatrix,
                 S3DModelBoneSpace* pJoint, double rWeight) {
    if (pJoint == pEnd) {
        return true;
    }
    S3DModelBoneSpace* pRoot = pJoint->GetParentBone();
    if (pRoot == nullptr) {
        S3DMatrix mj;
        S3DVector oj;
        pJoint->GetModelTransform(mj, oj);
        const S3DVector d = target - oj;
        S3DMatrix r;
        r.SetRotationBetween(pJoint->m_handle, d);
        pJoint->SetModelMatrix(TwistToward(r, d, rWeight, targetMatrix));
        return true;
    }
    S3DMatrix mr;
    S3DVector orr;
    pRoot->GetModelTransform(mr, orr);
    S3DMatrix scratch;
    S3DVector oj;
    S3DVector oe;
    pJoint->GetTransformFrom(pRoot, scratch, oj, mr, orr);
    pEnd->GetTransformFrom(pRoot, scratch, oe, mr, orr);
    const double l1 = (oj - orr).Length();
    const double l2 = (oe - oj).Length();
    const double d = (target - orr).Length();
    const double w2 = rWeight * rWeight;
    // Lengths of 3 and 2 cannot reach a distance of 6, so both bones are aimed straight at the
    // target. False tells SolveIK to try the next parent.
    if (d >= l1 + l2) {
        AimBone(pRoot, pJoint, target, targetMatrix, w2);
        AimBone(pJoint, pEnd, target, targetMatrix, rWeight);
        return false;
    }
    if (!(d >= 1e-8)) {
        // the target sits on the root joint: no direction to aim along
        return true;
    }
    // Law of cosines: with l1 = 3, l2 = 4 and d = 5, a is 1.8 along the line to the target and h
    // is 2.4 beside it.
    double a = (l1 * l1 + d * d - l2 * l2) / (2.0 * d);
    double h = std::sqrt(std::max(0.0, l1 * l1 - a * a));
    double reach = d;
    bool folded = false;
    const double shorter = std::min(l1, l2);
    if (d < l1 + l2 - shorter) {
        // When the target is nearer than the longer bone's length, h is kept to at least a quarter
        // of the shorter one. Such a fold also returns false.
        const double g = 0.25 * shorter;
        if (h < g) {
            h = g;
            a = std::sqrt(std::fabs(l1 * l1 - g * g));
            if (l2 > l1) {
                a = -a;
            }
            reach = std::sqrt(std::fabs(l2 * l2 - g * g)) + a;
            folded = true;
        }
    }
    S3DVector u = target - orr;
    IkNormalize(u);
    S3DVector e;
    if ((pJoint->m_ikFlags & S3DModelBoneSpace::ikFlagBendDirection) != 0) {
        const S3DVector bend(pJoint->m_bendDirection[0], pJoint->m_bendDirection[1],
                             pJoint->m_bendDirection[2]);
        e = TwistToward(mr, target - orr, w2, targetMatrix) * bend;
    } else {
        const S3DVector side = oj - orr;
        const S3DVector perp = side - u * side.Dot(u);
        if (perp.Dot(perp) < 1e-8) {
            e = S3DVector(-mr.m[0][2], -mr.m[1][2], -mr.m[2][2]);
        } else {
            e = perp * -1.0;
        }
    }
    // Removing the part along u makes e perpendicular to the line, as the offset h requires.
    // Without a bend direction e points away from the joint's present side, so subtracting it
    // keeps that side.
    e = e - u * e.Dot(u);
    IkNormalize(e);
    AimBone(pRoot, pJoint, orr + u * a - e * h, targetMatrix, w2);
    AimBone(pJoint, pEnd, orr + u * reach, targetMatrix, rWeight);
    return !folded;
}

void SolveIK(S3DModelBoneSpace* pEnd, const S3DVector& target, const S3DMatrix& targetMatrix,
             uint32_t nJoints, double rTwistWeight) {
    if (pEnd == nullptr) {
        return;
    }
    double w = rTwistWeight;
    S3DModelBoneSpace* pJoint = pEnd;
    for (uint32_t i = 0; i < nJoints; ++i) {
        pJoint = pJoint->GetParentBone();
        if (pJoint == nullptr ||
            (pJoint->m_boneFlags & S3DModelBoneSpace::boneFlagTrackPosition) != 0) {
            break;
        }
        const bool done = SolveIKStep(pEnd, target, targetMatrix, pJoint, w);
        // The twist fades along the chain: a weight of 0.5 gives 0.5, 0.25 and 0.125 for
        // successive joints.
        w *= rTwistWeight;
        if (done) {
            break;
        }
    }
    // Set last, because turning the parents also moves the end bone.
    pEnd->SetModelMatrix(targetMatrix);
}

}  // namespace MirelGL
