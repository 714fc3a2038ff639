// The movie sprite over a scripted player that implements the media player
// interface and sends its notifications from a thread of its own: the view
// the player is told, the rectangle that follows the sprite, saving and
// loading, resuming on reset, closing while notifications are in flight, and
// the picture the sprite paints; and a looped movie on the real media player
// front end.
#include "common/sprite/mglx_sprite_movie.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/sprite/mglx_window_sprite.h"
#include "common/image/mgl_image.h"
#include "common/graphics/s3d/mgl_standard_render_context.h"
#include "common/system/s_file_interface.h"
#include "common/system/s_file_opener.h"
#include "common/system/s_test_memory_file.h"
#include "common/media/audio/audio_test_support.h"
#include "common/media/audio/mgl_sound_player.h"
#include "common/media/graph/media_test_support.h"
#include "support/artefact_png.h"
#include "support/temp_directory.h"

namespace MirelGL {
namespace {

// What the scripted players of a test did.
struct MovieScript {
    // The player takes this lock when it appends to the log or the view lists, since a
    // notification thread may be doing so while the test thread runs. Tests index the lists
    // without it, which holds only while no frame thread is running, for instance after WaitFrames
    // has joined it.
    std::mutex mutex;
    std::vector<std::string> log;
    // One SetVideoView call adds one entry to each of views, viewWindows and viewFlags, so the
    // same index in the three describes the same call.
    std::vector<MGLVideoRect> views;
    std::vector<MGLAbstractWindow*> viewWindows;
    std::vector<int64_t> viewFlags;
    // Counted over all players that share the script, clones and reopened movies included.
    std::atomic<int> destroyed{0};
    // Each player overwrites this as it is destroyed, so it speaks for the latest one only.
    std::atomic<bool> listenerClearedAtDestruction{true};
    // The play state belongs to the script and not to a player. A test can therefore pretend that
    // a movie is playing or paused without calling Play or Pause, and a clone reports the same
    // state as its original.
    bool playing = false, paused = false;
    int64_t position = 0;
    // Unequal values in slots 0, 1 and 7 reveal a swapped or dropped channel. They are exact
    // binary fractions, so the log text is exact too, such as 0.500000.
    float volumes[8] = {0.5f, 0.25f, 1, 1, 1, 1, 1, 0.125f};
    // Returned by Open as it is; a nonzero value plays the part of a movie that cannot be opened.
    intptr_t openResult = 0;
    bool openedThroughOpener = false;
    SSystem::SString openedPath;

    void Add(const std::string& s) {
        std::lock_guard<std::mutex> lock(mutex);
        log.push_back(s);
    }
    size_t ViewCount() {
        std::lock_guard<std::mutex> lock(mutex);
        return views.size();
    }
};

// The player maker is a plain function without arguments, so the script of the running test
// reaches it through this pointer.
MovieScript* g_pMovieScript = nullptr;

// Stands in for the real player: calls the tests care about are written to the shared MovieScript,
// queries are answered from it or with constants, and SendFrames plays the part of the decoding
// thread. Nothing advances by itself, so a test decides when a frame or the end arrives.
class ScriptedMoviePlayer : public MGLMediaPlayerInterface {
public:
    explicit ScriptedMoviePlayer(MovieScript* pScript) : m_pScript(pScript) {
        m_picture.CreateImage(64, 48, formatARGB, 32, 0, 1, 0);
        MGLImageBufferInfo info;
        auto* p = static_cast<uint8_t*>(m_picture.LockBuffer(&info, lockWrite, nullptr));
        for (int32_t y = 0; y < info.height; ++y) {
            // Lines are found by the pitch in bytes, not by width times four, because a line in
            // the buffer may be longer than its pixels.
            auto* row = reinterpret_cast<uint32_t*>(p + static_cast<ptrdiff_t>(y) * info.pitchLine);
            for (int32_t x = 0; x < info.width; ++x) {
                // Green on the left half and yellow on the right, so a picture painted at the
                // wrong column shows up as the wrong colour.
                row[x] = x < 32 ? 0xFF00C000u : 0xFFC0C000u;
            }
        }
        m_picture.UnlockBuffer(lockWrite);
    }
    ~ScriptedMoviePlayer() override {
        // The listener is looked at before the thread is joined, so the script learns whether the
        // owner had detached it by the time of deletion. The join must follow before any member
        // goes away, because the thread uses this object, and destroying a joinable std::thread
        // ends the program.
        m_pScript->listenerClearedAtDestruction = m_pListener.load() == nullptr;
        StopFrames();
        ++m_pScript->destroyed;
    }

