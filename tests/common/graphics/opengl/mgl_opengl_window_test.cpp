// A window context under Xvfb: EGL on X11 draws into the window service's
// window; the frame is cleared, swapped and read back from the server
// (XGetImage through the window service), and kept as a test artefact.
#include <gtest/gtest.h>

#include <vector>

#include "common/graphics/opengl/mgl_opengl_api.h"
#include "common/graphics/opengl/mgl_opengl_context.h"
#include "platform/ui/window_service.h"
#include "support/artefact_png.h"
#include "support/opengl_test_context.h"
#include "support/window_display.h"

using namespace MirelGL;

TEST(OpenGLWindowContext, ClearsSwapsAndIsCaptured) {
    qgx_test::WindowDisplay display;
    std::string why;
    if (!display.Start(&why)) {
        GTEST_SKIP() << why;
    }
    qgx_test::SoftwareGL software;
    qgx_test::ScopedEnvironmentVariable backend("QGX_GL_BACKEND", "x11");
    Platform::NativeWindowParams params;
    params.className = "QgxOpenGLWindowTest";
    params.title = "OpenGL";
    params.client = {0, 0, 160, 120};
    Platform::WindowHandle window = Platform::CreateNativeWindow(params);
    ASSERT_NE(window, nullptr);
    Platform::ShowNativeWindow(window, 1);
    {
        MGLOpenGLContext context;
        MGLOpenGLContextParams contextParams;
        contextParams.hWindow = window;
        ASSERT_EQ(context.Create(contextParams), 0) << context.GetError();
        EXPECT_FALSE(context.m_bStereo);
        EXPECT_TRUE(context.SetVerticalSync(false));
        std::vector<uint32_t> pixels;
        int32_t width = 0, height = 0;
        // The window may be mapped a little after the first frame: draw
        // until the server shows it.
        bool bShown = false;
        for (int attempt = 0; attempt < 50 && !bShown; ++attempt) {
            g_mglgl.glViewport(0, 0, 160, 120);
            g_mglgl.glClearColor(0.0f, 0.5f, 1.0f, 1.0f);
            g_mglgl.glClear(GL_COLOR_BUFFER_BIT);
            EXPECT_TRUE(mglCheckGLCall("glClear"));
            ASSERT_TRUE(context.SwapBuffers());
            g_mglgl.glFinish();
            if (Platform::CaptureNativeWindow(window, &pixels, &width, &height) && width == 160 &&
                height == 120 && (pixels[60 * 160 + 80] & 0xFFFFFF) == 0x0080FF) {
                bShown = true;
            }
        }
        ASSERT_EQ(width, 160);
        ASSERT_EQ(height, 120);
        qgx_test::SaveArtefactPng("opengl_window_clear.png", pixels, width, height);
        EXPECT_TRUE(bShown) << std::hex << pixels[60 * 160 + 80];
        EXPECT_EQ(pixels[0] & 0xFFFFFF, 0x0080FFu);
    }
    Platform::DestroyNativeWindow(window);
    // This thread's connection ends before its server does.
    Platform::EndWindowThread();
}
