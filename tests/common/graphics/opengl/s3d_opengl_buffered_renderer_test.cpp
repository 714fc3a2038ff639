// The buffered OpenGL renderer on llvmpipe: recording on any thread,
// replays on the context's thread, renderer switches on a shared context,
// the flush at a camera change, and render-context kind 3.
#include "common/graphics/opengl/s3d_opengl_buffered_renderer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "common/graphics/opengl/mgl_opengl_context.h"
#include "common/graphics/s3d/s3d_material.h"
#include "common/graphics/s3d/s3d_render_context.h"
#include "s3d_opengl_renderer_support.h"
#include "support/artefact_png.h"

using namespace MirelGL;
using renderer_test::TestImage;

namespace {

// These tests drive the buffered renderer against small images in main memory. Each one attaches a
// target and makes paint calls, which are recorded; Finish has the recording replayed on the
// context's thread and returns 0, or 1 when the replay could not reach the target. After that the
// pixels can be read from the image. CountingRenderer and CountingBuffer work as a pair that makes
// flushes of the recording visible. Targets are locals declared after their renderers and so are
// destroyed before them, which is why the tests detach the target first.
constexpr int32_t kBufferedSize = 16;

// A recording buffer that counts its flushes.
class CountingBuffer : public S3DRenderBuffer {
public:
    // The counter belongs to the renderer and the buffer writes through this pointer, so a flush
    // needs the renderer's member to be alive.
    explicit CountingBuffer(uint32_t* pFlushes) : m_pFlushes(pFlushes) {}
    int Flush() override {
        // Counted before the base class runs, so the count goes up whatever the base flush
        // returns.
        ++*m_pFlushes;
        return S3DRenderBuffer::Flush();
    }
    uint32_t* m_pFlushes;
};

class CountingRenderer : public S3DOpenGLBufferedRenderer {
public:
    explicit CountingRenderer(MGLOpenGLContext* pContext) : S3DOpenGLBufferedRenderer(pContext) {
        // While the base constructor runs, a virtual call cannot reach the override below. In this
        // body it can, and the members are already initialised, so the address of m_nFlushes and
        // its zero are valid.
        ResetFrames();  // the recording buffer becomes a counting one
    }
    S3DRenderBuffer* CreateRecordingBuffer() override { return new CountingBuffer(&m_nFlushes); }
    uint32_t m_nFlushes = 0;
};

class BufferedRendererTest : public qgx_test::OpenGLContextTest {
protected:
    void SetUp() override {
        OpenGLContextTest::SetUp();
        // The base set-up can end with no context. The early return then keeps a null pointer from
        // the program installation.
        if (m_pContext == nullptr) {
            return;
        }
        // A fatal failure in SetUp makes googletest skip the test body, so no test paints without
        // its programs.
        ASSERT_TRUE(renderer_test::InstallPaintPrograms(m_pContext.get()));
    }
};

// All three corners lie at depth 100 around the axis, so the triangle stays in front of both
// camera positions used below.
const S3DFloatVector4 kBufferedTriangle[3] = {
    {-25, -25, 100, 0}, {25, -25, 100, 0}, {0, 30, 100, 0}};
const uint32_t kBufferedIndices[3] = {0, 1, 2};

}  // namespace

TEST_F(BufferedRendererTest, RecordsAndReplaysPaintingIntoTheTarget) {
    S3DOpenGLBufferedRenderer renderer(m_pContext.get());
    TestImage target(kBufferedSize, kBufferedSize);
    // Zero differs from every colour expected below, so leftover pixels cannot satisfy the checks.
    target.Fill(0);
    ASSERT_EQ(renderer.AttachTargetImage(target.get(), nullptr, nullptr), 0);
    renderer.FillClearTarget(0xFF204060, 0);
    // Covers pixels 2 to 5 in both directions: (3, 3) is inside, while (0, 0) and (7, 7) keep the
    // clear colour.
    renderer.FillRectangle(2, 2, 4, 4, 0xFFFF0000, 0, 0);
    EXPECT_EQ(renderer.GetPostCount(), 0u);
    EXPECT_EQ(renderer.Finish(), 0);
    EXPECT_EQ(renderer.GetPostCount(), 1u);
    EXPECT_EQ(target.Get(0, 0), 0xFF204060u);
    EXPECT_EQ(target.Get(3, 3), 0xFFFF0000u);
    EXPECT_EQ(target.Get(7, 7), 0xFF204060u);
    // An empty finish posts nothing.
    EXPECT_EQ(renderer.Finish(), 0);
    EXPECT_EQ(renderer.GetPostCount(), 1u);
    renderer.DetachTargetImage();
    EXPECT_EQ(renderer.GetPostCount(), 1u);
    qgx_test::SaveArtefactPng("opengl_buffered_paint.png", target.Pixels(), kBufferedSize,
                              kBufferedSize);
}

