// The hybrid render context: 2D painting on a secondary paint context, 3D
// passes on the standard context, targets handed over at the pass
// boundaries.
#include "common/graphics/s3d/s3d_hybrid_render_context.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/image/paint/mgl_paint_buffer.h"
#include "common/graphics/s3d/mgl_standard_render_context.h"
#include "s3d_picture_support.h"
#include "support/captured_debug_output.h"

namespace {

using namespace MirelGL;
using S3DTest::PictureImage;

// An image that reports that it lives on the device.
class DeviceImage : public PictureImage {
public:
    DeviceImage(int32_t w, int32_t h) : PictureImage(w, h) {}
    // The device bit is added to the picture's own flags, so a context takes the image for a
    // device target while its pixels can still be read back with Pixel.
    uint32_t GetBufferFlags() override {
        return PictureImage::GetBufferFlags() | S3DHybridRenderContext::kDeviceTargetFlag;
    }
};

// A paint buffer that tells when it is destroyed.
class DyingPaintBuffer : public MGLPaintBuffer {
public:
    // The flag is not owned and must outlive the buffer, because the destructor writes through the
    // pointer.
    explicit DyingPaintBuffer(bool* pDead) : m_pDead(pDead) {}
    ~DyingPaintBuffer() override { *m_pDead = true; }
    bool* m_pDead;
};

// Made once and never deleted, so the material outlives both contexts that draw with it. Its
// default attribute has no shading flags, so the colour transform given per vertex decides the
// colour.
S3DMaterial* HybridFlatMaterial() {
    static S3DMaterial* pMaterial = new S3DMaterial(S3DSurfaceAttribute());
    return pMaterial;
}

// A frame of 2D painting, a 3D pass and 2D painting again; the results of
// every call in order.
std::vector<int> DrawFrame(S3DRenderContext& context, MGLImageObject* pTarget,
                           MGLImageObject* pSource) {
    // Return codes are collected rather than asserted here. A frame can then be compared call by
    // call with the same frame on another context, including a call that returns something other
    // than 0 on both.
    std::vector<int> results;
    results.push_back(context.AttachTargetImage(pTarget, nullptr, nullptr));
    results.push_back(context.FillClearTarget(0xFF102030, 0));
    results.push_back(context.FillRectangle(4, 4, 20, 10, 0xFFC04000, 0, 0));
    results.push_back(context.Begin3DRenderer(0));
    S3DProjectionScreen screen{32, 32, 256};
    results.push_back(context.SetProjectionScreen(screen, 1.0, 1.0));
    // The corners lie at z 256, the same value as the screen distance, so their x and y should
    // reach the image unscaled, moved by the centre (32, 32).
    const S3DFloatVector4 pos[3] = {{-20, -10, 256, 0}, {20, -10, 256, 0}, {0, 25, 256, 0}};
    const S3DColorTransform colors[3] = {{0, 0x00A0F0}, {0, 0x00A0F0}, {0, 0x00A0F0}};
    const uint32_t idx[3] = {0, 1, 2};
    results.push_back(context.AddIndexedTriangleList(HybridFlatMaterial(), 0, 1, 3, pos, nullptr,
                                                     nullptr, colors, idx));
    results.push_back(context.End3DRenderer(0));
    MGLPaintParam param{};
    param.ptPaint = {40, 40};
    results.push_back(context.DrawImage(param, pSource, nullptr));
    results.push_back(context.Flush());
    results.push_back(context.Finish());
    results.push_back(context.DetachTargetImage());
    return results;
}

// The same frame is drawn through both contexts into two images of equal size. Matching return
// codes alone would not show a pass that went to the wrong target, so the pixels are compared as
// well.
TEST(S3DHybridRenderContext, WithoutSecondaryContextItIsTheFacade) {
    PictureImage a(64, 64), b(64, 64), source(8, 8);
    S3DHybridRenderContext hybrid;
    S3DRenderContext facade;
    EXPECT_NE(vslDynamicCast<MGLStandardRenderContext>(&hybrid), nullptr);
    const std::vector<int> mine = DrawFrame(hybrid, &a, &source);
    const std::vector<int> theirs = DrawFrame(facade, &b, &source);
    EXPECT_EQ(mine, theirs);
    EXPECT_EQ(a.Pixels(), b.Pixels());
    // (32, 36) is 4 below the projection centre and inside the triangle, whose y runs from -10 to
    // 25. (1, 1) is outside the rectangle starting at (4, 4), the triangle and the image drawn at
    // (40, 40), so it keeps the clear colour. Without this check two blank pictures would pass.
    EXPECT_NE(a.Pixel(32, 36), a.Pixel(1, 1));  // the triangle was drawn
}

// Follows one target through its owners: the paint side after attaching, the 3D context between
// Begin3DRenderer and End3DRenderer, then the paint side again. At each stage the side that does
// not hold the target must report null, so the two never draw to it at once.
TEST(S3DHybridRenderContext, TargetsMoveBetweenPaintAnd3DAtThePassBoundaries) {
    PictureImage target(64, 64), source(8, 8);
    S3DHybridRenderContext hybrid;
    // Created with new because the hybrid context deletes an accepted secondary context in its own
    // destructor.
    auto* pPaint = new MGLPaintBuffer();
    ASSERT_EQ(hybrid.SetSecondaryPaintContext(pPaint), 0);
    // This one can live on the stack because a refused call returns 1 and leaves ownership with
    // the caller. An accepted stack object would be deleted by the context.
    MGLPaintBuffer other;
    EXPECT_EQ(hybrid.SetSecondaryPaintContext(&other), 1);  // once only
    S3DRenderContextInterface* p3D = hybrid.GetInnerContext();

    ASSERT_EQ(hybrid.AttachTargetImage(&target, nullptr, nullptr), 0);
    EXPECT_EQ(pPaint->GetTargetImage(), &target);
    EXPECT_EQ(p3D->GetTargetImage(), nullptr);
    EXPECT_EQ(hybrid.GetTargetImage(), &target);
    hybrid.FillClearTarget(0xFF000000, 0);
    hybrid.FillRectangle(0, 0, 8, 8, 0xFFFF0000, 0, 0);
    EXPECT_EQ(target.Pixel(2, 2), 0xFFFF0000u);  // painted at once by the paint side

    ASSERT_EQ(hybrid.Begin3DRenderer(0), 0);
    EXPECT_TRUE(hybrid.Is3DPassOpen());
    EXPECT_EQ(pPaint->GetTargetImage(), nullptr);
    // The paint side reports the image as it was passed in, but the 3D context reports the object
    // behind it, hence the different pointers in the two kinds of check.
    EXPECT_EQ(p3D->GetTargetImage(), target.GetImageObject());
    hybrid.FillRectangle(10, 0, 8, 8, 0xFF00FF00, 0, 0);  // through the 3D context
    ASSERT_EQ(hybrid.End3DRenderer(0), 0);
    EXPECT_FALSE(hybrid.Is3DPassOpen());
    EXPECT_EQ(p3D->GetTargetImage(), nullptr);
    EXPECT_EQ(pPaint->GetTargetImage(), &target);
    // The fill covers x 10 to 17 and y 0 to 7, so (12, 2) is inside it. The pixel is read only
    // after the pass has ended and the target is back on the paint side.
    EXPECT_EQ(target.Pixel(12, 2), 0xFF00FF00u);

    // Transformations go to both sides.
    hybrid.SetTransformation(MGLAffine(1, 0, 0, 1, 5, 6), 0);
    MGLAffine a;
    pPaint->CurrentAffine(&a);
    // m4 and m5 hold the translation (5, 6). One component is read from each side, so a
    // transformation that reached only one of them fails here.
    EXPECT_EQ(a.m4, 5.0f);
    p3D->CurrentAffine(&a);
    EXPECT_EQ(a.m5, 6.0f);
    EXPECT_EQ(hybrid.DetachTargetImage(), 0);
    EXPECT_EQ(pPaint->GetTargetImage(), nullptr);
    // Nothing attached through the hybrid: the paint side's target in the
    // facade's proxy.
    MGLImageObject* pProxy = hybrid.GetTargetImage();
    // With no target the result is still a non-null proxy, so a caller has to ask the proxy for
    // its image object to learn whether a target is attached.
    ASSERT_NE(pProxy, nullptr);
    EXPECT_EQ(pProxy->GetImageObject(), nullptr);
    // Attached directly to the paint buffer, behind the hybrid's back. The next GetTargetImage
    // call returns the same proxy, which now leads to this target.
    pPaint->AttachTargetImage(&target, nullptr, nullptr);
    EXPECT_EQ(hybrid.GetTargetImage(), pProxy);
    EXPECT_EQ(pProxy->GetImageObject(), target.GetImageObject());
    pPaint->DetachTargetImage();
    // Installed too late: a target is attached.
    hybrid.AttachTargetImage(&target, nullptr, nullptr);
    // The secondary context has to be installed before the first attach. Here the order is
    // reversed and the call returns 1.
    S3DHybridRenderContext late;
    late.AttachTargetImage(&target, nullptr, nullptr);
    EXPECT_EQ(late.SetSecondaryPaintContext(&other), 1);
    late.DetachTargetImage();
    hybrid.DetachTargetImage();
}

// Device images must not reach the paint side, so for them Begin3DRenderer and End3DRenderer hand
// nothing over and the 3D context keeps the target from attach to detach.
TEST(S3DHybridRenderContext, DeviceTargetsStayWithThe3DContext) {
    DeviceImage target(32, 32);
    DeviceImage depth(32, 32);
    PictureImage plainDepth(32, 32);
    S3DHybridRenderContext hybrid;
    auto* pPaint = new MGLPaintBuffer();
    ASSERT_EQ(hybrid.SetSecondaryPaintContext(pPaint), 0);
    S3DRenderContextInterface* p3D = hybrid.GetInnerContext();
    // A device z buffer beside a device target: device targets.
    hybrid.AttachTargetImage(&target, nullptr, nullptr);
    // No z buffer was given, so the flag of the target alone decides.
    EXPECT_TRUE(hybrid.HasDeviceTargets());
    EXPECT_EQ(pPaint->GetTargetImage(), nullptr);
    EXPECT_EQ(p3D->GetTargetImage(), target.GetImageObject());
    ASSERT_EQ(hybrid.Begin3DRenderer(0), 0);
    // Is3DPassOpen tells whether targets were handed over, not whether Begin3DRenderer was called:
    // the call above returned 0 and the answer is still false.
    EXPECT_FALSE(hybrid.Is3DPassOpen());  // nothing moved
    EXPECT_EQ(p3D->GetTargetImage(), target.GetImageObject());
    hybrid.FillRectangle(0, 0, 4, 4, 0xFF0000FF, 0, 0);
    ASSERT_EQ(hybrid.End3DRenderer(0), 0);
    EXPECT_EQ(p3D->GetTargetImage(), target.GetImageObject());
    EXPECT_EQ(target.Pixel(1, 1), 0xFF0000FFu);
    hybrid.DetachTargetImage();
    // A z buffer in memory makes the pair ordinary targets.
    hybrid.AttachTargetImage(&target, &plainDepth, nullptr);
    EXPECT_FALSE(hybrid.HasDeviceTargets());
    EXPECT_EQ(pPaint->GetTargetImage(), &target);
    hybrid.DetachTargetImage();
    hybrid.AttachTargetImage(&target, &depth, nullptr);
    EXPECT_TRUE(hybrid.HasDeviceTargets());
    hybrid.DetachTargetImage();
}

// An unmatched End3DRenderer must not run the hand-back, which would disturb a target that the
// paint side already holds.
TEST(S3DHybridRenderContext, EndWithoutBeginOnlyForwards) {
    PictureImage target(16, 16);
    S3DHybridRenderContext hybrid;
    auto* pPaint = new MGLPaintBuffer();
    ASSERT_EQ(hybrid.SetSecondaryPaintContext(pPaint), 0);
    const MGLRect clip = {2, 2, 8, 8};
    hybrid.AttachTargetImage(&target, nullptr, &clip);
    EXPECT_EQ(hybrid.End3DRenderer(0), 0);
    EXPECT_FALSE(hybrid.Is3DPassOpen());
    EXPECT_EQ(pPaint->GetTargetImage(), &target);
    EXPECT_EQ(hybrid.GetInnerContext()->GetTargetImage(), nullptr);
    // The clip travels with the targets into the 3D pass.
    hybrid.Begin3DRenderer(0);
    MGLRect view{};
    hybrid.GetViewPort(&view);
    // The view port inside the pass is the clip as x, y, width and height, not the whole 16 by 16
    // image.
    EXPECT_EQ(view.x, 2);
    EXPECT_EQ(view.width, 8);
    hybrid.End3DRenderer(0);
    hybrid.DetachTargetImage();
}

TEST(S3DHybridRenderContext, MissingImageObjectsAreReported) {
    S3DHybridRenderContext hybrid;
    MGLImage empty;
    QgxTest::CapturedDebugOutput output;
    // Both images are missing and both messages appear, so the failure of the target does not cut
    // short the check of the z buffer.
    EXPECT_EQ(hybrid.AttachTargetImage(&empty, &empty, nullptr), 3);
    EXPECT_EQ(output.Text(),
              "failed to GetImageObject for target at MGLRenderContext::AttachTargetImage\n"
              "failed to GetImageObject for z buffer at MGLRenderContext::AttachTargetImage\n");
    output.Clear();
    MGLPaintParam param{};
    EXPECT_EQ(hybrid.DrawImage(param, &empty, nullptr), 1);
    EXPECT_EQ(output.Text(), "failed to GetImageObject at MGLRenderContext::DrawImage\n");
    output.Clear();
    // One cell by one cell takes (1 + 1) x (1 + 1) = 4 grid points.
    const MGLVector2D grid[4] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};
    hybrid.DrawMesh(grid, nullptr, 1, 1, param, &empty, nullptr);
    EXPECT_EQ(output.Text(), "failed to GetImageObjectat MGLRenderContext::DrawImage\n");
    // The facade keeps its own texts.
    output.Clear();
    S3DRenderContext facade;
    facade.AttachTargetImage(&empty, nullptr, nullptr);
    EXPECT_EQ(output.Text(),
              "failed to GetImageObject for target at S3DRenderContext::AttachTargetImage\n");
}

