// The composition document: resources, the information record, the
// composer's space and the composition with its lookups and time driver.
#include "common/composer/s3d_composer_composition.h"

#include "common/composer/s3d_composer_scene_items.h"

#include <cmath>
#include <string>
#include <vector>

#include "common/base/codec/mcl_randomizer.h"
#include "common/image/mgl_image_buffer.h"
#include "common/image/mgl_image_object.h"
#include "common/scene/model/s3d_model_buffer.h"
#include "common/scene/model/s3d_model_library.h"
#include "common/scene/s3d_scene_model_item.h"
#include "common/sprite/mglx_object.h"
#include "common/system/s_synchronism.h"

namespace MirelGL {

using SSystem::SObjectArray;
using SSystem::SPointerArray;
using SSystem::SString;
using SSystem::SXMLDocument;
using Row = S3DSceneComposer::PropertyRow;

// The space answers for both halves and, when its children go to another
// space, for that space too.
VSLRuntimeClass S3DSceneComposer::SpaceSerializer::m_RuntimeClass = {
    "MirelGL::S3DSceneComposer::SpaceSerializer", &S3DScene::Space::m_RuntimeClass, nullptr};

const VSLRuntimeClass* S3DSceneComposer::SpaceSerializer::GetRuntimeClass() const {
    return &m_RuntimeClass;
}

const char* S3DSceneComposer::SpaceSerializer::GetClassName() const {
    return m_RuntimeClass.m_pszClassName;
}

namespace {
// Nested answers through target spaces stop here (a target space that
// names this space again cannot recurse without end).
thread_local int t_nSpaceKindDepth = 0;
}  // namespace

// Asks this object's own bases first, then the space that receives its children. A true answer can
// therefore come from the target alone, and the matching DynamicCast then returns a pointer into
// the target, not into this object. Code that needs to know the exact kind of this object should
// compare GetRuntimeClass instead.
bool S3DSceneComposer::SpaceSerializer::IsKindOf(const VSLRuntimeClass* pClass) const {
    using Kinds =
        VSLRuntime::KindList<SpaceSerializer, S3DScene::Space, S3DSceneComposer::CommonSerializer>;
    if (Kinds::IsKindOf(this, pClass)) {
        return true;
    }
    const S3DScene::Space* pTarget = m_pTargetSpace;
    if (pTarget == nullptr || pTarget == static_cast<const S3DScene::Space*>(this) ||
        t_nSpaceKindDepth > 8) {
        return false;
    }
    // The counter is per thread and is lowered again after the nested call, so separate queries do
    // not add up. Two spaces that target each other stop once the counter has reached 9.
    ++t_nSpaceKindDepth;
    const bool b = pTarget->IsKindOf(pClass);
    --t_nSpaceKindDepth;
    return b;
}

// Must use the same kind list, target test and depth limit as IsKindOf; otherwise a class could be
// reported as present and the cast to it still fail.
void* S3DSceneComposer::SpaceSerializer::DynamicCast(const VSLRuntimeClass* pClass) {
    using Kinds =
        VSLRuntime::KindList<SpaceSerializer, S3DScene::Space, S3DSceneComposer::CommonSerializer>;
    if (void* p = Kinds::DynamicCast(this, pClass)) {
        return p;
    }
    S3DScene::Space* pTarget = m_pTargetSpace;
    if (pTarget == nullptr || pTarget == static_cast<S3DScene::Space*>(this) ||
        t_nSpaceKindDepth > 8) {
        return nullptr;
    }
    ++t_nSpaceKindDepth;
    void* p = pTarget->DynamicCast(pClass);
    --t_nSpaceKindDepth;
    return p;
}

VSL_IMPLEMENT_DYNAMIC(S3DSceneComposer::Composition, "MirelGL::S3DSceneComposer::Composition",
                      S3DSceneComposer::SpaceSerializer)

namespace {

// Deep lookups (paths through inner compositions, lists) stop here, so that
// a composition shown inside itself cannot recurse without end.
constexpr int kCompositionMaxDepth = 64;

// These rows follow the seventeen common ones, in the order of the property numbers tested below.
// The seven per-class switches from layered_field to layered_effect_item must stay next to each
// other, because GetBoolean and SetBoolean derive their mask bit from the distance to the first
// one.
const Row kSpaceRows[13] = {
    {u"space_ignore", 8, 0, u"処理無効", nullptr, 0.0, 0.0},
    {u"layered_space", 8, 0x100, u"レイヤード描画",
     u"空間内の子アイテムを別パスで空間レイヤーに描画します", 0.0, 0.0},
    {u"layered_priority", 7, 0x101, u"描画優先度",
     u"優先度の高い順に描画されます（優先度が大きい方が奥）", 0.0, 0.0},
    {u"layered_param", 6, 0x100, u"描画パラメータ",
     u"レイヤー描画に使用するパラメータ（透明度 0.0～1.0）", 0.0, 0.0},
    {u"layered_refl_map", 9, 0x10C, u"反射マップ", u"レイヤー描画に使用する反射用環境マップソース",
     0.0, 0.0},
    {u"layered_refr_map", 9, 0x10C, u"屈折マップ", u"レイヤー描画に使用する屈折用環境マップソース",
     0.0, 0.0},
    {u"layered_field", 8, 0x100, u"field 描画",
     u"field クラス子アイテムをこの空間レイヤーに描画します", 0.0, 0.0},
    {u"layered_static_item1", 8, 0x100, u"static_item1 描画",
     u"static_item1 クラス子アイテムをこの空間レイヤーに描画します", 0.0, 0.0},
    {u"layered_static_item2", 8, 0x100, u"static_item2 描画",
     u"static_item2 クラス子アイテムをこの空間レイヤーに描画します", 0.0, 0.0},
    {u"layered_dynamic_item1", 8, 0x100, u"dynamic_item1 描画",
     u"dynamic_item1 クラス子アイテムをこの空間レイヤーに描画します", 0.0, 0.0},
    {u"layered_dynamic_item2", 8, 0x100, u"dynamic_item2 描画",
     u"dynamic_item2 クラス子アイテムをこの空間レイヤーに描画します", 0.0, 0.0},
    {u"layered_dynamic_item3", 8, 0x100, u"dynamic_item3 描画",
     u"dynamic_item3 クラス子アイテムをこの空間レイヤーに描画します", 0.0, 0.0},
    {u"layered_effect_item", 8, 0x100, u"effect_item 描画",
     u"effect_item クラス子アイテムをこの空間レイヤーに描画します", 0.0, 0.0},
};

// A set bit hides the space, the reverse of the visible bit that items use, so a flag word cannot
// be carried over from one to the other.
constexpr uint32_t kSpaceHiddenBit = 0x800;
// Lives in m_spaceFlags next to the hidden bit. ApplyComposition skips a space with this bit while
// playing.
constexpr uint32_t kSpaceIgnoreBit = 0x1000;
// Belongs to m_forcedLayerMask and not to m_spaceFlags; the same word also takes the layers that
// controllers ask for in Update.
constexpr uint32_t kLayeredSpaceBit = 0x8000;
// How many items ahead a space's apply asks for the next item's memory.
constexpr uint32_t kApplyPrefetchAhead = 4;

// The serializer half of a scene object, or null.
S3DSceneComposer::ItemSerializer* SerializerOf(SSystem::SObject* p) {
    return vslDynamicCast<S3DSceneComposer::ItemSerializer>(p);
}

// The serializer half of a scene item: the composer's own kinds without
// the checked cast, which walks every base's record.
S3DSceneComposer::ItemSerializer* SerializerOfItem(S3DScene::Item* p) {
    if (p == nullptr) {
        return nullptr;
    }
    // The comparisons match the exact class only; a class derived from one of these falls through
    // to the checked cast. The static casts go through the concrete type because the scene half
    // and the serializer half are different bases, so the pointer may need adjusting.
    const VSLRuntimeClass* pClass = p->GetRuntimeClass();
    if (pClass == &S3DSceneComposer::LightSerializer::m_RuntimeClass) {
        return static_cast<S3DSceneComposer::LightSerializer*>(p);
    }
    if (pClass == &S3DSceneComposer::ModelSerializer::m_RuntimeClass) {
        return static_cast<S3DSceneComposer::ModelSerializer*>(p);
    }
    if (pClass == &S3DSceneComposer::CameraSerializer::m_RuntimeClass) {
        return static_cast<S3DSceneComposer::CameraSerializer*>(p);
    }
    return vslDynamicCast<S3DSceneComposer::ItemSerializer>(p);
}

// The composer space a scene space is, or null.
S3DSceneComposer::SpaceSerializer* SpaceSerializerOf(S3DScene::Space* p) {
    if (p == nullptr) {
        return nullptr;
    }
    // The same short cut for the two space kinds. Other kinds take the checked cast, which can
    // also answer through a target space.
    const VSLRuntimeClass* pClass = p->GetRuntimeClass();
    if (pClass == &S3DSceneComposer::SpaceSerializer::m_RuntimeClass) {
        return static_cast<S3DSceneComposer::SpaceSerializer*>(p);
    }
    if (pClass == &S3DSceneComposer::Composition::m_RuntimeClass) {
        return static_cast<S3DSceneComposer::Composition*>(p);
    }
    return vslDynamicCast<S3DSceneComposer::SpaceSerializer>(p);
}

// Detaches every item and child space below the space, deepest first.
void DetachSpaceTree(S3DScene::Space* pSpace, int nDepth) {
    // The depth limit ends the walk if the spaces form a loop or an extremely deep tree.
    if (pSpace == nullptr || nDepth > 4096) {
        return;
    }
    // The children are copied out first, so the walk does not depend on the space's list while
    // deeper levels are taken apart.
    std::vector<S3DScene::Space*> children;
    for (uint32_t i = 0; i < pSpace->m_spaces.GetLength(); ++i) {
        if (S3DScene::Space* p = pSpace->m_spaces.GetAt(i)) {
            children.push_back(p);
        }
    }
    for (S3DScene::Space* p : children) {
        DetachSpaceTree(p, nDepth + 1);
    }
    // By now the levels below are empty, so emptying this space's two lists cuts the last links.
    // Nothing is deleted in this function; the composition's destructor does that after the whole
    // tree has been taken apart.
    pSpace->RemoveAllItems();
    pSpace->RemoveAllSpaces();
}

// Takes a serializer's scene item out of the space's item list (the owner
// and frame-parent references with it).
void DetachItemFromSpace(S3DScene::Space* pSpace, S3DSceneComposer::ItemSerializer* pSerializer) {
    auto* pItem = vslDynamicCast<S3DScene::Item>(pSerializer);
    if (pSpace == nullptr || pItem == nullptr) {
        return;
    }
    // Walks from the end, so that a removal does not shift entries still to be visited, and goes
    // on after a match so that a second entry for the same item goes too.
    for (uint32_t i = pSpace->m_items.GetLength(); i-- > 0;) {
        if (pSpace->m_items.GetAt(i) == pItem) {
            pSpace->m_items.RemoveAt(i);
        }
    }
    // The back references are dropped only when they name this space. An item that has since gone
    // to another owner or frame parent keeps that reference.
    if (pItem->GetOwnerSpace() == pSpace) {
        pItem->m_owner.Detach();
    }
    if (pItem->GetFrameParentSpace() == pSpace) {
        pItem->m_frameParent.Detach();
    }
}

// The class has several bases, and the cast settles which one the factory's pointer is taken from.
// The composition maker below uses the same base.
VSLObject* NewSpaceObject() {
    return static_cast<MGLObject*>(new S3DSceneComposer::SpaceSerializer());
}
VSLObject* NewCompositionObject() {
    return static_cast<MGLObject*>(new S3DSceneComposer::Composition());
}

}  // namespace

// Both kinds are made by the object factory under their full names.
const bool g_bComposerSpaceKindsRegistered = [] {
    // Runs during static initialisation. The registration's result is stored in each runtime class
    // record, so a change to a class name in its record also changes the name it is created under.
    S3DSceneComposer::SpaceSerializer::m_RuntimeClass.m_pfnCreateObject =
        MGLObject::RegisterNewObjectFunc(
            S3DSceneComposer::SpaceSerializer::m_RuntimeClass.m_pszClassName, &NewSpaceObject);
    S3DSceneComposer::Composition::m_RuntimeClass.m_pfnCreateObject =
        MGLObject::RegisterNewObjectFunc(
            S3DSceneComposer::Composition::m_RuntimeClass.m_pszClassName, &NewCompositionObject);
    return true;
}();

// ================================================================ resources

VSL_IMPLEMENT_DYNAMIC(S3DSceneComposer::ResourceProcedure,
                      "MirelGL::S3DSceneComposer::ResourceProcedure", VSLObject)

S3DSceneComposer::ResourceProcedure::~ResourceProcedure() = default;

void S3DSceneComposer::ResourceProcedure::SetOwner(CompositionInfo* pInfo) {
    m_pOwnerInfo = pInfo;
}

// The default procedure has no settings: reading and writing report success without touching the
// document.
int S3DSceneComposer::ResourceProcedure::ReadXML(SSystem::SXMLDocument&) {
    return 0;
}

int S3DSceneComposer::ResourceProcedure::WriteXML(SSystem::SXMLDocument&) {
    return 0;
}

// A procedure that does not override this makes nothing. The 1 counts as a failure in
// ProduceResources, unlike 5, which asks to be tried again.
int S3DSceneComposer::ResourceProcedure::Produce(MGLImageObject*& pImage, ResourceContainer&) {
    pImage = nullptr;
    return 1;
}

// Zero with nothing added means no dependents, and CollectImageFrames then goes on to the record's
// own image.
int S3DSceneComposer::ResourceProcedure::CollectDependents(ResourceContainer&,
                                                           SPointerArray<MGLImageBuffer>&) {
    return 0;
}

// A record owns both its procedure and its resource, so a pointer obtained from GetResource or
// GetImage ends with the record.
S3DSceneComposer::ResourceContainer::Record::~Record() {
    delete m_pProcedure;
    delete m_pResource;
}

S3DSceneComposer::ResourceContainer::ResourceContainer() = default;

S3DSceneComposer::ResourceContainer::~ResourceContainer() {
    RemoveAll();
}

// The entries are deleted by hand before the array is emptied. Linked containers are not touched.
void S3DSceneComposer::ResourceContainer::RemoveAll() {
    for (uint32_t i = 0; i < m_entries.GetLength(); ++i) {
        delete m_entries[i];
    }
    m_entries.SetCount(0);
}

// Compares names one by one and returns the first match among this container's own entries; links
// are left to GetRecord.
S3DSceneComposer::ResourceContainer::Entry* S3DSceneComposer::ResourceContainer::FindOwnEntry(
    const char16_t* pwszName) const {
    if (pwszName == nullptr) {
        return nullptr;
    }
    for (uint32_t i = 0; i < m_entries.GetLength(); ++i) {
        Entry* p = m_entries[i];
        if (p != nullptr && p->m_strName.CompareText(pwszName) == 0) {
            return p;
        }
    }
    return nullptr;
}

SSystem::SObject* S3DSceneComposer::ResourceContainer::GetResource(const char16_t* pwszName) {
    Record* p = GetRecord(pwszName);
    return p != nullptr ? p->m_pResource : nullptr;
}

MGLImageObject* S3DSceneComposer::ResourceContainer::GetImage(const char16_t* pwszName) {
    return vslDynamicCast<MGLImageObject>(GetResource(pwszName));
}

// An own entry hides one of the same name in a link, and an earlier link hides a later one. Each
// link searches its own links in turn, and the recursion ends because AddLink refuses circles.
S3DSceneComposer::ResourceContainer::Record* S3DSceneComposer::ResourceContainer::GetRecord(
    const char16_t* pwszName) {
    if (Entry* p = FindOwnEntry(pwszName)) {
        return &p->m_record;
    }
    for (uint32_t i = 0; i < m_links.GetLength(); ++i) {
        if (ResourceContainer* pLink = m_links[i]) {
            if (Record* p = pLink->GetRecord(pwszName)) {
                return p;
            }
        }
    }
    return nullptr;
}

// The container takes ownership of the resource. Adding under a name that exists keeps the entry
// and its procedure and replaces the resource, so a pointer to the old resource is invalid
// afterwards.
S3DSceneComposer::ResourceContainer::Record* S3DSceneComposer::ResourceContainer::AddResource(
    const char16_t* pwszName, SSystem::SObject* pResource) {
    Entry* p = FindOwnEntry(pwszName);
    if (p == nullptr) {
        p = new Entry();
        p->m_strName.AssignText(pwszName);
        m_entries.Add(p);
    }
    // Adding the same pointer again must not delete it, as the record would then hold a freed
    // object.
    if (p->m_record.m_pResource != pResource) {
        delete p->m_record.m_pResource;
        p->m_record.m_pResource = pResource;
    }
    return &p->m_record;
}

int S3DSceneComposer::ResourceContainer::ProduceResources() {
    // every record still to be made is pending from the start, so that a
    // procedure that names one waits for it
    SPointerArray<Entry> pending;
    for (uint32_t i = 0; i < m_entries.GetLength(); ++i) {
        Entry* p = m_entries[i];
        if (p != nullptr && p->m_record.m_pProcedure != nullptr &&
            p->m_record.m_pResource == nullptr) {
            // Busy makes CollectImageFrames answer 5 for this record until it has been made,
            // whatever its place in the list.
            p->m_record.m_bBusy = 1;
            pending.Add(p);
        }
    }
    int nResult = 0;
    bool bProgress = true;
    // Passes repeat as long as the last one settled at least one record. If A needs B and stands
    // before it, the first pass gets 5 from A and makes B, and the second makes A. The number of
    // passes is bounded, since each pass but the last removes something from pending.
    while (pending.GetLength() != 0 && bProgress) {
        bProgress = false;
        for (uint32_t i = 0; i < pending.GetLength();) {
            Entry* p = pending[i];
            Record& record = p->m_record;
            MGLImageObject* pImage = nullptr;
            // Set only around the record's own Produce call. It lets CollectImageFrames tell a
            // reference back to the record itself, which fails with 1, from one to another
            // unfinished record, which waits with 5.
            record.m_bProducing = 1;
            const int nCode = record.m_pProcedure->Produce(pImage, *this);
            record.m_bProducing = 0;
            // The record stays pending and busy. An image handed out along with this code is
            // dropped, because the next pass will ask for a new one.
            if (nCode == 5) {
                delete pImage;
                ++i;
                continue;
            }
            // Busy is cleared before the next procedure runs, so a record later in the same pass
            // can already use this one.
            record.m_bBusy = 0;
            bProgress = true;
            // The index stays where it is, because the next entry moves into the freed place.
            pending.RemoveAt(i);
            // Success needs both code 0 and an image. Otherwise the record is left without a
            // resource and the whole call returns 1, but the other records are still made. A later
            // call tries the failed ones again, since it picks up the records that have a
            // procedure and no resource.
            if (nCode == 0 && pImage != nullptr) {
                delete record.m_pResource;
                record.m_pResource = pImage;
            } else {
                delete pImage;
                nResult = 1;
            }
        }
    }
    // what a whole pass left pending waits for another pending record of
    // this call: the references go round, and none can ever be made
    for (uint32_t i = 0; i < pending.GetLength(); ++i) {
        // Without this the records would keep answering 5 to CollectImageFrames after the call,
        // although nothing is going to make them.
        pending[i]->m_record.m_bBusy = 0;
    }
    if (pending.GetLength() != 0) {
        nResult = 1;
    }
    return nResult;
}

// True for the container itself and for whatever it reaches through links at any depth.
bool S3DSceneComposer::ResourceContainer::IsOnLinkChain(const ResourceContainer* pContainer) const {
    if (pContainer == this) {
        return true;
    }
    for (uint32_t i = 0; i < m_links.GetLength(); ++i) {
        if (m_links[i] != nullptr && m_links[i]->IsOnLinkChain(pContainer)) {
            return true;
        }
    }
    return false;
}

bool S3DSceneComposer::ResourceContainer::AddLink(ResourceContainer* pContainer) {
    // a container that already reaches this one would make the searches
    // circle
    if (pContainer == nullptr || pContainer->IsOnLinkChain(this)) {
        // Covers null, a link to itself and an indirect circle. If A already links to B,
        // B.AddLink(A) is refused because A reaches B.
        return false;
    }
    m_links.Add(pContainer);
    return true;
}

// Lists this container's entries, then those of the links, without removing duplicates. A name
// held by both appears twice, although GetRecord would find only the nearer one. Entries whose
// resource is still to be made are left out.
void S3DSceneComposer::ResourceContainer::ListResourcesOfClass(SObjectArray<SString>& names,
                                                               const VSLRuntimeClass* pClass) {
    for (uint32_t i = 0; i < m_entries.GetLength(); ++i) {
        Entry* p = m_entries[i];
        if (p != nullptr && p->m_record.m_pResource != nullptr &&
            p->m_record.m_pResource->IsKindOf(pClass)) {
            names.Add(new SString(p->m_strName));
        }
    }
    for (uint32_t i = 0; i < m_links.GetLength(); ++i) {
        if (ResourceContainer* pLink = m_links[i]) {
            pLink->ListResourcesOfClass(names, pClass);
        }
    }
}

// Returns 0 when the buffers have been collected, 5 when a record is still waiting to be made, and
// 1 when a procedure leads back to itself. A procedure can hand these codes on from its own
// Produce, where 5 means try again. A nonzero result may leave buffers partly filled.
int S3DSceneComposer::ResourceContainer::CollectImageFrames(SPointerArray<MGLImageBuffer>& buffers,
                                                            const char16_t* pwszName) {
    if (Record* pRecord = GetRecord(pwszName)) {
        if (pRecord->m_bBusy != 0) {
            // busy while its own procedure runs: the walk came back to it
            return pRecord->m_bProducing != 0 ? 1 : 5;
        }
        // The dependents are added before the image's own frames, and their first nonzero code
        // ends the collection.
        if (pRecord->m_pProcedure != nullptr) {
            const int nResult = pRecord->m_pProcedure->CollectDependents(*this, buffers);
            if (nResult != 0) {
                return nResult;
            }
        }
    }
    MGLImageObject* pImage = GetImage(pwszName);
    // A name without an image is not an error here: nothing is added for it and the result is
    // still 0.
    if (pImage == nullptr) {
        return 0;
    }
    int32_t nSide = 0;
    // Reading the frame buffers means selecting one frame after another on the shared image, so
    // the frame and side in use are kept and selected again at the end. A new early return inside
    // the loop would leave the image on the wrong frame.
    const int32_t nSelected = pImage->GetSelectedFrame(&nSide);
    const uint32_t nFrames = pImage->GetFrameCount();
    for (uint32_t i = 0; i < nFrames; ++i) {
        pImage->SelectFrame(static_cast<int32_t>(i), 0);
        if (MGLImageBuffer* p = pImage->GetImageBuffer()) {
            buffers.Add(p);
        }
    }
    pImage->SelectFrame(nSelected, nSide);
    return 0;
}

// ================================================================ information record

S3DSceneComposer::CompositionInfo::ImportEntry::~ImportEntry() {
    // An import owns the information record it refers to, so compositions found through it must
    // not be used after the entry is gone.
    delete m_pInfo;
}

S3DSceneComposer::CompositionInfo::CompositionInfo()
    : m_pBudget(std::make_shared<S3DComposerBudget>()) {
    // The random state is seeded anew for each record, so two copies of the same document start
    // from different states.
    MirelCL::MCLRandomizer random;
    random.Randomize();
    m_nRandomState = random.m_nState;
}

S3DSceneComposer::CompositionInfo::~CompositionInfo() {
    for (uint32_t i = 0; i < m_imports.GetLength(); ++i) {
        delete m_imports[i];
    }
    m_imports.SetCount(0);
    m_compositions.RemoveAll();
    delete m_pPoseLibrary;
    // Gives back the one instance taken in CreateInstance. The budget is held by shared reference,
    // so it is still there even if this copy outlives the document that made it.
    if (m_bCountedCopy) {
        m_pBudget->Give(S3DComposerBudget::kindInstances, 1);
    }
}

void S3DSceneComposer::CompositionInfo::ShareBudget(const S3DComposerBudgetRef& pBudget) {
    // A counted copy keeps its budget, because the destructor must give the instance back to the
    // same budget it was taken from.
    if (pBudget != nullptr && !m_bCountedCopy) {
        m_pBudget = pBudget;
    }
}

S3DSceneComposer::Composition* S3DSceneComposer::CompositionInfo::FindComposition(
    const char16_t* pwszName, bool bSearchImports) {
    if (pwszName == nullptr) {
        return nullptr;
    }
    // An own entry settles the search even when its value is null; the imports are then not asked.
    if (auto* p = m_compositions.Find(pwszName)) {
        return p->m_value;
    }
    if (!bSearchImports) {
        return nullptr;
    }
    for (uint32_t i = 0; i < m_imports.GetLength(); ++i) {
        ImportEntry* pImport = m_imports[i];
        if (pImport == nullptr || pImport->m_pInfo == nullptr) {
            continue;
        }
        // Passing false keeps the search one level deep: an import's own compositions are found,
        // those it imports itself are not. The first import with the name wins.
        if (Composition* p = pImport->m_pInfo->FindComposition(pwszName, false)) {
            return p;
        }
    }
    return nullptr;
}

// Follows the order of FindComposition, own names first and then one level of imports. Equal names
// are not merged, so a name can appear again although the lookup gives the earlier one.
void S3DSceneComposer::CompositionInfo::ListCompositionNames(SObjectArray<SString>& names,
                                                             bool bIncludeImports) {
    for (uint32_t i = 0; i < m_compositions.GetLength(); ++i) {
        auto* p = m_compositions.GetAt(i);
        if (p != nullptr) {
            names.Add(new SString(p->m_strName));
        }
    }
    if (!bIncludeImports) {
        return;
    }
    for (uint32_t i = 0; i < m_imports.GetLength(); ++i) {
        ImportEntry* pImport = m_imports[i];
        if (pImport != nullptr && pImport->m_pInfo != nullptr) {
            pImport->m_pInfo->ListCompositionNames(names, false);
        }
    }
}

double S3DSceneComposer::CompositionInfo::SecondsToFrames(double rSeconds) const {
    // A zero denominator can come in from a document, as ReadDocument accepts it; time then stands
    // at frame 0 instead of dividing by zero. With a rate of 30000/1001, two seconds give about
    // 59.94 frames.
    if (m_nRateDenominator == 0) {
        return 0.0;
    }
    return static_cast<double>(m_nRateNumerator) * rSeconds /
           static_cast<double>(m_nRateDenominator);
}

void S3DSceneComposer::CompositionInfo::AddComposition(const char16_t* pwszName,
                                                       Composition* pComposition) {
    // The composition joins this document's budget before it is stored, so that copies made
    // through its own record count against the same limits.
    if (pComposition != nullptr) {
        if (CompositionInfo* pInfo = pComposition->GetCompositionInfo()) {
            pInfo->ShareBudget(m_pBudget);
        }
    }
    m_compositions.SetAt(pwszName, pComposition);
}

// Takes ownership of the record through the new entry. Names are not checked for duplicates, and
// the import keeps its own budget.
void S3DSceneComposer::CompositionInfo::AddImport(const char16_t* pwszName,
                                                  CompositionInfo* pInfo) {
    auto* p = new ImportEntry();
    p->m_strName.AssignText(pwszName);
    p->m_pInfo = pInfo;
    m_imports.Add(p);
}

// Makes a deep copy by writing the definition to an XML document and loading that again, so a
// property that is not written is not copied either. Null means that there was no definition, that
// the budget refused the copy or that loading failed. The caller cannot tell these apart from the
// result.
S3DSceneComposer::Composition* S3DSceneComposer::CompositionInfo::CreateInstance(
    Composition* pDefinition, Composition* pParent) {
    if (pDefinition == nullptr) {
        return nullptr;
    }
    // every live copy, nested ones included, counts against the document
    if (!m_pBudget->Take(S3DComposerBudget::kindInstances, 1, "a sub-composition copy")) {
        return nullptr;
    }
    SXMLDocument document;
    pDefinition->WriteDocument(document);
    // The document starts as a bare element, so its tag is set before the loader sees it.
    document.SetTag(u"composition");
    S3DCompositionLoader loader;
    Composition* pInstance = loader.Load(document);
    CompositionInfo* pTo = pInstance != nullptr ? pInstance->GetCompositionInfo() : nullptr;
    if (pTo == nullptr) {
        // The instance has to be given back here, because m_bCountedCopy is not set yet and the
        // destructor of a half-made copy will not do it.
        delete pInstance;
        m_pBudget->Give(S3DComposerBudget::kindInstances, 1);
        return nullptr;
    }
    // ShareBudget must come before the flag below, since it ignores records that are already
    // counted. In the other order the copy would later give its instance back to its own private
    // budget.
    pTo->ShareBudget(m_pBudget);
    pTo->m_bCountedCopy = true;
    pInstance->SetDefinition(pDefinition);
    pInstance->SetParentComposition(pParent);
    if (CompositionInfo* pFrom = pDefinition->GetCompositionInfo()) {
        // WriteDocument stores the frame rate but not the length, so m_nLengthFrames reaches the
        // copy only through this block.
        pTo->m_nRateNumerator = pFrom->m_nRateNumerator;
        pTo->m_nRateDenominator = pFrom->m_nRateDenominator;
        pTo->m_nLengthFrames = pFrom->m_nLengthFrames;
    }
    // the items look their references up again now that the parent is set
    pInstance->LinkAllItems();
    return pInstance;
}

// ================================================================ space

const S3DSceneComposer::ItemSerializer::PropertyTable
    S3DSceneComposer::SpaceSerializer::kSpaceTable = {&CommonSerializer::kCommonTable, 13,
                                                      kSpaceRows};

// The null name ends the table, and the loops over it stop there; a new source must go before that
// entry.
const SSystem::NamedValue S3DSceneComposer::SpaceSerializer::kMapSources[3] = {
    {u"default", 0}, {u"viewport", 1}, {nullptr, 0}};

S3DSceneComposer::SpaceSerializer::SpaceSerializer() : SpaceSerializer(u"space", &kSpaceTable) {}

S3DSceneComposer::SpaceSerializer::SpaceSerializer(const char16_t* pwszTypeKey,
                                                   const PropertyTable* pTable)
    : S3DScene::Space(), CommonSerializer(pwszTypeKey, pTable) {
    // A space holds its own children until another target is set. The tree functions below work on
    // the target, while the transform and the flags remain those of this object.
    m_pTargetSpace = static_cast<S3DScene::Space*>(this);
    m_listener = static_cast<S3DScene::ItemEventListener*>(this);
}

S3DSceneComposer::SpaceSerializer::~SpaceSerializer() {
    // The listener is dropped before the lists are emptied, so this space no longer names an
    // object under destruction as its listener.
    m_listener = nullptr;
    ClearSpace();
}

// Empties the target's lists first and then deletes the unnamed children. Named items are only
// detached, as they belong to the composition that registered them.
void S3DSceneComposer::SpaceSerializer::ClearSpace() {
    S3DScene::Space* pTarget = m_pTargetSpace;
    if (pTarget != nullptr) {
        pTarget->RemoveAllItems();
        pTarget->RemoveAllSpaces();
    }
    for (uint32_t i = 0; i < m_childSerializers.GetLength(); ++i) {
        ItemSerializer* p = m_childSerializers[i];
        // The slot is cleared before the delete, so that code reached from the child's destructor
        // does not find a dangling pointer in the list.
        m_childSerializers[i] = nullptr;
        delete p;
    }
    m_childSerializers.SetCount(0);
}

bool S3DSceneComposer::SpaceSerializer::SkipsAtIds() {
    // ReadUnknownElement asks this before reading a child whose id starts with @. The answer here
    // keeps such children; a kind that overrides it can leave them out.
    return false;
}

// ---------------------------------------------------------------- rows

int32_t S3DSceneComposer::SpaceSerializer::GetInteger(int32_t nIndex) {
    if (nIndex == propLayeredPriority) {
        return m_layeredPriority;
    }
    if (nIndex == propLayeredReflectionMap) {
        return static_cast<int32_t>(m_reflectionMapSource);
    }
    if (nIndex == propLayeredRefractionMap) {
        return static_cast<int32_t>(m_refractionMapSource);
    }
    // Numbers that are not handled here go down the chain, a pattern shared by the other accessors
    // of this class.
    return CommonSerializer::GetInteger(nIndex);
}

double S3DSceneComposer::SpaceSerializer::GetReal(int32_t nIndex) {
    if (nIndex == propLayeredParam) {
        return m_layeredParam;
    }
    return CommonSerializer::GetReal(nIndex);
}

bool S3DSceneComposer::SpaceSerializer::GetBoolean(int32_t nIndex) {
    // The switches are spread over three words: ignore in m_spaceFlags, layered drawing in
    // m_forcedLayerMask and the per-class switches in m_layeredLayerMask.
    switch (nIndex) {
        case propSpaceIgnore:
            return (m_spaceFlags & kSpaceIgnoreBit) != 0;
        case propLayeredSpace:
            return (m_forcedLayerMask & kLayeredSpaceBit) != 0;
        default:
            break;
    }
    if (nIndex >= propLayeredField && nIndex <= propLayeredEffectItem) {
        // The layered_field switch is bit 0x100, and each following one is the next bit up:
        // layered_dynamic_item1 is three rows on and gives 0x800, layered_effect_item six rows on
        // and gives 0x4000.
        return (m_layeredLayerMask & (0x100u << (nIndex - propLayeredField))) != 0;
    }
    return CommonSerializer::GetBoolean(nIndex);
}

const char16_t* S3DSceneComposer::SpaceSerializer::GetString(int32_t nIndex) {
    if (nIndex == propLayeredReflectionMap || nIndex == propLayeredRefractionMap) {
        const uint32_t n =
            nIndex == propLayeredReflectionMap ? m_reflectionMapSource : m_refractionMapSource;
        for (const SSystem::NamedValue* p = kMapSources; p->m_pwszName != nullptr; ++p) {
            if (static_cast<uint32_t>(p->m_nValue) == n) {
                return p->m_pwszName;
            }
        }
        // SetInteger accepts values that have no name in the table; they read as null here, while
        // GetInteger still returns them.
        return nullptr;
    }
    return CommonSerializer::GetString(nIndex);
}

void S3DSceneComposer::SpaceSerializer::SetInteger(int32_t nIndex, int32_t nValue) {
    if (nIndex == propLayeredPriority) {
        m_layeredPriority = nValue;
        return;
    }
    if (nIndex == propLayeredReflectionMap) {
        // Stored without a range check. The cast keeps the bits, so -1 reads back as -1.
        m_reflectionMapSource = static_cast<uint32_t>(nValue);
        return;
    }
    if (nIndex == propLayeredRefractionMap) {
        m_refractionMapSource = static_cast<uint32_t>(nValue);
        return;
    }
    CommonSerializer::SetInteger(nIndex, nValue);
}

void S3DSceneComposer::SpaceSerializer::SetReal(int32_t nIndex, double rValue) {
    if (nIndex == propLayeredParam) {
        m_layeredParam = NarrowToFloat(rValue);
        return;
    }
    CommonSerializer::SetReal(nIndex, rValue);
}

void S3DSceneComposer::SpaceSerializer::SetBoolean(int32_t nIndex, bool bValue) {
    // Changes one bit and keeps the others, which matters for m_forcedLayerMask, where Update also
    // adds the controllers' layers.
    auto setBit = [bValue](uint32_t& nWord, uint32_t nBit) {
        nWord = bValue ? (nWord | nBit) : (nWord & ~nBit);
    };
    switch (nIndex) {
        case propSpaceIgnore:
            setBit(m_spaceFlags, kSpaceIgnoreBit);
            return;
        case propLayeredSpace:
            setBit(m_forcedLayerMask, kLayeredSpaceBit);
            return;
        default:
            break;
    }
    if (nIndex >= propLayeredField && nIndex <= propLayeredEffectItem) {
        setBit(m_layeredLayerMask, 0x100u << (nIndex - propLayeredField));
        return;
    }
    CommonSerializer::SetBoolean(nIndex, bValue);
}

void S3DSceneComposer::SpaceSerializer::SetString(int32_t nIndex, const char16_t* pwszText) {
    if (nIndex == propLayeredReflectionMap || nIndex == propLayeredRefractionMap) {
        if (pwszText == nullptr) {
            return;
        }
        for (const SSystem::NamedValue* p = kMapSources; p->m_pwszName != nullptr; ++p) {
            if (SString(p->m_pwszName).CompareText(pwszText) == 0) {
                (nIndex == propLayeredReflectionMap ? m_reflectionMapSource
                                                    : m_refractionMapSource) =
                    static_cast<uint32_t>(p->m_nValue);
                return;
            }
        }
        // Text that matches no source leaves the present one unchanged, and the property is not
        // passed further down the chain.
        return;
    }
    CommonSerializer::SetString(nIndex, pwszText);
}

bool S3DSceneComposer::SpaceSerializer::ListChoices(int32_t nIndex,
                                                    SObjectArray<SString>& choices) {
    if (nIndex == propLayeredReflectionMap || nIndex == propLayeredRefractionMap) {
        for (const SSystem::NamedValue* p = kMapSources; p->m_pwszName != nullptr; ++p) {
            choices.Add(new SString(p->m_pwszName));
        }
        return true;
    }
    return CommonSerializer::ListChoices(nIndex, choices);
}

// A space offers all its rows, including the four toon and outline switches that items withhold.
bool S3DSceneComposer::SpaceSerializer::IsPropertyAvailable(int32_t) {
    return true;
}

const char16_t* S3DSceneComposer::SpaceSerializer::GetPageName(int32_t nPage) {
    if (nPage == 1) {
        return u"レイヤード描画";
    }
    return CommonSerializer::GetPageName(nPage);
}

// ---------------------------------------------------------------- the scene object

const S3DScene::SpaceInfo* S3DSceneComposer::SpaceSerializer::GetTransformRecord() {
    // The space itself is the record, so the result is not null and the checks in the common
    // accessors always pass.
    return static_cast<S3DScene::SpaceInfo*>(this);
}

S3DScene::SpaceInfo* S3DSceneComposer::SpaceSerializer::GetTransformRecordForWrite() {
    return static_cast<S3DScene::SpaceInfo*>(this);
}

bool S3DSceneComposer::SpaceSerializer::IsVisible() {
    return (m_spaceFlags & kSpaceHiddenBit) == 0;
}

void S3DSceneComposer::SpaceSerializer::SetVisible(bool bVisible) {
    // Showing the space means clearing the bit.
    m_spaceFlags = bVisible ? (m_spaceFlags & ~kSpaceHiddenBit) : (m_spaceFlags | kSpaceHiddenBit);
}

uint32_t S3DSceneComposer::SpaceSerializer::GetObjectFlags() {
    return m_spaceFlags;
}

void S3DSceneComposer::SpaceSerializer::SetObjectFlags(uint32_t nFlags) {
    m_spaceFlags = nFlags;
}

void S3DSceneComposer::SpaceSerializer::SetPosition(const S3DVector& position) {
    // Goes through the space's own setter, as RebuildMatrix does below, whereas items write
    // straight into their record.
    SetLocalPosition(position);
}

void S3DSceneComposer::SpaceSerializer::RebuildMatrix() {
    // The product is built in a local matrix and handed over in one call, so the space does not
    // see a half-written one.
    S3DMatrix m;
    const double* zoom = m_zoom.Data();
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            m.m[r][c] = m_orientation.m[r][c] * zoom[c];
        }
    }
    SetLocalMatrix(m);
}

