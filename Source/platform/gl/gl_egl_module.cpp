// The module "gl": OpenGL contexts through EGL 1.5 (libglvnd). Window
// contexts stand on the X11 platform with a connection of the module's own
// (window ids are the server's, so the window service's windows are reached
// from it); off-screen contexts stand on Mesa's surfaceless platform, made
// current without a surface, or on a small pbuffer where the driver needs
// one. Every context is desktop OpenGL in the compatibility profile.
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GL/gl.h>
#include <GL/glu.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/gl/gl_backend.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(leak_sanitizer)
#include <sanitizer/lsan_interface.h>
// Set when the compiler reports the address or leak sanitizer; otherwise DriverAllocations does
// nothing.
#define QGX_GL_LSAN 1
#endif
#endif

namespace Platform {

// Carries its own display because window and off-screen contexts stand on different ones. The
// surface stays EGL_NO_SURFACE for a context made current without one, which Swap and SwapInterval
// treat as success.
struct GLContext {
    EGLDisplay display = EGL_NO_DISPLAY;
    EGLContext context = EGL_NO_CONTEXT;
    EGLSurface surface = EGL_NO_SURFACE;
    GLContextInfo info;
};

namespace {

// Mesa keeps blocks for the life of the display (and some for the process):
// the leak checker leaves out what the driver allocates.
class DriverAllocations {
public:
#ifdef QGX_GL_LSAN
    // Leak checking is off on this thread until the destructor runs. The calls are counted, so
    // scopes may nest, but each disable needs its enable.
    DriverAllocations() {
        __lsan_disable();
    }
    ~DriverAllocations() {
        __lsan_enable();
    }
#else
    // Written out because the deleted copy constructor suppresses the implicit default one.
    DriverAllocations() {}
    ~DriverAllocations() {}
#endif
    // A copy would run the destructor's enable a second time without a matching disable.
    DriverAllocations(const DriverAllocations&) = delete;
    DriverAllocations& operator=(const DriverAllocations&) = delete;
};

// The OpenGL 1.1 and GLU functions the engine calls, linked here.
struct LinkedFunction {
    const char* name;
    void* address;
};
// Builds name and address from one token, so the string that ProcAddress compares cannot differ
// from the function it returns.
#define QGX_GL_LINKED(f) \
    { #f, reinterpret_cast < void*>(&f) }
const LinkedFunction kLinked[] = {
    QGX_GL_LINKED(glBindTexture),
    QGX_GL_LINKED(glBlendFunc),
    QGX_GL_LINKED(glClear),
    QGX_GL_LINKED(glClearColor),
    QGX_GL_LINKED(glColor4f),
    QGX_GL_LINKED(glColorPointer),
    QGX_GL_LINKED(glCullFace),
    QGX_GL_LINKED(glDeleteTextures),
    QGX_GL_LINKED(glDepthFunc),
    QGX_GL_LINKED(glDepthMask),
    QGX_GL_LINKED(glDisable),
    QGX_GL_LINKED(glDisableClientState),
    QGX_GL_LINKED(glDrawArrays),
    QGX_GL_LINKED(glDrawBuffer),
    QGX_GL_LINKED(glDrawElements),
    QGX_GL_LINKED(glEnable),
    QGX_GL_LINKED(glEnableClientState),
    QGX_GL_LINKED(glFinish),
    QGX_GL_LINKED(glFlush),
    QGX_GL_LINKED(glFogf),
    QGX_GL_LINKED(glFogfv),
    QGX_GL_LINKED(glFogi),
    QGX_GL_LINKED(glFrontFace),
    QGX_GL_LINKED(glGenTextures),
    QGX_GL_LINKED(glGetError),
    QGX_GL_LINKED(glGetFloatv),
    QGX_GL_LINKED(glGetIntegerv),
    QGX_GL_LINKED(glGetString),
    QGX_GL_LINKED(glHint),
    QGX_GL_LINKED(glLightfv),
    QGX_GL_LINKED(glLoadIdentity),
    QGX_GL_LINKED(glMaterialfv),
    QGX_GL_LINKED(glMatrixMode),
    QGX_GL_LINKED(glMultMatrixf),
    QGX_GL_LINKED(glNormalPointer),
    QGX_GL_LINKED(glPixelStorei),
    QGX_GL_LINKED(glReadPixels),
    QGX_GL_LINKED(glScalef),
    QGX_GL_LINKED(glShadeModel),
    QGX_GL_LINKED(glTexCoordPointer),
    QGX_GL_LINKED(glTexImage2D),
    QGX_GL_LINKED(glTexParameteri),
    QGX_GL_LINKED(glTexSubImage2D),
    QGX_GL_LINKED(glVertexPointer),
    QGX_GL_LINKED(glViewport),
    QGX_GL_LINKED(gluBuild2DMipmaps),
    QGX_GL_LINKED(gluErrorString),
};
#undef QGX_GL_LINKED

// Keeps the list of live contexts, the single surfaceless display and the counted X11 connections.
// Create picks a display, CreateOn builds the context on it, and Destroy undoes both.
class EglBackend final : public GLBackend {
public:
    // The kind matters for window contexts only; a zero window leads to the surfaceless display
    // whatever was selected. The error pointer must not be null.
    GLContext* Create(const GLContextParams& params, GLBackendKind kind,
                      std::string* error) override {
        const DriverAllocations driver;
        const bool window = params.window != 0;
        if (window && kind != GLBackendKind::kX11) {
            *error = "window contexts need the X11 platform (QGX_GL_BACKEND=x11 and a display)";
            return nullptr;
        }
        EGLDisplay display = window ? X11Display(error) : SurfacelessDisplay(error);
        if (display == EGL_NO_DISPLAY) {
            return nullptr;
        }
        GLContext* context = CreateOn(display, params, window, error);
        // X11Display has already counted this context on the connection. Without giving that back,
        // the count could not return to zero and the connection would stay open.
        if (context == nullptr && window) {
            ReleaseX11(display);
        }
        return context;
    }

    // Works in the order config, context, surface, version, registration. Each failure return
    // frees what was made so far and leaves the list untouched; the X11 count is left to Create.
    GLContext* CreateOn(EGLDisplay display, const GLContextParams& params, bool window,
                        std::string* error) {
        // The bound API is per-thread state that starts as OpenGL ES, and eglCreateContext makes
        // contexts of the bound API, so it is bound on each creation.
        if (!eglBindAPI(EGL_OPENGL_API)) {
            *error = "the EGL display offers no desktop OpenGL";
            return nullptr;
        }
        auto* context = new GLContext;
        context->display = display;
        context->info.kind = window ? GLBackendKind::kX11 : GLBackendKind::kSurfaceless;
        context->info.window = window;
        EGLConfig config = nullptr;
        // Depends on the extension check in SurfacelessDisplay, which Create has run by now for an
        // off-screen context.
        const bool pbuffer = !window && !m_surfacelessContexts;
        int32_t samples = std::max(params.samples, 0);
        // Halves the sample count until a config fits: 8 tries 8, 4, 2, 1, and 6 tries 6, 3, 1. A
        // count of 0 or 1 asks for no multisampling and ends the search either way.
        for (;;) {
            config = ChooseConfig(display, params, samples, window, pbuffer);
            if (config != nullptr || samples <= 1) {
                break;
            }
            samples /= 2;
        }
        if (config == nullptr) {
            *error = "no EGL config with desktop OpenGL for these buffers";
            delete context;
            return nullptr;
        }
        EGLint got = 0;
        // Reads the count actually obtained, since EGL treats the requested number as a minimum
        // and the loop may have lowered it.
        eglGetConfigAttrib(display, config, EGL_SAMPLES, &got);
        context->info.samples = got;
        const EGLint attributes[] = {EGL_CONTEXT_OPENGL_PROFILE_MASK,
                                     EGL_CONTEXT_OPENGL_COMPATIBILITY_PROFILE_BIT, EGL_NONE};
        context->context = eglCreateContext(
            display, config, params.share != nullptr ? params.share->context : EGL_NO_CONTEXT,
            attributes);
        if (context->context == EGL_NO_CONTEXT) {
            *error = "eglCreateContext failed (" + Hex(eglGetError()) + ")";
            delete context;
            return nullptr;
        }
        if (window) {
            EGLAttrib none = EGL_NONE;
            // The platform variant of this call takes a pointer to the X window id, not the id
            // itself, hence the local variable.
            Window xid = static_cast<Window>(params.window);
            context->surface = eglCreatePlatformWindowSurface(display, config, &xid, &none);
        } else if (pbuffer) {
            // Widths and heights below 1 are raised to 1.
            const EGLint size[] = {EGL_WIDTH, std::max(params.pbufferWidth, 1), EGL_HEIGHT,
                                   std::max(params.pbufferHeight, 1), EGL_NONE};
            context->surface = eglCreatePbufferSurface(display, config, size);
        }
        // A missing surface is an error only where one was requested; a surfaceless context keeps
        // EGL_NO_SURFACE on purpose.
        if ((window || pbuffer) && context->surface == EGL_NO_SURFACE) {
            *error =
                std::string(window ? "eglCreatePlatformWindowSurface" : "eglCreatePbufferSurface") +
                " failed (" + Hex(eglGetError()) + ")";
            eglDestroyContext(display, context->context);
            delete context;
            return nullptr;
        }
        // The version, read once while the context is current here.
        EGLContext previousContext = eglGetCurrentContext();
        // Draw and read surfaces are saved separately because the caller's context may use two
        // different ones.
        EGLSurface previousDraw = eglGetCurrentSurface(EGL_DRAW);
        EGLSurface previousRead = eglGetCurrentSurface(EGL_READ);
        EGLDisplay previousDisplay = eglGetCurrentDisplay();
        // If this fails, creation still succeeds and the version stays 0.0.
        if (eglMakeCurrent(display, context->surface, context->surface, context->context)) {
            const char* version = reinterpret_cast<const char*>(glGetString(GL_VERSION));
            int major = 0, minor = 0;
            // Takes the two leading numbers: "4.6 (Compatibility Profile)" gives major 4 and minor
            // 6. A string that does not start that way leaves both at 0.
            if (version != nullptr && std::sscanf(version, "%d.%d", &major, &minor) == 2) {
                context->info.majorVersion = major;
                context->info.minorVersion = minor;
            }
            if (previousContext != EGL_NO_CONTEXT) {
                eglMakeCurrent(previousDisplay, previousDraw, previousRead, previousContext);
            } else {
                // Nothing was current before, so the new context is released again; the caller
                // must make it current itself.
                eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
            }
        }
        // Registered last, so Current and Destroy never meet a half-built context.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_contexts.push_back(context);
        return context;
    }

    // Takes the context off the list first, then releases it from this thread, ends its surface
    // and EGL context, and lastly gives up its share of the X11 connection, which may close the
    // display.
    void Destroy(GLContext* context) override {
        const DriverAllocations driver;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            auto it = std::find(m_contexts.begin(), m_contexts.end(), context);
            // The pointer is only compared, not followed, so null or a context no longer listed
            // ends here without effect.
            if (it == m_contexts.end()) {
                return;
            }
            // The lock ends with this block because ReleaseX11 takes the same mutex, which is not
            // recursive.
            m_contexts.erase(it);
        }
        // EGL puts off destroying a context while it is current, so it is released first. This
        // reaches the calling thread only.
        if (eglGetCurrentContext() == context->context) {
            eglMakeCurrent(context->display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        }
        if (context->surface != EGL_NO_SURFACE) {
            eglDestroySurface(context->display, context->surface);
        }
        eglDestroyContext(context->display, context->context);
        if (context->info.window) {
            ReleaseX11(context->display);
        }
        delete context;
    }

    GLContextInfo Info(GLContext* context) override { return context->info; }

    // Null releases whatever is current, on that context's own display; with nothing current there
    // is no display and the call succeeds.
    bool MakeCurrent(GLContext* context) override {
        const DriverAllocations driver;
        if (context == nullptr) {
            EGLDisplay display = eglGetCurrentDisplay();
            return display == EGL_NO_DISPLAY ||
                   eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        }
        return eglMakeCurrent(context->display, context->surface, context->surface,
                              context->context) == EGL_TRUE;
    }

    // Finds the service's object by its EGL handle. A context made current by other code is not on
    // the list and gives null.
    GLContext* Current() override {
        EGLContext current = eglGetCurrentContext();
        if (current == EGL_NO_CONTEXT) {
            return nullptr;
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        for (GLContext* context : m_contexts) {
            if (context->context == current) {
                return context;
            }
        }
        return nullptr;
    }

    bool Swap(GLContext* context) override {
        if (context->surface == EGL_NO_SURFACE) {
            return true;  // nothing on screen to show
        }
        const DriverAllocations driver;
        return eglSwapBuffers(context->display, context->surface) == EGL_TRUE;
    }

    bool SwapInterval(GLContext* context, int32_t interval) override {
        // EGL applies the interval to the surface current on the calling thread, so a context that
        // is not current is refused.
        if (eglGetCurrentContext() != context->context) {
            return false;
        }
        return context->surface == EGL_NO_SURFACE ||
               eglSwapInterval(context->display, interval) == EGL_TRUE;
    }

    // Linked functions are tried first by exact name, and the rest go to EGL. The name must not be
    // null, which GetGLProcAddress checks.
    void* ProcAddress(const char* name) override {
        for (const LinkedFunction& f : kLinked) {
            if (std::strcmp(f.name, name) == 0) {
                return f.address;
            }
        }
        return reinterpret_cast<void*>(eglGetProcAddress(name));
    }

private:
    // Pads to at least four digits: 12291 becomes "0x3003". The longest result is ten characters
    // and the terminator, which fits the buffer.
    static std::string Hex(EGLint code) {
        char text[16];
        std::snprintf(text, sizeof text, "0x%04X", unsigned(code));
        return text;
    }

    // Opens the display on first use and keeps it. The member is set only after initialization
    // succeeds, so a failure is tried again at the next call.
    EGLDisplay SurfacelessDisplay(std::string* error) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_surfaceless == EGL_NO_DISPLAY) {
            EGLDisplay display =
                eglGetPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
            if (display == EGL_NO_DISPLAY || !eglInitialize(display, nullptr, nullptr)) {
                *error = "no surfaceless EGL display (Mesa's EGL is needed)";
                return EGL_NO_DISPLAY;
            }
            const char* extensions = eglQueryString(display, EGL_EXTENSIONS);
            // Decides whether contexts can be current without a surface; if not, CreateOn gives
            // each off-screen context a pbuffer.
            m_surfacelessContexts =
                extensions != nullptr && std::strstr(extensions, "EGL_KHR_surfaceless_context");
            m_surfaceless = display;
        }
        return m_surfaceless;
    }

    // One connection per display name: tests start servers of their own one
    // after another. A connection is kept for the life of the process.
    EGLDisplay X11Display(std::string* error) {
        std::lock_guard<std::mutex> lock(m_mutex);
        const char* name = std::getenv("DISPLAY");
        const std::string key = name != nullptr ? name : "";
        for (X11Connection& c : m_x11) {
            if (c.name == key) {
                // Counts the coming context before it exists, so that another thread's ReleaseX11
                // cannot close the connection in between.
                ++c.contexts;
                return c.egl;
            }
        }
        XInitThreads();
        // Null makes Xlib read DISPLAY, the same variable that formed the key above.
        Display* xdisplay = XOpenDisplay(nullptr);
        if (xdisplay == nullptr) {
            *error = "cannot open the X display";
            return EGL_NO_DISPLAY;
        }
        EGLDisplay display = eglGetPlatformDisplay(EGL_PLATFORM_X11_KHR, xdisplay, nullptr);
        if (display == EGL_NO_DISPLAY || !eglInitialize(display, nullptr, nullptr)) {
            *error = "no EGL display on X11";
            XCloseDisplay(xdisplay);
            return EGL_NO_DISPLAY;
        }
        // Starts at 1 for the context about to be made; Create or Destroy gives it back through
        // ReleaseX11.
        m_x11.push_back(X11Connection{key, xdisplay, display, 1});
        return display;
    }

    Display* XDisplayOf(EGLDisplay display) {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const X11Connection& c : m_x11) {
            if (c.egl == display) {
                return c.xdisplay;
            }
        }
        return nullptr;
    }

