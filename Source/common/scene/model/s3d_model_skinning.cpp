// The model buffer's skinning and morph binding: which bones weight which
// meshes, the per-vertex weights and skinning matrices handed to the inner
// buffer, and the morph targets named by the meshes.
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "common/scene/model/s3d_model_buffer.h"

namespace MirelGL {

namespace {

constexpr uint32_t kSkinningDirectBones = 16;
constexpr double kSkinningLayerThreshold = 1e-6;

// Whether the bone's weight window covers the mesh's whole vertex run.
bool SkinningCoversMesh(const S3DModelBoneSpace& bone, const S3DModelBuffer::MeshRecord& r) {
    if (r.m_firstVertex < 0) {
        return false;
    }
    const uint64_t nStart = bone.m_vertexWeights.GetFirst();
    const uint64_t nEnd = nStart + bone.m_vertexWeights.GetLength();
    const uint64_t nFirst = static_cast<uint32_t>(r.m_firstVertex);
    return nStart <= nFirst && nFirst + r.m_vertexCount <= nEnd;
}

// Row-major 4 x 4 product out = a x b, a row of four at a time (the sums
// in the order a(r, 0) b(0, c) + a(r, 1) b(1, c) + a(r, 2) b(2, c) +
// a(r, 3) b(3, c), as the scalar form takes them).
inline void SkinningMultiply(float* __restrict out, const float* __restrict a,
                             const float* __restrict b) {
    const __m128 b0 = _mm_loadu_ps(b);
    const __m128 b1 = _mm_loadu_ps(b + 4);
    const __m128 b2 = _mm_loadu_ps(b + 8);
    const __m128 b3 = _mm_loadu_ps(b + 12);
    for (int r = 0; r < 4; ++r) {
        const float* p = a + r * 4;
        __m128 v = _mm_mul_ps(_mm_set1_ps(p[0]), b0);
        v = _mm_add_ps(v, _mm_mul_ps(_mm_set1_ps(p[1]), b1));
        v = _mm_add_ps(v, _mm_mul_ps(_mm_set1_ps(p[2]), b2));
        v = _mm_add_ps(v, _mm_mul_ps(_mm_set1_ps(p[3]), b3));
        _mm_storeu_ps(out + r * 4, v);
    }
}

// The single-precision model transform W of a bone (rows of four, bottom
// row 0, 0, 0, 1).
void SkinningBoneMatrix(const S3DModelBoneSpace& bone, float* w) {
    S3DMatrix m;
    S3DVector t;
    bone.GetModelTransform(m, t);
    const double tt[3] = {t.x, t.y, t.z};
    for (int r = 0; r < 3; ++r) {
        w[r * 4 + 0] = static_cast<float>(m.m[r][0]);
        w[r * 4 + 1] = static_cast<float>(m.m[r][1]);
        w[r * 4 + 2] = static_cast<float>(m.m[r][2]);
        w[r * 4 + 3] = static_cast<float>(tt[r]);
    }
    w[12] = w[13] = w[14] = 0.0f;
    w[15] = 1.0f;
}

// The largest float whose value is not above r (a positive double within
// the floats' range).
float SkinningLargestFloatNotAbove(double r) {
    float f = static_cast<float>(r);
    if (static_cast<double>(f) > r) {
        f = std::nextafter(f, 0.0f);
    }
    return f;
}

}  // namespace

void S3DModelBuffer::BindBones() {
    m_physicsBones = false;
    for (uint32_t i = 0; i < m_meshes.GetLength(); ++i) {
        if (MeshRecord* r = m_meshes.GetAt(i)) {
            r->m_boneBindings.SetCount(0);
        }
    }
    // depth first, a space's own weight maps before its children (an
    // explicit stack: bone chains from files can be long)
    std::vector<std::pair<S3DModelBoneSpace*, uint32_t>> stack;
    auto visit = [this](S3DModelBoneSpace* pBone) {
        if ((pBone->m_boneFlags & S3DModelBoneSpace::boneFlagPhysics) != 0) {
            m_physicsBones = true;
        }
        for (uint32_t k = 0; k < pBone->m_weightMaps.GetLength(); ++k) {
            const S3DBoneWeightMap& map = pBone->m_weightMaps[k];
            MeshRecord* r = m_meshes.GetAt(map.m_targetMesh);
            if (r == nullptr || !SkinningCoversMesh(*pBone, *r)) {
                continue;
            }
            BoneBinding b;
            b.m_pBone = pBone;
            std::copy(map.m_invMeshMatrix, map.m_invMeshMatrix + 16, b.m_invMeshMatrix);
            std::copy(map.m_relMeshMatrix, map.m_relMeshMatrix + 16, b.m_relMeshMatrix);
            r->m_boneBindings.AddElement(b);
        }
    };
    visit(&m_rootSpace);
    stack.emplace_back(&m_rootSpace, 0);
    while (!stack.empty()) {
        auto& [pSpace, nNext] = stack.back();
        if (nNext >= pSpace->m_spaces.GetLength()) {
            stack.pop_back();
            continue;
        }
        S3DModelBoneSpace* pChild = S3DModelBoneSpace::FromObject(pSpace->m_spaces[nNext++]);
        if (pChild != nullptr) {
            visit(pChild);
            stack.emplace_back(pChild, 0);
        }
    }

    std::vector<const float*> arrays;
    std::vector<float> zeros;
    for (uint32_t i = 0; i < m_meshes.GetLength(); ++i) {
        MeshRecord* r = m_meshes.GetAt(i);
        if (r == nullptr || r->m_boneBindings.GetLength() == 0) {
            continue;
        }
        const uint32_t n = r->m_boneBindings.GetLength();
        arrays.assign(n, nullptr);
        for (uint32_t b = 0; b < n; ++b) {
            uint32_t nFirst = static_cast<uint32_t>(r->m_firstVertex);
            uint32_t nCount = r->m_vertexCount;
            const float* p =
                r->m_boneBindings[b].m_pBone->m_vertexWeights.GetValues(nFirst, nCount);
            if (p == nullptr || nCount < r->m_vertexCount) {
                // cannot happen for a covering bone unless memory ran out
                zeros.assign(r->m_vertexCount, 0.0f);
                p = zeros.data();
            }
            arrays[b] = p;
        }
        SetMeshBoneWeights(i, arrays.data(), n, r->m_vertexCount);
        for (uint32_t b = 0; b < n; ++b) {
            r->m_boneBindings[b].m_pBone->m_vertexWeights.ReleaseScratch();
        }
    }
    UpdateBoneMatrices();
}

void S3DModelBuffer::SetMeshBoneWeights(uint32_t nMesh, const float* const* ppWeights,
                                        uint32_t nBones, uint32_t nVertices) {
    if (nBones <= kSkinningDirectBones) {
        SetBoneWeightMap(nMesh, nBones, ppWeights);
        return;
    }
    std::vector<std::vector<float>> weights;
    std::vector<std::vector<uint32_t>> indices;
    // Each vertex's weights go to the layers in the order of the bones: the
    // k-th weight that counts goes to layer k. The vertices are taken a
    // block at a time, each bone's run of the block at once, so that the
    // bones' arrays are read along rather than across (one stream, not one
    // for every bone).
    constexpr uint32_t kBlock = 512;
    uint32_t layerOf[kBlock];
    // Four weights at a time are passed over when none counts: a float
    // counts exactly when its magnitude is above the largest float not
    // above the threshold (a NaN counts in neither test).
    const __m128 limit = _mm_set1_ps(SkinningLargestFloatNotAbove(kSkinningLayerThreshold));
    const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF));
    auto place = [&](uint32_t i, uint32_t j, float w, uint32_t nStart) {
        if (!(std::fabs(static_cast<double>(w)) > kSkinningLayerThreshold)) {
            return;
        }
        const uint32_t k = layerOf[j - nStart]++;
        if (k == weights.size()) {
            weights.emplace_back(nVertices, 0.0f);
            indices.emplace_back(nVertices, 0u);
        }
        weights[k][j] = w;
        indices[k][j] = i;
    };
    for (uint32_t nStart = 0; nStart < nVertices; nStart += kBlock) {
        const uint32_t nEnd = nVertices - nStart > kBlock ? nStart + kBlock : nVertices;
        std::fill(layerOf, layerOf + (nEnd - nStart), 0u);
        for (uint32_t i = 0; i < nBones; ++i) {
            const float* const pBone = ppWeights[i];
            uint32_t j = nStart;
            for (; nEnd - j >= 4; j += 4) {
                const __m128 w = _mm_loadu_ps(pBone + j);
                const int nCounting =
                    _mm_movemask_ps(_mm_cmpgt_ps(_mm_and_ps(w, magnitude), limit));
                if (nCounting == 0) {
                    continue;
                }
                for (uint32_t t = 0; t < 4; ++t) {
                    if ((nCounting >> t) & 1) {
                        place(i, j + t, pBone[j + t], nStart);
                    }
                }
            }
            for (; j < nEnd; ++j) {
                place(i, j, pBone[j], nStart);
            }
        }
    }
    std::vector<const float*> weightArrays;
    std::vector<const uint32_t*> indexArrays;
    for (size_t k = 0; k < weights.size(); ++k) {
        weightArrays.push_back(weights[k].data());
        indexArrays.push_back(indices[k].data());
    }
    const uint32_t nLayers = static_cast<uint32_t>(weights.size());
    SetBoneWeightArrays(nMesh, nBones, nLayers, indexArrays.data());
    SetBoneWeightMap(nMesh, nLayers, weightArrays.data());
}