// A depth image of a colour format cannot be a depth attachment: the frame
// buffer is incomplete and nothing, not even the clear, reaches the target.
// The finish says so (1) instead of 0, and the target keeps what it held;
// with a depth image of the depth format the same frame is drawn.
TEST_F(BufferedRendererTest, TargetThatCannotBeAttachedFailsTheFinish) {
    S3DOpenGLBufferedRenderer renderer(m_pContext.get());
    TestImage target(kBufferedSize, kBufferedSize);
    TestImage colourDepth(kBufferedSize, kBufferedSize);
    TestImage depth(kBufferedSize, kBufferedSize, formatZ);
    target.Fill(0xFF112233);
    // Attaching succeeds even with the unusable depth image. The failure appears at the finish,
    // when the frame is replayed.
    ASSERT_EQ(renderer.AttachTargetImage(target.get(), colourDepth.get(), nullptr), 0);
    renderer.FillClearTarget(0xFF204060, 3);
    renderer.FillRectangle(2, 2, 4, 4, 0xFFFF0000, 0, 0);
    EXPECT_EQ(renderer.Finish(), 1);
    EXPECT_EQ(target.Get(3, 3), 0xFF112233u);
    // Still the same target: every finish fails.
    renderer.FillRectangle(2, 2, 4, 4, 0xFFFF0000, 0, 0);
    EXPECT_EQ(renderer.Finish(), 1);
    // The detach ends the failing attachment. Attaching the same target again with another depth
    // image shows that the error does not stick to the renderer.
    renderer.DetachTargetImage();

    ASSERT_EQ(renderer.AttachTargetImage(target.get(), depth.get(), nullptr), 0);
    renderer.FillClearTarget(0xFF204060, 3);
    renderer.FillRectangle(2, 2, 4, 4, 0xFFFF0000, 0, 0);
    EXPECT_EQ(renderer.Finish(), 0);
    EXPECT_EQ(target.Get(0, 0), 0xFF204060u);
    EXPECT_EQ(target.Get(3, 3), 0xFFFF0000u);
    renderer.DetachTargetImage();
}

TEST_F(BufferedRendererTest, CameraChangeFlushesTheRecordingOnce) {
    CountingRenderer renderer(m_pContext.get());
    TestImage target(kBufferedSize, kBufferedSize);
    ASSERT_EQ(renderer.AttachTargetImage(target.get(), nullptr, nullptr), 0);
    S3DMaterial material;
    material.m_face.attribute.nFlags = s3dSurfaceNoFogEffect;
    material.m_face.attribute.rgbColorMul = 0;
    material.m_face.attribute.rgbColorAdd = 0x00FF00;
    const double identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    const double origin[3] = {0, 0, 0};
    const double moved[3] = {0, 0, -10};
    renderer.SetCamera(identity, origin);
    // Taken after the first SetCamera, so flushes from set-up do not count. From here the expected
    // steps are +1 for the moved camera and +2 for the projection.
    const uint32_t nStart = renderer.m_nFlushes;
    renderer.AddIndexedTriangleList(&material, 0, 1, 3, kBufferedTriangle, nullptr, nullptr,
                                    nullptr, kBufferedIndices);
    renderer.SetCamera(identity, origin);  // the same camera: no flush
    EXPECT_EQ(renderer.m_nFlushes, nStart);
    renderer.SetCamera(identity, moved);  // a change flushes first
    EXPECT_EQ(renderer.m_nFlushes, nStart + 1);
    // Puts a triangle into the recording again, so the projection change below has something to
    // flush.
    renderer.AddIndexedTriangleList(&material, 0, 1, 3, kBufferedTriangle, nullptr, nullptr,
                                    nullptr, kBufferedIndices);
    renderer.SetCamera(identity, moved);
    EXPECT_EQ(renderer.m_nFlushes, nStart + 1);
    const S3DProjectionScreen screen{8.0f, 8.0f, 16.0f};
    renderer.SetProjectionScreen(screen, 1.0, 1.0);
    EXPECT_EQ(renderer.m_nFlushes, nStart + 2);
    renderer.SetProjectionScreen(screen, 1.0, 1.0);
    EXPECT_EQ(renderer.m_nFlushes, nStart + 2);
    EXPECT_EQ(renderer.Finish(), 0);
    renderer.DetachTargetImage();
}

