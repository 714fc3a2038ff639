// The bone IK solver: reachable targets against the law of cosines (glm),
// the stops of the climb, out of reach, the folded chain, the bend side,
// the single-bone case, the twist and a target on the root joint.
#include "common/scene/model/s3d_model_ik.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <glm/glm.hpp>
#include <random>

#include "common/scene/s3d_scene_test_support.h"

using namespace MirelGL;
using namespace scene_test;

namespace {

// plain space -> root bone r -> joint J (2 along y) -> end E (1.5 along y)
struct IkChain {
    S3DScene::Space plain;
    S3DModelBoneSpace root;
    S3DModelBoneSpace joint;
    S3DModelBoneSpace end;

    IkChain() {
        plain.AddSpace(&root);
        root.AddSpace(&joint);
        joint.AddSpace(&end);
        root.m_position = {0.5, -1.0, 0.25};
        joint.m_position = {0, 2, 0};
        end.m_position = {0, 1.5, 0};
        joint.m_handle = {0, 1.5, 0};
        root.m_handle = {0, 2, 0};
    }
    static S3DVector Origin(const S3DModelBoneSpace& b) {
        S3DMatrix m;
        S3DVector t;
        b.GetModelTransform(m, t);
        return t;
    }
    static S3DMatrix Model(const S3DModelBoneSpace& b) {
        S3DMatrix m;
        S3DVector t;
        b.GetModelTransform(m, t);
        return m;
    }
};

glm::dvec3 IkGlm(const S3DVector& v) {
    return {v.x, v.y, v.z};
}

// Distance of a point from the line through o along the unit direction u.
double IkLineDistance(const S3DVector& point, const S3DVector& o, const S3DVector& target) {
    const glm::dvec3 u = glm::normalize(IkGlm(target) - IkGlm(o));
    const glm::dvec3 d = IkGlm(point) - IkGlm(o);
    return glm::length(d - glm::dot(d, u) * u);
}

}  // namespace

TEST(S3DModelIK, ReachableTargetsMeetTheTipAndTheLawOfCosines) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    std::uniform_real_distribution<double> reach(0.6, 3.4);
    for (int i = 0; i < 200; ++i) {
        IkChain c;
        c.root.m_matrix = RotationMatrix({unit(rng), unit(rng), unit(rng) + 2.0}, unit(rng));
        c.joint.m_matrix = RotationMatrix({1, 0, 0}, 0.3 * unit(rng) + 0.2);
        const S3DVector o = IkChain::Origin(c.root);
        S3DVector dir(unit(rng), unit(rng), unit(rng));
        dir = dir * (1.0 / dir.Length());
        // beyond the longer bone minus the shorter one, so that no fold
        // is needed
        const double d = 0.6 + (reach(rng) - 0.6) * (2.9 / 2.8);
        const S3DVector p = o + dir * d;
        const S3DMatrix t = RotationMatrix({unit(rng), 1, unit(rng)}, unit(rng));
        SolveIK(&c.end, p, t, 1, 0.5);
        const S3DVector oj = IkChain::Origin(c.joint);
        const S3DVector oe = IkChain::Origin(c.end);
        if (d >= 0.5 + 1e-3) {
            EXPECT_LT((oe - p).Length(), 1e-6) << "round " << i << " d " << d;
            const glm::dvec3 toRoot = IkGlm(o) - IkGlm(oj);
            const glm::dvec3 toEnd = IkGlm(oe) - IkGlm(oj);
            const double elbow = std::acos(glm::dot(glm::normalize(toRoot), glm::normalize(toEnd)));
            const double law =
                std::acos(std::clamp((4.0 + 2.25 - d * d) / (2.0 * 2.0 * 1.5), -1.0, 1.0));
            EXPECT_NEAR(elbow, law, 1e-6) << "round " << i;
            // the bone lengths are kept
            EXPECT_NEAR(glm::length(toRoot), 2.0, 1e-9);
            EXPECT_NEAR(glm::length(toEnd), 1.5, 1e-9);
        }
        EXPECT_TRUE(MatrixNear(IkChain::Model(c.end), t, 1e-9));
    }
}

