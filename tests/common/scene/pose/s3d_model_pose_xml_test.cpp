// The XML pose form: joints (rotation forms, rest values, tracks),
// morphings, selectors, the pose library's section, and round trips.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <string>

#include "common/scene/pose/s3d_model_pose.h"
#include "common/system/s_xml_document.h"
#include "support/temp_directory.h"

namespace {

using namespace MirelGL;
using SSystem::SXMLDocument;

// Reads the pose element of the text.
void ReadPose(S3DModelPose& pose, const std::string& text) {
    // The ASSERT lines return from this helper only, not from the test that called it. After a
    // failed parse the caller goes on with a pose that was never filled, so its later checks fail
    // as well.
    SXMLDocument document;
    ASSERT_EQ(document.ReadBytes(reinterpret_cast<const uint8_t*>(text.data()),
                                 static_cast<uint32_t>(text.size())),
              0);
    SXMLDocument* p = document.GetChildElement(u"pose");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(pose.ReadXML(*p), 0);
}

// Null stands for no joint as well as for two or more, which lets a test tell a dropped joint from
// a kept one. The pointer belongs to the pose and is good only while that pose lives.
const S3DModelPose::Joint* OnlyJoint(const S3DModelPose& pose) {
    return pose.m_joints.GetLength() == 1 ? pose.m_joints.GetAt(0)->m_value : nullptr;
}

// Each body is put inside one joint and read into a fresh pose. m_bTaken says whether the joint
// survives the reading, and m_rows is the rotation it must then have, row by row.
TEST(PoseXml, JointRotationForms) {
    struct Case {
        const char* m_pszBody;
        bool m_bTaken;
        double m_rows[3][3];
    };
    // The half turn about z is the same in both directions, so it shows that repeated euler_angles
    // add up but not which way they turn. The x case shows the direction: its matrix is the
    // transpose of the usual counterclockwise quarter turn. An angle that is no number counts as 0
    // and does not drop the joint.
    const Case cases[] = {
        // three numbers drop the joint, four keep it
        {"<quaternion>1 0 0</quaternion>", false, {}},
        {"<quaternion>1 0 0 0</quaternion>", true, {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}},
        // the quaternion wins over matrix3
        {"<quaternion>1 0 0 0</quaternion><matrix3>0 -1 0  1 0 0  0 0 1</matrix3>",
         true,
         {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}},
        {"<matrix3>0 -1 0  1 0 0  0 0 1</matrix3>", true, {{0, -1, 0}, {1, 0, 0}, {0, 0, 1}}},
        {"<matrix3>0 -1 0  1 0 0  0 0</matrix3>", false, {}},
        // two z = 90 give 180 degrees about z
        {"<euler_angles z=\"90\"/><euler_angles z=\"90\"/>",
         true,
         {{-1, 0, 0}, {0, -1, 0}, {0, 0, 1}}},
        // x turns the other way
        {"<euler_angles x=\"90\"/>", true, {{1, 0, 0}, {0, 0, 1}, {0, -1, 0}}},
        {"<euler_angles x=\"abc\"/>", true, {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}},
        {"", true, {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}},
    };
    for (const Case& c : cases) {
        S3DModelPose pose;
        ReadPose(pose, std::string("<pose><joint id=\"j\">") + c.m_pszBody + "</joint></pose>");
        const S3DModelPose::Joint* p = OnlyJoint(pose);
        ASSERT_EQ(p != nullptr, c.m_bTaken) << c.m_pszBody;
        // A dropped joint was expected here, as the ASSERT above has already compared both sides,
        // and there is no rotation to look at.
        if (p == nullptr) {
            continue;
        }
        S3DMatrix m;
        // The comparison is made on matrices because q and -q are the same rotation, so a change
        // of sign in the quaternion is no failure.
        p->m_rest.m_rotation.GetMatrix(m);
        for (int r = 0; r < 3; ++r) {
            for (int k = 0; k < 3; ++k) {
                EXPECT_NEAR(m.m[r][k], c.m_rows[r][k], 1e-9) << c.m_pszBody << " " << r << k;
            }
        }
    }
}

TEST(PoseXml, JointRestValuesAndDefaults) {
    S3DModelPose pose;
    ReadPose(pose,
             "<pose><meta duration=\"1500\" frame_ratio=\"1966080\"/>"
             "<joint id=\"a\" disabled=\"1\"><offset>1 2</offset><bone_handle>1 2 3</bone_handle>"
             "<z_rotation angle=\"0.5\"/><phys_blend/>"
             "<original_matrix>1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16</original_matrix></joint>"
             "<joint id=\"b\"><original_matrix>1 2 3</original_matrix></joint>"
             "<joint><quaternion>1 0 0 0</quaternion></joint></pose>");
    EXPECT_EQ(pose.m_metaInfo.m_duration, 1500u);
    // 1966080 is 30 x 65536, the same number that FillPose writes as 30 << 16.
    EXPECT_EQ(pose.m_metaInfo.m_frameRatio, 1966080u);
    ASSERT_EQ(pose.m_joints.GetLength(), 2u);  // the joint without "id" is dropped
    const auto& a = *pose.m_joints.Lookup(u"a");
    EXPECT_TRUE(a.m_disabled);
    // two numbers leave the offset at 0
    EXPECT_EQ(a.m_rest.m_offset[0], 0.0);
    EXPECT_EQ(a.m_rest.m_offset[1], 0.0);
    // Three numbers fill the bone handle, while the offset with its two numbers is ignored as a
    // whole: its first component is 0 and not 1.
    EXPECT_EQ(a.m_rest.m_boneHandle[2], 3.0);
    EXPECT_EQ(a.m_rest.m_zRotation, 0.5);
    // "phys_blend" without "weight" gives 0; no element keeps 1.0
    EXPECT_EQ(a.m_rest.m_physBlend, 0.0);
    // Joint a gives all sixteen numbers of original_matrix and has the flag. Joint b gives three,
    // has no flag, and its element 1 stays 0 instead of taking the 2, so a short matrix is not
    // stored in part.
    EXPECT_EQ(a.m_rest.m_flags, 1u);
    EXPECT_EQ(a.m_rest.m_originalMatrix[15], 16.0f);
    const auto& b = *pose.m_joints.Lookup(u"b");
    EXPECT_FALSE(b.m_disabled);
    EXPECT_EQ(b.m_rest.m_physBlend, 1.0);
    EXPECT_EQ(b.m_rest.m_flags, 0u);
    EXPECT_EQ(b.m_rest.m_originalMatrix[1], 0.0f);
}

TEST(PoseXml, TracksTakeFrameCountAndRefuseCountsTheTextCannotHold) {
    // The text is "1 2 ... 20 ", so the value k belongs at index k - 1.
    std::string twenty;
    for (int i = 1; i <= 20; ++i) {
        twenty += std::to_string(i) + " ";
    }
    struct Case {
        std::string m_body;
        uint32_t m_nMatrixFloats;
        uint32_t m_nPhys;
    };
    // A matrix track takes 16 floats a frame and a blend track one. Two matrix frames need 32
    // values and the text of twenty numbers has 51 characters, so the count is accepted and the
    // missing twelve are zeros. "0.5" has three characters for two values and passes too, while
    // the empty text has none and gives no track at all.
    const Case cases[] = {
        {"<matrix44_animation frame_count=\"2\">" + twenty + "</matrix44_animation>", 32, 0},
        {"<matrix44_animation frame_count=\"-1\">" + twenty + "</matrix44_animation>", 0, 0},
        // more values than characters: ignored rather than allocated
        {"<phy_blend_animation frame_count=\"100000000\">1 2</phy_blend_animation>", 0, 0},
        {"<phy_blend_animation frame_count=\"2\">0.5</phy_blend_animation>", 0, 2},
        {"<phy_blend_animation frame_count=\"2\"></phy_blend_animation>", 0, 0},
    };
    for (const Case& c : cases) {
        S3DModelPose pose;
        ReadPose(pose, "<pose><joint id=\"j\">" + c.m_body + "</joint></pose>");
        const S3DModelPose::Joint* p = OnlyJoint(pose);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->m_matrixTrack.GetLength(), c.m_nMatrixFloats) << c.m_body;
        EXPECT_EQ(p->m_physBlendTrack.GetLength(), c.m_nPhys) << c.m_body;
        if (c.m_nMatrixFloats == 32) {
            // Index 19 holds the last number of the text; from index 20 on the track is filled up
            // with zeros.
            EXPECT_EQ(p->m_matrixTrack[19], 20.0f);
            EXPECT_EQ(p->m_matrixTrack[20], 0.0f);
            EXPECT_EQ(p->m_matrixTrack[31], 0.0f);
        }
        if (c.m_nPhys == 2) {
            EXPECT_EQ(p->m_physBlendTrack[0], 0.5f);
            EXPECT_EQ(p->m_physBlendTrack[1], 0.0f);
        }
    }
}

