// Inside the stereo presenter: what its module does. The module "glx"
// (gl_glx_module.cpp) is reached through its entry qgxPlatformGLXOpen.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace Platform {

class StereoBackend {
public:
    virtual ~StereoBackend() = default;
    // A drawable for the client area of the X window `parent` (its own
    // child window with a stereo visual at x, y of the parent), or null with
    // the reason.
    virtual void* Create(uint64_t parent, int32_t x, int32_t y, int32_t width, int32_t height,
                         std::string* error) = 0;
    virtual void Destroy(void* drawable) = 0;
    // Draws the eyes (GL_RGBA bytes, rows bottom-up, width x height each)
    // into GL_BACK_LEFT and GL_BACK_RIGHT, scaled to the drawable, and swaps.
    virtual bool Present(void* drawable, const uint8_t* left, const uint8_t* right, int32_t width,
                         int32_t height) = 0;
};

constexpr uint32_t kGLXModuleVersion = 1;
using StereoBackendOpen = StereoBackend* (*)(uint32_t version, char* error, size_t errorSize);

}  // namespace Platform