// ---------------------------------------------------------------- tree

S3DSceneComposer::ItemSerializer* S3DSceneComposer::SpaceSerializer::GetParentSerializer() {
    if (m_pTargetSpace == nullptr) {
        return nullptr;
    }
    // Asks the owner of the target and not of this space, so a redirected space has its parent
    // where its children go. If the target belongs to this very space, the result would be the
    // object itself; null is returned instead.
    ItemSerializer* p = SerializerOf(m_pTargetSpace->GetOwnerSpace());
    return p != this ? p : nullptr;
}

S3DSceneComposer::Composition* S3DSceneComposer::SpaceSerializer::GetComposition() {
    int nDepth = 0;
    // Starts at the target and climbs the owner spaces until one of them casts to a composition.
    // The step limit ends the walk if the owners form a loop.
    for (S3DScene::Space* p = m_pTargetSpace; p != nullptr && nDepth < 4096;
         p = p->GetOwnerSpace(), ++nDepth) {
        if (Composition* pComposition = vslDynamicCast<Composition>(p)) {
            return pComposition;
        }
    }
    return nullptr;
}

void S3DSceneComposer::SpaceSerializer::GetTransform(S3DMatrix& matrix, S3DVector& position) {
    if (m_pTargetSpace == nullptr) {
        ItemSerializer::GetTransform(matrix, position);
        return;
    }
    m_pTargetSpace->GetWorldTransform(matrix, position);
}

