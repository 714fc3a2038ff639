/*
 * Plays a movie inside a sprite: one owned media player decodes, and the sprite supplies its place
 * on screen, its repainting and its saved state. Opening attaches a player, playing first tells it
 * the window and rectangle, and each ready frame makes the sprite check that rectangle and
 * invalidate itself so that Paint draws the picture. Frame notifications may run beside a close,
 * so the sprite lock, a detaching flag and a count of running notifications together decide when
 * the player may be deleted. Load only notes that playback was running; Reset starts it.
 */
#include "common/sprite/mglx_sprite_movie.h"

#include <algorithm>
#include <thread>

#include "common/sprite/mglx_window_sprite.h"
#include "common/media/audio/mgl_audio_player.h"
#include "common/media/audio/mgl_media_player.h"
#include "common/system/s_file_interface.h"
#include "common/system/s_file_opener.h"
#include "common/system/s_synchronism.h"

namespace MirelGL {

VSL_IMPLEMENT_DYNAMIC(MGLSpriteMovie, "MirelGL::MGLSpriteMovie", MGLSprite)

namespace {

// Initializing this constant runs the registration during static initialization, before any sprite
// is loaded by the program's main code.
const bool g_bSpriteMovieRegistered = MGLRegisterObjectClass<MGLSpriteMovie>();

// Null selects the built-in MGLMediaPlayer. Atomic, so the maker can be exchanged while another
// thread is opening a movie.
std::atomic<MGLSpriteMovie::PlayerMaker> g_pfnMoviePlayerMaker{nullptr};

MGLMediaPlayerInterface* NewMoviePlayer() {
    // Loaded once into a local, so the null test and the call use the same pointer even if
    // SetPlayerMaker runs in between. A maker may return null; OpenMovieFile then fails with 1.
    MGLSpriteMovie::PlayerMaker pfn = g_pfnMoviePlayerMaker.load();
    return pfn != nullptr ? pfn() : new MGLMediaPlayer();
}

// Opens paths only through the environment's file namespace (the plain
// file system when no environment is set), for reading.
class MovieNamespaceOpener : public SSystem::SFileOpener {
public:
    SSystem::SFileInterface* NewOpen(const char16_t* pwszPath, uint32_t nMode) override {
        // Either bit is enough to refuse, so a mode that combines reading with writing also gets
        // null.
        if ((nMode & (SSystem::SFILE_OPEN_WRITE | SSystem::SFILE_OPEN_CREATE)) != 0) {
            return nullptr;
        }
        return SSystem::vslOpenFile(pwszPath, nMode);
    }
    // A path counts as existing when it can be opened for reading, so a file that is present but
    // unreadable is reported as absent.
    bool IsExistingFile(const char16_t* pwszPath) override {
        SSystem::SFileInterface* pFile = NewOpen(pwszPath, SSystem::SFILE_OPEN_READ);
        delete pFile;
        return pFile != nullptr;
    }
    // The state query and the calls that would change the file system report failure with 1, and
    // the two listings add nothing, which leaves a player holding this opener able to read but not
    // to modify.
    int QueryFileState(const char16_t*, SSystem::FILE_STATE&) override { return 1; }
    void ListFiles(SSystem::SStringArray&, const char16_t*) override {}
    void ListDirectories(SSystem::SStringArray&, const char16_t*) override {}
    int RemoveFile(const char16_t*) override { return 1; }
    int CreateDirectory(const char16_t*, uint32_t) override { return 1; }
    int RemoveDirectory(const char16_t*) override { return 1; }
    int RenameFile(const char16_t*, const char16_t*) override { return 1; }
    int GetFullPath(SSystem::SString& strFull, const char16_t* pwszPath) override {
        return SSystem::vslGetFullPath(strFull, pwszPath);
    }
};

bool MovieWrite(SSystem::SFileInterface* pFile, const void* p, uint32_t n) {
    return pFile->Write(p, n) == n;
}
// Bytes go out lowest first whatever the machine's own order: 0x12345678 is stored as 78 56 34 12.
// MovieReadWord reverses exactly this.
bool MovieWriteWord(SSystem::SFileInterface* pFile, uint32_t n) {
    const uint8_t b[4] = {uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24)};
    return MovieWrite(pFile, b, 4);
}
// The low word comes first, so 0x100000002 is stored as the words 2 and 1. Going through uint64_t
// keeps the bits of a negative value: -1 becomes two words of 0xFFFFFFFF and reads back as -1.
bool MovieWriteLong(SSystem::SFileInterface* pFile, int64_t n) {
    const uint64_t u = static_cast<uint64_t>(n);
    return MovieWriteWord(pFile, uint32_t(u)) && MovieWriteWord(pFile, uint32_t(u >> 32));
}
bool MovieReadWord(SSystem::SFileInterface* pFile, uint32_t& n) {
    uint8_t b[4];
    if (pFile->Read(b, 4) != 4) {
        return false;
    }
    n = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
    return true;
}
// The output is assigned only when both words were read, so a short file leaves the caller's value
// as it was.
bool MovieReadLong(SSystem::SFileInterface* pFile, int64_t& n) {
    uint32_t lo = 0, hi = 0;
    if (!MovieReadWord(pFile, lo) || !MovieReadWord(pFile, hi)) {
        return false;
    }
    n = static_cast<int64_t>(uint64_t(lo) | uint64_t(hi) << 32);
    return true;
}
// Copies the bit pattern rather than converting the number: 1.0f gives 0x3F800000, not 1.
// MovieBitsFloat is the inverse, so a volume survives saving and loading bit for bit.
uint32_t MovieFloatBits(float f) {
    uint32_t n;
    static_assert(sizeof(n) == sizeof(f));
    __builtin_memcpy(&n, &f, 4);
    return n;
}
float MovieBitsFloat(uint32_t n) {
    float f;
    __builtin_memcpy(&f, &n, 4);
    return f;
}

}  // namespace

