// S3DSceneComposer::ItemSerializer: the composer half of every composer
// item and space. It holds the item's property table (a chain of static
// nodes, one per class), one optional sequencer per property, the attached
// controllers, the id and style reference and the XML elements it did not
// understand. It reads and writes the item's element, applies the
// composition time (sequencers, then controllers), runs the controllers
// each frame and passes its item's scene events to the controllers that
// asked for them.
//
// S3DSceneComposer::Loader is what the readers need of the composition
// reader: items and controllers made by type key, the style table and the
// error report. SimpleLoader is a plain implementation with factories
// registered by key, a style table sorted by name and a list of reports.
#pragma once

#include <cstdint>
#include <vector>

#include "common/composer/s3d_composer_controller.h"
#include "common/composer/s3d_composer_parameter.h"
#include "common/composer/s3d_composer_playback_record.h"
#include "common/composer/s3d_composer_sequencer.h"
#include "common/scene/s3d_scene.h"
#include "common/system/s_array.h"
#include "common/system/s_string.h"
#include "common/system/s_xml_document.h"

namespace MirelGL {

class QGX_EXPORT S3DSceneComposer::Loader {
public:
    virtual ~Loader();
    // A new item serializer or controller of the kind (owned by the
    // caller), or null when the key names none.
    virtual ItemSerializer* CreateItem(const char16_t* pwszTypeKey) = 0;
    virtual Controller* CreateController(const char16_t* pwszTypeKey) = 0;
    // The element of the style of that name (exact), or null.
    virtual SSystem::SXMLDocument* FindStyle(const char16_t* pwszName) = 0;
    virtual void ReportError(const char16_t* pwszMessage) = 0;
};

class QGX_EXPORT S3DSceneComposer::SimpleLoader : public S3DSceneComposer::Loader {
public:
    using ItemFactory = ItemSerializer* (*)();
    using ControllerFactory = Controller* (*)();

    SimpleLoader();
    SimpleLoader(const SimpleLoader&) = delete;
    SimpleLoader& operator=(const SimpleLoader&) = delete;
    ~SimpleLoader() override;

    ItemSerializer* CreateItem(const char16_t* pwszTypeKey) override;
    Controller* CreateController(const char16_t* pwszTypeKey) override;
    SSystem::SXMLDocument* FindStyle(const char16_t* pwszName) override;
    void ReportError(const char16_t* pwszMessage) override;

