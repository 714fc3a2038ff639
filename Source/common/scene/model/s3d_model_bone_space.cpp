// The bone space, the decomposed transform and the sparse weight array.
#include "common/scene/model/s3d_model_bone_space.h"

#include <emmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "common/base/vsl_heap.h"
#include "common/scene/model/s3d_model_buffer.h"
#include "common/scene/s3d_scene_item.h"

namespace MirelGL {

VSL_IMPLEMENT_DYNAMIC(S3DModelBoneSpace, "MirelGL::S3DModelBoneSpace", S3DScene::Space)

namespace {

constexpr uint64_t kBoneWindowEndCap = 0xFFFFFFFFull;

// The matrix with column k multiplied by s[k].
S3DMatrix BoneScaleColumns(const S3DMatrix& m, const double* s) {
    // The product goes into a fresh matrix and m stays untouched. Scaling a column multiplies on
    // the right, so the scale acts before the rotation: with s = (2, 1, 1) the image of the x axis
    // doubles in length.
    S3DMatrix out;
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            out.m[r][c] = m.m[r][c] * s[c];
        }
    }
    return out;
}

// The matrix with column k divided by s[k] (1 for |s[k]| < 1e-8).
S3DMatrix BoneNormaliseColumns(const S3DMatrix& m, const double* s) {
    S3DMatrix out;
    for (int c = 0; c < 3; ++c) {
        // The floor keeps a collapsed axis from dividing by zero. Such a column passes through
        // unscaled and does not turn into infinities or NaNs.
        const double d = std::fabs(s[c]) < 1e-8 ? 1.0 : 1.0 / s[c];
        for (int r = 0; r < 3; ++r) {
            out.m[r][c] = m.m[r][c] * d;
        }
    }
    return out;
}

// The overlap of [a0, a1) and [b0, b1), as a flag.
bool BoneRangesTouch(int64_t a0, int64_t a1, int64_t b0, int64_t b1) {
    // Both comparisons are strict because the ends are exclusive: [0, 10) and [10, 20) give 10 <
    // 10, which is false. An empty range strictly inside another still counts, as [5, 5) against
    // [0, 10) passes both tests.
    return a0 < b1 && b0 < a1;
}

}  // namespace

// ------------------------------------------------------------ decomposition

void S3DDecomposedTransform::Decompose(const S3DMatrix& m) {
    // The input is kept whole because Compose returns it when the split turns out not to describe
    // it, and Interpolate takes its residuals from it.
    m_matrix = m;
    for (int c = 0; c < 3; ++c) {
        m_scale[c] =
            std::sqrt(m.m[0][c] * m.m[0][c] + m.m[1][c] * m.m[1][c] + m.m[2][c] * m.m[2][c]);
    }
    // The scale has to come out before the quaternion is taken, since a rotation's matrix has
    // columns of length one. For diag(2, 1, 1) the scale is (2, 1, 1) and the matrix handed on is
    // the identity.
    const S3DMatrix n = BoneNormaliseColumns(m, m_scale);
    m_rotation.SetFromMatrix(n);
    S3DMatrix r;
    m_rotation.GetMatrix(r);
    double rSum = 0.0;
    for (int i = 0; i < 3; ++i) {
        for (int k = 0; k < 3; ++k) {
            rSum += std::fabs(r.m[i][k] - n.m[i][k]);
        }
    }
    // A mirrored or clearly sheared matrix cannot be rebuilt from a rotation, so its sum exceeds
    // the limit and the record falls back on m_matrix. A NaN in the sum also fails the comparison
    // and leaves the record invalid.
    m_valid = rSum < 0.01;
}

