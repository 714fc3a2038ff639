// The pose data model: a new pose, deep copies, equal names in front, the
// records' defaults and copies, the runtime class.
#include "common/scene/pose/s3d_model_pose.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using namespace MirelGL;

TEST(S3DModelPose, NewPose) {
    S3DModelPose pose;
    EXPECT_EQ(pose.m_metaInfo.m_reserved, 0u);
    EXPECT_EQ(pose.m_metaInfo.m_duration, 0u);
    EXPECT_EQ(pose.m_metaInfo.m_frameRatio, 0u);
    EXPECT_EQ(pose.m_joints.GetLength(), 0u);
    EXPECT_EQ(pose.m_morphings.GetLength(), 0u);
    EXPECT_EQ(pose.m_meshSelectors.GetLength(), 0u);
    EXPECT_EQ(pose.m_materialSelectors.GetLength(), 0u);
    // A new pose is bound to no model, so both binding lists are empty as well.
    EXPECT_EQ(pose.GetBoundModel(), nullptr);
    EXPECT_EQ(pose.m_jointBindings.GetLength(), 0u);
    EXPECT_EQ(pose.m_morphBindings.GetLength(), 0u);
}

TEST(S3DModelPose, RuntimeClass) {
    S3DModelPose pose;
    // Compares the text and not the pointers. The class name includes its namespace.
    EXPECT_STREQ(pose.GetClassName(), "MirelGL::S3DModelPose");
    EXPECT_TRUE(pose.IsKindOf(&S3DModelPose::m_RuntimeClass));
    EXPECT_TRUE(pose.IsKindOf(&VSLObject::m_RuntimeClass));
    // SObject has a runtime class too, but it is not in this pose's chain. IsKindOf therefore says
    // no, and the cast below gives null.
    EXPECT_FALSE(pose.IsKindOf(&SSystem::SObject::m_RuntimeClass));
    EXPECT_EQ(pose.DynamicCast(&SSystem::SObject::m_RuntimeClass), nullptr);
    // The cast returns an untyped pointer. It must equal the address of the pose itself, so the
    // VSLObject part is expected to start there.
    EXPECT_EQ(pose.DynamicCast(&VSLObject::m_RuntimeClass), static_cast<void*>(&pose));
}

TEST(S3DModelPose, RecordDefaults) {
    const S3DModelPose::Joint joint;
    EXPECT_EQ(joint.m_rest.m_rotation.w, 1.0);
    EXPECT_EQ(joint.m_rest.m_rotation.x, 0.0);
    EXPECT_EQ(joint.m_rest.m_zoom[2], 1.0);
    // The neutral blend is 1, not 0. The merge test relies on this when it expects 1.0 in a joint
    // whose source had 0.25.
    EXPECT_EQ(joint.m_rest.m_physBlend, 1.0);
    EXPECT_EQ(joint.m_rest.m_flags, 0u);
    // Elements 0, 1 and 15 stand for the whole matrix here: ones on the diagonal and zero beside
    // it, the identity.
    EXPECT_EQ(joint.m_rest.m_originalMatrix[0], 1.0f);
    EXPECT_EQ(joint.m_rest.m_originalMatrix[1], 0.0f);
    EXPECT_EQ(joint.m_rest.m_originalMatrix[15], 1.0f);
    EXPECT_FALSE(joint.m_disabled);
    EXPECT_EQ(joint.m_matrixTrack.GetLength(), 0u);
    const S3DModelPose::MeshSelector selector;
    // A selector made directly starts invisible, unlike one created by MergeStructure, which
    // starts visible.
    EXPECT_FALSE(selector.m_visible);
    const S3DModelPose::MorphBinding binding;
    // -1 cannot be mistaken for a real index, since 0 is already the first one.
    EXPECT_EQ(binding.m_targetIndex, -1);
    const S3DModelPose::FramePosition position;
    EXPECT_EQ(position.m_fraction, 0.0);
}

// Copying a rest record copies the 188 meaningful bytes, not the padding.
TEST(S3DModelPose, JointRestCopiesItsMeaningfulBytes) {
    S3DModelPose::JointRest a;
    a.m_rotation = S3DQuaternion(0.5, 0.5, 0.5, 0.5);
    a.m_zRotation = 2.5;
    a.m_flags = 1;
    a.m_originalMatrix[14] = 7.0f;
    // The two records get different padding patterns, so the checks can tell whether an assignment
    // touched the padding.
    a.m_padding = 0xAAAAAAAAu;
    S3DModelPose::JointRest b;
    b.m_padding = 0x55555555u;
    b = a;
    // Compares just the meaningful bytes. Over the full size the records would differ, because
    // their padding still does.
    EXPECT_EQ(std::memcmp(&a, &b, S3DModelPose::JointRest::kMeaningfulBytes), 0);
    EXPECT_EQ(b.m_padding, 0x55555555u);
    const S3DModelPose::JointRest c(a);
    EXPECT_EQ(c.m_originalMatrix[14], 7.0f);
    // A copy-constructed record has no earlier padding to keep. It starts at 0 and does not take
    // over the source's pattern.
    EXPECT_EQ(c.m_padding, 0u);
}

