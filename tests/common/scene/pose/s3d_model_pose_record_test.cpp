// Pose recording: merging another pose's structure, cutting to one frame,
// and recording a blended source state into frames and rest values.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/scene/pose/s3d_model_pose.h"

using namespace MirelGL;

namespace {

// Copies the entry texts in list order, so one EXPECT_EQ on the vector checks both the contents
// and the order.
std::vector<std::u16string> RecordEntries(const S3DModelPose::Morphing& m) {
    std::vector<std::u16string> out;
    for (uint32_t i = 0; i < m.m_entries.GetLength(); ++i) {
        out.emplace_back(m.m_entries.GetAt(i)->GetText());
    }
    return out;
}

// A joint with n frames in every track, all at the identity and zero.
S3DModelPose::Joint* RecordJoint(S3DModelPose& pose, const char16_t* pwszName, uint32_t n) {
    // No test here deletes the joint. It goes to the pose through AddJoint, which hands the same
    // pointer back for later checks.
    auto* j = new S3DModelPose::Joint();
    for (uint32_t f = 0; f < n; ++f) {
        // The 9s in elements 12 to 14 are markers. A recorded matrix has zeros there, so an
        // untouched frame can be told from one rewritten with the same identity values.
        const float m[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 9, 9, 9, 1};
        // The matrix track is a flat list of floats, 16 per frame, while the other tracks get one
        // element per frame: n = 2 gives 32 floats but two rotations.
        for (float v : m)
            j->m_matrixTrack.AddElement(v);
        j->m_rotationTrack.AddElement(S3DQuaternion());
        j->m_offsetTrack.AddElement(S3DVector());
        j->m_zoomTrack.AddElement(S3DVector(1, 1, 1));
        j->m_physBlendTrack.AddElement(1.0f);
    }
    return pose.AddJoint(pwszName, j);
}

}  // namespace

TEST(S3DModelPoseRecord, MergeStructure) {
    S3DModelPose source;
    auto* pOff = new S3DModelPose::Joint();
    // A disabled joint is left out of the merge, so the lookup of "off" below must return null.
    pOff->m_disabled = true;
    source.AddJoint(u"off", pOff);
    auto* pOn = new S3DModelPose::Joint();
    pOn->m_rest.m_offset[1] = 7.0;
    pOn->m_rest.m_physBlend = 0.25;  // past the short form: not copied
    // Gives the source one frame, so the zero length checked below shows that the merge takes the
    // rest values and leaves the track data behind.
    pOn->m_rotationTrack.AddElement(S3DQuaternion());
    source.AddJoint(u"on", pOn);
    auto* pMorph = new S3DModelPose::Morphing();
    // The target repeats one of the entries on purpose. The merged list starts with an empty
    // entry, then the target, then the entries not yet present: "", "smile", "blink". The second
    // "smile" is dropped.
    pMorph->m_target.AssignText(u"smile");
    pMorph->m_entries.Add(new SSystem::SString(u"blink"));
    pMorph->m_entries.Add(new SSystem::SString(u"smile"));
    source.AddMorphing(u"face", pMorph);
    source.AddMeshSelector(u"hat", new S3DModelPose::MeshSelector());
    source.AddMaterialSelector(u"skin", new S3DModelPose::MaterialSelector());

    S3DModelPose pose;
    EXPECT_EQ(pose.MergeStructure(source), 0);
    EXPECT_EQ(pose.m_joints.Lookup(u"off"), nullptr);
    const S3DModelPose::Joint* pMerged = pose.m_joints.Lookup(u"on");
    ASSERT_NE(pMerged, nullptr);
    EXPECT_EQ(pMerged->m_rest.m_offset[1], 7.0);
    EXPECT_EQ(pMerged->m_rest.m_physBlend, 1.0);
    EXPECT_EQ(pMerged->m_rotationTrack.GetLength(), 0u);
    const S3DModelPose::Morphing* pMerge = pose.m_morphings.Lookup(u"face");
    ASSERT_NE(pMerge, nullptr);
    EXPECT_EQ(RecordEntries(*pMerge), (std::vector<std::u16string>{u"", u"smile", u"blink"}));
    // The target name is merged into the entry list, but the new morphing's own target stays
    // empty.
    EXPECT_EQ(pMerge->m_target.GetLength(), 0u);
    ASSERT_NE(pose.m_meshSelectors.Lookup(u"hat"), nullptr);
    // The source selector still has its default, which is invisible. The merged one is visible, so
    // this flag is set by the merge and not copied.
    EXPECT_TRUE(pose.m_meshSelectors.Lookup(u"hat")->m_visible);
    EXPECT_NE(pose.m_materialSelectors.Lookup(u"skin"), nullptr);
    // again: nothing more
    pose.MergeStructure(source);
    EXPECT_EQ(pose.m_joints.GetLength(), 1u);
    EXPECT_EQ(RecordEntries(*pose.m_morphings.Lookup(u"face")).size(), 3u);
    EXPECT_EQ(pose.m_meshSelectors.GetLength(), 1u);
}