int32_t S3DSceneComposer::SpaceSerializer::GetChildCount() {
    if (m_pTargetSpace == nullptr) {
        return 0;
    }
    return static_cast<int32_t>(m_pTargetSpace->m_spaces.GetLength() +
                                m_pTargetSpace->m_items.GetLength());
}

// Child spaces come first, then items. With two spaces and three items, index 3 is the second
// item. A child without a serializer half gives null although GetChildCount counts it, so callers
// have to skip nulls.
S3DSceneComposer::ItemSerializer* S3DSceneComposer::SpaceSerializer::GetChild(int32_t nIndex) {
    if (m_pTargetSpace == nullptr || nIndex < 0) {
        return nullptr;
    }
    const uint32_t i = static_cast<uint32_t>(nIndex);
    const uint32_t nSpaces = m_pTargetSpace->m_spaces.GetLength();
    if (i < nSpaces) {
        return SerializerOf(m_pTargetSpace->m_spaces.GetAt(i));
    }
    if (i - nSpaces < m_pTargetSpace->m_items.GetLength()) {
        return SerializerOf(m_pTargetSpace->m_items.GetAt(i - nSpaces));
    }
    return nullptr;
}

// Links this space first and then its children, and goes on after a failure; the result combines
// the codes of all of them with a bitwise or.
int S3DSceneComposer::SpaceSerializer::LinkReferences(Composition* pComposition, uint32_t nFlags) {
    int nResult = CommonSerializer::LinkReferences(pComposition, nFlags);
    const int32_t n = GetChildCount();
    for (int32_t i = 0; i < n; ++i) {
        if (ItemSerializer* p = GetChild(i)) {
            nResult |= p->LinkReferences(pComposition, nFlags);
        }
    }
    return nResult;
}

