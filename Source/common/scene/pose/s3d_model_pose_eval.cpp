// Pose binding and evaluation: names resolved once against a model, then
// tracks sampled at a time and blended by a weight into the model's bones,
// applied morphs, mesh visibility and mesh materials.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/scene/pose/s3d_model_pose.h"

namespace MirelGL {

namespace {

// Resolves a pose's names against one model, then samples its tracks at a time and writes the
// result into that model. BindModel fills arrays that run parallel to the tables and sets
// m_boundModel and m_boundGeneration last; the Apply operations check both and return if either
// differs. GetFramePosition turns a time into two frames and a fraction for every kind of track.
// Joints and morphs are mixed with the model's current state below kPoseFullWeight and written
// straight from the sample from there on, while mesh and material selectors switch without a
// weight.
constexpr double kPoseFullWeight = 0.99999999;
// Blended morph weights must exceed this to be handed to the model; values at or below it,
// negative ones included, are left out of the list.
constexpr double kPoseDropWeight = 1e-8;
// The number of joints ApplyJointAnimation collects before writing them. An odd value would make
// its loop over held[k] and held[k + 1] read past the end of the array.
constexpr uint32_t kPoseHeld = 4;  // even: written two at a time

}  // namespace

// ------------------------------------------------------------ binding

void S3DModelPose::BindMorphTargets(MorphBinding& binding, const Morphing& morphing,
                                    const S3DModelBuffer::MeshRecord& mesh) {
    // The morphing's own target is kept apart from its entries: SampleMorphing falls back on it,
    // at weight 1, when the morphing has no weights.
    binding.m_targetIndex = mesh.FindMorphName(morphing.m_target.GetText());
    const uint32_t n = morphing.m_entries.GetLength();
    binding.m_targetIndices.SetCount(n);
    // A failed resize shows only in the length, so it is checked before the loop writes by index.
    if (binding.m_targetIndices.GetLength() != n) {
        return;
    }
    for (uint32_t e = 0; e < n; ++e) {
        const SSystem::SString* pName = morphing.m_entries.GetAt(e);
        if (pName != nullptr) {
            binding.m_targetIndices[e] = mesh.FindMorphName(pName->GetText());
        }
    }
}

void S3DModelPose::BindModel(S3DModelBuffer* pModel) {
    if (pModel == nullptr) {
        return;
    }
    // The same pointer is not enough: a model that has replaced its bones, meshes, groups or
    // materials has a new generation, and the pointers resolved earlier may no longer hold.
    if (pModel == m_boundModel && pModel->GetGeneration() == m_boundGeneration) {
        return;
    }
    // Every array is brought to its size before any name is looked up, so a failed allocation is
    // found in one place below and no half-filled binding is left behind.
    const uint32_t nJoints = m_joints.GetLength();
    const uint32_t nMorphings = m_morphings.GetLength();
    const uint32_t nMeshSelectors = m_meshSelectors.GetLength();
    const uint32_t nMaterialSelectors = m_materialSelectors.GetLength();
    m_jointBindings.SetCount(nJoints);
    // Existing morph records are reused, with their buffers, and the array is trimmed or extended
    // to one record per morphing.
    if (m_morphBindings.GetLength() > nMorphings) {
        m_morphBindings.RemoveAt(nMorphings, m_morphBindings.GetLength() - nMorphings);
    }
    while (m_morphBindings.GetLength() < nMorphings) {
        const uint32_t nOld = m_morphBindings.GetLength();
        auto* p = new MorphBinding();
        m_morphBindings.Add(p);
        // An unchanged length means the array did not take the record, so it is still owned here
        // and has to be deleted. The break then leads to the length check below.
        if (m_morphBindings.GetLength() == nOld) {
            delete p;
            break;
        }
    }
    m_meshSelectorBindings.SetCount(nMeshSelectors);
    m_materialSelectorBindings.SetCount(nMaterialSelectors);
    m_playback.SetCount(0);
    // Room for every joint is reserved up front, so the AddElement calls below stay within the
    // capacity that is checked next.
    m_playback.Reserve(nJoints);
    if (m_jointBindings.GetLength() != nJoints || m_playback.GetCapacity() < nJoints ||
        m_morphBindings.GetLength() != nMorphings ||
        m_meshSelectorBindings.GetLength() != nMeshSelectors ||
        m_materialSelectorBindings.GetLength() != nMaterialSelectors) {
        InvalidateBinding();
        return;
    }

    for (uint32_t i = 0; i < nJoints; ++i) {
        const auto* e = m_joints.GetAt(i);
        S3DModelBoneSpace* pBone = pModel->FindBoneSpace(e->m_strName.GetText());
        // The fallback applies only when no bone bears that name, so a real bone called "@local"
        // takes precedence over the model's local space.
        if (pBone == nullptr && e->m_strName.CompareText(u"@local") == 0) {
            pBone = &pModel->m_localSpace;
        }
        // A missing bone is stored as null, which keeps this array in step with the joint table.
        // m_playback has no such gaps and so cannot be indexed by table position.
        m_jointBindings[i] = pBone;
        if (pBone != nullptr && e->m_value != nullptr) {
            m_playback.AddElement(PlaybackJoint{pBone, e->m_value});
        }
    }

    SSystem::SStrSortObjectArray<S3DModelBuffer::MeshGroup>* pGroups = pModel->GetMeshGroups();
    for (uint32_t i = 0; i < nMorphings; ++i) {
        MorphBinding* b = m_morphBindings.GetAt(i);
        if (b == nullptr) {
            continue;
        }
        // The record may come from an earlier binding, so both pointers are cleared before the
        // checks that can leave the loop early. Otherwise ApplyMorphing would go on using the old
        // model's mesh.
        b->m_meshGroup = nullptr;
        b->m_meshRecord = nullptr;
        const auto* e = m_morphings.GetAt(i);
        if (e->m_value == nullptr) {
            continue;
        }
        S3DModelBuffer::MeshGroup* pGroup = pGroups->Lookup(e->m_strName.GetText());
        if (pGroup == nullptr) {
            continue;
        }
        // A morphing is named after a mesh group but acts on the group's first mesh alone, so its
        // morph names are looked up there.
        S3DModelBuffer::MeshRecord* pMesh = pModel->m_meshes.GetAt(pGroup->m_firstMesh);
        if (pMesh == nullptr) {
            continue;
        }
        b->m_meshGroup = pGroup;
        b->m_meshRecord = pMesh;
        BindMorphTargets(*b, *e->m_value, *pMesh);
    }

    for (uint32_t i = 0; i < nMeshSelectors; ++i) {
        // A name without a group leaves null here, and ApplyMeshSelector passes over it.
        m_meshSelectorBindings[i] = pGroups->Lookup(m_meshSelectors.GetAt(i)->m_strName.GetText());
    }

    S3DMaterialLibrary* pMaterials = pModel->GetMaterialLibrary();
    for (uint32_t i = 0; i < nMaterialSelectors; ++i) {
        const auto* e = m_materialSelectors.GetAt(i);
        S3DModelBuffer::MeshGroup* pGroup = pGroups->Lookup(e->m_strName.GetText());
        m_materialSelectorBindings[i] = pGroup;
        MaterialSelector* pSelector = e->m_value;
        if (pGroup == nullptr || pSelector == nullptr) {
            continue;
        }
        const uint32_t nNames = pSelector->m_materialNames.GetLength();
        if (pSelector->m_resolvedMaterials.GetLength() < nNames) {
            pSelector->m_resolvedMaterials.SetCount(nNames);
        }
        // The second limit matters when SetCount could not grow the list: the names that fit are
        // still resolved and the rest are left out.
        for (uint32_t k = 0; k < nNames && k < pSelector->m_resolvedMaterials.GetLength(); ++k) {
            const SSystem::SString* pName = pSelector->m_materialNames.GetAt(k);
            pSelector->m_resolvedMaterials[k] =
                pName != nullptr ? pMaterials->FindMaterial(pName->GetText()) : nullptr;
        }
    }
    // Set last, since the Apply operations take these two values as the sign that every array
    // above is complete.
    m_boundModel = pModel;
    m_boundGeneration = pModel->GetGeneration();
}

// Goes further than the operations that merely reset m_boundModel: it also frees the arrays and
// the material pointers held inside the selectors. BindModel calls it when an array could not be
// sized.
void S3DModelPose::InvalidateBinding() {
    m_boundModel = nullptr;
    m_jointBindings.FreeStorage();
    m_playback.FreeStorage();
    m_meshSelectorBindings.FreeStorage();
    m_materialSelectorBindings.FreeStorage();
    m_morphBindings.SetLength(0);
    for (uint32_t i = 0; i < m_materialSelectors.GetLength(); ++i) {
        if (MaterialSelector* p = m_materialSelectors.GetAt(i)->m_value) {
            p->m_resolvedMaterials.FreeStorage();
        }
    }
}

// ------------------------------------------------------------ sampling

void S3DModelPose::GetFramePosition(double rTime, FramePosition& p, uint32_t nFrames) const {
    p = FramePosition();
    // Without frames there is nothing to map, and nFrames - 1 below would wrap round to the
    // largest 32-bit value.
    if (nFrames == 0) {
        return;
    }
    // frame positions are 32-bit: a count past 2^31 (a recording grid of
    // a long duration at a high frame ratio) maps as 2^31 frames
    const uint32_t nLast = std::min<uint32_t>(nFrames - 1, INT32_MAX);
    double x = 0.0;
    // The frames span the whole duration, the last one lying at its end. With a duration of 2000
    // and 5 frames, 0.75 s gives 750 / 2000 * 4 = 1.5, hence frames 1 and 2 at fraction 0.5. A
    // duration of 0 keeps x at 0 and avoids the division.
    if (m_metaInfo.m_duration != 0) {
        x = rTime * 1000.0 / static_cast<double>(m_metaInfo.m_duration) *
            static_cast<double>(nLast);
    }
    // A NaN would fail both comparisons below and reach the conversion to int32_t, which is
    // undefined for it. It can arise from an infinite time multiplied by an nLast of 0.
    if (std::isnan(x)) {
        x = 0.0;
    }
    const double i = std::floor(x);
    // Times at or past the end settle on the last frame. This also keeps m_upperFrame within the
    // track: below this point i is less than nLast, so i + 1 is at most nLast.
    if (i >= static_cast<double>(nLast)) {
        p.m_lowerFrame = p.m_upperFrame = static_cast<int32_t>(nLast);
        p.m_fraction = 0.0;
    } else if (i < 0.0) {
        // (0, 0, 0)
    } else {
        p.m_lowerFrame = static_cast<int32_t>(i);
        p.m_upperFrame = p.m_lowerFrame + 1;
        p.m_fraction = x - i;
    }
}

namespace {

// The body of SampleJoint, inlined into the per-frame loop of
// ApplyJointAnimation so that the sampling of one joint overlaps the next.
[[gnu::always_inline]] inline void PoseSampleJoint(const S3DModelPose& pose,
                                                   S3DDecomposedTransform& t, S3DVector& offset,
                                                   double& rPhysBlend,
                                                   const S3DModelPose::Joint& joint, double rTime,
                                                   S3DModelPose::FrameMemo& memo) {
    // tracks mostly share their frame count: the position is mapped again
    // only when the count differs from the one mapped last
    const S3DModelPose::FramePosition& p = memo.m_position;
    // p refers to the memo, so each track must call this with its own frame count before reading
    // p. A rotation track of 31 frames followed by a zoom track of 61 maps twice; equal counts map
    // once. The time is not compared, so a memo must not be carried over to another time.
    auto map = [&](uint32_t nFrames) {
        if (nFrames != memo.m_frames) {
            pose.GetFramePosition(rTime, memo.m_position, nFrames);
            memo.m_frames = nFrames;
        }
    };
    // Whole frames only: 40 floats make 2 frames and the last 8 are ignored.
    const uint32_t nMatrixFrames = joint.m_matrixTrack.GetLength() / 16;
    // A matrix track of at least two frames takes the place of rotation, zoom and offset together.
    // A shorter one is ignored and the separate tracks are used.
    if (nMatrixFrames >= 2) {
        map(nMatrixFrames);
        // Only the lower frame is read, so matrix tracks step from frame to frame and are not
        // interpolated.
        const float* f = joint.m_matrixTrack.GetData() + size_t(p.m_lowerFrame) * 16;
        double a[16];
        for (int k = 0; k < 16; ++k) {
            a[k] = f[k];
        }
        // Dividing by the last element brings the matrix to a bottom-right value of 1: with a[15]
        // = 2, an a[3] of 6 becomes an x offset of 3.
        double d = 1.0 / a[15];
        if (a[15] == 0.0 || !std::isfinite(d)) {
            d = 1.0;  // no projective part to divide out
        }
        S3DMatrix m;
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c) {
                m.m[r][c] = a[r * 4 + c] * d;
            }
        }
        // Rotation and scale come out of the 3 x 3 part; the translation is in the fourth column,
        // elements 3, 7 and 11.
        t.Decompose(m);
        offset = S3DVector(a[3] * d, a[7] * d, a[11] * d);
    } else {
        const uint32_t nRotations = joint.m_rotationTrack.GetLength();
        // One key is not treated as a track: with fewer than two frames the rest value is used,
        // here and for zoom, offset and physics blend.
        if (nRotations >= 2) {
            map(nRotations);
            const S3DQuaternion& a = joint.m_rotationTrack[uint32_t(p.m_lowerFrame)];
            const S3DQuaternion& b = joint.m_rotationTrack[uint32_t(p.m_upperFrame)];
            const double f = p.m_fraction;
            S3DQuaternion q(a.w + (b.w - a.w) * f, a.x + (b.x - a.x) * f, a.y + (b.y - a.y) * f,
                            a.z + (b.z - a.z) * f);
            const double len = std::sqrt(q.w * q.w + q.x * q.x + q.y * q.y + q.z * q.z);
            // Mixing the components shortens the quaternion, so it is scaled back to length 1.
            // Halfway between q and -q the sum is 0, and dividing by that length would give NaN;
            // such a result stays as mixed.
            if (len >= 1e-10) {
                const double r = 1.0 / len;
                q = S3DQuaternion(q.w * r, q.x * r, q.y * r, q.z * r);
            }
            t.m_rotation = q;
        } else {
            t.m_rotation = joint.m_rest.m_rotation;
        }
        const uint32_t nZooms = joint.m_zoomTrack.GetLength();
        if (nZooms >= 2) {
            map(nZooms);
            const S3DVector& a = joint.m_zoomTrack[uint32_t(p.m_lowerFrame)];
            const S3DVector& b = joint.m_zoomTrack[uint32_t(p.m_upperFrame)];
            t.m_scale[0] = a.x + (b.x - a.x) * p.m_fraction;
            t.m_scale[1] = a.y + (b.y - a.y) * p.m_fraction;
            t.m_scale[2] = a.z + (b.z - a.z) * p.m_fraction;
        } else {
            for (int k = 0; k < 3; ++k) {
                t.m_scale[k] = joint.m_rest.m_zoom[k];
            }
        }
        const uint32_t nOffsets = joint.m_offsetTrack.GetLength();
        if (nOffsets >= 2) {
            map(nOffsets);
            const S3DVector& a = joint.m_offsetTrack[uint32_t(p.m_lowerFrame)];
            const S3DVector& b = joint.m_offsetTrack[uint32_t(p.m_upperFrame)];
            offset = S3DVector(a.x + (b.x - a.x) * p.m_fraction, a.y + (b.y - a.y) * p.m_fraction,
                               a.z + (b.z - a.z) * p.m_fraction);
        } else {
            offset = S3DVector(joint.m_rest.m_offset[0], joint.m_rest.m_offset[1],
                               joint.m_rest.m_offset[2]);
        }
    }
    const uint32_t nBlends = joint.m_physBlendTrack.GetLength();
    if (nBlends >= 2) {
        map(nBlends);
        const float a = joint.m_physBlendTrack[uint32_t(p.m_lowerFrame)];
        const float b = joint.m_physBlendTrack[uint32_t(p.m_upperFrame)];
        // The difference is taken in single precision and only then widened, so rewriting this as
        // a weighted sum of doubles could change the last digits.
        rPhysBlend = a + static_cast<double>(b - a) * p.m_fraction;
    } else {
        rPhysBlend = joint.m_rest.m_physBlend;
    }
}

}  // namespace

