// A model-independent pose: named tracks that can be laid onto any skinned
// model whose bone, mesh-group and material names match. Four name-sorted
// tables (joints, morphings, mesh selectors, material selectors) that own
// their records, the meta information (duration, frame ratio) and the state
// of the binding to one model. An added entry goes in front of an entry of
// the same name; nothing is replaced.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/base/vsl_object.h"
#include "common/scene/model/s3d_model_buffer.h"
#include "common/scene/s3d_math.h"
#include "common/system/s_array.h"
#include "common/system/s_sort_array.h"
#include "common/system/s_string.h"
#include "platform/core/qgx_export.h"

namespace SSystem {
class SChunkFile;
class SFileInterface;
class SXMLDocument;
}  // namespace SSystem

namespace MirelGL {

class S3DMaterial;

class QGX_EXPORT S3DModelPose : public VSLObject {
    VSL_DECLARE_DYNAMIC(S3DModelPose)
public:
    // Three words, laid out as in the binary pose file.
    struct MetaInfo {
        uint32_t m_reserved = 0;
        uint32_t m_duration = 0;    // milliseconds
        uint32_t m_frameRatio = 0;  // frames a second, 16.16
    };

    // The rest values of a joint: 192 bytes, of which 188 are meaningful;
    // the first 112 (rotation to z rotation) are the short form.
    struct QGX_EXPORT JointRest {
        static constexpr size_t kMeaningfulBytes = 188;
        static constexpr size_t kShortFormBytes = 112;

        S3DQuaternion m_rotation;  // w, x, y, z
        double m_zoom[3] = {1.0, 1.0, 1.0};
        double m_offset[3] = {0.0, 0.0, 0.0};
        double m_boneHandle[3] = {0.0, 0.0, 0.0};
        double m_zRotation = 0.0;
        double m_physBlend = 1.0;
        uint32_t m_flags = 0;  // bit 0: the original matrix is present
        float m_originalMatrix[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
        uint32_t m_padding = 0;

        JointRest() = default;
        // Copies the 188 meaningful bytes; the padding stays.
        JointRest(const JointRest& other);
        JointRest& operator=(const JointRest& other);
    };

    struct QGX_EXPORT Joint {
        JointRest m_rest;
        bool m_disabled = false;
        SSystem::SArray<float> m_matrixTrack;  // 16 a frame
        SSystem::SArray<S3DQuaternion> m_rotationTrack;
        SSystem::SArray<S3DVector> m_offsetTrack;
        SSystem::SArray<S3DVector> m_zoomTrack;
        SSystem::SArray<float> m_physBlendTrack;
    };

    struct QGX_EXPORT Morphing {
        bool m_disabled = false;
        SSystem::SString m_target;
        SSystem::SObjectArray<SSystem::SString> m_entries;
        SSystem::SArray<float> m_weights;  // frame-major

        Morphing() = default;
        Morphing(const Morphing& other);
        Morphing& operator=(const Morphing&) = delete;
    };

    struct QGX_EXPORT MeshSelector {
        bool m_disabled = false;
        bool m_visible = false;
        SSystem::SArray<uint8_t> m_sequence;
    };

    struct QGX_EXPORT MaterialSelector {
        bool m_disabled = false;
        SSystem::SObjectArray<SSystem::SString> m_materialNames;
        SSystem::SPointerArray<S3DMaterial> m_resolvedMaterials;  // not owned
        SSystem::SArray<uint32_t> m_sequence;

        MaterialSelector() = default;
        MaterialSelector(const MaterialSelector& other);
        MaterialSelector& operator=(const MaterialSelector&) = delete;
    };

    // The binding of one morphing to a mesh of the bound model.
    struct QGX_EXPORT MorphBinding {
        uint32_t m_activePairs = 0;
        int32_t m_targetIndex = -1;
        SSystem::SArray<int32_t> m_targetIndices;
        SSystem::SArray<float> m_weights;
        S3DModelBuffer::MeshGroup* m_meshGroup = nullptr;    // not owned
        S3DModelBuffer::MeshRecord* m_meshRecord = nullptr;  // not owned
    };