// Returns the previous maker so that a caller can put it back. Players already made are not
// affected.
MGLSpriteMovie::PlayerMaker MGLSpriteMovie::SetPlayerMaker(PlayerMaker pfnMaker) {
    return g_pfnMoviePlayerMaker.exchange(pfnMaker);
}

// Copies the base sprite only. Sharing the player pointer would make both sprites delete it, so
// the copy starts without a movie and Duplicate gives it a player of its own.
MGLSpriteMovie::MGLSpriteMovie(const MGLSpriteMovie& other)
    : MGLSprite(other), MGLMediaPlayerFrameNotification() {}

MGLSpriteMovie::~MGLSpriteMovie() {
    // The player holds this sprite as its listener, so it must be gone before the members its
    // notifications use are destroyed.
    CloseMovie();
}

// ------------------------------------------------------------ player

void MGLSpriteMovie::AttachPlayer(MGLMediaPlayerInterface* pPlayer,
                                  const SSystem::SString& strPath) {
    // The sprite owns the player from here on. It must have none at this point, since the old
    // pointer is overwritten without being deleted; OpenMovieFile closes first, and Duplicate
    // attaches to a fresh copy.
    MGLSpriteLockScope lock(this, __LINE__);
    m_strPath = strPath;
    m_pPlayer = pPlayer;
    m_fEndOfDuration = false;
    pPlayer->SetNotificationListener(this);
    MGLVideoSize size{0, 0};
    if (pPlayer->GetVideoSize(size) == 0) {
        m_sizeVideo = size;
    } else {
        // A player that cannot tell its size gets an empty picture instead of keeping the size of
        // an earlier movie.
        m_sizeVideo = MGLVideoSize{0, 0};
    }
    InvalidateBounds();
}

// Must not be called from within OnFrameReady: that call is itself counted in m_nNotifying, and
// the wait below would never end. It also serves for a player whose Open failed and which was
// never attached.
void MGLSpriteMovie::DeletePlayer(MGLMediaPlayerInterface* pPlayer) {
    if (pPlayer == nullptr) {
        return;
    }
    // A notification either sees the flag and leaves, or is counted and
    // waited for; one waiting for the sprite lock gives up on the flag.
    m_fDetaching = true;
    while (m_nNotifying.load() != 0) {
        std::this_thread::yield();
    }
    pPlayer->SetNotificationListener(nullptr);
    delete pPlayer;
    // Lowered only after the player is deleted, so that notifications of the next player are
    // handled again.
    m_fDetaching = false;
}

