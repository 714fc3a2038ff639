// llvmpipe through EGL on the surfaceless platform: a context without a
// config (EGL_KHR_no_config_context) drawing into a framebuffer object.
#include "support/gles_coverage.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES2/gl2.h>

#include "support/scoped_environment.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(leak_sanitizer)
#include <sanitizer/lsan_interface.h>
#define QGX_TEST_LSAN 1
#endif
#endif

namespace qgx_test {

// The EGL and GL handles. The empty defaults let the destructor clean up after an Open that
// stopped at any step.
struct GlesCoverage::State {
    EGLDisplay dpy = EGL_NO_DISPLAY;
    EGLContext ctx = EGL_NO_CONTEXT;
    GLuint program = 0, renderbuffer = 0, framebuffer = 0;
};

namespace {

// Mesa keeps a few blocks for the life of the process (and unloads the code
// that knows them at eglTerminate): the leak checker leaves out what is
// allocated while the driver works.
class DriverAllocations {
public:
#ifdef QGX_TEST_LSAN
    DriverAllocations() {
        // Leak checking is switched off for the calling thread and counted, so scopes may nest as
        // long as each is closed.
        __lsan_disable();
    }
    ~DriverAllocations() {
        __lsan_enable();
    }
#else
    // Has to be spelled out, because declaring the copy constructor suppresses the implicit
    // default one.
    DriverAllocations() = default;
#endif
    DriverAllocations(const DriverAllocations&) = delete;
    DriverAllocations& operator=(const DriverAllocations&) = delete;
};

// Does not look at the compile status: a shader that failed to compile makes the link fail, which
// Open checks.
GLuint Compile(GLenum type, const char* pSource) {
    const GLuint s = glCreateShader(type);
    glShaderSource(s, 1, &pSource, nullptr);
    glCompileShader(s);
    return s;
}

}  // namespace

// Runs on the thread that called Open, where the context is current. GL objects go first, while
// the context can still delete them, then the context, then the display. Names still 0 are ignored
// by the delete calls.
GlesCoverage::~GlesCoverage() {
    if (m_pState == nullptr) {
        return;
    }
    const DriverAllocations driver;
    if (m_pState->ctx != EGL_NO_CONTEXT) {
        glDeleteProgram(m_pState->program);
        glDeleteFramebuffers(1, &m_pState->framebuffer);
        glDeleteRenderbuffers(1, &m_pState->renderbuffer);
        // Released before it is destroyed, since EGL puts off destroying a context that is still
        // current.
        eglMakeCurrent(m_pState->dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        eglDestroyContext(m_pState->dpy, m_pState->ctx);
    }
    if (m_pState->dpy != EGL_NO_DISPLAY) {
        eglTerminate(m_pState->dpy);
    }
    eglReleaseThread();
    delete m_pState;
}

// Call it once per object, with pWhy not null. On success the context stays current on the calling
// thread, so Draw belongs on that thread too. After a failure the destructor still frees what was
// made.
bool GlesCoverage::Open(int nWidth, int nHeight, std::string* pWhy) {
    const DriverAllocations driver;
    m_pState = new State;
    m_nWidth = nWidth;
    m_nHeight = nHeight;
    State& s = *m_pState;
    auto fail = [pWhy](const char* pText) {
        *pWhy = pText;
        return false;
    };
    {
        // llvmpipe, rasterising in the calling thread, and no shader cache
        // written into the user's folders; the variables are read while the
        // display initialises.
        ScopedEnvironmentVariable software("LIBGL_ALWAYS_SOFTWARE", "1");
        ScopedEnvironmentVariable driver("GALLIUM_DRIVER", "llvmpipe");
        ScopedEnvironmentVariable threads("LP_NUM_THREADS", "0");
        ScopedEnvironmentVariable cache("MESA_SHADER_CACHE_DISABLE", "true");
        auto getDisplay = reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(
            eglGetProcAddress("eglGetPlatformDisplayEXT"));
        if (getDisplay == nullptr) {
            return fail("no eglGetPlatformDisplayEXT");
        }
        s.dpy = getDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
        if (s.dpy == EGL_NO_DISPLAY || !eglInitialize(s.dpy, nullptr, nullptr)) {
            // Forgets a display that did not initialise, so the destructor does not terminate it.
            s.dpy = EGL_NO_DISPLAY;
            return fail("no surfaceless EGL display");
        }
    }
    if (!eglBindAPI(EGL_OPENGL_ES_API)) {
        return fail("no OpenGL ES");
    }
    const EGLint attrs[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
    s.ctx = eglCreateContext(s.dpy, EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, attrs);
    if (s.ctx == EGL_NO_CONTEXT) {
        return fail("no context without a config");
    }
    if (!eglMakeCurrent(s.dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, s.ctx)) {
        return fail("eglMakeCurrent failed");
    }
    const char* pRenderer = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
    // The environment variables only ask for llvmpipe; this checks which driver was really chosen.
    if (pRenderer == nullptr || std::string(pRenderer).find("llvmpipe") == std::string::npos) {
        return fail("the renderer is not llvmpipe");
    }
    glGenRenderbuffers(1, &s.renderbuffer);
    glBindRenderbuffer(GL_RENDERBUFFER, s.renderbuffer);
    glRenderbufferStorage(GL_RENDERBUFFER, 0x8058 /* GL_RGBA8_OES */, nWidth, nHeight);
    glGenFramebuffers(1, &s.framebuffer);
    glBindFramebuffer(GL_FRAMEBUFFER, s.framebuffer);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER,
                              s.renderbuffer);
    if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) {
        return fail("the framebuffer is incomplete");
    }
    glViewport(0, 0, nWidth, nHeight);
    s.program = glCreateProgram();
    // The vertex shader passes positions through unchanged, so the whole coordinate conversion
    // lies in Draw.
    glAttachShader(s.program, Compile(GL_VERTEX_SHADER,
                                      "attribute vec2 p; void main() { gl_Position = "
                                      "vec4(p, 0.0, 1.0); }"));
    glAttachShader(s.program, Compile(GL_FRAGMENT_SHADER,
                                      "precision mediump float; void main() { gl_FragColor = "
                                      "vec4(1.0); }"));
    // Must come before linking, when attribute bindings take effect; Draw feeds attribute 0.
    glBindAttribLocation(s.program, 0, "p");
    glLinkProgram(s.program);
    GLint nLinked = 0;
    glGetProgramiv(s.program, GL_LINK_STATUS, &nLinked);
    if (!nLinked) {
        return fail("the shaders do not link");
    }
    glUseProgram(s.program);
    // The cleared pixel is zero in all four channels while the fragment shader writes ones, so any
    // nonzero pixel was drawn.
    glClearColor(0, 0, 0, 0);
    return true;
}

// Needs a successful Open. An empty list draws nothing and gives coverage of all zeros.
std::vector<uint8_t> GlesCoverage::Draw(const std::vector<float>& triangles) {
    const DriverAllocations driver;
    // (x, y) goes to the window point (x + 0.5, height - y - 0.5), computed
    // in double: with a power-of-two target, points on a 1/256 grid arrive
    // exactly.
    std::vector<float> ndc(triangles.size());
    for (size_t i = 0; i + 1 < triangles.size(); i += 2) {
        // On an 8 x 8 target, (2, 3) becomes the window point (2.5, 4.5), the centre of a pixel,
        // and then (-0.375, 0.125) in clip space.
        const double wx = double(triangles[i]) + 0.5;
        const double wy = double(m_nHeight) - double(triangles[i + 1]) - 0.5;
        ndc[i] = float(wx * 2.0 / m_nWidth - 1.0);
        ndc[i + 1] = float(wy * 2.0 / m_nHeight - 1.0);
    }
    glClear(GL_COLOR_BUFFER_BIT);
    // GL keeps only the pointer, so ndc has to live until the draw call has read it.
    glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 0, ndc.data());
    glEnableVertexAttribArray(0);
    glDrawArrays(GL_TRIANGLES, 0, GLsizei(ndc.size() / 2));
    std::vector<uint32_t> pixels(size_t(m_nWidth) * size_t(m_nHeight));
    // Four bytes per pixel keep each row a multiple of the default pack alignment of 4, so the
    // rows arrive without padding.
    glReadPixels(0, 0, m_nWidth, m_nHeight, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
    // The read rows run bottom-up.
    std::vector<uint8_t> coverage(pixels.size());
    for (int r = 0; r < m_nHeight; ++r) {
        for (int x = 0; x < m_nWidth; ++x) {
            // Turns the rows over: with height 8, row 3 is read from GL row 4, where the point (2,
            // 3) was drawn.
            coverage[size_t(r) * size_t(m_nWidth) + size_t(x)] =
                pixels[size_t(m_nHeight - 1 - r) * size_t(m_nWidth) + size_t(x)] != 0 ? 1 : 0;
        }
    }
    return coverage;
}

}  // namespace qgx_test
