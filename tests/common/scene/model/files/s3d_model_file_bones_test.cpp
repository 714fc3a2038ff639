// The "bones   " section of the binary model file: the skeleton, its skin
// weights and the physics palette, against sections written byte by byte
// from the record tables; the helpers the XML bones reader shares.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "common/scene/model/files/s3d_model_file_bones.h"
#include "common/system/s_chunk_file.h"
#include "s3d_model_file_test_support.h"
#include "support/chunk_bytes.h"

namespace {

using namespace MirelGL;
using namespace model_file_test;
using QgxTest::AppendU32;
using QgxTest::AppendU64;
using QgxTest::ByteVector;
using QgxTest::ChunkRecord;
using QgxTest::Concat;

// ------------------------------------------------------------ bytes

void BonesAppendF32(ByteVector& b, float r) {
    // The bit pattern is copied as it is, so a float such as 1e-7f reaches the chunk without
    // rounding.
    uint32_t n;
    std::memcpy(&n, &r, 4);
    AppendU32(b, n);
}

void BonesAppendF64(ByteVector& b, double r) {
    uint64_t n;
    std::memcpy(&n, &r, 8);
    AppendU64(b, n);
}

// The position of a string in this list is the number the other records use to name it: with
// {u"child", u"root"}, a record holding 1 means "root".
ByteVector BonesStrings(std::initializer_list<std::u16string> list) {
    return ChunkRecord("strings ", QgxTest::Utf16StringList(list));
}

// The physics record in its stored order.
ByteVector BonesPhysBytes(const S3DBonePhysicsMaterial& m) {
    ByteVector b;
    // Ten doubles and two 32-bit flag words make 88 bytes. "boneinfo" and the palette's "material"
    // both embed this run, so a change of order here shifts both.
    for (double r : {m.m_attenuation, m.m_shrinkable, m.m_elasticity, m.m_minStretch,
                     m.m_maxStretch, m.m_hardness, m.m_effect, m.m_limitedAngle,
                     m.m_collisionRadius, m.m_frictionalResistance}) {
        BonesAppendF64(b, r);
    }
    AppendU32(b, m.m_exFlags1);
    AppendU32(b, m.m_exFlags2);
    return b;
}

// The defaults describe a root bone that takes string 0 as its name: parent -1 and ref -1 name
// nothing, and the matrix is the identity. Tests set just the fields that differ.
struct BoneInfoBytes {
    int32_t name = 0;
    int32_t parent = -1;
    float pos[3] = {0, 0, 0};
    float handle[3] = {0, 0, 0};
    uint32_t flags = 0;
    int32_t ref = -1;
    S3DBonePhysicsMaterial phys;
    float matrix[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
};

ByteVector BonesInfo(const BoneInfoBytes& r) {
    ByteVector b;
    // The signed indices go through uint32_t, so -1 is stored as 0xFFFFFFFF.
    AppendU32(b, uint32_t(r.name));
    AppendU32(b, uint32_t(r.parent));
    for (float f : r.pos) {
        BonesAppendF32(b, f);
    }
    for (float f : r.handle) {
        BonesAppendF32(b, f);
    }
    AppendU32(b, r.flags);
    AppendU32(b, uint32_t(r.ref));
    const ByteVector phys = BonesPhysBytes(r.phys);
    b.insert(b.end(), phys.begin(), phys.end());
    // The 16 floats are written whatever the flags say. That lets a test store a matrix without
    // flag 0x200 and see that the loader leaves it alone.
    for (float f : r.matrix) {
        BonesAppendF32(b, f);
    }
    return ChunkRecord("boneinfo", b);
}

// The defaults equal what the saver writes for a bone whose IK fields were never set;
// SavedSectionEqualsTheTables relies on this for its "root" bone.
ByteVector BonesIkParam(uint32_t flags = 0, float weight = 1.0f, float minBent = 0.0f,
                        float maxBent = 180.0f, float x = 0, float y = 0, float z = 0) {
    ByteVector b;
    AppendU32(b, flags);
    for (float f : {weight, minBent, maxBent, x, y, z}) {
        BonesAppendF32(b, f);
    }
    return ChunkRecord("ik_param", b);
}

// The record opens with its own size. The fields take 24 bytes (four 32-bit words and a double),
// and a larger size is filled up with 0xEE, so a reader that strays into the filling meets values
// that are plainly wrong.
ByteVector BonesEffective(int32_t name, double weight, uint32_t size = 24) {
    ByteVector b;
    AppendU32(b, size);
    AppendU32(b, 0);
    AppendU32(b, 0);
    AppendU32(b, uint32_t(name));
    BonesAppendF64(b, weight);
    // A size below 24 still leaves the 24 bytes of fields in place; only the stored number is
    // smaller.
    b.resize(size > 24 ? size : 24, 0xEE);
    return b;
}

const double kBonesIdentity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

// Four 32-bit words and two matrices of 16 doubles: 16 + 128 + 128 = 272 bytes before the first
// weight. The saver test counts on this size.
ByteVector BonesWeightHeader(uint32_t mesh, uint32_t count, uint32_t flags,
                             const double* inv = kBonesIdentity,
                             const double* rel = kBonesIdentity) {
    ByteVector b;
    AppendU32(b, mesh);
    AppendU32(b, count);
    AppendU32(b, flags);
    AppendU32(b, 0);
    for (int i = 0; i < 16; ++i) {
        BonesAppendF64(b, inv[i]);
    }
    for (int i = 0; i < 16; ++i) {
        BonesAppendF64(b, rel[i]);
    }
    return b;
}

// Flags 0 marks the dense form: one float per vertex of the mesh, from its vertex 0 on, with no
// indices.
ByteVector BonesDenseMap(uint32_t mesh, const std::vector<float>& w) {
    ByteVector b = BonesWeightHeader(mesh, uint32_t(w.size()), 0);
    for (float f : w) {
        BonesAppendF32(b, f);
    }
    return ChunkRecord("weightmp", b);
}

// Flags 1 marks the sparse form. The weights come first and the vertex indices after them, so the
// place of the indices depends on the count.
ByteVector BonesSparseMap(uint32_t mesh, const std::vector<std::pair<uint32_t, float>>& pairs,
                          uint32_t count = UINT32_MAX) {
    // UINT32_MAX means "use the real number of pairs". Another value is stored as given, which
    // lets a test claim more pairs than the chunk holds.
    ByteVector b = BonesWeightHeader(mesh, count == UINT32_MAX ? uint32_t(pairs.size()) : count, 1);
    for (const auto& p : pairs) {
        BonesAppendF32(b, p.second);
    }
    for (const auto& p : pairs) {
        AppendU32(b, p.first);
    }
    return ChunkRecord("weightmp", b);
}

ByteVector BoneChunk(std::initializer_list<ByteVector> parts) {
    return ChunkRecord("bone    ", Concat(parts));
}

// ------------------------------------------------------------ models

// A model whose meshes have the vertex counts given, one after another in
// the pools, all with the material "m".
struct BonesModel {
    S3DModelBuffer model;

