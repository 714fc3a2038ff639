// S3DSceneComposer::Controller: a named piece of behaviour attached to one
// composer item. It owns a list of property rows (appended by each kind in
// its constructor), one optional sequencer per property and the XML
// elements it did not understand; it reads and writes its own element,
// applies its sequencers at a frame time and declares the hooks through
// which its item drives it and passes scene events on.
#pragma once

#include <cstdint>

#include "common/composer/s3d_composer_parameter.h"
#include "common/composer/s3d_composer_playback_record.h"
#include "common/composer/s3d_composer_sequencer.h"
#include "common/scene/s3d_scene.h"
#include "common/system/s_array.h"
#include "common/system/s_string.h"
#include "common/system/s_xml_document.h"

namespace MirelGL {

class S3DResourceCollector;
class S3DRenderBufferInterface;
class S3DRenderContextInterface;

class QGX_EXPORT S3DSceneComposer::Controller : public S3DSceneComposer::ParameterProperty {
    VSL_DECLARE_DYNAMIC(S3DSceneComposer::Controller)
public:
    // Events a controller asks its item for (the callback flags).
    enum CallbackFlag : uint32_t {
        callbackLayerPass = 0x01,       // OnLayerPass
        callbackCollision = 0x02,       // OnCollisionRender
        callbackRender = 0x04,          // OnRender
        callbackDraw = 0x08,            // OnBeforeDraw and OnAfterDraw
        callbackBeforeChildren = 0x10,  // on a space: applied before its children
    };

    // The type key names the kind and its XML element; it is not copied.
    explicit Controller(const char16_t* pwszTypeKey);
    Controller(const Controller&) = delete;
    Controller& operator=(const Controller&) = delete;
    // Deletes the preserved elements and the sequencers.
    ~Controller() override;

    // --- typed values: the property's sequencer default (index -1) ---
    S3DMatrix GetMatrix(int32_t nIndex) override;
    S3DVector GetVector(int32_t nIndex) override;
    double GetReal(int32_t nIndex) override;
    int32_t GetInteger(int32_t nIndex) override;
    bool GetBoolean(int32_t nIndex) override;
    const char16_t* GetString(int32_t nIndex) override;
    PoseValue GetPose(int32_t nIndex) override;
    uint32_t GetValue(void* pBuffer, uint32_t nSize, int32_t nIndex) override;
    void SetMatrix(int32_t nIndex, const S3DMatrix& matrix) override;
    void SetVector(int32_t nIndex, const S3DVector& vector) override;
    void SetReal(int32_t nIndex, double rValue) override;
    void SetInteger(int32_t nIndex, int32_t nValue) override;
    void SetBoolean(int32_t nIndex, bool bValue) override;
    void SetString(int32_t nIndex, const char16_t* pwszText) override;
    void SetPose(int32_t nIndex, const PoseValue& pose) override;
    uint32_t SetValue(int32_t nIndex, const void* pBuffer, uint32_t nSize) override;
    bool ListChoices(int32_t nIndex, SSystem::SObjectArray<SSystem::SString>& choices) override;

    // --- the property table over the row list ---
    const char16_t* GetName() override;
    void SetName(const char16_t* pwszName) override;
    int32_t GetPropertyCount() override;
    const char16_t* GetPropertyKey(int32_t nIndex) override;
    const char16_t* GetPropertyLabel(int32_t nIndex) override;
    const char16_t* GetPropertyDescription(int32_t nIndex) override;
    // Exact comparison, first match; a row without key matches a null or
    // empty key.
    int32_t FindProperty(const char16_t* pwszKey) override;
    int32_t GetPropertyType(int32_t nIndex) override;
    uint32_t GetPropertyFlags(int32_t nIndex) override;
    bool GetPropertyRange(int32_t nIndex, double& rMinimum, double& rMaximum) override;
    bool IsPropertyAvailable(int32_t nIndex) override;
    const char16_t* GetPageName(int32_t nPage) override;
    Sequencer* GetSequencer(int32_t nIndex) override;
    // Made by NewSequencer for the row's type and adopted (SetOwner); null
    // beyond the rows and for kinds without sequencer.
    Sequencer* GetOrCreateSequencer(int32_t nIndex) override;
    void RemoveSequencer(int32_t nIndex) override;
    // The owner item's, null without owner.
    S3DModelPoseLibrary* GetSharedPoseLibrary() override;

