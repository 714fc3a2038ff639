// Drawing a render buffer into another geometry sink: render state and
// shader parameters sent only when they change, snapshots as transformations,
// runs of like references folded into one instanced reference, morphing and
// skinning before each mesh.
#include <emmintrin.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include "common/graphics/s3d/s3d_render_buffer.h"

namespace MirelGL {

namespace {

constexpr double kDrawIdentity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};

// How many buffer drawings the calling thread is inside. A reference mesh
// draws its buffer through the sink's AddVertexBuffer, which comes back here;
// an instanced draw without instanced lists nests once more per level.
thread_local uint32_t t_nDrawNesting = 0;

class DrawNesting {
public:
    DrawNesting() { ++t_nDrawNesting; }
    ~DrawNesting() { --t_nDrawNesting; }
    DrawNesting(const DrawNesting&) = delete;
    DrawNesting& operator=(const DrawNesting&) = delete;
    // False past the longest chain of references a drawing follows.
    static bool Allowed() {
        return t_nDrawNesting <= 2 * (S3DRenderBuffer::kMaxReferenceDepth + 1);
    }
};

// The instance spin flag shared by every render buffer of the process.
std::atomic<uint32_t> g_nInstanceSpin{0};

class InstanceSpinLock {
public:
    InstanceSpinLock() {
        for (uint32_t n = 0; g_nInstanceSpin.exchange(1, std::memory_order_acquire) != 0; ++n) {
            // Spin a little with the processor's pause, then give the core
            // away so the holder can run even on a single core.
            if (n < 64) {
                _mm_pause();
            } else {
                std::this_thread::yield();
            }
        }
    }
    ~InstanceSpinLock() { g_nInstanceSpin.store(0, std::memory_order_release); }
    InstanceSpinLock(const InstanceSpinLock&) = delete;
    InstanceSpinLock& operator=(const InstanceSpinLock&) = delete;
};

// A mesh to draw: enabled, and for a reference one whose buffer is still
// known (ForgetObjects clears the buffer of a reference that went away).
bool Drawable(const S3DRenderMesh* p) {
    return p != nullptr && p->bEnabled && (p->nKind >= 0 || p->pReference != nullptr);
}

bool Masked(const S3DRenderMesh* p, uint64_t nMask) {
    const uint64_t f = p->pMaterial != nullptr ? p->pMaterial->m_face.attribute.nFlags : 0;
    return (f & nMask) != 0;
}

// The last non-zero result of the target's calls.
struct Result {
    int n = 0;
    void operator+=(int r) {
        if (r != 0) {
            n = r;
        }
    }
};

uint32_t EndOf(uint32_t nCount, uint32_t nFirst, int32_t nEnd) {
    if (nEnd < 0 || static_cast<uint32_t>(nEnd) < nFirst || static_cast<uint32_t>(nEnd) > nCount) {
        return nCount;
    }
    return static_cast<uint32_t>(nEnd);
}

// The primitive lists of an instanced draw: a few on the stack, more on the
// heap.
struct InstancedLists {
    static constexpr uint32_t kLocal = 16;
    S3DPrimitiveListEntry local[kLocal];
    std::vector<S3DPrimitiveListEntry> more;
    uint32_t nCount = 0;