void S3DModelPose::SampleJoint(S3DDecomposedTransform& t, S3DVector& offset, double& rPhysBlend,
                               const Joint& joint, double rTime) const {
    // A fresh memo holds a count of 0, which makes the first track of two or more frames map its
    // position.
    FrameMemo memo;
    SampleJoint(t, offset, rPhysBlend, joint, rTime, memo);
}

// The caller keeps one memo per time and passes it for joint after joint; after a change of time
// or duration it needs a new one, since only the frame count is compared.
void S3DModelPose::SampleJoint(S3DDecomposedTransform& t, S3DVector& offset, double& rPhysBlend,
                               const Joint& joint, double rTime, FrameMemo& memo) const {
    PoseSampleJoint(*this, t, offset, rPhysBlend, joint, rTime, memo);
}

void S3DModelPose::SampleMorphing(MorphBinding& binding, const Morphing& morphing,
                                  double rTime) const {
    const uint32_t nWeights = morphing.m_weights.GetLength();
    if (nWeights != 0) {
        const uint32_t m = morphing.m_entries.GetLength();
        // The weights are stored frame after frame, so 12 weights for 4 entries are 3 frames.
        // Without entries the division is avoided and nPairs comes out as 0, leaving nothing to
        // apply.
        const uint32_t nFrames = m != 0 ? nWeights / m : nWeights;
        // fewer weights than entries (a cut weight list, entries added
        // after it) are one partial frame: only the entries it holds pair
        const uint32_t nPairs = nFrames != 0 ? m : nWeights;
        FramePosition p;
        GetFramePosition(rTime, p, nFrames);
        // The buffer only grows here. It may hold more values than are current, and m_activePairs
        // says how many of them count.
        if (binding.m_weights.GetLength() < nPairs) {
            binding.m_weights.SetCount(nPairs);
            if (binding.m_weights.GetLength() < nPairs) {
                binding.m_activePairs = 0;
                return;
            }
        }
        // For a partial frame GetFramePosition got 0 frames and returned zeros, so both pointers
        // stand at the start. With 3 weights for 5 entries, exactly those 3 are read.
        const float* r0 = morphing.m_weights.GetData() + size_t(p.m_lowerFrame) * m;
        const float* r1 = morphing.m_weights.GetData() + size_t(p.m_upperFrame) * m;
        for (uint32_t e = 0; e < nPairs; ++e) {
            const float diff = r1[e] - r0[e];
            // Each entry is mixed between the two frames: from 0.2 to 0.6 at fraction 0.25 it gets
            // 0.3.
            binding.m_weights[e] =
                static_cast<float>(static_cast<double>(diff) * p.m_fraction + r0[e]);
        }
        binding.m_activePairs = nPairs;
        return;
    }
    // A morphing without weights is not animated: it becomes a single pair, its own target at full
    // weight, whatever the time.
    if (binding.m_targetIndices.GetLength() < 1) {
        binding.m_targetIndices.SetCount(1);
    }
    if (binding.m_weights.GetLength() < 1) {
        binding.m_weights.SetCount(1);
    }
    if (binding.m_targetIndices.GetLength() < 1 || binding.m_weights.GetLength() < 1) {
        binding.m_activePairs = 0;
        return;
    }
    binding.m_targetIndices[0] = binding.m_targetIndex;
    binding.m_weights[0] = 1.0f;
    binding.m_activePairs = 1;
}

