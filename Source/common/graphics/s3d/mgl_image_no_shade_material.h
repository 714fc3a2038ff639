// The unshaded materials of an image: twelve ready-made materials that show
// the image's texels unlit with one of a few blending and depth behaviours,
// kept as one of the image's buffer interfaces so that they are made once
// per image and die with the image's interface list.
#pragma once

#include <cstdint>

#include "common/image/mgl_geometry.h"
#include "common/image/mgl_image_buffer_interface.h"
#include "common/graphics/s3d/s3d_material.h"
#include "platform/core/qgx_export.h"

namespace MirelGL {

// Kind key of the unshaded-material interface.
enum : uint32_t {
    bufferInterfaceNoShadeMaterial = 3,
};

class QGX_EXPORT MGLImageNoShadeMaterialInterface : public MGLImageBufferInterface {
    VSL_DECLARE_DYNAMIC(MGLImageNoShadeMaterialInterface)
public:
    static constexpr uint32_t kMaterials = 12;

    // Builds the twelve materials over the image's texture object.
    explicit MGLImageNoShadeMaterialInterface(MGLImageObject* pImage);
    ~MGLImageNoShadeMaterialInterface() override;

    // True for the interface's own image.
    bool ReleaseOnImageRelease(MGLImageObject* pImage) override;
    bool IsForImage(MGLImageObject* pImage) const { return pImage == m_pImage; }

    // The image's interface, made and attached at the head of its list on
    // first use; null for a null image. The placement (the image's place in
    // the texture that holds it) goes to *pPlacement when given.
    static MGLImageNoShadeMaterialInterface* GetNoShadeInterface(MGLImageObject* pImage,
                                                                 MGLRect* pPlacement);
    // The material for the surface flags (low and high word); null without
    // an interface. The placement's x and y are the texture-coordinate offset
    // that callers add when it is not zero.
    static S3DMaterial* GetNoShadeMaterial(MGLImageObject* pImage, MGLRect* pPlacement,
                                           uint32_t nFlagsLow, uint32_t nFlagsHigh);
    // The material number for surface flags: group (6 vertex alpha, else 9
    // additive, else 0 smoothing, else 3) plus offset (1 no depth buffer,
    // else 2 no depth writes, else 0).
    static uint32_t ChooseMaterial(uint64_t nFlags);

    S3DMaterial* GetMaterial(uint32_t nIndex) const {
        return nIndex < kMaterials ? m_pMaterials[nIndex] : nullptr;
    }

    S3DMaterial* m_pMaterials[kMaterials] = {};
    MGLImageObject* m_pImage;
};

}  // namespace MirelGL
