// The composition document: S3DSceneComposer::SpaceSerializer (the
// composer's space, scene space and serializer in one object),
// S3DSceneComposer::Composition (the space that registers its items under
// unique ids, resolves item paths and drives its own time),
// S3DSceneComposer::CompositionInfo (frame rate, resources, shared poses,
// sub-compositions and imports) and S3DSceneComposer::ResourceContainer
// (named resources). S3DCompositionLoader reads a whole composition
// document with every registered kind.
#pragma once

#include <cstdint>
#include <string_view>
#include <unordered_map>

#include "common/composer/s3d_composer_budget.h"
#include "common/composer/s3d_composer_common_serializer.h"
#include "common/scene/s3d_scene_space.h"
#include "common/system/s_array.h"
#include "common/system/s_object.h"
#include "common/system/s_sort_array.h"
#include "common/system/s_string.h"

namespace MirelGL {

struct MGLImageBuffer;
class MGLImageObject;
class S3DMaterialLibrary;
class S3DModelPoseLibrary;

// --------------------------------------------------------------- resources

// What produces a resource (the image procedures): its settings in XML,
// the resource itself and the image buffers that depend on it. Result
// codes: 0 done, 1 a required resource is missing (or leads back to the
// one being produced), 5 a referenced resource is still pending.
class QGX_EXPORT S3DSceneComposer::ResourceProcedure : public VSLObject {
    VSL_DECLARE_DYNAMIC(S3DSceneComposer::ResourceProcedure)
public:
    ResourceProcedure() = default;
    ResourceProcedure(const ResourceProcedure&) = delete;
    ResourceProcedure& operator=(const ResourceProcedure&) = delete;
    ~ResourceProcedure() override;

    // The information record whose resources serve the choice lists (not
    // owned).
    virtual void SetOwner(CompositionInfo* pInfo);
    virtual int ReadXML(SSystem::SXMLDocument& element);
    virtual int WriteXML(SSystem::SXMLDocument& element);
    // A new image (owned by the caller) and 0; 5 while a reference is
    // pending; 1 when a required one is missing. The base makes nothing
    // and answers 1.
    virtual int Produce(MGLImageObject*& pImage, ResourceContainer& container);
    // Appends the buffers that must be re-pointed when this procedure's
    // output replaces their storage; 5 while a reference is pending. The
    // base appends nothing and answers 0.
    virtual int CollectDependents(ResourceContainer& container,
                                  SSystem::SPointerArray<MGLImageBuffer>& buffers);

    CompositionInfo* GetOwnerInfo() const { return m_pOwnerInfo; }

protected:
    CompositionInfo* m_pOwnerInfo = nullptr;
};

class QGX_EXPORT S3DSceneComposer::ResourceContainer {
public:
    // A named resource: the object (owned), the procedure that produces it
    // (owned, may be null) and the busy flag set while it is produced.
    struct Record {
        Record() = default;
        Record(const Record&) = delete;
        Record& operator=(const Record&) = delete;
        ~Record();
        SSystem::SObject* m_pResource = nullptr;
        ResourceProcedure* m_pProcedure = nullptr;
        uint8_t m_bBusy = 0;
        // Set while the record's own procedure runs: a reference that
        // finds it busy and producing has come back to it.
        uint8_t m_bProducing = 0;
    };
    struct Entry {
        SSystem::SString m_strName;
        Record m_record;
    };

    ResourceContainer();
    ResourceContainer(const ResourceContainer&) = delete;
    ResourceContainer& operator=(const ResourceContainer&) = delete;
    virtual ~ResourceContainer();

    // The resource object of a name (null when none); the own entries, then
    // the linked containers in order.
    virtual SSystem::SObject* GetResource(const char16_t* pwszName);
    // The resource of that name when it is an image object, else null.
    virtual MGLImageObject* GetImage(const char16_t* pwszName);
    virtual Record* GetRecord(const char16_t* pwszName);

    // Adds (or replaces, deleting the old object) the resource of a name;
    // the container owns it. The record.
    Record* AddResource(const char16_t* pwszName, SSystem::SObject* pResource);
    void RemoveAll();
    // Searched after the own entries (not owned; a container already on the
    // chain is refused).
    bool AddLink(ResourceContainer* pContainer);

