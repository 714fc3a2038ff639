// What the model and pose targets do with what they loaded: every track and
// morph of a pose sampled at a few times (before the start, the start,
// between frames, the end, past the end, not a number), the pose laid onto a
// model by full and half weight, the model skinned and drawn into a render
// buffer, a few IK chains solved and the bone physics stepped through a
// dynamic model item playing the pose.
//
// A pose target lays its pose onto a small model made for it (a bone for
// each joint, a mesh group for each morphing and selector, a material for
// each selector's material name), a model target lays its own poses and a
// fixed pose made of its names. Everything is capped so that a file of a
// few kilobytes is evaluated in well under a millisecond.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "common/graphics/s3d/s3d_material.h"
#include "common/graphics/s3d/s3d_render_buffer.h"
#include "common/scene/model/s3d_dynamic_model_item.h"
#include "common/scene/model/s3d_model_buffer.h"
#include "common/scene/model/s3d_model_ik.h"
#include "common/scene/pose/s3d_model_pose.h"

namespace fuzz_scene {

using namespace MirelGL;

// The most joints, morphings and selectors a made model or pose takes, and
// the most entries of one morphing.
constexpr uint32_t kEvalMaxNames = 12;
constexpr uint32_t kEvalMaxEntries = 8;
// The most poses of a model evaluated, IK chains solved and instances drawn.
constexpr uint32_t kEvalMaxPoses = 4;
constexpr uint32_t kEvalMaxChains = 4;
constexpr uint32_t kEvalMaxInstances = 64;

// The times a pose is sampled at, in seconds.
inline std::vector<double> EvalTimes(const S3DModelPose& pose) {
    const double d = pose.m_metaInfo.m_duration / 1000.0;
    return {-1.0,
            0.0,
            d * 0.37,
            d * 0.5,
            d,
            d + 0.5,
            1e30,
            std::numeric_limits<double>::quiet_NaN(),
            -std::numeric_limits<double>::infinity()};
}

// Every joint and morphing sampled at every time, without a model.
inline void EvalSamplePose(const S3DModelPose& pose) {
    const std::vector<double> times = EvalTimes(pose);
    for (uint32_t i = 0; i < pose.m_joints.GetLength(); ++i) {
        const S3DModelPose::Joint* pJoint = pose.m_joints.GetAt(i)->m_value;
        if (pJoint == nullptr) {
            continue;
        }
        for (double t : times) {
            S3DDecomposedTransform transform;
            S3DVector offset;
            double rBlend = 1.0;
            pose.SampleJoint(transform, offset, rBlend, *pJoint, t);
            S3DMatrix m;
            transform.Compose(m);
        }
    }
    for (uint32_t i = 0; i < pose.m_morphings.GetLength(); ++i) {
        const S3DModelPose::Morphing* pMorphing = pose.m_morphings.GetAt(i)->m_value;
        if (pMorphing == nullptr) {
            continue;
        }
        S3DModelPose::MorphBinding binding;
        const uint32_t n = std::min(pMorphing->m_entries.GetLength(), kEvalMaxEntries) + 2;
        binding.m_targetIndices.SetCount(pMorphing->m_entries.GetLength());
        for (uint32_t k = 0; k < binding.m_targetIndices.GetLength(); ++k) {
            binding.m_targetIndices[k] = static_cast<int32_t>(k % n) - 1;
        }
        std::vector<int32_t> targets(n);
        std::vector<float> weights(n);
        for (double t : times) {
            pose.SampleMorphing(binding, *pMorphing, t);
            S3DModelPose::ExpandMorphWeights(targets.data(), weights.data(), binding, n);
        }
    }
}

// A mesh of four vertices (two triangles) for a name.
inline uint32_t EvalAddQuad(S3DModelBuffer& model, S3DMaterial* pMaterial, float z) {
    const S3DFloatVector4 positions[4] = {{0, 0, z, 1}, {1, 0, z, 1}, {1, 1, z, 1}, {0, 1, z, 1}};
    const S3DFloatVector4 normals[4] = {{0, 0, 1, 0}, {0, 0, 1, 0}, {0, 0, 1, 0}, {0, 0, 1, 0}};
    const float uvs[8] = {0, 0, 1, 0, 1, 1, 0, 1};
    const uint32_t indices[6] = {0, 1, 2, 0, 2, 3};
    const uint32_t nMesh = model.m_meshes.GetLength();
    model.AddIndexedTriangleList(pMaterial, 0, 2, 4, positions, normals, uvs, nullptr, indices);
    return nMesh;
}

// A morph target of the name for four vertices, unless one is there.
inline void EvalAddMorphMesh(S3DModelBuffer& model, const char16_t* pwszName, float rShift) {
    if (model.m_morphMeshes.Lookup(pwszName) != nullptr) {
        return;
    }
    auto* pMorph = new S3DModelBuffer::MorphMesh();
    pMorph->m_vertexCount = 4;
    pMorph->m_positions.SetCount(4);
    pMorph->m_normals.SetCount(4);
    for (uint32_t v = 0; v < 4; ++v) {
        pMorph->m_positions[v] = {rShift * float(v), rShift, 0.0f, 1.0f};
        pMorph->m_normals[v] = {0.0f, rShift, 1.0f, 0.0f};
    }
    model.AddMorphMesh(pwszName, pMorph);
}

// A mesh group of the name over a new quad (nothing when the name is taken).
inline S3DModelBuffer::MeshRecord* EvalAddGroup(S3DModelBuffer& model, const char16_t* pwszName,
                                                S3DMaterial* pMaterial) {
    if (model.m_meshGroups.Lookup(pwszName) != nullptr) {
        return nullptr;
    }
    const uint32_t nMesh =
        EvalAddQuad(model, pMaterial, static_cast<float>(model.m_meshes.GetLength()));
    S3DModelBuffer::MeshRecord* pRecord = model.GetMeshRecord(nMesh);
    if (pRecord == nullptr) {
        return nullptr;
    }
    auto* pGroup = new S3DModelBuffer::MeshGroup();
    pGroup->m_firstMesh = nMesh;
    pGroup->m_meshCount = 1;
    model.m_meshGroups.SetAt(pwszName, pGroup);
    return pRecord;
}

// A bone of the name under the parent (null when the name is taken).
inline S3DModelBoneSpace* EvalAddBone(S3DModelBuffer& model, S3DScene::Space& parent,
                                      const char16_t* pwszName, uint32_t nIndex) {
    if (model.m_bones.Lookup(pwszName) != nullptr) {
        return nullptr;
    }
    auto* pBone = new S3DModelBoneSpace();
    pBone->m_modelBuffer = &model;
    pBone->m_position = S3DVector(0.0, 1.0, 0.0);
    pBone->m_handle = S3DVector(0.1 * (nIndex % 3), 1.0, 0.0);
    pBone->m_boneFlags = nIndex % 3 == 2 ? S3DModelBoneSpace::boneFlagPhysics : 0;
    pBone->m_physMaterial.m_collisionRadius = 0.2;
    parent.AddSpace(pBone);
    model.m_bones.SetAt(pwszName, pBone);
    return pBone;
}

// The model a pose is laid onto: a bone for each joint (chains of three
// under the root, every third one simulated), a mesh group for each
// morphing with its target and entries as morph targets, and for each
// selector, and the selectors' materials; a body mesh that every bone
// weights.
inline void EvalModelForPose(S3DModelBuffer& model, const S3DModelPose& pose) {
    auto* pBodyMaterial = new S3DMaterial();
    model.GetMaterialLibrary()->AddMaterial(u"body", pBodyMaterial);
    for (uint32_t i = 0; i < pose.m_materialSelectors.GetLength() && i < kEvalMaxNames; ++i) {
        const S3DModelPose::MaterialSelector* p = pose.m_materialSelectors.GetAt(i)->m_value;
        for (uint32_t k = 0; p != nullptr && k < p->m_materialNames.GetLength() && k < 4; ++k) {
            const SSystem::SString* pName = p->m_materialNames.GetAt(k);
            if (pName != nullptr &&
                model.GetMaterialLibrary()->FindMaterial(pName->GetText()) == nullptr) {
                model.GetMaterialLibrary()->AddMaterial(pName->GetText(), new S3DMaterial());
            }
        }
    }
    EvalAddGroup(model, u"body", pBodyMaterial);
    for (uint32_t i = 0; i < pose.m_morphings.GetLength() && i < kEvalMaxNames; ++i) {
        const auto* e = pose.m_morphings.GetAt(i);
        S3DModelBuffer::MeshRecord* pRecord = EvalAddGroup(model, e->m_strName.GetText(), nullptr);
        if (pRecord == nullptr || e->m_value == nullptr) {
            continue;
        }
        std::vector<const SSystem::SString*> names = {&e->m_value->m_target};
        for (uint32_t k = 0; k < e->m_value->m_entries.GetLength() && k < kEvalMaxEntries; ++k) {
            if (const SSystem::SString* pName = e->m_value->m_entries.GetAt(k)) {
                names.push_back(pName);
            }
        }
        for (const SSystem::SString* pName : names) {
            pRecord->m_morphNames.Add(new SSystem::SString(pName->GetText()));
            EvalAddMorphMesh(model, pName->GetText(), 0.25f);
        }
    }
    for (uint32_t i = 0; i < pose.m_meshSelectors.GetLength() && i < kEvalMaxNames; ++i) {
        EvalAddGroup(model, pose.m_meshSelectors.GetAt(i)->m_strName.GetText(), nullptr);
    }
    for (uint32_t i = 0; i < pose.m_materialSelectors.GetLength() && i < kEvalMaxNames; ++i) {
        EvalAddGroup(model, pose.m_materialSelectors.GetAt(i)->m_strName.GetText(), pBodyMaterial);
    }
    model.BindMorphMeshes();

    std::vector<S3DModelBoneSpace*> bones;
    S3DModelBoneSpace* pParent = nullptr;
    for (uint32_t i = 0; i < pose.m_joints.GetLength() && i < kEvalMaxNames; ++i) {
        S3DScene::Space& parent = pParent != nullptr && i % 3 != 0
                                      ? static_cast<S3DScene::Space&>(*pParent)
                                      : static_cast<S3DScene::Space&>(model.m_rootSpace);
        S3DModelBoneSpace* pBone =
            EvalAddBone(model, parent, pose.m_joints.GetAt(i)->m_strName.GetText(), i);
        if (pBone != nullptr) {
            bones.push_back(pBone);
            pParent = pBone;
        }
    }
    if (bones.empty()) {
        if (S3DModelBoneSpace* pBone = EvalAddBone(model, model.m_rootSpace, u"root", 2)) {
            bones.push_back(pBone);
        }
    }
    const uint32_t nVertices = model.m_vertices.GetLength();
    std::vector<float> weights(nVertices);
    for (size_t b = 0; b < bones.size(); ++b) {
        for (uint32_t v = 0; v < nVertices; ++v) {
            weights[v] = (v + b) % bones.size() == 0 ? 1.0f : 0.25f;
        }
        bones[b]->SetVertexWeights(&model, 0, 0, nVertices, weights.data());
    }
    model.BindBones();
}

// A pose of the model's names: the first bones with tracks of three frames
// (rotation, zoom, offset, physics blend; every other one a matrix track),
// the local space, the first mesh groups whose mesh has morph names, and a
// mesh and a material selector on the first groups.
inline void EvalPoseForModel(S3DModelPose& pose, S3DModelBuffer& model) {
    pose.m_metaInfo.m_duration = 900;
    pose.m_metaInfo.m_frameRatio = 3u << 16;
    for (uint32_t i = 0; i < model.m_bones.GetLength() && i < kEvalMaxNames; ++i) {
        auto* pJoint = new S3DModelPose::Joint();
        for (uint32_t f = 0; f < 3; ++f) {
            const double a = 0.3 * f + 0.1 * i;
            if (i % 2 == 1) {
                const float c = static_cast<float>(std::cos(a));
                const float s = static_cast<float>(std::sin(a));
                const float m[16] = {c, -s, 0, 0.1f * f, s, c, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
                for (float x : m) {
                    pJoint->m_matrixTrack.AddElement(x);
                }
            }
            pJoint->m_rotationTrack.AddElement(
                S3DQuaternion(std::cos(a / 2), 0.0, 0.0, std::sin(a / 2)));
            pJoint->m_zoomTrack.AddElement(S3DVector(1.0, 1.0 + 0.1 * f, 1.0));
            pJoint->m_offsetTrack.AddElement(S3DVector(0.0, 0.05 * f, 0.0));
            pJoint->m_physBlendTrack.AddElement(0.5f * static_cast<float>(f));
        }
        pose.AddJoint(model.m_bones.GetAt(i)->m_strName.GetText(), pJoint);
    }
    auto* pLocal = new S3DModelPose::Joint();
    pLocal->m_rest.m_offset[0] = 0.5;
    pose.AddJoint(u"@local", pLocal);
    SSystem::SStrSortObjectArray<S3DModelBuffer::MeshGroup>* pGroups = model.GetMeshGroups();
    uint32_t nMorphings = 0;
    for (uint32_t i = 0; i < pGroups->GetLength() && nMorphings < kEvalMaxNames; ++i) {
        const auto* e = pGroups->GetAt(i);
        const S3DModelBuffer::MeshRecord* pMesh =
            e->m_value != nullptr ? model.GetMeshRecord(e->m_value->m_firstMesh) : nullptr;
        if (pMesh == nullptr || pMesh->m_morphNames.GetLength() == 0) {
            continue;
        }
        auto* pMorphing = new S3DModelPose::Morphing();
        const uint32_t n = std::min(pMesh->m_morphNames.GetLength(), kEvalMaxEntries);
        for (uint32_t k = 0; k < n; ++k) {
            const SSystem::SString* pName = pMesh->m_morphNames.GetAt(k);
            pMorphing->m_entries.Add(
                new SSystem::SString(pName != nullptr ? pName->GetText() : u""));
        }
        for (uint32_t f = 0; f < 3; ++f) {
            for (uint32_t k = 0; k < n; ++k) {
                pMorphing->m_weights.AddElement(0.25f * static_cast<float>(f + k % 2));
            }
        }
        pose.AddMorphing(e->m_strName.GetText(), pMorphing);
        ++nMorphings;
    }
    S3DMaterialLibrary* pMaterials = model.GetMaterialLibrary();
    for (uint32_t i = 0; i < pGroups->GetLength() && i < 2; ++i) {
        auto* pMesh = new S3DModelPose::MeshSelector();
        pMesh->m_sequence.AddElement(1);
        pMesh->m_sequence.AddElement(0);
        pMesh->m_sequence.AddElement(1);
        pose.AddMeshSelector(pGroups->GetAt(i)->m_strName.GetText(), pMesh);
        auto* pMaterial = new S3DModelPose::MaterialSelector();
        for (uint32_t k = 0; k < pMaterials->m_materials.GetLength() && k < 2; ++k) {
            pMaterial->m_materialNames.Add(
                new SSystem::SString(pMaterials->m_materials.GetAt(k)->m_strName.GetText()));
        }
        pMaterial->m_sequence.AddElement(0);
        pMaterial->m_sequence.AddElement(1);
        pose.AddMaterialSelector(pGroups->GetAt(i)->m_strName.GetText(), pMaterial);
    }
}

// A fixed pose: three joints with tracks of three frames, a morphing of two
// entries over three frames, a mesh and a material selector.
inline void EvalFixedPose(S3DModelPose& pose) {
    pose.m_metaInfo.m_duration = 600;
    pose.m_metaInfo.m_frameRatio = 5u << 16;
    for (const char16_t* pwszName : {u"hip", u"spine", u"head"}) {
        auto* pJoint = new S3DModelPose::Joint();
        for (uint32_t f = 0; f < 3; ++f) {
            const double a = 0.4 * f;
            pJoint->m_rotationTrack.AddElement(
                S3DQuaternion(std::cos(a / 2), std::sin(a / 2), 0.0, 0.0));
            pJoint->m_offsetTrack.AddElement(S3DVector(0.0, 0.0, 0.1 * f));
        }
        pose.AddJoint(pwszName, pJoint);
    }
    auto* pMorphing = new S3DModelPose::Morphing();
    pMorphing->m_target.AssignText(u"face");
    pMorphing->m_entries.Add(new SSystem::SString(u"smile"));
    pMorphing->m_entries.Add(new SSystem::SString(u"blink"));
    for (float w : {0.0f, 1.0f, 0.5f, 0.5f, 1.0f, 0.0f}) {
        pMorphing->m_weights.AddElement(w);
    }
    pose.AddMorphing(u"face", pMorphing);
    auto* pMesh = new S3DModelPose::MeshSelector();
    pMesh->m_sequence.AddElement(1);
    pMesh->m_sequence.AddElement(0);
    pose.AddMeshSelector(u"hat", pMesh);
    auto* pMaterial = new S3DModelPose::MaterialSelector();
    pMaterial->m_materialNames.Add(new SSystem::SString(u"red"));
    pMaterial->m_materialNames.Add(new SSystem::SString(u"blue"));
    pMaterial->m_sequence.AddElement(0);
    pMaterial->m_sequence.AddElement(1);
    pose.AddMaterialSelector(u"shirt", pMaterial);
}

// The model drawn into the render buffer with the first instances of a list
// (16 floats and a colour pair each).
inline void EvalDrawInstances(S3DModelBuffer& model, S3DRenderBuffer& target,
                              const float* pMatrices, const S3DColorTransform* pColors,
                              uint32_t nCount) {
    if (pMatrices == nullptr || pColors == nullptr || nCount == 0) {
        return;
    }
    model.RenderBufferTo(&target, 0, 0, -1, std::min(nCount, kEvalMaxInstances), pMatrices,
                         pColors);
}

// A buffer drawn into a render buffer (a model's morphs and skinning
// applied), once plainly and once as two instances.
inline void EvalDrawModel(S3DVertexBufferInterface& buffer) {
    S3DRenderBuffer target;
    buffer.RenderBufferTo(&target, 0, 0, -1, 0, nullptr, nullptr);
    const float matrices[32] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1,
                                0, 1, 0, 2, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    const S3DColorTransform colors[2];
    buffer.RenderBufferTo(&target, 0, 0, -1, 2, matrices, colors);
}

// The pose laid onto the model before the start, at the start, between
// frames, at the end and past it by full weight, and at three of those by
// half weight; then the model skinned and drawn.
inline void EvalApplyPose(S3DModelPose& pose, S3DModelBuffer& model) {
    pose.BindModel(&model);
    const double d = pose.m_metaInfo.m_duration / 1000.0;
    const double times[5] = {-1.0, 0.0, d * 0.37, d, d + 0.5};
    for (uint32_t i = 0; i < 5; ++i) {
        const double t = times[i];
        pose.ApplyJointAnimation(1.0, t, &model);
        pose.ApplyMorphing(1.0, t, &model);
        pose.ApplyMeshSelector(t, &model);
        pose.ApplyMaterialSelector(t, &model);
        if (i % 2 == 1 || i == 2) {
            pose.ApplyJointAnimation(0.5, t, &model);
            pose.ApplyMorphing(0.5, t, &model);
        }
    }
    model.UpdateBoneMatrices();
    EvalDrawModel(model);
}

// A chain of two joints above each of the first bones reaching for a point
// beside the bone's tip.
inline void EvalSolveChains(S3DModelBuffer& model) {
    for (uint32_t i = 0; i < model.m_bones.GetLength() && i < kEvalMaxChains; ++i) {
        S3DModelBoneSpace* pBone = model.m_bones.GetAt(i)->m_value;
        if (pBone == nullptr) {
            continue;
        }
        S3DMatrix m;
        S3DVector t;
        pBone->GetModelTransform(m, t);
        const S3DVector target = t + S3DVector(0.3, -0.2, 0.1 * i);
        SolveIK(pBone, target, S3DMatrix(), 2, 0.5);
    }
    model.m_bonesChanged = true;
}

// The bone physics stepped a few times through a dynamic model item that
// plays the pose (null: none), reset and pre-rolled first; then the model
// drawn.
inline void EvalStepPhysics(S3DModelBuffer& model, S3DModelPose* pPose) {
    S3DDynamicModelItem item;
    item.SetVertexBuffer(&model);
    if (pPose != nullptr) {
        auto* pAnimator = new S3DModelPoseAnimator();
        pAnimator->m_pose = pPose;
        pAnimator->m_playing = true;
        pAnimator->m_loop = true;
        pAnimator->m_loopEnd = pPose->m_metaInfo.m_duration / 1000.0;
        pAnimator->m_weight = 0.75;
        item.AddAnimator(pAnimator);
    }
    item.m_resetPending = true;
    item.m_preRollCount = 1;
    model.m_physicsBones = true;
    for (uint32_t nMs : {16u, 0u, 250u}) {
        item.Update(nullptr, nMs);
        item.Prepare(nullptr);
    }
    item.RemoveAllAnimators();
    EvalDrawModel(model);
    item.SetVertexBuffer(nullptr);
}

// A pose sampled on its own and laid onto the model.
inline void EvalPoseOnModel(S3DModelPose& pose, S3DModelBuffer& model) {
    EvalSamplePose(pose);
    EvalApplyPose(pose, model);
}

// The model's own poses (the first few) and a fixed pose of its names, each
// laid onto it; then IK chains solved and the physics stepped with the
// first of those poses playing.
inline void EvalModel(S3DModelBuffer& model) {
    S3DModelPoseLibrary* pLibrary = model.GetPoseLibrary();
    S3DModelPose* pFirst = nullptr;
    for (uint32_t i = 0; i < pLibrary->m_poses.GetLength() && i < kEvalMaxPoses; ++i) {
        if (S3DModelPose* pPose = pLibrary->m_poses.GetAt(i)->m_value) {
            EvalPoseOnModel(*pPose, model);
            pFirst = pFirst != nullptr ? pFirst : pPose;
        }
    }
    S3DModelPose fixed;
    EvalPoseForModel(fixed, model);
    EvalPoseOnModel(fixed, model);
    EvalSolveChains(model);
    EvalStepPhysics(model, pFirst != nullptr ? pFirst : &fixed);
    for (uint32_t i = 0; i < pLibrary->m_poses.GetLength(); ++i) {
        if (S3DModelPose* pPose = pLibrary->m_poses.GetAt(i)->m_value) {
            pPose->InvalidateBinding();
        }
    }
    fixed.InvalidateBinding();
}

// A pose evaluated on a model made of its names, and a key pose recorded
// from it.
inline void EvalPose(S3DModelPose& pose) {
    {
        S3DModelBuffer model;
        EvalModelForPose(model, pose);
        EvalPoseOnModel(pose, model);
        EvalSolveChains(model);
        EvalStepPhysics(model, &pose);
        pose.InvalidateBinding();
    }
    S3DModelPose recorded;
    recorded.m_metaInfo = pose.m_metaInfo;
    recorded.MergeStructure(pose);
    const double d = pose.m_metaInfo.m_duration / 1000.0;
    for (double t : {0.0, d * 0.37, d + 0.5}) {
        recorded.RecordPose(pose, 1.0, t, t);
        recorded.RecordPose(pose, 0.5, t, t * 0.5);
    }
}

}  // namespace fuzz_scene