void S3DDecomposedTransform::Interpolate(double t, const S3DDecomposedTransform& from,
                                         const S3DDecomposedTransform& to) {
    S3DQuaternion q;
    S3DQuaternion::Slerp(q, t, from.m_rotation, to.m_rotation);
    double s[3];
    for (int k = 0; k < 3; ++k) {
        // Plain linear blend per column: scales 1 and 3 at t = 0.25 give 0.75 + 0.75 = 1.5.
        s[k] = from.m_scale[k] * (1.0 - t) + to.m_scale[k] * t;
    }
    const bool bFromValid = from.m_valid;
    const bool bToValid = to.m_valid;
    m_rotation = q;
    for (int k = 0; k < 3; ++k) {
        m_scale[k] = s[k];
    }
    // With two valid records the rotation and scale say everything, so the matrix is rebuilt from
    // them and the residual work below is skipped.
    if (bFromValid && bToValid) {
        m_valid = true;
        Compose(m_matrix);  // reads only the rotation and the scale
        return;
    }
    // residual = matrix with the scale divided out, minus the rotation's
    S3DMatrix rFrom, rTo, rNew;
    from.m_rotation.GetMatrix(rFrom);
    to.m_rotation.GetMatrix(rTo);
    const S3DMatrix nFrom = BoneNormaliseColumns(from.m_matrix, from.m_scale);
    const S3DMatrix nTo = BoneNormaliseColumns(to.m_matrix, to.m_scale);
    q.GetMatrix(rNew);
    S3DMatrix blended;
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            // The residual is the part of each matrix that its rotation cannot express, such as
            // shear. Adding the weighted residuals to the new rotation gives nFrom at t = 0 and
            // nTo at t = 1, so the ends of the blend keep their shear.
            blended.m[r][c] = rNew.m[r][c] + (1.0 - t) * (nFrom.m[r][c] - rFrom.m[r][c]) +
                              t * (nTo.m[r][c] - rTo.m[r][c]);
        }
    }
    m_matrix = BoneScaleColumns(blended, s);
    // Near an end the blend takes over that end's validity; in between it is marked invalid so
    // that Compose returns the blended matrix with its residual. With a valid from and an invalid
    // to, t = 0.005 gives valid and t = 0.5 gives invalid.
    m_valid = t < 0.01 ? bFromValid : (t > 0.99 ? bToValid : false);
}

// ------------------------------------------------------------ sparse weights

bool S3DSparseWeightArray::ClipRange(uint32_t& nFirst, uint32_t& nCount) const {
    // The sums are made in 64 bits because first + count can pass 2^32: 0xFFFFFFF0 + 0x20 would
    // wrap to 0x10 in 32 bits and look like a range at the start.
    const uint64_t nWindowFirst = m_first;
    const uint64_t nWindowEnd = nWindowFirst + m_length;
    uint64_t nStart = nFirst;
    uint64_t nEnd = nStart + nCount;
    nStart = std::max(nStart, nWindowFirst);
    nEnd = std::min(nEnd, nWindowEnd);
    if (nStart >= nEnd) {
        // Moves first to the nearer window edge. With the window [0, 100), a request for 10 values
        // at 150 comes back as first 100, count 0.
        nFirst = static_cast<uint32_t>(
            std::min<uint64_t>(std::max<uint64_t>(nFirst, nWindowFirst), nWindowEnd));
        nCount = 0;
        return false;
    }
    nFirst = static_cast<uint32_t>(nStart);
    nCount = static_cast<uint32_t>(nEnd - nStart);
    return true;
}

bool S3DSparseWeightArray::SetRange(uint32_t nFirst, uint32_t nLength) {
    const uint64_t nOldEnd = uint64_t{m_first} + m_length;
    // Taking the larger end means a call can extend the window but not shorten it; Clear is what
    // shrinks it.
    uint64_t nEnd = std::max(nOldEnd, uint64_t{nFirst} + nLength);
    nEnd = std::min(nEnd, kBoneWindowEndCap);
    // Rounds up to whole blocks: an end of 128 gives 255 / 128 = 1 block, an end of 300 gives 427
    // / 128 = 3. At the cap the result is 2^25, so the cast to 32 bits below loses nothing.
    const uint64_t nBlocks = (nEnd + kBlockValues - 1) / kBlockValues;
    if (nBlocks > m_nBlocks) {
        // The new table is obtained before a member changes, so a failure leaves the old window
        // and its blocks usable.
        void* p = vslHeapAllocate(nullptr, static_cast<size_t>(nBlocks) * sizeof(float*), 0);
        if (p == nullptr) {
            return false;
        }
        float** ppBlocks = static_cast<float**>(p);
        if (m_ppBlocks != nullptr) {
            // Only the pointers move; the blocks stay where they are and now belong to the new
            // table, so the old table is freed without them.
            std::memcpy(ppBlocks, m_ppBlocks, size_t{m_nBlocks} * sizeof(float*));
            vslHeapFree(nullptr, m_ppBlocks, 0);
        }
        // The table was allocated without zeroing, and a null entry is what marks a block as
        // missing. Without this the new entries would be read as block addresses.
        std::memset(ppBlocks + m_nBlocks, 0,
                    static_cast<size_t>(nBlocks - m_nBlocks) * sizeof(float*));
        m_ppBlocks = ppBlocks;
        m_nBlocks = static_cast<uint32_t>(nBlocks);
    }
    m_first = 0;
    m_length = static_cast<uint32_t>(nEnd);
    return true;
}

