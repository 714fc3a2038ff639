// The space reference controller.
#include "common/composer/kinds/s3d_space_reference_controller.h"

#include "common/composer/kinds/s3d_dynamic_model_serializer.h"
#include "common/composer/s3d_composer_composition.h"
#include "common/scene/model/s3d_model_bone_space.h"
#include "common/scene/model/s3d_model_buffer.h"
#include "common/scene/s3d_scene_item.h"
#include "common/scene/s3d_scene_model_item.h"
#include "common/scene/s3d_scene_space.h"
#include "common/sprite/mglx_object.h"

namespace MirelGL {

using SSystem::SObjectArray;
using SSystem::SString;
using SC = S3DSceneComposer;

// Puts one subject, a space or a scene item, under a frame parent looked up by path in the
// composition, keeping the subject where it is in the world. Property writes and link passes both
// end in Bind, which picks a subject when none is held, refuses a space that depends on it and
// then sets the parent. The held subject is the state they share: a new bone name releases it so
// that the next Bind picks again, while a new path keeps it. ApplySequencers works on whatever
// subject Bind left held.
VSL_IMPLEMENT_DYNAMIC(S3DSpaceReferenceController, "MirelGL::S3DSpaceReferenceController",
                      S3DSceneComposer::Controller)

const bool g_bSpaceReferenceControllerRegistered =
    MGLRegisterObjectClass<S3DSpaceReferenceController>();

namespace {

// Both overloads go through MGLObject, so that one object gives the same SObject pointer when it
// is stored in m_subject and when it is compared with it.
SSystem::SObject* SpaceReferenceObject(S3DScene::Space* p) {
    return static_cast<MGLObject*>(p);
}

SSystem::SObject* SpaceReferenceObject(S3DScene::Item* p) {
    return static_cast<MGLObject*>(p);
}

// Whether the space's world transform depends on the subject: the subject
// is the space, or lies on its chains of frame parents and owners, or
// shows the model a bone space on those chains belongs to.
bool SpaceReferenceDependsOn(S3DScene::Space* pSpace, SSystem::SObject* pSubject) {
    // An explicit stack takes the place of recursion. No record of visited spaces is kept, so a
    // space reached by two paths is walked twice, and the visit limit is what ends the walk if the
    // links form a loop.
    S3DScene::Space* stack[64];
    uint32_t nStack = 0;
    uint32_t nVisited = 0;
    stack[nStack++] = pSpace;
    while (nStack != 0 && nVisited < 4096) {
        S3DScene::Space* s = stack[--nStack];
        ++nVisited;
        if (s == nullptr) {
            continue;
        }
        if (SpaceReferenceObject(s) == pSubject) {
            return true;
        }
        // A space can hang on its frame parent and on its owner at once, so both are followed. The
        // last two slots stay null unless the space is a bone.
        S3DScene::Space* next[4] = {s->GetFrameParentSpace(), s->GetOwnerSpace(), nullptr, nullptr};
        if (S3DModelBoneSpace* pBone = S3DModelBoneSpace::FromObject(SpaceReferenceObject(s))) {
            S3DModelBuffer* pModel = pBone->m_modelBuffer;
            auto* pItem = pModel != nullptr
                              ? vslDynamicCast<S3DScene::Item>(pModel->m_item.GetTarget())
                              : nullptr;
            // The item that shows the bone's model is no Space and cannot go on the stack, so it
            // is compared here and its own parent and owner are pushed instead. Example: the
            // subject is a model item and the reference is one of that item's bones; the item
            // equals the subject and the answer is true.
            if (pItem != nullptr) {
                if (SpaceReferenceObject(pItem) == pSubject) {
                    return true;
                }
                next[2] = pItem->GetFrameParentSpace();
                next[3] = pItem->GetOwnerSpace();
            }
        }
        for (S3DScene::Space* p : next) {
            if (p != nullptr && nStack < 64) {
                stack[nStack++] = p;
            }
        }
    }
    return false;
}

}  // namespace

S3DSpaceReferenceController::S3DSpaceReferenceController() : Controller(u"space_referencer") {
    m_nRefSpaceRow =
        AppendProperty(u"ref_space", SC::typeString, 0x04, u"参照空間", nullptr, 0.0, 1.0);
    m_nTargetBoneRow =
        AppendProperty(u"target_bone", SC::typeString, 0x05, u"対象ボーン", nullptr, 0.0, 1.0);
}

S3DSpaceReferenceController::~S3DSpaceReferenceController() = default;

const char16_t* S3DSpaceReferenceController::GetString(int32_t nIndex) {
    if (nIndex == propRefSpace) {
        return m_strRefSpace.GetText();
    }
    if (nIndex == propTargetBone) {
        return m_strTargetBone.GetText();
    }
    return nullptr;
}

void S3DSpaceReferenceController::ReleaseSubject() {
    SSystem::SObject* pSubject = m_subject.GetTarget();
    // The parent is cleared before the reference is dropped, because m_subject is the way this
    // controller reaches the object. The keeping variant leaves the subject in place in the world.
    if (auto* pSpace = vslDynamicCast<S3DScene::Space>(pSubject)) {
        pSpace->SetFrameParentKeepingWorldTransform(nullptr);
    } else if (auto* pItem = vslDynamicCast<S3DScene::Item>(pSubject)) {
        pItem->SetFrameParentKeepingWorldTransform(nullptr);
    }
    m_subject.SetTarget(nullptr);
}

void S3DSpaceReferenceController::SetString(int32_t nIndex, const char16_t* pwszText) {
    const char16_t* pwsz = pwszText != nullptr ? pwszText : u"";
    if (nIndex == propRefSpace) {
        // An equal text returns before anything is touched, so writing the current path again does
        // not bind again.
        if (m_strRefSpace.CompareText(pwsz) == 0) {
            return;
        }
        m_strRefSpace.AssignText(pwsz);
    } else if (nIndex == propTargetBone) {
        if (m_strTargetBone.CompareText(pwsz) == 0) {
            return;
        }
        // The old subject has to go before Bind runs below: Bind picks only when nothing is held,
        // so a subject left here would go on being re-parented and the new bone name would have no
        // effect.
        ReleaseSubject();
        m_strTargetBone.AssignText(pwsz);
    } else {
        return;
    }
    // Without an owner or a composition the text is only stored, and LinkReferences binds it
    // later.
    SC::ItemSerializer* pOwner = GetOwner();
    SC::Composition* pComposition = pOwner != nullptr ? pOwner->GetComposition() : nullptr;
    if (pComposition != nullptr) {
        Bind(pComposition);
    }
}

bool S3DSpaceReferenceController::PickSubject() {
    SC::ItemSerializer* pOwner = GetOwner();
    if (pOwner == nullptr) {
        return false;
    }
    // A bone name that finds no bone ends in false and does not fall back to the owner, so the
    // whole item is not moved in place of its bone.
    if (!m_strTargetBone.IsEmpty()) {
        auto* pCommon = vslDynamicCast<SC::ItemCommonSerializer>(pOwner);
        auto* pItem =
            pCommon != nullptr
                ? vslDynamicCast<S3DScene::ModelItem>(static_cast<MGLObject*>(pCommon->GetItem()))
                : nullptr;
        auto* pModel =
            pItem != nullptr ? vslDynamicCast<S3DModelBuffer>(pItem->m_pVertexBuffer) : nullptr;
        S3DModelBoneSpace* pBone =
            pModel != nullptr ? pModel->FindBoneSpace(m_strTargetBone.GetText()) : nullptr;
        if (pBone == nullptr) {
            return false;
        }
        m_subject.SetTarget(SpaceReferenceObject(pBone));
        return true;
    }
    // An owner that is a space serializer is itself the space to move, whereas an item serializer
    // only holds its item, which may be null.
    if (auto* pSpace = vslDynamicCast<SC::SpaceSerializer>(pOwner)) {
        m_subject.SetTarget(SpaceReferenceObject(static_cast<S3DScene::Space*>(pSpace)));
        return true;
    }
    if (auto* pCommon = vslDynamicCast<SC::ItemCommonSerializer>(pOwner)) {
        if (S3DScene::Item* pItem = pCommon->GetItem()) {
            m_subject.SetTarget(SpaceReferenceObject(pItem));
            return true;
        }
    }
    return false;
}

bool S3DSpaceReferenceController::Bind(SC::Composition* pComposition) {
    // Remembers whether the subject was picked by this call, because a refusal undoes only such a
    // pick. A subject held from before stays held.
    bool bPicked = false;
    if (m_subject.GetTarget() == nullptr) {
        bPicked = PickSubject();
    }
    SSystem::SObject* pSubject = m_subject.GetTarget();
    // Having no subject counts as success, so LinkReferences sets no bit for an owner whose item
    // or bone cannot be found.
    if (pSubject == nullptr) {
        return true;
    }
    // An empty path, a null composition and a path that finds nothing all give null. Null skips
    // the dependency test and reaches the setters, so the previous parent is replaced and not left
    // in force.
    S3DScene::Space* pReference = pComposition != nullptr && !m_strRefSpace.IsEmpty()
                                      ? pComposition->FindSpace(m_strRefSpace.GetText())
                                      : nullptr;
    if (pReference != nullptr && SpaceReferenceDependsOn(pReference, pSubject)) {
        // the subject would follow itself: it keeps its parent, and a
        // subject picked just now is not held
        if (bPicked) {
            m_subject.SetTarget(nullptr);
        }
        return false;
    }
    if (auto* pSpace = vslDynamicCast<S3DScene::Space>(pSubject)) {
        pSpace->SetFrameParentKeepingWorldTransform(pReference);
    } else if (auto* pItem = vslDynamicCast<S3DScene::Item>(pSubject)) {
        pItem->SetFrameParentKeepingWorldTransform(pReference);
    }
    return true;
}

bool S3DSpaceReferenceController::ListChoices(int32_t nIndex, SObjectArray<SString>& choices) {
    SC::ItemSerializer* pOwner = GetOwner();
    if (nIndex == propRefSpace) {
        SC::Composition* pComposition = pOwner != nullptr ? pOwner->GetComposition() : nullptr;
        if (pComposition == nullptr) {
            return false;
        }
        pComposition->ListItemPaths(choices, &SC::SpaceSerializer::m_RuntimeClass, nullptr);
        SSystem::SPointerArray<SC::ItemSerializer> items;
        pComposition->ListItems(items, &S3DDynamicModelSerializer::m_RuntimeClass);
        for (uint32_t i = 0; i < items.GetLength(); ++i) {
            auto* pItem = vslDynamicCast<S3DDynamicModelSerializer>(items[i]);
            S3DModelBuffer* pModel = pItem != nullptr ? pItem->GetShownModel() : nullptr;
            const char16_t* pwszId = pItem != nullptr ? pComposition->GetItemId(items[i]) : nullptr;
            // An item offers bones only while it shows a model and has an id, since the id is the
            // first half of the text.
            if (pModel == nullptr || pwszId == nullptr) {
                continue;
            }
            for (uint32_t b = 0; b < pModel->m_bones.GetLength(); ++b) {
                if (auto* pEntry = pModel->m_bones.GetAt(b)) {
                    // An item with the id "body" and a bone "arm" gives "body@arm".
                    auto* pText = new SString(pwszId);
                    pText->AppendChar(u'@');
                    pText->Append(pEntry->m_strName);
                    choices.Add(pText);
                }
            }
        }
        return true;
    }
    if (nIndex == propTargetBone) {
        auto* pItem = vslDynamicCast<S3DDynamicModelSerializer>(pOwner);
        S3DModelBuffer* pModel = pItem != nullptr ? pItem->GetShownModel() : nullptr;
        if (pModel == nullptr) {
            return false;
        }
        for (uint32_t b = 0; b < pModel->m_bones.GetLength(); ++b) {
            if (auto* pEntry = pModel->m_bones.GetAt(b)) {
                choices.Add(new SString(pEntry->m_strName));
            }
        }
        return true;
    }
    return false;
}

int S3DSpaceReferenceController::LinkReferences(SC::Composition* pComposition,
                                                SC::ItemSerializer* pItem, uint32_t nFlags) {
    int nResult = Controller::LinkReferences(pComposition, pItem, nFlags);
    SC::ItemSerializer* pOwner = GetOwner();
    SC::Composition* pOwnerComposition = pOwner != nullptr ? pOwner->GetComposition() : nullptr;
    // The owner's composition is searched, not the one passed in. Bind stands last in the
    // condition, so it runs only with the flag set and a composition present, and its bit is added
    // to the base's result without replacing it.
    if ((nFlags & 0x2) != 0 && pOwnerComposition != nullptr && !Bind(pOwnerComposition)) {
        nResult |= 2;
    }
    return nResult;
}

void S3DSpaceReferenceController::ApplySequencers(SC::ItemSerializer* pItem, double rTime,
                                                  int32_t nMode) {
    Controller::ApplySequencers(pItem, rTime, nMode);
    if (nMode != 2) {
        return;
    }
    SSystem::SObject* pSubject = m_subject.GetTarget();
    if (auto* pSpace = vslDynamicCast<S3DScene::Space>(pSubject)) {
        // Handing back the current parent changes no link. The plain setter is called for its
        // effect on the offset: unlike the variant in Bind, it does not preserve the world
        // transform.
        pSpace->SetFrameParent(pSpace->GetFrameParentSpace());
    } else if (auto* pSceneItem = vslDynamicCast<S3DScene::Item>(pSubject)) {
        pSceneItem->SetFrameParent(pSceneItem->GetFrameParentSpace());
    }
}

}  // namespace MirelGL
