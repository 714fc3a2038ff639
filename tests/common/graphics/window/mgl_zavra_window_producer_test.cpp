// The software window producer and the view framework: the letterbox, the
// view transform, the exterior bands and their tiles, the scaling pass and
// the presenter (headless, and captured from a virtual X server).
#include "common/graphics/window/mgl_zavra_window_producer.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "common/graphics/s3d/mgl_standard_render_context.h"
#include "platform/ui/window_service.h"
#include "support/artefact_png.h"
#include "support/window_display.h"

namespace {

using namespace MirelGL;
using P = MGLZavraQGX3WindowProducer;

TEST(MGLZavraQGX3WindowProducer, LetterboxAndBands) {
    const struct {
        MGLWindowSize display, client;
        MGLWindowRect view;
        std::vector<MGLWindowRect> bands;
    } cases[] = {
        {{640, 480}, {1280, 720}, {160, 0, 960, 720}, {{0, 0, 160, 720}, {1120, 0, 160, 720}}},
        {{800, 600}, {800, 700}, {0, 50, 800, 600}, {{0, 0, 800, 50}, {0, 650, 800, 50}}},
        {{640, 480}, {640, 480}, {0, 0, 640, 480}, {}},
        {{640, 480}, {641, 480}, {0, 0, 640, 480}, {{640, 0, 1, 480}}},  // odd remainder right
    };
    MGLWindowViewFramework framework;
    for (const auto& c : cases) {
        MGLWindowRect v = P::LetterboxRect(c.display, c.client);
        EXPECT_EQ(v.x, c.view.x);
        EXPECT_EQ(v.y, c.view.y);
        EXPECT_EQ(v.w, c.view.w);
        EXPECT_EQ(v.h, c.view.h);
        auto bands = framework.ExteriorBands(MGLWindowRect{0, 0, c.client.w, c.client.h}, v);
        ASSERT_EQ(bands.size(), c.bands.size()) << c.client.w;
        for (size_t i = 0; i < bands.size(); ++i) {
            EXPECT_EQ(bands[i].rect.x, c.bands[i].x);
            EXPECT_EQ(bands[i].rect.y, c.bands[i].y);
            EXPECT_EQ(bands[i].rect.w, c.bands[i].w);
            EXPECT_EQ(bands[i].rect.h, c.bands[i].h);
        }
    }
}

TEST(MGLZavraQGX3WindowProducer, ViewTransformAndItsInverse) {
    P producer;
    producer.OnDisplaySizeChanged(nullptr, MGLWindowSize{640, 480});
    producer.OnClientSizeChanged(nullptr, MGLWindowSize{1280, 720});
    MGLWindowTransform t;
    producer.GetViewTransform(t);
    EXPECT_DOUBLE_EQ(t.m11, 1.5);
    EXPECT_DOUBLE_EQ(t.m22, 1.5);
    EXPECT_DOUBLE_EQ(t.dx, 160);
    EXPECT_DOUBLE_EQ(t.dy, 0);
    MGLWindowVector v{640, 480};
    producer.ClientFromView(nullptr, v);
    EXPECT_DOUBLE_EQ(v.x, 1120);
    EXPECT_DOUBLE_EQ(v.y, 720);
    producer.ViewFromClient(nullptr, v);
    EXPECT_DOUBLE_EQ(v.x, 640);
    EXPECT_DOUBLE_EQ(v.y, 480);
    // A degenerate transform divides by its determinant, not its inverse.
    MGLWindowTransform zero{0, 0, 0, 0, 1, 1};
    MGLWindowVector w{3, 3};
    MGLWindowViewProducer::ApplyInverseTransform(zero, w);
    EXPECT_DOUBLE_EQ(w.x, 0);
    EXPECT_TRUE(producer.IsSupportedStereoDisplayMode(u""));
    EXPECT_FALSE(producer.IsSupportedStereoDisplayMode(u"AnaglyphView"));
    EXPECT_EQ(producer.GetProducerFlags(), 1u);
}

TEST(MGLZavraQGX3WindowProducer, TilesAreAnchoredAtTheDisplay) {
    // A 64-pixel tile over a 160-pixel left band ends exactly at the display.
    auto left = MGLWindowViewFramework::TileRect(0, 0, 160, 100, 64, 64, 1, true, false);
    std::vector<double> xs;
    for (const auto& tile : left) {
        if (tile.y == 0) {
            xs.push_back(tile.x);
        }
    }
    EXPECT_EQ(xs, (std::vector<double>{-32, 32, 96}));
    EXPECT_EQ(left.size(), 6u);  // two rows, the second past the band's bottom
    // The right band starts at the display's edge.
    auto right = MGLWindowViewFramework::TileRect(1120, 0, 1280, 64, 64, 64, 1, false, false);
    ASSERT_EQ(right.size(), 3u);
    EXPECT_EQ(right[0].x, 1120);
    // The upper band's tiles end at the display's top.
    auto upper = MGLWindowViewFramework::TileRect(0, 0, 64, 50, 64, 32, 1, false, true);
    ASSERT_EQ(upper.size(), 2u);
    EXPECT_EQ(upper[0].y, -14);
    EXPECT_EQ(upper[1].y, 18);
}

// Fills the display image with a pattern: a gradient with a cross.
void FillDisplay(MGLImage& image) {
    MGLImageBufferInfo info;
    auto* p = static_cast<uint8_t*>(image.LockBuffer(&info, lockWrite, nullptr));
    ASSERT_NE(p, nullptr);
    for (int32_t y = 0; y < info.height; ++y) {
        auto* row = reinterpret_cast<uint32_t*>(p + static_cast<ptrdiff_t>(y) * info.pitchLine);
        for (int32_t x = 0; x < info.width; ++x) {
            bool cross = x == info.width / 2 || y == info.height / 2;
            row[x] = cross ? 0xFFFFFFFFu
                           : 0xFF000000u | (static_cast<uint32_t>(x * 255 / info.width) << 16) |
                                 (static_cast<uint32_t>(y * 255 / info.height) << 8) | 0x40;
        }
    }
    image.UnlockBuffer(lockWrite);
}

std::vector<uint32_t> ReadImage(MGLImage& image, int32_t* w, int32_t* h) {
    MGLImageBufferInfo info;
    auto* p = static_cast<uint8_t*>(image.LockBuffer(&info, lockRead, nullptr));
    std::vector<uint32_t> pixels;
    if (p == nullptr) {
        return pixels;
    }
    *w = info.width;
    *h = info.height;
    for (int32_t y = 0; y < info.height; ++y) {
        auto* row = reinterpret_cast<uint32_t*>(p + static_cast<ptrdiff_t>(y) * info.pitchLine);
        for (int32_t x = 0; x < info.width; ++x) {
            pixels.push_back(row[x] & 0xFFFFFFu);
        }
    }
    image.UnlockBuffer(lockRead);
    return pixels;
}

// Presents one frame and returns what the window shows.
std::vector<uint32_t> PresentAndCapture(MGLWindow& window, int32_t* w, int32_t* h) {
    MGLWindowUpdateParameter param;
    EXPECT_EQ(window.UpdateWindow(&param), 0);
    std::vector<uint32_t> shown;
    auto hWnd = static_cast<Platform::WindowHandle>(window.GetWindowHandle());
    EXPECT_TRUE(Platform::CaptureNativeWindow(hWnd, &shown, w, h));
    for (uint32_t& pixel : shown) {
        pixel &= 0xFFFFFFu;
    }
    return shown;
}

void CheckPresents(MGLWindow& window, const char* artefact) {
    auto* producer = static_cast<P*>(window.m_framework.pProducer);
    // Equal sizes: the display image itself, no scaling. (The images are
    // the window's: they change under its lock.)
    window.Lock();
    FillDisplay(producer->m_imgDisplay);
    window.Unlock();
    int32_t w = 0, h = 0, ew = 0, eh = 0;
    std::vector<uint32_t> shown = PresentAndCapture(window, &w, &h);
    window.Lock();
    std::vector<uint32_t> expected = ReadImage(producer->m_imgDisplay, &ew, &eh);
    window.Unlock();
    EXPECT_EQ(producer->GetScaleCount(), 0u);
    ASSERT_EQ(w, ew);
    ASSERT_EQ(h, eh);
    EXPECT_TRUE(shown == expected) << shown[0] << " " << expected[0] << " " << shown[60 * 160 + 3]
                                   << " " << expected[60 * 160 + 3];
    // A wider client: the display is scaled into the letterbox.
    MGLWindowRect outer, client;
    ASSERT_TRUE(window.GetWindowRect(outer));
    ASSERT_TRUE(window.GetClientRect(client));
    outer.w += 480 - client.w;
    outer.h += 160 - client.h;
    ASSERT_EQ(window.MoveWindow(outer, true), 0);
    window.Lock();
    FillDisplay(producer->m_imgDisplay);
    window.Unlock();
    shown = PresentAndCapture(window, &w, &h);
    window.Lock();
    expected = ReadImage(producer->m_imgClient, &ew, &eh);
    window.Unlock();
    EXPECT_GE(producer->GetScaleCount(), 1u)
        << producer->m_sizeDisplay.w << "x" << producer->m_sizeDisplay.h << " "
        << producer->m_sizeClient.w << "x" << producer->m_sizeClient.h;
    ASSERT_EQ(w, 480);
    ASSERT_EQ(h, 160);
    ASSERT_EQ(ew, 480);
    EXPECT_TRUE(shown == expected);
    // The bands stay black; the letterbox holds the scaled cross.
    EXPECT_EQ(shown[80 * 480 + 10], 0u);
    EXPECT_EQ(shown[80 * 480 + 470], 0u);
    EXPECT_NE(shown[10 * 480 + 240], 0u);
    EXPECT_NE(shown[80 * 480 + 160], 0u);
    for (uint32_t& pixel : shown) {
        pixel |= 0xFF000000u;  // opaque in the kept picture
    }
    qgx_test::SaveArtefactPng(artefact, shown, w, h);
}

// ---- the exterior background and the passes of a frame ----

// A 32-bit opaque image whose pixel is f(x, y).
template <typename F>
void MakeImage(MGLImage& image, int32_t w, int32_t h, F f) {
    MGLImageBufferInfo info;
    mglInitImageBufferInfo(&info);
    info.format = 1;
    info.depth = 32;
    info.width = w;
    info.height = h;
    ASSERT_EQ(image.CreateBuffer(&info, 0, 1, 0), 0);
    auto* p = static_cast<uint8_t*>(image.LockBuffer(&info, lockWrite, nullptr));
    ASSERT_NE(p, nullptr);
    for (int32_t y = 0; y < h; ++y) {
        auto* row = reinterpret_cast<uint32_t*>(p + static_cast<ptrdiff_t>(y) * info.pitchLine);
        for (int32_t x = 0; x < w; ++x) {
            row[x] = 0xFF000000u | f(x, y);
        }
    }
    image.UnlockBuffer(lockWrite);
}

// A pixel of the scaled all-green display image (the scaling's rounding
// may take a step or two off the channel).
bool IsDisplayGreen(uint32_t pixel) {
    return (pixel & 0xFF00FFu) == 0 && ((pixel >> 8) & 0xFF) >= 0xF0;
}

// Renders and presents one frame under the window's lock (never skipped,
// as UpdateWindow may skip a frame whose lock it does not get in time) and
// returns what the window shows.
std::vector<uint32_t> RenderAndCapture(MGLWindow& window, int32_t* w, int32_t* h) {
    window.Lock();
    window.m_framework.Render(&window, nullptr, nullptr);
    window.m_framework.Present(&window, false);
    window.Unlock();
    std::vector<uint32_t> shown;
    auto hWnd = static_cast<Platform::WindowHandle>(window.GetWindowHandle());
    EXPECT_TRUE(Platform::CaptureNativeWindow(hWnd, &shown, w, h));
    for (uint32_t& pixel : shown) {
        pixel &= 0xFFFFFFu;
    }
    return shown;
}

// Sizes the window's client area.
void SizeClient(MGLGenericWindow& window, int32_t w, int32_t h) {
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

TEST(MGLWindowViewFramework, ExteriorBandsAreFilledAndTiledAroundTheDisplay) {
    qgx_test::HeadlessWindows headless;
    MGLWindow window;
    window.m_nOptionalFlags = MGLGenericWindow::flagVariableWindowSize;
    ASSERT_EQ(window.CreateDisplay(u"exterior", 0, 640, 480, 0, 0), 0);
    SizeClient(window, 1280, 720);
    auto* producer = static_cast<P*>(window.m_framework.pProducer);
    window.Lock();
    MakeImage(producer->m_imgDisplay, 640, 480, [](int32_t, int32_t) { return 0x00FF00u; });
    window.Unlock();
    MGLWindowRect view;
    producer->GetViewRect(&window, view);
    EXPECT_EQ(view.x, 160);
    EXPECT_EQ(view.w, 960);
    // 1. The fill colour: both bands 160 pixels wide, the display green.
    window.SetExteriorBackgroundFrame(MGLWindowViewFramework::exteriorFillColor, 0xFFFF0000u,
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
    int32_t w = 0, h = 0;
    std::vector<uint32_t> shown = RenderAndCapture(window, &w, &h);
    ASSERT_EQ(w, 1280);
    ASSERT_EQ(h, 720);
    auto at = [&](int32_t x, int32_t y) { return shown[static_cast<size_t>(y) * w + x]; };
    for (int32_t y : {0, 359, 719}) {
        for (int32_t x : {0, 80, 159, 1120, 1200, 1279}) {
            EXPECT_EQ(at(x, y), 0xFF0000u) << x << "," << y;
        }
        for (int32_t x : {160, 640, 1119}) {
            EXPECT_TRUE(IsDisplayGreen(at(x, y))) << x << "," << y << " " << std::hex << at(x, y);
        }
    }
    qgx_test::SaveArtefactPng("mgl_exterior_fill.png", shown, w, h);
    // 2. A tile (its column in blue, its row in red) without the colour:
    // the left band's tiles end at the display, the right band's start at it.
    MGLImage tile;
    MakeImage(tile, 64, 64, [](int32_t x, int32_t y) {
        return static_cast<uint32_t>(x) | (static_cast<uint32_t>(y) << 16);
    });
    window.SetExteriorBackgroundFrame(0, 0, &tile, nullptr, nullptr, nullptr, nullptr);
    shown = RenderAndCapture(window, &w, &h);
    const struct {
        int32_t x, y;
        uint32_t column, row;
    } tiles[] = {
        {159, 0, 63, 0}, {96, 5, 0, 5},    {95, 70, 63, 6},          {0, 64, 32, 0},
        {1120, 0, 0, 0}, {1183, 9, 63, 9}, {1184, 719, 0, 719 % 64},
    };
    for (const auto& c : tiles) {
        EXPECT_EQ(at(c.x, c.y) & 0xFF, c.column) << c.x << "," << c.y;
        EXPECT_EQ(at(c.x, c.y) >> 16, c.row) << c.x << "," << c.y;
    }
    EXPECT_TRUE(IsDisplayGreen(at(640, 360)));
    qgx_test::SaveArtefactPng("mgl_exterior_tile.png", shown, w, h);
    EXPECT_EQ(window.CloseDisplay(), 0);
}

TEST(MGLWindowViewFramework, StretchedBandImagesAboveAndBelowTheDisplay) {
    qgx_test::HeadlessWindows headless;
    MGLWindow window;
    window.m_nOptionalFlags = MGLGenericWindow::flagVariableWindowSize;
    ASSERT_EQ(window.CreateDisplay(u"exterior", 0, 800, 600, 0, 0), 0);
    SizeClient(window, 800, 700);
    auto* producer = static_cast<P*>(window.m_framework.pProducer);
    window.Lock();
    MakeImage(producer->m_imgDisplay, 800, 600, [](int32_t, int32_t) { return 0x00FF00u; });
    window.Unlock();
    MGLImage upper, under;
    MakeImage(upper, 16, 10, [](int32_t, int32_t) { return 0x0000FFu; });
    MakeImage(under, 16, 10, [](int32_t, int32_t) { return 0xFFFF00u; });
    // The upper and under bands take their own images scaled to the band's
    // width (16 -> 800, 50 times: one tile 500 high, ending at the display).
    window.SetExteriorBackgroundFrame(MGLWindowViewFramework::exteriorStretch, 0, nullptr, nullptr,
                                      nullptr, &upper, &under);
    int32_t w = 0, h = 0;
    std::vector<uint32_t> shown = RenderAndCapture(window, &w, &h);
    ASSERT_EQ(w, 800);
    ASSERT_EQ(h, 700);
    auto at = [&](int32_t x, int32_t y) { return shown[static_cast<size_t>(y) * w + x]; };
    // (The rows at the bands' inner edges are left out: the renderer
    // places a 50-times scaled image to within a row.)
    for (int32_t x : {0, 400, 799}) {
        for (int32_t y : {0, 25, 48}) {
            EXPECT_EQ(at(x, y), 0x0000FFu) << x << "," << y;
        }
        for (int32_t y : {52, 350, 647}) {
            EXPECT_TRUE(IsDisplayGreen(at(x, y))) << x << "," << y;
        }
        for (int32_t y : {652, 675, 699}) {
            EXPECT_EQ(at(x, y), 0xFFFF00u) << x << "," << y;
        }
    }
    qgx_test::SaveArtefactPng("mgl_exterior_stretch.png", shown, w, h);
    EXPECT_EQ(window.CloseDisplay(), 0);
}

// A renderer that records the parallax views it is given.
class RecordingRenderer : public MGLStandardRenderContext {
public:
    int SelectParallaxView(int32_t nView) override {
        views.push_back(nView);
        return MGLStandardRenderContext::SelectParallaxView(nView);
    }
    std::vector<int32_t> views;
};

class StereoProducer : public P {
public:
    bool IsStereoView() override { return stereo.load(); }
    std::atomic<bool> stereo{false};
};

// Records which views each paint of a pass saw.
class ViewPaint : public MGLPaintInterface {
public:
    void Paint(MGLAbstractWindow*, MGLRenderContext* pContext) override {
        auto* render = reinterpret_cast<S3DRenderContextInterface*>(pContext);
        views.push_back(render->CurrentParallaxView());
    }
    std::vector<int32_t> views;
};

TEST(MGLWindowViewFramework, ParallaxViewsOfMonoAndStereoFrames) {
    qgx_test::HeadlessWindows headless;
    auto* producer = new StereoProducer;
    auto* renderer = new RecordingRenderer;
    producer->m_pRenderer = renderer;
    MGLGenericWindowQGX3View window(producer);
    ASSERT_EQ(window.CreateDisplay(u"views", 0, 64, 48, 0, 0), 0);
    ViewPaint paint, direct;
    window.SetPaintInterface(&paint);
    window.SetDirectPaintInterface(&direct);
    // Each frame and its checks under one hold of the lock, so that the
    // window's own paints do not come between them.
    window.Lock();
    renderer->views.clear();
    paint.views.clear();
    direct.views.clear();
    window.m_framework.Render(&window, nullptr, nullptr);
    // Mono: the producer's own 0 at BeginPaint, then -1 for the views and
    // -1 for the direct pass.
    EXPECT_EQ(renderer->views, (std::vector<int32_t>{0, -1, -1}));
    EXPECT_EQ(paint.views, (std::vector<int32_t>{-1}));
    EXPECT_EQ(direct.views, (std::vector<int32_t>{-1}));
    producer->stereo = true;
    renderer->views.clear();
    paint.views.clear();
    direct.views.clear();
    window.m_framework.Render(&window, nullptr, nullptr);
    EXPECT_EQ(renderer->views, (std::vector<int32_t>{0, 0, 1, 0, 1}));
    EXPECT_EQ(paint.views, (std::vector<int32_t>{0, 1}));
    EXPECT_EQ(direct.views, (std::vector<int32_t>{0, 1}));
    window.Unlock();
    window.SetPaintInterface(nullptr);
    window.SetDirectPaintInterface(nullptr);
    EXPECT_EQ(window.CloseDisplay(), 0);
}

// Writes depth in the direct pass (clearing the depth image to far marks it
// written, as any depth write does).
class DepthPaint : public MGLPaintInterface {
public:
    void Paint(MGLAbstractWindow*, MGLRenderContext* pContext) override {
        if (write) {
            reinterpret_cast<S3DRenderContextInterface*>(pContext)->FillClearTarget(
                0, clearTargetZBuffer);
        }
    }
    bool write = true;
};

uint32_t DepthAt(MGLImage& depth, int32_t x, int32_t y) {
    MGLImageBufferInfo info;
    auto* p = static_cast<uint8_t*>(depth.LockBuffer(&info, lockRead, nullptr));
    EXPECT_NE(p, nullptr);
    uint32_t value =
        p != nullptr
            ? reinterpret_cast<uint32_t*>(p + static_cast<ptrdiff_t>(y) * info.pitchLine)[x]
            : 0;
    depth.UnlockBuffer(lockRead);
    return value;
}

// Puts a depth (0.25) everywhere, as a pass that drew at that depth would.
constexpr uint32_t kDrawnDepth = 0x3E800000u;
void FillDepth(MGLImage& depth) {
    MGLImageBufferInfo info;
    auto* p = static_cast<uint8_t*>(depth.LockBuffer(&info, lockWrite, nullptr));
    ASSERT_NE(p, nullptr);
    for (int32_t y = 0; y < info.height; ++y) {
        auto* row = reinterpret_cast<uint32_t*>(p + static_cast<ptrdiff_t>(y) * info.pitchLine);
        std::fill(row, row + info.width, kDrawnDepth);
    }
    depth.UnlockBuffer(lockWrite);
}

TEST(MGLWindowViewFramework, TheDirectPassClearsTheDepthItsLastPassWrote) {
    qgx_test::HeadlessWindows headless;
    MGLWindow window;
    window.m_nOptionalFlags = MGLGenericWindow::flagVariableWindowSize;
    ASSERT_EQ(window.CreateDisplay(u"depth", 0, 64, 48, 0, 0), 0);
    SizeClient(window, 128, 48);
    auto* producer = static_cast<P*>(window.m_framework.pProducer);
    producer->EnableZBuffer(false);  // the argument is not read: depth is on
    EXPECT_EQ(producer->m_fDepth, 1);
    DepthPaint direct;
    window.SetDirectPaintInterface(&direct);
    // Both frames under one hold of the lock, so that the window's own
    // paints do not come between them.
    window.Lock();
    // Frame 1 writes depth; the flag asks the next pass to clear.
    window.m_framework.Render(&window, nullptr, nullptr);
    EXPECT_EQ(producer->m_fClearDepth, 1);
    FillDepth(producer->m_imgClientDepth);
    // Frame 2 draws nothing with depth: the depth image starts cleared (far).
    direct.write = false;
    window.m_framework.Render(&window, nullptr, nullptr);
    EXPECT_EQ(DepthAt(producer->m_imgClientDepth, 2, 2), 0x7F000000u);
    window.Unlock();
    window.SetDirectPaintInterface(nullptr);
    EXPECT_EQ(window.CloseDisplay(), 0);
}

// At equal display and client sizes the direct pass draws into the display
// images with their depth image, also when the views draw without depth; a
// new depth image is far everywhere, so that depth-tested paints show.
TEST(MGLWindowViewFramework, TheDirectPassAtEqualSizesAlwaysHasTheDepthImage) {
    qgx_test::HeadlessWindows headless;
    MGLWindow window;
    ASSERT_EQ(window.CreateDisplay(u"depth", 0, 64, 48, 0, 0), 0);
    auto* producer = static_cast<P*>(window.m_framework.pProducer);
    ASSERT_EQ(producer->m_sizeDisplay.w, producer->m_sizeClient.w);
    ASSERT_EQ(producer->m_sizeDisplay.h, producer->m_sizeClient.h);
    EXPECT_EQ(producer->m_fDepth, 0);
    DepthPaint direct;
    window.SetDirectPaintInterface(&direct);
    window.Lock();
    EXPECT_EQ(DepthAt(producer->m_imgDisplayDepth, 2, 2), 0x7F000000u);
    EXPECT_EQ(DepthAt(producer->m_imgClientDepth, 63, 47), 0x7F000000u);
    FillDepth(producer->m_imgDisplayDepth);
    window.m_framework.Render(&window, nullptr, nullptr);
    EXPECT_EQ(DepthAt(producer->m_imgDisplayDepth, 2, 2), 0x7F000000u);
    EXPECT_EQ(DepthAt(producer->m_imgDisplayDepth, 63, 47), 0x7F000000u);
    EXPECT_EQ(producer->m_fClearDepth, 1);
    window.Unlock();
    window.SetDirectPaintInterface(nullptr);
    EXPECT_EQ(window.CloseDisplay(), 0);
}

TEST(MGLZavraQGX3WindowProducer, PresentsTheDisplayImageHeadless) {
    qgx_test::HeadlessWindows headless;
    MGLWindow window;
    window.m_nOptionalFlags = MGLGenericWindow::flagVariableWindowSize;
    ASSERT_EQ(window.CreateDisplay(u"producer", 0, 160, 120, 0, 0), 0);
    CheckPresents(window, "mgl_zavra_producer_headless.png");
    EXPECT_EQ(window.CloseDisplay(), 0);
}

// Drawing outside a frame, as a movie player in its direct way does: the
// window's render context paints the display image, and giving it back
// shows it at once, scaled into a wider client like any frame.
TEST(MGLZavraQGX3WindowProducer, RenderContextDrawsStraightIntoTheWindow) {
    qgx_test::HeadlessWindows headless;
    MGLWindow window;
    window.m_nOptionalFlags = MGLGenericWindow::flagVariableWindowSize;
    EXPECT_EQ(window.GetRenderContext(uint32_t(-1)), nullptr);  // no window yet
    window.ReleaseRenderContext(nullptr);                       // nothing to do
    ASSERT_EQ(window.CreateDisplay(u"direct", 0, 64, 48, 0, 0), 0);
    auto hWnd = static_cast<Platform::WindowHandle>(window.GetWindowHandle());
    struct Case {
        int32_t clientW, clientH;
        int32_t x, y;  // a client pixel inside the drawn square
        int32_t xOut, yOut;
    } cases[] = {{64, 48, 20, 12, 40, 12}, {128, 48, 32 + 20, 12, 32 + 40, 12}};
    for (const Case& c : cases) {
        SizeClient(window, c.clientW, c.clientH);
        // The window lock is held over the pair, as the players hold it.
        window.Lock();
        MGLRenderContext* pContext = window.GetRenderContext(uint32_t(-1));
        ASSERT_NE(pContext, nullptr);
        auto* pPaint = reinterpret_cast<S3DRenderContextInterface*>(pContext);
        pPaint->FillClearTarget(0xFF000000u, 0);
        // A display-space square, (16, 8) to (31, 23).
        pPaint->FillRectangle(16, 8, 16, 16, 0xFF00FF00u, 0.0, 0);
        window.ReleaseRenderContext(pContext);
        std::vector<uint32_t> shown;
        int32_t w = 0, h = 0;
        ASSERT_TRUE(Platform::CaptureNativeWindow(hWnd, &shown, &w, &h));
        window.Unlock();
        ASSERT_EQ(w, c.clientW);
        ASSERT_EQ(h, c.clientH);
        EXPECT_TRUE(IsDisplayGreen(shown[size_t(c.y) * w + c.x] & 0xFFFFFFu)) << c.clientW;
        EXPECT_EQ(shown[size_t(c.yOut) * w + c.xOut] & 0xFFFFFFu, 0u) << c.clientW;
    }
    EXPECT_EQ(window.CloseDisplay(), 0);
    EXPECT_EQ(window.GetRenderContext(uint32_t(-1)), nullptr);  // closed
}

TEST(MGLZavraQGX3WindowProducer, PresentsTheDisplayImageOnX11) {
    qgx_test::WindowDisplay display;
    std::string why;
    if (!display.Start(&why)) {
        GTEST_SKIP() << why;
    }
    MGLWindow window;
    window.m_nOptionalFlags = MGLGenericWindow::flagVariableWindowSize;
    ASSERT_EQ(window.CreateDisplay(u"producer", 0, 160, 120, 0, 0), 0);
    auto hWnd = static_cast<Platform::WindowHandle>(window.GetWindowHandle());
    std::vector<uint32_t> pixels;
    int32_t w = 0, h = 0;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!Platform::CaptureNativeWindow(hWnd, &pixels, &w, &h) &&
           std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    CheckPresents(window, "mgl_zavra_producer_x11.png");
    EXPECT_EQ(window.CloseDisplay(), 0);
}

}  // namespace
