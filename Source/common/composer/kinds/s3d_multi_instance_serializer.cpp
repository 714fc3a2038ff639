// The multi-instance item and the shared target path.
#include "common/composer/kinds/s3d_multi_instance_serializer.h"

#include "common/composer/s3d_composer_composition.h"
#include "common/sprite/mglx_object.h"

namespace MirelGL {

using SSystem::SObjectArray;
using SSystem::SString;
using Row = S3DSceneComposer::PropertyRow;
using SC = S3DSceneComposer;

// Keeps a list of instances that it never draws, and hands them to another item that can take
// instances. SetString and LinkReferences resolve the target through S3DItemTargetPath, while
// Prepare empties the additions of the previous frame. In the prerender pass OnLayerPass collects
// the entry instances, multiplies own and added matrices into the target's space in m_matrices,
// and gives them to the target's AddInstances. Prepare has to run before that pass, or the
// additions of the previous frame would be sent again.
VSL_IMPLEMENT_DYNAMIC(S3DMultiInstanceSerializer, "MirelGL::S3DMultiInstanceSerializer",
                      S3DSceneComposer::ItemBasicSerializer)

namespace {

// The order must match MultiInstanceProperty: the first row is property 18, the second 19. The row
// count in kMultiInstanceTable has to change together with this array.
const Row kMultiInstanceRows[2] = {
    {u"instancing_target", 9, 0x105, u"描画ターゲット", nullptr, 0.0, 0.0},
    {u"instancing", 12, 0x101, u"インスタンス", nullptr, 0.0, 0.0},
};

VSLObject* NewMultiInstanceSerializer() {
    return static_cast<MGLObject*>(new S3DMultiInstanceSerializer());
}

// r = a x b for row-major 4x4 float matrices.
void MultiInstanceProduct(const float* a, const float* b, float* r) {
    // r is written while a and b are still being read, so it must not overlap either of them.
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) {
            r[i * 4 + j] = a[i * 4 + 0] * b[0 * 4 + j] + a[i * 4 + 1] * b[1 * 4 + j] +
                           a[i * 4 + 2] * b[2 * 4 + j] + a[i * 4 + 3] * b[3 * 4 + j];
        }
    }
}

}  // namespace

// The constant exists so that the lambda runs during static initialisation; what
// RegisterNewObjectFunc returns becomes the class's creation function.
const bool g_bMultiInstanceKindRegistered = [] {
    S3DMultiInstanceSerializer::m_RuntimeClass.m_pfnCreateObject = MGLObject::RegisterNewObjectFunc(
        S3DMultiInstanceSerializer::m_RuntimeClass.m_pszClassName, &NewMultiInstanceSerializer);
    return true;
}();

// ---------------------------------------------------------------- target path

bool S3DItemTargetPath::ResolveTarget(SC::ItemSerializer* pOwner) {
    // No path counts as resolved, so Link reports no failure for an item without a target.
    if (m_strPath.IsEmpty()) {
        m_target.SetTarget(nullptr);
        return true;
    }
    SC::Composition* pComposition = pOwner != nullptr ? pOwner->GetComposition() : nullptr;
    if (pComposition == nullptr) {
        // The path text stays stored, so Link can look it up once the owner has a composition.
        return false;
    }
    ++m_nLookups;
    SC::ItemSerializer* pItem = pComposition->FindItem(m_strPath.GetText());
    m_target.SetTarget(pItem);
    return pItem != nullptr;
}

bool S3DItemTargetPath::SetPath(SC::ItemSerializer* pOwner, const char16_t* pwszText) {
    // Null is taken as the empty path, which clears the target.
    const char16_t* pwsz = pwszText != nullptr ? pwszText : u"";
    if (m_strPath.CompareText(pwsz) == 0) {
        return false;
    }
    m_strPath.AssignText(pwsz);
    // The result is dropped because the return value tells whether the path changed, not whether
    // it names an item. A path to an item that does not exist yet is kept and tried again by Link.
    ResolveTarget(pOwner);
    return true;
}

int S3DItemTargetPath::Link(SC::ItemSerializer* pOwner, uint32_t nFlags) {
    if ((nFlags & 0x2) != 0 && !ResolveTarget(pOwner)) {
        return 2;
    }
    return 0;
}

// ---------------------------------------------------------------- item

const SC::ItemSerializer::PropertyTable S3DMultiInstanceSerializer::kMultiInstanceTable = {
    &SC::ItemCommonSerializer::kItemTable, 2, kMultiInstanceRows};

S3DMultiInstanceSerializer::S3DMultiInstanceSerializer()
    : ItemBasicSerializer(u"multi_instance", &kMultiInstanceTable) {
    // The item works in two steps, so it asks for both: Prepare, and the prerender pass in
    // OnLayerPass.
    m_flags |= s3dItemPrepare;
    m_drawLayerMask |= uint32_t(1) << s3dLayerPrerender;
}

S3DMultiInstanceSerializer::~S3DMultiInstanceSerializer() {
    m_targetPath.m_target.SetTarget(nullptr);
}

const char16_t* S3DMultiInstanceSerializer::GetString(int32_t nIndex) {
    switch (nIndex) {
        case propInstancingTarget:
            return m_targetPath.GetPath();
        case propInstancing:
            return m_data.GetText();
        default:
            return ItemBasicSerializer::GetString(nIndex);
    }
}

void S3DMultiInstanceSerializer::SetString(int32_t nIndex, const char16_t* pwszText) {
    switch (nIndex) {
        case propInstancingTarget:
            m_targetPath.SetPath(this, pwszText);
            return;
        case propInstancing:
            m_data.SetText(pwszText);
            return;
        default:
            ItemBasicSerializer::SetString(nIndex, pwszText);
            return;
    }
}