    // Result of the time-to-frame mapping.
    struct FramePosition {
        int32_t m_lowerFrame = 0;
        int32_t m_upperFrame = 0;
        double m_fraction = 0.0;
    };

    S3DModelPose();
    S3DModelPose(const S3DModelPose&) = delete;
    S3DModelPose& operator=(const S3DModelPose&) = delete;
    // Frees the binding arrays and morph bindings, then the four tables.
    ~S3DModelPose() override;

    // The file operations (binary pose file and chunks).
    virtual int LoadPoseFile(const char16_t* pwszPath);
    virtual int LoadPoseStream(SSystem::SFileInterface* pFile);
    virtual int ReadPoseChunks(SSystem::SChunkFile* pFile);
    virtual int ReadMetaInfo(SSystem::SChunkFile* pFile);
    virtual int ReadJoints(SSystem::SChunkFile* pFile);
    virtual int ReadMorphings(SSystem::SChunkFile* pFile);
    virtual int ReadMeshSelectors(SSystem::SChunkFile* pFile);
    virtual int ReadMaterialSelectors(SSystem::SChunkFile* pFile);
    virtual int ReadOtherChunk(SSystem::SChunkFile* pFile);
    virtual int SavePoseFile(const char16_t* pwszPath);
    virtual int SavePoseStream(SSystem::SFileInterface* pFile);
    virtual int WritePoseChunks(SSystem::SChunkFile* pFile);
    virtual int WriteMetaInfo(SSystem::SChunkFile* pFile);
    virtual int WriteJoints(SSystem::SChunkFile* pFile);
    virtual int WriteMorphings(SSystem::SChunkFile* pFile);
    virtual int WriteMeshSelectors(SSystem::SChunkFile* pFile);
    virtual int WriteMaterialSelectors(SSystem::SChunkFile* pFile);

    // The XML pose form.
    int ReadXML(const SSystem::SXMLDocument& element);
    int WriteXML(SSystem::SXMLDocument& element);
    // One child element of the XML form each: 0 when it was taken, 1 when
    // it was dropped (no "id", or a short "quaternion" or "matrix3").
    virtual int ReadJointXML(SSystem::SXMLDocument& element);
    virtual int ReadMorphingXML(SSystem::SXMLDocument& element);
    virtual int ReadMeshSelectorXML(SSystem::SXMLDocument& element);
    virtual int ReadMaterialSelectorXML(SSystem::SXMLDocument& element);

    // A deep copy of the meta information and the four tables; the bound
    // model is forgotten.
    void CopyFrom(const S3DModelPose& other);
    // Forget the bound model, insert the record (owned from now on) in
    // front of an equal name and return the stored record (null when no
    // entry could be made: the record is deleted).
    Joint* AddJoint(const char16_t* pwszName, Joint* pJoint);
    Morphing* AddMorphing(const char16_t* pwszName, Morphing* pMorphing);
    MeshSelector* AddMeshSelector(const char16_t* pwszName, MeshSelector* pSelector);
    MaterialSelector* AddMaterialSelector(const char16_t* pwszName, MaterialSelector* pSelector);
    // Empties the four tables and the meta information.
    void ClearPose();

    S3DModelBuffer* GetBoundModel() const { return m_boundModel; }

    // Binding: resolves every joint, morphing and selector name against the
    // model once. Binding the bound model again does nothing unless the
    // model replaced its bones, meshes, mesh groups or materials since (its
    // generation moved on): then everything is resolved again.
    void BindModel(S3DModelBuffer* pModel);
    // Forgets the bound model and its bindings.
    void InvalidateBinding();

