// The sub-composition item ("sub_composition"): shows another composition
// of the document (or of its imports), found by name, inside the scene.
// One live copy (the main instance) plays in step with the item; further
// copies are made each frame for the instances that entry controllers,
// multi-instance items and particle emitters add, and are recycled through
// a pool of spares.
//
// Every incoming instance record is kept in the item's local space:
// instancing producers give local matrices already and particle positions
// are turned with GetWorldToLocal on arrival. PrepareDraw places each copy
// at (the item's world transform) x record, so instances follow the item
// when it moves or turns. The main instance is placed at the item's world
// transform.
#pragma once

#include <cstdint>

#include "common/composer/kinds/s3d_instancing.h"
#include "common/composer/kinds/s3d_particle_serializer.h"
#include "common/composer/s3d_composer_scene_items.h"
#include "common/system/s_array.h"
#include "common/system/s_object.h"
#include "common/system/s_string.h"

namespace MirelGL {

class QGX_EXPORT S3DSubCompositionSerializer : public S3DSceneComposer::ItemBasicSerializer,
                                               public S3DParticleSerializer::RenderTarget,
                                               public S3DInstancingItemInterface {
    VSL_DECLARE_DYNAMIC(S3DSubCompositionSerializer)
public:
    using S3DScene::Item::operator new;
    using S3DScene::Item::operator delete;

    enum SubCompositionProperty : int32_t {
        propRefComposition = 18,
        propCompVisible,
        propTimemapMethod,
        propTimemapLoop,
        propTimemapOffset,
        propTimemapFrame,
    };
    enum TimeMapMethod : int32_t { methodFrame = 0, methodTimer = 1, methodTimemap = 2 };
    // Rows 18 to 23, next node the "item_class" node.
    static const PropertyTable kSubCompositionTable;
    // The method names in index order.
    static const char16_t* const kMethodNames[3];

    // A keyed value passed to the item and not released yet.
    struct KeyedValue {
        uint64_t nValue;
        SSystem::SString strKey;
        intptr_t a;
    };

    S3DSubCompositionSerializer();
    ~S3DSubCompositionSerializer() override;

    // --- rows ---
    double GetReal(int32_t nIndex) override;
    void SetReal(int32_t nIndex, double rValue) override;
    bool GetBoolean(int32_t nIndex) override;
    void SetBoolean(int32_t nIndex, bool bValue) override;
    const char16_t* GetString(int32_t nIndex) override;
    void SetString(int32_t nIndex, const char16_t* pwszText) override;
    bool ListChoices(int32_t nIndex, SSystem::SObjectArray<SSystem::SString>& choices) override;
    bool IsPropertyAvailable(int32_t nIndex) override;
    const char16_t* GetPageName(int32_t nPage) override;

    // --- serializer ---
    // With flag 4 the copies are made again (each linked once, by its
    // making); 1 in the result when the document's budget refused one.
    int LinkReferences(S3DSceneComposer::Composition* pComposition, uint32_t nFlags) override;
    void ApplySequencers(double rTime, int32_t nMode) override;
    void PassKeyedValue(intptr_t a, uint64_t nValue, const char16_t* pwszKey) override;
    void PassKeyedRelease(intptr_t a, const char16_t* pwszKey) override;
    // The main instance: FindItem continues in it.
    S3DSceneComposer::Composition* GetShownComposition() override;

    // --- scene item ---
    void Update(S3DScene::UpdateContext* pContext, uint32_t nElapsedMs) override;
    // The per-frame placement of the instances (see the file comment).
    void Prepare(S3DScene* pRenderer) override;
    void OnLayerPass(S3DScene* pScene, int32_t nLayer) override;
    void OnCollision(S3DScene* pScene, S3DRenderBufferInterface* pCollision) override;
    void OnRender(S3DScene* pScene, S3DRenderContextInterface* pContext, uint32_t a,
                  uint32_t b) override;

    // --- instancing target ---
    int AddInstances(const S3DInstanceMatrix* pMatrices, const S3DInstanceColorPair* pColors,
                     uint32_t nCount, SSystem::SObject* pOwner) override;

    // --- particle render target ---
    bool GetAnimationLength(double& rLength) override;
    int GetFrameCount() override;
    // The inverse of the item's world transform.
    void GetWorldToLocal(S3DMatrix& matrix, S3DVector& translation) override;
    void AddParticles(uint32_t nCount, const S3DParticleVector4* pPositions,
                      const uint32_t* pFrames, const S3DInstanceColorPair* pColors,
                      const float* pSizes, const S3DParticleVector4* pOrientations) override;
    bool WantsMatrices() override { return true; }
    void AddParticleMatrices(uint32_t nCount, const S3DParticleVector4* pPositions,
                             const S3DParticleIndexRecord* pIndices, const uint32_t* pFrames,
                             const S3DInstanceColorPair* pColors,
                             const S3DParticleMatrix* pMatrices) override;

    // --- the sub-composition ---
    // Stores the name; a new definition deletes every instance (their keyed
    // values released first) and, when shown, obtains a main instance at
    // the play time.
    void SetComposition(S3DSceneComposer::Composition* pDefinition, const char16_t* pwszName);
    // Hiding moves the main instance to the pool; showing takes one back.
    void SetCompositionVisible(bool bVisible);
    // A spare from the pool, or a new copy of the definition made by the
    // composition's information record (hosted by this item, initial values
    // applied, the remembered keyed values passed on). Null without a
    // definition, composition or record, when the definition is already
    // shown on this item's chain of host compositions, and when the
    // document's budget holds no more live copies.
    S3DSceneComposer::Composition* ObtainInstance();
    // Moves an instance to the play time with looping or clamping, then
    // honours posted jumps at once (at most Composition::kMaxChainedJumps).
    void SetInstanceTime(S3DSceneComposer::Composition* pInstance, double rTime, int32_t nMode);
    // The definition of a name: the composition's own record and imports,
    // then those of the compositions above it.
    S3DSceneComposer::Composition* FindDefinition(const char16_t* pwszName);

    S3DSceneComposer::Composition* GetDefinition() const { return m_pDefinition; }
    S3DSceneComposer::Composition* GetMainInstance() const { return m_pMain; }
    uint32_t GetInstanceCount() const { return m_instances.GetLength(); }
    S3DSceneComposer::Composition* GetInstance(uint32_t i) const { return m_instances.GetAt(i); }
    uint32_t GetSpareCount() const { return m_pool.GetLength(); }
    uint32_t GetAddedCount() const { return m_addedMatrices.GetLength(); }
    const S3DInstanceMatrix* GetAddedMatrices() const { return m_addedMatrices.GetData(); }
    const uint32_t* GetAddedFrames() const { return m_addedFrames.GetData(); }
    double GetPlayTime() const { return m_rPlayTime; }
    int32_t GetMethod() const { return m_nMethod; }
    uint32_t GetKeyedValueCount() const { return m_keyed.GetLength(); }
    // How many copies were made from the definition.
    uint32_t GetCreatedCount() const { return m_nCreated; }

private:
    void ReleaseKeyedValues(S3DSceneComposer::Composition* pInstance);
    // The refusals of live copies that the document's budget has made.
    uint64_t BudgetRefusals();
    bool IsOnHostChain(S3DSceneComposer::Composition* pDefinition);
    void AppendAdded(const float* p3x3RowMajor, float tx, float ty, float tz,
                     const S3DInstanceColorPair* pColor, uint32_t nFrame);

    SSystem::SString m_strName;
    S3DSceneComposer::Composition* m_pDefinition = nullptr;
    double m_rPlayTime = 0.0;
    double m_rFrameOffset = 0.0;
    double m_rLastParentTime = 0.0;
    int32_t m_nMethod = methodFrame;
    bool m_bCompositionVisible = true;
    bool m_bLoop = false;
    S3DSceneComposer::Composition* m_pMain = nullptr;
    SSystem::SPointerArray<S3DSceneComposer::Composition> m_instances;
    SSystem::SPointerArray<S3DSceneComposer::Composition> m_pool;
    SSystem::SArray<S3DInstanceMatrix> m_addedMatrices;
    SSystem::SArray<S3DInstanceColorPair> m_addedColors;
    SSystem::SArray<uint32_t> m_addedFrames;
    S3DVector m_lastWorldPosition;
    SSystem::SPointerArray<KeyedValue> m_keyed;
    uint32_t m_nCreated = 0;
};

}  // namespace MirelGL