void S3DModelBuffer::UpdateBoneMatrices() {
    // Meshes weighted by the same bones list them in the same depth-first
    // order, so a bone's W is taken over from the previous mesh's binding
    // at the same position when it is the same bone.
    std::vector<const S3DModelBoneSpace*> previousBones;
    std::vector<float> previousW;
    std::vector<float> currentW;
    for (uint32_t i = 0; i < m_meshes.GetLength(); ++i) {
        MeshRecord* r = m_meshes.GetAt(i);
        if (r == nullptr || r->m_boneBindings.GetLength() == 0) {
            continue;
        }
        const uint32_t n = r->m_boneBindings.GetLength();
        if (m_boneMatrixScratch.GetLength() < n) {
            m_boneMatrixScratch.SetCount(n);
            m_boneOffsetScratch.SetCount(n * 3);
            if (m_boneMatrixScratch.GetLength() < n || m_boneOffsetScratch.GetLength() < n * 3) {
                continue;
            }
        }
        S3DFloatMatrix* pMatrices = m_boneMatrixScratch.GetData();
        float* pOffsets = m_boneOffsetScratch.GetData();
        currentW.resize(size_t{n} * 16);
        for (uint32_t b = 0; b < n; ++b) {
            const BoneBinding& binding = r->m_boneBindings[b];
            float* w = currentW.data() + size_t{b} * 16;
            if (b < previousBones.size() && previousBones[b] == binding.m_pBone) {
                std::copy(previousW.data() + size_t{b} * 16, previousW.data() + size_t{b} * 16 + 16,
                          w);
            } else {
                SkinningBoneMatrix(*binding.m_pBone, w);
            }
            float rw[16];
            float q[16];
            SkinningMultiply(rw, binding.m_relMeshMatrix, w);
            SkinningMultiply(q, rw, binding.m_invMeshMatrix);
            float s = 1.0f / q[15];
            if (q[15] == 0.0f || !std::isfinite(s)) {
                s = 1.0f;
            }
            for (int row = 0; row < 3; ++row) {
                for (int c = 0; c < 3; ++c) {
                    pMatrices[b].m[row][c] = q[row * 4 + c] * s;
                }
                pMatrices[b].m[row][3] = 0.0f;
                pOffsets[b * 3 + row] = q[row * 4 + 3] * s;
            }
        }
        SetBoneMatrix(i, n, pMatrices, pOffsets);
        previousBones.resize(n);
        for (uint32_t b = 0; b < n; ++b) {
            previousBones[b] = r->m_boneBindings[b].m_pBone;
        }
        previousW.swap(currentW);
    }
    m_bonesChanged = false;
}