namespace {

// Whether every one of the n floats is zero (either sign; a NaN is not):
// four at a time.
bool SparseAllZero(const float* p, uint32_t n) {
    const __m128 zero = _mm_setzero_ps();
    uint32_t k = 0;
    // Since k does not exceed n, n - k cannot wrap, whereas a test of k + 4 <= n could for n near
    // 2^32.
    for (; n - k >= 4; k += 4) {
        if (_mm_movemask_ps(_mm_cmpneq_ps(_mm_loadu_ps(p + k), zero)) != 0) {
            return false;
        }
    }
    for (; k < n; ++k) {
        if (!(p[k] == 0.0f)) {
            return false;
        }
    }
    return true;
}

}  // namespace

uint32_t S3DSparseWeightArray::SetValues(uint32_t nFirst, uint32_t nCount, const float* pValues) {
    const uint32_t nAsked = nFirst;
    if (pValues == nullptr || !ClipRange(nFirst, nCount)) {
        return 0;
    }
    // Drops the source values that were clipped off the front, so that pValues[0] again belongs to
    // nFirst.
    pValues += nFirst - nAsked;
    uint64_t i = nFirst;
    const uint64_t nEnd = uint64_t{nFirst} + nCount;
    while (i < nEnd) {
        const uint32_t nBlock = static_cast<uint32_t>(i / kBlockValues);
        const uint32_t nOffset = static_cast<uint32_t>(i % kBlockValues);
        // A run stops at the block's end or the range's end, whichever comes first. Writing 200
        // values at 100 makes runs of 28 in block 0, 128 in block 1 and 44 in block 2.
        const uint32_t nRun =
            static_cast<uint32_t>(std::min<uint64_t>(kBlockValues - nOffset, nEnd - i));
        const float* pRun = pValues + (i - nFirst);
        // A reference to the table entry, so that allocating or freeing the block below updates
        // the table itself.
        float*& pBlock = m_ppBlocks[nBlock];
        if (pBlock == nullptr) {
            // A missing block already reads as zeros, so writing zeros to it needs no memory.
            if (SparseAllZero(pRun, nRun)) {
                i += nRun;
                continue;
            }
            // Zeroed because the run may cover just part of the block, and the rest has to go on
            // reading as zero.
            pBlock = static_cast<float*>(
                vslHeapAllocate(nullptr, kBlockValues * sizeof(float), VSL_HEAP_ZERO_INIT));
            if (pBlock == nullptr) {
                // The runs before this one stay written, and the return value counts them. A
                // caller can detect the shortfall by comparing it with the clipped count.
                return static_cast<uint32_t>(i - nFirst);
            }
        }
        std::memcpy(pBlock + nOffset, pRun, size_t{nRun} * sizeof(float));
        // The whole block is tested, not just the run, because values outside the run may still be
        // non-zero.
        if (SparseAllZero(pBlock, kBlockValues)) {
            vslHeapFree(nullptr, pBlock, 0);
            pBlock = nullptr;
        }
        i += nRun;
    }
    return nCount;
}