// The current movie is closed before the new one is tried, so a failed open leaves the sprite with
// no movie. The result is 0, 1 when no player could be made, or the player's own error code.
intptr_t MGLSpriteMovie::OpenMovieFile(const SSystem::SString& strPath) {
    if (m_pPlayer != nullptr) {
        CloseMovie();
    }
    MGLMediaPlayerInterface* pPlayer = NewMoviePlayer();
    if (pPlayer == nullptr) {
        return 1;
    }
    MovieNamespaceOpener opener;
    const intptr_t nResult = pPlayer->Open(strPath.GetText(), 0, &opener);
    if (nResult != 0) {
        DeletePlayer(pPlayer);
        return nResult;
    }
    AttachPlayer(pPlayer, strPath);
    return 0;
}

intptr_t MGLSpriteMovie::OpenMovie(const SSystem::SString& strPath) {
    return OpenMovieFile(strPath);
}

void MGLSpriteMovie::CloseMovie() {
    MGLMediaPlayerInterface* pPlayer = nullptr;
    {
        // The pointer is taken out under the lock, but the player is deleted after this scope has
        // released it. A notification that gets the lock in between finds m_pPlayer null and does
        // nothing.
        MGLSpriteLockScope lock(this, __LINE__);
        if (m_pPlayer != nullptr) {
            // Called while the player and video size are still set, because GetBounds needs both
            // to include the picture's area.
            InvalidateBounds();
            pPlayer = m_pPlayer;
            m_pPlayer = nullptr;
        }
        m_strPath = SSystem::SString();
        m_fLoop = false;
        m_sizeVideo = MGLVideoSize{0, 0};
    }
    DeletePlayer(pPlayer);
}

intptr_t MGLSpriteMovie::PlayMovie(uint64_t nFlags) {
    if (m_pPlayer == nullptr) {
        return 1;
    }
    m_fDrawDirect = (nFlags & playDrawDirect) != 0;
    // The player gets its window and rectangle before it starts, and the end flag is lowered
    // before Play so that an end reported during the call is not lost.
    UpdateVideoView();
    m_fEndOfDuration = false;
    return m_pPlayer->Play(nFlags);
}

// Without a movie, this and the similar calls below return 1, their failure result, while the
// queries return false or 0. A position of 0 therefore does not prove that a movie is open.
intptr_t MGLSpriteMovie::StopMovie() {
    return m_pPlayer != nullptr ? m_pPlayer->Stop() : 1;
}
intptr_t MGLSpriteMovie::PauseMovie() {
    return m_pPlayer != nullptr ? m_pPlayer->Pause() : 1;
}
intptr_t MGLSpriteMovie::RestartMovie() {
    return m_pPlayer != nullptr ? m_pPlayer->Restart() : 1;
}

intptr_t MGLSpriteMovie::SetMovieLoop(bool bLoop, int64_t nStart, int64_t nEnd) {
    if (m_pPlayer == nullptr) {
        return 1;
    }
    MGLSpriteLockScope lock(this, __LINE__);
    m_pPlayer->SetLoop(bLoop, nStart, nEnd);
    // Save and Duplicate read these copies. CloseMovie clears m_fLoop but leaves the two bounds.
    m_fLoop = bLoop;
    m_nLoopStart = nStart;
    m_nLoopEnd = nEnd;
    return 0;
}

void MGLSpriteMovie::SeekMovie(int64_t nPosition) {
    if (m_pPlayer != nullptr) {
        m_pPlayer->SeekPosition(nPosition);
    }
}