TEST(S3DModelIK, NoClimbOnlySetsTheEndMatrix) {
    const S3DMatrix t = RotationMatrix({0, 0, 1}, 0.7);
    struct Case {
        const char* name;
        uint32_t nJoints;
        uint32_t jointFlags;
    };
    const Case cases[] = {
        {"count 0", 0, 0},
        {"track_pos parent stops the climb", 3, S3DModelBoneSpace::boneFlagTrackPosition},
    };
    for (const Case& k : cases) {
        IkChain c;
        c.joint.m_boneFlags = k.jointFlags;
        const S3DMatrix rootBefore = c.root.m_matrix;
        const S3DMatrix jointBefore = c.joint.m_matrix;
        SolveIK(&c.end, {3, 0, 0}, t, k.nJoints, 1.0);
        EXPECT_TRUE(MatrixNear(c.root.m_matrix, rootBefore, 0.0)) << k.name;
        EXPECT_TRUE(MatrixNear(c.joint.m_matrix, jointBefore, 0.0)) << k.name;
        EXPECT_TRUE(MatrixNear(IkChain::Model(c.end), t, 1e-12)) << k.name;
    }
    // an end bone under a plain space: only its matrix
    S3DScene::Space plain;
    S3DModelBoneSpace lone;
    plain.AddSpace(&lone);
    lone.m_position = {1, 2, 3};
    SolveIK(&lone, {5, 5, 5}, t, 4, 1.0);
    EXPECT_TRUE(MatrixNear(lone.m_matrix, t, 0.0));
    EXPECT_TRUE(VectorNear(lone.m_position, {1, 2, 3}, 0.0));
}

TEST(S3DModelIK, OutOfReachStraightensTowardTheTargetAndGoesOn) {
    IkChain c;
    c.joint.m_matrix = RotationMatrix({1, 0, 0}, 0.8);
    const S3DVector o = IkChain::Origin(c.root);
    const S3DVector p = o + S3DVector(6, 2, -1);
    EXPECT_FALSE(SolveIKStep(&c.end, p, S3DMatrix(), &c.joint, 1.0));
    EXPECT_LT(IkLineDistance(IkChain::Origin(c.joint), o, p), 1e-9);
    EXPECT_LT(IkLineDistance(IkChain::Origin(c.end), o, p), 1e-9);
    // the climb goes on to the next joint: the root then aims at the target
    // too (its parent is no bone space: the single-bone case ends it)
    IkChain d;
    SolveIK(&d.end, p, S3DMatrix(), 3, 1.0);
    EXPECT_LT(IkLineDistance(IkChain::Origin(d.end), IkChain::Origin(d.root), p), 1e-9);
}

TEST(S3DModelIK, FoldedChainKeepsAQuarterOfTheShorterBoneAndGoesOn) {
    IkChain c;
    const S3DVector o = IkChain::Origin(c.root);
    const S3DVector p = o + S3DVector(0, 0.5, 0);  // straight chain, target close
    EXPECT_FALSE(SolveIKStep(&c.end, p, S3DMatrix(), &c.joint, 1.0));
    const S3DVector oj = IkChain::Origin(c.joint);
    EXPECT_GE(IkLineDistance(oj, o, p), 0.25 * 1.5 - 1e-9);
    EXPECT_NEAR((oj - o).Length(), 2.0, 1e-9);
    for (const double* v : {&oj.x, &oj.y, &oj.z}) {
        EXPECT_TRUE(std::isfinite(*v));
    }
}