const float* S3DSparseWeightArray::GetValues(uint32_t& nFirst, uint32_t& nCount) {
    if (!ClipRange(nFirst, nCount)) {
        // The recorded scratch range is emptied so that it does not describe an earlier request,
        // while the buffer itself is kept for the next call.
        m_scratchFirst = 0;
        m_scratchCount = 0;
        return nullptr;
    }
    if (nCount > m_nScratchCapacity) {
        // The old buffer is released after the new one is in hand. Its contents are not carried
        // over, because the loop below fills the full range again. The capacity grows and does not
        // shrink until ReleaseScratch.
        void* p = vslHeapAllocate(nullptr, size_t{nCount} * sizeof(float), 0);
        if (p == nullptr) {
            m_scratchFirst = 0;
            m_scratchCount = 0;
            return nullptr;
        }
        if (m_pScratch != nullptr) {
            vslHeapFree(nullptr, m_pScratch, 0);
        }
        m_pScratch = static_cast<float*>(p);
        m_nScratchCapacity = nCount;
    }
    uint64_t i = nFirst;
    const uint64_t nEnd = uint64_t{nFirst} + nCount;
    while (i < nEnd) {
        const uint32_t nBlock = static_cast<uint32_t>(i / kBlockValues);
        const uint32_t nOffset = static_cast<uint32_t>(i % kBlockValues);
        const uint32_t nRun =
            static_cast<uint32_t>(std::min<uint64_t>(kBlockValues - nOffset, nEnd - i));
        float* pOut = m_pScratch + (i - nFirst);
        const float* pBlock = GetBlock(nBlock);
        if (pBlock != nullptr) {
            std::memcpy(pOut, pBlock + nOffset, size_t{nRun} * sizeof(float));
        } else {
            // The scratch memory is not zeroed when allocated or reused, so the gap left by a
            // missing block has to be written out.
            std::memset(pOut, 0, size_t{nRun} * sizeof(float));
        }
        i += nRun;
    }
    m_scratchFirst = nFirst;
    m_scratchCount = nCount;
    return m_pScratch;
}

void S3DSparseWeightArray::ReleaseScratch() {
    if (m_pScratch != nullptr) {
        vslHeapFree(nullptr, m_pScratch, 0);
    }
    m_pScratch = nullptr;
    m_nScratchCapacity = 0;
    m_scratchFirst = 0;
    m_scratchCount = 0;
}

void S3DSparseWeightArray::Clear() {
    // The blocks go before the table, which holds the pointers to them. Afterwards the members
    // have their default values again, so SetRange can start a new window.
    for (uint32_t i = 0; i < m_nBlocks; ++i) {
        if (m_ppBlocks[i] != nullptr) {
            vslHeapFree(nullptr, m_ppBlocks[i], 0);
        }
    }
    if (m_ppBlocks != nullptr) {
        vslHeapFree(nullptr, m_ppBlocks, 0);
    }
    m_ppBlocks = nullptr;
    m_nBlocks = 0;
    m_first = 0;
    m_length = 0;
    ReleaseScratch();
}

// ------------------------------------------------------------ bone space

S3DModelBoneSpace::S3DModelBoneSpace() {
    // Replaces the zero matrix that m_prevParentMatrix starts with and sets the simulated handle
    // from the rest handle.
    ResetPhysics();
}

S3DModelBoneSpace::~S3DModelBoneSpace() {
    m_weightMaps.FreeStorage();
    m_vertexWeights.Clear();
    m_effectiveBones.SetLength(0);
    m_physMaterialRef.AssignText(nullptr);
}

namespace {

// The model transform gathered up a bone chain in scalars: starts as the
// bone's own matrix and position plus offset, then each ancestor Q maps it
// (m := Q x m, t := Q.t + p + offset).
struct BoneChainTransform {
    double a00, a01, a02, a10, a11, a12, a20, a21, a22;
    double v0, v1, v2;

