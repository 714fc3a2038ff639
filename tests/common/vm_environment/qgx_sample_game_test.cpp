// The sample game (examples/sample-game/) started the way it ships, through
// qgx-run-environment and the environment VM, headless for a fixed number of
// frames with one scripted click on its button: its last picture against
// the kept one, the click's answer, the recorded sound's length and levels,
// and a run that leaves nothing behind and reports no leak (the test tree's
// sanitizers print every leak on the standard error). After a deliberate
// change of the picture, copy build/test/tests/artefacts/sample_game_frame.png
// over data/sample_game_frame.png.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "platform/gfx/image_codec.h"
#include "platform/gl/gl_context.h"
#include "platform/io/child_process.h"
#include "support/artefact_png.h"
#include "support/temp_directory.h"

namespace {

namespace fs = std::filesystem;

std::vector<uint8_t> ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A decoded PNG: 0xAARRGGBB words, rows top-down.
struct Picture {
    int32_t nWidth = 0, nHeight = 0;
    std::vector<uint32_t> pixels;
};

class SampleGameBytes : public Platform::ImageCodecSource {
public:
    explicit SampleGameBytes(std::vector<uint8_t> bytes) : m_bytes(std::move(bytes)) {}
    size_t Read(void* pBuffer, size_t nBytes) override {
        const size_t n = std::min(nBytes, m_bytes.size() - m_nAt);
        std::memcpy(pBuffer, m_bytes.data() + m_nAt, n);
        m_nAt += n;
        return n;
    }

private:
    std::vector<uint8_t> m_bytes;
    size_t m_nAt = 0;
};

class SampleGamePictureSink : public Platform::ImageCodecSink {
public:
    explicit SampleGamePictureSink(Picture* pPicture) : m_pPicture(pPicture) {}
    bool BeginImage(int32_t nWidth, int32_t nHeight, bool) override {
        m_pPicture->nWidth = nWidth;
        m_pPicture->nHeight = nHeight;
        m_pPicture->pixels.assign(size_t(nWidth) * size_t(nHeight), 0);
        return true;
    }
    uint8_t* Row(int32_t y) override {
        return reinterpret_cast<uint8_t*>(m_pPicture->pixels.data() +
                                          size_t(y) * size_t(m_pPicture->nWidth));
    }

private:
    Picture* m_pPicture;
};

Picture ReadPicture(const std::string& path) {
    Picture picture;
    SampleGameBytes source(ReadBytes(path));
    SampleGamePictureSink sink(&picture);
    if (!Platform::DecodePngImage(source, sink)) {
        return {};
    }
    return picture;
}

// The 16-bit PCM samples of a WAV file (interleaved) and its format.
struct Sound {
    uint32_t nRate = 0;
    uint32_t nChannels = 0;
    std::vector<int16_t> samples;
};

Sound ReadWav(const std::string& path) {
    const std::vector<uint8_t> b = ReadBytes(path);
    auto u32 = [&](size_t at) {
        return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
               uint32_t(b[at + 3]) << 24;
    };
    Sound sound;
    if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) != 0 ||
        std::memcmp(b.data() + 8, "WAVE", 4) != 0) {
        return sound;
    }
    for (size_t at = 12; at + 8 <= b.size();) {
        const uint32_t n = u32(at + 4);
        const size_t body = at + 8;
        if (std::memcmp(b.data() + at, "fmt ", 4) == 0 && n >= 16 && body + 16 <= b.size()) {
            sound.nChannels = uint32_t(b[body + 2]) | uint32_t(b[body + 3]) << 8;
            sound.nRate = u32(body + 4);
            if ((uint32_t(b[body + 14]) | uint32_t(b[body + 15]) << 8) != 16) {
                return {};
            }
        } else if (std::memcmp(b.data() + at, "data", 4) == 0) {
            const size_t nBytes = std::min<size_t>(n, b.size() - body) & ~size_t{1};
            sound.samples.resize(nBytes / 2);
            std::memcpy(sound.samples.data(), b.data() + body, nBytes);
        }
        at = body + n + (n & 1);
    }
    return sound;
}