TEST(S3DModelPose, CopyFromIsIndependent) {
    S3DModelPose source;
    // The values go in member order: reserved 9, duration 1500, frame ratio 30 * 65536. All three
    // differ, so swapped fields would show in the checks below.
    source.m_metaInfo = {9, 1500, 30 * 65536};
    auto* pJoint = new S3DModelPose::Joint();
    pJoint->m_rest.m_offset[1] = 4.0;
    pJoint->m_disabled = true;
    pJoint->m_rotationTrack.AddElement(S3DQuaternion(0, 1, 0, 0));
    pJoint->m_offsetTrack.AddElement(S3DVector(1, 2, 3));
    for (int i = 0; i < 16; ++i) {
        // Each float equals its own index, so after the copy's element 3 is overwritten, the
        // source must still read 3.0 there.
        pJoint->m_matrixTrack.AddElement(static_cast<float>(i));
    }
    pJoint->m_physBlendTrack.AddElement(0.25f);
    source.AddJoint(u"arm", pJoint);
    auto* pMorphing = new S3DModelPose::Morphing();
    pMorphing->m_target = u"smile";
    pMorphing->m_entries.Add(new SSystem::SString(u""));
    pMorphing->m_entries.Add(new SSystem::SString(u"smile"));
    pMorphing->m_weights.AddElement(0.5f);
    pMorphing->m_weights.AddElement(0.5f);
    source.AddMorphing(u"face", pMorphing);
    auto* pMesh = new S3DModelPose::MeshSelector();
    pMesh->m_visible = true;
    pMesh->m_sequence.AddElement(1);
    source.AddMeshSelector(u"hat", pMesh);
    auto* pMaterial = new S3DModelPose::MaterialSelector();
    pMaterial->m_materialNames.Add(new SSystem::SString(u"red"));
    pMaterial->m_sequence.AddElement(0);
    source.AddMaterialSelector(u"coat", pMaterial);

    S3DModelPose copy;
    S3DModelBuffer model;
    copy.m_boundModel = &model;
    // Existing content that the copy has to replace. If it were merged instead, the joint count
    // below would be 2 and not 1.
    copy.AddJoint(u"old", new S3DModelPose::Joint());
    copy.CopyFrom(source);
    EXPECT_EQ(copy.GetBoundModel(), nullptr);
    EXPECT_EQ(copy.m_metaInfo.m_reserved, 9u);
    EXPECT_EQ(copy.m_metaInfo.m_duration, 1500u);
    EXPECT_EQ(copy.m_metaInfo.m_frameRatio, 30u * 65536u);
    ASSERT_EQ(copy.m_joints.GetLength(), 1u);
    S3DModelPose::Joint* pCopied = copy.m_joints.Lookup(u"arm");
    ASSERT_NE(pCopied, nullptr);
    // A different address shows that the joint was duplicated. A shared one would let a change in
    // either pose reach the other.
    EXPECT_NE(pCopied, pJoint);
    // CopyFrom keeps disabled joints and their flag, whereas MergeStructure leaves such joints
    // out.
    EXPECT_TRUE(pCopied->m_disabled);
    EXPECT_EQ(pCopied->m_rest.m_offset[1], 4.0);
    ASSERT_EQ(pCopied->m_matrixTrack.GetLength(), 16u);
    // From here on the test writes through the copy and reads the source back. An unchanged source
    // proves that the track storage is not shared.
    pCopied->m_matrixTrack[3] = 99.0f;
    pCopied->m_offsetTrack[0].x = -1.0;
    EXPECT_EQ(pJoint->m_matrixTrack[3], 3.0f);
    EXPECT_EQ(pJoint->m_offsetTrack[0].x, 1.0);
    S3DModelPose::Morphing* pMorphCopy = copy.m_morphings.Lookup(u"face");
    ASSERT_NE(pMorphCopy, nullptr);
    ASSERT_EQ(pMorphCopy->m_entries.GetLength(), 2u);
    // The entries are held by pointer, so copying the list alone would share the strings. The
    // source must still say "smile" after this change.
    pMorphCopy->m_entries.GetAt(1)->AssignText(u"frown");
    pMorphCopy->m_weights[0] = 1.0f;
    EXPECT_EQ(std::u16string(pMorphing->m_entries.GetAt(1)->GetText()), u"smile");
    EXPECT_EQ(pMorphing->m_weights[0], 0.5f);
    EXPECT_EQ(std::u16string(pMorphCopy->m_target.GetText()), u"smile");
    ASSERT_NE(copy.m_meshSelectors.Lookup(u"hat"), nullptr);
    EXPECT_TRUE(copy.m_meshSelectors.Lookup(u"hat")->m_visible);
    S3DModelPose::MaterialSelector* pMaterialCopy = copy.m_materialSelectors.Lookup(u"coat");
    ASSERT_NE(pMaterialCopy, nullptr);
    // The material names are pointers to strings as well and need the same deep copy.
    pMaterialCopy->m_materialNames.GetAt(0)->AssignText(u"blue");
    EXPECT_EQ(std::u16string(pMaterial->m_materialNames.GetAt(0)->GetText()), u"red");
}