    explicit BoneChainTransform(const S3DMatrix& own, const S3DVector& p, const S3DVector& o) {
        a00 = own.m[0][0], a01 = own.m[0][1], a02 = own.m[0][2];
        a10 = own.m[1][0], a11 = own.m[1][1], a12 = own.m[1][2];
        a20 = own.m[2][0], a21 = own.m[2][1], a22 = own.m[2][2];
        v0 = p.x + o.x;
        v1 = p.y + o.y;
        v2 = p.z + o.z;
    }
    void Apply(const S3DMatrix& q, const S3DVector& p, const S3DVector& o) {
        const double(*b)[3] = q.m;
        // The nine products go into separate locals because each of them reads the old matrix;
        // storing directly would feed new values into later rows.
        const double n00 = b[0][0] * a00 + b[0][1] * a10 + b[0][2] * a20;
        const double n01 = b[0][0] * a01 + b[0][1] * a11 + b[0][2] * a21;
        const double n02 = b[0][0] * a02 + b[0][1] * a12 + b[0][2] * a22;
        const double n10 = b[1][0] * a00 + b[1][1] * a10 + b[1][2] * a20;
        const double n11 = b[1][0] * a01 + b[1][1] * a11 + b[1][2] * a21;
        const double n12 = b[1][0] * a02 + b[1][1] * a12 + b[1][2] * a22;
        const double n20 = b[2][0] * a00 + b[2][1] * a10 + b[2][2] * a20;
        const double n21 = b[2][0] * a01 + b[2][1] * a11 + b[2][2] * a21;
        const double n22 = b[2][0] * a02 + b[2][1] * a12 + b[2][2] * a22;
        // Maps the gathered position through the ancestor and then adds the ancestor's own
        // position and offset. If the ancestor turns 90 degrees about z and sits at (0, 5, 0), a
        // child at (1, 0, 0) turns to (0, 1, 0) and ends at (0, 6, 0).
        const double w0 = b[0][0] * v0 + b[0][1] * v1 + b[0][2] * v2 + p.x + o.x;
        const double w1 = b[1][0] * v0 + b[1][1] * v1 + b[1][2] * v2 + p.y + o.y;
        const double w2 = b[2][0] * v0 + b[2][1] * v1 + b[2][2] * v2 + p.z + o.z;
        a00 = n00, a01 = n01, a02 = n02;
        a10 = n10, a11 = n11, a12 = n12;
        a20 = n20, a21 = n21, a22 = n22;
        v0 = w0, v1 = w1, v2 = w2;
    }
    void Store(S3DMatrix& m, S3DVector& t) const {
        m.m[0][0] = a00, m.m[0][1] = a01, m.m[0][2] = a02;
        m.m[1][0] = a10, m.m[1][1] = a11, m.m[1][2] = a12;
        m.m[2][0] = a20, m.m[2][1] = a21, m.m[2][2] = a22;
        t = S3DVector(v0, v1, v2);
    }
};

}  // namespace

void S3DModelBoneSpace::GetModelTransform(S3DMatrix& m, S3DVector& t) const {
    BoneChainTransform chain(m_matrix, m_position, m_positionOffset);
    for (const S3DModelBoneSpace* q = GetParentBone(); q != nullptr; q = q->GetParentBone()) {
        chain.Apply(q->m_matrix, q->m_position, q->m_positionOffset);
    }
    chain.Store(m, t);
}

void S3DModelBoneSpace::GetTransformFrom(S3DModelBoneSpace* pAncestor, S3DMatrix& m, S3DVector& t,
                                         const S3DMatrix& ancestorMatrix,
                                         const S3DVector& ancestorOrigin,
                                         const S3DModelBoneSpace* pStart) const {
    const S3DModelBoneSpace* pBone = pStart != nullptr ? pStart : this;
    m = pBone->m_matrix;
    t = pBone->m_position + pBone->m_positionOffset;
    // The walk starts at the parent, so the start bone itself is not compared with pAncestor;
    // passing the same bone for both ends in the not-met case below.
    const S3DModelBoneSpace* q = pBone->GetParentBone();
    // Stops before applying the ancestor's own matrix, because the caller supplies that frame
    // through ancestorMatrix and ancestorOrigin. With a null ancestor the walk runs to the topmost
    // bone.
    while (q != nullptr && q != pAncestor) {
        m = q->m_matrix * m;
        t = q->m_matrix * t + q->m_position + q->m_positionOffset;
        q = q->GetParentBone();
    }
    if (pAncestor != nullptr && q != pAncestor) {
        t = ancestorOrigin;
        return;
    }
    m = ancestorMatrix * m;
    t = ancestorMatrix * t + ancestorOrigin;
}

void S3DModelBoneSpace::GetWorldTransform(S3DMatrix& m, S3DVector& t) {
    GetModelTransform(m, t);
    // A bone not bound to a model has no further frame to pass through, so its model transform is
    // the result.
    if (m_modelBuffer == nullptr) {
        return;
    }
    const S3DModelBoneSpace& local = m_modelBuffer->m_localSpace;
    m = local.m_matrix * m;
    t = local.m_matrix * t + local.m_position;
    // Without an item of this type the result stays in the frame that holds the model's local
    // space.
    S3DScene::Item* pItem = vslDynamicCast<S3DScene::Item>(m_modelBuffer->m_item.GetTarget());
    if (pItem != nullptr) {
        S3DMatrix w;
        S3DVector p;
        pItem->GetWorldTransform(w, p);
        m = w * m;
        t = w * t + p;
    }
}

S3DVector& S3DModelBoneSpace::GetWorldPosition(S3DVector& out) {
    S3DMatrix scratch;
    GetWorldTransform(scratch, out);
    return out;
}