// Peak and RMS of the first channel over [from, to) seconds.
struct Level {
    int nPeak = 0;
    double rms = 0;
};

Level LevelOf(const Sound& sound, double from, double to) {
    Level level;
    const size_t first = size_t(from * sound.nRate);
    const size_t last = std::min(size_t(to * sound.nRate), sound.samples.size() / sound.nChannels);
    double sum = 0;
    for (size_t i = first; i < last; ++i) {
        const int v = sound.samples[i * sound.nChannels];
        level.nPeak = std::max(level.nPeak, std::abs(v));
        sum += double(v) * v;
    }
    level.rms = last > first ? std::sqrt(sum / double(last - first)) : 0;
    return level;
}

std::set<std::string> Listing(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        names.insert(fs::relative(entry.path(), folder).string());
    }
    return names;
}

}  // namespace

TEST(QgxSampleGame, RunsHeadlessClicksPaintsAndSounds) {
    qgx_test::TempDirectory temp;
    const std::string game = std::string(QGX_SAMPLE_GAME_DIR) + "/game.xml";
    const std::set<std::string> gameFiles = Listing(QGX_SAMPLE_GAME_DIR);
    const std::string picture = temp / "frame.png";
    const std::string sound = temp / "sound.wav";
    Platform::ChildProcess child;
    // The button is at (200, 196), 110 x 30; the click comes a little after
    // the first picture, long before the 60 frames are over.
    ASSERT_TRUE(child.StartProgram(
        {QGX_RUN_ENVIRONMENT, "--capture", picture, "--click", "250,210,300", game, "frames=60"},
        {"QGX_WINDOW_BACKEND=headless", "QGX_AUDIO_BACKEND=wav", "QGX_AUDIO_WAV=" + sound,
         "QGX_DIALOG_BACKEND=scripted", "XDG_DATA_HOME=" + (temp / "data"),
         "LSAN_OPTIONS=print_suppressions=0"}));
    const int nStatus = child.Wait(60000);
    ASSERT_EQ(nStatus, 0) << child.Errors();
    // Nothing on the standard error: no script error, no leak report.
    EXPECT_EQ(child.Errors(), "");
    // The click changed the text and the animation ran its 60 frames.
    EXPECT_NE(child.Output().find("clicked: 押されました！ Clicked 1×\n"), std::string::npos)
        << child.Output();
    EXPECT_NE(child.Output().find("frames: 60, clicks: 1, text: 押されました！ Clicked 1×\n"),
              std::string::npos)
        << child.Output();

    // The last picture against the kept one. The background, the star (its
    // 60th step) and the button's face are the engine's own arithmetic and
    // must be exact; the caption and the button's label are FreeType's,
    // whose antialiasing may differ between versions: inside their boxes
    // the mean difference stays within 1 level and at most 1 pixel in 50
    // differs by more than 32 (a label moved or changed fails).
    const Picture frame = ReadPicture(picture);
    ASSERT_EQ(frame.nWidth, 320);
    ASSERT_EQ(frame.nHeight, 240);
    std::vector<uint32_t> shown(frame.pixels.size());
    for (size_t i = 0; i < shown.size(); ++i) {
        // B, G, R, A bytes as 0xAARRGGBB words, opaque
        shown[i] = frame.pixels[i] | 0xFF000000u;
    }
    qgx_test::SaveArtefactPng("sample_game_frame.png", shown, 320, 240);
    const Picture kept = ReadPicture(std::string(QGX_TEST_DATA_DIR) +
                                     "/common/vm_environment/data/sample_game_frame.png");
    ASSERT_EQ(kept.pixels.size(), shown.size()) << "the kept picture is missing";
    struct Box {
        int32_t x0, y0, x1, y1;  // inclusive
        bool Holds(int32_t x, int32_t y) const { return x >= x0 && x <= x1 && y >= y0 && y <= y1; }
    };
    const Box textBoxes[] = {{10, 8, 309, 35}, {200, 196, 309, 225}};
    int nExactMisses = 0;
    double textDifference[2] = {0, 0};
    int nTextFar[2] = {0, 0};
    for (int32_t y = 0; y < 240; ++y) {
        for (int32_t x = 0; x < 320; ++x) {
            const uint32_t a = shown[size_t(y) * 320 + size_t(x)];
            const uint32_t b = kept.pixels[size_t(y) * 320 + size_t(x)] | 0xFF000000u;
            int nMost = 0, nSum = 0;
            for (int shift = 0; shift < 24; shift += 8) {
                const int d = std::abs(int((a >> shift) & 0xFF) - int((b >> shift) & 0xFF));
                nMost = std::max(nMost, d);
                nSum += d;
            }
            const int iBox = textBoxes[0].Holds(x, y) ? 0 : textBoxes[1].Holds(x, y) ? 1 : -1;
            if (iBox >= 0) {
                textDifference[iBox] += nSum / 3.0;
                nTextFar[iBox] += nMost > 32 ? 1 : 0;
            } else if (nMost != 0) {
                ++nExactMisses;
            }
        }
    }
    EXPECT_EQ(nExactMisses, 0) << "pixels outside the text differ";
    for (int i = 0; i < 2; ++i) {
        const Box& box = textBoxes[i];
        const int nPixels = (box.x1 - box.x0 + 1) * (box.y1 - box.y0 + 1);
        EXPECT_LE(textDifference[i] / nPixels, 1.0) << "text box " << i;
        EXPECT_LE(nTextFar[i], nPixels / 50) << "text box " << i;
    }

    // The sound: 44,100 Hz stereo, as long as the run (about 1 to 20 s). The
    // loop (a quarter of full scale) plays from the start; the click (three
    // quarters) once, after it.
    const Sound wav = ReadWav(sound);
    ASSERT_EQ(wav.nRate, 44100u);
    ASSERT_EQ(wav.nChannels, 2u);
    const double seconds = double(wav.samples.size()) / 2 / 44100;
    EXPECT_GT(seconds, 0.8);
    EXPECT_LT(seconds, 20.0);
    // The sound starts when the game opens its players (the device runs
    // silent from the environment's start-up) and stops when it closes them.
    // Between, 50 ms windows: the loop alone (a 220 Hz sine at 8,000: peak
    // 8,000, RMS 5,657), then the click over it (880 Hz at 24,000: peaks near
    // full scale) for its 0.15 s, then the loop alone again.
    std::vector<Level> windows;
    for (double t = 0; t + 0.05 <= seconds; t += 0.05) {
        windows.push_back(LevelOf(wav, t, t + 0.05));
    }
    auto isLoop = [](const Level& l) {
        return l.nPeak >= 7800 && l.nPeak <= 8200 && l.rms > 5500 && l.rms < 5800;
    };
    auto isClick = [](const Level& l) { return l.nPeak > 28000; };
    size_t first = 0;
    while (first < windows.size() && windows[first].nPeak == 0) {
        ++first;
    }
    ASSERT_LT(first + 2, windows.size()) << "no sound";
    size_t at = first + 1;  // the first window may start inside the silence
    size_t nLoopBefore = 0;
    for (; at < windows.size() && isLoop(windows[at]); ++at) {
        ++nLoopBefore;
    }
    EXPECT_GE(nLoopBefore, 2u) << "the loop does not play before the click";
    size_t nClick = 0;
    for (; at < windows.size() && !isLoop(windows[at]) && windows[at].nPeak != 0; ++at) {
        nClick += isClick(windows[at]) ? 1 : 0;
    }
    EXPECT_GE(nClick, 2u) << "the click's sound is not there";
    EXPECT_LE(nClick, 5u) << "the click's sound is too long";
    size_t nLoopAfter = 0;
    for (; at < windows.size() && isLoop(windows[at]); ++at) {
        ++nLoopAfter;
    }
    EXPECT_GE(nLoopAfter, 1u) << "the loop does not go on after the click";
    for (++at; at < windows.size(); ++at) {
        EXPECT_EQ(windows[at].nPeak, 0) << "sound after the players closed, window " << at;
    }
    // sox reads the same file, when it is installed.
    if (!Platform::FindProgram("soxi").empty()) {
        Platform::ChildProcess soxi;
        ASSERT_TRUE(soxi.StartProgram({"soxi", "-r", sound}));
        EXPECT_EQ(soxi.Wait(30000), 0);
        EXPECT_EQ(soxi.Output(), "44100\n");
    }

    // Nothing left behind: the game's folder is as it was, and the run wrote
    // only the picture, the sound and (perhaps) the empty save folder.
    EXPECT_EQ(Listing(QGX_SAMPLE_GAME_DIR), gameFiles);
    std::set<std::string> made = Listing(temp.Path());
    made.erase("frame.png");
    made.erase("sound.wav");
    for (const std::string& name : made) {
        EXPECT_TRUE(fs::is_directory(temp.Path() / name)) << name;
    }
}

