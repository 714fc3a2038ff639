// The OpenGL context service: desktop OpenGL (compatibility profile) through
// EGL, on the X11 platform for windows and on Mesa's surfaceless platform
// (with a pbuffer fallback) off screen. The backend is the module "gl"
// (libqgx_platform_gl.so, which links libEGL, libOpenGL and libGLU), loaded
// when the first context is made, so that a program that draws nothing with
// OpenGL loads none of those libraries.
//
// QGX_GL_BACKEND=x11|surfaceless chooses the platform; without it, X11 when
// DISPLAY is set and surfaceless otherwise. Off-screen contexts always use
// the surfaceless platform.
#pragma once

#include <cstdint>
#include <string>

namespace Platform {

// A context and the surface it draws into; owned by the service.
struct GLContext;

enum class GLBackendKind { kNone, kSurfaceless, kX11 };

struct GLContextParams {
    // The X window to draw into (GetNativeWindowSystemId); 0 for a context
    // without a window, which draws into frame-buffer objects or a small
    // pbuffer.
    uint64_t window = 0;
    int32_t pbufferWidth = 16, pbufferHeight = 16;
    int32_t depthBits = 24;
    int32_t stencilBits = 8;
    // Multisample count; 0 or 1 for none. A count the driver does not
    // offer falls back to fewer samples, then to none.
    int32_t samples = 0;
    // Objects are shared with this context (null: none).
    GLContext* share = nullptr;
};

// What a made context has.
struct GLContextInfo {
    GLBackendKind kind = GLBackendKind::kNone;
    int32_t samples = 0;
    bool stereo = false;  // never: quad-buffered stereo is not offered
    bool window = false;
    int32_t majorVersion = 0, minorVersion = 0;
};

// Backend kind that QGX_GL_BACKEND and DISPLAY select for window contexts.
GLBackendKind SelectedGLBackend();
// Why the module or a display could not be used (empty when it could).
std::string GLBackendError();

// A new context, or null with the reason in *error.
GLContext* CreateGLContext(const GLContextParams& params, std::string* error = nullptr);
// Releases it from the calling thread when current there, then ends it.
void DestroyGLContext(GLContext* context);
GLContextInfo GetGLContextInfo(GLContext* context);

// Makes the context current on the calling thread (null: none); false when
// the driver refuses.
bool MakeGLContextCurrent(GLContext* context);
// The service's context current on the calling thread, or null.
GLContext* CurrentGLContext();

bool SwapGLBuffers(GLContext* context);
// 0 off, 1 every vertical blank; needs the context current.
bool SetGLSwapInterval(GLContext* context, int32_t interval);

// An OpenGL or GLU function by name: the OpenGL 1.1 and GLU functions that
// the module links, and every later function through eglGetProcAddress.
// Null when the module is not loaded or the name is unknown.
void* GetGLProcAddress(const char* name);

// Tests: the loaded backend is forgotten and chosen again at the next use
// (contexts must all have ended).
void ResetGLServiceForTesting();

}  // namespace Platform