void S3DModelBoneSpace::ResetPhysics() {
    // One pass down the tree with an explicit stack (bone chains from files
    // can be long), each level keeping its bone's model transform. A bone
    // less than kExactChainDepth below its topmost bone ancestor gathers its
    // transform up the chain exactly as GetModelTransform does (the same
    // products in the same order, so the same bits); a deeper one gathers
    // the nearest kExactChainDepth - 1 ancestors and then maps the result
    // through the model transform kept at the level above them, so a bone
    // costs a bounded number of steps however deep it lies.
    constexpr size_t kExactChainDepth = 64;
    // One entry per bone on the current path; m_nNext is the index of the next child to visit,
    // which takes the place of a recursive call's loop variable.
    struct Level {
        S3DModelBoneSpace* m_pBone;
        uint32_t m_nNext;
        S3DMatrix m_matrix;
        S3DVector m_origin;
    };
    std::vector<Level> levels;
    const auto push = [&levels](S3DModelBoneSpace* pBone) {
        // The stack must hold exactly the new bone's bone ancestors at this point, with its parent
        // on top, so the stack size is its depth.
        const size_t nDepth = levels.size();
        BoneChainTransform chain(pBone->m_matrix, pBone->m_position, pBone->m_positionOffset);
        // At depth 63 this is 0 and the 63 ancestors are applied one by one. At depth 64 it is 1:
        // levels 63 down to 1 are applied, then the transform kept at level 0.
        const size_t nStop = nDepth < kExactChainDepth ? 0 : nDepth - kExactChainDepth + 1;
        for (size_t j = nDepth; j > nStop; --j) {
            const S3DModelBoneSpace* q = levels[j - 1].m_pBone;
            chain.Apply(q->m_matrix, q->m_position, q->m_positionOffset);
        }
        if (nStop > 0) {
            // The kept origin already includes the positions and offsets above it, so the offset
            // passed here is zero.
            chain.Apply(levels[nStop - 1].m_matrix, levels[nStop - 1].m_origin, S3DVector());
        }
        Level level{pBone, 0, S3DMatrix(), S3DVector()};
        chain.Store(level.m_matrix, level.m_origin);
        levels.push_back(level);
    };
    const auto reset = [&levels](S3DModelBoneSpace* pBone) {
        // The simulated handle returns to the rest handle and the motion and contact state is
        // cleared, so the next step starts from rest.
        pBone->m_simHandle = pBone->m_handle;
        pBone->m_velocity = S3DVector();
        pBone->m_parentVelocity = S3DVector();
        pBone->m_contactNormal = S3DVector();
        pBone->m_contactCount = 0;
        // the parent's model transform when the parent is a bone space,
        // else the bone's own
        const Level& from = levels[levels.size() >= 2 ? levels.size() - 2 : 0];
        pBone->m_prevParentMatrix = from.m_matrix;
        pBone->m_prevParentOrigin = from.m_origin;
    };
    // the levels of the bone ancestors above this bone, top first
    std::vector<S3DModelBoneSpace*> above;
    for (S3DModelBoneSpace* q = GetParentBone(); q != nullptr; q = q->GetParentBone()) {
        above.push_back(q);
    }
    // The ancestors are pushed to supply their transforms but not reset, so their own physics
    // state stays as it is.
    for (size_t i = above.size(); i > 0; --i) {
        push(above[i - 1]);
    }
    const size_t nBase = levels.size();
    push(this);
    reset(this);
    // The base size ends the walk once this bone's level is popped; going further would visit the
    // ancestors' other children.
    while (levels.size() > nBase) {
        Level& level = levels.back();
        if (level.m_nNext >= level.m_pBone->m_spaces.GetLength()) {
            levels.pop_back();
            continue;
        }
        // Copied out because push can reallocate the vector and leave the level reference
        // dangling. For the same reason m_nNext is advanced before the child is pushed.
        S3DModelBoneSpace* pParent = level.m_pBone;
        S3DScene::Space* pSpace = pParent->m_spaces.GetAt(level.m_nNext++);
        S3DModelBoneSpace* pChild =
            pSpace != nullptr ? FromObject(static_cast<MGLObject*>(pSpace)) : nullptr;
        // Null entries and spaces that are not bones are passed over together with what lies below
        // them.
        if (pChild == nullptr) {
            continue;
        }
        if (pChild->GetParentBone() != pParent) {
            // listed here but owned elsewhere: its own chain decides
            pChild->ResetPhysics();
            continue;
        }
        push(pChild);
        reset(pChild);
    }
}