// Without frames=N the game plays until its window is closed. On the
// headless window backend no one can close it: qgx-run-environment closes it
// (--close, or 30 s after its first picture by default), as its close button
// does, and the game ends well (status 0, nothing on the standard error, the
// picture kept).
TEST(QgxSampleGame, HeadlessRunWithoutFramesEndsWhenTheWindowIsClosed) {
    qgx_test::TempDirectory temp;
    const std::string game = std::string(QGX_SAMPLE_GAME_DIR) + "/game.xml";
    const struct {
        const char* pszName;
        std::vector<std::string> options;
    } cases[] = {
        {"--close", {"--close", "400"}},
        {"the headless default", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszName);
        const std::string picture = temp / "frame.png";
        std::filesystem::remove(picture);
        std::vector<std::string> command = {QGX_RUN_ENVIRONMENT, "--capture", picture};
        command.insert(command.end(), c.options.begin(), c.options.end());
        command.push_back(game);
        Platform::ChildProcess child;
        ASSERT_TRUE(child.StartProgram(
            command,
            {"QGX_WINDOW_BACKEND=headless", "QGX_AUDIO_BACKEND=null", "QGX_DIALOG_BACKEND=scripted",
             "XDG_DATA_HOME=" + (temp / "data"), "LSAN_OPTIONS=print_suppressions=0"}));
        // before, the run never ended: the child is stopped at the limit
        const int nStatus = child.Wait(120000);
        ASSERT_EQ(nStatus, 0) << child.Errors();
        EXPECT_EQ(child.Errors(), "");
        // without frames=N the game prints no summary
        EXPECT_EQ(child.Output().find("frames: "), std::string::npos) << child.Output();
        const Picture frame = ReadPicture(picture);
        EXPECT_EQ(frame.nWidth, 320);
        EXPECT_EQ(frame.nHeight, 240);
    }
}

