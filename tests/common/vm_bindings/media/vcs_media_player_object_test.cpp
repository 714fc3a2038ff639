// The media player natives: an engine movie from the test-support writer
// played through the natives, its frames drawn into a VM paint context and
// its notifications reaching VM code in order; the audio player natives on
// a media player, its clone, the listener's save and restore, a wrapper
// released while the playback thread notifies it, and the view's window
// released, replaced or cleared while the movie plays.
#include "common/vm_bindings/media/vcs_media_player_object.h"

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "common/graphics/window/mgl_abstract_window.h"
#include "common/image/paint/mgl_paint_parameter_context.h"
#include "common/media/movie/mgl_kve_media_player.h"
#include "common/system/s_synchronism.h"
#include "common/system/s_tick_count.h"
#include "common/vm_bindings/system/vcs_file_object.h"
#include "media_bindings_test_support.h"
#include "support/movie_writer.h"
#include "support/temp_directory.h"

namespace {

using namespace VCSMirel2;
using MediaBindingsTest::MediaRig;
using MirelGL::MGLMediaPlayer;

constexpr uint32_t kMovieW = 24, kMovieH = 10;

uint64_t MediaFastClock() {
    return vslGetTickCount64() * 40;
}

// Frame t of the movie: 3 bytes a pixel, different for every frame.
MovieWriter::Bytes MediaPicture(uint32_t t) {
    MovieWriter::Bytes b(size_t(kMovieW) * kMovieH * 3);
    for (size_t i = 0; i < b.size(); ++i) {
        b[i] = uint8_t(i * 5 + t * 13);
    }
    return b;
}

// A lossless engine movie of n key frames lasting nTime milliseconds.
MovieWriter::Bytes MediaMovie(uint32_t n, uint32_t nTime) {
    MovieWriter::MovieFile movie;
    movie.header = {0x00020100, 0, 1, n, nTime};
    movie.bImage = true;
    Orvix::MGL_IMAGE_INFO& info = movie.image;
    info.m_nVersion = Orvix::MGLImageDecoder::kLosslessVersion2;
    info.m_nTransformation = Orvix::MGL_IMAGE_LOSSLESS;
    info.m_nArchitecture = -4;
    info.m_nFormatType = 1;
    info.m_nBitsPerPixel = 24;
    info.m_nWidth = kMovieW;
    info.m_nHeight = -int32_t(kMovieH);
    info.m_nBlockSize = 2;
    MovieWriter::LosslessEncoder enc(movie.image);
    for (uint32_t i = 0; i < n; ++i) {
        const MovieWriter::Bytes picture = MediaPicture(i);
        movie.records.push_back({"ImageFrm", enc.EncodeFrame(picture.data(), {})});
    }
    return MovieWriter::WriteMovieFile(movie);
}

// A paint context that is a VM object and counts the images drawn into it.
class VmPaintContext : public Object, public MirelGL::MGLPaintParameterContext {
public:
    const char16_t* GetVMClassName() const override { return u"Test::PaintContext"; }
    bool IsKindOf(const VSLRuntimeClass* pClass) const override {
        return Object::IsKindOf(pClass) || MGLPaintParameterContext::IsKindOf(pClass);
    }
    void* DynamicCast(const VSLRuntimeClass* pClass) override {
        if (void* p = Object::DynamicCast(pClass)) {
            return p;
        }
        return MGLPaintParameterContext::DynamicCast(pClass);
    }
    int FillClearTarget(uint32_t, uint64_t) override { return 0; }
    int FillRectangle(int32_t, int32_t, int32_t, int32_t, uint32_t, double, uint32_t) override {
        return 0;
    }
    int FillPolygon(const MirelGL::MGLVector2D*, uint32_t, uint32_t, double, uint32_t) override {
        return 0;
    }
    int DrawImage(const MirelGL::MGLPaintParam& param, MirelGL::MGLImageObject* pSource,
                  const MirelGL::MGLRect*) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_nDraws;
        m_nFlags = param.nFlags;
        m_pSource = pSource;
        return 7;
    }
    int Flush() override { return 0; }
    int Finish() override { return 0; }

    std::mutex m_mutex;
    int m_nDraws = 0;
    uint32_t m_nFlags = 0;
    MirelGL::MGLImageObject* m_pSource = nullptr;
};