TEST(S3DModelIK, BendDirectionSendsTheJointToTheOppositeSide) {
    struct Case {
        uint32_t ikFlags;
        float bend[3];
        int axis;  // component of the joint's origin that carries the bend
        double sign;
    };
    const Case cases[] = {
        {S3DModelBoneSpace::ikFlagBendDirection, {1, 0, 0}, 0, -1.0},
        {S3DModelBoneSpace::ikFlagBendDirection, {-1, 0, 0}, 0, 1.0},
        // without the flag a straight chain bends against the root's
        // third column: e = -(0, 0, 1), goal o + a.u - h.e
        {0, {1, 0, 0}, 2, 1.0},
    };
    for (const Case& k : cases) {
        IkChain c;
        c.root.m_position = {};
        c.joint.m_ikFlags = k.ikFlags;
        std::copy(k.bend, k.bend + 3, c.joint.m_bendDirection);
        const S3DVector p(0, 2.5, 0);
        EXPECT_TRUE(SolveIKStep(&c.end, p, S3DMatrix(), &c.joint, 0.0));
        const S3DVector oj = IkChain::Origin(c.joint);
        // a = (4 + 6.25 - 2.25) / 5 = 1.6, h = 1.2
        EXPECT_NEAR(oj.Data()[k.axis], k.sign * 1.2, 1e-9);
        EXPECT_NEAR(oj.y, 1.6, 1e-9);
        EXPECT_LT((IkChain::Origin(c.end) - p).Length(), 1e-9);
    }
}

TEST(S3DModelIK, SingleBoneIgnoresTheOldMatrix) {
    const S3DVector p(3, 1, -2);
    S3DMatrix results[2];
    const S3DMatrix olds[2] = {S3DMatrix(), RotationMatrix({1, 2, 3}, 1.1)};
    for (int i = 0; i < 2; ++i) {
        IkChain c;
        c.joint.m_handle = {0, 1, 0};
        c.joint.m_matrix = olds[i];
        EXPECT_TRUE(SolveIKStep(&c.end, p, S3DMatrix(), &c.root, 0.0));
        results[i] = c.root.m_matrix;
    }
    EXPECT_TRUE(MatrixNear(results[0], results[1], 1e-12));
    S3DMatrix r;
    r.SetRotationBetween({0, 2, 0}, p - S3DVector(0.5, -1.0, 0.25));
    EXPECT_TRUE(MatrixNear(results[0], r, 1e-12));
}

TEST(S3DModelIK, TwistTowardWeights) {
    const S3DVector axis(0, 0, 1);
    const S3DMatrix target = RotationMatrix({0, 0, 1}, 0.8);
    const S3DMatrix m = RotationMatrix({0, 0, 1}, 0.2);
    struct Case {
        double w;
        double angle;
    };
    const Case cases[] = {{0.0, 0.2}, {1.0, 0.8}, {2.0, 0.8}};
    for (const Case& k : cases) {
        EXPECT_TRUE(MatrixNear(TwistToward(m, axis, k.w, target),
                               RotationMatrix({0, 0, 1}, k.angle), 1e-12))
            << k.w;
    }
    // half weight: c = 1 - (1 - cos 0.6) / 2
    const double c = 1.0 - (1.0 - std::cos(0.6)) * 0.5;
    EXPECT_TRUE(MatrixNear(TwistToward(m, axis, 0.5, target),
                           RotationMatrix({0, 0, 1}, 0.2 + std::acos(c)), 1e-12));
    // a matrix looking along the axis has no twist to measure
    S3DMatrix flip;
    flip.m[1][1] = -1.0;
    flip.m[2][2] = -1.0;
    flip.m[0][0] = 1.05;  // the pair (1.05 - 1, 0) is shorter than 0.1
    EXPECT_TRUE(MatrixNear(TwistToward(flip, axis, 1.0, target), flip, 0.0));
    EXPECT_TRUE(MatrixNear(TwistToward(m, axis, 1.0, flip), m, 0.0));
}

TEST(S3DModelIK, TargetOnTheRootJointLeavesTheBones) {
    IkChain c;
    c.joint.m_matrix = RotationMatrix({1, 0, 0}, 0.4);
    const S3DMatrix rootBefore = c.root.m_matrix;
    const S3DMatrix jointBefore = c.joint.m_matrix;
    EXPECT_TRUE(SolveIKStep(&c.end, IkChain::Origin(c.root), S3DMatrix(), &c.joint, 1.0));
    EXPECT_TRUE(MatrixNear(c.root.m_matrix, rootBefore, 0.0));
    EXPECT_TRUE(MatrixNear(c.joint.m_matrix, jointBefore, 0.0));
}