void S3DModelPose::ExpandMorphWeights(int32_t* pTargets, float* pWeights,
                                      const MorphBinding& binding, uint32_t n) {
    for (uint32_t k = 0; k < n; ++k) {
        // Slot k stands for target k - 1, so slot 0 holds index -1 and the named targets start at
        // slot 1.
        pTargets[k] = static_cast<int32_t>(k) - 1;
        pWeights[k] = 0.0f;
    }
    // The pair count can exceed either list if a resize failed, so the shortest of the three sets
    // the limit.
    const uint32_t nPairs = std::min({binding.m_activePairs, binding.m_targetIndices.GetLength(),
                                      binding.m_weights.GetLength()});
    for (uint32_t i = 0; i < nPairs; ++i) {
        // The unsigned sum makes one comparison enough: -1 wraps to slot 0, 3 becomes slot 4, and
        // -2 becomes the largest 32-bit value and is rejected. If two pairs name the same target,
        // the later one replaces the earlier.
        const uint32_t k = static_cast<uint32_t>(binding.m_targetIndices[i]) + 1u;
        if (k < n) {
            pWeights[k] = binding.m_weights[i];
        }
    }
}

// ------------------------------------------------------------ applying

namespace {

// A joint of the common kind at full weight (rotation, zoom and offset
// tracks of one frame count, no matrix or blend track), sampled up to the
// normalisation of its rotation.
struct PoseFullJoint {
    S3DModelBoneSpace* m_bone;
    double m_q[4];  // w, x, y, z: the mixed rotation, not yet normalised
    // The squared length; the square root is left to the write step, where two joints can share
    // it.
    double m_length2;
    double m_scale[3];
    S3DVector m_offset;
    double m_physBlend;
};

// Needs all three tracks to have the frame count that p was mapped for, as both frame indices are
// used without a check. It leaves the bone untouched, so several joints can be mixed before any is
// written.
[[gnu::always_inline]] inline void PoseMixFullJoint(PoseFullJoint& j, S3DModelBoneSpace* pBone,
                                                    const S3DModelPose::Joint& joint,
                                                    const S3DModelPose::FramePosition& p) {
    const uint32_t lo = uint32_t(p.m_lowerFrame), hi = uint32_t(p.m_upperFrame);
    const double f = p.m_fraction;
    const S3DQuaternion& a = joint.m_rotationTrack[lo];
    const S3DQuaternion& b = joint.m_rotationTrack[hi];
    const double w = a.w + (b.w - a.w) * f, x = a.x + (b.x - a.x) * f;
    const double y = a.y + (b.y - a.y) * f, z = a.z + (b.z - a.z) * f;
    j.m_bone = pBone;
    j.m_q[0] = w;
    j.m_q[1] = x;
    j.m_q[2] = y;
    j.m_q[3] = z;
    j.m_length2 = w * w + x * x + y * y + z * z;
    const S3DVector& za = joint.m_zoomTrack[lo];
    const S3DVector& zb = joint.m_zoomTrack[hi];
    j.m_scale[0] = za.x + (zb.x - za.x) * f;
    j.m_scale[1] = za.y + (zb.y - za.y) * f;
    j.m_scale[2] = za.z + (zb.z - za.z) * f;
    const S3DVector& oa = joint.m_offsetTrack[lo];
    const S3DVector& ob = joint.m_offsetTrack[hi];
    j.m_offset =
        S3DVector(oa.x + (ob.x - oa.x) * f, oa.y + (ob.y - oa.y) * f, oa.z + (ob.z - oa.z) * f);
    // The blend track has fewer than two frames for joints of this kind, so the rest value
    // applies, as in PoseSampleJoint.
    j.m_physBlend = joint.m_rest.m_physBlend;
}

// The rest of the joint once its rotation's length is known: the rotation
// normalised (left as mixed when shorter than 1e-10), composed with the
// scale into the bone, the offset and the physics weight written.
[[gnu::always_inline]] inline void PoseWriteFullJoint(const PoseFullJoint& j, double len, double r,
                                                      double rWeight) {
    double w = j.m_q[0], x = j.m_q[1], y = j.m_q[2], z = j.m_q[3];
    // For a length of 0 the caller's r is infinite; this test keeps it from being used.
    if (len >= 1e-10) {
        w *= r;
        x *= r;
        y *= r;
        z *= r;
    }
    S3DModelBoneSpace* pBone = j.m_bone;
    s3dRotationScaleMatrix(pBone->m_matrix, w, x, y, z, j.m_scale);
    pBone->m_positionOffset = j.m_offset;
    // The same formula as on the other paths, so a weight just under 1 leaves a trace of the old
    // value and a weight of exactly 1 replaces it.
    pBone->m_physWeight = (1.0 - rWeight) * pBone->m_physWeight + j.m_physBlend * rWeight;
}

// The form for one joint, used for those left over when the held ones are written without a full
// set.
[[gnu::always_inline]] inline void PoseWriteFullJoint(const PoseFullJoint& j, double rWeight) {
    const double len = std::sqrt(j.m_length2);
    PoseWriteFullJoint(j, len, 1.0 / len, rWeight);
}

// Two joints whose roots and divisions go through the processor together
// (the same correctly rounded operations, two lanes at a time).
[[gnu::always_inline]] inline void PoseWriteFullJoints(const PoseFullJoint& a,
                                                       const PoseFullJoint& b, double rWeight) {
#if defined(__SSE2__)
    // _mm_set_pd takes the high lane first, so a lies in the low lane and b in the high one.
    const __m128d len = _mm_sqrt_pd(_mm_set_pd(b.m_length2, a.m_length2));
    const __m128d r = _mm_div_pd(_mm_set1_pd(1.0), len);
    PoseWriteFullJoint(a, _mm_cvtsd_f64(len), _mm_cvtsd_f64(r), rWeight);
    // unpackhi brings b's high lane down to where _mm_cvtsd_f64 reads. b is written after a, which
    // keeps table order when both name the same bone.
    PoseWriteFullJoint(b, _mm_cvtsd_f64(_mm_unpackhi_pd(len, len)),
                       _mm_cvtsd_f64(_mm_unpackhi_pd(r, r)), rWeight);
#else
    PoseWriteFullJoint(a, rWeight);
    PoseWriteFullJoint(b, rWeight);
#endif
}

}  // namespace