// What a test window saw; it outlives the window.
struct WindowLog {
    std::atomic<int> nContexts{0};
    std::atomic<bool> bGone{false};
    std::atomic<int> nAfterGone{0};
};

// A window that is a VM object. Like the engine's window wrapper, it tells
// its keepers when the VM lets it go; each render context asked of it is
// counted (none is given, so nothing is drawn).
class VmWindow : public Object, public MirelGL::MGLAbstractWindow {
public:
    explicit VmWindow(WindowLog* pLog) : m_pLog(pLog) {}
    ~VmWindow() override { m_pLog->bGone = true; }
    const char16_t* GetVMClassName() const override { return u"Test::Window"; }
    bool IsKindOf(const VSLRuntimeClass* pClass) const override {
        return Object::IsKindOf(pClass) || MGLAbstractWindow::IsKindOf(pClass);
    }
    void* DynamicCast(const VSLRuntimeClass* pClass) override {
        if (void* p = Object::DynamicCast(pClass)) {
            return p;
        }
        return MGLAbstractWindow::DynamicCast(pClass);
    }
    void DetachFromVM(VirtualMachine* pVM, Context* pContext) override {
        KeptObject::NotifyKeepers(this);
        Object::DetachFromVM(pVM, pContext);
    }
    int CaptureMouse() override { return 1; }
    int ReleaseMouse() override { return 1; }
    MirelGL::MGLRenderContext* GetRenderContext(uint32_t) override {
        ++m_pLog->nContexts;
        if (m_pLog->bGone) {
            ++m_pLog->nAfterGone;
        }
        return nullptr;
    }
    void ReleaseRenderContext(MirelGL::MGLRenderContext*) override {}
    VSLObject* GetRenderDevice() override { return nullptr; }
    void* GetWindowHandle() override { return nullptr; }
    int PostUpdate(const MirelGL::MGLWindowRect*) override { return 0; }
    int UpdateWindow(MirelGL::MGLWindowUpdateParameter*) override { return 0; }

private:
    WindowLog* m_pLog;
};

