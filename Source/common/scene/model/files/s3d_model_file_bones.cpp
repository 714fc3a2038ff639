// The "bones   " section of the binary model file: the skeleton, the skin
// weights of every bone and the physics palette; and the helpers the XML
// bones reader shares with it.
#include "common/scene/model/files/s3d_model_file_bones.h"

#include <cmath>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/scene/model/files/s3d_model_files.h"
#include "common/scene/model/s3d_model_buffer.h"
#include "common/scene/model/s3d_name_table.h"
#include "common/system/s_chunk_file.h"

namespace MirelGL {

namespace {

// Builds the number from single bytes, so neither the host's byte order nor the alignment of p
// matters: 78 56 34 12 gives 0x12345678.
uint32_t BonesLoadU32(const uint8_t* p) {
    return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

// The bytes FF FF FF FF come out as -1, which the bone records use for "no string" and "no
// parent".
int32_t BonesLoadI32(const uint8_t* p) {
    return static_cast<int32_t>(BonesLoadU32(p));
}

float BonesLoadF32(const uint8_t* p) {
    const uint32_t n = BonesLoadU32(p);
    float r;
    // Copying the bits keeps the exact pattern and avoids reading an integer through a float
    // pointer.
    std::memcpy(&r, &n, 4);
    return r;
}

double BonesLoadF64(const uint8_t* p) {
    // The low word comes first, as in BonesStoreF64.
    const uint64_t n = uint64_t{BonesLoadU32(p)} | (uint64_t{BonesLoadU32(p + 4)} << 32);
    double r;
    std::memcpy(&r, &n, 8);
    return r;
}

void BonesStoreU32(uint8_t* p, uint32_t n) {
    p[0] = static_cast<uint8_t>(n);
    p[1] = static_cast<uint8_t>(n >> 8);
    p[2] = static_cast<uint8_t>(n >> 16);
    p[3] = static_cast<uint8_t>(n >> 24);
}

void BonesStoreI32(uint8_t* p, int32_t n) {
    BonesStoreU32(p, static_cast<uint32_t>(n));
}

void BonesStoreF32(uint8_t* p, float r) {
    uint32_t n;
    std::memcpy(&n, &r, 4);
    BonesStoreU32(p, n);
}

void BonesStoreF64(uint8_t* p, double r) {
    uint64_t n;
    std::memcpy(&n, &r, 8);
    BonesStoreU32(p, static_cast<uint32_t>(n));
    BonesStoreU32(p + 4, static_cast<uint32_t>(n >> 32));
}

// The string at the index, or null.
const SSystem::SString* BonesString(const S3DStringList& list, int64_t nIndex) {
    // The index is signed and wider than 32 bits, so -1 is caught here before the cast could turn
    // it into a large position. The string returned stays the list's own.
    if (nIndex < 0 || nIndex >= list.GetLength()) {
        return nullptr;
    }
    return list.GetAt(static_cast<uint32_t>(nIndex));
}

// Reads up to nBytes of the current chunk over the buffer (what is not
// there keeps its contents); returns the count read.
uint32_t BonesReadOver(SSystem::SChunkFile* pFile, uint8_t* pBytes, uint32_t nBytes) {
    return pFile->Read(pBytes, nBytes);
}

// The bytes of the current chunk after its position (never more than the
// body holds).
uint64_t BonesBytesLeft(SSystem::SChunkFile* pFile) {
    const uint64_t nLength = pFile->GetLength();
    const uint64_t nPosition = pFile->GetPosition();
    // A position at or past the end gives 0 rather than a wrapped difference.
    return nPosition < nLength ? nLength - nPosition : 0;
}

// Weights of this size or smaller are left out of the sparse form; the dense form keeps them.
constexpr float kBonesSparseEpsilon = 1e-7f;

}  // namespace

// ------------------------------------------------------------ records

void s3dStorePhysMaterial(uint8_t bytes[S3DBonePhysicsMaterial::kFileSize],
                          const S3DBonePhysicsMaterial& m) {
    // The order of this array is the file's order: entry i lies at byte 8 * i, so m_hardness, the
    // sixth, is at 40. The two flag words follow at 80 and 84. s3dLoadPhysMaterial must list the
    // fields in the same order.
    const double reals[10] = {m.m_attenuation,     m.m_shrinkable,
                              m.m_elasticity,      m.m_minStretch,
                              m.m_maxStretch,      m.m_hardness,
                              m.m_effect,          m.m_limitedAngle,
                              m.m_collisionRadius, m.m_frictionalResistance};
    for (int i = 0; i < 10; ++i) {
        BonesStoreF64(bytes + 8 * i, reals[i]);
    }
    BonesStoreU32(bytes + 80, m.m_exFlags1);
    BonesStoreU32(bytes + 84, m.m_exFlags2);
}

void s3dLoadPhysMaterial(S3DBonePhysicsMaterial& m,
                         const uint8_t bytes[S3DBonePhysicsMaterial::kFileSize]) {
    // Pointers in the order that s3dStorePhysMaterial writes; a field moved in one list alone
    // would swap values without any error.
    double* const reals[10] = {&m.m_attenuation,     &m.m_shrinkable,
                               &m.m_elasticity,      &m.m_minStretch,
                               &m.m_maxStretch,      &m.m_hardness,
                               &m.m_effect,          &m.m_limitedAngle,
                               &m.m_collisionRadius, &m.m_frictionalResistance};
    for (int i = 0; i < 10; ++i) {
        *reals[i] = BonesLoadF64(bytes + 8 * i);
    }
    m.m_exFlags1 = BonesLoadU32(bytes + 80);
    m.m_exFlags2 = BonesLoadU32(bytes + 84);
}

// Writes field by field at fixed offsets, so padding in the struct never reaches the file. The two
// indices come first, then six f32 from byte 8 to 31, then flags and ref_id, with the material and
// the matrix at their named offsets.
void MODEL_BONE_INFO::Store(uint8_t bytes[kSize]) const {
    BonesStoreI32(bytes + 0, name);
    BonesStoreI32(bytes + 4, parent);
    const float reals[6] = {x, y, z, handle_x, handle_y, handle_z};
    for (int i = 0; i < 6; ++i) {
        BonesStoreF32(bytes + 8 + 4 * i, reals[i]);
    }
    BonesStoreU32(bytes + 32, flags);
    BonesStoreI32(bytes + 36, ref_id);
    s3dStorePhysMaterial(bytes + kPhysicsOffset, phys_material);
    for (int i = 0; i < 16; ++i) {
        BonesStoreF32(bytes + kMatrixOffset + 4 * i, original_matrix[i]);
    }
}

void MODEL_BONE_INFO::Load(const uint8_t bytes[kSize]) {
    name = BonesLoadI32(bytes + 0);
    parent = BonesLoadI32(bytes + 4);
    float* const reals[6] = {&x, &y, &z, &handle_x, &handle_y, &handle_z};
    for (int i = 0; i < 6; ++i) {
        *reals[i] = BonesLoadF32(bytes + 8 + 4 * i);
    }
    flags = BonesLoadU32(bytes + 32);
    ref_id = BonesLoadI32(bytes + 36);
    s3dLoadPhysMaterial(phys_material, bytes + kPhysicsOffset);
    for (int i = 0; i < 16; ++i) {
        original_matrix[i] = BonesLoadF32(bytes + kMatrixOffset + 4 * i);
    }
}

// One flag word, then six f32 from byte 4 to 27, the last three being the bend direction.
void MODEL_IK_PARAMETER::Store(uint8_t bytes[kSize]) const {
    BonesStoreU32(bytes, flags);
    const float reals[6] = {weight, min_bent, max_bent, bend_dir[0], bend_dir[1], bend_dir[2]};
    for (int i = 0; i < 6; ++i) {
        BonesStoreF32(bytes + 4 + 4 * i, reals[i]);
    }
}

void MODEL_IK_PARAMETER::Load(const uint8_t bytes[kSize]) {
    flags = BonesLoadU32(bytes);
    float* const reals[6] = {&weight,      &min_bent,    &max_bent,
                             &bend_dir[0], &bend_dir[1], &bend_dir[2]};
    for (int i = 0; i < 6; ++i) {
        *reals[i] = BonesLoadF32(bytes + 4 + 4 * i);
    }
}

// The first word is the record's own size, which lets BonesReadBone step over records longer than
// the fields written here.
void MODEL_EFFECTIVE_BONE::Store(uint8_t bytes[kSize]) const {
    BonesStoreU32(bytes, size);
    BonesStoreU32(bytes + 4, reserved[0]);
    BonesStoreU32(bytes + 8, reserved[1]);
    BonesStoreI32(bytes + 12, name);
    BonesStoreF64(bytes + 16, weight);
}

void MODEL_EFFECTIVE_BONE::Load(const uint8_t bytes[kSize]) {
    size = BonesLoadU32(bytes);
    reserved[0] = BonesLoadU32(bytes + 4);
    reserved[1] = BonesLoadU32(bytes + 8);
    name = BonesLoadI32(bytes + 12);
    weight = BonesLoadF64(bytes + 16);
}

void MODEL_WEIGHT_MAP_HEADER::Store(uint8_t bytes[kSize]) const {
    BonesStoreU32(bytes, target_mesh);
    BonesStoreU32(bytes + 4, count);
    BonesStoreU32(bytes + 8, flags);
    BonesStoreU32(bytes + 12, reserved);
    // One loop fills two separate blocks: 16 f64 take 128 bytes, so the first matrix runs from 16
    // to 143 and the second from 144 to 271.
    for (int i = 0; i < 16; ++i) {
        BonesStoreF64(bytes + 16 + 8 * i, inv_mesh_matrix[i]);
        BonesStoreF64(bytes + 144 + 8 * i, rel_mesh_matrix[i]);
    }
}

void MODEL_WEIGHT_MAP_HEADER::Load(const uint8_t bytes[kSize]) {
    target_mesh = BonesLoadU32(bytes);
    count = BonesLoadU32(bytes + 4);
    flags = BonesLoadU32(bytes + 8);
    reserved = BonesLoadU32(bytes + 12);
    for (int i = 0; i < 16; ++i) {
        inv_mesh_matrix[i] = BonesLoadF64(bytes + 16 + 8 * i);
        rel_mesh_matrix[i] = BonesLoadF64(bytes + 144 + 8 * i);
    }
}

void MODEL_PHYSICS_MATERIAL::Store(uint8_t bytes[kSize]) const {
    BonesStoreI32(bytes, name);
    // The material is already held as file bytes, made by s3dStorePhysMaterial, so it is copied
    // without conversion.
    std::memcpy(bytes + 4, material, sizeof(material));
}

void MODEL_PHYSICS_MATERIAL::Load(const uint8_t bytes[kSize]) {
    name = BonesLoadI32(bytes);
    std::memcpy(material, bytes + 4, sizeof(material));
}

// ------------------------------------------------------------ helpers

void s3dMergeBoneWeightMaps(S3DBoneWeightRun& run, S3DModelBuffer* pModel,
                            const BONE_WEIGHT_MAP* pMaps, uint32_t nCount) {
    // The run is emptied before any check, so the early returns all leave a length of 0, which
    // BonesReadBone takes as "no weights".
    run.m_firstVertex = 0;
    run.m_firstNormal = 0;
    run.m_weights.SetCount(0);
    if (pModel == nullptr || pMaps == nullptr) {
        return;
    }
    // The maps in order: the run starts at the first map's vertices, grows
    // at the front by zeros for a map that starts lower (its first normal
    // moving down with it), at the end by zeros for one that reaches
    // further, and each map's weights are copied over it. The extent is
    // found first, so the run is sized once.
    auto meshOf = [pModel](const BONE_WEIGHT_MAP& map) -> const S3DModelBuffer::MeshRecord* {
        const S3DModelBuffer::MeshRecord* pMesh = map.m_targetMesh < pModel->GetMeshCount()
                                                      ? pModel->GetMeshRecord(map.m_targetMesh)
                                                      : nullptr;
        // a mesh without its place in the pools has nowhere to put weights
        return pMesh != nullptr && pMesh->m_firstVertex >= 0 && pMesh->m_firstNormal >= 0 ? pMesh
                                                                                          : nullptr;
    };
    bool bEmpty = true;
    uint64_t nFirst = 0;
    uint64_t nEnd = 0;
    uint64_t nFirstNormal = 0;
    for (uint32_t i = 0; i < nCount; ++i) {
        const S3DModelBuffer::MeshRecord* pMesh = meshOf(pMaps[i]);
        if (pMesh == nullptr) {
            continue;
        }
        // Sums are kept in 64 bits, so a first vertex plus a count cannot wrap.
        const uint64_t fv = static_cast<uint32_t>(pMesh->m_firstVertex);
        const uint64_t c = pMaps[i].m_weights.GetLength();
        if (bEmpty) {
            nFirst = fv;
            nEnd = fv + c;
            nFirstNormal = static_cast<uint32_t>(pMesh->m_firstNormal);
            bEmpty = false;
            continue;
        }
        // Say the first map covers vertices 100 to 149 with first normal 300, and the next has 20
        // weights from vertex 60. Then d = 40, the run starts at 60, its first normal becomes 260,
        // and the end stays at 150: 90 weights in all.
        if (fv < nFirst) {
            const uint64_t d = nFirst - fv;
            nFirst = fv;
            // the normal numbering cannot go below the pool's start
            nFirstNormal = nFirstNormal >= d ? nFirstNormal - d : 0;
        }
        nEnd = fv + c > nEnd ? fv + c : nEnd;
    }
    // With no usable map, or an extent that a 32-bit count cannot hold, the run stays empty.
    if (bEmpty || nEnd - nFirst > 0xFFFFFFFFu) {
        return;
    }
    run.m_weights.SetCount(static_cast<uint32_t>(nEnd - nFirst));
    if (run.m_weights.GetLength() != nEnd - nFirst) {
        return;  // no memory: no weights
    }
    run.m_firstVertex = static_cast<uint32_t>(nFirst);
    run.m_firstNormal = static_cast<uint32_t>(nFirstNormal);
    // The second pass asks meshOf again and so takes the same maps as the first. Where two maps
    // overlap, the later one overwrites the earlier.
    for (uint32_t i = 0; i < nCount; ++i) {
        const S3DModelBuffer::MeshRecord* pMesh = meshOf(pMaps[i]);
        const uint32_t c = pMaps[i].m_weights.GetLength();
        if (pMesh != nullptr && c != 0) {
            // nFirst is the lowest start of all usable maps, so the offset is never negative; in
            // the example above the map at vertex 100 is copied to place 40.
            std::memcpy(
                run.m_weights.GetData() + (static_cast<uint32_t>(pMesh->m_firstVertex) - nFirst),
                pMaps[i].m_weights.GetData(), static_cast<size_t>(c) * sizeof(float));
        }
    }
}

// Sets the material of that name, replacing it in place when the palette has one and adding an
// entry otherwise, and returns its position. A null name counts as the empty name.
uint32_t s3dSetPhysMaterial(SSystem::SStrSortObjectArray<S3DPhysMaterialEntry>& palette,
                            const char16_t* pwszName, const S3DBonePhysicsMaterial& material) {
    const char16_t* pwsz = pwszName != nullptr ? pwszName : u"";
    const int32_t i = palette.FindInsertIndex(pwsz);
    auto* pElement = palette.GetAt(static_cast<uint32_t>(i));
    // The insert position is also where an equal name would be found, so the name there must still
    // be compared. An entry without a value counts as not found.
    if (pElement != nullptr && pElement->m_strName.CompareText(pwsz) == 0 &&
        pElement->m_value != nullptr) {
        pElement->m_value->m_material = material;
        return static_cast<uint32_t>(i);
    }
    auto* pEntry = new S3DPhysMaterialEntry();
    pEntry->m_name.AssignText(pwsz, -1);
    pEntry->m_material = material;
    // The new entry is handed over to the palette here. A negative result means that it was not
    // inserted, and the position found earlier is returned instead.
    const int32_t k = s3dInsertBeforeEqual(palette, pwsz, pEntry);
    return static_cast<uint32_t>(k >= 0 ? k : i);
}

// Spreads value and index pairs over the array, which grows when needed but never shrinks: indices
// 2 and 5 in an empty array make it 6 long. Places not named keep what they hold, and of two equal
// indices the later value stays.
void s3dExpandSparseWeights(SSystem::SArray<float>& dense, const float* pValues,
                            const uint32_t* pIndices, uint32_t n) {
    if (n == 0 || pValues == nullptr || pIndices == nullptr) {
        return;
    }
    uint32_t nLargest = 0;
    for (uint32_t k = 0; k < n; ++k) {
        nLargest = pIndices[k] > nLargest ? pIndices[k] : nLargest;
    }
    // The length needed is the largest index plus one, which would wrap to 0 for this index.
    if (nLargest == 0xFFFFFFFFu) {
        return;
    }
    if (dense.GetLength() < nLargest + 1) {
        dense.SetCount(nLargest + 1);
        // A length that did not come out as asked means the array could not grow, so nothing is
        // written.
        if (dense.GetLength() != nLargest + 1) {
            return;
        }
    }
    for (uint32_t k = 0; k < n; ++k) {
        dense[pIndices[k]] = pValues[k];
    }
}

void s3dCompressSparseWeights(SSystem::SArray<S3DSparseWeightPair>& pairs, const float* pWeights,
                              uint32_t n) {
    pairs.SetCount(0);
    if (pWeights == nullptr) {
        return;
    }
    for (uint32_t i = 0; i < n; ++i) {
        // Pairs come out in rising index order: 0, 0.5, 1e-8, 0.25 gives 0.5 at 1 and 0.25 at 3.
        // The sign does not matter to the test, and a NaN fails it.
        if (std::fabs(pWeights[i]) > kBonesSparseEpsilon) {
            S3DSparseWeightPair pair;
            pair.m_value = pWeights[i];
            pair.m_index = i;
            pairs.AddElement(pair);
        }
    }
}

// ------------------------------------------------------------ reading

namespace {

// One kept "boneinfo": its name and parent indices, for the linking.
struct BonesLink {
    // Both fields are positions in the section's string list, not bone numbers.
    int32_t m_name;
    // -1 hangs the bone on the model's root space; any other value that names no bone leaves it
    // unlinked.
    int32_t m_parent;
};

// Reads a "weightmp" chunk into the map; false when its mesh does not
// exist. The weights are read only as far as the chunk holds them, and a
// sparse index past the mesh's vertices is dropped.
bool BonesReadWeightMap(SSystem::SChunkFile* pFile, S3DModelBuffer* pModel, BONE_WEIGHT_MAP& map) {
    // Zeroed first, so the fields that a short chunk does not reach read as 0.
    uint8_t bytes[MODEL_WEIGHT_MAP_HEADER::kSize] = {};
    BonesReadOver(pFile, bytes, sizeof(bytes));
    MODEL_WEIGHT_MAP_HEADER header;
    header.Load(bytes);
    // The mesh index comes from the file and is checked before the record is fetched.
    const S3DModelBuffer::MeshRecord* pMesh = header.target_mesh < pModel->GetMeshCount()
                                                  ? pModel->GetMeshRecord(header.target_mesh)
                                                  : nullptr;
    if (pMesh == nullptr) {
        return false;
    }
    map.m_targetMesh = header.target_mesh;
    for (int i = 0; i < 16; ++i) {
        map.m_invMeshMatrix[i] = static_cast<float>(header.inv_mesh_matrix[i]);
        map.m_relMeshMatrix[i] = static_cast<float>(header.rel_mesh_matrix[i]);
    }
    const uint64_t nLeft = BonesBytesLeft(pFile);
    const uint64_t nCount = header.count;
    if ((header.flags & MODEL_WEIGHT_MAP_HEADER::kSparse) == 0) {
        // The count in the header is only a claim: if it says 1000 and 400 bytes are left, 100
        // weights are read.
        const uint64_t nHeld = nCount < nLeft / 4 ? nCount : nLeft / 4;
        map.m_weights.SetCount(static_cast<uint32_t>(nHeld));
        // When the array could not be sized the read is left out, and the map still counts, with
        // its mesh and matrices.
        if (nHeld != 0 && map.m_weights.GetLength() == nHeld) {
            // little-endian f32, the host's own form
            static_assert(sizeof(float) == 4, "weights are 4-byte floats");
            pFile->Read(map.m_weights.GetData(), static_cast<uint32_t>(nHeld * 4));
        }
        return true;
    }
    // count values, then count indices: a pair is there when its index is
    std::vector<uint8_t> raw(static_cast<size_t>(nLeft < nCount * 8 ? nLeft : nCount * 8));
    const uint32_t nRead =
        raw.empty() ? 0 : pFile->Read(raw.data(), static_cast<uint32_t>(raw.size()));
    // The indices start after as many values as the header announces, not after those that
    // arrived. With a count of 10 and 72 bytes read they start at 40, so (72 - 40) / 4 = 8 pairs
    // are complete. A chunk that ends among the values yields none.
    const uint64_t nIndexStart = nCount * 4;
    const uint64_t nPairs = nRead >= nIndexStart ? (nRead - nIndexStart) / 4 : 0;  // complete pairs
    std::vector<float> values;
    std::vector<uint32_t> indices;
    for (uint64_t k = 0; k < nPairs; ++k) {
        const uint32_t nIndex = BonesLoadU32(raw.data() + nIndexStart + 4 * k);
        // The check bounds the array as well, since s3dExpandSparseWeights sizes it by the largest
        // index given.
        if (nIndex >= pMesh->m_vertexCount) {
            continue;  // past the mesh: dropped
        }
        values.push_back(BonesLoadF32(raw.data() + 4 * k));
        indices.push_back(nIndex);
    }
    // The result is as long as the largest kept index plus one, which may be less than the mesh's
    // vertex count; with no pair kept it stays empty.
    s3dExpandSparseWeights(map.m_weights, values.data(), indices.data(),
                           static_cast<uint32_t>(values.size()));
    return true;
}

// Step 3 of the section: one "bone    " chunk.
void BonesReadBone(SSystem::SChunkFile* pFile, S3DModelBuffer* pModel, const S3DStringList& strings,
                   std::vector<BonesLink>& links) {
    // Without its "boneinfo" the chunk gives neither a bone nor a link. The chunk itself stays
    // open, and LoadBones closes it.
    if (pFile->DescendChunk("boneinfo") != 0) {
        return;
    }
    MODEL_BONE_INFO info;
    uint8_t bytes[MODEL_BONE_INFO::kSize];
    info.Store(bytes);  // zeros with the physics defaults
    // Only the default material survives in the buffer, so a chunk that ends before the physics
    // part still gives the bone its default physics.
    std::memset(bytes, 0, MODEL_BONE_INFO::kPhysicsOffset);
    std::memset(bytes + MODEL_BONE_INFO::kMatrixOffset, 0,
                MODEL_BONE_INFO::kSize - MODEL_BONE_INFO::kMatrixOffset);
    BonesReadOver(pFile, bytes, sizeof(bytes));
    info.Load(bytes);
    pFile->AscendChunk();
    // Noted before the name is checked; BonesLinkBones skips a link whose name index is not in the
    // list.
    links.push_back({info.name, info.parent});
    const SSystem::SString* pName = BonesString(strings, info.name);
    if (pName == nullptr) {
        return;
    }
    auto* pBone = new S3DModelBoneSpace();
    pBone->m_position = S3DVector(info.x, info.y, info.z);
    pBone->m_handle = S3DVector(info.handle_x, info.handle_y, info.handle_z);
    pBone->m_boneFlags = info.flags;
    pBone->m_physMaterial = info.phys_material;
    // The matrix counts only when the flag says so; otherwise the bone keeps the one it was made
    // with.
    if ((info.flags & S3DModelBoneSpace::boneFlagAuthoredMatrix) != 0) {
        std::memcpy(pBone->m_authoredMatrix, info.original_matrix, sizeof(info.original_matrix));
    }
    if (const SSystem::SString* pRef = BonesString(strings, info.ref_id)) {
        pBone->m_physMaterialRef.AssignText(pRef->GetText(), -1);
    }
    // From here on the table holds the bone. After a failed insert pBone is a dead pointer, so the
    // sub-chunks must not be read into it.
    if (s3dInsertBeforeEqual(pModel->m_bones, pName->GetText(), pBone) < 0) {
        return;  // the table deleted the bone
    }
    // The maps are gathered first and merged after the loop, since the extent of the run depends
    // on all of them.
    std::vector<BONE_WEIGHT_MAP> maps;
    while (pFile->DescendChunk(nullptr) == 0) {
        const uint8_t* tag = pFile->GetCurrentRecord()->m_tag;
        if (SSystem::SChunkFile::MatchChunkId(tag, "ik_param")) {
            MODEL_IK_PARAMETER ik;
            // The block is filled with the bone's present values before the read, so a short chunk
            // changes only the fields it reaches.
            ik.flags = pBone->m_ikFlags;
            ik.weight = pBone->m_ikWeight;
            ik.min_bent = pBone->m_minBent;
            ik.max_bent = pBone->m_maxBent;
            std::memcpy(ik.bend_dir, pBone->m_bendDirection, sizeof(ik.bend_dir));
            uint8_t block[MODEL_IK_PARAMETER::kSize];
            ik.Store(block);
            BonesReadOver(pFile, block, sizeof(block));
            ik.Load(block);
            pBone->m_ikFlags = ik.flags;
            pBone->m_ikWeight = ik.weight;
            pBone->m_minBent = ik.min_bent;
            pBone->m_maxBent = ik.max_bent;
            std::memcpy(pBone->m_bendDirection, ik.bend_dir, sizeof(ik.bend_dir));
        } else if (SSystem::SChunkFile::MatchChunkId(tag, "efphybon")) {
            uint8_t record[MODEL_EFFECTIVE_BONE::kSize];
            // Stops at the first record that is not whole, so a cut-off tail adds no entry.
            while (pFile->Read(record, sizeof(record)) == sizeof(record)) {
                MODEL_EFFECTIVE_BONE effective;
                effective.Load(record);
                auto* pEntry = new S3DEffectiveBone();
                pEntry->m_weight = effective.weight;
                // An index outside the list still leaves an entry with its weight, but with no
                // name assigned.
                if (const SSystem::SString* pBoneName = BonesString(strings, effective.name)) {
                    pEntry->m_boneName.AssignText(pBoneName->GetText(), -1);
                }
                pBone->m_effectiveBones.Add(pEntry);
                // Steps over what a longer record carries past the known fields: with kSize at 24,
                // a size of 40 skips 16 bytes. A smaller size, or 0, moves nothing.
                if (effective.size > MODEL_EFFECTIVE_BONE::kSize) {
                    pFile->Seek(effective.size - MODEL_EFFECTIVE_BONE::kSize,
                                SSystem::SFILE_SEEK_CURRENT);
                }
            }
        } else if (SSystem::SChunkFile::MatchChunkId(tag, "weightmp")) {
            BONE_WEIGHT_MAP map;
            if (BonesReadWeightMap(pFile, pModel, map)) {
                maps.push_back(std::move(map));
            }
        }
        // Closes the sub-chunk whatever was read from it, which also passes over tags not known
        // here.
        pFile->AscendChunk();
    }
    S3DBoneWeightRun run;
    s3dMergeBoneWeightMaps(run, pModel, maps.data(), static_cast<uint32_t>(maps.size()));
    if (run.m_weights.GetLength() != 0) {
        pBone->SetVertexWeights(pModel, run.m_firstVertex, run.m_firstNormal,
                                run.m_weights.GetLength(), run.m_weights.GetData());
        // Goes over all the maps, also those that brought no weights, so that their matrices are
        // handed on too.
        for (const BONE_WEIGHT_MAP& map : maps) {
            pBone->SetWeightMapMatrices(map.m_targetMesh, map.m_invMeshMatrix, map.m_relMeshMatrix);
        }
    } else {
        // A bone without weights is still tied to the model before its weights are cleared.
        pBone->m_modelBuffer = pModel;
        pBone->ClearVertexWeights();
    }
}

// Step 4: the links, in file order, after every bone is read. A bone
// already linked stays where it is, and a link that would make the bone its
// own ancestor is refused.
void BonesLinkBones(S3DModelBuffer* pModel, const S3DStringList& strings,
                    const std::vector<BonesLink>& links) {
    // One linker serves all the links, so what it learns about the trees from one link is used for
    // the next.
    S3DBoneLinker linker;
    for (const BonesLink& link : links) {
        const SSystem::SString* pName = BonesString(strings, link.m_name);
        if (pName == nullptr) {
            continue;
        }
        S3DModelBoneSpace* pBone = pModel->FindBoneSpace(pName->GetText());
        if (pBone == nullptr || pBone->GetOwnerSpace() != nullptr) {
            continue;
        }
        if (link.m_parent == -1) {
            linker.Link(pBone, &pModel->m_rootSpace);
            continue;
        }
        const SSystem::SString* pParentName = BonesString(strings, link.m_parent);
        // A parent name that is not in the list or names no bone gives null, which Link refuses,
        // so the bone stays without an owner.
        S3DModelBoneSpace* pParent =
            pParentName != nullptr ? pModel->FindBoneSpace(pParentName->GetText()) : nullptr;
        linker.Link(pBone, pParent);
    }
}

}  // namespace

// The strings must come first, because the bones and materials name things by position in that
// list. Without them the result is 1; whatever goes wrong later in a bone or material only drops
// that part, and the result is 0.
int S3DStdModelLoader::LoadBones(S3DModelBuffer* pModel, SSystem::SChunkFile* pFile) {
    if (pFile->DescendChunk("strings ") != 0) {
        return 1;
    }
    S3DStringList strings;
    s3dReadChunkStrings(strings, pFile);
    pFile->AscendChunk();
    std::vector<BonesLink> links;
    // The depth to come back to after each chunk of the section.
    const uint32_t nDepth = pFile->GetDepth();
    while (pFile->DescendChunk(nullptr) == 0) {
        const uint8_t* tag = pFile->GetCurrentRecord()->m_tag;
        if (SSystem::SChunkFile::MatchChunkId(tag, "bone    ")) {
            BonesReadBone(pFile, pModel, strings, links);
        } else if (SSystem::SChunkFile::MatchChunkId(tag, "physpalt")) {
            while (pFile->DescendChunk(nullptr) == 0) {
                if (SSystem::SChunkFile::MatchChunkId(pFile->GetCurrentRecord()->m_tag,
                                                      "material")) {
                    MODEL_PHYSICS_MATERIAL record;
                    s3dStorePhysMaterial(record.material, S3DBonePhysicsMaterial());
                    uint8_t bytes[MODEL_PHYSICS_MATERIAL::kSize];
                    record.Store(bytes);
                    // The name is preset to -1, so a record too short to hold one finds no string
                    // and is passed over, while one cut off later keeps default values for the
                    // rest of its material.
                    BonesStoreI32(bytes, -1);
                    BonesReadOver(pFile, bytes, sizeof(bytes));
                    record.Load(bytes);
                    if (const SSystem::SString* pName = BonesString(strings, record.name)) {
                        S3DBonePhysicsMaterial material;
                        s3dLoadPhysMaterial(material, record.material);
                        // A name met twice keeps its first entry with the later material.
                        s3dSetPhysMaterial(pModel->m_physMaterials, pName->GetText(), material);
                    }
                }
                pFile->AscendChunk();
            }
        }
        // The readers may leave chunks open, as BonesReadBone does on all its ways out. Climbing
        // back to the noted depth puts the next DescendChunk on the section's own level.
        while (pFile->GetDepth() > nDepth) {
            pFile->AscendChunk();
        }
    }
    // Linking waits until all bones are in the table, since a child may come before its parent in
    // the file.
    BonesLinkBones(pModel, strings, links);
    pModel->BindBones();
    return 0;
}

// ------------------------------------------------------------ writing

namespace {

// The section's string list with a first-equal lookup.
class BonesStrings {
public:
    // Open for writing out, but it should grow only through Add, or m_first would no longer match
    // its positions.
    S3DStringList m_list;