    intptr_t Open(const char16_t* pwszPath, uint64_t, SSystem::SFileOpener* pOpener) override {
        m_pScript->openedPath = SSystem::SString(pwszPath);
        m_pScript->openedThroughOpener = pOpener != nullptr;
        // The opener is really used here, so it has to be usable during Open. The file it returns
        // belongs to the caller and is deleted at once, as only the fact of the opening matters.
        if (pOpener != nullptr) {
            delete pOpener->NewOpen(pwszPath, SSystem::SFILE_OPEN_READ);
        }
        m_pScript->Add("open");
        return m_pScript->openResult;
    }
    intptr_t Open(SSystem::SFileInterface*, bool, uint64_t) override { return 1; }
    MGLAudioPlayerInterface* ClonePlayer() override {
        m_pScript->Add("clone");
        // The clone shares the script but starts with no listener and no thread; whoever asked for
        // it has to register its own listener.
        return new ScriptedMoviePlayer(m_pScript);
    }
    intptr_t Close() override { return 0; }
    intptr_t Play(uint64_t nFlags) override {
        m_pScript->Add("play " + std::to_string(nFlags));
        m_pScript->playing = true;
        return 0;
    }
    intptr_t Stop() override {
        m_pScript->playing = false;
        return 0;
    }
    intptr_t SetLoop(bool bLoop, int64_t nStart, int64_t nEnd) override {
        m_pScript->Add("loop " + std::to_string(bLoop) + " " + std::to_string(nStart) + " " +
                       std::to_string(nEnd));
        return 0;
    }
    intptr_t Pause() override {
        m_pScript->Add("pause");
        m_pScript->paused = true;
        return 0;
    }
    intptr_t Restart() override { return 0; }
    intptr_t GetVolume(float* p, uint32_t n) override {
        // At most the eight scripted channels are filled; entries beyond them stay as the caller
        // left them.
        for (uint32_t i = 0; i < n && i < 8; ++i) {
            p[i] = m_pScript->volumes[i];
        }
        return 0;
    }
    intptr_t SetVolume(const float* p, uint32_t n) override {
        std::string s = "volume";
        // All n values are logged, so the text also shows how many channels the caller passed.
        for (uint32_t i = 0; i < n; ++i) {
            s += " " + std::to_string(p[i]);
        }
        m_pScript->Add(s);
        return 0;
    }
    bool IsPlaying() override { return m_pScript->playing; }
    bool IsPaused() override { return m_pScript->paused; }
    uint32_t GetSampleFrequency() override { return 1000; }
    int64_t GetTotalLength() override { return 4000; }
    int64_t GetPosition() override { return m_pScript->position; }
    void SeekPosition(int64_t n) override { m_pScript->Add("seek " + std::to_string(n)); }
    intptr_t GetVideoSize(MGLVideoSize& size) override {
        size = MGLVideoSize{64, 48};
        return 0;
    }
    intptr_t SetVideoView(MGLAbstractWindow* pWindow, const MGLVideoRect& rect,
                          int64_t nParam) override {
        // The lock is needed because a view can be set from inside OnFrameReady, on the player's
        // thread, as well as from PlayMovie on the test thread.
        std::lock_guard<std::mutex> lock(m_pScript->mutex);
        m_pScript->views.push_back(rect);
        m_pScript->viewWindows.push_back(pWindow);
        m_pScript->viewFlags.push_back(nParam);
        return 0;
    }
    intptr_t DrawVideo(MGLPaintContextInterface* pContext, const MGLVideoRect& rect,
                       int32_t nParam1, int32_t) override {
        MGLPaintParam param{};
        param.nFlags = static_cast<uint32_t>(nParam1);
        // Only the corner of the rectangle is used: the picture is drawn at its own size of 64 x
        // 48, which equals the size GetVideoSize reports, and the first parameter goes on as the
        // paint flags.
        param.ptPaint = MGLPoint{rect.x, rect.y};
        return pContext->DrawImage(param, &m_picture, nullptr);
    }
    MGLMediaPlayerFrameNotification* SetNotificationListener(
        MGLMediaPlayerFrameNotification* pListener) override {
        // The swap is atomic but does not wait: a thread that loaded the old pointer just before
        // may still be calling it. Waiting for such a call is left to the owner of the listener.
        return m_pListener.exchange(pListener);
    }

