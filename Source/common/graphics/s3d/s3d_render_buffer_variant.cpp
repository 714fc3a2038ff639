// The render buffer's deformation data: bone weights and indices, bone
// matrices, morph targets and their application, the mesh variant state, the
// variant buffers that copy it out and back, and the morphing and skinning
// that compute a mesh's current arrays.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

#include <emmintrin.h>

#include "common/graphics/s3d/s3d_render_buffer.h"

VSL_IMPLEMENT_DYNAMIC(MirelGL::S3DRenderBuffer::VariantBuffer,
                      "MirelGL::S3DRenderBuffer::VariantBuffer", MirelGL::S3DVertexVariantBuffer)

namespace MirelGL {

namespace {

std::atomic<uint64_t> g_nVariantSerial{0};

const S3DFloatMatrix kIdentityBone = {{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}}};

// Morph terms summed in one pass over the work array: d = ((s0 x w0 + 0) +
// s1 x w1) + ... for up to kVariantTermGroup terms, continuing from d itself
// when bContinue. The operations and their order are those of adding each
// term in turn to an array of zeros (+0 + -0 is +0), one rounding each, so
// the SSE lanes, the plain tail and term-by-term adds agree bit for bit; the
// array is written once instead of zeroed and then read and written once per
// term. The number of terms is a template argument so that the weights and
// sources stay in registers.
constexpr uint32_t kVariantTermGroup = 8;

// Up to this many per-bone weight arrays a mesh is skinned in one pass over
// its vertices (the bones' columns prepared once, on the stack).
constexpr uint32_t kSkinningOnePassBones = 64;

template <uint32_t N>
void VariantWeightedSumOf(float* dst, const float* const* src, const float* weights, bool bContinue,
                          size_t n) {
    const float* s[N];
    __m128 f[N];
#pragma GCC unroll 8
    for (uint32_t t = 0; t < N; ++t) {
        s[t] = src[t];
        f[t] = _mm_set1_ps(weights[t]);
    }
    size_t i = 0;
    if (bContinue) {
        for (; i + 4 <= n; i += 4) {
            __m128 acc = _mm_loadu_ps(dst + i);
#pragma GCC unroll 8
            for (uint32_t t = 0; t < N; ++t) {
                acc = _mm_add_ps(acc, _mm_mul_ps(_mm_loadu_ps(s[t] + i), f[t]));
            }
            _mm_storeu_ps(dst + i, acc);
        }
    } else {
        for (; i + 4 <= n; i += 4) {
            __m128 acc = _mm_add_ps(_mm_mul_ps(_mm_loadu_ps(s[0] + i), f[0]), _mm_setzero_ps());
#pragma GCC unroll 8
            for (uint32_t t = 1; t < N; ++t) {
                acc = _mm_add_ps(acc, _mm_mul_ps(_mm_loadu_ps(s[t] + i), f[t]));
            }
            _mm_storeu_ps(dst + i, acc);
        }
    }
    for (; i < n; ++i) {
        float acc;
        uint32_t t = 0;
        if (bContinue) {
            acc = dst[i];
        } else {
            acc = s[0][i] * weights[0] + 0.0f;
            t = 1;
        }
        for (; t < N; ++t) {
            acc = acc + s[t][i] * weights[t];
        }
        dst[i] = acc;
    }
}

void VariantWeightedSum(float* dst, const float* const* src, const float* weights, uint32_t nTerms,
                        bool bContinue, size_t n) {
    using Fn = void (*)(float*, const float* const*, const float*, bool, size_t);
    static constexpr Fn kByTerms[kVariantTermGroup] = {
        &VariantWeightedSumOf<1>, &VariantWeightedSumOf<2>, &VariantWeightedSumOf<3>,
        &VariantWeightedSumOf<4>, &VariantWeightedSumOf<5>, &VariantWeightedSumOf<6>,
        &VariantWeightedSumOf<7>, &VariantWeightedSumOf<8>};
    if (nTerms >= 1 && nTerms <= kVariantTermGroup) {
        kByTerms[nTerms - 1](dst, src, weights, bContinue, n);
    }
}

// The terms of positions, normals and texture coordinates collected a group
// at a time.
struct VariantTermGroup {
    const float* pos[kVariantTermGroup];
    const float* nrm[kVariantTermGroup];
    const float* tex[kVariantTermGroup];
    float weights[kVariantTermGroup];
    uint32_t nTerms = 0;
    bool bWritten = false;  // a group went into the arrays already

    void Flush(float* pPos, float* pNrm, float* pTex, size_t n) {
        if (nTerms == 0) {
            return;
        }
        VariantWeightedSum(pPos, pos, weights, nTerms, bWritten, n * 4);
        if (pNrm != nullptr) {
            VariantWeightedSum(pNrm, nrm, weights, nTerms, bWritten, n * 4);
        }
        if (pTex != nullptr) {
            VariantWeightedSum(pTex, tex, weights, nTerms, bWritten, n * 2);
        }
        nTerms = 0;
        bWritten = true;
    }
};

// Enables meshes nFirst to nEnd (negative: all); 1 at the first bad index.
template <class SetFn>
int EnableRange(uint32_t nCount, uint32_t nFirst, int32_t nEnd, SetFn set) {
    const uint64_t nLast = nEnd < 0 ? nCount : static_cast<uint64_t>(nEnd);
    for (uint64_t i = nFirst; i < nLast; ++i) {
        if (i >= nCount) {
            return 1;
        }
        set(static_cast<uint32_t>(i));
    }
    return nFirst > nCount ? 1 : 0;
}

// Stores a morph application into targets and weights (room for nRoom
// entries); 1 at a target at or beyond the capacity, the entries before it
// stored. *pbChanged: some entry differs from the stored one.
int StoreApplication(int32_t* pTargets, float* pWeights, uint32_t nCapacity, const uint32_t* pGiven,
                     const float* pGivenWeights, uint32_t nCount, bool* pbChanged) {
    *pbChanged = false;
    for (uint32_t i = 0; i < nCount; ++i) {
        const int32_t t = static_cast<int32_t>(pGiven[i]);
        if (t >= 0 && static_cast<uint32_t>(t) >= nCapacity) {
            return 1;
        }
        const float w = pGivenWeights != nullptr ? pGivenWeights[i] : 1.0f;
        *pbChanged |= pTargets[i] != t || std::memcmp(&pWeights[i], &w, 4) != 0;
        pTargets[i] = t;
        pWeights[i] = w;
    }
    return 0;
}

void AddPairsByRemainder(float* dst, const float* src, const float* weights, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) {
        if (weights[i] != 1.0f) {
            const float k = 1.0f - weights[i];
            dst[2 * i] += src[2 * i] * k;
            dst[2 * i + 1] += src[2 * i + 1] * k;
        }
    }
}