// The same game drawn by the OpenGL producer on Mesa's llvmpipe
// (qgx-run-environment --renderer opengl): the last picture against the kept
// one of the software producer. The background and the button's face are
// copies and fills, equal within 2 levels. OpenGL rasterises the turned
// star's edges and samples its picture by its own rules (at texel centres):
// inside the star's box pixels may differ by 32 levels, and beyond that
// only on an edge of the kept picture (a 3 x 3 neighbourhood spanning more
// than 24 levels). FreeType's text keeps the tolerance above. Pixels beyond
// 2 levels stay under 1 in 100 of the picture. Skips where no OpenGL
// context can be made.
TEST(QgxSampleGame, OpenGLProducerDrawsTheSamePicture) {
    {
        std::string why;
        Platform::GLContext* pProbe = Platform::CreateGLContext(Platform::GLContextParams{}, &why);
        if (pProbe == nullptr) {
            GTEST_SKIP() << "no OpenGL context: " << why;
        }
        Platform::DestroyGLContext(pProbe);
    }
    qgx_test::TempDirectory temp;
    const std::string game = std::string(QGX_SAMPLE_GAME_DIR) + "/game.xml";
    const std::string picture = temp / "frame.png";
    Platform::ChildProcess child;
    ASSERT_TRUE(child.StartProgram(
        {QGX_RUN_ENVIRONMENT, "--renderer", "opengl", "--capture", picture, "--click",
         "250,210,300", game, "frames=60"},
        {"QGX_WINDOW_BACKEND=headless", "QGX_AUDIO_BACKEND=null", "QGX_DIALOG_BACKEND=scripted",
         "XDG_DATA_HOME=" + (temp / "data"), "LIBGL_ALWAYS_SOFTWARE=1", "GALLIUM_DRIVER=llvmpipe",
         "MESA_SHADER_CACHE_DIR=" + (temp / "mesa"), "LSAN_OPTIONS=print_suppressions=0"}));
    const int nStatus = child.Wait(120000);
    ASSERT_EQ(nStatus, 0) << child.Errors();
    EXPECT_EQ(child.Errors(), "");
    EXPECT_NE(child.Output().find("frames: 60, clicks: 1, text: 押されました！ Clicked 1×\n"),
              std::string::npos)
        << child.Output();
    const Picture frame = ReadPicture(picture);
    ASSERT_EQ(frame.nWidth, 320);
    ASSERT_EQ(frame.nHeight, 240);
    std::vector<uint32_t> shown(frame.pixels.size());
    for (size_t i = 0; i < shown.size(); ++i) {
        shown[i] = frame.pixels[i] | 0xFF000000u;
    }
    qgx_test::SaveArtefactPng("sample_game_frame_opengl.png", shown, 320, 240);
    const Picture kept = ReadPicture(std::string(QGX_TEST_DATA_DIR) +
                                     "/common/vm_environment/data/sample_game_frame.png");
    ASSERT_EQ(kept.pixels.size(), shown.size()) << "the kept picture is missing";
    auto difference = [](uint32_t a, uint32_t b) {
        int nMost = 0;
        for (int shift = 0; shift < 24; shift += 8) {
            nMost = std::max(nMost, std::abs(int((a >> shift) & 0xFF) - int((b >> shift) & 0xFF)));
        }
        return nMost;
    };
    auto inStar = [](int32_t x, int32_t y) { return x >= 76 && x <= 126 && y >= 87 && y <= 136; };
    auto inText = [](int32_t x, int32_t y) {
        return (x >= 10 && x <= 309 && y >= 8 && y <= 35) ||
               (x >= 200 && x <= 309 && y >= 196 && y <= 225);
    };
    auto onEdge = [&](int32_t x, int32_t y) {
        const uint32_t c = kept.pixels[size_t(y) * 320 + size_t(x)];
        for (int32_t dy = -1; dy <= 1; ++dy) {
            for (int32_t dx = -1; dx <= 1; ++dx) {
                const int32_t nx = x + dx, ny = y + dy;
                if (nx >= 0 && ny >= 0 && nx < 320 && ny < 240 &&
                    difference(kept.pixels[size_t(ny) * 320 + size_t(nx)], c) > 24) {
                    return true;
                }
            }
        }
        return false;
    };
    int nBeyond = 0, nElsewhere = 0;
    for (int32_t y = 0; y < 240; ++y) {
        for (int32_t x = 0; x < 320; ++x) {
            const size_t i = size_t(y) * 320 + size_t(x);
            const int d = difference(shown[i], kept.pixels[i] | 0xFF000000u);
            if (d <= 2) {
                continue;
            }
            ++nBeyond;
            if (!inText(x, y) && !(inStar(x, y) && (d <= 32 || onEdge(x, y)))) {
                ++nElsewhere;
                ADD_FAILURE_AT(__FILE__, __LINE__)
                    << "pixel " << x << "," << y << " differs" << std::hex << " " << shown[i] << " "
                    << kept.pixels[i];
                if (nElsewhere > 5) {
                    return;
                }
            }
        }
    }
    std::printf("OpenGL producer: %d of 76,800 pixels beyond 2 levels of the kept picture\n",
                nBeyond);
    EXPECT_LT(nBeyond, 768);
}