// Walks m_playback once, mixing into the bones or overwriting them depending on the weight. Each
// call starts from what the bones hold at that moment, so when several poses are applied in turn,
// their order affects the result.
void S3DModelPose::ApplyJointAnimation(double rWeight, double rTime, S3DModelBuffer* pModel) {
    // m_playback holds plain bone pointers, so it must not be read for another model or after the
    // bound one has moved on to a new generation.
    if (pModel == nullptr || pModel != m_boundModel ||
        pModel->GetGeneration() != m_boundGeneration) {
        return;
    }
    bool bWritten = false;
    FrameMemo memo;  // one time for every joint
    const uint32_t n = m_playback.GetLength();
    const PlaybackJoint* pRecord = m_playback.GetData();
    if (rWeight < kPoseFullWeight) {
        for (uint32_t i = 0; i < n; ++i) {
            S3DModelBoneSpace* pBone = pRecord[i].m_bone;
            const Joint& joint = *pRecord[i].m_joint;
            if (joint.m_disabled) {
                continue;
            }
            S3DDecomposedTransform t;
            S3DVector o;
            double b = 1.0;
            PoseSampleJoint(*this, t, o, b, joint, rTime, memo);
            // The bone's present matrix is taken apart so that rotation and scale can be
            // interpolated as such; mixing matrix elements directly would distort the rotation.
            S3DDecomposedTransform current;
            current.Decompose(pBone->m_matrix);
            S3DDecomposedTransform blended;
            blended.Interpolate(rWeight, current, t);
            // At weight 0.25 an offset going from 4 to 8 becomes 4 * 0.75 + 8 * 0.25 = 5. It must
            // be computed before m_positionOffset is overwritten below.
            o = pBone->m_positionOffset * (1.0 - rWeight) + o * rWeight;
            // a valid blend already holds its composed matrix
            if (blended.m_valid) {
                pBone->m_matrix = blended.m_matrix;
            } else {
                blended.Compose(pBone->m_matrix);
            }
            pBone->m_positionOffset = o;
            pBone->m_physWeight = (1.0 - rWeight) * pBone->m_physWeight + b * rWeight;
            bWritten = true;
        }
    } else {
        // Joints of the common kind are taken two at a time up to their
        // normalisation, then written in table order; any other joint
        // first writes the one held back, so bones shared by two joints
        // see the writes in the same order.
        PoseFullJoint held[kPoseHeld];
        uint32_t nHeld = 0;
        for (uint32_t i = 0; i < n; ++i) {
            S3DModelBoneSpace* pBone = pRecord[i].m_bone;
            const Joint& joint = *pRecord[i].m_joint;
            if (joint.m_disabled) {
                continue;
            }
            bWritten = true;
            const uint32_t nFrames = joint.m_rotationTrack.GetLength();
            // The memo starts at 0 frames, so the first joint with tracks takes the general path,
            // which maps the position; later joints of the same count can then use it directly.
            // Fewer than 32 matrix floats means fewer than two frames. If a joint leaves another
            // count in the memo, the next one goes the general way and maps again.
            if (nFrames == memo.m_frames && nFrames >= 2 &&
                joint.m_zoomTrack.GetLength() == nFrames &&
                joint.m_offsetTrack.GetLength() == nFrames &&
                joint.m_matrixTrack.GetLength() < 32 && joint.m_physBlendTrack.GetLength() < 2) {
                PoseMixFullJoint(held[nHeld], pBone, joint, memo.m_position);
                // Once the array is full it is written in pairs and emptied, so held[nHeld] is a
                // free slot whenever a joint is mixed.
                if (++nHeld == kPoseHeld) {
                    for (uint32_t k = 0; k < kPoseHeld; k += 2) {
                        PoseWriteFullJoints(held[k], held[k + 1], rWeight);
                    }
                    nHeld = 0;
                }
                continue;
            }
            // The joints waiting here come earlier in the table. Writing them after this one would
            // reverse the result for a shared bone, whose physics weight also builds on the
            // previous value.
            for (uint32_t k = 0; k < nHeld; ++k) {
                PoseWriteFullJoint(held[k], rWeight);
            }
            nHeld = 0;
            S3DDecomposedTransform t;
            S3DVector o;
            double b = 1.0;
            PoseSampleJoint(*this, t, o, b, joint, rTime, memo);
            t.Compose(pBone->m_matrix);
            pBone->m_positionOffset = o;
            pBone->m_physWeight = (1.0 - rWeight) * pBone->m_physWeight + b * rWeight;
        }
        // Up to three joints can still be waiting when the loop ends; without this the last bones
        // of the table would keep their old pose.
        for (uint32_t k = 0; k < nHeld; ++k) {
            PoseWriteFullJoint(held[k], rWeight);
        }
    }
    // UpdateBoneMatrices clears this flag once it has rebuilt the skinning matrices. If every
    // joint was disabled the bones are unchanged and the flag is left alone.
    if (bWritten) {
        pModel->m_bonesChanged = true;
    }
}