TEST(PoseXml, MorphingsAndSelectors) {
    S3DModelPose pose;
    ReadPose(pose,
             "<pose><morphing id=\"m\" target=\"face\"><target><entry id=\"a\"/><entry/></target>"
             "<animation frame_count=\"2\">0.5 1&#10;0.25</animation></morphing>"
             "<morphing id=\"huge\"><target><entry id=\"a\"/></target>"
             "<animation frame_count=\"99999999\">1</animation></morphing>"
             "<mesh_selector id=\"s1\"/><mesh_selector id=\"s2\" visible=\"TRUE\" sequence=\"1 0 "
             "7\"/><mesh_selector id=\"s3\" visible=\"true\"/>"
             "<material_selector id=\"mat\" disabled=\"1\" sequence=\"0 2 1\"><material_ids>"
             "<entry id=\"x\"/><entry id=\"y\"/></material_ids></material_selector></pose>");
    const auto* m = pose.m_morphings.Lookup(u"m");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->m_target.CompareText(u"face"), 0);
    ASSERT_EQ(m->m_entries.GetLength(), 2u);
    // The entry without an id stays as an empty name. It has to count, since the number of weights
    // is entries times frames: 2 x 2 = 4, of which the text gives three and the last becomes 0.
    EXPECT_TRUE(m->m_entries.GetAt(1)->IsEmpty());
    ASSERT_EQ(m->m_weights.GetLength(), 4u);
    EXPECT_EQ(m->m_weights[1], 1.0f);
    EXPECT_EQ(m->m_weights[2], 0.25f);
    EXPECT_EQ(m->m_weights[3], 0.0f);
    // Only the weights are refused when the frame count is too large for the text; the morphing
    // itself stays in the table.
    EXPECT_EQ(pose.m_morphings.Lookup(u"huge")->m_weights.GetLength(), 0u);
    EXPECT_FALSE(pose.m_meshSelectors.Lookup(u"s1")->m_visible);
    const auto* s2 = pose.m_meshSelectors.Lookup(u"s2");
    EXPECT_FALSE(s2->m_visible);  // "TRUE" is not "true"
    ASSERT_EQ(s2->m_sequence.GetLength(), 3u);
    // A mesh sequence holds on and off states, so the 7 of the text is stored as 1. The material
    // sequence below keeps its numbers, and its 2 stays 2.
    EXPECT_EQ(s2->m_sequence[2], 1u);
    EXPECT_TRUE(pose.m_meshSelectors.Lookup(u"s3")->m_visible);
    const auto* mat = pose.m_materialSelectors.Lookup(u"mat");
    EXPECT_TRUE(mat->m_disabled);
    ASSERT_EQ(mat->m_sequence.GetLength(), 3u);
    EXPECT_EQ(mat->m_sequence[0], 0u);
    EXPECT_EQ(mat->m_sequence[1], 2u);
    EXPECT_EQ(mat->m_sequence[2], 1u);
    EXPECT_EQ(mat->m_materialNames.GetAt(1)->CompareText(u"y"), 0);
}