    // Appends a copy of the name of every entry whose resource is of the
    // class, in entry order, then those of the linked containers.
    void ListResourcesOfClass(SSystem::SObjectArray<SSystem::SString>& names,
                              const VSLRuntimeClass* pClass);
    // 5 while the record is busy (1 when its own procedure is running: the
    // walk has come back to it) or the result of its procedure's
    // CollectDependents when that is not 0; otherwise the procedure's
    // buffers, then the buffer of every frame of the image of that name
    // (the selected frame restored), and 0.
    int CollectImageFrames(SSystem::SPointerArray<MGLImageBuffer>& buffers,
                           const char16_t* pwszName);

    // Runs the procedures of the own records that hold no resource yet:
    // each record is busy until its procedure answers, and a procedure that
    // answers 5 (pending) is asked again after the others, as long as a
    // pass makes progress. The produced images become the records'
    // resources. 0 when every procedure answered 0; 1 when one failed or
    // when some stayed pending after a pass without progress (their
    // references go round; the records are left without resource and not
    // busy).
    int ProduceResources();

    uint32_t GetEntryCount() const { return m_entries.GetLength(); }
    Entry* GetEntry(uint32_t i) const { return m_entries.GetAt(i); }

private:
    Entry* FindOwnEntry(const char16_t* pwszName) const;
    bool IsOnLinkChain(const ResourceContainer* pContainer) const;

    SSystem::SPointerArray<Entry> m_entries;
    SSystem::SPointerArray<ResourceContainer> m_links;
};

// --------------------------------------------------------------- information record

class QGX_EXPORT S3DSceneComposer::CompositionInfo {
public:
    // An imported composition: its name and information record (owned;
    // null when the import did not load).
    struct ImportEntry {
        ImportEntry() = default;
        ImportEntry(const ImportEntry&) = delete;
        ImportEntry& operator=(const ImportEntry&) = delete;
        ~ImportEntry();
        SSystem::SString m_strName;
        CompositionInfo* m_pInfo = nullptr;
    };

    CompositionInfo();
    CompositionInfo(const CompositionInfo&) = delete;
    CompositionInfo& operator=(const CompositionInfo&) = delete;
    virtual ~CompositionInfo();

    // The sub-composition of that name: the own table first, then (with
    // bSearchImports) each loaded import's own table in order; null.
    Composition* FindComposition(const char16_t* pwszName, bool bSearchImports);
    // Appends the own table's names in order (null entries skipped), then
    // with bIncludeImports the own names of each loaded import.
    void ListCompositionNames(SSystem::SObjectArray<SSystem::SString>& names, bool bIncludeImports);
    // numerator x seconds / denominator; 0 with a denominator 0.
    double SecondsToFrames(double rSeconds) const;

    // Adds (or replaces) a sub-composition (owned); it takes this record's
    // budget.
    void AddComposition(const char16_t* pwszName, Composition* pComposition);
    // Appends an import (the record is owned, may be null).
    void AddImport(const char16_t* pwszName, CompositionInfo* pInfo);
    // A new live copy (owned by the caller) of a definition: its document
    // read again with every registered kind, its frame rate and length, the
    // definition recorded and the parent set. The copy shares this record's
    // budget and is one of its live copies until deleted. Null without a
    // definition, when the budget holds no more live copies (reported) or
    // when the copy cannot be read.
    Composition* CreateInstance(Composition* pDefinition, Composition* pParent);

    // The document's budget, shared by the live copies of its
    // sub-compositions (never null).
    S3DComposerBudget* GetBudget() const { return m_pBudget.get(); }
    const S3DComposerBudgetRef& GetBudgetRef() const { return m_pBudget; }
    // Makes the record use another budget (not while it counts as a live
    // copy).
    void ShareBudget(const S3DComposerBudgetRef& pBudget);