void S3DModelPose::ApplyMorphing(double rWeight, double rTime, S3DModelBuffer* pModel) {
    if (pModel == nullptr || pModel != m_boundModel ||
        pModel->GetGeneration() != m_boundGeneration) {
        return;
    }
    // Declared outside the loop so that their storage is reused from one morphing to the next.
    std::vector<int32_t> curTargets, newTargets;
    std::vector<float> curWeights, newWeights;
    std::vector<uint32_t> keptTargets;
    std::vector<float> keptWeights;
    const uint32_t nBindings = std::min(m_morphings.GetLength(), m_morphBindings.GetLength());
    for (uint32_t i = 0; i < nBindings; ++i) {
        MorphBinding* b = m_morphBindings.GetAt(i);
        const Morphing* pMorphing = m_morphings.GetAt(i)->m_value;
        if (b == nullptr || b->m_meshGroup == nullptr || b->m_meshRecord == nullptr ||
            pMorphing == nullptr || pMorphing->m_disabled) {
            continue;
        }
        const uint32_t nMesh = b->m_meshGroup->m_firstMesh;
        SampleMorphing(*b, *pMorphing, rTime);
        // Both lists must cover the active pairs, since the full-weight path below passes their
        // raw pointers with that count. If one cannot grow, the morphing is skipped.
        if (b->m_targetIndices.GetLength() < b->m_activePairs) {
            b->m_targetIndices.SetCount(b->m_activePairs);
        }
        if (b->m_weights.GetLength() < b->m_activePairs) {
            b->m_weights.SetCount(b->m_activePairs);
        }
        if (b->m_targetIndices.GetLength() < b->m_activePairs ||
            b->m_weights.GetLength() < b->m_activePairs) {
            continue;
        }
        if (rWeight < kPoseFullWeight) {
            // One slot for each morph name of the mesh, plus slot 0 for index -1.
            const uint32_t n = b->m_meshRecord->m_morphNames.GetLength() + 1;
            curTargets.resize(n);
            curWeights.resize(n);
            newTargets.resize(n);
            newWeights.resize(n);
            for (uint32_t k = 0; k < n; ++k) {
                curTargets[k] = static_cast<int32_t>(k) - 1;
                curWeights[k] = 0.0f;
            }
            for (uint32_t k = 0; k < n; ++k) {
                uint32_t nTarget = 0;
                float rApplied = 0.0f;
                // The model's current pairs are read one by one until it reports no more, at most
                // n of them. Targets it does not list keep the weight 0 set above.
                if (pModel->GetMorphingApplication(nMesh, &nTarget, &rApplied, k) != 0) {
                    break;
                }
                // The unsigned sum wraps index -1 to slot 0 and rejects targets beyond the mesh's
                // names, as in ExpandMorphWeights.
                if (nTarget + 1u < n) {
                    curWeights[nTarget + 1u] = rApplied;
                }
            }
            ExpandMorphWeights(newTargets.data(), newWeights.data(), *b, n);
            const float w = static_cast<float>(rWeight);
            keptTargets.clear();
            keptWeights.clear();
            for (uint32_t k = 0; k < n; ++k) {
                // With both sides in the same slots, a target that one of them lacks fades in or
                // out: 0.8 now and 0 in the pose gives 0.6 at weight 0.25.
                const float v = curWeights[k] + (newWeights[k] - curWeights[k]) * w;
                if (static_cast<double>(v) > kPoseDropWeight) {
                    // Back from slot to target: slot 0 becomes the unsigned form of -1.
                    keptTargets.push_back(k - 1u);
                    keptWeights.push_back(v);
                }
            }
            pModel->SetMorphingApplication(nMesh, keptTargets.data(), keptWeights.data(),
                                           static_cast<uint32_t>(keptTargets.size()));
        } else {
            // At full weight the current application need not be read and the sampled pairs go on
            // unchanged, small weights included. The cast passes signed indices as unsigned, so -1
            // arrives as the largest 32-bit value.
            pModel->SetMorphingApplication(
                nMesh, reinterpret_cast<const uint32_t*>(b->m_targetIndices.GetData()),
                b->m_weights.GetData(), b->m_activePairs);
        }
    }
}

