// The OpenGL window producer on llvmpipe: a small sprite-like scene (fills,
// straight-alpha, premultiplied and opaque images, a translucent and a
// rotated paint) drawn by a window through the OpenGL producer and through
// the software producer, compared pixel by pixel; the letterboxed scaling
// into a wider client; the passes asked for off the window's thread; the
// producer's choice; and its life cycle (resize, close, open again), which
// the test tree's sanitizers check for leaks. Skips where no OpenGL context
// can be made.
#include "common/graphics/opengl/mgl_opengl_window_producer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "common/graphics/opengl/mgl_opengl_context.h"
#include "common/graphics/s3d/s3d_render_context.h"
#include "common/system/s_thread.h"
#include "platform/gl/gl_context.h"
#include "platform/ui/window_service.h"
#include "support/artefact_png.h"
#include "support/opengl_test_context.h"
#include "support/window_display.h"

namespace {

using namespace MirelGL;

// An image of the test with pixels f(x, y) in the given format.
template <typename F>
void MakeProducerImage(MGLImage& image, uint32_t nFormat, int32_t w, int32_t h, F f) {
    MGLImageBufferInfo info;
    mglInitImageBufferInfo(&info);
    info.format = nFormat;
    info.depth = 32;
    info.width = w;
    info.height = h;
    ASSERT_EQ(image.CreateBuffer(&info, 0, 1, 0), 0);
    auto* p = static_cast<uint8_t*>(image.LockBuffer(&info, lockWrite, nullptr));
    ASSERT_NE(p, nullptr);
    for (int32_t y = 0; y < h; ++y) {
        auto* row = reinterpret_cast<uint32_t*>(p + int64_t{y} * info.pitchLine);
        for (int32_t x = 0; x < w; ++x) {
            row[x] = f(x, y);
        }
    }
    image.UnlockBuffer(lockWrite);
}

// The scene: what a sprite window paints (its background, a picture with
// straight alpha, text-like premultiplied images, a button's fill, a
// translucent and a rotated paint).
class ProducerScene : public MGLPaintInterface {
public:
    ProducerScene() {
        MakeProducerImage(m_background, formatRGB, 160, 120, [](int32_t x, int32_t y) {
            return ((x / 20 + y / 20) % 2 != 0 ? 0xFF286E32u : 0xFF3C8C46u) + uint32_t(y / 8);
        });
        // A disc with straight alpha whose transparent pixels keep a colour,
        // as a picture read from a file.
        MakeProducerImage(m_straight, formatARGB | formatFlagNoProductOfAlpha, 24, 24,
                          [](int32_t x, int32_t y) {
                              const int32_t dx = x - 12, dy = y - 12;
                              const uint32_t a = dx * dx + dy * dy < 100 ? 0xFF : 0;
                              return a << 24 | 0xFFE03Au;
                          });
        // Premultiplied grey coverage, as a text line.
        MakeProducerImage(m_premultiplied, formatARGB, 40, 10, [](int32_t x, int32_t y) {
            const uint32_t a = uint32_t((x * 6 + y * 3) % 256);
            return a << 24 | a << 16 | a << 8 | a;
        });
    }
    void Paint(MGLAbstractWindow*, MGLRenderContext* pContext) override {
        auto* pc = reinterpret_cast<S3DRenderContextInterface*>(pContext);
        pc->FillClearTarget(0xFF000000u, 0);
        MGLPaintParam param{};
        param.nFlags = paintSmoothStretch;
        pc->DrawImage(param, &m_background, nullptr);
        param.ptPaint = MGLPoint{20, 30};
        pc->DrawImage(param, &m_straight, nullptr);
        param.ptPaint = MGLPoint{10, 8};
        pc->DrawImage(param, &m_premultiplied, nullptr);
        pc->FillRectangle(100, 90, 50, 20, 0xFF2050A0u, 0, paintSmoothStretch);
        pc->FillRectangle(60, 60, 30, 30, 0x80402010u, 0, 0);
        // (A straight-alpha source under a transparency is faded twice by
        // the OpenGL renderer, by its colour and by the blend's source
        // alpha; the translucent paint is a premultiplied one.)
        param = MGLPaintParam{};
        param.ptPaint = MGLPoint{70, 20};
        param.nTransparency = 96;
        pc->DrawImage(param, &m_premultiplied, nullptr);
        const MGLAffine turn(0.0f, 1.0f, -1.0f, 0.0f, 140, 40);
        param = MGLPaintParam{};
        param.pAffine = &turn;
        pc->DrawImage(param, &m_premultiplied, nullptr);
    }

private:
    MGLImage m_background, m_straight, m_premultiplied;
};

// Runs a function on the window's UI thread and waits for it.
class ProducerUIProcedure : public SSystem::SProcedure {
public:
    explicit ProducerUIProcedure(std::function<void()> body) : m_body(std::move(body)) {}
    uint32_t Run() override {
        m_body();
        return 0;
    }
    void OnEnd() override { m_done.set_value(); }
    void Wait() { m_done.get_future().wait(); }

private:
    std::function<void()> m_body;
    std::promise<void> m_done;
};

void OnProducerUIThread(MGLGenericWindow& window, std::function<void()> body) {
    ProducerUIProcedure procedure(std::move(body));
    ASSERT_EQ(window.PostUIThread(&procedure), 0);
    procedure.Wait();
}

// One frame as the window's paint renders it, on its UI thread, and the
// picture it shows.
std::vector<uint32_t> ProducerFrame(MGLGenericWindow& window, int32_t* w, int32_t* h) {
    OnProducerUIThread(window, [&] {
        MGLWindowViewProducer* pProducer = window.m_framework.pProducer;
        S3DRenderDevice* pDevice = pProducer->GetRenderDevice();
        if (pDevice != nullptr) {
            pDevice->BeginFrame();
        }
        window.Lock();
        if (pProducer->BeginRender(&window) == 0) {
            window.m_framework.Render(&window, nullptr, nullptr);
            window.m_framework.Present(&window, false);
            pProducer->EndRender(&window);
        }
        window.Unlock();
        if (pDevice != nullptr) {
            pDevice->EndFrame();
        }
    });
    std::vector<uint32_t> shown;
    auto hWnd = static_cast<Platform::WindowHandle>(window.GetWindowHandle());
    EXPECT_TRUE(Platform::CaptureNativeWindow(hWnd, &shown, w, h));
    for (uint32_t& pixel : shown) {
        pixel = (pixel & 0xFFFFFFu) | 0xFF000000u;
    }
    return shown;
}

void SizeProducerClient(MGLGenericWindow& window, int32_t w, int32_t h) {
    MGLWindowRect outer, client;
    ASSERT_TRUE(window.GetWindowRect(outer));
    ASSERT_TRUE(window.GetClientRect(client));
    outer.w += w - client.w;
    outer.h += h - client.h;
    ASSERT_EQ(window.MoveWindow(outer, true), 0);
    ASSERT_TRUE(window.GetClientRect(client));
    ASSERT_EQ(client.w, w);
    ASSERT_EQ(client.h, h);
}

int ProducerChannelDifference(uint32_t a, uint32_t b) {
    int d = 0;
    for (int shift = 0; shift < 24; shift += 8) {
        d = std::max(d, std::abs(int((a >> shift) & 0xFF) - int((b >> shift) & 0xFF)));
    }
    return d;
}

// True when the reference's neighbourhood (3 x 3 for radius 1) spans more
// than 24 levels: an edge, where OpenGL's rasterisation and sampling differ.
bool IsProducerEdge(const std::vector<uint32_t>& ref, int32_t w, int32_t h, int32_t x, int32_t y,
                    int nRadius) {
    const uint32_t c = ref[size_t(y) * size_t(w) + size_t(x)];
    for (int dy = -nRadius; dy <= nRadius; ++dy) {
        for (int dx = -nRadius; dx <= nRadius; ++dx) {
            const int32_t nx = x + dx, ny = y + dy;
            if (nx >= 0 && ny >= 0 && nx < w && ny < h &&
                ProducerChannelDifference(ref[size_t(ny) * size_t(w) + size_t(nx)], c) > 24) {
                return true;
            }
        }
    }
    return false;
}

// Compares the OpenGL picture with the software one: channels within 3
// levels everywhere but on edges, edge pixels beyond that under 3% of the
// picture. Keeps both pictures as artefacts.
void ExpectProducerPicturesMatch(const std::vector<uint32_t>& software,
                                 const std::vector<uint32_t>& opengl, int32_t w, int32_t h,
                                 const std::string& name, int nLevels = 3, int nRadius = 1) {
    ASSERT_EQ(software.size(), opengl.size());
    qgx_test::SaveArtefactPng(name + "_software.png", software, w, h);
    qgx_test::SaveArtefactPng(name + "_opengl.png", opengl, w, h);
    uint32_t nInterior = 0, nEdge = 0;
    int32_t xFirst = -1, yFirst = -1;
    for (int32_t y = 0; y < h; ++y) {
        for (int32_t x = 0; x < w; ++x) {
            const size_t i = size_t(y) * size_t(w) + size_t(x);
            if (ProducerChannelDifference(software[i], opengl[i]) <= nLevels) {
                continue;
            }
            if (IsProducerEdge(software, w, h, x, y, nRadius)) {
                ++nEdge;
            } else {
                if (xFirst < 0) {
                    xFirst = x;
                    yFirst = y;
                }
                ++nInterior;
            }
        }
    }
    std::printf("%s: %u edge pixels and %u others beyond %d levels of %d\n", name.c_str(), nEdge,
                nInterior, nLevels, w * h);
    EXPECT_EQ(nInterior, 0u) << "first at " << xFirst << "," << yFirst << ": software " << std::hex
                             << software[size_t(yFirst) * size_t(w) + size_t(xFirst)] << " opengl "
                             << opengl[size_t(yFirst) * size_t(w) + size_t(xFirst)];
    EXPECT_LT(double(nEdge), 0.03 * w * h);
}

// The windows of a test: the headless backend, llvmpipe, and a context that
// can be made at all (else the test skips).
class OpenGLWindowProducerTest : public testing::Test {
protected:
    void SetUp() override {
        std::string why;
        Platform::GLContextParams params;
        Platform::GLContext* pProbe = Platform::CreateGLContext(params, &why);
        if (pProbe == nullptr) {
            GTEST_SKIP() << "no OpenGL context: " << why;
        }
        Platform::DestroyGLContext(pProbe);
    }

