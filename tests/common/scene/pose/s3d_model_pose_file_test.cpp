// The binary pose file and the pose bodies of the model file's pose
// library, against files written byte by byte from the tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "common/scene/model/files/s3d_model_file_test_support.h"
#include "common/scene/pose/s3d_model_pose.h"
#include "common/system/s_chunk_file.h"
#include "support/chunk_bytes.h"
#include "support/temp_directory.h"

namespace {

using namespace MirelGL;
using model_file_test::MemoryFile;
using QgxTest::AppendU32;
using QgxTest::AppendU64;
using QgxTest::ByteVector;
using QgxTest::ChunkRecord;
using QgxTest::Concat;

// Builds pose containers as raw bytes and checks S3DModelPose against them in both directions:
// what a save writes and what a load makes of sound, odd or cut input. The small helpers nest from
// numbers to records to chunks, and PoseHeader goes in front to make a whole file. PoseSaveBytes
// and PoseLoadBytes then run the pose code on a MemoryFile. Chunks refer to names by index into
// the string list of their own section, so each list must come before the records that use it. The
// last test puts the same chunk bodies, without the file header, inside a model's pose library.
void PoseAppendF32(ByteVector& b, float r) {
    uint32_t n;
    std::memcpy(&n, &r, 4);
    AppendU32(b, n);
}

// Copying through an integer keeps the exact bit pattern, which matters because saved files are
// compared byte for byte.
void PoseAppendF64(ByteVector& b, double r) {
    uint64_t n;
    std::memcpy(&n, &r, 8);
    AppendU64(b, n);
}

ByteVector PoseStrings(std::initializer_list<std::u16string> list) {
    return ChunkRecord("strings ", QgxTest::Utf16StringList(list));
}

// The text lands at offset 16 and is 26 characters long, so it covers bytes 16 to 41. Its
// terminator is not copied; the bytes after it stay as ChunkFileHeader made them.
ByteVector PoseHeader() {
    ByteVector b = QgxTest::ChunkFileHeader(0x03001300);
    const char* psz = "ZavraQGX4 pose binary file";
    std::memcpy(b.data() + 16, psz, std::strlen(psz));
    return b;
}

// The payload is 12 bytes in the order reserved, duration, ratio. A reader that stops after 8
// bytes therefore already has the duration, which the short metainfo case relies on.
ByteVector PoseMeta(uint32_t reserved, uint32_t duration, uint32_t ratio) {
    ByteVector b;
    AppendU32(b, reserved);
    AppendU32(b, duration);
    AppendU32(b, ratio);
    return ChunkRecord("metainfo", b);
}

ByteVector PoseU32s(std::initializer_list<uint32_t> list) {
    ByteVector b;
    for (uint32_t n : list) {
        AppendU32(b, n);
    }
    return b;
}

// The 192-byte rest record laid out from the table.
ByteVector PoseRestBytes(const S3DModelPose::JointRest& r) {
    ByteVector b;
    // Running offsets: the rotation fills bytes 0 to 31 with w first, the three vectors reach 104,
    // and m_zRotation ends at 112. That is where the short form of the record stops, so
    // m_physBlend and all that follows exist in the long form alone.
    for (double d : {r.m_rotation.w, r.m_rotation.x, r.m_rotation.y, r.m_rotation.z}) {
        PoseAppendF64(b, d);
    }
    for (const double* p : {r.m_zoom, r.m_offset, r.m_boneHandle}) {
        for (int i = 0; i < 3; ++i) {
            PoseAppendF64(b, p[i]);
        }
    }
    PoseAppendF64(b, r.m_zRotation);
    PoseAppendF64(b, r.m_physBlend);
    AppendU32(b, r.m_flags);
    for (float f : r.m_originalMatrix) {
        PoseAppendF32(b, f);
    }
    // Flags end at 124 and the 16 floats at 188, so these four zero bytes bring the record to 192.
    AppendU32(b, 0);
    return b;
}

// The 80-byte joint header with the rest rotation's matrix.
ByteVector PoseJointHeader(uint32_t name, uint32_t flags, const S3DQuaternion& q) {
    ByteVector b;
    AppendU32(b, name);
    AppendU32(b, flags);
    // Two u32 values and nine doubles give 8 + 72 = 80 bytes. The matrix is written row by row and
    // the quaternion is not normalised first: (0.1, 0.2, 0.3, 0.4) gives about -0.2 as its first
    // element. The round trip test compares these doubles bit for bit, so regrouping the terms can
    // change the rounding and break it.
    const double w = q.w, x = q.x, y = q.y, z = q.z;
    for (double d : {w * w + x * x - y * y - z * z, 2 * (x * y - w * z), 2 * (x * z + w * y),
                     2 * (x * y + w * z), w * w - x * x + y * y - z * z, 2 * (y * z - w * x),
                     2 * (x * z - w * y), 2 * (y * z + w * x), w * w - x * x - y * y + z * z}) {
        PoseAppendF64(b, d);
    }
    return b;
}

// The frame count is passed apart from the data and is not checked against it, so a test can claim
// more frames than the chunk holds. The leading zero makes the track header 8 bytes long.
ByteVector PoseTrack(const char* id, uint32_t frames, const ByteVector& data) {
    return ChunkRecord(id, Concat({PoseU32s({0, frames}), data}));
}

// A pose body without the file header: it needs a header in front to be a file, but goes as it is
// into a pose chunk of a library.
ByteVector PoseEmptyChunks() {
    return Concat({PoseMeta(0, 0, 0), ChunkRecord("pose    ", PoseStrings({})),
                   ChunkRecord("morphing", PoseStrings({})),
                   ChunkRecord("mesh_sel", PoseStrings({})),
                   ChunkRecord("material", PoseStrings({}))});
}

// Uses EXPECT because a fatal ASSERT cannot return from a function with a result. After a failed
// save the caller still gets the bytes written so far.
ByteVector PoseSaveBytes(S3DModelPose& pose) {
    MemoryFile file;
    EXPECT_EQ(pose.SavePoseStream(&file), 0);
    return file.bytes;
}

int PoseLoadBytes(S3DModelPose& pose, const ByteVector& bytes) {
    MemoryFile file(bytes);
    return pose.LoadPoseStream(&file);
}

// ------------------------------------------------------------ container

TEST(ModelPoseFile, EmptyPoseWritesFiveChunksAndReadsBack) {
    S3DModelPose pose;
    pose.m_metaInfo.m_reserved = 7;
    pose.m_metaInfo.m_duration = 1500;
    pose.m_metaInfo.m_frameRatio = 30 << 16;
    const ByteVector expected =
        Concat({PoseHeader(), PoseMeta(7, 1500, 30 << 16), ChunkRecord("pose    ", PoseStrings({})),
                ChunkRecord("morphing", PoseStrings({})), ChunkRecord("mesh_sel", PoseStrings({})),
                ChunkRecord("material", PoseStrings({}))});
    EXPECT_EQ(PoseSaveBytes(pose), expected);
    S3DModelPose again;
    // A joint present before the load must be gone afterwards: loading an empty pose section
    // clears the list instead of adding to it.
    again.AddJoint(u"stale", new S3DModelPose::Joint());
    ASSERT_EQ(PoseLoadBytes(again, expected), 0);
    EXPECT_EQ(again.m_joints.GetLength(), 0u);
    EXPECT_EQ(again.m_metaInfo.m_reserved, 7u);
    EXPECT_EQ(again.m_metaInfo.m_duration, 1500u);
    EXPECT_EQ(again.m_metaInfo.m_frameRatio, 30u << 16);
}

TEST(ModelPoseFile, WrongTypeOrNoContainerLeavesThePoseAsItWas) {
    // The first input holds well-formed chunks behind another type number, so the refusal has to
    // come from the header and not from the contents. The other two are too short to be a
    // container.
    for (const ByteVector& bytes :
         {Concat({QgxTest::ChunkFileHeader(0x03001201), PoseEmptyChunks()}), ByteVector{1, 2, 3},
          ByteVector{}}) {
        S3DModelPose pose;
        pose.m_metaInfo.m_duration = 9;
        pose.AddJoint(u"keep", new S3DModelPose::Joint());
        EXPECT_EQ(PoseLoadBytes(pose, bytes), 1);
        // These refusals happen before anything is changed. A read that fails later, inside the
        // chunks, keeps what it had read up to then, as the next test shows.
        EXPECT_EQ(pose.m_metaInfo.m_duration, 9u);
        EXPECT_EQ(pose.m_joints.GetLength(), 1u);
    }
    S3DModelPose pose;
    EXPECT_EQ(pose.LoadPoseStream(nullptr), 1);
    EXPECT_EQ(pose.LoadPoseFile(u"/nonexistent/dir/x.pose"), 1);
}

TEST(ModelPoseFile, ShortMetaInfoAndMissingStringsStopTheRead) {
    // The expected return value is not a field of its own. It follows from the duration: 3 marks
    // the one case that loads with 0.
    struct Case {
        ByteVector chunks;
        uint32_t duration;  // what the meta information holds afterwards
        uint32_t joints;
    };
    // Header flags 0 means no size field, so exactly 112 bytes of rest record follow the 80-byte
    // header.
    const ByteVector joint = ChunkRecord(
        "pose    ",
        Concat({PoseStrings({u"j"}),
                ChunkRecord("joint   ", Concat({PoseJointHeader(0, 0, {}), ByteVector(112, 0)}))}));
    // First case: metainfo has 8 of its 12 bytes, so duration 5 is stored, the load fails and the
    // joint behind it is never reached. Second: the joint is read, then morphing fails because its
    // target comes without a string list. Third: an unknown chunk is skipped and metainfo is
    // accepted after the pose section.
    const Case cases[] = {
        {Concat({ChunkRecord("metainfo", PoseU32s({0, 5})), joint}), 5, 0},
        {Concat({joint, ChunkRecord("morphing", ChunkRecord("target  ", PoseU32s({0, 0, 0, 0})))}),
         0, 1},
        {Concat({joint, ChunkRecord("unknown ", {}), PoseMeta(0, 3, 0)}), 3, 1},
    };
    for (const Case& c : cases) {
        S3DModelPose pose;
        const int n = PoseLoadBytes(pose, Concat({PoseHeader(), c.chunks}));
        EXPECT_EQ(n, c.duration == 3 ? 0 : 1);
        EXPECT_EQ(pose.m_metaInfo.m_duration, c.duration);
        EXPECT_EQ(pose.m_joints.GetLength(), c.joints);
    }
}

// ------------------------------------------------------------ joints

TEST(ModelPoseFile, JointRecordForms) {
    // The values set here differ from the defaults, so the checks below can tell a field read from
    // the file from one left alone. The header matrix is built from another quaternion; the
    // rotation that is read back comes from the rest record.
    S3DModelPose::JointRest custom;
    custom.m_rotation = S3DQuaternion(0.5, 0.5, 0.5, 0.5);
    custom.m_zRotation = 0.25;
    custom.m_physBlend = 0.5;
    custom.m_flags = 1;
    custom.m_originalMatrix[5] = 3.0f;
    const ByteVector full = PoseRestBytes(custom);
    const ByteVector shortForm(full.begin(), full.begin() + 112);
    ByteVector longer = full;
    // The 64 extra bytes are filler other than zero. If the reader did not step over them, it
    // would take them for the next chunk header and the track would be lost.
    longer.resize(256, 0xAB);
    const ByteVector track = PoseTrack("anirotqt", 1, [] {
        ByteVector b;
        for (double d : {0.0, 1.0, 0.0, 0.0}) {
            PoseAppendF64(b, d);
        }
        return b;
    }());
    const ByteVector chunks = ChunkRecord(
        "pose    ",
        Concat({PoseStrings({u"short", u"sized", u"small"}),
                // flags 0x0001: disabled, 112 bytes
                ChunkRecord("joint   ", Concat({PoseJointHeader(0, 1, {}), shortForm})),
                // flag 0x8000 with size 256: 192 read, 64 skipped, then the track
                ChunkRecord("joint   ", Concat({PoseJointHeader(1, 0x8000, {}), PoseU32s({256}),
                                                longer, track})),
                // size 40: only the rotation and the first zoom value
                ChunkRecord("joint   ", Concat({PoseJointHeader(2, 0x8000, {}), PoseU32s({40}),
                                                ByteVector(full.begin(), full.begin() + 40)})),
                // no name: the whole chunk is dropped
                ChunkRecord("joint   ", Concat({PoseJointHeader(9, 0, {}), shortForm, track}))}));
    S3DModelPose pose;
    ASSERT_EQ(PoseLoadBytes(pose, Concat({PoseHeader(), chunks})), 0);
    // Four joint chunks but three joints: name index 9 is outside the list of three strings, and
    // that chunk is dropped together with its track.
    ASSERT_EQ(pose.m_joints.GetLength(), 3u);
    const S3DModelPose::Joint* pShort = pose.m_joints.Lookup(u"short");
    ASSERT_NE(pShort, nullptr);
    EXPECT_TRUE(pShort->m_disabled);
    EXPECT_EQ(pShort->m_rest.m_rotation.w, 0.5);
    EXPECT_EQ(pShort->m_rest.m_zRotation, 0.25);
    // m_physBlend, m_flags and m_originalMatrix lie past byte 112, so the short form leaves them
    // at their defaults although the custom record had 0.5, 1 and 3.0.
    EXPECT_EQ(pShort->m_rest.m_physBlend, 1.0);
    EXPECT_EQ(pShort->m_rest.m_flags, 0u);
    EXPECT_EQ(pShort->m_rest.m_originalMatrix[5], 1.0f);
    const S3DModelPose::Joint* pSized = pose.m_joints.Lookup(u"sized");
    ASSERT_NE(pSized, nullptr);
    EXPECT_FALSE(pSized->m_disabled);
    // The comparison stops at kMeaningfulBytes, so bytes of the struct beyond that constant cannot
    // make it fail.
    EXPECT_EQ(std::memcmp(&pSized->m_rest, &custom, S3DModelPose::JointRest::kMeaningfulBytes), 0);
    ASSERT_EQ(pSized->m_rotationTrack.GetLength(), 1u);
    EXPECT_EQ(pSized->m_rotationTrack[0].x, 1.0);
    const S3DModelPose::Joint* pSmall = pose.m_joints.Lookup(u"small");
    EXPECT_EQ(pSmall->m_rest.m_zoom[0], 1.0);
    // Bytes 24 to 31 hold rotation z, within the 40 bytes given. The second zoom value would start
    // at byte 40, so it keeps its default of 1.0.
    EXPECT_EQ(pSmall->m_rest.m_rotation.z, 0.5);
    EXPECT_EQ(pSmall->m_rest.m_zoom[1], 1.0);
}

// Frame counts the chunk does not hold are cut to the whole frames it has.
TEST(ModelPoseFile, TrackCountsAreCutToTheChunk) {
    // Two frames, (1, 2, 3) and (2, 3, 4), take 48 bytes. With the 7 bytes added below the track
    // has 55, and 55 / 24 gives 2 whole frames whatever count the header claims.
    ByteVector two;
    for (int i = 0; i < 2; ++i) {
        for (double d : {1.0, 2.0, 3.0}) {
            PoseAppendF64(two, d + i);
        }
    }
    two.resize(two.size() + 7, 0);  // a partial third frame
    const ByteVector chunks = ChunkRecord(
        "pose    ",
        Concat(
            {PoseStrings({u"j"}),
             ChunkRecord("joint   ",
                         Concat({PoseJointHeader(0, 0, {}), ByteVector(112, 0),
                                 PoseTrack("anitvec3", 0xFFFFFFFFu, two),
                                 PoseTrack("animat44", 0x40000000u, ByteVector(64, 0)),
                                 ChunkRecord("aniphybl", PoseU32s({0})),  // short header: skipped
                                 PoseTrack("anizoom3", 5, {})})),
             ChunkRecord("joint   ", PoseJointHeader(0, 0, {}))}));
    S3DModelPose pose;
    ASSERT_EQ(PoseLoadBytes(pose, Concat({PoseHeader(), chunks})), 0);
    // The second joint chunk repeats the name and ends after its header. It still counts as a
    // joint, so neither a duplicate name nor an absent rest record is an error.
    ASSERT_EQ(pose.m_joints.GetLength(), 2u);
    // Both joints are called j, so a lookup by name could return either one. The one wanted is
    // found by its offset track instead.
    const S3DModelPose::Joint* pJoint = nullptr;
    for (uint32_t i = 0; i < 2; ++i) {
        if (pose.m_joints.GetAt(i)->m_value->m_offsetTrack.GetLength() != 0) {
            pJoint = pose.m_joints.GetAt(i)->m_value;
        }
    }
    ASSERT_NE(pJoint, nullptr);
    ASSERT_EQ(pJoint->m_offsetTrack.GetLength(), 2u);
    EXPECT_EQ(pJoint->m_offsetTrack[1].z, 4.0);
    // The claimed count 0x40000000 times 16 floats is 2^34, which becomes 0 in 32 bits. The limit
    // has to come from the 64 bytes present, which hold one matrix of 16 floats.
    EXPECT_EQ(pJoint->m_matrixTrack.GetLength(), 16u);
    EXPECT_EQ(pJoint->m_zoomTrack.GetLength(), 0u);
    EXPECT_EQ(pJoint->m_physBlendTrack.GetLength(), 0u);
}

TEST(ModelPoseFile, RepeatedSectionsReplaceTheFirst) {
    auto joints = [](const std::u16string& name) {
        return ChunkRecord(
            "pose    ",
            Concat({PoseStrings({name}), ChunkRecord("joint   ", Concat({PoseJointHeader(0, 0, {}),
                                                                         ByteVector(112, 0)}))}));
    };
    // The record is name index, flags, sequence length and a zero. Flag 1 makes the selector
    // visible; flag 0x80, used further down, disables it.
    auto selectors = [](const std::u16string& name) {
        return ChunkRecord("mesh_sel", Concat({PoseStrings({name}),
                                               ChunkRecord("mesh_swt", PoseU32s({0, 1, 0, 0}))}));
    };
    // Each section carries its own string list, so index 0 means a different name in each of the
    // four. The sections alternate to show that a repeated one replaces its own kind and leaves
    // the other kind alone.
    S3DModelPose pose;
    ASSERT_EQ(PoseLoadBytes(pose, Concat({PoseHeader(), joints(u"first"), selectors(u"a"),
                                          joints(u"second"), selectors(u"b")})),
              0);
    ASSERT_EQ(pose.m_joints.GetLength(), 1u);
    EXPECT_EQ(std::u16string(pose.m_joints.GetAt(0)->m_strName.GetText()), u"second");
    ASSERT_EQ(pose.m_meshSelectors.GetLength(), 1u);
    EXPECT_EQ(std::u16string(pose.m_meshSelectors.GetAt(0)->m_strName.GetText()), u"b");
    EXPECT_TRUE(pose.m_meshSelectors.GetAt(0)->m_value->m_visible);
}

// ------------------------------------------------------------ morphings and selectors

TEST(ModelPoseFile, WeightsNeedTheirEntriesFirst) {
    // Zero, then 2 frames, then four floats. How many weights make a frame is not stored here; it
    // is the number of entries the target has when this chunk is read.
    ByteVector weights = PoseU32s({0, 2});
    for (float f : {0.5f, 0.25f, 1.0f, 0.0f}) {
        PoseAppendF32(weights, f);
    }
    const ByteVector chunks = ChunkRecord(
        "morphing",
        Concat({PoseStrings({u"smile", u"face", u"a", u"b"}),
                ChunkRecord("target  ",
                            Concat({PoseU32s({0, 1, 1, 0}), ChunkRecord("animesh ", weights),
                                    ChunkRecord("trgtmesh", PoseU32s({2, 2, 3}))})),
                ChunkRecord("target  ", Concat({PoseU32s({1, 1, 0, 0}),
                                                ChunkRecord("trgtmesh", PoseU32s({3, 2, 9, 3})),
                                                ChunkRecord("animesh ", weights)})),
                ChunkRecord("target  ", PoseU32s({0, 7, 0, 0}))}));  // target names nothing
    S3DModelPose pose;
    ASSERT_EQ(PoseLoadBytes(pose, Concat({PoseHeader(), chunks})), 0);
    // The third target is dropped because its target index 7 is beyond the four strings, even
    // though its own name index is valid.
    ASSERT_EQ(pose.m_morphings.GetLength(), 2u);
    const S3DModelPose::Morphing* pSmile = pose.m_morphings.Lookup(u"smile");
    ASSERT_NE(pSmile, nullptr);
    EXPECT_TRUE(pSmile->m_disabled);
    EXPECT_EQ(std::u16string(pSmile->m_target.GetText()), u"face");
    EXPECT_EQ(pSmile->m_entries.GetLength(), 2u);
    // For smile the weights came before the entries, when a frame was still zero weights wide, so
    // none were kept. The entries that followed were still read.
    EXPECT_EQ(pSmile->m_weights.GetLength(), 0u);
    const S3DModelPose::Morphing* pFace = pose.m_morphings.Lookup(u"face");
    ASSERT_NE(pFace, nullptr);
    ASSERT_EQ(pFace->m_entries.GetLength(), 3u);
    // Index 9 is out of range, yet the entry stays as an empty string. Removing it would shift the
    // entries after it against their weights.
    EXPECT_EQ(std::u16string(pFace->m_entries.GetAt(1)->GetText()), u"");
    // three entries, two frames: six weights asked, four held
    ASSERT_EQ(pFace->m_weights.GetLength(), 4u);
    EXPECT_EQ(pFace->m_weights[1], 0.25f);
}

TEST(ModelPoseFile, CutWeightsBeforeMoreEntriesEvaluateOnlyWhatTheyHold) {
    // two entries with a weight chunk of one frame cut after its first
    // weight, then two entries more: four entries, one weight
    ByteVector cut = PoseU32s({0, 1});
    PoseAppendF32(cut, 0.75f);
    const ByteVector chunks = ChunkRecord(
        "morphing",
        Concat({PoseStrings({u"face", u"a", u"b", u"c", u"d"}),
                ChunkRecord("target  ", Concat({PoseU32s({0, 0, 0, 0}),
                                                ChunkRecord("trgtmesh", PoseU32s({2, 1, 2})),
                                                ChunkRecord("animesh ", cut),
                                                ChunkRecord("trgtmesh", PoseU32s({2, 3, 4}))}))}));
    S3DModelPose pose;
    pose.m_metaInfo.m_duration = 1000;
    ASSERT_EQ(PoseLoadBytes(pose, Concat({PoseHeader(), chunks})), 0);
    const S3DModelPose::Morphing* pFace = pose.m_morphings.Lookup(u"face");
    ASSERT_NE(pFace, nullptr);
    ASSERT_EQ(pFace->m_entries.GetLength(), 4u);
    ASSERT_EQ(pFace->m_weights.GetLength(), 1u);
    // Sampling must be bounded by the weights held and not by the four entries. With a single
    // weight, any of these times gives one pair of 0.75, and 2.0 is no different from the start.
    for (double t : {0.0, 0.5, 2.0}) {
        S3DModelPose::MorphBinding binding;
        pose.SampleMorphing(binding, *pFace, t);
        ASSERT_EQ(binding.m_activePairs, 1u) << t;
        EXPECT_EQ(binding.m_weights[0], 0.75f) << t;
    }
}

TEST(ModelPoseFile, RepeatedStringsShareOneEntry) {
    S3DModelPose pose;
    // The name, the target and the first entry are all blink, which the saved list must hold once.
    // The six weights over three entries make two frames.
    auto* pMorphing = new S3DModelPose::Morphing();
    pMorphing->m_target.AssignText(u"blink");
    pMorphing->m_entries.Add(new SSystem::SString(u"blink"));
    pMorphing->m_entries.Add(new SSystem::SString(u"eyes"));
    pMorphing->m_entries.Add(new SSystem::SString(u"eyes"));
    for (float f : {0.5f, 0.5f, 0.5f, 1.0f, 1.0f, 1.0f}) {
        pMorphing->m_weights.AddElement(f);
    }
    pose.AddMorphing(u"blink", pMorphing);
    auto* pSelector = new S3DModelPose::MaterialSelector();
    pSelector->m_disabled = true;
    pSelector->m_materialNames.Add(new SSystem::SString(u"red"));
    pSelector->m_materialNames.Add(new SSystem::SString(u"swap"));
    pSelector->m_materialNames.Add(new SSystem::SString(u"red"));
    // An empty slot is written as index 0. In this section that is swap, the selector's own name,
    // and so that is what the slot reads back as.
    pSelector->m_materialNames.Add(nullptr);
    pSelector->m_sequence.AddElement(2);
    pSelector->m_sequence.AddElement(0);
    pose.AddMaterialSelector(u"swap", pSelector);
    auto* pMesh = new S3DModelPose::MeshSelector();
    pMesh->m_disabled = true;
    pMesh->m_sequence.AddElement(1);
    pMesh->m_sequence.AddElement(0);
    pose.AddMeshSelector(u"hat", pMesh);

    ByteVector weights = PoseU32s({0, 2});
    for (float f : {0.5f, 0.5f, 0.5f, 1.0f, 1.0f, 1.0f}) {
        PoseAppendF32(weights, f);
    }
    // Strings are listed in order of first use within a section, with the item's own name first.
    // The material record reads: flags 0x80, name 0, 4 names, 2 sequence steps, a zero, then names
    // 1 0 1 0 and steps 2 0. Mesh records put the name before the flags and store their steps as
    // single bytes, not as u32 values.
    const ByteVector expected = Concat({
        PoseHeader(),
        PoseMeta(0, 0, 0),
        ChunkRecord("pose    ", PoseStrings({})),
        ChunkRecord(
            "morphing",
            Concat({PoseStrings({u"blink", u"eyes"}),
                    ChunkRecord("target  ", Concat({PoseU32s({0, 0, 0, 0}),
                                                    ChunkRecord("trgtmesh", PoseU32s({3, 0, 1, 1})),
                                                    ChunkRecord("animesh ", weights)}))})),
        ChunkRecord("mesh_sel", Concat({PoseStrings({u"hat"}),
                                        ChunkRecord("mesh_swt", Concat({PoseU32s({0, 0x80, 2, 0}),
                                                                        ByteVector{1, 0}}))})),
        ChunkRecord(
            "material",
            Concat({PoseStrings({u"swap", u"red"}),
                    ChunkRecord("mtrl_swt", PoseU32s({0x80, 0, 4, 2, 0, 1, 0, 1, 0, 2, 0}))})),
    });
    EXPECT_EQ(PoseSaveBytes(pose), expected);

    // a material that no model has still reads back, the empty entry too
    S3DModelPose again;
    ASSERT_EQ(PoseLoadBytes(again, expected), 0);
    const S3DModelPose::MaterialSelector* pRead = again.m_materialSelectors.Lookup(u"swap");
    ASSERT_NE(pRead, nullptr);
    EXPECT_TRUE(pRead->m_disabled);
    ASSERT_EQ(pRead->m_materialNames.GetLength(), 4u);
    EXPECT_EQ(std::u16string(pRead->m_materialNames.GetAt(1)->GetText()), u"swap");
    EXPECT_EQ(std::u16string(pRead->m_materialNames.GetAt(3)->GetText()), u"swap");
    ASSERT_EQ(pRead->m_sequence.GetLength(), 2u);
    EXPECT_EQ(pRead->m_sequence[0], 2u);
    const S3DModelPose::MeshSelector* pHat = again.m_meshSelectors.Lookup(u"hat");
    ASSERT_NE(pHat, nullptr);
    EXPECT_TRUE(pHat->m_disabled);
    EXPECT_FALSE(pHat->m_visible);
    EXPECT_EQ(again.m_morphings.Lookup(u"blink")->m_weights.GetLength(), 6u);
}

// ------------------------------------------------------------ round trips

TEST(ModelPoseFile, FullRoundTripKeepsEveryMeaningfulByte) {
    S3DModelPose pose;
    pose.m_metaInfo = {1, 2000, 24 << 16};
    auto* pJoint = new S3DModelPose::Joint();
    S3DModelPose::JointRest& r = pJoint->m_rest;
    // The fields get different values, so two that were swapped or written at the wrong offset
    // would show in the comparison.
    r.m_rotation = S3DQuaternion(0.1, 0.2, 0.3, 0.4);
    for (int i = 0; i < 3; ++i) {
        r.m_zoom[i] = 1.5 + i;
        r.m_offset[i] = -2.0 - i;
        r.m_boneHandle[i] = 0.125 * i;
    }
    r.m_zRotation = 33.0;
    r.m_physBlend = 0.75;
    r.m_flags = 1;
    for (int i = 0; i < 16; ++i) {
        r.m_originalMatrix[i] = float(i) * 0.5f;
    }
    pJoint->m_disabled = true;
    for (int f = 0; f < 3; ++f) {
        for (int k = 0; k < 16; ++k) {
            // Numbers run on across the frames, so the last of the 48 floats is 2 * 16 + 15 = 47.
            // A wrong stride or a lost frame changes the value as well as the length.
            pJoint->m_matrixTrack.AddElement(float(f * 16 + k));
        }
        pJoint->m_rotationTrack.AddElement(S3DQuaternion(1.0, 0.0, double(f), 0.0));
        pJoint->m_offsetTrack.AddElement(S3DVector(f, 2.0 * f, 3.0 * f));
        pJoint->m_zoomTrack.AddElement(S3DVector(1.0, 1.0, 1.0 + f));
        pJoint->m_physBlendTrack.AddElement(0.25f * float(f));
    }
    pose.AddJoint(u"spine", pJoint);
    // Though added second, neck is written before spine. That is why spine has name index 1 and is
    // the second joint chunk in the byte check below.
    pose.AddJoint(u"neck", new S3DModelPose::Joint());
    auto* pMorphing = new S3DModelPose::Morphing();
    pMorphing->m_target.AssignText(u"face");
    pMorphing->m_entries.Add(new SSystem::SString(u"mouth"));
    pMorphing->m_weights.AddElement(0.5f);
    pMorphing->m_weights.AddElement(0.25f);
    pose.AddMorphing(u"m", pMorphing);

    const ByteVector bytes = PoseSaveBytes(pose);
    S3DModelPose again;
    ASSERT_EQ(PoseLoadBytes(again, bytes), 0);
    EXPECT_EQ(again.m_metaInfo.m_duration, 2000u);
    EXPECT_EQ(again.m_metaInfo.m_frameRatio, 24u << 16);
    ASSERT_EQ(again.m_joints.GetLength(), 2u);
    const S3DModelPose::Joint* pRead = again.m_joints.Lookup(u"spine");
    ASSERT_NE(pRead, nullptr);
    EXPECT_EQ(std::memcmp(&pRead->m_rest, &r, S3DModelPose::JointRest::kMeaningfulBytes), 0);
    EXPECT_TRUE(pRead->m_disabled);
    ASSERT_EQ(pRead->m_matrixTrack.GetLength(), 48u);
    EXPECT_EQ(pRead->m_matrixTrack[47], 47.0f);
    ASSERT_EQ(pRead->m_rotationTrack.GetLength(), 3u);
    EXPECT_EQ(pRead->m_rotationTrack[2].y, 2.0);
    EXPECT_EQ(pRead->m_offsetTrack[2].z, 6.0);
    EXPECT_EQ(pRead->m_zoomTrack[1].z, 2.0);
    EXPECT_EQ(pRead->m_physBlendTrack[2], 0.5f);
    EXPECT_EQ(again.m_morphings.Lookup(u"m")->m_weights.GetLength(), 2u);
    // Saving the loaded pose again must give the same bytes, which also covers the fields and
    // tracks that have no check of their own.
    EXPECT_EQ(PoseSaveBytes(again), bytes);

    // the joint chunk as the tables lay it out: header, size 192, record
    // with its padding written as 0, then the tracks in their order
    ByteVector joint =
        Concat({PoseJointHeader(1, 0x8001, r.m_rotation), PoseU32s({192}), PoseRestBytes(r)});
    // Finds the tag of the second joint chunk; starting at it + 1 keeps the search from returning
    // the first hit again. Adding 16 to the result steps over the chunk's own header to its
    // payload. Flags 0x8001 in the expected bytes combine the size field (0x8000) with disabled
    // (1).
    const size_t at = [&] {
        const ByteVector tag = {'j', 'o', 'i', 'n', 't', ' ', ' ', ' '};
        auto it = std::search(bytes.begin(), bytes.end(), tag.begin(), tag.end());
        it = std::search(it + 1, bytes.end(), tag.begin(), tag.end());  // the second joint
        return size_t(it - bytes.begin());
    }();
    // Guards the iterators below. If the second tag is not found, the position equals the file
    // size and the test stops here. The comparison is strict because the tracks must follow the 80
    // + 4 + 192 = 276 bytes.
    ASSERT_LT(at + 16 + joint.size(), bytes.size());
    EXPECT_EQ(ByteVector(bytes.begin() + at + 16, bytes.begin() + at + 16 + joint.size()), joint);
}

TEST(ModelPoseFile, PathsThroughTheFileLayer) {
    qgx_test::TempDirectory dir;
    const std::string path = dir / "walk.pose";
    // Each char becomes one UTF-16 unit, which is exact for ASCII paths.
    const std::u16string path16(path.begin(), path.end());
    S3DModelPose pose;
    pose.m_metaInfo.m_duration = 42;
    pose.AddJoint(u"j", new S3DModelPose::Joint());
    ASSERT_EQ(pose.SavePoseFile(path16.c_str()), 0);
    S3DModelPose again;
    ASSERT_EQ(again.LoadPoseFile(path16.c_str()), 0);
    EXPECT_EQ(again.m_metaInfo.m_duration, 42u);
    EXPECT_EQ(again.m_joints.GetLength(), 1u);
}

TEST(ModelPoseFile, ShortWritesFail) {
    S3DModelPose pose;
    pose.AddJoint(u"j", new S3DModelPose::Joint());
    const size_t nFull = PoseSaveBytes(pose).size();
    // The limits stop the save near the start and near the end. With nFull - 1 all but the last
    // byte fits, and the save must still report failure.
    for (size_t limit : {size_t(10), size_t(100), nFull - 20, nFull - 1}) {
        MemoryFile file;
        file.limit = limit;
        EXPECT_EQ(pose.SavePoseStream(&file), 1) << limit;
    }
}

// ------------------------------------------------------------ pose library

TEST(ModelPoseFile, PoseLibraryBodiesInModelFiles) {
    // First through a whole model file: both the pose with a joint and the empty pose must come
    // back under their names.
    S3DModelBuffer model;
    auto* pWalk = new S3DModelPose();
    pWalk->m_metaInfo.m_duration = 10;
    pWalk->AddJoint(u"hip", new S3DModelPose::Joint());
    model.GetPoseLibrary()->AddPose(u"walk", pWalk);
    model.GetPoseLibrary()->AddPose(u"idle", new S3DModelPose());
    MemoryFile out;
    ASSERT_EQ(model_file_test::SaveTo(model, out), 0);
    S3DModelBuffer again;
    ASSERT_EQ(model_file_test::LoadFrom(again, out.bytes), 0);
    S3DModelPose* pRead = again.GetPoseLibrary()->FindPose(u"walk", true);
    ASSERT_NE(pRead, nullptr);
    EXPECT_EQ(pRead->m_metaInfo.m_duration, 10u);
    EXPECT_EQ(pRead->m_joints.GetLength(), 1u);
    EXPECT_NE(again.GetPoseLibrary()->FindPose(u"idle", true), nullptr);

    // three pose chunks and two names: two poses; a body that fails to read
    // is left out
    S3DModelPoseLibrary library;
    MemoryFile file(Concat(
        {QgxTest::ChunkFileHeader(0x03001201),
         ChunkRecord("poses   ",
                     Concat({PoseStrings({u"a", u"b"}), ChunkRecord("pose    ", PoseEmptyChunks()),
                             ChunkRecord("pose    ", ChunkRecord("metainfo", PoseU32s({1}))),
                             ChunkRecord("pose    ", PoseEmptyChunks())}))}));
    SSystem::SChunkFile chunks;
    ASSERT_EQ(chunks.Open(&file, false, 0, nullptr), 0);
    // ReadChunks reads the children of the current chunk, so the caller has to enter the poses
    // chunk first.
    ASSERT_EQ(chunks.DescendChunk("poses   "), 0);
    EXPECT_EQ(library.ReadChunks(&chunks), 0);
    // Names go by the position of the chunk. The second body has 4 of its 12 metainfo bytes and
    // fails, but it uses up the name b, so the third chunk has no name left and is skipped. The
    // call still returns 0, so a bad body does not fail the library.
    ASSERT_EQ(library.m_poses.GetLength(), 1u);
    EXPECT_EQ(std::u16string(library.m_poses.GetAt(0)->m_strName.GetText()), u"a");

    // three pose chunks and only two names: two poses, the third skipped
    MemoryFile three(Concat(
        {QgxTest::ChunkFileHeader(0x03001201),
         ChunkRecord("poses   ",
                     Concat({PoseStrings({u"x", u"y"}), ChunkRecord("pose    ", PoseEmptyChunks()),
                             ChunkRecord("pose    ", PoseEmptyChunks()),
                             ChunkRecord("pose    ", PoseEmptyChunks())}))}));
    SSystem::SChunkFile threeChunks;
    ASSERT_EQ(threeChunks.Open(&three, false, 0, nullptr), 0);
    ASSERT_EQ(threeChunks.DescendChunk("poses   "), 0);
    EXPECT_EQ(library.ReadChunks(&threeChunks), 0);
    // The library is the one filled above, so a length of 2 also shows that pose a was cleared
    // before this read.
    ASSERT_EQ(library.m_poses.GetLength(), 2u);
    EXPECT_EQ(std::u16string(library.m_poses.GetAt(1)->m_strName.GetText()), u"y");
}

}  // namespace