TEST(S3DModelPoseRecord, ReduceToOneFrame) {
    S3DModelPose pose;
    auto* pMorph = new S3DModelPose::Morphing();
    // Three entries mean three weights per frame, so the 90 weights below are 30 frames. The cut
    // keeps the first three, 0, 1 and 2.
    for (int e = 0; e < 3; ++e)
        pMorph->m_entries.Add(new SSystem::SString(u"x"));
    for (int k = 0; k < 90; ++k)
        pMorph->m_weights.AddElement(static_cast<float>(k));
    pose.AddMorphing(u"a", pMorph);
    auto* pEmpty = new S3DModelPose::Morphing();
    // One entry without weights: the cut also fills up, giving one weight of 0 so that the single
    // frame is complete.
    pEmpty->m_entries.Add(new SSystem::SString(u""));
    pose.AddMorphing(u"b", pEmpty);
    auto* pMat = new S3DModelPose::MaterialSelector();
    // An empty sequence gains one element, 0, while the sequence 4, 5 below is shortened to its
    // first element, 4.
    pose.AddMaterialSelector(u"m", pMat);
    auto* pMat2 = new S3DModelPose::MaterialSelector();
    pMat2->m_sequence.AddElement(4);
    pMat2->m_sequence.AddElement(5);
    pose.AddMaterialSelector(u"n", pMat2);
    pose.ReduceToOneFrame();
    // The checks read through the pointers taken before the cut, so they rely on the records being
    // changed in place.
    ASSERT_EQ(pMorph->m_weights.GetLength(), 3u);
    EXPECT_EQ(pMorph->m_weights[2], 2.0f);
    ASSERT_EQ(pEmpty->m_weights.GetLength(), 1u);
    EXPECT_EQ(pEmpty->m_weights[0], 0.0f);
    ASSERT_EQ(pMat->m_sequence.GetLength(), 1u);
    EXPECT_EQ(pMat->m_sequence[0], 0u);
    ASSERT_EQ(pMat2->m_sequence.GetLength(), 1u);
    EXPECT_EQ(pMat2->m_sequence[0], 4u);
}

TEST(S3DModelPoseRecord, JointsAtTimeZeroWithFullAndNoWeight) {
    // With weight 1 the result is the source's pose, and with weight 0 the pose keeps its own
    // values.
    for (double w : {1.0, 0.0}) {
        S3DModelPose source;
        source.m_metaInfo.m_duration = 1000;
        auto* s = new S3DModelPose::Joint();
        s->m_rest.m_offset[0] = 3.0;
        s->m_rest.m_zoom[2] = 2.0;
        // The last argument is z, as the check on rotation.z below shows, so this is a half turn
        // about the z axis.
        s->m_rest.m_rotation = S3DQuaternion(0, 0, 0, 1);
        source.AddJoint(u"arm", s);
        source.AddJoint(u"leg", new S3DModelPose::Joint());

        S3DModelPose pose;
        pose.m_metaInfo.m_duration = 1000;
        S3DModelPose::Joint* p = RecordJoint(pose, u"arm", 2);
        p->m_rotationTrack.SetCount(0);  // keep the sampled values at the rest
        p->m_offsetTrack.SetCount(0);
        p->m_zoomTrack.SetCount(0);
        p->m_matrixTrack.SetCount(0);
        // Sampling passes over this single frame and uses the rest, yet the frame is still a slot
        // to write: after recording, the track has one element holding the blended rotation.
        p->m_rotationTrack.AddElement(S3DQuaternion());  // one frame: counts as empty
        // Without frames there is nothing to write into. Recording must not make a track longer,
        // so both lengths are still 0 afterwards.
        S3DModelPose::Joint* pEmpty = RecordJoint(pose, u"leg", 0);
        EXPECT_EQ(pose.RecordPose(source, w, 0.0, 0.0), 0);
        const double x = w == 1.0 ? 3.0 : 0.0;
        EXPECT_DOUBLE_EQ(p->m_rest.m_offset[0], x);
        EXPECT_DOUBLE_EQ(p->m_rest.m_zoom[2], w == 1.0 ? 2.0 : 1.0);
        // A quaternion and its negative are the same rotation, so the sign of z is left open by
        // taking the absolute value.
        EXPECT_DOUBLE_EQ(std::abs(p->m_rest.m_rotation.z), w == 1.0 ? 1.0 : 0.0);
        ASSERT_EQ(p->m_rotationTrack.GetLength(), 1u);
        EXPECT_DOUBLE_EQ(std::abs(p->m_rotationTrack[0].z), w == 1.0 ? 1.0 : 0.0);
        EXPECT_EQ(pEmpty->m_rotationTrack.GetLength(), 0u);
        EXPECT_EQ(pEmpty->m_matrixTrack.GetLength(), 0u);
    }
}