    // Sends n frame notifications (and the end, when asked) from a thread of
    // the player's own; every notification reads the listener anew.
    void SendFrames(int n, bool bEnd) {
        // Any earlier thread is joined first, because assigning to a joinable std::thread ends the
        // program. The stop flag may be cleared only after that join, or the old loop would run
        // on.
        StopFrames();
        m_bStop = false;
        m_thread = std::thread([this, n, bEnd] {
            // A negative n keeps sending until StopFrames sets the flag.
            for (int i = 0; (n < 0 || i < n) && !m_bStop; ++i) {
                if (MGLMediaPlayerFrameNotification* p = m_pListener.load()) {
                    p->OnFrameReady(this);
                }
                // Counts loop turns, with or without a listener, and is not reset by a second
                // SendFrames on the same player.
                ++m_nSent;
            }
            // The end is sent even when the frames were cut short by the stop flag.
            if (bEnd) {
                if (MGLMediaPlayerFrameNotification* p = m_pListener.load()) {
                    p->OnPlaybackEnd(this);
                }
            }
        });
    }
    // May be called again, or without a thread, thanks to the joinable test. It must not be called
    // from the frame thread itself, which cannot join itself.
    void StopFrames() {
        m_bStop = true;
        if (m_thread.joinable()) {
            m_thread.join();
        }
    }
    // Lets the frames run out instead of stopping them, so everything asked for has been delivered
    // on return. After SendFrames with a negative count it would wait forever.
    void WaitFrames() {
        if (m_thread.joinable()) {
            m_thread.join();
        }
    }
    int Sent() const { return m_nSent.load(); }

private:
    // Not owned; the script must outlive the player, whose destructor still writes to it. The
    // fixture holds it, and sprites local to a test body are gone before the fixture is.
    MovieScript* m_pScript;
    MGLImage m_picture;
    // Atomic because the owner swaps it while the frame thread reads it.
    std::atomic<MGLMediaPlayerFrameNotification*> m_pListener{nullptr};
    std::thread m_thread;
    std::atomic<bool> m_bStop{false};
    std::atomic<int> m_nSent{0};
};

MGLMediaPlayerInterface* NewScriptedMoviePlayer() {
    return new ScriptedMoviePlayer(g_pMovieScript);
}

// Installs the scripted players for one test.
class MGLSpriteMovieTest : public testing::Test {
protected:
    // The script pointer is set before the maker is installed, so no player can be made without a
    // script. TearDown undoes the two in reverse order.
    void SetUp() override {
        g_pMovieScript = &m_script;
        m_pfnPrevious = MGLSpriteMovie::SetPlayerMaker(&NewScriptedMoviePlayer);
    }
    void TearDown() override {
        MGLSpriteMovie::SetPlayerMaker(m_pfnPrevious);
        g_pMovieScript = nullptr;
    }
    static ScriptedMoviePlayer* PlayerOf(MGLSpriteMovie& movie) {
        // The unchecked cast is right only while the scripted maker is installed; a sprite without
        // a movie gives null.
        return static_cast<ScriptedMoviePlayer*>(movie.GetPlayer());
    }

