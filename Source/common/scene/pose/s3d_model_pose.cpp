// The pose data model: records, tables, copying and adding.
#include "common/scene/pose/s3d_model_pose.h"

#include <cstring>

#include "common/scene/model/s3d_name_table.h"

namespace MirelGL {

// Copies pose records and edits the four name-sorted tables that own them. Clearing, copying and
// adding all drop m_boundModel, because the binding arrays run parallel to the tables by index and
// a changed table no longer matches them. The arrays themselves stay as they are, and the Apply
// operations return at once until BindModel has matched them again.
VSL_IMPLEMENT_DYNAMIC(S3DModelPose, "MirelGL::S3DModelPose", VSLObject)

// ------------------------------------------------------------ records

S3DModelPose::JointRest::JointRest(const JointRest& other) {
    // The member initialisers have run by now, so m_padding is already 0 and the copy stops just
    // short of it.
    std::memcpy(static_cast<void*>(this), &other, kMeaningfulBytes);
}

S3DModelPose::JointRest& S3DModelPose::JointRest::operator=(const JointRest& other) {
    // memcpy may not be given overlapping ranges, so self-assignment is skipped.
    if (this != &other) {
        std::memcpy(static_cast<void*>(this), &other, kMeaningfulBytes);
    }
    return *this;
}

S3DModelPose::Morphing::Morphing(const Morphing& other)
    : m_disabled(other.m_disabled), m_target(other.m_target), m_weights(other.m_weights) {
    m_entries.InsertCopies(0, other.m_entries);
}

// The resolved pointers are not owned: both records name the same materials until a later
// BindModel looks them up again.
S3DModelPose::MaterialSelector::MaterialSelector(const MaterialSelector& other)
    : m_disabled(other.m_disabled),
      m_resolvedMaterials(other.m_resolvedMaterials),
      m_sequence(other.m_sequence) {
    m_materialNames.InsertCopies(0, other.m_materialNames);
}

// ------------------------------------------------------------ life

S3DModelPose::S3DModelPose() = default;

S3DModelPose::~S3DModelPose() {
    m_jointBindings.FreeStorage();
    m_meshSelectorBindings.FreeStorage();
    m_materialSelectorBindings.FreeStorage();
    m_morphBindings.SetLength(0);
    m_joints.RemoveAll();
    m_morphings.RemoveAll();
    m_meshSelectors.RemoveAll();
    m_materialSelectors.RemoveAll();
}

void S3DModelPose::ClearPose() {
    // This has to go with emptying the tables: m_playback still points at the deleted joints, and
    // ApplyJointAnimation reads it only while m_boundModel matches.
    m_boundModel = nullptr;
    m_metaInfo = MetaInfo();
    m_joints.RemoveAll();
    m_morphings.RemoveAll();
    m_meshSelectors.RemoveAll();
    m_materialSelectors.RemoveAll();
}

void S3DModelPose::CopyFrom(const S3DModelPose& other) {
    // Copying a pose onto itself leaves the tables alone but still forgets the binding, as a copy
    // from another pose does.
    if (this == &other) {
        m_boundModel = nullptr;
        return;
    }
    m_metaInfo = other.m_metaInfo;
    m_joints = other.m_joints;
    m_morphings = other.m_morphings;
    m_meshSelectors = other.m_meshSelectors;
    m_materialSelectors = other.m_materialSelectors;
    m_boundModel = nullptr;
}

// ------------------------------------------------------------ adding

S3DModelPose::Joint* S3DModelPose::AddJoint(const char16_t* pwszName, Joint* pJoint) {
    // An insertion shifts the entries behind it, so m_jointBindings would no longer match by
    // index. The binding is dropped even when the insertion then fails.
    m_boundModel = nullptr;
    const int32_t i = s3dInsertBeforeEqual(m_joints, pwszName, pJoint);
    // Adding "arm" to a table of "arm" and "leg" gives index 0 and moves the older "arm" to 1, so
    // this reads back the new record.
    return i >= 0 ? m_joints.GetAt(static_cast<uint32_t>(i))->m_value : nullptr;
}

S3DModelPose::Morphing* S3DModelPose::AddMorphing(const char16_t* pwszName, Morphing* pMorphing) {
    m_boundModel = nullptr;
    const int32_t i = s3dInsertBeforeEqual(m_morphings, pwszName, pMorphing);
    return i >= 0 ? m_morphings.GetAt(static_cast<uint32_t>(i))->m_value : nullptr;
}

S3DModelPose::MeshSelector* S3DModelPose::AddMeshSelector(const char16_t* pwszName,
                                                          MeshSelector* pSelector) {
    m_boundModel = nullptr;
    const int32_t i = s3dInsertBeforeEqual(m_meshSelectors, pwszName, pSelector);
    return i >= 0 ? m_meshSelectors.GetAt(static_cast<uint32_t>(i))->m_value : nullptr;
}

S3DModelPose::MaterialSelector* S3DModelPose::AddMaterialSelector(const char16_t* pwszName,
                                                                  MaterialSelector* pSelector) {
    m_boundModel = nullptr;
    const int32_t i = s3dInsertBeforeEqual(m_materialSelectors, pwszName, pSelector);
    return i >= 0 ? m_materialSelectors.GetAt(static_cast<uint32_t>(i))->m_value : nullptr;
}

}  // namespace MirelGL