    // Asks EGL for the matching configs, then for a window picks one that fits its visual. A null
    // answer makes CreateOn retry with fewer samples.
    EGLConfig ChooseConfig(EGLDisplay display, const GLContextParams& params, int32_t samples,
                           bool window, bool pbuffer) {
        std::vector<EGLint> attributes = {EGL_RENDERABLE_TYPE, EGL_OPENGL_BIT,
                                          EGL_RED_SIZE,        8,
                                          EGL_GREEN_SIZE,      8,
                                          EGL_BLUE_SIZE,       8,
                                          EGL_DEPTH_SIZE,      std::max(params.depthBits, 0),
                                          EGL_STENCIL_SIZE,    std::max(params.stencilBits, 0)};
        attributes.push_back(EGL_SURFACE_TYPE);
        // The zero mask is passed explicitly because leaving the attribute out would mean EGL's
        // default, window support, which a surfaceless context does not need.
        attributes.push_back(window ? EGL_WINDOW_BIT : pbuffer ? EGL_PBUFFER_BIT : 0);
        if (samples > 1) {
            attributes.insert(attributes.end(), {EGL_SAMPLE_BUFFERS, 1, EGL_SAMPLES, samples});
        }
        attributes.push_back(EGL_NONE);
        EGLint count = 0;
        // With no output array this call only counts the matches; the second one fetches them.
        if (!eglChooseConfig(display, attributes.data(), nullptr, 0, &count) || count == 0) {
            return nullptr;
        }
        std::vector<EGLConfig> configs(static_cast<size_t>(count));
        eglChooseConfig(display, attributes.data(), configs.data(), count, &count);
        configs.resize(size_t(count));
        if (!window) {
            // EGL returns its configs sorted by preference, so the first is taken.
            return configs.front();
        }
        // The config whose visual is the window's, else one of its depth.
        XWindowAttributes wa{};
        Display* xdisplay = XDisplayOf(display);
        if (xdisplay == nullptr || !XGetWindowAttributes(xdisplay, Window(params.window), &wa)) {
            return nullptr;
        }
        const EGLint visual = EGLint(XVisualIDFromVisual(wa.visual));
        EGLConfig sameDepth = nullptr;
        for (EGLConfig config : configs) {
            EGLint id = 0, alpha = 0;
            eglGetConfigAttrib(display, config, EGL_NATIVE_VISUAL_ID, &id);
            if (id == visual) {
                return config;
            }
            eglGetConfigAttrib(display, config, EGL_ALPHA_SIZE, &alpha);
            // Fallback by alpha: a window of depth 32 takes a config with 8 alpha bits, any other
            // depth one without 8. The first such config is kept while the search for the exact
            // visual goes on.
            if (sameDepth == nullptr && (wa.depth == 32) == (alpha == 8)) {
                sameDepth = config;
            }
        }
        return sameDepth;
    }