    MovieScript m_script;
    MGLSpriteMovie::PlayerMaker m_pfnPrevious = nullptr;
};

using MovieMemoryFile = s_test::MemoryFile;

// ------------------------------------------------------------ view

TEST_F(MGLSpriteMovieTest, ViewWindowAndFlags) {
    MGLSprite parent;
    parent.SetPosition(100, 0);
    MGLSpriteMovie movie;
    movie.SetPosition(10, 20);
    parent.AddChild(&movie);
    EXPECT_EQ(movie.PlayMovie(0), 1);  // no movie yet
    ASSERT_EQ(movie.OpenMovie(SSystem::SString(u"intro.mov")), 0);
    EXPECT_EQ(movie.GetMovieSize().w, 64);
    EXPECT_EQ(movie.PlayMovie(0), 0);
    // No window sprite above: a null window; drawn through the paint.
    ASSERT_EQ(m_script.ViewCount(), 1u);
    EXPECT_EQ(m_script.viewWindows[0], nullptr);
    EXPECT_EQ(m_script.viewFlags[0], 2);
    // The view is in window coordinates: the parent's 100 plus the sprite's own 10.
    EXPECT_EQ(m_script.views[0].x, 110);
    EXPECT_EQ(m_script.views[0].y, 20);
    EXPECT_EQ(m_script.views[0].w, 64);
    EXPECT_EQ(m_script.views[0].h, 48);
    EXPECT_EQ(movie.PlayMovie(MGLSpriteMovie::playDrawDirect), 0);
    // PlayMovie reports the view again even though the rectangle is the same. The flag turns from
    // 2, painted by the sprite, to 0, drawn by the player itself.
    EXPECT_EQ(m_script.viewFlags[1], 0);
    EXPECT_TRUE(movie.IsDrawDirect());

    // Under a window sprite: its window part.
    MGLWindowSprite window;
    window.AddChild(&parent);
    EXPECT_EQ(movie.PlayMovie(0), 0);
    EXPECT_EQ(m_script.viewWindows[2], window.GetWindowPart());
    EXPECT_EQ(movie.GetWindowSprite(), &window);
    // The tree is taken apart by hand because the locals are destroyed in reverse order, the
    // window first; no sprite should still be linked to one that is gone.
    movie.CloseMovie();
    window.RemoveChild(&parent);
    parent.RemoveChild(&movie);
}

TEST_F(MGLSpriteMovieTest, ViewFollowsTheSpriteAtTheNextFrame) {
    MGLWindowSprite window;
    MGLSpriteMovie movie;
    movie.SetPosition(5, 6);
    window.AddChild(&movie);
    ASSERT_EQ(movie.OpenMovie(SSystem::SString(u"intro.mov")), 0);
    ASSERT_EQ(movie.PlayMovie(0), 0);
    ASSERT_EQ(m_script.ViewCount(), 1u);
    // An unchanged rectangle keeps the view.
    PlayerOf(movie)->SendFrames(3, false);
    PlayerOf(movie)->WaitFrames();
    EXPECT_EQ(m_script.ViewCount(), 1u);
    // A moved sprite gives a new view at the next frame; the end sets the flag.
    movie.SetPosition(40, 30);
    EXPECT_FALSE(movie.HasEndedOfDuration());
    // One frame, which carries the new rectangle to the player, and then the end, which sets the
    // flag.
    PlayerOf(movie)->SendFrames(1, true);
    PlayerOf(movie)->WaitFrames();
    ASSERT_EQ(m_script.ViewCount(), 2u);
    EXPECT_EQ(m_script.views[1].x, 40);
    EXPECT_EQ(m_script.views[1].y, 30);
    EXPECT_TRUE(movie.HasEndedOfDuration());
    movie.ResetEndOfDuration();
    EXPECT_FALSE(movie.HasEndedOfDuration());
    window.RemoveChild(&movie);
}

TEST_F(MGLSpriteMovieTest, OpenFailureAndCloseLeaveNoMovie) {
    MGLSpriteMovie movie;
    MGLImage image;
    image.CreateImage(8, 4, formatARGB, 32, 0, 1, 0);
    movie.SetImage(&image);
    m_script.openResult = 7;
    // The player's own result is handed through, and the player made for the attempt is deleted,
    // so destroyed becomes 1.
    EXPECT_EQ(movie.OpenMovie(SSystem::SString(u"missing.mov")), 7);
    EXPECT_EQ(movie.GetPlayer(), nullptr);
    EXPECT_EQ(m_script.destroyed.load(), 1);
    m_script.openResult = 0;
    ASSERT_EQ(movie.OpenMovie(SSystem::SString(u"intro.mov")), 0);
    MGLBoundRect r;
    ASSERT_TRUE(movie.GetBounds(&r));
    // Bounds are inclusive: a movie 64 wide reaches from 0 to 63. While it is open its size takes
    // precedence over the 8 x 4 image.
    EXPECT_EQ(r.right, 63);
    EXPECT_EQ(r.bottom, 47);
    EXPECT_EQ(movie.SetMovieLoop(true, 1, 2), 0);
    movie.CloseMovie();
    EXPECT_EQ(movie.GetMovieSize().w, 0);
    EXPECT_EQ(movie.GetMovieSize().h, 0);
    EXPECT_FALSE(movie.IsLoop());
    EXPECT_TRUE(movie.GetPath().IsEmpty());
    // The bounds fall back to the sprite's own image.
    ASSERT_TRUE(movie.GetBounds(&r));
    EXPECT_EQ(r.right, 7);
    EXPECT_EQ(r.bottom, 3);
    // Operations that need a player.
    EXPECT_EQ(movie.SetMovieLoop(true, 1, 2), 1);
    EXPECT_EQ(movie.PauseMovie(), 1);
    EXPECT_FALSE(movie.IsMoviePlaying());
    EXPECT_EQ(movie.GetMovieLength(), 0);
}

// ------------------------------------------------------------ notifications

TEST_F(MGLSpriteMovieTest, ClosingWaitsForNotificationsInFlight) {
    // Both are on the heap so that the test can choose when the sprite is deleted, with frames
    // still arriving.
    auto* pWindow = new MGLWindowSprite();
    auto* pMovie = new MGLSpriteMovie();
    pWindow->AddChild(pMovie);
    ASSERT_EQ(pMovie->OpenMovie(SSystem::SString(u"intro.mov")), 0);
    ASSERT_EQ(pMovie->PlayMovie(0), 0);
    ScriptedMoviePlayer* pPlayer = PlayerOf(*pMovie);
    pPlayer->SendFrames(-1, false);  // frames until the player is deleted
    // Twenty turns make sure that the thread is well under way, so closing meets a running stream
    // of notifications and not one yet to start.
    while (pPlayer->Sent() < 20) {
        std::this_thread::yield();
    }
    // The closing thread holds the tree's lock (as the UI thread does): a
    // notification waiting for it gives up, and the player loses its
    // listener before it is deleted.
    ASSERT_EQ(pWindow->GetSpritePart()->Lock(-1), 0u);
    pMovie->CloseMovie();
    pWindow->GetSpritePart()->Unlock();
    EXPECT_EQ(m_script.destroyed.load(), 1);
    EXPECT_TRUE(m_script.listenerClearedAtDestruction.load());
    // The same while the sprite itself is destroyed.
    ASSERT_EQ(pMovie->OpenMovie(SSystem::SString(u"intro.mov")), 0);
    PlayerOf(*pMovie)->SendFrames(-1, false);
    while (PlayerOf(*pMovie)->Sent() < 20) {
        std::this_thread::yield();
    }
    pWindow->RemoveChild(pMovie);
    delete pMovie;
    EXPECT_EQ(m_script.destroyed.load(), 2);
    EXPECT_TRUE(m_script.listenerClearedAtDestruction.load());
    delete pWindow;
}

// ------------------------------------------------------------ saving

std::vector<uint8_t> MovieSavedTail(MGLSpriteMovie& movie) {
    // Gives only the bytes the movie sprite adds: the whole record with the length of the base
    // sprite's record cut off its front. This relies on the base part being written first. The
    // qualified call avoids virtual dispatch, which would write the whole record again.
    MovieMemoryFile whole, body;
    EXPECT_EQ(movie.Save(&whole), 0);
    EXPECT_EQ(static_cast<MGLSprite&>(movie).MGLSprite::Save(&body), 0);
    return std::vector<uint8_t>(whole.m_bytes.begin() + body.m_bytes.size(), whole.m_bytes.end());
}

void MovieAppendWord(std::vector<uint8_t>& v, uint32_t n) {
    for (int i = 0; i < 4; ++i) {
        // Lowest byte first: 0x3F800000 becomes 00 00 80 3F.
        v.push_back(static_cast<uint8_t>(n >> (8 * i)));
    }
}

TEST_F(MGLSpriteMovieTest, SaveWithoutAMovieWritesTheDefaults) {
    MGLSpriteMovie movie;
    std::vector<uint8_t> expected;
    MovieAppendWord(expected, 0);  // empty path
    MovieAppendWord(expected, 0);  // flags
    MovieAppendWord(expected, 1);  // line mask
    // The position is a 64-bit value and takes two words, as do each of the two loop ends below.
    // The whole tail is 5 + 8 + 4 = 17 words, or 68 bytes.
    MovieAppendWord(expected, 0);  // position
    MovieAppendWord(expected, 0);
    for (int i = 0; i < 8; ++i) {
        MovieAppendWord(expected, 0x3F800000u);  // 1.0
    }
    for (int i = 0; i < 4; ++i) {
        MovieAppendWord(expected, 0);  // loop range
    }
    EXPECT_EQ(MovieSavedTail(movie), expected);
}

TEST_F(MGLSpriteMovieTest, LoadedPlayingPausedMovieResumesOnReset) {
    MovieMemoryFile file;
    {
        MGLSpriteMovie movie;
        ASSERT_EQ(movie.OpenMovie(SSystem::SString(u"clip.mov")), 0);
        ASSERT_EQ(movie.SetMovieLoop(true, 10, 20), 0);
        // Set straight in the script, as Save asks the player for its state and position.
        m_script.playing = true;
        m_script.paused = true;
        m_script.position = 1234;
        ASSERT_EQ(movie.Save(&file), 0);
        movie.CloseMovie();
    }
    m_script.log.clear();
    // Cleared so that the saved flags checked below can only come from the record, not from what
    // the script still says.
    m_script.playing = m_script.paused = false;
    m_script.openedThroughOpener = false;
    // A record that ends early is refused.
    MovieMemoryFile shortFile;
    // Three bytes less cuts into the last word of the loop range, so even a nearly complete record
    // has to be refused.
    shortFile.m_bytes.assign(file.m_bytes.begin(), file.m_bytes.end() - 3);
    MGLSpriteMovie broken;
    EXPECT_EQ(broken.Load(&shortFile), 1);
    EXPECT_EQ(broken.GetPlayer(), nullptr);

    MGLSpriteMovie loaded;
    // Load reads from the file's current position, so it is put back to the start before each
    // load.
    file.m_nPos = 0;
    ASSERT_EQ(loaded.Load(&file), 0);
    ASSERT_NE(loaded.GetPlayer(), nullptr);
    EXPECT_EQ(loaded.GetPath(), SSystem::SString(u"clip.mov"));
    // The path is opened through the environment's file namespace.
    EXPECT_TRUE(m_script.openedThroughOpener);
    EXPECT_TRUE(loaded.IsSavedPlaying());
    EXPECT_TRUE(loaded.IsSavedPaused());
    EXPECT_TRUE(loaded.IsLoop());
    // Loading opens the movie and restores loop, volume and position, but does not start it; there
    // is no play entry until Reset.
    EXPECT_EQ(m_script.log,
              (std::vector<std::string>{"open", "loop 1 10 20",
                                        "volume 0.500000 0.250000 1.000000 1.000000 1.000000 "
                                        "1.000000 1.000000 0.125000",
                                        "seek 1234"}));
    m_script.log.clear();
    EXPECT_EQ(loaded.Reset(), 0);
    // Play comes before pause, so the movie is brought back in a paused state and not merely left
    // unstarted.
    EXPECT_EQ(m_script.log, (std::vector<std::string>{"play 0", "pause"}));
    EXPECT_EQ(m_script.viewFlags.back(), 2);

    // A record whose movie cannot be opened loads without a movie.
    m_script.openResult = 1;
    MGLSpriteMovie missing;
    file.m_nPos = 0;
    // Unlike the shortened record, a movie that cannot be opened is no load error. The saved
    // playing flag is dropped with it, so Reset has nothing to resume.
    EXPECT_EQ(missing.Load(&file), 0);
    EXPECT_EQ(missing.GetPlayer(), nullptr);
    EXPECT_FALSE(missing.IsSavedPlaying());
    m_script.log.clear();
    EXPECT_EQ(missing.Reset(), 0);
    EXPECT_TRUE(m_script.log.empty());
}

TEST_F(MGLSpriteMovieTest, DuplicateClonesThePlayerAndItsState) {
    MGLSpriteMovie movie;
    ASSERT_EQ(movie.OpenMovie(SSystem::SString(u"clip.mov")), 0);
    ASSERT_EQ(movie.SetMovieLoop(true, 3, 9), 0);
    ASSERT_EQ(movie.PlayMovie(MGLSpriteMovie::playDrawDirect), 0);
    m_script.position = 77;
    m_script.paused = true;
    m_script.log.clear();
    MGLObject* pCopy = movie.Duplicate();
    auto* pMovie = vslDynamicCast<MGLSpriteMovie>(pCopy);
    ASSERT_NE(pMovie, nullptr);
    ASSERT_NE(pMovie->GetPlayer(), nullptr);
    EXPECT_NE(pMovie->GetPlayer(), movie.GetPlayer());
    EXPECT_EQ(pMovie->GetPath(), SSystem::SString(u"clip.mov"));
    EXPECT_EQ(pMovie->GetMovieSize().w, 64);
    // There is no open entry, since the copy's player comes from ClonePlayer. The loop, position,
    // direct drawing flag and pause are then carried over one by one, with the pause after the
    // play it applies to.
    EXPECT_EQ(m_script.log,
              (std::vector<std::string>{"clone", "loop 1 3 9", "seek 77", "play 1", "pause"}));
    // The copy hears its own player.
    PlayerOf(*pMovie)->SendFrames(0, true);
    PlayerOf(*pMovie)->WaitFrames();
    EXPECT_TRUE(pMovie->HasEndedOfDuration());
    delete pCopy;
}

// ------------------------------------------------------------ painting

TEST_F(MGLSpriteMovieTest, PaintsThePlayersPictureWhereTheSpriteIs) {
    MGLWindowSprite window;
    MGLSpriteMovie movie;
    movie.SetPosition(20, 10);
    window.AddChild(&movie);
    ASSERT_EQ(movie.OpenMovie(SSystem::SString(u"clip.mov")), 0);
    MGLStandardRenderContext renderer;
    MGLImage target;
    target.CreateImage(120, 80, formatARGB, 32, 0, 1, 0);
    ASSERT_EQ(renderer.AttachTargetImage(&target, nullptr, nullptr), 0);
    renderer.SelectParallaxView(-1);
    // The inner static_cast picks the interface part of the renderer and adjusts the address if
    // needed; reinterpret_cast alone would pass on the address of the whole object.
    window.m_spiPaint.Paint(&window, reinterpret_cast<MGLRenderContext*>(
                                         static_cast<S3DRenderContextInterface*>(&renderer)));
    // Drawing is finished and the image detached before its buffer is locked for reading.
    renderer.Finish();
    renderer.DetachTargetImage();
    MGLImageBufferInfo info;
    auto* p = static_cast<uint8_t*>(target.LockBuffer(&info, lockRead, nullptr));
    ASSERT_NE(p, nullptr);
    std::vector<uint32_t> pixels;
    for (int32_t y = 0; y < info.height; ++y) {
        auto* row = reinterpret_cast<uint32_t*>(p + static_cast<ptrdiff_t>(y) * info.pitchLine);
        // Rows are copied without their padding, so a pixel is found at y * 120 + x.
        pixels.insert(pixels.end(), row, row + info.width);
    }
    target.UnlockBuffer(lockRead);
    auto at = [&](int x, int y) { return pixels[size_t(y) * 120 + x] & 0xFFFFFFu; };
    // The sprite at (20, 10) covers columns 20 to 83 and rows 10 to 57. This point is picture
    // pixel (5, 5), in the green half; (60, 50) is (40, 40), in the yellow half. The others test
    // the edges: (83, 57) is the last pixel inside, while columns 19 and 84 and row 58 lie just
    // outside.
    EXPECT_EQ(at(25, 15), 0x00C000u);
    EXPECT_EQ(at(60, 50), 0xC0C000u);
    EXPECT_EQ(at(19, 15), 0u);
    EXPECT_EQ(at(84, 15), 0u);
    EXPECT_EQ(at(83, 57), 0xC0C000u);
    EXPECT_EQ(at(83, 58), 0u);
    for (uint32_t& v : pixels) {
        // Alpha is not part of the checks; it is made opaque so that the saved picture shows the
        // colours alone.
        v |= 0xFF000000u;
    }
    qgx_test::SaveArtefactPng("mglx_sprite_movie_scripted.png", pixels, 120, 80);
    window.RemoveChild(&movie);
}

// A movie sprite on the real media player front end (a movie made by
// ffmpeg, the graph's sound on the null sink's manual clock): with
// setMovieLoop(true) and with the loop end at the movie's length, the
// position sampled every 10 ms of sound runs through the whole movie in the
// second and third passes too.
TEST(MGLSpriteMovieLoop, LoopedMovieRunsThroughEveryPass) {
    if (!qgx_test::HaveMediaTools()) {
        GTEST_SKIP() << "sox, ffmpeg or the media codec module is missing";
    }
    qgx_test::TempDirectory dir;
    const std::string path = dir / "loop.avi";
    ASSERT_TRUE(qgx_test::MakeMovie(path, 1.0, "mpeg4"));
    qgx_test::ManualAudio audio;
    audio.Open(qgx_test::PCMFormat(44100, 2, 16));
    ASSERT_EQ(MGLDirectSoundPlayer::InitializeDirectSound({0, 44100, 2, 16}), 0);
    for (const int64_t nEnd : {int64_t(-1), int64_t(1000)}) {
        SCOPED_TRACE(testing::Message() << "loop end " << nEnd);
        MGLSpriteMovie movie;
        ASSERT_EQ(movie.OpenMovie(SSystem::SString(path.c_str())), 0);
        ASSERT_EQ(movie.SetMovieLoop(true, -1, nEnd), 0);
        ASSERT_EQ(movie.PlayMovie(0), 0);
        // The highest position of each pass; a pass ends where the position
        // falls back by more than half the movie.
        std::vector<int64_t> highest{0};
        int64_t nLast = 0;
        // At most 600 steps of 441 samples at 44100 Hz, which is 6 seconds of sound, so a movie
        // that stops looping cannot hang the test. It ends sooner when a fourth pass begins.
        for (int i = 0; i < 600 && highest.size() < 4; ++i) {
            const int64_t n = movie.GetMoviePosition();
            // A fall from 980 to 10 starts a new pass, as 510 < 980; a small step back, from 300
            // to 290, does not.
            if (n + 500 < nLast) {
                highest.push_back(0);
            }
            highest.back() = std::max(highest.back(), n);
            nLast = n;
            audio.Advance(441);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        EXPECT_TRUE(movie.IsMoviePlaying());
        EXPECT_EQ(movie.StopMovie(), 0);
        movie.CloseMovie();
        // Three entries mean that the movie has wrapped at least twice.
        ASSERT_GE(highest.size(), 3u);
        // The last pass is left out, as sampling may have stopped in the middle of it.
        for (size_t i = 0; i + 1 < highest.size(); ++i) {
            // The margin of 100 below the length of 1000 allows for the position being sampled in
            // steps, so the very end is seldom seen.
            EXPECT_GE(highest[i], 900) << "pass " << i;
        }
    }
}

}  // namespace
}  // namespace MirelGL
