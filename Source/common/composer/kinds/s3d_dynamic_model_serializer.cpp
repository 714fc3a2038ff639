// The dynamic model item and its pose controllers.
#include "common/composer/kinds/s3d_dynamic_model_serializer.h"

#include <cmath>

#include "common/composer/kinds/s3d_multi_model_serializer.h"
#include "common/composer/s3d_composer_composition.h"
#include "common/composer/s3d_composer_step_sequencers.h"
#include "common/graphics/s3d/s3d_render_interfaces.h"
#include "common/scene/model/s3d_model_ik.h"
#include "common/scene/model/s3d_model_library.h"
#include "common/scene/pose/s3d_model_pose.h"
#include "common/scene/s3d_scene.h"
#include "common/sprite/mglx_object.h"

namespace MirelGL {

using SSystem::SObjectArray;
using SSystem::SString;
using Row = S3DSceneComposer::PropertyRow;
using SC = S3DSceneComposer;

// Each record names a class and its base. Both track classes name PoseConntoller as their base,
// which is why the vslDynamicCast<PoseConntoller> calls in ApplyAnimators and SetPoseLibraries
// pick up pose tracks and IK tracks alike. The class name given here is also the one under which
// RegisterDynamicModelKind registers the creator function.
VSL_IMPLEMENT_DYNAMIC(S3DDynamicModelSerializer, "MirelGL::S3DDynamicModelSerializer",
                      S3DDynamicModelItem, S3DSceneComposer::ItemCommonSerializer)
VSL_IMPLEMENT_DYNAMIC(S3DDynamicModelSerializer::PoseConntoller,
                      "MirelGL::S3DDynamicModelSerializer::PoseConntoller",
                      S3DSceneComposer::Controller)
VSL_IMPLEMENT_DYNAMIC(S3DDynamicModelSerializer::PoseTrack,
                      "MirelGL::S3DDynamicModelSerializer::PoseTrack",
                      S3DDynamicModelSerializer::PoseConntoller)
VSL_IMPLEMENT_DYNAMIC(S3DDynamicModelSerializer::IKBoneTrack,
                      "MirelGL::S3DDynamicModelSerializer::IKBoneTrack",
                      S3DDynamicModelSerializer::PoseConntoller)

namespace {

// The row count appears again as the literal 10 in kDynamicModelTable, so adding or removing a row
// means changing both places. The value accessors below select by the prop constants, which have
// to stay in step with the order of these rows.
const Row kDynamicModelRows[10] = {
    {u"model", 9, 0x105, u"モデル", nullptr, 0.0, 0.0},
    {u"collision", 9, 0x105, u"コリジョン", nullptr, 0.0, 0.0},
    {u"collider_flag", 7, 0x121, u"衝突フラグ",
     u"当たり判定の対象を判別するためのビット集合を指定する。\n"
     u"システム既定値として 0x01 が形状、0x02 が移動障壁として定義済み。\n"
     u"0x04 は当たり判定（敵）、0x08 は（敵）攻撃当たり判定、0x10 "
     u"はイベント発生判定として推奨。\n"
     u"0x10～0x80 は未定義の予約領域で、0x0100 以上がユーザー領域である。",
     0.0, 0.0},
    {u"marker_collision", 9, 0x105, u"マーカー当たり判定", nullptr, 0.0, 0.0},
    {u"pose", 11, 0x104, u"ポーズ", nullptr, 0.0, 0.0},
    {u"vdraw_target", 9, 0x104, u"バリアント描画", nullptr, 0.0, 0.0},
    {u"border_settings", 8, 0x201, u"固有輪郭設定", nullptr, 0.0, 0.0},
    {u"border_color", 5, 0x200, u"輪郭色", nullptr, 0.0, 0.0},
    {u"border_thickness_a", 6, 0x200, u"輪郭太さ（見かけ）", nullptr, 0.0, 0.0},
    {u"border_thickness_b", 6, 0x200, u"輪郭太さ（定数）", nullptr, 0.0, 0.0},
};

// The class has two bases, an item and a serializer. Going through MGLObject settles which base
// subobject the returned VSLObject pointer refers to.
VSLObject* NewDynamicModelSerializer() {
    return static_cast<MGLObject*>(new S3DDynamicModelSerializer());
}

VSLObject* NewDynamicModelPoseTrack() {
    return new S3DDynamicModelSerializer::PoseTrack();
}

VSLObject* NewDynamicModelIKBoneTrack() {
    return new S3DDynamicModelSerializer::IKBoneTrack();
}

// Hands the creator to the object factory under the class's runtime name, then stores whatever the
// factory returns as the runtime class's own creator. T therefore needs both an m_RuntimeClass and
// a creator function that builds exactly a T.
template <class T>
void RegisterDynamicModelKind(VSLObject* (*pfnNew)()) {
    T::m_RuntimeClass.m_pfnCreateObject =
        MGLObject::RegisterNewObjectFunc(T::m_RuntimeClass.m_pszClassName, pfnNew);
}

// Null counts as empty text, so a null and an empty string compare equal. SetString relies on this
// to skip a reload when nothing has changed.
bool DynamicModelSameText(const SString& str, const char16_t* pwszText) {
    return str.CompareText(pwszText != nullptr ? pwszText : u"") == 0;
}

// The dynamic model item that owns a controller, or null.
S3DDynamicModelSerializer* DynamicModelOwnerOf(SC::Controller* pController) {
    // The cast gives null when the owner is an item of another kind, so callers must test the
    // result before using it.
    return vslDynamicCast<S3DDynamicModelSerializer>(pController->GetOwner());
}

}  // namespace

// The registration is the side effect of the lambda, which runs while the module's globals are
// initialised. A new controller or item kind in this unit needs its own line here to be creatable
// by name.
const bool g_bDynamicModelKindsRegistered = [] {
    RegisterDynamicModelKind<S3DDynamicModelSerializer>(&NewDynamicModelSerializer);
    RegisterDynamicModelKind<S3DDynamicModelSerializer::PoseTrack>(&NewDynamicModelPoseTrack);
    RegisterDynamicModelKind<S3DDynamicModelSerializer::IKBoneTrack>(&NewDynamicModelIKBoneTrack);
    return true;
}();

// ================================================================ item

const SC::ItemSerializer::PropertyTable S3DDynamicModelSerializer::kDynamicModelTable = {
    &SC::ItemCommonSerializer::kItemTable, 10, kDynamicModelRows};

// The position of a name is also its bit number in m_collisionKinds: "position" at 0 gives 0x01
// and "effector" at 4 gives 0x10. Reordering the names would change which collision kind each one
// selects.
const char16_t* const S3DDynamicModelSerializer::kMarkerCollisionNames[5] = {
    u"position", u"bone_collider", u"collision", u"collider", u"effector"};

// The serializer base is given this same object as the scene item it works on, so item and
// serializer are one object and share one lifetime.
S3DDynamicModelSerializer::S3DDynamicModelSerializer()
    : S3DDynamicModelItem(),
      ItemCommonSerializer(u"dynamic_model", &kDynamicModelTable,
                           static_cast<S3DScene::Item*>(this)) {
    InitDynamicModel();
}

// Lets a derived kind supply its own type key and property table while keeping the same setup
// through InitDynamicModel.
S3DDynamicModelSerializer::S3DDynamicModelSerializer(const char16_t* pwszTypeKey,
                                                     const PropertyTable* pTable)
    : S3DDynamicModelItem(),
      ItemCommonSerializer(pwszTypeKey, pTable, static_cast<S3DScene::Item*>(this)) {
    InitDynamicModel();
}

void S3DDynamicModelSerializer::InitDynamicModel() {
    // The update flag is set here so that the kind takes part in scene updates from the start;
    // Update is where leftover variants are dropped and the controllers run.
    m_flags |= s3dItemUpdate;
    // The requested visibility is kept apart from the item's own flag. The two differ once a
    // variant target is named: the item is then hidden although m_bVisible may still be 1.
    m_bVisible = (m_flags & s3dItemVisible) != 0 ? 1 : 0;
    // -1 stands for no marker collision, which GetString reports as "nothing".
    m_nMarkerIndex = -1;
}

S3DDynamicModelSerializer::~S3DDynamicModelSerializer() {
    // the instance goes before the item's own teardown reads its model
    RemoveAllSimulators();
    // m_instance is a member, so it is destroyed before the base classes are. The pointer the item
    // base holds to it has to be cleared here, or the base destructor would work with a dead
    // buffer.
    if (m_pVertexBuffer == &m_instance) {
        m_instance.m_item.SetTarget(nullptr);
        m_pVertexBuffer = nullptr;
    }
    // The collision source needs the same care, but only when it points at the instance; any other
    // source is left to the base.
    if (m_pCollisionSource == &m_instance) {
        m_pCollisionSource = nullptr;
    }
    m_variantTarget.SetTarget(nullptr);
}

// The instance always exists as a member, so its address proves nothing. It counts as shown only
// while it is attached as the item's vertex buffer; otherwise the result is null.
S3DModelBuffer* S3DDynamicModelSerializer::GetShownModel() const {
    return m_pVertexBuffer == &m_instance ? const_cast<S3DModelBuffer*>(&m_instance) : nullptr;
}

SC::ItemSerializer* S3DDynamicModelSerializer::GetVariantTarget() const {
    return vslDynamicCast<SC::ItemSerializer>(m_variantTarget.GetTarget());
}

// --- values

S3DVector S3DDynamicModelSerializer::GetVector(int32_t nIndex) {
    if (nIndex == propBorderColor) {
        // The colour is packed as 0xRRGGBB and returned as components from 0 to 255 in x, y, z.
        // For example 0xFF8000 becomes (255, 128, 0).
        const uint32_t c = m_offsetBorderColor;
        return {static_cast<double>((c >> 16) & 0xFF), static_cast<double>((c >> 8) & 0xFF),
                static_cast<double>(c & 0xFF)};
    }
    return ItemCommonSerializer::GetVector(nIndex);
}

void S3DDynamicModelSerializer::SetVector(int32_t nIndex, const S3DVector& vector) {
    if (nIndex == propBorderColor) {
        m_offsetBorderColor = PackRGB(vector);
        return;
    }
    ItemCommonSerializer::SetVector(nIndex, vector);
}

double S3DDynamicModelSerializer::GetReal(int32_t nIndex) {
    if (nIndex == propBorderThicknessA || nIndex == propBorderThicknessB) {
        // The two thickness constants must be neighbours: the difference to propBorderThicknessA
        // is the array index, 0 for A and 1 for B.
        return m_offsetBorderCoefficient[nIndex - propBorderThicknessA];
    }
    return ItemCommonSerializer::GetReal(nIndex);
}

void S3DDynamicModelSerializer::SetReal(int32_t nIndex, double rValue) {
    if (nIndex == propBorderThicknessA || nIndex == propBorderThicknessB) {
        // The value is stored in single precision, so a double such as 0.1 does not read back bit
        // for bit.
        m_offsetBorderCoefficient[nIndex - propBorderThicknessA] = SC::NarrowToFloat(rValue);
        return;
    }
    ItemCommonSerializer::SetReal(nIndex, rValue);
}

int32_t S3DDynamicModelSerializer::GetInteger(int32_t nIndex) {
    // The flags are unsigned bits carried through a signed integer. A set with the top bit on
    // reads as a negative number, and SetInteger's cast restores the same bits.
    return nIndex == propColliderFlag ? static_cast<int32_t>(m_collisionGroups) : 0;
}

void S3DDynamicModelSerializer::SetInteger(int32_t nIndex, int32_t nValue) {
    if (nIndex == propColliderFlag) {
        m_collisionGroups = static_cast<uint32_t>(nValue);
    }
}

bool S3DDynamicModelSerializer::GetBoolean(int32_t nIndex) {
    // Answers with the requested visibility, not the item's flag, so an item that is hidden
    // because it feeds a variant target still reads as visible and is saved that way.
    if (nIndex == propVisible) {
        return m_bVisible != 0;
    }
    if (nIndex == propBorderSettings) {
        return m_offsetBorderEnabled;
    }
    return ItemCommonSerializer::GetBoolean(nIndex);
}

void S3DDynamicModelSerializer::SetBoolean(int32_t nIndex, bool bValue) {
    if (nIndex == propVisible) {
        m_bVisible = bValue ? 1 : 0;
        // With a variant target named, the item itself stays hidden even when true is asked for;
        // m_bVisible keeps the request and OnLayerPass tests it before handing the model to the
        // target.
        SetVisible(bValue && m_strVariantTarget.IsEmpty());
        return;
    }
    if (nIndex == propBorderSettings) {
        m_offsetBorderEnabled = bValue;
        return;
    }
    ItemCommonSerializer::SetBoolean(nIndex, bValue);
}

const char16_t* S3DDynamicModelSerializer::GetString(int32_t nIndex) {
    switch (nIndex) {
        case propItemClass:
            return ItemCommonSerializer::GetString(nIndex);
        case propModel:
            return m_strModel.GetText();
        case propCollision:
            return m_strCollision.GetText();
        case propMarkerCollision:
            // The bounds test covers the -1 of an unset marker. "nothing" is not among the five
            // names, so writing it back through SetString gives -1 again.
            return m_nMarkerIndex >= 0 && m_nMarkerIndex < 5 ? kMarkerCollisionNames[m_nMarkerIndex]
                                                             : u"nothing";
        case propPose:
            // The text is built on demand. SetPose empties it, and the first read afterwards
            // formats it from m_pose and keeps the result until the pose changes.
            if (m_strPose.IsEmpty()) {
                FormatPoseReference(m_strPose, m_pose);
            }
            return m_strPose.GetText();
        case propVariantTarget:
            return m_strVariantTarget.GetText();
        default:
            return nullptr;
    }
}

void S3DDynamicModelSerializer::SetString(int32_t nIndex, const char16_t* pwszText) {
    const char16_t* pwsz = pwszText != nullptr ? pwszText : u"";
    switch (nIndex) {
        case propModel:
            // Comparing first matters because ReloadModel can rebuild the instance and reset the
            // simulation. The new name has to be stored before the reload, which reads it from
            // m_strModel.
            if (!DynamicModelSameText(m_strModel, pwsz)) {
                m_strModel.AssignText(pwsz);
                ReloadModel();
            }
            return;
        case propCollision:
            if (!DynamicModelSameText(m_strCollision, pwsz)) {
                m_strCollision.AssignText(pwsz);
                ReloadCollision();
            }
            return;
        case propMarkerCollision: {
            // Both fields are reset before the search, so an unknown name, an empty one or
            // "nothing" leaves no collision kind selected. At most one bit is ever set here:
            // "collider" at index 3 gives 1 << 3, or 0x08.
            m_nMarkerIndex = -1;
            m_collisionKinds = 0;
            for (int32_t i = 0; i < 5; ++i) {
                if (SString(kMarkerCollisionNames[i]).CompareText(pwsz) == 0) {
                    m_nMarkerIndex = i;
                    m_collisionKinds = uint32_t(1) << i;
                    break;
                }
            }
            return;
        }
        case propPose:
            // The text is kept along with the parsed value, so that LinkReferences can parse it
            // again once other pose libraries are in place.
            ParsePoseReference(m_pose, pwsz);
            m_strPose.AssignText(pwsz);
            return;
        case propVariantTarget:
            if (!DynamicModelSameText(m_strVariantTarget, pwsz)) {
                // ResolveVariantTarget reads the stored path, so the assignment must come first.
                m_strVariantTarget.AssignText(pwsz);
                ResolveVariantTarget();
            }
            return;
        default:
            // The caller's pointer goes on as it came, null included, not the substituted empty
            // string.
            ItemCommonSerializer::SetString(nIndex, pwszText);
            return;
    }
}

S3DSceneComposer::PoseValue S3DDynamicModelSerializer::GetPose(int32_t nIndex) {
    return nIndex == propPose ? m_pose : PoseValue();
}

void S3DDynamicModelSerializer::SetPose(int32_t nIndex, const PoseValue& pose) {
    if (nIndex == propPose) {
        m_pose = pose;
        // Emptying the text marks it as out of date; GetString then formats it from the new pose.
        // Without this the old reference would still be reported.
        m_strPose.AssignText(nullptr);
    }
}

bool S3DDynamicModelSerializer::ListChoices(int32_t nIndex, SObjectArray<SString>& choices) {
    switch (nIndex) {
        case propModel:
        case propCollision: {
            SC::Composition* pComposition = GetComposition();
            // Without a composition the list stays empty, yet the result is still true: the
            // property is one with choices, there are just none to offer.
            SC::CompositionInfo* pInfo =
                pComposition != nullptr ? pComposition->GetCompositionInfo() : nullptr;
            if (pInfo != nullptr) {
                pInfo->m_resources.ListResourcesOfClass(choices, &S3DModelBuffer::m_RuntimeClass);
            }
            return true;
        }
        case propMarkerCollision:
            // "nothing" is not offered as a choice, though GetString can return it.
            for (const char16_t* p : kMarkerCollisionNames) {
                choices.Add(new SString(p));
            }
            return true;
        case propPose:
            ListPoseNames(choices);
            return true;
        case propVariantTarget: {
            // the items that draw variants: every multi-model item
            SC::Composition* pComposition = GetComposition();
            if (pComposition != nullptr) {
                pComposition->ListItemPaths(choices, &S3DMultiModelSerializer::m_RuntimeClass,
                                            nullptr);
            }
            return true;
        }
        default:
            return ItemCommonSerializer::ListChoices(nIndex, choices);
    }
}

bool S3DDynamicModelSerializer::IsPropertyAvailable(int32_t nIndex) {
    return nIndex != propFreeToon && nIndex != propFreeBorder;
}

const char16_t* S3DDynamicModelSerializer::GetPageName(int32_t nPage) {
    switch (nPage) {
        case 0:
            return u"基本設定";
        case 1:
            return u"モデル設定";
        case 2:
            return u"輪郭描画設定";
        default:
            return nullptr;
    }
}

// --- poses

S3DModelPoseLibrary* S3DDynamicModelSerializer::GetSharedPoseLibrary() {
    // This override replaces the base class's shared library with the one of the model instance.
    // Code in this class that wants the base's library therefore has to call
    // ItemCommonSerializer::GetSharedPoseLibrary by its qualified name.
    return m_instance.GetPoseLibrary();
}

// Searches the model's own library, then the library of each pose sequencer, then the base's
// shared one. The first hit wins, so a pose of the model hides a shared pose with the same name.
// Null means that no library knows the name.
S3DModelPose* S3DDynamicModelSerializer::FindPose(const char16_t* pwszName) {
    if (S3DModelPoseLibrary* pLibrary = m_instance.GetPoseLibrary()) {
        if (S3DModelPose* p = pLibrary->FindPose(pwszName, false)) {
            return p;
        }
    }
    for (uint32_t i = 0; i < m_sequencers.GetLength(); ++i) {
        if (auto* p = vslDynamicCast<SC::PoseSequencer>(m_sequencers[i])) {
            if (S3DModelPose* pPose = p->GetLibrary().FindPose(pwszName, true)) {
                return pPose;
            }
        }
    }
    if (S3DModelPoseLibrary* pShared = ItemCommonSerializer::GetSharedPoseLibrary()) {
        return pShared->FindPose(pwszName, false);
    }
    return nullptr;
}

// The reverse of FindPose, asking the same libraries in the same order; keep the two in step so
// that a name written out leads back to the same pose. When the result is false, strOut has not
// been touched.
bool S3DDynamicModelSerializer::GetPoseName(SString& strOut, const S3DModelPose* pPose) {
    if (pPose == nullptr) {
        return false;
    }
    if (S3DModelPoseLibrary* pLibrary = m_instance.GetPoseLibrary()) {
        if (const char16_t* pwsz = pLibrary->FindPoseName(pPose, false)) {
            strOut.AssignText(pwsz);
            return true;
        }
    }
    for (uint32_t i = 0; i < m_sequencers.GetLength(); ++i) {
        if (auto* p = vslDynamicCast<SC::PoseSequencer>(m_sequencers[i])) {
            if (const char16_t* pwsz = p->GetLibrary().FindPoseName(pPose, true)) {
                strOut.AssignText(pwsz);
                return true;
            }
        }
    }
    if (S3DModelPoseLibrary* pShared = ItemCommonSerializer::GetSharedPoseLibrary()) {
        if (const char16_t* pwsz = pShared->FindPoseName(pPose, false)) {
            strOut.AssignText(pwsz);
            return true;
        }
    }
    return false;
}

// Offers names from the model's library and the shared one. The sequencers' libraries are not
// walked here, although FindPose does search them.
void S3DDynamicModelSerializer::ListPoseNames(SObjectArray<SString>& names) {
    SC::Composition::ListPoseNames(names, m_instance.GetPoseLibrary());
    SC::Composition::ListPoseNames(names, ItemCommonSerializer::GetSharedPoseLibrary());
}

void S3DDynamicModelSerializer::ApplyPoseValue(S3DModelPose* pPose, double rWeight, double rTime,
                                               S3DModelBuffer* pModel, bool bSelectors) {
    // Binding comes first, because the joint and morph steps below work on the model the pose is
    // bound to. Joints and morphs take a weight, whereas the mesh and material selectors take only
    // a time and cannot be mixed, so callers ask for them when the pose is at, or practically at,
    // full weight.
    pPose->BindModel(pModel);
    pPose->ApplyJointAnimation(rWeight, rTime, pModel);
    pPose->ApplyMorphing(rWeight, rTime, pModel);
    if (bSelectors) {
        pPose->ApplyMeshSelector(rTime, pModel);
        pPose->ApplyMaterialSelector(rTime, pModel);
    }
}

void S3DDynamicModelSerializer::ApplyAnimators(S3DModelBuffer* pModel) {
    if (pModel != nullptr && m_pose.m_pPose != nullptr) {
        // The first pose goes on at full weight and the second is laid over it with its own
        // weight. With m_rWeight at 0.25 the second contributes a quarter and leaves the selectors
        // of the first in force; from 0.99999 upwards its selectors take over too.
        ApplyPoseValue(m_pose.m_pPose, 1.0, m_pose.m_rTime, pModel, true);
        if (m_pose.m_pSecondPose != nullptr && m_pose.m_rWeight >= 1e-8) {
            ApplyPoseValue(m_pose.m_pSecondPose, m_pose.m_rWeight, m_pose.m_rSecondTime, pModel,
                           m_pose.m_rWeight >= 0.99999);
        }
    }
    if (pModel != nullptr) {
        // Controllers run after the item's own pose and in index order, so a later track works on
        // the result of the earlier ones. An IK track meant to correct a pose track has to come
        // after it.
        for (int32_t i = 0; i < GetControllerCount(); ++i) {
            if (auto* p = vslDynamicCast<PoseConntoller>(GetController(i))) {
                p->ApplyPose(this, pModel);
            }
        }
    }
    // The base runs last, on the finished pose, and is called even when there is no model.
    S3DDynamicModelItem::ApplyAnimators(pModel);
}

void S3DDynamicModelSerializer::SetPoseLibraries(S3DModelBuffer* pModel) {
    SC::Composition* pComposition = GetComposition();
    for (int32_t i = 0; i < GetControllerCount(); ++i) {
        SC::Controller* pController = GetController(i);
        if (pController == nullptr) {
            continue;
        }
        // Pose controllers get the library through their own hook. Other controllers are linked
        // again with bit 0x1, the one this class uses for resource references, and that needs a
        // composition.
        if (auto* p = vslDynamicCast<PoseConntoller>(pController)) {
            p->SetPoseLibrary(this, pModel);
        } else if (pComposition != nullptr) {
            pController->LinkReferences(pComposition, this, 0x1);
        }
    }
}

void S3DDynamicModelSerializer::ClearPoseBindings() {
    S3DModelPoseLibrary* pLibrary = m_instance.GetPoseLibrary();
    if (pLibrary == nullptr) {
        return;
    }
    // Every pose in the instance's library drops its tie to the model it was bound to.
    // ApplyPoseValue binds again before each use, so clearing costs no more than a fresh bind.
    // Empty slots and empty entries are skipped.
    for (uint32_t i = 0; i < pLibrary->m_poses.GetLength(); ++i) {
        auto* pEntry = pLibrary->m_poses.GetAt(i);
        if (pEntry != nullptr && pEntry->m_value != nullptr) {
            pEntry->m_value->InvalidateBinding();
        }
    }
}

// --- models

void S3DDynamicModelSerializer::SetModelResource(S3DModelBuffer* pModel) {
    // The loading branch: anything but null and the instance itself is a resource to be instanced.
    // What is shown is m_instance, never the resource directly, so posing works on this item's own
    // buffer.
    if (pModel != nullptr && pModel != &m_instance) {
        ClearPoseBindings();
        // The instance is detached before it is rebuilt, so the item does not hold it as its
        // vertex buffer while its contents change.
        if (m_pVertexBuffer == &m_instance) {
            SetVertexBuffer(nullptr);
        }
        // m_pResource remembers what the instance was made from. ReloadModel compares against it
        // to avoid building the same instance twice.
        m_instance.CreateInstanceOf(pModel);
        m_pResource = pModel;
        ++m_nModelLoads;
        SetVertexBuffer(&m_instance);
        // The simulation is reset only after the new model is attached. The bindings are then
        // cleared a second time, since the instance may now give another pose library than before,
        // and the controllers receive that library last.
        ResetSimulation();
        ClearPoseBindings();
        SetPoseLibraries(&m_instance);
        return;
    }
    // The clearing branch. The item lets go of the buffer first, the bindings are cleared while
    // the instance can still be asked for its library, and only then is the buffer emptied. The
    // controllers are told with null that there is no model.
    SetVertexBuffer(nullptr);
    ClearPoseBindings();
    // the instance lets go of the resource it shared
    m_instance.ClearBuffer();
    m_pResource = nullptr;
    SetPoseLibraries(nullptr);
}

void S3DDynamicModelSerializer::ReloadModel() {
    if (!m_strModel.IsEmpty()) {
        SC::Composition* pComposition = GetComposition();
        SC::CompositionInfo* pInfo =
            pComposition != nullptr ? pComposition->GetCompositionInfo() : nullptr;
        // With no composition there is nowhere to look the name up, so the current model stays as
        // it is. The name is kept, and LinkReferences tries again later.
        if (pInfo == nullptr) {
            return;
        }
        auto* pModel =
            vslDynamicCast<S3DModelBuffer>(pInfo->m_resources.GetResource(m_strModel.GetText()));
        // Reloads when the resource differs, or when it is the same one but not attached at the
        // moment. A name that no longer yields a model gives null, which differs from a loaded
        // resource and so clears the item.
        if (pModel != m_pResource || (pModel != nullptr && GetShownModel() == nullptr)) {
            SetModelResource(pModel);
        }
        return;
    }
    if (m_pVertexBuffer != nullptr) {
        SetModelResource(nullptr);
    }
}

void S3DDynamicModelSerializer::ReloadCollision() {
    if (m_strCollision.IsEmpty()) {
        SetCollisionSource(nullptr, true);
        return;
    }
    SC::Composition* pComposition = GetComposition();
    SC::CompositionInfo* pInfo =
        pComposition != nullptr ? pComposition->GetCompositionInfo() : nullptr;
    // As in ReloadModel, a lookup that cannot be made leaves the present source alone, whereas a
    // lookup that finds a resource of another class sets the source to null.
    if (pInfo == nullptr) {
        return;
    }
    SetCollisionSource(vslDynamicCast<S3DVertexBufferInterface>(
                           pInfo->m_resources.GetResource(m_strCollision.GetText())),
                       true);
}

bool S3DDynamicModelSerializer::ResolveVariantTarget() {
    if (m_strVariantTarget.IsEmpty()) {
        // The prerender bit in the layer mask follows the name: cleared when there is none, set as
        // soon as there is one, even if the target cannot be found yet. OnLayerPass does its
        // variant work in that layer. An empty name counts as success.
        m_drawLayerMask &= ~(uint32_t(1) << s3dLayerPrerender);
        m_variantTarget.SetTarget(nullptr);
        return true;
    }
    m_drawLayerMask |= uint32_t(1) << s3dLayerPrerender;
    SC::Composition* pComposition = GetComposition();
    if (pComposition == nullptr) {
        m_variantTarget.SetTarget(nullptr);
        return false;
    }
    SC::ItemSerializer* pTarget = pComposition->FindItem(m_strVariantTarget.GetText());
    // an item cannot be its own variant target
    if (pTarget == static_cast<SC::ItemSerializer*>(this)) {
        pTarget = nullptr;
    }
    // The target is stored even when it is null, so a failed search also drops an earlier target.
    // False tells LinkReferences that the path is unresolved.
    m_variantTarget.SetTarget(pTarget);
    return pTarget != nullptr;
}

int S3DDynamicModelSerializer::LinkReferences(SC::Composition* pComposition, uint32_t nFlags) {
    int nResult = ItemCommonSerializer::LinkReferences(pComposition, nFlags);
    // Bit 0x1 covers resources, bit 0x2 links to other items. The model is reloaded before the
    // pose text is parsed, because FindPose looks in the model's library first.
    if ((nFlags & 0x1) != 0) {
        ReloadModel();
        ReloadCollision();
        if (m_pose.m_pPose != nullptr || !m_strPose.IsEmpty()) {
            ParsePoseReference(m_pose, m_strPose.GetText());
        }
    }
    // An unresolved target adds 2 to whatever the base class returned.
    if ((nFlags & 0x2) != 0 && !ResolveVariantTarget()) {
        nResult |= 2;
    }
    return nResult;
}

void S3DDynamicModelSerializer::ApplyControllers(double rTime, int32_t nMode) {
    ItemCommonSerializer::ApplyControllers(rTime, nMode);
    // Mode 2 restarts the simulation clock: counters go to zero, a reset is left pending and the
    // pre-roll step is set to about 1/60. The lock makes these four values change together for
    // other users of the item's lock.
    if (nMode == 2) {
        Lock(-1);
        m_elapsedMs = 0;
        m_preRollCount = 0;
        m_resetPending = true;
        m_preRollStep = 0.016667;
        Unlock();
    }
}

int32_t S3DDynamicModelSerializer::UpdateControllers(S3DScene::UpdateContext* pContext,
                                                     uint32_t nElapsedMs) {
    // Update itself calls the serializer's UpdateControllers by its qualified name. An unqualified
    // call there would come back here and recurse without end.
    Update(pContext, nElapsedMs);
    return GetControllerCount();
}

void S3DDynamicModelSerializer::Update(S3DScene::UpdateContext* pContext, uint32_t nElapsedMs) {
    // variants left from a frame in which this item was not drawn go
    m_variants.SetCount(0);
    // The item is updated before its controllers, both with the same elapsed time.
    S3DDynamicModelItem::Update(pContext, nElapsedMs);
    ItemCommonSerializer::UpdateControllers(pContext, nElapsedMs);
}

// --- drawing

void S3DDynamicModelSerializer::AddVariant(S3DModelBuffer* pModel, const float* pMatrix,
                                           const S3DInstanceColorPair& colors) {
    // Render uses the model pointer without a test, so entries without a model are kept out here.
    if (pModel == nullptr || pMatrix == nullptr) {
        return;
    }
    Variant v;
    // The model pointer is stored as it is, so the model has to outlive the entry, until the next
    // Render or Update empties the list. The matrix is copied because OnLayerPass builds it in a
    // local array.
    v.m_pModel = pModel;
    for (int i = 0; i < 16; ++i) {
        v.m_matrix[i] = pMatrix[i];
    }
    v.m_colors = colors;
    m_variants.AddElement(v);
}

void S3DDynamicModelSerializer::Render(S3DScene* pRenderer, S3DRenderContextInterface* pContext,
                                       uint32_t a, uint32_t b) {
    // An item with a variant target does not draw its own model here; its model reaches the screen
    // through the target's variant list. The render is still dispatched.
    if (!m_strVariantTarget.IsEmpty()) {
        DispatchRender(pRenderer, pContext, a, b);
        return;
    }
    S3DDynamicModelItem::Render(pRenderer, pContext, a, b);
    // the variants handed to this item this frame, each with its matrix
    // and colours
    if (pContext != nullptr) {
        for (uint32_t i = 0; i < m_variants.GetLength(); ++i) {
            const Variant& v = m_variants[i];
            S3DColorTransform color;
            // The variant brings its own matrix and colours, while the material mask is that of
            // the item drawing it.
            color.m_rgbMul = v.m_colors.nMultiply;
            color.m_rgbAdd = v.m_colors.nAdd;
            v.m_pModel->RenderBufferTo(pContext, m_materialMask, 0, -1, 1, v.m_matrix, &color);
        }
    }
    // The list is used up by drawing, so a second Render before new variants arrive draws the item
    // alone.
    m_variants.SetCount(0);
}

void S3DDynamicModelSerializer::FillVariantView(S3DViewVolume& volume, const float* r) {
    volume.Clear();
    // The array holds the centre first, and the full size is taken as twice the centre: 640 and
    // 360 give 1280 by 720. Rounding goes to the nearest integer, and the result is saturated to
    // the int32 range.
    volume.rCenterX = r[0];
    volume.rCenterY = r[1];
    volume.rPerspective = r[2];
    volume.rScreenScale = r[3];
    volume.rHorizontalFactor = r[4];
    volume.nLeft = 0;
    volume.nTop = 0;
    volume.nWidth = SC::SaturateToInt32(std::nearbyint(2.0 * static_cast<double>(r[0])));
    volume.nHeight = SC::SaturateToInt32(std::nearbyint(2.0 * static_cast<double>(r[1])));
}

void S3DDynamicModelSerializer::OnLayerPass(S3DScene* pRenderer, int32_t nLayer) {
    DispatchLayerPass(pRenderer, nLayer);
    // Variants are handed over in the prerender layer, and only while the item was asked to be
    // visible. The item's own flag would not do, because SetBoolean clears it when a target is
    // named.
    if (nLayer != s3dLayerPrerender || m_strVariantTarget.IsEmpty() || m_bVisible == 0) {
        return;
    }
    // The same target is needed in three roles: as a serializer for the change of space, as a
    // model item for its vertex buffer, and as this class for the culling settings and AddVariant.
    // If any cast fails, or either side has no model, nothing is handed over.
    SC::ItemSerializer* pTargetSerializer = GetVariantTarget();
    auto* pTargetItem = vslDynamicCast<S3DScene::ModelItem>(m_variantTarget.GetTarget());
    auto* pTarget = vslDynamicCast<S3DDynamicModelSerializer>(m_variantTarget.GetTarget());
    S3DModelBuffer* pModel = GetShownModel();
    if (pTargetSerializer == nullptr || pTargetItem == nullptr || pTarget == nullptr ||
        pModel == nullptr || pTargetItem->m_pVertexBuffer == nullptr) {
        return;
    }
    S3DMatrix m;
    S3DVector p;
    GetTransform(m, p);
    S3DInstancingData* pCulling = pTarget->GetVariantCulling();
    // Culling follows the target's settings. With cullNone, without culling data or without a
    // renderer the test is left out and the variant is always added.
    if (pCulling != nullptr && pCulling->m_cullingMethod != S3DInstancingData::cullNone &&
        pRenderer != nullptr) {
        S3DViewVolume volume;
        FillVariantView(volume, pRenderer->m_projection);
        // The item's position is taken into view space, where z can be compared with the near
        // distance.
        const S3DVector c = pRenderer->m_viewMatrix * p - pRenderer->m_viewTranslation;
        const float q[3] = {static_cast<float>(c.x), static_cast<float>(c.y),
                            static_cast<float>(c.z)};
        // The planes are built for the frustum method alone; the volume's other values are filled
        // in either way.
        if (pCulling->m_cullingMethod == S3DInstancingData::cullByFrustum) {
            volume.BuildPlanes();
        }
        float centre[3];
        // The margin is the radius of the model's bounding sphere plus the target's offset, so a
        // model is dropped only when its whole sphere is out. With a near distance of 1 and a
        // margin of 2 the limit is -1: a centre at z = -1.5 is culled, while one at 0 goes on to
        // IsOutside.
        const float rMargin = static_cast<float>(pModel->GetCircumscribedSphere(centre)) +
                              pTarget->GetVariantCullingOffset();
        if (pCulling->m_nearZ - rMargin > q[2] || pCulling->IsOutside(rMargin, volume, q)) {
            return;
        }
    }
    S3DMatrix rm;
    S3DVector rp;
    // The transform is expressed in the target's local space, since the variant is drawn during
    // the target's Render and not in this item's place.
    pTargetSerializer->ToLocalTransform(rm, rp, m, p);
    float rows[3][4];
    mglSetFloatMatrix3x4(rows, rm);
    float matrix[4][4];
    mglSetFloatMatrix4x4(matrix, rows, static_cast<float>(rp.x), static_cast<float>(rp.y),
                         static_cast<float>(rp.z));
    // Pending bone changes are turned into matrices now, because the target will draw the model
    // without coming back to this item.
    if (pModel->m_bonesChanged) {
        pModel->UpdateBoneMatrices();
    }
    const S3DScene::SpaceInfo& info = m_info;
    const uint32_t t = info.m_transparency;
    // Transparency becomes alpha: 0 gives 255, 64 gives 191, and 256 or more gives 0. The test
    // keeps the unsigned subtraction from wrapping round.
    const uint32_t a = t >= 256 ? 0u : 255u - t;
    // Alpha goes into the top byte of the multiply colour. White with a transparency of 64 becomes
    // 0xBFFFFFFF. The add colour keeps its top byte at zero.
    const S3DInstanceColorPair colors = {(info.m_colorMul & 0xFFFFFFu) | (a << 24),
                                         info.m_colorAdd & 0xFFFFFFu};
    pTarget->AddVariant(pModel, &matrix[0][0], colors);
}

// ================================================================ pose controllers

S3DDynamicModelSerializer::PoseConntoller::PoseConntoller(const char16_t* pwszTypeKey)
    : Controller(pwszTypeKey) {}

S3DDynamicModelSerializer::PoseConntoller::~PoseConntoller() = default;

// Does nothing by default, so a controller that holds no pose library, such as the IK track, can
// leave it alone.
void S3DDynamicModelSerializer::PoseConntoller::SetPoseLibrary(S3DDynamicModelSerializer*,
                                                               S3DModelBuffer*) {}

// --- pose track

S3DDynamicModelSerializer::PoseTrack::PoseTrack() : PoseConntoller(u"pose_track") {
    AppendProperty(u"pose", SC::typePose, 0x04, u"ポーズ", nullptr, 0.0, 1.0);
    AppendProperty(u"blend_weight", SC::typeReal, 0, u"ブレンド", nullptr, 0.0, 1.0);
}

S3DDynamicModelSerializer::PoseTrack::~PoseTrack() = default;

S3DSceneComposer::PoseValue S3DDynamicModelSerializer::PoseTrack::GetPose(int32_t nIndex) {
    return nIndex == propPose ? m_pose : Controller::GetPose(nIndex);
}

void S3DDynamicModelSerializer::PoseTrack::SetPose(int32_t nIndex, const PoseValue& pose) {
    if (nIndex != propPose) {
        Controller::SetPose(nIndex, pose);
        return;
    }
    m_pose = pose;
    // The text is now out of date; GetString formats it again from the new pose.
    m_strPose.AssignText(nullptr);
}

const char16_t* S3DDynamicModelSerializer::PoseTrack::GetString(int32_t nIndex) {
    if (nIndex != propPose) {
        return Controller::GetString(nIndex);
    }
    // Formatting needs the owning item. Without an owner the text stays empty and the formatting
    // is tried again on the next read.
    if (m_strPose.IsEmpty() && GetOwner() != nullptr) {
        GetOwner()->FormatPoseReference(m_strPose, m_pose);
    }
    return m_strPose.GetText();
}

void S3DDynamicModelSerializer::PoseTrack::SetString(int32_t nIndex, const char16_t* pwszText) {
    if (nIndex != propPose) {
        Controller::SetString(nIndex, pwszText);
        return;
    }
    // The text is stored even when there is no owner to parse it; LinkReferences parses it once an
    // item is known.
    m_strPose.AssignText(pwszText);
    if (GetOwner() != nullptr) {
        GetOwner()->ParsePoseReference(m_pose, m_strPose.GetText());
    }
}

double S3DDynamicModelSerializer::PoseTrack::GetReal(int32_t nIndex) {
    return nIndex == propBlendWeight ? m_rBlendWeight : Controller::GetReal(nIndex);
}

void S3DDynamicModelSerializer::PoseTrack::SetReal(int32_t nIndex, double rValue) {
    if (nIndex == propBlendWeight) {
        // The value is stored without clamping to the 0 to 1 given in AppendProperty. ApplyPose
        // only compares it with its thresholds.
        m_rBlendWeight = rValue;
        return;
    }
    Controller::SetReal(nIndex, rValue);
}

bool S3DDynamicModelSerializer::PoseTrack::ListChoices(int32_t nIndex,
                                                       SObjectArray<SString>& choices) {
    if (nIndex != propPose) {
        return false;
    }
    if (S3DDynamicModelSerializer* pItem = DynamicModelOwnerOf(this)) {
        pItem->ListPoseNames(choices);
    }
    return true;
}

int S3DDynamicModelSerializer::PoseTrack::LinkReferences(SC::Composition* pComposition,
                                                         SC::ItemSerializer* pItem,
                                                         uint32_t nFlags) {
    const int nResult = Controller::LinkReferences(pComposition, pItem, nFlags);
    // The item passed in goes before the owner, so the reference can be resolved even if no owner
    // has been set.
    SC::ItemSerializer* pReader = pItem != nullptr ? pItem : GetOwner();
    if ((nFlags & 0x1) != 0 && pReader != nullptr &&
        (m_pose.m_pPose != nullptr || !m_strPose.IsEmpty())) {
        pReader->ParsePoseReference(m_pose, m_strPose.GetText());
    }
    return nResult;
}

void S3DDynamicModelSerializer::PoseTrack::ApplyPose(S3DDynamicModelSerializer*,
                                                     S3DModelBuffer* pModel) {
    S3DModelPose* pFirst = m_pose.m_pPose;
    if (pFirst == nullptr || pModel == nullptr) {
        return;
    }
    // The track's weight scales both poses. With a blend of 0.5 and a second weight of 0.4, the
    // first pose is applied at 0.5 and the second at 0.2. Weights below 1e-8 are skipped, and the
    // selectors switch only when the scaled weight reaches 0.99999.
    const double w = m_rBlendWeight;
    if (w >= 1e-8) {
        ApplyPoseValue(pFirst, w, m_pose.m_rTime, pModel, w >= 0.99999);
    }
    if (m_pose.m_pSecondPose != nullptr) {
        const double w2 = m_pose.m_rWeight * w;
        if (w2 < 1e-8) {
            return;
        }
        ApplyPoseValue(m_pose.m_pSecondPose, w2, m_pose.m_rSecondTime, pModel, w2 >= 0.99999);
    }
}

void S3DDynamicModelSerializer::PoseTrack::SetPoseLibrary(S3DDynamicModelSerializer* pItem,
                                                          S3DModelBuffer* pModel) {
    // Only a track whose pose is driven by a pose sequencer has a library to connect; a fixed pose
    // needs nothing here.
    auto* pSequencer = vslDynamicCast<SC::PoseSequencer>(GetSequencer(propPose));
    if (pSequencer == nullptr) {
        return;
    }
    S3DModelPoseLibrary* pParent = nullptr;
    // The sequencer's library gets the model's library as its parent or, with no model, the
    // composition's. SetModelResource has to bring this about on every change, or the sequencer
    // would go on referring to the library of the previous model.
    if (pModel != nullptr) {
        pParent = pModel->GetPoseLibrary();
    } else if (pItem != nullptr && pItem->GetComposition() != nullptr) {
        SC::CompositionInfo* pInfo = pItem->GetComposition()->GetCompositionInfo();
        pParent = pInfo != nullptr ? pInfo->m_pPoseLibrary : nullptr;
    }
    pSequencer->GetLibrary().SetParent(pParent);
}

// --- IK bone track

S3DDynamicModelSerializer::IKBoneTrack::IKBoneTrack() : PoseConntoller(u"bone_ik") {
    AppendProperty(u"bone_id", SC::typeString, 0x04, u"ボーン", nullptr, 0.0, 1.0);
    AppendProperty(u"position", SC::typePosition, 0x02, u"位置", nullptr, 0.0, 1.0);
    AppendProperty(u"rotation", SC::typeRotation, 0x02, u"回転", nullptr, 0.0, 1.0);
    AppendProperty(u"gimbal_weight", SC::typeReal, 0x40, u"軸回転影響度", nullptr, 0.0, 1.0);
    AppendProperty(u"ik_weight", SC::typeReal, 0x40, u"IK適用度", nullptr, 0.0, 1.0);
    AppendProperty(u"effect_joints", SC::typeInteger, 0x01, u"影響ジョイント数", nullptr, 0.0, 1.0);
}

S3DDynamicModelSerializer::IKBoneTrack::~IKBoneTrack() = default;

const char16_t* S3DDynamicModelSerializer::IKBoneTrack::GetString(int32_t nIndex) {
    return nIndex == propBoneId ? m_strBone.GetText() : nullptr;
}

void S3DDynamicModelSerializer::IKBoneTrack::SetString(int32_t nIndex, const char16_t* pwszText) {
    if (nIndex == propBoneId) {
        m_strBone.AssignText(pwszText);
    }
}

S3DVector S3DDynamicModelSerializer::IKBoneTrack::GetVector(int32_t nIndex) {
    return nIndex == propPosition ? m_position : S3DVector(0.0, 0.0, 0.0);
}

void S3DDynamicModelSerializer::IKBoneTrack::SetVector(int32_t nIndex, const S3DVector& v) {
    if (nIndex == propPosition) {
        m_position = v;
    }
}

S3DMatrix S3DDynamicModelSerializer::IKBoneTrack::GetMatrix(int32_t nIndex) {
    return nIndex == propRotation ? m_rotation : S3DMatrix();
}

void S3DDynamicModelSerializer::IKBoneTrack::SetMatrix(int32_t nIndex, const S3DMatrix& m) {
    if (nIndex == propRotation) {
        m_rotation = m;
    }
}

double S3DDynamicModelSerializer::IKBoneTrack::GetReal(int32_t nIndex) {
    if (nIndex == propGimbalWeight) {
        return m_rGimbalWeight;
    }
    return nIndex == propIKWeight ? m_rIKWeight : 0.0;
}

void S3DDynamicModelSerializer::IKBoneTrack::SetReal(int32_t nIndex, double rValue) {
    if (nIndex == propGimbalWeight) {
        m_rGimbalWeight = rValue;
    } else if (nIndex == propIKWeight) {
        m_rIKWeight = rValue;
    }
}

int32_t S3DDynamicModelSerializer::IKBoneTrack::GetInteger(int32_t nIndex) {
    return nIndex == propEffectJoints ? m_nEffectJoints : 0;
}

void S3DDynamicModelSerializer::IKBoneTrack::SetInteger(int32_t nIndex, int32_t nValue) {
    if (nIndex == propEffectJoints) {
        m_nEffectJoints = nValue;
    }
}

bool S3DDynamicModelSerializer::IKBoneTrack::ListChoices(int32_t nIndex,
                                                         SObjectArray<SString>& choices) {
    // Bone names can come only from a model that is shown, so without one the result is false and
    // no choices are given.
    S3DDynamicModelSerializer* pItem = DynamicModelOwnerOf(this);
    S3DModelBuffer* pModel = pItem != nullptr ? pItem->GetShownModel() : nullptr;
    if (nIndex != propBoneId || pModel == nullptr) {
        return false;
    }
    for (uint32_t i = 0; i < pModel->m_bones.GetLength(); ++i) {
        if (auto* pEntry = pModel->m_bones.GetAt(i)) {
            choices.Add(new SString(pEntry->m_strName));
        }
    }
    return true;
}

void S3DDynamicModelSerializer::IKBoneTrack::ApplyPose(S3DDynamicModelSerializer*,
                                                       S3DModelBuffer* pModel) {
    const double k = m_rIKWeight;
    // Written as a negated comparison so that a NaN weight is turned away as well; k <= 1e-7 would
    // let it through.
    if (!(k > 1e-7) || pModel == nullptr || m_strBone.IsEmpty()) {
        return;
    }
    // A name the current model does not have makes the track do nothing, so it may outlast a
    // change of model.
    S3DModelBoneSpace* pBone = pModel->FindBoneSpace(m_strBone.GetText());
    if (pBone == nullptr) {
        return;
    }
    S3DVector target = m_position;
    S3DMatrix targetMatrix = m_rotation;
    // Below full weight the goal itself is moved: it lies between the bone's present place and the
    // wanted one. From 0.999999 on, the wanted place is used directly.
    if (k < 0.999999) {
        S3DMatrix rc;
        S3DVector pc;
        // The bone's current transform is read in model space, so the track's position and
        // rotation are taken in model space too. It reflects whatever the item's pose and the
        // earlier controllers have already done.
        pBone->GetModelTransform(rc, pc);
        S3DQuaternion qc;
        qc.SetFromMatrix(rc);
        S3DQuaternion qt;
        qt.SetFromMatrix(m_rotation);
        // the signs aligned first: q and -q are one rotation, and the
        // blend takes the short way between the two
        S3DQuaternion q;
        S3DQuaternion::Blend(q, k, qc, qt).GetMatrix(targetMatrix);
        // A straight mix of the two places: with k at 0.25, a bone at x = 0 and a goal at x = 10,
        // the target is x = 2.5.
        target = pc * (1.0 - k) + m_position * k;
    }
    // Negative counts become 0 before the change to unsigned; otherwise -1 would turn into
    // 4294967295 joints.
    const uint32_t nJoints = m_nEffectJoints > 0 ? static_cast<uint32_t>(m_nEffectJoints) : 0u;
    // The IK weight is not passed on, as it is already contained in the mixed target. The gimbal
    // weight goes to the solver as it is.
    SolveIK(pBone, target, targetMatrix, nJoints, m_rGimbalWeight);
}

}  // namespace MirelGL