// The value reaches this space before its children. PassKeyedRelease goes the other way round,
// children first, so a child is released while its parent still holds the value.
void S3DSceneComposer::SpaceSerializer::PassKeyedValue(intptr_t a, uint64_t nValue,
                                                       const char16_t* pwszKey) {
    CommonSerializer::PassKeyedValue(a, nValue, pwszKey);
    const int32_t n = GetChildCount();
    for (int32_t i = 0; i < n; ++i) {
        if (ItemSerializer* p = GetChild(i)) {
            p->PassKeyedValue(a, nValue, pwszKey);
        }
    }
}

void S3DSceneComposer::SpaceSerializer::PassKeyedRelease(intptr_t a, const char16_t* pwszKey) {
    const int32_t n = GetChildCount();
    for (int32_t i = 0; i < n; ++i) {
        if (ItemSerializer* p = GetChild(i)) {
            p->PassKeyedRelease(a, pwszKey);
        }
    }
    CommonSerializer::PassKeyedRelease(a, pwszKey);
}

// ---------------------------------------------------------------- XML

int S3DSceneComposer::SpaceSerializer::WriteXML(DocumentContext* pContext, SXMLDocument& element) {
    const int nResult = CommonSerializer::WriteXML(pContext, element);
    // The children element is created even for an empty space. Only children that have a
    // serializer half are written.
    SXMLDocument* pChildren = element.GetOrCreateElement(u"children");
    const int32_t n = GetChildCount();
    for (int32_t i = 0; pChildren != nullptr && i < n; ++i) {
        ItemSerializer* p = GetChild(i);
        if (p == nullptr) {
            continue;
        }
        SXMLDocument* pChild = S3DComposerXml::NewElement(p->GetTypeKey());
        // A child that reports a nonzero code is left out of the document. The result of the whole
        // call does not change because of it.
        if (p->WriteXML(pContext, *pChild) == 0) {
            pChildren->AppendChild(pChild);
        } else {
            delete pChild;
        }
    }
    return nResult;
}

