// Writes seeds of the model and pose fuzz targets (model_binary with bones,
// pose_binary, model_older; and seeds whose poses evaluate on their models:
// model_binary and model_xml "posed", pose_binary "walk" and "morph_cut",
// pose_xml "walk"): run with --gtest_also_run_disabled_tests and
// QGX_MODEL_SEED_DIR set to the fuzz/corpus folder.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "common/scene/model/files/s3d_model_file_bones.h"
#include "common/scene/pose/s3d_model_pose.h"
#include "common/system/s_xml_document.h"
#include "s3d_model_file_test_support.h"
#include "support/chunk_bytes.h"
#include "support/older_model_writer.h"

namespace {

using namespace MirelGL;
using namespace model_file_test;

// Writes to the folder of the variable, then target, then name, creating missing folders and
// replacing a file of the same name. A failed ASSERT leaves only this function, so the calling
// test goes on to its next seed but is still reported as failed.
void ModelSeedWrite(const std::string& target, const std::string& name,
                    const std::vector<uint8_t>& bytes) {
    const char* pDir = std::getenv("QGX_MODEL_SEED_DIR");
    ASSERT_NE(pDir, nullptr);
    const std::filesystem::path dir = std::filesystem::path(pDir) / target;
    std::filesystem::create_directories(dir);
    // Binary mode keeps the bytes exact on platforms that would otherwise translate line ends.
    std::ofstream out(dir / name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// A model of two meshes and a chain of three bones with dense and sparse
// weights, effective bones and a physics palette, and one pose.
void ModelSeedSkinned(S3DModelBuffer& model) {
    auto* pMaterial = new S3DMaterial();
    model.GetMaterialLibrary()->AddMaterial(u"skin", pMaterial);
    // A grid three vertices wide and four high, with x = i % 3 and y = i / 3. Vertex 7, for
    // example, is at (1, 2). The first six vertices belong to the first mesh and the last six to
    // the second.
    std::vector<S3DFloatVector4> v(12);
    for (uint32_t i = 0; i < v.size(); ++i) {
        v[i].x = float(i % 3);
        v[i].y = float(i / 3);
        v[i].w = 1.0f;
    }
    const uint32_t indices[6] = {0, 1, 3, 1, 4, 3};
    model.AddIndexedTriangleList(pMaterial, 0, 2, 6, v.data(), v.data(), nullptr, nullptr, indices);
    // The indices count from the mesh's own first vertex, so the same six values serve both meshes
    // and only the vertex pointer moves on by 6. As in the first mesh, the positions are passed as
    // normals too.
    model.AddIndexedTriangleList(pMaterial, 0, 2, 6, v.data() + 6, v.data() + 6, nullptr, nullptr,
                                 indices);
    const char16_t* names[3] = {u"hip", u"spine", u"head"};
    S3DModelBoneSpace* pParent = &model.m_rootSpace;
    for (int b = 0; b < 3; ++b) {
        auto* pBone = new S3DModelBoneSpace();
        // The same bone object is entered twice: by name in the bone table and as a child in the
        // space tree. pParent starts at the root and moves to the new bone at the end of each
        // round, which makes the chain hip, spine, head.
        model.m_bones.SetAt(names[b], pBone);
        pParent->AddSpace(pBone);
        pBone->m_position = S3DVector(0.0, 1.0, 0.0);
        pBone->m_handle = S3DVector(0.0, 1.0, 0.0);
        pBone->m_boneFlags = b == 2 ? 0x201 : 0x100;
        pBone->m_physMaterialRef.AssignText(b == 2 ? u"soft" : u"");
        // The hip is first in the chain and gets no effective bone. The others name the bone
        // before them with a weight of 0.5.
        if (b != 0) {
            auto* pEffective = new S3DEffectiveBone();
            pEffective->m_boneName.AssignText(names[b - 1]);
            pEffective->m_weight = 0.5;
            pBone->m_effectiveBones.Add(pEffective);
        }
        std::vector<float> w(12, 0.0f);
        for (uint32_t i = 0; i < 12; ++i) {
            // The spine is the sparse case, with weight 1 at vertices 0, 5 and 10 and 0 elsewhere.
            // Hip and head are dense: the head runs from 2/16 at vertex 0 to 13/16 at vertex 11,
            // without a zero.
            w[i] = b == 1 ? (i % 5 == 0 ? 1.0f : 0.0f) : float(i + b) / 16.0f;
        }
        // The twelve weights cover the vertices of both meshes, which is why the meshes are added
        // before the bones.
        pBone->SetVertexWeights(&model, 0, 0, 12, w.data());
        pParent = pBone;
    }
    // Defines the palette entry that the head refers to by the name "soft".
    s3dSetPhysMaterial(model.m_physMaterials, u"soft", S3DBonePhysicsMaterial());
    auto* pPose = new S3DModelPose();
    auto* pJoint = new S3DModelPose::Joint();
    pJoint->m_rotationTrack.AddElement(S3DQuaternion());
    pPose->AddJoint(u"spine", pJoint);
    model.GetPoseLibrary()->AddPose(u"bend", pPose);
}

// Fills each part of a pose that a file can hold here: a joint with every track used, a joint left
// as constructed, a morphing, a mesh selector and a material selector. The saver thus has to write
// filled and empty joints side by side.
void ModelSeedPose(S3DModelPose& pose) {
    pose.m_metaInfo = {0, 1000, 30 << 16};
    auto* pJoint = new S3DModelPose::Joint();
    pJoint->m_rest.m_flags = 1;
    for (int f = 0; f < 4; ++f) {
        for (int k = 0; k < 16; ++k) {
            // The indices 0, 5, 10 and 15 are the diagonal of a 4 by 4 matrix, so each of the four
            // frames adds an identity matrix of 16 floats, 64 in total.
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
    // Eight weights are four frames for the two entries above, rising from 0 to 0.875.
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
    // The value stays below the number of names added, which is two.
    pMaterials->m_sequence.AddElement(1);
    pose.AddMaterialSelector(u"shirt", pMaterials);
}

// A walking pose: joints hip, spine and head with tracks of five frames
// (the spine's as matrices), the local space's offset track, a morphing
// "face" of two entries over five frames, a mesh selector "face" and a
// material selector "body".
void ModelSeedWalk(S3DModelPose& pose) {
    pose.m_metaInfo = {0, 800, 5 << 16};
    const char16_t* names[3] = {u"hip", u"spine", u"head"};
    for (int b = 0; b < 3; ++b) {
        auto* pJoint = new S3DModelPose::Joint();
        pJoint->m_rest.m_boneHandle[1] = 1.0;
        for (int f = 0; f < 5; ++f) {
            // The swing is symmetric around frame 2, where the angle is 0, and grows along the
            // chain: the hip goes from -0.4 to 0.4, the spine from -0.8 to 0.8 and the head from
            // -1.2 to 1.2 radians.
            const double a = 0.2 * (f - 2) * (b + 1);
            if (b == 1) {
                const float c = static_cast<float>(std::cos(a));
                const float sn = static_cast<float>(std::sin(a));
                // Sixteen values by rows: a turn by a around z and, at the end of the second row,
                // a shift of 1 along y. The shift equals the y of the offset track below.
                for (float x : {c, -sn, 0.0f, 0.0f, sn, c, 0.0f, 1.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f,
                                0.0f, 0.0f, 1.0f}) {
                    pJoint->m_matrixTrack.AddElement(x);
                }
            }
            // Half the angle goes into the quaternion, so this is the same turn around z as in the
            // spine's matrix, and its length is 1 in every frame.
            pJoint->m_rotationTrack.AddElement(
                S3DQuaternion(std::cos(a / 2), 0.0, 0.0, std::sin(a / 2)));
            pJoint->m_offsetTrack.AddElement(S3DVector(0.0, 1.0, 0.05 * f));
            pJoint->m_zoomTrack.AddElement(S3DVector(1.0, 1.0 + 0.05 * f, 1.0));
            // Only the head changes its blend, from 0 in the first frame to 1 in the last by steps
            // of 0.25. Hip and spine stay at 1.
            pJoint->m_physBlendTrack.AddElement(b == 2 ? 0.25f * f : 1.0f);
        }
        pose.AddJoint(names[b], pJoint);
    }
    // This joint has only an offset track and leaves the others empty. It moves along x from 0 to
    // 0.4 over the five frames.
    auto* pLocal = new S3DModelPose::Joint();
    for (int f = 0; f < 5; ++f) {
        pLocal->m_offsetTrack.AddElement(S3DVector(0.1 * f, 0.0, 0.0));
    }
    pose.AddJoint(u"@local", pLocal);
    auto* pMorphing = new S3DModelPose::Morphing();
    pMorphing->m_target.AssignText(u"face");
    pMorphing->m_entries.Add(new SSystem::SString(u"smile"));
    pMorphing->m_entries.Add(new SSystem::SString(u"blink"));
    for (int f = 0; f < 5; ++f) {
        // The weights are stored frame by frame, in the order of the entries: smile first, then
        // blink. Frame 1 gives 0.25 and 0.75, and the two add up to 1 in each frame. Swapping the
        // entries or these lines would swap the two shapes.
        pMorphing->m_weights.AddElement(0.25f * f);
        pMorphing->m_weights.AddElement(1.0f - 0.25f * f);
    }
    pose.AddMorphing(u"face", pMorphing);
    auto* pMesh = new S3DModelPose::MeshSelector();
    pMesh->m_visible = true;
    // One value for each of the five frames, and only the middle frame has a 0.
    for (uint8_t v : {1, 1, 0, 1, 1}) {
        pMesh->m_sequence.AddElement(v);
    }
    pose.AddMeshSelector(u"face", pMesh);
    auto* pMaterials = new S3DModelPose::MaterialSelector();
    // The names "skin" and "cloth" are those of the materials in ModelSeedPosed, just as "body"
    // and "face" are its mesh groups. Renaming one side alone would leave the pose without its
    // partner on the model.
    pMaterials->m_materialNames.Add(new SSystem::SString(u"skin"));
    pMaterials->m_materialNames.Add(new SSystem::SString(u"cloth"));
    for (uint32_t v : {0u, 1u, 1u, 0u, 1u}) {
        pMaterials->m_sequence.AddElement(v);
    }
    pose.AddMaterialSelector(u"body", pMaterials);
}

// A model the walking pose evaluates on: meshes "body" (two bones weight
// it) and "face" (with the morph targets smile and blink), a chain of the
// three bones with a simulated head, materials skin and cloth, markers of
// a bone collider and the pose in its library.
void ModelSeedPosed(S3DModelBuffer& model) {
    auto* pSkin = new S3DMaterial();
    model.GetMaterialLibrary()->AddMaterial(u"skin", pSkin);
    model.GetMaterialLibrary()->AddMaterial(u"cloth", new S3DMaterial());
    std::vector<S3DFloatVector4> v(8);
    std::vector<S3DFloatVector4> n(8);
    for (uint32_t i = 0; i < v.size(); ++i) {
        // Two vertices in a row, four rows: vertices 0 to 3 are the mesh "body" at y 0 and 1, and
        // 4 to 7 are the mesh "face" at y 2 and 3.
        v[i] = {float(i % 2), float(i / 2), 0.0f, 1.0f};
        n[i] = {0.0f, 0.0f, 1.0f, 0.0f};
    }
    const uint32_t indices[6] = {0, 1, 3, 0, 3, 2};
    model.AddIndexedTriangleList(pSkin, 0, 2, 4, v.data(), n.data(), nullptr, nullptr, indices);
    model.AddIndexedTriangleList(pSkin, 0, 2, 4, v.data() + 4, n.data() + 4, nullptr, nullptr,
                                 indices);
    const char16_t* groups[2] = {u"body", u"face"};
    for (uint32_t g = 0; g < 2; ++g) {
        auto* pGroup = new S3DModelBuffer::MeshGroup();
        // Each group holds a single mesh, so "body" is mesh 0 and "face" is mesh 1. The morph
        // names below are added to mesh 1 for that reason.
        pGroup->m_firstMesh = g;
        pGroup->m_meshCount = 1;
        model.m_meshGroups.SetAt(groups[g], pGroup);
    }
    for (const char16_t* pwszMorph : {u"smile", u"blink"}) {
        model.m_meshes.GetAt(1)->m_morphNames.Add(new SSystem::SString(pwszMorph));
        auto* pMorph = new S3DModelBuffer::MorphMesh();
        // Four entries, as many as the face mesh has vertices.
        pMorph->m_vertexCount = 4;
        pMorph->m_positions.SetCount(4);
        pMorph->m_normals.SetCount(4);
        for (uint32_t i = 0; i < 4; ++i) {
            // The first letter picks the direction: "smile" gives 0.25 along y and "blink" gives
            // -0.25. The w is 0, where the mesh's own vertices have 1.
            pMorph->m_positions[i] = {0.0f, pwszMorph[0] == u's' ? 0.25f : -0.25f, 0.0f, 0.0f};
            pMorph->m_normals[i] = {0.0f, 0.0f, 1.0f, 0.0f};
        }
        model.AddMorphMesh(pwszMorph, pMorph);
    }
    // Binding comes after the loop because it needs both sides in place: the names listed on the
    // mesh and the morph meshes stored under those names.
    model.BindMorphMeshes();
    const char16_t* names[3] = {u"hip", u"spine", u"head"};
    S3DScene::Space* pParent = &model.m_rootSpace;
    for (int b = 0; b < 3; ++b) {
        auto* pBone = new S3DModelBoneSpace();
        model.m_bones.SetAt(names[b], pBone);
        pParent->AddSpace(pBone);
        pBone->m_position = S3DVector(0.0, b == 0 ? 0.0 : 1.0, 0.0);
        pBone->m_handle = S3DVector(0.0, 1.0, 0.0);
        pBone->m_boneFlags = b == 2 ? 0x101 : 0x100;
        pBone->m_physMaterialRef.AssignText(b == 2 ? u"soft" : u"");
        std::vector<float> w(8, 0.0f);
        for (uint32_t i = 0; i < 8; ++i) {
            // The weights add up to 1 at every vertex: hip and spine share vertices 0 to 3 with
            // 0.5 each, and the head alone has vertices 4 to 7. The body thus bends between two
            // bones while the face follows one.
            w[i] = b == 2 ? (i >= 4 ? 1.0f : 0.0f) : (i < 4 ? 0.5f : 0.0f);
        }
        pBone->SetVertexWeights(&model, 0, 0, 8, w.data());
        pParent = pBone;
    }
    S3DBonePhysicsMaterial soft;
    soft.m_collisionRadius = 0.25;
    s3dSetPhysMaterial(model.m_physMaterials, u"soft", soft);
    // Called once all three bones have their place in the tree and their weights.
    model.BindBones();
    SSystem::SXMLDocument markers;
    const char* pszMarkers =
        "<markers><bone_collider id=\"hip_collider\" shape=\"sphere\" ref_bone=\"hip\" "
        "x=\"0.5\" radius=\"0.5\"/></markers>";
    markers.ReadBytes(reinterpret_cast<const uint8_t*>(pszMarkers),
                      static_cast<uint32_t>(std::strlen(pszMarkers)));
    // ReadMarkers gets the markers element, the first child of the parsed document. Without a
    // child there is nothing to pass on, and the model is left without markers.
    if (markers.GetChildCount() != 0) {
        model.ReadMarkers(markers.GetChildAt(0));
    }
    auto* pPose = new S3DModelPose();
    // Filled by the function that also makes the separate pose seeds, so the pose inside the model
    // and the "walk" files agree.
    ModelSeedWalk(*pPose);
    model.GetPoseLibrary()->AddPose(u"walk", pPose);
}

// A pose file whose morphing "face" has two entries, a weight chunk of one
// frame cut after its first weight, then two entries more.
std::vector<uint8_t> ModelSeedMorphCut() {
    using namespace QgxTest;
    ByteVector header = ChunkFileHeader(0x03001300);
    const char* psz = "ZavraQGX4 pose binary file";
    // The text is placed 16 bytes into the header that ChunkFileHeader built. The terminator is
    // not copied.
    std::memcpy(header.data() + 16, psz, std::strlen(psz));
    auto u32s = [](std::initializer_list<uint32_t> list) {
        ByteVector b;
        for (uint32_t n : list) {
            AppendU32(b, n);
        }
        return b;
    };
    ByteVector strings;
    // Names are stored as 16-bit characters, low byte first, each ended by two zero bytes. Writing
    // a zero high byte works only for ASCII names. The order sets the numbers used below: face is
    // 0, a is 1, b is 2, c is 3 and d is 4.
    for (const char* pszName : {"face", "a", "b", "c", "d"}) {
        for (const char* p = pszName; *p != 0; ++p) {
            strings.push_back(uint8_t(*p));
            strings.push_back(0);
        }
        strings.push_back(0);
        strings.push_back(0);
    }
    // One frame of two entries needs two weights, and only one follows. The second trgtmesh chunk
    // then adds the strings 3 and 4, so the entries grow from two to four after the short weights
    // were read.
    ByteVector cut = u32s({0, 1});
    AppendU32(cut, 0x3F400000u);  // 0.75
    return Concat(
        {header, ChunkRecord("metainfo", u32s({0, 1000, 30u << 16})),
         ChunkRecord("morphing",
                     Concat({ChunkRecord("strings ", strings),
                             ChunkRecord("target  ",
                                         Concat({u32s({0, 0, 0, 0}),
                                                 ChunkRecord("trgtmesh", u32s({2, 1, 2})),
                                                 ChunkRecord("animesh ", cut),
                                                 ChunkRecord("trgtmesh", u32s({2, 3, 4}))}))}))});
}

}  // namespace

// The DISABLED_ prefix keeps this out of normal runs, which would fail without the folder
// variable. Binary model and pose seeds come from the real savers, so they have to be written
// again when the format changes.
TEST(ModelFileSeeds, DISABLED_Write) {
    {
        S3DModelBuffer model;
        ModelSeedSkinned(model);
        MemoryFile file;
        ASSERT_EQ(SaveTo(model, file), 0);
        ModelSeedWrite("model_binary", "bones", file.bytes);
    }
    {
        // A pose with nothing in it gives the saver's output without any joint, morphing or
        // selector.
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
        // A quad, a polygon of two corners that yields no triangle, and a triangle wound the other
        // way round, so the seed reaches the fan, the skip and the turning of the winding.
        square.polygons = {{0, 1, 2, 3}, {0, 1}, {3, 2, 1}};
        OlderMesh skipped = square;
        // A mesh of kind 256 is passed over by the loader, so the portion "all" with its two
        // meshes reaches beyond the single mesh that gets loaded.
        skipped.kind = 256;
        const std::vector<float> vertices = {0, 0, 0, 1, 1, 0, 0, 1, 1, 1, 0, 1, 0, 1, 0, 1};
        const std::vector<float> normals = {0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0};
        ModelSeedWrite("model_older", "full",
                       OlderModelFile({OlderSurfaceChunk({u"body", u"plain"}, {textured, {}}),
                                       OlderModelChunk(vertices, normals, {square, skipped}),
                                       OlderPortionChunk({{u"torso", 0, 1}, {u"all", 0, 2}})}));
        // Two names with a single image of three bytes, which leads into the part of the loader
        // that deals with a texture list ending early.
        ModelSeedWrite("model_older", "texture_names",
                       OlderModelFile({OlderTextureChunk({u"a", u"b"}, {ByteVector{1, 2, 3}})}));
    }
}

TEST(ModelFileSeeds, DISABLED_WriteEvaluated) {
    {
        S3DModelBuffer model;
        ModelSeedPosed(model);
        MemoryFile file;
        ASSERT_EQ(SaveTo(model, file), 0);
        ModelSeedWrite("model_binary", "posed", file.bytes);
        // The same model goes through the XML saver as well, so both model targets start from
        // equal content.
        MemoryFile xml;
        S3DStdXMLModelSaver saver;
        ASSERT_EQ(saver.SaveModel(&xml, &model), 0);
        ModelSeedWrite("model_xml", "posed", xml.bytes);
    }
    {
        S3DModelPose pose;
        ModelSeedWalk(pose);
        MemoryFile file;
        ASSERT_EQ(pose.SavePoseStream(&file), 0);
        ModelSeedWrite("pose_binary", "walk", file.bytes);
        ModelSeedWrite("pose_binary", "morph_cut", ModelSeedMorphCut());
        SSystem::SXMLDocument element;
        // WriteXML fills an element that already exists, so its type and tag are set first.
        element.SetNodeType(SSystem::SXMLDocument::nodeElement);
        element.SetTag(u"pose");
        ASSERT_EQ(pose.WriteXML(element), 0);
        SSystem::SString text;
        element.ToString(text);
        std::vector<uint8_t> bytes;
        for (uint32_t i = 0; i < text.GetLength(); ++i) {
            // The XML text has 16-bit characters and the seed has one byte for each. Below 0x80
            // the cast loses nothing and the result is valid UTF-8, so a name outside ASCII stops
            // the test instead of writing a damaged seed.
            ASSERT_LT(text.GetText()[i], 0x80);
            bytes.push_back(static_cast<uint8_t>(text.GetText()[i]));
        }
        ModelSeedWrite("pose_xml", "walk", bytes);
    }
}