    void Add(const S3DPrimitiveListEntry& e) {
        if (nCount < kLocal) {
            local[nCount] = e;
        } else {
            if (nCount == kLocal) {
                more.assign(local, local + kLocal);
            }
            more.push_back(e);
        }
        ++nCount;
    }
    const S3DPrimitiveListEntry* Data() const { return nCount <= kLocal ? local : more.data(); }
};

bool CollectInstancedLists(const S3DRenderBuffer& buffer, uint32_t nFirst, uint32_t nLast,
                           uint64_t nMaterialMask, InstancedLists& lists) {
    // Every enabled mesh, in order (masked ones send their state too); every
    // drawn one a plain list: no snapshot, reference, morphing or skinning,
    // which the per-instance draw does mesh by mesh.
    for (uint32_t i = nFirst; i < nLast; ++i) {
        const S3DRenderMesh* p = buffer.GetMesh(i);
        if (!Drawable(p)) {
            continue;
        }
        S3DPrimitiveListEntry e;
        e.pState = p->pState;
        e.bDrawn = !Masked(p, nMaterialMask);
        if (e.bDrawn) {
            if (p->pSnapshot != nullptr || p->nKind < 0 ||
                (p->nMorphCapacity != 0 && p->nApplied != 0) || p->nBones != 0) {
                return false;
            }
            e.pMaterial = p->pMaterial;
            e.nPrimitiveFlags = p->nFlags;
            e.nKind = static_cast<uint32_t>(p->nKind);
            e.nIndices = p->nIndices;
            e.nVertices = p->nVertices;
            e.pPositions = p->pPositions;
            e.pNormals = p->pNormals;
            e.pTexCoords = p->pTexCoords;
            e.pColors = p->pColors;
            e.pIndices = p->pIndices;
        }
        lists.Add(e);
    }
    return lists.nCount != 0;
}

// Pushes instance k's transformation onto the sink: its matrix divided by
// its w, its colour pair, and the transparency from the multiply colour's
// alpha. An instance without a usable w (0 or not finite) pushes nothing and
// answers false.
bool PushInstanceTransformation(S3DRenderBufferInterface* pTarget, const float* pMatrices,
                                const S3DColorTransform* pColors, uint32_t k, Result& result) {
    const float* m = pMatrices + size_t(k) * 16;
    const double w = m[15];
    if (w == 0.0 || !std::isfinite(w)) {
        return false;  // no scale to divide by
    }
    const double matrix[9] = {m[0] / w, m[1] / w, m[2] / w, m[4] / w, m[5] / w,
                              m[6] / w, m[8] / w, m[9] / w, m[10] / w};
    const double offset[3] = {m[3] / w, m[7] / w, m[11] / w};
    const S3DColorTransform* pColor = pColors != nullptr ? &pColors[k] : nullptr;
    const uint32_t nTransparency = pColor != nullptr ? 255 - (pColor->m_rgbMul >> 24) : 0;
    result += pTarget->PushTransformation();
    result += pTarget->AddMatrixTransformation(matrix, offset, pColor, nTransparency);
    return true;
}

}  // namespace

