// The indirect mesh builder ("mesh_indirect"): a scene item that draws
// nothing itself. The mesh controllers attached to it build their meshes
// into another item, the mesh buffer item named by "mesh_target", placed
// where the builder stands: the builder's position, orientation and zoom
// relative to the mesh buffer item become the transformation of the meshes
// it adds. Several builders can feed one mesh buffer item, so one vertex
// buffer (one draw call, one material) collects procedural meshes from many
// places in the scene.
//
// The builder adds only to a target in "dynamic" mode (the only mode that
// refills its buffer before every "prerender" pass), only while it is
// visible, and only in the "prerender" layer pass; its controllers still
// receive every layer pass.
#pragma once

#include <cstdint>

#include "common/composer/s3d_composer_scene_items.h"
#include "common/system/s_object.h"
#include "common/system/s_string.h"

namespace MirelGL {

class S3DMeshBufferItemSerializer;

class QGX_EXPORT S3DIndirectMeshBuilderSerializer : public S3DSceneComposer::ItemBasicSerializer {
    VSL_DECLARE_DYNAMIC(S3DIndirectMeshBuilderSerializer)
public:
    using S3DScene::Item::operator new;
    using S3DScene::Item::operator delete;

    enum IndirectMeshProperty : int32_t { propMeshTarget = 18 };
    // Row 18, next node the "item_class" node.
    static const PropertyTable kIndirectMeshTable;

    S3DIndirectMeshBuilderSerializer();
    // Releases the target reference.
    ~S3DIndirectMeshBuilderSerializer() override;

    // 18: the target path ("" when none).
    const char16_t* GetString(int32_t nIndex) override;
    // 18: a text other than the stored path is stored and resolved; the
    // same text changes nothing.
    void SetString(int32_t nIndex, const char16_t* pwszText) override;
    // 18: the paths of the composition's mesh buffer items; true.
    bool ListChoices(int32_t nIndex, SSystem::SObjectArray<SSystem::SString>& choices) override;
    bool IsPropertyAvailable(int32_t nIndex) override;
    const char16_t* GetPageName(int32_t nPage) override;
    // The base's result; with flag 2 the path is resolved again and 2 is
    // added when that fails.
    int LinkReferences(S3DSceneComposer::Composition* pComposition, uint32_t nFlags) override;

    // In the "prerender" layer (visible builder, target in "dynamic" mode)
    // the mesh controllers build into the target's vertex buffer under the
    // builder's transform relative to the target; then the controllers'
    // layer pass.
    void OnLayerPass(S3DScene* pRenderer, int32_t nLayer) override;

    // Looks the path up under the global critical section. An empty path
    // releases the reference (true); without a composition, or when the
    // path names nothing, the reference stays as it was (false). The found
    // item is kept whatever its kind.
    bool ResolveTarget();

    // The referenced item (any kind), or null.
    SSystem::SObject* GetTarget() const { return m_target.GetTarget(); }
    // The target when it is a mesh buffer item, or null.
    S3DMeshBufferItemSerializer* GetMeshTarget() const;
    // How many times the pass built into a target.
    uint32_t GetBuildCount() const { return m_nBuilds; }

private:
    SSystem::SString m_strPath;
    SSystem::SSyncReference m_target;
    uint32_t m_nBuilds = 0;
};

}  // namespace MirelGL
