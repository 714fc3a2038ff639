// Mesh lists from outside: the first byte chooses the path, the rest is
// given to a mesh buffer item once as the binary "mesh_data" value, once as
// its Base64 text and once as raw text read as Base64. Each time the buffer
// is refilled, the collision copy rendered (with and without instances) and
// the value written back and read again. The meshes are used as well: the
// refilled buffer is drawn into a render buffer (plainly and as two
// instances), and the meshes that read go into a model buffer as
// mesh groups weighted by a chain of bones, which is posed, skinned, drawn,
// solved by IK and stepped by the bone physics (scene_eval_support.h).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/composer/kinds/s3d_mesh_buffer_serializer.h"
#include "common/scene/collision/s3d_collision.h"
#include "common/system/s_string.h"
#include "common/system/s_text_encoding.h"
#include "scene_eval_support.h"

using namespace MirelGL;

namespace {

using MB = S3DMeshBufferItemSerializer;

// The meshes whose arrays are whole as a model: a mesh group each (by its
// name, or by its number), every vertex weighted by a chain of three bones;
// then a fixed pose of its names evaluated on it.
void MeshDataFuzzModel(const MB::MeshData& data) {
    S3DModelBuffer model;
    for (uint32_t i = 0; i < data.GetCount() && i < fuzz_scene::kEvalMaxNames; ++i) {
        const MB::MeshEntry& e = *data.GetEntry(i);
        const uint32_t nv = e.m_nVertices;
        const uint32_t ni = e.m_nIndices;
        if (e.m_positions.GetLength() != nv) {
            continue;
        }
        const uint32_t nMesh = model.m_meshes.GetLength();
        model.AddIndexedPrimitiveList(
            nullptr, 0, e.m_nPrimitiveType, ni, nv, e.m_positions.GetData(),
            e.m_normals.GetLength() == nv ? e.m_normals.GetData() : nullptr,
            e.m_texCoords.GetLength() == uint64_t{nv} * 2 ? e.m_texCoords.GetData() : nullptr,
            e.m_colors.GetLength() == nv ? e.m_colors.GetData() : nullptr,
            e.m_indices.GetLength() == ni ? e.m_indices.GetData() : nullptr);
        if (model.m_meshes.GetLength() == nMesh) {
            continue;
        }
        std::u16string name = e.m_strName.GetText();
        if (name.empty() || model.m_meshGroups.Lookup(name.c_str()) != nullptr) {
            name = u"mesh" + std::u16string(1, static_cast<char16_t>(u'a' + i));
        }
        auto* pGroup = new S3DModelBuffer::MeshGroup();
        pGroup->m_firstMesh = nMesh;
        pGroup->m_meshCount = 1;
        model.m_meshGroups.SetAt(name.c_str(), pGroup);
    }
    const uint32_t nVertices = model.m_vertices.GetLength();
    std::vector<float> weights(nVertices);
    S3DScene::Space* pParent = &model.m_rootSpace;
    for (uint32_t b = 0; b < 3; ++b) {
        const char16_t* const names[3] = {u"hip", u"spine", u"head"};
        S3DModelBoneSpace* pBone = fuzz_scene::EvalAddBone(model, *pParent, names[b], b);
        if (pBone == nullptr) {
            break;
        }
        for (uint32_t v = 0; v < nVertices; ++v) {
            weights[v] = (v + b) % 3 == 0 ? 0.5f : 0.25f;
        }
        pBone->SetVertexWeights(&model, 0, 0, nVertices, weights.data());
        pParent = pBone;
    }
    model.BindBones();
    fuzz_scene::EvalModel(model);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    if (nSize < 1) {
        return 0;
    }
    const uint8_t nChoice = pData[0];
    const uint8_t* pBody = pData + 1;
    const auto nBody = static_cast<uint32_t>(std::min<size_t>(nSize - 1, 1u << 20));
    for (int nPath = 0; nPath < 3; ++nPath) {
        auto* pItem = new MB();
        if (nPath == 0) {
            pItem->SetValue(MB::propMeshData, pBody, nBody);
        } else if (nPath == 1) {
            SSystem::SString text;
            vslEncodeBase64(text, pBody, nBody);
            pItem->SetString(MB::propMeshData, text.GetText());
        } else {
            std::u16string text(pBody, pBody + nBody);
            pItem->SetString(MB::propMeshData, text.c_str());
        }
        pItem->SetString(MB::propDynamicMesh, MB::kUpdateModeNames[nChoice % 3]);
        pItem->RefillBuffer();
        pItem->SetBoolean(MB::propEnableCollider, true);
        pItem->SetBoolean(MB::propEnableInstancing, (nChoice & 4) != 0);
        S3DCollision collision;
        pItem->OnCollision(nullptr, &collision);
        fuzz_scene::EvalDrawModel(pItem->GetVertexBuffer());
        if (nPath == 0) {
            MeshDataFuzzModel(pItem->GetMeshData());
        }
        const uint32_t nBack = pItem->GetValue(nullptr, 0, MB::propMeshData);
        std::vector<uint8_t> back(nBack);
        if (nBack != 0) {
            pItem->GetValue(back.data(), nBack, MB::propMeshData);
            MB again;
            again.SetValue(MB::propMeshData, back.data(), nBack);
        }
        pItem->GetString(MB::propMeshData);
        delete pItem;
    }
    return 0;
}