    // Each count must be at least 3, because every mesh is given one triangle over its vertices 0,
    // 1 and 2. Mesh n starts in the pools where mesh n - 1 ends: {5, 8} puts the second mesh at
    // vertex 5.
    explicit BonesModel(std::initializer_list<uint32_t> counts) {
        auto* pMaterial = new S3DMaterial();
        model.GetMaterialLibrary()->AddMaterial(u"m", pMaterial);
        for (uint32_t n : counts) {
            std::vector<S3DFloatVector4> v(n);
            for (uint32_t i = 0; i < n; ++i) {
                v[i].x = float(i);
                v[i].w = 1.0f;
            }
            const uint32_t indices[3] = {0, 1, 2};
            model.AddIndexedTriangleList(pMaterial, 0, 1, n, v.data(), v.data(), nullptr, nullptr,
                                         indices);
        }
    }

    // Reads the section body through the loader's section reader.
    int Load(const ByteVector& section) {
        // The section is wrapped in a file header and a "bones   " chunk, so the loader meets it
        // as it would in a real file.
        MemoryFile file(
            Concat({QgxTest::ChunkFileHeader(0x03001201), ChunkRecord("bones   ", section)}));
        SSystem::SChunkFile chunks;
        // -1 tells a failure to open or descend from the loader's own results, which the tests
        // expect to be 0 or 1.
        if (chunks.Open(&file, false, 0, nullptr) != 0 || chunks.DescendChunk("bones   ") != 0) {
            return -1;
        }
        S3DStdModelLoader loader;
        const int n = loader.LoadBones(&model, &chunks);
        chunks.Close();
        return n;
    }

    // The body of the section the saver writes.
    ByteVector Save() {
        // The counterpart of Load: writes the section to memory and strips the wrapping, so the
        // result can be compared with hand-built bytes or passed back to Load.
        MemoryFile file;
        SSystem::SChunkFile::FILE_HEADER header;
        header.Initialize(0x03001201, "");
        SSystem::SChunkFile chunks;
        EXPECT_EQ(chunks.Open(&file, false, SSystem::SFileDomainInterface::modeWrite, &header), 0);
        EXPECT_EQ(chunks.DescendChunk("bones   "), 0);
        S3DStdModelSaver saver;
        EXPECT_EQ(saver.SaveBones(&chunks, &model), 0);
        chunks.Close();
        // 64 bytes of file header and 16 bytes of chunk header (8 of id, 8 of length) are cut off.
        // This holds because "bones   " is the first and only chunk of the file.
        return ByteVector(file.bytes.begin() + 64 + 16, file.bytes.end());
    }