void S3DModelBoneSpace::ResetPhysicsWeights() {
    m_physWeight = 1.0;
    for (uint32_t i = 0; i < m_spaces.GetLength(); ++i) {
        S3DModelBoneSpace* pChild = m_spaces.GetAt(i) != nullptr
                                        ? FromObject(static_cast<MGLObject*>(m_spaces.GetAt(i)))
                                        : nullptr;
        // The recursion goes through direct bone children, so a bone beneath a plain space is not
        // reached.
        if (pChild != nullptr) {
            pChild->ResetPhysicsWeights();
        }
    }
}

void S3DModelBoneSpace::SetModelMatrix(const S3DMatrix& m) {
    const S3DModelBoneSpace* pParent = GetParentBone();
    if (pParent == nullptr) {
        m_matrix = m;
        return;
    }
    S3DMatrix p;
    S3DVector t;
    pParent->GetModelTransform(p, t);
    if (!p.IsInvertible()) {
        return;
    }
    S3DMatrix inverse;
    p.GetInverse(inverse);
    // The model matrix is parent * local, so local = inverse(parent) * m. A parent scaling by 2
    // and a wanted scale of 6 give a local scale of 3. The bone's position is not changed.
    m_matrix = inverse * m;
}

void S3DModelBoneSpace::ClearVertexWeights() {
    m_vertexWeights.Clear();
    m_weightMaps.FreeStorage();
}

void S3DModelBoneSpace::SetVertexWeights(S3DModelBuffer* pModel, uint32_t nFirstVertex,
                                         uint32_t nFirstNormal, uint32_t nCount,
                                         const float* pWeights) {
    m_modelBuffer = pModel;
    // Runs before the null test, so a call with a null model unbinds the bone and also drops its
    // old weights.
    ClearVertexWeights();
    if (pModel == nullptr) {
        return;
    }
    // Signed 64-bit values let a start drop below zero while widening and an end pass 2^32 without
    // wrapping.
    int64_t nVertexStart = nFirstVertex;
    int64_t nNormalStart = nFirstNormal;
    int64_t nLength = nCount;
    int64_t nAddedBefore = 0;
    int64_t nAddedAfter = 0;
    const uint32_t nMeshes = pModel->m_meshes.GetLength();
    for (uint32_t iMesh = 0; iMesh < nMeshes; ++iMesh) {
        const S3DModelBuffer::MeshRecord* pMesh = pModel->m_meshes.GetAt(iMesh);
        if (pMesh == nullptr) {
            continue;
        }
        const int64_t nMeshCount = pMesh->m_vertexCount;
        const bool bHasVertices = pMesh->m_firstVertex >= 0;
        const bool bHasNormals = pMesh->m_firstNormal >= 0;
        const int64_t nMeshVertex = pMesh->m_firstVertex;
        const int64_t nMeshNormal = pMesh->m_firstNormal;
        const bool bVertexTouch =
            bHasVertices && BoneRangesTouch(nMeshVertex, nMeshVertex + nMeshCount, nVertexStart,
                                            nVertexStart + nLength);
        const bool bNormalTouch =
            bHasNormals && BoneRangesTouch(nMeshNormal, nMeshNormal + nMeshCount, nNormalStart,
                                           nNormalStart + nLength);
        if (!bVertexTouch && !bNormalTouch) {
            continue;
        }
        // widen both ranges alike until they cover the mesh
        if (bHasVertices && nVertexStart > nMeshVertex) {
            // Weight w belongs to vertex nFirstVertex + w and to normal nFirstNormal + w, so both
            // starts must move by the same d. For vertices [10, 20) and a mesh at [0, 30), this
            // adds 10 in front and the later step adds 10 behind.
            const int64_t d = nVertexStart - nMeshVertex;
            nVertexStart -= d;
            nNormalStart -= d;
            nLength += d;
            nAddedBefore += d;
        }
        if (bHasNormals && nNormalStart > nMeshNormal) {
            const int64_t d = nNormalStart - nMeshNormal;
            nVertexStart -= d;
            nNormalStart -= d;
            nLength += d;
            nAddedBefore += d;
        }
        if (bHasVertices && nVertexStart + nLength < nMeshVertex + nMeshCount) {
            const int64_t d = nMeshVertex + nMeshCount - (nVertexStart + nLength);
            nLength += d;
            nAddedAfter += d;
        }
        if (bHasNormals && nNormalStart + nLength < nMeshNormal + nMeshCount) {
            const int64_t d = nMeshNormal + nMeshCount - (nNormalStart + nLength);
            nLength += d;
            nAddedAfter += d;
        }
        // a weight map when a weight of a vertex or normal inside the mesh
        // is above 1e-5
        if (pWeights == nullptr) {
            continue;
        }
        bool bMapped = false;
        // Normals are searched when the vertices gave no match, and the flag keeps a mesh from
        // getting two maps.
        for (int kind = 0; kind < 2 && !bMapped; ++kind) {
            const bool bHas = kind == 0 ? bHasVertices : bHasNormals;
            if (!bHas) {
                continue;
            }
            const int64_t nBase = kind == 0 ? int64_t{nFirstVertex} : int64_t{nFirstNormal};
            const int64_t nMeshFirst = kind == 0 ? nMeshVertex : nMeshNormal;
            // The search uses the caller's range, not the widened one, because pWeights holds just
            // nCount values. With a first vertex of 10, a count of 10 and a mesh at [15, 40), it
            // reads weights 5 to 9. A mesh reached by widening alone yields an empty interval and
            // no map.
            const int64_t nFrom = std::max<int64_t>(nMeshFirst - nBase, 0);
            const int64_t nTo = std::min<int64_t>(nMeshFirst + nMeshCount - nBase, nCount);
            for (int64_t w = nFrom; w < nTo; ++w) {
                if (pWeights[w] > 1e-5f) {
                    // Both matrices start as the identity; SetWeightMapMatrices can replace them
                    // later by finding the map through its mesh index.
                    S3DBoneWeightMap map;
                    map.m_targetMesh = iMesh;
                    m_weightMaps.AddElement(map);
                    bMapped = true;
                    break;
                }
            }
        }
    }
    const int64_t nRangeFirst = std::max<int64_t>(int64_t{nFirstVertex} - nAddedBefore, 0);
    const int64_t nRangeEnd = std::min<int64_t>(int64_t{nFirstVertex} + nCount + nAddedAfter,
                                                static_cast<int64_t>(kBoneWindowEndCap));
    // The window starts at 0 whatever the first vertex is, so its end has to cover the widened
    // range: 10 + 10 + 10 = 30 in the example above. Null weights still set the window, and its
    // values then read as zero.
    if (m_vertexWeights.SetRange(0, static_cast<uint32_t>(std::max(nRangeEnd, nRangeFirst)))) {
        m_vertexWeights.SetValues(nFirstVertex, nCount, pWeights);
    }
}

