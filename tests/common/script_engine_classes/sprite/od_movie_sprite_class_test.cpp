// "MovieSprite": a sprite without a movie as scripts run through
// ondrel_run_engine, and the player methods over a recording player that the
// sprite makes in the test process.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "common/media/audio/mgl_media_player_interface.h"
#include "common/script_classes/script_class_test_support.h"
#include "common/script_classes/system/script_machine_support.h"
#include "common/script_engine_classes/od_script_engine_class_library.h"
#include "common/sprite/mglx_sprite_movie.h"
#include "common/media/movie/mgl_image_decoder.h"
#include "support/movie_writer.h"
#include "support/temp_directory.h"

namespace {

using MirelGL::MGLAudioPlayerInterface;
using MirelGL::MGLMediaPlayerFrameNotification;

// Where the recording players write. The maker given to the sprite captures nothing, so the
// players it makes reach the test's list through this pointer. It is null outside that test.
std::vector<std::string>* g_pMovieCalls = nullptr;

// Adds one line to the list in calling order, or drops it when no test is listening.
void MovieCall(const std::string& text) {
    if (g_pMovieCalls != nullptr) {
        g_pMovieCalls->push_back(text);
    }
}

// A player that opens anything and records what it is asked.
class RecordingMoviePlayer : public MirelGL::MGLMediaPlayerInterface {
public:
    // The name is not looked at, so the test can open "any.kve" without writing such a file.
    intptr_t Open(const char16_t*, uint64_t, SSystem::SFileOpener*) override { return 0; }
    intptr_t Open(SSystem::SFileInterface*, bool, uint64_t) override { return 1; }
    // A clone begins without a listener, and it records into the same list as the player it came
    // from.
    MGLAudioPlayerInterface* ClonePlayer() override { return new RecordingMoviePlayer; }
    intptr_t Close() override { return 0; }
    // Among the player's methods only play, loop, volume and seek are recorded. Stop, Pause,
    // Restart and Close stay silent, so the list does not depend on how often the sprite calls
    // them while it is closed or destroyed.
    intptr_t Play(uint64_t nFlags) override {
        MovieCall("play " + std::to_string(nFlags));
        return 0;
    }
    intptr_t Stop() override { return 0; }
    intptr_t SetLoop(bool bLoop, int64_t nStart, int64_t nEnd) override {
        MovieCall("loop " + std::to_string(bLoop) + " " + std::to_string(nStart) + " " +
                  std::to_string(nEnd));
        return 0;
    }
    intptr_t Pause() override { return 0; }
    intptr_t Restart() override { return 0; }
    // Writes n floats, as asked, so the caller must already have cut n down to the room it has.
    // The recorded count shows whether it did.
    intptr_t GetVolume(float* p, uint32_t n) override {
        MovieCall("get " + std::to_string(n));
        for (uint32_t i = 0; i < n; ++i) {
            // Gives 0.25, 0.5, 0.75 and so on, a different value for each channel, so a shifted or
            // swapped one would show.
            p[i] = 0.25f * static_cast<float>(i + 1);
        }
        return 0;
    }
    intptr_t SetVolume(const float* p, uint32_t n) override {
        std::string s = "set";
        for (uint32_t i = 0; i < n; ++i) {
            // Recorded as whole percentages. 0.5 and 0.75 are exact in binary, so cutting off the
            // fraction gives 50 and 75 without a rounding error.
            s += " " + std::to_string(static_cast<int>(p[i] * 100));
        }
        MovieCall(s);
        return 0;
    }
    // Does not depend on Play having been called. The script's isMoviePlaying therefore shows that
    // the question reaches the player, not that playing works.
    bool IsPlaying() override { return true; }
    bool IsPaused() override { return false; }
    // This and the length of 4000 are fixed numbers that the script must read back unchanged.
    uint32_t GetSampleFrequency() override { return 1000; }
    int64_t GetTotalLength() override { return 4000; }
    int64_t GetPosition() override { return 0; }
    void SeekPosition(int64_t n) override { MovieCall("seek " + std::to_string(n)); }
    // 64 x 48 is what the sprite reports while the movie is open. After closing, the script must
    // see 0 instead.
    intptr_t GetVideoSize(MirelGL::MGLVideoSize& size) override {
        size = MirelGL::MGLVideoSize{64, 48};
        return 0;
    }
    intptr_t SetVideoView(MirelGL::MGLAbstractWindow*, const MirelGL::MGLVideoRect&,
                          int64_t) override {
        return 0;
    }
    intptr_t DrawVideo(MirelGL::MGLPaintContextInterface*, const MirelGL::MGLVideoRect&, int32_t,
                       int32_t) override {
        return 0;
    }
    // Hands back the listener it replaces, so that a caller can put it back.
    MGLMediaPlayerFrameNotification* SetNotificationListener(
        MGLMediaPlayerFrameNotification* pListener) override {
        MGLMediaPlayerFrameNotification* pOld = m_pListener;
        m_pListener = pListener;
        return pOld;
    }
    MGLMediaPlayerFrameNotification* m_pListener = nullptr;
};

}  // namespace

