// The module "glx": the quad-buffered stereo presenter's drawing. A
// connection of the module's own (window ids are the server's, so the
// window service's windows are reached from it), a child window with a
// double-buffered stereo visual over the client area, and an OpenGL 1.1
// context that draws the two eye images with glDrawPixels.
#include <GL/gl.h>
#include <GL/glx.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <mutex>
#include <string>

#include "platform/gl/stereo_backend.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(leak_sanitizer)
#include <sanitizer/lsan_interface.h>
// Defined when the compiler reports the address or leak sanitizer through __has_feature; otherwise
// the class below does nothing.
#define QGX_GLX_LSAN 1
#endif
#endif

namespace Platform {

namespace {

// The GLX client library keeps blocks for the life of the process: the leak
// checker leaves out what it allocates.
class GlxDriverAllocations {
public:
#ifdef QGX_GLX_LSAN
    GlxDriverAllocations() {
        // The sanitizer counts these calls per thread, so guards may nest, and what this thread
        // allocates until the matching enable is left out of the leak report.
        __lsan_disable();
    }
    ~GlxDriverAllocations() {
        __lsan_enable();
    }
#else
    GlxDriverAllocations() {}
    ~GlxDriverAllocations() {}
#endif
    // A copy would run __lsan_enable a second time without a disable to match it.
    GlxDriverAllocations(const GlxDriverAllocations&) = delete;
    GlxDriverAllocations& operator=(const GlxDriverAllocations&) = delete;
};

// What Create hands out as an opaque handle. A zero or null member means that part was not made,
// which lets DestroyLocked take down a half-built drawable.
struct GlxDrawable {
    int32_t width = 0, height = 0;
    Window window = 0;
    Colormap colormap = 0;
    GLXContext context = nullptr;
};

// Each call locks m_mutex for its whole length, because all drawables share one X connection.
// Create builds a window and context, Present makes that context current just for one frame, and
// Destroy takes them down again.
class GlxStereoBackend final : public StereoBackend {
public:
    explicit GlxStereoBackend(Display* display) : m_display(display) {}
    ~GlxStereoBackend() override = default;

    void* Create(uint64_t parent, int32_t x, int32_t y, int32_t width, int32_t height,
                 std::string* error) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        GlxDriverAllocations quiet;
        Display* d = m_display;
        int screen = DefaultScreen(d);
        // The first three names are flags and stand alone; the sizes are name and value pairs
        // asking for at least 8 bits per colour. None ends the list.
        int attributes[] = {GLX_RGBA, GLX_DOUBLEBUFFER, GLX_STEREO, GLX_RED_SIZE, 8, GLX_GREEN_SIZE,
                            8,        GLX_BLUE_SIZE,    8,          None};
        XVisualInfo* visual = glXChooseVisual(d, screen, attributes);
        if (visual == nullptr) {
            *error = "the X server offers no quad-buffered stereo visual";
            return nullptr;
        }
        // The child covers the client area.
        auto* drawable = new GlxDrawable;
        drawable->width = width;
        drawable->height = height;
        // The stereo visual may differ from the parent's, and a window needs a colormap made for
        // its own visual; an inherited one could fail with BadMatch.
        drawable->colormap =
            XCreateColormap(d, static_cast<Window>(parent), visual->visual, AllocNone);
        XSetWindowAttributes set{};
        set.colormap = drawable->colormap;
        // An explicit border pixel is needed even at border width 0: the default copies the
        // parent's border pixmap, which is an error when the depths differ.
        set.border_pixel = 0;
        set.background_pixel = 0;
        drawable->window =
            XCreateWindow(d, static_cast<Window>(parent), x, y, static_cast<unsigned>(width),
                          static_cast<unsigned>(height), 0, visual->depth, InputOutput,
                          visual->visual, CWColormap | CWBorderPixel | CWBackPixel, &set);
        drawable->context = glXCreateContext(d, visual, nullptr, True);
        // Freed after its last use and before the failure test, so both outcomes release it.
        XFree(visual);
        if (drawable->window == 0 || drawable->context == nullptr) {
            *error = "the stereo window or its OpenGL context could not be made";
            // The locked form is needed here, since m_mutex is already held and is not recursive.
            DestroyLocked(drawable);
            return nullptr;
        }
        // Input goes to the engine window underneath.
        XSelectInput(d, drawable->window, NoEventMask);
        XMapWindow(d, drawable->window);
        // Waits until the server has handled the requests, so the window exists there before the
        // handle is returned.
        XSync(d, False);
        return drawable;
    }

