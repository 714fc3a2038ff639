/*
 * Keeps twelve prebuilt materials per image and picks one by surface flags. A request looks up the
 * image's interface, which is built and attached on the first call, then turns the flags into an
 * index from 0 to 11. That index relies on the flag table and the chooser using the same order, so
 * the two must change together. The interface owns its materials, so callers borrow the pointers
 * they get.
 */
#include "common/graphics/s3d/mgl_image_no_shade_material.h"

#include "common/image/mgl_image_object.h"

VSL_IMPLEMENT_DYNAMIC(MirelGL::MGLImageNoShadeMaterialInterface,
                      "MirelGL::MGLImageNoShadeMaterialInterface", MirelGL::MGLImageBufferInterface)

namespace MirelGL {

namespace {

// Four groups of three: smoothed, plain, vertex alpha and additive. Within a group the order is
// normal depth use, no depth buffer, no depth writes. The vertex alpha and additive groups smooth
// even when the caller's flags did not ask for it.
constexpr uint64_t kExtraFlags[MGLImageNoShadeMaterialInterface::kMaterials] = {
    s3dSurfaceTextureSmoothing,
    s3dSurfaceTextureSmoothing | s3dSurfaceNoZBuffer,
    s3dSurfaceTextureSmoothing | s3dSurfaceNoWriteZBuffer,
    0,
    s3dSurfaceNoZBuffer,
    s3dSurfaceNoWriteZBuffer,
    s3dSurfaceVertexAlpha | s3dSurfaceTextureSmoothing,
    s3dSurfaceVertexAlpha | s3dSurfaceNoZBuffer | s3dSurfaceTextureSmoothing,
    s3dSurfaceVertexAlpha | s3dSurfaceNoWriteZBuffer | s3dSurfaceTextureSmoothing,
    s3dSurfaceBlendAdd | s3dSurfaceTextureSmoothing,
    s3dSurfaceBlendAdd | s3dSurfaceNoZBuffer | s3dSurfaceTextureSmoothing,
    s3dSurfaceBlendAdd | s3dSurfaceNoWriteZBuffer | s3dSurfaceTextureSmoothing,
};

}  // namespace

MGLImageNoShadeMaterialInterface::MGLImageNoShadeMaterialInterface(MGLImageObject* pImage)
    : MGLImageBufferInterface(bufferInterfaceNoShadeMaterial), m_pImage(pImage) {
    // The texture comes from the image's image object, while m_pImage keeps the image passed in,
    // which is what IsForImage compares. With a null image or no image object the materials are
    // still made, just without a texture.
    MGLImageObject* pTexture = pImage != nullptr ? pImage->GetImageObject() : nullptr;
    for (uint32_t i = 0; i < kMaterials; ++i) {
        S3DSurfaceAttribute a;
        a.nFlags = s3dSurfaceTextureMapping | s3dSurfaceNoShadowObject | s3dSurfaceNoReflectObject |
                   kExtraFlags[i];
        a.rgbColorMul = 0xFFFFFF;
        a.rgbColorAdd = 0;
        auto* pMaterial = new S3DMaterial(a);
        if (pMaterial != nullptr && pTexture != nullptr) {
            pMaterial->SetTexture(0, pTexture, s3dTextureDiffusion, 1.0f, 0.0f, nullptr);
        }
        m_pMaterials[i] = pMaterial;
    }
}

MGLImageNoShadeMaterialInterface::~MGLImageNoShadeMaterialInterface() {
    for (S3DMaterial*& p : m_pMaterials) {
        delete p;
        p = nullptr;
    }
}

bool MGLImageNoShadeMaterialInterface::ReleaseOnImageRelease(MGLImageObject* pImage) {
    return IsForImage(pImage);
}

MGLImageNoShadeMaterialInterface* MGLImageNoShadeMaterialInterface::GetNoShadeInterface(
    MGLImageObject* pImage, MGLRect* pPlacement) {
    if (pImage == nullptr) {
        return nullptr;
    }
    // This first lookup also fills the placement when the interface already exists, so both paths
    // report it.
    MGLImageBufferInterface* p =
        pImage->GetBufferInterface(bufferInterfaceNoShadeMaterial, nullptr, pPlacement, false);
    if (p == nullptr) {
        auto* pNew = new MGLImageNoShadeMaterialInterface(pImage);
        if (pNew == nullptr) {
            return nullptr;
        }
        // Once attached, the interface is no longer deleted here; only a refused one still belongs
        // to this function.
        if (!pImage->AttachBufferInterface(pNew, false)) {
            delete pNew;  // an image without a buffer keeps no interfaces
            return nullptr;
        }
        // Looked up again rather than returning pNew, because the lookup is what receives
        // pPlacement.
        p = pImage->GetBufferInterface(bufferInterfaceNoShadeMaterial, nullptr, pPlacement, false);
    }
    // The list is searched by kind key alone, so the cast gives null if an object of another class
    // is found under that key.
    return p != nullptr ? vslDynamicCast<MGLImageNoShadeMaterialInterface>(p) : nullptr;
}

uint32_t MGLImageNoShadeMaterialInterface::ChooseMaterial(uint64_t nFlags) {
    uint32_t nGroup;
    // Vertex alpha wins when additive is set too. For example, vertex alpha with no depth writes
    // gives 6 + 2 = 8, the table entry with those two flags plus smoothing.
    if ((nFlags & s3dSurfaceVertexAlpha) != 0) {
        nGroup = 6;
    } else if ((nFlags & s3dSurfaceBlendAdd) != 0) {
        nGroup = 9;
    } else if ((nFlags & s3dSurfaceTextureSmoothing) != 0) {
        nGroup = 0;
    } else {
        nGroup = 3;
    }
    uint32_t nOffset = 0;
    if ((nFlags & s3dSurfaceNoZBuffer) != 0) {
        nOffset = 1;
    } else if ((nFlags & s3dSurfaceNoWriteZBuffer) != 0) {
        nOffset = 2;
    }
    return nGroup + nOffset;
}

S3DMaterial* MGLImageNoShadeMaterialInterface::GetNoShadeMaterial(MGLImageObject* pImage,
                                                                  MGLRect* pPlacement,
                                                                  uint32_t nFlagsLow,
                                                                  uint32_t nFlagsHigh) {
    MGLImageNoShadeMaterialInterface* p = GetNoShadeInterface(pImage, pPlacement);
    if (p == nullptr) {
        return nullptr;
    }
    // The high word is widened before the shift, since shifting a 32-bit value by 32 is undefined.
    // The largest index is 9 + 2 = 11, so GetMaterial's range check does not reject it.
    return p->GetMaterial(ChooseMaterial((static_cast<uint64_t>(nFlagsHigh) << 32) | nFlagsLow));
}

}  // namespace MirelGL
