// Pose recording: key poses made of two poses. A pose takes on the
// structure of another, is cut to one frame, and records the other pose's
// state at a time, blended by a weight, into its own frames.
#include <algorithm>
#include <cmath>

#include "common/scene/pose/s3d_model_pose.h"

namespace MirelGL {

namespace {

// Matches the joints, morphings and selectors of two poses by name, so that state sampled from one
// can be written into the other. MergeStructure adds the names this pose lacks and extends its
// morph entry lists, ReduceToOneFrame then sizes the morph weights to those lists, and RecordPose
// samples, blends and writes. The order matters, because RecordPose skips names it cannot find and
// grows no track. Joints and morphings are blended by the weight, while selectors are switched
// only when the weight is practically one.
constexpr double kRecordFullWeight = 0.99999999;
// Slightly looser than the full weight: at 0.999999 joints and morphings are still blended, yet
// selectors already take the source's state.
constexpr double kRecordSelectorWeight = 0.99999;

// The position of the first entry equal to the name, or -1.
int32_t RecordEntryIndex(const SSystem::SObjectArray<SSystem::SString>& entries,
                         const SSystem::SString& name) {
    for (uint32_t i = 0; i < entries.GetLength(); ++i) {
        const SSystem::SString* p = entries.GetAt(i);
        // Null entries are passed over but still count as positions, so the index returned can be
        // used directly as a weight column.
        if (p != nullptr && p->CompareText(name.GetText()) == 0) {
            return static_cast<int32_t>(i);
        }
    }
    return -1;
}

// Appends a copy of the name unless it is already there. Appending leaves the indices of existing
// entries unchanged.
void RecordAddEntry(SSystem::SObjectArray<SSystem::SString>& entries,
                    const SSystem::SString& name) {
    if (RecordEntryIndex(entries, name) < 0) {
        entries.Add(new SSystem::SString(name.GetText()));
    }
}

}  // namespace

// Existing joints and selectors are kept as they are; only missing ones are created. Morphings
// differ: one that already exists still gains the source's entry names. Source items that are null
// or disabled add nothing.
int S3DModelPose::MergeStructure(const S3DModelPose& other) {
    for (uint32_t i = 0; i < other.m_joints.GetLength(); ++i) {
        const auto* e = other.m_joints.GetAt(i);
        if (e->m_value == nullptr || e->m_value->m_disabled ||
            m_joints.Lookup(e->m_strName.GetText()) != nullptr) {
            continue;
        }
        auto* pJoint = new Joint();
        const JointRest& from = e->m_value->m_rest;
        // Only rest values are carried over, not the source's tracks. The physics blend is not
        // copied either; RecordPose sets it when recording at time zero.
        pJoint->m_rest.m_rotation = from.m_rotation;
        for (int k = 0; k < 3; ++k) {
            pJoint->m_rest.m_zoom[k] = from.m_zoom[k];
            pJoint->m_rest.m_offset[k] = from.m_offset[k];
            pJoint->m_rest.m_boneHandle[k] = from.m_boneHandle[k];
        }
        pJoint->m_rest.m_zRotation = from.m_zRotation;
        AddJoint(e->m_strName.GetText(), pJoint);
    }
    for (uint32_t i = 0; i < other.m_morphings.GetLength(); ++i) {
        const auto* e = other.m_morphings.GetAt(i);
        if (e->m_value == nullptr || e->m_value->m_disabled) {
            continue;
        }
        Morphing* pOwn = m_morphings.Lookup(e->m_strName.GetText());
        if (pOwn == nullptr) {
            auto* pNew = new Morphing();
            pNew->m_entries.Add(new SSystem::SString(u""));
            pOwn = AddMorphing(e->m_strName.GetText(), pNew);
            if (pOwn == nullptr) {
                continue;
            }
        }
        // The target is added as well as the entries, since RecordPose looks up both by name. With
        // own entries A, B and a source with target B and entries B, C, the list becomes A, B, C.
        // Weights are stored as one row of entries per frame, so a longer list changes the row
        // length and the weights must be resized afterwards.
        RecordAddEntry(pOwn->m_entries, e->m_value->m_target);
        for (uint32_t k = 0; k < e->m_value->m_entries.GetLength(); ++k) {
            if (const SSystem::SString* pName = e->m_value->m_entries.GetAt(k)) {
                RecordAddEntry(pOwn->m_entries, *pName);
            }
        }
    }
    for (uint32_t i = 0; i < other.m_meshSelectors.GetLength(); ++i) {
        const auto* e = other.m_meshSelectors.GetAt(i);
        if (e->m_value == nullptr || e->m_value->m_disabled ||
            m_meshSelectors.Lookup(e->m_strName.GetText()) != nullptr) {
            continue;
        }
        auto* pSelector = new MeshSelector();
        pSelector->m_visible = true;
        AddMeshSelector(e->m_strName.GetText(), pSelector);
    }
    for (uint32_t i = 0; i < other.m_materialSelectors.GetLength(); ++i) {
        const auto* e = other.m_materialSelectors.GetAt(i);
        if (e->m_value == nullptr || e->m_value->m_disabled ||
            m_materialSelectors.Lookup(e->m_strName.GetText()) != nullptr) {
            continue;
        }
        AddMaterialSelector(e->m_strName.GetText(), new MaterialSelector());
    }
    return 0;
}

// Must follow MergeStructure, because the weight count is taken from the final entry list: three
// entries give three weights, one row. Joint tracks and mesh selector sequences are not resized
// here.
void S3DModelPose::ReduceToOneFrame() {
    for (uint32_t i = 0; i < m_morphings.GetLength(); ++i) {
        if (Morphing* p = m_morphings.GetAt(i)->m_value) {
            p->m_weights.SetCount(p->m_entries.GetLength());
        }
    }
    for (uint32_t i = 0; i < m_materialSelectors.GetLength(); ++i) {
        if (MaterialSelector* p = m_materialSelectors.GetAt(i)->m_value) {
            p->m_sequence.SetCount(1);
        }
    }
}

int S3DModelPose::RecordPose(const S3DModelPose& source, double rWeight, double rTime,
                             double rSourceTime) {
    // The product is formed in 64 bits because it can exceed 32. A ratio of 1966080 and a duration
    // of 1000 give 1966145535 / 65536000, which truncates to 30 frames.
    const uint64_t nGrid =
        (uint64_t{m_metaInfo.m_frameRatio} * m_metaInfo.m_duration + 65535u) / 65536000u;
    const uint32_t nFrames = static_cast<uint32_t>(std::min<uint64_t>(nGrid, 0xFFFFFFFFu));
    FramePosition grid;
    GetFramePosition(rTime, grid, nFrames);
    // One frame index serves the joint tracks and morph weights, so each write below checks it
    // against that track's own length. Selectors compute their position from their own sequence
    // length instead.
    const uint32_t f = static_cast<uint32_t>(grid.m_lowerFrame);
    const bool bFull = rWeight >= kRecordFullWeight;

    FrameMemo sourceMemo;  // the source joints at the source time
    FrameMemo ownMemo;     // this pose's joints at the time
    for (uint32_t i = 0; i < source.m_joints.GetLength(); ++i) {
        const auto* e = source.m_joints.GetAt(i);
        Joint* pOwn = m_joints.Lookup(e->m_strName.GetText());
        if (e->m_value == nullptr || pOwn == nullptr) {
            continue;
        }
        S3DDecomposedTransform tb;
        S3DVector ob;
        double bb = 1.0;
        SampleJoint(tb, ob, bb, *e->m_value, rSourceTime, sourceMemo);
        S3DVector o = ob;
        double b = bb;
        // At full weight this pose's old state has no influence, so it is not sampled and the
        // source values are stored as they are.
        if (!bFull) {
            S3DDecomposedTransform tp;
            S3DVector op;
            double bp = 1.0;
            SampleJoint(tp, op, bp, *pOwn, rTime, ownMemo);
            S3DDecomposedTransform blended;
            blended.Interpolate(rWeight, tp, tb);
            tb = blended;
            // The offset and physics blend are mixed linearly beside the transform: own x 10 and
            // source x 20 at weight 0.25 give 12.5.
            o = op * (1.0 - rWeight) + ob * rWeight;
            b = bp * (1.0 - rWeight) + bb * rWeight;
        }
        // A matrix takes 16 floats, so a track of 32 floats holds frames 0 and 1, and frame 2 is
        // skipped.
        if (f < pOwn->m_matrixTrack.GetLength() / 16) {
            S3DMatrix m;
            tb.Compose(m);
            float* q = pOwn->m_matrixTrack.GetData() + size_t{f} * 16;
            const double rows[3] = {o.x, o.y, o.z};
            for (int r = 0; r < 3; ++r) {
                for (int c = 0; c < 3; ++c) {
                    q[r * 4 + c] = static_cast<float>(m.m[r][c]);
                }
                // The offset goes into the fourth column, at indices 3, 7 and 11, and is taken
                // from the separately blended vector rather than from the composed matrix.
                q[r * 4 + 3] = static_cast<float>(rows[r]);
            }
            q[12] = q[13] = q[14] = 0.0f;
            q[15] = 1.0f;
        }
        if (f < pOwn->m_rotationTrack.GetLength()) {
            pOwn->m_rotationTrack[f] = tb.m_rotation;
        }
        if (f < pOwn->m_offsetTrack.GetLength()) {
            pOwn->m_offsetTrack[f] = o;
        }
        if (f < pOwn->m_zoomTrack.GetLength()) {
            pOwn->m_zoomTrack[f] = S3DVector(tb.m_scale[0], tb.m_scale[1], tb.m_scale[2]);
        }
        if (f < pOwn->m_physBlendTrack.GetLength()) {
            pOwn->m_physBlendTrack[f] = static_cast<float>(b);
        }
        // The rest values follow the state at time zero exactly, so a joint without tracks can
        // still be recorded there. Recording at another time leaves them alone.
        if (rTime == 0.0) {
            pOwn->m_rest.m_rotation = tb.m_rotation;
            for (int k = 0; k < 3; ++k) {
                pOwn->m_rest.m_zoom[k] = tb.m_scale[k];
            }
            pOwn->m_rest.m_offset[0] = o.x;
            pOwn->m_rest.m_offset[1] = o.y;
            pOwn->m_rest.m_offset[2] = o.z;
            pOwn->m_rest.m_physBlend = b;
        }
    }

    for (uint32_t i = 0; i < source.m_morphings.GetLength(); ++i) {
        const auto* e = source.m_morphings.GetAt(i);
        Morphing* pOwn = m_morphings.Lookup(e->m_strName.GetText());
        if (e->m_value == nullptr || pOwn == nullptr) {
            continue;
        }
        const Morphing& src = *e->m_value;
        const uint32_t m = pOwn->m_entries.GetLength();
        MorphBinding bs;
        bs.m_targetIndex = RecordEntryIndex(pOwn->m_entries, src.m_target);
        bs.m_targetIndices.SetCount(src.m_entries.GetLength());
        // A count that was not reached means the array could not be sized, and the loop below
        // would write past its end.
        if (bs.m_targetIndices.GetLength() != src.m_entries.GetLength()) {
            continue;
        }
        for (uint32_t k = 0; k < src.m_entries.GetLength(); ++k) {
            const SSystem::SString* pName = src.m_entries.GetAt(k);
            // Source entries are translated to this pose's positions; a name not found becomes -1
            // and is dropped when blending.
            bs.m_targetIndices[k] =
                pName != nullptr ? RecordEntryIndex(pOwn->m_entries, *pName) : -1;
        }
        SampleMorphing(bs, src, rSourceTime);

        // This pose is sampled through an identity mapping, so weight k belongs to entry k. It is
        // needed even at full weight, because entries the source does not name keep their own
        // sampled weight.
        MorphBinding bp;
        bp.m_targetIndex = RecordEntryIndex(pOwn->m_entries, pOwn->m_target);
        bp.m_targetIndices.SetCount(m);
        if (bp.m_targetIndices.GetLength() != m) {
            continue;
        }
        for (uint32_t k = 0; k < m; ++k) {
            bp.m_targetIndices[k] = static_cast<int32_t>(k);
        }
        SampleMorphing(bp, *pOwn, rTime);
        // Anything but a complete row would leave entries without a value, so the morphing is
        // skipped before its stored weights are touched.
        if (bp.m_activePairs != m || bp.m_weights.GetLength() < m) {
            continue;
        }
        const uint32_t nPairs =
            std::min({bs.m_activePairs, bs.m_targetIndices.GetLength(), bs.m_weights.GetLength()});
        const float w = static_cast<float>(rWeight);
        for (uint32_t k = 0; k < nPairs; ++k) {
            const int32_t t = bs.m_targetIndices[k];
            if (t < 0 || static_cast<uint32_t>(t) >= m) {
                continue;
            }
            const float x = bs.m_weights[k];
            // With w 0.25, an own weight of 0.4 and a source weight of 0.8 give 0.3 + 0.2 = 0.5.
            bp.m_weights[uint32_t(t)] = bFull ? x : bp.m_weights[uint32_t(t)] * (1.0f - w) + w * x;
        }
        // Row f needs m * (f + 1) weights: with three entries, frame 0 needs 3 and frame 1 needs
        // 6. A shorter array is left unchanged.
        if (uint64_t{pOwn->m_weights.GetLength()} >= uint64_t{m} * (uint64_t{f} + 1)) {
            std::copy(bp.m_weights.GetData(), bp.m_weights.GetData() + m,
                      pOwn->m_weights.GetData() + size_t{m} * f);
        }
    }

    // Visibility and material choices cannot be mixed, so a partial weight ends here with the
    // selectors untouched.
    if (rWeight < kRecordSelectorWeight) {
        return 0;
    }
    for (uint32_t i = 0; i < source.m_meshSelectors.GetLength(); ++i) {
        const auto* e = source.m_meshSelectors.GetAt(i);
        MeshSelector* pOwn = m_meshSelectors.Lookup(e->m_strName.GetText());
        if (e->m_value == nullptr || pOwn == nullptr) {
            continue;
        }
        const MeshSelector& src = *e->m_value;
        bool bVisible = src.m_visible;
        // A sequence overrides the plain visibility flag; the flag counts only when the sequence
        // is empty.
        if (src.m_sequence.GetLength() != 0) {
            FramePosition p;
            GetFramePosition(rSourceTime, p, src.m_sequence.GetLength());
            bVisible = src.m_sequence[uint32_t(p.m_lowerFrame)] != 0;
        }
        const uint32_t nLength = pOwn->m_sequence.GetLength();
        if (nLength > 0) {
            FramePosition p;
            GetFramePosition(rTime, p, nLength);
            pOwn->m_sequence[uint32_t(p.m_lowerFrame)] = bVisible ? 1 : 0;
        }
        // Keeps the flag in step with time zero, which also lets a selector without a sequence be
        // recorded.
        if (rTime == 0.0) {
            pOwn->m_visible = bVisible;
        }
    }
    for (uint32_t i = 0; i < source.m_materialSelectors.GetLength(); ++i) {
        const auto* e = source.m_materialSelectors.GetAt(i);
        MaterialSelector* pOwn = m_materialSelectors.Lookup(e->m_strName.GetText());
        if (e->m_value == nullptr || pOwn == nullptr) {
            continue;
        }
        const uint32_t nLength = pOwn->m_sequence.GetLength();
        // Unlike a mesh selector, nothing is stored outside the sequence here, so an empty one
        // records nothing. ReduceToOneFrame gives it one element.
        if (nLength == 0) {
            continue;
        }
        FramePosition p;
        GetFramePosition(rTime, p, nLength);
        const uint32_t k = uint32_t(p.m_lowerFrame);
        if (k < e->m_value->m_sequence.GetLength()) {
            pOwn->m_sequence[k] = e->m_value->m_sequence[k];
        }
    }
    return 0;
}

}  // namespace MirelGL