TEST(S3DModelPoseRecord, MatrixFrameAndFrameGrid) {
    // frame ratio 30 x 65536 and 1000 ms: N = 30, and t = 1.0 is frame 29
    struct Case {
        uint32_t ratio;
        uint32_t frames;
        double t;
        int32_t written;  // frame expected to be written, -1 none
    } cases[] = {
        {30u * 65536u, 30, 1.0, 29},
        {30u * 65536u, 29, 1.0, -1},
        {0, 3, 1.0, 0},
    };
    for (const Case& c : cases) {
        S3DModelPose source;
        auto* s = new S3DModelPose::Joint();
        s->m_rest.m_offset[0] = 3.0;
        source.AddJoint(u"arm", s);
        S3DModelPose pose;
        pose.m_metaInfo.m_duration = 1000;
        pose.m_metaInfo.m_frameRatio = c.ratio;
        S3DModelPose::Joint* p = RecordJoint(pose, u"arm", c.frames);
        pose.RecordPose(source, 1.0, c.t, 0.0);
        for (uint32_t f = 0; f < c.frames; ++f) {
            // Frame f starts at float f * 16, so frame 29 starts at element 464.
            const float* m = p->m_matrixTrack.GetData() + f * 16;
            // The cast makes the comparison signed. With -1 no f can match, so each frame is then
            // expected to be unchanged.
            const bool bWritten = static_cast<int32_t>(f) == c.written;
            // The x offset is the fourth float of the first row, so the translation lies in the
            // last column of a matrix stored row by row.
            EXPECT_EQ(m[3], bWritten ? 3.0f : 0.0f) << f;
            EXPECT_EQ(m[12], bWritten ? 0.0f : 9.0f) << f;  // the bottom row is 0, 0, 0, 1
            EXPECT_EQ(m[15], 1.0f);
            EXPECT_EQ(p->m_offsetTrack[f].x, bWritten ? 3.0 : 0.0) << f;
        }
        // The rest values are recorded at time zero, as the previous test shows. At t = 1.0 the
        // source's offset of 3.0 must reach the frame but not the rest.
        EXPECT_EQ(p->m_rest.m_offset[0], 0.0);  // t is not 0
    }
}

TEST(S3DModelPoseRecord, MorphingsBlendIntoTheGridFrame) {
    S3DModelPose source;
    source.m_metaInfo.m_duration = 1000;
    auto* s = new S3DModelPose::Morphing();
    s->m_target.AssignText(u"smile");  // no weights: the target alone at 1.0
    source.AddMorphing(u"face", s);
    S3DModelPose pose;
    pose.m_metaInfo.m_duration = 1000;
    auto* p = new S3DModelPose::Morphing();
    p->m_entries.Add(new SSystem::SString(u""));
    p->m_entries.Add(new SSystem::SString(u"smile"));
    // One frame of two weights, in entry order: the empty entry at 1, "smile" at 0.
    p->m_weights.AddElement(1.0f);
    p->m_weights.AddElement(0.0f);
    pose.AddMorphing(u"face", p);
    // "smile" goes from 0 towards 1 by a quarter: 0 * 0.75 + 1 * 0.25 = 0.25. The empty entry
    // stays at 1.0 and is not scaled down to 0.75.
    pose.RecordPose(source, 0.25, 0.0, 0.0);
    EXPECT_FLOAT_EQ(p->m_weights[0], 1.0f);
    EXPECT_FLOAT_EQ(p->m_weights[1], 0.25f);
}

TEST(S3DModelPoseRecord, SelectorsOnlyAtNearlyFullWeight) {
    // The two weights lie on either side of the limit. A selector holds a state that cannot be
    // blended, so below the limit the pose keeps its own.
    for (double w : {0.9999, 0.99999}) {
        S3DModelPose source;
        auto* s = new S3DModelPose::MeshSelector();
        s->m_visible = true;
        source.AddMeshSelector(u"hat", s);
        auto* sm = new S3DModelPose::MaterialSelector();
        sm->m_sequence.AddElement(3);
        source.AddMaterialSelector(u"skin", sm);
        S3DModelPose pose;
        auto* p = new S3DModelPose::MeshSelector();
        // The pose starts at 0 and invisible, the opposite of the source, so a skipped recording
        // shows in both the sequence and the flag.
        p->m_sequence.AddElement(0);
        pose.AddMeshSelector(u"hat", p);
        auto* pm = new S3DModelPose::MaterialSelector();
        pm->m_sequence.AddElement(1);
        pose.AddMaterialSelector(u"skin", pm);
        pose.RecordPose(source, w, 0.0, 0.0);
        const bool bRecorded = w >= 0.99999;
        // The source has no mesh sequence, so its visible flag is what arrives here, written as 1.
        EXPECT_EQ(p->m_sequence[0], bRecorded ? 1 : 0);
        EXPECT_EQ(p->m_visible, bRecorded);
        EXPECT_EQ(pm->m_sequence[0], bRecorded ? 3u : 1u);
    }
}
