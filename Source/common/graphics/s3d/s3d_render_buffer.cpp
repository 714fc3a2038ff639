/*
 * Builds a list of meshes in arena memory, each tied to the transformation, render state and sort
 * key in force when it was added. Setters change m_state or the top of the transformation stack
 * and drop the cached records there; the next mesh added makes fresh ones, which later meshes
 * share until something changes. Flush sorts the meshes added since the previous group. Pools
 * sized by one round of commits serve the next round after ClearBuffer. ClearBuffer resets the
 * arena, so pointers into it must be forgotten there, while the stack's matrices and parameters
 * stay.
 */
#include "common/graphics/s3d/s3d_render_buffer.h"

#include <emmintrin.h>

#include <algorithm>
#include <bit>
#include <cassert>
#include <cmath>
#include <cstring>
#include <new>

#include <emmintrin.h>

#include "common/graphics/s3d/mgl_matrix3d.h"
#include "common/graphics/s3d/s3d_shader_parameter.h"
#include "common/graphics/s3d/s3d_render_parameter_context.h"
#include "common/graphics/s3d/s3d_render_variant_buffer.h"

VSL_IMPLEMENT_DYNAMIC(MirelGL::S3DRenderBuffer, "MirelGL::S3DRenderBuffer",
                      MirelGL::S3DVertexBufferInterface)

namespace MirelGL {

namespace {

constexpr double kBufferIdentity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
constexpr uint32_t kNegative = 0x80000000u;

// Kinds come in pairs that use the same number of vertices: 0 and 1 give 1, 2 and 3 give 2, 4 and
// 5 give 3. The same nKind / 2 picks the pool in m_pools, so both kinds of a pair share one pool.
uint32_t VerticesPerPrimitive(uint32_t nKind) {
    return nKind / 2 + 1;
}

// A 64-bit address folded to the 32 bits the sort-key hash mixes.
uint32_t Fold(const void* p) {
    // XOR of the upper and lower halves, so addresses that differ just above bit 32 still give
    // different values. The result depends on where objects lie in memory and can differ from run
    // to run; it serves to group equal pointers, not to rank them.
    const uint64_t n = reinterpret_cast<uintptr_t>(p);
    return static_cast<uint32_t>(n ^ (n >> 32));
}

// Every index below the vertex count, four at a time without a branch per
// index (SSE2 compares are signed: both sides are offset by 2^31).
bool IndicesInRange(const uint32_t* pIndices, uint32_t nIndices, uint32_t nVertices) {
    // Flipping the top bit maps unsigned order onto signed order. With 4 vertices the limit
    // becomes 0x80000004; index 3 becomes 0x80000003 and passes, while index 0xFFFFFFFF becomes
    // 0x7FFFFFFF, a large positive number, and fails.
    const __m128i bias = _mm_set1_epi32(static_cast<int>(0x80000000u));
    const __m128i limit = _mm_xor_si128(_mm_set1_epi32(static_cast<int>(nVertices)), bias);
    __m128i inRange = _mm_set1_epi32(-1);
    uint32_t i = 0;
    for (; i + 4 <= nIndices; i += 4) {
        const __m128i v =
            _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(pIndices + i)), bias);
        inRange = _mm_and_si128(inRange, _mm_cmplt_epi32(v, limit));
    }
    bool bInRange = _mm_movemask_epi8(inRange) == 0xFFFF;
    // The zero to three indices left over from the groups of four. With nIndices 0 neither loop
    // reads pIndices, so a null pointer is fine and the result is true.
    for (; i < nIndices; ++i) {
        bInRange &= pIndices[i] < nVertices;
    }
    return bInRange;
}

// Rounds up to a multiple of 16: 0 stays 0, 16 stays 16, 17 becomes 32. The 64-bit type keeps the
// added 15 from wrapping for sizes derived from 32-bit counts.
uint64_t RoundTo16(uint64_t nBytes) {
    return (nBytes + 15) & ~uint64_t(15);
}

// The sphere runs through the box corners: the centre is the middle of the box and the radius half
// its diagonal. A box with sides 2, 2 and 1 has diagonal 3 and so radius 1.5. The differences are
// taken in double to keep precision for boxes far from the origin.
void SphereOfBox(S3DRenderMesh* p) {
    double d2 = 0.0;
    for (int c = 0; c < 3; ++c) {
        p->center[c] = (p->boxMin[c] + p->boxMax[c]) * 0.5f;
        const double d = static_cast<double>(p->boxMax[c]) - p->boxMin[c];
        d2 += d * d;
    }
    p->rRadius = static_cast<float>(std::sqrt(d2) * 0.5);
}

// The matrix is stored row by row and multiplies a column vector. out must not be the same array
// as v, because out[0] is written before the later rows read v[0]. A null t leaves the translation
// out, as directions and differences need.
void TransformPoint(double* out, const double* m, const double* v, const double* t) {
    for (int r = 0; r < 3; ++r) {
        out[r] = m[3 * r] * v[0] + m[3 * r + 1] * v[1] + m[3 * r + 2] * v[2] + (t ? t[r] : 0.0);
    }
}

}  // namespace

S3DRenderBuffer::S3DRenderBuffer() : m_heap(4096) {}

// The two coefficients are compared by their bits, so a NaN equals itself and does not force a new
// record each time, while 0.0 and -0.0 count as different. A false mismatch merely costs one more
// record; a false match would draw with the wrong state.
bool S3DRenderBuffer::SameRenderState(const S3DRenderState& a, const S3DRenderState& b) {
    return a.nMask == b.nMask && a.nZero == b.nZero && a.nShadingFlag == b.nShadingFlag &&
           a.pCustomShader == b.pCustomShader && a.rgbBorderColor == b.rgbBorderColor &&
           std::bit_cast<uint32_t>(a.rBorderCoefficient1) ==
               std::bit_cast<uint32_t>(b.rBorderCoefficient1) &&
           std::bit_cast<uint32_t>(a.rBorderCoefficient2) ==
               std::bit_cast<uint32_t>(b.rBorderCoefficient2) &&
           a.nCulling == b.nCulling && a.nDepthTest == b.nDepthTest;
}

S3DRenderBuffer::~S3DRenderBuffer() {
    // Moves the records still on the stack to the free list, so the loop below deletes used and
    // spare records alike, each with the parameter map it owns.
    ResetTransformation();
    while (m_pFree != nullptr) {
        Transformation* p = m_pFree;
        m_pFree = p->pBelow;
        delete p->pParameters;
        delete p;
    }
    for (SSystem::SObject* p : m_attached) {
        delete p;
    }
    m_attached.FreeStorage();
}

// ---------------------------------------------------------------------------
// Heap

void* S3DRenderBuffer::HeapArray(uint64_t nCount, uint64_t nBytes) {
    // A count of zero gives null as well, so callers must test their count before they take null
    // for a failure.
    if (nCount == 0) {
        return nullptr;
    }
    // Dividing the cap instead of multiplying the operands keeps the test itself from overflowing;
    // past it, the product fits under kMaxArrayBytes.
    if (nBytes != 0 && nCount > kMaxArrayBytes / nBytes) {
        return nullptr;
    }
    const size_t nSize = static_cast<size_t>(nCount * nBytes);
    // Requests above half a block get their own allocation, so that one big array does not waste
    // most of a heap block. AddPrimitives uses the same threshold when it decides whether to carve
    // a mesh from one piece.
    if (nSize > m_heap.GetBlockSize() / 2) {
        return LargeArray(nSize);
    }
    return m_heap.Allocate(nSize);
}

