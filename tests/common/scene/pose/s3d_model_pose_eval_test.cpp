// Pose binding and evaluation: the time-to-frame mapping, joint sampling,
// the blend into bones (checked against glm), morph, mesh and material
// application through a recording double, and rebinding after a reload.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <glm/glm.hpp>
#include <glm/gtc/quaternion.hpp>

#include "common/graphics/s3d/s3d_material.h"
#include "common/scene/model/s3d_model_test_double.h"
#include "common/scene/pose/s3d_model_pose.h"

using namespace MirelGL;
using namespace model_test;

namespace {

// The pose holds the new joint from here on. The returned pointer is for filling its tracks and
// rest values.
S3DModelPose::Joint* EvalAddJoint(S3DModelPose& pose, const char16_t* pwszName) {
    return pose.AddJoint(pwszName, new S3DModelPose::Joint());
}

// Adds a bone without weights directly under the root space and enters it by name, which is what a
// pose's joints are matched with.
S3DModelBoneSpace* EvalAddBone(S3DModelBuffer& model, const char16_t* pwszName) {
    auto* pBone = new S3DModelBoneSpace();
    pBone->m_modelBuffer = &model;
    model.m_rootSpace.AddSpace(pBone);
    model.m_bones.SetAt(pwszName, pBone);
    return pBone;
}

// A model with one mesh (group "face", meshes 0 to 0) whose morph names are
// given, with its morph targets allocated.
void EvalMorphModel(RecordingModel& model, const std::vector<std::u16string>& names) {
    const S3DFloatVector4 p[3] = {{0, 0, 0, 0}, {1, 0, 0, 0}, {0, 1, 0, 0}};
    const uint32_t idx[3] = {0, 1, 2};
    model.AddIndexedTriangleList(nullptr, 0, 1, 3, p, nullptr, nullptr, nullptr, idx);
    for (const auto& n : names) {
        // The order of the names fixes the target numbers: with "blink" and "smile" given, blink
        // is target 0 and smile target 1. Names go to mesh 0, even when the model already has one.
        model.m_meshes.GetAt(0)->m_morphNames.Add(new SSystem::SString(n.c_str()));
        auto* pMorph = new S3DModelBuffer::MorphMesh();
        pMorph->m_vertexCount = 3;
        pMorph->m_positions.SetCount(3);
        model.AddMorphMesh(n.c_str(), pMorph);
    }
    // Has to follow the names and morph meshes, since the number of targets to allocate comes from
    // them.
    model.BindMorphMeshes();
    model.m_meshGroups.SetAt(u"face", new S3DModelBuffer::MeshGroup());
    // Setting up logs calls of its own. Clearing them lets a test compare the log with just what
    // the pose did.
    model.Recorder().calls.clear();
}

}  // namespace

// The frame position is the time's share of the duration times (frames - 1), held within the first
// and last frame. For 0.25 s of 1000 ms and 11 frames this is 0.25 * 10 = 2.5: frames 2 and 3 with
// a fraction of 0.5.
TEST(S3DModelPoseEval, FramePositions) {
    struct Case {
        // In milliseconds, while t is in seconds. A duration of 0, like a time that is not a
        // number, gives the start of the track, and fewer than two frames give frame 0 for both
        // ends.
        uint32_t duration;
        double t;
        uint32_t frames;
        int32_t lower, upper;
        double fraction;
    } cases[] = {
        {1000, 0.0, 5, 0, 1, 0.0},
        {1000, 1.0, 5, 4, 4, 0.0},
        {1000, -0.5, 5, 0, 0, 0.0},
        {1000, 3.0, 5, 4, 4, 0.0},
        {1000, 0.5, 2, 0, 1, 0.5},
        {1000, 0.25, 11, 2, 3, 0.5},
        {1000, 0.5, 0, 0, 0, 0.0},
        {1000, 0.5, 1, 0, 0, 0.0},
        {0, 0.7, 5, 0, 1, 0.0},
        {1000, NAN, 5, 0, 1, 0.0},
        // frame positions are 32-bit: more than 2^31 frames map as 2^31
        {1000, 0.5, 0xFFFFFFFFu, 1073741823, 1073741824, 0.5},
        {1000, 1.0, 0xFFFFFFFFu, INT32_MAX, INT32_MAX, 0.0},
        {1000, 0.5, 0x80000001u, 1073741823, 1073741824, 0.5},
        {1000, 0.5, 0x80000000u, 1073741823, 1073741824, 0.5},
    };
    for (const Case& c : cases) {
        S3DModelPose pose;
        pose.m_metaInfo.m_duration = c.duration;
        S3DModelPose::FramePosition p;
        pose.GetFramePosition(c.t, p, c.frames);
        // At the last frame lower and upper are equal, so that no frame past the end is touched.
        // At the start they are 0 and 1 with a fraction of 0.
        EXPECT_EQ(p.m_lowerFrame, c.lower) << c.t << " " << c.frames;
        EXPECT_EQ(p.m_upperFrame, c.upper) << c.t << " " << c.frames;
        EXPECT_DOUBLE_EQ(p.m_fraction, c.fraction) << c.t << " " << c.frames;
    }
}