int S3DSceneComposer::SpaceSerializer::ReadUnknownElement(Loader* pLoader,
                                                          DocumentContext* pContext,
                                                          ItemSerializer*, SXMLDocument& child) {
    // The 1 tells the caller that the element was not recognised; children is the only tag handled
    // at this level.
    if (child.GetTag().CompareText(u"children") != 0) {
        return 1;
    }
    // the child spaces are detached, and every unnamed child leaves the
    // target's lists before it is deleted
    if (m_pTargetSpace != nullptr) {
        m_pTargetSpace->RemoveAllSpaces();
    }
    for (uint32_t i = 0; i < m_childSerializers.GetLength(); ++i) {
        ItemSerializer* p = m_childSerializers[i];
        m_childSerializers[i] = nullptr;
        // Deleting a child that is still in the target's list would leave a dangling pointer
        // there, so it is taken out first.
        DetachItemFromSpace(m_pTargetSpace, p);
        delete p;
    }
    m_childSerializers.SetCount(0);
    // Without a loader no new children can be made, so the call just empties the space.
    if (pLoader == nullptr) {
        return 0;
    }
    Composition* pComposition = GetComposition();
    int nResult = 0;
    for (uint32_t k = 0; k < child.GetChildCount(); ++k) {
        SXMLDocument* pElement = child.GetChildAt(k);
        if (pElement == nullptr || pElement->GetNodeType() != SXMLDocument::nodeElement) {
            continue;
        }
        const SString* pId = pElement->FindAttribute(u"id");
        // An element without an id attribute is skipped, but one with an empty id is read:
        // AddToSpace keeps it as an unnamed child.
        if (pId == nullptr) {
            continue;
        }
        if (SkipsAtIds() && pId->GetLength() > 0 && pId->GetText()[0] == u'@') {
            continue;
        }
        ItemSerializer* pItem = pLoader->CreateItem(pElement->GetTag().GetText());
        if (pItem == nullptr) {
            // A tag the loader cannot make an item for is passed over without changing the result.
            continue;
        }
        bool bAdded;
        if (pComposition != nullptr) {
            bAdded = pComposition->AddItem(this, pItem, pId->GetText());
        } else {
            // a space outside any composition keeps every child in its list
            bAdded = Composition::AddItemWithoutComposition(this, pItem);
        }
        if (!bAdded) {
            continue;
        }
        // The item is read after it has been added, so it already has its place in the tree and
        // its composition while its properties and children are being read.
        const int r = pItem->ReadXML(pLoader, pContext, this, *pElement);
        // A failing child does not stop its siblings. The last nonzero code is the one returned.
        if (r != 0) {
            nResult = r;
        }
    }
    return nResult;
}

// ---------------------------------------------------------------- time

void S3DSceneComposer::SpaceSerializer::ApplyComposition(double rTime, int32_t nMode) {
    // 1. the controllers applied before the children
    bool bAny = false;
    // These controllers run ahead of the ignore test below, so they are applied even for a space
    // that is then skipped.
    for (uint32_t i = 0; i < m_controllers.GetLength(); ++i) {
        Controller* p = m_controllers[i];
        if (p != nullptr && (p->GetCallbackFlags() & Controller::callbackBeforeChildren) != 0) {
            p->ApplySequencers(this, rTime, nMode);
            bAny = true;
        }
    }
    if (bAny) {
        // The flags and the mask are gathered again from all controllers, since applying some of
        // them may have changed what they ask for.
        m_nCombinedFlags = 0;
        m_nCombinedMask = 0;
        for (uint32_t i = 0; i < m_controllers.GetLength(); ++i) {
            if (Controller* p = m_controllers[i]) {
                m_nCombinedFlags |= p->GetCallbackFlags();
                m_nCombinedMask |= p->GetLayerMask();
            }
        }
    }
    // 2. an ignored space is skipped while playing, unless its own
    // sequencer turns the switch off at this time
    if (nMode == 0 && (m_spaceFlags & kSpaceIgnoreBit) != 0) {
        Sequencer* p = GetSequencer(propSpaceIgnore);
        // Only mode 0 skips. The reapplication after a jump uses mode 1 and reaches ignored spaces
        // as well. The return leaves out the children and the space's own sequencers, which is why
        // the ignore sequencer has to be asked here: it would otherwise get no chance to turn the
        // space on again.
        if (p == nullptr || p->BooleanAt(rTime)) {
            return;
        }
        // The bit is cleared directly so that the rest of this pass treats the space as active.
        m_spaceFlags &= ~kSpaceIgnoreBit;
    }
    // 3. the children: child spaces, then items
    S3DScene::Space* pTarget = m_pTargetSpace;
    if (pTarget != nullptr) {
        for (uint32_t i = 0; i < pTarget->m_spaces.GetLength(); ++i) {
            S3DScene::Space* pSpace = pTarget->m_spaces.GetAt(i);
            // Composer spaces recurse through ApplyComposition so that their own children are
            // reached; a space of another kind with a serializer half gets just its sequencers.
            if (auto* pChild = SpaceSerializerOf(pSpace)) {
                pChild->ApplyComposition(rTime, nMode);
            } else if (ItemSerializer* p = SerializerOf(pSpace)) {
                p->ApplySequencers(rTime, nMode);
            }
        }
        // The count is taken once before the loop and also bounds the prefetch index.
        const uint32_t nItems = pTarget->m_items.GetLength();
        for (uint32_t i = 0; i < nItems; ++i) {
            // the items are separate heap blocks: ask for the next ones early
            if (i + kApplyPrefetchAhead < nItems) {
                __builtin_prefetch(pTarget->m_items.GetAt(i + kApplyPrefetchAhead));
            }
            if (ItemSerializer* p = SerializerOfItem(pTarget->m_items.GetAt(i))) {
                p->ApplySequencers(rTime, nMode);
            }
        }
    }
    // 4. the space's own sequencers, then its other controllers
    CommonSerializer::ApplySequencers(rTime, nMode);
}

void S3DSceneComposer::SpaceSerializer::ApplyControllers(double rTime, int32_t nMode) {
    // The combined values start from nothing in each pass, so a controller that has been removed
    // no longer contributes.
    m_nCombinedFlags = 0;
    m_nCombinedMask = 0;
    for (uint32_t i = 0; i < m_controllers.GetLength(); ++i) {
        Controller* p = m_controllers[i];
        if (p == nullptr) {
            continue;
        }
        // Controllers marked for running before the children had their turn in ApplyComposition.
        // They are not applied again, but their flags and mask are still gathered below.
        if ((p->GetCallbackFlags() & Controller::callbackBeforeChildren) == 0) {
            p->ApplySequencers(this, rTime, nMode);
        }
        // the apply may have removed it
        if (i < m_controllers.GetLength() && m_controllers[i] == p) {
            m_nCombinedFlags |= p->GetCallbackFlags();
            m_nCombinedMask |= p->GetLayerMask();
        }
    }
}

