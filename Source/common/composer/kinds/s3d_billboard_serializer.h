// The billboard item ("billboard"): one image shown as quads that face the
// camera or a fixed direction. The scene's billboard item draws the quads
// through the mesh shaper; this kind adds the property table (image, centre,
// zoom, angle, z bias, z-buffer operation, visibility and direction), the
// image lookup in the composition's resources, and the particle render
// target: every frame the item's own quad is the first instance (when
// "billboard_visible" is on) and particle emitters that name the item append
// one quad per particle in the "prerender" layer pass.
//
// Instances without a direction of their own get one computed when they
// arrive: with "billboard_auto_dir" on, the view direction of the scene's
// camera (w 1) or, without a camera, "billboard_normal" taken as a world
// direction (w 0), both turned into the item's space; with it off, the
// normal as it is (w 0).
//
// The item also keeps a target path (not a property): when it names a mesh
// buffer item in "dynamic" mode, the quads are written into that item's
// vertex buffer in the "prerender2" layer pass instead of being drawn here.
#pragma once

#include <cstdint>

#include "common/composer/kinds/s3d_multi_instance_serializer.h"
#include "common/composer/kinds/s3d_particle_serializer.h"
#include "common/composer/s3d_composer_common_serializer.h"
#include "common/scene/s3d_scene_billboard_item.h"
#include "common/system/s_array.h"
#include "common/system/s_object.h"
#include "common/system/s_string.h"

namespace MirelGL {

class MGLImageObject;
class S3DMeshBufferItemSerializer;

class QGX_EXPORT S3DBillboardSerializer : public S3DScene::BillboardItem,
                                          public S3DSceneComposer::ItemCommonSerializer,
                                          public S3DParticleSerializer::RenderTarget {
    VSL_DECLARE_DYNAMIC(S3DBillboardSerializer)
public:
    using S3DScene::BillboardItem::operator new;
    using S3DScene::BillboardItem::operator delete;

    enum BillboardProperty : int32_t {
        propImage = 18,
        propCenterX,
        propCenterY,
        propZoomX,
        propZoomY,
        propAngle,
        propZBias,
        propZOperation,
        propBillboardVisible,
        propAutoDirection,
        propNormal,
    };
    // The render flags of the z-buffer operation.
    enum : uint32_t { kNoZOperation = 0x20000, kNoZWrite = 0x40000 };
    // Instances one frame holds at most (the quads one shaper call makes);
    // particles beyond it are dropped for that frame.
    static constexpr uint32_t kMaxInstances = uint32_t(1) << 22;
    // Rows 18 to 28, next node the "item_class" node.
    static const PropertyTable kBillboardTable;
    // The z-buffer operation names in choice order.
    static const char16_t* const kZOperationNames[3];

    S3DBillboardSerializer();
    ~S3DBillboardSerializer() override;

    // --- rows ---
    S3DVector GetVector(int32_t nIndex) override;
    void SetVector(int32_t nIndex, const S3DVector& vector) override;
    double GetReal(int32_t nIndex) override;
    void SetReal(int32_t nIndex, double rValue) override;
    bool GetBoolean(int32_t nIndex) override;
    void SetBoolean(int32_t nIndex, bool bValue) override;
    const char16_t* GetString(int32_t nIndex) override;
    // 18: a different name is looked up in the composition's resources
    // (none found: no image); the same name does nothing. 25: the z flags.
    void SetString(int32_t nIndex, const char16_t* pwszText) override;
    bool ListChoices(int32_t nIndex, SSystem::SObjectArray<SSystem::SString>& choices) override;
    bool IsPropertyAvailable(int32_t nIndex) override;
    const char16_t* GetPageName(int32_t nPage) override;
    // The base's; with flag 1 the image looked up again by name; with flag
    // 2 the target path resolved again (| 2 when that fails).
    int LinkReferences(S3DSceneComposer::Composition* pComposition, uint32_t nFlags) override;

    // --- scene item ---
    // The controllers (runs only when flag 0x4 is set on the item).
    void Update(S3DScene::UpdateContext* pContext, uint32_t nElapsedMs) override;
    // The instance arrays emptied, then the own quad when visible.
    void Prepare(S3DScene* pRenderer) override;
    // The controllers; in "prerender2" the quads written into the target
    // mesh buffer item (see the file comment).
    void OnLayerPass(S3DScene* pRenderer, int32_t nLayer) override;
    // With an image and no target path: UpdateImageMetrics, then the quads.
    void Render(S3DScene* pRenderer, S3DRenderContextInterface* pContext, uint32_t a,
                uint32_t b) override;

    // --- particle render target ---
    bool GetAnimationLength(double& rLength) override;
    int GetFrameCount() override;
    void GetWorldToLocal(S3DMatrix& matrix, S3DVector& translation) override;
    // Appends count instances; missing frames, colours, scales and
    // directions take 0, (0xFFFFFFFF, 0), 1 and the computed direction.
    void AddParticles(uint32_t nCount, const S3DParticleVector4* pPositions,
                      const uint32_t* pFrames, const S3DInstanceColorPair* pColors,
                      const float* pSizes, const S3DParticleVector4* pOrientations) override;
    bool WantsMatrices() override { return false; }
    void AddParticleMatrices(uint32_t, const S3DParticleVector4*, const S3DParticleIndexRecord*,
                             const uint32_t*, const S3DInstanceColorPair*,
                             const S3DParticleMatrix*) override {}

    // --- the billboard ---
    // Origin and scales of the image record from the image size, the
    // centre and the zoom; nothing without an image.
    void UpdateImageMetrics();
    // The direction given to instances that bring none (see the file
    // comment).
    S3DFloatVector4 ComputeDirection();
    // The target path's mesh buffer item when it is in "dynamic" mode, else
    // null.
    S3DMeshBufferItemSerializer* GetDynamicMeshTarget();
    // Writes the quads into the target's vertex buffer (4 vertices and 6
    // indices a quad); false when nothing was written.
    bool WriteQuadsToTarget(S3DScene* pRenderer, S3DMeshBufferItemSerializer* pTarget);

    MGLImageObject* GetImage() const { return m_parameter.pImage; }
    uint32_t GetInstanceCount() const { return m_positions.GetLength(); }
    // How many times an image name was looked up in the resources.
    uint32_t GetImageLookupCount() const { return m_nImageLookups; }
    S3DItemTargetPath& GetTargetPath() { return m_targetPath; }

private:
    // The image of the name in the composition's resources (null without
    // a composition, information record or resource).
    MGLImageObject* LookupImage(S3DSceneComposer::Composition* pComposition);

    S3DItemTargetPath m_targetPath;
    SSystem::SString m_strImage;
    double m_centerX = 0.5;
    double m_centerY = 0.5;
    double m_zoomX = 1.0;
    double m_zoomY = 1.0;
    bool m_bBillboardVisible = true;
    bool m_bAutoDirection = true;
    S3DVector m_normal = S3DVector(0.0, 0.0, -1.0);
    uint32_t m_nImageLookups = 0;
};

}  // namespace MirelGL
