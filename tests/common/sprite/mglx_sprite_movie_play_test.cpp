// The movie sprite with the engine's movie player in a window sprite: a short
// movie of ffmpeg's test pictures, written in the engine's movie format by
// the test-support writer, played through the sprite's paint in a headless
// window and on a virtual X server; and a movie of made-up pictures drawn
// by the player straight into a headless window. The shown frame must be the
// movie's last picture, pixel for pixel (the frames are lossless); the
// pictures are kept as artefacts.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/sprite/mglx_sprite_movie.h"
#include "common/sprite/mglx_window_sprite.h"
#include "common/media/movie/mgl_kve_media_player.h"
#include "common/system/s_tick_count.h"
#include "platform/io/child_process.h"
#include "platform/ui/window_service.h"
#include "support/artefact_png.h"
#include "support/movie_writer.h"
#include "support/temp_directory.h"
#include "support/window_display.h"

namespace MirelGL {
namespace {

constexpr int32_t kPlayW = 64, kPlayH = 48, kPlayFrames = 10;
constexpr int32_t kPlayX = 30, kPlayY = 20;

uint64_t MoviePlayFastClock() {
    return vslGetTickCount64() * 8;
}

// ffmpeg's moving test pattern as raw 24-bit pictures, B, G, R, top down.
bool MoviePlayFrames(const std::string& path, std::vector<uint8_t>* pBytes) {
    Platform::ChildProcess tool;
    if (!tool.StartProgram(
            {"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
             "testsrc2=size=" + std::to_string(kPlayW) + "x" + std::to_string(kPlayH) + ":rate=10",
             "-frames:v", std::to_string(kPlayFrames), "-f", "rawvideo", "-pix_fmt", "bgr24",
             path}) ||
        tool.Wait(120000) != 0) {
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    pBytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return pBytes->size() == size_t(kPlayW) * kPlayH * 3 * kPlayFrames;
}

// The pictures as a lossless engine movie of key frames, 100 ms each.
MovieWriter::Bytes MoviePlayFile(const std::vector<uint8_t>& frames) {
    MovieWriter::MovieFile movie;
    movie.header = {0x00020100, 0, 10, uint32_t(kPlayFrames), uint32_t(kPlayFrames * 100)};
    movie.bImage = true;
    Orvix::MGL_IMAGE_INFO& info = movie.image;
    info.m_nVersion = Orvix::MGLImageDecoder::kLosslessVersion2;
    info.m_nTransformation = Orvix::MGL_IMAGE_LOSSLESS;
    info.m_nArchitecture = -4;
    info.m_nFormatType = 1;
    info.m_nBitsPerPixel = 24;
    info.m_nWidth = kPlayW;
    info.m_nHeight = -kPlayH;
    info.m_nBlockSize = 2;
    MovieWriter::LosslessEncoder enc(movie.image);
    const size_t nFrame = size_t(kPlayW) * kPlayH * 3;
    for (int32_t i = 0; i < kPlayFrames; ++i) {
        MovieWriter::Bytes picture(frames.begin() + i * nFrame, frames.begin() + (i + 1) * nFrame);
        movie.records.push_back({"ImageFrm", enc.EncodeFrame(picture.data(), {})});
    }
    return MovieWriter::WriteMovieFile(movie);
}

bool MoviePlayWait(const std::function<bool()>& condition, int nMs = 20000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(nMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

void MoviePlayInWindow(const char* artefact) {
    if (Platform::FindProgram("ffmpeg").empty()) {
        GTEST_SKIP() << "ffmpeg is not installed";
    }
    qgx_test::TempDirectory dir;
    std::vector<uint8_t> frames;
    ASSERT_TRUE(MoviePlayFrames(dir / "frames.raw", &frames));
    const MovieWriter::Bytes file = MoviePlayFile(frames);
    const std::string path = dir / "pattern.kve";
    {
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
    }
    MGLKVEMediaPlayer::ClockFunction pfnPrevious = MGLKVEMediaPlayer::SetClock(&MoviePlayFastClock);

    MGLWindowSprite window;
    MGLSpriteMovie movie;
    movie.SetPosition(kPlayX, kPlayY);
    window.AddChild(&movie);
    ASSERT_EQ(window.CreateDisplay(u"movie", 0, 160, 120, 0, 0), 0);
    auto hWnd = static_cast<Platform::WindowHandle>(window.GetWindowHandle());
    std::vector<uint32_t> shown;
    int32_t w = 0, h = 0;
    EXPECT_TRUE(MoviePlayWait([&] { return Platform::CaptureNativeWindow(hWnd, &shown, &w, &h); }));

    ASSERT_EQ(movie.OpenMovie(SSystem::SString(path.c_str())), 0);
    EXPECT_EQ(movie.GetMovieSize().w, kPlayW);
    EXPECT_EQ(movie.GetMovieSize().h, kPlayH);
    ASSERT_EQ(movie.PlayMovie(0), 0);
    EXPECT_EQ(movie.GetViewRect().x, kPlayX);
    EXPECT_EQ(movie.GetViewRect().y, kPlayY);
    EXPECT_TRUE(MoviePlayWait([&] { return movie.HasEndedOfDuration(); }));

    MGLWindowUpdateParameter param;
    EXPECT_EQ(window.UpdateWindow(&param), 0);
    ASSERT_TRUE(Platform::CaptureNativeWindow(hWnd, &shown, &w, &h));
    ASSERT_EQ(w, 160);
    ASSERT_EQ(h, 120);
    // The last picture, where the sprite is; black around it.
    const uint8_t* pLast = frames.data() + size_t(kPlayW) * kPlayH * 3 * (kPlayFrames - 1);
    int nDifferent = 0;
    for (int32_t y = 0; y < kPlayH; ++y) {
        for (int32_t x = 0; x < kPlayW; ++x) {
            const uint8_t* s = pLast + (size_t(y) * kPlayW + x) * 3;
            const uint32_t expected = uint32_t(s[2]) << 16 | uint32_t(s[1]) << 8 | s[0];
            if ((shown[size_t(y + kPlayY) * w + x + kPlayX] & 0xFFFFFF) != expected) {
                ++nDifferent;
            }
        }
    }
    EXPECT_EQ(nDifferent, 0);
    EXPECT_EQ(shown[size_t(5) * w + 5] & 0xFFFFFF, 0u);
    EXPECT_EQ(shown[size_t(kPlayY + kPlayH) * w + kPlayX] & 0xFFFFFF, 0u);
    for (uint32_t& v : shown) {
        v |= 0xFF000000u;
    }
    qgx_test::SaveArtefactPng(artefact, shown, w, h);

    movie.CloseMovie();
    EXPECT_EQ(window.CloseDisplay(), 0);
    window.RemoveChild(&movie);
    MGLKVEMediaPlayer::SetClock(pfnPrevious);
}

TEST(MGLSpriteMoviePlay, ShowsTheMovieInAHeadlessWindow) {
    qgx_test::HeadlessWindows headless;
    MoviePlayInWindow("mglx_sprite_movie_headless.png");
}

// Played the direct way (view flag 0) the player draws each picture into the
// window itself, through the window's render context. The sprite is hidden
// and the tree never clears the window, so whatever shows came that way.
TEST(MGLSpriteMoviePlay, DirectPicturesReachAHeadlessWindow) {
    qgx_test::HeadlessWindows headless;
    qgx_test::TempDirectory dir;
    const size_t nFrame = size_t(kPlayW) * kPlayH * 3;
    std::vector<uint8_t> frames(nFrame * kPlayFrames);
    for (int32_t i = 0; i < kPlayFrames; ++i) {
        for (int32_t y = 0; y < kPlayH; ++y) {
            for (int32_t x = 0; x < kPlayW; ++x) {
                uint8_t* p = &frames[nFrame * i + (size_t(y) * kPlayW + x) * 3];
                p[0] = uint8_t(x * 4);
                p[1] = uint8_t(y * 5);
                p[2] = uint8_t(10 + 24 * i);
            }
        }
    }
    const MovieWriter::Bytes file = MoviePlayFile(frames);
    const std::string path = dir / "direct.kve";
    {
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
    }
    MGLKVEMediaPlayer::ClockFunction pfnPrevious = MGLKVEMediaPlayer::SetClock(&MoviePlayFastClock);

    MGLWindowSprite window;
    window.SetFillBackColor(0, false);
    MGLSpriteMovie movie;
    movie.SetPosition(kPlayX, kPlayY);
    movie.SetVisible(false);
    window.AddChild(&movie);
    ASSERT_EQ(window.CreateDisplay(u"direct movie", 0, 160, 120, 0, 0), 0);
    auto hWnd = static_cast<Platform::WindowHandle>(window.GetWindowHandle());
    ASSERT_EQ(movie.OpenMovie(SSystem::SString(path.c_str())), 0);
    ASSERT_EQ(movie.PlayMovie(MGLSpriteMovie::playDrawDirect), 0);
    EXPECT_TRUE(MoviePlayWait([&] { return movie.HasEndedOfDuration(); }));

    // The last picture, where the sprite is, once the player has drawn it.
    const uint8_t* pLast = frames.data() + nFrame * (kPlayFrames - 1);
    std::vector<uint32_t> shown;
    int32_t w = 0, h = 0;
    auto countDifferent = [&] {
        if (!Platform::CaptureNativeWindow(hWnd, &shown, &w, &h) || w != 160 || h != 120) {
            return -1;
        }
        int nDifferent = 0;
        for (int32_t y = 0; y < kPlayH; ++y) {
            for (int32_t x = 0; x < kPlayW; ++x) {
                const uint8_t* s = pLast + (size_t(y) * kPlayW + x) * 3;
                const uint32_t expected = uint32_t(s[2]) << 16 | uint32_t(s[1]) << 8 | s[0];
                nDifferent += (shown[size_t(y + kPlayY) * w + x + kPlayX] & 0xFFFFFF) != expected;
            }
        }
        return nDifferent;
    };
    EXPECT_TRUE(MoviePlayWait([&] { return countDifferent() == 0; }, 5000))
        << countDifferent() << " pixels differ";
    ASSERT_EQ(w, 160);
    EXPECT_EQ(shown[size_t(5) * w + 5] & 0xFFFFFF, 0u);
    EXPECT_EQ(shown[size_t(kPlayY + kPlayH) * w + kPlayX] & 0xFFFFFF, 0u);

    movie.CloseMovie();
    EXPECT_EQ(window.CloseDisplay(), 0);
    window.RemoveChild(&movie);
    MGLKVEMediaPlayer::SetClock(pfnPrevious);
}

TEST(MGLSpriteMoviePlay, ShowsTheMovieOnX11) {
    qgx_test::WindowDisplay display;
    std::string why;
    if (!display.Start(&why)) {
        GTEST_SKIP() << why;
    }
    MoviePlayInWindow("mglx_sprite_movie_x11.png");
}

}  // namespace
}  // namespace MirelGL