    // Not recursive: SurfacelessDisplay, X11Display, XDisplayOf and ReleaseX11 lock it themselves,
    // so none may be called while it is held.
    std::mutex m_mutex;
    std::vector<GLContext*> m_contexts;
    EGLDisplay m_surfaceless = EGL_NO_DISPLAY;
    bool m_surfacelessContexts = false;
    struct X11Connection {
        std::string name;
        Display* xdisplay;
        EGLDisplay egl;
        int contexts;  // made on it and not yet ended (or failed)
    };

    // A connection whose last context ended is closed: its server may go
    // away (tests start one per test), and nothing may touch it afterwards.
    void ReleaseX11(EGLDisplay display) {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto it = m_x11.begin(); it != m_x11.end(); ++it) {
            // The count drops only on the matching entry, since the display is compared first.
            if (it->egl == display && --it->contexts == 0) {
                // EGL is shut down before the X connection it uses is closed.
                eglTerminate(it->egl);
                XCloseDisplay(it->xdisplay);
                m_x11.erase(it);
                // Leaves at once, because the erase has invalidated the iterator.
                return;
            }
        }
    }
    std::vector<X11Connection> m_x11;
};

}  // namespace

}  // namespace Platform

// C linkage keeps the name unmangled, since the service looks the entry up by that string, and
// default visibility keeps it exported.
extern "C" __attribute__((visibility("default"))) Platform::GLBackend* qgxPlatformGLOpen(
    uint32_t version, char* error, size_t errorSize) {
    // Refuses a caller built with another version before it can use the virtual interface, whose
    // layout may differ.
    if (version != Platform::kGLModuleVersion) {
        if (error != nullptr && errorSize != 0) {
            std::snprintf(error, errorSize, "%s", "gl module version mismatch");
        }
        return nullptr;
    }
    // Kept for the life of the process: drivers do not like being unloaded.
    static auto* backend = new Platform::EglBackend();
    return backend;
}