TEST_F(BufferedRendererTest, TwoRenderersOnOneContextEachAttachTheirOwnTarget) {
    S3DOpenGLBufferedRenderer first(m_pContext.get());
    S3DOpenGLBufferedRenderer second(m_pContext.get());
    TestImage a(kBufferedSize, kBufferedSize), b(kBufferedSize, kBufferedSize);
    ASSERT_EQ(first.AttachTargetImage(a.get(), nullptr, nullptr), 0);
    ASSERT_EQ(second.AttachTargetImage(b.get(), nullptr, nullptr), 0);
    // Read after both attaches, so switches made while attaching stay out of the sums below.
    const uint64_t nSwitches = m_pContext->m_statistics.nRendererSwitches;
    for (int round = 0; round < 2; ++round) {
        first.FillClearTarget(0xFF0000FF, 0);
        // The first round paints columns 0 and 1, the second also column 2. White at (2, 1)
        // therefore proves that the second replay arrived too.
        first.FillRectangle(0, 0, 2 + round, 2, 0xFFFFFFFF, 0, 0);
        second.FillClearTarget(0xFFFF0000, 0);
        EXPECT_EQ(first.Finish(), 0);
        // The comparison is between interface pointers, because a base class pointer need not hold
        // the same address as the object.
        EXPECT_EQ(m_pContext->GetCurrentRenderer(), static_cast<MGLPaintContextInterface*>(&first));
        EXPECT_EQ(second.Finish(), 0);
    }
    // Every finish switched the context's renderer.
    EXPECT_EQ(m_pContext->m_statistics.nRendererSwitches, nSwitches + 4);
    EXPECT_EQ(a.Get(8, 8), 0xFF0000FFu);
    EXPECT_EQ(a.Get(2, 1), 0xFFFFFFFFu);
    EXPECT_EQ(b.Get(8, 8), 0xFFFF0000u);
    // The first renderer painted white at this position in its own image. Red here shows that its
    // drawing did not leak into the other target.
    EXPECT_EQ(b.Get(0, 0), 0xFFFF0000u);
    // The same renderer again does not switch.
    first.FillRectangle(0, 0, 1, 1, 0xFF00FF00, 0, 0);
    EXPECT_EQ(first.Finish(), 0);
    first.FillRectangle(1, 0, 1, 1, 0xFF00FF00, 0, 0);
    EXPECT_EQ(first.Finish(), 0);
    // One more than before: the first finish takes the context back from the second renderer, the
    // next finds its own renderer current.
    EXPECT_EQ(m_pContext->m_statistics.nRendererSwitches, nSwitches + 5);
    EXPECT_EQ(a.Get(1, 0), 0xFF00FF00u);
    first.DetachTargetImage();
    second.DetachTargetImage();
}

