// The stereo presenter: the eye images composed here, drawn by the module
// "glx" (see stereo_presenter.h).
#include "platform/gl/stereo_presenter.h"

#include <mutex>

#include "platform/core/backend_module.h"
#include "platform/gl/stereo_backend.h"
#include "platform/ui/menu_drawing.h"
#include "platform/ui/window_menu.h"

namespace Platform {

// The backend is shared and merely borrowed; the drawable belongs to this presenter. The two eye
// buffers are kept between frames, so frames of an unchanged size need no new allocation.
struct StereoPresenter {
    StereoBackend* backend = nullptr;
    void* drawable = nullptr;
    int32_t width = 0, height = 0;
    std::vector<uint8_t> left, right;
};

namespace {

// One backend serves all presenters. The tried flag makes a failed load final: later calls get the
// stored reason without another attempt.
struct StereoServiceState {
    std::mutex mutex;
    StereoBackend* backend = nullptr;  // kept once loaded
    bool tried = false;
    std::string error;
};

StereoServiceState& TheStereoState() {
    // Allocated once and not freed, so it remains usable while other static objects are destroyed
    // at exit.
    static auto* state = new StereoServiceState();
    return *state;
}

// The lock is held through the load, so two threads asking at the same time cannot load the module
// twice.
StereoBackend* StereoBackendLoaded(std::string* error) {
    StereoServiceState& state = TheStereoState();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.backend == nullptr && !state.tried) {
        state.tried = true;
        std::string why;
        auto open = reinterpret_cast<StereoBackendOpen>(
            FindBackendModuleEntry("glx", "qgxPlatformGLXOpen", &why));
        if (open == nullptr) {
            state.error = why;
        } else {
            // Filled by the module's entry with its reason, then copied into the state for later
            // callers.
            char text[256] = {};
            state.backend = open(kGLXModuleVersion, text, sizeof text);
            if (state.backend == nullptr) {
                state.error = text;
            }
        }
    }
    if (state.backend == nullptr && error != nullptr) {
        *error = state.error;
    }
    return state.backend;
}

}  // namespace

StereoPresenter* CreateStereoPresenter(WindowHandle window, int32_t width, int32_t height,
                                       std::string* error) {
    auto fail = [&](const std::string& why) -> StereoPresenter* {
        if (error != nullptr) {
            *error = why;
        }
        return nullptr;
    };
    if (width <= 0 || height <= 0 || width > 16384 || height > 16384) {
        return fail("the stereo size is not usable");
    }
    // The window's system id is passed on as an X window id, which has meaning just for the X11
    // backend.
    if (!IsNativeWindow(window) || ActiveWindowBackend() != WindowBackendKind::kX11) {
        return fail("stereo needs a window on an X server");
    }
    std::string why;
    StereoBackend* backend = StereoBackendLoaded(&why);
    if (backend == nullptr) {
        return fail(why);
    }
    // The client area starts below the drawn menu strip, when there is one.
    int32_t top = GetNativeWindowMenu(window) != nullptr ? kMenuBarHeight : 0;
    // The module writes its reason without testing the pointer, so it gets the local string and
    // not the caller's error, which may be null.
    void* drawable = backend->Create(GetNativeWindowSystemId(window), 0, top, width, height, &why);
    if (drawable == nullptr) {
        return fail(why);
    }
    auto* presenter = new StereoPresenter;
    presenter->backend = backend;
    presenter->drawable = drawable;
    presenter->width = width;
    presenter->height = height;
    return presenter;
}

// Null is accepted. The drawable goes first, while the handle is still known; the backend stays
// loaded for the next presenter.
void DestroyStereoPresenter(StereoPresenter* presenter) {
    if (presenter == nullptr) {
        return;
    }
    presenter->backend->Destroy(presenter->drawable);
    delete presenter;
}

// Splits each row into its halves and reorders the pixels. The row below the first height rows is
// not read. The surface must hold 2 * width pixels per row.
void ComposeStereoEyes(const uint32_t* surface, int32_t pitch, int32_t width, int32_t height,
                       bool swapEyes, std::vector<uint8_t>* left, std::vector<uint8_t>* right) {
    // The cast comes first so that the product is computed in size_t and not in 32 bits.
    const size_t bytes = static_cast<size_t>(width) * height * 4;
    left->resize(bytes);
    right->resize(bytes);
    const auto* base = reinterpret_cast<const uint8_t*>(surface);
    for (int32_t y = 0; y < height; ++y) {
        // OpenGL's rows go bottom-up.
        const auto* row = reinterpret_cast<const uint32_t*>(base + static_cast<size_t>(y) * pitch);
        // The destination row is mirrored: with width 2 and height 2, surface row 0 lands at byte
        // 8 and row 1 at byte 0.
        const size_t out = static_cast<size_t>(height - 1 - y) * width * 4;
        for (int32_t half = 0; half < 2; ++half) {
            // Half 0 goes left when swapEyes is false and right when it is true; half 1 does the
            // opposite.
            bool toLeft = (half == 0) != swapEyes;
            uint8_t* d = (toLeft ? left : right)->data() + out;
            const uint32_t* s = row + static_cast<size_t>(half) * width;
            for (int32_t x = 0; x < width; ++x, d += 4) {
                uint32_t p = s[x];
                // Shifts make the byte order independent of the machine: 0x80112233 becomes 11 22
                // 33 80, red first and alpha last.
                d[0] = static_cast<uint8_t>(p >> 16);
                d[1] = static_cast<uint8_t>(p >> 8);
                d[2] = static_cast<uint8_t>(p);
                d[3] = static_cast<uint8_t>(p >> 24);
            }
        }
    }
}

bool PresentStereoSurface(StereoPresenter* presenter, const uint32_t* surface, int32_t pitch,
                          int32_t width, int32_t height, bool swapEyes) {
    // A row holds two eyes of 4-byte pixels, hence width * 8 bytes: 1920 wide eyes need a pitch of
    // at least 15360.
    if (presenter == nullptr || surface == nullptr || width <= 0 || height <= 0 ||
        pitch < width * 8) {
        return false;
    }
    // The presenter's buffers have no lock, so calls for the same presenter must not overlap. The
    // eye size may differ from the presenter's, as the backend scales.
    ComposeStereoEyes(surface, pitch, width, height, swapEyes, &presenter->left, &presenter->right);
    return presenter->backend->Present(presenter->drawable, presenter->left.data(),
                                       presenter->right.data(), width, height);
}

}  // namespace Platform
