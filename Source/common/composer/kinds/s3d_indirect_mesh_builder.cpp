// The indirect mesh builder.
#include "common/composer/kinds/s3d_indirect_mesh_builder.h"

#include <string_view>

#include "common/composer/kinds/s3d_mesh_buffer_serializer.h"
#include "common/composer/s3d_composer_composition.h"
#include "common/sprite/mglx_object.h"
#include "common/system/s_synchronism.h"

namespace MirelGL {

using SSystem::SObjectArray;
using SSystem::SString;
using Row = S3DSceneComposer::PropertyRow;
using SC = S3DSceneComposer;
using IndirectBuilder = S3DIndirectMeshBuilderSerializer;

// Registers the mesh builder kind for creation by class name and, in the prerender pass, lets the
// attached mesh controllers add their geometry to another item's vertex buffer. SetString stores a
// path, and ResolveTarget turns it into a reference to an item; LinkReferences repeats that lookup
// when the link flags ask for it. OnLayerPass reads the reference through GetMeshTarget, which
// filters by kind, so a path to some other kind of item resolves but builds nothing. The reference
// is changed under the global critical section.
VSL_IMPLEMENT_DYNAMIC(S3DIndirectMeshBuilderSerializer, "MirelGL::S3DIndirectMeshBuilderSerializer",
                      S3DSceneComposer::ItemBasicSerializer)

namespace {

const Row kIndirectMeshRows[1] = {
    {u"mesh_target", 9, 0x105, u"メッシュ出力先", nullptr, 0.0, 0.0},
};

VSLObject* NewIndirectMeshBuilderSerializer() {
    return static_cast<MGLObject*>(new S3DIndirectMeshBuilderSerializer());
}

}  // namespace

// The initializer runs during static initialization, which is what connects the class name to its
// creation function; the flag itself only gives the lambda a reason to run.
const bool g_bIndirectMeshBuilderKindRegistered = [] {
    S3DIndirectMeshBuilderSerializer::m_RuntimeClass.m_pfnCreateObject =
        MGLObject::RegisterNewObjectFunc(
            S3DIndirectMeshBuilderSerializer::m_RuntimeClass.m_pszClassName,
            &NewIndirectMeshBuilderSerializer);
    return true;
}();

const SC::ItemSerializer::PropertyTable IndirectBuilder::kIndirectMeshTable = {
    &SC::ItemCommonSerializer::kItemTable, 1, kIndirectMeshRows};

IndirectBuilder::S3DIndirectMeshBuilderSerializer()
    : ItemBasicSerializer(u"mesh_indirect", &kIndirectMeshTable) {
    m_drawLayer = s3dLayerPrerender;
}

IndirectBuilder::~S3DIndirectMeshBuilderSerializer() {
    // The reference is dropped under the same lock that ResolveTarget takes when it sets it.
    SSystem::SCriticalSectionLock lock(SSystem::g_csmutexGlobal);
    m_target.SetTarget(nullptr);
}

const char16_t* IndirectBuilder::GetString(int32_t nIndex) {
    if (nIndex == propMeshTarget) {
        return m_strPath.GetText() != nullptr ? m_strPath.GetText() : u"";
    }
    return ItemBasicSerializer::GetString(nIndex);
}

void IndirectBuilder::SetString(int32_t nIndex, const char16_t* pwszText) {
    if (nIndex != propMeshTarget) {
        ItemBasicSerializer::SetString(nIndex, pwszText);
        return;
    }
    // Null counts as the empty path, and an unchanged path returns early. Setting the same text
    // therefore does not retry a lookup that failed; LinkReferences with flag 0x2 does.
    const char16_t* pwsz = pwszText != nullptr ? pwszText : u"";
    if (m_strPath.CompareText(pwsz) == 0) {
        return;
    }
    // The path is kept even when the lookup fails, because the result is ignored here. It can then
    // name an item that is found only at a later link.
    m_strPath.AssignText(pwsz);
    ResolveTarget();
}

bool IndirectBuilder::ListChoices(int32_t nIndex, SObjectArray<SString>& choices) {
    if (nIndex != propMeshTarget) {
        return ItemBasicSerializer::ListChoices(nIndex, choices);
    }
    SC::Composition* pComposition = GetComposition();
    // Without a composition nothing is added to the list, but the property still answers that it
    // has choices.
    if (pComposition != nullptr) {
        pComposition->ListItemPaths(choices, &S3DMeshBufferItemSerializer::m_RuntimeClass, nullptr);
    }
    return true;
}

bool IndirectBuilder::IsPropertyAvailable(int32_t nIndex) {
    if (nIndex >= propTransparency && nIndex <= propColorAdd) {
        return false;
    }
    if (nIndex >= propForceToon && nIndex <= propUseCollision) {
        return false;
    }
    return nIndex < propHideNear || nIndex > propItemClass;
}

const char16_t* IndirectBuilder::GetPageName(int32_t nPage) {
    switch (nPage) {
        case 0:
            return u"基本設定";
        case 1:
            return u"メッシュ出力";
        default:
            return nullptr;
    }
}

int IndirectBuilder::LinkReferences(SC::Composition* pComposition, uint32_t nFlags) {
    int nResult = ItemBasicSerializer::LinkReferences(pComposition, nFlags);
    if ((nFlags & 0x2) != 0 && !ResolveTarget()) {
        nResult |= 0x2;
    }
    return nResult;
}

bool IndirectBuilder::ResolveTarget() {
    SSystem::SCriticalSectionLock lock(SSystem::g_csmutexGlobal);
    if (m_strPath.IsEmpty()) {
        m_target.SetTarget(nullptr);
        return true;
    }
    // Tested after the empty path, so a reference can be released even while the item belongs to
    // no composition.
    SC::Composition* pComposition = GetComposition();
    if (pComposition == nullptr) {
        return false;
    }
    SC::ItemSerializer* pItem = pComposition->FindItem(m_strPath.GetText());
    if (pItem == nullptr) {
        return false;
    }
    m_target.SetTarget(pItem);
    return true;
}

S3DMeshBufferItemSerializer* IndirectBuilder::GetMeshTarget() const {
    return vslDynamicCast<S3DMeshBufferItemSerializer>(m_target.GetTarget());
}

void IndirectBuilder::OnLayerPass(S3DScene* pRenderer, int32_t nLayer) {
    // Every condition that rules out building leaves this null, and the mode query below is then
    // skipped as well.
    S3DMeshBufferItemSerializer* pTarget =
        nLayer == s3dLayerPrerender && (m_flags & s3dItemVisible) != 0 ? GetMeshTarget() : nullptr;
    const char16_t* pwszMode =
        pTarget != nullptr ? pTarget->GetString(S3DMeshBufferItemSerializer::propDynamicMesh)
                           : nullptr;
    // The view compares the characters; comparing the two pointers would only tell whether they
    // are the same string object.
    if (pwszMode != nullptr && std::u16string_view(pwszMode) ==
                                   S3DMeshBufferItemSerializer::kUpdateModeNames
                                       [S3DMeshBufferItemSerializer::modeDynamic]) {
        S3DMatrix m;
        S3DVector p;
        static_cast<SC::ItemSerializer*>(pTarget)->GetRelativeTransform(m, p, this);
        S3DVertexBuffer& buffer = pTarget->GetVertexBuffer();
        // A full transformation stack builds nothing rather than overwrite
        // the transformation of whoever pushed it.
        if (buffer.PushTransformation() == 0) {
            buffer.SetMatrixTransformation(m.Data(), p.Data(), nullptr, 0);
            const int32_t n = GetControllerCount();
            for (int32_t i = 0; i < n; ++i) {
                auto* pMesh =
                    vslDynamicCast<S3DMeshBufferItemSerializer::MeshController>(GetController(i));
                // Controllers of other kinds give null here and are passed over; they still get
                // their turn in DispatchLayerPass.
                if (pMesh != nullptr) {
                    pMesh->BuildMesh(pRenderer, static_cast<SC::ItemSerializer*>(pTarget), &buffer);
                }
            }
            // Balances the successful push above, so the next builder feeding this buffer starts
            // from the same transformation. The build is counted even when no mesh controller was
            // attached.
            buffer.PopTransformation();
            ++m_nBuilds;
        }
    }
    // Outside the condition, so the controllers receive their layer pass for every layer, whether
    // or not anything was built.
    DispatchLayerPass(pRenderer, nLayer);
}

}  // namespace MirelGL
