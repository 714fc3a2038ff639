// The multi-instance item ("multi_instance"): a list of instances (saved as
// the "instancing" text, plus those of its instance entry controllers) that
// it draws nothing of itself: in every "prerender" layer pass it moves them
// into the local space of another item, its instancing target (any item
// that implements S3DInstancingItemInterface), and adds them there, so that
// one model is drawn at instances placed by many separately moving items.
//
// S3DItemTargetPath is the target path and reference that this kind, the
// particle shooter and later kinds share: the path is looked up when it is
// set and again when the composition links its items.
#pragma once

#include <cstdint>

#include "common/composer/kinds/s3d_instancing.h"
#include "common/composer/s3d_composer_scene_items.h"
#include "common/system/s_array.h"
#include "common/system/s_object.h"
#include "common/system/s_string.h"

namespace MirelGL {

class QGX_EXPORT S3DItemTargetPath {
public:
    // With a path: the item found through the owner's composition (false
    // and the reference unchanged without a composition; false and the
    // reference emptied when the path names nothing). Without: the
    // reference emptied, true.
    bool ResolveTarget(S3DSceneComposer::ItemSerializer* pOwner);
    // Stores a path that differs from the stored one and resolves it; the
    // same path changes nothing. True when the path changed.
    bool SetPath(S3DSceneComposer::ItemSerializer* pOwner, const char16_t* pwszText);
    // What the link pass adds: with flag 2 the target resolved again, 2
    // when that fails, else 0.
    int Link(S3DSceneComposer::ItemSerializer* pOwner, uint32_t nFlags);

    SSystem::SObject* GetTarget() const { return m_target.GetTarget(); }
    const char16_t* GetPath() const { return m_strPath.GetText(); }
    // How many times the path was looked up in a composition.
    uint32_t GetLookupCount() const { return m_nLookups; }

    SSystem::SString m_strPath;
    SSystem::SSyncReference m_target;

private:
    uint32_t m_nLookups = 0;
};

class QGX_EXPORT S3DMultiInstanceSerializer : public S3DSceneComposer::ItemBasicSerializer {
    VSL_DECLARE_DYNAMIC(S3DMultiInstanceSerializer)
public:
    using S3DScene::Item::operator new;
    using S3DScene::Item::operator delete;

    enum MultiInstanceProperty : int32_t { propInstancingTarget = 18, propInstancing = 19 };
    // Rows 18 and 19, next node the "item_class" node.
    static const PropertyTable kMultiInstanceTable;

    S3DMultiInstanceSerializer();
    ~S3DMultiInstanceSerializer() override;

    const char16_t* GetString(int32_t nIndex) override;
    void SetString(int32_t nIndex, const char16_t* pwszText) override;
    // 19: the binary form of the instance list.
    uint32_t GetValue(void* pBuffer, uint32_t nSize, int32_t nIndex) override;
    uint32_t SetValue(int32_t nIndex, const void* pBuffer, uint32_t nSize) override;
    bool ListChoices(int32_t nIndex, SSystem::SObjectArray<SSystem::SString>& choices) override;
    bool IsPropertyAvailable(int32_t nIndex) override;
    const char16_t* GetPageName(int32_t nPage) override;
    int LinkReferences(S3DSceneComposer::Composition* pComposition, uint32_t nFlags) override;

    // The pre-render step: the added instances of the last frame go.
    void Prepare(S3DScene* pRenderer) override;
    // The controllers, then in the "prerender" layer (visible items only)
    // the instances handed to the target.
    void OnLayerPass(S3DScene* pRenderer, int32_t nLayer) override;

    bool ResolveTarget() { return m_targetPath.ResolveTarget(this); }
    S3DItemTargetPath& GetTargetPath() { return m_targetPath; }
    S3DInstancingData& GetInstancingData() { return m_data; }
    uint32_t GetTransformedCount() const { return m_nTransformed; }
    const S3DInstanceMatrix* GetTransformedMatrices() const { return m_matrices.GetData(); }

private:
    S3DItemTargetPath m_targetPath;
    SSystem::SArray<S3DInstanceMatrix> m_matrices;
    SSystem::SArray<S3DInstanceColorPair> m_colors;
    uint32_t m_nTransformed = 0;
    S3DInstancingData m_data;
};

}  // namespace MirelGL