// The runtime class questions are answered by the hybrid for its own classes and by the secondary
// context for the rest, so a cast can return a pointer to a different object than the one asked.
TEST(S3DHybridRenderContext, KindsAndOwnership) {
    bool bDead = false;
    {
        S3DHybridRenderContext hybrid;
        ASSERT_EQ(hybrid.SetSecondaryPaintContext(new DyingPaintBuffer(&bDead)), 0);
        EXPECT_TRUE(hybrid.IsKindOf(&S3DHybridRenderContext::m_RuntimeClass));
        EXPECT_TRUE(hybrid.IsKindOf(&S3DRenderContext::m_RuntimeClass));
        EXPECT_TRUE(hybrid.IsKindOf(&MGLStandardRenderContext::m_RuntimeClass));
        // Only the secondary paint context is a paint buffer.
        EXPECT_TRUE(hybrid.IsKindOf(&MGLPaintBuffer::m_RuntimeClass));
        // The secondary context is first cast down to its concrete type and then up to
        // MGLPaintBuffer, so that the compiler adjusts the address and the two pointers can be
        // compared.
        EXPECT_EQ(vslDynamicCast<MGLPaintBuffer>(&hybrid),
                  static_cast<MGLPaintBuffer*>(
                      static_cast<DyingPaintBuffer*>(hybrid.GetSecondaryPaintContext())));
        EXPECT_EQ(vslDynamicCast<S3DHybridRenderContext>(&hybrid), &hybrid);
        EXPECT_EQ(vslDynamicCast<S3DRenderContext>(&hybrid), &hybrid);
        EXPECT_FALSE(hybrid.IsKindOf(&S3DMaterial::m_RuntimeClass));
        // Still alive inside the block. The flag turns true only when the hybrid goes out of
        // scope, which shows that the hybrid deletes the buffer.
        EXPECT_FALSE(bDead);
    }
    EXPECT_TRUE(bDead);
}

}  // namespace