    ScriptEnvironment* m_pScriptEnvironment = nullptr;  // not owned
    // The random state word of the items that draw numbers with the
    // composition (the battery), seeded from the clocks when the record is
    // made; there whether or not a script environment is.
    uint32_t m_nRandomState = 0;
    ResourceContainer m_resources;
    S3DModelPoseLibrary* m_pPoseLibrary = nullptr;  // owned
    // The materials that mesh buffer items name (not owned).
    S3DMaterialLibrary* m_pMaterialLibrary = nullptr;
    uint32_t m_nRateNumerator = 60;
    uint32_t m_nRateDenominator = 1;
    // The length in frames (of a sub-composition definition).
    int64_t m_nLengthFrames = 0;
    SSystem::SStrSortObjectArray<Composition> m_compositions;
    SSystem::SPointerArray<ImportEntry> m_imports;

private:
    S3DComposerBudgetRef m_pBudget;
    // Set on the record of a live copy made by CreateInstance, which gives
    // its place back when the record goes.
    bool m_bCountedCopy = false;
};

// --------------------------------------------------------------- space

class QGX_EXPORT S3DSceneComposer::SpaceSerializer : public S3DScene::Space,
                                                     public S3DSceneComposer::CommonSerializer {
    VSL_DECLARE_DYNAMIC(S3DSceneComposer::SpaceSerializer)
public:
    using S3DScene::Space::operator new;
    using S3DScene::Space::operator delete;

    enum SpaceProperty : int32_t {
        propSpaceIgnore = 17,
        propLayeredSpace,
        propLayeredPriority,
        propLayeredParam,
        propLayeredReflectionMap,
        propLayeredRefractionMap,
        propLayeredField,
        propLayeredEffectItem = 29,
    };
    // The space node (rows 17 to 29), next node the common node.
    static const PropertyTable kSpaceTable;

    SpaceSerializer();
    // For a derived space kind (the space node must be in its chain).
    SpaceSerializer(const char16_t* pwszTypeKey, const PropertyTable* pTable);
    // The child list's serializers are deleted; the children are detached
    // first.
    ~SpaceSerializer() override;

    // --- rows ---
    int32_t GetInteger(int32_t nIndex) override;
    double GetReal(int32_t nIndex) override;
    bool GetBoolean(int32_t nIndex) override;
    const char16_t* GetString(int32_t nIndex) override;
    void SetInteger(int32_t nIndex, int32_t nValue) override;
    void SetReal(int32_t nIndex, double rValue) override;
    void SetBoolean(int32_t nIndex, bool bValue) override;
    void SetString(int32_t nIndex, const char16_t* pwszText) override;
    bool ListChoices(int32_t nIndex, SSystem::SObjectArray<SSystem::SString>& choices) override;
    bool IsPropertyAvailable(int32_t nIndex) override;
    const char16_t* GetPageName(int32_t nPage) override;

    // --- the scene object ---
    const S3DScene::SpaceInfo* GetTransformRecord() override;
    S3DScene::SpaceInfo* GetTransformRecordForWrite() override;
    bool IsVisible() override;
    void SetVisible(bool bVisible) override;
    uint32_t GetObjectFlags() override;
    void SetObjectFlags(uint32_t nFlags) override;
    void SetPosition(const S3DVector& position) override;
    void RebuildMatrix() override;

    // --- tree ---
    ItemSerializer* GetParentSerializer() override;
    Composition* GetComposition() override;
    void GetTransform(S3DMatrix& matrix, S3DVector& position) override;
    int32_t GetChildCount() override;
    ItemSerializer* GetChild(int32_t nIndex) override;
    int LinkReferences(Composition* pComposition, uint32_t nFlags) override;
    void PassKeyedValue(intptr_t a, uint64_t nValue, const char16_t* pwszKey) override;
    void PassKeyedRelease(intptr_t a, const char16_t* pwszKey) override;

    // --- XML: "children" ---
    int WriteXML(DocumentContext* pContext, SSystem::SXMLDocument& element) override;
    int ReadUnknownElement(Loader* pLoader, DocumentContext* pContext, ItemSerializer* pParent,
                           SSystem::SXMLDocument& child) override;

    // --- time ---
    // The 0x10 controllers, the "space_ignore" test (mode 0), the children
    // (child spaces first, each space through its own ApplyComposition),
    // then the space's own sequencers and other controllers.
    virtual void ApplyComposition(double rTime, int32_t nMode);
    // Only the controllers without callback flag 0x10.
    void ApplyControllers(double rTime, int32_t nMode) override;

    // --- per frame: the space's update, then the controllers ---
    void Update(S3DScene::UpdateContext* pContext, uint32_t nElapsedMs) override;

    // Removes every item and child space and deletes the child list.
    virtual void ClearSpace();

    S3DScene::Space* GetTargetSpace() const { return m_pTargetSpace; }
    void SetTargetSpace(S3DScene::Space* pSpace) { m_pTargetSpace = pSpace; }
    // The serializer halves of the unnamed children (owned).
    SSystem::SPointerArray<ItemSerializer>& GetChildSerializers() { return m_childSerializers; }
    // Whether "children" skips elements whose id begins with U+0040.
    virtual bool SkipsAtIds();

    // The names of the map-source rows ("default" 0, "viewport" 1).
    static const SSystem::NamedValue kMapSources[3];

protected:
    S3DScene::Space* m_pTargetSpace;
    SSystem::SPointerArray<ItemSerializer> m_childSerializers;
};

// --------------------------------------------------------------- composition

class QGX_EXPORT S3DSceneComposer::Composition : public S3DSceneComposer::SpaceSerializer {
    VSL_DECLARE_DYNAMIC(S3DSceneComposer::Composition)
public:
    // The composition node (no rows of its own), next node the space node.
    static const PropertyTable kCompositionTable;
    // Chained jumps honoured per apply at most.
    static constexpr uint32_t kMaxChainedJumps = 64;