intptr_t MGLSpriteMovie::GetMovieVolume(float* pVolumes, uint32_t nCount) {
    return m_pPlayer != nullptr ? m_pPlayer->GetVolume(pVolumes, nCount) : 1;
}
intptr_t MGLSpriteMovie::SetMovieVolume(const float* pVolumes, uint32_t nCount) {
    return m_pPlayer != nullptr ? m_pPlayer->SetVolume(pVolumes, nCount) : 1;
}
bool MGLSpriteMovie::IsMoviePlaying() {
    return m_pPlayer != nullptr && m_pPlayer->IsPlaying();
}
bool MGLSpriteMovie::IsMoviePaused() {
    return m_pPlayer != nullptr && m_pPlayer->IsPaused();
}
uint32_t MGLSpriteMovie::GetMovieFrequency() {
    return m_pPlayer != nullptr ? m_pPlayer->GetSampleFrequency() : 0;
}
int64_t MGLSpriteMovie::GetMovieLength() {
    return m_pPlayer != nullptr ? m_pPlayer->GetTotalLength() : 0;
}
int64_t MGLSpriteMovie::GetMoviePosition() {
    return m_pPlayer != nullptr ? m_pPlayer->GetPosition() : 0;
}

// ------------------------------------------------------------ view

void MGLSpriteMovie::ComputeViewRect(MGLVideoRect* pRect) {
    // Rectangles here are inclusive, hence the -1, and the conversion at the end adds it back. A
    // 640 by 480 video starts as 0, 0, 639, 479; if the parents shift it by 10, 20 it becomes 10,
    // 20, 649, 499, and the width is 649 - 10 + 1 = 640.
    MGLBoundRect r{0, 0, m_sizeVideo.w - 1, m_sizeVideo.h - 1};
    {
        MGLSpriteLockScope lock(this, __LINE__);
        MGLSprite* pSprite = this;
        // Each step maps the rectangle into the next parent's coordinates. The step limit ends the
        // walk even if the parent chain were to form a loop.
        for (uint32_t nSteps = 0; pSprite != nullptr && nSteps < 0x100000; ++nSteps) {
            pSprite->LocalRectToParent(&r);
            pSprite = pSprite->GetParent();
        }
    }
    *pRect = MGLVideoRect{r.left, r.top, r.right - r.left + 1, r.bottom - r.top + 1};
}

void MGLSpriteMovie::UpdateVideoView() {
    if (m_pPlayer == nullptr) {
        return;
    }
    // The rectangle is stored because OnFrameReady compares against it to see whether the sprite
    // has moved since.
    ComputeViewRect(&m_rectView);
    m_pWindowSprite = nullptr;
    // The search starts at the sprite itself and stops at the nearest window sprite. With none
    // found, the player is still given the rectangle and mode, with a null window.
    for (MGLSprite* pSprite = this; pSprite != nullptr; pSprite = pSprite->GetParent()) {
        if (MGLWindowSprite* pWindow = vslDynamicCast<MGLWindowSprite>(pSprite)) {
            m_pWindowSprite = pWindow;
            break;
        }
    }
    MGLAbstractWindow* pWindow =
        m_pWindowSprite != nullptr ? m_pWindowSprite->GetWindowPart() : nullptr;
    m_pPlayer->SetVideoView(pWindow, m_rectView, m_fDrawDirect ? viewDirect : viewThroughPaint);
}

void MGLSpriteMovie::OnFrameReady(MGLMediaPlayerInterface*) {
    // Counted before the flag is read, while DeletePlayer raises the flag before it reads the
    // count. In the opposite order a notification could pass the check uncounted and go on using a
    // player being deleted.
    m_nNotifying.fetch_add(1);
    if (!m_fDetaching.load()) {
        // The sprite lock, given up as soon as the player is being closed
        // (whoever closes it may hold the lock while it waits for us).
        bool bLocked = false;
        // Each failed attempt to lock returns here to read the flag again, so a closing thread
        // that holds the lock is not waited for endlessly.
        while (!m_fDetaching.load()) {
            if (Lock(10) == 0) {
                bLocked = true;
                break;
            }
        }
        if (bLocked) {
            if (m_pPlayer != nullptr) {
                MGLVideoRect rect;
                // Takes the sprite lock a second time on this thread, so that lock has to be
                // re-entrant.
                ComputeViewRect(&rect);
                // While no window sprite is known the view is refreshed on every frame, so a
                // sprite put into a window during playback is picked up at the next one.
                if (m_pWindowSprite == nullptr || rect.x != m_rectView.x ||
                    rect.y != m_rectView.y || rect.w != m_rectView.w || rect.h != m_rectView.h) {
                    UpdateVideoView();
                }
                InvalidateBounds();
            }
            Unlock();
        }
    }
    m_nNotifying.fetch_sub(1);
}

