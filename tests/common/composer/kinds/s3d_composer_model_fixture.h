// A small skinned model for the composer kinds' tests: one triangle mesh in
// the group "face", the material "red", a bone chain arm -> fore -> hand
// (2 and 1.5 along y) beside a bone "tail", and two poses: "bend" turns
// "fore" 90 degrees about z and selects "red" for "face"; "wave" turns
// "arm" 60 degrees about x.
#pragma once

#include <cmath>

#include "common/graphics/s3d/s3d_material.h"
#include "common/scene/model/s3d_model_bone_space.h"
#include "common/scene/model/s3d_model_buffer.h"
#include "common/scene/model/s3d_model_library.h"
#include "common/scene/pose/s3d_model_pose.h"
#include "common/system/s_string.h"

namespace composer_model_test {

using namespace MirelGL;

inline S3DModelBoneSpace* AddBone(S3DModelBuffer& model, S3DModelBoneSpace* pParent,
                                  const char16_t* pwszName, const S3DVector& position) {
    auto* pBone = new S3DModelBoneSpace();
    pBone->m_modelBuffer = &model;
    if (pParent != nullptr) {
        pParent->AddSpace(pBone);
    } else {
        model.m_rootSpace.AddSpace(pBone);
    }
    pBone->m_position = position;
    model.m_bones.SetAt(pwszName, pBone);
    return pBone;
}

// A pose turning one joint by the angle about the axis (both frames).
inline S3DModelPose* TurnPose(const char16_t* pwszJoint, const S3DVector& axis, double rAngle) {
    auto* pPose = new S3DModelPose();
    pPose->m_metaInfo.m_duration = 1000;
    auto* pJoint = new S3DModelPose::Joint();
    const double s = std::sin(rAngle / 2);
    const S3DQuaternion q(std::cos(rAngle / 2), axis.x * s, axis.y * s, axis.z * s);
    pJoint->m_rotationTrack.AddElement(S3DQuaternion(1, 0, 0, 0));
    pJoint->m_rotationTrack.AddElement(q);
    pPose->AddJoint(pwszJoint, pJoint);
    return pPose;
}

// The model (owned by the caller); its red material through pRed.
inline S3DModelBuffer* MakeArmModel(S3DMaterial** ppRed = nullptr) {
    auto* pModel = new S3DModelBuffer();
    const S3DFloatVector4 p[3] = {{0, 0, 0, 0}, {1, 0, 0, 0}, {0, 1, 0, 0}};
    const uint32_t idx[3] = {0, 1, 2};
    pModel->AddIndexedTriangleList(nullptr, 0, 1, 3, p, nullptr, nullptr, nullptr, idx);
    auto* pGroup = new S3DModelBuffer::MeshGroup();
    pGroup->m_meshCount = 1;
    pModel->m_meshGroups.SetAt(u"face", pGroup);
    auto* pRed = new S3DMaterial();
    pModel->m_materialLibrary.AddMaterial(u"red", pRed);
    if (ppRed != nullptr) {
        *ppRed = pRed;
    }
    S3DModelBoneSpace* pArm = AddBone(*pModel, nullptr, u"arm", {0.5, -1.0, 0.25});
    S3DModelBoneSpace* pFore = AddBone(*pModel, pArm, u"fore", {0, 2, 0});
    AddBone(*pModel, pFore, u"hand", {0, 1.5, 0});
    AddBone(*pModel, nullptr, u"tail", {0, 0, -1});
    pArm->m_handle = {0, 2, 0};
    pFore->m_handle = {0, 1.5, 0};

    S3DModelPose* pBend = TurnPose(u"fore", {0, 0, 1}, 1.5707963267948966);
    auto* pSelector = new S3DModelPose::MaterialSelector();
    pSelector->m_materialNames.Add(new SSystem::SString(u"red"));
    pSelector->m_sequence.AddElement(0);
    pBend->AddMaterialSelector(u"face", pSelector);
    pModel->m_poseLibrary.AddPose(u"bend", pBend);
    S3DModelPose* pWave = TurnPose(u"arm", {1, 0, 0}, 1.0471975511965976);
    auto* pWaveSelector = new S3DModelPose::MaterialSelector();
    pWaveSelector->m_materialNames.Add(new SSystem::SString(u"red"));
    pWaveSelector->m_sequence.AddElement(0);
    pWave->AddMaterialSelector(u"face", pWaveSelector);
    pModel->m_poseLibrary.AddPose(u"wave", pWave);
    return pModel;
}

inline S3DVector BoneOrigin(S3DModelBuffer& model, const char16_t* pwszName) {
    S3DMatrix m;
    S3DVector t;
    model.FindBoneSpace(pwszName)->GetModelTransform(m, t);
    return t;
}

inline S3DMatrix BoneModelMatrix(S3DModelBuffer& model, const char16_t* pwszName) {
    S3DMatrix m;
    S3DVector t;
    model.FindBoneSpace(pwszName)->GetModelTransform(m, t);
    return m;
}

}  // namespace composer_model_test
