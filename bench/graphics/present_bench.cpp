// Presenting frames through the software window producer on a virtual X
// server beside SDL2's software path doing the same, in the same run:
// 1920 x 1080 frames shown as they are (SDL_UpdateWindowSurface), and
// 640 x 480 frames letterboxed into a 1920 x 1080 client (SDL_RenderCopy
// with scaling on the software renderer). Both sides wait for the server
// to take each frame. The benchmarks start their own Xvfb and are skipped
// without one.
#include <SDL2/SDL.h>
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "common/graphics/window/mgl_zavra_window_producer.h"
#include "platform/io/child_process.h"
#include "platform/ui/window_service.h"

namespace {

using namespace MirelGL;

// The virtual display of the run (started on first use), or empty.
const std::string& Display() {
    // The initialiser runs on the first call only and its result is kept, so a failed start is
    // remembered as an empty string and is not tried again by later benchmarks.
    static std::string name = [] {
        // Static, because the server has to keep running after this initialiser returns; a plain
        // local would be destroyed before the first window opens.
        static Platform::ChildProcess server;
        // The conditions stop at the first failure. With -displayfd 1 the server chooses a free
        // display number itself and writes it with a newline to its standard output, so seeing the
        // newline means that the number is complete.
        if (Platform::FindProgram("Xvfb").empty() ||
            !server.StartProgram(
                {"Xvfb", "-displayfd", "1", "-screen", "0", "2560x1440x24", "-nolisten", "tcp"}) ||
            !server.WaitForOutput("\n", 15000)) {
            return std::string();
        }
        // An output of "99\n" gives ":99"; the newline is cut off because it is no part of a
        // display name.
        std::string display = ":" + server.Output().substr(0, server.Output().find('\n'));
        // Both variables are set before the window service is reset and before either side opens a
        // window, since an X client without an explicit display name takes it from DISPLAY.
        setenv("DISPLAY", display.c_str(), 1);
        setenv("QGX_WINDOW_BACKEND", "x11", 1);
        Platform::ResetWindowServiceForTesting();
        return display;
    }();
    return name;
}

// Writes an opaque test pattern over the whole image. When the lock yields no pointer the image
// stays as it was and no unlock is made.
void Fill(MGLImage& image) {
    MGLImageBufferInfo info;
    auto* p = static_cast<uint8_t*>(image.LockBuffer(&info, lockWrite, nullptr));
    if (p == nullptr) {
        return;
    }
    for (int32_t y = 0; y < info.height; ++y) {
        // The pitch counts bytes, so the row address is worked out on the byte pointer before the
        // cast to pixels.
        auto* row = reinterpret_cast<uint32_t*>(p + static_cast<ptrdiff_t>(y) * info.pitchLine);
        for (int32_t x = 0; x < info.width; ++x) {
            // For x = 3, y = 2 this is 21 ^ 26 = 15, so the pixel is 0xFF00000F. Up to 1920 x 1080
            // both products stay below 16384, so the pattern never reaches the alpha byte.
            row[x] = 0xFF000000u | static_cast<uint32_t>((x * 7) ^ (y * 13));
        }
    }
    image.UnlockBuffer(lockWrite);
}

// The display size is the caller's, but the client is brought to 1920 x 1080 in either case; the
// two sizes being equal or not decides whether a frame is shown as it is or scaled.
void RunProducer(benchmark::State& state, int32_t displayW, int32_t displayH) {
    if (Display().empty()) {
        state.SkipWithError("Xvfb is not available");
        return;
    }
    MGLWindow window;
    window.m_nOptionalFlags = MGLGenericWindow::flagVariableWindowSize;
    if (window.CreateDisplay(u"present", 0, displayW, displayH, 0, 0) != 0) {
        state.SkipWithError("no window");
        return;
    }
    MGLWindowRect outer, client;
    window.GetWindowRect(outer);
    window.GetClientRect(client);
    outer.x = outer.y = 0;
    // Adding the difference keeps the frame's share: an outer width of 650 around a client of 640
    // becomes 650 + 1920 - 640 = 1930, still 10 more than the client.
    outer.w += 1920 - client.w;
    outer.h += 1080 - client.h;
    window.MoveWindow(outer, true);
    // The cast is unchecked and relies on the window having been given this type of producer.
    auto* producer = static_cast<MGLZavraQGX3WindowProducer*>(window.m_framework.pProducer);
    window.Lock();
    // The image is filled once, outside the timed loop, so the iterations measure presenting and
    // not drawing.
    Fill(producer->m_imgDisplay);
    window.Unlock();
    for (auto _ : state) {
        window.Lock();
        window.m_framework.Render(&window, nullptr, nullptr);
        window.m_framework.Present(&window, false);
        window.Unlock();
    }
    state.SetItemsProcessed(state.iterations());
    // Reported so that a run shows which client width the producer really worked with; it is read
    // before CloseDisplay, while the window is still open.
    state.counters["client_w"] = producer->m_sizeClient.w;
    window.CloseDisplay();
}

void BM_ProducerPresent1080(benchmark::State& state) {
    RunProducer(state, 1920, 1080);
}
// Real time is used because waiting for the server costs this process hardly any processor time.
BENCHMARK(BM_ProducerPresent1080)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ProducerLetterbox480In1080(benchmark::State& state) {
    RunProducer(state, 640, 480);
}
BENCHMARK(BM_ProducerLetterbox480In1080)->Unit(benchmark::kMillisecond)->UseRealTime();

// Holds SDL's video subsystem for one benchmark. It is declared ahead of the window there, and ok
// records whether there is an initialisation for the destructor to undo.
struct SdlVideo {
    bool ok = false;
    SdlVideo() {
        // Display() has to come first, as it sets the variable by which SDL finds the server.
        if (!Display().empty()) {
            // The hint must precede the window surface; "0" keeps SDL from backing that surface
            // with an accelerated renderer.
            SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
            ok = SDL_InitSubSystem(SDL_INIT_VIDEO) == 0;
        }
    }
    ~SdlVideo() {
        if (ok) {
            SDL_QuitSubSystem(SDL_INIT_VIDEO);
        }
    }
};

void BM_SdlUpdateWindowSurface1080(benchmark::State& state) {
    SdlVideo video;
    if (!video.ok) {
        state.SkipWithError("SDL video is not available");
        return;
    }
    SDL_Window* window = SDL_CreateWindow("present", 0, 0, 1920, 1080, SDL_WINDOW_SHOWN);
    SDL_Surface* surface = window != nullptr ? SDL_GetWindowSurface(window) : nullptr;
    if (surface == nullptr) {
        state.SkipWithError("no SDL window surface");
        return;
    }
    SDL_LockSurface(surface);
    for (int y = 0; y < surface->h; ++y) {
        auto* row = reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(surface->pixels) +
                                                static_cast<ptrdiff_t>(y) * surface->pitch);
        for (int x = 0; x < surface->w; ++x) {
            // The same pattern as in Fill, so both sides send equal pixels.
            row[x] = 0xFF000000u | static_cast<uint32_t>((x * 7) ^ (y * 13));
        }
    }
    SDL_UnlockSurface(surface);
    for (auto _ : state) {
        SDL_UpdateWindowSurface(window);
    }
    state.SetItemsProcessed(state.iterations());
    SDL_DestroyWindow(window);
}
BENCHMARK(BM_SdlUpdateWindowSurface1080)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SdlRenderCopyLetterbox480In1080(benchmark::State& state) {
    SdlVideo video;
    if (!video.ok) {
        state.SkipWithError("SDL video is not available");
        return;
    }
    SDL_Window* window = SDL_CreateWindow("present", 0, 0, 1920, 1080, SDL_WINDOW_SHOWN);
    // A null from one step is passed down to the next, so the single check of the texture covers
    // window, renderer and texture.
    SDL_Renderer* renderer =
        window != nullptr ? SDL_CreateRenderer(window, -1, SDL_RENDERER_SOFTWARE) : nullptr;
    SDL_Texture* texture = renderer != nullptr
                               ? SDL_CreateTexture(renderer, SDL_PIXELFORMAT_ARGB8888,
                                                   SDL_TEXTUREACCESS_STREAMING, 640, 480)
                               : nullptr;
    if (texture == nullptr) {
        state.SkipWithError("no SDL software renderer");
        return;
    }
    std::vector<uint32_t> pixels(640 * 480);
    for (int y = 0; y < 480; ++y) {
        for (int x = 0; x < 640; ++x) {
            pixels[static_cast<size_t>(y) * 640 + x] =
                0xFF000000u | static_cast<uint32_t>((x * 7) ^ (y * 13));
        }
    }
    SDL_UpdateTexture(texture, nullptr, pixels.data(), 640 * 4);
    SDL_SetTextureScaleMode(texture, SDL_ScaleModeLinear);
    // The scale is 1080 / 480 = 2.25, the width 640 * 2.25 = 1440, and (1920 - 1440) / 2 = 240 is
    // left on each side.
    const SDL_Rect view{240, 0, 1440, 1080};  // the same letterbox
    for (auto _ : state) {
        SDL_SetRenderDrawColor(renderer, 0, 0, 0, 255);
        // The clear paints the black bars, which the copy does not cover.
        SDL_RenderClear(renderer);
        SDL_RenderCopy(renderer, texture, nullptr, &view);
        SDL_RenderPresent(renderer);
    }
    state.SetItemsProcessed(state.iterations());
    SDL_DestroyTexture(texture);
    SDL_DestroyRenderer(renderer);
    SDL_DestroyWindow(window);
}
BENCHMARK(BM_SdlRenderCopyLetterbox480In1080)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