    void Destroy(void* handle) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        DestroyLocked(static_cast<GlxDrawable*>(handle));
    }

    bool Present(void* handle, const uint8_t* left, const uint8_t* right, int32_t width,
                 int32_t height) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        GlxDriverAllocations quiet;
        auto* drawable = static_cast<GlxDrawable*>(handle);
        Display* d = m_display;
        // The context is bound here and released before returning, so successive frames may come
        // from different threads.
        if (!glXMakeCurrent(d, drawable->window, drawable->context)) {
            return false;
        }
        glViewport(0, 0, drawable->width, drawable->height);
        glMatrixMode(GL_PROJECTION);
        glLoadIdentity();
        glMatrixMode(GL_MODELVIEW);
        glLoadIdentity();
        // Rows are width * 4 bytes, a multiple of 4 already, so OpenGL expects no padding between
        // them.
        glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
        // GL_BACK selects both back buffers of a stereo context, so one clear covers the two eyes.
        glDrawBuffer(GL_BACK);
        glClearColor(0, 0, 0, 0);
        glClear(GL_COLOR_BUFFER_BIT);
        // With both matrices at identity, (-1, -1) is the viewport's lower left corner, where the
        // first row of the bottom-up images belongs.
        glRasterPos2f(-1.0f, -1.0f);
        // Scales the eye image to the window: a 960 wide eye in a 1920 wide drawable gives a zoom
        // of 2. Width and height must not be 0.
        glPixelZoom(static_cast<float>(drawable->width) / static_cast<float>(width),
                    static_cast<float>(drawable->height) / static_cast<float>(height));
        glDrawBuffer(GL_BACK_LEFT);
        glDrawPixels(width, height, GL_RGBA, GL_UNSIGNED_BYTE, left);
        glDrawBuffer(GL_BACK_RIGHT);
        glDrawPixels(width, height, GL_RGBA, GL_UNSIGNED_BYTE, right);
        // Read while the context is still current. The swap follows even after an error, and the
        // caller learns of it from the result.
        bool ok = glGetError() == GL_NO_ERROR;
        glXSwapBuffers(d, drawable->window);
        glXMakeCurrent(d, None, nullptr);
        XFlush(d);
        return ok;
    }

private:
    // The caller holds m_mutex. Null is accepted, and the handle is invalid afterwards.
    void DestroyLocked(GlxDrawable* drawable) {
        if (drawable == nullptr) {
            return;
        }
        Display* d = m_display;
        if (drawable->context != nullptr) {
            glXDestroyContext(d, drawable->context);
        }
        if (drawable->window != 0) {
            XDestroyWindow(d, drawable->window);
        }
        if (drawable->colormap != 0) {
            XFreeColormap(d, drawable->colormap);
        }
        XSync(d, False);
        delete drawable;
    }

    std::mutex m_mutex;
    Display* m_display;
};

}  // namespace
}  // namespace Platform

// C linkage and default visibility let the loader find this entry by its plain name. The reason
// for a failure is cut to fit the caller's buffer.
extern "C" __attribute__((visibility("default"))) Platform::StereoBackend* qgxPlatformGLXOpen(
    uint32_t version, char* error, size_t errorSize) {
    auto fail = [&](const char* why) -> Platform::StereoBackend* {
        if (error != nullptr && errorSize != 0) {
            std::snprintf(error, errorSize, "%s", why);
        }
        return nullptr;
    };
    // Checked before anything is opened, because the caller goes on to use the returned object
    // through its own idea of the StereoBackend interface.
    if (version != Platform::kGLXModuleVersion) {
        return fail("the glx module is from another build");
    }
    Platform::GlxDriverAllocations quiet;
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        return fail("the X display cannot be opened");
    }
    int errorBase = 0, eventBase = 0;
    // From here on the connection must be closed on failure; on success the backend keeps it.
    if (!glXQueryExtension(display, &errorBase, &eventBase)) {
        XCloseDisplay(display);
        return fail("the X server has no GLX");
    }
    return new Platform::GlxStereoBackend(display);
}