int S3DRenderBuffer::RenderBufferTo(S3DRenderBufferInterface* pTarget, uint64_t nMaterialMask,
                                    uint32_t nFirst, int32_t nEnd, uint32_t nInstances,
                                    const float* pInstanceMatrices,
                                    const S3DColorTransform* pInstanceColors) {
    if (pTarget == nullptr) {
        return 3;
    }
    const DrawNesting nesting;
    if (!DrawNesting::Allowed()) {
        return 3;  // too deep inside a chain of references
    }
    const uint32_t nCount = GetMeshCount();
    if (nCount == 0 || nFirst >= nCount) {
        return 0;
    }
    Result result;
    if (nInstances != 0 && pInstanceMatrices != nullptr) {
        // Plain lists are handed over whole; the sink's default expansion
        // is the loop below.
        InstancedLists lists;
        if (CollectInstancedLists(*this, nFirst, EndOf(nCount, nFirst, nEnd), nMaterialMask,
                                  lists)) {
            return pTarget->AddInstancedPrimitiveLists(lists.Data(), lists.nCount, nInstances,
                                                       pInstanceMatrices, pInstanceColors);
        }
        for (uint32_t k = 0; k < nInstances; ++k) {
            if (!PushInstanceTransformation(pTarget, pInstanceMatrices, pInstanceColors, k,
                                            result)) {
                continue;
            }
            result += RenderBufferTo(pTarget, nMaterialMask, nFirst, nEnd, 0, nullptr, nullptr);
            result += pTarget->PopTransformation();
        }
        return result.n;
    }

    const uint32_t nLast = EndOf(nCount, nFirst, nEnd);
    S3DRenderState initial;
    pTarget->GetOptionalFeature(s3dFeatureRenderState, 0, &initial, sizeof(initial));
    S3DRenderState remembered = initial;
    result += pTarget->PushTransformation();
    bool bSeen = false;
    const S3DRenderStateRecord* pSeen = nullptr;
    bool bTransformSent = false;
    for (uint32_t i = nFirst; i < nLast; ++i) {
        S3DRenderMesh* p = m_meshes[i];
        if (!Drawable(p)) {
            continue;
        }
        if (p->pSnapshot == nullptr && bTransformSent) {
            // Back to the target's own transformation (and its state then)
            // for a mesh recorded without one.
            result += pTarget->PopTransformation();
            result += pTarget->PushTransformation();
            bTransformSent = false;
            remembered = initial;
            bSeen = false;
        }
        if (!bSeen || p->pState != pSeen) {
            bSeen = true;
            pSeen = p->pState;
            if (p->pState == nullptr) {
                result += pTarget->SetCustomShader(nullptr);
                remembered.pCustomShader = nullptr;
            } else {
                if (!SameRenderState(p->pState->state, remembered)) {
                    result += pTarget->SetOptionalFeature(
                        s3dFeatureRenderState, 0, &p->pState->state, sizeof(S3DRenderState));
                    remembered = p->pState->state;
                }
                result += pTarget->ClearShaderParameters();
                for (uint32_t k = 0; k < p->pState->nParameters; ++k) {
                    const S3DShaderParameterEntry& e = p->pState->pParameters[k];
                    result += pTarget->SetShaderParameter(e.pwszName, e.nType, e.pData, e.nCount);
                }
            }
        }
        if (Masked(p, nMaterialMask)) {
            continue;
        }
        if (p->pSnapshot != nullptr) {
            result +=
                pTarget->SetMatrixTransformation(p->pSnapshot->matrix, p->pSnapshot->offset,
                                                 &p->pSnapshot->color, p->pSnapshot->nTransparency);
            bTransformSent = true;
        }
        if (p->nKind < 0) {
            // The run of like references that directly follow; disabled or
            // missing records inside it are passed over.
            uint32_t nRunEnd = i + 1;
            uint32_t nLike = 1;
            for (uint32_t j = i + 1; j < nLast; ++j) {
                const S3DRenderMesh* q = m_meshes[j];
                if (Drawable(q)) {
                    if (q->nKind >= 0 || q->pReference != p->pReference ||
                        q->nFirstMesh != p->nFirstMesh || q->nEndMesh != p->nEndMesh ||
                        q->pState != p->pState) {
                        break;
                    }
                    ++nLike;
                }
                nRunEnd = j + 1;
            }
            if (nLike >= 2) {
                const double zero[3] = {0, 0, 0};
                const double* origin = p->pSnapshot != nullptr ? p->pSnapshot->offset : zero;
                const uint32_t nBuilt = BuildInstanceMatrices(i, nRunEnd - i, origin);
                const S3DColorTransform neutral;
                result += pTarget->SetMatrixTransformation(kDrawIdentity, origin, &neutral, 0);
                bTransformSent = true;
                result += pTarget->AddVertexBuffer(p->pMaterial, p->nFlags, p->pReference,
                                                   p->nFirstMesh, static_cast<int32_t>(p->nEndMesh),
                                                   nBuilt, m_instanceMatrices.GetData(),
                                                   m_instanceColors.GetData());
                i = nRunEnd - 1;
            } else {
                result +=
                    pTarget->AddVertexBuffer(p->pMaterial, p->nFlags, p->pReference, p->nFirstMesh,
                                             static_cast<int32_t>(p->nEndMesh), p->nInstances,
                                             p->pInstanceMatrices, p->pInstanceColors);
            }
            continue;
        }
        const S3DFloatVector4* pPositions = p->pPositions;
        const S3DFloatVector4* pNormals = p->pNormals;
        const float* pTexCoords = p->pTexCoords;
        const S3DColorTransform* pColors = p->pColors;
        if (p->nMorphCapacity != 0 && p->nApplied != 0) {
            ApplyMorphing(p);
            pPositions = p->pCurrentPositions;
            pNormals = p->pCurrentNormals;
            pTexCoords = p->pCurrentTexCoords;
            pColors = p->pCurrentColors;
        } else if (p->nBones != 0) {
            ApplySkinning(p);
            pPositions = p->pCurrentPositions;
            pNormals = p->pCurrentNormals;
        }
        result += pTarget->AddIndexedPrimitiveList(
            p->pMaterial, p->nFlags, static_cast<uint32_t>(p->nKind), p->nIndices, p->nVertices,
            pPositions, pNormals, pTexCoords, pColors, p->pIndices);
    }
    result += pTarget->PopTransformation();
    return result.n;
}

