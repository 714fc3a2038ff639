// A window sprite's frame on a virtual X server: a tree of 2,000 sprites
// showing 64 x 64 premultiplied-alpha images at whole-pixel places, ticked,
// painted through the software producer's renderer and presented at
// 1280 x 720. In the same run SDL2's software renderer (SDL_RENDERER_SOFTWARE
// on an SDL window, alpha blending) clears, draws the same images at the same
// places and presents. Both wait for the server to take each frame. Frames
// per second are the items per second. The benchmarks start their own Xvfb
// and are skipped without one.
#include <SDL2/SDL.h>
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/dizadada/sprite/mglx_window_sprite.h"
#include "common/mirelgl/image/mgl_image.h"
#include "common/s3d/mgl_standard_render_context.h"
#include "platform/io/child_process.h"
#include "platform/ui/window_service.h"

namespace {

constexpr int kWindowSprites = 2000;
constexpr int kWindowSpriteSide = 64;
constexpr int kWindowSpriteW = 1280, kWindowSpriteH = 720;

const std::string& WindowSpriteDisplay() {
    static std::string name = [] {
        static Platform::ChildProcess server;
        if (Platform::FindProgram("Xvfb").empty() ||
            !server.StartProgram(
                {"Xvfb", "-displayfd", "1", "-screen", "0", "1920x1080x24", "-nolisten", "tcp"}) ||
            !server.WaitForOutput("\n", 15000)) {
            return std::string();
        }
        std::string display = ":" + server.Output().substr(0, server.Output().find('\n'));
        setenv("DISPLAY", display.c_str(), 1);
        setenv("QGX_WINDOW_BACKEND", "x11", 1);
        Platform::ResetWindowServiceForTesting();
        return display;
    }();
    return name;
}

struct WindowSpritePlace {
    int x, y;
};

std::vector<WindowSpritePlace> WindowSpritePlaces() {
    std::vector<WindowSpritePlace> v;
    uint32_t seed = 4242;
    auto next = [&] {
        seed = seed * 1664525u + 1013904223u;
        return (seed >> 8) / 16777216.0;
    };
    for (int i = 0; i < kWindowSprites; ++i) {
        v.push_back({static_cast<int>(next() * (kWindowSpriteW - kWindowSpriteSide)),
                     static_cast<int>(next() * (kWindowSpriteH - kWindowSpriteSide))});
    }
    return v;
}

// Premultiplied ARGB: a disc with a soft edge.
std::vector<uint32_t> WindowSpritePixels() {
    std::vector<uint32_t> pixels(kWindowSpriteSide * kWindowSpriteSide);
    for (int y = 0; y < kWindowSpriteSide; ++y) {
        for (int x = 0; x < kWindowSpriteSide; ++x) {
            const double dx = x - 31.5, dy = y - 31.5;
            const double d = std::sqrt(dx * dx + dy * dy);
            const uint32_t a = d >= 32 ? 0 : d <= 24 ? 255 : static_cast<uint32_t>((32 - d) * 32);
            const uint32_t r = a * static_cast<uint32_t>(x * 4) / 255;
            const uint32_t g = a * static_cast<uint32_t>(y * 4) / 255;
            pixels[y * kWindowSpriteSide + x] = a << 24 | r << 16 | g << 8 | a / 2;
        }
    }
    return pixels;
}

void BM_WindowSpriteFrame(benchmark::State& state) {
    if (WindowSpriteDisplay().empty()) {
        state.SkipWithError("Xvfb is not available");
        return;
    }
    const std::vector<uint32_t> pixels = WindowSpritePixels();
    MirelGL::MGLImage image;
    image.CreateImage(kWindowSpriteSide, kWindowSpriteSide, MirelGL::formatARGB, 32, 0, 1, 0);
    MirelGL::MGLImageBufferInfo info;
    auto* p = static_cast<uint8_t*>(image.LockBuffer(&info, MirelGL::lockWrite, nullptr));
    for (int y = 0; y < kWindowSpriteSide; ++y) {
        std::memcpy(p + y * info.pitchLine, &pixels[y * kWindowSpriteSide], kWindowSpriteSide * 4);
    }
    image.UnlockBuffer(MirelGL::lockWrite);
    auto* pWindow = new MirelGL::MGLWindowSprite();
    for (const WindowSpritePlace& place : WindowSpritePlaces()) {
        auto* pSprite = new MirelGL::MGLSprite();
        pSprite->SetImage(&image);
        MirelGL::MGLSprite::Parameter param;
        param.nFlags = 0;
        param.vDst = {static_cast<double>(place.x), static_cast<double>(place.y), 0};
        pSprite->SetParameter(param);
        pWindow->AttachChild(pSprite);
    }
    pWindow->SetFillBackColor(0xFF000000, true);
    if (pWindow->CreateDisplay(u"window sprite", 0, kWindowSpriteW, kWindowSpriteH, 0, 0) != 0) {
        state.SkipWithError("no window");
        delete pWindow;
        return;
    }
    // One drawing thread, as SDL2's software renderer has.
    auto* pProducer =
        static_cast<MirelGL::MGLZavraQGX3WindowProducer*>(pWindow->m_framework.pProducer);
    pWindow->Lock(-1);
    pProducer->Renderer().SetThreadMode(1);
    pWindow->GetSpritePart()->Unlock();
    for (auto _ : state) {
        pWindow->Lock(-1);
        pWindow->TickFrame(16);
        pWindow->m_framework.Render(pWindow, nullptr, nullptr);
        pWindow->m_framework.Present(pWindow, false);
        pWindow->GetSpritePart()->Unlock();
    }
    state.SetItemsProcessed(state.iterations());
    // What the frames showed: the pixels the sprites lit.
    int64_t nLit = 0;
    pWindow->Lock(-1);
    auto* pShown = static_cast<uint8_t*>(
        pProducer->m_imgDisplay.LockBuffer(&info, MirelGL::lockRead, nullptr));
    for (int32_t y = 0; pShown != nullptr && y < info.height; ++y) {
        const auto* row = reinterpret_cast<const uint32_t*>(pShown + y * info.pitchLine);
        for (int32_t x = 0; x < info.width; ++x) {
            nLit += (row[x] & 0xFFFFFF) != 0;
        }
    }
    if (pShown != nullptr) {
        pProducer->m_imgDisplay.UnlockBuffer(MirelGL::lockRead);
    }
    pWindow->GetSpritePart()->Unlock();
    state.counters["lit_pixels"] = static_cast<double>(nLit);
    pWindow->CloseDisplay();
    delete pWindow;
}
BENCHMARK(BM_WindowSpriteFrame)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SDL2SoftwareWindowFrame(benchmark::State& state) {
    if (WindowSpriteDisplay().empty()) {
        state.SkipWithError("Xvfb is not available");
        return;
    }
    SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
    SDL_SetHint(SDL_HINT_RENDER_SCALE_QUALITY, "nearest");
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
        state.SkipWithError("SDL video is not available");
        return;
    }
    SDL_Window* pWindow =
        SDL_CreateWindow("window sprite", 0, 0, kWindowSpriteW, kWindowSpriteH, SDL_WINDOW_SHOWN);
    SDL_Renderer* pRenderer =
        pWindow != nullptr ? SDL_CreateRenderer(pWindow, -1, SDL_RENDERER_SOFTWARE) : nullptr;
    SDL_Texture* pTexture =
        pRenderer != nullptr
            ? SDL_CreateTexture(pRenderer, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STATIC,
                                kWindowSpriteSide, kWindowSpriteSide)
            : nullptr;
    if (pTexture == nullptr) {
        state.SkipWithError("no SDL software renderer");
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
        return;
    }
    const std::vector<uint32_t> pixels = WindowSpritePixels();
    SDL_UpdateTexture(pTexture, nullptr, pixels.data(), kWindowSpriteSide * 4);
    SDL_SetTextureBlendMode(pTexture, SDL_BLENDMODE_BLEND);
    const std::vector<WindowSpritePlace> places = WindowSpritePlaces();
    for (auto _ : state) {
        SDL_SetRenderDrawColor(pRenderer, 0, 0, 0, 255);
        SDL_RenderClear(pRenderer);
        // From the end of the list: the order the tree paints in.
        for (size_t i = places.size(); i-- > 0;) {
            const SDL_Rect rect = {places[i].x, places[i].y, kWindowSpriteSide, kWindowSpriteSide};
            SDL_RenderCopy(pRenderer, pTexture, nullptr, &rect);
        }
        SDL_RenderPresent(pRenderer);
    }
    state.SetItemsProcessed(state.iterations());
    SDL_DestroyTexture(pTexture);
    SDL_DestroyRenderer(pRenderer);
    SDL_DestroyWindow(pWindow);
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
}
BENCHMARK(BM_SDL2SoftwareWindowFrame)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