// Matrix frames are divided by their element 15, unless that is 0, in which case they are taken as
// they stand.
TEST(S3DModelPoseEval, MatrixFramesAreDividedByElementFifteen) {
    for (float a15 : {2.0f, 0.0f}) {
        S3DModelPose pose;
        pose.m_metaInfo.m_duration = 1000;
        S3DModelPose::Joint joint;
        // Row-major, with the offset in elements 3, 7 and 11: (4, 6, 8) before the division.
        const float frame[16] = {2, 0, 0, 4, 0, 2, 0, 6, 0, 0, 2, 8, 0, 0, 0, a15};
        // Two equal frames, so that blending between them leaves the values as they are.
        for (int k = 0; k < 2; ++k) {
            for (float f : frame)
                joint.m_matrixTrack.AddElement(f);
        }
        // A half turn about x. If the rotation track were read beside the matrix track, w would
        // come out as 0 and not 1.
        joint.m_rotationTrack.AddElement(S3DQuaternion(0, 1, 0, 0));  // not read
        joint.m_rotationTrack.AddElement(S3DQuaternion(0, 1, 0, 0));
        S3DDecomposedTransform t;
        S3DVector o;
        double b = 0;
        pose.SampleJoint(t, o, b, joint, 0.0);
        // For a corner of 2 the zoom becomes 1 and the offset (2, 3, 4). For 0 they stay 2 and (4,
        // 6, 8).
        const double d = a15 == 2.0f ? 0.5 : 1.0;
        EXPECT_NEAR(t.m_scale[0], 2 * d, 1e-12);
        EXPECT_NEAR(t.m_rotation.w, 1.0, 1e-12);
        EXPECT_DOUBLE_EQ(o.x, 4 * d);
        EXPECT_DOUBLE_EQ(o.z, 8 * d);
        EXPECT_EQ(b, 1.0);  // the rest physics blend
    }
}

// Samples a joint half way through two-frame tracks, and shows that a track of one frame is passed
// over in favour of the rest value.
TEST(S3DModelPoseEval, TrackSamplingAndRestValues) {
    S3DModelPose pose;
    pose.m_metaInfo.m_duration = 1000;
    S3DModelPose::Joint joint;
    // q and -q: the plain blend passes through zero length at the middle
    joint.m_rotationTrack.AddElement(S3DQuaternion(0.6, 0.8, 0, 0));
    joint.m_rotationTrack.AddElement(S3DQuaternion(-0.6, -0.8, 0, 0));
    joint.m_zoomTrack.AddElement(S3DVector(1, 1, 1));  // one frame: the rest zoom
    // Tells the two sources apart: 3 comes from the rest values, while the track's single frame
    // would give 1.
    joint.m_rest.m_zoom[1] = 3.0;
    joint.m_offsetTrack.AddElement(S3DVector(0, 0, 0));
    joint.m_offsetTrack.AddElement(S3DVector(2, 4, 6));
    joint.m_physBlendTrack.AddElement(0.0f);
    joint.m_physBlendTrack.AddElement(0.5f);
    S3DDecomposedTransform t;
    S3DVector o;
    double b = 0;
    pose.SampleJoint(t, o, b, joint, 0.5);
    // 0.6 * 0.5 - 0.6 * 0.5 = 0, and likewise for x. A rotation of no length is left as it is,
    // since scaling it to length 1 would divide by zero.
    EXPECT_EQ(t.m_rotation.w, 0.0);
    EXPECT_EQ(t.m_rotation.x, 0.0);
    EXPECT_EQ(t.m_scale[1], 3.0);
    // Half way from (0, 0, 0) to (2, 4, 6) y is 2, and the physics blend half way from 0 to 0.5 is
    // 0.25.
    EXPECT_DOUBLE_EQ(o.y, 2.0);
    EXPECT_DOUBLE_EQ(b, 0.25);
    // a one-frame rotation track takes the rest rotation
    S3DModelPose::Joint one;
    one.m_rotationTrack.AddElement(S3DQuaternion(0, 1, 0, 0));
    one.m_rest.m_rotation = S3DQuaternion(0, 0, 1, 0);
    S3DDecomposedTransform t1;
    pose.SampleJoint(t1, o, b, one, 0.0);
    // The rest rotation has y = 1, the track's frame x = 1, so this shows which one was taken.
    EXPECT_EQ(t1.m_rotation.y, 1.0);
}

// Follows one joint through both blends: first between the frames of its tracks, then by the
// weight from the bone's present state to that sample. The expected values are worked out with
// glm.
TEST(S3DModelPoseEval, JointBlendMatchesGlm) {
    S3DModelBuffer model;
    S3DModelBoneSpace* pBone = EvalAddBone(model, u"arm");
    const glm::dquat q0 = glm::normalize(glm::dquat(0.9, 0.1, 0.3, -0.2));
    const glm::dvec3 s0(1.5, 0.5, 2.0);
    const glm::dmat3 r0 = glm::mat3_cast(q0);
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            // Gives the bone a rotation times a zoom: column c of the rotation is scaled by s0[c].
            // glm indexes the column first, hence r0[c][r] for row r. Applying the pose has to
            // take the two apart again to blend them.
            pBone->m_matrix.m[r][c] = r0[c][r] * s0[c];
        }
    }
    pBone->m_positionOffset = S3DVector(1, 2, 3);
    pBone->m_physWeight = 0.5;

    S3DModelPose pose;
    pose.m_metaInfo.m_duration = 1000;
    S3DModelPose::Joint* pJoint = EvalAddJoint(pose, u"arm");
    const glm::dquat qa = glm::normalize(glm::dquat(0.8, 0.4, 0.2, 0.1));
    const glm::dquat qb = glm::normalize(glm::dquat(0.7, -0.1, 0.5, 0.3));
    pJoint->m_rotationTrack.AddElement(S3DQuaternion(qa.w, qa.x, qa.y, qa.z));
    pJoint->m_rotationTrack.AddElement(S3DQuaternion(qb.w, qb.x, qb.y, qb.z));
    pJoint->m_zoomTrack.AddElement(S3DVector(1, 1, 1));
    pJoint->m_zoomTrack.AddElement(S3DVector(2, 3, 1));
    pJoint->m_offsetTrack.AddElement(S3DVector(0, 0, 0));
    pJoint->m_offsetTrack.AddElement(S3DVector(4, 4, 4));
    // There is no physics blend track, so this rest value is the one blended towards.
    pJoint->m_rest.m_physBlend = 0.0;

    // The time lies a quarter of the way through a duration of 1 s, and with two frames the frame
    // position is 0.25 as well.
    const double w = 0.3, t = 0.25;
    // Binding comes first: applying uses the bones found here and looks up no names itself.
    pose.BindModel(&model);
    pose.ApplyJointAnimation(w, t, &model);
    EXPECT_TRUE(model.m_bonesChanged);

    const glm::dquat qs = glm::normalize(glm::mix(qa, qb, 0.25));  // componentwise lerp
    // Between frames the rotation is mixed component by component and brought to length 1
    // afterwards. The slerp belongs to the second blend, from the bone's rotation.
    const glm::dquat qSampled(qa.w + (qb.w - qa.w) * 0.25, qa.x + (qb.x - qa.x) * 0.25,
                              qa.y + (qb.y - qa.y) * 0.25, qa.z + (qb.z - qa.z) * 0.25);
    (void)qs;
    const glm::dquat qExpected = glm::slerp(q0, glm::normalize(qSampled), w);
    // The sampled zoom at 0.25 is (1.25, 1.5, 1), from (1, 1, 1) and (2, 3, 1). It is then mixed
    // with the bone's own zoom by the weight.
    const glm::dvec3 sExpected = glm::mix(s0, glm::dvec3(1.25, 1.5, 1.0), w);
    const glm::dmat3 rExpected = glm::mat3_cast(qExpected);
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            EXPECT_NEAR(pBone->m_matrix.m[r][c], rExpected[c][r] * sExpected[c], 1e-6)
                << r << "," << c;
        }
    }
    // The sampled offset is 4 * 0.25 = 1 on each axis. For z this gives 3 + (1 - 3) * 0.3 = 2.4.
    const glm::dvec3 oExpected = glm::mix(glm::dvec3(1, 2, 3), glm::dvec3(1, 1, 1), w);
    EXPECT_NEAR(pBone->m_positionOffset.x, oExpected.x, 1e-6);
    EXPECT_NEAR(pBone->m_positionOffset.z, oExpected.z, 1e-6);
    // From 0.5 towards the rest value 0 with a weight of 0.3: 0.5 * 0.7 = 0.35.
    EXPECT_NEAR(pBone->m_physWeight, 0.5 * (1 - w), 1e-12);
}