    // Appends the text (even when it is there already).
    void Add(const char16_t* pwszText) {
        const char16_t* pwsz = pwszText != nullptr ? pwszText : u"";
        m_list.Add(new SSystem::SString(pwsz));
        // emplace leaves an existing key alone, so the first position stays: adding "a", "b", "a"
        // gives three strings, and Find("a") is 0.
        m_first.emplace(std::u16string(pwsz), static_cast<int32_t>(m_list.GetLength() - 1));
    }
    // For texts that need to be in the list only once.
    void AddNew(const char16_t* pwszText) {
        if (Find(pwszText) < 0) {
            Add(pwszText);
        }
    }
    // The first equal string, or -1.
    int32_t Find(const char16_t* pwszText) const {
        const auto it = m_first.find(std::u16string(pwszText != nullptr ? pwszText : u""));
        return it != m_first.end() ? it->second : -1;
    }

private:
    // Maps each text to its first position in m_list, sparing a walk through the list at each
    // lookup.
    std::unordered_map<std::u16string, int32_t> m_first;
};

}  // namespace

// Works in two passes: the first collects all texts and writes the string list, the second writes
// the bones and the palette with positions in it. It returns 0 even when writing fails; failure is
// told through m_bShortWrite.
int S3DStdModelSaver::SaveBones(SSystem::SChunkFile* pFile, S3DModelBuffer* pModel) {
    const auto& bones = pModel->m_bones;
    const auto& palette = pModel->m_physMaterials;
    BonesStrings strings;
    std::unordered_map<const SSystem::SObject*, uint32_t> tableIndex;
    for (uint32_t i = 0; i < bones.GetLength(); ++i) {
        const auto* pEntry = bones.GetAt(i);
        // Entries without a bone put their name in the list too, though no "bone    " chunk
        // follows for them.
        strings.Add(pEntry->m_strName.GetText());
        const S3DModelBoneSpace* pBone = pEntry->m_value;
        if (pBone == nullptr) {
            continue;
        }
        // Leads from a bone's pointer back to its table position, by which the second pass finds
        // the parent's name.
        tableIndex.emplace(pBone, i);
        if (pBone->m_physMaterialRef.GetLength() != 0) {
            strings.Add(pBone->m_physMaterialRef.GetText());
        }
        for (uint32_t k = 0; k < pBone->m_effectiveBones.GetLength(); ++k) {
            if (const S3DEffectiveBone* pEffective = pBone->m_effectiveBones.GetAt(k)) {
                strings.AddNew(pEffective->m_boneName.GetText());
            }
        }
    }
    for (uint32_t i = 0; i < palette.GetLength(); ++i) {
        strings.AddNew(palette.GetAt(i)->m_strName.GetText());
    }
    WriteStringsChunk(pFile, strings.m_list);

    SSystem::SArray<S3DSparseWeightPair> pairs;
    std::vector<uint8_t> body;
    for (uint32_t i = 0; i < bones.GetLength(); ++i) {
        const auto* pEntry = bones.GetAt(i);
        S3DModelBoneSpace* pBone = pEntry->m_value;
        if (pBone == nullptr) {
            continue;
        }
        if (pFile->DescendChunk("bone    ") != 0) {
            m_bShortWrite = true;
            return 0;
        }
        MODEL_BONE_INFO info;
        info.name = strings.Find(pEntry->m_strName.GetText());
        info.parent = -1;
        SSystem::SObject* pOwner = pBone->m_owner.GetTarget();
        const S3DModelBoneSpace* pParent = S3DModelBoneSpace::FromObject(pOwner);
        // A root parent, no parent at all and a parent outside the table all leave -1, and
        // BonesLinkBones hangs each of these on the root when the file is read.
        if (pParent != nullptr && pParent != &pModel->m_rootSpace) {
            const auto it = tableIndex.find(pParent);
            if (it != tableIndex.end()) {
                info.parent = strings.Find(bones.GetAt(it->second)->m_strName.GetText());
            }
        }
        info.x = static_cast<float>(pBone->m_position.x);
        info.y = static_cast<float>(pBone->m_position.y);
        info.z = static_cast<float>(pBone->m_position.z);
        info.handle_x = static_cast<float>(pBone->m_handle.x);
        info.handle_y = static_cast<float>(pBone->m_handle.y);
        info.handle_z = static_cast<float>(pBone->m_handle.z);
        // The hold-handle flag is taken out, so it does not survive a save and a load.
        info.flags = pBone->m_boneFlags & ~uint32_t{S3DModelBoneSpace::boneFlagHoldHandle};
        info.ref_id = pBone->m_physMaterialRef.GetLength() != 0
                          ? strings.Find(pBone->m_physMaterialRef.GetText())
                          : -1;
        info.phys_material = pBone->m_physMaterial;
        // Written whatever the flags say; the reader takes it only when boneFlagAuthoredMatrix is
        // set.
        std::memcpy(info.original_matrix, pBone->m_authoredMatrix, sizeof(info.original_matrix));
        uint8_t infoBytes[MODEL_BONE_INFO::kSize];
        info.Store(infoBytes);
        WriteChunk(pFile, "boneinfo", infoBytes, sizeof(infoBytes));

        MODEL_IK_PARAMETER ik;
        ik.flags = pBone->m_ikFlags;
        ik.weight = pBone->m_ikWeight;
        ik.min_bent = pBone->m_minBent;
        ik.max_bent = pBone->m_maxBent;
        std::memcpy(ik.bend_dir, pBone->m_bendDirection, sizeof(ik.bend_dir));
        uint8_t ikBytes[MODEL_IK_PARAMETER::kSize];
        ik.Store(ikBytes);
        WriteChunk(pFile, "ik_param", ikBytes, sizeof(ikBytes));

        // The buffer is shared by all bones and must be emptied here. With no effective bones it
        // stays empty, and the chunk is written with no records.
        body.clear();
        for (uint32_t k = 0; k < pBone->m_effectiveBones.GetLength(); ++k) {
            const S3DEffectiveBone* pEffective = pBone->m_effectiveBones.GetAt(k);
            if (pEffective == nullptr) {
                continue;
            }
            MODEL_EFFECTIVE_BONE record;
            record.name = strings.Find(pEffective->m_boneName.GetText());
            record.weight = pEffective->m_weight;
            uint8_t bytes[MODEL_EFFECTIVE_BONE::kSize];
            record.Store(bytes);
            body.insert(body.end(), bytes, bytes + sizeof(bytes));
        }
        WriteChunk(pFile, "efphybon", body.data(), body.size());

        const uint64_t nFirst = pBone->m_vertexWeights.GetFirst();
        const uint64_t nEnd = nFirst + pBone->m_vertexWeights.GetLength();
        for (uint32_t k = 0; k < pBone->m_weightMaps.GetLength(); ++k) {
            const S3DBoneWeightMap& map = pBone->m_weightMaps[k];
            const S3DModelBuffer::MeshRecord* pMesh = pModel->GetMeshRecord(map.m_targetMesh);
            if (pMesh == nullptr || pMesh->m_firstVertex < 0 || pMesh->m_firstNormal < 0) {
                continue;
            }
            const uint64_t fv = static_cast<uint32_t>(pMesh->m_firstVertex);
            const uint64_t fn = static_cast<uint32_t>(pMesh->m_firstNormal);
            const uint32_t nVertices = pMesh->m_vertexCount;
            if (fv < nFirst || fv + nVertices > nEnd || fn < nFirst || fn + nVertices > nEnd) {
                continue;
            }
            uint32_t nFrom = static_cast<uint32_t>(fv);
            uint32_t nCount = nVertices;
            const float* pWeights = pBone->m_vertexWeights.GetValues(nFrom, nCount);
            // nCount is looked at again after the call: a mesh whose weights do not come as one
            // full block is not written.
            if (pWeights == nullptr || nCount != nVertices) {
                continue;
            }
            // Exact zeros only. A mesh without vertices also leaves this true and gets no chunk.
            bool bAllZero = true;
            for (uint32_t v = 0; v < nVertices && bAllZero; ++v) {
                bAllZero = pWeights[v] == 0.0f;
            }
            if (bAllZero) {
                continue;
            }
            s3dCompressSparseWeights(pairs, pWeights, nVertices);
            // A pair takes 8 bytes and a dense weight 4, so the sparse form pays below half. With
            // 100 vertices, 49 pairs take 392 bytes against 400, while 50 pairs would save nothing
            // and the dense form is used.
            const bool bSparse = pairs.GetLength() < nVertices / 2;
            MODEL_WEIGHT_MAP_HEADER header;
            header.target_mesh = map.m_targetMesh;
            header.count = bSparse ? pairs.GetLength() : nVertices;
            header.flags = bSparse ? MODEL_WEIGHT_MAP_HEADER::kSparse : 0;
            for (int m = 0; m < 16; ++m) {
                header.inv_mesh_matrix[m] = map.m_invMeshMatrix[m];
                header.rel_mesh_matrix[m] = map.m_relMeshMatrix[m];
            }
            // The body is sized in full first, header included, so the stores below write into
            // place; the count is widened so that the product cannot wrap.
            body.assign(MODEL_WEIGHT_MAP_HEADER::kSize + uint64_t{header.count} * (bSparse ? 8 : 4),
                        0);
            header.Store(body.data());
            uint8_t* p = body.data() + MODEL_WEIGHT_MAP_HEADER::kSize;
            if (bSparse) {
                for (uint32_t n = 0; n < pairs.GetLength(); ++n) {
                    BonesStoreF32(p + 4 * n, pairs[n].m_value);
                    // All values come before all indices: with a count of 3 the values are at 0, 4
                    // and 8 and the indices at 12, 16 and 20. BonesReadWeightMap looks for them at
                    // count * 4.
                    BonesStoreU32(p + 4 * (header.count + n), pairs[n].m_index);
                }
            } else {
                for (uint32_t n = 0; n < nVertices; ++n) {
                    BonesStoreF32(p + 4 * n, pWeights[n]);
                }
            }
            WriteChunk(pFile, "weightmp", body.data(), body.size());
        }
        // Comes after the last map, when the values fetched with GetValues are no longer used.
        pBone->m_vertexWeights.ReleaseScratch();
        if (pFile->AscendChunk() != 0) {
            m_bShortWrite = true;
        }
    }

    // Written even for an empty palette.
    if (pFile->DescendChunk("physpalt") != 0) {
        m_bShortWrite = true;
        return 0;
    }
    for (uint32_t i = 0; i < palette.GetLength(); ++i) {
        const auto* pEntry = palette.GetAt(i);
        MODEL_PHYSICS_MATERIAL record;
        record.name = strings.Find(pEntry->m_strName.GetText());
        // An entry without a value is saved with the default material, so its name is kept.
        s3dStorePhysMaterial(record.material, pEntry->m_value != nullptr
                                                  ? pEntry->m_value->m_material
                                                  : S3DBonePhysicsMaterial());
        uint8_t bytes[MODEL_PHYSICS_MATERIAL::kSize];
        record.Store(bytes);
        WriteChunk(pFile, "material", bytes, sizeof(bytes));
    }
    if (pFile->AscendChunk() != 0) {
        m_bShortWrite = true;
    }
    return 0;
}

// ------------------------------------------------------------ linking

uint32_t S3DBoneLinker::Find(uint32_t n) {
    // Follows m_parent up to the number that is its own parent, which stands for the whole set.
    uint32_t r = n;
    while (m_parent[r] != r) {
        r = m_parent[r];
    }
    // Points what was passed on the way straight at that number, so later lookups are short: in
    // the chain 3, 2, 1, 0, Find(3) makes 3 and 2 point at 0, and 1 did already.
    while (m_parent[n] != r) {
        const uint32_t next = m_parent[n];
        m_parent[n] = r;
        n = next;
    }
    return r;
}

// Returns the number standing for the tree that holds the space, entering the space and its
// unknown owners on first sight. The space must not be null, which Link checks beforehand.
uint32_t S3DBoneLinker::Node(S3DScene::Space* pSpace) {
    auto it = m_index.find(pSpace);
    if (it != m_index.end()) {
        return Find(it->second);
    }
    // the spaces not known yet from this one up, each met once
    std::vector<S3DScene::Space*> fresh;
    S3DScene::Space* p = pSpace;
    // UINT32_MAX means that no owner already known was met on the way up.
    uint32_t nAbove = UINT32_MAX;
    while (p != nullptr) {
        it = m_index.find(p);
        if (it != m_index.end()) {
            nAbove = Find(it->second);
            break;
        }
        fresh.push_back(p);
        p = p->GetOwnerSpace();
        if (fresh.size() > m_index.size() + 0x100000) {
            break;  // (owner chains have no loops; a guard all the same)
        }
    }
    // The top space gets the next free number, is its own parent and is kept in m_top. It then
    // leaves the list, or the loop below would enter it twice.
    if (nAbove == UINT32_MAX) {
        // the topmost fresh space heads a set of its own
        nAbove = static_cast<uint32_t>(m_parent.size());
        m_index.emplace(fresh.back(), nAbove);
        m_parent.push_back(nAbove);
        m_top.push_back(fresh.back());
        fresh.pop_back();
    }
    // m_parent and m_top grow together, so one number serves for both. The rest of the chain
    // points straight at the head, and m_top is null for them because only a head's entry is meant
    // to be read.
    for (S3DScene::Space* q : fresh) {
        m_index.emplace(q, static_cast<uint32_t>(m_parent.size()));
        m_parent.push_back(nAbove);
        m_top.push_back(nullptr);
    }
    return nAbove;
}

// Hangs the bone under the parent, or returns false and changes nothing when either is null, both
// are the same, the bone has an owner, or a loop would arise. Owners of spaces already entered are
// not read again, so their links must be made through this same linker.
bool S3DBoneLinker::Link(S3DModelBoneSpace* pBone, S3DScene::Space* pParent) {
    if (pBone == nullptr || pParent == nullptr || pParent == pBone ||
        pBone->GetOwnerSpace() != nullptr) {
        return false;
    }
    const uint32_t nBone = Node(pBone);
    const uint32_t nParent = Node(pParent);
    // the bone tops its own tree: the parent lies below it exactly when the
    // two share the tree
    if (nBone == nParent || m_top[nParent] == pBone) {
        return false;
    }
    // what AddSpace does once its walks found no loop
    pParent->m_spaces.Add(pBone);
    // The owner and the frame parent are both set to the new parent, to match its list of spaces.
    pBone->m_owner.SetTarget(static_cast<MGLObject*>(pParent));
    pBone->m_frameParent.SetTarget(static_cast<MGLObject*>(pParent));
    // The bone's set goes under the parent's, not the other way round, so that m_top[nParent]
    // still names the top of the joined tree.
    m_parent[nBone] = nParent;
    return true;
}

}  // namespace MirelGL
