// The multi-model item: a dynamic model item drawn once per instance.
#include "common/composer/kinds/s3d_multi_model_serializer.h"

#include <algorithm>
#include <cmath>

#include "common/composer/kinds/s3d_particle_instances.h"
#include "common/graphics/s3d/s3d_material.h"
#include "common/graphics/s3d/s3d_render_interfaces.h"
#include "common/scene/collision/s3d_collision.h"
#include "common/scene/s3d_scene.h"
#include "common/sprite/mglx_object.h"

namespace MirelGL {

using SSystem::SObjectArray;
using SSystem::SString;
using Row = S3DSceneComposer::PropertyRow;
using SC = S3DSceneComposer;
using MM = S3DMultiModelSerializer;

// Draws one dynamic model at many places. Calls for the instance properties go to m_instances, the
// others mostly to the dynamic model base. Prepare resets the added instances and collects those
// of the entry controllers; after it, other items and particle systems add theirs through
// AddInstances, AddParticles and AddParticleMatrices. Render then draws the own and added lists,
// or one visible list when culling or sorting is on, and RenderCollisionShape repeats the
// collision model for the own and added instances. Anything added before Prepare is lost for that
// frame.
VSL_IMPLEMENT_DYNAMIC(S3DMultiModelSerializer, "MirelGL::S3DMultiModelSerializer",
                      S3DDynamicModelSerializer, S3DParticleSerializer::RenderTarget,
                      S3DInstancingItemInterface)

namespace {

// The accessors pass nIndex - propInstancing to m_instances as a row offset, so the order matters:
// instance_rotate is offset 1, instance_zoom 2 and culling_offset 7.
const Row kMultiModelRows[8] = {
    {u"instancing", 12, 0x301, u"インスタンス", nullptr, 0.0, 0.0},
    {u"instance_rotate", 4, 0x301, u"回転", nullptr, 0.0, 0.0},
    {u"instance_zoom", 3, 0x301, u"拡大", nullptr, 0.0, 0.0},
    {u"sorting_method", 9, 0x305, u"ソート", nullptr, 0.0, 0.0},
    {u"culling_method", 9, 0x315, u"カリング", nullptr, 0.0, 0.0},
    {u"culling_near_z", 6, 0x301, u"カリング最近ｚ", nullptr, 0.0, 0.0},
    {u"culling_far_z", 6, 0x301, u"カリング最遠ｚ", nullptr, 0.0, 0.0},
    {u"culling_offset", 6, 0x301, u"カリングオフセット", nullptr, 0.0, 0.0},
};

VSLObject* NewMultiModelSerializer() {
    // The class has several bases; the casts spell out the one path to MGLObject that the returned
    // pointer takes.
    return static_cast<MGLObject*>(static_cast<S3DDynamicModelSerializer*>(new MM()));
}

static_assert(sizeof(S3DInstanceColorPair) == sizeof(S3DColorTransform),
              "an instance colour pair is drawn as a colour transform");

// Reads the array in place without converting it, so both structures must agree in field order as
// well as in the size asserted above.
const S3DColorTransform* MultiModelColors(const S3DInstanceColorPair* p) {
    return reinterpret_cast<const S3DColorTransform*>(p);
}

}  // namespace

// Evaluated during static initialisation, so the factory is registered without any explicit call.
const bool g_bMultiModelKindRegistered = [] {
    MM::m_RuntimeClass.m_pfnCreateObject = MGLObject::RegisterNewObjectFunc(
        MM::m_RuntimeClass.m_pszClassName, &NewMultiModelSerializer);
    return true;
}();

const SC::ItemSerializer::PropertyTable MM::kMultiModelTable = {
    &S3DDynamicModelSerializer::kDynamicModelTable, 8, kMultiModelRows};

MM::S3DMultiModelSerializer() : S3DDynamicModelSerializer(u"multi_model", &kMultiModelTable) {
    m_flags |= s3dItemPrepare;
    m_drawLayerMask |= uint32_t(1) << s3dLayerPrerender;
}

MM::~S3DMultiModelSerializer() = default;

// --- rows

S3DMatrix MM::GetMatrix(int32_t nIndex) {
    S3DMatrix matrix;
    // False means that the offset is not a matrix row of m_instances, and the base class answers
    // instead. The vector and real accessors work the same way. An index below propInstancing
    // gives a negative offset, which m_instances has to refuse.
    if (m_instances.GetRowMatrix(nIndex - propInstancing, matrix)) {
        return matrix;
    }
    return S3DDynamicModelSerializer::GetMatrix(nIndex);
}

void MM::SetMatrix(int32_t nIndex, const S3DMatrix& matrix) {
    if (m_instances.SetRowMatrix(nIndex - propInstancing, matrix)) {
        return;
    }
    S3DDynamicModelSerializer::SetMatrix(nIndex, matrix);
}

S3DVector MM::GetVector(int32_t nIndex) {
    S3DVector vector;
    if (m_instances.GetRowVector(nIndex - propInstancing, vector)) {
        return vector;
    }
    return S3DDynamicModelSerializer::GetVector(nIndex);
}

void MM::SetVector(int32_t nIndex, const S3DVector& vector) {
    if (m_instances.SetRowVector(nIndex - propInstancing, vector)) {
        return;
    }
    S3DDynamicModelSerializer::SetVector(nIndex, vector);
}

double MM::GetReal(int32_t nIndex) {
    double rValue = 0.0;
    // The culling offset is a member of this class, not of m_instances, so it is passed along for
    // the row that reads it; SetReal passes it to be written.
    if (m_instances.GetRowReal(nIndex - propInstancing, m_rCullingOffset, rValue)) {
        return rValue;
    }
    return S3DDynamicModelSerializer::GetReal(nIndex);
}

void MM::SetReal(int32_t nIndex, double rValue) {
    if (m_instances.SetRowReal(nIndex - propInstancing, rValue, m_rCullingOffset)) {
        return;
    }
    S3DDynamicModelSerializer::SetReal(nIndex, rValue);
}

const char16_t* MM::GetString(int32_t nIndex) {
    switch (nIndex) {
        case propInstancing:
            return m_instances.GetText();
        case propSortingMethod:
            // The method value is used directly as an index, so it must stay within the three
            // names of the table.
            return S3DInstancingData::kSortingNames[m_instances.m_sortingMethod];
        case propCullingMethod:
            return S3DInstancingData::kCullingNames[m_instances.m_cullingMethod];
        default:
            return S3DDynamicModelSerializer::GetString(nIndex);
    }
}

void MM::SetString(int32_t nIndex, const char16_t* pwszText) {
    switch (nIndex) {
        case propInstancing:
            m_instances.SetText(pwszText);
            return;
        case propSortingMethod:
            m_instances.SetSortingMethod(pwszText != nullptr ? pwszText : u"");
            return;
        case propCullingMethod:
            m_instances.SetCullingMethod(pwszText != nullptr ? pwszText : u"");
            return;
        default:
            S3DDynamicModelSerializer::SetString(nIndex, pwszText);
            return;
    }
}

uint32_t MM::GetValue(void* pBuffer, uint32_t nSize, int32_t nIndex) {
    if (nIndex == propInstancing) {
        return m_instances.GetValue(pBuffer, nSize);
    }
    return S3DDynamicModelSerializer::GetValue(pBuffer, nSize, nIndex);
}

uint32_t MM::SetValue(int32_t nIndex, const void* pBuffer, uint32_t nSize) {
    if (nIndex == propInstancing) {
        return m_instances.SetValue(pBuffer, nSize);
    }
    return S3DDynamicModelSerializer::SetValue(nIndex, pBuffer, nSize);
}

bool MM::ListChoices(int32_t nIndex, SObjectArray<SString>& choices) {
    const char16_t* const* pNames = nullptr;
    if (nIndex == propSortingMethod) {
        pNames = S3DInstancingData::kSortingNames;
    } else if (nIndex == propCullingMethod) {
        pNames = S3DInstancingData::kCullingNames;
    } else {
        return S3DDynamicModelSerializer::ListChoices(nIndex, choices);
    }
    // Both name tables are read as three entries; a further method needs this bound raised too.
    for (int i = 0; i < 3; ++i) {
        choices.Add(new SString(pNames[i]));
    }
    return true;
}

bool MM::IsPropertyAvailable(int32_t nIndex) {
    // Every other index is reported as available without asking the base class.
    return nIndex != propFreeToon && nIndex != propFreeBorder && nIndex != propVariantTarget;
}

const char16_t* MM::GetPageName(int32_t nPage) {
    if (nPage == 3) {
        return u"複数描画";
    }
    return S3DDynamicModelSerializer::GetPageName(nPage);
}

// --- feeders

int MM::AddInstances(const S3DInstanceMatrix* pMatrices, const S3DInstanceColorPair* pColors,
                     uint32_t nCount, SSystem::SObject* pOwner) {
    // These join the list that Prepare empties, so a caller has to add its instances again in each
    // frame. The return value is 0 whatever m_instances does with them.
    m_instances.AddInstances(pMatrices, pColors, nCount, pOwner);
    return 0;
}

bool MM::GetAnimationLength(double& rLength) {
    rLength = 0.0;
    return false;
}

int MM::GetFrameCount() {
    // There is a single frame and no animation length, which is why the two particle methods below
    // ignore the frame numbers they are given.
    return 1;
}

void MM::GetWorldToLocal(S3DMatrix& matrix, S3DVector& translation) {
    S3DParticleInstances::WorldToLocal(*this, matrix, translation);
}

void MM::AddParticles(uint32_t nCount, const S3DParticleVector4* pPositions, const uint32_t*,
                      const S3DInstanceColorPair* pColors, const float* pSizes,
                      const S3DParticleVector4* pOrientations) {
    ParticleFeed().AddParticles(nCount, pPositions, pColors, pSizes, pOrientations);
}

void MM::AddParticleMatrices(uint32_t nCount, const S3DParticleVector4* pPositions,
                             const S3DParticleIndexRecord* pIndices, const uint32_t*,
                             const S3DInstanceColorPair* pColors,
                             const S3DParticleMatrix* pMatrices) {
    ParticleFeed().AddParticleMatrices(nCount, pPositions, pIndices, pColors, pMatrices);
}

S3DParticleInstances::Feed MM::ParticleFeed() {
    // Both particle methods go through this feeder, so particles end up in the same instance store
    // as everything else, with this item as their owner.
    return {m_instances, m_particleMatrices, m_particleColors,
            static_cast<SC::ItemSerializer*>(this)};
}

// --- per frame

void MM::Prepare(S3DScene* pRenderer) {
    S3DDynamicModelSerializer::Prepare(pRenderer);
    // Clearing has to come before collecting, or the entry instances would be removed at once.
    // Both are done here rather than in the prerender pass, so that instances which other items
    // hand over in that pass are not wiped.
    m_instances.ClearAddedInstances();
    m_instances.CollectEntryInstances(this);
}

// The margin is twice the diagonal of the model's bounding box, times the largest zoom component,
// plus the culling offset. A box of 3 x 4 x 0 has the diagonal 5; with zoom (1, 2, 1) and offset 1
// the margin is 2 * 5 * 2 + 1 = 21. Without a buffer or a bounding box the size is 0 and only the
// offset remains.
float MM::GetCullingMargin() {
    const S3DVector& z = m_instances.m_zoom;
    const float rZoom = static_cast<float>(std::max({z.x, z.y, z.z}));
    float rSize = 0.0f;
    float lo[3] = {0.0f, 0.0f, 0.0f};
    float hi[3] = {0.0f, 0.0f, 0.0f};
    if (m_pVertexBuffer != nullptr && m_pVertexBuffer->GetBoundingBox(lo, hi)) {
        double d2 = 0.0;
        for (int c = 0; c < 3; ++c) {
            const double d = static_cast<double>(hi[c]) - lo[c];
            d2 += d * d;
        }
        rSize = static_cast<float>(std::sqrt(d2));
    }
    return static_cast<float>(static_cast<double>(rZoom * rSize * 2.0f) + m_rCullingOffset);
}

// Draws one list of instances for the chosen range of meshes. The vertex buffer must be set and
// nCount must not be 0, since pMatrices[0] is read; Render checks both before it calls.
void MM::DrawSet(S3DRenderContextInterface* pContext, uint64_t nFlags, uint32_t nCount,
                 const S3DInstanceMatrix* pMatrices, const S3DInstanceColorPair* pColors) {
    auto* pTarget = static_cast<S3DRenderBufferInterface*>(pContext);
    // Without a mask no material has to be looked at, so the whole range goes out in one call.
    if (m_materialMask == 0) {
        m_pVertexBuffer->RenderBufferTo(pTarget, nFlags, m_firstMesh, m_endMesh, nCount,
                                        pMatrices[0].m, MultiModelColors(pColors));
        return;
    }
    // Runs of consecutive meshes whose material flags meet the mask; a
    // mesh that does not (or cannot be read) ends the run and is skipped.
    const uint32_t n = m_pVertexBuffer->GetMeshCount();
    if (m_firstMesh >= n) {
        return;
    }
    const int64_t nEndMesh = m_endMesh;
    // m_endMesh is an exclusive end and counts only when it lies between m_firstMesh and the mesh
    // count; otherwise the range runs to the last mesh. With 10 meshes and a first mesh of 2, an
    // end of 6 draws 2 to 5, and an end of -1 draws 2 to 9. The comparison is made in signed 64
    // bits so that a negative end is not taken for a huge one.
    const uint32_t nEnd = (int64_t(m_firstMesh) <= nEndMesh && nEndMesh < int64_t(n))
                              ? static_cast<uint32_t>(nEndMesh)
                              : n;
    int64_t nRun = -1;
    // The loop takes one step past the last mesh; there bKept stays false, which flushes a run
    // that is still open. With meshes 2, 3 and 5 kept and nEnd = 6, the calls cover 2 up to 4 and
    // 5 up to 6, ends excluded.
    for (uint32_t i = m_firstMesh; i <= nEnd; ++i) {
        bool bKept = false;
        if (i < nEnd) {
            S3DMeshInfo info;
            if (m_pVertexBuffer->GetMeshInfoAt(&info, i, 0) == 0 && info.pMaterial != nullptr) {
                S3DSurfaceAttribute attribute;
                info.pMaterial->GetSurfaceAttribute(&attribute);
                // One common bit is enough to keep the mesh.
                bKept = (attribute.nFlags & m_materialMask) != 0;
            }
        }
        if (bKept) {
            if (nRun < 0) {
                nRun = i;
            }
        } else if (nRun >= 0) {
            m_pVertexBuffer->RenderBufferTo(pTarget, nFlags, static_cast<uint32_t>(nRun),
                                            static_cast<int32_t>(i), nCount, pMatrices[0].m,
                                            MultiModelColors(pColors));
            nRun = -1;
        }
    }
}

void MM::Render(S3DScene* pRenderer, S3DRenderContextInterface* pContext, uint32_t a, uint32_t b) {
    if (m_pVertexBuffer != nullptr && pContext != nullptr) {
        // Every model buffer of the system draws the instances in the order
        // given, so only culling or sorting asks for the visible list.
        struct Set {
            uint32_t nCount;
            const S3DInstanceMatrix* pMatrices;
            const S3DInstanceColorPair* pColors;
        };
        // Zeroed so that the second set has count 0, and is skipped, when only the visible list is
        // used.
        Set sets[2] = {};
        if (m_instances.m_cullingMethod != S3DInstancingData::cullNone ||
            m_instances.m_sortingMethod != S3DInstancingData::sortNone) {
            m_instances.BuildVisibleList(GetCullingMargin(), pContext);
            sets[0] = {m_instances.GetVisibleCount(), m_instances.m_visibleMatrices.GetData(),
                       m_instances.m_visibleColors.GetData()};
        } else {
            sets[0] = {m_instances.GetCount(), m_instances.m_matrices.GetData(),
                       m_instances.m_colors.GetData()};
            sets[1] = {m_instances.GetAddedCount(), m_instances.m_addedMatrices.GetData(),
                       m_instances.m_addedColors.GetData()};
        }
        // With nothing to draw the render state is not prepared either. PopTransformation has to
        // stay in the same block as PrepareRenderState, so that the transformation stack is left
        // balanced.
        if (sets[0].nCount != 0 || sets[1].nCount != 0) {
            RenderState state;
            PrepareRenderState(pContext, state);
            // b supplies the upper 32 bits and a the lower: b = 1 and a = 2 give 0x100000002. The
            // cast must come before the shift, since b itself has only 32 bits.
            const uint64_t nFlags = ((uint64_t(b) << 32) | a) | m_forcedShadingFlags;
            for (const Set& s : sets) {
                if (s.nCount != 0) {
                    DrawSet(pContext, nFlags, s.nCount, s.pMatrices, s.pColors);
                }
            }
            pContext->PopTransformation();
        }
    }
    // the variants handed to this item this frame, each with its matrix
    // and colours
    if (pContext != nullptr) {
        // Drawn after the item's transformation has been popped, and even when the item has no
        // vertex buffer; each variant's own matrix therefore has to place it completely.
        for (uint32_t i = 0; i < GetVariantCount(); ++i) {
            const Variant& v = GetVariant(i);
            S3DColorTransform color;
            color.m_rgbMul = v.m_colors.nMultiply;
            color.m_rgbAdd = v.m_colors.nAdd;
            v.m_pModel->RenderBufferTo(static_cast<S3DRenderBufferInterface*>(pContext),
                                       m_materialMask, 0, -1, 1, v.m_matrix, &color);
        }
    }
    // Done even without a context, so that variants handed over for this frame do not pile up into
    // the next.
    ClearVariants();
    if (m_listener != nullptr) {
        m_listener->OnRender(pRenderer, pContext, a, b);
    }
}

void MM::RenderCollisionShape(S3DScene*, S3DRenderBufferInterface* pCollision) {
    if (m_pCollisionSource == nullptr || pCollision == nullptr) {
        return;
    }
    const uint32_t nOwn = m_instances.GetCount();
    const uint32_t nAdded = m_instances.GetAddedCount();
    S3DCollision* pTarget = vslDynamicCast<S3DCollision>(pCollision);
    if (pTarget != nullptr) {
        // Keeps the lower 21 bits and replaces those above with this item's collision groups: 5 in
        // the lower bits and groups of 2 give 0x400005. This happens before the test for a built
        // shape, so the fallback below draws with the same groups.
        pTarget->m_groups = (pTarget->m_groups & 0x1FFFFF) | (uint64_t(m_collisionGroups) << 21);
        // With a built shape, each instance refers to the one shared m_collision with its own
        // matrix, instead of adding the model's geometry again.
        if (m_collisionBuilt) {
            for (uint32_t i = 0; i < nOwn; ++i) {
                pTarget->AddColliderShape(&m_collision, m_instances.m_matrices[i].m, i);
            }
            for (uint32_t j = 0; j < nAdded; ++j) {
                // The numbering continues after the own instances, so each instance keeps a
                // distinct number: with 3 own, the first added one is 3.
                pTarget->AddColliderShape(&m_collision, m_instances.m_addedMatrices[j].m, nOwn + j);
            }
            // Leaves here so that the model is not added a second time by the calls below.
            return;
        }
    }
    // Reached when the target is no S3DCollision or no shape has been built; the source model
    // itself is then rendered into the buffer. The counts are tested first because element 0 of an
    // empty list must not be read.
    if (nOwn != 0) {
        m_pCollisionSource->RenderBufferTo(pCollision, 0, 0, -1, nOwn, m_instances.m_matrices[0].m,
                                           MultiModelColors(m_instances.m_colors.GetData()));
    }
    if (nAdded != 0) {
        m_pCollisionSource->RenderBufferTo(pCollision, 0, 0, -1, nAdded,
                                           m_instances.m_addedMatrices[0].m,
                                           MultiModelColors(m_instances.m_addedColors.GetData()));
    }
}

}  // namespace MirelGL