class MovieRig : public MediaRig {
public:
    MovieRig() { m_pfnPrevious = MirelGL::MGLKVEMediaPlayer::SetClock(&MediaFastClock); }
    ~MovieRig() { MirelGL::MGLKVEMediaPlayer::SetClock(m_pfnPrevious); }
    uint64_t MoviePath(uint32_t nFrames, uint32_t nTime) {
        const std::string path = m_dir / ("movie" + std::to_string(m_nMovies++) + ".kve");
        const MovieWriter::Bytes bytes = MediaMovie(nFrames, nTime);
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        return Text(std::u16string(path.begin(), path.end()));
    }
    uint64_t NewPlayer() { return Add(vcs_new_object_MirelGL_MediaPlayer(Ctx(), 0)); }
    // A file wrapper over a new movie.
    uint64_t MovieFile(uint32_t nFrames, uint32_t nTime) {
        const uint64_t nPath = MoviePath(nFrames, nTime);
        SSystem::SString strPath;
        vcsReadInputText(Ctx(), nPath, strPath);
        SSystem::SFileInterface* pFile = Vm().OpenFile(strPath.GetText(), 0x12);
        EXPECT_NE(pFile, nullptr);
        return Add(new FileObject(strPath.GetText(), pFile, 0x12, true));
    }
    template <class F>
    static bool WaitFor(F done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    qgx_test::TempDirectory m_dir;
    int m_nMovies = 0;

private:
    MirelGL::MGLKVEMediaPlayer::ClockFunction m_pfnPrevious;
};

TEST(VmMediaPlayer, EngineMoviePlaysIntoAVMPaintContext) {
    MovieRig rig;
    const uint64_t m = rig.NewPlayer();
    const uint64_t nListener = rig.Listener(u"Count0", u"Count1");
    EXPECT_EQ(rig.Call(u"MirelGL::MediaPlayer::SetNotificationListener", {m, nListener}),
              u"<null>");
    EXPECT_EQ(rig.R0(), 0u);
    ASSERT_EQ(rig.Call(u"MirelGL::AudioPlayer::Open", {m, rig.MoviePath(20, 800), 0}), u"<null>");
    ASSERT_EQ(rig.R0(), 0u);
    const uint64_t nSize = rig.Alloc(8);
    EXPECT_EQ(rig.Call(u"MirelGL::MediaPlayer::GetVideoSize", {m, nSize}), u"<null>");
    EXPECT_EQ(rig.R0(), 0u);
    int32_t size[2];
    std::memcpy(size, rig.Host(nSize, 8), 8);
    EXPECT_EQ(size[0], int32_t(kMovieW));
    EXPECT_EQ(size[1], int32_t(kMovieH));

    ASSERT_EQ(rig.Call(u"MirelGL::AudioPlayer::Play", {m, 0}), u"<null>");
    ASSERT_EQ(rig.R0(), 0u);
    ASSERT_TRUE(MovieRig::WaitFor([&] { return rig.Counter(nListener, 1) >= 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Frame-ready notifications, then one end, in that order.
    const std::vector<uint8_t> log = rig.Log(nListener);
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(rig.Counter(nListener, 1), 1u);
    EXPECT_EQ(log.back(), 1);
    EXPECT_EQ(std::count(log.begin(), log.end(), 1), 1);
    EXPECT_EQ(uint64_t(std::count(log.begin(), log.end(), 0)), rig.Counter(nListener, 0));
    EXPECT_GE(rig.Counter(nListener, 0), 1u);

    auto* pContext = new VmPaintContext;
    const uint64_t nContext = rig.Add(pContext);
    const uint64_t nRect = rig.Alloc(16);
    const int32_t rect[4] = {0, 0, 48, 20};
    std::memcpy(rig.Host(nRect, 16), rect, 16);
    EXPECT_EQ(rig.Call(u"MirelGL::MediaPlayer::DrawVideo", {m, nContext, nRect, 0x10, 0}),
              u"<null>");
    EXPECT_EQ(rig.R0(), 7u);
    EXPECT_EQ(pContext->m_nDraws, 1);
    EXPECT_EQ(pContext->m_nFlags, 0x10u);
    EXPECT_NE(pContext->m_pSource, nullptr);
    // A handle that is no paint context passes null: the engine's answer.
    auto* pInner = rig.ObjectOf<MirelGL::MGLMediaPlayerInterface>(m);
    ASSERT_NE(pInner, nullptr);
    EXPECT_EQ(rig.Call(u"MirelGL::MediaPlayer::DrawVideo", {m, m, nRect, 0, 0}), u"<null>");
    EXPECT_EQ(int32_t(rig.R0()),
              int32_t(pInner->DrawVideo(nullptr, MirelGL::MGLVideoRect{0, 0, 48, 20}, 0, 0)));
    // SetVideoView with handle 0 passes a null window.
    EXPECT_EQ(rig.Call(u"MirelGL::MediaPlayer::SetVideoView", {m, 0, nRect, 0}), u"<null>");
    EXPECT_EQ(int32_t(rig.R0()),
              int32_t(pInner->SetVideoView(nullptr, MirelGL::MGLVideoRect{0, 0, 48, 20}, 0)));

    const struct {
        const char16_t* native;
        std::vector<uint64_t> args;
        const char16_t* error;
    } bad[] = {
        {u"MirelGL::MediaPlayer::GetVideoSize",
         {m, rig.AtEnd(4)},
         u"invalid pointer for sizeVideo at MediaPlayer::GetVideoSize"},
        {u"MirelGL::MediaPlayer::SetVideoView",
         {m, 0, rig.AtEnd(12), 0},
         u"invalid pointer for rectVideo at MediaPlayer::SetVideoView"},
        {u"MirelGL::MediaPlayer::DrawVideo",
         {m, nContext, rig.AtEnd(12), 0, 0},
         u"invalid pointer for rectDst at MediaPlayer::DrawVideo"},
        {u"MirelGL::MediaPlayer::DrawVideo",
         {nContext, nContext, nRect, 0, 0},
         u"invalid this pointer at MediaPlayer::DrawVideo"},
    };
    for (const auto& b : bad) {
        EXPECT_EQ(rig.Call(b.native, b.args), b.error);
    }
}

TEST(VmMediaPlayer, AnAudioPlayerWithItsOwnListener) {
    MovieRig rig;
    const uint64_t m = rig.NewPlayer();
    auto* pWrapper = rig.ObjectOf<MediaPlayerObject>(m);
    ASSERT_NE(pWrapper, nullptr);
    // The audio player natives take it; a never-opened player answers
    // with the engine media player's codes.
    MGLMediaPlayer fresh;
    EXPECT_EQ(rig.Call(u"MirelGL::AudioPlayer::Play", {m, 0}), u"<null>");
    EXPECT_EQ(int32_t(rig.R0()), int32_t(fresh.Play(0)));
    EXPECT_EQ(rig.Call(u"MirelGL::AudioPlayer::IsPlaying", {m}), u"<null>");
    EXPECT_EQ(rig.R0(), 0u);
    // The clone is a media player wrapper.
    EXPECT_EQ(rig.Call(u"MirelGL::AudioPlayer::ClonePlayer", {m}), u"<null>");
    auto* pClone = rig.ObjectOf<MediaPlayerObject>(rig.R0());
    ASSERT_NE(pClone, nullptr);
    EXPECT_EQ(std::u16string(pClone->GetVMClassName()), u"MirelGL::MediaPlayer");
    EXPECT_NE(vslDynamicCast<MGLMediaPlayer>(pClone->GetInner()), nullptr);

    // Listener on an opened player; 0 detaches and gives the previous one.
    const uint64_t nListener = rig.Listener(u"Count0", u"Count1");
    ASSERT_EQ(rig.Call(u"MirelGL::AudioPlayer::Open", {m, rig.MoviePath(4, 160), 0}), u"<null>");
    auto* pMedia = vslDynamicCast<MGLMediaPlayer>(pWrapper->GetInner());
    ASSERT_NE(pMedia, nullptr);
    EXPECT_EQ(rig.Call(u"MirelGL::MediaPlayer::SetNotificationListener", {m, nListener}),
              u"<null>");
    EXPECT_EQ(pMedia->SetNotificationListener(pWrapper), pWrapper);
    EXPECT_EQ(rig.Call(u"MirelGL::MediaPlayer::SetNotificationListener", {m, 0}), u"<null>");
    EXPECT_EQ(rig.R0(), nListener);
    EXPECT_EQ(pMedia->SetNotificationListener(nullptr), nullptr);
    EXPECT_EQ(
        rig.Call(u"MirelGL::MediaPlayer::SetNotificationListener", {rig.Listener(u"Count0"), 0}),
        u"invalid this pointer at MediaPlayer::SetNotificationListener");

    // Saved with a listener; the restored wrapper (with a fresh player)
    // gives its notification to the player it opens without VM code
    // calling SetNotificationListener.
    ASSERT_EQ(rig.Call(u"MirelGL::MediaPlayer::SetNotificationListener", {m, nListener}),
              u"<null>");
    VmTest::MemoryFile file;
    ASSERT_EQ(pWrapper->SaveState(file.Get(), &rig.Vm(), nullptr), 0);
    EXPECT_EQ(file.Bytes().size(), 16u);
    auto* pLoaded =
        static_cast<MediaPlayerObject*>(vcs_new_object_MirelGL_MediaPlayer(rig.Ctx(), 0));
    const uint64_t l = rig.Add(pLoaded);
    file.Rewind();
    ASSERT_EQ(pLoaded->LoadState(file.Get(), &rig.Vm(), nullptr), 0);
    EXPECT_EQ(pLoaded->GetListener(), nListener);
    ASSERT_EQ(rig.Call(u"MirelGL::AudioPlayer::Open", {l, rig.MoviePath(4, 160), 0}), u"<null>");
    auto* pLoadedMedia = vslDynamicCast<MGLMediaPlayer>(pLoaded->GetInner());
    ASSERT_NE(pLoadedMedia, nullptr);
    EXPECT_EQ(pLoadedMedia->SetNotificationListener(pLoaded), pLoaded);
}

// A movie made from a file wrapper: releasing the wrapper while the movie
// plays closes the player before the file goes.
TEST(VmMediaPlayer, FileReleasedWhilePlaying) {
    MovieRig rig;
    const uint64_t m = rig.NewPlayer();
    const uint64_t nListener = rig.Listener(u"Count0", u"Count1");
    const uint64_t f = rig.MovieFile(60, 2400);
    ASSERT_EQ(rig.Call(u"MirelGL::AudioPlayer::Create", {m, f, 0}), u"<null>");
    ASSERT_EQ(rig.R0(), 0u);
    ASSERT_EQ(rig.Call(u"MirelGL::MediaPlayer::SetNotificationListener", {m, nListener}),
              u"<null>");
    ASSERT_EQ(rig.Call(u"MirelGL::AudioPlayer::Play", {m, 0}), u"<null>");
    ASSERT_TRUE(MovieRig::WaitFor([&] { return rig.Counter(nListener, 0) >= 3; }));
    rig.Vm().ReleaseObject(f, rig.Ctx());
    EXPECT_EQ(rig.Call(u"MirelGL::AudioPlayer::IsPlaying", {m}), u"<null>");
    EXPECT_EQ(rig.R0(), 0u);
    rig.Vm().ReleaseObject(m, rig.Ctx());
}

// Released while its playback thread notifies it: the notification is
// taken out and the thread joined before the wrapper's fields go.
TEST(VmMediaPlayer, ReleasedWhileNotifying) {
    MovieRig rig;
    for (int round = 0; round < 2; ++round) {
        const uint64_t m = rig.NewPlayer();
        const uint64_t nListener = rig.Listener(u"Count0", u"Count1");
        ASSERT_EQ(rig.Call(u"MirelGL::AudioPlayer::Open", {m, rig.MoviePath(60, 2400), 0}),
                  u"<null>");
        ASSERT_EQ(rig.Call(u"MirelGL::MediaPlayer::SetNotificationListener", {m, nListener}),
                  u"<null>");
        ASSERT_EQ(rig.Call(u"MirelGL::AudioPlayer::Play", {m, 0}), u"<null>");
        ASSERT_TRUE(MovieRig::WaitFor([&] { return rig.Counter(nListener, 0) >= 3; }));
        rig.Vm().ReleaseObject(m, rig.Ctx());
    }
}

// The view's window is kept while it is the view: released by VM code while
// the movie plays into it, the player lets go of it first (the playback
// thread never reaches the destroyed window) and plays on; a window that is
// no longer the view (replaced, cleared) is not kept, and a player released
// first lets go of its window.
TEST(VmMediaPlayer, ViewWindowReleasedWhilePlaying) {
    enum class Before { kNothing, kReplace, kClear, kReleasePlayer };
    for (const Before before :
         {Before::kNothing, Before::kReplace, Before::kClear, Before::kReleasePlayer}) {
        SCOPED_TRACE(int(before));
        MovieRig rig;
        const uint64_t m = rig.NewPlayer();
        auto* pWrapper = rig.ObjectOf<MediaPlayerObject>(m);
        ASSERT_NE(pWrapper, nullptr);
        WindowLog first, second;
        const uint64_t w = rig.Add(new VmWindow(&first));
        const uint64_t nRect = rig.Alloc(16);
        const int32_t rect[4] = {0, 0, 24, 10};
        std::memcpy(rig.Host(nRect, 16), rect, 16);
        ASSERT_EQ(rig.Call(u"MirelGL::AudioPlayer::Open", {m, rig.MoviePath(60, 24000), 0}),
                  u"<null>");
        ASSERT_EQ(rig.R0(), 0u);
        ASSERT_EQ(rig.Call(u"MirelGL::MediaPlayer::SetVideoView", {m, w, nRect, 0}), u"<null>");
        EXPECT_EQ(rig.R0(), 0u);
        ASSERT_EQ(rig.Call(u"MirelGL::AudioPlayer::Play", {m, 0}), u"<null>");
        ASSERT_TRUE(MovieRig::WaitFor([&] { return first.nContexts >= 3; }));

        uint64_t v = 0;
        if (before == Before::kReplace) {
            v = rig.Add(new VmWindow(&second));
            ASSERT_EQ(rig.Call(u"MirelGL::MediaPlayer::SetVideoView", {m, v, nRect, 0}), u"<null>");
        } else if (before == Before::kClear) {
            ASSERT_EQ(rig.Call(u"MirelGL::MediaPlayer::SetVideoView", {m, 0, nRect, 0}), u"<null>");
        } else if (before == Before::kReleasePlayer) {
            rig.Vm().ReleaseObject(m, rig.Ctx());
        }
        rig.Vm().ReleaseObject(w, rig.Ctx());
        EXPECT_TRUE(first.bGone);
        // The movie plays on after the window went.
        const int nAtRelease = first.nContexts;
        if (before != Before::kReleasePlayer) {
            ASSERT_EQ(rig.Call(u"MirelGL::AudioPlayer::IsPlaying", {m}), u"<null>");
            EXPECT_EQ(rig.R0(), ~uint64_t(0));
            const uint64_t nPosition = [&] {
                rig.Call(u"MirelGL::AudioPlayer::GetPosition", {m});
                return rig.R0();
            }();
            EXPECT_TRUE(MovieRig::WaitFor([&] {
                rig.Call(u"MirelGL::AudioPlayer::GetPosition", {m});
                return rig.R0() > nPosition + 200;
            }));
        }
        EXPECT_EQ(first.nContexts, nAtRelease);
        EXPECT_EQ(first.nAfterGone, 0);
        if (before == Before::kReplace) {
            // The new view is drawn into and is the one kept.
            EXPECT_TRUE(MovieRig::WaitFor([&] { return second.nContexts >= 2; }));
            EXPECT_EQ(pWrapper->GetViewObject(), rig.ObjectOf<Object>(v));
            rig.Vm().ReleaseObject(m, rig.Ctx());
            rig.Vm().ReleaseObject(v, rig.Ctx());
            EXPECT_EQ(second.nAfterGone, 0);
        } else if (before != Before::kReleasePlayer) {
            EXPECT_EQ(pWrapper->GetViewObject(), nullptr);
            rig.Vm().ReleaseObject(m, rig.Ctx());
        }
    }
}

// Natives called by the listener on the player's own thread reach the player
// while another VM thread holds the wrapper's lock and waits for that thread
// (Stop, Close): neither waits for the other.
TEST(VmMediaPlayer, ListenerCallsItsPlayerWhileAnotherThreadStopsIt) {
    MovieRig rig;
    for (int round = 0; round < 3; ++round) {
        const uint64_t m = rig.NewPlayer();
        auto* pWrapper = rig.ObjectOf<MediaPlayerObject>(m);
        ASSERT_NE(pWrapper, nullptr);
        ASSERT_EQ(rig.Call(u"MirelGL::AudioPlayer::Open", {m, rig.MoviePath(60, 24000), 0}),
                  u"<null>");
        // A listener (engine side) that calls the natives on its player, as
        // VM code would, on the playback thread.
        class Caller : public MirelGL::MGLMediaPlayerFrameNotification {
        public:
            Caller(MovieRig* pRig, MediaPlayerObject* pWrapper, uint64_t nPlayer)
                : m_pRig(pRig), m_pWrapper(pWrapper), m_nPlayer(nPlayer) {
                m_context.vm = &pRig->Vm();
                std::atomic_ref<uint32_t>(m_context.runState)
                    .store(VCSMirel2Processor::RUN_RUNNING);
            }
            void OnFrameReady(MirelGL::MGLMediaPlayerInterface*) override {
                AudioPlayerObject::NotifyingScope scope(m_pWrapper);
                m_pRig->CallOn(&m_context, u"MirelGL::AudioPlayer::GetPosition", {m_nPlayer});
                m_pRig->CallOn(&m_context, u"MirelGL::AudioPlayer::IsPlaying", {m_nPlayer});
                ++nCalls;
            }
            void OnPlaybackEnd(MirelGL::MGLMediaPlayerInterface*) override {}
            std::atomic<int> nCalls{0};

        private:
            MovieRig* m_pRig;
            MediaPlayerObject* m_pWrapper;
            uint64_t m_nPlayer;
            Context m_context;
        } caller(&rig, pWrapper, m);
        {
            AudioPlayerObject::InnerLock lock(pWrapper);
            vslDynamicCast<MGLMediaPlayer>(pWrapper->GetInner())->SetNotificationListener(&caller);
        }
        ASSERT_EQ(rig.Call(u"MirelGL::AudioPlayer::Play", {m, 0}), u"<null>");
        ASSERT_TRUE(MovieRig::WaitFor([&] { return caller.nCalls >= 3; }));
        EXPECT_EQ(
            rig.Call(round == 0 ? u"MirelGL::AudioPlayer::Stop" : u"MirelGL::AudioPlayer::Close",
                     {m}),
            u"<null>");
        EXPECT_EQ(rig.R0(), 0u);
        {
            AudioPlayerObject::InnerLock lock(pWrapper);
            vslDynamicCast<MGLMediaPlayer>(pWrapper->GetInner())->SetNotificationListener(nullptr);
        }
        rig.Vm().ReleaseObject(m, rig.Ctx());
    }
}

// Where a call stops until the test lets it go on.
struct CallGate {
    std::mutex mutex;
    std::condition_variable cv;
    bool bEntered = false;
    bool bOpen = false;
    void Block() {
        std::unique_lock<std::mutex> lock(mutex);
        bEntered = true;
        cv.notify_all();
        cv.wait(lock, [&] { return bOpen; });
    }
    void WaitEntered() {
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait(lock, [&] { return bEntered; });
    }
    void Open() {
        std::lock_guard<std::mutex> lock(mutex);
        bOpen = true;
        cv.notify_all();
    }
};

// An engine media player whose video calls stop at a gate, then use what
// they were given (and, when asked, the global lock).
class GatedPlayer : public MGLMediaPlayer {
public:
    GatedPlayer(CallGate* pGate, bool bGlobalLock) : m_pGate(pGate), m_bGlobalLock(bGlobalLock) {}
    intptr_t GetVideoSize(MirelGL::MGLVideoSize& size) override {
        Gated();
        size = {3, 4};
        return 0;
    }
    intptr_t DrawVideo(MirelGL::MGLPaintContextInterface* pContext, const MirelGL::MGLVideoRect&,
                       int32_t, int32_t) override {
        Gated();
        return pContext != nullptr ? 10 + pContext->Flush() : 5;
    }
    intptr_t SetVideoView(MirelGL::MGLAbstractWindow* pWindow, const MirelGL::MGLVideoRect&,
                          int64_t) override {
        Gated();
        return pWindow != nullptr && pWindow->GetWindowHandle() == nullptr ? 10 : 5;
    }

private:
    void Gated() {
        m_pGate->Block();
        if (m_bGlobalLock) {
            EXPECT_EQ(SSystem::g_mutexGlobal->Wait(-1), 0);
            SSystem::g_mutexGlobal->Release();
        }
        ++m_nCalls;
    }
    CallGate* m_pGate;
    bool m_bGlobalLock;
    int m_nCalls = 0;
};

// A VM object that is no player wrapper but casts to the media player it
// owns, as a reference object does.
class PlayerReference : public Object {
public:
    PlayerReference(MGLMediaPlayer* pPlayer, std::atomic<bool>* pGone)
        : m_pPlayer(pPlayer), m_pGone(pGone) {}
    ~PlayerReference() override {
        delete m_pPlayer;
        *m_pGone = true;
    }
    const char16_t* GetVMClassName() const override { return u"Test::PlayerReference"; }
    bool IsKindOf(const VSLRuntimeClass* pClass) const override {
        return Object::IsKindOf(pClass) || m_pPlayer->IsKindOf(pClass);
    }
    void* DynamicCast(const VSLRuntimeClass* pClass) override {
        if (void* p = Object::DynamicCast(pClass)) {
            return p;
        }
        return m_pPlayer->DynamicCast(pClass);
    }

private:
    MGLMediaPlayer* m_pPlayer;
    std::atomic<bool>* m_pGone;
};

class CountedPaintContext : public VmPaintContext {
public:
    explicit CountedPaintContext(std::atomic<bool>* pGone) : m_pGone(pGone) {}
    ~CountedPaintContext() override { *m_pGone = true; }

private:
    std::atomic<bool>* m_pGone;
};

// The video natives on an object that only casts to a media player, and the
// paint context and window they are given: a release on another VM thread
// while the call runs waits for the call (the player, context or window is
// still alive when the call goes on), then deletes the object; a releasing
// thread that holds the global lock lets go of it while it waits.
TEST(VmMediaPlayer, ObjectsOfAVideoCallReleasedByAnotherThreadWaitForIt) {
    enum class Released { kThis, kArgument };
    const struct {
        const char16_t* native;
        Released released;
        bool bGlobalLock;
        uint64_t nResult;
    } cases[] = {
        {u"MirelGL::MediaPlayer::GetVideoSize", Released::kThis, false, 0},
        {u"MirelGL::MediaPlayer::DrawVideo", Released::kThis, false, 10},
        {u"MirelGL::MediaPlayer::DrawVideo", Released::kArgument, false, 10},
        {u"MirelGL::MediaPlayer::DrawVideo", Released::kArgument, true, 10},
        {u"MirelGL::MediaPlayer::SetVideoView", Released::kThis, true, 10},
        {u"MirelGL::MediaPlayer::SetVideoView", Released::kArgument, false, 10},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(testing::Message() << std::string(k.native, k.native + 30)
                                        << (k.released == Released::kThis ? " this" : " argument")
                                        << (k.bGlobalLock ? " global lock" : ""));
        // What the objects tell of their end outlives the rig.
        CallGate gate;
        std::atomic<bool> bPlayerGone{false}, bArgumentGone{false};
        WindowLog log;
        MovieRig rig;
        const uint64_t p =
            rig.Add(new PlayerReference(new GatedPlayer(&gate, k.bGlobalLock), &bPlayerGone));
        const bool bDraw = std::u16string(k.native).find(u"Draw") != std::u16string::npos;
        const bool bView = std::u16string(k.native).find(u"View") != std::u16string::npos;
        uint64_t nArgument = 0;
        if (bDraw) {
            nArgument = rig.Add(new CountedPaintContext(&bArgumentGone));
        } else if (bView) {
            nArgument = rig.Add(new VmWindow(&log));
        }
        const uint64_t nRect = rig.Alloc(16);
        std::vector<uint64_t> args{p, nArgument, nRect, 0, 0};
        if (!bDraw && !bView) {
            args = {p, rig.Alloc(8)};
        }
        Context other;
        other.vm = &rig.Vm();
        std::atomic_ref<uint32_t>(other.runState).store(VCSMirel2Processor::RUN_RUNNING);
        std::u16string strError;
        std::thread caller([&] { strError = rig.CallOn(&other, k.native, args); });
        gate.WaitEntered();
        std::atomic<bool> bReleased{false};
        std::thread releaser([&] {
            if (k.bGlobalLock) {
                EXPECT_EQ(SSystem::g_mutexGlobal->Wait(-1), 0);
            }
            rig.Vm().ReleaseObject(k.released == Released::kThis ? p : nArgument, nullptr);
            if (k.bGlobalLock) {
                SSystem::g_mutexGlobal->Release();
            }
            bReleased = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_FALSE(bReleased);
        EXPECT_FALSE(bPlayerGone);
        EXPECT_FALSE(bArgumentGone);
        gate.Open();
        caller.join();
        releaser.join();
        EXPECT_EQ(strError, u"<null>");
        EXPECT_EQ(other.regs[VCSMirel2Processor::REG_ACC], k.nResult);
        EXPECT_TRUE(k.released == Released::kThis ? bPlayerGone.load()
                                                  : (bArgumentGone || log.bGone));
        EXPECT_EQ(HeldObject::CountOtherHolds(rig.ObjectOf<Object>(p)), 0u);
    }
}

// A hold of the releasing thread's own does not make it wait (a native that
// releases what it holds), and holds end with their scope.
TEST(VmMediaPlayer, AThreadsOwnHoldDoesNotDelayItsRelease) {
    std::atomic<bool> bGone{false};
    CallGate gate;
    gate.Open();
    MovieRig rig;
    const uint64_t p = rig.Add(new PlayerReference(new GatedPlayer(&gate, false), &bGone));
    Object* pObject = rig.ObjectOf<Object>(p);
    {
        HeldObject outer(rig.Ctx(), p);
        HeldObject inner(rig.Ctx(), p);
        EXPECT_EQ(outer.Get(), pObject);
        EXPECT_NE(outer.As<MirelGL::MGLMediaPlayerInterface>(), nullptr);
        EXPECT_EQ(HeldObject::CountOtherHolds(pObject), 0u);
        std::thread([&] { EXPECT_EQ(HeldObject::CountOtherHolds(pObject), 2u); }).join();
        inner.Leave();
        std::thread([&] { EXPECT_EQ(HeldObject::CountOtherHolds(pObject), 1u); }).join();
        rig.Vm().ReleaseObject(p, nullptr);
        EXPECT_TRUE(bGone);
    }
    // A released handle holds nothing.
    HeldObject none(rig.Ctx(), p);
    EXPECT_EQ(none.Get(), nullptr);
    EXPECT_EQ(HeldObject(rig.Ctx(), 0).Get(), nullptr);
}

}  // namespace
