// A first program: a window whose client area is a sprite tree with a
// picture and a line of text, and a short beep. It runs until the window is
// closed, or for SECONDS seconds when they are given.
//
//   getting_started PICTURE [SECONDS]
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "common/base/vsl_library.h"
#include "common/graphics/window/mgl_generic_window.h"
#include "common/image/codecs/mgl_standard_image_codecs.h"
#include "common/media/audio/mgl_media_audio_decoder.h"
#include "common/media/audio/mgl_sound_player.h"
#include "common/sprite/mglx_sprite_text.h"
#include "common/sprite/mglx_window_sprite.h"

using namespace MirelGL;

namespace {

// Closing the window (its close button, Alt+F4) arrives as the command
// ID_APP_EXIT at the key listener of the window sprite.
class QuitListener : public MGLSpriteKeyListener {
public:
    bool OnCommand(MGLSprite*, const SSystem::SString& strName, int64_t, int64_t, int32_t,
                   bool) override {
        if (strName == u"ID_APP_EXIT") {
            m_bQuit = true;
            return true;
        }
        return false;
    }
    std::atomic<bool> m_bQuit{false};
};

// A quarter of a second of 880 Hz, 16-bit mono.
std::vector<int16_t> Beep(uint32_t nFrequency) {
    std::vector<int16_t> samples(nFrequency / 4);
    for (size_t i = 0; i < samples.size(); ++i) {
        samples[i] = static_cast<int16_t>(8000 * std::sin(2 * 3.14159265 * 880 * i / nFrequency));
    }
    return samples;
}

// The program's work, between set-up and close: every engine object lives
// inside this function, so that all are gone before the library closes.
int Run(const char* pszPicture, double seconds) {
    // Sound output: 44,100 Hz, 2 channels, 16 bits.
    if (MGLDirectSoundPlayer::InitializeDirectSound(
            {MGLSoundFormat::formatSoundLinearPCM, 44100, 2, 16}) != 0) {
        std::fprintf(stderr, "getting_started: the sound output cannot be opened\n");
        return 1;
    }

    // A picture sprite from a file (PNG or JPEG, through the standard codecs).
    MGLSprite picture;
    const std::string path(pszPicture);
    if (picture.LoadImage(SSystem::SString(std::u16string(path.begin(), path.end()).c_str())) !=
        0) {
        std::fprintf(stderr, "getting_started: %s: cannot load the picture\n", pszPicture);
        return 1;
    }
    picture.SetPosition(40, 60);

    // A text sprite: one string in one style, laid out in the style's box.
    MGLSpriteText text;
    MGLTextStyle style;
    style.font.strFace = u"DejaVu Sans";
    style.font.nSize = 24;  // the cell height in pixels
    style.context.rectWritable = MGLBoundRect{0, 0, 299, 39};
    text.SetTextStyle(&style);
    text.SetText(SSystem::SString(u"Hello — 3 € «qgx»"));
    if (text.GetImage() == nullptr) {
        std::fprintf(stderr, "getting_started: the text could not be drawn\n");
        return 1;
    }
    text.SetPosition(10, 10);

    // The window: add the sprites (the window does not own them), then make
    // the window; its UI thread ticks and paints the tree from then on.
    MGLWindowSprite window;
    QuitListener quit;
    window.AddChild(&picture);
    window.AddChild(&text);
    window.m_spiKey.SetKeyListener(&quit);
    window.SetOptionalFlags(window.GetOptionalFlags() | MGLGenericWindow::flagAllowClose);
    if (window.CreateDisplay(u"Getting started", 0, 320, 240, 0, 0) != 0) {
        std::fprintf(stderr, "getting_started: the window cannot be made\n");
        return 1;
    }

    // A sound made in memory and played once.
    const std::vector<int16_t> samples = Beep(22050);
    MGLSoundPlayer beep;
    int nResult = 0;
    if (beep.Open({MGLSoundFormat::formatSoundLinearPCM, 22050, 1, 16}) != 0 ||
        beep.WriteStatic(samples.data(), uint32_t(samples.size() * sizeof(int16_t))) != 0 ||
        beep.Play(0) != 0) {
        std::fprintf(stderr, "getting_started: the sound cannot be played\n");
        nResult = 1;
    }

    const auto start = std::chrono::steady_clock::now();
    while (nResult == 0 && !quit.m_bQuit &&
           (seconds < 0 ||
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() <
                seconds)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    // The end: close the window and the player, take the sprites out.
    beep.Close();
    window.CloseDisplay();
    window.m_spiKey.SetKeyListener(nullptr);
    window.RemoveChild(&text);
    window.RemoveChild(&picture);
    return nResult;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: getting_started PICTURE [SECONDS]\n");
        return 2;
    }
    const double seconds = argc == 3 ? std::atof(argv[2]) : -1;

    // Set the library up first, and register the PNG and JPEG codecs and
    // the sound file decoders (WAV, Ogg, FLAC, MP3).
    qgxInitializeLibrary();
    RegisterStandardImageCodecs();
    RegisterStandardAudioDecoders();
    const int nResult = Run(argv[1], seconds);
    // Every engine object is destroyed and the codecs are taken out again:
    // now close the library.
    UnregisterStandardAudioDecoders();
    UnregisterStandardImageCodecs();
    qgxCloseLibrary();
    return nResult;
}