// A weight above 0.99999999 counts as full and replaces the bone's state instead of blending with
// it.
TEST(S3DModelPoseEval, FullWeightThreshold) {
    for (double w : {0.999999995, 0.9999999}) {
        S3DModelBuffer model;
        S3DModelBoneSpace* pBone = EvalAddBone(model, u"arm");
        pBone->m_positionOffset = S3DVector(100, 0, 0);
        S3DModelPose pose;
        pose.m_metaInfo.m_duration = 1000;
        EvalAddJoint(pose, u"arm");  // rest offset 0
        pose.BindModel(&model);
        pose.ApplyJointAnimation(w, 0.0, &model);
        if (w > 0.99999999) {
            // Exactly 0: with a blend, a remainder of about 100 * 5e-9 = 5e-7 would be left. At
            // weight 0.9999999 the remainder of about 1e-5 has to be there.
            EXPECT_EQ(pBone->m_positionOffset.x, 0.0);
        } else {
            EXPECT_GT(pBone->m_positionOffset.x, 0.0);
        }
    }
}

// Shows when names are looked up: on the first binding, after InvalidateBinding and after the
// model was cleared, but not when the same unchanged model is bound again.
TEST(S3DModelPoseEval, LocalJointAndRebinding) {
    S3DModelBuffer model;
    S3DModelPose pose;
    EvalAddJoint(pose, u"@local");
    EvalAddJoint(pose, u"arm");
    pose.BindModel(&model);
    EXPECT_EQ(pose.GetBoundModel(), &model);
    // No bone is called "@local" yet, so the joint falls back to the model's local space. "arm"
    // has no such fallback and stays unbound.
    EXPECT_EQ(pose.m_jointBindings[0], &model.m_localSpace);
    EXPECT_EQ(pose.m_jointBindings[1], nullptr);
    // the same model again: nothing is looked up afresh
    S3DModelBoneSpace* pArm = EvalAddBone(model, u"arm");
    // Both bones come after the first binding, so the next two steps can tell whether the names
    // were looked up again.
    S3DModelBoneSpace* pLocal = EvalAddBone(model, u"@local");
    pose.BindModel(&model);
    EXPECT_EQ(pose.m_jointBindings[1], nullptr);
    // Drops the model and the bindings, so the same model counts as a new one at the next
    // BindModel.
    pose.InvalidateBinding();
    EXPECT_EQ(pose.GetBoundModel(), nullptr);
    EXPECT_EQ(pose.m_jointBindings.GetLength(), 0u);
    pose.BindModel(&model);
    EXPECT_EQ(pose.m_jointBindings[0], pLocal);  // a bone of that name wins
    EXPECT_EQ(pose.m_jointBindings[1], pArm);
    // clearing the model moves its generation on: the next bind resolves again
    model.ClearBuffer();
    pose.BindModel(&model);
    // The cleared model has no bones left, so the pointers taken before are no longer to be used
    // and "@local" falls back to the local space again.
    EXPECT_EQ(pose.m_jointBindings[0], &model.m_localSpace);
    EXPECT_EQ(pose.m_jointBindings[1], nullptr);
}

namespace {

// Stands in for a file reader: it never touches the file argument, so the tests can pass null, and
// returning 0 reports success.
int EvalReloadLoader(S3DModelBuffer* pModel, SSystem::SFileInterface*) {
    // a different skeleton each time: fresh bone objects
    EvalAddBone(*pModel, u"root");
    // Sets the position and not the position offset. The offset, which the pose writes, therefore
    // starts at 0 on each fresh arm.
    EvalAddBone(*pModel, u"arm")->m_position = S3DVector(0, 1, 0);
    pModel->m_meshGroups.SetAt(u"face", new S3DModelBuffer::MeshGroup());
    return 0;
}

}  // namespace

