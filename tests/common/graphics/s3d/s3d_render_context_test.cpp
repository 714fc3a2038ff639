// The render-context facade and the context factory.
#include "common/graphics/s3d/s3d_render_context.h"

#include <gtest/gtest.h>

#include "common/image/mgl_image.h"
#include "common/graphics/s3d/mgl_standard_render_context.h"
#include "common/graphics/s3d/s3d_software_buffered_renderer.h"
#include "s3d_recording_context.h"

namespace {

using namespace MirelGL;
using S3DTest::RecordingContext;

class FacadeTestImage : public MGLImage {
public:
    FacadeTestImage(int32_t w, int32_t h) { CreateImage(w, h, MirelGL::formatARGB, 32, 0, 1, 0); }
};

// A recording context that tells when it is destroyed.
class DyingContext : public RecordingContext {
public:
    explicit DyingContext(bool* pDead) : m_pDead(pDead) {}
    ~DyingContext() override { *m_pDead = true; }
    bool* m_pDead;
};

TEST(S3DRenderContext, AttachedForwardingImageIsReturnedAndTheProxyAfterDetach) {
    RecordingContext inner;
    S3DRenderContext facade(&inner, false);
    FacadeTestImage target(16, 8);
    MGLImage forwarding;
    forwarding.SetImageObject(&target, false);
    ASSERT_EQ(facade.AttachTargetImage(&forwarding, nullptr, nullptr), 0);
    // The inner context got the image object, the caller gets its own image.
    EXPECT_EQ(inner.GetTargetImage(), target.GetImageObject());
    EXPECT_EQ(facade.GetTargetImage(), &forwarding);
    // Not attached through the facade: a proxy around the inner target.
    MGLImageObject* pProxy = facade.GetTargetZBuffer();
    ASSERT_NE(pProxy, nullptr);
    EXPECT_EQ(pProxy->GetImageObject(), nullptr);
    ASSERT_EQ(facade.DetachTargetImage(), 0);
    MGLImageObject* pTarget = facade.GetTargetImage();
    ASSERT_NE(pTarget, nullptr);
    EXPECT_NE(pTarget, &forwarding);
    EXPECT_EQ(pTarget->GetImageObject(), nullptr);  // the inner context holds none now
    // While the inner context holds a target, the proxy reaches it.
    inner.AttachTargetImage(&target, nullptr, nullptr);
    EXPECT_EQ(facade.GetTargetImage()->GetImageObject(), target.GetImageObject());
    forwarding.SetImageObject(nullptr, false);
}

TEST(S3DRenderContext, DrawImageWithoutImageObjectFailsWithoutCallingTheInnerContext) {
    RecordingContext inner;
    S3DRenderContext facade(&inner, false);
    MGLImage empty;  // forwards to nothing
    MGLPaintParam param{};
    EXPECT_EQ(facade.DrawImage(param, &empty, nullptr), 1);
    EXPECT_EQ(facade.DrawImage(param, nullptr, nullptr), 1);
    EXPECT_TRUE(inner.m_draws.empty());
    EXPECT_TRUE(inner.m_log.empty());
    // With an image object the call goes through.
    FacadeTestImage image(4, 4);
    facade.DrawImage(param, &image, nullptr);
    EXPECT_EQ(inner.m_draws.size(), 1u);
}

TEST(S3DRenderContext, OwnershipDecidesWhetherTheInnerContextDies) {
    bool bDead = false;
    auto* pKept = new DyingContext(&bDead);
    delete new S3DRenderContext(pKept, false);
    EXPECT_FALSE(bDead);
    pKept->FillClearTarget(0, 0);  // still usable
    delete new S3DRenderContext(pKept, true);
    EXPECT_TRUE(bDead);
}

TEST(S3DRenderContext, KindTestAndCastReachTheInnerContext) {
    S3DRenderContext facade;
    EXPECT_TRUE(facade.IsKindOf(&S3DRenderContext::m_RuntimeClass));
    EXPECT_TRUE(facade.IsKindOf(&S3DRenderBufferInterface::m_RuntimeClass));
    EXPECT_TRUE(facade.IsKindOf(&MGLStandardRenderContext::m_RuntimeClass));
    EXPECT_EQ(vslDynamicCast<MGLStandardRenderContext>(&facade), facade.GetInnerContext());
    EXPECT_EQ(vslDynamicCast<S3DRenderContext>(&facade), &facade);
    EXPECT_FALSE(facade.IsKindOf(&S3DMaterial::m_RuntimeClass));
}

TEST(S3DRenderContext, ProjectPointIsComputedFromTheForwardedState) {
    RecordingContext inner;
    S3DRenderContext facade(&inner, false);
    FacadeTestImage target(640, 480);
    facade.AttachTargetImage(&target, nullptr, nullptr);
    const double pPoint[3] = {10.0, -5.0, 256.0};
    double a[3] = {}, b[3] = {};
    ASSERT_EQ(facade.ProjectPoint(a, pPoint, 1e9), inner.ProjectPoint(b, pPoint, 1e9));
    EXPECT_DOUBLE_EQ(a[0], b[0]);
    EXPECT_DOUBLE_EQ(a[1], b[1]);
}

S3DRenderContextInterface* MakeRecordingForTest() {
    return new RecordingContext();
}

TEST(CreateRenderContext, KindsAndHooks) {
    enum Made { kStandard, kBufferedSoftware, kNone };
    struct Row {
        uint32_t nKind;
        Made made;
    };
    // Kind 2 is the buffered software renderer from the start; kind 3 waits
    // for the OpenGL back end's hook and gives null until then (a test that
    // ran before may have installed it: it is taken out here and put back
    // at the end).
    const auto pfnOpenGL = s3dSetRenderContextMaker(3, nullptr);
    const Row rows[] = {{0, kStandard}, {1, kStandard}, {2, kBufferedSoftware},
                        {3, kNone},     {4, kStandard}, {7, kStandard}};
    for (const Row& row : rows) {
        S3DRenderContextInterface* p = CreateRenderContext(row.nKind);
        EXPECT_EQ(p != nullptr, row.made != kNone) << row.nKind;
        EXPECT_EQ(vslDynamicCast<MGLStandardRenderContext>(p) != nullptr, row.made == kStandard)
            << row.nKind;
        EXPECT_EQ(vslDynamicCast<S3DSoftwareBufferedRenderer>(p) != nullptr,
                  row.made == kBufferedSoftware)
            << row.nKind;
        delete p;
    }
    // An installed hook serves its kind until it is removed; the previous
    // one comes back.
    EXPECT_EQ(s3dSetRenderContextMaker(2, MakeRecordingForTest), s3dMakeSoftwareBufferedRenderer);
    S3DRenderContextInterface* p = CreateRenderContext(2);
    EXPECT_NE(dynamic_cast<RecordingContext*>(p), nullptr);
    delete p;
    EXPECT_EQ(s3dSetRenderContextMaker(2, nullptr), MakeRecordingForTest);
    EXPECT_EQ(CreateRenderContext(2), nullptr);
    EXPECT_EQ(s3dSetRenderContextMaker(2, s3dMakeSoftwareBufferedRenderer), nullptr);
    EXPECT_EQ(s3dSetRenderContextMaker(3, MakeRecordingForTest), nullptr);
    p = CreateRenderContext(3);
    EXPECT_NE(dynamic_cast<RecordingContext*>(p), nullptr);
    delete p;
    EXPECT_EQ(s3dSetRenderContextMaker(3, nullptr), MakeRecordingForTest);
    // Only the buffered kinds take hooks.
    EXPECT_EQ(s3dSetRenderContextMaker(0, MakeRecordingForTest), nullptr);
    S3DRenderContextInterface* q = CreateRenderContext(0);
    EXPECT_NE(vslDynamicCast<MGLStandardRenderContext>(q), nullptr);
    delete q;
    s3dSetRenderContextMaker(3, pfnOpenGL);
}

}  // namespace
