// The graph's default video renderer in a real window: a movie of four
// coloured quarters (made by ffmpeg) played through the graph with an owner
// window of the window service shows its picture in a child window of the
// owner, scaled to the rectangle SetWindowPosition gives, as the owner's
// capture shows (the headless backend's composition of the child over its
// owner, and the X server's own picture under Xvfb). Hidden it shows
// nothing, without an owner there is no window, the child's input goes to the
// message drain, and the child goes with the graph, with put_Owner(0) and
// with its owner. Each capture is kept as a test artefact.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "common/media/audio/audio_test_support.h"
#include "common/media/graph/media_test_support.h"
#include "common/media/graph/mgl_filter_graph.h"
#include "common/media/graph/mgl_graph_filters.h"
#include "platform/ui/window_service.h"
#include "support/artefact_png.h"
#include "support/temp_directory.h"
#include "support/window_display.h"

namespace {

using namespace MirelGL;

// The movie: 160 × 120, red, green, blue and white quarters (left to right,
// top to bottom), 10 frames with a sine.
bool GvwMakeQuarterMovie(const std::string& path) {
    return qgx_test::RunTool(
        {"ffmpeg",
         "-nostdin",
         "-loglevel",
         "error",
         "-y",
         "-f",
         "lavfi",
         "-i",
         "color=c=red:s=80x60:r=25:d=0.4[a];color=c=lime:s=80x60:r=25:d=0.4[b];"
         "color=c=blue:s=80x60:r=25:d=0.4[c];color=c=white:s=80x60:r=25:d=0.4[d];"
         "[a][b]hstack[t];[c][d]hstack[u];[t][u]vstack[out0]",
         "-f",
         "lavfi",
         "-i",
         "sine=frequency=300:sample_rate=44100:duration=0.4",
         "-c:v",
         "mpeg4",
         "-q:v",
         "2",
         "-pix_fmt",
         "yuv420p",
         "-c:a",
         "pcm_s16le",
         "-shortest",
         path});
}

constexpr uint32_t kGvwOwnerGrey = 0xFF404040u;

// The quarters as the movie's colours (the decoder converts them with the
// stream's matrix and range, B, G, R, A word).
const uint32_t kGvwRed = 0xFFFF0000u;
const uint32_t kGvwGreen = 0xFF00FF00u;
const uint32_t kGvwBlue = 0xFF0000FFu;
const uint32_t kGvwWhite = 0xFFFFFFFFu;
const uint32_t kGvwQuarters[4] = {kGvwRed, kGvwGreen, kGvwBlue, kGvwWhite};

// Colours after the round trip through 4:2:0 and MPEG-4 agree within a few
// steps per channel.
bool GvwNear(uint32_t got, uint32_t want, int tolerance = 12) {
    for (int shift : {0, 8, 16}) {
        const int a = int((got >> shift) & 0xFF), b = int((want >> shift) & 0xFF);
        if (std::abs(a - b) > tolerance) {
            return false;
        }
    }
    return true;
}

std::string GvwHex(uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "%08X", v);
    return text;
}

