// Writes seeds of the model and pose fuzz targets (model_binary with bones,
// pose_binary, model_older): run with --gtest_also_run_disabled_tests and
// QGX_MODEL_SEED_DIR set to the fuzz/corpus folder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "common/scene/model/files/s3d_model_file_bones.h"
#include "common/scene/pose/s3d_model_pose.h"
#include "s3d_model_file_test_support.h"
#include "support/older_model_writer.h"

namespace {

using namespace MirelGL;
using namespace model_file_test;

void ModelSeedWrite(const std::string& target, const std::string& name,
                    const std::vector<uint8_t>& bytes) {
    const char* pDir = std::getenv("QGX_MODEL_SEED_DIR");
    ASSERT_NE(pDir, nullptr);
    const std::filesystem::path dir = std::filesystem::path(pDir) / target;
    std::filesystem::create_directories(dir);
    std::ofstream out(dir / name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// A model of two meshes and a chain of three bones with dense and sparse
// weights, effective bones and a physics palette, and one pose.
void ModelSeedSkinned(S3DModelBuffer& model) {
    auto* pMaterial = new S3DMaterial();
    model.GetMaterialLibrary()->AddMaterial(u"skin", pMaterial);
    std::vector<S3DFloatVector4> v(12);
    for (uint32_t i = 0; i < v.size(); ++i) {
        v[i].x = float(i % 3);
        v[i].y = float(i / 3);
        v[i].w = 1.0f;
    }
    const uint32_t indices[6] = {0, 1, 3, 1, 4, 3};
    model.AddIndexedTriangleList(pMaterial, 0, 2, 6, v.data(), v.data(), nullptr, nullptr, indices);
    model.AddIndexedTriangleList(pMaterial, 0, 2, 6, v.data() + 6, v.data() + 6, nullptr, nullptr,
                                 indices);
    const char16_t* names[3] = {u"hip", u"spine", u"head"};
    S3DModelBoneSpace* pParent = &model.m_rootSpace;
    for (int b = 0; b < 3; ++b) {
        auto* pBone = new S3DModelBoneSpace();
        model.m_bones.SetAt(names[b], pBone);
        pParent->AddSpace(pBone);
        pBone->m_position = S3DVector(0.0, 1.0, 0.0);
        pBone->m_handle = S3DVector(0.0, 1.0, 0.0);
        pBone->m_boneFlags = b == 2 ? 0x201 : 0x100;
        pBone->m_physMaterialRef.AssignText(b == 2 ? u"soft" : u"");
        if (b != 0) {
            auto* pEffective = new S3DEffectiveBone();
            pEffective->m_boneName.AssignText(names[b - 1]);
            pEffective->m_weight = 0.5;
            pBone->m_effectiveBones.Add(pEffective);
        }
        std::vector<float> w(12, 0.0f);
        for (uint32_t i = 0; i < 12; ++i) {
            w[i] = b == 1 ? (i % 5 == 0 ? 1.0f : 0.0f) : float(i + b) / 16.0f;
        }
        pBone->SetVertexWeights(&model, 0, 0, 12, w.data());
        pParent = pBone;
    }
    s3dSetPhysMaterial(model.m_physMaterials, u"soft", S3DBonePhysicsMaterial());
    auto* pPose = new S3DModelPose();
    auto* pJoint = new S3DModelPose::Joint();
    pJoint->m_rotationTrack.AddElement(S3DQuaternion());
    pPose->AddJoint(u"spine", pJoint);
    model.GetPoseLibrary()->AddPose(u"bend", pPose);
}

void ModelSeedPose(S3DModelPose& pose) {
    pose.m_metaInfo = {0, 1000, 30 << 16};
    auto* pJoint = new S3DModelPose::Joint();
    pJoint->m_rest.m_flags = 1;
    for (int f = 0; f < 4; ++f) {
        for (int k = 0; k < 16; ++k) {
            pJoint->m_matrixTrack.AddElement(k % 5 == 0 ? 1.0f : 0.0f);
        }
        pJoint->m_rotationTrack.AddElement(S3DQuaternion(1.0, 0.0, 0.1 * f, 0.0));
        pJoint->m_offsetTrack.AddElement(S3DVector(f, 0.0, 0.0));
        pJoint->m_zoomTrack.AddElement(S3DVector(1.0, 1.0, 1.0));
        pJoint->m_physBlendTrack.AddElement(1.0f);
    }
    pose.AddJoint(u"arm", pJoint);
    pose.AddJoint(u"leg", new S3DModelPose::Joint());
    auto* pMorphing = new S3DModelPose::Morphing();
    pMorphing->m_target.AssignText(u"face");
    pMorphing->m_entries.Add(new SSystem::SString(u"smile"));
    pMorphing->m_entries.Add(new SSystem::SString(u"blink"));
    for (int k = 0; k < 8; ++k) {
        pMorphing->m_weights.AddElement(0.125f * k);
    }
    pose.AddMorphing(u"face", pMorphing);
    auto* pMesh = new S3DModelPose::MeshSelector();
    pMesh->m_visible = true;
    pMesh->m_sequence.AddElement(1);
    pMesh->m_sequence.AddElement(0);
    pose.AddMeshSelector(u"hat", pMesh);
    auto* pMaterials = new S3DModelPose::MaterialSelector();
    pMaterials->m_materialNames.Add(new SSystem::SString(u"red"));
    pMaterials->m_materialNames.Add(new SSystem::SString(u"blue"));
    pMaterials->m_sequence.AddElement(1);
    pose.AddMaterialSelector(u"shirt", pMaterials);
}

}  // namespace

TEST(ModelFileSeeds, DISABLED_Write) {
    {
        S3DModelBuffer model;
        ModelSeedSkinned(model);
        MemoryFile file;
        ASSERT_EQ(SaveTo(model, file), 0);
        ModelSeedWrite("model_binary", "bones", file.bytes);
    }
    {
        S3DModelPose empty;
        MemoryFile file;
        ASSERT_EQ(empty.SavePoseStream(&file), 0);
        ModelSeedWrite("pose_binary", "empty", file.bytes);
        S3DModelPose pose;
        ModelSeedPose(pose);
        MemoryFile full;
        ASSERT_EQ(pose.SavePoseStream(&full), 0);
        ModelSeedWrite("pose_binary", "full", full.bytes);
    }
    {
        using namespace QgxTest;
        OlderSurface textured;
        textured.flags = 0x1001000;
        textured.texture = u"skin";
        textured.luminous = u"glow";
        textured.luminous_level = 64;
        OlderMesh square;
        square.kind = 0x12;
        square.material = u"body";
        square.vertices = 4;
        square.uvs = {0, 0, 1, 0, 1, 1, 0, 1};
        square.polygons = {{0, 1, 2, 3}, {0, 1}, {3, 2, 1}};
        OlderMesh skipped = square;
        skipped.kind = 256;
        const std::vector<float> vertices = {0, 0, 0, 1, 1, 0, 0, 1, 1, 1, 0, 1, 0, 1, 0, 1};
        const std::vector<float> normals = {0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0};
        ModelSeedWrite("model_older", "full",
                       OlderModelFile({OlderSurfaceChunk({u"body", u"plain"}, {textured, {}}),
                                       OlderModelChunk(vertices, normals, {square, skipped}),
                                       OlderPortionChunk({{u"torso", 0, 1}, {u"all", 0, 2}})}));
        ModelSeedWrite("model_older", "texture_names",
                       OlderModelFile({OlderTextureChunk({u"a", u"b"}, {ByteVector{1, 2, 3}})}));
    }
}
