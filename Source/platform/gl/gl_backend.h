// Inside the OpenGL context service: what its module does. The module "gl"
// (gl_egl_module.cpp) is reached through its entry qgxPlatformGLOpen.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/gl/gl_context.h"

namespace Platform {

class GLBackend {
public:
    virtual ~GLBackend() = default;
    // `kind` is the platform of a window context (off-screen contexts are
    // always surfaceless).
    virtual GLContext* Create(const GLContextParams& params, GLBackendKind kind,
                              std::string* error) = 0;
    virtual void Destroy(GLContext* context) = 0;
    virtual GLContextInfo Info(GLContext* context) = 0;
    virtual bool MakeCurrent(GLContext* context) = 0;
    virtual GLContext* Current() = 0;
    virtual bool Swap(GLContext* context) = 0;
    virtual bool SwapInterval(GLContext* context, int32_t interval) = 0;
    virtual void* ProcAddress(const char* name) = 0;
};

constexpr uint32_t kGLModuleVersion = 1;
using GLBackendOpen = GLBackend* (*)(uint32_t version, char* error, size_t errorSize);

}  // namespace Platform
