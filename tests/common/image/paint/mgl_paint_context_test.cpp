// The paint context facade: image resolution, reported targets, messages.
#include "common/image/paint/mgl_paint_context.h"

#include <gtest/gtest.h>

#include "paint_test_support.h"
#include "support/captured_debug_output.h"

using namespace MirelGL;
using namespace PaintTest;

TEST(MGLPaintContext, ResolvesImagesAndReportsTheCallersOwn) {
    Image target(8, 8);
    MGLImage proxy;
    proxy.SetImageObject(target.get(), false);
    MGLPaintContext ctx;
    // The facade answers for both of its bases in the run-time type check, and the casts below
    // must reach the draw interface and the class itself.
    EXPECT_TRUE(ctx.IsKindOf(&MGLPaintContextInterface::m_RuntimeClass));
    EXPECT_TRUE(ctx.IsKindOf(&MGLPaintBuffer::m_RuntimeClass));
    EXPECT_NE(vslDynamicCast<MGLDrawContextInterface>(&ctx), nullptr);
    EXPECT_EQ(vslDynamicCast<MGLPaintContext>(&ctx), &ctx);
    ASSERT_EQ(ctx.AttachTargetImage(&proxy, nullptr, nullptr), 0);
    // The caller gets back the pointer it attached, while the inner context holds the image that
    // the proxy resolved to.
    EXPECT_EQ(ctx.GetTargetImage(), &proxy);
    EXPECT_EQ(ctx.GetInnerContext()->GetTargetImage(), target.get());
    // Painting goes through to the resolved image.
    EXPECT_EQ(ctx.FillRectangle(0, 0, 2, 2, 0xFFFFFFFF, 0, 0), 0);
    EXPECT_EQ(target.Get(1, 1), 0xFFFFFFFFu);
    MGLImage srcProxy;
    Image src(1, 1);
    src.Set(0, 0, 0xFF00FF00);
    srcProxy.SetImageObject(src.get(), false);
    MGLPaintParam param{};
    // Pixel (5, 5) lies outside the 2 x 2 rectangle filled above, so its colour can only come from
    // the source proxy.
    param.ptPaint = MGLPoint{5, 5};
    EXPECT_EQ(ctx.DrawImage(param, &srcProxy, nullptr), 0);
    EXPECT_EQ(target.Get(5, 5), 0xFF00FF00u);
    EXPECT_EQ(ctx.DetachTargetImage(), 0);
    // Without an attached interface the inner target is reported through the
    // proxy (empty now).
    MGLImageObject* pReported = ctx.GetTargetImage();
    ASSERT_NE(pReported, nullptr);
    EXPECT_EQ(pReported->GetImageObject(), nullptr);
}

TEST(MGLPaintContext, FailedResolutionsAreLoggedOnce) {
    // Collects the debug text. Comparing the whole text proves one message per failure, which is
    // why it is cleared before each new step.
    QgxTest::CapturedDebugOutput out;
    MGLImage empty;  // holds nothing: GetImageObject gives null
    Image target(4, 4);
    MGLPaintContext ctx;
    EXPECT_EQ(ctx.AttachTargetImage(&empty, nullptr, nullptr), 3);
    EXPECT_EQ(out.Text(),
              "failed to GetImageObject for target at MGLPaintContext::AttachTargetImage\n");
    out.Clear();
    // A z buffer that cannot be resolved is reported but does not stop the attach: the result is
    // 0, unlike the target case above, which gives 3.
    EXPECT_EQ(ctx.AttachTargetImage(target.get(), &empty, nullptr), 0);
    EXPECT_EQ(out.Text(),
              "failed to GetImageObject for z buffer at MGLPaintContext::AttachTargetImage\n");
    out.Clear();
    const MGLVector2D mesh[4] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};
    MGLPaintParam param{};
    // DrawMesh and DrawImage log the same text for an unresolved source, and both give 3.
    EXPECT_EQ(ctx.DrawMesh(mesh, nullptr, 1, 1, param, &empty, nullptr), 3);
    EXPECT_EQ(out.Text(), "failed to GetImageObjectat MGLPaintContext::DrawImage\n");
    out.Clear();
    EXPECT_EQ(ctx.DrawImage(param, &empty, nullptr), 3);
    EXPECT_EQ(out.Text(), "failed to GetImageObjectat MGLPaintContext::DrawImage\n");
}