void S3DSceneComposer::SpaceSerializer::Update(S3DScene::UpdateContext* pContext,
                                               uint32_t nElapsedMs) {
    // The scene half is updated before the controllers, which therefore work on a space that is
    // already up to date for this step.
    S3DScene::Space::Update(pContext, nElapsedMs);
    UpdateControllers(pContext, nElapsedMs);
    // Uses the flags that the controllers have just left. Layers are added to the forced mask here
    // and not taken out.
    if ((m_nCombinedFlags & (Controller::callbackLayerPass | Controller::callbackRender)) != 0) {
        m_forcedLayerMask |= m_nCombinedMask;
    }
}

// ================================================================ composition

namespace {
// C++ has no arrays of length zero, so one empty row stands here while the table states a count of
// 0. A composition therefore has exactly the rows of a space.
const Row kCompositionRows[1] = {{nullptr, 0, 0, nullptr, nullptr, 0.0, 0.0}};
}  // namespace

const S3DSceneComposer::ItemSerializer::PropertyTable
    S3DSceneComposer::Composition::kCompositionTable = {&SpaceSerializer::kSpaceTable, 0,
                                                        kCompositionRows};

S3DSceneComposer::Composition::Composition()
    : SpaceSerializer(u"composition", &kCompositionTable), m_pInfo(new CompositionInfo()) {}

S3DSceneComposer::Composition::~Composition() {
    // nothing below may point at an item once it is gone: the tree, and the
    // trees of registered spaces that left it
    DetachSpaceTree(m_pTargetSpace, 0);
    // A registered item can be a space that no longer hangs in the tree, and the walk from the
    // target would miss it. Taking apart a space that was already handled does no more work, as
    // its lists are empty.
    for (uint32_t i = 0; i < m_items.GetLength(); ++i) {
        auto* p = m_items.GetAt(i);
        if (p != nullptr) {
            DetachSpaceTree(vslDynamicCast<S3DScene::Space>(p->m_value), 0);
        }
    }
    const uint32_t n = m_items.GetLength();
    // The pointers are copied out because the registry is emptied before the first delete; an
    // item's destructor then cannot look up a neighbour that is already gone.
    std::vector<ItemSerializer*> items;
    items.reserve(n);
    for (uint32_t i = 0; i < n; ++i) {
        auto* p = m_items.GetAt(i);
        if (p != nullptr && p->m_value != nullptr) {
            items.push_back(p->m_value);
        }
    }
    // The index goes before the registry, because its keys are views of the names stored there.
    m_index.clear();
    m_items.RemoveAll();
    for (ItemSerializer* p : items) {
        delete p;
    }
    // The named items are gone by now; this deletes the unnamed ones kept in the space's own list.
    ClearSpace();
    delete m_pStyles;
    m_pStyles = nullptr;
    // The information record goes last, so it is still there while the items are being deleted.
    delete m_pInfo;
    m_pInfo = nullptr;
}

S3DSceneComposer::Composition* S3DSceneComposer::Composition::GetComposition() {
    // Ends the upward search that items and spaces make. The composition around this one is
    // reached through GetParentComposition instead.
    return this;
}

S3DSceneComposer::CompositionInfo* S3DSceneComposer::Composition::GetCompositionInfo() {
    return m_pInfo;
}

S3DSceneComposer::ScriptEnvironment* S3DSceneComposer::Composition::GetScriptEnvironment() {
    return m_pInfo != nullptr ? m_pInfo->m_pScriptEnvironment : nullptr;
}

S3DModelPoseLibrary* S3DSceneComposer::Composition::GetSharedPoseLibrary() {
    return m_pInfo != nullptr ? m_pInfo->m_pPoseLibrary : nullptr;
}

S3DSceneComposer::ItemSerializer* S3DSceneComposer::Composition::GetParentSerializer() {
    return SpaceSerializer::GetParentSerializer();
}

const char16_t* S3DSceneComposer::Composition::GetIdAt(uint32_t i) const {
    auto* p = m_items.GetAt(i);
    return p != nullptr ? p->m_strName.GetText() : nullptr;
}

S3DSceneComposer::ItemSerializer* S3DSceneComposer::Composition::GetItemAt(uint32_t i) const {
    auto* p = m_items.GetAt(i);
    return p != nullptr ? p->m_value : nullptr;
}

// ---------------------------------------------------------------- lookups

S3DSceneComposer::Composition* S3DSceneComposer::Composition::InnerComposition(
    ItemSerializer* pItem) {
    if (pItem == nullptr) {
        return nullptr;
    }
    // An item can be a composition itself or merely show one; the first case takes precedence.
    if (Composition* p = vslDynamicCast<Composition>(pItem)) {
        return p;
    }
    return pItem->GetShownComposition();
}

S3DSceneComposer::ItemSerializer* S3DSceneComposer::Composition::FindOwnItem(
    const char16_t* pwszId, int32_t nLength) const {
    if (pwszId == nullptr) {
        return nullptr;
    }
    uint32_t n = 0;
    // A negative length means that the id runs up to the terminating zero. Otherwise the id may be
    // the front part of a longer path, which is looked up without copying it.
    if (nLength < 0) {
        while (pwszId[n] != 0) {
            ++n;
        }
    } else {
        n = static_cast<uint32_t>(nLength);
    }
    const auto it = m_index.find(std::u16string_view(pwszId, n));
    return it != m_index.end() ? it->second : nullptr;
}

namespace {

// The item of a path without leading backslashes, in one composition: the
// first id names an inner composition, the rest is looked up there.
S3DSceneComposer::ItemSerializer* CompositionFindItem(S3DSceneComposer::Composition* pComposition,
                                                      const char16_t* pwszPath, int nDepth);

}  // namespace

S3DSceneComposer::ItemSerializer* S3DSceneComposer::Composition::FindItemHere(
    const char16_t* pwszPath) {
    // the item of the path's first id (up to the first backslash after the
    // first character)
    if (pwszPath == nullptr || pwszPath[0] == 0) {
        return nullptr;
    }
    // The scan starts at the second character, so the first one belongs to the id whatever it is.
    // For arm\hand the item looked up is arm.
    int32_t n = 1;
    while (pwszPath[n] != 0 && pwszPath[n] != u'\\') {
        ++n;
    }
    return FindOwnItem(pwszPath, n);
}

S3DSceneComposer::ItemSerializer* S3DSceneComposer::Composition::FindItem(
    const char16_t* pwszPath) {
    // Starts at depth 0; each inner composition entered on the way adds one.
    return CompositionFindItem(this, pwszPath, 0);
}

namespace {

S3DSceneComposer::ItemSerializer* CompositionFindItem(S3DSceneComposer::Composition* pComposition,
                                                      const char16_t* pwszPath, int nDepth) {
    using Composition = S3DSceneComposer::Composition;
    if (pwszPath == nullptr || pComposition == nullptr || nDepth > kCompositionMaxDepth) {
        return nullptr;
    }
    // Leading backslashes climb. Each one tries the rest in the parent
    // first; unrolled, the compositions are tried from the farthest ancestor
    // that the backslashes reach down to this one, each once.
    uint32_t nClimb = 0;
    // With two backslashes, a parent P and a grandparent G, the compositions tried are G, then P,
    // then this one. An outer item therefore hides an inner one of the same name. Missing
    // ancestors are no error: the search just covers those that exist.
    while (pwszPath[nClimb] == u'\\') {
        ++nClimb;
    }
    const char16_t* pwszRest = pwszPath + nClimb;
    // A path made of backslashes alone names no item.
    if (pwszRest[0] == 0) {
        return nullptr;
    }
    // the compositions the backslashes reach: this one first, then its
    // ancestors
    Composition* local[16];
    std::vector<Composition*> heap;
    Composition** chain = local;
    size_t nChain = 0;
    local[nChain++] = pComposition;
    for (Composition* p = pComposition->GetParentComposition();
         p != nullptr && nChain <= nClimb && nChain <= 4096; p = p->GetParentComposition()) {
        // Up to sixteen compositions fit in the local array. When a seventeenth is needed, the
        // sixteen are copied to the vector and the chain goes on from there.
        if (chain == local && nChain == 16) {
            heap.assign(local, local + 16);
        }
        if (chain != local || nChain == 16) {
            heap.push_back(p);
            // Taken again after each push, because the vector may have moved its storage.
            chain = heap.data();
            ++nChain;
            continue;
        }
        local[nChain++] = p;
    }
    // the first id, and what follows its backslash
    int32_t nSplit = -1;
    // Starts at 1 like the scan in FindItemHere, so both agree on where the first id ends.
    for (int32_t i = 1; pwszRest[i] != 0; ++i) {
        if (pwszRest[i] == u'\\') {
            nSplit = i;
            break;
        }
    }
    // Walks from the farthest ancestor back to the starting composition. If the first id exists
    // there but the rest of the path does not, the search goes on with the next nearer one.
    for (size_t k = nChain; k-- > 0;) {
        Composition* pHere = chain[k];
        S3DSceneComposer::ItemSerializer* pFound = nullptr;
        if (nSplit < 0) {
            pFound = pHere->FindItemHere(pwszRest);
        } else {
            // The whole remaining path can be passed, because FindItemHere stops at the first
            // backslash after the first character.
            S3DSceneComposer::ItemSerializer* pFirst = pHere->FindItemHere(pwszRest);
            Composition* pInner = nullptr;
            if (pFirst != nullptr) {
                // plain compositions without the checked cast
                if (pFirst->GetRuntimeClass() == &Composition::m_RuntimeClass) {
                    pInner = static_cast<Composition*>(pFirst);
                } else {
                    pInner = vslDynamicCast<Composition>(pFirst);
                }
                // An item that only shows a composition can be stepped into as well, which
                // FindSpace does not do.
                if (pInner == nullptr) {
                    pInner = pFirst->GetShownComposition();
                }
            }
            if (pInner != nullptr) {
                // The rest is searched as a path of its own, so further backslashes at its start
                // climb from the inner composition. The raised depth ends paths that keep stepping
                // into compositions.
                pFound = CompositionFindItem(pInner, pwszRest + nSplit + 1, nDepth + 1);
            }
        }
        if (pFound != nullptr) {
            return pFound;
        }
    }
    return nullptr;
}

}  // namespace