// Best fit over the blocks kept from the previous round: with spares of 10000 and 6000 bytes, a
// request for 5000 takes the 6000 one. nBest equal to the list's size means that none fits. A
// block moves between the lists by its owning pointer, so the bytes stay where they are and
// addresses already handed out remain good as the lists grow.
void* S3DRenderBuffer::LargeArray(size_t nBytes) {
    // The smallest spare that holds the request.
    size_t nBest = m_largeSpare.size();
    for (size_t i = 0; i < m_largeSpare.size(); ++i) {
        if (m_largeSpare[i].nBytes >= nBytes &&
            (nBest == m_largeSpare.size() || m_largeSpare[i].nBytes < m_largeSpare[nBest].nBytes)) {
            nBest = i;
        }
    }
    try {
        if (nBest != m_largeSpare.size()) {
            m_largeInUse.push_back(std::move(m_largeSpare[nBest]));
            m_largeSpare.erase(m_largeSpare.begin() + ptrdiff_t(nBest));
        } else {
            LargeBlock block;
            block.pBytes.reset(new (std::nothrow) uint8_t[nBytes]);
            if (block.pBytes == nullptr) {
                return nullptr;
            }
            // A reused block keeps its full size here, not the size last asked for, so it can
            // serve a larger request in a later round.
            block.nBytes = nBytes;
            m_largeInUse.push_back(std::move(block));
        }
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    return m_largeInUse.back().pBytes.get();
}

// ---------------------------------------------------------------------------
// Render state and shading mode

uint32_t S3DRenderBuffer::ModeOfShader(SSystem::SObject* pShader) {
    // Numbers custom shaders in order of first use, starting at 4 because DeriveShadingMode takes
    // 0 to 3 for the built-in modes. ClearBuffer leaves the map alone, so a shader keeps its
    // number from round to round and its meshes keep grouping the same way.
    auto it = m_shaderModes.find(pShader);
    if (it != m_shaderModes.end()) {
        return it->second;
    }
    const uint32_t nMode = 4 + static_cast<uint32_t>(m_shaderModes.size());
    m_shaderModes.emplace(pShader, nMode);
    return nMode;
}

// A custom shader overrides the flag bits. Without one, bit 0x4 decides first and 0x8 counts just
// beside it: flag 0xC gives mode 3, 0x4 gives 2, 0x2 gives 1, and 0x8 alone gives 0. The mode goes
// into the sort key, so it must be current before a mesh is added.
void S3DRenderBuffer::DeriveShadingMode() {
    if (m_state.pCustomShader != nullptr) {
        m_nShadingMode = ModeOfShader(m_state.pCustomShader);
        return;
    }
    const uint64_t f = m_state.nShadingFlag;
    if ((f & 0x4) != 0) {
        m_nShadingMode = (f & 0x8) != 0 ? 3 : 2;
    } else {
        m_nShadingMode = (f & 0x2) != 0 ? 1 : 0;
    }
}

// Clears pointers on the top record alone; the records below hold their own copies, which stay
// right for their level. Meshes that already point at an old snapshot or state keep it, since the
// record itself is not touched. Without a stack there is nothing cached: each mesh then gets its
// own state record.
void S3DRenderBuffer::DropCaches(bool bSnapshot, bool bState) {
    if (m_pTop == nullptr) {
        return;
    }
    if (bSnapshot) {
        m_pTop->pSnapshot = nullptr;
    }
    if (bState) {
        m_pTop->pStateCache = nullptr;
    }
}

void S3DRenderBuffer::SetShadingFlag(uint64_t nFlag) {
    if (nFlag == m_state.nShadingFlag) {
        return;
    }
    m_state.nShadingFlag = nFlag;
    // With a custom shader set the mode does not depend on the flag, so it stays. The state cache
    // goes in either case, because the flag is part of the state record.
    if (m_state.pCustomShader == nullptr) {
        DeriveShadingMode();
    }
    DropCaches(false, true);
}

uint64_t S3DRenderBuffer::GetShadingFlag() {
    return m_state.nShadingFlag;
}

int S3DRenderBuffer::SetCustomShader(SSystem::SObject* pShader) {
    if (pShader != m_state.pCustomShader) {
        m_state.pCustomShader = pShader;
        DeriveShadingMode();
        DropCaches(false, true);
    }
    return 0;
}

SSystem::SObject* S3DRenderBuffer::GetCustomShader() {
    return m_state.pCustomShader;
}

void S3DRenderBuffer::SetOffsetBorderColor(uint32_t rgbColor) {
    if (rgbColor != m_state.rgbBorderColor) {
        m_state.rgbBorderColor = rgbColor;
        DropCaches(false, true);
    }
}

void S3DRenderBuffer::SetOffsetBorderCoefficient(float r1, float r2) {
    // Compared by bits, as in SameRenderState, so setting the same NaN again does not drop the
    // cache.
    if (std::bit_cast<uint32_t>(r1) != std::bit_cast<uint32_t>(m_state.rBorderCoefficient1) ||
        std::bit_cast<uint32_t>(r2) != std::bit_cast<uint32_t>(m_state.rBorderCoefficient2)) {
        m_state.rBorderCoefficient1 = r1;
        m_state.rBorderCoefficient2 = r2;
        DropCaches(false, true);
    }
}

// Returns 0 when done, 3 for a missing or too small record and 1 for a feature not handled here.
// The two single-word features take their value from nArgument and ignore the record.
int S3DRenderBuffer::SetOptionalFeature(uint32_t nFeature, uint32_t nArgument, const void* pRecord,
                                        size_t nSize) {
    switch (nFeature) {
        case s3dFeatureRenderState: {
            if (pRecord == nullptr || nSize < sizeof(S3DRenderState)) {
                return 3;
            }
            S3DRenderState given;
            // The record is copied out first, so the caller's pointer need not be aligned for
            // S3DRenderState, and a record longer than this structure is accepted with its tail
            // ignored. nMask picks the fields to take over and is not itself stored in m_state.
            std::memcpy(static_cast<void*>(&given), pRecord, sizeof(given));
            bool bChanged = false;
            if ((given.nMask & s3dStateShadingFlag) != 0 &&
                given.nShadingFlag != m_state.nShadingFlag) {
                m_state.nShadingFlag = given.nShadingFlag;
                bChanged = true;
            }
            if ((given.nMask & s3dStateCustomShader) != 0 &&
                given.pCustomShader != m_state.pCustomShader) {
                m_state.pCustomShader = given.pCustomShader;
                bChanged = true;
            }
            if ((given.nMask & s3dStateOffsetBorder) != 0) {
                const bool bDiffers = given.rgbBorderColor != m_state.rgbBorderColor ||
                                      std::bit_cast<uint32_t>(given.rBorderCoefficient1) !=
                                          std::bit_cast<uint32_t>(m_state.rBorderCoefficient1) ||
                                      std::bit_cast<uint32_t>(given.rBorderCoefficient2) !=
                                          std::bit_cast<uint32_t>(m_state.rBorderCoefficient2);
                m_state.rgbBorderColor = given.rgbBorderColor;
                m_state.rBorderCoefficient1 = given.rBorderCoefficient1;
                m_state.rBorderCoefficient2 = given.rBorderCoefficient2;
                // The border values are stored either way, but they drop the cache just when the
                // shading flag has the offset border switched on. The flag tested is the one left
                // by the step above, so a record that sets both flag and border is judged by its
                // new flag.
                if (bDiffers && (m_state.nShadingFlag & s3dSurfaceOffsetBorder) != 0) {
                    bChanged = true;
                }
            }
            if ((given.nMask & s3dStateCulling) != 0 && given.nCulling != m_state.nCulling) {
                m_state.nCulling = given.nCulling;
                bChanged = true;
            }
            if ((given.nMask & s3dStateDepthTest) != 0 && given.nDepthTest != m_state.nDepthTest) {
                m_state.nDepthTest = given.nDepthTest;
                bChanged = true;
            }
            if (bChanged) {
                DropCaches(false, true);
            }
            return 0;
        }
        case s3dFeatureOffsetBorder: {
            if (pRecord == nullptr || nSize < sizeof(S3DOffsetBorder)) {
                return 3;
            }
            S3DOffsetBorder border;
            std::memcpy(&border, pRecord, sizeof(border));
            // Goes through the setters, which drop the state cache on a change whatever the
            // shading flag says.
            SetOffsetBorderColor(border.rgbColor);
            SetOffsetBorderCoefficient(border.rCoefficient1, border.rCoefficient2);
            return 0;
        }
        case s3dFeatureCulling:
        case s3dFeatureDepthTest: {
            uint32_t& nWord = nFeature == s3dFeatureCulling ? m_state.nCulling : m_state.nDepthTest;
            if (nWord != nArgument) {
                nWord = nArgument;
                DropCaches(false, true);
            }
            return 0;
        }
        default:
            return 1;
    }
}

int S3DRenderBuffer::GetOptionalFeature(uint32_t nFeature, uint32_t, void* pRecord, size_t nSize) {
    switch (nFeature) {
        case s3dFeatureOffsetBorder: {
            if (pRecord == nullptr || nSize < sizeof(S3DOffsetBorder)) {
                return 3;
            }
            const S3DOffsetBorder border = {m_state.rgbBorderColor, m_state.rBorderCoefficient1,
                                            m_state.rBorderCoefficient2};
            std::memcpy(pRecord, &border, sizeof(border));
            return 0;
        }
        case s3dFeatureCulling:
        case s3dFeatureDepthTest: {
            // Unlike the border record, where a larger buffer will do, the size must be exactly
            // that of the one 32-bit word.
            if (pRecord == nullptr || nSize != 4) {
                return 3;
            }
            const uint32_t n =
                nFeature == s3dFeatureCulling ? m_state.nCulling : m_state.nDepthTest;
            std::memcpy(pRecord, &n, 4);
            return 0;
        }
        default:
            return 1;
    }
}

// ---------------------------------------------------------------------------
// Transformation stack

void S3DRenderBuffer::ResetTransformationRecord(Transformation* p, const S3DRenderState& state) {
    // Puts a record back to identity, no offset and no cached pointers, whether it is new or
    // reused. An existing parameter map is emptied but kept, which spares an allocation the next
    // time the record carries parameters. pParameters is read here, so it must already hold null
    // or a live map.
    std::memcpy(p->matrix, kBufferIdentity, sizeof(p->matrix));
    std::memset(p->offset, 0, sizeof(p->offset));
    p->color = S3DColorTransform();
    p->nTransparency = 0;
    p->state = state;
    p->pBelow = nullptr;
    p->pSnapshot = nullptr;
    if (p->pParameters != nullptr) {
        p->pParameters->clear();
    }
    p->pStateCache = nullptr;
    p->pFlat = nullptr;
    p->nFlat = 0;
}

// Takes a spare record if there is one, linked through pBelow, and allocates otherwise. The caller
// gets an unlinked record and sets pBelow itself.
S3DRenderBuffer::Transformation* S3DRenderBuffer::TakeTransformation() {
    Transformation* p = m_pFree;
    if (p != nullptr) {
        m_pFree = p->pBelow;
    } else {
        p = new (std::nothrow) Transformation;
        if (p == nullptr) {
            return nullptr;
        }
        // Must come before the reset below, which reads this pointer to decide whether there is a
        // map to clear.
        p->pParameters = nullptr;
    }
    ResetTransformationRecord(p, S3DRenderState());
    return p;
}

// pBelow serves as the link of the free list too, so a caller has to read the record below before
// it hands this one over. Clearing the map at once frees the copied parameter values instead of
// holding them while the record lies idle.
void S3DRenderBuffer::FreeTransformationRecord(Transformation* p) {
    if (p->pParameters != nullptr) {
        p->pParameters->clear();
    }
    p->pBelow = m_pFree;
    m_pFree = p;
}

// Replaces the top transformation and creates the first level when the stack is empty. A null
// matrix or offset means identity or zero, but a null colour leaves the present colour as it is.
// Just the snapshot is dropped: the state record holds no matrix and remains valid.
int S3DRenderBuffer::SetMatrixTransformation(const double* pMatrix, const double* pOffset,
                                             const S3DColorTransform* pColor,
                                             uint32_t nTransparency) {
    if (m_pTop == nullptr) {
        m_pTop = TakeTransformation();
        if (m_pTop == nullptr) {
            return 1;
        }
        m_nDepth = 1;
    }
    std::memcpy(m_pTop->matrix, pMatrix != nullptr ? pMatrix : kBufferIdentity,
                sizeof(m_pTop->matrix));
    if (pOffset != nullptr) {
        std::memcpy(m_pTop->offset, pOffset, sizeof(m_pTop->offset));
    } else {
        std::memset(m_pTop->offset, 0, sizeof(m_pTop->offset));
    }
    if (pColor != nullptr) {
        m_pTop->color = *pColor;
    }
    // Values above 256 are cut to 256, so 300 is stored as 256.
    m_pTop->nTransparency = std::min<uint32_t>(nTransparency, 256);
    m_pTop->pSnapshot = nullptr;
    return 0;
}

int S3DRenderBuffer::AddMatrixTransformation(const double* pMatrix, const double* pOffset,
                                             const S3DColorTransform* pColor,
                                             uint32_t nTransparency) {
    if (m_pTop == nullptr) {
        return SetMatrixTransformation(pMatrix, pOffset, pColor, nTransparency);
    }
    const double zero[3] = {0, 0, 0};
    // Composes the given transformation into the top one in place, through references to its own
    // matrix, offset, colour and transparency. Null matrix and offset are replaced by identity and
    // zero first, while a null colour is passed on as it is.
    s3dComposeTransformation(m_pTop->matrix, m_pTop->offset, &m_pTop->color, &m_pTop->nTransparency,
                             pMatrix != nullptr ? pMatrix : kBufferIdentity,
                             pOffset != nullptr ? pOffset : zero, pColor, nTransparency);
    m_pTop->pSnapshot = nullptr;
    return 0;
}

int S3DRenderBuffer::GetMatrixTransformation(double* pMatrix, double* pOffset,
                                             S3DColorTransform* pColor, uint32_t* pTransparency) {
    // An empty stack reads as identity, zero offset, default colour and transparency 0, the same
    // values a fresh record has. Each output may be null if it is not wanted.
    const double zero[3] = {0, 0, 0};
    if (pMatrix != nullptr) {
        std::memcpy(pMatrix, m_pTop != nullptr ? m_pTop->matrix : kBufferIdentity,
                    9 * sizeof(double));
    }
    if (pOffset != nullptr) {
        std::memcpy(pOffset, m_pTop != nullptr ? m_pTop->offset : zero, 3 * sizeof(double));
    }
    if (pColor != nullptr) {
        *pColor = m_pTop != nullptr ? m_pTop->color : S3DColorTransform();
    }
    if (pTransparency != nullptr) {
        *pTransparency = m_pTop != nullptr ? m_pTop->nTransparency : 0;
    }
    return 0;
}

int S3DRenderBuffer::PushTransformation() {
    if (m_nDepth >= S3DRenderParameterContext::kMaxTransformationDepth) {
        return 1;
    }
    Transformation* p = TakeTransformation();
    if (p == nullptr) {
        return 1;
    }
    // The current state is written into both the new record and the old top. The old top's copy is
    // what PopTransformation restores: with flag A set, a push, flag B set and a pop, the flag is
    // A again.
    p->state = m_state;
    if (m_pTop != nullptr) {
        m_pTop->state = m_state;
        std::memcpy(p->matrix, m_pTop->matrix, sizeof(p->matrix));
        std::memcpy(p->offset, m_pTop->offset, sizeof(p->offset));
        p->color = m_pTop->color;
        p->nTransparency = m_pTop->nTransparency;
        // The new level starts with the same transformation, state and parameters, so it can share
        // the cached records. They part as soon as a setter clears the pointer on the new top.
        p->pSnapshot = m_pTop->pSnapshot;
        p->pStateCache = m_pTop->pStateCache;
        p->pFlat = m_pTop->pFlat;
        p->nFlat = m_pTop->nFlat;
        // The parameters themselves are copied in full, so a value set at this level does not show
        // through to the level below after a pop.
        if (m_pTop->pParameters != nullptr && !m_pTop->pParameters->empty()) {
            if (p->pParameters == nullptr) {
                p->pParameters = new (std::nothrow) ShaderParameterMap;
            }
            if (p->pParameters != nullptr) {
                *p->pParameters = *m_pTop->pParameters;
            }
        }
    }
    p->pBelow = m_pTop;
    m_pTop = p;
    ++m_nDepth;
    return 0;
}

int S3DRenderBuffer::PopTransformation() {
    if (m_pTop == nullptr) {
        return 1;
    }
    Transformation* p = m_pTop;
    // Read before the record is freed, since FreeTransformationRecord overwrites pBelow.
    m_pTop = p->pBelow;
    --m_nDepth;
    FreeTransformationRecord(p);
    // Popping the last level leaves m_state as it stands, for there is no record below to restore
    // from. The shading mode follows the restored state, because later sort keys use it.
    if (m_pTop != nullptr) {
        m_state = m_pTop->state;
        DeriveShadingMode();
    }
    return 0;
}

// Unwinds the whole stack at once and goes back to the state saved in the bottom record, not that
// of the level just under the top. On an empty stack nothing but the depth is written. The bottom
// record is still readable after it was freed, because the free list keeps it and its state is not
// cleared there.
int S3DRenderBuffer::ResetTransformation() {
    Transformation* pBottom = nullptr;
    while (m_pTop != nullptr) {
        Transformation* p = m_pTop;
        m_pTop = p->pBelow;
        if (m_pTop == nullptr) {
            pBottom = p;
        }
        FreeTransformationRecord(p);
    }
    m_nDepth = 0;
    if (pBottom != nullptr) {
        m_state = pBottom->state;
        DeriveShadingMode();
    }
    return 0;
}

int S3DRenderBuffer::SetShaderParameter(const char16_t* pwszName, uint32_t nType,
                                        const void* pValues, uint32_t nCount) {
    // Rejects a missing name, a type above 8, a count with the top bit set, and missing values for
    // a count that is not zero. A count of zero is allowed: it keeps the name in the map without a
    // value, and AttachSnapshotAndState leaves it out of the flat list.
    if (pwszName == nullptr || nType > 8 || (nCount & kNegative) != 0 ||
        (pValues == nullptr && nCount != 0)) {
        return 3;
    }
    // The values as they lie in memory: a texture element is an image
    // pointer, which the targets read whole.
    const uint64_t nBytes = uint64_t(nCount) * s3dShaderValueStride(nType);
    if (nBytes > kMaxArrayBytes) {
        return 1;
    }
    // Parameters live in a stack record, so an empty stack gets a first level here. That level
    // stays and counts toward the depth limit.
    if (m_pTop == nullptr && PushTransformation() != 0) {
        return 1;
    }
    if (m_pTop->pParameters == nullptr) {
        m_pTop->pParameters = new (std::nothrow) ShaderParameterMap;
        if (m_pTop->pParameters == nullptr) {
            return 1;
        }
    }
    ShaderParameter& param = (*m_pTop->pParameters)[std::u16string(pwszName)];
    param.nType = nType;
    param.nCount = nCount;
    const auto* pBytes = static_cast<const uint8_t*>(pValues);
    param.data.assign(pBytes, pBytes + nBytes);
    // The flat list in the heap was built from the old values and the state record points to it,
    // so both must go. Meshes added earlier keep the old list and are not affected.
    m_pTop->pFlat = nullptr;
    m_pTop->nFlat = 0;
    m_pTop->pStateCache = nullptr;
    return 0;
}

int S3DRenderBuffer::ClearShaderParameters() {
    if (m_pTop != nullptr) {
        if (m_pTop->pParameters != nullptr) {
            m_pTop->pParameters->clear();
        }
        m_pTop->pFlat = nullptr;
        m_pTop->nFlat = 0;
        m_pTop->pStateCache = nullptr;
    }
    return 0;
}

void S3DRenderBuffer::SetViewOrientation(const double* pMatrix, const double* pOffset) {
    // The third row of this matrix is the axis along which mesh depth is measured for the sort
    // key. Keys are computed when a mesh is added and not refreshed here, so set the orientation
    // before adding meshes.
    std::memcpy(m_viewOrientation, pMatrix != nullptr ? pMatrix : kBufferIdentity,
                sizeof(m_viewOrientation));
    for (int i = 0; i < 3; ++i) {
        m_viewOffset[i] = pOffset != nullptr ? pOffset[i] : 0.0;
    }
}

// ---------------------------------------------------------------------------
// Snapshots and state records

S3DRenderStateRecord* S3DRenderBuffer::NewStateRecord(const S3DShaderParameterEntry* pParameters,
                                                      uint32_t nParameters) {
    // The record is built in arena memory and goes away with m_heap.Reset. m_pLastState remembers
    // it so that AttachSnapshotAndState can use it again, which is why ClearBuffer has to null
    // that pointer.
    auto* p = static_cast<S3DRenderStateRecord*>(m_heap.Allocate(sizeof(S3DRenderStateRecord)));
    if (p == nullptr) {
        return nullptr;
    }
    new (p) S3DRenderStateRecord{m_state, pParameters, nParameters};
    m_pLastState = p;
    return p;
}

// Gives the mesh shared pointers to a copy of the transformation and of the state. Copies are made
// on first need and cached in the top record, so a hundred meshes added between two setters share
// one snapshot and one state record. A null pState afterwards means the heap had no room; callers
// check for it.
void S3DRenderBuffer::AttachSnapshotAndState(S3DRenderMesh* pMesh) {
    if (m_pTop == nullptr) {
        pMesh->pSnapshot = nullptr;
        pMesh->pState = NewStateRecord(nullptr, 0);
        return;
    }
    Transformation* t = m_pTop;
    if (t->pSnapshot == nullptr) {
        auto* s = static_cast<S3DRenderSnapshot*>(m_heap.Allocate(sizeof(S3DRenderSnapshot)));
        if (s != nullptr) {
            new (s) S3DRenderSnapshot;
            std::memcpy(s->matrix, t->matrix, sizeof(s->matrix));
            std::memcpy(s->offset, t->offset, sizeof(s->offset));
            s->color = t->color;
            s->nTransparency = t->nTransparency;
            s->state = t->state;
        }
        t->pSnapshot = s;
    }
    pMesh->pSnapshot = t->pSnapshot;
    if (t->pStateCache == nullptr) {
        // The parameter map is turned into a plain array in the heap, with names and values
        // copied, so that meshes do not depend on the map, which may change or be cleared later.
        if (t->pParameters != nullptr && !t->pParameters->empty() && t->pFlat == nullptr) {
            uint32_t nWithValue = 0;
            for (const auto& entry : *t->pParameters) {
                // Counts the entries that have values, to size the array: three parameters of
                // which one is empty need two slots.
                nWithValue += entry.second.nCount != 0 ? 1 : 0;
            }
            auto* pFlat = static_cast<S3DShaderParameterEntry*>(
                HeapArray(nWithValue, sizeof(S3DShaderParameterEntry)));
            uint32_t n = 0;
            for (const auto& entry : *t->pParameters) {
                if (pFlat == nullptr || entry.second.nCount == 0) {
                    continue;
                }
                // One more than the length, so the copied name keeps its terminating zero.
                const size_t nName = entry.first.size() + 1;
                auto* pName = static_cast<char16_t*>(HeapArray(nName, sizeof(char16_t)));
                void* pData = HeapArray(entry.second.data.size(), 1);
                // An entry whose name or value finds no room is left out; n counts just the
                // entries written, so the array has no gaps.
                if (pName == nullptr || pData == nullptr) {
                    continue;
                }
                std::memcpy(pName, entry.first.c_str(), nName * sizeof(char16_t));
                std::memcpy(pData, entry.second.data.data(), entry.second.data.size());
                pFlat[n++] = {pName, entry.second.nType, pData, entry.second.nCount};
            }
            t->pFlat = pFlat;
            t->nFlat = n;
        }
        // A dropped cache need not mean a new state. After setting flag B and then A again with no
        // mesh in between, the last record still matches and is reused, so equal neighbours keep
        // equal state pointers.
        if (m_pLastState != nullptr && SameRenderState(m_pLastState->state, m_state) &&
            m_pLastState->pParameters == t->pFlat && m_pLastState->nParameters == t->nFlat) {
            t->pStateCache = m_pLastState;
        } else {
            t->pStateCache = NewStateRecord(t->pFlat, t->nFlat);
        }
    }
    pMesh->pState = t->pStateCache;
}

// ---------------------------------------------------------------------------
// Sort keys

void S3DRenderBuffer::SetSortKey(S3DRenderMesh* pMesh, float rDepth) {
    // NaN has no place in the order, so it is keyed as depth 0.
    if (std::isnan(rDepth)) {
        rDepth = 0.0f;
    }
    // Turns a float into an integer that grows as the depth falls, so an ascending sort puts the
    // greatest depth first. Depth 2.0 (0x40000000) gives 0x3FFFFFFF, 1.0 (0x3F800000) gives
    // 0x407FFFFF, and -1.0 gives its own bits, 0xBF800000: the order is 2, 1, -1.
    const uint32_t b = std::bit_cast<uint32_t>(rDepth);
    const uint32_t nLow = (b & 0x80000000u) == 0 ? 0x7FFFFFFFu - b : b;
    uint32_t m = Fold(pMesh->pMaterial);
    // A mesh that refers to another buffer also mixes in that buffer's address and its first mesh
    // number, so that references to different contents usually get different hashes even with the
    // same material.
    if (pMesh->nKind < 0) {
        const uint32_t B = Fold(pMesh->pReference);
        uint32_t u = ((B >> 8) ^ (m << 8) ^ B ^ m) & 0xFF00FFu;
        u = u ^ (m << 8) ^ pMesh->nFirstMesh;
        m ^= u;
    }
    // Folds the hash to 16 bits, the room left under the shading mode. Two materials may share a
    // value; their meshes then just mix in the order.
    const uint32_t h = ((m >> 16) ^ m) & 0xFFFFu;
    const uint64_t f = pMesh->pMaterial != nullptr ? pMesh->pMaterial->m_face.attribute.nFlags : 0;
    const uint32_t a = static_cast<uint32_t>((f >> 20) & 3) << 24;
    const bool bSoft = (f & s3dSurfaceHintNoZSoft) != 0;
    const uint32_t nModeHash = (m_nShadingMode << 16) | h;
    uint32_t nHigh;
    // The high word ranks above depth. Ordinary surfaces come first, then those that do not write
    // depth (0x10000000), then those without a depth test (0x20000000). In the latter two groups
    // mode and material are left out unless the hint is set, so depth decides within the group.
    if ((f & s3dSurfaceNoZBuffer) != 0) {
        nHigh = a | 0x20000000u | (bSoft ? nModeHash : 0);
    } else if ((f & s3dSurfaceNoWriteZBuffer) != 0) {
        nHigh = a | 0x10000000u | (bSoft ? nModeHash : 0);
    } else {
        // Mode first, then material, then depth. With mode 2, hash 0x1234, no flags and depth 1.0
        // the key is 0x00021234407FFFFF. Flag bit 0x200000 without the hint replaces the hash by
        // 0xFFFF, so such meshes of one mode are ordered by depth and not by material.
        nHigh = a | (m_nShadingMode << 16) | ((f & 0x200000) != 0 && !bSoft ? 0xFFFFu : h);
    }
    pMesh->nSortKey = (uint64_t(nHigh) << 32) | nLow;
}

namespace {

template <class E>
void SelectionSort(E* p, uint32_t n) {
    // Finishes the short runs of at most four entries that QuickSort leaves. Writing i + 1 < n
    // instead of i < n - 1 keeps n = 0 from wrapping.
    for (uint32_t i = 0; i + 1 < n; ++i) {
        uint32_t k = i;
        for (uint32_t j = i + 1; j < n; ++j) {
            if (p[j].nKey < p[k].nKey) {
                k = j;
            }
        }
        if (k != i) {
            std::swap(p[i], p[k]);
        }
    }
}

// Partitions around the last element (the median of the first, middle and
// last moved there first), recursing into the smaller side and looping on the
// larger, so the depth stays logarithmic on sorted or equal keys.
template <class E>
void QuickSort(E* p, uint32_t n) {
    while (n > 4) {
        const uint32_t mid = n / 2;
        const uint32_t last = n - 1;
        // After these three swaps the smallest of the three is first, the median last and the
        // largest in the middle. Keys 9, 5, 7 become 5, 9, 7, and the pivot is 7.
        if (p[mid].nKey < p[0].nKey) {
            std::swap(p[mid], p[0]);
        }
        if (p[last].nKey < p[0].nKey) {
            std::swap(p[last], p[0]);
        }
        if (p[mid].nKey < p[last].nKey) {
            std::swap(p[mid], p[last]);
        }
        const uint64_t pivot = p[last].nKey;
        // Hoare partition over [0, last): equal keys split evenly.
        int64_t i = -1;
        int64_t j = last;
        for (;;) {
            // Needs no bound: the pivot itself lies at p[last], so the scan stops there at the
            // latest. The downward scan has no such stop and tests j > 0.
            do {
                ++i;
            } while (p[i].nKey < pivot);
            do {
                --j;
            } while (j > 0 && pivot < p[j].nKey);
            if (i >= j) {
                break;
            }
            std::swap(p[i], p[j]);
        }
        // i is the first place whose key is not below the pivot, so this swap puts the pivot in
        // its final position. Neither part contains it, hence both are shorter than n and the loop
        // ends.
        std::swap(p[i], p[last]);
        const uint32_t nLeft = static_cast<uint32_t>(i);
        const uint32_t nRight = n - nLeft - 1;
        if (nLeft < nRight) {
            QuickSort(p, nLeft);
            p += nLeft + 1;
            n = nRight;
        } else {
            QuickSort(p + nLeft + 1, nRight);
            n = nLeft;
        }
    }
    SelectionSort(p, n);
}

}  // namespace

// Sorts key and pointer pairs in a scratch array and then writes the pointers back, so comparing
// does not have to follow each mesh pointer. Meshes with equal keys may change their relative
// order.
void S3DRenderBuffer::SortMeshes(S3DRenderMesh** ppMeshes, uint32_t nCount) {
    if (ppMeshes == nullptr || nCount < 2) {
        return;
    }
    m_sortWork.SetCount(nCount);
    if (m_sortWork.GetLength() != nCount) {
        return;  // no memory: the order stays
    }
    SortEntry* p = m_sortWork.GetData();
    for (uint32_t i = 0; i < nCount; ++i) {
        p[i] = {ppMeshes[i]->nSortKey, ppMeshes[i]};
    }
    QuickSort(p, nCount);
    for (uint32_t i = 0; i < nCount; ++i) {
        ppMeshes[i] = p[i].pMesh;
    }
}

int S3DRenderBuffer::Flush() {
    const uint32_t nCount = m_meshes.GetLength();
    // Handles just the meshes from m_nGroupStart on; earlier groups keep their order. With 5
    // meshes and a group start of 2, meshes 2 to 4 are marked and sorted and the next group starts
    // at 5. Without m_bSortOnFlush the group is simply closed in the order of adding.
    if (m_bSortOnFlush && m_nGroupStart < nCount) {
        for (uint32_t i = m_nGroupStart; i < nCount; ++i) {
            m_meshes[i]->nFlags |= flagFlushBefore;
        }
        if (nCount - m_nGroupStart >= 2) {
            SortMeshes(m_meshes.GetData() + m_nGroupStart, nCount - m_nGroupStart);
        }
    }
    m_nGroupStart = nCount;
    return 0;
}

bool S3DRenderBuffer::IsEmpty() {
    return m_meshes.GetLength() == 0;
}

// ---------------------------------------------------------------------------
// Adding

void S3DRenderBuffer::StoreMeshArrays(S3DRenderMesh* pMesh, const S3DFloatVector4* pPositions,
                                      const S3DFloatVector4* pNormals, const float* pTexCoords,
                                      const S3DColorTransform* pColors) {
    // Fills the mesh's arrays from the given ones and brings what depends on them up to date. A
    // given pointer equal to the mesh's own means the data is already in place and is not copied.
    // The mesh's arrays must have room for nVertices; this function does not allocate them.
    const uint32_t n = pMesh->nVertices;
    if (pPositions != nullptr && pMesh->pPositions != nullptr) {
        float lo[4], hi[4];
        // Three ways to the same box: bounds the caller already has, a scan of data in place, or
        // copying and measuring in one pass. The given bounds apply just to positions in place and
        // are six floats, minimum then maximum.
        if (pPositions == pMesh->pPositions && m_pGivenBounds != nullptr) {
            std::memcpy(lo, m_pGivenBounds, 12);
            std::memcpy(hi, m_pGivenBounds + 3, 12);
        } else if (pPositions == pMesh->pPositions) {
            GetVectorBounds(lo, hi, &pPositions->x, n);
        } else {
            // Note the order of the first two arguments: maximum first here, minimum first in
            // GetVectorBounds.
            CopyVectorsWithBounds(hi, lo, &pMesh->pPositions->x, &pPositions->x, n);
        }
        std::memcpy(pMesh->boxMin, lo, sizeof(pMesh->boxMin));
        std::memcpy(pMesh->boxMax, hi, sizeof(pMesh->boxMax));
        SphereOfBox(pMesh);
        pMesh->bSkinDirty = true;
        m_bBoundsValid = false;
    }
    if (pNormals != nullptr && pMesh->pNormals != nullptr && pNormals != pMesh->pNormals) {
        std::memcpy(pMesh->pNormals, pNormals, size_t(n) * 16);
        pMesh->bSkinDirty = true;
    }
    if (pTexCoords != nullptr && pMesh->pTexCoords != nullptr && pTexCoords != pMesh->pTexCoords) {
        std::memcpy(pMesh->pTexCoords, pTexCoords, size_t(n) * 8);
    }
    // Missing colours reset the mesh's own to the default and clear flagKeepColors. A caller that
    // wants to keep the colours has to pass the mesh's own array, as UpdateIndexedPrimitiveList
    // does.
    if (pColors != nullptr) {
        if (pMesh->pColors != nullptr && pColors != pMesh->pColors) {
            std::memcpy(static_cast<void*>(pMesh->pColors), pColors, size_t(n) * 8);
        }
    } else if (pMesh->pColors != nullptr) {
        for (uint32_t i = 0; i < n; ++i) {
            pMesh->pColors[i] = S3DColorTransform();
        }
        pMesh->nFlags &= ~flagKeepColors;
    }
    const uint32_t nKind = static_cast<uint32_t>(pMesh->nKind);
    // Runs after the positions are stored, because it reads them from the mesh. If the computation
    // fails or yields fewer than n normals, the array keeps what it held.
    if ((pMesh->nFlags & flagComputeNormals) != 0 && pMesh->pNormals != nullptr &&
        m_normalWork.Compute(nKind, pMesh->nPrimitives, n, &pMesh->pPositions->x,
                             pMesh->pIndices) &&
        m_normalWork.m_arrayNormal.GetLength() >= n) {
        std::memcpy(pMesh->pNormals, m_normalWork.m_arrayNormal.GetData(), size_t(n) * 16);
    }
    // Needs texture coordinates given in this very call as well as both target arrays. Tangents
    // and bitangents are copied together or not at all.
    if ((pMesh->nFlags & flagComputeTangents) != 0 && pTexCoords != nullptr &&
        pMesh->pTangents != nullptr && pMesh->pBitangents != nullptr &&
        m_tangentWork.Compute(nKind, pMesh->nPrimitives, n, &pMesh->pPositions->x,
                              pMesh->pTexCoords, pMesh->pIndices) &&
        m_tangentWork.m_arrayTangent.GetLength() >= n &&
        m_tangentWork.m_arrayBitangent.GetLength() >= n) {
        std::memcpy(pMesh->pTangents, m_tangentWork.m_arrayTangent.GetData(), size_t(n) * 16);
        std::memcpy(pMesh->pBitangents, m_tangentWork.m_arrayBitangent.GetData(), size_t(n) * 16);
    }
}

// Fills the arrays, attaches snapshot and state, and computes the sort key, in that order: the
// depth needs the stored positions and the snapshot. Returns false without a state record; the
// caller must then not append the mesh.
bool S3DRenderBuffer::SetupMesh(S3DRenderMesh* pMesh, const S3DFloatVector4* pPositions,
                                const S3DFloatVector4* pNormals, const float* pTexCoords,
                                const S3DColorTransform* pColors) {
    StoreMeshArrays(pMesh, pPositions, pNormals, pTexCoords, pColors);
    AttachSnapshotAndState(pMesh);
    if (pMesh->pState == nullptr) {
        return false;
    }
    const uint32_t n = pMesh->nVertices;
    double mean[3] = {0, 0, 0};
    if (n != 0 && pMesh->pPositions != nullptr) {
        // Four vertices spread over the array stand in for the true centre, which spares a pass
        // over all of them. For n = 10 they are 0, 2, 5 and 7. The last term equals 3 * n / 4
        // rounded down without forming 3 * n, which could overflow 32 bits; for n = 1 all four are
        // 0.
        const uint32_t pick[4] = {0, n / 4, n / 2, 3 * (n / 4) + (3 * (n % 4)) / 4};
        for (uint32_t k : pick) {
            const S3DFloatVector4& v = pMesh->pPositions[k];
            mean[0] += v.x;
            mean[1] += v.y;
            mean[2] += v.z;
        }
        for (double& c : mean) {
            c *= 0.25;
        }
    }
    // Without a snapshot the z of the mean is the depth. With one, the mean is transformed first
    // and then measured along the third row of the view orientation.
    double rDepth = mean[2];
    if (pMesh->pSnapshot != nullptr) {
        double world[3];
        TransformPoint(world, pMesh->pSnapshot->matrix, mean, pMesh->pSnapshot->offset);
        const double* axis = m_viewOrientation + 6;
        rDepth = axis[0] * world[0] + axis[1] * world[1] + axis[2] * world[2];
    }
    SetSortKey(pMesh, static_cast<float>(rDepth));
    return true;
}

void S3DRenderBuffer::AppendMesh(S3DRenderMesh* pMesh) {
    m_meshes.AddElement(pMesh);
    m_bBoundsValid = false;
    // A mesh with this flag was preceded by a Flush in the function that added it; starting the
    // next group right after it keeps it out of the sort, so it holds its place between the
    // groups.
    if ((pMesh->nFlags & flagFlushBefore) != 0) {
        m_nGroupStart = m_meshes.GetLength();
    }
}

// The common path for adding meshes with their own arrays. With bInPlace the given arrays become
// the mesh's and must live as long as it does; otherwise they are copied. bOwnIndices says the
// indices were generated here and need no range check. Returns 3 for bad arguments, and 1 for bad
// indices or lack of memory; in both cases no mesh is appended.
int S3DRenderBuffer::AddPrimitives(S3DMaterial* pMaterial, uint32_t nFlags, uint32_t nKind,
                                   uint32_t nIndices, uint32_t nVertices,
                                   const S3DFloatVector4* pPositions,
                                   const S3DFloatVector4* pNormals, const float* pTexCoords,
                                   const S3DColorTransform* pColors, const uint32_t* pIndices,
                                   bool bInPlace, bool bOwnIndices) {
    if (nKind > 5 || ((nIndices | nVertices) & kNegative) != 0) {
        return 3;
    }
    const uint32_t nPer = VerticesPerPrimitive(nKind);
    if (pIndices != nullptr && (nIndices % nPer != 0 ||
                                (!bOwnIndices && !IndicesInRange(pIndices, nIndices, nVertices)))) {
        return 1;
    }
    // 48 bytes is what positions, normals, texture coordinates and colours take per vertex: 16 +
    // 16 + 8 + 8.
    if (uint64_t(nVertices) * 48 > kMaxArrayBytes || uint64_t(nIndices) * 4 > kMaxArrayBytes) {
        return 1;
    }
    // Comes after the argument checks, so a call refused there does not close the current group.
    if ((nFlags & flagFlushBefore) != 0) {
        Flush();
    }
    const bool bNormals = pNormals != nullptr || (nFlags & flagComputeNormals) != 0;
    const bool bColors = pColors != nullptr || (nFlags & flagKeepColors) != 0;
    const bool bTangents = (nFlags & flagComputeTangents) != 0;
    const bool bIndices = pIndices != nullptr && nIndices != 0;
    // A copied mesh small enough for an arena block takes its record and
    // arrays in one allocation, carved in the order they were taken one by
    // one (record, positions, normals, texture coordinates, colours,
    // tangents, bitangents, indices). The sizes are below the caps checked
    // above, so the sum cannot wrap.
    uint8_t* pCarve = nullptr;
    // The record's size is rounded up so that the positions behind it keep the 16-byte spacing the
    // arrays use.
    constexpr uint64_t kRecordBytes = (sizeof(S3DRenderMesh) + 15) & ~size_t(15);
    if (!bInPlace) {
        const uint64_t nVector = RoundTo16(uint64_t(nVertices) * 16);
        const uint64_t nPair = RoundTo16(uint64_t(nVertices) * 8);
        // Must count exactly the arrays taken from pCarve further down. An array added there
        // without its share here would run past the allocation.
        const uint64_t nTotal = kRecordBytes + nVector + (bNormals ? nVector : 0) +
                                (pTexCoords != nullptr ? nPair : 0) + (bColors ? nPair : 0) +
                                (bTangents ? 2 * nVector : 0) +
                                (bIndices ? RoundTo16(uint64_t(nIndices) * 4) : 0);
        if (nTotal <= m_heap.GetBlockSize() / 2) {
            pCarve = static_cast<uint8_t*>(m_heap.Allocate(static_cast<size_t>(nTotal)));
            if (pCarve == nullptr) {
                return 1;
            }
        }
    }
    auto* pMesh = pCarve != nullptr
                      ? reinterpret_cast<S3DRenderMesh*>(pCarve)
                      : static_cast<S3DRenderMesh*>(m_heap.Allocate(sizeof(S3DRenderMesh)));
    if (pMesh == nullptr) {
        return 1;
    }
    if (pCarve != nullptr) {
        pCarve += kRecordBytes;
    }
    new (pMesh) S3DRenderMesh;
    pMesh->nKind = static_cast<int32_t>(nKind);
    pMesh->nFlags = nFlags;
    // With indices, the primitive count comes from them. Without, kinds 3 and 5 reuse vertices
    // between neighbours: 7 vertices make 6 primitives of kind 3 and 5 of kind 5, and too few
    // vertices make none. The other kinds divide evenly and drop a remainder.
    if (pIndices != nullptr) {
        pMesh->nPrimitives = nIndices / nPer;
    } else if (nKind == 3) {
        pMesh->nPrimitives = nVertices >= 1 ? nVertices - 1 : 0;
    } else if (nKind == 5) {
        pMesh->nPrimitives = nVertices >= 2 ? nVertices - 2 : 0;
    } else {
        pMesh->nPrimitives = nVertices / nPer;
    }
    pMesh->nIndices = nIndices;
    pMesh->nIndexCapacity = nIndices;
    pMesh->nVertices = nVertices;
    // A null material is replaced by the default at this moment; changing the default later does
    // not alter meshes already added.
    pMesh->pMaterial = pMaterial != nullptr ? pMaterial : m_pDefaultMaterial;

    bool bFailed = false;
    // Picks where one vertex array comes from: null if not wanted or empty, the caller's array in
    // place, the next piece of the single allocation, or an array of its own. A failure is noted
    // in bFailed and tested once after the last array.
    auto array = [&](auto* pGiven, bool bWanted, uint64_t nBytes) {
        using T = std::remove_const_t<std::remove_pointer_t<decltype(pGiven)>>;
        if (!bWanted || nVertices == 0) {
            return static_cast<T*>(nullptr);
        }
        if (bInPlace && pGiven != nullptr) {
            return const_cast<T*>(pGiven);
        }
        if (pCarve != nullptr) {
            T* p = reinterpret_cast<T*>(pCarve);
            pCarve += RoundTo16(uint64_t(nVertices) * nBytes);
            return p;
        }
        T* p = static_cast<T*>(HeapArray(nVertices, nBytes));
        bFailed |= p == nullptr;
        return p;
    };
    pMesh->pPositions = array(pPositions, true, 16);
    // Positions not given, and below normals not given but to be computed, start as zero instead
    // of leftover arena bytes.
    if (pMesh->pPositions != nullptr && pPositions == nullptr) {
        std::memset(pMesh->pPositions, 0, size_t(nVertices) * 16);
    }
    pMesh->pNormals = array(pNormals, bNormals, 16);
    if (pMesh->pNormals != nullptr && pNormals == nullptr) {
        std::memset(pMesh->pNormals, 0, size_t(nVertices) * 16);
    }
    pMesh->pTexCoords = array(pTexCoords, pTexCoords != nullptr, 8);
    pMesh->pColors = array(pColors, bColors, 8);
    if (bTangents) {
        const S3DFloatVector4* pNone = nullptr;
        pMesh->pTangents = array(pNone, true, 16);
        pMesh->pBitangents = array(pNone, true, 16);
        if (!bFailed && nVertices != 0) {
            std::memset(pMesh->pTangents, 0, size_t(nVertices) * 16);
            std::memset(pMesh->pBitangents, 0, size_t(nVertices) * 16);
        }
    }
    // An index pointer with a count of zero is treated as no index array, though nPrimitives above
    // has already come out as 0.
    if (bIndices) {
        if (bInPlace) {
            pMesh->pIndices = const_cast<uint32_t*>(pIndices);
        } else {
            // The indices are the last piece, so pCarve is not moved on after them.
            pMesh->pIndices = pCarve != nullptr ? reinterpret_cast<uint32_t*>(pCarve)
                                                : static_cast<uint32_t*>(HeapArray(nIndices, 4));
            if (pMesh->pIndices == nullptr) {
                bFailed = true;
            } else {
                std::memcpy(pMesh->pIndices, pIndices, size_t(nIndices) * 4);
            }
        }
    }
    // The record and any arrays already taken stay in the arena until ClearBuffer; the mesh was
    // not appended, so nothing refers to them.
    if (bFailed) {
        return 1;
    }
    // The four sub-lists begin as aliases of the main index list. Later code compares the pointers
    // to see whether a sub-list is still shared or has got an array of its own.
    for (int i = 0; i < 4; ++i) {
        pMesh->pSubIndices[i] = pMesh->pIndices;
        pMesh->nSubIndices[i] = nIndices;
    }
    if (!SetupMesh(pMesh, pPositions, pNormals, pTexCoords, pColors)) {
        return 1;
    }
    AppendMesh(pMesh);
    return 0;
}

int S3DRenderBuffer::AddIndexedPrimitiveList(
    S3DMaterial* pMaterial, uint32_t nPrimitiveFlags, uint32_t nKind, uint32_t nIndices,
    uint32_t nVertices, const S3DFloatVector4* pPositions, const S3DFloatVector4* pNormals,
    const float* pTexCoords, const S3DColorTransform* pColors, const uint32_t* pIndices) {
    return AddPrimitives(pMaterial, nPrimitiveFlags, nKind, nIndices, nVertices, pPositions,
                         pNormals, pTexCoords, pColors, pIndices, false);
}

int S3DRenderBuffer::AddIndexedTriangleList(
    S3DMaterial* pMaterial, uint32_t nPrimitiveFlags, uint32_t nTriangles, uint32_t nVertices,
    const S3DFloatVector4* pPositions, const S3DFloatVector4* pNormals, const float* pTexCoords,
    const S3DColorTransform* pColors, const uint32_t* pIndices) {
    // The limit keeps the tripled count within 31 bits: 0x2AAAAAAA * 3 is 0x7FFFFFFE.
    if ((nTriangles & kNegative) != 0 || nTriangles > 0x2AAAAAAAu) {
        return 3;
    }
    return AddIndexedPrimitiveList(pMaterial, nPrimitiveFlags, S3D_PRIMITIVE_TRIANGLE_LIST,
                                   nTriangles * 3, nVertices, pPositions, pNormals, pTexCoords,
                                   pColors, pIndices);
}

int S3DRenderBuffer::AddTriangleStrip(S3DMaterial* pMaterial, uint32_t nPrimitiveFlags,
                                      uint32_t nTriangles, const S3DFloatVector4* pPositions,
                                      const S3DFloatVector4* pNormals, const float* pTexCoords,
                                      const S3DColorTransform* pColors) {
    // The largest count let through is 0x7FFFFFFD, and adding 2 gives 0x7FFFFFFF, which still has
    // the top bit clear. A strip of n triangles has n + 2 vertices; the same number is passed as
    // index count although there are no indices, and becomes the mesh's nIndexCapacity.
    if (nTriangles >= kNegative - 2) {
        return 3;
    }
    return AddIndexedPrimitiveList(pMaterial, nPrimitiveFlags, S3D_PRIMITIVE_TRIANGLE_STRIP,
                                   nTriangles + 2, nTriangles + 2, pPositions, pNormals, pTexCoords,
                                   pColors, nullptr);
}

void S3DRenderBuffer::ForgetObjects(const S3DMaterial* pMaterial,
                                    const S3DVertexBufferInterface* pBuffer) {
    // Must come before the loop: meshes that used the material fall back to the default, and if
    // the default is the very object going away they must get null instead.
    if (pMaterial != nullptr && m_pDefaultMaterial == pMaterial) {
        m_pDefaultMaterial = nullptr;
    }
    const uint32_t nCount = GetMeshCount();
    for (uint32_t i = 0; i < nCount; ++i) {
        S3DRenderMesh* p = m_meshes[i];
        if (p == nullptr) {
            continue;
        }
        if (pMaterial != nullptr && p->pMaterial == pMaterial) {
            p->pMaterial = m_pDefaultMaterial;
        }
        // A mesh that refers to the buffer stays in the list, so mesh numbers do not shift, but it
        // loses the reference and is disabled.
        if (pBuffer != nullptr && p->nKind < 0 && p->pReference == pBuffer) {
            p->pReference = nullptr;
            p->bEnabled = false;
        }
    }
}

// Adds one mesh that stands for a range of another buffer's meshes, optionally with instances. The
// other buffer is kept by pointer and not copied, so it has to outlive this mesh or be reported
// through ForgetObjects. Instance matrices and colours are copied, at 64 and 8 bytes each.
int S3DRenderBuffer::AddVertexBuffer(S3DMaterial* pMaterial, uint32_t nPrimitiveFlags,
                                     S3DVertexBufferInterface* pBuffer, uint32_t nFirstMesh,
                                     int32_t nMeshes, uint32_t nInstances,
                                     const float* pInstanceMatrices,
                                     const S3DColorTransform* pInstanceColors) {
    if (pBuffer == nullptr || (nInstances & kNegative) != 0 || (nFirstMesh & kNegative) != 0) {
        return 3;
    }
    if (uint64_t(nInstances) * 64 > kMaxArrayBytes) {
        return 1;
    }
    if ((nPrimitiveFlags & flagFlushBefore) != 0) {
        Flush();
    }
    // nMeshes is used as the end index and not as a count: nFirstMesh 2 with nMeshes 5 covers
    // meshes 2, 3 and 4. A negative value means up to the buffer's present number of meshes, fixed
    // now.
    const uint32_t nEnd = nMeshes < 0 ? pBuffer->GetMeshCount() : static_cast<uint32_t>(nMeshes);
    auto* pMesh = static_cast<S3DRenderMesh*>(m_heap.Allocate(sizeof(S3DRenderMesh)));
    if (pMesh == nullptr) {
        return 1;
    }
    new (pMesh) S3DRenderMesh;
    pMesh->nKind = -1;
    pMesh->nFlags = nPrimitiveFlags;
    pMesh->pReference = pBuffer;
    pMesh->nFirstMesh = nFirstMesh;
    pMesh->nEndMesh = nEnd;
    pMesh->pMaterial = pMaterial;
    pMesh->nInstances = nInstances;
    if (nInstances != 0 && pInstanceMatrices != nullptr) {
        pMesh->pInstanceMatrices = static_cast<float*>(HeapArray(nInstances, 64));
        if (pMesh->pInstanceMatrices == nullptr) {
            return 1;
        }
        std::memcpy(pMesh->pInstanceMatrices, pInstanceMatrices, size_t(nInstances) * 64);
    }
    if (nInstances != 0 && pInstanceColors != nullptr) {
        pMesh->pInstanceColors = static_cast<S3DColorTransform*>(HeapArray(nInstances, 8));
        if (pMesh->pInstanceColors == nullptr) {
            return 1;
        }
        std::memcpy(static_cast<void*>(pMesh->pInstanceColors), pInstanceColors,
                    size_t(nInstances) * 8);
    }
    AttachSnapshotAndState(pMesh);
    if (pMesh->pState == nullptr) {
        return 1;
    }
    // The referenced meshes' spheres merged, from mesh nFirstMesh on.
    bool bAny = false;
    double c[3] = {0, 0, 0};
    double R = 0.0;
    const uint32_t nCount = pBuffer->GetMeshCount();
    for (uint32_t i = nFirstMesh; i < nEnd && i < nCount; ++i) {
        S3DMeshInfo info;
        // Meshes that report no information are left out of the sphere. GetMeshInfoAt of this
        // class, for one, returns 1 for a mesh that itself refers to a buffer.
        if (pBuffer->GetMeshInfoAt(&info, i, 0) != 0) {
            continue;
        }
        const double c2[3] = {info.center[0], info.center[1], info.center[2]};
        const double r2 = info.rRadius;
        if (!bAny) {
            std::memcpy(c, c2, sizeof(c));
            R = r2;
            bAny = true;
            continue;
        }
        const double dv[3] = {c2[0] - c[0], c2[1] - c[1], c2[2] - c[2]};
        const double d = std::sqrt(dv[0] * dv[0] + dv[1] * dv[1] + dv[2] * dv[2]);
        // Both spheres are seen as intervals on the line through their centres, measured from the
        // current centre. With R = 1, r2 = 1 and d = 4 they are -1 to 1 and 3 to 5, joined to -1
        // to 5: the centre moves by 2 and the new radius is 3. If one sphere contains the other,
        // the larger one results.
        const double lo = std::min(d - r2, -R);
        const double hi = std::max(d + r2, R);
        // Equal centres give no direction to move in and would divide by zero; the radius below is
        // then simply the larger of the two.
        if (d > 0) {
            const double k = (hi + lo) / (2 * d);
            for (int j = 0; j < 3; ++j) {
                c[j] += dv[j] * k;
            }
        }
        R = (hi - lo) / 2;
    }
    // The box is the cube around the merged sphere, so it may be looser than the meshes' own
    // boxes. If no mesh gave information, it shrinks to the origin.
    for (int j = 0; j < 3; ++j) {
        pMesh->center[j] = static_cast<float>(c[j]);
        pMesh->boxMin[j] = static_cast<float>(c[j] - R);
        pMesh->boxMax[j] = static_cast<float>(c[j] + R);
    }
    pMesh->rRadius = static_cast<float>(R);
    const double* axis = m_viewOrientation + 6;
    double p[3] = {c[0], c[1], c[2]};
    if (pMesh->pSnapshot != nullptr) {
        for (int j = 0; j < 3; ++j) {
            p[j] += pMesh->pSnapshot->offset[j];
        }
    }
    // Takes the depth at the centre less R, not at the centre as SetupMesh does with its mean.
    SetSortKey(pMesh, static_cast<float>(axis[0] * p[0] + axis[1] * p[1] + axis[2] * p[2] - R));
    AppendMesh(pMesh);
    return 0;
}

void S3DRenderBuffer::AttachObject(SSystem::SObject* pObject) {
    // The buffer takes ownership: ClearBuffer and the destructor delete each entry, so an object
    // must be attached just once and not be deleted by the caller.
    if (pObject != nullptr) {
        m_attached.Add(pObject);
    }
}

// ---------------------------------------------------------------------------
// Pools

int S3DRenderBuffer::AllocatePrimitiveBuffer(S3DPrimitiveArraySet* pArrays, uint32_t nKind,
                                             uint32_t nIndices, uint32_t nVertices) {
    // Lends arrays for the caller to fill and then commit or release. They come from the pool of
    // the kind if pooling is on, nothing from that pool is still out and the request fits;
    // otherwise from the heap. The first round after construction has no pool capacity and so uses
    // the heap.
    if (pArrays == nullptr || nKind > 5 || ((nIndices | nVertices) & kNegative) != 0) {
        return 3;
    }
    *pArrays = S3DPrimitiveArraySet();
    Pool& pool = m_pools[nKind / 2];
    if ((m_nOptions & 1) != 0 && !pool.bHandedOut && pool.nVertexCapacity != 0 &&
        uint64_t(pool.nVertexFill) + nVertices <= pool.nVertexCapacity &&
        uint64_t(pool.nIndexFill) + nIndices <= pool.nIndexCapacity &&
        pool.positions.GetLength() >= pool.nVertexCapacity &&
        pool.indices.GetLength() >= pool.nIndexCapacity) {
        pArrays->pPositions = pool.positions.GetData() + pool.nVertexFill;
        pArrays->pNormals = pool.normals.GetData() + pool.nVertexFill;
        pArrays->pTexCoords = reinterpret_cast<float*>(pool.texCoords.GetData() + pool.nVertexFill);
        pArrays->pColors = pool.colors.GetData() + pool.nVertexFill;
        pArrays->pIndices = pool.indices.GetData() + pool.nIndexFill;
        pool.handed = *pArrays;
        pool.bHandedOut = true;
        return 0;
    }
    if (uint64_t(nVertices) * 48 > kMaxArrayBytes || uint64_t(nIndices) * 4 > kMaxArrayBytes) {
        return 1;
    }
    if (nVertices != 0) {
        // One block holds the four vertex arrays one after another. For 10 vertices the positions
        // start at byte 0, normals at 160, texture coordinates at 320 and colours at 400, 480
        // bytes in all. With no vertices the four pointers stay null.
        auto* p = static_cast<uint8_t*>(HeapArray(nVertices, 48));
        if (p == nullptr) {
            return 1;
        }
        pArrays->pPositions = reinterpret_cast<S3DFloatVector4*>(p);
        pArrays->pNormals = reinterpret_cast<S3DFloatVector4*>(p + size_t(nVertices) * 16);
        pArrays->pTexCoords = reinterpret_cast<float*>(p + size_t(nVertices) * 32);
        pArrays->pColors = reinterpret_cast<S3DColorTransform*>(p + size_t(nVertices) * 40);
    }
    if (nIndices != 0) {
        pArrays->pIndices = static_cast<uint32_t*>(HeapArray(nIndices, 4));
        if (pArrays->pIndices == nullptr) {
            *pArrays = S3DPrimitiveArraySet();
            return 1;
        }
    }
    // Remembered with its sizes so that ReleasePrimitiveBuffer can give the blocks back and
    // CommitQuadList can recognise the set. The next set from the heap replaces it.
    m_lastHeapSet = *pArrays;
    m_nLastHeapVertexBytes = size_t(nVertices) * 48;
    m_nLastHeapIndexBytes = size_t(nIndices) * 4;
    return 0;
}

// Turns a lent pool range into a mesh, or adds it to the pool's existing mesh, so that many small
// commits end up as one. On any failure the loan ends and the fill marks stay, so the same range
// is lent again.
int S3DRenderBuffer::MergeIntoPool(Pool& pool, uint32_t nKind, uint32_t nIndices,
                                   uint32_t nVertices) {
    const uint32_t nPer = VerticesPerPrimitive(nKind);
    const S3DPrimitiveArraySet set = pool.handed;
    // The counts may be smaller than those lent but must fit the pool, and the indices must refer
    // to this batch's own vertices, counted from zero; they are shifted further down.
    if (nIndices % nPer != 0 || (nIndices != 0 && set.pIndices == nullptr) ||
        uint64_t(pool.nVertexFill) + nVertices > pool.nVertexCapacity ||
        uint64_t(pool.nIndexFill) + nIndices > pool.nIndexCapacity ||
        !IndicesInRange(set.pIndices, nIndices, nVertices)) {
        pool.bHandedOut = false;
        return 1;
    }
    S3DRenderMesh* pMesh = pool.pMesh;
    if (pMesh == nullptr) {
        pMesh = static_cast<S3DRenderMesh*>(m_heap.Allocate(sizeof(S3DRenderMesh)));
        if (pMesh == nullptr) {
            pool.bHandedOut = false;
            return 1;
        }
        new (pMesh) S3DRenderMesh;
        pMesh->nKind = static_cast<int32_t>(nKind);
        pMesh->nPrimitives = nIndices / nPer;
        pMesh->nIndices = nIndices;
        pMesh->nIndexCapacity = nIndices;
        pMesh->nVertices = nVertices;
        pMesh->pMaterial = m_pDefaultMaterial;
        pMesh->pPositions = set.pPositions;
        pMesh->pNormals = set.pNormals;
        pMesh->pTexCoords = set.pTexCoords;
        pMesh->pColors = set.pColors;
        pMesh->pIndices = set.pIndices;
        for (int i = 0; i < 4; ++i) {
            pMesh->pSubIndices[i] = set.pIndices;
            pMesh->nSubIndices[i] = nIndices;
        }
        // The set's pointers are the mesh's own here, so nothing is copied; the call measures the
        // bounds and sets snapshot, state and sort key.
        if (!SetupMesh(pMesh, set.pPositions, set.pNormals, set.pTexCoords, set.pColors)) {
            pool.bHandedOut = false;
            return 1;
        }
        AppendMesh(pMesh);
        pool.pMesh = pMesh;
    } else {
        // A transformation whose snapshot is not made yet may differ from
        // the mesh's even when both pointers are null.
        if (m_pTop != nullptr &&
            (m_pTop->pSnapshot == nullptr || pMesh->pSnapshot != m_pTop->pSnapshot)) {
            // Into the mesh's space: R = M1^-1 M2, offset M1^-1 (T2 - T1).
            const double* M1 =
                pMesh->pSnapshot != nullptr ? pMesh->pSnapshot->matrix : kBufferIdentity;
            const double zero[3] = {0, 0, 0};
            const double* T1 = pMesh->pSnapshot != nullptr ? pMesh->pSnapshot->offset : zero;
            double inv[9], R[9], T[3];
            mglInvertMatrix3D(inv, M1);
            mglMultiplyMatrix3D(R, inv, m_pTop->matrix);
            // With identity matrices, a mesh made at offset (10, 0, 0) and a current offset of
            // (13, 0, 0), the new vertices are moved by (3, 0, 0) and then land in the right place
            // under the mesh's snapshot.
            const double d[3] = {m_pTop->offset[0] - T1[0], m_pTop->offset[1] - T1[1],
                                 m_pTop->offset[2] - T1[2]};
            TransformPoint(T, inv, d, nullptr);
            S3DFloatMatrix f;
            float offset[3];
            for (int r = 0; r < 3; ++r) {
                for (int k = 0; k < 3; ++k) {
                    f.m[r][k] = static_cast<float>(R[3 * r + k]);
                }
                f.m[r][3] = 0.0f;
                offset[r] = static_cast<float>(T[r]);
            }
            f.TransformVectors(&set.pPositions->x, &set.pPositions->x, nVertices, offset);
            // Normals are directions, so they take the matrix without the offset.
            f.TransformVectors(&set.pNormals->x, &set.pNormals->x, nVertices, nullptr);
        }
        // The batch's indices start at zero and must now count from the vertices already in the
        // mesh: with 100 there, index 2 becomes 102. This has to run before nVertices grows below.
        for (uint32_t i = 0; i < nIndices; ++i) {
            set.pIndices[i] += pMesh->nVertices;
        }
        pMesh->nIndices += nIndices;
        pMesh->nIndexCapacity += nIndices;
        pMesh->nPrimitives += nIndices / nPer;
        for (int i = 0; i < 4; ++i) {
            // Sub-lists that still share the main index list grow with it; one with its own array
            // is left as it is.
            if (pMesh->pSubIndices[i] == pMesh->pIndices) {
                pMesh->nSubIndices[i] += nIndices;
            }
        }
        if (pMesh->pIndices == nullptr && nIndices != 0) {
            pMesh->pIndices = set.pIndices;  // a mesh that began without indices
        }
        const uint32_t nOld = pMesh->nVertices;
        pMesh->nVertices += nVertices;
        if (nVertices != 0) {
            float lo[4], hi[4];
            GetVectorBounds(lo, hi, &set.pPositions->x, nVertices);
            // Just the new vertices are measured and merged with the old box. A mesh that had no
            // vertices so far takes the new box whole, since its old one describes nothing. The
            // sort key is not recomputed and keeps the depth of the first batch.
            for (int c = 0; c < 3; ++c) {
                pMesh->boxMin[c] = nOld == 0 ? lo[c] : std::min(pMesh->boxMin[c], lo[c]);
                pMesh->boxMax[c] = nOld == 0 ? hi[c] : std::max(pMesh->boxMax[c], hi[c]);
            }
            SphereOfBox(pMesh);
        }
        pMesh->bSkinDirty = true;
        m_bBoundsValid = false;
    }
    // Advances by what was committed, not by what was asked for, so unused room goes to the next
    // loan.
    pool.nVertexFill += nVertices;
    pool.nIndexFill += nIndices;
    pool.nVertexCapacity = std::max(pool.nVertexCapacity, pool.nVertexFill);
    pool.nIndexCapacity = std::max(pool.nIndexCapacity, pool.nIndexFill);
    pool.bHandedOut = false;
    return 0;
}

int S3DRenderBuffer::CommitPrimitiveBuffer(S3DMaterial* pMaterial, uint32_t nPrimitiveFlags,
                                           uint32_t nKind, const S3DPrimitiveArraySet* pArrays,
                                           uint32_t nIndices, uint32_t nVertices) {
    if (pArrays == nullptr || nKind > 5 || ((nIndices | nVertices) & kNegative) != 0) {
        return 3;
    }
    Pool& pool = m_pools[nKind / 2];
    // A set from the pool is recognised by its position and index pointers; anything else is added
    // as a mesh of its own, using the arrays in place.
    if (pool.bHandedOut && pArrays->pPositions == pool.handed.pPositions &&
        pArrays->pIndices == pool.handed.pIndices) {
        return MergeIntoPool(pool, nKind, nIndices, nVertices);
    }
    // A commit that bypassed the pool still counts toward it, so that ClearBuffer makes the pool
    // large enough for the next round. If this pushes the capacity past the real arrays, the pool
    // lends nothing more until then.
    if ((m_nOptions & 1) != 0 && pMaterial == nullptr) {
        const uint64_t nVertexFill = uint64_t(pool.nVertexFill) + nVertices;
        const uint64_t nIndexFill = uint64_t(pool.nIndexFill) + nIndices;
        if (nVertexFill * 48 <= kMaxArrayBytes && nIndexFill * 4 <= kMaxArrayBytes) {
            pool.nVertexFill = static_cast<uint32_t>(nVertexFill);
            pool.nIndexFill = static_cast<uint32_t>(nIndexFill);
            pool.nVertexCapacity = std::max(pool.nVertexCapacity, pool.nVertexFill);
            pool.nIndexCapacity = std::max(pool.nIndexCapacity, pool.nIndexFill);
        }
    }
    return AddPrimitives(pMaterial, nPrimitiveFlags, nKind, nIndices, nVertices,
                         pArrays->pPositions, pArrays->pNormals, pArrays->pTexCoords,
                         pArrays->pColors, pArrays->pIndices, true);
}

// Writes the indices for quads of four vertices each and commits them as triangles.
// pArrays->pIndices must have room for six per quad, and pMin and pMax must be the exact bounds of
// the positions. The limit 0x15555555 keeps nQuads * 6 at 0x7FFFFFFE or less.
int S3DRenderBuffer::CommitQuadList(S3DMaterial* pMaterial, uint32_t nPrimitiveFlags,
                                    const S3DPrimitiveArraySet* pArrays, uint32_t nQuads,
                                    const float* pMin, const float* pMax) {
    if (pArrays == nullptr || pMin == nullptr || pMax == nullptr || nQuads > 0x15555555u) {
        return 3;
    }
    const uint32_t nVertices = nQuads * 4;
    const uint32_t nIndices = nQuads * 6;
    if (nIndices != 0 && pArrays->pIndices == nullptr) {
        return 1;
    }
    // Two quads (12 indices) at a time, then the last one.
    uint32_t* pOut = pArrays->pIndices;
    const __m128i step = _mm_set1_epi32(8);
    // Each quad is split into the triangles 0 1 2 and 1 3 2. The three vectors read in sequence
    // are 0 1 2 1 3 2 for the first quad and 4 5 6 5 7 6 for the second; adding 8 moves both on by
    // two quads.
    __m128i v0 = _mm_setr_epi32(0, 1, 2, 1);
    __m128i v1 = _mm_setr_epi32(3, 2, 4, 5);
    __m128i v2 = _mm_setr_epi32(6, 5, 7, 6);
    uint32_t q = 0;
    for (; q + 2 <= nQuads; q += 2) {
        auto* p = reinterpret_cast<__m128i*>(pOut + size_t(q) * 6);
        _mm_storeu_si128(p, v0);
        _mm_storeu_si128(p + 1, v1);
        _mm_storeu_si128(p + 2, v2);
        v0 = _mm_add_epi32(v0, step);
        v1 = _mm_add_epi32(v1, step);
        v2 = _mm_add_epi32(v2, step);
    }
    // An odd count leaves one quad. For three quads q is 2 here, b is 8, and the indices are 8 9
    // 10 9 11 10.
    if (q < nQuads) {
        uint32_t* p = pOut + size_t(q) * 6;
        const uint32_t b = q * 4;
        p[0] = b;
        p[1] = b + 1;
        p[2] = b + 2;
        p[3] = b + 1;
        p[4] = b + 3;
        p[5] = b + 2;
    }
    // Only the latest heap set, whole, is known to hold what the counts say;
    // a default-material list of a pooling buffer reserves pool room on the
    // checked way.
    if (nQuads == 0 || ((m_nOptions & 1) != 0 && pMaterial == nullptr) ||
        pArrays->pPositions != m_lastHeapSet.pPositions ||
        pArrays->pNormals != m_lastHeapSet.pNormals ||
        pArrays->pTexCoords != m_lastHeapSet.pTexCoords ||
        pArrays->pColors != m_lastHeapSet.pColors || pArrays->pIndices != m_lastHeapSet.pIndices ||
        m_nLastHeapVertexBytes != size_t(nVertices) * 48 ||
        m_nLastHeapIndexBytes != size_t(nIndices) * 4) {
        return CommitPrimitiveBuffer(pMaterial, nPrimitiveFlags, S3D_PRIMITIVE_TRIANGLE_LIST,
                                     pArrays, nIndices, nVertices);
    }
    float bounds[6];
    std::memcpy(bounds, pMin, 12);
    std::memcpy(bounds + 3, pMax, 12);
#ifndef NDEBUG
    float lo[4], hi[4];
    GetVectorBounds(lo, hi, &pArrays->pPositions->x, nVertices);
    // A comparison of bytes, so even -0.0 against 0.0 counts as a mismatch. Builds with NDEBUG
    // take the caller's bounds unchecked.
    assert(std::memcmp(lo, bounds, 12) == 0 && std::memcmp(hi, bounds + 3, 12) == 0);
#endif
    // StoreMeshArrays reads the bounds through this member instead of scanning the positions. It
    // points to a local array, so it has to be null again before this function returns, whatever
    // the result.
    m_pGivenBounds = bounds;
    const int nResult =
        AddPrimitives(pMaterial, nPrimitiveFlags, S3D_PRIMITIVE_TRIANGLE_LIST, nIndices, nVertices,
                      pArrays->pPositions, pArrays->pNormals, pArrays->pTexCoords, pArrays->pColors,
                      pArrays->pIndices, true, true);
    m_pGivenBounds = nullptr;
    if (nResult == 0) {
        m_lastHeapSet = S3DPrimitiveArraySet();  // the mesh's now, never released
    }
    return nResult;
}

// Ends a loan without making a mesh. A pool range just becomes free, as its fill marks were not
// moved yet. A heap set other than the latest is left in the arena until ClearBuffer, and the
// result is still 0.
int S3DRenderBuffer::ReleasePrimitiveBuffer(const S3DPrimitiveArraySet* pArrays) {
    if (pArrays == nullptr) {
        return 3;
    }
    for (Pool& pool : m_pools) {
        if (pool.bHandedOut && pArrays->pPositions == pool.handed.pPositions &&
            pArrays->pIndices == pool.handed.pIndices) {
            pool.bHandedOut = false;
            return 0;
        }
    }
    // The index block, then the vertex block of the latest heap set: each
    // goes back when it is still the heap's latest allocation.
    if (pArrays->pPositions == m_lastHeapSet.pPositions &&
        pArrays->pIndices == m_lastHeapSet.pIndices) {
        if (pArrays->pIndices != nullptr) {
            // The index block goes first because it was allocated after the vertex block; in the
            // other order the vertex block would not be the latest allocation.
            m_heap.Release(pArrays->pIndices, m_nLastHeapIndexBytes);
        }
        if (pArrays->pPositions != nullptr) {
            m_heap.Release(pArrays->pPositions, m_nLastHeapVertexBytes);
        }
        m_lastHeapSet = S3DPrimitiveArraySet();
    }
    return 0;
}

void S3DRenderBuffer::GetPoolCapacity(uint32_t nPool, uint32_t* pVertices,
                                      uint32_t* pIndices) const {
    const Pool* p = nPool < 3 ? &m_pools[nPool] : nullptr;
    if (pVertices != nullptr) {
        *pVertices = p != nullptr ? p->nVertexCapacity : 0;
    }
    if (pIndices != nullptr) {
        *pIndices = p != nullptr ? p->nIndexCapacity : 0;
    }
}

// ---------------------------------------------------------------------------
// Reading and updating

int S3DRenderBuffer::GetMeshInfoAt(S3DMeshInfo* pInfo, uint32_t nMesh, uint32_t nCopyVertices) {
    // Fills in counts and bounds and copies arrays into buffers the caller supplies. A call with
    // null array pointers learns the counts; a second one with buffers gets the data. For a mesh
    // that refers to another buffer just the material is set, and the result is 1.
    S3DRenderMesh* p = GetMesh(nMesh);
    if (pInfo == nullptr || p == nullptr) {
        return 1;
    }
    pInfo->pMaterial = p->pMaterial;
    if (p->nKind < 0) {
        return 1;
    }
    pInfo->nKind = static_cast<uint32_t>(p->nKind);
    pInfo->nPrimitives = p->nPrimitives;
    pInfo->nVertices = p->nVertices;
    pInfo->nIndices = p->nIndices;
    std::memcpy(pInfo->center, p->center, sizeof(pInfo->center));
    pInfo->rRadius = p->rRadius;
    const size_t n = std::min(nCopyVertices, p->nVertices);
    // A null source nulls the caller's pointer, which tells that the mesh has no such array. At
    // most nCopyVertices elements are written.
    auto copy = [n](auto*& pDst, const auto* pSrc, size_t nBytes) {
        if (pSrc == nullptr) {
            pDst = nullptr;
        } else if (pDst != nullptr && n != 0) {
            std::memcpy(static_cast<void*>(pDst), pSrc, n * nBytes);
        }
    };
    copy(pInfo->pPositions, p->pPositions, 16);
    copy(pInfo->pNormals, p->pNormals, 16);
    copy(pInfo->pTexCoords, p->pTexCoords, 8);
    copy(pInfo->pColors, p->pColors, 8);
    if (p->pIndices == nullptr) {
        pInfo->pIndices = nullptr;
    } else if (pInfo->pIndices != nullptr) {
        // nCopyVertices does not limit the indices: the caller's buffer needs room for all
        // nIndices of them, and likewise for each sub-list below.
        std::memcpy(pInfo->pIndices, p->pIndices, size_t(p->nIndices) * 4);
    }
    for (int i = 0; i < 4; ++i) {
        pInfo->nSubIndices[i] = p->nSubIndices[i];
        if (p->pSubIndices[i] == nullptr) {
            pInfo->pSubIndices[i] = nullptr;
        } else if (pInfo->pSubIndices[i] != nullptr) {
            std::memcpy(pInfo->pSubIndices[i], p->pSubIndices[i], size_t(p->nSubIndices[i]) * 4);
        }
    }
    pInfo->nDensityData = p->nDensityData;
    pInfo->rDensity = p->rDensity;
    return 0;
}

int S3DRenderBuffer::UpdateIndexedPrimitiveList(
    uint32_t nMesh, uint32_t, uint32_t nIndices, uint32_t nVertices,
    const S3DFloatVector4* pPositions, const S3DFloatVector4* pNormals, const float* pTexCoords,
    const S3DColorTransform* pColors, const uint32_t* pIndices) {
    if (((nIndices | nVertices) & kNegative) != 0) {
        return 3;
    }
    S3DRenderMesh* p = GetMesh(nMesh);
    // An update rewrites existing arrays and does not grow them. The vertex count must be the
    // same, the indices must fit the capacity from when the mesh was made, and an array can be
    // given just if the mesh already has it. All this is checked before the first write, so a
    // refused call changes nothing.
    if (p == nullptr || p->nKind < 0 || nVertices != p->nVertices || nIndices > p->nIndexCapacity ||
        (pPositions != nullptr && p->pPositions == nullptr) ||
        (pNormals != nullptr && p->pNormals == nullptr) ||
        (pTexCoords != nullptr && p->pTexCoords == nullptr) ||
        (pColors != nullptr && p->pColors == nullptr)) {
        return 1;
    }
    const uint32_t nPer = VerticesPerPrimitive(static_cast<uint32_t>(p->nKind));
    if (pIndices != nullptr) {
        if (p->pIndices == nullptr || nIndices % nPer != 0 ||
            !IndicesInRange(pIndices, nIndices, nVertices)) {
            return 1;
        }
        std::memcpy(p->pIndices, pIndices, size_t(nIndices) * 4);
        for (int i = 0; i < 4; ++i) {
            if (p->pSubIndices[i] == p->pIndices) {
                p->nSubIndices[i] = nIndices;
            }
        }
        // nIndexCapacity stays, so a list cut from 30 indices to 12 can later have 30 again.
        p->nIndices = nIndices;
        p->nPrimitives = nIndices / nPer;
    }
    if (pPositions != nullptr || pNormals != nullptr || pTexCoords != nullptr ||
        pColors != nullptr) {
        // The mesh's own colours stand in for missing ones, since null would make StoreMeshArrays
        // reset them. Snapshot, state and sort key stay as they were when the mesh was added.
        StoreMeshArrays(p, pPositions, pNormals, pTexCoords,
                        pColors != nullptr ? pColors : p->pColors);
    }
    return 0;
}

int S3DRenderBuffer::UpdateIndexedTriangleList(
    uint32_t nMesh, uint32_t nReserved, uint32_t nTriangles, uint32_t nVertices,
    const S3DFloatVector4* pPositions, const S3DFloatVector4* pNormals, const float* pTexCoords,
    const S3DColorTransform* pColors, const uint32_t* pIndices) {
    if ((nTriangles & kNegative) != 0 || nTriangles > 0x2AAAAAAAu) {
        return 3;
    }
    return UpdateIndexedPrimitiveList(nMesh, nReserved, nTriangles * 3, nVertices, pPositions,
                                      pNormals, pTexCoords, pColors, pIndices);
}

int S3DRenderBuffer::UpdateTriangleStrip(uint32_t nMesh, uint32_t nReserved, uint32_t nTriangles,
                                         const S3DFloatVector4* pPositions,
                                         const S3DFloatVector4* pNormals, const float* pTexCoords,
                                         const S3DColorTransform* pColors) {
    if (nTriangles >= kNegative - 2) {
        return 3;
    }
    return UpdateIndexedPrimitiveList(nMesh, nReserved, nTriangles + 2, nTriangles + 2, pPositions,
                                      pNormals, pTexCoords, pColors, nullptr);
}

int S3DRenderBuffer::UpdateSubIndexedTriangleList(uint32_t nMesh, uint32_t nSubList, uint32_t,
                                                  uint32_t nTriangles, const uint32_t* pIndices) {
    if ((nTriangles & kNegative) != 0 || nTriangles > 0x2AAAAAAAu ||
        (pIndices == nullptr && nTriangles != 0)) {
        return 3;
    }
    S3DRenderMesh* p = GetMesh(nMesh);
    if (p == nullptr || p->nKind < 0 || nSubList > 3) {
        return 1;
    }
    const uint32_t nIndices = nTriangles * 3;
    // Checked against the vertices the mesh has now. With no triangles pIndices may be null and is
    // not read.
    if (!IndicesInRange(pIndices, nIndices, p->nVertices)) {
        return 1;
    }
    uint32_t*& pList = p->pSubIndices[nSubList];
    // A sub-list still shared with the main list gets its own array first, or writing here would
    // overwrite the main indices. With a count of zero the new array is null, which stands for an
    // empty list and not for a failure.
    if (pList == nullptr || pList == p->pIndices) {
        uint32_t* pNew = static_cast<uint32_t*>(HeapArray(nIndices, 4));
        if (pNew == nullptr && nIndices != 0) {
            return 1;
        }
        // The present count serves as the capacity of a list with its own array, so it can be
        // rewritten with as many indices or fewer, but not more.
        pList = pNew;
    } else if (p->nSubIndices[nSubList] < nIndices) {
        return 1;
    }
    p->nSubIndices[nSubList] = nIndices;
    if (nIndices != 0) {
        std::memcpy(pList, pIndices, size_t(nIndices) * 4);
    }
    return 0;
}

int S3DRenderBuffer::SetSubMeshDensity(uint32_t nMesh, float rDensity, const void* pDensityData) {
    S3DRenderMesh* p = GetMesh(nMesh);
    if (p == nullptr) {
        return 1;
    }
    // Keeps the address as a number; the data behind it is not copied.
    p->nDensityData = reinterpret_cast<uintptr_t>(pDensityData);
    p->rDensity = rDensity;
    return 0;
}

S3DRenderVariantBuffer* S3DRenderBuffer::CreateRenderVariantBuffer() {
    return new S3DRenderVariantBuffer(this);
}

namespace {

// Each running thread has its own copy of this variable, so its address serves as a thread mark
// that is not zero and differs from that of any other live thread.
thread_local char t_drawerToken;

}  // namespace

bool S3DRenderBuffer::EnterVariantDrawing() {
    // Tries to become the drawing thread without waiting. If the exchange fails, nFree receives
    // the present holder; when that is this thread, the call nests and just raises the depth.
    // m_nVariantDepth needs no atomic access because the holder alone touches it.
    const uintptr_t nMe = reinterpret_cast<uintptr_t>(&t_drawerToken);
    uintptr_t nFree = 0;
    if (m_nVariantDrawer.compare_exchange_strong(nFree, nMe, std::memory_order_acquire) ||
        nFree == nMe) {
        ++m_nVariantDepth;
        return true;
    }
    return false;
}

void S3DRenderBuffer::WaitVariantDrawing() {
    const uintptr_t nMe = reinterpret_cast<uintptr_t>(&t_drawerToken);
    // Does the same but blocks. wait returns when the holder changes, yet another thread may have
    // got in first, so the exchange is tried again. Relaxed order is enough for waiting, since the
    // successful exchange does the acquire that pairs with the release in LeaveVariantDrawing.
    for (;;) {
        uintptr_t nHolder = 0;
        if (m_nVariantDrawer.compare_exchange_strong(nHolder, nMe, std::memory_order_acquire) ||
            nHolder == nMe) {
            ++m_nVariantDepth;
            return;
        }
        m_nVariantDrawer.wait(nHolder, std::memory_order_relaxed);
    }
}

void S3DRenderBuffer::LeaveVariantDrawing() {
    // To be called by the holding thread once per successful enter or wait; just the outermost
    // call frees the buffer. The depth is settled before the store, because from then on another
    // thread may write it.
    if (--m_nVariantDepth == 0) {
        m_nVariantDrawer.store(0, std::memory_order_release);
        m_nVariantDrawer.notify_all();
    }
}

// ---------------------------------------------------------------------------
// Bounds, totals, clearing

bool S3DRenderBuffer::GetBoundingBox(float* pMin, float* pMax) {
    // The box is computed when asked for and kept until a mesh is added or its positions change.
    // It joins the meshes' boxes as stored, without applying their snapshots. An empty buffer
    // gives a box of zeros and returns false.
    const uint32_t nCount = m_meshes.GetLength();
    if (!m_bBoundsValid) {
        for (int c = 0; c < 3; ++c) {
            // Starting from the first mesh's box avoids an artificial start value such as the
            // origin, which would widen the result.
            m_boundsMin[c] = nCount != 0 ? m_meshes[0]->boxMin[c] : 0.0f;
            m_boundsMax[c] = nCount != 0 ? m_meshes[0]->boxMax[c] : 0.0f;
        }
        for (uint32_t i = 1; i < nCount; ++i) {
            const S3DRenderMesh* p = m_meshes[i];
            for (int c = 0; c < 3; ++c) {
                m_boundsMin[c] = std::min(m_boundsMin[c], p->boxMin[c]);
                m_boundsMax[c] = std::max(m_boundsMax[c], p->boxMax[c]);
            }
        }
        m_bBoundsValid = true;
    }
    if (pMin != nullptr) {
        std::memcpy(pMin, m_boundsMin, sizeof(m_boundsMin));
    }
    if (pMax != nullptr) {
        std::memcpy(pMax, m_boundsMax, sizeof(m_boundsMax));
    }
    return nCount != 0;
}

// The sphere around the joint bounding box: with no meshes the centre is the origin and the radius
// 0. pCenter may be null when just the radius is wanted.
double S3DRenderBuffer::GetCircumscribedSphere(float* pCenter) {
    float lo[3], hi[3];
    GetBoundingBox(lo, hi);
    double d2 = 0.0;
    for (int c = 0; c < 3; ++c) {
        if (pCenter != nullptr) {
            pCenter[c] = (lo[c] + hi[c]) * 0.5f;
        }
        const double d = static_cast<double>(hi[c]) - lo[c];
        d2 += d * d;
    }
    return std::sqrt(d2) * 0.5;
}

bool S3DRenderBuffer::IsInView(S3DRenderContextInterface* pContext, float rScale, float rMargin) {
    return s3dIsVertexBufferInView(this, pContext, rScale, rMargin);
}

uint32_t S3DRenderBuffer::GetTotalPrimitiveCount() {
    return s3dTotalPrimitiveCount(this);
}

uint32_t S3DRenderBuffer::GetTotalVertexCount() {
    return s3dTotalVertexCount(this);
}

uint32_t S3DRenderBuffer::SetBufferUnitSize(uint32_t nBytes) {
    // Limits the size to at least 256 and rounds it up to a multiple of 16, so 1000 becomes 1008.
    // The upper bound is tested first because adding 15 to a larger value would wrap around to a
    // small one. The new size also moves the half-block threshold in HeapArray and AddPrimitives.
    const uint32_t n =
        nBytes < 256 ? 256 : (nBytes > 0xFFFFFFF0u ? 0xFFFFFFF0u : (nBytes + 15) & ~15u);
    m_heap.SetBlockSize(n);
    return n;
}

void S3DRenderBuffer::ClearBuffer() {
    for (Pool& pool : m_pools) {
        // Pools grow in steps of 256 vertices and 1024 indices: after a round that used 300
        // vertices and 1500 indices they get 512 and 2048. Sizes beyond the array cap give the
        // pool up, and it starts again from nothing.
        uint64_t nVertices = (uint64_t(pool.nVertexCapacity) + 255) & ~uint64_t(255);
        uint64_t nIndices = (uint64_t(pool.nIndexCapacity) + 1023) & ~uint64_t(1023);
        if (nVertices * 48 > kMaxArrayBytes || nIndices * 4 > kMaxArrayBytes) {
            nVertices = nIndices = 0;
        }
        pool.positions.SetCount(static_cast<uint32_t>(nVertices));
        pool.normals.SetCount(static_cast<uint32_t>(nVertices));
        pool.texCoords.SetCount(static_cast<uint32_t>(nVertices));
        pool.colors.SetCount(static_cast<uint32_t>(nVertices));
        pool.indices.SetCount(static_cast<uint32_t>(nIndices));
        // SetCount can fall short without an error, so the lengths are read back. If any array is
        // short, the capacity becomes 0 and AllocatePrimitiveBuffer uses the heap for this kind.
        const bool bGrown =
            pool.positions.GetLength() == nVertices && pool.normals.GetLength() == nVertices &&
            pool.texCoords.GetLength() == nVertices && pool.colors.GetLength() == nVertices &&
            pool.indices.GetLength() == nIndices;
        pool.nVertexCapacity = bGrown ? static_cast<uint32_t>(nVertices) : 0;
        pool.nIndexCapacity = bGrown ? static_cast<uint32_t>(nIndices) : 0;
        pool.nVertexFill = 0;
        pool.nIndexFill = 0;
        pool.pMesh = nullptr;
        pool.bHandedOut = false;
    }
    m_meshes.SetCount(0);
    m_nGroupStart = 0;
    // From here on mesh records, snapshots, state records and small arrays are gone. The mesh list
    // and the pools' mesh pointers were cleared above; the remaining pointers are cleared below.
    m_heap.Reset();
    // Spares that the past round did not use are freed, and the blocks it did use become the
    // spares for the next one. A large block is thus kept for one idle round at most.
    m_largeSpare.clear();
    m_largeSpare.swap(m_largeInUse);
    m_lastHeapSet = S3DPrimitiveArraySet();
    m_pLastState = nullptr;
    m_nLastVariant = 0;
    for (SSystem::SObject* p : m_attached) {
        delete p;
    }
    m_attached.SetCount(0);
    // Each level may hold pointers into the reset heap, so the whole stack is walked and not just
    // the top. Matrices, saved states and parameter maps are kept, and the next mesh builds new
    // records from them.
    for (Transformation* p = m_pTop; p != nullptr; p = p->pBelow) {
        p->pSnapshot = nullptr;
        p->pStateCache = nullptr;
        p->pFlat = nullptr;
        p->nFlat = 0;
    }
    m_bBoundsValid = false;
}

}  // namespace MirelGL