uint32_t S3DMultiInstanceSerializer::GetValue(void* pBuffer, uint32_t nSize, int32_t nIndex) {
    if (nIndex == propInstancing) {
        return m_data.GetValue(pBuffer, nSize);
    }
    return ItemBasicSerializer::GetValue(pBuffer, nSize, nIndex);
}

uint32_t S3DMultiInstanceSerializer::SetValue(int32_t nIndex, const void* pBuffer, uint32_t nSize) {
    if (nIndex == propInstancing) {
        return m_data.SetValue(pBuffer, nSize);
    }
    return ItemBasicSerializer::SetValue(nIndex, pBuffer, nSize);
}

bool S3DMultiInstanceSerializer::ListChoices(int32_t nIndex, SObjectArray<SString>& choices) {
    if (nIndex == propInstancingTarget) {
        SC::Composition* pComposition = GetComposition();
        if (pComposition != nullptr) {
            // Offers only items of the interface that OnLayerPass requires of its target.
            pComposition->ListItemPaths(choices, &S3DInstancingItemInterface::m_RuntimeClass,
                                        nullptr);
        }
        return true;
    }
    return ItemBasicSerializer::ListChoices(nIndex, choices);
}

bool S3DMultiInstanceSerializer::IsPropertyAvailable(int32_t nIndex) {
    // The inherited properties are hidden by index ranges, ends included, so these tests depend on
    // the order of the property enum.
    if (nIndex >= propTransparency && nIndex <= propColorAdd) {
        return false;
    }
    if (nIndex >= propForceToon && nIndex <= propUseCollision) {
        return false;
    }
    return nIndex < propHideNear || nIndex > propItemClass;
}

const char16_t* S3DMultiInstanceSerializer::GetPageName(int32_t nPage) {
    switch (nPage) {
        case 0:
            return u"基本設定";
        case 1:
            return u"複数描画";
        default:
            return nullptr;
    }
}

int S3DMultiInstanceSerializer::LinkReferences(SC::Composition* pComposition, uint32_t nFlags) {
    return ItemBasicSerializer::LinkReferences(pComposition, nFlags) +
           m_targetPath.Link(this, nFlags);
}

void S3DMultiInstanceSerializer::Prepare(S3DScene*) {
    m_data.ClearAddedInstances();
}

void S3DMultiInstanceSerializer::OnLayerPass(S3DScene* pRenderer, int32_t nLayer) {
    // Comes before the layer and visibility test, so the controllers are served in other layers
    // and for hidden items too.
    DispatchLayerPass(pRenderer, nLayer);
    if (nLayer != s3dLayerPrerender || (m_flags & s3dItemVisible) == 0) {
        return;
    }
    // Has to come before the counts are read below, so that the entry controllers' instances are
    // among those sent.
    m_data.CollectEntryInstances(this);
    SSystem::SObject* pObject = m_targetPath.GetTarget();
    auto* pTarget = vslDynamicCast<SC::ItemSerializer>(pObject);
    auto* pInstancing = vslDynamicCast<S3DInstancingItemInterface>(pObject);
    // Both views of the target are needed: the item gives the transform, the interface takes the
    // instances.
    if (pTarget == nullptr || pInstancing == nullptr) {
        return;
    }
    S3DMatrix m;
    S3DVector p;
    pTarget->GetRelativeTransform(m, p, this);
    float T[16] = {};
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            T[i * 4 + j] = SC::NarrowToFloat(m.m[i][j]);
        }
    }
    // The translation fills the fourth column, so T acts on column vectors.
    T[3] = static_cast<float>(p.x);
    T[7] = static_cast<float>(p.y);
    T[11] = static_cast<float>(p.z);
    T[15] = 1.0f;

    const uint32_t nOwn = m_data.GetCount();
    const uint32_t nAdded = m_data.GetAddedCount();
    // Added in 64 bits because a 32-bit sum could wrap: 0xFFFFFFFF own and 1 added would give 0,
    // whereas here the total is seen to be too large and nothing is sent.
    const uint64_t nTotal = uint64_t(nOwn) + nAdded;
    m_nTransformed = 0;
    if (nTotal == 0 || nTotal > 0xFFFFFFFFu) {
        return;
    }
    const auto n = static_cast<uint32_t>(nTotal);
    m_matrices.SetCount(n);
    m_colors.SetCount(n);
    // The lengths show whether SetCount succeeded; if not, the loop below would write past the
    // arrays.
    if (m_matrices.GetLength() != n || m_colors.GetLength() != n) {
        return;
    }
    for (uint32_t i = 0; i < n; ++i) {
        const bool bOwn = i < nOwn;
        // Own instances come first, then the added ones: with 3 own, i = 4 reads added entry 1.
        const S3DInstanceMatrix& src =
            bOwn ? m_data.m_matrices[i] : m_data.m_addedMatrices[i - nOwn];
        // T stands on the left, so an instance is placed by its own matrix first and then moved
        // into the target's space. With no rotation, T[3] = 5 and an instance at x = 2 give x = 7.
        MultiInstanceProduct(T, src.m, m_matrices[i].m);
        m_colors[i] = bOwn ? m_data.m_colors[i] : m_data.m_addedColors[i - nOwn];
    }
    m_nTransformed = n;
    pInstancing->AddInstances(m_matrices.GetData(), m_colors.GetData(), n,
                              static_cast<SC::ItemSerializer*>(this));
}

}  // namespace MirelGL