    Composition();
    // The items of the id table are detached from their spaces and deleted,
    // then the information record.
    ~Composition() override;

    Composition* GetComposition() override;
    CompositionInfo* GetCompositionInfo() override;
    ScriptEnvironment* GetScriptEnvironment() override;
    // The model pose library of the information record.
    S3DModelPoseLibrary* GetSharedPoseLibrary() override;
    ItemSerializer* GetParentSerializer() override;

    // --- lookups ---
    ItemSerializer* FindItem(const char16_t* pwszPath);
    S3DScene::Space* FindSpace(const char16_t* pwszPath);
    const char16_t* GetItemId(ItemSerializer* pItem) const;
    void ListItemPaths(SSystem::SObjectArray<SSystem::SString>& paths,
                       const VSLRuntimeClass* pClass, const char16_t* pwszPrefix);
    void ListItems(SSystem::SPointerArray<ItemSerializer>& items, const VSLRuntimeClass* pClass);

    // --- registration ---
    // Registers a named item (or adopts an unnamed one into the space's
    // child list), puts it into the space's target space and links it.
    // False (nothing done, the item not adopted) when the item is the
    // space itself or a space on the space's owner chain.
    bool AddItem(SpaceSerializer* pSpace, ItemSerializer* pItem, const char16_t* pwszId);
    // Registers under the unique form of the id (set as the item's id).
    // When every numbered form up to 65535 is taken the item joins the
    // composition's unnamed children instead of replacing an entry.
    void RegisterItem(const char16_t* pwszId, ItemSerializer* pItem);
    // A space outside any composition: the item joins the space's unnamed
    // children (same refusals as AddItem).
    static bool AddItemWithoutComposition(SpaceSerializer* pSpace, ItemSerializer* pItem);
    void MakeUniqueId(SSystem::SString& strId) const;
    // The sub-composition item that shows this composition (a
    // synchronised reference; null detaches).
    void SetHost(SSystem::SObject* pHost);
    SSystem::SObject* GetHost() const { return m_host.GetTarget(); }

    // --- document ---
    // Reads the document element: frame rate, styles (into the loader when
    // it is an S3DCompositionLoader), then the space's own element.
    int ReadDocument(Loader* pLoader, SSystem::SXMLDocument& element);
    int WriteDocument(SSystem::SXMLDocument& element);
    // "styles" is kept (and written back); other elements as a space's.
    int ReadUnknownElement(Loader* pLoader, DocumentContext* pContext, ItemSerializer* pParent,
                           SSystem::SXMLDocument& child) override;
    int WriteXML(DocumentContext* pContext, SSystem::SXMLDocument& element) override;
    // LinkAll of every item of the id table and of the space itself.
    int LinkAllItems();

    // --- time ---
    void ApplyComposition(double rTime, int32_t nMode) override;
    // Applies the composition at the frame, then honours posted jumps: the
    // request cleared, the target taken as the current frame and applied
    // again in seek mode (at most kMaxChainedJumps times).
    void ApplyAt(double rFrame, int32_t nMode);
    // While playing, moves the current frame on and applies it in mode 0.
    void Advance(double rFrames);