    S3DModelBoneSpace* Bone(const char16_t* pwsz) { return model.FindBoneSpace(pwsz); }
};

// The weights of a bone as a dense run over [first, first + length).
std::vector<float> BonesWeights(S3DModelBoneSpace* pBone, uint32_t& nFirst) {
    nFirst = pBone->m_vertexWeights.GetFirst();
    uint32_t nCount = pBone->m_vertexWeights.GetLength();
    uint32_t nFrom = nFirst;
    const float* p = pBone->m_vertexWeights.GetValues(nFrom, nCount);
    // The values are copied out before ReleaseScratch, since the pointer from GetValues must not
    // be used after it.
    std::vector<float> w(p, p + nCount);
    pBone->m_vertexWeights.ReleaseScratch();
    return w;
}

// The bone's weight of one vertex of the pools.
float BonesWeightAt(S3DModelBoneSpace* pBone, uint32_t nVertex) {
    uint32_t nFirst = 0;
    const std::vector<float> w = BonesWeights(pBone, nFirst);
    // Vertices outside the run read as 0. With a run of 70 weights from vertex 40, vertex 109 is
    // element 69 and vertex 110 is already outside.
    return nVertex >= nFirst && nVertex - nFirst < w.size() ? w[nVertex - nFirst] : 0.0f;
}

// The sub-chunks of a saved section, in order: {id, body}.
std::vector<std::pair<std::string, ByteVector>> BonesSubChunks(const ByteVector& body) {
    std::vector<std::pair<std::string, ByteVector>> out;
    size_t at = 0;
    // Each sub-chunk has an 8-byte id, a 64-bit length and then the body. The length does not
    // count the 16 header bytes, so the step to the next one is 16 + n. Nested chunks are left
    // inside their parent's body; call this again on that body to reach them.
    while (at + 16 <= body.size()) {
        uint64_t n = 0;
        std::memcpy(&n, body.data() + at + 8, 8);
        out.emplace_back(std::string(body.begin() + at, body.begin() + at + 8),
                         ByteVector(body.begin() + at + 16, body.begin() + at + 16 + n));
        at += 16 + n;
    }
    return out;
}

// ------------------------------------------------------------ linking

TEST(ModelFileBones, ParentsLinkAfterTheWalk) {
    // The child's record is stored first, so its parent does not exist yet when it is read; links
    // can only be made once all the bones are there.
    BonesModel m({3});
    // the child comes before its parent; the root has parent -1
    BoneInfoBytes child;
    child.name = 0;
    // Parents are given by string index, not by the position of the bone in the file; here 1 is
    // "root".
    child.parent = 1;
    BoneInfoBytes root;
    root.name = 1;
    BoneInfoBytes lost;
    lost.name = 2;
    lost.parent = 7;  // names nothing: stays unlinked
    ASSERT_EQ(
        m.Load(Concat({BonesStrings({u"child", u"root", u"lost"}), BoneChunk({BonesInfo(child)}),
                       BoneChunk({BonesInfo(root)}), BoneChunk({BonesInfo(lost)})})),
        0);
    S3DModelBoneSpace* pRoot = m.Bone(u"root");
    S3DModelBoneSpace* pChild = m.Bone(u"child");
    S3DModelBoneSpace* pLost = m.Bone(u"lost");
    ASSERT_NE(pRoot, nullptr);
    ASSERT_NE(pChild, nullptr);
    ASSERT_NE(pLost, nullptr);
    EXPECT_EQ(pRoot->GetOwnerSpace(), &m.model.m_rootSpace);
    EXPECT_EQ(pRoot->GetFrameParentSpace(), &m.model.m_rootSpace);
    // A count of 1 also shows that "lost" was not hung under the root space for want of a parent.
    ASSERT_EQ(m.model.m_rootSpace.m_spaces.GetLength(), 1u);
    EXPECT_EQ(m.model.m_rootSpace.m_spaces.GetAt(0), pRoot);
    EXPECT_EQ(pChild->GetOwnerSpace(), pRoot);
    EXPECT_EQ(pChild->GetParentBone(), pRoot);
    EXPECT_EQ(pLost->GetOwnerSpace(), nullptr);
}

TEST(ModelFileBones, CyclesAndRepeatedNamesAreNotLinked) {
    // a -> b -> a, c -> c, and two records of d (both under the root)
    BonesModel m({3});
    BoneInfoBytes a, b, c, d;
    a.name = 0;
    a.parent = 1;
    b.name = 1;
    b.parent = 0;
    c.name = 2;
    c.parent = 2;
    d.name = 3;
    ASSERT_EQ(m.Load(Concat({BonesStrings({u"a", u"b", u"c", u"d"}), BoneChunk({BonesInfo(a)}),
                             BoneChunk({BonesInfo(b)}), BoneChunk({BonesInfo(c)}),
                             BoneChunk({BonesInfo(d)}), BoneChunk({BonesInfo(d)})})),
              0);
    S3DModelBoneSpace* pA = m.Bone(u"a");
    S3DModelBoneSpace* pB = m.Bone(u"b");
    // a -> b is accepted first; b -> a would then close the loop and is refused. The bone stays in
    // the table with no owner.
    EXPECT_EQ(pA->GetOwnerSpace(), pB);
    EXPECT_EQ(pB->GetOwnerSpace(), nullptr);  // would make a cycle
    EXPECT_EQ(m.Bone(u"c")->GetOwnerSpace(), nullptr);
    // Both records of "d" are kept, so the table has a, b, c and two of d; a repeated name costs
    // the second bone its link, not its entry.
    EXPECT_EQ(m.model.m_bones.GetLength(), 5u);
    // the first "d" of the table is linked once; the second stays apart
    EXPECT_EQ(m.model.m_rootSpace.m_spaces.GetLength(), 1u);
    // the model transforms end
    S3DMatrix matrix;
    S3DVector t;
    // The results are not compared. Coming back from these calls is the check, as a loop among the
    // owners could keep them going.
    pA->GetModelTransform(matrix, t);
    m.model.m_rootSpace.ResetPhysics();
}

TEST(ModelFileBones, MissingStringsFailsTheLoad) {
    BonesModel m({3});
    // An empty section and a section with bones but no "strings " both return 1; without the
    // strings no record could be given a name.
    EXPECT_EQ(m.Load({}), 1);
    EXPECT_EQ(m.Load(BoneChunk({BonesInfo({})})), 1);
    // a bone without "boneinfo" or without a name is not made
    EXPECT_EQ(
        m.Load(Concat({BonesStrings({u"x"}), BoneChunk({BonesIkParam()}), BoneChunk({BonesInfo([] {
                           // Index 5 is past the single string "x", so this bone has no name. It
                           // is dropped without failing the load, unlike the missing list above.
                           BoneInfoBytes r;
                           r.name = 5;
                           return r;
                       }())})})),
        0);
    EXPECT_EQ(m.model.m_bones.GetLength(), 0u);
    // through the whole loader: the model load fails
    S3DModelBuffer model;
    // The section holds a palette but no strings, and its error must come out as the result of the
    // whole load.
    EXPECT_EQ(LoadFrom(model, Concat({QgxTest::ChunkFileHeader(0x03001201),
                                      ChunkRecord("bones   ", ChunkRecord("physpalt", {}))})),
              1);
}

// ------------------------------------------------------------ records

TEST(ModelFileBones, BoneInfoFieldsMatrixFlagAndShortRecords) {
    BonesModel m({3});
    BoneInfoBytes withMatrix;
    withMatrix.name = 0;
    withMatrix.pos[0] = 1.5f;
    withMatrix.handle[2] = -2.0f;
    // 0x211 is 0x200, which says that the matrix counts, plus 0x11. The second bone keeps 0x11
    // alone.
    withMatrix.flags = 0x211;
    // String 2 is "soft". The reference is a name, and the palette need not hold it: this section
    // has no "physpalt" at all.
    withMatrix.ref = 2;
    withMatrix.phys.m_hardness = 0.25;
    withMatrix.phys.m_exFlags2 = 9;
    // The copy below carries this 7 as well, so finding 0 there shows that the floats were passed
    // over, not that they were missing.
    withMatrix.matrix[3] = 7.0f;
    BoneInfoBytes without = withMatrix;
    without.name = 1;
    without.flags = 0x11;  // no 0x200: the 16 floats are not taken
    // Only name and parent, 8 bytes in all. The fields after them have to come from the loader's
    // own starting values.
    ByteVector shortInfo = ChunkRecord("boneinfo", [] {
        ByteVector b;
        AppendU32(b, 3);
        AppendU32(b, uint32_t(-1));
        return b;
    }());
    ASSERT_EQ(
        m.Load(Concat({BonesStrings({u"with", u"without", u"soft", u"short"}),
                       BoneChunk({BonesInfo(withMatrix), BonesIkParam(3, 0.5f, 10, 20, 0, 1, 0)}),
                       BoneChunk({BonesInfo(without)}), BoneChunk({shortInfo})})),
        0);
    S3DModelBoneSpace* pWith = m.Bone(u"with");
    ASSERT_NE(pWith, nullptr);
    // The file holds floats and the bone is compared with doubles; 1.5 and -2 are exact in both,
    // so plain equality works.
    EXPECT_EQ(pWith->m_position.x, 1.5);
    EXPECT_EQ(pWith->m_handle.z, -2.0);
    EXPECT_EQ(pWith->m_boneFlags, 0x211u);
    EXPECT_EQ(std::u16string(pWith->m_physMaterialRef.GetText()), u"soft");
    EXPECT_EQ(pWith->m_physMaterial.m_hardness, 0.25);
    EXPECT_EQ(pWith->m_physMaterial.m_exFlags2, 9u);
    EXPECT_EQ(pWith->m_authoredMatrix[3], 7.0f);
    EXPECT_EQ(pWith->m_ikFlags, 3u);
    EXPECT_EQ(pWith->m_ikWeight, 0.5f);
    EXPECT_EQ(pWith->m_maxBent, 20.0f);
    EXPECT_EQ(pWith->m_bendDirection[1], 1.0f);
    S3DModelBoneSpace* pWithout = m.Bone(u"without");
    EXPECT_EQ(pWithout->m_authoredMatrix[3], 0.0f);
    EXPECT_EQ(pWithout->m_authoredMatrix[0], 1.0f);
    // a short record keeps the physics defaults and zeros
    S3DModelBoneSpace* pShort = m.Bone(u"short");
    ASSERT_NE(pShort, nullptr);
    // The physics fields fall back to the material's defaults, not to zero, although the flags of
    // the same short record become 0.
    EXPECT_EQ(pShort->m_physMaterial.m_attenuation, 0.995);
    EXPECT_EQ(pShort->m_physMaterial.m_limitedAngle, 120.0);
    EXPECT_EQ(pShort->m_boneFlags, 0u);
    // the zeros make palette reference 0, which names the first string
    EXPECT_EQ(std::u16string(pShort->m_physMaterialRef.GetText()), u"with");
}

TEST(ModelFileBones, EffectiveBoneRecordOfSize32IsSkippedWhole) {
    BonesModel m({3});
    // The first record is 32 bytes long and the next two are 24. The reader has to advance by the
    // stored size: a fixed step of 24 would start the second record inside the 0xEE filling.
    BoneInfoBytes r;
    r.name = 0;
    ASSERT_EQ(
        m.Load(Concat({BonesStrings({u"b", u"x", u"y"}),
                       BoneChunk({BonesInfo(r),
                                  ChunkRecord("efphybon", Concat({BonesEffective(1, 0.25, 32),
                                                                  BonesEffective(2, 0.5),
                                                                  BonesEffective(9, 1.0)}))})})),
        0);
    S3DModelBoneSpace* pBone = m.Bone(u"b");
    ASSERT_EQ(pBone->m_effectiveBones.GetLength(), 3u);
    EXPECT_EQ(std::u16string(pBone->GetEffectiveBone(0)->m_boneName.GetText()), u"x");
    EXPECT_EQ(pBone->GetEffectiveBone(0)->m_weight, 0.25);
    EXPECT_EQ(std::u16string(pBone->GetEffectiveBone(1)->m_boneName.GetText()), u"y");
    EXPECT_EQ(pBone->GetEffectiveBone(1)->m_weight, 0.5);
    // Index 9 is past the three strings. The entry is kept with an empty name, whereas a bone or a
    // palette material without a name is dropped.
    EXPECT_EQ(pBone->GetEffectiveBone(2)->m_boneName.GetLength(), 0u);  // names nothing
}

TEST(ModelFileBones, PaletteEntriesByName) {
    BonesModel m({3});
    S3DBonePhysicsMaterial hard;
    // Only the hardness differs from the defaults, which marks this entry when it is looked up
    // after sorting.
    hard.m_hardness = 0.75;
    ByteVector entry;
    AppendU32(entry, 1);
    const ByteVector phys = BonesPhysBytes(hard);
    entry.insert(entry.end(), phys.begin(), phys.end());
    ByteVector shortEntry;
    AppendU32(shortEntry, 0);
    // After the name the record holds just the first of the ten doubles, the attenuation; the
    // shrinkable value checked below is the default 0.9.
    BonesAppendF64(shortEntry, 0.5);  // the rest keeps the defaults
    ByteVector nameless;
    // No string 44 exists, so this entry is left out, as is the chunk with the id "other   ".
    AppendU32(nameless, 44);
    ASSERT_EQ(
        m.Load(Concat({BonesStrings({u"b", u"a"}),
                       ChunkRecord("physpalt", Concat({ChunkRecord("material", entry),
                                                       ChunkRecord("material", shortEntry),
                                                       ChunkRecord("other   ", entry),
                                                       ChunkRecord("material", nameless)}))})),
        0);
    const auto& palette = m.model.m_physMaterials;
    // Two of the four chunks remain, sorted by name: "a" comes first although "b" has the lower
    // string index.
    ASSERT_EQ(palette.GetLength(), 2u);
    EXPECT_EQ(std::u16string(palette.GetAt(0)->m_strName.GetText()), u"a");
    EXPECT_EQ(palette.GetAt(0)->m_value->m_material.m_hardness, 0.75);
    EXPECT_EQ(palette.GetAt(1)->m_value->m_material.m_attenuation, 0.5);
    EXPECT_EQ(palette.GetAt(1)->m_value->m_material.m_shrinkable, 0.9);
}

TEST(ModelFileBones, SetPhysMaterialOverwritesOrInsertsInOrder) {
    SSystem::SStrSortObjectArray<S3DPhysMaterialEntry> palette;
    S3DBonePhysicsMaterial m;
    // The return value is the entry's index. "m" goes to 0, "z" to 1, then "a" to 0, which moves
    // "z" to 2; setting "z" again returns 2 and the length stays 3.
    EXPECT_EQ(s3dSetPhysMaterial(palette, u"m", m), 0u);
    EXPECT_EQ(s3dSetPhysMaterial(palette, u"z", m), 1u);
    EXPECT_EQ(s3dSetPhysMaterial(palette, u"a", m), 0u);
    // The changed value shows that the last call replaced the stored material and did not just
    // find the name.
    m.m_effect = 0.125;
    EXPECT_EQ(s3dSetPhysMaterial(palette, u"z", m), 2u);
    ASSERT_EQ(palette.GetLength(), 3u);
    EXPECT_EQ(palette.GetAt(2)->m_value->m_material.m_effect, 0.125);
    EXPECT_EQ(std::u16string(palette.GetAt(2)->m_value->m_name.GetText()), u"z");
}

// ------------------------------------------------------------ weights

TEST(ModelFileBones, MapsAtVertices100And40MergeFrom40) {
    // meshes at 0 (40), 40 (10), 50 (50), 100 (10)
    BonesModel m({40, 10, 50, 10});
    // 40 + 10 + 50 = 100, so the last mesh covers vertices 100 to 109.
    ASSERT_EQ(m.model.GetMeshRecord(3)->m_firstVertex, 100);
    std::vector<BONE_WEIGHT_MAP> maps(3);
    // The mesh that lies furthest back comes first, so the start of the run must be the lowest
    // vertex of all the maps, not that of the first one.
    maps[0].m_targetMesh = 3;
    maps[1].m_targetMesh = 9;  // no such mesh: skipped
    maps[2].m_targetMesh = 1;
    for (uint32_t i = 0; i < 10; ++i) {
        maps[0].m_weights.AddElement(1.0f + float(i));
        maps[1].m_weights.AddElement(5.0f);
        maps[2].m_weights.AddElement(0.5f);
    }
    S3DBoneWeightRun run;
    s3dMergeBoneWeightMaps(run, &m.model, maps.data(), 3);
    EXPECT_EQ(run.m_firstVertex, 40u);
    EXPECT_EQ(run.m_firstNormal, 40u);
    // The run spans vertices 40 to 109, which is 70 weights. Mesh 1 fills elements 0 to 9, mesh 3
    // begins at 100 - 40 = 60, and the gap between them must be zeros.
    ASSERT_EQ(run.m_weights.GetLength(), 70u);
    EXPECT_EQ(run.m_weights[0], 0.5f);
    EXPECT_EQ(run.m_weights[9], 0.5f);
    for (uint32_t i = 10; i < 60; ++i) {
        EXPECT_EQ(run.m_weights[i], 0.0f) << i;
    }
    EXPECT_EQ(run.m_weights[60], 1.0f);
    EXPECT_EQ(run.m_weights[69], 10.0f);

    // the same through the file, the maps' matrices kept per mesh
    double inv[16];
    std::memcpy(inv, kBonesIdentity, sizeof(inv));
    // One element off the identity makes the matrix of mesh 3 recognisable after loading.
    inv[3] = 4.0;
    BoneInfoBytes r;
    r.name = 0;
    // Built by hand because BonesDenseMap writes identity matrices.
    ByteVector map3 = ChunkRecord("weightmp", [&] {
        ByteVector b = BonesWeightHeader(3, 10, 0, inv);
        for (uint32_t i = 0; i < 10; ++i) {
            BonesAppendF32(b, 1.0f + float(i));
        }
        return b;
    }());
    ASSERT_EQ(m.Load(Concat(
                  {BonesStrings({u"b"}),
                   BoneChunk({BonesInfo(r), map3, BonesDenseMap(1, std::vector<float>(10, 0.5f)),
                              BonesDenseMap(12, {1.0f})})})),
              0);
    S3DModelBoneSpace* pBone = m.Bone(u"b");
    // the bone's window covers the meshes the run touches; the run itself
    // starts at 40
    EXPECT_EQ(BonesWeightAt(pBone, 40), 0.5f);
    EXPECT_EQ(BonesWeightAt(pBone, 49), 0.5f);
    EXPECT_EQ(BonesWeightAt(pBone, 70), 0.0f);
    EXPECT_EQ(BonesWeightAt(pBone, 100), 1.0f);
    EXPECT_EQ(BonesWeightAt(pBone, 109), 10.0f);
    // The map for mesh 12 names no mesh and leaves no trace; the other two each keep their own
    // matrices.
    ASSERT_EQ(pBone->m_weightMaps.GetLength(), 2u);
    bool bFound = false;
    // The map is looked up by its mesh, so the test does not depend on the order in which the bone
    // stores them.
    for (const S3DBoneWeightMap& map : pBone->m_weightMaps) {
        if (map.m_targetMesh == 3) {
            EXPECT_EQ(map.m_invMeshMatrix[3], 4.0f);
            bFound = true;
        }
    }
    EXPECT_TRUE(bFound);
    // the model lists the bone for both meshes
    EXPECT_EQ(m.model.GetMeshRecord(1)->m_boneBindings.GetLength(), 1u);
    EXPECT_EQ(m.model.GetMeshRecord(3)->m_boneBindings.GetLength(), 1u);
    EXPECT_EQ(m.model.GetMeshRecord(0)->m_boneBindings.GetLength(), 0u);
}

TEST(ModelFileBones, SparseMapsExpand) {
    SSystem::SArray<float> dense;
    const float values[1] = {0.75f};
    const uint32_t indices[1] = {0};
    // With a count of 0 the result is empty, even though the arrays passed in hold an element.
    s3dExpandSparseWeights(dense, values, indices, 0);
    EXPECT_EQ(dense.GetLength(), 0u);
    s3dExpandSparseWeights(dense, values, indices, 1);
    ASSERT_EQ(dense.GetLength(), 1u);
    EXPECT_EQ(dense[0], 0.75f);

    // The magnitude must be above 1e-7: the weight of exactly 1e-7f is dropped, while -2e-7f and
    // 1.5e-7f are kept. That leaves indices 2, 3 and 4.
    const float w[6] = {0.0f, 1e-7f, -2e-7f, 0.5f, 1.5e-7f, 0.0f};
    SSystem::SArray<S3DSparseWeightPair> pairs;
    s3dCompressSparseWeights(pairs, w, 6);
    ASSERT_EQ(pairs.GetLength(), 3u);
    EXPECT_EQ(pairs[0].m_index, 2u);
    EXPECT_EQ(pairs[1].m_index, 3u);
    EXPECT_EQ(pairs[2].m_index, 4u);

    // through the file: one weight for vertex 0 of the second mesh
    BonesModel m({5, 8});
    BoneInfoBytes r;
    r.name = 0;
    ASSERT_EQ(m.Load(Concat({BonesStrings({u"b"}),
                             BoneChunk({BonesInfo(r), BonesSparseMap(1, {{0, 0.75f}})})})),
              0);
    // Indices in the file count from the start of the mesh. Mesh 1 starts at 5, so its vertex 0 is
    // vertex 5 of the pools.
    EXPECT_EQ(BonesWeightAt(m.Bone(u"b"), 5), 0.75f);
    EXPECT_EQ(BonesWeightAt(m.Bone(u"b"), 6), 0.0f);
}

// A sparse index past the mesh, a count the chunk does not hold: dropped or
// cut, never sized from the numbers.
TEST(ModelFileBones, SparseIndexPastTheMeshAndHugeCountsAreBounded) {
    BonesModel m({4});
    BoneInfoBytes r;
    r.name = 0;
    BoneInfoBytes d;
    d.name = 1;
    // The header claims 0xFFFFFFF0 weights, but only two floats follow. The reader must go by what
    // the chunk holds.
    ByteVector hugeDense = ChunkRecord("weightmp", [] {
        ByteVector b = BonesWeightHeader(0, 0xFFFFFFF0u, 0);
        BonesAppendF32(b, 0.25f);
        BonesAppendF32(b, 0.5f);
        return b;
    }());
    ASSERT_EQ(m.Load(Concat(
                  {BonesStrings({u"s", u"d", u"h"}),
                   BoneChunk({BonesInfo(r), BonesSparseMap(0, {{2, 0.5f}, {0xFFFFFFF0u, 1.0f}})}),
                   BoneChunk({BonesInfo(d), hugeDense}),
                   BoneChunk({BonesInfo([] {
                                  // The single pair gives 8 bytes of data, while the count claims
                                  // 0x40000000 pairs. In 32 bits, 0x40000000 * 4 wraps to 0, so a
                                  // size check done in that width would let the count through.
                                  BoneInfoBytes h;
                                  h.name = 2;
                                  return h;
                              }()),
                              BonesSparseMap(0, {{1, 1.0f}}, 0x40000000u)})})),
              0);
    uint32_t nFirst = 0;
    std::vector<float> w = BonesWeights(m.Bone(u"s"), nFirst);
    EXPECT_EQ(nFirst, 0u);
    // The far index 0xFFFFFFF0 is dropped and does not stretch the run, which keeps the 4 vertices
    // of the mesh; the valid pair for vertex 2 survives.
    ASSERT_EQ(w.size(), 4u);
    EXPECT_EQ(w[2], 0.5f);
    EXPECT_EQ(w[3], 0.0f);
    w = BonesWeights(m.Bone(u"d"), nFirst);
    ASSERT_EQ(w.size(), 4u);  // the mesh's range; the rest of it stays 0
    EXPECT_EQ(w[0], 0.25f);
    EXPECT_EQ(w[1], 0.5f);
    EXPECT_EQ(w[2], 0.0f);
    // the pairs the chunk does not hold are not there at all
    EXPECT_EQ(m.Bone(u"h")->m_vertexWeights.GetLength(), 0u);
}

// ------------------------------------------------------------ saving

TEST(ModelFileBones, SparseOrDenseByTheCountAboveTheThreshold) {
    struct Case {
        uint32_t nonZero;
        bool sparse;
        bool written;
    };
    // A sparse weight costs 8 bytes and a dense one 4 per vertex. For 10 vertices, 4 weights take
    // 32 bytes against 40 and go sparse; 5 take 40 against 40, and the tie goes to dense. With no
    // weight at all the map is not written.
    for (const Case c : {Case{4, true, true}, Case{5, false, true}, Case{0, false, false},
                         Case{10, false, true}, Case{1, true, true}}) {
        BonesModel m({10});
        auto* pBone = new S3DModelBoneSpace();
        // A bone needs both steps: the table gives it its name, and the space gives it its place
        // in the skeleton.
        m.model.m_bones.SetAt(u"b", pBone);
        m.model.m_rootSpace.AddSpace(pBone);
        std::vector<float> w(10, 0.0f);
        for (uint32_t i = 0; i < c.nonZero; ++i) {
            // The weights are filled in from the last vertex down, which leaves vertex 0 free for
            // the tiny value below.
            w[9 - i] = 0.5f;
        }
        // Skipped for 10, where it would overwrite a real weight, and for 0, which has to be zero
        // throughout.
        if (c.nonZero != 0 && c.nonZero < 10) {
            w[0] = 5e-8f;  // not zero, but not above 1e-7: not counted
        }
        pBone->SetVertexWeights(&m.model, 0, 0, 10, w.data());
        pBone->SetWeightMapMatrices(0, nullptr, nullptr);
        const auto chunks = BonesSubChunks(m.Save());
        // The order is strings, then one chunk per bone, then the palette; with a single bone, its
        // chunk is number 1.
        ASSERT_GE(chunks.size(), 3u);
        const auto inner = BonesSubChunks(chunks[1].second);
        const ByteVector* pMap = nullptr;
        for (const auto& sub : inner) {
            if (sub.first == "weightmp") {
                pMap = &sub.second;
            }
        }
        ASSERT_EQ(pMap != nullptr, c.written) << c.nonZero;
        if (pMap == nullptr) {
            continue;
        }
        // In the map header the mesh is at byte 0, the count at 4 and the flags at 8.
        uint32_t count = 0, flags = 0;
        std::memcpy(&count, pMap->data() + 4, 4);
        std::memcpy(&flags, pMap->data() + 8, 4);
        EXPECT_EQ(flags, c.sparse ? 1u : 0u) << c.nonZero;
        EXPECT_EQ(count, c.sparse ? c.nonZero : 10u) << c.nonZero;
        // For 4 weights this is 272 + 32 = 304 bytes, for the dense forms 272 + 40 = 312.
        EXPECT_EQ(pMap->size(), 272u + count * (c.sparse ? 8u : 4u));
    }
}

TEST(ModelFileBones, SavedSectionEqualsTheTables) {
    BonesModel m({4, 3});
    auto* pRoot = new S3DModelBoneSpace();
    auto* pArm = new S3DModelBoneSpace();
    // "root" is added first, yet the expected section starts with "arm": bones are written in the
    // order of their names, not of insertion or of the hierarchy.
    m.model.m_bones.SetAt(u"root", pRoot);
    m.model.m_bones.SetAt(u"arm", pArm);
    m.model.m_rootSpace.AddSpace(pRoot);
    pRoot->AddSpace(pArm);
    pArm->m_position = S3DVector(1.0, 2.0, 3.0);
    pArm->m_handle = S3DVector(0.0, 0.5, 0.0);
    // What remains is 0x201. Its 0x200 bit makes the matrix count when the section is read back.
    pArm->m_boneFlags = 0x10201;  // 0x10000 is not written
    pArm->m_authoredMatrix[12] = 9.0f;
    pArm->m_physMaterialRef.AssignText(u"soft");
    pArm->m_physMaterial.m_effect = 0.25;
    pArm->m_ikFlags = 2;
    pArm->m_maxBent = 90.0f;
    auto* pEffective = new S3DEffectiveBone();
    pEffective->m_boneName.AssignText(u"root");
    pEffective->m_weight = 0.5;
    pArm->m_effectiveBones.Add(pEffective);
    // One weight among four vertices takes 8 bytes as a pair against 16 as a dense run, hence the
    // sparse map in the expected bytes.
    const float weights[4] = {0.0f, 1.0f, 0.0f, 0.0f};
    pArm->SetVertexWeights(&m.model, 0, 0, 4, weights);
    // The null matrices must come out as identities, which is what BonesSparseMap writes into its
    // header.
    pArm->SetWeightMapMatrices(0, nullptr, nullptr);
    S3DBonePhysicsMaterial hard;
    hard.m_hardness = 1.0;
    s3dSetPhysMaterial(m.model.m_physMaterials, u"hard", hard);
    s3dSetPhysMaterial(m.model.m_physMaterials, u"soft", S3DBonePhysicsMaterial());

    BoneInfoBytes arm;
    arm.name = 0;
    arm.parent = 2;  // the first "root"
    arm.pos[0] = 1.0f;
    arm.pos[1] = 2.0f;
    arm.pos[2] = 3.0f;
    arm.handle[1] = 0.5f;
    arm.flags = 0x201;
    arm.ref = 1;
    arm.phys.m_effect = 0.25;
    arm.matrix[12] = 9.0f;
    BoneInfoBytes root;
    // The bone's own name adds a second "root" at index 3, but the record refers to 2, since a
    // lookup by name finds the first one. Its parent is the model's root space, which is stored as
    // -1.
    root.name = 2;
    ByteVector paletteHard;
    // "hard" is new to the list and lands at index 4, while "soft" below reuses index 1 from the
    // arm's reference.
    AppendU32(paletteHard, 4);
    const ByteVector hardBytes = BonesPhysBytes(hard);
    paletteHard.insert(paletteHard.end(), hardBytes.begin(), hardBytes.end());
    ByteVector paletteSoft;
    AppendU32(paletteSoft, 1);
    const ByteVector softBytes = BonesPhysBytes(S3DBonePhysicsMaterial());
    paletteSoft.insert(paletteSoft.end(), softBytes.begin(), softBytes.end());
    // "ik_param" and "efphybon" are expected even for a bone that has nothing to put in them;
    // "weightmp" is absent when the bone has no weights.
    const ByteVector expected = Concat({
        // arm, its reference "soft", its effective bone "root"; root; the
        // palette's "hard" ("soft" is there already)
        BonesStrings({u"arm", u"soft", u"root", u"root", u"hard"}),
        BoneChunk({BonesInfo(arm), BonesIkParam(2, 1.0f, 0.0f, 90.0f),
                   ChunkRecord("efphybon", BonesEffective(2, 0.5)),
                   BonesSparseMap(0, {{1, 1.0f}})}),
        BoneChunk({BonesInfo(root), BonesIkParam(), ChunkRecord("efphybon", {})}),
        ChunkRecord("physpalt", Concat({ChunkRecord("material", paletteHard),
                                        ChunkRecord("material", paletteSoft)})),
    });
    EXPECT_EQ(m.Save(), expected);

    // and it reads back to the same section
    BonesModel again({4, 3});
    ASSERT_EQ(again.Load(expected), 0);
    S3DModelBoneSpace* pLoaded = again.Bone(u"arm");
    ASSERT_NE(pLoaded, nullptr);
    EXPECT_EQ(pLoaded->GetParentBone(), again.Bone(u"root"));
    EXPECT_EQ(pLoaded->m_boneFlags, 0x201u);
    // Saving the loaded model must give the same bytes, which also covers the fields not compared
    // one by one above.
    EXPECT_EQ(again.Save(), expected);
}

TEST(ModelFileBones, WholeModelRoundTripKeepsFlagsButTheHeldHandle) {
    BonesModel m({6});
    auto* pBone = new S3DModelBoneSpace();
    m.model.m_bones.SetAt(u"b", pBone);
    m.model.m_rootSpace.AddSpace(pBone);
    // 0x10311 loses 0x10000 on saving and comes back as 0x311; the other bits must survive.
    pBone->m_boneFlags = 0x10311;
    // Five of the six weights are not zero, so the map is dense (24 bytes against 40), and the
    // zero at vertex 4 is stored with the rest. All the values are exact in binary, and the file
    // keeps them as floats.
    const float w[6] = {0.25f, 0.5f, 0.75f, 1.0f, 0.0f, 0.125f};
    pBone->SetVertexWeights(&m.model, 0, 0, 6, w);
    MemoryFile file;
    ASSERT_EQ(SaveTo(m.model, file), 0);
    // This model starts empty: its mesh comes from the same file, and the weights can only be
    // bound if that mesh is there for them.
    S3DModelBuffer again;
    ASSERT_EQ(LoadFrom(again, file.bytes), 0);
    S3DModelBoneSpace* pLoaded = again.FindBoneSpace(u"b");
    ASSERT_NE(pLoaded, nullptr);
    EXPECT_EQ(pLoaded->m_boneFlags, 0x311u);
    uint32_t nFirst = 0;
    EXPECT_EQ(BonesWeights(pLoaded, nFirst), std::vector<float>(w, w + 6));
    EXPECT_EQ(again.GetMeshRecord(0)->m_boneBindings.GetLength(), 1u);
}

}  // namespace