TEST(S3DModelPoseEval, ReloadedModelIsBoundAgain) {
    // The loader setting is shared by all models, so the former one is kept and put back at the
    // end of the test.
    const S3DModelLoaderFunction pfnOld =
        S3DModelBuffer::SetModelLoader(s3dModelFormBinary, EvalReloadLoader);
    S3DModelBuffer model;
    // This type name selects the binary form, for which the loader above was just set.
    ASSERT_EQ(model.ReadModel(nullptr, u"application/x-mdfx"), 0);
    S3DModelPose pose;
    pose.m_metaInfo.m_duration = 1000;
    S3DModelPose::Joint* pJoint = EvalAddJoint(pose, u"arm");
    // The joint has no tracks, so its sample at any time is this rest offset.
    pJoint->m_rest.m_offset[0] = 5.0;
    auto* pSelector = new S3DModelPose::MeshSelector();
    pSelector->m_visible = true;
    pose.AddMeshSelector(u"face", pSelector);
    pose.BindModel(&model);
    pose.ApplyJointAnimation(0.5, 0.0, &model);
    ASSERT_EQ(model.ReadModel(nullptr, u"application/x-mdfx"), 0);  // frees the old bones
    pose.BindModel(&model);
    // Works on the arm made by the second read. Going by the first read's binding would write to a
    // freed bone and leave this one at 0.
    pose.ApplyJointAnimation(1.0, 0.0, &model);
    // The mesh groups were replaced by the reload as well, so the selector has to go through the
    // new binding too.
    pose.ApplyMeshSelector(0.0, &model);
    EXPECT_EQ(model.FindBoneSpace(u"arm")->m_positionOffset.x, 5.0);
    // without binding again, a stale binding is never used
    ASSERT_EQ(model.ReadModel(nullptr, u"application/x-mdfx"), 0);
    // The pose still holds bindings from before this read. The call must do nothing, so the new
    // arm keeps its offset of 0.
    pose.ApplyJointAnimation(1.0, 0.0, &model);
    EXPECT_EQ(model.FindBoneSpace(u"arm")->m_positionOffset.x, 0.0);
    S3DModelBuffer::SetModelLoader(s3dModelFormBinary, pfnOld);
}

// A morphing without weights applies its one named target with weight 1.
TEST(S3DModelPoseEval, MorphingWithoutWeightsAppliesItsTarget) {
    struct Case {
        const char16_t* target;
        // Target 1 is "smile", the second name of the mesh. A name the mesh does not have gives
        // -1, the base shape.
        const char* expected;
    } cases[] = {
        {u"smile", "SetMorphingApplication 0 1:1.000000"},
        {u"", "SetMorphingApplication 0 -1:1.000000"},
        {u"unknown", "SetMorphingApplication 0 -1:1.000000"},
    };
    for (const Case& c : cases) {
        RecordingModel model;
        EvalMorphModel(model, {u"blink", u"smile"});
        S3DModelPose pose;
        auto* pMorphing = new S3DModelPose::Morphing();
        pMorphing->m_target.AssignText(c.target);
        pose.AddMorphing(u"face", pMorphing);
        pose.BindModel(&model);
        pose.ApplyMorphing(1.0, 0.0, &model);
        // Must stop the test when nothing was logged, because back() may not be used on an empty
        // list.
        ASSERT_FALSE(model.Recorder().calls.empty());
        EXPECT_EQ(model.Recorder().calls.back(), c.expected);
    }
}

// Blends a pose's morph weights with those the mesh already has and drops results that are too
// small to matter.
TEST(S3DModelPoseEval, MorphBlendKeepsWeightsAboveTheFloor) {
    RecordingModel model;
    EvalMorphModel(model, {u"blink", u"smile"});
    const uint32_t targets[2] = {0, 1};
    const float weights[2] = {0.2f, 1e-8f};
    // The state to blend from: blink at 0.2 and smile at 1e-8, small enough to fall away after the
    // blend.
    model.SetMorphingApplication(0, targets, weights, 2);
    S3DModelPose pose;
    pose.m_metaInfo.m_duration = 1000;
    auto* pMorphing = new S3DModelPose::Morphing();
    pMorphing->m_entries.Add(new SSystem::SString(u"blink"));
    // Equal weights in both frames make the sample 0.6 at any time, so the result depends on the
    // blend weight alone.
    pMorphing->m_weights.AddElement(0.6f);  // one entry, two frames
    pMorphing->m_weights.AddElement(0.6f);
    pose.AddMorphing(u"face", pMorphing);
    pose.BindModel(&model);
    // The entry's name was resolved to a target number at binding: "blink" is target 0.
    ASSERT_EQ(pose.m_morphBindings.GetAt(0)->m_targetIndices[0], 0);
    pose.ApplyMorphing(0.5, 0.0, &model);
    // the renderer reports the base shape with the rest of the weight
    // (0.8); blink 0.2 -> 0.6 at w = 0.5 is 0.4, the base 0.8 -> 0 is 0.4,
    // smile's 1e-8 halves to 5e-9 and is dropped
    EXPECT_EQ(model.Recorder().calls.back(), "SetMorphingApplication 0 -1:0.400000 0:0.400000");
    const auto* r = model.m_meshes.GetAt(0);
    // The model keeps the same two pairs as were sent to the renderer. The base shape comes first,
    // so blink is at index 1.
    ASSERT_EQ(r->m_morphWeights.GetLength(), 2u);
    EXPECT_EQ(r->m_morphTargetIndices[1], 0u);
    EXPECT_FLOAT_EQ(r->m_morphWeights[1], 0.4f);
}