void MGLSpriteMovie::OnPlaybackEnd(MGLMediaPlayerInterface*) {
    // Only the flag changes here; the player stays attached until CloseMovie. AttachPlayer,
    // PlayMovie and Reset lower the flag.
    m_fEndOfDuration = true;
}

// ------------------------------------------------------------ sprite

void MGLSpriteMovie::Paint(MGLPaintContextInterface* pContext, const Perspective* pPerspective,
                           int32_t iView) {
    if (m_pPlayer != nullptr && pContext != nullptr && IsVisible()) {
        MGLPaintParam param = {};
        MGLAffine affine;
        if (GetTransform(&param, &affine, pPerspective, iView)) {
            pContext->PushTransformation();
            pContext->AddTransformation(affine, param.nTransparency);
            // Drawn at 0, 0 in the video's own size, since the pushed transformation already
            // places and scales it.
            m_pPlayer->DrawVideo(pContext, MGLVideoRect{0, 0, m_sizeVideo.w, m_sizeVideo.h},
                                 static_cast<int32_t>(param.nFlags), 0);
            pContext->PopTransformation();
        }
    }
    // Runs with or without a movie, and after the video, so whatever the base sprite paints comes
    // on top.
    MGLSprite::Paint(pContext, pPerspective, iView);
}

bool MGLSpriteMovie::GetBounds(MGLBoundRect* pRect) {
    if (m_pPlayer == nullptr) {
        return MGLSprite::GetBounds(pRect);
    }
    MGLBoundRect r{0, 0, m_sizeVideo.w - 1, m_sizeVideo.h - 1};
    LocalRectToParent(&r);
    MGLBoundRect base;
    // The result is the union of the picture and the base bounds, both in the parent's
    // coordinates. If the base has none, the picture alone counts.
    if (MGLSprite::GetBounds(&base)) {
        r.left = std::min(r.left, base.left);
        r.top = std::min(r.top, base.top);
        r.right = std::max(r.right, base.right);
        r.bottom = std::max(r.bottom, base.bottom);
    }
    *pRect = r;
    return true;
}

int MGLSpriteMovie::Save(SSystem::SFileInterface* pFile) {
    const int nBase = MGLSprite::Save(pFile);
    if (nBase != 0) {
        return nBase;
    }
    // These defaults are written when no player is attached, so the record has the same fields in
    // the same order and Load needs no special case.
    uint32_t nFlags = 0;
    uint32_t nMask = 1;
    int64_t nPosition = 0;
    float volumes[kSavedVolumes];
    for (float& f : volumes) {
        f = 1.0f;
    }
    if (m_pPlayer != nullptr) {
        if (m_pPlayer->IsPlaying()) {
            nFlags |= savedPlaying;
            // Paused is recorded only together with playing, because Reset has to start the player
            // before it can pause it.
            if (m_pPlayer->IsPaused()) {
                nFlags |= savedPaused;
            }
        }
        if (MGLAudioPlayer* pAudio = vslDynamicCast<MGLAudioPlayer>(m_pPlayer)) {
            nMask = pAudio->GetLineMask();
        }
        nPosition = m_pPlayer->GetPosition();
        m_pPlayer->GetVolume(volumes, kSavedVolumes);
    }
    if (m_fLoop) {
        nFlags |= savedLoop;
    }
    // The first failed write stops the chain and the result is 1; what was written before it stays
    // in the file.
    bool bOk = pFile->WriteString(m_strPath) == 0 && MovieWriteWord(pFile, nFlags) &&
               MovieWriteWord(pFile, nMask) && MovieWriteLong(pFile, nPosition);
    for (uint32_t i = 0; bOk && i < kSavedVolumes; ++i) {
        bOk = MovieWriteWord(pFile, MovieFloatBits(volumes[i]));
    }
    bOk = bOk && MovieWriteLong(pFile, m_nLoopStart) && MovieWriteLong(pFile, m_nLoopEnd);
    return bOk ? 0 : 1;
}