// Without a movie the calls must be harmless: playing, stopping, looping and volume give false,
// the frequency, length and position give 0, and seeking or setting a volume line does nothing
// that a script notices. closeMovieFile still gives true with nothing open, while opening a file
// that isn't there gives false.
TEST(ODMovieSpriteScripts, WithoutMovie) {
    ScriptClassTest::RunScriptCases({
        {"a closed sprite: false, 0 or nothing, a 0 x 0 size, no ended flag",
         "MovieSprite m = new MovieSprite(); float[] v = new float[2];\n"
         "print(MovieSprite.playDrawDirect, m instanceof Sprite, m.playMovie(), m.stopMovie(),\n"
         "      m.pauseMovie(), m.restartMovie(), m.setMovieLoop(), m.isMoviePlaying());\n"
         "print(m.getVolume(v, 2), m.setVolume(v, 2), m.getVolume(null, 2), "
         "m.getMovieFrequency(),\n"
         "      m.getMovieLength(), m.getMoviePosition());\n"
         "Size s = m.getMovieSize(); print(s.w, s.h, m.hasEndedOfDuration());\n"
         "m.seekMovie(5); m.setVolumeLine(33); m.resetEndOfDuration();\n"
         "print(m.openMovieFile(\"$T/none.kve\"), m.closeMovieFile());\n",
         "1 true false false false false false false\nfalse false false 0 0 0\n0 0 false\n"
         "false true\n",
         ""},
    });
}

// The player methods over the recording player.
TEST(ODMovieSpriteClass, PlayerMethods) {
    // Declared outside the inner block, so it outlives the machine and the players that write to
    // it.
    std::vector<std::string> calls;
    g_pMovieCalls = &calls;
    // Replaces the maker for the whole process and keeps the old one, which is put back at the end
    // so that later tests get real players.
    auto pfnOld = MirelGL::MGLSpriteMovie::SetPlayerMaker(
        []() -> MirelGL::MGLMediaPlayerInterface* { return new RecordingMoviePlayer; });
    {
        // The engine classes are registered before the machine is built, since its script creates
        // a MovieSprite.
        Ondrel::odRegisterScriptEngineClasses();
        ScriptMachineTest::ScriptMachine machine(0x7F);
        // The array has 3 elements, and the counts asked for are 2, 0, 8 and 9. A null array gives
        // false without reaching the player, a count of 0 is passed on and leaves v[0] at 9, and
        // counts beyond the length are cut to 3.
        EXPECT_EQ(machine.Run("MovieSprite m = new MovieSprite();\n"
                              "emit(m.openMovieFile(\"any.kve\"), m.getMovieSize().w, "
                              "m.getMovieSize().h);\n"
                              "emit(m.setMovieLoop(), m.setMovieLoop(false, 10));\n"
                              "float[] v = new float[3]; v[0] = 9;\n"
                              "emit(m.getVolume(null, 2), m.getVolume(v, 0), v[0]);\n"
                              "emit(m.getVolume(v, 8), v[0], v[2]);\n"
                              "v[0] = 0.5; v[1] = 0.75;\n"
                              "emit(m.setVolume(v, 2), m.setVolume(v, 9), m.setVolume(null, 1));\n"
                              "emit(m.playMovie(MovieSprite.playDrawDirect), m.isMoviePlaying(),\n"
                              "     m.getMovieLength(), m.getMovieFrequency());\n"
                              "m.seekMovie(77); emit(m.closeMovieFile(), m.getMovieSize().w);\n"),
                  "");
        EXPECT_EQ(machine.Lines(), (std::vector<std::string>{
                                       "true 64 48", "true true", "false true 9", "true 0.25 0.75",
                                       "true true false", "true true 4000 1000", "true 0"}));
    }
    // The block above has ended, so the machine is gone before the list is compared. The omitted
    // loop arguments show up as 1, -1, -1. setVolume with 9 sends "50 75 75", its last value being
    // the 0.75 that getVolume wrote earlier. The two calls with null left no line.
    EXPECT_EQ(calls, (std::vector<std::string>{"loop 1 -1 -1", "loop 0 10 -1", "get 0", "get 3",
                                               "set 50 75", "set 50 75 75", "play 1", "seek 77"}));
    MirelGL::MGLSpriteMovie::SetPlayerMaker(pfnOld);
    // The list is about to go out of scope, so the pointer must not keep its address.
    g_pMovieCalls = nullptr;
}