// Runs a mesh selector and a material selector on one group and follows the calls that reach the
// inner buffer.
TEST(S3DModelPoseEval, SelectorsAndTheFrameProtocol) {
    RecordingModel model;
    EvalMorphModel(model, {});
    // The group now spans mesh 0 alone. The end of a range is exclusive, which gives the "0 1" in
    // the expected call.
    model.m_meshGroups.GetAt(0)->m_value->m_meshCount = 1;
    auto* pMaterial = new S3DMaterial();
    model.m_materialLibrary.AddMaterial(u"red", pMaterial);
    S3DModelPose pose;
    pose.m_metaInfo.m_duration = 1000;
    auto* pMesh = new S3DModelPose::MeshSelector();
    pMesh->m_visible = false;
    pose.AddMeshSelector(u"face", pMesh);
    auto* pMat = new S3DModelPose::MaterialSelector();
    // The first name is not in the library. It still takes up index 0, so the sequence's numbers
    // keep pointing at the right names.
    pMat->m_materialNames.Add(new SSystem::SString(u"missing"));
    pMat->m_materialNames.Add(new SSystem::SString(u"red"));
    // The sequence holds an index into the names for each frame: nothing to set at the start,
    // "red" at the end.
    pMat->m_sequence.AddElement(0);
    pMat->m_sequence.AddElement(1);
    pose.AddMaterialSelector(u"face", pMat);
    pose.BindModel(&model);
    // One slot for each name, found or not. Leaving out the missing one would move "red" to index
    // 0.
    ASSERT_EQ(pMat->m_resolvedMaterials.GetLength(), 2u);
    EXPECT_EQ(pMat->m_resolvedMaterials[1], pMaterial);

    pose.ApplyMeshSelector(0.0, &model);
    pose.ApplyMaterialSelector(0.0, &model);  // index 0: no material, nothing set
    EXPECT_EQ(model.Recorder().calls, (std::vector<std::string>{"EnableToRenderMesh 0 1 0"}));
    // 1.0 s is the end of the duration, so the last frame and with it index 1 is used. The log
    // names the mesh but not the material.
    pose.ApplyMaterialSelector(1.0, &model);
    EXPECT_EQ(model.Recorder().calls.back(), "SetMeshMaterial 0");
}

TEST(S3DModelPoseEval, MorphWeightsAreReadOnlyAsFarAsTheyGo) {
    // weights held, entries, time: the pairs made and their weights (weight
    // k holds 0.1 (k + 1)); fewer weights than entries are one partial
    // frame, a partial frame after whole ones is not read
    struct Case {
        // The number of whole frames is weights / entries. With 8 weights and 4 entries there are
        // two, and half way the first weight is (0.1 + 0.5) / 2 = 0.3. With 6 there is one, and
        // the last two weights are passed over.
        uint32_t weights;
        uint32_t entries;
        // Times outside the duration hold the nearest end: 2.0 reads the last frame, -1.0 the
        // first.
        double t;
        std::vector<float> expected;
    } cases[] = {
        {1, 4, 0.0, {0.1f}},
        {3, 4, 0.7, {0.1f, 0.2f, 0.3f}},
        {4, 4, 0.5, {0.1f, 0.2f, 0.3f, 0.4f}},
        {8, 4, 0.5, {0.3f, 0.4f, 0.5f, 0.6f}},
        {8, 4, 2.0, {0.5f, 0.6f, 0.7f, 0.8f}},
        {6, 4, 1.0, {0.1f, 0.2f, 0.3f, 0.4f}},
        {2, 1, -1.0, {0.1f}},
    };
    for (const Case& c : cases) {
        S3DModelPose pose;
        pose.m_metaInfo.m_duration = 1000;
        S3DModelPose::Morphing morphing;
        for (uint32_t k = 0; k < c.entries; ++k) {
            // The names play no part, as no model is bound and sampling works by position alone.
            morphing.m_entries.Add(new SSystem::SString(u"e"));
        }
        // storage of exactly the weights held, so that a read past them is
        // seen
        morphing.m_weights.Reserve(c.weights);
        for (uint32_t k = 0; k < c.weights; ++k) {
            morphing.m_weights.AddElement(0.1f * static_cast<float>(k + 1));
        }
        S3DModelPose::MorphBinding binding;
        pose.SampleMorphing(binding, morphing, c.t);
        // Just the pairs that have a weight are counted: 3 weights for 4 entries give 3 pairs. The
        // checks below must not look further than this.
        ASSERT_EQ(binding.m_activePairs, c.expected.size()) << c.weights << " " << c.entries;
        for (size_t k = 0; k < c.expected.size(); ++k) {
            EXPECT_NEAR(binding.m_weights[uint32_t(k)], c.expected[k], 1e-6)
                << c.weights << " " << c.entries << " " << k;
        }
    }
}

// Two weights for three entries: the entries without a weight are left out and not applied with 0.
TEST(S3DModelPoseEval, MorphWithFewerWeightsThanEntriesAppliesThoseItHas) {
    RecordingModel model;
    EvalMorphModel(model, {u"blink", u"smile", u"wink"});
    S3DModelPose pose;
    pose.m_metaInfo.m_duration = 1000;
    auto* pMorphing = new S3DModelPose::Morphing();
    // Put in another order than the mesh's names, so that entry and target numbers differ: smile
    // is target 1, wink 2 and blink 0.
    for (const char16_t* pwszName : {u"smile", u"wink", u"blink"}) {
        pMorphing->m_entries.Add(new SSystem::SString(pwszName));
    }
    pMorphing->m_weights.Reserve(2);
    pMorphing->m_weights.AddElement(0.5f);
    pMorphing->m_weights.AddElement(0.25f);
    pose.AddMorphing(u"face", pMorphing);
    pose.BindModel(&model);
    pose.ApplyMorphing(1.0, 0.5, &model);
    // At full weight the base shape is not listed. The pairs come in the order of the entries,
    // with the mesh's target numbers.
    EXPECT_EQ(model.Recorder().calls.back(), "SetMorphingApplication 0 1:0.500000 2:0.250000");
    // blended by half: the base shape's 0.25 goes half way to 0
    pose.ApplyMorphing(0.5, 0.5, &model);
    EXPECT_EQ(model.Recorder().calls.back(),
              "SetMorphingApplication 0 -1:0.125000 1:0.500000 2:0.250000");
}