    // --- the controller's own operations ---
    // Reads the element: "id", the property children (value, sequencer)
    // and the unknown children, kept. The first failing sequencer read
    // gives the result.
    virtual int ReadXML(Loader* pLoader, DocumentContext* pContext, SSystem::SXMLDocument& element);
    // Writes the element: name, "id", every row, the preserved copies. 0.
    virtual int WriteXML(DocumentContext* pContext, SSystem::SXMLDocument& element);
    virtual const char16_t* GetTypeKey();
    virtual Sequencer* NewSequencer(int32_t nType);
    // The OR of the sequencers' results.
    virtual int LinkReferences(Composition* pComposition, ItemSerializer* pItem, uint32_t nFlags);
    virtual void OnKeyedValue(intptr_t a, ItemSerializer* pItem, uint64_t nValue,
                              const char16_t* pwszKey);
    virtual void OnKeyedRelease(intptr_t a, ItemSerializer* pItem, const char16_t* pwszKey);
    // Once a frame with the time since the previous update.
    virtual void Update(S3DScene::UpdateContext* pContext, ItemSerializer* pItem,
                        uint32_t nElapsedMs);
    // Evaluates the sequencers at the time into the typed setters (mode 0
    // skips sequencers without keys; codes 12 to 15 are not applied).
    virtual void ApplySequencers(ItemSerializer* pItem, double rTime, int32_t nMode);
    virtual void OnItemNotify(S3DResourceCollector* pCollector, intptr_t nParameter);
    virtual void OnLayerPass(S3DScene* pScene, int32_t nLayer, ItemSerializer* pItem);
    virtual void OnCollisionRender(S3DScene* pScene, ItemSerializer* pItem,
                                   S3DRenderBufferInterface* pCollision);
    virtual void OnRender(S3DScene* pScene, int32_t nLayer, ItemSerializer* pItem,
                          S3DRenderContextInterface* pContext, uint32_t a, uint32_t b);
    virtual void OnBeforeDraw(S3DScene* pScene, int32_t nLayer, ItemSerializer* pItem,
                              S3DRenderContextInterface* pContext, uint32_t a, uint32_t b);
    virtual void OnAfterDraw(S3DScene* pScene, int32_t nLayer, ItemSerializer* pItem,
                             S3DRenderContextInterface* pContext, uint32_t a, uint32_t b);
    virtual void OnAttach(ItemSerializer* pItem);
    virtual void OnDetach(ItemSerializer* pItem);

    // Appends a row; its index.
    int32_t AppendProperty(const char16_t* pwszKey, int32_t nType, uint32_t nFlags,
                           const char16_t* pwszLabel, const char16_t* pwszDescription,
                           double rMinimum, double rMaximum);

    ItemSerializer* GetOwner() const { return m_pOwner; }
    void SetOwner(ItemSerializer* pOwner) { m_pOwner = pOwner; }
    uint32_t GetCallbackFlags() const { return m_nCallbackFlags; }
    void SetCallbackFlags(uint32_t nFlags) { m_nCallbackFlags = nFlags; }
    uint32_t GetLayerMask() const { return m_nLayerMask; }
    void SetLayerMask(uint32_t nMask) { m_nLayerMask = nMask; }
    uint32_t GetPreservedCount() const { return m_preserved.GetLength(); }
    // ApplySequencers evaluates the common sequencer kinds from a flat
    // record of their keys (on by default); off, every sequencer evaluates
    // itself. The values are the same either way.
    void SetPlaybackRecordEnabled(bool bEnabled) {
        m_bPlaybackRecord = bEnabled;
        m_playback.Clear();
    }
    SSystem::SXMLDocument* GetPreserved(uint32_t i) const { return m_preserved.GetAt(i); }

    // Evaluates one sequencer at the time by the type code and stores the
    // value through the target's typed setter for the index (codes 0 to
    // 11; 12 to 15 are not applied).
    static void ApplySequencerValue(Parameter& target, int32_t nIndex, Sequencer& sequencer,
                                    int32_t nType, double rTime, int32_t nMode);

protected:
    // what every frame reads together first, the rest after
    uint32_t m_nCallbackFlags = 0;
    uint32_t m_nLayerMask = 0;
    SSystem::SArray<PropertyRow> m_rows;
    S3DComposerSequencerList m_sequencers;

private:
    bool m_bPlaybackRecord = true;
    S3DComposerPlaybackRecord m_playback;
    // the list's change count when the record last described the list
    uint64_t m_nPlaybackChanges = ~uint64_t{0};

protected:
    const char16_t* m_pwszTypeKey;
    ItemSerializer* m_pOwner = nullptr;
    SSystem::SString m_strId;
    SSystem::SObjectArray<SSystem::SXMLDocument> m_preserved;

private:
    const PropertyRow* RowAt(int32_t nIndex) const;
};

// Helpers the XML readers and writers of controllers and items share.
namespace S3DComposerXml {
// A new element of that name (owned by the caller).
QGX_EXPORT SSystem::SXMLDocument* NewElement(const char16_t* pwszTag);
}  // namespace S3DComposerXml

}  // namespace MirelGL