// A pose with everything the form carries.
void FillPose(S3DModelPose& pose) {
    // The XML form does not carry this value: the round trip expects 0 after reading, not 7.
    pose.m_metaInfo.m_reserved = 7;
    pose.m_metaInfo.m_duration = 2000;
    pose.m_metaInfo.m_frameRatio = 30 << 16;
    auto* j = new S3DModelPose::Joint();
    // A quarter turn about z has w = cos 45 and z = sin 45 degrees, both the square root of 0.5.
    // Its matrix is 0 -1 0, 1 0 0, 0 0 1, which the round trip looks for in matrix3.
    const double r = std::sqrt(0.5);
    j->m_rest.m_rotation = S3DQuaternion(r, 0, 0, r);
    j->m_rest.m_offset[0] = 1.25;
    j->m_rest.m_boneHandle[1] = -2.5;
    j->m_rest.m_zRotation = 0.123456789;
    j->m_rest.m_physBlend = 0.75;
    j->m_rest.m_flags = 1;
    j->m_rest.m_originalMatrix[3] = 4.5f;
    j->m_disabled = true;
    // Two matrices of 16 floats, with index 17 in the second one. The other tracks get one element
    // each, so every track has to keep a length of its own.
    j->m_matrixTrack.SetCount(32);
    j->m_matrixTrack[17] = 3.0f;
    j->m_rotationTrack.AddElement(S3DQuaternion(1, 0, 0, 0));
    j->m_offsetTrack.AddElement(S3DVector(1, 2, 3));
    j->m_zoomTrack.AddElement(S3DVector(1, 1, 2));
    j->m_physBlendTrack.AddElement(0.5f);
    // The tables take raw pointers, and nothing in these tests deletes the objects after handing
    // them over.
    pose.AddJoint(u"spine", j);
    pose.AddJoint(u"plain", new S3DModelPose::Joint());
    auto* m = new S3DModelPose::Morphing();
    m->m_target.AssignText(u"face");
    m->m_entries.Add(new SSystem::SString(u"smile"));
    m->m_entries.Add(new SSystem::SString(u"blink"));
    // Four weights for two entries make two frames. One third has no finite decimal form, so it
    // shows how many digits are written.
    for (float w : {0.1f, 0.2f, 0.30000001f, 1.0f / 3.0f}) {
        m->m_weights.AddElement(w);
    }
    pose.AddMorphing(u"face", m);
    auto* s = new S3DModelPose::MeshSelector();
    s->m_visible = true;
    for (uint8_t v : {1, 0, 1}) {
        s->m_sequence.AddElement(v);
    }
    pose.AddMeshSelector(u"hat", s);
    auto* ms = new S3DModelPose::MaterialSelector();
    ms->m_materialNames.Add(new SSystem::SString(u"red"));
    for (uint32_t v : {0u, 2u, 1u}) {
        ms->m_sequence.AddElement(v);
    }
    pose.AddMaterialSelector(u"paint", ms);
}