int S3DRenderBuffer::RenderMeshRunsTo(S3DRenderBufferInterface* pTarget,
                                      S3DVertexBufferInterface* pVariantSource,
                                      uint64_t nMaterialMask, uint32_t nFirst, int32_t nEnd,
                                      uint32_t nInstances, const float* pInstanceMatrices,
                                      const S3DColorTransform* pInstanceColors) {
    if (pTarget == nullptr) {
        return 3;
    }
    const DrawNesting nesting;
    if (!DrawNesting::Allowed()) {
        return 3;
    }
    const uint32_t nCount = GetMeshCount();
    if (nCount == 0 || nFirst >= nCount) {
        return 0;
    }
    const uint32_t nLast = EndOf(nCount, nFirst, nEnd);
    Result result;
    result += pTarget->PushTransformation();
    for (uint32_t i = nFirst; i < nLast; ++i) {
        S3DRenderMesh* p = m_meshes[i];
        if (!Drawable(p) || Masked(p, nMaterialMask)) {
            continue;
        }
        if (p->pSnapshot != nullptr) {
            result +=
                pTarget->SetMatrixTransformation(p->pSnapshot->matrix, p->pSnapshot->offset,
                                                 &p->pSnapshot->color, p->pSnapshot->nTransparency);
        }
        if (p->nKind < 0) {
            const bool bOwn = p->nInstances != 0;
            result += pTarget->AddVertexBuffer(p->pMaterial, p->nFlags, p->pReference,
                                               p->nFirstMesh, static_cast<int32_t>(p->nEndMesh),
                                               bOwn ? p->nInstances : nInstances,
                                               bOwn ? p->pInstanceMatrices : pInstanceMatrices,
                                               bOwn ? p->pInstanceColors : pInstanceColors);
            continue;
        }
        uint32_t nRunEnd = i + 1;
        bool bVariant = p->nMorphCapacity != 0 || p->nBones != 0;
        while (nRunEnd < nLast) {
            const S3DRenderMesh* q = m_meshes[nRunEnd];
            if (q == nullptr || q->pMaterial != p->pMaterial || q->pSnapshot != p->pSnapshot) {
                break;
            }
            bVariant |= q->nMorphCapacity != 0 || q->nBones != 0;
            ++nRunEnd;
        }
        S3DVertexBufferInterface* pBuffer =
            bVariant && pVariantSource != nullptr ? pVariantSource : this;
        result += pTarget->AddVertexBuffer(p->pMaterial, p->nFlags, pBuffer, i,
                                           static_cast<int32_t>(nRunEnd), nInstances,
                                           pInstanceMatrices, pInstanceColors);
        i = nRunEnd - 1;
    }
    result += pTarget->PopTransformation();
    return result.n;
}

int S3DRenderBufferInterface::AddInstancedPrimitiveLists(const S3DPrimitiveListEntry* pLists,
                                                         uint32_t nLists, uint32_t nInstances,
                                                         const float* pInstanceMatrices,
                                                         const S3DColorTransform* pInstanceColors) {
    if (pInstanceMatrices == nullptr || (pLists == nullptr && nLists != 0)) {
        return 3;
    }
    Result result;
    for (uint32_t k = 0; k < nInstances; ++k) {
        if (!PushInstanceTransformation(this, pInstanceMatrices, pInstanceColors, k, result)) {
            continue;
        }
        // the render buffer's draw of its meshes, as RenderBufferTo does it
        S3DRenderState remembered;
        GetOptionalFeature(s3dFeatureRenderState, 0, &remembered, sizeof(remembered));
        result += PushTransformation();
        for (uint32_t j = 0; j < nLists; ++j) {
            const S3DPrimitiveListEntry& e = pLists[j];
            if (j == 0 || e.pState != pLists[j - 1].pState) {
                if (e.pState == nullptr) {
                    result += SetCustomShader(nullptr);
                    remembered.pCustomShader = nullptr;
                } else {
                    if (!S3DRenderBuffer::SameRenderState(e.pState->state, remembered)) {
                        result += SetOptionalFeature(s3dFeatureRenderState, 0, &e.pState->state,
                                                     sizeof(S3DRenderState));
                        remembered = e.pState->state;
                    }
                    result += ClearShaderParameters();
                    for (uint32_t q = 0; q < e.pState->nParameters; ++q) {
                        const S3DShaderParameterEntry& p = e.pState->pParameters[q];
                        result += SetShaderParameter(p.pwszName, p.nType, p.pData, p.nCount);
                    }
                }
            }
            if (e.bDrawn) {
                result += AddIndexedPrimitiveList(e.pMaterial, e.nPrimitiveFlags, e.nKind,
                                                  e.nIndices, e.nVertices, e.pPositions, e.pNormals,
                                                  e.pTexCoords, e.pColors, e.pIndices);
            }
        }
        result += PopTransformation();
        result += PopTransformation();
    }
    return result.n;
}