// A short lossless movie of the engine's format, 10 pictures of 100 ms,
// played to its end in a MovieSprite under a headless WindowSprite.
TEST(ODMovieSpriteClass, PlaysAMovieToItsEnd) {
    // Must come before the script creates its window. The last argument, 0, keeps a backend
    // already chosen in the environment.
    setenv("QGX_WINDOW_BACKEND", "headless", 0);
    constexpr int32_t kW = 32, kH = 24, kFrames = 10;
    MovieWriter::MovieFile movie;
    // The last two numbers are the picture count and the total time, 10 x 100 = 1000 ms. They have
    // to match the records added below.
    movie.header = {0x00020100, 0, 10, uint32_t(kFrames), uint32_t(kFrames * 100)};
    movie.bImage = true;
    Orvix::MGL_IMAGE_INFO& info = movie.image;
    info.m_nVersion = Orvix::MGLImageDecoder::kLosslessVersion2;
    info.m_nTransformation = Orvix::MGL_IMAGE_LOSSLESS;
    info.m_nArchitecture = -4;
    info.m_nFormatType = 1;
    info.m_nBitsPerPixel = 24;
    info.m_nWidth = kW;
    // Stored negative, yet getMovieSize must report a height of 24.
    info.m_nHeight = -kH;
    info.m_nBlockSize = 2;
    // Made once the image information is complete, since the encoder works from it.
    MovieWriter::LosslessEncoder encoder(movie.image);
    for (int32_t i = 0; i < kFrames; ++i) {
        // One even shade per picture, 3 bytes for each of the 32 x 24 pixels, 2304 bytes in all.
        // The shades run from 0 to 180, which fits in a byte.
        MovieWriter::Bytes picture(size_t(kW) * kH * 3, static_cast<uint8_t>(i * 20));
        movie.records.push_back({"ImageFrm", encoder.EncodeFrame(picture.data(), {})});
    }
    const MovieWriter::Bytes file = MovieWriter::WriteMovieFile(movie);
    qgx_test::TempDirectory folder;
    const std::string path = folder / "short.kve";
    {
        // The inner block closes the stream, so the whole file is on disk before the script opens
        // it.
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
    }
    Ondrel::odRegisterScriptEngineClasses();
    // Declared after the folder and so destroyed before it: the movie is no longer in use when the
    // folder goes.
    ScriptMachineTest::ScriptMachine machine(0x7F);
    // The loop gives the window a turn and then sleeps 10 ms, for at most 2000 rounds. That is 20
    // seconds or more for a movie of one second, so a slow computer has time, and a flag that
    // never comes ends as a failed comparison, not as a hang.
    EXPECT_EQ(machine.Run("WindowSprite w = new WindowSprite(); w.createWindow(\"m\", 80, 60, 0);\n"
                          "MovieSprite m = new MovieSprite(); w.addChild(m);\n"
                          "emit(m.openMovieFile(\"" +
                          path +
                          "\"), m.getMovieSize().w, "
                          "m.getMovieSize().h, m.getMovieLength() > 0);\n"
                          "emit(m.playMovie(), m.hasEndedOfDuration());\n"
                          "for (int i = 0; i < 2000 && !m.hasEndedOfDuration(); i++) "
                          "{ w.processUserInput(1); Thread.sleep(10); }\n"
                          "emit(m.hasEndedOfDuration(), m.hasEndedOfDuration());\n"
                          "m.resetEndOfDuration(); emit(m.hasEndedOfDuration());\n"
                          "m.closeMovieFile(); w.detachChild(m); w.closeWindow();\n"),
              "");
    // The ended flag is false right after playMovie and true once the end is reached. Reading it
    // twice shows that a read does not clear it; resetEndOfDuration does.
    EXPECT_EQ(machine.Lines(),
              (std::vector<std::string>{"true 32 24 true", "true false", "true true", "false"}));
}