void S3DModelPose::ApplyMeshSelector(double rTime, S3DModelBuffer* pModel) {
    if (pModel == nullptr || pModel != m_boundModel ||
        pModel->GetGeneration() != m_boundGeneration) {
        return;
    }
    const uint32_t n = std::min(m_meshSelectors.GetLength(), m_meshSelectorBindings.GetLength());
    for (uint32_t i = 0; i < n; ++i) {
        const S3DModelBuffer::MeshGroup* pGroup = m_meshSelectorBindings[i];
        const MeshSelector* pSelector = m_meshSelectors.GetAt(i)->m_value;
        if (pGroup == nullptr || pSelector == nullptr || pSelector->m_disabled) {
            continue;
        }
        const int32_t nEnd = static_cast<int32_t>(pGroup->m_firstMesh + pGroup->m_meshCount);
        const uint32_t nLength = pSelector->m_sequence.GetLength();
        // The fixed state serves a selector without a sequence; otherwise the sequence decides.
        bool bVisible = pSelector->m_visible;
        if (nLength > 0) {
            FramePosition p;
            GetFramePosition(rTime, p, nLength);
            // Visibility holds from one frame until the next, so the fraction is ignored: 4 values
            // over 3000 ms give position 1.9 at 1.9 s, and value 1 applies.
            bVisible = pSelector->m_sequence[uint32_t(p.m_lowerFrame)] != 0;
        }
        pModel->EnableToRenderMesh(pGroup->m_firstMesh, nEnd, bVisible);
    }
}