    bool IsPlaying() const { return m_bPlaying; }
    void SetPlaying(bool bPlaying) { m_bPlaying = bPlaying; }
    bool IsCommandSuppressed() const { return m_bSuppressCommands; }
    void SetCommandSuppressed(bool b) { m_bSuppressCommands = b; }
    void PostJump(double rFrame) {
        m_rJumpTarget = rFrame;
        m_bJumpRequested = true;
    }
    bool IsJumpRequested() const { return m_bJumpRequested; }
    double GetJumpTarget() const { return m_rJumpTarget; }
    void ClearJumpRequest() { m_bJumpRequested = false; }
    double GetCurrentFrame() const { return m_rCurrentFrame; }
    // Takes the frame as the current one and applies the composition at it
    // in the mode; posted jumps are left to the caller.
    void SetTime(double rFrame, int32_t nMode);
    // The definition a live copy was made from (null for others).
    Composition* GetDefinition() const { return m_pDefinition; }
    void SetDefinition(Composition* pDefinition) { m_pDefinition = pDefinition; }
    // Three per-run flag bytes, cleared when a sub-composition item creates
    // the copy.
    uint8_t* GetRunFlags() { return m_runFlags; }
    void ClearRunFlags() { m_runFlags[0] = m_runFlags[1] = m_runFlags[2] = 0; }

    Composition* GetParentComposition() const { return m_pParent; }
    void SetParentComposition(Composition* pParent) { m_pParent = pParent; }
    uint32_t GetItemCount() const { return m_items.GetLength(); }
    const char16_t* GetIdAt(uint32_t i) const;
    ItemSerializer* GetItemAt(uint32_t i) const;

    // Scales each channel of 0x00RRGGBB (and the top byte) by the factor.
    static uint32_t ScaleColor(uint32_t nColor, double rFactor);
    static void ListMaterialNames(SSystem::SObjectArray<SSystem::SString>& names,
                                  S3DMaterialLibrary* pLibrary);
    static void ListPoseNames(SSystem::SObjectArray<SSystem::SString>& names,
                              S3DModelPoseLibrary* pLibrary);
    // Makes each buffer whose view chain reaches the atlas a view of the
    // atlas at its accumulated offset; others are left.
    static void RebindViewsToAtlas(MGLImageBuffer* pAtlas,
                                   SSystem::SPointerArray<MGLImageBuffer>& buffers);

    // The item of the path's first id in the own table (no climbing).
    ItemSerializer* FindItemHere(const char16_t* pwszPath);

private:
    ItemSerializer* FindOwnItem(const char16_t* pwszId, int32_t nLength) const;
    // The composition an item shows: itself when it is one, a
    // sub-composition item's composition, else null.
    static Composition* InnerComposition(ItemSerializer* pItem);
    static bool AddToSpace(Composition* pComposition, SpaceSerializer* pSpace,
                           ItemSerializer* pItem, const char16_t* pwszId);

    SSystem::SXMLDocument* m_pStyles = nullptr;  // owned copy of "styles"

    CompositionInfo* m_pInfo;
    Composition* m_pParent = nullptr;
    SSystem::SSyncReference m_host;
    SSystem::SStrSortArray<ItemSerializer*> m_items;
    // The same entries by id for lookups (the views point at the table's
    // own names, which live as long as their entries).
    std::unordered_map<std::u16string_view, ItemSerializer*> m_index;
    bool m_bPlaying = true;
    bool m_bSuppressCommands = false;
    bool m_bJumpRequested = false;
    double m_rJumpTarget = 0.0;
    double m_rCurrentFrame = 0.0;
    Composition* m_pDefinition = nullptr;
    uint8_t m_runFlags[3] = {0, 0, 0};
};

// The loader of composition documents: a SimpleLoader with every kind
// registered so far (spaces, lights, cameras, models, compositions and the
// timeline controller) and the document's styles.
class QGX_EXPORT S3DCompositionLoader : public S3DSceneComposer::SimpleLoader {
public:
    S3DCompositionLoader();
    ~S3DCompositionLoader() override;
    // A new composition read from the document's root element; null (the
    // reports say why) when the element is not a composition.
    S3DSceneComposer::Composition* Load(SSystem::SXMLDocument& element);
};

}  // namespace MirelGL
