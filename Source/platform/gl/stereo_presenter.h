// The quad-buffered stereo presenter: shows a stereo surface (two eye
// images side by side, the left eye's in the left half, with a header row
// below them) by drawing its halves into the back-left and back-right
// buffers of a GLX stereo visual, then swapping. It needs only GLX and
// OpenGL 1.1. The presenter draws into a child window of its own that
// covers the engine window's client area (an X window keeps the visual it
// was made with), on a connection of its own.
//
// The module "glx" (libqgx_platform_glx.so, which links libGLX, libOpenGL
// and Xlib) is loaded when the first presenter is asked for, so a program
// that never shows stereo loads none of those libraries. Where no
// quad-buffered stereo visual exists (software drivers, most desktops) no
// presenter is made.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/ui/window_service.h"

namespace Platform {

struct StereoPresenter;

// A presenter for the window's client area at the given eye size; null
// (with the reason in *error) when the window is not an X11 window, the
// module cannot be loaded, the server has no GLX, or no quad-buffered
// stereo visual exists.
StereoPresenter* CreateStereoPresenter(WindowHandle window, int32_t width, int32_t height,
                                       std::string* error = nullptr);
void DestroyStereoPresenter(StereoPresenter* presenter);

// The eye images of a stereo surface as OpenGL 1.1 draws them
// (glDrawPixels with GL_RGBA bytes, rows bottom-up): the surface is
// 2 x width by height + 1 words 0xAARRGGBB (pitch in bytes); its left half
// is the left eye's, unless swapEyes says the halves are exchanged.
void ComposeStereoEyes(const uint32_t* surface, int32_t pitch, int32_t width, int32_t height,
                       bool swapEyes, std::vector<uint8_t>* left, std::vector<uint8_t>* right);

// Shows the surface, whose eyes are width x height: each eye into its back
// buffer, scaled to the presenter's size, then a swap. False without a
// presenter or when drawing failed.
bool PresentStereoSurface(StereoPresenter* presenter, const uint32_t* surface, int32_t pitch,
                          int32_t width, int32_t height, bool swapEyes);

}  // namespace Platform