int MGLSpriteMovie::Load(SSystem::SFileInterface* pFile) {
    const int nBase = MGLSprite::Load(pFile);
    if (nBase != 0) {
        return nBase;
    }
    SSystem::SString strPath;
    uint32_t nFlags = 0, nMask = 0;
    int64_t nPosition = 0, nLoopStart = 0, nLoopEnd = 0;
    float volumes[kSavedVolumes];
    // The whole record is read before the movie is touched, in exactly the order Save writes it; a
    // change to one must be made in the other.
    bool bOk = pFile->ReadString(strPath) == 0 && MovieReadWord(pFile, nFlags) &&
               MovieReadWord(pFile, nMask) && MovieReadLong(pFile, nPosition);
    for (uint32_t i = 0; bOk && i < kSavedVolumes; ++i) {
        uint32_t n = 0;
        bOk = MovieReadWord(pFile, n);
        volumes[i] = MovieBitsFloat(n);
    }
    bOk = bOk && MovieReadLong(pFile, nLoopStart) && MovieReadLong(pFile, nLoopEnd);
    // Cleared before the failure exit, so a Reset after a broken load does not start playback from
    // an earlier one.
    m_fSavedPlaying = false;
    m_fSavedPaused = false;
    if (!bOk) {
        return 1;
    }
    // A movie that cannot be opened does not fail the load: the result is still 0, and the sprite
    // stays without a movie.
    if (!strPath.IsEmpty() && OpenMovieFile(strPath) == 0) {
        if (MGLAudioPlayer* pAudio = vslDynamicCast<MGLAudioPlayer>(m_pPlayer)) {
            // The two lowest bits are set whatever was saved: a mask of 1 becomes 3, and 4 becomes
            // 7.
            pAudio->SetLineMask(nMask | 3);
            pAudio->ApplyVolume();
        }
        SetMovieLoop((nFlags & savedLoop) != 0, nLoopStart, nLoopEnd);
        m_pPlayer->SetVolume(volumes, kSavedVolumes);
        m_pPlayer->SeekPosition(nPosition);
        m_fSavedPlaying = (nFlags & savedPlaying) != 0;
        m_fSavedPaused = (nFlags & savedPaused) != 0;
    }
    return 0;
}

int MGLSpriteMovie::Reset() {
    const int nBase = MGLSprite::Reset();
    // Goes on only if the base reset succeeded and the loaded record said the movie was playing.
    // The saved flags are not cleared here, so a later Reset starts playback again.
    if (nBase != 0 || !m_fSavedPlaying) {
        return nBase;
    }
    if (m_pPlayer != nullptr) {
        // The drawing mode is not part of the saved record, so playback resumes through Paint.
        m_fDrawDirect = false;
        UpdateVideoView();
        m_fEndOfDuration = false;
        m_pPlayer->Play(0);
        if (m_fSavedPaused) {
            m_pPlayer->Pause();
        }
    }
    return 0;
}

MGLObject* MGLSpriteMovie::Duplicate() {
    auto* pCopy = new MGLSpriteMovie(*this);
    if (m_pPlayer != nullptr) {
        MGLAudioPlayerInterface* pClone = m_pPlayer->ClonePlayer();
        MGLMediaPlayerInterface* pMedia = vslDynamicCast<MGLMediaPlayerInterface>(pClone);
        if (pMedia != nullptr) {
            pCopy->AttachPlayer(pMedia, m_strPath);
        } else {
            // A clone that is not a media player cannot show video, so it is deleted here and the
            // copy has no movie.
            delete pClone;
        }
    } else if (!m_strPath.IsEmpty()) {
        pCopy->OpenMovieFile(m_strPath);
    }
    if (pCopy->m_pPlayer != nullptr) {
        pCopy->SetMovieLoop(m_fLoop, m_nLoopStart, m_nLoopEnd);
        if (m_pPlayer != nullptr) {
            // The copy is moved to the original's position before it starts, and paused only after
            // it has started, so it ends up in the same state as the original.
            pCopy->SeekMovie(m_pPlayer->GetPosition());
            if (m_pPlayer->IsPlaying()) {
                pCopy->PlayMovie(m_fDrawDirect ? uint64_t{playDrawDirect} : uint64_t{0});
                if (m_pPlayer->IsPaused()) {
                    pCopy->m_pPlayer->Pause();
                }
            }
        }
    }
    return pCopy;
}

}  // namespace MirelGL