template <class F>
bool GvwWaitFor(F condition, int ms = 5000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        // The owner's thread reads its display connection meanwhile.
        Platform::WaitWindowMessage(5);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

template <class T>
T* GvwFind(MGLFilterGraph* graph) {
    for (IBaseFilter* f : graph->GetFilters()) {
        if (auto* t = dynamic_cast<T*>(f)) {
            return t;
        }
    }
    return nullptr;
}

struct GvwCapture {
    std::vector<uint32_t> pixels;
    int32_t width = 0, height = 0;
    uint32_t At(int32_t x, int32_t y) const { return pixels[size_t(y) * size_t(width) + x]; }
};

GvwCapture GvwCaptureOf(Platform::WindowHandle window) {
    GvwCapture c;
    if (!Platform::CaptureNativeWindow(window, &c.pixels, &c.width, &c.height)) {
        c.pixels.clear();
        c.width = c.height = 0;
    }
    return c;
}

// Checks the quarters' colours at the centres of the rectangle's quarters,
// and the owner's grey just outside it.
void GvwExpectPictureAt(const GvwCapture& c, LONG x, LONG y, LONG w, LONG h) {
    ASSERT_GT(c.width, 0);
    for (int q = 0; q < 4; ++q) {
        const int32_t px = x + (q % 2 == 0 ? w / 4 : 3 * w / 4);
        const int32_t py = y + (q < 2 ? h / 4 : 3 * h / 4);
        EXPECT_TRUE(GvwNear(c.At(px, py), kGvwQuarters[q]))
            << "quarter " << q << " at " << px << "," << py << ": " << GvwHex(c.At(px, py));
    }
    // The picture's corners lie inside the rectangle, the owner around it.
    EXPECT_TRUE(GvwNear(c.At(x + 1, y + 1), kGvwRed)) << GvwHex(c.At(x + 1, y + 1));
    EXPECT_TRUE(GvwNear(c.At(x + w - 2, y + h - 2), kGvwWhite))
        << GvwHex(c.At(x + w - 2, y + h - 2));
    if (x > 0 && y > 0) {
        EXPECT_EQ(c.At(x - 1, y - 1), kGvwOwnerGrey);
    }
    if (x + w < c.width && y + h < c.height) {
        EXPECT_EQ(c.At(x + w, y + h), kGvwOwnerGrey);
    }
}

// Plays the manual clock until the graph reports EC_COMPLETE.
bool GvwPlayToCompletion(qgx_test::ManualAudio& audio, MGLFilterGraph* graph) {
    for (int i = 0; i < 2000; ++i) {
        LONG code = 0;
        LONG_PTR p1 = 0, p2 = 0;
        if (graph->GetEvent(&code, &p1, &p2, 0) == S_OK && code == EC_COMPLETE) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        audio.Advance(441);
    }
    return false;
}

std::u16string GvwU16(const std::string& s) {
    return std::u16string(s.begin(), s.end());
}

class GraphVideoWindowTest : public testing::Test {
protected:
    void SetUp() override {
        if (!qgx_test::HaveMediaTools()) {
            GTEST_SKIP() << "sox, ffmpeg or the media codec module is missing";
        }
        audio.Open(qgx_test::PCMFormat(44100, 2, 16));
        ASSERT_EQ(MGLDirectSoundPlayer::InitializeDirectSound({0, 44100, 2, 16}), 0);
        movie = dir / "quarters.avi";
        ASSERT_TRUE(GvwMakeQuarterMovie(movie));
    }
    void TearDown() override {
        if (graph != nullptr) {
            graph->Stop();
            graph->Release();
        }
        if (owner != nullptr) {
            Platform::DestroyNativeWindow(owner);
        }
        Platform::EndWindowThread();
    }

    // A shown owner window of 320 × 240 painted grey.
    void MakeOwner() {
        Platform::NativeWindowParams params;
        params.className = "GraphVideoOwner";
        params.title = "graph video owner";
        params.client = Platform::WindowRect{20, 20, 320, 240};
        owner = Platform::CreateNativeWindow(params);
        ASSERT_NE(owner, nullptr);
        ASSERT_TRUE(Platform::ShowNativeWindow(owner, Platform::kShowShow));
        PaintOwner();
    }
    void PaintOwner() {
        std::vector<uint32_t> grey(320 * 240, kGvwOwnerGrey);
        ASSERT_TRUE(Platform::PresentNativeWindow(owner, grey.data(), 320, 240, 320 * 4));
    }
    // The movie rendered, its video window owned by the owner (and its input
    // drained to it), placed and shown as the graph media player does.
    void RenderWithOwner(LONG x, LONG y, LONG w, LONG h) {
        graph = new MGLFilterGraph();
        ASSERT_EQ(graph->RenderFile(GvwU16(movie).c_str(), nullptr), S_OK);
        renderer = GvwFind<MGLVideoRendererFilter>(graph);
        ASSERT_NE(renderer, nullptr);
        ASSERT_EQ(graph->QueryInterface(IID_IVideoWindow, reinterpret_cast<void**>(&window)), S_OK);
        window->put_AutoShow(OAFALSE);
        window->put_Visible(OAFALSE);
        window->Release();  // the graph keeps the renderer
        EXPECT_EQ(window->put_Owner(reinterpret_cast<OAHWND>(owner)), S_OK);
        EXPECT_EQ(window->put_MessageDrain(reinterpret_cast<OAHWND>(owner)), S_OK);
        EXPECT_EQ(window->put_WindowStyle(0x56000000), S_OK);
        EXPECT_EQ(window->SetWindowPosition(x, y, w, h), S_OK);
        EXPECT_EQ(window->put_Visible(OATRUE), S_OK);
        child = static_cast<Platform::WindowHandle>(renderer->GetVideoWindowHandle());
        ASSERT_NE(child, nullptr);
    }

    qgx_test::TempDirectory dir;
    qgx_test::ManualAudio audio;
    std::string movie;
    MGLFilterGraph* graph = nullptr;
    MGLVideoRendererFilter* renderer = nullptr;
    IVideoWindow* window = nullptr;
    Platform::WindowHandle owner = nullptr;
    Platform::WindowHandle child = nullptr;
};

class GraphVideoWindowHeadless : public GraphVideoWindowTest {
protected:
    qgx_test::HeadlessWindows headless;
};

TEST_F(GraphVideoWindowHeadless, FramesShowScaledAtThePlacedRectangleOfTheOwner) {
    MakeOwner();
    RenderWithOwner(40, 30, 200, 150);
    // A child of the owner, at the place asked, shown, made by another thread.
    EXPECT_TRUE(Platform::GetNativeWindowStyle(child).child);
    EXPECT_TRUE(Platform::IsNativeWindowVisible(child));
    EXPECT_NE(Platform::GetNativeWindowThreadId(child), Platform::GetNativeWindowThreadId(owner));
    Platform::WindowRect client;
    ASSERT_TRUE(Platform::GetNativeClientRect(child, &client));
    EXPECT_EQ(client, (Platform::WindowRect{0, 0, 200, 150}));
    ASSERT_EQ(graph->Run(), S_OK);
    ASSERT_TRUE(GvwPlayToCompletion(audio, graph));
    EXPECT_GE(renderer->GetFramesShown(), 8u);
    // The child holds the picture scaled to its size; the owner's capture
    // shows it over the grey at its place.
    GvwCapture inChild = GvwCaptureOf(child);
    ASSERT_EQ(inChild.width, 200);
    ASSERT_EQ(inChild.height, 150);
    GvwExpectPictureAt(inChild, 0, 0, 200, 150);
    GvwCapture shown = GvwCaptureOf(owner);
    ASSERT_EQ(shown.width, 320);
    ASSERT_EQ(shown.height, 240);
    GvwExpectPictureAt(shown, 40, 30, 200, 150);
    for (int32_t y = 0; y < 150; ++y) {
        for (int32_t x = 0; x < 200; ++x) {
            ASSERT_EQ(shown.At(40 + x, 30 + y), inChild.At(x, y)) << x << "," << y;
        }
    }
    EXPECT_FALSE(
        qgx_test::SaveArtefactPng("graph_video_window_headless.png", shown.pixels, 320, 240)
            .empty());

    // Moved and resized while stopped: the last picture at the new place.
    ASSERT_EQ(window->SetWindowPosition(200, 150, 100, 80), S_OK);
    shown = GvwCaptureOf(owner);
    GvwExpectPictureAt(shown, 200, 150, 100, 80);
    EXPECT_EQ(shown.At(45, 35), kGvwOwnerGrey);  // nothing left at the old place

    // Hidden: nothing of the picture shows; shown again, it is back.
    ASSERT_EQ(window->put_Visible(OAFALSE), S_OK);
    EXPECT_FALSE(Platform::IsNativeWindowVisible(child));
    shown = GvwCaptureOf(owner);
    for (const std::pair<int, int>& at :
         {std::pair{225, 170}, {275, 170}, {225, 210}, {275, 210}}) {
        EXPECT_EQ(shown.At(at.first, at.second), kGvwOwnerGrey);
    }
    ASSERT_EQ(window->put_Visible(OATRUE), S_OK);
    GvwExpectPictureAt(GvwCaptureOf(owner), 200, 150, 100, 80);
    // The same child all along.
    EXPECT_EQ(renderer->GetVideoWindowHandle(), child);
}

TEST_F(GraphVideoWindowHeadless, FramesArrivingWhileHiddenShowWhenShown) {
    MakeOwner();
    RenderWithOwner(0, 0, 160, 120);
    ASSERT_EQ(window->put_Visible(OAFALSE), S_OK);
    ASSERT_EQ(graph->Run(), S_OK);
    ASSERT_TRUE(GvwPlayToCompletion(audio, graph));
    // Nothing reached the child while hidden.
    EXPECT_TRUE(GvwCaptureOf(child).pixels.empty());
    ASSERT_EQ(window->put_Visible(OATRUE), S_OK);
    GvwExpectPictureAt(GvwCaptureOf(owner), 0, 0, 160, 120);
}

TEST_F(GraphVideoWindowHeadless, SourceAndDestinationRectanglesPickWhatShowsWhere) {
    MakeOwner();
    RenderWithOwner(0, 0, 320, 240);
    IBasicVideo* basic = nullptr;
    ASSERT_EQ(graph->QueryInterface(IID_IBasicVideo, reinterpret_cast<void**>(&basic)), S_OK);
    // The blue quarter alone, drawn into the child's right half.
    ASSERT_EQ(basic->SetSourcePosition(0, 60, 80, 60), S_OK);
    ASSERT_EQ(basic->SetDestinationPosition(160, 0, 160, 240), S_OK);
    basic->Release();
    ASSERT_EQ(graph->Run(), S_OK);
    ASSERT_TRUE(GvwPlayToCompletion(audio, graph));
    GvwCapture shown = GvwCaptureOf(owner);
    ASSERT_EQ(shown.width, 320);
    for (const std::pair<int, int>& at : {std::pair{200, 60}, {280, 60}, {240, 120}, {280, 200}}) {
        EXPECT_TRUE(GvwNear(shown.At(at.first, at.second), kGvwBlue))
            << at.first << "," << at.second << ": " << GvwHex(shown.At(at.first, at.second));
    }
    // Black where the destination leaves the child bare.
    EXPECT_EQ(shown.At(10, 10), 0xFF000000u);
    EXPECT_EQ(shown.At(150, 230), 0xFF000000u);
}

TEST_F(GraphVideoWindowHeadless, NoOwnerMakesNoWindow) {
    MakeOwner();
    // No owner, an owner value that is no window, and a window that was
    // destroyed.
    Platform::NativeWindowParams params;
    params.className = "GraphVideoGone";
    Platform::WindowHandle gone = Platform::CreateNativeWindow(params);
    ASSERT_NE(gone, nullptr);
    ASSERT_TRUE(Platform::DestroyNativeWindow(gone));
    for (OAHWND value : {OAHWND(0), OAHWND(42), reinterpret_cast<OAHWND>(gone)}) {
        SCOPED_TRACE(value);
        auto* g = new MGLFilterGraph();
        ASSERT_EQ(g->RenderFile(GvwU16(movie).c_str(), nullptr), S_OK);
        IVideoWindow* w = nullptr;
        ASSERT_EQ(g->QueryInterface(IID_IVideoWindow, reinterpret_cast<void**>(&w)), S_OK);
        EXPECT_EQ(w->put_Owner(value), S_OK);
        EXPECT_EQ(w->SetWindowPosition(0, 0, 160, 120), S_OK);
        EXPECT_EQ(w->put_Visible(OATRUE), S_OK);
        ASSERT_EQ(g->Run(), S_OK);
        EXPECT_TRUE(GvwPlayToCompletion(audio, g));
        auto* r = GvwFind<MGLVideoRendererFilter>(g);
        EXPECT_EQ(r->GetVideoWindowHandle(), nullptr);
        EXPECT_GE(r->GetFramesShown(), 8u);  // frames still land in memory
        EXPECT_TRUE(Platform::FindNativeWindows("QGXVideoRenderer").empty());
        w->Release();
        g->Stop();
        g->Release();
    }
    // The owner was never painted over.
    GvwCapture shown = GvwCaptureOf(owner);
    EXPECT_EQ(shown.At(80, 60), kGvwOwnerGrey);
}

TEST_F(GraphVideoWindowHeadless, TheChildGoesWithTheGraphTheOwnerValueAndTheOwner) {
    MakeOwner();
    // Closing the graph.
    RenderWithOwner(10, 10, 100, 80);
    ASSERT_EQ(graph->Run(), S_OK);
    ASSERT_TRUE(GvwPlayToCompletion(audio, graph));
    ASSERT_TRUE(Platform::IsNativeWindow(child));
    graph->Stop();
    graph->Release();
    graph = nullptr;
    EXPECT_FALSE(Platform::IsNativeWindow(child));
    EXPECT_TRUE(Platform::FindNativeWindows("QGXVideoRenderer").empty());
    EXPECT_EQ(GvwCaptureOf(owner).At(50, 50), kGvwOwnerGrey);

    // put_Owner(0), and a new owner value makes a new child.
    RenderWithOwner(10, 10, 100, 80);
    Platform::WindowHandle first = child;
    ASSERT_EQ(window->put_Owner(0), S_OK);
    EXPECT_FALSE(Platform::IsNativeWindow(first));
    EXPECT_EQ(renderer->GetVideoWindowHandle(), nullptr);
    ASSERT_EQ(window->put_Owner(reinterpret_cast<OAHWND>(owner)), S_OK);
    child = static_cast<Platform::WindowHandle>(renderer->GetVideoWindowHandle());
    ASSERT_NE(child, nullptr);
    EXPECT_TRUE(Platform::IsNativeWindowVisible(child));

    // The owner destroyed: its child follows.
    ASSERT_TRUE(Platform::DestroyNativeWindow(owner));
    owner = nullptr;
    EXPECT_TRUE(GvwWaitFor([&] { return !Platform::IsNativeWindow(child); }));
    EXPECT_TRUE(GvwWaitFor([&] { return renderer->GetVideoWindowHandle() == nullptr; }));
    // Frames after that go to memory only.
    ASSERT_EQ(graph->Run(), S_OK);
    EXPECT_TRUE(GvwPlayToCompletion(audio, graph));
    EXPECT_TRUE(Platform::FindNativeWindows("QGXVideoRenderer").empty());
}

TEST_F(GraphVideoWindowHeadless, TheChildsInputGoesToTheMessageDrain) {
    MakeOwner();
    RenderWithOwner(40, 30, 200, 150);
    struct Row {
        uint32_t message;
        uintptr_t wParam;
        intptr_t lParam;
        intptr_t expected;  // at the owner
    } rows[] = {
        // Mouse points move into the owner's client area.
        {Platform::kWmLButtonDown, 1, 5 | (7 << 16), 45 | (37 << 16)},
        {Platform::kWmMouseMove, 0, 199 | (149 << 16), 239 | (179 << 16)},
        // Keys as they are.
        {Platform::kWmKeyDown, 0x41, 1, 1},
        {Platform::kWmChar, 'a', 1, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.message);
        Platform::ScriptHeadlessInput({child, row.message, row.wParam, row.lParam});
        Platform::ThreadMessage got;
        EXPECT_TRUE(GvwWaitFor([&] {
            return Platform::PeekWindowMessage(&got, owner, row.message, row.message,
                                               Platform::kPeekRemove);
        }));
        EXPECT_EQ(got.window, owner);
        EXPECT_EQ(got.wParam, row.wParam);
        EXPECT_EQ(got.lParam, row.expected);
    }
    // Without a drain the input goes nowhere (and the child stays).
    ASSERT_EQ(window->put_MessageDrain(0), S_OK);
    Platform::ScriptHeadlessInput({child, Platform::kWmLButtonDown, 1, 0});
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Platform::ThreadMessage got;
    EXPECT_FALSE(Platform::PeekWindowMessage(&got, owner, Platform::kWmLButtonDown,
                                             Platform::kWmLButtonDown, Platform::kPeekRemove));
    EXPECT_TRUE(Platform::IsNativeWindow(child));
}

// AutoShow shows the window when the graph pauses or runs, as long as it is
// on; WS_VISIBLE in a style shows it too, and the style read back tells
// whether it is shown.
TEST_F(GraphVideoWindowHeadless, AutoShowAndTheVisibleStyleShowTheWindow) {
    MakeOwner();
    for (LONG autoShow : {OATRUE, OAFALSE}) {
        SCOPED_TRACE(autoShow);
        auto* g = new MGLFilterGraph();
        ASSERT_EQ(g->RenderFile(GvwU16(movie).c_str(), nullptr), S_OK);
        IVideoWindow* w = nullptr;
        ASSERT_EQ(g->QueryInterface(IID_IVideoWindow, reinterpret_cast<void**>(&w)), S_OK);
        EXPECT_EQ(w->put_AutoShow(autoShow), S_OK);
        EXPECT_EQ(w->put_Owner(reinterpret_cast<OAHWND>(owner)), S_OK);
        auto* r = GvwFind<MGLVideoRendererFilter>(g);
        auto hChild = static_cast<Platform::WindowHandle>(r->GetVideoWindowHandle());
        ASSERT_NE(hChild, nullptr);
        EXPECT_FALSE(Platform::IsNativeWindowVisible(hChild));  // hidden until asked
        ASSERT_EQ(g->Run(), S_OK);
        EXPECT_TRUE(GvwPlayToCompletion(audio, g));
        LONG visible = 0;
        w->get_Visible(&visible);
        EXPECT_EQ(visible, autoShow);
        EXPECT_EQ(Platform::IsNativeWindowVisible(hChild), autoShow != OAFALSE);
        // The video's own size at the owner's origin.
        if (autoShow != OAFALSE) {
            GvwExpectPictureAt(GvwCaptureOf(owner), 0, 0, 160, 120);
        }
        ASSERT_EQ(w->put_Visible(OAFALSE), S_OK);
        LONG style = 0;
        w->get_WindowStyle(&style);
        EXPECT_EQ(style & 0x10000000, 0);
        ASSERT_EQ(w->put_WindowStyle(0x56000000), S_OK);
        EXPECT_TRUE(Platform::IsNativeWindowVisible(hChild));
        w->get_WindowStyle(&style);
        EXPECT_EQ(style, 0x56000000);
        w->get_Visible(&visible);
        EXPECT_EQ(visible, OATRUE);
        w->Release();
        g->Stop();
        g->Release();
        EXPECT_FALSE(Platform::IsNativeWindow(hChild));
    }
}

// The same under a real X server: the child is an X window inside the
// owner's, and the server's own picture of the owner shows the frames.
class GraphVideoWindowX11 : public GraphVideoWindowTest {
protected:
    void SetUp() override {
        GraphVideoWindowTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        std::string why;
        if (!display.Start(&why)) {
            GTEST_SKIP() << why;
        }
    }
    void TearDown() override {
        GraphVideoWindowTest::TearDown();
        display.Stop();
    }
    qgx_test::WindowDisplay display;
};

TEST_F(GraphVideoWindowX11, FramesShowInAChildXWindowOfTheOwner) {
    MakeOwner();
    // Mapped and painted before the child comes.
    ASSERT_TRUE(GvwWaitFor([&] { return !GvwCaptureOf(owner).pixels.empty(); }));
    PaintOwner();
    ASSERT_TRUE(GvwWaitFor([&] { return GvwCaptureOf(owner).At(5, 5) == kGvwOwnerGrey; }));
    RenderWithOwner(40, 30, 200, 150);
    // An X window whose parent is the owner's.
    const std::string tree = display.Run(
        {"xwininfo", "-children", "-id", std::to_string(Platform::GetNativeWindowSystemId(owner))});
    if (!tree.empty()) {
        char id[32];
        std::snprintf(id, sizeof id, "0x%llx",
                      static_cast<unsigned long long>(Platform::GetNativeWindowSystemId(child)));
        EXPECT_NE(tree.find(id), std::string::npos) << tree;
    }
    ASSERT_EQ(graph->Run(), S_OK);
    ASSERT_TRUE(GvwPlayToCompletion(audio, graph));
    // What the child's moves uncovered is the owner's to paint again.
    PaintOwner();
    GvwCapture shown;
    EXPECT_TRUE(GvwWaitFor([&] {
        shown = GvwCaptureOf(owner);
        return shown.width == 320 && GvwNear(shown.At(90, 67), kGvwRed);
    }));
    ASSERT_EQ(shown.width, 320);
    ASSERT_EQ(shown.height, 240);
    GvwExpectPictureAt(shown, 40, 30, 200, 150);
    EXPECT_FALSE(
        qgx_test::SaveArtefactPng("graph_video_window_x11.png", shown.pixels, 320, 240).empty());

    // Hidden: the owner's own grey shows where the child was.
    ASSERT_EQ(window->put_Visible(OAFALSE), S_OK);
    PaintOwner();
    EXPECT_TRUE(GvwWaitFor([&] {
        shown = GvwCaptureOf(owner);
        return shown.width == 320 && shown.At(90, 67) == kGvwOwnerGrey;
    }));
    // Shown again elsewhere and smaller.
    ASSERT_EQ(window->SetWindowPosition(200, 150, 100, 80), S_OK);
    ASSERT_EQ(window->put_Visible(OATRUE), S_OK);
    PaintOwner();
    EXPECT_TRUE(GvwWaitFor([&] {
        shown = GvwCaptureOf(owner);
        return shown.width == 320 && GvwNear(shown.At(225, 170), kGvwRed);
    }));
    GvwExpectPictureAt(shown, 200, 150, 100, 80);

    // Closing the graph destroys the X window.
    graph->Stop();
    graph->Release();
    graph = nullptr;
    EXPECT_FALSE(Platform::IsNativeWindow(child));
    EXPECT_TRUE(Platform::FindNativeWindows("QGXVideoRenderer").empty());
}

}  // namespace