uint32_t S3DRenderBuffer::BuildInstanceMatrices(uint32_t nFirst, uint32_t nCount,
                                                const double* pOrigin) {
    const double zero[3] = {0, 0, 0};
    const double* o = pOrigin != nullptr ? pOrigin : zero;
    InstanceSpinLock lock;
    m_instanceMatrices.SetCount(0);
    m_instanceColors.SetCount(0);
    const uint32_t nMeshes = GetMeshCount();
    const uint64_t nEnd = std::min<uint64_t>(uint64_t(nFirst) + nCount, nMeshes);
    for (uint64_t i = nFirst; i < nEnd; ++i) {
        const S3DRenderMesh* p = m_meshes[static_cast<uint32_t>(i)];
        if (p == nullptr || !p->bEnabled) {
            continue;
        }
        const double* m = p->pSnapshot != nullptr ? p->pSnapshot->matrix : kDrawIdentity;
        const double* t = p->pSnapshot != nullptr ? p->pSnapshot->offset : zero;
        float base[16];
        for (int r = 0; r < 3; ++r) {
            base[4 * r] = static_cast<float>(m[3 * r]);
            base[4 * r + 1] = static_cast<float>(m[3 * r + 1]);
            base[4 * r + 2] = static_cast<float>(m[3 * r + 2]);
            base[4 * r + 3] = static_cast<float>(t[r] - o[r]);
        }
        base[12] = base[13] = base[14] = 0.0f;
        base[15] = 1.0f;
        S3DColorTransform color;
        uint32_t nAlpha = 255;
        if (p->pSnapshot != nullptr) {
            color = p->pSnapshot->color;
            const uint32_t tr = p->pSnapshot->nTransparency;
            nAlpha = tr <= 1 ? 255 : (tr <= 256 ? 256 - tr : 0);
        }
        color.m_rgbMul = (color.m_rgbMul & 0xFFFFFF) | (nAlpha << 24);
        const uint32_t nEntries = p->nInstances != 0 ? p->nInstances : 1;
        for (uint32_t k = 0; k < nEntries; ++k) {
            float entry[16];
            S3DColorTransform c = color;
            if (p->nInstances != 0) {
                float inst[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
                if (p->pInstanceMatrices != nullptr) {
                    std::memcpy(inst, p->pInstanceMatrices + size_t(k) * 16, sizeof(inst));
                }
                for (int r = 0; r < 4; ++r) {
                    for (int col = 0; col < 4; ++col) {
                        float s = 0.0f;
                        for (int q = 0; q < 4; ++q) {
                            s += base[4 * r + q] * inst[4 * q + col];
                        }
                        entry[4 * r + col] = s;
                    }
                }
                const S3DColorTransform ic = p->pInstanceColors != nullptr
                                                 ? p->pInstanceColors[k]
                                                 : S3DColorTransform{0xFFFFFFFFu, 0};
                uint32_t mul = 0;
                for (int shift = 0; shift < 32; shift += 8) {
                    const uint32_t a = (ic.m_rgbMul >> shift) & 0xFF;
                    const uint32_t b = (color.m_rgbMul >> shift) & 0xFF;
                    mul |= ((a * (b + 1)) >> 8) << shift;
                }
                c.m_rgbMul = mul;
                c.m_rgbAdd = color.Apply(ic.m_rgbAdd);
            } else {
                std::memcpy(entry, base, sizeof(entry));
            }
            const uint32_t nAt = m_instanceMatrices.GetLength();
            m_instanceMatrices.SetCount(nAt + 16);
            if (m_instanceMatrices.GetLength() != nAt + 16) {
                return m_instanceColors.GetLength();  // no memory: what was built
            }
            std::memcpy(m_instanceMatrices.GetData() + nAt, entry, sizeof(entry));
            m_instanceColors.AddElement(c);
        }
    }
    return m_instanceColors.GetLength();
}

}  // namespace MirelGL