TEST(PoseXml, WriteThenReadKeepsTheTablesToTheWrittenDigits) {
    S3DModelPose pose;
    FillPose(pose);
    SXMLDocument element;
    // The object is made into a pose element by hand. ReadXML below takes this same tree, so the
    // round trip goes through the written strings but not through the parser.
    element.SetNodeType(SXMLDocument::nodeElement);
    element.SetTag(u"pose");
    EXPECT_EQ(pose.WriteXML(element), 0);
    // the written forms
    SXMLDocument* pJoint = element.GetChildElement(u"joint");
    ASSERT_NE(pJoint, nullptr);
    EXPECT_EQ(pJoint->GetChildText(u"offset")->CompareText(u"0.000000 0.000000 0.000000"), 0)
        << "the plain joint comes first";
    SSystem::SString text;
    element.ToString(text);
    const std::u16string written(text.GetText());
    // The index rests on the order of writing: two children stand before spine, one of them the
    // plain joint, although FillPose adds it later. The id is checked first so that another order
    // fails here and not in the matrix text.
    SXMLDocument* pSpine = element.GetChildAt(2);
    ASSERT_EQ(pSpine->GetAttribute(u"id").CompareText(u"spine"), 0);
    EXPECT_EQ(pSpine->GetChildText(u"matrix3")
                  ->CompareText(
                      u"0.000000 -1.000000 0.000000  1.000000 0.000000 0.000000  0.000000 0.000000 "
                      u"1.000000"),
              0);
    EXPECT_NE(written.find(u"<quaternion>0.707107 0.000000 0.000000 0.707107</quaternion>"),
              std::u16string::npos);
    EXPECT_NE(written.find(u"0.10000000 0.2"), std::u16string::npos) << "8 digits a weight";
    EXPECT_NE(written.find(u"sequence=\"0 2 1\""), std::u16string::npos);
    EXPECT_NE(written.find(u"sequence=\"1 0 1\""), std::u16string::npos);

    S3DModelPose again;
    EXPECT_EQ(again.ReadXML(element), 0);
    EXPECT_EQ(again.m_metaInfo.m_reserved, 0u);
    EXPECT_EQ(again.m_metaInfo.m_duration, 2000u);
    EXPECT_EQ(again.m_metaInfo.m_frameRatio, 30u << 16);
    ASSERT_EQ(again.m_joints.GetLength(), 2u);
    const auto& j = *again.m_joints.Lookup(u"spine");
    // Six decimals turn 0.70710678 into 0.707107, an error of about 2.2e-7, hence the tolerance.
    // Values such as 1.25 and -2.5 are exact both in six decimals and in binary and are compared
    // for equality.
    EXPECT_NEAR(j.m_rest.m_rotation.w, std::sqrt(0.5), 1e-6);
    EXPECT_NEAR(j.m_rest.m_rotation.z, std::sqrt(0.5), 1e-6);
    EXPECT_EQ(j.m_rest.m_offset[0], 1.25);
    EXPECT_EQ(j.m_rest.m_boneHandle[1], -2.5);
    // Six decimals would give 0.123457, about 2e-7 off, so this tolerance holds only if the angle
    // is written with more digits.
    EXPECT_NEAR(j.m_rest.m_zRotation, 0.123456789, 1e-9);
    EXPECT_EQ(j.m_rest.m_physBlend, 0.75);
    EXPECT_EQ(j.m_rest.m_flags, 1u);
    EXPECT_EQ(j.m_rest.m_originalMatrix[3], 4.5f);
    EXPECT_TRUE(j.m_disabled);
    ASSERT_EQ(j.m_matrixTrack.GetLength(), 32u);
    EXPECT_EQ(j.m_matrixTrack[17], 3.0f);
    ASSERT_EQ(j.m_rotationTrack.GetLength(), 1u);
    ASSERT_EQ(j.m_offsetTrack.GetLength(), 1u);
    EXPECT_EQ(j.m_offsetTrack[0].z, 3.0);
    EXPECT_EQ(j.m_zoomTrack[0].z, 2.0);
    EXPECT_EQ(j.m_physBlendTrack[0], 0.5f);
    const auto& plain = *again.m_joints.Lookup(u"plain");
    EXPECT_EQ(plain.m_rest.m_flags, 0u);
    EXPECT_EQ(plain.m_matrixTrack.GetLength(), 0u);
    const auto* m = again.m_morphings.Lookup(u"face");
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(m->m_weights.GetLength(), 4u);
    // With eight decimals the error stays below 1e-7; with six, 0.333333 would be off by 3.3e-7.
    EXPECT_NEAR(m->m_weights[3], 1.0 / 3.0, 1e-7);
    EXPECT_EQ(m->m_entries.GetAt(1)->CompareText(u"blink"), 0);
    EXPECT_TRUE(again.m_meshSelectors.Lookup(u"hat")->m_visible);
    EXPECT_EQ(again.m_meshSelectors.Lookup(u"hat")->m_sequence.GetLength(), 3u);
    EXPECT_EQ(again.m_materialSelectors.Lookup(u"paint")->m_sequence[1], 2u);
}