// A group's range may reach past the model's meshes. The material goes to those meshes of the
// range that exist, and a range wholly outside sets nothing.
TEST(S3DModelPoseEval, MaterialSelectorKeepsToTheModelsMeshes) {
    // a group's range as the file gives it: the meshes set (the model has two)
    struct Case {
        // In the last case first + count would wrap in 32 bits: 0xFFFFFFFF + 2 gives 1, which must
        // not turn into a range that ends behind mesh 0.
        uint32_t first;
        uint32_t count;
        std::vector<std::string> calls;
    } cases[] = {
        {0, 2, {"SetMeshMaterial 0", "SetMeshMaterial 1"}},
        {1, 1000, {"SetMeshMaterial 1"}},
        {1, 0x10000, {"SetMeshMaterial 1"}},
        {5, 3, {}},
        {0xFFFFFFFFu, 2, {}},
    };
    for (const Case& c : cases) {
        RecordingModel model;
        // Each call adds one mesh, which gives the model two. The group "face" set there is not
        // used here.
        EvalMorphModel(model, {});
        EvalMorphModel(model, {});
        auto* pMaterial = new S3DMaterial();
        model.m_materialLibrary.AddMaterial(u"red", pMaterial);
        auto* pGroup = new S3DModelBuffer::MeshGroup();
        pGroup->m_firstMesh = c.first;
        pGroup->m_meshCount = c.count;
        model.m_meshGroups.SetAt(u"shirt", pGroup);
        S3DModelPose pose;
        auto* pSelector = new S3DModelPose::MaterialSelector();
        // No sequence is given, so the single name is the one applied.
        pSelector->m_materialNames.Add(new SSystem::SString(u"red"));
        pose.AddMaterialSelector(u"shirt", pSelector);
        pose.BindModel(&model);
        // Binding comes before this, so the log holds just what applying the selector does.
        model.Recorder().calls.clear();
        pose.ApplyMaterialSelector(0.0, &model);
        EXPECT_EQ(model.Recorder().calls, c.calls) << c.first << " " << c.count;
    }
}

TEST(S3DModelPoseEval, RecordingOnAGridPastTheFramePositionsRange) {
    // 2^32 - 1 frames a second over 2^32 - 1 ms: the grid is cut to 2^31
    // frames, so half way lies frame 2^30 - 1, past every track
    S3DModelPose source;
    S3DModelPose::Joint* pSource = source.AddJoint(u"arm", new S3DModelPose::Joint());
    pSource->m_rest.m_offset[0] = 3.0;
    S3DModelPose pose;
    pose.m_metaInfo.m_duration = 0xFFFFFFFFu;
    pose.m_metaInfo.m_frameRatio = 0xFFFFFFFFu;
    S3DModelPose::Joint* pJoint = pose.AddJoint(u"arm", new S3DModelPose::Joint());
    for (int f = 0; f < 4; ++f) {
        pJoint->m_offsetTrack.AddElement(S3DVector());
    }
    // Half of the duration in seconds: milliseconds divided by 1000 and by 2.
    const double rHalf = 0xFFFFFFFFu / 2000.0;
    // A frame past the tracks is not an error: the call still returns 0, and the four frames keep
    // their offset of 0.
    EXPECT_EQ(pose.RecordPose(source, 1.0, rHalf, 0.0), 0);
    for (int f = 0; f < 4; ++f) {
        EXPECT_EQ(pJoint->m_offsetTrack[uint32_t(f)].x, 0.0);
    }
    // Time 0 falls on frame 0, which the track has, so the source's rest offset of 3 is written
    // there.
    EXPECT_EQ(pose.RecordPose(source, 1.0, 0.0, 0.0), 0);
    EXPECT_EQ(pJoint->m_offsetTrack[0].x, 3.0);
    // The recording reaches the joint's rest offset as well as the track.
    EXPECT_EQ(pJoint->m_rest.m_offset[0], 3.0);
}