void S3DModelBoneSpace::SetWeightMapMatrices(uint32_t nMesh, const float* pInvMeshMatrix,
                                             const float* pRelMeshMatrix) {
    for (uint32_t i = 0; i < m_weightMaps.GetLength(); ++i) {
        S3DBoneWeightMap& map = m_weightMaps[i];
        if (map.m_targetMesh == nMesh) {
            // A null matrix argument leaves that matrix as it is, so the two can be set in
            // separate calls. In a newly appended map the omitted one remains the identity.
            if (pInvMeshMatrix != nullptr) {
                std::memcpy(map.m_invMeshMatrix, pInvMeshMatrix, sizeof(map.m_invMeshMatrix));
            }
            if (pRelMeshMatrix != nullptr) {
                std::memcpy(map.m_relMeshMatrix, pRelMeshMatrix, sizeof(map.m_relMeshMatrix));
            }
            return;
        }
    }
    S3DBoneWeightMap map;
    map.m_targetMesh = nMesh;
    if (pInvMeshMatrix != nullptr) {
        std::memcpy(map.m_invMeshMatrix, pInvMeshMatrix, sizeof(map.m_invMeshMatrix));
    }
    if (pRelMeshMatrix != nullptr) {
        std::memcpy(map.m_relMeshMatrix, pRelMeshMatrix, sizeof(map.m_relMeshMatrix));
    }
    m_weightMaps.AddElement(map);
}

S3DEffectiveBone* S3DModelBoneSpace::GetEffectiveBone(uint32_t nIndex) const {
    return nIndex < m_effectiveBones.GetLength() ? m_effectiveBones.GetAt(nIndex) : nullptr;
}

}  // namespace MirelGL