TEST_F(BufferedRendererTest, AnotherThreadRecordsAndTheContextThreadReplays) {
    S3DOpenGLBufferedRenderer renderer(m_pContext.get());
    TestImage target(kBufferedSize, kBufferedSize);
    // Starts at a value that Finish is not expected to return, so a result that was never stored
    // fails the check.
    std::atomic<int> nResult{-1};
    std::atomic<bool> bDone{false};
    std::thread painter([&] {
        renderer.AttachTargetImage(target.get(), nullptr, nullptr);
        renderer.FillClearTarget(0xFF00FF00, 0);
        renderer.FillRectangle(4, 4, 4, 4, 0xFF0000FF, 0, 0);
        // The first argument 1 asks for a device usable on the calling thread, which gives null
        // here. With 0 the context is returned regardless of the thread.
        EXPECT_EQ(renderer.GetRenderDevice(1, 0), nullptr);  // not current here
        EXPECT_EQ(renderer.GetRenderDevice(0, 0), m_pContext.get());
        // The result is stored before bDone, so it is complete once the loop below sees the flag.
        nResult = renderer.Finish();
        bDone = true;
    });
    // The painter's Finish depends on this thread to run the replay. Joining without processing
    // the pending work would leave both threads waiting for each other.
    while (!bDone) {
        m_pContext->ProcessPending();
        std::this_thread::yield();
    }
    painter.join();
    EXPECT_EQ(nResult, 0);
    EXPECT_EQ(target.Get(0, 0), 0xFF00FF00u);
    EXPECT_EQ(target.Get(5, 5), 0xFF0000FFu);
    renderer.DetachTargetImage();
}

TEST_F(BufferedRendererTest, ContextWithoutThreadFailsTheReplay) {
    // A second context released from every thread cannot run the replay:
    // the finish returns 1 instead of waiting.
    auto pOther = std::make_unique<MGLOpenGLContext>();
    ASSERT_EQ(pOther->Create(MGLOpenGLContextParams{}), 0);
    S3DOpenGLBufferedRenderer renderer(pOther.get());
    TestImage target(kBufferedSize, kBufferedSize);
    ASSERT_EQ(renderer.AttachTargetImage(target.get(), nullptr, nullptr), 0);
    // The release must come before the finish. While the context is current on this thread, the
    // replay could run inline and would not fail.
    pOther->ReleaseCurrent();
    ASSERT_TRUE(m_pContext->MakeCurrent());
    renderer.FillClearTarget(0xFF00FF00, 0);
    EXPECT_EQ(renderer.Finish(), 1);
    // Settings: a device that is not an OpenGL context is refused.
    EXPECT_EQ(renderer.SetRenderDevice(nullptr, 0, 0), 3);
    // The clear recorded before the failed finish is not repeated below. It survives both the
    // failure and the change of device, and the next Finish draws it.
    EXPECT_EQ(renderer.SetRenderDevice(m_pContext.get(), 0, 0), 0);
    EXPECT_EQ(renderer.GetRenderDevice(1, 0), m_pContext.get());
    // On its own (current) context the replay runs inline.
    EXPECT_EQ(renderer.Finish(), 0);
    EXPECT_EQ(target.Get(3, 3), 0xFF00FF00u);
    renderer.DetachTargetImage();
    // Destroyed after the renderer has moved to the fixture's context. That context is then made
    // current again for the tear-down.
    pOther.reset();
    ASSERT_TRUE(m_pContext->MakeCurrent());
}

TEST_F(BufferedRendererTest, Kind3OfTheFactoryIsTheBufferedRenderer) {
    S3DRenderContextInterface* pMade = CreateRenderContext(s3dRenderContextBufferedOpenGL);
    ASSERT_NE(pMade, nullptr);
    // The factory returns the general interface, so the cast is what proves which class was made.
    auto* pRenderer = vslDynamicCast<S3DOpenGLBufferedRenderer>(pMade);
    ASSERT_NE(pRenderer, nullptr);
    // The factory call names no context; the renderer takes the first one by itself.
    EXPECT_EQ(pRenderer->GetContext(), MGLOpenGLContext::GetFirstContext());
    S3DRenderingCapacity capacity;
    pRenderer->GetRenderingCapacity(&capacity);
    EXPECT_EQ(capacity.nFlags & 3, 3u);
    // The caller owns what the factory returns.
    delete pMade;
}