// One frame position serves every joint sampled at a time until a track of
// another frame count comes: joints whose tracks have mixed counts (a
// joint's own tracks differing too, matrix tracks among them) applied
// together give, bit for bit, what each joint gives applied alone by a pose
// of its own, at full and partial weight and at times inside, at and past
// the ends.
TEST(S3DModelPoseEval, JointsAppliedTogetherMatchJointsAppliedAlone) {
    // A fixed seed, so that a failure comes back on the next run.
    std::mt19937 rng(2024);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    // 30 is listed three times to make it the likeliest count, which gives runs of joints that
    // share a frame position. Counts 1 and 0 lead to the rest values.
    const uint32_t counts[] = {2, 3, 7, 30, 30, 30, 1, 0};
    constexpr int kJoints = 24;
    struct Tracks {
        uint32_t nRotations, nZooms, nOffsets, nBlends, nMatrices;
        std::vector<double> values;
    };
    std::vector<Tracks> tracks;
    for (int j = 0; j < kJoints; ++j) {
        Tracks t;
        auto pick = [&] { return counts[rng() % std::size(counts)]; };
        // most joints share one count; every fourth mixes them
        const uint32_t nShared = pick();
        t.nRotations = j % 4 == 3 ? pick() : nShared;
        t.nZooms = j % 4 == 3 ? pick() : nShared;
        t.nOffsets = j % 4 == 3 ? pick() : nShared;
        // Few joints have physics blend or matrix tracks, and their counts are drawn separately,
        // so they break the runs of equal counts.
        t.nBlends = j % 5 == 0 ? pick() : 0;
        t.nMatrices = j % 7 == 6 ? pick() : 0;
        // Values are drawn ahead and stored, so that the same tracks can be filled into two poses.
        // 30 frames of each kind take at most 690 of them: 120 + 90 + 90 + 30 + 360.
        for (int k = 0; k < 2000; ++k) {
            t.values.push_back(unit(rng));
        }
        tracks.push_back(t);
    }
    auto fill = [](S3DModelPose::Joint* p, const Tracks& t) {
        // Starts from the first value on each call, which is what makes the two joints built from
        // the same tracks equal.
        size_t v = 0;
        auto next = [&] { return t.values[v++]; };
        for (uint32_t f = 0; f < t.nRotations; ++f) {
            // The first component lies between 1 and 3, so no frame's rotation has length zero.
            p->m_rotationTrack.AddElement(S3DQuaternion(next() + 2.0, next(), next(), next()));
        }
        for (uint32_t f = 0; f < t.nZooms; ++f) {
            p->m_zoomTrack.AddElement(
                S3DVector(1 + next() * 0.2, 1 + next() * 0.2, 1 + next() * 0.2));
        }
        for (uint32_t f = 0; f < t.nOffsets; ++f) {
            p->m_offsetTrack.AddElement(S3DVector(next(), next(), next()));
        }
        for (uint32_t f = 0; f < t.nBlends; ++f) {
            p->m_physBlendTrack.AddElement(static_cast<float>(next()));
        }
        for (uint32_t f = 0; f < t.nMatrices; ++f) {
            for (int k = 0; k < 16; ++k) {
                // Elements 0, 5, 10 and 15 are the diagonal. With 1 in element 15 the division of
                // the matrix frame changes nothing.
                p->m_matrixTrack.AddElement(static_cast<float>(k % 5 == 0 ? 1.0 : next() * 0.3));
            }
        }
    };
    auto name = [](int j) { return u"joint" + std::u16string(1, char16_t(u'A' + j)); };
    S3DModelBuffer together;
    S3DModelBuffer alone;
    S3DModelPose pose;
    pose.m_metaInfo.m_duration = 1500;
    std::vector<std::unique_ptr<S3DModelPose>> single;
    for (int j = 0; j < kJoints; ++j) {
        EvalAddBone(together, name(j).c_str());
        EvalAddBone(alone, name(j).c_str());
        fill(EvalAddJoint(pose, name(j).c_str()), tracks[j]);
        single.push_back(std::make_unique<S3DModelPose>());
        single.back()->m_metaInfo.m_duration = 1500;
        // The same tracks go into a pose of their own. These 24 poses share the model "alone",
        // where each drives a different bone.
        fill(EvalAddJoint(*single.back(), name(j).c_str()), tracks[j]);
    }
    pose.BindModel(&together);
    for (auto& p : single) {
        p->BindModel(&alone);
    }
    // The duration is 1.5 s: four times lie before its end, one on it, one past it and one before
    // the start.
    const double times[] = {0.0, 0.37, 0.75, 1.2, 1.5, 1.9, -0.2};
    const double weights[] = {1.0, 0.5, 0.25};
    // Bones are not reset between steps. At partial weight each step blends from the one before,
    // so a difference once made would be carried on and show up later as well.
    for (const double w : weights) {
        for (const double t : times) {
            pose.ApplyJointAnimation(w, t, &together);
            for (auto& p : single) {
                p->ApplyJointAnimation(w, t, &alone);
            }
            for (int j = 0; j < kJoints; ++j) {
                const S3DModelBoneSpace* a = together.FindBoneSpace(name(j).c_str());
                const S3DModelBoneSpace* b = alone.FindBoneSpace(name(j).c_str());
                ASSERT_NE(a, nullptr);
                ASSERT_NE(b, nullptr);
                // Compares the bytes, which is stricter than ==: 0.0 and -0.0 count as different.
                EXPECT_EQ(std::memcmp(&a->m_matrix, &b->m_matrix, sizeof(a->m_matrix)), 0)
                    << "joint " << j << " time " << t << " weight " << w;
                EXPECT_EQ(std::memcmp(&a->m_positionOffset, &b->m_positionOffset,
                                      sizeof(a->m_positionOffset)),
                          0)
                    << "joint " << j << " time " << t << " weight " << w;
                EXPECT_EQ(a->m_physWeight, b->m_physWeight) << "joint " << j << " time " << t;
            }
        }
    }
}