    // The factory of a key (a later one replaces an earlier one).
    void RegisterItem(const char16_t* pwszTypeKey, ItemFactory pfnCreate);
    void RegisterController(const char16_t* pwszTypeKey, ControllerFactory pfnCreate);
    // Adds a copy of the element as the style of that name, in name order
    // (a style of the same name is replaced).
    void AddStyle(const char16_t* pwszName, const SSystem::SXMLDocument& element);
    uint32_t GetStyleCount() const { return static_cast<uint32_t>(m_styles.size()); }
    const char16_t* GetStyleName(uint32_t i) const;
    // The reports, in order.
    uint32_t GetErrorCount() const { return static_cast<uint32_t>(m_errors.size()); }
    const char16_t* GetError(uint32_t i) const;

private:
    struct ItemEntry {
        SSystem::SString m_strKey;
        ItemFactory m_pfnCreate;
    };
    struct ControllerEntry {
        SSystem::SString m_strKey;
        ControllerFactory m_pfnCreate;
    };
    struct StyleEntry {
        SSystem::SString m_strName;
        SSystem::SXMLDocument* m_pElement;  // owned
    };
    std::vector<ItemEntry> m_items;
    std::vector<ControllerEntry> m_controllers;
    std::vector<StyleEntry> m_styles;
    std::vector<SSystem::SString> m_errors;
};

class QGX_EXPORT S3DSceneComposer::ItemSerializer : public S3DSceneComposer::ParameterProperty,
                                                    public S3DScene::ItemEventListener {
    VSL_DECLARE_DYNAMIC(S3DSceneComposer::ItemSerializer)
public:
    // One static node per class that publishes rows: its rows follow those
    // of every node after it (the base classes').
    struct PropertyTable {
        const PropertyTable* m_pNext;
        uint32_t m_nCount;
        const PropertyRow* m_pRows;
    };

    ItemSerializer(const char16_t* pwszTypeKey, const PropertyTable* pTable);
    ItemSerializer(const ItemSerializer&) = delete;
    ItemSerializer& operator=(const ItemSerializer&) = delete;
    // Deletes the preserved elements, the controllers (without OnDetach)
    // and the sequencers.
    ~ItemSerializer() override;

    // --- values by the table's type codes ---
    uint32_t GetValue(void* pBuffer, uint32_t nSize, int32_t nIndex) override;
    uint32_t SetValue(int32_t nIndex, const void* pBuffer, uint32_t nSize) override;
    const char16_t* GetName() override;
    void SetName(const char16_t* pwszName) override;
    int32_t GetPropertyCount() override;
    const char16_t* GetPropertyKey(int32_t nIndex) override;
    const char16_t* GetPropertyLabel(int32_t nIndex) override;
    const char16_t* GetPropertyDescription(int32_t nIndex) override;
    // Walks the chain from the most derived node: a key repeated in a
    // derived node hides the inherited row.
    int32_t FindProperty(const char16_t* pwszKey) override;
    int32_t GetPropertyType(int32_t nIndex) override;
    uint32_t GetPropertyFlags(int32_t nIndex) override;
    bool GetPropertyRange(int32_t nIndex, double& rMinimum, double& rMaximum) override;
    Sequencer* GetSequencer(int32_t nIndex) override;
    Sequencer* GetOrCreateSequencer(int32_t nIndex) override;
    void RemoveSequencer(int32_t nIndex) override;
    // The shared pose library of the composition, asked up the owner
    // chain (the composition's own serializer answers it); null without.
    S3DModelPoseLibrary* GetSharedPoseLibrary() override;

    // --- XML ---
    // "ref_style" first (its body through the loader's style table; an
    // undefined style is reported and gives 1, nothing read), then the
    // element's body.
    virtual int ReadXML(Loader* pLoader, DocumentContext* pContext, ItemSerializer* pParent,
                        SSystem::SXMLDocument& element);
    virtual int ReadBody(Loader* pLoader, DocumentContext* pContext, ItemSerializer* pParent,
                         SSystem::SXMLDocument& element);
    // Keeps a copy of the child; 0.
    virtual int ReadUnknownElement(Loader* pLoader, DocumentContext* pContext,
                                   ItemSerializer* pParent, SSystem::SXMLDocument& child);
    // One controller per child (skipped when the loader makes none,
    // deleted again when its read fails); 0.
    virtual int ReadControllers(Loader* pLoader, DocumentContext* pContext, ItemSerializer* pParent,
                                SSystem::SXMLDocument& element);
    // The available rows, "controllers", the preserved copies, "id"; the
    // element's name last. 0.
    virtual int WriteXML(DocumentContext* pContext, SSystem::SXMLDocument& element);

    // --- time ---
    virtual void ApplyInitial();
    // Every sequencer at the time (none skipped; codes 12 to 15 are not
    // applied), then ApplyControllers.
    virtual void ApplySequencers(double rTime, int32_t nMode);
    virtual const char16_t* GetStyleReference();
    virtual const char16_t* GetTypeKey();
    virtual Sequencer* NewSequencer(int32_t nType);

    // --- controllers ---
    virtual int32_t GetControllerCount();
    virtual int32_t FindControllerIndex(const char16_t* pwszName);
    virtual int32_t IndexOfController(Controller* pController);
    virtual Controller* GetController(int32_t nIndex);
    virtual Controller* FindController(const char16_t* pwszName);
    // Sets the owner, appends, calls OnAttach; the index.
    virtual int32_t AddController(Controller* pController);
    virtual int32_t InsertController(int32_t nIndex, Controller* pController);
    // OnDetach, then removed and deleted; 1 out of range, else 0.
    virtual int DeleteController(int32_t nIndex);
    virtual int DeleteControllerByName(const char16_t* pwszName);
    // Removed without deleting: OnDetach, owner cleared, handed back; null
    // out of range.
    virtual Controller* DetachController(int32_t nIndex);
    virtual Controller* DetachControllerByName(const char16_t* pwszName);
    virtual void NotifyControllerAttached(Controller* pController);
    virtual void NotifyControllerDetached(Controller* pController);

    // --- owner chain (null here; kinds answer) ---
    virtual ItemSerializer* GetParentSerializer();
    virtual Composition* GetComposition();
    virtual CompositionInfo* GetCompositionInfo();
    virtual ScriptEnvironment* GetScriptEnvironment();
    virtual S3DScene* GetSceneContext();
    // The composition a sub-composition item shows (null here and for
    // every other kind).
    virtual Composition* GetShownComposition();

    // --- transforms and children ---
    // The item's world transform; identity and zero here.
    virtual void GetTransform(S3DMatrix& matrix, S3DVector& position);
    // (A, a) expressed in this item's frame. An own transform that is
    // singular or not finite counts as the identity (and a position that
    // is not finite as zero), so the result stays finite.
    virtual void ToLocalTransform(S3DMatrix& matrixOut, S3DVector& positionOut,
                                  const S3DMatrix& matrix, const S3DVector& position);
    virtual void GetRelativeTransform(S3DMatrix& matrixOut, S3DVector& positionOut,
                                      ItemSerializer* pOther);
    virtual int32_t GetChildCount();
    virtual ItemSerializer* GetChild(int32_t nIndex);
    virtual int32_t IndexOfChild(ItemSerializer* pChild);

    // --- poses ---
    virtual void ParsePoseReference(PoseValue& pose, const char16_t* pwszText);
    virtual void FormatPoseReference(SSystem::SString& strOut, const PoseValue& pose);
    // The pose sequencers' own poses in property order, then the shared
    // library.
    virtual S3DModelPose* FindPose(const char16_t* pwszName);
    virtual bool GetPoseName(SSystem::SString& strOut, const S3DModelPose* pPose);

    // --- links and keyed values ---
    virtual int LinkAll(Composition* pComposition);
    // The OR of every controller's and every sequencer's result.
    virtual int LinkReferences(Composition* pComposition, uint32_t nFlags);
    virtual void PassKeyedValue(intptr_t a, uint64_t nValue, const char16_t* pwszKey);
    virtual void PassKeyedRelease(intptr_t a, const char16_t* pwszKey);

    // --- per frame ---
    // Every controller's Update, combining their flags and masks; the
    // controller count.
    virtual int32_t UpdateControllers(S3DScene::UpdateContext* pContext, uint32_t nElapsedMs);
    // Every controller's ApplySequencers, combining their flags and masks.
    virtual void ApplyControllers(double rTime, int32_t nMode);

    // --- the item's events, passed to the controllers that asked ---
    // The dispatchers walk a snapshot of the list: a controller deleted or
    // detached during the walk is not called (nor read) again.
    void DispatchNotify(S3DResourceCollector* pCollector, intptr_t nParameter);
    void DispatchLayerPass(S3DScene* pScene, int32_t nLayer);
    void DispatchCollision(S3DScene* pScene, S3DRenderBufferInterface* pCollision);
    void DispatchRender(S3DScene* pScene, S3DRenderContextInterface* pContext, uint32_t a,
                        uint32_t b);
    void DispatchBeforeDraw(S3DScene* pScene, S3DRenderContextInterface* pContext, uint32_t a,
                            uint32_t b);
    void DispatchAfterDraw(S3DScene* pScene, S3DRenderContextInterface* pContext, uint32_t a,
                           uint32_t b);
    // S3DScene::ItemEventListener: the six dispatchers.
    void OnResources(S3DResourceCollector* pCollector, intptr_t nParameter) override;
    void OnLayerPass(S3DScene* pScene, int32_t nLayer) override;
    void OnCollision(S3DScene* pScene, S3DRenderBufferInterface* pCollision) override;
    void OnRender(S3DScene* pScene, S3DRenderContextInterface* pContext, uint32_t a,
                  uint32_t b) override;
    void OnBeforeDraw(S3DScene* pScene, S3DRenderContextInterface* pContext, uint32_t a,
                      uint32_t b) override;
    void OnAfterDraw(S3DScene* pScene, S3DRenderContextInterface* pContext, uint32_t a,
                     uint32_t b) override;

    uint32_t GetCombinedCallbackFlags() const { return m_nCombinedFlags; }
    uint32_t GetCombinedLayerMask() const { return m_nCombinedMask; }
    const PropertyTable* GetPropertyTable() const { return m_pTable; }
    uint32_t GetPreservedCount() const { return m_preserved.GetLength(); }
    // ApplySequencers evaluates the common sequencer kinds from a flat
    // record of their keys (on by default); off, every sequencer evaluates
    // itself. The values are the same either way.
    void SetPlaybackRecordEnabled(bool bEnabled) {
        m_bPlaybackRecord = bEnabled;
        m_playback.Clear();
    }

    // The error text of an undefined style (followed by its name).
    static const char16_t* const kUndefinedStyleMessage;

protected:
    // The row of an index over the chain, null out of range.
    const PropertyRow* RowAt(int32_t nIndex) const;
    // Makes the node the table's head and counts the rows of its chain
    // again (for kinds whose rows grow at run time).
    void SetPropertyTable(const PropertyTable* pTable);

    // what every frame reads first, the texts after
    const char16_t* m_pwszTypeKey;
    const PropertyTable* m_pTable;
    S3DComposerSequencerList m_sequencers;
    SSystem::SPointerArray<Controller> m_controllers;
    SSystem::SObjectArray<SSystem::SXMLDocument> m_preserved;
    uint32_t m_nCombinedFlags = 0;
    uint32_t m_nCombinedMask = 0;
    SSystem::SString m_strId;
    SSystem::SString m_strStyle;

private:
    // A snapshot of the controller list during a walk; removals clear the
    // places of the walks in progress.
    struct ControllerWalk {
        explicit ControllerWalk(ItemSerializer& owner)
            : m_owner(owner),
              m_pOuter(owner.m_pWalks),
              m_pList(m_local),
              m_nCount(owner.m_controllers.GetLength()) {
            if (m_nCount > 8) {
                TakeHeap();
            } else {
                Controller* const* p = owner.m_controllers.GetData();
                for (uint32_t i = 0; i < m_nCount; ++i) {
                    m_local[i] = p[i];
                }
            }
            owner.m_pWalks = this;
        }
        ~ControllerWalk() { m_owner.m_pWalks = m_pOuter; }
        // The snapshot of a list longer than the places kept inline.
        void TakeHeap();
        ControllerWalk(const ControllerWalk&) = delete;
        ControllerWalk& operator=(const ControllerWalk&) = delete;
        uint32_t GetCount() const { return m_nCount; }
        Controller* At(uint32_t i) const { return m_pList[i]; }

        ItemSerializer& m_owner;
        ControllerWalk* m_pOuter;
        Controller* m_local[8];
        std::vector<Controller*> m_heap;
        Controller** m_pList;
        uint32_t m_nCount;
    };
    void ForgetInWalks(Controller* pController);
    // Calls fn on every controller of the walk whose callback flags hold
    // nFlag; nothing when no controller asks for it.
    template <class Fn>
    void WalkControllersWith(uint32_t nFlag, Fn fn) {
        if ((m_nCombinedFlags & nFlag) == 0) {
            return;
        }
        ControllerWalk walk(*this);
        for (uint32_t i = 0; i < walk.GetCount(); ++i) {
            Controller* p = walk.At(i);
            if (p != nullptr && (p->GetCallbackFlags() & nFlag) != 0) {
                fn(p);
            }
        }
    }
    // The layer the scene is drawing, 0 without a scene.
    static int32_t CurrentLayerOf(S3DScene* pScene);

    ControllerWalk* m_pWalks = nullptr;
    uint32_t m_nPropertyCount;
    // Counts the sequencers GetOrCreateSequencer put in the list, so that
    // ApplySequencers sees one a setter added during the walk.
    uint32_t m_nSequencersAdded = 0;
    bool m_bPlaybackRecord = true;
    S3DComposerPlaybackRecord m_playback;
    // the table the record's types were read from
    const PropertyTable* m_pPlaybackTable = nullptr;
    // The list's change count and the rows visited when the record last
    // described the list.
    uint64_t m_nPlaybackChanges = ~uint64_t{0};
    uint32_t m_nPlaybackRows = 0;
    // whether the table's chain had at most 16 nodes then
    bool m_bPlaybackChainFits = false;
};

}  // namespace MirelGL