// Resolves a path in a loop from this composition downwards. Backslashes do not climb here as they
// do in FindItem, and each step must land on an item that is itself a composition.
S3DScene::Space* S3DSceneComposer::Composition::FindSpace(const char16_t* pwszPath) {
    Composition* pHere = this;
    for (int nDepth = 0; nDepth <= kCompositionMaxDepth; ++nDepth) {
        if (pwszPath == nullptr || pwszPath[0] == 0) {
            return nullptr;
        }
        int32_t i = 0;
        while (pwszPath[i] != 0 && pwszPath[i] != u'\\' && pwszPath[i] != u'@') {
            ++i;
        }
        ItemSerializer* pItem = pHere->FindOwnItem(pwszPath, i);
        if (pwszPath[i] == u'\\') {
            Composition* pInner = vslDynamicCast<Composition>(pItem);
            if (pInner == nullptr) {
                return nullptr;
            }
            pHere = pInner;
            pwszPath += i + 1;
            continue;
        }
        // The part after @ names a bone: robot@head looks for the model item robot and then for
        // the space of its bone head. The whole remaining text is the bone name, even if it
        // contains another separator.
        if (pwszPath[i] == u'@') {
            auto* pModelItem = vslDynamicCast<S3DScene::ModelItem>(pItem);
            if (pModelItem == nullptr) {
                return nullptr;
            }
            auto* pModel = dynamic_cast<S3DModelBuffer*>(pModelItem->m_pVertexBuffer);
            if (pModel == nullptr) {
                return nullptr;
            }
            return pModel->FindBoneSpace(pwszPath + i + 1);
        }
        auto* pSpace = vslDynamicCast<SpaceSerializer>(pItem);
        // Returns the space that receives the children, which is not the item itself when another
        // target has been set.
        return pSpace != nullptr ? pSpace->GetTargetSpace() : nullptr;
    }
    return nullptr;
}

// Searches by pointer through the registry, so the cost grows with the number of items. Unnamed
// children are not registered and give null. The text belongs to the registry entry.
const char16_t* S3DSceneComposer::Composition::GetItemId(ItemSerializer* pItem) const {
    for (uint32_t i = 0; i < m_items.GetLength(); ++i) {
        auto* p = m_items.GetAt(i);
        if (p != nullptr && p->m_value == pItem) {
            return p->m_strName.GetText();
        }
    }
    return nullptr;
}

namespace {

void CompositionListPaths(S3DSceneComposer::Composition* pComposition, SObjectArray<SString>& paths,
                          const VSLRuntimeClass* pClass, const SString& strPrefix, int nDepth) {
    if (pComposition == nullptr || nDepth > kCompositionMaxDepth) {
        return;
    }
    // An item is listed before the contents of the composition it is or shows, and its path
    // becomes the prefix for those. Items of another class are not listed but are still searched
    // inside. Unnamed children do not appear, as they have no id.
    for (uint32_t i = 0; i < pComposition->GetItemCount(); ++i) {
        S3DSceneComposer::ItemSerializer* pItem = pComposition->GetItemAt(i);
        const SString strPath = strPrefix.CombinePath(pComposition->GetIdAt(i));
        if (pItem != nullptr && pItem->IsKindOf(pClass)) {
            paths.Add(new SString(strPath));
        }
        if (pItem == nullptr) {
            continue;
        }
        S3DSceneComposer::Composition* pInner =
            vslDynamicCast<S3DSceneComposer::Composition>(pItem);
        if (pInner == nullptr) {
            pInner = pItem->GetShownComposition();
        }
        if (pInner != nullptr) {
            CompositionListPaths(pInner, paths, pClass, strPath, nDepth + 1);
        }
    }
}

// Walks in the same order and with the same tests as CompositionListPaths, so for the same class
// entry k here belongs to path k there. The two should be changed together.
void CompositionListItems(S3DSceneComposer::Composition* pComposition,
                          SPointerArray<S3DSceneComposer::ItemSerializer>& items,
                          const VSLRuntimeClass* pClass, int nDepth) {
    if (pComposition == nullptr || nDepth > kCompositionMaxDepth) {
        return;
    }
    for (uint32_t i = 0; i < pComposition->GetItemCount(); ++i) {
        S3DSceneComposer::ItemSerializer* pItem = pComposition->GetItemAt(i);
        if (pItem == nullptr) {
            continue;
        }
        if (pItem->IsKindOf(pClass)) {
            items.Add(pItem);
        }
        S3DSceneComposer::Composition* pInner =
            vslDynamicCast<S3DSceneComposer::Composition>(pItem);
        if (pInner == nullptr) {
            pInner = pItem->GetShownComposition();
        }
        if (pInner != nullptr) {
            CompositionListItems(pInner, items, pClass, nDepth + 1);
        }
    }
}

}  // namespace

void S3DSceneComposer::Composition::ListItemPaths(SObjectArray<SString>& paths,
                                                  const VSLRuntimeClass* pClass,
                                                  const char16_t* pwszPrefix) {
    CompositionListPaths(this, paths, pClass, SString(pwszPrefix), 0);
}

void S3DSceneComposer::Composition::ListItems(SPointerArray<ItemSerializer>& items,
                                              const VSLRuntimeClass* pClass) {
    CompositionListItems(this, items, pClass, 0);
}

// ---------------------------------------------------------------- registration

bool S3DSceneComposer::Composition::AddItemWithoutComposition(SpaceSerializer* pSpace,
                                                              ItemSerializer* pItem) {
    // With neither composition nor id, AddToSpace puts the item into the space's own list, which
    // deletes it with the space.
    return AddToSpace(nullptr, pSpace, pItem, nullptr);
}

bool S3DSceneComposer::Composition::AddToSpace(Composition* pComposition, SpaceSerializer* pSpace,
                                               ItemSerializer* pItem, const char16_t* pwszId) {
    if (pSpace == nullptr || pItem == nullptr) {
        return false;
    }
    // Children are attached to the target, so the cycle test below has to look at both the
    // target's chain and that of the space itself.
    S3DScene::Space* pTarget = pSpace->GetTargetSpace();
    auto* pChildSpace = vslDynamicCast<S3DScene::Space>(pItem);
    // an item that is the space itself, or a space on the chain of target
    // spaces, would make the tree a cycle
    if (pItem == static_cast<ItemSerializer*>(pSpace) ||
        (pChildSpace != nullptr && pTarget != nullptr &&
         (pChildSpace == pTarget || pChildSpace->IsAncestorOf(pTarget) ||
          pChildSpace == static_cast<S3DScene::Space*>(pSpace) ||
          pChildSpace->IsAncestorOf(pSpace)))) {
        // The refusal comes before anything is registered or linked, so neither the tree nor the
        // registry has changed.
        return false;
    }
    if (pComposition != nullptr && pwszId != nullptr && pwszId[0] != 0) {
        // A named item goes to the composition's registry and an unnamed one to the space's list.
        // An item should be in just one of the two, because the composition's destructor deletes
        // the contents of both.
        pComposition->RegisterItem(pwszId, pItem);
    } else {
        pSpace->GetChildSerializers().Add(pItem);
    }
    if (auto* pInner = vslDynamicCast<Composition>(pItem)) {
        // Set before LinkAll, so that paths that climb out of the inner composition can already be
        // resolved. Without a composition argument, the one around the space is used.
        pInner->SetParentComposition(pComposition != nullptr ? pComposition
                                                             : pSpace->GetComposition());
    }
    if (pChildSpace != nullptr) {
        if (pTarget != nullptr) {
            pTarget->AddSpace(pChildSpace);
        }
        // Linking comes after the item has joined the tree, since its parent and transform are
        // found through the owner space.
        pItem->LinkAll(pComposition);
    } else if (auto* pSceneItem = vslDynamicCast<S3DScene::Item>(pItem)) {
        if (pTarget != nullptr) {
            // An item that is neither a space nor a scene item stays registered or listed, but it
            // is not attached or linked.
            pTarget->AddItem(pSceneItem);
        }
        pItem->LinkAll(pComposition);
    }
    return true;
}

bool S3DSceneComposer::Composition::AddItem(SpaceSerializer* pSpace, ItemSerializer* pItem,
                                            const char16_t* pwszId) {
    return AddToSpace(this, pSpace, pItem, pwszId);
}

void S3DSceneComposer::Composition::MakeUniqueId(SString& strId) const {
    auto taken = [this](const SString& str) {
        auto* p = m_items.Find(str.GetText());
        // An entry whose value is null counts as free, so its id can be used again.
        return p != nullptr && p->m_value != nullptr;
    };
    if (!taken(strId)) {
        return;
    }
    SString strCandidate;
    for (uint32_t n = 1; n <= 65535; ++n) {
        // The number is appended to the original id in each round: if arm and arm1 are taken, the
        // next candidate is arm2 and not arm12.
        strCandidate.Assign(strId);
        strCandidate.AppendAnsi(std::to_string(n).c_str());
        if (!taken(strCandidate)) {
            break;
        }
    }
    // If all 65535 numbers are taken, the last candidate is stored although it is in use.
    // RegisterItem checks for that case.
    strId.Assign(strCandidate);
}

void S3DSceneComposer::Composition::RegisterItem(const char16_t* pwszId, ItemSerializer* pItem) {
    SString strId(pwszId);
    MakeUniqueId(strId);
    if (pItem != nullptr) {
        // The item learns the id it really got, which can differ from the one in the document.
        pItem->SetName(strId.GetText());
    }
    auto* pOld = m_items.Find(strId.GetText());
    if (pOld != nullptr && pOld->m_value != nullptr && pOld->m_value != pItem) {
        // every numbered form is taken: the item stays unnamed in the
        // composition's own list rather than push another one out
        GetChildSerializers().Add(pItem);
        // Returning before SetAt keeps both the registry and the index pointing at the item that
        // already has the id.
        return;
    }
    const int32_t i = m_items.SetAt(strId.GetText(), pItem);
    if (auto* p = m_items.GetAt(static_cast<uint32_t>(i))) {
        // The key is a view of the text stored in the entry, not of the local strId, which ends
        // with this call. The entry's name must therefore not change or go away while the index
        // holds it.
        m_index[std::u16string_view(p->m_strName.GetText(), p->m_strName.GetLength())] = pItem;
    }
}