TEST(S3DModelPose, EqualNameGoesInFront) {
    S3DModelPose pose;
    S3DModelBuffer model;
    // Any non-null model will do, as the test only looks at whether adding clears the pointer.
    pose.m_boundModel = &model;
    auto* pFirst = new S3DModelPose::Joint();
    auto* pSecond = new S3DModelPose::Joint();
    auto* pThird = new S3DModelPose::Joint();
    EXPECT_EQ(pose.AddJoint(u"b", pFirst), pFirst);
    EXPECT_EQ(pose.GetBoundModel(), nullptr);  // adding forgets the model
    pose.AddJoint(u"a", new S3DModelPose::Joint());
    pose.AddJoint(u"c", new S3DModelPose::Joint());
    EXPECT_EQ(pose.AddJoint(u"b", pSecond), pSecond);
    EXPECT_EQ(pose.AddJoint(u"b", pThird), pThird);
    // The joints were added in the order b, a, c, b, b. The table is kept sorted by name, and a
    // new equal name goes before the older ones, which gives a, b, b, b, c.
    ASSERT_EQ(pose.m_joints.GetLength(), 5u);
    const char16_t* names[] = {u"a", u"b", u"b", u"b", u"c"};
    for (uint32_t i = 0; i < 5; ++i) {
        EXPECT_EQ(std::u16string(pose.m_joints.GetAt(i)->m_strName.GetText()), names[i]);
    }
    // The newest "b" comes first and the oldest last: third, second, first.
    EXPECT_EQ(pose.m_joints.GetAt(1)->m_value, pThird);
    EXPECT_EQ(pose.m_joints.GetAt(2)->m_value, pSecond);
    EXPECT_EQ(pose.m_joints.GetAt(3)->m_value, pFirst);

    // the other three tables alike
    pose.m_boundModel = &model;
    auto* pMorph = new S3DModelPose::Morphing();
    pose.AddMorphing(u"m", new S3DModelPose::Morphing());
    EXPECT_EQ(pose.AddMorphing(u"m", pMorph), pMorph);
    // Both entries are named "m", so index 0 is the later one, although its object was created
    // first.
    EXPECT_EQ(pose.m_morphings.GetAt(0)->m_value, pMorph);
    EXPECT_EQ(pose.GetBoundModel(), nullptr);
    pose.m_boundModel = &model;
    auto* pMesh = new S3DModelPose::MeshSelector();
    pose.AddMeshSelector(u"s", new S3DModelPose::MeshSelector());
    EXPECT_EQ(pose.AddMeshSelector(u"s", pMesh), pMesh);
    EXPECT_EQ(pose.m_meshSelectors.GetAt(0)->m_value, pMesh);
    EXPECT_EQ(pose.GetBoundModel(), nullptr);
    pose.m_boundModel = &model;
    auto* pMaterial = new S3DModelPose::MaterialSelector();
    pose.AddMaterialSelector(u"t", new S3DModelPose::MaterialSelector());
    EXPECT_EQ(pose.AddMaterialSelector(u"t", pMaterial), pMaterial);
    EXPECT_EQ(pose.m_materialSelectors.GetAt(0)->m_value, pMaterial);
    EXPECT_EQ(pose.GetBoundModel(), nullptr);
}

// Without a file or chunk file the pose stays as it was; the XML form
// replaces the content (an empty element empties the pose).
TEST(S3DModelPose, FileOperationsWithoutAFileChangeNothing) {
    S3DModelPose pose;
    // One joint makes a change visible: the count must still be 1 after the three failed calls.
    pose.AddJoint(u"a", new S3DModelPose::Joint());
    // A return of 1 means failure, here for a path that cannot be opened and below for null chunk
    // files.
    EXPECT_EQ(pose.LoadPoseFile(u"/nonexistent/pose"), 1);
    EXPECT_EQ(pose.ReadPoseChunks(nullptr), 1);
    EXPECT_EQ(pose.WritePoseChunks(nullptr), 1);
    EXPECT_EQ(pose.m_joints.GetLength(), 1u);
    SSystem::SXMLDocument element;
    // Unlike the calls above, this one succeeds and returns 0. The old joint is gone because
    // reading replaces the content and does not add to it.
    EXPECT_EQ(pose.ReadXML(element), 0);
    EXPECT_EQ(pose.m_joints.GetLength(), 0u);
}
