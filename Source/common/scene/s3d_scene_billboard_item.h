// The billboard item: a set of textured quads cut from one image, facing
// the camera or given directions, built every frame by the mesh shaper
// into its reusable work arrays and added in one indexed triangle list.
#pragma once

#include <cstdint>

#include "common/graphics/s3d/s3d_geometry.h"
#include "common/graphics/s3d/s3d_mesh_shaper.h"
#include "common/scene/s3d_scene_item.h"
#include "common/system/s_array.h"

namespace MirelGL {

// The image and shape shared by a billboard item's quads: image (not
// owned), anchor x and y (pixels), scale x and y (item units a pixel),
// rotation (degrees) and depth offset, in that order.
using S3DBillboardParameter = S3DBillboardShape;

class QGX_EXPORT S3DScene::BillboardItem : public S3DScene::Item {
    VSL_DECLARE_DYNAMIC(S3DScene::BillboardItem)
public:
    // The parameter record's size in the saved body (the image slot as 4
    // zero bytes).
    static constexpr uint32_t kSavedParameterBytes = 28;

    BillboardItem() = default;
    BillboardItem(const BillboardItem&) = delete;
    BillboardItem& operator=(const BillboardItem&) = delete;
    ~BillboardItem() override = default;

    // Without a saving mapper nothing is written or read and the result is
    // 1. Load empties the five arrays first and grows each with the entries
    // that arrive; a body cut short gives 2.
    int Save(SSystem::SFileInterface* pFile) override;
    int Load(SSystem::SFileInterface* pFile) override;
    // The image, when set, with the value 0.
    void EnumerateResources(S3DResourceCollector* pCollector, intptr_t nParameter) override;
    // Skipped when the shading flags share a bit with pass word a, without
    // positions, or when the item's matrix cannot be inverted. Colours,
    // scales and orientations shorter than the positions count as absent;
    // a position without a frame index shows frame 0.
    void Render(S3DScene* pRenderer, S3DRenderContextInterface* pContext, uint32_t a,
                uint32_t b) override;

    S3DMeshShaper m_shaper;
    S3DBillboardParameter m_parameter;
    uint32_t m_shadingFlags = 0;
    SSystem::SArray<S3DFloatVector4> m_positions;
    SSystem::SArray<uint32_t> m_frameIndices;
    SSystem::SArray<S3DColorTransform> m_colors;
    SSystem::SArray<float> m_scales;
    SSystem::SArray<S3DFloatVector4> m_orientations;

private:
    // Frame indices padded with 0 to the position count.
    SSystem::SArray<int32_t> m_frameScratch;
};

}  // namespace MirelGL
