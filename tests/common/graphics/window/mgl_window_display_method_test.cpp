// Stereo display methods and the producer that wraps a window's producer
// for them: the compositions, the stereo surface and its header, and the
// window's choice of method by name.
#include "common/graphics/window/mgl_window_display_method.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "common/graphics/window/mgl_zavra_window_producer.h"
#include "platform/ui/window_service.h"
#include "support/artefact_png.h"
#include "support/window_display.h"

namespace {

using namespace MirelGL;

// Creates a 32-bit image and fills it with the words that pixel returns, stored as they are in the
// byte order of the given format. The assertions leave only this helper, not the test that called
// it.
void MakeImage(MGLImage& image, uint32_t format, int32_t w, int32_t h,
               const std::function<uint32_t(int32_t, int32_t)>& pixel) {
    MGLImageBufferInfo info;
    mglInitImageBufferInfo(&info);
    info.format = format;
    info.depth = 32;
    info.width = w;
    info.height = h;
    ASSERT_EQ(image.CreateBuffer(&info, 0, 1, 0), 0);
    // The lock passes the layout back through info. Rows are addressed with its pitchLine because
    // a row may take more than w * 4 bytes.
    auto* p = static_cast<uint8_t*>(image.LockBuffer(&info, lockWrite, nullptr));
    ASSERT_NE(p, nullptr);
    for (int32_t y = 0; y < h; ++y) {
        for (int32_t x = 0; x < w; ++x) {
            uint32_t v = pixel(x, y);
            std::memcpy(p + static_cast<ptrdiff_t>(y) * info.pitchLine + x * 4, &v, 4);
        }
    }
    image.UnlockBuffer(lockWrite);
}

// Returns the stored word without converting it between formats, so the caller must know the byte
// order of the image. A failed lock gives 0.
uint32_t PixelOf(MGLImage& image, int32_t x, int32_t y) {
    MGLImageBufferInfo info;
    auto* p = static_cast<uint8_t*>(image.LockBuffer(&info, lockRead, nullptr));
    uint32_t v = 0;
    if (p != nullptr) {
        std::memcpy(&v, p + static_cast<ptrdiff_t>(y) * info.pitchLine + x * 4, 4);
        image.UnlockBuffer(lockRead);
    }
    return v;
}

TEST(MGLWindowDisplayMethod, AnaglyphOfRedAndWhite) {
    MGLAnaglyphGDIDisplayMethod method;
    // The output image takes its size from this call, and both views must have the same size for
    // Compose to accept them. No window is needed for the composition itself.
    method.OnClientSizeChanged(nullptr, 4, 2);
    MGLImage right, left;
    MakeImage(right, formatARGB, 4, 2, [](int32_t, int32_t) { return 0xFFFF0000u; });
    MakeImage(left, formatARGB, 4, 2, [](int32_t, int32_t) { return 0xFFFFFFFFu; });
    ASSERT_TRUE(method.Compose(&right, &left));
    // blue (0 + 255) / 2, green 0, red 255/2 + 255/4 + 255/4; alpha untouched
    EXPECT_EQ(PixelOf(method.m_imgOutput, 3, 1) & 0xFFFFFF, 0xFD007Fu);
    // Red-first inputs are read in their byte order.
    MGLImage rightBgr, leftBgr;
    // In this format the low byte is red, so 0xFF0000FF is the same red as above. The output keeps
    // its own byte order, and the expected word is therefore the same for both input formats.
    MakeImage(rightBgr, formatABGR, 4, 2, [](int32_t, int32_t) { return 0xFF0000FFu; });
    MakeImage(leftBgr, formatABGR, 4, 2, [](int32_t, int32_t) { return 0xFFFFFFFFu; });
    ASSERT_TRUE(method.Compose(&rightBgr, &leftBgr));
    EXPECT_EQ(PixelOf(method.m_imgOutput, 0, 0) & 0xFFFFFF, 0xFD007Fu);
    // Mismatched sizes skip the composition.
    MGLImage small;
    MakeImage(small, formatARGB, 2, 2, [](int32_t, int32_t) { return 0u; });
    EXPECT_FALSE(method.Compose(&right, &small));
    // Each method answers only to its own name and refuses others with -1.
    EXPECT_EQ(method.SetStereoDisplayMode(nullptr, u"AnaglyphView", 0), 0);
    EXPECT_EQ(method.SetStereoDisplayMode(nullptr, u"InterleavedView", 0), -1);
}

TEST(MGLWindowDisplayMethod, InterleavedRowsColumnsAndParity) {
    MGLImage a, b;
    // The low byte tells which view a pixel came from: 0xAA is the first argument of Compose, 0xBB
    // the second.
    MakeImage(a, formatARGB, 5, 4, [](int32_t, int32_t) { return 0xFF0000AAu; });
    MakeImage(b, formatARGB, 5, 4, [](int32_t, int32_t) { return 0xFF0000BBu; });
    const struct {
        int32_t param, parity;
        // the first image's colour at (0, 0), (1, 0), (0, 1), (4, 0)
        uint32_t at00, at10, at01, at40;
    } cases[] = {
        {0, 0, 0xAA, 0xAA, 0xBB, 0xAA},  // rows
        {0, 2, 0xBB, 0xBB, 0xAA, 0xBB},  // an odd screen row swaps the views
        {2, 0, 0xBB, 0xBB, 0xAA, 0xBB},  // the swap bit
        {2, 2, 0xAA, 0xAA, 0xBB, 0xAA},  // both
        {1, 0, 0xAA, 0xBB, 0xAA, 0xAA},  // columns: the odd width's last from the first
        {1, 2, 0xBB, 0xAA, 0xBB, 0xBB},
    };
    // Bit 0 of the parameter chooses columns over rows. Bit 1 swaps the views and so does a parity
    // of 2, so both together cancel out. For parameter 1 and parity 0, columns 0 and 4 come from
    // the first image and column 1 from the second.
    for (const auto& c : cases) {
        MGLInterleavedGDIDisplayMethod method;
        method.OnClientSizeChanged(nullptr, 5, 4);
        method.m_nParam = c.param;
        // Set by hand in place of a position on the screen, as there is no window here.
        method.m_nParity = c.parity;
        ASSERT_TRUE(method.Compose(&a, &b));
        EXPECT_EQ(PixelOf(method.m_imgOutput, 0, 0) & 0xFF, c.at00) << c.param << c.parity;
        EXPECT_EQ(PixelOf(method.m_imgOutput, 1, 0) & 0xFF, c.at10) << c.param << c.parity;
        EXPECT_EQ(PixelOf(method.m_imgOutput, 0, 1) & 0xFF, c.at01) << c.param << c.parity;
        EXPECT_EQ(PixelOf(method.m_imgOutput, 4, 0) & 0xFF, c.at40) << c.param << c.parity;
    }
    MGLInterleavedGDIDisplayMethod method;
    EXPECT_EQ(method.SetStereoDisplayMode(nullptr, u"AnaglyphView", 1), -1);
    // The parameter is kept whole: 3 combines columns with the swap.
    EXPECT_EQ(method.SetStereoDisplayMode(nullptr, u"InterleavedView", 3), 0);
    EXPECT_EQ(method.m_nParam, 3);
}

TEST(MGLWindowDisplayMethod, StereoSurfaceCarriesBothViewsAndTheHeader) {
    MGLNvidia3DVisionDisplayMethod method;
    method.OnClientSizeChanged(nullptr, 1920, 1080);
    // The 64-bit parameter is cut to its low 32 bits, so 0x100000002 is kept as 2.
    EXPECT_EQ(method.SetStereoDisplayMode(nullptr, u"NVStereoBLT", 0x100000002ull), 0);
    EXPECT_EQ(method.m_nParam, 2);
    MGLImage right, left;
    MakeImage(right, formatARGB, 1920, 1080, [](int32_t, int32_t) { return 0xFF112233u; });
    // Red first, so this word has red 0x11, green 0x22 and blue 0x33. That is the colour of the
    // right view in the other byte order, and both halves of the surface must end up equal.
    MakeImage(left, formatABGR, 1920, 1080, [](int32_t, int32_t) { return 0xFF332211u; });
    ASSERT_EQ(method.StereoBlit(&right, &left), 0);
    // The views lie side by side, 2 * 1920 = 3840 pixels wide, and one extra row below the 1080
    // picture rows carries the header.
    EXPECT_EQ(method.m_nSurfaceWidth, 3840);
    EXPECT_EQ(method.m_nSurfaceHeight, 1081);
    EXPECT_EQ(method.m_surface[5], 0xFF112233u);         // left half: view 1, converted
    EXPECT_EQ(method.m_surface[1920 + 5], 0xFF112233u);  // right half: view 0
    MGLStereoImageHeader header;
    // Row 1080 is the first one past the picture, so the header starts at pixel 1080 * 3840. It is
    // copied out because the surface is an array of pixel words, not of headers.
    std::memcpy(&header, &method.m_surface[size_t{1080} * 3840], sizeof header);
    EXPECT_EQ(header.dwSignature, 0x4433564Eu);
    EXPECT_EQ(header.dwWidth, 3840u);
    // The header gives the height of the picture without its own row.
    EXPECT_EQ(header.dwHeight, 1080u);
    EXPECT_EQ(header.dwBPP, 32u);
    EXPECT_EQ(header.dwFlags, 1u);  // the swap bit of the parameter
    // There is no stereo device: presents fail.
    EXPECT_EQ(method.Present(nullptr, &right, &left), 1);
    EXPECT_EQ(method.SetStereoDisplayMode(nullptr, u"AnaglyphView", 0), -1);
    // No size, no surface.
    MGLNvidia3DVisionDisplayMethod empty;
    EXPECT_EQ(empty.StereoBlit(nullptr, nullptr), 1);
}

// The stereo device is the quad-buffered presenter: a window without a
// stereo visual (headless, and a virtual X server's software GLX) gets none,
// the method fails its presents with 1 and still composes its surface.
void CheckNoStereoDevice(MGLGenericWindow& window) {
    MGLNvidia3DVisionDisplayMethod method;
    EXPECT_EQ(method.Attach(&window), 0);
    // A failed creation returns 1, leaves no presenter behind and keeps a text that says why.
    EXPECT_EQ(method.CreateStereoDevice(window.GetWindowHandle(), 64, 48, 0), 1);
    EXPECT_FALSE(method.m_fDevice);
    EXPECT_EQ(method.m_pPresenter, nullptr);
    EXPECT_FALSE(method.m_strDeviceError.empty());
    // The call reports the missing device, yet the new size is still taken over: the surface below
    // is composed from it.
    EXPECT_EQ(method.OnClientSizeChanged(&window, 64, 48), 1);
    MGLImage right, left;
    MakeImage(right, formatARGB, 64, 48, [](int32_t, int32_t) { return 0xFF0000FFu; });
    MakeImage(left, formatARGB, 64, 48, [](int32_t, int32_t) { return 0xFFFF0000u; });
    EXPECT_EQ(method.Present(&window, &right, &left), 1);
    // Asserted rather than expected because the lines below index the surface by this width. The
    // left view fills pixels 0 to 63 of a row and the right view starts at 64.
    ASSERT_EQ(method.m_nSurfaceWidth, 128);
    EXPECT_EQ(method.m_surface[0], 0xFFFF0000u);
    EXPECT_EQ(method.m_surface[64], 0xFF0000FFu);
    EXPECT_EQ(method.Detach(&window), 0);
}

TEST(MGLWindowDisplayMethod, NoStereoDeviceHeadless) {
    qgx_test::HeadlessWindows headless;
    MGLWindow window;
    ASSERT_EQ(window.CreateDisplay(u"stereo", 0, 64, 48, 0, 0), 0);
    CheckNoStereoDevice(window);
    EXPECT_EQ(window.CloseDisplay(), 0);
}

TEST(MGLWindowDisplayMethod, NoStereoDeviceOnAServerWithoutStereoVisuals) {
    qgx_test::WindowDisplay display;
    std::string why;
    if (!display.Start(&why)) {
        GTEST_SKIP() << why;
    }
    // With a stereo visual on the server a device could be created, and the expectations of the
    // check would not hold.
    if (display.Run({"glxinfo", "-v"}).find("stereo=1") != std::string::npos) {
        GTEST_SKIP() << "this server offers stereo visuals";
    }
    MGLWindow window;
    ASSERT_EQ(window.CreateDisplay(u"stereo", 0, 64, 48, 0, 0), 0);
    CheckNoStereoDevice(window);
    EXPECT_EQ(window.CloseDisplay(), 0);
}

// The stereo device covers the monitor that the window lies on, found by
// its name, not the primary screen; without a window (or a monitor) it is
// the primary screen's size.
TEST(MGLWindowDisplayMethod, StereoDeviceTakesTheSizeOfTheWindowsMonitor) {
    qgx_test::HeadlessWindows headless;
    const Platform::DisplayModeInfo mode{1024, 768, 24, 60, 1};
    // Two monitors side by side, the second starting at x = 1024. The second rectangle of each is
    // shorter than the first, so the expected heights 768 and 600 show that the full area is used.
    Platform::SetHeadlessMonitors(
        {Platform::MonitorInfo{"HEADLESS-1", {0, 0, 1024, 768}, {0, 0, 1024, 740}, true},
         Platform::MonitorInfo{"HEADLESS-2", {1024, 0, 800, 600}, {1024, 0, 800, 580}, false}},
        {mode}, mode);
    MGLWindow window;
    ASSERT_EQ(window.CreateDisplay(u"stereo", 0, 64, 48, 0, 0), 0);
    // The last rectangle spans x = 950 to 1150: 74 pixels lie on the primary monitor and 126 on
    // the second, so the larger share decides.
    struct Case {
        MGLWindowRect rect;
        int32_t w, h;
    } cases[] = {
        {{1200, 100, 200, 150}, 800, 600},  // on the second monitor
        {{100, 100, 200, 150}, 1024, 768},  // on the primary one
        {{950, 100, 200, 150}, 800, 600},   // mostly on the second
    };
    for (const Case& c : cases) {
        // The window moves before a new method is attached, since Attach is where the device size
        // is determined.
        ASSERT_EQ(window.MoveWindow(c.rect, false), 0);
        MGLNvidia3DVisionDisplayMethod method;
        EXPECT_EQ(method.Attach(&window), 0);
        EXPECT_EQ(method.m_nDeviceWidth, c.w) << c.rect.x;
        EXPECT_EQ(method.m_nDeviceHeight, c.h) << c.rect.x;
        EXPECT_EQ(method.m_nAdapter, 0u);
        method.Detach(&window);
    }
    MGLNvidia3DVisionDisplayMethod alone;
    EXPECT_EQ(alone.Attach(nullptr), 0);
    EXPECT_EQ(alone.m_nDeviceWidth, 1024);
    EXPECT_EQ(alone.m_nDeviceHeight, 768);
    EXPECT_EQ(window.CloseDisplay(), 0);
}

TEST(MGLWindowDisplayMethod, WindowInsertsAndRemovesTheWrapper) {
    qgx_test::HeadlessWindows headless;
    MGLWindow window;
    ASSERT_EQ(window.CreateDisplay(u"stereo", 0, 64, 48, 0, 0), 0);
    // Remembered to show that the wrapper keeps this producer inside and that the same object
    // comes back when stereo is switched off.
    MGLWindowViewProducer* plain = window.m_framework.pProducer;
    // The empty name stands for no stereo and is supported without a wrapper. A method's name is
    // reported as supported only after a method has been set.
    EXPECT_TRUE(window.IsSupportedStereoDisplayMode(u""));
    EXPECT_FALSE(window.IsSupportedStereoDisplayMode(u"AnaglyphView"));
    // An unknown name changes nothing: the software producer answers 0.
    EXPECT_EQ(window.SetStereoDisplayMode(u"NoSuchView", 0), 0);
    EXPECT_EQ(window.m_framework.pProducer, plain);
    ASSERT_EQ(window.SetStereoDisplayMode(u"AnaglyphView", 0), 0);
    auto* wrapper = vslDynamicCast<MGLWindowDisplayMethodProducer>(window.m_framework.pProducer);
    ASSERT_NE(wrapper, nullptr);
    EXPECT_EQ(wrapper->m_pInner, plain);
    EXPECT_NE(vslDynamicCast<MGLAnaglyphGDIDisplayMethod>(wrapper->m_pMethod), nullptr);
    // The wrapper learns the client size when it is inserted, without waiting for a resize.
    EXPECT_EQ(wrapper->m_sizeClient.w, 64);
    EXPECT_TRUE(window.IsSupportedStereoDisplayMode(u"AnaglyphView"));
    // Another method keeps the wrapper.
    ASSERT_EQ(window.SetStereoDisplayMode(u"InterleavedView", 1), 0);
    // Only the method inside is exchanged, and the parameter is passed on to the new one.
    EXPECT_EQ(window.m_framework.pProducer, wrapper);
    EXPECT_NE(vslDynamicCast<MGLInterleavedGDIDisplayMethod>(wrapper->m_pMethod), nullptr);
    EXPECT_EQ(vslDynamicCast<MGLInterleavedGDIDisplayMethod>(wrapper->m_pMethod)->m_nParam, 1);
    // The empty name removes it.
    ASSERT_EQ(window.SetStereoDisplayMode(u"", 0), 0);
    EXPECT_EQ(window.m_framework.pProducer, plain);
    EXPECT_EQ(window.CloseDisplay(), 0);
    // A window without a producer has no stereo.
    MGLGenericWindow bare;
    EXPECT_EQ(bare.SetStereoDisplayMode(u"AnaglyphView", 0), 1);
}

// Anaglyph and interleaved presents on a virtual X server, captured.
TEST(MGLWindowDisplayMethod, PresentsAreCapturedOnX11) {
    qgx_test::WindowDisplay display;
    std::string why;
    if (!display.Start(&why)) {
        GTEST_SKIP() << why;
    }
    MGLWindow window;
    ASSERT_EQ(window.CreateDisplay(u"stereo", 0, 96, 64, 0, 0), 0);
    auto hWnd = static_cast<Platform::WindowHandle>(window.GetWindowHandle());
    std::vector<uint32_t> shown;
    int32_t w = 0, h = 0;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The window may not be ready for capture right after its creation, so this retries until the
    // first success or the time limit.
    while (!Platform::CaptureNativeWindow(hWnd, &shown, &w, &h) &&
           std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    for (const char16_t* name : {u"AnaglyphView", u"InterleavedView"}) {
        ASSERT_EQ(window.SetStereoDisplayMode(name, 0), 0);
        auto* wrapper =
            vslDynamicCast<MGLWindowDisplayMethodProducer>(window.m_framework.pProducer);
        ASSERT_NE(wrapper, nullptr);
        // Held from filling the views until the output has been read back, so that the expected
        // pixels belong to this very present. Released before the capture.
        window.Lock();
        // Right view red and green stripes, left view blue gradient (red first).
        MakeImage(wrapper->m_imgView0, formatABGR, 96, 64,
                  [](int32_t x, int32_t) { return (x / 8) % 2 ? 0xFF00FF00u : 0xFF0000FFu; });
        // With 96 x 64 pixels the largest values are 95 * 2 = 190 and 63 * 3 = 189, so neither
        // spills into the next byte. Blue grows with x and green with y, which would expose a
        // mirrored or shifted picture.
        MakeImage(wrapper->m_imgView1, formatABGR, 96, 64, [](int32_t x, int32_t y) {
            return 0xFF000000u | (static_cast<uint32_t>(x * 2) << 16) |
                   (static_cast<uint32_t>(y * 3) << 8);
        });
        wrapper->Present(&window, false, 0);
        // Both names in the loop select methods that compose into an output image of this base
        // class.
        auto* method = static_cast<MGLWindowGDIDisplayMethod*>(wrapper->m_pMethod);
        std::vector<uint32_t> expected;
        for (int32_t y = 0; y < 64; ++y) {
            for (int32_t x = 0; x < 96; ++x) {
                expected.push_back(PixelOf(method->m_imgOutput, x, y) & 0xFFFFFF);
            }
        }
        window.Unlock();
        ASSERT_TRUE(Platform::CaptureNativeWindow(hWnd, &shown, &w, &h));
        ASSERT_EQ(w, 96);
        ASSERT_EQ(h, 64);
        // The top byte is cleared on both sides, as only the colours are compared.
        for (uint32_t& pixel : shown) {
            pixel &= 0xFFFFFF;
        }
        EXPECT_TRUE(shown == expected);
        // The saved picture needs opaque pixels, so the alpha cleared for the comparison is set to
        // full.
        for (uint32_t& pixel : shown) {
            pixel |= 0xFF000000u;
        }
        qgx_test::SaveArtefactPng(
            name[0] == u'A' ? "mgl_stereo_anaglyph_x11.png" : "mgl_stereo_interleaved_x11.png",
            shown, w, h);
    }
    EXPECT_EQ(window.CloseDisplay(), 0);
}

}  // namespace