void S3DSceneComposer::Composition::SetHost(SSystem::SObject* pHost) {
    SSystem::SCriticalSectionLock lock(*SSystem::g_csmutexGlobal);
    // The compare and the change are made under the same global lock, so two threads setting the
    // host cannot interleave. Null just drops the present host.
    if (m_host.GetTarget() == pHost) {
        return;
    }
    m_host.Detach();
    if (pHost != nullptr) {
        m_host.SetTarget(pHost);
    }
}

// ---------------------------------------------------------------- time

void S3DSceneComposer::Composition::ApplyComposition(double rTime, int32_t nMode) {
    SpaceSerializer::ApplyComposition(rTime, nMode);
}

// Applies the frame and then follows the jumps that were requested meanwhile. Each target is
// applied in mode 1 and can request the next jump.
void S3DSceneComposer::Composition::ApplyAt(double rFrame, int32_t nMode) {
    m_rCurrentFrame = rFrame;
    ApplyComposition(rFrame, nMode);
    for (uint32_t n = 0; m_bJumpRequested && n < kMaxChainedJumps; ++n) {
        // Cleared before the apply, so that a request made during it is seen by the loop test.
        m_bJumpRequested = false;
        m_rCurrentFrame = m_rJumpTarget;
        ApplyComposition(m_rCurrentFrame, 1);
    }
    // Two jumps that lead to each other would go on without end; at the limit the remaining
    // request is dropped and the last target stays the current frame.
    m_bJumpRequested = false;
}

// Unlike ApplyAt, this applies the frame once and follows no jump requested meanwhile.
void S3DSceneComposer::Composition::SetTime(double rFrame, int32_t nMode) {
    m_rCurrentFrame = rFrame;
    ApplyComposition(rFrame, nMode);
}

void S3DSceneComposer::Composition::Advance(double rFrames) {
    if (!m_bPlaying) {
        return;
    }
    // Plays on in mode 0, in which ignored spaces are skipped. The amount is in frames, so seconds
    // have to go through SecondsToFrames first.
    ApplyAt(m_rCurrentFrame + rFrames, 0);
}

// ---------------------------------------------------------------- helpers

uint32_t S3DSceneComposer::Composition::ScaleColor(uint32_t nColor, double rFactor) {
    // callers clamp the factor to 0..1; others give what the 32-bit lanes
    // give (a factor beyond the integer range, or NaN, saturates first)
    const int32_t c = SaturateToInt32(std::trunc(rFactor * 256.0));
    // Two channels are scaled in one multiplication, with eight free bits above each to take the
    // product. For 0x00FF8040 and a factor of 0.5, c is 128: the red and blue pair gives
    // 0x007F0020, green gives 0x4000, and together they are 0x007F4020. A factor of 1 gives 256
    // and returns the colour unchanged. The top byte is scaled along with green.
    const uint32_t nBlueRed = nColor & 0x00FF00FFu;
    const uint32_t nGreenTop = (nColor >> 8) & 0x00FF00FFu;
    return (((nBlueRed * static_cast<uint32_t>(c)) >> 8) & 0x00FF00FFu) |
           ((nGreenTop * static_cast<uint32_t>(c)) & 0xFF00FF00u);
}

namespace {

// Lists a library's own named materials, then those of its parent, then those of its links. A
// library reached by two ways is listed twice. The depth limit ends references that go round.
void ListMaterialNamesOf(SObjectArray<SString>& names, S3DMaterialLibrary* pLibrary, int nDepth) {
    if (pLibrary == nullptr || nDepth > kCompositionMaxDepth) {
        return;
    }
    for (uint32_t i = 0; i < pLibrary->m_materials.GetLength(); ++i) {
        auto* p = pLibrary->m_materials.GetAt(i);
        if (p != nullptr && !p->m_strName.IsEmpty()) {
            names.Add(new SString(p->m_strName));
        }
    }
    ListMaterialNamesOf(names, pLibrary->GetParent(), nDepth + 1);
    for (uint32_t i = 0; i < pLibrary->m_links.GetLength(); ++i) {
        if (auto* pLink = pLibrary->m_links.GetAt(i)) {
            ListMaterialNamesOf(names, pLink->Get(), nDepth + 1);
        }
    }
}

// The same walk for poses: own entries, parent, links, with the same depth limit.
void ListPoseNamesOf(SObjectArray<SString>& names, S3DModelPoseLibrary* pLibrary, int nDepth) {
    if (pLibrary == nullptr || nDepth > kCompositionMaxDepth) {
        return;
    }
    for (uint32_t i = 0; i < pLibrary->m_poses.GetLength(); ++i) {
        auto* p = pLibrary->m_poses.GetAt(i);
        if (p != nullptr && !p->m_strName.IsEmpty()) {
            names.Add(new SString(p->m_strName));
        }
    }
    ListPoseNamesOf(names, pLibrary->GetParent(), nDepth + 1);
    for (uint32_t i = 0; i < pLibrary->m_links.GetLength(); ++i) {
        if (auto* pLink = pLibrary->m_links.GetAt(i)) {
            ListPoseNamesOf(names, pLink->Get(), nDepth + 1);
        }
    }
}

}  // namespace

void S3DSceneComposer::Composition::ListMaterialNames(SObjectArray<SString>& names,
                                                      S3DMaterialLibrary* pLibrary) {
    ListMaterialNamesOf(names, pLibrary, 0);
}

void S3DSceneComposer::Composition::ListPoseNames(SObjectArray<SString>& names,
                                                  S3DModelPoseLibrary* pLibrary) {
    ListPoseNamesOf(names, pLibrary, 0);
}

// Turns views of views into direct views of the atlas. Buffers that do not lead to the atlas are
// left as they are.
void S3DSceneComposer::Composition::RebindViewsToAtlas(MGLImageBuffer* pAtlas,
                                                       SPointerArray<MGLImageBuffer>& buffers) {
    if (pAtlas == nullptr) {
        return;
    }
    for (uint32_t i = 0; i < buffers.GetLength(); ++i) {
        MGLImageBuffer* pBuffer = buffers[i];
        // the atlas itself stays what it is: a record cannot view itself
        if (pBuffer == nullptr || pBuffer == pAtlas) {
            continue;
        }
        int32_t x = 0;
        int32_t y = 0;
        MGLImageBuffer* p = pBuffer;
        int nSteps = 0;
        // Adds up the offsets on the way to the atlas. A view at (4, 4) inside a view at (16, 32)
        // of the atlas ends at (20, 36). A chain that ends elsewhere, or is longer than 64 steps,
        // does not reach the atlas and is skipped below.
        while (p != nullptr && p != pAtlas && nSteps < 64) {
            if (p->pParent == nullptr) {
                p = nullptr;
                break;
            }
            x += p->rectClip.x;
            y += p->rectClip.y;
            p = p->pParent;
            ++nSteps;
        }
        if (p != pAtlas) {
            continue;
        }
        // The position is now relative to the atlas, while the size remains that of the view
        // itself.
        MGLRect rect = {x, y, pBuffer->width, pBuffer->height};
        mglRebindImageBufferView(pBuffer, pAtlas, &rect);
    }
}

// ---------------------------------------------------------------- document

namespace {

const char16_t* const kStylesTag = u"styles";

}  // namespace

int S3DSceneComposer::Composition::ReadUnknownElement(Loader* pLoader, DocumentContext* pContext,
                                                      ItemSerializer* pParent,
                                                      SXMLDocument& child) {
    if (child.GetTag().CompareText(kStylesTag) == 0) {
        // The element is copied because it belongs to the document being read. The copy is kept so
        // that WriteXML can write the styles out again; a second styles element replaces the
        // first.
        delete m_pStyles;
        m_pStyles = new SXMLDocument(child);
        return 0;
    }
    return SpaceSerializer::ReadUnknownElement(pLoader, pContext, pParent, child);
}

int S3DSceneComposer::Composition::ReadDocument(Loader* pLoader, SXMLDocument& element) {
    if (m_pInfo != nullptr) {
        // Missing attributes give 60/1. A value that does not fit 32 unsigned bits falls back to
        // the same defaults, each one on its own.
        const int64_t nNumerator = element.GetAttributeInteger(u"frame_rate", 60);
        const int64_t nDenominator = element.GetAttributeInteger(u"frame_rate_denominator", 1);
        m_pInfo->m_nRateNumerator =
            nNumerator >= 0 && nNumerator <= 0xFFFFFFFF ? static_cast<uint32_t>(nNumerator) : 60;
        m_pInfo->m_nRateDenominator = nDenominator >= 0 && nDenominator <= 0xFFFFFFFF
                                          ? static_cast<uint32_t>(nDenominator)
                                          : 1;
    }
    // The styles are handed to the loader before ReadXML runs, so that items can use them wherever
    // the styles element stands. A loader of another kind gets none from here.
    if (auto* pSimple = dynamic_cast<SimpleLoader*>(pLoader)) {
        if (SXMLDocument* pStyles = element.GetChildElement(kStylesTag)) {
            for (uint32_t k = 0; k < pStyles->GetChildCount(); ++k) {
                SXMLDocument* pStyle = pStyles->GetChildAt(k);
                if (pStyle == nullptr || pStyle->GetNodeType() != SXMLDocument::nodeElement) {
                    continue;
                }
                const SString* pName = pStyle->FindAttribute(u"name");
                if (pName != nullptr) {
                    pSimple->AddStyle(pName->GetText(), *pStyle);
                }
            }
        }
    }
    return ReadXML(pLoader, nullptr, nullptr, element);
}

int S3DSceneComposer::Composition::WriteDocument(SXMLDocument& element) {
    const int nResult = WriteXML(nullptr, element);
    if (m_pInfo != nullptr) {
        // The frame rate goes in as attributes of the root element, the same two that ReadDocument
        // reads.
        element.SetAttributeInteger(u"frame_rate", m_pInfo->m_nRateNumerator);
        element.SetAttributeInteger(u"frame_rate_denominator", m_pInfo->m_nRateDenominator);
    }
    return nResult;
}

int S3DSceneComposer::Composition::WriteXML(DocumentContext* pContext, SXMLDocument& element) {
    const int nResult = SpaceSerializer::WriteXML(pContext, element);
    if (m_pStyles != nullptr) {
        // A copy is appended, so the composition keeps its own styles and can be written again.
        element.AppendChild(new SXMLDocument(*m_pStyles));
    }
    return nResult;
}

int S3DSceneComposer::Composition::LinkAllItems() {
    return LinkAll(this);
}

}  // namespace MirelGL