void S3DModelBuffer::BindMorphMeshes() {
    for (uint32_t i = 0; i < m_meshes.GetLength(); ++i) {
        MeshRecord* r = m_meshes.GetAt(i);
        if (r == nullptr || r->m_morphNames.GetLength() == 0) {
            continue;
        }
        const uint32_t k = r->m_morphNames.GetLength();
        AllocateMorphing(i, k);
        for (uint32_t j = 0; j < k; ++j) {
            const SSystem::SString* pName = r->m_morphNames.GetAt(j);
            const MorphMesh* pMorph =
                pName != nullptr ? m_morphMeshes.Lookup(pName->GetText()) : nullptr;
            if (pMorph == nullptr) {
                continue;
            }
            // an array shorter than the vertex count is not handed on
            const uint32_t v = pMorph->m_vertexCount;
            auto whole = [v](const auto& a) { return a.GetLength() >= v ? a.GetData() : nullptr; };
            SetMorphingTargetMesh(i, j, v, whole(pMorph->m_positions), whole(pMorph->m_normals),
                                  reinterpret_cast<const float*>(whole(pMorph->m_uvs)),
                                  whole(pMorph->m_colors));
            if (pMorph->m_weights.GetLength() >= v) {
                SetMorphingTargetWeight(i, j, v, pMorph->m_weights.GetData());
            }
        }
        SetMorphingApplication(i, nullptr, nullptr, 0);
    }
}

}  // namespace MirelGL