void S3DModelPose::ApplyMaterialSelector(double rTime, S3DModelBuffer* pModel) {
    if (pModel == nullptr || pModel != m_boundModel ||
        pModel->GetGeneration() != m_boundGeneration) {
        return;
    }
    const uint32_t n =
        std::min(m_materialSelectors.GetLength(), m_materialSelectorBindings.GetLength());
    for (uint32_t i = 0; i < n; ++i) {
        const S3DModelBuffer::MeshGroup* pGroup = m_materialSelectorBindings[i];
        const MaterialSelector* pSelector = m_materialSelectors.GetAt(i)->m_value;
        if (pGroup == nullptr || pSelector == nullptr || pSelector->m_disabled) {
            continue;
        }
        // Without a sequence the first material name is used. A sequence holds positions in
        // m_materialNames, which m_resolvedMaterials follows index by index.
        uint32_t nIndex = 0;
        const uint32_t nLength = pSelector->m_sequence.GetLength();
        if (nLength > 0) {
            FramePosition p;
            GetFramePosition(rTime, p, nLength);
            nIndex = pSelector->m_sequence[uint32_t(p.m_lowerFrame)];
        }
        S3DMaterial* pMaterial = pSelector->m_resolvedMaterials.GetAt(nIndex);
        // A name the library did not resolve leaves the meshes with the material they have.
        if (pMaterial == nullptr) {
            continue;
        }
        // the group's range as far as the model has meshes (a file's group
        // may claim any count)
        const uint64_t nEnd = std::min<uint64_t>(
            uint64_t{pGroup->m_firstMesh} + pGroup->m_meshCount, pModel->GetMeshCount());
        // The 64-bit sum cannot wrap: a first mesh of 10 with a count of 4294967295 would end at 9
        // in 32 bits and skip the group, but here it is cut to the model's mesh count.
        for (uint64_t j = pGroup->m_firstMesh; j < nEnd; ++j) {
            pModel->SetMeshMaterial(static_cast<uint32_t>(j), pMaterial);
        }
    }
}

}  // namespace MirelGL
