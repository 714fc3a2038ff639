// The quad-buffered stereo presenter: the eye images it draws from a stereo
// surface, and its refusal where no stereo visual exists (headless, and a
// virtual X server whose software GLX has none).
#include "platform/gl/stereo_presenter.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/core/backend_module.h"
#include "platform/ui/window_service.h"
#include "support/window_display.h"

namespace {

using namespace Platform;

// A surface of two 3 x 2 eyes: left half 0xAA000000 | 0x10 * row + column,
// right half 0xBB000000 | 0x100 * (row + 1) + column; a header row below.
std::vector<uint32_t> StereoSurface() {
    const int32_t w = 3, h = 2;
    std::vector<uint32_t> surface(static_cast<size_t>(2 * w) * (h + 1), 0);
    for (int32_t y = 0; y < h; ++y) {
        for (int32_t x = 0; x < w; ++x) {
            surface[static_cast<size_t>(y) * 2 * w + x] =
                0xAA000000u | static_cast<uint32_t>(0x10 * y + x);
            surface[static_cast<size_t>(y) * 2 * w + w + x] =
                0xBB000000u | static_cast<uint32_t>(0x100 * (y + 1) + x);
        }
    }
    surface[static_cast<size_t>(h) * 2 * w] = 0x4433564Eu;  // the header's start
    return surface;
}

TEST(PlatformStereoPresenter, EyesAreTheHalvesInOpenGLOrder) {
    std::vector<uint32_t> surface = StereoSurface();
    const struct {
        bool swap;
        uint32_t leftAlpha, rightAlpha;
    } cases[] = {{false, 0xAA, 0xBB}, {true, 0xBB, 0xAA}};
    for (const auto& c : cases) {
        std::vector<uint8_t> left, right;
        ComposeStereoEyes(surface.data(), 6 * 4, 3, 2, c.swap, &left, &right);
        ASSERT_EQ(left.size(), 3u * 2 * 4);
        ASSERT_EQ(right.size(), 3u * 2 * 4);
        // GL_RGBA bytes; OpenGL's first row is the surface's last eye row.
        auto pixel = [](const std::vector<uint8_t>& eye, int32_t x, int32_t glRow) {
            const uint8_t* p = &eye[(static_cast<size_t>(glRow) * 3 + x) * 4];
            return (uint32_t{p[3]} << 24) | (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2];
        };
        const std::vector<uint8_t>& fromLeftHalf = c.swap ? right : left;
        const std::vector<uint8_t>& fromRightHalf = c.swap ? left : right;
        EXPECT_EQ(pixel(fromLeftHalf, 0, 1), 0xAA000000u) << c.swap;  // surface row 0
        EXPECT_EQ(pixel(fromLeftHalf, 2, 0), 0xAA000012u) << c.swap;  // surface row 1
        EXPECT_EQ(pixel(fromRightHalf, 1, 1), 0xBB000101u) << c.swap;
        EXPECT_EQ(pixel(fromRightHalf, 2, 0), 0xBB000202u) << c.swap;
        EXPECT_EQ(left[3], c.leftAlpha);
        EXPECT_EQ(right[3], c.rightAlpha);
    }
}

TEST(PlatformStereoPresenter, NoPresenterWithoutAnXWindow) {
    qgx_test::HeadlessWindows headless;
    NativeWindowParams params;
    params.className = "QgxStereoTest";
    params.client = {0, 0, 64, 48};
    WindowHandle window = CreateNativeWindow(params);
    ASSERT_NE(window, nullptr);
    std::string why;
    EXPECT_EQ(CreateStereoPresenter(window, 64, 48, &why), nullptr);
    EXPECT_EQ(why, "stereo needs a window on an X server");
    EXPECT_EQ(CreateStereoPresenter(window, 0, 48, &why), nullptr);
    EXPECT_EQ(CreateStereoPresenter(nullptr, 64, 48, &why), nullptr);
    std::vector<uint32_t> surface = StereoSurface();
    EXPECT_FALSE(PresentStereoSurface(nullptr, surface.data(), 6 * 4, 3, 2, false));
    DestroyStereoPresenter(nullptr);  // nothing
    EXPECT_TRUE(DestroyNativeWindow(window));
    EndWindowThread();
}

TEST(PlatformStereoPresenter, RefusedWhereTheServerHasNoStereoVisual) {
    qgx_test::WindowDisplay display;
    std::string why;
    if (!display.Start(&why)) {
        GTEST_SKIP() << why;
    }
    // Stereo visuals of the server, as glxinfo lists them (the stereo
    // column of its visual table), when glxinfo is there.
    if (!std::filesystem::exists(BackendModulePath("glx"))) {
        GTEST_SKIP() << "the glx module is not built (no GLX development files)";
    }
    std::string visuals = display.Run({"glxinfo", "-v"});
    if (visuals.find("stereo=1") != std::string::npos) {
        GTEST_SKIP() << "this server offers stereo visuals";
    }
    NativeWindowParams params;
    params.className = "QgxStereoTest";
    params.client = {0, 0, 64, 48};
    params.style.visible = true;
    WindowHandle window = CreateNativeWindow(params);
    ASSERT_NE(window, nullptr) << WindowBackendError();
    std::string error;
    StereoPresenter* presenter = CreateStereoPresenter(window, 64, 48, &error);
    EXPECT_EQ(presenter, nullptr);
    // The server's GLX was asked and has no stereo visual.
    EXPECT_EQ(error, "the X server offers no quad-buffered stereo visual");
    DestroyStereoPresenter(presenter);
    EXPECT_TRUE(DestroyNativeWindow(window));
    EndWindowThread();
}

}  // namespace