    qgx_test::HeadlessWindows m_headless;
    qgx_test::SoftwareGL m_software;
};

TEST_F(OpenGLWindowProducerTest, DrawsTheSceneAsTheSoftwareProducerDoes) {
    ProducerScene scene;
    std::vector<uint32_t> pictures[2];
    int32_t w[2] = {}, h[2] = {};
    for (int i = 0; i < 2; ++i) {
        auto* pProducer = i == 0 ? new MGLZavraQGX3WindowProducer : new MGLOpenGLWindowProducer;
        MGLGenericWindowQGX3View window(pProducer);
        ASSERT_EQ(window.CreateDisplay(u"scene", 0, 160, 120, 0, 0), 0);
        window.SetPaintInterface(&scene);
        pictures[i] = ProducerFrame(window, &w[i], &h[i]);
        if (i == 1) {
            auto* pOpenGL = static_cast<MGLOpenGLWindowProducer*>(pProducer);
            ASSERT_NE(pOpenGL->GetContext(), nullptr) << pOpenGL->GetOpenGLError();
            EXPECT_EQ(pOpenGL->GetSoftwarePassCount(), 0u);
            // the views and the direct pass of each frame (the window may
            // have painted on its own too: counted between its frames,
            // which it draws under its lock)
            window.Lock();
            const uint32_t nPasses = pOpenGL->GetOpenGLPassCount();
            window.Unlock();
            EXPECT_GE(nPasses, 2u);
            EXPECT_EQ(nPasses % 2, 0u);
            EXPECT_EQ(window.GetRenderDevice(), pOpenGL->GetContext());
        }
        window.SetPaintInterface(nullptr);
        EXPECT_EQ(window.CloseDisplay(), 0);
    }
    ASSERT_EQ(w[0], 160);
    ASSERT_EQ(h[0], 120);
    ASSERT_EQ(w[1], 160);
    ASSERT_EQ(h[1], 120);
    ExpectProducerPicturesMatch(pictures[0], pictures[1], 160, 120, "opengl_producer_scene");
}

// A wider client: the frame is drawn at the display size and scaled into
// the letterbox, the bands left black; then the client goes back to the
// display size, and a second frame draws over the first.
TEST_F(OpenGLWindowProducerTest, ScalesIntoTheLetterboxAndFollowsResizes) {
    ProducerScene scene;
    std::vector<uint32_t> pictures[2][2];
    for (int i = 0; i < 2; ++i) {
        auto* pProducer = i == 0 ? new MGLZavraQGX3WindowProducer : new MGLOpenGLWindowProducer;
        MGLGenericWindowQGX3View window(pProducer);
        window.m_nOptionalFlags = MGLGenericWindow::flagVariableWindowSize;
        ASSERT_EQ(window.CreateDisplay(u"letterbox", 0, 160, 120, 0, 0), 0);
        window.SetPaintInterface(&scene);
        int32_t w = 0, h = 0;
        SizeProducerClient(window, 320, 160);
        pictures[i][0] = ProducerFrame(window, &w, &h);
        ASSERT_EQ(w, 320);
        ASSERT_EQ(h, 160);
        SizeProducerClient(window, 160, 120);
        pictures[i][1] = ProducerFrame(window, &w, &h);
        ASSERT_EQ(w, 160);
        ASSERT_EQ(h, 120);
        window.SetPaintInterface(nullptr);
        EXPECT_EQ(window.CloseDisplay(), 0);
    }
    // The letterbox is 213 x 160 at x 53: black bands on both sides.
    EXPECT_EQ(pictures[1][0][80 * 320 + 20] & 0xFFFFFFu, 0u);
    EXPECT_EQ(pictures[1][0][80 * 320 + 300] & 0xFFFFFFu, 0u);
    // Scaled bilinearly on both sides, with their own rounding: 8 levels,
    // and an edge spreads over two pixels each way. On a machine of 3
    // processors or fewer the software producer scales with its renderer,
    // which takes the nearest source pixel (no smoothing asked): an edge then
    // lies up to three pixels off, and a gradient steps.
    const bool bNearest = SSystem::SParallelProcedure::GetLogicalProcessorCount() <= 3;
    ExpectProducerPicturesMatch(pictures[0][0], pictures[1][0], 320, 160,
                                "opengl_producer_letterbox", bNearest ? 24 : 8, bNearest ? 3 : 2);
    ExpectProducerPicturesMatch(pictures[0][1], pictures[1][1], 160, 120,
                                "opengl_producer_resized");
}

// A render context taken on another thread than the window's (a player
// drawing outside a frame) is the software renderer's, into the same
// display image; the next frame on the window's thread is OpenGL's again.
TEST_F(OpenGLWindowProducerTest, PassesOffTheWindowThreadUseTheSoftwareRenderer) {
    auto* pProducer = new MGLOpenGLWindowProducer;
    MGLGenericWindowQGX3View window(pProducer);
    ASSERT_EQ(window.CreateDisplay(u"threads", 0, 64, 48, 0, 0), 0);
    int32_t w = 0, h = 0;
    ProducerFrame(window, &w, &h);
    ASSERT_NE(pProducer->GetContext(), nullptr) << pProducer->GetOpenGLError();
    // Counted under the window's lock: the window may paint on its own.
    window.Lock();
    const uint32_t nOpenGL = pProducer->GetOpenGLPassCount();
    MGLRenderContext* pContext = window.GetRenderContext(uint32_t(-1));
    ASSERT_NE(pContext, nullptr);
    auto* pc = reinterpret_cast<S3DRenderContextInterface*>(pContext);
    pc->FillClearTarget(0xFF000000u, 0);
    pc->FillRectangle(16, 8, 16, 16, 0xFF00FF00u, 0.0, 0);
    window.ReleaseRenderContext(pContext);
    std::vector<uint32_t> shown;
    ASSERT_TRUE(Platform::CaptureNativeWindow(
        static_cast<Platform::WindowHandle>(window.GetWindowHandle()), &shown, &w, &h));
    EXPECT_EQ(pProducer->GetSoftwarePassCount(), 1u);
    EXPECT_EQ(pProducer->GetOpenGLPassCount(), nOpenGL);
    window.Unlock();
    ASSERT_EQ(w, 64);
    EXPECT_EQ(shown[size_t(12) * 64 + 20] & 0xFFFFFFu, 0x00FF00u);
    EXPECT_EQ(shown[size_t(12) * 64 + 40] & 0xFFFFFFu, 0u);
    ProducerFrame(window, &w, &h);
    EXPECT_GT(pProducer->GetOpenGLPassCount(), nOpenGL);
    EXPECT_EQ(window.CloseDisplay(), 0);
}

// Closing the window ends the context on its thread; a window opened again
// makes a new one at its first frame; the producer and everything it made
// go with the window (the sanitizers report any leak).
TEST_F(OpenGLWindowProducerTest, ContextEndsWithTheWindowAndStartsAgain) {
    ProducerScene scene;
    auto* pProducer = new MGLOpenGLWindowProducer;
    {
        MGLGenericWindowQGX3View window(pProducer);
        window.SetPaintInterface(&scene);
        for (int round = 0; round < 2; ++round) {
            ASSERT_EQ(window.CreateDisplay(u"again", 0, 96 + 32 * round, 72, 0, 0), 0);
            EXPECT_EQ(pProducer->GetContext(), nullptr);
            int32_t w = 0, h = 0;
            ProducerFrame(window, &w, &h);
            ProducerFrame(window, &w, &h);
            EXPECT_EQ(w, 96 + 32 * round);
            ASSERT_NE(pProducer->GetContext(), nullptr) << pProducer->GetOpenGLError();
            EXPECT_EQ(pProducer->GetSoftwarePassCount(), 0u);
            EXPECT_EQ(window.CloseDisplay(), 0);
            EXPECT_EQ(pProducer->GetContext(), nullptr);
            EXPECT_EQ(MGLOpenGLContext::GetFirstContext(), nullptr);
        }
        window.SetPaintInterface(nullptr);
    }
}

// Which producer MGLWindow gets: QGX_RENDERER until the program chooses.
TEST(OpenGLWindowProducerChoice, EnvironmentAndProgramChoose) {
    const struct {
        const char* pszName;
        bool bKnown;
        MGLWindowRenderer renderer;
    } names[] = {{"software", true, MGLWindowRenderer::software},
                 {"opengl", true, MGLWindowRenderer::opengl},
                 {"gl", true, MGLWindowRenderer::opengl},
                 {"OpenGL", false, MGLWindowRenderer::software},
                 {"", false, MGLWindowRenderer::software},
                 {nullptr, false, MGLWindowRenderer::software}};
    for (const auto& n : names) {
        MGLWindowRenderer renderer = MGLWindowRenderer::software;
        EXPECT_EQ(mglParseWindowRenderer(n.pszName, &renderer), n.bKnown)
            << (n.pszName ? n.pszName : "null");
        EXPECT_EQ(renderer, n.renderer);
    }
    {
        qgx_test::ScopedEnvironmentVariable variable("QGX_RENDERER", "opengl");
        EXPECT_EQ(mglGetWindowRenderer(), MGLWindowRenderer::opengl);
        MGLWindow window;
        EXPECT_NE(vslDynamicCast<MGLOpenGLWindowProducer>(window.m_framework.pProducer), nullptr);
    }
    {
        qgx_test::ScopedEnvironmentVariable variable("QGX_RENDERER", "fast");
        EXPECT_EQ(mglGetWindowRenderer(), MGLWindowRenderer::software);
        MGLWindow window;
        EXPECT_EQ(vslDynamicCast<MGLOpenGLWindowProducer>(window.m_framework.pProducer), nullptr);
    }
    qgx_test::ScopedEnvironmentVariable variable("QGX_RENDERER", "opengl");
    mglSetWindowRenderer(MGLWindowRenderer::software);
    EXPECT_EQ(mglGetWindowRenderer(), MGLWindowRenderer::software);
    mglSetWindowRenderer(MGLWindowRenderer::opengl);
    EXPECT_EQ(mglGetWindowRenderer(), MGLWindowRenderer::opengl);
    mglResetWindowRendererForTesting();
    EXPECT_EQ(mglGetWindowRenderer(), MGLWindowRenderer::opengl);  // the variable again
}

}  // namespace