// Random poses of mostly like joints (the kind taken several at a time)
// among joints of other kinds, disabled joints, two joints on one bone and
// rotations of no length, applied at full weight: each bone holds, bit for
// bit, what sampling its joints one by one in table order and composing
// them gives.
TEST(S3DModelPoseEval, FullWeightMatchesJointsSampledOneByOne) {
    std::mt19937 rng(77);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    for (int round = 0; round < 6; ++round) {
        // From 2 to 41 frames and from 1 to 70 joints, so the runs of like joints come in many
        // lengths, with a rest left over or without.
        const uint32_t nFrames = 2 + rng() % 40;
        const int nJoints = 1 + static_cast<int>(rng() % 70);
        S3DModelBuffer model;
        S3DModelBuffer expected;
        S3DModelPose pose;
        pose.m_metaInfo.m_duration = 500 + rng() % 3000;
        for (int j = 0; j < nJoints; ++j) {
            // every ninth joint shares the previous joint's bone (and name)
            const int nBone = j % 9 == 8 ? j - 1 : j;
            const std::u16string name = u"bone" + std::u16string(1, char16_t(u'A' + nBone));
            if (nBone == j) {
                // A start other than 0 or 1 in both models, so that the old physics weight's part
                // in the blend can be seen.
                EvalAddBone(model, name.c_str())->m_physWeight = 0.25;
                EvalAddBone(expected, name.c_str())->m_physWeight = 0.25;
            }
            auto* p = new S3DModelPose::Joint();
            // Kinds 0 to 3 are the plain, like joints. The others differ in one thing: 4 has a
            // matrix track, 5 a physics blend track, 6 to 8 an odd rotation track, and 9 may be
            // disabled.
            const uint32_t kind = rng() % 10;
            // Kind 7 has a single rotation frame and so takes the rest rotation. Kind 8 has one
            // frame more than its other tracks and needs a frame position of its own.
            const uint32_t nRotations = kind == 7 ? 1 : kind == 8 ? nFrames + 1 : nFrames;
            for (uint32_t f = 0; f < nRotations; ++f) {
                // kind 6: a rotation of no length (left as mixed)
                const double s = kind == 6 ? 0.0 : 1.0;
                p->m_rotationTrack.AddElement(S3DQuaternion(s * (unit(rng) + 1.5), s * unit(rng),
                                                            s * unit(rng), s * unit(rng)));
            }
            for (uint32_t f = 0; f < nFrames; ++f) {
                p->m_zoomTrack.AddElement(
                    S3DVector(1 + unit(rng) * 0.2, 1 + unit(rng) * 0.2, 1 + unit(rng) * 0.2));
                p->m_offsetTrack.AddElement(S3DVector(unit(rng), unit(rng), unit(rng)));
                if (kind == 5) {
                    p->m_physBlendTrack.AddElement(static_cast<float>(unit(rng)));
                }
            }
            if (kind == 4) {
                // Two matrix frames whatever the other tracks hold, so this count also differs
                // within the joint unless nFrames happens to be 2.
                for (uint32_t f = 0; f < 2 * 16; ++f) {
                    p->m_matrixTrack.AddElement(
                        static_cast<float>(f % 5 == 0 ? 1.0 : unit(rng) * 0.3));
                }
            }
            p->m_rest.m_physBlend = unit(rng);
            p->m_disabled = kind == 9 && j % 2 == 0;
            // A second joint of the same name has to be accepted as an entry of its own, not
            // refused or merged.
            ASSERT_NE(pose.AddJoint(name.c_str(), p), nullptr);
        }
        pose.BindModel(&model);
        // All three count as full weight for matrix and offset, being above 0.99999999. The
        // physics weight still uses the number as given.
        const double weights[] = {1.0, 0.999999995, 2.0};
        for (const double w : weights) {
            for (int step = 0; step < 12; ++step) {
                // Times run from -0.5 to 3.5 s against durations of 0.5 to 3.5 s, so they fall
                // inside and outside the tracks. The last step makes sure of a time before the
                // start.
                const double t = step == 11 ? -0.5 : unit(rng) * 2.0 + 1.5;
                pose.ApplyJointAnimation(w, t, &model);
                // Table order matters where two joints share a bone: the later one replaces matrix
                // and offset, while its physics blend builds on what the earlier one left.
                for (uint32_t i = 0; i < pose.m_joints.GetLength(); ++i) {
                    const auto* e = pose.m_joints.GetAt(i);
                    // A disabled joint leaves its bone untouched, so the expected bone keeps the
                    // values of earlier steps.
                    if (e->m_value->m_disabled) {
                        continue;
                    }
                    S3DModelBoneSpace* b = expected.FindBoneSpace(e->m_strName.GetText());
                    ASSERT_NE(b, nullptr);
                    S3DDecomposedTransform d;
                    S3DVector o;
                    double rBlend = 1.0;
                    pose.SampleJoint(d, o, rBlend, *e->m_value, t);
                    d.Compose(b->m_matrix);
                    b->m_positionOffset = o;
                    // Written with the same order of operations as is expected of the pose, since
                    // the result is compared bit for bit. For w = 2 it gives 2 * rBlend minus the
                    // old value.
                    b->m_physWeight = (1.0 - w) * b->m_physWeight + rBlend * w;
                }
                for (int j = 0; j < nJoints; ++j) {
                    const std::u16string name = u"bone" + std::u16string(1, char16_t(u'A' + j));
                    const S3DModelBoneSpace* a = model.FindBoneSpace(name.c_str());
                    const S3DModelBoneSpace* b = expected.FindBoneSpace(name.c_str());
                    if (j % 9 == 8) {
                        // No bone was made under this letter in either model. The joint's effect
                        // is checked on the bone of the joint before it.
                        EXPECT_EQ(a, nullptr);
                        continue;
                    }
                    ASSERT_NE(a, nullptr);
                    ASSERT_NE(b, nullptr);
                    EXPECT_EQ(std::memcmp(&a->m_matrix, &b->m_matrix, sizeof(a->m_matrix)), 0)
                        << "round " << round << " joint " << j << " time " << t;
                    EXPECT_EQ(std::memcmp(&a->m_positionOffset, &b->m_positionOffset,
                                          sizeof(a->m_positionOffset)),
                              0)
                        << "round " << round << " joint " << j << " time " << t;
                    EXPECT_EQ(std::memcmp(&a->m_physWeight, &b->m_physWeight, sizeof(double)), 0)
                        << "round " << round << " joint " << j << " time " << t;
                }
            }
        }
    }
}

// The playback record follows the joint table: a joint added after an
// apply is bound and applied with the next binding; without a binding
// nothing is applied.
TEST(S3DModelPoseEval, PlaybackRecordFollowsTheJointTable) {
    S3DModelBuffer model;
    S3DModelBoneSpace* pFirst = EvalAddBone(model, u"first");
    S3DModelBoneSpace* pSecond = EvalAddBone(model, u"second");
    S3DModelPose pose;
    pose.m_metaInfo.m_duration = 1000;
    // Both frames are equal, so the joint's offset is x at any time and tells which joint wrote to
    // a bone.
    auto addJoint = [&](const char16_t* pwszName, double x) {
        S3DModelPose::Joint* p = EvalAddJoint(pose, pwszName);
        for (int f = 0; f < 2; ++f) {
            p->m_rotationTrack.AddElement(S3DQuaternion(1, 0, 0, 0));
            p->m_zoomTrack.AddElement(S3DVector(1, 1, 1));
            p->m_offsetTrack.AddElement(S3DVector(x, 0, 0));
        }
    };
    addJoint(u"first", 3.0);
    pose.BindModel(&model);
    pose.ApplyJointAnimation(1.0, 0.5, &model);
    EXPECT_EQ(pFirst->m_positionOffset.x, 3.0);
    // The pose has no joint for the second bone yet, so it stays at rest.
    EXPECT_EQ(pSecond->m_positionOffset.x, 0.0);
    addJoint(u"second", 5.0);
    // unbound until bound again
    pose.ApplyJointAnimation(1.0, 0.5, &model);
    // The new joint is in the table but has no binding. Applying passes over it and still serves
    // the first.
    EXPECT_EQ(pSecond->m_positionOffset.x, 0.0);
    // It is the same model as before, yet the binding is made again, because a joint has been
    // added since.
    pose.BindModel(&model);
    pose.ApplyJointAnimation(1.0, 0.5, &model);
    EXPECT_EQ(pSecond->m_positionOffset.x, 5.0);
    pose.InvalidateBinding();
    // Set back to 0, so that a joint applied after the binding was dropped would show as 3.
    pFirst->m_positionOffset = S3DVector(0, 0, 0);
    pose.ApplyJointAnimation(1.0, 0.5, &model);
    EXPECT_EQ(pFirst->m_positionOffset.x, 0.0);
}
