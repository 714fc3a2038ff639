/*
 * Checks how surface flags choose one of twelve ready-made materials for an image and how those
 * materials are kept with the image. The flag choice is tested alone first, then the set built for
 * a real image, then lookups through a view and through images that have nothing to attach to.
 * Lookups are compared by pointer, so a repeated request must find the existing set and not build
 * an equal one.
 */
#include "common/graphics/s3d/mgl_image_no_shade_material.h"

#include <gtest/gtest.h>

#include <memory>

#include "common/image/mgl_image.h"

using namespace MirelGL;

namespace {

// A failed CreateImage is only recorded and the image is still returned, because gtest's ASSERT
// macros cannot be used in a function that returns a value.
std::unique_ptr<MGLSmartImage> NewImage(int32_t w, int32_t h) {
    auto p = std::make_unique<MGLSmartImage>();
    EXPECT_EQ(p->CreateImage(w, h, formatARGB, 32, 0, 1, 0), 0);
    return p;
}

}  // namespace

// The index is 3 x group + depth. Groups are 0 smoothing, 1 plain, 2 vertex alpha, 3 additive;
// depth is 0 normal, 1 no Z buffer, 2 no Z writes. Vertex alpha wins over additive, and no Z
// buffer wins over no Z writes: the first row gives 3 x 2 + 2 = 8.
TEST(MGLImageNoShadeMaterial, ChoiceTable) {
    const struct {
        uint64_t nFlags;
        uint32_t nMaterial;
    } cases[] = {
        {s3dSurfaceVertexAlpha | s3dSurfaceBlendAdd | s3dSurfaceNoWriteZBuffer, 8},
        {0, 3},
        {s3dSurfaceNoZBuffer | s3dSurfaceNoWriteZBuffer, 4},
        {s3dSurfaceTextureSmoothing, 0},
        {s3dSurfaceTextureSmoothing | s3dSurfaceNoWriteZBuffer, 2},
        {s3dSurfaceBlendAdd, 9},
        {s3dSurfaceBlendAdd | s3dSurfaceTextureSmoothing | s3dSurfaceNoZBuffer, 10},
        {s3dSurfaceVertexAlpha | s3dSurfaceNoZBuffer, 7},
        {s3dSurfaceNoWriteZBuffer | 0x1000, 5},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MGLImageNoShadeMaterialInterface::ChooseMaterial(c.nFlags), c.nMaterial)
            << std::hex << c.nFlags;
    }
}

TEST(MGLImageNoShadeMaterial, MaterialsOfAnImage) {
    auto image = NewImage(16, 8);
    // Starts at -1 so that the zeros expected below prove the call wrote the origin.
    MGLRect placement = {-1, -1, -1, -1};
    auto* pInterface =
        MGLImageNoShadeMaterialInterface::GetNoShadeInterface(image.get(), &placement);
    ASSERT_NE(pInterface, nullptr);
    EXPECT_EQ(pInterface->m_nKind, 3u);
    EXPECT_EQ(placement.x, 0);
    EXPECT_EQ(placement.y, 0);
    EXPECT_TRUE(pInterface->IsForImage(image.get()));
    // Attached at the head of the image's list.
    EXPECT_EQ(image->GetImageBuffer()->pInterface, pInterface);
    // In index order, three depth variants to a group; both blending groups also carry the
    // smoothing bit 0x400.
    const uint64_t kExtra[12] = {0x400,      0x20400,     0x40400,     0,
                                 0x20000,    0x40000,     0x20000400,  0x20020400,
                                 0x20040400, 0x800000400, 0x800020400, 0x800040400};
    for (uint32_t i = 0; i < 12; ++i) {
        S3DMaterial* m = pInterface->GetMaterial(i);
        ASSERT_NE(m, nullptr);
        S3DSurfaceAttribute expected;
        expected.nFlags = 0x5001000 | kExtra[i];
        // Compares the whole attribute, so everything except the flags must keep its default.
        EXPECT_TRUE(m->m_face.attribute == expected) << i;
        EXPECT_EQ(m->GetTexture(0), image.get());
        EXPECT_EQ(m->m_face.nTextureFlags[0], 0u);
        EXPECT_EQ(m->GetTextureApplication(0), 1.0f);
        EXPECT_TRUE(m->m_face.strTextureId[0].IsEmpty());
        EXPECT_FALSE(m->IsEnabledBackSurfaceAttribute());
    }
    // The second request finds the same objects.
    S3DMaterial* m8 =
        MGLImageNoShadeMaterialInterface::GetNoShadeMaterial(image.get(), nullptr, 0x20040000, 0x8);
    EXPECT_EQ(m8, pInterface->GetMaterial(8));
    EXPECT_EQ(MGLImageNoShadeMaterialInterface::GetNoShadeInterface(image.get(), nullptr),
              pInterface);
    EXPECT_EQ(MGLImageNoShadeMaterialInterface::GetNoShadeMaterial(image.get(), nullptr, 0, 0),
              pInterface->GetMaterial(3));
    EXPECT_EQ(MGLImageNoShadeMaterialInterface::GetNoShadeMaterial(nullptr, nullptr, 0, 0),
              nullptr);
    EXPECT_EQ(MGLImageNoShadeMaterialInterface::GetNoShadeInterface(nullptr, nullptr), nullptr);
}

TEST(MGLImageNoShadeMaterial, ViewFindsItsParentsMaterialsWithOffset) {
    auto image = NewImage(64, 32);
    auto* pParent = MGLImageNoShadeMaterialInterface::GetNoShadeInterface(image.get(), nullptr);
    ASSERT_NE(pParent, nullptr);
    // The offset is nonzero in both axes and differs between them, so a lost or swapped coordinate
    // shows up.
    const MGLRect rect = {8, 4, 16, 16};
    std::unique_ptr<MGLImageObject> view(image->NewReference(&rect, 0, 0));
    ASSERT_NE(view, nullptr);
    MGLRect placement = {};
    S3DMaterial* m =
        MGLImageNoShadeMaterialInterface::GetNoShadeMaterial(view.get(), &placement, 0x400, 0);
    EXPECT_EQ(m, pParent->GetMaterial(0));
    EXPECT_EQ(placement.x, 8);
    EXPECT_EQ(placement.y, 4);
}

// Unlike the null pointer case, the object exists here but CreateImage was never called on it.
TEST(MGLImageNoShadeMaterial, ImageWithoutBufferGivesNull) {
    MGLSmartImage empty;
    EXPECT_EQ(MGLImageNoShadeMaterialInterface::GetNoShadeInterface(&empty, nullptr), nullptr);
}
