// A window sprite's frame on a virtual X server: a tree of 2,000 sprites
// showing 64 x 64 premultiplied-alpha images at whole-pixel places, ticked,
// painted through the software producer's renderer and presented at
// 1280 x 720. In the same run SDL2's software renderer (SDL_RENDERER_SOFTWARE
// on an SDL window, alpha blending) clears, draws the same images at the same
// places and presents. Both wait for the server to take each frame. Frames
// per second are the items per second. The benchmarks start their own Xvfb
// and are skipped without one.
//
// The mixed pair: the same 2,000 places hold 1,000 image sprites, 500 text
// sprites (DejaVu Sans, 16 pixels) and 500 buttons (a filled box, the image
// and a caption). SDL2 draws the same pictures as textures: the text
// sprites' rendered images and the captions' images, the boxes as filled
// rectangles.
#include <SDL2/SDL.h>
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/sprite/mglx_sprite_button.h"
#include "common/sprite/mglx_sprite_text.h"
#include "common/sprite/mglx_window_sprite.h"
#include "common/image/mgl_image.h"
#include "common/graphics/s3d/mgl_standard_render_context.h"
#include "platform/io/child_process.h"
#include "platform/ui/window_service.h"

namespace {

constexpr int kWindowSprites = 2000;
constexpr int kWindowSpriteSide = 64;
constexpr int kWindowSpriteW = 1280, kWindowSpriteH = 720;

// Starts the virtual server on the first call and returns its display name, or an empty string on
// failure. The static result is kept either way, so a failed start is not tried again and each
// benchmark that asks is skipped.
const std::string& WindowSpriteDisplay() {
    static std::string name = [] {
        // Static, so that the process object lives on after the lambda returns and stays there for
        // the later benchmarks.
        static Platform::ChildProcess server;
        // With -displayfd 1 the server picks a free display number and writes it to its standard
        // output once it is ready. Waiting for the newline therefore yields the complete number
        // and a server that accepts connections.
        if (Platform::FindProgram("Xvfb").empty() ||
            !server.StartProgram(
                {"Xvfb", "-displayfd", "1", "-screen", "0", "1920x1080x24", "-nolisten", "tcp"}) ||
            !server.WaitForOutput("\n", 15000)) {
            return std::string();
        }
        // Output of "99" and a newline becomes ":99".
        std::string display = ":" + server.Output().substr(0, server.Output().find('\n'));
        // Set for the whole process, replacing any existing value, before either benchmark opens a
        // window. SDL reads DISPLAY when its video subsystem starts, so it must already name the
        // virtual server by then.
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

// The seed is fixed and local, so each call returns the same list. The benchmarks rely on this to
// draw at identical places.
std::vector<WindowSpritePlace> WindowSpritePlaces() {
    std::vector<WindowSpritePlace> v;
    uint32_t seed = 4242;
    auto next = [&] {
        // A linear congruential step that wraps modulo 2^32. The low 8 bits, the least random
        // ones, are dropped, and the remaining 24 are divided by 2^24, giving a value from 0 up to
        // but not including 1.
        seed = seed * 1664525u + 1013904223u;
        return (seed >> 8) / 16777216.0;
    };
    for (int i = 0; i < kWindowSprites; ++i) {
        // x falls in 0..1215 and y in 0..655, so a 64 x 64 image always lies wholly inside the
        // window. Braces evaluate left to right, so x takes the first draw and y the second.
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
            // The centre lies between pixels 31 and 32, which makes the disc symmetrical in its 64
            // pixels.
            const double dx = x - 31.5, dy = y - 31.5;
            const double d = std::sqrt(dx * dx + dy * dy);
            // Opaque up to distance 24, clear from 32, and a ramp between: distance 28 gives (32 -
            // 28) * 32 = 128. Just beyond 24 the product is still below 256, so the alpha fits its
            // byte.
            const uint32_t a = d >= 32 ? 0 : d <= 24 ? 255 : static_cast<uint32_t>((32 - d) * 32);
            // Colour is scaled by alpha, as premultiplied pixels require: x = 32 with alpha 128
            // gives 128 * 128 / 255 = 64. Since x * 4 is at most 252, no channel exceeds the
            // alpha.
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
        // Copied row by row because the image's pitch may be larger than the 256 bytes of a packed
        // row.
        std::memcpy(p + y * info.pitchLine, &pixels[y * kWindowSpriteSide], kWindowSpriteSide * 4);
    }
    image.UnlockBuffer(MirelGL::lockWrite);
    auto* pWindow = new MirelGL::MGLWindowSprite();
    for (const WindowSpritePlace& place : WindowSpritePlaces()) {
        auto* pSprite = new MirelGL::MGLSprite();
        // All the sprites point at this one local image. It is declared before the window is made
        // and destroyed after the window is deleted, so it outlasts the sprites' use of it.
        pSprite->SetImage(&image);
        MirelGL::MGLSprite::Parameter param;
        param.nFlags = 0;
        param.vDst = {static_cast<double>(place.x), static_cast<double>(place.y), 0};
        pSprite->SetParameter(param);
        // The function keeps no pointer to the sprite after this; from here on it deals only with
        // the window.
        pWindow->AttachChild(pSprite);
    }
    // Opaque black, the colour the SDL benchmark clears to.
    pWindow->SetFillBackColor(0xFF000000, true);
    // Any result but zero counts as failure. The window is then deleted here, since this return
    // bypasses the clean-up at the end.
    if (pWindow->CreateDisplay(u"window sprite", 0, kWindowSpriteW, kWindowSpriteH, 0, 0) != 0) {
        state.SkipWithError("no window");
        delete pWindow;
        return;
    }
    // One drawing thread, as SDL2's software renderer has.
    auto* pProducer =
        static_cast<MirelGL::MGLZavraQGX3WindowProducer*>(pWindow->m_framework.pProducer);
    // The cast above is unchecked, so it holds only while the framework's producer is of that
    // class. The thread mode is changed under the window's lock, the same one that each frame
    // takes.
    pWindow->Lock(-1);
    pProducer->Renderer().SetThreadMode(1);
    pWindow->GetSpritePart()->Unlock();
    for (auto _ : state) {
        // One lock covers the tick, the painting and the presentation, so another thread that
        // takes the lock cannot change the tree halfway through a frame. It is released through
        // the sprite part, as elsewhere in this benchmark.
        pWindow->Lock(-1);
        // A fixed step rather than the measured time, so the tree advances equally in each frame
        // however fast the machine is.
        pWindow->TickFrame(16);
        pWindow->m_framework.Render(pWindow, nullptr, nullptr);
        pWindow->m_framework.Present(pWindow, false);
        pWindow->GetSpritePart()->Unlock();
    }
    state.SetItemsProcessed(state.iterations());
    // What the frames showed: the pixels the sprites lit.
    int64_t nLit = 0;
    // Counted after the timed loop, so reading the picture back does not add to the frame time.
    pWindow->Lock(-1);
    auto* pShown = static_cast<uint8_t*>(
        pProducer->m_imgDisplay.LockBuffer(&info, MirelGL::lockRead, nullptr));
    for (int32_t y = 0; pShown != nullptr && y < info.height; ++y) {
        const auto* row = reinterpret_cast<const uint32_t*>(pShown + y * info.pitchLine);
        for (int32_t x = 0; x < info.width; ++x) {
            // The mask leaves out alpha, so the background 0xFF000000 counts as dark and a pixel
            // with any colour counts as lit. A counter of zero would show that the frames were
            // black.
            nLit += (row[x] & 0xFFFFFF) != 0;
        }
    }
    // Unlocked only if the lock gave a buffer; with a null pointer the loop above ran no rows
    // either.
    if (pShown != nullptr) {
        pProducer->m_imgDisplay.UnlockBuffer(MirelGL::lockRead);
    }
    pWindow->GetSpritePart()->Unlock();
    state.counters["lit_pixels"] = static_cast<double>(nLit);
    // The display is closed while the window object still exists, and the object is deleted only
    // afterwards.
    pWindow->CloseDisplay();
    delete pWindow;
}
// Measured by wall clock, because time spent waiting for the X server is not CPU time of this
// process and would otherwise go uncounted.
BENCHMARK(BM_WindowSpriteFrame)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SDL2SoftwareWindowFrame(benchmark::State& state) {
    if (WindowSpriteDisplay().empty()) {
        state.SkipWithError("Xvfb is not available");
        return;
    }
    // Hints must be set before the objects they affect. This one keeps SDL from showing the
    // window's surface through an accelerated renderer, which would take the frame off the
    // software path.
    SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
    SDL_SetHint(SDL_HINT_RENDER_SCALE_QUALITY, "nearest");
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
        state.SkipWithError("SDL video is not available");
        return;
    }
    SDL_Window* pWindow =
        SDL_CreateWindow("window sprite", 0, 0, kWindowSpriteW, kWindowSpriteH, SDL_WINDOW_SHOWN);
    // Each step runs only if the one before it succeeded, so the single test of the texture below
    // covers a failure of the window, the renderer or the texture.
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
    // ARGB8888 is a packed 32-bit format with alpha in the top byte, the same layout as the
    // uint32_t pixels. The last argument is the row length in bytes, 256 here.
    SDL_UpdateTexture(pTexture, nullptr, pixels.data(), kWindowSpriteSide * 4);
    SDL_SetTextureBlendMode(pTexture, SDL_BLENDMODE_BLEND);
    const std::vector<WindowSpritePlace> places = WindowSpritePlaces();
    for (auto _ : state) {
        // SDL_RenderClear fills with the current draw colour, so the colour has to be set first.
        SDL_SetRenderDrawColor(pRenderer, 0, 0, 0, 255);
        SDL_RenderClear(pRenderer);
        // From the end of the list: the order the tree paints in.
        for (size_t i = places.size(); i-- > 0;) {
            // The position is the image's top left corner, and the size equals the texture's, so
            // SDL copies without scaling.
            const SDL_Rect rect = {places[i].x, places[i].y, kWindowSpriteSide, kWindowSpriteSide};
            SDL_RenderCopy(pRenderer, pTexture, nullptr, &rect);
        }
        SDL_RenderPresent(pRenderer);
    }
    state.SetItemsProcessed(state.iterations());
    // Destroyed in the reverse order of creation. Destroying the renderer also frees its textures,
    // so the texture has to go before it.
    SDL_DestroyTexture(pTexture);
    SDL_DestroyRenderer(pRenderer);
    SDL_DestroyWindow(pWindow);
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
}
BENCHMARK(BM_SDL2SoftwareWindowFrame)->Unit(benchmark::kMillisecond)->UseRealTime();

// ------------------------------------------------------------ mixed tree

constexpr int kWindowMixedButtonBox = 64;
// SDL's rectangle fill needs the same colour in unmultiplied form, so a change here must be
// matched by the draw colour in BM_SDL2SoftwareMixedFrame.
constexpr uint32_t kWindowMixedButtonBack = 0x80204060u;  // premultiplied, half clear

// What kind of sprite stands at place i: 0 image, 1 text, 2 button.
int WindowMixedKind(size_t i) {
    // The pattern repeats every four places as image, text, image, button. Over 2,000 places that
    // makes 1,000 images, 500 texts and 500 buttons.
    return i % 4 == 1 ? 1 : i % 4 == 3 ? 2 : 0;
}

std::u16string WindowMixedText(size_t i) {
    std::u16string s = u"Score ";
    // Place 1 reads "Score 1007" and place 1997 "Score 14979", so no two text sprites show the
    // same string. The digits are ASCII, so each char can be widened directly.
    for (char c : std::to_string(1000 + i * 7)) {
        s += static_cast<char16_t>(c);
    }
    return s;
}

// Both mixed benchmarks take their text and caption style from here, so a change keeps the two
// drawing the same pictures.
MirelGL::MGLTextStyle WindowMixedStyle() {
    MirelGL::MGLTextStyle style;
    style.font.strFace = u"DejaVu Sans";
    style.font.nSize = 16;
    style.context.rectWritable = MirelGL::MGLBoundRect{0, 0, 199, 39};
    style.boxAlign = MirelGL::MGLTextStyle::alignBoxCenter | MirelGL::MGLTextStyle::alignBoxVCenter;
    return style;
}

// The pixels of an image, row by row.
std::vector<uint32_t> WindowMixedPixelsOf(MirelGL::MGLImageObject* pImage, int* pW, int* pH) {
    std::vector<uint32_t> pixels;
    MirelGL::MGLImageBufferInfo info;
    auto* p = static_cast<const uint8_t*>(pImage->LockBuffer(&info, MirelGL::lockRead, nullptr));
    *pW = *pH = 0;
    // A failed lock gives an empty vector and a size of 0 x 0, which WindowMixedTexture turns into
    // a null texture.
    if (p == nullptr) {
        return pixels;
    }
    *pW = info.width;
    *pH = info.height;
    // Widened before the multiplication, so the pixel count is not computed in 32 bits.
    pixels.resize(static_cast<size_t>(info.width) * info.height);
    for (int32_t y = 0; y < info.height; ++y) {
        // Drops any padding at the end of a row, so pixel (x, y) ends up at y * width + x. The
        // copy takes 4 bytes per pixel, so the image must be a 32-bit one.
        std::memcpy(&pixels[static_cast<size_t>(y) * info.width], p + y * info.pitchLine,
                    static_cast<size_t>(info.width) * 4);
    }
    pImage->UnlockBuffer(MirelGL::lockRead);
    return pixels;
}

void BM_WindowSpriteMixedFrame(benchmark::State& state) {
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
    // Passed by address to the text sprites and the buttons, and kept in scope until after the
    // window is deleted.
    const MirelGL::MGLTextStyle style = WindowMixedStyle();
    MirelGL::MGLImageObject* apFaces[MirelGL::MGLSpriteButton::statusCount];
    uint32_t aBack[MirelGL::MGLSpriteButton::statusCount];
    // Every status gets the same face and background, so a button's picture does not depend on
    // which status it is in.
    for (int i = 0; i < MirelGL::MGLSpriteButton::statusCount; ++i) {
        apFaces[i] = &image;
        aBack[i] = kWindowMixedButtonBack;
    }
    auto* pWindow = new MirelGL::MGLWindowSprite();
    const std::vector<WindowSpritePlace> places = WindowSpritePlaces();
    int nTextsShown = 0;
    for (size_t i = 0; i < places.size(); ++i) {
        const double x = places[i].x, y = places[i].y;
        switch (WindowMixedKind(i)) {
            case 1: {
                auto* pText = new MirelGL::MGLSpriteText();
                pText->SetTextStyle(&style);
                pText->SetText(SSystem::SString(WindowMixedText(i).c_str()));
                pText->SetPosition(x, y);
                // Asked after the style and the text are set; the comparison adds 1 for a sprite
                // that has an image and 0 for one without.
                nTextsShown += pText->GetImage() != nullptr;
                pWindow->AttachChild(pText);
                break;
            }
            case 2: {
                auto* pButton = new MirelGL::MGLSpriteButton();
                // The box is 64 x 64, the size of the disc image, so the face covers the same
                // square as the filled background.
                pButton->SetupSimpleButton(
                    apFaces, true, nullptr,
                    MirelGL::MGLSize{kWindowMixedButtonBox, kWindowMixedButtonBox}, &style, nullptr,
                    aBack, MirelGL::MGLSpriteButton::flagAllStatus);
                pButton->SetText(SSystem::SString(u"OK"));
                pButton->SetPosition(x, y);
                pWindow->AttachChild(pButton);
                break;
            }
            default: {
                auto* pSprite = new MirelGL::MGLSprite();
                pSprite->SetImage(&image);
                MirelGL::MGLSprite::Parameter param;
                param.nFlags = 0;
                param.vDst = {x, y, 0};
                pSprite->SetParameter(param);
                pWindow->AttachChild(pSprite);
                break;
            }
        }
    }
    // Without this check the benchmark would run with no text drawn and report a frame rate for a
    // lighter scene. It comes before the display is created, so deleting the window is all the
    // clean-up needed.
    if (nTextsShown == 0) {
        state.SkipWithError("the text sprites show nothing (no DejaVu Sans?)");
        delete pWindow;
        return;
    }
    pWindow->SetFillBackColor(0xFF000000, true);
    if (pWindow->CreateDisplay(u"window sprite", 0, kWindowSpriteW, kWindowSpriteH, 0, 0) != 0) {
        state.SkipWithError("no window");
        delete pWindow;
        return;
    }
    auto* pProducer =
        static_cast<MirelGL::MGLZavraQGX3WindowProducer*>(pWindow->m_framework.pProducer);
    // As in BM_WindowSpriteFrame, the renderer is limited to one thread under the window's lock
    // before the first timed frame.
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
    // Reads 500 when every text sprite has an image; a lower number means that the frames held
    // less text than the SDL side aims to draw.
    state.counters["text_sprites"] = nTextsShown;
    pWindow->CloseDisplay();
    delete pWindow;
}
BENCHMARK(BM_WindowSpriteMixedFrame)->Unit(benchmark::kMillisecond)->UseRealTime();

// A texture of an image's pixels (premultiplied ARGB), blending; null when
// the image is empty.
SDL_Texture* WindowMixedTexture(SDL_Renderer* pRenderer, const std::vector<uint32_t>& pixels, int w,
                                int h) {
    // An image that could not be read arrives here as 0 x 0, a size SDL cannot make a texture of.
    if (w <= 0 || h <= 0) {
        return nullptr;
    }
    SDL_Texture* pTexture =
        SDL_CreateTexture(pRenderer, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STATIC, w, h);
    if (pTexture != nullptr) {
        // A pitch of w * 4 needs rows without padding, which is how WindowMixedPixelsOf and
        // WindowSpritePixels lay them out.
        SDL_UpdateTexture(pTexture, nullptr, pixels.data(), w * 4);
        SDL_SetTextureBlendMode(pTexture, SDL_BLENDMODE_BLEND);
    }
    return pTexture;
}

void BM_SDL2SoftwareMixedFrame(benchmark::State& state) {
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
    if (pRenderer == nullptr) {
        state.SkipWithError("no SDL software renderer");
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
        return;
    }
    // This mode governs filled rectangles, while each texture carries its own. SDL's default for
    // drawing is no blending, so the half-clear boxes would otherwise overwrite what lies beneath
    // them.
    SDL_SetRenderDrawBlendMode(pRenderer, SDL_BLENDMODE_BLEND);
    const std::vector<uint32_t> pixels = WindowSpritePixels();
    SDL_Texture* pDisc =
        WindowMixedTexture(pRenderer, pixels, kWindowSpriteSide, kWindowSpriteSide);
    // The text pictures as the text sprites render them, and where they
    // stand; one caption picture for every button.
    const MirelGL::MGLTextStyle style = WindowMixedStyle();
    const std::vector<WindowSpritePlace> places = WindowSpritePlaces();
    struct Picture {
        SDL_Texture* pTexture;
        SDL_Rect rect;
    };
    // Holds one entry for each place rather than for each text, so the drawing loop can use the
    // place's index. Entries for images and buttons keep a null texture.
    std::vector<Picture> texts(places.size(), Picture{nullptr, {0, 0, 0, 0}});
    for (size_t i = 0; i < places.size(); ++i) {
        if (WindowMixedKind(i) != 1) {
            continue;
        }
        // RenderText gets this point by address, and its value is added to the place below, so the
        // picture stands at its offset from the sprite's position.
        MirelGL::MGLPoint pos = {0, 0};
        MirelGL::MGLImage* pImage =
            MirelGL::MGLSpriteText::RenderText(&pos, &style, WindowMixedText(i).c_str());
        // The entry stays null and the drawing loop passes over it.
        if (pImage == nullptr) {
            continue;
        }
        int w = 0, h = 0;
        const std::vector<uint32_t> text = WindowMixedPixelsOf(pImage, &w, &h);
        // The pixels have already been copied into the vector, so the image can go before the
        // texture is made.
        delete pImage;
        texts[i] = Picture{WindowMixedTexture(pRenderer, text, w, h),
                           {places[i].x + pos.x, places[i].y + pos.y, w, h}};
    }
    MirelGL::MGLPoint posCaption = {0, 0};
    MirelGL::MGLImage* pCaptionImage =
        MirelGL::MGLSpriteText::RenderText(&posCaption, &style, u"OK");
    int wCaption = 0, hCaption = 0;
    std::vector<uint32_t> caption;
    // If no caption was rendered, the vector stays empty and the size 0 x 0, so the texture comes
    // out null and the test below reports it.
    if (pCaptionImage != nullptr) {
        caption = WindowMixedPixelsOf(pCaptionImage, &wCaption, &hCaption);
        delete pCaptionImage;
    }
    SDL_Texture* pCaption = WindowMixedTexture(pRenderer, caption, wCaption, hCaption);
    // There is no early return here: textures made so far, the renderer and the window are all
    // released by the common clean-up below.
    if (pDisc == nullptr || pCaption == nullptr) {
        state.SkipWithError("no SDL textures (no DejaVu Sans?)");
    } else {
        for (auto _ : state) {
            // Needed in every frame, since drawing the buttons leaves their box colour as the draw
            // colour and the next clear would use it.
            SDL_SetRenderDrawColor(pRenderer, 0, 0, 0, 255);
            SDL_RenderClear(pRenderer);
            // The test compares before it decrements, so the body sees 1999 down to 0 and the
            // unsigned index does not wrap inside the loop.
            for (size_t i = places.size(); i-- > 0;) {
                const SDL_Rect rect = {places[i].x, places[i].y, kWindowSpriteSide,
                                       kWindowSpriteSide};
                switch (WindowMixedKind(i)) {
                    case 1:
                        if (texts[i].pTexture != nullptr) {
                            SDL_RenderCopy(pRenderer, texts[i].pTexture, nullptr, &texts[i].rect);
                        }
                        break;
                    case 2: {
                        const SDL_Rect box = {places[i].x, places[i].y, kWindowMixedButtonBox,
                                              kWindowMixedButtonBox};
                        // The unmultiplied form of kWindowMixedButtonBack, because SDL multiplies
                        // by alpha while blending: 0x40 * 128 / 255 is 32, or 0x20, and 0x80 and
                        // 0xC0 likewise become 0x40 and 0x60.
                        SDL_SetRenderDrawColor(pRenderer, 0x40, 0x80, 0xC0, 0x80);
                        SDL_RenderFillRect(pRenderer, &box);
                        // Box, disc and caption are drawn from back to front; in another order the
                        // box would tint the disc or the disc would cover the caption.
                        SDL_RenderCopy(pRenderer, pDisc, nullptr, &rect);
                        // All the buttons share one caption texture, placed by the same offset
                        // from each button's corner.
                        const SDL_Rect text = {places[i].x + posCaption.x,
                                               places[i].y + posCaption.y, wCaption, hCaption};
                        SDL_RenderCopy(pRenderer, pCaption, nullptr, &text);
                        break;
                    }
                    default:
                        SDL_RenderCopy(pRenderer, pDisc, nullptr, &rect);
                        break;
                }
            }
            SDL_RenderPresent(pRenderer);
        }
        state.SetItemsProcessed(state.iterations());
    }
    // Textures are freed before the renderer, which would free any that remained and leave these
    // pointers dangling.
    for (Picture& picture : texts) {
        if (picture.pTexture != nullptr) {
            SDL_DestroyTexture(picture.pTexture);
        }
    }
    if (pCaption != nullptr) {
        SDL_DestroyTexture(pCaption);
    }
    if (pDisc != nullptr) {
        SDL_DestroyTexture(pDisc);
    }
    SDL_DestroyRenderer(pRenderer);
    SDL_DestroyWindow(pWindow);
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
}
BENCHMARK(BM_SDL2SoftwareMixedFrame)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