void AddPairsByWeights(float* dst, const float* src, float factor, const float* weights,
                       uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) {
        if (weights[i] != 0.0f) {
            const float k = weights[i] * factor;
            dst[2 * i] += src[2 * i] * k;
            dst[2 * i + 1] += src[2 * i + 1] * k;
        }
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Skinning data

int S3DRenderBuffer::SetBoneWeightMap(uint32_t nMesh, uint32_t nArrays,
                                      const float* const* pWeightArrays) {
    S3DRenderMesh* p = GetMesh(nMesh);
    if (p == nullptr || p->nKind < 0 || nArrays == 0) {
        return 1;
    }
    if (pWeightArrays == nullptr) {
        return 3;
    }
    const uint32_t n = p->nVertices;
    if (p->ppBoneWeights == nullptr) {
        if (uint64_t(nArrays) * n * 4 > kMaxArrayBytes) {
            return 1;
        }
        auto** pp = static_cast<float**>(HeapArray(nArrays, sizeof(float*)));
        auto* pData = static_cast<float*>(HeapArray(uint64_t(nArrays) * n, 4));
        if (pp == nullptr || (pData == nullptr && n != 0)) {
            return 1;
        }
        for (uint32_t s = 0; s < nArrays; ++s) {
            pp[s] = pData != nullptr ? pData + size_t(s) * n : nullptr;
        }
        p->ppBoneWeights = pp;
        p->nBoneSlots = nArrays;
        if (p->nBones == 0) {
            p->nBones = nArrays;
            p->ppBoneIndices = nullptr;
            p->pBoneMatrices = nullptr;
            p->pBoneOffsets = nullptr;
        }
    } else if (nArrays != p->nBoneSlots) {
        return 1;
    }
    p->nRigidBones = 0;
    bool bRigid = true;
    for (uint32_t s = 0; s < nArrays; ++s) {
        const float* pSrc = pWeightArrays[s];
        if (n != 0) {
            if (pSrc != nullptr) {
                std::memcpy(p->ppBoneWeights[s], pSrc, size_t(n) * 4);
            } else {
                std::memset(p->ppBoneWeights[s], 0, size_t(n) * 4);
            }
        }
        for (uint32_t v = 0; bRigid && v < n; ++v) {
            bRigid = p->ppBoneWeights[s][v] >= 0.999999f;
        }
        if (bRigid) {
            ++p->nRigidBones;
        }
    }
    p->bSkinDirty = true;
    return 0;
}

int S3DRenderBuffer::SetBoneWeightArrays(uint32_t nMesh, uint32_t nBones, uint32_t nArrays,
                                         const uint32_t* const* pArrays) {
    S3DRenderMesh* p = GetMesh(nMesh);
    if (p == nullptr || p->nKind < 0 || nArrays == 0 || nBones == 0 ||
        (p->ppBoneIndices != nullptr && p->nBones != 0)) {
        return 1;
    }
    if (pArrays == nullptr) {
        return 3;
    }
    const uint32_t n = p->nVertices;
    if (uint64_t(nArrays) * n * 4 > kMaxArrayBytes) {
        return 1;
    }
    auto** ppWeights = static_cast<float**>(HeapArray(nArrays, sizeof(float*)));
    auto** ppIndices = static_cast<uint32_t**>(HeapArray(nArrays, sizeof(uint32_t*)));
    auto* pWeights = static_cast<float*>(HeapArray(uint64_t(nArrays) * n, 4));
    auto* pIndices = static_cast<uint32_t*>(HeapArray(uint64_t(nArrays) * n, 4));
    if (ppWeights == nullptr || ppIndices == nullptr ||
        (n != 0 && (pWeights == nullptr || pIndices == nullptr))) {
        return 1;
    }
    for (uint32_t s = 0; s < nArrays; ++s) {
        ppWeights[s] = pWeights != nullptr ? pWeights + size_t(s) * n : nullptr;
        ppIndices[s] = pIndices != nullptr ? pIndices + size_t(s) * n : nullptr;
        if (n != 0) {
            std::memset(ppWeights[s], 0, size_t(n) * 4);
            if (pArrays[s] != nullptr) {
                std::memcpy(ppIndices[s], pArrays[s], size_t(n) * 4);
            } else {
                std::memset(ppIndices[s], 0, size_t(n) * 4);
            }
        }
    }
    if (nBones != p->nBones) {
        p->pBoneMatrices = nullptr;  // sized for the old count
        p->pBoneOffsets = nullptr;
    }
    p->ppBoneWeights = ppWeights;
    p->ppBoneIndices = ppIndices;
    p->nBoneSlots = nArrays;
    p->nBones = nBones;
    p->nRigidBones = 0;
    p->bSkinDirty = true;
    return 0;
}

bool S3DRenderBuffer::EnsureBoneMatrices(S3DRenderMesh* p) {
    if (p->pBoneMatrices != nullptr) {
        return true;
    }
    auto* pMatrices = static_cast<S3DFloatMatrix*>(HeapArray(p->nBones, sizeof(S3DFloatMatrix)));
    auto* pOffsets = static_cast<float*>(HeapArray(p->nBones, 12));
    if (pMatrices == nullptr || pOffsets == nullptr) {
        return false;
    }
    for (uint32_t b = 0; b < p->nBones; ++b) {
        pMatrices[b] = kIdentityBone;
    }
    std::memset(pOffsets, 0, size_t(p->nBones) * 12);
    p->pBoneMatrices = pMatrices;
    p->pBoneOffsets = pOffsets;
    return true;
}

int S3DRenderBuffer::SetBoneMatrix(uint32_t nMesh, uint32_t nBones, const S3DFloatMatrix* pMatrices,
                                   const float* pOffsets) {
    S3DRenderMesh* p = GetMesh(nMesh);
    if (p == nullptr || p->nBones == 0 || nBones != p->nBones) {
        return 1;
    }
    if (pMatrices == nullptr) {
        return 3;
    }
    if (!EnsureBoneMatrices(p)) {
        return 1;
    }
    std::memcpy(p->pBoneMatrices, pMatrices, size_t(nBones) * sizeof(S3DFloatMatrix));
    if (pOffsets != nullptr) {
        std::memcpy(p->pBoneOffsets, pOffsets, size_t(nBones) * 12);
    } else {
        std::memset(p->pBoneOffsets, 0, size_t(nBones) * 12);
    }
    p->bSkinDirty = true;
    return 0;
}

uint32_t S3DRenderBuffer::GetBoneMatrix(uint32_t nMesh, uint32_t nMax, S3DFloatMatrix* pMatrices,
                                        float* pOffsets) {
    S3DRenderMesh* p = GetMesh(nMesh);
    if (p == nullptr) {
        return 0;
    }
    if (nMax == 0) {
        return p->nBones;
    }
    const uint32_t n = std::min(nMax, p->nBones);
    for (uint32_t b = 0; b < n; ++b) {
        if (pMatrices != nullptr) {
            pMatrices[b] = p->pBoneMatrices != nullptr ? p->pBoneMatrices[b] : kIdentityBone;
        }
        if (pOffsets != nullptr) {
            for (int k = 0; k < 3; ++k) {
                pOffsets[3 * b + k] = p->pBoneOffsets != nullptr ? p->pBoneOffsets[3 * b + k] : 0;
            }
        }
    }
    return n;
}

// ---------------------------------------------------------------------------
// Morph data

int S3DRenderBuffer::AllocateMorphing(uint32_t nMesh, uint32_t nTargets) {
    S3DRenderMesh* p = GetMesh(nMesh);
    if (p == nullptr || p->nKind < 0) {
        return 1;
    }
    if (p->nMorphCapacity != 0) {
        return p->nMorphCapacity >= nTargets ? 0 : 1;
    }
    if (nTargets == 0) {
        return 0;
    }
    const uint32_t n = p->nVertices;
    const uint64_t nSlots = uint64_t(nTargets) * n;
    if ((nTargets & 0x80000000u) != 0 || nSlots * 84 + uint64_t(nTargets) * 9 > kMaxMorphBytes) {
        return 1;
    }
    S3DRenderMesh m = *p;
    auto vectors = [&](bool bWanted) {
        auto* q = bWanted ? static_cast<S3DFloatVector4*>(HeapArray(nSlots, 16)) : nullptr;
        if (q != nullptr) {
            std::memset(q, 0, size_t(nSlots) * 16);
        }
        return q;
    };
    m.pTargetPositions = vectors(true);
    m.pTargetNormals = vectors(p->pNormals != nullptr);
    m.pTargetTangents = vectors(p->pTangents != nullptr);
    m.pTargetBitangents = vectors(p->pBitangents != nullptr);
    if (p->pTexCoords != nullptr) {
        m.pTargetTexCoords = static_cast<float*>(HeapArray(nSlots, 8));
    }
    if (p->pColors != nullptr) {
        m.pTargetColors = static_cast<S3DColorTransform*>(HeapArray(nSlots, 8));
    }
    m.pTargetFullWeight = static_cast<uint8_t*>(HeapArray(nTargets, 1));
    m.pTargetWeights = static_cast<float*>(HeapArray(nSlots, 4));
    m.pAppliedTargets = static_cast<int32_t*>(HeapArray(uint64_t(nTargets) + 1, 4));
    m.pAppliedWeights = static_cast<float*>(HeapArray(uint64_t(nTargets) + 1, 4));
    if ((n != 0 &&
         (m.pTargetPositions == nullptr ||
          (p->pNormals != nullptr && m.pTargetNormals == nullptr) ||
          (p->pTangents != nullptr && m.pTargetTangents == nullptr) ||
          (p->pBitangents != nullptr && m.pTargetBitangents == nullptr) ||
          (p->pTexCoords != nullptr && m.pTargetTexCoords == nullptr) ||
          (p->pColors != nullptr && m.pTargetColors == nullptr) || m.pTargetWeights == nullptr)) ||
        m.pTargetFullWeight == nullptr || m.pAppliedTargets == nullptr ||
        m.pAppliedWeights == nullptr) {
        return 1;
    }
    if (m.pTargetTexCoords != nullptr) {
        std::memset(m.pTargetTexCoords, 0, size_t(nSlots) * 8);
    }
    if (m.pTargetColors != nullptr) {
        std::memset(static_cast<void*>(m.pTargetColors), 0, size_t(nSlots) * 8);
    }
    if (m.pTargetWeights != nullptr) {
        std::memset(m.pTargetWeights, 0, size_t(nSlots) * 4);
    }
    std::memset(m.pTargetFullWeight, 0, nTargets);
    m.nMorphCapacity = nTargets;
    m.nApplied = 0;
    m.bPerVertexWeights = false;
    *p = m;
    return 0;
}

int S3DRenderBuffer::SetMorphingTargetMesh(uint32_t nMesh, uint32_t nTarget, uint32_t nVertices,
                                           const S3DFloatVector4* pPositions,
                                           const S3DFloatVector4* pNormals, const float* pTexCoords,
                                           const S3DColorTransform* pColors) {
    S3DRenderMesh* p = GetMesh(nMesh);
    if (p == nullptr || nTarget >= p->nMorphCapacity) {
        return 1;
    }
    const uint32_t n = p->nVertices;
    const uint32_t nCopy = std::min(nVertices, n);
    const size_t nBase = size_t(nTarget) * n;
    const S3DFloatVector4* pPos = pPositions != nullptr ? pPositions : p->pPositions;
    const S3DFloatVector4* pNrm = pNormals != nullptr ? pNormals : p->pNormals;
    const float* pTex = pTexCoords != nullptr ? pTexCoords : p->pTexCoords;
    const S3DColorTransform* pCol = pColors != nullptr ? pColors : p->pColors;
    S3DFloatVector4* pTargetPos = p->pTargetPositions + nBase;
    if (nCopy != 0) {
        float lo[4], hi[4];
        CopyVectorsWithBounds(hi, lo, &pTargetPos->x, &pPos->x, nCopy);
        // The target's sphere merged into the mesh's, its box into the mesh's.
        double c2[3], d2 = 0.0;
        for (int k = 0; k < 3; ++k) {
            c2[k] = (static_cast<double>(lo[k]) + hi[k]) * 0.5;
            const double e = static_cast<double>(hi[k]) - lo[k];
            d2 += e * e;
        }
        const double r2 = std::sqrt(d2) * 0.5;
        const double dv[3] = {c2[0] - p->center[0], c2[1] - p->center[1], c2[2] - p->center[2]};
        const double d = std::sqrt(dv[0] * dv[0] + dv[1] * dv[1] + dv[2] * dv[2]);
        const double R = p->rRadius;
        const double low = std::min(d - r2, -R);
        const double high = std::max(d + r2, R);
        if (d > 0) {
            for (int k = 0; k < 3; ++k) {
                p->center[k] = static_cast<float>(p->center[k] + dv[k] * (high + low) / (2 * d));
            }
        }
        p->rRadius = static_cast<float>((high - low) / 2);
        for (int k = 0; k < 3; ++k) {
            p->boxMin[k] = std::min(p->boxMin[k], lo[k]);
            p->boxMax[k] = std::max(p->boxMax[k], hi[k]);
        }
        m_bBoundsValid = false;
    }
    if (p->pTargetNormals != nullptr && pNrm != nullptr && nCopy != 0) {
        std::memcpy(p->pTargetNormals + nBase, pNrm, size_t(nCopy) * 16);
    }
    if (p->pTargetTexCoords != nullptr && pTex != nullptr && nCopy != 0) {
        std::memcpy(p->pTargetTexCoords + 2 * nBase, pTex, size_t(nCopy) * 8);
    }
    if (p->pTargetColors != nullptr && pCol != nullptr && nCopy != 0) {
        std::memcpy(static_cast<void*>(p->pTargetColors + nBase), pCol, size_t(nCopy) * 8);
    }
    if ((p->nFlags & flagComputeTangents) != 0 && pTexCoords != nullptr &&
        p->pTargetTangents != nullptr && p->pTargetBitangents != nullptr && nCopy == n &&
        m_tangentWork.Compute(static_cast<uint32_t>(p->nKind), p->nPrimitives, n, &pTargetPos->x,
                              p->pTargetTexCoords + 2 * nBase, p->pIndices) &&
        m_tangentWork.m_arrayTangent.GetLength() >= n) {
        std::memcpy(p->pTargetTangents + nBase, m_tangentWork.m_arrayTangent.GetData(),
                    size_t(n) * 16);
        std::memcpy(p->pTargetBitangents + nBase, m_tangentWork.m_arrayBitangent.GetData(),
                    size_t(n) * 16);
    }
    for (uint32_t v = 0; v < nCopy; ++v) {
        p->pTargetWeights[nBase + v] = 1.0f;
    }
    p->bMorphDirty = true;  // a target in use changed its shape
    return 0;
}

int S3DRenderBuffer::SetMorphingTargetWeight(uint32_t nMesh, uint32_t nTarget, uint32_t nValues,
                                             const float* pValues) {
    S3DRenderMesh* p = GetMesh(nMesh);
    if (p == nullptr || nTarget >= p->nMorphCapacity) {
        return 1;
    }
    if (pValues == nullptr) {
        p->pTargetFullWeight[nTarget] = 0;
    } else {
        const uint32_t n = std::min(nValues, p->nVertices);
        float* pWeights = p->pTargetWeights + size_t(nTarget) * p->nVertices;
        bool bFull = false;
        for (uint32_t v = 0; v < n; ++v) {
            pWeights[v] = pValues[v];
            bFull |= std::fabs(pValues[v] - 1.0f) <= 1e-8f;
        }
        if (bFull) {
            p->pTargetFullWeight[nTarget] = 1;
        }
    }
    p->bPerVertexWeights = false;
    for (uint32_t i = 0; i < p->nApplied; ++i) {
        const int32_t t = p->pAppliedTargets[i];
        p->bPerVertexWeights |= t >= 0 && p->pTargetFullWeight[t] != 0;
    }
    p->bMorphDirty = true;
    return 0;
}

int S3DRenderBuffer::SetMorphingApplication(uint32_t nMesh, const uint32_t* pTargets,
                                            const float* pWeights, uint32_t nCount) {
    S3DRenderMesh* p = GetMesh(nMesh);
    if (p == nullptr || p->nMorphCapacity == 0 ||
        uint64_t(nCount) > uint64_t(p->nMorphCapacity) + 1 ||
        (pTargets == nullptr && nCount != 0)) {
        return 1;
    }
    bool bChanged = false;
    if (StoreApplication(p->pAppliedTargets, p->pAppliedWeights, p->nMorphCapacity, pTargets,
                         pWeights, nCount, &bChanged) != 0) {
        return 1;
    }
    bool bPerVertex = false;
    for (uint32_t i = 0; i < nCount; ++i) {
        const int32_t t = p->pAppliedTargets[i];
        bPerVertex |= t >= 0 && p->pTargetFullWeight[t] != 0;
    }
    uint32_t nApplied = nCount;
    if (!bPerVertex) {
        float rSum = 0.0f;
        int32_t iBase = -1;
        for (uint32_t i = 0; i < nCount; ++i) {
            rSum += p->pAppliedWeights[i];
            if (p->pAppliedTargets[i] < 0) {
                iBase = static_cast<int32_t>(i);
            }
        }
        if (iBase >= 0) {
            p->pAppliedWeights[iBase] += 1.0f - rSum;
            bChanged = true;
        } else if (nCount <= p->nMorphCapacity) {
            p->pAppliedTargets[nCount] = -1;
            p->pAppliedWeights[nCount] = 1.0f - rSum;
            nApplied = nCount + 1;
            bChanged = true;
        }
    }
    bChanged |= nApplied != p->nApplied;
    p->nApplied = nApplied;
    p->bPerVertexWeights = bPerVertex;
    p->bMorphDirty |= bChanged;
    return 0;
}

int S3DRenderBuffer::GetMorphingApplication(uint32_t nMesh, uint32_t* pTarget, float* pWeight,
                                            uint32_t nPosition) {
    S3DRenderMesh* p = GetMesh(nMesh);
    if (p == nullptr || nPosition >= p->nApplied) {
        return 1;
    }
    if (pTarget != nullptr) {
        *pTarget = static_cast<uint32_t>(p->pAppliedTargets[nPosition]);
    }
    if (pWeight != nullptr) {
        *pWeight = p->pAppliedWeights[nPosition];
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Mesh variant state

int S3DRenderBuffer::EnableToRenderMesh(uint32_t nFirst, int32_t nEnd, bool bEnable) {
    return EnableRange(GetMeshCount(), nFirst, nEnd,
                       [&](uint32_t i) { m_meshes[i]->bEnabled = bEnable; });
}

bool S3DRenderBuffer::IsEnabledToRenderMesh(uint32_t nMesh) {
    S3DRenderMesh* p = GetMesh(nMesh);
    return p != nullptr && p->bEnabled;
}

int S3DRenderBuffer::SetMeshMaterial(uint32_t nMesh, S3DMaterial* pMaterial) {
    S3DRenderMesh* p = GetMesh(nMesh);
    if (p == nullptr) {
        return 1;
    }
    p->pMaterial = pMaterial;
    return 0;
}

S3DMaterial* S3DRenderBuffer::GetMeshMaterial(uint32_t nMesh) {
    S3DRenderMesh* p = GetMesh(nMesh);
    return p != nullptr ? p->pMaterial : nullptr;
}

// ---------------------------------------------------------------------------
// Morphing and skinning

void S3DRenderBuffer::ApplyMorphing(S3DRenderMesh* p) {
    if (p == nullptr || p->nKind < 0) {
        return;
    }
    const uint32_t n = p->nVertices;
    if (p->nMorphCapacity == 0) {
        p->pCurrentPositions = p->pPositions;
        p->pCurrentNormals = p->pNormals;
    }
    if (p->pCurrentTexCoords == nullptr) {
        p->pCurrentTexCoords = p->pTexCoords;
    }
    if (p->pCurrentColors == nullptr) {
        p->pCurrentColors = p->pColors;
    }
    if (p->nMorphCapacity != 0 && p->bMorphDirty && n != 0) {
        if (p->pMorphPositions == nullptr) {
            p->pMorphPositions = static_cast<S3DFloatVector4*>(HeapArray(n, 16));
            p->pMorphNormals =
                p->pNormals != nullptr ? static_cast<S3DFloatVector4*>(HeapArray(n, 16)) : nullptr;
            p->pMorphWeightTotal = static_cast<float*>(HeapArray(n, 4));
            p->pCurrentTexCoords =
                p->pTexCoords != nullptr ? static_cast<float*>(HeapArray(n, 8)) : nullptr;
            p->pCurrentColors =
                p->pColors != nullptr ? static_cast<S3DColorTransform*>(HeapArray(n, 8)) : nullptr;
            if (p->pMorphPositions == nullptr || p->pMorphWeightTotal == nullptr ||
                (p->pNormals != nullptr && p->pMorphNormals == nullptr) ||
                (p->pTexCoords != nullptr && p->pCurrentTexCoords == nullptr) ||
                (p->pColors != nullptr && p->pCurrentColors == nullptr)) {
                // No memory: the base shape is drawn.
                p->pMorphPositions = nullptr;
                p->pCurrentPositions = p->pPositions;
                p->pCurrentNormals = p->pNormals;
                p->pCurrentTexCoords = p->pTexCoords;
                p->pCurrentColors = p->pColors;
                ApplySkinning(p);
                return;
            }
        }
        p->pCurrentPositions = p->pMorphPositions;
        p->pCurrentNormals = p->pMorphNormals;
        float* pos = &p->pMorphPositions->x;
        float* nrm = p->pMorphNormals != nullptr ? &p->pMorphNormals->x : nullptr;
        float* tex = p->pCurrentTexCoords;
        uint32_t* col = reinterpret_cast<uint32_t*>(p->pCurrentColors);
        const float* basePos = &p->pPositions->x;
        const float* baseNrm = p->pNormals != nullptr ? &p->pNormals->x : nullptr;
        const size_t nBytes16 = size_t(n) * 16;
        if (p->nApplied == 0) {
            std::memcpy(pos, basePos, nBytes16);
            if (nrm != nullptr) {
                std::memcpy(nrm, baseNrm, nBytes16);
            }
            if (tex != nullptr) {
                std::memcpy(tex, p->pTexCoords, size_t(n) * 8);
            }
            if (col != nullptr) {
                std::memcpy(col, p->pColors, size_t(n) * 8);
            }
        } else {
            // Positions, normals and texture coordinates are zeroed here only
            // for per-vertex weights; otherwise the weighted sum writes them
            // (VariantWeightedSum).
            auto zeroFloats = [&] {
                std::memset(pos, 0, nBytes16);
                if (nrm != nullptr) {
                    std::memset(nrm, 0, nBytes16);
                }
                if (tex != nullptr) {
                    std::memset(tex, 0, size_t(n) * 8);
                }
            };
            if (col != nullptr) {
                std::memset(col, 0, size_t(n) * 8);
            }
            auto targetOf = [&](int32_t t, auto* pArray, size_t nPer) {
                return pArray + size_t(t) * n * nPer;
            };
            if (p->bPerVertexWeights) {
                zeroFloats();
                float* total = p->pMorphWeightTotal;
                std::memset(total, 0, size_t(n) * 4);
                for (uint32_t e = 0; e < p->nApplied; ++e) {
                    const int32_t t = p->pAppliedTargets[e];
                    if (t >= 0) {
                        AddScaledFloats(total, targetOf(t, p->pTargetWeights, 1),
                                        p->pAppliedWeights[e], n);
                    }
                }
                AddVectorsByRemainder(pos, basePos, total, n);
                if (nrm != nullptr) {
                    AddVectorsByRemainder(nrm, baseNrm, total, n);
                }
                if (tex != nullptr) {
                    AddPairsByRemainder(tex, p->pTexCoords, total, n);
                }
                if (col != nullptr) {
                    AddColorPairsByRemainder(p->pCurrentColors, p->pColors, total, n);
                }
                for (uint32_t e = 0; e < p->nApplied; ++e) {
                    const int32_t t = p->pAppliedTargets[e];
                    if (t < 0) {
                        continue;
                    }
                    const float w = p->pAppliedWeights[e];
                    const float* pvw = targetOf(t, p->pTargetWeights, 1);
                    AddScaledVectorsByWeights(pos, &targetOf(t, p->pTargetPositions, 1)->x, w, pvw,
                                              n);
                    if (nrm != nullptr) {
                        AddScaledVectorsByWeights(nrm, &targetOf(t, p->pTargetNormals, 1)->x, w,
                                                  pvw, n);
                    }
                    if (tex != nullptr) {
                        AddPairsByWeights(tex, targetOf(t, p->pTargetTexCoords, 2), w, pvw, n);
                    }
                    if (col != nullptr) {
                        AddScaledColorPairsByWeights(p->pCurrentColors,
                                                     targetOf(t, p->pTargetColors, 1), w, pvw, n);
                    }
                }
            } else {
                float rTargets = 0.0f;
                for (uint32_t e = 0; e < p->nApplied; ++e) {
                    if (p->pAppliedTargets[e] >= 0) {
                        rTargets += p->pAppliedWeights[e];
                    }
                }
                VariantTermGroup group;
                for (uint32_t e = 0; e < p->nApplied; ++e) {
                    const int32_t t = p->pAppliedTargets[e];
                    const float w = t >= 0 ? p->pAppliedWeights[e] : 1.0f - rTargets;
                    if (std::fabs(w) < 1e-8f) {
                        continue;
                    }
                    const uint32_t k = group.nTerms++;
                    group.weights[k] = w;
                    group.pos[k] = t >= 0 ? &targetOf(t, p->pTargetPositions, 1)->x : basePos;
                    group.nrm[k] =
                        t >= 0 && nrm != nullptr ? &targetOf(t, p->pTargetNormals, 1)->x : baseNrm;
                    group.tex[k] = t >= 0 && tex != nullptr ? targetOf(t, p->pTargetTexCoords, 2)
                                                            : p->pTexCoords;
                    if (group.nTerms == kVariantTermGroup) {
                        group.Flush(pos, nrm, tex, n);
                    }
                    if (col != nullptr) {
                        const S3DColorTransform* src =
                            t >= 0 ? targetOf(t, p->pTargetColors, 1) : p->pColors;
                        AddScaledColors(col, reinterpret_cast<const uint32_t*>(src), w, 2 * n);
                    }
                }
                group.Flush(pos, nrm, tex, n);
                if (!group.bWritten) {
                    zeroFloats();  // every weight was negligible
                }
            }
        }
        p->bMorphDirty = false;
        p->bSkinDirty = p->nBones != 0;
    }
    ApplySkinning(p);
}

void S3DRenderBuffer::ApplySkinning(S3DRenderMesh* p) {
    if (p == nullptr || p->nKind < 0) {
        return;
    }
    const bool bMorphed =
        p->nMorphCapacity != 0 && p->nApplied != 0 && p->pMorphPositions != nullptr;
    if (p->pCurrentPositions == nullptr) {
        p->pCurrentPositions = bMorphed ? p->pMorphPositions : p->pPositions;
        p->pCurrentNormals = bMorphed ? p->pMorphNormals : p->pNormals;
    }
    if (p->pCurrentTexCoords == nullptr) {
        p->pCurrentTexCoords = p->pTexCoords;
    }
    if (p->pCurrentColors == nullptr) {
        p->pCurrentColors = p->pColors;
    }
    const uint32_t n = p->nVertices;
    if (p->nBones == 0 || !p->bSkinDirty || p->ppBoneWeights == nullptr || n == 0) {
        return;
    }
    const S3DFloatVector4* srcPos = bMorphed ? p->pMorphPositions : p->pPositions;
    const S3DFloatVector4* srcNrm = bMorphed ? p->pMorphNormals : p->pNormals;
    if (p->pSkinPositions == nullptr) {
        p->pSkinPositions = static_cast<S3DFloatVector4*>(HeapArray(n, 16));
        p->pSkinNormals =
            srcNrm != nullptr ? static_cast<S3DFloatVector4*>(HeapArray(n, 16)) : nullptr;
        if (p->pSkinPositions == nullptr || (srcNrm != nullptr && p->pSkinNormals == nullptr)) {
            p->pSkinPositions = nullptr;
            return;  // no memory: the undeformed shape is drawn
        }
    }
    if (!EnsureBoneMatrices(p)) {
        return;
    }
    float* dstPos = &p->pSkinPositions->x;
    float* dstNrm = p->pSkinNormals != nullptr && srcNrm != nullptr ? &p->pSkinNormals->x : nullptr;
    const uint32_t nArrays = std::min(p->nBoneSlots, p->nBones);
    if (p->ppBoneIndices == nullptr && nArrays <= kSkinningOnePassBones) {
        // one weight array per bone: every vector's weighted sum over its
        // bones in one pass over the vectors
        SkinVectorsByBoneWeights(dstPos, dstNrm, p->pBoneMatrices, p->pBoneOffsets,
                                 p->ppBoneWeights, nArrays, &srcPos->x,
                                 dstNrm != nullptr ? &srcNrm->x : nullptr, n);
        if (dstNrm == nullptr && p->pSkinNormals != nullptr) {
            std::memset(p->pSkinNormals, 0, size_t(n) * 16);
        }
    } else {
        std::memset(p->pSkinPositions, 0, size_t(n) * 16);
        if (p->pSkinNormals != nullptr) {
            std::memset(p->pSkinNormals, 0, size_t(n) * 16);
        }
        if (p->ppBoneIndices != nullptr) {
            for (uint32_t s = 0; s < p->nBoneSlots; ++s) {
                AddBoneTransformedVectors(dstPos, p->pBoneMatrices, p->pBoneOffsets, p->nBones,
                                          &srcPos->x, p->ppBoneIndices[s], p->ppBoneWeights[s], n);
                if (dstNrm != nullptr) {
                    AddBoneTransformedVectors(dstNrm, p->pBoneMatrices, nullptr, p->nBones,
                                              &srcNrm->x, p->ppBoneIndices[s], p->ppBoneWeights[s],
                                              n);
                }
            }
        } else {
            // many bones: a pass per bone keeps each bone's columns in
            // registers
            for (uint32_t b = 0; b < nArrays; ++b) {
                p->pBoneMatrices[b].TransformVectorsWeighted(
                    dstPos, &srcPos->x, p->ppBoneWeights[b], n, p->pBoneOffsets + 3 * b);
                if (dstNrm != nullptr) {
                    p->pBoneMatrices[b].TransformVectorsWeighted(dstNrm, &srcNrm->x,
                                                                 p->ppBoneWeights[b], n, nullptr);
                }
            }
        }
    }

    p->pCurrentPositions = p->pSkinPositions;
    p->pCurrentNormals = dstNrm != nullptr ? p->pSkinNormals : nullptr;
    p->bSkinDirty = false;
}

// ---------------------------------------------------------------------------
// Variant buffers

S3DRenderBuffer::VariantBuffer::VariantBuffer() : m_nSerial(++g_nVariantSerial) {}

int S3DRenderBuffer::VariantBuffer::SetBoneMatrix(uint32_t nMesh, uint32_t nBones,
                                                  const S3DFloatMatrix* pMatrices,
                                                  const float* pOffsets) {
    if (nMesh >= m_records.size() || m_records[nMesh].nBones == 0 ||
        nBones != m_records[nMesh].nBones) {
        return 1;
    }
    if (pMatrices == nullptr) {
        return 3;
    }
    Record& r = m_records[nMesh];
    std::copy(pMatrices, pMatrices + nBones, m_matrices.begin() + r.nFirstBone);
    for (uint32_t i = 0; i < 3 * nBones; ++i) {
        m_offsets[3 * r.nFirstBone + i] = pOffsets != nullptr ? pOffsets[i] : 0.0f;
    }
    r.bBonesChanged = true;
    return 0;
}

uint32_t S3DRenderBuffer::VariantBuffer::GetBoneMatrix(uint32_t nMesh, uint32_t nMax,
                                                       S3DFloatMatrix* pMatrices, float* pOffsets) {
    if (nMesh >= m_records.size()) {
        return 0;
    }
    const Record& r = m_records[nMesh];
    if (nMax == 0) {
        return r.nBones;
    }
    const uint32_t n = std::min(nMax, r.nBones);
    if (pMatrices != nullptr) {
        std::copy(m_matrices.begin() + r.nFirstBone, m_matrices.begin() + r.nFirstBone + n,
                  pMatrices);
    }
    if (pOffsets != nullptr) {
        std::copy(m_offsets.begin() + 3 * r.nFirstBone, m_offsets.begin() + 3 * (r.nFirstBone + n),
                  pOffsets);
    }
    return n;
}

int S3DRenderBuffer::VariantBuffer::SetMorphingApplication(uint32_t nMesh, const uint32_t* pTargets,
                                                           const float* pWeights, uint32_t nCount) {
    if (nMesh >= m_records.size()) {
        return 1;
    }
    Record& r = m_records[nMesh];
    if (r.nMorphCapacity == 0 || uint64_t(nCount) > uint64_t(r.nMorphCapacity) + 1 ||
        (pTargets == nullptr && nCount != 0)) {
        return 1;
    }
    bool bChanged = false;
    if (StoreApplication(m_targets.data() + r.nFirstEntry, m_weights.data() + r.nFirstEntry,
                         r.nMorphCapacity, pTargets, pWeights, nCount, &bChanged) != 0) {
        return 1;
    }
    bChanged |= nCount != r.nApplied;
    r.nApplied = nCount;
    r.bMorphChanged |= bChanged;
    return 0;
}

int S3DRenderBuffer::VariantBuffer::GetMorphingApplication(uint32_t nMesh, uint32_t* pTarget,
                                                           float* pWeight, uint32_t nPosition) {
    if (nMesh >= m_records.size() || nPosition >= m_records[nMesh].nApplied) {
        return 1;
    }
    const size_t i = m_records[nMesh].nFirstEntry + nPosition;
    if (pTarget != nullptr) {
        *pTarget = static_cast<uint32_t>(m_targets[i]);
    }
    if (pWeight != nullptr) {
        *pWeight = m_weights[i];
    }
    return 0;
}

int S3DRenderBuffer::VariantBuffer::EnableToRenderMesh(uint32_t nFirst, int32_t nEnd,
                                                       bool bEnable) {
    return EnableRange(static_cast<uint32_t>(m_records.size()), nFirst, nEnd,
                       [&](uint32_t i) { m_records[i].bEnabled = bEnable; });
}

bool S3DRenderBuffer::VariantBuffer::IsEnabledToRenderMesh(uint32_t nMesh) {
    return nMesh < m_records.size() && m_records[nMesh].bEnabled;
}

int S3DRenderBuffer::VariantBuffer::SetMeshMaterial(uint32_t nMesh, S3DMaterial* pMaterial) {
    if (nMesh >= m_records.size()) {
        return 1;
    }
    m_records[nMesh].pMaterial = pMaterial;
    m_records[nMesh].bMaterialChanged = true;
    return 0;
}

S3DMaterial* S3DRenderBuffer::VariantBuffer::GetMeshMaterial(uint32_t nMesh) {
    return nMesh < m_records.size() ? m_records[nMesh].pMaterial : nullptr;
}

S3DVertexVariantBuffer* S3DRenderBuffer::CreateVariantBuffer() {
    auto* v = new VariantBuffer;
    if (v == nullptr) {
        return nullptr;
    }
    const uint32_t nCount = GetMeshCount();
    v->m_records.resize(nCount);
    for (uint32_t i = 0; i < nCount; ++i) {
        const S3DRenderMesh* p = m_meshes[i];
        VariantBuffer::Record& r = v->m_records[i];
        r.bEnabled = p->bEnabled;
        r.pMaterial = p->pMaterial;
        r.nBones = p->nBones;
        r.nFirstBone = v->m_matrices.size();
        // A mesh with bones but no matrices yet holds the identity.
        for (uint32_t b = 0; b < p->nBones; ++b) {
            v->m_matrices.push_back(p->pBoneMatrices != nullptr ? p->pBoneMatrices[b]
                                                                : kIdentityBone);
            for (int k = 0; k < 3; ++k) {
                v->m_offsets.push_back(p->pBoneOffsets != nullptr ? p->pBoneOffsets[3 * b + k]
                                                                  : 0.0f);
            }
        }
        r.nMorphCapacity = p->nMorphCapacity;
        r.nFirstEntry = v->m_targets.size();
        if (p->nMorphCapacity != 0) {
            v->m_targets.insert(v->m_targets.end(), p->pAppliedTargets,
                                p->pAppliedTargets + p->nMorphCapacity + 1);
            v->m_weights.insert(v->m_weights.end(), p->pAppliedWeights,
                                p->pAppliedWeights + p->nMorphCapacity + 1);
        }
        r.nApplied = p->nApplied;
    }
    return v;
}

int S3DRenderBuffer::ApplyVariantBuffer(S3DVertexVariantBuffer* pVariant, uint32_t nFirst,
                                        int32_t nEnd) {
    auto* v = vslDynamicCast<VariantBuffer>(pVariant);
    const uint32_t nCount = GetMeshCount();
    if (v == nullptr || v->m_records.size() != nCount) {
        return 1;
    }
    const uint32_t nLast = nEnd < 0 ? nCount : std::min<uint32_t>(nCount, nEnd);
    const bool bAgain = v->m_nSerial == m_nLastVariant;
    for (uint32_t i = nFirst; i < nLast; ++i) {
        S3DRenderMesh* p = m_meshes[i];
        const VariantBuffer::Record& r = v->m_records[i];
        p->bEnabled = r.bEnabled;
        p->pMaterial = r.pMaterial;
        if (p->nBones != 0 && r.nBones == p->nBones && (!bAgain || r.bBonesChanged) &&
            EnsureBoneMatrices(p)) {
            std::copy(v->m_matrices.begin() + r.nFirstBone,
                      v->m_matrices.begin() + r.nFirstBone + r.nBones, p->pBoneMatrices);
            std::copy(v->m_offsets.begin() + 3 * r.nFirstBone,
                      v->m_offsets.begin() + 3 * (r.nFirstBone + r.nBones), p->pBoneOffsets);
            p->bSkinDirty = true;
        }
        if (p->nMorphCapacity != 0 && r.nMorphCapacity == p->nMorphCapacity &&
            (!bAgain || r.bMorphChanged)) {
            std::copy(v->m_targets.begin() + r.nFirstEntry,
                      v->m_targets.begin() + r.nFirstEntry + r.nApplied, p->pAppliedTargets);
            std::copy(v->m_weights.begin() + r.nFirstEntry,
                      v->m_weights.begin() + r.nFirstEntry + r.nApplied, p->pAppliedWeights);
            p->nApplied = r.nApplied;
            p->bPerVertexWeights = false;
            for (uint32_t e = 0; e < r.nApplied; ++e) {
                const int32_t t = p->pAppliedTargets[e];
                p->bPerVertexWeights |= t >= 0 && p->pTargetFullWeight[t] != 0;
            }
            p->bMorphDirty = true;
        }
    }
    m_nLastVariant = v->m_nSerial;
    return 0;
}

}  // namespace MirelGL
