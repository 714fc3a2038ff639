// The XML model file's bones section: bones with their weight maps and
// physics settings, the parent links, and the physics-material palette.
#include <cstdint>
#include <vector>

#include "common/scene/model/files/s3d_model_file_bones.h"
#include "common/scene/model/files/s3d_model_files.h"
#include "common/scene/model/s3d_model_buffer.h"
#include "common/scene/model/s3d_name_table.h"
#include "common/system/s_xml_document.h"

namespace MirelGL {

namespace {

using SSystem::SString;
using SSystem::SXMLDocument;

// Moves the bones section between the XML model file and the model. LoadBones creates the bones,
// fills them from their elements, merges their weight maps and links parents after the loop;
// LoadBoneParameters updates settings of bones the model already has. Both go through
// XmlBonesReadSettings and XmlBonesReadPalette, so a setting added there reaches both. SaveBones
// writes the tags and attributes the readers look for, and the flag tables here serve both
// directions. The meshes must be in the model before LoadBones runs, because weight maps name
// their mesh by number.
const SSystem::NamedValue g_xmlBoneFlags[] = {
    {u"physics", 0x1}, {u"no_collision", 0x10}, {u"track_pos", 0x100}, {nullptr, 0}};
// The values are bits and add up: min_bent together with bend_direction is 1 + 4 = 5. Reading and
// writing share the table, so renaming an entry changes what old files mean. The null name ends
// it.
const SSystem::NamedValue g_xmlIkFlags[] = {
    {u"min_bent", 1}, {u"max_bent", 2}, {u"bend_direction", 4}, {nullptr, 0}};

// Null counts as no match, so a GetChildAt result can be passed without a check. The node type is
// tested before the tag, which keeps text nodes out.
bool XmlBonesIsElement(const SXMLDocument* p, const char16_t* pwszTag) {
    return p != nullptr && p->GetNodeType() == SXMLDocument::nodeElement &&
           p->GetTag().CompareText(pwszTag) == 0;
}

// Returns what AppendChild gives back, so callers set attributes and text on a node that is
// already in the tree. Nothing here frees the new node; it is handed to the parent.
SXMLDocument* XmlBonesAppend(SXMLDocument* pParent, const char16_t* pwszTag) {
    auto* p = new SXMLDocument();
    p->SetNodeType(SXMLDocument::nodeElement);
    p->SetTag(pwszTag);
    return pParent->AppendChild(p);
}

// The pointer must lead to 16 floats, a whole 4x4 matrix.
SString XmlBonesMatrixText(const float* pMatrix) {
    SString text;
    s3dFormatRealList(text, pMatrix, 16, 16);
    return text;
}

// A physics material from its start values and the element's attributes.
S3DBonePhysicsMaterial XmlBonesReadMaterial(SXMLDocument* pElement) {
    // Starts from a fresh object, so nothing of an earlier material of the bone survives a second
    // reading.
    S3DBonePhysicsMaterial material;
    material.Read(pElement);
    return material;
}

// The settings of a bone that both readers take: flags, original matrix,
// IK, physics material and effective bones.
void XmlBonesReadSettings(S3DModelBoneSpace* b, SXMLDocument* e) {
    // This assignment replaces all flags and so has to come before the authored-matrix bit is
    // added below. That bit has no name in the table: the presence of an original_matrix element
    // stands for it, and SaveBones writes the element when the bit is set.
    b->m_boneFlags = static_cast<uint32_t>(e->GetAttributeFlags(u"flags", g_xmlBoneFlags));
    if (const SString* pText = e->GetChildText(u"original_matrix")) {
        s3dParseMatrixText(b->m_authoredMatrix, pText->GetText());
        b->m_boneFlags |= S3DModelBoneSpace::boneFlagAuthoredMatrix;
    }
    if (SXMLDocument* pIk = e->GetChildElement(u"ik_parameter")) {
        // Without an ik_parameter element the bone's IK values stay untouched. With one, the flags
        // are replaced, while the numbers below fall back to what the bone has.
        b->m_ikFlags = static_cast<uint32_t>(pIk->GetAttributeFlags(u"flags", g_xmlIkFlags));
        // an attribute that is absent keeps the bone's value
        b->m_ikWeight = static_cast<float>(pIk->GetAttributeReal(u"weight", b->m_ikWeight));
        b->m_minBent = static_cast<float>(pIk->GetAttributeReal(u"min_bent", b->m_minBent));
        b->m_maxBent = static_cast<float>(pIk->GetAttributeReal(u"max_bent", b->m_maxBent));
        static const char16_t* const s_apwszDir[3] = {u"bend_dir_x", u"bend_dir_y", u"bend_dir_z"};
        for (int k = 0; k < 3; ++k) {
            b->m_bendDirection[k] =
                static_cast<float>(pIk->GetAttributeReal(s_apwszDir[k], b->m_bendDirection[k]));
        }
    }
    if (SXMLDocument* pMaterial = e->GetChildElement(u"phys_material")) {
        b->m_physMaterial = XmlBonesReadMaterial(pMaterial);
        // The reference is replaced together with the material; an element without ref_id clears
        // it, so no old reference stays beside new values.
        b->m_physMaterialRef = pMaterial->GetAttribute(u"ref_id", u"");
    }
    // LoadBoneParameters reads into bones that may already have a list. Emptying it first keeps
    // entries from piling up, and a bone element without a list leaves the bone with none.
    b->m_effectiveBones.RemoveAll();
    if (SXMLDocument* pList = e->GetChildElement(u"phys_effecive_bones")) {
        for (uint32_t i = 0; i < pList->GetChildCount(); ++i) {
            SXMLDocument* p = pList->GetChildAt(i);
            // The spelling of this tag and of its parent is the one SaveBones writes. Changing it
            // on one side would make the reader pass over saved lists.
            if (!XmlBonesIsElement(p, u"effecive_bone")) {
                continue;
            }
            auto* pEntry = new S3DEffectiveBone();
            pEntry->m_boneName = p->GetAttribute(u"bone", u"");
            pEntry->m_weight = p->GetAttributeReal(u"weight", 0.0);
            b->m_effectiveBones.Add(pEntry);
        }
    }
}

void XmlBonesReadPalette(S3DModelBuffer* pModel, SXMLDocument* pSection) {
    SXMLDocument* pPalette = nullptr;
    // Stops at the first palette among the section's direct children; a later one is not read.
    for (uint32_t i = 0; i < pSection->GetChildCount() && pPalette == nullptr; ++i) {
        if (XmlBonesIsElement(pSection->GetChildAt(i), u"phys_material_palette")) {
            pPalette = pSection->GetChildAt(i);
        }
    }
    if (pPalette == nullptr) {
        return;
    }
    for (uint32_t i = 0; i < pPalette->GetChildCount(); ++i) {
        SXMLDocument* p = pPalette->GetChildAt(i);
        if (!XmlBonesIsElement(p, u"phys_material")) {
            continue;
        }
        const SString name = p->GetAttribute(u"id", u"");
        s3dSetPhysMaterial(pModel->m_physMaterials, name.GetText(), XmlBonesReadMaterial(p));
    }
}

void XmlBonesWriteMaterial(SXMLDocument* pElement, const S3DBonePhysicsMaterial& material) {
    material.Write(pElement);
}

// Remembers the parent by name because it may stand later in the section than its child. The bone
// pointer is borrowed from the model's table, not owned.
struct XmlBonesLink {
    S3DModelBoneSpace* m_pBone;
    SString m_parent;
};

}  // namespace

// ------------------------------------------------------------ reading

int S3DStdXMLModelLoader::LoadBones(S3DModelBuffer* pModel, SSystem::SXMLDocument* pSection) {
    std::vector<XmlBonesLink> links;
    // the maps of one bone and their merged run, kept from bone to bone so
    // that their storage is reused
    std::vector<BONE_WEIGHT_MAP> maps;
    uint32_t nMaps = 0;
    S3DBoneWeightRun run;
    SSystem::SArray<double> values;
    for (uint32_t i = 0; i < pSection->GetChildCount(); ++i) {
        SXMLDocument* e = pSection->GetChildAt(i);
        if (!XmlBonesIsElement(e, u"bone")) {
            continue;
        }
        const SString* pId = e->FindAttribute(u"id");
        if (pId == nullptr || pId->IsEmpty()) {
            continue;
        }
        auto* b = new S3DModelBoneSpace();
        // The bone goes into the table before it is filled. A negative result means b no longer
        // exists, so nothing may touch it before this test.
        if (s3dInsertBeforeEqual(pModel->m_bones, pId->GetText(), b) < 0) {
            continue;  // the table deleted the bone
        }
        b->m_position = S3DVector(e->GetAttributeReal(u"x", 0.0), e->GetAttributeReal(u"y", 0.0),
                                  e->GetAttributeReal(u"z", 0.0));
        b->m_handle =
            S3DVector(e->GetAttributeReal(u"handle_x", 0.0), e->GetAttributeReal(u"handle_y", 0.0),
                      e->GetAttributeReal(u"handle_z", 0.0));
        XmlBonesReadSettings(b, e);
        links.push_back({b, e->GetAttribute(u"parent", u"")});
        // Resets the number of maps in use, not the vector. Entries from nMaps on are leftovers of
        // earlier bones, so the code below goes by nMaps and not by maps.size().
        nMaps = 0;
        if (SXMLDocument* pMaps = e->GetChildElement(u"weight_maps")) {
            for (uint32_t k = 0; k < pMaps->GetChildCount(); ++k) {
                SXMLDocument* m = pMaps->GetChildAt(k);
                const SXMLDocument* pText =
                    XmlBonesIsElement(m, u"weight_map") ? m->FindTextNode() : nullptr;
                if (pText == nullptr) {
                    continue;
                }
                if (nMaps == maps.size()) {
                    // Growing the vector may move its entries, so this comes before the reference
                    // to the entry is taken.
                    maps.emplace_back();
                }
                BONE_WEIGHT_MAP& map = maps[nMaps++];
                // A negative number wraps: -1 becomes 4294967295, which then fails the comparison
                // with the mesh count further down.
                map.m_targetMesh = static_cast<uint32_t>(m->GetAttributeInteger(u"target_mesh", 0));
                s3dParseMatrixText(map.m_invMeshMatrix,
                                   m->GetAttribute(u"inv_mesh_matrix", u"").GetText());
                s3dParseMatrixText(map.m_relMeshMatrix,
                                   m->GetAttribute(u"rel_mesh_matrix", u"").GetText());
                // never more weights than the text could hold
                int64_t nCount = m->GetAttributeInteger(u"count", 0);
                if (nCount < 0) {
                    nCount = 0;
                }
                // (a text kept as its bytes has at least as many bytes as
                // units: a bound as good, as each number takes a unit)
                const uint8_t* pBytes;
                uint32_t nBytes;
                const uint32_t nLength =
                    pText->GetTextBytes(pBytes, nBytes) ? nBytes : pText->GetText().GetLength();
                // The count attribute can ask for any amount, but the text limits it. With the
                // text "1 2 3" and a count of 1000, nCount drops to 5, and the reader then reports
                // how many numbers it really found.
                if (nCount > nLength) {
                    nCount = nLength;
                }
                values.SetCount(static_cast<uint32_t>(nCount));
                // The length the array really has is passed, not nCount, so the reader stays
                // inside the storage even if SetCount gave less. The same holds for nKept below.
                const uint32_t nRead =
                    s3dReadTextNumbers(values.GetData(), values.GetLength(), pText);
                map.m_weights.SetCount(nRead);
                const uint32_t nKept = map.m_weights.GetLength();
                float* const pWeights = map.m_weights.GetData();
                const double* const pValues = values.GetData();
                for (uint32_t w = 0; w < nKept; ++w) {
                    pWeights[w] = static_cast<float>(pValues[w]);
                }
            }
        }
        // Runs even when the bone has no maps. The run is shared by all bones of the section, and
        // skipping the call would leave the previous bone's weights in it for the test below.
        s3dMergeBoneWeightMaps(run, pModel, maps.data(), nMaps);
        if (run.m_weights.GetLength() != 0) {
            b->SetVertexWeights(pModel, run.m_firstVertex, run.m_firstNormal,
                                run.m_weights.GetLength(), run.m_weights.GetData());
            for (uint32_t k = 0; k < nMaps; ++k) {
                const BONE_WEIGHT_MAP& map = maps[k];
                // The mesh number comes from the file, so matrices are set just for meshes the
                // model holds.
                if (map.m_targetMesh < pModel->GetMeshCount() &&
                    pModel->GetMeshRecord(map.m_targetMesh) != nullptr) {
                    b->SetWeightMapMatrices(map.m_targetMesh, map.m_invMeshMatrix,
                                            map.m_relMeshMatrix);
                }
            }
        } else {
            // SetVertexWeights is given the model in the other branch; here the bone has to get
            // its model pointer directly.
            b->m_modelBuffer = pModel;
            b->ClearVertexWeights();
        }
    }
    // the links once every bone exists; one that would make a bone its own
    // ancestor is refused
    S3DBoneLinker linker;
    for (const XmlBonesLink& link : links) {
        S3DModelBoneSpace* b = link.m_pBone;
        // A bone that already has an owner keeps it; its link from the file is passed over.
        if (b->GetOwnerSpace() != nullptr) {
            continue;
        }
        if (link.m_parent.IsEmpty()) {
            // A bone without a parent attribute hangs on the model's root space. SaveBones leaves
            // the attribute out when the owner is not in the bone table.
            linker.Link(b, &pModel->m_rootSpace);
            continue;
        }
        linker.Link(b, pModel->FindBoneSpace(link.m_parent.GetText()));
    }
    // Runs once, after the weights and parent links of the whole section are set.
    pModel->BindBones();
    XmlBonesReadPalette(pModel, pSection);
    return 0;
}

// Creates no bones: an element with a missing, empty or unknown id is skipped. Position, handle,
// parent and weight maps in the element are not read, so the skeleton and its weights stay as they
// are while flags, matrix, IK, material and effective bones change.
int S3DStdXMLModelLoader::LoadBoneParameters(S3DModelBuffer* pModel,
                                             SSystem::SXMLDocument* pSection) {
    for (uint32_t i = 0; i < pSection->GetChildCount(); ++i) {
        SXMLDocument* e = pSection->GetChildAt(i);
        if (!XmlBonesIsElement(e, u"bone")) {
            continue;
        }
        const SString* pId = e->FindAttribute(u"id");
        S3DModelBoneSpace* b =
            pId != nullptr && !pId->IsEmpty() ? pModel->FindBoneSpace(pId->GetText()) : nullptr;
        if (b != nullptr) {
            XmlBonesReadSettings(b, e);
        }
    }
    XmlBonesReadPalette(pModel, pSection);
    return 0;
}

// ------------------------------------------------------------ writing

int S3DStdXMLModelSaver::SaveBones(SSystem::SXMLDocument* pSection, S3DModelBuffer* pModel,
                                   uint32_t nOptions) {
    // Bit 0 of the options limits the output to bones with the physics flag and leaves out their
    // weight maps. The palette is written either way.
    const bool bPhysicsOnly = (nOptions & 1) != 0;
    const auto& bones = pModel->m_bones;
    SSystem::SArray<float> weights;
    for (uint32_t i = 0; i < bones.GetLength(); ++i) {
        const auto* pEntry = bones.GetAt(i);
        S3DModelBoneSpace* b = pEntry != nullptr ? pEntry->m_value : nullptr;
        if (b == nullptr ||
            (bPhysicsOnly && (b->m_boneFlags & S3DModelBoneSpace::boneFlagPhysics) == 0)) {
            continue;
        }
        SXMLDocument* e = XmlBonesAppend(pSection, u"bone");
        e->SetAttribute(u"id", pEntry->m_strName.GetText());
        e->SetAttributeReal(u"x", b->m_position.x);
        e->SetAttributeReal(u"y", b->m_position.y);
        e->SetAttributeReal(u"z", b->m_position.z);
        e->SetAttributeReal(u"handle_x", b->m_handle.x);
        e->SetAttributeReal(u"handle_y", b->m_handle.y);
        e->SetAttributeReal(u"handle_z", b->m_handle.z);
        e->SetAttributeFlags(u"flags", g_xmlBoneFlags, b->m_boneFlags);
        if ((b->m_boneFlags & S3DModelBoneSpace::boneFlagAuthoredMatrix) != 0) {
            XmlBonesAppend(e, u"original_matrix")
                ->AppendText(XmlBonesMatrixText(b->m_authoredMatrix).GetText());
        }
        SXMLDocument* pIk = XmlBonesAppend(e, u"ik_parameter");
        pIk->SetAttributeFlags(u"flags", g_xmlIkFlags, b->m_ikFlags);
        pIk->SetAttributeReal(u"weight", b->m_ikWeight);
        pIk->SetAttributeReal(u"min_bent", b->m_minBent);
        pIk->SetAttributeReal(u"max_bent", b->m_maxBent);
        pIk->SetAttributeReal(u"bend_dir_x", b->m_bendDirection[0]);
        pIk->SetAttributeReal(u"bend_dir_y", b->m_bendDirection[1]);
        pIk->SetAttributeReal(u"bend_dir_z", b->m_bendDirection[2]);
        SXMLDocument* pMaterial = XmlBonesAppend(e, u"phys_material");
        XmlBonesWriteMaterial(pMaterial, b->m_physMaterial);
        pMaterial->SetAttribute(u"ref_id", b->m_physMaterialRef.GetText());
        // the parent: the table entry whose bone owns this one
        const S3DModelBoneSpace* pOwner = S3DModelBoneSpace::FromObject(b->m_owner.GetTarget());
        // A bone's name is stored in the table entry and not taken from the bone, so the owner's
        // name is found by comparing pointers. An owner outside the table gives no parent
        // attribute.
        for (uint32_t k = 0; pOwner != nullptr && k < bones.GetLength(); ++k) {
            if (bones.GetAt(k)->m_value == pOwner) {
                e->SetAttribute(u"parent", bones.GetAt(k)->m_strName.GetText());
                break;
            }
        }
        if (!bPhysicsOnly) {
            SXMLDocument* pMaps = XmlBonesAppend(e, u"weight_maps");
            // The bone keeps one run of weights from nFirst up to, not including, nEnd. The sums
            // are made in 64 bits so that first plus length cannot wrap.
            const uint64_t nFirst = b->m_vertexWeights.GetFirst();
            const uint64_t nEnd = nFirst + b->m_vertexWeights.GetLength();
            for (uint32_t k = 0; k < b->m_weightMaps.GetLength(); ++k) {
                const S3DBoneWeightMap& map = b->m_weightMaps[k];
                const S3DModelBuffer::MeshRecord* pMesh =
                    map.m_targetMesh < pModel->GetMeshCount()
                        ? pModel->GetMeshRecord(map.m_targetMesh)
                        : nullptr;
                // Negative starts must be sorted out here, because the casts below would turn them
                // into huge unsigned numbers.
                if (pMesh == nullptr || pMesh->m_firstVertex < 0 || pMesh->m_firstNormal < 0) {
                    continue;
                }
                const uint64_t nCount = pMesh->m_vertexCount;
                const uint64_t v = static_cast<uint64_t>(pMesh->m_firstVertex);
                const uint64_t nrm = static_cast<uint64_t>(pMesh->m_firstNormal);
                // Both the vertex range and the normal range must lie inside the run, though the
                // text is made from the vertex range. With a run from 100 to 150, a mesh of 40
                // vertices at 120 ends at 160 and is skipped.
                if (v < nFirst || v + nCount > nEnd || nrm < nFirst || nrm + nCount > nEnd) {
                    continue;
                }
                uint32_t nRangeFirst = static_cast<uint32_t>(v);
                uint32_t nRangeCount = static_cast<uint32_t>(nCount);
                const float* pWeights = b->m_vertexWeights.GetValues(nRangeFirst, nRangeCount);
                // the range's weights in one copy
                const uint32_t nTaken = pWeights != nullptr ? nRangeCount : 0;
                weights.SetCount(nTaken);
                bool bAny = false;
                // If the array did not get its full length, bAny stays false and the map is left
                // out instead of being written in part.
                if (weights.GetLength() == nTaken && nTaken != 0) {
                    float* const pOut = weights.GetData();
                    for (uint32_t w = 0; w < nTaken; ++w) {
                        pOut[w] = pWeights[w];
                        bAny = bAny || pWeights[w] != 0.0f;
                    }
                }
                // pWeights is not used after this call; the text below is made from the copy.
                b->m_vertexWeights.ReleaseScratch();
                // A map of nothing but zeros is not written, and its matrices are dropped with it.
                if (!bAny) {
                    continue;
                }
                SXMLDocument* m = XmlBonesAppend(pMaps, u"weight_map");
                m->SetAttributeInteger(u"target_mesh", map.m_targetMesh);
                // LoadBones uses this count as the upper limit for the numbers it takes from the
                // text.
                m->SetAttributeInteger(u"count", static_cast<int64_t>(nCount));
                m->SetAttribute(u"inv_mesh_matrix", XmlBonesMatrixText(map.m_invMeshMatrix));
                m->SetAttribute(u"rel_mesh_matrix", XmlBonesMatrixText(map.m_relMeshMatrix));
                SString text;
                s3dFormatRealList(text, weights.GetData(), weights.GetLength(), 5);
                // Hands the long text over by move; the local string is not used again.
                m->AppendText(static_cast<SString&&>(text));
            }
        }
        if (b->m_effectiveBones.GetLength() != 0) {
            SXMLDocument* pList = XmlBonesAppend(e, u"phys_effecive_bones");
            for (uint32_t k = 0; k < b->m_effectiveBones.GetLength(); ++k) {
                const S3DEffectiveBone* pBone = b->m_effectiveBones.GetAt(k);
                if (pBone == nullptr) {
                    continue;
                }
                SXMLDocument* p = XmlBonesAppend(pList, u"effecive_bone");
                p->SetAttribute(u"bone", pBone->m_boneName.GetText());
                p->SetAttributeReal(u"weight", pBone->m_weight);
            }
        }
    }
    // Written even when the model has no materials, and once per section, as the reader takes the
    // first palette it finds.
    SXMLDocument* pPalette = XmlBonesAppend(pSection, u"phys_material_palette");
    for (uint32_t i = 0; i < pModel->m_physMaterials.GetLength(); ++i) {
        const auto* pEntry = pModel->m_physMaterials.GetAt(i);
        if (pEntry == nullptr || pEntry->m_value == nullptr) {
            continue;
        }
        SXMLDocument* p = XmlBonesAppend(pPalette, u"phys_material");
        p->SetAttribute(u"id", pEntry->m_strName.GetText());
        XmlBonesWriteMaterial(p, pEntry->m_value->m_material);
    }
    return 0;
}

}  // namespace MirelGL