TEST(PoseXml, PoseLibrarySectionKeepsPosesThatReadAndIsValidXml) {
    S3DModelPoseLibrary library;
    auto* pPose = new S3DModelPose();
    FillPose(*pPose);
    library.AddPose(u"walk", pPose);
    library.AddPose(u"idle", new S3DModelPose());
    SXMLDocument document;
    SXMLDocument* pSection = document.GetOrCreateElement(u"poses");
    library.WriteXML(pSection);
    S3DModelPoseLibrary again;
    // The pose "old" is there before the reading, to show that ReadXML replaces the library's
    // poses and does not add to them.
    again.AddPose(u"old", new S3DModelPose());
    again.ReadXML(pSection);
    EXPECT_EQ(again.FindPose(u"old", true), nullptr);
    ASSERT_NE(again.FindPose(u"walk", true), nullptr);
    EXPECT_EQ(again.FindPose(u"walk", true)->m_joints.GetLength(), 2u);
    EXPECT_NE(again.FindPose(u"idle", true), nullptr);

    // The round trip above has been checked by now, so a machine without xmllint skips only the
    // check of the saved file.
    if (std::system("xmllint --version >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "xmllint is not installed";
    }
    qgx_test::TempDirectory dir;
    const std::string path = dir / "poses.xml";
    SSystem::SString file;
    file.AssignAnsi(path.c_str());
    ASSERT_EQ(document.SaveFile(file.GetText()), 0);
    // With --noout xmllint parses the file and prints no tree; it exits with a value other than 0
    // if the XML is not well formed.
    EXPECT_EQ(std::system(("xmllint --noout " + path).c_str()), 0);
}

}  // namespace