    // Evaluation. Times are seconds; every track spans the duration and
    // times outside it clamp to the first or last frame. The Apply
    // operations act only on the model the pose is bound to (and only while
    // that binding is current).
    void GetFramePosition(double rTime, FramePosition& p, uint32_t nFrames) const;
    // The joint at the time: the rotation and scale (or the matrix frame,
    // decomposed), the offset and the physics blend. T is a fresh transform.
    void SampleJoint(S3DDecomposedTransform& t, S3DVector& offset, double& rPhysBlend,
                     const Joint& joint, double rTime) const;
    // The frame position last mapped at one time and the frame count it was
    // mapped for: the joints of a pose mostly share their count, so one
    // mapping serves every joint sampled at that time.
    struct FrameMemo {
        uint32_t m_frames = 0;  // none yet (tracks of fewer than 2 frames are not mapped)
        FramePosition m_position;
    };
    // SampleJoint with the memo of earlier samples at the same time.
    void SampleJoint(S3DDecomposedTransform& t, S3DVector& offset, double& rPhysBlend,
                     const Joint& joint, double rTime, FrameMemo& memo) const;
    void ApplyJointAnimation(double rWeight, double rTime, S3DModelBuffer* pModel);
    void ApplyMorphing(double rWeight, double rTime, S3DModelBuffer* pModel);
    void ApplyMeshSelector(double rTime, S3DModelBuffer* pModel);
    void ApplyMaterialSelector(double rTime, S3DModelBuffer* pModel);
    static void BindMorphTargets(MorphBinding& binding, const Morphing& morphing,
                                 const S3DModelBuffer::MeshRecord& mesh);
    void SampleMorphing(MorphBinding& binding, const Morphing& morphing, double rTime) const;
    // Dense arrays of n entries: target k - 1 with the binding's weight of
    // that target, 0 for the others.
    static void ExpandMorphWeights(int32_t* pTargets, float* pWeights, const MorphBinding& binding,
                                   uint32_t n);

    // Recording (key poses built from two poses).
    // Gives this pose an entry for everything the other animates; 0.
    int MergeStructure(const S3DModelPose& other);
    // Cuts morph weights and material sequences to their first frame.
    void ReduceToOneFrame();
    // Samples the source at the source time, blends it by the weight into
    // this pose's own state at the time and writes the frames at that time
    // (and the rest values when the time is 0); 0.
    int RecordPose(const S3DModelPose& source, double rWeight, double rTime, double rSourceTime);

    MetaInfo m_metaInfo;
    SSystem::SStrSortObjectArray<Joint> m_joints;
    SSystem::SStrSortObjectArray<Morphing> m_morphings;
    SSystem::SStrSortObjectArray<MeshSelector> m_meshSelectors;
    SSystem::SStrSortObjectArray<MaterialSelector> m_materialSelectors;
    S3DModelBuffer* m_boundModel = nullptr;  // not owned
    uint32_t m_boundGeneration = 0;          // the bound model's generation
    SSystem::SPointerArray<S3DModelBoneSpace> m_jointBindings;
    // The playback record of the binding: every joint that found its bone,
    // in table order, beside that bone, so that a frame walks one array
    // instead of the table's entries and the binding array. Made by
    // BindModel, emptied with the binding (the joint table changes only
    // through operations that forget the bound model).
    struct PlaybackJoint {
        S3DModelBoneSpace* m_bone;
        const Joint* m_joint;
    };
    SSystem::SArray<PlaybackJoint> m_playback;
    SSystem::SObjectArray<MorphBinding> m_morphBindings;
    SSystem::SPointerArray<S3DModelBuffer::MeshGroup> m_meshSelectorBindings;
    SSystem::SPointerArray<S3DModelBuffer::MeshGroup> m_materialSelectorBindings;
};
static_assert(sizeof(S3DModelPose::MetaInfo) == 12, "the meta information is three words");
static_assert(sizeof(S3DModelPose::JointRest) == 192, "the joint rest record is 192 bytes");
static_assert(offsetof(S3DModelPose::JointRest, m_physBlend) ==
                  S3DModelPose::JointRest::kShortFormBytes,
              "the short form ends with the z rotation");
static_assert(offsetof(S3DModelPose::JointRest, m_padding) ==
                  S3DModelPose::JointRest::kMeaningfulBytes,
              "188 meaningful bytes");

}  // namespace MirelGL
